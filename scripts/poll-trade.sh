#!/usr/bin/env bash
# The trade of the loops' brief poll before sleeping: one service per BLACKLIST_POLL_US value,
# all on one private redis-server, direct lookups (-cached=false, -timeout 1s), and short load
# runs against each in turn, round after round, so that a neighbour's burst of work falls on
# all of them alike. Prints, per value, the median over the rounds of the client's p50 and p99
# and of the service's CPU time per request; and, as the row "redis", of redis-benchmark's GET
# at the same connections and depth (-P), run in each round.
#
# Environment: POLLS (default "0 20 50 100"), ROUNDS (default 6), SECONDS_PER_RUN (default 1),
# CONNECTIONS/DEPTH (default 1/1, lockstep), ADDRESSES (public addresses per request, 1 or 2;
# default 1), KEYS (default 100000), BUILD (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/private-redis.sh
. scripts/lib/private-redis.sh

POLLS=${POLLS:-0 20 50 100}
ROUNDS=${ROUNDS:-6}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-1}
CONNECTIONS=${CONNECTIONS:-1}
DEPTH=${DEPTH:-1}
KEYS=${KEYS:-100000}
BUILD=${BUILD:-build}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" blacklist load >/dev/null
load=$BUILD/bench/load

tmp=$(mktemp -d "${TMPDIR:-/tmp}/blacklist-poll.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

start_private_redis "$tmp" "$load" "$KEYS" >/dev/null
pids+=("$REDIS_PID")

declare -A service_pid
for poll in $POLLS; do
  BLACKLIST_POLL_US=$poll "$BUILD/blacklist" -socket "$tmp/p$poll.sock" -pidfile "$tmp/p$poll.pid" \
    -redis-address "$tmp/redis.sock" -cached=false -timeout 1s 2>"$tmp/p$poll.log" &
  service_pid[$poll]=$!
  pids+=($!)
  "$load" probe -socket "$tmp/p$poll.sock" -wait 60 >/dev/null
done

one_address=-one-address
[ "${ADDRESSES:-1}" = 2 ] && one_address=""
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for _ in $(seq "$ROUNDS"); do
  for poll in $POLLS; do
    line=$("$load" socket -socket "$tmp/p$poll.sock" -pid "${service_pid[$poll]}" \
      -connections "$CONNECTIONS" -depth "$DEPTH" -duration "$SECONDS_PER_RUN" -keys "$KEYS" \
      $one_address)
    echo "$poll $line" >>"$tmp/results"
  done
  # redis-benchmark's GET at the same connections and depth, in the same round.
  redis-benchmark -s "$tmp/redis.sock" -t get -c "$CONNECTIONS" -P "$DEPTH" -n $((DEPTH * 20000)) \
    --csv | awk -F'"' 'NR == 2 { printf "redis rps=%s p50_us=%s p99_us=%s\n", $4, $10 * 1000, $14 * 1000 }' \
    >>"$tmp/results"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "C=$CONNECTIONS depth=$DEPTH, ${ADDRESSES:-1} address(es) per request, $ROUNDS rounds of" \
  "$SECONDS_PER_RUN s; medians over the rounds"
printf "%8s %9s %9s %9s %11s %8s\n" poll_us req/s p50_us p99_us cpu_us/req others%
for poll in $POLLS redis; do
  awk -v poll="$poll" '
    function field(name,   i) {
      for (i = 2; i <= NF; i++) if (index($i, name "=") == 1) return substr($i, length(name) + 2)
      return ""
    }
    $1 == poll {
      n++; rps[n] = field("rps"); p50[n] = field("p50_us"); p99[n] = field("p99_us")
      cpu[n] = field("service_cpu_us"); others[n] = field("others_cpu_pct")
    }
    function median(a,   i, j, t, b) {
      for (i = 1; i <= n; i++) b[i] = a[i] + 0
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (b[j] < b[i]) { t = b[i]; b[i] = b[j]; b[j] = t }
      return n % 2 ? b[(n + 1) / 2] : (b[n / 2] + b[n / 2 + 1]) / 2
    }
    END {
      printf "%8s %9.0f %9.1f %9.1f %11.2f %8.0f\n", poll, median(rps), median(p50), median(p99),
        median(cpu), median(others)
    }' "$tmp/results"
done
