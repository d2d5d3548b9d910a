/* _hostprobe unit exceptions: the error indicator (set, fetch, restore),
   the handled exception and the exception-info triple, building exception
   classes, printing exceptions and tracebacks, the unraisable hook, fatal
   errors, the start and end of the Unicode errors, and an exception class
   whose construction recurses without end. */
#include "probeargs.h"

#include <cerrno>
#include <cstring>

namespace {

/* ---- RecursingInfinitelyError ---------------------------------------- */

TalTypeObject *recursing_type;  // RecursingInfinitelyError_Type, set at unit start

// Raising the type with no value makes the runtime create an instance, which calls this
// initialiser again, and so on until the runtime's recursion limit ends it. It always returns -1,
// so no instance is ever completed.
int recursing_init(TalObject *, TalObject *, TalObject *) {
    // Goes through the pointer because the type object is defined further down and itself refers
    // to this function. The extra reference keeps the type alive while the error is being set.
    TalObject *type = Tal_NewRef((TalObject *)recursing_type);
    TalErr_SetObject(type, nullptr);
    Tal_DECREF(type);
    return -1;
}

// tp_base is not set here; hostprobe_init_exceptions fills it in, because the Exception type is
// known only through a runtime pointer. The size equals that of the base exception struct, as no
// fields are added.
TalTypeObject RecursingInfinitelyError_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "RecursingInfinitelyError",
    .tp_basicsize = sizeof(TalBaseExceptionObject),
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE,
    .tp_doc = "Instantiating this exception starts infinite recursion.",
    .tp_init = recursing_init,
};

/* ---- setting, fetching and restoring ---------------------------------- */

TalObject *err_restore(TalObject *, TalObject *args) {
    TalObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    // Enters at the number of arguments and falls through to the lower ones. With two arguments,
    // value and then type are taken and traceback stays null. Zero or more than three arguments
    // end in the TypeError.
    switch (TalTuple_GET_SIZE(args)) {
    case 3:
        traceback = Tal_NewRef(TalTuple_GET_ITEM(args, 2));
        [[fallthrough]];
    case 2:
        value = Tal_NewRef(TalTuple_GET_ITEM(args, 1));
        [[fallthrough]];
    case 1:
        type = Tal_NewRef(TalTuple_GET_ITEM(args, 0));
        break;
    default:
        TalErr_SetString(TalExc_TypeError, "wrong number of arguments");
        return nullptr;
    }
    // Takes over all three references, which is why each was newly made above. Null is allowed for
    // the parts left out.
    TalErr_Restore(type, value, traceback);
    HOSTPROBE_ASSERT(TalErr_Occurred());
    // Null is the regular outcome here: the restored error reaches the caller as a raised
    // exception.
    return nullptr;
}

/* The indicator holds exception instances only: anything else would be
   read as one by the next display and is refused here. */
TalObject *err_set_raised(TalObject *, TalObject *exc) {
    // Must come before the indicator is touched, so that a refused argument leaves only the
    // TypeError.
    if (!TalExceptionInstance_Check(exc)) {
        TalErr_Format(TalExc_TypeError, "err_set_raised() argument must be an exception, not %s",
                      Tal_TYPE(exc)->tp_name);
        return nullptr;
    }
    // The call consumes a reference, while exc is only borrowed from the caller, hence the new
    // one.
    TalErr_SetRaisedException(Tal_NewRef(exc));
    HOSTPROBE_ASSERT(TalErr_Occurred());
    return nullptr;
}

TalObject *err_setstring(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    TalObject *exc;
    const char *value;
    Tal_ssize_t size;
    // "z#" accepts None as a null value and also yields a length. The length is not used further,
    // as TalErr_SetString takes a NUL-terminated string.
    if (!_TalArg_ParseStack(args, nargs, "Oz#:err_setstring", &exc, &value, &size)) {
        return nullptr;
    }
    TalErr_SetString(hostprobe_nullable(exc), value);
    return nullptr;
}

TalObject *err_setfromerrnowithfilename(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    int error;
    TalObject *exc;
    const char *value;
    Tal_ssize_t size;
    if (!_TalArg_ParseStack(args, nargs, "iOz#:err_setfromerrnowithfilename", &error, &exc, &value, &size)) {
        return nullptr;
    }
    // Set after parsing and directly before the call that reads it, since anything in between
    // could change errno.
    errno = error;
    TalErr_SetFromErrnoWithFilename(hostprobe_nullable(exc), value);
    return nullptr;
}

