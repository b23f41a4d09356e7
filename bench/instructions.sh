#!/usr/bin/env bash
# User-space instructions per proxied request, counted by callgrind: tc-proxy, nginx and
# HAProxy in front of the same upstream, HTTP/1.1 and HTTP/2 over TLS.
#
# Unlike req/s and CPU µs, the count does not move with the machine's other load, so it shows a
# change of a few percent in one run. It leaves out the kernel's share (the syscalls, the
# loopback) and says nothing about waiting; bench/proxy.sh measures those.
#
# Each server runs one event loop (nginx one worker without a master, HAProxy one thread,
# tc-proxy on one core) under valgrind. A run of N1 and one of N2 requests on 8 keep-alive
# connections are counted apart; (Ir2 - Ir1) / (N2 - N1) drops the handshakes and the set-up.
# Access logs on for all, as in bench/proxy.sh.
#
# Runs as root in private namespaces (bench/lib/netns.sh). Settings: N1 (default 2000), N2
# (default 6000), TC_PROXY_BINARY (default build/tc-proxy; the build of scripts/build-release.sh
# is the one operators run).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib/netns.sh"
source "$HERE/lib/proxy_peers.sh"
netns_enter "$@"

N1=${N1:-2000}
N2=${N2:-6000}
TC_BIN=${TC_PROXY_BINARY:-$HERE/../build/tc-proxy}
NAME=bench.test
bench_needs "$TC_BIN" valgrind callgrind_control callgrind_annotate h2load nginx haproxy openssl

netns_host "$NAME"
WORK=$NETNS_ROOT/work
mkdir -p "$WORK/cg"
netns_cert "$NAME"
cat "$NETNS_CERT_DIR/$NAME.crt" "$NETNS_CERT_DIR/$NAME.key" > "$WORK/haproxy.pem"
UPSTREAM_WORKERS=1 netns_ok_upstream "$WORK/up" 8081

netns_site bench "server_name $NAME
location / {
    proxy http://127.0.0.1:8081
}"

peer_nginx_conf "$WORK/ngx" "$NAME" "$NETNS_CERT_DIR/$NAME.crt" "$NETNS_CERT_DIR/$NAME.key" 1 off

peer_haproxy_cfg "$WORK/haproxy.cfg" "$WORK/haproxy.pem" 1

# under_callgrind NAME CMD...: starts CMD under callgrind, counting nothing until zeroed.
under_callgrind() {
  local name=$1
  shift
  netns_spawn taskset -c 0 valgrind --tool=callgrind --callgrind-out-file="$WORK/cg/$name.%p" "$@" \
    >"$WORK/$name.out" 2>"$WORK/$name.err"
}
under_callgrind tc "$TC_BIN"
under_callgrind nginx nginx -c "$WORK/ngx/nginx.conf"
under_callgrind haproxy haproxy -db -f "$WORK/haproxy.cfg"
# Valgrind starts slowly: wait up to a minute for each port.
for port in 80 443 8080 8443 9080 9443; do
  for _ in $(seq 600); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
done

# pid_of NAME: the process valgrind runs for the server (a child of the taskset wrapper's exec).
pid_of() { pgrep -f "callgrind-out-file=$WORK/cg/$1\." | head -1; }

# load PROTO PORT N: N requests on 8 connections.
load() {
  local proto=$1 port=$2 n=$3
  if [[ $proto == h1 ]]; then
    h2load --h1 -c8 -n"$n" "http://$NAME:$port/"
  else
    h2load -c8 -n"$n" "https://$NAME:$port/"
  fi | awk '/^requests:/ { if ($8 + 0 != $2 + 0) print "h2load: " $0 > "/dev/stderr" }'
}

# counted NAME PROTO PORT N: the instructions the server ran for N requests.
counted() {
  local name=$1 proto=$2 port=$3 n=$4 pid file
  pid=$(pid_of "$name")
  callgrind_control -z "$pid" >/dev/null 2>&1
  load "$proto" "$port" "$n"
  rm -f "$WORK"/cg/"$name".*.[0-9]*
  callgrind_control -d "$pid" >/dev/null 2>&1
  for _ in $(seq 100); do
    file=$(ls "$WORK"/cg/"$name".*.[0-9]* 2>/dev/null | head -1)
    [[ -n $file ]] && break
    sleep 0.1
  done
  sleep 0.5  # the dump is written in one go, but give it a moment
  callgrind_annotate "$file" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }'
}

declare -A IR=()
for name in tc nginx haproxy; do
  for proto in h1 h2; do
    case $name:$proto in
      tc:h1) port=80 ;; tc:h2) port=443 ;; nginx:h1) port=8080 ;; nginx:h2) port=8443 ;;
      haproxy:h1) port=9080 ;; haproxy:h2) port=9443 ;;
    esac
    echo "counting $name $proto..." >&2
    load "$proto" "$port" 200  # warm: upstream connections open, caches filled
    a=$(counted "$name" "$proto" "$port" "$N1")
    b=$(counted "$name" "$proto" "$port" "$N2")
    IR[$name:$proto]=$(awk -v a="$a" -v b="$b" -v n=$((N2 - N1)) 'BEGIN { printf "%.0f", (b - a) / n }')
  done
done

printf '\n%-9s %14s %14s %14s\n' proto tc-proxy nginx haproxy
for proto in h1 h2; do
  printf '%-9s %14s %14s %14s\n' "$proto" "${IR[tc:$proto]}" "${IR[nginx:$proto]}" "${IR[haproxy:$proto]}"
done
echo
echo "user-space instructions (callgrind Ir) per proxied request, one event loop each; the kernel's"
echo "work for the syscalls is not in them."
# The namespace clean-up waits for the stopped servers, whose exit statuses are not ours.
set +e
