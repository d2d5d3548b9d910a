/* Shared pieces of the native _thread module: the lock types
   (_thread_lock.cpp), thread-local objects (_thread_local.cpp) and the
   module with its threads and thread handles (_thread.cpp). Built into
   libtalvo3.14 with the rest of runtime/src/stdlib. */
#ifndef TAL_STDLIB_THREAD_IMPL_H
#define TAL_STDLIB_THREAD_IMPL_H

#include "Tal.h"

/* Waits for a native lock with the runtime lock released. microseconds -1
   waits forever, 0 only tries. A signal interrupts the wait: the handlers
   run and, when one raises, the result is TAL_LOCK_INTR with its exception
   set; otherwise the wait goes on for the time left. */
TalLockStatus thread_acquire_timed(TalThread_type_lock lock, long long microseconds);

/* The lock types, made from specifications when the module is created. */
extern TalType_Spec thread_lock_spec;
extern TalType_Spec thread_rlock_spec;
extern TalType_Spec thread_local_spec;

#endif
