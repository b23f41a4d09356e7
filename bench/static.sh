#!/usr/bin/env bash
# Static files, tc-proxy against nginx and h2o in one run: the same 1 KiB and 1 MiB files over
# HTTP/1.1 keep-alive (wrk) and HTTP/2 over TLS (h2load), access logging on for all, and each
# server's CPU µs, syscalls and heap allocations per request (bench/lib/costs.sh), with the
# steal time of the server cores during its runs, which tells a quiet run from a noisy one.
#
#   sudo bench/static.sh            # DURATION=10 ROUNDS=3 CONNECTIONS=32 STREAMS=16 to change the load
#
# Runs the real tc-proxy binary (build/tc-proxy, or $TC_PROXY_BINARY; measure the build of
# scripts/build-release.sh, which operators run) on ports 80/443 inside
# private namespaces; nginx listens on 8080/8443 and h2o (Debian's h2o, when installed) on
# 7080/7443 in the same namespace. Peers at their best: a worker (thread) per core, sendfile
# and open_file_cache for nginx (descriptors and status kept for its default 60 s, where
# tc-proxy checks each cached file with a stat), h2o at its defaults, unbounded keep-alive
# requests. SERVER_CPUS and LOAD_CPUS split the cores between
# the servers and the load generators (bench/lib/netns.sh); THREADS sets the load's threads;
# QUIET_WAIT holds each round until the host is quiet (bench/lib/costs.sh: quiet_gate).
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib/netns.sh"
. "$HERE/lib/measure.sh"
. "$HERE/lib/costs.sh"
. "$HERE/lib/proxy_mem.sh"
netns_enter "$@"

TC_BIN=${TC_PROXY_BINARY:-$HERE/../build/tc-proxy}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-32}
STREAMS=${STREAMS:-16}
THREADS=${THREADS:-2}
HOST=bench.test
WORKERS=$("${SERVER_PIN[@]}" nproc)

[ -x "$TC_BIN" ] || { echo "no tc-proxy binary at $TC_BIN" >&2; exit 2; }
command -v nginx >/dev/null || { echo "nginx is not installed" >&2; exit 2; }
command -v python3 >/dev/null || { echo "python3 is not installed" >&2; exit 2; }

WWW=$NETNS_ROOT/www
mkdir -p "$WWW" "$NETNS_ROOT/nginx"
head -c 1024 /dev/urandom > "$WWW/1k.bin"
head -c $((1024 * 1024)) /dev/urandom > "$WWW/1m.bin"
chmod -R a+rX "$NETNS_ROOT"
netns_host "$HOST"
netns_cert "$HOST"

# tc-proxy: one site with a static location; its access log goes to LogDir/bench.test.log.
netns_site bench "server_name $HOST
location / {
    static $WWW
}"
netns_spawn "${SERVER_PIN[@]}" "$TC_BIN" 2>"$NETNS_ROOT/tc-proxy.log"
TC_PID=$!
netns_wait_port 80 && netns_wait_port 443 || { cat "$NETNS_ROOT/tc-proxy.log"; exit 1; }

# nginx: the same files, a worker per core like tc-proxy's event loops, logging every request.
cat > "$NETNS_ROOT/nginx/nginx.conf" <<CONF
user root root;
worker_processes $WORKERS;
pid $NETNS_ROOT/nginx/nginx.pid;
error_log $NETNS_ROOT/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log $NETNS_ROOT/nginx/access.log;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    open_file_cache max=10000 inactive=60s;
    server {
        listen 8080;
        listen 8443 ssl http2;
        server_name $HOST;
        ssl_certificate $NETNS_CERT_DIR/$HOST.crt;
        ssl_certificate_key $NETNS_CERT_DIR/$HOST.key;
        root $WWW;
    }
}
CONF
netns_spawn "${SERVER_PIN[@]}" nginx -c "$NETNS_ROOT/nginx/nginx.conf" -g 'daemon off;'
NGX_PID=$!
netns_wait_port 8080 && netns_wait_port 8443 || { cat "$NETNS_ROOT/nginx/error.log"; exit 1; }

# h2o: the same files, a thread per core, logging every request.
H2O_PID=""
if command -v h2o >/dev/null; then
  mkdir -p "$NETNS_ROOT/h2o"
  cat > "$NETNS_ROOT/h2o/h2o.conf" <<CONF
num-threads: $WORKERS
user: root
listen:
  host: 127.0.0.1
  port: 7080
listen:
  host: 127.0.0.1
  port: 7443
  ssl:
    certificate-file: $NETNS_CERT_DIR/$HOST.crt
    key-file: $NETNS_CERT_DIR/$HOST.key
access-log: $NETNS_ROOT/h2o/access.log
error-log: $NETNS_ROOT/h2o/error.log
hosts:
  "$HOST":
    paths:
      /:
        file.dir: $WWW
CONF
  netns_spawn "${SERVER_PIN[@]}" h2o -c "$NETNS_ROOT/h2o/h2o.conf"
  H2O_PID=$!
  netns_wait_port 7080 && netns_wait_port 7443 || { cat "$NETNS_ROOT/h2o/error.log"; exit 1; }
fi

PEERS="tc nginx"
[[ -n $H2O_PID ]] && PEERS="$PEERS h2o"
port_of() {  # port_of PEER h1|h2
  case $1:$2 in
    tc:h1) echo 80 ;; tc:h2) echo 443 ;; nginx:h1) echo 8080 ;; nginx:h2) echo 8443 ;;
    h2o:h1) echo 7080 ;; h2o:h2) echo 7443 ;;
  esac
}
pids_of() {
  case $1 in tc) echo "$TC_PID" ;; nginx) proc_tree "$NGX_PID" ;; h2o) proc_tree "$H2O_PID" ;; esac
}
url_of() {  # url_of PEER h1|h2 SIZE
  if [[ $2 == h1 ]]; then echo "http://$HOST:$(port_of "$1" h1)/$3.bin"
  else echo "https://$HOST:$(port_of "$1" h2)/$3.bin"; fi
}

