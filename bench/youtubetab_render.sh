#!/usr/bin/env bash
# Timed scripted run: what the YouTube tab costs the main window while the
# program feeds a YouTube broadcast. One run of the application (1280x1000,
# the YouTube tab open) against the Google stand-in program and nginx behind
# TLS as the RTMPS ingest, all on loopback, with a PulseAudio null source as
# the default microphone; a stub xdg-open (curl) walks the sign-in's consent
# page, and xdotool clicks where the window's map puts "Connect", "Load my
# broadcasts", "Select broadcast", the page tabs, "Include microphone" and
# "Start sending". The broadcast and its bound stream are made beforehand
# through the stand-in's Data API.
#
# For each phase the program runs SECONDS (default 10) after a 3 s settle,
# with the scene graph's frame timing on (QSG_RENDER_TIMING=1, written to
# tavrelstream.log); prints the frame render time (p50, p95, frames) and the
# CPU seconds of the GUI thread and of the whole process. Phases: signed in
# with a broadcast selected and not feeding (Broadcast page); feeding with
# the Broadcast page shown (it holds the microphone box and the level bar;
# the badge pulses), with the Setup page shown, and the Broadcast page again.
# The feed announces a change on every packet report, so the GUI thread's
# CPU while feeding bounds what the panel's bindings cost per report. Pages
# not shown keep their bindings: what differs between the two pages is the
# drawing of the shown one (the level bar, the counters); a binding that
# re-read the device list per report would cost on both alike.
#
#   scripts/with-test-services.sh bench/youtubetab_render.sh [SECONDS]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVREL_BUILD:-$root/build}
app=${TAVREL_APP:-$build/tavrelstream}
helper=$build/tests/googlestandin_helper
seconds=${1:-10}
[ -x "$app" ] && [ -x "$helper" ] || { echo "needs $app and $helper (build first)"; exit 1; }
[ -n "${DISPLAY:-}" ] || { echo "needs a display: run under scripts/with-test-services.sh"; exit 1; }
[ -n "${PULSE_SERVER:-}" ] || { echo "needs the test sound server: run under scripts/with-test-services.sh"; exit 1; }
source "$root/bench/appdrive.sh"

channel="Tavrel Test Channel"
title="Bench broadcast"
token=bench-access-token

make_certificates || { echo "openssl could not make the test certificates"; exit 1; }
start_nginx live2 "$work/pki/server.crt" "$work/pki/server.key"
start_standin "$helper" --token "$token:bench-refresh-token" \
    --ingest "rtmps://localhost:$tls_port/live2" || exit 1
oauth=$(env_of TAVREL_TEST_GOOGLE_OAUTH_BASE)
api=$(env_of TAVREL_TEST_YOUTUBE_API_BASE)
stub_browser "$oauth/"

# The broadcast to select, with a stream bound to it, as YouTube Studio
# would have made them.
call_api() { # METHOD PATH [BODY]: the answer's "id"
    curl --silent --max-time 10 -X "$1" -H "Authorization: Bearer $token" \
        ${3:+-H "Content-Type: application/json" --data "$3"} "$api$2" |
        grep -o '"id" *: *"[^"]*"' | head -n1 | cut -d'"' -f4
}
start_time=$(date -u -d '+1 day' +%Y-%m-%dT%H:%M:%S.000Z)
broadcast=$(call_api POST '/liveBroadcasts?part=id,snippet,status' \
    "{\"snippet\":{\"title\":\"$title\",\"scheduledStartTime\":\"$start_time\"},\"status\":{\"privacyStatus\":\"unlisted\"}}")
stream=$(call_api POST '/liveStreams?part=id,snippet,cdn' \
    "{\"snippet\":{\"title\":\"$title\"},\"cdn\":{\"ingestionType\":\"rtmp\",\"resolution\":\"variable\",\"frameRate\":\"variable\"}}")
[ -n "$broadcast" ] && [ -n "$stream" ] &&
    [ -n "$(call_api POST "/liveBroadcasts/bind?part=id&id=$broadcast&streamId=$stream")" ] ||
    { echo "the stand-in did not take the broadcast"; tail -n 5 "$work/standin.log"; exit 1; }

# A silent microphone the feed can open (the sound server's default source
# is a monitor, which the feed does not list).
mic_module=$(pactl load-module module-null-source source_name=tavrel_bench_mic description=BenchMic) ||
    { echo "no null source"; exit 1; }
trap 'pactl unload-module "$mic_module"; finish' EXIT
pactl set-default-source tavrel_bench_mic

start_app TAVREL_TEST_NO_AUTOLOAD=1 \
    TAVREL_TEST_GOOGLE_OAUTH_BASE="$oauth" TAVREL_TEST_YOUTUBE_API_BASE="$api" \
    YOUTUBE_TAVREL_CLIENT_ID="$(env_of YOUTUBE_TAVREL_CLIENT_ID)" \
    YOUTUBE_TAVREL_CLIENT_SECRET="$(env_of YOUTUBE_TAVREL_CLIENT_SECRET)" \
    TAVREL_TEST_YOUTUBE_INGEST="localhost:$tls_port" TAVREL_TEST_YOUTUBE_CA_FILE="$work/pki/ca.crt" \
    -- --size 1280x1000 --tab 3

# The panel's page tabs, in thirds of its bar: Setup, Broadcast, Chat.
show_page() { # INDEX
    click_at $(($(field youtubeSections x) + $(field youtubeSections width) * (2 * $1 + 1) / 6)) \
        $(($(field youtubeSections y) + $(field youtubeSections height) / 2))
}

wait_for signInButton text Connect || exit 1
click signInButton
wait_for youtubeTitle text "$channel" || { echo "    $(field authStatus text)"; exit 1; }
show_page 0
wait_for loadButton text "Load my broadcasts" || exit 1
click loadButton
for _ in $(seq 100); do field serviceStatus text | grep -q '^Loaded 1 ' && break; sleep 0.1; done
click selectButton
show_page 1
wait_for broadcastHeading text "$title" || { echo "    $(field serviceStatus text)"; exit 1; }
click microphoneSwitch
wait_for microphoneSwitch checked true || exit 1

measure_header
measure "signed in, not feeding, Broadcast page"
wait_for sendButton text "Start sending" || exit 1
click sendButton
wait_for onAirLabel text SENDING || { echo "    $(field publisherStatus text)"; exit 1; }
for _ in $(seq 100); do field trafficLine text | grep -q '^[1-9]' && break; sleep 0.1; done
echo "    $(field publisherStatus text)"
measure "feeding, Broadcast page (badge pulsing)"
show_page 0
wait_for loadButton text "Load my broadcasts" || exit 1
measure "feeding, Setup page"
show_page 1
wait_for sendButton text "Stop sending" || exit 1
measure "feeding, Broadcast page again"
echo "    $(field trafficLine text); $(field publisherStatus text)"
