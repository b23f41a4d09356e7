#!/usr/bin/env bash
# HTTP/3 beside HTTP/2 over TLS on tc-proxy: one connection with up to 100 concurrent streams
# fetching the same 1 KiB static file, HTTP/3 driven by ngtcp2's client (gtlsclient; Debian's
# h2load has no HTTP/3) and HTTP/2 by h2load. Prints req/s and tc-proxy's CPU µs per request.
# Debian 12 has no peer server with HTTP/3 (its nginx and h2o lack it), so there is no peer row.
#
#   sudo bench/http3.sh            # REQUESTS=20000 to change the load
#
# Runs the real tc-proxy binary (build/tc-proxy, or $TC_PROXY_BINARY) on ports 80/443 inside
# private namespaces. gtlsclient is a test client, not a load generator: it costs more CPU than
# h2load and runs on the same cores, so the HTTP/3 req/s is a floor; CPU per request is the
# server's own and compares directly.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib/netns.sh"
. "$HERE/lib/costs.sh"
. "$HERE/lib/measure.sh"
netns_enter "$@"

TC_BIN=${TC_PROXY_BINARY:-$HERE/../build/tc-proxy}
REQUESTS=${REQUESTS:-20000}
HOST=bench.test
[ -x "$TC_BIN" ] || { echo "no tc-proxy binary at $TC_BIN" >&2; exit 2; }
command -v gtlsclient >/dev/null || { echo "gtlsclient (ngtcp2-client) is not installed" >&2; exit 2; }

WWW=$NETNS_ROOT/www
mkdir -p "$WWW"
head -c 1024 /dev/urandom > "$WWW/1k.bin"
netns_host "$HOST"
netns_cert "$HOST"
netns_site bench "server_name $HOST
location / {
    static $WWW
}"
TC_ACME_BACKGROUND=off netns_spawn "$TC_BIN" 2>"$NETNS_ROOT/tc-proxy.log"
TC_PID=$!
netns_wait_port 80 && netns_wait_port 443 || { cat "$NETNS_ROOT/tc-proxy.log"; exit 1; }
# The first TCP handshake for the name serves its certificate, which QUIC then uses too.
curl -sk --resolve "$HOST:443:127.0.0.1" -o /dev/null "https://$HOST/1k.bin"

# run LABEL COMMAND...: req/s and server CPU µs per request of one run of REQUESTS requests.
run() {
  local label=$1; shift
  local before after start end
  before=$(cpu_ticks "$TC_PID")
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || echo "$label: the client failed" >&2
  end=$(date +%s.%N)
  after=$(cpu_ticks "$TC_PID")
  printf '%-28s %10.0f %14s\n' "$label" "$(echo "$REQUESTS / ($end - $start)" | bc -l)" \
    "$(cpu_us_per_request "$before" "$after" "$REQUESTS")"
}

printf '%-28s %10s %14s\n' "1 KiB, 1 conn x 100 streams" "req/s" "CPU us/req"
run "HTTP/2 over TLS (h2load)" h2load -n "$REQUESTS" -c 1 -m 100 "https://$HOST/1k.bin"
run "HTTP/3 (gtlsclient)" gtlsclient -q --no-quic-dump --no-http-dump --exit-on-all-streams-close \
  -n "$REQUESTS" --max-streams-bidi=100 "$HOST" 443 "https://$HOST/1k.bin"
# Every request must have been answered for the figures to mean anything.
sleep 0.5
echo "requests answered (access lines): $(($(wc -l < "/var/log/tallowcrest-proxy/$HOST.log") - 1)) of $((2 * REQUESTS))"
