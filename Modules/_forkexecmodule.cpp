/* _forkexec: the native half of spawning a child process.

   fork_exec() converts everything the library prepared (argument vector,
   candidate paths, environment, pipe ends, identity, descriptors to keep)
   into plain C data, forks, and in the child sets up descriptors, working
   directory, session, groups and identity in a fixed order before exec.
   Between fork and exec the child calls only system calls and the
   runtime's async-signal-safe helpers, and touches no allocator: the
   descriptor listing is read with getdents64 into a stack buffer. A step
   that fails in the child is reported on the error pipe as
   "OSError:<errno in hex>:<text>" or "SubprocessError:0:<text>" and the
   child exits with status 255; the parent raises only for its own
   errors. Built by Modules/cmake/_forkexec.cmake. */
#include "Tal.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Upper limit that forkexec_build_groups puts on the extra_groups list; a list of 17 raises
// ValueError before anything is forked.
constexpr Tal_ssize_t kMaxExtraGroups = 16;
/* Largest item count whose (n + 1) pointers still fit a signed size. */
constexpr Tal_ssize_t kMaxArrayItems = TAL_SSIZE_T_MAX / (Tal_ssize_t)sizeof(char *) - 1;

/* ------------------------------------------------------ string arrays */

void forkexec_free_array(char **array) {
    // A null array is accepted because ForkExecCall's destructor passes members that were never
    // filled. The walk stops at the first null entry, so a partly built array is released
    // correctly as long as its unused tail is zeroed.
    if (array == nullptr) {
        return;
    }
    for (char **entry = array; *entry != nullptr; ++entry) {
        TalMem_Free(*entry);
    }
    TalMem_Free(array);
}

