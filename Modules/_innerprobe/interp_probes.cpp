/* _innerprobe main unit: probes of sub-interpreters and cross-interpreter
   data. They make, run and end interpreters through each of the runtime's
   ways of making one, look interpreters up by id and count their id
   references, carry objects across as cross-interpreter data (held in an
   unnamed capsule), queue pending calls and report an interpreter's
   settings. The only state is the answer of the last identify call. */
#include "interp_probes.h"

#include "talinterp.h"

#include <atomic>
#include <string.h>

/* The id reported by the last identify callback; -1 while none waits. */
static std::atomic<int64_t> pending_identify_result{-1};

/* The settings record read from a configuration object's __dict__. */
static int config_from_object(TalObject *config, TalInterpreterConfig *record) {
    // The lookup has three outcomes. An error returns a negative value with its exception set, a
    // missing attribute leaves `dict` null and becomes a TypeError here, and a found one gives a
    // reference that this function must drop.
    TalObject *dict = nullptr;
    if (TalObject_GetOptionalAttrString(config, "__dict__", &dict) < 0) {
        return -1;
    }
    if (dict == nullptr) {
        TalErr_Format(TalExc_TypeError, "bad config %R", config);
        return -1;
    }
    // The dict is needed only while the record is filled, so it is dropped on success and failure
    // alike. Callers do not read the record after a negative result.
    int rc = _TalInterpreterConfig_InitFromDict(record, dict);
    Tal_DECREF(dict);
    return rc;
}

/* Raises InterpreterError over the exception taken from a failed creation
   (null when there was none). */
static void raise_creation_failed(TalObject *cause) {
    // The new error must be set before chaining, since the cause is attached to the exception that
    // is current at that moment. The chaining call also takes over the reference to `cause`.
    TalErr_SetString(_TalExc_InterpreterError, "sub-interpreter creation failed");
    if (cause != nullptr) {
        _TalErr_ChainExceptions1(cause);
    }
}

/* Drops the thread state that Tal_NewInterpreter* left for the new
   interpreter, coming back to `saved`. */
static void discard_initial_tstate(TalThreadState *tstate, TalThreadState *saved) {
    // Clearing drops objects that belong to the new interpreter, so its thread state has to be
    // current for it. Deleting needs the opposite: a state that is current cannot be deleted,
    // hence the swap back in between.
    TalThreadState_Swap(tstate);
    TalThreadState_Clear(tstate);
    TalThreadState_Swap(saved);
    TalThreadState_Delete(tstate);
}

/* Origins 2 and 3: the native calls, with the caller's thread state put
   aside. On failure *cause holds the runtime's exception, if any. */
static TalInterpreterState *new_interpreter_native(long whence, const TalInterpreterConfig *record,
                                                   TalObject **cause) {
    // With no thread state current, nothing can be raised until `saved` is back. Both the failure
    // path and the normal path restore it before anything else touches exceptions.
    TalThreadState *saved = TalThreadState_Swap(nullptr);
    TalThreadState *tstate = nullptr;
    if (whence == _TalInterpreterState_WHENCE_LEGACY_CAPI) {
        tstate = Tal_NewInterpreter();
    } else {
        TalStatus status = Tal_NewInterpreterFromConfig(&tstate, record);
        if (TalStatus_Exception(status)) {
            INNERPROBE_ASSERT(tstate == NULL);
            TalThreadState_Swap(saved);
            // Exceptions live in the current thread state, so the status is converted only after
            // `saved` is restored. Taking the exception out again leaves the caller's state clear
            // and gives `*cause` the reference that raise_creation_failed later chains.
            _TalErr_SetFromTalStatus(status);
            *cause = TalErr_GetRaisedException();
            return nullptr;
        }
    }
    TalThreadState_Swap(saved);
    // The legacy call reports no status, so its failure shows only as a null state, and `*cause`
    // stays null.
    if (tstate == nullptr) {
        return nullptr;
    }
    // The interpreter is read from the thread state before that state is deleted. It lives on
    // without one, and callers reach it through its id object.
    TalInterpreterState *interp = TalThreadState_GetInterpreter(tstate);
    discard_initial_tstate(tstate, saved);
    return interp;
}

