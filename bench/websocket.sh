#!/usr/bin/env bash
# WebSocket tunnel cost: bytes per second through one tunnel and echo round trips per second
# over many tunnels, each against the same traffic sent straight to the upstream in the same
# run. Runs the real tc-proxy on port 80 in private namespaces (root needed).
#
#   bench/websocket.sh [path/to/tc-proxy]
#   env: SECONDS_PER_RUN (5), ROUNDS (3), CONNS (100)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/ws_netns.sh
source "$here/lib/ws_netns.sh"
ws_enter_namespace "$@"

binary=$(realpath "${1:-$here/../build/tc-proxy}")
seconds=${SECONDS_PER_RUN:-5}
rounds=${ROUNDS:-3}
conns=${CONNS:-100}
upstream_port=9001
[[ -x "$binary" ]] || { echo "no tc-proxy binary at $binary (build it first)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

g++ -std=c++20 -O2 "$here/ws_load.cpp" -o "$work/ws_load" -lcrypto -lpthread
ws_private_dirs
ws_enable_site ws.bench "server_name ws.bench
location / {
    proxy http://127.0.0.1:$upstream_port
    websocket on
}"

"$work/ws_load" server "$upstream_port" &
pids+=($!)
"$binary" start 2>"$work/tc-proxy.log" &
pids+=($!)
ws_wait_port "$upstream_port"
ws_wait_port 80 || { cat "$work/tc-proxy.log" >&2; exit 1; }

# run MODE PORT ARGS...: one measurement.
run() {
  local mode=$1 port=$2
  shift 2
  "$work/ws_load" "$mode" 127.0.0.1 "$port" ws.bench "$@"
}

declare -A results
for ((r = 1; r <= rounds; r++)); do
  # Direct and tunnelled runs alternate so that a noisy neighbour hurts both alike.
  results[tp_direct]+=" $(run throughput "$upstream_port" "$seconds")"
  results[tp_tunnel]+=" $(run throughput 80 "$seconds")"
  results[rt_direct]+=" $(run roundtrips "$upstream_port" "$conns" "$seconds")"
  results[rt_tunnel]+=" $(run roundtrips 80 "$conns" "$seconds")"
done

# shellcheck disable=SC2086
report() {
  local label=$1 unit=$2 direct tunnel
  direct=$(ws_median ${results[${3}_direct]})
  tunnel=$(ws_median ${results[${3}_tunnel]})
  awk -v l="$label" -v u="$unit" -v d="$direct" -v t="$tunnel" \
    'BEGIN { printf "%-34s %14.0f %14.0f %8.2f   %s\n", l, d, t, t / d, u }'
}

echo "tc-proxy WebSocket tunnel, median of $rounds rounds of ${seconds}s (ratio = tunnel / direct)"
printf '%-34s %14s %14s %8s\n' "measure" "direct" "tunnel" "ratio"
report "echo throughput, 1 tunnel" "bytes/s" tp
report "echo round trips, $conns tunnels" "round trips/s" rt
