/* OSError and its subclasses: the (errno, strerror, filename, winerror,
   filename2) constructor, the errno table that makes OSError(errno, ...)
   return the matching subclass, BlockingIOError's characters_written, and
   the "[Errno N] text: 'file'" string form. */
#include "Tal.h"
#include "internal/exceptions.h"

#include <cerrno>

// Builds an OSError in whichever of two slots is right for the class: __new__ as a rule, __init__
// for a class that replaces only __init__. Both routes end in oserror_fill, which turns the
// positional arguments into fields and decides what args keeps. In the __new__ route, a plain
// OSError may first be switched to the class found in the errno table. The string form, pickling
// and the attributes then read those fields, where a null pointer or a written count of -1 means
// the value was not given.
#define OSE(op) ((TalOSErrorObject *)(op))

/* ---- errno -> subclass -------------------------------------------------- */

struct ExcErrnoEntry {
    int code;
    TalTypeObject *type;
};

// The search stops at the first match, so a repeated code is harmless as long as its rows name the
// same class. EAGAIN and EWOULDBLOCK are one number on Linux, which would rule out a switch over
// these names.
static const ExcErrnoEntry exc_errno_table[] = {
    {EAGAIN, &_TalExc_BlockingIOError_Type},
    {EALREADY, &_TalExc_BlockingIOError_Type},
    {EINPROGRESS, &_TalExc_BlockingIOError_Type},
    {EWOULDBLOCK, &_TalExc_BlockingIOError_Type},
    {EPIPE, &_TalExc_BrokenPipeError_Type},
#ifdef ESHUTDOWN
    {ESHUTDOWN, &_TalExc_BrokenPipeError_Type},
#endif
    {ECHILD, &_TalExc_ChildProcessError_Type},
    {ECONNABORTED, &_TalExc_ConnectionAbortedError_Type},
    {ECONNREFUSED, &_TalExc_ConnectionRefusedError_Type},
    {ECONNRESET, &_TalExc_ConnectionResetError_Type},
    {EEXIST, &_TalExc_FileExistsError_Type},
    {ENOENT, &_TalExc_FileNotFoundError_Type},
    {EISDIR, &_TalExc_IsADirectoryError_Type},
    {ENOTDIR, &_TalExc_NotADirectoryError_Type},
    {EINTR, &_TalExc_InterruptedError_Type},
    {EACCES, &_TalExc_PermissionError_Type},
    {EPERM, &_TalExc_PermissionError_Type},
#ifdef ENOTCAPABLE
    {ENOTCAPABLE, &_TalExc_PermissionError_Type},
#endif
    {ESRCH, &_TalExc_ProcessLookupError_Type},
    {ETIMEDOUT, &_TalExc_TimeoutError_Type},
};

// Returns a borrowed pointer to a static type. Null means the code has no class of its own and
// sets no exception, so the caller simply keeps OSError.
TalTypeObject *_TalExc_OSErrorSubclassForErrno(int code) {
    for (const ExcErrnoEntry &entry : exc_errno_table) {
        if (entry.code == code) {
            return entry.type;
        }
    }
    return nullptr;
}

/* ---- construction ------------------------------------------------------- */

static TalObject *oserror_new(TalTypeObject *type, TalObject *args, TalObject *kwds);
// Both slot functions are declared early because the test below compares a type's slots with their
// addresses.
static int oserror_init(TalObject *self, TalObject *args, TalObject *kwds);

/* A class that overrides __init__ but not __new__ gets its arguments parsed
   in __init__; every other class parses them in __new__. */
static bool oserror_parses_in_init(TalTypeObject *type) {
    // oserror_new and oserror_init both ask this question and act on opposite answers, so the
    // arguments are parsed in one of them and not in both. A class that replaces both slots gives
    // false and is filled when its __new__ calls up to oserror_new.
    return type->tp_init != oserror_init && type->tp_new == oserror_new;
}

// Null means the argument was absent. Nothing here owns a reference, so the parts are valid only
// while the argument tuple is alive.
struct OSErrorArgs {
    TalObject *myerrno = nullptr, *strerror = nullptr, *filename = nullptr;
    TalObject *winerror = nullptr, *filename2 = nullptr;
};

