/* The exact integer functions of the native math module: isqrt,
   factorial, comb, perm, gcd and lcm. Values that fit 64 bits are computed
   in machine words from compile-time tables; larger ones split the work so
   that the runtime's big-int multiplications get balanced operands. Part
   of libtalvo3.14 (runtime/src/stdlib). */
#include "stdlib/math_impl.h"

#include <bit>
#include <climits>
#include <cstdint>

namespace {

/* ---- tables --------------------------------------------------------------- */

constexpr int kFactTableSize = 128;

// n! is held as odd * 2^trailing. An odd number has an inverse modulo 2^64, so math_comb_small and
// math_perm_small can divide factorials by multiplying, even where n! itself is far beyond 64
// bits.
struct FactorialTables {
    uint64_t odd[kFactTableSize];      /* odd part of n! modulo 2^64 */
    uint64_t inverted[kFactTableSize]; /* its inverse modulo 2^64 */
    uint8_t trailing[kFactTableSize];  /* exponent of 2 in n! */
};

constexpr uint64_t math_inverse_mod64(uint64_t a) {
    /* Newton's iteration; a * a == 1 (mod 8) gives 3 exact bits to start. */
    uint64_t x = a;
    // Each round doubles the number of correct low bits: 3, 6, 12, 24, 48, 96, so five rounds
    // cover all 64. It works for odd a only.
    for (int i = 0; i < 5; i++) x *= 2 - a * x;
    return x;
}

constexpr FactorialTables math_make_factorial_tables() {
    FactorialTables t{};
    t.odd[0] = 1;
    t.inverted[0] = 1;
    t.trailing[0] = 0;
    for (uint64_t n = 1; n < kFactTableSize; n++) {
        uint64_t v = n;
        uint8_t zeros = 0;
        // Strips the factors of two from n and counts them: 12 leaves v = 3 and zeros = 2. It ends
        // because n starts at 1.
        while ((v & 1) == 0) {
            v >>= 1;
            zeros++;
        }
        t.odd[n] = t.odd[n - 1] * v;
        t.inverted[n] = math_inverse_mod64(t.odd[n]);
        t.trailing[n] = (uint8_t)(t.trailing[n - 1] + zeros);
    }
    return t;
}

constexpr FactorialTables kFact = math_make_factorial_tables();
static_assert(kFact.odd[5] == 15 && kFact.trailing[4] == 3 && kFact.odd[7] * kFact.inverted[7] == 1);

constexpr uint64_t math_small_factorial(int n) { return n == 0 ? 1 : (uint64_t)n * math_small_factorial(n - 1); }

constexpr uint64_t kSmallFactorials[21] = {
    math_small_factorial(0),  math_small_factorial(1),  math_small_factorial(2),  math_small_factorial(3),
    math_small_factorial(4),  math_small_factorial(5),  math_small_factorial(6),  math_small_factorial(7),
    math_small_factorial(8),  math_small_factorial(9),  math_small_factorial(10), math_small_factorial(11),
    math_small_factorial(12), math_small_factorial(13), math_small_factorial(14), math_small_factorial(15),
    math_small_factorial(16), math_small_factorial(17), math_small_factorial(18), math_small_factorial(19),
    math_small_factorial(20),
};
static_assert(kSmallFactorials[20] == 2432902008176640000ULL);

/* Largest n <= 127 with C(n, k) < 2^64, by k (k >= 2). */
constexpr uint8_t kCombLimits1[35] = {
    0,  0,  127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 116, 105,
    97, 91, 86,  82,  78,  76,  74,  72,  71,  70,  69,  68,  68,  67,  67,  67,  67,
};

/* Largest n with C(n, k) * k < 2^64, by k (k >= 2). */
constexpr uint64_t kCombLimits2[14] = {
    0, UINT64_MAX, 4294967296ULL, 3329022, 102570, 13467, 3612, 1449, 746, 453, 308, 227, 178, 147,
};

/* Largest n with P(n, k) < 2^64, by k (k >= 2). */
constexpr uint64_t kPermLimits[21] = {
    0,  UINT64_MAX, 4294967296ULL, 2642246, 65537, 7133, 1627, 568, 259, 142, 88, 61, 45, 36, 30, 26, 24, 22, 21,
    20, 20,
};

/* Seeds of the square root: min(round(sqrt(256 t + 128)), 255) for a top
   byte t of 64..255. */
struct SqrtSeeds {
    // Indexed by t - 64.
    uint8_t seed[192];
};

constexpr SqrtSeeds math_make_sqrt_seeds() {
    SqrtSeeds s{};
    for (unsigned t = 64; t < 256; t++) {
        unsigned v = 256 * t + 128;
        unsigned r = 0;
        while ((r + 1) * (r + 1) <= v) r++;
        // The test is exact in integers: v > r^2 + r is the same as v > (r + 1/2)^2. For t = 64, v
        // = 16512 and r = 128; the remainder 128 is not above r, so the seed stays 128.
        if (v - r * r > r) r++; /* rounds to nearest: sqrt(v) >= r + 1/2 */
        // For t = 255 the rounded root is 256, which would not fit the byte.
        s.seed[t - 64] = (uint8_t)(r < 255 ? r : 255);
    }
    return s;
}

constexpr SqrtSeeds kSqrtSeeds = math_make_sqrt_seeds();

/* ---- build-time checks of the tables ------------------------------------ */

using u128 = unsigned __int128;
constexpr u128 kTwo64 = (u128)1 << 64;

/* C(n, k) for k <= n / 2, or any value >= 2^64 once it is known to be that
   large (the partial values C(n, i), i < k, only grow). */
constexpr u128 math_comb_capped(uint64_t n, uint64_t k) {
    u128 r = 1;
    // The division is exact, because C(n, i) * (n - i) equals C(n, i + 1) * (i + 1). The loop
    // stops once r reaches 2^64, so the 128-bit product of two values below 2^64 can't wrap.
    for (uint64_t i = 0; i < k && r < kTwo64; i++) r = r * (n - i) / (i + 1);
    return r;
}

/* P(n, k), or any value >= 2^64 once it is known to be that large. */
constexpr u128 math_perm_capped(uint64_t n, uint64_t k) {
    u128 r = 1;
    for (uint64_t i = 0; i < k && r < kTwo64; i++) r *= n - i;
    return r;
}

/* Each limit is the largest n for which its property holds: it holds at
   the limit and fails one above it (the properties are monotonic in n). */
constexpr bool math_limit_tables_hold() {
    if (kCombLimits1[0] != 0 || kCombLimits1[1] != 0) return false;
    for (uint64_t k = 2; k <= 34; k++) {
        uint64_t n = kCombLimits1[k];
        if (math_comb_capped(n, k) >= kTwo64) return false;
        // A limit of 127 is set by the size of the factorial tables and not by overflow, so there
        // is nothing to refute one above it.
        if (n < 127 && math_comb_capped(n + 1, k) < kTwo64) return false;
    }
    if (kCombLimits2[0] != 0 || kCombLimits2[1] != UINT64_MAX) return false;
    for (uint64_t k = 2; k <= 13; k++) {
        uint64_t n = kCombLimits2[k];
        if (math_comb_capped(n, k) * k >= kTwo64 || math_comb_capped(n + 1, k) * k < kTwo64) return false;
    }
    if (kPermLimits[0] != 0 || kPermLimits[1] != UINT64_MAX) return false;
    for (uint64_t k = 2; k <= 20; k++) {
        uint64_t n = kPermLimits[k];
        if (math_perm_capped(n, k) >= kTwo64 || math_perm_capped(n + 1, k) < kTwo64) return false;
    }
    return true;
}
static_assert(math_limit_tables_hold());

/* The odd parts times their powers of two give n! modulo 2^64, the
   inverses invert, and the exponent of 2 in n! is n - popcount(n). */
constexpr bool math_factorial_tables_hold() {
    constexpr uint8_t first_zeros[] = {0, 0, 1, 1, 3, 3, 4, 4};
    for (int n = 0; n < 8; n++) {
        if (kFact.trailing[n] != first_zeros[n]) return false;
    }
    // f wraps modulo 2^64 from 21! on, just as the table's odd parts do, so the two stay
    // comparable.
    uint64_t f = 1;
    for (uint64_t n = 0; n < kFactTableSize; n++) {
        if (n > 0) f *= n;
        if ((kFact.odd[n] & 1) == 0 || kFact.odd[n] * kFact.inverted[n] != 1) return false;
        if (kFact.trailing[n] != n - (uint64_t)std::popcount(n)) return false;
        // A shift by 64 or more is undefined, so larger exponents are not compared against f.
        if (kFact.trailing[n] < 64 && kFact.odd[n] << kFact.trailing[n] != f) return false;
        if (n <= 20 && kSmallFactorials[n] != f) return false;
    }
    return true;
}
static_assert(math_factorial_tables_hold());

/* Each seed s is sqrt(256 t + 128) rounded to nearest: (2s - 1)^2 < 4v <
   (2s + 1)^2, except that the top seeds are capped at 255. */
constexpr bool math_sqrt_seeds_hold() {
    for (unsigned t = 64; t < 256; t++) {
        // Scaling by four avoids halves: s - 1/2 < sqrt(v) becomes (2s - 1)^2 < 4v. In the capped
        // test below, 509 is 2 * 255 - 1.
        unsigned v4 = 4 * (256 * t + 128);
        unsigned s = kSqrtSeeds.seed[t - 64];
        bool nearest = (2 * s - 1) * (2 * s - 1) < v4 && v4 < (2 * s + 1) * (2 * s + 1);
        bool capped = s == 255 && v4 > 509 * 509;
        if (!nearest && !capped) return false;
    }
    return kSqrtSeeds.seed[0] == 128 && kSqrtSeeds.seed[191] == 255;
}
static_assert(math_sqrt_seeds_hold());

// Zero is handled apart because the builtin is undefined for it. A value of 5 gives 3.
int math_bit_length(uint64_t v) { return v == 0 ? 0 : 64 - __builtin_clzll(v); }

/* ---- small helpers over int objects ----------------------------------- */

/* a op b for int objects; releases a (and b when steal_b), keeps b
   otherwise. */
TalObject *math_steal_op(TalObject *(*op)(TalObject *, TalObject *), TalObject *a, TalObject *b, bool steal_b) {
    // A null operand means an earlier step failed with its exception set. Passing it on lets
    // callers nest these operations and check just the final result. With steal_b false, b stays
    // the caller's on this path too.
    if (a == nullptr || b == nullptr) {
        Tal_XDECREF(a);
        if (steal_b) Tal_XDECREF(b);
        return nullptr;
    }
    TalObject *r = op(a, b);
    Tal_DECREF(a);
    if (steal_b) Tal_DECREF(b);
    return r;
}

// Consumes both operands, also on failure, so callers must not release them afterwards.
TalObject *math_mul(TalObject *a, TalObject *b) { return math_steal_op(TalNumber_Multiply, a, b, true); }
TalObject *math_floordiv(TalObject *a, TalObject *b) { return math_steal_op(TalNumber_FloorDivide, a, b, true); }

/* ---- isqrt ----------------------------------------------------------------- */

constexpr uint32_t math_approx_isqrt64(uint64_t m) {
    // m must be at least 2^62, or the seed index would fall below zero.
    uint32_t u = kSqrtSeeds.seed[(m >> 56) - 64];
    // Two Newton steps widen the 8-bit seed to 16 and then 32 bits; the shifts have the halving of
    // the mean built in. For m = 2^62 the seed 128 becomes 16384 + 16384 = 2^15, then 2^30 + 2^30
    // = 2^31, the exact root.
    u = (u << 7) + (uint32_t)(m >> 41) / u;
    return (uint32_t)((u << 15) + (uint32_t)((m >> 17) / u));
}

/* The estimate is within one of the true root: (u - 1)^2 < m < (u + 1)^2. */
constexpr bool math_approx_isqrt64_close(uint64_t m) {
    // 128 bits are needed because (u + 1)^2 reaches 2^64 when u is 2^32 - 1.
    u128 u = math_approx_isqrt64(m);
    return (u - 1) * (u - 1) < m && m < (u + 1) * (u + 1);
}
static_assert(math_approx_isqrt64_close(1ULL << 62) && math_approx_isqrt64_close(UINT64_MAX) &&
              math_approx_isqrt64_close((1ULL << 62) + (1ULL << 61)) &&
              math_approx_isqrt64_close(0xFFFFFFFE00000001ULL) &&
              math_approx_isqrt64_close(0xC0FFEE0123456789ULL));

// The root of an n above 64 bits, where c is (bits of n - 1) / 2 and at least 32. A word-sized
// estimate is refined by Newton steps that about double its precision each round, working on just
// as many leading bits of n as that precision needs. Borrows n.
TalObject *math_isqrt_big(TalObject *n, int64_t c) {
    int b = math_bit_length((uint64_t)c);
    // d runs through the leading bits of c, starting with five of them. For c = 100 it is 25, then
    // 50, then 100.
    int64_t d = c >> (b - 5);
    // n has 2c + 1 or 2c + 2 bits, so this leaves 63 or 64, which meets the precondition of
    // math_approx_isqrt64.
    TalObject *top = _TalLong_Rshift(n, 2 * c - 62);
    if (top == nullptr) return nullptr;
    uint64_t m = TalLong_AsUnsignedLongLong(top);
    Tal_DECREF(top);
    if (m == (uint64_t)-1 && TalErr_Occurred()) return nullptr;
    TalObject *a = TalLong_FromUnsignedLongLong(math_approx_isqrt64(m) >> (31 - d));
    // At the start and after each round, a is within one of the square root of n >> (2c - 2d). The
    // last round has s = 0 and d = c, which makes that n itself.
    for (int s = b - 6; a != nullptr && s >= 0; s--) {
        int64_t e = d;
        d = c >> s;
        // The division consumes a reference to its divisor, so it gets a new one; a is still
        // needed for the shift below.
        TalObject *q = math_floordiv(_TalLong_Rshift(n, 2 * c - d - e + 1), Tal_NewRef(a));
        if (q == nullptr) {
            Tal_DECREF(a);
            return nullptr;
        }
        // d is 2e or 2e + 1, so this shift is e - 1 or e and can't be negative.
        TalObject *shifted = _TalLong_Lshift(a, d - 1 - e);
        Tal_DECREF(a);
        a = math_steal_op(TalNumber_Add, shifted, q, true);
    }
    if (a == nullptr) return nullptr;
    TalObject *square = TalNumber_Multiply(a, a);
    if (square == nullptr) {
        Tal_DECREF(a);
        return nullptr;
    }
    // a is now either the root or one more than it, so a single comparison with its square settles
    // the result.
    int too_big = TalObject_RichCompareBool(n, square, Tal_LT);
    Tal_DECREF(square);
    if (too_big < 0) {
        Tal_DECREF(a);
        return nullptr;
    }
    if (too_big) {
        TalObject *one = TalLong_FromLong(1);
        a = math_steal_op(TalNumber_Subtract, a, one, true);
    }
    return a;
}

}  // namespace

