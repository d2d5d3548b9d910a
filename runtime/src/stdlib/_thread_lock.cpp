/* Lock types of the native _thread module: lock (LockType, a plain lock
   any thread may release) and RLock (re-entrant, owned by the thread that
   took it). acquire(blocking=True, timeout=-1) waits with the runtime lock
   released and is interruptible by signals. Built into libtalvo3.14 with
   the rest of runtime/src/stdlib. */
#include "stdlib/_thread_impl.h"

#include <cstddef>

// Both lock types wait through this one function: acquire, __enter__ and RLock's _acquire_restore
// all come here for the native lock. Small helpers turn Python arguments into microseconds and the
// wait's status into True, False or an exception. Beside its native lock each object keeps
// bookkeeping, a flag for lock and an owner with a depth for RLock, which is set after the native
// lock is taken and reset before a release gives it back. The query, repr and dealloc functions
// read that bookkeeping to learn whether the lock is held. The specifications at the end tie the
// functions to their types.
TalLockStatus thread_acquire_timed(TalThread_type_lock lock, long long microseconds) {
    return TalThread_acquire_lock_timed_with_retries(lock, microseconds);
}

namespace {

/* acquire(blocking=True, timeout=-1): the timeout in microseconds, -1
   forever, 0 to only try. */
int lock_acquire_args(TalObject *args, TalObject *kwargs, long long *microseconds) {
    static const char *keywords[] = {"blocking", "timeout", nullptr};
    int blocking = 1;
    TalObject *timeout = nullptr;
    // Both arguments are optional. The p format stores the truth value of blocking as an int, and
    // an omitted timeout stays null and is passed on that way. The timeout is borrowed from the
    // arguments, so there is nothing to release here.
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|pO:acquire", (char **)keywords, &blocking, &timeout)) {
        return -1;
    }
    return TalThread_ParseTimeoutArg(timeout, blocking, microseconds);
}

// Maps the outcome of a wait to a Python result. An interrupted wait already has the handler's
// exception set, so null alone passes it on; a wait that ran out of time is no error and gives
// False.
TalObject *lock_acquire_result(TalLockStatus status) {
    if (status == TAL_LOCK_INTR) {
        return nullptr;
    }
    return TalBool_FromLong(status == TAL_LOCK_ACQUIRED);
}

/* ---- lock -------------------------------------------------------------- */

struct LockObject {
    TalObject_HEAD
    TalThread_type_lock lock;
    // Mirrors the state of the native lock. It changes only in methods called with the runtime
    // lock held, and release relies on it to refuse a lock nobody holds.
    bool locked;
    TalObject *weakreflist;
};

LockObject *as_lock(TalObject *op) { return reinterpret_cast<LockObject *>(op); }

// Creates an unlocked lock. Arguments are refused, but an empty tuple or dict counts as none, so
// both the pointers and the sizes are tested.
TalObject *lock_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    if ((args != nullptr && TalTuple_GET_SIZE(args) != 0) ||
        (kwargs != nullptr && TalDict_GET_SIZE(kwargs) != 0)) {
        TalErr_SetString(TalExc_TypeError, "lock() takes no arguments");
        return nullptr;
    }
    // locked and weakreflist are not set here, so the object depends on tp_alloc returning zeroed
    // memory.
    auto *self = as_lock(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    self->lock = TalThread_allocate_lock();
    if (self->lock == nullptr) {
        // The dealloc runs on this half-made object and skips the native lock because it is null.
        // The error is set afterwards, once that cleanup is over.
        Tal_DECREF(self);
        TalErr_SetString(TalExc_RuntimeError, "can't allocate lock");
        return nullptr;
    }
    return (TalObject *)self;
}

void lock_dealloc(TalObject *op) {
    LockObject *self = as_lock(op);
    // The type is read now because op is gone after tp_free. Instances of a type made from a
    // specification own a reference to it, which is dropped last.
    TalTypeObject *type = Tal_TYPE(op);
    // Weak references are cleared first, while the object is still intact, since their callbacks
    // can run Python code.
    if (self->weakreflist != nullptr) {
        TalObject_ClearWeakRefs(op);
    }
    if (self->lock != nullptr) {
        // A lock dropped while held is released first, so that the native lock is not freed in the
        // locked state.
        if (self->locked) {
            TalThread_release_lock(self->lock);
        }
        TalThread_free_lock(self->lock);
    }
    type->tp_free(op);
    Tal_DECREF(type);
}

