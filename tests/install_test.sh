#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, builds an outside C
# program against it twice (with pkg-config and with find_package) and runs
# the installed kelv tool.
set -euo pipefail
build_dir=$1 src_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libquintrel-lanternhall-item-store.so' | head -1)")
test -L "$libdir/libquintrel-lanternhall-item-store.so"
test -e "$libdir/libquintrel-lanternhall-item-store.so.1"

echo "-- pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
cc -std=c99 -Wall -Werror -o "$work/consumer_pc" "$src_dir/tests/install/consumer.c" \
   $(pkg-config --cflags --libs quintrel-lanternhall-item-store)
LD_LIBRARY_PATH=$libdir "$work/consumer_pc"

echo "-- find_package"
cmake -S "$src_dir/tests/install" -B "$work/consumer_build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer_build" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/consumer_build/consumer"
echo "-- kelv"
test -x "$prefix/bin/kelv"
test -f "$prefix/include/kelv.hpp"
# It finds the installed library, not the build tree's.
resolved=$(ldd "$prefix/bin/kelv" | awk '/libquintrel-lanternhall-item-store/ {print $3}')
[ "$(realpath "$resolved")" = "$(realpath "$libdir/libquintrel-lanternhall-item-store.so.1")" ]
"$prefix/bin/kelv" --help | head -1
"$prefix/bin/kelv" --dir "$work/store" set greeting "from the installed kelv"
"$prefix/bin/kelv" --dir "$work/store" get greeting
echo "install test passed"
