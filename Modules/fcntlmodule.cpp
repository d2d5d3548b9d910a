/* fcntl: file control, device control and record locking on descriptors.

   fcntl and ioctl take an integer or a buffer argument; a buffer travels
   through a local copy of at most 1024 bytes followed by a guard whose
   change after the call means the system wrote past the data. flock and
   lockf are both carried out with fcntl record locks. The command
   constants come from this machine's headers by name. Built by
   Modules/cmake/fcntl.cmake. */
#include "Tal.h"
#include "module_constants.h"
#include "retry_eintr.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Each entry sits under its own #ifdef, so a constant that this system's headers lack is left out
// of the module instead of breaking the build. The cast brings values of different header types to
// the one integer type the table stores. The lock functions below use LOCK_* and F_* directly, so
// those have to exist wherever this compiles.
const TalIntConstant kFcntlConstants[] = {
#ifdef LOCK_SH
    {"LOCK_SH", (long long)(LOCK_SH)},
#endif
#ifdef LOCK_EX
    {"LOCK_EX", (long long)(LOCK_EX)},
#endif
#ifdef LOCK_NB
    {"LOCK_NB", (long long)(LOCK_NB)},
#endif
#ifdef LOCK_UN
    {"LOCK_UN", (long long)(LOCK_UN)},
#endif
#ifdef F_DUPFD
    {"F_DUPFD", (long long)(F_DUPFD)},
#endif
#ifdef F_GETFD
    {"F_GETFD", (long long)(F_GETFD)},
#endif
#ifdef F_SETFD
    {"F_SETFD", (long long)(F_SETFD)},
#endif
#ifdef F_GETFL
    {"F_GETFL", (long long)(F_GETFL)},
#endif
#ifdef F_SETFL
    {"F_SETFL", (long long)(F_SETFL)},
#endif
#ifdef F_GETLK
    {"F_GETLK", (long long)(F_GETLK)},
#endif
#ifdef F_SETLK
    {"F_SETLK", (long long)(F_SETLK)},
#endif
#ifdef F_SETLKW
    {"F_SETLKW", (long long)(F_SETLKW)},
#endif
#ifdef F_GETOWN
    {"F_GETOWN", (long long)(F_GETOWN)},
#endif
#ifdef F_SETOWN
    {"F_SETOWN", (long long)(F_SETOWN)},
#endif
#ifdef F_RDLCK
    {"F_RDLCK", (long long)(F_RDLCK)},
#endif
#ifdef F_WRLCK
    {"F_WRLCK", (long long)(F_WRLCK)},
#endif
#ifdef F_UNLCK
    {"F_UNLCK", (long long)(F_UNLCK)},
#endif
#ifdef F_GETLK64
    {"F_GETLK64", (long long)(F_GETLK64)},
#endif
#ifdef F_SETLK64
    {"F_SETLK64", (long long)(F_SETLK64)},
#endif
#ifdef F_SETLKW64
    {"F_SETLKW64", (long long)(F_SETLKW64)},
#endif
#ifdef FASYNC
    {"FASYNC", (long long)(FASYNC)},
#endif
#ifdef F_DUP2FD
    {"F_DUP2FD", (long long)(F_DUP2FD)},
#endif
#ifdef FD_CLOEXEC
    {"FD_CLOEXEC", (long long)(FD_CLOEXEC)},
#endif
};

// Largest argument, in bytes, that goes through the local copy. A read-only argument above it is
// refused, while a writable ioctl buffer above it is handed to the system directly.
constexpr Tal_ssize_t kArgLimit = 1024;
// The leading NUL also ends the data for a request that reads it as a C string, since the guard
// starts right after the last data byte.
constexpr char kGuard[8] = {'\0', 'g', 'u', 'a', 'r', 'd', '!', '\x7f'};

/* The local copy of a buffer argument with its guard. */
struct ArgBuffer {
    // Room for a full-size argument plus the guard: 1024 + 8 = 1032 bytes. It starts
    // uninitialised, so fill() must run before the buffer is used.
    char data[kArgLimit + sizeof kGuard];
    Tal_ssize_t len = 0;

    // Needs 0 <= n <= kArgLimit, which callers check first because nothing is checked here. The
    // guard goes directly behind the data, not at the end of the array: with n = 5 the data takes
    // bytes 0 to 4 and the guard bytes 5 to 12.
    void fill(const void *src, Tal_ssize_t n) {
        std::memcpy(data, src, (size_t)n);
        std::memcpy(data + n, kGuard, sizeof kGuard);
        len = n;
    }
    // Looks for the guard at the offset that fill() recorded in len. A false result comes with
    // SystemError already set, so the caller just returns nullptr.
    bool intact() const {
        if (std::memcmp(data + len, kGuard, sizeof kGuard) == 0) {
            return true;
        }
        TalErr_SetString(TalExc_SystemError, "buffer overflow");
        return false;
    }
};

