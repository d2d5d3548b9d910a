/* posix: descriptors and files. open/read/write/close, pipes, dup, seeking,
   the inheritable and blocking flags, terminals, stat and the stat_result
   record, and the operations on file names (unlink, rename, chmod, access,
   links, utime, umask). Part of the posix module (posix.cpp); built into
   libtalvo3.14. */
#include "stdlib/posix_impl.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The order here is a contract with posix_stat_result(), which fills the record by bare index 0 to
// 18. Adding or moving an entry means changing the item array and the loop bounds there too. The
// table ends at the null pair.
TalStructSequence_Field posix_stat_fields[] = {
    {"st_mode", "protection bits"},
    {"st_ino", "inode"},
    {"st_dev", "device"},
    {"st_nlink", "number of hard links"},
    {"st_uid", "user ID of owner"},
    {"st_gid", "group ID of owner"},
    {"st_size", "total size, in bytes"},
    /* The integer times, reached by index only. */
    {TalStructSequence_UnnamedField, "integer time of last access"},
    {TalStructSequence_UnnamedField, "integer time of last modification"},
    {TalStructSequence_UnnamedField, "integer time of last change"},
    {"st_atime", "time of last access"},
    {"st_mtime", "time of last modification"},
    {"st_ctime", "time of last change"},
    {"st_atime_ns", "time of last access in nanoseconds"},
    {"st_mtime_ns", "time of last modification in nanoseconds"},
    {"st_ctime_ns", "time of last change in nanoseconds"},
    {"st_blksize", "blocksize for filesystem I/O"},
    {"st_blocks", "number of blocks allocated"},
    {"st_rdev", "device type (if inode device)"},
    {nullptr, nullptr},
};
// The final 10 is the length of the record as a sequence: indexes 0 to 9 are visible to unpacking,
// 10 to 18 by attribute only. The three unnamed integer times sit at 7 to 9, so they must stay
// inside that first part, while the float times carry the names st_atime, st_mtime and st_ctime.
TalStructSequence_Desc posix_stat_desc = {
    "os.stat_result",
    "stat_result: the result of os.stat, os.fstat or os.lstat.\n\n"
    "The first ten items are st_mode, st_ino, st_dev, st_nlink, st_uid, st_gid,\n"
    "st_size and the integer access, modification and change times; the rest\n"
    "are reached by name only.",
    posix_stat_fields, 10};

TalStructSequence_Field posix_terminal_size_fields[] = {
    {"columns", "width of the terminal window in characters"},
    {"lines", "height of the terminal window in characters"},
    {nullptr, nullptr},
};
// Both fields are part of the visible sequence, hence the 2. posix_get_terminal_size() fills them
// by index, columns first.
TalStructSequence_Desc posix_terminal_size_desc = {
    "os.terminal_size", "A pair of (columns, lines) for the size of a terminal.", posix_terminal_size_fields, 2};

// Computes seconds * 1000000000 + nanoseconds with integer objects, because the product would
// overflow a 64-bit integer beyond 9223372036 seconds. Each step runs only if its operands exist,
// so a failed allocation falls through to the shared cleanup and comes out as null. For 5 s and
// 250000000 ns the result is 5250000000.
TalObject *posix_time_ns(const struct timespec &t) {
    TalObject *seconds = TalLong_FromLongLong((long long)t.tv_sec);
    TalObject *billion = TalLong_FromLong(1000000000L);
    TalObject *nanos = TalLong_FromLong(t.tv_nsec);
    TalObject *scaled = seconds && billion ? TalNumber_Multiply(seconds, billion) : nullptr;
    TalObject *result = scaled && nanos ? TalNumber_Add(scaled, nanos) : nullptr;
    Tal_XDECREF(seconds);
    Tal_XDECREF(billion);
    Tal_XDECREF(nanos);
    Tal_XDECREF(scaled);
    return result;
}

}  // namespace

// Builds the record from a filled struct stat, for posix_stat_common() and posix_fstat(). All the
// item objects are created first and checked afterwards in one pass, so no creation needs an error
// branch of its own. Returns a new reference, or null with nothing leaked. The type in state must
// already have been set up by posix_fs_init().
TalObject *posix_stat_result(PosixModuleState *state, const struct stat *st) {
    TalObject *result = TalStructSequence_New((TalTypeObject *)state->stat_type);
    if (result == nullptr) {
        return nullptr;
    }
    // Access, modification, change: the same order as each group of three time fields in
    // posix_stat_fields.
    const struct timespec *times[] = {&st->st_atim, &st->st_mtim, &st->st_ctim};
    // Only the first seven entries are given here; the language sets the other twelve to null
    // until the code below fills them.
    TalObject *items[19] = {
        TalLong_FromUnsignedLong(st->st_mode),    TalLong_FromUnsignedLongLong(st->st_ino),
        TalLong_FromUnsignedLongLong(st->st_dev), TalLong_FromUnsignedLong(st->st_nlink),
        TalLong_FromUnsignedLong(st->st_uid),     TalLong_FromUnsignedLong(st->st_gid),
        TalLong_FromLongLong(st->st_size),
    };
    // Each time is stored three ways, in groups starting at 7 (whole seconds), 10 (float) and 13
    // (nanoseconds). For the modification time, i is 1, so a time of 5 s and 250000000 ns gives
    // item 8 = 5, item 11 = 5.25 and item 14 = 5250000000.
    for (int i = 0; i < 3; i++) {
        items[7 + i] = TalLong_FromLongLong((long long)times[i]->tv_sec);
        // A double cannot hold present-day seconds down to the nanosecond; near 1.7e9 its steps
        // are about 0.24 microseconds. The exact value is the one in the group at 13.
        items[10 + i] = TalFloat_FromDouble((double)times[i]->tv_sec + (double)times[i]->tv_nsec * 1e-9);
        items[13 + i] = posix_time_ns(*times[i]);
    }
    items[16] = TalLong_FromLong(st->st_blksize);
    items[17] = TalLong_FromLongLong(st->st_blocks);
    items[18] = TalLong_FromUnsignedLongLong(st->st_rdev);
    bool failed = false;
    for (Tal_ssize_t i = 0; i < 19; i++) {
        if (items[i] == nullptr) {
            failed = true;
            // Keep going after a failure: the remaining items must still be handed to the record,
            // or they would leak.
            continue;
        }
        // The record takes over the reference, so items[i] must not be released here afterwards.
        TalStructSequence_SetItem(result, i, items[i]);
    }
    if (failed) {
        // Dropping the record also releases the items already stored in it.
        Tal_DECREF(result);
        return nullptr;
    }
    return result;
}

