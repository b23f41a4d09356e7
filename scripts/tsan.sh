#!/usr/bin/env bash
# Builds the hardening tests with ThreadSanitizer (build-tsan) and runs the concurrency tests:
# reloads under load, cache, rate limiter and logger table under parallel use.
#   scripts/tsan.sh [gtest filter]      default: Concurrency.*
set -euo pipefail
cd "$(dirname "$0")/.."
filter=${1:-Concurrency.*}
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTC_SANITIZE=thread >/dev/null
ninja -C build-tsan -j "${TSAN_JOBS:-$(nproc)}" hardening_tests
# halt_on_error: the first race fails the run; second_deadlock_stack for readable reports.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  build-tsan/tests/hardening_tests --gtest_filter="$filter"
echo "thread sanitizer run passed"
