# The reverse-proxy peers, configured once for bench/proxy.sh and bench/instructions.sh so both
# measure the same work: nginx on 8080/8443 and HAProxy on 9080/9443, each in front of the
# upstream on 127.0.0.1:8081 with its access log on. Peers at their best: nginx with upstream
# keepalive 64 per worker, keepalive_requests unbounded, reuseport; HAProxy with
# "http-reuse always".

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