TalObject *err_formatunraisable(TalObject *, TalObject *args) {
    TalObject *exc;
    const char *format;
    Tal_ssize_t size;
    // Starts as all null, so objects the caller leaves out are passed on as null.
    TalObject *o[10] = {};
    if (!TalArg_ParseTuple(args, "Oz#|OOOOOOOOOO", &exc, &format, &size, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5],
                           &o[6], &o[7], &o[8], &o[9])) {
        return nullptr;
    }
    // None means that no exception is pending when the unraisable report is made.
    if (exc != Tal_None) {
        TalErr_SetRaisedException(Tal_NewRef(exc));
    }
    // All ten slots are always passed, and the format decides how many are read: "%R" uses only
    // o[0]. The caller has to supply at least as many objects as the format consumes.
    TalErr_FormatUnraisable(format, o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7], o[8], o[9]);
    Tal_RETURN_NONE;
}

TalObject *err_writeunraisable(TalObject *, TalObject *args) {
    TalObject *exc, *obj;
    if (!TalArg_ParseTuple(args, "OO", &exc, &obj)) {
        return nullptr;
    }
    // As in err_formatunraisable, None leaves the indicator empty. The new reference is consumed
    // by the call.
    if (exc != Tal_None) {
        TalErr_SetRaisedException(Tal_NewRef(exc));
    }
    TalErr_WriteUnraisable(hostprobe_nullable(obj));
    Tal_RETURN_NONE;
}

TalObject *exc_set_object(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("exc_set_object", nargs, 2, 2)) {
        return nullptr;
    }
    // Both arguments go to the runtime unchecked, so the caller sees how it combines the type and
    // the value.
    TalErr_SetObject(args[0], args[1]);
    return nullptr;
}

TalObject *exc_set_object_fetch(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("exc_set_object_fetch", nargs, 2, 2)) {
        return nullptr;
    }
    TalErr_SetObject(args[0], args[1]);
    // Filled with a marker that is neither null nor an object, so the asserts can tell an output
    // that was set to null from one that was never written.
    TalObject *type = UNINITIALIZED_PTR, *value = UNINITIALIZED_PTR, *traceback = UNINITIALIZED_PTR;
    // Moves the error out of the indicator and gives this function the three references. The
    // indicator is empty afterwards, so value can be returned as a normal result.
    TalErr_Fetch(&type, &value, &traceback);
    HOSTPROBE_ASSERT(type != UNINITIALIZED_PTR);
    HOSTPROBE_ASSERT(value != UNINITIALIZED_PTR);
    HOSTPROBE_ASSERT(traceback != UNINITIALIZED_PTR);
    // Type and traceback are released, with the X form because either may be null. The reference
    // to value passes to the caller.
    Tal_XDECREF(type);
    Tal_XDECREF(traceback);
    return value;
}

TalObject *raise_exception(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("raise_exception", nargs, 2, 2)) {
        return nullptr;
    }
    int num_args = TalLong_AsInt(args[1]);
    // -1 is also a valid integer, so only a pending error shows that the conversion failed.
    if (num_args == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    TalObject *tuple = TalTuple_New(num_args);
    if (tuple == nullptr) {
        return nullptr;
    }
    // Fills the tuple with 0 to num_args - 1. For num_args 3 it is (0, 1, 2), and the exception is
    // created with these as three separate arguments.
    for (int i = 0; i < num_args; i++) {
        TalObject *item = TalLong_FromLong(i);
        if (item == nullptr) {
            // Dropping a partly filled tuple is allowed: its remaining slots are still null, and
            // the items already stored are released with it.
            Tal_DECREF(tuple);
            return nullptr;
        }
        // The tuple takes over the reference to item, so there is no release in the loop.
        TalTuple_SET_ITEM(tuple, i, item);
    }
    TalErr_SetObject(args[0], tuple);
    // The indicator keeps what it needs, so this function's own reference to the tuple has to go.
    Tal_DECREF(tuple);
    return nullptr;
}

// TalErr_NoMemory sets the error and returns null, so its result can be returned directly.
TalObject *raise_memoryerror(TalObject *, TalObject *) { return TalErr_NoMemory(); }

// Takes an owned reference or null and returns an owned reference in both cases, as the "N" format
// in set_exc_info needs. None therefore gets a new reference.
TalObject *none_if_null(TalObject *obj) { return obj != nullptr ? obj : Tal_NewRef(Tal_None); }

