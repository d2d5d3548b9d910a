#!/bin/sh
# Checks that the stable build mode declares the stable names and hides
# the rest: each "ok" use compiles with TAL_STABLE_INTERFACE defined, each
# "hidden" use fails there but compiles without it (so the failure comes
# from the header filter, not from a mistake in the use itself).
# Usage: check-stable-compile.sh <c++ compiler> <include dir>
cxx=$1
include=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0

compiles() { # <extra flag or empty> <expression>
    printf '#include "Tal.h"\nvoid probe(TalObject *o) { (void)o; (void)(%s); }\n' "$2" >"$dir/use.cpp"
    "$cxx" -std=c++20 -fsyntax-only $1 -I"$include" "$dir/use.cpp" >/dev/null 2>&1
}

while read -r kind expr; do
    case $kind in
    ok)
        if ! compiles -DTAL_STABLE_INTERFACE "$expr"; then
            echo "stable mode refuses a stable use: $expr"
            status=1
        fi
        ;;
    hidden)
        if ! compiles "" "$expr"; then
            echo "the full interface refuses: $expr"
            status=1
        elif compiles -DTAL_STABLE_INTERFACE "$expr"; then
            echo "stable mode accepts a name outside the stable list: $expr"
            status=1
        fi
        ;;
    esac
done <<'TABLE'
ok TalFloat_AsDouble(o) + (TalFloat_FromDouble(1.0) != nullptr)
ok TalLong_AsInt(o) + (TalLong_FromLong(1) != nullptr)
ok TalErr_Format(TalExc_TypeError, "%d", 1) != TalErr_Occurred()
ok TalObject_AsFileDescriptor(o)
ok TalModule_Create2(nullptr, TAL_API_VERSION)
ok Tal_GetConstantBorrowed(Tal_CONSTANT_NONE) == Tal_None
ok Tal_INCREF(o), Tal_DECREF(o), _Tal_IncRef(o), _Tal_DecRef(o)
hidden TalLong_AsLong(o)
hidden TalFloat_FromString(o)
hidden TalErr_SetString(TalExc_TypeError, "x")
hidden TalExc_ValueError
hidden TalObject_GetIter(o)
hidden TalFile_GetLine(o, 0)
hidden TalModule_AddType(o, nullptr)
hidden TalUnicode_FromString("x")
hidden TalMem_Malloc(1)
hidden TalTuple_New(1)
hidden TalCFunction_New(nullptr, o)
TABLE
exit $status
