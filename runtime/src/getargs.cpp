/* Argument parsing: the format-string parsers (TalArg_ParseTuple,
   TalArg_ParseTupleAndKeywords, TalArg_Parse, _TalArg_ParseStack...) and
   the support of the generated parsers (_TalArg_UnpackKeywords and the
   checks they call).

   A format is a sequence of units, optionally "|" before the optional
   ones, "$" before the keyword-only ones, and ":name" (the function name
   for messages) or ";message" (a whole message replacing the standard
   one). Conversion failures produce "must be X, not Y" texts that the
   caller prefixes with the function name and argument number; every
   message of the parsers is built here, so all of them read alike.

   Outputs that own resources (buffer views, encoded text) are recorded
   while parsing and released if the parse fails later. */
#include "Tal.h"

#include <cstdarg>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#undef _TalArg_CheckPositional
#undef _TalArg_UnpackKeywords

namespace {

// Size of the levels arrays, which hold the path to a failing nested item. set_conversion_error
// reads at most this many entries when it builds its message.
constexpr int kMaxLevels = 32;
// Return value with which an "O&" converter asks to be called again if the parse fails later. It
// is nonzero, so it also counts as success.
constexpr int kCleanupSupported = 0x20000;

/* ---- resources to release when a parse fails ------------------------ */

struct Cleanup {
    // FreeMem undoes the "es" and "et" units, ReleaseBuffer the units ending in "*", and Converter
    // an "O&" unit whose function returned kCleanupSupported.
    enum Kind { FreeMem, ReleaseBuffer, Converter } kind;
    // Points at the caller's output variable, not at the resource itself. For FreeMem it is the
    // address of the char pointer, so undoing can also reset that pointer. The caller's variables
    // must therefore outlive the parse.
    void *item;
    // Set for Converter entries; the other kinds leave it null.
    int (*converter)(TalObject *, void *);
};

// Lives on the stack of one parse_positional or parse_keywords call. The unit converters add an
// entry once they have acquired something, and the parser calls finish on each way out after that.
struct CleanupList {
    std::vector<Cleanup> items;

    void add(Cleanup::Kind kind, void *item, int (*conv)(TalObject *, void *) = nullptr) {
        items.push_back({kind, item, conv});
    }

    /* On failure everything recorded is undone; on success only the
       converters' own bookkeeping is dropped. */
    void finish(bool failed) {
        // After a success the buffers, views and converted values belong to the caller, who has to
        // free or release them, so the recorded entries are left alone.
        if (!failed) {
            return;
        }
        // Undo in reverse order of acquisition, so that a later resource goes before an earlier
        // one it may rest on.
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            switch (it->kind) {
            case Cleanup::FreeMem: {
                auto **p = static_cast<char **>(it->item);
                // The pointer is cleared after the free because the caller still sees the
                // variable. A stale value would look like a caller-supplied buffer to a later
                // "es#" parse, which writes into a non-null pointer instead of allocating.
                TalMem_Free(*p);
                *p = nullptr;
                break;
            }
            case Cleanup::ReleaseBuffer:
                TalBuffer_Release(static_cast<Tal_buffer *>(it->item));
                break;
            case Cleanup::Converter:
                // A null object tells the converter that this call is for cleanup, not conversion;
                // the second argument is the same address it filled before.
                it->converter(nullptr, it->item);
                break;
            }
        }
    }
};

/* ---- messages ------------------------------------------------------- */

struct FormatInfo {
    // Stays -1 during the scan until a marker fixes it, which lets the first '|' or '$' win. At
    // the end of scan_format a remaining -1 becomes max, meaning that every unit is required.
    int min = -1;      /* units before '|' */
    int max = 0;       /* all units */
    // Keeps -1 when the format has no '$'. parse_keywords then lets each parameter be passed by
    // position.
    int kwonly = -1;   /* index of the first unit after '$' */
    std::string fname; /* after ':' */
    bool has_fname = false;
    // Points into the format string itself, so it is usable for as long as the format is. fname,
    // by contrast, is a copy owned by this struct.
    const char *message = nullptr; /* after ';' */
    bool bad = false;
};

/* "foo()" or "function" for the count messages. */
std::string callee(const char *fname) {
    // Without a name the result has no parentheses, so messages read "function takes ..." as
    // opposed to "foo() takes ...".
    if (fname == nullptr) {
        return "function";
    }
    return std::string(fname) + "()";
}

// None is shown by its own name because "not None" reads better in an error than the name of its
// type.
const char *type_name(TalObject *o) { return o == Tal_None ? "None" : Tal_TYPE(o)->tp_name; }

/* The "argument N[, item M...] must be X" error of a failed unit. */
void set_conversion_error(Tal_ssize_t iarg, const char *msg, const int *levels, const char *fname,
                          const char *message) {
    // Converters return an empty message when they have already raised something, such as an
    // OverflowError. That exception is more precise than the text built here, so it is kept.
    if (TalErr_Occurred()) {
        return;
    }
    std::string text;
    // A message given after ';' in the format replaces the whole text, including the function name
    // and the argument number.
    if (message == nullptr) {
        if (fname != nullptr) {
            text += fname;
            text += "() ";
        }
        if (iarg != 0) {
            text += "argument " + std::to_string(iarg);
            // Each level stores the item index plus one, so zero can end the path. With iarg 1 and
            // levels {2, 1, 0} the text reads "argument 1, item 1, item 0".
            for (int i = 0; i < kMaxLevels && levels[i] > 0; i++) {
                text += ", item " + std::to_string(levels[i] - 1);
            }
        } else {
            text += "argument";
        }
        text += " ";
        text += msg;
        // text is declared outside this block so that the pointer taken here is still valid when
        // the exception is set below.
        message = text.c_str();
    }
    /* A message in parentheses reports a broken format, not a bad argument. */
    TalErr_SetString(msg[0] == '(' ? TalExc_SystemError : TalExc_TypeError, message);
}

const char *converr(std::string &buf, const char *expected, TalObject *arg) {
    // A text in parentheses reports a format or converter problem. It is passed on unchanged,
    // without "must be", so that set_conversion_error can recognise it by its first character and
    // raise SystemError.
    if (expected[0] == '(') {
        buf = expected;
    } else {
        buf = std::string("must be ") + expected + ", not " + type_name(arg);
    }
    // The result points into buf, so the caller must keep buf alive and unchanged until the
    // message has been used. The parsers declare one buf for the whole parse for this reason.
    return buf.c_str();
}

/* ---- the format ----------------------------------------------------- */

/* Counts the units of a format and finds its markers. */
FormatInfo scan_format(const char *format) {
    // For "O(ii)|O$p:foo" the scan gives max 4, min 2, kwonly 3 and fname "foo". The parenthesised
    // group counts as one unit because it takes one argument.
    FormatInfo info;
    int level = 0;
    const char *p = format;
    for (; *p; p++) {
        char c = *p;
        if (c == '(') {
            if (level == 0) {
                info.max++;
            }
            level++;
        } else if (c == ')') {
            if (level == 0) {
                info.bad = true;
                break;
            }
            // Everything inside parentheses is skipped except the nesting itself, so markers or
            // colons in a group have no effect on these counts.
            level--;
        } else if (level > 0) {
            continue;
        } else if (c == ':') {
            info.has_fname = true;
            // The name runs to the end of the string, so nothing after ':' is scanned for units.
            // The same holds for the message after ';'.
            info.fname = p + 1;
            break;
        } else if (c == ';') {
            info.message = p + 1;
            break;
        } else if (c == '|') {
            if (info.min < 0) {
                info.min = info.max;
            }
        } else if (c == '$') {
            // Without an earlier '|' the '$' also ends the required units, which makes the
            // keyword-only ones optional. In "O$O" min is 1 and max is 2.
            if (info.kwonly < 0) {
                info.kwonly = info.max;
            }
            if (info.min < 0) {
                info.min = info.max;
            }
        } else if (c == 'e' || c == '#' || c == '&' || c == '*' || c == '!' || c == ' ' || c == '\t') {
            /* modifiers belong to the previous unit */
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            info.max++;
        }
    }
    // An opening parenthesis that was not closed. Both parsers refuse a bad format before they
    // read any output pointer.
    if (level != 0) {
        info.bad = true;
    }
    if (info.min < 0) {
        info.min = info.max;
    }
    return info;
}

