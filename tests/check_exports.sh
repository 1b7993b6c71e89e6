#!/usr/bin/env bash
# Compares the dynamic symbol table of a release library with the functions
# its public header declares: no more, no less, every one at the library's
# version node. Usage: check_exports.sh HEADER LIB [PREFIX NODE], by default
# the item store's: prefix kelv (declared with KELV_API), node KELV_1.0.
set -euo pipefail
header=$1 lib=$2 prefix=${3:-kelv} node=${4:-KELV_1.0}
api=${prefix^^}_API
node_re=${node//./\\.}

declared=$(grep -oE "$api[^;]*\\b${prefix}_[a-z0-9_]+\\(" "$header" |
           grep -oE "${prefix}_[a-z0-9_]+\\(\$" | tr -d '(' | sort -u)
# Defined dynamic symbols other than the version node itself.
exported=$(readelf --wide --dyn-syms "$lib" |
           awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $8 != "" && $5 != "LOCAL" {print $8}' |
           grep -v "^$node_re\$" | sort -u)

fail=0
unversioned=$(echo "$exported" | grep -v "@@$node_re\$" || true)
if [ -n "$unversioned" ]; then
  echo "exported outside $node:"; echo "$unversioned"; fail=1
fi
names=$(echo "$exported" | sed "s/@@$node_re\$//" | sort -u)
extra=$(comm -13 <(echo "$declared") <(echo "$names"))
missing=$(comm -23 <(echo "$declared") <(echo "$names"))
[ -z "$extra" ] || { echo "exported but not declared:"; echo "$extra"; fail=1; }
[ -z "$missing" ] || { echo "declared but not exported:"; echo "$missing"; fail=1; }
if [ $fail = 0 ]; then
  echo "exports match the header: $(echo "$declared" | wc -l) functions at $node"
fi
exit $fail
