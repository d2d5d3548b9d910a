/* Cross-interpreter data: capture in one interpreter and rebuilding in
   another, registered classes, not-shareable errors, release in the owner,
   visits with shared and preserved values, exception snapshots and buffer
   views released where they were exported. */
#include "support.h"

#include <atomic>
#include <chrono>
#include <thread>

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;
using talvo_test::Text;

namespace {

// The Ref drops its own reference on return, so callers get a borrowed dict. The module is looked
// up in the interpreter that is current at the call, which lets the same helper serve the main
// interpreter and, inside InInterp, another one.
TalObject *MainDict() {
    Ref main(TalImport_AddModuleRef("__main__"));
    return main ? TalModule_GetDict(main) : nullptr; /* the module table keeps it */
}

/* A new reference to the value of an expression in the current __main__. */
TalObject *EvalObj(const char *expr) {
    TalObject *d = MainDict();
    return d != nullptr ? TalRun_StringFlags(expr, Tal_eval_input, d, d, nullptr) : nullptr;
}

// Success and failure both become text, so one comparison checks either. A failing expression
// gives its error in angle brackets, such as "<error: NameError: ...>", and never a null.
std::string Eval(const char *expr) {
    Ref r(EvalObj(expr));
    return r ? Repr(r) : "<error: " + TakeError() + ">";
}

// The main dict serves as globals and locals alike, so names bound here stay visible to later Eval
// and EvalObj calls in the same interpreter. An empty string means success; otherwise the error
// text comes back.
std::string Exec(const char *code) {
    TalObject *d = MainDict();
    Ref r(d != nullptr ? TalRun_StringFlags(code, Tal_file_input, d, d, nullptr) : nullptr);
    return r ? "" : TakeError();
}

// Runs fn on this thread with a fresh thread state of interp, then puts the old one back. An
// ASSERT that fails inside fn returns from the lambda only, so the cleanup below still runs and
// the caller goes on after the call.
template <typename F> void InInterp(TalInterpreterState *interp, F &&fn) {
    TalThreadState *ts = TalThreadState_New(interp);
    ASSERT_NE(ts, nullptr);
    TalThreadState *save = TalThreadState_Swap(ts);
    fn();
    // Clearing drops objects that belong to interp, so it comes while ts is still current.
    // Deleting comes last, once the swap has made ts no longer the current state.
    TalThreadState_Clear(ts);
    TalThreadState_Swap(save);
    TalThreadState_Delete(ts);
}

// The config is taken by value because its address is passed on without const, while the templates
// below are constants. EXPECT is used since ASSERT needs a void function; after a failed creation
// the caller gets null.
TalInterpreterState *NewXI(TalInterpreterConfig config) {
    TalInterpreterState *interp = _TalXI_NewInterpreter(&config, nullptr, nullptr, nullptr);
    EXPECT_NE(interp, nullptr) << TakeError();
    return interp;
}

const TalInterpreterConfig kIsolated = _TalInterpreterConfig_INIT;
const TalInterpreterConfig kLegacy = _TalInterpreterConfig_LEGACY_INIT;

/* Rebuilds a record in `interp` and gives back the repr made there. */
std::string ReprIn(TalInterpreterState *interp, _TalXIData_t *data) {
    // Only text leaves the lambda. The rebuilt object belongs to interp, so its Ref has to end
    // while that interpreter is still current.
    std::string out;
    InInterp(interp, [&] {
        Ref obj(_TalXIData_NewObject(data));
        out = obj ? Repr(obj) : "<error: " + TakeError() + ">";
    });
    return out;
}

// Gives each test two new interpreters while the main one stays current on the test thread.
// Helpers called outside InInterp therefore act on the main interpreter, whose __main__ is not
// reset between tests.
class CrossInterp : public ::testing::Test {
protected:
    void SetUp() override {
        iso_ = NewXI(kIsolated);
        legacy_ = NewXI(kLegacy);
        /* The library of Talvo modules (pickle) for this interpreter too,
           found where a new interpreter looks for it. */
        std::string path;
        // The list crosses as its repr and is pasted back as source: ['/a', '/b'] becomes the
        // statement sys.path[:] = ['/a', '/b']. The slice assignment fills the existing list
        // object instead of binding a new one.
        InInterp(legacy_, [&] { path = Eval("__import__('sys').path"); });
        ASSERT_EQ(Exec(("import sys\nsys.path[:] = " + path).c_str()), "");
    }
    void TearDown() override {
        // Runs with the main interpreter current. InInterp has deleted its own thread states by
        // then, so none of them is left in either interpreter.
        _TalXI_EndInterpreter(iso_, nullptr, nullptr);
        _TalXI_EndInterpreter(legacy_, nullptr, nullptr);
    }
    TalInterpreterState *iso_ = nullptr;
    TalInterpreterState *legacy_ = nullptr;
};

}  // namespace

