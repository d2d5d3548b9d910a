/* The native _weakref module: the weak-reference types of
   runtime/src/weakref.cpp (ref, the two proxy types), proxy(), the counts
   and lists of the weak references to an object, and the helper the weak
   dictionaries use to drop an entry whose reference has died. Built into
   libtalvo3.14 from runtime/src/stdlib. */
#include "stdlib/stdlib_module.h"
#include "internal/state.h"
#include "internal/call.h"

namespace {

// The functions here keep no state of their own: they read the list of weak references that hangs
// off the object itself, or work on the dict they are given. A type with a zero tp_weaklistoffset
// has no room for such a list, so its objects count 0 references and yield an empty list instead
// of an error. Import starts at the init function at the end, which hands over the module
// definition; its exec step then publishes the reference types.
TalObject *weakref_getweakrefcount(TalObject *, TalObject *obj) {
    if (Tal_TYPE(obj)->tp_weaklistoffset == 0) {
        return TalLong_FromLong(0);
    }
    return TalLong_FromSsize_t(_TalWeakref_GetWeakrefCount(obj));
}

TalObject *weakref_getweakrefs(TalObject *, TalObject *obj) {
    TalObject *result = TalList_New(0);
    // One exit for two cases: null with the allocation's error set, or the empty list for an
    // object that cannot have weak references.
    if (result == nullptr || Tal_TYPE(obj)->tp_weaklistoffset == 0) {
        return result;
    }
    TalWeakReference **head = _TalWeakref_ListHead(obj);
    for (TalWeakReference *ref = head != nullptr ? *head : nullptr; ref != nullptr; ref = ref->wr_next) {
        // Appending would take a new reference to an object whose count has already reached 0, and
        // the list would be left with a freed pointer.
        if (Tal_REFCNT(ref) == 0) {
            continue; /* being destroyed */
        }
        if (TalList_Append(result, (TalObject *)ref) < 0) {
            Tal_DECREF(result);
            return nullptr;
        }
    }
    return result;
}

TalObject *weakref_proxy(TalObject *, TalObject *args) {
    TalObject *obj;
    TalObject *callback = nullptr;
    if (!TalArg_UnpackTuple(args, "proxy", 1, 2, &obj, &callback)) {
        return nullptr;
    }
    // A callback of None means the same as leaving it out, so both reach the constructor as null.
    return TalWeakref_NewProxy(obj, callback == Tal_None ? nullptr : callback);
}

/* Deletes dct[key] if its value is a dead weak reference. */
TalObject *weakref_remove_dead_weakref(TalObject *, TalObject *args) {
    TalObject *dict;
    TalObject *key;
    if (!TalArg_ParseTuple(args, "O!O:_remove_dead_weakref", &TalDict_Type, &dict, &key)) {
        return nullptr;
    }
    // The value is borrowed from the dict. A missing key returns null without an error and is not
    // a failure, since the entry is already gone.
    TalObject *value = TalDict_GetItemWithError(dict, key);
    if (value == nullptr) {
        if (TalErr_Occurred()) {
            return nullptr;
        }
        Tal_RETURN_NONE;
    }
    // The tests run left to right, so only a dead reference leads to the deletion. If the key has
    // meanwhile been given a new, living reference, that entry stays.
    if (TalWeakref_Check(value) && TalWeakref_IsDead(value) == 1 && TalDict_DelItem(dict, key) < 0) {
        // A KeyError means the entry vanished before the deletion, which is the wanted outcome;
        // other errors are passed on.
        if (!TalErr_ExceptionMatches(TalExc_KeyError)) {
            return nullptr;
        }
        TalErr_Clear();
    }
    Tal_RETURN_NONE;
}

TalMethodDef weakref_methods[] = {
    {"getweakrefcount", weakref_getweakrefcount, METH_O, "The number of weak references to the object."},
    {"getweakrefs", weakref_getweakrefs, METH_O, "The weak references and proxies to the object."},
    {"proxy", weakref_proxy, METH_VARARGS,
     "proxy(object[, callback]): a proxy that forwards to object while it lives."},
    {"_remove_dead_weakref", weakref_remove_dead_weakref, METH_VARARGS,
     "_remove_dead_weakref(dict, key): delete dict[key] if it is a dead weak reference."},
    {nullptr, nullptr, 0, nullptr},
};

int weakref_exec(TalObject *module) {
    struct TypeName {
        const char *name;
        TalTypeObject *type;
    };
    // ref and ReferenceType are two names for one type object, so they compare identical in
    // Python.
    const TypeName types[] = {
        {"ref", &_TalWeakref_RefType},
        {"ReferenceType", &_TalWeakref_RefType},
        {"ProxyType", &_TalWeakref_ProxyType},
        {"CallableProxyType", &_TalWeakref_CallableProxyType},
    };
    for (const TypeName &t : types) {
        // Adds a reference of the module's own, so the types' counts stay balanced. A failure here
        // makes the import fail.
        if (TalModule_AddObjectRef(module, t.name, (TalObject *)t.type) < 0) {
            return -1;
        }
    }
    return 0;
}

TalModuleDef_Slot weakref_slots[] = TAL_STDLIB_SLOTS(weakref_exec);

TalModuleDef weakref_module = {
    TalModuleDef_HEAD_INIT,
    "_weakref",
    "Weak references: the types and helpers the weakref module builds on.",
    0,
    weakref_methods,
    weakref_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// C linkage keeps the symbol name unmangled, so it can be found as TalInit__weakref.
extern "C" TalObject *TalInit__weakref(void) { return TalModuleDef_Init(&weakref_module); }
