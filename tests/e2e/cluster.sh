#!/usr/bin/env bash
# Cluster mode with the real binary and a real redis-server started here: an unusable URL
# stops the start, the start-up line names Redis without the password, a location's rate_limit counts what other instances
# counted in Redis, a location without a limit leaves Redis alone, and with Redis stopped the
# server keeps serving on local limits, logging the outage and the recovery once each.
. "$(dirname "$0")/lib.sh"
e2e_enter "$@"

echo "127.0.0.1 shop.test" >> /etc/hosts
R="$E2E_ROOT/redis"
mkdir -p "$R"
start_redis() {
  redis-server --port 6390 --bind 127.0.0.1 --save "" --appendonly no --dir "$R" \
    --requirepass s3cret-pw > "$R/log" 2>&1 &
  E2E_EXTRA_PIDS=$!
  e2e_wait_port 6390
}
rcli() { redis-cli -p 6390 -a s3cret-pw --no-auth-warning "$@"; }
start_redis

mkdir -p "$E2E_ROOT/www"
echo hello > "$E2E_ROOT/www/index.html"
e2e_site shop "server_name shop.test
location /api {
    static $E2E_ROOT/www
    rate_limit 10
}
location / {
    static $E2E_ROOT/www
}"
bad_url() {
  local out rc
  out=$(TC_CLUSTER_REDIS=http://ops:hunter2x@127.0.0.1:6390 timeout 10 "$TC_BIN" 2>&1); rc=$?
  [ "$rc" = 1 ] && grep -q 'TC_CLUSTER_REDIS: the scheme must be redis:// or rediss://' <<<"$out" &&
    ! grep -q hunter2x <<<"$out"
}
check "an unusable TC_CLUSTER_REDIS stops the start with the reason, not the password" bad_url

export TC_CLUSTER_REDIS=redis://:s3cret-pw@127.0.0.1:6390/0 TC_ACME_BACKGROUND=off
e2e_start_server

code() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://shop.test$1"; }
check "start-up names the cluster storage, never the password" bash -c "
  grep -q 'Cluster storage: 127.0.0.1:6390' $E2E_LOG && ! grep -q s3cret-pw $E2E_LOG"

cluster_counts() {
  [ "$(code /api/)" = 200 ] || return 1
  local key; key=$(rcli --scan --pattern 'tc-proxy:rate:*')
  [ -n "$key" ] || return 1
  # Four requests of the same client counted by other instances of the cluster.
  rcli INCRBY "$key" 4 >/dev/null
  local codes=""
  for _ in 1 2 3 4 5 6; do codes+="$(code /api/) "; done
  [ "$codes" = "200 200 200 200 200 429 " ]
}
check "rate_limit 10 holds for the cluster: the 11th request of the client is refused" cluster_counts
check "a location without a limit never touches Redis" bash -c "
  for i in 1 2 3 4 5 6 7 8 9 10 11 12; do curl -s -o /dev/null http://shop.test/; done
  test \"\$(redis-cli -p 6390 -a s3cret-pw --no-auth-warning --scan --pattern 'tc-proxy:rate:*' | wc -l)\" = 1"

redis_down() {
  kill $E2E_EXTRA_PIDS; wait $E2E_EXTRA_PIDS 2>/dev/null
  local codes=""
  for _ in $(seq 1 12); do codes+="$(code /api/) "; done
  # Local windows start afresh: ten pass, the rest are refused; nothing fails otherwise.
  [ "$(grep -o 200 <<<"$codes" | wc -l)" = 10 ] && [ "$(grep -o 429 <<<"$codes" | wc -l)" = 2 ] &&
    [ "$(code /)" = 200 ] && e2e_wait_log "unreachable" &&
    [ "$(grep -c 'unreachable' "$E2E_LOG")" = 1 ]
}
check "Redis stopped: serving goes on with local limits, the outage logged once" redis_down

redis_back() {
  start_redis
  # Each event loop finds Redis again at its next probe; requests meanwhile count locally.
  for _ in $(seq 1 100); do
    code /api/ >/dev/null
    grep -q 'is back:' "$E2E_LOG" && [ -n "$(rcli --scan --pattern 'tc-proxy:rate:*')" ] && break
    sleep 0.1
  done
  [ "$(grep -c 'is back:' "$E2E_LOG")" = 1 ] && [ -n "$(rcli --scan --pattern 'tc-proxy:rate:*')" ]
}
check "Redis back: counting in Redis again, the recovery logged once" redis_back
e2e_summary
