// Module objects and definitions: multi-phase creation and execution with
// its slot checks, single-phase creation, module state and its hooks,
// attribute lookup, the helpers that add attributes, and the registry of
// single-phase modules. Built as runtime_test_module by tests/CMakeLists.txt.
#include "support.h"

#include <vector>

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;
using talvo_test::Text;

namespace {

/* A spec: any object with a `name` attribute. */
TalObject *make_spec(const char *name) {
    // The spec is itself a module object, used here only as something that accepts attributes. The
    // caller owns the returned reference and wraps it in a Ref.
    TalObject *spec = TalModule_New("spec");
    Ref value(TalUnicode_FromString(name));
    TalObject_SetAttrString(spec, "name", value);
    return spec;
}

// Shared log of the exec slots: 1 and 2 record which one ran, and each non-zero state byte adds a
// -1. It is global, so a test has to clear it before use.
std::vector<int> exec_order;

// Reads 24 bytes of state, so it only fits a definition whose m_size is at least 24.
int exec_one(TalObject *m) {
    exec_order.push_back(1);
    const unsigned char *state = (const unsigned char *)TalModule_GetState(m);
    for (int i = 0; i < 24; i++) {
        if (state[i] != 0) {
            exec_order.push_back(-1);
        }
    }
    // The helper's result doubles as the slot's result, so a failed add ends the slot with -1 and
    // the helper's exception.
    return TalModule_AddIntConstant(m, "one", 1);
}

int exec_two(TalObject *m) {
    exec_order.push_back(2);
    return TalModule_AddIntConstant(m, "two", 2);
}

// Reports failure with no exception set, the reverse of exec_unreported, which reports success
// with one pending.
int exec_fail_silently(TalObject *) { return -1; }
int exec_unreported(TalObject *) {
    TalErr_SetString(TalExc_ValueError, "hidden");
    return 0;
}
int exec_raise(TalObject *) {
    TalErr_SetString(TalExc_ValueError, "exec failed");
    return -1;
}
TalObject *create_null(TalObject *, TalModuleDef *) { return nullptr; }
TalObject *create_raise(TalObject *, TalModuleDef *) {
    TalErr_SetString(TalExc_ValueError, "create failed");
    return nullptr;
}
// Returns a valid module while an exception is pending, so the result alone looks like success and
// only a check of the error state can catch it.
TalObject *create_unreported(TalObject *, TalModuleDef *) {
    TalErr_SetString(TalExc_ValueError, "hidden");
    return TalModule_New("foo");
}
TalObject *create_list(TalObject *, TalModuleDef *) { return TalList_New(0); }

TEST(MultiPhase, ExecSlotsRunInOrderOnZeroedState) {
    static TalModuleDef_Slot slots[] = {
        {Tal_mod_exec, (void *)exec_one},
        {Tal_mod_exec, (void *)exec_two},
        {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
        {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
        {0, nullptr},
    };
    // The initializer is positional: head, name, doc, state size, methods, slots, then the
    // traverse, clear and free hooks.
    static TalModuleDef def = {
        TalModuleDef_HEAD_INIT, "ignored", "doc text", 24, nullptr, slots, nullptr, nullptr, nullptr};
    exec_order.clear();
    Ref spec(make_spec("pkg.mp"));
    Ref m(TalModule_FromDefAndSpec(&def, spec));
    ASSERT_TRUE(m) << TakeError();
    EXPECT_EQ(TalModule_GetDef(m), &def);
    EXPECT_EQ(Tal_TYPE(&def), &TalModuleDef_Type);
    EXPECT_GT(def.m_base.m_index, 0);
    // The name comes from the spec; the "ignored" in the definition is not used for it.
    EXPECT_EQ(Text(Ref(TalModule_GetNameObject(m))), "pkg.mp");
    EXPECT_EQ(Repr(Ref(TalObject_GetAttrString(m, "__doc__"))), "'doc text'");
    ASSERT_NE(TalModule_GetState(m), nullptr);
    // The state already exists here, yet no exec slot has run: creation and execution are separate
    // steps, and TalModule_ExecDef must be called for the second.
    EXPECT_TRUE(exec_order.empty());
    ASSERT_EQ(TalModule_ExecDef(m, &def), 0) << TakeError();
    // One comparison checks both order and zeroing. A single dirty state byte would give {1, -1,
    // 2} instead.
    EXPECT_EQ(exec_order, (std::vector<int>{1, 2}));
    EXPECT_EQ(Repr(Ref(TalObject_GetAttrString(m, "two"))), "2");
}

TEST(MultiPhase, BadDefinitionsAreRefused) {
    struct Case {
        // Listed without the terminating {0, nullptr} entry, which the loop below appends.
        std::vector<TalModuleDef_Slot> slots;
        Tal_ssize_t size;
        const char *expected;
    };
    // Each row breaks one rule. The row with no slots isolates the size check, and the last row
    // combines a list, which has no module state, with a request for 8 bytes of it.
    const std::vector<Case> cases = {
        {{{Tal_mod_create, (void *)create_list}, {Tal_mod_create, (void *)create_list}},
         0,
         "SystemError: module bad has multiple create slots"},
        {{{5, nullptr}}, 0, "SystemError: module bad uses unknown slot ID 5"},
        {{{-1, nullptr}}, 0, "SystemError: module bad uses unknown slot ID -1"},
        {{{Tal_mod_multiple_interpreters, nullptr}, {Tal_mod_multiple_interpreters, nullptr}},
         0,
         "SystemError: module bad has more than one 'multiple interpreters' slots"},
        {{{Tal_mod_gil, nullptr}, {Tal_mod_gil, nullptr}},
         0,
         "SystemError: module bad has more than one 'gil' slots"},
        {{}, -1, "SystemError: module bad: m_size may not be negative for multi-phase initialization"},
        {{{Tal_mod_create, (void *)create_null}},
         0,
         "SystemError: creation of module bad failed without setting an exception"},
        {{{Tal_mod_create, (void *)create_raise}}, 0, "ValueError: create failed"},
        {{{Tal_mod_create, (void *)create_unreported}},
         0,
         "SystemError: creation of module bad raised unreported exception"},
        {{{Tal_mod_create, (void *)create_list}},
         8,
         "SystemError: module bad is not a module object, but requests module state"},
    };
    Ref spec(make_spec("bad"));
    for (const Case &c : cases) {
        // The row is const, so the terminator goes on a copy. It must be appended before
        // slots.data() is taken below, because push_back may move the array.
        std::vector<TalModuleDef_Slot> slots = c.slots;
        slots.push_back({0, nullptr});
        TalModuleDef def = {TalModuleDef_HEAD_INIT, "bad",   nullptr, c.size, nullptr,
                            slots.data(),           nullptr, nullptr, nullptr};
        EXPECT_EQ(TalModule_FromDefAndSpec(&def, spec), nullptr);
        // No exception may carry over to the next row: the create_null case expects none to be
        // pending, and a leftover one would change its outcome.
        EXPECT_EQ(TakeError(), c.expected);
    }
}

TEST(MultiPhase, BrokenExecSlots) {
    // The rows cover the ways a result and the error state can disagree, -1 without an exception
    // and 0 with one, and then the proper failure, whose own exception comes through unchanged.
    struct Case {
        int (*exec)(TalObject *);
        const char *expected;
    } const cases[] = {
        {exec_fail_silently, "SystemError: execution of module ex failed without setting an exception"},
        {exec_unreported, "SystemError: execution of module ex raised unreported exception"},
        {exec_raise, "ValueError: exec failed"},
    };
    Ref spec(make_spec("ex"));
    for (const Case &c : cases) {
        // The slots and the definition are declared before m, so they are destroyed after it and
        // the module never outlives the definition it points to.
        TalModuleDef_Slot slots[] = {{Tal_mod_exec, (void *)c.exec}, {0, nullptr}};
        TalModuleDef def = {TalModuleDef_HEAD_INIT, "ex", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
        Ref m(TalModule_FromDefAndSpec(&def, spec));
        // Creation succeeds even for these definitions, since the faulty slot does not run until
        // TalModule_ExecDef.
        ASSERT_TRUE(m) << TakeError();
        EXPECT_EQ(TalModule_ExecDef(m, &def), -1);
        EXPECT_EQ(TakeError(), c.expected);
    }
}

// Serves both as the create slot and as the body of "meth". The method is only looked up and never
// called, so what it would return does not matter.
TalObject *create_namespace(TalObject *, TalModuleDef *) {
    Ref kwds(TalDict_New());
    return _TalNamespace_New(kwds);
}

TEST(MultiPhase, NonModuleCreationGetsMethodsAndDoc) {
    static TalMethodDef methods[] = {
        {"meth", _TalCFunction_CAST(create_namespace), METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    static TalModuleDef_Slot slots[] = {{Tal_mod_create, (void *)create_namespace}, {0, nullptr}};
    // The state size stays 0 because an object that is not a module cannot hold module state;
    // BadDefinitionsAreRefused has the failing counterpart.
    static TalModuleDef def = {
        TalModuleDef_HEAD_INIT, "nm", "not a module", 0, methods, slots, nullptr, nullptr, nullptr};
    Ref spec(make_spec("nm"));
    Ref m(TalModule_FromDefAndSpec(&def, spec));
    ASSERT_TRUE(m) << TakeError();
    EXPECT_FALSE(TalModule_Check(m));
    Ref meth(TalObject_GetAttrString(m, "meth"));
    ASSERT_TRUE(meth) << TakeError();
    // The methods are bound to the object that the create slot returned, just as they would be to
    // a real module.
    EXPECT_EQ(TalCFunction_GetSelf(meth), m.get());
    EXPECT_EQ(Repr(Ref(TalObject_GetAttrString(m, "__doc__"))), "'not a module'");
}

/* ---- state hooks ------------------------------------------------------ */

struct HookCounts {
    // Tests reset these with `hooks = {}`. hook_free calls hook_clear, so every free also raises
    // the clear count.
    int traverse = 0, clear = 0, free = 0;
} hooks;

// The state is one object pointer. `visit` and `arg` are picked up by name inside Tal_VISIT, so
// renaming these parameters breaks the macro.
int hook_traverse(TalObject *m, visitproc visit, void *arg) {
    hooks.traverse++;
    TalObject **state = (TalObject **)TalModule_GetState(m);
    Tal_VISIT(state[0]);
    return 0;
}
int hook_clear(TalObject *m) {
    hooks.clear++;
    TalObject **state = (TalObject **)TalModule_GetState(m);
    // The pointer is also reset to null, so the second call, made through hook_free after an
    // explicit tp_clear, does not release the list twice.
    Tal_CLEAR(state[0]);
    return 0;
}
void hook_free(void *m) {
    hooks.free++;
    hook_clear((TalObject *)m);
}
// The state takes over the new list's reference, and hook_clear is what releases it. If the list
// cannot be made, the slot fails with a null pointer stored.
int exec_store(TalObject *m) {
    TalObject **state = (TalObject **)TalModule_GetState(m);
    state[0] = TalList_New(0);
    return state[0] != nullptr ? 0 : -1;
}

// Stores the list before failing, so that there is a reference left in the state for m_free to
// release.
int exec_store_then_fail(TalObject *m) {
    if (exec_store(m) < 0) {
        return -1;
    }
    TalErr_SetString(TalExc_ValueError, "exec failed");
    return -1;
}

// Counts only lists, because a module's traversal can report other objects too, such as its
// dictionary. Returning 0 lets the traversal go on.
int count_visits(TalObject *o, void *arg) {
    if (TalList_Check(o)) {
        ++*(int *)arg;
    }
    return 0;
}

TEST(ModuleState, TraverseClearAndFreeHooks) {
    static TalModuleDef_Slot slots[] = {{Tal_mod_exec, (void *)exec_store}, {0, nullptr}};
    static TalModuleDef def = {TalModuleDef_HEAD_INIT, "hooked",   nullptr,  sizeof(TalObject *), nullptr, slots,
                               hook_traverse,          hook_clear, hook_free};
    Ref spec(make_spec("hooked"));
    hooks = {};
    {
        // The inner block makes the Ref drop the last reference at its closing brace, so m_free
        // has run by the time the count is checked after it.
        Ref m(TalModule_FromDefAndSpec(&def, spec));
        ASSERT_TRUE(m);
        ASSERT_EQ(TalModule_ExecDef(m, &def), 0);
        int lists = 0;
        // Calling the type's slot directly runs the hook without waiting for a garbage collection.
        Tal_TYPE(m)->tp_traverse(m, count_visits, &lists);
        EXPECT_EQ(hooks.traverse, 1);
        EXPECT_EQ(lists, 1) << "the hook visits the list kept in the state";
        Tal_TYPE(m)->tp_clear(m);
        EXPECT_EQ(hooks.clear, 1);
        // Clearing empties the state but does not destroy the module, which m still holds.
        EXPECT_EQ(hooks.free, 0);
    }
    EXPECT_EQ(hooks.free, 1);

    /* A module whose exec never finished does not get m_free. */
    hooks = {};
    {
        Ref m(TalModule_FromDefAndSpec(&def, spec));
        ASSERT_TRUE(m);
    }
    EXPECT_EQ(hooks.free, 0);

    /* One whose exec failed part-way gets m_free to release what it stored. */
    static TalModuleDef_Slot failing_slots[] = {{Tal_mod_exec, (void *)exec_store_then_fail}, {0, nullptr}};
    static TalModuleDef failing = {TalModuleDef_HEAD_INIT, "hooked",   nullptr,
                                   sizeof(TalObject *),    nullptr,    failing_slots,
                                   hook_traverse,          hook_clear, hook_free};
    hooks = {};
    {
        Ref m(TalModule_FromDefAndSpec(&failing, spec));
        ASSERT_TRUE(m);
        EXPECT_EQ(TalModule_ExecDef(m, &failing), -1);
        // The exception has to be dropped before the module is destroyed; its text is checked in
        // BrokenExecSlots.
        TalErr_Clear();
    }
    EXPECT_EQ(hooks.free, 1);
}

/* ---- single-phase ----------------------------------------------------- */

TEST(SinglePhase, CreateWithAndWithoutState) {
    static TalModuleDef stateless = {
        TalModuleDef_HEAD_INIT, "sp", "single", -1, nullptr, nullptr, nullptr, nullptr, nullptr};
    static TalModuleDef stateful = {
        TalModuleDef_HEAD_INIT, "sp2", nullptr, 32, nullptr, nullptr, nullptr, nullptr, nullptr};
    Ref m(TalModule_Create(&stateless));
    ASSERT_TRUE(m);
    EXPECT_EQ(TalModule_GetState(m), nullptr);
    // A null state is a normal answer for a size of -1, so no exception may accompany it, unlike
    // the null returned for an argument that is not a module.
    EXPECT_EQ(TalErr_Occurred(), nullptr);
    EXPECT_STREQ(TalModule_GetName(m), "sp");
    EXPECT_EQ(Repr(Ref(TalObject_GetAttrString(m, "__doc__"))), "'single'");

    Ref m2(TalModule_Create(&stateful));
    const unsigned char *state = (const unsigned char *)TalModule_GetState(m2);
    ASSERT_NE(state, nullptr);
    // Single-phase creation has no exec step, so the state must already be zeroed when
    // TalModule_Create returns.
    for (int i = 0; i < 32; i++) {
        EXPECT_EQ(state[i], 0);
    }

    // The array holds nothing but the terminator: a non-null m_slots is enough to be refused, even
    // with no real slot in it.
    static TalModuleDef_Slot slots[] = {{0, nullptr}};
    static TalModuleDef with_slots = {
        TalModuleDef_HEAD_INIT, "sp3", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
    EXPECT_EQ(TalModule_Create(&with_slots), nullptr);
    EXPECT_EQ(TakeError(), "SystemError: module sp3: TalModule_Create is incompatible with m_slots");
}

TEST(SinglePhase, RegistryByIndex) {
    static TalModuleDef def = {
        TalModuleDef_HEAD_INIT, "reg", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
    Ref m(TalModule_Create(&def));
    // Creating a module does not register it. The lookup finds it only between TalState_AddModule
    // and TalState_RemoveModule.
    EXPECT_EQ(TalState_FindModule(&def), nullptr);
    ASSERT_EQ(TalState_AddModule(m, &def), 0);
    EXPECT_EQ(TalState_FindModule(&def), m.get());
    ASSERT_EQ(TalState_RemoveModule(&def), 0);
    EXPECT_EQ(TalState_FindModule(&def), nullptr);
    // Covers the lookups that found nothing: a missing entry is reported by null alone, without an
    // exception.
    EXPECT_EQ(TalErr_Occurred(), nullptr);
}

/* A definition with slots may back several modules, so the registry by
   definition refuses it rather than answer with whichever came last. */
TEST(SinglePhase, RegistryRefusesDefinitionsWithSlots) {
    static TalModuleDef_Slot slots[] = {{0, nullptr}};
    static TalModuleDef def = {
        TalModuleDef_HEAD_INIT, "regslots", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
    // Made by name, because TalModule_Create would refuse a definition that has slots.
    Ref m(TalModule_New("regslots"));
    // Lookup treats such a definition as simply not found, while adding and removing raise an
    // error.
    EXPECT_EQ(TalState_FindModule(&def), nullptr);
    EXPECT_EQ(TalErr_Occurred(), nullptr);
    EXPECT_EQ(TalState_AddModule(m, &def), -1);
    EXPECT_EQ(TakeError(), "SystemError: TalState_AddModule called on module with slots");
    EXPECT_EQ(TalState_RemoveModule(&def), -1);
    EXPECT_EQ(TakeError(), "SystemError: TalState_RemoveModule called on module with slots");
}

/* ---- attributes ----------------------------------------------------------- */

TalObject *getattr_hook(TalObject *, TalObject *name) { return TalUnicode_FromFormat("dynamic %U", name); }

TEST(ModuleObject, AttributeLookupAndRepr) {
    Ref m(TalModule_New("plain"));
    EXPECT_EQ(Repr(m), "<module 'plain'>");
    EXPECT_EQ(TalObject_GetAttrString(m, "nope"), nullptr);
    EXPECT_EQ(TakeError(), "AttributeError: module 'plain' has no attribute 'nope'");

    static TalMethodDef hook = {"__getattr__", _TalCFunction_CAST(getattr_hook), METH_O, nullptr};
    // The hook is stored as an ordinary attribute with no self, so it receives just the missing
    // name as its METH_O argument.
    Ref func(TalCFunction_New(&hook, nullptr));
    TalObject_SetAttrString(m, "__getattr__", func);
    // The same lookup failed above. The order matters, since once the hook is installed the
    // AttributeError no longer appears.
    EXPECT_EQ(Repr(Ref(TalObject_GetAttrString(m, "nope"))), "'dynamic nope'");

    Ref path(TalUnicode_FromString("/lib/plain.so"));
    TalObject_SetAttrString(m, "__file__", path);
    // The repr gains its "from" part only now that `__file__` is set.
    EXPECT_EQ(Repr(m), "<module 'plain' from '/lib/plain.so'>");
    EXPECT_EQ(Text(Ref(TalModule_GetFilenameObject(m))), "/lib/plain.so");
    EXPECT_EQ(Ref(TalObject_GetAttrString(m, "__dict__")).get(), TalModule_GetDict(m));
}

TEST(ModuleObject, NonModuleArguments) {
    Ref five(TalLong_FromLong(5));
    EXPECT_EQ(TalModule_GetState(five), nullptr);
    // rfind with position 0 can match only at the very start, so it returns 0 when the text begins
    // with "TypeError" and npos otherwise.
    EXPECT_EQ(TakeError().rfind("TypeError", 0), 0u);
    EXPECT_EQ(TalModule_GetDef(five), nullptr);
    EXPECT_EQ(TakeError().rfind("TypeError", 0), 0u);
    EXPECT_EQ(TalModule_AddIntConstant(five, "x", 1), -1);
    // The message names TalModule_AddObjectRef although the int helper was called, so the argument
    // check is reported under that name.
    EXPECT_EQ(TakeError(), "TypeError: TalModule_AddObjectRef() first argument must be a module");
    Ref m(TalModule_New("m"));
    EXPECT_EQ(TalModule_AddObjectRef(m, "x", nullptr), -1);
    EXPECT_EQ(TakeError(),
              "SystemError: TalModule_AddObjectRef() must be called with an exception raised if value is NULL");
    // The name is read from the module's dictionary, so deleting the key is enough to make the
    // module nameless. `__file__` was never set, which gives the second error below.
    TalDict_DelItemString(TalModule_GetDict(m), "__name__");
    EXPECT_EQ(TalModule_GetNameObject(m), nullptr);
    EXPECT_EQ(TakeError(), "SystemError: nameless module");
    EXPECT_EQ(TalModule_GetFilenameObject(m), nullptr);
    EXPECT_EQ(TakeError(), "SystemError: module filename missing");
}

// Returns whatever it was bound to, which lets the test see the self that TalModule_AddFunctions
// supplies.
TalObject *noargs_self(TalObject *self, TalObject *) { return Tal_NewRef(self); }

TEST(ModuleObject, AddHelpers) {
    Ref m(TalModule_New("helpers"));
    ASSERT_EQ(TalModule_AddIntConstant(m, "ANSWER", 42), 0);
    ASSERT_EQ(TalModule_AddStringConstant(m, "NAME", "talvo"), 0);
    // No attribute name is passed; it is derived from the type, and here becomes "TalCapsule".
    ASSERT_EQ(TalModule_AddType(m, &TalCapsule_Type), 0);
    EXPECT_EQ(Repr(Ref(TalObject_GetAttrString(m, "ANSWER"))), "42");
    EXPECT_EQ(Repr(Ref(TalObject_GetAttrString(m, "NAME"))), "'talvo'");
    EXPECT_EQ(Ref(TalObject_GetAttrString(m, "TalCapsule")).get(), (TalObject *)&TalCapsule_Type);

    /* AddObject takes the reference only on success. */
    TalObject *value = TalList_New(0);
    ASSERT_EQ(TalModule_AddObject(m, "lst", value), 0);
    // The module now owns the only reference, so value must not be released here and stays valid
    // only while the module keeps it.
    EXPECT_EQ(Tal_REFCNT(value), 1);

    static TalMethodDef functions[] = {
        {"me", _TalCFunction_CAST(noargs_self), METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    ASSERT_EQ(TalModule_AddFunctions(m, functions), 0);
    Ref me(TalObject_GetAttrString(m, "me"));
    // Getting m back proves that the function was bound to the module it was added to.
    EXPECT_EQ(Ref(TalObject_CallNoArgs(me)).get(), m.get());
    EXPECT_EQ(Repr(Ref(TalObject_GetAttrString(me, "__module__"))), "'helpers'");

    static TalMethodDef classy[] = {
        {"cm", _TalCFunction_CAST(noargs_self), METH_NOARGS | METH_CLASS, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    // A module function has no class to bind to, so the METH_CLASS flag makes the whole call fail.
    EXPECT_EQ(TalModule_AddFunctions(m, classy), -1);
    EXPECT_EQ(TakeError(), "SystemError: module functions cannot set METH_CLASS or METH_STATIC");
}

}  // namespace
