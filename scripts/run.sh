#!/usr/bin/env bash
# Builds and starts TavrelStream with the local-network viewer running, and
# prints the viewer's link. Installs what it needs first; idempotent.
# Without a display it starts a virtual one of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" "$root/scripts/packages.txt"
TAVREL_BUILD=${TAVREL_BUILD:-$root/build} "$root/scripts/build.sh" --target tavrelstream
app=${TAVREL_BUILD:-$root/build}/tavrelstream
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1

pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done' EXIT INT TERM

if [ -z "${DISPLAY:-}" ]; then
    displayfile=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1920x1080x24 +extension RANDR +extension DAMAGE +extension MIT-SHM \
        3>"$displayfile" >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do [ -s "$displayfile" ] && break; sleep 0.1; done
    export DISPLAY=":$(head -n1 "$displayfile")"
    rm -f "$displayfile"
    echo "No display found: running on the virtual display $DISPLAY; watch it through the viewer link."
fi

# The link is in the log; remember where this run's lines begin.
log="${XDG_DATA_HOME:-$HOME/.local/share}/ZodidiVtApp/tavrelstream.log"
offset=$( [ -f "$log" ] && stat -c %s "$log" || echo 0)

"$app" --live "$@" &
app_pid=$!
pids+=("$app_pid")
for _ in $(seq 300); do
    # The log may have been rotated at start-up: then this run's lines begin at 0.
    [ -f "$log" ] && [ "$(stat -c %s "$log")" -lt "$offset" ] && offset=0
    link=$(tail -c +$((offset + 1)) "$log" 2>/dev/null | grep -o 'Viewer link: .*' | head -n1 || true)
    [ -n "$link" ] && { echo "$link"; break; }
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.2
done
wait "$app_pid"
