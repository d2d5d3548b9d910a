/* Transform multiplication of the int type's magnitudes, for operands far
   above the Karatsuba threshold: a number-theoretic transform modulo the
   prime P = 2**64 - 2**32 + 1, whose multiplicative group holds roots of
   unity of every power-of-two order up to 2**32.

   Digits (below 2**32 in any radix the int code uses) are split into
   16-bit halves, so each of the three convolutions below (high by high,
   low by low, and the mixed one) has terms below 2**33 * length, exact
   modulo P for any length this code accepts; the three are recombined and
   carried in the digits' own radix. Part of the runtime library. */
#include "internal/long_impl.h"

#include <utility>

namespace tallong {

namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

constexpr u64 P = 0xffffffff00000001ULL;
constexpr u64 EPS = 0xffffffffULL; /* 2**64 mod P */
constexpr u64 GENERATOR = 7;       /* a primitive root modulo P */

/* x mod P for any 128-bit x, using 2**64 = 2**32 - 1 and 2**96 = -1. */
inline u64 reduce(u128 x) {
    const u64 lo = (u64)x, hi = (u64)(x >> 64);
    const u64 hi_hi = hi >> 32, hi_lo = hi & EPS;
    u64 t0 = lo - hi_hi;
    if (lo < hi_hi) t0 -= EPS; /* borrowed 2**64: give back 2**64 - P */
    const u64 t1 = hi_lo * EPS;
    u64 r = t0 + t1;
    if (r < t1) r += EPS; /* carried 2**64 */
    return r >= P ? r - P : r;
}

inline u64 mul(u64 a, u64 b) { return reduce((u128)a * b); }
inline u64 add(u64 a, u64 b) {
    u64 r = a + b;
    if (r < a || r >= P) r -= P;
    return r;
}
inline u64 sub(u64 a, u64 b) { return a >= b ? a - b : a + (P - b); }

u64 power(u64 base, u64 e) {
    u64 r = 1;
    for (; e; e >>= 1) {
        if (e & 1) r = mul(r, base);
        base = mul(base, base);
    }
    return r;
}

/* The powers w**k, k < n/2, of a root of unity w of order n (its inverse
   when invert is set). */
void root_table(u64 *table, Tal_ssize_t n, bool invert) {
    const int log_n = __builtin_ctzll((u64)n);
    u64 w = power(GENERATOR, (P - 1) >> log_n);
    if (invert) w = power(w, P - 2);
    table[0] = 1;
    for (Tal_ssize_t k = 1; k < n / 2; k++) table[k] = mul(table[k - 1], w);
}

/* Forward transform, decimation in frequency: the result is left in
   bit-reversed order, which the pointwise products do not mind. */
void forward(u64 *x, Tal_ssize_t n, const u64 *roots) {
    for (Tal_ssize_t len = n, stride = 1; len >= 2; len >>= 1, stride <<= 1) {
        const Tal_ssize_t half = len >> 1;
        for (Tal_ssize_t start = 0; start < n; start += len) {
            u64 *lo = x + start, *hi = lo + half;
            for (Tal_ssize_t k = 0; k < half; k++) {
                const u64 u = lo[k], v = hi[k];
                lo[k] = add(u, v);
                hi[k] = mul(sub(u, v), roots[k * stride]);
            }
        }
    }
}

/* Inverse transform, decimation in time, from bit-reversed order back to
   natural order; the division by n is left to the caller. */
void inverse(u64 *x, Tal_ssize_t n, const u64 *roots) {
    for (Tal_ssize_t len = 2, stride = n >> 1; len <= n; len <<= 1, stride >>= 1) {
        const Tal_ssize_t half = len >> 1;
        for (Tal_ssize_t start = 0; start < n; start += len) {
            u64 *lo = x + start, *hi = lo + half;
            for (Tal_ssize_t k = 0; k < half; k++) {
                const u64 u = lo[k], v = mul(hi[k], roots[k * stride]);
                lo[k] = add(u, v);
                hi[k] = sub(u, v);
            }
        }
    }
}

/* The transformed high and low 16-bit halves of a's digits. */
void transform_halves(u64 *hi, u64 *lo, const tal_digit *a, Tal_ssize_t na, Tal_ssize_t n, const u64 *roots) {
    for (Tal_ssize_t i = 0; i < n; i++) {
        const tal_digit d = i < na ? a[i] : 0;
        hi[i] = d >> 16;
        lo[i] = d & 0xffff;
    }
    forward(hi, n, roots);
    forward(lo, n, roots);
}

}  // namespace

template <class R>
bool mag_mul_transform(const R &r, tal_digit *z, const tal_digit *a, Tal_ssize_t na, const tal_digit *b,
                       Tal_ssize_t nb) {
    Tal_ssize_t n = 2;
    while (n < na + nb) n <<= 1;
    const bool square = a == b && na == nb;
    if (n > ((Tal_ssize_t)1 << 30)) {
        TalErr_NoMemory();
        return false;
    }
    /* High and low halves of both operands (one operand when squaring), the
       mixed product in the second operand's high slot or a slot of its own,
       and the two root tables. */
    const Tal_ssize_t slots = square ? 3 : 4;
    u64 *buf = (u64 *)TalMem_Malloc((size_t)(slots + 1) * (size_t)n * sizeof(u64));
    if (buf == nullptr) {
        TalErr_NoMemory();
        return false;
    }
    u64 *ahi = buf, *alo = buf + n;
    u64 *bhi = square ? ahi : buf + 2 * n, *blo = square ? alo : buf + 3 * n;
    u64 *mixed = square ? buf + 2 * n : bhi;
    u64 *roots = buf + slots * n, *inverse_roots = roots + n / 2;
    root_table(roots, n, false);
    root_table(inverse_roots, n, true);
    transform_halves(ahi, alo, a, na, n, roots);
    if (!square) transform_halves(bhi, blo, b, nb, n, roots);
    const u64 scale = power((u64)n, P - 2); /* the inverse's division by n */
    for (Tal_ssize_t i = 0; i < n; i++) {
        const u64 hh = mul(ahi[i], bhi[i]), ll = mul(alo[i], blo[i]);
        mixed[i] = mul(add(mul(ahi[i], blo[i]), mul(alo[i], bhi[i])), scale);
        ahi[i] = mul(hh, scale);
        alo[i] = mul(ll, scale);
    }
    inverse(ahi, n, inverse_roots);
    inverse(alo, n, inverse_roots);
    inverse(mixed, n, inverse_roots);
    /* Each coefficient is hh * 2**32 + mixed * 2**16 + ll, below 2**96. */
    u128 carry = 0;
    for (Tal_ssize_t i = 0; i < na + nb; i++) {
        u128 acc = carry + ((u128)ahi[i] << 32) + ((u128)mixed[i] << 16) + alo[i];
        z[i] = (tal_digit)(acc % r.base);
        carry = acc / r.base;
    }
    TalMem_Free(buf);
    return true;
}

template bool mag_mul_transform<Radix2>(const Radix2 &, tal_digit *, const tal_digit *, Tal_ssize_t,
                                        const tal_digit *, Tal_ssize_t);
template bool mag_mul_transform<Radix1e9>(const Radix1e9 &, tal_digit *, const tal_digit *, Tal_ssize_t,
                                          const tal_digit *, Tal_ssize_t);
template bool mag_mul_transform<AnyRadix>(const AnyRadix &, tal_digit *, const tal_digit *, Tal_ssize_t,
                                          const tal_digit *, Tal_ssize_t);

}  // namespace tallong