TalObject *lock_acquire(TalObject *op, TalObject *args, TalObject *kwargs) {
    long long microseconds;
    if (lock_acquire_args(args, kwargs, &microseconds) < 0) {
        return nullptr;
    }
    LockObject *self = as_lock(op);
    // The runtime lock is given up during this wait, so other threads can run and change
    // self->locked. The flag is therefore set only after the wait has succeeded; a timeout or an
    // interruption leaves it as the current holder set it.
    TalLockStatus status = thread_acquire_timed(self->lock, microseconds);
    if (status == TAL_LOCK_ACQUIRED) {
        self->locked = true;
    }
    return lock_acquire_result(status);
}

// Waits without limit, so the result is True or, when a signal handler raises, an exception. A
// with statement binds that True, not the lock itself.
TalObject *lock_enter(TalObject *op, TalObject *) {
    LockObject *self = as_lock(op);
    TalLockStatus status = thread_acquire_timed(self->lock, -1);
    if (status == TAL_LOCK_ACQUIRED) {
        self->locked = true;
    }
    return lock_acquire_result(status);
}

TalObject *lock_release(TalObject *op, TalObject *) {
    LockObject *self = as_lock(op);
    // Only the flag is tested, not the calling thread, which is what lets one thread release a
    // lock another one took.
    if (!self->locked) {
        TalErr_SetString(TalExc_RuntimeError, "release unlocked lock");
        return nullptr;
    }
    // The flag is cleared while the native lock is still held. In the other order, this store
    // could come after a new holder's and mark a held lock as unlocked.
    self->locked = false;
    TalThread_release_lock(self->lock);
    Tal_RETURN_NONE;
}

// Ignores the exception details passed by the with statement. The None from lock_release is false,
// so an exception raised in the block goes on.
TalObject *lock_exit(TalObject *op, TalObject *) { return lock_release(op, nullptr); }

TalObject *lock_locked(TalObject *op, TalObject *) { return TalBool_FromLong(as_lock(op)->locked); }

TalObject *lock_at_fork_reinit(TalObject *op, TalObject *) {
    LockObject *self = as_lock(op);
    // The replacement is allocated before the old lock is touched, so a failure leaves the object
    // as it was.
    TalThread_type_lock fresh = TalThread_allocate_lock();
    if (fresh == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "can't allocate lock");
        return nullptr;
    }
    TalThread_free_lock(self->lock);
    self->lock = fresh;
    self->locked = false;
    Tal_RETURN_NONE;
}

TalObject *lock_repr(TalObject *op) {
    return TalUnicode_FromFormat("<%s %s object at %p>", as_lock(op)->locked ? "locked" : "unlocked",
                                 Tal_TYPE(op)->tp_name, op);
}

// The flags must match each function's real signature: the acquire entries take keywords and so
// have a third parameter, which the cast through void (*)(void) hides from the table's type.
// __exit__ is METH_VARARGS because it is called with three arguments.
TalMethodDef lock_methods[] = {
    {"acquire", (TalCFunction)(void (*)(void))lock_acquire, METH_VARARGS | METH_KEYWORDS,
     "acquire(blocking=True, timeout=-1) -> bool: take the lock, waiting at most timeout seconds."},
    {"acquire_lock", (TalCFunction)(void (*)(void))lock_acquire, METH_VARARGS | METH_KEYWORDS,
     "An obsolete name of acquire()."},
    {"release", lock_release, METH_NOARGS, "Release the lock; any thread may do so."},
    {"release_lock", lock_release, METH_NOARGS, "An obsolete name of release()."},
    {"locked", lock_locked, METH_NOARGS, "Whether the lock is held."},
    {"locked_lock", lock_locked, METH_NOARGS, "An obsolete name of locked()."},
    {"_at_fork_reinit", lock_at_fork_reinit, METH_NOARGS, "Make the lock new and unlocked."},
    {"__enter__", lock_enter, METH_NOARGS, "Take the lock."},
    {"__exit__", lock_exit, METH_VARARGS, "Release the lock."},
    {nullptr, nullptr, 0, nullptr},
};

