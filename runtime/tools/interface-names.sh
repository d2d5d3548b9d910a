#!/bin/sh
# Prints, one a line and sorted, the names that the runtime library must
# export: every function and data object that a header of the runtime marks
# TAL_API (the public headers in include/ and the internal ones under src/
# that modules and tests reach). The headers are run through the
# preprocessor with TAL_API replaced by a marker, so names made by macros
# come out as the compiler sees them.
#
# usage: interface-names.sh CXX RUNTIME_DIR [--map OUT | --hidden OUT STABLE_NAMES]
# With --map, writes them to OUT as a linker version script instead (OUT
# is left alone when it would not change, so builds stay incremental).
# With --hidden, writes OUT as the header of the stable build mode that
# poisons every name not listed in STABLE_NAMES (one name a line).
set -eu
cxx=$1
runtime=$(CDPATH= cd -- "$2" && pwd)
map=
hidden=
stable=
if [ "${3-}" = --map ]; then map=$4; fi
if [ "${3-}" = --hidden ]; then hidden=$4; stable=$5; fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

{
    echo '#include "Tal.h"'
    for header in "$runtime"/include/*.h; do
        printf '#include "%s"\n' "$header"
    done
    grep -rl --include='*.h' 'TAL_API' "$runtime/src" | LC_ALL=C sort | while IFS= read -r header; do
        printf '#include "%s"\n' "$header"
    done
} > "$tmp/all.cpp"

"$cxx" -std=c++20 -E -P -DTAL_API=__tal_interface__ -DTAL_BUILD_CORE -DTAL_LISTING_NAMES \
    -I "$runtime/include" -I "$runtime/src" "$tmp/all.cpp" > "$tmp/all.i"

# Each declaration runs from the marker to the next ';'. Attributes are
# dropped; a '(' after the name makes a function, '(*name)' a pointer to
# one, anything else is an object.
tr '\n' ' ' < "$tmp/all.i" | awk '
function drop_attributes(s,    i, depth, j, out) {
    out = ""
    while ((i = index(s, "__attribute__")) > 0) {
        out = out substr(s, 1, i - 1)
        s = substr(s, i + length("__attribute__"))
        depth = 0
        for (j = 1; j <= length(s); j++) {
            c = substr(s, j, 1)
            if (c == "(") depth++
            else if (c == ")") { depth--; if (depth == 0) break }
        }
        s = substr(s, j + 1)
    }
    return out s
}
{
    text = $0
    while ((i = index(text, "__tal_interface__")) > 0) {
        text = substr(text, i + length("__tal_interface__"))
        decl = substr(text, 1, index(text, ";") - 1)
        decl = drop_attributes(decl)
        p = index(decl, "(")
        if (p > 0) {
            head = substr(decl, 1, p - 1)
            rest = substr(decl, p + 1)
            if (match(rest, /^[ \t]*\*[ \t]*[A-Za-z_][A-Za-z0-9_]*[ \t]*\)/)) {
                name = substr(rest, RSTART, RLENGTH)
                sub(/^[ \t]*\*[ \t]*/, "", name)
                sub(/[ \t]*\)$/, "", name)
                print name
            } else {
                sub(/[ \t]+$/, "", head)
                match(head, /[A-Za-z_][A-Za-z0-9_]*$/)
                print substr(head, RSTART, RLENGTH)
            }
        } else {
            sub(/=.*/, "", decl)
            gsub(/\[[^]]*\]/, "", decl)
            sub(/[ \t]+$/, "", decl)
            match(decl, /[A-Za-z_][A-Za-z0-9_]*$/)
            print substr(decl, RSTART, RLENGTH)
        }
    }
}' | LC_ALL=C sort -u > "$tmp/names"

if [ -n "$hidden" ]; then
    LC_ALL=C sort -u "$stable" > "$tmp/stable"
    {
        echo "/* Written by runtime/tools/interface-names.sh: the names of the native"
        echo "   interface outside stable-names.txt, hidden from the stable build mode. */"
        LC_ALL=C comm -23 "$tmp/names" "$tmp/stable" | sed 's/.*/#undef &\n#pragma GCC poison &/'
    } > "$tmp/hidden"
    if [ -f "$hidden" ] && cmp -s "$tmp/hidden" "$hidden"; then exit 0; fi
    mv "$tmp/hidden" "$hidden"
    exit 0
fi
if [ -z "$map" ]; then
    cat "$tmp/names"
    exit 0
fi
{
    echo "/* Written by runtime/tools/interface-names.sh from the headers. */"
    echo "{"
    echo "  global:"
    sed 's/.*/    &;/' "$tmp/names"
    echo "  local:"
    echo "    *;"
    echo "};"
} > "$tmp/map"
if [ -f "$map" ] && cmp -s "$tmp/map" "$map"; then exit 0; fi
mv "$tmp/map" "$map"
