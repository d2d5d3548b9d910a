/* _hostprobe unit time: the clocks that need the runtime lock and the raw
   ones that run without it, and the seconds conversion. */
#include "probeargs.h"

namespace {

// Turns a runtime time count into a float of seconds. Only an int object gets through, so a float
// such as 1.5 raises TypeError instead of being rounded, and an int too large for long long fails
// in the conversion.
TalObject *as_seconds_double(TalObject *, TalObject *args) {
    TalObject *obj;
    if (!TalArg_ParseTuple(args, "O", &obj)) {
        return nullptr;
    }
    if (!TalLong_Check(obj)) {
        TalErr_Format(TalExc_TypeError, "expect int, got %s", Tal_TYPE(obj)->tp_name);
        return nullptr;
    }
    long long count = TalLong_AsLongLong(obj);
    // -1 is also a valid count, so the pending exception decides: an argument of -1 with no error
    // set goes on to be converted.
    if (count == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    return TalFloat_FromDouble(TalTime_AsSecondsDouble(count));
}

// Shared last step of both probe helpers. A negative res returns null and relies on an exception
// already being set, while t must have been left at 0; any other res has to be exactly 0.
TalObject *clock_result(int res, TalTime_t t) {
    if (res < 0) {
        HOSTPROBE_ASSERT(t == 0);
        return nullptr;
    }
    HOSTPROBE_ASSERT(res == 0);
    return TalFloat_FromDouble(TalTime_AsSecondsDouble(t));
}

TalObject *clock_probe(int (*clock)(TalTime_t *)) {
    TalTime_t t = UNINITIALIZED_NUMBER;
    int res = clock(&t);
    return clock_result(res, t);
}

/* The raw clocks run without the runtime lock and set no exception. */
TalObject *raw_clock_probe(int (*clock)(TalTime_t *), const char *failure) {
    TalTime_t t = UNINITIALIZED_NUMBER;
    // No runtime object may be touched and no exception set until the thread state is restored
    // below, so this stretch holds nothing but the clock call.
    TalThreadState *state = TalEval_SaveThread();
    int res = clock(&t);
    TalEval_RestoreThread(state);
    if (res < 0) {
        HOSTPROBE_ASSERT(t == 0);
        // The error is set here, after the lock is back, because clock_result would return null
        // without setting one.
        TalErr_SetString(TalExc_RuntimeError, failure);
        return nullptr;
    }
    return clock_result(res, t);
}

TalObject *monotonic(TalObject *, TalObject *) { return clock_probe(TalTime_Monotonic); }
TalObject *perf_counter(TalObject *, TalObject *) { return clock_probe(TalTime_PerfCounter); }
TalObject *wall_time(TalObject *, TalObject *) { return clock_probe(TalTime_Time); }

TalObject *monotonic_raw(TalObject *, TalObject *) {
    return raw_clock_probe(TalTime_MonotonicRaw, "TalTime_MonotonicRaw() failed");
}

TalObject *perf_counter_raw(TalObject *, TalObject *) {
    return raw_clock_probe(TalTime_PerfCounterRaw, "TalTime_PerfCounterRaw() failed");
}

TalObject *wall_time_raw(TalObject *, TalObject *) {
    return raw_clock_probe(TalTime_TimeRaw, "TalTime_TimeRaw() failed");
}

TalMethodDef time_methods[] = {
    {"TalTime_AsSecondsDouble", as_seconds_double, METH_VARARGS, nullptr},
    {"TalTime_Monotonic", monotonic, METH_NOARGS, nullptr},
    {"TalTime_MonotonicRaw", monotonic_raw, METH_NOARGS, nullptr},
    {"TalTime_PerfCounter", perf_counter, METH_NOARGS, nullptr},
    {"TalTime_PerfCounterRaw", perf_counter_raw, METH_NOARGS, nullptr},
    {"TalTime_Time", wall_time, METH_NOARGS, nullptr},
    {"TalTime_TimeRaw", wall_time_raw, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int add_limit(TalObject *m, const char *name, long long value) {
    TalObject *obj = TalLong_FromLongLong(value);
    if (obj == nullptr) {
        return -1;
    }
    if (TalModule_AddObject(m, name, obj) < 0) {
        // The module takes over the reference only on success, so a failed add has to release it
        // here.
        Tal_DECREF(obj);
        return -1;
    }
    return 0;
}

}  // namespace

int hostprobe_init_time(TalObject *m) {
    if (TalModule_AddFunctions(m, time_methods) < 0) {
        return -1;
    }
    // The second limit is added only if the first succeeded; either failure leaves its exception
    // set for the caller.
    if (add_limit(m, "TalTime_MIN", TalTime_MIN) < 0 || add_limit(m, "TalTime_MAX", TalTime_MAX) < 0) {
        return -1;
    }
    return 0;
}