# Every server must answer with the file before anything is measured.
for peer in $PEERS; do
  curl -sf "$(url_of "$peer" h1 1m)" | cmp -s - "$WWW/1m.bin" || { echo "wrong answer from $peer over HTTP/1.1" >&2; exit 1; }
  curl -sf --http2 --cacert "$NETNS_CERT_DIR/$HOST.crt" "$(url_of "$peer" h2 1m)" | cmp -s - "$WWW/1m.bin" ||
    { echo "wrong answer from $peer over HTTP/2" >&2; exit 1; }
done

# load_cmd h1|h2 URL SECONDS: sets CMD to the load generator's command line. h2load in duration
# mode can wait forever for large answers still in flight, so every run has a hard limit.
load_cmd() {
  local limit=(timeout -s INT $(($3 + 30)))
  if [[ $1 == h1 ]]; then CMD=("${limit[@]}" "${LOAD_PIN[@]}" wrk -t"$THREADS" -c"$CONNECTIONS" -d"$3"s "$2")
  else CMD=("${limit[@]}" "${LOAD_PIN[@]}" h2load -t"$THREADS" -c"$CONNECTIONS" -m"$STREAMS" -D "$3" "$2"); fi
}
load() { load_cmd "$@"; "${CMD[@]}"; }
rps_of() { awk '/^Requests\/sec:/ {print $2} /^finished in/ {for (i = 1; i <= NF; i++) if ($(i) == "req/s,") print $(i - 1)}' <<<"$1"; }

cost_probes
echo "static files: ${DURATION}s per run, $CONNECTIONS connections, servers on ${SERVER_CPUS:-all} ($WORKERS) cores, load on ${LOAD_CPUS:-all}"
printf '%-22s %-8s %12s %8s %12s %12s %12s %8s   %s\n' case server "req/s" "vs tc" "CPU us/req" "syscalls/req" "allocs/req" "steal %" "vs tc by round"
read -ra ORDER <<<"$PEERS"
WAKE_BEFORE=$(wake_round_trip)
for proto in h1 h2; do
  for size in 1k 1m; do
    label="$size HTTP/1.1"; [[ $proto == h2 ]] && label="$size HTTP/2 TLS ($STREAMS str)"
    # ROUNDS rounds, every server once in each, the order turned by one each round: servers
    # measured side by side share the machine's drift. Their figures are the medians.
    declare -A RPS=() CPU=() STEAL=() R=()
    for ((r = 0; r < ROUNDS; r++)); do
      quiet_gate
      for ((i = 0; i < ${#ORDER[@]}; i++)); do
        peer=${ORDER[$(((i + r) % ${#ORDER[@]}))]}
        url=$(url_of "$peer" "$proto" "$size")
        load "$proto" "$url" 2 >/dev/null
        # shellcheck disable=SC2046  # the process list splits into arguments
        t0=$(cpu_ticks $(pids_of "$peer")) s0=$(steal_ticks)
        out=$(load "$proto" "$url" "$DURATION" 2>/dev/null)
        # shellcheck disable=SC2046
        t1=$(cpu_ticks $(pids_of "$peer")) s1=$(steal_ticks)
        RPS[$peer]+="$(rps_of "$out") "
        CPU[$peer]+="$(cpu_us_per_request "$t0" "$t1" "$(load_requests "$out")") "
        STEAL[$peer]+="$(steal_percent "$s0" "$s1") "
      done
    done
    # shellcheck disable=SC2086  # one argument per round
    for peer in $PEERS; do R[$peer]=$(median ${RPS[$peer]}); done
    for peer in $PEERS; do
      url=$(url_of "$peer" "$proto" "$size")
      load_cmd "$proto" "$url" 3
      costs=$(cost_counts "$(pids_of "$peer" | tr ' ' ',')" -- "${CMD[@]}")
      name=$peer; [[ $peer == tc ]] && name=tc-proxy
      # shellcheck disable=SC2086
      printf '%-22s %-8s %12s %8s %12s %12s %12s %8s   %s\n' "$label" "$name" "${R[$peer]:--}" \
        "$(ratio "${R[tc]}" "${R[$peer]}")" "$(median ${CPU[$peer]})" ${costs} "$(median ${STEAL[$peer]})" \
        "$(round_ratios "${RPS[tc]}" "${RPS[$peer]}")"
    done
  done
done
WAKE_AFTER=$(wake_round_trip)
echo "(req/s and CPU: medians of $ROUNDS rounds of ${DURATION}s; \"vs tc\": tc-proxy's req/s over this"
echo " server's, then the same ratio in each round; CPU from /proc over each measured run,"
echo " syscalls and allocations counted by perf in 3 s runs of their own, one each; steal: the"
echo " share of the server cores' time the hypervisor gave to other guests in the measured runs,"
echo " median: a quiet run has next to none)"
wake_note "$WAKE_BEFORE" "$WAKE_AFTER"
echo "access log lines: tc-proxy $(wc -l < /var/log/tallowcrest-proxy/$HOST.log)," \
     "nginx $(wc -l < "$NETNS_ROOT/nginx/access.log")${H2O_PID:+, h2o $(wc -l < "$NETNS_ROOT/h2o/access.log")}"
