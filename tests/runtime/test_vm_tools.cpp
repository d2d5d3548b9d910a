/* Tests of what tools and class statements see of the virtual machine:
   the evaluator hook, monitoring events through sys.monitoring and the
   native monitoring interface, and class creation with __build_class__ and
   zero-argument super() on hand-assembled code. Built as
   runtime_test_vm_tools. */
#include "test_vm_asm.h"
#include "talmonitoring.h"

// Runs hand-assembled code under three kinds of observation or set-up: a replaced frame evaluator,
// a monitoring tool, and class statements spelled out instruction by instruction. The fixture
// holds the globals that functions and module code share, so callees must be defined there before
// the code that calls them runs. The hook and the callbacks append to global vectors, which a test
// clears before the part it measures. The evaluator and the tool belong to the interpreter, so the
// tests put them back when done.
extern "C" TalObject *_TalVM_BuildClass(TalObject *self, TalObject *const *args, size_t nargsf,
                                        TalObject *kwnames);

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;
using talvo_test::Text;
using namespace vmasm;

namespace {

class VMTools : public ::testing::Test {
protected:
    // Each test gets a new dictionary, so functions and classes of one test are not seen by
    // another.
    void SetUp() override { globals_.reset(TalDict_New()); }
    // Takes over the reference to code. A failed build is reported here and gives an empty Ref
    // instead of being evaluated.
    Ref run(TalObject *code) {
        Ref c(code);
        EXPECT_NE(code, nullptr) << TakeError();
        if (code == nullptr) return Ref();
        return Ref(TalEval_EvalCode(code, globals_, nullptr));
    }
    // Also takes over the reference to code. A failing assertion leaves only this helper, not the
    // test that called it.
    void def(const char *name, TalObject *code) {
        Ref c(code);
        Ref f(TalFunction_New(code, globals_));
        ASSERT_TRUE(f) << TakeError();
        TalDict_SetItemString(globals_, name, f);
    }
    /* def <name>(): return <callee>() */
    void def_caller(const char *name, const char *callee) {
        Asm a;
        // The low bit of the LOAD_GLOBAL argument stands in for the separate PUSH_NULL that
        // follows LOAD_NAME elsewhere; the name index sits above it, so index 0 gives 1.
        a.op(RESUME).op(LOAD_GLOBAL, (a.name(callee) << 1) | 1).op(CALL, 0).op(RETURN_VALUE);
        def(name, a.build(name));
    }
    Ref globals_;
};

TalObject *none_func(TalObject *, TalObject *) { Tal_RETURN_NONE; }
// Has static lifetime because function objects made from it keep pointing to it.
TalMethodDef native_def = {"native", none_func, METH_NOARGS, nullptr};

/* ---- the evaluator hook --------------------------------------------------- */

std::vector<std::string> evaluated;

// Notes the function's name before passing the frame on, so callers are listed before their
// callees. Without the call to the default evaluator the code would not run at all.
TalObject *recording_eval(TalThreadState *ts, TalInterpreterFrame *frame, int throwflag) {
    TalObject *func = TalStackRef_AsObject(frame->f_funcobj);
    if (TalFunction_Check(func)) evaluated.push_back(Text(((TalFunctionObject *)func)->func_name));
    return _TalEval_EvalFrameDefault(ts, frame, throwflag);
}

TEST_F(VMTools, EvaluatorHookSeesEveryFrame) {
    Ref native(TalCFunction_New(&native_def, nullptr));
    TalDict_SetItemString(globals_, "native", native);
    def_caller("g", "native");
    def_caller("f", "g");
    Asm a;
    a.op(RESUME).op(LOAD_NAME, a.name("f")).op(PUSH_NULL).op(CALL, 0).op(RETURN_VALUE);
    // The flags are 0, not the function default, as this is module code whose names live in a
    // namespace.
    Ref code(a.build("<module>", 0, 0, 0, 0));
    TalInterpreterState *interp = TalInterpreterState_Get();
    EXPECT_EQ(_TalInterpreterState_GetEvalFrameFunc(interp), _TalEval_EvalFrameDefault);
    evaluated.clear();
    _TalInterpreterState_SetEvalFrameFunc(interp, recording_eval);
    Ref r(TalEval_EvalCode(code, globals_, nullptr));
    // Put back before the assertion, so a failed run does not leave the hook active for later
    // tests.
    _TalInterpreterState_SetEvalFrameFunc(interp, _TalEval_EvalFrameDefault);
    ASSERT_TRUE(r) << TakeError();
    // The built-in function native has no frame, so it is missing from the list.
    EXPECT_EQ(evaluated, (std::vector<std::string>{"<module>", "f", "g"}));
    r.reset(TalEval_EvalCode(code, globals_, nullptr));
    // The second run uses the default evaluator again, so the count stays at 3.
    EXPECT_EQ(evaluated.size(), 3u);
}

/* ---- monitoring ----------------------------------------------------------- */

std::vector<std::string> events;

/* A callback: records its tag and the name of the first argument (a code
   object or a callable). */
TalObject *record_event(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    std::string s = Text(self);
    if (nargs >= 1) {
        TalObject *first = args[0];
        if (TalCode_Check(first)) s += " " + Text(((TalCodeObject *)first)->co_name);
    }
    if (nargs >= 3 && (s.rfind("CALL", 0) == 0 || s.rfind("C_", 0) == 0)) {
        Ref name(TalObject_GetAttrString(args[2], "__name__"));
        s += " " + (name ? Text(name) : TakeError());
    }
    events.push_back(s);
    Tal_RETURN_NONE;
}

// The cast goes through a function type without parameters because the signature differs from
// TalCFunction; METH_FASTCALL makes the caller use the real one.
TalMethodDef record_def = {"record", (TalCFunction)(void (*)(void))record_event, METH_FASTCALL, nullptr};

TEST_F(VMTools, MonitoringEventsOfCallsAndReturns) {
    Ref mon(TalImport_ImportModuleAttrString("sys", "monitoring"));
    ASSERT_TRUE(mon) << TakeError();
    Ref use(TalObject_CallMethod(mon, "use_tool_id", "is", 2, "talprofile"));
    ASSERT_TRUE(use) << TakeError();
    // An identifier has one owner at a time, so a second claim on 2 fails.
    EXPECT_FALSE(Ref(TalObject_CallMethod(mon, "use_tool_id", "is", 2, "other")));
    EXPECT_EQ(TakeError(), "ValueError: tool 2 is already in use");
    // Bit 16 is C_RETURN, which is accepted below because the mask there holds CALL as well.
    EXPECT_FALSE(Ref(TalObject_CallMethod(mon, "set_events", "ii", 2, 1 << 16)));
    EXPECT_EQ(TakeError(), "ValueError: cannot set C_RETURN or C_RAISE events independently");

    struct Registration {
        int event;
        const char *tag;
    } regs[] = {{0, "TAL_START"}, {2, "TAL_RETURN"}, {4, "CALL"}, {16, "C_RETURN"}, {11, "RAISE"}};
    // Event numbers are bit positions: 0, 2, 4, 11 and 16 add up to the mask 67605.
    int mask = 0;
    for (const Registration &r : regs) {
        Ref tag(TalUnicode_FromString(r.tag));
        Ref cb(TalCFunction_New(&record_def, tag));
        Ref old(TalObject_CallMethod(mon, "register_callback", "iiO", 2, 1 << r.event, cb.get()));
        ASSERT_TRUE(old) << TakeError();
        mask |= 1 << r.event;
    }
    Ref set(TalObject_CallMethod(mon, "set_events", "ii", 2, mask));
    ASSERT_TRUE(set) << TakeError();

    Ref native(TalCFunction_New(&native_def, nullptr));
    TalDict_SetItemString(globals_, "native", native);
    def_caller("f", "native");
    Asm a;
    a.op(RESUME).op(LOAD_NAME, a.name("f")).op(PUSH_NULL).op(CALL, 0).op(RETURN_VALUE);
    events.clear();
    Ref r = run(a.build("<module>", 0, 0, 0, 0));
    ASSERT_TRUE(r) << TakeError();
    // Only the call to the built-in gives a C_RETURN; the return from f is seen as TAL_RETURN.
    // RAISE is registered but absent, as nothing is raised.
    EXPECT_EQ(events,
              (std::vector<std::string>{"TAL_START <module>", "CALL <module> f", "TAL_START f", "CALL f native",
                                        "C_RETURN f native", "TAL_RETURN f", "TAL_RETURN <module>"}));

    /* The same tool seen by native code with its own states. */
    TalMonitoringState states[2] = {};
    uint64_t version = 0;
    // Parallel to states: entering the scope fills states[i] for the event kinds[i].
    const uint8_t kinds[2] = {TAL_MONITORING_EVENT_TAL_START, TAL_MONITORING_EVENT_C_RAISE};
    ASSERT_EQ(TalMonitoring_EnterScope(states, &version, kinds, 2), 0);
    // One bit per tool, so tool 2 appears as 4. It did not ask for C_RAISE, so the second state
    // stays 0.
    EXPECT_EQ(states[0].active, 1 << 2);
    EXPECT_EQ(states[1].active, 0);
    Ref codelike(TalUnicode_FromString("codelike"));
    events.clear();
    // A string stands in for the code object, so record_event adds no name and the entry is the
    // bare tag.
    EXPECT_EQ(TalMonitoring_FireTalStartEvent(&states[0], codelike, 7), 0);
    // Returns success without calling back, because no tool is active in this state.
    EXPECT_EQ(TalMonitoring_FireCRaiseEvent(&states[1], codelike, 7), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"TAL_START"}));
    /* An exception event keeps the exception pending. */
    states[1].active = 0;
    // Filled by hand with the bit of tool 2, as RAISE was not among the kinds entered above.
    TalMonitoringState raise_state = {1 << 2, 0};
    TalErr_SetString(TalExc_ValueError, "x");
    EXPECT_EQ(_TalMonitoring_FireRaiseEvent(&raise_state, codelike, 3), 0);
    EXPECT_EQ(TakeError(), "ValueError: x");
    EXPECT_EQ(events.back(), "RAISE");
    EXPECT_EQ(TalMonitoring_ExitScope(), 0);

    // Events are switched off before the identifier is given back.
    Ref off(TalObject_CallMethod(mon, "set_events", "ii", 2, 0));
    Ref freed(TalObject_CallMethod(mon, "free_tool_id", "i", 2));
    ASSERT_TRUE(freed) << TakeError();
    events.clear();
    // Building a second time works because this assembler holds no constants.
    r = run(a.build("<module>", 0, 0, 0, 0));
    EXPECT_TRUE(events.empty());
    ASSERT_EQ(TalMonitoring_EnterScope(states, &version, kinds, 2), 0);
    EXPECT_EQ(states[0].active, 0);
}

