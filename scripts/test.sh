#!/usr/bin/env bash
# Builds everything and runs the whole test suite with its own services.
# Installs what it needs first (Debian packages, npm test tools); idempotent.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" "$root/scripts/packages.txt" "$root/scripts/packages-test.txt"
(cd "$root/tests/node" && npm ci --no-audit --no-fund --loglevel=error)
"$root/scripts/build.sh"
build=${TAVREL_BUILD:-$root/build}
# Each test gets a fresh data folder from the services script. Most tests
# spend their time waiting for a window, a page, a peer or a timer (four at a
# time on two cores kept them about half busy), so two more run than there
# are cores; more than that stretched the timing of tests on a busy machine.
# The ones that measure timing or load every core still run alone.
cd "$build"
exec "$root/scripts/with-test-services.sh" ctest --output-on-failure --timeout 600 -j "$(($(nproc) + 2))" "$@"
