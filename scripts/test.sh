#!/usr/bin/env bash
# Builds and runs every test: the Prometheus rules' unit tests, the release build, then the same
# tests under AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer, then
# short fuzz runs and the format check.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j 1)
}

echo "== format check"
clang-format --dry-run --Werror $(git ls-files '*.cc' '*.h')

echo "== Prometheus scrape configuration and alert rules"
# The configuration names the rules file relative to itself; the rules' unit tests fire and
# spare each alert.
promtool check config deploy/prometheus/prometheus.yml
promtool check rules deploy/prometheus/blacklist.rules.yml
promtool test rules deploy/prometheus/blacklist.rules.test.yml

echo "== make build"
# The deploying walkthrough's build command must give all four programs, not just the service:
# they are removed first, so that only make build can bring them back.
programs=(blacklist blacklistctl blacklist-challenge blacklist-spoa)
rm -f "${programs[@]/#/build/}"
make --no-print-directory build BUILD=build JOBS="$jobs"
for p in "${programs[@]}"; do
  [ -x "build/$p" ] || { echo "make build did not build build/$p" >&2; exit 1; }
done

echo "== packages"
# Installs, runs, removes and purges the packages that make deb builds; a stage of its own, not
# an end-to-end test, since it changes the real system (the others run from the build tree).
scripts/packages.sh

echo "== release build"
run_suite build -DCMAKE_BUILD_TYPE=Release

scripts/e2e.sh

echo "== address and undefined-behaviour sanitizers"
run_suite build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBLACKLIST_SANITIZE=address,undefined

echo "== thread sanitizer"
run_suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBLACKLIST_SANITIZE=thread

echo "== short fuzz runs"
# Every target for 20 s on a copy of its saved corpus, which stays as it is (make fuzz runs
# longer and keeps what it finds).
FUZZ_SECONDS=${FUZZ_SECONDS:-20} scripts/fuzz.sh
