/* Digit-level arithmetic of the int type: magnitudes as arrays of digits,
   least significant first. Addition, subtraction and multiplication are
   written once for any radix below 2**32 (the int's base 2**30, and the
   powers of ten and other radixes the text conversions use); Karatsuba
   multiplication takes over above a size threshold and a number-theoretic
   transform (long_transform.cpp) far above it. Division is Knuth's
   long division in base 2**30, recursive above a size threshold. Part of
   the runtime library. */
#include "internal/long_impl.h"

#include <utility>

namespace tallong {

/* Below these sizes (in digits of the shorter operand) the schoolbook
   methods win. Squaring is cheaper, so its threshold is higher. */
constexpr Tal_ssize_t KARATSUBA_CUTOFF = 70;
constexpr Tal_ssize_t KARATSUBA_SQUARE_CUTOFF = 2 * KARATSUBA_CUTOFF;
/* From this size of the shorter operand on, the transform wins. */
constexpr Tal_ssize_t TRANSFORM_CUTOFF = 1500;

DigitBuf::DigitBuf(Tal_ssize_t n) : p_(nullptr) {
    if (n < 1) n = 1;
    if (n <= TAL_SSIZE_T_MAX / (Tal_ssize_t)sizeof(tal_digit)) {
        p_ = (tal_digit *)TalMem_Malloc((size_t)n * sizeof(tal_digit));
    }
    if (p_ == nullptr) TalErr_NoMemory();
}

DigitBuf::~DigitBuf() { TalMem_Free(p_); }

int mag_cmp(const tal_digit *a, Tal_ssize_t na, const tal_digit *b, Tal_ssize_t nb) {
    if (na != nb) return na < nb ? -1 : 1;
    for (Tal_ssize_t i = na - 1; i >= 0; i--) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

template <class R>
tal_digit mag_add(const R &r, tal_digit *z, const tal_digit *a, Tal_ssize_t na, const tal_digit *b,
                  Tal_ssize_t nb) {
    tal_digit carry = 0;
    Tal_ssize_t i = 0;
    for (; i < nb; i++) {
        tal_twodigits s = (tal_twodigits)a[i] + b[i] + carry;
        carry = s >= r.base;
        z[i] = (tal_digit)(carry ? s - r.base : s);
    }
    for (; i < na; i++) {
        tal_twodigits s = (tal_twodigits)a[i] + carry;
        carry = s >= r.base;
        z[i] = (tal_digit)(carry ? s - r.base : s);
    }
    return carry;
}

template <class R>
tal_digit mag_sub(const R &r, tal_digit *z, const tal_digit *a, Tal_ssize_t na, const tal_digit *b,
                  Tal_ssize_t nb) {
    tal_digit borrow = 0;
    Tal_ssize_t i = 0;
    for (; i < nb; i++) {
        tal_stwodigits s = (tal_stwodigits)a[i] - b[i] - borrow;
        borrow = s < 0;
        z[i] = (tal_digit)(borrow ? s + (tal_stwodigits)r.base : s);
    }
    for (; i < na; i++) {
        tal_stwodigits s = (tal_stwodigits)a[i] - borrow;
        borrow = s < 0;
        z[i] = (tal_digit)(borrow ? s + (tal_stwodigits)r.base : s);
    }
    return borrow;
}

/* z = a * b, z of na + nb digits. Every partial sum stays below base**2,
   so the 64-bit accumulator never overflows for a radix below 2**32. */
template <class R>
static void school_mul(const R &r, tal_digit *z, const tal_digit *a, Tal_ssize_t na, const tal_digit *b,
                       Tal_ssize_t nb) {
    memset(z, 0, (size_t)(na + nb) * sizeof(tal_digit));
    for (Tal_ssize_t i = 0; i < na; i++) {
        tal_twodigits f = a[i];
        if (f == 0) continue;
        tal_digit *pz = z + i;
        tal_twodigits carry = 0;
        for (Tal_ssize_t j = 0; j < nb; j++) {
            carry += pz[j] + f * b[j];
            pz[j] = r.lo(carry);
            carry = r.hi(carry);
        }
        pz[nb] = (tal_digit)carry;
    }
}

/* z = a * a: the products below the diagonal once, doubled, plus the
   squares on the diagonal. */
template <class R> static void school_sqr(const R &r, tal_digit *z, const tal_digit *a, Tal_ssize_t n) {
    memset(z, 0, (size_t)(2 * n) * sizeof(tal_digit));
    for (Tal_ssize_t i = 0; i < n; i++) {
        tal_twodigits f = a[i];
        if (f == 0) continue;
        tal_digit *pz = z + 2 * i + 1;
        tal_twodigits carry = 0;
        for (Tal_ssize_t j = i + 1; j < n; j++) {
            carry += *pz + f * a[j];
            *pz++ = r.lo(carry);
            carry = r.hi(carry);
        }
        z[i + n] = (tal_digit)carry;
    }
    tal_twodigits carry = 0;
    for (Tal_ssize_t i = 0; i < n; i++) {
        carry += 2 * (tal_twodigits)z[2 * i] + (tal_twodigits)a[i] * a[i];
        z[2 * i] = r.lo(carry);
        carry = r.hi(carry);
        carry += 2 * (tal_twodigits)z[2 * i + 1];
        z[2 * i + 1] = r.lo(carry);
        carry = r.hi(carry);
    }
}

/* out = x + y for any lengths; out has max(nx, ny) + 1 digits, returned. */
template <class R>
static Tal_ssize_t sum_into(const R &r, tal_digit *out, const tal_digit *x, Tal_ssize_t nx, const tal_digit *y,
                            Tal_ssize_t ny) {
    if (nx < ny) {
        std::swap(x, y);
        std::swap(nx, ny);
    }
    out[nx] = mag_add(r, out, x, nx, y, ny);
    return nx + 1;
}

template <class R>
static bool kmul(const R &r, tal_digit *z, const tal_digit *a, Tal_ssize_t na, const tal_digit *b, Tal_ssize_t nb);

/* a much shorter than b: multiply b in slices as long as a. */
template <class R>
static bool kmul_lopsided(const R &r, tal_digit *z, const tal_digit *a, Tal_ssize_t na, const tal_digit *b,
                          Tal_ssize_t nb) {
    memset(z, 0, (size_t)(na + nb) * sizeof(tal_digit));
    DigitBuf prod(2 * na);
    if (!prod.ok()) return false;
    for (Tal_ssize_t off = 0; off < nb;) {
        Tal_ssize_t nc = Tal_MIN(na, nb - off);
        if (!kmul(r, prod.get(), a, na, b + off, nc)) return false;
        /* z[0 .. off + na + nc) now holds a partial product that fits, so
           no carry leaves the slice. */
        mag_add(r, z + off, z + off, na + nc, prod.get(), na + nc);
        off += nc;
    }
    return true;
}

template <class R>
static bool kmul(const R &r, tal_digit *z, const tal_digit *a, Tal_ssize_t na, const tal_digit *b,
                 Tal_ssize_t nb) {
    if (na > nb) {
        std::swap(a, b);
        std::swap(na, nb);
    }
    if (na >= TRANSFORM_CUTOFF) return mag_mul_transform(r, z, a, na, b, nb);
    const bool square = a == b && na == nb;
    if (na <= (square ? KARATSUBA_SQUARE_CUTOFF : KARATSUBA_CUTOFF)) {
        if (na == 0) {
            memset(z, 0, (size_t)nb * sizeof(tal_digit));
        } else if (square) {
            school_sqr(r, z, a, na);
        } else {
            school_mul(r, z, a, na, b, nb);
        }
        return true;
    }
    if (2 * na <= nb) return kmul_lopsided(r, z, a, na, b, nb);

    /* a = ah*B**s + al, b = bh*B**s + bl with s = nb/2 < na. */
    const Tal_ssize_t s = nb >> 1;
    const tal_digit *al = a, *ah = a + s, *bl = b, *bh = b + s;
    const Tal_ssize_t nah = na - s, nbh = nb - s;
    if (!kmul(r, z, al, s, bl, s)) return false;
    if (!kmul(r, z + 2 * s, ah, nah, bh, nbh)) return false;

    /* The halves' sums have at most nbh + 1 digits each. */
    const Tal_ssize_t ns = nbh + 1;
    DigitBuf scratch(4 * ns);
    if (!scratch.ok()) return false;
    tal_digit *sa = scratch.get(), *sb = sa + ns, *mid = sb + ns;
    Tal_ssize_t la = sum_into(r, sa, al, s, ah, nah);
    Tal_ssize_t lb = la;
    if (square) {
        sb = sa;
    } else {
        lb = sum_into(r, sb, bl, s, bh, nbh);
    }
    if (!kmul(r, mid, sa, la, sb, lb)) return false;
    const Tal_ssize_t lm = la + lb;
    /* mid = (al + ah)(bl + bh) - al*bl - ah*bh = al*bh + ah*bl >= 0 */
    mag_sub(r, mid, mid, lm, z, 2 * s);
    mag_sub(r, mid, mid, lm, z + 2 * s, nah + nbh);
    mag_add(r, z + s, z + s, na + nb - s, mid, strip(mid, lm));
    return true;
}

template <class R>
bool mag_mul(const R &r, tal_digit *z, const tal_digit *a, Tal_ssize_t na, const tal_digit *b, Tal_ssize_t nb) {
    return kmul(r, z, a, na, b, nb);
}

template tal_digit mag_add<Radix2>(const Radix2 &, tal_digit *, const tal_digit *, Tal_ssize_t, const tal_digit *,
                                   Tal_ssize_t);
template tal_digit mag_add<Radix1e9>(const Radix1e9 &, tal_digit *, const tal_digit *, Tal_ssize_t,
                                     const tal_digit *, Tal_ssize_t);
template tal_digit mag_add<AnyRadix>(const AnyRadix &, tal_digit *, const tal_digit *, Tal_ssize_t,
                                     const tal_digit *, Tal_ssize_t);
template tal_digit mag_sub<Radix2>(const Radix2 &, tal_digit *, const tal_digit *, Tal_ssize_t, const tal_digit *,
                                   Tal_ssize_t);
template tal_digit mag_sub<Radix1e9>(const Radix1e9 &, tal_digit *, const tal_digit *, Tal_ssize_t,
                                     const tal_digit *, Tal_ssize_t);
template tal_digit mag_sub<AnyRadix>(const AnyRadix &, tal_digit *, const tal_digit *, Tal_ssize_t,
                                     const tal_digit *, Tal_ssize_t);
template bool mag_mul<Radix2>(const Radix2 &, tal_digit *, const tal_digit *, Tal_ssize_t, const tal_digit *,
                              Tal_ssize_t);
template bool mag_mul<Radix1e9>(const Radix1e9 &, tal_digit *, const tal_digit *, Tal_ssize_t, const tal_digit *,
                                Tal_ssize_t);
template bool mag_mul<AnyRadix>(const AnyRadix &, tal_digit *, const tal_digit *, Tal_ssize_t, const tal_digit *,
                                Tal_ssize_t);

tal_digit mag_mul1(tal_digit *z, const tal_digit *a, Tal_ssize_t n, tal_digit m, tal_digit add) {
    tal_twodigits carry = add;
    for (Tal_ssize_t i = 0; i < n; i++) {
        carry += (tal_twodigits)a[i] * m;
        z[i] = (tal_digit)(carry & MASK);
        carry >>= SHIFT;
    }
    return (tal_digit)carry;
}

tal_digit mag_divrem1(tal_digit *z, const tal_digit *a, Tal_ssize_t n, tal_digit d) {
    tal_twodigits rem = 0;
    for (Tal_ssize_t i = n - 1; i >= 0; i--) {
        rem = (rem << SHIFT) | a[i];
        tal_digit q = (tal_digit)(rem / d);
        z[i] = q;
        rem -= (tal_twodigits)q * d;
    }
    return (tal_digit)rem;
}

tal_digit mag_lshift(tal_digit *z, const tal_digit *a, Tal_ssize_t n, int s) {
    tal_twodigits acc = 0;
    for (Tal_ssize_t i = 0; i < n; i++) {
        acc |= (tal_twodigits)a[i] << s;
        z[i] = (tal_digit)(acc & MASK);
        acc >>= SHIFT;
    }
    return (tal_digit)acc;
}

tal_digit mag_rshift(tal_digit *z, const tal_digit *a, Tal_ssize_t n, int s) {
    const tal_digit low_mask = ((tal_digit)1 << s) - 1;
    tal_digit carry = 0;
    for (Tal_ssize_t i = n - 1; i >= 0; i--) {
        tal_twodigits acc = ((tal_twodigits)carry << SHIFT) | a[i];
        carry = a[i] & low_mask;
        z[i] = (tal_digit)((acc >> s) & MASK);
    }
    return carry;
}

/* ---- division ----------------------------------------------------------
   Long division (Knuth's algorithm D) below DIV_CUTOFF digits of divisor
   or quotient; above it, recursive division: the quotient's top half comes
   from dividing by the divisor's top half, is corrected by at most two,
   and the same again for the bottom half, so the work is a few
   multiplications of half the size. All steps work in place on a
   normalised dividend u (n + m digits) and divisor v (n digits, top bit
   set), with u < 2 * B**m * v: each writes the m low digits of the
   quotient to q, returns its top digit (0 or 1), and leaves the remainder
   in u[0 .. n) with the digits above it zero. */

constexpr Tal_ssize_t DIV_CUTOFF = 2 * KARATSUBA_CUTOFF;

static tal_digit school_divrem(tal_digit *q, tal_digit *u, Tal_ssize_t m, const tal_digit *v, Tal_ssize_t n) {
    tal_digit top = 0;
    if (mag_cmp(u + m, strip(u + m, n), v, n) >= 0) {
        mag_sub(Radix2{}, u + m, u + m, n, v, n);
        top = 1;
    }
    const tal_twodigits vtop = v[n - 1], vnext = v[n - 2];
    for (Tal_ssize_t j = m - 1; j >= 0; j--) {
        tal_digit *uj = u + j;
        tal_twodigits num = ((tal_twodigits)uj[n] << SHIFT) | uj[n - 1];
        tal_twodigits qhat = num / vtop;
        tal_twodigits rhat = num - qhat * vtop;
        while (qhat >= BASE || qhat * vnext > ((rhat << SHIFT) | uj[n - 2])) {
            qhat--;
            rhat += vtop;
            if (rhat >= BASE) break;
        }
        tal_stwodigits borrow = 0;
        tal_twodigits carry = 0;
        for (Tal_ssize_t i = 0; i < n; i++) {
            carry += qhat * v[i];
            tal_stwodigits t = (tal_stwodigits)uj[i] - (tal_stwodigits)(carry & MASK) + borrow;
            uj[i] = (tal_digit)(t & MASK);
            borrow = t >> SHIFT;
            carry >>= SHIFT;
        }
        tal_stwodigits t = (tal_stwodigits)uj[n] - (tal_stwodigits)carry + borrow;
        uj[n] = (tal_digit)(t & MASK);
        if (t < 0) {
            qhat--;
            uj[n] = (tal_digit)((uj[n] + mag_add(Radix2{}, uj, uj, n, v, n)) & MASK);
        }
        q[j] = (tal_digit)qhat;
    }
    return top;
}

/* Adds delta (+1 or -1) to the quotient digits q[0 .. m) and its top digit. */
static void quotient_step(tal_digit *q, Tal_ssize_t m, tal_digit &top, int delta) {
    for (Tal_ssize_t i = 0; i < m; i++) {
        if (delta > 0) {
            if (++q[i] < BASE) return;
            q[i] = 0;
        } else {
            if (q[i]-- > 0) return;
            q[i] = MASK;
        }
    }
    top = (tal_digit)(top + delta);
}

/* u[0 .. len) -= (qtop * B**nq + q) * w, with w of nw digits; while the
   result is negative, the quotient goes down by one and v is added back
   (twice at most). false with MemoryError. */
static bool subtract_and_correct(tal_digit *u, Tal_ssize_t len, tal_digit *q, Tal_ssize_t nq, tal_digit &qtop,
                                 const tal_digit *w, Tal_ssize_t nw, const tal_digit *v, Tal_ssize_t n) {
    const Tal_ssize_t nt = nq + nw + 1;
    DigitBuf tbuf(nt);
    if (!tbuf.ok()) return false;
    tal_digit *t = tbuf.get();
    if (!mag_mul(Radix2{}, t, q, nq, w, nw)) return false;
    t[nq + nw] = 0;
    if (qtop) mag_add(Radix2{}, t + nq, t + nq, nw + 1, w, nw);
    Tal_ssize_t lt = strip(t, nt);
    bool negative = mag_sub(Radix2{}, u, u, len, t, lt) != 0;
    while (negative) {
        quotient_step(q, nq, qtop, -1);
        negative = mag_add(Radix2{}, u, u, len, v, n) == 0;
    }
    return true;
}

static bool recursive_divrem(tal_digit *q, tal_digit *u, Tal_ssize_t m, const tal_digit *v, Tal_ssize_t n,
                             tal_digit &top) {
    if (m < DIV_CUTOFF || n < DIV_CUTOFF || m > n) {
        top = school_divrem(q, u, m, v, n);
        return true;
    }
    const Tal_ssize_t k = m / 2, h = m - k;
    /* Top half: u / B**2k by v / B**k, then take off the part of q1 * v
       that v's low k digits make. */
    tal_digit top1;
    if (!recursive_divrem(q + k, u + 2 * k, h, v + k, n - k, top1)) return false;
    if (!subtract_and_correct(u + k, n + m - k, q + k, h, top1, v, k, v, n)) return false;
    /* Bottom half: the same with what is left, now below B**k * v. */
    tal_digit top0;
    if (!recursive_divrem(q, u + k, k, v + k, n - k, top0)) return false;
    if (!subtract_and_correct(u, n + 1, q, k, top0, v, k, v, n)) return false;
    if (top0) quotient_step(q + k, h, top1, +1);
    top = top1;
    return true;
}

/* q = a / b, r = a % b: b is shifted so that its top bit is set and a by
   as much (one digit longer); a quotient longer than b is taken in slices
   of b's length from the top, each below B**n * b by construction. */
bool mag_divrem(tal_digit *q, tal_digit *r, const tal_digit *a, Tal_ssize_t na, const tal_digit *b,
                Tal_ssize_t nb) {
    DigitBuf ubuf(na + 1), vbuf(nb);
    if (!ubuf.ok() || !vbuf.ok()) return false;
    tal_digit *u = ubuf.get(), *v = vbuf.get();
    const int d = SHIFT - bit_length32(b[nb - 1]);
    mag_lshift(v, b, nb, d);
    u[na] = mag_lshift(u, a, na, d);
    Tal_ssize_t m = na - nb + 1;
    while (m > nb) {
        Tal_ssize_t off = m - nb;
        tal_digit top;
        if (!recursive_divrem(q + off, u + off, nb, v, nb, top)) return false;
        m = off;
    }
    tal_digit top;
    if (m >= DIV_CUTOFF && m < nb) {
        /* A quotient shorter than the divisor: the divisor's top m digits
           give it to within a few units, and its low digits only correct it. */
        const Tal_ssize_t t = nb - m;
        if (!recursive_divrem(q, u + t, m, v + t, m, top)) return false;
        if (!subtract_and_correct(u, nb + m, q, m, top, v, t, v, nb)) return false;
    } else if (!recursive_divrem(q, u, m, v, nb, top)) {
        return false;
    }
    mag_rshift(r, u, nb, d);
    return true;
}

}  // namespace tallong
