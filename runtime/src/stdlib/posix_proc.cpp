/* posix: processes and the system. Identity, signals to processes, fork,
   exec, waiting and the wait-status helpers, system(), the environment
   (putenv/unsetenv), strerror, uname, times, cpu_count, sysconf and
   urandom. Part of the posix module (posix.cpp); built into libtalvo3.14. */
#include "stdlib/posix_impl.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/times.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Turns C library calls into module functions: arguments are parsed into C values, the call is
// made, and the result comes back as a new object, or null with an exception set, often by
// posix_error() from errno. The waiting functions go through posix_blocking(), so other threads
// run meanwhile and signal handlers get their turn. Per-module data, namely the two result types
// and the fork hook lists, sits in PosixModuleState; posix_proc_init() must fill in the types
// before uname() or times() is called. Hooks stored by register_at_fork() are run by fork(), on
// both sides of the C call.
TalStructSequence_Field posix_uname_fields[] = {
    {"sysname", "operating system name"},    {"nodename", "name of machine on network"},
    {"release", "operating system release"}, {"version", "operating system version"},
    {"machine", "hardware identifier"},      {nullptr, nullptr},
};
// The 5 is the count of fields before the null entry. It has to agree with the table and with the
// loop in posix_uname(), which sets items 0 to 4 by position.
TalStructSequence_Desc posix_uname_desc = {
    "posix.uname_result", "uname_result: the result of os.uname(), naming the system.", posix_uname_fields, 5};

// The order is a contract with posix_times(), whose values array is copied in by index. Moving a
// row here without moving the value there would put a number under the wrong name.
TalStructSequence_Field posix_times_fields[] = {
    {"user", "user time"},
    {"system", "system time"},
    {"children_user", "user time of children"},
    {"children_system", "system time of children"},
    {"elapsed", "elapsed time since an arbitrary point in the past"},
    {nullptr, nullptr},
};
TalStructSequence_Desc posix_times_desc = {
    "posix.times_result", "times_result: the process times of os.times(), in seconds.", posix_times_fields, 5};

/* ---- identity ----------------------------------------------------------- */

TalObject *posix_getpid(TalObject *, TalObject *) { return TalLong_FromLong(getpid()); }
TalObject *posix_getppid(TalObject *, TalObject *) { return TalLong_FromLong(getppid()); }
// User and group ids go through the unsigned constructor, unlike process ids, so an id above
// 2147483647 stays positive even where long has 32 bits.
TalObject *posix_getuid(TalObject *, TalObject *) { return TalLong_FromUnsignedLong(getuid()); }
TalObject *posix_geteuid(TalObject *, TalObject *) { return TalLong_FromUnsignedLong(geteuid()); }
TalObject *posix_getgid(TalObject *, TalObject *) { return TalLong_FromUnsignedLong(getgid()); }
TalObject *posix_getegid(TalObject *, TalObject *) { return TalLong_FromUnsignedLong(getegid()); }
TalObject *posix_getpgrp(TalObject *, TalObject *) { return TalLong_FromLong(getpgrp()); }

TalObject *posix_getgroups(TalObject *, TalObject *) {
    // A size of 0 asks only for the number of groups and writes nothing, which gives the size for
    // the buffer below.
    int count = getgroups(0, nullptr);
    if (count < 0) {
        return posix_error();
    }
    // The extra slot keeps the size passed to the second call above zero. With no groups, a size
    // of 0 would be another counting request. It also leaves room for one group added between the
    // two calls; if more were added, the second call fails and its errno is reported.
    std::vector<gid_t> groups((size_t)count + 1);
    count = getgroups(count + 1, groups.data());
    if (count < 0) {
        return posix_error();
    }
    // The second count sizes the list, since the group set may have changed since the first call.
    TalObject *list = TalList_New(count);
    if (list == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < count; i++) {
        TalObject *item = TalLong_FromUnsignedLong(groups[(size_t)i]);
        if (item == nullptr) {
            Tal_DECREF(list);
            return nullptr;
        }
        // The list takes over the reference to item, so there is no release here, and dropping the
        // list on a later failure releases the items already stored.
        TalList_SET_ITEM(list, i, item);
    }
    return list;
}

