#!/usr/bin/env bash
# Compares the dynamic symbol table of the file store library with the
# functions its header declares: no more, no less, every one at KELVFS_1.0.
set -euo pipefail
header=$1 lib=$2

declared=$(grep -oE 'KELVFS_API[^;]*\bkelvfs_[a-z0-9_]+\(' "$header" |
           grep -oE 'kelvfs_[a-z0-9_]+\($' | tr -d '(' | sort -u)
exported=$(readelf --wide --dyn-syms "$lib" |
           awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $8 != "" && $5 != "LOCAL" {print $8}' |
           grep -v '^KELVFS_1\.0$' | sort -u)

fail=0
unversioned=$(echo "$exported" | grep -v '@@KELVFS_1\.0$' || true)
if [ -n "$unversioned" ]; then
  echo "exported outside KELVFS_1.0:"; echo "$unversioned"; fail=1
fi
names=$(echo "$exported" | sed 's/@@KELVFS_1\.0$//' | sort -u)
extra=$(comm -13 <(echo "$declared") <(echo "$names"))
missing=$(comm -23 <(echo "$declared") <(echo "$names"))
[ -z "$extra" ] || { echo "exported but not declared:"; echo "$extra"; fail=1; }
[ -z "$missing" ] || { echo "declared but not exported:"; echo "$missing"; fail=1; }
if [ $fail = 0 ]; then
  echo "exports match the header: $(echo "$declared" | wc -l) functions at KELVFS_1.0"
fi
exit $fail