// Makes an interpreter in the way `whence` selects and returns its id object. `whence` is
// keyword-only, and a `config` of None counts as absent.
TalObject *innerprobe_create_interpreter(TalObject *, TalObject *args, TalObject *kwargs) {
    static const char *keywords[] = {"config", "whence", nullptr};
    TalObject *config = nullptr;
    long whence = _TalInterpreterState_WHENCE_XI;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|O$l:create_interpreter", const_cast<char **>(keywords),
                                      &config, &whence)) {
        return nullptr;
    }
    if (config == Tal_None) {
        config = nullptr;
    }
    // Two origins have no use for a configuration and refuse one. Every other value counts as
    // taking it, even one that the switch below rejects, so a bad config is reported before an
    // unsupported whence.
    bool takes_config =
        whence != _TalInterpreterState_WHENCE_UNKNOWN && whence != _TalInterpreterState_WHENCE_LEGACY_CAPI;
    // The record starts from the default settings, which stay in force when no config is given.
    TalInterpreterConfig record = _TalInterpreterConfig_INIT;
    if (!takes_config && config != nullptr) {
        TalErr_SetString(TalExc_ValueError, "got unexpected config");
        return nullptr;
    }
    if (takes_config && config != nullptr && config_from_object(config, &record) < 0) {
        return nullptr;
    }
    TalInterpreterState *interp = nullptr;
    TalObject *cause = nullptr;
    switch (whence) {
    case _TalInterpreterState_WHENCE_XI:
        // A failure here returns at once with the exception the call itself raised; it does not go
        // through raise_creation_failed as the other origins do.
        interp = _TalXI_NewInterpreter(&record, &whence, nullptr, nullptr);
        if (interp == nullptr) {
            return nullptr;
        }
        break;
    case _TalInterpreterState_WHENCE_UNKNOWN:
        // This call makes no thread state, so there is nothing to discard afterwards. A failure
        // reaches the shared error below with a null cause.
        interp = TalInterpreterState_New();
        break;
    case _TalInterpreterState_WHENCE_LEGACY_CAPI:
    case _TalInterpreterState_WHENCE_CAPI:
        interp = new_interpreter_native(whence, &record, &cause);
        break;
    default:
        TalErr_Format(TalExc_ValueError, "unsupported whence %ld", whence);
        return nullptr;
    }
    if (interp == nullptr) {
        raise_creation_failed(cause);
        return nullptr;
    }
    // The caller can reach the new interpreter only through this object. If it cannot be made, the
    // interpreter is ended instead of being left behind, and the null `idobj` is the error return.
    TalObject *idobj = _TalInterpreterState_GetIDObject(interp);
    if (idobj == nullptr) {
        _TalXI_EndInterpreter(interp, nullptr, nullptr);
    }
    return idobj;
}

// Ends the interpreter with the given id. By default the runtime's own teardown does all the work;
// with `basic` the thread states are handled here by hand.
TalObject *innerprobe_destroy_interpreter(TalObject *, TalObject *args, TalObject *kwargs) {
    static const char *keywords[] = {"id", "basic", nullptr};
    TalObject *id;
    int basic = 0;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O|p:destroy_interpreter", const_cast<char **>(keywords), &id,
                                      &basic)) {
        return nullptr;
    }
    TalInterpreterState *interp = _TalInterpreterState_LookUpIDObject(id);
    if (interp == nullptr) {
        return nullptr;
    }
    if (!basic) {
        _TalXI_EndInterpreter(interp, nullptr, nullptr);
        Tal_RETURN_NONE;
    }
    // The basic path ends the interpreter through a fresh state, t2, and first removes the state
    // it already had, t1. When it had none, t1 is made too, so that the steps below are the same
    // in both cases.
    TalThreadState *t1 = TalInterpreterState_ThreadHead(interp);
    if (t1 == nullptr) {
        t1 = TalThreadState_New(interp);
    }
    TalThreadState *t2 = TalThreadState_New(interp);
    if (t1 == nullptr || t2 == nullptr) {
        if (t2 != nullptr) {
            TalThreadState_Delete(t2);
        }
        return TalErr_NoMemory();
    }
    // t2 is current while t1 is cleared, so the objects t1 holds are dropped inside their own
    // interpreter. Tal_EndInterpreter wants the state it is given to be the current and last one.
    // Only the head state is removed here, so the target may have at most one thread state
    // beforehand.
    TalThreadState *saved = TalThreadState_Swap(t2);
    TalThreadState_Clear(t1);
    TalThreadState_Delete(t1);
    Tal_EndInterpreter(t2);
    // Ending the interpreter leaves no thread state current, so the caller's must be put back
    // before anything is returned.
    TalThreadState_Swap(saved);
    Tal_RETURN_NONE;
}