TalObject *posix_getpgid(TalObject *, TalObject *args) {
    int pid;
    if (!TalArg_ParseTuple(args, "i:getpgid", &pid)) {
        return nullptr;
    }
    pid_t group = getpgid(pid);
    // A pid of 0 asks for the group of the calling process. The result is tested before
    // conversion, so -1 becomes an OSError and is not returned as a number.
    return group < 0 ? posix_error() : TalLong_FromLong(group);
}

// The call fails with EPERM when the caller already leads a process group, which is why programs
// commonly fork first and call it in the child.
TalObject *posix_setsid(TalObject *, TalObject *) { return setsid() < 0 ? posix_error() : Tal_NewRef(Tal_None); }

/* ---- signals to processes ----------------------------------------------- */

TalObject *posix_send_signal(TalObject *args, const char *format, int (*send)(pid_t, int)) {
    // Shared body of kill() and killpg(), which differ only in the parse format and the C function
    // passed as send. The meaning of pid, including zero and negative values, is left to that
    // function.
    int pid, sig;
    if (!TalArg_ParseTuple(args, format, &pid, &sig)) {
        return nullptr;
    }
    if (send(pid, sig) < 0) {
        return posix_error();
    }
    /* A signal sent to this process runs its handler before the call returns. */
    if (TalErr_CheckSignals() < 0) {
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

TalObject *posix_kill(TalObject *, TalObject *args) { return posix_send_signal(args, "ii:kill", kill); }
TalObject *posix_killpg(TalObject *, TalObject *args) { return posix_send_signal(args, "ii:killpg", killpg); }

/* ---- fork and exec ------------------------------------------------------ */

/* Callables of register_at_fork(): run before a fork (last registered
   first) and after it in the parent or the child (in registration order).
   Their exceptions are reported as unraisable and do not stop the fork. */
enum { POSIX_HOOK_BEFORE, POSIX_HOOK_PARENT, POSIX_HOOK_CHILD };

// Runs one hook list of this module instance. The count is read once, so a hook appended by a
// running hook waits for the next fork. With three hooks, reverse visits indexes 2, 1, 0 and the
// forward pass 0, 1, 2. A failing hook is reported and the loop goes on, so no exception is left
// for the caller to handle.
void posix_run_fork_hooks(TalObject *module, int which, bool reverse) {
    TalObject *hooks = posix_state(module)->fork_hooks[which];
    if (hooks == nullptr) {
        return;
    }
    Tal_INCREF(hooks); /* a hook may register more */
    Tal_ssize_t count = TalList_GET_SIZE(hooks);
    for (Tal_ssize_t i = 0; i < count; i++) {
        TalObject *hook = TalList_GET_ITEM(hooks, reverse ? count - 1 - i : i);
        // The list lends its item, so a reference is held for the call and for the error report
        // that may name the hook afterwards.
        Tal_INCREF(hook);
        TalObject *result = TalObject_CallNoArgs(hook);
        if (result == nullptr) {
            TalErr_FormatUnraisable("Exception ignored in fork hook %R", hook);
        }
        Tal_XDECREF(result);
        Tal_DECREF(hook);
    }
    Tal_DECREF(hooks);
}

TalObject *posix_register_at_fork(TalObject *module, TalObject *args, TalObject *kwargs) {
    static char *const keywords[] = {(char *)"before", (char *)"after_in_parent", (char *)"after_in_child",
                                     nullptr};
    /* In the order of the hook lists. */
    static const char *const names[] = {"before", "after_in_parent", "after_in_child"};
    // These stay borrowed from the call's arguments; the lists take their own references when a
    // callable is appended. Slot numbers match names and the POSIX_HOOK values, so one index
    // serves all three.
    TalObject *given[3] = {nullptr, nullptr, nullptr};
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|$OOO:register_at_fork", keywords, &given[0], &given[1],
                                      &given[2])) {
        return nullptr;
    }
    bool any = false;
    // All arguments are checked before any is stored, so a call with a valid before and a
    // non-callable after_in_child registers nothing. None counts as not given, hence passing only
    // None ends in the error about a missing argument.
    for (int which = 0; which < 3; which++) {
        if (given[which] == nullptr || given[which] == Tal_None) {
            given[which] = nullptr;
            continue;
        }
        if (!TalCallable_Check(given[which])) {
            TalErr_Format(TalExc_TypeError, "'%s' must be callable, not %.200s", names[which],
                          Tal_TYPE(given[which])->tp_name);
            return nullptr;
        }
        any = true;
    }
    if (!any) {
        TalErr_SetString(TalExc_TypeError, "At least one argument is required.");
        return nullptr;
    }
    for (int which = 0; which < 3; which++) {
        if (given[which] == nullptr) {
            continue;
        }
        TalObject **hooks = posix_state(module)->fork_hooks;
        // A hook list is created at its first registration. Until then the slot is null, which
        // posix_run_fork_hooks() takes as nothing to run.
        if (hooks[which] == nullptr && (hooks[which] = TalList_New(0)) == nullptr) {
            return nullptr;
        }
        if (TalList_Append(hooks[which], given[which]) < 0) {
            return nullptr;
        }
    }
    return Tal_NewRef(Tal_None);
}

