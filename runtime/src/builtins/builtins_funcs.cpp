/* The builtins functions that inspect single objects (len, repr, hash,
   getattr, isinstance, vars, dir, format, chr, ord, ...), the number
   functions (abs, divmod, pow, round, hex, oct, bin), and the text
   streams' front ends print and input. Part of libtalvo3.14 (runtime/src
   is globbed by runtime/CMakeLists.txt). */
#include "builtins/builtins.h"
#include "internal/state.h"

#include <string>

namespace {

/* Interned names used on every call, made once and kept for the life of
   the process. */
TalObject *bi_name(TalObject **slot, const char *text) {
    // The slot stays null until interning succeeds, so a failed attempt leaves it ready for
    // another try on the next call. Once it is filled, a call costs one pointer test.
    if (*slot == nullptr) {
        TalObject *s = TalUnicode_InternFromString(text);
        if (s == nullptr) {
            return nullptr;
        }
        _TalUnicode_InternImmortal(&s);
        *slot = s;
    }
    return *slot;
}

// One slot per name, filled by bi_name on first use. A slot must stay paired with the same text
// everywhere, because bi_name ignores its text argument once the slot is filled.
TalObject *name_write, *name_flush, *name_readline, *name_round, *name_dict;

TalObject *bi_call_method0(TalObject *obj, TalObject **slot, const char *name) {
    TalObject *n = bi_name(slot, name);
    return n != nullptr ? TalObject_CallMethodNoArgs(obj, n) : nullptr;
}

TalObject *bi_call_method1(TalObject *obj, TalObject **slot, const char *name, TalObject *arg) {
    TalObject *n = bi_name(slot, name);
    return n != nullptr ? TalObject_CallMethodOneArg(obj, n, arg) : nullptr;
}

/* Attribute names must be str; the message is the one getattr and its
   relatives share. */
bool bi_check_attr_name(TalObject *name) {
    if (TalUnicode_Check(name)) {
        return true;
    }
    TalErr_Format(TalExc_TypeError, "attribute name must be string, not '%.200s'", Tal_TYPE(name)->tp_name);
    return false;
}

/* ---- single objects ---------------------------------------------------- */

TalObject *builtin_len(TalObject *, TalObject *obj) {
    Tal_ssize_t n = TalObject_Size(obj);
    if (n < 0) {
        return nullptr;
    }
    return TalLong_FromSsize_t(n);
}

TalObject *builtin_repr(TalObject *, TalObject *obj) { return TalObject_Repr(obj); }
TalObject *builtin_ascii(TalObject *, TalObject *obj) { return TalObject_ASCII(obj); }
// The identity is the object's address turned into an int, so it is unique only while the object
// lives; a later object may get the same address and with it the same number.
TalObject *builtin_id(TalObject *, TalObject *obj) { return TalLong_FromVoidPtr(obj); }
TalObject *builtin_callable(TalObject *, TalObject *obj) { return TalBool_FromLong(TalCallable_Check(obj)); }

TalObject *builtin_hash(TalObject *, TalObject *obj) {
    Tal_hash_t h = TalObject_Hash(obj);
    if (h == -1) {
        return nullptr;
    }
    return TalLong_FromSsize_t((Tal_ssize_t)h);
}

TalObject *builtin_isinstance(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("isinstance", nargs, 2, 2)) {
        return nullptr;
    }
    int r = TalObject_IsInstance(args[0], args[1]);
    // The check answers 1, 0, or a negative value when it raised. Without the test on r, a failed
    // check would be turned into True with an exception still pending.
    return r < 0 ? nullptr : TalBool_FromLong(r);
}

TalObject *builtin_issubclass(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("issubclass", nargs, 2, 2)) {
        return nullptr;
    }
    int r = TalObject_IsSubclass(args[0], args[1]);
    return r < 0 ? nullptr : TalBool_FromLong(r);
}

