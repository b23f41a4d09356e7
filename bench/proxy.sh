#!/usr/bin/env bash
# Reverse-proxy throughput, latency and memory: tc-proxy, nginx and HAProxy side by side in one
# run, each in front of the same local upstream (nginx answering "ok"), access logs on for all.
#
#   HTTP/1.1: wrk, keep-alive, 64 connections.   HTTP/2 over TLS: h2load, 64 connections.
#   Then: the memory cost of 10,000 idle keep-alive connections (HTTP/1.1, then HTTP/2 over TLS
#   held by Node's HTTP/2 client, which answers SETTINGS and PINGs at once as browsers do; read
#   after two seconds idle; tc-proxy freshly started for each, the peers measured as a
#   reference), and the cost of its metrics: tc-proxy restarted with them on and off
#   (TC_METRICS=off) in the order on, off, off, on, so a drift of the machine's load weighs on
#   both sides alike.
#
# Every server also gets its CPU µs, syscalls and heap allocations per request (bench/lib/costs.sh),
# and the steal time of the server cores during its runs, which tells a quiet run from a noisy one.
#
# Peers at their best (bench/lib/proxy_peers.sh): nginx with a worker per core, upstream
# keepalive 64 per worker, keepalive_requests unbounded, reuseport; HAProxy with a thread per
# core and "http-reuse always". Access lines go to a file for nginx and tc-proxy, to a file
# through stdout for HAProxy.
#
# Runs as root in private mount and network namespaces: tc-proxy uses its real ports (80, 443)
# and paths. Settings: DURATION (seconds per run, default 10), ROUNDS (default 3: every server
# is run this many times, taking turns, and its medians reported), CONNS (default 64),
# IDLE_CONNS (default 10000; 0 skips the idle part), METRICS_COST (default 1; 0 skips the
# metrics on/off runs), TC_PROXY_BINARY (default build/tc-proxy; measure what operators run,
# the build of scripts/build-release.sh), LOAD_THREADS (wrk and h2load
# threads, default 2), and the CPU split of bench/lib/netns.sh (SERVER_CPUS, LOAD_CPUS, with
# UPSTREAM_WORKERS): e.g. SERVER_CPUS=0-1 LOAD_CPUS=2-14 LOAD_THREADS=6 UPSTREAM_WORKERS=4.
# QUIET_WAIT (seconds) holds each round until the host is quiet, at most that long
# (bench/lib/costs.sh: quiet_gate, with QUIET_STEAL and QUIET_WAKE).
# COMPARE_BINARY=<another tc-proxy> measures only tc-proxy, this build (A) and that one (B)
# taking turns, COMPARE_ROUNDS (default 4) times A B B A, and prints the medians.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib/netns.sh"
source "$HERE/lib/proxy_mem.sh"
source "$HERE/lib/measure.sh"
source "$HERE/lib/costs.sh"
source "$HERE/lib/proxy_peers.sh"
netns_enter "$@"

DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-64}
IDLE_CONNS=${IDLE_CONNS:-10000}
STREAMS=${STREAMS:-1}
LT=${LOAD_THREADS:-2}
TC_BIN=${TC_PROXY_BINARY:-$HERE/../build/tc-proxy}
NAME=bench.test
bench_needs "$TC_BIN" wrk h2load nginx haproxy openssl python3 node

netns_host "$NAME"
# 10,000 idle clients need as many descriptors, HAProxy two for each connection it may take; where
# the limit is lower, every server gets the count HAProxy can hold.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
HAP_MAXCONN=$(( $(ulimit -n) / 2 - 100 ))
(( IDLE_CONNS <= HAP_MAXCONN - 100 )) || IDLE_CONNS=$(( HAP_MAXCONN - 100 ))
WORK=$NETNS_ROOT/work  # removed with the namespace root on exit
mkdir -p "$WORK"

proxies_start "$TC_BIN" "$HAP_MAXCONN"

# Every proxy answers before anything is measured.
for url in "http://$NAME/" "http://$NAME:8080/" "http://$NAME:9080/"; do
  body=$(curl -s --max-time 5 "$url") || true
  [[ $body == ok ]] || { echo "no answer through $url: '$body'" >&2; exit 1; }
done
for url in "https://$NAME/" "https://$NAME:8443/" "https://$NAME:9443/"; do
  body=$(curl -sk --http2 --max-time 5 "$url") || true
  [[ $body == ok ]] || { echo "no answer through $url: '$body'" >&2; exit 1; }
