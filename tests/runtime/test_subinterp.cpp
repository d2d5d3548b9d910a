/* Sub-interpreters: the creation paths and their isolation, settings and
   refusals, ids and id references, at-exit callbacks, pending calls, own
   runtime locks and the hand-over between interpreters. */
#include "support.h"
#include "tallayout.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

extern "C" {
/* The object allocator's counters (runtime/src/internal/talmem_pool.h). */
typedef struct {
    // A second declaration of the struct in that header. GetStats writes through a pointer to it,
    // so order and types of the fields must match there and here.
    size_t arenas;
    size_t arenas_mapped;
    size_t arenas_released;
    size_t blocks_in_use;
} TalMemPoolStats;
void _TalMemPool_GetStats(TalMemPoolStats *stats);
size_t _TalMemPool_OrphanedStates(void);
}

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;
using talvo_test::Text;

/* The object domain on the pool, so that own allocators are exercised. */
static const bool kPoolChosen [[maybe_unused]] = setenv("TALVOMALLOC", "pool", 1) == 0;

namespace {

/* repr() of an expression evaluated in the current interpreter's __main__. */
std::string Eval(const char *expr) {
    // The dict is borrowed from the module, so main has to stay alive until the evaluation is
    // over. It serves as globals and locals, and therefore sees the names that Exec has set.
    Ref main(TalImport_AddModuleRef("__main__"));
    if (!main) return "<no main: " + TakeError() + ">";
    TalObject *d = TalModule_GetDict(main);
    Ref r(TalRun_StringFlags(expr, Tal_eval_input, d, d, nullptr));
    // A failure comes back as text starting with '<', and TakeError clears the exception. A test
    // can thus compare one string for both outcomes, and the next call starts without a pending
    // error.
    return r ? Repr(r) : "<error: " + TakeError() + ">";
}

/* Runs statements in the current interpreter's __main__; "" or the error. */
std::string Exec(const char *code) {
    Ref main(TalImport_AddModuleRef("__main__"));
    if (!main) return TakeError();
    TalObject *d = TalModule_GetDict(main);
    Ref r(TalRun_StringFlags(code, Tal_file_input, d, d, nullptr));
    return r ? "" : TakeError();
}

const TalInterpreterConfig kIsolated = _TalInterpreterConfig_INIT;
const TalInterpreterConfig kLegacy = _TalInterpreterConfig_LEGACY_INIT;

/* The lock record embedded in an interpreter state, read through the
   offsets of the layout record as a tool would. */
int32_t LockHeld(TalInterpreterState *interp) {
    int32_t held;
    // Copied bytewise from a computed address, so no typed pointer into the middle of the
    // interpreter state is needed.
    memcpy(&held, (const char *)interp + _Tal_RuntimeLayoutRecord.interpreter_state.gil_locked, sizeof held);
    return held;
}

TalThreadState *LockHolder(TalInterpreterState *interp) {
    TalThreadState *holder;
    memcpy(&holder, (const char *)interp + _Tal_RuntimeLayoutRecord.interpreter_state.gil_holder, sizeof holder);
    return holder;
}

/* A legacy sub-interpreter made on this thread and ended with the scope;
   the caller's thread state is current again afterwards. */
class LegacyInterp {
public:
    // The swap to null runs before the new interpreter is made, since members are initialised in
    // the order of their declaration. Keep save_ declared above ts_, or the caller's state would
    // still be current during creation.
    LegacyInterp() : save_(TalThreadState_Swap(nullptr)), ts_(Tal_NewInterpreter()) {}
    // If creation failed, or a test has called ended(), ts_ is null and only the caller's state is
    // put back. Otherwise the interpreter is ended first, and the swap restores the caller
    // whichever way was taken.
    ~LegacyInterp() {
        if (ts_ != nullptr) Tal_EndInterpreter(ts_);
        TalThreadState_Swap(save_);
    }
    TalThreadState *tstate() const { return ts_; }
    TalInterpreterState *interp() const { return TalThreadState_GetInterpreter(ts_); }
    // For a test that ends the interpreter by hand: it must call this afterwards, or the
    // destructor would end it a second time.
    void ended() { ts_ = nullptr; }

private:
    TalThreadState *save_;
    TalThreadState *ts_;
};

/* Runs fn with a new thread state of interp current, then swaps back. */
template <typename F> void InInterp(TalInterpreterState *interp, F &&fn) {
    TalThreadState *ts = TalThreadState_New(interp);
    ASSERT_NE(ts, nullptr);
    TalThreadState *save = TalThreadState_Swap(ts);
    // An ASSERT inside fn returns from fn alone, so the cleanup below still runs and the caller's
    // state comes back.
    fn();
    // The order matters: the state is cleared while it is still current, so that what it holds is
    // released in its own interpreter, and deleted only after the swap, when it is no longer in
    // use.
    TalThreadState_Clear(ts);
    TalThreadState_Swap(save);
    TalThreadState_Delete(ts);
}

// Takes the settings by value because the call wants a pointer it may use. With null for the last
// two arguments the caller's thread state is current again on return. A failure is recorded and
// null returned, so a caller that goes on must be ready for it.
TalInterpreterState *NewXI(TalInterpreterConfig config) {
    TalInterpreterState *interp = _TalXI_NewInterpreter(&config, nullptr, nullptr, nullptr);
    EXPECT_NE(interp, nullptr) << TakeError();
    return interp;
}

}  // namespace

