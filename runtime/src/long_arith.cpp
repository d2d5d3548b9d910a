/* Arithmetic of the int type: the number protocol (addition through
   bitwise operations and powers), floor division, correctly rounded true
   division and float conversion, greatest common divisor and the
   arithmetic entry points used by modules. Results of one digit or less
   take paths that allocate nothing but the result. Part of the runtime
   library. */
#include "internal/long_impl.h"

#include <float.h>
#include <math.h>
#include <utility>

using namespace tallong;

namespace {

constexpr Radix2 R2{};

/* Owned reference to an int, released at the end of the scope. */
class LongRef {
public:
    LongRef() = default;
    explicit LongRef(TalObject *o) : p_(as_long(o)) {}
    explicit LongRef(TalLongObject *o) : p_(o) {}
    ~LongRef() { Tal_XDECREF(p_); }
    LongRef(const LongRef &) = delete;
    LongRef &operator=(const LongRef &) = delete;
    void reset(TalObject *o) {
        Tal_XDECREF(p_);
        p_ = as_long(o);
    }
    TalLongObject *get() const { return p_; }
    TalLongObject *release() {
        TalLongObject *p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    TalLongObject *p_ = nullptr;
};

/* |a| + |b| */
TalLongObject *x_add(const TalLongObject *a, const TalLongObject *b) {
    Tal_ssize_t na = ndigits(a), nb = ndigits(b);
    if (na < nb) {
        std::swap(a, b);
        std::swap(na, nb);
    }
    TalLongObject *z = alloc(na + 1);
    if (z == nullptr) return nullptr;
    z->ob_digit[na] = mag_add(R2, z->ob_digit, a->ob_digit, na, b->ob_digit, nb);
    return normalize(z);
}

/* |a| - |b|, with its sign */
TalLongObject *x_sub(const TalLongObject *a, const TalLongObject *b) {
    Tal_ssize_t na = ndigits(a), nb = ndigits(b);
    int c = mag_cmp(a->ob_digit, na, b->ob_digit, nb);
    if (c == 0) return as_long(small_int(0));
    if (c < 0) {
        std::swap(a, b);
        std::swap(na, nb);
    }
    TalLongObject *z = alloc(na);
    if (z == nullptr) return nullptr;
    mag_sub(R2, z->ob_digit, a->ob_digit, na, b->ob_digit, nb);
    normalize(z);
    if (c < 0) flip_sign(z);
    return z;
}

TalLongObject *with_sign(TalLongObject *z, bool negative) {
    if (z != nullptr && negative) flip_sign(z);
    return z;
}

/* Truncating division of magnitudes with signs applied: q = trunc(a / b)
   and r = a - q*b (r has the sign of a). b is not zero. */
int long_divrem(const TalLongObject *a, const TalLongObject *b, TalLongObject **pq, TalLongObject **pr) {
    const Tal_ssize_t na = ndigits(a), nb = ndigits(b);
    const bool qneg = is_negative(a) != is_negative(b);
    if (mag_cmp(a->ob_digit, na, b->ob_digit, nb) < 0) {
        *pq = as_long(small_int(0));
        *pr = as_long(from_digits(a->ob_digit, na, sign(a)));
        return *pr == nullptr ? -1 : 0;
    }
    TalLongObject *q = alloc(na - nb + 1);
    if (q == nullptr) return -1;
    TalLongObject *r;
    if (nb == 1) {
        tal_digit rem = mag_divrem1(q->ob_digit, a->ob_digit, na, b->ob_digit[0]);
        r = as_long(from_int64(is_negative(a) ? -(int64_t)rem : (int64_t)rem));
    } else {
        r = alloc(nb);
        if (r != nullptr && !mag_divrem(q->ob_digit, r->ob_digit, a->ob_digit, na, b->ob_digit, nb)) {
            Tal_DECREF(r);
            r = nullptr;
        }
        if (r != nullptr) r = as_long(maybe_small(with_sign(normalize(r), is_negative(a))));
    }
    if (r == nullptr) {
        Tal_DECREF(q);
        return -1;
    }
    *pq = as_long(maybe_small(with_sign(normalize(q), qneg)));
    *pr = r;
    return 0;
}

int64_t floor_div64(int64_t x, int64_t y) {
    int64_t q = x / y;
    if ((x % y != 0) && ((x < 0) != (y < 0))) q--;
    return q;
}
int64_t floor_mod64(int64_t x, int64_t y) {
    int64_t r = x % y;
    if (r != 0 && ((r < 0) != (y < 0))) r += y;
    return r;
}

bool raise_zero_division() {
    TalErr_SetString(TalExc_ZeroDivisionError, "integer division or modulo by zero");
    return false;
}

/* Bit i of |v|. */
inline int bit_at(const TalLongObject *v, int64_t i) { return (int)((v->ob_digit[i / SHIFT] >> (i % SHIFT)) & 1); }

}  // namespace

namespace tallong {

TalObject *add(TalLongObject *a, TalLongObject *b) {
    if (is_compact(a) && is_compact(b)) return from_int64(compact_value(a) + compact_value(b));
    TalLongObject *z;
    if (is_negative(a)) {
        z = is_negative(b) ? with_sign(x_add(a, b), true) : x_sub(b, a);
    } else {
        z = is_negative(b) ? x_sub(a, b) : x_add(a, b);
    }
    return maybe_small(z);
}

TalObject *sub(TalLongObject *a, TalLongObject *b) {
    if (is_compact(a) && is_compact(b)) return from_int64(compact_value(a) - compact_value(b));
    TalLongObject *z;
    if (is_negative(a)) {
        z = is_negative(b) ? x_sub(b, a) : with_sign(x_add(a, b), true);
    } else {
        z = is_negative(b) ? x_add(a, b) : x_sub(a, b);
    }
    return maybe_small(z);
}

TalObject *mul(TalLongObject *a, TalLongObject *b) {
    if (is_compact(a) && is_compact(b)) return from_int64(compact_value(a) * compact_value(b));
    const Tal_ssize_t na = ndigits(a), nb = ndigits(b);
    if (na == 0 || nb == 0) return small_int(0);
    TalLongObject *z = alloc(na + nb);
    if (z == nullptr) return nullptr;
    bool ok;
    if (na == 1 || nb == 1) {
        const TalLongObject *big = na == 1 ? b : a;
        tal_digit m = (na == 1 ? a : b)->ob_digit[0];
        Tal_ssize_t n = ndigits(big);
        z->ob_digit[n] = mag_mul1(z->ob_digit, big->ob_digit, n, m, 0);
        ok = true;
    } else {
        ok = mag_mul(R2, z->ob_digit, a->ob_digit, na, b->ob_digit, nb);
    }
    if (!ok) {
        Tal_DECREF(z);
        return nullptr;
    }
    return maybe_small(with_sign(normalize(z), is_negative(a) != is_negative(b)));
}

int divmod(TalLongObject *a, TalLongObject *b, TalLongObject **pdiv, TalLongObject **pmod) {
    if (is_zero(b)) return raise_zero_division() ? 0 : -1;
    if (is_compact(a) && is_compact(b)) {
        int64_t x = compact_value(a), y = compact_value(b);
        TalLongObject *d = nullptr;
        if (pdiv != nullptr && (d = as_long(from_int64(floor_div64(x, y)))) == nullptr) return -1;
        if (pmod != nullptr && (*pmod = as_long(from_int64(floor_mod64(x, y)))) == nullptr) {
            Tal_XDECREF(d);
            return -1;
        }
        if (pdiv != nullptr) *pdiv = d;
        return 0;
    }
    TalLongObject *q, *r;
    if (long_divrem(a, b, &q, &r) < 0) return -1;
    LongRef qref(q), rref(r);
    /* Truncation rounds toward zero; floor needs one step down when the
       remainder and the divisor have opposite signs. */
    if ((is_negative(r) && is_positive(b)) || (is_positive(r) && is_negative(b))) {
        if (pmod != nullptr) {
            rref.reset(add(r, b));
            if (!rref) return -1;
        }
        if (pdiv != nullptr) {
            qref.reset(sub(q, as_long(small_int(1))));
            if (!qref) return -1;
        }
    }
    if (pdiv != nullptr) *pdiv = qref.release();
    if (pmod != nullptr) *pmod = rref.release();
    return 0;
}

TalObject *neg(TalLongObject *a) {
    if (is_compact(a)) return from_int64(-compact_value(a));
    return from_digits(a->ob_digit, ndigits(a), -sign(a));
}

TalObject *lshift(TalLongObject *a, int64_t count) {
    if (is_zero(a)) return small_int(0);
    if (count == 0) return exact_copy(a);
    if (is_compact(a) && count <= 32) return from_int64(compact_value(a) * ((int64_t)1 << count));
    const int64_t wordshift = count / SHIFT;
    const int remshift = (int)(count % SHIFT);
    const Tal_ssize_t na = ndigits(a);
    if (wordshift > MAX_DIGITS - na - 1) {
        TalErr_SetString(TalExc_OverflowError, "too many digits in integer");
        return nullptr;
    }
    TalLongObject *z = alloc(na + (Tal_ssize_t)wordshift + 1);
    if (z == nullptr) return nullptr;
    memset(z->ob_digit, 0, (size_t)wordshift * sizeof(tal_digit));
    z->ob_digit[na + wordshift] = mag_lshift(z->ob_digit + wordshift, a->ob_digit, na, remshift);
    return maybe_small(with_sign(normalize(z), is_negative(a)));
}

/* Floors: a negative value shifted right rounds toward minus infinity. */
TalObject *rshift(TalLongObject *a, int64_t count) {
    if (is_zero(a)) return small_int(0);
    if (count == 0) return exact_copy(a);
    if (is_compact(a)) {
        int64_t x = compact_value(a);
        return from_int64(count >= 63 ? (x < 0 ? -1 : 0) : x >> count);
    }
    const Tal_ssize_t na = ndigits(a);
    const int64_t wordshift = count / SHIFT;
    if (wordshift >= na) return small_int(is_negative(a) ? -1 : 0);
    const int remshift = (int)(count % SHIFT);
    const Tal_ssize_t nz = na - (Tal_ssize_t)wordshift;
    TalLongObject *z = alloc(nz + 1);
    if (z == nullptr) return nullptr;
    tal_digit lost = mag_rshift(z->ob_digit, a->ob_digit + wordshift, nz, remshift);
    z->ob_digit[nz] = 0;
    if (is_negative(a)) {
        for (Tal_ssize_t i = 0; i < wordshift && lost == 0; i++) lost = a->ob_digit[i];
        if (lost != 0) {
            const tal_digit one = 1;
            mag_add(R2, z->ob_digit, z->ob_digit, nz + 1, &one, 1);
        }
    }
    return maybe_small(with_sign(normalize(z), is_negative(a)));
}

}  // namespace tallong

/* ---- powers ------------------------------------------------------------ */

namespace {

/* a ** e for e >= 0 without a modulus, by squaring from the top bit. */
TalObject *power(TalLongObject *a, TalLongObject *e) {
    if (is_zero(e)) return small_int(1);
    if (is_compact(a)) {
        int64_t x = compact_value(a);
        if (x == 0 || x == 1) return small_int(x);
        if (x == -1) return small_int(bit_at(e, 0) ? -1 : 1);
        if (x == 2 || x == -2) {
            uint64_t n;
            if (!to_uint64(e, &n) || n > (uint64_t)INT64_MAX) {
                TalErr_SetString(TalExc_OverflowError, "too many digits in integer");
                return nullptr;
            }
            LongRef p(lshift(as_long(small_int(1)), (int64_t)n));
            if (!p || x > 0 || !bit_at(e, 0)) return (TalObject *)p.release();
            return neg(p.get());
        }
    }
    const int64_t nbits = numbits(e);
    if (nbits > 63) {
        /* |a| >= 2 here, so the result would have more than 2**63 bits. */
        TalErr_SetString(TalExc_OverflowError, "too many digits in integer");
        return nullptr;
    }
    LongRef z(exact_copy(a));
    if (!z) return nullptr;
    for (int64_t i = nbits - 2; i >= 0; i--) {
        z.reset(mul(z.get(), z.get()));
        if (!z) return nullptr;
        if (bit_at(e, i)) {
            z.reset(mul(z.get(), a));
            if (!z) return nullptr;
        }
    }
    return (TalObject *)z.release();
}

/* (x * y) mod m for 0 <= x, y < m */
TalLongObject *mulmod(TalLongObject *x, TalLongObject *y, TalLongObject *m) {
    LongRef p(mul(x, y));
    if (!p) return nullptr;
    TalLongObject *r;
    return divmod(p.get(), m, nullptr, &r) < 0 ? nullptr : r;
}

/* The inverse of a modulo n (n > 1) by the extended Euclidean algorithm;
   NULL with ValueError when gcd(a, n) != 1. */
TalLongObject *invmod(TalLongObject *a, TalLongObject *n) {
    LongRef x((TalObject *)Tal_NewRef(a)), y((TalObject *)Tal_NewRef(n));
    LongRef s0(small_int(1)), s1(small_int(0));
    while (!is_zero(y.get())) {
        TalLongObject *q, *r;
        if (divmod(x.get(), y.get(), &q, &r) < 0) return nullptr;
        LongRef qref(q);
        x.reset((TalObject *)y.release());
        y.reset((TalObject *)r);
        LongRef t(mul(q, s1.get()));
        if (!t) return nullptr;
        LongRef s2(sub(s0.get(), t.get()));
        if (!s2) return nullptr;
        s0.reset((TalObject *)s1.release());
        s1.reset((TalObject *)s2.release());
    }
    if (!(is_compact(x.get()) && compact_value(x.get()) == 1)) {
        TalErr_SetString(TalExc_ValueError, "base is not invertible for the given modulus");
        return nullptr;
    }
    return s0.release();
}

/* a ** e mod m for 0 <= a < m, e >= 0, m > 1: left to right with a sliding
   window of up to five bits over a table of the odd powers of a. */
TalObject *powmod(TalLongObject *a, TalLongObject *e, TalLongObject *m) {
    constexpr int WINDOW = 5;
    const int64_t nbits = numbits(e);
    LongRef table[1 << (WINDOW - 1)];
    int table_size = nbits > 64 ? 1 << (WINDOW - 1) : 1;
    table[0].reset((TalObject *)Tal_NewRef(a));
    if (table_size > 1) {
        LongRef a2(mulmod(a, a, m));
        if (!a2) return nullptr;
        for (int k = 1; k < table_size; k++) {
            table[k].reset((TalObject *)mulmod(table[k - 1].get(), a2.get(), m));
            if (!table[k]) return nullptr;
        }
    }
    const int width_max = table_size > 1 ? WINDOW : 1;
    LongRef z(small_int(1));
    for (int64_t i = nbits - 1; i >= 0;) {
        if (!bit_at(e, i)) {
            z.reset((TalObject *)mulmod(z.get(), z.get(), m));
            if (!z) return nullptr;
            i--;
            continue;
        }
        int64_t j = i - width_max + 1 < 0 ? 0 : i - width_max + 1;
        while (!bit_at(e, j)) j++;
        unsigned val = 0;
        for (int64_t k = i; k >= j; k--) {
            val = (val << 1) | (unsigned)bit_at(e, k);
            z.reset((TalObject *)mulmod(z.get(), z.get(), m));
            if (!z) return nullptr;
        }
        z.reset((TalObject *)mulmod(z.get(), table[val >> 1].get(), m));
        if (!z) return nullptr;
        i = j - 1;
    }
    return (TalObject *)z.release();
}

TalObject *long_pow(TalObject *v, TalObject *w, TalObject *x) {
    if (!TalLong_Check(v) || !TalLong_Check(w)) Tal_RETURN_NOTIMPLEMENTED;
    const bool has_mod = x != nullptr && x != Tal_None;
    if (has_mod && !TalLong_Check(x)) Tal_RETURN_NOTIMPLEMENTED;
    TalLongObject *a = as_long(v), *b = as_long(w);
    if (!has_mod) {
        /* A negative exponent gives a float, computed by the float type. */
        if (is_negative(b)) return TalFloat_Type.tp_as_number->nb_power(v, w, Tal_None);
        return power(a, b);
    }
    TalLongObject *c = as_long(x);
    if (is_zero(c)) {
        TalErr_SetString(TalExc_ValueError, "pow() 3rd argument cannot be 0");
        return nullptr;
    }
    const bool negative_output = is_negative(c);
    LongRef modulus(negative_output ? neg(c) : Tal_NewRef(c));
    if (!modulus) return nullptr;
    if (is_compact(modulus.get()) && compact_value(modulus.get()) == 1) return small_int(0);
    TalLongObject *base;
    if (divmod(a, modulus.get(), nullptr, &base) < 0) return nullptr;
    LongRef baseref(base), exponent((TalObject *)Tal_NewRef(b));
    if (is_negative(b)) {
        baseref.reset((TalObject *)invmod(base, modulus.get()));
        if (!baseref) return nullptr;
        TalLongObject *reduced;
        if (divmod(baseref.get(), modulus.get(), nullptr, &reduced) < 0) return nullptr;
        baseref.reset((TalObject *)reduced);
        exponent.reset(neg(b));
        if (!exponent) return nullptr;
    }
    LongRef z(powmod(baseref.get(), exponent.get(), modulus.get()));
    if (!z) return nullptr;
    if (negative_output && !is_zero(z.get())) return sub(z.get(), modulus.get());
    return (TalObject *)z.release();
}

}  // namespace

TalObject *tallong::pow10(int64_t n) {
    LongRef e(from_int64(n));
    return e ? power(as_long(small_int(10)), e.get()) : nullptr;
}

/* ---- float conversions ------------------------------------------------- */

namespace {

/* floor(|v| / 2**shift) when that is below 2**64 (shift >= 0), and whether
   any of the bits shifted out is set. */
uint64_t top_bits(const TalLongObject *v, int64_t shift, bool *sticky) {
    const Tal_ssize_t n = ndigits(v);
    const Tal_ssize_t di = (Tal_ssize_t)(shift / SHIFT);
    const int bi = (int)(shift % SHIFT);
    unsigned __int128 acc = 0;
    for (Tal_ssize_t i = n - 1; i >= di; i--) acc = (acc << SHIFT) | v->ob_digit[i];
    bool lost = (v->ob_digit[di] & (((tal_digit)1 << bi) - 1)) != 0;
    for (Tal_ssize_t i = 0; i < di && !lost; i++) lost = v->ob_digit[i] != 0;
    *sticky = lost;
    return (uint64_t)(acc >> bi);
}

/* Whether any of the lowest `count` bits of |v| is set. */
bool low_bits_set(const TalLongObject *v, int64_t count) {
    const Tal_ssize_t n = ndigits(v);
    const Tal_ssize_t di = (Tal_ssize_t)Tal_MIN(count / SHIFT, (int64_t)n);
    for (Tal_ssize_t i = 0; i < di; i++) {
        if (v->ob_digit[i] != 0) return true;
    }
    return di < n && (v->ob_digit[di] & (((tal_digit)1 << (count % SHIFT)) - 1)) != 0;
}
/* Rounds x (with `extra` guard bits below the kept ones, and a sticky flag
   for anything lower still) half to even, and drops the guard bits. */
uint64_t round_half_even(uint64_t x, int extra, bool sticky) {
    const uint64_t half = (uint64_t)1 << (extra - 1);
    const uint64_t low = x & ((half << 1) - 1);
    x >>= extra;
    if (low > half || (low == half && (sticky || (x & 1)))) x++;
    return x;
}

}  // namespace

/* |a| = m * 2**e with 0.5 <= m < 1, m rounded half to even to the double
   precision; the sign of a is applied to m. */
double _TalLong_Frexp(TalLongObject *a, int64_t *e) {
    const int64_t nbits = numbits(a);
    if (nbits == 0) {
        *e = 0;
        return 0.0;
    }
    double m;
    if (nbits <= DBL_MANT_DIG) {
        bool sticky;
        m = ldexp((double)top_bits(a, 0, &sticky), (int)-nbits);
        *e = nbits;
    } else {
        bool sticky;
        const int64_t shift = nbits - (DBL_MANT_DIG + 2);
        /* 54 bits: one guard bit short, so shift left instead. */
        uint64_t bits = shift >= 0 ? top_bits(a, shift, &sticky) : top_bits(a, 0, &sticky) << -shift;
        uint64_t x = round_half_even(bits, 2, sticky);
        /* Rounding up may carry into a new top bit: m becomes 1.0, which
           ldexp turns into 0.5 with the exponent one higher. */
        m = ldexp((double)x, -DBL_MANT_DIG);
        *e = nbits;
        if (m == 1.0) {
            m = 0.5;
            *e = nbits + 1;
        }
    }
    return is_negative(a) ? -m : m;
}

double TalLong_AsDouble(TalObject *o) {
    if (o == nullptr) {
        TalErr_BadInternalCall();
        return -1.0;
    }
    if (TalLong_Check(o) && is_compact(as_long(o))) return (double)compact_value(as_long(o));
    LongRef v(index_of(o));
    if (!v) return -1.0;
    int64_t e;
    double m = _TalLong_Frexp(v.get(), &e);
    if (e > DBL_MAX_EXP) {
        TalErr_SetString(TalExc_OverflowError, "int too large to convert to float");
        return -1.0;
    }
    return ldexp(m, (int)e);
}

TalObject *TalLong_FromDouble(double d) {
    /* Exactly representable range of int64 first: truncation by the cast. */
    if (d > -9223372036854775808.0 && d < 9223372036854775808.0) return from_int64((int64_t)d);
    if (isinf(d)) {
        TalErr_SetString(TalExc_OverflowError, "cannot convert float infinity to integer");
        return nullptr;
    }
    if (isnan(d)) {
        TalErr_SetString(TalExc_ValueError, "cannot convert float NaN to integer");
        return nullptr;
    }
    int expo;
    double frac = frexp(fabs(d), &expo); /* |d| = frac * 2**expo, expo > 63 */
    const Tal_ssize_t n = (expo - 1) / SHIFT + 1;
    TalLongObject *v = alloc(n);
    if (v == nullptr) return nullptr;
    frac = ldexp(frac, (expo - 1) % SHIFT + 1);
    for (Tal_ssize_t i = n - 1; i >= 0; i--) {
        tal_digit bits = (tal_digit)frac;
        v->ob_digit[i] = bits;
        frac = ldexp(frac - (double)bits, SHIFT);
    }
    return (TalObject *)with_sign(v, d < 0);
}

namespace {

/* a / b correctly rounded: the quotient is computed with two or three
   guard bits (fewer significant bits in the subnormal range) and a sticky
   bit for the remainder, then rounded half to even. */
TalObject *long_true_divide(TalObject *v, TalObject *w) {
    if (!TalLong_Check(v) || !TalLong_Check(w)) Tal_RETURN_NOTIMPLEMENTED;
    TalLongObject *a = as_long(v), *b = as_long(w);
    if (is_zero(b)) {
        TalErr_SetString(TalExc_ZeroDivisionError, "division by zero");
        return nullptr;
    }
    const bool negate = is_negative(a) != is_negative(b);
    if (is_zero(a)) return TalFloat_FromDouble(negate ? -0.0 : 0.0);
    const int64_t abits = numbits(a), bbits = numbits(b);
    if (abits <= DBL_MANT_DIG && bbits <= DBL_MANT_DIG) {
        bool sticky;
        double x = (double)top_bits(a, 0, &sticky), y = (double)top_bits(b, 0, &sticky);
        return TalFloat_FromDouble(negate ? -(x / y) : x / y);
    }
    const int64_t diff = abits - bbits; /* 2**(diff-1) < a/b < 2**(diff+1) */
    if (diff > DBL_MAX_EXP) goto overflow;
    if (diff < DBL_MIN_EXP - DBL_MANT_DIG - 1) return TalFloat_FromDouble(negate ? -0.0 : 0.0);
    {
        const int64_t shift = Tal_MAX(diff, (int64_t)DBL_MIN_EXP) - DBL_MANT_DIG - 2;
        bool inexact = false;
        LongRef absa(from_digits(a->ob_digit, ndigits(a), 1)), absb(from_digits(b->ob_digit, ndigits(b), 1));
        if (!absa || !absb) return nullptr;
        LongRef x;
        if (shift >= 0) {
            /* Bits shifted out of a only make the quotient inexact. */
            inexact = low_bits_set(absa.get(), shift);
            x.reset(rshift(absa.get(), shift));
            if (!x) return nullptr;
        } else {
            x.reset(lshift(absa.get(), -shift));
            if (!x) return nullptr;
        }
        TalLongObject *q, *r;
        if (long_divrem(x.get(), absb.get(), &q, &r) < 0) return nullptr;
        LongRef qref(q), rref(r);
        inexact = inexact || !is_zero(r);
        bool unused;
        uint64_t qv = top_bits(q, 0, &unused);
        const int qbits = bit_length64(qv);
        const int extra = (int)(Tal_MAX((int64_t)qbits, DBL_MIN_EXP - shift) - DBL_MANT_DIG);
        qv = round_half_even(qv, extra, inexact);
        const int64_t exponent = shift + extra;
        if (exponent + bit_length64(qv) > DBL_MAX_EXP) goto overflow;
        double result = ldexp((double)qv, (int)exponent);
        return TalFloat_FromDouble(negate ? -result : result);
    }
overflow:
    TalErr_SetString(TalExc_OverflowError, "integer division result too large for a float");
    return nullptr;
}

}  // namespace

/* ---- the number protocol ----------------------------------------------- */

namespace {

#define CHECK_BINOP(a, b) \
    if (!TalLong_Check(a) || !TalLong_Check(b)) Tal_RETURN_NOTIMPLEMENTED

TalObject *long_add(TalObject *a, TalObject *b) {
    CHECK_BINOP(a, b);
    return add(as_long(a), as_long(b));
}
TalObject *long_sub(TalObject *a, TalObject *b) {
    CHECK_BINOP(a, b);
    return sub(as_long(a), as_long(b));
}
TalObject *long_mul(TalObject *a, TalObject *b) {
    CHECK_BINOP(a, b);
    return mul(as_long(a), as_long(b));
}

TalObject *long_floor_div(TalObject *a, TalObject *b) {
    CHECK_BINOP(a, b);
    TalLongObject *q;
    return divmod(as_long(a), as_long(b), &q, nullptr) < 0 ? nullptr : (TalObject *)q;
}

TalObject *long_mod(TalObject *a, TalObject *b) {
    CHECK_BINOP(a, b);
    TalLongObject *r;
    return divmod(as_long(a), as_long(b), nullptr, &r) < 0 ? nullptr : (TalObject *)r;
}

TalObject *long_divmod(TalObject *a, TalObject *b) {
    CHECK_BINOP(a, b);
    TalLongObject *q, *r;
    if (divmod(as_long(a), as_long(b), &q, &r) < 0) return nullptr;
    TalObject *t = TalTuple_New(2);
    if (t == nullptr) {
        Tal_DECREF(q);
        Tal_DECREF(r);
        return nullptr;
    }
    TalTuple_SET_ITEM(t, 0, (TalObject *)q);
    TalTuple_SET_ITEM(t, 1, (TalObject *)r);
    return t;
}

TalObject *long_neg(TalObject *v) { return neg(as_long(v)); }
TalObject *long_pos(TalObject *v) { return exact_copy(as_long(v)); }
TalObject *long_abs(TalObject *v) { return is_negative(as_long(v)) ? neg(as_long(v)) : exact_copy(as_long(v)); }
int long_bool(TalObject *v) { return !is_zero(as_long(v)); }

/* ~x == -(x + 1) */
TalObject *long_invert(TalObject *v) {
    TalLongObject *a = as_long(v);
    if (is_compact(a)) return from_int64(~compact_value(a));
    LongRef t(add(a, as_long(small_int(1))));
    if (!t) return nullptr;
    flip_sign(t.get());
    return (TalObject *)t.release();
}

/* The shift count as an int64; a count beyond the int64 range comes back
   as INT64_MAX, which every shift treats as "too large". */
bool shift_count(TalObject *b, int64_t *count) {
    TalLongObject *n = as_long(b);
    if (is_negative(n)) {
        TalErr_SetString(TalExc_ValueError, "negative shift count");
        return false;
    }
    uint64_t m;
    *count = (to_uint64(n, &m) && m <= (uint64_t)INT64_MAX) ? (int64_t)m : INT64_MAX;
    return true;
}

TalObject *long_lshift(TalObject *a, TalObject *b) {
    CHECK_BINOP(a, b);
    int64_t count;
    if (!shift_count(b, &count)) return nullptr;
    return lshift(as_long(a), count);
}

TalObject *long_rshift(TalObject *a, TalObject *b) {
    CHECK_BINOP(a, b);
    int64_t count;
    if (!shift_count(b, &count)) return nullptr;
    return rshift(as_long(a), count);
}

/* & | ^ on the infinite two's complement forms: negative operands are
   complemented digit by digit on the fly, and a negative result is turned
   back into a magnitude the same way. */
TalObject *long_bitwise(TalObject *va, char op, TalObject *vb) {
    const TalLongObject *a = as_long(va), *b = as_long(vb);
    if (is_compact(a) && is_compact(b)) {
        int64_t x = compact_value(a), y = compact_value(b);
        return from_int64(op == '&' ? (x & y) : op == '|' ? (x | y) : (x ^ y));
    }
    const bool nega = is_negative(a), negb = is_negative(b);
    const bool negz = op == '&' ? (nega && negb) : op == '|' ? (nega || negb) : (nega != negb);
    const Tal_ssize_t na = ndigits(a), nb = ndigits(b);
    /* A non-negative operand bounds the size of & (and so of the result). */
    Tal_ssize_t n = Tal_MAX(na, nb) + 1;
    if (op == '&' && !nega) n = Tal_MIN(n, na);
    if (op == '&' && !negb) n = Tal_MIN(n, nb);
    TalLongObject *z = alloc(n);
    if (z == nullptr) return nullptr;
    tal_digit ca = 1, cb = 1, cz = 1;
    for (Tal_ssize_t i = 0; i < n; i++) {
        tal_digit da = i < na ? a->ob_digit[i] : 0, db = i < nb ? b->ob_digit[i] : 0;
        if (nega) {
            da = (da ^ MASK) + ca;
            ca = da >> SHIFT;
            da &= MASK;
        }
        if (negb) {
            db = (db ^ MASK) + cb;
            cb = db >> SHIFT;
            db &= MASK;
        }
        tal_digit dz = op == '&' ? (da & db) : op == '|' ? (da | db) : (da ^ db);
        if (negz) {
            dz = (dz ^ MASK) + cz;
            cz = dz >> SHIFT;
            dz &= MASK;
        }
        z->ob_digit[i] = dz;
    }
    return maybe_small(with_sign(normalize(z), negz));
}

TalObject *long_and(TalObject *a, TalObject *b) {
    CHECK_BINOP(a, b);
    return long_bitwise(a, '&', b);
}
TalObject *long_or(TalObject *a, TalObject *b) {
    CHECK_BINOP(a, b);
    return long_bitwise(a, '|', b);
}
TalObject *long_xor(TalObject *a, TalObject *b) {
    CHECK_BINOP(a, b);
    return long_bitwise(a, '^', b);
}

TalObject *long_to_exact(TalObject *v) { return exact_copy(as_long(v)); }

TalObject *long_float(TalObject *v) {
    double d = TalLong_AsDouble(v);
    if (d == -1.0 && TalErr_Occurred()) return nullptr;
    return TalFloat_FromDouble(d);
}

#undef CHECK_BINOP

}  // namespace

/* The slot table names only the slots it fills; the others are zero. */
TalNumberMethods tallong::number_methods = {
    .nb_add = long_add,
    .nb_subtract = long_sub,
    .nb_multiply = long_mul,
    .nb_remainder = long_mod,
    .nb_divmod = long_divmod,
    .nb_power = long_pow,
    .nb_negative = long_neg,
    .nb_positive = long_pos,
    .nb_absolute = long_abs,
    .nb_bool = long_bool,
    .nb_invert = long_invert,
    .nb_lshift = long_lshift,
    .nb_rshift = long_rshift,
    .nb_and = long_and,
    .nb_xor = long_xor,
    .nb_or = long_or,
    .nb_int = long_to_exact,
    .nb_float = long_float,
    .nb_floor_divide = long_floor_div,
    .nb_true_divide = long_true_divide,
    .nb_index = long_to_exact,
};

/* ---- greatest common divisor ------------------------------------------- */

namespace {

uint64_t gcd64(uint64_t x, uint64_t y) {
    while (y != 0) {
        uint64_t t = x % y;
        x = y;
        y = t;
    }
    return x;
}

/* z = A*x + B*y over n digits for signed single-word cofactors, where the
   result is known to be non-negative and below 2**(30 n). */
void lin_comb(tal_digit *z, const tal_digit *x, const tal_digit *y, Tal_ssize_t n, int64_t A, int64_t B) {
    __int128 carry = 0;
    for (Tal_ssize_t i = 0; i < n; i++) {
        carry += (__int128)A * x[i] + (__int128)B * y[i];
        z[i] = (tal_digit)((uint64_t)carry & MASK);
        carry >>= SHIFT;
    }
}

/* gcd of two magnitudes (a >= b > 0) by Lehmer's method: while b is large,
   run Euclid's algorithm on the leading 62 bits of a and b as long as the
   quotients provably agree with those of the full numbers, then apply the
   accumulated cofactors to the full numbers in one pass. */
TalObject *gcd_lehmer(TalLongObject *a0, TalLongObject *b0) {
    const Tal_ssize_t cap = ndigits(a0);
    DigitBuf abuf(cap), bbuf(cap), tbuf(cap);
    if (!abuf.ok() || !bbuf.ok() || !tbuf.ok()) return nullptr;
    tal_digit *a = abuf.get(), *b = bbuf.get(), *t = tbuf.get();
    Tal_ssize_t na = ndigits(a0), nb = ndigits(b0);
    memcpy(a, a0->ob_digit, (size_t)na * sizeof(tal_digit));
    memcpy(b, b0->ob_digit, (size_t)nb * sizeof(tal_digit));
    memset(b + nb, 0, (size_t)(cap - nb) * sizeof(tal_digit));
    auto bits = [](const tal_digit *d, Tal_ssize_t n) {
        return n == 0 ? 0 : (int64_t)(n - 1) * SHIFT + bit_length32(d[n - 1]);
    };
    while (bits(b, nb) > 64) {
        /* x and y: a and b shifted right by the same k, x below 2**62. */
        const int64_t k = bits(a, na) - 62;
        const Tal_ssize_t di = (Tal_ssize_t)(k / SHIFT);
        const int bi = (int)(k % SHIFT);
        unsigned __int128 ax = 0, by = 0;
        for (Tal_ssize_t i = na - 1; i >= di; i--) {
            ax = (ax << SHIFT) | a[i];
            by = (by << SHIFT) | b[i];
        }
        __int128 x = (__int128)(ax >> bi), y = (__int128)(by >> bi);
        __int128 A = 1, B = 0, C = 0, D = 1;
        while (y + C != 0 && y + D != 0) {
            __int128 q = (x + A) / (y + C);
            if (q != (x + B) / (y + D)) break;
            __int128 T = A - q * C;
            A = C;
            C = T;
            T = B - q * D;
            B = D;
            D = T;
            T = x - q * y;
            x = y;
            y = T;
        }
        if (B == 0) {
            /* No quotient could be trusted: one full division step. */
            TalLongObject *q = alloc(na - nb + 1);
            if (q == nullptr) return nullptr;
            bool ok = mag_divrem(q->ob_digit, t, a, na, b, nb);
            Tal_DECREF(q);
            if (!ok) return nullptr;
            tal_digit *old_a = a;
            a = b;
            b = t;
            t = old_a;
            na = nb;
            nb = strip(b, nb);
        } else {
            lin_comb(t, a, b, na, (int64_t)A, (int64_t)B);
            lin_comb(b, a, b, na, (int64_t)C, (int64_t)D);
            std::swap(a, t);
            na = strip(a, na);
            nb = strip(b, na);
        }
        memset(b + nb, 0, (size_t)(cap - nb) * sizeof(tal_digit));
    }
    /* b fits in 64 bits: finish with a mod b and machine words. */
    uint64_t y = 0;
    for (Tal_ssize_t i = nb - 1; i >= 0; i--) y = (y << SHIFT) | b[i];
    if (y == 0) return from_digits(a, na, 1);
    unsigned __int128 r = 0;
    for (Tal_ssize_t i = na - 1; i >= 0; i--) r = ((r << SHIFT) | a[i]) % y;
    return from_uint64(gcd64(y, (uint64_t)r));
}

}  // namespace

TalObject *_TalLong_GCD(TalObject *aarg, TalObject *barg) {
    TalLongObject *a = as_long(aarg), *b = as_long(barg);
    uint64_t x, y;
    if (to_uint64(a, &x) && to_uint64(b, &y)) return from_uint64(gcd64(x, y));
    if (mag_cmp(a->ob_digit, ndigits(a), b->ob_digit, ndigits(b)) < 0) std::swap(a, b);
    if (is_zero(b)) return from_digits(a->ob_digit, ndigits(a), 1);
    return gcd_lehmer(a, b);
}

/* ---- entry points for modules ------------------------------------------ */

TalObject *_TalLong_Add(TalLongObject *a, TalLongObject *b) { return add(a, b); }
TalObject *_TalLong_Subtract(TalLongObject *a, TalLongObject *b) { return sub(a, b); }
TalObject *_TalLong_Multiply(TalLongObject *a, TalLongObject *b) { return mul(a, b); }

TalObject *_TalLong_Lshift(TalObject *a, int64_t shift) {
    if (shift < 0) {
        TalErr_SetString(TalExc_ValueError, "negative shift count");
        return nullptr;
    }
    return lshift(as_long(a), shift);
}

TalObject *_TalLong_Rshift(TalObject *a, int64_t shift) {
    if (shift < 0) {
        TalErr_SetString(TalExc_ValueError, "negative shift count");
        return nullptr;
    }
    return rshift(as_long(a), shift);
}

/* (q, r) with q = a / b rounded half to even and r = a - q*b. */
TalObject *_TalLong_DivmodNear(TalObject *aarg, TalObject *barg) {
    if (!TalLong_Check(aarg) || !TalLong_Check(barg)) {
        TalErr_SetString(TalExc_TypeError, "non-integer arguments in division");
        return nullptr;
    }
    TalLongObject *a = as_long(aarg), *b = as_long(barg);
    TalLongObject *q, *r;
    if (divmod(a, b, &q, &r) < 0) return nullptr;
    LongRef qref(q), rref(r);
    /* Round up when 2r > b (b > 0) or 2r < b (b < 0), or when exactly half
       and q is odd; the floor remainder has b's sign, so compare
       magnitudes. */
    LongRef twice(lshift(r, 1));
    if (!twice) return nullptr;
    int c = mag_cmp(twice.get()->ob_digit, ndigits(twice.get()), b->ob_digit, ndigits(b));
    bool q_odd = !is_zero(q) && (q->ob_digit[0] & 1);
    if (!is_zero(r) && (c > 0 || (c == 0 && q_odd))) {
        qref.reset(add(q, as_long(small_int(1))));
        if (!qref) return nullptr;
        rref.reset(sub(r, b));
        if (!rref) return nullptr;
    }
    TalObject *t = TalTuple_New(2);
    if (t == nullptr) return nullptr;
    TalTuple_SET_ITEM(t, 0, (TalObject *)qref.release());
    TalTuple_SET_ITEM(t, 1, (TalObject *)rref.release());
    return t;
}

/* Self-check of the rounding division on a table of known cases: 1 when
   all agree, 0 when one does not, -1 with an exception on failure. */
int _TalLong_DivmodNear_Check(void) {
    static const int64_t cases[][4] = {
        {7, 2, 4, -1}, {5, 2, 2, 1},   {-5, 2, -2, -1}, {-7, 2, -4, 1}, {6, 4, 2, -2},
        {10, 4, 2, 2}, {9, -2, -4, 1}, {1, 3, 0, 1},    {2, 3, 1, -1},  {0, 5, 0, 0},
    };
    for (const auto &c : cases) {
        LongRef a(from_int64(c[0])), b(from_int64(c[1]));
        if (!a || !b) return -1;
        TalObject *qr = _TalLong_DivmodNear((TalObject *)a.get(), (TalObject *)b.get());
        if (qr == nullptr) return -1;
        bool ok = compact_value(as_long(TalTuple_GET_ITEM(qr, 0))) == c[2] &&
                  compact_value(as_long(TalTuple_GET_ITEM(qr, 1))) == c[3];
        Tal_DECREF(qr);
        if (!ok) return 0;
    }
    return 1;
}
