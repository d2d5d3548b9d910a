/* Decimal layer: rounding to a context and the arithmetic (sign changes,
   addition, multiplication, the divisions, comparison, rounding to an
   integer, quantizing and integral powers). Each operation settles NaN
   and infinity operands first, then computes the exact coefficient with
   GMP (or a stand-in that rounds the same way when the exact one would
   be needlessly large) and hands it to finish(), which applies the
   context's precision, rounding, exponent limits and clamping. */
#include <climits>
#include <cstring>
#include <utility>

#include "mpdec_internal.h"

namespace mpdec {

using i128 = __int128;

// Tells whether the truncated magnitude q must grow by one. r_zero says that the dropped part was
// zero, and r_vs_half is -1, 0 or 1 as that part was below, at or above half a unit. q carries no
// sign, so ceiling and floor look at sign: for -2.3 ceiling keeps 2 and floor goes to 3.
bool round_up(int mode, uint8_t sign, mpz_srcptr q, bool r_zero, int r_vs_half) {
    switch (mode) {
    case MPD_ROUND_UP:
        return !r_zero;
    case MPD_ROUND_DOWN:
    case MPD_ROUND_TRUNC:
        return false;
    case MPD_ROUND_CEILING:
        return !r_zero && !sign;
    case MPD_ROUND_FLOOR:
        return !r_zero && sign;
    case MPD_ROUND_HALF_UP:
        // No test of r_zero is needed: a zero remainder compares below half and so never rounds
        // up.
        return r_vs_half >= 0;
    case MPD_ROUND_HALF_DOWN:
        return r_vs_half > 0;
    case MPD_ROUND_HALF_EVEN:
        return r_vs_half > 0 || (r_vs_half == 0 && mpz_odd_p(q));
    case MPD_ROUND_05UP: {
        if (r_zero) return false;
        // Moves away from zero only when the last kept digit is 0 or 5, so an inexact result
        // doesn't end in either. 1203 cut to three digits gives 121, while 1213 stays at 121.
        unsigned long last = mpz_fdiv_ui(q, 10);
        return last == 0 || last == 5;
    }
    }
    return false;
}

// Drops the lowest n digits of coef and rounds what is left, in place. The caller must raise the
// exponent by n itself. A carry can leave one digit more than expected: 999 with n = 1, rounded
// half-up, becomes 100, not a two-digit number.
void round_digits(mpz_ptr coef, mpd_ssize_t n, int mode, uint8_t sign, uint32_t *status) {
    *status |= MPD_Rounded;
    if (mpz_sgn(coef) == 0) return;
    mpd_ssize_t d = z_digits(coef);
    Z q;
    bool r_zero;
    int vs_half;
    // With n == d the dropped part can still reach half a unit (7 becomes 0.7), so only a larger n
    // takes the short way. That way builds no power of ten, so n may be very large here.
    if (n > d) {
        /* everything goes, and it is less than half a unit */
        r_zero = false;
        vs_half = -1;
    } else {
        Z scratch, r;
        mpz_srcptr p = pow10(n, scratch);
        mpz_tdiv_qr(q, r, coef, p);
        r_zero = mpz_sgn(r) == 0;
        // Doubling the remainder allows an exact comparison with the divisor. For 1235 and n = 1,
        // q is 123 and r is 5; 2 * 5 equals 10, a tie, and half-even goes to 124 because 123 is
        // odd.
        mpz_mul_2exp(r, r, 1);
        int c = mpz_cmp(r, p);
        vs_half = c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (!r_zero) *status |= MPD_Inexact;
    if (round_up(mode, sign, q, r_zero, vs_half)) mpz_add_ui(q, q, 1);
    mpz_swap(coef, q);
}

/* The largest finite number of the context, or an infinity, as an
   overflow in this rounding mode and sign gives it. */
static void set_overflow(mpd_t *result, uint8_t sign, const mpd_context_t *ctx, uint32_t *status) {
    *status |= MPD_Overflow | MPD_Inexact | MPD_Rounded;
    // Modes that round towards zero stop at the largest finite number; ceiling and floor reach
    // infinity only on the side they round towards.
    bool to_inf;
    switch (ctx->round) {
    case MPD_ROUND_DOWN:
    case MPD_ROUND_05UP:
    case MPD_ROUND_TRUNC:
        to_inf = false;
        break;
    case MPD_ROUND_CEILING:
        to_inf = !sign;
        break;
    case MPD_ROUND_FLOOR:
        to_inf = sign;
        break;
    default:
        to_inf = true;
    }
    if (to_inf) {
        mpd_setspecial(result, sign, MPD_INF);
        return;
    }
    // Builds prec nines whose leading digit stands at emax. With prec 3 and emax 9 the result is
    // 999E+7, that is 9.99E+9.
    Z m;
    z_pow10(m, ctx->prec);
    mpz_sub_ui(m, m, 1);
    store(result, sign, m, ctx->emax - ctx->prec + 1, status);
}

// Last step of the general paths: turns the exact value coef * 10**exp_in into a number that fits
// the context. coef is used as working space and holds no useful value for the caller afterwards.
void finish(mpd_t *result, uint8_t sign, mpz_ptr coef, mpd_ssize_t exp_in, const mpd_context_t *ctx,
            uint32_t *status) {
    // Exponents are handled in 128 bits so that sums and differences near the 64-bit limits can't
    // overflow.
    i128 exp = exp_in;
    // etiny is the lowest exponent a result may have, etop the highest one a coefficient of full
    // precision may have. With prec 3, emax 9 and emin -9 they are -11 and 7.
    const i128 etiny = (i128)ctx->emin - (ctx->prec - 1);
    const i128 etop = (i128)ctx->emax - (ctx->prec - 1);
    // A zero has no digits to round, so only its exponent is brought into range, and moving it
    // counts as clamping.
    if (mpz_sgn(coef) == 0) {
        i128 hi = ctx->clamp ? etop : (i128)ctx->emax;
        if (exp < etiny) {
            exp = etiny;
            *status |= MPD_Clamped;
        }
        if (exp > hi) {
            exp = hi;
            *status |= MPD_Clamped;
        }
        store(result, sign, coef, (mpd_ssize_t)exp, status);
        return;
    }
    mpd_ssize_t d = z_digits(coef);
    // Judged on the exact value, before rounding, so a value that rounds up to the smallest normal
    // number still counts as subnormal.
    bool subnormal = exp + d - 1 < ctx->emin;
    i128 target = exp;
    // Precision and etiny each demand a lowest exponent and the higher one wins. Rounding once to
    // that place avoids the error of rounding twice. With prec 3, 12345E+0 has target 2 and
    // becomes 123E+2.
    if (d > ctx->prec) target = exp + (d - ctx->prec);
    if (target < etiny) target = etiny;
    uint32_t st = 0;
    if (target > exp) {
        i128 n = target - exp;
        // Every n above the digit count of coef rounds alike, so a huge distance can be replaced
        // by a smaller one that round_digits can take as mpd_ssize_t.
        round_digits(coef, n > kMaxWorkDigits ? kMaxWorkDigits + 2 : (mpd_ssize_t)n, ctx->round, sign, &st);
        exp = target;
        d = z_digits(coef);
        if (d > ctx->prec) { /* the carry gave 10**prec */
            mpz_tdiv_q_ui(coef, coef, 10);
            exp++;
            d--;
        }
    }
    // Tested after rounding, because the carry from 999.6 to 1000 can be what pushes the number
    // over emax. The bits gathered in st are dropped, as set_overflow sets its own.
    if (mpz_sgn(coef) != 0 && exp + d - 1 > ctx->emax) {
        set_overflow(result, sign, ctx, status);
        return;
    }
    if (subnormal) {
        st |= MPD_Subnormal;
        // Underflow needs both a subnormal value and lost digits; an exact subnormal result
        // reports only MPD_Subnormal.
        if (st & MPD_Inexact) st |= MPD_Underflow;
        if (mpz_sgn(coef) == 0) st |= MPD_Clamped;
    }
    if (ctx->clamp && exp > etop) {
        if (exp - etop > kMaxWorkDigits) {
            mpd_seterror(result, MPD_Malloc_error, status);
            return;
        }
        // Lowers a high exponent by appending zeros. With prec 3 and emax 9, 5E+9 becomes 500E+7.
        // The padded coefficient can't exceed prec digits, because the leading digit is at emax or
        // below.
        z_shift_left(coef, (mpd_ssize_t)(exp - etop));
        exp = etop;
        st |= MPD_Clamped;
    }
    *status |= st;
    store(result, sign, coef, (mpd_ssize_t)exp, status);
}

// Cuts a NaN payload to the digits the context allows, one fewer with clamp set. The low digits
// are kept: 12345 under prec 3 without clamp becomes 345. The loss isn't reported, since the
// status word used for the store is local.
void fix_nan(mpd_t *result, const mpd_context_t *ctx) {
    if (mpd_iszerocoeff(result)) return;
    mpd_ssize_t keep = ctx->prec - ctx->clamp;
    if (result->digits <= keep) return;
    uint32_t status = 0;
    if (keep <= 0) {
        mpd_zerocoeff(result);
        return;
    }
    Z c, p;
    load_coef(c, result);
    z_pow10(p, keep);
    mpz_tdiv_r(c, c, p);
    store(result, result->flags & (MPD_NEG | MPD_SPECIAL), c, 0, &status);
}

// Tries the operands in the order a, b, c. b and c may be null, a may not.
static const mpd_t *first_of(const mpd_t *a, const mpd_t *b, const mpd_t *c, int (*pred)(const mpd_t *)) {
    if (pred(a)) return a;
    if (b && pred(b)) return b;
    if (c && pred(c)) return c;
    return nullptr;
}

// Settles NaN operands; true means result is final and the caller must return at once. A
// signalling NaN wins over a quiet one even when it comes later in the argument list, and it is
// delivered as a quiet NaN with its sign and payload. Operations call this first, as their later
// steps read the operands as numbers or infinities.
bool nan_result3(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_t *c, const mpd_context_t *ctx,
                 uint32_t *status) {
    if (const mpd_t *s = first_of(a, b, c, mpd_issnan)) {
        mpd_qcopy(result, s, status);
        set_kind(result, (uint8_t)((s->flags & MPD_NEG) | MPD_NAN));
        fix_nan(result, ctx);
        *status |= MPD_Invalid_operation;
        return true;
    }
    if (const mpd_t *q = first_of(a, b, c, mpd_isqnan)) {
        mpd_qcopy(result, q, status);
        fix_nan(result, ctx);
        return true;
    }
    return false;
}

bool nan_result(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status) {
    return nan_result3(result, a, b, nullptr, ctx, status);
}

static void invalid(mpd_t *result, uint32_t *status) { mpd_seterror(result, MPD_Invalid_operation, status); }

// Reports a result whose digits would pass the working limit as MPD_Malloc_error, without trying
// to allocate them.
static void too_large(mpd_t *result, uint32_t *status) { mpd_seterror(result, MPD_Malloc_error, status); }

}  // namespace mpdec

using namespace mpdec;

// Fits a number to the context in place. Most of the code is a short cut: a value that already
// satisfies precision and exponent limits is left as it is, with at most MPD_Subnormal added. Only
// the rest is loaded into GMP and sent through finish().
void mpd_qfinalize(mpd_t *result, const mpd_context_t *ctx, uint32_t *status) {
    if (mpd_isnan(result)) {
        fix_nan(result, ctx);
        return;
    }
    if (mpd_isinfinite(result)) return;
    const i128 etiny = (i128)ctx->emin - (ctx->prec - 1);
    const i128 etop = (i128)ctx->emax - (ctx->prec - 1);
    i128 exp = result->exp;
    // Zeros are checked separately because only their exponent counts, and its upper limit is etop
    // or emax depending on clamp.
    if (!mpd_iszerocoeff(result)) {
        i128 adj = exp + result->digits - 1;
        if (result->digits <= ctx->prec && exp >= etiny && adj <= ctx->emax && !(ctx->clamp && exp > etop)) {
            if (adj < ctx->emin) *status |= MPD_Subnormal;
            return;
        }
    } else if (exp >= etiny && exp <= (ctx->clamp ? etop : (i128)ctx->emax)) {
        return;
    }
    Z c;
    load_coef(c, result);
    finish(result, mpd_sign(result), c, result->exp, ctx, status);
}

/* ---- sign changes --------------------------------------------------- */

static void plus_like(mpd_t *result, const mpd_t *a, bool negate, const mpd_context_t *ctx, uint32_t *status) {
    // NaNs leave here first, so negation never flips the sign of a NaN.
    if (nan_result(result, a, nullptr, ctx, status)) return;
    if (!mpd_qcopy(result, a, status)) return;
    if (negate) result->flags ^= MPD_NEG;
    /* 0 + x and 0 - x: a zero result is positive unless rounding is floor */
    if (mpd_iszero(a) && ctx->round != MPD_ROUND_FLOOR) mpd_set_positive(result);
    mpd_qfinalize(result, ctx, status);
}

void mpd_qplus(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    plus_like(result, a, false, ctx, status);
}

void mpd_qminus(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    plus_like(result, a, true, ctx, status);
}

void mpd_qabs(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    // A negative operand is treated as in mpd_qminus and any other as in mpd_qplus, so the
    // absolute value is also rounded to the context.
    plus_like(result, a, mpd_isnegative(a) && !mpd_isnan(a), ctx, status);
}

/* ---- comparison ----------------------------------------------------- */

int mpd_cmp_abs_finite(const mpd_t *a, const mpd_t *b) {
    // Zeros must be settled first: they are equal whatever their exponents, and the position of a
    // leading digit means nothing for them.
    bool za = mpd_iszerocoeff(a), zb = mpd_iszerocoeff(b);
    if (za || zb) return za && zb ? 0 : za ? -1 : 1;
    // The place of the leading digit decides most cases without any big-number work: 9E+2 is below
    // 1E+3 because 2 is below 3.
    i128 adja = (i128)a->exp + a->digits - 1, adjb = (i128)b->exp + b->digits - 1;
    if (adja != adjb) return adja < adjb ? -1 : 1;
    Z x, y;
    load_coef(x, a);
    load_coef(y, b);
    /* equal adjusted exponents: the shift is below the digit counts */
    if (a->exp > b->exp)
        z_shift_left(x, a->exp - b->exp);
    else
        z_shift_left(y, b->exp - a->exp);
    int c = mpz_cmp(x, y);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int mpd_qcmp(const mpd_t *a, const mpd_t *b, uint32_t *status) {
    if (mpd_isnan(a) || mpd_isnan(b)) {
        if (mpd_issnan(a) || mpd_issnan(b)) *status |= MPD_Invalid_operation;
        return INT_MAX;
    }
    // Reducing both operands to -1, 0 or 1 makes +0 and -0 equal and settles every pair of
    // differing signs before magnitudes are compared.
    int sa = mpd_iszero(a) ? 0 : mpd_isnegative(a) ? -1 : 1;
    int sb = mpd_iszero(b) ? 0 : mpd_isnegative(b) ? -1 : 1;
    if (sa != sb) return sa < sb ? -1 : 1;
    if (sa == 0) return 0;
    int c;
    if (mpd_isinfinite(a) || mpd_isinfinite(b))
        c = mpd_isinfinite(a) && mpd_isinfinite(b) ? 0 : mpd_isinfinite(a) ? 1 : -1;
    else
        c = mpd_cmp_abs_finite(a, b);
    // For two negative numbers the order of the magnitudes is reversed: -3 against -2 gives c = 1
    // and so -1.
    return sa < 0 ? -c : c;
}

/* ---- small coefficients in native words ------------------------------ */

using u128 = unsigned __int128;

/* 10**n for n in [0, 38] */
static u128 pow10_u128(int n) {
    // 10**38 is the largest power of ten below 2**128 (about 3.4 * 10**38), so a larger n would
    // wrap.
    u128 p = 1;
    for (int i = 0; i < n; i++) p *= 10;
    return p;
}

// Expects v below 10**38. The loop stops at n = 37 so that p * 10 stays within the type, and the
// largest answer is 38.
static int digits_u128(u128 v) {
    if (v < MPD_RADIX) return word_digits((mpd_uint_t)v);
    int n = 19;
    u128 p = pow10_u128(19);
    while (n < 37 && v >= p * 10) {
        p *= 10;
        n++;
    }
    return n + 1;
}

/* Rounds and stores a coefficient below 10**38 without GMP when nothing
   but plain rounding to precision is needed; false leaves the work to
   finish(). */
static bool finish_native(mpd_t *result, uint8_t sign, u128 coef, i128 exp, const mpd_context_t *ctx,
                          uint32_t *status) {
    // A zero may need its exponent clipped, which finish() does.
    if (coef == 0) return false;
    int d = digits_u128(coef);
    i128 adj = exp + d - 1;
    /* keep clear of the exponent limits, where finish() decides */
    if (adj >= (i128)ctx->emax - 1 || adj <= (i128)ctx->emin + 1) return false;
    i128 target = exp;
    if (d > ctx->prec) target = exp + (d - ctx->prec);
    // Clamping would need zeros appended to the coefficient, so that case is left to finish() as
    // well.
    if (ctx->clamp && target > (i128)ctx->emax - (ctx->prec - 1)) return false;
    if (target > exp) {
        int k = (int)(target - exp);
        u128 p = pow10_u128(k);
        u128 q = coef / p, r = coef % p;
        // Can't overflow: r is below p, and p is at most 10**37 here because at least one digit is
        // kept.
        u128 twice = r * 2;
        int vs_half = twice < p ? -1 : twice > p ? 1 : 0;
        *status |= MPD_Rounded;
        if (r) *status |= MPD_Inexact;
        Z zq; /* only for the odd/last-digit tests of round_up */
        bool up;
        switch (ctx->round) {
        case MPD_ROUND_HALF_EVEN:
            up = vs_half > 0 || (vs_half == 0 && (q & 1));
            break;
        case MPD_ROUND_05UP:
            up = r && (q % 10 == 0 || q % 10 == 5);
            break;
        default:
            // The modes that get here decide from the sign and the remainder alone, so the zq
            // passed along has no influence.
            up = round_up(ctx->round, sign, zq, r == 0, vs_half);
        }
        if (up) q++;
        coef = q;
        exp = target;
        // Only a carry to exactly 10**prec gets here, so the division by ten loses nothing.
        if (digits_u128(coef) > ctx->prec) {
            coef /= 10;
            exp++;
        }
    }
    // A coefficient below 10**38 fits in two base-10**19 words. The second word is used only when
    // it is nonzero, which keeps len free of leading zero words.
    mpd_ssize_t words = coef >= MPD_RADIX ? 2 : 1;
    // True tells the caller that the operation is over, so a failed resize isn't followed by
    // another try in finish().
    if (!mpd_qresize(result, words, status)) return true;
    result->data[0] = (mpd_uint_t)(coef % MPD_RADIX);
    if (words == 2) result->data[1] = (mpd_uint_t)(coef / MPD_RADIX);
    set_kind(result, sign);
    result->exp = (mpd_ssize_t)exp;
    result->len = words;
    mpd_setdigits(result);
    return true;
}

/* The coefficient of a finite number with one word. */
static bool one_word(const mpd_t *a, u128 *v) {
    // A zero coefficient passes this test too, so callers check the value before they use it as a
    // nonzero factor.
    if (a->len != 1) return false;
    *v = a->data[0];
    return true;
}

/* The coefficient of a finite number with at most two words (below 10**38). */
static bool two_words(const mpd_t *a, u128 *v) {
    if (a->len > 2) return false;
    *v = a->len == 2 ? (u128)a->data[1] * MPD_RADIX + a->data[0] : a->data[0];
    return true;
}

/* Up to four limbs, least significant first, for products of two
   coefficients below 10**38. */
struct Wide {
    // Four 64-bit limbs reach about 1.15 * 10**77, enough for a product of two coefficients below
    // 10**38.
    mp_limb_t l[4];
    // wide_cmp and the mpn division depend on the top limb being nonzero, so code that fills l
    // must trim n.
    mp_size_t n; /* limbs in use, no leading zero limb */
};

static void wide_from(Wide &w, u128 v) {
    w.l[0] = (mp_limb_t)v;
    w.l[1] = (mp_limb_t)(v >> 64);
    w.l[2] = w.l[3] = 0;
    w.n = w.l[1] ? 2 : w.l[0] ? 1 : 0;
}

/* 10**k as limbs for k in [0, 77]. */
static const Wide &wide_pow10(int k) {
    // Built once, on the first call. Entry 77 is the last that fits, as 10**78 would need a fifth
    // limb.
    static const struct Table {
        Wide p[78];
        Table() {
            wide_from(p[0], 1);
            for (int i = 1; i < 78; i++) {
                // Copies the limb count and the zero upper limbs first; the multiplication then
                // overwrites the limbs in use, and a carry opens a new one.
                p[i] = p[i - 1];
                mp_limb_t carry = mpn_mul_1(p[i].l, p[i - 1].l, p[i - 1].n, 10);
                if (carry) p[i].l[p[i].n++] = carry;
            }
        }
    } table;
    return table.p[k];
}

// Without leading zero limbs the number with more limbs is the larger, so limbs are compared only
// at equal length.
static int wide_cmp(const Wide &a, const Wide &b) {
    if (a.n != b.n) return a.n < b.n ? -1 : 1;
    return a.n ? mpn_cmp(a.l, b.l, a.n) : 0;
}

static int wide_digits(const Wide &w) {
    if (w.n == 0) return 1;
    // The bit length gives a first estimate that the loop raises where needed. 1000 has 10 bits: 9
    // * 1233 >> 12 is 2, so d starts at 3, and as 1000 is not below 10**3 it ends at 4.
    int bits = (int)w.n * 64 - __builtin_clzll(w.l[w.n - 1]);
    /* 1233 / 4096 is just below log10(2): start at or below the answer */
    int d = ((bits - 1) * 1233 >> 12) + 1;
    while (d < 78 && wide_cmp(w, wide_pow10(d)) >= 0) d++;
    return d;
}

/* x * y (both below 10**38) rounded to a precision of at most 38 digits
   without GMP's integers; false leaves the work to finish(). */
static bool mul_wide(mpd_t *result, uint8_t sign, u128 x, u128 y, i128 exp, const mpd_context_t *ctx,
                     uint32_t *status) {
    // Keeps the rounded quotient within 38 digits, which the 128-bit qv can hold.
    if (ctx->prec > 38) return false;
    Wide a, b, c;
    wide_from(a, x);
    wide_from(b, y);
    // mpn_mul wants the longer operand first.
    if (a.n < b.n) std::swap(a, b);
    mpn_mul(c.l, a.l, a.n, b.l, b.n);
    c.n = a.n + b.n;
    while (c.n > 0 && c.l[c.n - 1] == 0) c.n--;
    if (c.n <= 2) {
        u128 v = (u128)c.l[0] | (c.n == 2 ? (u128)c.l[1] << 64 : 0);
        // Products below 10**38 need no limb arithmetic and go the simpler way. A two-limb value
        // from 10**38 up to 2**128 stays here, as finish_native can't take it.
        if (v < pow10_u128(38)) return finish_native(result, sign, v, exp, ctx, status);
    }
    int d = wide_digits(c);
    i128 adj = exp + d - 1;
    if (adj >= (i128)ctx->emax - 1 || adj <= (i128)ctx->emin + 1) return false;
    int k = d - (int)ctx->prec; /* d > 38 >= prec */
    i128 target = exp + k;
    if (ctx->clamp && target > (i128)ctx->emax - (ctx->prec - 1)) return false;
    // Dropping k digits is a division by 10**k. At least one digit is kept, so the divisor never
    // exceeds c, as mpn_tdiv_qr requires of its lengths.
    const Wide &p = wide_pow10(k);
    mp_limb_t q[4] = {0, 0, 0, 0}, r[4] = {0, 0, 0, 0}, half[4] = {0, 0, 0, 0};
    mpn_tdiv_qr(q, r, 0, c.l, c.n, p.l, p.n);
    /* compare r with p - r, that is 2r with p */
    mpn_sub_n(half, p.l, r, p.n);
    // Comparing r with p - r avoids doubling r, which could spill into one more limb.
    int vs_half = mpn_cmp(r, half, p.n);
    vs_half = vs_half < 0 ? -1 : vs_half > 0 ? 1 : 0;
    bool r_zero = mpn_zero_p(r, p.n);
    u128 qv = (u128)q[0] | (u128)q[1] << 64; /* below 10**prec */
    *status |= MPD_Rounded;
    if (!r_zero) *status |= MPD_Inexact;
    bool up;
    switch (ctx->round) {
    case MPD_ROUND_HALF_EVEN:
        up = vs_half > 0 || (vs_half == 0 && (qv & 1));
        break;
    case MPD_ROUND_05UP:
        up = !r_zero && (qv % 10 == 0 || qv % 10 == 5);
        break;
    default: {
        Z unused;
        up = round_up(ctx->round, sign, unused, r_zero, vs_half);
    }
    }
    if (up) qv++;
    // The carry gives exactly 10**prec, so one zero is removed and the exponent raised, as in
    // finish().
    if (qv == pow10_u128((int)ctx->prec)) {
        qv /= 10;
        target++;
    }
    mpd_ssize_t words = qv >= MPD_RADIX ? 2 : 1;
    if (!mpd_qresize(result, words, status)) return true;
    result->data[0] = (mpd_uint_t)(qv % MPD_RADIX);
    if (words == 2) result->data[1] = (mpd_uint_t)(qv / MPD_RADIX);
    set_kind(result, sign);
    result->exp = (mpd_ssize_t)target;
    result->len = words;
    mpd_setdigits(result);
    return true;
}

/* x / y (both below 10**38, nonzero) to a precision of at most 35 digits
   with the quotient in native words; false leaves the work to the
   general division. */
static bool div_wide(mpd_t *result, uint8_t sign, u128 x, int dx, i128 ex, u128 y, int dy, i128 ey,
                     const mpd_context_t *ctx, uint32_t *status) {
    if (ctx->prec > 35) return false;
    // Scales x so that the quotient has at least prec + 1 digits. For 1 / 3 with prec 3 the shift
    // is 4: 10000 / 3 is 3333 with a remainder, the marker digit makes it 33331E-5, and rounding
    // gives 0.333. The shift is at most 35 + 1 + 38 - 1 = 73, inside the range of wide_pow10.
    int shift = (int)ctx->prec + 1 + dy - dx;
    if (shift < 0) shift = 0;
    Wide a, b;
    wide_from(a, x);
    wide_from(b, y);
    const Wide &p = wide_pow10(shift);
    mp_limb_t n[6] = {0, 0, 0, 0, 0, 0}; /* a.n + p.n limbs */
    if (a.n >= p.n)
        mpn_mul(n, a.l, a.n, p.l, p.n);
    else
        mpn_mul(n, p.l, p.n, a.l, a.n);
    mp_size_t nn = a.n + p.n;
    while (nn > 0 && n[nn - 1] == 0) nn--;
    // mpn_tdiv_qr needs a dividend with at least as many limbs as the divisor.
    if (nn < b.n) return false;
    mp_limb_t q[6] = {0, 0, 0, 0, 0, 0}, r[4] = {0, 0, 0, 0};
    mpn_tdiv_qr(q, r, 0, n, nn, b.l, b.n);
    if (q[2] || q[3] || q[4] || q[5]) return false;
    u128 qv = (u128)q[0] | (u128)q[1] << 64;
    i128 exp = ex - ey - shift;
    const i128 ideal = ex - ey;
    if (mpn_zero_p(r, b.n)) {
        // An exact quotient sheds the zeros that scaling added, but never goes beyond the ideal
        // exponent. 6 / 2 with prec 3 gives 30000E-4, which ends as 3E+0.
        while (exp < ideal && qv % 10 == 0) {
            qv /= 10;
            exp++;
        }
    } else {
        qv = qv * 10 + 1; /* the sticky digit; qv has at most 37 digits */
        exp--;
    }
    return finish_native(result, sign, qv, exp, ctx, status);
}

/* ---- addition ------------------------------------------------------- */

static void add_signed(mpd_t *result, const mpd_t *a, const mpd_t *b, uint8_t sb, const mpd_context_t *ctx,
                       uint32_t *status) {
    // sb is the sign b counts with, so subtraction is addition with that sign flipped. The NaN
    // check looks at b itself, and a NaN operand therefore keeps its own sign in a subtraction.
    if (nan_result(result, a, b, ctx, status)) return;
    uint8_t sa = mpd_sign(a);
    if (mpd_isinfinite(a) || mpd_isinfinite(b)) {
        // Infinities of opposite effective sign have no defined sum; otherwise the infinite
        // operand decides the result.
        if (mpd_isinfinite(a) && mpd_isinfinite(b) && sa != sb) {
            invalid(result, status);
            return;
        }
        mpd_setspecial(result, mpd_isinfinite(a) ? sa : sb, MPD_INF);
        return;
    }
    u128 nx, ny;
    // Zeros are kept out of the short path because their exponent influences the result even
    // though their value doesn't.
    if (two_words(a, &nx) && two_words(b, &ny) && nx && ny) {
        i128 lo = a->exp < b->exp ? a->exp : b->exp;
        i128 sx = a->exp - lo, sy = b->exp - lo;
        /* both aligned coefficients stay below 10**38 */
        if (a->digits + sx <= 38 && b->digits + sy <= 38) {
            // Both coefficients are brought to the lower exponent. 1.5 + 0.25 has lo = -2, X = 150
            // and Y = 25, giving 175E-2. X + Y stays below 2 * 10**38 and so fits in 128 bits.
            u128 X = nx * pow10_u128((int)sx), Y = ny * pow10_u128((int)sy), mag;
            uint8_t sign;
            if (sa == sb) {
                mag = X + Y;
                sign = sa;
            } else {
                mag = X >= Y ? X - Y : Y - X;
                sign = X >= Y ? sa : sb;
            }
            // Full cancellation and sums of 10**38 or more fall through to the general path, which
            // also settles the sign of a zero.
            if (mag != 0 && mag < pow10_u128(38) && finish_native(result, sign, mag, lo, ctx, status)) return;
        }
    }
    Z x, y;
    load_coef(x, a);
    load_coef(y, b);
    i128 ea = a->exp, eb = b->exp;
    bool za = mpz_sgn(x) == 0, zb = mpz_sgn(y) == 0;
    i128 prec = ctx->prec;
    if (!za && !zb) {
        /* An operand wholly below the rounding digit of the other only
           decides the direction of rounding: a single unit further down
           rounds the same way and keeps the alignment small. */
        i128 adja = ea + a->digits - 1, adjb = eb + b->digits - 1;
        if (ea >= eb) {
            // e2 lies two places below both the last digit of a and its rounding digit. With prec
            // 3, 123 + 4E-10 has e2 = min(0, 2 - 3) - 2 = -3, so b becomes 1E-3 and the sum
            // 123.001 rounds, and reports inexactness, just as the true sum would.
            i128 e2 = (ea < adja - prec ? ea : adja - prec) - 2;
            if (adjb <= e2 && eb < e2) {
                mpz_set_ui(y, 1);
                eb = e2;
            }
        } else {
            // The mirror case, with b as the dominating operand.
            i128 e2 = (eb < adjb - prec ? eb : adjb - prec) - 2;
            if (adja <= e2 && ea < e2) {
                mpz_set_ui(x, 1);
                ea = e2;
            }
        }
    } else if (za != zb) {
        /* a zero far below the other operand: the result is the other
           operand rounded to precision either way */
        if (za) {
            // Raises the exponent of a distant zero to a place still below the rounding digit.
            // With prec 3, 5 + 0E-1000 aligns at -4 instead of -1000; 50000E-4 rounds to 5.00, the
            // same as with a thousand zeros.
            i128 lim = eb + b->digits - 1 - prec - 1;
            if (ea < lim && ea < eb) ea = lim;
        } else {
            i128 lim = ea + a->digits - 1 - prec - 1;
            if (eb < lim && eb < ea) eb = lim;
        }
    }
    i128 e = ea < eb ? ea : eb;
    // A wide gap can remain, for example between operands that overlap only through a very long
    // coefficient, and aligning it would build an enormous number.
    if (ea - e > kMaxWorkDigits || eb - e > kMaxWorkDigits) {
        too_large(result, status);
        return;
    }
    z_shift_left(x, (mpd_ssize_t)(ea - e));
    z_shift_left(y, (mpd_ssize_t)(eb - e));
    if (sa) mpz_neg(x, x);
    if (sb) mpz_neg(y, y);
    mpz_add(x, x, y);
    uint8_t sign;
    // An exact zero is negative if both operands count as negative, or if their signs differ and
    // the mode is floor. So 1 - 1 is +0, but -0 when rounding to floor.
    if (mpz_sgn(x) == 0)
        sign = (sa && sb) || (sa != sb && ctx->round == MPD_ROUND_FLOOR) ? MPD_NEG : MPD_POS;
    else
        sign = mpz_sgn(x) < 0 ? MPD_NEG : MPD_POS;
    mpz_abs(x, x);
    finish(result, sign, x, (mpd_ssize_t)e, ctx, status);
}

void mpd_qadd(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status) {
    add_signed(result, a, b, mpd_sign(b), ctx, status);
}

void mpd_qsub(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status) {
    add_signed(result, a, b, (uint8_t)(mpd_sign(b) ^ MPD_NEG), ctx, status);
}

/* ---- multiplication ------------------------------------------------- */

void mpd_qmul(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status) {
    if (nan_result(result, a, b, ctx, status)) return;
    uint8_t sign = (uint8_t)(mpd_sign(a) ^ mpd_sign(b));
    if (mpd_isinfinite(a) || mpd_isinfinite(b)) {
        // Zero times infinity is undefined; any other product with an infinity is an infinity.
        if (mpd_iszero(a) || mpd_iszero(b)) {
            invalid(result, status);
            return;
        }
        mpd_setspecial(result, sign, MPD_INF);
        return;
    }
    u128 nx, ny;
    // Two one-word coefficients multiply to less than 10**38, which is what finish_native
    // requires. Wider pairs try mul_wide, and a zero factor always takes the general path.
    if (one_word(a, &nx) && one_word(b, &ny) && nx && ny) {
        if (finish_native(result, sign, nx * ny, (i128)a->exp + b->exp, ctx, status)) return;
    } else if (two_words(a, &nx) && two_words(b, &ny) && nx && ny) {
        if (mul_wide(result, sign, nx, ny, (i128)a->exp + b->exp, ctx, status)) return;
    }
    Z x, y;
    load_coef(x, a);
    load_coef(y, b);
    mpz_mul(x, x, y);
    finish(result, sign, x, a->exp + b->exp, ctx, status);
}

/* ---- division ------------------------------------------------------- */

/* x / y (both nonzero, finite) with the ideal exponent ex - ey. */
static void divide_coefs(mpd_t *result, uint8_t sign, mpz_srcptr x, i128 ex, mpz_srcptr y, i128 ey,
                         const mpd_context_t *ctx, uint32_t *status) {
    mpd_ssize_t dx = z_digits(x), dy = z_digits(y);
    // Chosen so that the integer quotient has at least prec + 1 digits: all that are kept and one
    // to round on. A dividend that is long enough already isn't scaled.
    i128 shift = (i128)ctx->prec + 1 + dy - dx;
    if (shift < 0) shift = 0;
    if (shift > kMaxWorkDigits) {
        too_large(result, status);
        return;
    }
    Z n, q, r;
    mpz_set(n, x);
    z_shift_left(n, (mpd_ssize_t)shift);
    mpz_tdiv_qr(q, r, n, y);
    i128 exp = ex - ey - shift;
    const i128 ideal = ex - ey;
    if (mpz_sgn(r) == 0) {
        /* exact: drop trailing zeros down to the ideal exponent, a word's
           worth at a time first */
        while (exp + MPD_RDIGITS <= ideal && mpz_divisible_ui_p(q, (unsigned long)MPD_RADIX)) {
            mpz_tdiv_q_ui(q, q, (unsigned long)MPD_RADIX);
            exp += MPD_RDIGITS;
        }
        // Stops at the first nonzero digit or at the ideal exponent. 1 / 4 with prec 3 starts as
        // 2500E-4 and ends as 25E-2.
        while (exp < ideal && mpz_divisible_ui_p(q, 10)) {
            mpz_tdiv_q_ui(q, q, 10);
            exp++;
        }
    } else {
        /* a sticky digit below the quotient settles ties */
        mpz_mul_ui(q, q, 10);
        // Marks that something nonzero was cut off. A quotient 1245 with a remainder would look
        // like a tie at prec 3 and go to 124 under half-even; as 12451 it correctly goes to 125.
        mpz_add_ui(q, q, 1);
        exp--;
    }
    finish(result, sign, q, (mpd_ssize_t)exp, ctx, status);
}

void mpd_qdiv(mpd_t *q, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status) {
    if (nan_result(q, a, b, ctx, status)) return;
    uint8_t sign = (uint8_t)(mpd_sign(a) ^ mpd_sign(b));
    if (mpd_isinfinite(a)) {
        if (mpd_isinfinite(b))
            invalid(q, status);
        else
            mpd_setspecial(q, sign, MPD_INF);
        return;
    }
    if (mpd_isinfinite(b)) {
        // A finite number over infinity is a zero at the lowest exponent of the context, reported
        // as clamped.
        set_triple(q, sign, 0, mpd_etiny(ctx), status);
        *status |= MPD_Clamped;
        return;
    }
    if (mpd_iszerocoeff(b)) {
        // 0 / 0 is undefined, while any other finite number over zero is an infinity with
        // MPD_Division_by_zero.
        if (mpd_iszerocoeff(a))
            mpd_seterror(q, MPD_Division_undefined, status);
        else {
            mpd_setspecial(q, sign, MPD_INF);
            *status |= MPD_Division_by_zero;
        }
        return;
    }
    u128 nx, ny;
    // b is known to be nonzero by now, so only the dividend is tested. A zero dividend goes on to
    // finish() with the difference of the exponents.
    if (two_words(a, &nx) && two_words(b, &ny) && nx &&
        div_wide(q, sign, nx, (int)a->digits, a->exp, ny, (int)b->digits, b->exp, ctx, status))
        return;
    Z x, y;
    load_coef(x, a);
    load_coef(y, b);
    if (mpz_sgn(x) == 0) {
        finish(q, sign, x, a->exp - b->exp, ctx, status);
        return;
    }
    divide_coefs(q, sign, x, a->exp, y, b->exp, ctx, status);
}

/* Integer division and remainder of finite operands, b nonzero. Either
   output may be null. */
static void divmod_finite(mpd_t *q, mpd_t *r, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                          uint32_t *status) {
    // The quotient is truncated, so the remainder takes the sign of the dividend: -7 by 2 gives -3
    // and -1.
    uint8_t qsign = (uint8_t)(mpd_sign(a) ^ mpd_sign(b));
    uint8_t rsign = mpd_sign(a);
    // Common exponent for both operands and the exponent of the remainder before finishing. For
    // 7.5 by 2 it is -1: 75 by 20 gives quotient 3 and remainder 15, that is 1.5.
    i128 e = a->exp < b->exp ? a->exp : b->exp;
    Z x, y;
    load_coef(x, a);
    // A dividend smaller than the divisor is its own remainder and the quotient is zero, so b
    // never has to be loaded or scaled.
    if (mpz_sgn(x) == 0 || mpd_cmp_abs_finite(a, b) < 0) {
        if (q) set_triple(q, qsign, 0, 0, status);
        if (r) {
            if (a->exp - e > kMaxWorkDigits) {
                too_large(r, status);
                return;
            }
            z_shift_left(x, (mpd_ssize_t)(a->exp - e));
            finish(r, rsign, x, (mpd_ssize_t)e, ctx, status);
        }
        return;
    }
    i128 adja = (i128)a->exp + a->digits - 1, adjb = (i128)b->exp + b->digits - 1;
    // The quotient has either this difference or one more as its digit count. A difference above
    // prec already proves it too long, before any scaling is done; the borderline case is counted
    // after the division.
    bool impossible = adja - adjb > ctx->prec;
    Z quot, rem;
    if (!impossible) {
        load_coef(y, b);
        if (a->exp - e > kMaxWorkDigits || b->exp - e > kMaxWorkDigits) {
            if (q) too_large(q, status);
            if (r) too_large(r, status);
            return;
        }
        z_shift_left(x, (mpd_ssize_t)(a->exp - e));
        z_shift_left(y, (mpd_ssize_t)(b->exp - e));
        mpz_tdiv_qr(quot, rem, x, y);
        impossible = z_digits(quot) > ctx->prec;
    }
    if (impossible) {
        if (q) mpd_seterror(q, MPD_Division_impossible, status);
        if (r) mpd_seterror(r, MPD_Division_impossible, status);
        return;
    }
    if (q) finish(q, qsign, quot, 0, ctx, status);
    if (r) finish(r, rsign, rem, (mpd_ssize_t)e, ctx, status);
}

void mpd_qdivint(mpd_t *q, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status) {
    if (nan_result(q, a, b, ctx, status)) return;
    uint8_t sign = (uint8_t)(mpd_sign(a) ^ mpd_sign(b));
    if (mpd_isinfinite(a)) {
        if (mpd_isinfinite(b))
            invalid(q, status);
        else
            mpd_setspecial(q, sign, MPD_INF);
        return;
    }
    if (mpd_isinfinite(b)) {
        // The zero has exponent 0 and no MPD_Clamped, unlike the result of mpd_qdiv with the same
        // operands.
        set_triple(q, sign, 0, 0, status);
        return;
    }
    if (mpd_iszerocoeff(b)) {
        if (mpd_iszerocoeff(a))
            mpd_seterror(q, MPD_Division_undefined, status);
        else {
            mpd_setspecial(q, sign, MPD_INF);
            *status |= MPD_Division_by_zero;
        }
        return;
    }
    divmod_finite(q, nullptr, a, b, ctx, status);
}

void mpd_qrem(mpd_t *r, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status) {
    if (nan_result(r, a, b, ctx, status)) return;
    if (mpd_isinfinite(a)) {
        invalid(r, status);
        return;
    }
    if (mpd_isinfinite(b)) {
        // The remainder by infinity is the dividend itself, which still has to be rounded to the
        // context.
        if (mpd_qcopy(r, a, status)) mpd_qfinalize(r, ctx, status);
        return;
    }
    if (mpd_iszerocoeff(b)) {
        mpd_seterror(r, mpd_iszerocoeff(a) ? MPD_Division_undefined : MPD_Invalid_operation, status);
        return;
    }
    divmod_finite(nullptr, r, a, b, ctx, status);
}

void mpd_qdivmod(mpd_t *q, mpd_t *r, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status) {
    // The NaN is built once in q and copied, so quotient and remainder carry the same payload.
    if (nan_result(q, a, b, ctx, status)) {
        mpd_qcopy(r, q, status);
        return;
    }
    uint8_t sign = (uint8_t)(mpd_sign(a) ^ mpd_sign(b));
    if (mpd_isinfinite(a)) {
        if (mpd_isinfinite(b)) {
            invalid(q, status);
            invalid(r, status);
        } else {
            mpd_setspecial(q, sign, MPD_INF);
            invalid(r, status);
        }
        return;
    }
    if (mpd_isinfinite(b)) {
        if (!mpd_qcopy(r, a, status)) return;
        mpd_qfinalize(r, ctx, status);
        set_triple(q, sign, 0, 0, status);
        return;
    }
    if (mpd_iszerocoeff(b)) {
        if (mpd_iszerocoeff(a)) {
            mpd_seterror(q, MPD_Division_undefined, status);
            mpd_seterror(r, MPD_Division_undefined, status);
        } else {
            // Division of a nonzero number by zero raises two conditions: the quotient is an
            // infinity with MPD_Division_by_zero, and the remainder is invalid.
            mpd_setspecial(q, sign, MPD_INF);
            *status |= MPD_Division_by_zero;
            invalid(r, status);
        }
        return;
    }
    divmod_finite(q, r, a, b, ctx, status);
}

/* ---- rounding to an integer and quantizing -------------------------- */

static void round_to_int(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, bool exact, uint32_t *status) {
    if (nan_result(result, a, nullptr, ctx, status)) return;
    // A number with exponent 0 or above is an integer already and is copied unchanged, even when
    // it has more digits than the precision.
    if (mpd_isinfinite(a) || a->exp >= 0) {
        mpd_qcopy(result, a, status);
        return;
    }
    uint8_t sign = mpd_sign(a);
    if (mpd_iszerocoeff(a)) {
        set_triple(result, sign, 0, 0, status);
        return;
    }
    Z c;
    load_coef(c, a);
    uint32_t st = 0;
    // The digits after the decimal point are exactly the -exp lowest ones. 2.5 is 25E-1, so one
    // digit goes, and half-even gives 2. The context supplies only the rounding mode; its
    // precision isn't applied.
    round_digits(c, -a->exp > kMaxWorkDigits ? kMaxWorkDigits + 2 : -a->exp, ctx->round, sign, &st);
    // The sole difference between the two public forms: the x form passes on MPD_Rounded and
    // MPD_Inexact, the other keeps them to itself.
    if (exact) *status |= st;
    store(result, sign, c, 0, status);
}

void mpd_qround_to_int(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    round_to_int(result, a, ctx, false, status);
}

void mpd_qround_to_intx(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    round_to_int(result, a, ctx, true, status);
}

void mpd_qquantize(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status) {
    if (nan_result(result, a, b, ctx, status)) return;
    if (mpd_isinfinite(a) || mpd_isinfinite(b)) {
        if (mpd_isinfinite(a) && mpd_isinfinite(b))
            mpd_qcopy(result, a, status);
        else
            invalid(result, status);
        return;
    }
    // Only the exponent of b is used; its coefficient and sign don't matter unless it is a NaN or
    // an infinity.
    const i128 target = b->exp;
    if (target > ctx->emax || target < (i128)mpd_etiny(ctx)) {
        invalid(result, status);
        return;
    }
    uint8_t sign = mpd_sign(a);
    Z c;
    load_coef(c, a);
    if (mpz_sgn(c) == 0) {
        store(result, sign, c, (mpd_ssize_t)target, status);
        return;
    }
    i128 adja = (i128)a->exp + a->digits - 1;
    // Left of the comparison is the digit count of the result before any carry: 1.2345 quantized
    // to exponent -2 needs 0 + 2 + 1 = 3. Testing it first avoids appending zeros to a result that
    // can't fit.
    if (adja - target + 1 > ctx->prec) {
        invalid(result, status);
        return;
    }
    uint32_t st = 0;
    if (target < a->exp) {
        if (a->exp - target > kMaxWorkDigits) {
            too_large(result, status);
            return;
        }
        z_shift_left(c, (mpd_ssize_t)(a->exp - target));
    } else if (target > a->exp) {
        i128 n = target - a->exp;
        round_digits(c, n > kMaxWorkDigits ? kMaxWorkDigits + 2 : (mpd_ssize_t)n, ctx->round, sign, &st);
    }
    // Counted again because rounding can carry: with prec 3, 99.96 at exponent -1 passes the first
    // test, but rounds to 1000E-1 and is rejected here.
    mpd_ssize_t d = z_digits(c);
    if (d > ctx->prec || (mpz_sgn(c) != 0 && target + d - 1 > ctx->emax)) {
        invalid(result, status);
        return;
    }
    if (mpz_sgn(c) != 0 && target + d - 1 < ctx->emin) {
        st |= MPD_Subnormal;
        if (st & MPD_Inexact) st |= MPD_Underflow;
    }
    *status |= st;
    // Stored directly and not through finish(), which could move the exponent that the caller
    // asked for.
    store(result, sign, c, (mpd_ssize_t)target, status);
}

/* ---- powers --------------------------------------------------------- */

/* Beyond this many digits an exact power is computed at a working
   precision instead. */
static mpd_ssize_t exact_pow_limit(const mpd_context_t *ctx) {
    // The limit grows with the precision up to a ceiling: prec 28 gives 4 * 28 + 4096 = 4208
    // digits, and from prec 100000 on it stays at 404096.
    mpd_ssize_t lim = 4 * (ctx->prec > 100000 ? 100000 : ctx->prec) + 4096;
    return lim;
}

/* The integer value of an integral finite number when it fits in 64 bits. */
static bool small_integer(const mpd_t *a, int64_t *value) {
    uint32_t st = 0;
    // The status is local, so an exponent that doesn't fit is an ordinary false and leaves no mark
    // in the caller's word.
    int64_t v = mpd_qget_i64(a, &st);
    if (st) return false;
    *value = v;
    return true;
}

/* x**n (n >= 1) rounded to wp digits at each step; the exponent in *exp. */
static void pow_working(mpz_ptr acc, i128 *exp, mpz_srcptr x, i128 ex, uint64_t n, mpd_ssize_t wp, bool *inexact) {
    Z base;
    mpz_set(base, x);
    i128 be = ex;
    mpz_set_ui(acc, 1);
    *exp = 0;
    // Cuts a factor back to wp digits and raises its exponent by the number removed, so the value
    // is kept up to rounding. *inexact is set only when nonzero digits were lost, and never
    // cleared.
    auto trim = [&](mpz_ptr z, i128 *e) {
        mpd_ssize_t d = z_digits(z);
        if (d > wp) {
            uint32_t st = 0;
            round_digits(z, d - wp, MPD_ROUND_HALF_EVEN, 0, &st);
            *e += d - wp;
            if (st & MPD_Inexact) *inexact = true;
        }
    };
    // Square and multiply from the lowest bit: for n = 13, binary 1101, acc collects x, x**4 and
    // x**8.
    while (n) {
        if (n & 1) {
            mpz_mul(acc, acc, base);
            *exp += be;
            trim(acc, exp);
        }
        n >>= 1;
        // Skips the squaring after the last bit, whose result would be unused and could wrongly
        // set *inexact.
        if (n) {
            mpz_mul(base, base, base);
            be *= 2;
            trim(base, &be);
        }
    }
}

// The special cases are ordered so that each may rely on those before it: NaN, infinite exponent,
// zero exponent, non-integral exponent, zero base, infinite base. After them both operands are
// finite and nonzero and the exponent is an integer.
void mpd_qpow(mpd_t *result, const mpd_t *base, const mpd_t *exp, const mpd_context_t *ctx, uint32_t *status) {
    if (nan_result(result, base, exp, ctx, status)) return;
    bool exp_integral = mpd_isinfinite(exp) ? false : mpd_isinteger(exp);
    bool exp_odd = exp_integral && mpd_isodd(exp);
    // Leaves out -0, which must behave as a zero exponent.
    bool exp_neg = mpd_isnegative(exp) && !mpd_iszero(exp);
    uint8_t rsign = (mpd_isnegative(base) && exp_odd) ? MPD_NEG : MPD_POS;
    if (mpd_isinfinite(exp)) {
        if (mpd_isnegative(base) && !mpd_iszero(base)) {
            invalid(result, status);
            return;
        }
        // Compares the magnitude of the base with one. Above one with +Infinity, or below one with
        // -Infinity, the power is infinite; in the opposite cases it is zero.
        int c;
        if (mpd_isinfinite(base))
            c = 1;
        else if (mpd_iszero(base))
            c = -1;
        else {
            // A temporary one on the stack; its flags say that neither the record nor its word is
            // to be freed.
            mpd_t one = {MPD_STATIC | MPD_CONST_DATA, 0, 1, 1, 1, nullptr};
            mpd_uint_t w = 1;
            one.data = &w;
            c = mpd_cmp_abs_finite(base, &one);
        }
        if (c == 0) {
            // One to an infinite power is delivered as a 1 padded to full precision and marked
            // inexact: 1.00 with prec 3.
            Z p;
            z_pow10(p, ctx->prec - 1);
            *status |= MPD_Inexact | MPD_Rounded;
            store(result, MPD_POS, p, 1 - ctx->prec, status);
        } else if ((c > 0) != exp_neg)
            mpd_setspecial(result, MPD_POS, MPD_INF);
        else
            set_triple(result, MPD_POS, 0, 0, status);
        return;
    }
    if (mpd_iszero(exp)) {
        if (mpd_iszero(base))
            invalid(result, status);
        else
            set_triple(result, MPD_POS, 1, 0, status);
        return;
    }
    if (!exp_integral) {
        pow_real(result, base, exp, ctx, status);
        return;
    }
    if (mpd_iszero(base)) {
        // A zero base with a negative exponent gives an infinity, with the sign of rsign: -0 to
        // the power -3 is -Infinity.
        if (exp_neg)
            mpd_setspecial(result, rsign, MPD_INF);
        else
            set_triple(result, rsign, 0, 0, status);
        return;
    }
    if (mpd_isinfinite(base)) {
        if (exp_neg)
            set_triple(result, rsign, 0, 0, status);
        else
            mpd_setspecial(result, rsign, MPD_INF);
        return;
    }
    Z x;
    load_coef(x, base);
    int64_t n = 0;
    bool small = small_integer(exp, &n);
    i128 adj = (i128)base->exp + base->digits - 1;
    // Covers only the coefficient 1 with exponent 0. Forms such as 1.00 are handled further down,
    // because their trailing zeros affect the result.
    bool is_one = mpz_cmp_ui(x, 1) == 0 && base->exp == 0;
    if (is_one) {
        set_triple(result, rsign, 1, 0, status);
        return;
    }
    /* |base| > 1 exactly when its adjusted exponent is positive, or zero
       with more than a single unit */
    Z unit;
    // The smallest coefficient with as many digits as the base. If the adjusted exponent is 0 and
    // x equals it, the base is exactly one, as 1.00 is with x = 100.
    z_pow10(unit, base->digits - 1);
    bool above_one = adj > 0 || (adj == 0 && mpz_cmp(x, unit) != 0);
    // Negating in unsigned arithmetic also gives the right magnitude for the most negative 64-bit
    // value, where -n would overflow.
    uint64_t mag = small ? (n < 0 ? (uint64_t)0 - (uint64_t)n : (uint64_t)n) : 0;
    if (adj == 0 && !above_one && (!small || (i128)base->digits * mag > exact_pow_limit(ctx))) {
        /* |base| == 1 with trailing zeros: the power is 1 with as many
           zeros as the precision keeps (a quotient has none) */
        i128 zeros = small ? (i128)(base->digits - 1) * mag : (i128)MPD_SSIZE_MAX;
        if (exp_neg) zeros = 0;
        // One digit of the precision is taken by the leading 1. At prec 3, 1.0 to the power 5000
        // would have 5000 zeros, of which two are kept, giving 1.00. Only zeros are lost, so this
        // is rounded but not inexact.
        i128 keep = zeros < ctx->prec - 1 ? zeros : (i128)ctx->prec - 1;
        if (keep > kMaxWorkDigits) {
            too_large(result, status);
            return;
        }
        Z p;
        z_pow10(p, (mpd_ssize_t)keep);
        if (zeros > keep) *status |= MPD_Rounded;
        finish(result, rsign, p, (mpd_ssize_t)-keep, ctx, status);
        return;
    }
    bool certain_over = false, certain_under = false;
    if (!small) {
        certain_over = above_one != exp_neg;
        certain_under = !certain_over;
    } else {
        /* |base|**mag lies in [10**(adj*mag), 10**((adj+1)*mag)) */
        i128 lo = adj * (i128)mag, hi = (adj + 1) * (i128)mag;
        // A negative exponent negates the bounds and swaps them. 20 to the power 2000 lies between
        // 10**2000 and 10**4000, so with emax 999 the lower bound alone proves overflow. Cases the
        // bounds can't settle are computed and judged by finish().
        i128 rlo = exp_neg ? -hi : lo, rhi = exp_neg ? -lo : hi;
        certain_over = rlo > (i128)ctx->emax + 1;
        certain_under = rhi < (i128)mpd_etiny(ctx) - 2;
    }
    if (certain_over || certain_under) {
        Z one;
        mpz_set_ui(one, 1);
        // Hands finish() a 1 with an exponent far outside any context, so that overflow or
        // underflow follows the rounding mode as usual. Both exponents still fit in mpd_ssize_t:
        // they are near 2 * 10**18 and -4 * 10**18.
        finish(result, rsign, one, certain_over ? 2 * MPD_MAX_EMAX : 2 * MPD_MIN_ETINY, ctx, status);
        *status |= MPD_Inexact | MPD_Rounded;
        return;
    }
    mpd_ssize_t dx = z_digits(x);
    Z p;
    i128 pe;
    bool inexact = false;
    // dx * mag is an upper bound for the digits of the power: 12**3 is allowed 6 and has 4. Within
    // the limit the power is exact and is rounded just once.
    if ((i128)dx * mag <= exact_pow_limit(ctx)) {
        mpz_pow_ui(p, x, (unsigned long)mag);
        pe = (i128)base->exp * mag;
    } else {
        if (ctx->prec > kMaxWorkDigits) {
            too_large(result, status);
            return;
        }
        // The 25 extra digits take up the rounding errors of the single steps, which grow about in
        // proportion to mag, itself below 10**19.
        mpd_ssize_t wp = ctx->prec + 25;
        pow_working(p, &pe, x, base->exp, mag, wp, &inexact);
    }
    // Half the range leaves room for the additions to the exponent that follow before it is
    // narrowed to 64 bits.
    if (pe > MPD_SSIZE_MAX / 2 || pe < MPD_SSIZE_MIN / 2) {
        too_large(result, status);
        return;
    }
    if (exp_neg) {
        Z one;
        mpz_set_ui(one, 1);
        // A negative power is the reciprocal of the positive one, so there is a single division at
        // the end: 2 to the power -2 is 1 / 4 = 0.25.
        divide_coefs(result, rsign, one, 0, p, pe, ctx, status);
    } else {
        finish(result, rsign, p, (mpd_ssize_t)pe, ctx, status);
    }
    // Digits lost in pow_working must be reported even when the last rounding drops nothing but
    // zeros.
    if (inexact) *status |= MPD_Inexact | MPD_Rounded;
}

/* The integer value of an integral finite number modulo m (m > 0). */
static void int_mod(mpz_ptr z, const mpd_t *a, mpz_srcptr m) {
    load_coef(z, a);
    if (a->exp > 0) {
        Z t, ten;
        mpz_set_ui(ten, 10);
        Z e;
        mpz_set_si(e, (long)a->exp);
        // Reduces the power of ten modulo m, so a large exponent never creates a large number. For
        // 3E+5 modulo 7, 10**5 leaves 5, and 3 * 5 = 15 leaves 1.
        mpz_powm(t, ten, e, m);
        mpz_mul(z, z, t);
    } else if (a->exp < 0) {
        Z p;
        z_pow10(p, -a->exp);
        // The division is exact because the operand is known to be an integer: 500E-2 drops two
        // zeros and gives 5.
        mpz_tdiv_q(z, z, p);
    }
    mpz_mod(z, z, m);
}

void mpd_qpowmod(mpd_t *result, const mpd_t *base, const mpd_t *exp, const mpd_t *mod, const mpd_context_t *ctx,
                 uint32_t *status) {
    if (nan_result3(result, base, exp, mod, ctx, status)) return;
    // All three operands must be finite integers, the exponent not below zero and the modulus not
    // zero. An exponent of -0 is accepted.
    if (mpd_isinfinite(base) || mpd_isinfinite(exp) || mpd_isinfinite(mod) || !mpd_isinteger(base) ||
        !mpd_isinteger(exp) || !mpd_isinteger(mod) || (mpd_isnegative(exp) && !mpd_iszero(exp)) ||
        mpd_iszero(mod)) {
        invalid(result, status);
        return;
    }
    Z m;
    load_coef(m, mod);
    // Turns the modulus into a plain integer, since mpz_powm knows no decimal exponent. The
    // removed digits are zeros, as mod was checked to be an integer.
    if (mod->exp < 0) {
        Z p;
        z_pow10(p, -mod->exp);
        mpz_tdiv_q(m, m, p);
    } else if (!z_shift_left(m, mod->exp)) {
        invalid(result, status);
        return;
    }
    // The remainder is below m, so a modulus within the precision guarantees that it never has to
    // be rounded. Zero to the power zero is refused here too.
    if (z_digits(m) > ctx->prec || (mpd_iszero(base) && mpd_iszero(exp))) {
        invalid(result, status);
        return;
    }
    Z e;
    // The exponent is expanded in full: mpz_powm needs all of it, and its parity decides the sign.
    load_coef(e, exp);
    if (exp->exp < 0) {
        Z p;
        z_pow10(p, -exp->exp);
        mpz_tdiv_q(e, e, p);
    } else if (!z_shift_left(e, exp->exp)) {
        too_large(result, status);
        return;
    }
    Z b, r;
    int_mod(b, base, m);
    mpz_powm(r, b, e, m);
    // The work is done on magnitudes and the sign of the power is put back afterwards: -3 to the
    // power 3 modulo 5 is 27 mod 5 = 2, delivered as -2. The sign of the modulus has no effect.
    uint8_t sign = (mpd_isnegative(base) && mpz_odd_p(e)) ? MPD_NEG : MPD_POS;
    finish(result, sign, r, 0, ctx, status);
}
