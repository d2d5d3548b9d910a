/* Interpreters, thread states, the runtime lock, native threads and locks,
   the one-byte mutex, once flags, signals, time and deadlines, and the
   recursion guard. */
#ifndef TAL_STATE_H
#define TAL_STATE_H

#include "object.h"
#include <sys/time.h>
#include <time.h>

TAL_EXTERN_C_BEGIN

typedef struct _is TalInterpreterState;
typedef struct _ts TalThreadState;

/* ---- thread states and the runtime lock ------------------------------ */

TAL_API TalThreadState *TalThreadState_Get(void);
TAL_API TalThreadState *TalThreadState_GetUnchecked(void);
TAL_API TalThreadState *_TalThreadState_GetCurrent(void);
TAL_API TalThreadState *TalThreadState_Swap(TalThreadState *tstate);
TAL_API TalThreadState *TalThreadState_New(TalInterpreterState *interp);
TAL_API TalThreadState *_TalThreadState_NewBound(TalInterpreterState *interp, int whence);
TAL_API void TalThreadState_Clear(TalThreadState *tstate);
TAL_API void TalThreadState_Delete(TalThreadState *tstate);
TAL_API void TalThreadState_DeleteCurrent(void);
TAL_API TalObject *TalThreadState_GetDict(void); /* borrowed */
TAL_API TalObject *_TalThreadState_GetDict(TalThreadState *tstate);
TAL_API TalInterpreterState *TalThreadState_GetInterpreter(TalThreadState *tstate);
TAL_API uint64_t TalThreadState_GetID(TalThreadState *tstate);
TAL_API int TalThreadState_SetAsyncExc(unsigned long id, TalObject *exc);
TAL_API int TalUnstable_ThreadState_SetStackProtection(TalThreadState *tstate, void *stack_start_addr,
                                                       size_t stack_size);
TAL_API void TalUnstable_ThreadState_ResetStackProtection(TalThreadState *tstate);

TAL_API TalInterpreterState *TalInterpreterState_Get(void);
TAL_API TalInterpreterState *TalInterpreterState_Main(void);
TAL_API TalInterpreterState *TalInterpreterState_Head(void);
TAL_API TalInterpreterState *TalInterpreterState_Next(TalInterpreterState *interp);
TAL_API TalObject *TalInterpreterState_GetDict(TalInterpreterState *interp); /* borrowed */
TAL_API int64_t TalInterpreterState_GetID(TalInterpreterState *interp);
TAL_API TalThreadState *TalInterpreterState_ThreadHead(TalInterpreterState *interp);
TAL_API TalThreadState *TalThreadState_Next(TalThreadState *tstate);
TAL_API int _Tal_IsMainInterpreter(TalInterpreterState *interp);
TAL_API int _Tal_IsInterpreterFinalizing(TalInterpreterState *interp);
TAL_API int Tal_IsFinalizing(void);

/* Pause every other thread of the interpreter (the caller holds the runtime
   lock and keeps it) and let them go again. Nothing that may run Talvo code
   is called in between. */
TAL_API void _TalEval_StopTheWorld(TalInterpreterState *interp);
TAL_API void _TalEval_StartTheWorld(TalInterpreterState *interp);

/* Release the runtime lock around blocking work. */
TAL_API TalThreadState *TalEval_SaveThread(void);
TAL_API void TalEval_RestoreThread(TalThreadState *tstate);
TAL_API void TalEval_AcquireThread(TalThreadState *tstate);
TAL_API void TalEval_ReleaseThread(TalThreadState *tstate);
#define Tal_BEGIN_ALLOW_THREADS \
    { \
        TalThreadState *_save; \
        _save = TalEval_SaveThread();
#define Tal_BLOCK_THREADS TalEval_RestoreThread(_save);
#define Tal_UNBLOCK_THREADS _save = TalEval_SaveThread();
#define Tal_END_ALLOW_THREADS \
    TalEval_RestoreThread(_save); \
    }

