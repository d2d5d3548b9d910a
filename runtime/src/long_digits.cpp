/* Digit-level arithmetic of the int type: magnitudes as arrays of digits,
   least significant first. Addition, subtraction and multiplication are
   written once for any radix below 2**32 (the int's base 2**30, and the
   powers of ten and other radixes the text conversions use); Karatsuba
   multiplication takes over above a size threshold. Division is Knuth's
   long division in base 2**30. Part of the runtime library. */
#include "internal/long_impl.h"

#include <utility>

namespace tallong {

/* Below these sizes (in digits of the shorter operand) the schoolbook
   methods win. Squaring is cheaper, so its threshold is higher. */
constexpr Tal_ssize_t KARATSUBA_CUTOFF = 70;
constexpr Tal_ssize_t KARATSUBA_SQUARE_CUTOFF = 2 * KARATSUBA_CUTOFF;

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

/* Knuth's algorithm D: normalise so that the divisor's top digit has its
   high bit set, then estimate each quotient digit from the top two digits
   of the running remainder, correcting at most twice, with a final add-back
   in the rare case the estimate was still one too large. */
bool mag_divrem(tal_digit *q, tal_digit *r, const tal_digit *a, Tal_ssize_t na, const tal_digit *b,
                Tal_ssize_t nb) {
    DigitBuf ubuf(na + 1), vbuf(nb);
    if (!ubuf.ok() || !vbuf.ok()) return false;
    tal_digit *u = ubuf.get(), *v = vbuf.get();
    const int d = SHIFT - bit_length32(b[nb - 1]);
    mag_lshift(v, b, nb, d);
    u[na] = mag_lshift(u, a, na, d);
    const tal_twodigits vtop = v[nb - 1], vnext = v[nb - 2];

    for (Tal_ssize_t j = na - nb; j >= 0; j--) {
        tal_digit *uj = u + j;
        tal_twodigits top = ((tal_twodigits)uj[nb] << SHIFT) | uj[nb - 1];
        tal_twodigits qhat = top / vtop;
        tal_twodigits rhat = top - qhat * vtop;
        while (qhat >= BASE || qhat * vnext > ((rhat << SHIFT) | uj[nb - 2])) {
            qhat--;
            rhat += vtop;
            if (rhat >= BASE) break;
        }
        tal_stwodigits borrow = 0;
        tal_twodigits carry = 0;
        for (Tal_ssize_t i = 0; i < nb; i++) {
            carry += qhat * v[i];
            tal_stwodigits t = (tal_stwodigits)uj[i] - (tal_stwodigits)(carry & MASK) + borrow;
            uj[i] = (tal_digit)(t & MASK);
            borrow = t >> SHIFT;
            carry >>= SHIFT;
        }
        tal_stwodigits t = (tal_stwodigits)uj[nb] - (tal_stwodigits)carry + borrow;
        uj[nb] = (tal_digit)(t & MASK);
        if (t < 0) {
            qhat--;
            tal_twodigits c = 0;
            for (Tal_ssize_t i = 0; i < nb; i++) {
                c += (tal_twodigits)uj[i] + v[i];
                uj[i] = (tal_digit)(c & MASK);
                c >>= SHIFT;
            }
            uj[nb] = (tal_digit)((uj[nb] + c) & MASK);
        }
        q[j] = (tal_digit)qhat;
    }
    mag_rshift(r, u, nb, d);
    return true;
}

}  // namespace tallong