TalObject *set_exc_info(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("set_exc_info", nargs, 3, 3)) {
        return nullptr;
    }
    TalObject *type = UNINITIALIZED_PTR, *value = UNINITIALIZED_PTR, *traceback = UNINITIALIZED_PTR;
    // Reads the exception being handled, not the one being raised. It has to happen before the new
    // triple is installed, or the old one would be lost.
    TalErr_GetExcInfo(&type, &value, &traceback);
    HOSTPROBE_ASSERT(type != UNINITIALIZED_PTR);
    HOSTPROBE_ASSERT(value != UNINITIALIZED_PTR);
    HOSTPROBE_ASSERT(traceback != UNINITIALIZED_PTR);
    // The call consumes its three references, while args holds borrowed ones.
    TalErr_SetExcInfo(Tal_NewRef(args[0]), Tal_NewRef(args[1]), Tal_NewRef(args[2]));
    // Returns the previous triple so that the caller can put it back later. "N" passes the
    // references on, and null parts become None.
    return Tal_BuildValue("(NNN)", none_if_null(type), none_if_null(value), none_if_null(traceback));
}

TalObject *set_exception(TalObject *, TalObject *new_exc) {
    // The old exception is fetched before it is replaced and then returned, so that the caller can
    // restore it.
    TalObject *exc = TalErr_GetHandledException();
    HOSTPROBE_ASSERT(exc == NULL || TalExceptionInstance_Check(exc));
    TalErr_SetHandledException(new_exc);
    return exc;
}

/* ---- printing ---------------------------------------------------------- */

TalObject *exception_print(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("exception_print", nargs, 1, 2)) {
        return nullptr;
    }
    TalObject *exc = args[0];
    int legacy = 0;
    if (nargs == 2) {
        legacy = TalObject_IsTrue(args[1]);
        // A truth test can run Talvo code and fail, which shows as a negative value rather than as
        // true or false.
        if (legacy < 0) {
            return nullptr;
        }
    }
    // Default path: the runtime takes the traceback from the exception itself. The legacy calls
    // below need type, value and traceback as separate arguments.
    if (!legacy) {
        TalErr_DisplayException(exc);
    } else if (TalExceptionInstance_Check(exc)) {
        // Gives an owned reference, or null if the exception has no traceback, so it is released
        // with the X form after the display.
        TalObject *tb = TalException_GetTraceback(exc);
        TalErr_Display((TalObject *)Tal_TYPE(exc), exc, tb);
        Tal_XDECREF(tb);
    } else {
        // An object that is no exception has no traceback to ask for, so null is passed in its
        // place.
        TalErr_Display((TalObject *)Tal_TYPE(exc), exc, nullptr);
    }
    Tal_RETURN_NONE;
}

TalObject *traceback_print(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("traceback_print", nargs, 2, 2)) {
        return nullptr;
    }
    // args[1] is the file object that receives the text; a failed write is raised to the caller.
    if (TalTraceBack_Print(args[0], args[1]) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *fatal_error(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    const char *message;
    int release_gil = 0;
    if (!_TalArg_ParseStack(args, nargs, "y|p:fatal_error", &message, &release_gil)) {
        return nullptr;
    }
    if (release_gil) {
        // The returned thread state is dropped because nothing restores it: the process ends in
        // the next call, which then runs without the lock.
        TalEval_SaveThread();
    }
    // Does not return, which is why no return statement follows.
    _Tal_FatalErrorFunc("_hostprobe_fatal_error_impl", message);
}

/* ---- building exception classes ---------------------------------------- */

const char *const exception_keywords[] = {"name", "doc", "base", "dict", nullptr};
// The order of the keyword names fixes the slots in the unpacked array: 0 is name, 1 doc, 2 base
// and 3 dict.
_TalArg_Parser exception_parser = {nullptr, exception_keywords, "make_exception_with_doc"};

/* The UTF-8 form of a str argument without NUL characters, or null. */
const char *text_argument(TalObject *arg, const char *display) {
    if (!TalUnicode_Check(arg)) {
        _TalArg_BadArgument("make_exception_with_doc", display, "str", arg);
        return nullptr;
    }
    Tal_ssize_t size;
    // The text belongs to arg and must not be freed; it stays valid as long as arg lives.
    const char *text = TalUnicode_AsUTF8AndSize(arg, &size);
    if (text == nullptr) {
        return nullptr;
    }
    // The C API reads up to the first NUL and would silently cut the text. For "a", NUL, "b" the
    // size is 3 but strlen gives 1, so the argument is refused.
    if ((size_t)size != std::strlen(text)) {
        TalErr_SetString(TalExc_ValueError, "embedded null character");
        return nullptr;
    }
    return text;
}

TalObject *make_exception_with_doc(TalObject *, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    TalObject *buf[4];
    TalObject *const *unpacked =
        _TalArg_UnpackKeywords(args, nargs, nullptr, kwnames, &exception_parser, 1, 4, 0, 0, buf);
    if (unpacked == nullptr) {
        return nullptr;
    }
    Tal_ssize_t given = nargs + (kwnames != nullptr ? TalTuple_GET_SIZE(kwnames) : 0);
    const char *name = text_argument(unpacked[0], "argument 'name'");
    if (name == nullptr) {
        return nullptr;
    }
    const char *doc = nullptr;
    TalObject *base = nullptr, *dict = nullptr;
    if (given > 1 && unpacked[1] != nullptr) {
        doc = text_argument(unpacked[1], "argument 'doc'");
        if (doc == nullptr) {
            return nullptr;
        }
    }
    if (given > 2) {
        base = unpacked[2];
    }
    if (given > 3) {
        dict = unpacked[3];
    }
    // Null for doc, base or dict stands for an argument that was not given, and the runtime
    // applies its own default.
    return TalErr_NewExceptionWithDoc(name, doc, base, dict);
}

TalObject *unstable_exc_prep_reraise_star(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("unstable_exc_prep_reraise_star", nargs, 2, 2)) {
        return nullptr;
    }
    return TalUnstable_Exc_PrepReraiseStar(args[0], args[1]);
}

