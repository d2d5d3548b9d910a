/* The builtins functions that compile and run code or reach the running
   frame: compile, exec, eval, globals, locals, __import__,
   __build_class__ and open. Part of libtalvo3.14 (runtime/src is globbed
   by runtime/CMakeLists.txt). */
#include "builtins/builtins.h"
#include "internal/compile.h"
#include "internal/state.h"
#include "io_min/io_min.h"

#include <cstring>
#include <string>

/* Class creation lives in the virtual machine; until it is linked in, the
   reference stays null and __build_class__ says so. */
extern "C" TalObject *_TalVM_BuildClass(TalObject *self, TalObject *const *args, size_t nargsf, TalObject *kwnames)
    __attribute__((weak));

namespace {

/* ---- source text ------------------------------------------------------- */

/* The text of a source argument: str (as UTF-8, coding cookies ignored) or
   a bytes-like object (the compiler reads its coding cookie). */
struct SourceText {
    std::string text;
    // Decides whether bi_compile_text tells the compiler to skip coding cookies. A str with a
    // "coding: latin-1" line is held here as UTF-8, so obeying that line would garble every
    // non-ASCII character.
    bool is_str = false;

    /* Returns false with TypeError naming `funcname` for other objects. */
    bool take(TalObject *source, const char *funcname, const char *what) {
        if (TalUnicode_Check(source)) {
            Tal_ssize_t size;
            const char *utf8 = TalUnicode_AsUTF8AndSize(source, &size);
            if (utf8 == nullptr) {
                // The conversion can fail, for instance on a lone surrogate, which has no UTF-8
                // form; its error is passed on unchanged.
                return false;
            }
            text.assign(utf8, (size_t)size);
            is_str = true;
        } else if (TalObject_CheckBuffer(source)) {
            Tal_buffer view;
            if (TalObject_GetBuffer(source, &view, TalBUF_SIMPLE) < 0) {
                return false;
            }
            // The bytes are copied, so the view can be released at once and later changes to a
            // mutable source such as a bytearray cannot reach the compiler. is_str stays false on
            // this path.
            text.assign((const char *)view.buf, (size_t)view.len);
            TalBuffer_Release(&view);
        } else {
            TalErr_Format(TalExc_TypeError, "%s() arg 1 must be a %s object", funcname, what);
            return false;
        }
        // bi_compile_text hands the text over as a C string, which ends at the first null byte.
        // Without this check "a = 1\0b = 2" would silently compile as just "a = 1".
        if (text.find('\0') != std::string::npos) {
            TalErr_SetString(TalExc_SyntaxError, "source code string cannot contain null bytes");
            return false;
        }
        return true;
    }

