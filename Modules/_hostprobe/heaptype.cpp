/* _hostprobe unit heaptype: types made from specifications, each showing
   one feature (documentation slots, collection, explicit and managed
   dictionaries and weak-reference lists, buffer export, a custom setattr,
   a type-level fast call, a finaliser that changes the class, metaclasses,
   items at the end), and probes that build types on the fly with a given
   base, metaclass, token or repeated slots. */
#include "hostprobe.h"

#include <cstddef>
#include <initializer_list>
#include <cstring>

namespace {

/* The module's definition, kept for the finaliser and for
   taltype_getmodulebydef; process-wide, the definition is. */
TalModuleDef *heaptype_module_def = nullptr;

/* ---- Probes ----------------------------------------------------------- */

TalType_Slot via_metaclass_slots[] = {{0, nullptr}};

// Instances are a bare object header and the slot list is empty, so the metaclass passed in is
// what varies between the types built from this specification.
TalType_Spec via_metaclass_spec = {"_hostprobe.HeapCTypeViaMetaclass", sizeof(TalObject), 0, Tal_TPFLAGS_BASETYPE,
                                   via_metaclass_slots};

TalObject *taltype_fromspec_meta(TalObject *, TalObject *meta) {
    // The argument can be any object, so it is checked before being cast to a type.
    if (!TalType_Check(meta)) {
        TalErr_SetString(TalExc_TypeError, "taltype_fromspec_meta: must be invoked with a type argument!");
        return nullptr;
    }
    return TalType_FromMetaclass((TalTypeObject *)meta, nullptr, &via_metaclass_spec, nullptr);
}

TalObject *ephemeral_str(TalObject *) { return TalUnicode_FromString("<test>"); }

TalObject *test_type_from_ephemeral_spec(TalObject *, TalObject *) {
    static const char name[] = "hostprobe._Test";
    static const char doc[] = "a test class";
    // All four blocks are requested before any is tested, so that a single lambda can free them
    // both after a partial failure and on the normal path.
    TalType_Spec *spec = (TalType_Spec *)TalMem_Malloc(sizeof(TalType_Spec));
    char *name_copy = (char *)TalMem_Malloc(sizeof(name));
    char *doc_copy = (char *)TalMem_Malloc(sizeof(doc));
    TalType_Slot *slots = (TalType_Slot *)TalMem_Malloc(3 * sizeof(TalType_Slot));
    auto release = [&] {
        TalMem_Free(spec);
        TalMem_Free(name_copy);
        TalMem_Free(doc_copy);
        TalMem_Free(slots);
    };
    if (spec == nullptr || name_copy == nullptr || doc_copy == nullptr || slots == nullptr) {
        release();
        TalErr_NoMemory();
        return nullptr;
    }
    std::memcpy(name_copy, name, sizeof(name));
    std::memcpy(doc_copy, doc, sizeof(doc));
    slots[0] = {Tal_tp_str, (void *)ephemeral_str};
    slots[1] = {Tal_tp_doc, doc_copy};
    slots[2] = {0, nullptr};
    *spec = {name_copy, sizeof(TalObject), 0, 0, slots};

    TalObject *cls = TalType_FromSpec(spec);
    /* The type must keep no pointer into the specification. */
    std::memset(spec, 0xDD, sizeof(TalType_Spec));
    // The blocks are overwritten before they are freed, so a pointer the type had kept would lead
    // to wrong bytes at once, not to old text that still looks right. This happens even when
    // making the type failed, since the blocks must be freed then too.
    std::memset(name_copy, 0xDD, sizeof(name));
    std::memset(doc_copy, 0xDD, sizeof(doc));
    std::memset(slots, 0xDD, 3 * sizeof(TalType_Slot));
    release();
    if (cls == nullptr) {
        return nullptr;
    }
    TalTypeObject *type = (TalTypeObject *)cls;
    TalHeapTypeObject *heap = (TalHeapTypeObject *)cls;
    // The full name stays in tp_name, while ht_name and ht_qualname hold the part after the dot:
    // "hostprobe._Test" gives "_Test".
    HOSTPROBE_ASSERT(std::strcmp(type->tp_name, "hostprobe._Test") == 0);
    HOSTPROBE_ASSERT(TalUnicode_EqualToUTF8(heap->ht_name, "_Test"));
    HOSTPROBE_ASSERT(TalUnicode_EqualToUTF8(heap->ht_qualname, "_Test"));
    HOSTPROBE_ASSERT(std::strcmp(type->tp_doc, "a test class") == 0);

    // Creating an instance and taking its string form shows that the str slot also outlived the
    // freed slot array.
    TalObject *obj = TalObject_CallNoArgs(cls);
    if (obj == nullptr) {
        Tal_DECREF(cls);
        return nullptr;
    }
    TalObject *text = TalObject_Str(obj);
    Tal_DECREF(obj);
    Tal_DECREF(cls);
    if (text == nullptr) {
        return nullptr;
    }
    HOSTPROBE_ASSERT(TalUnicode_EqualToUTF8(text, "<test>"));
    Tal_DECREF(text);
    Tal_RETURN_NONE;
}

// The member sits directly behind the object header. The matching specification adds 8 bytes to
// the header for it, which is enough for an int.
TalMemberDef repeated_members[] = {
    {"Tal_T_INT", Tal_T_INT, sizeof(TalObject), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The same slot id is listed twice on purpose, here with the same table and in the next array with
// two different texts.
TalType_Slot repeated_members_slots[] = {
    {Tal_tp_members, repeated_members},
    {Tal_tp_members, repeated_members},
    {0, nullptr},
};

TalType_Slot repeated_doc_slots[] = {
    {Tal_tp_doc, (void *)"A class used for tests\xc2\xb7"},
    {Tal_tp_doc, (void *)"A class used for tests"},
    {0, nullptr},
};

// The position in this array is the variant number taken by create_type_from_repeated_slots: 0
// repeats the members, 1 repeats the documentation.
TalType_Spec repeated_specs[] = {
    {"RepeatedMembersSlotClass", sizeof(TalObject) + 8, 0, 0, repeated_members_slots},
    {"RepeatedDocSlotClass", sizeof(TalObject), 0, 0, repeated_doc_slots},
};

TalObject *create_type_from_repeated_slots(TalObject *, TalObject *variant_obj) {
    long variant = TalLong_AsLong(variant_obj);
    if (TalErr_Occurred()) {
        return nullptr;
    }
    // Only 0 and 1 pass, which keeps the index inside the array. What the runtime makes of the
    // repeated slot, a type or an exception, goes back to the caller as it is.
    if (variant < 0 || variant >= (long)Tal_ARRAY_LENGTH(repeated_specs)) {
        TalErr_SetString(TalExc_ValueError, "bad test variant");
        return nullptr;
    }
    return TalType_FromSpec(&repeated_specs[variant]);
}

TalType_Slot minimal_metaclass_slots[] = {{0, nullptr}};

// Instances of a metaclass are themselves types, so the basic size must be that of a whole heap
// type object.
TalType_Spec minimal_metaclass_spec = {"_hostprobe.MinimalMetaclass", sizeof(TalHeapTypeObject), 0,
                                       Tal_TPFLAGS_BASETYPE, minimal_metaclass_slots};

TalType_Slot minimal_spec_type_slots[] = {{0, nullptr}};

// The basic size of 0 is a placeholder. Both metatype tests overwrite it with their base class's
// size before using the specification, so this variable changes at run time.
TalType_Spec minimal_spec_type_spec = {"_hostprobe.MinimalSpecType", 0, 0, 0, minimal_spec_type_slots};

TalObject *test_from_spec_metatype_inheritance(TalObject *, TalObject *) {
    // Deriving from TalType_Type is what turns the new type into a metaclass.
    TalObject *metaclass = TalType_FromSpecWithBases(&minimal_metaclass_spec, (TalObject *)&TalType_Type);
    if (metaclass == nullptr) {
        return nullptr;
    }
    // The metaclass is called as type is, with a name, an empty tuple of bases and an empty
    // dictionary.
    TalObject *cls = TalObject_CallFunction(metaclass, "s(){}", "TestClass");
    // These are declared before the first goto because C++ does not allow a jump past an
    // initialised variable. Starting at null also lets the clean-up run from any point.
    TalObject *new_type = nullptr, *subclasses = nullptr, *result = nullptr;
    if (cls == nullptr) {
        goto done;
    }
    // The derived type adds no fields of its own, so it takes exactly the size of its base.
    minimal_spec_type_spec.basicsize = (int)((TalTypeObject *)cls)->tp_basicsize;
    new_type = TalType_FromSpecWithBases(&minimal_spec_type_spec, cls);
    if (new_type == nullptr) {
        goto done;
    }
    // No metaclass was named when the type was made, so it has to be picked up from the base
    // class.
    if (Tal_TYPE(new_type) != (TalTypeObject *)metaclass) {
        TalErr_SetString(TalExc_AssertionError, "Metaclass not set properly!");
        goto done;
    }
    subclasses = TalObject_CallMethod(cls, "__subclasses__", nullptr);
    if (subclasses == nullptr) {
        goto done;
    }
    // The result is 1, 0 or -1. On -1 the default branch leaves the exception already set by the
    // lookup, and result stays null.
    switch (TalSequence_Contains(subclasses, new_type)) {
    case 1:
        result = Tal_NewRef(Tal_None);
        break;
    case 0:
        TalErr_SetString(TalExc_AssertionError, "subclasses not set properly!");
        break;
    default:
        break;
    }
done:
    Tal_XDECREF(subclasses);
    Tal_XDECREF(new_type);
    Tal_XDECREF(cls);
    Tal_DECREF(metaclass);
    return result;
}

/* The metaclass-conflict error names the conflict in its one argument. */
TalObject *check_metaclass_conflict() {
    // Call this with an exception pending. One that is not a TypeError stays set and is reported
    // by the null return.
    if (!TalErr_ExceptionMatches(TalExc_TypeError)) {
        return nullptr;
    }
    // Taking the exception also clears it, so the calls below run with none pending. The args
    // object has its own reference and outlives exc.
    TalObject *exc = TalErr_GetRaisedException();
    TalObject *args = TalObject_GetAttrString(exc, "args");
    Tal_DECREF(exc);
    if (args == nullptr) {
        return nullptr;
    }
    TalObject *result = nullptr;
    // The one-tuple check has to come first, as TalTuple_GET_ITEM reads entry 0 without looking at
    // the size.
    if (!TalTuple_Check(args) || TalTuple_GET_SIZE(args) != 1) {
        TalErr_SetString(TalExc_AssertionError, "TypeError args are not a one-tuple");
    } else {
        TalObject *marker = TalUnicode_FromString("metaclass conflict:");
        // When the marker could not be made or the search fails, found is -1 and the exception
        // already set is kept; only a plain miss, 0, raises the AssertionError.
        int found = marker != nullptr ? TalUnicode_Contains(TalTuple_GET_ITEM(args, 0), marker) : -1;
        Tal_XDECREF(marker);
        if (found == 1) {
            result = Tal_NewRef(Tal_None);
        } else if (found == 0) {
            TalErr_SetString(TalExc_AssertionError, "TypeError did not include expected message.");
        }
    }
    Tal_DECREF(args);
    return result;
}

TalObject *test_from_spec_invalid_metatype_inheritance(TalObject *, TalObject *) {
    // The same specification is used twice, yet it yields two separate metaclasses, neither
    // derived from the other. A class based on an instance of each therefore has no metaclass that
    // fits both.
    TalObject *meta_a = TalType_FromSpecWithBases(&minimal_metaclass_spec, (TalObject *)&TalType_Type);
    TalObject *meta_b =
        meta_a ? TalType_FromSpecWithBases(&minimal_metaclass_spec, (TalObject *)&TalType_Type) : nullptr;
    // Each step runs only if the one before it succeeded. The first failure leaves the later
    // pointers null and its exception set, so result stays null too.
    TalObject *class_a = meta_b ? TalObject_CallFunction(meta_a, "s(){}", "TestClassA") : nullptr;
    TalObject *class_b = class_a ? TalObject_CallFunction(meta_b, "s(){}", "TestClassB") : nullptr;
    TalObject *bases = class_b ? TalTuple_Pack(2, class_a, class_b) : nullptr;
    TalObject *result = nullptr;
    if (bases != nullptr) {
        minimal_spec_type_spec.basicsize = (int)((TalTypeObject *)class_a)->tp_basicsize;
        TalObject *new_type = TalType_FromSpecWithBases(&minimal_spec_type_spec, bases);
        // Getting a type here means the conflict went unnoticed, so success is turned into an
        // AssertionError.
        if (new_type != nullptr) {
            Tal_DECREF(new_type);
            TalErr_SetString(TalExc_AssertionError,
                             "MetaType conflict not recognized by TalType_FromSpecWithBases");
        } else {
            result = check_metaclass_conflict();
        }
    }
    Tal_XDECREF(bases);
    Tal_XDECREF(class_b);
    Tal_XDECREF(class_a);
    Tal_XDECREF(meta_b);
    Tal_XDECREF(meta_a);
    return result;
}

/* A type from a specification built per call, its basic size the base's. */
TalObject *type_with_base(TalObject *base, const char *name, unsigned int flags) {
    // The basic size is read through a cast to the type struct, so the base must be a type.
    HOSTPROBE_ASSERT(TalType_Check(base));
    // The slots and the specification live on the stack and are gone after the return. The new
    // type must not point into them, which is what test_type_from_ephemeral_spec checks.
    TalType_Slot slots[] = {{0, nullptr}};
    TalType_Spec spec = {name, (int)((TalTypeObject *)base)->tp_basicsize, 0, flags, slots};
    return TalType_FromSpecWithBases(&spec, base);
}

TalObject *make_immutable_type_with_base(TalObject *, TalObject *base) {
    return type_with_base(base, "ImmutableSubclass", Tal_TPFLAGS_IMMUTABLETYPE);
}

TalObject *make_type_with_base(TalObject *, TalObject *base) {
    return type_with_base(base, "_hostprobe.Subclass", 0);
}

TalObject *talobject_getitemdata(TalObject *, TalObject *obj) {
    void *data = TalObject_GetItemData(obj);
    // Null signals failure with the exception already set; otherwise the address of the item area
    // is returned as an integer.
    if (data == nullptr) {
        return nullptr;
    }
    return TalLong_FromVoidPtr(data);
}

// Tal_TP_USE_SPEC asks for the address of the specification itself as the token.
// create_type_with_token checks that it becomes the address of default_token_spec.
TalType_Slot default_token_slots[] = {{Tal_tp_token, Tal_TP_USE_SPEC}, {0, nullptr}};

TalType_Spec default_token_spec = {"_hostprobe.DefaultTokenTest", 0, 0, Tal_TPFLAGS_BASETYPE, default_token_slots};

TalObject *create_type_with_token(TalObject *module, TalObject *args) {
    const char *name;
    TalObject *py_token;
    if (!TalArg_ParseTuple(args, "sO", &name, &py_token)) {
        return nullptr;
    }
    void *token = TalLong_AsVoidPtr(py_token);
    if (token == Tal_TP_USE_SPEC) {
        // The conversion error is looked for only in this branch, which relies on the conversion's
        // error value being equal to Tal_TP_USE_SPEC.
        if (TalErr_Occurred()) {
            return nullptr;
        }
        // A throwaway type is built just to see which token the runtime puts in place of the
        // marker. The token can be used after the type is dropped because it must be the address
        // of a static specification, not memory of the type.
        TalObject *cls = TalType_FromMetaclass(nullptr, nullptr, &default_token_spec, nullptr);
        if (cls == nullptr) {
            return nullptr;
        }
        token = TalType_GetSlot((TalTypeObject *)cls, Tal_tp_token);
        HOSTPROBE_ASSERT(!TalErr_Occurred());
        Tal_DECREF(cls);
        if (token != &default_token_spec) {
            TalErr_SetString(TalExc_AssertionError, "failed to convert token from Tal_TP_USE_SPEC");
            return nullptr;
        }
    }
    // By now the marker has been replaced by a real address. Had it been passed on, the token
    // would be the address of this local specification, which is gone once the function returns.
    TalType_Slot slots[] = {{Tal_tp_token, token}, {0, nullptr}};
    TalType_Spec spec = {name, 0, 0, Tal_TPFLAGS_BASETYPE, slots};
    return TalType_FromMetaclass(nullptr, module, &spec, nullptr);
}

TalObject *get_tp_token(TalObject *, TalObject *type) {
    void *token = TalType_GetSlot((TalTypeObject *)type, Tal_tp_token);
    // A null token alone does not count as a failure; only a pending exception does.
    if (TalErr_Occurred()) {
        return nullptr;
    }
    return TalLong_FromVoidPtr(token);
}

TalObject *taltype_getbasebytoken(TalObject *, TalObject *args) {
    TalObject *type_obj, *py_token, *use_mro, *need_result;
    if (!TalArg_ParseTuple(args, "OOOO", &type_obj, &py_token, &use_mro, &need_result)) {
        return nullptr;
    }
    TalTypeObject *type = (TalTypeObject *)type_obj;
    TalObject *mro_save = nullptr;
    // The flags are compared by identity, so only the True object itself switches them on; an
    // integer 1 counts as off.
    bool hide_mro = use_mro != Tal_True;
    if (hide_mro) {
        // Setting tp_mro to null takes away the precomputed resolution order, so the lookup has to
        // find its way through the bases. The pointer is only parked in mro_save and its reference
        // count does not change.
        HOSTPROBE_ASSERT(TalType_Check(type));
        mro_save = type->tp_mro;
        type->tp_mro = nullptr;
    }
    void *token = TalLong_AsVoidPtr(py_token);
    TalTypeObject *result_type = nullptr;
    // Starting at -1 sends a failed token conversion down the same error path as a failed lookup,
    // after the resolution order is back in place.
    int ret = -1;
    if (!TalErr_Occurred()) {
        // A null output pointer tells the lookup that only the answer is wanted, not the type. The
        // second item of the result is then None even when a base was found.
        ret = TalType_GetBaseByToken(type, token, need_result == Tal_True ? &result_type : nullptr);
    }
    if (hide_mro) {
        // The order is restored before any return, because the type would otherwise stay without
        // it for the rest of the process.
        type->tp_mro = mro_save;
    }
    if (ret < 0) {
        HOSTPROBE_ASSERT(result_type == NULL);
        return nullptr;
    }
    TalObject *found = result_type != nullptr ? (TalObject *)result_type : Tal_NewRef(Tal_None);
    // The "N" unit hands over the reference to found instead of adding one. The result is a pair
    // such as (1, type) or (0, None).
    return Tal_BuildValue("iN", ret, found);
}

TalObject *taltype_getmodulebydef(TalObject *, TalObject *type) {
    // The lookup returns a borrowed module, so a new reference is taken for the caller. A null
    // passes through with its exception still set.
    return Tal_XNewRef(TalType_GetModuleByDef((TalTypeObject *)type, heaptype_module_def));
}

// clang-format off
TalMethodDef heaptype_methods[] = {
    {"taltype_fromspec_meta", taltype_fromspec_meta, METH_O, nullptr},
    {"test_type_from_ephemeral_spec", test_type_from_ephemeral_spec, METH_NOARGS, nullptr},
    {"create_type_from_repeated_slots", create_type_from_repeated_slots, METH_O, nullptr},
    {"test_from_spec_metatype_inheritance", test_from_spec_metatype_inheritance, METH_NOARGS, nullptr},
    {"test_from_spec_invalid_metatype_inheritance", test_from_spec_invalid_metatype_inheritance, METH_NOARGS, nullptr},
    {"make_immutable_type_with_base", make_immutable_type_with_base, METH_O, nullptr},
    {"make_type_with_base", make_type_with_base, METH_O, nullptr},
    {"talobject_getitemdata", talobject_getitemdata, METH_O, nullptr},
    {"create_type_with_token", create_type_with_token, METH_VARARGS, nullptr},
    {"get_tp_token", get_tp_token, METH_O, nullptr},
    {"taltype_getbasebytoken", taltype_getbasebytoken, METH_VARARGS, nullptr},
    {"taltype_getmodulebydef", taltype_getmodulebydef, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

/* ---- The module's heap types ------------------------------------------ */

struct HeapCTypeObject {
    // HeapCType and HeapGcCType share this layout; the collector's own bookkeeping is not part of
    // the struct.
    TalObject_HEAD
    int value;
};

struct HeapCTypeSubclassObject {
    // The base struct must come first. That way a pointer to this object is also a valid
    // HeapCTypeObject pointer, which the inherited value member and the initialiser's cast depend
    // on.
    HeapCTypeObject base;
    int value2;
};

// The arguments are accepted and ignored, so a call with extra arguments is not refused here.
int heapctype_init(TalObject *self, TalObject *, TalObject *) {
    ((HeapCTypeObject *)self)->value = 10;
    return 0;
}

int heapctypesubclass_init(TalObject *self, TalObject *, TalObject *) {
    ((HeapCTypeObject *)self)->value = 10;
    ((HeapCTypeSubclassObject *)self)->value2 = 20;
    return 0;
}

int visit_type(TalObject *self, visitproc visit, void *arg) {
    // An instance of a heap type owns a reference to its type, and reporting it lets the collector
    // find cycles that run through the type. The macro uses the parameter names visit and arg, so
    // they must not be renamed.
    Tal_VISIT(Tal_TYPE(self));
    return 0;
}

void free_and_drop_type(TalObject *self) {
    // The type has to be read before the object's memory is freed. Its reference goes last, since
    // dropping it may destroy the type.
    TalTypeObject *type = Tal_TYPE(self);
    TalObject_Free(self);
    Tal_DECREF(type);
}

void gc_del_and_drop_type(TalObject *self) {
    TalTypeObject *type = Tal_TYPE(self);
    // The collector must stop tracking the object before its memory goes away, or it could visit a
    // freed object.
    TalObject_GC_UnTrack(self);
    TalObject_GC_Del(self);
    Tal_DECREF(type);
}

// With flags of 0 the member is writable, so the 10 set at initialisation can be changed later.
TalMemberDef heapctype_members[] = {
    {"value", Tal_T_INT, offsetof(HeapCTypeObject, value), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalType_Slot heapctype_slots[] = {{Tal_tp_init, (void *)heapctype_init},
                                  {Tal_tp_members, heapctype_members},
                                  {Tal_tp_dealloc, (void *)free_and_drop_type},
                                  {Tal_tp_doc, (void *)"A heap type without GC, but with overridden dealloc.\n\n"
                                                       "The 'value' attribute is set to 10 in __init__."},
                                  {0, nullptr}};

TalType_Spec heapctype_spec = {"_hostprobe.HeapCType", sizeof(HeapCTypeObject), 0, Tal_TPFLAGS_BASETYPE,
                               heapctype_slots};

TalType_Slot heapgcctype_slots[] = {{Tal_tp_traverse, (void *)visit_type},
                                    {Tal_tp_init, (void *)heapctype_init},
                                    {Tal_tp_members, heapctype_members},
                                    {Tal_tp_dealloc, (void *)gc_del_and_drop_type},
                                    {Tal_tp_doc, (void *)"A heap type with GC, and with overridden dealloc.\n\n"
                                                         "The 'value' attribute is set to 10 in __init__."},
                                    {0, nullptr}};

// The collector flag goes together with the traverse slot and gc_del_and_drop_type. HeapCType has
// no such flag and uses free_and_drop_type, so the two deallocators must not be swapped.
TalType_Spec heapgcctype_spec = {"_hostprobe.HeapGcCType", sizeof(HeapCTypeObject), 0,
                                 Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC, heapgcctype_slots};

// Only the added field is listed, as value comes from the base type's own members.
TalMemberDef heapctypesubclass_members[] = {
    {"value2", Tal_T_INT, offsetof(HeapCTypeSubclassObject, value2), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalType_Slot heapctypesubclass_slots[] = {
    {Tal_tp_init, (void *)heapctypesubclass_init},
    {Tal_tp_members, heapctypesubclass_members},
    {Tal_tp_doc, (void *)"Subclass of HeapCType, without GC.\n\n"
                         "__init__ sets the 'value' attribute to 10 and 'value2' to 20."},
    {0, nullptr}};

TalType_Spec heapctypesubclass_spec = {"_hostprobe.HeapCTypeSubclass", sizeof(HeapCTypeSubclassObject), 0,
                                       Tal_TPFLAGS_BASETYPE, heapctypesubclass_slots};

int heapctypesubclasswithfinalizer_init(TalObject *self, TalObject *args, TalObject *kwargs) {
    // The initialiser delegates to the base, HeapCTypeSubclass, which sets 10 and 20. Starting
    // from the object's type works because this type's specification lacks Tal_TPFLAGS_BASETYPE.
    // For an instance of a subclass, tp_base would be this very type, and the function would call
    // itself without end.
    TalTypeObject *base = (TalTypeObject *)TalType_GetSlot(Tal_TYPE(self), Tal_tp_base);
    initproc base_init = base != nullptr ? (initproc)TalType_GetSlot(base, Tal_tp_init) : nullptr;
    if (base_init != nullptr) {
        base_init(self, args, kwargs);
    }
    return 0;
}

/* Moves the object to HeapCTypeSubclass and records the reference counts
   both classes had at that moment. */
void heapctypesubclasswithfinalizer_finalize(TalObject *self) {
    // A finaliser can run while an exception is pending, so that exception is put aside here and
    // set again at the end.
    TalObject *exc = TalErr_GetRaisedException();
    // The module is found through the saved definition. The reference is borrowed, which is why
    // the clean-up does not release it.
    TalObject *m = TalState_FindModule(heaptype_module_def);
    TalObject *with_finalizer = nullptr, *subclass = nullptr, *count = nullptr;
    if (m == nullptr) {
        goto done;
    }
    with_finalizer = TalObject_GetAttrString(m, "HeapCTypeSubclassWithFinalizer");
    subclass = with_finalizer ? TalObject_GetAttrString(m, "HeapCTypeSubclass") : nullptr;
    // The class is changed before either count is read. The first count therefore no longer
    // includes this object's reference to its old class, and the second already includes the one
    // to its new class.
    if (subclass == nullptr || TalObject_SetAttrString(self, "__class__", subclass) < 0) {
        goto done;
    }
    count = TalLong_FromSsize_t(Tal_REFCNT(with_finalizer));
    if (count == nullptr || TalObject_SetAttrString(with_finalizer, "refcnt_in_del", count) < 0) {
        goto done;
    }
    // Tal_SETREF releases the first number while storing the second, so one variable and one final
    // release serve both.
    Tal_SETREF(count, TalLong_FromSsize_t(Tal_REFCNT(subclass)));
    if (count != nullptr) {
        TalObject_SetAttrString(subclass, "refcnt_in_del", count);
    }
done:
    Tal_XDECREF(count);
    Tal_XDECREF(subclass);
    Tal_XDECREF(with_finalizer);
    // Restoring the saved exception, or none, also discards an error raised in the steps above, as
    // a finaliser has no caller to report to.
    TalErr_SetRaisedException(exc);
}

TalType_Slot heapctypesubclasswithfinalizer_slots[] = {
    {Tal_tp_init, (void *)heapctypesubclasswithfinalizer_init},
    {Tal_tp_members, heapctypesubclass_members},
    {Tal_tp_finalize, (void *)heapctypesubclasswithfinalizer_finalize},
    {Tal_tp_doc, (void *)"Subclass of HeapCType with a finalizer that reassigns __class__.\n\n"
                         "__class__ is set to plain HeapCTypeSubclass during finalization.\n"
                         "__init__ sets the 'value' attribute to 10 and 'value2' to 20."},
    {0, nullptr}};

// Subclassing is not allowed because Tal_TPFLAGS_BASETYPE is absent, and the initialiser depends
// on that.
TalType_Spec heapctypesubclasswithfinalizer_spec = {"_hostprobe.HeapCTypeSubclassWithFinalizer",
                                                    sizeof(HeapCTypeSubclassObject), 0, Tal_TPFLAGS_HAVE_FINALIZE,
                                                    heapctypesubclasswithfinalizer_slots};

// The "--" line divides the signature from the documentation proper, which here is just "somedoc".
TalType_Slot heapdocctype_slots[] = {{Tal_tp_doc, (void *)"HeapDocCType(arg1, arg2)\n--\n\nsomedoc"},
                                     {0, nullptr}};

TalType_Spec heapdocctype_spec = {"_hostprobe.HeapDocCType", sizeof(TalObject), 0, 0, heapdocctype_slots};

// The documentation slot is present but holds null, which differs from leaving the slot out.
TalType_Slot nulltpdoctype_slots[] = {{Tal_tp_doc, nullptr}, {0, nullptr}};

TalType_Spec nulltpdoctype_spec = {"_hostprobe.NullTpDocType", sizeof(TalObject), 0, 0, nulltpdoctype_slots};

// The dictionary pointer is an ordinary field of the object, so the deallocator has to release it.
// It may still be null if no dictionary was ever made.
struct HeapCTypeWithDictObject {
    TalObject_HEAD
    TalObject *dict;
};

void heapctypewithdict_dealloc(TalObject *self) {
    // The dictionary goes first, because the pointer lives in the memory that the next call frees.
    Tal_XDECREF(((HeapCTypeWithDictObject *)self)->dict);
    free_and_drop_type(self);
}

// The generic functions are not told where the dictionary is; they find it through the type. This
// is why one table serves the explicit, negative-offset and managed types.
TalGetSetDef generic_dict_getset[] = {
    {"__dict__", TalObject_GenericGetDict, TalObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// "dictobj" shows the raw field. "__dictoffset__" is a special entry: its offset column is the
// value itself, read when the type is made to learn where the dictionary pointer lies.
TalMemberDef heapctypewithdict_members[] = {
    {"dictobj", _Tal_T_OBJECT, offsetof(HeapCTypeWithDictObject, dict), 0, nullptr},
    {"__dictoffset__", Tal_T_TALSSIZET, offsetof(HeapCTypeWithDictObject, dict), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalType_Slot heapctypewithdict_slots[] = {
    {Tal_tp_members, heapctypewithdict_members},
    {Tal_tp_getset, generic_dict_getset},
    {Tal_tp_dealloc, (void *)heapctypewithdict_dealloc},
    {0, nullptr},
};

TalType_Spec heapctypewithdict_spec = {"_hostprobe.HeapCTypeWithDict", sizeof(HeapCTypeWithDictObject), 0,
                                       Tal_TPFLAGS_BASETYPE, heapctypewithdict_slots};

// The slots and the layout are the same as those of the type above, so the two differ only in name
// and identity.
TalType_Spec heapctypewithdict2_spec = {"_hostprobe.HeapCTypeWithDict2", sizeof(HeapCTypeWithDictObject), 0,
                                        Tal_TPFLAGS_BASETYPE, heapctypewithdict_slots};

// A negative dictionary offset counts from the end of the object. With a 16-byte header and 8-byte
// pointers the object has 24 bytes, and 24 - 8 = 16 is where dict lies. "dictobj" still uses the
// ordinary offset, so both entries lead to the same field.
TalMemberDef heapctypewithnegativedict_members[] = {
    {"dictobj", _Tal_T_OBJECT, offsetof(HeapCTypeWithDictObject, dict), 0, nullptr},
    {"__dictoffset__", Tal_T_TALSSIZET, -(Tal_ssize_t)sizeof(TalObject *), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalType_Slot heapctypewithnegativedict_slots[] = {{Tal_tp_members, heapctypewithnegativedict_members},
                                                  {Tal_tp_getset, generic_dict_getset},
                                                  {Tal_tp_dealloc, (void *)heapctypewithdict_dealloc},
                                                  {0, nullptr}};

TalType_Spec heapctypewithnegativedict_spec = {"_hostprobe.HeapCTypeWithNegativeDict",
                                               sizeof(HeapCTypeWithDictObject), 0, Tal_TPFLAGS_BASETYPE,
                                               heapctypewithnegativedict_slots};

int managed_dict_traverse(TalObject *self, visitproc visit, void *arg) {
    // The type is reported as in visit_type, and then the dictionary, whose contents may refer
    // back to the object.
    Tal_VISIT(Tal_TYPE(self));
    return TalObject_VisitManagedDict(self, visit, arg);
}

int managed_dict_clear(TalObject *self) {
    TalObject_ClearManagedDict(self);
    return 0;
}

void managed_dict_dealloc(TalObject *self) {
    // The dictionary has to be released while the object still exists, as it can no longer be
    // reached once the memory is freed.
    TalObject_ClearManagedDict(self);
    gc_del_and_drop_type(self);
}

TalType_Slot heapctypewithmanageddict_slots[] = {{Tal_tp_traverse, (void *)managed_dict_traverse},
                                                 {Tal_tp_getset, generic_dict_getset},
                                                 {Tal_tp_clear, (void *)managed_dict_clear},
                                                 {Tal_tp_dealloc, (void *)managed_dict_dealloc},
                                                 {0, nullptr}};

// The basic size is just the header because the runtime stores the dictionary pointer itself. The
// flag needs the collector support and the traverse and clear slots given here.
TalType_Spec heapctypewithmanageddict_spec = {
    "_hostprobe.HeapCTypeWithManagedDict", sizeof(TalObject), 0,
    Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_MANAGED_DICT, heapctypewithmanageddict_slots};

void managed_weakref_dealloc(TalObject *self) {
    // Weak references must be cleared before the memory goes, otherwise they would point at a
    // freed object.
    TalObject_ClearWeakRefs(self);
    gc_del_and_drop_type(self);
}

TalType_Slot heapctypewithmanagedweakref_slots[] = {{Tal_tp_traverse, (void *)visit_type},
                                                    {Tal_tp_getset, generic_dict_getset},
                                                    {Tal_tp_dealloc, (void *)managed_weakref_dealloc},
                                                    {0, nullptr}};

// As with the managed dictionary, the list has no field in the struct, so no offset member is
// declared.
TalType_Spec heapctypewithmanagedweakref_spec = {
    "_hostprobe.HeapCTypeWithManagedWeakref", sizeof(TalObject), 0,
    Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_MANAGED_WEAKREF, heapctypewithmanagedweakref_slots};

struct HeapCTypeWithWeakrefObject {
    TalObject_HEAD
    TalObject *weakreflist;
};

void heapctypewithweakref_dealloc(TalObject *self) {
    HeapCTypeWithWeakrefObject *op = (HeapCTypeWithWeakrefObject *)self;
    // The list pointer is null for an object that never had a weak reference, and the call is
    // skipped then.
    if (op->weakreflist != nullptr) {
        TalObject_ClearWeakRefs(self);
    }
    Tal_XDECREF(op->weakreflist);
    free_and_drop_type(self);
}

// "__weaklistoffset__" works like "__dictoffset__" above: the column holds the position of the
// list pointer and is read when the type is made.
TalMemberDef heapctypewithweakref_members[] = {
    {"weakreflist", _Tal_T_OBJECT, offsetof(HeapCTypeWithWeakrefObject, weakreflist), 0, nullptr},
    {"__weaklistoffset__", Tal_T_TALSSIZET, offsetof(HeapCTypeWithWeakrefObject, weakreflist), Tal_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalType_Slot heapctypewithweakref_slots[] = {
    {Tal_tp_members, heapctypewithweakref_members},
    {Tal_tp_dealloc, (void *)heapctypewithweakref_dealloc},
    {0, nullptr},
};

TalType_Spec heapctypewithweakref_spec = {"_hostprobe.HeapCTypeWithWeakref", sizeof(HeapCTypeWithWeakrefObject), 0,
                                          Tal_TPFLAGS_BASETYPE, heapctypewithweakref_slots};

// Shares slots and layout with the type above, giving two distinct types whose weak-reference list
// lies at the same place.
TalType_Spec heapctypewithweakref2_spec = {"_hostprobe.HeapCTypeWithWeakref2", sizeof(HeapCTypeWithWeakrefObject),
                                           0, Tal_TPFLAGS_BASETYPE, heapctypewithweakref_slots};

struct HeapCTypeWithBufferObject {
    TalObject_HEAD
    char unused[8];
    // The array holds four characters with no terminator, so it must always be used together with
    // its length.
    char buffer[4];
};

int heapctypewithbuffer_getbuffer(TalObject *self, Tal_buffer *view, int flags) {
    char *buffer = ((HeapCTypeWithBufferObject *)self)->buffer;
    // The content is written anew at each request, so no initialiser is needed and the bytes are
    // "1234" whenever a view is handed out. The count of 4 leaves out the literal's terminator.
    std::memcpy(buffer, "1234", 4);
    // The argument 1 marks the memory as read-only, so a request for a writable view fails. The
    // view refers to self, which keeps the storage alive while the view is in use.
    return TalBuffer_FillInfo(view, self, buffer, 4, 1, flags);
}

void heapctypewithbuffer_releasebuffer(TalObject *self, Tal_buffer *view) {
    // There is nothing to free, as the bytes are part of the object. The check confirms that the
    // view given back was exported by this object.
    HOSTPROBE_ASSERT(view->obj == (void *)self);
}

TalType_Slot heapctypewithbuffer_slots[] = {{Tal_bf_getbuffer, (void *)heapctypewithbuffer_getbuffer},
                                            {Tal_bf_releasebuffer, (void *)heapctypewithbuffer_releasebuffer},
                                            {Tal_tp_doc, (void *)"Heap type with buffer support.\n\n"
                                                                 "The buffer is set to [b'1', b'2', b'3', b'4']"},
                                            {0, nullptr}};

TalType_Spec heapctypewithbuffer_spec = {"_hostprobe.HeapCTypeWithBuffer", sizeof(HeapCTypeWithBufferObject), 0,
                                         Tal_TPFLAGS_BASETYPE, heapctypewithbuffer_slots};

struct HeapCTypeSetattrObject {
    TalObject_HEAD
    long value;
};

int heapctypesetattr_init(TalObject *self, TalObject *, TalObject *) {
    ((HeapCTypeSetattrObject *)self)->value = 10;
    return 0;
}

int heapctypesetattr_setattro(TalObject *self, TalObject *attr, TalObject *value) {
    // Only the name "value" is handled specially. The comparison can fail as well as answer yes or
    // no, so -1 is tested before the result is used.
    TalObject *name = TalUnicode_FromString("value");
    if (name == nullptr) {
        return -1;
    }
    int eq = TalObject_RichCompareBool(name, attr, Tal_EQ);
    Tal_DECREF(name);
    if (eq < 0) {
        return -1;
    }
    if (!eq) {
        // Other names take the normal route. That includes "pvalue", which writes the same field
        // through the member table.
        return TalObject_GenericSetAttr(self, attr, value);
    }
    HeapCTypeSetattrObject *op = (HeapCTypeSetattrObject *)self;
    // A null value means the attribute is being deleted; the field is reset to 0, as a plain C
    // long cannot be absent.
    if (value == nullptr) {
        op->value = 0;
        return 0;
    }
    // The value is converted as int() would do it, so assigning 3.7 stores 3.
    TalObject *number = TalNumber_Long(value);
    if (number == nullptr) {
        return -1;
    }
    long v = TalLong_AsLong(number);
    Tal_DECREF(number);
    // -1 is a legal value as well as the error mark, so the pending exception decides. The field
    // is written only after every step has succeeded, and a failed assignment keeps the old
    // number.
    if (v == -1 && TalErr_Occurred()) {
        return -1;
    }
    op->value = v;
    return 0;
}

// The field is exposed as "pvalue"; the name "value" is known only to the setattro slot.
TalMemberDef heapctypesetattr_members[] = {
    {"pvalue", Tal_T_LONG, offsetof(HeapCTypeSetattrObject, value), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalType_Slot heapctypesetattr_slots[] = {
    {Tal_tp_init, (void *)heapctypesetattr_init},
    {Tal_tp_members, heapctypesetattr_members},
    {Tal_tp_setattro, (void *)heapctypesetattr_setattro},
    {Tal_tp_dealloc, (void *)free_and_drop_type},
    {Tal_tp_doc, (void *)"A heap type without GC, but with overridden __setattr__.\n\n"
                         "The 'value' attribute is set to 10 in __init__ and updated via attribute "
                         "setting."},
    {0, nullptr}};

TalType_Spec heapctypesetattr_spec = {"_hostprobe.HeapCTypeSetattr", sizeof(HeapCTypeSetattrObject), 0,
                                      Tal_TPFLAGS_BASETYPE, heapctypesetattr_slots};

// The number in value tells how an instance was made: 1 by the fast call, 2 by the ordinary new
// and init pair.
struct HeapCTypeVectorcallObject {
    TalObject_HEAD
    long value;
};

int refuse_arguments(bool any) {
    // Returns -1 with IndexError set if there are arguments, else 0. The three creation functions
    // share it, so they refuse in the same way.
    if (any) {
        TalErr_SetString(TalExc_IndexError, "HeapCTypeVectorcall() takes no arguments!");
        return -1;
    }
    return 0;
}

bool has_tuple_arguments(TalObject *args, TalObject *kwargs) {
    // The tuple is always present, while kwargs may be null, so its size is read only after that
    // test.
    return TalTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && TalDict_GET_SIZE(kwargs) != 0);
}

TalObject *heapctypevectorcall_vectorcall(TalObject *type, TalObject *const *, size_t nargsf, TalObject *kwnames) {
    // The names of keyword arguments arrive as a tuple, and their values are not part of the
    // positional count, so both have to be tested.
    if (refuse_arguments(TalVectorcall_NARGS(nargsf) != 0 || (kwnames != nullptr && TalTuple_GET_SIZE(kwnames)))) {
        return nullptr;
    }
    // This path makes the object directly and runs neither the new nor the init function, so it
    // must set value itself.
    HeapCTypeVectorcallObject *op = TalObject_New(HeapCTypeVectorcallObject, (TalTypeObject *)type);
    if (op != nullptr) {
        op->value = 1;
    }
    return (TalObject *)op;
}

TalObject *heapctypevectorcall_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    if (refuse_arguments(has_tuple_arguments(args, kwargs)) < 0) {
        return nullptr;
    }
    // The value field is not set here; heapctypevectorcall_init gives it the value 2 afterwards.
    return _TalObject_New(type);
}

int heapctypevectorcall_init(TalObject *self, TalObject *args, TalObject *kwargs) {
    if (refuse_arguments(has_tuple_arguments(args, kwargs)) < 0) {
        return -1;
    }
    ((HeapCTypeVectorcallObject *)self)->value = 2;
    return 0;
}

TalMemberDef heapctypevectorcall_members[] = {
    {"value", Tal_T_LONG, offsetof(HeapCTypeVectorcallObject, value), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalType_Slot heapctypevectorcall_slots[] = {{Tal_tp_vectorcall, (void *)heapctypevectorcall_vectorcall},
                                            {Tal_tp_new, (void *)heapctypevectorcall_new},
                                            {Tal_tp_init, (void *)heapctypevectorcall_init},
                                            {Tal_tp_members, heapctypevectorcall_members},
                                            {0, nullptr}};

TalType_Spec heapctypevectorcall_spec = {"_hostprobe.HeapCTypeVectorcall", sizeof(HeapCTypeVectorcallObject), 0, 0,
                                         heapctypevectorcall_slots};

/* The runtime's heap-type layout: a metaclass instance is a type. */
static_assert(sizeof(TalHeapTypeObject) == 936, "heap type object size of this runtime");
// The metaclass specifications below use this size for their items, so a change in the entry's
// layout stops the build here.
static_assert(sizeof(TalMemberDef) == 40, "member entry size (the type type's item size)");

TalObject *metaclass_custom_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    // Forwards to the ordinary type constructor, so classes are made as usual although the
    // metaclass has a new slot of its own.
    return TalType_Type.tp_new(type, args, kwargs);
}

TalType_Slot heapctypemetaclass_slots[] = {{0, nullptr}};

// A type object carries its member entries behind the fixed part, so the metaclass repeats both
// the basic size and the item size of a heap type.
TalType_Spec heapctypemetaclass_spec = {"_hostprobe.HeapCTypeMetaclass", sizeof(TalHeapTypeObject),
                                        sizeof(TalMemberDef), 0, heapctypemetaclass_slots};

TalType_Slot heapctypemetaclasscustomnew_slots[] = {{Tal_tp_new, (void *)metaclass_custom_new}, {0, nullptr}};

TalType_Spec heapctypemetaclasscustomnew_spec = {"_hostprobe.HeapCTypeMetaclassCustomNew",
                                                 sizeof(TalHeapTypeObject), sizeof(TalMemberDef), 0,
                                                 heapctypemetaclasscustomnew_slots};

TalType_Slot heapctypemetaclassnullnew_slots[] = {{0, nullptr}};

// Both sizes are 0 and so are taken from the base, TalType_Type. The flag forbids making instances
// by calling this metaclass, so it has no usable new function.
TalType_Spec heapctypemetaclassnullnew_spec = {"_hostprobe.HeapCTypeMetaclassNullNew", 0, 0,
                                               Tal_TPFLAGS_DISALLOW_INSTANTIATION,
                                               heapctypemetaclassnullnew_slots};

/* HeapCCollection: a tuple-like type keeping its items at the end. */
TalObject **collection_items(TalObject *self) { return (TalObject **)TalObject_GetItemData(self); }

TalObject *heapccollection_new(TalTypeObject *type, TalObject *args, TalObject *) {
    // The number of arguments fixes the size for the object's lifetime, and the allocation
    // includes room for that many item pointers. Keyword arguments are ignored.
    Tal_ssize_t size = TalTuple_GET_SIZE(args);
    TalObject *self = type->tp_alloc(type, size);
    if (self == nullptr) {
        return nullptr;
    }
    TalObject **items = collection_items(self);
    if (items == nullptr) {
        Tal_DECREF(self);
        return nullptr;
    }
    for (Tal_ssize_t i = 0; i < size; i++) {
        // The argument tuple keeps its own references, so the collection takes a new one for each
        // item.
        items[i] = Tal_NewRef(TalTuple_GET_ITEM(args, i));
    }
    return self;
}

Tal_ssize_t heapccollection_length(TalObject *self) { return Tal_SIZE(self); }

TalObject *heapccollection_item(TalObject *self, Tal_ssize_t i) {
    // Valid indexes run from 0 to size - 1: with three items, 3 and -1 both raise IndexError.
    // TalErr_Format returns null, so its result can be returned directly.
    if (i < 0 || i >= Tal_SIZE(self)) {
        return TalErr_Format(TalExc_IndexError, "index %zd out of range", i);
    }
    TalObject **items = collection_items(self);
    if (items == nullptr) {
        return nullptr;
    }
    return Tal_NewRef(items[i]);
}

int heapccollection_traverse(TalObject *self, visitproc visit, void *arg) {
    TalObject **items = collection_items(self);
    if (items == nullptr) {
        return -1;
    }
    // The size is read from the object each time, so after a clear has set it to 0 there is
    // nothing left to visit.
    for (Tal_ssize_t i = 0; i < Tal_SIZE(self); i++) {
        Tal_VISIT(items[i]);
    }
    return 0;
}

int heapccollection_clear(TalObject *self) {
    TalObject **items = collection_items(self);
    if (items == nullptr) {
        return -1;
    }
    Tal_ssize_t size = Tal_SIZE(self);
    // The size drops to 0 before the items are released. Releasing one can run other code, which
    // then sees an empty collection and not a half-cleared one. A second call, such as the
    // deallocator's after the collector's, finds size 0 and does nothing.
    Tal_SET_SIZE(self, 0);
    for (Tal_ssize_t i = 0; i < size; i++) {
        Tal_CLEAR(items[i]);
    }
    return 0;
}

void heapccollection_dealloc(TalObject *self) {
    // The type is read first because it is needed for tp_free and for the last release, when the
    // object no longer exists.
    TalTypeObject *type = Tal_TYPE(self);
    heapccollection_clear(self);
    TalObject_GC_UnTrack(self);
    type->tp_free(self);
    Tal_DECREF(type);
}

TalType_Slot heapccollection_slots[] = {
    {Tal_tp_new, (void *)heapccollection_new},
    {Tal_sq_length, (void *)heapccollection_length},
    {Tal_sq_item, (void *)heapccollection_item},
    {Tal_tp_traverse, (void *)heapccollection_traverse},
    {Tal_tp_clear, (void *)heapccollection_clear},
    {Tal_tp_dealloc, (void *)heapccollection_dealloc},
    {Tal_tp_doc, (void *)"Tuple-like heap type that uses TalObject_GetItemData for items."},
    {0, nullptr}};

// Tal_TPFLAGS_ITEMS_AT_END places the items behind all fixed fields, including those a subclass
// adds. The code therefore asks TalObject_GetItemData for their address and never computes it from
// the struct.
TalType_Spec heapccollection_spec = {"_hostprobe.HeapCCollection", sizeof(TalVarObject), sizeof(TalObject *),
                                     Tal_TPFLAGS_ITEMS_AT_END | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE,
                                     heapccollection_slots};

/* The part of a qualified specification name after the last dot. */
const char *short_name(const TalType_Spec *spec) {
    // "_hostprobe.HeapGcCType" gives "HeapGcCType", and a name without a dot is used whole. The
    // result points into the specification's string.
    const char *dot = std::strrchr(spec->name, '.');
    return dot != nullptr ? dot + 1 : spec->name;
}

int add_from_spec(TalObject *m, TalType_Spec *spec) {
    // The new type goes straight into TalModule_Add, which takes over the reference and also
    // accepts a null, reporting the error that making the type had set.
    return TalModule_Add(m, short_name(spec), TalType_FromSpec(spec));
}

/* Adds a type made from spec with the one base registered under base_name. */
int add_with_base(TalObject *m, TalType_Spec *spec, TalObject *base) {
    // The tuple takes its own reference to base, so the caller keeps its own and must still
    // release it. The new type holds on to its bases, which is why the tuple can be dropped right
    // after.
    TalObject *bases = TalTuple_Pack(1, base);
    if (bases == nullptr) {
        return -1;
    }
    TalObject *type = TalType_FromSpecWithBases(spec, bases);
    Tal_DECREF(bases);
    return TalModule_Add(m, short_name(spec), type);
}

int add_metaclass(TalObject *m, TalType_Spec *spec) {
    // TalType_Type appears twice in different roles: first as the metaclass of the new type, then
    // as its base, which makes the new type a metaclass too.
    TalObject *type = TalType_FromMetaclass(&TalType_Type, m, spec, (TalObject *)&TalType_Type);
    return TalModule_Add(m, short_name(spec), type);
}

}  // namespace

int hostprobe_init_heaptype(TalObject *m) {
    // This comes first because taltype_getmodulebydef and the finaliser both look up the module
    // through this pointer.
    heaptype_module_def = TalModule_GetDef(m);
    if (heaptype_module_def == nullptr || TalModule_AddFunctions(m, heaptype_methods) < 0) {
        return -1;
    }
    for (TalType_Spec *spec : {&heapdocctype_spec, &nulltpdoctype_spec, &heapgcctype_spec}) {
        if (add_from_spec(m, spec) < 0) {
            return -1;
        }
    }
    // HeapCType is made only to serve as a base here and is not added to the module. After its
    // release below, the subclass keeps it alive.
    TalObject *heapctype = TalType_FromSpec(&heapctype_spec);
    if (heapctype == nullptr) {
        return -1;
    }
    int added = add_with_base(m, &heapctypesubclass_spec, heapctype);
    Tal_DECREF(heapctype);
    if (added < 0) {
        return -1;
    }
    for (TalType_Spec *spec : {&heapctypewithdict_spec, &heapctypewithdict2_spec, &heapctypewithnegativedict_spec,
                               &heapctypewithmanageddict_spec, &heapctypewithmanagedweakref_spec,
                               &heapctypewithweakref_spec, &heapctypewithweakref2_spec, &heapctypewithbuffer_spec,
                               &heapctypesetattr_spec, &heapctypevectorcall_spec}) {
        if (add_from_spec(m, spec) < 0) {
            return -1;
        }
    }
    // The subclass must already be in the module, so this has to follow the add_with_base call
    // above, which gave its own reference away.
    TalObject *subclass = TalObject_GetAttrString(m, "HeapCTypeSubclass");
    if (subclass == nullptr) {
        return -1;
    }
    added = add_with_base(m, &heapctypesubclasswithfinalizer_spec, subclass);
    Tal_DECREF(subclass);
    if (added < 0) {
        return -1;
    }
    for (TalType_Spec *spec :
         {&heapctypemetaclass_spec, &heapctypemetaclasscustomnew_spec, &heapctypemetaclassnullnew_spec}) {
        if (add_metaclass(m, spec) < 0) {
            return -1;
        }
    }
    // The marker is published as an integer, the form in which create_type_with_token expects a
    // token.
    if (TalModule_Add(m, "Tal_TP_USE_SPEC", TalLong_FromVoidPtr(Tal_TP_USE_SPEC)) < 0) {
        return -1;
    }
    // Unlike the types made with add_from_spec, this one is created with the module attached.
    // TalModule_AddType takes its own reference, so the local one is released whether or not
    // adding succeeded.
    TalObject *collection = TalType_FromMetaclass(nullptr, m, &heapccollection_spec, nullptr);
    if (collection == nullptr) {
        return -1;
    }
    added = TalModule_AddType(m, (TalTypeObject *)collection);
    Tal_DECREF(collection);
    return added;
}
