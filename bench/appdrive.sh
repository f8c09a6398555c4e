# shellcheck shell=bash
# Sourced by the timed scripted runs that drive the application against a
# platform stand-in program: a scratch folder removed at the end with every
# process started here, nginx as the RTMP ingest (optionally behind TLS),
# the stand-in's first line read for its variables, a stub xdg-open that
# follows a sign-in page back to the application, clicks where the window's
# map (ui-map.json, written in test runs) puts a named item, and one phase's
# figures. The caller sets $app (the program) and $seconds (each phase's
# length), and starts the application with start_app.

ticks=$(getconf CLK_TCK)
work=$(mktemp -d)
pids=()
finish() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT

free_port() {
    comm -23 <(seq 20000 20999) <(ss -Htan | awk '{ print $4 }' | grep -o '[0-9]*$' | sort -u) | shuf -n1
}

# nginx with the RTMP module, application APP, on a free loopback port
# ($rtmp_port); with a certificate and key also a TLS listener in front of
# it ($tls_port), as an RTMPS ingest terminates TLS before RTMP.
start_nginx() { # APP [CERT KEY]
    local tls=''
    rtmp_port=$(free_port)
    tls_port=''
    if [ $# -ge 3 ]; then
        tls_port=$(free_port)
        tls="load_module /usr/lib/nginx/modules/ngx_stream_module.so;"
    fi
    mkdir -p "$work/nginx"
    cat >"$work/nginx/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
$tls
daemon off;
master_process off;
error_log stderr warn;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:$rtmp_port; application $1 { live on; } } }
EOF
    [ -n "$tls_port" ] && cat >>"$work/nginx/nginx.conf" <<EOF
stream { server {
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $2;
    ssl_certificate_key $3;
    proxy_pass 127.0.0.1:$rtmp_port;
} }
EOF
    nginx -p "$work/nginx" -e stderr -c "$work/nginx/nginx.conf" 2>"$work/nginx/err.log" &
    pids+=($!)
}

# A certificate authority ($work/pki/ca.crt) and a server certificate for
# localhost signed by it ($work/pki/server.crt, server.key).
make_certificates() {
    local pki=$work/pki ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    mkdir -p "$pki"
    openssl req -x509 "${ec[@]}" -keyout "$pki/ca.key" -out "$pki/ca.crt" -days 2 -subj "/CN=Tavrel Bench CA" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null &&
        openssl req "${ec[@]}" -keyout "$pki/server.key" -out "$pki/server.csr" -subj "/CN=localhost" 2>/dev/null &&
        printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
            >"$pki/server.ext" &&
        openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -CAcreateserial \
            -out "$pki/server.crt" -days 2 -extfile "$pki/server.ext" 2>/dev/null
}

# The stand-in program with its arguments, logging to $work/standin.log;
# false when it has not announced itself within 5 s. Its standard input
# stays open on $work/standin.in for commands.
start_standin() { # HELPER ARGS...
    mkfifo "$work/standin.in"
    "$@" <"$work/standin.in" >"$work/standin.log" 2>&1 &
    pids+=($!)
    exec 7>"$work/standin.in"
    for _ in $(seq 50); do grep -q '"listening"' "$work/standin.log" 2>/dev/null && return 0; sleep 0.1; done
    echo "the stand-in did not start"
    cat "$work/standin.log"
    return 1
}
env_of() { grep -m1 '"listening"' "$work/standin.log" | grep -o "\"$1\":\"[^\"]*\"" | cut -d'"' -f4; }

# The stub browser: addresses under PREFIX (the stand-in's consent page) are
# followed, redirects and all, to the program's listener.
stub_browser() { # PREFIX
    mkdir -p "$work/bin"
    cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
case "\$1" in
'$1'*) exec curl --silent --location --max-time 10 --output /dev/null -- "\$1" ;;
esac
EOF
    chmod +x "$work/bin/xdg-open"
}

# Starts the application with a fresh data folder, the stub browser first on
# its PATH and the scene graph's frame timing in its log; the extra
# VARIABLE=value words and then the program's arguments follow.
start_app() { # [VAR=value]... -- ARGS...
    local vars=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do vars+=("$1"); shift; done
    shift
    data=$work/data
    mkdir -p "$data"
    # The software render loop logs its frames under its own category.
    env PATH="$work/bin:$PATH" QSG_RENDER_TIMING=1 QT_LOGGING_RULES="qt.scenegraph.time.renderloop.debug=true" \
        TAVREL_TEST=1 XDG_DATA_HOME="$data" \
        XDG_CONFIG_HOME="$data/config" TAVREL_TEST_NO_VAULTKIN=1 "${vars[@]}" \
        "$app" --no-crash-guard "$@" >/dev/null 2>&1 &
    app_pid=$!
    pids+=("$app_pid")
    folder=$data/ZodidiVtApp
    logfile=$folder/tavrelstream.log
}

# The named item's entry in the window's map, and a field of it.
entry() { grep -o "\"$1\":{[^}]*}" "$folder/ui-map.json" 2>/dev/null; }
field() { entry "$1" | grep -o "\"$2\":\(\"[^\"]*\"\|[^,}\"]*\)" | cut -d: -f2- | tr -d '"'; }
wait_for() { # NAME FIELD VALUE: up to 30 s
    for _ in $(seq 300); do [ "$(field "$1" "$2")" = "$3" ] && return 0; sleep 0.1; done
    echo "timed out waiting for $1.$2 = $3 (is: $(field "$1" "$2"))"
    return 1
}
click_at() { # X Y (window coordinates)
    local window
    window=$(xdotool search --name '^TavrelStream$' | head -n1)
    xdotool mousemove --window "$window" "$1" "$2" click 1
}
click() { # NAME: the middle of the item
    click_at $(($(field "$1" x) + $(field "$1" width) / 2)) $(($(field "$1" y) + $(field "$1" height) / 2))
}

# CPU ticks of a process, or of one thread of it (the main thread's id is
# the process's: the GUI thread).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
thread_ticks() { awk '{ print $14 + $15 }' "/proc/$1/task/$1/stat"; }

measure_header() {
    printf '%-40s %8s %8s %7s %9s %9s\n' phase "p50 ms" "p95 ms" frames "GUI CPU" "all CPU"
}
# One phase: a 3 s settle, then $seconds with the frame render times the
# log gains (p50, p95, count) and the CPU seconds of the GUI thread and of
# the whole process.
measure() { # NAME
    local name=$1 from cpu0 gui0 cpu gui
    sleep 3
    from=$(wc -l <"$logfile")
    cpu0=$(cpu_ticks "$app_pid")
    gui0=$(thread_ticks "$app_pid")
    sleep "$seconds"
    cpu=$(($(cpu_ticks "$app_pid") - cpu0))
    gui=$(($(thread_ticks "$app_pid") - gui0))
    tail -n +"$((from + 1))" "$logfile" | grep -oE '(frame rendered|renderloop) in [0-9.]+ms' | grep -oE '[0-9.]+' | sort -n |
        awk -v name="$name" -v cpu="$cpu" -v gui="$gui" -v hz="$ticks" '
            { v[NR] = $1 }
            END {
                if (NR == 0) { printf "%-40s no frame timing in the log\n", name; exit }
                printf "%-40s %8.1f %8.1f %7d %8.2fs %8.2fs\n", name, v[int(NR * 0.5) + 1],
                    v[int(NR * 0.95) + 1], NR, gui / hz, cpu / hz
            }'
}
