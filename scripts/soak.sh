#!/usr/bin/env bash
# Soak: the socket service with `-random-sleep` (about half the lookups miss their deadline)
# under 1,000 connections in lockstep, with cached and with direct lookups, then idle.
#
# For each mode: the service's threads, descriptors and resident memory before the load, at its
# peak (sampled every 0.2 s), and 15 s after it; the load run's own line (answers, wrong answers,
# lost answers, latency). Fails when an answer is lost or wrong (the load generator checks every
# answer; an OK where BLOCK was due is a lookup that timed out and counts as passed=), or when
# threads, descriptors or memory are not back near their starting level after the idle time.
#
# Environment: SECONDS_PER_MODE (load duration, default 60), CONNECTIONS (default 1000), KEYS
# (blacklist size, default 10000), IDLE (seconds after the load, default 15), BUILD (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/private-redis.sh
. scripts/lib/private-redis.sh

SECONDS_PER_MODE=${SECONDS_PER_MODE:-60}
CONNECTIONS=${CONNECTIONS:-1000}
KEYS=${KEYS:-10000}
IDLE=${IDLE:-15}
BUILD=${BUILD:-build}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" blacklist load >/dev/null

load=$BUILD/bench/load
service=$BUILD/blacklist
ulimit -n "$(ulimit -Hn)"  # the client side holds the connections too

tmp=$(mktemp -d "${TMPDIR:-/tmp}/blacklist-soak.XXXXXX")
redis_sock=$tmp/redis.sock
kiv_sock=$tmp/kiv.sock
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_private_redis "$tmp" "$load" "$KEYS" >/dev/null
pids+=("$REDIS_PID")

# figures PID: threads descriptors resident-KiB
figures() {
  local threads rss fds
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$1/status")
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$1/status")
  fds=$(ls "/proc/$1/fd" | wc -l)
  echo "$threads $fds $rss"
}

failed=0
printf '%-7s %-22s %-22s %-22s %s\n' mode "before thr/fd/rssKiB" "peak thr/fd/rssKiB" \
  "after ${IDLE}s thr/fd/rssKiB" "load"
for mode in cached direct; do
  cached=$([ "$mode" = cached ] && echo true || echo false)
  "$service" -socket "$kiv_sock" -pidfile "$tmp/kiv.pid" -redis-address "$redis_sock" \
    -cached="$cached" -random-sleep 2>"$tmp/service-$mode.log" &
  service_pid=$!
  pids+=("$service_pid")
  "$load" probe -socket "$kiv_sock" -wait 120 >/dev/null
  read -r t0 f0 r0 < <(figures "$service_pid")

  peak_t=$t0 peak_f=$f0 peak_r=$r0
  (
    while kill -0 "$service_pid" 2>/dev/null; do
      figures "$service_pid"
      sleep 0.2
    done
  ) >"$tmp/samples-$mode" &
  sampler=$!
  if ! line=$("$load" socket -socket "$kiv_sock" -pid "$service_pid" -connections "$CONNECTIONS" \
    -lockstep -allow-pass -duration "$SECONDS_PER_MODE" -requests 100000000 -keys "$KEYS" \
    -label "soak-$mode"); then
    echo "soak $mode: load run failed: $line" >&2
    failed=1
  fi
  sleep "$IDLE"
  read -r t1 f1 r1 < <(figures "$service_pid")
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  read -r peak_t peak_f peak_r < <(awk -v t="$t0" -v f="$f0" -v r="$r0" '
    { if ($1 > t) t = $1; if ($2 > f) f = $2; if ($3 > r) r = $3 }
    END { print t, f, r }' "$tmp/samples-$mode")
  printf '%-7s %-22s %-22s %-22s %s\n' "$mode" "$t0/$f0/$r0" "$peak_t/$peak_f/$peak_r" \
    "$t1/$f1/$r1" "$line timeouts=$(grep -c 'timeout received' "$tmp/service-$mode.log" || true)"

  # Back near the start: a few threads (idle workers retire after 10 s), the direct-lookup
  # client's idle connections (10 per processor, kept for 5 minutes), and memory within 32 MiB
  # or half again (freed memory that the allocator keeps for the next burst).
  connections=$((10 * $(nproc) + 2))
  if [ "$t1" -gt $((t0 + 2)) ] || [ "$f1" -gt $((f0 + connections)) ] ||
    [ "$r1" -gt $((r0 + 32768 > r0 * 3 / 2 ? r0 + 32768 : r0 * 3 / 2)) ]; then
    echo "soak $mode: not back near the start after ${IDLE}s" >&2
    failed=1
  fi
  kill "$service_pid"
  wait "$service_pid" 2>/dev/null || true
done
exit "$failed"