/* ---- one unit --------------------------------------------------------- */

struct Parse {
    // A pointer, not a copy, so that each converter's va_arg calls advance the one list shared by
    // the whole parse. A copy would make the next unit read the wrong output pointer.
    va_list *va;
    CleanupList *cleanup;
};

// Declared ahead because convert_tuple and convert_item call each other for nested groups. The
// result is null on success, "" when an exception is already set, and otherwise the text for the
// error message.
const char *convert_item(TalObject *arg, const char **p_format, Parse &ps, int *levels, std::string &buf);

/* Units b h i: the int argument, range-checked, stored as T. */
template <class T> const char *convert_ranged(TalObject *arg, va_list &va, const char *below, const char *above) {
    // The output pointer is taken before the value is checked, and nothing is stored through it
    // when the conversion fails, so the caller's default survives.
    auto *out = va_arg(va, T *);
    long value = TalLong_AsLong(arg);
    // -1 is both a legal integer and the error signal, so the pending exception decides. This
    // means no exception may be pending when a parse starts.
    if (value == -1 && TalErr_Occurred()) {
        return "";
    }
    // The limits come from T. For unsigned char they are 0 and 255, so -1 raises the first text
    // and 256 the second; for a 16-bit short 40000 is above 32767 and fails too.
    if (value < (long)std::numeric_limits<T>::min()) {
        TalErr_SetString(TalExc_OverflowError, below);
        return "";
    }
    if (value > (long)std::numeric_limits<T>::max()) {
        TalErr_SetString(TalExc_OverflowError, above);
        return "";
    }
    *out = (T)value;
    return nullptr;
}

/* Units B H I: the low bits of the int argument, stored as T unchecked. */
template <class T> const char *convert_masked(TalObject *arg, va_list &va) {
    auto *out = va_arg(va, T *);
    unsigned long value = TalLong_AsUnsignedLongMask(arg);
    // The value with all bits set is also what an int of -1 gives, so again the exception has to
    // be checked. The narrowing below keeps the low bits: for an 8-bit T, 300 is stored as 44 and
    // -1 as 255.
    if (value == (unsigned long)-1 && TalErr_Occurred()) {
        return "";
    }
    *out = (T)value;
    return nullptr;
}

/* Fills a read-only view of a str (its UTF-8 form) or of a bytes-like object. */
const char *get_readonly_buffer(TalObject *arg, Tal_buffer *view, bool allow_str, std::string &buf,
                                const char *expected) {
    if (allow_str && TalUnicode_Check(arg)) {
        Tal_ssize_t len;
        const char *s = TalUnicode_AsUTF8AndSize(arg, &len);
        if (s == nullptr) {
            return "";
        }
        // The view is built over the UTF-8 text of the str with len counted in bytes, not
        // characters, and the readonly argument set.
        TalBuffer_FillInfo(view, arg, (void *)s, len, 1, 0);
        return nullptr;
    }
    if (TalObject_GetBuffer(arg, view, TalBUF_SIMPLE) != 0) {
        // The buffer error is replaced by the usual "must be X, not Y" text, so a wrong type reads
        // the same here as in the other units.
        TalErr_Clear();
        return converr(buf, expected, arg);
    }
    if (!TalBuffer_IsContiguous(view, 'C')) {
        // The view has been filled but not yet recorded in the cleanup list, which the caller does
        // after success. It must be released here or it would leak.
        TalBuffer_Release(view);
        return converr(buf, "contiguous buffer", arg);
    }
    return nullptr;
}

/* s# y# z#: a pointer and a length from a read-only buffer. */
const char *convert_pointer_and_length(TalObject *arg, bool allow_str, std::string &buf, const char *expected,
                                       const char **p, Tal_ssize_t *len) {
    // The length is handed back to the caller, so embedded null characters are accepted in this
    // form, unlike the plain "s" unit.
    if (allow_str && TalUnicode_Check(arg)) {
        *p = TalUnicode_AsUTF8AndSize(arg, len);
        return *p == nullptr ? "" : nullptr;
    }
    TalBufferProcs *procs = Tal_TYPE(arg)->tp_as_buffer;
    if (procs == nullptr || procs->bf_getbuffer == nullptr) {
        return converr(buf, expected, arg);
    }
    // The caller gets a bare pointer and has no view to release later. An object that needs a
    // release call may move or free its memory after that call, so such types are refused before a
    // view is taken.
    if (procs->bf_releasebuffer != nullptr) {
        return converr(buf, "read-only bytes-like object", arg);
    }
    Tal_buffer view;
    if (TalObject_GetBuffer(arg, &view, TalBUF_SIMPLE) != 0) {
        TalErr_Clear();
        return converr(buf, expected, arg);
    }
    *p = static_cast<const char *>(view.buf);
    *len = view.len;
    // The view ends here while the pointer stays in use. It remains good for as long as the
    // argument itself lives and keeps its storage.
    TalBuffer_Release(&view);
    return nullptr;
}

/* es et es# et#: text encoded into an allocated (or given) buffer. */
const char *convert_encoded(TalObject *arg, const char **p_format, Parse &ps, std::string &buf) {
    const char *format = *p_format;
    // On entry the format stands just after the 'e'. With 't' a bytes or bytearray argument is
    // taken as already encoded and passes through; with 's' the argument must be a str.
    bool pass_bytes = *format == 't';
    format++;
    // The variadic arguments are read in a fixed order: the encoding name, the address of the char
    // pointer, and for '#' the address of the size. skip_item has to consume the same ones.
    const char *encoding = va_arg(*ps.va, const char *);
    if (encoding == nullptr) {
        encoding = "utf-8";
    }
    char **out = va_arg(*ps.va, char **);
    bool with_size = *format == '#';
    Tal_ssize_t *size = nullptr;
    if (with_size) {
        format++;
        size = va_arg(*ps.va, Tal_ssize_t *);
    }
    *p_format = format;

    TalObject *encoded;
    if (pass_bytes && (TalBytes_Check(arg) || TalByteArray_Check(arg))) {
        // Takes a reference of its own so that this path and the encoder path can both end with
        // the same release.
        encoded = Tal_NewRef(arg);
    } else if (TalUnicode_Check(arg)) {
        encoded = TalUnicode_AsEncodedString(arg, encoding, nullptr);
        if (encoded == nullptr) {
            // If the encoder raised an exception, set_conversion_error keeps that one and this
            // text is not used.
            return converr(buf, "(encoding failed)", arg);
        }
        if (!TalBytes_Check(encoded)) {
            Tal_DECREF(encoded);
            return converr(buf, "(encoder failed to return bytes)", arg);
        }
    } else {
        return converr(buf, pass_bytes ? "str, bytes or bytearray" : "str", arg);
    }
    const char *data = TalBytes_Check(encoded) ? TalBytes_AS_STRING(encoded) : TalByteArray_AS_STRING(encoded);
    Tal_ssize_t n = TalBytes_Check(encoded) ? TalBytes_GET_SIZE(encoded) : TalByteArray_GET_SIZE(encoded);

    if (with_size) {
        // With '#' the incoming value of *out chooses the mode. Non-null means the caller's buffer
        // with its capacity in *size, and null means one is allocated here. Callers must therefore
        // initialise the pointer.
        if (*out != nullptr) {
            /* Write into the caller's buffer of *size bytes. */
            if (n + 1 > *size) {
                Tal_DECREF(encoded);
                TalErr_Format(TalExc_ValueError, "encoded string too long (%zd, maximum length %zd)", n,
                              *size - 1);
                return "";
            }
        } else {
            *out = static_cast<char *>(TalMem_Malloc((size_t)n + 1));
            if (*out == nullptr) {
                Tal_DECREF(encoded);
                TalErr_NoMemory();
                return "";
            }
            // Recorded only for memory allocated here. The caller's own buffer in the branch above
            // must not be freed by a failed parse.
            ps.cleanup->add(Cleanup::FreeMem, out);
        }
        // The size is known, so embedded null bytes are allowed; the terminator is written
        // separately and is not counted in *size.
        memcpy(*out, data, (size_t)n);
        (*out)[n] = '\0';
        *size = n;
    } else {
        // Without '#' the caller learns no length and would stop at the first null byte. For the
        // four bytes a, b, 0, c strlen gives 2 while n is 4, so the text is refused.
        if ((Tal_ssize_t)strlen(data) != n) {
            Tal_DECREF(encoded);
            TalErr_SetString(TalExc_ValueError, "embedded null character");
            return "";
        }
        *out = static_cast<char *>(TalMem_Malloc((size_t)n + 1));
        if (*out == nullptr) {
            Tal_DECREF(encoded);
            TalErr_NoMemory();
            return "";
        }
        // Copies n + 1 bytes to include the terminator that follows the data, which the strlen
        // check above has already relied on.
        memcpy(*out, data, (size_t)n + 1);
        ps.cleanup->add(Cleanup::FreeMem, out);
    }
    Tal_DECREF(encoded);
    return nullptr;
}