TEST(SubInterp, LegacyRunsCodeInItsOwnModules) {
    // Leaves marks in the main interpreter's sys and __main__. The inner scope then checks that
    // the sub-interpreter sees neither, and the lines after it that its own names have not leaked
    // back.
    EXPECT_EQ(Exec("import sys\nsys.marker_of_main = 1\nshared_name = 'main'"), "");
    {
        LegacyInterp sub;
        ASSERT_NE(sub.tstate(), nullptr);
        EXPECT_EQ(TalThreadState_Get(), sub.tstate());
        EXPECT_EQ(TalGILState_GetThisThreadState(), sub.tstate());
        EXPECT_NE(sub.interp(), TalInterpreterState_Main());
        EXPECT_EQ(Eval("hasattr(__import__('sys'), 'marker_of_main')"), "False");
        EXPECT_EQ(Eval("'shared_name' in globals()"), "False");
        TalCompilerFlags flags = {0, 0};
        // This call runs in the same __main__ that Eval reads, so sub_value is visible to the next
        // line: floor(2.5) is 2.
        EXPECT_EQ(TalRun_SimpleStringFlags("import math\nsub_value = math.floor(2.5)", &flags), 0);
        EXPECT_EQ(Eval("sub_value"), "2");
        /* A failing run prints its error there and reports -1. */
        EXPECT_EQ(TalRun_SimpleStringFlags("raise ValueError('inside')", &flags), -1);
        // The exception was already printed and cleared by the run, so none is pending and Eval
        // can be used straight away.
        EXPECT_FALSE(TalErr_Occurred());
        EXPECT_EQ(Eval("len.__module__"), "'builtins'");
        EXPECT_EQ(Eval("__builtins__ is __import__('builtins')"), "True");
        EXPECT_EQ(_TalInterpreterState_GetWhence(sub.interp()), _TalInterpreterState_WHENCE_LEGACY_CAPI);
        EXPECT_FALSE(_TalInterpreterState_HasOwnLock(sub.interp()));
        /* The shared lock is the main interpreter's record, held here. */
        EXPECT_EQ(LockHeld(TalInterpreterState_Main()), 1);
        // The main interpreter's record names the sub-interpreter's thread state as holder, though
        // the two belong to different interpreters. The sub-interpreter's own record stays unused,
        // hence the 0 below.
        EXPECT_EQ(LockHolder(TalInterpreterState_Main()), sub.tstate());
        EXPECT_EQ(LockHeld(sub.interp()), 0);
    }
    EXPECT_EQ(Eval("'sub_value' in globals()"), "False");
    EXPECT_EQ(Eval("shared_name"), "'main'");
}

namespace {
struct AtExitData {
    int calls = 0;
    TalThreadState *tstate;
    TalInterpreterState *interp;
    std::vector<int> *order;
    int tag;
};
// Checks on each call that the ending interpreter and the expected thread state are current, then
// counts. The tag is noted only when an order vector was given.
void AtExitCallback(void *raw) {
    auto *data = static_cast<AtExitData *>(raw);
    EXPECT_EQ(TalThreadState_Get(), data->tstate);
    EXPECT_EQ(TalInterpreterState_Get(), data->interp);
    data->calls++;
    if (data->order != nullptr) data->order->push_back(data->tag);
}
}  // namespace

TEST(SubInterp, AtExitRunsInTheEndingInterpreterLastFirst) {
    std::vector<int> order;
    // Declared outside the scope below, because the callbacks write to it while the
    // sub-interpreter ends.
    AtExitData data[3];
    {
        LegacyInterp sub;
        for (int i = 0; i < 3; i++) {
            data[i] = {0, sub.tstate(), sub.interp(), &order, i};
            ASSERT_EQ(TalUnstable_AtExit(sub.interp(), AtExitCallback, &data[i]), 0);
        }
        // One record registered ten times must be called ten times, so equal registrations are not
        // merged. Its order is null, which keeps these calls out of the sequence checked at the
        // end.
        AtExitData ten = {0, sub.tstate(), sub.interp(), nullptr, 9};
        for (int i = 0; i < 10; i++) ASSERT_EQ(TalUnstable_AtExit(sub.interp(), AtExitCallback, &ten), 0);
        TalThreadState *ts = sub.tstate();
        // Ended by hand so that ten.calls can be read while ten still exists; ended() then stops
        // the destructor from ending it again.
        Tal_EndInterpreter(ts);
        EXPECT_EQ(ten.calls, 10);
        sub.ended();
    }
    // Registered as 0, 1, 2 and run in reverse.
    EXPECT_EQ(order, (std::vector<int>{2, 1, 0}));
}

TEST(SubInterp, IdsCountUpNewestFirstAndAreNotReused) {
    int64_t first, second;
    {
        LegacyInterp a;
        first = TalInterpreterState_GetID(a.interp());
        // New interpreters go to the front of the list, so the newest is the head and the main one
        // follows directly. That holds only while no other sub-interpreter is alive.
        EXPECT_EQ(TalInterpreterState_Head(), a.interp());
        EXPECT_EQ(TalInterpreterState_Next(a.interp()), TalInterpreterState_Main());
    }
    {
        LegacyInterp b;
        second = TalInterpreterState_GetID(b.interp());
    }
    EXPECT_GT(first, 0);
    // The first interpreter had ended before the second was made, so a reused id would show here
    // as second == first.
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(_TalInterpreterState_NextID(), second + 1);
    EXPECT_EQ(TalInterpreterState_GetID(TalInterpreterState_Main()), 0);
    EXPECT_EQ(_TalInterpreterState_Main(), TalInterpreterState_Main());

    // An ended interpreter's id gives null with an exception set, which has to be taken before the
    // next call.
    EXPECT_EQ(_TalInterpreterState_LookUpID(first), nullptr);
    EXPECT_EQ(TakeError(), "InterpreterNotFoundError: unrecognized interpreter ID " + std::to_string(first));
    Ref zero(TalLong_FromLong(0));
    EXPECT_EQ(_TalInterpreterState_LookUpIDObject(zero), TalInterpreterState_Main());
    // The table holds new references, and the loop hands each to a Ref that releases it. Both
    // cases return -1, so only the exception tells a wrong type from a negative number.
    struct BadID {
        TalObject *obj;
        const char *error;
    } const bad[] = {
        {TalUnicode_FromString("1"), "TypeError: interpreter ID must be an int, got str"},
        {TalLong_FromLong(-1), "ValueError: interpreter ID must be a non-negative int, got -1"},
    };
    for (const BadID &b : bad) {
        Ref obj(b.obj);
        EXPECT_EQ(_TalInterpreterState_ObjectToID(obj), -1);
        EXPECT_EQ(TakeError(), b.error);
    }
    Ref err(TalObject_GetAttrString(_TalExc_InterpreterNotFoundError, "__mro__"));
    // Code that catches InterpreterError or RuntimeError therefore also catches a failed lookup.
    EXPECT_TRUE(TalObject_IsSubclass(_TalExc_InterpreterNotFoundError, _TalExc_InterpreterError));
    EXPECT_TRUE(TalObject_IsSubclass(_TalExc_InterpreterError, TalExc_RuntimeError));
}

