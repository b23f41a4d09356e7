#!/usr/bin/env bash
# Static files, tc-proxy against nginx in one run: the same 1 KiB and 1 MiB files over
# HTTP/1.1 keep-alive (wrk) and HTTP/2 over TLS (h2load), access logging on for both.
#
#   sudo bench/static.sh            # DURATION=10 CONNECTIONS=32 STREAMS=16 to change the load
#
# Runs the real tc-proxy binary (build/tc-proxy, or $TC_PROXY_BINARY) on ports 80/443 inside
# private namespaces; nginx listens on 8080/8443 in the same namespace.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib/netns.sh"
. "$HERE/lib/measure.sh"
netns_enter "$@"

TC_BIN=${TC_PROXY_BINARY:-$HERE/../build/tc-proxy}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-32}
STREAMS=${STREAMS:-16}
THREADS=${THREADS:-2}
HOST=bench.test

[ -x "$TC_BIN" ] || { echo "no tc-proxy binary at $TC_BIN" >&2; exit 2; }
command -v nginx >/dev/null || { echo "nginx is not installed" >&2; exit 2; }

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
netns_spawn "$TC_BIN" 2>"$NETNS_ROOT/tc-proxy.log"
netns_wait_port 80 && netns_wait_port 443 || { cat "$NETNS_ROOT/tc-proxy.log"; exit 1; }

# nginx: the same files, a worker per core like tc-proxy's event loops, logging every request.
cat > "$NETNS_ROOT/nginx/nginx.conf" <<CONF
user root root;
worker_processes $(nproc);
pid $NETNS_ROOT/nginx/nginx.pid;
error_log $NETNS_ROOT/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log $NETNS_ROOT/nginx/access.log;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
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
netns_spawn nginx -c "$NETNS_ROOT/nginx/nginx.conf" -g 'daemon off;'
netns_wait_port 8080 && netns_wait_port 8443 || { cat "$NETNS_ROOT/nginx/error.log"; exit 1; }

# Both must answer with the file before anything is measured.
for url in "http://$HOST/1m.bin" "http://$HOST:8080/1m.bin"; do
  curl -sf "$url" | cmp -s - "$WWW/1m.bin" || { echo "wrong answer from $url" >&2; exit 1; }
done
for url in "https://$HOST/1m.bin" "https://$HOST:8443/1m.bin"; do
  curl -sf --http2 --cacert "$NETNS_CERT_DIR/$HOST.crt" "$url" | cmp -s - "$WWW/1m.bin" ||
    { echo "wrong answer from $url" >&2; exit 1; }
done

h1() { wrk_rps "$1" -t"$THREADS" -c"$CONNECTIONS" -d"${2:-$DURATION}"s; }
h2() { h2load_rps "$1" -t"$THREADS" -c"$CONNECTIONS" -m"$STREAMS" -D "${2:-$DURATION}"; }

echo "static files: ${DURATION}s per run, $CONNECTIONS connections, $(nproc) cores"
table_header tc-proxy nginx
for size in 1k 1m; do
  h1 "http://$HOST/$size.bin" 2 >/dev/null; h1 "http://$HOST:8080/$size.bin" 2 >/dev/null
  ours=$(h1 "http://$HOST/$size.bin")
  theirs=$(h1 "http://$HOST:8080/$size.bin")
  table_row "$size HTTP/1.1" "$ours" "$theirs"
done
for size in 1k 1m; do
  h2 "https://$HOST/$size.bin" 2 >/dev/null; h2 "https://$HOST:8443/$size.bin" 2 >/dev/null
  ours=$(h2 "https://$HOST/$size.bin")
  theirs=$(h2 "https://$HOST:8443/$size.bin")
  table_row "$size HTTP/2 TLS ($STREAMS str)" "$ours" "$theirs"
done
echo "access log lines: tc-proxy $(wc -l < /var/log/tallowcrest-proxy/$HOST.log)," \
     "nginx $(wc -l < "$NETNS_ROOT/nginx/access.log")"
