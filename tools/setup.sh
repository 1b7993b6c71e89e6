#!/usr/bin/env bash
# Installs what building and testing the item store needs, skipping whatever
# is already present. Safe to run again; changes nothing on a ready machine.
set -euo pipefail

need_apt=()
command -v cmake >/dev/null || need_apt+=(cmake)
command -v g++ >/dev/null || need_apt+=(g++)
command -v pkg-config >/dev/null || need_apt+=(pkg-config)
[ -f /usr/src/googletest/CMakeLists.txt ] || [ -f /usr/include/gtest/gtest.h ] || need_apt+=(googletest)
[ -f /usr/include/benchmark/benchmark.h ] || need_apt+=(libbenchmark-dev)
command -v abidw >/dev/null || need_apt+=(abigail-tools)
# The fuzz targets: clang with libFuzzer and the sanitizer runtimes.
command -v clang++ >/dev/null || need_apt+=(clang)
dpkg -s libclang-rt-14-dev >/dev/null 2>&1 || need_apt+=(libclang-rt-14-dev)
if [ "${KELV_WITH_PEERS:-0}" = 1 ]; then
  [ -f /usr/include/nlohmann/json.hpp ] || need_apt+=(nlohmann-json3-dev)
  [ -f /usr/include/sqlite3.h ] || need_apt+=(libsqlite3-dev)
fi

SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"

if [ ${#need_apt[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}"
fi

# yyjson: Debian 12 does not carry it; Debian 13's package depends only on
# libc6 and installs as it is. Fetch just those two .debs from Debian 13, from
# the archive apt already uses here (its mirror or proxy, its key), and
# install them with dpkg, so nothing else on the machine is upgraded.
if [ ! -f /usr/include/yyjson.h ]; then
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  tmp=$(mktemp -d)
  src="$tmp/sources.list.d"
  mkdir -p "$src" "$tmp/lists/partial" "$tmp/cache/archives/partial"
  bash "$(dirname "$0")/debian_source.sh" /etc/apt "$codename" trixie >"$src/trixie.sources"
  opts=(-o Dir::Etc::sourcelist=/dev/null -o Dir::Etc::sourceparts="$src"
        -o Dir::State::Lists="$tmp/lists" -o Dir::Cache="$tmp/cache")
  $SUDO apt-get "${opts[@]}" update -qq
  (cd "$tmp" && $SUDO apt-get "${opts[@]}" download libyyjson0 libyyjson-dev)
  $SUDO dpkg -i "$tmp"/libyyjson0_*.deb "$tmp"/libyyjson-dev_*.deb
  $SUDO rm -rf "$tmp"
fi