/* dir_fd: None (the current directory) or a descriptor. */
int posix_dir_fd_converter(TalObject *obj, void *out) {
    if (obj == Tal_None) {
        *static_cast<int *>(out) = AT_FDCWD;
        // An O& converter reports success with a nonzero result. The callers preset their dir_fd
        // to AT_FDCWD as well, so passing None and leaving the argument out mean the same.
        return 1;
    }
    return posix_fd_converter(obj, out);
}

namespace {

TalObject *posix_none() { return Tal_NewRef(Tal_None); }

/* Result of a call returning 0 or -1 on a path. */
TalObject *posix_path_result(int rc, bool raised, const PosixPath *path) {
    // Tested before rc, because an exception is then already pending and must reach the caller as
    // it is, not be replaced by one built from errno.
    if (raised) {
        return nullptr;
    }
    return rc < 0 ? posix_error_path(path) : posix_none();
}

/* ---- descriptors -------------------------------------------------------- */

TalObject *posix_fspath(TalObject *, TalObject *args, TalObject *kwargs) {
    static char *const keywords[] = {(char *)"path", nullptr};
    TalObject *path;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O:fspath", keywords, &path)) {
        return nullptr;
    }
    return TalOS_FSPath(path);
}

TalObject *posix_open(TalObject *, TalObject *args, TalObject *kwargs) {
    static char *const keywords[] = {(char *)"path", (char *)"flags", (char *)"mode", (char *)"dir_fd", nullptr};
    PosixPath path;
    // Set before parsing, since the converter is handed this same object and can only see what is
    // already in it.
    path.function = "open";
    PosixPathGuard guard(&path);
    // The mode matters only when the call creates a file, and the kernel then removes the umask
    // bits: 0777 under a umask of 022 gives 0755.
    int flags, mode = 0777, dir_fd = AT_FDCWD;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O&i|i$O&:open", keywords, posix_path_converter, &path, &flags,
                                      &mode, posix_dir_fd_converter, &dir_fd)) {
        return nullptr;
    }
    // The audit hooks run before the file is touched, so a hook that raises prevents the open
    // altogether.
    if (TalSys_Audit("open", "OOi", path.object, Tal_None, flags) < 0) {
        return nullptr;
    }
    bool raised;
    /* Descriptors are made non-inheritable; set_inheritable() changes that. */
    int fd = posix_blocking<int>([&] { return openat(dir_fd, path.narrow, flags | O_CLOEXEC, mode); }, &raised);
    if (raised) {
        return nullptr;
    }
    return fd < 0 ? posix_error_path(&path) : TalLong_FromLong(fd);
}

TalObject *posix_close(TalObject *, TalObject *args, TalObject *kwargs) {
    static char *const keywords[] = {(char *)"fd", nullptr};
    int fd;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "i:close", keywords, &fd)) {
        return nullptr;
    }
    /* close() is not retried: after EINTR the descriptor is already gone. */
    int rc;
    // The macro pair opens and closes a block in which other threads may run. No object may be
    // used inside it, and rc is declared outside so that it outlives the block.
    Tal_BEGIN_ALLOW_THREADS
    rc = close(fd);
    Tal_END_ALLOW_THREADS
    if (rc < 0 && errno != EINTR) {
        return posix_error();
    }
    // A close interrupted by a signal also ends here and reports success.
    return posix_none();
}

// The range is half open and a negative start is raised to 0: (3, 6) closes 3, 4 and 5, and (-2,
// 2) closes 0 and 1. When fd_high is not above fd_low nothing happens. Results of close() are
// ignored, since numbers in the range need not be open.
TalObject *posix_closerange(TalObject *, TalObject *args) {
    int low, high;
    if (!TalArg_ParseTuple(args, "ii:closerange", &low, &high)) {
        return nullptr;
    }
    Tal_BEGIN_ALLOW_THREADS
    for (int fd = low < 0 ? 0 : low; fd < high; fd++) {
        close(fd);
    }
    Tal_END_ALLOW_THREADS
    return posix_none();
}

// Reads straight into a new bytes object of the full requested size and then shrinks it to what
// arrived, which avoids a second copy. A request for 100 bytes that yields 30 returns 30; at end
// of file the result is empty.
TalObject *posix_read(TalObject *, TalObject *args) {
    int fd;
    Tal_ssize_t length;
    if (!TalArg_ParseTuple(args, "in:read", &fd, &length)) {
        return nullptr;
    }
    // A negative length would turn into a huge size_t in the read call, so it is reported as
    // EINVAL, as if the system had refused it.
    if (length < 0) {
        errno = EINVAL;
        return posix_error();
    }
    TalObject *buffer = TalBytes_FromStringAndSize(nullptr, length);
    if (buffer == nullptr) {
        return nullptr;
    }
    Tal_ssize_t n = _Tal_read(fd, TalBytes_AS_STRING(buffer), (size_t)length);
    // Unlike the raw system calls in this file, _Tal_read() is relied on to have set the exception
    // itself, so only the buffer has to be released.
    if (n < 0) {
        Tal_DECREF(buffer);
        return nullptr;
    }
    // When the resize fails it has already released the object and cleared the pointer, so there
    // is nothing to release here.
    if (n != length && _TalBytes_Resize(&buffer, n) < 0) {
        return nullptr;
    }
    return buffer;
}

