#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a while.
#   scripts/fuzz.sh [seconds-per-target] [target...]
# Default 60 s per target. Seeds come from fuzz/corpus/<target>/; what the fuzzer learns goes
# to fuzz/out/corpus/<target>/ and crashes to fuzz/out/artifacts/. Fails on the first finding.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_site_file fuzz_helpers fuzz_acme_replies fuzz_http1 fuzz_answer fuzz_records)

cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build-fuzz -j "${FUZZ_JOBS:-$(nproc)}" "${targets[@]}"

mkdir -p fuzz/out/artifacts
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_target() {
  local t=$1 work=fuzz/out/corpus/$1 log=fuzz/out/$1.log
  mkdir -p "$work"
  # -timeout: one input taking longer is a hang; -rss_limit_mb: a leak or unbounded growth.
  build-fuzz/"$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix=fuzz/out/artifacts/"$t"- \
    "$work" fuzz/corpus/"$t" >"$log" 2>&1
}

# One target per core at a time; each reports when its batch is done.
parallel=${FUZZ_PARALLEL:-$(nproc)}
for ((i = 0; i < ${#targets[@]}; i += parallel)); do
  batch=("${targets[@]:i:parallel}")
  echo "== ${batch[*]} for ${secs}s"
  pids=()
  for t in "${batch[@]}"; do
    run_target "$t" &
    pids+=($!)
  done
  for j in "${!batch[@]}"; do
    t=${batch[j]}
    if ! wait "${pids[j]}"; then
      tail -n 60 "fuzz/out/$t.log"
      echo "fuzz target $t failed; input in fuzz/out/artifacts/, log in fuzz/out/$t.log"
      exit 1
    fi
    echo "$t:"
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "fuzz/out/$t.log" || true
  done
done
echo "fuzzing passed"
