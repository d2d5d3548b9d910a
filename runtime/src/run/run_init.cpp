/* Preparing an interpreter for running Talvo code: the standard streams,
   the source importer, sys.displayhook, sys.flags and the default
   sys.path. Part of libtalvo3.14 (runtime/src is globbed by
   runtime/CMakeLists.txt; the library folder comes from run/home.cpp). */
#include "run/run.h"
#include "internal/call.h"
#include "internal/state.h"
#include "io_min/io_min.h"
#include "internal/home.h"

#include <cstdlib>
#include <cstring>

namespace {

/* ---- sys.flags ------------------------------------------------------------ */

TalStructSequence_Field flags_fields[] = {
    {"debug", "-d"},
    {"inspect", "-i"},
    {"interactive", "-i"},
    {"optimize", "-O or -OO"},
    {"dont_write_bytecode", "-B"},
    {"no_user_site", "-s"},
    {"no_site", "-S"},
    {"ignore_environment", "-E"},
    {"verbose", "-v"},
    {"bytes_warning", "-b"},
    {"quiet", "-q"},
    {"hash_randomization", "-R"},
    {"isolated", "-I"},
    {"dev_mode", "-X dev"},
    {"utf8_mode", "-X utf8"},
    {"warn_default_encoding", "-X warn_default_encoding"},
    {"safe_path", "-P"},
    {"int_max_str_digits", "-X int_max_str_digits"},
    {nullptr, nullptr},
};

// The count of 18 must match the rows of flags_fields before the null terminator.
// _TalRun_SetSysFlags fills the fields by position, 13 ints and then five more values, so a field
// added or moved in the table has to be added or moved there as well.
TalStructSequence_Desc flags_desc = {
    "sys.flags",
    "Flags provided through command line arguments or environment vars.",
    flags_fields,
    18,
};

// Made on first use and then shared by the interpreters that do not own their caches; it stays
// NULL until one of those sets its flags.
TalTypeObject *flags_type = nullptr;

/* ---- sys.displayhook ------------------------------------------------------ */

TalObject *sys_displayhook(TalObject *, TalObject *value) { return _TalRun_DisplayHook(value); }

TalMethodDef displayhook_def = {
    "displayhook",
    (TalCFunction)sys_displayhook,
    METH_O,
    "displayhook($module, object, /)\n--\n\nPrint an object to sys.stdout and also save it in builtins._",
};

// An interpreter without a builtins dict counts as success, so a value can still be displayed
// there and just leaves no _ behind.
int run_set_builtin_underscore(TalObject *value) {
    TalObject *builtins = _TalInterpreterState_GET()->builtins;
    return builtins != nullptr ? TalDict_SetItemString(builtins, "_", value) : 0;
}

/* Writes text to a stream, escaping what its encoding cannot take. */
int run_write_escaped(TalObject *out, TalObject *text) {
    // The plain write is tried first. Only a UnicodeEncodeError leads to the escaped second
    // attempt; other errors go back to the caller still set.
    TalObject *r = TalObject_CallMethod(out, "write", "O", text);
    if (r != nullptr) {
        Tal_DECREF(r);
        return 0;
    }
    if (!TalErr_ExceptionMatches(TalExc_UnicodeEncodeError)) {
        return -1;
    }
    TalErr_Clear();
    TalObject *encoding = TalObject_GetAttrString(out, "encoding");
    const char *enc = encoding != nullptr && TalUnicode_Check(encoding) ? TalUnicode_AsUTF8(encoding) : nullptr;
    // With backslashreplace a character the encoding lacks becomes an ASCII escape: on an ascii
    // stream U+00E9 turns into the four characters \xe9. Decoding the bytes with the same encoding
    // then gives text that the second write can encode.
    TalObject *bytes = enc != nullptr ? TalUnicode_AsEncodedString(text, enc, "backslashreplace") : nullptr;
    Tal_XDECREF(encoding);
    TalObject *escaped =
        bytes != nullptr ? TalUnicode_Decode(TalBytes_AS_STRING(bytes), TalBytes_GET_SIZE(bytes), enc, "strict")
                         : nullptr;
    Tal_XDECREF(bytes);
    if (escaped == nullptr) {
        return -1;
    }
    r = TalObject_CallMethod(out, "write", "O", escaped);
    Tal_DECREF(escaped);
    Tal_XDECREF(r);
    return r == nullptr ? -1 : 0;
}

// Sets a name in sys only when it is missing; an existing value wins. The caller's reference to
// value is consumed either way, and a null value comes back as -1, so a caller can pass in the
// result of a constructor without checking it.
int run_sys_default(const char *name, TalObject *value) {
    if (value == nullptr) {
        return -1;
    }
    TalObject *old = nullptr;
    int rc = _TalSys_GetOptionalAttrString(name, &old);
    if (rc == 0) {
        rc = TalSys_SetObject(name, value);
    } else if (rc > 0) {
        rc = 0;
    }
    Tal_XDECREF(old);
    Tal_DECREF(value);
    return rc;
}

/* Appends the directories of a colon-separated list. */
int run_append_dirs(TalObject *list, const char *setting) {
    // A null setting, such as an unset variable, adds nothing, and neither do empty parts:
    // "/a::/b" gives /a and /b. Parts are decoded by length because a part ends at a colon, not at
    // a NUL.
    while (setting != nullptr && *setting != '\0') {
        const char *colon = strchr(setting, ':');
        size_t length = colon != nullptr ? (size_t)(colon - setting) : strlen(setting);
        if (length > 0) {
            TalObject *dir = TalUnicode_DecodeFSDefaultAndSize(setting, (Tal_ssize_t)length);
            if (dir == nullptr || TalList_Append(list, dir) < 0) {
                Tal_XDECREF(dir);
                return -1;
            }
            Tal_DECREF(dir);
        }
        setting = colon != nullptr ? colon + 1 : nullptr;
    }
    return 0;
}

}  // namespace