// Converts one unit that is not a group. The format is advanced past the letter and its modifiers,
// and each output pointer is taken from the list in the order the unit lists them. Object outputs
// are stored without a new reference, so the caller borrows them.
const char *convert_simple(TalObject *arg, const char **p_format, Parse &ps, std::string &buf) {
    const char *format = *p_format;
    char c = *format++;
    va_list &va = *ps.va;
    const char *err = nullptr;

    switch (c) {
    case 'b':
        err = convert_ranged<unsigned char>(arg, va, "unsigned byte integer is less than minimum",
                                            "unsigned byte integer is greater than maximum");
        break;
    case 'B':
        err = convert_masked<unsigned char>(arg, va);
        break;
    case 'h':
        err = convert_ranged<short>(arg, va, "signed short integer is less than minimum",
                                    "signed short integer is greater than maximum");
        break;
    case 'H':
        err = convert_masked<unsigned short>(arg, va);
        break;
    case 'i':
        err = convert_ranged<int>(arg, va, "signed integer is less than minimum",
                                  "signed integer is greater than maximum");
        break;
    case 'I':
        err = convert_masked<unsigned int>(arg, va);
        break;
    case 'n': {
        auto *out = va_arg(va, Tal_ssize_t *);
        // Goes through the index form first, so a float is not silently truncated. The temporary
        // is released before the error check so that both outcomes drop it.
        TalObject *index = _TalNumber_Index(arg);
        if (index == nullptr) return "";
        Tal_ssize_t v = TalLong_AsSsize_t(index);
        Tal_DECREF(index);
        if (v == -1 && TalErr_Occurred()) return "";
        *out = v;
        break;
    }
    case 'l': {
        auto *out = va_arg(va, long *);
        long v = TalLong_AsLong(arg);
        if (v == -1 && TalErr_Occurred()) return "";
        *out = v;
        break;
    }
    case 'k': {
        auto *out = va_arg(va, unsigned long *);
        // The mask conversions do no range check, so the type is checked here to give a "must be
        // int" message; large and negative values wrap to the low bits.
        if (!TalLong_Check(arg)) return converr(buf, "int", arg);
        *out = TalLong_AsUnsignedLongMask(arg);
        break;
    }
    case 'L': {
        auto *out = va_arg(va, long long *);
        long long v = TalLong_AsLongLong(arg);
        if (v == -1 && TalErr_Occurred()) return "";
        *out = v;
        break;
    }
    case 'K': {
        auto *out = va_arg(va, unsigned long long *);
        if (!TalLong_Check(arg)) return converr(buf, "int", arg);
        *out = TalLong_AsUnsignedLongLongMask(arg);
        break;
    }
    case 'p': {
        auto *out = va_arg(va, int *);
        // Takes the truth value of any object. A negative result means that the truth test itself
        // raised.
        int v = TalObject_IsTrue(arg);
        if (v < 0) return "";
        *out = v;
        break;
    }
    case 'c': {
        auto *out = va_arg(va, char *);
        if (TalBytes_Check(arg) && TalBytes_GET_SIZE(arg) == 1) {
            *out = TalBytes_AS_STRING(arg)[0];
        } else if (TalByteArray_Check(arg) && TalByteArray_GET_SIZE(arg) == 1) {
            *out = TalByteArray_AS_STRING(arg)[0];
        } else {
            return converr(buf, "a byte string of length 1", arg);
        }
        break;
    }
    case 'C': {
        auto *out = va_arg(va, int *);
        // The length is counted in characters, and the output is an int because a code point may
        // not fit in a char.
        if (!TalUnicode_Check(arg) || TalUnicode_GET_LENGTH(arg) != 1) {
            return converr(buf, "a unicode character", arg);
        }
        *out = (int)TalUnicode_READ_CHAR(arg, 0);
        break;
    }
    case 'f': {
        auto *out = va_arg(va, float *);
        double v = TalFloat_AsDouble(arg);
        if (v == -1.0 && TalErr_Occurred()) return "";
        *out = (float)v;
        break;
    }
    case 'd': {
        auto *out = va_arg(va, double *);
        double v = TalFloat_AsDouble(arg);
        if (v == -1.0 && TalErr_Occurred()) return "";
        *out = v;
        break;
    }
    case 'D': {
        auto *out = va_arg(va, Tal_complex *);
        Tal_complex v = TalComplex_AsCComplex(arg);
        // A complex result has no value set aside as the error signal here, so the exception state
        // alone is checked.
        if (TalErr_Occurred()) return "";
        *out = v;
        break;
    }
    case 'w': {
        // 'w' exists only with '*', because a writable buffer has to be handed over as a view that
        // the caller releases. The parentheses turn the message into a SystemError.
        if (*format != '*') {
            return "(invalid use of 'w' format character)";
        }
        format++;
        auto *view = va_arg(va, Tal_buffer *);
        if (TalObject_GetBuffer(arg, view, TalBUF_WRITABLE) < 0) {
            TalErr_Clear();
            return converr(buf, "read-write bytes-like object", arg);
        }
        if (!TalBuffer_IsContiguous(view, 'C')) {
            TalBuffer_Release(view);
            return converr(buf, "contiguous buffer", arg);
        }
        // Recorded after the contiguity check, since that failure path has already released the
        // view. A second entry would release it twice.
        ps.cleanup->add(Cleanup::ReleaseBuffer, view);
        break;
    }
    case 's':
    case 'z':
    case 'y': {
        // The three letters share one case: 'z' adds None, and 'y' refuses str. The modifier after
        // the letter then picks a view, a pointer with a length, or a plain C string.
        bool allow_none = c == 'z';
        bool allow_str = c != 'y';
        const char *expected = c == 'y'
                                   ? "bytes-like object"
                                   : (c == 'z' ? "str, bytes-like object or None" : "str or bytes-like object");
        if (*format == '*') {
            format++;
            auto *view = va_arg(va, Tal_buffer *);
            if (allow_none && arg == Tal_None) {
                // None becomes an empty view with no owner and a null pointer. It is recorded like
                // a real one, so callers can release the view without asking whether None was
                // given.
                TalBuffer_FillInfo(view, nullptr, nullptr, 0, 1, 0);
            } else {
                err = get_readonly_buffer(arg, view, allow_str, buf, expected);
                // The view was not filled or is already released, so leaving here skips the
                // cleanup entry below.
                if (err) break;
            }
            ps.cleanup->add(Cleanup::ReleaseBuffer, view);
        } else if (*format == '#') {
            format++;
            auto **p = va_arg(va, const char **);
            auto *len = va_arg(va, Tal_ssize_t *);
            if (allow_none && arg == Tal_None) {
                *p = nullptr;
                *len = 0;
            } else {
                err = convert_pointer_and_length(arg, allow_str, buf, expected, p, len);
            }
        } else {
            auto **p = va_arg(va, const char **);
            if (allow_none && arg == Tal_None) {
                *p = nullptr;
            } else if (c == 'y') {
                // The plain form needs an actual bytes object, not just something bytes-like,
                // because the stored pointer goes straight into the object's own memory.
                if (!TalBytes_Check(arg)) {
                    return converr(buf, "bytes", arg);
                }
                *p = TalBytes_AS_STRING(arg);
                if ((Tal_ssize_t)strlen(*p) != TalBytes_GET_SIZE(arg)) {
                    TalErr_SetString(TalExc_ValueError, "embedded null byte");
                    return "";
                }
            } else {
                if (!TalUnicode_Check(arg)) {
                    return converr(buf, allow_none ? "str or None" : "str", arg);
                }
                Tal_ssize_t len;
                *p = TalUnicode_AsUTF8AndSize(arg, &len);
                if (*p == nullptr) return "";
                // The caller receives no length, so a text with a null character inside would be
                // cut short unnoticed. It raises ValueError instead.
                if ((Tal_ssize_t)strlen(*p) != len) {
                    TalErr_SetString(TalExc_ValueError, "embedded null character");
                    return "";
                }
            }
        }
        break;
    }
    case 'e':
        *p_format = format;
        err = convert_encoded(arg, p_format, ps, buf);
        return err;
    case 'S':
    case 'Y':
    case 'U': {
        auto **out = va_arg(va, TalObject **);
        bool ok = c == 'S' ? TalBytes_Check(arg) : c == 'Y' ? TalByteArray_Check(arg) : TalUnicode_Check(arg);
        if (!ok) {
            return converr(buf, c == 'S' ? "bytes" : c == 'Y' ? "bytearray" : "str", arg);
        }
        *out = arg;
        break;
    }
    case 'O': {
        if (*format == '!') {
            format++;
            // The type comes before the output address in the variadic arguments. Instances of
            // subclasses are meant to pass as well, since this is a type check and not a
            // comparison of exact types.
            auto *type = va_arg(va, TalTypeObject *);
            auto **out = va_arg(va, TalObject **);
            if (!TalObject_TypeCheck(arg, type)) {
                return converr(buf, type->tp_name, arg);
            }
            *out = arg;
        } else if (*format == '&') {
            format++;
            typedef int (*converter)(TalObject *, void *);
            converter conv = va_arg(va, converter);
            void *addr = va_arg(va, void *);
            // The converter returns 0 for failure and nonzero for success. It does the storing
            // through addr itself, in whatever form the caller and the converter agree on.
            int res = conv(arg, addr);
            if (res == kCleanupSupported) {
                ps.cleanup->add(Cleanup::Converter, addr, conv);
            }
            if (res == 0) {
                // A converter that fails without an exception still has to produce an error. The
                // text in parentheses makes it a SystemError that blames the converter, not the
                // argument.
                return TalErr_Occurred() ? "" : "(unspecified)";
            }
        } else {
            auto **out = va_arg(va, TalObject **);
            *out = arg;
        }
        break;
    }
    default:
        return "(impossible<bad format char>)";
    }
    *p_format = format;
    return err;
}

