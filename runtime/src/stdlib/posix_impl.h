/* Shared pieces of the native posix module: path arguments, error helpers,
   the blocking-call wrapper and the method tables of its source files
   (posix.cpp assembles them). Built into libtalvo3.14 with the rest of
   runtime/src/stdlib. */
#ifndef TAL_STDLIB_POSIX_IMPL_H
#define TAL_STDLIB_POSIX_IMPL_H

#include "Tal.h"
#include "stdlib/stdlib_module.h"

#include <cerrno>

/* A path argument: str, bytes or os.PathLike, optionally None (the current
   directory) or an int descriptor. Filled by posix_path_converter ("O&");
   posix_path_clear releases it. */
struct PosixPath {
    const char *function = nullptr; /* for messages */
    const char *argument = "path";
    bool nullable = false;        /* None accepted */
    bool allow_fd = false;        /* int descriptor accepted */
    TalObject *object = nullptr;  /* as given (borrowed) */
    TalObject *bytes = nullptr;   /* encoded path, new reference */
    const char *narrow = nullptr; /* into bytes; nullptr for None or fd */
    int fd = -1;
    bool is_bytes = false; /* results come back as bytes */
};

int posix_path_converter(TalObject *obj, void *out);
void posix_path_clear(PosixPath *path);

/* RAII owner of one or more parsed paths. */
struct PosixPathGuard {
    PosixPath *first;
    PosixPath *second;
    explicit PosixPathGuard(PosixPath *a, PosixPath *b = nullptr) : first(a), second(b) {}
    ~PosixPathGuard() {
        posix_path_clear(first);
        if (second != nullptr) {
            posix_path_clear(second);
        }
    }
    PosixPathGuard(const PosixPathGuard &) = delete;
    PosixPathGuard &operator=(const PosixPathGuard &) = delete;
};

/* OSError (the subclass errno selects) from errno, with file names. */
TalObject *posix_error(void);
TalObject *posix_error_path(const PosixPath *path);
TalObject *posix_error_path2(const PosixPath *path, const PosixPath *path2);

/* "O&" converters of a descriptor (any C int) and of dir_fd (None or a
   descriptor; None gives AT_FDCWD). */
int posix_dir_fd_converter(TalObject *obj, void *out);
int posix_fd_converter(TalObject *obj, void *out);

/* Runs call() with the runtime lock released, again after each EINTR once
   the signal handlers have run. The result is call()'s (-1 with errno
   set on failure); *raised is true when a handler raised, which ends the
   call with that exception. */
template <typename Result, typename Call> Result posix_blocking(Call call, bool *raised) {
    *raised = false;
    for (;;) {
        Result result;
        int err;
        Tal_BEGIN_ALLOW_THREADS
        result = call();
        err = errno;
        Tal_END_ALLOW_THREADS
        errno = err;
        if (result != (Result)-1 || err != EINTR) {
            return result;
        }
        if (TalErr_CheckSignals() < 0) {
            *raised = true;
            return result;
        }
    }
}

/* The code of a sysconf() name such as "SC_OPEN_MAX" (posix.cpp). */
bool posix_sysconf_lookup(const char *name, int *code);

/* What each interpreter's instance of the module keeps: its own types. */
struct PosixModuleState {
    TalObject *stat_type;
    TalObject *terminal_size_type;
    TalObject *uname_type;
    TalObject *times_type;
    TalObject *direntry_type;
    TalObject *scandir_type;
    /* Callables of register_at_fork(), one list per moment. */
    TalObject *fork_hooks[3];
};

inline PosixModuleState *posix_state(TalObject *module) { return _TalStdlib_State<PosixModuleState>(module); }

/* stat_result from a struct stat (posix_fs.cpp). */
struct stat;
TalObject *posix_stat_result(PosixModuleState *state, const struct stat *st);

/* Types and tables made by each file; the init functions run from the
   module's exec, once per instance, and add their types to the module. */
int posix_fs_init(TalObject *module);
int posix_scandir_init(TalObject *module);
int posix_proc_init(TalObject *module);
extern TalMethodDef posix_fs_methods[];
extern TalMethodDef posix_dir_methods[];
extern TalMethodDef posix_proc_methods[];

/* Argument-tuple parsing with keywords, for METH_VARARGS | METH_KEYWORDS. */
#define POSIX_KW(func) _TalCFunction_CAST(func), METH_VARARGS | METH_KEYWORDS

#endif
