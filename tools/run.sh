#!/usr/bin/env bash
# Sets up the machine, builds the library and runs the example host.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target host_demo
./build/examples/host_demo
