/* _hostprobe unit threads: native threads without a thread state entering
   the runtime, the runtime lock released and re-taken, pending calls
   queued with and without it, thread-specific storage and the thread
   state accessors. */
#include "hostprobe.h"

#include <pthread.h>

namespace {

/* Runs with the lock released for its scope. */
class WithoutRuntimeLock {
public:
    // Must be constructed by a thread that holds the lock, since its current thread state is what
    // gets saved.
    WithoutRuntimeLock() : save_(TalEval_SaveThread()) {}
    // Takes the lock again at the end of the scope, so code after the closing brace may touch
    // objects once more.
    ~WithoutRuntimeLock() { TalEval_RestoreThread(save_); }
    // A copy would restore the same thread state a second time.
    WithoutRuntimeLock(const WithoutRuntimeLock &) = delete;
    WithoutRuntimeLock &operator=(const WithoutRuntimeLock &) = delete;

private:
    TalThreadState *save_;
};

// Uses a lock as an event: one side holds it from the start, the other releases it to signal.
// Acquiring blocks until then, and the release afterwards leaves the lock free, ready to be
// disposed of.
void wait_for(TalThread_type_lock lock) {
    TalThread_acquire_lock(lock, WAIT_LOCK);
    TalThread_release_lock(lock);
}

/* ---- The temporary thread -------------------------------------------------- */

struct TemporaryThread {
    // start_event is held until the new thread runs, exit_event until it has finished. callback is
    // an owned reference.
    TalThread_type_lock start_event;
    TalThread_type_lock exit_event;
    TalObject *callback;
};

// A single static record, so there is room for one temporary thread at a time. Locks that are not
// null mark it as in use.
TemporaryThread test_c_thread;

void temporary_c_thread(void *data) {
    auto *record = static_cast<TemporaryThread *>(data);
    // The starter waits for this signal while it holds the runtime lock. Asking for the runtime
    // lock first would leave the two threads waiting for each other.
    TalThread_release_lock(record->start_event);
    TalGILState_STATE state = TalGILState_Ensure();
    TalObject *res = TalObject_CallNoArgs(record->callback);
    // Released while this thread holds the runtime lock, and set to null, so free_temporary_thread
    // does not release it again.
    Tal_CLEAR(record->callback);
    if (res == nullptr) {
        // No Talvo caller waits for this result, so the exception is printed instead of passed on.
        TalErr_Print();
    } else {
        Tal_DECREF(res);
    }
    TalGILState_Release(state);
    // The last use of the record. Once this is signalled, the waiting thread may free both locks
    // and clear the record.
    TalThread_release_lock(record->exit_event);
}

// Needs the runtime lock because it may release the callback. It copes with a half-filled record,
// and the nulls it leaves allow the next temporary thread.
void free_temporary_thread() {
    Tal_CLEAR(test_c_thread.callback);
    if (test_c_thread.start_event != nullptr) {
        TalThread_free_lock(test_c_thread.start_event);
        test_c_thread.start_event = nullptr;
    }
    if (test_c_thread.exit_event != nullptr) {
        TalThread_free_lock(test_c_thread.exit_event);
        test_c_thread.exit_event = nullptr;
    }
}

TalObject *call_in_temporary_c_thread(TalObject *, TalObject *args) {
    TalObject *callback;
    int wait = 1;
    if (!TalArg_ParseTuple(args, "O|i", &callback, &wait)) {
        return nullptr;
    }
    // Starting again now would overwrite locks that the earlier thread still uses.
    if (test_c_thread.start_event != nullptr || test_c_thread.exit_event != nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "a temporary thread is still to be joined");
        return nullptr;
    }
    test_c_thread.start_event = TalThread_allocate_lock();
    test_c_thread.exit_event = TalThread_allocate_lock();
    test_c_thread.callback = nullptr;
    if (test_c_thread.start_event == nullptr || test_c_thread.exit_event == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "could not allocate lock");
        free_temporary_thread();
        return nullptr;
    }
    // An owned reference, because with wait 0 the thread may outlive this call and its arguments.
    test_c_thread.callback = Tal_NewRef(callback);
    // Both locks are taken before the thread exists, otherwise the waits below could pass before
    // anything was signalled.
    TalThread_acquire_lock(test_c_thread.start_event, WAIT_LOCK);
    TalThread_acquire_lock(test_c_thread.exit_event, WAIT_LOCK);
    if (TalThread_start_new_thread(temporary_c_thread, &test_c_thread) == static_cast<unsigned long>(-1)) {
        TalErr_SetString(TalExc_RuntimeError, "unable to start the thread");
        TalThread_release_lock(test_c_thread.start_event);
        TalThread_release_lock(test_c_thread.exit_event);
        free_temporary_thread();
        return nullptr;
    }
    // Waiting with the runtime lock held works here because the thread signals its start before it
    // asks for that lock.
    wait_for(test_c_thread.start_event);
    // With wait 0 the record stays in use, and join_temporary_c_thread has to be called before
    // another thread can be started.
    if (!wait) {
        Tal_RETURN_NONE;
    }
    {
        // The thread needs the runtime lock to run the callback, so waiting while holding it would
        // block both. The inner scope ends before the cleanup, which needs the lock back.
        WithoutRuntimeLock unlocked;
        wait_for(test_c_thread.exit_event);
    }
    free_temporary_thread();
    Tal_RETURN_NONE;
}

