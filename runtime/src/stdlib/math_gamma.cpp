/* gamma and lgamma of the native math module (a Lanczos approximation
   with exact small factorials and reflection for negative arguments), and
   the float utilities nextafter, ulp, fma and isclose. Part of
   libtalvo3.14 (runtime/src/stdlib). */
#include "stdlib/math_impl.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr double kPi = kMathPi;
// The natural logarithm of pi, the constant term of the reflection in math_lgamma_kernel.
constexpr double kLogPi = 1.1447298858494002;
constexpr double kLanczosG = 6.024680040776729583740234375;
// The kernels add this to |x| to form the base of the power. The assertions below pin it to
// exactly kLanczosG - 0.5, which the rounding correction in math_gamma_kernel relies on.
constexpr double kLanczosGMinusHalf = 5.524680040776729583740234375;
constexpr int kLanczosN = 13;

constexpr double kLanczosNum[kLanczosN] = {
    23531376880.41076,  42919803642.6491,   35711959237.35567,  17921034426.03721,  6039542586.352028,
    1439720407.3117216, 248874557.86205417, 31426415.585400194, 2876370.6289353725, 186056.26539522348,
    8071.672002365816,  210.82427775157936, 2.5066282746310002,
};

/* The coefficients of x(x+1)...(x+11), constant term first. */
constexpr double kLanczosDen[kLanczosN] = {
    0.0,       39916800.0, 120543840.0, 150917976.0, 105258076.0, 45995730.0, 13339535.0,
    2637558.0, 357423.0,   32670.0,     1925.0,      66.0,        1.0,
};

static_assert(math_bits(kLogPi) == 0x3FF250D048E7A1BDULL);
static_assert(math_bits(kLanczosG) == 0x40181945B9800000ULL);
static_assert(math_bits(kLanczosGMinusHalf) == 0x40161945B9800000ULL);
static_assert(kLanczosGMinusHalf == kLanczosG - 0.5);

constexpr uint64_t kLanczosNumBits[kLanczosN] = {
    0x4215EA5143C1A49EULL, 0x4223FC7075F54C57ULL, 0x4220A132818AB61AULL, 0x4210B0B522E8261AULL,
    0x41F67FC1B3A5A1E8ULL, 0x41D57418F5D3F33FULL, 0x41ADAB0C7BB95F2AULL, 0x417DF876F95DCC98ULL,
    0x4145F1E95080F44CULL, 0x4106B6421F8787EBULL, 0x40BF87AC0858D804ULL, 0x406A5A607BBC3B52ULL,
    0x40040D931FF62705ULL,
};

/* The denominator is the polynomial x(x+1)...(x+11): expand it and compare
   term by term. */
constexpr bool math_lanczos_tables_hold() {
    for (int i = 0; i < kLanczosN; i++) {
        if (math_bits(kLanczosNum[i]) != kLanczosNumBits[i]) return false;
    }
    int64_t poly[kLanczosN] = {0, 1}; /* x */
    // Each round multiplies poly by (x + r). The index runs downwards so that poly[i - 1] still
    // holds its value from the previous round. For r = 1, {0, 1} becomes {0, 1, 1}, which is x +
    // x^2.
    for (int64_t r = 1; r <= 11; r++) {
        for (int i = kLanczosN - 1; i > 0; i--) poly[i] = poly[i - 1] + r * poly[i];
        poly[0] *= r;
    }
    for (int i = 0; i < kLanczosN; i++) {
        if ((double)poly[i] != kLanczosDen[i]) return false;
    }
    return true;
}
static_assert(math_lanczos_tables_hold());

/* gamma(n) = (n - 1)! for n = 1..23, exact in a double. */
constexpr double kGammaIntegral[23] = {
    1.0,
    1.0,
    2.0,
    6.0,
    24.0,
    120.0,
    720.0,
    5040.0,
    40320.0,
    362880.0,
    3628800.0,
    39916800.0,
    479001600.0,
    6227020800.0,
    87178291200.0,
    1307674368000.0,
    20922789888000.0,
    355687428096000.0,
    6402373705728000.0,
    121645100408832000.0,
    2432902008176640000.0,
    51090942171709440000.0,
    1124000727777607680000.0,
};

constexpr bool math_gamma_integral_holds() {
    // 22! is about 1.1e21 and would not fit 64 bits, hence the 128-bit running factorial.
    unsigned __int128 f = 1;
    for (int i = 0; i < 23; i++) {
        if (i > 0) f *= (unsigned)i;
        /* each entry is i! exactly, not merely its nearest double */
        if ((unsigned __int128)kGammaIntegral[i] != f || (double)f != kGammaIntegral[i]) return false;
    }
    return true;
}
static_assert(math_gamma_integral_holds());