done

# --- load ---------------------------------------------------------------------------------
# Latency figures are turned into milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.3f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.3f", v }
    else if (v ~ /s$/) { sub(/s$/, "", v); printf "%.3f", v * 1000 }
    else printf "%s", v }'
}

# run_wrk PORT [PID...] -> "rps p50ms p99ms cpu-us-per-request user-us-per-request steal%" (CPU
# of the PIDs; steal of the server cores)
run_wrk() {
  local port=$1; shift
  "${LOAD_PIN[@]}" wrk -t"$LT" -c"$CONNS" -d2s -H "Host: $NAME" "http://127.0.0.1:$port/" >/dev/null
  local out t0 t1 u0 u1 s0 s1
  t0=$(cpu_ticks "$@") u0=$(user_ticks "$@") s0=$(steal_ticks)
  out=$("${LOAD_PIN[@]}" wrk -t"$LT" -c"$CONNS" -d"${DURATION}s" --latency -H "Host: $NAME" "http://127.0.0.1:$port/")
  t1=$(cpu_ticks "$@") u1=$(user_ticks "$@") s1=$(steal_ticks)
  local rps p50 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  if grep -q "Non-2xx" <<<"$out"; then echo "non-2xx answers on port $port" >&2; fi
  local n
  n=$(load_requests "$out")
  echo "$rps $(to_ms "$p50") $(to_ms "$p99") $(cpu_us_per_request "$t0" "$t1" "$n") $(cpu_us_per_request "$u0" "$u1" "$n") $(steal_percent "$s0" "$s1")"
}

# run_h2load PORT [PID...] -> "rps p50ms p99ms cpu-us user-us steal%"; percentiles from the
# per-request log.
run_h2load() {
  local port=$1; shift
  local log="$WORK/h2load.$port.log" out t0 t1 u0 u1 s0 s1
  "${LOAD_PIN[@]}" h2load -t"$LT" -c"$CONNS" -m"$STREAMS" -D 2 "https://$NAME:$port/" >/dev/null
  t0=$(cpu_ticks "$@") u0=$(user_ticks "$@") s0=$(steal_ticks)
  out=$("${LOAD_PIN[@]}" h2load -t"$LT" -c"$CONNS" -m"$STREAMS" -D "$DURATION" --log-file="$log" "https://$NAME:$port/")
  t1=$(cpu_ticks "$@") u1=$(user_ticks "$@") s1=$(steal_ticks)
  local rps
  rps=$(awk '/^finished in/ {print $4}' <<<"$out")
  if ! grep -q " 0 failed, 0 errored" <<<"$out"; then
    echo "h2load on port $port: $(grep '^requests:' <<<"$out")" >&2
  fi
  # Log lines: start time, status, duration in microseconds.
  local pct
  pct=$(awk '{print $3}' "$log" | sort -n | awk '{v[NR] = $1}
    END { if (NR == 0) { print "0 0"; exit }
          i50 = int(NR * 0.50); if (i50 < 1) i50 = 1
          i99 = int(NR * 0.99); if (i99 < 1) i99 = 1
          printf "%.3f %.3f", v[i50] / 1000, v[i99] / 1000 }')
  rm -f "$log"
  local n
  n=$(load_requests "$out")
  echo "$rps $pct $(cpu_us_per_request "$t0" "$t1" "$n") $(cpu_us_per_request "$u0" "$u1" "$n") $(steal_percent "$s0" "$s1")"
}

port_of() {
  case $1 in
    tc:h1) echo 80 ;; tc:h2) echo 443 ;;
    nginx:h1) echo 8080 ;; nginx:h2) echo 8443 ;;
    haproxy:h1) echo 9080 ;; haproxy:h2) echo 9443 ;;
  esac
}
pids_of() {
  case $1 in tc) echo "$TC_PID" ;; nginx) proc_tree "$NGX_PID" ;; haproxy) echo "$HAP_PID" ;; esac
}

restart_tc() {
  kill "$TC_PID"
  wait "$TC_PID" 2>/dev/null || true
  netns_spawn "${SERVER_PIN[@]}" "$TC_BIN" 2>>"$WORK/tc.err"
  TC_PID=$!
  netns_wait_port 80 && netns_wait_port 443
}

