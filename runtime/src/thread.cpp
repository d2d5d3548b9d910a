/* Native threads and locks: TalThread_* over pthreads, thread-specific
   storage, the parking lot, and the small locks built on it (the one-byte
   TalMutex, the recursive mutex, one-shot events and once flags).

   The parking lot is a fixed table of buckets hashed by address; a thread
   that must wait for a byte-sized lock parks on the lock's address with the
   value it expects to find there, and the unlocking thread wakes one waiter
   of that address. */
#include "internal/state.h"
#include "internal/signals.h"

#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <ctime>

/* ---- threads -------------------------------------------------------- */

namespace {

// Carries the function and its argument across pthread_create, which passes a single pointer. It
// lives on the heap because the creating call may return before the new thread has read it.
struct ThreadStart {
    void (*func)(void *);
    void *arg;
};

void *thread_entry(void *raw) {
    // The block is copied and freed before the function runs, so nothing leaks when that function
    // ends the thread through TalThread_exit_thread and control does not come back here.
    ThreadStart start = *static_cast<ThreadStart *>(raw);
    TalMem_RawFree(raw);
    start.func(start.arg);
    return nullptr;
}

size_t thread_stack_size = 0; /* 0: the system default */

}  // namespace

void TalThread_init_thread(void) {}

// Returns the new thread's identifier, the same value TalThread_get_thread_ident gives inside that
// thread, or (unsigned long)-1 when memory or thread creation fails.
unsigned long TalThread_start_new_thread(void (*func)(void *), void *arg) {
    auto *start = static_cast<ThreadStart *>(TalMem_RawMalloc(sizeof(ThreadStart)));
    if (start == nullptr) {
        return (unsigned long)-1;
    }
    *start = {func, arg};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (thread_stack_size != 0) {
        pthread_attr_setstacksize(&attr, thread_stack_size);
    }
    // Nobody joins these threads, so they start detached and the system reclaims their resources
    // as they end.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t th;
    int rc = pthread_create(&th, &attr, thread_entry, start);
    pthread_attr_destroy(&attr);
    // After a failed create no thread exists to free the start block, so it is still owned here.
    // After a successful one it belongs to the new thread and must not be touched.
    if (rc != 0) {
        TalMem_RawFree(start);
        return (unsigned long)-1;
    }
    return (unsigned long)th;
}

void TalThread_exit_thread(void) { pthread_exit(nullptr); }
unsigned long TalThread_get_thread_ident(void) { return (unsigned long)pthread_self(); }
// The kernel's thread id, a different number from the pthread handle that
// TalThread_get_thread_ident returns.
unsigned long TalThread_get_thread_native_id(void) { return (unsigned long)syscall(SYS_gettid); }
size_t TalThread_get_stacksize(void) { return thread_stack_size; }

// Affects threads started afterwards. Zero goes back to the system default; a size from 1 to 32767
// is refused with -1 and leaves the earlier setting in place.
int TalThread_set_stacksize(size_t size) {
    if (size != 0 && size < 32768) {
        return -1;
    }
    thread_stack_size = size;
    return 0;
}

/* ---- lock objects: a semaphore, so any thread may release ----------- */

TalThread_type_lock TalThread_allocate_lock(void) {
    auto *sem = static_cast<sem_t *>(TalMem_RawMalloc(sizeof(sem_t)));
    if (sem == nullptr) {
        return nullptr;
    }
    // The count is the lock state: 1 means free, 0 means held. The middle argument 0 keeps the
    // semaphore private to this process.
    if (sem_init(sem, 0, 1) != 0) {
        TalMem_RawFree(sem);
        return nullptr;
    }
    return sem;
}

// Accepts null. The semaphore must have no waiters left, since destroying one that threads are
// blocked on is undefined.
void TalThread_free_lock(TalThread_type_lock lock) {
    if (lock == nullptr) {
        return;
    }
    sem_destroy(static_cast<sem_t *>(lock));
    TalMem_RawFree(lock);
}

