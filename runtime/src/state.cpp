/* Interpreters, thread states and the runtime lock.

   A runtime lock is a mutex-protected flag with a condition variable; the
   thread that holds it is the only one touching the objects of the
   interpreters that use it. The main interpreter's lock is shared by the
   interpreters made without one of their own; the others embed their own
   in their state. A thread gives it up around blocking calls
   (TalEval_SaveThread/RestoreThread), the evaluation loop hands it over
   when another thread asks for it (drop_request), and swapping between
   thread states of interpreters with different locks hands one over for
   the other. Each OS thread keeps its current thread state in a pthread
   key (GILState). */
#include "internal/state.h"
#include "internal/signals.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cstring>
#include <new>
#include <ctime>

thread_local TalThreadState *_tal_current_tstate = nullptr;

/* ---- the runtime lock ----------------------------------------------- */

extern "C" void _TalState_InitLock(struct _tal_gil *gil) {
    pthread_mutex_init(&gil->mutex, nullptr);
    pthread_cond_init(&gil->cond, nullptr);
    gil->locked = 0;
    gil->holder = nullptr;
    __atomic_store_n(&gil->holder_thread, 0, __ATOMIC_RELAXED);
    gil->drop_request.store(0);
    gil->switch_number = 0;
}

/* A thread other than the one that stopped the world waits until the world
   starts again, even when the lock itself is free. */
static bool gil_paused_for(TalThreadState *tstate) {
    TalInterpreterState *interp = tstate != nullptr ? tstate->interp : nullptr;
    return interp != nullptr && interp->world_stopped && interp->world_stopper != tstate;
}

static void gil_take(struct _tal_gil *gil, TalThreadState *tstate) {
    pthread_mutex_lock(&gil->mutex);
    while (gil->locked || gil_paused_for(tstate)) {
        gil->drop_request.store(1);
        pthread_cond_wait(&gil->cond, &gil->mutex);
    }
    gil->locked = 1;
    gil->holder = tstate;
    __atomic_store_n(&gil->holder_thread, (uint64_t)pthread_self(), __ATOMIC_RELAXED);
    gil->switch_number++;
    gil->drop_request.store(0);
    pthread_mutex_unlock(&gil->mutex);
}

static void gil_drop(struct _tal_gil *gil) {
    pthread_mutex_lock(&gil->mutex);
    gil->locked = 0;
    gil->holder = nullptr;
    __atomic_store_n(&gil->holder_thread, 0, __ATOMIC_RELAXED);
    pthread_cond_broadcast(&gil->cond);
    pthread_mutex_unlock(&gil->mutex);
}

/* Stopping the world: the caller holds the runtime lock, so every other
   thread is either waiting for it or running without it; both count as
   stopped, and gil_take keeps them from retaking it until the world
   starts again. */
extern "C" void _TalEval_StopTheWorld(TalInterpreterState *interp) {
    struct _tal_gil *gil = interp->gil;
    pthread_mutex_lock(&gil->mutex);
    interp->world_stopped = 1;
    interp->world_stopper = _tal_current_tstate;
    pthread_mutex_unlock(&gil->mutex);
}

extern "C" void _TalEval_StartTheWorld(TalInterpreterState *interp) {
    struct _tal_gil *gil = interp->gil;
    pthread_mutex_lock(&gil->mutex);
    interp->world_stopped = 0;
    interp->world_stopper = nullptr;
    pthread_cond_broadcast(&gil->cond);
    pthread_mutex_unlock(&gil->mutex);
}
/* 1 when the calling thread holds the lock. */
extern "C" int _TalState_LockHeldHere(struct _tal_gil *gil) {
    return __atomic_load_n(&gil->holder_thread, __ATOMIC_RELAXED) == (uint64_t)pthread_self();
}

extern "C" void _TalState_TakeLock(struct _tal_gil *gil, TalThreadState *tstate) { gil_take(gil, tstate); }
extern "C" void _TalState_DropLock(struct _tal_gil *gil) { gil_drop(gil); }

/* Called by the evaluation loop's periodic check: gives the lock to a
   waiting thread and takes it back. */