/* ---- classes ------------------------------------------------------------------ */

/* The body of "class <name>(...)" defining one method from code; with
   a __class__ cell when cell is set. */
TalObject *class_body(const char *name, TalObject *method, const char *method_name, bool cell) {
    // Takes over the reference to method, which konst() passes on to the code.
    Asm a;
    // The cell must be the first local, since MAKE_CELL and LOAD_CLOSURE below name it by index 0.
    if (cell) a.local("__class__", FAST_CELL);
    if (cell) a.op(MAKE_CELL, 0);
    a.op(RESUME).op(LOAD_NAME, a.name("__name__")).op(STORE_NAME, a.name("__module__"));
    a.op(LOAD_CONST, a.konst(TalUnicode_FromString(name))).op(STORE_NAME, a.name("__qualname__"));
    // The closure tuple has to lie under the function on the stack, where SET_FUNCTION_ATTRIBUTE
    // finds it and attaches it.
    if (cell) a.op(LOAD_CLOSURE, 0).op(BUILD_TUPLE, 1);
    a.op(LOAD_CONST, a.konst(method)).op(MAKE_FUNCTION);
    if (cell) a.op(SET_FUNCTION_ATTRIBUTE, 8);
    a.op(STORE_NAME, a.name(method_name));
    if (cell) {
        // COPY duplicates the cell: one reference is stored as __classcell__, through which class
        // creation fills in the new class, and the other is returned by the body.
        a.op(LOAD_CLOSURE, 0).op(COPY, 1).op(STORE_NAME, a.name("__classcell__")).op(RETURN_VALUE);
    } else {
        a.op(LOAD_CONST, a.konst(Tal_NewRef(Tal_None))).op(RETURN_VALUE);
    }
    return a.build(name, 0, 0, 0, 0);
}