// The order of the steps matters: _ becomes None, the repr and a newline are written, and only
// when both succeeded does _ take the new value. After a failing __repr__ or write, _ therefore
// stays None and the exception goes up.
TalObject *_TalRun_DisplayHook(TalObject *value) {
    if (value == Tal_None) {
        Tal_RETURN_NONE;
    }
    /* While the value is printed, _ is not the old value any more. */
    if (run_set_builtin_underscore(Tal_None) < 0) {
        return nullptr;
    }
    TalObject *out = TalSys_GetObject("stdout");
    if (out == nullptr || out == Tal_None) {
        TalErr_SetString(TalExc_RuntimeError, "lost sys.stdout");
        return nullptr;
    }
    // Held over the repr and the writes, since __repr__ may run code that replaces sys.stdout and
    // drops the last other reference to the stream.
    Tal_INCREF(out);
    TalObject *repr = TalObject_Repr(value);
    int rc = repr != nullptr ? run_write_escaped(out, repr) : -1;
    Tal_XDECREF(repr);
    if (rc == 0) {
        TalObject *r = TalObject_CallMethod(out, "write", "s", "\n");
        rc = r != nullptr ? 0 : -1;
        Tal_XDECREF(r);
    }
    Tal_DECREF(out);
    if (rc < 0 || run_set_builtin_underscore(value) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

// Builds a new object and puts it in sys.flags as the last step, so a failure on the way leaves
// the former flags in place.
int _TalRun_SetSysFlags(const TalRunConfig &c) {
    /* Interpreters that keep their objects to themselves get a type of
       their own; the others share one. */
    bool own_type = _TalInterpreterState_OwnsCaches(_TalInterpreterState_GET());
    if (!own_type && flags_type == nullptr) {
        flags_type = TalStructSequence_NewType(&flags_desc);
        if (flags_type == nullptr) {
            return -1;
        }
    }
    TalTypeObject *type = own_type ? TalStructSequence_NewType(&flags_desc) : flags_type;
    if (type == nullptr) {
        return -1;
    }
    TalObject *flags = TalStructSequence_New(type);
    if (own_type) {
        Tal_DECREF(type); /* the instance keeps it */
    }
    if (flags == nullptr) {
        return -1;
    }
    // An unset or empty seed and the word "random" turn randomization on, and so does a number
    // other than zero: "42" gives 1 and "0" gives 0. Text that is no number also gives 0, because
    // atoi returns 0 for it.
    const char *seed = c.ignore_environment ? nullptr : getenv("TALVOHASHSEED");
    int hash_randomization = seed == nullptr || *seed == '\0' || strcmp(seed, "random") == 0 || atoi(seed) != 0;
    const int ints[] = {c.debug,
                        c.inspect,
                        c.interactive,
                        c.optimize,
                        c.dont_write_bytecode,
                        c.no_user_site,
                        c.no_site,
                        c.ignore_environment,
                        c.verbose,
                        c.bytes_warning,
                        c.quiet,
                        hash_randomization,
                        c.isolated};
    Tal_ssize_t i = 0;
    for (int v : ints) {
        TalStructSequence_SetItem(flags, i++, TalLong_FromLong(v));
    }
    TalStructSequence_SetItem(flags, i++, TalBool_FromLong(c.dev_mode));
    TalStructSequence_SetItem(flags, i++, TalLong_FromLong(1)); /* utf8_mode: text is UTF-8 */
    TalStructSequence_SetItem(flags, i++, TalLong_FromLong(0)); /* warn_default_encoding */
    TalStructSequence_SetItem(flags, i++, TalBool_FromLong(c.safe_path));
    TalStructSequence_SetItem(flags, i++, TalLong_FromLong(_TalLong_GetMaxStrDigits()));
    // A failed allocation above was stored as a null item. One pass here finds them all, so the
    // calls that fill the fields need no checks of their own.
    for (Tal_ssize_t k = 0; k < i; k++) {
        if (TalStructSequence_GetItem(flags, k) == nullptr) {
            Tal_DECREF(flags);
            return -1;
        }
    }
    int rc = TalSys_SetObject("flags", flags);
    Tal_DECREF(flags);
    return rc;
}

// Builds a whole new list and stores it in sys.path only when it is complete; an existing list is
// replaced, not extended. The TALVOPATH directories go in before the library folder, so a module
// of the same name is found there first.
int _TalRun_SetDefaultPath(bool use_environment) {
    TalObject *path = TalList_New(0);
    if (path == nullptr) {
        return -1;
    }
    int rc = use_environment ? run_append_dirs(path, getenv("TALVOPATH")) : 0;
    if (rc == 0) {
        rc = run_append_dirs(path, _TalRun_HomeLibDir(use_environment).c_str());
    }
    if (rc == 0) {
        rc = TalSys_SetObject("path", path);
    }
    Tal_DECREF(path);
    return rc;
}

int _TalRun_InitInterpreter(void) {
    if (_TalIO_RegisterModule() < 0 || _TalIO_InitTypes() < 0) {
        return -1;
    }
    TalObject *out = TalSys_GetObject("stdout");
    // A missing or None sys.stdout is taken as the sign that the streams have to be made; stdin
    // and stderr are not looked at.
    if (out == nullptr || out == Tal_None) {
        TalIO_StdioConfig config = {0, nullptr, nullptr};
        if (_TalIO_InitStdio(&config) < 0) {
            return -1;
        }
    }
    if (_TalImport_SourceFinder == nullptr) {
        _TalImport_SourceFinder = _TalImportSrc_Find;
    }
    TalObject *sys_name = TalUnicode_FromString("sys");
    TalObject *hook = sys_name != nullptr ? TalCFunction_NewEx(&displayhook_def, nullptr, sys_name) : nullptr;
    Tal_XDECREF(sys_name);
    if (hook == nullptr) {
        return -1;
    }
    // run_sys_default consumes one reference per call and hook is passed twice, so a second one is
    // taken here.
    Tal_INCREF(hook);
    if (run_sys_default("displayhook", hook) < 0 || run_sys_default("__displayhook__", hook) < 0) {
        return -1;
    }
    TalObject *path = TalSys_GetObject("path");
    // An empty list counts as not set, while a path that is no list is left alone.
    if ((path == nullptr || (TalList_Check(path) && TalList_GET_SIZE(path) == 0)) &&
        _TalRun_SetDefaultPath(true) < 0) {
        return -1;
    }
    // Default settings leave ignore_environment at 0, so the hash seed is still read from the
    // environment.
    if (TalSys_GetObject("flags") == nullptr && _TalRun_SetSysFlags(TalRunConfig{}) < 0) {
        return -1;
    }
    TalObject *names = TalSys_GetObject("builtin_module_names");
    // An empty tuple counts as missing too. The parentheses in the format make the new value a
    // tuple of the three names.
    if (names == nullptr || (TalTuple_Check(names) && TalTuple_GET_SIZE(names) == 0)) {
        TalObject *list = Tal_BuildValue("(sss)", "_io", "builtins", "sys");
        if (list == nullptr || TalSys_SetObject("builtin_module_names", list) < 0) {
            Tal_XDECREF(list);
            return -1;
        }
        Tal_DECREF(list);
    }
    return 0;
}
