/* _hostprobe unit list: the list size and item macros, clear, extend and
   a reverse self-test. */
#include "probeargs.h"

namespace {

TalObject *list_get_size(TalObject *, TalObject *obj) {
    // The conversion comes first so that the check and the size macro both work on the converted
    // pointer.
    obj = hostprobe_nullable(obj);
    if (hostprobe_check_object(obj) < 0) {
        return nullptr;
    }
    TalObject *op = obj;
    HOSTPROBE_ASSERT(TalList_Check(op));
    return hostprobe_size_result(TalList_GET_SIZE(op));
}

TalObject *list_get_item(TalObject *, TalObject *args) {
    TalObject *obj;
    Tal_ssize_t index;
    if (hostprobe_object_index_args(args, &obj, &index) < 0) {
        return nullptr;
    }
    HOSTPROBE_ASSERT(TalList_Check(obj));
    // The item macro does no bounds check of its own, so the index has to be validated before the
    // slot is read.
    if (hostprobe_check_index(obj, index) < 0) {
        return nullptr;
    }
    // The macro yields a reference borrowed from the list, while a method must return an owned
    // one, hence the extra reference.
    return Tal_XNewRef(TalList_GET_ITEM(obj, index));
}

/* Overwrites the slot without releasing what it held, as the macro does;
   a null list or an index outside the allocation stops the process. */
TalObject *list_set_item(TalObject *, TalObject *args) {
    TalObject *obj, *value;
    Tal_ssize_t index;
    if (!TalArg_ParseTuple(args, "OnO", &obj, &index, &value)) {
        return nullptr;
    }
    TalObject *op = hostprobe_nullable(obj);
    value = hostprobe_nullable(value);
    HOSTPROBE_ASSERT(op != NULL);
    HOSTPROBE_ASSERT(TalList_Check(op));
    HOSTPROBE_ASSERT(0 <= index);
    TalListObject *list = (TalListObject *)op;
    // The bound is the allocated capacity, not the current size, so a slot past the end can be
    // written. With size 2 and capacity 4, index 3 passes and index 4 stops.
    HOSTPROBE_ASSERT(index < list->allocated);
    // The macro takes over the reference it is given. The argument is only borrowed, so a new
    // reference is made for the slot, in the form that accepts null.
    TalList_SET_ITEM(op, index, Tal_XNewRef(value));
    Tal_RETURN_NONE;
}

TalObject *list_clear(TalObject *, TalObject *obj) {
    return hostprobe_int_result(TalList_Clear(hostprobe_nullable(obj)));
}

TalObject *list_extend(TalObject *, TalObject *args) {
    TalObject *obj, *iterable;
    if (!TalArg_ParseTuple(args, "OO", &obj, &iterable)) {
        return nullptr;
    }
    return hostprobe_int_result(TalList_Extend(hostprobe_nullable(obj), hostprobe_nullable(iterable)));
}

// Fills a list with 0 to 29, reverses it in place and checks each slot.
TalObject *test_list_api(TalObject *, TalObject *) {
    constexpr int count = 30;
    TalObject *list = TalList_New(count);
    if (list == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < count; i++) {
        TalObject *item = TalLong_FromLong(i);
        if (item == nullptr) {
            Tal_DECREF(list);
            return nullptr;
        }
        // The list now owns the item, so there is no release here. If a later item fails,
        // releasing the list also frees those already stored, and the unfilled slots are still
        // null.
        TalList_SET_ITEM(list, i, item);
    }
    if (TalList_Reverse(list) < 0) {
        Tal_DECREF(list);
        return nullptr;
    }
    for (int i = 0; i < count; i++) {
        HOSTPROBE_ASSERT(TalList_Check(list));
        // After the reverse, index 0 must hold 29 and index 29 must hold 0. The item is borrowed,
        // so only the list needs releasing on a mismatch.
        if (TalLong_AsLong(TalList_GET_ITEM(list, i)) != count - 1 - i) {
            Tal_DECREF(list);
            TalErr_SetString(TalExc_AssertionError, "test_list_api: reverse screwed up");
            return nullptr;
        }
    }
    Tal_DECREF(list);
    Tal_RETURN_NONE;
}

// Each flag must match how its function reads the second parameter: METH_O passes the object
// itself, METH_VARARGS a tuple to parse. The table must outlive the module's functions, which keep
// pointers into it.
TalMethodDef list_methods[] = {
    {"list_get_size", list_get_size, METH_O, nullptr},
    {"list_get_item", list_get_item, METH_VARARGS, nullptr},
    {"list_set_item", list_set_item, METH_VARARGS, nullptr},
    {"list_clear", list_clear, METH_O, nullptr},
    {"list_extend", list_extend, METH_VARARGS, nullptr},
    {"test_list_api", test_list_api, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int hostprobe_init_list(TalObject *m) { return TalModule_AddFunctions(m, list_methods); }
