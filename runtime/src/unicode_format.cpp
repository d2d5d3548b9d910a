/* Text formatting of the str type, all written through the text writer:

   - TalUnicode_FromFormat: the printf-like builder of native code (%c %d
     %i %u %x %X %o with the length modifiers l ll z t j, %p, %s %ls, %U,
     %V %lV, %S %R %A, %T %#T %N %#N, %%, with the flags '-' and '0', widths,
     precisions and '*');
   - TalUnicode_Format: the % operator of str;
   - str.format and str.format_map: replacement fields with auto or manual
     numbering, attribute and item access, conversions and nested format
     specifications;
   - str.__format__: the format specification mini-language for text. */
#include "Tal.h"
#include "internal/unicode.h"

#include <math.h>
#include <string>

namespace {

/* ---- shared pieces -------------------------------------------------- */

/* RAII holder of a writer that has not been finished. */
struct WriterGuard {
    // Shared by the % operator, str.format, str.__format__ and FromFormatV, so that an early
    // return on an error needs no cleanup code of its own.
    _TalUnicodeWriter w;
    WriterGuard() { _TalUnicodeWriter_Init(&w); }
    // The destructor runs on each way out, also after finish(), so the guard relies on Dealloc
    // accepting a writer that was already finished.
    ~WriterGuard() { _TalUnicodeWriter_Dealloc(&w); }
    TalObject *finish() { return _TalUnicodeWriter_Finish(&w); }
};

/* Writes str[0:len] padded to width with spaces (on the left unless
   left_adjust). */
int fmt_write_str_padded(_TalUnicodeWriter *w, TalObject *str, Tal_ssize_t width, Tal_ssize_t precision,
                         bool left_adjust) {
    // Lengths here count characters, not bytes. Precision cuts the text first and the width is
    // then measured against what is left, so "abcdef" with width 5 and precision 3 gives two
    // spaces and "abc". A width or precision of -1 means not given: the comparisons then add no
    // fill and cut nothing.
    Tal_ssize_t len = TalUnicode_GET_LENGTH(str);
    if (precision >= 0 && precision < len) len = precision;
    Tal_ssize_t fill = width > len ? width - len : 0;
    if (!left_adjust && _TalUnicodeWriter_WriteFill(w, ' ', fill) < 0) return -1;
    if (_TalUnicodeWriter_WriteSubstring(w, str, 0, len) < 0) return -1;
    if (left_adjust && _TalUnicodeWriter_WriteFill(w, ' ', fill) < 0) return -1;
    return 0;
}

/* Digits of an unsigned magnitude in base 8, 10 or 16. */
int fmt_magnitude_digits(unsigned long long v, int base, bool upper, char *buf) {
    // The caller supplies buf with room for the digits and a final zero. The longest case is a
    // 64-bit value in base 8, which takes 22 digits.
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char tmp[72];
    int n = 0;
    // The do-while lets zero produce one digit, "0", instead of an empty text. Digits come out
    // lowest first into tmp and are reversed into buf afterwards.
    do {
        tmp[n++] = digits[v % (unsigned)base];
        v /= (unsigned)base;
    } while (v != 0);
    for (int i = 0; i < n; i++) buf[i] = tmp[n - 1 - i];
    buf[n] = 0;
    return n;
}

/* Writes a number: sign, prefix, zeros up to precision digits, the digits,
   padded to width with spaces, or with zeros after the prefix when
   zero_pad. */
int fmt_write_number(_TalUnicodeWriter *w, const char *sign, const char *prefix, const char *digits,
                     Tal_ssize_t ndigits, Tal_ssize_t width, Tal_ssize_t precision, bool left_adjust,
                     bool zero_pad, Tal_UCS4 fill_char = ' ') {
    // The sign and prefix are passed apart from the digits so that zeros can go between them.
    // Callers must therefore strip both from the digits, and ndigits must not count them.
    Tal_ssize_t nsign = (Tal_ssize_t)strlen(sign), nprefix = (Tal_ssize_t)strlen(prefix);
    Tal_ssize_t zeros = precision > ndigits ? precision - ndigits : 0;
    Tal_ssize_t body = nsign + nprefix + zeros + ndigits;
    Tal_ssize_t pad = width > body ? width - body : 0;
    // Zero padding turns the missing width into more leading zeros and leaves no spaces. For sign
    // "-", digits "42", width 8 and precision 3, zeros is 1, body is 4 and pad is 4, so zeros
    // becomes 5 and the result is "-0000042". Left adjustment wins over zero padding, since zeros
    // on the right would change the number.
    if (zero_pad && !left_adjust) {
        zeros += pad;
        pad = 0;
    }
    if (!left_adjust && _TalUnicodeWriter_WriteFill(w, fill_char, pad) < 0) return -1;
    if (_TalUnicodeWriter_WriteASCIIString(w, sign, nsign) < 0) return -1;
    if (_TalUnicodeWriter_WriteASCIIString(w, prefix, nprefix) < 0) return -1;
    if (_TalUnicodeWriter_WriteFill(w, '0', zeros) < 0) return -1;
    if (_TalUnicodeWriter_WriteASCIIString(w, digits, ndigits) < 0) return -1;
    if (left_adjust && _TalUnicodeWriter_WriteFill(w, ' ', pad) < 0) return -1;
    return 0;
}

/* Module-qualified name of a type: tp_name for static types, else
   "module<sep>qualname" (the module omitted for builtins and __main__). */
TalObject *fmt_type_name(TalTypeObject *type, char sep) {
    // The dot form is left to the type function. The code below serves the ':' separator of %#T
    // and %#N. The result is a new reference, or null on failure.
    if (sep == '.') return TalType_GetFullyQualifiedName(type);
    if (!(type->tp_flags & Tal_TPFLAGS_HEAPTYPE)) return TalUnicode_FromString(type->tp_name);
    TalObject *qualname = TalType_GetQualName(type);
    if (qualname == nullptr) return nullptr;
    TalObject *module = TalType_GetModuleName(type);
    if (module == nullptr) {
        Tal_DECREF(qualname);
        return nullptr;
    }
    TalObject *res;
    if (TalUnicode_Check(module) && !_TalUnicode_EqualToASCIIString(module, "builtins") &&
        !_TalUnicode_EqualToASCIIString(module, "__main__")) {
        // This calls back into the formatter that may have called this function, but with %U and
        // %c alone, neither of which needs a type name, so the recursion stops there.
        res = TalUnicode_FromFormat("%U%c%U", module, (int)sep, qualname);
    } else {
        res = Tal_NewRef(qualname);
    }
    Tal_DECREF(module);
    Tal_DECREF(qualname);
    return res;
}

/* ---- FromFormat ------------------------------------------------------ */

enum LengthModifier { LM_NONE, LM_L, LM_LL, LM_Z, LM_T, LM_J };

// For width and precision, -1 means not given and differs from 0: a precision of 0 cuts a text to
// nothing, while -1 leaves it whole.
struct FormatSpecC {
    bool left = false, zero = false, alt = false;
    Tal_ssize_t width = -1, precision = -1;
    LengthModifier lm = LM_NONE;
};

// The message shows the format from the failing '%' to its end. Returning -1 lets callers report
// and leave in one statement.
int fromformat_invalid(const char *spec) {
    TalErr_Format(TalExc_SystemError, "invalid format string: %s", spec);
    return -1;
}

/* Decodes UTF-8 (with "replace") at most precision bytes of s and writes it
   padded to width. */
int fromformat_write_utf8(_TalUnicodeWriter *w, const char *s, const FormatSpecC &spec) {
    // Precision counts bytes while s is read. Decoding yields no more characters than bytes, so
    // passing the same precision to the padding step cuts nothing further.
    Tal_ssize_t length;
    Tal_ssize_t consumed;
    Tal_ssize_t *pconsumed = nullptr;
    if (spec.precision < 0) {
        length = (Tal_ssize_t)strlen(s);
    } else {
        // With a precision, reading stops after that many bytes, so s does not need a terminating
        // zero within that range. A plain strlen would run past such a buffer.
        length = 0;
        while (length < spec.precision && s[length] != '\0') length++;
        // Passing a consumed pointer makes the decoder treat an unfinished sequence at the end as
        // input still to come, not as an error to replace. For a two-byte character and precision
        // 1, the lone lead byte is dropped. When s ended by itself before the limit, the pointer
        // stays null and a broken tail is replaced. The count itself is not read.
        if (length == spec.precision) pconsumed = &consumed; /* may cut a sequence */
    }
    TalObject *u = TalUnicode_DecodeUTF8Stateful(s, length, "replace", pconsumed);
    if (u == nullptr) return -1;
    int r = fmt_write_str_padded(w, u, spec.width, spec.precision, spec.left);
    Tal_DECREF(u);
    return r;
}

// The wide counterpart of the function above: the scan counts wchar_t units, and with a precision
// it stops there without needing a terminator.
int fromformat_write_wide(_TalUnicodeWriter *w, const wchar_t *s, const FormatSpecC &spec) {
    Tal_ssize_t length = 0;
    if (spec.precision < 0)
        length = (Tal_ssize_t)wcslen(s);
    else
        while (length < spec.precision && s[length] != 0) length++;
    TalObject *u = TalUnicode_FromWideChar(s, length);
    if (u == nullptr) return -1;
    int r = fmt_write_str_padded(w, u, spec.width, spec.precision, spec.left);
    Tal_DECREF(u);
    return r;
}

// Takes over the reference to s and releases it after writing. A null s means that the call
// producing it failed, so the results of TalObject_Str, TalObject_Repr and the like can be passed
// in without a check at the call.
int fromformat_write_object(_TalUnicodeWriter *w, TalObject *s, const FormatSpecC &spec) {
    if (s == nullptr) return -1;
    int r = fmt_write_str_padded(w, s, spec.width, spec.precision, spec.left);
    Tal_DECREF(s);
    return r;
}

// The argument list comes as a pointer because va_arg must advance the caller's own list. If it
// were passed by value, the caller could not rely on its position afterwards.
int fromformat_integer(_TalUnicodeWriter *w, char conv, const FormatSpecC &spec, va_list *vargs) {
    bool is_signed = conv == 'd' || conv == 'i';
    unsigned long long mag;
    bool negative = false;
    if (is_signed) {
        long long v;
        // The type read must match what the caller pushed, as a wrong size could misread this
        // argument and those after it. Without a modifier an int is read, which also covers char
        // and short because variadic calls promote them.
        switch (spec.lm) {
        case LM_L:
            v = va_arg(*vargs, long);
            break;
        case LM_LL:
            v = va_arg(*vargs, long long);
            break;
        case LM_Z:
            v = va_arg(*vargs, Tal_ssize_t);
            break;
        case LM_T:
            v = va_arg(*vargs, ptrdiff_t);
            break;
        case LM_J:
            v = va_arg(*vargs, intmax_t);
            break;
        default:
            v = va_arg(*vargs, int);
            break;
        }
        negative = v < 0;
        // Negating in unsigned arithmetic is defined for the lowest value too: for -2^63 it gives
        // the magnitude 2^63, which does not fit in a signed long long.
        mag = negative ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    } else {
        switch (spec.lm) {
        case LM_L:
            mag = va_arg(*vargs, unsigned long);
            break;
        case LM_LL:
            mag = va_arg(*vargs, unsigned long long);
            break;
        case LM_Z:
            mag = va_arg(*vargs, size_t);
            break;
        case LM_T:
            // The value is read as signed and then cast to size_t to keep its own width. Where
            // these types have 32 bits, -1 must print as ffffffff in hexadecimal; widening
            // straight to 64 bits would extend the sign and print twice as many digits.
            mag = (size_t)va_arg(*vargs, ptrdiff_t);
            break;
        case LM_J:
            mag = va_arg(*vargs, uintmax_t);
            break;
        default:
            mag = va_arg(*vargs, unsigned int);
            break;
        }
    }
    int base = (conv == 'x' || conv == 'X') ? 16 : conv == 'o' ? 8 : 10;
    char digits[72];
    int n = fmt_magnitude_digits(mag, base, conv == 'X', digits);
    return fmt_write_number(w, negative ? "-" : "", "", digits, n, spec.width, spec.precision, spec.left,
                            spec.zero);
}

/* One conversion starting at the '%' of *pf; advances *pf past it. */
int fromformat_one(_TalUnicodeWriter *w, const char **pf, va_list *vargs) {
    // start stays at the '%' for error messages while f moves ahead. The caller's pointer moves
    // only once a conversion character has been found.
    const char *start = *pf;
    const char *f = start + 1;
    FormatSpecC spec;
    bool any_flag = false;
    // Flags may come in any order and may repeat. A leading '0' is taken here and not as part of
    // the width, so "%05d" gives the zero flag and width 5.
    for (;; f++) {
        if (*f == '-')
            spec.left = true;
        else if (*f == '0')
            spec.zero = true;
        else if (*f == '#')
            spec.alt = true;
        else
            break;
        any_flag = true;
    }
    if (*f == '*') {
        int v = va_arg(*vargs, int);
        // As in C, a negative '*' width means left adjustment with its absolute value: -5 acts
        // like "%-5".
        if (v < 0) {
            spec.left = true;
            v = -v;
        }
        spec.width = v;
        f++;
    } else if (*f >= '0' && *f <= '9') {
        spec.width = 0;
        while (*f >= '0' && *f <= '9') {
            // The limit assumes the largest digit, 9, so multiplying by ten and adding cannot
            // overflow whatever digit follows.
            if (spec.width > (TAL_SSIZE_T_MAX - 9) / 10) {
                TalErr_SetString(TalExc_ValueError, "width too big");
                return -1;
            }
            spec.width = spec.width * 10 + (*f++ - '0');
        }
    }
    if (*f == '.') {
        f++;
        if (*f == '*') {
            int v = va_arg(*vargs, int);
            // A negative '*' precision counts as not given, as in C. The % operator of str
            // differs: there it becomes 0.
            spec.precision = v < 0 ? -1 : v;
            f++;
        } else {
            // A '.' without digits means precision 0, so "%.s" writes no text.
            spec.precision = 0;
            while (*f >= '0' && *f <= '9') {
                if (spec.precision > (TAL_SSIZE_T_MAX - 9) / 10) {
                    TalErr_SetString(TalExc_ValueError, "precision too big");
                    return -1;
                }
                spec.precision = spec.precision * 10 + (*f++ - '0');
            }
        }
    }
    if (*f == 'l') {
        f++;
        spec.lm = LM_L;
        if (*f == 'l') {
            f++;
            spec.lm = LM_LL;
        }
    } else if (*f == 'z') {
        f++;
        spec.lm = LM_Z;
    } else if (*f == 't') {
        f++;
        spec.lm = LM_T;
    } else if (*f == 'j') {
        f++;
        spec.lm = LM_J;
    }
    char conv = *f;
    // This test must come before the two steps below. Moving past the conversion would step beyond
    // the end of the format, and strchr also finds the terminating zero, so '\0' would pass for an
    // integer conversion.
    if (conv == '\0') return fromformat_invalid(start);
    *pf = f + 1;
    bool is_int = strchr("diuxXo", conv) != nullptr;
    // Length modifiers belong to the integer conversions. The exception is a single 'l' with 's'
    // or 'V', which selects wchar_t text.
    if (spec.lm != LM_NONE && !is_int) {
        bool wide_ok = spec.lm == LM_L && (conv == 's' || conv == 'V');
        if (!wide_ok) return fromformat_invalid(start);
    }
    // '#' has a meaning for %T and %N alone, where it selects ':' as separator. Thus "%#x" is an
    // error here and does not add a "0x" prefix.
    if (spec.alt && conv != 'T' && conv != 'N') return fromformat_invalid(start);
    switch (conv) {
    case '%':
        if (any_flag || spec.width >= 0 || spec.precision >= 0) return fromformat_invalid(start);
        return _TalUnicodeWriter_WriteCharInline(w, '%');
    case 'c': {
        if (spec.width >= 0 || spec.precision >= 0) return fromformat_invalid(start);
        // A character argument arrives as int through the variadic call. The range test must come
        // before the cast, since a negative number would turn into a huge code point.
        int ordinal = va_arg(*vargs, int);
        if (ordinal < 0 || ordinal > TAL_UNICODE_MAX_CHAR) {
            TalErr_SetString(TalExc_OverflowError, "character argument not in range(0x110000)");
            return -1;
        }
        return _TalUnicodeWriter_WriteCharInline(w, (Tal_UCS4)ordinal);
    }
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
        return fromformat_integer(w, conv, spec, vargs);
    case 'p': {
        // The address is written by this code and not by the platform's printf, so it has the same
        // lowercase "0x" form everywhere. Precision and the '0' flag have no effect on it.
        void *p = va_arg(*vargs, void *);
        char digits[40];
        int n = fmt_magnitude_digits((unsigned long long)(uintptr_t)p, 16, false, digits);
        return fmt_write_number(w, "", "0x", digits, n, spec.width, -1, spec.left, false);
    }
    case 's':
        if (spec.lm == LM_L) return fromformat_write_wide(w, va_arg(*vargs, const wchar_t *), spec);
        {
            const char *s = va_arg(*vargs, const char *);
            return fromformat_write_utf8(w, s ? s : "(null)", spec);
        }
    case 'U': {
        // The object is borrowed: it is checked and written without changing its reference count,
        // unlike the new objects made for %S, %R and %A.
        TalObject *obj = va_arg(*vargs, TalObject *);
        if (obj == nullptr || !TalUnicode_Check(obj)) {
            TalErr_SetString(TalExc_SystemError, "%U argument must be a str");
            return -1;
        }
        return fmt_write_str_padded(w, obj, spec.width, spec.precision, spec.left);
    }
    case 'V': {
        // %V takes two arguments, an object and a fallback text used when the object is null. Both
        // must be read before either is used, otherwise the next conversion would receive the
        // unused fallback as its own argument.
        TalObject *obj = va_arg(*vargs, TalObject *);
        if (spec.lm == LM_L) {
            const wchar_t *ws = va_arg(*vargs, const wchar_t *);
            if (obj != nullptr) return fmt_write_str_padded(w, obj, spec.width, spec.precision, spec.left);
            return fromformat_write_wide(w, ws, spec);
        }
        const char *s = va_arg(*vargs, const char *);
        if (obj != nullptr) return fmt_write_str_padded(w, obj, spec.width, spec.precision, spec.left);
        return fromformat_write_utf8(w, s, spec);
    }
    case 'S':
        // The conversion creates a new str and fromformat_write_object releases it. Width and
        // precision apply to the converted text, so "%.10R" keeps the first ten characters of the
        // repr.
        return fromformat_write_object(w, TalObject_Str(va_arg(*vargs, TalObject *)), spec);
    case 'R':
        return fromformat_write_object(w, TalObject_Repr(va_arg(*vargs, TalObject *)), spec);
    case 'A':
        return fromformat_write_object(w, TalObject_ASCII(va_arg(*vargs, TalObject *)), spec);
    case 'T': {
        TalObject *obj = va_arg(*vargs, TalObject *);
        return fromformat_write_object(w, fmt_type_name(Tal_TYPE(obj), spec.alt ? ':' : '.'), spec);
    }
    case 'N': {
        TalObject *obj = va_arg(*vargs, TalObject *);
        if (!TalType_Check(obj)) {
            TalErr_SetString(TalExc_TypeError, "%N argument must be a type");
            return -1;
        }
        return fromformat_write_object(w, fmt_type_name((TalTypeObject *)obj, spec.alt ? ':' : '.'), spec);
    }
    default:
        return fromformat_invalid(start);
    }
}

}  // namespace

