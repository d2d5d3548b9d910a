/* _decimal: the Decimal record and every way one is made from Talvo
   values: the constructor, from_float, from_number, Context.create_decimal
   and create_decimal_from_float; the exact conversions behind them (from
   numeric text, from int through the runtime's int export, from float
   through its integer ratio, from a (sign, digits, exponent) tuple); the
   conversion back to int through the runtime's int writer; and the rule
   by which operations take their other operands. */
#include <cmath>
#include <cstdio>
#include <cstring>

#include "decimal_internal.h"
#include "decimal_methods.h"

namespace decimal {

namespace {

/* Inexact, Rounded or Clamped turn an exact conversion into a quiet NaN
   with InvalidOperation; only the error conditions reach the context. */
uint32_t exactness_filter(mpd_t *result, uint32_t status) {
    // The result becomes a NaN here, and the final mask drops the flags that caused it. A status
    // of Inexact and Rounded therefore leaves as InvalidOperation alone, while a conversion syntax
    // error passes through as it came.
    if (status & (MPD_Inexact | MPD_Rounded | MPD_Clamped)) mpd_seterror(result, MPD_Invalid_operation, &status);
    return status & MPD_Errors;
}

/* A text of ASCII characters from a str: other whitespace becomes a space,
   other decimal digits their ASCII digit; anything else empties the text
   so that the conversion fails. */
char *ascii_numeric_string(TalObject *u, bool strip, bool remove_underscores) {
    // One byte more than the length is enough, since a character yields at most one byte. The
    // caller owns the buffer and frees it with TalMem_Free.
    Tal_ssize_t len = TalUnicode_GET_LENGTH(u);
    char *out = static_cast<char *>(TalMem_Malloc((size_t)len + 1));
    if (!out) {
        TalErr_NoMemory();
        return nullptr;
    }
    auto is_space = [](Tal_UCS4 ch) {
        return ch < 128 ? _Tal_ascii_whitespace[ch] != 0 : _TalUnicode_IsWhitespace(ch) != 0;
    };
    Tal_ssize_t start = 0, end = len;
    if (strip) {
        while (end > start && is_space(TalUnicode_READ_CHAR(u, end - 1))) end--;
        while (start < end && is_space(TalUnicode_READ_CHAR(u, start))) start++;
    }
    size_t n = 0;
    for (Tal_ssize_t i = start; i < end; i++) {
        Tal_UCS4 ch = TalUnicode_READ_CHAR(u, i);
        // Underscores are dropped wherever they stand, not only between digits, so "1__0_" becomes
        // "10".
        if (remove_underscores && ch == '_') continue;
        // NUL is kept out of this range. It is neither whitespace nor a digit, so it ends in the
        // failure branch below; copied as it is, it would end the C string early and let the text
        // before it pass as the whole number.
        if (ch >= 1 && ch < 128) {
            out[n++] = (char)ch;
        } else if (is_space(ch)) {
            out[n++] = ' ';
        } else {
            // For example U+0663, the Arabic-Indic digit three, gives d = 3 and is written as '3'.
            int d = _TalUnicode_ToDecimalDigit(ch);
            if (d < 0) {
                // What was copied so far is dropped too, otherwise "12é" would be read as 12.
                n = 0;
                break;
            }
            out[n++] = (char)('0' + d);
        }
    }
    out[n] = '\0';
    return out;
}

// Parses under libmpdec's maximum context, so the caller's precision never shortens the
// coefficient; context only receives the error conditions. When those are not trapped the caller
// gets a NaN instead of null.
TalObject *decimal_from_cstring_exact(DecimalState *st, TalTypeObject *type, const char *s, TalObject *context) {
    TalObject *r = new_decimal(st, type);
    if (!r) return nullptr;
    mpd_context_t m;
    mpd_maxcontext(&m);
    uint32_t status = 0;
    mpd_qset_string(MPD(r), s, &m, &status);
    status = exactness_filter(MPD(r), status);
    if (flags_as_exception(context, status)) {
        Tal_DECREF(r);
        return nullptr;
    }
    return r;
}

/* A tuple (sign, digits, exponent) as numeric text. */
char *dec_sequence_as_str(TalObject *t) {
    // The unchecked accessors below need a real tuple, which sequence_text provides. (1, (3, 1,
    // 4), -2) becomes "-314E-2", that is -3.14, and (0, (1, 2), 'n') becomes "+NaN12", a NaN with
    // payload 12.
    if (TalTuple_GET_SIZE(t) != 3) {
        TalErr_SetString(TalExc_ValueError, "argument must be a sequence of length 3");
        return nullptr;
    }
    TalObject *sign_obj = TalTuple_GET_ITEM(t, 0);
    long sign = TalLong_Check(sign_obj) ? TalLong_AsLong(sign_obj) : -1;
    // -1 can be a plain value, the mark for a non-integer or a failed conversion. Only the last
    // leaves here, with its own exception; the other two get the ValueError below.
    if (sign == -1 && TalErr_Occurred()) return nullptr;
    if (sign != 0 && sign != 1) {
        TalErr_SetString(TalExc_ValueError, "sign must be an integer with the value 0 or 1");
        return nullptr;
    }
    const char *special = nullptr;
    int64_t exp = 0;
    TalObject *e = TalTuple_GET_ITEM(t, 2);
    if (TalUnicode_Check(e)) {
        if (TalUnicode_CompareWithASCIIString(e, "F") == 0)
            special = "Inf";
        else if (TalUnicode_CompareWithASCIIString(e, "n") == 0)
            special = "NaN";
        else if (TalUnicode_CompareWithASCIIString(e, "N") == 0)
            special = "sNaN";
        else {
            TalErr_SetString(TalExc_ValueError, "string argument in the third position must be 'F', 'n' or 'N'");
            return nullptr;
        }
    } else if (!TalLong_Check(e)) {
        TalErr_SetString(TalExc_ValueError, "exponent must be an integer");
        return nullptr;
    } else if (TalLong_AsInt64(e, &exp) < 0) {
        return nullptr;
    }
    TalObject *digits = TalTuple_GET_ITEM(t, 1);
    if (TalTuple_Check(digits)) {
        // Both branches leave digits as an owned reference, so every exit from here on must
        // release it, whether it was a tuple or a list copied into one.
        Tal_INCREF(digits);
    } else if (TalList_Check(digits)) {
        digits = TalList_AsTuple(digits);
        if (!digits) return nullptr;
    } else {
        TalErr_SetString(TalExc_ValueError, "coefficient must be a tuple of digits");
        return nullptr;
    }
    Tal_ssize_t n = TalTuple_GET_SIZE(digits);
    // The longest finite text takes a sign, n digits (or one '0' when n is 0), 'E' with up to 20
    // characters of exponent, and the terminator: at most n + 24 bytes. A special value needs at
    // most n + 6.
    size_t size = (size_t)n + 25;
    char *s = static_cast<char *>(TalMem_Malloc(size));
    if (!s) {
        Tal_DECREF(digits);
        TalErr_NoMemory();
        return nullptr;
    }
    char *p = s;
    *p++ = sign ? '-' : '+';
    if (special) {
        size_t k = strlen(special);
        memcpy(p, special, k);
        p += k;
    }
    // An empty coefficient counts as zero, so (0, (), 3) gives "+0E3".
    if (!special && n == 0) *p++ = '0';
    for (Tal_ssize_t i = 0; i < n; i++) {
        TalObject *d = TalTuple_GET_ITEM(digits, i);
        long v = TalLong_Check(d) ? TalLong_AsLong(d) : -1;
        if (v == -1 && TalErr_Occurred()) {
            // An integer too large for long is just another bad digit: the OverflowError is
            // cleared, v stays -1 and the range check raises ValueError. Other exceptions
            // propagate unchanged.
            if (!TalErr_ExceptionMatches(TalExc_OverflowError)) goto fail;
            TalErr_Clear();
        }
        if (v < 0 || v > 9) {
            TalErr_SetString(TalExc_ValueError, "coefficient must be a tuple of digits");
            goto fail;
        }
        // The digits of an infinity are checked like any others but not written, so (0, (0,), 'F')
        // gives "+Inf".
        if (!special || strcmp(special, "Inf") != 0) *p++ = (char)('0' + v);
    }
    if (!special) {
        int k = snprintf(p, 22, "E%lld", (long long)exp);
        if (k < 0 || k >= 22) {
            TalErr_SetString(TalExc_RuntimeError, "internal error in dec_sequence_as_str");
            goto fail;
        }
        p += k;
    }
    *p = '\0';
    Tal_DECREF(digits);
    return s;
fail:
    Tal_DECREF(digits);
    TalMem_Free(s);
    return nullptr;
}

/* A tuple or list value as numeric text. */
char *sequence_text(TalObject *v) {
    // Either way t is an owned reference, which keeps the items borrowed from it alive while the
    // text is built. The returned buffer belongs to the caller, who frees it with TalMem_Free.
    TalObject *t = TalTuple_Check(v) ? Tal_NewRef(v) : TalList_AsTuple(v);
    if (!t) return nullptr;
    char *s = dec_sequence_as_str(t);
    Tal_DECREF(t);
    return s;
}

TalObject *unsupported(TalObject *v) {
    TalErr_Format(TalExc_TypeError, "conversion from %s to Decimal is not supported", Tal_TYPE(v)->tp_name);
    return nullptr;
}

/* Calls a subclass with an exact Decimal, for the class methods. */
TalObject *for_class(DecimalState *st, TalObject *cls, TalObject *result) {
    // Takes over the reference to result and hands it back or releases it after the call. A null
    // result passes straight through, so a conversion can be nested in the call without a check of
    // its own.
    if (!result || cls == reinterpret_cast<TalObject *>(st->decimal_type)) return result;
    TalObject *r = TalObject_CallOneArg(cls, result);
    Tal_DECREF(result);
    return r;
}

}  // namespace

// Returns a record whose coefficient is still empty (no digits, no words). The caller must store a
// value in it before handing it out, or release it.
TalObject *new_decimal(DecimalState *st, TalTypeObject *type) {
    bool exact = type == st->decimal_type;
    TalObject *r =
        exact ? reinterpret_cast<TalObject *>(TalObject_GC_New(DecimalObject, type)) : type->tp_alloc(type, 0);
    if (!r) return nullptr;
    DecimalObject *d = as_dec(r);
    d->hash = -1;
    // The two flags tell libmpdec that neither the record nor its inline words are its own to
    // free. When a coefficient outgrows the inline words, libmpdec moves it to heap memory and
    // clears the data flag, and mpd_del then frees that memory.
    d->dec.flags = MPD_STATIC | MPD_STATIC_DATA;
    d->dec.exp = 0;
    d->dec.digits = 0;
    d->dec.len = 0;
    d->dec.alloc = 4;
    d->dec.data = d->data_inline;
    // Tracking comes last, so the collector cannot meet a record whose fields are not yet set.
    if (exact) TalObject_GC_Track(r);
    return r;
}

TalObject *decimal_from_decimal_exact(DecimalState *st, TalTypeObject *type, TalObject *v, TalObject *context) {
    // Sharing the object is enough only if both the requested type and v's type are exactly
    // Decimal. If either is a subclass, a new record is filled with an unrounded copy.
    if (type == st->decimal_type && is_decimal_exact(st, v)) return Tal_NewRef(v);
    TalObject *r = new_decimal(st, type);
    if (!r) return nullptr;
    uint32_t status = 0;
    mpd_qcopy(MPD(r), MPD(v), &status);
    if (flags_as_exception(context, status)) {
        Tal_DECREF(r);
        return nullptr;
    }
    return r;
}

// Works on a copy because mpd_qfinalize rounds in place and v must keep its value. With prec 3 and
// ROUND_HALF_EVEN, 1.2345 becomes 1.23, and Inexact and Rounded are reported to the context.
TalObject *decimal_apply_context(DecimalState *st, TalObject *v, TalObject *context) {
    TalObject *r = new_decimal(st, st->decimal_type);
    if (!r) return nullptr;
    uint32_t status = 0;
    mpd_qcopy(MPD(r), MPD(v), &status);
    if (flags_as_exception(context, status)) {
        Tal_DECREF(r);
        return nullptr;
    }
    status = 0;
    mpd_qfinalize(MPD(r), CTX(context), &status);
    if (flags_as_exception(context, status)) {
        Tal_DECREF(r);
        return nullptr;
    }
    return r;
}

// The caller chooses the context: the maximum one for an exact result, its own for a rounded one.
// Conditions are only gathered in *status and must be reported by the caller; null means that an
// exception is already set.
TalObject *int_to_decimal(DecimalState *st, TalTypeObject *type, TalObject *v, const mpd_context_t *ctx,
                          uint32_t *status) {
    TalObject *r = new_decimal(st, type);
    if (!r) return nullptr;
    TalLongExport e;
    if (TalLong_Export(v, &e) < 0) {
        Tal_DECREF(r);
        return nullptr;
    }
    // Without a digit array the value is held in e.value, and this path has no export to release.
    if (!e.digits) {
        mpd_qset_i64(MPD(r), e.value, ctx, status);
        return r;
    }
    const TalLongLayout *layout = TalLong_GetNativeLayout();
    // Each exported digit holds bits_per_digit bits, so 30 bits, for instance, mean base 2**30 =
    // 1073741824. The import function must match the digit width, or the array would be read with
    // the wrong stride.
    uint32_t base = (uint32_t)1 << layout->bits_per_digit;
    if (layout->digit_size == 4)
        mpd_qimport_u32(MPD(r), static_cast<const uint32_t *>(e.digits), (size_t)e.ndigits, e.negative ? 1 : 0,
                        base, ctx, status);
    else
        mpd_qimport_u16(MPD(r), static_cast<const uint16_t *>(e.digits), (size_t)e.ndigits, e.negative ? 1 : 0,
                        base, ctx, status);
    // The digit array belongs to the export, so it may be released only after the import has read
    // it.
    TalLong_FreeExport(&e);
    return r;
}

TalObject *decimal_from_int_exact(DecimalState *st, TalTypeObject *type, TalObject *v, TalObject *context) {
    // The comparison code passes in the numerator and denominator attributes of arbitrary Rational
    // objects, so the type is not known beforehand.
    if (!TalLong_Check(v)) {
        TalErr_SetString(TalExc_TypeError, "argument must be an integer");
        return nullptr;
    }
    mpd_context_t m;
    mpd_maxcontext(&m);
    uint32_t status = 0;
    TalObject *r = int_to_decimal(st, type, v, &m, &status);
    if (!r) return nullptr;
    status = exactness_filter(MPD(r), status);
    if (flags_as_exception(context, status)) {
        Tal_DECREF(r);
        return nullptr;
    }
    return r;
}

TalObject *decimal_from_float_exact(DecimalState *st, TalTypeObject *type, TalObject *v, TalObject *context) {
    if (TalLong_Check(v)) return decimal_from_int_exact(st, type, v, context);
    if (!TalFloat_Check(v)) {
        TalErr_SetString(TalExc_TypeError, "argument must be int or float");
        return nullptr;
    }
    double x = TalFloat_AsDouble(v);
    if (x == -1.0 && TalErr_Occurred()) return nullptr;
    // signbit also sees the sign of -0.0, which a test for x < 0 would miss. The conversion runs
    // on the absolute value and the sign is put back at the end.
    uint8_t sign = std::signbit(x) ? 1 : 0;
    // Infinities and NaNs have no integer ratio, so they are built directly. A NaN comes out
    // positive and without payload, whatever the float held.
    if (std::isnan(x) || std::isinf(x)) {
        TalObject *r = new_decimal(st, type);
        if (!r) return nullptr;
        if (std::isnan(x))
            mpd_setspecial(MPD(r), MPD_POS, MPD_NAN);
        else
            mpd_setspecial(MPD(r), sign, MPD_INF);
        return r;
    }
    /* |x| = n / 2**(k-1) = n * 5**(k-1) * 10**(1-k) */
    TalObject *a = st->float_absolute(v);
    if (!a) return nullptr;
    TalObject *ratio = st->float_as_integer_ratio(a, nullptr);
    Tal_DECREF(a);
    if (!ratio) return nullptr;
    TalObject *n = TalTuple_GET_ITEM(ratio, 0), *d = TalTuple_GET_ITEM(ratio, 1);
    // The denominator is a power of two, so its bit length k gives its exponent plus one. For
    // 0.375 = 3/8, k is 4, the coefficient is 3 * 5**3 = 375 and the exponent is 1 - 4 = -3.
    TalObject *kobj = st->long_bit_length(d, nullptr);
    if (!kobj) {
        Tal_DECREF(ratio);
        return nullptr;
    }
    int64_t k = 0;
    int rc = TalLong_AsInt64(kobj, &k);
    Tal_DECREF(kobj);
    if (rc < 0) {
        Tal_DECREF(ratio);
        return nullptr;
    }
    TalObject *r = decimal_from_int_exact(st, type, n, context);
    // n is borrowed from ratio, so the tuple has to outlive the conversion of n.
    Tal_DECREF(ratio);
    if (!r) return nullptr;
    mpd_context_t m;
    mpd_maxcontext(&m);
    mpd_t *t1 = mpd_qnew(), *t2 = mpd_qnew();
    if (!t1 || !t2) {
        mpd_del(t1);
        mpd_del(t2);
        Tal_DECREF(r);
        TalErr_NoMemory();
        return nullptr;
    }
    uint32_t status = 0;
    mpd_qset_uint(t1, 5, &m, &status);
    mpd_qset_ssize(t2, k - 1, &m, &status);
    mpd_qpow(t1, t1, t2, &m, &status);
    if (!flags_as_exception(context, status)) {
        status = 0;
        mpd_qmul(MPD(r), MPD(r), t1, &m, &status);
    }
    mpd_del(t1);
    mpd_del(t2);
    // If the power has already raised, the first test ends the condition, so its status is not
    // reported a second time.
    if (TalErr_Occurred() || flags_as_exception(context, status)) {
        Tal_DECREF(r);
        return nullptr;
    }
    mpd_set_sign(MPD(r), sign);
    // Both factors are integers with exponent 0, so the exponent can be assigned instead of added.
    // For a zero, k is 1 and the exponent stays 0.
    MPD(r)->exp = 1 - k;
    return r;
}

TalObject *decimal_to_int(TalObject *dec, TalObject *context, int round) {
    const mpd_t *x = MPD(dec);
    if (mpd_isnan(x)) {
        TalErr_SetString(TalExc_ValueError, "cannot convert NaN to integer");
        return nullptr;
    }
    if (mpd_isinfinite(x)) {
        TalErr_SetString(TalExc_OverflowError, "cannot convert Infinity to integer");
        return nullptr;
    }
    mpd_t *t = mpd_qnew();
    if (!t) {
        TalErr_NoMemory();
        return nullptr;
    }
    // A private copy takes the requested rounding mode, so the caller's context keeps its own.
    mpd_context_t c = *CTX(context);
    c.round = round;
    uint32_t status = 0;
    mpd_qround_to_int(t, x, &c, &status);
    if (flags_as_exception(context, status)) {
        mpd_del(t);
        return nullptr;
    }
    uint32_t st2 = 0;
    // The status is only a probe for whether the value fits 64 bits and never reaches the context.
    // 10**18 returns here, while 10**19 takes the digit route below.
    int64_t v = mpd_qget_i64(t, &st2);
    if (!st2) {
        mpd_del(t);
        return TalLong_FromInt64(v);
    }
    const TalLongLayout *layout = TalLong_GetNativeLayout();
    uint32_t base = (uint32_t)1 << layout->bits_per_digit;
    void *digits = nullptr;
    size_t n;
    // The failed probe left its flag set, so it is cleared before the export. With a null pointer
    // and length 0 libmpdec allocates the digit buffer itself, which is why mpd_free releases it.
    st2 = 0;
    if (layout->digit_size == 4)
        n = mpd_qexport_u32(reinterpret_cast<uint32_t **>(&digits), 0, base, t, &st2);
    else
        n = mpd_qexport_u16(reinterpret_cast<uint16_t **>(&digits), 0, base, t, &st2);
    int negative = mpd_isnegative(t) ? 1 : 0;
    mpd_del(t);
    if (n == SIZE_MAX) {
        if (digits) mpd_free(digits);
        TalErr_NoMemory();
        return nullptr;
    }
    void *buf = nullptr;
    TalLongWriter *w = TalLongWriter_Create(negative, (Tal_ssize_t)n, &buf);
    if (!w) {
        mpd_free(digits);
        return nullptr;
    }
    // The export used the base and digit width of the native layout, so the digits can be copied
    // into the writer's buffer unchanged.
    memcpy(buf, digits, n * layout->digit_size);
    mpd_free(digits);
    return TalLongWriter_Finish(w);
}

// Decimals, subclasses included, pass through as new references and integers are converted
// exactly. Floats are not accepted: they give NotImplemented for the operators and TypeError for
// the raising Context methods.
TalObject *convert_operand(DecimalState *st, TalObject *v, TalObject *context, bool raising) {
    if (is_decimal(st, v)) return Tal_NewRef(v);
    if (TalLong_Check(v)) return decimal_from_int_exact(st, st->decimal_type, v, context);
    if (raising) return unsupported(v);
    Tal_RETURN_NOTIMPLEMENTED;
}

/* ---- constructors ---------------------------------------------------- */

TalObject *decimal_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    DecimalState *st = state_of_type(type);
    if (!st) return nullptr;
    static const char *kwlist[] = {"value", "context", nullptr};
    TalObject *v = nullptr, *context = Tal_None;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|OO", const_cast<char **>(kwlist), &v, &context))
        return nullptr;
    context = resolve_context(st, context);
    if (!context) return nullptr;
    if (!v) {
        TalObject *r = new_decimal(st, type);
        if (!r) return nullptr;
        mpd_context_t m;
        mpd_maxcontext(&m);
        uint32_t status = 0;
        mpd_qset_ssize(MPD(r), 0, &m, &status);
        if (flags_as_exception(context, status)) {
            Tal_DECREF(r);
            return nullptr;
        }
        return r;
    }
    if (is_decimal(st, v)) return decimal_from_decimal_exact(st, type, v, context);
    if (TalUnicode_Check(v)) {
        // The constructor strips outer whitespace and drops underscores, so " 1_000 " gives 1000;
        // create_decimal does neither.
        char *s = ascii_numeric_string(v, true, true);
        if (!s) return nullptr;
        TalObject *r = decimal_from_cstring_exact(st, type, s, context);
        TalMem_Free(s);
        return r;
    }
    if (TalLong_Check(v)) return decimal_from_int_exact(st, type, v, context);
    if (TalTuple_Check(v) || TalList_Check(v)) {
        char *s = sequence_text(v);
        if (!s) return nullptr;
        TalObject *r = decimal_from_cstring_exact(st, type, s, context);
        TalMem_Free(s);
        return r;
    }
    if (TalFloat_Check(v)) {
        // Untrapped, FloatOperation is only recorded and the conversion goes on. from_float takes
        // another route and does not signal it.
        if (flags_as_exception(context, MPD_Float_operation)) return nullptr;
        return decimal_from_float_exact(st, type, v, context);
    }
    return unsupported(v);
}

