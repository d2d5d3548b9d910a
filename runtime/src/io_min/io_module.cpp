/* The built-in module _io of the io layer: its types, open(), the
   UnsupportedOperation class, and the standard streams of sys. Part of
   libtalvo3.14 (runtime/src is globbed by runtime/CMakeLists.txt). */
#include "io_min/io_min.h"
#include "internal/state.h"

#include <cstring>
#include <unistd.h>
#include <string>
#include <unordered_map>

// Builds streams as a stack of a raw file over a descriptor, a buffered binary layer and a text
// layer, and holds helpers that the io types share. Both open() and the standard streams start
// from the raw layer; open() stops at the layer its arguments ask for. The types sit in
// process-wide slots filled by _TalIO_InitTypes, so _TalIO_Open, io_exec and _TalIO_InitStdio call
// it before they use a slot. While a stack is being built, a failure gives a null pointer with the
// exception set, and the layers made so far are released.
TalObject *_TalIO_UnsupportedOperation = nullptr;

/* ---- helpers shared by the io_min sources ------------------------------- */

TalObject *_TalIO_ErrClosed(void) {
    TalErr_SetString(TalExc_ValueError, "I/O operation on closed file.");
    return nullptr;
}

// Until _TalIO_InitTypes has made the class, plain OSError stands in. UnsupportedOperation derives
// from OSError, so a handler for OSError catches both.
TalObject *_TalIO_ErrUnsupported(const char *message) {
    TalErr_SetString(_TalIO_UnsupportedOperation != nullptr ? _TalIO_UnsupportedOperation : TalExc_OSError,
                     message);
    return nullptr;
}

namespace {

/* Method names are string literals of these sources; each is made into an
   interned str once. Another interpreter makes its own each time: its
   strings end with it. Gives a new reference. */
TalObject *io_method_name(const char *name) {
    // Tested before the map is touched, so the map holds strings of interpreter 0 alone.
    if (TalInterpreterState_GetID(TalInterpreterState_Get()) != 0) {
        return TalUnicode_FromString(name);
    }
    // The key is the address of the name, not its text, so callers must pass literals, whose
    // addresses stay valid. Equal literals at different addresses get separate entries that lead
    // to the same interned string.
    static std::unordered_map<const char *, TalObject *> names;
    auto found = names.find(name);
    if (found != names.end()) {
        return Tal_NewRef(found->second);
    }
    TalObject *s = TalUnicode_InternFromString(name);
    if (s == nullptr) {
        return nullptr;
    }
    // The map keeps the pointer for the life of the process, so the string must not be freed when
    // its other users let go.
    _TalUnicode_InternImmortal(&s);
    // Growing the map can throw, and the callers know failure only as a null pointer.
    try {
        names.emplace(name, s);
    } catch (const std::bad_alloc &) {
        /* the name still works, it is only not cached */
    }
    // The first reference stays with the cache; the caller gets its own to release, just as on a
    // cache hit.
    return Tal_NewRef(s);
}

}  // namespace

// The name is a new reference, so it is dropped after the call whatever the result.
TalObject *_TalIO_CallMethod0(TalObject *obj, const char *name) {
    TalObject *n = io_method_name(name);
    if (n == nullptr) {
        return nullptr;
    }
    TalObject *res = TalObject_CallMethodNoArgs(obj, n);
    Tal_DECREF(n);
    return res;
}

TalObject *_TalIO_CallMethod1(TalObject *obj, const char *name, TalObject *arg) {
    TalObject *n = io_method_name(name);
    if (n == nullptr) {
        return nullptr;
    }
    TalObject *res = TalObject_CallMethodOneArg(obj, n, arg);
    Tal_DECREF(n);
    return res;
}

// The attribute lookup and the truth test can both fail, and either gives -1. A caller that tests
// only for non-zero would take an error for a closed stream.
int _TalIO_IsClosed(TalObject *obj) {
    TalObject *closed = TalObject_GetAttrString(obj, "closed");
    if (closed == nullptr) {
        return -1;
    }
    int r = TalObject_IsTrue(closed);
    Tal_DECREF(closed);
    return r;
}