// Must pass before any args[i] is read, which is why callers put it first in their && chains. A
// fixed count has its own wording: flock with 3 arguments gives "flock expected 2 arguments, got
// 3", while fcntl with 1 gives "fcntl expected at least 2 arguments, got 1".
bool fcntl_count(const char *name, Tal_ssize_t nargs, Tal_ssize_t min, Tal_ssize_t max) {
    if (min == max && nargs != min) {
        TalErr_Format(TalExc_TypeError, "%s expected %zd arguments, got %zd", name, min, nargs);
        return false;
    }
    if (nargs < min) {
        TalErr_Format(TalExc_TypeError, "%s expected at least %zd arguments, got %zd", name, min, nargs);
        return false;
    }
    if (nargs > max) {
        TalErr_Format(TalExc_TypeError, "%s expected at most %zd arguments, got %zd", name, max, nargs);
        return false;
    }
    return true;
}

// A negative descriptor counts as a failure only when an exception is pending. On false the caller
// returns nullptr and lets that exception through.
bool fcntl_fd(TalObject *arg, int *fd) {
    *fd = TalObject_AsFileDescriptor(arg);
    return *fd >= 0 || !TalErr_Occurred();
}

// -1 is both the error marker and a legal value, so the pending exception tells the two apart.
bool fcntl_int(TalObject *arg, int *value) {
    *value = TalLong_AsInt(arg);
    return *value != -1 || !TalErr_Occurred();
}

/* A read-only buffer argument: the call works on the local copy and the
   result is a bytes object of the copy after the call. */
template <typename F>
TalObject *fcntl_buffer_call(TalObject *arg, const char *func, const char *too_long, F &&call) {
    // Tested before parsing so that the error names the function and the offending type.
    if (!TalUnicode_Check(arg) && !TalObject_CheckBuffer(arg)) {
        TalErr_Format(TalExc_TypeError,
                      "%s() argument 3 must be an integer, a bytes-like object, or a string, not %T", func, arg);
        return nullptr;
    }
    Tal_buffer view;
    if (!TalArg_Parse(arg, "s*", &view)) {
        return nullptr;
    }
    // The limit applies to the encoded bytes, not to characters: a string of 600 two-byte UTF-8
    // characters is 1200 bytes long and is refused.
    if (view.len > kArgLimit) {
        TalBuffer_Release(&view);
        TalErr_SetString(TalExc_ValueError, too_long);
        return nullptr;
    }
    ArgBuffer buf;
    buf.fill(view.buf, view.len);
    // From here on only the copy is used, so the caller's buffer is not held during a call that
    // may block.
    TalBuffer_Release(&view);
    // The guard is examined only after a successful call. No exception is set here for a negative
    // result, so the one left by tal_call_retrying is what the caller sees.
    if (tal_call_retrying([&] { return call(buf.data); }) < 0 || !buf.intact()) {
        return nullptr;
    }
    // The result has the length of the input whatever the call wrote. The call's own return value
    // is dropped, and the guard is not part of the bytes.
    return TalBytes_FromStringAndSize(buf.data, buf.len);
}

TalObject *fcntl_fcntl(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    int fd, cmd;
    if (!fcntl_count("fcntl", nargs, 2, 3) || !fcntl_fd(args[0], &fd) || !fcntl_int(args[1], &cmd)) {
        return nullptr;
    }
    TalObject *arg = nargs > 2 ? args[2] : nullptr;
    // The audit hook runs before the third argument is converted, so it receives the caller's own
    // object, or None when it was omitted, and can stop the call.
    if (TalSys_Audit("fcntl.fcntl", "iiO", fd, cmd, arg != nullptr ? arg : Tal_None) < 0) {
        return nullptr;
    }
    unsigned int value = 0;
    // Objects usable as integers take the integer path even if they also offer a buffer. With no
    // argument, value stays 0.
    if (arg != nullptr && !TalIndex_Check(arg)) {
        return fcntl_buffer_call(arg, "fcntl", "fcntl argument 3 is too long",
                                 [&](char *data) { return (long)fcntl(fd, cmd, data); });
    }
    // Parsed as unsigned and then passed on as int, unlike ioctl, which parses its integer as
    // signed.
    if (arg != nullptr && !TalArg_Parse(arg, "I", &value)) {
        return nullptr;
    }
    long rc = tal_call_retrying([&] { return (long)fcntl(fd, cmd, (int)value); });
    return rc < 0 ? nullptr : TalLong_FromLong(rc);
}

