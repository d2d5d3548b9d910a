/* samplederived: static subclasses of the built-in list and dict with an
   extra int field, class and static methods, and an attribute-lookup timer. */
#include "Tal.h"

#include <cstddef>
#include <ctime>

namespace {

// Extends list and dict natively by placing the runtime's own record first in a larger struct, so
// one pointer serves both the inherited code and the added int. Construction runs the built-in
// initialiser and then zeroes the int, which getstate and setstate reach through a template
// parameter naming the struct. derived_exec gives the static type objects their bases, readies
// them and adds them to the module, and must run before they are used. The bench function stands
// apart and times lookups on whatever object it is given.
struct LeafList {
    TalListObject list;
    int32_t state;
};

struct LeafDict {
    TalDictObject dict;
    int32_t state;
};

/* The runtime's list and dict records plus the int, as the types declare. */
static_assert(sizeof(LeafList) == 48 && offsetof(LeafList, state) == sizeof(TalListObject));
// On a 64-bit build, 48 bytes of dict, 4 of int and 4 of padding make 56.
static_assert(sizeof(LeafDict) == 56 && offsetof(LeafDict, state) == sizeof(TalDictObject));

// The cast is unchecked, so each instantiation belongs only in its own type's method table:
// LeafList reads at offset 40, LeafDict at 48.
template <typename Leaf> TalObject *getstate(TalObject *self, TalObject *args) {
    if (!TalArg_ParseTuple(args, ":getstate")) return nullptr;
    return TalLong_FromLong(reinterpret_cast<Leaf *>(self)->state);
}

template <typename Leaf> TalObject *setstate(TalObject *self, TalObject *args) {
    int state;
    // Parsing into a local first leaves the stored state alone when the argument is missing, not
    // an int or out of range.
    if (!TalArg_ParseTuple(args, "i:setstate", &state)) return nullptr;
    reinterpret_cast<Leaf *>(self)->state = state;
    return Tal_NewRef(Tal_None);
}

/* (class or None, args, keywords or None). */
TalObject *show_call(TalObject *cls, TalObject *args, TalObject *kw) {
    return TalTuple_Pack(3, cls ? cls : Tal_None, args, kw ? kw : Tal_None);
}

template <typename Leaf> int leaf_init(TalObject *self, TalObject *args, TalObject *kwds, TalTypeObject *base) {
    // Calls the built-in type's slot directly, since the object's own type would lead back here.
    // The base gets all the arguments, so leaflist([1, 2]) holds two items with state 0; calling
    // __init__ again resets the state.
    if (base->tp_init(self, args, kwds) < 0) return -1;
    reinterpret_cast<Leaf *>(self)->state = 0;
    return 0;
}

int leaflist_init(TalObject *self, TalObject *args, TalObject *kwds) {
    return leaf_init<LeafList>(self, args, kwds, &TalList_Type);
}

int leafdict_init(TalObject *self, TalObject *args, TalObject *kwds) {
    return leaf_init<LeafDict>(self, args, kwds, &TalDict_Type);
}

TalObject *leaflist_state(TalObject *self, void *) {
    return TalLong_FromLong(reinterpret_cast<LeafList *>(self)->state);
}

// classmeth and staticmeth share show_call: METH_CLASS passes the class as first argument, while
// METH_STATIC passes null, which is shown as None.
TalMethodDef leaflist_methods[] = {
    {"getstate", getstate<LeafList>, METH_VARARGS, "getstate() -> state"},
    {"setstate", setstate<LeafList>, METH_VARARGS, "setstate(state)"},
    {"classmeth", _TalCFunction_CAST(show_call), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "classmeth(*args, **kw)"},
    {"staticmeth", _TalCFunction_CAST(show_call), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "staticmeth(*args, **kw)"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes the attribute read-only; setstate is the way to change the value.
TalGetSetDef leaflist_getset[] = {
    {"state", leaflist_state, nullptr, "an int variable for demonstration purposes", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalMethodDef leafdict_methods[] = {
    {"getstate", getstate<LeafDict>, METH_VARARGS, "getstate() -> state"},
    {"setstate", setstate<LeafDict>, METH_VARARGS, "setstate(state)"},
    {nullptr, nullptr, 0, nullptr},
};

// The runtime reads the int straight from this offset, so leafdict needs no getter function as
// leaflist does.
TalMemberDef leafdict_members[] = {
    {"state", Tal_T_INT, offsetof(LeafDict, state), Tal_READONLY, "an int variable for demonstration purposes"},
    {nullptr, 0, 0, 0, nullptr},
};

TalTypeObject leaflist_type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "samplederived.leaflist",
    .tp_basicsize = sizeof(LeafList),
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE,
    .tp_methods = leaflist_methods,
    .tp_getset = leaflist_getset,
    .tp_init = leaflist_init,
};

TalTypeObject leafdict_type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "samplederived.leafdict",
    .tp_basicsize = sizeof(LeafDict),
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE,
    .tp_methods = leafdict_methods,
    .tp_members = leafdict_members,
    .tp_init = leafdict_init,
};

/* Processor seconds taken by n lookups of obj.name. */
TalObject *derived_bench(TalObject *, TalObject *args) {
    TalObject *obj, *name;
    int n = 1000;
    if (!TalArg_ParseTuple(args, "OU|i", &obj, &name, &n)) return nullptr;
    clock_t start = clock();
    for (int i = 0; i < n; i++) {
        TalObject *value = TalObject_GetAttr(obj, name);
        // A failed lookup ends the run with its own exception and no time is returned. With n at 0
        // or below the loop body never runs.
        if (value == nullptr) return nullptr;
        Tal_DECREF(value);
    }
    clock_t end = clock();
    return TalFloat_FromDouble((double)(end - start) / 1000000.0);
}

TalMethodDef derived_methods[] = {
    {"bench", derived_bench, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int derived_exec(TalObject *module) {
    // The base must be set before TalType_Ready, which takes from it what the type leaves out,
    // such as tp_new.
    leafdict_type.tp_base = &TalDict_Type;
    if (TalType_Ready(&leafdict_type) < 0) return -1;
    leaflist_type.tp_base = &TalList_Type;
    if (TalType_Ready(&leaflist_type) < 0) return -1;
    if (TalModule_AddObjectRef(module, "leaflist", reinterpret_cast<TalObject *>(&leaflist_type)) < 0) return -1;
    return TalModule_AddObjectRef(module, "leafdict", reinterpret_cast<TalObject *>(&leafdict_type));
}

TalModuleDef_Slot derived_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(derived_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef derived_module = {
    TalModuleDef_HEAD_INIT,
    "samplederived",
    "samplederived is an example module showing how to subclass\n"
    "built-in types from native code.\n"
    "The runtime's descriptor tests (test_descr) need it; a build that\n"
    "does not run those tests can leave it out.",
    0,
    derived_methods,
    derived_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Returns only the definition; the runtime then creates the module and runs derived_exec from the
// slots.
TAL_MODINIT_FUNC TalInit_samplederived(void) { return TalModuleDef_Init(&derived_module); }