    /* eval() ignores leading blanks of its expression. */
    void strip_leading_blanks() {
        // Only spaces and tabs go, not newlines: " \t1+1" gives index 2 and leaves "1+1". Text
        // made up of blanks alone gives npos and becomes empty.
        size_t i = text.find_first_not_of(" \t");
        text.erase(0, i == std::string::npos ? text.size() : i);
    }
};

// Shared last step for compile, exec and eval once SourceText::take has accepted the source.
// Returns a new reference, or null with the compiler's error set; `filename` stays owned by the
// caller.
TalObject *bi_compile_text(const SourceText &src, TalObject *filename, int start, int flags, int optimize) {
    TalCompilerFlags cf = {flags, -1};
    if (src.is_str) {
        // The flags are added to those of the caller, and only for str. Bytes go through with the
        // caller's flags alone, so their own cookie still counts.
        cf.cf_flags |= TalCF_IGNORE_COOKIE | TalCF_SOURCE_IS_UTF8;
    }
    return Tal_CompileStringObject(src.text.c_str(), filename, start, &cf, optimize);
}

/* ---- compile ---------------------------------------------------------------- */

struct ModeEntry {
    const char *name;
    int start;
};

// Maps mode names to the compiler's start symbols. builtin_compile uses -1 for "no match", so an
// entry's start value must not be negative.
const ModeEntry kCompileModes[] = {
    {"exec", Tal_file_input},
    {"eval", Tal_eval_input},
    {"single", Tal_single_input},
    {"func_type", Tal_func_type_input},
};

// The mask of flag bits that compile() accepts from its caller. A single bit outside it rejects
// the whole call, so a newly supported flag has to be added here too.
constexpr int kCompileFlagsAllowed = TalCF_DONT_IMPLY_DEDENT | TalCF_ONLY_AST | TalCF_IGNORE_COOKIE |
                                     TalCF_TYPE_COMMENTS | TalCF_ALLOW_TOP_LEVEL_AWAIT |
                                     TalCF_ALLOW_INCOMPLETE_INPUT | TalCF_OPTIMIZED_AST | TalCF_SOURCE_IS_UTF8;

// The order fixes the slots in builtin_compile: buf[0] is source, buf[3] flags, buf[5] optimize.
// Moving a name means renumbering those uses.
const char *const compile_keywords[] = {"source",   "filename",         "mode", "flags", "dont_inherit",
                                        "optimize", "_feature_version", nullptr};
_TalArg_Parser compile_parser = {nullptr, compile_keywords, "compile", nullptr, 0, 0, 0, nullptr, nullptr, 0};

/* An int argument or its default when it was not given. */
bool bi_int_arg(TalObject *value, int default_value, int *out) {
    if (value == nullptr) {
        *out = default_value;
        return true;
    }
    *out = TalLong_AsInt(value);
    // -1 is both a valid value and the error signal of the conversion, so only a pending exception
    // tells them apart. An explicit optimize=-1 therefore passes.
    return !(*out == -1 && TalErr_Occurred());
}

// Converts the arguments first, then checks them in one else-if chain in which the first problem
// found sets the error. Each branch after the filename conversion falls through to the single
// exit, where the filename is released.
TalObject *builtin_compile(TalObject *, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    // Zeroed so that an argument the caller left out reads as null below, which is how bi_int_arg
    // knows to use its default. The parentheses around the function name in the call keep a
    // function-like macro of that name from being expanded, and the code relies on buf being
    // filled.
    TalObject *buf[7] = {};
    TalObject *const *given =
        (_TalArg_UnpackKeywords)(args, nargs, nullptr, kwnames, &compile_parser, 3, 6, 0, 0, buf);
    if (given == nullptr) {
        return nullptr;
    }
    int flags, optimize, dont_inherit = 0;
    if (!bi_int_arg(buf[3], 0, &flags) || !bi_int_arg(buf[5], -1, &optimize)) {
        return nullptr;
    }
    // The truth test can run Talvo code and raise, so a negative result has to end the call
    // although the value itself is not used further.
    if (buf[4] != nullptr && (dont_inherit = TalObject_IsTrue(buf[4])) < 0) {
        return nullptr;
    }
    /* No future features exist yet, so there is nothing to inherit. */
    (void)dont_inherit;
    TalObject *filename;
    // On success `filename` is a new reference. From here on no branch may return directly, or
    // that reference would leak.
    if (!TalUnicode_FSDecoder(buf[1], &filename)) {
        return nullptr;
    }
    TalObject *result = nullptr;
    // Null has two meanings here: the argument is not a str, with no error pending yet, or its
    // conversion to UTF-8 failed and left an error. The first two branches of the chain tell them
    // apart.
    const char *mode = TalUnicode_Check(buf[2]) ? TalUnicode_AsUTF8(buf[2]) : nullptr;
    int start = -1;
    for (const ModeEntry &entry : kCompileModes) {
        if (mode != nullptr && std::strcmp(mode, entry.name) == 0) {
            start = entry.start;
        }
    }
    if (mode == nullptr && !TalErr_Occurred()) {
        TalErr_Format(TalExc_TypeError, "compile() argument 'mode' must be str, not %.200s",
                      Tal_TYPE(buf[2])->tp_name);
    } else if (mode == nullptr) {
        /* the error of the conversion stands */
    } else if (flags & ~kCompileFlagsAllowed) {
        TalErr_SetString(TalExc_ValueError, "compile(): unrecognised flags");
    } else if (optimize < -1 || optimize > 2) {
        TalErr_SetString(TalExc_ValueError, "compile(): invalid optimize value");
    } else if (start < 0) {
        TalErr_SetString(TalExc_ValueError, "compile() mode must be 'exec', 'eval' or 'single'");
    } else if (start == Tal_func_type_input && !(flags & TalCF_ONLY_AST)) {
        TalErr_SetString(TalExc_ValueError, "compile() mode 'func_type' requires flag TalCF_ONLY_AST");
    } else if (int is_tree = _TalAst_Check(buf[0]); is_tree != 0) {
        // A negative is_tree means that the check itself failed. Result then stays null and the
        // source is not tried as text.
        if (is_tree > 0) result = _TalAst_Compile(buf[0], filename, start, flags, optimize);
    } else {
        // The source is read only after mode, flags and optimize have passed. compile(5, "f",
        // "bad") thus reports the mode as a ValueError, not the source as a TypeError.
        SourceText src;
        if (src.take(buf[0], "compile", "string, bytes or AST")) {
            result = bi_compile_text(src, filename, start, flags, optimize);
        }
    }
    Tal_DECREF(filename);
    return result;
}

/* ---- exec and eval ---------------------------------------------------------- */

/* The namespaces a piece of code runs in, filled from the arguments the
   way exec and eval share. */
struct Namespaces {
    // Both are owned and released by the destructor. Pass the struct by reference, as bi_run_code
    // does, because a plain copy would release them twice.
    TalObject *globals = nullptr; /* new references */
    TalObject *locals = nullptr;

