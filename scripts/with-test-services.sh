#!/usr/bin/env bash
# Runs a command with private test services: a virtual X display (one
# 2560x1080 screen; tests split it into monitors with xrandr), a D-Bus session bus and a PulseAudio server with a
# null sink, under a temporary HOME and XDG folders. Everything is stopped
# and removed afterwards; the command's exit code is returned.
set -uo pipefail

scratch=$(mktemp -d /tmp/tavrel-test.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT INT TERM

# The tests bring their own desktops: one started from a Wayland session
# still captures and runs on the X display below (the Wayland tests start
# a Wayland desktop of their own).
unset WAYLAND_DISPLAY SWAYSOCK
[ "${XDG_SESSION_TYPE:-}" = wayland ] && unset XDG_SESSION_TYPE
export HOME=$scratch/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_RUNTIME_DIR=$scratch/run XDG_STATE_HOME=$HOME/.local/state
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR" \
    "$HOME/Videos" "$HOME/Downloads" "$HOME/Desktop"
chmod 700 "$XDG_RUNTIME_DIR"

# X display.
xvfb_args=(-noreset -screen 0 2560x1080x24 -nolisten tcp +extension RANDR +extension DAMAGE +extension MIT-SHM)
if [ -n "${TAVREL_TEST_OWN_NETWORK:-}" ]; then
    # In a network namespace of its own Xvfb cannot see the other
    # namespaces' servers when it looks for a free number (it binds each
    # number's abstract socket), so two of them both took :0 and one failed
    # on the keymap the other compiled under the same name. The lock files
    # in /tmp are shared: a number is taken by them, from a range that
    # -displayfd (low numbers) and the tests' servers on high numbers (500 and
    # up) leave; namespaced tests' own servers take theirs from it the same
    # way (tests/capture/privatexserver.h).
    display=
    first=$((100 + $$ % 300))
    for n in $(seq "$first" $((first + 99))); do
        Xvfb ":$n" "${xvfb_args[@]}" >"$scratch/xvfb.log" 2>&1 &
        xvfb=$!
        for _ in $(seq 200); do
            kill -0 "$xvfb" 2>/dev/null || break # the number is taken
            # The socket file is shared too: the server that answers is ours
            # only once the lock file names it.
            [ "$({ tr -d ' \n' <"/tmp/.X$n-lock"; } 2>/dev/null)" = "$xvfb" ] &&
                xdpyinfo -display ":$n" >/dev/null 2>&1 && { display=$n; break; }
            sleep 0.1
        done
        [ -n "$display" ] && { pids+=("$xvfb"); break; }
        kill "$xvfb" 2>/dev/null
        wait "$xvfb" 2>/dev/null
    done
else
    # Xvfb picks a free number itself (-displayfd), so parallel runs never collide.
    Xvfb -displayfd 3 "${xvfb_args[@]}" 3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
    display=$(head -n1 "$scratch/display" 2>/dev/null)
fi
[ -n "$display" ] || { echo "Xvfb did not start"; cat "$scratch/xvfb.log"; exit 1; }
export DISPLAY=":$display"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
xdpyinfo >/dev/null 2>&1 || { echo "Xvfb did not start"; cat "$scratch/xvfb.log"; exit 1; }

# D-Bus session bus.
eval "$(dbus-daemon --session --fork --print-address=1 --print-pid=1 | {
    read -r addr; read -r pid; echo "export DBUS_SESSION_BUS_ADDRESS='$addr'; dbus_pid=$pid"; })"
pids+=("$dbus_pid")

# PulseAudio with a null sink as the default output; runs as root in CI.
mkdir -p "$XDG_RUNTIME_DIR/pulse"
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --log-target=file:"$scratch/pulse.log" \
    -L "module-native-protocol-unix socket=$XDG_RUNTIME_DIR/pulse/native auth-anonymous=1" \
    -L "module-null-sink sink_name=tavrel_null sink_properties=device.description=TavrelNull" \
    -L "module-always-sink" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || { echo "PulseAudio did not start"; cat "$scratch/pulse.log"; exit 1; }
pactl set-default-sink tavrel_null >/dev/null 2>&1 || true

# Qt WebEngine refuses to run as root with its sandbox on.
export QTWEBENGINE_DISABLE_SANDBOX=1
export TAVREL_TEST_NO_VAULTKIN=1
export QT_QPA_PLATFORM=xcb

"$@"