// A short write is not an error and is not continued here; the caller gets the count and has to
// send the rest.
TalObject *posix_write(TalObject *, TalObject *args) {
    int fd;
    Tal_buffer data;
    if (!TalArg_ParseTuple(args, "iy*:write", &fd, &data)) {
        return nullptr;
    }
    Tal_ssize_t n = _Tal_write(fd, data.buf, (size_t)data.len);
    // Released before n is looked at, so that the success and failure paths both give the buffer
    // back.
    TalBuffer_Release(&data);
    return n < 0 ? nullptr : TalLong_FromSsize_t(n);
}

// Keeps the order of the array: read end then write end for the pipes, master then slave for
// posix_openpty().
TalObject *posix_fd_pair(int fds[2]) { return Tal_BuildValue("(ii)", fds[0], fds[1]); }

TalObject *posix_pipe(TalObject *, TalObject *) {
    int fds[2];
    bool raised;
    // Setting the flag within pipe2() leaves no moment in which another thread could fork and exec
    // with the descriptors still inheritable.
    int rc = posix_blocking<int>([&] { return pipe2(fds, O_CLOEXEC); }, &raised);
    if (raised) {
        return nullptr;
    }
    return rc < 0 ? posix_error() : posix_fd_pair(fds);
}

// The flags go to the system unchanged. Without O_CLOEXEC among them both ends are inheritable, in
// contrast to posix_pipe().
TalObject *posix_pipe2(TalObject *, TalObject *args) {
    int flags;
    if (!TalArg_ParseTuple(args, "i:pipe2", &flags)) {
        return nullptr;
    }
    int fds[2];
    bool raised;
    int rc = posix_blocking<int>([&] { return pipe2(fds, flags); }, &raised);
    if (raised) {
        return nullptr;
    }
    return rc < 0 ? posix_error() : posix_fd_pair(fds);
}

TalObject *posix_dup(TalObject *, TalObject *args) {
    int fd;
    if (!TalArg_ParseTuple(args, "i:dup", &fd)) {
        return nullptr;
    }
    int copy = _Tal_dup(fd);
    // No posix_error() here: _Tal_dup() is relied on to have raised already.
    return copy < 0 ? nullptr : TalLong_FromLong(copy);
}

// The default is inheritable, the opposite of posix_dup() and posix_open(), because the usual
// purpose is to set up descriptors such as 0 to 2 for a child process. An open fd2 is closed by
// the system as part of the call.
TalObject *posix_dup2(TalObject *, TalObject *args, TalObject *kwargs) {
    static char *const keywords[] = {(char *)"fd", (char *)"fd2", (char *)"inheritable", nullptr};
    int fd, fd2, inheritable = 1;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "ii|p:dup2", keywords, &fd, &fd2, &inheritable)) {
        return nullptr;
    }
    bool raised;
    int rc = posix_blocking<int>(
        [&] {
            // Equal numbers are handled apart because dup3() refuses them with EINVAL. The F_GETFD
            // query only checks that the descriptor is open, so a closed one still fails with
            // EBADF.
            if (fd == fd2) {
                return fcntl(fd, F_GETFD) < 0 ? -1 : fd2;
            }
            // dup2() leaves the new descriptor inheritable; dup3() can set close-on-exec in the
            // same step.
            return inheritable ? dup2(fd, fd2) : dup3(fd, fd2, O_CLOEXEC);
        },
        &raised);
    if (raised) {
        return nullptr;
    }
    return rc < 0 ? posix_error() : TalLong_FromLong(fd2);
}

// The position is parsed as a 64-bit value, so offsets past 2 GiB work. The origin in how is not
// checked here; an unknown value comes back from the system as an error.
TalObject *posix_lseek(TalObject *, TalObject *args) {
    int fd, how;
    long long position;
    if (!TalArg_ParseTuple(args, "iLi:lseek", &fd, &position, &how)) {
        return nullptr;
    }
    off_t result;
    Tal_BEGIN_ALLOW_THREADS
    result = lseek(fd, (off_t)position, how);
    Tal_END_ALLOW_THREADS
    return result < 0 ? posix_error() : TalLong_FromLongLong((long long)result);
}

TalObject *posix_ftruncate(TalObject *, TalObject *args) {
    int fd;
    long long length;
    if (!TalArg_ParseTuple(args, "iL:ftruncate", &fd, &length)) {
        return nullptr;
    }
    bool raised;
    int rc = posix_blocking<int>([&] { return ftruncate(fd, (off_t)length); }, &raised);
    if (raised) {
        return nullptr;
    }
    return rc < 0 ? posix_error() : posix_none();
}

TalObject *posix_truncate(TalObject *, TalObject *args, TalObject *kwargs) {
    static char *const keywords[] = {(char *)"path", (char *)"length", nullptr};
    PosixPath path;
    path.function = "truncate";
    // With a descriptor allowed, path.narrow is null when one was given and path.fd is then the
    // one to use. The lambda below chooses between truncate() and ftruncate() by that test.
    path.allow_fd = true;
    PosixPathGuard guard(&path);
    long long length;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O&L:truncate", keywords, posix_path_converter, &path,
                                      &length)) {
        return nullptr;
    }
    bool raised;
    int rc = posix_blocking<int>(
        [&] { return path.narrow ? truncate(path.narrow, (off_t)length) : ftruncate(path.fd, (off_t)length); },
        &raised);
    return posix_path_result(rc, raised, &path);
}