extern "C" void _TalEval_YieldRuntimeLock(TalThreadState *tstate) {
    struct _tal_gil *gil = tstate->interp->gil;
    if (!gil->drop_request.load()) {
        return;
    }
    unsigned long seen = gil->switch_number;
    _tal_current_tstate = nullptr;
    gil_drop(gil);
    /* Wait until a waiter has taken the lock, so that this thread does not
       simply win it back. */
    pthread_mutex_lock(&gil->mutex);
    while (gil->switch_number == seen && !gil->locked && gil->drop_request.load()) {
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_nsec += 1000000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000;
        }
        pthread_cond_timedwait(&gil->cond, &gil->mutex, &deadline);
    }
    pthread_mutex_unlock(&gil->mutex);
    gil_take(gil, tstate);
    _tal_current_tstate = tstate;
}

extern "C" int _TalEval_RuntimeLockRequested(TalThreadState *tstate) {
    return tstate->interp->gil->drop_request.load() != 0;
}

/* ---- thread states -------------------------------------------------- */

static void tstate_set_stack_limits(TalThreadState *ts);

static TalThreadState *tstate_alloc(TalInterpreterState *interp) {
    auto *ts = static_cast<TalThreadState *>(TalMem_RawCalloc(1, sizeof(TalThreadState)));
    if (ts == nullptr) {
        return nullptr;
    }
    ts->interp = interp;
    ts->exc_info = &ts->exc_state;
    ts->recursion_limit = interp->recursion_limit;
    ts->recursion_remaining = interp->recursion_limit;
    ts->c_recursion_remaining = interp->recursion_limit;
    tal_llist_init(&ts->eventloop_tasks_head);
    pthread_mutex_lock(&_TalRuntime.interpreters_mutex);
    _TalMutex_LockTimed(&interp->threads_mutex, -1, _Tal_LOCK_DONT_DETACH);
    ts->next = interp->threads_head;
    if (ts->next) {
        ts->next->prev = ts;
    }
    interp->threads_head = ts;
    if (interp->threads_main == nullptr) {
        interp->threads_main = ts;
    }
    TalMutex_Unlock(&interp->threads_mutex);
    pthread_mutex_unlock(&_TalRuntime.interpreters_mutex);
    return ts;
}

/* Binds a thread state to the calling OS thread. */
static void tstate_bind(TalThreadState *ts) {
    ts->thread_id = (uint64_t)pthread_self();
    ts->native_thread_id = (uint64_t)syscall(SYS_gettid);
    ts->status = 1;
    tstate_set_stack_limits(ts);
}

TalThreadState *TalThreadState_New(TalInterpreterState *interp) {
    TalThreadState *ts = tstate_alloc(interp);
    if (ts != nullptr) {
        tstate_bind(ts);
    }
    return ts;
}

TalThreadState *_TalThreadState_NewBound(TalInterpreterState *interp, int whence) {
    (void)whence;
    return TalThreadState_New(interp);
}

void TalThreadState_Clear(TalThreadState *ts) {
    _TalVM_ClearTraceHooks(ts);
    Tal_CLEAR(ts->current_exception);
    Tal_CLEAR(ts->exc_state.exc_value);
    Tal_CLEAR(ts->dict);
    Tal_CLEAR(ts->async_exc);
    Tal_CLEAR(ts->context);
    Tal_CLEAR(ts->eventloop_running_loop);
    Tal_CLEAR(ts->eventloop_running_task);
    /* Tasks made here outlive the thread on the interpreter's list. */
    if (ts->eventloop_tasks_head.next != nullptr) {
        tal_llist_concat(&ts->interp->eventloop_tasks_head, &ts->eventloop_tasks_head);
    }
    while (ts->datastack_chunk != nullptr) {
        _TalStackChunk *prev = ts->datastack_chunk->previous;
        TalMem_RawFree(ts->datastack_chunk);
        ts->datastack_chunk = prev;
    }
}