// Zero microseconds tries once, a negative value waits without limit and a positive one waits up
// to that long. With intr_flag clear, a wait broken by a signal is restarted here; with it set,
// the caller gets TAL_LOCK_INTR.
TalLockStatus TalThread_acquire_lock_timed(TalThread_type_lock lock, long long microseconds, int intr_flag) {
    auto *sem = static_cast<sem_t *>(lock);
    int rc;
    if (microseconds == 0) {
        do {
            rc = sem_trywait(sem);
        } while (rc != 0 && errno == EINTR && !intr_flag);
    } else if (microseconds < 0) {
        do {
            rc = sem_wait(sem);
        } while (rc != 0 && errno == EINTR && !intr_flag);
    } else {
        // The deadline is on the monotonic clock where the C library can
        // wait on it, so that setting the wall clock does not stretch it.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30))
        const clockid_t clock = CLOCK_MONOTONIC;
#else
        const clockid_t clock = CLOCK_REALTIME;
#endif
        struct timespec deadline;
        clock_gettime(clock, &deadline);
        // Splits the timeout so that the nanoseconds stay below one second, as timespec requires.
        // With tv_nsec at 600000000 and a timeout of 2700000 us, ns is 1300000000, so tv_sec grows
        // by 2 + 1 and tv_nsec becomes 300000000.
        long long ns = (long long)deadline.tv_nsec + (microseconds % 1000000) * 1000;
        deadline.tv_sec += (time_t)(microseconds / 1000000 + ns / 1000000000);
        deadline.tv_nsec = (long)(ns % 1000000000);
        // The deadline is absolute, so restarting after a signal does not lengthen the total wait.
        do {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30))
            rc = sem_clockwait(sem, clock, &deadline);
#else
            rc = sem_timedwait(sem, &deadline);
#endif
        } while (rc != 0 && errno == EINTR && !intr_flag);
    }
    if (rc == 0) {
        return TAL_LOCK_ACQUIRED;
    }
    // The semaphore calls report their reason in errno, so nothing that could overwrite it may
    // come between the wait and this test. A timeout, or a busy lock on a single try, falls
    // through to the plain failure.
    if (errno == EINTR && intr_flag) {
        return TAL_LOCK_INTR;
    }
    return TAL_LOCK_FAILURE;
}

int TalThread_acquire_lock(TalThread_type_lock lock, int waitflag) {
    return TalThread_acquire_lock_timed(lock, waitflag ? -1 : 0, 0) == TAL_LOCK_ACQUIRED;
}

void TalThread_release_lock(TalThread_type_lock lock) { sem_post(static_cast<sem_t *>(lock)); }

/* Waits for the lock with the runtime lock released; a signal that ends
   the wait runs its handlers and the wait goes on for the time left. 2
   (TAL_LOCK_INTR) when a handler raised, its exception pending. */
TalLockStatus TalThread_acquire_lock_timed_with_retries(TalThread_type_lock lock, long long microseconds) {
    // A free lock is taken at once, without the cost of giving up the runtime lock and getting it
    // back.
    TalLockStatus status = TalThread_acquire_lock_timed(lock, 0, 0);
    if (status == TAL_LOCK_ACQUIRED || microseconds == 0) {
        return status;
    }
    TalTime_t deadline = 0;
    if (microseconds > 0) {
        // Fixed once, before the loop, so that time spent in signal handlers counts against the
        // caller's timeout.
        deadline = _TalDeadline_Init(_TalTime_FromMicrosecondsClamp(microseconds));
    }
    for (;;) {
        Tal_BEGIN_ALLOW_THREADS
        status = TalThread_acquire_lock_timed(lock, microseconds, 1);
        Tal_END_ALLOW_THREADS
        if (status != TAL_LOCK_INTR) {
            return status;
        }
        // Handlers run here, after the runtime lock has been taken back, and before the remaining
        // time is worked out.
        if (TalErr_CheckSignals() < 0) {
            return TAL_LOCK_INTR;
        }
        if (microseconds > 0) {
            TalTime_t left = _TalDeadline_Get(deadline);
            // The handlers used up the time. One last try without waiting still takes the lock if
            // it was released meanwhile.
            if (left <= 0) {
                return TalThread_acquire_lock_timed(lock, 0, 0);
            }
            microseconds = _TalTime_AsMicroseconds(left, _TalTime_ROUND_TIMEOUT);
        }
    }
}