TalObject *math_isqrt(TalObject *, TalObject *arg) {
    TalObject *n = _TalNumber_Index(arg);
    if (n == nullptr) return nullptr;
    int sign = _TalLong_Sign(n);
    if (sign < 0) {
        Tal_DECREF(n);
        TalErr_SetString(TalExc_ValueError, "isqrt() argument must be nonnegative");
        return nullptr;
    }
    if (sign == 0) {
        Tal_DECREF(n);
        return TalLong_FromLong(0);
    }
    // Puts the root in [2^c, 2^(c + 1)). Zero was returned above, so the bit count is at least 1.
    int64_t c = (_TalLong_NumBits(n) - 1) / 2;
    TalObject *res;
    if (c <= 31) {
        uint64_t m = TalLong_AsUnsignedLongLong(n);
        // Shifting m left by an even amount brings it to 2^62 or more and scales its root by
        // 2^shift, which is taken off again afterwards. For n = 10, c is 1 and shift is 30; the
        // estimate shifted back is 3.
        int shift = 31 - (int)c;
        uint64_t u = math_approx_isqrt64(m << 2 * shift) >> shift;
        // The estimate can be one too high, but not too low after the shift. u fits 32 bits, so
        // its square can't wrap.
        if (u * u > m) u--;
        res = TalLong_FromUnsignedLongLong(u);
    } else {
        res = math_isqrt_big(n, c);
    }
    Tal_DECREF(n);
    return res;
}

