#!/usr/bin/env bash
# Where a proxied request's tail latency comes from: the length of each server's event-loop
# passes under the HTTP/1.1 load of bench/proxy.sh (wrk, 64 keep-alive connections, the same
# upstream, access logs on for all, the peers configured as there).
#
# A loaded event loop takes in what is ready, handles it and asks again: a request waits for
# the pass under way to end before its loop reads it, and again before its loop reads the
# upstream's answer, so the spread of pass lengths is what widens the latency's tail beyond its
# median. A pass is measured from one epoll_wait (or epoll_pwait) call of a thread to its next
# (perf, the syscall tracepoints on the server cores during a 2 s window in the middle of each
# run).
#
# Prints per server and round: wrk's req/s, p50 and p99, then each loop thread's passes per
# second and the p50, p90, p99 and p99.9 of its pass lengths (µs).
#
# Runs as root in private mount and network namespaces (bench/lib/netns.sh). Settings:
# DURATION (seconds per run, default 6), ROUNDS (default 2), CONNS (default 64), LOAD_THREADS
# (default 2), TC_PROXY_BINARY (default build/tc-proxy), and the CPU split of bench/lib/netns.sh
# (e.g. SERVER_CPUS=0-1 LOAD_CPUS=2-14 LOAD_THREADS=6 UPSTREAM_WORKERS=4).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib/netns.sh"
source "$HERE/lib/proxy_peers.sh"
netns_enter "$@"

DURATION=${DURATION:-6}
ROUNDS=${ROUNDS:-2}
CONNS=${CONNS:-64}
LT=${LOAD_THREADS:-2}
TC_BIN=${TC_PROXY_BINARY:-$HERE/../build/tc-proxy}
NAME=bench.test
WINDOW=2
(( DURATION >= WINDOW + 2 )) || DURATION=$((WINDOW + 2))  # the window lies inside the load
bench_needs "$TC_BIN" wrk nginx haproxy perf openssl
[[ -n ${SERVER_CPUS:-} ]] || { echo "SERVER_CPUS is needed: the passes are read off the server cores" >&2; exit 1; }
netns_host "$NAME"
WORK=$NETNS_ROOT/work
mkdir -p "$WORK"

proxies_start "$TC_BIN"

# passes PERF_DATA: one line per thread with enough passes to speak of.
passes() {
  perf script -i "$1" -F comm,tid,time 2>/dev/null |
    awk '{ t = $3; sub(":", "", t); t *= 1e6; k = $1 "/" $2
           if (k in last) print k, t - last[k]; last[k] = t }' > "$WORK/gaps"
  local thread
  for thread in $(awk '{ n[$1]++ } END { for (k in n) if (n[k] >= 100) print k }' "$WORK/gaps" | sort); do
    awk -v k="$thread" '$1 == k { print $2 }' "$WORK/gaps" | sort -n |
      awk -v k="$thread" -v w="$WINDOW" '{ v[NR] = $1 }
        END { split("p50 p90 p99 p99.9", name, " "); split("0.5 0.9 0.99 0.999", f, " ")
              printf "    %-18s %6.0f passes/s", k, NR / w
              for (i = 1; i <= 4; i++) { j = int(NR * f[i]); if (j < 1) j = 1
                printf "  %s %5.0f", name[i], v[j] }
              print " µs" }'
  done
}

echo "loop passes (epoll_wait to epoll_wait) under HTTP/1.1 load, $CONNS connections, ${DURATION}s runs"
for r in $(seq 1 "$ROUNDS"); do
  for sp in tc-proxy:80 nginx:8080 haproxy:9080; do
    server=${sp%:*} port=${sp#*:}
    "${LOAD_PIN[@]}" wrk -t"$LT" -c"$CONNS" -d2s -H "Host: $NAME" "http://127.0.0.1:$port/" >/dev/null
    (sleep $(( (DURATION - WINDOW) / 2 ))
     perf record -q -e syscalls:sys_enter_epoll_wait -e syscalls:sys_enter_epoll_pwait \
       -C "$SERVER_CPUS" -o "$WORK/passes.data" -- sleep "$WINDOW" >/dev/null 2>&1) &
    recorder=$!
    out=$("${LOAD_PIN[@]}" wrk -t"$LT" -c"$CONNS" -d"${DURATION}s" --latency -H "Host: $NAME" \
      "http://127.0.0.1:$port/")
    wait "$recorder" || true
    rps=$(awk '/^Requests\/sec/ { printf "%.0f", $2 }' <<<"$out")
    p50=$(awk '$1 == "50%" { print $2 }' <<<"$out")
    p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
    echo "round $r $server: $rps req/s, p50 $p50, p99 $p99"
    passes "$WORK/passes.data"
  done
done
