# Sourced by the benchmark scripts that drive the application's window:
# wait_for_app_window sets $window to the id of its visible main window, or
# stops the script when none shows within a minute.
wait_for_app_window() {
    window=""
    for _ in $(seq 600); do
        window=$(xdotool search --onlyvisible --name '^TavrelStream$' 2>/dev/null | head -n1)
        [ -n "$window" ] && return 0
        sleep 0.1
    done
    echo "no window"
    exit 1
}
