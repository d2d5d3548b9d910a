/* _io.FileIO: the raw binary file over an operating-system descriptor,
   opened from a path (with an optional opener) or wrapping a descriptor.
   Part of libtalvo3.14 (runtime/src is globbed by runtime/CMakeLists.txt). */
#include "io_min/io_min.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Implements unbuffered file access in two layers. The file_ functions are the Python side: they
// check arguments and state, then use the _TalIO_File functions at the end for reading, writing
// and seeking. FileMode turns a mode string into open() flags and access bits, and file_open
// applies them and fills in the object. An fd of -1 means closed, and closefd tells whether the
// object owns the descriptor. The raw read and write return a count, -1 with an exception set, or
// -2 with none set when a non-blocking descriptor is not ready.
TalTypeObject *_TalIO_FileIOType = nullptr;

namespace {

/* ---- opening ------------------------------------------------------------ */

/* The parts of a FileIO mode string. */
struct FileMode {
    // parse only adds to these fields and never resets them, so each mode string needs a fresh
    // FileMode.
    bool created = false, readable = false, writable = false, appending = false;
    int flags = 0;

    /* False with ValueError for a malformed mode. */
    bool parse(const char *mode) {
        // kinds counts the letters x, r, w and a. The letter b is accepted anywhere and changes
        // nothing, as raw files are binary anyway.
        int kinds = 0, plus = 0;
        for (const char *s = mode; *s != '\0'; s++) {
            switch (*s) {
            case 'x':
                kinds++;
                created = writable = true;
                // O_EXCL makes open() fail if the file already exists, in the same step that would
                // create it.
                flags |= O_EXCL | O_CREAT;
                break;
            case 'r':
                kinds++;
                readable = true;
                break;
            case 'w':
                kinds++;
                writable = true;
                flags |= O_CREAT | O_TRUNC;
                break;
            case 'a':
                kinds++;
                writable = appending = true;
                // O_APPEND makes the system put each write at the end, whatever the position is.
                flags |= O_APPEND | O_CREAT;
                break;
            case 'b':
                break;
            case '+':
                plus++;
                readable = writable = true;
                break;
            default:
                TalErr_Format(TalExc_ValueError, "invalid mode: %.200s", mode);
                return false;
            }
        }
        // Rejects "rw" (two kinds), "b" (none) and "r++" (two pluses).
        if (kinds != 1 || plus > 1) {
            TalErr_SetString(TalExc_ValueError,
                             "Must have exactly one of create/read/write/append mode and at most one plus");
            return false;
        }
        // Chosen after the loop, because the plus may come before or after the letter. "rb+" gives
        // O_RDWR; "w" gives O_WRONLY on top of O_CREAT and O_TRUNC.
        flags |= readable && writable ? O_RDWR : readable ? O_RDONLY : O_WRONLY;
        // Keeps the descriptor from being inherited by programs started with exec.
        flags |= O_CLOEXEC;
        return true;
    }
};

bool file_check_open(IOFileObject *f) {
    if (f->fd < 0) {
        _TalIO_ErrClosed();
        return false;
    }
    return true;
}

/* Open, and opened for reading / writing. */
bool file_check_mode(IOFileObject *f, bool allowed, const char *message) {
    // Tested first, so a closed file is reported as closed even when its mode would not allow the
    // operation either.
    if (!file_check_open(f)) {
        return false;
    }
    if (!allowed) {
        _TalIO_ErrUnsupported(message);
        return false;
    }
    return true;
}

bool file_check_readable(IOFileObject *f) { return file_check_mode(f, f->readable, "File not open for reading"); }
bool file_check_writable(IOFileObject *f) { return file_check_mode(f, f->writable, "File not open for writing"); }

int file_open_path(TalObject *path_bytes, int flags) {
    // Returns the descriptor, -1 with errno set but no exception, or -2 with an exception raised
    // by a signal handler.
    int fd;
    for (;;) {
        int err;
        Tal_BEGIN_ALLOW_THREADS
        fd = open(TalBytes_AS_STRING(path_bytes), flags, 0666);
        // Saved before the interpreter lock is taken back, which may itself change errno, and
        // restored below for the caller's OSError.
        err = errno;
        Tal_END_ALLOW_THREADS
        if (fd >= 0 || err != EINTR) {
            errno = err;
            return fd;
        }
        // The call was interrupted: Python signal handlers get to run, and the open is tried again
        // unless one of them raised.
        if (TalErr_CheckSignals() < 0) {
            return -2;
        }
    }
}

int file_call_opener(TalObject *opener, TalObject *file, int flags) {
    // The opener receives the caller's own file object, not the converted path. Failures here
    // return -2, so file_open does not build an error from an unrelated errno.
    TalObject *r = TalObject_CallFunction(opener, "Oi", file, flags);
    if (r == nullptr) {
        return -2;
    }
    int fd = TalLong_AsInt(r);
    Tal_DECREF(r);
    // -1 without an exception is a number the opener did return, and gets the ValueError below.
    if (fd == -1 && TalErr_Occurred()) {
        return -2;
    }
    if (fd < 0) {
        TalErr_Format(TalExc_ValueError, "opener returned %d", fd);
        return -2;
    }
    return fd;
}

void file_close_fd(IOFileObject *f) {
    // The result of close() is not reported here; file_close is the path that raises. A descriptor
    // that is not owned is only forgotten.
    if (f->fd >= 0 && f->closefd) {
        close(f->fd);
    }
    f->fd = -1;
}

/* Opens `file` (a descriptor or a path) for self; 0 or -1. */
int file_open(IOFileObject *self, TalObject *file, const char *mode, int closefd, TalObject *opener) {
    // __init__ may run again on an open file. The old descriptor goes first, so if a check below
    // fails the object is left closed.
    if (self->fd >= 0) {
        file_close_fd(self);
    }
    // A float is no index, so without this test it would reach the path branch and be reported as
    // a bad path.
    if (TalFloat_Check(file)) {
        TalErr_SetString(TalExc_TypeError, "integer argument expected, got float");
        return -1;
    }
    FileMode m;
    if (!m.parse(mode)) {
        return -1;
    }
    int fd = -1;
    // A given descriptor is used as it is: m.flags is not applied, so "w" does not truncate here
    // and the mode only sets the access bits.
    if (TalIndex_Check(file)) {
        fd = TalLong_AsInt(file);
        if (fd == -1 && TalErr_Occurred()) {
            return -1;
        }
        if (fd < 0) {
            TalErr_SetString(TalExc_ValueError, "negative file descriptor");
            return -1;
        }
    } else {
        // Only this object knows a descriptor opened from a name, so with closefd=False nothing
        // would close it.
        if (!closefd) {
            TalErr_SetString(TalExc_ValueError, "Cannot use closefd=False with file name");
            return -1;
        }
        TalObject *path = nullptr;
        // Also run when an opener is given, where it only checks that file is usable as a path;
        // the result is needed by file_open_path alone.
        if (!TalUnicode_FSConverter(file, &path)) {
            return -1;
        }
        // Comes before anything is opened, so that an audit hook can prevent the open by raising.
        if (TalSys_Audit("open", "Osi", file, mode, m.flags) < 0) {
            Tal_DECREF(path);
            return -1;
        }
        fd = opener != nullptr && opener != Tal_None ? file_call_opener(opener, file, m.flags)
                                                     : file_open_path(path, m.flags);
        Tal_DECREF(path);
        // -2 already has its exception; other negative results still need one made from errno.
        if (fd == -2) {
            return -1;
        }
        if (fd < 0) {
            TalErr_SetFromErrnoWithFilenameObject(TalExc_OSError, file);
            return -1;
        }
    }
    self->fd = fd;
    self->closefd = closefd != 0;
    self->created = m.created;
    self->readable = m.readable;
    self->writable = m.writable;
    self->appending = m.appending;
    // -1 means not known yet; a successful seek or the first seekable() call settles it.
    self->seekable = -1;
    self->blksize = kIODefaultBufferSize;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            // Opening a directory read-only succeeds on POSIX systems, so the error is made by
            // hand. It is raised before the close, which could change errno.
            errno = EISDIR;
            TalErr_SetFromErrnoWithFilenameObject(TalExc_OSError, file);
            file_close_fd(self);
            return -1;
        }
        if (st.st_blksize > 1) {
            self->blksize = st.st_blksize;
        }
    } else if (errno == EBADF) {
        // The number is not an open descriptor, so it is dropped without a close. Other fstat
        // errors are ignored, and the default block size stays.
        TalErr_SetFromErrno(TalExc_OSError);
        self->fd = -1;
        return -1;
    }
    if (TalObject_SetAttrString((TalObject *)self, "name", file) < 0) {
        file_close_fd(self);
        return -1;
    }
    // The result is not looked at, so appending to a pipe, which cannot seek, still opens.
    if (self->appending) {
        /* Start at the end, so that tell() reports where writes go. */
        lseek(fd, 0, SEEK_END);
    }
    return 0;
}

