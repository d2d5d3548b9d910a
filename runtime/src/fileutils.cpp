/* Small operating-system helpers of the runtime: descriptors opened
   non-inheritable, reads and writes that retry after signals and release
   the runtime lock, the inheritable flag, fstat, closing descriptor
   ranges and restoring signal dispositions for a spawned child, random
   bytes, os.fspath, the fork hooks, and bytes() of an object.

   Descriptors the runtime opens are created with O_CLOEXEC, so a spawned
   program never inherits them by accident. */
#include "internal/state.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <string>

namespace {

/* Largest single read or write, so that counts fit a Tal_ssize_t. */
constexpr size_t kMaxIO = (size_t)TAL_SSIZE_T_MAX;

int set_cloexec(int fd, int inheritable, int raise) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) {
        if (raise) {
            TalErr_SetFromErrno(TalExc_OSError);
        }
        return -1;
    }
    int wanted = inheritable ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC);
    if (wanted == flags) {
        return 0;
    }
    if (fcntl(fd, F_SETFD, wanted) < 0) {
        if (raise) {
            TalErr_SetFromErrno(TalExc_OSError);
        }
        return -1;
    }
    return 0;
}

}  // namespace

int _Tal_get_inheritable(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) {
        TalErr_SetFromErrno(TalExc_OSError);
        return -1;
    }
    return !(flags & FD_CLOEXEC);
}

int _Tal_set_inheritable(int fd, int inheritable, int *atomic_flag_works) {
    (void)atomic_flag_works;
    return set_cloexec(fd, inheritable, 1);
}

/* Safe between fork and exec: raises nothing and allocates nothing. */
int _Tal_set_inheritable_async_safe(int fd, int inheritable, int *atomic_flag_works) {
    (void)atomic_flag_works;
    return set_cloexec(fd, inheritable, 0);
}

/* Opens a file non-inheritable, retrying after signals (whose handlers may
   raise); -1 with OSError. */
int _Tal_open(const char *pathname, int flags) {
    int fd;
    for (;;) {
        Tal_BEGIN_ALLOW_THREADS
        fd = open(pathname, flags | O_CLOEXEC);
        Tal_END_ALLOW_THREADS
        if (fd >= 0) {
            return fd;
        }
        if (errno != EINTR) {
            break;
        }
        if (TalErr_CheckSignals() < 0) {
            return -1;
        }
    }
    TalErr_SetFromErrnoWithFilename(TalExc_OSError, pathname);
    return -1;
}

int _Tal_dup(int fd) {
    int fd2;
    Tal_BEGIN_ALLOW_THREADS
    fd2 = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    Tal_END_ALLOW_THREADS
    if (fd2 < 0) {
        TalErr_SetFromErrno(TalExc_OSError);
        return -1;
    }
    return fd2;
}

int _Tal_fstat_noraise(int fd, struct stat *status) { return fstat(fd, status); }

int _Tal_fstat(int fd, struct stat *status) {
    int rc;
    int err;
    Tal_BEGIN_ALLOW_THREADS
    rc = fstat(fd, status);
    err = errno;
    Tal_END_ALLOW_THREADS
    if (rc != 0) {
        errno = err;
        TalErr_SetFromErrno(TalExc_OSError);
        return -1;
    }
    return 0;
}

/* Used between fork and exec, so only system calls: close_range() when
   the kernel has it, else one close() per descriptor. */
void _Tal_closerange(int first, int last) {
    if (first < 0) {
        first = 0;
    }
    if (last < first) {
        return;
    }
#ifdef SYS_close_range
    if (syscall(SYS_close_range, (unsigned int)first, (unsigned int)last, 0U) == 0) {
        return;
    }
#endif
    for (long fd = first; fd <= last; fd++) {
        close((int)fd);
    }
}

/* The runtime ignores these at start-up; a spawned program expects the
   default dispositions. Only sigaction(), so safe after fork. */
