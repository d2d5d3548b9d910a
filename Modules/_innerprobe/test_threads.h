/* Native threads of the lock and critical-section tests: a count of live
   threads whose last one notifies an event, and a starter that counts the
   threads that could not be started as finished, so that the tester can
   always wait for the event and then report the failure. */
#pragma once

#include "Tal.h"

#include <stdint.h>

struct LiveThreads {
    int64_t live;
    TalEvent done;
};

/* Called by each test thread as its last step. */
inline void live_threads_leave(LiveThreads *threads) {
    if (__atomic_fetch_sub(&threads->live, 1, __ATOMIC_ACQ_REL) == 1) {
        _TalEvent_Notify(&threads->done);
    }
}

/* Starts `count` threads running func(arg_of(i)). On a failure the threads
   not started leave at once and the result is false; the caller must still
   wake what the started ones wait for and then wait for `done`. */
template <typename ArgOf>
bool live_threads_start(LiveThreads *threads, int count, void (*func)(void *), ArgOf arg_of) {
    for (int i = 0; i < count; i++) {
        if (TalThread_start_new_thread(func, arg_of(i)) == (unsigned long)-1) {
            for (int missing = i; missing < count; missing++) {
                live_threads_leave(threads);
            }
            return false;
        }
    }
    return true;
}

/* The error of a test whose threads did not all start, raised after the
   started ones have finished. */
inline TalObject *thread_start_failed(void) {
    TalErr_SetString(TalExc_RuntimeError, "can't start new thread");
    return nullptr;
}
