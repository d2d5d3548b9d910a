/* Tests of the evaluation loop on hand-assembled code: arithmetic, loops
   and the periodic check, calls with keyword arguments and the binding
   errors, exceptions caught through the exception table, tracebacks,
   generators, closures, the frame chain seen from native code and the
   recursion limit. Built as runtime_test_vm. */
#include "test_vm_asm.h"

#include <cstdio>
#include <fstream>

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;
using namespace vmasm;

namespace {

// Fixture with one globals dict per test, made anew in SetUp. Functions stored by def and module
// code evaluated by run share that dict, which is how LOAD_NAME and LOAD_GLOBAL in hand-assembled
// code find a function defined earlier in the same test.
class VM : public ::testing::Test {
protected:
    void SetUp() override { globals_.reset(TalDict_New()); }
    /* Runs module code in the fixture's globals. */
    Ref run(TalObject *code) {
        // Takes over the caller's reference, so the result of build can be passed in directly and
        // is released on return. A null code object records a test failure and gives an empty Ref
        // instead of being evaluated.
        Ref c(code);
        EXPECT_NE(code, nullptr) << TakeError();
        if (code == nullptr) return Ref();
        return Ref(TalEval_EvalCode(code, globals_, nullptr));
    }
    /* A function made from code, stored in the globals under its name. */
    TalObject *def(const char *name, TalObject *code) {
        Ref c(code);
        TalObject *f = TalFunction_New(code, globals_);
        EXPECT_NE(f, nullptr) << TakeError();
        TalDict_SetItemString(globals_, name, f);
        // The dict now holds the function, so the returned pointer is borrowed. It stays valid
        // while the name remains bound in globals_, and callers must not release it.
        Tal_DECREF(f);
        return f;
    }
    Ref globals_;
};

// Gives a new reference, as num does. The caller has to pass it on or drop it.
TalObject *str(const char *s) { return TalUnicode_FromString(s); }
TalObject *num(long v) { return TalLong_FromLong(v); }

/* ---- arithmetic ---------------------------------------------------------- */

TEST_F(VM, ArithmeticOnConstants) {
    // Computes (2 + 3) * 4: each BINARY_OP replaces the two topmost values with its result, so 5
    // is on the stack when 4 is pushed, giving 20.
    Asm a;
    a.op(RESUME).op(LOAD_CONST, a.konst(num(2))).op(LOAD_CONST, a.konst(num(3))).op(BINARY_OP, NB_ADD);
    a.op(LOAD_CONST, a.konst(num(4))).op(BINARY_OP, NB_MULTIPLY).op(RETURN_VALUE);
    Ref r = run(a.build("<module>", 0, 0, 0, 0));
    ASSERT_TRUE(r) << TakeError();
    EXPECT_EQ(TalLong_AsLong(r), 20);
}

TEST_F(VM, BinaryOperatorsAndTheirErrors) {
    // One row per operator case. The operands are new references handed on to the constants of
    // that row's code, so a row can be run once. The large product is 2^40 * 2^40 = 2^80, and -5 -
    // 2^29 is -536870917.
    struct Case {
        TalObject *lhs, *rhs;
        int op;
        const char *expected; /* repr, or the error */
    } cases[] = {
        {num(7), num(2), NB_TRUE_DIVIDE, "3.5"},
        {num(1L << 40), num(1L << 40), NB_MULTIPLY, "1208925819614629174706176"},
        {num(-5), num(1L << 29), NB_SUBTRACT, "-536870917"},
        {str("ab"), str("cd"), NB_ADD, "'abcd'"},
        {num(1), num(0), NB_TRUE_DIVIDE, "ZeroDivisionError: division by zero"},
        {str("a"), num(1), NB_ADD, "TypeError: can only concatenate str (not \"int\") to str"},
    };
    for (Case &c : cases) {
        Asm a;
        a.op(RESUME).op(LOAD_CONST, a.konst(c.lhs)).op(LOAD_CONST, a.konst(c.rhs)).op(BINARY_OP, c.op);
        a.op(RETURN_VALUE);
        Ref r = run(a.build("<module>", 0, 0, 0, 0));
        // One comparison serves both outcomes: a null result is replaced by the text of the
        // pending error, so expected holds either a repr or "Type: message".
        EXPECT_EQ(r ? Repr(r) : TakeError(), c.expected);
    }
}

/* Numbers that name no instruction stop the code with a SystemError, and
   prefixed arguments reach the instruction whole. */
TEST_F(VM, UnknownOpcodesAndPrefixedArguments) {
    for (int opcode : {0, 43, 115, 200, 255}) {
        Asm a;
        // The 1 pushed first gives RETURN_VALUE something to return. If the loop skipped the
        // unknown number silently, the run would yield "1" and the comparison would fail.
        a.op(RESUME).op(LOAD_SMALL_INT, 1).op(opcode).op(RETURN_VALUE);
        Ref r = run(a.build("<module>", 0, 0, 0, 0));
        EXPECT_EQ(r ? Repr(r) : TakeError(), "SystemError: unknown opcode " + std::to_string(opcode));
    }
    Asm a;
    std::vector<int> consts;
    // Fills the constant table far enough that indexes need wide arguments: 300 does not fit in
    // one byte and 69999 does not fit in two. Each constant equals its loop counter, so a
    // truncated index would load a different number and change the sum 300 + 69999 = 70299.
    for (int i = 0; i < 70000; i++) consts.push_back(a.konst(num(i)));
    a.op(RESUME).op(LOAD_CONST, consts[300]).op(LOAD_CONST, consts[69999]).op(BINARY_OP, NB_ADD);
    a.op(RETURN_VALUE);
    Ref r = run(a.build("<module>", 0, 0, 0, 0));
    ASSERT_TRUE(r) << TakeError();
    EXPECT_EQ(TalLong_AsLong(r), 70299);
}

/* ---- loops ------------------------------------------------------------------ */

int pending_calls_seen = 0;
// Pending call that counts its runs. Returning 0 reports success; the counter is global, so a test
// has to reset it before queueing the call.
int count_pending(void *) {
    pending_calls_seen++;
    return 0;
}

/* total = 0; i = 0; while i < n: total += i; i += 1 */
TalObject *while_loop(long n) {
    Asm a;
    int total = a.name("total"), i = a.name("i");
    // Labels are created before they are bound, because the exit jump refers to end before its
    // position is known.
    int top = a.label(), end = a.label();
    a.op(RESUME).op(LOAD_SMALL_INT, 0).op(STORE_NAME, total).op(LOAD_SMALL_INT, 0).op(STORE_NAME, i);
    a.bind(top);
    // The test stands at the top, so n = 0 would return 0 without entering the body. For n = 3 the
    // body adds 0, 1 and 2, and the jump is taken when i reaches 3.
    a.op(LOAD_NAME, i).op(LOAD_CONST, a.konst(num(n))).op(COMPARE_OP, CMP_LT | 16).jump(POP_JUMP_IF_FALSE, end);
    a.op(LOAD_NAME, total).op(LOAD_NAME, i).op(BINARY_OP, NB_INPLACE_ADD).op(STORE_NAME, total);
    a.op(LOAD_NAME, i).op(LOAD_SMALL_INT, 1).op(BINARY_OP, NB_INPLACE_ADD).op(STORE_NAME, i);
    a.jump(JUMP_BACKWARD, top);
    a.bind(end);
    a.op(LOAD_NAME, total).op(RETURN_VALUE);
    return a.build("<module>", 0, 0, 0, 0);
}

TEST_F(VM, WhileLoopRunsThePeriodicCheck) {
    Ref r = run(while_loop(10));
    ASSERT_TRUE(r) << TakeError();
    EXPECT_EQ(TalLong_AsLong(r), 45);

    // The call is queued before the loop starts, and the assembled code never calls it, so a count
    // of 1 shows that the evaluation loop ran it by itself and did not repeat it. The total 300 *
    // 299 / 2 = 44850 shows that the interruption left the loop's values alone.
    pending_calls_seen = 0;
    ASSERT_EQ(Tal_AddPendingCall(count_pending, nullptr), 0);
    r = run(while_loop(300));
    ASSERT_TRUE(r) << TakeError();
    EXPECT_EQ(TalLong_AsLong(r), 44850);
    EXPECT_EQ(pending_calls_seen, 1);
}

TEST_F(VM, ForLoopLeavesPastEndFor) {
    Asm a;
    int total = a.name("total"), x = a.name("x");
    int top = a.label(), end = a.label();
    a.op(RESUME).op(LOAD_SMALL_INT, 0).op(STORE_NAME, total);
    a.op(LOAD_CONST, a.konst(Tal_BuildValue("(iii)", 1, 2, 300))).op(GET_ITER);
    a.bind(top);
    // The iterator stays on the stack across rounds: FOR_ITER pushes the next item above it and
    // STORE_NAME takes that item off again. On exhaustion the jump target is the END_FOR bound at
    // end, and the code after it loads the total 1 + 2 + 300 = 303.
    a.jump(FOR_ITER, end).op(STORE_NAME, x);
    a.op(LOAD_NAME, total).op(LOAD_NAME, x).op(BINARY_OP, NB_ADD).op(STORE_NAME, total).jump(JUMP_BACKWARD, top);
    a.bind(end);
    a.op(END_FOR).op(LOAD_NAME, total).op(RETURN_VALUE);
    Ref r = run(a.build("<module>", 0, 0, 0, 0));
    ASSERT_TRUE(r) << TakeError();
    EXPECT_EQ(TalLong_AsLong(r), 303);
}

/* ---- calls and argument binding ------------------------------------------------- */

struct Param {
    // The position of a Param in its list decides the local slot it gets.
    const char *name;
    // Combination of FAST_* bits telling how the slot is filled: positional, keyword-only or the
    // collector of extra keywords.
    int kind;
};

/* A function returning the tuple of its parameters. */
TalObject *params_code(const char *name, std::vector<Param> params, int argcount, int posonly, int kwonly,
                       int flags) {
    Asm a;
    // Locals are declared in parameter order, so the LOAD_FAST indexes below match the slots.
    // argcount includes the positional-only parameters, kwonly is counted separately, and a **
    // parameter is in neither count: it is announced by its flag and comes last in the list.
    for (const Param &p : params) a.local(p.name, p.kind);
    a.op(RESUME);
    for (size_t i = 0; i < params.size(); i++) a.op(LOAD_FAST, (int)i);
    a.op(BUILD_TUPLE, (int)params.size()).op(RETURN_VALUE);
    return a.build(name, argcount, posonly, kwonly, CO_OPTIMIZED | CO_NEWLOCALS | flags);
}

/* Calls func with positional values and "name=value" keyword pairs. */
std::string call(TalObject *func, std::vector<TalObject *> pos,
                 std::vector<std::pair<const char *, TalObject *>> kw) {
    // Lays the arguments out for vectorcall: positional values first, then keyword values in the
    // order of their names. For f(1, k=3) that is args {1, 3}, kwnames ('k',) and a positional
    // count of 1.
    std::vector<TalObject *> args(pos);
    Ref kwnames(kw.empty() ? nullptr : TalTuple_New((Tal_ssize_t)kw.size()));
    for (size_t i = 0; i < kw.size(); i++) {
        // The tuple takes over the new string, so it must not be released here.
        TalTuple_SET_ITEM(kwnames.get(), (Tal_ssize_t)i, str(kw[i].first));
        args.push_back(kw[i].second);
    }
    Ref r(TalObject_Vectorcall(func, args.data(), pos.size(), kwnames));
    // Drops the references passed in through pos and kw, which is why callers can write num(...)
    // inline. func is left alone, since it is borrowed from the globals.
    for (TalObject *o : args) Tal_DECREF(o);
    return r ? Repr(r) : TakeError();
}

TEST_F(VM, KeywordArgumentsAndBindingErrors) {
    const int LP = FAST_LOCAL | FAST_ARG_POS, LK = FAST_LOCAL | FAST_ARG_KW, LV = FAST_LOCAL | FAST_ARG_VAR;
    // Stands for f(a, b=2, *, k, **kw): two positional parameters, one keyword-only, and
    // CO_VARKEYWORDS for the fourth slot.
    TalObject *f =
        def("f", params_code("f", {{"a", LP}, {"b", LP}, {"k", LK}, {"kw", LV}}, 2, 0, 1, CO_VARKEYWORDS));
    // Defaults line up with the last positional parameters, so a single value belongs to b and a
    // stays required. That is where "from 1 to 2" in the messages comes from.
    Ref defaults(Tal_BuildValue("(i)", 2));
    ASSERT_EQ(TalFunction_SetDefaults(f, defaults), 0);
    TalObject *g = def("g", params_code("g", {{"a", LP}, {"b", LP}}, 2, 0, 0, 0));
    TalObject *h = def("h", params_code("h", {{"a", LP}, {"b", LP}}, 2, 0, 0, 0));
    ASSERT_EQ(TalFunction_SetDefaults(h, defaults), 0);
    TalObject *p = def("p", params_code("p", {{"a", LP}}, 1, 1, 0, 0));

    EXPECT_EQ(call(f, {num(1)}, {{"k", num(3)}}), "(1, 2, 3, {})");
    // z matches no parameter and is collected in kw. The same keyword passed to g, which has no
    // collector, is an error.
    EXPECT_EQ(call(f, {num(1), num(5)}, {{"k", num(3)}, {"z", num(9)}}), "(1, 5, 3, {'z': 9})");
    EXPECT_EQ(call(f, {}, {}), "TypeError: f() missing 1 required positional argument: 'a'");
    EXPECT_EQ(call(f, {num(1)}, {}), "TypeError: f() missing 1 required keyword-only argument: 'k'");
    EXPECT_EQ(call(f, {num(1)}, {{"a", num(2)}, {"k", num(1)}}),
              "TypeError: f() got multiple values for argument 'a'");
    // Because a keyword-only argument was supplied too, the message counts both kinds. The call to
    // h below has the same surplus without keywords and gets the short form.
    EXPECT_EQ(call(f, {num(1), num(2), num(3)}, {{"k", num(1)}}),
              "TypeError: f() takes from 1 to 2 positional arguments but 3 positional arguments "
              "(and 1 keyword-only argument) were given");
    EXPECT_EQ(call(g, {}, {}), "TypeError: g() missing 2 required positional arguments: 'a' and 'b'");
    EXPECT_EQ(call(g, {num(1), num(2), num(3)}, {}),
              "TypeError: g() takes 2 positional arguments but 3 were given");
    EXPECT_EQ(call(g, {num(1), num(2)}, {{"z", num(3)}}), "TypeError: g() got an unexpected keyword argument 'z'");
    EXPECT_EQ(call(h, {num(1), num(2), num(3)}, {}),
              "TypeError: h() takes from 1 to 2 positional arguments but 3 were given");
    // The name a exists but is positional-only, so the error names that cause instead of calling
    // the keyword unexpected or the argument missing.
    EXPECT_EQ(call(p, {}, {{"a", num(1)}}),
              "TypeError: p() got some positional-only arguments passed as keyword arguments: 'a'");

    /* The same binding through CALL_KW in Talvo code: f(1, k=3). */
    Asm a;
    // The stack before the call is f, NULL, 1, 3, ('k',). The argument of CALL_KW counts both
    // values, and the one name in the tuple marks the last of them as a keyword argument.
    a.op(RESUME).op(LOAD_NAME, a.name("f")).op(PUSH_NULL).op(LOAD_SMALL_INT, 1).op(LOAD_SMALL_INT, 3);
    a.op(LOAD_CONST, a.konst(Tal_BuildValue("(s)", "k"))).op(CALL_KW, 2).op(RETURN_VALUE);
    Ref r = run(a.build("<module>", 0, 0, 0, 0));
    EXPECT_EQ(r ? Repr(r) : TakeError(), "(1, 2, 3, {})");
}

TEST_F(VM, NativeEntryPoints) {
    const int LP = FAST_LOCAL | FAST_ARG_POS;
    Ref code(params_code("g", {{"a", LP}, {"b", LP}, {"c", LP}}, 3, 0, 0, 0));
    TalObject *args[1] = {num(1)};
    TalObject *kwds[2] = {str("b"), num(2)};
    TalObject *defs[1] = {num(3)};
    // Keywords are passed as a flat name, value array whose count is in pairs, hence 1 for two
    // entries. a comes from args, b from the pair, and the single default falls to the last
    // parameter, c.
    Ref r(TalEval_EvalCodeEx(code, globals_, nullptr, args, 1, kwds, 1, defs, 1, nullptr, nullptr));
    EXPECT_EQ(r ? Repr(r) : TakeError(), "(1, 2, 3)");
    // The arrays lend their objects to the call, so the references are still ours to drop.
    for (TalObject *o : {args[0], kwds[0], kwds[1], defs[0]}) Tal_DECREF(o);

    /* A frame made for a code object that has not run. */
    Ref frame((TalObject *)TalFrame_New(TalThreadState_Get(), (TalCodeObject *)code.get(), globals_, nullptr));
    ASSERT_TRUE(frame) << TakeError();
    TalFrameObject *f = (TalFrameObject *)frame.get();
    // -1 means that no instruction has run yet, and the line number falls back to the first line
    // of the code. With nothing else being evaluated there is no back frame either.
    EXPECT_EQ(TalFrame_GetLasti(f), -1);
    EXPECT_EQ(TalFrame_GetLineNumber(f), 1);
    EXPECT_EQ(TalFrame_GetBack(f), nullptr);
    // The slot of a exists but is unbound because no arguments were bound to this frame, so the
    // lookup fails with a NameError.
    EXPECT_EQ(TalFrame_GetVarString(f, "a"), nullptr);
    EXPECT_EQ(TakeError(), "NameError: variable 'a' does not exist");
    EXPECT_EQ(Ref(TalFrame_GetGlobals(f)).get(), globals_.get());

    // A dict is not a function, so the name is that of its type. The description starts with a
    // space so that the two join as "dict object".
    EXPECT_STREQ(TalEval_GetFuncName(globals_), "dict");
    EXPECT_STREQ(TalEval_GetFuncDesc(globals_), " object");
}

/* ---- exceptions ------------------------------------------------------------------ */

/* try: 1 / 0
   except <cls>: return "caught" */
TalObject *try_divide(TalObject *cls) {
    Asm a;
    int body = a.label(), body_end = a.label(), handler = a.label(), reraise = a.label(), cleanup = a.label();
    a.line(1).op(RESUME);
    a.bind(body);
    // The protected range from body to body_end covers just the division and the POP_TOP after it;
    // the "no error" return lies outside.
    a.line(2).op(LOAD_SMALL_INT, 1).op(LOAD_SMALL_INT, 0).op(BINARY_OP, NB_TRUE_DIVIDE).op(POP_TOP);
    a.bind(body_end);
    a.op(LOAD_CONST, a.konst(str("no error"))).op(RETURN_VALUE);
    a.bind(handler);
    // PUSH_EXC_INFO puts the previously handled exception beneath the new one and makes the new
    // one current. The match result is consumed by the jump, so both paths continue with those two
    // values on the stack.
    a.line(3).op(PUSH_EXC_INFO).op(LOAD_CONST, a.konst(cls)).op(CHECK_EXC_MATCH).jump(POP_JUMP_IF_FALSE, reraise);
    // POP_TOP drops the caught exception and POP_EXCEPT reinstates the previous one. Without the
    // latter, the handled exception would still be set after the code returns.
    a.line(4).op(POP_TOP).op(POP_EXCEPT).op(LOAD_CONST, a.konst(str("caught"))).op(RETURN_VALUE);
    a.bind(reraise);
    a.line(3).op(RERAISE, 0);
    a.bind(cleanup);
    // Entered with the previous exception, the saved instruction offset and the raised exception
    // on the stack. COPY 3 brings up the previous one for POP_EXCEPT to restore, and RERAISE 1
    // uses the saved offset, so the error keeps its original position.
    a.op(COPY, 3).op(POP_EXCEPT).op(RERAISE, 1);
    a.handler(body, body_end, handler, 0, false);
    // Guards the handler itself. Depth 1 keeps the previous exception on the stack during
    // unwinding, and true asks for the instruction offset that the cleanup code relies on.
    a.handler(handler, cleanup, cleanup, 1, true);
    return a.build("<module>", 0, 0, 0, 0);
}

TEST_F(VM, ExceptionTableCatchesAndReraises) {
    Ref r = run(try_divide(Tal_NewRef(TalExc_ZeroDivisionError)));
    EXPECT_EQ(r ? Repr(r) : TakeError(), "'caught'");
    EXPECT_EQ(TalErr_GetHandledException(), nullptr);

    // The division still raises ZeroDivisionError, which does not match ValueError, so this run
    // goes through the reraise and cleanup blocks.
    r = run(try_divide(Tal_NewRef(TalExc_ValueError)));
    ASSERT_FALSE(r);
    Ref exc(TalErr_GetRaisedException());
    ASSERT_TRUE(TalErr_GivenExceptionMatches(exc, TalExc_ZeroDivisionError));
    /* The handled exception is restored, and the traceback points at the
       division, not at the re-raise. */
    EXPECT_EQ(TalErr_GetHandledException(), nullptr);
    Ref tb(TalException_GetTraceback(exc));
    ASSERT_TRUE(tb && TalTraceBack_Check(tb));
    TalTracebackObject *t = (TalTracebackObject *)tb.get();
    EXPECT_EQ(t->tb_lineno, 2);
    // A single entry: raising again within the same frame must not add a second one.
    EXPECT_EQ(t->tb_next, nullptr);
}

TEST_F(VM, TracebackListsEveryFrameWithSourceLines) {
    // A writable array, because mkstemp replaces the X characters in place. The file has to exist
    // on disk since the formatted traceback quotes its source lines.
    char path[] = "/tmp/vmtest_tb_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char source[] = "g()\n\ndef g():\n    raise ValueError('bad')\n";
    ASSERT_EQ(write(fd, source, sizeof(source) - 1), (ssize_t)(sizeof(source) - 1));
    close(fd);

    Asm fa;
    fa.file(path).line(3).op(RESUME).line(4);
    fa.op(LOAD_CONST, fa.konst(Tal_NewRef(TalExc_ValueError))).op(PUSH_NULL).op(LOAD_CONST, fa.konst(str("bad")));
    fa.op(CALL, 1).op(RAISE_VARARGS, 1);
    def("g", fa.build("g", 0, 0, 0, CO_OPTIMIZED | CO_NEWLOCALS, 8, 3));
    Asm a;
    a.file(path).op(RESUME).op(LOAD_NAME, a.name("g")).op(PUSH_NULL).op(CALL, 0).op(RETURN_VALUE);
    Ref r = run(a.build("<module>", 0, 0, 0, 0));
    ASSERT_FALSE(r);
    Ref exc(TalErr_GetRaisedException());
    Ref tb(TalException_GetTraceback(exc));
    ASSERT_TRUE(tb);
    ASSERT_NE(_TalErr_FormatTraceback, nullptr);
    Ref text(_TalErr_FormatTraceback(tb));
    std::string p(path);
    // The outermost frame comes first. Source lines are printed with a uniform indent of four
    // spaces, even g(), which has none in the file.
    EXPECT_EQ(talvo_test::Text(text), "  File \"" + p + "\", line 1, in <module>\n    g()\n  File \"" + p +
                                          "\", line 4, in g\n    raise ValueError('bad')\n");
    unlink(path);

    /* Native code adds an entry of its own for a pending exception. */
    TalErr_SetRaisedException(exc.release());
    // Works on the exception that is pending, so it was put back first, giving up the reference
    // held in exc. The reset calls below fetch it again together with its extended traceback.
    _TalTraceback_Add("native_step", "native.c", 12);
    exc.reset(TalErr_GetRaisedException());
    tb.reset(TalException_GetTraceback(exc));
    text.reset(_TalErr_FormatTraceback(tb));
    // rfind with position 0 is a prefix test: the new entry must be the first one. The rest is not
    // compared, as the source file has been removed by now.
    EXPECT_EQ(talvo_test::Text(text).rfind("  File \"native.c\", line 12, in native_step\n", 0), 0u);
}

/* ---- generators ------------------------------------------------------------------- */

/* def gen(): x = yield 1; y = yield x + 10; return y * 2 */
TalObject *gen_code() {
    Asm a;
    int x = a.local("x", FAST_LOCAL), y = a.local("y", FAST_LOCAL);
    // The call itself ends at RETURN_GENERATOR, which hands back the generator. The body starts on
    // the first resume, and POP_TOP discards the None that this resume pushes.
    a.op(RETURN_GENERATOR).op(POP_TOP).op(RESUME, 0);
    // After a yield, the value sent in is on top of the stack, and STORE_FAST takes it as the
    // result of the yield expression. Sending 5 and then 7 gives 1, 5 + 10 = 15 and finally 7 * 2
    // = 14.
    a.op(LOAD_SMALL_INT, 1).op(YIELD_VALUE, 0).op(RESUME, 1).op(STORE_FAST, x);
    a.op(LOAD_FAST, x).op(LOAD_SMALL_INT, 10).op(BINARY_OP, NB_ADD).op(YIELD_VALUE, 0).op(RESUME, 1);
    a.op(STORE_FAST, y).op(LOAD_FAST, y).op(LOAD_SMALL_INT, 2).op(BINARY_OP, NB_MULTIPLY).op(RETURN_VALUE);
    return a.build("gen", 0, 0, 0, CO_OPTIMIZED | CO_NEWLOCALS | CO_GENERATOR);
}

TEST_F(VM, GeneratorSendsValuesAndReturns) {
    TalObject *gen = def("gen", gen_code());
    Ref g(TalObject_CallNoArgs(gen));
    ASSERT_TRUE(g && TalGen_CheckExact(g)) << TakeError();
    // A generator that has not started is not suspended; it becomes so at its first yield.
    EXPECT_EQ(Repr(Ref(TalObject_GetAttrString(g, "gi_suspended"))), "False");
    Ref v(TalIter_Next(g));
    EXPECT_EQ(Repr(v), "1");
    EXPECT_EQ(Repr(Ref(TalObject_GetAttrString(g, "gi_suspended"))), "True");
    Ref five(num(5)), seven(num(7));
    v.reset(TalObject_CallMethodOneArg(g, Ref(str("send")), five));
    EXPECT_EQ(Repr(v), "15");
    TalObject *result = nullptr;
    // TalIter_Send reports the end through its status and stores the return value in result, which
    // the caller then owns. No StopIteration has to be unpacked.
    EXPECT_EQ(TalIter_Send(g, seven, &result), TALGEN_RETURN);
    EXPECT_EQ(Repr(Ref(result)), "14");
    EXPECT_EQ(Repr(Ref(TalObject_GetAttrString(g, "gi_frame"))), "None");
    v.reset(TalIter_Next(g));
    EXPECT_FALSE(v);
    // Exhaustion shows as a null result without a pending error, so the null alone must not be
    // taken for a failure.
    EXPECT_EQ(TakeError(), "");

    /* A fresh generator refuses a first value that is not None. */
    Ref g2(TalObject_CallNoArgs(gen));
    EXPECT_EQ(TalIter_Send(g2, five, &result), TALGEN_ERROR);
    EXPECT_EQ(TakeError(), "TypeError: can't send non-None value to a just-started generator");
}

TEST_F(VM, GeneratorRunningAndClosing) {
    /* def again(): yield me.__next__()   -- resumes itself */
    Asm a;
    // The low bit of the LOAD_GLOBAL argument is clear, so just the generator is pushed. LOAD_ATTR
    // has the bit set and loads a method ready for calling, which is why no PUSH_NULL comes before
    // CALL.
    a.op(RETURN_GENERATOR).op(POP_TOP).op(RESUME, 0).op(LOAD_GLOBAL, a.name("me") << 1);
    a.op(LOAD_ATTR, (a.name("__next__") << 1) | 1).op(CALL, 0).op(YIELD_VALUE, 0).op(RESUME, 1).op(RETURN_VALUE);
    TalObject *again = def("again", a.build("again", 0, 0, 0, CO_OPTIMIZED | CO_NEWLOCALS | CO_GENERATOR));
    Ref g(TalObject_CallNoArgs(again));
    // The body looks up me when it runs, so binding the name after creating the generator is early
    // enough.
    TalDict_SetItemString(globals_, "me", g);
    EXPECT_FALSE(Ref(TalIter_Next(g)));
    EXPECT_EQ(TakeError(), "ValueError: generator already executing");
    TalDict_DelItemString(globals_, "me");

    /* def stubborn(): try: yield 1  except: yield 2 */
    Asm b;
    int body = b.label(), body_end = b.label(), handler = b.label();
    b.op(RETURN_GENERATOR).op(POP_TOP).op(RESUME, 0);
    b.bind(body);
    b.op(LOAD_SMALL_INT, 1).op(YIELD_VALUE, 0).op(RESUME, 1).op(POP_TOP);
    b.bind(body_end);
    b.op(LOAD_CONST, b.konst(Tal_NewRef(Tal_None))).op(RETURN_VALUE);
    b.bind(handler);
    // close raises GeneratorExit at the first yield, inside the protected range. The handler drops
    // the exception and yields 2, and a yield in answer to close is what produces the
    // RuntimeError.
    b.op(POP_TOP).op(LOAD_SMALL_INT, 2).op(YIELD_VALUE, 0).op(RESUME, 1).op(POP_TOP);
    b.op(LOAD_CONST, b.konst(Tal_NewRef(Tal_None))).op(RETURN_VALUE);
    b.handler(body, body_end, handler, 0, false);
    TalObject *stubborn =
        def("stubborn", b.build("stubborn", 0, 0, 0, CO_OPTIMIZED | CO_NEWLOCALS | CO_GENERATOR));
    Ref s(TalObject_CallNoArgs(stubborn));
    EXPECT_EQ(Repr(Ref(TalIter_Next(s))), "1");
    EXPECT_FALSE(Ref(TalObject_CallMethod(s, "close", nullptr)));
    EXPECT_EQ(TakeError(), "RuntimeError: generator ignored GeneratorExit");

    /* Closing a suspended generator that does not catch finishes it. */
    TalObject *gen = def("gen", gen_code());
    Ref g2(TalObject_CallNoArgs(gen));
    EXPECT_EQ(Repr(Ref(TalIter_Next(g2))), "1");
    // The GeneratorExit leaves the body uncaught, which close accepts as a normal end. The frame
    // is released, and later calls to next report exhaustion.
    EXPECT_EQ(Repr(Ref(TalObject_CallMethod(g2, "close", nullptr))), "None");
    EXPECT_EQ(Repr(Ref(TalObject_GetAttrString(g2, "gi_frame"))), "None");
    EXPECT_FALSE(Ref(TalIter_Next(g2)));
    EXPECT_EQ(TakeError(), "");
}

/* ---- closures ----------------------------------------------------------------------- */

TEST_F(VM, ClosureSharesACell) {
    /* def outer(): x = 5; def inner(): return x * 2; x = 7; return inner */
    Asm in;
    in.local("x", FAST_FREE);
    // COPY_FREE_VARS has to run first: it places the cell from the function's closure in the
    // frame, where LOAD_DEREF 0 reads it.
    in.op(COPY_FREE_VARS, 1).op(RESUME).op(LOAD_DEREF, 0).op(LOAD_SMALL_INT, 2).op(BINARY_OP, NB_MULTIPLY);
    in.op(RETURN_VALUE);
    TalObject *inner = in.build("inner", 0, 0, 0, CO_OPTIMIZED | CO_NEWLOCALS | CO_NESTED);
    Asm out;
    int x = out.local("x", FAST_LOCAL | FAST_CELL), fn = out.local("inner", FAST_LOCAL);
    // MAKE_CELL turns the slot into a cell before the first STORE_DEREF writes through it.
    out.op(MAKE_CELL, x).op(RESUME).op(LOAD_SMALL_INT, 5).op(STORE_DEREF, x);
    // The closure tuple is built before the function, so SET_FUNCTION_ATTRIBUTE finds the function
    // on top and the tuple beneath it.
    out.op(LOAD_CLOSURE, x).op(BUILD_TUPLE, 1).op(LOAD_CONST, out.konst(inner)).op(MAKE_FUNCTION);
    out.op(SET_FUNCTION_ATTRIBUTE, 8).op(STORE_FAST, fn);
    // x changes after inner was made. The result 7 * 2 = 14 instead of 5 * 2 = 10 proves that the
    // cell is shared and its value not copied.
    out.op(LOAD_SMALL_INT, 7).op(STORE_DEREF, x).op(LOAD_FAST, fn).op(RETURN_VALUE);
    TalObject *outer = def("outer", out.build("outer"));
    Ref f(TalObject_CallNoArgs(outer));
    ASSERT_TRUE(f && TalFunction_Check(f)) << TakeError();
    EXPECT_EQ(Repr(Ref(TalObject_CallNoArgs(f))), "14");
    // The closure and its cell are borrowed here and depend on f staying alive.
    TalObject *closure = TalFunction_GetClosure(f);
    ASSERT_TRUE(closure && TalTuple_GET_SIZE(closure) == 1);
    TalObject *c = TalTuple_GET_ITEM(closure, 0);
    EXPECT_EQ(Repr(Ref(TalObject_GetAttrString(c, "cell_contents"))), "7");
    /* An emptied cell: the free variable has no value. */
    ASSERT_EQ(TalCell_Set(c, nullptr), 0);
    EXPECT_FALSE(Ref(TalObject_GetAttrString(c, "cell_contents")));
    EXPECT_EQ(TakeError(), "ValueError: cell is empty");
    EXPECT_FALSE(Ref(TalObject_CallNoArgs(f)));
    EXPECT_EQ(
        TakeError(),
        "NameError: cannot access free variable 'x' where it is not associated with a value in enclosing scope");
}

/* ---- the frame chain ------------------------------------------------------------------ */

struct SeenFrame {
    // Plain copies of what the walk saw, because the frames are gone by the time the test checks
    // them. Entry frames keep the name "-" and the line -1.
    std::string name;
    int owner;
    int line;
};
// Carries the result from the native function to the test; each call of inspect_frames starts it
// afresh.
std::vector<SeenFrame> seen_frames;

TalObject *inspect_frames(TalObject *, TalObject *) {
    seen_frames.clear();
    TalFrameObject *top = TalEval_GetFrame();
    // Starts at the innermost frame and follows previous outwards. The native function has no
    // frame of its own in this chain, so the first one seen is its caller.
    for (TalInterpreterFrame *f = top != nullptr ? top->f_frame : nullptr; f != nullptr; f = f->previous) {
        SeenFrame s{"-", f->owner, -1};
        // A frame owned by the C stack is just a marker, so it is not asked for a code object or a
        // line.
        if (f->owner != TAL_FRAME_OWNED_BY_CSTACK) {
            Ref code(TalUnstable_InterpreterFrame_GetCode(f));
            s.name = talvo_test::Text(((TalCodeObject *)code.get())->co_name);
            s.line = TalUnstable_InterpreterFrame_GetLine(f);
        }
        seen_frames.push_back(s);
    }
    Tal_RETURN_NONE;
}

// Kept at namespace scope because the function object refers to this definition for as long as it
// lives.
TalMethodDef inspect_def = {"inspect", inspect_frames, METH_NOARGS, nullptr};

TEST_F(VM, FrameChainSeenFromNativeCode) {
    Ref inspect(TalCFunction_New(&inspect_def, nullptr));
    TalDict_SetItemString(globals_, "inspect", inspect);
    Asm fa;
    fa.line(5).op(RESUME).line(6).op(LOAD_GLOBAL, (fa.name("inspect") << 1) | 1).op(CALL, 0).op(RETURN_VALUE);
    def("f", fa.build("f", 0, 0, 0, CO_OPTIMIZED | CO_NEWLOCALS, 8, 5));
    Asm a;
    a.line(1).op(RESUME).line(2).op(LOAD_NAME, a.name("f")).op(PUSH_NULL).op(CALL, 0).op(RETURN_VALUE);
    Ref r = run(a.build("<module>", 0, 0, 0, 0));
    ASSERT_TRUE(r) << TakeError();
    ASSERT_EQ(seen_frames.size(), 3u);
    EXPECT_EQ(seen_frames[0].name, "f");
    EXPECT_EQ(seen_frames[0].owner, TAL_FRAME_OWNED_BY_THREAD);
    // The line of the call in progress, not the function's first line, 5. The module frame
    // likewise reports 2 and not 1.
    EXPECT_EQ(seen_frames[0].line, 6);
    EXPECT_EQ(seen_frames[1].name, "<module>");
    EXPECT_EQ(seen_frames[1].owner, TAL_FRAME_OWNED_BY_THREAD);
    EXPECT_EQ(seen_frames[1].line, 2);
    /* The native caller of the module code is marked by an entry frame. */
    EXPECT_EQ(seen_frames[2].owner, TAL_FRAME_OWNED_BY_CSTACK);
    EXPECT_EQ(TalEval_GetFrame(), nullptr);
}

/* ---- recursion ------------------------------------------------------------------------ */

TEST_F(VM, RecursionLimit) {
    /* def f(): return f() */
    Asm a;
    // Looks itself up in the globals on every call, so the recursion has no base case and ends at
    // the limit.
    a.op(RESUME).op(LOAD_GLOBAL, (a.name("f") << 1) | 1).op(CALL, 0).op(RETURN_VALUE);
    TalObject *f = def("f", a.build("f"));
    int saved = Tal_GetRecursionLimit();
    // The low limit comes first and the saved one last, which leaves the setting as it was found.
    // The second round also starts from the state left by the first overflow.
    for (int limit : {60, saved}) {
        Tal_SetRecursionLimit(limit);
        EXPECT_FALSE(Ref(TalObject_CallNoArgs(f)));
        EXPECT_EQ(TakeError(), "RecursionError: maximum recursion depth exceeded");
    }
    Tal_SetRecursionLimit(saved);
    /* The budget is whole again afterwards. */
    Ref r = run(while_loop(3));
    EXPECT_EQ(r ? Repr(r) : TakeError(), "3");
}

}  // namespace