void _Tal_RestoreSignals(void) {
    static const int kIgnoredSignals[] = {
#ifdef SIGPIPE
        SIGPIPE,
#endif
#ifdef SIGXFZ
        SIGXFZ,
#endif
#ifdef SIGXFSZ
        SIGXFSZ,
#endif
    };
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int sig : kIgnoredSignals) {
        sigaction(sig, &action, nullptr);
    }
}

int _Tal_IsValidFD(int fd) {
    if (fd < 0) {
        return 0;
    }
    return fcntl(fd, F_GETFD) >= 0 || errno != EBADF;
}

Tal_ssize_t _Tal_read(int fd, void *buf, size_t count) {
    if (count > kMaxIO) {
        count = kMaxIO;
    }
    for (;;) {
        ssize_t n;
        int err;
        Tal_BEGIN_ALLOW_THREADS
        n = read(fd, buf, count);
        err = errno;
        Tal_END_ALLOW_THREADS
        if (n >= 0) {
            return n;
        }
        errno = err;
        if (err != EINTR) {
            break;
        }
        if (TalErr_CheckSignals() < 0) {
            return -1;
        }
    }
    TalErr_SetFromErrno(TalExc_OSError);
    return -1;
}

static Tal_ssize_t write_impl(int fd, const void *buf, size_t count, bool raise) {
    if (count > kMaxIO) {
        count = kMaxIO;
    }
    for (;;) {
        ssize_t n;
        int err;
        if (raise) {
            Tal_BEGIN_ALLOW_THREADS
            n = write(fd, buf, count);
            err = errno;
            Tal_END_ALLOW_THREADS
        } else {
            n = write(fd, buf, count);
            err = errno;
        }
        if (n >= 0) {
            return n;
        }
        errno = err;
        if (err != EINTR) {
            break;
        }
        if (raise && TalErr_CheckSignals() < 0) {
            return -1;
        }
    }
    if (raise) {
        TalErr_SetFromErrno(TalExc_OSError);
    }
    return -1;
}

Tal_ssize_t _Tal_write(int fd, const void *buf, size_t count) { return write_impl(fd, buf, count, true); }

/* For paths that must not raise (error reporting, signal handlers). */
Tal_ssize_t _Tal_write_noraise(int fd, const void *buf, size_t count) { return write_impl(fd, buf, count, false); }

/* fopen() of a path object (str, bytes or os.PathLike), non-inheritable. */
void *Tal_fopen(TalObject *path, const char *mode) {
    TalObject *bytes = nullptr;
    if (!TalUnicode_FSConverter(path, &bytes)) {
        return nullptr;
    }
    if (TalSys_Audit("open", "Osi", path, mode, 0) < 0) {
        Tal_DECREF(bytes);
        return nullptr;
    }
    std::string flags = std::string(mode) + "e"; /* e: O_CLOEXEC */
    FILE *f;
    for (;;) {
        Tal_BEGIN_ALLOW_THREADS
        f = fopen(TalBytes_AS_STRING(bytes), flags.c_str());
        Tal_END_ALLOW_THREADS
        if (f != nullptr || errno != EINTR) {
            break;
        }
        if (TalErr_CheckSignals() < 0) {
            Tal_DECREF(bytes);
            return nullptr;
        }
    }
    if (f == nullptr) {
        TalErr_SetFromErrnoWithFilenameObject(TalExc_OSError, path);
    }
    Tal_DECREF(bytes);
    return f;
}

int Tal_fclose(void *file) { return fclose(static_cast<FILE *>(file)); }

/* Random bytes from the kernel; blocks until its pool is ready. */
int _TalOS_URandom(void *buffer, Tal_ssize_t size) {
    if (size < 0) {
        TalErr_SetString(TalExc_ValueError, "negative argument not allowed");
        return -1;
    }
    auto *p = static_cast<unsigned char *>(buffer);
    while (size > 0) {
        ssize_t n = getrandom(p, (size_t)size, 0);
        if (n < 0) {
            if (errno == EINTR) {
                if (TalErr_CheckSignals() < 0) {
                    return -1;
                }
                continue;
            }
            TalErr_SetFromErrno(TalExc_OSError);
            return -1;
        }
        p += n;
        size -= n;
    }
    return 0;
}