TalObject *builtin_getattr(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("getattr", nargs, 2, 3)) {
        return nullptr;
    }
    if (!bi_check_attr_name(args[1])) {
        return nullptr;
    }
    // The number of arguments selects the form, not the default's value, so an explicit None
    // default is returned like any other. With two arguments a missing attribute raises.
    if (nargs == 2) {
        return TalObject_GetAttr(args[0], args[1]);
    }
    TalObject *value;
    // Only a missing attribute leads to the default. Any other failure gives a negative result and
    // is passed on, so getattr(x, 'y', 0) does not swallow a ZeroDivisionError raised inside a
    // property.
    if (TalObject_GetOptionalAttr(args[0], args[1], &value) < 0) {
        return nullptr;
    }
    // The fetched value is already a new reference, whereas args[2] is borrowed from the caller
    // and needs one of its own.
    return value != nullptr ? value : Tal_NewRef(args[2]);
}

TalObject *builtin_hasattr(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("hasattr", nargs, 2, 2)) {
        return nullptr;
    }
    if (!bi_check_attr_name(args[1])) {
        return nullptr;
    }
    TalObject *value;
    int r = TalObject_GetOptionalAttr(args[0], args[1], &value);
    if (r < 0) {
        return nullptr;
    }
    Tal_XDECREF(value);
    return TalBool_FromLong(r);
}

TalObject *builtin_setattr(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("setattr", nargs, 3, 3)) {
        return nullptr;
    }
    if (!bi_check_attr_name(args[1]) || TalObject_SetAttr(args[0], args[1], args[2]) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *builtin_delattr(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("delattr", nargs, 2, 2)) {
        return nullptr;
    }
    if (!bi_check_attr_name(args[1]) || TalObject_DelAttr(args[0], args[1]) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *builtin_vars(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("vars", nargs, 0, 1)) {
        return nullptr;
    }
    if (nargs == 0) {
        return TalEval_GetFrameLocals();
    }
    TalObject *d;
    // A result of 0 means the attribute is missing and leaves d null, so the shared return below
    // hands back null with the TypeError set. On success d is a new reference that passes straight
    // to the caller.
    if (TalObject_GetOptionalAttr(args[0], bi_name(&name_dict, "__dict__"), &d) == 0) {
        TalErr_SetString(TalExc_TypeError, "vars() argument must have __dict__ attribute");
    }
    return d;
}

TalObject *builtin_dir(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("dir", nargs, 0, 1)) {
        return nullptr;
    }
    if (nargs == 1) {
        return TalObject_Dir(args[0]);
    }
    TalObject *locals = TalEval_GetFrameLocals();
    if (locals == nullptr) {
        return nullptr;
    }
    TalObject *names = TalMapping_Keys(locals);
    Tal_DECREF(locals);
    if (names == nullptr) {
        return nullptr;
    }
    // The keys of an arbitrary mapping need not come as a list, which the in-place sort requires.
    // The new list is built while names still holds the old object, which is released afterwards;
    // on failure names is null and nothing is left to free.
    if (!TalList_Check(names)) {
        Tal_SETREF(names, TalSequence_List(names));
        if (names == nullptr) {
            return nullptr;
        }
    }
    if (TalList_Sort(names) < 0) {
        Tal_DECREF(names);
        return nullptr;
    }
    return names;
}

TalObject *builtin_format(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("format", nargs, 1, 2)) {
        return nullptr;
    }
    // An omitted spec is passed on as a null pointer and skips the type check. An explicit None is
    // not null, so it is refused as not being a str.
    TalObject *spec = nargs > 1 ? args[1] : nullptr;
    if (spec != nullptr && !TalUnicode_Check(spec)) {
        TalErr_Format(TalExc_TypeError, "format() argument 2 must be str, not %.200s", Tal_TYPE(spec)->tp_name);
        return nullptr;
    }
    return TalObject_Format(args[0], spec);
}