/* Without an outstanding thread there is nothing to wait for: refused. */
TalObject *join_temporary_c_thread(TalObject *, TalObject *) {
    if (test_c_thread.exit_event == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "no temporary thread to join");
        return nullptr;
    }
    {
        WithoutRuntimeLock unlocked;
        wait_for(test_c_thread.exit_event);
    }
    // Clears the record, so that a second join is refused and a new thread can be started.
    free_temporary_thread();
    Tal_RETURN_NONE;
}

/* ---- The waiter thread ----------------------------------------------------------

   The static is cleared by _end_spawned_pthread under the runtime lock; the
   waiter owns the lock it was given and frees only that. */

TalThread_type_lock wait_done = nullptr;

// Blocks until end_spawned_pthread releases the lock, then frees it as its last user. It makes no
// runtime calls on objects and so needs no thread state.
void wait_for_lock(void *arg) {
    auto lock = static_cast<TalThread_type_lock>(arg);
    TalThread_acquire_lock(lock, WAIT_LOCK);
    TalThread_release_lock(lock);
    TalThread_free_lock(lock);
}

TalObject *spawn_pthread_waiter(TalObject *, TalObject *) {
    if (wait_done != nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "thread already running");
        return nullptr;
    }
    TalThread_type_lock lock = TalThread_allocate_lock();
    if (lock == nullptr) {
        return TalErr_NoMemory();
    }
    // Held before the thread starts, so that the waiter really blocks.
    TalThread_acquire_lock(lock, WAIT_LOCK);
    if (TalThread_start_new_thread(wait_for_lock, lock) == static_cast<unsigned long>(-1)) {
        TalThread_release_lock(lock);
        TalThread_free_lock(lock);
        TalErr_SetString(TalExc_RuntimeError, "unable to start the thread");
        return nullptr;
    }
    // Stored after the start has succeeded, so a failed start leaves wait_done null and a new
    // attempt is possible.
    wait_done = lock;
    Tal_RETURN_NONE;
}

TalObject *end_spawned_pthread(TalObject *, TalObject *) {
    if (wait_done == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "call _spawn_pthread_waiter 1st");
        return nullptr;
    }
    TalThread_type_lock lock = wait_done;
    // Cleared before the release, because once the lock is released the waiter may free it at any
    // moment. The local copy is what gets released.
    wait_done = nullptr;
    TalThread_release_lock(lock);
    Tal_RETURN_NONE;
}

/* ---- _test_thread_state ------------------------------------------------------------ */

struct ThreadStateTest {
    // The callable is borrowed from the arguments, and the record lives on the stack of
    // test_thread_state. Each thread must therefore signal done before that function returns.
    TalObject *callable;
    TalThread_type_lock done;
};

/* One call through the GIL-state interface; false when it failed. */
bool call_with_gilstate(TalObject *callable, bool keep_error = false) {
    // Works whether or not the calling thread already holds the runtime lock, which lets
    // test_thread_state use this helper in both situations.
    TalGILState_STATE state = TalGILState_Ensure();
    TalObject *res = TalObject_CallNoArgs(callable);
    bool ok = res != nullptr;
    Tal_XDECREF(res);
    // With keep_error the exception stays pending for a caller that holds the lock. Otherwise it
    // is cleared before the state is released.
    if (!ok && !keep_error) {
        TalErr_Clear();
    }
    TalGILState_Release(state);
    return ok;
}

