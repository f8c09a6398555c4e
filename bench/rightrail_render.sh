#!/usr/bin/env bash
# Timed scripted run: what the right rail costs the main window. For each case
# the application runs idle for SECONDS (default 10) after a 3 s settle, with
# the scene graph's own frame timing on (QSG_RENDER_TIMING=1, written to
# tavrelstream.log); prints each case's frame render time (p50, p95, frames)
# and the process's CPU seconds over the run. Cases: the rail closed (a window
# too narrow for it), open on each of its tabs, and the Governor tab holding
# 10 approval cards and 12 audit lines (the local AI stand-in's advisor
# proposes 10 bitrate changes and 2 key frames; the "Ask advisor" button is
# clicked where the 1280x900 layout puts it), beside the same tab without them. Each run has a fresh data folder.
#
#   scripts/with-test-services.sh bench/rightrail_render.sh [SECONDS]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
app=${TAVREL_APP:-$root/build/tavrelstream}
seconds=${1:-10}
[ -x "$app" ] || { echo "no application at $app (build first)"; exit 1; }
[ -n "${DISPLAY:-}" ] || { echo "needs a display: run under scripts/with-test-services.sh"; exit 1; }

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
wait_window() {
    local deadline=$(($(date +%s) + 60))
    while [ "$(date +%s)" -lt "$deadline" ]; do
        xdotool search --name '^TavrelStream$' >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

helper=$root/build/tests/aistandin_helper
actions=''
for kbps in 2000 2500 3000 3500 4000 4500 5000 5500 3200 3700; do
    actions+="{\"type\":\"SetBitrate\",\"value\":$kbps,\"reason\":\"bench\"},"
done
advice="{\"actions\":[$actions{\"type\":\"RequestKeyframe\"},{\"type\":\"RequestKeyframe\"}],\"explanation\":\"bench\"}"

# Clicks "Ask advisor" (window coordinates of the 1280x900 layout).
ask_advisor() {
    local window
    window=$(xdotool search --name '^TavrelStream$' | head -n1)
    xdotool mousemove --window "$window" 963 628 click 1
    sleep 1
}

run_case() {
    local name=$1 before_run=$2
    shift 2
    local data pid before after
    data=$(mktemp -d)
    # The software render loop logs its frames under its own category.
    QSG_RENDER_TIMING=1 QT_LOGGING_RULES="qt.scenegraph.time.renderloop.debug=true" \
        XDG_DATA_HOME=$data XDG_CONFIG_HOME=$data/config TAVREL_TEST_NO_AUTOLOAD=1 \
        "$app" --no-crash-guard "$@" >/dev/null 2>&1 &
    pid=$!
    wait_window || { echo "$name: no window"; kill "$pid"; rm -rf "$data"; return 1; }
    sleep 3
    $before_run
    local logfile=$data/ZodidiVtApp/tavrelstream.log
    local from
    from=$(wc -l <"$logfile" 2>/dev/null || true)
    before=$(cpu_ticks "$pid")
    sleep "$seconds"
    after=$(cpu_ticks "$pid")
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null
    tail -n +"$((from + 1))" "$logfile" | grep -oE '(frame rendered|renderloop) in [0-9.]+ms' | grep -oE '[0-9.]+' | sort -n |
        awk -v name="$name" -v cpu="$(echo "scale=2; ($after - $before) / $ticks" | bc)" -v s="$seconds" '
            { v[NR] = $1 }
            END {
                if (NR == 0) { printf "%-22s no frame timing in the log; CPU %s s in %d s\n", name, cpu, s; exit }
                printf "%-22s render p50 %.1f ms, p95 %.1f ms, %d frames; CPU %s s in %d s\n",
                    name, v[int(NR * 0.5) + 1], v[int(NR * 0.95) + 1], NR, cpu, s
            }'
    echo "    audit: $(grep -c '"needs-approval"' "$data/ZodidiVtApp/tavrelstream-audit.jsonl" 2>/dev/null || true) waiting, $(grep -c '"event":"action"' "$data/ZodidiVtApp/tavrelstream-audit.jsonl" 2>/dev/null || true) action lines"
    rm -rf "$data"
}

run_case "rail closed (880 px)" : --size 880x720
for tab in 0 1 2 3; do
    run_case "tab $tab open (1280 px)" : --size 1280x720 --tab "$tab"
done
if [ -x "$helper" ]; then
    said=$(mktemp)
    "$helper" --answer "$advice" >"$said" 2>&1 &
    helper_pid=$!
    sleep 1
    export TAVREL_TEST_OLLAMA_URL
    TAVREL_TEST_OLLAMA_URL=$(grep -o 'http://[0-9.:]*' "$said" | head -n1)
    run_case "tab 1 (1280x900)" : --size 1280x900 --tab 1
    run_case "tab 1, 10 cards (1280x900)" ask_advisor --size 1280x900 --tab 1
    unset TAVREL_TEST_OLLAMA_URL
    kill "$helper_pid"
    rm -f "$said"
fi
