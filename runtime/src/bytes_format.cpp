/* `bytes % args` and `bytearray % args`: the printf-style formatting of
   byte strings. Part of libtalvo3.14.

   A conversion is %[(key)][flags][width][.precision][length]type with the
   flags - + space # 0; width and precision may be '*'. %s and %b take
   bytes-like objects or objects with __bytes__, %a and %r the ASCII repr,
   %c one byte, d i u o x X integers and e E f F g G floats. The output is
   built with the stack bytes writer (a bytearray for bytearray % args). */
#include "Tal.h"
#include "internal/bytes.h"

#include <string.h>

// Turns a format string and its arguments into a byte string by copying literal runs straight to
// the writer and handling each % conversion in steps. The main loop parses key, flags, width and
// precision, fetches the value through an argument cursor, and has a per-type converter fill a
// piece holding the unpadded text. One shared emitter then adds sign, prefix and padding, so
// integer and float converters know nothing of width. The write position is handed to each writer
// call and replaced by the pointer that comes back. A failure sets an exception and reaches one
// error exit that discards the writer.
enum {
    // Separate bits, so one conversion can carry several. When padding and signs are written, left
    // justification overrides zero fill and a plus overrides a blank.
    TBF_LJUST = 1,
    TBF_SIGN = 2,
    TBF_BLANK = 4,
    TBF_ALT = 8,
    TBF_ZERO = 16,
};

/* The arguments of one formatting operation. */
struct TbfArgs {
    // Borrowed; the cursor takes no reference, so the caller keeps the tuple or object alive.
    TalObject *args;
    Tal_ssize_t arglen; /* -1: a single object */
    // Starts at 0 for a tuple and at -2 for a single object.
    Tal_ssize_t argidx;

    // Returns a borrowed reference to the next argument, or null with TypeError set. For a single
    // object the pair (arglen -1, argidx -2) allows exactly one call: -2 < -1 holds and argidx
    // becomes -1, then -1 < -1 fails. That lets both modes share one comparison.
    TalObject *next() {
        if (argidx < arglen) {
            argidx++;
            return arglen < 0 ? args : TalTuple_GET_ITEM(args, argidx - 1);
        }
        TalErr_SetString(TalExc_TypeError, "not enough arguments for format string");
        return nullptr;
    }
};

/* One converted value: the bytes to emit, owned by `owner` or by `text`. */
struct TbfPiece {
    // May point into the owner, the text, the buffer view or the byte field of this same struct,
    // so the piece has to stay in place and alive until its bytes are emitted.
    const char *data = nullptr;
    Tal_ssize_t len = 0;
    TalObject *owner = nullptr;
    char *text = nullptr; /* TalMem memory */
    TalBufferScope view;
    // Storage for %c, which needs neither an allocation nor a reference to the argument.
    char byte = 0;
    ~TbfPiece() {
        Tal_XDECREF(owner);
        TalMem_Free(text);
    }
};

/* %s / %b */
static int tbf_format_obj(TalObject *v, TbfPiece *out) {
    if (TalBytes_Check(v)) {
        out->owner = Tal_NewRef(v);
        out->data = TalBytes_AS_STRING(v);
        out->len = TalBytes_GET_SIZE(v);
        return 0;
    }
    if (TalObject_CheckBuffer(v)) {
        if (out->view.get(v) < 0) {
            return -1;
        }
        out->data = out->view.data();
        out->len = out->view.len();
        return 0;
    }
    int found;
    TalObject *result = _TalBytes_CallDunderBytes(v, &found);
    if (result != nullptr) {
        out->owner = result;
        out->data = TalBytes_AS_STRING(result);
        out->len = TalBytes_GET_SIZE(result);
        return 0;
    }
    // The found flag separates a __bytes__ that exists but failed from one that is absent. An
    // exception already raised is passed on, and the generic TypeError is set just for the absent
    // case.
    if (found || TalErr_Occurred()) {
        return -1;
    }
    TalErr_Format(TalExc_TypeError,
                  "%%b requires a bytes-like object, or an object that implements __bytes__, not '%.100s'",
                  Tal_TYPE(v)->tp_name);
    return -1;
}

/* %a / %r: the ASCII repr. */
static int tbf_format_ascii(TalObject *v, TbfPiece *out) {
    TalObject *repr = TalObject_ASCII(v);
    if (repr == nullptr) {
        return -1;
    }
    Tal_ssize_t len;
    const char *text = TalUnicode_AsUTF8AndSize(repr, &len);
    if (text == nullptr) {
        Tal_DECREF(repr);
        return -1;
    }
    // The text belongs to the repr string, so the piece keeps that string as its owner.
    out->owner = repr;
    out->data = text;
    out->len = len;
    return 0;
}

