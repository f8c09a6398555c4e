#!/usr/bin/env bash
# Timed scripted run: hostile outside services against the GUI thread, the
# privacy mask and memory. Runs build/bench/bench_outsidereplies (an endless
# AI reply, 16 MB tool arguments over six turns, 15 MiB tool arguments over
# six turns from a server on its own thread, a gzip reply that inflates to
# 1 GiB, a model named with a million characters, a million models, a
# Twitch channel title of a million characters, an endless Twitch answer, a
# Twitch channel of 400,000 members in about 4 MB, a YouTube broadcast with
# a 1 MB title, a 200 MB broadcast list, a 1 MB stream status, a stream
# status of 400,000 members, 10,000 chat messages a second for 10 s, endless
# cover art, six director passes each answered with 16 SaveReplay actions
# beside a 10 Mbit/s replay buffer, an update manifest with a million-digit version, one with a
# million characters of notes, one sent a byte every 5 s, with the update
# popup open), each with a password manager's window brought to the front every
# second on its own X server, and checks the figures: every input handled,
# no GUI stall over 100 ms, every canary masked within one governor tick
# (2000 ms), resident memory at the peak within 100 MB of its start (the
# memory 1.5 s after is shown beside it). Prints every figure as measured;
# exits 1 when one is missed.
# Meant for a quiet machine: on a busy one, stalls are longer.
#
#   bench/outside_replies_stall.sh [input name...]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${TAVREL_BENCH:-$root/build/bench/bench_outsidereplies}
stall_bound_ms=${BENCH_STALL_MS:-100}
memory_bound_mb=${BENCH_MEMORY_MB:-100}
tick_ms=2000
[ -x "$bench" ] || { echo "no benchmark at $bench (build first)"; exit 1; }
command -v Xvfb >/dev/null || { echo "needs Xvfb"; exit 1; }

out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bench" "$@" 2>&1 | tee "$out"
echo

failed=0
while read -r line; do
    case "$line" in
    "FIGURE "*)
        stall=$(sed -E 's/.*max stall ([0-9]+) ms.*/\1/' <<<"$line")
        canary=$(sed -E 's/.*canary worst ([0-9]+) ms.*/\1/' <<<"$line")
        missed=$(sed -E 's/.* ([0-9]+) missed.*/\1/' <<<"$line")
        memory=$(sed -E 's/.*memory \+?(-?[0-9]+) MB.*/\1/' <<<"$line")
        verdict=ok
        if [[ "$line" == *"NOT HANDLED"* ]] || [ "$stall" -gt "$stall_bound_ms" ] || [ "$canary" -gt "$tick_ms" ] ||
            [ "$missed" -gt 0 ] || [ "$memory" -gt "$memory_bound_mb" ]; then
            verdict=MISSED
            failed=1
        fi
        echo "${line#FIGURE } -> $verdict"
        ;;
    esac
done <"$out"
grep -q "^FIGURE" "$out" || { echo "no figures"; exit 1; }
if [ "$failed" = 0 ]; then
    echo "Every hostile reply was handled with no GUI stall over ${stall_bound_ms} ms, the privacy mask within" \
        "one governor tick (${tick_ms} ms) and memory within ${memory_bound_mb} MB of its start."
else
    echo "MISSED: a figure above is unhandled, over ${stall_bound_ms} ms of stall, over one tick (${tick_ms} ms)" \
        "to the mask, or over ${memory_bound_mb} MB of memory."
fi
exit "$failed"
