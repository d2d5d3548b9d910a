/* Decimal arithmetic layer: the correctly rounded functions exp, ln,
   log10, powers with non-integral exponents, and the square root.

   The transcendental values are computed in fixed point on GMP integers
   at a working precision a few digits beyond the context's; the result is
   accepted only when the approximation, widened by its error bound, rounds
   to one value, and otherwise recomputed with more digits. */
#include <cmath>
#include <functional>

#include "mpdec_internal.h"

namespace mpdec {

namespace {

using i128 = __int128;
using Approx = std::function<bool(mpd_ssize_t wp, mpz_ptr m, mpd_ssize_t *e)>;

/* Error bound of an approximation, in units of its last digit. */
constexpr unsigned long kErrorUnits = 1000;

void invalid(mpd_t *result, uint32_t *status) { mpd_seterror(result, MPD_Invalid_operation, status); }

bool is_one(const mpd_t *a) {
    if (mpd_isspecial(a) || mpd_isnegative(a) || mpd_iszero(a)) return false;
    if (a->exp > 0 || -a->exp != a->digits - 1) return false;
    Z c, p;
    load_coef(c, a);
    z_pow10(p, a->digits - 1);
    return mpz_cmp(c, p) == 0;
}

bool is_power_of_ten(const mpd_t *a) {
    Z c, p;
    load_coef(c, a);
    z_pow10(p, a->digits - 1);
    return mpz_cmp(c, p) == 0;
}

/* z rescaled from 10**-from to 10**-to (truncating). */
void rescale(mpz_ptr z, mpd_ssize_t from, mpd_ssize_t to) {
    Z p;
    if (to > from) {
        z_pow10(p, to - from);
        mpz_mul(z, z, p);
    } else if (to < from) {
        if (from - to > z_digits(z)) {
            mpz_set_ui(z, 0);
            return;
        }
        z_pow10(p, from - to);
        mpz_tdiv_q(z, z, p);
    }
}

/* exp(r * 10**-q) * 10**q for |r * 10**-q| up to about 3. */
void exp_small(mpz_ptr out, mpz_srcptr r, mpd_ssize_t q) {
    unsigned long k = 4 + (unsigned long)std::sqrt((double)q);
    mpd_ssize_t g = 12 + (mpd_ssize_t)(k * 0.302) + 1;
    mpd_ssize_t q2 = q + g;
    Z s, x, sum, term;
    z_pow10(s, q2);
    mpz_set(x, r);
    rescale(x, q, q2);
    mpz_tdiv_q_2exp(x, x, k);
    mpz_set(sum, s);
    mpz_set(term, s);
    for (unsigned long i = 1;; i++) {
        mpz_mul(term, term, x);
        mpz_tdiv_q(term, term, s);
        mpz_tdiv_q_ui(term, term, i);
        if (mpz_sgn(term) == 0) break;
        mpz_add(sum, sum, term);
    }
    for (unsigned long i = 0; i < k; i++) {
        mpz_mul(sum, sum, sum);
        mpz_tdiv_q(sum, sum, s);
    }
    rescale(sum, q2, q);
    mpz_set(out, sum);
}

/* ln(m * 10**-q) * 10**q for m * 10**-q in [1/2, 10]: Newton's method on
   the exponential, started from the double estimate. */
void ln_fixed(mpz_ptr out, mpz_srcptr m, mpd_ssize_t q) {
    long bexp;
    double d = mpz_get_d_2exp(&bexp, m);
    double y0 = std::log(d) + (double)bexp * std::log(2.0) - (double)q * std::log(10.0);
    Z y, e, num, den, delta, s;
    z_pow10(s, q);
    mpz_set_d(y, y0 * 1e15);
    rescale(y, 15, q);
    for (int i = 0; i < 200; i++) {
        exp_small(e, y, q);
        mpz_sub(num, m, e);
        mpz_add(den, m, e);
        mpz_mul_2exp(num, num, 1);
        mpz_mul(num, num, s);
        mpz_tdiv_q(delta, num, den);
        mpz_add(y, y, delta);
        if (mpz_cmpabs_ui(delta, 4) <= 0) break;
    }
    mpz_set(out, y);
}

/* ln 10 at scale q, kept per thread at the widest scale computed. */
struct Ln10Cache {
    mpz_t v;
    mpd_ssize_t scale = -1;
    Ln10Cache() { mpz_init(v); }
    ~Ln10Cache() { mpz_clear(v); }
};

void ln10(mpz_ptr out, mpd_ssize_t q) {
    static thread_local Ln10Cache cache;
    if (cache.scale < q + 10) {
        mpd_ssize_t wide = q + 20;
        Z ten;
        z_pow10(ten, wide + 1);
        ln_fixed(cache.v, ten, wide);
        cache.scale = wide;
    }
    mpz_set(out, cache.v);
    rescale(out, cache.scale, q);
}

mpd_ssize_t digits_of(int64_t n) {
    mpd_ssize_t d = 1;
    for (uint64_t v = n < 0 ? (uint64_t)0 - (uint64_t)n : (uint64_t)n; v >= 10; v /= 10) d++;
    return d;
}

/* exp(T * 10**-s) as m * 10**e with about wp correct digits; t below 1e19. */
void exp_fixed(mpz_ptr m, mpd_ssize_t *e, mpz_srcptr t, mpd_ssize_t s, mpd_ssize_t wp) {
    mpd_ssize_t int_digits = z_digits(t) - s;
    if (int_digits < 1) int_digits = 1;
    mpd_ssize_t q = wp + int_digits + 5;
    if (q < s) q = s;
    Z tq, l, n, r;
    mpz_set(tq, t);
    rescale(tq, s, q);
    ln10(l, q);
    mpz_fdiv_q(n, tq, l);
    mpz_mul(r, n, l);
    mpz_sub(r, tq, r);
    exp_small(m, r, q);
    /* the error of n * ln 10 grows with n: drop the digits it reaches */
    mpd_ssize_t drop = int_digits + 2;
    rescale(m, q, q - drop);
    *e = (mpd_ssize_t)mpz_get_si(n) - (q - drop);
}

/* ln a for a finite positive a as m * 10**e with about wp correct digits. */
void ln_approx(const mpd_t *a, mpd_ssize_t wp, mpz_ptr m, mpd_ssize_t *e) {
    mpd_ssize_t k = mpd_adjexp(a);
    mpd_ssize_t lz = 0;
    if (k == 0 || k == -1) {
        /* near 1 the logarithm is small: count the leading zeros of a - 1 */
        mpd_context_t maxctx;
        mpd_maxcontext(&maxctx);
        mpd_uint_t w = 1;
        mpd_t one = {MPD_STATIC | MPD_CONST_DATA, 0, 1, 1, 1, &w};
        mpd_t *z = mpd_qnew();
        uint32_t st = 0;
        if (z) {
            mpd_qsub(z, a, &one, &maxctx, &st);
            if (!mpd_isspecial(z) && !mpd_iszero(z) && mpd_adjexp(z) < 0) lz = -mpd_adjexp(z);
            mpd_del(z);
        }
    }
    mpd_ssize_t q = wp + lz + 6 + digits_of(k);
    Z c, l, t;
    load_coef(c, a);
    /* the mantissa a * 10**-k in [1, 10) at scale q */
    rescale(c, a->digits - 1, q);
    ln_fixed(m, c, q);
    if (k != 0) {
        ln10(l, q);
        mpz_mul_si(t, l, (long)k);
        mpz_add(m, m, t);
    }
    /* the error of k * ln 10 grows with k: drop the digits it reaches */
    mpd_ssize_t drop = digits_of(k) + 1;
    rescale(m, q, q - drop);
    *e = -(q - drop);
}

/* Sets result to a value beyond the exponent limits on the side of
   dir (> 0: overflow, < 0: underflow), rounded to ctx. */
void out_of_range(mpd_t *result, int dir, const mpd_context_t *ctx, uint32_t *status) {
    set_triple(result, MPD_POS, 1, dir > 0 ? ctx->emax + 5 : mpd_etiny(ctx) - 5, status);
    mpd_context_t work = *ctx;
    work.round = MPD_ROUND_HALF_EVEN;
    mpd_qfinalize(result, &work, status);
}

bool same_value(const mpd_t *a, const mpd_t *b) {
    if (mpd_isspecial(a) || mpd_isspecial(b)) return (a->flags & kKindMask) == (b->flags & kKindMask);
    uint32_t st = 0;
    return mpd_qcmp(a, b, &st) == 0 && a->exp == b->exp && mpd_sign(a) == mpd_sign(b);
}

/* Rounds the approximations of f until the rounding is decided. */
void round_approx(mpd_t *result, const mpd_context_t *ctx, uint32_t *status, const Approx &f) {
    mpd_context_t work = *ctx;
    work.round = MPD_ROUND_HALF_EVEN;
    mpd_t *lo = mpd_qnew(), *hi = mpd_qnew();
    if (!lo || !hi) {
        if (lo) mpd_del(lo);
        if (hi) mpd_del(hi);
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    mpd_ssize_t limit = 4 * ctx->prec + 200;
    for (mpd_ssize_t guard = 10;; guard *= 2) {
        mpd_ssize_t wp = ctx->prec + guard;
        if (wp > kMaxWorkDigits) {
            mpd_seterror(result, MPD_Malloc_error, status);
            break;
        }
        Z m, b;
        mpd_ssize_t e;
        if (!f(wp, m, &e)) {
            mpd_seterror(result, MPD_Malloc_error, status);
            break;
        }
        uint8_t sign = mpz_sgn(m) < 0 ? MPD_NEG : MPD_POS;
        mpz_abs(m, m);
        if (wp > limit) {
            /* only an exact halfway value can stay undecided this long:
               take the nearest value one digit beyond the precision,
               which is that halfway value, and round it */
            uint32_t st = 0;
            mpd_ssize_t extra = z_digits(m) - (ctx->prec + 1);
            if (extra > 0) {
                round_digits(m, extra, MPD_ROUND_HALF_EVEN, sign, &st);
                e += extra;
            }
            store(result, sign, m, e, &st);
            *status |= st;
            mpd_qfinalize(result, &work, status);
            *status |= MPD_Inexact | MPD_Rounded;
            break;
        }
        uint32_t slo = 0, shi = 0;
        mpz_sub_ui(b, m, kErrorUnits);
        store(lo, sign, b, e, &slo);
        mpd_qfinalize(lo, &work, &slo);
        mpz_add_ui(b, m, kErrorUnits);
        store(hi, sign, b, e, &shi);
        mpd_qfinalize(hi, &work, &shi);
        if ((slo | shi) & MPD_Malloc_error) {
            mpd_seterror(result, MPD_Malloc_error, status);
            break;
        }
        if (same_value(lo, hi) && slo == shi) {
            mpd_qcopy(result, hi, status);
            *status |= shi;
            break;
        }
    }
    mpd_del(lo);
    mpd_del(hi);
}

/* t = T * 10**-s; decides overflow and underflow of exp(t) before the
   full computation. True when the result has been set. */
bool exp_limits(mpd_t *result, mpz_srcptr t, mpd_ssize_t s, const mpd_context_t *ctx, uint32_t *status) {
    Z l, n;
    ln10(l, s);
    mpz_fdiv_q(n, t, l);
    if (mpz_cmp_si(n, (long)(ctx->emax + 2)) > 0) {
        out_of_range(result, 1, ctx, status);
        return true;
    }
    if (mpz_cmp_si(n, (long)(mpd_etiny(ctx) - 3)) < 0) {
        out_of_range(result, -1, ctx, status);
        return true;
    }
    return false;
}

/* a as a fixed-point value at scale s (truncated). */
void fixed_of(mpz_ptr t, const mpd_t *a, mpd_ssize_t s) {
    load_coef(t, a);
    rescale(t, -a->exp, s);
    if (mpd_isnegative(a)) mpz_neg(t, t);
}

/* Strips the factors of ten of z into its exponent. */
void strip_tens(mpz_ptr z, mpd_ssize_t *exp) {
    if (mpz_sgn(z) == 0) return;
    while (mpz_divisible_ui_p(z, 10)) {
        mpz_divexact_ui(z, z, 10);
        (*exp)++;
    }
}

/* Whether r (finite, nonzero) is exactly base ** exp: with exp = n / d in
   lowest terms, whether r ** d == base ** n. Only tried while the powers
   stay small; larger cases count as inexact. */
bool is_exact_power(const mpd_t *r, const mpd_t *base, const mpd_t *exp) {
    Z cy, ten, g, d, n;
    load_coef(cy, exp);
    z_pow10(ten, -exp->exp);
    mpz_gcd(g, cy, ten);
    mpz_divexact(n, cy, g);
    mpz_divexact(d, ten, g);
    if (!mpz_fits_slong_p(d) || !mpz_fits_slong_p(n)) return false;
    long dv = mpz_get_si(d), nv = mpz_get_si(n);
    constexpr long kLimit = 20000;
    if (dv > kLimit / r->digits || nv > kLimit / base->digits) return false;
    Z lhs, rhs;
    load_coef(lhs, r);
    load_coef(rhs, base);
    mpz_pow_ui(lhs, lhs, (unsigned long)dv);
    mpz_pow_ui(rhs, rhs, (unsigned long)nv);
    i128 el = (i128)r->exp * dv, er = (i128)base->exp * nv;
    if (mpd_isnegative(exp)) {
        /* r ** d * base ** n == 1 */
        mpz_mul(lhs, lhs, rhs);
        mpz_set_ui(rhs, 1);
        el += er;
        er = 0;
    }
    mpd_ssize_t l_exp = 0, r_exp = 0;
    strip_tens(lhs, &l_exp);
    strip_tens(rhs, &r_exp);
    return mpz_cmp(lhs, rhs) == 0 && el + l_exp == er + r_exp;
}
}  // namespace

void pow_real(mpd_t *result, const mpd_t *base, const mpd_t *exp, const mpd_context_t *ctx, uint32_t *status) {
    bool exp_neg = mpd_isnegative(exp);
    if (mpd_iszero(base)) {
        if (exp_neg)
            mpd_setspecial(result, MPD_POS, MPD_INF);
        else
            set_triple(result, MPD_POS, 0, 0, status);
        return;
    }
    if (mpd_isnegative(base)) {
        invalid(result, status);
        return;
    }
    if (mpd_isinfinite(base)) {
        if (exp_neg)
            set_triple(result, MPD_POS, 0, 0, status);
        else
            mpd_setspecial(result, MPD_POS, MPD_INF);
        return;
    }
    if (is_one(base)) {
        Z p;
        z_pow10(p, ctx->prec - 1);
        *status |= MPD_Inexact | MPD_Rounded;
        store(result, MPD_POS, p, 1 - ctx->prec, status);
        return;
    }
    /* the size of t = exp * ln(base) decides overflow and underflow early */
    Z m;
    mpd_ssize_t e;
    ln_approx(base, 20, m, &e);
    bool t_neg = (mpz_sgn(m) < 0) != exp_neg;
    mpd_ssize_t t_adj = mpd_adjexp(exp) + (z_digits(m) + e - 1);
    if (t_adj > 19) {
        out_of_range(result, t_neg ? -1 : 1, ctx, status);
        return;
    }
    auto t_at = [&](mpd_ssize_t wp, mpz_ptr t, mpd_ssize_t s) {
        Z l, c;
        mpd_ssize_t le;
        ln_approx(base, wp + 25, l, &le);
        load_coef(c, exp);
        mpz_mul(t, l, c);
        if (exp_neg) mpz_neg(t, t);
        /* t = l * c * 10**(le + exp->exp), at scale s */
        rescale(t, -(le + exp->exp), s);
    };
    mpd_ssize_t s0 = ctx->prec + 15;
    Z t0;
    t_at(ctx->prec, t0, s0);
    if (exp_limits(result, t0, s0, ctx, status)) return;
    uint32_t st = 0;
    round_approx(result, ctx, &st, [&](mpd_ssize_t wp, mpz_ptr out, mpd_ssize_t *oe) {
        mpd_ssize_t s = wp + 5;
        Z t;
        t_at(wp, t, s);
        exp_fixed(out, oe, t, s, wp);
        return true;
    });
    /* an exact power keeps its digits to the precision and reports only
       that it was rounded */
    if (mpd_isfinite(result) && !mpd_iszero(result) && !(st & (MPD_Overflow | MPD_Underflow | MPD_Malloc_error)) &&
        is_exact_power(result, base, exp))
        st &= ~MPD_Inexact;
    *status |= st;
}

}  // namespace mpdec

using namespace mpdec;

void mpd_qexp(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    if (nan_result(result, a, nullptr, ctx, status)) return;
    if (mpd_isinfinite(a)) {
        if (mpd_isnegative(a))
            set_triple(result, MPD_POS, 0, 0, status);
        else
            mpd_setspecial(result, MPD_POS, MPD_INF);
        return;
    }
    if (mpd_iszero(a)) {
        set_triple(result, MPD_POS, 1, 0, status);
        return;
    }
    if (mpd_adjexp(a) >= 19) {
        out_of_range(result, mpd_isnegative(a) ? -1 : 1, ctx, status);
        return;
    }
    mpd_ssize_t s0 = ctx->prec + 15;
    Z t0;
    fixed_of(t0, a, s0);
    if (exp_limits(result, t0, s0, ctx, status)) return;
    round_approx(result, ctx, status, [&](mpd_ssize_t wp, mpz_ptr m, mpd_ssize_t *e) {
        mpd_ssize_t s = wp + 5;
        Z t;
        fixed_of(t, a, s);
        exp_fixed(m, e, t, s, wp);
        return true;
    });
}

/* The special operands of ln and log10: true when the result is set. */
static bool log_special(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    if (nan_result(result, a, nullptr, ctx, status)) return true;
    if (mpd_iszero(a)) {
        mpd_setspecial(result, MPD_NEG, MPD_INF);
        return true;
    }
    if (mpd_isnegative(a)) {
        invalid(result, status);
        return true;
    }
    if (mpd_isinfinite(a)) {
        mpd_setspecial(result, MPD_POS, MPD_INF);
        return true;
    }
    if (is_one(a)) {
        set_triple(result, MPD_POS, 0, 0, status);
        return true;
    }
    return false;
}

void mpd_qln(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    if (log_special(result, a, ctx, status)) return;
    round_approx(result, ctx, status, [&](mpd_ssize_t wp, mpz_ptr m, mpd_ssize_t *e) {
        ln_approx(a, wp, m, e);
        return true;
    });
}

void mpd_qlog10(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    if (log_special(result, a, ctx, status)) return;
    if (is_power_of_ten(a)) {
        mpd_context_t work = *ctx;
        work.round = MPD_ROUND_HALF_EVEN;
        mpd_qset_ssize(result, mpd_adjexp(a), &work, status);
        return;
    }
    round_approx(result, ctx, status, [&](mpd_ssize_t wp, mpz_ptr m, mpd_ssize_t *e) {
        Z l, ten, scratch;
        mpd_ssize_t le;
        ln_approx(a, wp + 2, l, &le);
        ln10(ten, -le);
        mpz_mul(l, l, pow10(-le, scratch));
        mpz_tdiv_q(m, l, ten);
        *e = le;
        return true;
    });
}

void mpd_qsqrt(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    if (nan_result(result, a, nullptr, ctx, status)) return;
    if (mpd_iszero(a)) {
        mpd_ssize_t e = a->exp;
        set_triple(result, mpd_sign(a), 0, e >= 0 ? e / 2 : -((-e + 1) / 2), status);
        mpd_qfinalize(result, ctx, status);
        return;
    }
    if (mpd_isnegative(a)) {
        invalid(result, status);
        return;
    }
    if (mpd_isinfinite(a)) {
        mpd_setspecial(result, MPD_POS, MPD_INF);
        return;
    }
    Z c, s, rem, p;
    load_coef(c, a);
    mpd_ssize_t e = a->exp;
    if (e % 2 != 0) {
        mpz_mul_ui(c, c, 10);
        e--;
    }
    mpd_ssize_t ideal = e / 2;
    /* scale by 10**2k so that the root has at least prec + 2 digits */
    mpd_ssize_t k = ctx->prec + 2 - (z_digits(c) + 1) / 2;
    if (k < 0) k = 0;
    if (k > 0) {
        z_pow10(p, 2 * k);
        mpz_mul(c, c, p);
    }
    mpz_sqrtrem(s, rem, c);
    mpd_ssize_t exp = ideal - k;
    mpd_context_t work = *ctx;
    work.round = MPD_ROUND_HALF_EVEN;
    if (mpz_sgn(rem) == 0) {
        while (exp < ideal && mpz_divisible_ui_p(s, 10)) {
            mpz_divexact_ui(s, s, 10);
            exp++;
        }
    } else {
        /* a sticky digit: the root lies strictly between s and s + 1 */
        mpz_mul_ui(s, s, 10);
        mpz_add_ui(s, s, 1);
        exp--;
    }
    finish(result, MPD_POS, s, exp, &work, status);
}
