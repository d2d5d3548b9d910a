/* The native atexit module: functions to call when the interpreter exits.
   The callbacks live in the interpreter's list of (function, args, kwargs)
   entries, which Tal_FinalizeEx runs newest first after the non-daemon
   threads have ended. Built into libtalvo3.14 from runtime/src/stdlib. */
#include "stdlib/stdlib_module.h"
#include "internal/state.h"

namespace {

/* The interpreter's callback list, created on first use (borrowed). */
TalObject *atexit_list() {
    // If the allocation fails, the field stays null and the caller gets null with the error set; a
    // later call tries again.
    TalInterpreterState *interp = _TalInterpreterState_GET();
    if (interp->atexit_callbacks == nullptr) {
        interp->atexit_callbacks = TalList_New(0);
    }
    return interp->atexit_callbacks;
}

// Stores one entry per call, so a function registered twice runs twice. register(f, 1, x=3)
// appends (f, (1,), {"x": 3}), and register(f) appends (f, (), None). The function is returned,
// which lets register serve as a decorator.
TalObject *atexit_register(TalObject *, TalObject *args, TalObject *kwargs) {
    if (TalTuple_GET_SIZE(args) == 0) {
        TalErr_SetString(TalExc_TypeError, "register() takes at least 1 argument (0 given)");
        return nullptr;
    }
    TalObject *func = TalTuple_GET_ITEM(args, 0);
    if (!TalCallable_Check(func)) {
        TalErr_SetString(TalExc_TypeError, "the first argument must be callable");
        return nullptr;
    }
    TalObject *list = atexit_list();
    if (list == nullptr) {
        return nullptr;
    }
    TalObject *rest = TalTuple_GetSlice(args, 1, TalTuple_GET_SIZE(args));
    if (rest == nullptr) {
        return nullptr;
    }
    // The keywords are copied so that the entry has a dict of its own. None stands for no
    // keywords, because a tuple slot needs a real object; the run turns it back into null.
    TalObject *kw =
        kwargs != nullptr && TalDict_GET_SIZE(kwargs) > 0 ? TalDict_Copy(kwargs) : Tal_NewRef(Tal_None);
    // The tuple takes its own references, so rest and kw are dropped whether or not packing
    // worked. kw may be null here, hence the XDECREF.
    TalObject *entry = kw != nullptr ? TalTuple_Pack(3, func, rest, kw) : nullptr;
    Tal_DECREF(rest);
    Tal_XDECREF(kw);
    if (entry == nullptr) {
        return nullptr;
    }
    int rc = TalList_Append(list, entry);
    Tal_DECREF(entry);
    if (rc < 0) {
        return nullptr;
    }
    return Tal_NewRef(func);
}

// Removes every entry whose function equals func, and succeeds quietly when there is none. With
// [f, g, f], unregister(f) removes index 2, keeps g at 1 and removes index 0, leaving [g].
TalObject *atexit_unregister(TalObject *, TalObject *func) {
    TalInterpreterState *interp = _TalInterpreterState_GET();
    TalObject *list = interp->atexit_callbacks;
    if (list == nullptr) {
        Tal_RETURN_NONE;
    }
    // Going backwards means a removal shifts only entries already visited.
    for (Tal_ssize_t i = TalList_GET_SIZE(list) - 1; i >= 0; i--) {
        if (i >= TalList_GET_SIZE(list)) {
            continue; /* a comparison shortened the list */
        }
        // The comparison can run Python code that changes the list, so the entry is kept alive by
        // a reference of its own until it ends.
        TalObject *entry = Tal_NewRef(TalList_GET_ITEM(list, i));
        int eq = TalObject_RichCompareBool(TalTuple_GET_ITEM(entry, 0), func, Tal_EQ);
        Tal_DECREF(entry);
        if (eq < 0) {
            return nullptr;
        }
        // The index is checked again because the comparison may have shortened the list. Removals
        // made before an error stay in effect.
        if (eq && i < TalList_GET_SIZE(list) && TalList_SetSlice(list, i, i + 1, nullptr) < 0) {
            return nullptr;
        }
    }
    Tal_RETURN_NONE;
}

/* Runs the callbacks newest first, then forgets them; a failing callback
   is reported and the others still run. */
TalObject *atexit_run_exitfuncs(TalObject *, TalObject *) {
    TalInterpreterState *interp = _TalInterpreterState_GET();
    TalObject *list = interp->atexit_callbacks;
    if (list == nullptr) {
        Tal_RETURN_NONE;
    }
    // The local variable now owns the list. Since the interpreter no longer points to it, a
    // callback that calls unregister or _clear does not alter the entries still to be run here.
    interp->atexit_callbacks = nullptr; /* callbacks registered meanwhile wait for the next run */
    for (Tal_ssize_t i = TalList_GET_SIZE(list) - 1; i >= 0; i--) {
        TalObject *entry = TalList_GET_ITEM(list, i);
        TalObject *kwargs = TalTuple_GET_ITEM(entry, 2);
        TalObject *result = TalObject_Call(TalTuple_GET_ITEM(entry, 0), TalTuple_GET_ITEM(entry, 1),
                                           kwargs == Tal_None ? nullptr : kwargs);
        if (result == nullptr) {
            // Reports the exception and clears it, so the next callback starts with no error set.
            TalErr_FormatUnraisable("Exception ignored in atexit callback %R", TalTuple_GET_ITEM(entry, 0));
        } else {
            Tal_DECREF(result);
        }
    }
    Tal_DECREF(list);
    Tal_RETURN_NONE;
}

TalObject *atexit_clear(TalObject *, TalObject *) {
    // The field becomes null before the list is released, so code run by the destruction of the
    // entries sees no list and may register afresh.
    Tal_CLEAR(_TalInterpreterState_GET()->atexit_callbacks);
    Tal_RETURN_NONE;
}

// During _run_exitfuncs this counts only what was registered since the run began, as the list
// being run is detached.
TalObject *atexit_ncallbacks(TalObject *, TalObject *) {
    TalObject *list = _TalInterpreterState_GET()->atexit_callbacks;
    return TalLong_FromSsize_t(list != nullptr ? TalList_GET_SIZE(list) : 0);
}

TalMethodDef atexit_methods[] = {
    {"register", (TalCFunction)(void (*)(void))atexit_register, METH_VARARGS | METH_KEYWORDS,
     "register(func, *args, **kwargs) -> func: call func(*args, **kwargs) at exit."},
    {"unregister", atexit_unregister, METH_O, "unregister(func): forget every registration of func."},
    {"_run_exitfuncs", atexit_run_exitfuncs, METH_NOARGS, "Run the registered functions now, newest first."},
    {"_clear", atexit_clear, METH_NOARGS, "Forget every registered function."},
    {"_ncallbacks", atexit_ncallbacks, METH_NOARGS, "How many functions are registered."},
    {nullptr, nullptr, 0, nullptr},
};

TalModuleDef_Slot atexit_slots[] = TAL_STDLIB_PLAIN_SLOTS;

// The state size is 0 because the callbacks belong to the interpreter, not to the module object.
TalModuleDef atexit_module = {
    TalModuleDef_HEAD_INIT,
    "atexit",
    "Functions to call when the interpreter exits, newest first.",
    0,
    atexit_methods,
    atexit_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" TalObject *TalInit_atexit(void) { return TalModuleDef_Init(&atexit_module); }
