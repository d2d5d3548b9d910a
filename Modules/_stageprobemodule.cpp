/* _stageprobe: one shared object with many module entries, for testing how
   the loader treats multi-phase definitions. The loader forms the entry
   name from the module name it is asked for, so loading this file under
   different names reaches each variant: the well-formed module (also under
   the name "x" and two non-ASCII names), creation steps that hand back a
   namespace instead of a module, per-module state reached from methods,
   one single-phase module, and definitions that the loader must refuse.
   What matters here is the exact shape of each definition; the code
   behind them is small. Assertions stay on in every build. */
#undef NDEBUG
#include "Tal.h"

#include <cstdint>

namespace {

/* Definitions that code above their own place refers to. */
extern TalModuleDef nonmodule_def;
extern TalModuleDef nonmodule_with_methods_def;
// The definitions come near the end because their slot tables name functions, and some of those
// functions need the address of a definition; the extern declarations break that circle.
extern TalModuleDef meth_state_access_def;

/* ---- the shared exec step: Example, error, Str ------------------------- */

struct ExampleObject {
    TalObject_HEAD
    TalObject *x_attr; /* attribute dict, NULL until first set */
};

// Tal_CLEAR sets the field to null before it drops the dict, so code that runs during the drop
// finds no dict and Example_getattro goes on to the generic lookup.
void Example_finalize(TalObject *self) { Tal_CLEAR(((ExampleObject *)self)->x_attr); }

int Example_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(((ExampleObject *)self)->x_attr);
    return 0;
}

// The instance dict is searched before the type, so an attribute stored under the name demo hides
// the method.
TalObject *Example_getattro(TalObject *self, TalObject *name) {
    TalObject *dict = ((ExampleObject *)self)->x_attr;
    if (dict != nullptr) {
        TalObject *v = TalDict_GetItemWithError(dict, name);
        if (v != nullptr) {
            // The dict lookup gives a borrowed reference, while the caller of a getattro slot
            // receives one of its own.
            return Tal_NewRef(v);
        }
        // Null without an exception just means the key is absent. A real error, such as a failing
        // comparison, has to stop here or the generic lookup would run with it pending.
        if (TalErr_Occurred()) {
            return nullptr;
        }
    }
    return TalObject_GenericGetAttr(self, name);
}

// A null v asks for deletion. The dict is created before that case is told apart, so deleting from
// a fresh object fails in an empty dict and takes the same error path as any other absent name.
int Example_setattr(TalObject *self, char *name, TalObject *v) {
    ExampleObject *ex = (ExampleObject *)self;
    if (ex->x_attr == nullptr) {
        ex->x_attr = TalDict_New();
        if (ex->x_attr == nullptr) {
            return -1;
        }
    }
    if (v != nullptr) {
        return TalDict_SetItemString(ex->x_attr, name, v);
    }
    int rc = TalDict_DelItemString(ex->x_attr, name);
    // Code that deletes an attribute expects AttributeError, so the dict's KeyError is replaced by
    // one. Other exceptions pass through, and rc stays negative in both cases.
    if (rc < 0 && TalErr_ExceptionMatches(TalExc_KeyError)) {
        TalErr_SetString(TalExc_AttributeError, "delete non-existing Example attribute");
    }
    return rc;
}

// o stays null when no argument is given. A string is returned as a new reference to the same
// object; another type of argument, or none, gives None.
TalObject *Example_demo(TalObject *, TalObject *args) {
    TalObject *o = nullptr;
    if (!TalArg_ParseTuple(args, "|O:demo", &o)) {
        return nullptr;
    }
    if (o != nullptr && TalUnicode_Check(o)) {
        return Tal_NewRef(o);
    }
    Tal_RETURN_NONE;
}

TalMethodDef Example_methods[] = {
    {"demo", (TalCFunction)Example_demo, METH_VARARGS, "demo() -> None"},
    {nullptr, nullptr, 0, nullptr},
};

TalType_Slot Example_Type_slots[] = {
    {Tal_tp_doc, (void *)"The Example type"},
    {Tal_tp_finalize, (void *)Example_finalize},
    {Tal_tp_traverse, (void *)Example_traverse},
    {Tal_tp_getattro, (void *)Example_getattro},
    {Tal_tp_setattr, (void *)Example_setattr},
    {Tal_tp_methods, (void *)Example_methods},
    {0, nullptr},
};