/* A null-terminated array of copies of the bytes items of seq. */
char **forkexec_cstring_array(TalObject *seq) {
    Tal_ssize_t n = TalSequence_Size(seq);
    if (n < 0) {
        return nullptr;
    }
    // With 8-byte pointers the limit is 1152921504606846974, so that (n + 1) * 8 below stays
    // within a signed size. A larger count is reported as a memory error instead of wrapping round
    // to a small allocation.
    if (n > kMaxArrayItems) {
        TalErr_NoMemory();
        return nullptr;
    }
    auto **array = static_cast<char **>(TalMem_Malloc((size_t)(n + 1) * sizeof(char *)));
    if (array == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    // Zeroing up front supplies the terminator and also lets every error exit in the loop hand the
    // half-filled array to forkexec_free_array.
    std::memset(array, 0, (size_t)(n + 1) * sizeof(char *));
    for (Tal_ssize_t i = 0; i < n; i++) {
        TalObject *item = TalSequence_GetItem(seq, i);
        if (item == nullptr) {
            forkexec_free_array(array);
            return nullptr;
        }
        char *data;
        Tal_ssize_t size;
        if (TalBytes_AsStringAndSize(item, &data, &size) < 0) {
            Tal_DECREF(item);
            forkexec_free_array(array);
            return nullptr;
        }
        array[i] = static_cast<char *>(TalMem_Malloc((size_t)size + 1));
        if (array[i] == nullptr) {
            Tal_DECREF(item);
            forkexec_free_array(array);
            TalErr_NoMemory();
            return nullptr;
        }
        // The extra byte copies the terminator that follows the bytes data, which exec needs to
        // find the end of each string.
        std::memcpy(array[i], data, (size_t)size + 1);
        Tal_DECREF(item);
    }
    return array;
}

/* -------------------------------------------------------- child side */

/* Everything the child needs, prepared by the parent before fork. */
struct ChildPlan {
    // The plan owns nothing. The arrays, cwd, groups and keep point into storage held by the
    // caller's ForkExecCall, which therefore has to outlive the fork, and preexec_fn is borrowed
    // from the call's arguments.
    char *const *exec_array;
    char *const *argv;
    char *const *envp;
    const char *cwd;
    // For these ends -1 means that the stream is not redirected, except for errpipe_read and
    // errpipe_write, which the child uses without such a test.
    int p2cread, p2cwrite, c2pread, c2pwrite;
    int errread, errwrite, errpipe_read, errpipe_write;
    bool close_fds, restore_signals, call_setsid;
    // A negative value leaves the process group alone; 0 makes the child the leader of a new
    // group, since setpgid(0, 0) uses the caller's own pid.
    int pgid_to_set;
    // For gid and uid, the value -1 cast to the type means no change.
    gid_t gid;
    uid_t uid;
    Tal_ssize_t group_count; /* -2: leave the supplementary groups alone */
    const gid_t *groups;
    // A negative value keeps the inherited mask, so 0 can still be requested as a real mask.
    int child_umask;
    TalObject *preexec_fn; /* nullptr when None */
    TalObject *preexec_args;
    const int *keep; /* ascending */
    Tal_ssize_t keep_count;
};

// Binary search over the half-open range [lo, hi), which relies on the ascending order that
// forkexec_check_keep enforced before the fork. With keep {4, 7, 9} and fd 7, mid is 1 and the
// first probe matches. An empty list returns false at once.
bool forkexec_is_kept(int fd, const int *keep, Tal_ssize_t n) {
    Tal_ssize_t lo = 0, hi = n;
    while (lo < hi) {
        Tal_ssize_t mid = lo + (hi - lo) / 2;
        if (keep[mid] == fd) {
            return true;
        }
        if (keep[mid] < fd) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return false;
}

/* A directory entry name made only of decimal digits that fits an int. */
bool forkexec_parse_fd(const char *name, int *fd) {
    if (*name == '\0') {
        return false;
    }
    long long value = 0;
    for (const char *p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + (*p - '0');
        // Testing after each digit keeps value far from overflowing however long the name is:
        // "2147483647" is accepted, while "2147483648" is refused at its last digit. The entries
        // "." and ".." already fail the digit test.
        if (value > INT_MAX) {
            return false;
        }
    }
    *fd = (int)value;
    return true;
}

/* Closes 3 and up, except the kept ones, as inclusive ranges between
   them, up to the descriptor limit. */
void forkexec_close_ranges(const int *keep, Tal_ssize_t n) {
    // sysconf gives -1 when the limit is indeterminate or cannot be read, and 256 then serves as
    // the bound. The clamp to INT_MAX keeps the later casts to int exact.
    long bound = sysconf(_SC_OPEN_MAX);
    if (bound == -1) {
        bound = 256;
    }
    if (bound > INT_MAX) {
        bound = INT_MAX;
    }
    // start is the lowest descriptor not yet dealt with. For keep {0, 5, 6, 9} and bound 1023 the
    // calls cover 3-4, 7-8 and 10-1023: the 0 is below start and skipped, and the 6 leaves no gap
    // after 5. Being a long, start can pass INT_MAX when the last kept descriptor is INT_MAX, if
    // long is 64 bits wide.
    long start = 3;
    for (Tal_ssize_t i = 0; i < n; i++) {
        if (keep[i] >= start) {
            if (start <= keep[i] - 1) {
                _Tal_closerange((int)start, keep[i] - 1);
            }
            start = (long)keep[i] + 1;
        }
    }
    if (start <= bound) {
        _Tal_closerange((int)start, (int)bound);
    }
}

/* The kernel's record of one directory entry, as getdents64 fills it. */
struct ForkexecDirent {
    // The fields must match the kernel's layout exactly, because the raw buffer is read through
    // this type. The name starts at offset 19 (8 + 8 + 2 + 1) and runs on past the declared single
    // element to its terminator, so sizeof this struct is no guide to the length of a record;
    // reclen is.
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

/* Closes the descriptors the process has open, as listed in
   /proc/self/fd, except 0-2 and the kept ones. The listing is read with
   the raw system call into a stack buffer: a directory stream would
   allocate, and another thread may have held the allocator's lock at
   fork. Returns false when the listing could not be opened or read. */
bool forkexec_close_listed(const int *keep, Tal_ssize_t n) {
    int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return false;
    }
    // The alignment suits the 8-byte fields of ForkexecDirent, which is laid directly over this
    // buffer.
    alignas(8) char buffer[4096];
    bool complete = true;
    for (;;) {
        long got = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            complete = false;
            break;
        }
        // One call returns several records of varying length packed together. The offset moves on
        // by reclen before the entry is examined, and the outer loop asks for more until the
        // kernel returns 0.
        for (long at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const ForkexecDirent *>(buffer + at);
            at += entry->reclen;
            int fd;
            // The listing includes the descriptor that is reading it. Closing that one here would
            // make the next getdents64 call fail, so it is left for the close after the loop.
            if (forkexec_parse_fd(entry->name, &fd) && fd > 2 && fd != dir && !forkexec_is_kept(fd, keep, n)) {
                close(fd);
            }
        }
    }
    close(dir);
    return complete;
}

// Prefers the listing, which costs one close per open descriptor, and falls back to ranges up to
// the limit. The fallback may run after a listing that failed midway; descriptors closed by then
// are simply covered again.
void forkexec_close_open_fds(const int *keep, Tal_ssize_t n) {
    if (!forkexec_close_listed(keep, n)) {
        forkexec_close_ranges(keep, n);
    }
}

// Drops empty text, such as the blank message sent after a failed exec. The result of the write is
// ignored because the child has no other channel on which to report a failure.
void forkexec_write(int fd, const char *text, size_t len) {
    if (len > 0) {
        (void)_Tal_write_noraise(fd, text, len);
    }
}

/* The error report on the error pipe; no terminator follows. */
void forkexec_report(int fd, int err, const char *message) {
    if (err != 0) {
        // Digits are filled in from the end of the buffer, lowest first, because no formatting
        // function may be used here. For err 36 (0x24), '4' goes to hex[7] and '2' to hex[6], and
        // the text sent starts at hex + 6 with length 2. Eight places hold any 32-bit value.
        char hex[8];
        int digits = 0;
        unsigned int value = (unsigned int)err;
        do {
            hex[sizeof hex - 1 - digits++] = Tal_hexdigits[value & 0xf];
            value >>= 4;
        } while (value != 0 && digits < (int)sizeof hex);
        forkexec_write(fd, "OSError:", 8);
        forkexec_write(fd, hex + sizeof hex - digits, (size_t)digits);
        forkexec_write(fd, ":", 1);
    } else {
        forkexec_write(fd, "SubprocessError:0:", 18);
    }
    forkexec_write(fd, message, std::strlen(message));
}

/* Moves fd to a new, higher, non-inheritable descriptor, so that the
   dup2 calls onto 0, 1 and 2 cannot overwrite it. */
bool forkexec_move_up(int *fd) {
    // dup returns the lowest free number, so one call may still land on a standard descriptor. The
    // original is left open, which is what makes a repeated call go on to a different number.
    int moved = dup(*fd);
    if (moved < 0 || _Tal_set_inheritable_async_safe(moved, 0, nullptr) < 0) {
        return false;
    }
    *fd = moved;
    return true;
}

/* Puts fd on the standard descriptor target; -1 leaves it alone. */
bool forkexec_install(int fd, int target) {
    // dup2 onto the same number does nothing and would leave a close-on-exec flag set, so the
    // stream would vanish at exec; the flag is cleared explicitly instead. In the other case dup2
    // itself yields an inheritable copy.
    if (fd == target) {
        return _Tal_set_inheritable_async_safe(target, 1, nullptr) == 0;
    }
    return fd == -1 || dup2(fd, target) >= 0;
}

/* Runs in the child; returns only after writing a report. */
void run_child_side(ChildPlan p) {
    const char *message = "noexec";
    int err = 0;
    // errpipe_write is left out so that its close-on-exec flag is not cleared. If it were
    // inherited, the new program would hold the pipe open, and a parent reading until end of file
    // would not learn that exec had succeeded.
    for (Tal_ssize_t i = 0; i < p.keep_count; i++) {
        if (p.keep[i] != p.errpipe_write && _Tal_set_inheritable_async_safe(p.keep[i], 1, nullptr) < 0) {
            goto failed;
        }
    }
    // These ends belong to the parent. A child that kept p2cwrite would itself hold a writer on
    // its own input pipe and would not see end of file there while that stayed open.
    if ((p.p2cwrite != -1 && close(p.p2cwrite) < 0) || (p.c2pread != -1 && close(p.c2pread) < 0) ||
        (p.errread != -1 && close(p.errread) < 0) || close(p.errpipe_read) < 0) {
        goto failed;
    }
    // The installs below run in the order 0, 1, 2, so a source numbered lower than its target has
    // to be moved first. With p2cread 5 and c2pwrite 0, dup2(5, 0) would otherwise destroy the
    // output pipe before it was copied to 1.
    if (p.c2pwrite == 0 && !forkexec_move_up(&p.c2pwrite)) {
        goto failed;
    }
    // This has to loop: with errwrite 0 and descriptor 1 free, the first dup returns 1, which the
    // install of c2pwrite would overwrite, so a second dup is needed to get to 2 or above.
    while (p.errwrite == 0 || p.errwrite == 1) {
        if (!forkexec_move_up(&p.errwrite)) {
            goto failed;
        }
    }
    if (!forkexec_install(p.p2cread, 0) || !forkexec_install(p.c2pwrite, 1) || !forkexec_install(p.errwrite, 2)) {
        goto failed;
    }
    // Happens before the exec attempts, so relative candidate paths are resolved against the new
    // directory, and before the identity changes, so access is checked with the original user. The
    // distinct message lets the parent attribute the error to the directory and not to the
    // program.
    if (p.cwd != nullptr && chdir(p.cwd) < 0) {
        message = "noexec:chdir";
        goto failed;
    }
    if (p.child_umask >= 0) {
        umask((mode_t)p.child_umask);
    }
    if (p.restore_signals) {
        _Tal_RestoreSignals();
    }
    // Groups come first, then gid, then uid, because giving up a privileged uid would normally
    // take away the right to change the other two. Setting both the real and the effective id
    // leaves neither at its old value. A group_count of 0 does call setgroups and empties the
    // list.
    if ((p.call_setsid && setsid() < 0) || (p.pgid_to_set >= 0 && setpgid(0, p.pgid_to_set) < 0) ||
        (p.group_count >= 0 && setgroups((size_t)p.group_count, p.groups) < 0) ||
        (p.gid != (gid_t)-1 && setregid(p.gid, p.gid) < 0) || (p.uid != (uid_t)-1 && setreuid(p.uid, p.uid) < 0)) {
        goto failed;
    }
    // The callable runs under the final identity and directory, with the standard descriptors
    // already in place. If it raises, only a fixed text is sent, with error number 0, and the
    // exception itself does not reach the parent.
    if (p.preexec_fn != nullptr && p.preexec_args != nullptr) {
        TalObject *result = TalObject_Call(p.preexec_fn, p.preexec_args, nullptr);
        if (result == nullptr) {
            forkexec_report(p.errpipe_write, 0, "Exception occurred in preexec_fn.");
            return;
        }
        Tal_DECREF(result);
    }
    // Done after preexec_fn so that descriptors opened by it are closed as well. errpipe_write has
    // to be among the kept ones, or a failed exec below could not be reported.
    if (p.close_fds) {
        forkexec_close_open_fds(p.keep, p.keep_count);
    }
    {
        // The braces give saved a scope of its own, because C++ forbids the earlier jumps to
        // failed from passing over an initialized variable in the same scope.
        int saved = 0;
        for (char *const *path = p.exec_array; *path != nullptr; ++path) {
            if (p.envp != nullptr) {
                execve(*path, p.argv, p.envp);
            } else {
                execv(*path, p.argv);
            }
            // A missing file is expected while searching candidates, so the first more telling
            // error is remembered. If three paths fail with ENOENT, EACCES and ENOENT, EACCES (13)
            // is reported, as "OSError:d:". When all of them are missing, errno from the last
            // attempt stands.
            if (errno != ENOENT && errno != ENOTDIR && saved == 0) {
                saved = errno;
            }
        }
        if (saved != 0) {
            errno = saved;
        }
        // An empty message tells the parent that every setup step succeeded and that exec itself
        // failed.
        message = "";
    }
failed:
    // errno is read before the report, whose writes could change it. A failed exec loop also falls
    // through to here.
    err = errno;
    forkexec_report(p.errpipe_write, err, message);
}

/* ------------------------------------------------------- parent side */

/* The objects and arrays one call owns; released on every path. */
struct ForkExecCall {
    // Null defaults mean that the destructor can run after any partial setup. groups comes from
    // the raw allocator and the other arrays from the object allocator, so each must go back to
    // its own.
    char **exec_array = nullptr;
    char **argv = nullptr;
    char **envp = nullptr;
    TalObject *fast_args = nullptr;
    TalObject *converted_args = nullptr;
    TalObject *cwd_bytes = nullptr;
    gid_t *groups = nullptr;
    int *keep = nullptr;
    TalObject *preexec_args = nullptr;
    // Set only when the collector was running beforehand, so a caller that had switched it off
    // finds it still off.
    bool reenable_gc = false;

    ForkExecCall() = default;
    ForkExecCall(const ForkExecCall &) = delete;
    ForkExecCall &operator=(const ForkExecCall &) = delete;
    // Runs only in the parent: the child ends in exec or _exit, and neither unwinds the stack.
    ~ForkExecCall() {
        TalMem_RawFree(groups);
        Tal_XDECREF(cwd_bytes);
        forkexec_free_array(envp);
        Tal_XDECREF(converted_args);
        Tal_XDECREF(fast_args);
        forkexec_free_array(argv);
        forkexec_free_array(exec_array);
        TalMem_Free(keep);
        if (reenable_gc) {
            TalGC_Enable();
        }
        Tal_XDECREF(preexec_args);
    }
};

// -1 is both a legitimate value, used for absent pipe ends, and the conversion's error result, so
// the pending exception decides between them.
bool forkexec_int(TalObject *arg, int *out) {
    *out = TalLong_AsInt(arg);
    return *out != -1 || !TalErr_Occurred();
}

// A truth test can itself raise; out is then false and the return value tells the caller to stop.
bool forkexec_truth(TalObject *arg, bool *out) {
    int truth = TalObject_IsTrue(arg);
    *out = truth > 0;
    return truth >= 0;
}

/* pass_fds must be strictly ascending ints in 0..INT_MAX. */
bool forkexec_check_keep(TalObject *fds) {
    // Starting at -1 lets 0 be the first entry. (3, 5, 9) passes, while (3, 5, 5) and (5, 3) fail.
    // Items that are not ints become -1, and conversion errors are cleared, so all bad input gives
    // the same ValueError.
    long previous = -1;
    for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(fds); i++) {
        TalObject *item = TalTuple_GET_ITEM(fds, i);
        long fd = TalLong_Check(item) ? TalLong_AsLong(item) : -1;
        if (fd == -1 && TalErr_Occurred()) {
            TalErr_Clear();
        }
        if (fd < 0 || fd <= previous || fd > INT_MAX) {
            TalErr_SetString(TalExc_ValueError, "bad value(s) in fds_to_keep");
            return false;
        }
        previous = fd;
    }
    return true;
}

