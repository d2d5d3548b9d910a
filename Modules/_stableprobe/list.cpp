/* _stableprobe unit list. Level 3: None and counts through the runtime's
   calls; type checks read the object's head. */
#define TAL_STABLE_INTERFACE 3
#include "stableprobe.h"

namespace {

// Lets Talvo code call the runtime's list functions directly, None standing for a null pointer in
// nearly every object argument. A call comes in through the method table; wrappers with one
// argument use it as it stands, the others parse a tuple first. The answer then goes through a
// helper of the shared header, or straight back where it is already a new object or null. Nothing
// is kept between calls. The bit here is the one list_check looks for in a type's flags.
constexpr unsigned long LIST_SUBCLASS_FLAG = 1UL << 25;

TalObject *list_check(TalObject *, TalObject *obj) {
    obj = nullable(obj);
    // Tal_TYPE reads through the pointer, so a null has to be turned away first; refuse_null has
    // already set SystemError.
    if (refuse_null(obj)) return nullptr;
    // Comparing with 0 turns the masked bit, 33554432 when set, into a plain 1.
    return flag_result((TalType_GetFlags(Tal_TYPE(obj)) & LIST_SUBCLASS_FLAG) != 0);
}

TalObject *list_check_exact(TalObject *, TalObject *obj) {
    obj = nullable(obj);
    if (refuse_null(obj)) return nullptr;
    // Compares the address of the type object, so an instance of a subclass gives 0.
    return flag_result(Tal_TYPE(obj) == &TalList_Type);
}

/* A failed size conversion is passed on as -1, for the runtime to refuse. */
TalObject *list_new(TalObject *, TalObject *obj) { return TalList_New(TalLong_AsSsize_t(obj)); }

TalObject *list_size(TalObject *, TalObject *obj) { return size_result(TalList_Size(nullable(obj))); }

// The caller gets the status as an int object, not the list.
TalObject *list_sort(TalObject *, TalObject *obj) { return status_result(TalList_Sort(nullable(obj))); }

TalObject *list_reverse(TalObject *, TalObject *obj) { return status_result(TalList_Reverse(nullable(obj))); }

TalObject *list_astuple(TalObject *, TalObject *obj) { return TalList_AsTuple(nullable(obj)); }

TalObject *list_getitem(TalObject *, TalObject *args) {
    TalObject *list;
    Tal_ssize_t index;
    if (!TalArg_ParseTuple(args, "On", &list, &index)) return nullptr;
    // The item is borrowed from the list, while a method must return a reference of its own, which
    // borrowed_result takes.
    return borrowed_result(TalList_GetItem(nullable(list), index));
}

TalObject *list_get_item_ref(TalObject *, TalObject *args) {
    TalObject *list;
    Tal_ssize_t index;
    if (!TalArg_ParseTuple(args, "On", &list, &index)) return nullptr;
    // This call already gives a new reference; taking another, as list_getitem does, would leak
    // the item.
    return TalList_GetItemRef(nullable(list), index);
}

/* TalList_SetItem and TalList_Insert are given a reference of their own. */
TalObject *list_setitem(TalObject *, TalObject *args) {
    TalObject *list, *value;
    Tal_ssize_t index;
    if (!TalArg_ParseTuple(args, "OnO", &list, &index, &value)) return nullptr;
    value = nullable(value);
    // TalList_SetItem takes this reference over, so it is not dropped here. The X form is needed
    // because None has become null.
    Tal_XINCREF(value);
    return status_result(TalList_SetItem(nullable(list), index, value));
}

TalObject *list_insert(TalObject *, TalObject *args) {
    TalObject *list, *value;
    Tal_ssize_t index;
    if (!TalArg_ParseTuple(args, "OnO", &list, &index, &value)) return nullptr;
    value = nullable(value);
    Tal_XINCREF(value);
    int status = TalList_Insert(nullable(list), index, value);
    // TalList_Insert does not take over the caller's reference, so this one is dropped whether the
    // call succeeded or failed.
    Tal_XDECREF(value);
    return status_result(status);
}

TalObject *list_append(TalObject *, TalObject *args) {
    TalObject *list, *value;
    if (!TalArg_ParseTuple(args, "OO", &list, &value)) return nullptr;
    return status_result(TalList_Append(nullable(list), nullable(value)));
}

TalObject *list_getslice(TalObject *, TalObject *args) {
    TalObject *list;
    Tal_ssize_t low, high;
    if (!TalArg_ParseTuple(args, "Onn", &list, &low, &high)) return nullptr;
    return TalList_GetSlice(nullable(list), low, high);
}

TalObject *list_setslice(TalObject *, TalObject *args) {
    TalObject *list, *value;
    Tal_ssize_t low, high;
    if (!TalArg_ParseTuple(args, "OnnO", &list, &low, &high, &value)) return nullptr;
    // None as the value arrives as a null pointer, not as an object to assign.
    return status_result(TalList_SetSlice(nullable(list), low, high, nullable(value)));
}

// The flag must match how the function reads its second parameter: METH_O for the object itself,
// METH_VARARGS for a tuple. The null row ends the table.
TalMethodDef methods[] = {
    {"list_check", list_check, METH_O, nullptr},
    {"list_check_exact", list_check_exact, METH_O, nullptr},
    {"list_new", list_new, METH_O, nullptr},
    {"list_size", list_size, METH_O, nullptr},
    {"list_getitem", list_getitem, METH_VARARGS, nullptr},
    {"list_get_item_ref", list_get_item_ref, METH_VARARGS, nullptr},
    {"list_setitem", list_setitem, METH_VARARGS, nullptr},
    {"list_insert", list_insert, METH_VARARGS, nullptr},
    {"list_append", list_append, METH_VARARGS, nullptr},
    {"list_getslice", list_getslice, METH_VARARGS, nullptr},
    {"list_setslice", list_setslice, METH_VARARGS, nullptr},
    {"list_sort", list_sort, METH_O, nullptr},
    {"list_reverse", list_reverse, METH_O, nullptr},
    {"list_astuple", list_astuple, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// A negative return makes the module's entry drop the module and stop.
int stableprobe_init_list(TalObject *module) { return TalModule_AddFunctions(module, methods) < 0 ? -1 : 0; }