TalObject *posix_fork(TalObject *module, TalObject *) {
    // Both checks come before the hooks, so a refused fork has run no callable and needs nothing
    // undone.
    if (_TalInterpreterState_CheckFork() < 0 || TalSys_Audit("os.fork", nullptr) < 0) {
        return nullptr;
    }
    posix_run_fork_hooks(module, POSIX_HOOK_BEFORE, true);
    TalOS_BeforeFork();
    pid_t pid = fork();
    // The runtime calls and hooks below may change errno, so the value left by fork() is kept for
    // the error report.
    int err = errno;
    // The runtime's own state is put in order before hooks run, since they execute ordinary
    // runtime code. The other branch also covers a pid of -1: the before hooks and
    // TalOS_BeforeFork() have already run, so a failed fork still gets the parent's matching steps
    // before its error is raised.
    if (pid == 0) {
        TalOS_AfterFork_Child();
        posix_run_fork_hooks(module, POSIX_HOOK_CHILD, false);
    } else {
        TalOS_AfterFork_Parent();
        posix_run_fork_hooks(module, POSIX_HOOK_PARENT, false);
    }
    if (pid < 0) {
        errno = err;
        return posix_error();
    }
    return TalLong_FromLong(pid);
}

/* A NULL-terminated array of C strings over encoded path-like items; the
   bytes objects stay alive as long as the holder. */
struct PosixStrings {
    // Each entry of pointers aims into the bytes object at the same index in owned. Growing either
    // vector moves only the pointers to the objects, not the text, so earlier entries stay valid.
    std::vector<TalObject *> owned;
    std::vector<char *> pointers;
    // Gives back the references collected so far, which also covers a fill that stopped halfway.
    // Hand the holder on by pointer, as the fill functions do, because a copy would release the
    // same references again.
    ~PosixStrings() {
        for (TalObject *o : owned) {
            Tal_DECREF(o);
        }
    }
    bool add(TalObject *item) {
        TalObject *bytes = nullptr;
        if (!TalUnicode_FSConverter(item, &bytes)) {
            return false;
        }
        owned.push_back(bytes);
        pointers.push_back(TalBytes_AS_STRING(bytes));
        return true;
    }
    // Call this once, after the last entry is added. A later add() would land behind the null,
    // where exec does not look, and could move the array that was returned.
    char **terminated() {
        pointers.push_back(nullptr);
        return pointers.data();
    }
};

// Encodes argv into out in order. On false an exception is set and out may hold some of the items,
// which its destructor releases.
bool posix_fill_argv(TalObject *argv, const char *function, PosixStrings *out) {
    if (!TalList_Check(argv) && !TalTuple_Check(argv)) {
        TalErr_Format(TalExc_TypeError, "%s() arg 2 must be a tuple or list", function);
        return false;
    }
    Tal_ssize_t count = TalSequence_Size(argv);
    if (count < 1) {
        TalErr_Format(TalExc_ValueError, "%s() arg 2 must not be empty", function);
        return false;
    }
    for (Tal_ssize_t i = 0; i < count; i++) {
        TalObject *item = TalSequence_GetItem(argv, i);
        if (item == nullptr) {
            return false;
        }
        bool ok = out->add(item);
        Tal_DECREF(item);
        if (!ok) {
            return false;
        }
    }
    // Reading entry 0 is valid because the count was at least 1 and each item added one pointer.
    // Only the first argument has to be non-empty: ["", "x"] is refused, ["x", ""] passes.
    if (out->pointers[0][0] == '\0') {
        TalErr_Format(TalExc_ValueError, "%s() arg 2 first element cannot be empty", function);
        return false;
    }
    return true;
}

