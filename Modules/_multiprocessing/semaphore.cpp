/* _multiprocessing: SemLock, a recursive mutex or counting semaphore over
   a named POSIX semaphore that several processes can share.

   Each object counts the acquisitions made through it in this process and
   remembers the thread that acquired it last, so that a recursive mutex
   can be re-entered and released only by its owner. The first attempt to
   acquire is always sem_trywait with the runtime lock held; only a wait
   that must block releases it. Built by Modules/cmake/_multiprocessing.cmake. */
#include "Tal.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

enum SemKind { RECURSIVE_MUTEX = 0, SEMAPHORE = 1 };

struct SemLockObject {
    TalObject_HEAD
    sem_t *handle;
    unsigned long last_tid;
    int count;
    int maxvalue;
    int kind;
    char *name;
};

bool semlock_is_mine(SemLockObject *self) {
    return self->count > 0 && self->last_tid == TalThread_get_thread_ident();
}

/* The UTF-8 text of a name, refusing embedded NUL characters. */
const char *semlock_name_text(TalObject *name) {
    Tal_ssize_t len;
    const char *text = TalUnicode_AsUTF8AndSize(name, &len);
    if (text != nullptr && (size_t)len != std::strlen(text)) {
        TalErr_SetString(TalExc_ValueError, "embedded null character");
        return nullptr;
    }
    return text;
}

