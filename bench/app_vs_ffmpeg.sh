#!/usr/bin/env bash
# The whole application against the ffmpeg tool on a fully moving 1920x1080
# desktop, as a user would compare them: frames delivered, frame rate, CPU
# seconds, CPU per delivered frame and peak memory, for the same encoder
# settings and the same number of outputs.
#
#   record  tavrelstream --record N      vs  ffmpeg x11grab, one libx264 output (8 Mbit/s, MP4)
#   live    tavrelstream --live + one stream client, N s  vs  one libx264 output (10 Mbit/s)
#   both    tavrelstream --record N --live + one client   vs  two libx264 outputs (8 and 10 Mbit/s)
#   hidden  tavrelstream --record N with its window unmapped (no preview drawn)  vs  the record run;
#           not in the default set: it tells what drawing the window costs without a GPU
#
# Run: scripts/with-test-services.sh bench/app_vs_ffmpeg.sh   (after scripts/build.sh)
# Environment: BENCH_SECONDS (20), BENCH_ROUNDS (1), BENCH_SCENARIOS ("record live both"),
# BENCH_BASELINE (the build folder of another version of the application,
# run as "before" beside this one, for before-and-after figures),
# BENCH_BUSY (0; "auto": busy loops on all cores but two, beside every run), BENCH_WINDOW ("aside";
# "over": the application's window stays over the captured monitor), BENCH_KEEP (keep the
# scratch folder with the logs and recordings).
#
# The desktop is its own Xvfb screen, 2960x1080: the captured monitor (index
# 0) is its left 1920x1080, where ffplay shows the moving test pattern; the
# application's window is moved to the right-hand monitor, so both programs
# see the same fully changing picture. The two programs run one after the
# other in each round, under the same load.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVREL_BUILD:-$root/build}
app=$build/tavrelstream
seconds=${BENCH_SECONDS:-20}
rounds=${BENCH_ROUNDS:-1}
scenarios=${BENCH_SCENARIOS:-record live both}
busy=${BENCH_BUSY:-0}
[ "$busy" = auto ] && busy=$(($(nproc) > 2 ? $(nproc) - 2 : 0))

for tool in Xvfb ffplay ffmpeg ffprobe xrandr xdotool node /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool"; exit 1; }
done
[ -x "$app" ] || { echo "build first: $app is missing"; exit 1; }
[ -d "$root/tests/node/node_modules/ws" ] || { echo "run (cd tests/node && npm ci) first"; exit 1; }

. "$root/bench/stoppids.sh"
scratch=$(mktemp -d /tmp/tavrel-bench.XXXXXX)
pids=()
cleanup() {
    stop_pids
    wait 2>/dev/null
    if [ -n "${BENCH_KEEP:-}" ]; then echo "kept: $scratch"; else rm -rf "$scratch"; fi
}
trap cleanup EXIT INT TERM

Xvfb -displayfd 3 -noreset -screen 0 2960x1080x24 -nolisten tcp +extension RANDR +extension DAMAGE +extension MIT-SHM \
    3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
display=:$(head -n1 "$scratch/display")
export DISPLAY=$display
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
xrandr --setmonitor capture 1920/508x1080/286+0+0 screen >/dev/null
xrandr --setmonitor side 1040/275x1080/286+1920+0 none >/dev/null
xrandr --listmonitors | grep -q ' 0: .*1920/[0-9]*x1080/[0-9]*+0+0' || { echo "monitors not set"; exit 1; }

ffplay -hide_banner -loglevel quiet -nostats -an -noborder -left 0 -top 0 -x 1920 -y 1080 \
    -f lavfi -i testsrc2=size=1920x1080:rate=30 &
pids+=($!)
sleep 2

busy_pids=()
for _ in $(seq "$busy"); do
    sh -c 'while :; do :; done' &
    busy_pids+=($!)
    pids+=($!)
done

# Every grabbed frame is encoded once: without passthrough the ffmpeg tool
# would fill a constant 30 fps with copies of frames it did not manage to grab.
# Times in milliseconds, as the application has them.
x264=(-fps_mode passthrough -enc_time_base:v 1:1000 -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -g 60 -pix_fmt nv12)
recorderRate=(-b:v 8M -maxrate 8M -bufsize 8M)
liveRate=(-b:v 10M -maxrate 10M -bufsize 10M)

frames_in() {
    ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1" 2>/dev/null
}

# A fresh data folder per run; the viewer link goes to a file there.
app_env() {
    local home=$scratch/home-$1
    rm -rf "$home"
    mkdir -p "$home/Videos"
    echo "HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config TAVREL_TEST=1"
}
url_file() { echo "$scratch/home-$1/.local/share/ZodidiVtApp/viewer-test-url.txt"; }

