/* The native time module: clocks (wall, monotonic, performance, process and
   thread CPU time, in float seconds and in integer nanoseconds), sleep, and
   the calendar conversions of time_calendar.cpp (struct_time, gmtime,
   localtime, mktime, strftime, asctime, ctime, the time-zone attributes).
   Clock reading and deadlines come from the runtime's TalTime_* helpers.
   Built into libtalvo3.14 from runtime/src/stdlib. */
#include "stdlib/stdlib_module.h"
#include "stdlib/time_impl.h"
#include "internal/state.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

namespace {

/* ---- clocks ----------------------------------------------------------- */

TalObject *time_clock_error() {
    TalErr_SetFromErrno(TalExc_OSError);
    return nullptr;
}

// Folds seconds and nanoseconds into one nanosecond count, so 2 s and 5 ns become 2000000005.
// *result is written only on success; on failure the exception is already set and callers just
// return NULL.
int time_read_clock(clockid_t clock, TalTime_t *result) {
    struct timespec ts;
    if (clock_gettime(clock, &ts) != 0) {
        TalErr_SetFromErrno(TalExc_OSError);
        return -1;
    }
    *result = (TalTime_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
    return 0;
}

/* One function per clock and unit: clock_fn<CLOCK_MONOTONIC, true> is
   monotonic_ns. */
template <clockid_t Clock, bool Nanoseconds> TalObject *time_clock_fn(TalObject *, TalObject *) {
    TalTime_t t;
    if (time_read_clock(Clock, &t) < 0) {
        return nullptr;
    }
    // The integer path skips the double on purpose. A double is exact only up to 2^53, about
    // 9.0e15, while nanoseconds since the epoch are now above 1.7e18, so time_ns() through a float
    // would lose its low digits.
    if (Nanoseconds) {
        return _TalTime_AsLong(t);
    }
    return TalFloat_FromDouble(TalTime_AsSecondsDouble(t));
}

// Accepts whatever int the caller passes; an id the system doesn't know fails later in the clock
// call and surfaces as OSError. Since -1 can be a real argument, only a pending exception marks a
// failed conversion.
int time_clock_id(TalObject *arg, clockid_t *clock) {
    int id = TalLong_AsInt(arg);
    if (id == -1 && TalErr_Occurred()) {
        return -1;
    }
    *clock = (clockid_t)id;
    return 0;
}

TalObject *time_clock_gettime(TalObject *, TalObject *arg) {
    clockid_t clock;
    TalTime_t t;
    // The order matters: the short circuit keeps the clock from being read with an id that was
    // never assigned.
    if (time_clock_id(arg, &clock) < 0 || time_read_clock(clock, &t) < 0) {
        return nullptr;
    }
    return TalFloat_FromDouble(TalTime_AsSecondsDouble(t));
}

TalObject *time_clock_gettime_ns(TalObject *, TalObject *arg) {
    clockid_t clock;
    TalTime_t t;
    if (time_clock_id(arg, &clock) < 0 || time_read_clock(clock, &t) < 0) {
        return nullptr;
    }
    return _TalTime_AsLong(t);
}

TalObject *time_clock_getres(TalObject *, TalObject *arg) {
    clockid_t clock;
    if (time_clock_id(arg, &clock) < 0) {
        return nullptr;
    }
    struct timespec ts;
    if (clock_getres(clock, &ts) != 0) {
        return time_clock_error();
    }
    // A resolution of 0 s and 1 ns comes out as 1e-9.
    return TalFloat_FromDouble((double)ts.tv_sec + ts.tv_nsec * 1e-9);
}

/* What get_clock_info reports for each named clock. */
struct TimeClockInfo {
    const char *name;
    // Plain text for the caller, not derived from `clock`; the two must be kept in step by hand.
    const char *implementation;
    clockid_t clock;
    bool monotonic;
    bool adjustable;
};

// These rows must agree with the clocks chosen in time_methods: monotonic and perf_counter share
// CLOCK_MONOTONIC in both tables. The wall clock is the one row that can be set back, hence not
// monotonic and adjustable.
const TimeClockInfo time_clock_infos[] = {
    {"time", "clock_gettime(CLOCK_REALTIME)", CLOCK_REALTIME, false, true},
    {"monotonic", "clock_gettime(CLOCK_MONOTONIC)", CLOCK_MONOTONIC, true, false},
    {"perf_counter", "clock_gettime(CLOCK_MONOTONIC)", CLOCK_MONOTONIC, true, false},
    {"process_time", "clock_gettime(CLOCK_PROCESS_CPUTIME_ID)", CLOCK_PROCESS_CPUTIME_ID, true, false},
    {"thread_time", "clock_gettime(CLOCK_THREAD_CPUTIME_ID)", CLOCK_THREAD_CPUTIME_ID, true, false},
};

// Takes over the reference to `value` whether or not the insertion works. A NULL value counts as a
// failure whose exception its constructor has set, so calls can be nested without a check at each
// step.
int time_info_set(TalObject *dict, const char *key, TalObject *value) {
    if (value == nullptr) {
        return -1;
    }
    int rc = TalDict_SetItemString(dict, key, value);
    Tal_DECREF(value);
    return rc;
}

TalObject *time_get_clock_info(TalObject *, TalObject *arg) {
    const char *name = TalUnicode_AsUTF8(arg);
    if (name == nullptr) {
        return nullptr;
    }
    for (const TimeClockInfo &info : time_clock_infos) {
        if (std::strcmp(info.name, name) != 0) {
            continue;
        }
        struct timespec res;
        // Queried before the dict exists, so this error path has nothing to release.
        if (clock_getres(info.clock, &res) != 0) {
            return time_clock_error();
        }
        TalObject *dict = TalDict_New();
        if (dict == nullptr) {
            return nullptr;
        }
        // The chain stops at the first failure, and values after it are never created. The dict is
        // then the only object left to release.
        if (time_info_set(dict, "implementation", TalUnicode_FromString(info.implementation)) < 0 ||
            time_info_set(dict, "monotonic", TalBool_FromLong(info.monotonic)) < 0 ||
            time_info_set(dict, "adjustable", TalBool_FromLong(info.adjustable)) < 0 ||
            time_info_set(dict, "resolution", TalFloat_FromDouble((double)res.tv_sec + res.tv_nsec * 1e-9)) < 0) {
            Tal_DECREF(dict);
            return nullptr;
        }
        TalObject *ns = _TalNamespace_New(dict);
        // Our reference to the dict is dropped whether or not the namespace was made; a NULL `ns`
        // goes back with its exception.
        Tal_DECREF(dict);
        return ns;
    }
    TalErr_SetString(TalExc_ValueError, "unknown clock");
    return nullptr;
}

/* ---- sleep ------------------------------------------------------------ */

/* Sleeps with the runtime lock released until a monotonic deadline. A
   signal interrupts the wait: its handlers run, and an exception from one
   ends the sleep; otherwise the sleep goes on for the time left. */
TalObject *time_sleep(TalObject *, TalObject *arg) {
    // Checked ahead of the conversion so that anything but a float or an int gets this message,
    // which names the offending type.
    if (!TalFloat_Check(arg) && !TalLong_Check(arg)) {
        TalErr_Format(TalExc_TypeError, "'%.200s' object cannot be interpreted as an integer or float",
                      Tal_TYPE(arg)->tp_name);
        return nullptr;
    }
    TalTime_t timeout;
    if (_TalTime_FromSecondsObject(&timeout, arg, _TalTime_ROUND_TIMEOUT) < 0) {
        return nullptr;
    }
    if (timeout < 0) {
        TalErr_SetString(TalExc_ValueError, "sleep length must be non-negative");
        return nullptr;
    }
    // The deadline is fixed once, before the loop, and the wait below is absolute. A sleep(10)
    // interrupted after 4 s waits again for the same instant, 6 s away, so repeated signals don't
    // stretch the sleep.
    TalTime_t deadline = _TalDeadline_Init(timeout);
    struct timespec until;
    _TalTime_AsTimespec(deadline, &until);
    for (;;) {
        int rc;
        Tal_BEGIN_ALLOW_THREADS
        rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
        Tal_END_ALLOW_THREADS
        if (rc == 0) {
            break;
        }
        if (rc != EINTR) {
            // clock_nanosleep returns its error number instead of setting errno, so it is copied
            // there for time_clock_error to read.
            errno = rc;
            return time_clock_error();
        }
        // Placed after the lock is taken back, because signal handlers run interpreter code.
        if (TalErr_CheckSignals() < 0) {
            return nullptr;
        }
        // A handler may itself have run past the deadline; the sleep then ends normally without
        // another system call.
        if (_TalDeadline_Get(deadline) <= 0) {
            break;
        }
    }
    Tal_RETURN_NONE;
}

// The float and `_ns` entries are instances of one template. perf_counter uses the same instance
// as monotonic, so readings of the two can be compared. The METH_ flag must match how the function
// treats its second parameter, and the all-null row ends the table.
TalMethodDef time_methods[] = {
    {"time", time_clock_fn<CLOCK_REALTIME, false>, METH_NOARGS, "Seconds since the epoch, as a float."},
    {"time_ns", time_clock_fn<CLOCK_REALTIME, true>, METH_NOARGS, "Nanoseconds since the epoch, as an int."},
    {"monotonic", time_clock_fn<CLOCK_MONOTONIC, false>, METH_NOARGS, "A clock that never goes back, in seconds."},
    {"monotonic_ns", time_clock_fn<CLOCK_MONOTONIC, true>, METH_NOARGS, "monotonic() in nanoseconds."},
    {"perf_counter", time_clock_fn<CLOCK_MONOTONIC, false>, METH_NOARGS,
     "The finest clock for timing, in seconds."},
    {"perf_counter_ns", time_clock_fn<CLOCK_MONOTONIC, true>, METH_NOARGS, "perf_counter() in nanoseconds."},
    {"process_time", time_clock_fn<CLOCK_PROCESS_CPUTIME_ID, false>, METH_NOARGS,
     "CPU time of the process (user and system), in seconds."},
    {"process_time_ns", time_clock_fn<CLOCK_PROCESS_CPUTIME_ID, true>, METH_NOARGS,
     "process_time() in nanoseconds."},
    {"thread_time", time_clock_fn<CLOCK_THREAD_CPUTIME_ID, false>, METH_NOARGS,
     "CPU time of the current thread, in seconds."},
    {"thread_time_ns", time_clock_fn<CLOCK_THREAD_CPUTIME_ID, true>, METH_NOARGS, "thread_time() in nanoseconds."},
    {"clock_gettime", time_clock_gettime, METH_O, "clock_gettime(clk_id): the clock's time in seconds."},
    {"clock_gettime_ns", time_clock_gettime_ns, METH_O,
     "clock_gettime_ns(clk_id): the clock's time in nanoseconds."},
    {"clock_getres", time_clock_getres, METH_O, "clock_getres(clk_id): the clock's resolution in seconds."},
    {"get_clock_info", time_get_clock_info, METH_O,
     "get_clock_info(name): implementation, monotonic, adjustable and resolution of a clock."},
    {"sleep", time_sleep, METH_O, "sleep(seconds): suspend the calling thread."},
    {nullptr, nullptr, 0, nullptr},
};

struct TimeConstant {
    const char *name;
    long value;
};

// Ids to pass to clock_gettime, clock_gettime_ns and clock_getres; get_clock_info takes names from
// its own table instead.
const TimeConstant time_constants[] = {
    {"CLOCK_REALTIME", CLOCK_REALTIME},
    {"CLOCK_MONOTONIC", CLOCK_MONOTONIC},
    {"CLOCK_MONOTONIC_RAW", CLOCK_MONOTONIC_RAW},
    {"CLOCK_PROCESS_CPUTIME_ID", CLOCK_PROCESS_CPUTIME_ID},
    {"CLOCK_THREAD_CPUTIME_ID", CLOCK_THREAD_CPUTIME_ID},
    {"CLOCK_BOOTTIME", CLOCK_BOOTTIME},
    {"CLOCK_TAI", CLOCK_TAI},
};

// Runs for each module instance. Any -1 makes the import fail with the exception already set. The
// calendar part comes last and its result is returned directly.
int time_exec(TalObject *module) {
    if (TalModule_AddFunctions(module, time_methods) < 0 ||
        TalModule_AddFunctions(module, time_calendar_methods) < 0) {
        return -1;
    }
    for (const TimeConstant &c : time_constants) {
        if (TalModule_AddIntConstant(module, c.name, c.value) < 0) {
            return -1;
        }
    }
    return time_calendar_init(module);
}

TalModuleDef_Slot time_slots[] = TAL_STDLIB_SLOTS(time_exec);

// The state size and the three hooks belong together: the hooks treat the whole state as object
// references, so TimeModuleState must hold nothing but `TalObject *` fields.
TalModuleDef time_module = {
    TalModuleDef_HEAD_INIT,
    "time",
    "Clocks, sleeping, and conversions between seconds since the epoch and\n"
    "calendar times.",
    sizeof(TimeModuleState),
    nullptr,
    time_slots,
    _TalStdlib_StateTraverse,
    _TalStdlib_StateClear,
    _TalStdlib_StateFree,
};

}  // namespace

// Returns only the prepared definition; the import machinery creates the instance and then runs
// time_exec through the slots.
extern "C" TalObject *TalInit_time(void) { return TalModuleDef_Init(&time_module); }