/* Converts a timeout argument of lock.acquire(blocking, timeout). */
int TalThread_ParseTimeoutArg(TalObject *arg, int blocking, long long *timeout_p) {
    *timeout_p = -1;
    // No timeout given: a blocking call waits without limit (-1) and a non-blocking one tries once
    // (0).
    if (arg == nullptr || arg == Tal_None) {
        *timeout_p = blocking ? -1 : 0;
        return 0;
    }
    TalTime_t timeout;
    if (_TalTime_FromSecondsObject(&timeout, arg, _TalTime_ROUND_TIMEOUT) < 0) {
        return -1;
    }
    // -1000000000 ns is minus one second, the value that stands for "no timeout". It is therefore
    // the one timeout a non-blocking call may pass.
    if (!blocking && timeout != -1000000000LL) {
        TalErr_SetString(TalExc_ValueError, "can't specify a timeout for a non-blocking call");
        return -1;
    }
    // Other negative values are errors: -0.5 s arrives as -500000000 and is refused, while -1 s
    // passes as "wait without limit".
    if (timeout < 0 && timeout != -1000000000LL) {
        TalErr_SetString(TalExc_ValueError, "timeout value must be a non-negative number");
        return -1;
    }
    if (!blocking) {
        *timeout_p = 0;
    } else if (timeout == -1000000000LL) {
        *timeout_p = -1;
    } else {
        // From here on the unit is microseconds, as the lock functions expect: 1.5 s is 1500000000
        // ns and becomes 1500000. The range is checked before the result is stored.
        TalTime_t us = _TalTime_AsMicroseconds(timeout, _TalTime_ROUND_TIMEOUT);
        if (us > TAL_TIMEOUT_MAX) {
            TalErr_SetString(TalExc_OverflowError, "timeout value is too large");
            return -1;
        }
        *timeout_p = us;
    }
    return 0;
}

/* ---- thread-specific storage ---------------------------------------- */

Tal_tss_t *TalThread_tss_alloc(void) {
    // Zeroed memory leaves _is_initialized at 0, so the new key counts as not yet created and can
    // go straight to TalThread_tss_create.
    auto *key = static_cast<Tal_tss_t *>(TalMem_RawCalloc(1, sizeof(Tal_tss_t)));
    return key;
}

void TalThread_tss_free(Tal_tss_t *key) {
    if (key != nullptr) {
        // Gives the pthread key back first, if there is one; freeing just the struct would leak
        // it.
        TalThread_tss_delete(key);
        TalMem_RawFree(key);
    }
}

int TalThread_tss_is_created(Tal_tss_t *key) { return key->_is_initialized; }

// Calling this again on a created key succeeds and keeps the existing key and its values. The
// check and the later store are separate steps, so two threads must not create the same key at
// once.
int TalThread_tss_create(Tal_tss_t *key) {
    if (key->_is_initialized) {
        return 0;
    }
    pthread_key_t k;
    // No destructor is registered, so a value still set when its thread ends is not freed by the
    // key.
    if (pthread_key_create(&k, nullptr) != 0) {
        return -1;
    }
    key->_key = (unsigned int)k;
    key->_is_initialized = 1;
    return 0;
}

void TalThread_tss_delete(Tal_tss_t *key) {
    if (!key->_is_initialized) {
        return;
    }
    pthread_key_delete((pthread_key_t)key->_key);
    // Clearing the flag makes a second delete harmless and lets the key be created again.
    key->_is_initialized = 0;
}

// The key must have been created; neither this nor TalThread_tss_get checks the flag.
int TalThread_tss_set(Tal_tss_t *key, void *value) {
    return pthread_setspecific((pthread_key_t)key->_key, value) == 0 ? 0 : -1;
}

void *TalThread_tss_get(Tal_tss_t *key) { return pthread_getspecific((pthread_key_t)key->_key); }

/* ---- the parking lot ------------------------------------------------ */

namespace {

// One parked thread. The record sits on that thread's own stack, so it must be off the bucket's
// list before _TalParkingLot_Park returns. The links and woken are read and written with the
// bucket's mutex held.
struct Waiter {
    Waiter *next;
    const void *address;
    void *park_arg;
    pthread_cond_t cond;
    bool woken;
};

// The list is in order of arrival and may mix addresses that hash alike, so every walk over it for
// wakeups compares the address too.
struct Bucket {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    Waiter *head = nullptr;
};

constexpr size_t kBuckets = 257;
Bucket buckets[kBuckets];

// The low three bits are dropped, so the eight byte addresses of an aligned word share a bucket.
// Address 4096 gives 512, and 512 % 257 is bucket 255.
Bucket &bucket_for(const void *address) { return buckets[((uintptr_t)address >> 3) % kBuckets]; }

/* The parked-on word is changed by atomic stores in other threads, so it is
   read atomically too; expected is the caller's own copy. */
template <typename T> bool same_word(const void *address, const void *expected) {
    T want;
    std::memcpy(&want, expected, sizeof want);
    return __atomic_load_n(static_cast<const T *>(address), __ATOMIC_SEQ_CST) == want;
}

bool same_value(const void *address, const void *expected, size_t size) {
    switch (size) {
    case 1:
        return same_word<uint8_t>(address, expected);
    case 2:
        return same_word<uint16_t>(address, expected);
    case 4:
        return same_word<uint32_t>(address, expected);
    case 8:
        return same_word<uint64_t>(address, expected);
    default:
        return std::memcmp(address, expected, size) == 0;
    }
}

// Bounds how long a watched wait sleeps before it looks at the signal flag again.
constexpr int64_t kSignalSliceNs = 5000000; /* 5 ms */

// Condition variables with default attributes measure timed waits on CLOCK_REALTIME, so the
// deadline has to be on that clock. The carry keeps tv_nsec below one second.
void deadline_after(struct timespec *ts, int64_t timeout_ns) {
    clock_gettime(CLOCK_REALTIME, ts);
    int64_t ns = ts->tv_nsec + timeout_ns % 1000000000;
    ts->tv_sec += (time_t)(timeout_ns / 1000000000 + ns / 1000000000);
    ts->tv_nsec = (long)(ns % 1000000000);
}

}  // namespace