/* ---- factorial ------------------------------------------------------------- */

namespace {

/* The product of the odd numbers start, start + 2, ..., stop - 2, each at
   most max_bits wide. */
TalObject *math_odd_product(unsigned long start, unsigned long stop, int max_bits) {
    // k is the number of factors; both bounds are odd and the range must not be empty, since the
    // product starts from start itself.
    unsigned long k = (stop - start) / 2;
    // k factors of max_bits bits each fit a word when k * max_bits <= 64. Testing k first keeps
    // that multiplication from wrapping.
    if (k <= 64 && k * (unsigned long)max_bits <= 64) {
        uint64_t total = start;
        for (unsigned long j = start + 2; j < stop; j += 2) total *= j;
        return TalLong_FromUnsignedLongLong(total);
    }
    // Splits near the middle, on an odd number, so that both halves have similar sizes. The
    // largest factor on the left is mid - 2, which gives a tighter bit bound there.
    unsigned long mid = (start + k) | 1;
    TalObject *left = math_odd_product(start, mid, math_bit_length(mid - 2));
    if (left == nullptr) return nullptr;
    return math_mul(left, math_odd_product(mid, stop, max_bits));
}

// The odd part of n! is the product, over all i, of the odd numbers up to n >> i. inner holds the
// odd product up to the current v and is extended each round, while outer collects every inner.
// For n = 10, v = 5 gives inner 15 and outer 15; v = 10 multiplies inner by 7 * 9 to 945 and outer
// becomes 14175, and 14175 * 2^8 is 10!.
TalObject *math_factorial_odd_part(unsigned long n) {
    TalObject *inner = TalLong_FromLong(1);
    TalObject *outer = TalLong_FromLong(1);
    unsigned long upper = 3;
    for (int i = math_bit_length(n) - 2; i >= 0 && outer != nullptr; i--) {
        unsigned long v = n >> i;
        if (v <= 2) continue;
        unsigned long lower = upper;
        // The first odd number above v, used as an exclusive bound: 5 gives 7 and 10 gives 11. The
        // next round starts from it, so no factor is taken twice.
        upper = (v + 1) | 1;
        inner = math_mul(inner, math_odd_product(lower, upper, math_bit_length(upper - 2)));
        if (inner == nullptr) {
            Tal_DECREF(outer);
            return nullptr;
        }
        // inner is kept here because the next round extends it.
        outer = math_steal_op(TalNumber_Multiply, outer, inner, false);
    }
    Tal_XDECREF(inner);
    return outer;
}

// n must not be negative. Up to 20 the result is a table entry; beyond that the odd part is
// shifted by the exponent of 2 in n!, which is n - popcount(n).
TalObject *math_factorial_ll(long n) {
    if (n <= 20) return TalLong_FromUnsignedLongLong(kSmallFactorials[n]);
    TalObject *odd = math_factorial_odd_part((unsigned long)n);
    if (odd == nullptr) return nullptr;
    TalObject *res = _TalLong_Lshift(odd, n - __builtin_popcountl((unsigned long)n));
    Tal_DECREF(odd);
    return res;
}

}  // namespace

