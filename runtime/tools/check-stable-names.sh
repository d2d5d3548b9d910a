#!/bin/sh
# Checks that every module built in the stable build mode links only
# against runtime names listed in stable-names.txt.
# Usage: check-stable-names.sh <nm> <stable-names.txt> <module.so>...
nm=$1
list=$2
shift 2
status=0
for module in "$@"; do
    for name in $("$nm" -u "$module" | awk '{print $NF}' | grep -E '^_?Tal'); do
        if ! grep -qx "$name" "$list"; then
            echo "$(basename "$module"): $name is not in the stable interface"
            status=1
        fi
    done
done
exit $status
