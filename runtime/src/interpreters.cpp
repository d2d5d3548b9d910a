/* Sub-interpreters: making and ending them through every creation path,
   their settings, ids and id references, at-exit callbacks and the
   refusals of isolated interpreters.

   Every interpreter has its own module table with its own sys, builtins
   and __main__, its own codec registry, collector record, audit hooks,
   at-exit callbacks and pending-call queue; static types, immortal objects
   and the native audit hooks are shared by the whole process. An
   interpreter made with runtime_lock 2 has a runtime lock of its own,
   embedded in its state (`_gil`); the others share the main one. Ending an
   interpreter waits for its threads that are not daemons, runs its exit
   callbacks, empties its module table and collects its garbage before its
   state is freed. */
#include "internal/state.h"
#include "internal/freelist.h"
#include "internal/talmem_pool.h"
#include "run/run.h"
#include "vm/vm.h"

#include <pthread.h>
#include <cstring>

// Making an interpreter goes through new_interpreter: it vets the settings, links a state, gives
// it an allocator and a thread state, and on request swaps that thread state in to build the
// modules. Tal_EndInterpreter reverses this with the ending thread state current: exit callbacks,
// pending calls, objects, per-interpreter tables, the lock, and last interp_free, which unlinks
// and frees the state. The interpreter list, the id counts and the next id are read and written
// here under interpreters_mutex, while running_main is handled with atomics. The two error classes
// start null, so _TalInterpreters_Init has to run before an id lookup or a claim can raise them.
TalObject *_TalExc_InterpreterError = nullptr;
TalObject *_TalExc_InterpreterNotFoundError = nullptr;

extern "C" {
int _TalSys_Create(TalInterpreterState *interp);
int _TalBuiltins_Create(TalInterpreterState *interp);
void _TalInterp_WaitForThreads(TalInterpreterState *interp);
void _TalInterp_RunTalvoAtExit(TalInterpreterState *interp);
}

// Node of a per-interpreter linked list. TalUnstable_AtExit pushes at the head, so callbacks run
// newest first.
struct _tal_interp_atexit {
    struct _tal_interp_atexit *next;
    void (*func)(void *);
    void *data;
};