TalObject *decimal_from_float(TalObject *cls, TalObject *f) {
    DecimalState *st = state_of_type(reinterpret_cast<TalTypeObject *>(cls));
    if (!st) return nullptr;
    TalObject *context = active_context(st);
    if (!context) return nullptr;
    // The value is first built as an exact Decimal; for a subclass, cls is then called with it, so
    // the subclass's own construction runs.
    return for_class(st, cls, decimal_from_float_exact(st, st->decimal_type, f, context));
}

// Accepts only Decimal, int and float. Text and tuples, which the constructor takes, end in
// TypeError.
TalObject *decimal_from_number(TalObject *cls, TalObject *v) {
    DecimalState *st = state_of_type(reinterpret_cast<TalTypeObject *>(cls));
    if (!st) return nullptr;
    TalObject *context = active_context(st);
    if (!context) return nullptr;
    TalObject *r;
    if (is_decimal(st, v))
        r = decimal_from_decimal_exact(st, st->decimal_type, v, context);
    else if (TalLong_Check(v))
        r = decimal_from_int_exact(st, st->decimal_type, v, context);
    else if (TalFloat_Check(v)) {
        if (flags_as_exception(context, MPD_Float_operation)) return nullptr;
        r = decimal_from_float_exact(st, st->decimal_type, v, context);
    } else
        return unsupported(v);
    return for_class(st, cls, r);
}