/* Leaves the bound thread state of exec_interpreter and frees it. */
static void leave_bound_tstate(TalThreadState *tstate, TalThreadState *saved) {
    // The state is still current on entry, so it can be cleared right away. It must be swapped out
    // before it is deleted.
    TalThreadState_Clear(tstate);
    TalThreadState_Swap(saved);
    TalThreadState_Delete(tstate);
}

// Runs source text in an existing interpreter and returns the run's integer status. An exception
// in that code is printed there and does not reach the caller; only failures of the setup raise.
TalObject *innerprobe_exec_interpreter(TalObject *, TalObject *args, TalObject *kwargs) {
    static const char *keywords[] = {"id", "code", "main", nullptr};
    TalObject *id;
    const char *code;
    int main = 0;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "Os|$p:exec_interpreter", const_cast<char **>(keywords), &id,
                                      &code, &main)) {
        return nullptr;
    }
    TalInterpreterState *interp = _TalInterpreterState_LookUpIDObject(id);
    if (interp == nullptr) {
        return nullptr;
    }
    /* 5: a thread state made for running code in another interpreter. */
    TalThreadState *tstate = _TalThreadState_NewBound(interp, 5);
    if (tstate == nullptr) {
        /* Nothing was swapped yet: the error lands in the caller's state. */
        return TalErr_Occurred() ? nullptr : TalErr_NoMemory();
    }
    TalThreadState *saved = TalThreadState_Swap(tstate);
    if (main && _TalInterpreterState_SetRunningMain(interp) < 0) {
        // The exception was raised in the target's thread state, which is about to be freed. It is
        // carried out by hand and raised again once the caller's state is current.
        TalObject *exc = TalErr_GetRaisedException();
        leave_bound_tstate(tstate, saved);
        TalErr_SetRaisedException(exc);
        return nullptr;
    }
    TalCompilerFlags flags = {0, 0};
    int r = TalRun_SimpleStringFlags(code, &flags);
    // An exception still pending would be lost when this thread state is cleared, so it is printed
    // while the target interpreter is current.
    if (TalErr_Occurred()) {
        TalErr_PrintEx(0);
    }
    // Undoes the mark set before the run, and only when this call set it. It has to happen before
    // the bound state is left.
    if (main) {
        _TalInterpreterState_SetNotRunningMain(interp);
    }
    TalObject *result = TalLong_FromLong(r);
    leave_bound_tstate(tstate, saved);
    // If the integer could not be made, its exception went away with the bound state. A new memory
    // error is therefore raised in the caller's state, so that null is not returned without an
    // exception.
    return result != nullptr ? result : TalErr_NoMemory();
}

// Makes an interpreter, runs the text in it, ends it and returns the run's status. `config` is
// required, and None gets no special treatment as it does in create_interpreter.
TalObject *innerprobe_run_in_subinterp_with_config(TalObject *, TalObject *args, TalObject *kwargs) {
    static const char *keywords[] = {"code", "config", "xi", nullptr};
    const char *code;
    TalObject *config;
    int xi = 0;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "sO|$p:run_in_subinterp_with_config",
                                      const_cast<char **>(keywords), &code, &config, &xi)) {
        return nullptr;
    }
    // No defaults are set first, so the record rests wholly on what config_from_object fills in
    // from the dict.
    TalInterpreterConfig record;
    if (config_from_object(config, &record) < 0) {
        return nullptr;
    }
    TalCompilerFlags flags = {0, 0};
    int r;
    if (xi) {
        TalThreadState *tstate = nullptr;
        TalThreadState *saved = nullptr;
        // Unlike in create_interpreter, the thread states are asked for here. The call leaves the
        // new interpreter's state current, so the code can run at once, and `saved` goes to the
        // ending call, which returns to the caller's state.
        TalInterpreterState *interp = _TalXI_NewInterpreter(&record, nullptr, &tstate, &saved);
        if (interp == nullptr) {
            return nullptr;
        }
        r = TalRun_SimpleStringFlags(code, &flags);
        _TalXI_EndInterpreter(interp, tstate, &saved);
    } else {
        TalThreadState *saved = TalThreadState_Swap(nullptr);
        TalThreadState *tstate = nullptr;
        TalStatus status = Tal_NewInterpreterFromConfig(&tstate, &record);
        if (TalStatus_Exception(status)) {
            // The same order as in new_interpreter_native: the caller's state comes back first,
            // then the status becomes an exception, which is taken out and chained under the
            // InterpreterError.
            TalThreadState_Swap(saved);
            _TalErr_SetFromTalStatus(status);
            raise_creation_failed(TalErr_GetRaisedException());
            return nullptr;
        }
        r = TalRun_SimpleStringFlags(code, &flags);
        // The new state is still current, as the ending call requires. None is current afterwards
        // until `saved` is swapped in.
        Tal_EndInterpreter(tstate);
        TalThreadState_Swap(saved);
    }
    // The integer is made only after both branches have returned to the caller's state, so a
    // failure here raises where the caller sees it.
    return TalLong_FromLong(r);
}