TalObject *math_factorial(TalObject *, TalObject *arg) {
    int overflow;
    long x = TalLong_AsLongAndOverflow(arg, &overflow);
    // -1 is also an ordinary value and the overflow return, so the pending exception tells a real
    // failure apart.
    if (x == -1 && TalErr_Occurred()) return nullptr;
    if (overflow > 0) {
        TalErr_Format(TalExc_OverflowError, "factorial() argument should not exceed %ld", LONG_MAX);
        return nullptr;
    }
    // A negative number too large for a long gets the same ValueError as any other negative one.
    if (overflow < 0 || x < 0) {
        TalErr_SetString(TalExc_ValueError, "factorial() not defined for negative values");
        return nullptr;
    }
    return math_factorial_ll(x);
}

/* ---- comb and perm --------------------------------------------------------- */

namespace {

// C(n, k) for 1 <= k <= n, by the cheapest way that fits: table lookups, a word-sized loop, or a
// split of k into halves. The limit tables guarantee that the first two can't lose bits.
TalObject *math_comb_small(uint64_t n, uint64_t k) {
    if (k <= 34 && n <= kCombLimits1[k]) {
        // The products wrap, but the true result is below 2^64, so its value modulo 2^64 is exact.
        // For C(5, 2): the odd parts give 15 * inverse(1) * inverse(3) = 5, the shift is 3 - 1 - 1
        // = 1, and the result is 10.
        uint64_t r = kFact.odd[n] * kFact.inverted[k] * kFact.inverted[n - k];
        return TalLong_FromUnsignedLongLong(r << (kFact.trailing[n] - kFact.trailing[k] - kFact.trailing[n - k]));
    }
    if (k <= 13 && n <= kCombLimits2[k]) {
        uint64_t r = n;
        // Each r before the division is C(n, i + 1) * (i + 1), so the division is exact; the bound
        // on C(n, k) * k is what keeps that product inside a word.
        for (uint64_t i = 1; i < k; i++) r = r * (n - i) / (i + 1);
        return TalLong_FromUnsignedLongLong(r);
    }
    // C(n, k) = C(n, j) * C(n - j, k - j) / C(k, j). For C(10, 4) with j = 2 that is 45 * 28 / 6 =
    // 210. The recursion ends because k = 1 passes the second limit for every n.
    uint64_t j = k / 2;
    TalObject *a = math_comb_small(n, j);
    if (a == nullptr) return nullptr;
    TalObject *r = math_mul(a, math_comb_small(n - j, k - j));
    if (r == nullptr) return nullptr;
    return math_floordiv(r, math_comb_small(k, j));
}

// P(n, k) for 1 <= k <= n, built like math_comb_small but with no final division. For P(5, 2) the
// table way gives 15 * inverse(3) = 5, shifted by 3 - 1 = 2 to 20.
TalObject *math_perm_small(uint64_t n, uint64_t k) {
    if (k <= 20 && n <= kPermLimits[k]) {
        if (n <= 127) {
            uint64_t r = kFact.odd[n] * kFact.inverted[n - k];
            return TalLong_FromUnsignedLongLong(r << (kFact.trailing[n] - kFact.trailing[n - k]));
        }
        uint64_t r = n;
        for (uint64_t i = 1; i < k; i++) r *= n - i;
        return TalLong_FromUnsignedLongLong(r);
    }
    // P(n, k) = P(n, j) * P(n - j, k - j); halving k keeps the operands of the big multiplication
    // similar in size.
    uint64_t j = k / 2;
    TalObject *a = math_perm_small(n, j);
    if (a == nullptr) return nullptr;
    return math_mul(a, math_perm_small(n - j, k - j));
}

/* P(n, k) or C(n, k) for an int n beyond 64 bits, splitting k in halves. */
TalObject *math_perm_comb(TalObject *n, uint64_t k, bool comb) {
    // k must be at least 2: with k = 1, j would be 0 and the recursion would not end. Halves of
    // size 1 are answered by the int itself.
    uint64_t j = k / 2;
    TalObject *a = j == 1 ? Tal_NewRef(n) : math_perm_comb(n, j, comb);
    if (a == nullptr) return nullptr;
    TalObject *jobj = TalLong_FromUnsignedLongLong(j);
    TalObject *rest = math_steal_op(TalNumber_Subtract, Tal_NewRef(n), jobj, true);
    // When the second half has size 1, rest is already its value and its reference passes to b.
    TalObject *b = rest;
    if (rest != nullptr && k - j != 1) {
        b = math_perm_comb(rest, k - j, comb);
        Tal_DECREF(rest);
    }
    if (b == nullptr) {
        Tal_DECREF(a);
        return nullptr;
    }
    TalObject *r = math_mul(a, b);
    // For combinations the product of the halves still holds the factor C(k, j), which is divided
    // out at each level.
    if (r != nullptr && comb) r = math_floordiv(r, math_comb_small(k, j));
    return r;
}

/* n and k as ints, both non-negative; false with the error set. */
bool math_read_n_k(TalObject *narg, TalObject *karg, TalObject **n, TalObject **k) {
    *n = TalNumber_Index(narg);
    if (*n == nullptr) return false;
    *k = TalNumber_Index(karg);
    if (*k == nullptr) {
        Tal_DECREF(*n);
        return false;
    }
    // n is judged before k, so when both are negative the message speaks of n. Both references are
    // released before a failure is returned.
    const char *message = nullptr;
    if (_TalLong_Sign(*n) < 0) {
        message = "n must be a non-negative integer";
    } else if (_TalLong_Sign(*k) < 0) {
        message = "k must be a non-negative integer";
    }
    if (message == nullptr) return true;
    TalErr_SetString(TalExc_ValueError, message);
    Tal_DECREF(*n);
    Tal_DECREF(*k);
    return false;
}

TalObject *math_comb_objects(TalObject *n, TalObject *k) {
    int overflow;
    long long ni = TalLong_AsLongLongAndOverflow(n, &overflow);
    if (ni == -1 && TalErr_Occurred()) return nullptr;
    if (!overflow) {
        long long ki = TalLong_AsLongLongAndOverflow(k, &overflow);
        if (ki == -1 && TalErr_Occurred()) return nullptr;
        // k is not negative, so an overflow here means that it exceeds n, and the answer is 0.
        if (overflow || ki > ni) return TalLong_FromLong(0);
        // C(n, k) = C(n, n - k); the smaller of the two means less work, and C(100, 98) becomes
        // C(100, 2).
        if (ni - ki < ki) ki = ni - ki;
        if (ki <= 1) return ki == 0 ? TalLong_FromLong(1) : TalLong_FromLongLong(ni);
        return math_comb_small((uint64_t)ni, (uint64_t)ki);
    }
    // n is beyond a long long from here on, so the comparison with k and the choice of the smaller
    // side are done on int objects.
    TalObject *t = TalNumber_Subtract(n, k);
    if (t == nullptr) return nullptr;
    if (_TalLong_Sign(t) < 0) {
        Tal_DECREF(t);
        return TalLong_FromLong(0);
    }
    int t_smaller = TalObject_RichCompareBool(t, k, Tal_LT);
    if (t_smaller < 0) {
        Tal_DECREF(t);
        return nullptr;
    }
    // Only the smaller of n - k and k has to fit a word; k itself may be huge when it is close to
    // n.
    long long ki = TalLong_AsLongLongAndOverflow(t_smaller ? t : k, &overflow);
    Tal_DECREF(t);
    if (ki == -1 && TalErr_Occurred()) return nullptr;
    if (overflow) {
        TalErr_Format(TalExc_OverflowError, "min(n - k, k) must not exceed %lld", LLONG_MAX);
        return nullptr;
    }
    if (ki <= 1) return ki == 0 ? TalLong_FromLong(1) : Tal_NewRef(n);
    return math_perm_comb(n, (uint64_t)ki, true);
}

TalObject *math_perm_objects(TalObject *n, TalObject *k) {
    // k > n gives 0 before any conversion, so an enormous k raises the overflow error only when n
    // is at least as large.
    int fewer = TalObject_RichCompareBool(n, k, Tal_LT);
    if (fewer < 0) return nullptr;
    if (fewer) return TalLong_FromLong(0);
    int overflow;
    long long ki = TalLong_AsLongLongAndOverflow(k, &overflow);
    if (ki == -1 && TalErr_Occurred()) return nullptr;
    if (overflow) {
        TalErr_Format(TalExc_OverflowError, "k must not exceed %lld", LLONG_MAX);
        return nullptr;
    }
    long long ni = TalLong_AsLongLongAndOverflow(n, &overflow);
    if (ni == -1 && TalErr_Occurred()) return nullptr;
    if (!overflow && ki > 1) return math_perm_small((uint64_t)ni, (uint64_t)ki);
    if (ki <= 1) return ki == 0 ? TalLong_FromLong(1) : Tal_NewRef(n);
    return math_perm_comb(n, (uint64_t)ki, false);
}

}  // namespace