/* ---- the type's slots ---------------------------------------------------- */

TalObject *file_new(TalTypeObject *type, TalObject *, TalObject *) {
    auto *self = (IOFileObject *)type->tp_alloc(type, 0);
    if (self != nullptr) {
        // tp_alloc leaves zeros, and 0 is a real descriptor, standard input. The -1 keeps an
        // object whose __init__ failed or never ran from closing it.
        self->fd = -1;
        self->seekable = -1;
        self->closefd = true;
        self->blksize = kIODefaultBufferSize;
    }
    return (TalObject *)self;
}

int file_init(TalObject *op, TalObject *args, TalObject *kwds) {
    static const char *kwlist[] = {"file", "mode", "closefd", "opener", nullptr};
    TalObject *file, *opener = nullptr;
    const char *mode = "r";
    int closefd = 1;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "O|spO:FileIO", (char *const *)kwlist, &file, &mode, &closefd,
                                      &opener)) {
        return -1;
    }
    return file_open((IOFileObject *)op, file, mode, closefd, opener);
}

// Closes an owned descriptor when the object goes away without close(). A failing close is
// ignored, as there is no caller to raise to.
void file_finalize(TalObject *op) {
    auto *self = (IOFileObject *)op;
    if (self->fd >= 0 && self->closefd) {
        file_close_fd(self);
    }
}

