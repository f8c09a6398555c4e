#!/usr/bin/env bash
# Timed scripted run: what the Twitch tab costs the main window while the
# program publishes to Twitch. One run of the application (1280x800, the
# Twitch tab open) against the Twitch stand-in program and nginx as the RTMP
# ingest, all on loopback; a stub xdg-open (curl) walks the sign-in's consent
# page, and xdotool clicks where the window's map (ui-map.json, written in
# test runs) puts "Connect", "Go live" and the AI tab. For each phase the
# program runs SECONDS (default 10) after a 3 s settle, with the scene
# graph's frame timing on (QSG_RENDER_TIMING=1, written to tavrelstream.log);
# prints the frame render time (p50, p95, frames) and the CPU seconds of the
# GUI thread and of the whole process. Phases: signed in and off air;
# publishing with the Twitch tab open; publishing with the AI tab open (the
# Twitch tab's mark pulsing).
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
source "$root/bench/appdrive.sh"

start_nginx app
start_standin "$helper" --ingest "rtmp://127.0.0.1:$rtmp_port/app/{stream_key}" || exit 1
oauth=$(env_of TAVREL_TEST_TWITCH_OAUTH_BASE)
stub_browser "$oauth/authorize?"

start_app TAVREL_TEST_TWITCH_OAUTH_BASE="$oauth" \
    TAVREL_TEST_TWITCH_HELIX_BASE="$(env_of TAVREL_TEST_TWITCH_HELIX_BASE)" \
    TAVREL_TEST_TWITCH_INGESTS_URL="$(env_of TAVREL_TEST_TWITCH_INGESTS_URL)" \
    TAVREL_TEST_TWITCH_EVENTSUB_URL="$(env_of TAVREL_TEST_TWITCH_EVENTSUB_URL)" \
    TWITCH_ZODIDIV_CLIENT_ID="$(env_of TWITCH_ZODIDIV_CLIENT_ID)" \
    TWITCH_ZODIDIV_CLIENT_SECRET="$(env_of TWITCH_ZODIDIV_CLIENT_SECRET)" \
    -- --size 1280x800 --tab 2

wait_for signInButton text Connect || exit 1
click signInButton
wait_for signInButton text "Sign out" || exit 1
measure_header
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