/* Borrowed references to the parts of a 2- to 5-item argument tuple. */
static OSErrorArgs oserror_split_args(TalObject *args) {
    OSErrorArgs parts;
    Tal_ssize_t n = TalTuple_GET_SIZE(args);
    // With 0, 1 or more than 5 items every part stays null. OSError('disk gone') therefore has no
    // errno or strerror, and its whole tuple stays in args.
    if (n < 2 || n > 5) {
        return parts;
    }
    // The slots follow the positional order of the constructor. For (2, 'text', 'a', None, 'b')
    // the None takes the winerror place and 'b' lands in filename2.
    TalObject **slots[] = {&parts.myerrno, &parts.strerror, &parts.filename, &parts.winerror, &parts.filename2};
    for (Tal_ssize_t i = 0; i < n; i++) {
        *slots[i] = TalTuple_GET_ITEM(args, i);
    }
    return parts;
}

// Fills the object from the tuple and its split parts, returning -1 with an exception on failure.
// kept_args is an owned reference throughout: it is either released on an error path or handed to
// e->args at the end.
static int oserror_fill(TalObject *self, TalObject *args, const OSErrorArgs &parts) {
    TalOSErrorObject *e = OSE(self);
    TalObject *kept_args = Tal_NewRef(args);
    // A None file name counts as absent. filename2 is then ignored too, and args keeps the full
    // tuple.
    if (parts.filename != nullptr && parts.filename != Tal_None) {
        // The test looks at the finished object's type, after any switch made in oserror_new.
        // OSError(EAGAIN, 'busy', 5) is thus already a BlockingIOError here, stores 5 in written
        // and keeps all three items in args.
        if (TalObject_TypeCheck(self, &_TalExc_BlockingIOError_Type) && TalNumber_Check(parts.filename)) {
            /* BlockingIOError's third argument is characters_written. */
            e->written = TalNumber_AsSsize_t(parts.filename, TalExc_ValueError);
            // -1 can be a real value as well as the error signal, so the pending exception
            // decides.
            if (e->written == -1 && TalErr_Occurred()) {
                Tal_DECREF(kept_args);
                return -1;
            }
        } else {
            Tal_XSETREF(e->filename, Tal_NewRef(parts.filename));
            if (parts.filename2 != nullptr && parts.filename2 != Tal_None) {
                Tal_XSETREF(e->filename2, Tal_NewRef(parts.filename2));
            }
            /* args keeps only (errno, strerror) once file names are given. */
            Tal_SETREF(kept_args, TalTuple_GetSlice(args, 0, 2));
            // The macro has already dropped the old tuple, so a failed slice leaves nothing to
            // release here.
            if (kept_args == nullptr) {
                return -1;
            }
        }
    }
    // These pointers are null when the tuple did not have 2 to 5 items, which is why the variants
    // that accept null are used.
    Tal_XSETREF(e->myerrno, Tal_XNewRef(parts.myerrno));
    Tal_XSETREF(e->strerror, Tal_XNewRef(parts.strerror));
    // The object takes over the reference held in kept_args, so it is not released here.
    Tal_XSETREF(e->args, kept_args);
    return 0;
}

// Parses, chooses the class, allocates and fills, in that order, because the class must be known
// before the object is made. For a class that parses in __init__ it only allocates and marks
// written as unset, leaving even the keyword check to oserror_init.
static TalObject *oserror_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    OSErrorArgs parts;
    if (!oserror_parses_in_init(type)) {
        if (!_TalArg_NoKeywords(type->tp_name, kwds)) {
            return nullptr;
        }
        parts = oserror_split_args(args);
        // Only an exact OSError is switched; a subclass named by the caller is kept. At least two
        // arguments are needed as well, so OSError(ENOENT) stays a plain OSError while
        // OSError(ENOENT, 'text') becomes FileNotFoundError.
        if (type == &_TalExc_OSError_Type && parts.myerrno != nullptr && TalLong_Check(parts.myerrno)) {
            int overflow = 0;
            long code = TalLong_AsLongAndOverflow(parts.myerrno, &overflow);
            if (code == -1 && TalErr_Occurred()) {
                return nullptr;
            }
            // The range is checked before narrowing to int. With a 64-bit long, 4294967298 would
            // otherwise be cut down to 2 and match ENOENT.
            if (!overflow && code >= INT_MIN && code <= INT_MAX) {
                TalTypeObject *sub = _TalExc_OSErrorSubclassForErrno((int)code);
                if (sub != nullptr) {
                    type = sub;
                }
            }
        }
    }
    TalObject *self = _TalExc_BaseNew(type, nullptr, nullptr);
    if (self == nullptr) {
        return nullptr;
    }
    // -1 marks characters_written as unset. It is set before either filling route, so an object
    // whose __init__ never calls up still has it.
    OSE(self)->written = -1;
    if (!oserror_parses_in_init(type)) {
        if (oserror_fill(self, args, parts) < 0) {
            Tal_DECREF(self);
            return nullptr;
        }
    }
    return self;
}