static void tstate_unlink(TalThreadState *ts) {
    TalInterpreterState *interp = ts->interp;
    pthread_mutex_lock(&_TalRuntime.interpreters_mutex);
    _TalMutex_LockTimed(&interp->threads_mutex, -1, _Tal_LOCK_DONT_DETACH);
    if (ts->prev) {
        ts->prev->next = ts->next;
    } else {
        interp->threads_head = ts->next;
    }
    if (ts->next) {
        ts->next->prev = ts->prev;
    }
    if (interp->threads_main == ts) {
        interp->threads_main = interp->threads_head;
    }
    TalMutex_Unlock(&interp->threads_mutex);
    pthread_mutex_unlock(&_TalRuntime.interpreters_mutex);
}

void TalThreadState_Delete(TalThreadState *ts) {
    if (ts == _tal_current_tstate) {
        Tal_FatalError("TalThreadState_Delete: tstate is still current");
    }
    tstate_unlink(ts);
    if (pthread_getspecific(_TalRuntime.tstate_key) == ts) {
        pthread_setspecific(_TalRuntime.tstate_key, nullptr);
    }
    TalMem_RawFree(ts);
}

void TalThreadState_DeleteCurrent(void) {
    TalThreadState *ts = _tal_current_tstate;
    if (ts == nullptr) {
        Tal_FatalError("TalThreadState_DeleteCurrent: no current tstate");
    }
    TalThreadState_Clear(ts);
    _tal_current_tstate = nullptr;
    tstate_unlink(ts);
    if (pthread_getspecific(_TalRuntime.tstate_key) == ts) {
        pthread_setspecific(_TalRuntime.tstate_key, nullptr);
    }
    gil_drop(ts->interp->gil);
    TalMem_RawFree(ts);
}

TalThreadState *TalThreadState_Get(void) {
    TalThreadState *ts = _tal_current_tstate;
    if (ts == nullptr) {
        Tal_FatalError("the function must be called with the runtime lock held, "
                       "but the runtime lock is released (the current thread state is NULL)");
    }
    return ts;
}

TalThreadState *TalThreadState_GetUnchecked(void) { return _tal_current_tstate; }
TalThreadState *_TalThreadState_GetCurrent(void) { return _tal_current_tstate; }

/* Swaps the current thread state. Between interpreters with different
   runtime locks the lock is handed over: the old state's is released and
   the new one's taken. Swapping to NULL keeps what the thread holds, so
   that swapping back finds it still held. */
TalThreadState *TalThreadState_Swap(TalThreadState *ts) {
    TalThreadState *old = _tal_current_tstate;
    if (old != nullptr && old->status == 2) {
        old->status = 3;
    }
    _tal_current_tstate = ts;
    if (ts == nullptr) {
        return old;
    }
    struct _tal_gil *gil = ts->interp->gil;
    if (old != nullptr && old->interp->gil != gil && _TalState_LockHeldHere(old->interp->gil)) {
        gil_drop(old->interp->gil);
    }
    if (!_TalState_LockHeldHere(gil)) {
        gil_take(gil, ts);
    }
    ts->status = 2;
    gil->holder = ts;
    if (ts->thread_id == (uint64_t)pthread_self()) {
        pthread_setspecific(_TalRuntime.tstate_key, ts);
    }
    return old;
}

TalObject *_TalThreadState_GetDict(TalThreadState *ts) {
    if (ts->dict == nullptr) {
        ts->dict = TalDict_New();
        if (ts->dict == nullptr) {
            TalErr_Clear();
        }
    }
    return ts->dict;
}

TalObject *TalThreadState_GetDict(void) {
    TalThreadState *ts = _tal_current_tstate;
    if (ts == nullptr) {
        return nullptr;
    }
    return _TalThreadState_GetDict(ts);
}

TalInterpreterState *TalThreadState_GetInterpreter(TalThreadState *ts) { return ts->interp; }
uint64_t TalThreadState_GetID(TalThreadState *ts) { return ts->thread_id; }