// Accepts an int or an object with a fileno() method. The method is called at most once, and its
// result goes through the same converter as a plain int.
TalObject *posix_fsync(TalObject *, TalObject *arg) {
    int fd;
    TalObject *fileno = nullptr;
    if (!TalLong_Check(arg)) {
        /* A file object: its fileno(). */
        fileno = TalObject_CallMethod(arg, "fileno", nullptr);
        if (fileno == nullptr) {
            return nullptr;
        }
        arg = fileno;
    }
    int ok = posix_fd_converter(arg, &fd);
    // The converter has copied the number into fd, so the temporary object can go before the
    // result is checked, on both paths.
    Tal_XDECREF(fileno);
    if (!ok) {
        return nullptr;
    }
    bool raised;
    int rc = posix_blocking<int>([&] { return fsync(fd); }, &raised);
    if (raised) {
        return nullptr;
    }
    return rc < 0 ? posix_error() : posix_none();
}

// A closed or invalid descriptor gives False rather than an exception, because isatty() returns 0
// for every failure.
TalObject *posix_isatty(TalObject *, TalObject *args) {
    int fd;
    if (!TalArg_ParseTuple(args, "i:isatty", &fd)) {
        return nullptr;
    }
    return TalBool_FromLong(isatty(fd));
}

TalObject *posix_device_encoding(TalObject *, TalObject *args, TalObject *kwargs) {
    static char *const keywords[] = {(char *)"fd", nullptr};
    int fd;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "i:device_encoding", keywords, &fd)) {
        return nullptr;
    }
    // The encoding is fixed and not taken from the locale. An invalid descriptor counts as not
    // being a terminal and gives None.
    return isatty(fd) ? TalUnicode_FromString("utf-8") : posix_none();
}

TalObject *posix_get_inheritable(TalObject *, TalObject *args) {
    int fd;
    if (!TalArg_ParseTuple(args, "i:get_inheritable", &fd)) {
        return nullptr;
    }
    // Three outcomes: negative for an error that is already raised, otherwise 0 or 1 for the flag.
    int inheritable = _Tal_get_inheritable(fd);
    return inheritable < 0 ? nullptr : TalBool_FromLong(inheritable);
}

TalObject *posix_set_inheritable(TalObject *, TalObject *args) {
    int fd, inheritable;
    if (!TalArg_ParseTuple(args, "ip:set_inheritable", &fd, &inheritable)) {
        return nullptr;
    }
    return _Tal_set_inheritable(fd, inheritable, nullptr) < 0 ? nullptr : posix_none();
}

TalObject *posix_get_blocking(TalObject *, TalObject *args) {
    int fd;
    if (!TalArg_ParseTuple(args, "i:get_blocking", &fd)) {
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    // The system flag has the opposite sense, so a set O_NONBLOCK yields False.
    return flags < 0 ? posix_error() : TalBool_FromLong(!(flags & O_NONBLOCK));
}

// Reads the flags, changes one bit and writes them back, so that others such as O_APPEND survive.
// The mode belongs to the open file description and not to the number, so duplicates of the
// descriptor, including those in other processes, change with it.
TalObject *posix_set_blocking(TalObject *, TalObject *args) {
    int fd, blocking;
    if (!TalArg_ParseTuple(args, "ip:set_blocking", &fd, &blocking)) {
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        return posix_error();
    }
    int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    // The second system call is skipped when the mode is already the wanted one.
    if (wanted != flags && fcntl(fd, F_SETFL, wanted) < 0) {
        return posix_error();
    }
    return posix_none();
}

// openpty() takes no close-on-exec flag, so both descriptors are made non-inheritable in a second
// step.
TalObject *posix_openpty(TalObject *, TalObject *) {
    int fds[2];
    if (openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) < 0) {
        return posix_error();
    }
    if (_Tal_set_inheritable(fds[0], 0, nullptr) < 0 || _Tal_set_inheritable(fds[1], 0, nullptr) < 0) {
        // The caller never sees the numbers on this path, so both must be closed here or they
        // would stay open for good.
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    return posix_fd_pair(fds);
}

TalObject *posix_get_terminal_size(TalObject *module, TalObject *args) {
    int fd = STDOUT_FILENO;
    if (!TalArg_ParseTuple(args, "|i:get_terminal_size", &fd)) {
        return nullptr;
    }
    struct winsize size;
    // Fails with ENOTTY when fd is not a terminal, for instance when stdout is redirected. No
    // fallback size is made up here.
    if (ioctl(fd, TIOCGWINSZ, &size) < 0) {
        return posix_error();
    }
    TalObject *result = TalStructSequence_New((TalTypeObject *)posix_state(module)->terminal_size_type);
    if (result == nullptr) {
        return nullptr;
    }
    TalObject *columns = TalLong_FromLong(size.ws_col);
    TalObject *lines = TalLong_FromLong(size.ws_row);
    if (columns == nullptr || lines == nullptr) {
        // Until they are stored in the record the two numbers are owned by this function, so each
        // is released separately, and either may be null.
        Tal_XDECREF(columns);
        Tal_XDECREF(lines);
        Tal_DECREF(result);
        return nullptr;
    }
    TalStructSequence_SetItem(result, 0, columns);
    TalStructSequence_SetItem(result, 1, lines);
    return result;
}

/* ---- stat --------------------------------------------------------------- */

TalObject *posix_stat_common(TalObject *module, TalObject *args, TalObject *kwargs, const char *function,
                             bool follow_default) {
    // Serves both stat and lstat. follow_default selects the format and keyword list, the initial
    // follow value and whether a descriptor is accepted in place of a path; lstat has no
    // follow_symlinks argument and takes no descriptor.
    static char *const keywords[] = {(char *)"path", (char *)"dir_fd", (char *)"follow_symlinks", nullptr};
    static char *const lstat_keywords[] = {(char *)"path", (char *)"dir_fd", nullptr};
    PosixPath path;
    path.function = function;
    path.allow_fd = follow_default;
    PosixPathGuard guard(&path);
    int dir_fd = AT_FDCWD, follow = follow_default;
    const char *format = follow_default ? "O&|$O&p:stat" : "O&|$O&:lstat";
    // The lstat format has no p unit, so the trailing &follow is then never read and follow keeps
    // its initial 0, which leads to AT_SYMLINK_NOFOLLOW below.
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, format, follow_default ? keywords : lstat_keywords,
                                      posix_path_converter, &path, posix_dir_fd_converter, &dir_fd, &follow)) {
        return nullptr;
    }
    struct stat st;
    bool raised;
    int rc = posix_blocking<int>(
        [&] {
            // A null narrow means that the caller passed a descriptor; this can happen for stat
            // only.
            if (path.narrow == nullptr) {
                return fstat(path.fd, &st);
            }
            return fstatat(dir_fd, path.narrow, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
        },
        &raised);
    if (raised) {
        return nullptr;
    }
    return rc < 0 ? posix_error_path(&path) : posix_stat_result(posix_state(module), &st);
}