TEST(SubInterp, EveryCreationPathRecordsWhereItCameFrom) {
    /* The configured native call. */
    TalThreadState *save = TalThreadState_Swap(nullptr);
    TalThreadState *ts = nullptr;
    // Called with no thread state current. On success the new interpreter's state is current and
    // stored in ts, which is why Eval below already runs in the new interpreter.
    TalStatus status = Tal_NewInterpreterFromConfig(&ts, &kIsolated);
    ASSERT_FALSE(TalStatus_Exception(status));
    EXPECT_EQ(_TalInterpreterState_GetWhence(TalThreadState_GetInterpreter(ts)), _TalInterpreterState_WHENCE_CAPI);
    EXPECT_TRUE(_TalInterpreterState_HasOwnLock(TalThreadState_GetInterpreter(ts)));
    EXPECT_TRUE(_TalInterpreterState_IsReady(TalThreadState_GetInterpreter(ts)));
    EXPECT_EQ(Eval("1 + 1"), "2");
    Tal_EndInterpreter(ts);
    TalThreadState_Swap(save);

    /* A bare interpreter has no modules and is not ready. */
    TalInterpreterState *bare = TalInterpreterState_New();
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(_TalInterpreterState_GetWhence(bare), _TalInterpreterState_WHENCE_UNKNOWN);
    EXPECT_FALSE(_TalInterpreterState_IsReady(bare));
    // No thread state was ever made for it, so it goes through Clear and Delete instead of
    // Tal_EndInterpreter; Clear has to come first.
    TalInterpreterState_Clear(bare);
    TalInterpreterState_Delete(bare);

    /* The cross-interpreter path, with and without a given origin. */
    TalInterpreterState *xi = NewXI(kIsolated);
    EXPECT_EQ(_TalInterpreterState_GetWhence(xi), _TalInterpreterState_WHENCE_XI);
    // No place for a thread state was passed, so the call put the caller's state back itself.
    EXPECT_EQ(TalThreadState_Get(), save);
    _TalXI_EndInterpreter(xi, nullptr, nullptr);
    long whence = _TalInterpreterState_WHENCE_STDLIB;
    TalInterpreterConfig config = kIsolated;
    xi = _TalXI_NewInterpreter(&config, &whence, nullptr, nullptr);
    ASSERT_NE(xi, nullptr);
    EXPECT_EQ(_TalInterpreterState_GetWhence(xi), _TalInterpreterState_WHENCE_STDLIB);
    _TalXI_EndInterpreter(xi, nullptr, nullptr);
    // A whence is taken from the caller only if it is a supported one; 9 gives null and a
    // ValueError.
    whence = 9;
    EXPECT_EQ(_TalXI_NewInterpreter(&config, &whence, nullptr, nullptr), nullptr);
    EXPECT_EQ(TakeError(), "ValueError: unsupported whence 9");

    /* Left current with the caller's state kept aside. */
    TalThreadState *sub_ts = nullptr, *saved = nullptr;
    // With both out-pointers given, the new interpreter's state stays current and the caller's is
    // stored in saved. The same pair has to go to EndInterpreter, which uses it to switch back.
    xi = _TalXI_NewInterpreter(&config, nullptr, &sub_ts, &saved);
    ASSERT_NE(xi, nullptr);
    EXPECT_EQ(TalThreadState_Get(), sub_ts);
    EXPECT_EQ(saved, save);
    EXPECT_EQ(Eval("__name__"), "'__main__'");
    _TalXI_EndInterpreter(xi, sub_ts, &saved);
    EXPECT_EQ(TalThreadState_Get(), save);
}

TEST(SubInterp, SettingsAsDictsInTheirOrder) {
    TalInterpreterConfig config = kIsolated;
    Ref dict(_TalInterpreterConfig_AsDict(&config));
    ASSERT_TRUE(dict);
    EXPECT_EQ(Repr(dict), "{'shared_allocator': 0, 'allow_fork': 0, 'allow_exec': 0, 'allow_threads': 1, "
                          "'allow_daemon_threads': 0, 'check_extensions': 1, 'runtime_lock': 2}");
    TalInterpreterConfig back = {};
    ASSERT_EQ(_TalInterpreterConfig_InitFromDict(&back, dict), 0);
    // Compares the whole struct, so a setting lost or changed on the way through the dict is found
    // whatever its name.
    EXPECT_EQ(memcmp(&back, &config, sizeof config), 0);

    Ref update(Tal_BuildValue("{s:i}", "allow_fork", 1));
    // An update may name a single key and leaves the others as they were, whereas InitFromDict
    // insists on all of them, as the partial dict further down shows.
    ASSERT_EQ(_TalInterpreterConfig_UpdateFromDict(&back, update), 0);
    EXPECT_EQ(back.allow_fork, 1);
    EXPECT_EQ(back.runtime_lock, 2);

    struct Bad {
        const char *key;
        TalObject *value;
        const char *error;
    } const bad[] = {
        {"spam", TalLong_FromLong(1), "ValueError: unsupported config key 'spam'"},
        {"allow_exec", TalUnicode_FromString("yes"), "TypeError: config key 'allow_exec' must be an int, not str"},
    };
    for (const Bad &b : bad) {
        // Starts from a complete dict and spoils one entry, so that the error can only come from
        // that entry and not from a missing key.
        Ref copy(TalDict_Copy(dict));
        ASSERT_EQ(TalDict_SetItemString(copy, b.key, b.value), 0);
        // The dict keeps its own reference, so the one created for the table is dropped here.
        Tal_DECREF(b.value);
        EXPECT_EQ(_TalInterpreterConfig_InitFromDict(&back, copy), -1);
        EXPECT_EQ(TakeError(), b.error);
    }
    Ref partial(Tal_BuildValue("{s:i}", "allow_fork", 1));
    EXPECT_EQ(_TalInterpreterConfig_InitFromDict(&back, partial), -1);
    // The partial dict lacks six keys; the one reported is the first in the order of the settings.
    EXPECT_EQ(TakeError(), "ValueError: missing config key 'shared_allocator'");

    TalInterpreterConfig main_config;
    ASSERT_EQ(_TalInterpreterConfig_InitFromState(&main_config, TalInterpreterState_Main()), 0);
    EXPECT_EQ(main_config.allow_fork, 1);
    EXPECT_TRUE(_TalInterpreterState_HasOwnLock(TalInterpreterState_Main()));
}