int TalThreadState_SetAsyncExc(unsigned long id, TalObject *exc) {
    TalInterpreterState *interp = _TalInterpreterState_GET();
    int count = 0;
    for (TalThreadState *ts = interp->threads_head; ts != nullptr; ts = ts->next) {
        if (ts->thread_id != id) {
            continue;
        }
        Tal_XINCREF(exc);
        Tal_XSETREF(ts->async_exc, exc);
        count++;
    }
    if (count) {
        interp->pending_signals_or_calls.store(1);
    }
    return count;
}

TalThreadState *TalInterpreterState_ThreadHead(TalInterpreterState *interp) { return interp->threads_head; }
TalThreadState *TalThreadState_Next(TalThreadState *ts) { return ts->next; }

/* ---- native stack limits -------------------------------------------- */

/* Bytes kept free below the soft limit for error handling. */
static const uintptr_t kStackMargin = 16384;

static void tstate_stack_from_range(TalThreadState *ts, uintptr_t base, uintptr_t top) {
    ts->c_stack_top = top;
    /* Hard limit: two margins above the base; soft: a further margin, and
       a larger reserve when the sanitizers inflate frames. */
#if defined(__SANITIZE_ADDRESS__)
    uintptr_t reserve = 64 * kStackMargin;
#else
    uintptr_t reserve = 8 * kStackMargin;
#endif
    if (top - base < 2 * reserve) {
        reserve = (top - base) / 4;
    }
    ts->c_stack_hard_limit = base + reserve / 2;
    ts->c_stack_soft_limit = base + reserve;
}

/* The bounds of this OS thread's stack, asked once per thread: on the main
   thread the C library reads /proc/self/maps for them, which would
   otherwise be paid by every thread state made there (a visit to another
   interpreter makes one each time). */
static void os_thread_stack(void **addr, size_t *size) {
    thread_local void *cached_addr = nullptr;
    thread_local size_t cached_size = 0;
    thread_local bool known = false;
    if (!known) {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &cached_addr, &cached_size);
            pthread_attr_destroy(&attr);
        }
        known = true;
    }
    *addr = cached_addr;
    *size = cached_size;
}

static void tstate_set_stack_limits(TalThreadState *ts) {
    void *addr = nullptr;
    size_t size = 0;
    os_thread_stack(&addr, &size);
    uintptr_t base = (uintptr_t)addr;
    uintptr_t top = base + size;
    if (addr == nullptr || size == 0) {
        uintptr_t here = (uintptr_t)__builtin_frame_address(0);
        top = here + 4096;
        base = top - (1u << 20);
    }
    ts->c_stack_init_base = base;
    ts->c_stack_init_top = top;
    tstate_stack_from_range(ts, base, top);
}

int TalUnstable_ThreadState_SetStackProtection(TalThreadState *ts, void *start, size_t size) {
    uintptr_t base = (uintptr_t)start;
    if (size < 2 * kStackMargin) {
        TalErr_Format(TalExc_ValueError, "stack size is too small, minimum is %zu bytes",
                      (size_t)(2 * kStackMargin));
        return -1;
    }
    uintptr_t top = base + size;
    ts->c_stack_top = top;
    ts->c_stack_hard_limit = base + kStackMargin / 2;
    ts->c_stack_soft_limit = base + kStackMargin;
    return 0;
}

void TalUnstable_ThreadState_ResetStackProtection(TalThreadState *ts) {
    tstate_stack_from_range(ts, ts->c_stack_init_base, ts->c_stack_init_top);
}

/* ---- the recursion guard -------------------------------------------- */

int _Tal_CheckRecursiveCall(TalThreadState *ts, const char *where) {
    /* The frame address stays on the real stack even when the sanitizers
       move locals elsewhere. */
    uintptr_t sp = (uintptr_t)__builtin_frame_address(0);
    if (ts == nullptr) {
        ts = _tal_current_tstate;
    }
    if (ts == nullptr || sp >= ts->c_stack_soft_limit) {
        return 0;
    }
    if (sp < ts->c_stack_hard_limit) {
        Tal_FatalError("Unrecoverable stack overflow");
    }
    /* Building the error calls back into code that checks the stack, so it
       runs with the margin down to the hard limit. */
    uintptr_t soft = ts->c_stack_soft_limit;
    ts->c_stack_soft_limit = ts->c_stack_hard_limit;
    TalErr_Format(TalExc_RecursionError, "maximum recursion depth exceeded%s", where ? where : "");
    ts->c_stack_soft_limit = soft;
    return -1;
}