TalType_Spec Example_Type_spec = {"_testimportexec.Example", sizeof(ExampleObject), 0,
                                  Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC, Example_Type_slots};

TalType_Slot Str_Type_slots[] = {
    {Tal_tp_base, nullptr}, /* filled out in the exec step */
    {0, nullptr},
};

// A size of 0 takes the instance size from the base, so Str adds no fields of its own.
TalType_Spec Str_Type_spec = {"_testimportexec.Str", 0, 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE,
                              Str_Type_slots};

int execfunc(TalObject *m) {
    // This must happen before TalType_FromSpec reads Str_Type_spec below, or the base would still
    // be null. The table is static and shared by the modules that use this step; each run stores
    // the same address.
    Str_Type_slots[0].pfunc = &TalUnicode_Type;
    // The new objects go straight into TalModule_Add, which takes over the reference and turns a
    // null from a failed creation into -1, so nothing is checked or released here. The chain stops
    // at the first failure and leaves the names added before it in the module.
    if (TalModule_Add(m, "Example", TalType_FromSpec(&Example_Type_spec)) < 0 ||
        TalModule_Add(m, "error", TalErr_NewException("_testimportexec.error", nullptr, nullptr)) < 0 ||
        TalModule_Add(m, "Str", TalType_FromSpec(&Str_Type_spec)) < 0 ||
        TalModule_AddIntConstant(m, "int_const", 1969) < 0 ||
        TalModule_AddStringConstant(m, "str_const", "something different") < 0) {
        return -1;
    }
    return 0;
}

/* ---- the main definition -------------------------------------------------- */

TalObject *stageprobe_foo(TalObject *, TalObject *args) {
    long i, j;
    if (!TalArg_ParseTuple(args, "ll:foo", &i, &j)) {
        return nullptr;
    }
    return TalLong_FromLong(i + j);
}

TalObject *call_state_registration_func(TalObject *mod, TalObject *args) {
    int n;
    if (!TalArg_ParseTuple(args, "i:call_state_registration_func", &n)) {
        return nullptr;
    }
    // The definition is taken from the module the method is bound to, so one function serves each
    // definition that lists main_methods.
    TalModuleDef *def = TalModule_GetDef(mod);
    if (def == nullptr) {
        return nullptr;
    }
    // A number other than 0, 1 or 2 matches no case and ends in None, the same result as a
    // successful add or remove.
    switch (n) {
    case 0: {
        TalObject *found = TalState_FindModule(def);
        // Null has two meanings: with an exception pending the search failed, without one the
        // module is not registered and None says so. A hit is borrowed and needs a new reference.
        return found != nullptr ? Tal_NewRef(found) : (TalErr_Occurred() ? nullptr : Tal_NewRef(Tal_None));
    }
    case 1:
        if (TalState_AddModule(mod, def) != 0) {
            return nullptr;
        }
        break;
    case 2:
        if (TalState_RemoveModule(def) != 0) {
            return nullptr;
        }
        break;
    }
    Tal_RETURN_NONE;
}

TalMethodDef main_methods[] = {
    {"foo", (TalCFunction)stageprobe_foo, METH_VARARGS, "foo(i,j)\n\nReturn the sum of i and j."},
    {"call_state_registration_func", (TalCFunction)call_state_registration_func, METH_VARARGS,
     "register_state(0): call TalState_FindModule()\n"
     "register_state(1): call TalState_AddModule()\n"
     "register_state(2): call TalState_RemoveModule()"},
    {nullptr, nullptr, 0, nullptr},
};

