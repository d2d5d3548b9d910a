/* The built-in types and the iteration helpers of the builtins module.

   The builtins module object is made by the runtime at start-up; this file
   puts the built-in types, the constants and the functions that the object
   core itself relies on (iter and next, which reduce methods of iterators
   name) into it. */
#include "internal/state.h"

extern "C" int _TalBuiltins_AddCore(TalObject *dict);

namespace {

TalObject *builtin_iter(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("iter", nargs, 1, 2)) {
        return nullptr;
    }
    if (nargs == 1) {
        return TalObject_GetIter(args[0]);
    }
    if (!TalCallable_Check(args[0])) {
        TalErr_SetString(TalExc_TypeError, "iter(v, w): v must be callable");
        return nullptr;
    }
    return TalCallIter_New(args[0], args[1]);
}

TalObject *builtin_next(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("next", nargs, 1, 2)) {
        return nullptr;
    }
    TalObject *it = args[0];
    if (!TalIter_Check(it)) {
        TalErr_Format(TalExc_TypeError, "'%.200s' object is not an iterator", Tal_TYPE(it)->tp_name);
        return nullptr;
    }
    TalObject *item = Tal_TYPE(it)->tp_iternext(it);
    if (item != nullptr) {
        return item;
    }
    if (TalErr_Occurred()) {
        if (nargs < 2 || !TalErr_ExceptionMatches(TalExc_StopIteration)) {
            return nullptr;
        }
        TalErr_Clear();
    }
    if (nargs > 1) {
        return Tal_NewRef(args[1]);
    }
    TalErr_SetNone(TalExc_StopIteration);
    return nullptr;
}

TalMethodDef core_functions[] = {
    {"iter", _TalCFunction_CAST(builtin_iter), METH_FASTCALL,
     "iter($module, iterable, sentinel=<unrepresentable>, /)\n--\n\nGet an iterator from an object."},
    {"next", _TalCFunction_CAST(builtin_next), METH_FASTCALL,
     "next($module, iterator, default=<unrepresentable>, /)\n--\n\nReturn the next item from the iterator."},
    {nullptr, nullptr, 0, nullptr},
};

struct NamedObject {
    const char *name;
    TalObject *object;
};

}  // namespace

int _TalBuiltins_AddCore(TalObject *dict) {
    const NamedObject objects[] = {
        {"None", Tal_None},
        {"Ellipsis", Tal_Ellipsis},
        {"NotImplemented", Tal_NotImplemented},
        {"False", Tal_False},
        {"True", Tal_True},
        {"bool", (TalObject *)&TalBool_Type},
        {"memoryview", (TalObject *)&TalMemoryView_Type},
        {"bytearray", (TalObject *)&TalByteArray_Type},
        {"bytes", (TalObject *)&TalBytes_Type},
        {"classmethod", (TalObject *)&TalClassMethod_Type},
        {"complex", (TalObject *)&TalComplex_Type},
        {"dict", (TalObject *)&TalDict_Type},
        {"enumerate", (TalObject *)&TalEnum_Type},
        {"filter", (TalObject *)&TalFilter_Type},
        {"float", (TalObject *)&TalFloat_Type},
        {"frozenset", (TalObject *)&TalFrozenSet_Type},
        {"property", (TalObject *)&TalProperty_Type},
        {"int", (TalObject *)&TalLong_Type},
        {"list", (TalObject *)&TalList_Type},
        {"map", (TalObject *)&TalMap_Type},
        {"object", (TalObject *)&TalBaseObject_Type},
        {"range", (TalObject *)&TalRange_Type},
        {"reversed", (TalObject *)&TalReversed_Type},
        {"set", (TalObject *)&TalSet_Type},
        {"slice", (TalObject *)&TalSlice_Type},
        {"staticmethod", (TalObject *)&TalStaticMethod_Type},
        {"str", (TalObject *)&TalUnicode_Type},
        {"super", (TalObject *)&TalSuper_Type},
        {"tuple", (TalObject *)&TalTuple_Type},
        {"type", (TalObject *)&TalType_Type},
        {"zip", (TalObject *)&TalZip_Type},
    };
    for (const NamedObject &entry : objects) {
        if (TalDict_SetItemString(dict, entry.name, entry.object) < 0) {
            return -1;
        }
    }
    TalObject *name = TalUnicode_FromString("builtins");
    if (name == nullptr) {
        return -1;
    }
    for (TalMethodDef *def = core_functions; def->ml_name != nullptr; def++) {
        TalObject *func = TalCFunction_NewEx(def, nullptr, name);
        if (func == nullptr || TalDict_SetItemString(dict, def->ml_name, func) < 0) {
            Tal_XDECREF(func);
            Tal_DECREF(name);
            return -1;
        }
        Tal_DECREF(func);
    }
    Tal_DECREF(name);
    return 0;
}