// Appends to a writer that belongs to the caller, alternating between runs of literal text and
// single conversions. On failure the writer may already hold part of the output, and the caller
// has to discard it.
int _TalUnicode_FormatToWriter(_TalUnicodeWriter *w, const char *format, va_list *vargs) {
    const char *f = format;
    while (*f != '\0') {
        if (*f == '%') {
            if (fromformat_one(w, &f, vargs) < 0) return -1;
            continue;
        }
        const char *p = f;
        while (*p != '\0' && *p != '%') {
            // The writer call below expects pure ASCII, so each literal byte is checked first. The
            // cast matters where char is signed, since such bytes would compare as negative
            // numbers there. Non-ASCII text has to come in through an argument such as %s or %U.
            if ((unsigned char)*p >= 128) {
                TalErr_Format(TalExc_ValueError,
                              "TalUnicode_FromFormatV() expects an ASCII-encoded format string, "
                              "got a non-ASCII byte: 0x%02x",
                              (unsigned char)*p);
                return -1;
            }
            p++;
        }
        if (_TalUnicodeWriter_WriteASCIIString(w, f, p - f) < 0) return -1;
        f = p;
    }
    return 0;
}

TalObject *TalUnicode_FromFormatV(const char *format, va_list vargs) {
    // A copy is needed because a va_list parameter may be an array type that has decayed to a
    // pointer; its address would then not be a va_list pointer. The copy is a real local object,
    // and its va_end must run on success and on failure alike.
    va_list copy;
    va_copy(copy, vargs);
    WriterGuard g;
    // A first guess at the size: the literal text plus 100 characters for converted values.
    // Over-allocation then keeps the many small appends from resizing the buffer each time.
    g.w.min_length = (Tal_ssize_t)strlen(format) + 100;
    g.w.overallocate = 1;
    int r = _TalUnicode_FormatToWriter(&g.w, format, &copy);
    va_end(copy);
    if (r < 0) return nullptr;
    return g.finish();
}