/* ioctl on a writable buffer: changes reach the caller's object. Sets
   *handled to false when the object gives no writable view. */
TalObject *fcntl_ioctl_mutable(int fd, unsigned long request, TalObject *arg, bool *handled) {
    Tal_buffer view;
    *handled = true;
    // Only BufferError means that the object has no writable view. It is cleared so that the
    // caller can fall back to the read-only path with no exception pending. Any other error keeps
    // *handled true and ends the call.
    if (TalObject_GetBuffer(arg, &view, TalBUF_WRITABLE) < 0) {
        if (!TalErr_ExceptionMatches(TalExc_BufferError)) {
            return nullptr;
        }
        TalErr_Clear();
        *handled = false;
        return nullptr;
    }
    long rc;
    // A view of exactly 1024 bytes still goes through the guarded copy; one of 1025 bytes takes
    // the direct branch.
    if (view.len <= kArgLimit) {
        ArgBuffer buf;
        buf.fill(view.buf, view.len);
        rc = tal_call_retrying([&] { return (long)ioctl(fd, request, buf.data); });
        // A failed call leaves the caller's buffer untouched. On success view.len bytes go back,
        // so the guard never reaches the caller's object. The view has to stay held until this
        // copy is done.
        if (rc >= 0) {
            std::memcpy(view.buf, buf.data, (size_t)view.len);
        }
        TalBuffer_Release(&view);
        if (rc >= 0 && !buf.intact()) {
            return nullptr;
        }
    } else {
        // Too large for the local copy, so the system works on the caller's memory itself, with no
        // guard to compare and nothing to copy back.
        rc = tal_call_retrying([&] { return (long)ioctl(fd, request, view.buf); });
        TalBuffer_Release(&view);
    }
    return rc < 0 ? nullptr : TalLong_FromLong(rc);
}

TalObject *fcntl_ioctl(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    int fd;
    if (!fcntl_count("ioctl", nargs, 2, 4) || !fcntl_fd(args[0], &fd)) {
        return nullptr;
    }
    if (!TalIndex_Check(args[1])) {
        TalErr_Format(TalExc_TypeError, "ioctl() argument 2 must be int, not %T", args[1]);
        return nullptr;
    }
    // The all-ones value is a possible request as well as the error marker, so only a pending
    // exception makes it a failure.
    unsigned long request = TalLong_AsUnsignedLongMask(args[1]);
    if (request == (unsigned long)-1 && TalErr_Occurred()) {
        return nullptr;
    }
    TalObject *arg = nargs > 2 ? args[2] : nullptr;
    int mutate = 1;
    // The flag is evaluated even when the third argument is an integer, where it has no effect, so
    // an error from its truth test still fails the call.
    if (nargs > 3 && (mutate = TalObject_IsTrue(args[3])) < 0) {
        return nullptr;
    }
    if (TalSys_Audit("fcntl.ioctl", "ikO", fd, request, arg != nullptr ? arg : Tal_None) < 0) {
        return nullptr;
    }
    if (arg == nullptr || TalIndex_Check(arg)) {
        int value = 0;
        if (arg != nullptr && !TalArg_Parse(arg, "i", &value)) {
            return nullptr;
        }
        long rc = tal_call_retrying([&] { return (long)ioctl(fd, request, value); });
        return rc < 0 ? nullptr : TalLong_FromLong(rc);
    }
    // Repeats the test in fcntl_buffer_call because the writable path comes first and would
    // otherwise meet an unsuitable object before that test.
    if (!TalUnicode_Check(arg) && !TalObject_CheckBuffer(arg)) {
        TalErr_Format(TalExc_TypeError,
                      "ioctl() argument 3 must be an integer, a bytes-like object, or a string, not %T", arg);
        return nullptr;
    }
    // Bytes and strings are immutable and go straight to the copying path. For other objects the
    // flag decides the kind of result: the integer from ioctl with the buffer changed in place, or
    // a new bytes object. An object without a writable view gets the bytes result even with the
    // flag set.
    if (mutate && !TalBytes_Check(arg) && !TalUnicode_Check(arg)) {
        bool handled;
        TalObject *result = fcntl_ioctl_mutable(fd, request, arg, &handled);
        if (handled) {
            return result;
        }
    }
    return fcntl_buffer_call(arg, "ioctl", "ioctl argument 3 is too long",
                             [&](char *data) { return (long)ioctl(fd, request, data); });
}