int file_traverse(TalObject *op, visitproc visit, void *arg) {
    auto *self = (IOFileObject *)op;
    if (self->dict != nullptr) {
        return visit(self->dict, arg);
    }
    return 0;
}

int file_clear(TalObject *op) {
    Tal_CLEAR(((IOFileObject *)op)->dict);
    return 0;
}

void file_dealloc(TalObject *op) {
    // Drops the dict only; closing the descriptor is the work of file_finalize.
    _TalIO_Dealloc(op, offsetof(IOFileObject, weakreflist), [](TalObject *o) { file_clear(o); });
}

const char *file_mode_string(IOFileObject *f) {
    // Order matters: x and a also set writable, so they are tested before the general cases.
    // Truncation is not recorded, so a file opened with "w+" reports "rb+".
    if (f->created) return f->readable ? "xb+" : "xb";
    if (f->appending) return f->readable ? "ab+" : "ab";
    if (f->readable) return f->writable ? "rb+" : "rb";
    return "wb";
}

TalObject *file_repr(TalObject *op) {
    auto *self = (IOFileObject *)op;
    const char *type_name = Tal_TYPE(op)->tp_name;
    if (self->fd < 0) {
        return TalUnicode_FromFormat("<%s [closed]>", type_name);
    }
    TalObject *name = nullptr;
    // name is an ordinary attribute and may have been deleted; the descriptor number is shown
    // instead.
    if (TalObject_GetOptionalAttrString(op, "name", &name) < 0) {
        return nullptr;
    }
    const char *closefd = self->closefd ? "True" : "False";
    TalObject *r;
    if (name == nullptr) {
        r = TalUnicode_FromFormat("<%s fd=%d mode='%s' closefd=%s>", type_name, self->fd, file_mode_string(self),
                                  closefd);
    } else {
        r = TalUnicode_FromFormat("<%s name=%R mode='%s' closefd=%s>", type_name, name, file_mode_string(self),
                                  closefd);
        Tal_DECREF(name);
    }
    return r;
}