char *semlock_copy_name(const char *text) {
    size_t n = std::strlen(text) + 1;
    char *copy = static_cast<char *>(TalMem_Malloc(n));
    if (copy == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    std::memcpy(copy, text, n);
    return copy;
}

TalObject *semlock_wrap(TalTypeObject *type, sem_t *handle, int kind, int maxvalue, char *name) {
    auto alloc = reinterpret_cast<allocfunc>(TalType_GetSlot(type, Tal_tp_alloc));
    auto *self = reinterpret_cast<SemLockObject *>(alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    self->handle = handle;
    self->kind = kind;
    self->maxvalue = maxvalue;
    self->name = name;
    self->count = 0;
    self->last_tid = 0;
    return reinterpret_cast<TalObject *>(self);
}

/* A deadline timeout seconds from now, as sem_timedwait wants it. */
bool semlock_deadline(TalObject *timeout, struct timespec *deadline) {
    double t = TalFloat_AsDouble(timeout);
    if (t == -1.0 && TalErr_Occurred()) {
        return false;
    }
    if (std::isnan(t)) {
        TalErr_SetString(TalExc_ValueError, "Invalid value NaN (not a number)");
        return false;
    }
    if (t < 0) {
        t = 0;
    }
    // A wait this long never ends anyway; the cap keeps the deadline's
    // seconds representable (an infinite timeout included).
    constexpr double kLongestWait = 1e15;
    if (t > kLongestWait) {
        t = kLongestWait;
    }
    struct timeval now;
    if (gettimeofday(&now, nullptr) < 0) {
        TalErr_SetFromErrno(TalExc_OSError);
        return false;
    }
    long whole = (long)t;
    long nanos = (long)((t - (double)whole) * 1e9 + 0.5);
    deadline->tv_sec = now.tv_sec + whole;
    long total = now.tv_usec * 1000 + nanos;
    deadline->tv_sec += total / 1000000000;
    deadline->tv_nsec = total % 1000000000;
    return true;
}

/* The acquire core shared by acquire() and __enter__(). */
TalObject *semlock_acquire_core(SemLockObject *self, bool block, TalObject *timeout) {
    if (self->kind == RECURSIVE_MUTEX && semlock_is_mine(self)) {
        self->count++;
        return Tal_NewRef(Tal_True);
    }
    struct timespec deadline;
    bool has_deadline = timeout != Tal_None;
    if (has_deadline && !semlock_deadline(timeout, &deadline)) {
        return nullptr;
    }
    int rc;
    int err = 0;
    for (;;) {
        rc = sem_trywait(self->handle);
        err = errno;
        if (rc == 0 || err != EINTR) {
            break;
        }
        if (TalErr_CheckSignals() < 0) {
            return nullptr;
        }
    }
    if (rc < 0 && err == EAGAIN && block) {
        for (;;) {
            Tal_BEGIN_ALLOW_THREADS
            rc = has_deadline ? sem_timedwait(self->handle, &deadline) : sem_wait(self->handle);
            err = errno;
            Tal_END_ALLOW_THREADS
            if (rc == 0 || err != EINTR) {
                break;
            }
            if (TalErr_CheckSignals() < 0) {
                return nullptr;
            }
        }
    }
    if (rc == 0) {
        self->count++;
        self->last_tid = TalThread_get_thread_ident();
        return Tal_NewRef(Tal_True);
    }
    if (err == EAGAIN || err == ETIMEDOUT) {
        return Tal_NewRef(Tal_False);
    }
    errno = err;
    return TalErr_SetFromErrno(TalExc_OSError);
}

}  // namespace

/*[parser declaration]
module _multiprocessing
class _multiprocessing.SemLock "SemLockObject *" ""
[end of parser declaration]*/

#include "clinic/semaphore.cpp.h"

/*[parser declaration]
@classmethod
_multiprocessing.SemLock.__new__
    kind: int
    value: int
    maxvalue: int
    name: unicode
    unlink: bool
[end of parser declaration]*/
static TalObject *_multiprocessing_SemLock_new_impl(TalTypeObject *type, int kind, int value, int maxvalue,
                                                    TalObject *name, int unlink) {
    const char *text = semlock_name_text(name);
    if (text == nullptr) {
        return nullptr;
    }
    if (kind != RECURSIVE_MUTEX && kind != SEMAPHORE) {
        TalErr_SetString(TalExc_ValueError, "unrecognized kind");
        return nullptr;
    }
    char *copy = nullptr;
    if (!unlink && (copy = semlock_copy_name(text)) == nullptr) {
        return nullptr;
    }
    sem_t *handle = sem_open(text, O_CREAT | O_EXCL, 0600, (unsigned int)value);
    if (handle == SEM_FAILED) {
        if (!TalErr_Occurred()) {
            TalErr_SetFromErrno(TalExc_OSError);
        }
        TalMem_Free(copy);
        return nullptr;
    }
    if (unlink && sem_unlink(text) < 0) {
        int saved = errno;
        sem_close(handle);
        errno = saved;
        return TalErr_SetFromErrno(TalExc_OSError);
    }
    TalObject *self = semlock_wrap(type, handle, kind, maxvalue, copy);
    if (self == nullptr) {
        sem_close(handle);
        TalMem_Free(copy);
    }
    return self;
}

/*[parser declaration]
_multiprocessing.SemLock.acquire
    block: bool = True
    timeout: object = None
Acquire the semaphore/lock.
[end of parser declaration]*/
static TalObject *_multiprocessing_SemLock_acquire_impl(SemLockObject *self, int block, TalObject *timeout) {
    return semlock_acquire_core(self, block != 0, timeout);
}

/*[parser declaration]
_multiprocessing.SemLock.release
Release the semaphore/lock.
[end of parser declaration]*/
static TalObject *_multiprocessing_SemLock_release_impl(SemLockObject *self) {
    if (self->kind == RECURSIVE_MUTEX) {
        if (!semlock_is_mine(self)) {
            TalErr_SetString(TalExc_AssertionError, "attempt to release recursive lock not owned by thread");
            return nullptr;
        }
        if (self->count > 1) {
            self->count--;
            return Tal_NewRef(Tal_None);
        }
    } else {
        int value;
        if (sem_getvalue(self->handle, &value) < 0) {
            return TalErr_SetFromErrno(TalExc_OSError);
        }
        if (value >= self->maxvalue) {
            TalErr_SetString(TalExc_ValueError, "semaphore or lock released too many times");
            return nullptr;
        }
    }
    if (sem_post(self->handle) < 0) {
        return TalErr_SetFromErrno(TalExc_OSError);
    }
    self->count--;
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
_multiprocessing.SemLock.__enter__
Enter the semaphore/lock.
[end of parser declaration]*/
static TalObject *_multiprocessing_SemLock___enter___impl(SemLockObject *self) {
    return semlock_acquire_core(self, true, Tal_None);
}

/*[parser declaration]
_multiprocessing.SemLock.__exit__
    exc_type: object = None
    exc_value: object = None
    exc_tb: object = None
    /
Exit the semaphore/lock.
[end of parser declaration]*/
static TalObject *_multiprocessing_SemLock___exit___impl(SemLockObject *self, TalObject *, TalObject *,
                                                         TalObject *) {
    return _multiprocessing_SemLock_release_impl(self);
}

/*[parser declaration]
_multiprocessing.SemLock._count
Num of `acquire()`s minus num of `release()`s for this process.
[end of parser declaration]*/
static TalObject *_multiprocessing_SemLock__count_impl(SemLockObject *self) {
    return TalLong_FromLong(self->count);
}

/*[parser declaration]
_multiprocessing.SemLock._is_mine
Whether the lock is owned by this thread.
[end of parser declaration]*/
static TalObject *_multiprocessing_SemLock__is_mine_impl(SemLockObject *self) {
    return TalBool_FromLong(semlock_is_mine(self));
}

/*[parser declaration]
_multiprocessing.SemLock._get_value
Get the value of the semaphore.
[end of parser declaration]*/
static TalObject *_multiprocessing_SemLock__get_value_impl(SemLockObject *self) {
    int value;
    if (sem_getvalue(self->handle, &value) < 0) {
        return TalErr_SetFromErrno(TalExc_OSError);
    }
    return TalLong_FromLong(value < 0 ? 0 : value);
}

/*[parser declaration]
_multiprocessing.SemLock._is_zero
Return whether semaphore has value zero.
[end of parser declaration]*/
static TalObject *_multiprocessing_SemLock__is_zero_impl(SemLockObject *self) {
    int value;
    if (sem_getvalue(self->handle, &value) < 0) {
        return TalErr_SetFromErrno(TalExc_OSError);
    }
    return TalBool_FromLong(value == 0);
}

/*[parser declaration]
_multiprocessing.SemLock._after_fork
Rezero the net acquisition count after fork().
[end of parser declaration]*/
static TalObject *_multiprocessing_SemLock__after_fork_impl(SemLockObject *self) {
    self->count = 0;
    return Tal_NewRef(Tal_None);
}

/* Rebuilds a lock in another process: by name when one is given, else
   from the raw handle, which must be valid in this process (as after
   fork); the caller is trusted on that. */
static TalObject *semlock_rebuild(TalObject *cls, TalObject *const *args, Tal_ssize_t nargs) {
    TalObject *tuple = _TalTuple_FromArray(args, nargs);
    if (tuple == nullptr) {
        return nullptr;
    }
    unsigned long handle_value;
    int kind, maxvalue;
    const char *name;
    int ok = TalArg_ParseTuple(tuple, "kiiz:_rebuild", &handle_value, &kind, &maxvalue, &name);
    Tal_DECREF(tuple);
    if (!ok) {
        return nullptr;
    }
    sem_t *handle = reinterpret_cast<sem_t *>(handle_value);
    char *copy = nullptr;
    if (name != nullptr) {
        if ((copy = semlock_copy_name(name)) == nullptr) {
            return nullptr;
        }
        handle = sem_open(name, 0);
        if (handle == SEM_FAILED) {
            TalMem_Free(copy);
            return TalErr_SetFromErrno(TalExc_OSError);
        }
    }
    TalObject *self = semlock_wrap(reinterpret_cast<TalTypeObject *>(cls), handle, kind, maxvalue, copy);
    if (self == nullptr && copy != nullptr) {
        sem_close(handle);
        TalMem_Free(copy);
    }
    return self;
}

static void semlock_dealloc(TalObject *op) {
    auto *self = reinterpret_cast<SemLockObject *>(op);
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    if (self->handle != SEM_FAILED) {
        sem_close(self->handle);
    }
    TalMem_Free(self->name);
    auto free_fn = reinterpret_cast<freefunc>(TalType_GetSlot(type, Tal_tp_free));
    free_fn(op);
    Tal_DECREF(type);
}

static int semlock_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(op));
    return 0;
}

