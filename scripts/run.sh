#!/usr/bin/env bash
# Builds and starts TavrelStream with the local-network viewer running, and
# prints the viewer's link. Installs what it needs first; idempotent.
# Without a display it starts a virtual one of its own, with a window manager,
# and shows the application's window in the capture, so that the viewer link
# has a picture to show. Without a sound server it starts a private one with
# a silent output.
#
# Arguments go to the application. The exit code is the application's own
# (130 after Ctrl+C, 143 after SIGTERM, as the application reports them);
# what the script started for it is stopped only after it has ended.
# A quit signal that comes while the script is still setting up (installing,
# building, starting the virtual display or the sound server) ends it at
# once with 128 plus the signal's number (130, 143, 129), after stopping what
# it had started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

helpers=()  # started for the application; stopped after it, newest first
scratch=
app_pid=
step_pid=   # the set-up step under way
stop_helpers() {
    local i
    for ((i = ${#helpers[@]} - 1; i >= 0; i--)); do
        kill "${helpers[i]}" 2>/dev/null
        wait "${helpers[i]}" 2>/dev/null
    done
    helpers=()
    [ -z "$scratch" ] || rm -rf "$scratch"
}
# Ends a process and every process it started (a build's compilers, the
# package manager's helpers): each is halted first, so that none starts
# another meanwhile, then all are asked to end.
stop_tree() {
    local queue=("$1") halted=() pid
    while [ ${#queue[@]} -gt 0 ]; do
        pid=${queue[0]}
        queue=("${queue[@]:1}")
        kill -STOP "$pid" 2>/dev/null || continue
        halted+=("$pid")
        queue+=($(cat /proc/"$pid"/task/*/children 2>/dev/null))
    done
    [ ${#halted[@]} -eq 0 ] && return
    kill -TERM "${halted[@]}" 2>/dev/null
    kill -CONT "${halted[@]}" 2>/dev/null
    wait "$1" 2>/dev/null
}
# A quit signal goes to the application, which shuts down in its own time;
# before it has started, the script ends at once.
pass_on() {
    if [ -n "$app_pid" ]; then
        kill -s "$1" "$app_pid" 2>/dev/null
        return
    fi
    set +e
    [ -z "$step_pid" ] || stop_tree "$step_pid"
    stop_helpers
    trap - EXIT
    exit $((128 + $(kill -l "$1")))
}
trap 'pass_on INT' INT
trap 'pass_on TERM' TERM
trap 'pass_on HUP' HUP
trap stop_helpers EXIT

# A set-up step runs in the background while the script waits for it: bash
# holds a trapped signal back until a command in the foreground has ended
# (and drops a Ctrl+C that the command itself outlived). Started that way it
# would ignore Ctrl+C on the terminal; it gets it as in the foreground.
step() {
    env --default-signal=INT "$@" <&0 &
    step_pid=$!
    local status=0
    wait "$step_pid" || status=$?
    step_pid=
    return "$status"
}

step "$root/scripts/install-deps.sh" "$root/scripts/packages.txt"
step env TAVREL_BUILD="${TAVREL_BUILD:-$root/build}" "$root/scripts/build.sh" --target tavrelstream
app=${TAVREL_BUILD:-$root/build}/tavrelstream
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1
set +e

# What starts from here on runs in a session of its own (setsid): Ctrl+C
# reaches this script alone, which passes it on to the application once.
# The application ends on a second SIGINT the hard way (its recording
# unfinished), and the display and sound servers must outlive it, not end
# at the same moment.

app_args=()
if [ -z "${DISPLAY:-}" ]; then
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavrelstream-run.XXXXXX")
    setsid Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp +extension RANDR +extension DAMAGE +extension MIT-SHM \
        3>"$scratch/display" >/dev/null 2>&1 &
    helpers+=($!)
    for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
    if [ ! -s "$scratch/display" ]; then
        echo "No display found, and the virtual display (Xvfb) did not start." >&2
        exit 1
    fi
    export DISPLAY=":$(head -n1 "$scratch/display")"
    # A window manager places and stacks the windows as on a desktop.
    if command -v openbox >/dev/null; then
        setsid openbox --sm-disable >/dev/null 2>&1 &
        helpers+=($!)
    fi
    # On a display nobody looks at, the application's own window is the picture.
    app_args+=(--show-in-capture)
    echo "No display found: running on the virtual display $DISPLAY, showing the application's window;" \
        "watch it through the viewer link."
fi

if ! pactl info >/dev/null 2>&1; then
    if command -v pulseaudio >/dev/null; then
        [ -n "$scratch" ] || scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavrelstream-run.XXXXXX")
        mkdir -p "$scratch/pulse"
        chmod 700 "$scratch/pulse"
        # Off the session bus: a sound server that is there but out of reach
        # holds its name, and this one would give up on it.
        env -u DISPLAY DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-bus" \
            setsid pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=file:"$scratch/pulse.log" \
            -L "module-native-protocol-unix socket=$scratch/pulse/native" \
            -L "module-null-sink sink_name=tavrel_silent sink_properties=device.description=Silent" \
            -L "module-always-sink" >/dev/null 2>&1 &
        helpers+=($!)
        export PULSE_SERVER="unix:$scratch/pulse/native"
        for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    fi
    if pactl info >/dev/null 2>&1; then
        echo "No sound server found: started a private one with a silent output; the stream's sound is silence."
    else
        echo "No sound server found, and none could be started: the stream has no sound."
    fi
fi

# The link is in the log; remember where this run's lines begin.
log="${XDG_DATA_HOME:-$HOME/.local/share}/ZodidiVtApp/tavrelstream.log"
offset=$( [ -f "$log" ] && stat -c %s "$log" || echo 0)

# Started in the background, the application would ignore SIGINT until it
# sets up its own handling, and a Ctrl+C passed on that early would be lost.
setsid env --default-signal=INT "$app" --live "${app_args[@]}" "$@" &
app_pid=$!
for _ in $(seq 300); do
    # The log may have been rotated at start-up: then this run's lines begin at 0.
    [ -f "$log" ] && [ "$(stat -c %s "$log")" -lt "$offset" ] && offset=0
    link=$(tail -c +$((offset + 1)) "$log" 2>/dev/null | grep -o 'Viewer link: .*' | head -n1)
    [ -n "$link" ] && { echo "$link"; break; }
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.2
done

# A signal's trap ends the wait early (status above 128) while the
# application is still shutting down: wait again until it has ended.
while kill -0 "$app_pid" 2>/dev/null; do wait "$app_pid"; done
wait "$app_pid"
status=$?
app_pid=
stop_helpers
exit "$status"
