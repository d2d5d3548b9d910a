/* Decimal arithmetic layer: the operations beside the basic arithmetic:
   comparisons and the total order, max and min, logb and scaleb, reduce,
   remainder-near, fused multiply-add, the next-value functions, the
   logical operations on digit strings and rotate and shift. */
#include <string>

#include "mpdec_internal.h"

namespace mpdec {

namespace {

// Implements the comparisons, orderings, neighbour steps and digit-string operations of the
// decimal layer on top of its copy, rounding and GMP helpers. Most public functions deal with NaNs
// first, then infinities and zeros, and only then compute on the coefficient. Total order is the
// base for max and min, which use it to settle ties, and the logical, rotate and shift operations
// go through a decimal text padded to the context precision. Flags of intermediate steps are often
// gathered in a local word, and only those that concern the caller are passed on.
void invalid(mpd_t *result, uint32_t *status) { mpd_seterror(result, MPD_Invalid_operation, status); }

/* A copy of a rounded to the context. */
void round_copy(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    // Rounding works in place on result, so the copy comes first, and a failed copy is left as it
    // is.
    if (!mpd_qcopy(result, a, status)) return;
    mpd_qfinalize(result, ctx, status);
}

/* The value of an integral operand with exponent 0 that lies in [lo, hi]. */
bool small_int_arg(const mpd_t *b, int64_t lo, int64_t hi, int64_t *v) {
    // Eighteen digits always fit in an int64_t. The exponent must be exactly 0, so 2.0 and 1E+1
    // are refused although their values are integral.
    if (mpd_isspecial(b) || b->exp != 0 || b->digits > 18) return false;
    uint32_t st = 0;
    int64_t n = mpd_qget_i64(b, &st);
    if (st || n < lo || n > hi) return false;
    *v = n;
    return true;
}

/* The decimal digits of a's coefficient, most significant first. */
std::string digit_text(const mpd_t *a) {
    Z c;
    load_coef(c, a);
    GmpText t(mpz_get_str(nullptr, 10, c));
    return std::string(t.s);
}

void store_text(mpd_t *result, const std::string &s, uint32_t *status) {
    Z c;
    // mpz_set_str rejects an empty string, hence the substitute. Leading zeros vanish in the
    // conversion, so 00101 is stored as 101.
    mpz_set_str(c, s.empty() ? "0" : s.c_str(), 10);
    store(result, MPD_POS, c, 0, status);
}

bool is_logical(const mpd_t *a) {
    if (mpd_isspecial(a) || mpd_isnegative(a) || a->exp != 0) return false;
    for (char ch : digit_text(a))
        if (ch != '0' && ch != '1') return false;
    return true;
}

/* The digits of a logical operand, padded on the left to n. */
std::string padded_bits(const mpd_t *a, size_t n) {
    std::string s = digit_text(a);
    // Digits beyond the precision are dropped from the left: 10111 cut to 3 becomes 111.
    if (s.size() > n) return s.substr(s.size() - n);
    return std::string(n - s.size(), '0') + s;
}

void logical(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status,
             char (*op)(char, char)) {
    // Checked before the operands, because the strings below take one byte for each digit of
    // precision.
    if (ctx->prec > kMaxWorkDigits) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    if (!is_logical(a) || !is_logical(b)) {
        invalid(result, status);
        return;
    }
    size_t n = (size_t)ctx->prec;
    std::string x = padded_bits(a, n), y = padded_bits(b, n), r(n, '0');
    // Both operands have been turned into text by now and result is written last, so it may be the
    // same object as an operand.
    for (size_t i = 0; i < n; i++) r[i] = op(x[i], y[i]);
    store_text(result, r, status);
}

// Places finite numbers below infinity, infinity below signaling NaN and that below quiet NaN.
// Only numbers of equal rank need a closer look.
int total_rank(const mpd_t *a) {
    if (mpd_isqnan(a)) return 3;
    if (mpd_issnan(a)) return 2;
    if (mpd_isinfinite(a)) return 1;
    return 0;
}

/* Total order of the magnitudes, ignoring sign. */
int cmp_total_abs(const mpd_t *a, const mpd_t *b) {
    int ra = total_rank(a), rb = total_rank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    // NaNs of the same kind are ordered by their payload taken as an integer.
    if (ra >= 2) {
        Z x, y;
        load_coef(x, a);
        load_coef(y, b);
        int c = mpz_cmp(x, y);
        return c < 0 ? -1 : c > 0;
    }
    if (ra == 1) return 0;
    int c = mpd_cmp_abs_finite(a, b);
    if (c) return c;
    // Equal values are ordered by exponent, the smaller one first: 1.0 has exponent -1 and comes
    // before 1.
    return a->exp < b->exp ? -1 : a->exp > b->exp;
}

/* The smallest or largest representable step beyond a (up: toward +Inf). */
void next_value(mpd_t *result, const mpd_t *a, bool up, const mpd_context_t *ctx, uint32_t *status) {
    if (nan_result(result, a, nullptr, ctx, status)) return;
    uint8_t toward = up ? MPD_POS : MPD_NEG;
    if (mpd_isinfinite(a)) {
        // Infinity has no neighbour beyond it, so a step outward stays there. A step inward lands
        // on the largest finite number, a coefficient of all nines at etop: 999E+7 for precision 3
        // and emax 9.
        if (mpd_sign(a) == toward) {
            mpd_setspecial(result, toward, MPD_INF);
            return;
        }
        /* the largest finite number of a's sign */
        Z c;
        z_pow10(c, ctx->prec);
        mpz_sub_ui(c, c, 1);
        store(result, mpd_sign(a), c, mpd_etop(ctx), status);
        return;
    }
    mpd_context_t work = *ctx;
    // Rounding toward the target means that an operand too long for the precision already lands on
    // its neighbour: with precision 3, 1.2345 upward becomes 1.24.
    work.round = up ? MPD_ROUND_CEILING : MPD_ROUND_FLOOR;
    work.traps = 0;
    uint32_t ws = 0;
    if (!mpd_qcopy(result, a, status)) return;
    mpd_qfinalize(result, &work, &ws);
    if (ws & MPD_Malloc_error) {
        *status |= MPD_Malloc_error;
        return;
    }
    // An inexact result has therefore moved already, and a further step would skip a value.
    if (ws & MPD_Inexact) return;
    mpd_ssize_t etiny = mpd_etiny(ctx);
    // From zero the neighbour is the smallest subnormal, with the sign of the direction.
    if (mpd_iszero(result)) {
        set_triple(result, toward, 1, etiny, status);
        return;
    }
    /* widen the coefficient to the full precision, then step one unit */
    Z c;
    load_coef(c, result);
    mpd_ssize_t exp = result->exp;
    uint8_t sign = mpd_sign(result);
    // At full precision one unit of the coefficient is the distance to the neighbour. With
    // precision 3, 1 becomes 100E-2 and the step up gives 1.01.
    mpd_ssize_t pad = ctx->prec - result->digits;
    // The exponent may not drop below etiny, so subnormals are widened only that far.
    if (pad > exp - etiny) pad = exp - etiny;
    if (pad > 0) {
        z_shift_left(c, pad);
        exp -= pad;
    }
    // The step leads away from zero here, so the magnitude grows whichever sign the number has.
    if (sign == toward) {
        mpz_add_ui(c, c, 1);
        // A carry out of all nines adds a digit: 999 + 1 = 1000 becomes 100 with the exponent
        // raised by one. The division is exact.
        if (z_digits(c) > ctx->prec) {
            mpz_tdiv_q_ui(c, c, 10);
            exp++;
        }
        if (exp > mpd_etop(ctx)) {
            mpd_setspecial(result, toward, MPD_INF);
            return;
        }
    } else {
        mpz_sub_ui(c, c, 1);
        // Just below a power of ten the spacing is ten times finer. With precision 3, 1.00 steps
        // to 99E-2 first, and the appended 9 makes it 0.999, the true neighbour.
        if (mpz_sgn(c) != 0 && z_digits(c) < ctx->prec && exp > etiny) {
            mpz_mul_ui(c, c, 10);
            mpz_add_ui(c, c, 9);
            exp--;
        }
    }
    store(result, sign, c, exp, status);
}

void min_max(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status,
             bool want_max, bool mag) {
    // One quiet NaN beside a number is ignored and the number wins. Two NaNs, or a signaling one,
    // go on to nan_result.
    if (mpd_isqnan(a) && !mpd_isnan(b)) {
        round_copy(result, b, ctx, status);
        return;
    }
    if (mpd_isqnan(b) && !mpd_isnan(a)) {
        round_copy(result, a, ctx, status);
        return;
    }
    if (nan_result(result, a, b, ctx, status)) return;
    int c = 0;
    if (mag) {
        if (mpd_isinfinite(a) || mpd_isinfinite(b))
            c = (mpd_isinfinite(a) ? 1 : 0) - (mpd_isinfinite(b) ? 1 : 0);
        else
            c = mpd_cmp_abs_finite(a, b);
    }
    // Without mag this decides alone; with mag it settles equal magnitudes. It also separates
    // equal values, so the choice does not depend on the operand order: max of 1 and 1.0 is 1, and
    // max of 0 and -0 is 0.
    if (c == 0) c = mpd_cmp_total(a, b);
    const mpd_t *pick = (c >= 0) == want_max ? a : b;
    if (c == 0) pick = a;
    round_copy(result, pick, ctx, status);
}

}  // namespace

}  // namespace mpdec

