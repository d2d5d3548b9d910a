/* Tests of native trace and profile functions: the (event, line) list a
   recording tracer sees over a loop, profile events around native calls,
   a failing tracer that is removed with its error passed on, and
   TalThreadState_EnterTracing silencing every hook. Built as
   runtime_test_trace. */
#include "support.h"

#include <utility>
#include <vector>

using talvo_test::Ref;
using talvo_test::TakeError;

namespace {

using Events = std::vector<std::pair<int, int>>;

/* Records (event, line) for frames of the code in obj's first slot. */
struct Recorder {
    // Null makes record() accept every frame. SetUp() stores a new reference here, which
    // TearDown() releases.
    TalObject *code = nullptr;
    Events events;
};

// The name must match the one SetUp() gives TalCapsule_New(), or the lookup fails.
Recorder *recorder_of(TalObject *capsule) { return (Recorder *)TalCapsule_GetPointer(capsule, "recorder"); }

int record(TalObject *obj, TalFrameObject *frame, int what, TalObject *) {
    Recorder *r = recorder_of(obj);
    TalCodeObject *co = TalFrame_GetCode(frame);
    if (r->code == nullptr || (TalObject *)co == r->code)
        r->events.emplace_back(what, TalFrame_GetLineNumber(frame));
    // TalFrame_GetCode() returned a new reference, so each event must drop it, also when the frame
    // was filtered out.
    Tal_DECREF(co);
    return 0;
}

int fail_first(TalObject *obj, TalFrameObject *, int, TalObject *) {
    Recorder *r = recorder_of(obj);
    // The (-1, -1) pair is no real event; it only counts how often the tracer ran.
    r->events.emplace_back(-1, -1);
    TalErr_SetString(TalExc_Exception, "an exception");
    return -1;
}

class Trace : public ::testing::Test {
protected:
    void SetUp() override {
        globals_.reset(TalDict_New());
        // The compiled code finds range and len through this entry.
        TalDict_SetItemString(globals_, "__builtins__", TalEval_GetBuiltins());
        Ref code(Tal_CompileString("def f(n):\n"
                                   "    t = 0\n"
                                   "    for i in range(n):\n"
                                   "        t += len('ab')\n"
                                   "    return t\n",
                                   "<trace>", Tal_file_input));
        ASSERT_TRUE(code) << TakeError();
        Ref r(TalEval_EvalCode(code, globals_, globals_));
        ASSERT_TRUE(r) << TakeError();
        // Borrowed: f lives as long as globals_ holds it.
        func_ = TalDict_GetItemString(globals_, "f");
        // The capsule has no destructor and only points at rec_, which stays owned by the fixture.
        capsule_.reset(TalCapsule_New(&rec_, "recorder", nullptr));
        rec_.code = TalObject_GetAttrString(func_, "__code__");
    }
    void TearDown() override {
        // Clears the hooks even after a failed ASSERT left the test early, so that none outlives
        // rec_.
        TalEval_SetTrace(nullptr, nullptr);
        TalEval_SetProfile(nullptr, nullptr);
        Tal_XDECREF(rec_.code);
    }
    Ref call(long n) {
        Ref arg(TalLong_FromLong(n));
        return Ref(TalObject_CallOneArg(func_, arg));
    }
    Ref globals_;
    TalObject *func_ = nullptr;
    Recorder rec_;
    Ref capsule_;
};

TEST_F(Trace, RecordsCallLinesAndReturn) {
    TalEval_SetTrace(record, capsule_);
    Ref r = call(2);
    TalEval_SetTrace(nullptr, nullptr);
    ASSERT_TRUE(r) << TakeError();
    EXPECT_EQ(TalLong_AsLong(r), 4);
    const Events want = {{Tal_TRACE_CALL, 1}, {Tal_TRACE_LINE, 2}, {Tal_TRACE_LINE, 3},
                         {Tal_TRACE_LINE, 4}, {Tal_TRACE_LINE, 3}, {Tal_TRACE_LINE, 4},
                         {Tal_TRACE_LINE, 3}, {Tal_TRACE_LINE, 5}, {Tal_TRACE_RETURN, 5}};
    EXPECT_EQ(rec_.events, want);
}

TEST_F(Trace, ProfileSeesNativeCallsAndNoLines) {
    TalEval_SetProfile(record, capsule_);
    Ref r = call(1);
    TalEval_SetProfile(nullptr, nullptr);
    ASSERT_TRUE(r) << TakeError();
    const Events want = {
        {Tal_TRACE_CALL, 1}, {Tal_TRACE_C_CALL, 4}, {Tal_TRACE_C_RETURN, 4}, {Tal_TRACE_RETURN, 5}};
    EXPECT_EQ(rec_.events, want);
}

TEST_F(Trace, FailingTracerIsRemovedAndItsErrorPropagates) {
    TalEval_SetTrace(fail_first, capsule_);
    Ref r = call(1);
    EXPECT_FALSE(r);
    EXPECT_EQ(TakeError(), "Exception: an exception");
    // The tracer failed on its first event and was not called again while the error unwound f.
    EXPECT_EQ(rec_.events.size(), 1u);
    /* Removed: the next run is not traced and succeeds. */
    r = call(1);
    ASSERT_TRUE(r) << TakeError();
    EXPECT_EQ(rec_.events.size(), 1u);
}

TEST_F(Trace, EnterTracingSilencesHooks) {
    TalThreadState *ts = TalThreadState_Get();
    TalEval_SetTrace(record, capsule_);
    TalEval_SetProfile(record, capsule_);
    TalThreadState_EnterTracing(ts);
    // Entering twice shows that the calls nest: after the first leave, call(0) must still go
    // unrecorded.
    TalThreadState_EnterTracing(ts);
    Ref r = call(1);
    TalThreadState_LeaveTracing(ts);
    Ref r2 = call(0);
    TalThreadState_LeaveTracing(ts);
    ASSERT_TRUE(r && r2) << TakeError();
    EXPECT_TRUE(rec_.events.empty());
    // Both hooks stayed installed throughout, so recording resumes once the leaves balance the
    // enters.
    r = call(0);
    EXPECT_FALSE(rec_.events.empty());
}

}  // namespace
