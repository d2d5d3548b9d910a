/* The native _abc module: the parts of abstract base classes that want
   native code. abc.tv keeps the registry and the caches (sets of weak
   references keyed by id) in Talvo; this module
   - answers isinstance() and issubclass() from those caches without
     entering Talvo code, and hands every other case to the Talvo methods
     ABCMeta._abc_instancecheck/_abc_subclasscheck;
   - keeps the cache token, bumped by each registration;
   - copies the sequence and mapping type flags, so that pattern matching
     sees classes derived from or registered with those ABCs.
   Built into libtalvo3.14 from runtime/src/stdlib. */
#include "stdlib/stdlib_module.h"
#include "Tal.h"

#include <atomic>
#include <cstdint>

namespace {

constexpr unsigned long kAbcCollectionFlags = Tal_TPFLAGS_SEQUENCE | Tal_TPFLAGS_MAPPING;

/* Changes whenever some ABC registers a class; a negative cache made under
   an older token is stale. Atomic: interpreters with their own runtime
   lock register and look up at the same time. */
std::atomic<int64_t> abc_cache_token{0};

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

TalObject *abc_get_cache_token(TalObject *, TalObject *) { return TalLong_FromLongLong(abc_cache_token); }

TalObject *abc_bump_cache_token(TalObject *, TalObject *) {
    abc_cache_token++;
    Tal_RETURN_NONE;
}

/* ---- the cache lookups ------------------------------------------------- */

enum AbcName { N_CACHE, N_ITEMS, N_NEGATIVE, N_VERSION, N_CLASS, N_SLOW_INSTANCE, N_SLOW_SUBCLASS, N_COUNT };

const char *const kAbcNameText[N_COUNT] = {
    "_abc_cache",          "_items",
    "_abc_negative_cache", "_abc_negative_cache_version",
    "__class__",           "_abc_instancecheck",
    "_abc_subclasscheck",
};

/* The attribute names, interned once and kept for the life of the
   process. Every interpreter shares them, several at once under their own
   runtime lock: each is immortal and published atomically (a name made
   twice by a race stays immortal and unused). */
TalObject *abc_name(AbcName which) {
    static TalObject *names[N_COUNT];
    TalObject *name = __atomic_load_n(&names[which], __ATOMIC_ACQUIRE);
    if (name != nullptr) return name;
    name = TalUnicode_InternFromString(kAbcNameText[which]);
    if (name == nullptr) return nullptr;
    _TalUnicode_InternImmortal(&name);
    TalObject *expected = nullptr;
    if (!__atomic_compare_exchange_n(&names[which], &expected, name, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        name = expected;
    }
    return name;
}

TalObject *abc_getattr(TalObject *obj, AbcName which) {
    TalObject *name = abc_name(which);
    return name == nullptr ? nullptr : TalObject_GetAttr(obj, name);
}

TalObject *abc_call_slow(TalObject *cls, AbcName which, TalObject *arg) {
    TalObject *name = abc_name(which);
    return name == nullptr ? nullptr : TalObject_CallMethodOneArg(cls, name, arg);
}

/* Whether the class set named by cache_name (an attribute of cls) holds sub: 1 yes, 0 no (also when
   the set is not the expected shape; Talvo then decides), -1 error. */
int abc_cache_holds(TalObject *cls, AbcName cache_name, TalObject *sub) {
    TalObject *cache = abc_getattr(cls, cache_name);
    if (cache == nullptr) return -1;
    TalObject *items = abc_getattr(cache, N_ITEMS);
    Tal_DECREF(cache);
    if (items == nullptr) return -1;
    if (!TalDict_Check(items)) {
        Tal_DECREF(items);
        return 0;
    }
    TalObject *key = TalLong_FromVoidPtr(sub);
    if (key == nullptr) {
        Tal_DECREF(items);
        return -1;
    }
    TalObject *entry = nullptr;
    int rc = TalDict_GetItemRef(items, key, &entry);
    Tal_DECREF(key);
    Tal_DECREF(items);
    if (rc <= 0) return rc;
    int found = entry == sub;
    if (!found && TalWeakref_CheckRef(entry)) {
        TalObject *target = nullptr;
        if (TalWeakref_GetRef(entry, &target) < 0) {
            Tal_DECREF(entry);
            return -1;
        }
        found = target == sub;
        Tal_XDECREF(target);
    }
    Tal_DECREF(entry);
    return found;
}

/* Whether the negative cache of cls is current (made under the present
   token): 1, 0, or -1 on error. */
int abc_negative_cache_current(TalObject *cls) {
    TalObject *version = abc_getattr(cls, N_VERSION);
    if (version == nullptr) return -1;
    int overflow;
    long long v = TalLong_AsLongLongAndOverflow(version, &overflow);
    Tal_DECREF(version);
    if (v == -1 && TalErr_Occurred()) return -1;
    return !overflow && v == abc_cache_token;
}

/* True or False when the caches answer, null with no error when Talvo must
   decide, null with an error on failure. */
TalObject *abc_cached_answer(TalObject *cls, TalObject *sub, bool check_negative) {
    int rc = abc_cache_holds(cls, N_CACHE, sub);
    if (rc < 0) return nullptr;
    if (rc > 0) Tal_RETURN_TRUE;
    if (!check_negative) return nullptr;
    rc = abc_negative_cache_current(cls);
    if (rc > 0) rc = abc_cache_holds(cls, N_NEGATIVE, sub);
    if (rc < 0) return nullptr;
    if (rc > 0) Tal_RETURN_FALSE;
    return nullptr;
}

/* ABCMeta.__instancecheck__(cls, instance) */
TalObject *abc_instancecheck(TalObject *cls, TalObject *instance) {
    TalObject *subclass = abc_getattr(instance, N_CLASS);
    if (subclass == nullptr) return nullptr;
    TalObject *answer = abc_cached_answer(cls, subclass, subclass == (TalObject *)Tal_TYPE(instance));
    Tal_DECREF(subclass);
    if (answer != nullptr || TalErr_Occurred()) return answer;
    return abc_call_slow(cls, N_SLOW_INSTANCE, instance);
}

/* ABCMeta.__subclasscheck__(cls, subclass) */
TalObject *abc_subclasscheck(TalObject *cls, TalObject *subclass) {
    if (TalType_Check(subclass)) {
        TalObject *answer = abc_cached_answer(cls, subclass, true);
        if (answer != nullptr || TalErr_Occurred()) return answer;
    }
    return abc_call_slow(cls, N_SLOW_SUBCLASS, subclass);
}

TalMethodDef abc_check_methods[] = {
    {"__instancecheck__", (TalCFunction)abc_instancecheck, METH_O,
     "__instancecheck__($self, instance, /)\n--\n\nWhether instance is an instance of this ABC."},
    {"__subclasscheck__", (TalCFunction)abc_subclasscheck, METH_O,
     "__subclasscheck__($self, subclass, /)\n--\n\nWhether subclass is a subclass of this ABC."},
};

TalMethodDef abc_functions[] = {
    {"_init_collection_flags", (TalCFunction)abc_init_collection_flags, METH_O,
     "_init_collection_flags($module, cls, /)\n--\n\n"
     "Move the class's __abc_tpflags__ into its sequence/mapping type flags."},
    {"_register_collection_flags", _TalCFunction_CAST(abc_register_collection_flags), METH_FASTCALL,
     "_register_collection_flags($module, abc, subclass, /)\n--\n\n"
     "Give subclass the sequence/mapping type flag of abc."},
    {"get_cache_token", (TalCFunction)abc_get_cache_token, METH_NOARGS,
     "get_cache_token($module, /)\n--\n\nThe token that changes whenever an ABC registers a class."},
    {"_bump_cache_token", (TalCFunction)abc_bump_cache_token, METH_NOARGS,
     "_bump_cache_token($module, /)\n--\n\nMark every negative cache stale (after a registration)."},
    {nullptr, nullptr, 0, nullptr},
};

/* Method descriptors of type, so that ABCMeta can use them as its own
   methods: they bind to the class like any method does. */
int abc_exec(TalObject *module) {
    for (TalMethodDef &def : abc_check_methods) {
        if (TalModule_Add(module, def.ml_name, TalDescr_NewMethod(&TalType_Type, &def)) < 0) {
            return -1;
        }
    }
    return 0;
}

TalModuleDef_Slot abc_slots[] = TAL_STDLIB_SLOTS(abc_exec);

TalModuleDef abc_module = {
    TalModuleDef_HEAD_INIT,
    "_abc",
    "Native support of abstract base classes.",
    0,
    abc_functions,
    abc_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" TalObject *TalInit__abc(void) { return TalModuleDef_Init(&abc_module); }
