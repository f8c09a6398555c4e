#!/usr/bin/env bash
# Builds and starts TavrelStream. Installs what it needs first; idempotent.
# Without a display it starts a virtual one (and says how to watch it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" "$root/scripts/packages.txt"
TAVREL_BUILD=${TAVREL_BUILD:-$root/build} "$root/scripts/build.sh" --target tavrelstream >/dev/null
app=${TAVREL_BUILD:-$root/build}/tavrelstream
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1

if [ -z "${DISPLAY:-}" ]; then
    display=99
    while [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
    Xvfb ":$display" -screen 0 1920x1080x24 +extension RANDR +extension DAMAGE +extension MIT-SHM \
        >/dev/null 2>&1 &
    xvfb=$!
    trap 'kill $xvfb 2>/dev/null' EXIT
    export DISPLAY=":$display"
    sleep 1
    echo "No display found: running on the virtual display $DISPLAY."
fi
"$app" "$@"