/* The argument vector from args, copied first into a tuple of bytes so
   that the sequence cannot change under the conversion. */
bool forkexec_build_argv(ForkExecCall &call, TalObject *args) {
    call.fast_args = TalSequence_Fast(args, "argv must be a tuple");
    if (call.fast_args == nullptr) {
        return false;
    }
    Tal_ssize_t n = TalSequence_Fast_GET_SIZE(call.fast_args);
    call.converted_args = TalTuple_New(n);
    if (call.converted_args == nullptr) {
        return false;
    }
    for (Tal_ssize_t i = 0; i < n; i++) {
        // Converting an item can run Python code through a path object's __fspath__, and that code
        // may resize a list being read here. The length is checked before each access so that the
        // index stays valid.
        if (TalSequence_Fast_GET_SIZE(call.fast_args) != n) {
            TalErr_SetString(TalExc_RuntimeError, "args changed during iteration");
            return false;
        }
        TalObject *bytes = nullptr;
        if (!TalUnicode_FSConverter(TalSequence_Fast_GET_ITEM(call.fast_args, i), &bytes)) {
            return false;
        }
        TalTuple_SET_ITEM(call.converted_args, i, bytes);
    }
    call.argv = forkexec_cstring_array(call.converted_args);
    Tal_CLEAR(call.converted_args);
    Tal_CLEAR(call.fast_args);
    return call.argv != nullptr;
}

