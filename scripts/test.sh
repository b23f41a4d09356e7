#!/usr/bin/env bash
# Builds tc-proxy and runs every test: a warnings-as-errors release build with the whole
# suite (unit, integration, end-to-end in namespaces, packaging), an AddressSanitizer +
# UndefinedBehaviorSanitizer build with the suite again, the concurrency tests under
# ThreadSanitizer, and every fuzz target for a minute.
# Run as root (the end-to-end tests use mount and network namespaces), after
# scripts/install-deps.sh --tests.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

run_suite() {
  local dir=$1
  ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$jobs"
}

# -g1: line tables are enough for test failures and cost far less to build than full -g.
# A tree configured by scripts/build-release.sh (tests off, profile-guided, link-time
# optimised) gets its tests back and goes back to a plain build.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTC_WERROR=ON -DTC_BUILD_TESTS=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DTC_PGO= -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF
ninja -C build -j "$jobs"
run_suite build
bash tests/packaging/run.sh build

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTC_WERROR=ON -DTC_SANITIZE=address
ninja -C build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan
bash scripts/tsan.sh
# Every fuzz target for a minute, one per core (clang, ASan + UBSan); fuzz/README.md has the
# long runs.
bash scripts/fuzz.sh 60
echo "all test suites passed"
