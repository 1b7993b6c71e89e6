#!/usr/bin/env bash
# Sets up the machine, builds the library and runs the whole test suite twice:
# a plain build and one under AddressSanitizer (leak checking on) and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 900)
}

echo "== plain build =="
run_suite build
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DKELV_SANITIZE=ON -DKELV_BUILD_BENCH=OFF
echo "== fuzz targets (short, bounded runs) =="
bash tools/fuzz.sh short
echo "== all test suites passed =="