/* "(...)": a nested sequence of exactly that many items. */
const char *convert_tuple(TalObject *arg, const char **p_format, Parse &ps, int *levels, std::string &buf) {
    // The caller has already stepped past the opening parenthesis, so the scan starts at the first
    // inner unit and ends at the matching ')'. For "ii(dd))" n is 3: two ints and one nested pair.
    const char *format = *p_format;
    int n = 0, level = 0;
    for (const char *p = format; *p; p++) {
        if (*p == '(') {
            if (level == 0) n++;
            level++;
        } else if (*p == ')') {
            if (level == 0) break;
            level--;
        } else if (level == 0 && ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))) {
            n++;
        }
    }
    // str and bytes are sequences too, but splitting a text into items is hardly what a group is
    // for, so they are refused by type.
    if (!TalSequence_Check(arg) || TalBytes_Check(arg) || TalUnicode_Check(arg)) {
        // A zero ends the path here, because the sequence itself is at fault and not one of its
        // items. The text names the enclosing argument or item.
        levels[0] = 0;
        buf = "must be " + std::to_string(n) + "-item sequence, not " + type_name(arg);
        return buf.c_str();
    }
    Tal_ssize_t len = TalSequence_Size(arg);
    if (len != n) {
        levels[0] = 0;
        // Asking for the length failed. That exception is dropped so that the length message below
        // is reported.
        if (len < 0) {
            TalErr_Clear();
        }
        buf = "must be sequence of length " + std::to_string(n) + ", not " + std::to_string(len);
        return buf.c_str();
    }
    for (int i = 0; i < n; i++) {
        TalObject *item = TalSequence_GetItem(arg, i);
        if (item == nullptr) {
            TalErr_Clear();
            levels[0] = i + 1;
            levels[1] = 0;
            buf = "is not retrievable";
            return buf.c_str();
        }
        // The inner path is written from levels + 1 onwards, and this function puts its own index
        // in levels[0] when the call fails. The path is thus built from the inside out as the
        // calls return.
        const char *msg = convert_item(item, &format, ps, levels + 1, buf);
        Tal_DECREF(item);
        if (msg != nullptr) {
            levels[0] = i + 1;
            return msg;
        }
    }
    *p_format = format + 1; /* past ')' */
    return nullptr;
}

// Chooses between a group and a single unit. Works on a copy of the format position and publishes
// it on success, so after a failure the caller's position still points at the failing unit.
const char *convert_item(TalObject *arg, const char **p_format, Parse &ps, int *levels, std::string &buf) {
    const char *format = *p_format;
    const char *msg;
    if (*format == '(') {
        format++;
        msg = convert_tuple(arg, &format, ps, levels, buf);
    } else {
        msg = convert_simple(arg, &format, ps, buf);
        if (msg != nullptr) {
            // A single unit has no items below it, so the path ends here. This also wipes any
            // index left from an earlier argument, as the array is reused.
            levels[0] = 0;
        }
    }
    if (msg == nullptr) {
        *p_format = format;
    }
    return msg;
}

/* Skips the unit at *p_format for an optional argument that was not given,
   consuming its output pointers; NULL or a message for a bad unit. */
const char *skip_item(const char **p_format, va_list *va) {
    // The number of pointers consumed must match what converting the unit would take. With "|ii"
    // and just the second argument given by name, the first address has to be dropped or the value
    // would land in the first variable.
    const char *format = *p_format;
    char c = *format++;
    switch (c) {
    case 'b':
    case 'B':
    case 'h':
    case 'H':
    case 'i':
    case 'I':
    case 'l':
    case 'k':
    case 'L':
    case 'K':
    case 'n':
    case 'p':
    case 'c':
    case 'C':
    case 'f':
    case 'd':
    case 'D':
    case 'S':
    case 'Y':
    case 'U':
        (void)va_arg(*va, void *);
        break;
    case 'w':
        if (*format != '*') {
            return "impossible<bad format char>";
        }
        format++;
        (void)va_arg(*va, void *);
        break;
    case 's':
    case 'z':
    case 'y':
        (void)va_arg(*va, void *);
        if (*format == '#') {
            (void)va_arg(*va, void *);
            format++;
        } else if (*format == '*') {
            format++;
        }
        break;
    case 'e':
        if (*format != 's' && *format != 't') {
            return "impossible<bad format char>";
        }
        format++;
        (void)va_arg(*va, void *);
        (void)va_arg(*va, void *);
        if (*format == '#') {
            (void)va_arg(*va, void *);
            format++;
        }
        break;
    case 'O':
        // "O!" has a type and "O&" a function before the output address, hence one extra pointer;
        // a plain "O" takes just the last one.
        if (*format == '!' || *format == '&') {
            (void)va_arg(*va, void *);
            format++;
        }
        (void)va_arg(*va, void *);
        break;
    case '(': {
        // A group is skipped unit by unit, since each inner unit has its own output pointers in
        // the list.
        while (*format != ')') {
            if (*format == '\0') {
                return "impossible<bad format char>";
            }
            const char *msg = skip_item(&format, va);
            if (msg) return msg;
        }
        format++;
        break;
    }
    default:
        return "impossible<bad format char>";
    }
    *p_format = format;
    return nullptr;
}