using namespace mpdec;

int mpd_cmp_total(const mpd_t *a, const mpd_t *b) {
    // Any negative operand, a NaN or zero included, comes before any positive one.
    if (mpd_isnegative(a) != mpd_isnegative(b)) return mpd_isnegative(a) ? -1 : 1;
    int c = cmp_total_abs(a, b);
    // Among negatives the larger magnitude comes first, so the order is reversed.
    return mpd_isnegative(a) ? -c : c;
}

int mpd_cmp_total_mag(const mpd_t *a, const mpd_t *b) { return cmp_total_abs(a, b); }

// Stores -1, 0 or 1 as a decimal and returns it as well. The storage status is dropped, as these
// functions have no status parameter.
static int set_order(mpd_t *result, int c) {
    uint32_t status = 0;
    set_triple(result, c < 0 ? MPD_NEG : MPD_POS, (mpd_uint_t)(c < 0 ? -c : c), 0, &status);
    return c;
}

int mpd_compare_total(mpd_t *result, const mpd_t *a, const mpd_t *b) {
    return set_order(result, mpd_cmp_total(a, b));
}

int mpd_compare_total_mag(mpd_t *result, const mpd_t *a, const mpd_t *b) {
    return set_order(result, mpd_cmp_total_mag(a, b));
}