int Tal_EnterRecursiveCall(const char *where) {
    TalThreadState *ts = _tal_current_tstate;
    if (ts == nullptr) {
        return 0;
    }
    if ((uintptr_t)__builtin_frame_address(0) < ts->c_stack_soft_limit) {
        return _Tal_CheckRecursiveCall(ts, where);
    }
    return 0;
}

void Tal_LeaveRecursiveCall(void) {}

int Tal_GetRecursionLimit(void) { return _TalInterpreterState_GET()->recursion_limit; }

void Tal_SetRecursionLimit(int limit) {
    TalInterpreterState *interp = _TalInterpreterState_GET();
    int delta = limit - interp->recursion_limit;
    interp->recursion_limit = limit;
    for (TalThreadState *ts = interp->threads_head; ts != nullptr; ts = ts->next) {
        ts->recursion_limit = limit;
        ts->recursion_remaining += delta;
    }
}

/* ---- releasing and taking the runtime lock -------------------------- */

TalThreadState *TalEval_SaveThread(void) {
    TalThreadState *ts = _tal_current_tstate;
    if (ts == nullptr) {
        Tal_FatalError("TalEval_SaveThread: the runtime lock is not held");
    }
    ts->status = 3;
    _tal_current_tstate = nullptr;
    gil_drop(ts->interp->gil);
    return ts;
}

void TalEval_RestoreThread(TalThreadState *ts) {
    if (ts == nullptr) {
        Tal_FatalError("TalEval_RestoreThread: NULL thread state");
    }
    int saved_errno = errno;
    gil_take(ts->interp->gil, ts);
    _tal_current_tstate = ts;
    ts->status = 2;
    errno = saved_errno;
}

void TalEval_AcquireThread(TalThreadState *ts) { TalEval_RestoreThread(ts); }

void TalEval_ReleaseThread(TalThreadState *ts) {
    if (_tal_current_tstate != ts) {
        Tal_FatalError("TalEval_ReleaseThread: wrong thread state");
    }
    TalEval_SaveThread();
}

/* ---- GILState: entering the runtime from any OS thread ---------------- */

TalGILState_STATE TalGILState_Ensure(void) {
    auto *ts = static_cast<TalThreadState *>(pthread_getspecific(_TalRuntime.tstate_key));
    if (ts == nullptr) {
        ts = TalThreadState_New(_TalRuntime.interpreter_main);
        if (ts == nullptr) {
            Tal_FatalError("Couldn't create thread-state for new thread");
        }
        pthread_setspecific(_TalRuntime.tstate_key, ts);
        ts->gilstate_counter = 0;
    }
    TalGILState_STATE state;
    if (_tal_current_tstate == ts) {
        state = TalGILState_LOCKED;
    } else {
        TalEval_RestoreThread(ts);
        state = TalGILState_UNLOCKED;
    }
    ts->gilstate_counter++;
    return state;
}

void TalGILState_Release(TalGILState_STATE state) {
    auto *ts = static_cast<TalThreadState *>(pthread_getspecific(_TalRuntime.tstate_key));
    if (ts == nullptr || _tal_current_tstate != ts) {
        Tal_FatalError("TalGILState_Release: thread state is not current");
    }
    ts->gilstate_counter--;
    if (ts->gilstate_counter == 0 && ts != _TalRuntime.main_tstate) {
        /* The thread leaves the runtime for good. */
        TalThreadState_DeleteCurrent();
        return;
    }
    if (state == TalGILState_UNLOCKED) {
        TalEval_SaveThread();
    }
}

TalThreadState *TalGILState_GetThisThreadState(void) {
    return static_cast<TalThreadState *>(pthread_getspecific(_TalRuntime.tstate_key));
}

