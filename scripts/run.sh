#!/usr/bin/env bash
# Runs the service in the foreground with the given arguments. When no Redis answers at the
# configured address, a private redis-server is started and stopped when the service ends. For
# the default address it listens on 127.0.0.1:6379 when that port is free, so that a plain
# `redis-cli` in a second terminal reaches it; otherwise, or for another address, on a Unix
# socket, and the service is pointed at it. Its data stays under the build folder's redis/
# between runs.
set -uo pipefail

binary=$1
shift
build_dir=$(cd "$(dirname "$binary")" && pwd)

# The address in force: the command line wins over REDIS_ADDRESS, which wins over the default.
address=${REDIS_ADDRESS-127.0.0.1:6379}
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    -redis-address=* | --redis-address=*) address=${args[i]#*=} ;;
    -redis-address | --redis-address) address=${args[i + 1]-} ;;
    --) break ;;
  esac
done

redis_answers() {
  local reply
  if [[ $1 == /* ]]; then
    reply=$(redis-cli -s "$1" ping 2>/dev/null)
  else
    local host=${1%:*} port=${1##*:}
    [ -z "$1" ] && host=127.0.0.1 && port=6379
    [ "$host" = "$1" ] && port=6379
    reply=$(redis-cli -h "${host:-127.0.0.1}" -p "$port" ping 2>/dev/null)
  fi
  [ "$reply" = "PONG" ]
}

port_in_use() { (exec 3<>/dev/tcp/127.0.0.1/6379) 2>/dev/null; }

redis_pid=""
if ! redis_answers "$address"; then
  data="$build_dir/redis"
  mkdir -p "$data"
  common=(--save "" --appendonly yes --dir "$data" --daemonize no --loglevel warning)
  if [[ $address == 127.0.0.1:6379 || -z $address ]] && ! port_in_use; then
    redis-server --port 6379 --bind 127.0.0.1 "${common[@]}" \
      >"$data/redis.log" 2>&1 &
    redis_pid=$!
    for _ in $(seq 100); do redis_answers 127.0.0.1:6379 && break; sleep 0.05; done
    echo "no Redis answered at 127.0.0.1:6379: started a private one there (data kept in $data)" >&2
    echo "add an address from a second terminal with: redis-cli SET bl:203.0.113.7 1" >&2
  else
    sock="$data/redis.sock"
    redis-server --port 0 --unixsocket "$sock" --unixsocketperm 700 "${common[@]}" \
      >"$data/redis.log" 2>&1 &
    redis_pid=$!
    for _ in $(seq 100); do redis_answers "$sock" && break; sleep 0.05; done
    echo "no Redis answered at '$address': started a private one at $sock (data kept in $data)" >&2
    echo "add an address with: redis-cli -s $sock SET bl:203.0.113.7 1" >&2
    args=(-redis-address "$sock" "${args[@]}")
  fi
fi

stop_redis() { [ -n "$redis_pid" ] && kill "$redis_pid" 2>/dev/null && wait "$redis_pid" 2>/dev/null; }
trap stop_redis EXIT
trap 'exit 130' INT TERM

"$binary" "${args[@]}"
status=$?
exit $status
