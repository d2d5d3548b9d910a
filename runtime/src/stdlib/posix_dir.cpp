/* posix: directories. getcwd/chdir, mkdir/rmdir, listdir and scandir with
   its DirEntry records (the kind of an entry comes from the directory
   listing when the system gives it, else from a stat call that is kept)
   and the iterator that can be closed or used as a context manager. Part
   of the posix module (posix.cpp); built into libtalvo3.14. */
#include "stdlib/posix_impl.h"

#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Implements the directory calls of the posix module on top of the C library's directory streams.
// A call parses its path into a PosixPath, does the system call with the interpreter lock
// released, and turns a failure into an OSError from errno. Both listdir and scandir open their
// stream through posix_open_dir; listdir drains it at once, while scandir hands it to an iterator
// that reads one entry per step and builds a DirEntry from it. A DirEntry delays its stat calls
// until asked and keeps their results. The two object types must be registered by
// posix_scandir_init before scandir can run.
TalObject *posix_none() { return Tal_NewRef(Tal_None); }

/* ---- the current directory ---------------------------------------------- */

TalObject *posix_getcwd_common(bool as_bytes) {
    // PATH_MAX is only the first guess, since a working directory can be nested deeper than that.
    // The vector frees the memory on each way out.
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        char *result;
        Tal_BEGIN_ALLOW_THREADS
        result = getcwd(buffer.data(), buffer.size());
        Tal_END_ALLOW_THREADS
        if (result != nullptr) {
            break;
        }
        // ERANGE means the path did not fit, and is the one error worth another try. Others, such
        // as ENOENT after the current directory was removed, would come back however large the
        // buffer is.
        if (errno != ERANGE) {
            return posix_error();
        }
        // Doubling keeps the number of tries small: from a PATH_MAX of 4096, a path of 10000 bytes
        // fails at 4096 and 8192 and fits at 16384.
        buffer.resize(buffer.size() * 2);
    }
    // The bytes form hands out the kernel's bytes unchanged; the str form decodes them with the
    // file system encoding.
    return as_bytes ? TalBytes_FromString(buffer.data()) : TalUnicode_DecodeFSDefault(buffer.data());
}

TalObject *posix_getcwd(TalObject *, TalObject *) { return posix_getcwd_common(false); }
TalObject *posix_getcwdb(TalObject *, TalObject *) { return posix_getcwd_common(true); }

// Accepts a path or an open directory descriptor. After parsing, a null path.narrow tells that a
// descriptor was given, which selects fchdir over chdir. The working directory belongs to the
// whole process, so the change is seen by all its threads, and by DirEntry objects that hold
// relative paths.
TalObject *posix_chdir(TalObject *, TalObject *args, TalObject *kwargs) {
    static char *const keywords[] = {(char *)"path", nullptr};
    PosixPath path;
    path.function = "chdir";
    path.allow_fd = true;
    // Declared before parsing so that what the converter stores in path is covered on the early
    // returns as well.
    PosixPathGuard guard(&path);
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O&:chdir", keywords, posix_path_converter, &path)) {
        return nullptr;
    }
    bool raised;
    int rc = posix_blocking<int>([&] { return path.narrow != nullptr ? chdir(path.narrow) : fchdir(path.fd); },
                                 &raised);
    // A raised flag means an exception is already pending. It is passed on as it is, and rc is not
    // looked at, since an OSError built here would replace it.
    if (raised) {
        return nullptr;
    }
    return rc < 0 ? posix_error_path(&path) : posix_none();
}