/* Advances past markers between units. */
void skip_markers(const char **p_format) {
    while (**p_format == '|' || **p_format == '$' || **p_format == ' ' || **p_format == '\t') {
        (*p_format)++;
    }
}

/* ---- positional parsing ---------------------------------------------- */

int parse_positional(TalObject *const *args, Tal_ssize_t nargs, const char *format, va_list *va, bool single) {
    // info has to live for the whole call, because fname below points into the string it owns.
    FormatInfo info = scan_format(format);
    if (info.bad) {
        TalErr_SetString(TalExc_SystemError, "bad format string");
        return 0;
    }
    const char *fname = info.has_fname ? info.fname.c_str() : nullptr;
    // The count is checked before anything is converted, so this error leaves every output as the
    // caller set it. It also keeps the loop below from running past the last unit.
    if (nargs < info.min || nargs > info.max) {
        if (info.message != nullptr) {
            TalErr_SetString(TalExc_TypeError, info.message);
        } else if (info.max == 0) {
            TalErr_Format(TalExc_TypeError, "%.200s%s takes no arguments", fname ? fname : "function",
                          fname ? "()" : "");
        } else {
            // Names the limit that was broken. For "O|O:foo" and three arguments min is 1 and max
            // is 2, which gives "foo() takes at most 2 arguments (3 given)".
            int expected = nargs < info.min ? info.min : info.max;
            TalErr_Format(TalExc_TypeError, "%.150s%s takes %s %d argument%s (%zd given)",
                          fname ? fname : "function", fname ? "()" : "",
                          info.min == info.max ? "exactly"
                          : nargs < info.min   ? "at least"
                                               : "at most",
                          expected, expected == 1 ? "" : "s", nargs);
        }
        return 0;
    }
    CleanupList cleanup;
    Parse ps{va, &cleanup};
    int levels[kMaxLevels] = {0};
    std::string buf;
    for (Tal_ssize_t i = 0; i < nargs; i++) {
        skip_markers(&format);
        const char *msg = convert_item(args[i], &format, ps, levels, buf);
        if (msg != nullptr) {
            // Zero stands for "no argument number" and is used by TalArg_Parse, which has a single
            // object. Otherwise the count starts at 1 for the reader.
            set_conversion_error(single ? 0 : i + 1, msg, levels, fname, info.message);
            cleanup.finish(true);
            return 0;
        }
    }
    /* Optional units that were not given must still be well formed. */
    for (;;) {
        skip_markers(&format);
        if (*format == '\0' || *format == ':' || *format == ';') {
            break;
        }
        const char *msg = skip_item(&format, va);
        if (msg != nullptr) {
            TalErr_Format(TalExc_SystemError, "%s: '%s'", msg, format);
            cleanup.finish(true);
            return 0;
        }
    }
    cleanup.finish(false);
    return 1;
}

/* ---- keyword parsing -------------------------------------------------- */

bool keyword_matches(TalObject *key, const char *name) {
    // The type is checked first so that the text comparison is made on a str.
    return TalUnicode_Check(key) && TalUnicode_EqualToUTF8(key, name);
}

// Parses a tuple and an optional dict against a format and a list of names. Counts and names are
// checked first, then one loop walks names, units and output pointers side by side. Until that
// loop starts nothing has been acquired, so the early returns have nothing to undo.
int parse_keywords(TalObject *args, TalObject *kwargs, const char *format, char *const *kwlist, va_list *va) {
    if (args == nullptr || !TalTuple_Check(args) || (kwargs != nullptr && !TalDict_Check(kwargs)) ||
        format == nullptr || kwlist == nullptr) {
        TalErr_BadInternalCall();
        return 0;
    }
    FormatInfo info = scan_format(format);
    if (info.bad) {
        TalErr_SetString(TalExc_SystemError, "bad format string");
        return 0;
    }
    const char *fname = info.has_fname ? info.fname.c_str() : nullptr;
    std::string who = callee(fname);
    const char *where = fname ? who.c_str() : "this function";

    int len = 0, posonly = 0;
    while (kwlist[len] != nullptr) {
        // An empty name marks a positional-only parameter. These have to come first: an empty name
        // after a named one makes posonly lag behind len and is refused.
        if (kwlist[len][0] == '\0') {
            if (posonly != len) {
                TalErr_Format(TalExc_SystemError, "Empty parameter name after $");
                return 0;
            }
            posonly++;
        }
        len++;
    }
    // Unit i belongs to name i, so the two lists must have the same length or values would be
    // converted by the wrong unit.
    if (len != info.max) {
        if (len < info.max) {
            TalErr_Format(TalExc_SystemError,
                          "more argument specifiers than keyword list entries (remaining format:'%s')", format);
        } else {
            TalErr_Format(TalExc_SystemError, "more keyword list entries (%d) than format specifiers (%d)", len,
                          info.max);
        }
        return 0;
    }
    // Parameters from this index on cannot be given by position. Without '$' the limit is the full
    // length.
    int kwonly = info.kwonly < 0 ? len : info.kwonly;
    Tal_ssize_t nargs = TalTuple_GET_SIZE(args);
    Tal_ssize_t nkwargs = kwargs ? TalDict_GET_SIZE(kwargs) : 0;
    // More values than parameters cannot fit whatever their names are. When nothing came by
    // position the message says "keyword arguments".
    if (nargs + nkwargs > len) {
        TalErr_Format(TalExc_TypeError, "%.200s takes at most %d %sargument%s (%zd given)", who.c_str(), len,
                      nargs == 0 ? "keyword " : "", len == 1 ? "" : "s", nargs + nkwargs);
        return 0;
    }
    if (nargs > kwonly) {
        TalErr_Format(TalExc_TypeError, "%.200s takes %s %d positional argument%s (%zd given)", who.c_str(),
                      info.min < kwonly ? "at most" : "exactly", kwonly, kwonly == 1 ? "" : "s", nargs);
        return 0;
    }
    if (nargs < posonly && nargs < info.min) {
        // The smaller of the two limits is reported. With two positional-only names, "OO|O:f" and
        // one argument, need is 2 and the text is "f() takes at least 2 positional arguments (1
        // given)".
        int need = posonly < info.min ? posonly : info.min;
        TalErr_Format(TalExc_TypeError, "%.200s takes %s %d positional argument%s (%zd given)", who.c_str(),
                      info.min < kwonly ? "at least" : "exactly", need, need == 1 ? "" : "s", nargs);
        return 0;
    }
    /* Every keyword must name a parameter that may be passed by name. */
    if (kwargs != nullptr) {
        Tal_ssize_t pos = 0;
        TalObject *key, *value;
        while (TalDict_Next(kwargs, &pos, &key, &value)) {
            if (!TalUnicode_Check(key)) {
                TalErr_SetString(TalExc_TypeError, "keywords must be strings");
                return 0;
            }
            int found = -1;
            // Starts after the positional-only entries, as their empty names must not match a
            // keyword that is an empty string.
            for (int i = posonly; i < len; i++) {
                if (keyword_matches(key, kwlist[i])) {
                    found = i;
                    break;
                }
            }
            if (found < 0) {
                TalErr_Format(TalExc_TypeError, "'%S' is an invalid keyword argument for %.200s", key, where);
                return 0;
            }
            // The first nargs parameters already have a value from the tuple, so a keyword for one
            // of them would be a second value.
            if (found < nargs) {
                TalErr_Format(TalExc_TypeError, "argument for %.200s given by name ('%s') and position (%d)",
                              who.c_str(), kwlist[found], found + 1);
                return 0;
            }
        }
    }

    CleanupList cleanup;
    Parse ps{va, &cleanup};
    int levels[kMaxLevels] = {0};
    std::string buf;
    for (int i = 0; i < len; i++) {
        // Format position, name index and output pointers must move together, so each turn either
        // converts a unit or skips it.
        skip_markers(&format);
        TalObject *current = nullptr;
        if (i < nargs) {
            current = TalTuple_GET_ITEM(args, i);
        } else if (kwargs != nullptr && i >= posonly) {
            current = TalDict_GetItemString(kwargs, kwlist[i]);
        }
        if (current == nullptr) {
            // Required parameters are those before the '|' or '$'. The position in the message
            // counts from 1, like the argument numbers of conversion errors.
            if (i < info.min) {
                if (i < posonly) {
                    TalErr_Format(TalExc_TypeError, "%.200s takes %s %d positional argument%s (%zd given)",
                                  who.c_str(), info.min < kwonly ? "at least" : "exactly", posonly,
                                  posonly == 1 ? "" : "s", nargs);
                } else {
                    TalErr_Format(TalExc_TypeError, "%.200s missing required argument '%s' (pos %d)", who.c_str(),
                                  kwlist[i], i + 1);
                }
                // Earlier arguments may already have allocated memory or taken views, so they are
                // undone before the error is returned.
                cleanup.finish(true);
                return 0;
            }
            const char *msg = skip_item(&format, va);
            if (msg != nullptr) {
                TalErr_Format(TalExc_SystemError, "%s: '%s'", msg, format);
                cleanup.finish(true);
                return 0;
            }
            continue;
        }
        const char *msg = convert_item(current, &format, ps, levels, buf);
        if (msg != nullptr) {
            set_conversion_error(i + 1, msg, levels, fname, info.message);
            cleanup.finish(true);
            return 0;
        }
    }
    cleanup.finish(false);
    return 1;
}