/* Supplementary groups: -2 for None, else the converted list. */
bool forkexec_build_groups(ForkExecCall &call, TalObject *list, Tal_ssize_t *count) {
    *count = -2;
    if (list == Tal_None) {
        return true;
    }
    if (!TalList_Check(list)) {
        TalErr_SetString(TalExc_TypeError, "setgroups argument must be a list");
        return false;
    }
    Tal_ssize_t n = TalList_Size(list);
    if (n < 0) {
        return false;
    }
    if (n > kMaxExtraGroups) {
        TalErr_SetString(TalExc_ValueError, "too many extra_groups");
        return false;
    }
    *count = n;
    // count is already 0 here while groups stays null. That pair asks the child to drop all
    // supplementary groups, unlike -2, which leaves them alone.
    if (n == 0) {
        return true;
    }
    call.groups = static_cast<gid_t *>(TalMem_RawMalloc((size_t)n * sizeof(gid_t)));
    if (call.groups == nullptr) {
        TalErr_SetString(TalExc_MemoryError, "failed to allocate memory for group list");
        return false;
    }
    for (Tal_ssize_t i = 0; i < n; i++) {
        // Takes a counted reference, so the item stays alive through its conversion even if the
        // list is changed meanwhile; hence the release on both paths.
        TalObject *item = TalList_GetItemRef(list, i);
        if (item == nullptr) {
            return false;
        }
        if (!TalLong_Check(item)) {
            Tal_DECREF(item);
            TalErr_SetString(TalExc_TypeError, "extra_groups must be integers");
            return false;
        }
        int ok = _Tal_Gid_Converter(item, &call.groups[i]);
        Tal_DECREF(item);
        if (!ok) {
            TalErr_SetString(TalExc_ValueError, "invalid group id");
            return false;
        }
    }
    return true;
}

