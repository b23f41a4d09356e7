#!/usr/bin/env bash
# Builds the tc-proxy binary to run (Release, link-time optimised) into BUILD_DIR (default
# build). Where it can, the build is profile-guided: an instrumented binary first serves a
# training load (scripts/pgo-train.sh), then the build is redone with its counts, which cuts
# the instructions of a proxied request by about a fifth. The training needs root (private
# namespaces), h2load and python3, all of them there after scripts/install-deps.sh; without
# them, or if the training fails, the binary is built without a profile and the script says so.
#   scripts/build-release.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}

# configure PGO LTO: the release build, profile stage PGO ('', generate or use).
configure() {
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTC_BUILD_TESTS=OFF -DTC_WERROR=OFF \
    -DTC_PGO="$1" -DCMAKE_INTERPROCEDURAL_OPTIMIZATION="$2" >/dev/null
}

trained=0
if [[ $(id -u) -eq 0 ]] && command -v h2load >/dev/null && command -v python3 >/dev/null &&
   command -v unshare >/dev/null; then
  # The instrumented binary needs no link-time optimisation: it only counts.
  configure generate OFF
  ninja -C "$dir" tc-proxy
  find "$dir" -name '*.gcda' -delete
  if scripts/pgo-train.sh "$dir/tc-proxy"; then
    trained=1
  else
    echo "note: the training run failed; building without a profile" >&2
  fi
else
  echo "note: profile-guided build skipped (needs root, h2load and python3: run" \
    "scripts/install-deps.sh as root); building without a profile" >&2
fi
if ((trained)); then configure use ON; else configure "" ON; fi
ninja -C "$dir" tc-proxy
echo "built $dir/tc-proxy ($( ((trained)) && echo profile-guided || echo without a profile))"