typedef enum { TalGILState_LOCKED, TalGILState_UNLOCKED } TalGILState_STATE;
TAL_API TalGILState_STATE TalGILState_Ensure(void);
TAL_API void TalGILState_Release(TalGILState_STATE state);
TAL_API TalThreadState *TalGILState_GetThisThreadState(void);
TAL_API int TalGILState_Check(void);

/* Pending calls run by the evaluation loop's periodic check. */
TAL_API int Tal_AddPendingCall(int (*func)(void *), void *arg);
TAL_API int Tal_MakePendingCalls(void);
/* Queues func(arg) on a given interpreter: _Tal_ADD_PENDING_SUCCESS, or
   _Tal_ADD_PENDING_FULL when its queue has no room. */
typedef enum { _Tal_ADD_PENDING_SUCCESS = 0, _Tal_ADD_PENDING_FULL = -1 } _Tal_add_pending_call_result;
#define _Tal_PENDING_MAINTHREADONLY 1 /* only the main thread may run it */
#define _Tal_PENDING_RAWFREE 2        /* TalMem_RawFree(arg) once it has run */
TAL_API _Tal_add_pending_call_result _TalEval_AddPendingCall(TalInterpreterState *interp, int (*func)(void *),
                                                             void *arg, int flags);

/* ---- native threads, locks and thread-specific storage -------------- */

typedef void *TalThread_type_lock;
typedef enum { TAL_LOCK_FAILURE = 0, TAL_LOCK_ACQUIRED = 1, TAL_LOCK_INTR } TalLockStatus;
#define WAIT_LOCK 1
#define NOWAIT_LOCK 0
#define TAL_TIMEOUT_MAX ((long long)(INT64_MAX / 1000))

TAL_API void TalThread_init_thread(void);
TAL_API unsigned long TalThread_start_new_thread(void (*func)(void *), void *arg);
TAL_API void TalThread_exit_thread(void) __attribute__((noreturn));
TAL_API unsigned long TalThread_get_thread_ident(void);
TAL_API unsigned long TalThread_get_thread_native_id(void);
TAL_API TalThread_type_lock TalThread_allocate_lock(void);
TAL_API void TalThread_free_lock(TalThread_type_lock lock);
TAL_API int TalThread_acquire_lock(TalThread_type_lock lock, int waitflag);
/* microseconds: -1 waits forever; intr_flag lets a signal interrupt the wait. */
TAL_API TalLockStatus TalThread_acquire_lock_timed(TalThread_type_lock lock, long long microseconds,
                                                   int intr_flag);
TAL_API void TalThread_release_lock(TalThread_type_lock lock);
/* A wait of microseconds (-1 forever) with the runtime lock released, going
   on for the time left after a signal: acquired, timed out (FAILURE), or
   INTR with the exception of a signal handler pending. */
TAL_API TalLockStatus TalThread_acquire_lock_timed_with_retries(TalThread_type_lock lock, long long microseconds);
TAL_API size_t TalThread_get_stacksize(void);
TAL_API int TalThread_set_stacksize(size_t size);
TAL_API int TalThread_ParseTimeoutArg(TalObject *arg, int blocking, long long *timeout_p);

typedef struct {
    int _is_initialized;
    unsigned int _key; /* pthread key */
} Tal_tss_t;
#define Tal_tss_NEEDS_INIT \
    { 0, 0 }
TAL_API Tal_tss_t *TalThread_tss_alloc(void);
TAL_API void TalThread_tss_free(Tal_tss_t *key);
TAL_API int TalThread_tss_is_created(Tal_tss_t *key);
TAL_API int TalThread_tss_create(Tal_tss_t *key);
TAL_API void TalThread_tss_delete(Tal_tss_t *key);
TAL_API int TalThread_tss_set(Tal_tss_t *key, void *value);
TAL_API void *TalThread_tss_get(Tal_tss_t *key);

