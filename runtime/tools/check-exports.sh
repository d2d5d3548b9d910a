#!/bin/sh
# Compares the names that libtalvo3.14 exports with the names its headers
# declare TAL_API (interface-names.sh) and fails on either difference: a
# declared name with no definition, or an exported name that no header
# declares.
#
# usage: check-exports.sh NM LIBRARY CXX RUNTIME_DIR
set -eu
nm=$1
library=$2
cxx=$3
runtime=$4

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

sh "$(dirname -- "$0")/interface-names.sh" "$cxx" "$runtime" > "$tmp/declared"
"$nm" -D --defined-only "$library" | awk '{ print $NF }' | LC_ALL=C sort -u > "$tmp/exported"

status=0
missing=$(LC_ALL=C comm -23 "$tmp/declared" "$tmp/exported")
extra=$(LC_ALL=C comm -13 "$tmp/declared" "$tmp/exported")
if [ -n "$missing" ]; then
    echo "declared TAL_API but not exported by $library:"
    printf '  %s\n' $missing
    status=1
fi
if [ -n "$extra" ]; then
    echo "exported by $library but declared by no header:"
    printf '  %s\n' $extra
    status=1
fi
[ "$status" -ne 0 ] || echo "$(wc -l < "$tmp/declared") names, all declared and exported"
exit "$status"