TEST_F(CrossInterp, RoundTripsOfTheSharedKinds) {
    // The integers sit on both sides of the signed 64-bit limits: 2 ** 63 - 1 and -(2 ** 63) still
    // fit, 2 ** 63 does not. The strings range from ASCII to a character beyond 16 bits. A
    // fallback of 1 marks the values that are refused without it.
    struct Case {
        const char *expr;
        int fallback;
    } const cases[] = {
        {"None", 0},
        {"True", 0},
        {"False", 0},
        {"2 ** 63 - 1", 0},
        {"-(2 ** 63)", 0},
        {"2 ** 63", 0},
        {"-0.0", 0},
        {"float('-inf')", 0},
        {"float('nan')", 0},
        {"-7", 0},
        {"2 ** 200 - 1", 0},
        {"-(2 ** 70)", 0},
        {"1.5e300", 0},
        {"'ascii'", 0},
        {"'caf\\xe9'", 0},
        {"'\\u20ac uro'", 0},
        {"'\\U0001f600!'", 0},
        {"''", 0},
        {"b'\\x00\\xff'", 0},
        {"(1, ('two', (3.0, None)), b'')", 0},
        {"()", 0},
        {"[1, [2, 'x'], {'k': (3,)}]", 1},
        {"{1, 2}", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expr);
        Ref obj(EvalObj(c.expr));
        ASSERT_TRUE(obj) << TakeError();
        _TalXIData_t *data = _TalXIData_New();
        ASSERT_EQ(_TalObject_GetXIData(TalThreadState_Get(), obj, c.fallback, data), 0) << TakeError();
        // Reprs are compared instead of values because nan is not equal to itself and -0.0 is
        // equal to 0.0, so equality would fail for the first and miss a lost sign in the second.
        EXPECT_EQ(ReprIn(c.fallback ? legacy_ : iso_, data), Repr(obj));
        // Each round allocates its own record, and this one call both releases the captured data
        // and frees the record.
        EXPECT_EQ(_TalXIData_ReleaseAndRawFree(data), 0);
    }
}