TalObject *innerprobe_normalize_interp_id(TalObject *, TalObject *idobj) {
    // Valid ids are zero or more, so a negative value can stand for an error whose exception is
    // already set.
    int64_t id = _TalInterpreterState_ObjectToID(idobj);
    if (id < 0) {
        return nullptr;
    }
    return TalLong_FromLongLong(id);
}

TalObject *innerprobe_next_interpreter_id(TalObject *, TalObject *) {
    return TalLong_FromLongLong(_TalInterpreterState_NextID());
}

TalObject *innerprobe_unused_interpreter_id(TalObject *, TalObject *) {
    // The largest 64-bit id, 9223372036854775807, serves as one that no interpreter has. The check
    // confirms that the runtime's next id is still below it.
    int64_t interpid = INT64_MAX;
    INNERPROBE_ASSERT(interpid > _TalInterpreterState_NextID());
    return TalLong_FromLongLong(interpid);
}

TalObject *innerprobe_interpreter_exists(TalObject *, TalObject *id) {
    if (_TalInterpreterState_LookUpIDObject(id) != nullptr) {
        Tal_RETURN_TRUE;
    }
    // A failed lookup always has an exception set, and its type decides the answer. Not found
    // becomes False, while other errors, such as an unusable id object, go on to the caller.
    INNERPROBE_ASSERT(TalErr_Occurred());
    if (!TalErr_ExceptionMatches(_TalExc_InterpreterNotFoundError)) {
        return nullptr;
    }
    // The exception must be cleared, since a function may not return a value with an error
    // pending.
    TalErr_Clear();
    Tal_RETURN_FALSE;
}

TalObject *innerprobe_get_interpreter_refcount(TalObject *, TalObject *id) {
    TalInterpreterState *interp = _TalInterpreterState_LookUpIDObject(id);
    if (interp == nullptr) {
        return nullptr;
    }
    return TalLong_FromLongLong(_TalInterpreterState_IDRefcount(interp));
}

/* link and unlink: whether the interpreter ends with its last id
   reference. */
static TalObject *set_requires_idref(TalObject *id, int required) {
    TalInterpreterState *interp = _TalInterpreterState_LookUpIDObject(id);
    if (interp == nullptr) {
        INNERPROBE_ASSERT(TalErr_Occurred());
        return nullptr;
    }
    // Only the flag changes here; the number of id references stays as it is.
    _TalInterpreterState_RequireIDRef(interp, required);
    Tal_RETURN_NONE;
}

TalObject *innerprobe_link_interpreter_refcount(TalObject *, TalObject *id) { return set_requires_idref(id, 1); }

TalObject *innerprobe_unlink_interpreter_refcount(TalObject *, TalObject *id) { return set_requires_idref(id, 0); }

TalObject *innerprobe_interpreter_refcount_linked(TalObject *, TalObject *id) {
    TalInterpreterState *interp = _TalInterpreterState_LookUpIDObject(id);
    if (interp == nullptr) {
        return nullptr;
    }
    return TalBool_FromLong(_TalInterpreterState_RequiresIDRef(interp));
}

/* ---- cross-interpreter data ---------------------------------------------------------- */