/* The one-byte mutex: bit 0 set while locked, bit 1 while threads are parked
   waiting for it (0 free, 1 locked, 3 locked with waiters). */
typedef struct TalMutex {
    uint8_t _bits;
} TalMutex;
TAL_API void TalMutex_Lock(TalMutex *m);
TAL_API void TalMutex_Unlock(TalMutex *m);
TAL_API int TalMutex_IsLocked(TalMutex *m);
/* Timed lock: 1 acquired, 0 timed out, -1 interrupted. timeout in ns, -1 forever. */
TAL_API int _TalMutex_LockTimed(TalMutex *m, int64_t timeout_ns, int flags);
#define _Tal_LOCK_DONT_DETACH 0
#define _TAL_LOCK_DETACH 1
#define _TAL_LOCK_HANDLE_SIGNALS 2

/* The owner is TalThread_get_thread_ident_ex() of the holding thread (0 when
   free); level counts the holds beyond the first. */
typedef struct {
    TalMutex mutex;
    unsigned long long thread;
    size_t level;
} _TalRecursiveMutex;
TAL_API void _TalRecursiveMutex_Lock(_TalRecursiveMutex *m);
TAL_API void _TalRecursiveMutex_Unlock(_TalRecursiveMutex *m);
TAL_API int _TalRecursiveMutex_IsLockedByCurrentThread(_TalRecursiveMutex *m);

/* The read-write mutex: bit 0 set while write-locked, bit 1 while threads
   are parked; the readers are counted in units of 4 from bit 2. A parked
   writer keeps new readers out, and the last reader to leave hands the lock
   to it. Not recursive: a thread must not take it twice. */
typedef struct {
    uintptr_t bits;
} _TalRWMutex;
#define _Tal_RWMUTEX_WRITE_LOCKED 0x1
#define _Tal_RWMUTEX_HAS_PARKED 0x2
#define _Tal_RWMUTEX_READER_SHIFT 2
TAL_API void _TalRWMutex_RLock(_TalRWMutex *rwmutex);
TAL_API void _TalRWMutex_RUnlock(_TalRWMutex *rwmutex);
TAL_API void _TalRWMutex_Lock(_TalRWMutex *rwmutex);
TAL_API void _TalRWMutex_Unlock(_TalRWMutex *rwmutex);

/* A one-shot event. */
typedef struct {
    uint8_t v;
} TalEvent;
TAL_API void _TalEvent_Notify(TalEvent *evt);
TAL_API void TalEvent_Wait(TalEvent *evt);
TAL_API int TalEvent_WaitTimed(TalEvent *evt, int64_t timeout_ns, int detach);

/* Once flags: the function runs until it first succeeds (returns 0); later
   calls wait while it runs. The byte is 0 unset, 1 while the function runs,
   with 2 added while other callers are parked, and 4 once done. */
typedef struct {
    uint8_t v;
} _TalOnceFlag;
#define _Tal_ONCE_UNSET 0
#define _Tal_ONCE_RUNNING 1
#define _Tal_ONCE_HAS_PARKED 2
#define _Tal_ONCE_INITIALIZED 4
typedef int _Tal_once_fn_t(void *arg);
TAL_API int _TalOnceFlag_CallOnceSlow(_TalOnceFlag *flag, _Tal_once_fn_t *fn, void *arg);
static inline int _TalOnceFlag_CallOnce(_TalOnceFlag *flag, _Tal_once_fn_t *fn, void *arg) {
    if (__atomic_load_n(&flag->v, __ATOMIC_ACQUIRE) == _Tal_ONCE_INITIALIZED) {
        return 0;
    }
    return _TalOnceFlag_CallOnceSlow(flag, fn, arg);
}

/* Parking lot used by the mutex and event. */
TAL_API int _TalParkingLot_Park(const void *address, const void *expected, size_t address_size, int64_t timeout_ns,
                                void *park_arg, int detach);