TEST(SubInterp, RefusedSettingsAndFeatures) {
    /* An own lock needs an own allocator. */
    TalInterpreterConfig bad = kIsolated;
    bad.shared_allocator = 1;
    TalThreadState *save = TalThreadState_Swap(nullptr);
    // A non-null value that is never dereferenced: the null check below then proves that the
    // failed call wrote to ts.
    TalThreadState *ts = reinterpret_cast<TalThreadState *>(1);
    TalStatus status = Tal_NewInterpreterFromConfig(&ts, &bad);
    // The caller's state has to be current again before the status is turned into an exception,
    // because the exception is set on the current thread state.
    TalThreadState_Swap(save);
    EXPECT_TRUE(TalStatus_Exception(status));
    EXPECT_EQ(ts, nullptr);
    _TalErr_SetFromTalStatus(status);
    EXPECT_EQ(TakeError(),
              "RuntimeError: an interpreter with its own runtime lock needs its own object allocator");

    /* An isolated interpreter refuses single-phase modules, by name. */
    TalInterpreterState *iso = NewXI(kIsolated);
    InInterp(iso, [] {
        EXPECT_EQ(Exec("import _tracemalloc"),
                  "ImportError: module _tracemalloc does not support loading in subinterpreters");
        EXPECT_EQ(Exec("import posix"), "");
        EXPECT_EQ(Exec("import math"), "");
        EXPECT_EQ(Eval("math.gcd(12, 18)"), "6");
    });
    _TalXI_EndInterpreter(iso, nullptr, nullptr);

    /* Without the check: no fork, no exec, no daemon threads. */
    TalInterpreterConfig strict = {1, 0, 0, 1, 0, 0, 1};
    // The initialiser values follow the order of the settings dict: shared allocator, no fork, no
    // exec, threads allowed, no daemon threads, no extension check, and runtime lock 1.
    TalInterpreterState *sub = NewXI(strict);
    InInterp(sub, [] {
        // This also imports posix into the interpreter's __main__, where the execv line further
        // down relies on it. Likewise _thread stays imported for the lines after it.
        EXPECT_EQ(Exec("import posix\nposix.fork()"),
                  "RuntimeError: fork not supported for isolated subinterpreters");
        // The 22 None values only fill the argument list; what the test looks for is the refusal
        // of exec.
        EXPECT_EQ(Exec("import _forkexec\n_forkexec.fork_exec(*([None] * 22))"),
                  "RuntimeError: exec not supported for isolated subinterpreters");
        EXPECT_EQ(Exec("posix.execv('/bin/true', ['true'])"),
                  "RuntimeError: exec not supported for isolated subinterpreters");
        EXPECT_EQ(Exec("import _thread\n_thread.start_new_thread(print, ())"),
                  "RuntimeError: daemon threads are disabled in this (sub)interpreter");
        EXPECT_EQ(Eval("_thread.daemon_threads_allowed()"), "False");
        /* A joinable thread starts in this interpreter. */
        EXPECT_EQ(Exec("import sys\nsys.seen = []\n"
                       "h = _thread.start_joinable_thread(lambda: sys.seen.append(_thread._is_main_interpreter()),"
                       " daemon=False)\nh.join()"),
                  "");
        // The thread was joined in the statement above, so its result is complete. False shows
        // that it did not run in the main interpreter.
        EXPECT_EQ(Eval("sys.seen"), "[False]");
    });
    _TalXI_EndInterpreter(sub, nullptr, nullptr);

    // Differs from the settings above in the fourth value only: threads are off altogether, so a
    // joinable one is refused too.
    TalInterpreterConfig nothreads = {1, 0, 0, 0, 0, 0, 1};
    sub = NewXI(nothreads);
    InInterp(sub, [] {
        EXPECT_EQ(Exec("import _thread\n_thread.start_joinable_thread(print, daemon=False)"),
                  "RuntimeError: thread is not supported for isolated subinterpreters");
    });
    _TalXI_EndInterpreter(sub, nullptr, nullptr);
}