# --- COMPARE_BINARY: this build against another of tc-proxy, alternated A B B A ... --------
# A change too small for the noise between runs shows in the medians of many short runs that
# take turns; the peers stay idle.
if [[ -n ${COMPARE_BINARY:-} ]]; then
  declare -A AB=()
  main_bin=$TC_BIN
  for ((r = 0; r < ${COMPARE_ROUNDS:-4}; r++)); do
    for which in A B B A; do
      if [[ $which == A ]]; then TC_BIN=$main_bin; else TC_BIN=$COMPARE_BINARY; fi
      restart_tc
      echo "round $r: build $which" >&2
      AB[$which:h1]+="$(run_wrk 80 "$TC_PID")"$'\n'
      AB[$which:h2]+="$(run_h2load 443 "$TC_PID")"$'\n'
    done
  done
  # median_of [DECIMALS]: median (lowest-highest) of the numbers on stdin
  median_of() {
    local d=${1:-1} v
    v=$(sort -g)
    # shellcheck disable=SC2086  # one argument per run
    printf "%.${d}f (%.${d}f-%.${d}f)" "$(median $v)" "$(head -1 <<<"$v")" "$(tail -1 <<<"$v")"
  }
  printf '\n%-6s %-5s %28s %20s %24s %24s   (%d runs each; A = %s, B = %s)\n' proto build "req/s" \
    "p99 ms" "CPU us/req" "user us/req" "$((2 * ${COMPARE_ROUNDS:-4}))" "$main_bin" "$COMPARE_BINARY"
  for proto in h1 h2; do
    for which in A B; do
      printf '%-6s %-5s %28s %20s %24s %24s\n' "$proto" "$which" \
        "$(awk 'NF {print $1}' <<<"${AB[$which:$proto]}" | median_of)" \
        "$(awk 'NF {print $3}' <<<"${AB[$which:$proto]}" | median_of 2)" \
        "$(awk 'NF {print $4}' <<<"${AB[$which:$proto]}" | median_of)" \
        "$(awk 'NF {print $5}' <<<"${AB[$which:$proto]}" | median_of)"
    done
  done
  set +e
  exit 0
fi