namespace {

/* ---- settings ---------------------------------------------------------------- */

struct ConfigField {
    const char *name;
    // A pointer to member lets one table drive both the reading of a dict into the record and the
    // writing of the record to a dict. It fits int fields only.
    int TalInterpreterConfig::*field;
};

const ConfigField kConfigFields[] = {
    {"shared_allocator", &TalInterpreterConfig::shared_allocator},
    {"allow_fork", &TalInterpreterConfig::allow_fork},
    {"allow_exec", &TalInterpreterConfig::allow_exec},
    {"allow_threads", &TalInterpreterConfig::allow_threads},
    {"allow_daemon_threads", &TalInterpreterConfig::allow_daemon_threads},
    {"check_extensions", &TalInterpreterConfig::check_extensions},
    {"runtime_lock", &TalInterpreterConfig::runtime_lock},
};

/* Reads the keys of `dict` into the record; with `all`, each of the seven
   must be there and nothing else. */
int config_from_dict(TalInterpreterConfig *config, TalObject *dict, bool all) {
    // Shared by the strict and the updating reader. It checks key names and value types but not
    // whether the values fit together; config_problem does that when an interpreter is made.
    if (!TalDict_Check(dict)) {
        TalErr_Format(TalExc_TypeError, "expected a dict, got %.100s", Tal_TYPE(dict)->tp_name);
        return -1;
    }
    // Work goes on in a copy that is stored after the last check, so a bad key or value leaves the
    // caller's record as it was.
    TalInterpreterConfig result = *config;
    Tal_ssize_t found = 0;
    for (const ConfigField &f : kConfigFields) {
        TalObject *value = TalDict_GetItemString(dict, f.name);
        if (value == nullptr) {
            // A null value means either an absent key or a failed lookup; the pending exception
            // tells them apart.
            if (TalErr_Occurred()) return -1;
            if (all) {
                TalErr_Format(TalExc_ValueError, "missing config key '%s'", f.name);
                return -1;
            }
            continue;
        }
        found++;
        if (!TalLong_Check(value)) {
            TalErr_Format(TalExc_TypeError, "config key '%s' must be an int, not %.100s", f.name,
                          Tal_TYPE(value)->tp_name);
            return -1;
        }
        int v = TalLong_AsInt(value);
        // -1 is also a valid int, so it counts as a failure only with an exception pending.
        if (v == -1 && TalErr_Occurred()) return -1;
        result.*f.field = v;
    }
    // Matched keys are counted against the dict's size, so unknown keys cost a scan only when
    // there are some. With {"allow_fork": 1, "x": 2}, found is 1 and the size is 2, and the scan
    // below names 'x'.
    if (found != TalDict_GET_SIZE(dict)) {
        /* Name the first key that is not a setting. */
        Tal_ssize_t pos = 0;
        TalObject *key, *value;
        while (TalDict_Next(dict, &pos, &key, &value)) {
            bool known = false;
            // A key that is not a str leaves name null, matches no setting and is reported as
            // unsupported.
            const char *name = TalUnicode_Check(key) ? TalUnicode_AsUTF8(key) : nullptr;
            if (name == nullptr && TalErr_Occurred()) return -1;
            for (const ConfigField &f : kConfigFields) {
                known = known || (name != nullptr && strcmp(name, f.name) == 0);
            }
            if (!known) {
                TalErr_Format(TalExc_ValueError, "unsupported config key %R", key);
                return -1;
            }
        }
    }
    *config = result;
    return 0;
}

/* The text of a refused setting, or NULL when the record can be used. */
const char *config_problem(const TalInterpreterConfig *config) {
    // Runs before anything is allocated, so a refusal needs no cleanup. The texts are literals
    // because TalStatus keeps just the pointer.
    if (config->runtime_lock < 0 || config->runtime_lock > TalInterpreterConfig_OWN_LOCK) {
        return "invalid interpreter config 'runtime_lock' value";
    }
    // The two settings are tied: runtime_lock 2 passes with shared_allocator 0 and is refused with
    // shared_allocator 1. The other lock values accept either.
    if (config->runtime_lock == TalInterpreterConfig_OWN_LOCK && config->shared_allocator) {
        return "an interpreter with its own runtime lock needs its own object allocator";
    }
    if (config->allow_daemon_threads && !config->allow_threads) {
        return "daemon threads need threads";
    }
    return nullptr;
}

/* ---- making an interpreter ------------------------------------------------------ */

/* The objects of a new interpreter, made with its thread state current. */
int interp_init_objects(TalInterpreterState *interp) {
    // A failure at any step here leaves the objects made so far in the interpreter's fields. The
    // caller then runs Tal_EndInterpreter, which releases them, so nothing is undone locally.
    interp->modules = TalDict_New();
    interp->dict = TalDict_New();
    if (interp->modules == nullptr || interp->dict == nullptr) {
        return -1;
    }
    if (_TalBuiltins_Create(interp) < 0 || _TalSys_Create(interp) < 0 || _TalRun_InitInterpreter() < 0 ||
        _TalVM_InitInterpreter(interp, 1) < 0) {
        return -1;
    }
    // Called so that the main module exists from the start; the returned reference is not needed
    // and is given back.
    TalObject *main = _TalRun_MainModule();
    if (main == nullptr) {
        return -1;
    }
    Tal_DECREF(main);
    return 0;
}

void interp_free(TalInterpreterState *interp);

/* The evaluation loop readies its types, and the main interpreter's parts,
   on first use; that first use happens in the main interpreter, before a
   second one could race for it. */
int vm_ready_in_main(void) {
    if (_tal_vm_ready) return 0;
    TalInterpreterState *main = _TalRuntime.interpreter_main;
    TalThreadState *current = _tal_current_tstate;
    if (current != nullptr) {
        // From another interpreter this returns 0 without readying anything, so 0 means "no
        // failure" rather than "ready".
        return current->interp == main ? _TalVM_InitTypes() : 0;
    }
    /* No thread state, but the main lock held (swapped out to make one). */
    TalThreadState *holder = main->gil->holder;
    // The lock must be held by this very thread and its holder must belong to the main
    // interpreter; otherwise there is no thread state that could be lent to the type set-up.
    if (!_TalState_LockHeldHere(main->gil) || holder == nullptr || holder->interp != main) return 0;
    // The holder is made current just for the call, and the null is put back afterwards so the
    // caller finds its thread state still swapped out.
    _tal_current_tstate = holder;
    int rc = _TalVM_InitTypes();
    _tal_current_tstate = nullptr;
    return rc;
}

/* Makes an interpreter with its first thread state, which is left current
   (the caller's one is given up, its lock handed over when the two differ).
   On failure the caller's thread state is current again. */
TalStatus new_interpreter(TalThreadState **tstate_p, const TalInterpreterConfig *config, long whence,
                          bool with_objects) {
    *tstate_p = nullptr;
    if (!_TalRuntime.initialized) {
        return TalStatus_Error("the runtime is not initialized");
    }
    if (vm_ready_in_main() < 0) {
        // The failure is reported through the returned status, so no exception may stay pending
        // beside it.
        TalErr_Clear();
        return TalStatus_Error("cannot ready the evaluation loop");
    }
    if (const char *problem = config_problem(config)) {
        return TalStatus_Error(problem);
    }
    // The state is on the runtime's list from here on, so later failures must go through
    // interp_free, which unlinks it, and not just release the memory.
    TalInterpreterState *interp = _TalInterpreterState_NewWith(config, whence);
    if (interp == nullptr) {
        return TalStatus_Error("out of memory for a new interpreter");
    }
    // The allocator is attached before the first thread state and the first objects are made. If
    // it cannot be made, obmalloc stays null and interp_free skips it.
    if (!config->shared_allocator && (interp->obmalloc = _TalMemPool_NewState()) == nullptr) {
        interp_free(interp);
        return TalStatus_Error("out of memory for a new object allocator");
    }
    TalThreadState *ts = TalThreadState_New(interp);
    if (ts == nullptr) {
        interp_free(interp);
        return TalStatus_Error("out of memory for a new thread state");
    }
    // Without objects the function returns before the swap: the new thread state is not current
    // and ready is not set. TalInterpreterState_New relies on this to delete the thread state at
    // once.
    if (!with_objects) {
        *tstate_p = ts;
        return TalStatus_Ok();
    }
    TalThreadState *save = TalThreadState_Swap(ts);
    if (interp_init_objects(interp) < 0) {
        // The exception belongs to the new thread state, so it is printed before that goes away.
        // Tal_EndInterpreter needs ts current, which it still is, and leaves no thread state
        // current, hence the swap back to the caller's.
        TalErr_Print();
        Tal_EndInterpreter(ts);
        TalThreadState_Swap(save);
        return TalStatus_Error("failed to make the interpreter's modules");
    }
    // Set last, because Tal_EndInterpreter uses it to decide whether there are threads to wait for
    // and Talvo-level exit callbacks to run.
    interp->ready = 1;
    *tstate_p = ts;
    return TalStatus_Ok();
}

/* Unlinks an interpreter with no thread states left and frees it. */
void interp_free(TalInterpreterState *interp) {
    pthread_mutex_lock(&_TalRuntime.interpreters_mutex);
    // p points at the link that leads to the current entry, so removing the head needs no case of
    // its own.
    for (TalInterpreterState **p = &_TalRuntime.interpreters_head; *p != nullptr; p = &(*p)->next) {
        if (*p == interp) {
            *p = interp->next;
            break;
        }
    }
    pthread_mutex_unlock(&_TalRuntime.interpreters_mutex);
    // The loop ends because deleting a thread state takes it off threads_head. Tal_EndInterpreter
    // leaves its own thread state to this loop.
    while (interp->threads_head != nullptr) {
        TalThreadState *ts = interp->threads_head;
        TalThreadState_Clear(ts);
        TalThreadState_Delete(ts);
    }
    pthread_mutex_destroy(&interp->pending_mutex);
    if (interp->obmalloc != nullptr) {
        // The result is ignored: when blocks are still in use the pool keeps its state by itself,
        // and the interpreter can go regardless.
        _TalMemPool_FiniState(interp->obmalloc);
    }
    // Only an embedded lock is destroyed. A shared one is still used by other interpreters, and no
    // thread may hold the embedded one by now.
    if (interp->gil == &interp->_gil) {
        pthread_mutex_destroy(&interp->_gil.mutex);
        pthread_cond_destroy(&interp->_gil.cond);
    }
    TalMem_RawFree(interp);
}

/* Drops the objects an interpreter holds, its modules first. */
void interp_clear_objects(TalInterpreterState *interp) {
    _TalVM_FiniInterpreterMonitoring(interp);
    if (interp->modules != nullptr) {
        /* Modules go newest first, builtins and sys last. */
        TalObject *keys = TalDict_Keys(interp->modules);
        // Walks a snapshot of the keys backwards, so deleting from the table does not disturb it.
        // For keys sys, builtins, __main__, a, it removes a and then __main__. Without a key list
        // the index starts at -1 and the loop is skipped.
        for (Tal_ssize_t i = keys != nullptr ? TalList_GET_SIZE(keys) - 1 : -1; i >= 0; i--) {
            TalObject *name = TalList_GET_ITEM(keys, i);
            const char *text = TalUnicode_Check(name) ? TalUnicode_AsUTF8(name) : nullptr;
            if (text != nullptr && (strcmp(text, "sys") == 0 || strcmp(text, "builtins") == 0)) continue;
            // A module may have been removed already while an earlier one was torn down, so a
            // failed delete is dropped and the walk goes on.
            if (TalDict_DelItem(interp->modules, name) < 0) TalErr_Clear();
        }
        Tal_XDECREF(keys);
        TalErr_Clear();
        // Collects while sys and builtins are still in the table, so finalizers of the removed
        // modules can use them. The rest of the table is emptied afterwards.
        TalGC_Collect();
        TalDict_Clear(interp->modules);
    }
    // Holds the addresses of the fields, so that Tal_CLEAR nulls the interpreter's own pointers.
    // The module table comes last, so it still exists while the other objects are released.
    TalObject **owned[] = {&interp->sysdict,
                           &interp->builtins,
                           &interp->dict,
                           &interp->importlib,
                           &interp->codec_search_path,
                           &interp->codec_search_cache,
                           &interp->codec_error_registry,
                           &interp->audit_hooks,
                           &interp->atexit_callbacks,
                           &interp->modules_by_index,
                           &interp->modules};
    for (TalObject **slot : owned) {
        Tal_CLEAR(*slot);
    }
    TalGC_Collect();
    // Finalizers run by the first pass can make more objects unreachable; the second pass picks
    // those up.
    TalGC_Collect();
    /* Objects freed from here on go straight back to the allocator. */
    _TalFreeLists_Close(interp);
}

}  // namespace