TalObject *TalUnicode_FromFormat(const char *format, ...) {
    va_list vargs;
    va_start(vargs, format);
    TalObject *res = TalUnicode_FromFormatV(format, vargs);
    va_end(vargs);
    return res;
}

/* ---- the % operator -------------------------------------------------- */

namespace {

// Separate bits, so flags can be combined in one int and repeating a flag changes nothing.
enum : int { PF_LJUST = 1, PF_SIGN = 2, PF_BLANK = 4, PF_ALT = 8, PF_ZERO = 16 };

// State of one % operation: the cursor in the format, the source of arguments and the target
// writer. The references are borrowed except owned, which keeps the value of a key lookup alive
// while args points to it.
struct PercentFormatter {
    TalObject *fmt;
    int kind;
    const void *data;
    Tal_ssize_t len, pos;
    TalObject *args; /* tuple, a single object, or the mapping */
    // Two modes share one test, argidx < arglen. A tuple uses its size and a count from 0. A
    // single object uses arglen -1 and argidx -2: the first request passes because -2 < -1, and it
    // moves argidx to -1, so a second request fails.
    Tal_ssize_t arglen, argidx;
    TalObject *dict;            /* the mapping when formatting by key */
    TalObject *owned = nullptr; /* value of the last key lookup */
    _TalUnicodeWriter *w;