bool forkexec_build_keep(ForkExecCall &call, TalObject *fds) {
    Tal_ssize_t n = TalTuple_GET_SIZE(fds);
    // At least one slot is requested, so an empty tuple does not depend on what a zero-sized
    // allocation returns.
    call.keep = static_cast<int *>(TalMem_Malloc((size_t)(n > 0 ? n : 1) * sizeof(int)));
    if (call.keep == nullptr) {
        TalErr_SetString(TalExc_MemoryError, "failed to malloc c_fds_to_keep");
        return false;
    }
    for (Tal_ssize_t i = 0; i < n; i++) {
        long fd = TalLong_AsLong(TalTuple_GET_ITEM(fds, i));
        if (fd == -1 && TalErr_Occurred()) {
            return false;
        }
        if (fd < 0 || fd > INT_MAX) {
            TalErr_SetString(TalExc_ValueError, "fd out of range in fds_to_keep.");
            return false;
        }
        call.keep[i] = (int)fd;
    }
    return true;
}

/* Forks; the child never returns from here. The pid, or -1 with OSError. */
pid_t spawn_child(ForkExecCall &call, ChildPlan &plan) {
    // The fork hooks are used only when Python code will run in the child; otherwise the child
    // does not need a repaired runtime. The tuple is created before TalOS_BeforeFork so that
    // running out of memory cannot leave that call without its matching one.
    if (plan.preexec_fn != nullptr) {
        call.preexec_args = TalTuple_New(0);
        if (call.preexec_args == nullptr) {
            return -1;
        }
        plan.preexec_args = call.preexec_args;
        TalOS_BeforeFork();
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (plan.preexec_fn != nullptr) {
            TalOS_AfterFork_Child();
        }
        run_child_side(plan);
        _exit(255);
    }
    // The hook that follows may change errno, so the fork's own error is kept here and restored
    // before the exception is built. The parent hook runs even when fork failed, to balance
    // TalOS_BeforeFork.
    int saved = pid == -1 ? errno : 0;
    if (plan.preexec_fn != nullptr) {
        TalOS_AfterFork_Parent();
    }
    // The child has its own copy by now. Clearing the pointer stops the destructor from freeing
    // the list again, and plan.keep must not be read in the parent after this.
    TalMem_Free(call.keep);
    call.keep = nullptr;
    if (pid == -1 && saved != 0) {
        errno = saved;
        TalErr_SetFromErrno(TalExc_OSError);
    }
    return pid;
}

