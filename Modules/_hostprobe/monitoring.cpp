/* _hostprobe unit monitoring: a native "code-like" object that owns one
   monitoring state per event slot, monitoring scopes over it, and one
   probe per kind of event fired at a slot. Each fire probe returns the
   slot's active flag after the event; broken contracts abort. */
#include "hostprobe.h"

#include <cstdint>

namespace {

// The object owns the array, and num_events is its length, the bound for every slot offset.
// TalObject_HEAD must stay first, because the code casts between TalObject and CodeLike pointers.
struct CodeLike {
    TalObject_HEAD
    TalMonitoringState *monitoring_states;
    // Starts at 0, and its address goes to TalMonitoring_EnterScope together with the states, so
    // it has to live as long as they do.
    uint64_t version;
    int num_events;
};

TalObject *codelike_new(TalTypeObject *type, TalObject *args, TalObject *) {
    int num_events;
    if (!TalArg_ParseTuple(args, "i", &num_events)) {
        return nullptr;
    }
    // Zeroed memory means that every slot starts inactive, so firing does nothing until a scope
    // has activated it.
    auto *states = static_cast<TalMonitoringState *>(TalMem_Calloc(num_events, sizeof(TalMonitoringState)));
    if (states == nullptr) {
        return nullptr;
    }
    auto *self = reinterpret_cast<CodeLike *>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        // The array has no owner until it is stored in self, so it must be released by hand here.
        TalMem_Free(states);
        return nullptr;
    }
    self->monitoring_states = states;
    self->version = 0;
    self->num_events = num_events;
    return reinterpret_cast<TalObject *>(self);
}

void codelike_dealloc(TalObject *op) {
    auto *self = reinterpret_cast<CodeLike *>(op);
    // The array goes first, because tp_free releases the memory that holds the pointer to it.
    if (self->monitoring_states != nullptr) {
        TalMem_Free(self->monitoring_states);
    }
    Tal_TYPE(op)->tp_free(op);
}

// Builds a list of pieces and joins it with ": ". As each flag brings its own leading space, two
// slots with flags 0 and 1 give "TalCodeLikeObject:  0:  1", with two spaces after each colon.
TalObject *codelike_str(TalObject *op) {
    auto *self = reinterpret_cast<CodeLike *>(op);
    if (self->monitoring_states == nullptr) {
        return nullptr;
    }
    TalObject *parts = TalList_New(0);
    if (parts == nullptr) {
        return nullptr;
    }
    TalObject *head = TalUnicode_FromString("TalCodeLikeObject");
    if (head == nullptr || TalList_Append(parts, head) < 0) {
        Tal_XDECREF(head);
        Tal_DECREF(parts);
        return nullptr;
    }
    // The list holds its own reference after the append, so ours is dropped. On the error path
    // above, the piece may be null, hence Tal_XDECREF.
    Tal_DECREF(head);
    for (int i = 0; i < self->num_events; i++) {
        TalObject *flag = TalUnicode_FromFormat(" %d", self->monitoring_states[i].active);
        if (flag == nullptr || TalList_Append(parts, flag) < 0) {
            Tal_XDECREF(flag);
            Tal_DECREF(parts);
            return nullptr;
        }
        Tal_DECREF(flag);
    }
    TalObject *sep = TalUnicode_FromString(": ");
    // A null separator leaves res null with its exception pending, and both paths share the
    // cleanup below.
    TalObject *res = sep != nullptr ? TalUnicode_Join(sep, parts) : nullptr;
    Tal_XDECREF(sep);
    Tal_DECREF(parts);
    return res;
}

// The type pointer in the header is null until TalType_Ready fills it in. The flags do not allow
// subclassing, so the exact type test in as_codelike turns no valid object away.
TalTypeObject CodeLike_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "monitoring.CodeLike",
    .tp_basicsize = sizeof(CodeLike),
    .tp_itemsize = 0,
    .tp_dealloc = codelike_dealloc,
    .tp_str = codelike_str,
    .tp_flags = 0,
    .tp_doc = "CodeLike objects",
    .tp_new = codelike_new,
};

// Returns the same object without a new reference, or null with a TypeError set. Callers must test
// for null before firing.
CodeLike *as_codelike(TalObject *obj) {
    if (!Tal_IS_TYPE(obj, &CodeLike_Type)) {
        TalErr_Format(TalExc_TypeError, "expected a code-like, got %s", Tal_TYPE(obj)->tp_name);
        return nullptr;
    }
    return reinterpret_cast<CodeLike *>(obj);
}

TalObject *none_as_null(TalObject *obj) { return obj == Tal_None ? nullptr : obj; }

/* The slot under test, after the exception of an exception probe (if any)
   was raised. */
