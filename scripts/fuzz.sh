#!/usr/bin/env bash
# Builds the libFuzzer binaries (clang, with AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each fuzz target for FUZZ_SECONDS on a copy of its saved corpus in
# tests/fuzz/corpus/<target>/. A crash, a sanitizer report, a leak, a time-out or running out
# of memory fails the script; the input that did it is kept and its path printed.
#
#   scripts/fuzz.sh [--keep] [TARGET...]
#
# TARGET is a file name of tests/fuzz/ without "_fuzz.cc" (cookie, keys, settings, ...); the
# default is every target. With --keep, the inputs that a run found and that reach code the
# saved corpus does not are merged into it (libFuzzer's -merge=1, counting edges only and not
# how often each runs, so that the corpus grows by a few small files, not hundreds); without
# it the saved corpus is left as it is.
#
# Environment: FUZZ_SECONDS (per target, default 600), FUZZ_MAX_LEN (longest input, default
# 8192), FUZZ_BUILD (build folder, default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

keep=0
if [ "${1:-}" = --keep ]; then
  keep=1
  shift
fi
seconds=${FUZZ_SECONDS:-600}
max_len=${FUZZ_MAX_LEN:-8192}
build=${FUZZ_BUILD:-build-fuzz}
if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for f in tests/fuzz/*_fuzz.cc; do
    f=${f##*/}
    names+=("${f%_fuzz.cc}")
  done
fi
targets=()
for n in "${names[@]}"; do
  [ -f "tests/fuzz/${n}_fuzz.cc" ] || { echo "no fuzz target $n" >&2; exit 2; }
  targets+=("${n}_fuzz")
done

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBLACKLIST_SANITIZE=address,undefined -DBLACKLIST_FUZZ=ON -DBLACKLIST_BENCH=OFF >/dev/null
ninja -C "$build" -j "$(nproc)" "${targets[@]}"

for t in "${targets[@]}"; do
  saved=$root/tests/fuzz/corpus/${t%_fuzz}
  bin=$root/$build/tests/$t
  work=$(mktemp -d)
  mkdir "$work/corpus"
  cp -r "$saved/." "$work/corpus/"
  echo "-- $t for ${seconds}s ($(ls "$saved" | wc -l) saved inputs)"
  # TMPDIR: a target's own temporary files (the KEYS target's socket) stay in the work folder.
  if ! (cd "$work" && TMPDIR=$work "$bin" -max_total_time="$seconds" -max_len="$max_len" \
    -print_final_stats=1 corpus >fuzz.log 2>&1); then
    tail -n 60 "$work/fuzz.log"
    echo "$t failed; its log and the input that failed are in $work" >&2
    exit 1
  fi
  # The last status line ("#runs DONE cov: ... ft: ... corp: ...") and the run's totals.
  grep -E '^#[0-9]+[[:space:]]+DONE' "$work/fuzz.log" | tail -n 1 || true
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' \
    "$work/fuzz.log" | tr '\n' ' '
  echo
  if [ "$keep" = 1 ]; then
    before=$(ls "$saved" | wc -l)
    (cd "$work" && TMPDIR=$work "$bin" -merge=1 -use_counters=0 -max_len="$max_len" "$saved" corpus \
      >merge.log 2>&1) || { tail -n 30 "$work/merge.log"; exit 1; }
    echo "   corpus: $before saved inputs, $(ls "$saved" | wc -l) after the merge"
  fi
  rm -rf "$work"
done
echo "fuzz runs finished without a report"