static void release_xidata(_TalXIData_t *data) {
    // The release call may stand inside the check because INNERPROBE_ASSERT evaluates its
    // expression in every build. With plain assert() it would vanish under NDEBUG. The contents
    // are released before the record that describes them is freed.
    INNERPROBE_ASSERT(_TalXIData_Release(data) == 0);
    _TalXIData_Free(data);
}

// The capsule owns the data and gives it up here. The null name must match the one given to
// TalCapsule_New, or the pointer lookup fails. A destructor has no way to report an error, so one
// from the lookup is cleared.
static void xidata_capsule_destructor(TalObject *capsule) {
    auto *data = static_cast<_TalXIData_t *>(TalCapsule_GetPointer(capsule, nullptr));
    if (data != nullptr) {
        release_xidata(data);
    } else {
        TalErr_Clear();
    }
}

struct XIDataMode {
    const char *name;
    xidatafunc getter;
};

// _TalObject_GetXIData takes a fallback argument that the `xidatafunc` type has no room for. This
// adapter fixes it to the full fallback so that the function fits the table.
static int get_xidata_fallback(TalThreadState *tstate, TalObject *obj, _TalXIData_t *data) {
    return _TalObject_GetXIData(tstate, obj, _TalXIDATA_FULL_FALLBACK, data);
}

// The first row is also the default that xidata_getter returns for an absent or empty mode, so it
// must stay first.
const XIDataMode xidata_modes[] = {
    {"xidata", _TalObject_GetXIDataNoFallback},
    {"fallback", get_xidata_fallback},
    {"pickle", _TalPickle_GetXIData},
    {"marshal", _TalMarshal_GetXIData},
    {"code", _TalCode_GetXIData},
    {"func", _TalFunction_GetXIData},
    {"script", _TalCode_GetScriptXIData},
    {"script-pure", _TalCode_GetPureScriptXIData},
};

/* The getter a mode object names: null with an exception when there is
   none. Absent, None and "" select "xidata". */
static xidatafunc xidata_getter(TalObject *mode) {
    if (mode == nullptr || mode == Tal_None) {
        return xidata_modes[0].getter;
    }
    if (!TalUnicode_Check(mode)) {
        TalErr_Format(TalExc_TypeError, "expected mode str, got %R", mode);
        return nullptr;
    }
    // The text belongs to the mode string and is not freed here.
    const char *name = TalUnicode_AsUTF8(mode);
    if (name == nullptr) {
        return nullptr;
    }
    if (name[0] == '\0') {
        return xidata_modes[0].getter;
    }
    // Names must match in full and in case: "script" does not select "script-pure", and "Script"
    // selects nothing and ends in the ValueError.
    for (const XIDataMode &m : xidata_modes) {
        if (strcmp(name, m.name) == 0) {
            return m.getter;
        }
    }
    TalErr_Format(TalExc_ValueError, "unsupported mode %R", mode);
    return nullptr;
}

// Converts an object with the getter its mode selects and returns the result in a capsule, which
// restore_crossinterp_data can turn back into an object.
TalObject *innerprobe_get_crossinterp_data(TalObject *, TalObject *args, TalObject *kwargs) {
    static const char *keywords[] = {"obj", "mode", nullptr};
    TalObject *obj;
    TalObject *mode = nullptr;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O|O:get_crossinterp_data", const_cast<char **>(keywords),
                                      &obj, &mode)) {
        return nullptr;
    }
    xidatafunc getter = xidata_getter(mode);
    if (getter == nullptr) {
        return nullptr;
    }
    _TalXIData_t *data = _TalXIData_New();
    if (data == nullptr) {
        return nullptr;
    }
    // After a failed getter there are no contents to release, so the record alone is freed. Once
    // the getter has succeeded, release_xidata has to do both.
    if (getter(TalThreadState_Get(), obj, data) != 0) {
        _TalXIData_Free(data);
        return nullptr;
    }
    // A successful call hands the data over to the capsule and its destructor. If the capsule
    // cannot be made, the data still belongs to this function.
    TalObject *capsule = TalCapsule_New(data, nullptr, xidata_capsule_destructor);
    if (capsule == nullptr) {
        release_xidata(data);
    }
    return capsule;
}