TalObject *posix_stat(TalObject *module, TalObject *args, TalObject *kwargs) {
    return posix_stat_common(module, args, kwargs, "stat", true);
}

TalObject *posix_lstat(TalObject *module, TalObject *args, TalObject *kwargs) {
    return posix_stat_common(module, args, kwargs, "lstat", false);
}

// Takes a descriptor number and nothing else, so its errors carry no file name, unlike those of
// posix_stat() given a path.
TalObject *posix_fstat(TalObject *module, TalObject *args, TalObject *kwargs) {
    static char *const keywords[] = {(char *)"fd", nullptr};
    int fd;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "i:fstat", keywords, &fd)) {
        return nullptr;
    }
    struct stat st;
    bool raised;
    int rc = posix_blocking<int>([&] { return fstat(fd, &st); }, &raised);
    if (raised) {
        return nullptr;
    }
    return rc < 0 ? posix_error() : posix_stat_result(posix_state(module), &st);
}

/* ---- operations on names ------------------------------------------------ */

TalObject *posix_chmod(TalObject *, TalObject *args, TalObject *kwargs) {
    static char *const keywords[] = {(char *)"path", (char *)"mode", (char *)"dir_fd", (char *)"follow_symlinks",
                                     nullptr};
    PosixPath path;
    path.function = "chmod";
    path.allow_fd = true;
    PosixPathGuard guard(&path);
    int mode, dir_fd = AT_FDCWD, follow = 1;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O&i|$O&p:chmod", keywords, posix_path_converter, &path, &mode,
                                      posix_dir_fd_converter, &dir_fd, &follow)) {
        return nullptr;
    }
    bool raised;
    int rc = posix_blocking<int>(
        [&] {
            // With a descriptor there is no name to resolve, so dir_fd and follow play no part in
            // the call.
            if (path.narrow == nullptr) {
                return fchmod(path.fd, (mode_t)mode);
            }
            // Without the flag a symbolic link leads to a change of its target's mode; with it the
            // link itself is meant, which the system may refuse as unsupported.
            return fchmodat(dir_fd, path.narrow, (mode_t)mode, follow ? 0 : AT_SYMLINK_NOFOLLOW);
        },
        &raised);
    return posix_path_result(rc, raised, &path);
}

// Answers with a bool whatever the reason for a refusal: a missing file, a denied permission and a
// flag the system rejects all give False. Only bad arguments raise. The answer describes the
// moment of the call and may be outdated by the time the file is opened.
TalObject *posix_access(TalObject *, TalObject *args, TalObject *kwargs) {
    static char *const keywords[] = {
        (char *)"path", (char *)"mode", (char *)"dir_fd", (char *)"effective_ids", (char *)"follow_symlinks",
        nullptr};
    PosixPath path;
    path.function = "access";
    PosixPathGuard guard(&path);
    int mode, dir_fd = AT_FDCWD, effective = 0, follow = 1;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O&i|$O&pp:access", keywords, posix_path_converter, &path,
                                      &mode, posix_dir_fd_converter, &dir_fd, &effective, &follow)) {
        return nullptr;
    }
    // By default the check uses the real user and group IDs; AT_EACCESS switches to the effective
    // ones, which are those an actual open would use.
    int flags = (effective ? AT_EACCESS : 0) | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
    int rc;
    Tal_BEGIN_ALLOW_THREADS
    rc = faccessat(dir_fd, path.narrow, mode, flags);
    Tal_END_ALLOW_THREADS
    return TalBool_FromLong(rc == 0);
}

// Shared body of unlink and remove, which differ only in the function name shown in errors. The
// format has to match the two keywords: one path and an optional keyword-only dir_fd.
TalObject *posix_unlink_common(TalObject *args, TalObject *kwargs, const char *format, const char *function) {
    static char *const keywords[] = {(char *)"path", (char *)"dir_fd", nullptr};
    PosixPath path;
    path.function = function;
    PosixPathGuard guard(&path);
    int dir_fd = AT_FDCWD;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, format, keywords, posix_path_converter, &path,
                                      posix_dir_fd_converter, &dir_fd)) {
        return nullptr;
    }
    // Runs before the removal so that a hook can stop it by raising. The hook sees -1 in place of
    // the platform's AT_FDCWD value when no directory was given.
    if (TalSys_Audit("os.remove", "Oi", path.object, dir_fd == AT_FDCWD ? -1 : dir_fd) < 0) {
        return nullptr;
    }
    bool raised;
    // The flags are 0, without AT_REMOVEDIR, so a directory is refused and not removed.
    int rc = posix_blocking<int>([&] { return unlinkat(dir_fd, path.narrow, 0); }, &raised);
    return posix_path_result(rc, raised, &path);
}