/* Name used in messages of a generated parser. */
const char *parser_fname(_TalArg_Parser *parser, std::string &storage) {
    // An explicit name comes first, then whatever follows ':' in the format. In the second case
    // the result points into storage, which the caller must keep alive.
    if (parser->fname != nullptr) {
        return parser->fname;
    }
    if (parser->format != nullptr) {
        const char *colon = strchr(parser->format, ':');
        if (colon != nullptr) {
            storage = colon + 1;
            return storage.c_str();
        }
    }
    return nullptr;
}

/* Counts the keywords of a parser record and its positional-only ones. */
void parser_counts(_TalArg_Parser *parser, int *total, int *posonly) {
    int n = 0, pos = 0;
    while (parser->keywords[n] != nullptr) {
        // Counts only the leading empty names, because pos stays equal to n just until the first
        // real name.
        if (parser->keywords[n][0] == '\0' && pos == n) {
            pos++;
        }
        n++;
    }
    *total = n;
    *posonly = pos;
}

/* The record's keyword names as interned immortal strings, made once at
   first use and kept in the record (the tuple made immortal too), so one
   static record serves every interpreter. A mutex of its own orders the
   first fill across interpreters; NULL with an exception on failure. */
TalObject *parser_kwtuple(_TalArg_Parser *parser, int total) {
    static TalMutex kwtuple_mutex;
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees the finished tuple and can go on without the lock.
    TalObject *names = __atomic_load_n(&parser->kwtuple, __ATOMIC_ACQUIRE);
    if (names != nullptr) {
        return names;
    }
    TalMutex_Lock(&kwtuple_mutex);
    // Read again under the lock, because another thread may have filled the record while this one
    // waited. Without this check a second tuple would replace the first.
    names = parser->kwtuple;
    if (names == nullptr) {
        names = TalTuple_New(total);
        for (int i = 0; names != nullptr && i < total; i++) {
            TalObject *name = TalUnicode_FromString(parser->keywords[i]);
            if (name == nullptr) {
                // A partly filled tuple is dropped. The null then leads to an unlocked return with
                // the exception set, and a later call tries again from the start.
                Tal_CLEAR(names);
                break;
            }
            // Interning may swap name for an existing equal string, so the slot is filled after
            // it. This is what lets find_keyword succeed by identity.
            _TalUnicode_InternImmortal(&name);
            TalTuple_SET_ITEM(names, i, name);
        }
        if (names != nullptr) {
            _Tal_SetImmortal(names);
            parser->initialized = 1;
            // Published last: once the pointer is visible, other threads use the tuple without
            // taking the lock.
            __atomic_store_n(&parser->kwtuple, names, __ATOMIC_RELEASE);
        }
    }
    TalMutex_Unlock(&kwtuple_mutex);
    return names;
}

/* "name()" of a record for its messages, made only when one is raised. */
std::string parser_callee(_TalArg_Parser *parser, const char *unnamed = "function") {
    // The local storage backs the name, but the result is a new string, so nothing points into it
    // after the return.
    std::string storage;
    const char *fname = parser_fname(parser, storage);
    return fname != nullptr ? callee(fname) : unnamed;
}

/* The slot of a keyword: by identity first (names from source code are
   interned), then by equality; -1 when it names no keyword parameter. */
int find_keyword(TalObject *names, int posonly, int total, TalObject *key) {
    // Indexes in names match those in parser->keywords and in the caller's buffer. The identity
    // pass covers the whole range before any text is compared, which keeps the common case cheap.
    for (int i = posonly; i < total; i++) {
        if (TalTuple_GET_ITEM(names, i) == key) {
            return i;
        }
    }
    for (int i = posonly; i < total; i++) {
        if (_TalUnicode_Equal(TalTuple_GET_ITEM(names, i), key)) {
            return i;
        }
    }
    return -1;
}

/* Turns (args, nargs, kwnames) into a tuple and a dict. */
int stack_to_tuple_and_dict(TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames, TalObject **tuple,
                            TalObject **dict) {
    *tuple = _TalTuple_FromArray(args, nargs);
    *dict = nullptr;
    if (*tuple == nullptr) {
        return -1;
    }
    // Keyword values follow the positional ones directly in args, in the order of kwnames. No
    // keywords leave the dict null, which parse_keywords accepts.
    if (kwnames != nullptr && TalTuple_GET_SIZE(kwnames) > 0) {
        *dict = _TalStack_AsDict(args + nargs, kwnames);
        if (*dict == nullptr) {
            // On failure neither output holds a reference, so the caller can return without
            // releasing anything.
            Tal_CLEAR(*tuple);
            return -1;
        }
    }
    return 0;
}

}  // namespace

/* ---- public parsers ----------------------------------------------------- */

int TalArg_Parse(TalObject *arg, const char *format, ...) {
    va_list va;
    va_start(va, format);
    // The single object is treated as an array of one, and the last argument keeps an argument
    // number out of the messages.
    int rc = parse_positional(&arg, 1, format, &va, true);
    va_end(va);
    return rc;
}

// Works on a copy of the list, so the caller's own list is not advanced. The copy is also a true
// va_list variable whose address can be passed on; a va_list parameter may have decayed to a
// pointer on platforms where the type is an array.
int TalArg_VaParse(TalObject *args, const char *format, va_list vargs) {
    if (args == nullptr || !TalTuple_Check(args)) {
        TalErr_SetString(TalExc_SystemError, "new style getargs format but argument is not a tuple");
        return 0;
    }
    va_list copy;
    va_copy(copy, vargs);
    int rc = parse_positional(_TalTuple_ITEMS(args), TalTuple_GET_SIZE(args), format, &copy, false);
    va_end(copy);
    return rc;
}

int TalArg_ParseTuple(TalObject *args, const char *format, ...) {
    va_list va;
    va_start(va, format);
    int rc = TalArg_VaParse(args, format, va);
    va_end(va);
    return rc;
}

// Same parsing as TalArg_ParseTuple, but straight from an array, so no tuple has to be built for
// the call.
int _TalArg_ParseStack(TalObject *const *args, Tal_ssize_t nargs, const char *format, ...) {
    va_list va;
    va_start(va, format);
    int rc = parse_positional(args, nargs, format, &va, false);
    va_end(va);
    return rc;
}

int TalArg_VaParseTupleAndKeywords(TalObject *args, TalObject *kwargs, const char *format, char *const *keywords,
                                   va_list vargs) {
    va_list copy;
    va_copy(copy, vargs);
    int rc = parse_keywords(args, kwargs, format, keywords, &copy);
    va_end(copy);
    return rc;
}

