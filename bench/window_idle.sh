#!/usr/bin/env bash
# Timed scripted run: what the idle window costs, first with the capture
# running on a still desktop (nothing recording or live), then with the
# capture stopped (the Stream menu's "Stop stream"), at 1040x660 and
# maximised on a 1920x1080 screen under openbox: the process's CPU share of
# one core over 15 s (from /proc/<pid>/stat), its CPU-seconds, the scene
# graph's frame times (QSG_RENDER_TIMING=1) and the load of the machine.
# Runs on an X server of its own; every figure is printed as it is measured.
#
#   scripts/with-test-services.sh bench/window_idle.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/appwindow.sh"
app=${TAVREL_APP:-$root/build/tavrelstream}
seconds=${BENCH_SECONDS:-15}
[ -x "$app" ] || { echo "no application at $app (build first)"; exit 1; }
command -v openbox >/dev/null || { echo "needs openbox"; exit 1; }

work=$(mktemp -d)
cleanup() {
    [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null
    [ -n "${wm:-}" ] && kill "$wm" 2>/dev/null
    [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(cat "$work/display")"
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
sleep 1

HOME=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config QSG_RENDER_TIMING=1 \
    "$app" --no-crash-guard >"$work/out.txt" 2>&1 &
pid=$!
wait_for_app_window
sleep 4

ticks_per_s=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
log=$work/data/ZodidiVtApp/tavrelstream.log
# The threaded render loop logs "frame rendered in N ms" from its render
# thread; the basic loop "Frame rendered with 'basic' renderloop in N ms".
frame_times() { cat "$log" "$work/out.txt" 2>/dev/null | grep -io "rendered[^,]* in [0-9]*ms" | sed 's/.* in \([0-9]*\)ms/\1/'; }
frame_lines() { frame_times | wc -l; }
# The drawing alone, without the wait for the buffer swap.
draw_times() { cat "$log" "$work/out.txt" 2>/dev/null | grep -o "render=[0-9]*" | sed 's/render=//'; }
stats() { sort -n | awk '{ v[NR] = $1; s += $1 } END { if (NR) printf "mean %.1f ms, median %.1f ms, max %.1f ms", s / NR, v[int((NR + 1) / 2)], v[NR]; else printf "none" }'; }

measure() {
    local label=$1 t0 t1 lines0 draws0
    lines0=$(frame_lines)
    draws0=$(draw_times | wc -l)
    t0=$(cpu_ticks)
    sleep "$seconds"
    t1=$(cpu_ticks)
    local cpu count frames draws
    cpu=$(awk -v d=$((t1 - t0)) -v hz="$ticks_per_s" -v s="$seconds" 'BEGIN { printf "%.1f", 100 * d / hz / s }')
    cpu_s=$(awk -v d=$((t1 - t0)) -v hz="$ticks_per_s" 'BEGIN { printf "%.2f", d / hz }')
    count=$(($(frame_lines) - lines0))
    frames=$(frame_times | tail -n +"$((lines0 + 1))" | stats)
    draws=$(draw_times | tail -n +"$((draws0 + 1))" | stats)
    echo "$label: CPU $cpu % of a core ($cpu_s CPU-seconds) over ${seconds} s; $count frames; frame (with the swap) $frames; drawing $draws; load $(cut -d' ' -f1-3 /proc/loadavg)"
}

# The pointer rests outside the window: the desktop and the window stay still.
xdotool mousemove 1900 1060
sleep 2
measure "idle, capture running on a still desktop"

# Stream menu, then "Stop stream" (the menu is taller than the window and
# opens at its top edge).
xdotool mousemove --window "$window" 298 26 click 1
sleep 1
xdotool mousemove --window "$window" 360 131 click 1
sleep 1
xdotool mousemove --window "$window" 600 400
sleep 3

grep -q "capture: stopped" "$log" || { echo "the capture did not stop"; exit 1; }
echo "capture before it stopped: $(grep -o "capture: stopped after.*" "$log" | tail -1)"
geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p')
measure "idle, capture stopped, $geometry"
xdotool mousemove --window "$window" 700 26 click --repeat 2 --delay 80 1
sleep 2
geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p')
xdotool mousemove --window "$window" 900 500
sleep 2
measure "idle, capture stopped, maximised $geometry"
