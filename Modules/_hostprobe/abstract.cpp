/* _hostprobe unit abstract: optional attribute and item lookups, the
   attribute tests that report errors, iteration and fast sequences. */
#include "probeargs.h"

namespace {

/* The three-way result of an optional lookup: the value, the "not found"
   class itself, or null with the runtime's exception. */
TalObject *three_way(const char *probe, const char *call, int rc, TalObject *value, TalObject *not_found) {
    // The lookup's code and its out parameter are judged together here. For 1 the value goes to
    // the caller as it came, so the reference the lookup produced becomes the probe's result.
    switch (rc) {
    case 1:
        return value;
    case 0:
        // Both callers preset the out pointer to UNINITIALIZED_PTR, so this holds only if the
        // lookup itself wrote null when it found nothing.
        HOSTPROBE_ASSERT(value == NULL);
        // The class is returned, not raised, which keeps a missing entry apart from one that holds
        // None. It needs a new reference because the caller will own the result.
        return Tal_NewRef(not_found);
    case -1:
        HOSTPROBE_ASSERT(value == NULL);
        return nullptr;
    default: {
        char message[120];
        TalOS_snprintf(message, sizeof message, "%s() returned invalid code", call);
        // No return follows the switch, so this path relies on the fatal error call not coming
        // back.
        _Tal_FatalErrorFunc(probe, message);
    }
    }
}

using ObjectLookup = int (*)(TalObject *, TalObject *, TalObject **);
using StringLookup = int (*)(TalObject *, const char *, TalObject **);

// Shared body of the probes whose key is an object. `probe` and `call` serve only the fatal error
// report; `not_found` is handed back when the lookup returns 0.
TalObject *object_lookup(TalObject *args, const char *probe, const char *call, ObjectLookup lookup,
                         TalObject *not_found) {
    TalObject *obj, *name;
    if (!TalArg_ParseTuple(args, "OO", &obj, &name)) {
        return nullptr;
    }
    obj = hostprobe_nullable(obj);
    name = hostprobe_nullable(name);
    // A recognisable non-null start value: had it been null, a lookup that forgot to write its
    // result would pass the null assertions in three_way.
    TalObject *value = UNINITIALIZED_PTR;
    int rc = lookup(obj, name, &value);
    return three_way(probe, call, rc, value, not_found);
}

TalObject *string_lookup(TalObject *args, const char *probe, const char *call, StringLookup lookup,
                         TalObject *not_found) {
    TalObject *obj;
    const char *name;
    Tal_ssize_t size;
    // The format fills a pointer and a length for the name. The length stays here, since a
    // StringLookup takes just the char pointer.
    if (!TalArg_ParseTuple(args, "Oz#", &obj, &name, &size)) {
        return nullptr;
    }
    obj = hostprobe_nullable(obj);
    TalObject *value = UNINITIALIZED_PTR;
    int rc = lookup(obj, name, &value);
    return three_way(probe, call, rc, value, not_found);
}

// An absent attribute makes this return the AttributeError class as an ordinary value; a null
// result is kept for real errors.
TalObject *object_getoptionalattr(TalObject *, TalObject *args) {
    return object_lookup(args, "object_getoptionalattr", "TalObject_GetOptionalAttr", TalObject_GetOptionalAttr,
                         TalExc_AttributeError);
}

TalObject *object_getoptionalattrstring(TalObject *, TalObject *args) {
    return string_lookup(args, "object_getoptionalattrstring", "TalObject_GetOptionalAttrString",
                         TalObject_GetOptionalAttrString, TalExc_AttributeError);
}

// With {"a": 1} and the key "b", the lookup gives 0 and the result is the KeyError class itself.
TalObject *mapping_getoptionalitem(TalObject *, TalObject *args) {
    return object_lookup(args, "mapping_getoptionalitem", "TalMapping_GetOptionalItem", TalMapping_GetOptionalItem,
                         TalExc_KeyError);
}

TalObject *mapping_getoptionalitemstring(TalObject *, TalObject *args) {
    return string_lookup(args, "mapping_getoptionalitemstring", "TalMapping_GetOptionalItemString",
                         TalMapping_GetOptionalItemString, TalExc_KeyError);
}

TalObject *object_hasattrwitherror(TalObject *, TalObject *args) {
    TalObject *obj, *name;
    if (!TalArg_ParseTuple(args, "OO", &obj, &name)) {
        return nullptr;
    }
    // No not-found class is needed: the status is an int, and hostprobe_int_result turns it into
    // the probe's return value.
    return hostprobe_int_result(TalObject_HasAttrWithError(hostprobe_nullable(obj), hostprobe_nullable(name)));
}

TalObject *object_hasattrstringwitherror(TalObject *, TalObject *args) {
    TalObject *obj;
    const char *name;
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "Oz#", &obj, &name, &size)) {
        return nullptr;
    }
    return hostprobe_int_result(TalObject_HasAttrStringWithError(hostprobe_nullable(obj), name));
}

