#!/usr/bin/env bash
# Every file of the data folder against what is not such a file: a FIFO, a
# symbolic link to a file outside the folder, a link to /dev/zero, a folder
# and 100 KB of random bytes. One start per pair, with every service that
# touches a data file on (--live, --phonecam, --obsws, --soak, the crash
# guard, the test files of TAVREL_TEST), a fresh data folder each time:
#
#   start    ms from the launch to the main window ("-" when none came in 30 s)
#   sigterm  ms from SIGTERM, sent 2 s after the window, to the end of the
#            process ("-" when it had not ended after 20 s; it is killed)
#   outside  whether a file outside the data folder changed
#   kept     whether the thing planted is still there as planted (random
#            bytes: some file of the folder still starts with them)
#   said     whether the log (or standard error, when the log is the trap)
#            names the file
#
#   scripts/with-own-network.sh bench/data_files.sh [FILE...]
#
# (a network of its own: the services listen on their fixed ports). Without
# FILE, all of them; the table ends with the machine's load.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
app=${TAVREL_APP:-$root/build/tavrelstream}
[ -x "$app" ] || { echo "no application at $app (build first)"; exit 1; }
[ -n "${DISPLAY:-}" ] || { echo "needs a display: run under scripts/with-own-network.sh"; exit 1; }

files=("$@")
[ ${#files[@]} -gt 0 ] || files=(
    settings.ini tavrelstream.log tavrelstream-audit.jsonl tavrelstream-preferences.json
    obs-websocket-password.dpapi twitch-auth.dpapi youtube-auth.dpapi crashes/crashes.log
    tavrelstream-soak.csv tavrelstream-tls.pfx tavrelstream-tls.pfx.pw phonecam-test-url.txt
    viewer-test-url.txt ui-map.json)
traps=(fifo symlink-out symlink-devzero folder random)

now_ms() { date +%s%3N; }
wait_window() {
    local pid=$1 deadline=$(($(now_ms) + 30000))
    while [ "$(now_ms)" -lt "$deadline" ] && kill -0 "$pid" 2>/dev/null; do
        xdotool search --name '^TavrelStream$' >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    return 1
}
wait_end() {
    local pid=$1 deadline=$(($(now_ms) + 20000))
    while [ "$(now_ms)" -lt "$deadline" ]; do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.02
    done
    return 1
}
snapshot() { (cd "$1" && find . -type f -exec sha256sum {} + | sort); }

plant() {
    local path=$1 trap=$2 outside=$3
    mkdir -p "$(dirname "$path")"
    case $trap in
        fifo) mkfifo -m 600 "$path" ;;
        symlink-out) echo "outside the data folder" >"$outside/target" && ln -s "$outside/target" "$path" ;;
        symlink-devzero) ln -s /dev/zero "$path" ;;
        folder) mkdir "$path" ;;
        random) head -c 102400 /dev/urandom >"$path" && cp "$path" "$outside/../random.bin" ;;
    esac
}
kept() {
    local path=$1 trap=$2 outside=$3 file
    case $trap in
        fifo) [ -p "$path" ] ;;
        symlink-out) [ -L "$path" ] && [ "$(readlink "$path")" = "$outside/target" ] ;;
        symlink-devzero) [ -L "$path" ] && [ "$(readlink "$path")" = /dev/zero ] ;;
        folder) [ -d "$path" ] && [ -z "$(ls -A "$path")" ] ;;
        random)
            for file in "$(dirname "$path")"/* "$(dirname "$path")"/.*; do
                [ -f "$file" ] && [ ! -L "$file" ] && cmp -s -n 102400 "$file" "$outside/../random.bin" && return 0
            done
            return 1 ;;
    esac
}

printf '%-30s %-16s %8s %8s %-8s %-5s %-4s\n' file trap start sigterm outside kept said
echo "load before: $(uptime)"
for file in "${files[@]}"; do
    for trap in "${traps[@]}"; do
        scratch=$(mktemp -d)
        data=$scratch/data folder=$scratch/data/ZodidiVtApp outside=$scratch/outside
        mkdir -p "$folder" "$outside"
        plant "$folder/$file" "$trap" "$outside"
        before=$(snapshot "$outside")
        guard=--no-crash-guard
        [ "$file" = crashes/crashes.log ] && guard=
        launched=$(now_ms)
        XDG_DATA_HOME=$data TAVREL_TEST=1 TAVREL_TEST_NO_VAULTKIN=1 QTWEBENGINE_DISABLE_SANDBOX=1 \
            "$app" $guard --live --phonecam --obsws --soak 5 >/dev/null 2>"$scratch/stderr.txt" &
        pid=$!
        start=- sigterm=-
        if wait_window "$pid"; then
            start=$(($(now_ms) - launched))
            sleep 2 # the services write their files
        fi
        asked=$(now_ms)
        kill -TERM "$pid" 2>/dev/null
        if wait_end "$pid"; then sigterm=$(($(now_ms) - asked)); else kill -KILL "$pid" 2>/dev/null; fi
        wait "$pid" 2>/dev/null
        outside_state=none
        [ "$(snapshot "$outside")" = "$before" ] || outside_state=WRITTEN
        kept_state=yes
        kept "$folder/$file" "$trap" "$outside" || kept_state=NO
        said=no
        log=$folder/tavrelstream.log
        # Only a regular log is read: a FIFO there would hold this script.
        { [ -f "$log" ] && [ ! -L "$log" ] || log=/dev/null; }
        cat "$scratch/stderr.txt" "$log" 2>/dev/null | grep -q "$(basename "$file")" && said=yes
        printf '%-30s %-16s %8s %8s %-8s %-5s %-4s\n' "$file" "$trap" "$start" "$sigterm" "$outside_state" \
            "$kept_state" "$said"
        rm -rf "$scratch"
    done
done
echo "load after: $(uptime)"