TalObject *posix_unlink(TalObject *, TalObject *args, TalObject *kwargs) {
    return posix_unlink_common(args, kwargs, "O&|$O&:unlink", "unlink");
}

TalObject *posix_remove(TalObject *, TalObject *args, TalObject *kwargs) {
    return posix_unlink_common(args, kwargs, "O&|$O&:remove", "remove");
}

// Shared body of rename and replace. They behave alike because renameat() already replaces an
// existing destination file, in one atomic step.
TalObject *posix_rename_common(TalObject *args, TalObject *kwargs, const char *format, const char *function) {
    static char *const keywords[] = {(char *)"src", (char *)"dst", (char *)"src_dir_fd", (char *)"dst_dir_fd",
                                     nullptr};
    PosixPath src, dst;
    src.function = dst.function = function;
    // The two paths go through the same converter, so the argument names are what tells them
    // apart.
    src.argument = "src";
    dst.argument = "dst";
    PosixPathGuard guard(&src, &dst);
    int src_dir = AT_FDCWD, dst_dir = AT_FDCWD;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, format, keywords, posix_path_converter, &src,
                                      posix_path_converter, &dst, posix_dir_fd_converter, &src_dir,
                                      posix_dir_fd_converter, &dst_dir)) {
        return nullptr;
    }
    bool raised;
    int rc = posix_blocking<int>([&] { return renameat(src_dir, src.narrow, dst_dir, dst.narrow); }, &raised);
    if (raised) {
        return nullptr;
    }
    // Either name can be the cause of the failure, so the error carries both.
    return rc < 0 ? posix_error_path2(&src, &dst) : posix_none();
}

TalObject *posix_rename(TalObject *, TalObject *args, TalObject *kwargs) {
    return posix_rename_common(args, kwargs, "O&O&|$O&O&:rename", "rename");
}

TalObject *posix_replace(TalObject *, TalObject *args, TalObject *kwargs) {
    return posix_rename_common(args, kwargs, "O&O&|$O&O&:replace", "replace");
}

// Repeats the call with a growing buffer until the target surely fits, then returns it in the type
// of the argument: bytes for bytes, otherwise str.
TalObject *posix_readlink(TalObject *, TalObject *args, TalObject *kwargs) {
    static char *const keywords[] = {(char *)"path", (char *)"dir_fd", nullptr};
    PosixPath path;
    path.function = "readlink";
    PosixPathGuard guard(&path);
    int dir_fd = AT_FDCWD;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O&|$O&:readlink", keywords, posix_path_converter, &path,
                                      posix_dir_fd_converter, &dir_fd)) {
        return nullptr;
    }
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t n;
    for (;;) {
        Tal_BEGIN_ALLOW_THREADS
        n = readlinkat(dir_fd, path.narrow, buffer.data(), buffer.size());
        Tal_END_ALLOW_THREADS
        if (n < 0) {
            return posix_error_path(&path);
        }
        // readlinkat() cuts a long target without an error and adds no terminating NUL, so a
        // completely filled buffer cannot be told from a cut one. Only n below the size proves the
        // target whole. With a PATH_MAX of 4096, n = 4097 makes the buffer 8194 bytes and tries
        // again.
        if ((size_t)n < buffer.size()) {
            break;
        }
        buffer.resize(buffer.size() * 2); /* the target may have been cut */
    }
    if (path.is_bytes) {
        return TalBytes_FromStringAndSize(buffer.data(), n);
    }
    // Decodes with the file system encoding, and with an explicit length because the data has no
    // terminator.
    return TalUnicode_DecodeFSDefaultAndSize(buffer.data(), n);
}

// target_is_directory is accepted but has no effect on the call, since POSIX links do not record
// what kind of file they point to.
TalObject *posix_symlink(TalObject *, TalObject *args, TalObject *kwargs) {
    static char *const keywords[] = {(char *)"src", (char *)"dst", (char *)"target_is_directory", (char *)"dir_fd",
                                     nullptr};
    PosixPath src, dst;
    src.function = dst.function = "symlink";
    src.argument = "src";
    dst.argument = "dst";
    PosixPathGuard guard(&src, &dst);
    int is_dir = 0, dir_fd = AT_FDCWD;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O&O&|p$O&:symlink", keywords, posix_path_converter, &src,
                                      posix_path_converter, &dst, &is_dir, posix_dir_fd_converter, &dir_fd)) {
        return nullptr;
    }
    bool raised;
    // src is stored in the link as plain text and need not exist. dir_fd therefore applies to dst
    // alone, the name being created.
    int rc = posix_blocking<int>([&] { return symlinkat(src.narrow, dir_fd, dst.narrow); }, &raised);
    if (raised) {
        return nullptr;
    }
    return rc < 0 ? posix_error_path2(&src, &dst) : posix_none();
}

TalObject *posix_link(TalObject *, TalObject *args, TalObject *kwargs) {
    static char *const keywords[] = {
        (char *)"src", (char *)"dst", (char *)"src_dir_fd", (char *)"dst_dir_fd", (char *)"follow_symlinks",
        nullptr};
    PosixPath src, dst;
    src.function = dst.function = "link";
    src.argument = "src";
    dst.argument = "dst";
    PosixPathGuard guard(&src, &dst);
    int src_dir = AT_FDCWD, dst_dir = AT_FDCWD, follow = 1;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O&O&|$O&O&p:link", keywords, posix_path_converter, &src,
                                      posix_path_converter, &dst, posix_dir_fd_converter, &src_dir,
                                      posix_dir_fd_converter, &dst_dir, &follow)) {
        return nullptr;
    }
    bool raised;
    // The flag works the other way round from the other calls here: linkat() does not follow a
    // symbolic link unless asked, so following has to be switched on.
    int flags = follow ? AT_SYMLINK_FOLLOW : 0;
    int rc = posix_blocking<int>([&] { return linkat(src_dir, src.narrow, dst_dir, dst.narrow, flags); }, &raised);
    if (raised) {
        return nullptr;
    }
    return rc < 0 ? posix_error_path2(&src, &dst) : posix_none();
}

