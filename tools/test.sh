#!/usr/bin/env bash
# Sets up the machine, builds the library and runs the whole test suite four
# times: with g++ plain, under AddressSanitizer (leak checking on) and UBSan,
# in the Release configuration packagers build, and with clang; then gives
# the fuzz targets a short run. Warnings are errors in every build here.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
jobs=${KELV_JOBS:-$(nproc)}
export KELV_WERROR=ON

# run_suite <build dir> <build type> [cmake options...]
run_suite() {
  local dir=$1 type=$2; shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DKELV_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 900)
}

echo "== g++: plain build =="
run_suite build RelWithDebInfo
echo "== g++: AddressSanitizer + UndefinedBehaviorSanitizer build =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan RelWithDebInfo -DKELV_SANITIZE=ON -DKELV_BUILD_BENCH=OFF
# Release has no debug information, so its suite skips the ABI check.
echo "== g++: Release build =="
run_suite build-release Release
echo "== clang: plain build =="
CC=clang CXX=clang++ run_suite build-clang RelWithDebInfo
echo "== fuzz targets (short, bounded runs) =="
bash tools/fuzz.sh short
echo "== all test suites passed =="