// There is no Tal_mod_create entry, so the loader makes the module object itself and execfunc only
// fills it.
TalModuleDef_Slot main_slots[] = {
    {Tal_mod_exec, (void *)execfunc},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef main_def = {
    TalModuleDef_HEAD_INIT, "main", "Test module main", 0, main_methods, main_slots, nullptr, nullptr, nullptr};

/* Returned without TalModuleDef_Init: the loader must notice. */
TalModuleDef uninitialized_def = {
    TalModuleDef_HEAD_INIT, "main", "Test module main", 0, main_methods, main_slots, nullptr, nullptr, nullptr};

/* ---- creation steps that hand back something else ---------------------------- */

TalObject *bar(TalObject *, TalObject *args) {
    long i, j;
    if (!TalArg_ParseTuple(args, "ll:bar", &i, &j)) {
        return nullptr;
    }
    return TalLong_FromLong(i - j);
}

TalMethodDef nonmodule_methods[] = {
    {"bar", (TalCFunction)bar, METH_VARARGS, "bar(i,j)\n\nReturn the difference of i - j."},
    {nullptr, nullptr, 0, nullptr},
};

// Builds a namespace with three = 3 in place of a module. The check lets two definitions through.
// create_int_with_state_def, negative_size_def and nonmodule_with_exec_slots_def name this
// function too, and a call made for one of them ends in SystemError.
TalObject *createfunc_nonmodule(TalObject *, TalModuleDef *def) {
    if (def != &nonmodule_def && def != &nonmodule_with_methods_def) {
        TalErr_SetString(TalExc_SystemError, "def does not match");
        return nullptr;
    }
    TalObject *dct = TalDict_New();
    if (dct == nullptr) {
        return nullptr;
    }
    TalObject *three = TalLong_FromLong(3);
    // rc covers both a missing integer and a failed store, which leaves dct a single release
    // point. The dict holds its own reference to the integer, so the local one can go at once.
    int rc = three != nullptr ? TalDict_SetItemString(dct, "three", three) : -1;
    Tal_XDECREF(three);
    TalObject *ns = rc < 0 ? nullptr : _TalNamespace_New(dct);
    Tal_DECREF(dct);
    return ns;
}

// A create step that works, so that in multiple_create_slots the repetition is the only thing to
// object to.
TalObject *createfunc_leaf(TalObject *, TalModuleDef *) { return TalModule_New("leaf"); }

// Fails without setting an exception, unlike createfunc_raise, so the loader gets a null with no
// reason attached.
TalObject *createfunc_null(TalObject *, TalModuleDef *) { return nullptr; }

TalObject *createfunc_raise(TalObject *, TalModuleDef *) {
    TalErr_SetString(TalExc_SystemError, "bad create function");
    return nullptr;
}

// Result and error state contradict each other: a module is returned while an exception is
// pending.
TalObject *createfunc_unreported_exception(TalObject *, TalModuleDef *) {
    TalObject *m = TalModule_New("foo");
    TalErr_SetString(TalExc_SystemError, "bad create function");
    return m;
}

// Reports failure with no exception set, the exec counterpart of createfunc_null.
int execfunc_err(TalObject *) { return -1; }

int execfunc_raise(TalObject *) {
    TalErr_SetString(TalExc_SystemError, "bad exec function");
    return -1;
}

// Returns 0 for success with an exception pending, so a loader that looks only at the return value
// would miss it.
int execfunc_unreported_exception(TalObject *) {
    TalErr_SetString(TalExc_SystemError, "bad exec function");
    return 0;
}

/* ---- per-module state reached from methods -------------------------------- */

struct meth_state {
    // meth_state_access_def takes its state size from this struct, so a field added here enlarges
    // the state of each module object without another change.
    int32_t counter;
};

// Instances have no fields beyond the header: the count belongs to the module, so the instances of
// one module's type share it.
struct StateAccessTypeObject {
    TalObject_HEAD
};

/* Adds n to the counter; unsigned arithmetic, so that large counts wrap
   instead of overflowing a signed int. */
void meth_state_add(TalTypeObject *defining_class, long n) {
    // The search starts from the class that defines the method. The instance's type may be a
    // subclass, which is not tied to this module by itself.
    meth_state *state = (meth_state *)TalType_GetModuleState(defining_class);
    // NDEBUG is undefined at the top, so a class without module state stops the program here
    // before the write through a null pointer.
    assert(state != nullptr);
    // Only the low 32 bits of n matter. With the counter at 2147483647, adding 1 gives 2147483648
    // unsigned, stored as -2147483648.
    state->counter = (int32_t)((uint32_t)state->counter + (uint32_t)n);
}

}  // namespace

/*[parser declaration]
module _testimportexec
class _testimportexec.StateAccessType "StateAccessTypeObject *" "NULL"
[end of parser declaration]*/

#include "clinic/_stageprobemodule.cpp.h"

