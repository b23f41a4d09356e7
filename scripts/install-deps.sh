#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and benchmarking tc-proxy need.
# Runs apt-get update only when something is missing.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libnghttp2-dev libssl-dev zlib1g-dev libgtest-dev media-types
  # tests: real clients, an ACME test CA, WebSocket peers, packaging checks, fuzzing
  curl nghttp2-client pebble python3 python3-websockets openssl iproute2 util-linux
  dpkg-dev file man-db logrotate clang libclang-rt-14-dev
  # benchmarks
  wrk nginx-light haproxy
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
# The benchmark peers are installed, not run as services.
for svc in nginx haproxy; do
  systemctl disable --now "$svc" >/dev/null 2>&1 || true
done
