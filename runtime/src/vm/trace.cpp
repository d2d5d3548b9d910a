/* Trace and profile functions: the per-thread hooks installed through
   TalEval_SetTrace and TalEval_SetProfile (and sys.settrace and
   sys.setprofile, whose Talvo functions sit behind a trampoline), and the
   calls the evaluation loop makes into them. While a hook runs, no other
   hook or monitoring callback runs on the same thread. Part of
   libtalvo3.14, built from runtime/src. */
#include "vm/vm.h"

uint32_t _tal_vm_trace_threads = 0;

namespace {

/* Keeps _tal_vm_trace_threads equal to the number of thread states with
   a trace or profile function around a change of one of them. */
void count_hooks(TalThreadState *ts, bool had) {
    bool has = ts->c_tracefunc != nullptr || ts->c_profilefunc != nullptr;
    if (had && !has) _tal_vm_trace_threads--;
    if (!had && has) _tal_vm_trace_threads++;
}

bool has_hooks(TalThreadState *ts) { return ts->c_tracefunc != nullptr || ts->c_profilefunc != nullptr; }

void set_hook(TalThreadState *ts, Tal_tracefunc *slot, TalObject **obj_slot, Tal_tracefunc func, TalObject *obj) {
    bool had = has_hooks(ts);
    TalObject *old = *obj_slot;
    *slot = func;
    *obj_slot = func != nullptr ? Tal_XNewRef(obj) : nullptr;
    count_hooks(ts, had);
    Tal_XDECREF(old);
}

const char *const kEventNames[] = {"call",   "exception",   "line",     "return",
                                   "c_call", "c_exception", "c_return", "opcode"};

TalObject *event_name(int what) {
    static TalObject *names[Tal_ARRAY_LENGTH(kEventNames)];
    if (names[what] == nullptr) names[what] = TalUnicode_InternFromString(kEventNames[what]);
    return names[what];
}

/* Calls callback(frame, event name, arg). */
TalObject *call_talvo_hook(TalObject *callback, TalFrameObject *frame, int what, TalObject *arg) {
    TalObject *name = event_name(what);
    if (name == nullptr) return nullptr;
    TalObject *args[3] = {(TalObject *)frame, name, arg != nullptr ? arg : Tal_None};
    return TalObject_Vectorcall(callback, args, 3, nullptr);
}

/* sys.settrace: the global function answers call events and names the
   frame's local function (f_trace); the other events go to f_trace. */
int trace_trampoline(TalObject *self, TalFrameObject *frame, int what, TalObject *arg) {
    TalObject *callback = what == Tal_TRACE_CALL ? self : frame->f_trace;
    if (callback == nullptr) return 0;
    Tal_INCREF(callback);
    TalObject *res = call_talvo_hook(callback, frame, what, arg);
    Tal_DECREF(callback);
    if (res == nullptr) {
        TalEval_SetTrace(nullptr, nullptr);
        Tal_CLEAR(frame->f_trace);
        return -1;
    }
    if (res != Tal_None) {
        Tal_XSETREF(frame->f_trace, res);
    } else {
        Tal_DECREF(res);
    }
    return 0;
}

/* sys.setprofile: every event goes to the one function; its result is
   ignored. */
int profile_trampoline(TalObject *self, TalFrameObject *frame, int what, TalObject *arg) {
    TalObject *res = call_talvo_hook(self, frame, what, arg);
    if (res == nullptr) {
        TalEval_SetProfile(nullptr, nullptr);
        return -1;
    }
    Tal_DECREF(res);
    return 0;
}

/* The trace event being delivered on this thread, and its frame, while
   the trace function runs (f_lineno may only move the frame of a line or
   opcode event). */
thread_local int current_trace_event = -1;
thread_local TalInterpreterFrame *current_trace_frame = nullptr;

/* Calls one hook for frame; a failing hook is removed and its exception
   is left pending. */
int call_hook(TalThreadState *ts, TalInterpreterFrame *iframe, bool profile, int what, TalObject *arg) {
    Tal_tracefunc func = profile ? ts->c_profilefunc : ts->c_tracefunc;
    if (func == nullptr) return 0;
    TalFrameObject *f = _TalVM_GetFrameObject(iframe);
    if (f == nullptr) return -1;
    TalObject *obj = profile ? ts->c_profileobj : ts->c_traceobj;
    Tal_XINCREF(obj);
    Tal_INCREF(f);
    ts->tracing++;
    int saved_event = current_trace_event;
    TalInterpreterFrame *saved_frame = current_trace_frame;
    if (!profile) {
        current_trace_event = what;
        current_trace_frame = iframe;
    }
    int r = func(obj, f, what, arg);
    current_trace_event = saved_event;
    current_trace_frame = saved_frame;
    ts->tracing--;
    Tal_DECREF(f);
    Tal_XDECREF(obj);
    if (r < 0) {
        /* A hook that failed is not called again. */
        if ((profile ? ts->c_profilefunc : ts->c_tracefunc) == func) {
            if (profile) {
                set_hook(ts, &ts->c_profilefunc, &ts->c_profileobj, nullptr, nullptr);
            } else {
                set_hook(ts, &ts->c_tracefunc, &ts->c_traceobj, nullptr, nullptr);
            }
        }
        if (!TalErr_Occurred()) TalErr_SetString(TalExc_SystemError, "trace function failed without an exception");
        return -1;
    }
    return 0;
}

}  // namespace