void mpd_qcompare(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status) {
    if (nan_result(result, a, b, ctx, status)) return;
    int c = mpd_qcmp(a, b, status);
    set_triple(result, c < 0 ? MPD_NEG : MPD_POS, (mpd_uint_t)(c != 0), 0, status);
}

void mpd_qcompare_signal(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                         uint32_t *status) {
    // Quiet NaNs raise the flag here too, which mpd_qcompare leaves to its ordinary NaN handling.
    if (mpd_isnan(a) || mpd_isnan(b)) *status |= MPD_Invalid_operation;
    mpd_qcompare(result, a, b, ctx, status);
}

int mpd_same_quantum(const mpd_t *a, const mpd_t *b) {
    // NaNs match only NaNs and infinities only infinities. Finite numbers match by exponent, so
    // 2.17 and 0.01 do.
    if (mpd_isnan(a) || mpd_isnan(b)) return mpd_isnan(a) && mpd_isnan(b);
    if (mpd_isinfinite(a) || mpd_isinfinite(b)) return mpd_isinfinite(a) && mpd_isinfinite(b);
    return a->exp == b->exp;
}

void mpd_qcopy_sign(mpd_t *result, const mpd_t *a, const mpd_t *b, uint32_t *status) {
    // Read before the copy, because result may be the same object as b.
    uint8_t sign = mpd_sign(b);
    if (!mpd_qcopy(result, a, status)) return;
    mpd_set_sign(result, sign);
}

