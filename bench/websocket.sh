#!/usr/bin/env bash
# WebSocket tunnel cost: bytes per second through one tunnel and echo round trips per second
# over many tunnels, each against the same traffic sent straight to the upstream in the same
# run, and through HAProxy in TCP mode with as many threads as tc-proxy has event loops, as a
# yardstick of what a relay costs on this machine. Runs the real tc-proxy on port 80 in private
# mount and network namespaces (root needed).
#
#   bench/websocket.sh            (TC_PROXY_BINARY overrides build/tc-proxy)
#   env: SECONDS_PER_RUN (5), ROUNDS (3), CONNS (100), and the CPU split of bench/lib/netns.sh
#   (SERVER_CPUS for tc-proxy and HAProxy, LOAD_CPUS for the load client and the echo
#   upstream), e.g. SERVER_CPUS=0-1 LOAD_CPUS=2-3. The direct path runs on LOAD_CPUS alone:
#   give the relay as many cores as the two ends have, or the ratio of round trips measures
#   core counts (a relay does the two ends' socket work over again). QUIET_WAIT holds each
#   round until the host is quiet (bench/lib/costs.sh: quiet_gate).
#
# The round trips also go through bench/relay_floor.cpp, a bare epoll relay (one recv and one
# send per message, nothing else) on the same cores: the floor any relay reaches on this
# machine, so a ratio below the target shows whether the relay or the machine holds it.
#
# Beside the ratios: each relay's CPU per echo round trip (and its user-space part), and the
# steal time of the server and the load cores during the round-trip runs, which tells a quiet
# run from a noisy one (the ends of every path run on the load cores), and each round's ratios,
# which tell a steady machine from one whose speed drifted during the run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../tests/e2e/lib.sh
source "$here/../tests/e2e/lib.sh"
# shellcheck source=lib/netns.sh
source "$here/lib/netns.sh"
# shellcheck source=lib/costs.sh
source "$here/lib/costs.sh"
# shellcheck source=lib/measure.sh
source "$here/lib/measure.sh"
E2E_SERVER_PIN=("${SERVER_PIN[@]}")
export TC_PROXY_BINARY=${TC_PROXY_BINARY:-$(cd "$here/.." && pwd)/build/tc-proxy}
e2e_enter "$@"

seconds=${SECONDS_PER_RUN:-5}
rounds=${ROUNDS:-3}
conns=${CONNS:-100}
upstream_port=9001
bench_needs "$TC_BIN" python3

load="$E2E_ROOT/tmp/ws_load"
floor="$E2E_ROOT/tmp/relay_floor"
g++ -std=c++20 -O2 "$here/ws_load.cpp" -o "$load" -lcrypto -lpthread
g++ -std=c++20 -O2 "$here/relay_floor.cpp" -o "$floor" -lpthread
e2e_site ws.bench "server_name ws.bench
location / {
    proxy http://127.0.0.1:$upstream_port
    websocket on
}"
"${LOAD_PIN[@]}" "$load" server "$upstream_port" &
E2E_EXTRA_PIDS=$!
# The shared clean-up stops at its first failing command under -e: run it without.
trap 'set +e; e2e_cleanup' EXIT
e2e_wait_port "$upstream_port"
e2e_start_server || { cat "$E2E_LOG" >&2; exit 1; }

haproxy_port=81
cat > "$E2E_ROOT/tmp/haproxy.cfg" <<CFG
global
  nbthread $("${SERVER_PIN[@]}" nproc)
defaults
  mode tcp
  timeout connect 10s
  timeout client 1h
  timeout server 1h
frontend tunnel
  bind 127.0.0.1:$haproxy_port
  default_backend upstream
backend upstream
  server echo 127.0.0.1:$upstream_port
CFG
"${SERVER_PIN[@]}" haproxy -q -f "$E2E_ROOT/tmp/haproxy.cfg" &
haproxy_pid=$!
E2E_EXTRA_PIDS="$E2E_EXTRA_PIDS $haproxy_pid"
e2e_wait_port "$haproxy_port"

floor_port=82
"${SERVER_PIN[@]}" "$floor" "$floor_port" "$upstream_port" "$("${SERVER_PIN[@]}" nproc)" &
floor_pid=$!
E2E_EXTRA_PIDS="$E2E_EXTRA_PIDS $floor_pid"
e2e_wait_port "$floor_port"

# measure MODE PORT ARGS...: one run of the load client, one number.
measure() {
  local mode=$1 port=$2
  shift 2
  "${LOAD_PIN[@]}" "$load" "$mode" 127.0.0.1 "$port" ws.bench "$@"
}

