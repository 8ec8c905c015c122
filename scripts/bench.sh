#!/usr/bin/env bash
# Builds the release binaries and runs the benchmarks against a private redis-server:
#
#   1. the socket service under load: 1, 64 and 1,000 connections, each pipelined (16 lines in
#      flight) and in lockstep, and the same against ok_server, which speaks the protocol and
#      decides nothing;
#   2. the standard-input filter, pipelined and in lockstep, and the same against ok_server's
#      filter;
#   3. the service once more with the default lookup deadline, counting missed deadlines;
#   4. the per-request micro-benchmarks (decide_bench).
#
# Prints one table of the load runs, the service's resident memory once idle after the load,
# and the micro-benchmarks. Every answer is checked; a wrong or lost answer fails the script.
#
# Each load run is repeated (REPEAT times, service and ok_server in turn) and the table keeps the
# repetition with the most requests per second: on a small machine that others share, the best
# run is the least disturbed one. Its "others" column says how much of the machine other
# processes took meanwhile.
#
# Environment: KEYS (blacklist size, default 100000), DURATION (seconds per load run, default
# 4), REPEAT (repetitions of each run, default 2), REQUESTS (cap per load run, default 2000000),
# BUILD (build folder, default build).
set -euo pipefail
cd "$(dirname "$0")/.."

KEYS=${KEYS:-100000}
DURATION=${DURATION:-4}
REPEAT=${REPEAT:-2}
REQUESTS=${REQUESTS:-2000000}
BUILD=${BUILD:-build}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" blacklist load ok_server decide_bench

load=$BUILD/bench/load
ok_server=$BUILD/bench/ok_server
service=$BUILD/blacklist

# Socket paths must stay short (108 bytes): a folder directly under the temporary root.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/blacklist-bench.XXXXXX")
redis_sock=$tmp/redis.sock
kiv_sock=$tmp/kiv.sock
ok_sock=$tmp/ok.sock