/* %c */
static int tbf_format_char(TalObject *v, TbfPiece *out) {
    if (TalBytes_Check(v) && TalBytes_GET_SIZE(v) == 1) {
        out->byte = TalBytes_AS_STRING(v)[0];
    } else if (TalByteArray_Check(v) && TalByteArray_GET_SIZE(v) == 1) {
        out->byte = TalByteArray_AS_STRING(v)[0];
    } else {
        if (!TalLong_Check(v)) {
            TalErr_SetString(TalExc_TypeError, "%c requires an integer in range(256) or a single byte");
            return -1;
        }
        int overflow = 0;
        // An integer too large for a long is reported through the overflow flag, not as an
        // exception. The range test below therefore has to look at the flag as well as the value,
        // and both cases end in the same OverflowError.
        long ival = TalLong_AsLongAndOverflow(v, &overflow);
        if (ival == -1 && TalErr_Occurred()) {
            return -1;
        }
        if (overflow != 0 || ival < 0 || ival > 255) {
            TalErr_SetString(TalExc_OverflowError, "%c arg not in range(256)");
            return -1;
        }
        out->byte = (char)ival;
    }
    out->data = &out->byte;
    out->len = 1;
    return 0;
}

/* d i u o x X: "[-][0x]digits" with the precision's leading zeros. */
static int tbf_format_int(TalObject *v, char type, int flags, Tal_ssize_t prec, TbfPiece *out) {
    // The o, x and X types accept just true integers through the index protocol, while the decimal
    // types convert with int() semantics, so %d of 3.7 gives 3 and %x of 3.7 is a TypeError.
    bool index_only = type == 'o' || type == 'x' || type == 'X';
    /* Only numbers: int() of a str would parse it. */
    TalObject *iobj = !TalNumber_Check(v) ? nullptr : index_only ? TalNumber_Index(v) : TalNumber_Long(v);
    if (iobj == nullptr) {
        // A non-number was never converted, so no exception is set yet. For a number, a TypeError
        // is replaced by the clearer message, but any other exception raised during conversion
        // goes through unchanged.
        if (!TalNumber_Check(v) || TalErr_ExceptionMatches(TalExc_TypeError)) {
            TalErr_Clear();
            TalErr_Format(TalExc_TypeError, "%%%c format: %s is required, not %.200s", type,
                          index_only ? "an integer" : "a real number", Tal_TYPE(v)->tp_name);
        }
        return -1;
    }
    int base = type == 'o' ? 8 : (index_only ? 16 : 10);
    TalObject *str = TalNumber_ToBase(iobj, base);
    Tal_DECREF(iobj);
    if (str == nullptr) {
        return -1;
    }
    Tal_ssize_t slen;
    const char *s = TalUnicode_AsUTF8AndSize(str, &slen);
    if (s == nullptr) {
        Tal_DECREF(str);
        return -1;
    }
    bool negative = s[0] == '-';
    const char *digits = s + (negative ? 1 : 0);
    // The prefix produced by the base conversion is dropped even when # is set, because the
    // precision's zeros have to go between prefix and digits. It is written again below when
    // wanted.
    if (base != 10 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'x')) {
        digits += 2;
    }
    Tal_ssize_t ndigits = slen - (digits - s);
    Tal_ssize_t zeros = prec > ndigits ? prec - ndigits : 0;
    bool alt = (flags & TBF_ALT) && base != 10;
    // The 4 covers a minus sign, a two-byte prefix and the terminating NUL. Testing by subtraction
    // keeps a huge precision from overflowing the sum computed next.
    if (ndigits > TAL_SSIZE_T_MAX - 4 - zeros) {
        Tal_DECREF(str);
        TalErr_NoMemory();
        return -1;
    }
    Tal_ssize_t total = (negative ? 1 : 0) + (alt ? 2 : 0) + zeros + ndigits;
    char *text = (char *)TalMem_Malloc((size_t)total + 1);
    if (text == nullptr) {
        Tal_DECREF(str);
        TalErr_NoMemory();
        return -1;
    }
    char *p = text;
    if (negative) {
        *p++ = '-';
    }
    if (alt) {
        *p++ = '0';
        *p++ = type;
    }
    memset(p, '0', (size_t)zeros);
    p += zeros;
    for (Tal_ssize_t i = 0; i < ndigits; i++) {
        char c = digits[i];
        *p++ = (type == 'X' && c >= 'a' && c <= 'f') ? (char)(c - 32) : c;
    }
    *p = '\0';
    Tal_DECREF(str);
    out->text = text;
    out->data = text;
    out->len = total;
    return 0;
}

