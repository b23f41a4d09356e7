#!/usr/bin/env bash
# Builds tc-proxy and runs every test: a warnings-as-errors release build with the whole
# suite (unit, integration, end-to-end in namespaces, packaging), then an
# AddressSanitizer + UndefinedBehaviorSanitizer build with the suite again.
# Run as root (the end-to-end tests use mount and network namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

run_suite() {
  local dir=$1
  ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$jobs"
}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTC_WERROR=ON
ninja -C build -j "$jobs"
run_suite build
bash tests/packaging/run.sh build

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTC_WERROR=ON -DTC_SANITIZE=address
ninja -C build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan
# Every fuzz target briefly (clang, ASan + UBSan); fuzz/README.md has the long runs.
bash scripts/fuzz.sh 20
echo "all test suites passed"
