#!/usr/bin/env bash
# Sets up the machine, builds the library and runs the whole test suite:
# with g++ plain and under AddressSanitizer (leak checking on) and UBSan, and
# with clang; builds the Release configuration packagers use; then gives the
# fuzz targets a short run. Warnings are errors in every build here.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
jobs=${KELV_JOBS:-$(nproc)}
export KELV_WERROR=ON

configure() {
  local dir=$1 type=$2; shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DKELV_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

run_suite() {
  local dir=$1; shift
  configure "$dir" RelWithDebInfo "$@"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 900)
}

echo "== g++: plain build =="
run_suite build
echo "== g++: AddressSanitizer + UndefinedBehaviorSanitizer build =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DKELV_SANITIZE=ON -DKELV_BUILD_BENCH=OFF
echo "== clang: plain build =="
CC=clang CXX=clang++ run_suite build-clang
echo "== g++: Release build =="
configure build-release Release
echo "== fuzz targets (short, bounded runs) =="
bash tools/fuzz.sh short
echo "== all test suites passed =="