/* ---- the settings as dicts --------------------------------------------------------- */

int _TalInterpreterConfig_InitFromDict(TalInterpreterConfig *config, TalObject *dict) {
    // The zeros never reach the caller: with every key required, success overwrites all fields,
    // and failure leaves config alone.
    TalInterpreterConfig fresh = {};
    if (config_from_dict(&fresh, dict, true) < 0) return -1;
    *config = fresh;
    return 0;
}

int _TalInterpreterConfig_UpdateFromDict(TalInterpreterConfig *config, TalObject *dict) {
    // Keys that are absent keep the value the record already has.
    return config_from_dict(config, dict, false);
}

int _TalInterpreterConfig_InitFromState(TalInterpreterConfig *config, TalInterpreterState *interp) {
    *config = interp->config;
    return 0;
}

// The dict holds every setting under its table name, so _TalInterpreterConfig_InitFromDict can
// read it back.
TalObject *_TalInterpreterConfig_AsDict(TalInterpreterConfig *config) {
    TalObject *dict = TalDict_New();
    if (dict == nullptr) return nullptr;
    for (const ConfigField &f : kConfigFields) {
        TalObject *v = TalLong_FromLong(config->*f.field);
        if (v == nullptr || TalDict_SetItemString(dict, f.name, v) < 0) {
            // v is null when making the int failed and valid when storing it failed, so the
            // release has to accept both.
            Tal_XDECREF(v);
            Tal_DECREF(dict);
            return nullptr;
        }
        Tal_DECREF(v);
    }
    return dict;
}

