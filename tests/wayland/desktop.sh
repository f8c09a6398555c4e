#!/usr/bin/env bash
# A headless Wayland desktop whose screen can be captured through the desktop
# portal, for the Wayland tests and benchmarks: PipeWire with WirePlumber and
# its PulseAudio server, sway (headless, software renderer) with one output
# and a window that changes 100 times a second, XWayland for X11 programs,
# xdg-desktop-portal with its wlroots back end. Everything runs on a private
# D-Bus session bus and XDG_RUNTIME_DIR inside FOLDER.
#
#   desktop.sh FOLDER                 start; writes FOLDER/env.sh (". FOLDER/env.sh" gives its environment)
#   desktop.sh FOLDER stop            stop what it started
#   desktop.sh FOLDER pipewire-stop   PipeWire and WirePlumber go, as when the daemon dies
#   desktop.sh FOLDER pipewire-start [keep-portal]
#                                     they come back, and with them the portal's back end,
#                                     which keeps no connection to a PipeWire that went
#                                     (keep-portal: not; it then never answers a Start)
#   desktop.sh FOLDER portal-start    the portal's back end starts again (after it was ended)
#
# Settings (environment):
#   TAVREL_LAB_MODE     the output's mode, default 1280x720
#   TAVREL_LAB_CONTENT  the program that fills the screen (default: a terminal that prints 100 lines a second)
#   TAVREL_LAB_EXTRA    more lines for sway's configuration
#
# The portal's monitor chooser is FOLDER/chooser.sh: each time the portal asks
# the user it adds a line to FOLDER/chooser.log and answers with the content
# of FOLDER/chooser.answer (the output's name; an empty file declines).
#
# sway refuses to run as root, so as root it runs as "nobody".
# xdg-desktop-portal-wlr 0.7 refuses to start a screencast without a DMA-BUF
# format, which a compositor without a GPU never offers: xdpw-shm-shim.c
# (LD_PRELOAD) passes the shared-memory format on as one; shared memory is
# still what is negotiated. TAVREL_XDPW_SHIM names a built copy; without it
# the shim is compiled here.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
W=$(mkdir -p "${1:?usage: desktop.sh FOLDER [stop]}" && cd "$1" && pwd)
R=$W/run; S=$W/sway-run; X=$W/xdg; L=$W/log
# Waits until none of the processes named is alive (5 s at most).
gone() { for _ in $(seq 100); do
    alive=0; for p in "$@"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive = 0 ] && return 0; sleep 0.05; done; }
# The environment of the desktop's programs, and what stop ends.
write_env() {
    { declare -p DISPLAY XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY SWAYSOCK XDG_CURRENT_DESKTOP \
          XDG_SESSION_TYPE PULSE_SERVER | sed 's/^declare -x/export/'
      echo "PIDS='$PIDS'; DBUS_PID=$DBUS_PID; XDPW_PID=$XDPW_PID; PW_PID=$PW_PID; WP_PID=$WP_PID"; } > "$W/env.sh"
}
case "${2:-}" in
stop)
    . "$W/env.sh"
    kill $PIDS 2>/dev/null || true
    kill -- -"$DBUS_PID" 2>/dev/null || true
    gone $PIDS
    exit 0 ;;
pipewire-stop)
    . "$W/env.sh"
    kill "$PW_PID" "$WP_PID" 2>/dev/null || true
    gone "$PW_PID" "$WP_PID"
    exit 0 ;;
