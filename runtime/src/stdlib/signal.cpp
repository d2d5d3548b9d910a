/* The native signal module: Talvo-level signal handlers over the runtime's
   recording C handler (runtime/src/signals.cpp; the handlers run in the main
   thread at TalErr_CheckSignals and may raise), the signal numbers of this
   machine, alarms and interval timers, signal masks, waiting for signals,
   and the wake-up descriptor. Built into libtalvo3.14 from
   runtime/src/stdlib. */
#include "stdlib/stdlib_module.h"
#include "internal/state.h"
#include "internal/signals.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Owned reference to the module's own default_int_handler function. It is null until signal_exec
// fetches it, and signal_record_initial_handlers then stores it as the handler of SIGINT.
TalObject *signal_default_int_handler_obj = nullptr;
// The ItimerError class, a subclass of OSError. signal_exec must have created it before
// setitimer() or getitimer() can report a failure through it.
TalObject *signal_itimer_error = nullptr;

// Builds the exception from errno, so errno must still hold the error when this is called. The
// pthread functions and sigwait() return their error number instead, and their callers copy it
// into errno first. The null result lets a caller return this call directly.
TalObject *signal_os_error() {
    TalErr_SetFromErrno(TalExc_OSError);
    return nullptr;
}

// True only for the runtime's main thread state while it belongs to the main interpreter. A thread
// without a thread state gets false.
bool signal_in_main_thread() {
    TalThreadState *ts = _TalThreadState_GET();
    return ts != nullptr && ts == _TalRuntime.main_tstate && ts->interp == _TalRuntime.interpreter_main;
}

// Converts and range-checks a signal number, writing *signum only on success. The accepted range
// is 1 to NSIG - 1: where NSIG is 65, 64 passes, while 0 and 65 raise ValueError.
int signal_number(TalObject *arg, int *signum) {
    int value = TalLong_AsInt(arg);
    // -1 is both the error value and a possible argument, so the pending exception decides. A
    // genuine -1 goes on to the range check and gets the ValueError.
    if (value == -1 && TalErr_Occurred()) {
        return -1;
    }
    if (value < 1 || value >= NSIG) {
        TalErr_SetString(TalExc_ValueError, "signal number out of range");
        return -1;
    }
    *signum = value;
    return 0;
}

/* The handler getsignal() reports: the stored one, or None for a handler
   installed outside Talvo. */
TalObject *signal_current_handler(int signum) {
    // The result is a new reference in both cases, so a caller that does not return it must
    // release it.
    TalObject *handler = _TalSignal_GetHandler(signum);
    return Tal_NewRef(handler != nullptr ? handler : Tal_None);
}

/* ---- handlers ---------------------------------------------------------- */

