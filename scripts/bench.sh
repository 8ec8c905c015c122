#!/usr/bin/env bash
# Builds the release binaries and runs the benchmarks against a private redis-server:
#
#   1. the socket service under load: 1, 64 and 1,000 connections, each pipelined (16 lines in
#      flight) and in lockstep, and the same against ok_server, which speaks the protocol and
#      decides nothing;
#   2. the standard-input filter, pipelined and in lockstep, and the same against ok_server's
#      filter;
#   3. direct lookups (-cached=false): redis-benchmark's GET against the same Redis, then the
#      service at the same concurrency (1 and 64 connections, 16 in flight and lockstep), one
#      address and so one GET per request, with a 1 s deadline and with the default 10 ms;
#   4. the per-request micro-benchmarks (decide_bench);
#   5. 10,000 connections at once, in lockstep, with the service's memory and threads before
#      they open and once they are all open and idle. It comes last: its threads leave the
#      load average high for minutes.
#
# Prints the tables of the load runs, the service's resident memory once idle after the load,
# and the micro-benchmarks. Every answer is checked; a wrong or lost answer fails the script,
# except that with the 10 ms deadline a blacklisted address that passes because its lookup
# missed the deadline is counted, not failed: failing open is what the deadline is for.
#
# Each load run is repeated (REPEAT times, service and ok_server in turn) and the table keeps the
# repetition with the most requests per second: on a small machine that others share, the best
# run is the least disturbed one. Its "others" column says how much of the machine other
# processes took meanwhile.
#
# Environment: KEYS (blacklist size, default 100000), DURATION (seconds per load run, default
# 4), REPEAT (repetitions of each run, default 2), REQUESTS (cap per load run, default 2000000),
# CONNECTIONS (of the many-connections run, default 10000), BUILD (build folder, default build),
# ONLY (the sections to run, of "socket filter direct xff decide many"; default all of them),
# DIRECT (the direct runs as connections/depth pairs, default "1/16 1/1 64/16 64/1"),
# DEADLINES (of the direct runs, of "1s 10ms"; default both), ADDRESSES (public addresses per
# direct request, 1 or 2; default 1), SERVICE (the service's binary, to compare builds; default
# the one built here), NETWORKS (network keys added to the blacklist, default 0: /16 and /24
# IPv4 networks, /48 and /64 IPv6 ones, none holding an address the load asks; they count with
# BLACKLIST_RANGES=true). The service inherits the
# environment, so BLACKLIST_POLL_US and BLACKLIST_LOOPS reach it, e.g.
#   ONLY=direct DIRECT=1/1 DEADLINES=1s BLACKLIST_POLL_US=20 scripts/bench.sh
#   ONLY=xff REPEAT=3 scripts/bench.sh
#
# `scripts/bench.sh refresh` runs only the refresh benchmark (bench/refresh_bench.cc) at
# REFRESH_KEYS keys (default 10000000): three refreshes against three redis-cli KEYS, resident
# memory and peak, and the stall of another client's GETs during KEYS; then the same for the
# SCAN walk (BLACKLIST_REFRESH=scan) with each page size in SCAN_COUNTS (default the store's
# own), refresh time and the GETs' p99 and worst. It takes several minutes and about 2 GB of
# memory in Redis at the default; BLACKLIST_KEYS_TIMEOUT is passed on (at ten million keys, KEYS
# can take longer than a refresh cycle's 10 seconds on a busy machine).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/private-redis.sh
. scripts/lib/private-redis.sh

if [ "${1:-}" = refresh ]; then
  BUILD=${BUILD:-build}
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$BUILD" refresh_bench
  echo "-- refresh_bench ${REFRESH_KEYS:-10000000} ${SCAN_COUNTS:-}" \
    "(BLACKLIST_KEYS_TIMEOUT=${BLACKLIST_KEYS_TIMEOUT:-unset})" >&2
  # shellcheck disable=SC2086 # SCAN_COUNTS is a list of numbers
  exec "$BUILD/bench/refresh_bench" "${REFRESH_KEYS:-10000000}" ${SCAN_COUNTS:-}
fi

KEYS=${KEYS:-100000}
DURATION=${DURATION:-4}
REPEAT=${REPEAT:-2}
REQUESTS=${REQUESTS:-2000000}
CONNECTIONS=${CONNECTIONS:-10000}
BUILD=${BUILD:-build}
ONLY=${ONLY:-socket filter direct xff decide many}
DIRECT=${DIRECT:-1/16 1/1 64/16 64/1}
DEADLINES=${DEADLINES:-1s 10ms}

