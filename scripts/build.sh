#!/usr/bin/env bash
# Configures (once) and builds into ./build; a second run rebuilds only what
# changed. Arguments go to the build step, e.g. --target tavrelstream.
# TAVREL_JOBS caps the parallel jobs (default: every core); ccache is used
# when it is installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVREL_BUILD:-$root/build}
if [ ! -f "$build/build.ninja" ]; then
    launcher=()
    # Precompiled headers are cached only when ccache may ignore their
    # macro and time stamp checks (the build precompiles fixed Qt headers).
    command -v ccache >/dev/null &&
        launcher=("-DCMAKE_CXX_COMPILER_LAUNCHER=env;CCACHE_SLOPPINESS=pch_defines,time_macros;ccache")
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
fi
cmake --build "$build" -j "${TAVREL_JOBS:-$(nproc)}" "$@"
