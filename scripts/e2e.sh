#!/usr/bin/env bash
# End-to-end tests: builds the service and the challenge page (Release), then runs tests/e2e
# with Debian's Python against real Apache, nginx, HAProxy, Redis and Prometheus, all started by
# the tests on loopback ports and Unix sockets under a temporary directory, and the challenge page
# in headless Chromium through nginx. Takes one to two minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build -j "$(nproc)" blacklist blacklistctl blacklist-challenge blacklist-spoa blacklist_decide \
  blacklist_lua

echo "== end-to-end tests with the real web servers"
cd tests/e2e
PYTHONDONTWRITEBYTECODE=1 BLACKLIST_BIN="$(cd ../.. && pwd)/build/blacklist" /usr/bin/python3 run.py "$@"