# Moves the application's window off the captured monitor once it is mapped
# (or, with "unmap", takes it off the screen: nothing is drawn any more).
move_window_aside() {
    local pid=$1
    for _ in $(seq 100); do
        local id
        id=$(xdotool search --pid "$pid" --onlyvisible 2>/dev/null | head -n1)
        if [ -n "$id" ]; then
            if [ "${2:-}" = unmap ]; then
                xdotool windowunmap "$id" 2>/dev/null
            elif [ "${BENCH_WINDOW:-aside}" = over ]; then
                # Left where it opens, over the captured monitor: the capture
                # sees the window's own preview change with every frame.
                xdotool windowmove "$id" 0 0 2>/dev/null
            else
                xdotool windowmove "$id" 1920 0 2>/dev/null
            fi
            return
        fi
        sleep 0.05
    done
}

# Prints: frames fps cpu_s ms_per_frame rss_mb wall_s
result() { # frames cpu wall rss_kb seconds
    awk -v f="$1" -v c="$2" -v w="$3" -v r="$4" -v s="$5" \
        'BEGIN { printf "%d %.1f %.1f %.1f %.0f %.1f\n", f, f / s, c, (f > 0 ? c * 1000 / f : 0), r / 1024, w }'
}

timed() { # output file, command...
    local out=$1
    shift
    /usr/bin/time -f '%e %U %S %M' -o "$out" "$@"
}
# The process that /usr/bin/time started (env executes the application in place).
child_of() {
    for _ in $(seq 100); do
        local child
        child=$(pgrep -P "$1" | head -n1)
        [ -n "$child" ] && { echo "$child"; return; }
        sleep 0.02
    done
}
time_fields() { # wall cpu rss
    tail -n1 "$1" | awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }'
}

app_record() {
    local tag=${variant:-}${scenarioName:-record}-$1 out=$scratch/${variant:-}app-${scenarioName:-record}-$1.mp4
    /usr/bin/time -f '%e %U %S %M' -o "$scratch/time-$tag" env $(app_env "$tag") "$app" --no-crash-guard \
        --record "$seconds" "$out" >"$scratch/app-$tag.log" 2>&1 &
    local wrapper=$!
    move_window_aside "$(child_of $wrapper)" ${windowMode:-}
    wait "$wrapper"
    read -r wall cpu rss < <(time_fields "$scratch/time-$tag")
    result "$(frames_in "$out")" "$cpu" "$wall" "$rss" "$seconds"
}

ffmpeg_record() {
    local tag=record-$1 out=$scratch/ffmpeg-record-$1.mp4
    timed "$scratch/time-ff-$tag" ffmpeg -hide_banner -nostdin -loglevel error -y -f x11grab -framerate 30 \
        -video_size 1920x1080 -t "$seconds" -i "$display+0,0" "${x264[@]}" "${recorderRate[@]}" "$out"
    read -r wall cpu rss < <(time_fields "$scratch/time-ff-$tag")
    result "$(frames_in "$out")" "$cpu" "$wall" "$rss" "$seconds"
}

# The application streaming to one client; CPU over the client's window.
app_live() {
    local tag=${variant:-}live-$1
    env $(app_env "$tag") "$app" --no-crash-guard --live >"$scratch/app-$tag.log" 2>&1 &
    local pid=$!
    move_window_aside "$pid"
    local json
    json=$(node "$root/bench/stream_client.mjs" "$(url_file "$tag")" "$pid" 3 "$seconds")
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    echo "$json" >"$scratch/client-$tag.json"
    node -e 'const r = JSON.parse(process.argv[1]); if (r.error) { console.log("0 0 0 0 0 0"); process.exit(); }
             console.log(r.frames, r.cpuSeconds, r.seconds, r.peakRssKb)' "$json" |
        { read -r f c w r; result "$f" "$c" "$w" "$r" "$seconds"; }
}

ffmpeg_live() {
    local tag=live-$1
    timed "$scratch/time-ff-$tag" ffmpeg -hide_banner -nostdin -loglevel error -y -progress "$scratch/progress-$tag" \
        -f x11grab -framerate 30 -video_size 1920x1080 -t "$seconds" -i "$display+0,0" "${x264[@]}" "${liveRate[@]}" \
        -f null -
    read -r wall cpu rss < <(time_fields "$scratch/time-ff-$tag")
    result "$(grep '^frame=' "$scratch/progress-$tag" | tail -n1 | cut -d= -f2)" "$cpu" "$wall" "$rss" "$seconds"
}