// Creates the directory through mkdirat for both forms: with dir_fd left at AT_FDCWD a relative
// path starts from the current directory, which is plain mkdir behaviour. The $ in the format
// makes dir_fd keyword-only, while mode may be given by position.
TalObject *posix_mkdir(TalObject *, TalObject *args, TalObject *kwargs) {
    static char *const keywords[] = {(char *)"path", (char *)"mode", (char *)"dir_fd", nullptr};
    PosixPath path;
    path.function = "mkdir";
    PosixPathGuard guard(&path);
    // The kernel takes the umask away from the mode: 0777 under a umask of 022 gives a directory
    // with 0755.
    int mode = 0777, dir_fd = AT_FDCWD;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O&|i$O&:mkdir", keywords, posix_path_converter, &path, &mode,
                                      posix_dir_fd_converter, &dir_fd)) {
        return nullptr;
    }
    // The audit hook runs before the directory is made, so a hook that raises stops the call. It
    // is shown -1 when no dir_fd was given, rather than the platform's number for AT_FDCWD.
    if (TalSys_Audit("os.mkdir", "Oii", path.object, mode, dir_fd == AT_FDCWD ? -1 : dir_fd) < 0) {
        return nullptr;
    }
    bool raised;
    int rc = posix_blocking<int>([&] { return mkdirat(dir_fd, path.narrow, (mode_t)mode); }, &raised);
    if (raised) {
        return nullptr;
    }
    return rc < 0 ? posix_error_path(&path) : posix_none();
}

// Uses unlinkat because it takes a directory descriptor, which rmdir does not; AT_REMOVEDIR gives
// it the meaning of rmdir. Without that flag the call would try to unlink a file and fail on a
// directory. A directory that still has entries is refused by the kernel and reported as an
// OSError.
TalObject *posix_rmdir(TalObject *, TalObject *args, TalObject *kwargs) {
    static char *const keywords[] = {(char *)"path", (char *)"dir_fd", nullptr};
    PosixPath path;
    path.function = "rmdir";
    PosixPathGuard guard(&path);
    int dir_fd = AT_FDCWD;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O&|$O&:rmdir", keywords, posix_path_converter, &path,
                                      posix_dir_fd_converter, &dir_fd)) {
        return nullptr;
    }
    bool raised;
    int rc = posix_blocking<int>([&] { return unlinkat(dir_fd, path.narrow, AT_REMOVEDIR); }, &raised);
    if (raised) {
        return nullptr;
    }
    return rc < 0 ? posix_error_path(&path) : posix_none();
}

/* ---- reading a directory ------------------------------------------------ */