/* ---- start-up status ----------------------------------------------------------------- */

TalStatus TalStatus_Ok(void) { return TalStatus{TalStatus::_TalStatus_TYPE_OK, nullptr, nullptr, 0}; }

// The message is kept as a pointer, not copied, so it must outlive the status. func stays null.
TalStatus TalStatus_Error(const char *err_msg) {
    return TalStatus{TalStatus::_TalStatus_TYPE_ERROR, nullptr, err_msg, 0};
}

// True for an exit request as well as for an error, while TalStatus_IsError is true for errors
// alone.
int TalStatus_Exception(TalStatus status) { return status._type != TalStatus::_TalStatus_TYPE_OK; }
int TalStatus_IsError(TalStatus status) { return status._type == TalStatus::_TalStatus_TYPE_ERROR; }

void _TalErr_SetFromTalStatus(TalStatus status) {
    if (status._type == TalStatus::_TalStatus_TYPE_EXIT) {
        TalErr_Format(TalExc_SystemExit, "%d", status.exitcode);
        return;
    }
    const char *msg = status.err_msg != nullptr ? status.err_msg : "unknown start-up failure";
    // A status with func "f" and message "m" gives "f: m"; those from TalStatus_Error have no func
    // and give the message alone.
    if (status.func != nullptr) {
        TalErr_Format(TalExc_RuntimeError, "%s: %s", status.func, msg);
    } else {
        TalErr_SetString(TalExc_RuntimeError, msg);
    }
}

/* ---- the creation paths ------------------------------------------------------------------ */