// For classes already filled by __new__ this ignores its arguments, so calling __init__ again
// leaves the fields as they were.
static int oserror_init(TalObject *self, TalObject *args, TalObject *kwds) {
    if (!oserror_parses_in_init(Tal_TYPE(self))) {
        return 0; /* done by __new__ */
    }
    // oserror_new skipped the keyword check for these classes, so it is made here.
    if (!_TalArg_NoKeywords(Tal_TYPE(self)->tp_name, kwds)) {
        return -1;
    }
    return oserror_fill(self, args, oserror_split_args(args));
}

/* ---- the object's behaviour ------------------------------------------- */

static int oserror_clear(TalObject *self) {
    TalOSErrorObject *e = OSE(self);
    Tal_CLEAR(e->myerrno);
    Tal_CLEAR(e->strerror);
    Tal_CLEAR(e->filename);
    Tal_CLEAR(e->filename2);
    return _TalExc_BaseClear(self);
}

// Passing oserror_clear keeps the release of fields in one place. A new object field must be added
// there and in oserror_traverse.
static void oserror_dealloc(TalObject *self) { _TalExc_DeallocWith(self, oserror_clear); }

// Must visit the same fields that oserror_clear drops. A file name can be any object, including
// one that refers back to this exception, and the collector can break such a cycle only if it sees
// the reference.
static int oserror_traverse(TalObject *self, visitproc visit, void *arg) {
    TalOSErrorObject *e = OSE(self);
    Tal_VISIT(e->myerrno);
    Tal_VISIT(e->strerror);
    Tal_VISIT(e->filename);
    Tal_VISIT(e->filename2);
    return _TalExc_BaseTraverse(self, visit, arg);
}

static TalObject *oserror_str(TalObject *self) {
    TalOSErrorObject *e = OSE(self);
    // Null is shown as None. If a filename is assigned to OSError('x') afterwards, the text
    // becomes "[Errno None] None: " followed by the name.
    TalObject *code = e->myerrno != nullptr ? e->myerrno : Tal_None;
    TalObject *text = e->strerror != nullptr ? e->strerror : Tal_None;
    if (e->filename != nullptr) {
        if (e->filename2 != nullptr) {
            return TalUnicode_FromFormat("[Errno %S] %S: %R -> %R", code, text, e->filename, e->filename2);
        }
        return TalUnicode_FromFormat("[Errno %S] %S: %R", code, text, e->filename);
    }
    // Without a file name both parts are needed; otherwise the text comes from the base class, as
    // for OSError('disk gone').
    if (e->myerrno != nullptr && e->strerror != nullptr) {
        return TalUnicode_FromFormat("[Errno %S] %S", code, text);
    }
    return _TalExc_BaseStr(self);
}

/* Pickling puts the file names back into the arguments. */
static TalObject *oserror_reduce(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    TalOSErrorObject *e = OSE(self);
    TalObject *args = Tal_NewRef(e->args);
    // Size 2 is what oserror_fill leaves after moving file names out of args. A BlockingIOError
    // with a count still has three items and is passed on unchanged.
    if (TalTuple_GET_SIZE(args) == 2 && e->filename != nullptr) {
        // Two file names give (errno, strerror, 'a', None, 'b'). The None fills the winerror place
        // so that oserror_split_args finds 'b' in fifth position when the object is rebuilt.
        TalObject *full =
            e->filename2 != nullptr
                ? TalTuple_Pack(5, TalTuple_GET_ITEM(args, 0), TalTuple_GET_ITEM(args, 1), e->filename, Tal_None,
                                e->filename2)
                : TalTuple_Pack(3, TalTuple_GET_ITEM(args, 0), TalTuple_GET_ITEM(args, 1), e->filename);
        Tal_SETREF(args, full);
        if (args == nullptr) {
            return nullptr;
        }
    }
    // The actual type is recorded, so a FileNotFoundError is rebuilt by calling that class
    // directly. The instance dictionary is added only if there is one.
    TalObject *res = e->dict != nullptr ? TalTuple_Pack(3, Tal_TYPE(self), args, e->dict)
                                        : TalTuple_Pack(2, Tal_TYPE(self), args);
    Tal_DECREF(args);
    return res;
}