/* The same without waiting for the pool and without raising. */
int _TalOS_URandomNonblock(void *buffer, Tal_ssize_t size) {
    auto *p = static_cast<unsigned char *>(buffer);
    while (size > 0) {
        ssize_t n = getrandom(p, (size_t)size, GRND_NONBLOCK);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                n = getrandom(p, (size_t)size, GRND_INSECURE);
                if (n >= 0) {
                    p += n;
                    size -= n;
                    continue;
                }
            }
            return -1;
        }
        p += n;
        size -= n;
    }
    return 0;
}

/* os.fspath(): str and bytes pass through; other objects need __fspath__. */
TalObject *TalOS_FSPath(TalObject *path) {
    if (TalUnicode_Check(path) || TalBytes_Check(path)) {
        return Tal_NewRef(path);
    }
    TalObject *func = nullptr;
    TalObject *name = TalUnicode_InternFromString("__fspath__");
    if (name == nullptr) {
        return nullptr;
    }
    func = _TalType_LookupRef(Tal_TYPE(path), name);
    Tal_DECREF(name);
    if (func == nullptr || func == Tal_None) {
        Tal_XDECREF(func);
        if (!TalErr_Occurred()) {
            TalErr_Format(TalExc_TypeError, "expected str, bytes or os.PathLike object, not %.200s",
                          Tal_TYPE(path)->tp_name);
        }
        return nullptr;
    }
    TalObject *result = TalObject_CallOneArg(func, path);
    Tal_DECREF(func);
    if (result == nullptr) {
        return nullptr;
    }
    if (!TalUnicode_Check(result) && !TalBytes_Check(result)) {
        TalErr_Format(TalExc_TypeError, "expected %.200s.__fspath__() to return str or bytes, not %.200s",
                      Tal_TYPE(path)->tp_name, Tal_TYPE(result)->tp_name);
        Tal_DECREF(result);
        return nullptr;
    }
    return result;
}

/* Fork hooks: the child keeps only the forking thread, so the runtime lock
   and the thread list are made consistent for it. */
void TalOS_BeforeFork(void) {}

void TalOS_AfterFork_Parent(void) {}

void TalOS_AfterFork_Child(void) {
    TalThreadState *ts = _tal_current_tstate;
    if (ts == nullptr) {
        return;
    }
    ts->thread_id = (uint64_t)pthread_self();
    ts->native_thread_id = (uint64_t)gettid();
    _TalRuntime.main_tstate = ts;
    TalInterpreterState *interp = ts->interp;
    /* Other threads do not exist in the child: drop their states from the
       list (their memory is left, as their owners cannot free it). */
    interp->threads_head = ts;
    interp->threads_main = ts;
    ts->prev = nullptr;
    ts->next = nullptr;
    pthread_mutex_init(&_TalRuntime.interpreters_mutex, nullptr);
    pthread_mutex_init(&interp->pending_mutex, nullptr);
}

/* bytes(o): __bytes__, then the buffer or iterable forms of bytes(). */
TalObject *TalObject_Bytes(TalObject *o) {
    if (o == nullptr) {
        return TalBytes_FromString("<NULL>");
    }
    if (TalBytes_CheckExact(o)) {
        return Tal_NewRef(o);
    }
    TalObject *name = TalUnicode_InternFromString("__bytes__");
    if (name == nullptr) {
        return nullptr;
    }
    TalObject *func = _TalType_LookupRef(Tal_TYPE(o), name);
    Tal_DECREF(name);
    if (func != nullptr) {
        TalObject *result = TalObject_CallOneArg(func, o);
        Tal_DECREF(func);
        if (result != nullptr && !TalBytes_Check(result)) {
            TalErr_Format(TalExc_TypeError, "__bytes__ returned non-bytes (type %.200s)",
                          Tal_TYPE(result)->tp_name);
            Tal_DECREF(result);
            return nullptr;
        }
        return result;
    }
    if (TalErr_Occurred()) {
        return nullptr;
    }
    return TalBytes_FromObject(o);
}