// A negative state means that the check itself raised, so its exception is left in place instead
// of being replaced by the one for a closed file.
bool _TalIO_CheckNotClosed(int closed) {
    if (closed < 0) {
        return false;
    }
    if (closed) {
        _TalIO_ErrClosed();
        return false;
    }
    return true;
}

int _TalIO_GetWritableBuffer(const char *fname, TalObject *arg, Tal_buffer *view) {
    // On success the caller holds the view and must release it.
    if (TalObject_GetBuffer(arg, view, TalBUF_WRITABLE) == 0) {
        return 0;
    }
    // Read-only memory and a missing buffer interface become one TypeError that names the function
    // and the type. Other exceptions, such as MemoryError, pass through unchanged.
    if (TalErr_ExceptionMatches(TalExc_BufferError) || TalErr_ExceptionMatches(TalExc_TypeError)) {
        TalErr_Clear();
        TalErr_Format(TalExc_TypeError, "%s() argument must be read-write bytes-like object, not %.200s", fname,
                      Tal_TYPE(arg)->tp_name);
    }
    return -1;
}

void _TalIO_FinalizeStream(TalObject *op, int (*closed)(TalObject *), TalObject *(*close)(TalObject *)) {
    // A finalizer can run while an exception is on its way up. It is taken out first, so that
    // closed() and close() start with a clean error state and cannot replace it, and it is put
    // back at the end.
    TalObject *exc = TalErr_GetRaisedException();
    int is_closed = closed(op);
    if (is_closed == 0) {
        TalObject *r = close(op);
        if (r == nullptr) {
            TalErr_WriteUnraisable(op);
        }
        Tal_XDECREF(r);
    } else if (is_closed < 0) {
        // When the state cannot be read, close() is not tried and the error is dropped without a
        // report.
        TalErr_Clear();
    }
    TalErr_SetRaisedException(exc);
}

bool _TalIO_SizeArg(const char *fname, TalObject *const *args, Tal_ssize_t nargs, Tal_ssize_t *size) {
    *size = -1;
    // The -1 stored above is the result when no argument is given; the converter leaves it as it
    // is for None.
    if (!_TalArg_CheckPositional(fname, nargs, 0, 1)) {
        return false;
    }
    return nargs == 0 || _Tal_convert_optional_to_ssize_t(args[0], size);
}

void _TalIO_Dealloc(TalObject *op, size_t weaklist_offset, void (*release)(TalObject *)) {
    // A negative result means that the finalizer made the object reachable again, so it must not
    // be torn down.
    if (TalObject_CallFinalizerFromDealloc(op) < 0) {
        return;
    }
    // Read now because op is gone after tp_free. The reference to the type is dropped last, since
    // tp_free is still called through it.
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    // Cleared before release(), so that no weak reference can lead to a half-emptied object.
    if (*(TalObject **)((char *)op + weaklist_offset) != nullptr) {
        TalObject_ClearWeakRefs(op);
    }
    release(op);
    type->tp_free(op);
    Tal_DECREF(type);
}

/* ---- types ----------------------------------------------------------------- */

