/* _hostprobe unit tuple: the tuple size and item macros, in-place item
   setting and resizing, with null item slots kept visible. */
#include "probeargs.h"

namespace {

// Reads the size through the unchecked macro, so hostprobe_check_object has to accept the argument
// first. The argument may have become a null pointer by then.
TalObject *tuple_get_size(TalObject *, TalObject *obj) {
    obj = hostprobe_nullable(obj);
    if (hostprobe_check_object(obj) < 0) {
        return nullptr;
    }
    return hostprobe_size_result(TalTuple_GET_SIZE(obj));
}

TalObject *tuple_get_item(TalObject *, TalObject *args) {
    TalObject *obj;
    Tal_ssize_t index;
    if (hostprobe_object_index_args(args, &obj, &index) < 0) {
        return nullptr;
    }
    HOSTPROBE_ASSERT(TalTuple_Check(obj));
    // The item macro does no bounds check of its own, so the index must pass here before the slot
    // is read.
    if (hostprobe_check_index(obj, index) < 0) {
        return nullptr;
    }
    // The slot only lends its item, so the caller gets a new reference; the X form also accepts an
    // empty slot.
    return Tal_XNewRef(TalTuple_GET_ITEM(obj, index));
}

/* A new tuple with the same items; null slots stay null. */
TalObject *tuple_copy(TalObject *tuple) {
    Tal_ssize_t size = TalTuple_GET_SIZE(tuple);
    TalObject *copy = TalTuple_New(size);
    if (copy == nullptr) {
        return nullptr;
    }
    for (Tal_ssize_t i = 0; i < size; i++) {
        // Each filled slot needs its own reference, since both tuples will release their items
        // separately.
        TalTuple_SET_ITEM(copy, i, Tal_XNewRef(TalTuple_GET_ITEM(tuple, i)));
    }
    return copy;
}

// Stores value in a slot and returns the tuple. An exact tuple is copied first, so setting index 1
// of (1, 2, 3) to 9 gives a new (1, 9, 3) and leaves the argument alone. A tuple subclass is
// changed in place.
TalObject *tuple_set_item(TalObject *, TalObject *args) {
    TalObject *obj, *value;
    Tal_ssize_t index;
    if (!TalArg_ParseTuple(args, "OnO", &obj, &index, &value)) {
        return nullptr;
    }
    value = hostprobe_nullable(value);
    TalObject *tuple;
    if (TalTuple_CheckExact(obj)) {
        tuple = tuple_copy(obj);
        if (tuple == nullptr) {
            return nullptr;
        }
    } else {
        tuple = hostprobe_nullable(obj);
        HOSTPROBE_ASSERT(tuple != NULL);
        HOSTPROBE_ASSERT(TalTuple_Check(tuple));
        // The function returns a new reference on both paths; the copy already is one, the
        // caller's own object needs this extra count.
        Tal_INCREF(tuple);
    }
    HOSTPROBE_ASSERT(0 <= index);
    HOSTPROBE_ASSERT(index < TalTuple_GET_SIZE(tuple));
    TalObject *old = TalTuple_GET_ITEM(tuple, index);
    TalTuple_SET_ITEM(tuple, index, Tal_XNewRef(value));
    // The macro overwrites the slot without releasing what was there. The old item is released
    // last, so code run by its destruction finds the new value in place.
    Tal_XDECREF(old);
    return tuple;
}

TalObject *tuple_resize(TalObject *, TalObject *args) {
    TalObject *obj;
    Tal_ssize_t newsize;
    int copy = 1;
    if (!TalArg_ParseTuple(args, "On|p", &obj, &newsize, &copy)) {
        return nullptr;
    }
    TalObject *tup;
    if (copy) {
        // tuple_copy reads its argument with unchecked macros, so a non-tuple is stopped here. The
        // path without a copy passes the object, or null, straight to the resize call.
        if (!TalTuple_Check(obj)) {
            TalErr_SetString(TalExc_TypeError, "_tuple_resize: a copy needs a tuple");
            return nullptr;
        }
        tup = tuple_copy(obj);
        if (tup == nullptr) {
            return nullptr;
        }
    } else {
        tup = Tal_XNewRef(hostprobe_nullable(obj));
    }
    if (_TalTuple_Resize(&tup, newsize) == -1) {
        // The resize works through &tup and must have cleared it on failure, which is why nothing
        // is released here.
        HOSTPROBE_ASSERT(tup == NULL);
        return nullptr;
    }
    return tup;
}

TalObject *check_tuple_item_is_null(TalObject *, TalObject *args) {
    TalObject *obj;
    Tal_ssize_t index;
    if (!TalArg_ParseTuple(args, "On", &obj, &index)) {
        return nullptr;
    }
    HOSTPROBE_ASSERT(TalTuple_Check(obj));
    if (hostprobe_check_index(obj, index) < 0) {
        return nullptr;
    }
    // Gives 1 for an empty slot and 0 for a filled one, so a caller can detect a null item without
    // receiving a null pointer.
    return TalLong_FromLong(TalTuple_GET_ITEM(obj, index) == nullptr);
}

TalMethodDef tuple_methods[] = {
    {"tuple_get_size", tuple_get_size, METH_O, nullptr},
    {"tuple_get_item", tuple_get_item, METH_VARARGS, nullptr},
    {"tuple_set_item", tuple_set_item, METH_VARARGS, nullptr},
    {"_tuple_resize", tuple_resize, METH_VARARGS, nullptr},
    {"_check_tuple_item_is_NULL", check_tuple_item_is_null, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int hostprobe_init_tuple(TalObject *m) { return TalModule_AddFunctions(m, tuple_methods); }
