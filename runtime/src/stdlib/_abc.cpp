/* The native _abc module: the part of abstract base classes that reaches
   the type flags. abc.tv keeps the registry and the caches in Talvo; it
   calls in here so that pattern matching sees classes derived from or
   registered with the sequence and mapping ABCs as sequences and
   mappings. Built into libtalvo3.14 from runtime/src/stdlib. */
#include "Tal.h"

namespace {

constexpr unsigned long kAbcCollectionFlags = Tal_TPFLAGS_SEQUENCE | Tal_TPFLAGS_MAPPING;

bool abc_require_type(TalObject *obj, const char *what) {
    if (TalType_Check(obj)) return true;
    TalErr_Format(TalExc_TypeError, "%s must be a class, not %.200s", what, Tal_TYPE(obj)->tp_name);
    return false;
}

/* Gives type and its subclasses the collection flag, stopping at classes
   that are immutable or already say what kind of collection they are. */
int abc_set_collection_flag(TalTypeObject *type, unsigned long flag) {
    if ((type->tp_flags & Tal_TPFLAGS_IMMUTABLETYPE) || (type->tp_flags & kAbcCollectionFlags)) return 0;
    type->tp_flags |= flag;
    TalObject *subclasses = TalObject_CallMethod((TalObject *)type, "__subclasses__", nullptr);
    if (subclasses == nullptr) return -1;
    int rc = 0;
    for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(subclasses) && rc == 0; i++) {
        rc = abc_set_collection_flag((TalTypeObject *)TalList_GET_ITEM(subclasses, i), flag);
    }
    Tal_DECREF(subclasses);
    return rc;
}

/* _init_collection_flags(cls): moves __abc_tpflags__ of the class body
   into the type flags. */
TalObject *abc_init_collection_flags(TalObject *, TalObject *cls) {
    if (!abc_require_type(cls, "argument")) return nullptr;
    TalTypeObject *type = (TalTypeObject *)cls;
    TalObject *value = nullptr;
    if (TalDict_GetItemStringRef(type->tp_dict, "__abc_tpflags__", &value) < 0) return nullptr;
    if (value == nullptr) Tal_RETURN_NONE;
    if (!TalLong_Check(value)) {
        Tal_DECREF(value);
        TalErr_SetString(TalExc_TypeError, "__abc_tpflags__ must be an int");
        return nullptr;
    }
    unsigned long flags = TalLong_AsUnsignedLongMask(value);
    Tal_DECREF(value);
    if (flags == (unsigned long)-1 && TalErr_Occurred()) return nullptr;
    if (TalDict_DelItemString(type->tp_dict, "__abc_tpflags__") < 0) return nullptr;
    type->tp_flags = (type->tp_flags & ~kAbcCollectionFlags) | (flags & kAbcCollectionFlags);
    TalType_Modified(type);
    Tal_RETURN_NONE;
}

/* _register_collection_flags(abc, subclass): a class registered with a
   sequence or mapping ABC becomes one for pattern matching too. */
TalObject *abc_register_collection_flags(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (nargs != 2) {
        TalErr_Format(TalExc_TypeError, "_register_collection_flags expected 2 arguments, got %zd", nargs);
        return nullptr;
    }
    if (!abc_require_type(args[0], "abc") || !abc_require_type(args[1], "subclass")) return nullptr;
    unsigned long flag = ((TalTypeObject *)args[0])->tp_flags & kAbcCollectionFlags;
    if (flag != 0 && abc_set_collection_flag((TalTypeObject *)args[1], flag) < 0) return nullptr;
    Tal_RETURN_NONE;
}

TalMethodDef abc_functions[] = {
    {"_init_collection_flags", (TalCFunction)abc_init_collection_flags, METH_O,
     "_init_collection_flags($module, cls, /)\n--\n\n"
     "Move the class's __abc_tpflags__ into its sequence/mapping type flags."},
    {"_register_collection_flags", _TalCFunction_CAST(abc_register_collection_flags), METH_FASTCALL,
     "_register_collection_flags($module, abc, subclass, /)\n--\n\n"
     "Give subclass the sequence/mapping type flag of abc."},
    {nullptr, nullptr, 0, nullptr},
};

TalModuleDef abc_module = {
    TalModuleDef_HEAD_INIT, "_abc", "Type-flag support of abstract base classes.", -1, abc_functions,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" TalObject *TalInit__abc(void) {
    return TalModule_Create(&abc_module);
}