namespace {

// METH_METHOD in the method table is what makes the caller pass cls, the defining class. nargs
// counts positional arguments only and keyword names come in kwnames, so both are tested to refuse
// arguments.
TalObject *StateAccessType_get_defining_module(TalObject *, TalTypeObject *cls, TalObject *const *,
                                               Tal_ssize_t nargs, TalObject *kwnames) {
    if (nargs != 0 || (kwnames != nullptr && TalTuple_GET_SIZE(kwnames) != 0)) {
        TalErr_SetString(TalExc_TypeError, "get_defining_module() takes no arguments");
        return nullptr;
    }
    TalObject *retval = TalType_GetModule(cls);
    if (retval == nullptr) {
        return nullptr;
    }

    // Two routes must lead to the same object: the link from the class to its module, and the
    // search by definition. Both give borrowed references, hence the Tal_NewRef on return.
    assert(TalType_GetModuleByDef(cls, &meth_state_access_def) == retval);
    return Tal_NewRef(retval);
}

TalObject *StateAccessType_getmodulebydef_bad_def(TalObject *self, TalTypeObject *, TalObject *const *,
                                                  Tal_ssize_t nargs, TalObject *kwnames) {
    if (nargs != 0 || (kwnames != nullptr && TalTuple_GET_SIZE(kwnames) != 0)) {
        TalErr_SetString(TalExc_TypeError, "getmodulebydef_bad_def() takes no arguments");
        return nullptr;
    }
    // The module behind this type was made from meth_state_access_def, so a search for
    // nonmodule_def finds nothing. The result is not looked at, and the null returned next depends
    // on the exception this call leaves.
    TalType_GetModuleByDef(Tal_TYPE(self), &nonmodule_def); /* sets the error */
    return nullptr;
}

TalObject *StateAccessType_get_count(TalObject *, TalTypeObject *cls, TalObject *const *, Tal_ssize_t nargs,
                                     TalObject *kwnames) {
    if (nargs != 0 || (kwnames != nullptr && TalTuple_GET_SIZE(kwnames) != 0)) {
        TalErr_SetString(TalExc_TypeError, "get_count() takes no arguments");
        return nullptr;
    }
    meth_state *state = (meth_state *)TalType_GetModuleState(cls);
    // A missing state becomes an ordinary failure for the caller here, where meth_state_add would
    // assert.
    if (state == nullptr) {
        return nullptr;
    }
    return TalLong_FromLong(state->counter);
}

/* Written by hand: the documentation names decrement_count, so no text
   signature is derived from it. */
TalObject *StateAccessType_increment_count_noclinic(TalObject *, TalTypeObject *cls, TalObject *const *args,
                                                    Tal_ssize_t nargs, TalObject *kwnames) {
    // Allows zero or one positional argument. Keywords are not part of nargs and are checked
    // separately below.
    if (!_TalArg_CheckPositional("StateAccessTypeObject.decrement_count", nargs, 0, 1)) {
        return nullptr;
    }
    long n = 1;
    if (nargs > 0) {
        n = TalLong_AsLong(args[0]);
        // -1 is a valid amount, so the exception state decides whether the conversion failed.
        if (n == -1 && TalErr_Occurred()) {
            return nullptr;
        }
        // Where long is wider than 32 bits the value is cut down: 4294967297 becomes 1. The 32-bit
        // counter would end up the same with the full value.
        n = (long)(int32_t)(uint32_t)(unsigned long)n;
    }
    if (kwnames != nullptr && TalTuple_GET_SIZE(kwnames) != 0) {
        // More than one keyword is refused at once, as twice is the only name known. With exactly
        // one, the comparison gives 0 when the name matches.
        if (TalTuple_GET_SIZE(kwnames) > 1 ||
            TalUnicode_CompareWithASCIIString(TalTuple_GET_ITEM(kwnames, 0), "twice") != 0) {
            TalErr_SetString(TalExc_TypeError, "decrement_count only takes 'twice' keyword argument");
            return nullptr;
        }
        // Doubling is done unsigned so that it wraps: 3 becomes 6, and 2147483647 becomes
        // 4294967294, which reads as -2.
        n = (long)(int32_t)((uint32_t)n * 2u);
    }
    meth_state_add(cls, n);
    Tal_RETURN_NONE;
}

}  // namespace

