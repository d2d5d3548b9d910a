/* _stableprobe unit tuple. Level 1: None is the runtime's object, counts
   change inline, type checks read the object's head. */
#define TAL_STABLE_INTERFACE 1
#include "stableprobe.h"

namespace {

constexpr unsigned long TUPLE_SUBCLASS_FLAG = 1UL << 26;

TalObject *tuple_check(TalObject *, TalObject *obj) {
    obj = nullable(obj);
    if (refuse_null(obj)) return nullptr;
    return flag_result((TalType_GetFlags(Tal_TYPE(obj)) & TUPLE_SUBCLASS_FLAG) != 0);
}

TalObject *tuple_checkexact(TalObject *, TalObject *obj) {
    obj = nullable(obj);
    if (refuse_null(obj)) return nullptr;
    return flag_result(Tal_TYPE(obj) == &TalTuple_Type);
}

/* A failed size conversion is passed on as -1, for the runtime to refuse. */
TalObject *tuple_new(TalObject *, TalObject *obj) { return TalTuple_New(TalLong_AsSsize_t(obj)); }

TalObject *tuple_size(TalObject *, TalObject *obj) { return size_result(TalTuple_Size(nullable(obj))); }

/* The runtime reads size objects from the call: a size above the objects
   given is refused before it could read past them. */
TalObject *tuple_pack(TalObject *, TalObject *args) {
    Tal_ssize_t size;
    TalObject *first = nullptr, *second = nullptr;
    if (!TalArg_ParseTuple(args, "n|OO", &size, &first, &second)) return nullptr;
    Tal_ssize_t given = first == nullptr ? 0 : second == nullptr ? 1 : 2;
    if (size > given) {
        TalErr_Format(TalExc_ValueError, "size %zd is above the %zd objects given", size, given);
        return nullptr;
    }
    if (first == nullptr) return TalTuple_Pack(size);
    if (second == nullptr) return TalTuple_Pack(size, nullable(first));
    return TalTuple_Pack(size, nullable(first), nullable(second));
}

TalObject *tuple_getitem(TalObject *, TalObject *args) {
    TalObject *tuple;
    Tal_ssize_t index;
    if (!TalArg_ParseTuple(args, "On", &tuple, &index)) return nullptr;
    return borrowed_result(TalTuple_GetItem(nullable(tuple), index));
}

TalObject *tuple_getslice(TalObject *, TalObject *args) {
    TalObject *tuple;
    Tal_ssize_t low, high;
    if (!TalArg_ParseTuple(args, "Onn", &tuple, &low, &high)) return nullptr;
    return TalTuple_GetSlice(nullable(tuple), low, high);
}

/* An exact tuple is copied first, so the caller's tuple never changes;
   anything else is handed to the runtime itself. */
TalObject *tuple_setitem(TalObject *, TalObject *args) {
    TalObject *tuple, *value;
    Tal_ssize_t index;
    if (!TalArg_ParseTuple(args, "OnO", &tuple, &index, &value)) return nullptr;
    value = nullable(value);
    if (tuple != nullptr && Tal_TYPE(tuple) == &TalTuple_Type) {
        Tal_ssize_t n = TalTuple_Size(tuple);
        TalObject *copy = TalTuple_New(n);
        if (copy == nullptr) return nullptr;
        for (Tal_ssize_t i = 0; i < n; i++) {
            TalObject *item = TalTuple_GetItem(tuple, i);
            Tal_XINCREF(item);
            if (TalTuple_SetItem(copy, i, item) == -1) {
                Tal_DECREF(copy);
                return nullptr;
            }
        }
        Tal_XINCREF(value);
        if (TalTuple_SetItem(copy, index, value) == -1) {
            Tal_DECREF(copy);
            return nullptr;
        }
        return copy;
    }
    tuple = nullable(tuple);
    Tal_XINCREF(value);
    if (TalTuple_SetItem(tuple, index, value) == -1) return nullptr;
    return Tal_XNewRef(tuple);
}

TalMethodDef methods[] = {
    {"tuple_check", tuple_check, METH_O, nullptr},
    {"tuple_checkexact", tuple_checkexact, METH_O, nullptr},
    {"tuple_new", tuple_new, METH_O, nullptr},
    {"tuple_pack", tuple_pack, METH_VARARGS, nullptr},
    {"tuple_size", tuple_size, METH_O, nullptr},
    {"tuple_getitem", tuple_getitem, METH_VARARGS, nullptr},
    {"tuple_getslice", tuple_getslice, METH_VARARGS, nullptr},
    {"tuple_setitem", tuple_setitem, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int stableprobe_init_tuple(TalObject *module) { return TalModule_AddFunctions(module, methods) < 0 ? -1 : 0; }