/* "NAME=VALUE" entries of a mapping. */
bool posix_fill_env(TalObject *env, PosixStrings *out) {
    if (!TalMapping_Check(env)) {
        TalErr_SetString(TalExc_TypeError, "env must be a mapping object");
        return false;
    }
    TalObject *items = TalMapping_Items(env);
    if (items == nullptr) {
        return false;
    }
    bool ok = true;
    // The ok flag ends the loop after a failure in the body, so that items is released at a single
    // place below.
    for (Tal_ssize_t i = 0; ok && i < TalList_GET_SIZE(items); i++) {
        TalObject *pair = TalList_GET_ITEM(items, i);
        TalObject *key = nullptr, *value = nullptr;
        if (!TalTuple_Check(pair) || TalTuple_GET_SIZE(pair) != 2) {
            TalErr_SetString(TalExc_TypeError, "env.items() must return (key, value) pairs");
            ok = false;
            break;
        }
        if (!TalUnicode_FSConverter(TalTuple_GET_ITEM(pair, 0), &key)) {
            ok = false;
            break;
        }
        if (!TalUnicode_FSConverter(TalTuple_GET_ITEM(pair, 1), &value)) {
            Tal_DECREF(key);
            ok = false;
            break;
        }
        const char *k = TalBytes_AS_STRING(key);
        // The emptiness test must come first, as k + 1 would lie past the terminator of an empty
        // name. The search starts at the second character, so "=A" is accepted while "A=B" is
        // refused; posix_env_name() is stricter and refuses both.
        if (k[0] == '\0' || std::strchr(k + 1, '=') != nullptr) {
            TalErr_SetString(TalExc_ValueError, "illegal environment variable name");
            ok = false;
        } else {
            // Key "LANG" with value "C" becomes "LANG=C". The joined text gets a bytes object of
            // its own, so key and value can be released at the end of each round.
            std::string entry = std::string(k) + "=" + TalBytes_AS_STRING(value);
            TalObject *joined = TalBytes_FromStringAndSize(entry.data(), (Tal_ssize_t)entry.size());
            if (joined == nullptr) {
                ok = false;
            } else {
                out->owned.push_back(joined);
                out->pointers.push_back(TalBytes_AS_STRING(joined));
            }
        }
        Tal_DECREF(key);
        Tal_DECREF(value);
    }
    Tal_DECREF(items);
    return ok;
}

// Common path of execv() and execve(): permission check, parsing, building the C arrays, audit,
// then the call. Everything that can raise happens before the exec, because success replaces the
// process and nothing after it runs.
TalObject *posix_exec_common(TalObject *args, TalObject *kwargs, bool with_env) {
    static char *const kw_v[] = {(char *)"path", (char *)"argv", nullptr};
    static char *const kw_ve[] = {(char *)"path", (char *)"argv", (char *)"env", nullptr};
    const char *function = with_env ? "execve" : "execv";
    if (_TalInterpreterState_CheckExec() < 0) {
        return nullptr;
    }
    PosixPath path;
    path.function = function;
    TalObject *argv = nullptr, *env = nullptr;
    // Declared before parsing so that the encoded path is released on every later return,
    // including a parse that fails after the path was converted.
    PosixPathGuard guard(&path);
    if (with_env
            ? !TalArg_ParseTupleAndKeywords(args, kwargs, "O&OO:execve", kw_ve, posix_path_converter, &path, &argv,
                                            &env)
            : !TalArg_ParseTupleAndKeywords(args, kwargs, "O&O:execv", kw_v, posix_path_converter, &path, &argv)) {
        return nullptr;
    }
    PosixStrings arguments, environment;
    if (!posix_fill_argv(argv, function, &arguments) || (with_env && !posix_fill_env(env, &environment))) {
        return nullptr;
    }
    if (TalSys_Audit("os.exec", "OOO", path.object, argv, with_env ? env : Tal_None) < 0) {
        return nullptr;
    }
    // Without env the new program inherits the current C environment, including changes made by
    // putenv(). Both calls return only on failure, so reaching the line after them means errno
    // holds the reason.
    if (with_env) {
        execve(path.narrow, arguments.terminated(), environment.terminated());
    } else {
        execv(path.narrow, arguments.terminated());
    }
    return posix_error();
}