/* Returns 0 when woken, -1 when the value had changed, -2 on timeout and -3
   when interrupted. With detach, the runtime lock is released while waiting;
   a detached main thread also notices a signal that arrives while it waits
   (one already pending on entry is left to the caller, so a caller that
   cannot run handlers does not spin). */
int _TalParkingLot_Park(const void *address, const void *expected, size_t address_size, int64_t timeout_ns,
                        void *park_arg, int detach) {
    Bucket &bucket = bucket_for(address);
    pthread_mutex_lock(&bucket.mutex);
    // The value is compared with the bucket locked, and wakers need the same mutex. A thread that
    // changes the word and then unparks is thus either seen here as a changed value or finds this
    // waiter already queued, and no wakeup is lost.
    if (!same_value(address, expected, address_size)) {
        pthread_mutex_unlock(&bucket.mutex);
        return -1;
    }
    Waiter waiter;
    waiter.address = address;
    waiter.park_arg = park_arg;
    waiter.woken = false;
    pthread_cond_init(&waiter.cond, nullptr);
    waiter.next = nullptr;
    // Joining at the tail makes _TalParkingLot_Unpark serve the waiters of an address in order of
    // arrival.
    Waiter **tail = &bucket.head;
    while (*tail) {
        tail = &(*tail)->next;
    }
    *tail = &waiter;

    TalThreadState *saved = nullptr;
    // The waiter is queued before the mutex is dropped, so a wakeup during the detach is kept in
    // woken and the loop below ends without sleeping. The bucket is not held while the runtime
    // lock changes hands, which would block others that hash here.
    if (detach && _tal_current_tstate != nullptr) {
        pthread_mutex_unlock(&bucket.mutex);
        saved = TalEval_SaveThread();
        pthread_mutex_lock(&bucket.mutex);
    }
    int result = 0;
    struct timespec deadline = {};
    if (timeout_ns >= 0) {
        deadline_after(&deadline, timeout_ns);
    }
    /* Signals do not wake a condition wait, so a detached main thread waits
       in short slices and looks at the signal flag between them. */
    bool watch_signals = saved != nullptr && saved == _TalRuntime.main_tstate && !_TalSignal_IsTripped();
    // Condition waits may return for no reason, so woken is what decides, not the return of the
    // wait.
    while (!waiter.woken) {
        struct timespec until = deadline;
        bool sliced = false;
        if (watch_signals) {
            struct timespec slice;
            deadline_after(&slice, kSignalSliceNs);
            // The earlier of slice and real deadline wins. With a 12 ms timeout the thread sleeps
            // to about 5 and 10 ms, then the next slice would end at 15, so it sleeps to 12
            // unsliced and that expiry is a real timeout.
            if (timeout_ns < 0 || slice.tv_sec < until.tv_sec ||
                (slice.tv_sec == until.tv_sec && slice.tv_nsec < until.tv_nsec)) {
                until = slice;
                sliced = true;
            }
        }
        int rc = (timeout_ns >= 0 || sliced) ? pthread_cond_timedwait(&waiter.cond, &bucket.mutex, &until)
                                             : pthread_cond_wait(&waiter.cond, &bucket.mutex);
        // Tested first, so a wakeup that arrives together with a signal or a timeout is reported
        // as a wakeup. The waker may already have handed something over through park_arg.
        if (waiter.woken) {
            break;
        }
        if (watch_signals && _TalSignal_IsTripped()) {
            result = -3;
            break;
        }
        // The end of a slice is not a timeout; the loop goes round and sleeps again.
        if (rc == ETIMEDOUT && !sliced) {
            result = -2;
            break;
        }
    }
    // A waker unlinks the waiters it wakes. After a timeout or a signal the record is still queued
    // and must come out, or the list would point into a dead stack frame.
    if (!waiter.woken) {
        for (Waiter **p = &bucket.head; *p; p = &(*p)->next) {
            if (*p == &waiter) {
                *p = waiter.next;
                break;
            }
        }
    }
    pthread_mutex_unlock(&bucket.mutex);
    pthread_cond_destroy(&waiter.cond);
    // Done after the bucket is unlocked: getting the runtime lock can block, and its holder may
    // need this very bucket to make progress.
    if (saved != nullptr) {
        TalEval_RestoreThread(saved);
    }
    return result;
}