    ~Namespaces() {
        // fill can fail after setting only globals, so either pointer may still be null here.
        Tal_XDECREF(globals);
        Tal_XDECREF(locals);
    }

    // Four cases result. With neither argument both come from the running frame; with g alone it
    // serves as both; with l alone the globals come from the frame and l is kept; with both each
    // is used as given. Returns false on failure, and the struct must then not be used to run
    // code.
    bool fill(const char *funcname, TalObject *g, TalObject *l) {
        // An explicit None counts as not given, so eval(s, None, m) runs with the frame's globals
        // and m as locals.
        if (g == Tal_None) g = nullptr;
        if (l == Tal_None) l = nullptr;
        if (g != nullptr && !TalDict_Check(g)) {
            TalErr_Format(TalExc_TypeError, "%s() globals must be a dict, not %.100s", funcname,
                          Tal_TYPE(g)->tp_name);
            return false;
        }
        if (l != nullptr && !TalMapping_Check(l)) {
            TalErr_Format(TalExc_TypeError, "locals must be a mapping or None, not %.100s", Tal_TYPE(l)->tp_name);
            return false;
        }
        if (g == nullptr) {
            TalObject *frame_globals = TalEval_GetGlobals();
            if (frame_globals == nullptr) {
                // With no running frame there may be no globals and no error either, so one is set
                // here; an error already pending is kept.
                if (!TalErr_Occurred()) {
                    TalErr_Format(TalExc_SystemError, "%s(): globals and locals cannot be NULL", funcname);
                }
                return false;
            }
            // TalEval_GetGlobals lends its reference, so one is taken for the destructor to
            // release. TalEval_GetFrameLocals below already returns an owned one and is stored as
            // it is.
            globals = Tal_NewRef(frame_globals);
            if (l == nullptr) {
                locals = TalEval_GetFrameLocals();
                if (locals == nullptr) {
                    return false;
                }
            }
        } else {
            globals = Tal_NewRef(g);
        }
        if (locals == nullptr) {
            // Reached when l was given or when only g was. In the second case both pointers name
            // the same dict and each holds its own reference, so names the code assigns at top
            // level become globals.
            locals = Tal_NewRef(l != nullptr ? l : globals);
        }
        return ensure_builtins();
    }