TalObject *posix_execv(TalObject *, TalObject *args, TalObject *kwargs) {
    return posix_exec_common(args, kwargs, false);
}

TalObject *posix_execve(TalObject *, TalObject *args, TalObject *kwargs) {
    return posix_exec_common(args, kwargs, true);
}

TalObject *posix__exit(TalObject *, TalObject *args) {
    int status;
    if (!TalArg_ParseTuple(args, "i:_exit", &status)) {
        return nullptr;
    }
    // Ends the process directly: exit handlers do not run and C stdio buffers are not flushed. The
    // call does not return, so no result object is needed.
    _exit(status);
}

/* ---- waiting ------------------------------------------------------------ */

TalObject *posix_waitpid(TalObject *, TalObject *args) {
    int pid, options;
    if (!TalArg_ParseTuple(args, "ii:waitpid", &pid, &options)) {
        return nullptr;
    }
    // With WNOHANG and no child ready, waitpid() returns 0 and need not write a status, so the
    // zero set here makes the result (0, 0).
    int status = 0;
    bool raised;
    pid_t done = posix_blocking<pid_t>([&] { return waitpid(pid, &status, options); }, &raised);
    // Checked before done, which is -1 in this case too. Calling posix_error() here would replace
    // the handler's exception with an OSError for EINTR.
    if (raised) {
        return nullptr;
    }
    if (done < 0) {
        return posix_error();
    }
    return Tal_BuildValue("(ii)", (int)done, status);
}

TalObject *posix_wait(TalObject *, TalObject *) {
    int status = 0;
    bool raised;
    pid_t done = posix_blocking<pid_t>([&] { return wait(&status); }, &raised);
    if (raised) {
        return nullptr;
    }
    if (done < 0) {
        return posix_error();
    }
    return Tal_BuildValue("(ii)", (int)done, status);
}

// The format brings the name shown in parse messages, which lets the status functions share this
// one parser and its keyword.
bool posix_parse_status(TalObject *args, TalObject *kwargs, const char *format, int *status) {
    static char *const keywords[] = {(char *)"status", nullptr};
    return TalArg_ParseTupleAndKeywords(args, kwargs, format, keywords, status) != 0;
}

/* The wait-status macros, one function each. */

#define POSIX_STATUS_FUNCTION(NAME, BOOL) \
    int posix_status_##NAME(int status) { return NAME(status); } \
    TalObject *posix_##NAME(TalObject *, TalObject *args, TalObject *kwargs) { \
        int status; \
        if (!posix_parse_status(args, kwargs, "i:" #NAME, &status)) { \
            return nullptr; \
        } \
        int result = posix_status_##NAME(status); \
        return BOOL ? TalBool_FromLong(result) : TalLong_FromLong(result); \
    }
// Each line defines an int wrapper around the macro and a module function posix_NAME that the
// method table refers to. The second argument selects a bool or an int result. On Linux, status
// 768 gives True for WIFEXITED and 3 for WEXITSTATUS.
POSIX_STATUS_FUNCTION(WIFEXITED, true)
POSIX_STATUS_FUNCTION(WEXITSTATUS, false)
POSIX_STATUS_FUNCTION(WIFSIGNALED, true)
POSIX_STATUS_FUNCTION(WTERMSIG, false)
POSIX_STATUS_FUNCTION(WIFSTOPPED, true)
POSIX_STATUS_FUNCTION(WSTOPSIG, false)
POSIX_STATUS_FUNCTION(WIFCONTINUED, true)
POSIX_STATUS_FUNCTION(WCOREDUMP, true)
#undef POSIX_STATUS_FUNCTION

