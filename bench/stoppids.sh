# shellcheck shell=bash
# Sourced by the benchmarks that start processes of their own: stop_pids
# ends those in $pids newest first (a player goes before the display it draws
# on: one that loses its display first can hang on to it), each given 2 s
# before it is killed.
stop_pids() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null
        for _ in $(seq 20); do kill -0 "${pids[i]}" 2>/dev/null || break; sleep 0.1; done
        kill -9 "${pids[i]}" 2>/dev/null
    done
}
