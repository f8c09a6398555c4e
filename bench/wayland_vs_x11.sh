#!/usr/bin/env bash
# The whole application recording a fully moving 1920x1080 desktop on Wayland
# (headless sway, the desktop portal's PipeWire stream) beside the same on X11
# (Xvfb, the X11 grabber) and beside the ffmpeg tool grabbing the X11 desktop
# (x11grab; it has no way to read the portal's stream): frames delivered, CPU
# seconds, CPU per delivered frame, peak memory, and the time from start to
# the first frame (the log's start line to the recorder's first frame).
#
# Run: bench/wayland_vs_x11.sh   (after scripts/build.sh; needs the test packages)
# Environment: BENCH_SECONDS (20), BENCH_ROUNDS (1), BENCH_KEEP (keep the scratch folder).
#
# Both desktops show ffplay's moving test pattern over the whole captured
# monitor; the application's own window is put beside it (X11: a second
# monitor; sway: a second workspace), so every program sees the same picture.
# Figures depend on the machine's load: it is printed before and after.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVREL_BUILD:-$root/build}
app=${BENCH_APP:-$build/tavrelstream} # BENCH_APP: another program to run as the application
seconds=${BENCH_SECONDS:-20}
rounds=${BENCH_ROUNDS:-1}

for tool in Xvfb ffplay ffmpeg ffprobe xrandr xdotool sway swaymsg pipewire /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool"; exit 1; }
done
[ -x "$app" ] || { echo "build first: $app is missing"; exit 1; }

. "$root/bench/stoppids.sh"
scratch=$(mktemp -d /tmp/tavrel-bench-wayland.XXXXXX)
pids=()
lab=$scratch/lab
cleanup() {
    stop_pids
    [ -f "$lab/env.sh" ] && "$root/tests/wayland/desktop.sh" "$lab" stop
    wait 2>/dev/null
    if [ -n "${BENCH_KEEP:-}" ]; then echo "kept: $scratch"; else rm -rf "$scratch"; fi
}
trap cleanup EXIT INT TERM

pattern=(-hide_banner -loglevel quiet -nostats -an -f lavfi -i testsrc2=size=1920x1080:rate=30)
x264=(-fps_mode passthrough -enc_time_base:v 1:1000 -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -g 60
      -pix_fmt nv12 -b:v 8M -maxrate 8M -bufsize 8M)

frames_in() {
    ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1" 2>/dev/null
}
# Milliseconds of a log line's "hh:mm:ss.zzz".
ms_of() { awk -F'[:. ]' '{ printf "%d\n", (($1 * 60 + $2) * 60 + $3) * 1000 + $4 }'; }
first_frame_ms() { # log
    local start first
    start=$(grep -m1 'TavrelStream start' "$1" | ms_of)
    first=$(grep -m1 'encoder: Recording with' "$1" | ms_of)
    [ -n "$start" ] && [ -n "$first" ] && echo $((first - start)) || echo "-"
}
# frames fps cpu_s ms_per_frame rss_mb first_frame_ms
result() { # frames time-file first-ms
    read -r _ user sys rss < <(tail -n1 "$2")
    awk -v f="${1:-0}" -v u="$user" -v k="$sys" -v r="$rss" -v s="$seconds" -v first="$3" \
        'BEGIN { c = u + k; printf "%6d %5.1f %6.1f %6.1f %6.0f %6s\n", f, f / s, c, (f > 0 ? c * 1000 / f : 0), r / 1024, first }'
}
fresh_home() {
    local home=$scratch/home-$1
    rm -rf "$home"; mkdir -p "$home/Videos"
    echo "HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config"
}
log_of() { echo "$scratch/home-$1/.local/share/ZodidiVtApp/tavrelstream.log"; }

# ---- X11: Xvfb with a captured monitor and one beside it -------------------
Xvfb -displayfd 3 -noreset -screen 0 2960x1080x24 -nolisten tcp +extension RANDR +extension DAMAGE +extension MIT-SHM \
    3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
x11display=:$(head -n1 "$scratch/display")
for _ in $(seq 100); do DISPLAY=$x11display xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
DISPLAY=$x11display xrandr --setmonitor capture 1920/508x1080/286+0+0 screen >/dev/null
DISPLAY=$x11display xrandr --setmonitor side 1040/275x1080/286+1920+0 none >/dev/null
DISPLAY=$x11display ffplay "${pattern[@]}" -noborder -left 0 -top 0 -x 1920 -y 1080 &
pids+=($!)

x11_app() { # round
    local tag=x11-$1 out=$scratch/x11-$1.mp4
    (export DISPLAY=$x11display QT_QPA_PLATFORM=xcb; unset WAYLAND_DISPLAY XDG_SESSION_TYPE SWAYSOCK
     /usr/bin/time -f '%e %U %S %M' -o "$scratch/time-$tag" env $(fresh_home "$tag") "$app" --no-crash-guard \
         --record "$seconds" "$out" >"$scratch/app-$tag.log" 2>&1) &
    local wrapper=$!
    for _ in $(seq 200); do
        id=$(DISPLAY=$x11display xdotool search --name '^TavrelStream$' 2>/dev/null | head -n1)
        [ -n "$id" ] && { DISPLAY=$x11display xdotool windowmove "$id" 1920 0; break; }
        sleep 0.05
    done
    wait "$wrapper"
    result "$(frames_in "$out")" "$scratch/time-$tag" "$(first_frame_ms "$(log_of "$tag")")"
}

x11_ffmpeg() { # round
    local out=$scratch/ffmpeg-$1.mp4
    /usr/bin/time -f '%e %U %S %M' -o "$scratch/time-ffmpeg-$1" ffmpeg -hide_banner -nostdin -loglevel error -y \
        -f x11grab -framerate 30 -video_size 1920x1080 -t "$seconds" -i "$x11display+0,0" "${x264[@]}" "$out"
    result "$(frames_in "$out")" "$scratch/time-ffmpeg-$1" "-"
}

# ---- Wayland: sway at 1920x1080 with the pattern full screen ---------------
TAVREL_LAB_MODE=1920x1080 \
TAVREL_LAB_CONTENT="ffplay ${pattern[*]} -fs" \
TAVREL_LAB_EXTRA='for_window [title="^TavrelStream"] move container to workspace 2' \
    "$root/tests/wayland/desktop.sh" "$lab" >/dev/null || { echo "the Wayland desktop did not start"; exit 1; }

wayland_app() { # round
    local tag=wayland-$1 out=$scratch/wayland-$1.mp4
    (. "$lab/env.sh"; unset QT_QPA_PLATFORM
     /usr/bin/time -f '%e %U %S %M' -o "$scratch/time-$tag" env $(fresh_home "$tag") "$app" --no-crash-guard \
         --record "$seconds" "$out" >"$scratch/app-$tag.log" 2>&1)
    result "$(frames_in "$out")" "$scratch/time-$tag" "$(first_frame_ms "$(log_of "$tag")")"
}

sleep 2
echo "machine: $(nproc) cores; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "recording ${seconds} s of a fully moving 1920x1080 desktop at 30 fps (expected frames: $((seconds * 30)))"
printf '%-22s %6s %5s %6s %6s %6s %6s\n' run frames fps cpu_s ms/frm rss_mb 1st_ms
for round in $(seq "$rounds"); do
    printf '%-22s %s\n' "app Wayland (portal)" "$(wayland_app "$round")"
    printf '%-22s %s\n' "app X11 (Xvfb)" "$(x11_app "$round")"
    printf '%-22s %s\n' "ffmpeg x11grab" "$(x11_ffmpeg "$round")"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