int _TalIO_InitTypes(void) {
    // The slot of StringIO is filled last, so a set slot proves that the whole table was done.
    // After a failure part way it is still null and the next call tries again. A new type must
    // therefore go before it in the table.
    if (_TalIO_StringIOType != nullptr) {
        return 0;
    }
    /* Each type after its base (NULL: object). */
    struct TypeEntry {
        // Slots and bases are held by address because the types do not exist yet when the table is
        // built; each base is read when the loop reaches its row.
        TalTypeObject **slot;
        TalType_Spec *spec;
        TalTypeObject **base;
    };
    const TypeEntry entries[] = {
        {&_TalIO_IOBaseType, &_TalIO_IOBaseSpec, nullptr},
        {&_TalIO_RawIOBaseType, &_TalIO_RawIOBaseSpec, &_TalIO_IOBaseType},
        {&_TalIO_BufferedIOBaseType, &_TalIO_BufferedIOBaseSpec, &_TalIO_IOBaseType},
        {&_TalIO_TextIOBaseType, &_TalIO_TextIOBaseSpec, &_TalIO_IOBaseType},
        {&_TalIO_FileIOType, &_TalIO_FileIOSpec, &_TalIO_RawIOBaseType},
        {&_TalIO_BufferedReaderType, &_TalIO_BufferedReaderSpec, &_TalIO_BufferedIOBaseType},
        {&_TalIO_BufferedWriterType, &_TalIO_BufferedWriterSpec, &_TalIO_BufferedIOBaseType},
        {&_TalIO_BufferedRandomType, &_TalIO_BufferedRandomSpec, &_TalIO_BufferedIOBaseType},
        {&_TalIO_TextIOWrapperType, &_TalIO_TextIOWrapperSpec, &_TalIO_TextIOBaseType},
        {&_TalIO_BytesIOType, &_TalIO_BytesIOSpec, &_TalIO_BufferedIOBaseType},
        {&_TalIO_BytesIOBufferType, &_TalIO_BytesIOBufferSpec, nullptr},
        {&_TalIO_StringIOType, &_TalIO_StringIOSpec, &_TalIO_TextIOBaseType},
    };
    // Made before the types and kept if one of them fails, so a retry does not create a second
    // class that earlier handlers would not match.
    if (_TalIO_UnsupportedOperation == nullptr) {
        TalObject *bases = TalTuple_Pack(2, TalExc_OSError, TalExc_ValueError);
        if (bases == nullptr) {
            return -1;
        }
        _TalIO_UnsupportedOperation = TalErr_NewException("io.UnsupportedOperation", bases, nullptr);
        if (_TalIO_UnsupportedOperation != nullptr)
            _TalType_SetShared((TalTypeObject *)_TalIO_UnsupportedOperation);
        Tal_DECREF(bases);
        if (_TalIO_UnsupportedOperation == nullptr) {
            return -1;
        }
    }
    for (const TypeEntry &entry : entries) {
        // Filled by an earlier call that failed later in the table. Making the type again would
        // part it from subclasses already built on it.
        if (*entry.slot != nullptr) {
            continue;
        }
        // The base must stand in an earlier row, or its slot would still be null here: FileIO
        // needs RawIOBase, which needs IOBase.
        TalObject *type = entry.base != nullptr ? TalType_FromSpecWithBases(entry.spec, (TalObject *)*entry.base)
                                                : TalType_FromSpec(entry.spec);
        if (type == nullptr) {
            return -1;
        }
        /* Shared by every interpreter, so never counted. */
        _TalType_SetShared((TalTypeObject *)type);
        *entry.slot = (TalTypeObject *)type;
    }
    return 0;
}

/* ---- open() ------------------------------------------------------------------ */

namespace {

/* The parts of an open() mode string. */
struct OpenMode {
    // One mode letter sets each flag, so a flag that is already set reveals a repeated letter.
    bool creating = false, reading = false, writing = false, appending = false, updating = false;
    bool text = false, binary = false;