TEST_F(VMTools, ClassStatementAndZeroArgumentSuper) {
    /* class C: def m(self): return 42 */
    Asm m;
    m.local("self", FAST_LOCAL | FAST_ARG_POS);
    m.op(RESUME).op(LOAD_SMALL_INT, 42).op(RETURN_VALUE);
    // Kept in a Ref because it is used twice, in the module code and again for class E.
    Ref c_body(class_body("C", m.build("m", 1), "m", false));
    /* class D(C): def m(self): return super().m() + 1 */
    Asm dm;
    dm.local("self", FAST_LOCAL | FAST_ARG_POS);
    dm.local("__class__", FAST_FREE);
    // The closure's cell must be copied into the frame first, as super() without arguments reads
    // the class from __class__ and the instance from self.
    dm.op(COPY_FREE_VARS, 1).op(RESUME).op(LOAD_GLOBAL, (dm.name("super") << 1) | 1).op(CALL, 0);
    // As with LOAD_GLOBAL, the low bit of the argument prepares the stack for the CALL that
    // follows.
    dm.op(LOAD_ATTR, (dm.name("m") << 1) | 1).op(CALL, 0).op(LOAD_SMALL_INT, 1).op(BINARY_OP, NB_ADD);
    dm.op(RETURN_VALUE);
    TalObject *d_body =
        class_body("D", dm.build("m", 1, 0, 0, CO_OPTIMIZED | CO_NEWLOCALS | CO_NESTED), "m", true);

    Asm a;
    int cn = a.name("C"), dn = a.name("D");
    a.op(RESUME);
    // Calls the class builder with the body function and the name, hence CALL 2; class D below
    // also passes its base C, hence CALL 3.
    a.op(LOAD_BUILD_CLASS).op(PUSH_NULL).op(LOAD_CONST, a.konst(Tal_NewRef(c_body))).op(MAKE_FUNCTION);
    a.op(LOAD_CONST, a.konst(TalUnicode_FromString("C"))).op(CALL, 2).op(STORE_NAME, cn);
    // Here konst() takes over the only reference to d_body, while the line for C passes a new one.
    a.op(LOAD_BUILD_CLASS).op(PUSH_NULL).op(LOAD_CONST, a.konst(d_body)).op(MAKE_FUNCTION);
    a.op(LOAD_CONST, a.konst(TalUnicode_FromString("D"))).op(LOAD_NAME, cn).op(CALL, 3).op(STORE_NAME, dn);
    a.op(LOAD_NAME, dn).op(PUSH_NULL).op(CALL, 0).op(LOAD_ATTR, (a.name("m") << 1) | 1).op(CALL, 0);
    a.op(RETURN_VALUE);
    // The class bodies load __name__ and store it as __module__, so it must exist before the run.
    TalDict_SetItemString(globals_, "__name__", Ref(TalUnicode_FromString("mod")));
    Ref r = run(a.build("<module>", 0, 0, 0, 0));
    // D().m() adds 1 to the 42 that super().m() gets from C.
    EXPECT_EQ(r ? Repr(r) : TakeError(), "43");

    TalObject *d = TalDict_GetItemString(globals_, "D");
    ASSERT_TRUE(d != nullptr && TalType_Check(d));
    EXPECT_EQ(Repr(Ref(TalObject_GetAttrString(d, "__module__"))), "'mod'");
    // __classcell__ only carries the cell to class creation and must not remain as an attribute.
    Ref has_cell(TalObject_GetAttrString(d, "__classcell__"));
    EXPECT_FALSE(has_cell);
    TakeError();

    /* A metaclass that is no subclass of the bases' metaclass. */
    Ref meta_kw(Tal_BuildValue("(s)", "metaclass"));
    Ref body_func(TalFunction_New(c_body, globals_));
    Ref name(TalUnicode_FromString("E"));
    // Amounts to type("M1", (type,), {}), a metaclass unrelated to M2.
    Ref m1(TalObject_CallFunction((TalObject *)&TalType_Type, "s(O){}", "M1", (TalObject *)&TalType_Type));
    Ref m2(TalObject_CallFunction((TalObject *)&TalType_Type, "s(O){}", "M2", (TalObject *)&TalType_Type));
    ASSERT_TRUE(m1 && m2) << TakeError();
    Ref x(TalObject_CallFunction(m1, "s(){}", "X"));
    ASSERT_TRUE(x) << TakeError();
    // Positional arguments come first and keyword values after them. The count 3 covers only the
    // positional ones, and meta_kw names the fourth, so m2 is the metaclass asked for while x
    // brings M1.
    TalObject *args[4] = {body_func, name, x, m2};
    Ref e(_TalVM_BuildClass(nullptr, args, 3, meta_kw));
    EXPECT_FALSE(e);
    EXPECT_EQ(TakeError(),
              "TypeError: metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of "
              "the metaclasses of all its bases");
}

}  // namespace
