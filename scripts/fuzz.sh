#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer + UndefinedBehaviorSanitizer)
# in build/fuzz and runs each for SECONDS (default 60), at most FUZZ_JOBS (default 3) at once.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# Seeds come from fuzz/corpus/<target>/ (read only); inputs the engine finds go to
# build/fuzz/corpus/<target>/, crash inputs to build/fuzz/artifacts/<target>/, logs to
# build/fuzz/logs/<target>.log. Ends non-zero when a target found a fault.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET="${1:-60}"
shift || true
JOBS="${FUZZ_JOBS:-3}"
# Absolute paths: some targets move their working directory.
BUILD_DIR="$(realpath -m "${VELK_FUZZ_BUILD_DIR:-build/fuzz}")"
SEEDS="$(pwd)/fuzz/corpus"

# clang and its runtime (libFuzzer among it) are needed here only, not by the normal build.
bash scripts/install-deps.sh clang libclang-rt-14-dev

export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVELK_SANITIZE=ON -DVELK_FUZZ=ON -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_GUI=OFF -DVELK_BUILD_BENCH=OFF >/dev/null
# The fuzz programs and what they link, nothing else.
cmake --build "$BUILD_DIR" -j "$(nproc)" --target velk_fuzz_programs

if [ "$#" -gt 0 ]; then
  TARGETS=("$@")
else
  TARGETS=()
  for f in fuzz/targets/*.cpp; do TARGETS+=("$(basename "$f" .cpp)"); done
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$BUILD_DIR/logs"

run_target() {
  local t="$1" rc
  rm -rf "$BUILD_DIR/artifacts/$t"
  mkdir -p "$BUILD_DIR/corpus/$t" "$BUILD_DIR/artifacts/$t"
  rm -f "$BUILD_DIR/logs/$t.rc"
  "$BUILD_DIR/fuzz/fuzz_$t" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$BUILD_DIR/artifacts/$t/" \
    "$BUILD_DIR/corpus/$t" "$SEEDS/$t" >"$BUILD_DIR/logs/$t.log" 2>&1 && rc=0 || rc=$?
  echo "$rc" >"$BUILD_DIR/logs/$t.rc"
}

for t in "${TARGETS[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  echo "fuzzing $t for ${SECONDS_PER_TARGET}s"
  run_target "$t" &
done
wait

status=0
printf '%-20s %12s  %s\n' target executions result
for t in "${TARGETS[@]}"; do
  rc="$(cat "$BUILD_DIR/logs/$t.rc" 2>/dev/null || echo 1)"
  runs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$BUILD_DIR/logs/$t.log" | tail -1 | awk '{print $2}')"
  if [ "$rc" -eq 0 ]; then
    result="no findings"
  else
    status=1
    result="FAULT (exit $rc): $(ls "$BUILD_DIR/artifacts/$t" | head -3 | tr '\n' ' ') see $BUILD_DIR/logs/$t.log"
  fi
  printf '%-20s %12s  %s\n' "$t" "${runs:-?}" "$result"
done
exit "$status"