void thread_state_body(void *arg) {
    auto *test = static_cast<ThreadStateTest *>(arg);
    TalGILState_STATE state = TalGILState_Ensure();
    TalObject *res = TalObject_CallNoArgs(test->callable);
    if (res == nullptr) {
        TalErr_Clear(); /* this thread's failures do not decide the result */
    }
    Tal_XDECREF(res);
    TalGILState_Release(state);
    // The last access to the record, as the starter may go on and leave its stack frame after this
    // signal.
    TalThread_release_lock(test->done);
}

TalObject *test_thread_state(TalObject *, TalObject *args) {
    TalObject *callable;
    if (!TalArg_ParseTuple(args, "O:test_thread_state", &callable)) {
        return nullptr;
    }
    if (!TalCallable_Check(callable)) {
        TalErr_Format(TalExc_TypeError, "'%s' object is not callable", Tal_TYPE(callable)->tp_name);
        return nullptr;
    }
    ThreadStateTest test = {callable, TalThread_allocate_lock()};
    if (test.done == nullptr) {
        return TalErr_NoMemory();
    }
    // Held from the start, so that the acquire further down blocks until the first thread releases
    // it.
    TalThread_acquire_lock(test.done, WAIT_LOCK);
    bool ok = true;
    TalThread_start_new_thread(thread_state_body, &test);
    // Here the runtime lock is already held, so the helper enters the runtime nested. Its
    // exception is kept as the one to report.
    ok = call_with_gilstate(callable, true) && ok;
    // Taken out of the thread state so that the later calls do not run with an exception pending.
    TalObject *first_error = ok ? nullptr : TalErr_GetRaisedException();
    {
        // Now the lock is released and the helper has to take it by itself. The wait also belongs
        // in this scope, since the other thread needs the runtime lock to finish.
        WithoutRuntimeLock unlocked;
        ok = call_with_gilstate(callable) && ok;
        // Besides waiting, this leaves done held again, ready to serve the thread of the next
        // round.
        TalThread_acquire_lock(test.done, WAIT_LOCK);
    }
    bool third_ok;
    {
        // The third round starts its thread with the runtime lock already released, so that thread
        // and the direct call compete for it.
        WithoutRuntimeLock unlocked;
        TalThread_start_new_thread(thread_state_body, &test);
        third_ok = call_with_gilstate(callable);
        TalThread_acquire_lock(test.done, WAIT_LOCK);
    }
    // The last wait left the lock held by this function, so it is released before it is freed.
    TalThread_release_lock(test.done);
    TalThread_free_lock(test.done);
    // An exception from the first call takes precedence. If the callable succeeded there but
    // failed in the second or third direct call, the RuntimeError below is raised instead.
    if (first_error != nullptr) {
        TalErr_SetRaisedException(first_error);
        return nullptr;
    }
    if (!ok || !third_ok) {
        TalErr_SetString(TalExc_RuntimeError, "the callable failed in a thread without the runtime lock");
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *gilstate_ensure_release(TalObject *, TalObject *) {
    // The calling thread already holds the lock, so this is a nested entry, and the release must
    // return to the state it started from.
    TalGILState_STATE state = TalGILState_Ensure();
    TalGILState_Release(state);
    Tal_RETURN_NONE;
}

/* ---- Pending calls -------------------------------------------------------------------- */

int pending_call(void *arg) {
    auto *callback = static_cast<TalObject *>(arg);
    TalObject *res = TalObject_CallNoArgs(callback);
    // Each queued call owns one reference to the callback. It is given up before the result is
    // examined, so a failing callback does not keep it.
    Tal_DECREF(callback);
    if (res == nullptr) {
        // Tells the runtime that the callback left an exception pending.
        return -1;
    }
    Tal_DECREF(res);
    return 0;
}

// Returns how many calls were accepted. With ensure_added a refused call is tried again until it
// is taken, otherwise the first refusal ends the loop. If 5 are asked for and the fourth is
// refused, the result is 3.
unsigned int queue_pending_calls(TalObject *callback, unsigned int num, bool ensure_added) {
    unsigned int queued = 0;
    for (; queued < num; queued++) {
        int r;
        do {
            r = Tal_AddPendingCall(pending_call, callback);
        } while (r < 0 && ensure_added);
        if (r < 0) {
            break;
        }
    }
    return queued;
}

TalObject *pending_threadfunc(TalObject *, TalObject *args, TalObject *kwargs) {
    static const char *keywords[] = {"callback", "num", "blocking", "ensure_added", nullptr};
    TalObject *callback;
    unsigned int num = 1;
    int blocking = 0, ensure_added = 0;
    // The "$" makes blocking and ensure_added keyword-only, while num may also be given by
    // position.
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O|I$pp:_pending_threadfunc", const_cast<char **>(keywords),
                                      &callback, &num, &blocking, &ensure_added)) {
        return nullptr;
    }
    // One reference per call is taken in advance, because counts may not be changed without the
    // runtime lock and a queued call may run and release its reference before queueing ends.
    for (unsigned int i = 0; i < num; i++) {
        Tal_INCREF(callback);
    }
    unsigned int queued;
    // When blocking is set the runtime lock is kept during queueing, otherwise it is released for
    // the whole loop.
    if (blocking) {
        queued = queue_pending_calls(callback, num, ensure_added);
    } else {
        WithoutRuntimeLock unlocked;
        queued = queue_pending_calls(callback, num, ensure_added);
    }
    // Gives back the references of calls that were not accepted. With num 5 and 3 queued, two are
    // released here and the other three by pending_call.
    for (unsigned int i = queued; i < num; i++) {
        Tal_DECREF(callback);
    }
    return TalLong_FromUnsignedLong(queued);
}

