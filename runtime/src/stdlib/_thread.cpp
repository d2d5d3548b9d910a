/* The native _thread module: starting threads (start_new_thread, and
   start_joinable_thread with a handle to join), thread identities, the
   lock types of _thread_lock.cpp, thread-local objects of
   _thread_local.cpp, interrupt_main and the default excepthook of
   threading. A new thread enters the runtime through TalGILState_Ensure
   and leaves it, deleting its thread state, when its function returns.
   Built into libtalvo3.14 from runtime/src/stdlib. */
#include "stdlib/stdlib_module.h"
#include "stdlib/_thread_impl.h"
#include "internal/state.h"

#include <atomic>
#include <csignal>
#include <cstddef>
#include <new>

namespace {

/* Each interpreter's instance of the module has its own types. */
struct ThreadModuleState {
    // Filled by thread_make_types(). Functions reach the types through the module they are given,
    // so a lock or handle has the type of the interpreter it is made in.
    TalObject *lock_type;
    TalObject *rlock_type;
    TalObject *local_type;
    TalObject *handle_type;
    TalObject *excepthook_args_type;
};

ThreadModuleState *thread_state(TalObject *module) { return _TalStdlib_State<ThreadModuleState>(module); }

// Raised just before a thread is started and lowered when its function is over. It is one count
// for the process, shared by the module instances of all interpreters, and so has to be atomic.
std::atomic<long> thread_running_count{0};

/* ---- thread handles ------------------------------------------------------ */

/* What start_joinable_thread returns: the thread's identity and a lock held
   while the thread runs, which join() waits for. */
struct HandleObject {
    TalObject_HEAD
    unsigned long ident;
    // Acquired by handle_create() and released by handle_mark_done(), in general on different
    // threads, so it must be a plain lock without an owner.
    TalThread_type_lock running;
    std::atomic<bool> done;
};

HandleObject *as_handle(TalObject *op) { return reinterpret_cast<HandleObject *>(op); }

// Gives a handle whose lock is already held, as if its thread were running. The caller still has
// to set ident.
HandleObject *handle_create(TalObject *module) {
    auto *type = (TalTypeObject *)thread_state(module)->handle_type;
    auto *self = as_handle(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    // No constructor has run on memory from tp_alloc, so the atomic is constructed in place before
    // its first use.
    new (&self->done) std::atomic<bool>(false);
    self->running = TalThread_allocate_lock();
    if (self->running == nullptr || !TalThread_acquire_lock(self->running, NOWAIT_LOCK)) {
        Tal_DECREF(self);
        TalErr_SetString(TalExc_RuntimeError, "can't allocate lock");
        return nullptr;
    }
    return self;
}

// Both thread_run() and _set_done() may call this for the same handle. exchange() lets only the
// first caller see false, so the lock is released once. done is set before the release, so a
// joiner that wakes up finds is_done() true.
void handle_mark_done(HandleObject *self) {
    if (!self->done.exchange(true)) {
        TalThread_release_lock(self->running);
    }
}

void handle_dealloc(TalObject *op) {
    HandleObject *self = as_handle(op);
    TalTypeObject *type = Tal_TYPE(op);
    if (self->running != nullptr) {
        TalThread_free_lock(self->running);
    }
    type->tp_free(op);
    Tal_DECREF(type);
}

// Waits by taking the `running` lock, which comes free when the handle is marked done. The result
// is None both then and when the timeout runs out, so a caller with a timeout has to ask is_done()
// afterwards. A finished thread can be joined any number of times.
TalObject *handle_join(TalObject *op, TalObject *args, TalObject *kwargs) {
    static const char *keywords[] = {"timeout", nullptr};
    TalObject *timeout = Tal_None;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|O:join", (char **)keywords, &timeout)) {
        return nullptr;
    }
    HandleObject *self = as_handle(op);
    if (self->done.load()) {
        Tal_RETURN_NONE;
    }
    // A thread waiting for its own end would block for good. The test follows the one for done, so
    // a handle already marked done can be joined even from its own thread.
    if (self->ident == TalThread_get_thread_ident()) {
        TalErr_SetString(TalExc_RuntimeError, "Cannot join current thread");
        return nullptr;
    }
    // -1 waits without limit and 0 tries once. A timeout of 1.5 becomes 1500000, and a negative
    // one becomes 0 so that it is not taken for the endless wait.
    long long microseconds = -1;
    if (timeout != Tal_None) {
        TalTime_t t;
        if (_TalTime_FromSecondsObject(&t, timeout, _TalTime_ROUND_TIMEOUT) < 0) {
            return nullptr;
        }
        microseconds = t <= 0 ? 0 : _TalTime_AsMicroseconds(t, _TalTime_ROUND_TIMEOUT);
    }
    TalLockStatus status = thread_acquire_timed(self->running, microseconds);
    // thread_acquire_timed() must have set the exception for an interrupted wait, as none is set
    // here.
    if (status == TAL_LOCK_INTR) {
        return nullptr;
    }
    if (status == TAL_LOCK_ACQUIRED) {
        TalThread_release_lock(self->running); /* for other joiners */
    }
    Tal_RETURN_NONE;
}

TalObject *handle_is_done(TalObject *op, TalObject *) { return TalBool_FromLong(as_handle(op)->done.load()); }

// For a handle from _make_thread_handle() this is the one way to be marked done, because
// thread_run() does not get to see that handle.
TalObject *handle_set_done(TalObject *op, TalObject *) {
    handle_mark_done(as_handle(op));
    Tal_RETURN_NONE;
}

TalObject *handle_get_ident(TalObject *op, void *) { return TalLong_FromUnsignedLong(as_handle(op)->ident); }

TalObject *handle_repr(TalObject *op) {
    return TalUnicode_FromFormat("<%s object: ident=%lu>", Tal_TYPE(op)->tp_name, as_handle(op)->ident);
}

TalMethodDef handle_methods[] = {
    {"join", (TalCFunction)(void (*)(void))handle_join, METH_VARARGS | METH_KEYWORDS,
     "join(timeout=None): wait until the thread ends, at most timeout seconds."},
    {"is_done", handle_is_done, METH_NOARGS, "Whether the thread has ended."},
    {"_set_done", handle_set_done, METH_NOARGS, "Mark the thread ended."},
    {nullptr, nullptr, 0, nullptr},
};

TalGetSetDef handle_getset[] = {
    {"ident", handle_get_ident, nullptr, "The thread's identity.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalType_Slot handle_slots[] = {
    {Tal_tp_dealloc, (void *)handle_dealloc},
    {Tal_tp_repr, (void *)handle_repr},
    {Tal_tp_methods, handle_methods},
    {Tal_tp_getset, handle_getset},
    {0, nullptr},
};

// The GC flag is not needed: a number, a lock and a flag cannot refer to other objects.
TalType_Spec handle_spec = {
    "_thread._ThreadHandle",
    sizeof(HandleObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    handle_slots,
};

/* ---- starting threads ---------------------------------------------------- */

struct ThreadBoot {
    TalObject *func;
    TalObject *args;
    TalObject *kwargs;
    // A counted reference, but thread_boot_free() leaves it alone, because thread_run() needs the
    // handle after the rest is freed.
    HandleObject *handle;        /* or NULL */
    TalInterpreterState *interp; /* where the thread runs: the starter's */
    int daemon;                  /* 0: the interpreter waits for it at its end */
};

// Releases objects, so the caller must hold the runtime lock. thread_run() therefore calls it
// before giving up its thread state.
void thread_boot_free(ThreadBoot *boot) {
    Tal_DECREF(boot->func);
    Tal_DECREF(boot->args);
    Tal_XDECREF(boot->kwargs);
    TalMem_RawFree(boot);
}

void thread_run(void *raw) {
    auto *boot = static_cast<ThreadBoot *>(raw);
    /* The thread runs in the interpreter that started it. */
    TalInterpreterState *interp = boot->interp;
    // Copied out now, like interp, because the boot record is freed before they are used at the
    // end.
    bool joined = !boot->daemon;
    // No exception can be raised without a thread state, which leaves a fatal error as the way to
    // report this failure.
    TalThreadState *ts = TalThreadState_New(interp);
    if (ts == nullptr) {
        Tal_FatalError("Couldn't create thread-state for new thread");
    }
    // Registers the state as this thread's own, so that TalGILState_Ensure() in code called later
    // finds it and does not make another. Starting the counter at 1 keeps balanced Ensure and
    // Release pairs from reaching zero, which would delete the state while the thread still runs.
    pthread_setspecific(_TalRuntime.tstate_key, ts);
    ts->gilstate_counter = 1;
    // Waits for the runtime lock. Objects may be used from here until
    // TalThreadState_DeleteCurrent().
    TalEval_RestoreThread(ts);
    TalObject *result = TalObject_Call(boot->func, boot->args, boot->kwargs);
    if (result == nullptr) {
        // No caller is left to receive an exception. SystemExit and its subclasses end the thread
        // silently; others are reported together with func, so the boot record has to last until
        // after this.
        if (TalErr_ExceptionMatches(TalExc_SystemExit)) {
            TalErr_Clear();
        } else {
            TalErr_FormatUnraisable("Exception ignored in thread started by %R", boot->func);
        }
    } else {
        Tal_DECREF(result);
    }
    // The order matters from here on. The arguments are released and the count is lowered before
    // the handle is marked done, so a joiner that it wakes finds both settled. The handle's
    // reference goes after that, since it may be the last one and would free the lock still to be
    // released.
    HandleObject *handle = boot->handle;
    thread_boot_free(boot);
    thread_running_count--;
    if (handle != nullptr) {
        handle_mark_done(handle);
        Tal_DECREF(handle);
    }
    // Gives up the runtime lock along with the state, so no object may be touched afterwards. A
    // daemon thread does not touch interp again either, as the interpreter does not wait for it.
    TalThreadState_DeleteCurrent();
    if (joined) {
        interp->threads_to_join.fetch_sub(1); /* last: the ending interpreter may go on */
    }
}

/* Starts func(*args, **kwargs) in a new thread; -1 with an exception. */
int thread_start(TalObject *func, TalObject *args, TalObject *kwargs, HandleObject *handle, int daemon) {
    // The checks come while there is nothing to undo. Bad arguments are caught here because in the
    // new thread they could only be reported as unraisable.
    if (_TalInterpreterState_CheckThreads(daemon) < 0) {
        return -1;
    }
    if (!TalCallable_Check(func)) {
        TalErr_SetString(TalExc_TypeError, "first arg must be callable");
        return -1;
    }
    if (!TalTuple_Check(args)) {
        TalErr_SetString(TalExc_TypeError, "2nd arg must be a tuple");
        return -1;
    }
    if (kwargs != nullptr && !TalDict_Check(kwargs)) {
        TalErr_SetString(TalExc_TypeError, "optional 3rd arg must be a dictionary");
        return -1;
    }
    if (Tal_IsFinalizing()) {
        TalErr_SetString(TalExc_RuntimeError, "can't create new thread at interpreter shutdown");
        return -1;
    }
    auto *boot = static_cast<ThreadBoot *>(TalMem_RawMalloc(sizeof(ThreadBoot)));
    if (boot == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    TalInterpreterState *interp = _TalInterpreterState_GET();
    *boot = {Tal_NewRef(func), Tal_NewRef(args), (TalObject *)Tal_XNewRef(kwargs), handle, interp, daemon};
    if (!daemon) {
        // Raised before the thread exists, so that the matching fetch_sub() in thread_run() cannot
        // come first.
        interp->threads_to_join.fetch_add(1);
    }
    Tal_XINCREF(handle);
    thread_running_count++;
    unsigned long ident = TalThread_start_new_thread(thread_run, boot);
    // On failure thread_run() did not begin, so both counts, the handle's reference and the boot
    // record are undone here. After a success boot belongs to the thread, which may free it at its
    // end, so it must not be read here.
    if (ident == (unsigned long)-1) {
        if (!daemon) {
            interp->threads_to_join.fetch_sub(1);
        }
        thread_running_count--;
        Tal_XDECREF(handle);
        thread_boot_free(boot);
        TalErr_SetString(TalExc_RuntimeError, "can't start new thread");
        return -1;
    }
    if (handle != nullptr) {
        handle->ident = ident;
    }
    return 0;
}

// Starts a daemon thread. The handle serves only to carry the ident out of thread_start(); the
// thread has its own reference, so dropping this one does not affect it.
TalObject *thread_start_new_thread(TalObject *module, TalObject *args) {
    TalObject *func;
    TalObject *fargs;
    TalObject *kwargs = nullptr;
    if (!TalArg_UnpackTuple(args, "start_new_thread", 2, 3, &func, &fargs, &kwargs)) {
        return nullptr;
    }
    HandleObject *handle = handle_create(module);
    if (handle == nullptr) {
        return nullptr;
    }
    if (thread_start(func, fargs, kwargs, handle, 1) < 0) {
        Tal_DECREF(handle);
        return nullptr;
    }
    /* The ident is written by this thread, which holds the runtime lock the
       new thread needs before it can look. */
    TalObject *ident = TalLong_FromUnsignedLong(handle->ident);
    Tal_DECREF(handle);
    return ident;
}

TalObject *thread_start_joinable_thread(TalObject *module, TalObject *args, TalObject *kwargs) {
    static const char *keywords[] = {"function", "handle", "daemon", nullptr};
    TalObject *func;
    TalObject *given = Tal_None;
    int daemon = 1;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O|O$p:start_joinable_thread", (char **)keywords, &func,
                                      &given, &daemon)) {
        return nullptr;
    }
    if (given != Tal_None) {
        TalErr_SetString(TalExc_TypeError, "start_joinable_thread() makes its own handle");
        return nullptr;
    }
    HandleObject *handle = handle_create(module);
    if (handle == nullptr) {
        return nullptr;
    }
    // The function is called without arguments, but thread_start() insists on a tuple. The boot
    // record takes its own reference, so this one is released after a success too.
    TalObject *empty = TalTuple_New(0);
    if (empty == nullptr || thread_start(func, empty, nullptr, handle, daemon) < 0) {
        Tal_XDECREF(empty);
        Tal_DECREF(handle);
        return nullptr;
    }
    Tal_DECREF(empty);
    return (TalObject *)handle;
}

/* A handle for the calling (main) thread, which nobody joins. */
TalObject *thread_make_thread_handle(TalObject *module, TalObject *arg) {
    // The largest unsigned long is also the error mark, so TalErr_Occurred() has to decide.
    unsigned long ident = TalLong_AsUnsignedLong(arg);
    if (ident == (unsigned long)-1 && TalErr_Occurred()) {
        return nullptr;
    }
    // The handle starts as not done with its lock held. join() from another thread thus waits
    // until _set_done() is called, and join() from the thread with this ident raises RuntimeError.
    HandleObject *handle = handle_create(module);
    if (handle != nullptr) {
        handle->ident = ident;
    }
    return (TalObject *)handle;
}

/* ---- identities and small functions ---------------------------------------- */

TalObject *thread_get_ident(TalObject *, TalObject *) {
    return TalLong_FromUnsignedLong(TalThread_get_thread_ident());
}

TalObject *thread_get_native_id(TalObject *, TalObject *) {
    return TalLong_FromUnsignedLong(TalThread_get_thread_native_id());
}

TalObject *thread_get_main_thread_ident(TalObject *, TalObject *) {
    // Taken from the runtime and not from the current interpreter; without a main thread state the
    // answer is 0.
    TalThreadState *main_ts = _TalRuntime.main_tstate;
    return TalLong_FromUnsignedLong(main_ts != nullptr ? (unsigned long)main_ts->thread_id : 0);
}

TalObject *thread_count(TalObject *, TalObject *) { return TalLong_FromLong(thread_running_count.load()); }

TalObject *thread_allocate_lock(TalObject *module, TalObject *) {
    return TalObject_CallNoArgs(thread_state(module)->lock_type);
}

TalObject *thread_exit(TalObject *, TalObject *) {
    // In a thread started here, thread_run() clears this exception if nothing catches it before;
    // elsewhere it is an ordinary SystemExit.
    TalErr_SetNone(TalExc_SystemExit);
    return nullptr;
}

TalObject *thread_stack_size(TalObject *, TalObject *args) {
    Tal_ssize_t size = 0;
    if (!TalArg_ParseTuple(args, "|n:stack_size", &size)) {
        return nullptr;
    }
    size_t old = TalThread_get_stacksize();
    // size is 0 for both stack_size() and stack_size(0), so the argument count tells them apart:
    // the first only reads, the second goes on to set 0.
    if (TalTuple_GET_SIZE(args) == 0) {
        return TalLong_FromSize_t(old);
    }
    // Tested before the cast to size_t, which would turn -1 into a huge positive size.
    if (size < 0) {
        TalErr_SetString(TalExc_ValueError, "size must be 0 or a positive value");
        return nullptr;
    }
    if (TalThread_set_stacksize((size_t)size) != 0) {
        TalErr_SetString(TalExc_ValueError, "size not valid: 32768 bytes minimum");
        return nullptr;
    }
    return TalLong_FromSize_t(old);
}

TalObject *thread_interrupt_main(TalObject *, TalObject *args, TalObject *kwargs) {
    static const char *keywords[] = {"signum", nullptr};
    int signum = SIGINT;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|i:interrupt_main", (char **)keywords, &signum)) {
        return nullptr;
    }
    // This only notes the signal as arrived. Its handler runs later, in the main thread.
    if (TalErr_SetInterruptEx(signum) < 0) {
        TalErr_SetString(TalExc_ValueError, "signal number out of range");
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *thread_daemon_threads_allowed(TalObject *, TalObject *) {
    return TalBool_FromLong(_TalInterpreterState_GET()->config.allow_daemon_threads);
}

TalObject *thread_is_main_interpreter(TalObject *, TalObject *) {
    return TalBool_FromLong(_Tal_IsMainInterpreter(_TalInterpreterState_GET()));
}

/* ---- the default threading.excepthook ------------------------------------- */

int thread_write_stderr(TalObject *stream, TalObject *text) {
    // Takes over the reference to `text` and accepts null, so the result of a format call can be
    // passed straight in and its exception comes through as -1.
    if (text == nullptr) {
        return -1;
    }
    TalObject *r = TalObject_CallMethod(stream, "write", "O", text);
    Tal_DECREF(text);
    if (r == nullptr) {
        return -1;
    }
    Tal_DECREF(r);
    return 0;
}

TalObject *thread_excepthook(TalObject *module, TalObject *hook_args) {
    // The exact type is required because the four items are then read by position; a plain tuple
    // of four is refused.
    if (!Tal_IS_TYPE(hook_args, (TalTypeObject *)thread_state(module)->excepthook_args_type)) {
        TalErr_SetString(TalExc_TypeError, "_thread._excepthook argument type must be ExceptHookArgs");
        return nullptr;
    }
    TalObject *exc_type = TalStructSequence_GetItem(hook_args, 0);
    TalObject *exc_value = TalStructSequence_GetItem(hook_args, 1);
    TalObject *exc_tb = TalStructSequence_GetItem(hook_args, 2);
    TalObject *thread = TalStructSequence_GetItem(hook_args, 3);
    // Compared by identity, so a subclass of SystemExit goes on and is printed.
    if (exc_type == TalExc_SystemExit) {
        Tal_RETURN_NONE; /* a thread calling sys.exit() ends quietly */
    }
    TalObject *stream = TalSys_GetObject("stderr");
    if (stream == nullptr || stream == Tal_None) {
        Tal_RETURN_NONE;
    }
    // name stays null for a None thread or one without the attribute, and the header then shows
    // the calling thread's ident. Other errors from the lookup are passed on.
    TalObject *name = nullptr;
    if (thread != Tal_None && TalObject_GetOptionalAttrString(thread, "name", &name) < 0) {
        return nullptr;
    }
    TalObject *header = name != nullptr
                            ? TalUnicode_FromFormat("Exception in thread %S:\n", name)
                            : TalUnicode_FromFormat("Exception in thread %lu:\n", TalThread_get_thread_ident());
    Tal_XDECREF(name);
    if (thread_write_stderr(stream, header) < 0) {
        return nullptr;
    }
    // A failed flush is ignored and its exception cleared, so that TalErr_Display() starts with
    // none set. A failed write, by contrast, has already ended the hook with an error.
    TalObject *flushed = TalObject_CallMethod(stream, "flush", nullptr);
    Tal_XDECREF(flushed);
    TalErr_Clear();
    TalErr_Display(exc_type, exc_value, exc_tb);
    Tal_RETURN_NONE;
}

// The order is bound to thread_excepthook(), which reads items 0 to 3 by number. The 4 in the
// descriptor below must go with the number of fields shown.
TalStructSequence_Field excepthook_args_fields[] = {
    {"exc_type", "Exception type"},
    {"exc_value", "Exception value"},
    {"exc_traceback", "Exception traceback"},
    {"thread", "Thread"},
    {nullptr, nullptr},
};

TalStructSequence_Desc excepthook_args_desc = {
    "_thread._ExceptHookArgs",
    "ExceptHookArgs\n\nType used to pass arguments to threading.excepthook.",
    excepthook_args_fields,
    4,
};

TalMethodDef thread_methods[] = {
    {"start_new_thread", thread_start_new_thread, METH_VARARGS,
     "start_new_thread(function, args, kwargs=None) -> ident: run function(*args, **kwargs) in a new thread."},
    {"start_new", thread_start_new_thread, METH_VARARGS, "An obsolete name of start_new_thread()."},
    {"start_joinable_thread", (TalCFunction)(void (*)(void))thread_start_joinable_thread,
     METH_VARARGS | METH_KEYWORDS, "start_joinable_thread(function, handle=None, daemon=True) -> handle to join."},
    {"_make_thread_handle", thread_make_thread_handle, METH_O, "A handle for an already running thread."},
    {"get_ident", thread_get_ident, METH_NOARGS, "The calling thread's identity, a non-zero int."},
    {"get_native_id", thread_get_native_id, METH_NOARGS, "The operating system's id of the calling thread."},
    {"_get_main_thread_ident", thread_get_main_thread_ident, METH_NOARGS, "The main thread's identity."},
    {"_count", thread_count, METH_NOARGS, "How many threads started here are still running."},
    {"allocate_lock", thread_allocate_lock, METH_NOARGS, "A new lock object."},
    {"allocate", thread_allocate_lock, METH_NOARGS, "An obsolete name of allocate_lock()."},
    {"exit", thread_exit, METH_NOARGS, "Raise SystemExit, which ends the calling thread quietly."},
    {"exit_thread", thread_exit, METH_NOARGS, "An obsolete name of exit()."},
    {"stack_size", thread_stack_size, METH_VARARGS, "stack_size([size]) -> the stack size of new threads."},
    {"interrupt_main", (TalCFunction)(void (*)(void))thread_interrupt_main, METH_VARARGS | METH_KEYWORDS,
     "interrupt_main(signum=SIGINT): act as if the signal arrived in the main thread."},
    {"daemon_threads_allowed", thread_daemon_threads_allowed, METH_NOARGS, "Whether daemon threads may run."},
    {"_is_main_interpreter", thread_is_main_interpreter, METH_NOARGS, "Whether this is the main interpreter."},
    {"_excepthook", thread_excepthook, METH_O, "The default threading.excepthook: print the exception."},
    {nullptr, nullptr, 0, nullptr},
};

int thread_make_types(TalObject *module) {
    ThreadModuleState *state = thread_state(module);
    struct TypeEntry {
        TalObject **slot;
        TalType_Spec *spec;
    };
    // Holds the addresses of the state's fields, since the types do not exist yet. Each type is
    // stored as soon as it is made, so the state has it even if a later one fails.
    const TypeEntry entries[] = {
        {&state->lock_type, &thread_lock_spec},
        {&state->rlock_type, &thread_rlock_spec},
        {&state->local_type, &thread_local_spec},
        {&state->handle_type, &handle_spec},
    };
    for (const TypeEntry &entry : entries) {
        *entry.slot = TalType_FromModuleAndSpec(module, entry.spec, nullptr);
        if (*entry.slot == nullptr) {
            return -1;
        }
    }
    state->excepthook_args_type = (TalObject *)TalStructSequence_NewType(&excepthook_args_desc);
    if (state->excepthook_args_type == nullptr) {
        return -1;
    }
    // Copies the type pointers themselves, so it must come after all types are made. "LockType"
    // and "lock" name the same type.
    const struct {
        const char *name;
        TalObject *type;
    } names[] = {
        {"LockType", state->lock_type},        {"lock", state->lock_type},
        {"RLock", state->rlock_type},          {"_local", state->local_type},
        {"_ThreadHandle", state->handle_type}, {"_ExceptHookArgs", state->excepthook_args_type},
    };
    for (const auto &entry : names) {
        if (TalModule_AddObjectRef(module, entry.name, entry.type) < 0) {
            return -1;
        }
    }
    return 0;
}

int thread_exec(TalObject *module) {
    // The functions are added here because the module definition below has null in the place of
    // its method table.
    if (TalModule_AddFunctions(module, thread_methods) < 0 || thread_make_types(module) < 0) {
        return -1;
    }
    // TAL_TIMEOUT_MAX is in microseconds; the factor gives seconds, the unit in which join() takes
    // its timeout.
    double timeout_max = (double)TAL_TIMEOUT_MAX * 1e-6;
    // TalModule_Add() takes over the float's reference and accepts null, so a failed conversion
    // needs no test of its own. `error` is RuntimeError itself, so catching either name catches
    // both.
    if (TalModule_Add(module, "TIMEOUT_MAX", TalFloat_FromDouble(timeout_max)) < 0 ||
        TalModule_AddObjectRef(module, "error", TalExc_RuntimeError) < 0) {
        return -1;
    }
    return 0;
}

TalModuleDef_Slot thread_slots[] = TAL_STDLIB_SLOTS(thread_exec);

TalModuleDef thread_module = {
    TalModuleDef_HEAD_INIT,
    "_thread",
    "Threads and locks at the lowest level; the threading module builds on it.",
    sizeof(ThreadModuleState),
    nullptr,
    thread_slots,
    _TalStdlib_StateTraverse,
    _TalStdlib_StateClear,
    _TalStdlib_StateFree,
};

}  // namespace

// Returns just the definition; thread_exec() runs later on each module made from it. A second
// interpreter thus gets a second set of types, while thread_running_count stays shared.
extern "C" TalObject *TalInit__thread(void) { return TalModuleDef_Init(&thread_module); }