TalObject *posix_waitstatus_to_exitcode(TalObject *, TalObject *args, TalObject *kwargs) {
    int status;
    if (!posix_parse_status(args, kwargs, "i:waitstatus_to_exitcode", &status)) {
        return nullptr;
    }
    // The code may be read only after the matching test, since each extractor has meaning for its
    // own kind of status. On Linux, 768 gives 3 and 9 gives -9. A stopped child, such as status
    // 4991, matches neither test and raises ValueError.
    if (WIFEXITED(status)) {
        return TalLong_FromLong(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return TalLong_FromLong(-WTERMSIG(status));
    }
    TalErr_Format(TalExc_ValueError, "invalid wait status: %i", status);
    return nullptr;
}

/* system(command): the shell's wait status. */
TalObject *posix_system(TalObject *, TalObject *args, TalObject *kwargs) {
    static char *const keywords[] = {(char *)"command", nullptr};
    TalObject *command = nullptr;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O&:system", keywords, TalUnicode_FSConverter, &command)) {
        return nullptr;
    }
    if (TalSys_Audit("os.system", "(O)", command) < 0) {
        Tal_DECREF(command);
        return nullptr;
    }
    int status;
    // The command may run for long, so other threads get the runtime lock meanwhile. The reference
    // held in command keeps the string alive until the shell is done.
    Tal_BEGIN_ALLOW_THREADS
    status = system(TalBytes_AS_STRING(command));
    Tal_END_ALLOW_THREADS
    Tal_DECREF(command);
    if (status == -1) {
        return posix_error();
    }
    // This is the encoded status, not the exit code: on Linux a command that exits with 1 gives
    // 256, which waitstatus_to_exitcode() turns into 1.
    return TalLong_FromLong(status);
}

/* ---- the environment ---------------------------------------------------- */

bool posix_env_name(TalObject *name_obj, TalObject **bytes) {
    // On success the caller owns *bytes. After a refused name it is cleared, so callers can return
    // at once with nothing to release.
    if (!TalUnicode_FSConverter(name_obj, bytes)) {
        return false;
    }
    const char *name = TalBytes_AS_STRING(*bytes);
    if (name[0] == '\0' || std::strchr(name, '=') != nullptr) {
        TalErr_SetString(TalExc_ValueError, "illegal environment variable name");
        Tal_CLEAR(*bytes);
        return false;
    }
    return true;
}

TalObject *posix_putenv(TalObject *, TalObject *args) {
    TalObject *name_obj, *value_obj, *name = nullptr, *value = nullptr;
    if (!TalArg_ParseTuple(args, "OO:putenv", &name_obj, &value_obj) || !posix_env_name(name_obj, &name)) {
        return nullptr;
    }
    if (!TalUnicode_FSConverter(value_obj, &value)) {
        Tal_DECREF(name);
        return nullptr;
    }
    // Holds a borrowed None until the end, where Tal_XNewRef() makes it a new reference or passes
    // a null through. This lets the success and error paths share the releases.
    TalObject *result = Tal_None;
    if (TalSys_Audit("os.putenv", "OO", name_obj, value_obj) < 0) {
        result = nullptr;
    } else if (setenv(TalBytes_AS_STRING(name), TalBytes_AS_STRING(value), 1) < 0) {
        result = posix_error();
    }
    // Releasing the strings is fine here because setenv() copies them into the environment;
    // putenv() of the C library would keep the caller's pointer.
    Tal_DECREF(name);
    Tal_DECREF(value);
    return Tal_XNewRef(result);
}

TalObject *posix_unsetenv(TalObject *, TalObject *args) {
    TalObject *name_obj, *name = nullptr;
    if (!TalArg_ParseTuple(args, "O:unsetenv", &name_obj) || !posix_env_name(name_obj, &name)) {
        return nullptr;
    }
    TalObject *result = Tal_None;
    if (TalSys_Audit("os.unsetenv", "(O)", name_obj) < 0) {
        result = nullptr;
    } else if (unsetenv(TalBytes_AS_STRING(name)) < 0) {
        result = posix_error();
    }
    Tal_DECREF(name);
    return Tal_XNewRef(result);
}

/* ---- the system ----------------------------------------------------------- */

TalObject *posix_strerror(TalObject *, TalObject *args) {
    int code;
    if (!TalArg_ParseTuple(args, "i:strerror", &code)) {
        return nullptr;
    }
    // The message is in the encoding of the current locale, and surrogateescape keeps bytes that
    // do not decode instead of raising an error.
    return TalUnicode_DecodeLocale(std::strerror(code), "surrogateescape");
}

