# Helpers for benchmarks that run the real tc-proxy on its real ports and paths in a private
# network and mount namespace. Source this file; call pns_enter "$@" first thing.

# Re-runs the calling script inside new mount and network namespaces (needs root); returns
# only inside them.
pns_enter() {
  if [[ "${TC_BENCH_IN_NS:-}" == 1 ]]; then
    return 0
  fi
  if [[ $(id -u) != 0 ]]; then
    echo "run as root: the benchmark needs private mount and network namespaces" >&2
    exit 1
  fi
  TC_BENCH_IN_NS=1 exec unshare --mount --net --propagation private -- bash "$0" "$@"
}

# Loopback up; empty private copies of the server's directories; an /etc/hosts that names the
# given host names on 127.0.0.1. Everything mounted here vanishes with the namespace.
pns_private_dirs() {
  ip link set lo up
  local d
  for d in /etc/tallowcrest-proxy /var/log/tallowcrest-proxy /var/run; do
    mkdir -p "$d"
    mount -t tmpfs tmpfs "$d"
  done
  mkdir -p /etc/tallowcrest-proxy/sites-available /etc/tallowcrest-proxy/sites-enabled
  local hosts
  hosts=$(mktemp /tmp/tc-bench-hosts.XXXXXX)
  { cat /etc/hosts; echo "127.0.0.1 $*"; } > "$hosts"
  mount --bind "$hosts" /etc/hosts
}

# pns_enable_site NAME CONTENT: writes and enables a site file.
pns_enable_site() {
  printf '%s\n' "$2" > "/etc/tallowcrest-proxy/sites-available/$1.conf"
  ln -sf "../sites-available/$1.conf" "/etc/tallowcrest-proxy/sites-enabled/$1.conf"
}

# pns_wait_port PORT: waits up to 10 s for a listener on 127.0.0.1:PORT.
pns_wait_port() {
  local i
  for i in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# pns_status_kb FIELD PID...: the sum of a /proc/PID/status field (VmHWM, VmRSS) in KiB.
pns_status_kb() {
  local field=$1 pid sum=0 v
  shift
  for pid in "$@"; do
    v=$(awk -v f="$field:" '$1 == f {print $2}' "/proc/$pid/status" 2>/dev/null)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}

# pns_tree PID: the process and its children (nginx master and workers).
pns_tree() {
  echo "$1" $(pgrep -P "$1")
}