/* sin(pi * x), exact at integers and half-integers; x finite. */
double math_sin_pi(double x) {
    // y lies in [0, 2) and n in 0..4. Each case moves the argument to within a quarter of a zero
    // or an extremum before multiplying by kPi, so the rounding of kPi can't spoil the exact
    // points. For x = 1.5, n is 3 and the result is -cos(0) = -1.
    double y = std::fmod(std::fabs(x), 2.0);
    int n = (int)std::round(2.0 * y);
    double r;
    switch (n) {
    case 0:
        r = std::sin(kPi * y);
        break;
    case 1:
        r = std::cos(kPi * (y - 0.5));
        break;
    case 2:
        r = std::sin(kPi * (1.0 - y));
        break;
    case 3:
        r = -std::cos(kPi * (y - 1.5));
        break;
    default:
        r = std::sin(kPi * (y - 2.0));
        break;
    }
    // fmod worked on |x|; since the sine is odd, the sign of x is put back here.
    return std::copysign(1.0, x) * r;
}

// Evaluates the Lanczos rational function for positive x. Both branches give the same quotient.
// Below 5 it is plain Horner from the highest coefficient.
double math_lanczos_sum(double x) {
    double num = 0.0, den = 0.0;
    if (x < 5.0) {
        for (int i = kLanczosN - 1; i >= 0; i--) {
            num = num * x + kLanczosNum[i];
            den = den * x + kLanczosDen[i];
        }
    } else {
        // Here the coefficients are taken from the constant term up and both polynomials come out
        // divided by x^12, which cancels in the quotient. The partial values stay bounded even for
        // the huge arguments math_lgamma_kernel passes, where x^12 would overflow.
        for (int i = 0; i < kLanczosN; i++) {
            num = num / x + kLanczosNum[i];
            den = den / x + kLanczosDen[i];
        }
    }
    return num / den;
}

/* gamma(x), setting errno to EDOM at the poles and ERANGE on overflow. */
double math_gamma_kernel(double x) {
    if (std::isnan(x)) return x;
    // Positive infinity is its own gamma; negative infinity has no limit and counts as a domain
    // error.
    if (std::isinf(x)) {
        if (x > 0) return x;
        errno = EDOM;
        return NAN;
    }
    if (x == 0.0) {
        errno = EDOM;
        return std::copysign(HUGE_VAL, x);
    }
    // Integers are settled first: negative ones are poles, and 1..23 come exactly from the table,
    // so gamma(5) reads entry 4, which is 24. Larger integers go on to the approximation. Past
    // this point a negative x is not an integer, so math_sin_pi(x) can't be zero in the divisions
    // below.
    if (x == std::floor(x)) {
        if (x < 0.0) {
            errno = EDOM;
            return NAN;
        }
        if (x <= 23.0) return kGammaIntegral[(int)x - 1];
    }
    double a = std::fabs(x);
    // This close to zero gamma(x) equals 1/x to double precision. The reciprocal itself can
    // overflow when x is subnormal.
    if (a < 1e-20) {
        double r = 1.0 / x;
        if (std::isinf(r)) errno = ERANGE;
        return r;
    }
    // Beyond 200 the result no longer fits a double: negative arguments give a zero whose sign
    // comes from the sine, without an error, and positive ones overflow.
    if (a > 200.0) {
        if (x < 0.0) return 0.0 / math_sin_pi(x);
        errno = ERANGE;
        return HUGE_VAL;
    }
    double y = a + kLanczosGMinusHalf;
    // z is the rounding error made in the sum y. Subtracting the larger addend first recovers it
    // without further loss.
    double z = a > kLanczosGMinusHalf ? (y - a) - kLanczosGMinusHalf : (y - kLanczosGMinusHalf) - a;
    // The logarithm of y^(a - 0.5) / e^y has the slope -kLanczosG / y in y, so this turns the
    // error in y into a relative correction of the result. It is added for positive x and
    // subtracted in the reflection, where that factor stands in the denominator.
    z = z * kLanczosG / y;
    double r;
    if (x < 0.0) {
        // Reflection: gamma(-a) = -pi / (a * sin(pi * a) * gamma(a)). The factors of gamma(a) are
        // therefore divided out here instead of multiplied in.
        r = -kPi / math_sin_pi(a) / a * std::exp(y) / math_lanczos_sum(a);
        r -= z * r;
        if (a < 140.0) {
            r /= std::pow(y, a - 0.5);
        } else {
            double s = std::pow(y, a / 2.0 - 0.25);
            r /= s;
            r /= s;
        }
    } else {
        r = math_lanczos_sum(a) / std::exp(y);
        r += z * r;
        if (a < 140.0) {
            r *= std::pow(y, a - 0.5);
        } else {
            // From somewhat above 140 the full power would overflow although gamma itself is still
            // finite up to about 171.6. Half the exponent is applied twice: for a = 150 that is
            // 74.75 + 74.75 = 149.5.
            double s = std::pow(y, a / 2.0 - 0.25);
            r *= s;
            r *= s;
        }
    }
    // Positive arguments between about 171.6 and 200 get this far and overflow in the
    // multiplication.
    if (std::isinf(r)) errno = ERANGE;
    return r;
}