    Tal_UCS4 peek() const { return TalUnicode_READ(kind, data, pos); }
    ~PercentFormatter() { Tal_XDECREF(owned); }
};

// Returns a borrowed reference, so callers must not release it. A '*' width or precision draws
// from the same source as the values: "%*d" takes two arguments, the width first.
TalObject *pf_next_arg(PercentFormatter &pf) {
    Tal_ssize_t i = pf.argidx;
    if (i < pf.arglen) {
        pf.argidx++;
        if (pf.arglen < 0) return pf.args;
        return TalTuple_GET_ITEM(pf.args, i);
    }
    TalErr_SetString(TalExc_TypeError, "not enough arguments for format string");
    return nullptr;
}

/* Reads a width or precision given as '*'. */
int pf_star_arg(PercentFormatter &pf, Tal_ssize_t *value) {
    TalObject *v = pf_next_arg(pf);
    if (v == nullptr) return -1;
    if (!TalLong_Check(v)) {
        TalErr_SetString(TalExc_TypeError, "* wants int");
        return -1;
    }
    *value = TalLong_AsSsize_t(v);
    // -1 is also a valid number, so the error state has to be asked. The callers give negative
    // values their meaning.
    if (*value == -1 && TalErr_Occurred()) return -1;
    return 0;
}

// Sets the value to 0 even if no digit follows, which is what makes "%.f" mean precision 0. Digits
// are the ASCII ones only, and the overflow test runs before the multiplication.
int pf_parse_number(PercentFormatter &pf, Tal_ssize_t *value, const char *too_big) {
    *value = 0;
    while (pf.pos < pf.len) {
        Tal_UCS4 c = pf.peek();
        if (c < '0' || c > '9') break;
        if (*value > (TAL_SSIZE_T_MAX - (Tal_ssize_t)(c - '0')) / 10) {
            TalErr_SetString(TalExc_ValueError, too_big);
            return -1;
        }
        *value = *value * 10 + (Tal_ssize_t)(c - '0');
        pf.pos++;
    }
    return 0;
}

// The '0' flag is not passed on, so text is padded with spaces: "%05s" with "ab" gives three
// spaces and "ab".
int pf_write_text(PercentFormatter &pf, TalObject *s, Tal_ssize_t width, Tal_ssize_t prec, int flags) {
    return fmt_write_str_padded(pf.w, s, width, prec, (flags & PF_LJUST) != 0);
}

// A minus sign comes first, and '+' wins over a blank when both flags are given.
const char *pf_sign(bool negative, int flags) {
    if (negative) return "-";
    if (flags & PF_SIGN) return "+";
    if (flags & PF_BLANK) return " ";
    return "";
}

/* An int in base 8, 10 or 16 with the flags. */
int pf_write_int(PercentFormatter &pf, TalObject *iobj, Tal_UCS4 type, Tal_ssize_t width, Tal_ssize_t prec,
                 int flags) {
    int base = (type == 'x' || type == 'X') ? 16 : type == 'o' ? 8 : 10;
    bool upper = type == 'X';
    const char *prefix = "";
    // The octal prefix is "0o", not the single "0" of C. Decimal numbers have no prefix, so '#'
    // does nothing for them.
    if ((flags & PF_ALT) && base != 10) prefix = type == 'o' ? "0o" : upper ? "0X" : "0x";
    int overflow = 0;
    // -1 has three readings here: the number itself, an error, or a value out of range. The error
    // state picks out the second and the overflow flag the third.
    long long v = TalLong_AsLongLongAndOverflow(iobj, &overflow);
    if (v == -1 && TalErr_Occurred()) return -1;
    if (!overflow) {
        bool negative = v < 0;
        unsigned long long mag = negative ? 0ULL - (unsigned long long)v : (unsigned long long)v;
        char digits[72];
        int n = fmt_magnitude_digits(mag, base, upper, digits);
        return fmt_write_number(pf.w, pf_sign(negative, flags), prefix, digits, n, width, prec,
                                (flags & PF_LJUST) != 0, (flags & PF_ZERO) != 0);
    }
    /* Beyond 64 bits: the int type's own conversion, without its prefix. */
    TalObject *text = _TalLong_Format(iobj, base);
    if (text == nullptr) return -1;
    const char *s = TalUnicode_AsUTF8(text);
    if (s == nullptr) {
        Tal_DECREF(text);
        return -1;
    }
    // Sign and base prefix are removed because fmt_write_number adds its own and must put zero
    // padding between them and the digits. The sign has to go first, since the prefix test looks
    // at the first two characters.
    bool negative = *s == '-';
    if (negative) s++;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X' || s[1] == 'o' || s[1] == 'b')) s += 2;
    // The digits are copied because uppercasing changes them, and the characters behind s belong
    // to the str object.
    std::string digits(s);
    if (upper)
        for (char &c : digits) c = (char)Tal_TOUPPER(c);
    int r = fmt_write_number(pf.w, pf_sign(negative, flags), prefix, digits.c_str(), (Tal_ssize_t)digits.size(),
                             width, prec, (flags & PF_LJUST) != 0, (flags & PF_ZERO) != 0);
    Tal_DECREF(text);
    return r;
}

int pf_write_float(PercentFormatter &pf, TalObject *v, Tal_UCS4 type, Tal_ssize_t width, Tal_ssize_t prec,
                   int flags) {
    double x = TalFloat_AsDouble(v);
    // -1.0 is also a valid value, so the conversion failed only if an exception is set as well.
    if (x == -1.0 && TalErr_Occurred()) return -1;
    if (prec < 0) prec = 6;
    int dflags = (flags & PF_ALT) ? Tal_DTSF_ALT : 0;
    // The precision is limited to INT_MAX before the cast, since a larger Tal_ssize_t could turn
    // into a negative int. The returned buffer must be released with TalMem_Free.
    char *text = TalOS_double_to_string(x, (char)type, (int)Tal_MIN(prec, (Tal_ssize_t)INT_MAX), dflags, nullptr);
    if (text == nullptr) return -1;
    const char *s = text;
    // The sign is split off so that zeros come after it. For -3.14159 with "%08.2f", the text
    // "-3.14" becomes sign "-" and digits "3.14"; the body is 5 wide, and three zeros give
    // "-0003.14".
    bool negative = *s == '-';
    if (negative) s++;
    // Infinity and NaN are padded with spaces even with the '0' flag, since zeros before "inf"
    // would not read as a number: "%05f" gives two spaces and "inf". The precision passed below is
    // -1 because the conversion has already applied it to the decimals.
    bool zero_pad = (flags & PF_ZERO) != 0 && isfinite(x);
    int r = fmt_write_number(pf.w, pf_sign(negative, flags), "", s, (Tal_ssize_t)strlen(s), width, -1,
                             (flags & PF_LJUST) != 0, zero_pad);
    TalMem_Free(text);
    return r;
}

int pf_write_char(PercentFormatter &pf, TalObject *v, Tal_ssize_t width, int flags) {
    Tal_UCS4 ch;
    // Accepts a one-character str or an int within the Unicode range. A precision is ignored, and
    // the width counts the character itself as 1, so width 3 adds two spaces.
    if (TalUnicode_Check(v)) {
        if (TalUnicode_GET_LENGTH(v) != 1) {
            TalErr_Format(TalExc_TypeError,
                          "%%c requires an int or a unicode character, not a string of length %zd",
                          TalUnicode_GET_LENGTH(v));
            return -1;
        }
        ch = TalUnicode_READ_CHAR(v, 0);
    } else if (TalLong_Check(v)) {
        int overflow = 0;
        long x = TalLong_AsLongAndOverflow(v, &overflow);
        if (x == -1 && TalErr_Occurred()) return -1;
        if (overflow || x < 0 || x > TAL_UNICODE_MAX_CHAR) {
            TalErr_SetString(TalExc_OverflowError, "%c arg not in range(0x110000)");
            return -1;
        }
        ch = (Tal_UCS4)x;
    } else {
        TalErr_Format(TalExc_TypeError, "%%c requires an int or a unicode character, not %.200s",
                      Tal_TYPE(v)->tp_name);
        return -1;
    }
    Tal_ssize_t pad = width > 1 ? width - 1 : 0;
    if (!(flags & PF_LJUST) && _TalUnicodeWriter_WriteFill(pf.w, ' ', pad) < 0) return -1;
    if (_TalUnicodeWriter_WriteCharInline(pf.w, ch) < 0) return -1;
    if ((flags & PF_LJUST) && _TalUnicodeWriter_WriteFill(pf.w, ' ', pad) < 0) return -1;
    return 0;
}

// Dispatches on the conversion character. v stays borrowed; each branch that creates a converted
// object releases it after writing.
int pf_convert(PercentFormatter &pf, Tal_UCS4 type, TalObject *v, Tal_ssize_t width, Tal_ssize_t prec, int flags) {
    switch (type) {
    case 's':
    case 'r':
    case 'a': {
        TalObject *s;
        if (type == 's')
            s = TalUnicode_CheckExact(v) ? Tal_NewRef(v) : TalObject_Str(v);
        else if (type == 'r')
            s = TalObject_Repr(v);
        else
            s = TalObject_ASCII(v);
        if (s == nullptr) return -1;
        int r = pf_write_text(pf, s, width, prec, flags);
        Tal_DECREF(s);
        return r;
    }
    case 'i':
    case 'd':
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
        bool integer_only = type == 'o' || type == 'x' || type == 'X';
        // Shared by the two places below that reject a value, so both raise the same message with
        // the required kind and the type's name.
        auto wrong_type = [&]() {
            TalErr_Format(TalExc_TypeError, "%%%c format: %s is required, not %.200s", (int)type,
                          integer_only ? "an integer" : "a real number", Tal_TYPE(v)->tp_name);
            return -1;
        };
        if (!TalNumber_Check(v)) return wrong_type();
        TalObject *iobj;
        if (TalLong_Check(v)) {
            iobj = Tal_NewRef(v);
        } else {
            // The octal and hexadecimal forms accept only objects that act as integers, while the
            // decimal forms also convert real numbers by truncation: "%d" with 3.7 writes 3, but
            // "%x" with 3.0 is a TypeError.
            iobj = integer_only ? TalNumber_Index(v) : TalNumber_Long(v);
            if (iobj == nullptr) {
                // Only a TypeError is replaced with the clearer message. Other exceptions, such as
                // those raised by a user's conversion method, must reach the caller unchanged.
                if (!TalErr_ExceptionMatches(TalExc_TypeError)) return -1;
                TalErr_Clear();
                return wrong_type();
            }
        }
        int r = pf_write_int(pf, iobj, type, width, prec, flags);
        Tal_DECREF(iobj);
        return r;
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
        return pf_write_float(pf, v, type, width, prec, flags);
    case 'c':
        return pf_write_char(pf, v, width, flags);
    default:
        // The position already points past the conversion character, hence the minus one.
        // Characters that may not print appear as '?' next to their hexadecimal code.
        TalErr_Format(TalExc_ValueError, "unsupported format character '%c' (0x%x) at index %zd",
                      (type >= 31 && type <= 126) ? (int)type : '?', (int)type, pf.pos - 1);
        return -1;
    }
}

/* One conversion; pf.pos is just after its '%'. */
int pf_one(PercentFormatter &pf) {
    int flags = 0;
    Tal_ssize_t width = -1, prec = -1;
    Tal_UCS4 c;
    if (pf.pos < pf.len && pf.peek() == '(') {
        if (pf.dict == nullptr) {
            TalErr_SetString(TalExc_TypeError, "format requires a mapping");
            return -1;
        }
        pf.pos++;
        Tal_ssize_t keystart = pf.pos;
        // Parentheses nest inside a key, so "%(a(b))s" looks up "a(b)". The loop ends one
        // character past the matching ')', so the key runs from keystart to pf.pos - 1.
        int depth = 1;
        while (depth > 0 && pf.pos < pf.len) {
            c = pf.peek();
            if (c == ')')
                depth--;
            else if (c == '(')
                depth++;
            pf.pos++;
        }
        if (depth > 0) {
            TalErr_SetString(TalExc_ValueError, "incomplete format key");
            return -1;
        }
        TalObject *key = TalUnicode_Substring(pf.fmt, keystart, pf.pos - 1);
        if (key == nullptr) return -1;
        TalObject *value = TalObject_GetItem(pf.dict, key);
        Tal_DECREF(key);
        if (value == nullptr) return -1;
        /* the looked-up value is the argument source until the next key */
        Tal_XSETREF(pf.owned, value);
        pf.args = value;
        // Back to the single-object state with one value available. If '*' follows the key, it
        // uses up that value and the conversion itself then fails with "not enough arguments".
        pf.arglen = -1;
        pf.argidx = -2;
    }
    while (pf.pos < pf.len) {
        c = pf.peek();
        int f = c == '-'   ? PF_LJUST
                : c == '+' ? PF_SIGN
                : c == ' ' ? PF_BLANK
                : c == '#' ? PF_ALT
                : c == '0' ? PF_ZERO
                           : 0;
        if (f == 0) break;
        flags |= f;
        pf.pos++;
    }
    if (pf.pos < pf.len && pf.peek() == '*') {
        pf.pos++;
        if (pf_star_arg(pf, &width) < 0) return -1;
        // A negative '*' width means left adjustment, as in FromFormat.
        if (width < 0) {
            flags |= PF_LJUST;
            width = -width;
        }
    } else if (pf.pos < pf.len && pf.peek() >= '0' && pf.peek() <= '9') {
        if (pf_parse_number(pf, &width, "width too big") < 0) return -1;
    }
    if (pf.pos < pf.len && pf.peek() == '.') {
        pf.pos++;
        if (pf.pos < pf.len && pf.peek() == '*') {
            pf.pos++;
            if (pf_star_arg(pf, &prec) < 0) return -1;
            if (prec < 0) prec = 0;
        } else if (pf_parse_number(pf, &prec, "precision too big") < 0) {
            return -1;
        }
    }
    while (pf.pos < pf.len && (pf.peek() == 'h' || pf.peek() == 'l' || pf.peek() == 'L')) pf.pos++;
    if (pf.pos >= pf.len) {
        TalErr_SetString(TalExc_ValueError, "incomplete format");
        return -1;
    }
    c = pf.peek();
    pf.pos++;
    // "%%" returns before an argument is fetched, so it uses none. Flags and width given before
    // the second '%' have no effect on it.
    if (c == '%') return _TalUnicodeWriter_WriteCharInline(pf.w, '%');
    TalObject *v = pf_next_arg(pf);
    if (v == nullptr) return -1;
    // Left adjustment overrides zero padding, as in C.
    if ((flags & PF_LJUST) != 0) flags &= ~PF_ZERO;
    return pf_convert(pf, c, v, width, prec, flags);
}

}  // namespace