# Recorder and live encoder at once; the client counts while the recording runs.
app_both() {
    local tag=${variant:-}both-$1 out=$scratch/${variant:-}app-both-$1.mp4
    /usr/bin/time -f '%e %U %S %M' -o "$scratch/time-$tag" env $(app_env "$tag") "$app" --no-crash-guard \
        --live --record "$seconds" "$out" >"$scratch/app-$tag.log" 2>&1 &
    local wrapper=$!
    node "$root/bench/stream_client.mjs" "$(url_file "$tag")" 0 0 $((seconds - 3)) >"$scratch/client-$tag.json" &
    local client=$!
    move_window_aside "$(child_of $wrapper)"
    wait "$client"
    wait "$wrapper"
    read -r wall cpu rss < <(time_fields "$scratch/time-$tag")
    local liveFps
    liveFps=$(node -e 'const r = JSON.parse(process.argv[1]); console.log((r.fps || 0).toFixed(1))' \
        "$(cat "$scratch/client-$tag.json")")
    echo "$(result "$(frames_in "$out")" "$cpu" "$wall" "$rss" "$seconds") live:$liveFps"
}

ffmpeg_both() {
    local tag=both-$1 out=$scratch/ffmpeg-both-$1.mp4
    timed "$scratch/time-ff-$tag" ffmpeg -hide_banner -nostdin -loglevel error -y -progress "$scratch/progress-$tag" \
        -f x11grab -framerate 30 -video_size 1920x1080 -t "$seconds" -i "$display+0,0" \
        "${x264[@]}" "${recorderRate[@]}" "$out" "${x264[@]}" "${liveRate[@]}" -f null -
    read -r wall cpu rss < <(time_fields "$scratch/time-ff-$tag")
    echo "$(result "$(frames_in "$out")" "$cpu" "$wall" "$rss" "$seconds") live:$(grep '^frame=' \
        "$scratch/progress-$tag" | tail -n1 | cut -d= -f2 | awk -v s="$seconds" '{ printf "%.1f", $1 / s }')"
}

app_hidden() { local scenarioName=hidden windowMode=unmap; app_record "$@"; }
ffmpeg_hidden() { ffmpeg_record "$@"; }

programs="app ffmpeg"
if [ -n "${BENCH_BASELINE:-}" ]; then
    [ -x "$BENCH_BASELINE/tavrelstream" ] || { echo "no application in $BENCH_BASELINE"; exit 1; }
    programs="before app ffmpeg"
fi
# The baseline runs through the same functions with its own binary.
for scenario in record live both hidden; do
    eval "before_$scenario() { local app=\"\$BENCH_BASELINE/tavrelstream\" variant=before-; app_$scenario \"\$@\"; }"
done

echo "TavrelStream vs the ffmpeg tool: 1920x1080 testsrc2 at 30 fps, $seconds s per run, $rounds round(s)"
echo "machine: $(nproc) cores; load average before: $(cut -d' ' -f1-3 /proc/loadavg); busy loops beside: $busy"
printf '%-8s %-8s %7s %6s %7s %9s %8s %7s  %s\n' scenario program frames fps cpu_s ms/frame rss_MB wall_s extra
declare -A sumFrames sumCpu
for round in $(seq "$rounds"); do
    for scenario in $scenarios; do
        for program in $programs; do
            line=$("${program}_${scenario}" "$round")
            read -r frames fps cpu msPerFrame rss wall extra <<<"$line"
            printf '%-8s %-8s %7s %6s %7s %9s %8s %7s  %s\n' "$scenario" "$program" "$frames" "$fps" "$cpu" \
                "$msPerFrame" "$rss" "$wall" "${extra:-}"
            sumFrames[$scenario.$program]=$(awk -v a="${sumFrames[$scenario.$program]:-0}" -v b="$frames" 'BEGIN{print a+b}')
            sumCpu[$scenario.$program]=$(awk -v a="${sumCpu[$scenario.$program]:-0}" -v b="$cpu" 'BEGIN{print a+b}')
        done
    done
done
echo
echo "ratios over all rounds (application / ffmpeg tool); targets: frames >= 99 % of requested, CPU per frame <= 1.00"
for scenario in $scenarios; do
    for program in $programs; do
        [ "$program" = ffmpeg ] && continue
        awk -v s="$scenario" -v p="$program" -v fa="${sumFrames[$scenario.$program]}" \
            -v ff="${sumFrames[$scenario.ffmpeg]}" -v ca="${sumCpu[$scenario.$program]}" \
            -v cf="${sumCpu[$scenario.ffmpeg]}" -v want="$((seconds * 30 * rounds))" \
            'BEGIN { printf "%-8s %-7s frames %.1f %% of requested (ffmpeg tool %.1f %%), CPU per frame %.2f\n", s, p,
                     100 * fa / want, 100 * ff / want, (fa > 0 && ff > 0) ? (ca / fa) / (cf / ff) : 0 }'
    done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