TalThreadState *Tal_NewInterpreter(void) {
    TalInterpreterConfig config = _TalInterpreterConfig_LEGACY_INIT;
    TalThreadState *ts;
    TalStatus status = new_interpreter(&ts, &config, _TalInterpreterState_WHENCE_LEGACY_CAPI, true);
    // The reason for a failure is dropped: the caller gets null and no exception made from the
    // status.
    return TalStatus_Exception(status) ? nullptr : ts;
}

TalStatus Tal_NewInterpreterFromConfig(TalThreadState **tstate_p, const TalInterpreterConfig *config) {
    return new_interpreter(tstate_p, config, _TalInterpreterState_WHENCE_CAPI, true);
}

TalInterpreterState *TalInterpreterState_New(void) {
    TalInterpreterConfig config = _TalInterpreterConfig_LEGACY_INIT;
    TalThreadState *ts;
    TalStatus status = new_interpreter(&ts, &config, _TalInterpreterState_WHENCE_UNKNOWN, false);
    if (TalStatus_Exception(status)) {
        _TalErr_SetFromTalStatus(status);
        return nullptr;
    }
    TalInterpreterState *interp = ts->interp;
    // This thread state was never swapped in, so the caller's current one is untouched and the
    // interpreter is returned with no threads.
    TalThreadState_Delete(ts);
    return interp;
}

void TalInterpreterState_Clear(TalInterpreterState *interp) {
    TalThreadState *ts = TalThreadState_New(interp);
    if (ts == nullptr) {
        Tal_FatalError("TalInterpreterState_Clear: out of memory");
    }
    // Releasing objects can run code that needs a current thread state of the interpreter they
    // belong to, so a temporary one is swapped in. It is cleared while current and deleted once
    // the caller's is back.
    TalThreadState *save = TalThreadState_Swap(ts);
    interp_clear_objects(interp);
    TalThreadState_Clear(ts);
    TalThreadState_Swap(save);
    TalThreadState_Delete(ts);
}

void TalInterpreterState_Delete(TalInterpreterState *interp) {
    if (interp == _TalRuntime.interpreter_main) {
        Tal_FatalError("TalInterpreterState_Delete: the main interpreter");
    }
    // These tables hang off the interpreter, so they are taken down before interp_free releases
    // its memory. The objects are expected to be gone by then, through TalInterpreterState_Clear.
    _TalXI_ClearRegistry(interp);
    _TalGC_FiniInterpreter(interp);
    _TalUnicode_FiniInterpreter(interp);
    interp_free(interp);
}

TalInterpreterState *_TalXI_NewInterpreter(TalInterpreterConfig *config, long *whence_p, TalThreadState **tstate_p,
                                           TalThreadState **save_tstate_p) {
    TalInterpreterConfig defaults = _TalInterpreterConfig_INIT;
    long whence = whence_p != nullptr ? *whence_p : _TalInterpreterState_WHENCE_XI;
    if (whence < _TalInterpreterState_WHENCE_UNKNOWN || whence > _TalInterpreterState_WHENCE_STDLIB) {
        TalErr_Format(TalExc_ValueError, "unsupported whence %ld", whence);
        return nullptr;
    }
    // Read before the call, because new_interpreter leaves its own thread state current.
    TalThreadState *save = _tal_current_tstate;
    TalThreadState *ts;
    TalStatus status = new_interpreter(&ts, config != nullptr ? config : &defaults, whence, true);
    if (TalStatus_Exception(status)) {
        _TalErr_SetFromTalStatus(status);
        return nullptr;
    }
    TalInterpreterState *interp = ts->interp;
    if (tstate_p != nullptr) {
        *tstate_p = ts;
        // Handed out only together with the new thread state, which stays current. Without
        // tstate_p the switch back happens below and save_tstate_p is not written.
        if (save_tstate_p != nullptr) *save_tstate_p = save;
        return interp;
    }
    /* The first thread state is not kept: visits bring their own. */
    TalThreadState_Clear(ts);
    // The order is clear, switch away, delete, so the thread state being deleted is not the
    // current one.
    TalThreadState_Swap(save);
    TalThreadState_Delete(ts);
    // Swapping to no thread state leaves the lock held by this thread, so it has to be dropped
    // explicitly.
    if (save == nullptr) {
        _TalState_DropLock(interp->gil);
    }
    return interp;
}

