/* The `sys` module and the `builtins` module object.

   `sys` lives in the interpreter's sysdict; its values that native code
   reads (argv, path, modules, the standard streams, the hooks) are found by
   name with TalSys_GetObject. The builtins module starts empty; the
   interpreter adds the built-in functions and types to it. */
#include "internal/state.h"
#include "internal/exceptions.h"
#include "vm/vm.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>
#include <string>

extern "C" {
int _TalSys_Create(TalInterpreterState *interp);
int _TalBuiltins_Create(TalInterpreterState *interp);
int _TalBuiltins_AddCore(TalObject *dict);
int _TalSys_SetArgv(int argc, TalObject *const *argv);
}

/* ---- lookups -------------------------------------------------------- */

TalObject *TalSys_GetObject(const char *name) {
    // Returns a borrowed reference, which lasts only while sysdict keeps the value. NULL without a
    // new exception stands for a missing thread state, a missing dict and a missing name alike.
    TalThreadState *ts = _tal_current_tstate;
    if (ts == nullptr || ts->interp->sysdict == nullptr) {
        return nullptr;
    }
    // The caller's pending exception is set aside for the lookup and put back after it, which also
    // discards any error the lookup raised. Code that is busy reporting an exception can therefore
    // call this.
    TalObject *exc = TalErr_GetRaisedException();
    TalObject *value = TalDict_GetItemString(ts->interp->sysdict, name);
    TalErr_SetRaisedException(exc);
    return value;
}

int TalSys_SetObject(const char *name, TalObject *v) {
    TalObject *sysdict = _TalInterpreterState_GET()->sysdict;
    // A null value means delete. Deleting a name that is not there counts as success, so the check
    // comes before the delete, which would raise KeyError.
    if (v == nullptr) {
        if (TalDict_GetItemString(sysdict, name) == nullptr) {
            return 0;
        }
        return TalDict_DelItemString(sysdict, name);
    }
    return TalDict_SetItemString(sysdict, name, v);
}

// Unlike TalSys_GetObject, this hands out an owned reference and lets a lookup error reach the
// caller. Before sysdict exists it behaves as if the name were absent.
int _TalSys_GetOptionalAttr(TalObject *name, TalObject **value) {
    TalObject *sysdict = _TalInterpreterState_GET()->sysdict;
    if (sysdict == nullptr) {
        *value = nullptr;
        return 0;
    }
    return TalDict_GetItemRef(sysdict, name, value);
}

int _TalSys_GetOptionalAttrString(const char *name, TalObject **value) {
    TalObject *sysdict = _TalInterpreterState_GET()->sysdict;
    if (sysdict == nullptr) {
        *value = nullptr;
        return 0;
    }
    return TalDict_GetItemStringRef(sysdict, name, value);
}

/* ---- writing to sys.stdout / sys.stderr ------------------------------ */

static void sys_write_text(const char *stream_name, FILE *fallback, const char *text) {
    // The stream's write method may run arbitrary code, so it must start without a pending
    // exception; the caller's is restored at the end whether or not the write worked.
    TalObject *exc = TalErr_GetRaisedException();
    TalObject *stream = TalSys_GetObject(stream_name);
    bool written = false;
    // A stream that is missing, None or raises from write leads to the C stream below. The error
    // is cleared, so callers do not learn of it.
    if (stream != nullptr && stream != Tal_None) {
        TalObject *result = TalObject_CallMethod(stream, "write", "s", text);
        if (result != nullptr) {
            Tal_DECREF(result);
            written = true;
        } else {
            TalErr_Clear();
        }
    }
    if (!written) {
        // Flushed at once, so the text is not left in the C buffer if the process ends abruptly.
        fputs(text, fallback);
        fflush(fallback);
    }
    TalErr_SetRaisedException(exc);
}

static void sys_write_format(const char *stream_name, FILE *fallback, const char *format, va_list va) {
    // Holds 1000 bytes and the final null. vsnprintf cuts longer output without notice: a text of
    // 1500 bytes loses its last 500.
    char buffer[1001];
    vsnprintf(buffer, sizeof buffer, format, va);
    sys_write_text(stream_name, fallback, buffer);
}

void TalSys_WriteStdout(const char *format, ...) {
    va_list va;
    va_start(va, format);
    sys_write_format("stdout", stdout, format, va);
    va_end(va);
}

