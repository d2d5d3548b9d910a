/* Signals: the C-level handler only records that a signal arrived; the
   Talvo-level handlers run later in the main thread, when the evaluation
   loop or a blocking call runs TalErr_CheckSignals. A handler that raises
   makes the check fail with its exception. SIGINT without a Talvo handler
   raises KeyboardInterrupt. The signal module also keeps SIG_DFL and
   SIG_IGN (ints) in the handler slots, so that getsignal() can report
   them; those are never called. */
#include "internal/state.h"
#include "internal/signals.h"

#include <csignal>
#include <atomic>

namespace {

struct SignalSlot {
    std::atomic<int> tripped{0};
    TalObject *handler = nullptr; /* Talvo callable, or NULL for the default */
};

SignalSlot signal_slots[NSIG];
std::atomic<int> any_tripped{0};
/* Written to by the C handler so that a select()/poll() loop can wake up. */
std::atomic<int> wakeup_fd{-1};

void record_signal(int signum) {
    int saved_errno = errno;
    if (signum > 0 && signum < NSIG) {
        signal_slots[signum].tripped.store(1);
        any_tripped.store(1);
        TalInterpreterState *interp = _TalRuntime.interpreter_main;
        if (interp != nullptr) {
            interp->pending_signals_or_calls.store(1);
        }
        int fd = wakeup_fd.load();
        if (fd >= 0) {
            unsigned char byte = (unsigned char)signum;
            ssize_t ignored = write(fd, &byte, 1);
            (void)ignored;
        }
    }
    errno = saved_errno;
}

/* After a handler raised: the signals still tripped are looked at in the
   main thread's next periodic check. */
void leave_rest_for_later(TalThreadState *ts) {
    any_tripped.store(1);
    ts->interp->pending_signals_or_calls.store(1);
}

}  // namespace

/* The handlers run in the main thread, so a signal the kernel delivered to
   another thread is recorded there and passed on to the main thread as
   well: that interrupts a blocking call of the main thread (a sleep, a lock
   wait) so it can run them. The main thread does not record a passed-on
   signal a second time. */
static std::atomic<int> signal_forwarded[NSIG];

extern "C" void _TalSignal_CHandler(int signum) {
    if (signum <= 0 || signum >= NSIG) {
        return;
    }
    TalThreadState *main_ts = _TalRuntime.main_tstate;
    bool in_main = main_ts == nullptr || (pthread_t)main_ts->thread_id == pthread_self();
    if (in_main) {
        int forwarded = signal_forwarded[signum].load();
        while (forwarded > 0 && !signal_forwarded[signum].compare_exchange_weak(forwarded, forwarded - 1)) {
        }
        if (forwarded <= 0) {
            record_signal(signum);
        }
        return;
    }
    record_signal(signum);
    int saved_errno = errno;
    signal_forwarded[signum]++;
    if (pthread_kill((pthread_t)main_ts->thread_id, signum) != 0) {
        signal_forwarded[signum]--;
    }
    errno = saved_errno;
}

extern "C" int _TalSignal_InstallCHandler(int signum) {
    struct sigaction action = {};
    action.sa_handler = _TalSignal_CHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    return sigaction(signum, &action, nullptr);
}

extern "C" int _TalSignal_SetHandler(int signum, TalObject *handler) {
    if (signum <= 0 || signum >= NSIG) {
        TalErr_SetString(TalExc_ValueError, "signal number out of range");
        return -1;
    }
    Tal_XINCREF(handler);
    Tal_XSETREF(signal_slots[signum].handler, handler);
    return 0;
}

extern "C" TalObject *_TalSignal_GetHandler(int signum) {
    if (signum <= 0 || signum >= NSIG) {
        return nullptr;
    }
    return signal_slots[signum].handler;
}

extern "C" int _TalSignal_SetWakeupFd(int fd) { return wakeup_fd.exchange(fd); }

extern "C" void _TalSignal_ClearHandlers(void) {
    for (auto &slot : signal_slots) {
        Tal_CLEAR(slot.handler);
    }
}

/* Runs the handlers of tripped signals; -1 with the handler's exception. */
extern "C" int _TalSignal_RunHandlers(TalThreadState *ts) {
    if (!any_tripped.exchange(0)) {
        return 0;
    }
    if (ts != _TalRuntime.main_tstate) {
        any_tripped.store(1); /* left for the main thread */
        return 0;
    }
    for (int signum = 1; signum < NSIG; signum++) {
        if (!signal_slots[signum].tripped.exchange(0)) {
            continue;
        }
        TalObject *handler = signal_slots[signum].handler;
        if (handler == nullptr) {
            if (signum == SIGINT) {
                TalErr_SetNone(TalExc_KeyboardInterrupt);
                leave_rest_for_later(ts);
                return -1;
            }
            continue;
        }
        if (!TalCallable_Check(handler)) {
            continue; /* SIG_DFL or SIG_IGN set after the signal arrived */
        }
        TalObject *frame = (TalObject *)TalThreadState_GetFrame(ts);
        TalObject *result = TalObject_CallFunction(handler, "iO", signum, frame != nullptr ? frame : Tal_None);
        Tal_XDECREF(frame);
        if (result == nullptr) {
            leave_rest_for_later(ts);
            return -1;
        }
        Tal_DECREF(result);
    }
    return 0;
}

int TalErr_CheckSignals(void) {
    TalThreadState *ts = _tal_current_tstate;
    if (ts == nullptr || !any_tripped.load()) {
        return 0;
    }
    return _TalSignal_RunHandlers(ts);
}

int TalErr_SetInterruptEx(int signum) {
    if (signum <= 0 || signum >= NSIG) {
        return -1;
    }
    record_signal(signum);
    return 0;
}

void TalErr_SetInterrupt(void) { TalErr_SetInterruptEx(SIGINT); }

extern "C" int _TalSignal_IsTripped(void) { return any_tripped.load(); }