TalObject *innerprobe_restore_crossinterp_data(TalObject *, TalObject *args) {
    TalObject *capsule;
    if (!TalArg_ParseTuple(args, "O:restore_crossinterp_data", &capsule)) {
        return nullptr;
    }
    auto *data = static_cast<_TalXIData_t *>(TalCapsule_GetPointer(capsule, nullptr));
    if (data == nullptr) {
        return nullptr;
    }
    // The data stays with the capsule, whose destructor releases it later, so it must not be freed
    // here.
    return _TalXIData_NewObject(data);
}

/* ---- pending calls ---------------------------------------------------------------- */

/* Runs a queued callback; the queue held one reference to it. */
static int call_pending_callback(void *arg) {
    TalObject *callback = static_cast<TalObject *>(arg);
    TalObject *result = TalObject_CallNoArgs(callback);
    // The reference is dropped before the result is looked at, so a failing callback gives it up
    // too. The -1 then reports the failure with the exception still set.
    Tal_DECREF(callback);
    if (result == nullptr) {
        return -1;
    }
    Tal_DECREF(result);
    return 0;
}

// Queues the callback `num` times for the calling interpreter and returns how many calls the queue
// accepted, which can be fewer than asked.
TalObject *innerprobe_pending_threadfunc(TalObject *, TalObject *args, TalObject *kwargs) {
    static const char *keywords[] = {"callback", "num", "blocking", "ensure_added", nullptr};
    TalObject *callback;
    unsigned int num = 1;
    int blocking = 0;
    int ensure_added = 0;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O|I$pp:pending_threadfunc", const_cast<char **>(keywords),
                                      &callback, &num, &blocking, &ensure_added)) {
        return nullptr;
    }
    TalInterpreterState *interp = TalInterpreterState_Get();
    /* One reference per queued call, taken while the lock is held. */
    for (unsigned int i = 0; i < num; i++) {
        Tal_INCREF(callback);
    }
    // By default the runtime lock is released while the calls are queued, as it would be for a
    // thread outside the runtime. With `blocking` it stays held and there is no state to restore.
    TalThreadState *saved = blocking ? nullptr : TalEval_SaveThread();
    unsigned int queued = 0;
    // A full queue ends the loop unless `ensure_added` is set, in which case the same call is
    // tried again until it fits.
    for (; queued < num; queued++) {
        _Tal_add_pending_call_result r;
        do {
            r = _TalEval_AddPendingCall(interp, call_pending_callback, callback, 0);
            INNERPROBE_ASSERT(r == _Tal_ADD_PENDING_SUCCESS || r == _Tal_ADD_PENDING_FULL);
        } while (ensure_added && r == _Tal_ADD_PENDING_FULL);
        if (r < 0) {
            break;
        }
    }
    if (!blocking) {
        TalEval_RestoreThread(saved);
    }
    // Gives back the references of calls that were never queued, now that the lock is held again.
    // With num 5 and a queue that takes 3, `queued` is 3, so this loop drops 2 references and the
    // other 3 belong to the queued calls.
    for (unsigned int i = queued; i < num; i++) {
        Tal_DECREF(callback);
    }
    return TalLong_FromUnsignedLong(queued);
}

/* Runs in the target interpreter: reports its id, wakes the waiter. */
static int identify_pending(void *arg) {
    // The slot must be empty, so a second answer before the first is collected aborts. The id is
    // stored before the lock is released, because the waiter reads it as soon as it wakes.
    INNERPROBE_ASSERT(pending_identify_result.load() == -1);
    pending_identify_result.store(TalInterpreterState_GetID(TalInterpreterState_Get()));
    TalThread_release_lock(static_cast<TalThread_type_lock>(arg));
    return 0;
}