static TalObject *semlock_get_name(TalObject *op, void *) {
    auto *self = reinterpret_cast<SemLockObject *>(op);
    if (self->name == nullptr) {
        return Tal_NewRef(Tal_None);
    }
    return TalUnicode_FromString(self->name);
}

// clang-format off
static TalMethodDef semlock_methods[] = {
    _MULTIPROCESSING_SEMLOCK_ACQUIRE_METHODDEF
    _MULTIPROCESSING_SEMLOCK_RELEASE_METHODDEF
    _MULTIPROCESSING_SEMLOCK___ENTER___METHODDEF
    _MULTIPROCESSING_SEMLOCK___EXIT___METHODDEF
    _MULTIPROCESSING_SEMLOCK__COUNT_METHODDEF
    _MULTIPROCESSING_SEMLOCK__IS_MINE_METHODDEF
    _MULTIPROCESSING_SEMLOCK__GET_VALUE_METHODDEF
    _MULTIPROCESSING_SEMLOCK__IS_ZERO_METHODDEF
    {"_rebuild", (TalCFunction)(void (*)(void))semlock_rebuild, METH_FASTCALL | METH_CLASS, nullptr},
    _MULTIPROCESSING_SEMLOCK__AFTER_FORK_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static TalMemberDef semlock_members[] = {
    {"handle", Tal_T_ULONG, offsetof(SemLockObject, handle), Tal_READONLY, nullptr},
    {"kind", Tal_T_INT, offsetof(SemLockObject, kind), Tal_READONLY, nullptr},
    {"maxvalue", Tal_T_INT, offsetof(SemLockObject, maxvalue), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static TalGetSetDef semlock_getset[] = {
    {"name", semlock_get_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static TalType_Slot semlock_slots[] = {
    {Tal_tp_dealloc, (void *)semlock_dealloc},
    {Tal_tp_getattro, (void *)TalObject_GenericGetAttr},
    {Tal_tp_setattro, (void *)TalObject_GenericSetAttr},
    {Tal_tp_methods, semlock_methods},
    {Tal_tp_members, semlock_members},
    {Tal_tp_getset, semlock_getset},
    {Tal_tp_alloc, (void *)TalType_GenericAlloc},
    {Tal_tp_new, (void *)_multiprocessing_SemLock_new},
    {Tal_tp_traverse, (void *)semlock_traverse},
    {Tal_tp_free, (void *)TalObject_GC_Del},
    {Tal_tp_doc, (void *)"Semaphore/Mutex type"},
    {0, nullptr},
};

static TalType_Spec semlock_spec = {
    "_multiprocessing.SemLock",
    sizeof(SemLockObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    semlock_slots,
};

/*[parser declaration]
_multiprocessing.sem_unlink
    name: unicode
    /
Remove a named semaphore.
[end of parser declaration]*/
static TalObject *_multiprocessing_sem_unlink_impl(TalObject *, TalObject *name) {
    const char *text = semlock_name_text(name);
    if (text == nullptr) {
        return nullptr;
    }
    if (sem_unlink(text) < 0) {
        return TalErr_SetFromErrno(TalExc_OSError);
    }
    return Tal_NewRef(Tal_None);
}

// clang-format off
static TalMethodDef mp_methods[] = {
    _MULTIPROCESSING_SEM_UNLINK_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static int mp_exec(TalObject *module) {
    TalObject *type = TalType_FromModuleAndSpec(module, &semlock_spec, nullptr);
    if (type == nullptr) {
        return -1;
    }
    if (TalModule_AddType(module, reinterpret_cast<TalTypeObject *>(type)) < 0) {
        Tal_DECREF(type);
        return -1;
    }
    long max = sysconf(_SC_SEM_VALUE_MAX);
    int sem_value_max = (max >= 0 && max <= INT_MAX) ? (int)max : INT_MAX;
    TalObject *value = TalLong_FromLong(sem_value_max);
    int rc = value != nullptr
                 ? TalDict_SetItemString(reinterpret_cast<TalTypeObject *>(type)->tp_dict, "SEM_VALUE_MAX", value)
                 : -1;
    Tal_XDECREF(value);
    Tal_DECREF(type);
    if (rc < 0) {
        return -1;
    }
    TalObject *flags = Tal_BuildValue("{sisi}", "HAVE_SEM_OPEN", 1, "HAVE_SEM_TIMEDWAIT", 1);
    if (flags == nullptr) {
        return -1;
    }
    return TalModule_Add(module, "flags", flags);
}

static TalModuleDef_Slot mp_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(mp_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

static TalModuleDef mp_module = {
    TalModuleDef_HEAD_INIT, "_multiprocessing", nullptr, 0, mp_methods, mp_slots, nullptr, nullptr, nullptr,
};

TAL_MODINIT_FUNC TalInit__multiprocessing(void) { return TalModuleDef_Init(&mp_module); }