void TalSys_WriteStderr(const char *format, ...) {
    va_list va;
    va_start(va, format);
    sys_write_format("stderr", stderr, format, va);
    va_end(va);
}

// Formats into a string object instead of a fixed buffer, so the 1000-byte limit of the Write
// functions does not apply and the object formats of TalUnicode_FromFormatV can be used.
static void sys_format_to(const char *stream_name, FILE *fallback, const char *format, va_list va) {
    TalObject *exc = TalErr_GetRaisedException();
    TalObject *text = TalUnicode_FromFormatV(format, va);
    if (text != nullptr) {
        // The UTF-8 text belongs to the string object, so text may be released only after the
        // write.
        const char *utf8 = TalUnicode_AsUTF8(text);
        if (utf8 != nullptr) {
            sys_write_text(stream_name, fallback, utf8);
        }
        Tal_DECREF(text);
    }
    // If formatting or encoding failed, nothing is printed and the error is dropped, after which
    // the caller's exception is put back.
    TalErr_Clear();
    TalErr_SetRaisedException(exc);
}

void TalSys_FormatStdout(const char *format, ...) {
    va_list va;
    va_start(va, format);
    sys_format_to("stdout", stdout, format, va);
    va_end(va);
}

void TalSys_FormatStderr(const char *format, ...) {
    va_list va;
    va_start(va, format);
    sys_format_to("stderr", stderr, format, va);
    va_end(va);
}

/* ---- functions of sys ----------------------------------------------- */