TalMonitoringState *setup_fire(CodeLike *cl, int offset, TalObject *exception) {
    // A bad offset aborts the process instead of raising: with 3 events, 0 to 2 are accepted.
    HOSTPROBE_ASSERT(offset >= 0 && offset < cl->num_events);
    if (exception != nullptr) {
        // TalErr_SetRaisedException takes over a reference, while exception is borrowed from the
        // argument tuple, so a new one is made for it.
        TalErr_SetRaisedException(Tal_NewRef(exception));
    }
    return &cl->monitoring_states[offset];
}

/* Checks the exception contract of a fire call whose result was res and
   returns the slot's active flag. */
TalObject *teardown_fire(int res, TalMonitoringState *state, TalObject *exception) {
    // The fire call failed, for instance because a tool's callback raised. That exception is left
    // pending and becomes the result of the probe.
    if (res == -1) {
        HOSTPROBE_ASSERT(TalErr_Occurred());
        return nullptr;
    }
    if (exception != nullptr) {
        HOSTPROBE_ASSERT(TalErr_Occurred());
        // Compares the type of the pending exception, not its identity, so another exception of
        // exactly the same type would pass too.
        HOSTPROBE_ASSERT(((TalObject *)Tal_TYPE(exception)) == TalErr_Occurred());
    } else {
        HOSTPROBE_ASSERT(!TalErr_Occurred());
    }
    // The probe is about to return a value, and a non-null result must not leave an exception
    // pending.
    TalErr_Clear();
    // Read after the event, so a slot that was switched off while firing is reported as 0.
    int active = state->active;
    HOSTPROBE_ASSERT(!TalErr_Occurred());
    return TalLong_FromLong(active);
}

/* Fires `fire` at the slot only while the slot is active, as native
   tools do. */
template <typename Fire, typename... Args>
TalObject *fire_at(CodeLike *cl, int offset, TalObject *exception, Fire fire, Args... args) {
    // The exception is raised even if the slot turns out to be inactive. res then stays 0, and
    // teardown_fire still checks the exception and clears it.
    TalMonitoringState *state = setup_fire(cl, offset, exception);
    int res = 0;
    if (state->active) {
        // The code-like object stands in for the code object of the event. Extra arguments follow
        // the offset in the order in which the probe passed them.
        res = fire(state, reinterpret_cast<TalObject *>(cl), offset, args...);
    }
    return teardown_fire(res, state, exception);
}

using FireNoArg = int (*)(TalMonitoringState *, TalObject *, int32_t);
using FireOneArg = int (*)(TalMonitoringState *, TalObject *, int32_t, TalObject *);

// The event function is a template argument, so each event gets a function of its own with the
// plain method signature, which the method table can point to directly.
template <FireNoArg Fire> TalObject *fire_no_arg(TalObject *, TalObject *args) {
    TalObject *obj;
    int offset;
    if (!TalArg_ParseTuple(args, "Oi", &obj, &offset)) {
        return nullptr;
    }
    CodeLike *cl = as_codelike(obj);
    // On a wrong type nothing is fired, and the TypeError from as_codelike goes to the caller.
    return cl == nullptr ? nullptr : fire_at(cl, offset, nullptr, Fire);
}

/* One further object; none_is_null turns None into null. */
template <FireOneArg Fire, bool none_is_null> TalObject *fire_one_arg(TalObject *, TalObject *args) {
    TalObject *obj, *value;
    int offset;
    if (!TalArg_ParseTuple(args, "OiO", &obj, &offset, &value)) {
        return nullptr;
    }
    CodeLike *cl = as_codelike(obj);
    // Set just for the stop-iteration probe; the other one-object probes pass None on as an
    // ordinary value.
    if (none_is_null) {
        value = none_as_null(value);
    }
    return cl == nullptr ? nullptr : fire_at(cl, offset, nullptr, Fire, value);
}

/* The exception events: the exception (None means none) is raised before
   firing and must still be pending after it. */
template <FireNoArg Fire> TalObject *fire_exception(TalObject *, TalObject *args) {
    TalObject *obj, *exception;
    int offset;
    if (!TalArg_ParseTuple(args, "OiO", &obj, &offset, &exception)) {
        return nullptr;
    }
    CodeLike *cl = as_codelike(obj);
    // With None there is no exception to raise, and teardown_fire then demands the opposite: that
    // none is pending after the event.
    return cl == nullptr ? nullptr : fire_at(cl, offset, none_as_null(exception), Fire);
}

TalObject *fire_event_call(TalObject *, TalObject *args) {
    TalObject *obj, *callable, *arg0;
    int offset;
    if (!TalArg_ParseTuple(args, "OiOO", &obj, &offset, &callable, &arg0)) {
        return nullptr;
    }
    CodeLike *cl = as_codelike(obj);
    // Two objects follow the offset, which does not fit the FireOneArg signature, so this probe is
    // written out instead of using fire_one_arg.
    return cl == nullptr ? nullptr : fire_at(cl, offset, nullptr, _TalMonitoring_FireCallEvent, callable, arg0);
}