/* The record-lock type for a LOCK_* operation; -1 when it names none. */
short fcntl_lock_type(int operation) {
    if (operation == LOCK_UN) return F_UNLCK;
    if (operation & LOCK_SH) return F_RDLCK;
    if (operation & LOCK_EX) return F_WRLCK;
    return -1;
}

// LOCK_NB picks F_SETLK, which fails at once when another process holds a conflicting lock;
// without it F_SETLKW waits. The caller fills in the type and range beforehand.
TalObject *fcntl_set_lock(int fd, int operation, struct flock *lock) {
    int cmd = (operation & LOCK_NB) ? F_SETLK : F_SETLKW;
    if (tal_call_retrying([&] { return (long)fcntl(fd, cmd, lock); }) < 0) {
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

TalObject *fcntl_flock(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    int fd, operation;
    if (!fcntl_count("flock", nargs, 2, 2) || !fcntl_fd(args[0], &fd) || !fcntl_int(args[1], &operation)) {
        return nullptr;
    }
    if (TalSys_Audit("fcntl.flock", "ii", fd, operation) < 0) {
        return nullptr;
    }
    struct flock lock;
    // Zeroing sets l_start and l_len to 0. With SEEK_SET below that covers the whole file, because
    // a record lock of length 0 reaches to the end of the file however far it grows.
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = fcntl_lock_type(operation);
    // Checked after the audit hook, so an unknown operation is audited before ValueError is
    // raised.
    if (lock.l_type < 0) {
        TalErr_SetString(TalExc_ValueError, "unrecognized flock argument");
        return nullptr;
    }
    lock.l_whence = SEEK_SET;
    return fcntl_set_lock(fd, operation, &lock);
}

TalObject *fcntl_lockf(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    int fd, cmd, whence = 0;
    if (!fcntl_count("lockf", nargs, 2, 5) || !fcntl_fd(args[0], &fd) || !fcntl_int(args[1], &cmd)) {
        return nullptr;
    }
    TalObject *len = nargs > 2 ? args[2] : nullptr;
    TalObject *start = nargs > 3 ? args[3] : nullptr;
    if (nargs > 4 && !fcntl_int(args[4], &whence)) {
        return nullptr;
    }
    // The hook gets len and start as the caller passed them, since they are converted further
    // down; whence is already an int.
    if (TalSys_Audit("fcntl.lockf", "iiOOi", fd, cmd, len != nullptr ? len : Tal_None,
                     start != nullptr ? start : Tal_None, whence) < 0) {
        return nullptr;
    }
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = fcntl_lock_type(cmd);
    if (lock.l_type < 0) {
        TalErr_SetString(TalExc_ValueError, "unrecognized lockf argument");
        return nullptr;
    }
    lock.l_start = start != nullptr ? TalLong_AsLong(start) : 0;
    // Any long, -1 included, can be a valid offset, so only the exception state shows a failed
    // conversion. It is tested before len is converted, so that no conversion runs with an
    // exception pending.
    if (TalErr_Occurred()) {
        return nullptr;
    }
    // An omitted len becomes 0, which locks from the start offset to the end of the file.
    lock.l_len = len != nullptr ? TalLong_AsLong(len) : 0;
    if (TalErr_Occurred()) {
        return nullptr;
    }
    lock.l_whence = (short)whence;
    return fcntl_set_lock(fd, cmd, &lock);
}

// Casting through void (*)(void) changes the pointer type without a compiler warning about
// mismatched signatures. The compiler therefore no longer checks the signature: f must take (self,
// args, nargs), as METH_FASTCALL requires.
#define FCNTL_FAST(f) (TalCFunction)(void (*)(void))(f)

// Defaults quoted in the signature lines, such as mutate_flag=True and whence=0, are set
// separately in the functions above, so change both together. The all-null entry ends the table.
TalMethodDef fcntl_methods[] = {
    {"fcntl", FCNTL_FAST(fcntl_fcntl), METH_FASTCALL,
     "fcntl($module, fd, cmd, arg=0, /)\n--\n\nPerform the operation cmd on file descriptor fd.\n\n"
     "The values used for cmd are operating system dependent, and are available\n"
     "as constants in the fcntl module, using the same names as used in\n"
     "the relevant C header files.  The argument arg is optional, and\n"
     "defaults to 0; it may be an int or a string.  If arg is given as a string,\n"
     "the return value of fcntl is a string of that length, containing the\n"
     "resulting value put in the arg buffer by the operating system.  The length\n"
     "of the arg string is not allowed to exceed 1024 bytes.  If the arg given\n"
     "is an integer or if none is specified, the result value is an integer\n"
     "corresponding to the return value of the fcntl call in the C code.\n"
     "A string argument is encoded as UTF-8."},
    {"ioctl", FCNTL_FAST(fcntl_ioctl), METH_FASTCALL,
     "ioctl($module, fd, request, arg=0, mutate_flag=True, /)\n--\n\n"
     "Perform the operation request on file descriptor fd.\n\n"
     "The values used for request are operating system dependent, and are available\n"
     "as constants in the fcntl or termios library modules, using the same names as\n"
     "used in the relevant C header files.\n\n"
     "The argument arg is optional, and defaults to 0; it may be an int or a\n"
     "buffer containing character data (most likely a string or an array).\n\n"
     "If the argument is a mutable buffer (such as an array) and if the\n"
     "mutate_flag argument (which is only allowed in this case) is true then the\n"
     "buffer is (in effect) passed to the operating system and changes made by\n"
     "the OS will be reflected in the contents of the buffer after the call has\n"
     "returned.  The return value is the integer returned by the ioctl system\n"
     "call.\n\n"
     "If the argument is an immutable buffer (most likely a string) then a copy\n"
     "of the buffer is passed to the operating system and the return value is a\n"
     "string of the same length containing whatever the operating system put in\n"
     "the buffer.  The length of the arg buffer in this case is not allowed to\n"
     "exceed 1024 bytes.  A string argument is encoded as UTF-8.\n\n"
     "If the arg given is an integer or if none is specified, the result value is\n"
     "an integer corresponding to the return value of the ioctl call in the C\n"
     "code."},
    {"flock", FCNTL_FAST(fcntl_flock), METH_FASTCALL,
     "flock($module, fd, operation, /)\n--\n\nPerform the lock operation on file descriptor fd.\n\n"
     "See the Unix manual page for flock(2) for details (On some systems, this\n"
     "function is emulated using fcntl())."},
    {"lockf", FCNTL_FAST(fcntl_lockf), METH_FASTCALL,
     "lockf($module, fd, cmd, len=0, start=0, whence=0, /)\n--\n\n"
     "A wrapper around the fcntl() locking calls.\n\n"
     "fd is the file descriptor of the file to lock or unlock, and operation is one\n"
     "of the following values:\n\n"
     "    LOCK_UN - unlock\n"
     "    LOCK_SH - acquire a shared lock\n"
     "    LOCK_EX - acquire an exclusive lock\n\n"
     "When operation is LOCK_SH or LOCK_EX, it can also be bitwise ORed with\n"
     "LOCK_NB to avoid blocking on lock acquisition.  If LOCK_NB is used and the\n"
     "lock cannot be acquired, an OSError will be raised and the exception will\n"
     "have an errno attribute set to EACCES or EAGAIN (depending on the operating\n"
     "system -- for portability, check for either value).\n\n"
     "len is the number of bytes to lock, with the default meaning to lock to\n"
     "EOF.  start is the byte offset, relative to whence, to that the lock\n"
     "starts.  whence is as with fileobj.seek(), specifically:\n\n"
     "    0 - relative to the start of the file (SEEK_SET)\n"
     "    1 - relative to the current buffer position (SEEK_CUR)\n"
     "    2 - relative to the end of the file (SEEK_END)"},
    {nullptr, nullptr, 0, nullptr},
};

int fcntl_exec(TalObject *module) { return tal_add_int_constants(module, kFcntlConstants); }

// The functions here keep no changing data between calls: argument buffers live on the stack and
// the constants are read-only. New shared state would put the two declarations about interpreters
// and the runtime lock in question.
TalModuleDef_Slot fcntl_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(fcntl_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef fcntl_module = {
    TalModuleDef_HEAD_INIT,
    "fcntl",
    "This module performs file control and I/O control on file\n"
    "descriptors.  It is an interface to the fcntl() and ioctl() Unix\n"
    "routines.  File descriptors can be obtained with the fileno() method of\n"
    "a file or socket object.",
    0,
    fcntl_methods,
    fcntl_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Stands outside the unnamed namespace so that the symbol is visible to the loader. It only hands
// over the definition; the constants are added when the exec slot runs.
TAL_MODINIT_FUNC TalInit_fcntl(void) { return TalModuleDef_Init(&fcntl_module); }