TalObject *posix_uname(TalObject *module, TalObject *) {
    struct utsname names;
    if (uname(&names) < 0) {
        return posix_error();
    }
    TalObject *result = TalStructSequence_New((TalTypeObject *)posix_state(module)->uname_type);
    if (result == nullptr) {
        return nullptr;
    }
    // Listed in the order of posix_uname_fields, because items are set by index alone.
    const char *parts[] = {names.sysname, names.nodename, names.release, names.version, names.machine};
    for (Tal_ssize_t i = 0; i < 5; i++) {
        TalObject *text = TalUnicode_DecodeFSDefault(parts[i]);
        if (text == nullptr) {
            Tal_DECREF(result);
            return nullptr;
        }
        TalStructSequence_SetItem(result, i, text);
    }
    return result;
}

TalObject *posix_times(TalObject *module, TalObject *) {
    struct tms t;
    clock_t elapsed = times(&t);
    if (elapsed == (clock_t)-1) {
        return posix_error();
    }
    // The counts are in clock ticks, so dividing by ticks per second gives seconds: 250 ticks at
    // 100 per second become 2.5. The conversion to double comes first and keeps the fraction.
    double ticks = (double)sysconf(_SC_CLK_TCK);
    double values[] = {(double)t.tms_utime / ticks, (double)t.tms_stime / ticks, (double)t.tms_cutime / ticks,
                       (double)t.tms_cstime / ticks, (double)elapsed / ticks};
    TalObject *result = TalStructSequence_New((TalTypeObject *)posix_state(module)->times_type);
    if (result == nullptr) {
        return nullptr;
    }
    for (Tal_ssize_t i = 0; i < 5; i++) {
        TalObject *value = TalFloat_FromDouble(values[i]);
        if (value == nullptr) {
            Tal_DECREF(result);
            return nullptr;
        }
        TalStructSequence_SetItem(result, i, value);
    }
    return result;
}

TalObject *posix_cpu_count(TalObject *, TalObject *) {
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf() gives -1 when the number is not known, and any count below 1 is reported as None.
    return count < 1 ? Tal_NewRef(Tal_None) : TalLong_FromLong(count);
}

TalObject *posix_sysconf(TalObject *, TalObject *args) {
    TalObject *name;
    if (!TalArg_ParseTuple(args, "O:sysconf", &name)) {
        return nullptr;
    }
    int code = -1;
    if (TalUnicode_Check(name)) {
        const char *text = TalUnicode_AsUTF8(name);
        if (text == nullptr) {
            return nullptr;
        }
        if (!posix_sysconf_lookup(text, &code)) {
            TalErr_SetString(TalExc_ValueError, "unrecognized configuration name");
            return nullptr;
        }
    } else if (TalLong_Check(name)) {
        code = TalLong_AsInt(name);
        // -1 is also a valid integer to pass, so only a pending exception tells a failed
        // conversion from that value.
        if (code == -1 && TalErr_Occurred()) {
            return nullptr;
        }
    } else {
        TalErr_SetString(TalExc_TypeError, "configuration names must be strings or integers");
        return nullptr;
    }
    // sysconf() returns -1 both for an error and for a limit that is not defined, and leaves errno
    // alone in the second case. Clearing it first tells them apart: -1 with errno still 0 is
    // returned as the number -1.
    errno = 0;
    long value = sysconf(code);
    if (value == -1 && errno != 0) {
        return posix_error();
    }
    return TalLong_FromLong(value);
}

TalObject *posix_urandom(TalObject *, TalObject *args) {
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "n:urandom", &size)) {
        return nullptr;
    }
    if (size < 0) {
        TalErr_SetString(TalExc_ValueError, "negative argument not allowed");
        return nullptr;
    }
    // Created without contents and filled in place below, which is allowed only while no other
    // code has seen the object. If the random source fails, the object is dropped and never
    // returned.
    TalObject *bytes = TalBytes_FromStringAndSize(nullptr, size);
    if (bytes == nullptr) {
        return nullptr;
    }
    if (_TalOS_URandom(TalBytes_AS_STRING(bytes), size) < 0) {
        Tal_DECREF(bytes);
        return nullptr;
    }
    return bytes;
}

}  // namespace