# ROUNDS rounds, each server once per protocol in every round, the order turned by one each
# round; a server's figures are the medians of its rounds. The machine's speed drifts over
# minutes; servers measured side by side, round after round, share that drift.
WAKE_BEFORE=$(wake_round_trip)
declare -A RUNS=() RES COST
PEERS=(tc nginx haproxy)
for ((r = 0; r < ROUNDS; r++)); do
  quiet_gate
  for proto in h1 h2; do
    for ((i = 0; i < ${#PEERS[@]}; i++)); do
      peer=${PEERS[$(((i + r) % ${#PEERS[@]}))]}
      port=$(port_of "$peer:$proto")
      echo "round $((r + 1))/$ROUNDS: $proto against $peer (port $port)..." >&2
      # shellcheck disable=SC2046  # the process list splits into arguments
      if [[ $proto == h1 ]]; then line=$(run_wrk "$port" $(pids_of "$peer"))
      else line=$(run_h2load "$port" $(pids_of "$peer")); fi
      echo "  req/s p50 p99 CPU-us user-us steal%: $line" >&2
      RUNS[$peer:$proto]+="$line"$'\n'
    done
  done
done
# medians: one line of the column-wise medians of the lines on stdin.
medians() {
  local lines col out=()
  lines=$(cat)
  for col in 1 2 3 4 5 6; do
    # shellcheck disable=SC2046  # one argument per run
    out+=("$(median $(awk -v c="$col" 'NF {print $c}' <<<"$lines"))")
  done
  echo "${out[*]}"
}
for key in "${!RUNS[@]}"; do RES[$key]=$(medians <<<"${RUNS[$key]}"); done

# Syscalls and allocations per request, counted in short runs of their own.
cost_probes
for proto in h1 h2; do
  for peer in tc nginx haproxy; do
    port=$(port_of "$peer:$proto")
    pids=$(pids_of "$peer" | tr ' ' ',')
    echo "counting syscalls and allocations: $proto against $peer..." >&2
    if [[ $proto == h1 ]]; then
      COST[$peer:$proto]=$(cost_counts "$pids" -- "${LOAD_PIN[@]}" wrk -t"$LT" -c"$CONNS" -d3s -H "Host: $NAME" "http://127.0.0.1:$port/")
    else
      COST[$peer:$proto]=$(cost_counts "$pids" -- "${LOAD_PIN[@]}" h2load -t"$LT" -c"$CONNS" -m"$STREAMS" -D 3 "https://$NAME:$port/")
    fi
  done
done
WAKE_AFTER=$(wake_round_trip)

hwm_tc=$(proc_status_kb VmHWM "$TC_PID")
hwm_ngx=$(proc_status_kb VmHWM $(proc_tree "$NGX_PID"))
hwm_hap=$(proc_status_kb VmHWM "$HAP_PID")

# --- idle keep-alive connections --------------------------------------------------------------
# idle_cost PORT MODE PID... sets IDLE to "answered failed rss_before_kb rss_after_kb" over the
# given processes; MODE is h1 or h2.
idle_cost() {
  local port=$1 mode=$2 before after ok failed
  shift 2
  rm -f "$WORK/idle.ready" "$WORK/idle.done"
  echo "opening $IDLE_CONNS idle keep-alive connections to port $port ($mode)..." >&2
  before=$(proc_status_kb VmRSS "$@")
  # HTTP/2: Node's client, which acknowledges SETTINGS and answers PINGs at once, as browsers do.
  local client=(python3 "$HERE/lib/proxy_idle.py")
  [[ $mode == h2 ]] && client=(node "$HERE/lib/proxy_idle_h2.js")
  netns_spawn "${LOAD_PIN[@]}" "${client[@]}" "$port" "$NAME" "$IDLE_CONNS" "$WORK/idle.ready" "$WORK/idle.done"
  local idle_pid=$!
  for _ in $(seq 1800); do [[ -s $WORK/idle.ready ]] && break; sleep 0.1; done
  sleep 2  # idle for a moment: servers give back what an idle connection need not hold
  after=$(proc_status_kb VmRSS "$@")
  read -r ok failed < "$WORK/idle.ready" || { ok=0; failed=$IDLE_CONNS; }
  touch "$WORK/idle.done"
  wait "$idle_pid" 2>/dev/null || true
  IDLE="$ok $failed $before $after"
}
# tc-proxy is restarted before each kind, so it is measured on a fresh heap, not on what the one
# before freed; the peers, for a reference, as they stand after the load.
declare -A IDLE_OF=()
if (( IDLE_CONNS > 0 )); then
  for mode in h1 h2; do
    [[ $mode == h1 ]] && ports=(80 8080 9080) || ports=(443 8443 9443)
    restart_tc
    idle_cost "${ports[0]}" "$mode" "$TC_PID" && IDLE_OF[tc:$mode]=$IDLE
    idle_cost "${ports[1]}" "$mode" $(proc_tree "$NGX_PID") && IDLE_OF[nginx:$mode]=$IDLE
    idle_cost "${ports[2]}" "$mode" "$HAP_PID" && IDLE_OF[haproxy:$mode]=$IDLE
  done
fi

# --- the cost of the metrics: the same runs with counting off -----------------------------
# What the page counted for the site (it answered the runs above).
scraped=$(curl -s --max-time 5 -H "Authorization: Bearer ${TC_PROXY_TOKEN:-relay-console-ticket}" \
  http://127.0.0.1:9090/metrics | awk '/^tc_http_requests_total\{site="'"$NAME"'",code="2xx"\}/ {print $2}')
declare -A SUM=([on:h1]=0 [on:h2]=0 [off:h1]=0 [off:h2]=0)
METRICS_COST=${METRICS_COST:-1}
modes="on off off on"
(( METRICS_COST )) || modes=""
for mode in $modes; do
  TC_METRICS=$mode restart_tc
  echo "running h1 and h2 against tc-proxy with metrics $mode..." >&2
  r1=$(run_wrk 80 "$TC_PID"); r2=$(run_h2load 443 "$TC_PID")
  SUM[$mode:h1]=$(awk -v a="${SUM[$mode:h1]}" -v b="${r1%% *}" 'BEGIN {print a + b / 2}')
  SUM[$mode:h2]=$(awk -v a="${SUM[$mode:h2]}" -v b="${r2%% *}" 'BEGIN {print a + b / 2}')
done

# --- table ----------------------------------------------------------------------------------
field() { awk -v i="$2" '{print $i}' <<<"${RES[$1]}"; }

cost() { awk -v i="$2" '{print $i}' <<<"${COST[$1]}"; }

printf '\n%-9s %-8s %12s %10s %10s %12s %12s %12s %12s %12s %8s\n' proto server "req/s" "p50 ms" \
  "p99 ms" "peak RSS MiB" "CPU us/req" "user us/req" "syscalls/req" "allocs/req" "steal %"
for proto in h1 h2; do
  for peer in tc nginx haproxy; do
    case $peer in tc) hwm=$hwm_tc ;; nginx) hwm=$hwm_ngx ;; haproxy) hwm=$hwm_hap ;; esac
    label=$peer; [[ $peer == tc ]] && label=tc-proxy
    printf '%-9s %-8s %12.0f %10s %10s %12.1f %12s %12s %12s %12s %8s\n' "$proto" "$label" \
      "$(field "$peer:$proto" 1)" "$(field "$peer:$proto" 2)" "$(field "$peer:$proto" 3)" \
      "$(awk -v k="$hwm" 'BEGIN{print k/1024}')" "$(field "$peer:$proto" 4)" "$(field "$peer:$proto" 5)" \
      "$(cost "$peer:$proto" 1)" "$(cost "$peer:$proto" 2)" "$(field "$peer:$proto" 6)"
  done
done
echo
echo "tc-proxy ratios of the medians (req/s: higher is better; p99: tc-proxy / peer, lower is"
echo "better), and of each round's req/s and p99 (a round runs the servers one after another,"
echo "so its ratios are the least touched by the machine's drift):"
# column_rounds KEY COLUMN: that column (1 req/s, 3 p99) of each of that server's rounds.
column_rounds() { awk -v c="$2" 'NF {print $c}' <<<"${RUNS[$1]}"; }
for proto in h1 h2; do
  for peer in nginx haproxy; do
    printf '  %s vs %-8s req/s %s×   p99 %s×   rounds: req/s %s, p99 %s\n' "$proto" "$peer" \
      "$(ratio "$(field "tc:$proto" 1)" "$(field "$peer:$proto" 1)")" \
      "$(ratio "$(field "tc:$proto" 3)" "$(field "$peer:$proto" 3)")" \
      "$(round_ratios "$(column_rounds "tc:$proto" 1)" "$(column_rounds "$peer:$proto" 1)")" \
      "$(round_ratios "$(column_rounds "tc:$proto" 3)" "$(column_rounds "$peer:$proto" 3)")"
  done
done
echo
if (( METRICS_COST )); then
  echo "tc-proxy metrics on vs off (req/s, mean of two runs each; on / off, 1.00× = no cost):"
  for proto in h1 h2; do
    printf '  %s  on %.0f  off %.0f  %s×\n' "$proto" "${SUM[on:$proto]}" "${SUM[off:$proto]}" \
      "$(ratio "${SUM[on:$proto]}" "${SUM[off:$proto]}")"
  done
  echo "  /metrics counted ${scraped:-nothing} 2xx answers for $NAME during the runs"
  echo
fi
echo "peak RSS and CPU: nginx is master + $WORKERS workers; HAProxy and tc-proxy one process each."
echo "cores: servers ${SERVER_CPUS:-all} ($WORKERS), load and upstream ${LOAD_CPUS:-all}; $LT load threads, ${UPSTREAM_WORKERS:-1} upstream workers"
echo "req/s, latency and CPU: medians of $ROUNDS rounds of ${DURATION}s (CPU from /proc over each"
echo "measured run); syscalls and heap allocations (libc malloc, calloc, realloc) counted by perf"
echo "in 3 s runs of their own (one each). steal: the share of the server cores' time the"
echo "hypervisor gave to other guests during the measured runs (median); a quiet run has next to none."
wake_note "$WAKE_BEFORE" "$WAKE_AFTER"
if (( IDLE_CONNS > 0 )); then
  for mode in h1 h2; do
    for peer in tc nginx haproxy; do
      label=$peer; [[ $peer == tc ]] && label=tc-proxy
      awk -v kind="$mode" -v who="$label" -v r="${IDLE_OF[$peer:$mode]:-0 0 0 0}" 'BEGIN { split(r, v, " ")
        printf "idle keep-alive, %s, %-8s: %d connections answered and held (%d failed); RSS %.1f -> %.1f MiB, %.2f KiB per connection\n",
          kind, who, v[1], v[2], v[3] / 1024, v[4] / 1024, (v[1] > 0 ? (v[4] - v[3]) / v[1] : 0) }'
    done
  done
fi
echo "access log lines: tc-proxy $(wc -l < /var/log/tallowcrest-proxy/$NAME.log)," \
  "nginx $(wc -l < "$WORK/ngx/access.log"), HAProxy $(wc -l < "$WORK/haproxy.log")"
# The namespace clean-up waits for the stopped servers, whose exit statuses are not ours.
set +e
