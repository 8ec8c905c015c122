# Sourced by the benchmark scripts: a private redis-server on a Unix socket, filled with keys.

# start_private_redis DIR LOAD KEYS: starts redis-server in the background with its socket at
# DIR/redis.sock and its log at DIR/redis.log, waits (up to 10 s) until it answers, fills it
# with KEYS blacklisted addresses through the load tool LOAD, and sets REDIS_PID. The caller
# stops it.
start_private_redis() {
  local dir=$1 load=$2 keys=$3 i
  redis-server --port 0 --unixsocket "$dir/redis.sock" --unixsocketperm 700 --save "" \
    --appendonly no --dir "$dir" --daemonize no --loglevel warning >"$dir/redis.log" 2>&1 &
  REDIS_PID=$!
  for i in $(seq 200); do
    [ "$(redis-cli -s "$dir/redis.sock" ping 2>/dev/null)" = PONG ] && break
    sleep 0.05
  done
  "$load" fill -redis "$dir/redis.sock" -keys "$keys"
}