    /* Code run in a fresh dict still finds the built-in names. */
    bool ensure_builtins() {
        // An entry that is already there is left alone, so a caller can supply its own
        // "__builtins__". Otherwise the caller's dict is changed: after exec("x = 1", d), d holds
        // "__builtins__" as well as "x". A failed lookup gives -1 and makes fill fail.
        int has = TalDict_ContainsString(globals, "__builtins__");
        if (has != 0) {
            return has > 0;
        }
        TalObject *builtins = TalEval_GetBuiltins();
        if (builtins == nullptr) {
            // Without a frame to take builtins from, the interpreter's own dict is used. The error
            // is cleared first so that it does not surface later from a call that succeeded.
            TalErr_Clear();
            builtins = _TalInterpreterState_GET()->builtins;
        }
        return builtins != nullptr && TalDict_SetItemString(globals, "__builtins__", builtins) == 0;
    }
};

// Common end of exec and eval. Needs a Namespaces that fill has completed, and a closure already
// checked by bi_check_closure or null. Returns a new reference to the result, or null on error.
TalObject *bi_run_code(TalObject *code, Namespaces &ns, TalObject *closure) {
    // The audit event comes before any of the code runs, so a hook that raises stops the execution
    // entirely.
    if (TalSys_Audit("exec", "O", code) < 0) {
        return nullptr;
    }
    if (closure == nullptr) {
        return TalEval_EvalCode(code, ns.globals, ns.locals);
    }
    // The longer call is needed only to pass the closure; the null and 0 arguments say that there
    // are no positional arguments, keywords or defaults.
    return TalEval_EvalCodeEx(code, ns.globals, ns.locals, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, closure);
}

/* A string source compiled in `start` mode as "<string>". */
TalObject *bi_compile_arg(TalObject *source, const char *funcname, int start) {
    SourceText src;
    if (!src.take(source, funcname, "string, bytes or code")) {
        return nullptr;
    }
    if (start == Tal_eval_input) {
        // Done for eval only. In file input leading blanks are indentation and carry meaning, so
        // exec has to keep them.
        src.strip_leading_blanks();
    }
    TalObject *filename = TalUnicode_FromString("<string>");
    if (filename == nullptr) {
        return nullptr;
    }
    TalObject *code = bi_compile_text(src, filename, start, 0, -1);
    Tal_DECREF(filename);
    return code;
}

// The empty first name makes the source positional-only: it has no keyword by which it could be
// passed.
const char *const eval_keywords[] = {"", "globals", "locals", nullptr};
_TalArg_Parser eval_parser = {nullptr, eval_keywords, "eval", nullptr, 0, 0, 0, nullptr, nullptr, 0};

TalObject *builtin_eval(TalObject *, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    TalObject *buf[3] = {};
    if ((_TalArg_UnpackKeywords)(args, nargs, nullptr, kwnames, &eval_parser, 1, 3, 0, 0, buf) == nullptr) {
        return nullptr;
    }
    // Filled before the source is examined, so eval(5, 3) complains about globals, not about the
    // source. The destructor releases the namespaces on every return below.
    Namespaces ns;
    if (!ns.fill("eval", buf[1], buf[2])) {
        return nullptr;
    }
    TalObject *source = buf[0];
    if (TalCode_Check(source)) {
        // eval has no closure parameter, so there is no way to supply the cells that such code
        // would read.
        if (TalCode_GetNumFree((TalCodeObject *)source) > 0) {
            TalErr_SetString(TalExc_TypeError, "code object passed to eval() may not contain free variables");
            return nullptr;
        }
        return bi_run_code(source, ns, nullptr);
    }
    TalObject *code = bi_compile_arg(source, "eval", Tal_eval_input);
    if (code == nullptr) {
        return nullptr;
    }
    TalObject *result = bi_run_code(code, ns, nullptr);
    // The code object is kept until the run has ended. The result has its own reference and
    // outlives it.
    Tal_DECREF(code);
    return result;
}

// At most three arguments may be positional in the call below, so closure, the fourth, can only be
// given by keyword.
const char *const exec_keywords[] = {"", "globals", "locals", "closure", nullptr};
_TalArg_Parser exec_parser = {nullptr, exec_keywords, "exec", nullptr, 0, 0, 0, nullptr, nullptr, 0};

/* The closure exec hands to code with free variables: a tuple of cells of
   the right length, or nothing for code without them. */
bool bi_check_closure(TalObject *code, TalObject *closure) {
    Tal_ssize_t nfree = TalCode_GetNumFree((TalCodeObject *)code);
    if (closure == nullptr) {
        if (nfree > 0) {
            TalErr_Format(TalExc_TypeError, "code object requires a closure of exactly length %zd", nfree);
            return false;
        }
        return true;
    }
    if (nfree == 0) {
        TalErr_SetString(TalExc_TypeError, "cannot use a closure with this code object");
        return false;
    }
    // The type is tested first because the size and item macros do not check that they have a
    // tuple. With two free variables, a tuple of one cell fails here on its length.
    if (!TalTuple_Check(closure) || TalTuple_GET_SIZE(closure) != nfree) {
        TalErr_Format(TalExc_TypeError, "code object requires a closure of exactly length %zd", nfree);
        return false;
    }
    for (Tal_ssize_t i = 0; i < nfree; i++) {
        if (!TalCell_Check(TalTuple_GET_ITEM(closure, i))) {
            TalErr_SetString(TalExc_TypeError, "closure can only contain cells");
            return false;
        }
    }
    return true;
}

TalObject *builtin_exec(TalObject *, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    TalObject *buf[4] = {};
    if ((_TalArg_UnpackKeywords)(args, nargs, nullptr, kwnames, &exec_parser, 1, 3, 0, 0, buf) == nullptr) {
        return nullptr;
    }
    Namespaces ns;
    if (!ns.fill("exec", buf[1], buf[2])) {
        return nullptr;
    }
    TalObject *source = buf[0];
    // closure=None is treated like a missing closure, so it is accepted with string sources and
    // with code that has no free variables.
    TalObject *closure = buf[3] == Tal_None ? nullptr : buf[3];
    TalObject *result;
    if (TalCode_Check(source)) {
        if (!bi_check_closure(source, closure)) {
            return nullptr;
        }
        result = bi_run_code(source, ns, closure);
    } else {
        if (closure != nullptr) {
            TalErr_SetString(TalExc_TypeError, "closure can only be used when source is a code object");
            return nullptr;
        }
        TalObject *code = bi_compile_arg(source, "exec", Tal_file_input);
        if (code == nullptr) {
            return nullptr;
        }
        // Text compiled here always runs without a closure; the branch above has already turned
        // one away.
        result = bi_run_code(code, ns, nullptr);
        Tal_DECREF(code);
    }
    if (result == nullptr) {
        return nullptr;
    }
    // exec gives back None whatever the code produced; the result only served to show whether the
    // run raised.
    Tal_DECREF(result);
    Tal_RETURN_NONE;
}

/* ---- the running frame -------------------------------------------------- */

TalObject *builtin_globals(TalObject *, TalObject *) {
    TalObject *globals = TalEval_GetGlobals();
    if (globals == nullptr) {
        if (TalErr_Occurred()) {
            return nullptr;
        }
        // No running frame and no pending error gives None, unlike exec and eval, which raise
        // SystemError in that state.
        Tal_RETURN_NONE;
    }
    return Tal_NewRef(globals);
}

// The reference is already owned, so it is returned directly; null passes the error on.
TalObject *builtin_locals(TalObject *, TalObject *) { return TalEval_GetFrameLocals(); }

/* ---- imports and classes --------------------------------------------------- */

const char *const import_keywords[] = {"name", "globals", "locals", "fromlist", "level", nullptr};
_TalArg_Parser import_parser = {nullptr, import_keywords, "__import__", nullptr, 0, 0, 0, nullptr, nullptr, 0};

// Arguments left out are passed on as null, not as the None or () shown in the docstring. Only
// level gets its default here, 0 for an absolute import.
TalObject *builtin___import__(TalObject *, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    TalObject *buf[5] = {};
    if ((_TalArg_UnpackKeywords)(args, nargs, nullptr, kwnames, &import_parser, 1, 5, 0, 0, buf) == nullptr) {
        return nullptr;
    }
    int level;
    if (!bi_int_arg(buf[4], 0, &level)) {
        return nullptr;
    }
    return TalImport_ImportModuleLevelObject(buf[0], buf[1], buf[2], buf[3], level);
}

TalObject *builtin___build_class__(TalObject *self, TalObject *const *args, Tal_ssize_t nargs,
                                   TalObject *kwnames) {
    // The weak declaration lets the program link without a definition; the address is then null
    // and calling it would crash.
    if (_TalVM_BuildClass == nullptr) {
        TalErr_SetString(TalExc_SystemError, "__build_class__ is not available in this runtime");
        return nullptr;
    }
    return _TalVM_BuildClass(self, args, (size_t)nargs, kwnames);
}

TalObject *builtin_open(TalObject *, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    // The arguments go on unparsed, so their checking and defaults belong to _TalIO_Open.
    return _TalIO_Open(args, nargs, kwnames);
}

}  // namespace