TalObject *builtin_chr(TalObject *, TalObject *arg) {
    int overflow;
    long v = TalLong_AsLongAndOverflow(arg, &overflow);
    // The value -1 alone is ambiguous: chr(-1) produces it as an ordinary number, and an int too
    // large for a long produces it with overflow set and no exception. Only a pending exception
    // shows that the conversion itself failed, for example for a str argument.
    if (v == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    // Accepts 0 to 1114111. chr(1114112) fails the upper test, chr(-1) the lower one, and
    // chr(10**30) is caught by overflow. Past this point the cast to int cannot lose bits.
    if (overflow || v < 0 || v > 0x10ffff) {
        TalErr_SetString(TalExc_ValueError, "chr() arg not in range(0x110000)");
        return nullptr;
    }
    return TalUnicode_FromOrdinal((int)v);
}

TalObject *builtin_ord(TalObject *, TalObject *arg) {
    Tal_ssize_t size;
    // Each branch measures its own type and returns at once for exactly one element. Otherwise
    // control falls to the shared error at the end with size set, so ord('ab') reports length 2.
    if (TalUnicode_Check(arg)) {
        size = TalUnicode_GetLength(arg);
        if (size == 1) {
            return TalLong_FromLong((long)TalUnicode_ReadChar(arg, 0));
        }
    } else if (TalBytes_Check(arg)) {
        size = TalBytes_GET_SIZE(arg);
        if (size == 1) {
            // The cast to unsigned char keeps bytes from 0x80 upwards positive where char is
            // signed: the byte 0xff gives 255, not -1.
            return TalLong_FromLong((unsigned char)TalBytes_AS_STRING(arg)[0]);
        }
    } else if (TalByteArray_Check(arg)) {
        size = TalByteArray_GET_SIZE(arg);
        if (size == 1) {
            return TalLong_FromLong((unsigned char)TalByteArray_AS_STRING(arg)[0]);
        }
    } else {
        TalErr_Format(TalExc_TypeError, "ord() expected string of length 1, but %.200s found",
                      Tal_TYPE(arg)->tp_name);
        return nullptr;
    }
    TalErr_Format(TalExc_TypeError, "ord() expected a character, but string of length %zd found", size);
    return nullptr;
}

/* ---- numbers -------------------------------------------------------------- */

TalObject *builtin_abs(TalObject *, TalObject *x) { return TalNumber_Absolute(x); }
TalObject *builtin_hex(TalObject *, TalObject *x) { return TalNumber_ToBase(x, 16); }
TalObject *builtin_oct(TalObject *, TalObject *x) { return TalNumber_ToBase(x, 8); }
TalObject *builtin_bin(TalObject *, TalObject *x) { return TalNumber_ToBase(x, 2); }

TalObject *builtin_divmod(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("divmod", nargs, 2, 2)) {
        return nullptr;
    }
    return TalNumber_Divmod(args[0], args[1]);
}

const char *const pow_keywords[] = {"base", "exp", "mod", nullptr};
_TalArg_Parser pow_parser = {nullptr, pow_keywords, "pow", nullptr, 0, 0, 0, nullptr, nullptr, 0};

TalObject *builtin_pow(TalObject *, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    TalObject *buf[3];
    TalObject *const *a = _TalArg_UnpackKeywords(args, nargs, nullptr, kwnames, &pow_parser, 2, 3, 0, 0, buf);
    if (a == nullptr) {
        return nullptr;
    }
    // Without keywords only the first nargs entries of a may be read; with keywords an omitted
    // argument shows up as null. pow(2, 10) gives given = 2 and leaves a[2] alone, pow(2, exp=10)
    // gives 3, finds null there and uses None, and pow(2, 10, mod=1000) passes 1000 on and yields
    // 24.
    Tal_ssize_t given = kwnames == nullptr ? nargs : 3;
    TalObject *mod = given > 2 && a[2] != nullptr ? a[2] : Tal_None;
    return TalNumber_Power(a[0], a[1], mod);
}

const char *const round_keywords[] = {"number", "ndigits", nullptr};
_TalArg_Parser round_parser = {nullptr, round_keywords, "round", nullptr, 0, 0, 0, nullptr, nullptr, 0};

TalObject *builtin_round(TalObject *, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    TalObject *buf[2];
    TalObject *const *a = _TalArg_UnpackKeywords(args, nargs, nullptr, kwnames, &round_parser, 1, 2, 0, 0, buf);
    if (a == nullptr) {
        return nullptr;
    }
    TalObject *number = a[0];
    // Leaves a[1] unread for a plain round(x), for the reason given in builtin_pow. An omitted
    // ndigits and an explicit None both end up as None and are treated alike.
    TalObject *ndigits = (kwnames == nullptr ? nargs > 1 : a[1] != nullptr) ? a[1] : Tal_None;
    TalObject *name = bi_name(&name_round, "__round__");
    if (name == nullptr) {
        return nullptr;
    }
    TalObject *method = _TalObject_LookupSpecial(number, name);
    if (method == nullptr) {
        // A null method has two meanings. With an exception pending the lookup failed and that
        // exception stands; without one the type has no such method, and the TypeError is made
        // here.
        if (!TalErr_Occurred()) {
            TalErr_Format(TalExc_TypeError, "type %.100s doesn't define __round__ method",
                          Tal_TYPE(number)->tp_name);
        }
        return nullptr;
    }
    // None is not handed to the method, which is called without an argument instead. round(2.7)
    // thus calls __round__() and gives the int 3, while round(2.7, 0) calls __round__(0) and gives
    // 3.0.
    TalObject *result = ndigits == Tal_None ? TalObject_CallNoArgs(method) : TalObject_CallOneArg(method, ndigits);
    Tal_DECREF(method);
    return result;
}

