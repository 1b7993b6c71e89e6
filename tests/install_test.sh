#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, builds an outside C
# program against it twice (with pkg-config and with find_package), does the
# same with the file store's C host example, and runs the installed kelv
# tool.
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
echo "-- file store"
test -L "$libdir/libquintrel-lanternhall-file-store.so"
test -e "$libdir/libquintrel-lanternhall-file-store.so.1"
test -f "$prefix/include/kelv_file_store.h"
example=$src_dir/filestore/examples/file_store_host.c
cc -std=c99 -Wall -Werror -pedantic -o "$work/fs_host_pc" "$example" \
   $(pkg-config --cflags --libs quintrel-lanternhall-file-store)
LD_LIBRARY_PATH=$libdir "$work/fs_host_pc" "$work/fs_store" | head -1
cmake -S "$src_dir/filestore/tests/install" -B "$work/fs_consumer_build" \
      -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/fs_consumer_build" >/dev/null
# The second run, by the find_package build, finds the first run's commit.
LD_LIBRARY_PATH=$libdir "$work/fs_consumer_build/file_store_host" "$work/fs_store" |
  grep '^run 2 saved'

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