/* e E f F g G */
static int tbf_format_float(TalObject *v, char type, int flags, Tal_ssize_t prec, TbfPiece *out) {
    double x = TalFloat_AsDouble(v);
    // -1.0 is also a valid value, so it counts as failure only when an exception is set.
    if (x == -1.0 && TalErr_Occurred()) {
        if (TalErr_ExceptionMatches(TalExc_TypeError)) {
            TalErr_Format(TalExc_TypeError, "float argument required, not %.200s", Tal_TYPE(v)->tp_name);
        }
        return -1;
    }
    if (prec < 0) {
        prec = 6;
    }
    // The conversion routine takes an int, so a larger precision must be refused before the cast.
    if (prec > INT_MAX) {
        TalErr_SetString(TalExc_ValueError, "precision too big");
        return -1;
    }
    int dtoa_flags = (flags & TBF_ALT) ? Tal_DTSF_ALT : 0;
    char *text = TalOS_double_to_string(x, type, (int)prec, dtoa_flags, nullptr);
    if (text == nullptr) {
        return -1;
    }
    out->text = text;
    out->data = text;
    out->len = (Tal_ssize_t)strlen(text);
    return 0;
}

/* Parses a width or precision: digits or '*'. -1 with an exception. */
static int tbf_parse_number(const char **pfmt, const char *end, TbfArgs *args, Tal_ssize_t *value, int *flags,
                            bool is_width) {
    const char *fmt = *pfmt;
    if (fmt < end && *fmt == '*') {
        TalObject *v = args->next();
        if (v == nullptr) {
            return -1;
        }
        if (!TalLong_Check(v)) {
            TalErr_SetString(TalExc_TypeError, "* wants int");
            return -1;
        }
        *value = TalLong_AsSsize_t(v);
        if (*value == -1 && TalErr_Occurred()) {
            return -1;
        }
        // A negative star width means left justification: -8 becomes width 8 with the flag set. A
        // negative star precision counts as 0.
        if (*value < 0) {
            if (is_width) {
                *flags |= TBF_LJUST;
                *value = -*value;
            } else {
                *value = 0;
            }
        }
        *pfmt = fmt + 1;
        return 0;
    }
    if (fmt < end && *fmt >= '0' && *fmt <= '9') {
        Tal_ssize_t n = 0;
        while (fmt < end && *fmt >= '0' && *fmt <= '9') {
            int digit = *fmt - '0';
            // Checks before multiplying, so n * 10 + digit cannot exceed the maximum.
            if (n > (TAL_SSIZE_T_MAX - digit) / 10) {
                TalErr_SetString(TalExc_ValueError, is_width ? "width too big" : "precision too big");
                return -1;
            }
            n = n * 10 + digit;
            fmt++;
        }
        *value = n;
    }
    *pfmt = fmt;
    return 0;
}

/* Writes one converted piece with sign, prefix and padding. */
static char *tbf_emit(_TalBytesWriter *w, char *res, const TbfPiece &piece, char type, int flags,
                      Tal_ssize_t width, bool numeric) {
    const char *pbuf = piece.data;
    Tal_ssize_t len = piece.len;
    // Zero fill applies to numbers alone and gives way to left justification, since zeros after
    // the digits would change the number shown.
    char fill = (numeric && (flags & TBF_ZERO) && !(flags & TBF_LJUST)) ? '0' : ' ';
    char sign = 0;
    if (numeric) {
        // The sign is split off so that zeros can be placed between it and the digits. For text
        // conversions this is skipped, and a leading minus in the data stays ordinary content.
        if (len > 0 && (pbuf[0] == '-' || pbuf[0] == '+')) {
            sign = pbuf[0];
            pbuf++;
            len--;
        } else if (flags & TBF_SIGN) {
            sign = '+';
        } else if (flags & TBF_BLANK) {
            sign = ' ';
        }
    }
    // This must select the same conversions for which the integer converter wrote a prefix,
    // because the code below takes the first two bytes after the sign as that prefix.
    bool prefix = numeric && (flags & TBF_ALT) && (type == 'o' || type == 'x' || type == 'X');
    if (width < len) {
        width = len;
    }
    // The sign was removed from len, so it needs an extra byte when the width leaves no room for
    // it. For 42, %+d has len and width 2 and reserves 3, while %+5d reserves 5 with the sign
    // taking one of the padding places.
    Tal_ssize_t alloc = width + ((sign != 0 && len == width) ? 1 : 0);
    res = (char *)_TalBytesWriter_Prepare(w, res, alloc);
    if (res == nullptr) {
        return nullptr;
    }
    // With zero fill, sign and prefix go out before the padding; with blank fill they go out after
    // it. For 255, %#06x writes 0x, then two zeros, then ff, whereas %#6x writes two spaces, then
    // 0x, then ff.
    if (sign != 0) {
        if (fill != ' ') {
            *res++ = sign;
        }
        if (width > len) {
            width--;
        }
    }
    if (prefix) {
        if (fill != ' ') {
            *res++ = *pbuf++;
            *res++ = *pbuf++;
        }
        width -= 2;
        if (width < 0) {
            width = 0;
        }
        len -= 2;
    }
    if (width > len && !(flags & TBF_LJUST)) {
        memset(res, fill, (size_t)(width - len));
        res += width - len;
        // Marks the padding as used up, so the trailing fill at the end runs just for
        // left-justified output.
        width = len;
    }
    if (fill == ' ') {
        if (sign != 0) {
            *res++ = sign;
        }
        if (prefix) {
            *res++ = *pbuf++;
            *res++ = *pbuf++;
        }
    }
    memcpy(res, pbuf, (size_t)len);
    res += len;
    if (width > len) {
        memset(res, ' ', (size_t)(width - len));
        res += width - len;
    }
    /* Prepare reserved `alloc` bytes; give back what was not written. */
    return res;
}

