#!/usr/bin/env bash
# Timed scripted run: the CPU time the whole application spends per 10 s in
# three states, each a fresh run with its own data folder:
#   idle          the application alone (capture, preview, audio; the output
#                 window exists, hidden, and must cost nothing)
#   browser       an animated 1920x1080 page on air as the browser source
#                 (rendered off screen, a picture every 100 ms)
#   output-shown  the output window shown at 960x540
# CPU time is user+system of the process (and its web engine helpers) from
# /proc, over a measured window after a settling time.
#
#   scripts/with-test-services.sh bench/onair_cost.sh [SECONDS] [SETTLE]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
app=${TAVREL_APP:-$root/build/tavrelstream}
seconds=${1:-10}
settle=${2:-8}
[ -x "$app" ] || { echo "no application at $app (build first)"; exit 1; }
[ -n "${DISPLAY:-}" ] || { echo "needs a display: run under scripts/with-test-services.sh"; exit 1; }

# The animated page, served on a free loopback port.
pages=$(mktemp -d)
trap 'rm -rf "$pages"; [ -n "${server:-}" ] && kill "$server" 2>/dev/null' EXIT
cat >"$pages/widget.html" <<'HTML'
<!doctype html><html><head><style>html,body{margin:0;background:transparent;overflow:hidden}
#b{position:absolute;width:300px;height:120px;border-radius:16px;background:#b57cff;color:#fff;
font:bold 48px sans-serif;display:flex;align-items:center;justify-content:center}</style></head>
<body><div id=b>ALERT</div><script>
let t=0;function step(){t+=1;const b=document.getElementById('b');
b.style.left=(810+700*Math.sin(t/40))+'px';b.style.top=(480+400*Math.cos(t/55))+'px';
b.style.transform='rotate('+(t%360)+'deg)';requestAnimationFrame(step)}step()
</script></body></html>
HTML
port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$pages" >/dev/null 2>&1 &
server=$!
sleep 0.5

# Clock ticks of a process and all its descendants.
ticks() {
    local pid=$1 total=0 p
    for p in $pid $(pgrep -P "$pid"; for c in $(pgrep -P "$pid"); do pgrep -P "$c"; done); do
        [ -r "/proc/$p/stat" ] || continue
        total=$((total + $(awk '{ print $14 + $15 }' "/proc/$p/stat")))
    done
    echo "$total"
}

measure() {
    local name=$1
    shift
    local data
    data=$(mktemp -d)
    XDG_DATA_HOME=$data "$app" --no-crash-guard "$@" >/dev/null 2>&1 &
    local pid=$!
    sleep "$settle"
    local before after hz
    hz=$(getconf CLK_TCK)
    before=$(ticks "$pid")
    sleep "$seconds"
    after=$(ticks "$pid")
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null
    rm -rf "$data"
    awk -v n="$name" -v d=$((after - before)) -v hz="$hz" -v s="$seconds" \
        'BEGIN { printf "%-14s %5.2f CPU-s per 10 s\n", n, d / hz * 10 / s }'
}

measure idle
measure browser --browser-source "http://127.0.0.1:$port/widget.html"
measure output-shown --output 960x540
