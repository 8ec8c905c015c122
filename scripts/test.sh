#!/usr/bin/env bash
# Builds and runs every test: the release build, then the same tests under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, then short fuzz runs and the format check.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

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

echo "== release build"
run_suite build -DCMAKE_BUILD_TYPE=Release

scripts/e2e.sh

echo "== address and undefined-behaviour sanitizers"
run_suite build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBLACKLIST_SANITIZE=address,undefined

echo "== thread sanitizer"
run_suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBLACKLIST_SANITIZE=thread

echo "== short fuzz runs"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBLACKLIST_SANITIZE=address,undefined -DBLACKLIST_FUZZ=ON -DBLACKLIST_BENCH=OFF >/dev/null
targets=$(cd tests/fuzz && ls *_fuzz.cc | sed 's/\.cc$//')
ninja -C build-fuzz -j "$jobs" $targets
fuzz_seconds=${FUZZ_SECONDS:-20}
for t in $targets; do
  work=$(mktemp -d)
  cp -r "tests/fuzz/corpus/${t%_fuzz}/." "$work/"
  echo "-- $t for ${fuzz_seconds}s"
  # A crash or a sanitizer report makes the fuzzer exit non-zero, and so this script.
  (cd "$work" && "$root/build-fuzz/tests/$t" -max_total_time="$fuzz_seconds" -max_len=8192 . \
    >fuzz.log 2>&1 || { tail -n 60 fuzz.log; exit 1; })
  tail -n 1 "$work/fuzz.log"
  rm -rf "$work"
done
echo "fuzz runs finished without a report"