/* ---- Deliberate ends ---------------------------------------------------------------- */

void finalize_thread_hang_cleanup_callback(void *) {
    // Runs if the thread is terminated while the handler is installed, and turns that into a fatal
    // error, since the thread is expected to hang instead.
    _Tal_FatalErrorFunc("finalize_thread_hang_cleanup_callback",
                        "pthread thread termination was triggered unexpectedly");
}

TalObject *finalize_thread_hang(TalObject *, TalObject *callback) {
    // Push and pop are macros that have to be paired in the same scope, which is why the pop
    // stands at the end even after a fatal error call.
    pthread_cleanup_push(finalize_thread_hang_cleanup_callback, nullptr);
    // This call is expected not to come back. If it does, the next line ends the process.
    TalObject_CallNoArgs(callback);
    _Tal_FatalErrorFunc("finalize_thread_hang", "thread unexpectedly did not hang");
    pthread_cleanup_pop(0);
}

TalObject *crash_no_current_thread(TalObject *, TalObject *) {
    // Leaves the thread without a current state on purpose, so that the following call asks for
    // one that is not there. The two lines after it matter only if that call returns.
    TalThreadState *save = TalEval_SaveThread();
    (void)TalThreadState_Get();
    TalEval_RestoreThread(save);
    return nullptr;
}

/* ---- Self-tests ------------------------------------------------------------------------ */

TalObject *test_tstate_capi(TalObject *, TalObject *) {
    TalThreadState *tstate = TalThreadState_Get();
    HOSTPROBE_ASSERT(tstate != NULL);
    TalThreadState *tstate2 = TalThreadState_Get();
    HOSTPROBE_ASSERT(tstate2 == tstate);
    TalThreadState *tstate3 = TalThreadState_GetUnchecked();
    HOSTPROBE_ASSERT(tstate3 == tstate);
    // Entering and leaving are paired, so the thread's tracing is left as it was found.
    TalThreadState_EnterTracing(tstate);
    TalThreadState_LeaveTracing(tstate);
    // The dictionary is borrowed and not released here, unlike the frame below, which is a
    // reference of its own.
    TalObject *dict = TalThreadState_GetDict();
    HOSTPROBE_ASSERT(dict != NULL);
    HOSTPROBE_ASSERT(TalDict_Check(dict));
    TalInterpreterState *interp = TalThreadState_GetInterpreter(tstate);
    HOSTPROBE_ASSERT(interp != NULL);
    TalFrameObject *frame = TalThreadState_GetFrame(tstate);
    HOSTPROBE_ASSERT(frame != NULL);
    HOSTPROBE_ASSERT(TalFrame_Check(frame));
    Tal_DECREF(frame);
    uint64_t id = TalThreadState_GetID(tstate);
    HOSTPROBE_ASSERT(id >= 1);
    Tal_RETURN_NONE;
}