// The logarithm of |gamma(x)|, with the same errno rules as math_gamma_kernel: EDOM at the poles,
// ERANGE on overflow. Both infinities give positive infinity without an error.
double math_lgamma_kernel(double x) {
    if (std::isnan(x)) return x;
    if (std::isinf(x)) return HUGE_VAL;
    // Zero and the negative integers are poles. The remaining integers, 1 and 2, return an exact
    // 0, which the approximation would not guarantee.
    if (x == std::floor(x) && x <= 2.0) {
        if (x <= 0.0) {
            errno = EDOM;
            return HUGE_VAL;
        }
        return 0.0;
    }
    double a = std::fabs(x);
    if (a < 1e-20) return -std::log(a);
    // This is log(sum * y^(a - 0.5) / e^y) with y = (a - 0.5) + kLanczosG. Taking -y apart into
    // -kLanczosG and -(a - 0.5) gives the -1.0 in the next line.
    double r = std::log(math_lanczos_sum(a)) - kLanczosG;
    r += (a - 0.5) * (std::log(a + kLanczosG - 0.5) - 1.0);
    // The reflection formula in logarithms; the absolute value drops the sign of the sine, since
    // the logarithm of |gamma| is wanted.
    if (x < 0.0) r = kLogPi - std::log(std::fabs(math_sin_pi(a))) - std::log(a) - r;
    if (std::isinf(r)) errno = ERANGE;
    return r;
}

// Runs one kernel and turns its errno into an exception. errno is cleared first because the
// kernels set it on failure but don't reset it. EDOM is reported here, with the argument in the
// message; anything else is left to math_float_result.
TalObject *math_gamma_report(TalObject *arg, double (*kernel)(double)) {
    double x;
    if (!math_read_real(arg, &x)) return nullptr;
    errno = 0;
    double r = kernel(x);
    if (errno == EDOM) return math_domain_error(x, "expected a noninteger or positive integer, got %s");
    return math_float_result(r);
}