void _TalXI_EndInterpreter(TalInterpreterState *interp, TalThreadState *tstate, TalThreadState **save_tstate_p) {
    // A thread state passed in by the caller takes precedence as the one to return to; without
    // that argument, the one displaced by a swap below is used. If tstate is already current and
    // nothing was passed, the function ends with no current thread state.
    TalThreadState *save = save_tstate_p != nullptr ? *save_tstate_p : nullptr;
    if (tstate == nullptr) {
        tstate = TalThreadState_New(interp);
        if (tstate == nullptr) {
            Tal_FatalError("_TalXI_EndInterpreter: out of memory");
        }
        TalThreadState *prev = TalThreadState_Swap(tstate);
        if (save_tstate_p == nullptr) save = prev;
    } else if (tstate != _tal_current_tstate) {
        TalThreadState *prev = TalThreadState_Swap(tstate);
        if (save_tstate_p == nullptr) save = prev;
    }
    Tal_EndInterpreter(tstate);
    if (save != nullptr) {
        TalThreadState_Swap(save);
    }
}

/* ---- ending ------------------------------------------------------------------------------------ */

void Tal_EndInterpreter(TalThreadState *ts) {
    if (ts != _tal_current_tstate) {
        Tal_FatalError("Tal_EndInterpreter: thread is not current");
    }
    TalInterpreterState *interp = ts->interp;
    if (interp == _TalRuntime.interpreter_main) {
        Tal_FatalError("Tal_EndInterpreter: the main interpreter");
    }
    if (ts->current_frame != nullptr) {
        Tal_FatalError("Tal_EndInterpreter: thread still has a frame");
    }
    // A creation that failed half way arrives here with ready unset, and has no threads or
    // Talvo-level callbacks to deal with.
    if (interp->ready) {
        _TalInterp_WaitForThreads(interp);
        /* Threads started without the threading module, too. */
        while (interp->threads_to_join.load() > 0) {
            // Polls once per millisecond (1000000 ns) with the lock released; holding it would
            // keep the awaited threads from finishing.
            Tal_BEGIN_ALLOW_THREADS;
            struct timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
            Tal_END_ALLOW_THREADS;
        }
        _TalInterp_RunTalvoAtExit(interp);
    }
    // Native callbacks run after the Talvo-level ones and while the modules still exist. Pending
    // calls follow, so calls queued by a callback are run too.
    _TalInterpreters_RunAtExit(interp);
    if (_TalEval_RunPendingCalls(interp) < 0) {
        TalErr_FormatUnraisable("Exception ignored in a pending call of an ending interpreter");
    }
    interp->finalizing = 1;
    for (TalThreadState *other = interp->threads_head; other != nullptr; other = other->next) {
        // Other thread states with status 0 are tolerated and freed later by interp_free; any
        // other status is fatal, since that thread would be left with freed memory.
        if (other != ts && other->status != 0) {
            Tal_FatalError("Tal_EndInterpreter: not the last thread");
        }
    }
    interp_clear_objects(interp);
    _TalXI_ClearRegistry(interp);
    /* Classes registered for sharing were roots until now: what only they
       kept alive is garbage. */
    TalGC_Collect();
    TalThreadState_Clear(ts);
    _TalType_FiniInterpreter(interp);
    _TalGC_FiniInterpreter(interp);
    _TalUnicode_FiniInterpreter(interp);
    // Reset by hand instead of with a swap, since the lock is dropped separately below.
    _tal_current_tstate = nullptr;
    // The thread-specific slot would otherwise keep pointing at a thread state that interp_free is
    // about to delete.
    if (pthread_getspecific(_TalRuntime.tstate_key) == ts) {
        pthread_setspecific(_TalRuntime.tstate_key, nullptr);
    }
    // Must come before interp_free, which destroys the mutex when the lock is embedded in the
    // interpreter.
    _TalState_DropLock(interp->gil);
    interp_free(interp);
}

/* ---- at-exit callbacks --------------------------------------------------------------------------- */

