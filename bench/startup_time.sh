#!/usr/bin/env bash
# Timed scripted run: how long the application takes to show its main window,
# and how long an interface reload (Ctrl+R: the whole object graph destroyed
# and built again) takes to show the new one. Polls `xdotool search` every
# 50 ms, so each figure is up to 50 ms late. Each run has a fresh data folder.
# Also the CPU seconds the application (with every process it started, such
# as the web engine's) has spent when its window shows and, with --record,
# when its log says the recording has its first frame ("Recording with …").
#
#   scripts/with-test-services.sh bench/startup_time.sh [RUNS] [SWITCHES...]
#
# for example `... bench/startup_time.sh 5 --live --obsws --phonecam`, or
# `... bench/startup_time.sh 5 --record 30` for the CPU to the first recorded frame.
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

# CPU seconds (user and system) of a process and all its descendants.
cpu_seconds() {
    local tick
    tick=$(getconf CLK_TCK)
    # Read in one go: a process that ends meanwhile only drops out of the list.
    cat /proc/[0-9]*/stat 2>/dev/null | awk -v root="$1" -v tick="$tick" '
        {
            # The name (field 2) may hold spaces: read the fields after its ")".
            line = $0; sub(/^.*\) /, "", line); split(line, f, " ")
            ppid[$1] = f[2]; cpu[$1] = f[12] + f[13]
        }
        END {
            keep[root] = 1
            for (changed = 1; changed;) {
                changed = 0
                for (p in ppid) if (!(p in keep) && (ppid[p] in keep)) { keep[p] = 1; changed = 1 }
            }
            for (p in keep) total += cpu[p]
            printf "%.2f", total / tick
        }'
}
# Waits up to 60 s for the log line of the recording's first frame.
wait_recording() {
    local data=$1 deadline=$(($(now_ms) + 60000))
    while [ "$(now_ms)" -lt "$deadline" ]; do
        grep -qs 'encoder: Recording with' $(find "$data" -name tavrelstream.log 2>/dev/null) && return 0
        sleep 0.05
    done
    return 1
}
records=0
for arg in "$@"; do [ "$arg" = --record ] && records=1; done

first=() reload=() cpu_window=() cpu_recording=()
for run in $(seq "$runs"); do
    data=$(mktemp -d)
    start=$(now_ms)
    XDG_DATA_HOME=$data "$app" --no-crash-guard "$@" >/dev/null 2>&1 &
    pid=$!
    window=$(wait_window "") || { echo "run $run: no window"; kill "$pid"; rm -rf "$data"; exit 1; }
    shown=$(now_ms)
    cpu_window+=("$(cpu_seconds "$pid")")
    if [ "$records" = 1 ]; then
        wait_recording "$data" || { echo "run $run: no recording"; kill "$pid"; exit 1; }
        cpu_recording+=("$(cpu_seconds "$pid")")
    fi
    sleep 2 # let the start-up settle (capture, audio, servers) before the reload
    xdotool windowfocus --sync "$window"
    pressed=$(now_ms)
    xdotool key ctrl+r
    if wait_window "$window" >/dev/null; then reloaded=$(now_ms); else
        echo "run $run: no window after the reload"
        reloaded=
    fi
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null
    rm -rf "$data"
    first+=($((shown - start)))
    [ -n "$reloaded" ] && reload+=($((reloaded - pressed)))
    echo "run $run: first window ${first[-1]} ms (${cpu_window[-1]} CPU-s)," \
        "${cpu_recording[-1]:+first recorded frame ${cpu_recording[-1]} CPU-s, }reload ${reloaded:+${reload[-1]} ms}"
done

summary() {
    local name=$1
    shift
    printf '%s\n' "$@" | sort -n | awk -v name="$name" '{ v[NR] = $1 }
        END { printf "%s: min %d ms, median %d ms, max %d ms\n", name, v[1], v[int((NR + 1) / 2)], v[NR] }'
}
summary "first window" "${first[@]}"
[ ${#reload[@]} -gt 0 ] && summary "reload" "${reload[@]}"
summary_s() {
    local name=$1
    shift
    printf '%s\n' "$@" | sort -n | awk -v name="$name" '{ v[NR] = $1 }
        END { printf "%s: min %.2f, median %.2f, max %.2f CPU-s\n", name, v[1], v[int((NR + 1) / 2)], v[NR] }'
}
summary_s "CPU to the first window" "${cpu_window[@]}"
[ "$records" = 1 ] && summary_s "CPU to the first recorded frame" "${cpu_recording[@]}"
