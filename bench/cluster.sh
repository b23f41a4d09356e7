#!/usr/bin/env bash
# Cluster mode's cost: requests per second on a rate-limited location and on an unlimited one,
# tc-proxy alone (single mode) against tc-proxy with TC_CLUSTER_REDIS (a local redis-server),
# side by side. Goal: unlimited locations unchanged, rate-limited ones at least 80% of single
# mode. The limit is set far above what the run sends, so every request is counted and passes.
#
# Runs as root in private mount and network namespaces. Settings: DURATION (seconds per run,
# default 10), CONNS (default 64), TC_PROXY_BINARY (default build/tc-proxy).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib/netns.sh"
source "$HERE/lib/measure.sh"
netns_enter "$@"

DURATION=${DURATION:-10}
CONNS=${CONNS:-64}
TC_BIN=${TC_PROXY_BINARY:-$HERE/../build/tc-proxy}
NAME=bench.test
bench_needs "$TC_BIN" wrk nginx redis-server

netns_host "$NAME"
netns_cert "$NAME"
WORK=$NETNS_ROOT/work
mkdir -p "$WORK/redis"

# --- upstream: nginx, one worker, a small fixed answer ----------------------------------------
netns_ok_upstream "$WORK/up" 8081

netns_spawn redis-server --port 6379 --bind 127.0.0.1 --save "" --appendonly no \
  --dir "$WORK/redis" >"$WORK/redis/log"
netns_wait_port 6379

netns_site bench "server_name $NAME
location /limited {
    proxy http://127.0.0.1:8081
    rate_limit 1000000000
}
location / {
    proxy http://127.0.0.1:8081
}"

# run_mode MODE -> "limited_rps unlimited_rps"; MODE is single or cluster.
run_mode() {
  local env=()
  [[ $1 == cluster ]] && env=(TC_CLUSTER_REDIS=redis://127.0.0.1:6379/0)
  env "${env[@]}" TC_ACME_BACKGROUND=off "$TC_BIN" 2>"$WORK/tc.$1.err" &
  local pid=$!
  netns_wait_port 80
  local url=http://127.0.0.1
  [[ $(curl -s --max-time 5 -H "Host: $NAME" "$url/limited") == ok ]] ||
    { echo "no answer from tc-proxy ($1)" >&2; kill "$pid"; exit 1; }
  wrk_rps "$url/limited" -t2 -c"$CONNS" -d2s -H "Host: $NAME" >/dev/null
  local limited unlimited
  limited=$(wrk_rps "$url/limited" -t2 -c"$CONNS" -d"${DURATION}s" -H "Host: $NAME")
  unlimited=$(wrk_rps "$url/" -t2 -c"$CONNS" -d"${DURATION}s" -H "Host: $NAME")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$limited $unlimited"
}

echo "running single mode..." >&2
read -r single_limited single_unlimited < <(run_mode single)
echo "running cluster mode..." >&2
read -r cluster_limited cluster_unlimited < <(run_mode cluster)

table_header cluster single
table_row "rate-limited location" "$cluster_limited" "$single_limited"
table_row "unlimited location" "$cluster_unlimited" "$single_unlimited"