TEST(SubInterp, EndingJoinsThreadsThatAreNotDaemons) {
    TalInterpreterState *sub = NewXI(kLegacy);
    // Read now, because the pointer is no good once the interpreter has ended and the lookup at
    // the end needs the id.
    int64_t id = TalInterpreterState_GetID(sub);
    InInterp(sub, [] {
        // Starts one thread through threading and one directly through _thread. Each sleeps 0.2 s
        // before it records its number, so that both are normally still at work when the ending
        // begins.
        EXPECT_EQ(Exec("import threading, time\nimport sys\nsys.done = []\n"
                       "def work():\n    time.sleep(0.2)\n    sys.done.append(1)\n"
                       "threading.Thread(target=work).start()\n"
                       "import _thread\ndef bare():\n    time.sleep(0.2)\n    sys.done.append(2)\n"
                       "_thread.start_joinable_thread(bare, daemon=False)"),
                  "");
    });
    AtExitData data = {0, nullptr, sub, nullptr, 0};
    /* The at-exit callback runs after the join: the thread's work is done. */
    static std::string seen;
    // The callback cannot capture, so it stores its finding in a static string. It sorts the list
    // because the two threads may finish in either order.
    ASSERT_EQ(TalUnstable_AtExit(
                  sub, [](void *) { seen = Eval("sorted(__import__('sys').done)"); }, &data),
              0);
    _TalXI_EndInterpreter(sub, nullptr, nullptr);
    EXPECT_EQ(seen, "[1, 2]");
    // Confirms that the interpreter is really gone; the TakeError after it clears the exception of
    // the failed lookup.
    EXPECT_EQ(_TalInterpreterState_LookUpID(id), nullptr);
    TakeError();
}

TEST(SubInterp, IdReferencesEndTheInterpreterAtTheLast) {
    TalInterpreterState *sub = NewXI(kIsolated);
    int64_t id = TalInterpreterState_GetID(sub);
    EXPECT_FALSE(_TalInterpreterState_RequiresIDRef(sub));
    // Ties the interpreter's life to its id references. The count goes to 2 and back to 1, where
    // it can still be found, and the last Decref ends it. From then on sub must not be used.
    _TalInterpreterState_RequireIDRef(sub, 1);
    EXPECT_TRUE(_TalInterpreterState_RequiresIDRef(sub));
    ASSERT_EQ(_TalInterpreterState_IDIncref(sub), 0);
    ASSERT_EQ(_TalInterpreterState_IDIncref(sub), 0);
    EXPECT_EQ(_TalInterpreterState_IDRefcount(sub), 2);
    _TalInterpreterState_IDDecref(sub);
    EXPECT_EQ(_TalInterpreterState_LookUpID(id), sub);
    _TalInterpreterState_IDDecref(sub);
    EXPECT_EQ(_TalInterpreterState_LookUpID(id), nullptr);
    EXPECT_EQ(TakeError().rfind("InterpreterNotFoundError", 0), 0u);

    /* Without the link the interpreter outlives its references. */
    sub = NewXI(kIsolated);
    id = TalInterpreterState_GetID(sub);
    // The same rise to 1 and fall to 0, but with no tie set: the interpreter stays, and the test
    // has to end it itself.
    _TalInterpreterState_IDIncref(sub);
    _TalInterpreterState_IDDecref(sub);
    EXPECT_EQ(_TalInterpreterState_LookUpID(id), sub);
    Ref idobj(_TalInterpreterState_GetIDObject(sub));
    EXPECT_EQ(Repr(idobj), std::to_string(id));
    _TalXI_EndInterpreter(sub, nullptr, nullptr);
}

namespace {
// Set by Identify to the id of the interpreter it runs in. -1 is no valid id and stands for "not
// run yet".
std::atomic<int64_t> identified{-1};
int Identify(void *) {
    identified = TalInterpreterState_GetID(TalInterpreterState_Get());
    return 0;
}
}  // namespace

TEST(SubInterp, PendingCallsRunInTheTarget) {
    TalInterpreterState *sub = NewXI(kIsolated);
    identified = -1;
    ASSERT_EQ(_TalEval_AddPendingCall(sub, Identify, nullptr, 0), _Tal_ADD_PENDING_SUCCESS);
    // Queueing from the main interpreter must not run the call there.
    EXPECT_EQ(identified.load(), -1);
    InInterp(sub, [] {
        /* The evaluation loop of the target runs its queue. */
        EXPECT_EQ(Exec("for i in range(20000): pass"), "");
    });
    EXPECT_EQ(identified.load(), TalInterpreterState_GetID(sub));

    /* A full queue says so; what is left runs when the target ends. */
    int queued = 0;
    while (_TalEval_AddPendingCall(sub, Identify, nullptr, 0) == _Tal_ADD_PENDING_SUCCESS) queued++;
    // Nothing runs in sub between the additions, so the queue can only fill up. The exact capacity
    // is left open; one more call must be refused.
    EXPECT_GT(queued, 8);
    EXPECT_EQ(_TalEval_AddPendingCall(sub, Identify, nullptr, 0), _Tal_ADD_PENDING_FULL);
    // Reset after the earlier run, so that the id found at the end can only come from calls made
    // while the interpreter was ending.
    identified = -1;
    int64_t id = TalInterpreterState_GetID(sub);
    _TalXI_EndInterpreter(sub, nullptr, nullptr);
    EXPECT_EQ(identified.load(), id);
}

