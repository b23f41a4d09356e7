# Shared helpers for the end-to-end tests: the real tc-proxy binary on its real ports and
# paths, inside private mount and network namespaces.
#
# Source this file; call e2e_enter "$@" first thing: it re-executes the script under
# `unshare --mount --net` with loopback up and temporary directories over the fixed paths.

E2E_PASSED=0
E2E_FAILED=0
E2E_SERVER_PIN=()

e2e_enter() {
  if [ -z "${E2E_INSIDE:-}" ]; then
    export E2E_INSIDE=1
    exec unshare --mount --net --propagation private bash "$0" "$@"
  fi
  ip link set lo up
  E2E_ROOT=$(mktemp -d /tmp/tc-e2e.XXXXXX)
  mkdir -p "$E2E_ROOT"/{etc,log,run,tmp}
  mount --bind "$E2E_ROOT/etc" /etc/tallowcrest-proxy 2>/dev/null || {
    mkdir -p /etc/tallowcrest-proxy && mount --bind "$E2E_ROOT/etc" /etc/tallowcrest-proxy; }
  mkdir -p /var/log/tallowcrest-proxy
  mount --bind "$E2E_ROOT/log" /var/log/tallowcrest-proxy
  mount --bind "$E2E_ROOT/run" /var/run
  cp /etc/hosts "$E2E_ROOT/hosts"
  mount --bind "$E2E_ROOT/hosts" /etc/hosts
  mkdir -p /etc/tallowcrest-proxy/sites-available /etc/tallowcrest-proxy/sites-enabled
  # Relative to this file, so scripts in bench/ find the build too.
  TC_BIN=${TC_PROXY_BINARY:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/tc-proxy}
  trap e2e_cleanup EXIT
}

e2e_cleanup() {
  e2e_stop_server
  [ -n "${E2E_EXTRA_PIDS:-}" ] && kill $E2E_EXTRA_PIDS 2>/dev/null
  rm -rf "$E2E_ROOT"
}

# e2e_site NAME CONTENT: writes sites-available/NAME.conf and enables it.
e2e_site() {
  printf '%s\n' "$2" > "/etc/tallowcrest-proxy/sites-available/$1.conf"
  ln -sf "/etc/tallowcrest-proxy/sites-available/$1.conf" "/etc/tallowcrest-proxy/sites-enabled/$1.conf"
}

e2e_start_server() {
  E2E_LOG="$E2E_ROOT/server.log"
  : > "$E2E_LOG"
  # E2E_SERVER_PIN (an array such as (taskset -c 0-1)) runs the server on chosen cores.
  "${E2E_SERVER_PIN[@]}" "$TC_BIN" "$@" 2>>"$E2E_LOG" &
  E2E_SERVER_PID=$!
  e2e_wait_port 80 && e2e_wait_port 443
}

e2e_stop_server() {
  if [ -n "${E2E_SERVER_PID:-}" ]; then
    kill "$E2E_SERVER_PID" 2>/dev/null
    wait "$E2E_SERVER_PID" 2>/dev/null
    E2E_SERVER_PID=
  fi
}

e2e_wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# e2e_wait_log PATTERN [SECONDS]
e2e_wait_log() {
  local n=$(( ${2:-5} * 10 ))
  for _ in $(seq 1 "$n"); do
    grep -q -- "$1" "$E2E_LOG" && return 0
    sleep 0.1
  done
  return 1
}

# A self-signed certificate for NAME in the certificate store.
e2e_cert() {
  local dir=/etc/tallowcrest-proxy/certs
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/CN=$1" -addext "subjectAltName=DNS:$1" \
    -keyout "$dir/$1.key" -out "$dir/$1.crt" 2>/dev/null
  chmod 600 "$dir/$1.key"
}

check() {
  local name=$1; shift
  if "$@"; then
    E2E_PASSED=$((E2E_PASSED + 1)); echo "ok   $name"
  else
    E2E_FAILED=$((E2E_FAILED + 1)); echo "FAIL $name"
    [ -n "${E2E_LOG:-}" ] && tail -n 20 "$E2E_LOG" | sed 's/^/     | /'
  fi
}

e2e_summary() {
  echo "$E2E_PASSED passed, $E2E_FAILED failed"
  [ "$E2E_FAILED" -eq 0 ]
}