// Works in stages: check and convert the plain arguments, build the owned arrays, announce the
// audit event, then fork. Everything that can raise is settled in the parent before the fork,
// since an exception in the child could not reach the caller.
TalObject *forkexec_fork_exec(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("fork_exec", nargs, 22, 22) || _TalInterpreterState_CheckExec() < 0) {
        return nullptr;
    }
    TalObject *process_args = args[0];
    TalObject *executable_list = args[1];
    TalObject *fds_to_keep = args[3];
    TalObject *cwd_obj = args[4];
    TalObject *env_list = args[5];
    TalObject *gid_obj = args[17];
    TalObject *extra_groups = args[18];
    TalObject *uid_obj = args[19];
    TalObject *preexec_fn = args[21];

    ChildPlan plan{};
    if (!forkexec_truth(args[2], &plan.close_fds)) {
        return nullptr;
    }
    if (!TalTuple_Check(fds_to_keep)) {
        _TalArg_BadArgument("fork_exec", "argument 4", "tuple", fds_to_keep);
        return nullptr;
    }
    // The order must match positions 6 to 13 of the argument list; i = 7, for example, reads
    // args[13] into errpipe_write.
    int *pipe_ends[] = {&plan.p2cread, &plan.p2cwrite, &plan.c2pread,      &plan.c2pwrite,
                        &plan.errread, &plan.errwrite, &plan.errpipe_read, &plan.errpipe_write};
    for (int i = 0; i < 8; i++) {
        if (!forkexec_int(args[6 + i], pipe_ends[i])) {
            return nullptr;
        }
    }
    if (!forkexec_truth(args[14], &plan.restore_signals) || !forkexec_truth(args[15], &plan.call_setsid) ||
        !forkexec_int(args[16], &plan.pgid_to_set) || !forkexec_int(args[20], &plan.child_umask)) {
        return nullptr;
    }

    if (preexec_fn != Tal_None) {
        TalInterpreterState *interp = TalInterpreterState_Get();
        if (_Tal_IsInterpreterFinalizing(interp)) {
            TalErr_SetString(TalExc_TalvoFinalizationError, "preexec_fn not supported at interpreter shutdown");
            return nullptr;
        }
        if (interp != TalInterpreterState_Main()) {
            TalErr_SetString(TalExc_RuntimeError, "preexec_fn not supported within subinterpreters");
            return nullptr;
        }
        plan.preexec_fn = preexec_fn;
    }
    // Descriptors 0 to 2 may be overwritten when the child installs its streams, and an error pipe
    // located there would be lost.
    if (plan.close_fds && plan.errpipe_write < 3) {
        TalErr_SetString(TalExc_ValueError, "errpipe_write must be >= 3");
        return nullptr;
    }
    if (!forkexec_check_keep(fds_to_keep)) {
        return nullptr;
    }

    // Declared after the simple checks, which have nothing to release; each return from here on
    // cleans up through its destructor.
    ForkExecCall call;
    // Keeps automatic collection from running between here and the fork, and in the child while
    // preexec_fn runs, as the child inherits the disabled state.
    if (preexec_fn != Tal_None) {
        call.reenable_gc = TalGC_Disable() != 0;
    }
    if ((call.exec_array = forkexec_cstring_array(executable_list)) == nullptr) {
        return nullptr;
    }
    if (process_args != Tal_None && !forkexec_build_argv(call, process_args)) {
        return nullptr;
    }
    if (env_list != Tal_None && (call.envp = forkexec_cstring_array(env_list)) == nullptr) {
        return nullptr;
    }
    if (cwd_obj != Tal_None) {
        if (!TalUnicode_FSConverter(cwd_obj, &call.cwd_bytes)) {
            return nullptr;
        }
        plan.cwd = TalBytes_AsString(call.cwd_bytes);
    }
    if (!forkexec_build_groups(call, extra_groups, &plan.group_count)) {
        return nullptr;
    }
    plan.groups = call.groups;
    plan.gid = (gid_t)-1;
    plan.uid = (uid_t)-1;
    if ((gid_obj != Tal_None && !_Tal_Gid_Converter(gid_obj, &plan.gid)) ||
        (uid_obj != Tal_None && !_Tal_Uid_Converter(uid_obj, &plan.uid))) {
        return nullptr;
    }
    if (!forkexec_build_keep(call, fds_to_keep)) {
        return nullptr;
    }
    plan.keep = call.keep;
    plan.keep_count = TalTuple_GET_SIZE(fds_to_keep);
    // Hooks get the caller's original objects, while the child uses the copies made above, so a
    // hook that alters a list does not change what is run. An exception from a hook cancels the
    // call before any process exists.
    if (TalSys_Audit("_forkexec.fork_exec", "OOO", executable_list, process_args, env_list) < 0) {
        return nullptr;
    }
    plan.exec_array = call.exec_array;
    plan.argv = call.argv;
    plan.envp = call.envp;

    pid_t pid = spawn_child(call, plan);
    if (pid == -1) {
        return nullptr;
    }
    return TalLong_FromLong((long)pid);
}