// Defined outside the unnamed namespace because builtins.h declares it for other sources. The
// flags must match each function's parameters: METH_NOARGS entries take two, the fast-call ones
// take args, nargs and kwnames. Defaults in the docstrings are only text, so a change to one in
// the code has to be repeated here. The empty last entry ends the table and must stay last.
TalMethodDef _TalBuiltins_CodeFunctions[] = {
    {"compile", _TalCFunction_CAST(builtin_compile), METH_FASTCALL | METH_KEYWORDS,
     "compile($module, /, source, filename, mode, flags=0, dont_inherit=False, optimize=-1, *, "
     "_feature_version=-1)\n--\n\n"
     "Compile source into a code object that can be executed by exec() or eval().\n\n"
     "The source code may represent a Talvo module, statement or expression.\n"
     "The filename will be used for run-time error messages.\n"
     "The mode must be 'exec' to compile a module, 'single' to compile a\n"
     "single (interactive) statement, or 'eval' to compile an expression."},
    {"exec", _TalCFunction_CAST(builtin_exec), METH_FASTCALL | METH_KEYWORDS,
     "exec($module, source, /, globals=None, locals=None, *, closure=None)\n--\n\n"
     "Execute the given source in the context of globals and locals.\n\n"
     "The source may be a string representing one or more Talvo statements\nor a code object as returned by "
     "compile().\nThe globals must be a dictionary and locals can be any mapping,\ndefaulting to the current "
     "globals and locals.\nIf only globals is given, locals defaults to it.\n"
     "The closure must be a tuple of cellvars, and can only be used\nwhen source is a code object requiring "
     "exactly that many cellvars."},
    {"eval", _TalCFunction_CAST(builtin_eval), METH_FASTCALL | METH_KEYWORDS,
     "eval($module, source, /, globals=None, locals=None)\n--\n\n"
     "Evaluate the given source in the context of globals and locals.\n\n"
     "The source may be a string representing a Talvo expression\nor a code object as returned by compile().\n"
     "The globals must be a dictionary and locals can be any mapping,\ndefaulting to the current globals and "
     "locals.\nIf only globals is given, locals defaults to it."},
    {"globals", (TalCFunction)builtin_globals, METH_NOARGS,
     "globals($module, /)\n--\n\nReturn the dictionary containing the current scope's global variables.\n\n"
     "NOTE: Updates to this dictionary *will* affect name lookups in the current\nglobal scope and vice-versa."},
    {"locals", (TalCFunction)builtin_locals, METH_NOARGS,
     "locals($module, /)\n--\n\nReturn a dictionary containing the current scope's local variables.\n\n"
     "NOTE: Whether or not updates to this dictionary will affect name lookups in\nthe local scope and "
     "vice-versa is *implementation dependent* and not\ncovered by any backwards compatibility guarantees."},
    {"__import__", _TalCFunction_CAST(builtin___import__), METH_FASTCALL | METH_KEYWORDS,
     "__import__($module, /, name, globals=None, locals=None, fromlist=(), level=0)\n--\n\n"
     "Import a module.\n\nBecause this function is meant for use by the Talvo\ninterpreter and not for general "
     "use, it is better to use\nimportlib.import_module() to programmatically import a module.\n\n"
     "The globals argument is only used to determine the context;\nthey are not modified.  The locals argument "
     "is unused.  The fromlist\nshould be a list of names to emulate ``from name import ...``, or an\nempty "
     "list to emulate ``import name``.\nWhen importing a module from a package, note that "
     "__import__('A.B', ...)\nreturns package A when fromlist is empty, but its submodule B when\nfromlist is "
     "not empty.  The level argument is used to determine whether to\nperform absolute or relative imports: "
     "0 is absolute, while a positive number\nis the number of parent directories to search relative to the "
     "current module."},
    {"__build_class__", _TalCFunction_CAST(builtin___build_class__), METH_FASTCALL | METH_KEYWORDS,
     "__build_class__($module, func, name, /, *bases, metaclass=None, **kwds)\n--\n\n"
     "Internal helper function used by the class statement."},
    {"open", _TalCFunction_CAST(builtin_open), METH_FASTCALL | METH_KEYWORDS,
     "open($module, /, file, mode='r', buffering=-1, encoding=None, errors=None, newline=None, closefd=True, "
     "opener=None)\n--\n\nOpen file and return a stream.  Raise OSError upon failure."},
    {nullptr, nullptr, 0, nullptr},
};