pipewire-start)
    . "$W/env.sh"
    export XDG_CONFIG_HOME=$X/config XDG_DATA_HOME=$X/data XDG_STATE_HOME=$X/state XDG_CACHE_HOME=$X/cache
    old="$PW_PID $WP_PID"
    [ "${3:-}" = keep-portal ] || { old+=" $XDPW_PID"; kill "$XDPW_PID" 2>/dev/null || true; gone "$XDPW_PID"; }
    pipewire >>"$L/pipewire.log" 2>&1 & PW_PID=$!
    for _ in $(seq 200); do pw-cli info 0 >/dev/null 2>&1 && break; sleep 0.05; done
    wireplumber >>"$L/wireplumber.log" 2>&1 & WP_PID=$!
    if [ "${3:-}" != keep-portal ]; then
        LD_PRELOAD=$W/xdpw-shm-shim.so /usr/libexec/xdg-desktop-portal-wlr -l INFO >>"$L/xdpw.log" 2>&1 & XDPW_PID=$!
        for _ in $(seq 200); do
            dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
                string:org.freedesktop.impl.portal.desktop.wlr 2>/dev/null | grep -q true && break; sleep 0.05; done
    fi
    kept=""; for p in $PIDS; do case " $old " in *" $p "*) ;; *) kept+=" $p";; esac; done
    PIDS="$kept $PW_PID $WP_PID"
    case " $PIDS " in *" $XDPW_PID "*) ;; *) PIDS+=" $XDPW_PID";; esac
    write_env
    exit 0 ;;
portal-start)
    . "$W/env.sh"
    export XDG_CONFIG_HOME=$X/config XDG_DATA_HOME=$X/data XDG_STATE_HOME=$X/state XDG_CACHE_HOME=$X/cache
    old=$XDPW_PID
    kill "$XDPW_PID" 2>/dev/null || true; gone "$XDPW_PID"
    LD_PRELOAD=$W/xdpw-shm-shim.so /usr/libexec/xdg-desktop-portal-wlr -l INFO >>"$L/xdpw.log" 2>&1 & XDPW_PID=$!
    for _ in $(seq 200); do
        dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
            string:org.freedesktop.impl.portal.desktop.wlr 2>/dev/null | grep -q true && break; sleep 0.05; done
    kept=""; for p in $PIDS; do [ "$p" = "$old" ] || kept+=" $p"; done
    PIDS="$kept $XDPW_PID"
    write_env
    exit 0 ;;
esac
mode=${TAVREL_LAB_MODE:-1280x720}
default_content='foot /usr/bin/python3 -c "import time,itertools; [(print(time.time(), flush=True), time.sleep(0.01)) for _ in itertools.count()]"'
content=${TAVREL_LAB_CONTENT:-$default_content}
rm -rf "$R" "$S" "$X"; mkdir -p -m 0700 "$R" "$S"
mkdir -p "$X"/{config/sway,config/xdg-desktop-portal-wlr,data,state,cache,swayhome,services} "$L"
# sway (as "nobody") reaches its files through FOLDER: the folder above it may
# be a private temporary one, which it may pass through (and no more).
[ "$(id -u)" = 0 ] && { chmod 755 "$W"; chmod o+x "$(dirname "$W")"; chown 65534:65534 "$S" "$X/swayhome"; }
export XDG_RUNTIME_DIR=$R XDG_CONFIG_HOME=$X/config XDG_DATA_HOME=$X/data XDG_STATE_HOME=$X/state XDG_CACHE_HOME=$X/cache
export DBUS_SESSION_BUS_ADDRESS=unix:path=$R/bus WAYLAND_DISPLAY=$S/wayland-1 XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland
unset DISPLAY PULSE_SERVER SWAYSOCK
# XWayland (for X11 programs, as GNOME and KDE run them) when it is installed.
xw=disable; command -v Xwayland >/dev/null && xw=enable
cat > "$X/config/sway/config" <<CONF
xwayland $xw
output HEADLESS-1 mode $mode@60Hz position 0 0
default_border none
exec $content
${TAVREL_LAB_EXTRA:-}
CONF
[ $xw = enable ] && echo "exec sh -c 'xhost +si:localuser:$(id -un) >/dev/null; echo \$DISPLAY > $S/xdisplay'" >> "$X/config/sway/config"
printf '#!/bin/sh\necho asked >> "%s/chooser.log"\ncat "%s/chooser.answer"\n' "$W" "$W" > "$W/chooser.sh"
chmod +x "$W/chooser.sh"; echo HEADLESS-1 > "$W/chooser.answer"; : > "$W/chooser.log"
printf '[screencast]\nchooser_type=simple\nchooser_cmd=%s\nmax_fps=30\n' "$W/chooser.sh" \
    > "$X/config/xdg-desktop-portal-wlr/config"
