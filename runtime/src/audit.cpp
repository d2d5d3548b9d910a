/* Audit events: TalSys_Audit builds the argument tuple of an event and
   hands it to the native hooks (process-wide, in _TalRuntime.audit_hooks,
   in the order they were added) and then to the Talvo-level hooks of the
   interpreter (interp->audit_hooks, called with (event, args)). A hook
   that fails refuses the operation: the audit call returns -1 with the
   hook's exception. With no hooks at all an event costs one test. */
#include "Tal.h"
#include "internal/exceptions.h"

static bool audit_has_hooks(TalInterpreterState *interp) {
    if (_TalRuntime.audit_hooks != nullptr) {
        return true;
    }
    return interp != nullptr && interp->audit_hooks != nullptr && TalList_Check(interp->audit_hooks) &&
           TalList_GET_SIZE(interp->audit_hooks) > 0;
}

/* Runs every hook on (event, args); 0, or -1 with the refusing exception. */
static int audit_dispatch(TalInterpreterState *interp, const char *event, TalObject *args) {
    for (_tal_audit_hook *entry = _TalRuntime.audit_hooks; entry != nullptr; entry = entry->next) {
        if (entry->hook(event, args, entry->data) != 0) {
            if (!TalErr_Occurred()) {
                TalErr_Format(TalExc_SystemError, "audit hook refused event '%s' without an exception", event);
            }
            return -1;
        }
    }
    TalObject *hooks = interp != nullptr ? interp->audit_hooks : nullptr;
    if (hooks == nullptr || !TalList_Check(hooks) || TalList_GET_SIZE(hooks) == 0) {
        return 0;
    }
    TalObject *event_name = TalUnicode_FromString(event);
    if (event_name == nullptr) {
        return -1;
    }
    Tal_INCREF(hooks);
    int status = 0;
    for (Tal_ssize_t i = 0; status == 0 && i < TalList_GET_SIZE(hooks); i++) {
        TalObject *hook = Tal_NewRef(TalList_GET_ITEM(hooks, i));
        TalObject *res = TalObject_CallFunctionObjArgs(hook, event_name, args, nullptr);
        Tal_DECREF(hook);
        if (res == nullptr) {
            status = -1;
        }
        Tal_XDECREF(res);
    }
    Tal_DECREF(hooks);
    Tal_DECREF(event_name);
    return status;
}

/* Keeps an exception that was pending before the event unless a hook
   refuses it. */
static int audit_run(const char *event, TalObject *args) {
    TalInterpreterState *interp = _TalInterpreterState_GET();
    TalObject *saved = TalErr_GetRaisedException();
    int res = audit_dispatch(interp, event, args);
    if (res < 0) {
        Tal_XDECREF(saved);
        return -1;
    }
    TalErr_SetRaisedException(saved);
    return 0;
}

int TalSys_AuditTuple(const char *event, TalObject *args) {
    TalInterpreterState *interp = _TalInterpreterState_GET();
    if (!audit_has_hooks(interp)) {
        return 0;
    }
    if (args != nullptr && !TalTuple_Check(args)) {
        TalErr_Format(TalExc_TypeError, "args must be tuple, got %s", Tal_TYPE(args)->tp_name);
        return -1;
    }
    TalObject *owned = args == nullptr ? TalTuple_New(0) : Tal_NewRef(args);
    if (owned == nullptr) {
        return -1;
    }
    int res = audit_run(event, owned);
    Tal_DECREF(owned);
    return res;
}

int TalSys_Audit(const char *event, const char *format, ...) {
    TalInterpreterState *interp = _TalInterpreterState_GET();
    if (!audit_has_hooks(interp) || _TalThreadState_GET() == nullptr) {
        return 0;
    }
    TalObject *args;
    if (format == nullptr || *format == '\0') {
        args = TalTuple_New(0);
    } else {
        /* Building the arguments may call into objects: set a pending
           exception aside meanwhile. */
        TalObject *saved = TalErr_GetRaisedException();
        va_list vargs;
        va_start(vargs, format);
        args = Tal_VaBuildValue(format, vargs);
        va_end(vargs);
        if (args == nullptr) {
            Tal_XDECREF(saved);
            return -1;
        }
        TalErr_SetRaisedException(saved);
        if (!TalTuple_Check(args)) {
            Tal_SETREF(args, TalTuple_Pack(1, args));
        }
    }
    if (args == nullptr) {
        return -1;
    }
    int res = audit_run(event, args);
    Tal_DECREF(args);
    return res;
}

/* The "sys.addaudithook" event lets existing hooks veto a new one: an
   Exception from them leaves the new hook out quietly (0), anything
   else is an error (-1). 1 when the new hook may be added. */
static int audit_may_add_hook(void) {
    if (_TalThreadState_GET() == nullptr) {
        return 1; /* before the runtime runs, nothing can object */
    }
    if (TalSys_Audit("sys.addaudithook", nullptr) == 0) {
        return 1;
    }
    if (TalErr_ExceptionMatches(TalExc_Exception)) {
        TalErr_Clear();
        return 0;
    }
    return -1;
}

int TalSys_AddAuditHook(Tal_AuditHookFunction hook, void *userData) {
    int allowed = audit_may_add_hook();
    if (allowed <= 0) {
        return allowed;
    }
    _tal_audit_hook *entry = (_tal_audit_hook *)TalMem_RawMalloc(sizeof(_tal_audit_hook));
    if (entry == nullptr) {
        if (_TalThreadState_GET() != nullptr) {
            TalErr_NoMemory();
        }
        return -1;
    }
    entry->next = nullptr;
    entry->hook = hook;
    entry->data = userData;
    _tal_audit_hook **tail = &_TalRuntime.audit_hooks;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = entry;
    return 0;
}

int _TalSys_AddAuditHookObject(TalObject *hook) {
    int allowed = audit_may_add_hook();
    if (allowed <= 0) {
        return allowed;
    }
    TalInterpreterState *interp = _TalInterpreterState_GET();
    if (interp->audit_hooks == nullptr) {
        interp->audit_hooks = TalList_New(0);
        if (interp->audit_hooks == nullptr) {
            return -1;
        }
    }
    return TalList_Append(interp->audit_hooks, hook);
}

void _TalSys_ClearAuditHooks(void) {
    _tal_audit_hook *entry = _TalRuntime.audit_hooks;
    _TalRuntime.audit_hooks = nullptr;
    while (entry != nullptr) {
        _tal_audit_hook *next = entry->next;
        TalMem_RawFree(entry);
        entry = next;
    }
}
