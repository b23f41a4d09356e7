# The reverse-proxy peers, configured once for bench/proxy.sh, bench/instructions.sh and
# bench/loop_passes.sh so all measure the same work: nginx on 8080/8443 and HAProxy on
# 9080/9443, each in front of the upstream on 127.0.0.1:8081 with its access log on. Peers at
# their best: nginx with upstream keepalive 64 per worker, keepalive_requests unbounded,
# reuseport; HAProxy with "http-reuse always".

# peer_nginx_conf DIR HOST CERT KEY WORKERS MASTER: writes DIR/nginx.conf; temporary files go
# under DIR/tmp, access lines to DIR/access.log. MASTER is on or off (off: one process).
peer_nginx_conf() {
  local dir=$1 host=$2 cert=$3 key=$4 workers=$5 master=$6
  mkdir -p "$dir/tmp"
  cat > "$dir/nginx.conf" <<CONF
daemon off; master_process $master; worker_processes $workers; pid $dir/pid; error_log stderr error;
events { worker_connections 20000; }
http {
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp; uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  access_log $dir/access.log;
  keepalive_requests 1000000;
  upstream up { server 127.0.0.1:8081; keepalive 64; }
  server {
    listen 127.0.0.1:8080 reuseport;
    listen 127.0.0.1:8443 ssl http2 reuseport;
    server_name $host;
    ssl_certificate $cert; ssl_certificate_key $key;
    location / {
      proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection "";
      proxy_set_header Host \$http_host;
      proxy_set_header X-Forwarded-For \$remote_addr; proxy_set_header X-Real-IP \$remote_addr;
    }
  }
}
CONF
}

# peer_haproxy_cfg FILE PEM THREADS [MAXCONN]: writes FILE; access lines go to stdout. PEM holds
# the certificate and its key.
peer_haproxy_cfg() {
  local file=$1 pem=$2 threads=$3 maxconn=${4:-}
  {
    echo "global"
    echo "  nbthread $threads"
    [[ -n $maxconn ]] && echo "  maxconn $maxconn"
    cat <<CFG
  log stdout format raw local0
defaults
  mode http
  log global
  option httplog
  timeout connect 10s
  timeout client 60s
  timeout server 60s
  http-reuse always
frontend plain
  bind 127.0.0.1:9080
  bind 127.0.0.1:9443 ssl crt $pem alpn h2,http/1.1
  option forwardfor
  default_backend up
backend up
  server up1 127.0.0.1:8081
CFG
  } > "$file"
}

# proxies_start TC_BIN [HAPROXY_MAXCONN]: a self-signed certificate for NAME (one for all
# three), the upstream on 8081 (nginx answering "ok"), then in front of it, on the server cores
# with a worker per core: tc-proxy on 80/443, nginx on 8080/8443, HAProxy on 9080/9443. Needs
# NAME and WORK; sets TC_PID, NGX_PID, HAP_PID and WORKERS. Fails (stopping a script under
# set -e) when a server does not come up, rather than leaving it to be measured.
proxies_start() {
  local tc_bin=$1 maxconn=${2:-}
  netns_cert "$NAME"
  chmod 700 "$NETNS_CERT_DIR"
  cp "$NETNS_CERT_DIR/$NAME.crt" "$WORK/crt.pem"
  cp "$NETNS_CERT_DIR/$NAME.key" "$WORK/key.pem"
  cat "$WORK/crt.pem" "$WORK/key.pem" > "$WORK/haproxy.pem"
  netns_ok_upstream "$WORK/up" 8081

  netns_site bench "server_name $NAME
location / {
    proxy http://127.0.0.1:8081
}"
  netns_spawn "${SERVER_PIN[@]}" "$tc_bin" 2>"$WORK/tc.err"
  TC_PID=$!
  netns_wait_port 80 && netns_wait_port 443 || return 1

  # The same worker count as tc-proxy's event loops.
  WORKERS=$("${SERVER_PIN[@]}" nproc)
  peer_nginx_conf "$WORK/ngx" "$NAME" "$WORK/crt.pem" "$WORK/key.pem" "$WORKERS" on
  netns_spawn "${SERVER_PIN[@]}" nginx -c "$WORK/ngx/nginx.conf" 2>"$WORK/ngx/err"
  NGX_PID=$!
  netns_wait_port 8080 && netns_wait_port 8443 || return 1

  peer_haproxy_cfg "$WORK/haproxy.cfg" "$WORK/haproxy.pem" "$WORKERS" "$maxconn"
  netns_spawn "${SERVER_PIN[@]}" haproxy -db -f "$WORK/haproxy.cfg" >"$WORK/haproxy.log" \
    2>"$WORK/haproxy.err"
  HAP_PID=$!
  netns_wait_port 9080 && netns_wait_port 9443 || return 1
}