TalObject *TalUnicode_Format(TalObject *format, TalObject *args) {
    if (format == nullptr || args == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    if (_TalUnicode_EnsureUnicode(format) < 0) return nullptr;
    WriterGuard g;
    PercentFormatter pf;
    pf.fmt = format;
    pf.kind = TalUnicode_KIND(format);
    pf.data = TalUnicode_DATA(format);
    pf.len = TalUnicode_GET_LENGTH(format);
    pf.pos = 0;
    pf.w = &g.w;
    g.w.min_length = pf.len + 100;
    g.w.overallocate = 1;
    pf.args = args;
    // A tuple supplies its items one by one; another object counts as the single argument. To
    // format a tuple as one value, the caller must wrap it in another tuple.
    if (TalTuple_Check(args)) {
        pf.arglen = TalTuple_GET_SIZE(args);
        pf.argidx = 0;
    } else {
        pf.arglen = -1;
        pf.argidx = -2;
    }
    pf.dict = nullptr;
    // Tuples and strings are left out although they can be subscripted, so that "%(x)s" with one
    // of them reports that a mapping is required.
    if (TalMapping_Check(args) && !TalTuple_Check(args) && !TalUnicode_Check(args)) pf.dict = args;
    while (pf.pos < pf.len) {
        Tal_ssize_t start = pf.pos;
        while (pf.pos < pf.len && pf.peek() != '%') pf.pos++;
        if (_TalUnicodeWriter_WriteSubstring(&g.w, format, start, pf.pos) < 0) return nullptr;
        if (pf.pos >= pf.len) break;
        pf.pos++; /* the '%' */
        if (pf_one(pf) < 0) return nullptr;
    }
    // Reports unused arguments: with "%d" and (1, 2), argidx is 1 and arglen is 2. A single object
    // that was not used is caught as well, since -2 < -1. A mapping is exempt, because a format
    // need not use its keys, or may use none.
    if (pf.argidx < pf.arglen && pf.dict == nullptr) {
        TalErr_SetString(TalExc_TypeError, "not all arguments converted during string formatting");
        return nullptr;
    }
    return g.finish();
}

/* ---- str.format ------------------------------------------------------ */

namespace {

enum AutoNumberState { AN_INIT, AN_AUTO, AN_MANUAL };

// One object serves a whole format call, nested specifications included, so the numbering
// continues through them and the two styles cannot be mixed anywhere in it.
struct AutoNumber {
    AutoNumberState state = AN_INIT;
    Tal_ssize_t next = 0;
};

// A range of a borrowed string, with end exclusive. It takes no reference, so the string must
// outlive it; str() makes a new object.
struct SubStr {
    TalObject *s;
    Tal_ssize_t start, end;
    Tal_UCS4 at(Tal_ssize_t i) const { return TalUnicode_READ_CHAR(s, i); }
    bool empty() const { return start >= end; }
    TalObject *str() const { return TalUnicode_Substring(s, start, end); }
};

struct FormatArgs {
    TalObject *args;   /* tuple, or NULL for format_map */
    TalObject *kwargs; /* dict (format) or mapping (format_map), may be NULL */
    bool mapping;      /* kwargs is an arbitrary mapping */
};

/* The value of an all-digit text, -1 when it is not one. */
Tal_ssize_t fmtm_integer(const SubStr &s) {
    // An empty text yields -1 without an exception. Overflow also returns -1 but with an exception
    // set, so callers must check the error state to tell "not a number" from failure.
    if (s.empty()) return -1;
    Tal_ssize_t v = 0;
    for (Tal_ssize_t i = s.start; i < s.end; i++) {
        Tal_UCS4 c = s.at(i);
        // Decimal digits of other scripts count too, and leading zeros are accepted: "007" is 7.
        int d = _TalUnicode_ToDecimalDigit(c);
        if (d < 0) return -1;
        if (v > (TAL_SSIZE_T_MAX - d) / 10) {
            TalErr_SetString(TalExc_ValueError, "Too many decimal digits in format string");
            return -1;
        }
        v = v * 10 + d;
    }
    return v;
}

TalObject *fmtm_getitem_key(TalObject *obj, const SubStr &key) {
    Tal_ssize_t index = fmtm_integer(key);
    if (index == -1 && TalErr_Occurred()) return nullptr;
    // A key of digits becomes an int and other text stays a str, without quotes or evaluation:
    // "[0]" looks up the integer 0, but "[-1]" looks up the string "-1", since '-' is no digit.
    TalObject *k = index >= 0 ? TalLong_FromSsize_t(index) : key.str();
    if (k == nullptr) return nullptr;
    TalObject *res = TalObject_GetItem(obj, k);
    Tal_DECREF(k);
    return res;
}

/* Resolves a field name ("0", "name", "0.attr[key]", "" for automatic
   numbering) to its object. */
TalObject *fmtm_field_object(const SubStr &name, const FormatArgs &fa, AutoNumber *an) {
    // The first part runs up to the first '.' or '['. For "0.attr[key]" it is "0", and the loop at
    // the end then applies ".attr" and "[key]" in turn. The result is a new reference.
    Tal_ssize_t i = name.start;
    while (i < name.end && name.at(i) != '.' && name.at(i) != '[') i++;
    SubStr first{name.s, name.start, i};
    Tal_ssize_t index = fmtm_integer(first);
    if (index == -1 && TalErr_Occurred()) return nullptr;
    bool empty = first.empty();
    // An empty first part counts as a numeric field even though index is still -1; its number is
    // assigned below. From then on, index -1 means a keyword name.
    bool numeric = empty || index != -1;
    if (an != nullptr && numeric) {
        // The first numeric field decides the style for the whole call. Keyword names skip this
        // block, so they mix freely with either style.
        if (an->state == AN_INIT) an->state = empty ? AN_AUTO : AN_MANUAL;
        if (an->state == AN_MANUAL && empty) {
            TalErr_SetString(TalExc_ValueError,
                             "cannot switch from manual field specification to automatic field numbering");
            return nullptr;
        }
        if (an->state == AN_AUTO && !empty) {
            TalErr_SetString(TalExc_ValueError,
                             "cannot switch from automatic field numbering to manual field specification");
            return nullptr;
        }
        if (empty) index = an->next++;
    }
    TalObject *obj;
    if (index == -1) {
        TalObject *key = first.str();
        if (key == nullptr) return nullptr;
        if (fa.kwargs == nullptr) {
            TalErr_SetObject(TalExc_KeyError, key);
            Tal_DECREF(key);
            return nullptr;
        }
        if (fa.mapping) {
            obj = TalObject_GetItem(fa.kwargs, key);
        } else {
            // The dict lookup returns a borrowed reference and sets no KeyError for a missing key,
            // so both are added here. The mapping branch calls TalObject_GetItem, which already
            // returns a new reference and raises by itself; it also lets a mapping compute missing
            // keys.
            obj = TalDict_GetItemWithError(fa.kwargs, key);
            if (obj != nullptr)
                Tal_INCREF(obj);
            else if (!TalErr_Occurred())
                TalErr_SetObject(TalExc_KeyError, key);
        }
        Tal_DECREF(key);
        if (obj == nullptr) return nullptr;
    } else {
        if (fa.args == nullptr) {
            TalErr_SetString(TalExc_ValueError, "Format string contains positional fields");
            return nullptr;
        }
        if (index >= TalTuple_GET_SIZE(fa.args)) {
            TalErr_Format(TalExc_IndexError, "Replacement index %zd out of range for positional args tuple",
                          index);
            return nullptr;
        }
        obj = Tal_NewRef(TalTuple_GET_ITEM(fa.args, index));
    }
    /* the rest: .attr and [key] */
    while (i < name.end) {
        // On each pass obj is an owned reference. The next object is fetched first, then the old
        // one is released, so every way out has to release obj or hand it over.
        Tal_UCS4 c = name.at(i++);
        Tal_ssize_t start = i;
        TalObject *next;
        if (c == '.') {
            while (i < name.end && name.at(i) != '.' && name.at(i) != '[') i++;
            SubStr attr{name.s, start, i};
            if (attr.empty()) {
                TalErr_SetString(TalExc_ValueError, "Empty attribute in format string");
                Tal_DECREF(obj);
                return nullptr;
            }
            TalObject *a = attr.str();
            next = a ? TalObject_GetAttr(obj, a) : nullptr;
            Tal_XDECREF(a);
        } else if (c == '[') {
            while (i < name.end && name.at(i) != ']') i++;
            if (i >= name.end) {
                TalErr_SetString(TalExc_ValueError, "Missing ']' in format string");
                Tal_DECREF(obj);
                return nullptr;
            }
            SubStr key{name.s, start, i};
            i++;
            if (key.empty()) {
                TalErr_SetString(TalExc_ValueError, "Empty attribute in format string");
                Tal_DECREF(obj);
                return nullptr;
            }
            next = fmtm_getitem_key(obj, key);
            // The text after ']' is checked once the lookup has succeeded, so for "a[0]b" a
            // failing lookup is reported before the misplaced 'b'.
            if (next != nullptr && i < name.end && name.at(i) != '.' && name.at(i) != '[') {
                TalErr_SetString(TalExc_ValueError, "Only '.' or '[' may follow ']' in format field specifier");
                Tal_DECREF(next);
                next = nullptr;
            }
        } else {
            TalErr_SetString(TalExc_ValueError, "Only '.' or '[' may follow ']' in format field specifier");
            next = nullptr;
        }
        Tal_DECREF(obj);
        if (next == nullptr) return nullptr;
        obj = next;
    }
    return obj;
}

// Declared ahead because rendering and field handling call each other: a field renders its own
// specification, which may again contain fields.
int fmtm_render(const SubStr &fmt, const FormatArgs &fa, int depth, AutoNumber *an, _TalUnicodeWriter *w);

/* Renders one replacement field whose text (between the braces) is f. */
int fmtm_field(const SubStr &f, bool spec_nested, const FormatArgs &fa, int depth, AutoNumber *an,
               _TalUnicodeWriter *w) {
    /* split into name, conversion and spec */
    Tal_ssize_t i = f.start;
    Tal_UCS4 c = 0;
    while (i < f.end) {
        c = f.at(i);
        // A bracketed key is skipped whole, so ':' and '!' inside it do not end the name: in
        // "a[:]" the colon belongs to the key. If the ']' is missing, the scan reaches the end and
        // the name lookup reports it later.
        if (c == '[') {
            while (i < f.end && f.at(i) != ']') i++;
            if (i < f.end) i++;
            continue;
        }
        if (c == '{') {
            TalErr_SetString(TalExc_ValueError, "unexpected '{' in field name");
            return -1;
        }
        if (c == '!' || c == ':') break;
        i++;
    }
    SubStr name{f.s, f.start, i};
    Tal_UCS4 conversion = 0;
    // The specification starts out as an empty range at the end and gets its real start once a ':'
    // is found.
    SubStr spec{f.s, f.end, f.end};
    // The test of i is needed because c keeps the last character read, even when the scan ran to
    // the end without finding a separator.
    if (i < f.end && c == '!') {
        i++;
        if (i >= f.end) {
            TalErr_SetString(TalExc_ValueError, "end of string while looking for conversion specifier");
            return -1;
        }
        conversion = f.at(i++);
        if (i < f.end) {
            if (f.at(i) != ':') {
                TalErr_SetString(TalExc_ValueError, "expected ':' after conversion specifier");
                return -1;
            }
            spec.start = i + 1;
        }
    } else if (i < f.end && c == ':') {
        spec.start = i + 1;
    }
    // The object is looked up before the specification is rendered, which fixes the automatic
    // numbering: in "{:{}}" the outer field takes argument 0 and the inner one argument 1.
    TalObject *obj = fmtm_field_object(name, fa, an);
    if (obj == nullptr) return -1;
    if (conversion != 0) {
        TalObject *conv;
        switch (conversion) {
        case 'r':
            conv = TalObject_Repr(obj);
            break;
        case 's':
            conv = TalObject_Str(obj);
            break;
        case 'a':
            conv = TalObject_ASCII(obj);
            break;
        default:
            if (conversion > 32 && conversion < 127)
                TalErr_Format(TalExc_ValueError, "Unknown conversion specifier %c", (int)conversion);
            else
                TalErr_Format(TalExc_ValueError, "Unknown conversion specifier \\x%x", (unsigned int)conversion);
            conv = nullptr;
        }
        Tal_DECREF(obj);
        if (conv == nullptr) return -1;
        obj = conv;
    }
    TalObject *specstr;
    // Only a specification containing '{' is rendered. Otherwise its text is taken as it is, which
    // saves a second writer.
    if (spec_nested) {
        WriterGuard g;
        // The nested text gets its own writer, but shares the arguments and the numbering with the
        // outer one. The reduced depth limits how far fields can nest.
        if (fmtm_render(spec, fa, depth - 1, an, &g.w) < 0) {
            Tal_DECREF(obj);
            return -1;
        }
        specstr = g.finish();
    } else {
        specstr = spec.str();
    }
    if (specstr == nullptr) {
        Tal_DECREF(obj);
        return -1;
    }
    int r;
    // Shortcut for a plain str without a specification, whose formatted form is the string itself.
    // Subclasses must take the long way, since they may define __format__.
    if (TalUnicode_CheckExact(obj) && TalUnicode_GET_LENGTH(specstr) == 0) {
        r = _TalUnicodeWriter_WriteStr(w, obj);
    } else {
        TalObject *formatted = TalObject_Format(obj, specstr);
        r = formatted ? _TalUnicodeWriter_WriteStr(w, formatted) : -1;
        Tal_XDECREF(formatted);
    }
    Tal_DECREF(specstr);
    Tal_DECREF(obj);
    return r;
}

int fmtm_render(const SubStr &fmt, const FormatArgs &fa, int depth, AutoNumber *an, _TalUnicodeWriter *w) {
    // The outermost call starts at 2, so a field inside a specification is rendered at depth 1,
    // and one inside that reaches 0 and fails.
    if (depth <= 0) {
        TalErr_SetString(TalExc_ValueError, "Max string recursion exceeded");
        return -1;
    }
    Tal_ssize_t i = fmt.start;
    while (i < fmt.end) {
        Tal_ssize_t lit = i;
        Tal_UCS4 c = 0;
        // Literal text is collected up to the next brace and written as one piece. The brace is
        // then judged by the character after it: doubled means a literal brace, and a lone '}' is
        // an error.
        while (i < fmt.end) {
            c = fmt.at(i);
            if (c == '{' || c == '}') break;
            i++;
        }
        if (_TalUnicodeWriter_WriteSubstring(w, fmt.s, lit, i) < 0) return -1;
        if (i >= fmt.end) break;
        i++;
        bool at_end = i >= fmt.end;
        if (c == '}') {
            if (at_end || fmt.at(i) != '}') {
                TalErr_SetString(TalExc_ValueError, "Single '}' encountered in format string");
                return -1;
            }
            if (_TalUnicodeWriter_WriteCharInline(w, '}') < 0) return -1;
            i++;
            continue;
        }
        if (at_end) {
            TalErr_SetString(TalExc_ValueError, "Single '{' encountered in format string");
            return -1;
        }
        if (fmt.at(i) == '{') {
            if (_TalUnicodeWriter_WriteCharInline(w, '{') < 0) return -1;
            i++;
            continue;
        }
        /* a field: find its closing brace */
        Tal_ssize_t fstart = i;
        // Counts open braces, starting with the one already read, so that a nested field does not
        // end the outer one. Brackets give no shelter here: in "{a[}]}" the first '}' closes the
        // field.
        int count = 1;
        bool in_spec = false, spec_nested = false;
        while (i < fmt.end) {
            c = fmt.at(i++);
            if (c == ':') {
                in_spec = true;
            } else if (c == '{') {
                // Marks the field for nested rendering only if the brace comes after a ':'. A
                // brace before that is part of the name, and fmtm_field rejects it.
                if (in_spec) spec_nested = true;
                count++;
            } else if (c == '}') {
                if (--count == 0) break;
            }
        }
        if (count != 0) {
            TalErr_SetString(TalExc_ValueError, "expected '}' before end of string");
            return -1;
        }
        // The position is one past the closing brace, so i - 1 leaves the brace out.
        SubStr field{fmt.s, fstart, i - 1};
        if (fmtm_field(field, spec_nested, fa, depth, an, w) < 0) return -1;
    }
    return 0;
}

TalObject *fmtm_build(TalObject *self, const FormatArgs &fa) {
    WriterGuard g;
    g.w.overallocate = 1;
    g.w.min_length = TalUnicode_GET_LENGTH(self) + 100;
    // Created for each call, so numbering starts at 0 again and no state passes between calls.
    AutoNumber an;
    SubStr all{self, 0, TalUnicode_GET_LENGTH(self)};
    if (fmtm_render(all, fa, 2, &an, &g.w) < 0) return nullptr;
    return g.finish();
}

}  // namespace

TalObject *_TalUnicode_FormatMethod(TalObject *self, TalObject *args, TalObject *kwargs) {
    // kwargs may be null when no keywords were given; a named field then raises KeyError.
    FormatArgs fa{args, kwargs, false};
    return fmtm_build(self, fa);
}

TalObject *_TalUnicode_FormatMapMethod(TalObject *self, TalObject *mapping) {
    // Without an argument tuple, numbered and empty fields raise ValueError. The mapping flag
    // selects the general item lookup in place of the dict one.
    FormatArgs fa{nullptr, mapping, true};
    return fmtm_build(self, fa);
}

/* ---- str.__format__ --------------------------------------------------- */

namespace {

// The defaults describe text without options: left aligned, filled with spaces, with -1 for no
// width or precision. Sign and thousands use 0 for not given.
struct TextSpec {
    Tal_UCS4 fill = ' ';
    Tal_UCS4 align = '<';
    bool fill_given = false, align_given = false;
    Tal_UCS4 sign = 0;
    bool no_neg_zero = false, alternate = false;
    Tal_ssize_t width = -1;
    Tal_UCS4 thousands = 0;
    Tal_ssize_t precision = -1;
    Tal_UCS4 type = 's';
};

bool spec_is_align(Tal_UCS4 c) { return c == '<' || c == '>' || c == '=' || c == '^'; }

int spec_number(TalObject *spec, Tal_ssize_t *pos, Tal_ssize_t end, Tal_ssize_t *value) {
    Tal_ssize_t start = *pos;
    Tal_ssize_t v = 0;
    while (*pos < end) {
        int d = _TalUnicode_ToDecimalDigit(TalUnicode_READ_CHAR(spec, *pos));
        if (d < 0) break;
        if (v > (TAL_SSIZE_T_MAX - d) / 10) {
            TalErr_SetString(TalExc_ValueError, "Too many decimal digits in format string");
            return -1;
        }
        v = v * 10 + d;
        (*pos)++;
    }
    *value = *pos > start ? v : -1;
    // No digits at all is not an error: the value becomes -1 and the position stays put, which
    // leaves the caller to decide whether a number was required.
    return 0;
}

// The parts have a fixed order: fill and alignment, sign, 'z', '#', '0', width, grouping,
// precision, type. An option out of its place is left over and fails the length test at the end.
// Options that do not suit text are still recorded here, so that the caller can name them in its
// error.
int spec_parse(TalObject *spec, TextSpec *out) {
    Tal_ssize_t end = TalUnicode_GET_LENGTH(spec), pos = 0;
    auto at = [&](Tal_ssize_t i) { return TalUnicode_READ_CHAR(spec, i); };
    // The second character is tried first because an alignment character may itself be the fill:
    // "<>5" fills with '<' and aligns right. In "*^9" the fill is '*' and the text is centred.
    if (end - pos >= 2 && spec_is_align(at(pos + 1))) {
        out->fill = at(pos);
        out->align = at(pos + 1);
        out->fill_given = out->align_given = true;
        pos += 2;
    } else if (end - pos >= 1 && spec_is_align(at(pos))) {
        out->align = at(pos);
        out->align_given = true;
        pos++;
    }
    if (pos < end && (at(pos) == '+' || at(pos) == '-' || at(pos) == ' ')) out->sign = at(pos++);
    if (pos < end && at(pos) == 'z') {
        out->no_neg_zero = true;
        pos++;
    }
    if (pos < end && at(pos) == '#') {
        out->alternate = true;
        pos++;
    }
    // A '0' before the width chooses the fill but keeps the alignment, so "05" turns "ab" into
    // "ab000". If a fill was given, the zero is read as a leading digit of the width.
    if (!out->fill_given && pos < end && at(pos) == '0') {
        out->fill = '0';
        pos++;
    }
    if (spec_number(spec, &pos, end, &out->width) < 0) return -1;
    if (pos < end && (at(pos) == ',' || at(pos) == '_')) out->thousands = at(pos++);
    if (pos < end && at(pos) == '.') {
        pos++;
        if (spec_number(spec, &pos, end, &out->precision) < 0) return -1;
        if (out->precision < 0) {
            TalErr_SetString(TalExc_ValueError, "Format specifier missing precision");
            return -1;
        }
    }
    // One character may remain as the type; anything longer cannot be parsed.
    if (end - pos > 1) {
        TalErr_Format(TalExc_ValueError, "Invalid format specifier '%U' for object of type 'str'", spec);
        return -1;
    }
    if (pos < end) out->type = at(pos);
    return 0;
}

}  // namespace

TalObject *_TalUnicode_FormatSpecMethod(TalObject *self, TalObject *specobj) {
    if (!TalUnicode_Check(specobj)) {
        TalErr_Format(TalExc_TypeError, "__format__() argument must be str, not %.200s",
                      Tal_TYPE(specobj)->tp_name);
        return nullptr;
    }
    // An empty specification asks for no change, so parsing and the writer are skipped.
    if (TalUnicode_GET_LENGTH(specobj) == 0) return _TalUnicode_ResultUnchanged(self);
    TextSpec spec;
    if (spec_parse(specobj, &spec) < 0) return nullptr;
    // Text has the single type 's', which is also the default. The type is checked before the
    // options, so "+d" reports the unknown code and not the sign.
    if (spec.type != 's') {
        if (spec.type > 32 && spec.type < 128)
            TalErr_Format(TalExc_ValueError, "Unknown format code '%c' for object of type '%.200s'",
                          (int)spec.type, Tal_TYPE(self)->tp_name);
        else
            TalErr_Format(TalExc_ValueError, "Unknown format code '\\x%x' for object of type '%.200s'",
                          (unsigned int)spec.type, Tal_TYPE(self)->tp_name);
        return nullptr;
    }
    if (spec.sign != 0) {
        TalErr_SetString(TalExc_ValueError, "Sign not allowed in string format specifier");
        return nullptr;
    }
    if (spec.no_neg_zero) {
        TalErr_SetString(TalExc_ValueError, "Negative zero coercion (z) not allowed in string format specifier");
        return nullptr;
    }
    if (spec.alternate) {
        TalErr_SetString(TalExc_ValueError, "Alternate form (#) not allowed in string format specifier");
        return nullptr;
    }
    // '=' puts padding between a sign and its digits, which has no meaning for text.
    if (spec.align == '=') {
        TalErr_SetString(TalExc_ValueError, "'=' alignment not allowed in string format specifier");
        return nullptr;
    }
    if (spec.thousands != 0) {
        TalErr_Format(TalExc_ValueError, "Cannot specify '%c' with 's'.", (int)spec.thousands);
        return nullptr;
    }
    Tal_ssize_t len = TalUnicode_GET_LENGTH(self);
    // Precision cuts the text before the padding is computed, so width 5 with precision 2 turns
    // "abcd" into "ab" and three fill characters.
    if (spec.precision >= 0 && spec.precision < len) len = spec.precision;
    Tal_ssize_t total = spec.width > len ? spec.width : len;
    Tal_ssize_t pad = total - len, left = 0;
    if (spec.align == '>')
        left = pad;
    else if (spec.align == '^')
        left = pad / 2;
    WriterGuard g;
    // The widest character is taken over the part that is kept, and the fill counts only if
    // padding will be written. A wide character that was cut off thus does not enlarge the
    // storage.
    Tal_UCS4 maxchar = Tal_MAX(_TalUnicode_FindMaxChar(self, 0, len), pad > 0 ? spec.fill : 0);
    // The final length and widest character are known here, so the space is reserved once and the
    // three writes below fit into it.
    if (_TalUnicodeWriter_Prepare(&g.w, total, maxchar) < 0) return nullptr;
    if (_TalUnicodeWriter_WriteFill(&g.w, spec.fill, left) < 0) return nullptr;
    if (_TalUnicodeWriter_WriteSubstring(&g.w, self, 0, len) < 0) return nullptr;
    if (_TalUnicodeWriter_WriteFill(&g.w, spec.fill, pad - left) < 0) return nullptr;
    return g.finish();
}