// Creating the type from its specification reads this entry to learn where the weak reference list
// lies; without it locks could not be weakly referenced.
TalMemberDef lock_members[] = {
    {"__weaklistoffset__", Tal_T_TALSSIZET, offsetof(LockObject, weakreflist), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalType_Slot lock_slots[] = {
    {Tal_tp_new, (void *)lock_new},
    {Tal_tp_dealloc, (void *)lock_dealloc},
    {Tal_tp_repr, (void *)lock_repr},
    {Tal_tp_methods, lock_methods},
    {Tal_tp_members, lock_members},
    {Tal_tp_doc, (void *)"A lock: acquire() it, release() it; any thread may release it."},
    {0, nullptr},
};

/* ---- RLock ------------------------------------------------------------- */

struct RLockObject {
    TalObject_HEAD
    TalThread_type_lock lock;
    // Thread identifier of the holder; it has meaning only while count is above 0.
    unsigned long owner;
    // How many times the owner has taken the lock. The native lock is taken once, when this goes
    // from 0 to 1, and released once, when it returns to 0.
    unsigned long count;
    TalObject *weakreflist;
};

RLockObject *as_rlock(TalObject *op) { return reinterpret_cast<RLockObject *>(op); }

// The count is tested first because an owner of 0 in a free lock is just a reset value, not a
// thread to compare with.
bool rlock_is_owned(RLockObject *self) { return self->count > 0 && self->owner == TalThread_get_thread_ident(); }

// Unlike lock_new, ignores its arguments, so a subclass may define an __init__ with parameters of
// its own.
TalObject *rlock_new(TalTypeObject *type, TalObject *, TalObject *) {
    auto *self = as_rlock(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    self->lock = TalThread_allocate_lock();
    if (self->lock == nullptr) {
        Tal_DECREF(self);
        TalErr_SetString(TalExc_RuntimeError, "can't allocate lock");
        return nullptr;
    }
    return (TalObject *)self;
}

void rlock_dealloc(TalObject *op) {
    RLockObject *self = as_rlock(op);
    TalTypeObject *type = Tal_TYPE(op);
    if (self->weakreflist != nullptr) {
        TalObject_ClearWeakRefs(op);
    }
    if (self->lock != nullptr) {
        // However deep the count, the native lock was taken once, so one release is enough.
        if (self->count > 0) {
            TalThread_release_lock(self->lock);
        }
        TalThread_free_lock(self->lock);
    }
    type->tp_free(op);
    Tal_DECREF(type);
}

// Common path of acquire and __enter__. The owner only raises the count and never waits, whatever
// the timeout; any other thread waits for the native lock. For example, a first call by a thread
// sets count to 1, and a second call by it gives 2 without touching the native lock.
TalObject *rlock_take(RLockObject *self, long long microseconds) {
    unsigned long me = TalThread_get_thread_ident();
    if (self->count > 0 && self->owner == me) {
        // At the largest unsigned long another increment would wrap to 0 and make a held lock look
        // free.
        if (self->count == (unsigned long)-1) {
            TalErr_SetString(TalExc_OverflowError, "Internal lock count overflowed");
            return nullptr;
        }
        self->count++;
        Tal_RETURN_TRUE;
    }
    TalLockStatus status = thread_acquire_timed(self->lock, microseconds);
    if (status == TAL_LOCK_ACQUIRED) {
        // Written only after the wait has succeeded, when no other thread can own the lock.
        self->owner = me;
        self->count = 1;
    }
    return lock_acquire_result(status);
}

TalObject *rlock_acquire(TalObject *op, TalObject *args, TalObject *kwargs) {
    long long microseconds;
    if (lock_acquire_args(args, kwargs, &microseconds) < 0) {
        return nullptr;
    }
    return rlock_take(as_rlock(op), microseconds);
}

TalObject *rlock_enter(TalObject *op, TalObject *) { return rlock_take(as_rlock(op), -1); }

TalObject *rlock_release(TalObject *op, TalObject *) {
    RLockObject *self = as_rlock(op);
    if (!rlock_is_owned(self)) {
        TalErr_SetString(TalExc_RuntimeError, "cannot release un-acquired lock");
        return nullptr;
    }
    // With count 2, the first release leaves 1 and keeps the owner; the second reaches 0, resets
    // the owner and only then lets another thread in. Resetting after the native release could
    // wipe out the next holder's identifier.
    if (--self->count == 0) {
        self->owner = 0;
        TalThread_release_lock(self->lock);
    }
    Tal_RETURN_NONE;
}

TalObject *rlock_exit(TalObject *op, TalObject *) { return rlock_release(op, nullptr); }

TalObject *rlock_locked(TalObject *op, TalObject *) { return TalBool_FromLong(as_rlock(op)->count > 0); }

/* For Condition.wait: gives the lock up whatever its depth and returns
   what _acquire_restore needs to take it back. */
TalObject *rlock_release_save(TalObject *op, TalObject *) {
    RLockObject *self = as_rlock(op);
    if (self->count == 0) {
        TalErr_SetString(TalExc_RuntimeError, "cannot release un-acquired lock");
        return nullptr;
    }
    // The state is built before anything is reset, so a failed allocation leaves the lock held. A
    // lock taken three times by thread 7 gives (3, 7), and its fields then become 0 and 0.
    TalObject *state = Tal_BuildValue("(kk)", self->count, self->owner);
    if (state == nullptr) {
        return nullptr;
    }
    self->count = 0;
    self->owner = 0;
    TalThread_release_lock(self->lock);
    return state;
}

// Waits for the native lock once and then puts back the saved depth: the state (3, 7) makes count
// 3 again, and three releases are needed to free the lock.
TalObject *rlock_acquire_restore(TalObject *op, TalObject *state) {
    RLockObject *self = as_rlock(op);
    unsigned long count;
    unsigned long owner;
    if (!TalArg_ParseTuple(state, "kk:_acquire_restore", &count, &owner)) {
        return nullptr;
    }
    if (thread_acquire_timed(self->lock, -1) != TAL_LOCK_ACQUIRED) {
        // An interrupted wait has already set the handler's exception, which must not be replaced;
        // the general error is for a failure that set none.
        if (!TalErr_Occurred()) {
            TalErr_SetString(TalExc_RuntimeError, "couldn't acquire lock");
        }
        return nullptr;
    }
    self->owner = owner;
    self->count = count;
    Tal_RETURN_NONE;
}

TalObject *rlock_is_owned_method(TalObject *op, TalObject *) {
    return TalBool_FromLong(rlock_is_owned(as_rlock(op)));
}

// Gives 0 to a thread that is not the owner, even while another thread holds the lock.
TalObject *rlock_recursion_count(TalObject *op, TalObject *) {
    RLockObject *self = as_rlock(op);
    return TalLong_FromUnsignedLong(rlock_is_owned(self) ? self->count : 0);
}

TalObject *rlock_at_fork_reinit(TalObject *op, TalObject *) {
    RLockObject *self = as_rlock(op);
    TalThread_type_lock fresh = TalThread_allocate_lock();
    if (fresh == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "can't allocate lock");
        return nullptr;
    }
    TalThread_free_lock(self->lock);
    self->lock = fresh;
    // The new native lock is free, so the owner and depth must be reset with it, or the old owner
    // would skip the native lock on its next acquire.
    self->owner = 0;
    self->count = 0;
    Tal_RETURN_NONE;
}

TalObject *rlock_repr(TalObject *op) {
    RLockObject *self = as_rlock(op);
    return TalUnicode_FromFormat("<%s %s object owner=%lu count=%lu at %p>",
                                 self->count > 0 ? "locked" : "unlocked", Tal_TYPE(op)->tp_name, self->owner,
                                 self->count, op);
}

TalMethodDef rlock_methods[] = {
    {"acquire", (TalCFunction)(void (*)(void))rlock_acquire, METH_VARARGS | METH_KEYWORDS,
     "acquire(blocking=True, timeout=-1) -> bool: take the lock; the owner may take it again."},
    {"release", rlock_release, METH_NOARGS, "Release one level of the lock; only its owner may."},
    {"locked", rlock_locked, METH_NOARGS, "Whether some thread holds the lock."},
    {"_is_owned", rlock_is_owned_method, METH_NOARGS, "Whether the calling thread holds the lock."},
    {"_recursion_count", rlock_recursion_count, METH_NOARGS, "How deep the calling thread holds the lock."},
    {"_release_save", rlock_release_save, METH_NOARGS, "Release the lock entirely; returns its state."},
    {"_acquire_restore", rlock_acquire_restore, METH_O, "Take the lock back with a saved state."},
    {"_at_fork_reinit", rlock_at_fork_reinit, METH_NOARGS, "Make the lock new and unlocked."},
    {"__enter__", rlock_enter, METH_NOARGS, "Take the lock."},
    {"__exit__", rlock_exit, METH_VARARGS, "Release the lock."},
    {nullptr, nullptr, 0, nullptr},
};

TalMemberDef rlock_members[] = {
    {"__weaklistoffset__", Tal_T_TALSSIZET, offsetof(RLockObject, weakreflist), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalType_Slot rlock_slots[] = {
    {Tal_tp_new, (void *)rlock_new},
    {Tal_tp_dealloc, (void *)rlock_dealloc},
    {Tal_tp_repr, (void *)rlock_repr},
    {Tal_tp_methods, rlock_methods},
    {Tal_tp_members, rlock_members},
    {Tal_tp_doc, (void *)"A re-entrant lock: the thread holding it may take it again."},
    {0, nullptr},
};

}  // namespace

// Without the base type flag this type cannot be subclassed, whereas RLock can.
TalType_Spec thread_lock_spec = {
    "_thread.lock", sizeof(LockObject), 0, Tal_TPFLAGS_DEFAULT, lock_slots,
};

TalType_Spec thread_rlock_spec = {
    "_thread.RLock", sizeof(RLockObject), 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE, rlock_slots,
};