/* Wakes the first waiter of address; fn(arg, park_arg, has_more_waiters)
   runs with the bucket locked, before the waiter resumes (park_arg NULL and
   has_more 0 when nobody waits). */
void _TalParkingLot_Unpark(const void *address, void (*fn)(void *, void *, int), void *arg) {
    Bucket &bucket = bucket_for(address);
    pthread_mutex_lock(&bucket.mutex);
    Waiter **p = &bucket.head;
    while (*p && (*p)->address != address) {
        p = &(*p)->next;
    }
    Waiter *waiter = *p;
    if (waiter != nullptr) {
        *p = waiter->next;
    }
    bool more = false;
    // The search stopped at the first match, so another waiter of this address can be found just
    // behind it. The removed record's next still leads to the rest of the list.
    for (Waiter *w = waiter ? waiter->next : nullptr; w; w = w->next) {
        if (w->address == address) {
            more = true;
            break;
        }
    }
    // The callback updates the lock word while the bucket is locked, so nobody can park on the old
    // value between the count of waiters and the store.
    if (fn != nullptr) {
        fn(arg, waiter ? waiter->park_arg : nullptr, more);
    }
    if (waiter != nullptr) {
        // Signalled before the mutex is released, because the record and its condition variable
        // vanish once the waiter sees woken and returns.
        waiter->woken = true;
        pthread_cond_signal(&waiter->cond);
    }
    pthread_mutex_unlock(&bucket.mutex);
}

void _TalParkingLot_UnparkAll(const void *address) {
    Bucket &bucket = bucket_for(address);
    pthread_mutex_lock(&bucket.mutex);
    // The pointer to the link stays put after a removal and moves on past waiters of other
    // addresses, so neighbours in the list are not skipped.
    for (Waiter **p = &bucket.head; *p;) {
        Waiter *w = *p;
        if (w->address == address) {
            *p = w->next;
            w->woken = true;
            pthread_cond_signal(&w->cond);
        } else {
            p = &w->next;
        }
    }
    pthread_mutex_unlock(&bucket.mutex);
}

/* ---- TalMutex ------------------------------------------------------- */