/* Text rounded to the context, conditions reported to it. */
static TalObject *decimal_from_text_in(DecimalState *st, const char *s, TalObject *context) {
    TalObject *r = new_decimal(st, st->decimal_type);
    if (!r) return nullptr;
    uint32_t status = 0;
    // Unlike the exact route, rounding is allowed and the unfiltered status is reported. With prec
    // 3 and ROUND_HALF_EVEN, "1.2345" gives 1.23 here, while the constructor keeps all five
    // digits.
    mpd_qset_string(MPD(r), s, CTX(context), &status);
    if (flags_as_exception(context, status)) {
        Tal_DECREF(r);
        return nullptr;
    }
    return r;
}

// Rounds r in place and takes over its reference. A null r passes through with its exception, so
// the exact conversion can be nested in the call.
static TalObject *finalized(TalObject *r, TalObject *context) {
    if (!r) return nullptr;
    uint32_t status = 0;
    mpd_qfinalize(MPD(r), CTX(context), &status);
    if (flags_as_exception(context, status)) {
        Tal_DECREF(r);
        return nullptr;
    }
    return r;
}

TalObject *context_create_decimal(TalObject *self, TalObject *args) {
    DecimalState *st = as_ctx(self)->modstate;
    TalObject *v = nullptr;
    if (!TalArg_ParseTuple(args, "|O", &v)) return nullptr;
    uint32_t status = 0;
    if (!v) {
        TalObject *r = new_decimal(st, st->decimal_type);
        if (!r) return nullptr;
        mpd_qset_ssize(MPD(r), 0, CTX(self), &status);
        if (flags_as_exception(self, status)) {
            Tal_DECREF(r);
            return nullptr;
        }
        return r;
    }
    if (is_decimal(st, v)) {
        const mpd_t *x = MPD(v);
        if (mpd_isnan(x) && !mpd_iszerocoeff(x) && x->digits > CTX(self)->prec - CTX(self)->clamp) {
            // A payload too long for the context is a conversion error, not something to shorten:
            // with prec 3 and clamp 0, a NaN with payload 1234 has four digits. If the condition
            // is not trapped, the result is a plain NaN.
            if (flags_as_exception(self, MPD_Conversion_syntax)) return nullptr;
            TalObject *r = new_decimal(st, st->decimal_type);
            if (r) mpd_setspecial(MPD(r), MPD_POS, MPD_NAN);
            return r;
        }
        return decimal_apply_context(st, v, self);
    }
    if (TalUnicode_Check(v) || TalTuple_Check(v) || TalList_Check(v)) {
        // Text is neither stripped nor freed of underscores here, so " 1" and "1_0" are conversion
        // syntax errors although the constructor accepts them.
        char *s = TalUnicode_Check(v) ? ascii_numeric_string(v, false, false) : sequence_text(v);
        if (!s) return nullptr;
        TalObject *r = decimal_from_text_in(st, s, self);
        TalMem_Free(s);
        return r;
    }
    if (TalLong_Check(v)) {
        TalObject *r = int_to_decimal(st, st->decimal_type, v, CTX(self), &status);
        if (r && flags_as_exception(self, status)) Tal_CLEAR(r);
        return r;
    }
    if (TalFloat_Check(v)) {
        if (flags_as_exception(self, MPD_Float_operation)) return nullptr;
        // The float is first converted exactly and then rounded once: with prec 3, 0.1 becomes
        // 0.100 and Inexact is reported.
        return finalized(decimal_from_float_exact(st, st->decimal_type, v, self), self);
    }
    return unsupported(v);
}

TalObject *context_create_decimal_from_float(TalObject *self, TalObject *v) {
    DecimalState *st = as_ctx(self)->modstate;
    // Same two steps as create_decimal takes for a float, but without signalling FloatOperation;
    // integers are accepted as well.
    return finalized(decimal_from_float_exact(st, st->decimal_type, v, self), self);
}

/* ---- the record's lifecycle ------------------------------------------ */

int decimal_traverse(TalObject *op, visitproc visit, void *arg) {
    // An instance holds a reference to its type, which the collector must see to find cycles
    // through the type.
    Tal_VISIT(Tal_TYPE(op));
    return 0;
}

void decimal_dealloc(TalObject *op) {
    // The type is read before tp_free gives up the memory, and the instance's reference to it is
    // dropped last, because tp_free is still called through it.
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    mpd_del(MPD(op));
    type->tp_free(op);
    Tal_DECREF(type);
}

}  // namespace decimal