/* ---- print and input -------------------------------------------------------- */

/* Writes text straight to a descriptor, for the times before the standard
   streams exist. */
int bi_write_fd(int fd, TalObject *text) {
    // The backslashreplace handler turns what UTF-8 cannot encode, such as a lone surrogate, into
    // an escape, so that such text can still be written.
    TalObject *bytes = _TalUnicode_AsUTF8String(text, "backslashreplace");
    if (bytes == nullptr) {
        return -1;
    }
    const char *p = TalBytes_AS_STRING(bytes);
    Tal_ssize_t left = TalBytes_GET_SIZE(bytes);
    // One write may take only part of the data. If the first of 10 bytes' writes takes 4, p moves
    // on by 4 and the next call gets the remaining 6. Empty text skips the loop and succeeds.
    while (left > 0) {
        Tal_ssize_t n = _Tal_write(fd, p, (size_t)left);
        if (n < 0) {
            Tal_DECREF(bytes);
            return -1;
        }
        p += n;
        left -= n;
    }
    Tal_DECREF(bytes);
    return 0;
}

/* A print target: a file object, or descriptor 1 when sys.stdout is not
   set up (yet). */
struct PrintTarget {
    // Null selects the descriptor. The struct takes no reference, so whoever fills it must keep
    // the file alive while it writes: print takes a reference for this, and input passes a stream
    // it owns.
    TalObject *file = nullptr; /* borrowed */

    int write(TalObject *text) {
        if (file == nullptr) {
            return bi_write_fd(1, text);
        }
        TalObject *r = bi_call_method1(file, &name_write, "write", text);
        if (r == nullptr) {
            return -1;
        }
        Tal_DECREF(r);
        return 0;
    }

    int write_str_of(TalObject *obj) {
        TalObject *s = TalObject_Str(obj);
        if (s == nullptr) {
            return -1;
        }
        int rc = write(s);
        Tal_DECREF(s);
        return rc;
    }
};

bool bi_check_sep(const char *what, TalObject *value) {
    if (value == nullptr || value == Tal_None || TalUnicode_Check(value)) {
        return true;
    }
    TalErr_Format(TalExc_TypeError, "%s must be None or a string, not %.200s", what, Tal_TYPE(value)->tp_name);
    return false;
}

const char *const print_keywords[] = {"sep", "end", "file", "flush", nullptr};
_TalArg_Parser print_parser = {nullptr, print_keywords, "print", nullptr, 0, 0, 0, nullptr, nullptr, 0};