    // Letters may come in any order. The mode object serves only for the error text; the flags are
    // read from the UTF-8 string.
    bool parse(TalObject *mode_obj, const char *mode) {
        for (const char *s = mode; *s != '\0'; s++) {
            bool *flag = nullptr;
            switch (*s) {
            case 'x':
                flag = &creating;
                break;
            case 'r':
                flag = &reading;
                break;
            case 'w':
                flag = &writing;
                break;
            case 'a':
                flag = &appending;
                break;
            case '+':
                flag = &updating;
                break;
            case 't':
                flag = &text;
                break;
            case 'b':
                flag = &binary;
                break;
            default:
                break;
            }
            // An unknown letter leaves the pointer null and a repeated one finds its flag set, so
            // "rz" and "rr" both end here.
            if (flag == nullptr || *flag) {
                TalErr_Format(TalExc_ValueError, "invalid mode: %R", mode_obj);
                return false;
            }
            *flag = true;
        }
        if (text && binary) {
            TalErr_SetString(TalExc_ValueError, "can't have text and binary mode at once");
            return false;
        }
        // The plus sign is not counted: "r+" gives 1 and passes, "rw" gives 2 and is refused. A
        // mode such as "b" gives 0 and also passes, and raw_mode() then hands an empty string to
        // _TalIO_NewFile.
        if ((int)creating + (int)reading + (int)writing + (int)appending > 1) {
            TalErr_SetString(TalExc_ValueError, "must have exactly one of create/read/write/append mode");
            return false;
        }
        return true;
    }

    // Puts the letters in a fixed order and leaves out t and b, which concern the upper layers:
    // "+br" becomes "r+" and "wt" becomes "w".
    std::string raw_mode() const {
        std::string m = creating ? "x" : reading ? "r" : writing ? "w" : appending ? "a" : "";
        if (updating) m += "+";
        return m;
    }
};

// The order here fixes the index of each argument in the array that _TalIO_Open unpacks.
const char *const open_keywords[] = {"file",    "mode",    "buffering", "encoding", "errors",
                                     "newline", "closefd", "opener",    nullptr};
_TalArg_Parser open_parser = {nullptr, open_keywords, "open", nullptr, 0, 0, 0, nullptr, nullptr, 0};

/* An optional str argument as UTF-8 (NULL for None or not given). */
bool io_opt_str(const char *what, TalObject *value, const char **out) {
    *out = nullptr;
    // Success with a null result means that the argument was not given, so callers must test the
    // return value and not the pointer.
    if (value == nullptr || value == Tal_None) {
        return true;
    }
    if (!TalUnicode_Check(value)) {
        TalErr_Format(TalExc_TypeError, "open() argument '%s' must be str or None, not %.50s", what,
                      Tal_TYPE(value)->tp_name);
        return false;
    }
    *out = TalUnicode_AsUTF8(value);
    return *out != nullptr;
}

/* Closes a stream after a failure, keeping the failure. */
void io_close_after_error(TalObject *stream) {
    // The original exception is set aside because close() runs arbitrary methods; an error from
    // close() is dropped in its favour.
    TalObject *exc = TalErr_GetRaisedException();
    TalObject *r = _TalIO_CallMethod0(stream, "close");
    if (r == nullptr) {
        TalErr_Clear();
    }
    Tal_XDECREF(r);
    TalErr_SetRaisedException(exc);
}

}  // namespace

