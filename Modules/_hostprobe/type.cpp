/* _hostprobe unit type: the runtime's type-object interface (names, the
   type dictionary, slots of a static type, version tags, freezing). */
#include "hostprobe.h"

namespace {

// Holds just the terminating entry, so the type built from it defines no slots of its own.
TalType_Slot heaptype_name_slots[] = {{0, nullptr}};

// The instance size is that of a bare TalObject: instances carry no extra fields.
TalType_Spec heaptype_name_spec = {"_hostprobe.HeapTypeNameType", sizeof(TalObject), 0, 0, heaptype_name_slots};

// Builds a new type object from the shared spec on each call and passes the reference to the
// caller, so two calls do not return the same type.
TalObject *get_heaptype_for_name(TalObject *, TalObject *) { return TalType_FromSpec(&heaptype_name_spec); }

/* The four name getters abort on a non-type: they exist to hand the
   runtime a type. */
TalObject *get_type_name(TalObject *, TalObject *type) {
    HOSTPROBE_ASSERT(TalType_Check(type));
    return TalType_GetName((TalTypeObject *)type);
}

TalObject *get_type_qualname(TalObject *, TalObject *type) {
    HOSTPROBE_ASSERT(TalType_Check(type));
    return TalType_GetQualName((TalTypeObject *)type);
}

TalObject *get_type_fullyqualname(TalObject *, TalObject *type) {
    HOSTPROBE_ASSERT(TalType_Check(type));
    return TalType_GetFullyQualifiedName((TalTypeObject *)type);
}

TalObject *get_type_module_name(TalObject *, TalObject *type) {
    HOSTPROBE_ASSERT(TalType_Check(type));
    return TalType_GetModuleName((TalTypeObject *)type);
}

// Checks TalType_GetDict on a static type and on a type made from a spec. For each it looks up an
// entry known to be there: to_bytes on the int type, and an attribute set just before on the new
// type. A failed check aborts instead of raising.
TalObject *test_get_type_dict(TalObject *, TalObject *) {
    TalObject *long_dict = TalType_GetDict(&TalLong_Type);
    HOSTPROBE_ASSERT(long_dict);
    HOSTPROBE_ASSERT(TalDict_GetItemString(long_dict, "to_bytes"));
    // GetDict returns a reference that has to be released, even for a static type, whereas the
    // item looked up in the dictionary is borrowed and is not.
    Tal_DECREF(long_dict);

    // A private type is made for this test, so new_attr never appears on the types that
    // get_heaptype_for_name returns.
    TalObject *HeapTypeNameType = TalType_FromSpec(&heaptype_name_spec);
    HOSTPROBE_ASSERT(HeapTypeNameType);
    HOSTPROBE_ASSERT(TalObject_SetAttrString(HeapTypeNameType, "new_attr", Tal_NewRef(Tal_None)) >= 0);
    TalObject *type_dict = TalType_GetDict((TalTypeObject *)HeapTypeNameType);
    HOSTPROBE_ASSERT(type_dict);
    HOSTPROBE_ASSERT(TalDict_GetItemString(type_dict, "new_attr"));
    // The type can go before its dictionary because type_dict holds a separate reference.
    Tal_DECREF(HeapTypeNameType);
    Tal_DECREF(type_dict);
    Tal_RETURN_NONE;
}

// Compares TalType_GetSlot with the fields of the static int type read directly. A null expected
// value means the int type must report that slot as empty. The first mismatch raises
// AssertionError with the message of its row.
TalObject *test_get_statictype_slots(TalObject *, TalObject *) {
    TalTypeObject *type = &TalLong_Type;
    const struct {
        int slot;
        void *expected;
        const char *message;
    } checks[] = {
        {Tal_tp_new, (void *)type->tp_new, "mismatch: tp_new of long"},
        {Tal_tp_repr, (void *)type->tp_repr, "mismatch: tp_repr of long"},
        {Tal_tp_call, nullptr, "mismatch: tp_call of long"},
        {Tal_nb_add, (void *)type->tp_as_number->nb_add, "mismatch: nb_add of long"},
        {Tal_mp_length, nullptr, "mismatch: mp_length of long"},
        {Tal_mp_ass_subscript, nullptr, "mismatch: max+1 of long"},
    };
    for (const auto &check : checks) {
        if (TalType_GetSlot(type, check.slot) != check.expected) {
            TalErr_SetString(TalExc_AssertionError, check.message);
            return nullptr;
        }
    }
    // 0 is the terminator of slot lists and not a slot, so the lookup must return null and also
    // raise SystemError.
    if (TalType_GetSlot(type, 0) != nullptr) {
        TalErr_SetString(TalExc_AssertionError, "mismatch: slot 0 of long");
        return nullptr;
    }
    // Some other exception is left pending and reaches the caller as the failure of this test.
    if (!TalErr_ExceptionMatches(TalExc_SystemError)) {
        return nullptr;
    }
    // The expected SystemError has to be cleared, because returning None with an exception still
    // set would break the calling convention.
    TalErr_Clear();
    Tal_RETURN_NONE;
}

/* The type test of the probes below: TypeError for a non-type. */
bool is_type(TalObject *obj) {
    // Tests a flag on the object's own type, so instances of metaclasses derived from the base
    // metaclass pass as well. The callers cast to TalTypeObject only after this returns true.
    if (!TalType_FastSubclass(Tal_TYPE(obj), Tal_TPFLAGS_TYPE_SUBCLASS)) {
        TalErr_SetString(TalExc_TypeError, "argument must be a type");
        return false;
    }
    return true;
}

TalObject *type_get_version(TalObject *, TalObject *type) {
    if (!is_type(type)) {
        return nullptr;
    }
    TalObject *res = TalLong_FromUnsignedLong(((TalTypeObject *)type)->tp_version_tag);
    if (res == nullptr) {
        // A null result must come with an exception; the assertion checks that before null is
        // returned.
        HOSTPROBE_ASSERT(TalErr_Occurred());
    }
    return res;
}

TalObject *type_modified(TalObject *, TalObject *type) {
    if (!is_type(type)) {
        return nullptr;
    }
    // The call reports no status, so None is returned whatever it did.
    TalType_Modified((TalTypeObject *)type);
    Tal_RETURN_NONE;
}

TalObject *type_assign_version(TalObject *, TalObject *type) {
    if (!is_type(type)) {
        return nullptr;
    }
    // The runtime's integer answer is returned as a number and is not treated as an error code.
    return TalLong_FromLong(TalUnstable_Type_AssignVersionTag((TalTypeObject *)type));
}

TalObject *type_get_tp_bases(TalObject *, TalObject *type) {
    if (!is_type(type)) {
        return nullptr;
    }
    TalObject *bases = ((TalTypeObject *)type)->tp_bases;
    // The field may be null, which is shown as None. Either way the object is borrowed, so a new
    // reference is taken for the caller.
    return Tal_NewRef(bases != nullptr ? bases : Tal_None);
}

TalObject *type_get_tp_mro(TalObject *, TalObject *type) {
    if (!is_type(type)) {
        return nullptr;
    }
    TalObject *mro = ((TalTypeObject *)type)->tp_mro;
    return Tal_NewRef(mro != nullptr ? mro : Tal_None);
}

TalObject *type_freeze(TalObject *, TalObject *type) {
    if (!is_type(type)) {
        return nullptr;
    }
    // On failure the runtime's exception is passed on unchanged.
    if (TalType_Freeze((TalTypeObject *)type) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

// The entries marked METH_NOARGS ignore their second parameter; the METH_O ones receive the single
// argument directly, without a tuple to parse. The list ends at the all-null entry.
TalMethodDef type_methods[] = {
    {"get_heaptype_for_name", get_heaptype_for_name, METH_NOARGS, nullptr},
    {"get_type_name", get_type_name, METH_O, nullptr},
    {"get_type_qualname", get_type_qualname, METH_O, nullptr},
    {"get_type_fullyqualname", get_type_fullyqualname, METH_O, nullptr},
    {"get_type_module_name", get_type_module_name, METH_O, nullptr},
    {"test_get_type_dict", test_get_type_dict, METH_NOARGS, nullptr},
    {"test_get_statictype_slots", test_get_statictype_slots, METH_NOARGS, nullptr},
    {"type_get_version", type_get_version, METH_O, "type->tp_version_tag"},
    {"type_modified", type_modified, METH_O, "TalType_Modified"},
    {"type_assign_version", type_assign_version, METH_O, "TalUnstable_Type_AssignVersionTag"},
    {"type_get_tp_bases", type_get_tp_bases, METH_O, nullptr},
    {"type_get_tp_mro", type_get_tp_mro, METH_O, nullptr},
    {"type_freeze", type_freeze, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int hostprobe_init_type(TalObject *m) { return TalModule_AddFunctions(m, type_methods); }
