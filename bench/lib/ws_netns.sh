# Helpers for running the real tc-proxy on its real ports and paths in a private network and
# mount namespace. Source this file; call ws_enter_namespace first thing in a script.

# Re-runs the calling script inside new mount and network namespaces (needs root). Returns
# only inside the namespace.
ws_enter_namespace() {
  if [[ "${TC_BENCH_IN_NS:-}" == 1 ]]; then
    return 0
  fi
  if [[ $(id -u) != 0 ]]; then
    echo "run as root: the benchmark needs private mount and network namespaces" >&2
    exit 1
  fi
  TC_BENCH_IN_NS=1 exec unshare --mount --net -- "$0" "$@"
}

# Loopback up and empty, private copies of the server's directories. Mounts made here are
# private to the namespace and vanish with it.
ws_private_dirs() {
  ip link set lo up
  local d
  for d in /etc/tallowcrest-proxy /var/log/tallowcrest-proxy /var/run; do
    mkdir -p "$d"
    mount -t tmpfs tmpfs "$d"
  done
  mkdir -p /etc/tallowcrest-proxy/sites-available /etc/tallowcrest-proxy/sites-enabled
}

# ws_enable_site NAME CONTENT: writes and enables a site file.
ws_enable_site() {
  printf '%s\n' "$2" > "/etc/tallowcrest-proxy/sites-available/$1.conf"
  ln -sf "../sites-available/$1.conf" "/etc/tallowcrest-proxy/sites-enabled/$1.conf"
}

# ws_wait_port PORT: waits up to 10 s for a listener on 127.0.0.1:PORT.
ws_wait_port() {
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

# ws_median N1 N2 ...: the median of the numbers.
ws_median() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'
}
