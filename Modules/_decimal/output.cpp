/* _decimal: what turns a Decimal into other values (int with every
   rounding of int, floor, ceil, trunc and round; float and complex; str,
   repr and engineering text; the tuple and integer-ratio forms; pickling
   and size), the hash that agrees with the runtime's numeric hash, the
   predicates and classification, rounding to an integral Decimal, and
   the unary number slots. */
#include "decimal_methods.h"

namespace decimal {

namespace {

// Turns a Decimal into other values and answers questions about it. An entry point finds the
// module state through its operand's type and, where precision, rounding, exponent limits or
// letter case matter, the active context or one passed by the caller. Arithmetic writes into a
// fresh object of the module's decimal_type, so a subclass operand yields a plain Decimal, and
// gathers conditions in a local status word that flags_as_exception checks before the result is
// handed out. decimal_str also feeds float conversion and pickling, and decimal_to_int serves the
// integer conversions and the integer ratio.
DecimalState *state_of(TalObject *op) { return state_of_type(Tal_TYPE(op)); }

/* The current context of self's module (borrowed). */
TalObject *current(TalObject *self) {
    DecimalState *st = state_of(self);
    return st ? active_context(st) : nullptr;
}

/* The context argument of a method with the keyword "context" only. */
TalObject *context_arg(TalObject *self, TalObject *args, TalObject *kwargs) {
    // With no argument, None goes to resolve_context, as an explicit None does. Callers here don't
    // release the result, so it has to stay a borrowed reference.
    static const char *kwlist[] = {"context", nullptr};
    TalObject *context = Tal_None;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|O", const_cast<char **>(kwlist), &context)) return nullptr;
    DecimalState *st = state_of(self);
    return st ? resolve_context(st, context) : nullptr;
}

// Takes ownership of s and frees it even when building the string fails. A negative length or a
// null buffer is how the formatter reports failure, and it becomes a MemoryError.
TalObject *text_of(char *s, mpd_ssize_t n) {
    if (n < 0 || !s) {
        TalErr_NoMemory();
        return nullptr;
    }
    TalObject *r = TalUnicode_FromStringAndSize(s, n);
    mpd_free(s);
    return r;
}

// libmpdec predicates may return a raw flag bit instead of 1, so any nonzero value counts as true.
TalObject *bool_of(int x) { return TalBool_FromLong(x != 0); }

/* plus, minus and abs under the current context */
TalObject *unary(TalObject *self, void (*op)(mpd_t *, const mpd_t *, const mpd_context_t *, uint32_t *)) {
    DecimalState *st = state_of(self);
    if (!st) return nullptr;
    TalObject *context = active_context(st);
    if (!context) return nullptr;
    TalObject *r = new_decimal(st, st->decimal_type);
    if (!r) return nullptr;
    uint32_t status = 0;
    // The operation rounds to the context: at precision 3, plus on 1.2345 gives 1.23. dec_copy_abs
    // and dec_copy_negate are the forms that leave the digits alone.
    op(MPD(r), MPD(self), CTX(context), &status);
    if (flags_as_exception(context, status)) {
        Tal_DECREF(r);
        return nullptr;
    }
    return r;
}

// The rounding given here applies whatever mode the context has. For -2.5, ROUND_DOWN gives -2,
// ROUND_FLOOR -3 and ROUND_CEILING -2.
TalObject *to_int_with(TalObject *self, int round) {
    TalObject *context = current(self);
    return context ? decimal_to_int(self, context, round) : nullptr;
}

// Shared body of the two to_integral methods. They differ only in the libmpdec call: the exact
// form signals Inexact and Rounded when digits are dropped, the value form doesn't.
TalObject *to_integral(TalObject *self, TalObject *args, TalObject *kwargs, bool exact) {
    static const char *kwlist[] = {"rounding", "context", nullptr};
    TalObject *rounding = Tal_None, *context = Tal_None;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|OO", const_cast<char **>(kwlist), &rounding, &context))
        return nullptr;
    DecimalState *st = state_of(self);
    if (!st) return nullptr;
    context = resolve_context(st, context);
    if (!context) return nullptr;
    // Works on a copy, so a rounding argument holds for this call only and the caller's context
    // keeps its own mode.
    mpd_context_t c = *CTX(context);
    if (rounding != Tal_None) {
        int r = rounding_from_name(st, rounding);
        if (r < 0) return nullptr;
        if (!mpd_qsetround(&c, r)) {
            TalErr_SetString(TalExc_RuntimeError, exact ? "internal error in TalDec_ToIntegralExact"
                                                        : "internal error in TalDec_ToIntegralValue");
            return nullptr;
        }
    }
    TalObject *res = new_decimal(st, st->decimal_type);
    if (!res) return nullptr;
    uint32_t status = 0;
    if (exact)
        mpd_qround_to_intx(MPD(res), MPD(self), &c, &status);
    else
        mpd_qround_to_int(MPD(res), MPD(self), &c, &status);
    // Conditions are reported to the caller's context, not to the copy, since its traps and flags
    // are the ones the user sees.
    if (flags_as_exception(context, status)) {
        Tal_DECREF(res);
        return nullptr;
    }
    return res;
}

/* A finite Decimal from a small integer. */
TalObject *small_decimal(DecimalState *st, mpd_ssize_t v) {
    TalObject *r = new_decimal(st, st->decimal_type);
    if (!r) return nullptr;
    mpd_context_t m;
    // The widest context makes the conversion exact, whatever precision the active context has.
    mpd_maxcontext(&m);
    uint32_t status = 0;
    mpd_qset_ssize(MPD(r), v, &m, &status);
    return r;
}

constexpr mpd_uint_t kHashModulus = 2305843009213693951ULL; /* 2**61 - 1 */
// Check: 10 * 2075258708292324556 = 20752587082923245560, which is 9 * kHashModulus + 1. The value
// holds for this modulus only, so the two constants have to change together.
constexpr mpd_uint_t kInverse10 = 2075258708292324556ULL;   /* 10 * this = 1 mod the modulus */
// A Decimal must hash like an equal int or float, so the build stops if the runtime uses another
// modulus.
static_assert(kHashModulus == TalHASH_MODULUS, "the numeric hash modulus");

}  // namespace

TalObject *decimal_str(TalObject *self) {
    TalObject *context = current(self);
    if (!context) return nullptr;
    char *s = nullptr;
    // capitals chooses between E and e in the exponent, which is why even plain formatting needs a
    // context.
    mpd_ssize_t n = mpd_to_sci_size(&s, MPD(self), as_ctx(context)->capitals);
    return text_of(s, n);
}

TalObject *decimal_repr(TalObject *self) {
    TalObject *context = current(self);
    if (!context) return nullptr;
    char *s = mpd_to_sci(MPD(self), as_ctx(context)->capitals);
    if (!s) {
        TalErr_NoMemory();
        return nullptr;
    }
    TalObject *r = TalUnicode_FromFormat("Decimal('%s')", s);
    mpd_free(s);
    return r;
}

TalObject *dec_to_eng_string(TalObject *self, TalObject *args, TalObject *kwargs) {
    TalObject *context = context_arg(self, args, kwargs);
    if (!context) return nullptr;
    char *s = nullptr;
    mpd_ssize_t n = mpd_to_eng_size(&s, MPD(self), as_ctx(context)->capitals);
    return text_of(s, n);
}

/* ---- numbers out ------------------------------------------------------ */

TalObject *nb_int(TalObject *self) { return to_int_with(self, MPD_ROUND_DOWN); }
TalObject *dec_floor(TalObject *self, TalObject *) { return to_int_with(self, MPD_ROUND_FLOOR); }
TalObject *dec_ceil(TalObject *self, TalObject *) { return to_int_with(self, MPD_ROUND_CEILING); }
TalObject *dec_trunc(TalObject *self, TalObject *) { return to_int_with(self, MPD_ROUND_DOWN); }

TalObject *nb_float(TalObject *self) {
    const mpd_t *x = MPD(self);
    TalObject *text;
    // A signaling NaN is refused here, while a quiet one converts below.
    if (mpd_issnan(x)) {
        TalErr_SetString(TalExc_ValueError, "cannot convert signaling NaN to float");
        return nullptr;
    }
    // A NaN may carry payload digits that decimal_str would print and a float parser wouldn't
    // accept, so only its sign is kept.
    if (mpd_isnan(x))
        text = TalUnicode_FromString(mpd_isnegative(x) ? "-nan" : "nan");
    else
        text = decimal_str(self);
    if (!text) return nullptr;
    TalObject *f = TalFloat_FromString(text);
    Tal_DECREF(text);
    return f;
}

TalObject *dec_complex(TalObject *self, TalObject *) {
    TalObject *f = nb_float(self);
    if (!f) return nullptr;
    double re = TalFloat_AsDouble(f);
    Tal_DECREF(f);
    // -1.0 is also a valid value, so only a pending exception tells a failure from it.
    if (re == -1.0 && TalErr_Occurred()) return nullptr;
    return TalComplex_FromDoubles(re, 0.0);
}

// Only zeros, negative zero included, are false. NaNs and infinities are true, and a signaling NaN
// raises nothing here.
int nb_bool(TalObject *self) { return !mpd_iszero(MPD(self)); }

TalObject *nb_positive(TalObject *self) { return unary(self, mpd_qplus); }
TalObject *nb_negative(TalObject *self) { return unary(self, mpd_qminus); }
TalObject *nb_absolute(TalObject *self) { return unary(self, mpd_qabs); }

TalObject *dec_round(TalObject *self, TalObject *args) {
    DecimalState *st = state_of(self);
    if (!st) return nullptr;
    TalObject *context = active_context(st);
    if (!context) return nullptr;
    TalObject *x = nullptr;
    if (!TalArg_ParseTuple(args, "|O", &x)) return nullptr;
    // Without an argument the result is an int and ties go to even whatever the context says: 2.5
    // gives 2 and 3.5 gives 4. With an argument the result is a Decimal rounded by the context's
    // mode.
    if (!x) return decimal_to_int(self, context, MPD_ROUND_HALF_EVEN);
    if (!TalLong_Check(x)) {
        TalErr_SetString(TalExc_TypeError, "optional arg must be an integer");
        return nullptr;
    }
    int64_t n;
    if (TalLong_AsInt64(x, &n) < 0) return nullptr;
    /* the quantum 1E-n */
    mpd_uint_t one = 1;
    // For n = 2 the quantum is 1E-2, so 2.675 becomes 2.68 under half-even; for n = -2 it is 1E+2
    // and 1234 becomes 1.2E+3. INT64_MIN has no positive counterpart, so negating it would
    // overflow and INT64_MAX stands in. The flags tell libmpdec that it doesn't own the
    // coefficient word, which lives on this stack frame.
    mpd_t q = {MPD_STATIC | MPD_CONST_DATA, n == INT64_MIN ? INT64_MAX : -n, 1, 1, 1, &one};
    TalObject *r = new_decimal(st, st->decimal_type);
    if (!r) return nullptr;
    uint32_t status = 0;
    mpd_qquantize(MPD(r), MPD(self), &q, CTX(context), &status);
    if (flags_as_exception(context, status)) {
        Tal_DECREF(r);
        return nullptr;
    }
    return r;
}

TalObject *dec_to_integral_value(TalObject *self, TalObject *args, TalObject *kwargs) {
    return to_integral(self, args, kwargs, false);
}

TalObject *dec_to_integral_exact(TalObject *self, TalObject *args, TalObject *kwargs) {
    return to_integral(self, args, kwargs, true);
}

/* ---- hashing --------------------------------------------------------- */

Tal_hash_t decimal_hash(TalObject *self) {
    DecimalObject *d = as_dec(self);
    // -1 in the cache means not computed yet. It is also the error return, so a real hash must
    // never take that value.
    if (d->hash != -1) return d->hash;
    const mpd_t *x = &d->dec;
    if (mpd_issnan(x)) {
        TalErr_SetString(TalExc_TypeError, "Cannot hash a signaling NaN value");
        return -1;
    }
    // A NaN equals nothing, not even itself, so it has no numeric hash to agree with. The
    // runtime's generic object hash is used and isn't cached here.
    if (mpd_isnan(x)) return TalObject_GenericHash(self);
    if (mpd_isinfinite(x)) return d->hash = mpd_isnegative(x) ? -TalHASH_INF : TalHASH_INF;

    /* h = 10**e mod p (with the inverse of 10 for e < 0), then c * h mod p */
    mpd_context_t m;
    mpd_maxcontext(&m);
    uint32_t status = 0;
    mpd_t *p = mpd_qnew(), *ten = mpd_qnew(), *e = mpd_qnew(), *h = mpd_qnew(), *t = mpd_qnew();
    Tal_hash_t result = -1;
    if (!p || !ten || !e || !h || !t) {
        TalErr_NoMemory();
        goto done;
    }
    mpd_qset_uint(p, kHashModulus, &m, &status);
    // For 1.5, coefficient 15 and exponent -1, h is kInverse10, and 15 * h mod p is
    // 1152921504606846977, the residue of 3/2. Reducing the power modulo p avoids building 10**e,
    // which could be enormous.
    mpd_qset_uint(ten, x->exp >= 0 ? 10 : kInverse10, &m, &status);
    mpd_qsset_ssize(e, x->exp >= 0 ? x->exp : -x->exp, &m, &status);
    mpd_qpowmod(h, ten, e, p, &m, &status);
    if (!mpd_qcopy(t, x, &status)) {
        TalErr_NoMemory();
        goto done;
    }
    // The exponent is already accounted for in h and the sign is applied at the end, so t must be
    // the bare coefficient.
    t->exp = 0;
    mpd_set_positive(t);
    // h has at most 19 digits, so 21 more than the largest precision keep the product exact.
    // Rounding it would change the remainder.
    m.prec = MPD_MAX_PREC + 21;
    m.emax = MPD_MAX_EMAX + 21;
    m.emin = MPD_MIN_EMIN - 21;
    mpd_qmul(t, t, h, &m, &status);
    mpd_qrem(t, t, p, &m, &status);
    {
        mpd_ssize_t v = mpd_qget_ssize(t, &status);
        // Each step should be exact, so any condition at all, not just a failed allocation, makes
        // the result unusable.
        if (status) {
            if (status & MPD_Malloc_error)
                TalErr_NoMemory();
            else
                TalErr_SetString(TalExc_RuntimeError, "dec_hash: internal error: please report");
            goto done;
        }
        result = mpd_isnegative(x) ? -v : v;
        // Keeps -1 free for "not computed" and for errors.
        if (result == -1) result = -2;
        d->hash = result;
    }
done:
    mpd_del(p);
    mpd_del(ten);
    mpd_del(e);
    mpd_del(h);
    mpd_del(t);
    return result;
}

/* ---- predicates and properties ----------------------------------------- */

TalObject *dec_is_canonical(TalObject *self, TalObject *) { return bool_of(mpd_iscanonical(MPD(self))); }
TalObject *dec_is_finite(TalObject *self, TalObject *) { return bool_of(mpd_isfinite(MPD(self))); }
TalObject *dec_is_infinite(TalObject *self, TalObject *) { return bool_of(mpd_isinfinite(MPD(self))); }
TalObject *dec_is_nan(TalObject *self, TalObject *) { return bool_of(mpd_isnan(MPD(self))); }
TalObject *dec_is_qnan(TalObject *self, TalObject *) { return bool_of(mpd_isqnan(MPD(self))); }
TalObject *dec_is_snan(TalObject *self, TalObject *) { return bool_of(mpd_issnan(MPD(self))); }
TalObject *dec_is_signed(TalObject *self, TalObject *) { return bool_of(mpd_issigned(MPD(self))); }
TalObject *dec_is_zero(TalObject *self, TalObject *) { return bool_of(mpd_iszero(MPD(self))); }

TalObject *dec_is_normal(TalObject *self, TalObject *args, TalObject *kwargs) {
    TalObject *context = context_arg(self, args, kwargs);
    return context ? bool_of(mpd_isnormal(MPD(self), CTX(context))) : nullptr;
}

TalObject *dec_is_subnormal(TalObject *self, TalObject *args, TalObject *kwargs) {
    TalObject *context = context_arg(self, args, kwargs);
    return context ? bool_of(mpd_issubnormal(MPD(self), CTX(context))) : nullptr;
}

TalObject *dec_number_class(TalObject *self, TalObject *args, TalObject *kwargs) {
    TalObject *context = context_arg(self, args, kwargs);
    return context ? TalUnicode_FromString(mpd_class(MPD(self), CTX(context))) : nullptr;
}

TalObject *dec_adjusted(TalObject *self, TalObject *) {
    const mpd_t *x = MPD(self);
    // The exponent of the leading digit: 123.45 has five digits and exponent -2, giving 2.
    // Infinities and NaNs give 0.
    return TalLong_FromInt64(mpd_isspecial(x) ? 0 : mpd_adjexp(x));
}

TalObject *dec_self(TalObject *self, TalObject *) { return Tal_NewRef(self); }
TalObject *dec_self_memo(TalObject *self, TalObject *) { return Tal_NewRef(self); }
TalObject *dec_get_real(TalObject *self, void *) { return Tal_NewRef(self); }

TalObject *dec_get_imag(TalObject *self, void *) {
    DecimalState *st = state_of(self);
    return st ? small_decimal(st, 0) : nullptr;
}

TalObject *dec_radix(TalObject *self, TalObject *) {
    DecimalState *st = state_of(self);
    return st ? small_decimal(st, 10) : nullptr;
}

// Takes no context: nothing is rounded or signaled, even for a signaling NaN, and running out of
// memory is the only failure checked.
static TalObject *copy_sign_op(TalObject *self, void (*op)(mpd_t *, const mpd_t *, uint32_t *)) {
    DecimalState *st = state_of(self);
    if (!st) return nullptr;
    TalObject *r = new_decimal(st, st->decimal_type);
    if (!r) return nullptr;
    uint32_t status = 0;
    op(MPD(r), MPD(self), &status);
    if (status & MPD_Malloc_error) {
        Tal_DECREF(r);
        TalErr_NoMemory();
        return nullptr;
    }
    return r;
}

TalObject *dec_copy_abs(TalObject *self, TalObject *) { return copy_sign_op(self, mpd_qcopy_abs); }
TalObject *dec_copy_negate(TalObject *self, TalObject *) { return copy_sign_op(self, mpd_qcopy_negate); }

/* ---- tuple, ratio, pickling, size ---------------------------------------- */

TalObject *dec_as_tuple(TalObject *self, TalObject *) {
    DecimalState *st = state_of(self);
    if (!st) return nullptr;
    // A private copy, because the exponent and flags are overwritten below to print the digits.
    mpd_t *x = mpd_qncopy(MPD(self));
    if (!x) {
        TalErr_NoMemory();
        return nullptr;
    }
    TalObject *sign = TalLong_FromLong(mpd_sign(x)), *digits = nullptr, *exponent = nullptr, *result = nullptr;
    if (!sign) goto done;
    if (mpd_isinfinite(x)) {
        digits = Tal_BuildValue("(i)", 0);
        exponent = TalUnicode_FromString("F");
    } else {
        if (mpd_isnan(x))
            exponent = TalUnicode_FromString(mpd_issnan(x) ? "N" : "n");
        else
            exponent = TalLong_FromInt64(x->exp);
        if (!exponent) goto done;
        // A NaN without a payload has no digits, so it gets an empty tuple, unlike zero, which
        // gives (0,).
        if (mpd_isnan(x) && mpd_iszerocoeff(x)) {
            digits = TalTuple_New(0);
        } else {
            // With exponent 0 and no sign or special flags, the text is just the coefficient's
            // digits. -1.20 gives sign 1, digits (1, 2, 0) and exponent -2, which was read before
            // this reset.
            x->exp = 0;
            mpd_clear_flags(x);
            char *s = mpd_to_sci(x, 1);
            if (!s) {
                TalErr_NoMemory();
                goto done;
            }
            Tal_ssize_t n = (Tal_ssize_t)strlen(s);
            digits = TalTuple_New(n);
            for (Tal_ssize_t i = 0; digits && i < n; i++) {
                TalObject *dgt = TalLong_FromLong(s[i] - '0');
                if (!dgt) {
                    Tal_CLEAR(digits);
                    break;
                }
                TalTuple_SET_ITEM(digits, i, dgt);
            }
            mpd_free(s);
        }
    }
    if (digits && exponent)
        result = TalObject_CallFunctionObjArgs(st->decimal_tuple, sign, digits, exponent, nullptr);
done:
    Tal_XDECREF(sign);
    Tal_XDECREF(digits);
    Tal_XDECREF(exponent);
    mpd_del(x);
    return result;
}

TalObject *dec_as_integer_ratio(TalObject *self, TalObject *) {
    const mpd_t *x = MPD(self);
    if (mpd_isnan(x)) {
        TalErr_SetString(TalExc_ValueError, "cannot convert NaN to integer ratio");
        return nullptr;
    }
    if (mpd_isinfinite(x)) {
        TalErr_SetString(TalExc_OverflowError, "cannot convert Infinity to integer ratio");
        return nullptr;
    }
    DecimalState *st = state_of(self);
    if (!st) return nullptr;
    TalObject *context = active_context(st);
    if (!context) return nullptr;
    TalObject *tmp = new_decimal(st, st->decimal_type);
    if (!tmp) return nullptr;
    uint32_t status = 0;
    if (!mpd_qcopy(MPD(tmp), x, &status)) {
        Tal_DECREF(tmp);
        TalErr_NoMemory();
        return nullptr;
    }
    // A zero may have a huge exponent. Treating it as 0 gives 0/1 without computing a needless
    // power of ten.
    int64_t e = mpd_iszero(x) ? 0 : x->exp;
    MPD(tmp)->exp = 0;
    // The copy now has exponent 0 and is an integer, so the rounding mode has no effect on the
    // result.
    TalObject *num = decimal_to_int(tmp, context, MPD_ROUND_FLOOR);
    Tal_DECREF(tmp);
    TalObject *ten = nullptr, *exp = nullptr, *power = nullptr, *den = nullptr, *g = nullptr, *res = nullptr;
    if (!num) return nullptr;
    ten = TalLong_FromLong(10);
    exp = TalLong_FromInt64(e < 0 ? -e : e);
    if (!ten || !exp) goto done;
    power = st->long_power(ten, exp, Tal_None);
    if (!power) goto done;
    if (e >= 0) {
        TalObject *n2 = st->long_multiply(num, power);
        if (!n2) goto done;
        Tal_SETREF(num, n2);
        den = TalLong_FromLong(1);
    } else {
        // The fraction is num / 10**-e, reduced by the gcd. For 0.75, num is 75 and power 100, the
        // gcd is 25 and the result (3, 4). Both floor divisions are exact, so a negative num isn't
        // shifted downwards.
        g = _TalLong_GCD(num, power);
        if (!g) goto done;
        TalObject *n2 = st->long_floor_divide(num, g);
        if (!n2) goto done;
        Tal_SETREF(num, n2);
        den = st->long_floor_divide(power, g);
    }
    if (den) res = TalTuple_Pack(2, num, den);
done:
    Tal_XDECREF(num);
    Tal_XDECREF(ten);
    Tal_XDECREF(exp);
    Tal_XDECREF(power);
    Tal_XDECREF(den);
    Tal_XDECREF(g);
    return res;
}

TalObject *dec_reduce(TalObject *self, TalObject *) {
    TalObject *s = decimal_str(self);
    if (!s) return nullptr;
    // Pickles as the object's own type called with its text, so a subclass is rebuilt as itself.
    // The text keeps the sign, trailing zeros and exponent.
    TalObject *r = Tal_BuildValue("O(O)", Tal_TYPE(self), s);
    Tal_DECREF(s);
    return r;
}

TalObject *dec_sizeof(TalObject *self, TalObject *) {
    Tal_ssize_t size = Tal_TYPE(self)->tp_basicsize;
    // Coefficient words are added only when they lie in a separately allocated buffer; alloc
    // counts the reserved words, not just those in use.
    if (mpd_isdynamic_data(MPD(self))) size += MPD(self)->alloc * (Tal_ssize_t)sizeof(mpd_uint_t);
    return TalLong_FromSsize_t(size);
}

}  // namespace decimal
