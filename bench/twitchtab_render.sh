#!/usr/bin/env bash
# Timed scripted run: what the Twitch tab costs the main window while the
# program publishes to Twitch. One run of the application (1280x800, the
# Twitch tab open) against the Twitch stand-in program and nginx as the RTMP
# ingest, all on loopback; a stub xdg-open (curl) walks the sign-in's consent
# page, and xdotool clicks where the window's map (ui-map.json, written in
# test runs) puts "Connect", "Go live" and the AI tab. For each phase the
# program runs SECONDS (default 10) after a 3 s settle, with the scene
# graph's frame timing on (QSG_RENDER_TIMING=1, written to tavrelstream.log);
# prints the frame render time (p50, p95, frames) and the process's CPU
# seconds. Phases: signed in and off air; publishing with the Twitch tab
# open; publishing with the AI tab open (the Twitch tab's mark pulsing).
#
#   scripts/with-test-services.sh bench/twitchtab_render.sh [SECONDS]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVREL_BUILD:-$root/build}
app=${TAVREL_APP:-$build/tavrelstream}
helper=$build/tests/twitchstandin_helper
seconds=${1:-10}
[ -x "$app" ] && [ -x "$helper" ] || { echo "needs $app and $helper (build first)"; exit 1; }
[ -n "${DISPLAY:-}" ] || { echo "needs a display: run under scripts/with-test-services.sh"; exit 1; }

work=$(mktemp -d)
pids=()
finish() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT

# nginx with the RTMP module, application "app", on a free loopback port.
port=$(comm -23 <(seq 20000 20999) <(ss -Htan | awk '{ print $4 }' | grep -o '[0-9]*$' | sort -u) | shuf -n1)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
error_log stderr warn;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:$port; application app { live on; } } }
EOF
nginx -p "$work/nginx" -e stderr -c "$work/nginx/nginx.conf" 2>"$work/nginx/err.log" &
pids+=($!)

"$helper" --ingest "rtmp://127.0.0.1:$port/app/{stream_key}" >"$work/standin.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q '"listening"' "$work/standin.log" 2>/dev/null && break; sleep 0.1; done
env_of() { grep -m1 '"listening"' "$work/standin.log" | grep -o "\"$1\":\"[^\"]*\"" | cut -d'"' -f4; }
oauth=$(env_of TAVREL_TEST_TWITCH_OAUTH_BASE)
[ -n "$oauth" ] || { echo "the Twitch stand-in did not start"; cat "$work/standin.log"; exit 1; }

# The stub browser: the consent page followed to the program's listener.
mkdir -p "$work/bin"
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
case "\$1" in
'$oauth/authorize?'*) exec curl --silent --location --max-time 10 --output /dev/null -- "\$1" ;;
esac
EOF
chmod +x "$work/bin/xdg-open"

data=$work/data
mkdir -p "$data"
PATH=$work/bin:$PATH QSG_RENDER_TIMING=1 TAVREL_TEST=1 XDG_DATA_HOME=$data XDG_CONFIG_HOME=$data/config \
    TAVREL_TEST_NO_VAULTKIN=1 \
    TAVREL_TEST_TWITCH_OAUTH_BASE=$oauth \
    TAVREL_TEST_TWITCH_HELIX_BASE=$(env_of TAVREL_TEST_TWITCH_HELIX_BASE) \
    TAVREL_TEST_TWITCH_INGESTS_URL=$(env_of TAVREL_TEST_TWITCH_INGESTS_URL) \
    TAVREL_TEST_TWITCH_EVENTSUB_URL=$(env_of TAVREL_TEST_TWITCH_EVENTSUB_URL) \
    TWITCH_ZODIDIV_CLIENT_ID=$(env_of TWITCH_ZODIDIV_CLIENT_ID) \
    TWITCH_ZODIDIV_CLIENT_SECRET=$(env_of TWITCH_ZODIDIV_CLIENT_SECRET) \
    "$app" --no-crash-guard --size 1280x800 --tab 2 >/dev/null 2>&1 &
app_pid=$!
pids+=("$app_pid")
folder=$data/ZodidiVtApp
logfile=$folder/tavrelstream.log

# The named item's entry in the window's map, and a field of it.
entry() { grep -o "\"$1\":{[^}]*}" "$folder/ui-map.json" 2>/dev/null; }
field() { entry "$1" | grep -o "\"$2\":\(\"[^\"]*\"\|[^,}\"]*\)" | cut -d: -f2- | tr -d '"'; }
wait_for() { # NAME FIELD VALUE: up to 30 s
    for _ in $(seq 300); do [ "$(field "$1" "$2")" = "$3" ] && return 0; sleep 0.1; done
    echo "timed out waiting for $1.$2 = $3 (is: $(field "$1" "$2"))"
    return 1
}
click() {
    local window x y
    window=$(xdotool search --name '^TavrelStream$' | head -n1)
    x=$(($(field "$1" x) + $(field "$1" width) / 2))
    y=$(($(field "$1" y) + $(field "$1" height) / 2))
    xdotool mousemove --window "$window" "$x" "$y" click 1
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ticks=$(getconf CLK_TCK)

measure() {
    local name=$1 from before after
    sleep 3
    from=$(wc -l <"$logfile")
    before=$(cpu_ticks "$app_pid")
    sleep "$seconds"
    after=$(cpu_ticks "$app_pid")
    tail -n +"$((from + 1))" "$logfile" | grep -o 'frame rendered in [0-9.]*ms' | grep -o '[0-9.]*' | sort -n |
        awk -v name="$name" -v cpu="$(((after - before) * 100 / ticks))" -v s="$seconds" '
            { v[NR] = $1 }
            END {
                if (NR == 0) { printf "%-34s no frame timing in the log\n", name; exit }
                printf "%-34s render p50 %.1f ms, p95 %.1f ms, %d frames; CPU %d.%02d s in %d s\n",
                    name, v[int(NR * 0.5) + 1], v[int(NR * 0.95) + 1], NR, cpu / 100, cpu % 100, s
            }'
}

wait_for signInButton text Connect || exit 1
click signInButton
wait_for signInButton text "Sign out" || exit 1
measure "Twitch tab, signed in, off air"
wait_for publishButton text "Go live" || exit 1
click publishButton
wait_for publishButton text "Stop broadcast" || exit 1
for _ in $(seq 100); do field publisherStatus text | grep -q '^Live on Twitch' && break; sleep 0.1; done
echo "    $(field publisherStatus text)"
measure "Twitch tab, publishing"
click sideTab0
wait_for sideTab0 checked true || exit 1
measure "AI tab, publishing (Twitch marked)"
