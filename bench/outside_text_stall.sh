#!/usr/bin/env bash
# Timed scripted run: outside text of up to 16 MB against the GUI thread.
# Runs build/bench/bench_outsidetext (a local AI answer of 1, 4 and 16 MB
# into the AI tab with the privacy rule watching its own X server; 16 MB of
# caption, window title, status and chat message into their text items) and
# checks the figure: no outside text of up to 16 MB blocks the GUI thread
# more than 50 ms, and the privacy mask arrives within one governor tick
# (2000 ms) meanwhile, also while the GUI thread stands still for 3 s.
# Prints every figure as measured; exits 1 when one is missed.
#
#   bench/outside_text_stall.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${TAVREL_BENCH:-$root/build/bench/bench_outsidetext}
stall_bound_ms=${BENCH_STALL_MS:-50}
tick_ms=2000
[ -x "$bench" ] || { echo "no benchmark at $bench (build first)"; exit 1; }
command -v Xvfb >/dev/null || { echo "needs Xvfb"; exit 1; }

out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bench" --benchmark_counters_tabular=true 2>&1 | tee "$out"
echo

failed=0
while read -r line; do
    case "$line" in
    "FIGURE ai-answer"*)
        stall=$(sed -E 's/.*max stall ([0-9]+) ms.*/\1/' <<<"$line")
        mask=$(sed -E 's/.*mask after ([0-9]+) ms.*/\1/' <<<"$line")
        verdict=ok
        { [ "$stall" -gt "$stall_bound_ms" ] || [ "$mask" -gt "$tick_ms" ]; } && verdict=MISSED && failed=1
        echo "${line#FIGURE } -> $verdict"
        ;;
    "FIGURE mask-in-stall"*)
        mask=$(sed -E 's/.*mask after ([0-9]+) ms.*/\1/' <<<"$line")
        verdict=ok
        [ "$mask" -gt "$tick_ms" ] && verdict=MISSED && failed=1
        echo "${line#FIGURE } -> $verdict"
        ;;
    "FIGURE "*)
        ms=$(sed -E 's/.*GUI thread ([0-9]+) ms.*/\1/' <<<"$line")
        verdict=ok
        [ "$ms" -gt "$stall_bound_ms" ] && verdict=MISSED && failed=1
        echo "${line#FIGURE } -> $verdict"
        ;;
    esac
done <"$out"
grep -q "^FIGURE" "$out" || { echo "no figures"; exit 1; }
if [ "$failed" = 0 ]; then
    echo "No outside text of up to 16 MB blocks the GUI thread more than ${stall_bound_ms} ms;" \
        "the privacy mask arrives within one governor tick during it."
else
    echo "MISSED: a figure above is over ${stall_bound_ms} ms of GUI-thread time or one governor tick (${tick_ms} ms) to the mask."
fi
exit "$failed"