// Asks another interpreter to report its own id through a pending call, and waits for the answer.
// The answer goes through one slot shared by the whole process, so calls must not overlap.
TalObject *innerprobe_pending_identify(TalObject *, TalObject *args) {
    TalObject *id;
    if (!TalArg_ParseTuple(args, "O:pending_identify", &id)) {
        return nullptr;
    }
    TalInterpreterState *interp = _TalInterpreterState_LookUpIDObject(id);
    if (interp == nullptr) {
        if (!TalErr_Occurred()) {
            TalErr_SetString(TalExc_ValueError, "interpreter not found");
        }
        return nullptr;
    }
    /* Only this thread could answer for its own interpreter while it
       waits. */
    if (interp == TalInterpreterState_Get()) {
        TalErr_SetString(TalExc_RuntimeError, "cannot identify the calling interpreter");
        return nullptr;
    }
    pending_identify_result.store(-1);
    TalThread_type_lock lock = TalThread_allocate_lock();
    if (lock == nullptr) {
        return TalErr_NoMemory();
    }
    // The lock serves as a signal. This first acquire succeeds at once on the new lock; the second
    // one below blocks until identify_pending releases it from the target's side.
    TalThread_acquire_lock(lock, WAIT_LOCK);
    _Tal_add_pending_call_result r = _Tal_ADD_PENDING_FULL;
    /* The wait for the answer releases the runtime lock: the target may
       share it, or need this thread's interpreter to move on. */
    Tal_BEGIN_ALLOW_THREADS
    while (r == _Tal_ADD_PENDING_FULL) {
        r = _TalEval_AddPendingCall(interp, identify_pending, lock, 0);
        INNERPROBE_ASSERT(r == _Tal_ADD_PENDING_SUCCESS || r == _Tal_ADD_PENDING_FULL);
    }
    TalThread_acquire_lock(lock, WAIT_LOCK);
    Tal_END_ALLOW_THREADS
    TalThread_release_lock(lock);
    TalThread_free_lock(lock);
    // Reading the answer also puts -1 back, which the check in identify_pending relies on the next
    // time.
    int64_t answer = pending_identify_result.exchange(-1);
    return TalLong_FromLongLong(answer);
}

/* ---- settings ------------------------------------------------------------------- */

/* The feature bits of an interpreter, one per setting that allows
   something. */
struct FeatureBit {
    int TalInterpreterConfig::*field;
    unsigned long bit;
};

// Each row ties a settings field to its bit in the reported number. If only allow_fork and
// allow_exec are set, the result is 32768 + 65536 = 98304.
const FeatureBit feature_bits[] = {
    {&TalInterpreterConfig::shared_allocator, 1UL << 5}, {&TalInterpreterConfig::check_extensions, 1UL << 8},
    {&TalInterpreterConfig::allow_threads, 1UL << 10},   {&TalInterpreterConfig::allow_daemon_threads, 1UL << 11},
    {&TalInterpreterConfig::allow_fork, 1UL << 15},      {&TalInterpreterConfig::allow_exec, 1UL << 16},
};

static unsigned long feature_flags(TalInterpreterState *interp) {
    TalInterpreterConfig config;
    if (_TalInterpreterConfig_InitFromState(&config, interp) < 0) {
        return 0;
    }
    unsigned long flags = 0;
    for (const FeatureBit &f : feature_bits) {
        // Any nonzero field counts as set; its exact value does not show in the flags.
        if (config.*f.field) {
            flags |= f.bit;
        }
    }
    return flags;
}

TalObject *innerprobe_get_interp_settings(TalObject *, TalObject *args) {
    int interpid = -1;
    if (!TalArg_ParseTuple(args, "|i:get_interp_settings", &interpid)) {
        return nullptr;
    }
    TalInterpreterState *interp;
    // A negative id, including the default -1, means the current interpreter, and 0 the main one.
    // Positive ids are not looked up but raise NotImplementedError with the number as its message.
    if (interpid < 0) {
        interp = TalThreadState_GetInterpreter(TalThreadState_Get());
    } else if (interpid == 0) {
        interp = _TalInterpreterState_Main();
    } else {
        TalErr_Format(TalExc_NotImplementedError, "%zd", (Tal_ssize_t)interpid);
        return nullptr;
    }
    INNERPROBE_ASSERT(interp != NULL);
    // The "k" code reads an unsigned long, which is what feature_flags returns. "O" takes a
    // reference of its own, so the shared True and False objects can be passed as they are.
    return Tal_BuildValue("{sksO}", "feature_flags", feature_flags(interp), "own_gil",
                          _TalInterpreterState_HasOwnLock(interp) ? Tal_True : Tal_False);
}

TalObject *innerprobe_clear_extension(TalObject *, TalObject *args) {
    TalObject *name;
    TalObject *filename;
    if (!TalArg_ParseTuple(args, "OO:clear_extension", &name, &filename)) {
        return nullptr;
    }
    // The returned object only tells success from failure; its reference is dropped and the caller
    // gets None.
    TalObject *result = _TalImport_ClearExtension(name, filename);
    if (result == nullptr) {
        return nullptr;
    }
    Tal_DECREF(result);
    Tal_RETURN_NONE;
}