int TalArg_ParseTupleAndKeywords(TalObject *args, TalObject *kwargs, const char *format, char *const *keywords,
                                 ...) {
    va_list va;
    va_start(va, keywords);
    int rc = parse_keywords(args, kwargs, format, keywords, &va);
    va_end(va);
    return rc;
}

// Uses the format and the names of the record. The names are compared as C strings here, so the
// record's cached tuple is not needed.
int _TalArg_ParseTupleAndKeywordsFast(TalObject *args, TalObject *kwargs, _TalArg_Parser *parser, ...) {
    va_list va;
    va_start(va, parser);
    int rc = parse_keywords(args, kwargs, parser->format, const_cast<char *const *>(parser->keywords), &va);
    va_end(va);
    return rc;
}

// Builds a temporary tuple and dict and hands them to parse_keywords. The outputs may borrow from
// the arguments, and the temporaries are gone on return, so the caller's args array must keep the
// values alive while the outputs are in use.
int _TalArg_ParseStackAndKeywords(TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames,
                                  _TalArg_Parser *parser, ...) {
    TalObject *tuple, *dict;
    if (stack_to_tuple_and_dict(args, nargs, kwnames, &tuple, &dict) < 0) {
        return 0;
    }
    va_list va;
    va_start(va, parser);
    int rc = parse_keywords(tuple, dict, parser->format, const_cast<char *const *>(parser->keywords), &va);
    va_end(va);
    Tal_DECREF(tuple);
    Tal_XDECREF(dict);
    return rc;
}

// Checks the keys alone; the values and the names themselves are left to the caller. An empty dict
// passes.
int TalArg_ValidateKeywordArguments(TalObject *kwargs) {
    if (!TalDict_Check(kwargs)) {
        TalErr_BadInternalCall();
        return 0;
    }
    Tal_ssize_t pos = 0;
    TalObject *key, *value;
    while (TalDict_Next(kwargs, &pos, &key, &value)) {
        if (!TalUnicode_Check(key)) {
            TalErr_SetString(TalExc_TypeError, "keywords must be strings");
            return 0;
        }
    }
    return 1;
}

/* ---- unpacking without conversion --------------------------------------- */

static int check_count(const char *name, Tal_ssize_t nargs, Tal_ssize_t min, Tal_ssize_t max) {
    if (nargs < min) {
        if (name != nullptr) {
            TalErr_Format(TalExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", name,
                          min == max ? "" : "at least ", min, min == 1 ? "" : "s", nargs);
        } else {
            TalErr_Format(TalExc_TypeError, "unpacked tuple should have %s%zd element%s, but has %zd",
                          min == max ? "" : "at least ", min, min == 1 ? "" : "s", nargs);
        }
        return 0;
    }
    if (nargs > max) {
        if (name != nullptr) {
            TalErr_Format(TalExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", name,
                          min == max ? "" : "at most ", max, max == 1 ? "" : "s", nargs);
        } else {
            TalErr_Format(TalExc_TypeError, "unpacked tuple should have %s%zd element%s, but has %zd",
                          min == max ? "" : "at most ", max, max == 1 ? "" : "s", nargs);
        }
        return 0;
    }
    return 1;
}

int _TalArg_CheckPositional(const char *name, Tal_ssize_t nargs, Tal_ssize_t min, Tal_ssize_t max) {
    // Swapped limits are a mistake in the calling C code, not in the arguments, hence a
    // SystemError.
    if (max < min) {
        TalErr_SetString(TalExc_SystemError, "_TalArg_CheckPositional: max < min");
        return 0;
    }
    return check_count(name, nargs, min, max);
}

static int unpack_stack(TalObject *const *args, Tal_ssize_t nargs, const char *name, Tal_ssize_t min,
                        Tal_ssize_t max, va_list va) {
    if (!check_count(name, nargs, min, max)) {
        return 0;
    }
    // Stores borrowed references through the first nargs addresses. The outputs of optional
    // arguments that were not given are not written, so the caller must set them beforehand.
    for (Tal_ssize_t i = 0; i < nargs; i++) {
        TalObject **out = va_arg(va, TalObject **);
        *out = args[i];
    }
    return 1;
}

int TalArg_UnpackTuple(TalObject *args, const char *name, Tal_ssize_t min, Tal_ssize_t max, ...) {
    if (!TalTuple_Check(args)) {
        TalErr_SetString(TalExc_SystemError, "TalArg_UnpackTuple() argument list is not a tuple");
        return 0;
    }
    va_list va;
    va_start(va, max);
    int rc = unpack_stack(_TalTuple_ITEMS(args), TalTuple_GET_SIZE(args), name, min, max, va);
    va_end(va);
    return rc;
}

int _TalArg_UnpackStack(TalObject *const *args, Tal_ssize_t nargs, const char *name, Tal_ssize_t min,
                        Tal_ssize_t max, ...) {
    va_list va;
    va_start(va, max);
    int rc = unpack_stack(args, nargs, name, min, max, va);
    va_end(va);
    return rc;
}

// Null and an empty dict both count as "no keywords", since callers may pass either. A non-empty
// dict is the user's error, while another type is an internal one.
int _TalArg_NoKeywords(const char *funcname, TalObject *kwargs) {
    if (kwargs == nullptr) {
        return 1;
    }
    if (!TalDict_CheckExact(kwargs)) {
        TalErr_BadInternalCall();
        return 0;
    }
    if (TalDict_GET_SIZE(kwargs) == 0) {
        return 1;
    }
    TalErr_Format(TalExc_TypeError, "%.200s() takes no keyword arguments", funcname);
    return 0;
}

// Counterpart of _TalArg_NoKeywords for calls that pass keyword names as a tuple, with the same
// message.
int _TalArg_NoKwnames(const char *funcname, TalObject *kwnames) {
    if (kwnames == nullptr || TalTuple_GET_SIZE(kwnames) == 0) {
        return 1;
    }
    TalErr_Format(TalExc_TypeError, "%.200s() takes no keyword arguments", funcname);
    return 0;
}

// Mirrors _TalArg_NoKeywords for the positional tuple: null or empty passes, and a wrong type is
// an internal error.
int _TalArg_NoPositional(const char *funcname, TalObject *args) {
    if (args == nullptr) {
        return 1;
    }
    if (!TalTuple_CheckExact(args)) {
        TalErr_BadInternalCall();
        return 0;
    }
    if (TalTuple_GET_SIZE(args) == 0) {
        return 1;
    }
    TalErr_Format(TalExc_TypeError, "%.200s() takes no positional arguments", funcname);
    return 0;
}

// Raises the TypeError and returns nothing; the calling parser still has to report failure itself.
void _TalArg_BadArgument(const char *fname, const char *displayname, const char *expected, TalObject *arg) {
    TalErr_Format(TalExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", fname, displayname, expected,
                  type_name(arg));
}

TalObject *_TalArg_Tuple_FromArray(TalObject *const *args, Tal_ssize_t nargs) {
    return _TalTuple_FromArray(args, nargs);
}

/* ---- the generated parsers' keyword unpacking ----------------------------

   buf has one slot per entry of parser->keywords. The first positional
   arguments fill it in order (at most maxpos of them; with varpos the rest
   are left to the caller), keyword arguments fill the slot of their name,
   and slots of optional parameters not given stay NULL. */