namespace {

constexpr uint8_t kUnlocked = 0;
constexpr uint8_t kLocked = 1;
// A separate bit beside kLocked, so a held lock with waiters reads 3. It may outlive a waiter that
// timed out; the next unlock then finds nobody and clears it.
constexpr uint8_t kHasParked = 2;

uint8_t load_bits(TalMutex *m) { return __atomic_load_n(&m->_bits, __ATOMIC_ACQUIRE); }

// On failure *expected receives the value found, which the callers use to decide what to do next.
bool try_cas(TalMutex *m, uint8_t *expected, uint8_t desired) {
    return __atomic_compare_exchange_n(&m->_bits, expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void mutex_unpark_cb(void *arg, void *park_arg, int has_more) {
    (void)park_arg;
    auto *m = static_cast<TalMutex *>(arg);
    // The lock is released, not handed over: the woken thread has to compete for it. Keeping
    // kHasParked when others remain sends the next unlock down the slow path too. With two waiters
    // the byte goes from 3 to 2, the next owner makes it 3 again, and its unlock wakes the second
    // and stores 0.
    __atomic_store_n(&m->_bits, has_more ? kHasParked : kUnlocked, __ATOMIC_RELEASE);
}

}  // namespace

// Returns 1 with the lock held, 0 when the time ran out and -1 when a signal handler raised. A
// negative timeout waits without limit.
int _TalMutex_LockTimed(TalMutex *m, int64_t timeout_ns, int flags) {
    uint8_t v = kUnlocked;
    if (try_cas(m, &v, kLocked)) {
        return 1;
    }
    if (timeout_ns == 0) {
        return 0;
    }
    int64_t deadline = 0;
    if (timeout_ns > 0) {
        deadline = _TalTime_MonotonicUnchecked() + timeout_ns;
    }
    int spins = 0;
    for (;;) {
        v = load_bits(m);
        if ((v & kLocked) == 0) {
            // Keeps kHasParked while setting kLocked, 2 becoming 3, so the threads still parked
            // are not forgotten.
            if (try_cas(m, &v, (uint8_t)(v | kLocked))) {
                return 1;
            }
            continue;
        }
        // Short holds are waited out by yielding. The counter is not reset, so a call yields at
        // most 40 times and a woken thread that loses the race parks again directly.
        if (spins++ < 40) {
            sched_yield();
            continue;
        }
        // The bit has to be in place before parking. Without it the owner's unlock would swap 1
        // for 0 on the fast path and wake nobody.
        if (!(v & kHasParked)) {
            uint8_t nv = (uint8_t)(v | kHasParked);
            if (!try_cas(m, &v, nv)) {
                continue;
            }
            v = nv;
        }
        int64_t wait = -1;
        if (timeout_ns > 0) {
            wait = deadline - _TalTime_MonotonicUnchecked();
            if (wait <= 0) {
                return 0;
            }
        }
        int rc = _TalParkingLot_Park(&m->_bits, &v, 1, wait, nullptr, flags & _TAL_LOCK_DETACH);
        // The lot's timeout counts only once this function's own monotonic deadline has passed
        // too; otherwise the loop parks again for the remainder.
        if (rc == -2 && timeout_ns > 0 && _TalTime_MonotonicUnchecked() >= deadline) {
            return 0;
        }
        if ((flags & _TAL_LOCK_HANDLE_SIGNALS) && _TalSignal_IsTripped()) {
            if (TalErr_CheckSignals() < 0) {
                return -1;
            }
        }
    }
}

void TalMutex_Lock(TalMutex *m) {
    uint8_t v = kUnlocked;
    if (try_cas(m, &v, kLocked)) {
        return;
    }
    // The result can be ignored: with no time limit and no signal handling asked for, the call
    // returns just when the lock is held.
    _TalMutex_LockTimed(m, -1, _TAL_LOCK_DETACH);
}

void TalMutex_Unlock(TalMutex *m) {
    uint8_t v = kLocked;
    // Succeeds for exactly 1, locked with nobody parked. Otherwise v now holds the real byte: 3
    // goes on to wake a waiter, while 0 or 2 means the lock was not held.
    if (try_cas(m, &v, kUnlocked)) {
        return;
    }
    if ((v & kLocked) == 0) {
        Tal_FatalError("unlocking mutex that is not locked");
    }
    _TalParkingLot_Unpark(&m->_bits, mutex_unpark_cb, m);
}

int TalMutex_IsLocked(TalMutex *m) { return (load_bits(m) & kLocked) != 0; }

void _TalRecursiveMutex_Lock(_TalRecursiveMutex *m) {
    unsigned long long me = TalThread_get_thread_ident_ex();
    // A relaxed read is enough, because a thread can find its own id here only if it stored it
    // itself. The level needs no atomics since just the owner touches it.
    if (__atomic_load_n(&m->thread, __ATOMIC_RELAXED) == me) {
        m->level++;
        return;
    }
    TalMutex_Lock(&m->mutex);
    __atomic_store_n(&m->thread, me, __ATOMIC_RELAXED);
    // The level counts repeated locks beyond the first: after three locks it is 2, and the third
    // unlock releases the mutex.
    m->level = 0;
}

void _TalRecursiveMutex_Unlock(_TalRecursiveMutex *m) {
    if (!_TalRecursiveMutex_IsLockedByCurrentThread(m)) {
        Tal_FatalError("unlocking a recursive mutex that is not owned by the current thread");
    }
    if (m->level > 0) {
        m->level--;
        return;
    }
    // The owner is cleared while the mutex is still held; done afterwards, it could wipe out the
    // id of the next owner.
    __atomic_store_n(&m->thread, 0ULL, __ATOMIC_RELAXED);
    TalMutex_Unlock(&m->mutex);
}

int _TalRecursiveMutex_IsLockedByCurrentThread(_TalRecursiveMutex *m) {
    return __atomic_load_n(&m->thread, __ATOMIC_RELAXED) == TalThread_get_thread_ident_ex();
}

/* ---- the read-write mutex ------------------------------------------- */

namespace {

constexpr uintptr_t kRWWriteLocked = _Tal_RWMUTEX_WRITE_LOCKED;
constexpr uintptr_t kRWHasParked = _Tal_RWMUTEX_HAS_PARKED;
// The number of readers fills the bits from _Tal_RWMUTEX_READER_SHIFT upwards, so adding or
// subtracting this value counts one reader in or out without touching the flags.
constexpr uintptr_t kRWOneReader = uintptr_t{1} << _Tal_RWMUTEX_READER_SHIFT;

/* What a parked thread wants; the last reader to leave may hand the lock
   over to the first one in line and says so in `handed_over`. */
struct RWWaiter {
    bool writer;
    bool handed_over;
};

uintptr_t rw_load(_TalRWMutex *rw) { return __atomic_load_n(&rw->bits, __ATOMIC_ACQUIRE); }

bool rw_cas(_TalRWMutex *rw, uintptr_t *expected, uintptr_t desired) {
    return __atomic_compare_exchange_n(&rw->bits, expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

/* Parks until woken (true when the lock was handed over), after marking
   the word; false also when the word changed before parking. */
bool rw_park(_TalRWMutex *rw, uintptr_t bits, bool writer) {
    if (!(bits & kRWHasParked)) {
        if (!rw_cas(rw, &bits, bits | kRWHasParked)) {
            return false;
        }
        bits |= kRWHasParked;
    }
    // The record is on this stack and rw_handoff_cb fills it in before the wakeup, so it is
    // settled by the time the park returns.
    RWWaiter waiter = {writer, false};
    _TalParkingLot_Park(&rw->bits, &bits, sizeof(bits), -1, &waiter, 1);
    return waiter.handed_over;
}

/* Runs with the parking lot's bucket locked while the leaving reader still
   counts, so no other thread can take the lock in between. */
void rw_handoff_cb(void *arg, void *park_arg, int has_more) {
    auto *rw = static_cast<_TalRWMutex *>(arg);
    auto *waiter = static_cast<RWWaiter *>(park_arg);
    uintptr_t parked = has_more ? kRWHasParked : 0;
    // The flag was set but its thread had not parked yet. Storing 0 frees the lock, and that
    // thread then sees a changed word, does not sleep and tries again.
    if (waiter == nullptr) {
        __atomic_store_n(&rw->bits, uintptr_t{0}, __ATOMIC_RELEASE);
        return;
    }
    waiter->handed_over = true;
    // The word passes straight from the last reader to the new owner. The parked flag stays if
    // others wait, so the new owner's unlock attends to them.
    __atomic_store_n(&rw->bits, (waiter->writer ? kRWWriteLocked : kRWOneReader) | parked, __ATOMIC_RELEASE);
}

}  // namespace

void _TalRWMutex_RLock(_TalRWMutex *rw) {
    uintptr_t bits = rw_load(rw);
    for (;;) {
        // New readers also queue when somebody is parked, even if only readers hold the lock.
        // Otherwise a steady stream of them could keep a waiting writer out for good.
        if (!(bits & (kRWWriteLocked | kRWHasParked))) {
            if (rw_cas(rw, &bits, bits + kRWOneReader)) {
                return;
            }
            continue;
        }
        // True means the leaving reader has already counted this one in, so adding kRWOneReader
        // again would leave a reader that never leaves.
        if (rw_park(rw, bits, false)) {
            return;
        }
        bits = rw_load(rw);
    }
}

void _TalRWMutex_RUnlock(_TalRWMutex *rw) {
    uintptr_t bits = rw_load(rw);
    for (;;) {
        if ((bits >> _Tal_RWMUTEX_READER_SHIFT) == 0 || (bits & kRWWriteLocked)) {
            Tal_FatalError("unlocking a read-write mutex that is not read-locked");
        }
        // The last reader does not subtract itself when threads are parked; the callback replaces
        // the whole word instead. Earlier readers just count down, as 3 to 2, and wake nobody.
        if ((bits >> _Tal_RWMUTEX_READER_SHIFT) == 1 && (bits & kRWHasParked)) {
            _TalParkingLot_Unpark(&rw->bits, rw_handoff_cb, rw);
            return;
        }
        if (rw_cas(rw, &bits, bits - kRWOneReader)) {
            return;
        }
    }
}

void _TalRWMutex_Lock(_TalRWMutex *rw) {
    uintptr_t bits = rw_load(rw);
    for (;;) {
        // The parked flag alone does not keep a writer out; a reader count or the write flag does.
        // The swap below preserves the flag.
        if ((bits & ~kRWHasParked) == 0) {
            if (rw_cas(rw, &bits, bits | kRWWriteLocked)) {
                return;
            }
            continue;
        }
        if (rw_park(rw, bits, true)) {
            return;
        }
        bits = rw_load(rw);
    }
}

/* Everybody parked wakes and tries again, so waiting readers share the
   lock at once. */
void _TalRWMutex_Unlock(_TalRWMutex *rw) {
    // One exchange drops both the write lock and the parked flag. The flag can go because every
    // thread parked on the word is woken below, and those that must wait again set it anew.
    uintptr_t bits = __atomic_exchange_n(&rw->bits, uintptr_t{0}, __ATOMIC_ACQ_REL);
    if (!(bits & kRWWriteLocked)) {
        Tal_FatalError("unlocking a read-write mutex that is not write-locked");
    }
    if (bits & kRWHasParked) {
        _TalParkingLot_UnparkAll(&rw->bits);
    }
}

/* ---- events and once flags ------------------------------------------ */

namespace {
constexpr uint8_t kEventUnset = 0;
constexpr uint8_t kEventSet = 1;
constexpr uint8_t kEventWaiting = 2;
}  // namespace

void _TalEvent_Notify(TalEvent *evt) {
    // The exchange publishes the set state and tells in the same step whether a thread announced
    // itself, so the parking lot is left alone when nobody waits.
    uint8_t v = __atomic_exchange_n(&evt->v, kEventSet, __ATOMIC_ACQ_REL);
    if (v == kEventWaiting) {
        _TalParkingLot_UnparkAll(&evt->v);
    }
}

// Returns 1 once the event is set and 0 when the time runs out; zero just checks. Nothing here
// unsets the event, so later calls return 1 at once.
int TalEvent_WaitTimed(TalEvent *evt, int64_t timeout_ns, int detach) {
    int64_t deadline = timeout_ns > 0 ? _TalTime_MonotonicUnchecked() + timeout_ns : 0;
    for (;;) {
        uint8_t v = __atomic_load_n(&evt->v, __ATOMIC_ACQUIRE);
        if (v == kEventSet) {
            return 1;
        }
        if (v == kEventUnset) {
            // Announces the waiter so that _TalEvent_Notify knows to unpark. The mark stays after
            // a timeout, which costs at most one wakeup call that finds nobody.
            uint8_t expected = kEventUnset;
            if (!__atomic_compare_exchange_n(&evt->v, &expected, kEventWaiting, false, __ATOMIC_ACQ_REL,
                                             __ATOMIC_ACQUIRE)) {
                continue;
            }
        }
        if (timeout_ns == 0) {
            return 0;
        }
        int64_t wait = -1;
        if (timeout_ns > 0) {
            wait = deadline - _TalTime_MonotonicUnchecked();
            if (wait <= 0) {
                return 0;
            }
        }
        uint8_t expect = kEventWaiting;
        // The result is not needed: whether woken, timed out, interrupted or refused because the
        // event was just set, the loop reads the state again and decides from that.
        _TalParkingLot_Park(&evt->v, &expect, 1, wait, nullptr, detach);
    }
}

void TalEvent_Wait(TalEvent *evt) { TalEvent_WaitTimed(evt, -1, 1); }

// Returns 0 when the function has succeeded, in this call or in another thread's. A nonzero result
// goes just to the caller that ran it.
int _TalOnceFlag_CallOnceSlow(_TalOnceFlag *flag, _Tal_once_fn_t *fn, void *arg) {
    uint8_t v = __atomic_load_n(&flag->v, __ATOMIC_ACQUIRE);
    for (;;) {
        if (v == _Tal_ONCE_INITIALIZED) {
            return 0;
        }
        if (v == _Tal_ONCE_UNSET) {
            // The swap elects one caller to run the function. The losers have the current state in
            // v and go round to wait for it.
            if (!__atomic_compare_exchange_n(&flag->v, &v, _Tal_ONCE_RUNNING, false, __ATOMIC_ACQ_REL,
                                             __ATOMIC_ACQUIRE)) {
                continue;
            }
            int res = fn(arg);
            uint8_t next = res == 0 ? _Tal_ONCE_INITIALIZED : _Tal_ONCE_UNSET;
            // An exchange rather than a store, since waiters may have added their flag while fn
            // ran and would sleep on if it were overwritten unseen.
            uint8_t old = __atomic_exchange_n(&flag->v, next, __ATOMIC_ACQ_REL);
            if (old & _Tal_ONCE_HAS_PARKED) {
                _TalParkingLot_UnparkAll(&flag->v);
            }
            return res;
        }
        /* Running: mark that somebody waits, then wait for the outcome; after
           a failure the next caller in line runs the function again. */
        uint8_t expect = _Tal_ONCE_RUNNING | _Tal_ONCE_HAS_PARKED;
        if (v == _Tal_ONCE_RUNNING &&
            !__atomic_compare_exchange_n(&flag->v, &v, expect, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            continue;
        }
        // Parks on the complete state, running plus parked. If the function finished in the
        // meantime the value differs, the park returns at once and the new state is read.
        _TalParkingLot_Park(&flag->v, &expect, 1, -1, nullptr, 1);
        v = __atomic_load_n(&flag->v, __ATOMIC_ACQUIRE);
    }
}
