#!/usr/bin/env bash
# Runs one test with a loopback network of its own (a new network namespace)
# and test services of its own (with-test-services.sh: X display, D-Bus,
# PulseAudio, HOME). Tests that start the application on its fixed ports,
# an RTMP ingest on 1935 or a stand-in on a fixed port, or that measure the
# tones in the sound server, can then run beside each other. CMake wraps a
# test in it only where network namespaces may be made (tests/CMakeLists.txt);
# elsewhere such tests run one after another.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" = --inside ]; then
    shift
    ip link set lo up
    export TAVREL_TEST_OWN_NETWORK=1
    exec "$here/with-test-services.sh" "$@"
fi
exec unshare --net "$0" --inside "$@"