TalObject *const *_TalArg_UnpackKeywords(TalObject *const *args, Tal_ssize_t nargs, TalObject *kwargs,
                                         TalObject *kwnames, _TalArg_Parser *parser, int minpos, int maxpos,
                                         int minkw, int varpos, TalObject **buf) {
    int total, posonly;
    parser_counts(parser, &total, &posonly);
    // A record with its own message uses it for wrong positional counts. The lower bound is tested
    // on nargs alone, so here a required parameter given by keyword does not count.
    if (parser->custom_msg != nullptr && (nargs < minpos || (!varpos && nargs > maxpos))) {
        TalErr_SetString(TalExc_TypeError, parser->custom_msg);
        return nullptr;
    }
    if (!varpos && nargs > maxpos) {
        if (maxpos == 0) {
            TalErr_Format(TalExc_TypeError, "%.200s takes no positional arguments", parser_callee(parser).c_str());
        } else {
            TalErr_Format(TalExc_TypeError, "%.200s takes %s %d positional argument%s (%zd given)",
                          parser_callee(parser).c_str(), minpos < maxpos ? "at most" : "exactly", maxpos,
                          maxpos == 1 ? "" : "s", nargs);
        }
        return nullptr;
    }
    // The number of slots filled by position. With varpos, nargs may be larger; with maxpos 2 and
    // five arguments npos is 2, and the caller handles the other three.
    Tal_ssize_t npos = nargs < maxpos ? nargs : maxpos;
    // Every slot is written, because the checks below take null to mean "not given" and buf may
    // arrive uninitialised. The slots hold borrowed references.
    for (int i = 0; i < total; i++) {
        buf[i] = i < npos ? args[i] : nullptr;
    }

    /* Keyword arguments: from a dict, or names after the positional values. */
    Tal_ssize_t nkw = kwargs ? TalDict_GET_SIZE(kwargs) : (kwnames ? TalTuple_GET_SIZE(kwnames) : 0);
    // The tuple of names is built on demand, so calls without keywords do not touch it.
    TalObject *names = nkw > 0 ? parser_kwtuple(parser, total) : nullptr;
    if (nkw > 0 && names == nullptr) {
        return nullptr;
    }
    Tal_ssize_t dict_pos = 0;
    for (Tal_ssize_t k = 0; k < nkw; k++) {
        TalObject *key, *value;
        if (kwargs != nullptr) {
            if (!TalDict_Next(kwargs, &dict_pos, &key, &value)) {
                break;
            }
        } else {
            key = TalTuple_GET_ITEM(kwnames, k);
            // Keyword values start after all nargs positional ones, not after npos, which matters
            // when varpos lets nargs exceed maxpos.
            value = args[nargs + k];
        }
        if (!TalUnicode_Check(key)) {
            TalErr_SetString(TalExc_TypeError, "keywords must be strings");
            return nullptr;
        }
        int found = find_keyword(names, posonly, total, key);
        if (found < 0) {
            TalErr_Format(TalExc_TypeError, "'%S' is an invalid keyword argument for %.200s", key,
                          parser_callee(parser, "this function").c_str());
            return nullptr;
        }
        // The slot was filled by position, so the keyword would give the same parameter twice.
        if (found < npos) {
            TalErr_Format(TalExc_TypeError, "argument for %.200s given by name ('%s') and position (%d)",
                          parser_callee(parser).c_str(), parser->keywords[found], found + 1);
            return nullptr;
        }
        buf[found] = value;
    }

    /* Required parameters: the first minpos, then minkw keyword-only. */
    for (int i = (int)npos; i < minpos; i++) {
        if (buf[i] != nullptr) {
            continue;
        }
        // A positional-only parameter has no name to report, so the message gives a count instead.
        // With varpos there is no upper limit, hence "at least" even when minpos equals maxpos.
        if (i < posonly) {
            TalErr_Format(TalExc_TypeError, "%.200s takes %s %d positional argument%s (%zd given)",
                          parser_callee(parser).c_str(), (varpos || minpos < maxpos) ? "at least" : "exactly",
                          minpos < posonly ? minpos : posonly,
                          (minpos < posonly ? minpos : posonly) == 1 ? "" : "s", nargs);
        } else {
            TalErr_Format(TalExc_TypeError, "%.200s missing required argument '%s' (pos %d)",
                          parser_callee(parser).c_str(), parser->keywords[i], i + 1);
        }
        return nullptr;
    }
    // Keyword-only slots begin at maxpos with the required ones first. With maxpos 2 and minkw 1
    // just slot 2 is checked.
    for (int i = maxpos; i < maxpos + minkw && i < total; i++) {
        if (buf[i] == nullptr) {
            TalErr_Format(TalExc_TypeError, "%.200s missing required keyword-only argument '%s'",
                          parser_callee(parser).c_str(), parser->keywords[i]);
            return nullptr;
        }
    }
    return buf;
}

/* Converter of optional Tal_ssize_t arguments: None leaves the default. */
int _Tal_convert_optional_to_ssize_t(TalObject *obj, void *ptr) {
    // Returns 1 or 0 as an "O&" converter must. The caller sets the default in *ptr before the
    // parse, and None counts as success without a store.
    if (obj == Tal_None) {
        return 1;
    }
    if (!TalIndex_Check(obj)) {
        TalErr_Format(TalExc_TypeError, "argument should be integer or None, not '%.200s'",
                      Tal_TYPE(obj)->tp_name);
        return 0;
    }
    // Passing an exception type makes a value outside the range an error, where the slice
    // converters below pass null to have it clipped.
    Tal_ssize_t v = TalNumber_AsSsize_t(obj, TalExc_OverflowError);
    if (v == -1 && TalErr_Occurred()) {
        return 0;
    }
    *static_cast<Tal_ssize_t *>(ptr) = v;
    return 1;
}

/* Slice indices: ints (or objects with __index__) clipped to the ssize
   range; None leaves the value unchanged. */
int _TalEval_SliceIndex(TalObject *obj, Tal_ssize_t *pi) {
    if (obj == Tal_None) {
        return 1;
    }
    if (!TalIndex_Check(obj)) {
        TalErr_SetString(TalExc_TypeError, "slice indices must be integers or None or have an __index__ method");
        return 0;
    }
    Tal_ssize_t x = TalNumber_AsSsize_t(obj, nullptr);
    // -1 is a common slice index, so it is an error only together with a pending exception.
    if (x == -1 && TalErr_Occurred()) {
        return 0;
    }
    *pi = x;
    return 1;
}

// Like _TalEval_SliceIndex but without the special case for None, for callers that have no default
// to fall back on.
int _TalEval_SliceIndexNotNone(TalObject *obj, Tal_ssize_t *pi) {
    if (!TalIndex_Check(obj)) {
        TalErr_SetString(TalExc_TypeError, "slice indices must be integers or have an __index__ method");
        return 0;
    }
    Tal_ssize_t x = TalNumber_AsSsize_t(obj, nullptr);
    if (x == -1 && TalErr_Occurred()) {
        return 0;
    }
    *pi = x;
    return 1;
}

/* uid_t and gid_t: non-negative ints that fit, or -1. */
template <typename T> static int id_converter(TalObject *obj, void *ptr, const char *what) {
    if (!TalIndex_Check(obj)) {
        TalErr_Format(TalExc_TypeError, "%s should be integer, not %.200s", what, Tal_TYPE(obj)->tp_name);
        return 0;
    }
    // Objects with __index__ are turned into an int first, so the range checks below deal with one
    // kind of value.
    TalObject *index = TalNumber_Index(obj);
    if (index == nullptr) {
        return 0;
    }
    int overflow;
    long value = TalLong_AsLongAndOverflow(index, &overflow);
    Tal_DECREF(index);
    // A value too large for a long is reported through overflow, which is tested next; this check
    // is for real exceptions.
    if (value == -1 && TalErr_Occurred()) {
        return 0;
    }
    // -1 is accepted and stored as (T)-1. A positive value that would turn into the same bits is
    // refused, so the two cannot be confused. With a 32-bit unsigned T, 4294967294 passes,
    // 4294967295 is "greater than maximum" and -2 is "less than minimum".
    if (overflow != 0 || value < -1 || (value >= 0 && (unsigned long)value > (unsigned long)(T)-1) ||
        (value >= 0 && (T)value == (T)-1)) {
        TalErr_Format(TalExc_OverflowError, "%s is %s", what,
                      (overflow < 0 || value < -1) ? "less than minimum" : "greater than maximum");
        return 0;
    }
    *static_cast<T *>(ptr) = (T)value;
    return 1;
}

// Both wrappers have the "O&" converter signature, and ptr must point at a variable of the
// matching id type.
int _Tal_Uid_Converter(TalObject *obj, void *ptr) { return id_converter<uid_t>(obj, ptr, "uid"); }
int _Tal_Gid_Converter(TalObject *obj, void *ptr) { return id_converter<gid_t>(obj, ptr, "gid"); }
