#!/usr/bin/env bash
# tools/debian_source.sh against apt configurations of both formats: the
# stanza it prints must name the configured archive's address and key, with
# only the suite changed.
set -uo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect <name> <expected output> <expected status>: runs the tool on
# $work/<name>, whose files the caller wrote.
expect() {
  local name=$1 want=$2 want_rc=$3 got rc
  got=$(bash "$tool" "$work/$name" bookworm trixie 2>&1)
  rc=$?
  if [ "$got" != "$want" ] || [ "$rc" != "$want_rc" ]; then
    printf 'FAIL %s (status %s, wanted %s)\n--- got\n%s\n--- wanted\n%s\n' \
      "$name" "$rc" "$want_rc" "$got" "$want"
    failures=$((failures + 1))
  fi
}

stanza() {  # uri [signed-by]
  printf 'Types: deb\nURIs: %s\nSuites: trixie\nComponents: main' "$1"
  [ $# -gt 1 ] && printf '\nSigned-By: %s' "$2"
  return 0
}

fixture() {  # name relative-path: writes stdin there
  mkdir -p "$(dirname "$work/$1/$2")"
  cat >"$work/$1/$2"
}

# The stock Debian 12 layout, with a snapshot comment and -updates beside.
fixture stock sources.list.d/debian.sources <<'SRC'
Types: deb
# http://snapshot.debian.org/archive/debian/20250520T000000Z
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
expect stock "$(stanza http://deb.debian.org/debian /usr/share/keyrings/debian-archive-keyring.gpg)" 0

# Security first, a disabled entry, a source-only entry and a non-Debian file
# that sorts earlier; a mirror behind a proxy with several URIs is the one.
fixture skips sources.list.d/a-vendor.list <<'SRC'
deb https://packages.example.com/apt cloud-sdk-bookworm main
SRC
fixture skips sources.list.d/ignored.list.disabled <<'SRC'
deb http://wrong.example/debian bookworm main
SRC
fixture skips sources.list.d/mirror.sources <<'SRC'
Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main

Types: deb
URIs: http://disabled.example/debian
Suites: bookworm
Components: main
Enabled: no

Types: deb-src
URIs: http://src.example/debian
Suites: bookworm
Components: main

types:  deb   deb-src
uris: http://proxy.lan:3142/debian http://second.example/debian
suites: bookworm-updates   bookworm
components: main contrib
signed-by: /etc/apt/keyrings/mirror.gpg
SRC
expect skips "$(stanza http://proxy.lan:3142/debian /etc/apt/keyrings/mirror.gpg)" 0

# A key embedded in the entry keeps its continuation lines.
fixture embedded sources.list.d/debian.sources <<'SRC'
Types: deb
URIs: https://mirror.example/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL
 -----END PGP PUBLIC KEY BLOCK-----
SRC
expect embedded "$(printf '%s\n%s' "$(stanza https://mirror.example/debian)" \
  "Signed-By: 
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL
 -----END PGP PUBLIC KEY BLOCK-----")" 0

# One-line entries: comments, deb-src, options with signed-by among others.
fixture classic sources.list <<'SRC'
# deb http://commented.example/debian bookworm main
deb-src http://src.example/debian bookworm main
deb http://security.example/debian-security bookworm-security main
deb [ arch=amd64 signed-by=/usr/share/keyrings/mirror.gpg ] http://mirror.example/debian/ bookworm main contrib  # the mirror
SRC
expect classic "$(stanza http://mirror.example/debian/ /usr/share/keyrings/mirror.gpg)" 0

# No options: no Signed-By. sources.list is read before sources.list.d.
fixture plain sources.list <<'SRC'
deb http://proxy.lan:3142/debian bookworm main
SRC
fixture plain sources.list.d/debian.sources <<'SRC'
Types: deb
URIs: http://later.example/debian
Suites: bookworm
Components: main
SRC
expect plain "$(stanza http://proxy.lan:3142/debian)" 0

# sources.list without a match falls through to sources.list.d.
fixture fallthrough sources.list <<'SRC'
deb http://security.example/debian-security bookworm-security main
SRC
fixture fallthrough sources.list.d/debian.sources <<'SRC'
Types: deb
URIs: http://later.example/debian
Suites: bookworm
Components: main
SRC
expect fallthrough "$(stanza http://later.example/debian)" 0

# Nothing for the codename: refused, nothing printed but the reason.
fixture none sources.list <<'SRC'
deb http://deb.example/debian bullseye main
SRC
fixture none sources.list.d/debian.sources <<'SRC'
Types: deb
URIs: http://deb.example/debian
Suites: bookworm-backports
Components: main
SRC
expect none "no enabled Debian entry for suite 'bookworm' in $work/none" 1
mkdir -p "$work/empty"
expect empty "no enabled Debian entry for suite 'bookworm' in $work/empty" 1

[ "$failures" = 0 ] && echo "debian_source: all cases passed"
exit $((failures > 0))