/* ---- Unicode error start and end --------------------------------------- */

TalObject *position_result(int rc, Tal_ssize_t value) {
    // Shared check for the six getters. A negative rc means that the getter has set an error;
    // otherwise value must have been written.
    if (rc < 0) {
        return nullptr;
    }
    // A value of -1 is accepted only together with a pending error, and the assert below holds the
    // getter to that.
    if (value == -1) {
        HOSTPROBE_ASSERT(TalErr_Occurred());
        return nullptr;
    }
    HOSTPROBE_ASSERT(!TalErr_Occurred());
    return TalLong_FromSsize_t(value);
}

// Common body of the six setters. "n" parses a signed size, so negative and too large positions
// reach the runtime's setter unchanged.
TalObject *set_position(TalObject *args, int (*setter)(TalObject *, Tal_ssize_t)) {
    TalObject *exc;
    Tal_ssize_t value;
    if (!TalArg_ParseTuple(args, "On", &exc, &value)) {
        return nullptr;
    }
    if (setter(exc, value) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

// Generates four probes for one error kind. The two spellings are needed because ## pastes tokens
// as they are: encode gives unicode_encode_get_start, and Encode gives
// TalUnicodeEncodeError_GetStart. The getters start from a marker value, so an output that was not
// written does not pass for a real position.
#define POSITION_PROBES(kind, Kind) \
    TalObject *unicode_##kind##_get_start(TalObject *, TalObject *exc) { \
        Tal_ssize_t value = UNINITIALIZED_SIZE; \
        int rc = TalUnicode##Kind##Error_GetStart(exc, &value); \
        return position_result(rc, value); \
    } \
    TalObject *unicode_##kind##_get_end(TalObject *, TalObject *exc) { \
        Tal_ssize_t value = UNINITIALIZED_SIZE; \
        int rc = TalUnicode##Kind##Error_GetEnd(exc, &value); \
        return position_result(rc, value); \
    } \
    TalObject *unicode_##kind##_set_start(TalObject *, TalObject *args) { \
        return set_position(args, TalUnicode##Kind##Error_SetStart); \
    } \
    TalObject *unicode_##kind##_set_end(TalObject *, TalObject *args) { \
        return set_position(args, TalUnicode##Kind##Error_SetEnd); \
    }

// Three expansions of four probes make the twelve unicode_ functions that exceptions_methods lists
// by name. A new kind needs its own rows there.
POSITION_PROBES(encode, Encode)
POSITION_PROBES(decode, Decode)
POSITION_PROBES(translate, Translate)

#undef POSITION_PROBES

#define FAST(f) _TalCFunction_CAST(f)