bool posix_is_dot(const char *name) {
    // The tests run left to right and stop at the first mismatch, so nothing past the terminator
    // is read. "." and ".." match; ".a" fails at the second character and "..." at the third, so
    // ordinary hidden names are kept.
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

/* Opens the directory of a path argument (a name, None for ".", or a
   descriptor, which is duplicated so the caller's stays open). */
DIR *posix_open_dir(const PosixPath &path) {
    // Returns null on failure with the reason left in errno and no exception set; the callers
    // build the OSError.
    DIR *dir;
    Tal_BEGIN_ALLOW_THREADS
    if (path.narrow == nullptr && path.object != nullptr && path.object != Tal_None) {
        // The stream will own the descriptor it is given and closedir will close it, hence the
        // duplicate. The close-on-exec form keeps that duplicate from leaking into programs
        // started meanwhile.
        int fd = fcntl(path.fd, F_DUPFD_CLOEXEC, 0);
        dir = fd < 0 ? nullptr : fdopendir(fd);
        // When fdopendir fails it has not taken the duplicate over, so it is closed here. errno is
        // put back afterwards because close may overwrite the reason the caller is to report.
        if (dir == nullptr && fd >= 0) {
            int err = errno;
            close(fd);
            errno = err;
        }
        if (dir != nullptr) {
            // A duplicate shares its read position with the original. Without the rewind, listing
            // the same descriptor a second time would start where the first listing ended and find
            // nothing. The caller's descriptor is moved along with it.
            rewinddir(dir);
        }
    } else {
        dir = opendir(path.narrow != nullptr ? path.narrow : ".");
    }
    Tal_END_ALLOW_THREADS
    return dir;
}

// Names are bytes when the path argument was bytes, else str decoded with the file system
// encoding, so results can be joined to the argument without mixing types.
TalObject *posix_name_object(const char *name, bool as_bytes) {
    return as_bytes ? TalBytes_FromString(name) : TalUnicode_DecodeFSDefault(name);
}

// Reads the whole directory into a list, in the order the system returns it, which is not sorted.
// The list doubles as the success flag: when a step fails it is cleared to null, which ends the
// loop, and control still reaches closedir before null is returned with the exception set.
TalObject *posix_listdir(TalObject *, TalObject *args, TalObject *kwargs) {
    static char *const keywords[] = {(char *)"path", nullptr};
    PosixPath path;
    path.function = "listdir";
    path.nullable = true;
    path.allow_fd = true;
    PosixPathGuard guard(&path);
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|O&:listdir", keywords, posix_path_converter, &path)) {
        return nullptr;
    }
    if (TalSys_Audit("os.listdir", "(O)", path.object ? path.object : Tal_None) < 0) {
        return nullptr;
    }
    DIR *dir = posix_open_dir(path);
    if (dir == nullptr) {
        return posix_error_path(&path);
    }
    TalObject *list = TalList_New(0);
    while (list != nullptr) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Zeroing it before each call is what lets the two be told apart.
        errno = 0;
        struct dirent *entry;
        Tal_BEGIN_ALLOW_THREADS
        entry = readdir(dir);
        Tal_END_ALLOW_THREADS
        if (entry == nullptr) {
            if (errno != 0) {
                Tal_CLEAR(list);
                posix_error_path(&path);
            }
            break;
        }
        if (posix_is_dot(entry->d_name)) {
            continue;
        }
        TalObject *name = posix_name_object(entry->d_name, path.is_bytes);
        if (name == nullptr || TalList_Append(list, name) < 0) {
            Tal_CLEAR(list);
        }
        // The list holds its own reference to the name after a successful append, so the local one
        // is dropped on both outcomes. The X form is needed because name is null when it could not
        // be made.
        Tal_XDECREF(name);
    }
    Tal_BEGIN_ALLOW_THREADS
    closedir(dir);
    Tal_END_ALLOW_THREADS
    return list;
}

/* ---- DirEntry ------------------------------------------------------------- */

struct PosixDirEntry {
    // One entry as the listing reported it, with room for two stat results. Name and path are set
    // once by posix_scandir_make_entry; stat and lstat start null and are filled on demand, so
    // answers can be older than the file's present state. All four are owned references.
    TalObject_HEAD
    TalObject *name;
    TalObject *path;
    TalObject *stat;  /* following symbolic links, once asked */
    TalObject *lstat; /* not following them */
    // A DT_ value from readdir, describing the entry itself and not a link's target. DT_UNKNOWN
    // means the file system did not say, and sends the questions to stat.
    unsigned char d_type;
    ino_t d_ino;
    // Borrowed: it is the number the caller gave to scandir, not a duplicate, and the entry does
    // not close it. The caller has to keep it open for as long as stat calls may be made on the
    // entry.
    int dir_fd; /* the listed directory's descriptor, or -1 */
};