/* One utime() time from a number of seconds (int or float). */
bool posix_seconds_to_timespec(TalObject *value, struct timespec *out) {
    if (TalFloat_Check(value)) {
        double seconds = TalFloat_AsDouble(value);
        // Rounding down and not toward zero keeps the nanoseconds non-negative, as timespec
        // requires, for times before 1970 too: -0.25 becomes -1 s and 750000000 ns.
        double whole = std::floor(seconds);
        long nanos = std::lround((seconds - whole) * 1e9);
        // Rounding the fraction can reach a full second, which tv_nsec may not hold. For
        // 1.9999999999 the fraction rounds to 1000000000 ns, so the result is carried to 2 s and 0
        // ns.
        if (nanos >= 1000000000L) {
            whole += 1;
            nanos -= 1000000000L;
        }
        // Written as a negated condition so that NaN, for which both comparisons are false, is
        // rejected as well.
        if (!(whole >= (double)LLONG_MIN && whole <= (double)LLONG_MAX)) {
            TalErr_SetString(TalExc_OverflowError, "timestamp out of range for platform time_t");
            return false;
        }
        out->tv_sec = (time_t)whole;
        out->tv_nsec = nanos;
        return true;
    }
    long long seconds = TalLong_AsLongLong(value);
    // -1 is a valid time, one second before the epoch, so only a pending exception marks it as a
    // failure.
    if (seconds == -1 && TalErr_Occurred()) {
        return false;
    }
    out->tv_sec = (time_t)seconds;
    out->tv_nsec = 0;
    return true;
}

/* One utime() time from an int of nanoseconds. */
bool posix_ns_to_timespec(TalObject *value, struct timespec *out) {
    TalObject *billion = TalLong_FromLong(1000000000L);
    if (billion == nullptr) {
        return false;
    }
    // The division rounds down and leaves a remainder from 0 to 999999999, which fits tv_nsec
    // directly: -1 ns becomes (-1, 999999999). Dividing the objects first also means that the
    // whole nanosecond count need not fit in 64 bits.
    TalObject *parts = TalNumber_Divmod(value, billion);
    Tal_DECREF(billion);
    if (parts == nullptr) {
        return false;
    }
    long long seconds = TalLong_AsLongLong(TalTuple_GET_ITEM(parts, 0));
    long nanos = TalLong_AsLong(TalTuple_GET_ITEM(parts, 1));
    // The two items were only borrowed from the tuple, so it is released after both have been
    // converted.
    Tal_DECREF(parts);
    // One check covers both conversions; a seconds value of -1 is legitimate and cannot serve as
    // the error sign.
    if (TalErr_Occurred()) {
        return false;
    }
    out->tv_sec = (time_t)seconds;
    out->tv_nsec = nanos;
    return true;
}

// Checks an (access, modification) pair and converts it into times, in the order that utimensat()
// expects. On false an exception is set and times may be half filled, so the caller must not use
// it.
bool posix_time_pair(TalObject *pair, bool nanoseconds, struct timespec times[2]) {
    if (!TalTuple_CheckExact(pair) || TalTuple_GET_SIZE(pair) != 2) {
        TalErr_SetString(TalExc_TypeError, nanoseconds
                                               ? "utime: 'ns' must be a tuple of two ints"
                                               : "utime: 'times' must be either a tuple of two ints or None");
        return false;
    }
    for (Tal_ssize_t i = 0; i < 2; i++) {
        TalObject *item = TalTuple_GET_ITEM(pair, i);
        // Floats are accepted for times but not for ns, where they would bring back the rounding
        // that nanoseconds are meant to avoid.
        if (nanoseconds ? !TalLong_Check(item) : !(TalLong_Check(item) || TalFloat_Check(item))) {
            TalErr_SetString(TalExc_TypeError, nanoseconds ? "utime: 'ns' must be a tuple of two ints"
                                                           : "utime: 'times' must contain numbers");
            return false;
        }
        if (!(nanoseconds ? posix_ns_to_timespec(item, &times[i]) : posix_seconds_to_timespec(item, &times[i]))) {
            return false;
        }
    }
    return true;
}

// Turns the optional times or ns pair into two timespecs and applies them to a path or descriptor.
// The initial values differ on purpose: times may be given as None to mean now, while ns has no
// None form and is null only when left out.
TalObject *posix_utime(TalObject *, TalObject *args, TalObject *kwargs) {
    static char *const keywords[] = {(char *)"path",   (char *)"times",           (char *)"ns",
                                     (char *)"dir_fd", (char *)"follow_symlinks", nullptr};
    PosixPath path;
    path.function = "utime";
    path.allow_fd = true;
    PosixPathGuard guard(&path);
    TalObject *times_obj = Tal_None, *ns_obj = nullptr;
    int dir_fd = AT_FDCWD, follow = 1;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O&|O$OO&p:utime", keywords, posix_path_converter, &path,
                                      &times_obj, &ns_obj, posix_dir_fd_converter, &dir_fd, &follow)) {
        return nullptr;
    }
    struct timespec times[2];
    // A null pointer makes futimens() and utimensat() use the current time for both values. It is
    // set to the local array only once a pair has been converted.
    struct timespec *chosen = nullptr; /* now */
    // times=None together with ns is allowed; only two actual values conflict.
    if (times_obj != Tal_None && ns_obj != nullptr) {
        TalErr_SetString(TalExc_ValueError, "utime: you may specify either 'times' or 'ns' but not both");
        return nullptr;
    }
    if (times_obj != Tal_None) {
        if (!posix_time_pair(times_obj, false, times)) {
            return nullptr;
        }
        chosen = times;
    } else if (ns_obj != nullptr) {
        if (!posix_time_pair(ns_obj, true, times)) {
            return nullptr;
        }
        chosen = times;
    }
    bool raised;
    int rc = posix_blocking<int>(
        [&] {
            // As in posix_chmod(), a descriptor makes dir_fd and follow irrelevant.
            if (path.narrow == nullptr) {
                return futimens(path.fd, chosen);
            }
            return utimensat(dir_fd, path.narrow, chosen, follow ? 0 : AT_SYMLINK_NOFOLLOW);
        },
        &raised);
    return posix_path_result(rc, raised, &path);
}

