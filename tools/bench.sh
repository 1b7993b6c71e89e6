#!/usr/bin/env bash
# Runs the benchmark suite (the library, yyjson alone as the limit, and the
# nlohmann::json and SQLite peers) in one Release build and prints the table
# of ratios at 1x and 10x. The JSON results go to $KELV_BENCH_OUT
# (default build-bench/bench.json). Extra arguments go to kelv_bench, e.g.
# --benchmark_filter=load.
set -euo pipefail
cd "$(dirname "$0")/.."

KELV_WITH_PEERS=1 bash tools/setup.sh
# -O2, as the library ships (the default build type); NDEBUG as in Release.
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
      -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DKELV_BUILD_BENCH=ON -DKELV_BUILD_TESTS=OFF \
      -DKELV_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target kelv_bench >/dev/null

out=${KELV_BENCH_OUT:-build-bench/bench.json}
build-bench/bench/kelv_bench --benchmark_format=json "$@" >"$out"
python3 bench/ratios.py "$out"