TalObject *math_comb(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (nargs != 2 && !_TalArg_CheckPositional("comb", nargs, 2, 2)) return nullptr;
    TalObject *n, *k;
    if (!math_read_n_k(args[0], args[1], &n, &k)) return nullptr;
    TalObject *res = math_comb_objects(n, k);
    Tal_DECREF(n);
    Tal_DECREF(k);
    return res;
}

TalObject *math_perm(TalObject *module, TalObject *const *args, Tal_ssize_t nargs) {
    if ((nargs < 1 || nargs > 2) && !_TalArg_CheckPositional("perm", nargs, 1, 2)) return nullptr;
    // With k left out or None, perm(n) is n!, including factorial's own argument checks.
    if (nargs == 1 || args[1] == Tal_None) return math_factorial(module, args[0]);
    TalObject *n, *k;
    if (!math_read_n_k(args[0], args[1], &n, &k)) return nullptr;
    TalObject *res = math_perm_objects(n, k);
    Tal_DECREF(n);
    Tal_DECREF(k);
    return res;
}

/* ---- gcd and lcm ------------------------------------------------------------ */

TalObject *math_gcd(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    // 0 is the identity of gcd: gcd(0, x) is |x|.
    if (nargs == 0) return TalLong_FromLong(0);
    if (nargs == 2 && TalLong_CheckExact(args[0]) && TalLong_CheckExact(args[1])) {
        return _TalLong_GCD(args[0], args[1]);
    }
    TalObject *r = TalNumber_Index(args[0]);
    if (r == nullptr) return nullptr;
    if (nargs == 1) {
        // A single argument skips the gcd call, so its sign is removed here.
        TalObject *res = TalNumber_Absolute(r);
        Tal_DECREF(r);
        return res;
    }
    TalObject *one = TalLong_FromLong(1); /* the cached small int */
    for (Tal_ssize_t i = 1; i < nargs; i++) {
        TalObject *x = _TalNumber_Index(args[i]);
        if (x == nullptr) {
            Tal_DECREF(r);
            Tal_DECREF(one);
            return nullptr;
        }
        // Compares object identity, which holds because small ints are shared; once r is 1, no
        // further gcd is computed.
        if (r == one) {
            Tal_DECREF(x); /* the gcd stays 1; the arguments are still checked */
            continue;
        }
        TalObject *g = _TalLong_GCD(r, x);
        Tal_DECREF(x);
        Tal_DECREF(r);
        r = g;
        if (r == nullptr) break;
    }
    Tal_DECREF(one);
    return r;
}

