/* Files for native code (talfile.h): file objects over descriptors, lines
   and writes through a file's methods, the standard printer and fgets
   with universal newlines. Part of libtalvo3.14, built from runtime/src. */
#include "Tal.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

// Lets native code open, read and write files mostly by calling Python-level methods, so an object
// with a suitable readline or write method will do. Opening is passed on to _io.open, and the
// unnamed second parameter is ignored. Two parts work below that level: the standard printer
// writes straight to a descriptor, and the fgets replacement reads a C stream and turns each line
// ending into a single newline. Failures come back as null or -1, with an exception set except in
// the fgets case, where null can also mean end of file.
TalObject *TalFile_FromFd(int fd, const char *, const char *mode, int buffering, const char *encoding,
                          const char *errors, const char *newline, int closefd) {
    TalObject *io = TalImport_ImportModule("_io");
    if (io == nullptr) return nullptr;
    // The z codes pass a null encoding, errors or newline as None, which leaves the choice to
    // open.
    TalObject *f = TalObject_CallMethod(io, "open", "isizzzO", fd, mode, buffering, encoding, errors, newline,
                                        closefd ? Tal_True : Tal_False);
    Tal_DECREF(io);
    return f;
}

// The sign of n selects the mode. A positive n limits the length, 0 reads a whole line, and a
// negative n reads a whole line, removes its newline and turns end of file into EOFError.
TalObject *TalFile_GetLine(TalObject *f, int n) {
    if (f == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    TalObject *line =
        n <= 0 ? TalObject_CallMethod(f, "readline", nullptr) : TalObject_CallMethod(f, "readline", "i", n);
    if (line == nullptr) return nullptr;
    if (!TalBytes_Check(line) && !TalUnicode_Check(line)) {
        Tal_DECREF(line);
        TalErr_SetString(TalExc_TypeError, "object.readline() returned non-string");
        return nullptr;
    }
    // In these modes the line is returned untouched, so end of file shows up as an empty result
    // and not as an exception.
    if (n >= 0) return line;
    Tal_ssize_t len = TalBytes_Check(line) ? TalBytes_GET_SIZE(line) : TalUnicode_GetLength(line);
    // An empty result can only mean end of file, because a blank line still contains its newline.
    // A blank line therefore comes back as empty text from the code below.
    if (len == 0) {
        Tal_DECREF(line);
        TalErr_SetString(TalExc_EOFError, "EOF when reading a line");
        return nullptr;
    }
    bool ends_nl = TalBytes_Check(line) ? TalBytes_AS_STRING(line)[len - 1] == '\n'
                                        : TalUnicode_ReadChar(line, len - 1) == '\n';
    // The last line of a file may have no newline and is returned whole.
    if (!ends_nl) return line;
    TalObject *cut = TalBytes_Check(line) ? TalBytes_FromStringAndSize(TalBytes_AS_STRING(line), len - 1)
                                          : TalUnicode_Substring(line, 0, len - 1);
    Tal_DECREF(line);
    return cut;
}

// Tal_PRINT_RAW writes the str() form; without it the repr() form is written, so a string appears
// in quotes.
int TalFile_WriteObject(TalObject *obj, TalObject *f, int flags) {
    if (f == nullptr) {
        TalErr_SetString(TalExc_TypeError, "writeobject with NULL file");
        return -1;
    }
    TalObject *text = (flags & Tal_PRINT_RAW) ? TalObject_Str(obj) : TalObject_Repr(obj);
    if (text == nullptr) return -1;
    TalObject *res = TalObject_CallMethod(f, "write", "O", text);
    Tal_DECREF(text);
    if (res == nullptr) return -1;
    Tal_DECREF(res);
    return 0;
}

int TalFile_WriteString(const char *s, TalObject *f) {
    // With an exception already pending nothing is written. A caller can make several calls in a
    // row and check for an error once at the end.
    if (TalErr_Occurred()) return -1;
    if (f == nullptr) {
        TalErr_SetString(TalExc_SystemError, "null file for TalFile_WriteString");
        return -1;
    }
    TalObject *text = TalUnicode_FromString(s);
    if (text == nullptr) return -1;
    TalObject *res = TalObject_CallMethod(f, "write", "O", text);
    Tal_DECREF(text);
    if (res == nullptr) return -1;
    Tal_DECREF(res);
    return 0;
}

namespace {

// Holds the descriptor number without owning it: the type has no slot that closes it, so it stays
// open when the printer goes away.
struct StdPrinter {
    TalObject_HEAD
    int fd;
};

/* Writes the UTF-8 of a str, all of it (retrying short writes); returns
   the number of characters. */
TalObject *printer_write(TalObject *self, TalObject *arg) {
    if (!TalUnicode_Check(arg)) {
        TalErr_Format(TalExc_TypeError, "write() argument must be str, not %.100s", Tal_TYPE(arg)->tp_name);
        return nullptr;
    }
    // Characters that UTF-8 cannot encode, such as a lone surrogate, are written as backslash
    // escapes, so error output does not itself fail on them.
    TalObject *b = _TalUnicode_AsUTF8String(arg, "backslashreplace");
    if (b == nullptr) return nullptr;
    const char *p = TalBytes_AS_STRING(b);
    Tal_ssize_t left = TalBytes_GET_SIZE(b);
    while (left > 0) {
        // May accept fewer bytes than asked. If 4 of 10 are taken, p moves on by 4 and the loop
        // tries the remaining 6.
        ssize_t n = write(((StdPrinter *)self)->fd, p, (size_t)left);
        if (n < 0) {
            if (errno == EINTR) {
                // An interrupted write is repeated unless a signal handler raised an exception. In
                // that case the loop ends and the check after it returns null.
                if (TalErr_CheckSignals() < 0) break;
                continue;
            }
            /* A closed standard stream swallows what is printed to it. */
            if (errno == EBADF) break;
            Tal_DECREF(b);
            return TalErr_SetFromErrno(TalExc_OSError);
        }
        p += n;
        left -= n;
    }
    Tal_DECREF(b);
    if (TalErr_Occurred()) return nullptr;
    // Counts characters, not bytes: a single é is two bytes in UTF-8 but gives 1. The full count
    // is also returned when a closed descriptor ended the loop early.
    return TalLong_FromSsize_t(TalUnicode_GetLength(arg));
}

TalObject *printer_fileno(TalObject *self, TalObject *) { return TalLong_FromLong(((StdPrinter *)self)->fd); }
// There is nothing to flush, since printer_write keeps no buffer.
TalObject *printer_flush(TalObject *, TalObject *) { Tal_RETURN_NONE; }
TalObject *printer_isatty(TalObject *self, TalObject *) {
    return TalBool_FromLong(isatty(((StdPrinter *)self)->fd));
}
TalObject *printer_closed(TalObject *, void *) { Tal_RETURN_FALSE; }

TalMethodDef printer_methods[] = {
    {"write", printer_write, METH_O, nullptr},
    {"fileno", printer_fileno, METH_NOARGS, nullptr},
    {"flush", printer_flush, METH_NOARGS, nullptr},
    {"isatty", printer_isatty, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

TalGetSetDef printer_getset[] = {
    {"closed", printer_closed, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalType_Slot printer_slots[] = {
    {Tal_tp_methods, printer_methods},
    {Tal_tp_getset, printer_getset},
    {0, nullptr},
};

TalType_Spec printer_spec = {"stderrprinter", sizeof(StdPrinter), 0, Tal_TPFLAGS_DEFAULT, printer_slots};

// Created on the first call of TalFile_NewStdPrinter and then reused; null until that has
// succeeded.
TalObject *printer_type;

}  // namespace

TalObject *TalFile_NewStdPrinter(int fd) {
    // Only standard output and standard error are accepted.
    if (fd != 1 && fd != 2) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    if (printer_type == nullptr) {
        printer_type = TalType_FromSpec(&printer_spec);
        if (printer_type == nullptr) return nullptr;
    }
    StdPrinter *p = TalObject_New(StdPrinter, (TalTypeObject *)printer_type);
    if (p == nullptr) return nullptr;
    p->fd = fd;
    return (TalObject *)p;
}

char *Tal_UniversalNewlineFgets(char *buf, int n, FILE *stream, TalObject *) {
    if (n <= 0) {
        errno = EINVAL;
        return nullptr;
    }
    char *p = buf;
    // The lock is taken once for the whole line. The unlocked reads below depend on it, and it
    // stops another thread from taking characters out of the middle.
    flockfile(stream);
    // Counting down first reserves room for the final zero, so n = 4 stores at most 3 characters.
    while (--n > 0) {
        int c = getc_unlocked(stream);
        if (c == EOF) break;
        if (c == '\r') {
            int next = getc_unlocked(stream);
            // A newline after the carriage return is swallowed as part of the same ending.
            // Anything else belongs to the next line and is put back, so "a\rb" gives "a\n" and
            // leaves b to be read.
            if (next != '\n' && next != EOF) ungetc(next, stream);
            c = '\n';
        }
        *p++ = (char)c;
        if (c == '\n') break;
    }
    funlockfile(stream);
    *p = '\0';
    // Nothing stored means end of file or an error came at once, or n was 1 and left no room for a
    // character.
    return p == buf ? nullptr : buf;
}