// Calls below this point in the namespace resolve to this function, while the assertions above use
// the constexpr one of the header; both give the same bits.
uint64_t math_bits(double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

double math_from_bits(uint64_t u) {
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

/* n steps from x towards y over the ordered bit patterns. */
double math_step_towards(double x, double y, uint64_t n) {
    // The order of these tests matters: zero steps return x even when y is NaN.
    if (n == 0 || std::isnan(x)) return x;
    if (std::isnan(y)) return y;
    uint64_t ux = math_bits(x), uy = math_bits(y);
    if (ux == uy) return x;
    constexpr uint64_t kSign = 1ULL << 63;
    // Without the sign bit, the patterns of doubles from zero to infinity are consecutive integers
    // in order of magnitude, so a difference of patterns is a number of steps.
    uint64_t ax = ux & ~kSign, ay = uy & ~kSign;
    if ((ux ^ uy) & kSign) {
        /* Opposite signs: the walk goes through zero. */
        if (ax + ay <= n) return y;
        // ax steps are spent reaching zero and the rest count up on y's side. From the smallest
        // positive double (ax = 1), two steps down give the smallest negative one: n - ax = 1.
        if (ax < n) return math_from_bits((uy & kSign) | (n - ax));
        return math_from_bits(ux - n);
    }
    // For either sign, a smaller pattern is nearer to zero, so subtracting from ux shrinks the
    // magnitude and adding grows it. The walk stops at y when the distance is less than n.
    if (ax > ay) return ax - ay >= n ? math_from_bits(ux - n) : y;
    return ay - ax >= n ? math_from_bits(ux + n) : y;
}

const char *const kNextafterKeywords[] = {"", "", "steps", nullptr};
_TalArg_Parser nextafter_parser = {nullptr, kNextafterKeywords, "nextafter", nullptr, 0, 0, 0, nullptr, nullptr,
                                   0};

const char *const kIscloseKeywords[] = {"a", "b", "rel_tol", "abs_tol", nullptr};
_TalArg_Parser isclose_parser = {nullptr, kIscloseKeywords, "isclose", nullptr, 0, 0, 0, nullptr, nullptr, 0};

}  // namespace

TalObject *math_gamma(TalObject *, TalObject *x) { return math_gamma_report(x, math_gamma_kernel); }

TalObject *math_lgamma(TalObject *, TalObject *x) { return math_gamma_report(x, math_lgamma_kernel); }

TalObject *math_nextafter(TalObject *, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    TalObject *buf[3];
    TalObject *const *a =
        _TalArg_UnpackKeywords(args, nargs, nullptr, kwnames, &nextafter_parser, 2, 2, 0, 0, buf);
    if (a == nullptr) return nullptr;
    double x, y;
    if (!math_read_real(a[0], &x) || !math_read_real(a[1], &y)) return nullptr;
    // The steps slot is read only when keywords were passed; otherwise it counts as not given and
    // a single step is taken.
    TalObject *steps = kwnames != nullptr ? a[2] : nullptr;
    if (steps == nullptr || steps == Tal_None) return TalFloat_FromDouble(std::nextafter(x, y));
    TalObject *count = TalNumber_Index(steps);
    if (count == nullptr) return nullptr;
    // The sign is tested before the unsigned conversion, so that a negative count gives a
    // ValueError and not a conversion error.
    if (_TalLong_Sign(count) < 0) {
        Tal_DECREF(count);
        TalErr_SetString(TalExc_ValueError, "steps must be a non-negative integer");
        return nullptr;
    }
    unsigned long long n = TalLong_AsUnsignedLongLong(count);
    Tal_DECREF(count);
    // The all-ones value is both a legal count and the error mark, so the pending exception
    // decides. After an overflow n keeps that value, which exceeds any distance between two
    // patterns.
    if (n == (unsigned long long)-1 && TalErr_Occurred()) {
        if (!TalErr_ExceptionMatches(TalExc_OverflowError)) return nullptr;
        TalErr_Clear(); /* more steps than doubles: the walk stops at y */
    }
    return TalFloat_FromDouble(math_step_towards(x, y, n));
}

TalObject *math_ulp(TalObject *, TalObject *arg) {
    double x;
    if (!math_read_real(arg, &x)) return nullptr;
    if (std::isnan(x)) return TalFloat_FromDouble(x);
    double a = std::fabs(x);
    if (std::isinf(a)) return TalFloat_FromDouble(a);
    double b = std::nextafter(a, HUGE_VAL);
    // Above the largest finite double comes infinity, so the gap below is used instead.
    if (std::isinf(b)) return TalFloat_FromDouble(a - std::nextafter(a, -HUGE_VAL));
    return TalFloat_FromDouble(b - a);
}

TalObject *math_fma(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (nargs != 3 && !_TalArg_CheckPositional("fma", nargs, 3, 3)) return nullptr;
    double x, y, z;
    if (!math_read_real(args[0], &x) || !math_read_real(args[1], &y) || !math_read_real(args[2], &z)) {
        return nullptr;
    }
    double r = std::fma(x, y, z);
    // A NaN that no argument brought in comes from infinity times zero or from infinities of
    // opposite sign being added.
    if (std::isnan(r) && !std::isnan(x) && !std::isnan(y) && !std::isnan(z)) {
        TalErr_SetString(TalExc_ValueError, "invalid operation in fma");
        return nullptr;
    }
    // An infinite result from finite arguments is an overflow; with an infinite argument it is a
    // proper result.
    if (std::isinf(r) && std::isfinite(x) && std::isfinite(y) && std::isfinite(z)) {
        TalErr_SetString(TalExc_OverflowError, "overflow in fma");
        return nullptr;
    }
    return TalFloat_FromDouble(r);
}

TalObject *math_isclose(TalObject *, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    TalObject *buf[4];
    TalObject *const *a = _TalArg_UnpackKeywords(args, nargs, nullptr, kwnames, &isclose_parser, 2, 2, 0, 0, buf);
    if (a == nullptr) return nullptr;
    double x, y, rel_tol = 1e-09, abs_tol = 0.0;
    if (!math_read_real(a[0], &x) || !math_read_real(a[1], &y)) return nullptr;
    if (kwnames != nullptr) {
        if (a[2] != nullptr && !math_read_real(a[2], &rel_tol)) return nullptr;
        if (a[3] != nullptr && !math_read_real(a[3], &abs_tol)) return nullptr;
    }
    if (rel_tol < 0.0 || abs_tol < 0.0) {
        TalErr_SetString(TalExc_ValueError, "tolerances must be non-negative");
        return nullptr;
    }
    // Equality comes first so that equal infinities are close. Any other infinity must be turned
    // away next, since the tolerance rel_tol * infinity would accept an infinite difference.
    if (x == y) Tal_RETURN_TRUE;
    if (std::isinf(x) || std::isinf(y)) Tal_RETURN_FALSE;
    double d = std::fabs(y - x);
    // Testing against both x and y makes the result symmetric. With the defaults, 0 and 1e-12 are
    // not close: 1e-12 exceeds 1e-21, and abs_tol is 0.
    return TalBool_FromLong(d <= std::fabs(rel_tol * y) || d <= std::fabs(rel_tol * x) || d <= abs_tol);
}