namespace {

TalObject *sys_getrefcount(TalObject *, TalObject *arg) { return TalLong_FromSsize_t(Tal_REFCNT(arg)); }

TalObject *sys_getrecursionlimit(TalObject *, TalObject *) { return TalLong_FromLong(Tal_GetRecursionLimit()); }

TalObject *sys_setrecursionlimit(TalObject *, TalObject *arg) {
    int limit = TalLong_AsInt(arg);
    // -1 is both a possible argument and the error value, so the exception state decides. A real
    // -1 goes on to the range check and gets the ValueError.
    if (limit == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    if (limit < 1) {
        TalErr_SetString(TalExc_ValueError, "recursion limit must be greater or equal than 1");
        return nullptr;
    }
    Tal_SetRecursionLimit(limit);
    Tal_RETURN_NONE;
}

TalObject *sys_get_int_max_str_digits(TalObject *, TalObject *) {
    return TalLong_FromLong(_TalLong_GetMaxStrDigits());
}

TalObject *sys_set_int_max_str_digits(TalObject *, TalObject *arg) {
    int digits = TalLong_AsInt(arg);
    if (digits == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    // 0 switches the limit off. Otherwise 640 is the smallest value accepted: 639 and negative
    // numbers, including a real -1, are refused.
    if (digits != 0 && digits < 640) {
        TalErr_Format(TalExc_ValueError, "maxdigits must be >= %d or 0 for unlimited", 640);
        return nullptr;
    }
    _TalLong_SetMaxStrDigits(digits);
    Tal_RETURN_NONE;
}

TalObject *sys_exit(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (nargs > 1) {
        TalErr_Format(TalExc_TypeError, "exit expected at most 1 argument, got %zd", nargs);
        return nullptr;
    }
    // Exiting is done by raising, so even a correct call returns nullptr. Without an argument the
    // status is None, and the process ends only if nothing catches SystemExit on the way out.
    TalErr_SetObject(TalExc_SystemExit, nargs ? args[0] : Tal_None);
    return nullptr;
}

TalObject *sys_exception(TalObject *, TalObject *) {
    // This is the exception an except block is working on, not one still propagating. The owned
    // reference goes straight to the caller.
    TalObject *exc = TalErr_GetHandledException();
    return exc ? exc : Tal_NewRef(Tal_None);
}

TalObject *sys_exc_info(TalObject *, TalObject *) {
    TalObject *exc = TalErr_GetHandledException();
    // Nothing being handled can show up as null or as None. Either way the result is a tuple of
    // three, so callers can unpack it without a test.
    if (exc == nullptr || exc == Tal_None) {
        Tal_XDECREF(exc);
        return TalTuple_Pack(3, Tal_None, Tal_None, Tal_None);
    }
    TalObject *tb = TalException_GetTraceback(exc);
    // The tuple takes its own references, so tb and exc are released afterwards, also if making
    // the tuple failed. An exception without a traceback gets None in the third place.
    TalObject *result = TalTuple_Pack(3, (TalObject *)Tal_TYPE(exc), exc, tb ? tb : Tal_None);
    Tal_XDECREF(tb);
    Tal_DECREF(exc);
    return result;
}

TalObject *sys_intern(TalObject *, TalObject *arg) {
    // The exact type is required: interning can hand back a different, equal string, and a str
    // subclass instance would lose its type and attributes that way.
    if (!TalUnicode_CheckExact(arg)) {
        TalErr_Format(TalExc_TypeError, "intern() argument must be str, not %.50s", Tal_TYPE(arg)->tp_name);
        return nullptr;
    }
    // Interning may replace s with the string already in the table, so it works on a reference of
    // its own, and the result need not be the object passed in.
    TalObject *s = Tal_NewRef(arg);
    TalUnicode_InternInPlace(&s);
    return s;
}

TalObject *sys_audit(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (nargs < 1) {
        TalErr_SetString(TalExc_TypeError, "audit() missing 1 required positional argument: 'event'");
        return nullptr;
    }
    if (!TalUnicode_Check(args[0])) {
        TalErr_Format(TalExc_TypeError, "expected str for argument 'event', not %.200s",
                      Tal_TYPE(args[0])->tp_name);
        return nullptr;
    }
    // The UTF-8 text is owned by args[0], which the caller keeps alive for the length of the call.
    const char *event = TalUnicode_AsUTF8(args[0]);
    if (event == nullptr) {
        return nullptr;
    }
    // The hooks get the arguments after the event name, an empty tuple if there are none. A
    // negative result below passes the exception on, so a failing hook stops the audited
    // operation.
    TalObject *rest = _TalTuple_FromArray(args + 1, nargs - 1);
    if (rest == nullptr) {
        return nullptr;
    }
    int rc = TalSys_AuditTuple(event, rest);
    Tal_DECREF(rest);
    if (rc < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *sys_addaudithook(TalObject *, TalObject *hook) {
    if (_TalSys_AddAuditHookObject(hook) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *sys_excepthook(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("excepthook", nargs, 3, 3)) {
        return nullptr;
    }
    return _TalErr_DefaultExceptHook(args[0], args[1], args[2]);
}

TalObject *sys_unraisablehook(TalObject *, TalObject *hook_args) {
    return _TalErr_DefaultUnraisableHook(hook_args);
}
TalObject *sys_is_finalizing(TalObject *, TalObject *) { return TalBool_FromLong(Tal_IsFinalizing()); }

// The flag picks the function concerned: true for profile, false for trace. Setters and getters
// must agree on it.
TalObject *sys_settrace(TalObject *, TalObject *func) { return _TalSys_SetTraceFunction(func, false); }
TalObject *sys_setprofile(TalObject *, TalObject *func) { return _TalSys_SetTraceFunction(func, true); }
TalObject *sys_gettrace(TalObject *, TalObject *) { return _TalSys_GetTraceFunction(false); }
TalObject *sys_getprofile(TalObject *, TalObject *) { return _TalSys_GetTraceFunction(true); }

// The flags must match each function's parameters: METH_O passes one object, METH_NOARGS an unused
// second one, METH_FASTCALL an array with its length. The casts keep the compiler from noticing a
// mismatch.
TalMethodDef sys_methods[] = {
    {"getrefcount", (TalCFunction)sys_getrefcount, METH_O,
     "getrefcount($module, object, /)\n--\n\nReturn the reference count of object."},
    {"getrecursionlimit", (TalCFunction)sys_getrecursionlimit, METH_NOARGS,
     "getrecursionlimit($module, /)\n--\n\nReturn the current recursion limit."},
    {"setrecursionlimit", (TalCFunction)sys_setrecursionlimit, METH_O,
     "setrecursionlimit($module, limit, /)\n--\n\nSet the maximum depth of the Talvo stack."},
    {"get_int_max_str_digits", (TalCFunction)sys_get_int_max_str_digits, METH_NOARGS,
     "get_int_max_str_digits($module, /)\n--\n\nReturn the limit on digits for int and str conversions."},
    {"set_int_max_str_digits", (TalCFunction)sys_set_int_max_str_digits, METH_O,
     "set_int_max_str_digits($module, maxdigits, /)\n--\n\nSet the limit on digits for int and str conversions."},
    {"exit", _TalCFunction_CAST(sys_exit), METH_FASTCALL,
     "exit($module, status=None, /)\n--\n\nExit the program by raising SystemExit(status)."},
    {"exception", (TalCFunction)sys_exception, METH_NOARGS,
     "exception($module, /)\n--\n\nReturn the exception being handled."},
    {"exc_info", (TalCFunction)sys_exc_info, METH_NOARGS,
     "exc_info($module, /)\n--\n\nReturn (type, value, traceback) of the exception being handled."},
    {"intern", (TalCFunction)sys_intern, METH_O, "intern($module, string, /)\n--\n\nIntern the given string."},
    {"audit", _TalCFunction_CAST(sys_audit), METH_FASTCALL,
     "audit($module, event, /, *args)\n--\n\nRaise an auditing event."},
    {"addaudithook", (TalCFunction)sys_addaudithook, METH_O,
     "addaudithook($module, hook, /)\n--\n\nAdd a hook called for every audit event."},
    {"is_finalizing", (TalCFunction)sys_is_finalizing, METH_NOARGS,
     "is_finalizing($module, /)\n--\n\nReturn True if the runtime is shutting down."},
    {"settrace", (TalCFunction)sys_settrace, METH_O,
     "settrace($module, function, /)\n--\n\nSet the global trace function of this thread (None removes it)."},
    {"setprofile", (TalCFunction)sys_setprofile, METH_O,
     "setprofile($module, function, /)\n--\n\nSet the profile function of this thread (None removes it)."},
    {"gettrace", (TalCFunction)sys_gettrace, METH_NOARGS,
     "gettrace($module, /)\n--\n\nReturn the global trace function set with settrace."},
    {"getprofile", (TalCFunction)sys_getprofile, METH_NOARGS,
     "getprofile($module, /)\n--\n\nReturn the profile function set with setprofile."},
    {"excepthook", _TalCFunction_CAST(sys_excepthook), METH_FASTCALL,
     "excepthook($module, exctype, value, traceback, /)\n--\n\nHandle an exception by displaying it with a traceback on sys.stderr."},
    {"unraisablehook", (TalCFunction)sys_unraisablehook, METH_O,
     "unraisablehook($module, unraisable, /)\n--\n\nHandle an unraisable exception."},
    {nullptr, nullptr, 0, nullptr},
};

// Takes over the reference to value and turns null into -1, so that a call creating the value can
// be written directly as the argument. Values owned elsewhere must not go through here, as they
// would lose a reference.
int set_item(TalObject *dict, const char *name, TalObject *value) {
    if (value == nullptr) {
        return -1;
    }
    int rc = TalDict_SetItemString(dict, name, value);
    Tal_DECREF(value);
    return rc;
}

}  // namespace

int _TalSys_SetArgv(int argc, TalObject *const *argv) {
    // A complete new list is built before sys.argv is touched, so a failure on the way leaves the
    // old one in place. The caller keeps its own references to the argv items.
    TalObject *list = TalList_New(0);
    if (list == nullptr) {
        return -1;
    }
    for (int i = 0; i < argc; i++) {
        if (TalList_Append(list, argv[i]) < 0) {
            Tal_DECREF(list);
            return -1;
        }
    }
    int rc = TalSys_SetObject("argv", list);
    Tal_DECREF(list);
    return rc;
}

// Needs interp->modules to exist already. Functions go in first, then the plain values, then the
// saved hooks; the module is registered last.
int _TalSys_Create(TalInterpreterState *interp) {
    TalObject *sys = TalModule_New("sys");
    if (sys == nullptr) {
        return -1;
    }
    if (TalModule_AddFunctions(sys, sys_methods) < 0) {
        Tal_DECREF(sys);
        return -1;
    }
    TalObject *d = TalModule_GetDict(sys);
    // The interpreter holds the dict itself with its own reference, so lookups through sysdict do
    // not depend on the module object staying alive.
    interp->sysdict = Tal_NewRef(d);
    // Each step gives 0 or -1, and since -1 has all bits set, one failure survives the later
    // steps: 0 | -1 | 0 is -1. The steps after a failure still run.
    int rc = 0;
    // sys.modules is the interpreter's own dict, not a copy, so changes made through either are
    // seen by both. It bypasses set_item because the interpreter keeps its reference.
    rc |= TalDict_SetItemString(d, "modules", interp->modules);
    // A placeholder: _TalSys_SetArgv puts a new list in its place.
    rc |= set_item(d, "argv", TalList_New(0));
    rc |= set_item(d, "path", TalList_New(0));
    rc |= set_item(d, "meta_path", TalList_New(0));
    rc |= set_item(d, "path_hooks", TalList_New(0));
    rc |= set_item(d, "maxsize", TalLong_FromSsize_t(TAL_SSIZE_T_MAX));
    rc |= set_item(d, "maxunicode", TalLong_FromLong(0x10ffff));
    rc |= set_item(d, "byteorder", TalUnicode_FromString("little"));
    rc |= set_item(d, "platform", TalUnicode_FromString("linux"));
    rc |= set_item(d, "version", TalUnicode_FromString(Tal_GetVersion()));
    rc |= set_item(d, "hexversion", TalLong_FromUnsignedLong(TAL_VERSION_HEX));
    // A plain tuple of five, so its parts are reached by index and not by name.
    rc |= set_item(d, "version_info",
                   Tal_BuildValue("(iiisi)", TAL_MAJOR_VERSION, TAL_MINOR_VERSION, TAL_MICRO_VERSION, "final", 0));
    rc |= set_item(d, "executable", TalUnicode_FromString(""));
    rc |= set_item(d, "builtin_module_names", TalTuple_New(0));
    rc |= set_item(d, "int_info", TalLong_GetInfo());
    rc |= set_item(d, "float_info", TalFloat_GetInfo());
    rc |= set_item(d, "warnoptions", TalList_New(0));
    TalTypeObject *unraisable_args = _TalErr_UnraisableHookArgsType();
    // Stored without set_item, so no reference to the type is given up here.
    rc |= unraisable_args != nullptr ? TalDict_SetItemString(d, "UnraisableHookArgs", (TalObject *)unraisable_args)
                                     : -1;
    // Keeps the default hooks under a second name, such as __excepthook__, where they can still be
    // found after a program replaces sys.excepthook. The functions must already be in the dict, so
    // this follows TalModule_AddFunctions.
    for (const char *hook : {"excepthook", "unraisablehook"}) {
        TalObject *fn = TalDict_GetItemString(d, hook);
        std::string saved = std::string("__") + hook + "__";
        if (fn == nullptr || TalDict_SetItemString(d, saved.c_str(), fn) < 0) {
            rc = -1;
        }
    }
    // While these are None, sys_write_text falls back to the C streams, so messages can be printed
    // before real stream objects are installed.
    rc |= TalDict_SetItemString(d, "stdin", Tal_None);
    rc |= TalDict_SetItemString(d, "stdout", Tal_None);
    rc |= TalDict_SetItemString(d, "stderr", Tal_None);
    TalObject *impl_kw = Tal_BuildValue("{sssssi}", "name", "talvo", "cache_tag", "talvo-314", "_multiarch",
                                        "x86_64-linux-gnu", "hexversion", (int)TAL_VERSION_HEX);
    if (impl_kw != nullptr) {
        rc |= set_item(d, "implementation", _TalNamespace_New(impl_kw));
        Tal_DECREF(impl_kw);
    } else {
        rc = -1;
    }
    // A module with any failed step is not entered in modules, so an import cannot find it half
    // built.
    if (rc == 0) {
        rc = TalDict_SetItemString(interp->modules, "sys", sys);
    }
    Tal_DECREF(sys);
    return rc ? -1 : 0;
}

int _TalBuiltins_Create(TalInterpreterState *interp) {
    TalObject *builtins = TalModule_New("builtins");
    if (builtins == nullptr) {
        return -1;
    }
    // This is the module's dict, not the module. It is stored before the core functions and types
    // are added and stays set if a later step fails.
    interp->builtins = Tal_NewRef(TalModule_GetDict(builtins));
    if (_TalBuiltins_AddCore(interp->builtins) < 0) {
        Tal_DECREF(builtins);
        return -1;
    }
    // Registered only once the core names are in. The modules dict then holds the module, so the
    // local reference can go.
    int rc = TalDict_SetItemString(interp->modules, "builtins", builtins);
    Tal_DECREF(builtins);
    return rc;
}
