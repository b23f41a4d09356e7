# Runs a benchmark script inside private mount and network namespaces, so the real tc-proxy
# binary can take ports 80/443 and its fixed paths without touching the machine's own.
#
# Source this file and call `netns_enter "$@"` first thing. It re-executes the script under
# `unshare --mount --net` with loopback up, a fresh temporary root in $NETNS_ROOT, and
# directories of that root mounted over /etc/tallowcrest-proxy, /var/log/tallowcrest-proxy,
# /var/run and /etc/hosts. Processes started with netns_spawn are stopped on exit.

NETNS_PIDS=""

# Optional CPU split, for machines with cores to spare: SERVER_CPUS (a taskset list such as
# 0-3) holds the servers under test, LOAD_CPUS the load generators and the shared upstream, so
# a server's figures are its own and not what the load generator left it. Unset, everything
# shares every core, as on a small machine. Prefix a command with "${SERVER_PIN[@]}" or
# "${LOAD_PIN[@]}".
SERVER_PIN=()
LOAD_PIN=()
[[ -n ${SERVER_CPUS:-} ]] && SERVER_PIN=(taskset -c "$SERVER_CPUS")
[[ -n ${LOAD_CPUS:-} ]] && LOAD_PIN=(taskset -c "$LOAD_CPUS")

# bench_needs BINARY TOOL...: stops the benchmark unless the tc-proxy binary is built and every
# tool is installed.
bench_needs() {
  local bin=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
  done
  [[ -x $bin ]] || { echo "no tc-proxy binary at $bin (build it first)" >&2; exit 1; }
}

netns_enter() {
  if [ -z "${NETNS_INSIDE:-}" ]; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "needs root (private namespaces and bind mounts)" >&2
      exit 2
    fi
    export NETNS_INSIDE=1
    exec unshare --mount --net --propagation private bash "$0" "$@"
  fi
  ip link set lo up
  NETNS_ROOT=$(mktemp -d /tmp/tc-bench.XXXXXX)
  mkdir -p "$NETNS_ROOT"/{etc,log,run}
  mkdir -p /etc/tallowcrest-proxy /var/log/tallowcrest-proxy
  mount --bind "$NETNS_ROOT/etc" /etc/tallowcrest-proxy
  mount --bind "$NETNS_ROOT/log" /var/log/tallowcrest-proxy
  mount --bind "$NETNS_ROOT/run" /var/run
  cp /etc/hosts "$NETNS_ROOT/hosts"
  mount --bind "$NETNS_ROOT/hosts" /etc/hosts
  mkdir -p /etc/tallowcrest-proxy/sites-available /etc/tallowcrest-proxy/sites-enabled \
           /etc/tallowcrest-proxy/certs
  trap netns_cleanup EXIT
}

netns_cleanup() {
  local pid
  for pid in $NETNS_PIDS; do kill "$pid" 2>/dev/null; done
  for pid in $NETNS_PIDS; do wait "$pid" 2>/dev/null; done
  rm -rf "$NETNS_ROOT"
}

# netns_spawn CMD...: starts CMD in the background and remembers it for the clean-up.
netns_spawn() {
  "$@" &
  NETNS_PIDS="$NETNS_PIDS $!"
}

# netns_host NAME: NAME resolves to 127.0.0.1 inside the namespace.
netns_host() {
  echo "127.0.0.1 $1" >> /etc/hosts
}

# netns_wait_port PORT: waits up to 10 s for a listener on 127.0.0.1:PORT.
netns_wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# netns_site NAME CONTENT: writes sites-available/NAME.conf and enables it.
netns_site() {
  printf '%s\n' "$2" > "/etc/tallowcrest-proxy/sites-available/$1.conf"
  ln -sf "/etc/tallowcrest-proxy/sites-available/$1.conf" \
         "/etc/tallowcrest-proxy/sites-enabled/$1.conf"
}

# netns_cert NAME: a self-signed certificate for NAME in the certificate store (also used by
# peers: $NETNS_CERT_DIR/NAME.crt and .key).
NETNS_CERT_DIR=/etc/tallowcrest-proxy/certs
netns_cert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/CN=$1" -addext "subjectAltName=DNS:$1" \
    -keyout "$NETNS_CERT_DIR/$1.key" -out "$NETNS_CERT_DIR/$1.crt" 2>/dev/null
  chmod 600 "$NETNS_CERT_DIR/$1.key"
}

# The benchmarks' upstream: nginx answering "ok" to everything on 127.0.0.1:<port>, its files
# under <dir>; one worker, or UPSTREAM_WORKERS (on the load's cores when they are split off).
netns_ok_upstream() {
  local dir=$1 port=$2 workers=${UPSTREAM_WORKERS:-1} master=off
  (( workers > 1 )) && master=on  # without a master, nginx runs one process whatever the count
  mkdir -p "$dir/tmp"
  cat > "$dir/nginx.conf" <<CONF
daemon off; master_process $master; worker_processes $workers; pid $dir/pid; error_log stderr error;
events { worker_connections 4096; }
http {
  access_log off; client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp; uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$port reuseport; location / { return 200 "ok"; } }
}
CONF
  netns_spawn "${LOAD_PIN[@]}" nginx -c "$dir/nginx.conf" 2>"$dir/err"
  netns_wait_port "$port"
}
