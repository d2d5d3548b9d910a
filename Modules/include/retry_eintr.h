/* Running a system call with the runtime lock released, repeated after an
   interruption unless a signal handler raised.

   The call returns a negative value with errno set on failure. On EINTR the
   runtime's signal handlers run (TalErr_CheckSignals); an exception from one
   ends the call. Any other failure is reported by `raise_error`, which sets
   the exception from errno. Header-only, shared by the descriptor modules. */
#ifndef TALVO_RETRY_EINTR_H
#define TALVO_RETRY_EINTR_H

#include "Tal.h"

#include <cerrno>

/* Returns the call's result, or -1 with an exception set. */
template <typename Call, typename Raise> long tal_call_retrying(Call &&call, Raise &&raise_error) {
    for (;;) {
        long rc;
        int saved;
        Tal_BEGIN_ALLOW_THREADS
        rc = (long)call();
        saved = errno;
        Tal_END_ALLOW_THREADS
        if (rc >= 0) {
            return rc;
        }
        errno = saved;
        if (saved != EINTR) {
            raise_error();
            return -1;
        }
        if (TalErr_CheckSignals() < 0) {
            return -1;
        }
    }
}

/* The common case: failures raise OSError from errno. */
template <typename Call> long tal_call_retrying(Call &&call) {
    return tal_call_retrying(call, [] { TalErr_SetFromErrno(TalExc_OSError); });
}

#endif
