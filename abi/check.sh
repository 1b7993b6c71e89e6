#!/usr/bin/env bash
# Compares the committed ABI baseline with a built release library and fails
# on any difference: a changed, added or removed function or type of the
# public header. Usage: check.sh <source dir> <library file>
set -euo pipefail
src=$1 lib=$2
# shellcheck source=abi/abi_options.sh
. "$src/abi/abi_options.sh"
if ! command -v abidiff >/dev/null; then
    echo "abidiff not found: install abigail-tools (bash tools/setup.sh)" >&2
    exit 1
fi
# Without DWARF only the symbol names could be compared; the baseline is made
# from a build with debug information (RelWithDebInfo, the default).
if ! readelf -S "$lib" | grep -q '\.debug_info'; then
    echo "skipped: $lib has no debug information (build with -DCMAKE_BUILD_TYPE=RelWithDebInfo)"
    exit 77
fi
if abidiff "${KELV_ABIDIFF_OPTS[@]}" --hf2 "$src/include/kelv.h" "$src/abi/kelv.abi" "$lib"; then
    echo "ABI matches abi/kelv.abi"
    exit 0
fi
echo "the ABI differs from abi/kelv.abi (above). If the change is intended, run" >&2
echo "bash tools/update-abi.sh and commit abi/kelv.abi (see abi/README.md)." >&2
exit 1
