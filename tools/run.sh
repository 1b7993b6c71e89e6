#!/usr/bin/env bash
# Sets up the machine, builds the library and the kelv command-line host, and
# runs a short kelv session in a fresh store directory: values, bookmarks with
# labels, playlists, a dump and a check.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target kelv_cli
kelv=$PWD/build/tools/kelv/kelv
store=$(mktemp -d)/store

k() {
    printf '$ kelv %s\n' "$*"
    "$kelv" --dir "$store" "$@"
}
# Runs kelv like k and also keeps its output in $last.
kk() {
    printf '$ kelv %s\n' "$*"
    last=$("$kelv" --dir "$store" "$@")
    printf '%s\n' "$last"
}

echo "== a kelv session in $store =="
k set theme dark
k set --type i64 volume 80
k set --type bool --scope roaming shuffle true
k get theme
k ls
k ls settings
k bookmark add point song-1 90500
k bookmark add ab song-1 61000 75250 --key chorus
k bookmark label chorus "mm:ss.fff"
k bookmark ls
kk playlist new "Road trip"
pl=$last
k playlist assign song-1 "$pl"
k playlist assign song-2 "$pl"
k playlist ls "$pl"
k dump --scope roaming --pretty
k check
echo
echo "kelv is ready: $kelv"
echo "  $kelv --help                 every command"
echo "  $kelv --dir $store ls"
echo "  without --dir it uses \${XDG_DATA_HOME:-~/.local/share}/quintrel-item-store"
