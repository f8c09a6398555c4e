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

export HOME=$scratch/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_RUNTIME_DIR=$scratch/run XDG_STATE_HOME=$HOME/.local/state
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR" \
    "$HOME/Videos" "$HOME/Downloads" "$HOME/Desktop"
chmod 700 "$XDG_RUNTIME_DIR"

# X display: Xvfb picks a free number itself (-displayfd), so parallel runs never collide.
Xvfb -displayfd 3 -noreset -screen 0 2560x1080x24 -nolisten tcp +extension RANDR +extension DAMAGE \
    +extension MIT-SHM 3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
display=$(head -n1 "$scratch/display" 2>/dev/null)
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