int TalGILState_Check(void) {
    TalThreadState *ts = TalGILState_GetThisThreadState();
    return ts != nullptr && ts == _tal_current_tstate;
}

/* ---- interpreters --------------------------------------------------- */

/* A new interpreter on the runtime's list, newest first, with the next id.
   Its runtime lock is its own under runtime_lock 2 (and always for the
   main interpreter), else the main interpreter's. */
extern "C" TalInterpreterState *_TalInterpreterState_NewWith(const TalInterpreterConfig *config, long whence) {
    auto *interp = static_cast<TalInterpreterState *>(TalMem_RawCalloc(1, sizeof(TalInterpreterState)));
    if (interp == nullptr) {
        return nullptr;
    }
    new (&interp->pending_signals_or_calls) std::atomic<int>(0);
    new (&interp->threads_to_join) std::atomic<int>(0);
    pthread_mutex_init(&interp->pending_mutex, nullptr);
    _TalState_InitLock(&interp->_gil);
    interp->gil = &interp->_gil;
    interp->config = *config;
    interp->whence = whence;
    interp->recursion_limit = 1000;
    interp->next_dict_keys_version = 2;
    tal_llist_init(&interp->eventloop_tasks_head);
    pthread_mutex_lock(&_TalRuntime.interpreters_mutex);
    interp->id = _TalRuntime.next_interpreter_id++;
    interp->next = _TalRuntime.interpreters_head;
    _TalRuntime.interpreters_head = interp;
    if (_TalRuntime.interpreter_main == nullptr) {
        _TalRuntime.interpreter_main = interp;
    } else if (config->runtime_lock != TalInterpreterConfig_OWN_LOCK) {
        interp->gil = _TalRuntime.interpreter_main->gil;
    }
    pthread_mutex_unlock(&_TalRuntime.interpreters_mutex);
    return interp;
}

extern "C" TalInterpreterState *_TalInterpreterState_New(void) {
    TalInterpreterConfig config = _TalInterpreterConfig_LEGACY_INIT;
    config.runtime_lock = TalInterpreterConfig_OWN_LOCK;
    return _TalInterpreterState_NewWith(&config, _TalInterpreterState_WHENCE_RUNTIME);
}

extern "C" TalThreadState *_TalThreadState_NewMain(TalInterpreterState *interp) {
    TalThreadState *ts = TalThreadState_New(interp);
    if (ts == nullptr) {
        return nullptr;
    }
    pthread_setspecific(_TalRuntime.tstate_key, ts);
    gil_take(interp->gil, ts);
    _tal_current_tstate = ts;
    ts->status = 2;
    ts->gilstate_counter = 1;
    return ts;
}

TalInterpreterState *TalInterpreterState_Get(void) {
    TalThreadState *ts = TalThreadState_Get();
    return ts->interp;
}

TalInterpreterState *TalInterpreterState_Main(void) { return _TalRuntime.interpreter_main; }
TalInterpreterState *TalInterpreterState_Head(void) { return _TalRuntime.interpreters_head; }
TalInterpreterState *TalInterpreterState_Next(TalInterpreterState *interp) { return interp->next; }

TalObject *TalInterpreterState_GetDict(TalInterpreterState *interp) {
    if (interp->dict == nullptr) {
        interp->dict = TalDict_New();
        if (interp->dict == nullptr) {
            TalErr_Clear();
        }
    }
    return interp->dict;
}

int64_t TalInterpreterState_GetID(TalInterpreterState *interp) {
    if (interp == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "no interpreter provided");
        return -1;
    }
    return interp->id;
}

int _Tal_IsMainInterpreter(TalInterpreterState *interp) { return interp == _TalRuntime.interpreter_main; }
int _Tal_IsInterpreterFinalizing(TalInterpreterState *interp) { return interp->finalizing; }
int Tal_IsFinalizing(void) { return _TalRuntime.finalizing; }

/* ---- pending calls -------------------------------------------------- */

/* A queued call runs in its interpreter: in the main interpreter by the
   main thread (which also meets _Tal_PENDING_MAINTHREADONLY), in another
   one by whichever of its threads checks first, or when it ends. */
