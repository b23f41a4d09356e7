#!/usr/bin/env bash
# Response compression: requests per second for one 20 KiB HTML page, served by a site
# without "gzip on" and by one with it, for each coding the client may ask for, both from a
# static location and forwarded to an upstream (nginx serving the same file).
#
#   sudo bench/compress.sh          # DURATION=10 CONNECTIONS=32 to change the load
#
# Runs the real tc-proxy binary (build/tc-proxy, or $TC_PROXY_BINARY) on port 80 inside
# private namespaces.
set -u
DURATION=${DURATION:-10} CONNECTIONS=${CONNECTIONS:-32} THREADS=${THREADS:-2}
HERE=$(cd "$(dirname "$0")" && pwd)
TC_BIN=${TC_PROXY_BINARY:-$HERE/../build/tc-proxy}
. "$HERE/lib/netns.sh"
. "$HERE/lib/measure.sh"
netns_enter "$@"

[ -x "$TC_BIN" ] || { echo "no tc-proxy binary at $TC_BIN" >&2; exit 2; }
command -v nginx >/dev/null || { echo "nginx is not installed" >&2; exit 2; }

# Real prose, so the codings see a realistic ratio (about 3:1), not a run of one byte.
WWW=$NETNS_ROOT/www
mkdir -p "$WWW" "$NETNS_ROOT/nginx"
{
  echo '<!doctype html><html><head><title>Licence</title></head><body>'
  sed 's/&/\&amp;/g; s/</\&lt;/g; s/^$/<\/p><p>/' /usr/share/common-licenses/GPL-3
} | head -c $((20 * 1024)) > "$WWW/page.html"
chmod -R a+rX "$NETNS_ROOT"

cat > "$NETNS_ROOT/nginx/nginx.conf" <<CONF
user root root;
worker_processes 1;
pid $NETNS_ROOT/nginx/nginx.pid;
error_log $NETNS_ROOT/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 100000;
    include /etc/nginx/mime.types;
    server { listen 8080; location /up/ { alias $WWW/; } }
}
CONF
netns_spawn nginx -c "$NETNS_ROOT/nginx/nginx.conf" -g 'daemon off;'

for site in plain zip; do
  netns_host "$site.test"
  flag=""
  [ "$site" = zip ] && flag="gzip on"
  netns_site "$site" "server_name $site.test
$flag
location /static/ {
    static $WWW
}
location /up/ {
    proxy http://127.0.0.1:8080
}"
done
netns_spawn "$TC_BIN" 2>"$NETNS_ROOT/tc-proxy.log"
netns_wait_port 80 && netns_wait_port 8080 || { cat "$NETNS_ROOT/tc-proxy.log"; exit 1; }

# Every answer decodes to the page before anything is measured; the sizes go in the table.
declare -A bytes
for coding in identity gzip br zstd; do
  for path in /static/page.html /up/page.html; do
    out=$(curl -s --compressed -H "Accept-Encoding: $coding" -o "$NETNS_ROOT/got" \
      -w '%{size_download}' "http://zip.test$path")
    cmp -s "$NETNS_ROOT/got" "$WWW/page.html" ||
      { echo "wrong answer for $coding $path" >&2; exit 1; }
    bytes[$coding]=$out
  done
done

run() { wrk_rps "$1" -t"$THREADS" -c"$CONNECTIONS" -d"${3:-$DURATION}"s -H "Accept-Encoding: $2"; }

echo "20 KiB HTML page: ${DURATION}s per run, $CONNECTIONS connections, $(nproc) cores"
echo "bytes on the wire: identity ${bytes[identity]}, gzip ${bytes[gzip]}," \
     "br ${bytes[br]}, zstd ${bytes[zstd]}"
table_header "gzip on" "no gzip"  # ratio: compressed over plain
for path in /static/page.html /up/page.html; do
  for coding in gzip br zstd; do
    run "http://plain.test$path" "$coding" 2 >/dev/null; run "http://zip.test$path" "$coding" 2 >/dev/null
    plain=$(run "http://plain.test$path" "$coding")
    zipped=$(run "http://zip.test$path" "$coding")
    table_row "${path%%/page.html} $coding" "$zipped" "$plain"
  done
done