void mpd_qmax(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status) {
    min_max(result, a, b, ctx, status, true, false);
}
void mpd_qmin(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status) {
    min_max(result, a, b, ctx, status, false, false);
}
void mpd_qmax_mag(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status) {
    min_max(result, a, b, ctx, status, true, true);
}
void mpd_qmin_mag(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status) {
    min_max(result, a, b, ctx, status, false, true);
}

void mpd_qlogb(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    if (nan_result(result, a, nullptr, ctx, status)) return;
    // Both infinities give positive infinity.
    if (mpd_isinfinite(a)) {
        mpd_setspecial(result, MPD_POS, MPD_INF);
        return;
    }
    if (mpd_iszero(a)) {
        mpd_setspecial(result, MPD_NEG, MPD_INF);
        *status |= MPD_Division_by_zero;
        return;
    }
    // The exponent of the leading digit, so 250 gives 2, rounded to the context as a number of its
    // own.
    mpd_qset_ssize(result, mpd_adjexp(a), ctx, status);
}

void mpd_qscaleb(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status) {
    if (nan_result(result, a, b, ctx, status)) return;
    // The permitted shift depends on the context: precision 9 and emax 999 allow -2016 to 2016. It
    // is checked before the infinity case, so an unsuitable b is invalid even then.
    int64_t limit = 2 * (ctx->emax + ctx->prec), n;
    if (!small_int_arg(b, -limit, limit, &n)) {
        invalid(result, status);
        return;
    }
    if (mpd_isinfinite(a)) {
        mpd_qcopy(result, a, status);
        return;
    }
    if (!mpd_qcopy(result, a, status)) return;
    // Only the exponent moves. The finalize call afterwards brings the result back within the
    // limits of the context.
    result->exp += n;
    mpd_qfinalize(result, ctx, status);
}

void mpd_qreduce(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    if (nan_result(result, a, nullptr, ctx, status)) return;
    if (mpd_isinfinite(a)) {
        mpd_qcopy(result, a, status);
        return;
    }
    round_copy(result, a, ctx, status);
    // Rounding may have overflowed to infinity, which has no trailing zeros to strip.
    if (mpd_isspecial(result)) return;
    // Zero is divisible by 10 without end, so it may not reach the loop below. It takes exponent 0
    // and keeps its sign.
    if (mpd_iszero(result)) {
        set_triple(result, mpd_sign(result), 0, 0, status);
        return;
    }
    Z c;
    load_coef(c, result);
    mpd_ssize_t exp = result->exp, limit = ctx->clamp ? mpd_etop(ctx) : MPD_SSIZE_MAX;
    // 1200 becomes 12 with exponent 2. When clamping, the loop stops at etop, so that the exponent
    // stays within what the context permits.
    while (exp < limit && mpz_divisible_ui_p(c, 10)) {
        mpz_divexact_ui(c, c, 10);
        exp++;
    }
    store(result, mpd_sign(result), c, exp, status);
}