TAL_API void _TalParkingLot_Unpark(const void *address, void (*fn)(void *, void *, int), void *arg);
TAL_API void _TalParkingLot_UnparkAll(const void *address);

/* Per-object critical sections. Under the one runtime lock an object needs
   no lock of its own, so a section only opens and closes a block; the
   thread state's `critical_section` stays 0. */
#define Tal_BEGIN_CRITICAL_SECTION(op) \
    { \
        (void)(op);
#define Tal_END_CRITICAL_SECTION() }
#define Tal_BEGIN_CRITICAL_SECTION2(a, b) \
    { \
        (void)(a); \
        (void)(b);
#define Tal_END_CRITICAL_SECTION2() }

/* ---- time and deadlines --------------------------------------------- */

typedef int64_t TalTime_t; /* nanoseconds */
#define TalTime_MIN INT64_MIN
#define TalTime_MAX INT64_MAX
typedef enum {
    _TalTime_ROUND_FLOOR = 0,
    _TalTime_ROUND_CEILING = 1,
    _TalTime_ROUND_HALF_EVEN = 2,
    _TalTime_ROUND_UP = 3, /* away from zero */
    _TalTime_ROUND_TIMEOUT = _TalTime_ROUND_UP
} _TalTime_round_t;

TAL_API int TalTime_Monotonic(TalTime_t *result);
TAL_API int TalTime_Time(TalTime_t *result);
TAL_API int TalTime_PerfCounter(TalTime_t *result);
TAL_API int TalTime_MonotonicRaw(TalTime_t *result);
TAL_API int TalTime_TimeRaw(TalTime_t *result);
TAL_API int TalTime_PerfCounterRaw(TalTime_t *result);
TAL_API double TalTime_AsSecondsDouble(TalTime_t t);
TAL_API TalTime_t _TalTime_MonotonicUnchecked(void);
TAL_API TalTime_t _TalTime_FromSeconds(int seconds);
TAL_API TalTime_t _TalTime_FromMicrosecondsClamp(TalTime_t us);
TAL_API int _TalTime_FromLong(TalTime_t *t, TalObject *obj);
TAL_API int _TalTime_FromSecondsObject(TalTime_t *t, TalObject *obj, _TalTime_round_t round);
TAL_API int _TalTime_FromMillisecondsObject(TalTime_t *t, TalObject *obj, _TalTime_round_t round);
TAL_API TalObject *_TalTime_AsLong(TalTime_t t);
TAL_API TalTime_t _TalTime_AsMilliseconds(TalTime_t t, _TalTime_round_t round);
TAL_API TalTime_t _TalTime_AsMicroseconds(TalTime_t t, _TalTime_round_t round);
TAL_API TalTime_t _TalTime_AsNanoseconds(TalTime_t t);
TAL_API int _TalTime_AsTimeval(TalTime_t t, struct timeval *tv, _TalTime_round_t round);
TAL_API void _TalTime_AsTimeval_clamp(TalTime_t t, struct timeval *tv, _TalTime_round_t round);
TAL_API int _TalTime_AsTimespec(TalTime_t t, struct timespec *ts);
TAL_API void _TalTime_AsTimespec_clamp(TalTime_t t, struct timespec *ts);
TAL_API TalTime_t _TalTime_Add(TalTime_t t1, TalTime_t t2);
TAL_API int _TalTime_ObjectToTime_t(TalObject *obj, time_t *sec, _TalTime_round_t round);
TAL_API int _TalTime_ObjectToTimeval(TalObject *obj, time_t *sec, long *usec, _TalTime_round_t round);
TAL_API int _TalTime_ObjectToTimespec(TalObject *obj, time_t *sec, long *nsec, _TalTime_round_t round);
/* A deadline is a monotonic time point; _TalDeadline_Get gives what is left. */
TAL_API TalTime_t _TalDeadline_Init(TalTime_t timeout);
TAL_API TalTime_t _TalDeadline_Get(TalTime_t deadline);

/* ---- recursion guard ------------------------------------------------ */

TAL_API int _Tal_CheckRecursiveCall(TalThreadState *tstate, const char *where);
TAL_API int Tal_EnterRecursiveCall(const char *where);
TAL_API void Tal_LeaveRecursiveCall(void);
TAL_API int Tal_GetRecursionLimit(void);
TAL_API void Tal_SetRecursionLimit(int limit);

/* ---- cyclic garbage collection -------------------------------------- */

TAL_API TalObject *_TalObject_GC_New(TalTypeObject *type);
TAL_API TalVarObject *_TalObject_GC_NewVar(TalTypeObject *type, Tal_ssize_t nitems);
TAL_API TalVarObject *_TalObject_GC_Resize(TalVarObject *op, Tal_ssize_t nitems);
#define TalObject_GC_New(type, typeobj) ((type *)_TalObject_GC_New(typeobj))
#define TalObject_GC_NewVar(type, typeobj, n) ((type *)_TalObject_GC_NewVar((typeobj), (n)))
#define TalObject_GC_Resize(type, op, n) ((type *)_TalObject_GC_Resize(_TalVarObject_CAST(op), (n)))
TAL_API TalObject *TalUnstable_Object_GC_NewWithExtraData(TalTypeObject *type, size_t extra_size);
TAL_API void TalObject_GC_Track(void *op);
TAL_API void TalObject_GC_UnTrack(void *op);
TAL_API void TalObject_GC_Del(void *op);
TAL_API int TalObject_GC_IsTracked(TalObject *op);
TAL_API int TalObject_GC_IsFinalized(TalObject *op);
TAL_API int TalObject_IS_GC(TalObject *op);
TAL_API Tal_ssize_t TalGC_Collect(void);
TAL_API int TalGC_Enable(void);
TAL_API int TalGC_Disable(void);
TAL_API int TalGC_IsEnabled(void);
typedef int (*gcvisitobjects_t)(TalObject *, void *);
TAL_API void TalUnstable_GC_VisitObjects(gcvisitobjects_t callback, void *arg);
#define Tal_VISIT(op) \
    do { \
        if (op) { \
            int vret = visit(_TalObject_CAST(op), arg); \
            if (vret) return vret; \
        } \
    } while (0)

/* ---- trace and profile functions ------------------------------------- */

/* A trace or profile function: (its object, the frame, the event, the
   event's argument). 0, or -1 with an exception, which removes it. */
struct TalFrameObject;
typedef int (*Tal_tracefunc)(TalObject *obj, struct TalFrameObject *frame, int what, TalObject *arg);

#define Tal_TRACE_CALL 0
#define Tal_TRACE_EXCEPTION 1
#define Tal_TRACE_LINE 2
#define Tal_TRACE_RETURN 3
#define Tal_TRACE_C_CALL 4
#define Tal_TRACE_C_EXCEPTION 5
#define Tal_TRACE_C_RETURN 6
#define Tal_TRACE_OPCODE 7

/* Install func (NULL removes) with obj for the current thread. */
TAL_API void TalEval_SetTrace(Tal_tracefunc func, TalObject *obj);
TAL_API void TalEval_SetProfile(Tal_tracefunc func, TalObject *obj);
/* The same for one thread state; 0, or -1 when an audit hook refused. */
TAL_API int _TalEval_SetTrace(TalThreadState *tstate, Tal_tracefunc func, TalObject *obj);
TAL_API int _TalEval_SetProfile(TalThreadState *tstate, Tal_tracefunc func, TalObject *obj);
/* While entered (nestable), no trace, profile or monitoring callback runs
   on the thread. */
TAL_API void TalThreadState_EnterTracing(TalThreadState *tstate);
TAL_API void TalThreadState_LeaveTracing(TalThreadState *tstate);

TAL_EXTERN_C_END

#endif