TalMethodDef forkexec_methods[] = {
    {"fork_exec", _TalCFunction_CAST(forkexec_fork_exec), METH_FASTCALL,
     "fork_exec($module, args, executable_list, close_fds, pass_fds, cwd,\n"
     "          env, p2cread, p2cwrite, c2pread, c2pwrite, errread,\n"
     "          errwrite, errpipe_read, errpipe_write, restore_signals,\n"
     "          call_setsid, pgid_to_set, gid, extra_groups, uid,\n"
     "          child_umask, preexec_fn, /)\n"
     "--\n"
     "\n"
     "Spawn a fresh new child process.\n"
     "\n"
     "Fork a child process, close the parent's descriptors in it as\n"
     "appropriate, duplicate the few that the child needs, then exec the\n"
     "program.\n"
     "\n"
     "If close_fds is true, descriptors 3 and up are closed in the child,\n"
     "except those listed in the sorted tuple pass_fds.\n"
     "\n"
     "preexec_fn, if given, is called in the child just before descriptors\n"
     "are closed and the program is run. Calling it is not safe in a\n"
     "program that uses threads.\n"
     "\n"
     "An error in the child before exec is serialized and written to the\n"
     "errpipe_write descriptor for the parent to read.\n"
     "\n"
     "Returns: the child's process id.\n"
     "\n"
     "Raises only for an error in the parent process."},
    {nullptr, nullptr, 0, nullptr},
};

// The module can declare support for separate interpreters and for running without the GIL because
// each call keeps its working data in a ForkExecCall and a ChildPlan on its own stack.
TalModuleDef_Slot forkexec_slots[] = {
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef forkexec_module = {
    TalModuleDef_HEAD_INIT,
    "_forkexec",
    "A POSIX helper for the subprocess module.",
    0,
    forkexec_methods,
    forkexec_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

TAL_MODINIT_FUNC TalInit__forkexec(void) { return TalModuleDef_Init(&forkexec_module); }