/* ---- methods --------------------------------------------------------------- */

TalObject *file_bytes_of(const std::string &data) {
    return TalBytes_FromStringAndSize(data.data(), (Tal_ssize_t)data.size());
}

TalObject *file_read(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    auto *self = (IOFileObject *)op;
    if (!_TalArg_CheckPositional("read", nargs, 0, 1) || !file_check_readable(self)) {
        return nullptr;
    }
    Tal_ssize_t size = -1;
    if (nargs > 0 && !_Tal_convert_optional_to_ssize_t(args[0], &size)) {
        return nullptr;
    }
    // None leaves size at -1, so read(None) and read() both read to the end.
    if (size < 0) {
        return _TalIO_FileReadAll(self);
    }
    // Filled in place, which saves a copy. A single successful read supplies the data, so fewer
    // than size bytes can come back even before the end of the file.
    TalObject *bytes = TalBytes_FromStringAndSize(nullptr, size);
    if (bytes == nullptr) {
        return nullptr;
    }
    Tal_ssize_t n = _TalIO_FileRead(self, TalBytes_AS_STRING(bytes), size);
    if (n < 0) {
        Tal_DECREF(bytes);
        if (n == -2) {
            Tal_RETURN_NONE;
        }
        return nullptr;
    }
    // On failure _TalBytes_Resize has already released the object, so there is nothing left to
    // DECREF.
    if (n != size && _TalBytes_Resize(&bytes, n) < 0) {
        return nullptr;
    }
    return bytes;
}

TalObject *file_readall(TalObject *op, TalObject *) {
    auto *self = (IOFileObject *)op;
    // Only closed is tested here, as _TalIO_FileReadAll tests readable itself.
    if (!file_check_open(self)) {
        return nullptr;
    }
    return _TalIO_FileReadAll(self);
}

/* The end of readinto() and write(): moves the bytes between the buffer of
   arg and the descriptor; None when a non-blocking descriptor is not ready. */
TalObject *file_transfer(IOFileObject *self, TalObject *arg, bool write) {
    Tal_buffer view;
    if ((write ? TalObject_GetBuffer(arg, &view, TalBUF_SIMPLE)
               : _TalIO_GetWritableBuffer("readinto", arg, &view)) < 0) {
        return nullptr;
    }
    Tal_ssize_t n = write ? _TalIO_FileWrite(self, (const char *)view.buf, view.len)
                          : _TalIO_FileRead(self, (char *)view.buf, view.len);
    // Released before the result is looked at, so that no return below can skip it.
    TalBuffer_Release(&view);
    if (n == -2) {
        Tal_RETURN_NONE;
    }
    return n < 0 ? nullptr : TalLong_FromSsize_t(n);
}

TalObject *file_readinto(TalObject *op, TalObject *arg) {
    auto *self = (IOFileObject *)op;
    if (!file_check_readable(self)) {
        return nullptr;
    }
    return file_transfer(self, arg, false);
}

/* readline of the raw layer: one byte at a time, as it cannot read ahead. */
TalObject *file_readline(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    auto *self = (IOFileObject *)op;
    if (!_TalArg_CheckPositional("readline", nargs, 0, 1) || !file_check_readable(self)) {
        return nullptr;
    }
    Tal_ssize_t limit = -1;
    if (nargs > 0 && !_Tal_convert_optional_to_ssize_t(args[0], &limit)) {
        return nullptr;
    }
    std::string line;
    // A limit of 0 never enters the loop and gives empty bytes; a negative one means no limit.
    while (limit < 0 || (Tal_ssize_t)line.size() < limit) {
        char c;
        Tal_ssize_t n = _TalIO_FileRead(self, &c, 1);
        if (n == -1) {
            return nullptr;
        }
        // 0 (the end) and -2 (not ready) both finish the line with what has been gathered so far.
        if (n <= 0) {
            break;
        }
        line.push_back(c);
        if (c == '\n') {
            break;
        }
    }
    return file_bytes_of(line);
}

TalObject *file_write(TalObject *op, TalObject *arg) {
    auto *self = (IOFileObject *)op;
    if (!file_check_writable(self)) {
        return nullptr;
    }
    return file_transfer(self, arg, true);
}

