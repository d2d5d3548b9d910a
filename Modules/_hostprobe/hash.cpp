/* _hostprobe unit hash: the hash functions and the description of the
   hash algorithm. */
#include "probeargs.h"

namespace {

/* Sets name = value on the namespace, consuming value. */
int set_attr(TalObject *ns, const char *name, TalObject *value) {
    // A null value means that its constructor failed and set an exception, so callers can nest the
    // constructor in the call.
    if (value == nullptr) {
        return -1;
    }
    int rc = TalObject_SetAttrString(ns, name, value);
    // The reference is dropped whether or not the attribute could be set.
    Tal_DECREF(value);
    return rc;
}

TalObject *hash_getfuncdef(TalObject *, TalObject *) {
    TalHash_FuncDef *def = TalHash_GetFuncDef();
    TalObject *types = TalImport_ImportModule("types");
    if (types == nullptr) {
        return nullptr;
    }
    TalObject *ns = TalObject_CallMethod(types, "SimpleNamespace", nullptr);
    Tal_DECREF(types);
    if (ns == nullptr) {
        return nullptr;
    }
    // The chain stops at the first attribute that fails, and the half-filled namespace is then
    // discarded.
    if (set_attr(ns, "name", TalUnicode_FromString(def->name)) < 0 ||
        set_attr(ns, "hash_bits", TalLong_FromLong(def->hash_bits)) < 0 ||
        set_attr(ns, "seed_bits", TalLong_FromLong(def->seed_bits)) < 0) {
        Tal_DECREF(ns);
        return nullptr;
    }
    return ns;
}

TalObject *hash_pointer(TalObject *, TalObject *obj) {
    void *p = TalLong_AsVoidPtr(obj);
    // Null is both the error value and the valid address 0, so only a pending exception marks a
    // failure.
    if (p == nullptr && TalErr_Occurred()) {
        return nullptr;
    }
    return TalLong_FromLongLong(Tal_HashPointer(p));
}

TalObject *hash_buffer(TalObject *, TalObject *args) {
    const char *data;
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "y#", &data, &size)) {
        return nullptr;
    }
    // The explicit size means that zero bytes inside the data are hashed too. The pointer refers
    // to the argument's own memory, so nothing is freed here.
    return TalLong_FromLongLong(Tal_HashBuffer(data, size));
}

TalObject *object_generichash(TalObject *, TalObject *obj) {
    return TalLong_FromLongLong(TalObject_GenericHash(hostprobe_nullable(obj)));
}

TalMethodDef hash_methods[] = {
    {"hash_getfuncdef", hash_getfuncdef, METH_NOARGS, nullptr},
    {"hash_pointer", hash_pointer, METH_O, nullptr},
    {"hash_buffer", hash_buffer, METH_VARARGS, nullptr},
    {"object_generichash", object_generichash, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int hostprobe_init_hash(TalObject *m) { return TalModule_AddFunctions(m, hash_methods); }
