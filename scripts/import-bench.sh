#!/usr/bin/env bash
# Measures `blacklistctl import` into a private redis-server on a Unix socket: LINES generated
# lines (default 1000000; every tenth one a network, a comment line every thousand), imported
# once into an empty Redis and once more with every entry already there, then once with -feed
# (two commands per entry). Prints the entries per second of each run.
#
# Environment: LINES, BUILD (build folder, default build).
set -euo pipefail
cd "$(dirname "$0")/.."
LINES=${LINES:-1000000}
BUILD=${BUILD:-build}
dir=$(mktemp -d)
redis_pid=
cleanup() {
  [ -n "$redis_pid" ] && kill "$redis_pid" 2>/dev/null && wait "$redis_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

redis-server --port 0 --unixsocket "$dir/redis.sock" --unixsocketperm 700 --save "" \
  --appendonly no --dir "$dir" --daemonize no --loglevel warning >"$dir/redis.log" 2>&1 &
redis_pid=$!
for _ in $(seq 200); do
  [ "$(redis-cli -s "$dir/redis.sock" ping 2>/dev/null)" = PONG ] && break
  sleep 0.05
done

# Public-looking addresses in 11.0.0.0/8 and 2001:db8::/32 networks, none special-use.
awk -v n="$LINES" 'BEGIN {
  for (i = 0; i < n; i++) {
    if (i % 1000 == 0) print "# generated block " i
    if (i % 10 == 9) printf "2001:db8:%x:%x::/64 ; SBL%d\n", int(i / 65536), i % 65536, i
    else printf "11.%d.%d.%d\n", int(i / 65536) % 256, int(i / 256) % 256, i % 256
  }
}' >"$dir/list.txt"

run() {
  local label=$1; shift
  local start end
  start=$(date +%s.%N)
  REDIS_ADDRESS="$dir/redis.sock" "$BUILD/blacklistctl" import "$@" "$dir/list.txt" |
    grep -v '^The service'
  end=$(date +%s.%N)
  awk -v n="$LINES" -v s="$start" -v e="$end" -v l="$label" \
    'BEGIN { printf "%-28s %8.2f s  %10.0f entries/s\n", l, e - s, n / (e - s) }'
}
run "into an empty Redis"
run "all already there"
run "with -for 1h, all there" -for 1h
redis-cli -s "$dir/redis.sock" flushall >/dev/null
run "with -feed, empty Redis" -feed bench
echo "keys in Redis: $(redis-cli -s "$dir/redis.sock" dbsize)"
