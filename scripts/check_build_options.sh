#!/usr/bin/env bash
# Configures, builds and tests every meaningful combination of the build options (VELK_BUILD_GUI,
# VELK_BUILD_TESTS, VELK_BUILD_BENCH, VELK_FUZZ, VELK_SANITIZE), each in build/options/<name>.
# Too slow for CI; run it by hand after touching CMakeLists.txt or a folder's place in it.
#   scripts/check_build_options.sh [NAME...]     (no names: every combination)
# JOBS (default 3) compiler jobs; VELK_OPTIONS_NO_TESTS=1 builds without running ctest.
# Prints one line per combination and ends non-zero when one of them failed; the logs are in
# build/options/<name>.log.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

JOBS="${JOBS:-3}"
ROOT="build/options"
mkdir -p "$ROOT"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$PWD")}"
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"

# name | compiler (gcc or clang) | options | targets ("all" or a list) | what to run after the
# build: ctest (every test), ctest:REGEX (the tests matching it), fuzz (each fuzz target briefly),
# installable (the install folder's files are in the build folder) or - (nothing). Sanitizer
# builds of the tests are left to scripts/test.sh.
COMBINATIONS=(
  "nogui-tests-bench|gcc|-DVELK_BUILD_GUI=OFF -DVELK_BUILD_TESTS=ON -DVELK_BUILD_BENCH=ON|all|ctest"
  "gui-tests-bench|gcc|-DVELK_BUILD_GUI=ON -DVELK_BUILD_TESTS=ON -DVELK_BUILD_BENCH=ON|all|ctest"
  "gui|gcc|-DVELK_BUILD_GUI=ON -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCH=OFF|all|-"
  "nogui|gcc|-DVELK_BUILD_GUI=OFF -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCH=OFF|all|-"
  "gui-bench|gcc|-DVELK_BUILD_GUI=ON -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCH=ON|all|-"
  "nogui-bench|gcc|-DVELK_BUILD_GUI=OFF -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCH=ON|all|-"
  "clang-fuzz|clang|-DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE=ON -DVELK_FUZZ=ON -DVELK_BUILD_GUI=OFF -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCH=OFF|all|fuzz"
  "clang-fuzz-tests|clang|-DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE=ON -DVELK_FUZZ=ON -DVELK_BUILD_GUI=OFF -DVELK_BUILD_TESTS=ON -DVELK_BUILD_BENCH=OFF|fuzz_replay velk_fuzz_programs|ctest:^FuzzReplay[.]"
  "clang-gui-tests|clang|-DVELK_BUILD_GUI=ON -DVELK_BUILD_TESTS=ON -DVELK_BUILD_BENCH=OFF|all|ctest"
  # The whole build as a part of another one (the outer project in tests/subproject adds it with
  # add_subdirectory); its programs and their files land in the added project's build folder.
  "subproject|gcc|-DVELK_BUILD_GUI=ON -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCH=OFF|all|installable"
)

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"

run_ctest() {
  local dir="$1" regex="${2:-}"
  local ctest=(ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 300)
  [ -z "$regex" ] || ctest+=(-R "$regex")
  if command -v xvfb-run >/dev/null 2>&1; then
    xvfb-run -a -s "-screen 0 1280x1024x24" "${ctest[@]}"
  else
    "${ctest[@]}"
  fi
}

# One combination: configure, build, then its check; prints the stage that failed, if one did.
check_one() {
  local name="$1" compiler="$2" options="$3" targets="$4" after="$5"
  local dir="$ROOT/$name" compilers build
  if [ "$compiler" = clang ]; then
    compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
  else
    compilers=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++)
  fi
  local source=.
  [ "$name" != subproject ] || source=tests/subproject
  # shellcheck disable=SC2086
  cmake -S "$source" -B "$dir" -G Ninja "${compilers[@]}" $options || { echo configure; return 1; }
  build=(cmake --build "$dir" -j "$JOBS")
  # shellcheck disable=SC2206
  [ "$targets" = all ] || build+=(--target $targets)
  "${build[@]}" || { echo build; return 1; }
  case "$after" in
    ctest) [ -n "${VELK_OPTIONS_NO_TESTS:-}" ] || run_ctest "$dir" || { echo ctest; return 1; } ;;
    ctest:*) [ -n "${VELK_OPTIONS_NO_TESTS:-}" ] || run_ctest "$dir" "${after#ctest:}" || { echo ctest; return 1; } ;;
    fuzz) VELK_FUZZ_BUILD_DIR="$dir" FUZZ_JOBS="$JOBS" bash scripts/fuzz.sh 5 || { echo fuzz; return 1; } ;;
    installable)
      for file in velk_ksef velk_ksef_api exe_release.json certs/velk_ca_bundle.pem schemas/fa3.xsd app/warsaw.tzif; do
        [ -f "$dir/velk/$file" ] || { echo "installable: no $file in $dir/velk"; return 1; }
      done ;;
  esac
  return 0
}

failed=0
for combination in "${COMBINATIONS[@]}"; do
  IFS='|' read -r name compiler options targets after <<<"$combination"
  if [ "$#" -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  log="$ROOT/$name.log"
  start=$(date +%s)
  if check_one "$name" "$compiler" "$options" "$targets" "$after" >"$log" 2>&1; then
    printf '%-20s %-6s ok (%s s)  %s | %s | %s\n' "$name" "$compiler" "$(( $(date +%s) - start ))" "$options" "$targets" "$after"
  else
    printf '%-20s %-6s FAILED at %s (%s s), see %s\n' "$name" "$compiler" "$(tail -n 1 "$log")" \
      "$(( $(date +%s) - start ))" "$log"
    failed=1
  fi
done
exit "$failed"
