#!/bin/sh
# Checks that the stable build mode declares the stable names and hides
# the rest: each "ok" use compiles with TAL_STABLE_INTERFACE defined to the
# level given, each "hidden" use fails there but compiles without it (so
# the failure comes from the hidden names, not from a mistake in the use
# itself).
# Usage: check-stable-compile.sh <c++ compiler> <include dir> <generated include dir>
cxx=$1
include=$2
generated=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0

compiles() { # <level, or empty for the full interface> <expression>
    printf '#include "Tal.h"\nvoid probe(TalObject *o) { (void)o; (void)(%s); }\n' "$2" >"$dir/use.cpp"
    flag=${1:+-DTAL_STABLE_INTERFACE=$1}
    "$cxx" -std=c++20 -fsyntax-only $flag -I"$include" -I"$generated" "$dir/use.cpp" >/dev/null 2>&1
}

while read -r kind level expr; do
    case $kind in
    ok)
        if ! compiles "$level" "$expr"; then
            echo "stable level $level refuses a stable use: $expr"
            status=1
        fi
        ;;
    hidden)
        if ! compiles "" "$expr"; then
            echo "the full interface refuses: $expr"
            status=1
        elif compiles "$level" "$expr"; then
            echo "stable level $level accepts a name outside the stable list: $expr"
            status=1
        fi
        ;;
    esac
done <<'TABLE'
ok 1 TalFloat_AsDouble(o) + (TalFloat_FromDouble(1.0) != nullptr)
ok 1 TalLong_AsInt(o) + (TalLong_FromLong(1) != nullptr)
ok 1 TalErr_Format(TalExc_TypeError, "%d", 1) != TalErr_Occurred()
ok 1 TalObject_AsFileDescriptor(o)
ok 1 TalModule_Create2(nullptr, TAL_API_VERSION)
ok 1 Tal_None == &_Tal_NoneStruct
ok 1 Tal_TYPE(o) == &TalBytes_Type
ok 3 Tal_GetConstantBorrowed(Tal_CONSTANT_NONE) == Tal_None
ok 3 Tal_INCREF(o), Tal_DECREF(o), _Tal_IncRef(o), _Tal_DecRef(o)
ok 4 Tal_TYPE(o) == &TalList_Type
ok 4 (Tal_PACK_FULL_VERSION)(3, 14, 0, 0, 0) == Tal_PACK_VERSION(3, 14)
hidden 1 TalLong_GetInfo()
hidden 1 TalErr_SetObject(TalExc_TypeError, o)
hidden 1 TalExc_OSError
hidden 1 TalObject_GetIter(o)
hidden 1 TalFile_NewStdPrinter(1)
hidden 1 TalModule_AddObjectRef(o, "x", o)
hidden 1 TalUnicode_New(1, 127)
hidden 3 TalMem_RawMalloc(1)
hidden 3 _TalTuple_Resize(&o, 1)
hidden 4 TalList_Extend(o, o)
hidden 4 TalCFunction_New(nullptr, o)
TABLE
exit $status