TalMethodDef exceptions_methods[] = {
    {"err_restore", err_restore, METH_VARARGS, nullptr},
    {"err_set_raised", err_set_raised, METH_O, "err_set_raised($module, exception, /)\n--\n\n"},
    {"err_setstring", FAST(err_setstring), METH_FASTCALL, "err_setstring($module, exc, value, /)\n--\n\n"},
    {"err_setfromerrnowithfilename", FAST(err_setfromerrnowithfilename), METH_FASTCALL,
     "err_setfromerrnowithfilename($module, error, exc, value, /)\n--\n\n"},
    {"err_formatunraisable", err_formatunraisable, METH_VARARGS, nullptr},
    {"err_writeunraisable", err_writeunraisable, METH_VARARGS, nullptr},
    {"exc_set_object", FAST(exc_set_object), METH_FASTCALL, "exc_set_object($module, exception, obj, /)\n--\n\n"},
    {"exc_set_object_fetch", FAST(exc_set_object_fetch), METH_FASTCALL,
     "exc_set_object_fetch($module, exception, obj, /)\n--\n\n"},
    {"raise_exception", FAST(raise_exception), METH_FASTCALL,
     "raise_exception($module, exception, num_args, /)\n--\n\n"},
    {"raise_memoryerror", raise_memoryerror, METH_NOARGS, "raise_memoryerror($module, /)\n--\n\n"},
    {"set_exc_info", FAST(set_exc_info), METH_FASTCALL,
     "set_exc_info($module, new_type, new_value, new_tb, /)\n--\n\n"},
    {"set_exception", set_exception, METH_O, "set_exception($module, new_exc, /)\n--\n\n"},
    {"exception_print", FAST(exception_print), METH_FASTCALL,
     "exception_print($module, exception, legacy=False, /)\n--\n\nTo test the format of exceptions as printed out."},
    {"traceback_print", FAST(traceback_print), METH_FASTCALL,
     "traceback_print($module, traceback, file, /)\n--\n\nTo test the format of tracebacks as printed out."},
    {"fatal_error", FAST(fatal_error), METH_FASTCALL,
     "fatal_error($module, message, release_gil=False, /)\n--\n\n"},
    {"make_exception_with_doc", FAST(make_exception_with_doc), METH_FASTCALL | METH_KEYWORDS,
     "make_exception_with_doc($module, /, name, doc=<unrepresentable>,\n"
     "                        base=<unrepresentable>, dict=<unrepresentable>)\n--\n\n"
     "Test TalErr_NewExceptionWithDoc (also exercise TalErr_NewException). Run via Lib/test/test_exceptions.tal"},
    {"unstable_exc_prep_reraise_star", FAST(unstable_exc_prep_reraise_star), METH_FASTCALL,
     "unstable_exc_prep_reraise_star($module, orig, excs, /)\n--\n\nTo test TalUnstable_Exc_PrepReraiseStar."},
    {"unicode_encode_get_start", unicode_encode_get_start, METH_O, nullptr},
    {"unicode_decode_get_start", unicode_decode_get_start, METH_O, nullptr},
    {"unicode_translate_get_start", unicode_translate_get_start, METH_O, nullptr},
    {"unicode_encode_get_end", unicode_encode_get_end, METH_O, nullptr},
    {"unicode_decode_get_end", unicode_decode_get_end, METH_O, nullptr},
    {"unicode_translate_get_end", unicode_translate_get_end, METH_O, nullptr},
    {"unicode_encode_set_start", unicode_encode_set_start, METH_VARARGS, nullptr},
    {"unicode_decode_set_start", unicode_decode_set_start, METH_VARARGS, nullptr},
    {"unicode_translate_set_start", unicode_translate_set_start, METH_VARARGS, nullptr},
    {"unicode_encode_set_end", unicode_encode_set_end, METH_VARARGS, nullptr},
    {"unicode_decode_set_end", unicode_decode_set_end, METH_VARARGS, nullptr},
    {"unicode_translate_set_end", unicode_translate_set_end, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

#undef FAST

}  // namespace

int hostprobe_init_exceptions(TalObject *m) {
    // Must be set before the type can be instantiated, because recursing_init raises through this
    // pointer.
    recursing_type = &RecursingInfinitelyError_Type;
    // Has to precede TalType_Ready, which inherits the missing slots from the base.
    RecursingInfinitelyError_Type.tp_base = (TalTypeObject *)TalExc_Exception;
    if (TalType_Ready(&RecursingInfinitelyError_Type) < 0) {
        return -1;
    }
    // The Ref variant takes its own reference, so there is none to give up or release for the
    // static type.
    if (TalModule_AddObjectRef(m, "RecursingInfinitelyError", (TalObject *)&RecursingInfinitelyError_Type) < 0) {
        return -1;
    }
    return TalModule_AddFunctions(m, exceptions_methods);
}