// Makes the system call and builds a new stat_result, without touching the kept ones; the two
// getters below do the keeping. An entry listed through a descriptor is looked up by its name
// relative to that descriptor. Otherwise its path is used from the current directory, so a
// relative path finds something else after a chdir.
TalObject *posix_direntry_fetch_stat(PosixDirEntry *entry, bool follow) {
    struct stat st;
    int rc;
    TalObject *encoded = nullptr;
    const char *target;
    if (entry->dir_fd >= 0) {
        if (!TalUnicode_FSConverter(entry->name, &encoded)) {
            return nullptr;
        }
    } else if (!TalUnicode_FSConverter(entry->path, &encoded)) {
        return nullptr;
    }
    // Points into the encoded bytes object, which therefore has to stay alive until fstatat has
    // returned.
    target = TalBytes_AS_STRING(encoded);
    Tal_BEGIN_ALLOW_THREADS
    rc = fstatat(entry->dir_fd >= 0 ? entry->dir_fd : AT_FDCWD, target, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
    Tal_END_ALLOW_THREADS
    Tal_DECREF(encoded);
    if (rc < 0) {
        return TalErr_SetFromErrnoWithFilenameObjects(TalExc_OSError, entry->path, nullptr);
    }
    // The module state is reached through the entry's type, since the methods of an entry are not
    // given the module.
    return posix_stat_result(_TalStdlib_TypeState<PosixModuleState>(Tal_TYPE(entry)), &st);
}

// Makes at most one successful lstat per entry. A failure leaves the field null, so the next call
// tries again; the null is passed through by the X form with the exception still set. The caller
// receives a reference of its own.
TalObject *posix_direntry_get_lstat(PosixDirEntry *entry) {
    if (entry->lstat == nullptr) {
        entry->lstat = posix_direntry_fetch_stat(entry, false);
    }
    return Tal_XNewRef(entry->lstat);
}

// Returns 1, 0 or -1, the last with an exception set. A known d_type answers without a system
// call. An entry that has vanished counts as not a link, while other errors, such as a denied
// permission, are passed on.
int posix_direntry_test_symlink(PosixDirEntry *entry) {
    if (entry->d_type != DT_UNKNOWN) {
        return entry->d_type == DT_LNK;
    }
    TalObject *st = posix_direntry_get_lstat(entry);
    if (st == nullptr) {
        if (TalErr_ExceptionMatches(TalExc_FileNotFoundError)) {
            TalErr_Clear();
            return 0;
        }
        return -1;
    }
    // Item 0 of a stat_result is st_mode, which carries the file type as well as the permission
    // bits.
    long mode = TalLong_AsLong(TalStructSequence_GetItem(st, 0));
    Tal_DECREF(st);
    return S_ISLNK(mode);
}

// Returns a new reference to the kept result for the wanted kind of stat. Unlike the is_ methods
// it lets FileNotFoundError through: for a vanished entry the link test says 0, and the lstat that
// follows then raises the error.
TalObject *posix_direntry_get_stat(PosixDirEntry *entry, bool follow) {
    if (!follow) {
        return posix_direntry_get_lstat(entry);
    }
    if (entry->stat == nullptr) {
        int link = posix_direntry_test_symlink(entry);
        if (link < 0) {
            return nullptr;
        }
        // For something that is not a link both kinds of stat agree, so the lstat result is shared
        // and stat holds a second reference to the same object. A regular file thus costs one
        // system call for both; a link needs its own call that follows it.
        entry->stat = link ? posix_direntry_fetch_stat(entry, true) : posix_direntry_get_lstat(entry);
    }
    return Tal_XNewRef(entry->stat);
}

/* is_dir()/is_file(): from the listing's type where it answers, else from
   stat; a vanished entry is neither. */
int posix_direntry_test_mode(PosixDirEntry *entry, bool follow, mode_t kind) {
    // The listing describes the link and not its target, so a followed link is the one known type
    // that still needs a stat. When links are not followed, DT_LNK matches neither kind and the
    // answer is 0.
    if (entry->d_type != DT_UNKNOWN && !(follow && entry->d_type == DT_LNK)) {
        // kind is S_IFDIR or S_IFREG, the two values the callers pass; whatever is not S_IFDIR is
        // treated as the question for a regular file. A socket or a device gives 0 to both.
        return kind == S_IFDIR ? entry->d_type == DT_DIR : entry->d_type == DT_REG;
    }
    TalObject *st = posix_direntry_get_stat(entry, follow);
    if (st == nullptr) {
        // A link whose target is gone also ends here when followed, so it is reported as neither
        // directory nor file instead of raising.
        if (TalErr_ExceptionMatches(TalExc_FileNotFoundError)) {
            TalErr_Clear();
            return 0;
        }
        return -1;
    }
    long mode = TalLong_AsLong(TalStructSequence_GetItem(st, 0));
    Tal_DECREF(st);
    // The mask removes the permission bits before comparing: 0100644 becomes 0100000, which is
    // S_IFREG, and 040755 becomes 040000, which is S_IFDIR.
    return ((mode_t)mode & S_IFMT) == kind;
}

// Shared by the three methods that take follow_symlinks. The default of 1 is stored first because
// the parser leaves the variable alone when the argument is absent. The caller's format makes it
// keyword-only and supplies the method name for error messages.
bool posix_parse_follow(TalObject *args, TalObject *kwargs, const char *format, int *follow) {
    static char *const keywords[] = {(char *)"follow_symlinks", nullptr};
    *follow = 1;
    return TalArg_ParseTupleAndKeywords(args, kwargs, format, keywords, follow) != 0;
}

TalObject *posix_direntry_is_dir(TalObject *self, TalObject *args, TalObject *kwargs) {
    int follow;
    if (!posix_parse_follow(args, kwargs, "|$p:is_dir", &follow)) {
        return nullptr;
    }
    int result = posix_direntry_test_mode((PosixDirEntry *)self, follow, S_IFDIR);
    // A negative result means the exception is already set, so null is returned without adding
    // one.
    return result < 0 ? nullptr : TalBool_FromLong(result);
}

TalObject *posix_direntry_is_file(TalObject *self, TalObject *args, TalObject *kwargs) {
    int follow;
    if (!posix_parse_follow(args, kwargs, "|$p:is_file", &follow)) {
        return nullptr;
    }
    int result = posix_direntry_test_mode((PosixDirEntry *)self, follow, S_IFREG);
    return result < 0 ? nullptr : TalBool_FromLong(result);
}

TalObject *posix_direntry_is_symlink(TalObject *self, TalObject *) {
    int result = posix_direntry_test_symlink((PosixDirEntry *)self);
    return result < 0 ? nullptr : TalBool_FromLong(result);
}

TalObject *posix_direntry_stat(TalObject *self, TalObject *args, TalObject *kwargs) {
    int follow;
    if (!posix_parse_follow(args, kwargs, "|$p:stat", &follow)) {
        return nullptr;
    }
    return posix_direntry_get_stat((PosixDirEntry *)self, follow);
}

// Reports the number from the listing without a system call, so it is that of a link and not of
// its target. At a mount point it can differ from st_ino, which describes the mounted file system.
TalObject *posix_direntry_inode(TalObject *self, TalObject *) {
    return TalLong_FromUnsignedLongLong(((PosixDirEntry *)self)->d_ino);
}

// Lets an entry be passed where a path is expected. For an entry listed through a descriptor this
// is only the bare name, which has meaning relative to that directory.
TalObject *posix_direntry_fspath(TalObject *self, TalObject *) {
    return Tal_NewRef(((PosixDirEntry *)self)->path);
}

TalObject *posix_direntry_repr(TalObject *self) {
    // The %R puts the name's own repr in, so a str name shows as <DirEntry 'a.txt'> and a bytes
    // one as <DirEntry b'a.txt'>.
    return TalUnicode_FromFormat("<DirEntry %R>", ((PosixDirEntry *)self)->name);
}

// Also runs for an entry abandoned halfway through posix_scandir_make_entry, so the fields may
// still be null. The type is fetched first because it cannot be read from the object once freed,
// and released last because an instance of a heap type holds a reference to it.
void posix_direntry_dealloc(TalObject *self) {
    auto *entry = (PosixDirEntry *)self;
    TalTypeObject *type = Tal_TYPE(self);
    Tal_XDECREF(entry->name);
    Tal_XDECREF(entry->path);
    Tal_XDECREF(entry->stat);
    Tal_XDECREF(entry->lstat);
    type->tp_free(self);
    Tal_DECREF(type);
}

TalMethodDef posix_direntry_methods[] = {
    {"is_dir", POSIX_KW(posix_direntry_is_dir), "True when the entry is a directory or points to one."},
    {"is_file", POSIX_KW(posix_direntry_is_file), "True when the entry is a regular file or points to one."},
    {"is_symlink", posix_direntry_is_symlink, METH_NOARGS, "True when the entry is a symbolic link."},
    {"stat", POSIX_KW(posix_direntry_stat), "The stat_result of the entry, kept after the first call."},
    {"inode", posix_direntry_inode, METH_NOARGS, "The inode number of the entry."},
    {"__fspath__", posix_direntry_fspath, METH_NOARGS, "The entry's path."},
    {nullptr, nullptr, 0, nullptr},
};

// Name and path are read straight from the struct by offset and cannot be assigned from scripts.
// The kept stat results are left out, so they are reached only through stat().
TalMemberDef posix_direntry_members[] = {
    {"name", _Tal_T_OBJECT, offsetof(PosixDirEntry, name), Tal_READONLY, "the entry's base file name"},
    {"path", _Tal_T_OBJECT, offsetof(PosixDirEntry, path), Tal_READONLY, "the entry's full path name"},
    {nullptr, 0, 0, 0, nullptr},
};

TalType_Slot posix_direntry_slots[] = {
    {Tal_tp_dealloc, (void *)posix_direntry_dealloc},
    {Tal_tp_repr, (void *)posix_direntry_repr},
    {Tal_tp_methods, posix_direntry_methods},
    {Tal_tp_members, posix_direntry_members},
    {0, nullptr},
};

// Scripts cannot call the type to make an entry; the fields are only filled by
// posix_scandir_make_entry, and methods such as __fspath__ rely on path being set.
TalType_Spec posix_direntry_spec = {
    "posix.DirEntry",     sizeof(PosixDirEntry), 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    posix_direntry_slots,
};

/* ---- the scandir iterator ------------------------------------------------ */

struct PosixScandir {
    // The iterator's state. A null dir means closed or exhausted, and is the only mark of it. The
    // iterator owns dir, path and prefix, which its dealloc releases.
    TalObject_HEAD
    DIR *dir;
    TalObject *path;     /* as given, or None */
    // Ends in a slash unless empty, so an entry's path is this plus its name. It is unused when a
    // descriptor was given, as entries then carry bare names.
    std::string *prefix; /* encoded directory part of entry paths */
    bool as_bytes;
    // Copied into each entry as its dir_fd. The stream reads through a duplicate, so closing the
    // iterator leaves this descriptor open for the entries' later stat calls.
    int fd; /* descriptor given to scandir(), or -1 */
};

// The one place where the stream is closed, shared by close(), __exit__, the end of the iteration
// and the dealloc. Calling it again does nothing.
void posix_scandir_close_dir(PosixScandir *it) {
    if (it->dir == nullptr) {
        return;
    }
    DIR *dir = it->dir;
    // Cleared before the lock is released, so a thread that gets in while closedir runs finds the
    // iterator closed and does not close the stream twice.
    it->dir = nullptr;
    Tal_BEGIN_ALLOW_THREADS
    closedir(dir);
    Tal_END_ALLOW_THREADS
}

// Copies what is needed out of the dirent, whose memory belongs to the stream and may be
// overwritten by the next readdir. Returns a new reference, or null with an exception set.
TalObject *posix_scandir_make_entry(PosixScandir *it, const struct dirent *found) {
    auto *entry = (PosixDirEntry *)_TalObject_New(
        (TalTypeObject *)_TalStdlib_TypeState<PosixModuleState>(Tal_TYPE(it))->direntry_type);
    if (entry == nullptr) {
        return nullptr;
    }
    // The pointers must be null before the first step that can fail, since dropping the half-built
    // entry runs its dealloc, which releases whatever they hold.
    entry->name = entry->path = entry->stat = entry->lstat = nullptr;
    entry->d_type = found->d_type;
    entry->d_ino = found->d_ino;
    entry->dir_fd = it->fd;
    entry->name = posix_name_object(found->d_name, it->as_bytes);
    if (entry->name == nullptr) {
        Tal_DECREF(entry);
        return nullptr;
    }
    if (it->fd >= 0) {
        // There is no directory name to put in front, so path is a second reference to the name
        // object.
        entry->path = Tal_NewRef(entry->name);
    } else {
        // With a prefix of "/tmp/" the name "a" gives "/tmp/a"; when no path was given the prefix
        // is "./" and the result "./a". Joining is done on the encoded bytes and decoded
        // afterwards as one string.
        std::string joined = *it->prefix + found->d_name;
        entry->path = it->as_bytes ? TalBytes_FromStringAndSize(joined.data(), (Tal_ssize_t)joined.size())
                                   : TalUnicode_DecodeFSDefaultAndSize(joined.data(), (Tal_ssize_t)joined.size());
        if (entry->path == nullptr) {
            Tal_DECREF(entry);
            return nullptr;
        }
    }
    return (TalObject *)entry;
}

// Gives the next entry, or null. Null without an exception is how the iterator protocol signals
// the end, so a closed iterator simply stops. The loop goes round again only to skip "." and "..".
TalObject *posix_scandir_next(TalObject *self) {
    auto *it = (PosixScandir *)self;
    while (it->dir != nullptr) {
        errno = 0;
        struct dirent *found;
        Tal_BEGIN_ALLOW_THREADS
        found = readdir(it->dir);
        Tal_END_ALLOW_THREADS
        if (found == nullptr) {
            // Saved before the stream is closed, because closedir can change errno and the test
            // below has to see readdir's result.
            int err = errno;
            // Closing as soon as the listing ends or fails frees the descriptor without waiting
            // for the object to die, and makes later calls return at once.
            posix_scandir_close_dir(it);
            if (err != 0) {
                errno = err;
                // With a descriptor there is no file name to put in the error, so none is given.
                return TalErr_SetFromErrnoWithFilenameObjects(TalExc_OSError, it->fd >= 0 ? nullptr : it->path,
                                                              nullptr);
            }
            return nullptr;
        }
        if (!posix_is_dot(found->d_name)) {
            return posix_scandir_make_entry(it, found);
        }
    }
    return nullptr;
}

TalObject *posix_scandir_close(TalObject *self, TalObject *) {
    posix_scandir_close_dir((PosixScandir *)self);
    return posix_none();
}

// Returns the iterator itself, so the name bound by a with statement is the same object that
// __exit__ closes.
TalObject *posix_scandir_enter(TalObject *self, TalObject *) { return Tal_NewRef(self); }

TalObject *posix_scandir_exit(TalObject *self, TalObject *) {
    posix_scandir_close_dir((PosixScandir *)self);
    // False tells the with statement not to swallow an exception raised in its body. The exception
    // details passed in are ignored.
    return Tal_NewRef(Tal_False);
}

// Closes the stream of an iterator dropped before its end. It must also cope with one whose setup
// failed in posix_scandir, where dir is null and prefix may be; deleting a null pointer does
// nothing.
void posix_scandir_dealloc(TalObject *self) {
    auto *it = (PosixScandir *)self;
    TalTypeObject *type = Tal_TYPE(self);
    posix_scandir_close_dir(it);
    Tal_XDECREF(it->path);
    delete it->prefix;
    type->tp_free(self);
    Tal_DECREF(type);
}

TalMethodDef posix_scandir_methods[] = {
    {"close", posix_scandir_close, METH_NOARGS, "Close the directory; the iterator ends."},
    {"__enter__", posix_scandir_enter, METH_NOARGS, nullptr},
    {"__exit__", posix_scandir_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The object is its own iterator, so a second for loop over it carries on where the first stopped
// instead of starting again.
TalType_Slot posix_scandir_slots[] = {
    {Tal_tp_dealloc, (void *)posix_scandir_dealloc},
    {Tal_tp_iter, (void *)TalObject_SelfIter},
    {Tal_tp_iternext, (void *)posix_scandir_next},
    {Tal_tp_methods, posix_scandir_methods},
    {0, nullptr},
};

TalType_Spec posix_scandir_spec = {
    "posix.ScandirIterator", sizeof(PosixScandir), 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    posix_scandir_slots,
};

// Builds the iterator and opens the directory at once, so a missing or unreadable directory raises
// here and not at the first step. The audit hook runs before either is done.
TalObject *posix_scandir(TalObject *module, TalObject *args, TalObject *kwargs) {
    static char *const keywords[] = {(char *)"path", nullptr};
    PosixPath path;
    path.function = "scandir";
    path.nullable = true;
    path.allow_fd = true;
    PosixPathGuard guard(&path);
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|O&:scandir", keywords, posix_path_converter, &path)) {
        return nullptr;
    }
    if (TalSys_Audit("os.scandir", "(O)", path.object ? path.object : Tal_None) < 0) {
        return nullptr;
    }
    auto *it = (PosixScandir *)_TalObject_New((TalTypeObject *)posix_state(module)->scandir_type);
    if (it == nullptr) {
        return nullptr;
    }
    // Set first so that dropping the object on a failure below does not close a stream that was
    // never opened.
    it->dir = nullptr;
    it->path = Tal_NewRef(path.object ? path.object : Tal_None);
    it->as_bytes = path.is_bytes;
    // The same test as in posix_open_dir picks out a descriptor argument. A missing path or None
    // also leaves narrow null, but means the current directory and keeps -1.
    it->fd = path.narrow == nullptr && path.object != nullptr && path.object != Tal_None ? path.fd : -1;
    it->prefix = new (std::nothrow) std::string(path.narrow != nullptr ? path.narrow : ".");
    if (it->prefix == nullptr) {
        Tal_DECREF(it);
        return TalErr_NoMemory();
    }
    // "/tmp" becomes "/tmp/", while "/" and "/tmp/" stay as they are, so joined paths get no
    // doubled slash.
    if (!it->prefix->empty() && it->prefix->back() != '/') {
        it->prefix->push_back('/');
    }
    it->dir = posix_open_dir(path);
    if (it->dir == nullptr) {
        Tal_DECREF(it);
        return posix_error_path(&path);
    }
    return (TalObject *)it;
}

}  // namespace

// Placed outside the unnamed namespace, as is posix_scandir_init, so that other sources can link
// to it; the functions it points to stay private. The null row marks its end.
TalMethodDef posix_dir_methods[] = {
    {"getcwd", posix_getcwd, METH_NOARGS, "Return the current working directory as a str."},
    {"getcwdb", posix_getcwdb, METH_NOARGS, "Return the current working directory as bytes."},
    {"chdir", POSIX_KW(posix_chdir), "Change the current working directory."},
    {"mkdir", POSIX_KW(posix_mkdir), "Create a directory."},
    {"rmdir", POSIX_KW(posix_rmdir), "Remove an empty directory."},
    {"listdir", POSIX_KW(posix_listdir), "The names of the entries of a directory, without '.' and '..'."},
    {"scandir", POSIX_KW(posix_scandir), "An iterator of DirEntry objects for the entries of a directory."},
    {nullptr, nullptr, 0, nullptr},
};

// Creates the two types and stores them in the module state, where posix_scandir and
// posix_scandir_make_entry look them up. If the first cannot be added the second is not tried, and
// -1 reports the failure.
int posix_scandir_init(TalObject *module) {
    PosixModuleState *state = posix_state(module);
    if (_TalStdlib_AddHeapType(module, &state->direntry_type, &posix_direntry_spec, true) < 0 ||
        _TalStdlib_AddHeapType(module, &state->scandir_type, &posix_scandir_spec, false) < 0) {
        return -1;
    }
    return 0;
}