TalObject *math_lcm(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    // 1 is the identity of lcm, as 0 is for gcd.
    if (nargs == 0) return TalLong_FromLong(1);
    TalObject *r = TalNumber_Index(args[0]);
    if (r == nullptr) return nullptr;
    if (nargs == 1) {
        TalObject *res = TalNumber_Absolute(r);
        Tal_DECREF(r);
        return res;
    }
    TalObject *zero = TalLong_FromLong(0); /* the cached small int */
    for (Tal_ssize_t i = 1; i < nargs && r != nullptr; i++) {
        TalObject *x = TalNumber_Index(args[i]);
        if (x == nullptr) {
            Tal_DECREF(r);
            r = nullptr;
            break;
        }
        // Once r is zero the result stays zero, but the remaining arguments are still converted so
        // that a wrong type raises.
        if (r == zero) {
            Tal_DECREF(x);
            continue;
        }
        // Zeros are handled apart because the gcd of two zeros is 0 and can't be divided by. r
        // becomes the shared zero object, which the identity test above recognises in later
        // rounds.
        if (_TalLong_Sign(r) == 0 || _TalLong_Sign(x) == 0) {
            Tal_DECREF(x);
            Tal_DECREF(r);
            r = Tal_NewRef(zero);
            continue;
        }
        TalObject *g = _TalLong_GCD(r, x);
        // Dividing before multiplying keeps the intermediate value small: for 4 and 6 it is 4 / 2
        // * 6 = 12. The nested calls consume r, g and x, and a null g passes through as a failure.
        TalObject *p = math_steal_op(TalNumber_Multiply, math_floordiv(r, g), x, true);
        // Negative arguments can leave the product negative, while the result is to be
        // non-negative.
        r = p == nullptr ? nullptr : TalNumber_Absolute(p);
        Tal_XDECREF(p);
    }
    Tal_DECREF(zero);
    return r;
}
