#!/usr/bin/env bash
# Builds the concurrency tests with ThreadSanitizer (build-tsan) and runs them: reloads under
# load, cache, rate limiter and logger table under parallel use.
#   scripts/tsan.sh [gtest filter]      default: every concurrency test
set -euo pipefail
cd "$(dirname "$0")/.."
filter=${1:-*}
# -O1 -g1: TSan needs line tables for its reports, not full debug information.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTC_SANITIZE=thread \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
ninja -C build-tsan -j "${TSAN_JOBS:-$(nproc)}" concurrency_tests
# halt_on_error: the first race fails the run; second_deadlock_stack for readable reports.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  build-tsan/tests/concurrency_tests --gtest_filter="$filter"
echo "thread sanitizer run passed"
