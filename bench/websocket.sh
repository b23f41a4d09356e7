#!/usr/bin/env bash
# WebSocket tunnel cost: bytes per second through one tunnel and echo round trips per second
# over many tunnels, each against the same traffic sent straight to the upstream in the same
# run. Runs the real tc-proxy on port 80 in private mount and network namespaces (root needed).
#
#   bench/websocket.sh            (TC_PROXY_BINARY overrides build/tc-proxy)
#   env: SECONDS_PER_RUN (5), ROUNDS (3), CONNS (100)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../tests/e2e/lib.sh
source "$here/../tests/e2e/lib.sh"
e2e_enter "$@"

seconds=${SECONDS_PER_RUN:-5}
rounds=${ROUNDS:-3}
conns=${CONNS:-100}
upstream_port=9001
[[ -x "$TC_BIN" ]] || { echo "no tc-proxy binary at $TC_BIN (build it first)" >&2; exit 1; }

load="$E2E_ROOT/tmp/ws_load"
g++ -std=c++20 -O2 "$here/ws_load.cpp" -o "$load" -lcrypto -lpthread
e2e_site ws.bench "server_name ws.bench
location / {
    proxy http://127.0.0.1:$upstream_port
    websocket on
}"
"$load" server "$upstream_port" &
E2E_EXTRA_PIDS=$!
e2e_wait_port "$upstream_port"
e2e_start_server || { cat "$E2E_LOG" >&2; exit 1; }

# measure MODE PORT ARGS...: one run of the load client, one number.
measure() {
  local mode=$1 port=$2
  shift 2
  "$load" "$mode" 127.0.0.1 "$port" ws.bench "$@"
}

median() {
  printf '%s\n' "$@" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

declare -A runs
for ((r = 1; r <= rounds; r++)); do
  # Direct and tunnelled runs alternate, so a noisy neighbour hurts both alike.
  runs[tp_direct]+=" $(measure throughput "$upstream_port" "$seconds")"
  runs[tp_tunnel]+=" $(measure throughput 80 "$seconds")"
  runs[rt_direct]+=" $(measure roundtrips "$upstream_port" "$conns" "$seconds")"
  runs[rt_tunnel]+=" $(measure roundtrips 80 "$conns" "$seconds")"
done

# report LABEL UNIT KEY: medians of both runs and the tunnel's share of the direct figure.
report() {
  local direct tunnel
  # shellcheck disable=SC2086 # the runs are space-separated numbers
  direct=$(median ${runs[${3}_direct]})
  # shellcheck disable=SC2086
  tunnel=$(median ${runs[${3}_tunnel]})
  awk -v l="$1" -v u="$2" -v d="$direct" -v t="$tunnel" \
    'BEGIN { printf "%-32s %14.0f %14.0f %7.2f  %s\n", l, d, t, t / d, u }'
}

echo "tc-proxy WebSocket tunnel: median of $rounds rounds of ${seconds}s; ratio = tunnel / direct"
printf '%-32s %14s %14s %7s\n' "measure" "direct" "tunnel" "ratio"
report "echo throughput, 1 tunnel" "bytes/s" tp
report "echo round trips, $conns tunnels" "round trips/s" rt
