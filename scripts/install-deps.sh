#!/usr/bin/env bash
# Installs the Debian 12 packages tc-proxy needs, and nothing else.
#   scripts/install-deps.sh            building (scripts/build-release.sh) and running the server
#   scripts/install-deps.sh --tests    also what scripts/test.sh needs
#   scripts/install-deps.sh --bench    also the load generators and peers of bench/
# The options combine. Runs apt-get update only when something is missing. It never starts,
# stops, enables, disables or reconfigures a service.
set -euo pipefail

usage() {
  echo "usage: $0 [--tests] [--bench]" >&2
  exit 2
}

packages=(
  # build
  cmake ninja-build g++ libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libnghttp2-dev libssl-dev zlib1g-dev libzstd-dev libbrotli-dev libsystemd-dev
  # cluster mode: the Redis client library (libhiredis0.14 at run time)
  libhiredis-dev
  # HTTP/3: QUIC (ngtcp2, its crypto on GnuTLS: OpenSSL 3.0 has no QUIC API) and HTTP/3 + QPACK
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev libgnutls28-dev
  # run: file types of static files, CA certificates of the ACME authority and HTTPS upstreams
  media-types ca-certificates
  # the profile-guided build's training run (scripts/build-release.sh): h2load is its client,
  # a small Python server its upstream
  nghttp2-client python3
)
bench=0
for arg in "$@"; do
  case $arg in
    --tests)
      # unit tests, real clients, an ACME test CA, WebSocket peers, namespaces, packaging checks,
      # fuzzing, the cluster tests' Redis (each test starts its own server)
      packages+=(
        libgtest-dev curl nghttp2-client pebble python3 python3-websockets python3-prometheus-client openssl iproute2
        util-linux dpkg-dev file man-db logrotate clang libclang-rt-14-dev redis-server
        ngtcp2-client
      )
      ;;
    --bench)
      packages+=(wrk nghttp2-client nginx-light haproxy curl python3 openssl iproute2 util-linux h2o linux-perf valgrind nodejs)
      bench=1
      ;;
    *) usage ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The benchmarks run their own nginx, HAProxy and h2o in private namespaces and need no service.
# Debian starts the services of packages it installs, and nginx's default site takes port 80:
# say so, and leave the service to the operator.
if ((bench)) && command -v systemctl >/dev/null; then
  for svc in nginx haproxy h2o; do
    if systemctl is-active --quiet "$svc" 2>/dev/null; then
      echo "note: the $svc service is running; the benchmarks do not need it. On a machine" \
        "that runs tc-proxy on ports 80 and 443, stop it yourself: systemctl disable --now $svc" >&2
    fi
  done
fi