int _TalVM_TraceEvent(TalThreadState *ts, TalInterpreterFrame *frame, int what, TalObject *arg, int hooks) {
    if (ts->tracing) return 0;
    /* A pending exception (an unwinding return, a native call's error)
       stays pending unless a hook fails. */
    TalObject *exc = TalErr_GetRaisedException();
    int r = 0;
    if ((hooks & TAL_VM_TRACE_HOOK) && call_hook(ts, frame, false, what, arg) < 0) r = -1;
    if (r == 0 && (hooks & TAL_VM_PROFILE_HOOK) && call_hook(ts, frame, true, what, arg) < 0) r = -1;
    if (r < 0) {
        Tal_XDECREF(exc);
    } else if (exc != nullptr) {
        TalErr_SetRaisedException(exc);
    }
    return r;
}

int _TalVM_TraceException(TalThreadState *ts, TalInterpreterFrame *frame) {
    if (ts->tracing || ts->c_tracefunc == nullptr) return 0;
    TalObject *exc = TalErr_GetRaisedException();
    if (exc == nullptr) return 0;
    TalObject *tb = TalException_GetTraceback(exc);
    TalObject *arg = TalTuple_Pack(3, (TalObject *)Tal_TYPE(exc), exc, tb != nullptr ? tb : Tal_None);
    Tal_XDECREF(tb);
    if (arg == nullptr) {
        Tal_DECREF(exc);
        return -1;
    }
    int r = call_hook(ts, frame, false, Tal_TRACE_EXCEPTION, arg);
    Tal_DECREF(arg);
    if (r < 0) {
        Tal_DECREF(exc);
        return -1;
    }
    TalErr_SetRaisedException(exc);
    return 0;
}

void _TalVM_ClearTraceHooks(TalThreadState *ts) {
    set_hook(ts, &ts->c_tracefunc, &ts->c_traceobj, nullptr, nullptr);
    set_hook(ts, &ts->c_profilefunc, &ts->c_profileobj, nullptr, nullptr);
}

int _TalEval_SetTrace(TalThreadState *ts, Tal_tracefunc func, TalObject *obj) {
    if (TalSys_Audit("sys.settrace", nullptr) < 0) return -1;
    set_hook(ts, &ts->c_tracefunc, &ts->c_traceobj, func, obj);
    return 0;
}

int _TalEval_SetProfile(TalThreadState *ts, Tal_tracefunc func, TalObject *obj) {
    if (TalSys_Audit("sys.setprofile", nullptr) < 0) return -1;
    set_hook(ts, &ts->c_profilefunc, &ts->c_profileobj, func, obj);
    return 0;
}

void TalEval_SetTrace(Tal_tracefunc func, TalObject *obj) {
    if (_TalEval_SetTrace(_TalThreadState_GET(), func, obj) < 0) TalErr_WriteUnraisable(nullptr);
}

void TalEval_SetProfile(Tal_tracefunc func, TalObject *obj) {
    if (_TalEval_SetProfile(_TalThreadState_GET(), func, obj) < 0) TalErr_WriteUnraisable(nullptr);
}

void TalThreadState_EnterTracing(TalThreadState *ts) { ts->tracing++; }
void TalThreadState_LeaveTracing(TalThreadState *ts) { ts->tracing--; }

/* ---- sys functions ------------------------------------------------------------ */

TalObject *_TalSys_SetTraceFunction(TalObject *func, bool profile) {
    TalThreadState *ts = _TalThreadState_GET();
    Tal_tracefunc tramp = profile ? profile_trampoline : trace_trampoline;
    if (func == Tal_None) {
        func = nullptr;
        tramp = nullptr;
    }
    int r = profile ? _TalEval_SetProfile(ts, tramp, func) : _TalEval_SetTrace(ts, tramp, func);
    if (r < 0) return nullptr;
    Tal_RETURN_NONE;
}

TalObject *_TalSys_GetTraceFunction(bool profile) {
    TalThreadState *ts = _TalThreadState_GET();
    TalObject *obj = profile ? ts->c_profileobj : ts->c_traceobj;
    return Tal_NewRef(obj != nullptr ? obj : Tal_None);
}

int _TalVM_CurrentTraceEvent(TalInterpreterFrame *frame) {
    return current_trace_frame == frame ? current_trace_event : -1;
}