# wanted LIST WORD: whether WORD is one of the words of LIST.
wanted() { [[ " ${1//,/ } " == *" $2 "* ]]; }

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" blacklist load ok_server decide_bench

load=$BUILD/bench/load
ok_server=$BUILD/bench/ok_server
service=${SERVICE:-$BUILD/blacklist}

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
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

# --- Redis and the blacklist ------------------------------------------------------------------

note "loading $KEYS keys"
start_private_redis "$tmp" "$load" "$KEYS"
redis_pid=$REDIS_PID
started+=("$redis_pid")
if [ "${NETWORKS:-0}" -gt 0 ]; then
  note "loading $NETWORKS network keys"
  for i in $(seq 0 $((NETWORKS - 1))); do
    j=$((i / 4))
    case $((i % 4)) in
      0) echo "SET bl:20.$((j % 256)).0.0/16 1" ;;
      1) echo "SET bl:21.$((j / 256 % 256)).$((j % 256)).0/24 1" ;;
      2) printf 'SET bl:2a00:%x:%x::/48 1\n' $((j / 65536 + 1)) $((j % 65536 + 1)) ;;
      3) printf 'SET bl:2a01:%x:%x:1::/64 1\n' $((j / 65536 + 1)) $((j % 65536 + 1)) ;;
    esac
  done | redis-cli -s "$redis_sock" >/dev/null
fi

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

# "timeout received" lines in the service's log so far.
missed_so_far() {
  local n
  n=$(grep -c 'timeout received' "$tmp/service.log" 2>/dev/null) || true
  echo "${n:-0}"
}

# run KEY TARGET MODE LOAD-ARGUMENTS...: one load run; its result line goes to the results file,
# with the deadlines that the service missed meanwhile (missed=).
failed=0
# GET commands that Redis has served so far (and MGETs, a direct lookup's one command with
# BLACKLIST_RANGES=true and networks or allows listed).
gets_so_far() {
  redis-cli -s "$redis_sock" info commandstats |
    awk -F'[=,:]' '/^cmdstat_m?get:/ { n += $3 } END { print n + 0 }'
}

run() {
  local key=$1 target=$2 mode=$3 line before gets answered
  shift 3
  before=$(missed_so_far)
  gets=$(gets_so_far)
  if ! line=$("$load" "$mode" -duration "$DURATION" -requests "$REQUESTS" -keys "$KEYS" \
    -label "$target" "$@"); then
    echo "load run failed: $key against $target" >&2
    failed=1
  fi
  # GETs per answered request, as Redis counted them (the service's own probes are few).
  gets=$(($(gets_so_far) - gets))
  answered=$(echo " $line" | sed -n 's/.* answered=\([0-9]*\).*/\1/p')
  line="$line missed=$(($(missed_so_far) - before))"
  line="$line gets_per_req=$(awk -v g="$gets" -v a="${answered:-0}" \
    'BEGIN { printf "%.2f", (a > 0 ? g / a : 0) }')"
  note "$key $line"
  echo "$key|$target|$line" >>"$tmp/results"
}

# User plus system CPU seconds of a process so far, from /proc.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"
}

# redis_get KEY CONNECTIONS DEPTH: redis-benchmark's GET against our Redis, sized to take about
# DURATION seconds after a short calibration; the result goes to the results file as "redis".
redis_get() {
  local key=$1 c=$2 depth=$3 rate n csv cpu0 cpu1 line
  rate=$(redis-benchmark -s "$redis_sock" -t get -c "$c" -P "$depth" -n 20000 --csv |
    awk -F'"' 'NR == 2 { print int($4) }')
  n=$(awk -v r="$rate" -v d="$DURATION" 'BEGIN { n = int(r * d); print (n < 20000 ? 20000 : n) }')
  cpu0=$(cpu_seconds "$redis_pid")
  csv=$(redis-benchmark -s "$redis_sock" -t get -c "$c" -P "$depth" -n "$n" --csv)
  cpu1=$(cpu_seconds "$redis_pid")
  # "test","rps","avg_latency_ms","min_latency_ms","p50_latency_ms","p95_latency_ms",
  # "p99_latency_ms","max_latency_ms"
  line=$(echo "$csv" | awk -F'"' -v n="$n" -v cpu0="$cpu0" -v cpu1="$cpu1" 'NR == 2 {
    printf "label=redis answered=%d rps=%.0f p50_us=%.1f p99_us=%.1f service_cpu_us=%.2f\n",
      n, $4, $10 * 1000, $14 * 1000, (cpu1 - cpu0) * 1e6 / n }')
  note "$key $line"
  echo "$key|redis|$line" >>"$tmp/results"
}