// The values to print stay in args, counted by nargs; only keywords are unpacked into kw, where an
// omitted one stays null. Each value, separator and end goes out in a write of its own, and the
// first failure stops the rest.
TalObject *builtin_print(TalObject *, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    TalObject *kw[4] = {nullptr, nullptr, nullptr, nullptr};
    // Calls without keywords skip the parser. The parentheses around the function name keep a
    // function-like macro of the same name from being expanded.
    if (kwnames != nullptr && TalTuple_GET_SIZE(kwnames) > 0 &&
        (_TalArg_UnpackKeywords)(args, nargs, nullptr, kwnames, &print_parser, 0, 0, 0, 1, kw) == nullptr) {
        return nullptr;
    }
    TalObject *sep = kw[0], *end = kw[1], *file = kw[2], *flush = kw[3];
    // Checked before the first write, so a bad sep or end raises without partial output.
    if (!bi_check_sep("sep", sep) || !bi_check_sep("end", end)) {
        return nullptr;
    }
    PrintTarget target;
    // An explicit file=None falls back to sys.stdout, which is looked up on each call so that a
    // replaced stream takes effect. If that is missing or None too, target.file stays null and the
    // text goes to the descriptor.
    if (file != nullptr && file != Tal_None) {
        target.file = file;
    } else {
        TalObject *out = TalSys_GetObject("stdout");
        if (out != nullptr && out != Tal_None) {
            target.file = out;
        }
    }
    /* The target may lose its last other reference while printing. */
    Tal_XINCREF(target.file);
    int rc = 0;
    // The separator precedes every value but the first: print('a', 'b') writes 'a', ' ', 'b' and
    // then the end, while print() skips the loop and writes only the end.
    for (Tal_ssize_t i = 0; i < nargs && rc == 0; i++) {
        if (i > 0) {
            if (sep == nullptr || sep == Tal_None) {
                TalObject *space = TalUnicode_FromString(" ");
                rc = space != nullptr ? target.write(space) : -1;
                Tal_XDECREF(space);
            } else {
                rc = target.write(sep);
            }
        }
        if (rc == 0) {
            rc = target.write_str_of(args[i]);
        }
    }
    if (rc == 0) {
        if (end == nullptr || end == Tal_None) {
            TalObject *newline = TalUnicode_FromString("\n");
            rc = newline != nullptr ? target.write(newline) : -1;
            Tal_XDECREF(newline);
        } else {
            rc = target.write(end);
        }
    }
    // Reached with rc at 0 only if all writes succeeded. Text sent to the descriptor passes
    // through no file object's buffer, so without a file there is nothing to flush, and the flush
    // argument is not even evaluated.
    if (rc == 0 && flush != nullptr && target.file != nullptr) {
        int want = TalObject_IsTrue(flush);
        if (want < 0) {
            rc = -1;
        } else if (want) {
            TalObject *r = bi_call_method0(target.file, &name_flush, "flush");
            rc = r != nullptr ? 0 : -1;
            Tal_XDECREF(r);
        }
    }
    // Matches the reference taken before the loop. Failures since then only set rc instead of
    // returning, so that each outcome passes this release.
    Tal_XDECREF(target.file);
    if (rc < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/* The standard stream `name`, or RuntimeError "input(): lost sys.<name>". */
TalObject *bi_input_stream(const char *name) {
    TalObject *f = TalSys_GetObject(name);
    if (f == nullptr || f == Tal_None) {
        TalErr_Format(TalExc_RuntimeError, "input(): lost sys.%s", name);
        return nullptr;
    }
    // Returned as a reference of its own, so the stream outlives a replacement in sys by code that
    // the prompt's conversion, a write or a flush may run.
    return Tal_NewRef(f);
}

TalObject *builtin_input(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("input", nargs, 0, 1)) {
        return nullptr;
    }
    TalObject *prompt = nargs > 0 ? args[0] : nullptr;
    if (TalSys_Audit("builtins.input", "O", prompt != nullptr ? prompt : Tal_None) < 0) {
        return nullptr;
    }
    TalObject *fin = bi_input_stream("stdin");
    if (fin == nullptr) {
        return nullptr;
    }
    TalObject *fout = bi_input_stream("stdout");
    if (fout == nullptr) {
        Tal_DECREF(fin);
        return nullptr;
    }
    /* Anything pending on stderr comes before the prompt. */
    TalObject *ferr = TalSys_GetObject("stderr");
    // A missing stderr is no error, and a failed flush is ignored, since neither keeps a line from
    // being read. The exception must be cleared because the calls that follow should not run with
    // one pending.
    if (ferr != nullptr && ferr != Tal_None) {
        TalObject *r = bi_call_method0(ferr, &name_flush, "flush");
        if (r == nullptr) {
            TalErr_Clear();
        }
        Tal_XDECREF(r);
    }
    TalObject *line = nullptr;
    PrintTarget out{fout};
    // Each step runs only if the one before succeeded, and line stays null otherwise. The flush is
    // needed because a prompt without a newline could sit in the buffer while readline waits. It
    // runs without a prompt as well, which brings out earlier output.
    if (prompt == nullptr || out.write_str_of(prompt) == 0) {
        TalObject *r = bi_call_method0(fout, &name_flush, "flush");
        if (r != nullptr) {
            Tal_DECREF(r);
            line = bi_call_method0(fin, &name_readline, "readline");
        }
    }
    Tal_DECREF(fin);
    Tal_DECREF(fout);
    if (line == nullptr) {
        return nullptr;
    }
    if (!TalUnicode_Check(line)) {
        TalErr_SetString(TalExc_TypeError, "object.readline() returned non-string");
        Tal_DECREF(line);
        return nullptr;
    }
    Tal_ssize_t len = TalUnicode_GetLength(line);
    // Zero length marks the end of the file. A blank line is different: it arrives as a lone
    // newline of length 1, passes this test and is returned as an empty str.
    if (len == 0) {
        Tal_DECREF(line);
        TalErr_SetString(TalExc_EOFError, "EOF when reading a line");
        return nullptr;
    }
    // Removes one newline at most. For 'abc' and a newline, len is 4, index 3 matches and
    // characters 0 to 2 remain; a last line without a newline is returned unchanged. The index is
    // valid because len is at least 1 here.
    if (TalUnicode_ReadChar(line, len - 1) == '\n') {
        Tal_SETREF(line, TalUnicode_Substring(line, 0, len - 1));
        if (line == nullptr) {
            return nullptr;
        }
    }
    // The hook sees the stripped line, and by raising it can keep the line from the caller.
    if (TalSys_Audit("builtins.input/result", "O", line) < 0) {
        Tal_DECREF(line);
        return nullptr;
    }
    return line;
}

}  // namespace