/*[parser declaration]
_testimportexec.StateAccessType.increment_count_clinic
    cls: defining_class
    /
    n: int = 1
    *
    twice: bool = False

Add 'n' from the module-state counter.

Pass 'twice' to double that amount.

This tests Argument Clinic support for defining_class.
[end of parser declaration]*/
static TalObject *_testimportexec_StateAccessType_increment_count_clinic_impl(StateAccessTypeObject *,
                                                                              TalTypeObject *cls, int n,
                                                                              int twice) {
    // Unsigned for the same reason as in the handwritten variant: 1500000000 doubled is
    // 3000000000, which reaches meth_state_add as -1294967296 and still adds the right amount
    // modulo 2 to the 32nd.
    uint32_t amount = (uint32_t)n;
    if (twice) {
        amount *= 2u;
    }
    meth_state_add(cls, (long)(int32_t)amount);
    Tal_RETURN_NONE;
}

namespace {

// clang-format off
TalMethodDef StateAccessType_methods[] = {
    {"get_defining_module", _TalCFunction_CAST(StateAccessType_get_defining_module),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "get_defining_module($self, /)\n--\n\n"
     "Return the module of the defining class.\n\n"
     "Also tests that result of TalType_GetModuleByDef matches defining_class's\n"
     "module."},
    {"getmodulebydef_bad_def", _TalCFunction_CAST(StateAccessType_getmodulebydef_bad_def),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "getmodulebydef_bad_def($self, /)\n--\n\n"
     "Test that result of TalType_GetModuleByDef with a bad def is NULL."},
    _TESTIMPORTEXEC_STATEACCESSTYPE_INCREMENT_COUNT_CLINIC_METHODDEF
    {"increment_count_noclinic", _TalCFunction_CAST(StateAccessType_increment_count_noclinic),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "decrement_count($self, /, n=1, *, twice=None)\n--\n\n"
     "Add 'n' from the module-state counter.\n"
     "Pass 'twice' to double that amount.\n"
     "(This is to test both positional and keyword arguments."},
    {"get_count", _TalCFunction_CAST(StateAccessType_get_count), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "get_count($self, /)\n--\n\n"
     "Return the value of the module-state counter."},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalType_Slot StateAccessType_Type_slots[] = {
    {Tal_tp_doc, (void *)"Type for testing per-module state access from methods."},
    {Tal_tp_methods, (void *)StateAccessType_methods},
    {0, nullptr},
};

// Tal_TPFLAGS_BASETYPE permits subclasses, the case in which the defining class and the type of
// self differ and the methods need cls.
TalType_Spec StateAccessType_spec = {"_testimportexec.StateAccessType", sizeof(StateAccessTypeObject), 0,
                                     Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_FINALIZE | Tal_TPFLAGS_BASETYPE,
                                     StateAccessType_Type_slots};

int meth_state_access_exec(TalObject *m) {
    // Makes sure the loader has set up the state before the type exists whose methods use it. The
    // counter itself is not touched here.
    if (TalModule_GetState(m) == nullptr) {
        return -1;
    }
    // Passing m ties the type to this module object. TalType_GetModule and TalType_GetModuleState
    // follow that link, so a type built with plain TalType_FromSpec, as in execfunc, would not do
    // here.
    TalObject *temp = TalType_FromModuleAndSpec(m, &StateAccessType_spec, nullptr);
    if (temp == nullptr) {
        return -1;
    }
    // TalModule_Add takes over temp even when it fails, so there is no release on either path.
    return TalModule_Add(m, "StateAccessType", temp);
}

/* ---- single-phase: state size -1 ------------------------------------------------ */

TalModuleDef shared_state_def = {TalModuleDef_HEAD_INIT,
                                 "_test_module_state_shared",
                                 "Regression Test module for single-phase init.",
                                 -1,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};

}  // namespace

/* ---- the other definitions ---------------------------------------------- */

namespace {

// Four definitions share this table, two that createfunc_nonmodule accepts and two that it turns
// down, so an entry added here changes all four tests.
TalModuleDef_Slot nonmodule_slots[] = {{Tal_mod_create, (void *)createfunc_nonmodule}, {0, nullptr}};
// With neither a create nor an exec step the loader produces a bare module, which is enough where
// only the name is being tried.
TalModuleDef_Slot nonascii_slots[] = {{Tal_mod_gil, Tal_MOD_GIL_NOT_USED}, {0, nullptr}};
// Tal_mod_gil is the highest slot number used in these tables; one more gives the loader a number
// it should not know.
TalModuleDef_Slot bad_slot_large_slots[] = {{Tal_mod_gil + 1, nullptr}, {0, nullptr}};
// The same test below the valid range. Only 0 ends a table, so -1 is read as a slot and not as the
// end.
TalModuleDef_Slot bad_slot_negative_slots[] = {{-1, nullptr}, {0, nullptr}};
// Each entry is valid alone; what the loader must refuse is having two.
TalModuleDef_Slot multiple_create_slots[] = {
    {Tal_mod_create, (void *)createfunc_leaf}, {Tal_mod_create, (void *)createfunc_leaf}, {0, nullptr}};
TalModuleDef_Slot create_null_slots[] = {{Tal_mod_create, (void *)createfunc_null}, {0, nullptr}};
TalModuleDef_Slot create_raise_slots[] = {{Tal_mod_create, (void *)createfunc_raise}, {0, nullptr}};
TalModuleDef_Slot create_unreported_slots[] = {{Tal_mod_create, (void *)createfunc_unreported_exception},
                                               {0, nullptr}};
// An exec step needs a module to fill, while the create step here is the one written to return a
// namespace.
TalModuleDef_Slot nonmodule_exec_slots[] = {
    {Tal_mod_create, (void *)createfunc_nonmodule},
    {Tal_mod_exec, (void *)execfunc},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

/* exec, then slot 3 (when given), then slot 4 = 1. */
#define STAGE_EXEC_SLOTS(cname, exec, ...) \
    TalModuleDef_Slot cname[] = { \
        {Tal_mod_exec, (void *)(exec)}, \
        __VA_ARGS__{Tal_mod_gil, Tal_MOD_GIL_NOT_USED}, \
        {0, nullptr}, \
    }
// The trailing comma belongs to the macro, because STAGE_EXEC_SLOTS pastes its extra argument
// directly before the next entry. Without it the two initializers would run together.
#define STAGE_SLOT3(value) {Tal_mod_multiple_interpreters, (value)},
// This table and the next two are well formed, so a load error can come only from what the exec
// function returns or leaves pending.
STAGE_EXEC_SLOTS(exec_err_slots, execfunc_err, STAGE_SLOT3(Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED));
STAGE_EXEC_SLOTS(exec_raise_slots, execfunc_raise, STAGE_SLOT3(Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED));
STAGE_EXEC_SLOTS(exec_unreported_slots, execfunc_unreported_exception,
                 STAGE_SLOT3(Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED));
STAGE_EXEC_SLOTS(meth_state_access_slots, meth_state_access_exec,
                 STAGE_SLOT3(Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED));
// This table and the next two run the same execfunc and differ only in slot 3: not supported,
// supported, and absent. A difference in how they load therefore comes from that slot.
STAGE_EXEC_SLOTS(non_isolated_slots, execfunc, STAGE_SLOT3(Tal_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED));
STAGE_EXEC_SLOTS(shared_gil_only_slots, execfunc, STAGE_SLOT3(Tal_MOD_MULTIPLE_INTERPRETERS_SUPPORTED));
// The empty argument after the last comma leaves slot 3 out, so the array holds exec, Tal_mod_gil
// and the terminator.
STAGE_EXEC_SLOTS(no_multiple_interpreter_slots, execfunc, );

// Both entries carry the same valid value, so the repetition is at issue and not a conflict
// between them.
TalModuleDef_Slot multiple_multiple_interpreters_slots[] = {
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The size is the per-module state in bytes, 0 for none. The three nulls at the end leave the
// optional hooks unset.
#define STAGE_DEF(cname, name, doc, size, methods, slots) \
    TalModuleDef cname = {TalModuleDef_HEAD_INIT, name, doc, size, methods, slots, nullptr, nullptr, nullptr}
// The doc text is made by joining adjacent string literals, so name has to be a literal:
// "_test_non_isolated" gives "Test module _test_non_isolated". A pointer variable would not
// compile.
#define STAGE_TEST_DEF(cname, name, methods, slots) STAGE_DEF(cname, name, "Test module " name, 0, methods, slots)

STAGE_TEST_DEF(nonmodule_def, "_stageprobe_nonmodule", nullptr, nonmodule_slots);
// Differs from nonmodule_def in its method table, which offers bar for an object that is not a
// module.
STAGE_TEST_DEF(nonmodule_with_methods_def, "_stageprobe_nonmodule_with_methods", nonmodule_methods,
               nonmodule_slots);
// The name field stays plain ASCII here and in the next definition; the non-ASCII part lies in the
// name of the entry point.
STAGE_DEF(nonascii_latin_def, "_stageprobe_nonascii_latin", "Module named in Czech", 0, nullptr, nonascii_slots);
STAGE_DEF(nonascii_kana_def, "_stageprobe_nonascii_kana", "Module named in Japanese", 0, nullptr, nonascii_slots);
// A null slot table, as opposed to one holding only the terminator. The entry point still passes
// it through TalModuleDef_Init, so it counts as multi-phase.
STAGE_TEST_DEF(null_slots_def, "_stageprobe_null_slots", nullptr, nullptr);
STAGE_TEST_DEF(bad_slot_large_def, "_stageprobe_bad_slot_large", nullptr, bad_slot_large_slots);
STAGE_TEST_DEF(bad_slot_negative_def, "_stageprobe_bad_slot_negative", nullptr, bad_slot_negative_slots);
// Asks for 10 bytes of module state together with a create step that does not make a module, so
// there would be no module object to hold them.
STAGE_DEF(create_int_with_state_def, "create_with_state",
          "Not a TalModuleObject object, but requests per-module state", 10, nullptr, nonmodule_slots);
// shared_state_def uses the same size of -1 with single-phase loading; here it comes with slots,
// which is the combination to be refused.
STAGE_DEF(negative_size_def, "negative_size", "TalModuleDef with negative m_size", -1, nullptr, nonmodule_slots);
STAGE_TEST_DEF(multiple_create_slots_def, "_stageprobe_multiple_create_slots", nullptr, multiple_create_slots);
STAGE_TEST_DEF(create_null_def, "_stageprobe_create_null", nullptr, create_null_slots);
STAGE_TEST_DEF(create_raise_def, "_stageprobe_create_raise", nullptr, create_raise_slots);
STAGE_TEST_DEF(create_unreported_exception_def, "_stageprobe_create_unreported_exception", nullptr,
               create_unreported_slots);
STAGE_TEST_DEF(nonmodule_with_exec_slots_def, "_stageprobe_nonmodule_with_exec_slots", nullptr,
               nonmodule_exec_slots);
STAGE_TEST_DEF(exec_err_def, "_stageprobe_exec_err", nullptr, exec_err_slots);
STAGE_TEST_DEF(exec_raise_def, "_stageprobe_exec_raise", nullptr, exec_raise_slots);
STAGE_TEST_DEF(exec_unreported_exception_def, "_stageprobe_exec_unreported_exception", nullptr,
               exec_unreported_slots);
// The size makes the loader reserve one meth_state for each module object, so two modules made
// from this definition count separately.
STAGE_DEF(meth_state_access_def, "_stageprobe_meth_state_access", "Module testing access to state from methods.",
          sizeof(meth_state), nullptr, meth_state_access_slots);
STAGE_TEST_DEF(multiple_multiple_interpreters_slots_def, "_stageprobe_multiple_multiple_interpreters_slots",
               nullptr, multiple_multiple_interpreters_slots);
// The three definitions from here on share main_methods, so call_state_registration_func can be
// called on each of them.
STAGE_TEST_DEF(non_isolated_def, "_test_non_isolated", main_methods, non_isolated_slots);
STAGE_TEST_DEF(shared_gil_only_def, "_test_shared_gil_only", main_methods, shared_gil_only_slots);
STAGE_TEST_DEF(no_multiple_interpreter_slot_def, "_test_no_multiple_interpreter_slot", main_methods,
               no_multiple_interpreter_slots);

}  // namespace

/* ---- entry points ------------------------------------------------------------ */

#define STAGE_ENTRY(entry, def) \
    TAL_MODINIT_FUNC entry(void) { return TalModuleDef_Init(&(def)); }

extern "C" {

// TalModuleDef_Init prepares the definition and returns it as an object; the loader builds the
// module from it afterwards. The next entry returns the same main_def, so a change to it shows
// under both names.
STAGE_ENTRY(TalInit__stageprobe, main_def)
STAGE_ENTRY(TalInit_x, main_def)
STAGE_ENTRY(TalInit__stageprobe_nonmodule, nonmodule_def)
STAGE_ENTRY(TalInit__stageprobe_nonmodule_with_methods, nonmodule_with_methods_def)
/* _stageprobe_zkouška_načtení */
STAGE_ENTRY(TalInitU__stageprobe_zkouka_naten_tic24fs2e, nonascii_latin_def)
/* a fullwidth low line and eight katakana */
STAGE_ENTRY(TalInitU_eckzbwbhc6jpgzcx415x, nonascii_kana_def)
STAGE_ENTRY(TalInit__stageprobe_null_slots, null_slots_def)
STAGE_ENTRY(TalInit__stageprobe_bad_slot_large, bad_slot_large_def)
STAGE_ENTRY(TalInit__stageprobe_bad_slot_negative, bad_slot_negative_def)
STAGE_ENTRY(TalInit__stageprobe_create_int_with_state, create_int_with_state_def)
STAGE_ENTRY(TalInit__stageprobe_negative_size, negative_size_def)
STAGE_ENTRY(TalInit__stageprobe_multiple_create_slots, multiple_create_slots_def)
STAGE_ENTRY(TalInit__stageprobe_create_null, create_null_def)
STAGE_ENTRY(TalInit__stageprobe_create_raise, create_raise_def)
STAGE_ENTRY(TalInit__stageprobe_create_unreported_exception, create_unreported_exception_def)
STAGE_ENTRY(TalInit__stageprobe_nonmodule_with_exec_slots, nonmodule_with_exec_slots_def)
STAGE_ENTRY(TalInit__stageprobe_exec_err, exec_err_def)
STAGE_ENTRY(TalInit__stageprobe_exec_raise, exec_raise_def)
STAGE_ENTRY(TalInit__stageprobe_exec_unreported_exception, exec_unreported_exception_def)
STAGE_ENTRY(TalInit__stageprobe_meth_state_access, meth_state_access_def)
STAGE_ENTRY(TalInit__stageprobe_multiple_multiple_interpreters_slots, multiple_multiple_interpreters_slots_def)
STAGE_ENTRY(TalInit__test_non_isolated, non_isolated_def)
STAGE_ENTRY(TalInit__test_shared_gil_only, shared_gil_only_def)
STAGE_ENTRY(TalInit__test_no_multiple_interpreter_slot, no_multiple_interpreter_slot_def)

/* Hands back the definition as it stands, without TalModuleDef_Init. */
TAL_MODINIT_FUNC TalInit__stageprobe_export_uninitialized(void) { return (TalObject *)&uninitialized_def; }

// Null with no exception set: the entry point gives the loader neither a definition nor a reason.
TAL_MODINIT_FUNC TalInit__stageprobe_export_null(void) { return nullptr; }

// The ordinary way for an entry point to fail, with null and an exception that explains it.
TAL_MODINIT_FUNC TalInit__stageprobe_export_raise(void) {
    TalErr_SetString(TalExc_SystemError, "bad export function");
    return nullptr;
}

// The definition is the valid main_def, so the pending exception is the only thing wrong with this
// entry.
TAL_MODINIT_FUNC TalInit__stageprobe_export_unreported_exception(void) {
    TalErr_SetString(TalExc_SystemError, "bad export function");
    return TalModuleDef_Init(&main_def);
}

// Single-phase: the entry point builds the finished module itself and returns that, where the
// entries above return a definition for the loader to work from.
TAL_MODINIT_FUNC TalInit__test_module_state_shared(void) {
    TalObject *module = TalModule_Create2(&shared_state_def, 1013);
    if (module == nullptr) {
        return nullptr;
    }
    // TalModule_AddObjectRef takes its own reference and leaves the caller's alone, so
    // TalExc_Exception can be passed as it is. If it fails, the half-built module must be released
    // here because nobody else holds it.
    if (TalModule_AddObjectRef(module, "Error", TalExc_Exception) < 0) {
        Tal_DECREF(module);
        return nullptr;
    }
    return module;
}

}  // extern "C"
