#!/usr/bin/env bash
# Timed scripted run: the phone posts large valid key frames (1920x1920
# noise, close to the 4 MiB body limit) over 8 connections at once for 10 s
# (build/bench/bench_phonecameravideo, BM_LargeKeyFramesAndTheGuiThread).
# Checks the figure: the GUI thread stays free while they are decoded, a
# 10 ms timer on it late by no more than 50 ms at p99. Prints the figure as
# measured; exits 1 when it is missed.
#
#   bench/phonecam_bigkeys.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${TAVREL_BENCH:-$root/build/bench/bench_phonecameravideo}
bound_ms=${BENCH_STALL_MS:-50}
[ -x "$bench" ] || { echo "no benchmark at $bench (build first)"; exit 1; }

line=$("$bench" --benchmark_filter=BM_LargeKeyFramesAndTheGuiThread 2>&1 | grep '^FIGURE ')
[ -n "$line" ] || { echo "the benchmark printed no figure"; exit 1; }
p99=$(sed -E 's/.* p99 ([0-9.]+) ms.*/\1/' <<<"$line")
verdict=ok
awk -v v="$p99" -v b="$bound_ms" 'BEGIN { exit !(v > b) }' && verdict=MISSED
echo "${line#FIGURE } -> $verdict (p99 bound ${bound_ms} ms)"
[ "$verdict" = ok ]