void mpd_qrem_near(mpd_t *r, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status) {
    // These operands have no nearest quotient to choose, so the plain remainder gives the result
    // and the flags.
    if (mpd_isspecial(a) || mpd_isspecial(b) || mpd_iszero(b)) {
        mpd_qrem(r, a, b, ctx, status);
        return;
    }
    mpd_t *q = mpd_qnew();
    if (!q) {
        mpd_seterror(r, MPD_Malloc_error, status);
        return;
    }
    uint32_t ws = 0;
    // Yields the truncated quotient and a remainder with the sign of a. The remainder belongs to
    // the nearest quotient once it is corrected by at most one divisor.
    mpd_qdivmod(q, r, a, b, ctx, &ws);
    if (ws & (MPD_Division_impossible | MPD_Malloc_error | MPD_Invalid_operation)) {
        *status |= ws;
        mpd_del(q);
        return;
    }
    /* compare twice the remainder with the divisor */
    mpd_context_t maxctx;
    mpd_maxcontext(&maxctx);
    mpd_t *twice = mpd_qnew();
    if (!twice) {
        mpd_del(q);
        mpd_seterror(r, MPD_Malloc_error, status);
        return;
    }
    // The doubling runs in the maximal context, as a rounded double could hide or fake a tie.
    mpd_qadd(twice, r, r, &maxctx, &ws);
    int c = mpd_iszero(r) ? -1 : mpd_cmp_abs_finite(twice, b);
    mpd_del(twice);
    // Above half, the next quotient is nearer; at exactly half, the even one is taken. 5 by 3 has
    // remainder 2 and becomes -1. 3 by 2 is a tie with odd quotient 1 and becomes -1, while 5 by 2
    // has quotient 2 and keeps 1.
    if (c > 0 || (c == 0 && mpd_isodd(q))) {
        // Moving to the next quotient can exceed the precision: with precision 3, 999 would become
        // 1000, and the operation is then impossible. A shorter quotient cannot run into this.
        if (q->digits >= ctx->prec) {
            /* the quotient plus one may need another digit */
            Z qc, p;
            load_coef(qc, q);
            mpz_add_ui(qc, qc, 1);
            if (z_digits(qc) > ctx->prec) {
                mpd_del(q);
                mpd_seterror(r, MPD_Division_impossible, status);
                return;
            }
        }
        mpd_t *t = mpd_qnew();
        if (!t) {
            mpd_del(q);
            mpd_seterror(r, MPD_Malloc_error, status);
            return;
        }
        uint8_t sign = mpd_sign(r);
        // The remainder has to move toward zero and past it, so the divisor is subtracted when the
        // signs agree and added when they differ.
        if (mpd_isnegative(r) == mpd_isnegative(b))
            mpd_qsub(t, r, b, &maxctx, &ws);
        else
            mpd_qadd(t, r, b, &maxctx, &ws);
        if (mpd_iszero(t)) mpd_set_sign(t, sign);
        mpd_qcopy(r, t, status);
        mpd_del(t);
    }
    mpd_del(q);
    mpd_qfinalize(r, ctx, status);
}

void mpd_qfma(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_t *c, const mpd_context_t *ctx,
              uint32_t *status) {
    // Signaling NaNs are settled over all three operands at once, before the product could turn a
    // quiet NaN or an invalid product into the result.
    if (mpd_issnan(a) || mpd_issnan(b) || mpd_issnan(c)) {
        nan_result3(result, a, b, c, ctx, status);
        return;
    }
    mpd_context_t maxctx;
    mpd_maxcontext(&maxctx);
    mpd_t *product = mpd_qnew();
    if (!product) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    uint32_t ws = 0;
    // The product goes through the maximal context so that only the final addition rounds to the
    // caller's precision. With precision 3, 1.01 * 1.01 - 1.02 gives 0.0001, where a product
    // rounded to 1.02 would give 0.
    mpd_qmul(product, a, b, &maxctx, &ws);
    // Zero times infinity ends here, even when c is a quiet NaN.
    if (ws & (MPD_Invalid_operation | MPD_Malloc_error)) {
        mpd_del(product);
        mpd_seterror(result, ws & (MPD_Invalid_operation | MPD_Malloc_error), status);
        return;
    }
    mpd_qadd(result, product, c, ctx, status);
    mpd_del(product);
}