TEST_F(CrossInterp, NotShareableErrors) {
    TalThreadState *ts = TalThreadState_Get();
    // Each capture in this test fails, so the one record on the stack is used again and again and
    // is not cleared.
    _TalXIData_t data;
    struct Case {
        const char *expr;
        int fallback;
        const char *error;
    } const cases[] = {
        {"object()", 0, "NotShareableError: <class 'object'> does not support cross-interpreter data"},
        {"[1]", 0, "NotShareableError: <class 'list'> does not support cross-interpreter data"},
        {"(1, [2])", 0, "NotShareableError: <class 'list'> does not support cross-interpreter data"},
        {"__import__('_thread').allocate_lock()", 1,
         "NotShareableError: <class '_thread.lock'> does not support cross-interpreter data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expr);
        Ref obj(EvalObj(c.expr));
        ASSERT_TRUE(obj) << TakeError();
        // The error names the innermost type that cannot cross: for (1, [2]) that is list, not
        // tuple.
        EXPECT_EQ(_TalObject_GetXIData(ts, obj, c.fallback, &data), -1);
        EXPECT_EQ(TakeError(), c.error);
        // The check takes no fallback argument, so it refuses the lock as well, whose case asks
        // for fallback 1. Its error is not compared, just dropped before the next round.
        EXPECT_EQ(_TalObject_CheckXIData(ts, obj), -1);
        TalErr_Clear();
    }
    /* With the full fallback the pickling failure is the cause, and the
       unwrapping hands it back. */
    Ref lock(EvalObj("__import__('_thread').allocate_lock()"));
    // The error is left pending on purpose, since the unwrapping below works on the pending
    // exception.
    ASSERT_EQ(_TalObject_GetXIData(ts, lock, 1, &data), -1);
    _TalXI_failure *failure = _TalXI_NewFailure();
    // On 0 the pending NotShareableError has been replaced by its cause, which is why the next
    // line finds a TypeError.
    EXPECT_EQ(_TalXI_UnwrapNotShareableError(ts, failure), 0);
    EXPECT_EQ(TakeError().rfind("TypeError", 0), 0u);
    _TalXI_FreeFailure(failure);
    /* Without a cause there is nothing to unwrap. */
    Ref plain(EvalObj("object()"));
    ASSERT_EQ(_TalObject_GetXIDataNoFallback(ts, plain, &data), -1);
    // The failure record is optional. With no cause the call returns -1 and the NotShareableError
    // stays pending, so it has to be cleared by hand before the next capture.
    EXPECT_EQ(_TalXI_UnwrapNotShareableError(ts, nullptr), -1);
    EXPECT_TRUE(TalErr_ExceptionMatches(_TalXIData_GetNotShareableErrorType(ts)));
    TalErr_Clear();
    // A fallback other than 0 and 1 is an argument error, reported as ValueError and not as a
    // value that cannot be shared.
    EXPECT_EQ(_TalObject_GetXIData(ts, plain, 2, &data), -1);
    EXPECT_EQ(TakeError(), "ValueError: unsupported fallback 2");
}

TEST_F(CrossInterp, FunctionsAndCodeCrossAsMarshalBytes) {
    TalThreadState *ts = TalThreadState_Get();
    // The function double reads a global named base that this code does not define here. It is
    // defined in the other interpreter alone, so the call there shows which globals the rebuilt
    // function uses.
    ASSERT_EQ(Exec("def double():\n    return base * 2\n"
                   "def outer():\n    n = 1\n    def inner():\n        return n\n    return inner\n"
                   "def takes(a):\n    return a\n"),
              "");
    Ref func(EvalObj("double"));
    _TalXIData_t data;
    ASSERT_EQ(_TalFunction_GetXIData(ts, func, &data), 0) << TakeError();
    std::string result;
    InInterp(iso_, [&] {
        ASSERT_EQ(Exec("base = 21"), "");
        // The rebuilt function takes its globals from the interpreter that rebuilds it: base is 21
        // there, so the call gives 42. Rebuilding binds no name, hence the NameError for double
        // below.
        Ref rebuilt(_TalXIData_NewObject(&data));
        ASSERT_TRUE(rebuilt) << TakeError();
        Ref value(TalObject_CallNoArgs(rebuilt));
        result = value ? Repr(value) : TakeError();
        EXPECT_EQ(Eval("double"), "<error: NameError: name 'double' is not defined>");
    });
    EXPECT_EQ(result, "42");
    // The record lives on the stack, so only its contents are cleared, and the struct serves the
    // next capture.
    _TalXIData_Clear(nullptr, &data);

    // The inner function reads n from a cell made by its outer call. Its code alone would not be
    // enough to rebuild it, so the capture is refused.
    Ref closure(EvalObj("outer()"));
    EXPECT_EQ(_TalFunction_GetXIData(ts, closure, &data), -1);
    EXPECT_EQ(TakeError(), "NotShareableError: functions with free variables are not supported");
    /* The full fallback takes functions too. */
    ASSERT_EQ(_TalObject_GetXIData(ts, func, 1, &data), 0) << TakeError();
    // Only the start of the repr is compared; the rest of it is left open.
    EXPECT_EQ(ReprIn(iso_, &data).rfind("<function double", 0), 0u);
    _TalXIData_Clear(nullptr, &data);

    Ref code(EvalObj("compile('y = 7', '<s>', 'exec')"));
    ASSERT_EQ(_TalCode_GetXIData(ts, code, &data), 0) << TakeError();
    InInterp(iso_, [&] {
        Ref rebuilt(_TalXIData_NewObject(&data));
        ASSERT_TRUE(rebuilt);
        // Evaluating in the main dict of iso binds y there, where the Eval on the next lines can
        // find it.
        Ref r(TalEval_EvalCode(rebuilt, MainDict(), MainDict()));
        EXPECT_TRUE(r) << TakeError();
        EXPECT_EQ(Eval("y"), "7");
    });
    _TalXIData_Clear(nullptr, &data);
    // The capture for code wants a code object and does not take one out of a function.
    EXPECT_EQ(_TalCode_GetXIData(ts, func, &data), -1);
    EXPECT_EQ(TakeError().rfind("NotShareableError: expected a code object", 0), 0u);

    Ref big(EvalObj("[1, 2.5, 'x', (None,)]"));
    // Marshalling accepts a list directly, while _TalObject_GetXIData refuses one at fallback 0.
    ASSERT_EQ(_TalMarshal_GetXIData(ts, big, &data), 0);
    EXPECT_EQ(ReprIn(iso_, &data), "[1, 2.5, 'x', (None,)]");
    _TalXIData_Clear(nullptr, &data);
}

TEST_F(CrossInterp, ScriptsTakeNoParameters) {
    TalThreadState *ts = TalThreadState_Get();
    ASSERT_EQ(Exec("def script():\n    global ran\n    ran = 'yes'\ndef takes(a):\n    return a\n"), "");
    _TalXIData_t data;
    // The flag pure selects the stricter capture, and error is the start of the expected message.
    // The function script passes the general capture and fails the pure one; a compiled code
    // object passes the pure one.
    struct Case {
        const char *expr;
        bool pure;
        const char *error; /* nullptr: accepted */
    } const cases[] = {
        {"'ran = 1'", false, nullptr},
        {"compile('ran = 2', '<s>', 'exec')", true, nullptr},
        {"script", false, nullptr},
        {"script", true, "NotShareableError: unsupported script <function script"},
        {"takes", false, "NotShareableError: code with parameters not supported"},
        {"takes.__code__", true, "NotShareableError: code with parameters not supported"},
        {"42", false, "NotShareableError: unsupported script 42"},
        {"'ran ='", false, "SyntaxError"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expr);
        Ref obj(EvalObj(c.expr));
        ASSERT_TRUE(obj);
        int rc = c.pure ? _TalCode_GetPureScriptXIData(ts, obj, &data) : _TalCode_GetScriptXIData(ts, obj, &data);
        if (c.error != nullptr) {
            EXPECT_EQ(rc, -1);
            // A refused capture leaves no record to rebuild or clear, so the round ends after the
            // message has been checked.
            EXPECT_EQ(TakeError().rfind(c.error, 0), 0u);
            continue;
        }
        ASSERT_EQ(rc, 0) << TakeError();
        InInterp(iso_, [&] {
            // Source text, a code object and a function all arrive as a code object, so the
            // receiving side evaluates them in the same way.
            Ref code(_TalXIData_NewObject(&data));
            ASSERT_TRUE(code && TalCode_Check(code));
            Ref r(TalEval_EvalCode(code, MainDict(), MainDict()));
            EXPECT_TRUE(r) << TakeError();
            EXPECT_NE(Eval("ran"), "<error: NameError: name 'ran' is not defined>");
        });
        _TalXIData_Clear(nullptr, &data);
    }
}

namespace {
/* A registered capture: a Point crosses as its two ints. */
struct PointData {
    // Plain C integers without object references, so they can be read in an interpreter other than
    // the one that made them.
    long x, y;
};
// Runs in the interpreter that rebuilds the record, where the class Point need not exist. It
// therefore gives a tuple: Point(3, -4) arrives as ('point', 3, -4).
TalObject *NewPointTuple(_TalXIData_t *data) {
    auto *p = static_cast<PointData *>(data->data);
    return Tal_BuildValue("(sll)", "point", p->x, p->y);
}
int SharePoint(TalThreadState *tstate, TalObject *obj, _TalXIData_t *data) {
    // A successful call provides the block of sizeof(PointData) bytes behind data->data, so the
    // cast below must come after it.
    if (_TalXIData_InitWithSize(data, TalThreadState_GetInterpreter(tstate), sizeof(PointData), obj,
                                NewPointTuple) < 0) {
        return -1;
    }
    auto *p = static_cast<PointData *>(data->data);
    Ref x(TalObject_GetAttrString(obj, "x")), y(TalObject_GetAttrString(obj, "y"));
    // A coordinate of -1 is a valid value as well as the mark of a failed conversion, so the
    // return statement asks for a pending exception and does not look at the numbers.
    p->x = x ? TalLong_AsLong(x) : -1;
    p->y = y ? TalLong_AsLong(y) : -1;
    return TalErr_Occurred() ? -1 : 0;
}
}  // namespace

TEST_F(CrossInterp, RegisteredClassesPerInterpreter) {
    TalThreadState *ts = TalThreadState_Get();
    ASSERT_EQ(Exec("class Point:\n    def __init__(self, x, y):\n        self.x, self.y = x, y\n"
                   "class Point3(Point):\n    pass\n"),
              "");
    Ref cls(EvalObj("Point"));
    ASSERT_EQ(_TalXIData_RegisterClass(ts, (TalTypeObject *)cls.get(), SharePoint), 0);
    _TalXIData_t data;
    // Point3 is not registered itself and is captured through its base. The tuple shows that items
    // are looked up in the registry too.
    for (const char *expr : {"Point(3, -4)", "Point3(5, 6)", "(Point(1, 2),)"}) {
        SCOPED_TRACE(expr);
        Ref obj(EvalObj(expr));
        ASSERT_EQ(_TalObject_GetXIData(ts, obj, 0, &data), 0) << TakeError();
        std::string got = ReprIn(iso_, &data);
        // Searching for the tag fits all three cases, since the tuple gives a nested (('point', 1,
        // 2),).
        EXPECT_NE(got.find("'point'"), std::string::npos) << got;
        _TalXIData_Clear(nullptr, &data);
    }
    /* Other interpreters have registries of their own. */
    Ref ba(EvalObj("bytearray(b'ab')"));
    EXPECT_EQ(_TalObject_CheckXIData(ts, ba), -1);
    TalErr_Clear();
    ASSERT_EQ(_TalXIData_RegisterClass(ts, &TalByteArray_Type, SharePoint), 0);
    // The type object is the same one in both interpreters, so only a registry per interpreter can
    // explain why the check still fails here.
    InInterp(iso_, [] {
        Ref other(EvalObj("bytearray(b'cd')"));
        EXPECT_EQ(_TalObject_CheckXIData(TalThreadState_Get(), other), -1);
        TalErr_Clear();
    });
    EXPECT_EQ(_TalXIData_UnregisterClass(ts, &TalByteArray_Type), 1);
    // The first removal returns 1 and the second 0, without an error, because the class is no
    // longer registered. From then on Point is refused like a class that was never registered.
    EXPECT_EQ(_TalXIData_UnregisterClass(ts, (TalTypeObject *)cls.get()), 1);
    EXPECT_EQ(_TalXIData_UnregisterClass(ts, (TalTypeObject *)cls.get()), 0);
    Ref again(EvalObj("Point(1, 1)"));
    EXPECT_EQ(_TalObject_CheckXIData(ts, again), -1);
    EXPECT_EQ(TakeError(), "NotShareableError: <class '__main__.Point'> does not support cross-interpreter data");
}

TEST_F(CrossInterp, ReleaseHappensInTheOwner) {
    /* A record made in iso, released from here: its source object goes
       back to iso by a pending call, run there. */
    _TalXIData_t *data = _TalXIData_New();
    std::string before;
    InInterp(iso_, [&] {
        ASSERT_EQ(Exec("import sys\nkept = ('a' * 40,)"), "");
        // The count is taken before the capture and kept as text, so it can be compared with the
        // count after the release without keeping an object of iso.
        before = Eval("sys.getrefcount(kept)");
        Ref obj(EvalObj("kept"));
        ASSERT_EQ(_TalObject_GetXIData(TalThreadState_Get(), obj, 0, data), 0);
        EXPECT_NE(Eval("sys.getrefcount(kept)"), before);
    });
    EXPECT_EQ(data->interpid, TalInterpreterState_GetID(iso_));
    EXPECT_EQ(Repr(Ref(_TalXIData_NewObject(data))), "('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa',)");
    // The release returns 0 and empties data->obj at once, but the reference itself is dropped
    // later, when iso runs its pending calls. The record is not freed and is filled again further
    // down.
    EXPECT_EQ(_TalXIData_Release(data), 0);
    EXPECT_EQ(data->obj, nullptr);
    InInterp(iso_, [&] {
        // Without this call the queued release would not have run, and the count would still
        // include the reference of the record.
        EXPECT_EQ(Tal_MakePendingCalls(), 0);
        EXPECT_EQ(Eval("sys.getrefcount(kept)"), before);
    });
    /* An owner that is gone: the raw data is freed, the call says so. */
    TalInterpreterState *gone = NewXI(kIsolated);
    InInterp(gone, [&] {
        Ref obj(EvalObj("(1, 2)"));
        ASSERT_EQ(_TalObject_GetXIData(TalThreadState_Get(), obj, 0, data), 0);
        /* The source object is dropped before its interpreter ends. */
        Tal_CLEAR(data->obj);
    });
    /* A value held inline in its record owns nothing: it is rebuilt and
       released without its owner. */
    _TalXIData_t *inline_value = _TalXIData_New();
    InInterp(gone, [&] {
        Ref obj(EvalObj("-12345"));
        ASSERT_EQ(_TalObject_GetXIData(TalThreadState_Get(), obj, 0, inline_value), 0);
    });
    // Both records outlive their owner from here on: data still has a raw block to free, while
    // inline_value carries its number in the record itself.
    _TalXI_EndInterpreter(gone, nullptr, nullptr);
    // The owner can no longer be found, which gives -1 and a pending InterpreterNotFoundError. The
    // record is freed all the same and must not be touched again.
    EXPECT_EQ(_TalXIData_ReleaseAndRawFree(data), -1);
    EXPECT_EQ(TakeError().rfind("InterpreterNotFoundError", 0), 0u);
    EXPECT_EQ(Repr(Ref(_TalXIData_NewObject(inline_value))), "-12345");
    EXPECT_EQ(_TalXIData_ReleaseAndRawFree(inline_value), 0);
}

TEST_F(CrossInterp, CopiedDataIsReleasedWithoutItsOwner) {
    /* Far more records than the owner's queue of pending calls holds,
       released here while the owner runs nothing. */
    std::vector<_TalXIData_t *> records;
    InInterp(iso_, [&] {
        // This reference ends with the lambda, before the first rebuild, so the records have to
        // work without the source tuple.
        Ref obj(EvalObj("('item', 2 ** 70, b'raw', (1.5, None))"));
        for (int i = 0; i < 200; i++) {
            _TalXIData_t *data = _TalXIData_New();
            ASSERT_EQ(_TalObject_GetXIData(TalThreadState_Get(), obj, 0, data), 0);
            // No source object means there is no reference to give back, so the release does not
            // need iso at all.
            EXPECT_EQ(data->obj, nullptr);
            records.push_back(data);
        }
    });
    for (_TalXIData_t *data : records) {
        EXPECT_EQ(Repr(Ref(_TalXIData_NewObject(data))), "('item', 1180591620717411303424, b'raw', (1.5, None))");
        EXPECT_EQ(_TalXIData_ReleaseAndRawFree(data), 0);
    }
}

TEST_F(CrossInterp, VisitsShareAndPreserveValues) {
    // One session serves several visits in turn. Each successful enter is paired with an exit, the
    // result is read and cleared after that, and the session is freed at the end.
    _TalXI_session *session = _TalXI_NewSession();
    ASSERT_NE(session, nullptr);
    Ref shared(Tal_BuildValue("{s:i,s:s}", "a", 5, "name", "visit"));
    _TalXI_session_result result;
    // Entering makes iso current and binds a and name in its __main__, so the code below can use
    // them as plain globals.
    ASSERT_EQ(_TalXI_Enter(session, iso_, shared, &result), 0) << TakeError();
    EXPECT_EQ(TalInterpreterState_Get(), iso_);
    EXPECT_TRUE(_TalInterpreterState_IsRunningMain(iso_));
    TalObject *ns = _TalXI_GetMainNamespace(session, nullptr);
    ASSERT_EQ(ns, MainDict());
    EXPECT_EQ(Exec("b = (a * 2, name.upper())"), "");
    Ref b(EvalObj("b"));
    // b is an object of iso and cannot be used after the exit. Preserving captures it under a
    // name, to be rebuilt on the way out: a is 5 and name is 'visit', which gives (10, 'VISIT').
    ASSERT_EQ(_TalXI_Preserve(session, "b", b, nullptr), 0);
    // Drops the reference while iso is still current. Left to the end of the test, the Ref would
    // drop it from the main interpreter.
    b.reset();
    ASSERT_EQ(_TalXI_Exit(session, nullptr, &result), 0);
    EXPECT_FALSE(_TalInterpreterState_IsRunningMain(iso_));
    EXPECT_EQ(TalInterpreterState_Get(), TalInterpreterState_Main());
    // Borrowed from the result, so it is not put into a Ref and is gone once the result is
    // cleared.
    TalObject *kept = _TalXI_GetPreserved(&result, "b");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(Repr(kept), "(10, 'VISIT')");
    EXPECT_EQ(_TalXI_GetPreserved(&result, "missing"), nullptr);
    _TalXI_ClearResult(&result);

    /* A failing visit brings back a snapshot, with nothing pending here. */
    ASSERT_EQ(_TalXI_Enter(session, iso_, nullptr, &result), 0);
    EXPECT_EQ(Exec("def f():\n    raise ValueError('q')\nf()").rfind("ValueError", 0), 0u);
    // Exec has already taken the error of f, so nothing is pending. A new exception is made and
    // set as raised, with its reference handed over, for the exit to find.
    Ref exc(EvalObj("ValueError('q')"));
    TalErr_SetRaisedException(exc.release());
    EXPECT_EQ(_TalXI_Exit(session, nullptr, &result), -1);
    EXPECT_FALSE(TalErr_Occurred());
    ASSERT_NE(result.excinfo, nullptr);
    // Borrowed from the result as well. Its attributes are read in the main interpreter, after iso
    // has been left.
    TalObject *info = result.excinfo;
    EXPECT_EQ(Text(Ref(TalObject_GetAttrString(info, "formatted"))), "ValueError: q");
    EXPECT_EQ(Text(Ref(TalObject_GetAttrString(info, "msg"))), "q");
    Ref type(TalObject_GetAttrString(info, "type"));
    EXPECT_EQ(Text(Ref(TalObject_GetAttrString(type, "__name__"))), "ValueError");
    EXPECT_EQ(Text(Ref(TalObject_GetAttrString(type, "__qualname__"))), "ValueError");
    EXPECT_EQ(Text(Ref(TalObject_GetAttrString(type, "__module__"))), "builtins");
    EXPECT_NE(Text(Ref(TalObject_GetAttrString(info, "errdisplay"))).find("ValueError: q"), std::string::npos);
    _TalXI_ClearResult(&result);

    /* Values that cannot cross refuse the visit before it starts. */
    Ref bad(Tal_BuildValue("{s:N}", "lock", EvalObj("__import__('_thread').allocate_lock()")));
    // The refusal comes before any switch, so the main interpreter is still current and no exit
    // may follow.
    EXPECT_EQ(_TalXI_Enter(session, iso_, bad, &result), -1);
    EXPECT_EQ(TakeError().rfind("NotShareableError", 0), 0u);
    EXPECT_EQ(TalInterpreterState_Get(), TalInterpreterState_Main());
    _TalXI_FreeSession(session);
}

TEST_F(CrossInterp, EnterRefusesAnInterpreterRunningElsewhere) {
    // Orders the two threads: 1 says that the runner has marked iso as running, 2 tells it to
    // stop.
    std::atomic<int> stage{0};
    std::thread runner([&] {
        TalThreadState *ts = TalThreadState_New(iso_);
        // The main thread waits for stage 1 without giving up its own thread state, so the runner
        // has to be able to attach to iso in the meantime.
        TalEval_RestoreThread(ts);
        EXPECT_EQ(_TalInterpreterState_SetRunningMain(iso_), 0);
        stage = 1;
        Tal_BEGIN_ALLOW_THREADS;
        while (stage.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Attaches to iso again, because the running mark and the thread state below are given up
        // from inside it.
        Tal_END_ALLOW_THREADS;
        _TalInterpreterState_SetNotRunningMain(iso_);
        TalThreadState_DeleteCurrent();
    });
    while (stage.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    _TalXI_session *session = _TalXI_NewSession();
    EXPECT_EQ(_TalXI_Enter(session, iso_, nullptr, nullptr), -1);
    EXPECT_EQ(TakeError(), "InterpreterError: interpreter already running");
    // Must come before the join, since the runner waits for this value and would not end
    // otherwise.
    stage = 2;
    runner.join();
    // The refused enter leaves the session usable, and the same one gets in once the mark is gone.
    EXPECT_EQ(_TalXI_Enter(session, iso_, nullptr, nullptr), 0);
    EXPECT_EQ(_TalXI_Exit(session, nullptr, nullptr), 0);
    _TalXI_FreeSession(session);
}

TEST_F(CrossInterp, FailuresAndSnapshots) {
    _TalXI_failure *failure = _TalXI_NewFailure();
    _TalXI_InitFailure(failure, _TalXI_ERR_NOT_SHAREABLE, nullptr);
    /* A failure record alone makes the exit fail with its snapshot. */
    _TalXI_session *session = _TalXI_NewSession();
    _TalXI_session_result result;
    ASSERT_EQ(_TalXI_Enter(session, legacy_, nullptr, &result), 0);
    // No exception is pending in the visited interpreter; the failure record by itself turns the
    // result into -1.
    EXPECT_EQ(_TalXI_Exit(session, failure, &result), -1);
    EXPECT_FALSE(TalErr_Occurred());
    _TalXI_ClearResult(&result);
    _TalXI_FreeSession(session);
    _TalXI_FreeFailure(failure);

    Ref exc(EvalObj("KeyError('k')"));
    _TalXI_excinfo *info = _TalXI_NewExcInfo(exc);
    ASSERT_NE(info, nullptr);
    // The message of a KeyError is the repr of its key, hence the quotes here and in msg.
    EXPECT_EQ(Text(Ref(_TalXI_FormatExcInfo(info))), "KeyError: 'k'");
    Ref obj(_TalXI_ExcInfoAsObject(info));
    EXPECT_EQ(Text(Ref(TalObject_GetAttrString(obj, "msg"))), "'k'");
    // The object made from the snapshot is a Ref that ends later, so it has to stand on its own
    // once the snapshot is freed.
    _TalXI_FreeExcInfo(info);
    EXPECT_EQ(_TalXI_NewExcInfo(Tal_None), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: expected an exception");
}

TEST_F(CrossInterp, BufferReleasedInTheInterpreterThatExportedIt) {
    // Allocated raw because the release further down also frees the struct, which rules out a view
    // on the stack.
    auto *view = static_cast<Tal_buffer *>(TalMem_RawCalloc(1, sizeof(Tal_buffer)));
    ASSERT_NE(view, nullptr);
    InInterp(iso_, [&] {
        ASSERT_EQ(Exec("ba = bytearray(b'abc')"), "");
        Ref ba(EvalObj("ba"));
        // The export pins the size of the bytearray, and the failing append shows that it is still
        // held after ba has been fetched and used in iso.
        ASSERT_EQ(TalObject_GetBuffer(ba, view, TalBUF_SIMPLE), 0);
        EXPECT_EQ(Exec("ba.append(1)"), "BufferError: Existing exports of data: object cannot be re-sized");
    });
    // Called from the main interpreter. The view now belongs to the call and must not be read
    // afterwards.
    ASSERT_EQ(_TalBuffer_ReleaseInInterpreterAndRawFree(iso_, view), 0);
    InInterp(iso_, [] {
        // Runs what the release may have queued for iso. Only then is the export gone, and the
        // append adds the byte 1 after abc.
        EXPECT_EQ(Tal_MakePendingCalls(), 0);
        EXPECT_EQ(Exec("ba.append(1)"), "");
        EXPECT_EQ(Eval("ba"), "bytearray(b'abc\\x01')");
    });
}
