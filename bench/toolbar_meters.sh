#!/usr/bin/env bash
# Timed scripted run: what the toolbar's audio meters cost the main window.
# The application runs at 1040x660 with the capture stopped (so the preview
# draws nothing new); for each case the script reads the process's CPU time
# (/proc/<pid>/stat) and counts the frames the scene graph renders
# (QSG_RENDER_TIMING=1) over SECONDS (default 15):
#   - the Desktop meter on silence (its capture runs on the test sound
#     server's null sink, where nothing plays),
#   - the Desktop source stopped (a click on the meter),
#   - a 440 Hz tone playing into the null sink (module-sine): a steady peak,
#   - pink noise played into it (sox into pacat): a peak that moves all the time,
# in ROUNDS rounds (default 2), alternating, so drift on a shared machine
# shows. A meter that draws only on change makes the first two equal; the
# last two are what a still and a moving meter add. After each sound the run
# waits for the peak-hold marker to fall before it counts again. Controls are clicked where the window's
# map (ui-map.json, written in test runs) says they are.
#
#   scripts/with-test-services.sh bench/toolbar_meters.sh [SECONDS]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
app=${TAVREL_APP:-$root/build/tavrelstream}
seconds=${1:-15}
rounds=${ROUNDS:-2}
[ -x "$app" ] || { echo "no application at $app (build first)"; exit 1; }
[ -n "${DISPLAY:-}" ] && [ -n "${PULSE_SERVER:-}" ] ||
    { echo "needs a display and a sound server: run under scripts/with-test-services.sh"; exit 1; }

command -v sox >/dev/null || { echo "needs sox"; exit 1; }

work=$(mktemp -d)
sine=""
noise=""
cleanup() {
    [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    [ -n "$sine" ] && pactl unload-module "$sine" 2>/dev/null
    [ -n "$noise" ] && kill -KILL $noise 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

ticks=$(getconf CLK_TCK)
log=$work/data/ZodidiVtApp/tavrelstream.log
map=$work/data/ZodidiVtApp/ui-map.json
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
frame_lines() { cat "$log" "$work/out.txt" 2>/dev/null | grep -ic "rendered[^,]* in [0-9]*ms"; }
# A field of a named item of the window's map ("" when it is not shown).
item() {
    node -e 'try { const m = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
                   const e = m[process.argv[2]]; if (e) console.log(String(e[process.argv[3]])) } catch (e) {}' \
        "$map" "$1" "$2"
}
click() {
    local x y w h
    x=$(item "$1" x) y=$(item "$1" y) w=$(item "$1" width) h=$(item "$1" height)
    [ -n "$x" ] || { echo "no $1 in the window's map"; exit 1; }
    xdotool mousemove --window "$window" $((x + w / 2)) $((y + h / 2)) click 1
    # Off the window, so no hover or tooltip draws during the count.
    xdotool mousemove 2400 1000
}
wait_for() { # item field pattern
    for _ in $(seq 100); do
        [[ "$(item "$1" "$2")" =~ $3 ]] && return 0
        sleep 0.1
    done
    echo "$1 never matched $3 (it reads \"$(item "$1" "$2")\")"
    exit 1
}
measure() {
    local label=$1 t0 t1 f0 f1
    sleep 2
    f0=$(frame_lines)
    t0=$(cpu_ticks)
    sleep "$seconds"
    t1=$(cpu_ticks)
    f1=$(frame_lines)
    awk -v l="$label" -v d=$((t1 - t0)) -v hz="$ticks" -v s="$seconds" -v f=$((f1 - f0)) \
        'BEGIN { printf "%-34s CPU %5.1f %% of a core, %4d frames in %d s (%.1f/s)\n", l, 100 * d / hz / s, f, s, f / s }'
}

HOME=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config QSG_RENDER_TIMING=1 TAVREL_TEST=1 \
    TAVREL_TEST_NO_AUTOLOAD=1 "$app" --no-crash-guard --size 1040x660 >"$work/out.txt" 2>&1 &
pid=$!
window=""
for _ in $(seq 600); do
    window=$(xdotool search --onlyvisible --name '^TavrelStream$' 2>/dev/null | head -n1)
    [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || { echo "no window"; exit 1; }
wait_for streamButton text "Stop stream"
click streamButton
wait_for streamButton text "Start stream"
wait_for desktopMeter text "-inf"
sleep 3

for round in $(seq "$rounds"); do
    wait_for desktopMeter text "-inf"
    measure "round $round: Desktop meter on silence"
    click desktopMeter
    wait_for desktopMeter text "^off$"
    measure "round $round: Desktop source stopped"
    click desktopMeter
    wait_for desktopMeter text "-inf"
    sine=$(pactl load-module module-sine sink=tavrel_null frequency=440)
    wait_for desktopMeter text " dB$"
    measure "round $round: 440 Hz tone ($(item desktopMeter text))"
    pactl unload-module "$sine"
    sine=""
    # The marker falls from near the top in under 5 s.
    wait_for desktopMeter text "-inf"
    sleep 5
    rm -f "$work/noise"
    mkfifo "$work/noise"
    sox -q -n -r 48000 -c 2 -b 16 -e signed -t raw "$work/noise" synth 3600 pinknoise vol 0.3 &
    noise=$!
    pacat --device=tavrel_null --format=s16le --rate=48000 --channels=2 <"$work/noise" &
    noise="$noise $!"
    wait_for desktopMeter text " dB$"
    measure "round $round: pink noise ($(item desktopMeter text))"
    # sox finishes its file on a TERM, which for this one is an hour away.
    kill -KILL $noise
    wait $noise 2>/dev/null
    noise=""
    wait_for desktopMeter text "-inf"
    sleep 5
done