// The call cannot fail, so there is no error check. The mask belongs to the whole process: a
// change affects files created by every thread, and the old value can only be read by setting a
// new one.
TalObject *posix_umask(TalObject *, TalObject *args) {
    int mask;
    if (!TalArg_ParseTuple(args, "i:umask", &mask)) {
        return nullptr;
    }
    return TalLong_FromLong((long)umask((mode_t)mask));
}

}  // namespace

// The calling convention of each entry must match its function: those parsing keywords go through
// POSIX_KW, METH_VARARGS functions get an argument tuple, posix_fsync() with METH_O gets the bare
// object, and the METH_NOARGS ones ignore their second parameter. The null entry ends the table.
TalMethodDef posix_fs_methods[] = {
    {"fspath", POSIX_KW(posix_fspath), "The file system path of path: str or bytes as given, else __fspath__()."},
    {"open", POSIX_KW(posix_open), "Open a file for low level IO; return a non-inheritable descriptor."},
    {"close", POSIX_KW(posix_close), "Close a file descriptor."},
    {"closerange", posix_closerange, METH_VARARGS,
     "Close the descriptors from fd_low up to, not including, fd_high."},
    {"read", posix_read, METH_VARARGS, "Read at most length bytes from a descriptor."},
    {"write", posix_write, METH_VARARGS, "Write bytes to a descriptor; return the number written."},
    {"pipe", posix_pipe, METH_NOARGS, "Create a pipe: (read end, write end), both non-inheritable."},
    {"pipe2", posix_pipe2, METH_VARARGS, "Create a pipe with the flags O_NONBLOCK and O_CLOEXEC as given."},
    {"dup", posix_dup, METH_VARARGS, "Return a non-inheritable duplicate of a descriptor."},
    {"dup2", POSIX_KW(posix_dup2), "Duplicate fd to fd2, inheritable unless asked otherwise; return fd2."},
    {"lseek", posix_lseek, METH_VARARGS, "Set the position of a descriptor; return the new position."},
    {"ftruncate", posix_ftruncate, METH_VARARGS, "Truncate the file of a descriptor to length bytes."},
    {"truncate", POSIX_KW(posix_truncate), "Truncate the file at path to length bytes."},
    {"fsync", posix_fsync, METH_O, "Force the file's data to disk."},
    {"isatty", posix_isatty, METH_VARARGS, "True when the descriptor is a terminal."},
    {"device_encoding", POSIX_KW(posix_device_encoding), "The encoding of a terminal descriptor, else None."},
    {"get_inheritable", posix_get_inheritable, METH_VARARGS, "The inheritable flag of a descriptor."},
    {"set_inheritable", posix_set_inheritable, METH_VARARGS, "Set the inheritable flag of a descriptor."},
    {"get_blocking", posix_get_blocking, METH_VARARGS, "False when the descriptor is in non-blocking mode."},
    {"set_blocking", posix_set_blocking, METH_VARARGS, "Set or clear the non-blocking mode of a descriptor."},
    {"openpty", posix_openpty, METH_NOARGS, "Open a pseudo-terminal: (master, slave)."},
    {"get_terminal_size", posix_get_terminal_size, METH_VARARGS,
     "The size of the terminal on fd (stdout by default)."},
    {"stat", POSIX_KW(posix_stat), "Perform a stat system call on the path or descriptor."},
    {"lstat", POSIX_KW(posix_lstat), "Like stat, but does not follow a symbolic link."},
    {"fstat", POSIX_KW(posix_fstat), "Perform a stat system call on a descriptor."},
    {"chmod", POSIX_KW(posix_chmod), "Change the access permissions of a file."},
    {"access", POSIX_KW(posix_access), "True when the path may be used with the mode (F_OK, R_OK, W_OK, X_OK)."},
    {"unlink", POSIX_KW(posix_unlink), "Remove a file."},
    {"remove", POSIX_KW(posix_remove), "Remove a file."},
    {"rename", POSIX_KW(posix_rename), "Rename a file or directory."},
    {"replace", POSIX_KW(posix_replace), "Rename a file or directory, replacing the destination."},
    {"readlink", POSIX_KW(posix_readlink), "The target of a symbolic link."},
    {"symlink", POSIX_KW(posix_symlink), "Create a symbolic link dst pointing to src."},
    {"link", POSIX_KW(posix_link), "Create a hard link dst to src."},
    {"utime", POSIX_KW(posix_utime), "Set the access and modification times of a file (now by default)."},
    {"umask", posix_umask, METH_VARARGS, "Set the file-creation mask; return the previous one."},
    {nullptr, nullptr, 0, nullptr},
};

// Creates the two record types and stores them in the module state, where posix_stat_result() and
// posix_get_terminal_size() look them up. It must therefore succeed before either is called.
// Returns -1 at the first failure, without trying the second type.
int posix_fs_init(TalObject *module) {
    PosixModuleState *state = posix_state(module);
    if (_TalStdlib_AddStructSeqType(module, &state->stat_type, &posix_stat_desc) < 0 ||
        _TalStdlib_AddStructSeqType(module, &state->terminal_size_type, &posix_terminal_size_desc) < 0) {
        return -1;
    }
    return 0;
}