// Returns a new object, or null with an exception set. A tuple supplies its items in order;
// anything else is treated as one value, and may also serve as the mapping for keyed conversions.
TalObject *_TalBytes_FormatEx(const char *format, Tal_ssize_t format_len, TalObject *args, int use_bytearray) {
    if (args == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    _TalBytesWriter writer;
    _TalBytesWriter_Init(&writer);
    writer.use_bytearray = use_bytearray;
    writer.overallocate = 1;
    char *res = (char *)_TalBytesWriter_Alloc(&writer, 0);
    if (res == nullptr) {
        return nullptr;
    }

    TbfArgs top = {args, -1, -2};
    if (TalTuple_Check(args)) {
        top.arglen = TalTuple_GET_SIZE(args);
        top.argidx = 0;
    }
    TalObject *dict = nullptr;
    // Any subscriptable object counts as a mapping, a list included. Tuples and string-like
    // objects are excluded because they are subscriptable too but are meant as argument lists or
    // plain values.
    if (Tal_TYPE(args)->tp_as_mapping != nullptr && Tal_TYPE(args)->tp_as_mapping->mp_subscript != nullptr &&
        !TalTuple_Check(args) && !TalBytes_Check(args) && !TalUnicode_Check(args) && !TalByteArray_Check(args)) {
        dict = args;
    }

    const char *fmt = format, *end = format + format_len;
    while (fmt < end) {
        if (*fmt != '%') {
            // The search starts one byte on because the current byte is known not to be a percent
            // sign, so the whole literal run is copied at once.
            const char *pos = (const char *)memchr(fmt + 1, '%', (size_t)(end - fmt - 1));
            if (pos == nullptr) {
                pos = end;
            }
            res = (char *)_TalBytesWriter_WriteBytes(&writer, res, fmt, pos - fmt);
            if (res == nullptr) {
                goto error;
            }
            fmt = pos;
            continue;
        }
        {
            const char *conv_start = fmt++;
            // A keyed conversion gets its own single-use cursor and leaves the main one alone. A
            // star in the same conversion would use up the looked-up value, and fetching the value
            // to format would then fail.
            TbfArgs keyed = {nullptr, -1, -2};
            TbfArgs *cur = &top;
            TalObject *keyed_value = nullptr;
            int flags = 0;
            Tal_ssize_t width = -1, prec = -1;
            TbfPiece piece;
            bool numeric = false;
            char c;

            if (fmt < end && *fmt == '(') {
                if (dict == nullptr) {
                    TalErr_SetString(TalExc_TypeError, "format requires a mapping");
                    goto error;
                }
                const char *keystart = ++fmt;
                int depth = 1;
                // Parentheses nest, so %(a(b))s looks up the key a(b). The loop ends one past the
                // closing parenthesis, which is why the key length below subtracts 1.
                while (fmt < end && depth > 0) {
                    if (*fmt == ')')
                        depth--;
                    else if (*fmt == '(')
                        depth++;
                    fmt++;
                }
                if (depth > 0) {
                    TalErr_SetString(TalExc_ValueError, "incomplete format key");
                    goto error;
                }
                TalObject *key = TalBytes_FromStringAndSize(keystart, fmt - keystart - 1);
                if (key == nullptr) {
                    goto error;
                }
                keyed_value = TalObject_GetItem(dict, key);
                Tal_DECREF(key);
                if (keyed_value == nullptr) {
                    goto error;
                }
                keyed.args = keyed_value;
                cur = &keyed;
            }
            // Flags may come in any order and repeat. A leading zero is taken here, so %05d gives
            // the zero flag and width 5.
            for (; fmt < end; fmt++) {
                int f = *fmt == '-'   ? TBF_LJUST
                        : *fmt == '+' ? TBF_SIGN
                        : *fmt == ' ' ? TBF_BLANK
                        : *fmt == '#' ? TBF_ALT
                        : *fmt == '0' ? TBF_ZERO
                                      : 0;
                if (f == 0) {
                    break;
                }
                flags |= f;
            }
            if (tbf_parse_number(&fmt, end, cur, &width, &flags, true) < 0) {
                Tal_XDECREF(keyed_value);
                goto error;
            }
            if (fmt < end && *fmt == '.') {
                fmt++;
                prec = 0;
                if (tbf_parse_number(&fmt, end, cur, &prec, &flags, false) < 0) {
                    Tal_XDECREF(keyed_value);
                    goto error;
                }
            }
            // Length modifiers are accepted in any number and have no effect.
            while (fmt < end && (*fmt == 'h' || *fmt == 'l' || *fmt == 'L')) {
                fmt++;
            }
            if (fmt >= end) {
                TalErr_SetString(TalExc_ValueError, "incomplete format");
                Tal_XDECREF(keyed_value);
                goto error;
            }
            c = *fmt++;
            // A percent sign takes no value from the cursor and ignores flags, width and
            // precision.
            if (c == '%') {
                Tal_XDECREF(keyed_value);
                res = (char *)_TalBytesWriter_WriteBytes(&writer, res, "%", 1);
                if (res == nullptr) {
                    goto error;
                }
                continue;
            }
            {
                TalObject *v = cur->next();
                int rc = -1;
                if (v != nullptr) {
                    switch (c) {
                    case 'r':
                    case 'a':
                        rc = tbf_format_ascii(v, &piece);
                        break;
                    case 's':
                    case 'b':
                        rc = tbf_format_obj(v, &piece);
                        break;
                    case 'i':
                    case 'd':
                    case 'u':
                    case 'o':
                    case 'x':
                    case 'X':
                        numeric = true;
                        // The i and u types are handled as d, so error messages name %d for them
                        // and u still prints negative numbers with a minus sign.
                        rc = tbf_format_int(v, c == 'i' || c == 'u' ? 'd' : c, flags, prec, &piece);
                        break;
                    case 'e':
                    case 'E':
                    case 'f':
                    case 'F':
                    case 'g':
                    case 'G':
                        numeric = true;
                        rc = tbf_format_float(v, c, flags, prec, &piece);
                        break;
                    case 'c':
                        rc = tbf_format_char(v, &piece);
                        break;
                    default:
                        TalErr_Format(TalExc_ValueError, "unsupported format character '%c' (0x%x) at index %zd",
                                      c, (unsigned char)c, (Tal_ssize_t)(fmt - 1 - format));
                        break;
                    }
                }
                // For text conversions precision is a maximum length, so %.3s of abcdef keeps abc.
                // Numbers have already used it in their converters, and %c ignores it.
                if (rc == 0 && !numeric && prec >= 0 && c != 'c' && piece.len > prec) {
                    piece.len = prec;
                }
                // The looked-up value can be released before emitting because the piece holds its
                // own reference, view, text or byte.
                Tal_XDECREF(keyed_value);
                if (rc < 0) {
                    goto error;
                }
            }
            (void)conv_start;
            res = tbf_emit(&writer, res, piece, c, flags, width, numeric);
            if (res == nullptr) {
                goto error;
            }
        }
    }
    // Leftover tuple items are an error, and so is a single value no conversion used, where -2 <
    // -1 still holds. A mapping is exempt, since keyed conversions never advance this cursor.
    if (top.argidx < top.arglen && dict == nullptr) {
        TalErr_SetString(TalExc_TypeError, "not all arguments converted during bytes formatting");
        goto error;
    }
    return _TalBytesWriter_Finish(&writer, res);

error:
    // Jumps to this point leave the conversion's scope first, so the piece's destructor has
    // already released what it held.
    _TalBytesWriter_Dealloc(&writer);
    return nullptr;
}
