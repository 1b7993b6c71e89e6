#!/usr/bin/env bash
# Rewrites the ABI baseline abi/kelv.abi from a fresh release build with
# debug information. Run it when the exported ABI changes on purpose, review
# `git diff abi/kelv.abi`, and commit it with the change.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v abidw >/dev/null || bash tools/setup.sh
dir=build-abi
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELV_SANITIZE=OFF -DKELV_BUILD_TESTS=OFF \
      -DKELV_BUILD_BENCH=OFF -DKELV_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target kelv
# shellcheck source=abi/abi_options.sh
. abi/abi_options.sh
lib=$(find "$dir" -maxdepth 1 -name 'libquintrel-lanternhall-item-store.so.*.*' | head -1)
abidw "${KELV_ABIDW_OPTS[@]}" --header-file include/kelv.h --out-file abi/kelv.abi "$lib"
echo "wrote abi/kelv.abi from $lib ($(grep -c '<elf-symbol ' abi/kelv.abi) symbols)"