socket_load=- filter_load=- direct_load=- many_load=- memory=-
if wanted "$ONLY" socket; then
  socket_load=$(loadavg)
  note "socket runs (load: $socket_load)"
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
  # A new connection per request (connect, one line, close), as a client does that cannot keep
  # connections across requests.
  for _ in $(seq "$REPEAT"); do
    run "newconn 64 1" service socket -socket "$kiv_sock" -pid "$service_pid" -connections 64 \
      -reconnect
    run "newconn 64 1" ok socket -socket "$ok_sock" -pid "$ok_pid" -expect ok -connections 64 \
      -reconnect
  done
  sleep 1
  memory=$(awk '/^VmRSS/ { rss = $2 } /^VmHWM/ { peak = $2 } /^Threads/ { threads = $2 }
    END { printf "VmRSS %d kB (peak VmHWM %d kB), %d threads", rss, peak, threads }' \
    "/proc/$service_pid/status")
  stop "$service_pid" "$ok_pid"
fi

if wanted "$ONLY" filter; then
  filter_load=$(loadavg)
  note "filter runs (load: $filter_load)"
  for depth in 16 1; do
    for _ in $(seq "$REPEAT"); do
      run "filter 1 $depth" service filter -depth "$depth" -log "$tmp/filter.log" \
        -- "$service" -redis-address "$redis_sock" -timeout 1s
      run "filter 1 $depth" ok filter -depth "$depth" -expect ok -- "$ok_server" -filter
    done
  done
fi

# One address (one GET) per direct request, or with ADDRESSES=2 two (a clean remote address,
# then the X-Forwarded-For one): the GETs of a request go out together.
one_address=-one-address
[ "${ADDRESSES:-1}" = 2 ] && one_address=""
if wanted "$ONLY" direct; then
  direct_load=$(loadavg)
  note "direct lookups (load: $direct_load)"
  # Redis's own GET rate and the service with a generous deadline, in turn.
  if wanted "$DEADLINES" 1s; then
    start_service -cached=false -timeout 1s
    for pair in $DIRECT; do
      c=${pair%/*} depth=${pair#*/}
      for _ in $(seq "$REPEAT"); do
        redis_get "direct $c $depth" "$c" "$depth"
        run "direct $c $depth" direct1s socket -socket "$kiv_sock" -pid "$service_pid" \
          -connections "$c" -depth "$depth" $one_address
      done
    done
    stop "$service_pid"
  fi
  # The default 10 ms deadline: what misses it passes, and is counted.
  if wanted "$DEADLINES" 10ms; then
    start_service -cached=false
    for pair in $DIRECT; do
      c=${pair%/*} depth=${pair#*/}
      for _ in $(seq "$REPEAT"); do
        run "direct $c $depth" direct10ms socket -socket "$kiv_sock" -pid "$service_pid" \
          -connections "$c" -depth "$depth" $one_address -allow-pass
      done
    done
    stop "$service_pid"
  fi
fi

# One request with 10,000 X-Forwarded-For items, in direct mode with the default 10 ms
# deadline: with Redis healthy, and with Redis stopped (SIGSTOP) so that every lookup misses.
# Each is sent REPEAT times; all times are kept, in order.
xff_request() {
  python3 - "$kiv_sock" <<'PY'
import socket, sys, time
items = ",".join("::%x" % (i % 4000 + 1) for i in range(10000))  # short, to fit one line
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
start = time.monotonic()
s.sendall(('{"ip":"10.0.0.1","xff":"%s","cookies":""}\n' % items).encode())
answer = s.makefile().readline().strip()
print("answer=%s ms=%.1f" % (answer, (time.monotonic() - start) * 1000))
PY
}
xff_healthy=- xff_stopped=- xff_load=-
if wanted "$ONLY" xff; then
  xff_load=$(loadavg)
  start_service -cached=false
  xff_healthy="" xff_stopped=""
  # xff_once: one request, with the deadlines it missed.
  xff_once() {
    local before line
    before=$(missed_so_far)
    line=$(xff_request)
    echo "$line missed=$(($(missed_so_far) - before))"
  }
  for _ in $(seq "$REPEAT"); do
    xff_healthy+="$(xff_once) "
    kill -STOP "$redis_pid"
    xff_stopped+="$(xff_once) "
    kill -CONT "$redis_pid"
  done
  note "10,000 X-Forwarded-For items (load: $xff_load): healthy $xff_healthy, Redis stopped $xff_stopped"
  stop "$service_pid"
fi

if wanted "$ONLY" decide; then
  note "decide_bench"
  "$BUILD/bench/decide_bench" >"$tmp/decide.txt" 2>&1 || failed=1
fi

many="-"
if wanted "$ONLY" many; then
  many_load=$(loadavg)
  note "$CONNECTIONS connections (load: $many_load)"
  start_service
  many_start=$(date +%s)
  if ! many=$("$load" socket -socket "$kiv_sock" -pid "$service_pid" -connections "$CONNECTIONS" \
    -lockstep -requests $((CONNECTIONS * 3)) -duration 30 -keys "$KEYS" -memory); then
    echo "load run failed: $CONNECTIONS connections" >&2
    failed=1
  fi
  note "$CONNECTIONS connections: $many ($(($(date +%s) - many_start)) s)"
  stop "$service_pid"
fi

# --- Report -------------------------------------------------------------------------------------

touch "$tmp/results" "$tmp/decide.txt"

# field(line, name): the value of " name=value" in a result line, or "-".
awk_field='
  function field(line, name) {
    if (match(line, " " name "=[^ ]*")) {
      return substr(line, RSTART + length(name) + 2, RLENGTH - length(name) - 2)
    }
    return "-"
  }'

echo
echo "Load runs against $KEYS keys, $DURATION s each; $(nproc) cores; load average (1, 5, 15"
echo "minutes) at the start of the socket runs $socket_load, of the filter runs $filter_load."
echo "p50/p99: per request, from the write that sent it to the read that returned its answer."
echo "CPU: the server process's user+system time per request. ratio: service req/s over"
echo "ok_server's; p50 x: service p50 over ok_server's (in lockstep, the round trip). others:"
echo "share of the machine that other processes took during the run."
echo "Best of $REPEAT runs by req/s."
awk -F'|' "$awk_field"'
  $1 ~ /^(socket|filter|newconn)/ {
    key = $1; t = $2; line = " " $3; r = field(line, "rps")
    if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    if (r == "-" || ((key, t) in rps && rps[key, t] + 0 >= r + 0)) next
    rps[key, t] = r; p50[key, t] = field(line, "p50_us"); p99[key, t] = field(line, "p99_us")
    cpu[key, t] = field(line, "service_cpu_us"); others[key, t] = field(line, "others_cpu_pct") "%"
  }
  function cell(key, t, a) { return ((key, t) in a) ? a[key, t] : "-" }
  END {
    f = "%-7s %5s %-9s|%8s %8s %8s %7s %6s |%8s %8s %8s %7s %6s |%6s %6s\n"
    printf f, "mode", "C", "depth", "req/s", "p50 us", "p99 us", "CPU us", "others", "ok req/s",
      "ok p50", "ok p99", "ok CPU", "others", "ratio", "p50 x"
    for (i = 1; i <= n; i++) {
      k = order[i]; split(k, w, " ")
      ratio = "-"; slower = "-"
      if (cell(k, "service", rps) != "-" && cell(k, "ok", rps) > 0) {
        ratio = sprintf("%.2f", rps[k, "service"] / rps[k, "ok"])
        if (cell(k, "ok", p50) > 0) slower = sprintf("%.2f", p50[k, "service"] / p50[k, "ok"])
      }
      printf f, w[1], w[2], w[3] == 1 ? "lockstep" : w[3], cell(k, "service", rps),
        cell(k, "service", p50), cell(k, "service", p99), cell(k, "service", cpu),
        cell(k, "service", others), cell(k, "ok", rps), cell(k, "ok", p50), cell(k, "ok", p99),
        cell(k, "ok", cpu), cell(k, "ok", others), ratio, slower
    }
  }' "$tmp/results"
echo
echo "Service memory, idle after the socket runs: $memory"
echo "newconn: a new connection per request (connect, one line, close), 64 clients."
echo "One request with 10,000 X-Forwarded-For items, direct, 10 ms deadline (load average"
echo "$xff_load): Redis healthy $xff_healthy; Redis stopped (SIGSTOP) $xff_stopped."
echo
echo "Direct lookups (-cached=false), ${ADDRESSES:-1} public address(es) per request, against"
echo "redis-benchmark -t get at the same connections and depth (-P). GET/req: GETs per request"
echo "as Redis counted them. missed: \"timeout received\" lines; passed: blacklisted requests"
echo "answered OK because their lookup missed the deadline. CPU: redis-server's time per GET,"
echo "the service's per request. ratio: the service's GETs/s (req/s x GET/req) over Redis's."
echo "Best of $REPEAT runs by req/s. Load average at the start: $direct_load."
awk -F'|' "$awk_field"'
  $1 ~ /^direct/ {
    key = $1; t = $2; line = " " $3; r = field(line, "rps")
    if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    if (r == "-" || ((key, t) in rps && rps[key, t] + 0 >= r + 0)) next
    rps[key, t] = r; p50[key, t] = field(line, "p50_us"); p99[key, t] = field(line, "p99_us")
    cpu[key, t] = field(line, "service_cpu_us"); gets[key, t] = field(line, "gets_per_req")
    missed[key, t] = field(line, "missed"); passed[key, t] = field(line, "passed")
    answered[key, t] = field(line, "answered")
  }
  function cell(key, t, a) { return ((key, t) in a) ? a[key, t] : "-" }
  function ratio(key, t) {
    if (cell(key, t, rps) == "-" || cell(key, "redis", rps) + 0 <= 0) return "-"
    return sprintf("%.2f", rps[key, t] * gets[key, t] / rps[key, "redis"])
  }
  END {
    f = "%5s %-9s|%8s %7s %7s %6s |%8s %7s %7s %6s %7s %15s %5s |%8s %7s %15s %7s %5s\n"
    printf f, "C", "depth", "GET/s", "p50 us", "p99 us", "CPU us", "1s req/s", "p50 us",
      "p99 us", "CPU us", "GET/req", "missed/answered", "ratio", "10ms r/s", "p99 us",
      "missed/answered", "passed", "ratio"
    for (i = 1; i <= n; i++) {
      k = order[i]; split(k, w, " ")
      printf f, w[2], w[3] == 1 ? "lockstep" : w[3], cell(k, "redis", rps), cell(k, "redis", p50),
        cell(k, "redis", p99), cell(k, "redis", cpu), cell(k, "direct1s", rps),
        cell(k, "direct1s", p50), cell(k, "direct1s", p99), cell(k, "direct1s", cpu),
        cell(k, "direct1s", gets),
        cell(k, "direct1s", missed) "/" cell(k, "direct1s", answered),
        ratio(k, "direct1s"), cell(k, "direct10ms", rps), cell(k, "direct10ms", p99),
        cell(k, "direct10ms", missed) "/" cell(k, "direct10ms", answered),
        cell(k, "direct10ms", passed), ratio(k, "direct10ms")
    }
  }' "$tmp/results"
echo
echo "$CONNECTIONS connections at once, lockstep, 3 requests each (load average $many_load):"
echo " $many" | awk "$awk_field"'
  {
    printf "  answered %s (wrong %s, lost %s, closed %s) at %s req/s, p50 %s us, p99 %s us\n",
      field($0, "answered"), field($0, "mismatches"), field($0, "lost"), field($0, "closed"),
      field($0, "rps"), field($0, "p50_us"), field($0, "p99_us")
    printf "  all connected in %s s, all answered once in %s s\n", field($0, "connect_s"),
      field($0, "ready_s")
    printf "  service VmRSS %s kB before, %s kB with all open and idle: %s kB per connection\n",
      field($0, "rss_before_kb"), field($0, "rss_open_kb"), field($0, "rss_per_conn_kb")
    printf "  service threads %s before, %s with all open\n", field($0, "threads_before"),
      field($0, "threads_open")
  }'
echo
cat "$tmp/decide.txt"
if [ "$failed" -ne 0 ]; then
  echo "FAILED: at least one run gave wrong or missing answers (see above)" >&2
  exit 1
fi