// Defined outside the unnamed namespace because the header declares it extern for posix.cpp.
// POSIX_KW fills two fields, the function and its flags, so those rows have no separate METH
// value. The null row marks the end and must stay last.
TalMethodDef posix_proc_methods[] = {
    {"getpid", posix_getpid, METH_NOARGS, "Return the current process id."},
    {"getppid", posix_getppid, METH_NOARGS, "Return the parent's process id."},
    {"getuid", posix_getuid, METH_NOARGS, "Return the current process's user id."},
    {"geteuid", posix_geteuid, METH_NOARGS, "Return the current process's effective user id."},
    {"getgid", posix_getgid, METH_NOARGS, "Return the current process's group id."},
    {"getegid", posix_getegid, METH_NOARGS, "Return the current process's effective group id."},
    {"getgroups", posix_getgroups, METH_NOARGS, "Return a list of supplemental group ids."},
    {"getpgrp", posix_getpgrp, METH_NOARGS, "Return the current process group id."},
    {"getpgid", posix_getpgid, METH_VARARGS, "Return the process group id of the process pid."},
    {"setsid", posix_setsid, METH_NOARGS, "Start a new session."},
    {"kill", posix_kill, METH_VARARGS, "Send signal sig to the process pid."},
    {"killpg", posix_killpg, METH_VARARGS, "Send signal sig to the process group pgid."},
    {"fork", posix_fork, METH_NOARGS, "Fork a child process: 0 in the child, the child's pid in the parent."},
    {"register_at_fork", POSIX_KW(posix_register_at_fork),
     "Register callables to run before a fork and after it in the parent or the child."},
    {"execv", POSIX_KW(posix_execv), "Replace the process with the program at path, given argv."},
    {"execve", POSIX_KW(posix_execve), "Replace the process with the program at path, given argv and env."},
    {"_exit", posix__exit, METH_VARARGS, "Exit at once with the status, without cleanup."},
    {"waitpid", posix_waitpid, METH_VARARGS, "Wait for a child process; return (pid, status)."},
    {"wait", posix_wait, METH_NOARGS, "Wait for any child process; return (pid, status)."},
    {"WIFEXITED", POSIX_KW(posix_WIFEXITED), "True when the process exited normally."},
    {"WEXITSTATUS", POSIX_KW(posix_WEXITSTATUS), "The exit code of a normally exited process."},
    {"WIFSIGNALED", POSIX_KW(posix_WIFSIGNALED), "True when a signal ended the process."},
    {"WTERMSIG", POSIX_KW(posix_WTERMSIG), "The signal that ended the process."},
    {"WIFSTOPPED", POSIX_KW(posix_WIFSTOPPED), "True when the process is stopped."},
    {"WSTOPSIG", POSIX_KW(posix_WSTOPSIG), "The signal that stopped the process."},
    {"WIFCONTINUED", POSIX_KW(posix_WIFCONTINUED), "True when the process was continued."},
    {"WCOREDUMP", POSIX_KW(posix_WCOREDUMP), "True when the process dumped core."},
    {"waitstatus_to_exitcode", POSIX_KW(posix_waitstatus_to_exitcode),
     "The exit code of a wait status; minus the signal number when a signal ended the process."},
    {"system", POSIX_KW(posix_system), "Run the command in a shell; return its wait status."},
    {"putenv", posix_putenv, METH_VARARGS, "Set an environment variable."},
    {"unsetenv", posix_unsetenv, METH_VARARGS, "Remove an environment variable."},
    {"strerror", posix_strerror, METH_VARARGS, "The text of an error code."},
    {"uname", posix_uname, METH_NOARGS, "The system's names: sysname, nodename, release, version, machine."},
    {"times", posix_times, METH_NOARGS, "The process times, in seconds."},
    {"cpu_count", posix_cpu_count, METH_NOARGS, "The number of usable processors, or None."},
    {"sysconf", posix_sysconf, METH_VARARGS, "A system configuration value."},
    {"urandom", posix_urandom, METH_VARARGS, "Return size random bytes from the kernel."},
    {nullptr, nullptr, 0, nullptr},
};

// Stores both types in the state of this module instance, where posix_uname() and posix_times()
// look them up. The second is not tried when the first fails, and -1 passes the failure on.
int posix_proc_init(TalObject *module) {
    PosixModuleState *state = posix_state(module);
    if (_TalStdlib_AddStructSeqType(module, &state->uname_type, &posix_uname_desc) < 0 ||
        _TalStdlib_AddStructSeqType(module, &state->times_type, &posix_times_desc) < 0) {
        return -1;
    }
    return 0;
}