TalObject *signal_signal(TalObject *, TalObject *args) {
    TalObject *signum_obj;
    TalObject *handler;
    if (!TalArg_ParseTuple(args, "OO:signal", &signum_obj, &handler)) {
        return nullptr;
    }
    int signum;
    if (signal_number(signum_obj, &signum) < 0) {
        return nullptr;
    }
    // Checked before any process-wide state is touched, so a call from another thread leaves both
    // the system's action and the stored handler as they were.
    if (!signal_in_main_thread()) {
        TalErr_SetString(TalExc_ValueError, "signal only works in main thread of the main interpreter");
        return nullptr;
    }
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    // SA_ONSTACK runs the C handler on the thread's alternate signal stack if it has one. Without
    // it, a signal caused by stack exhaustion would have no room for its handler.
    action.sa_flags = SA_ONSTACK;
    bool is_int = TalLong_Check(handler);
    // For a handler that is not an int the -1 is only a filler; every later use of disposition
    // tests is_int first.
    long disposition = is_int ? TalLong_AsLong(handler) : -1;
    if (is_int && disposition == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    // SIG_DFL and SIG_IGN reach scripts as plain ints, so they are compared by value here. On
    // Linux they are 0 and 1, so 0 restores the default action, 1 ignores the signal, and 2 falls
    // through to the TypeError.
    if (is_int && (disposition == (long)(intptr_t)SIG_IGN || disposition == (long)(intptr_t)SIG_DFL)) {
        action.sa_handler = disposition == (long)(intptr_t)SIG_IGN ? SIG_IGN : SIG_DFL;
    } else if (!is_int && TalCallable_Check(handler)) {
        // The system is given the C handler whatever the callable is; the callable itself is
        // stored further down by _TalSignal_SetHandler.
        action.sa_handler = _TalSignal_CHandler;
    } else {
        TalErr_SetString(TalExc_TypeError,
                         "signal handler must be signal.SIG_IGN, signal.SIG_DFL, or a callable object");
        return nullptr;
    }
    /* Keep the interruption behaviour siginterrupt() chose. */
    struct sigaction old = {};
    // A failed query is not reported here. SA_RESTART then stays off, and the sigaction() call
    // that installs the action reports its own error.
    if (sigaction(signum, nullptr, &old) == 0) {
        action.sa_flags |= old.sa_flags & SA_RESTART;
    }
    // The system's action changes before the stored handler does. If the system refuses, as it
    // does for SIGKILL, the call raises OSError and getsignal() still gives the old handler.
    if (sigaction(signum, &action, nullptr) != 0) {
        return signal_os_error();
    }
    // Must be read before _TalSignal_SetHandler replaces the stored handler. It is an owned
    // reference, hence the release if storing fails.
    TalObject *previous = signal_current_handler(signum);
    if (_TalSignal_SetHandler(signum, handler) < 0) {
        Tal_DECREF(previous);
        return nullptr;
    }
    return previous;
}

TalObject *signal_getsignal(TalObject *, TalObject *arg) {
    int signum;
    if (signal_number(arg, &signum) < 0) {
        return nullptr;
    }
    return signal_current_handler(signum);
}

// Takes the arguments every handler is called with but needs none of them. Returning null with
// KeyboardInterrupt set is what makes the interruption surface where signals are checked.
TalObject *signal_default_int_handler(TalObject *, TalObject *args) {
    (void)args;
    TalErr_SetNone(TalExc_KeyboardInterrupt);
    return nullptr;
}

TalObject *signal_raise_signal(TalObject *, TalObject *arg) {
    int signum;
    if (signal_number(arg, &signum) < 0) {
        return nullptr;
    }
    // raise() signals the calling thread, and an unblocked signal is delivered before it returns.
    // The C handler has therefore already recorded it when TalErr_CheckSignals runs, so in the
    // main thread the script's handler runs, and may raise, before this call ends.
    if (raise(signum) != 0) {
        return signal_os_error();
    }
    if (TalErr_CheckSignals() < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *signal_strsignal(TalObject *, TalObject *arg) {
    int signum;
    if (signal_number(arg, &signum) < 0) {
        return nullptr;
    }
    // The description is not translated to the locale. A number the C library has no text for
    // gives None, not an error.
    const char *text = sigdescr_np(signum);
    if (text == nullptr) {
        Tal_RETURN_NONE;
    }
    return TalUnicode_FromString(text);
}

// Reads the current action, changes just the SA_RESTART bit and writes it back, so the handler and
// its mask survive. A true flag clears the bit, and system calls then fail with EINTR; a false one
// sets it and they restart. signal_signal carries the bit over when a new handler is set.
TalObject *signal_siginterrupt(TalObject *, TalObject *args) {
    int signum;
    int flag;
    TalObject *signum_obj;
    // The order of the two tests matters: signum_obj has a value only once parsing has succeeded.
    if (!TalArg_ParseTuple(args, "Oi:siginterrupt", &signum_obj, &flag) ||
        signal_number(signum_obj, &signum) < 0) {
        return nullptr;
    }
    struct sigaction action;
    if (sigaction(signum, nullptr, &action) != 0) {
        return signal_os_error();
    }
    if (flag) {
        action.sa_flags &= ~SA_RESTART;
    } else {
        action.sa_flags |= SA_RESTART;
    }
    if (sigaction(signum, &action, nullptr) != 0) {
        return signal_os_error();
    }
    Tal_RETURN_NONE;
}

TalObject *signal_set_wakeup_fd(TalObject *, TalObject *args, TalObject *kwargs) {
    // The empty name makes fd positional-only, and the $ in the format makes warn_on_full_buffer
    // keyword-only.
    static const char *keywords[] = {"", "warn_on_full_buffer", nullptr};
    int fd;
    int warn = 1;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "i|$p:set_wakeup_fd", (char **)keywords, &fd, &warn)) {
        return nullptr;
    }
    if (!signal_in_main_thread()) {
        TalErr_SetString(TalExc_ValueError, "set_wakeup_fd only works in main thread of the main interpreter");
        return nullptr;
    }
    // -1 stands for no descriptor, so there is nothing to check. Any other value must be an open,
    // non-blocking descriptor before it is handed over.
    if (fd != -1) {
        struct stat st;
        // Used only to learn whether the descriptor is open; a closed one raises OSError here, not
        // at some later signal.
        if (fstat(fd, &st) != 0) {
            return signal_os_error();
        }
        int flags = fcntl(fd, F_GETFL);
        if (flags == -1) {
            return signal_os_error();
        }
        // The descriptor is written to when a signal arrives. If it could block, a full pipe would
        // stall the interrupted thread inside its signal handler.
        if (!(flags & O_NONBLOCK)) {
            TalErr_Format(TalExc_ValueError, "the fd %i must be in non-blocking mode", fd);
            return nullptr;
        }
    }
    return TalLong_FromLong(_TalSignal_SetWakeupFd(fd));
}

/* ---- alarms and timers -------------------------------------------------- */

TalObject *signal_alarm(TalObject *, TalObject *arg) {
    long seconds = TalLong_AsLong(arg);
    if (seconds == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    // An argument of 0 cancels a pending alarm without setting a new one. The result is 0 when no
    // alarm was pending.
    return TalLong_FromLong((long)alarm((unsigned int)seconds));
}

TalObject *signal_pause(TalObject *, TalObject *) {
    // The interpreter is released so that other threads can run during the wait. pause() returns
    // only after a handler has run, and always with EINTR, so its result holds nothing worth
    // checking.
    Tal_BEGIN_ALLOW_THREADS
    pause();
    Tal_END_ALLOW_THREADS
    if (TalErr_CheckSignals() < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

// Joins the two parts into one number of seconds: 1 s and 500000 us give 1.5.
double signal_timeval_seconds(const struct timeval &tv) { return (double)tv.tv_sec + tv.tv_usec / 1e6; }

TalObject *signal_itimer_tuple(const struct itimerval &value) {
    return Tal_BuildValue("(dd)", signal_timeval_seconds(value.it_value),
                          signal_timeval_seconds(value.it_interval));
}

// Rounds up to whole microseconds. A delay of 0.0000001 s becomes 1 us; rounded down it would be
// 0, which disarms a timer instead of starting it.
int signal_seconds_to_timeval(TalObject *obj, struct timeval *tv) {
    time_t sec;
    long usec;
    if (_TalTime_ObjectToTimeval(obj, &sec, &usec, _TalTime_ROUND_CEILING) < 0) {
        return -1;
    }
    tv->tv_sec = sec;
    tv->tv_usec = usec;
    return 0;
}

TalObject *signal_setitimer(TalObject *, TalObject *args) {
    int which;
    TalObject *seconds;
    TalObject *interval = nullptr;
    if (!TalArg_ParseTuple(args, "iO|O:setitimer", &which, &seconds, &interval)) {
        return nullptr;
    }
    // Zeroed so that an omitted interval stays 0, which means a single expiry. With seconds 1.5
    // and no interval, it_value is 1 s and 500000 us, and the timer fires once.
    struct itimerval value = {};
    if (signal_seconds_to_timeval(seconds, &value.it_value) < 0 ||
        (interval != nullptr && signal_seconds_to_timeval(interval, &value.it_interval) < 0)) {
        return nullptr;
    }
    struct itimerval old;
    // The kernel checks which; an unknown timer fails here and raises ItimerError. On success old
    // holds the time that was left and the old interval.
    if (setitimer(which, &value, &old) != 0) {
        TalErr_SetFromErrno(signal_itimer_error);
        return nullptr;
    }
    return signal_itimer_tuple(old);
}

TalObject *signal_getitimer(TalObject *, TalObject *arg) {
    int which = TalLong_AsInt(arg);
    // A genuine -1 passes this test and is refused by getitimer() instead, giving ItimerError.
    if (which == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    struct itimerval value;
    if (getitimer(which, &value) != 0) {
        TalErr_SetFromErrno(signal_itimer_error);
        return nullptr;
    }
    return signal_itimer_tuple(value);
}

/* ---- signal sets and masks ------------------------------------------------ */

int signal_set_from_iterable(TalObject *iterable, sigset_t *set) {
    // sigaddset() needs an initialised set, so it is emptied first. Repeated numbers do no harm.
    // After a failure the set may be partly filled, and callers must not use it.
    sigemptyset(set);
    TalObject *iterator = TalObject_GetIter(iterable);
    if (iterator == nullptr) {
        return -1;
    }
    TalObject *item;
    while ((item = TalIter_Next(iterator)) != nullptr) {
        long signum = TalLong_AsLong(item);
        // The item is not needed once converted, and releasing it here covers the error paths
        // below as well.
        Tal_DECREF(item);
        if (signum == -1 && TalErr_Occurred()) {
            Tal_DECREF(iterator);
            return -1;
        }
        // Same limits as signal_number, but tested on a long so that the message can show the
        // rejected value. With NSIG at 65 the text reads "out of range [1; 64]".
        if (signum < 1 || signum >= NSIG) {
            TalErr_Format(TalExc_ValueError, "signal number %ld out of range [1; %i]", signum, NSIG - 1);
            Tal_DECREF(iterator);
            return -1;
        }
        sigaddset(set, (int)signum);
    }
    Tal_DECREF(iterator);
    // TalIter_Next returns null both at the end and when the iterator raises; only the pending
    // exception tells them apart.
    return TalErr_Occurred() ? -1 : 0;
}

// Builds a new set of ints by testing every number from 1 to NSIG - 1. On failure the partial
// result is released and null returned.
TalObject *signal_set_to_object(const sigset_t *set) {
    TalObject *result = TalSet_New(nullptr);
    if (result == nullptr) {
        return nullptr;
    }
    for (int signum = 1; signum < NSIG; signum++) {
        // Comparing with 1 also skips numbers for which sigismember() returns -1 as invalid.
        if (sigismember(set, signum) != 1) {
            continue;
        }
        TalObject *number = TalLong_FromLong(signum);
        if (number == nullptr || TalSet_Add(result, number) < 0) {
            // number is null if creating it failed, but must still be released if adding it
            // failed, hence the null-tolerant form.
            Tal_XDECREF(number);
            Tal_DECREF(result);
            return nullptr;
        }
        Tal_DECREF(number);
    }
    return result;
}

TalObject *signal_pthread_sigmask(TalObject *, TalObject *args) {
    int how;
    TalObject *mask_obj;
    if (!TalArg_ParseTuple(args, "iO:pthread_sigmask", &how, &mask_obj)) {
        return nullptr;
    }
    sigset_t mask;
    // The whole mask is built before anything changes, so a bad number anywhere in the iterable
    // leaves the thread's mask untouched.
    if (signal_set_from_iterable(mask_obj, &mask) < 0) {
        return nullptr;
    }
    sigset_t previous;
    int err = pthread_sigmask(how, &mask, &previous);
    if (err != 0) {
        errno = err;
        return signal_os_error();
    }
    /* Signals just unblocked may have run the C handler. */
    if (TalErr_CheckSignals() < 0) {
        return nullptr;
    }
    // Reached only if no handler raised. If one did, the new mask stays in force and the caller
    // does not get the old one.
    return signal_set_to_object(&previous);
}

TalObject *signal_sigpending(TalObject *, TalObject *) {
    sigset_t pending;
    // A signal stays pending only while it is blocked, so this is mainly useful after
    // pthread_sigmask().
    if (sigpending(&pending) != 0) {
        return signal_os_error();
    }
    return signal_set_to_object(&pending);
}

TalObject *signal_sigwait(TalObject *, TalObject *arg) {
    sigset_t set;
    if (signal_set_from_iterable(arg, &set) < 0) {
        return nullptr;
    }
    int signum = 0;
    int err;
    // The wait touches only C locals, so it can run with the interpreter released. sigwait() takes
    // the signal off the pending set without running its handler, which is why no signal check
    // follows.
    Tal_BEGIN_ALLOW_THREADS
    err = sigwait(&set, &signum);
    Tal_END_ALLOW_THREADS
    if (err != 0) {
        errno = err;
        return signal_os_error();
    }
    return TalLong_FromLong(signum);
}

// The order here is the order in which signal_siginfo fills its values array; a field added or
// moved in one must be changed in the other. The null row ends the list.
TalStructSequence_Field siginfo_fields[] = {
    {"si_signo", "signal number"},
    {"si_code", "signal code"},
    {"si_errno", "errno associated with this signal"},
    {"si_pid", "sending process ID"},
    {"si_uid", "real user ID of sending process"},
    {"si_status", "exit value or signal"},
    {"si_band", "band event for SIGPOLL"},
    {nullptr, nullptr},
};

// The 7 is the visible length of the tuple and matches both the named rows of siginfo_fields and
// the loop bound in signal_siginfo.
TalStructSequence_Desc siginfo_desc = {
    "signal.struct_siginfo",
    "struct_siginfo: information about a signal, as sigwaitinfo() and\nsigtimedwait() return it.",
    siginfo_fields,
    7,
};

// Created by signal_exec and kept from then on; signal_siginfo needs it to be set.
TalTypeObject *signal_siginfo_type = nullptr;

TalObject *signal_siginfo(const siginfo_t &info) {
    TalObject *result = TalStructSequence_New(signal_siginfo_type);
    if (result == nullptr) {
        return nullptr;
    }
    // Every field is widened to long so that one loop can convert them all.
    long values[] = {info.si_signo,     info.si_code,   info.si_errno, (long)info.si_pid,
                     (long)info.si_uid, info.si_status, info.si_band};
    for (int i = 0; i < 7; i++) {
        TalObject *item = TalLong_FromLong(values[i]);
        if (item == nullptr) {
            Tal_DECREF(result);
            return nullptr;
        }
        // The result takes over the reference to item, so it is not released here.
        TalStructSequence_SetItem(result, i, item);
    }
    return result;
}

/* Waits for one of the signals, at most timeout (-1: forever) ns; None on
   timeout. An interruption by another signal runs its handlers and, if
   none raises, waits again for the time left. */
TalObject *signal_wait_info(TalObject *sigset_obj, TalTime_t timeout) {
    sigset_t set;
    if (signal_set_from_iterable(sigset_obj, &set) < 0) {
        return nullptr;
    }
    // The deadline is fixed once, so interruptions cannot stretch the wait. With a timeout of 5 s
    // and an interruption after 2 s, the next round waits 3 s. The 0 for an endless wait is never
    // read.
    TalTime_t deadline = timeout >= 0 ? _TalDeadline_Init(timeout) : 0;
    for (;;) {
        siginfo_t info;
        int rc;
        int err;
        struct timespec ts;
        if (timeout >= 0) {
            TalTime_t left = _TalDeadline_Get(deadline);
            // If handlers ran past the deadline, left is negative. It is raised to 0, which makes
            // sigtimedwait() poll once and return at once.
            _TalTime_AsTimespec(left > 0 ? left : 0, &ts);
        }
        Tal_BEGIN_ALLOW_THREADS
        rc = timeout >= 0 ? sigtimedwait(&set, &info, &ts) : sigwaitinfo(&set, &info);
        // Saved before the interpreter is taken back, since doing so may make calls that change
        // errno.
        err = errno;
        Tal_END_ALLOW_THREADS
        if (rc >= 0) {
            return signal_siginfo(info);
        }
        // sigtimedwait() reports an expired timeout with EAGAIN.
        if (err == EAGAIN) {
            Tal_RETURN_NONE;
        }
        if (err != EINTR) {
            errno = err;
            return signal_os_error();
        }
        if (TalErr_CheckSignals() < 0) {
            return nullptr;
        }
    }
}

TalObject *signal_sigwaitinfo(TalObject *, TalObject *arg) { return signal_wait_info(arg, -1); }

TalObject *signal_sigtimedwait(TalObject *, TalObject *args) {
    TalObject *sigset;
    TalObject *timeout_obj;
    if (!TalArg_ParseTuple(args, "OO:sigtimedwait", &sigset, &timeout_obj)) {
        return nullptr;
    }
    TalTime_t timeout;
    // Rounding up keeps a tiny positive timeout from becoming 0, which would only poll.
    if (_TalTime_FromSecondsObject(&timeout, timeout_obj, _TalTime_ROUND_CEILING) < 0) {
        return nullptr;
    }
    // A negative value must stop here, because signal_wait_info takes it to mean waiting forever.
    if (timeout < 0) {
        TalErr_SetString(TalExc_ValueError, "timeout must be non-negative");
        return nullptr;
    }
    return signal_wait_info(sigset, timeout);
}

TalObject *signal_valid_signals(TalObject *, TalObject *) {
    sigset_t all;
    // The C library decides what a full set holds; glibc leaves out the signals it reserves for
    // its own threads, so those numbers are missing from the result.
    sigfillset(&all);
    return signal_set_to_object(&all);
}

TalObject *signal_pthread_kill(TalObject *, TalObject *args) {
    unsigned long thread_id;
    int signum;
    if (!TalArg_ParseTuple(args, "ki:pthread_kill", &thread_id, &signum)) {
        return nullptr;
    }
    // Signal 0 is not refused here, unlike in signal_number; with it pthread_kill() sends nothing
    // and only does its error checking.
    int err = pthread_kill((pthread_t)thread_id, signum);
    if (err != 0) {
        errno = err;
        return signal_os_error();
    }
    // If the thread signalled itself, the C handler has already run, and the script's handler gets
    // its chance before this call returns.
    if (TalErr_CheckSignals() < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

// signal_exec adds this table to the module. The flags must match each function's signature:
// METH_O passes the argument itself and METH_VARARGS a tuple. set_wakeup_fd takes a third
// parameter for keywords, hence its cast. The null row ends the table.
TalMethodDef signal_methods[] = {
    {"signal", signal_signal, METH_VARARGS,
     "signal(signalnum, handler): set the action for a signal; returns the previous handler."},
    {"getsignal", signal_getsignal, METH_O, "getsignal(signalnum): the current handler of a signal."},
    {"default_int_handler", signal_default_int_handler, METH_VARARGS,
     "The default handler of SIGINT: raises KeyboardInterrupt."},
    {"raise_signal", signal_raise_signal, METH_O, "raise_signal(signalnum): send a signal to this process."},
    {"strsignal", signal_strsignal, METH_O, "strsignal(signalnum): the system's description of a signal."},
    {"siginterrupt", signal_siginterrupt, METH_VARARGS,
     "siginterrupt(signalnum, flag): whether the signal interrupts system calls."},
    {"set_wakeup_fd", (TalCFunction)(void (*)(void))signal_set_wakeup_fd, METH_VARARGS | METH_KEYWORDS,
     "set_wakeup_fd(fd, *, warn_on_full_buffer=True): a descriptor written to on each signal."},
    {"alarm", signal_alarm, METH_O, "alarm(seconds): schedule SIGALRM; returns the seconds left of the old one."},
    {"pause", signal_pause, METH_NOARGS, "Wait until a signal arrives."},
    {"setitimer", signal_setitimer, METH_VARARGS,
     "setitimer(which, seconds, interval=0.0): arm an interval timer; returns the old (delay, interval)."},
    {"getitimer", signal_getitimer, METH_O, "getitimer(which): the (delay, interval) of a timer."},
    {"pthread_sigmask", signal_pthread_sigmask, METH_VARARGS,
     "pthread_sigmask(how, mask): change the calling thread's signal mask; returns the old mask."},
    {"sigpending", signal_sigpending, METH_NOARGS, "The signals pending for the calling thread."},
    {"sigwait", signal_sigwait, METH_O, "sigwait(sigset): wait for one of the signals; returns its number."},
    {"sigwaitinfo", signal_sigwaitinfo, METH_O,
     "sigwaitinfo(sigset) -> struct_siginfo: wait for one of the signals."},
    {"sigtimedwait", signal_sigtimedwait, METH_VARARGS,
     "sigtimedwait(sigset, timeout) -> struct_siginfo, or None when the timeout expires."},
    {"valid_signals", signal_valid_signals, METH_NOARGS, "The set of valid signal numbers."},
    {"pthread_kill", signal_pthread_kill, METH_VARARGS, "pthread_kill(thread_id, signalnum): signal a thread."},
    {nullptr, nullptr, 0, nullptr},
};

struct SignalConstant {
    const char *name;
    int value;
};

// The name is turned into text before macro expansion while the second use expands, so SIGINT
// gives {"SIGINT", 2}. Aliases such as SIGIOT thus keep their own name beside the number they
// share.
#define SIGNAL_ENTRY(name) {#name, name},
// Each signal has its own guard so that the table also builds where the system does not define it.
const SignalConstant signal_constants[] = {
#ifdef SIGHUP
    SIGNAL_ENTRY(SIGHUP)
#endif
#ifdef SIGINT
        SIGNAL_ENTRY(SIGINT)
#endif
#ifdef SIGQUIT
            SIGNAL_ENTRY(SIGQUIT)
#endif
#ifdef SIGILL
                SIGNAL_ENTRY(SIGILL)
#endif
#ifdef SIGTRAP
                    SIGNAL_ENTRY(SIGTRAP)
#endif
#ifdef SIGABRT
                        SIGNAL_ENTRY(SIGABRT)
#endif
#ifdef SIGIOT
                            SIGNAL_ENTRY(SIGIOT)
#endif
#ifdef SIGBUS
                                SIGNAL_ENTRY(SIGBUS)
#endif
#ifdef SIGFPE
                                    SIGNAL_ENTRY(SIGFPE)
#endif
#ifdef SIGKILL
                                        SIGNAL_ENTRY(SIGKILL)
#endif
#ifdef SIGUSR1
                                            SIGNAL_ENTRY(SIGUSR1)
#endif
#ifdef SIGSEGV
                                                SIGNAL_ENTRY(SIGSEGV)
#endif
#ifdef SIGUSR2
                                                    SIGNAL_ENTRY(SIGUSR2)
#endif
#ifdef SIGPIPE
                                                        SIGNAL_ENTRY(SIGPIPE)
#endif
#ifdef SIGALRM
                                                            SIGNAL_ENTRY(SIGALRM)
#endif
#ifdef SIGTERM
                                                                SIGNAL_ENTRY(SIGTERM)
#endif
#ifdef SIGSTKFLT
                                                                    SIGNAL_ENTRY(SIGSTKFLT)
#endif
#ifdef SIGCHLD
                                                                        SIGNAL_ENTRY(SIGCHLD)
#endif
#ifdef SIGCONT
                                                                            SIGNAL_ENTRY(SIGCONT)
#endif
#ifdef SIGSTOP
                                                                                SIGNAL_ENTRY(SIGSTOP)
#endif
#ifdef SIGTSTP
                                                                                    SIGNAL_ENTRY(SIGTSTP)
#endif
#ifdef SIGTTIN
                                                                                        SIGNAL_ENTRY(SIGTTIN)
#endif
#ifdef SIGTTOU
                                                                                            SIGNAL_ENTRY(SIGTTOU)
#endif
#ifdef SIGURG
                                                                                                SIGNAL_ENTRY(
                                                                                                    SIGURG)
#endif
#ifdef SIGXCPU
                                                                                                    SIGNAL_ENTRY(
                                                                                                        SIGXCPU)
#endif
#ifdef SIGXFSZ
                                                                                                        SIGNAL_ENTRY(
                                                                                                            SIGXFSZ)
#endif
#ifdef SIGVTALRM
                                                                                                            SIGNAL_ENTRY(
                                                                                                                SIGVTALRM)
#endif
#ifdef SIGPROF
                                                                                                                SIGNAL_ENTRY(
                                                                                                                    SIGPROF)
#endif
#ifdef SIGWINCH
                                                                                                                    SIGNAL_ENTRY(
                                                                                                                        SIGWINCH)
#endif
#ifdef SIGIO
                                                                                                                        SIGNAL_ENTRY(
                                                                                                                            SIGIO)
#endif
#ifdef SIGPOLL
                                                                                                                            SIGNAL_ENTRY(
                                                                                                                                SIGPOLL)
#endif
#ifdef SIGPWR
                                                                                                                                SIGNAL_ENTRY(
                                                                                                                                    SIGPWR)
#endif
#ifdef SIGSYS
                                                                                                                                    SIGNAL_ENTRY(
                                                                                                                                        SIGSYS)
#endif
                                                                                                                                        {"SIG_BLOCK",
                                                                                                                                         SIG_BLOCK},
    {"SIG_UNBLOCK", SIG_UNBLOCK},
    {"SIG_SETMASK", SIG_SETMASK},
    {"ITIMER_REAL", ITIMER_REAL},
    {"ITIMER_VIRTUAL", ITIMER_VIRTUAL},
    {"ITIMER_PROF", ITIMER_PROF},
    {"NSIG", NSIG},
};
#undef SIGNAL_ENTRY

/* Records what each signal does when the module is first imported:
   SIG_DFL, SIG_IGN, default_int_handler for the runtime's SIGINT handler,
   or nothing (None) for a handler installed by someone else. */
int signal_record_initial_handlers(TalObject *module) {
    // Read back from the module, so signal_exec must have added both constants already. The second
    // lookup is skipped if the first fails, which lets one null test cover both.
    TalObject *dfl = TalObject_GetAttrString(module, "SIG_DFL");
    TalObject *ign = dfl != nullptr ? TalObject_GetAttrString(module, "SIG_IGN") : nullptr;
    if (ign == nullptr) {
        Tal_XDECREF(dfl);
        return -1;
    }
    int rc = 0;
    for (int signum = 1; signum < NSIG && rc == 0; signum++) {
        // A handler that is already stored is kept, so running this again does not undo what
        // signal() has set.
        if (_TalSignal_GetHandler(signum) != nullptr) {
            continue;
        }
        struct sigaction current;
        // Numbers the system will not describe, such as those glibc reserves, are skipped without
        // error and keep reporting None.
        if (sigaction(signum, nullptr, &current) != 0) {
            continue;
        }
        if (current.sa_handler == SIG_DFL) {
            rc = _TalSignal_SetHandler(signum, dfl);
        } else if (current.sa_handler == SIG_IGN) {
            // The C handler alone does not say which script handler belongs to it; only for SIGINT
            // is that known to be default_int_handler.
            rc = _TalSignal_SetHandler(signum, ign);
        } else if (current.sa_handler == _TalSignal_CHandler && signum == SIGINT) {
            rc = _TalSignal_SetHandler(signum, signal_default_int_handler_obj);
        }
    }
    Tal_DECREF(dfl);
    Tal_DECREF(ign);
    return rc;
}

// Fills the module in a fixed order: the functions and constants come first because later steps
// look up default_int_handler, SIG_DFL and SIG_IGN as attributes. Any failure returns -1 with the
// exception set, and _TalStdlib_CreateModule then drops the module.
int signal_exec(TalObject *module) {
    if (TalModule_AddFunctions(module, signal_methods) < 0) {
        return -1;
    }
    for (const SignalConstant &c : signal_constants) {
        if (TalModule_AddIntConstant(module, c.name, c.value) < 0) {
            return -1;
        }
    }
    // In glibc the two real-time limits are function calls, so their values are known only at run
    // time. The two dispositions are pointers and need a cast to become ints.
    if (TalModule_AddIntConstant(module, "SIGRTMIN", SIGRTMIN) < 0 ||
        TalModule_AddIntConstant(module, "SIGRTMAX", SIGRTMAX) < 0 ||
        TalModule_AddIntConstant(module, "SIG_DFL", (long)(intptr_t)SIG_DFL) < 0 ||
        TalModule_AddIntConstant(module, "SIG_IGN", (long)(intptr_t)SIG_IGN) < 0) {
        return -1;
    }
    // Created once and reused if this runs again, so that code holding the earlier class still
    // catches the errors raised later. The same holds for struct_siginfo below.
    if (signal_itimer_error == nullptr) {
        signal_itimer_error = TalErr_NewException("signal.ItimerError", TalExc_OSError, nullptr);
        if (signal_itimer_error == nullptr) {
            return -1;
        }
    }
    if (signal_siginfo_type == nullptr) {
        signal_siginfo_type = TalStructSequence_NewType(&siginfo_desc);
        if (signal_siginfo_type == nullptr) {
            return -1;
        }
    }
    if (TalModule_AddObjectRef(module, "struct_siginfo", (TalObject *)signal_siginfo_type) < 0) {
        return -1;
    }
    if (TalModule_AddObjectRef(module, "ItimerError", signal_itimer_error) < 0) {
        return -1;
    }
    // Replaces the reference from any earlier run and releases the old one.
    Tal_XSETREF(signal_default_int_handler_obj, TalObject_GetAttrString(module, "default_int_handler"));
    if (signal_default_int_handler_obj == nullptr) {
        return -1;
    }
    // Comes last because it needs the two SIG_ constants and the function object fetched just
    // above.
    return signal_record_initial_handlers(module);
}

// The size of -1 means the module has no state of its own; everything lives in the globals of this
// namespace. The method slot is null because signal_exec adds the functions.
TalModuleDef signal_module = {
    TalModuleDef_HEAD_INIT,
    "signal",
    "Setting handlers for asynchronous events. A handler runs in the main\n"
    "thread, between bytecodes or when a blocking call is interrupted.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The entry that the table of built-in modules refers to by name. It returns a new module, or null
// with an exception set if signal_exec fails.
extern "C" TalObject *TalInit_signal(void) { return _TalStdlib_CreateModule(&signal_module, signal_exec); }
