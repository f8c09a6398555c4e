#!/usr/bin/env bash
# Timed scripted run: how long the application takes to show its main window,
# and how long an interface reload (Ctrl+R: the whole object graph destroyed
# and built again) takes to show the new one. Polls `xdotool search` every
# 50 ms, so each figure is up to 50 ms late. Each run has a fresh data folder.
#
#   scripts/with-test-services.sh bench/startup_time.sh [RUNS] [SWITCHES...]
#
# for example `... bench/startup_time.sh 5 --live --obsws --phonecam`.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
app=${TAVREL_APP:-$root/build/tavrelstream}
runs=${1:-5}
shift || true
[ -x "$app" ] || { echo "no application at $app (build first)"; exit 1; }
[ -n "${DISPLAY:-}" ] || { echo "needs a display: run under scripts/with-test-services.sh"; exit 1; }

now_ms() { date +%s%3N; }
# Waits up to 60 s for a main window other than $1; prints its id.
wait_window() {
    local other=$1 deadline=$(($(now_ms) + 60000)) id
    while [ "$(now_ms)" -lt "$deadline" ]; do
        id=$(xdotool search --name '^TavrelStream$' 2>/dev/null | head -n1)
        if [ -n "$id" ] && [ "$id" != "$other" ]; then echo "$id"; return 0; fi
        sleep 0.05
    done
    return 1
}

first=() reload=()
for run in $(seq "$runs"); do
    data=$(mktemp -d)
    start=$(now_ms)
    XDG_DATA_HOME=$data "$app" --no-crash-guard "$@" >/dev/null 2>&1 &
    pid=$!
    window=$(wait_window "") || { echo "run $run: no window"; kill "$pid"; rm -rf "$data"; exit 1; }
    shown=$(now_ms)
    sleep 2 # let the start-up settle (capture, audio, servers) before the reload
    xdotool windowfocus --sync "$window"
    pressed=$(now_ms)
    xdotool key ctrl+r
    wait_window "$window" >/dev/null || { echo "run $run: no window after the reload"; kill "$pid"; exit 1; }
    reloaded=$(now_ms)
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null
    rm -rf "$data"
    first+=($((shown - start)))
    reload+=($((reloaded - pressed)))
    echo "run $run: first window ${first[-1]} ms, reload ${reload[-1]} ms"
done

summary() {
    local name=$1
    shift
    printf '%s\n' "$@" | sort -n | awk -v name="$name" '{ v[NR] = $1 }
        END { printf "%s: min %d ms, median %d ms, max %d ms\n", name, v[1], v[int((NR + 1) / 2)], v[NR] }'
}
summary "first window" "${first[@]}"
summary "reload" "${reload[@]}"