// Each flag must match the function's parameters, because the casts hide a mismatch from the
// compiler: METH_O passes one object, METH_FASTCALL an array and a count, and METH_KEYWORDS adds
// the tuple of keyword names. The null entry ends the table, so new entries go before it.
TalMethodDef _TalBuiltins_ObjectFunctions[] = {
    {"len", (TalCFunction)builtin_len, METH_O,
     "len($module, obj, /)\n--\n\nReturn the number of items in a container."},
    {"repr", (TalCFunction)builtin_repr, METH_O,
     "repr($module, obj, /)\n--\n\nReturn the canonical string representation of the object.\n\n"
     "For many object types, including most builtins, eval(repr(obj)) == obj."},
    {"ascii", (TalCFunction)builtin_ascii, METH_O,
     "ascii($module, obj, /)\n--\n\nReturn an ASCII-only representation of an object.\n\n"
     "As repr(), but escape the non-ASCII characters in the string with \\x, \\u or \\U escapes."},
    {"id", (TalCFunction)builtin_id, METH_O,
     "id($module, obj, /)\n--\n\nReturn the identity of an object.\n\n"
     "This is guaranteed to be unique among simultaneously existing objects."},
    {"hash", (TalCFunction)builtin_hash, METH_O,
     "hash($module, obj, /)\n--\n\nReturn the hash value for the given object.\n\n"
     "Two objects that compare equal must also have the same hash value."},
    {"callable", (TalCFunction)builtin_callable, METH_O,
     "callable($module, obj, /)\n--\n\nReturn whether the object is callable (i.e., some kind of function)."},
    {"isinstance", _TalCFunction_CAST(builtin_isinstance), METH_FASTCALL,
     "isinstance($module, obj, class_or_tuple, /)\n--\n\n"
     "Return whether an object is an instance of a class or of a subclass thereof."},
    {"issubclass", _TalCFunction_CAST(builtin_issubclass), METH_FASTCALL,
     "issubclass($module, cls, class_or_tuple, /)\n--\n\n"
     "Return whether 'cls' is derived from another class or is the same class."},
    {"getattr", _TalCFunction_CAST(builtin_getattr), METH_FASTCALL,
     "getattr($module, object, name, default=<unrepresentable>, /)\n--\n\n"
     "Get a named attribute from an object.\n\n"
     "getattr(x, 'y') is equivalent to x.y. When a default argument is given, it is returned when the "
     "attribute doesn't exist; without it, an exception is raised in that case."},
    {"hasattr", _TalCFunction_CAST(builtin_hasattr), METH_FASTCALL,
     "hasattr($module, obj, name, /)\n--\n\nReturn whether the object has an attribute with the given name."},
    {"setattr", _TalCFunction_CAST(builtin_setattr), METH_FASTCALL,
     "setattr($module, obj, name, value, /)\n--\n\nSets the named attribute on the given object to the specified "
     "value.\n\nsetattr(x, 'y', v) is equivalent to ``x.y = v``"},
    {"delattr", _TalCFunction_CAST(builtin_delattr), METH_FASTCALL,
     "delattr($module, obj, name, /)\n--\n\nDeletes the named attribute from the given object.\n\n"
     "delattr(x, 'y') is equivalent to ``del x.y``"},
    {"vars", _TalCFunction_CAST(builtin_vars), METH_FASTCALL,
     "vars($module, object=<unrepresentable>, /)\n--\n\nShow vars.\n\n"
     "Without arguments, equivalent to locals(). With an argument, equivalent to object.__dict__."},
    {"dir", _TalCFunction_CAST(builtin_dir), METH_FASTCALL,
     "dir($module, object=<unrepresentable>, /)\n--\n\nShow attributes of an object.\n\n"
     "If called without an argument, return the names in the current scope. Else, return an alphabetized "
     "list of names comprising (some of) the attributes of the given object, and of attributes reachable "
     "from it."},
    {"format", _TalCFunction_CAST(builtin_format), METH_FASTCALL,
     "format($module, value, format_spec='', /)\n--\n\nReturn type(value).__format__(value, format_spec)"},
    {"chr", (TalCFunction)builtin_chr, METH_O,
     "chr($module, i, /)\n--\n\nReturn a Unicode string of one character with ordinal i; 0 <= i <= 0x10ffff."},
    {"ord", (TalCFunction)builtin_ord, METH_O,
     "ord($module, c, /)\n--\n\nReturn the Unicode code point for a one-character string."},
    {"print", _TalCFunction_CAST(builtin_print), METH_FASTCALL | METH_KEYWORDS,
     "print($module, /, *args, sep=' ', end='\\n', file=None, flush=False)\n--\n\n"
     "Prints the values to a stream, or to sys.stdout by default.\n\n"
     "  sep\n    string inserted between values, default a space.\n"
     "  end\n    string appended after the last value, default a newline.\n"
     "  file\n    a file-like object (stream); defaults to the current sys.stdout.\n"
     "  flush\n    whether to forcibly flush the stream."},
    {"input", _TalCFunction_CAST(builtin_input), METH_FASTCALL,
     "input($module, prompt='', /)\n--\n\nRead a string from standard input.  The trailing newline is stripped.\n\n"
     "The prompt string, if given, is printed to standard output without a trailing newline before reading "
     "input.\n\nIf the user hits EOF (*nix: Ctrl-D, Windows: Ctrl-Z+Return), raise EOFError."},
    {nullptr, nullptr, 0, nullptr},
};