// Checks the arguments first, then opens the raw file and wraps it. From the opening on, a failure
// must also close what was opened. The result is the raw file for buffering 0, the buffered stream
// for binary modes, otherwise the text wrapper.
TalObject *_TalIO_Open(TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    if (_TalIO_InitTypes() < 0) {
        return nullptr;
    }
    TalObject *a[8] = {};
    // One argument is required and up to eight may be given by position; those not given stay
    // null. The parentheses around the name keep a function-like macro of that name from being
    // expanded.
    if ((_TalArg_UnpackKeywords)(args, nargs, nullptr, kwnames, &open_parser, 1, 8, 0, 0, a) == nullptr) {
        return nullptr;
    }
    TalObject *file = a[0];
    const char *mode = "r", *encoding, *errors;
    int buffering = -1, closefd = 1;
    if (a[1] != nullptr) {
        if (!TalUnicode_Check(a[1])) {
            TalErr_Format(TalExc_TypeError, "open() argument 'mode' must be str, not %.50s",
                          Tal_TYPE(a[1])->tp_name);
            return nullptr;
        }
        if ((mode = TalUnicode_AsUTF8(a[1])) == nullptr) {
            return nullptr;
        }
    }
    // -1 is a valid value as well as the error result, so the error indicator decides.
    if (a[2] != nullptr && (buffering = TalLong_AsInt(a[2])) == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    if (!io_opt_str("encoding", a[3], &encoding) || !io_opt_str("errors", a[4], &errors)) {
        return nullptr;
    }
    TalObject *newline = a[5];
    if (newline != nullptr && newline != Tal_None && !TalUnicode_Check(newline)) {
        TalErr_Format(TalExc_TypeError, "open() argument 'newline' must be str or None, not %.50s",
                      Tal_TYPE(newline)->tp_name);
        return nullptr;
    }
    if (a[6] != nullptr && (closefd = TalObject_IsTrue(a[6])) < 0) {
        return nullptr;
    }
    TalObject *opener = a[7];

    OpenMode m;
    // Kept for error messages and for the mode attribute of the text stream, so every exit below
    // has to release it.
    TalObject *mode_obj = a[1] != nullptr ? Tal_NewRef(a[1]) : TalUnicode_FromString(mode);
    if (mode_obj == nullptr) {
        return nullptr;
    }
    bool mode_ok = m.parse(mode_obj, mode);
    if (mode_ok && m.binary) {
        // Picks the first text-only argument that was given. None counts as not given, so
        // newline=None is accepted in binary mode.
        const char *refused = encoding != nullptr                         ? "an encoding"
                              : errors != nullptr                         ? "an errors"
                              : newline != nullptr && newline != Tal_None ? "a newline"
                                                                          : nullptr;
        if (refused != nullptr) {
            TalErr_Format(TalExc_ValueError, "binary mode doesn't take %s argument", refused);
            mode_ok = false;
        } else if (buffering == 1 &&
                   TalErr_WarnEx(TalExc_RuntimeWarning,
                                 "line buffering (buffering=1) isn't supported in binary mode, the default "
                                 "buffer size will be used",
                                 1) < 0) {
            mode_ok = false;
        }
    }
    if (mode_ok && !m.binary) {
        /* Refused before the file is opened, so a failure leaves no file. */
        if (buffering == 0) {
            TalErr_SetString(TalExc_ValueError, "can't have unbuffered text I/O");
            mode_ok = false;
        } else if (_TalIO_CheckTextArgs(encoding, newline) < 0) {
            mode_ok = false;
        }
    }
    if (!mode_ok) {
        Tal_DECREF(mode_obj);
        return nullptr;
    }
    // The converted path is thrown away: this step only makes an unsuitable object fail before the
    // opening. Integers and floats skip it and go to _TalIO_NewFile as they are.
    if (!TalIndex_Check(file) && !TalFloat_Check(file)) {
        TalObject *path = TalOS_FSPath(file);
        if (path == nullptr) {
            Tal_DECREF(mode_obj);
            return nullptr;
        }
        Tal_DECREF(path);
    }

    TalObject *raw = _TalIO_NewFile(file, m.raw_mode().c_str(), closefd, opener);
    if (raw == nullptr) {
        Tal_DECREF(mode_obj);
        return nullptr;
    }
    auto *rawfile = (IOFileObject *)raw;
    bool line_buffering = false;
    // Line buffering affects the text layer only; the binary layer below still gets a full-sized
    // buffer, hence the reset to -1. A terminal gets it by default, but an explicit size such as
    // 4096 turns that off.
    if (buffering == 1 || (buffering < 0 && isatty(rawfile->fd))) {
        buffering = -1;
        line_buffering = true;
    }
    if (buffering < 0) {
        // The upper bound keeps the cast to int in range. A block size of 4096 gives a buffer of
        // 4096, while 0 or one of 1 << 30 and more gives 8192.
        buffering =
            rawfile->blksize > 0 && rawfile->blksize < (1 << 30) ? (int)rawfile->blksize : kIODefaultBufferSize;
    }
    if (buffering == 0) {
        Tal_DECREF(mode_obj);
        return raw; /* binary: text without a buffer was refused above */
    }
    // The plus sign is tested first, since "w+" and "r+" both need a stream that reads and writes.
    TalTypeObject *kind = m.updating                                 ? _TalIO_BufferedRandomType
                          : (m.creating || m.writing || m.appending) ? _TalIO_BufferedWriterType
                                                                     : _TalIO_BufferedReaderType;
    TalObject *buffered = _TalIO_NewBuffered(kind, raw, buffering);
    if (buffered == nullptr) {
        // Closed explicitly, so that the descriptor does not wait for the finalizer and the first
        // error is the one reported.
        io_close_after_error(raw);
        Tal_DECREF(raw);
        Tal_DECREF(mode_obj);
        return nullptr;
    }
    Tal_DECREF(raw);
    if (m.binary) {
        Tal_DECREF(mode_obj);
        return buffered;
    }
    TalObject *text = _TalIO_NewText(buffered, encoding, errors, newline, line_buffering, 0);
    // The caller's own string is stored, so "rt" stays "rt". On failure the topmost existing layer
    // is closed, and clearing the pointer makes the return below give null.
    if (text == nullptr || TalObject_SetAttrString(text, "mode", mode_obj) < 0) {
        io_close_after_error(text != nullptr ? text : buffered);
        Tal_CLEAR(text);
    }
    Tal_DECREF(buffered);
    Tal_DECREF(mode_obj);
    return text;
}

/* ---- the module ---------------------------------------------------------------- */

namespace {

TalObject *io_open(TalObject *, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    return _TalIO_Open(args, nargs, kwnames);
}

TalObject *io_text_encoding(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("text_encoding", nargs, 1, 2)) {
        return nullptr;
    }
    // The encoding is returned without a type check, and stacklevel is accepted but has no effect.
    if (args[0] != Tal_None) {
        return Tal_NewRef(args[0]);
    }
    return TalUnicode_FromString("utf-8");
}

TalMethodDef io_functions[] = {
    {"open", _TalCFunction_CAST(io_open), METH_FASTCALL | METH_KEYWORDS,
     "open($module, /, file, mode='r', buffering=-1, encoding=None, errors=None, newline=None, closefd=True, "
     "opener=None)\n--\n\nOpen file and return a stream.  Raise OSError upon failure."},
    {"text_encoding", _TalCFunction_CAST(io_text_encoding), METH_FASTCALL,
     "text_encoding($module, encoding, stacklevel=2, /)\n--\n\n"
     "A helper function to choose the text encoding: encoding itself, or 'utf-8' for None."},
    {nullptr, nullptr, 0, nullptr},
};

int io_exec(TalObject *m) {
    if (_TalIO_InitTypes() < 0) {
        return -1;
    }
    // BytesIOBuffer is left out, so it exists as a type but is not reachable as a name of the
    // module.
    TalTypeObject *types[] = {_TalIO_IOBaseType,         _TalIO_RawIOBaseType,      _TalIO_BufferedIOBaseType,
                              _TalIO_TextIOBaseType,     _TalIO_FileIOType,         _TalIO_BufferedReaderType,
                              _TalIO_BufferedWriterType, _TalIO_BufferedRandomType, _TalIO_TextIOWrapperType,
                              _TalIO_BytesIOType,        _TalIO_StringIOType};
    for (TalTypeObject *type : types) {
        if (TalModule_AddType(m, type) < 0) {
            return -1;
        }
    }
    if (TalModule_AddObjectRef(m, "UnsupportedOperation", _TalIO_UnsupportedOperation) < 0 ||
        TalModule_AddObjectRef(m, "BlockingIOError", TalExc_BlockingIOError) < 0 ||
        TalModule_AddIntConstant(m, "DEFAULT_BUFFER_SIZE", kIODefaultBufferSize) < 0) {
        return -1;
    }
    /* builtins.open is this module's open: give out that one object. */
    TalObject *builtins = _TalInterpreterState_GET()->builtins;
    TalObject *open = builtins != nullptr ? TalDict_GetItemString(builtins, "open") : nullptr;
    // The function table has already put an open into the module; this replaces it, so that both
    // names compare as the same object. If builtins has no open, or one that is not a native
    // function, the module keeps its own.
    if (open != nullptr && TalCFunction_Check(open) && TalModule_AddObjectRef(m, "open", open) < 0) {
        return -1;
    }
    return 0;
}

TalModuleDef_Slot io_slots[] = {
    {Tal_mod_exec, (void *)io_exec},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

TalModuleDef io_module = {
    TalModuleDef_HEAD_INIT,
    "_io",
    "The io module provides the Talvo interfaces to stream handling. This is its native core.",
    0,
    io_functions,
    io_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Returns the definition and not a finished module; the import machinery creates the module and
// then runs io_exec through the slots.
TalObject *_TalIO_ModuleInit(void) { return TalModuleDef_Init(&io_module); }

int _TalIO_RegisterModule(void) {
    // Guards against a second entry in the table of built-in modules. It is set only after
    // success, so a failed call can be repeated.
    static bool registered = false;
    if (registered) {
        return 0;
    }
    if (TalImport_AppendInittab("_io", _TalIO_ModuleInit) < 0) {
        return -1;
    }
    registered = true;
    return 0;
}

/* ---- the standard streams ---------------------------------------------------------- */

namespace {

struct StdStream {
    const char *name;    /* "stdin" ... */
    const char *dunder;  /* "__stdin__" ... */
    const char *display; /* FileIO name */
    int fd;
    bool input;
};

// io_make_std singles out stderr by descriptor 2, so the numbers here also choose the error
// handler and the buffering.
const StdStream kStdStreams[] = {
    {"stdin", "__stdin__", "<stdin>", 0, true},
    {"stdout", "__stdout__", "<stdout>", 1, false},
    {"stderr", "__stderr__", "<stderr>", 2, false},
};

/* A text stream over a standard descriptor, or None when it is closed. */
TalObject *io_make_std(const StdStream &s, const TalIO_StdioConfig *config) {
    // A process can be started with a standard descriptor closed; None then takes the place of the
    // stream and is not an error.
    if (!_Tal_IsValidFD(s.fd)) {
        return Tal_NewRef(Tal_None);
    }
    TalObject *fd = TalLong_FromLong(s.fd);
    if (fd == nullptr) {
        return nullptr;
    }
    // The 0 is closefd: dropping or closing the stream, also on the error paths below, leaves the
    // descriptor open for the rest of the process.
    TalObject *raw = _TalIO_NewFile(fd, s.input ? "rb" : "wb", 0, nullptr);
    Tal_DECREF(fd);
    if (raw == nullptr) {
        return nullptr;
    }
    TalObject *display = TalUnicode_FromString(s.display);
    // Replaces the name of the raw file, which was made from a bare number, with readable text
    // such as "<stdin>".
    if (display == nullptr || TalObject_SetAttrString(raw, "name", display) < 0) {
        Tal_XDECREF(display);
        Tal_DECREF(raw);
        return nullptr;
    }
    Tal_DECREF(display);
    TalObject *buffered = _TalIO_NewBuffered(s.input ? _TalIO_BufferedReaderType : _TalIO_BufferedWriterType, raw,
                                             kIODefaultBufferSize);
    Tal_DECREF(raw);
    if (buffered == nullptr) {
        return nullptr;
    }
    // The configured handler applies to stdin and stdout. Stderr ignores it and uses
    // backslashreplace, so that a message with characters that cannot be encoded can still be
    // printed.
    const char *errors = s.fd == 2                                        ? "backslashreplace"
                         : config != nullptr && config->errors != nullptr ? config->errors
                                                                          : "surrogateescape";
    const char *encoding = config != nullptr && config->encoding != nullptr ? config->encoding : "utf-8";
    // Stderr is line buffered even when redirected to a file; stdout only on a terminal. Input
    // streams get neither this nor write-through.
    bool line_buffering = !s.input && (s.fd == 2 || isatty(s.fd));
    bool write_through = !s.input && config != nullptr && config->unbuffered;
    TalObject *newline = TalUnicode_FromString("\n");
    TalObject *text = newline != nullptr
                          ? _TalIO_NewText(buffered, encoding, errors, newline, line_buffering, write_through)
                          : nullptr;
    Tal_XDECREF(newline);
    Tal_DECREF(buffered);
    if (text == nullptr) {
        return nullptr;
    }
    TalObject *mode = TalUnicode_FromString(s.input ? "r" : "w");
    if (mode == nullptr || TalObject_SetAttrString(text, "mode", mode) < 0) {
        Tal_XDECREF(mode);
        Tal_DECREF(text);
        return nullptr;
    }
    Tal_DECREF(mode);
    return text;
}

}  // namespace

int _TalIO_InitStdio(const TalIO_StdioConfig *config) {
    // The types must exist before io_make_std reads their slots.
    if (_TalIO_InitTypes() < 0 || _TalIO_RegisterModule() < 0) {
        return -1;
    }
    for (const StdStream &s : kStdStreams) {
        TalObject *stream = io_make_std(s, config);
        if (stream == nullptr) {
            return -1;
        }
        // The single bar makes both calls run even if the first fails; a -1 from either leaves the
        // result negative.
        int rc = TalSys_SetObject(s.name, stream) | TalSys_SetObject(s.dunder, stream);
        Tal_DECREF(stream);
        if (rc < 0) {
            return -1;
        }
    }
    return 0;
}

namespace {

/* After a failed flush at exit the data cannot be written: it is dropped,
   so that closing the stream later does not report the failure again. */
void io_drop_pending(TalObject *stream) {
    TalObject *buffer = nullptr;
    if (TalObject_GetOptionalAttrString(stream, "buffer", &buffer) < 0) {
        TalErr_Clear();
        return;
    }
    // Only the exact buffered types have this struct layout, so the cast depends on the check. A
    // stream replaced by user code may have another kind of buffer, or none, and is left alone.
    if (buffer != nullptr && io_is_buffered(buffer)) {
        ((IOBufferedObject *)buffer)->wlen = 0;
    }
    Tal_XDECREF(buffer);
}

}  // namespace

int _TalIO_FlushStdio(void) {
    int status = 0;
    for (const char *name : {"stdout", "stderr"}) {
        TalObject *stream = TalSys_GetObject(name);
        // Either name may be missing from sys or be None, and there is nothing to flush then.
        if (stream == nullptr || stream == Tal_None) {
            continue;
        }
        // The lookup gives a borrowed reference, and flush() may run code that rebinds sys.stdout,
        // so the stream is held during the calls.
        Tal_INCREF(stream);
        int closed = _TalIO_IsClosed(stream);
        // A closed stream is skipped without an error, and r stays null; the tests below therefore
        // look at closed as well as r.
        TalObject *r = closed == 0 ? _TalIO_CallMethod0(stream, "flush") : nullptr;
        if (r == nullptr && closed == 0) {
            // Only a failed flush of stdout is reported and changes the status. For stderr the
            // error is dropped, since the report itself would go there. The loop continues in both
            // cases, so a stdout failure does not keep stderr from being flushed.
            if (std::strcmp(name, "stdout") == 0) {
                status = -1;
                TalErr_WriteUnraisable(stream);
            } else {
                TalErr_Clear();
            }
            io_drop_pending(stream);
        } else if (closed < 0) {
            TalErr_Clear();
        }
        Tal_XDECREF(r);
        Tal_DECREF(stream);
    }
    return status;
}