int TalUnstable_AtExit(TalInterpreterState *interp, void (*func)(void *), void *data) {
    // Raw memory keeps the entry independent of the interpreter's object allocator;
    // _TalInterpreters_RunAtExit frees it the same way.
    auto *entry = static_cast<_tal_interp_atexit *>(TalMem_RawMalloc(sizeof(_tal_interp_atexit)));
    if (entry == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    *entry = {interp->atexit_native, func, data};
    interp->atexit_native = entry;
    return 0;
}

void _TalInterpreters_RunAtExit(TalInterpreterState *interp) {
    // The head is read afresh each time and unlinked before its callback runs, so a callback may
    // register another one, which runs next. Registering A and then B runs B, then A.
    while (interp->atexit_native != nullptr) {
        _tal_interp_atexit *entry = interp->atexit_native;
        interp->atexit_native = entry->next;
        entry->func(entry->data);
        TalMem_RawFree(entry);
    }
}

/* ---- ids ------------------------------------------------------------------------------------------- */

int _TalInterpreters_Init(void) {
    _TalType_ImmortalizeStaticBuiltins();
    _TalUnicode_ImmortalizeInterned();
    // The order matters: a null base stands for _TalExc_InterpreterError, which the first round
    // has filled by the time the second class is made.
    struct {
        TalObject **slot;
        const char *name;
        TalObject *base;
    } const classes[] = {
        {&_TalExc_InterpreterError, "interpreters.InterpreterError", TalExc_RuntimeError},
        {&_TalExc_InterpreterNotFoundError, "interpreters.InterpreterNotFoundError", nullptr},
    };
    for (const auto &c : classes) {
        // Classes made by an earlier call are kept, so calling this again does not replace them.
        if (*c.slot != nullptr) continue;
        TalObject *cls =
            TalErr_NewException(c.name, c.base != nullptr ? c.base : _TalExc_InterpreterError, nullptr);
        if (cls == nullptr) return -1;
        /* Shared by every interpreter, so never counted. */
        _TalType_SetShared((TalTypeObject *)cls);
        *c.slot = cls;
    }
    return 0;
}

TalInterpreterState *_TalInterpreterState_LookUpID(int64_t id) {
    TalInterpreterState *found = nullptr;
    // The mutex covers the walk alone, and the error is raised after it is released. The returned
    // pointer carries no id reference; _TalInterpreterState_IDIncref takes one.
    pthread_mutex_lock(&_TalRuntime.interpreters_mutex);
    for (TalInterpreterState *i = _TalRuntime.interpreters_head; i != nullptr; i = i->next) {
        if (i->id == id) {
            found = i;
            break;
        }
    }
    pthread_mutex_unlock(&_TalRuntime.interpreters_mutex);
    if (found == nullptr) {
        TalErr_Format(_TalExc_InterpreterNotFoundError, "unrecognized interpreter ID %lld", (long long)id);
    }
    return found;
}

int64_t _TalInterpreterState_ObjectToID(TalObject *idobj) {
    if (!TalIndex_Check(idobj)) {
        TalErr_Format(TalExc_TypeError, "interpreter ID must be an int, got %.100s", Tal_TYPE(idobj)->tp_name);
        return -1;
    }
    TalObject *n = TalNumber_Index(idobj);
    if (n == nullptr) return -1;
    int overflow = 0;
    // A value outside the range of long long raises nothing here and sets overflow to its sign. So
    // 2**70 ends in OverflowError, while -2**70 joins -1 in the ValueError below.
    long long id = TalLong_AsLongLongAndOverflow(n, &overflow);
    Tal_DECREF(n);
    if (id == -1 && TalErr_Occurred()) return -1;
    if (overflow > 0) {
        TalErr_Format(TalExc_OverflowError, "interpreter ID too large");
        return -1;
    }
    if (id < 0 || overflow < 0) {
        TalErr_Format(TalExc_ValueError, "interpreter ID must be a non-negative int, got %R", idobj);
        return -1;
    }
    return id;
}

TalInterpreterState *_TalInterpreterState_LookUpIDObject(TalObject *idobj) {
    int64_t id = _TalInterpreterState_ObjectToID(idobj);
    // Valid ids are never negative, so a negative result means the conversion has already set an
    // exception.
    return id < 0 ? nullptr : _TalInterpreterState_LookUpID(id);
}

TalObject *_TalInterpreterState_GetIDObject(TalInterpreterState *interp) {
    return TalLong_FromLongLong(interp->id);
}

long _TalInterpreterState_GetWhence(TalInterpreterState *interp) { return interp->whence; }
int _TalInterpreterState_IsReady(TalInterpreterState *interp) { return interp->ready; }
TalInterpreterState *_TalInterpreterState_Main(void) { return _TalRuntime.interpreter_main; }
// An own lock is recognised by address: gil points either at the lock embedded in this state or at
// a shared one.
int _TalInterpreterState_HasOwnLock(TalInterpreterState *interp) { return interp->gil == &interp->_gil; }

int64_t _TalInterpreterState_NextID(void) {
    // Reads the counter without advancing it, so the number is a forecast that another creation
    // may use up first.
    pthread_mutex_lock(&_TalRuntime.interpreters_mutex);
    int64_t next = _TalRuntime.next_interpreter_id;
    pthread_mutex_unlock(&_TalRuntime.interpreters_mutex);
    return next;
}

int _TalInterpreterState_IsRunningMain(TalInterpreterState *interp) {
    return __atomic_load_n(&interp->running_main, __ATOMIC_ACQUIRE) != nullptr;
}

int _TalInterpreterState_SetRunningMain(TalInterpreterState *interp) {
    TalThreadState *ts = _tal_current_tstate;
    if (ts == nullptr || ts->interp != interp) {
        TalErr_SetString(TalExc_RuntimeError, "the current thread state does not belong to the interpreter");
        return -1;
    }
    TalThreadState *expected = nullptr;
    // Claims the interpreter in one atomic step from null to ts, so of two threads trying at once
    // one succeeds and the other gets InterpreterError.
    if (!__atomic_compare_exchange_n(&interp->running_main, &expected, ts, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        TalErr_SetString(_TalExc_InterpreterError, "interpreter already running");
        return -1;
    }
    return 0;
}

void _TalInterpreterState_SetNotRunningMain(TalInterpreterState *interp) {
    // Clears the claim without checking who holds it, so it is for the thread whose
    // _TalInterpreterState_SetRunningMain succeeded. The release store pairs with the acquire
    // loads above.
    __atomic_store_n(&interp->running_main, nullptr, __ATOMIC_RELEASE);
}

int _TalInterpreterState_IDIncref(TalInterpreterState *interp) {
    pthread_mutex_lock(&_TalRuntime.interpreters_mutex);
    interp->id_refcount++;
    pthread_mutex_unlock(&_TalRuntime.interpreters_mutex);
    return 0;
}

void _TalInterpreterState_IDDecref(TalInterpreterState *interp) {
    pthread_mutex_lock(&_TalRuntime.interpreters_mutex);
    // A count already at 0 stays there and ends nothing. Going from 1 to 0 ends the interpreter if
    // requires_idref is set; otherwise it lives on.
    bool last = interp->id_refcount > 0 && --interp->id_refcount == 0 && interp->requires_idref;
    pthread_mutex_unlock(&_TalRuntime.interpreters_mutex);
    // Done after unlocking, because ending the interpreter takes the same mutex again in
    // interp_free.
    if (last) {
        _TalXI_EndInterpreter(interp, nullptr, nullptr);
    }
}

int64_t _TalInterpreterState_IDRefcount(TalInterpreterState *interp) {
    pthread_mutex_lock(&_TalRuntime.interpreters_mutex);
    int64_t n = interp->id_refcount;
    pthread_mutex_unlock(&_TalRuntime.interpreters_mutex);
    return n;
}

void _TalInterpreterState_RequireIDRef(TalInterpreterState *interp, int required) {
    pthread_mutex_lock(&_TalRuntime.interpreters_mutex);
    // Setting the flag with the count already at 0 does not end the interpreter; that is decided
    // when a later decrement reaches 0.
    interp->requires_idref = required ? 1 : 0;
    pthread_mutex_unlock(&_TalRuntime.interpreters_mutex);
}

int _TalInterpreterState_RequiresIDRef(TalInterpreterState *interp) {
    pthread_mutex_lock(&_TalRuntime.interpreters_mutex);
    int r = interp->requires_idref;
    pthread_mutex_unlock(&_TalRuntime.interpreters_mutex);
    return r;
}

/* ---- refusals --------------------------------------------------------------------------------------- */

int _TalInterpreterState_CheckFork(void) {
    // Like the two checks that follow, this looks at the settings of the calling thread's
    // interpreter and returns -1 with RuntimeError on refusal.
    if (!_TalInterpreterState_GET()->config.allow_fork) {
        TalErr_SetString(TalExc_RuntimeError, "fork not supported for isolated subinterpreters");
        return -1;
    }
    return 0;
}

int _TalInterpreterState_CheckExec(void) {
    if (!_TalInterpreterState_GET()->config.allow_exec) {
        TalErr_SetString(TalExc_RuntimeError, "exec not supported for isolated subinterpreters");
        return -1;
    }
    return 0;
}

int _TalInterpreterState_CheckThreads(int daemon) {
    TalInterpreterState *interp = _TalInterpreterState_GET();
    if (!interp->config.allow_threads) {
        TalErr_SetString(TalExc_RuntimeError, "thread is not supported for isolated subinterpreters");
        return -1;
    }
    // Reached only when threads are allowed at all, so a daemon request in an interpreter without
    // threads gets the general message above.
    if (daemon && !interp->config.allow_daemon_threads) {
        TalErr_SetString(TalExc_RuntimeError, "daemon threads are disabled in this (sub)interpreter");
        return -1;
    }
    return 0;
}