started=()
stop() {
  local pid keep=() p
  for pid in "$@"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for p in "${started[@]}"; do
    [[ " $* " == *" $p "* ]] || keep+=("$p")
  done
  started=("${keep[@]}")
}
cleanup() {
  stop "${started[@]}"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

note() { echo "-- $*" >&2; }

# --- Redis and the blacklist ------------------------------------------------------------------

redis-server --port 0 --unixsocket "$redis_sock" --unixsocketperm 700 --save "" \
  --appendonly no --dir "$tmp" --daemonize no --loglevel warning >"$tmp/redis.log" 2>&1 &
started+=($!)
for _ in $(seq 200); do
  [ "$(redis-cli -s "$redis_sock" ping 2>/dev/null)" = PONG ] && break
  sleep 0.05
done
note "loading $KEYS keys"
"$load" fill -redis "$redis_sock" -keys "$KEYS"

# Starts the socket service with extra arguments; waits until its first refresh has published.
service_pid=""
start_service() {
  "$service" -socket "$kiv_sock" -pidfile "$tmp/kiv.pid" -redis-address "$redis_sock" "$@" \
    2>"$tmp/service.log" &
  service_pid=$!
  started+=("$service_pid")
  "$load" probe -socket "$kiv_sock" -wait 120
}

# --- Load runs ----------------------------------------------------------------------------------

# run KEY TARGET MODE LOAD-ARGUMENTS...: one load run; its result line goes to the results file.
failed=0
run() {
  local key=$1 target=$2 mode=$3 line
  shift 3
  if ! line=$("$load" "$mode" -duration "$DURATION" -requests "$REQUESTS" -keys "$KEYS" \
    -label "$target" "$@"); then
    echo "load run failed: $key against $target" >&2
    failed=1
  fi
  note "$key $line"
  echo "$key|$target|$line" >>"$tmp/results"
}

note "socket runs (load: $(uptime | sed 's/.*load average: //'))"
start_service -timeout 1s
"$ok_server" -socket "$ok_sock" &
ok_pid=$!
started+=("$ok_pid")
for c in 1 64 1000; do
  for depth in 16 1; do
    for _ in $(seq "$REPEAT"); do
      run "socket $c $depth" service socket -socket "$kiv_sock" -pid "$service_pid" \
        -connections "$c" -depth "$depth"
      run "socket $c $depth" ok socket -socket "$ok_sock" -pid "$ok_pid" -expect ok \
        -connections "$c" -depth "$depth"
    done
  done
done
sleep 1
memory=$(awk '/^VmRSS/ { rss = $2 } /^VmHWM/ { peak = $2 } /^Threads/ { threads = $2 }
  END { printf "VmRSS %d kB (peak VmHWM %d kB), %d threads", rss, peak, threads }' \
  "/proc/$service_pid/status")
stop "$service_pid" "$ok_pid"

note "filter runs (load: $(uptime | sed 's/.*load average: //'))"
for depth in 16 1; do
  for _ in $(seq "$REPEAT"); do
    run "filter 1 $depth" service filter -depth "$depth" -log "$tmp/filter.log" \
      -- "$service" -redis-address "$redis_sock" -timeout 1s
    run "filter 1 $depth" ok filter -depth "$depth" -expect ok -- "$ok_server" -filter
  done
done

note "default deadline (load: $(uptime | sed 's/.*load average: //'))"
start_service
for c in 1000 64; do
  run "deadline $c 16" service socket -socket "$kiv_sock" -pid "$service_pid" -connections "$c"
done
deadline_requests=$(awk -F'|' '$1 ~ /^deadline/ && match($3, /answered=[0-9]+/) {
  n += substr($3, RSTART + 9, RLENGTH - 9) } END { print n + 0 }' "$tmp/results")
missed=$(grep -c 'timeout received' "$tmp/service.log" || true)
stop "$service_pid"

note "decide_bench"
"$BUILD/bench/decide_bench" >"$tmp/decide.txt" 2>&1 || failed=1

# --- Report -------------------------------------------------------------------------------------

echo
echo "Load runs against $KEYS keys, $DURATION s each; $(nproc) cores; load average now" \
  "$(uptime | sed 's/.*load average: //')"
echo "p50/p99: per request, from the write that sent it to the read that returned its answer."
echo "CPU: the server process's user+system time per request. ratio: service req/s over"
echo "ok_server's. others: share of the machine that other processes took during the run."
echo "Best of $REPEAT runs by req/s."
awk -F'|' '
  function field(line, name) {
    if (match(line, " " name "=[^ ]*")) {
      return substr(line, RSTART + length(name) + 2, RLENGTH - length(name) - 2)
    }
    return "-"
  }
  $1 ~ /^(socket|filter)/ {
    key = $1; t = $2; line = " " $3; r = field(line, "rps")
    if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    if (r == "-" || ((key, t) in rps && rps[key, t] + 0 >= r + 0)) next
    rps[key, t] = r; p50[key, t] = field(line, "p50_us"); p99[key, t] = field(line, "p99_us")
    cpu[key, t] = field(line, "service_cpu_us"); others[key, t] = field(line, "others_cpu_pct") "%"
  }
  function cell(key, t, a) { return ((key, t) in a) ? a[key, t] : "-" }
  END {
    f = "%-7s %5s %-9s|%8s %8s %8s %7s %6s |%8s %8s %8s %7s %6s |%6s\n"
    printf f, "mode", "C", "depth", "req/s", "p50 us", "p99 us", "CPU us", "others", "ok req/s",
      "ok p50", "ok p99", "ok CPU", "others", "ratio"
    for (i = 1; i <= n; i++) {
      k = order[i]; split(k, w, " ")
      ratio = "-"
      if (cell(k, "service", rps) != "-" && cell(k, "ok", rps) > 0) {
        ratio = sprintf("%.2f", rps[k, "service"] / rps[k, "ok"])
      }
      printf f, w[1], w[2], w[3] == 1 ? "lockstep" : w[3], cell(k, "service", rps),
        cell(k, "service", p50), cell(k, "service", p99), cell(k, "service", cpu),
        cell(k, "service", others), cell(k, "ok", rps), cell(k, "ok", p50), cell(k, "ok", p99),
        cell(k, "ok", cpu), cell(k, "ok", others), ratio
    }
  }' "$tmp/results"
echo
echo "Service memory, idle after the socket runs: $memory"
echo "Missed lookup deadlines at the default timeout: $missed \"timeout received\" lines in" \
  "$deadline_requests requests (1000 and 64 connections, pipelined)"
echo
cat "$tmp/decide.txt"
if [ "$failed" -ne 0 ]; then
  echo "FAILED: at least one run gave wrong or missing answers (see above)" >&2
  exit 1
fi