_Tal_add_pending_call_result _TalEval_AddPendingCall(TalInterpreterState *interp, int (*func)(void *), void *arg,
                                                     int flags) {
    if (interp == nullptr) {
        return _Tal_ADD_PENDING_FULL; /* nowhere to queue it */
    }
    pthread_mutex_lock(&interp->pending_mutex);
    int next = (interp->pending_last + 1) % (int)Tal_ARRAY_LENGTH(interp->pending);
    if (next == interp->pending_first) {
        pthread_mutex_unlock(&interp->pending_mutex);
        return _Tal_ADD_PENDING_FULL;
    }
    interp->pending[interp->pending_last] = {func, arg, flags};
    interp->pending_last = next;
    pthread_mutex_unlock(&interp->pending_mutex);
    interp->pending_signals_or_calls.store(1);
    return _Tal_ADD_PENDING_SUCCESS;
}

int Tal_AddPendingCall(int (*func)(void *), void *arg) {
    TalInterpreterState *interp = _TalRuntime.interpreter_main;
    if (interp == nullptr) {
        return -1;
    }
    return _TalEval_AddPendingCall(interp, func, arg, 0) == _Tal_ADD_PENDING_SUCCESS ? 0 : -1;
}

/* Runs queued calls in the main thread; -1 when one failed. */
static int run_pending_calls(TalInterpreterState *interp) {
    for (;;) {
        pthread_mutex_lock(&interp->pending_mutex);
        if (interp->pending_first == interp->pending_last) {
            pthread_mutex_unlock(&interp->pending_mutex);
            return 0;
        }
        struct _pending_call call = interp->pending[interp->pending_first];
        interp->pending_first = (interp->pending_first + 1) % (int)Tal_ARRAY_LENGTH(interp->pending);
        pthread_mutex_unlock(&interp->pending_mutex);
        int rc = call.func(call.arg);
        if (call.flags & _Tal_PENDING_RAWFREE) {
            TalMem_RawFree(call.arg);
        }
        if (rc != 0) {
            return -1;
        }
    }
}

extern "C" int _TalSignal_RunHandlers(TalThreadState *ts);

/* Who runs an interpreter's queue: the main thread of the main interpreter
   (which also runs signal handlers), and any thread of another one. */
static bool runs_pending_calls(TalThreadState *ts) {
    return ts->interp != _TalRuntime.interpreter_main || ts == _TalRuntime.main_tstate;
}

int Tal_MakePendingCalls(void) {
    TalThreadState *ts = _tal_current_tstate;
    if (ts == nullptr || !runs_pending_calls(ts)) {
        return 0;
    }
    if (ts->interp == _TalRuntime.interpreter_main && _TalSignal_RunHandlers(ts) < 0) {
        return -1;
    }
    return run_pending_calls(ts->interp);
}

/* The evaluation loop's periodic check: signals, pending calls, an
   asynchronous exception and the runtime-lock hand-over. In the main
   interpreter signal handlers and pending calls run in the main thread
   only, so another thread leaves the flag set for it. */
extern "C" int _TalEval_HandlePending(TalThreadState *ts) {
    TalInterpreterState *interp = ts->interp;
    if (runs_pending_calls(ts) && interp->pending_signals_or_calls.exchange(0)) {
        if (Tal_MakePendingCalls() < 0) {
            return -1;
        }
    }
    if (ts->async_exc != nullptr) {
        TalObject *exc = ts->async_exc;
        ts->async_exc = nullptr;
        TalErr_SetNone(exc);
        Tal_DECREF(exc);
        return -1;
    }
    _TalEval_YieldRuntimeLock(ts);
    return 0;
}

extern "C" void _TalXI_RunWaitingReleases(TalInterpreterState *interp);

/* Runs what is still queued, when an interpreter ends. */
extern "C" int _TalEval_RunPendingCalls(TalInterpreterState *interp) {
    int rc = run_pending_calls(interp);
    _TalXI_RunWaitingReleases(interp);
    return rc;
}