# measure_round_trips PATH PORT [PID]: one round-trip run along PATH (direct, or through the
# relay PID), into runs[rt_PATH], with the steal of the load cores and, for a relay, its CPU
# and user µs per round trip and the steal of the server cores. Not in a subshell: it adds to
# runs itself.
measure_round_trips() {
  local path=$1 port=$2 pid=${3:-} t0 u0 s0 l0 t1 u1 s1 l1 rate n
  if [[ -n $pid ]]; then t0=$(cpu_ticks "$pid") u0=$(user_ticks "$pid") s0=$(steal_ticks); fi
  l0=$(steal_ticks "${LOAD_CPUS:-}")
  rate=$(measure roundtrips "$port" "$conns" "$seconds")
  l1=$(steal_ticks "${LOAD_CPUS:-}")
  runs[rt_$path]+=" $rate"
  runs[${path}_load_steal]+=" $(steal_percent "$l0" "$l1")"
  [[ -n $pid ]] || return 0  # the direct path has no relay on the server cores
  t1=$(cpu_ticks "$pid") u1=$(user_ticks "$pid") s1=$(steal_ticks)
  n=$(awk -v r="$rate" -v s="$seconds" 'BEGIN { printf "%.0f", r * s }')
  runs[${path}_steal]+=" $(steal_percent "$s0" "$s1")"
  runs[${path}_cpu]+=" $(cpu_us_per_request "$t0" "$t1" "$n")"
  runs[${path}_user]+=" $(cpu_us_per_request "$u0" "$u1" "$n")"
}

declare -A runs
WAKE_BEFORE=$(wake_round_trip)
for ((r = 1; r <= rounds; r++)); do
  quiet_gate
  # The three paths alternate, so a noisy neighbour hurts them alike.
  for path in direct:$upstream_port tunnel:80 haproxy:$haproxy_port; do
    runs[tp_${path%%:*}]+=" $(measure throughput "${path#*:}" "$seconds")"
  done
  measure_round_trips direct "$upstream_port"
  measure_round_trips tunnel 80 "$E2E_SERVER_PID"
  measure_round_trips haproxy "$haproxy_port" "$haproxy_pid"
  measure_round_trips floor "$floor_port" "$floor_pid"
done
WAKE_AFTER=$(wake_round_trip)

# report LABEL UNIT KEY: medians of each path and their share of the direct figure.
report() {
  local direct tunnel peer
  # shellcheck disable=SC2086 # the runs are space-separated numbers
  direct=$(median ${runs[${3}_direct]})
  # shellcheck disable=SC2086
  tunnel=$(median ${runs[${3}_tunnel]})
  # shellcheck disable=SC2086
  peer=$(median ${runs[${3}_haproxy]})
  awk -v l="$1" -v u="$2" -v d="$direct" -v t="$tunnel" -v p="$peer" 'BEGIN {
    printf "%-30s %12.0f %12.0f %6.2f %12.0f %6.2f  %s\n", l, d, t, t / d, p, p / d, u }'
}

echo "WebSocket tunnel: median of $rounds rounds of ${seconds}s; ratio = relayed / direct"
printf '%-30s %12s %12s %6s %12s %6s\n' "measure" "direct" "tc-proxy" "ratio" "haproxy" "ratio"
report "echo throughput, 1 tunnel" "bytes/s" tp
report "echo round trips, $conns tunnels" "round trips/s" rt
# shellcheck disable=SC2086 # the runs are space-separated numbers
printf '%-30s %12s %12s %6s %12s %6s  %s\n' "CPU per round trip, $conns tunnels" "" \
  "$(median ${runs[tunnel_cpu]})" "" "$(median ${runs[haproxy_cpu]})" "" "µs (user part: tc-proxy $(median ${runs[tunnel_user]}), HAProxy $(median ${runs[haproxy_user]}))"
# shellcheck disable=SC2086
echo "bare relay (bench/relay_floor.cpp), $conns tunnels: $(median ${runs[rt_floor]}) round trips/s," \
  "ratio $(ratio "$(median ${runs[rt_floor]})" "$(median ${runs[rt_direct]})");" \
  "CPU $(median ${runs[floor_cpu]}) µs per round trip (user part $(median ${runs[floor_user]}));" \
  "steal $(median ${runs[floor_steal]})/$(median ${runs[floor_load_steal]})%"
# shellcheck disable=SC2086
echo "steal in the round-trip runs (median), server cores / load cores: direct -/$(median ${runs[direct_load_steal]})%," \
  "tc-proxy $(median ${runs[tunnel_steal]})/$(median ${runs[tunnel_load_steal]})%," \
  "HAProxy $(median ${runs[haproxy_steal]})/$(median ${runs[haproxy_load_steal]})%"
wake_note "$WAKE_BEFORE" "$WAKE_AFTER"
# Each round's ratios: a machine whose speed drifts during the run shows as rounds that disagree.
by_round() {
  echo "$1 by round: tc-proxy $(round_ratios "${runs[${2}_tunnel]}" "${runs[${2}_direct]}")," \
    "HAProxy $(round_ratios "${runs[${2}_haproxy]}" "${runs[${2}_direct]}")${runs[${2}_floor]:+, bare relay $(round_ratios "${runs[${2}_floor]}" "${runs[${2}_direct]}")}" \
    "(direct:${runs[${2}_direct]})"
}
by_round "echo throughput ratios, 1 tunnel" tp
by_round "echo round-trip ratios, $conns tunnels" rt
