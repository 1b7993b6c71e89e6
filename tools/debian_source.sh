#!/usr/bin/env bash
# Prints a deb822 stanza for another suite of the Debian archive this machine
# already uses, so that fetching from it goes through whatever mirror or proxy
# apt is configured with:
#   tools/debian_source.sh <apt etc dir> <codename> <suite>
# The archive is the first enabled "deb" entry, in apt's order (sources.list,
# then sources.list.d/*.list and *.sources by name), whose suites include the
# machine's codename itself (so not <codename>-security, -updates, ...). Its
# first URI and its Signed-By are kept; only the suite changes. Exits 1 when
# there is no such entry.
set -euo pipefail

apt_dir=$1 codename=$2 suite=$3

source_files() {
  [ -f "$apt_dir/sources.list" ] && echo "$apt_dir/sources.list"
  local f
  for f in "$apt_dir"/sources.list.d/*; do
    case $f in *.list | *.sources) [ -f "$f" ] && echo "$f" ;; esac
  done
  return 0
}

# One-line entries: deb [options] uri suite component...
from_one_line() {
  awk -v codename="$codename" '
    { sub(/#.*/, "") }
    $1 != "deb" { next }
    {
      opts = ""; i = 2
      if ($2 ~ /^\[/) {
        while (i <= NF) { opts = opts " " $i; if ($i ~ /\]$/) { i++; break } i++ }
      }
      if ($(i + 1) != codename) next
      signed = ""
      if (match(opts, /signed-by=[^] ]+/)) signed = substr(opts, RSTART + 10, RLENGTH - 10)
      print $i "\t" signed
      exit
    }' "$1"
}

# deb822 stanzas. A Signed-By may hold an embedded key over continuation
# lines; those are kept as they are.
from_deb822() {
  awk -v codename="$codename" '
    function flush() {
      if (types ~ /(^| )deb( |$)/ && enabled != "no" && (" " suites " ") ~ (" " codename " ") && uris != "") {
        split(uris, u, " ")
        print u[1] "\t" signed
        found = 1
        exit
      }
      types = suites = uris = signed = enabled = field = ""
    }
    /^#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ { if (field == "signed-by") signed = signed "\n" $0; next }
    {
      field = tolower(substr($0, 1, index($0, ":") - 1))
      value = substr($0, index($0, ":") + 1)
      gsub(/^[ \t]+|[ \t]+$/, "", value)
      gsub(/[ \t]+/, " ", value)
      if (field == "types") types = value
      else if (field == "suites") suites = value
      else if (field == "uris") uris = value
      else if (field == "signed-by") signed = value
      else if (field == "enabled") enabled = tolower(value)
    }
    END { if (!found) flush() }' "$1"
}

found=""
while read -r file; do
  case $file in
    *.sources) found=$(from_deb822 "$file") ;;
    *) found=$(from_one_line "$file") ;;
  esac
  [ -n "$found" ] && break
done < <(source_files)

if [ -z "$found" ]; then
  echo "no enabled Debian entry for suite '$codename' in $apt_dir" >&2
  exit 1
fi
uri=${found%%$'\t'*}
signed=${found#*$'\t'}
echo "Types: deb"
echo "URIs: $uri"
echo "Suites: $suite"
echo "Components: main"
[ -n "$signed" ] && echo "Signed-By: $signed"
exit 0