TalMethodDef _TalBuiltins_NumberFunctions[] = {
    {"abs", (TalCFunction)builtin_abs, METH_O,
     "abs($module, x, /)\n--\n\nReturn the absolute value of the argument."},
    {"divmod", _TalCFunction_CAST(builtin_divmod), METH_FASTCALL,
     "divmod($module, x, y, /)\n--\n\nReturn the tuple (x//y, x%y).  Invariant: div*y + mod == x."},
    {"pow", _TalCFunction_CAST(builtin_pow), METH_FASTCALL | METH_KEYWORDS,
     "pow($module, /, base, exp, mod=None)\n--\n\nEquivalent to base**exp with 2 arguments or base**exp % mod "
     "with 3 arguments\n\nSome types, such as ints, are able to use a more efficient algorithm when invoked "
     "using the three argument form."},
    {"round", _TalCFunction_CAST(builtin_round), METH_FASTCALL | METH_KEYWORDS,
     "round($module, /, number, ndigits=None)\n--\n\nRound a number to a given precision in decimal digits.\n\n"
     "The return value is an integer if ndigits is omitted or None.  Otherwise the return value has the "
     "same type as the number.  ndigits may be negative."},
    {"hex", (TalCFunction)builtin_hex, METH_O,
     "hex($module, number, /)\n--\n\nReturn the hexadecimal representation of an integer.\n\n"
     "   >>> hex(12648430)\n   '0xc0ffee'"},
    {"oct", (TalCFunction)builtin_oct, METH_O,
     "oct($module, number, /)\n--\n\nReturn the octal representation of an integer.\n\n"
     "   >>> oct(342391)\n   '0o1234567'"},
    {"bin", (TalCFunction)builtin_bin, METH_O,
     "bin($module, number, /)\n--\n\nReturn the binary representation of an integer.\n\n"
     "   >>> bin(2796202)\n   '0b1010101010101010101010'"},
    {nullptr, nullptr, 0, nullptr},
};
