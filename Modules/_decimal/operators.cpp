/* _decimal: comparison and the arithmetic operators of decimal.Decimal,
   and the two Context methods of the same shape (divmod, power). Every
   operator runs one operation of the decimal layer in the current
   context and hands its status word to the status rule. */
#include <climits>

#include "decimal_methods.h"

namespace decimal {

namespace {

/* The module state of the first operand whose type has the Decimal type
   as a base; null with no exception when none has. */
DecimalState *state_of_operands(TalObject *a, TalObject *b, TalObject *c = nullptr) {
    // An operator may be entered with the Decimal on either side, as in 2 + Decimal(1), so the
    // operands are tried in order and null ones skipped. If none is a Decimal, SystemError is set
    // and null returned.
    TalObject *ops[] = {a, b, c};
    for (TalObject *op : ops) {
        if (!op) continue;
        TalTypeObject *base = nullptr;
        int found = TalType_GetBaseByToken(Tal_TYPE(op), &decimal_spec, &base);
        if (found < 0) return nullptr;
        if (found) {
            DecimalState *st = state_of_type(base);
            // The lookup returned base as a new reference, needed only until the state has been
            // read from it.
            Tal_DECREF(base);
            return st;
        }
    }
    TalErr_SetString(TalExc_SystemError, "decimal operation without a Decimal operand");
    return nullptr;
}

using BinaryOp = void (*)(mpd_t *, const mpd_t *, const mpd_t *, const mpd_context_t *, uint32_t *);

/* Converts v then w; false with nothing held when either fails or is not
   convertible (then *notimpl is set for the non-raising form). */
bool convert_pair(DecimalState *st, TalObject *v, TalObject *w, TalObject *context, bool raising, TalObject **a,
                  TalObject **b, bool *notimpl) {
    *notimpl = false;
    *a = convert_operand(st, v, context, raising);
    if (!*a) return false;
    if (*a == Tal_NotImplemented) {
        // NotImplemented arrives as an owned reference like any other result. It is released here
        // and reported through the flag, so the caller creates its own.
        Tal_DECREF(*a);
        *notimpl = true;
        return false;
    }
    *b = convert_operand(st, w, context, raising);
    if (!*b || *b == Tal_NotImplemented) {
        *notimpl = *b != nullptr;
        // w failed or cannot be converted, so the already converted v is released too. On false
        // the caller has nothing to clean up.
        Tal_XDECREF(*b);
        Tal_DECREF(*a);
        return false;
    }
    return true;
}

// Takes over r: it is handed on when no condition raises and released otherwise, so the caller
// must not touch it after the call.
TalObject *finish_result(TalObject *r, TalObject *context, uint32_t status) {
    if (flags_as_exception(context, status)) {
        Tal_DECREF(r);
        return nullptr;
    }
    return r;
}

// Shared by the operators and the Context methods. With raising false an unsuitable operand gives
// NotImplemented, so the other operand's type can have its turn; with raising true it gives
// TypeError.
TalObject *binary_in(DecimalState *st, TalObject *v, TalObject *w, TalObject *context, bool raising, BinaryOp op) {
    TalObject *a, *b;
    bool notimpl;
    if (!convert_pair(st, v, w, context, raising, &a, &b, &notimpl)) {
        if (notimpl) Tal_RETURN_NOTIMPLEMENTED;
        return nullptr;
    }
    TalObject *r = new_decimal(st, st->decimal_type);
    if (!r) {
        Tal_DECREF(a);
        Tal_DECREF(b);
        return nullptr;
    }
    uint32_t status = 0;
    // Because convert_operand hands back Decimals themselves, a and b may be the caller's own
    // objects. The result therefore goes into a new record.
    op(MPD(r), MPD(a), MPD(b), CTX(context), &status);
    Tal_DECREF(a);
    Tal_DECREF(b);
    return finish_result(r, context, status);
}

TalObject *binary_slot(TalObject *v, TalObject *w, BinaryOp op) {
    DecimalState *st = state_of_operands(v, w);
    if (!st) return nullptr;
    TalObject *context = active_context(st);
    if (!context) return nullptr;
    return binary_in(st, v, w, context, false, op);
}

TalObject *divmod_in(DecimalState *st, TalObject *v, TalObject *w, TalObject *context, bool raising) {
    TalObject *a, *b;
    bool notimpl;
    if (!convert_pair(st, v, w, context, raising, &a, &b, &notimpl)) {
        if (notimpl) Tal_RETURN_NOTIMPLEMENTED;
        return nullptr;
    }
    TalObject *q = new_decimal(st, st->decimal_type);
    // r is created only if q was, so a null r covers both failures and q may be null in the
    // cleanup.
    TalObject *r = q ? new_decimal(st, st->decimal_type) : nullptr;
    if (!r) {
        Tal_XDECREF(q);
        Tal_DECREF(a);
        Tal_DECREF(b);
        return nullptr;
    }
    uint32_t status = 0;
    // The quotient is truncated toward zero and the remainder takes the sign of the dividend: -7
    // and 2 give -3 and -1, where integer divmod gives -4 and 1.
    mpd_qdivmod(MPD(q), MPD(r), MPD(a), MPD(b), CTX(context), &status);
    Tal_DECREF(a);
    Tal_DECREF(b);
    TalObject *t = nullptr;
    // The tuple takes its own references to q and r, so both are released below whether or not it
    // was built.
    if (!flags_as_exception(context, status)) t = TalTuple_Pack(2, q, r);
    Tal_DECREF(q);
    Tal_DECREF(r);
    return t;
}

TalObject *power_in(DecimalState *st, TalObject *base, TalObject *exp, TalObject *mod, TalObject *context,
                    bool raising) {
    TalObject *a, *b;
    bool notimpl;
    if (!convert_pair(st, base, exp, context, raising, &a, &b, &notimpl)) {
        if (notimpl) Tal_RETURN_NOTIMPLEMENTED;
        return nullptr;
    }
    TalObject *c = nullptr;
    if (mod != Tal_None) {
        c = convert_operand(st, mod, context, raising);
        if (!c || c == Tal_NotImplemented) {
            Tal_DECREF(a);
            Tal_DECREF(b);
            // c is either null with an exception set or an owned NotImplemented, and both are
            // already the right return value.
            return c;
        }
    }
    TalObject *r = new_decimal(st, st->decimal_type);
    if (!r) {
        Tal_DECREF(a);
        Tal_DECREF(b);
        Tal_XDECREF(c);
        return nullptr;
    }
    uint32_t status = 0;
    if (c) {
        // Three-argument power takes the modulus as part of the operation: 3, 4 and 5 give 81 mod
        // 5 = 1. Without a modulus the ordinary power is rounded to the context.
        mpd_qpowmod(MPD(r), MPD(a), MPD(b), MPD(c), CTX(context), &status);
        Tal_DECREF(c);
    } else {
        mpd_qpow(MPD(r), MPD(a), MPD(b), CTX(context), &status);
    }
    Tal_DECREF(a);
    Tal_DECREF(b);
    return finish_result(r, context, status);
}

/* ---- comparison -------------------------------------------------------- */

/* v times the denominator of the Rational w, exactly, with v's exponent. */
TalObject *scale_by_denominator(DecimalState *st, TalObject *v, TalObject *w, TalObject *context) {
    TalObject *attr = TalObject_GetAttrString(w, "denominator");
    if (!attr) return nullptr;
    TalObject *den = decimal_from_int_exact(st, st->decimal_type, attr, context);
    Tal_DECREF(attr);
    if (!den) return nullptr;
    // v belongs to the caller and must not change, so the exponent is cleared on a copy.
    mpd_t *copy = mpd_qncopy(MPD(v));
    if (!copy) {
        Tal_DECREF(den);
        TalErr_NoMemory();
        return nullptr;
    }
    TalObject *product = new_decimal(st, st->decimal_type);
    if (!product) {
        Tal_DECREF(den);
        mpd_del(copy);
        return nullptr;
    }
    mpd_context_t maxctx;
    mpd_maxcontext(&maxctx);
    mpd_ssize_t exp = copy->exp;
    // Multiplying bare coefficients keeps an extreme exponent from overflowing. It is put back on
    // the product, which is used only for the comparison.
    copy->exp = 0;
    uint32_t status = 0;
    mpd_qmul(MPD(product), copy, MPD(den), &maxctx, &status);
    MPD(product)->exp = exp;
    Tal_DECREF(den);
    mpd_del(copy);
    // A condition here would mean that the product is not exact, and the comparison could then
    // give a wrong answer, so none is tolerated.
    if (status) {
        TalErr_SetString(TalExc_ValueError, "exact conversion for comparison failed");
        Tal_DECREF(product);
        return nullptr;
    }
    return product;
}

/* A Decimal from a float for comparison, with FloatOperation recorded. */
TalObject *float_for_compare(DecimalState *st, TalObject *f, TalObject *context) {
    // Sets the flag directly, past the traps, so an equality test against a float does not raise
    // even when FloatOperation is trapped.
    CTX(context)->status |= MPD_Float_operation;
    return decimal_from_float_exact(st, st->decimal_type, f, context);
}

/* Converts w for comparison with v; may replace *v (a new reference then).
   Returns a new reference, NotImplemented, or null. */
TalObject *convert_for_compare(DecimalState *st, TalObject **v, TalObject *w, int op, TalObject *context) {
    if (is_decimal(st, w)) return Tal_NewRef(w);
    if (TalLong_Check(w)) return decimal_from_int_exact(st, st->decimal_type, w, context);
    bool equality = op == Tal_EQ || op == Tal_NE;
    if (TalFloat_Check(w)) {
        // Ordering against a float does honour the trap, unlike == and !=.
        if (!equality && flags_as_exception(context, MPD_Float_operation)) return nullptr;
        return float_for_compare(st, w, context);
    }
    if (equality && TalComplex_Check(w)) {
        Tal_complex c = TalComplex_AsCComplex(w);
        if (c.real == -1.0 && TalErr_Occurred()) return nullptr;
        // A complex number can equal a Decimal only if its imaginary part is zero; then the real
        // part is compared as a float. Ordering does not enter this branch.
        if (c.imag != 0.0) Tal_RETURN_NOTIMPLEMENTED;
        TalObject *f = TalFloat_FromDouble(c.real);
        if (!f) return nullptr;
        TalObject *r = float_for_compare(st, f, context);
        Tal_DECREF(f);
        return r;
    }
    int rational = TalObject_IsInstance(w, st->rational_class);
    if (rational < 0) return nullptr;
    if (!rational) Tal_RETURN_NOTIMPLEMENTED;
    TalObject *attr = TalObject_GetAttrString(w, "numerator");
    if (!attr) return nullptr;
    TalObject *num = decimal_from_int_exact(st, st->decimal_type, attr, context);
    Tal_DECREF(attr);
    if (!num) return nullptr;
    // Instead of dividing, which might be inexact, v is multiplied by the denominator and compared
    // with the numerator. Decimal("0.5") against 1/2 becomes 5 * 2 with exponent -1, that is 1.0
    // against 1. Infinities and NaNs need no scaling.
    if (!mpd_isspecial(MPD(*v))) {
        TalObject *scaled = scale_by_denominator(st, *v, w, context);
        if (!scaled) {
            Tal_DECREF(num);
            return nullptr;
        }
        *v = scaled;
    }
    return num;
}

}  // namespace

TalObject *decimal_richcompare(TalObject *v, TalObject *w, int op) {
    DecimalState *st = state_of_operands(v, w);
    if (!st) return nullptr;
    TalObject *context = active_context(st);
    if (!context) return nullptr;
    TalObject *a = v;
    TalObject *b = convert_for_compare(st, &a, w, op, context);
    if (!b) return nullptr;
    if (b == Tal_NotImplemented) return b;
    // A replaced a is already a new reference. Taking one on v as well lets both cases share the
    // releases below.
    if (a == v) Tal_INCREF(a);
    // Must be read before a and b are released, since the NaN branch needs it afterwards.
    bool snan = mpd_issnan(MPD(a)) || mpd_issnan(MPD(b));
    uint32_t status = 0;
    int r = mpd_qcmp(MPD(a), MPD(b), &status);
    Tal_DECREF(a);
    Tal_DECREF(b);
    // INT_MAX means that at least one side is a NaN. Equality with a quiet NaN signals nothing,
    // while a signaling NaN or an ordering operator signals InvalidOperation. If that is not
    // trapped, only != is true.
    if (r == INT_MAX) {
        if (snan || (op != Tal_EQ && op != Tal_NE)) {
            if (flags_as_exception(context, status | MPD_Invalid_operation)) return nullptr;
        }
        return TalBool_FromLong(op == Tal_NE);
    }
    switch (op) {
    case Tal_LT:
        return TalBool_FromLong(r == -1);
    case Tal_LE:
        return TalBool_FromLong(r <= 0);
    case Tal_EQ:
        return TalBool_FromLong(r == 0);
    case Tal_NE:
        return TalBool_FromLong(r != 0);
    case Tal_GT:
        return TalBool_FromLong(r == 1);
    default:
        return TalBool_FromLong(r >= 0);
    }
}

// The operands keep their order whichever side is the Decimal, so 10 - Decimal(3) gives 7.
TalObject *nb_add(TalObject *v, TalObject *w) { return binary_slot(v, w, mpd_qadd); }
TalObject *nb_subtract(TalObject *v, TalObject *w) { return binary_slot(v, w, mpd_qsub); }
TalObject *nb_multiply(TalObject *v, TalObject *w) { return binary_slot(v, w, mpd_qmul); }
TalObject *nb_true_divide(TalObject *v, TalObject *w) { return binary_slot(v, w, mpd_qdiv); }
// Truncates toward zero, so Decimal(-7) // 2 is -3 where the integer operator gives -4.
TalObject *nb_floor_divide(TalObject *v, TalObject *w) { return binary_slot(v, w, mpd_qdivint); }
TalObject *nb_remainder(TalObject *v, TalObject *w) { return binary_slot(v, w, mpd_qrem); }

TalObject *nb_divmod(TalObject *v, TalObject *w) {
    DecimalState *st = state_of_operands(v, w);
    if (!st) return nullptr;
    TalObject *context = active_context(st);
    if (!context) return nullptr;
    return divmod_in(st, v, w, context, false);
}

TalObject *nb_power(TalObject *base, TalObject *exp, TalObject *mod) {
    DecimalState *st = state_of_operands(base, exp, mod);
    if (!st) return nullptr;
    TalObject *context = active_context(st);
    if (!context) return nullptr;
    return power_in(st, base, exp, mod, context, false);
}

// self is both the context of the operation and the source of the module state. format must parse
// exactly two objects, as only x and y receive them.
TalObject *context_binary(TalObject *self, TalObject *args, BinaryOp op, const char *format) {
    TalObject *x, *y;
    if (!TalArg_ParseTuple(args, format, &x, &y)) return nullptr;
    return binary_in(as_ctx(self)->modstate, x, y, self, true, op);
}

TalObject *context_divmod(TalObject *self, TalObject *args) {
    TalObject *x, *y;
    if (!TalArg_ParseTuple(args, "OO", &x, &y)) return nullptr;
    return divmod_in(as_ctx(self)->modstate, x, y, self, true);
}

TalObject *context_power(TalObject *self, TalObject *args, TalObject *kwargs) {
    static const char *kwlist[] = {"a", "b", "modulo", nullptr};
    TalObject *a, *b, *mod = Tal_None;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "OO|O", const_cast<char **>(kwlist), &a, &b, &mod))
        return nullptr;
    // An omitted modulo stays None, which power_in takes as a request for plain power.
    return power_in(as_ctx(self)->modstate, a, b, mod, self, true);
}

}  // namespace decimal