// An unset count is reported as a missing attribute, not as -1.
static TalObject *oserror_get_written(TalObject *self, void *) {
    if (OSE(self)->written == -1) {
        TalErr_SetString(TalExc_AttributeError, "characters_written");
        return nullptr;
    }
    return TalLong_FromSsize_t(OSE(self)->written);
}

// A null value is a request to delete the attribute, which fails if the count is already unset.
// Assigning -1 has the same effect as deleting it, because -1 is the unset marker.
static int oserror_set_written(TalObject *self, TalObject *value, void *) {
    if (value == nullptr) {
        if (OSE(self)->written == -1) {
            TalErr_SetString(TalExc_AttributeError, "characters_written");
            return -1;
        }
        OSE(self)->written = -1;
        return 0;
    }
    Tal_ssize_t n = TalNumber_AsSsize_t(value, TalExc_ValueError);
    if (n == -1 && TalErr_Occurred()) {
        return -1;
    }
    OSE(self)->written = n;
    return 0;
}

static TalMethodDef oserror_methods[] = {
    {"__reduce__", _TalCFunction_CAST(oserror_reduce), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static TalMemberDef oserror_members[] = {
    {"errno", _Tal_T_OBJECT, offsetof(TalOSErrorObject, myerrno), 0, "POSIX exception code"},
    {"strerror", _Tal_T_OBJECT, offsetof(TalOSErrorObject, strerror), 0, "exception strerror"},
    {"filename", _Tal_T_OBJECT, offsetof(TalOSErrorObject, filename), 0, "exception filename"},
    {"filename2", _Tal_T_OBJECT, offsetof(TalOSErrorObject, filename2), 0, "second exception filename"},
    {nullptr, 0, 0, 0, nullptr},
};

// This attribute needs functions instead of a plain member entry because the stored -1 has to read
// as missing.
static TalGetSetDef oserror_getset[] = {
    {"characters_written", oserror_get_written, oserror_set_written, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalTypeObject _TalExc_OSError_Type = _TalExc_MakeType({
    .name = "OSError",
    .doc = "Base class for I/O related errors.",
    .base = &_TalExc_Exception_Type,
    .basicsize = sizeof(TalOSErrorObject),
    .tp_new = oserror_new,
    .tp_init = oserror_init,
    .tp_dealloc = oserror_dealloc,
    .tp_traverse = oserror_traverse,
    .tp_clear = oserror_clear,
    .tp_str = oserror_str,
    .tp_methods = oserror_methods,
    .tp_members = oserror_members,
    .tp_getset = oserror_getset,
});

// The one name becomes both the class's visible name and part of its C++ symbol, so it must match
// the symbols used in the errno table. The base is given by its short name too.
#define TALEXC_OS(cname, basename, docstr) \
    TalTypeObject _TalExc_##cname##_Type = \
        _TalExc_MakeType({.name = #cname, .doc = docstr, .base = &_TalExc_##basename##_Type});

// The four classes based on ConnectionError are caught by a handler for it, so an EPIPE error
// turned into BrokenPipeError is caught there as well.
TALEXC_OS(BlockingIOError, OSError, "I/O operation would block.")
TALEXC_OS(ConnectionError, OSError, "Connection error.")
TALEXC_OS(ChildProcessError, OSError, "Child process error.")
TALEXC_OS(BrokenPipeError, ConnectionError, "Broken pipe.")
TALEXC_OS(ConnectionAbortedError, ConnectionError, "Connection aborted.")
TALEXC_OS(ConnectionRefusedError, ConnectionError, "Connection refused.")
TALEXC_OS(ConnectionResetError, ConnectionError, "Connection reset.")
TALEXC_OS(FileExistsError, OSError, "File already exists.")
TALEXC_OS(FileNotFoundError, OSError, "File not found.")
TALEXC_OS(IsADirectoryError, OSError, "Operation doesn't work on directories.")
TALEXC_OS(NotADirectoryError, OSError, "Operation only works on directories.")
TALEXC_OS(InterruptedError, OSError, "Interrupted by signal.")
TALEXC_OS(PermissionError, OSError, "Not enough permissions.")
TALEXC_OS(ProcessLookupError, OSError, "Process not found.")
TALEXC_OS(TimeoutError, OSError, "Timeout expired.")