TEST(SubInterp, OwnLockLetsAnotherThreadRunWhileTheMainLockIsHeld) {
    TalInterpreterState *sub = NewXI(kIsolated);
    ASSERT_TRUE(_TalInterpreterState_HasOwnLock(sub));
    std::atomic<bool> done{false};
    std::string result;
    /* This thread keeps the main lock while it waits for code in sub. */
    std::thread worker([&] {
        TalThreadState *ts = TalThreadState_New(sub);
        // Attaches the new state and takes the lock of sub. The main interpreter's lock is not
        // involved, so this does not wait for the thread that holds it.
        TalEval_RestoreThread(ts);
        result = Eval("sum(range(100))");
        // Detaches and deletes the state in one step, so the worker leaves none behind in sub when
        // it is ended below. result is written before done is set.
        TalThreadState_DeleteCurrent();
        done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Sleeping here does not give up the main lock, which is the point: the worker has to finish
    // all the same. The wait is limited to 30 seconds.
    while (!done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(done.load());
    worker.join();
    // 0 + 1 + ... + 99 = 4950.
    EXPECT_EQ(result, "4950");
    _TalXI_EndInterpreter(sub, nullptr, nullptr);
}

TEST(SubInterp, SwapHandsTheLockOverAndBack) {
    TalThreadState *main_ts = TalThreadState_Get();
    TalInterpreterState *sub = NewXI(kIsolated);
    TalThreadState *ts = TalThreadState_New(sub);
    // Swapping between interpreters with separate locks releases the one and takes the other. It
    // returns the state that was current before.
    EXPECT_EQ(TalThreadState_Swap(ts), main_ts);
    EXPECT_EQ(LockHolder(sub), ts);
    EXPECT_EQ(LockHeld(sub), 1);
    /* The main lock was handed back: another thread can take it. */
    std::atomic<bool> took{false};
    // Ensure needs the main interpreter's lock, while this thread is attached to sub. If the swap
    // had kept that lock, the join would never return.
    std::thread other([&] {
        TalGILState_STATE state = TalGILState_Ensure();
        took = true;
        TalGILState_Release(state);
    });
    other.join();
    EXPECT_TRUE(took.load());
    EXPECT_EQ(Eval("2 ** 10"), "1024");
    // Cleared while current, then swapped out, then deleted: the same order as in InInterp.
    TalThreadState_Clear(ts);
    EXPECT_EQ(TalThreadState_Swap(main_ts), ts);
    // After the swap back nobody is attached to sub, so its lock is free.
    EXPECT_EQ(LockHeld(sub), 0);
    TalThreadState_Delete(ts);
    _TalXI_EndInterpreter(sub, nullptr, nullptr);
}

TEST(SubInterp, FourOwnLockInterpretersBusyAtOnce) {
    TalInterpreterState *subs[4];
    // All four are made by this thread, one after another, while it is still attached to the main
    // interpreter.
    for (auto &s : subs) s = NewXI(kIsolated);
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    // This thread has nothing to run while the workers are busy, so it detaches until they are
    // joined. Ending the interpreters at the bottom needs it attached again.
    TalThreadState *save = TalEval_SaveThread();
    for (int i = 0; i < 4; i++) {
        threads.emplace_back([&, i] {
            TalThreadState *ts = TalThreadState_New(subs[i]);
            TalEval_RestoreThread(ts);
            // Each worker writes its own element. Exec leaves "" on success and only then is total
            // evaluated; after a failure the error text stays as the result.
            results[i] = Exec(
                "import math, json, fractions\nacc = []\n"
                "for n in range(3000):\n"
                "    acc.append({'k': str(n) * 3, 'v': [n, n * 2.5, (n, 'x')]})\n"
                "total = (sum(math.isqrt(len(a['k'])) for a in acc),\n"
                "         len(json.dumps(acc)), str(sum(fractions.Fraction(1, n + 1) for n in range(40))))\n");
            if (results[i].empty()) results[i] = Eval("total");
            TalThreadState_DeleteCurrent();
        });
    }
    for (auto &t : threads) t.join();
    TalEval_RestoreThread(save);
    for (const std::string &r : results) EXPECT_EQ(r, results[0]);
    // Equal results alone would also fit four equal evaluation errors, and those start with '<'.
    EXPECT_EQ(results[0].find('<'), std::string::npos) << results[0];
    for (auto &s : subs) _TalXI_EndInterpreter(s, nullptr, nullptr);
}

/* A weak reference to an object every interpreter reaches (a static type)
   belongs to the interpreter that made it: another interpreter asking for
   one gets its own, so each goes with its maker. */
TEST(SubInterp, WeakReferencesToSharedObjectsStayWithTheirMaker) {
    // Both interpreters stay alive while the ids are compared, and r and p stay in their __main__.
    // Different ids therefore mean different objects, not an address used twice.
    TalInterpreterState *first = NewXI(kIsolated);
    TalInterpreterState *second = NewXI(kIsolated);
    const char *make = "import _weakref\nr = _weakref.ref(int)\np = _weakref.proxy(complex)\n";
    std::string made[2];
    InInterp(first, [&] {
        EXPECT_EQ(Exec(make), "");
        made[0] = Eval("(id(r), id(p))");
    });
    InInterp(second, [&] {
        EXPECT_EQ(Exec(make), "");
        made[1] = Eval("(id(r), id(p))");
    });
    EXPECT_NE(made[0], made[1]);
    // The first one ends before the second uses its references again, so a reference shared
    // between them would be gone by then.
    _TalXI_EndInterpreter(first, nullptr, nullptr);
    InInterp(second, [&] { EXPECT_EQ(Eval("(r() is int, p.__name__)"), "(True, 'complex')"); });
    _TalXI_EndInterpreter(second, nullptr, nullptr);
}

TEST(SubInterp, ProbesOfTheLegacyCalls) {
    /* Run code; the tstate bookkeeping agrees inside and after. */
    TalThreadState *main_ts = TalThreadState_Get();
    EXPECT_EQ(main_ts, TalGILState_GetThisThreadState());
    for (const char *code : {"import math", "raise KeyError(1)"}) {
        // The switch is done by hand here, without LegacyInterp, so that the bookkeeping can be
        // checked at each step and the main state compared after both rounds.
        TalThreadState *save = TalThreadState_Swap(nullptr);
        TalThreadState *ts = Tal_NewInterpreter();
        ASSERT_NE(ts, nullptr);
        EXPECT_EQ(TalThreadState_Get(), ts);
        EXPECT_EQ(TalGILState_GetThisThreadState(), ts);
        TalCompilerFlags flags = {0, 0};
        int rc = TalRun_SimpleStringFlags(code, &flags);
        // The first letter tells the two snippets apart: the import must give 0, the raise -1.
        EXPECT_EQ(rc, code[0] == 'i' ? 0 : -1);
        Tal_EndInterpreter(ts);
        TalThreadState_Swap(save);
    }
    EXPECT_EQ(TalThreadState_Get(), main_ts);
    EXPECT_EQ(TalGILState_GetThisThreadState(), main_ts);
}

TEST(SubInterp, RunningMainIsExclusive) {
    TalInterpreterState *sub = NewXI(kIsolated);
    EXPECT_FALSE(_TalInterpreterState_IsRunningMain(sub));
    InInterp(sub, [&] {
        ASSERT_EQ(_TalInterpreterState_SetRunningMain(sub), 0);
        EXPECT_TRUE(_TalInterpreterState_IsRunningMain(sub));
        // The claim is refused even for the thread that already has it, so it does not nest. The
        // claim made first must still be in force and is given back below.
        EXPECT_EQ(_TalInterpreterState_SetRunningMain(sub), -1);
        EXPECT_EQ(TakeError(), "InterpreterError: interpreter already running");
        _TalInterpreterState_SetNotRunningMain(sub);
    });
    EXPECT_FALSE(_TalInterpreterState_IsRunningMain(sub));
    _TalXI_EndInterpreter(sub, nullptr, nullptr);
}

TEST(SubInterp, TwoHundredInterpretersComeAndGo) {
    TalMemPoolStats before, after;
    size_t orphaned = 0;
    // The counters are read only after the first hundred interpreters. What is allocated once and
    // kept, such as data made on first use, is then already part of the baseline.
    for (int round = 0; round < 2; round++) {
        if (round == 1) {
            _TalMemPool_GetStats(&before);
            orphaned = _TalMemPool_OrphanedStates();
        }
        for (int i = 0; i < 100; i++) {
            // Even numbers are isolated and odd ones legacy, so each round makes 50 of both kinds.
            TalInterpreterState *sub = NewXI(i % 2 ? kLegacy : kIsolated);
            ASSERT_NE(sub, nullptr);
            InInterp(sub, [] { EXPECT_EQ(Exec("import math\nx = [str(i) for i in range(50)]"), ""); });
            _TalXI_EndInterpreter(sub, nullptr, nullptr);
        }
    }
    // The limit below lets the count grow by less than 1000 blocks over 100 interpreters, under
    // ten for each. An interpreter that left its modules or its list of 50 strings behind would go
    // far beyond it.
    _TalMemPool_GetStats(&after);
    /* What an ended interpreter made is gone with it. */
    EXPECT_LT(after.blocks_in_use, before.blocks_in_use + 1000);
    /* ... and its own allocator went too, arenas and all. */
    EXPECT_EQ(_TalMemPool_OrphanedStates(), orphaned);
    EXPECT_GE(after.arenas_released, before.arenas_released + 50); /* one per isolated one at least */
}

TEST(SubInterp, OwnAllocatorServesFromItsOwnArenas) {
    // Kept allocated until after the comparison, so that the sub-interpreter cannot be given the
    // same memory.
    TalObject *here = (TalObject *)TalObject_Malloc(48);
    TalInterpreterState *sub = NewXI(kIsolated);
    void *there = nullptr;
    InInterp(sub, [&] {
        there = TalObject_Malloc(48);
        ASSERT_NE(there, nullptr);
        // Shifting by 20 bits leaves the number of the 1 MiB region an address lies in, so the two
        // blocks must come from different regions.
        EXPECT_NE((uintptr_t)there >> 20, (uintptr_t)here >> 20);
        // A block has to be freed in the interpreter that allocated it, so this one goes back here
        // and the other one after the switch back.
        TalObject_Free(there);
    });
    TalObject_Free(here);
    _TalXI_EndInterpreter(sub, nullptr, nullptr);
}

/* A memoryview whose isolated sender ended first: the export keeps the
   sender's bytearray, and so its allocator, until the receiver drops the
   view; then both go. */
TEST(SubInterp, ViewOutlivingAnIsolatedSenderIsReleased) {
    TalInterpreterState *receiver = NewXI(kIsolated);
    // Runs in the sender: it passes a view of 240 bytes to the receiver under the name m, and the
    // statement run there stores it as kept. The receiver's id is put into the text because the
    // sender knows it by nothing else.
    std::string code = "import _interpreters as J\nba = bytearray(b'sender' * 40)\nassert J.exec(" +
                       std::to_string(TalInterpreterState_GetID(receiver)) +
                       ", 'kept = m', {'m': memoryview(ba)}) is None\n";
    /* The first round makes what the process keeps (types readied on
       first use, say); the second is measured. */
    for (int round = 0; round < 2; round++) {
        size_t orphaned = _TalMemPool_OrphanedStates();
        TalInterpreterState *sender = NewXI(kIsolated);
        InInterp(sender, [&] { EXPECT_EQ(Exec(code.c_str()), ""); });
        _TalXI_EndInterpreter(sender, nullptr, nullptr);
        // The sender has ended, yet one allocator more than before is left over, because the
        // exported bytearray still lives in it.
        EXPECT_EQ(_TalMemPool_OrphanedStates(), orphaned + 1);
        // Both names refer to the view in the receiver, so both have to be deleted before it is
        // released. The contents are compared first, to show that the memory is still valid.
        InInterp(receiver, [] { EXPECT_EQ(Exec("assert bytes(kept) == b'sender' * 40\ndel kept, m"), ""); });
        /* The release was handed to the main interpreter. */
        EXPECT_EQ(Tal_MakePendingCalls(), 0);
        if (round == 1) {
            EXPECT_EQ(_TalMemPool_OrphanedStates(), orphaned);
        }
    }
    _TalXI_EndInterpreter(receiver, nullptr, nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(SubInterpDeathTest, FreeingOutsideTheOwningInterpreterIsReported) {
    // In this style the child process starts the test program afresh instead of going on from a
    // fork, which suits a process that has used threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block is allocated while sub is current but freed after InInterp has switched back to
    // the main interpreter. The text is matched against what the dying child prints.
    EXPECT_DEATH(
        {
            TalInterpreterState *sub = NewXI(kIsolated);
            void *block = nullptr;
            InInterp(sub, [&] { block = TalObject_Malloc(32); });
            TalObject_Free(block);
        },
        "object freed outside its interpreter");
}
#endif

TEST(SubInterp, ModuleStateIsPerInterpreter) {
    /* A multi-phase native module gets an instance, and a state, in each. */
    TalInterpreterState *a = NewXI(kIsolated);
    TalInterpreterState *b = NewXI(kIsolated);
    std::string default_limit;
    InInterp(a, [&] {
        // field_size_limit returns the previous limit when it sets a new one, so old is the
        // default, and the other interpreter is measured against it further down.
        ASSERT_EQ(Exec("import _csv\nold = _csv.field_size_limit(10)\n"
                       "_csv.register_dialect('semi', delimiter=';')"),
                  "");
        default_limit = Eval("old");
        EXPECT_EQ(Eval("_csv.field_size_limit()"), "10");
        EXPECT_EQ(Eval("_csv.list_dialects()"), "['semi']");
    });
    InInterp(b, [&] {
        ASSERT_EQ(Exec("import _csv"), "");
        EXPECT_EQ(Eval("_csv.field_size_limit()"), default_limit);
        EXPECT_EQ(Eval("_csv.list_dialects()"), "[]");
        // Damages sys and builtins of b on purpose; the checks that follow look for the damage in
        // a and in the main interpreter.
        EXPECT_EQ(Exec("import sys\nsys.maxsize = 5\nimport builtins\nbuiltins.len = None"), "");
    });
    // A second visit to the same interpreter, with a new thread state. The dialect is still
    // registered, because module state belongs to the interpreter and not to the thread state.
    InInterp(a, [] {
        EXPECT_EQ(Eval("_csv.list_dialects()"), "['semi']");
        EXPECT_EQ(Eval("len('abc')"), "3");
        EXPECT_NE(Eval("__import__('sys').maxsize"), "5");
    });
    for (TalInterpreterState *s : {a, b}) _TalXI_EndInterpreter(s, nullptr, nullptr);
    EXPECT_EQ(Eval("len('abc')"), "3");
}

namespace {
// Declares that the module may not be loaded in sub-interpreters. An entry with number 0 ends the
// slots.
TalModuleDef_Slot no_subinterp_slots[] = {
    {Tal_mod_multiple_interpreters, Tal_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED}, {0, nullptr}};
// Supports sub-interpreters only as long as they share the main runtime lock. An interpreter with
// its own lock has to refuse it, as the table in the test below shows.
TalModuleDef_Slot shared_lock_slots[] = {{Tal_mod_multiple_interpreters, Tal_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
                                         {0, nullptr}};
TalModuleDef no_subinterp_def = {TalModuleDef_HEAD_INIT, "xi_main_only", nullptr, 0,      nullptr,
                                 no_subinterp_slots,     nullptr,        nullptr, nullptr};
TalModuleDef shared_lock_def = {TalModuleDef_HEAD_INIT, "xi_shared_lock", nullptr, 0,      nullptr,
                                shared_lock_slots,      nullptr,          nullptr, nullptr};
// Returns the definition rather than a finished module, so the import machinery can read the slots
// and make an instance for each interpreter, or refuse.
TalObject *InitMainOnly() { return TalModuleDef_Init(&no_subinterp_def); }
TalObject *InitSharedLock() { return TalModuleDef_Init(&shared_lock_def); }
}  // namespace

TEST(SubInterp, ModulesDeclareWhichInterpretersTheyLoadIn) {
    // A static initialiser runs once, so the two names are added to the table of built-in modules
    // once in a process, even if the test is repeated.
    static const bool registered = TalImport_AppendInittab("xi_main_only", InitMainOnly) == 0 &&
                                   TalImport_AppendInittab("xi_shared_lock", InitSharedLock) == 0;
    ASSERT_TRUE(registered);
    // The main interpreter is not restricted by either declaration.
    EXPECT_EQ(Exec("import xi_main_only, xi_shared_lock"), "");
    // The expected texts are what Exec returns, so "" means that the import worked. The middle
    // case checks extensions but has runtime lock 1, the shared one, and so only the first module
    // is refused. The legacy case makes no check and loads both.
    struct Case {
        TalInterpreterConfig config;
        const char *main_only;
        const char *shared_lock;
    } const cases[] = {
        {kIsolated, "ImportError: module xi_main_only does not support loading in subinterpreters",
         "ImportError: module xi_shared_lock does not support loading in subinterpreters"},
        {{0, 0, 0, 1, 0, 1, 1},
         "ImportError: module xi_main_only does not support loading in subinterpreters",
         ""},
        {kLegacy, "", ""},
    };
    for (const Case &c : cases) {
        TalInterpreterState *sub = NewXI(c.config);
        InInterp(sub, [&] {
            EXPECT_EQ(Exec("import xi_main_only"), c.main_only);
            EXPECT_EQ(Exec("import xi_shared_lock"), c.shared_lock);
        });
        _TalXI_EndInterpreter(sub, nullptr, nullptr);
    }
}

TEST(SubInterp, ClassesAndFramesInEveryInterpreter) {
    for (TalInterpreterConfig config : {kIsolated, kLegacy}) {
        TalInterpreterState *sub = NewXI(config);
        InInterp(sub, [&] {
            // The method looks up its own frame, so the 'f' below shows that calls and frames work
            // in this interpreter and not just the class statement.
            EXPECT_EQ(
                Exec("class A:\n    def f(self):\n        return __import__('sys')._getframe().f_code.co_name\n"),
                "");
            EXPECT_EQ(Eval("A().f()"), "'f'");
            /* Each interpreter has a sys.monitoring over tools of its own. */
            EXPECT_EQ(Exec("import sys\nsys.monitoring.use_tool_id(4, 'sub')"), "");
            EXPECT_EQ(Eval("sys.monitoring.get_tool(4)"), "'sub'");
        });
        _TalXI_EndInterpreter(sub, nullptr, nullptr);
        // Asked in the main interpreter after the other has ended: the name given to tool 4 there
        // must not appear here. The second round can claim the same number for the same reason.
        EXPECT_EQ(Eval("__import__('sys').monitoring.get_tool(4)"), "None");
    }
}
