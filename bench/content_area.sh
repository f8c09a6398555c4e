#!/usr/bin/env bash
# Timed scripted run: what the main window costs with its rails open. For each
# window size the application runs with a fresh data folder; after 5 s of
# settling the script reads the process's CPU time (/proc/<pid>/stat) over
# 20 s and the scene graph's frame times (the render loop's own timing log),
# then slides the sources rail out and in (Ctrl+[ twice) and reports the
# worst frame drawn while it slides.
#
#   scripts/with-test-services.sh bench/content_area.sh [SIZE...]
#
# for example `... bench/content_area.sh 1040x660 1920x1080` (the default).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
app=${TAVREL_APP:-$root/build/tavrelstream}
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1040x660 1920x1080)
[ -x "$app" ] || { echo "no application at $app (build first)"; exit 1; }
[ -n "${DISPLAY:-}" ] || { echo "needs a display: run under scripts/with-test-services.sh"; exit 1; }
ticks=$(getconf CLK_TCK)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Frame times in ms from the render loop's lines after line $2 of file $1.
frame_times() { tail -n +"$(($2 + 1))" "$1" | sed -n 's/.*syncAndRender: frame rendered in \([0-9.]*\)ms.*/\1/p'; }
summary() {
    awk '{ n++; s += $1; if ($1 > m) m = $1 } END {
        if (n) printf "%d frames, %.1f frames/s, mean %.1f ms, worst %.1f ms", n, n / '"$1"', s / n, m
        else printf "no frames" }'
}

for size in "${sizes[@]}"; do
    data=$(mktemp -d)
    # The application's own log file takes every message, the render loop's too.
    log=$data/ZodidiVtApp/tavrelstream.log
    HOME=$data XDG_DATA_HOME=$data QT_LOGGING_RULES="qt.scenegraph.time.renderloop.debug=true" \
        "$app" --no-crash-guard --size "$size" >/dev/null 2>&1 &
    pid=$!
    window=""
    for _ in $(seq 600); do
        window=$(xdotool search --pid "$pid" --name '^TavrelStream$' 2>/dev/null | head -n1)
        [ -n "$window" ] && break
        sleep 0.1
    done
    [ -n "$window" ] || { echo "$size: no window"; kill "$pid"; rm -rf "$data"; exit 1; }
    sleep 5
    mark=$(wc -l <"$log")
    before=$(cpu_ticks "$pid")
    sleep 20
    after=$(cpu_ticks "$pid")
    steady=$(frame_times "$log" "$mark" | summary 20)
    cpu=$(awk -v t=$((after - before)) -v hz="$ticks" 'BEGIN { printf "%.0f", 100 * t / hz / 20 }')

    xdotool windowfocus --sync "$window"
    mark=$(wc -l <"$log")
    xdotool key ctrl+bracketleft
    sleep 1
    xdotool key ctrl+bracketleft
    sleep 1
    slide=$(frame_times "$log" "$mark" | summary 2)

    echo "$size: CPU ${cpu} % of a core over 20 s; steady: $steady; rail out and in: $slide"
    kill "$pid"
    wait "$pid" 2>/dev/null
    rm -rf "$data"
done