// Raises the module's own error type with the test's name in front. It returns null so that a
// check can report and leave in one statement.
TalObject *tss_failure(TalObject *module, const char *msg) {
    TalErr_Format(get_hostprobe_state(module)->error, "%s: %s", "test_talthread_tss_key_state", msg);
    return nullptr;
}

// Takes one key through its states, uninitialized, created, set, read and deleted, and asks after
// each step whether the key still reports the right one. A key allocated on the heap is then
// checked separately.
TalObject *test_talthread_tss_key_state(TalObject *module, TalObject *) {
    Tal_tss_t tss_key = Tal_tss_NEEDS_INIT;
    if (TalThread_tss_is_created(&tss_key)) {
        return tss_failure(module, "TSS key not in an uninitialized state at creation time");
    }
    if (TalThread_tss_create(&tss_key) != 0) {
        TalErr_SetString(TalExc_RuntimeError, "TalThread_tss_create failed");
        return nullptr;
    }
    if (!TalThread_tss_is_created(&tss_key)) {
        return tss_failure(module, "TalThread_tss_create succeeded, but with TSS key in an uninitialized state");
    }
    // Creating a key that already exists must succeed without effect, so 0 is expected here as
    // well.
    if (TalThread_tss_create(&tss_key) != 0) {
        return tss_failure(module, "TalThread_tss_create unsuccessful with an already initialized key");
    }
    // The test is about the state of the key, not its value: storing null must not make it look
    // uninitialized.
    TalThread_tss_set(&tss_key, nullptr);
    if (!TalThread_tss_is_created(&tss_key)) {
        return tss_failure(module, "TSS key initialization state was not preserved after calling "
                                   "TalThread_tss_set(&tss_key, NULL)");
    }
    (void)TalThread_tss_get(&tss_key);
    if (!TalThread_tss_is_created(&tss_key)) {
        return tss_failure(module, "TSS key initialization state was not preserved after calling "
                                   "TalThread_tss_get(&tss_key)");
    }
    TalThread_tss_delete(&tss_key);
    if (TalThread_tss_is_created(&tss_key)) {
        return tss_failure(module, "TalThread_tss_delete called, but did not set the key state to uninitialized");
    }
    Tal_tss_t *ptr_key = TalThread_tss_alloc();
    if (ptr_key == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "TalThread_tss_alloc failed");
        return nullptr;
    }
    bool created = TalThread_tss_is_created(ptr_key);
    // The answer was saved beforehand, so the key is freed on both the good and the failing path.
    TalThread_tss_free(ptr_key);
    if (created) {
        return tss_failure(module, "TSS key not in an uninitialized state at allocation time");
    }
    Tal_RETURN_NONE;
}

// pending_threadfunc takes a third parameter for keywords, so its row needs the cast and
// METH_KEYWORDS. The names with a leading underscore are those Talvo code uses, and they differ
// from the functions behind them.
TalMethodDef threads_methods[] = {
    {"call_in_temporary_c_thread", call_in_temporary_c_thread, METH_VARARGS, nullptr},
    {"join_temporary_c_thread", join_temporary_c_thread, METH_NOARGS, nullptr},
    {"_spawn_pthread_waiter", spawn_pthread_waiter, METH_NOARGS, nullptr},
    {"_end_spawned_pthread", end_spawned_pthread, METH_NOARGS, nullptr},
    {"_test_thread_state", test_thread_state, METH_VARARGS, nullptr},
    {"gilstate_ensure_release", gilstate_ensure_release, METH_NOARGS, nullptr},
    {"_pending_threadfunc", _TalCFunction_CAST(pending_threadfunc), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"finalize_thread_hang", finalize_thread_hang, METH_O, nullptr},
    {"crash_no_current_thread", crash_no_current_thread, METH_NOARGS, nullptr},
    {"test_tstate_capi", test_tstate_capi, METH_NOARGS, nullptr},
    {"test_talthread_tss_key_state", test_talthread_tss_key_state, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Registers the probes and returns the status. No lock or thread is created until a probe is
// called.
int hostprobe_init_threads(TalObject *m) { return TalModule_AddFunctions(m, threads_methods); }