TalObject *iter_next(TalObject *, TalObject *iter) {
    TalObject *item = TalIter_Next(iter);
    // Null from TalIter_Next means either the end or an error, and only the pending exception
    // tells them apart. The end becomes None, so an iterator that yields None looks the same to
    // the caller.
    if (item == nullptr && !TalErr_Occurred()) {
        Tal_RETURN_NONE;
    }
    return item;
}

TalObject *iter_nextitem(TalObject *, TalObject *iter) {
    TalObject *item = UNINITIALIZED_PTR;
    // Here the return code reports the error, so the exception state is merely asserted to agree
    // with it. The end is recognised by a null item, which the call must have written over the
    // preset pointer.
    if (TalIter_NextItem(iter, &item) < 0) {
        HOSTPROBE_ASSERT(TalErr_Occurred());
        HOSTPROBE_ASSERT(item == NULL);
        return nullptr;
    }
    HOSTPROBE_ASSERT(!TalErr_Occurred());
    if (item == nullptr) {
        Tal_RETURN_NONE;
    }
    return item;
}

/* The fast-sequence macros read through the object: a null object or an
   index outside it is refused first. */
TalObject *sequence_fast_get_size(TalObject *, TalObject *obj) {
    obj = hostprobe_nullable(obj);
    if (hostprobe_check_object(obj) < 0) {
        return nullptr;
    }
    // The size macro does no type check of its own, so anything but a list or tuple must stop at
    // this assertion.
    if (!TalList_Check(obj)) {
        HOSTPROBE_ASSERT(TalTuple_Check(obj));
    }
    return hostprobe_size_result(TalSequence_Fast_GET_SIZE(obj));
}

TalObject *sequence_fast_get_item(TalObject *, TalObject *args) {
    TalObject *obj;
    Tal_ssize_t index;
    if (hostprobe_object_index_args(args, &obj, &index) < 0) {
        return nullptr;
    }
    if (!TalList_Check(obj)) {
        HOSTPROBE_ASSERT(TalTuple_Check((obj)));
    }
    // The index is checked after the type and before the read, because the item macro does no
    // bounds check.
    if (hostprobe_check_index(obj, index) < 0) {
        return nullptr;
    }
    // The macro yields a reference still owned by the sequence, so a new one is taken for the
    // caller.
    return Tal_NewRef(TalSequence_Fast_GET_ITEM(obj, index));
}

// METH_O functions receive the object itself, while METH_VARARGS ones receive a tuple to parse, so
// flag and function body must change together. The null entry ends the table.
TalMethodDef abstract_methods[] = {
    {"object_getoptionalattr", object_getoptionalattr, METH_VARARGS, nullptr},
    {"object_getoptionalattrstring", object_getoptionalattrstring, METH_VARARGS, nullptr},
    {"mapping_getoptionalitem", mapping_getoptionalitem, METH_VARARGS, nullptr},
    {"mapping_getoptionalitemstring", mapping_getoptionalitemstring, METH_VARARGS, nullptr},
    {"object_hasattrwitherror", object_hasattrwitherror, METH_VARARGS, nullptr},
    {"object_hasattrstringwitherror", object_hasattrstringwitherror, METH_VARARGS, nullptr},
    {"TalIter_Next", iter_next, METH_O, nullptr},
    {"TalIter_NextItem", iter_nextitem, METH_O, nullptr},
    {"sequence_fast_get_size", sequence_fast_get_size, METH_O, nullptr},
    {"sequence_fast_get_item", sequence_fast_get_item, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int hostprobe_init_abstract(TalObject *m) { return TalModule_AddFunctions(m, abstract_methods); }