void mpd_qnext_minus(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    next_value(result, a, false, ctx, status);
}

void mpd_qnext_plus(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    next_value(result, a, true, ctx, status);
}

void mpd_qnext_toward(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status) {
    if (nan_result(result, a, b, ctx, status)) return;
    uint32_t ws = 0;
    int c = mpd_qcmp(a, b, &ws);
    // Equal operands need no step; a is returned with the sign of b, which matters for 0 and -0.
    if (c == 0) {
        mpd_qcopy_sign(result, a, b, status);
        return;
    }
    next_value(result, a, c < 0, ctx, status);
    // next_value does not report rounding conditions itself, so this function derives the flags
    // from where the step arrived.
    if (mpd_isinfinite(result)) {
        *status |= MPD_Overflow | MPD_Inexact | MPD_Rounded;
    } else if (mpd_iszero(result) || mpd_issubnormal(result, ctx)) {
        *status |= MPD_Underflow | MPD_Subnormal | MPD_Inexact | MPD_Rounded;
        if (mpd_iszero(result)) *status |= MPD_Clamped;
    }
}

void mpd_qand(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status) {
    logical(result, a, b, ctx, status, [](char x, char y) { return (char)(x == '1' && y == '1' ? '1' : '0'); });
}

void mpd_qor(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status) {
    logical(result, a, b, ctx, status, [](char x, char y) { return (char)(x == '1' || y == '1' ? '1' : '0'); });
}

void mpd_qxor(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status) {
    // With only 0 and 1 as digits, inequality is exclusive or.
    logical(result, a, b, ctx, status, [](char x, char y) { return (char)(x != y ? '1' : '0'); });
}

void mpd_qinvert(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    if (ctx->prec > kMaxWorkDigits) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    if (!is_logical(a)) {
        invalid(result, status);
        return;
    }
    // The padding takes part in the inversion: with precision 5, 101 is 00101 and becomes 11010.
    std::string s = padded_bits(a, (size_t)ctx->prec);
    for (char &ch : s) ch = ch == '1' ? '0' : '1';
    store_text(result, s, status);
}

/* rotate and shift: a's coefficient, padded to the precision, moved by b digits. */
static void move_digits(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status,
                        bool rotate) {
    if (nan_result(result, a, b, ctx, status)) return;
    int64_t n;
    // At most a full precision of digits in either direction. The count is checked before infinity
    // is handled, so a bad count is invalid there too.
    if (!small_int_arg(b, -ctx->prec, ctx->prec, &n)) {
        invalid(result, status);
        return;
    }
    if (ctx->prec > kMaxWorkDigits) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    if (mpd_isinfinite(a)) {
        mpd_qcopy(result, a, status);
        return;
    }
    std::string s = padded_bits(a, (size_t)ctx->prec), r;
    size_t p = s.size();
    size_t k = (size_t)(n < 0 ? -n : n);
    if (rotate) {
        // A rotation to the right by k is one to the left by p - k. With precision 5, 123 is
        // 00123: count 2 gives 12300 and count -2 gives 23001.
        size_t left = n >= 0 ? k : p - k;
        r = s.substr(left) + s.substr(0, left);
    } else if (n >= 0) {
        // Digits pushed out on the left are lost and zeros follow on the right. A count equal to
        // the precision leaves only zeros, as substr accepts the end position.
        r = s.substr(k) + std::string(k, '0');
    } else {
        r = std::string(k, '0') + s.substr(0, p - k);
    }
    // Sign and exponent are taken before the store, since result may be a. Only the coefficient
    // moves; the exponent stays.
    uint8_t sign = mpd_sign(a);
    mpd_ssize_t exp = a->exp;
    Z c;
    mpz_set_str(c, r.c_str(), 10);
    store(result, sign, c, exp, status);
}

void mpd_qrotate(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status) {
    move_digits(result, a, b, ctx, status, true);
}

void mpd_qshift(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status) {
    move_digits(result, a, b, ctx, status, false);
}