TalObject *file_seek(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    auto *self = (IOFileObject *)op;
    if (!_TalArg_CheckPositional("seek", nargs, 1, 2) || !file_check_open(self)) {
        return nullptr;
    }
    if (TalFloat_Check(args[0])) {
        TalErr_SetString(TalExc_TypeError, "an integer is required");
        return nullptr;
    }
    long long pos = TalLong_AsLongLong(args[0]);
    if (pos == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    int whence = 0;
    if (nargs > 1 && (whence = TalLong_AsInt(args[1])) == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    long long r = _TalIO_FileSeek(self, pos, whence);
    return r < 0 ? nullptr : TalLong_FromLongLong(r);
}

TalObject *file_tell(TalObject *op, TalObject *) {
    auto *self = (IOFileObject *)op;
    if (!file_check_open(self)) {
        return nullptr;
    }
    // A move by 0 from the current position changes nothing and returns that position.
    long long r = _TalIO_FileSeek(self, 0, SEEK_CUR);
    return r < 0 ? nullptr : TalLong_FromLongLong(r);
}

TalObject *file_truncate(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    auto *self = (IOFileObject *)op;
    if (!_TalArg_CheckPositional("truncate", nargs, 0, 1) || !file_check_writable(self)) {
        return nullptr;
    }
    long long size;
    if (nargs == 0 || args[0] == Tal_None) {
        // Without a size the file is cut at the current position.
        size = _TalIO_FileSeek(self, 0, SEEK_CUR);
        if (size < 0) {
            return nullptr;
        }
    } else {
        size = TalLong_AsLongLong(args[0]);
        if (size == -1 && TalErr_Occurred()) {
            return nullptr;
        }
    }
    // Extends the file with zero bytes if size is beyond its end, and does not move the position.
    // A negative size is refused by the system and comes back as OSError.
    if (ftruncate(self->fd, (off_t)size) < 0) {
        return TalErr_SetFromErrno(TalExc_OSError);
    }
    return TalLong_FromLongLong(size);
}

TalObject *file_close(TalObject *op, TalObject *) {
    auto *self = (IOFileObject *)op;
    if (self->fd >= 0 && self->closefd) {
        int fd = self->fd;
        // Marked closed before the call, so a failure cannot lead to a second close of a number
        // that may by then belong to another file. EINTR is not retried for the same reason and
        // counts as closed.
        self->fd = -1;
        if (close(fd) < 0 && errno != EINTR) {
            return TalErr_SetFromErrno(TalExc_OSError);
        }
    }
    // With closefd false this is all that happens: the descriptor stays open for its owner. On a
    // closed file it changes nothing, so close() can be repeated.
    self->fd = -1;
    Tal_RETURN_NONE;
}

TalObject *file_fileno(TalObject *op, TalObject *) {
    auto *self = (IOFileObject *)op;
    return file_check_open(self) ? TalLong_FromLong(self->fd) : nullptr;
}

TalObject *file_isatty(TalObject *op, TalObject *) {
    auto *self = (IOFileObject *)op;
    return file_check_open(self) ? TalBool_FromLong(isatty(self->fd)) : nullptr;
}

// Reports what the mode asked for, which for a wrapped descriptor is not checked against how it
// was opened.
TalObject *file_readable(TalObject *op, TalObject *) {
    auto *self = (IOFileObject *)op;
    return file_check_open(self) ? TalBool_FromLong(self->readable) : nullptr;
}

TalObject *file_writable(TalObject *op, TalObject *) {
    auto *self = (IOFileObject *)op;
    return file_check_open(self) ? TalBool_FromLong(self->writable) : nullptr;
}

TalObject *file_seekable(TalObject *op, TalObject *) {
    auto *self = (IOFileObject *)op;
    if (!file_check_open(self)) {
        return nullptr;
    }
    // Asked of the system once, then remembered. On a pipe the lseek fails, which is stored as 0
    // and raises no error.
    if (self->seekable < 0) {
        self->seekable = lseek(self->fd, 0, SEEK_CUR) >= 0;
    }
    return TalBool_FromLong(self->seekable);
}

TalObject *file_flush(TalObject *op, TalObject *) {
    if (!file_check_open((IOFileObject *)op)) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *file_enter(TalObject *op, TalObject *) {
    if (!file_check_open((IOFileObject *)op)) {
        return nullptr;
    }
    return Tal_NewRef(op);
}

// Looks up close by name, so a subclass's override runs. The plain close() returns None, so an
// exception from the with block goes on.
TalObject *file_exit(TalObject *op, TalObject *) { return _TalIO_CallMethod0(op, "close"); }

TalObject *file_iternext(TalObject *op) {
    // Goes through the readline attribute, so a subclass can change what iteration yields. Empty
    // bytes become null without an exception, which ends the loop; an error from readline is
    // passed on.
    TalObject *line = _TalIO_CallMethod0(op, "readline");
    if (line != nullptr && TalBytes_Check(line) && TalBytes_GET_SIZE(line) == 0) {
        Tal_CLEAR(line);
    }
    return line;
}

TalObject *file_iter(TalObject *op) {
    if (!file_check_open((IOFileObject *)op)) {
        return nullptr;
    }
    return Tal_NewRef(op);
}

// fd is the only record of being closed; there is no separate flag.
TalObject *file_get_closed(TalObject *op, void *) { return TalBool_FromLong(((IOFileObject *)op)->fd < 0); }
TalObject *file_get_closefd(TalObject *op, void *) { return TalBool_FromLong(((IOFileObject *)op)->closefd); }
// Works on a closed file too, as the access bits outlive the descriptor.
TalObject *file_get_mode(TalObject *op, void *) {
    return TalUnicode_FromString(file_mode_string((IOFileObject *)op));
}

// The METH_FASTCALL entries have optional arguments and check the count themselves. The null row
// ends the table.
TalMethodDef file_methods[] = {
    {"read", _TalCFunction_CAST(file_read), METH_FASTCALL,
     "read($self, size=-1, /)\n--\n\nRead at most size bytes, returned as bytes."},
    {"readall", (TalCFunction)file_readall, METH_NOARGS,
     "readall($self, /)\n--\n\nRead all data from the file, returned as bytes."},
    {"readinto", (TalCFunction)file_readinto, METH_O,
     "readinto($self, buffer, /)\n--\n\nSame as RawIOBase.readinto()."},
    {"readline", _TalCFunction_CAST(file_readline), METH_FASTCALL,
     "readline($self, size=-1, /)\n--\n\nRead and return a line from the stream."},
    {"write", (TalCFunction)file_write, METH_O,
     "write($self, b, /)\n--\n\nWrite buffer b to file, return number of bytes written."},
    {"seek", _TalCFunction_CAST(file_seek), METH_FASTCALL,
     "seek($self, pos, whence=0, /)\n--\n\nMove to new file position and return the file position."},
    {"tell", (TalCFunction)file_tell, METH_NOARGS, "tell($self, /)\n--\n\nCurrent file position."},
    {"truncate", _TalCFunction_CAST(file_truncate), METH_FASTCALL,
     "truncate($self, size=None, /)\n--\n\nTruncate the file to at most size bytes and return the truncated size."},
    {"close", (TalCFunction)file_close, METH_NOARGS, "close($self, /)\n--\n\nClose the file."},
    {"fileno", (TalCFunction)file_fileno, METH_NOARGS,
     "fileno($self, /)\n--\n\nReturn the underlying file descriptor (an integer)."},
    {"isatty", (TalCFunction)file_isatty, METH_NOARGS,
     "isatty($self, /)\n--\n\nTrue if the file is connected to a TTY device."},
    {"readable", (TalCFunction)file_readable, METH_NOARGS,
     "readable($self, /)\n--\n\nTrue if file was opened in a read mode."},
    {"writable", (TalCFunction)file_writable, METH_NOARGS,
     "writable($self, /)\n--\n\nTrue if file was opened in a write mode."},
    {"seekable", (TalCFunction)file_seekable, METH_NOARGS,
     "seekable($self, /)\n--\n\nTrue if file supports random-access."},
    {"flush", (TalCFunction)file_flush, METH_NOARGS,
     "flush($self, /)\n--\n\nDo nothing: a raw file has no buffer."},
    {"__enter__", (TalCFunction)file_enter, METH_NOARGS, nullptr},
    {"__exit__", (TalCFunction)file_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

TalGetSetDef file_getset[] = {
    {"closed", file_get_closed, nullptr, "True if the file is closed", nullptr},
    {"closefd", file_get_closefd, nullptr, "True if the file descriptor will be closed by close().", nullptr},
    {"mode", file_get_mode, nullptr, "String giving the file mode", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// _blksize lacks the read-only flag, so Python code may set it. The two offset entries tell type
// creation where the dict and weak reference list are.
TalMemberDef file_members[] = {
    {"_blksize", Tal_T_TALSSIZET, offsetof(IOFileObject, blksize), 0, nullptr},
    {"__dictoffset__", Tal_T_TALSSIZET, offsetof(IOFileObject, dict), Tal_READONLY, nullptr},
    {"__weaklistoffset__", Tal_T_TALSSIZET, offsetof(IOFileObject, weakreflist), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalType_Slot file_slots[] = {
    {Tal_tp_new, (void *)file_new},
    {Tal_tp_init, (void *)file_init},
    {Tal_tp_dealloc, (void *)file_dealloc},
    {Tal_tp_finalize, (void *)file_finalize},
    {Tal_tp_traverse, (void *)file_traverse},
    {Tal_tp_clear, (void *)file_clear},
    {Tal_tp_repr, (void *)file_repr},
    {Tal_tp_iter, (void *)file_iter},
    {Tal_tp_iternext, (void *)file_iternext},
    {Tal_tp_methods, file_methods},
    {Tal_tp_getset, file_getset},
    {Tal_tp_members, file_members},
    {Tal_tp_doc, (void *)"FileIO(file, mode='r', closefd=True, opener=None)\n--\n\n"
                         "Open a file as a raw binary stream."},
    {0, nullptr},
};

}  // namespace

TalType_Spec _TalIO_FileIOSpec = {
    "_io.FileIO",
    sizeof(IOFileObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_HAVE_FINALIZE,
    file_slots,
};

/* ---- the raw operations -------------------------------------------------- */

Tal_ssize_t _TalIO_FileRead(IOFileObject *f, char *buf, Tal_ssize_t n) {
    // No system call is made, so a caller cannot tell a zero-length read from the end of the file.
    if (n <= 0) {
        return 0;
    }
    for (;;) {
        ssize_t got;
        int err;
        Tal_BEGIN_ALLOW_THREADS
        got = read(f->fd, buf, (size_t)n);
        // Both the tests below and the OSError use this copy, since retaking the lock may change
        // errno.
        err = errno;
        Tal_END_ALLOW_THREADS
        if (got >= 0) {
            return got;
        }
        if (err == EAGAIN) {
            return -2; /* non-blocking and nothing there */
        }
        if (err != EINTR) {
            errno = err;
            TalErr_SetFromErrno(TalExc_OSError);
            return -1;
        }
        // fd is read again on the next pass, so if a handler closed the file the retry fails with
        // EBADF and does not use the old number.
        if (TalErr_CheckSignals() < 0) {
            return -1;
        }
    }
}

Tal_ssize_t _TalIO_FileWrite(IOFileObject *f, const char *buf, Tal_ssize_t n) {
    // Returns after one successful write(), which may take fewer than n bytes; the rest is up to
    // the caller. Interruptions are retried as in _TalIO_FileRead.
    for (;;) {
        ssize_t put;
        int err;
        Tal_BEGIN_ALLOW_THREADS
        put = write(f->fd, buf, (size_t)n);
        err = errno;
        Tal_END_ALLOW_THREADS
        if (put >= 0) {
            return put;
        }
        if (err == EAGAIN) {
            return -2;
        }
        if (err != EINTR) {
            errno = err;
            TalErr_SetFromErrno(TalExc_OSError);
            return -1;
        }
        if (TalErr_CheckSignals() < 0) {
            return -1;
        }
    }
}

/* Reads to the end of the file straight into one bytes object. A regular
   file sizes it from fstat (one byte more, so the read that sees the end
   needs no growth); other files, and files that grow while being read,
   grow it by half again each time it fills. */
TalObject *_TalIO_FileReadAll(IOFileObject *f) {
    if (!f->readable) {
        return _TalIO_ErrUnsupported("File not open for reading");
    }
    Tal_ssize_t capacity = 8192;
    struct stat st;
    if (fstat(f->fd, &st) == 0 && S_ISREG(st.st_mode)) {
        off_t pos = lseek(f->fd, 0, SEEK_CUR);
        // A position past the end gives no usable size and keeps the 8192. The upper bound leaves
        // room for the added 1.
        if (pos >= 0 && st.st_size >= pos && st.st_size - pos < (off_t)(TAL_SSIZE_T_MAX / 2)) {
            // A 1000-byte file read from position 200 gets 801: normally the first read returns
            // 800 and the second, asking for 1 byte, returns 0. A file that reports size 0 yet has
            // data, as under /proc on Linux, gets 1 and relies on the growth below.
            capacity = (Tal_ssize_t)(st.st_size - pos) + 1;
        }
    }
    TalObject *result = TalBytes_FromStringAndSize(nullptr, capacity);
    if (result == nullptr) {
        return nullptr;
    }
    Tal_ssize_t used = 0;
    for (;;) {
        if (used == capacity) {
            // At least 8192, so small sizes grow quickly: 8192, 16384, 24576, then 36864.
            Tal_ssize_t step = Tal_MAX(capacity / 2, (Tal_ssize_t)8192);
            if (capacity > TAL_SSIZE_T_MAX / 2 - step) {
                Tal_DECREF(result);
                return TalErr_NoMemory();
            }
            capacity += step;
            // May move the object, so the target address is worked out again for each read. On
            // failure result has already been released.
            if (_TalBytes_Resize(&result, capacity) < 0) {
                return nullptr;
            }
        }
        Tal_ssize_t n = _TalIO_FileRead(f, TalBytes_AS_STRING(result) + used, capacity - used);
        if (n == -2 && used > 0) {
            break; /* non-blocking: what was there */
        }
        if (n < 0) {
            Tal_DECREF(result);
            // Nothing was there at all: None, as opposed to the empty bytes of a file at its end.
            if (n == -2) {
                Tal_RETURN_NONE;
            }
            return nullptr;
        }
        if (n == 0) {
            break;
        }
        used += n;
    }
    // Cuts off the unused room, which is at least the one extra byte when the file size was right.
    if (used != capacity && _TalBytes_Resize(&result, used) < 0) {
        return nullptr;
    }
    return result;
}

long long _TalIO_FileSeek(IOFileObject *f, long long pos, int whence) {
    // 3 and 4 are let through although the message names only 0 to 2; on Linux they are SEEK_DATA
    // and SEEK_HOLE.
    if (whence < 0 || whence > 4) {
        TalErr_Format(TalExc_ValueError, "invalid whence (%d, should be 0, 1 or 2)", whence);
        return -1;
    }
    off_t r;
    Tal_BEGIN_ALLOW_THREADS
    r = lseek(f->fd, (off_t)pos, whence);
    Tal_END_ALLOW_THREADS
    if (r < 0) {
        TalErr_SetFromErrno(TalExc_OSError);
        return -1;
    }
    // Success proves the file seekable. A failure is not recorded, since a bad offset fails on a
    // seekable file too.
    if (f->seekable < 0) {
        f->seekable = 1;
    }
    return (long long)r;
}

TalObject *_TalIO_NewFile(TalObject *file, const char *mode, int closefd, TalObject *opener) {
    // Creates and opens in C, without an argument tuple, and needs _TalIO_FileIOType to be set.
    // The caller gets a new reference, or null with an exception set.
    TalObject *self = file_new(_TalIO_FileIOType, nullptr, nullptr);
    if (self == nullptr) {
        return nullptr;
    }
    if (file_open((IOFileObject *)self, file, mode, closefd, opener) < 0) {
        Tal_DECREF(self);
        return nullptr;
    }
    return self;
}