# Kept in FOLDER as well: pipewire-start starts the back end again with it.
shim=$W/xdpw-shm-shim.so
if [ -n "${TAVREL_XDPW_SHIM:-}" ]; then cp "$TAVREL_XDPW_SHIM" "$shim"
elif [ ! -f "$shim" ]; then gcc -shared -fPIC -O2 -o "$shim" "$here/xdpw-shm-shim.c" -ldl; fi
PIDS=""; DBUS_PID=""
# On a step that does not come up within a minute (a loaded machine takes
# seconds where a quiet one takes milliseconds): say which, stop what was
# started, fail.
waitfor() { local until=$((SECONDS + 60)); while [ $SECONDS -lt $until ]; do eval "$1" >/dev/null 2>&1 && return 0; sleep 0.05; done
  echo "timeout: $1 (logs in $L)" >&2; kill $PIDS 2>/dev/null; [ -n "$DBUS_PID" ] && kill -- -"$DBUS_PID" 2>/dev/null; exit 1; }
hasname() { dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:"$1" | grep -q true; }
# A private bus that can start only the permission store (restore tokens are kept there).
cp /usr/share/dbus-1/services/org.freedesktop.impl.portal.PermissionStore.service "$X/services/"
echo "<busconfig><type>session</type><listen>unix:path=$R/bus</listen><auth>EXTERNAL</auth><servicedir>$X/services</servicedir>
<policy context='default'><allow send_destination='*' eavesdrop='true'/><allow eavesdrop='true'/><allow own='*'/></policy></busconfig>" > "$X/bus.conf"
setsid dbus-daemon --nofork --config-file="$X/bus.conf" >"$L/dbus.log" 2>&1 & DBUS_PID=$!
waitfor "[ -S $R/bus ]"
pipewire >"$L/pipewire.log" 2>&1 & PW_PID=$!; PIDS+=" $!"
waitfor "[ -S $R/pipewire-0 ]"
wireplumber >"$L/wireplumber.log" 2>&1 & WP_PID=$!; PIDS+=" $!"
# PipeWire's PulseAudio server: what a PipeWire desktop offers sound programs.
pipewire-pulse >"$L/pipewire-pulse.log" 2>&1 & PIDS+=" $!"
waitfor "[ -S $R/pulse/native ]"
run_as=(); [ "$(id -u)" = 0 ] && run_as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
"${run_as[@]}" env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME XDG_RUNTIME_DIR="$S" HOME="$X/swayhome" \
  XDG_CACHE_HOME="$X/swayhome/.cache" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
  sway -c "$X/config/sway/config" >"$L/sway.log" 2>&1 & PIDS+=" $!"
waitfor "[ -S $S/wayland-1 ] && ls $S/sway-ipc.*.sock"
SWAYSOCK=$(ls "$S"/sway-ipc.*.sock); export SWAYSOCK
waitfor "swaymsg -t get_tree | jq -e '[.. | .pid? // empty] | length > 0'"
LD_PRELOAD=$shim /usr/libexec/xdg-desktop-portal-wlr -l INFO >"$L/xdpw.log" 2>&1 & XDPW_PID=$!; PIDS+=" $!"
waitfor "hasname org.freedesktop.impl.portal.desktop.wlr"
/usr/libexec/xdg-desktop-portal >"$L/xdp.log" 2>&1 & PIDS+=" $!"
waitfor "hasname org.freedesktop.portal.Desktop"
DISPLAY=; if [ $xw = enable ]; then waitfor "[ -s $S/xdisplay ]"; DISPLAY=$(cat "$S/xdisplay"); fi; export DISPLAY
PULSE_SERVER=unix:$R/pulse/native; export PULSE_SERVER
write_env
echo "Wayland desktop up: $(swaymsg -t get_outputs | jq -c '.[0] | [.name, .current_mode]'); use: . $W/env.sh"