TalObject *fire_event_line(TalObject *, TalObject *args) {
    TalObject *obj;
    int offset, lineno;
    if (!TalArg_ParseTuple(args, "Oii", &obj, &offset, &lineno)) {
        return nullptr;
    }
    CodeLike *cl = as_codelike(obj);
    // The line number goes through as a plain int, unlike the object that fire_one_arg passes.
    return cl == nullptr ? nullptr : fire_at(cl, offset, nullptr, _TalMonitoring_FireLineEvent, lineno);
}

TalObject *monitoring_enter_scope(TalObject *, TalObject *args) {
    // The number of events follows from the call itself: (obj, 5) gives 1 and (obj, 5, 6) gives 2.
    // Other argument counts abort at the assertion below.
    Tal_ssize_t num_events = TalTuple_GET_SIZE(args) - 1;
    TalObject *obj;
    // event2 needs a value because it is copied into the array in the one-event form too; the
    // length passed along then covers just the first entry.
    int event1, event2 = 0;
    if (num_events == 1) {
        if (!TalArg_ParseTuple(args, "Oi", &obj, &event1)) {
            return nullptr;
        }
    } else {
        HOSTPROBE_ASSERT(num_events == 2);
        if (!TalArg_ParseTuple(args, "Oii", &obj, &event1, &event2)) {
            return nullptr;
        }
    }
    CodeLike *cl = as_codelike(obj);
    if (cl == nullptr) {
        return nullptr;
    }
    // The cast keeps the low 8 bits, so 256 would become event 0; callers must pass numbers from 0
    // to 255.
    uint8_t events[2] = {static_cast<uint8_t>(event1), static_cast<uint8_t>(event2)};
    TalMonitoring_EnterScope(cl->monitoring_states, &cl->version, events, num_events);
    Tal_RETURN_NONE;
}

// Takes no object, so nothing here ties the exit to a particular code-like. The calling script has
// to pair it with its own monitoring_enter_scope.
TalObject *monitoring_exit_scope(TalObject *, TalObject *) {
    TalMonitoring_ExitScope();
    Tal_RETURN_NONE;
}

TalMethodDef monitoring_methods[] = {
    {"fire_event_tal_start", fire_no_arg<_TalMonitoring_FireTalStartEvent>, METH_VARARGS, nullptr},
    {"fire_event_tal_resume", fire_no_arg<_TalMonitoring_FireTalResumeEvent>, METH_VARARGS, nullptr},
    {"fire_event_tal_return", fire_one_arg<_TalMonitoring_FireTalReturnEvent, false>, METH_VARARGS, nullptr},
    {"fire_event_c_return", fire_one_arg<_TalMonitoring_FireCReturnEvent, false>, METH_VARARGS, nullptr},
    {"fire_event_tal_yield", fire_one_arg<_TalMonitoring_FireTalYieldEvent, false>, METH_VARARGS, nullptr},
    {"fire_event_call", fire_event_call, METH_VARARGS, nullptr},
    {"fire_event_line", fire_event_line, METH_VARARGS, nullptr},
    {"fire_event_jump", fire_one_arg<_TalMonitoring_FireJumpEvent, false>, METH_VARARGS, nullptr},
    {"fire_event_branch_left", fire_one_arg<_TalMonitoring_FireBranchLeftEvent, false>, METH_VARARGS, nullptr},
    {"fire_event_branch_right", fire_one_arg<_TalMonitoring_FireBranchRightEvent, false>, METH_VARARGS, nullptr},
    {"fire_event_tal_throw", fire_exception<_TalMonitoring_FireTalThrowEvent>, METH_VARARGS, nullptr},
    {"fire_event_raise", fire_exception<_TalMonitoring_FireRaiseEvent>, METH_VARARGS, nullptr},
    {"fire_event_c_raise", fire_exception<_TalMonitoring_FireCRaiseEvent>, METH_VARARGS, nullptr},
    {"fire_event_reraise", fire_exception<_TalMonitoring_FireReraiseEvent>, METH_VARARGS, nullptr},
    {"fire_event_exception_handled", fire_exception<_TalMonitoring_FireExceptionHandledEvent>, METH_VARARGS,
     nullptr},
    {"fire_event_tal_unwind", fire_exception<_TalMonitoring_FireTalUnwindEvent>, METH_VARARGS, nullptr},
    {"fire_event_stop_iteration", fire_one_arg<_TalMonitoring_FireStopIterationEvent, true>, METH_VARARGS,
     nullptr},
    {"monitoring_enter_scope", monitoring_enter_scope, METH_VARARGS, nullptr},
    {"monitoring_exit_scope", monitoring_exit_scope, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// TalType_Ready must come first, because the type is incomplete until then and would otherwise be
// published in that state.
int hostprobe_init_monitoring(TalObject *m) {
    if (TalType_Ready(&CodeLike_Type) < 0) {
        return -1;
    }
    if (TalModule_AddObjectRef(m, "CodeLike", reinterpret_cast<TalObject *>(&CodeLike_Type)) < 0) {
        return -1;
    }
    return TalModule_AddFunctions(m, monitoring_methods) < 0 ? -1 : 0;
}
