/* cplxops: mathematical functions of complex numbers over libm.

   Every function that can meet an infinite or NaN part reads its result
   for those arguments from a 7 x 7 table indexed by the classes of the two
   parts; the kernels handle finite arguments, rescaling where an
   intermediate result could overflow or underflow, and leave errno set
   as their last step (EDOM becomes ValueError, ERANGE OverflowError).
   The trigonometric functions are the hyperbolic ones turned by a quarter
   of a circle. No module state. Built by Modules/cmake/cplxops.cmake. */
#include "Tal.h"

#include <bit>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr double Nan = std::numeric_limits<double>::quiet_NaN();
constexpr double Pi = 3.141592653589793;
constexpr double P12 = 1.5707963267948966;
constexpr double P14 = 0.7853981633974483;
constexpr double P34 = 2.356194490192345;
constexpr double E = 2.718281828459045;
constexpr double Tau = 6.283185307179586;

/* Entries whose row and column are both finite classes are never read. */
constexpr Tal_complex U = {Nan, Nan};

/* Scaling thresholds: beyond `large` (DBL_MAX / 4) the kernels halve or
   quarter their arguments; `large_sqrt` and `min_sqrt` bound atanh's
   branches; past `large_log` exp would overflow before it is scaled. */
constexpr double large = DBL_MAX / 4.0;
constexpr double large_sqrt = 6.703903964971298e153;
constexpr double min_sqrt = 1.4916681462400413e-154;
constexpr double large_log = 708.3964185322641;
constexpr double ln2 = 0.6931471805599453;
constexpr double two_ln2 = 1.3862943611198906;
constexpr double ln2_53 = 36.7368005696771;
constexpr double ln10 = 2.302585092994046;
constexpr double log_window_low = 0.71;
constexpr double log_window_high = 1.73;

static_assert(std::bit_cast<uint64_t>(DBL_MIN) == 0x0010000000000000ULL);
static_assert(std::bit_cast<uint64_t>(large) == 0x7FCFFFFFFFFFFFFFULL);
static_assert(std::bit_cast<uint64_t>(large_sqrt) == 0x5FDFFFFFFFFFFFFFULL);
static_assert(std::bit_cast<uint64_t>(min_sqrt) == 0x2000000000000000ULL);
static_assert(std::bit_cast<uint64_t>(large_log) == 0x4086232BDD7ABCD2ULL);
static_assert(std::bit_cast<uint64_t>(ln2) == 0x3FE62E42FEFA39EFULL);
static_assert(std::bit_cast<uint64_t>(two_ln2) == 0x3FF62E42FEFA39EFULL);
static_assert(std::bit_cast<uint64_t>(ln2_53) == 0x40425E4F7B2737FAULL);
static_assert(std::bit_cast<uint64_t>(ln10) == 0x40026BB1BBB55516ULL);
static_assert(std::bit_cast<uint64_t>(log_window_low) == 0x3FE6B851EB851EB8ULL);
static_assert(std::bit_cast<uint64_t>(log_window_high) == 0x3FFBAE147AE147AEULL);
static_assert(std::bit_cast<uint64_t>(Nan) == 0x7FF8000000000000ULL);

/* The classes of a double, in the order of the tables' rows and columns:
   -inf, negative, -0, +0, positive, +inf, NaN. */
enum SpecialClass { NegInf, NegFinite, NegZero, PosZero, PosFinite, PosInf, NotANumber };

SpecialClass special_type(double d) {
    bool positive = std::copysign(1.0, d) == 1.0;
    if (d != d) {
        return NotANumber;
    }
    if (std::fabs(d) > DBL_MAX) {
        return positive ? PosInf : NegInf;
    }
    if (d == 0.0) {
        return positive ? PosZero : NegZero;
    }
    return positive ? PosFinite : NegFinite;
}

using SpecialTable = Tal_complex[7][7];

/* Rows: the class of the real part (of r for rect); columns: the class of
   the imaginary part (of phi for rect). */
constexpr Tal_complex rect_special[7][7] = {
    {{Inf, Nan}, U, {-Inf, 0.0}, {-Inf, -0.0}, U, {Inf, Nan}, {Inf, Nan}},                 // -inf
    {{Nan, Nan}, U, U, U, U, {Nan, Nan}, {Nan, Nan}},                                      // neg
    {{0.0, 0.0}, U, {-0.0, 0.0}, {-0.0, -0.0}, U, {0.0, 0.0}, {0.0, 0.0}},                 // -0
    {{0.0, 0.0}, U, {0.0, -0.0}, {0.0, 0.0}, U, {0.0, 0.0}, {0.0, 0.0}},                   // +0
    {{Nan, Nan}, U, U, U, U, {Nan, Nan}, {Nan, Nan}},                                      // pos
    {{Inf, Nan}, U, {Inf, -0.0}, {Inf, 0.0}, U, {Inf, Nan}, {Inf, Nan}},                   // +inf
    {{Nan, Nan}, {Nan, Nan}, {Nan, 0.0}, {Nan, 0.0}, {Nan, Nan}, {Nan, Nan}, {Nan, Nan}},  // nan
};

constexpr Tal_complex sqrt_special[7][7] = {
    {{Inf, -Inf}, {0.0, -Inf}, {0.0, -Inf}, {0.0, Inf}, {0.0, Inf}, {Inf, Inf}, {Nan, Inf}},  // -inf
    {{Inf, -Inf}, U, U, U, U, {Inf, Inf}, {Nan, Nan}},                                        // neg
    {{Inf, -Inf}, U, {0.0, -0.0}, {0.0, 0.0}, U, {Inf, Inf}, {Nan, Nan}},                     // -0
    {{Inf, -Inf}, U, {0.0, -0.0}, {0.0, 0.0}, U, {Inf, Inf}, {Nan, Nan}},                     // +0
    {{Inf, -Inf}, U, U, U, U, {Inf, Inf}, {Nan, Nan}},                                        // pos
    {{Inf, -Inf}, {Inf, -0.0}, {Inf, -0.0}, {Inf, 0.0}, {Inf, 0.0}, {Inf, Inf}, {Inf, Nan}},  // +inf
    {{Inf, -Inf}, {Nan, Nan}, {Nan, Nan}, {Nan, Nan}, {Nan, Nan}, {Inf, Inf}, {Nan, Nan}},    // nan
};

constexpr Tal_complex log_special[7][7] = {
    {{Inf, -P34}, {Inf, -Pi}, {Inf, -Pi}, {Inf, Pi}, {Inf, Pi}, {Inf, P34}, {Inf, Nan}},      // -inf
    {{Inf, -P12}, U, U, U, U, {Inf, P12}, {Nan, Nan}},                                        // neg
    {{Inf, -P12}, U, {-Inf, -Pi}, {-Inf, Pi}, U, {Inf, P12}, {Nan, Nan}},                     // -0
    {{Inf, -P12}, U, {-Inf, -0.0}, {-Inf, 0.0}, U, {Inf, P12}, {Nan, Nan}},                   // +0
    {{Inf, -P12}, U, U, U, U, {Inf, P12}, {Nan, Nan}},                                        // pos
    {{Inf, -P14}, {Inf, -0.0}, {Inf, -0.0}, {Inf, 0.0}, {Inf, 0.0}, {Inf, P14}, {Inf, Nan}},  // +inf
    {{Inf, Nan}, {Nan, Nan}, {Nan, Nan}, {Nan, Nan}, {Nan, Nan}, {Inf, Nan}, {Nan, Nan}},     // nan
};

constexpr Tal_complex atanh_special[7][7] = {
    {{-0.0, -P12}, {-0.0, -P12}, {-0.0, -P12}, {-0.0, P12}, {-0.0, P12}, {-0.0, P12}, {-0.0, Nan}},  // -inf
    {{-0.0, -P12}, U, U, U, U, {-0.0, P12}, {Nan, Nan}},                                             // neg
    {{-0.0, -P12}, U, {-0.0, -0.0}, {-0.0, 0.0}, U, {-0.0, P12}, {-0.0, Nan}},                       // -0
    {{0.0, -P12}, U, {0.0, -0.0}, {0.0, 0.0}, U, {0.0, P12}, {0.0, Nan}},                            // +0
    {{0.0, -P12}, U, U, U, U, {0.0, P12}, {Nan, Nan}},                                               // pos
    {{0.0, -P12}, {0.0, -P12}, {0.0, -P12}, {0.0, P12}, {0.0, P12}, {0.0, P12}, {0.0, Nan}},         // +inf
    {{0.0, -P12}, {Nan, Nan}, {Nan, Nan}, {Nan, Nan}, {Nan, Nan}, {0.0, P12}, {Nan, Nan}},           // nan
};

constexpr Tal_complex asinh_special[7][7] = {
    {{-Inf, -P14}, {-Inf, -0.0}, {-Inf, -0.0}, {-Inf, 0.0}, {-Inf, 0.0}, {-Inf, P14}, {-Inf, Nan}},  // -inf
    {{-Inf, -P12}, U, U, U, U, {-Inf, P12}, {Nan, Nan}},                                             // neg
    {{-Inf, -P12}, U, {-0.0, -0.0}, {-0.0, 0.0}, U, {-Inf, P12}, {Nan, Nan}},                        // -0
    {{Inf, -P12}, U, {0.0, -0.0}, {0.0, 0.0}, U, {Inf, P12}, {Nan, Nan}},                            // +0
    {{Inf, -P12}, U, U, U, U, {Inf, P12}, {Nan, Nan}},                                               // pos
    {{Inf, -P14}, {Inf, -0.0}, {Inf, -0.0}, {Inf, 0.0}, {Inf, 0.0}, {Inf, P14}, {Inf, Nan}},         // +inf
    {{Inf, Nan}, {Nan, Nan}, {Nan, -0.0}, {Nan, 0.0}, {Nan, Nan}, {Inf, Nan}, {Nan, Nan}},           // nan
};

constexpr Tal_complex acosh_special[7][7] = {
    {{Inf, -P34}, {Inf, -Pi}, {Inf, -Pi}, {Inf, Pi}, {Inf, Pi}, {Inf, P34}, {Inf, Nan}},      // -inf
    {{Inf, -P12}, U, U, U, U, {Inf, P12}, {Nan, Nan}},                                        // neg
    {{Inf, -P12}, U, {0.0, -P12}, {0.0, P12}, U, {Inf, P12}, {Nan, P12}},                     // -0
    {{Inf, -P12}, U, {0.0, -P12}, {0.0, P12}, U, {Inf, P12}, {Nan, P12}},                     // +0
    {{Inf, -P12}, U, U, U, U, {Inf, P12}, {Nan, Nan}},                                        // pos
    {{Inf, -P14}, {Inf, -0.0}, {Inf, -0.0}, {Inf, 0.0}, {Inf, 0.0}, {Inf, P14}, {Inf, Nan}},  // +inf
    {{Inf, Nan}, {Nan, Nan}, {Nan, Nan}, {Nan, Nan}, {Nan, Nan}, {Inf, Nan}, {Nan, Nan}},     // nan
};

constexpr Tal_complex acos_special[7][7] = {
    {{P34, Inf}, {Pi, Inf}, {Pi, Inf}, {Pi, -Inf}, {Pi, -Inf}, {P34, -Inf}, {Nan, Inf}},      // -inf
    {{P12, Inf}, U, U, U, U, {P12, -Inf}, {Nan, Nan}},                                        // neg
    {{P12, Inf}, U, {P12, 0.0}, {P12, -0.0}, U, {P12, -Inf}, {P12, Nan}},                     // -0
    {{P12, Inf}, U, {P12, 0.0}, {P12, -0.0}, U, {P12, -Inf}, {P12, Nan}},                     // +0
    {{P12, Inf}, U, U, U, U, {P12, -Inf}, {Nan, Nan}},                                        // pos
    {{P14, Inf}, {0.0, Inf}, {0.0, Inf}, {0.0, -Inf}, {0.0, -Inf}, {P14, -Inf}, {Nan, Inf}},  // +inf
    {{Nan, Inf}, {Nan, Nan}, {Nan, Nan}, {Nan, Nan}, {Nan, Nan}, {Nan, -Inf}, {Nan, Nan}},    // nan
};

constexpr Tal_complex tanh_special[7][7] = {
    {{-1.0, 0.0}, U, {-1.0, -0.0}, {-1.0, 0.0}, U, {-1.0, 0.0}, {-1.0, 0.0}},               // -inf
    {{Nan, Nan}, U, U, U, U, {Nan, Nan}, {Nan, Nan}},                                       // neg
    {{-0.0, Nan}, U, {-0.0, -0.0}, {-0.0, 0.0}, U, {-0.0, Nan}, {-0.0, Nan}},               // -0
    {{0.0, Nan}, U, {0.0, -0.0}, {0.0, 0.0}, U, {0.0, Nan}, {0.0, Nan}},                    // +0
    {{Nan, Nan}, U, U, U, U, {Nan, Nan}, {Nan, Nan}},                                       // pos
    {{1.0, 0.0}, U, {1.0, -0.0}, {1.0, 0.0}, U, {1.0, 0.0}, {1.0, 0.0}},                    // +inf
    {{Nan, Nan}, {Nan, Nan}, {Nan, -0.0}, {Nan, 0.0}, {Nan, Nan}, {Nan, Nan}, {Nan, Nan}},  // nan
};

constexpr Tal_complex sinh_special[7][7] = {
    {{Inf, Nan}, U, {-Inf, -0.0}, {-Inf, 0.0}, U, {Inf, Nan}, {Inf, Nan}},                  // -inf
    {{Nan, Nan}, U, U, U, U, {Nan, Nan}, {Nan, Nan}},                                       // neg
    {{0.0, Nan}, U, {-0.0, -0.0}, {-0.0, 0.0}, U, {0.0, Nan}, {0.0, Nan}},                  // -0
    {{0.0, Nan}, U, {0.0, -0.0}, {0.0, 0.0}, U, {0.0, Nan}, {0.0, Nan}},                    // +0
    {{Nan, Nan}, U, U, U, U, {Nan, Nan}, {Nan, Nan}},                                       // pos
    {{Inf, Nan}, U, {Inf, -0.0}, {Inf, 0.0}, U, {Inf, Nan}, {Inf, Nan}},                    // +inf
    {{Nan, Nan}, {Nan, Nan}, {Nan, -0.0}, {Nan, 0.0}, {Nan, Nan}, {Nan, Nan}, {Nan, Nan}},  // nan
};

constexpr Tal_complex exp_special[7][7] = {
    {{0.0, 0.0}, U, {0.0, -0.0}, {0.0, 0.0}, U, {0.0, 0.0}, {0.0, 0.0}},                    // -inf
    {{Nan, Nan}, U, U, U, U, {Nan, Nan}, {Nan, Nan}},                                       // neg
    {{Nan, Nan}, U, {1.0, -0.0}, {1.0, 0.0}, U, {Nan, Nan}, {Nan, Nan}},                    // -0
    {{Nan, Nan}, U, {1.0, -0.0}, {1.0, 0.0}, U, {Nan, Nan}, {Nan, Nan}},                    // +0
    {{Nan, Nan}, U, U, U, U, {Nan, Nan}, {Nan, Nan}},                                       // pos
    {{Inf, Nan}, U, {Inf, -0.0}, {Inf, 0.0}, U, {Inf, Nan}, {Inf, Nan}},                    // +inf
    {{Nan, Nan}, {Nan, Nan}, {Nan, -0.0}, {Nan, 0.0}, {Nan, Nan}, {Nan, Nan}, {Nan, Nan}},  // nan
};

constexpr Tal_complex cosh_special[7][7] = {
    {{Inf, Nan}, U, {Inf, 0.0}, {Inf, -0.0}, U, {Inf, Nan}, {Inf, Nan}},                   // -inf
    {{Nan, Nan}, U, U, U, U, {Nan, Nan}, {Nan, Nan}},                                      // neg
    {{Nan, 0.0}, U, {1.0, 0.0}, {1.0, -0.0}, U, {Nan, 0.0}, {Nan, 0.0}},                   // -0
    {{Nan, 0.0}, U, {1.0, -0.0}, {1.0, 0.0}, U, {Nan, 0.0}, {Nan, 0.0}},                   // +0
    {{Nan, Nan}, U, U, U, U, {Nan, Nan}, {Nan, Nan}},                                      // pos
    {{Inf, Nan}, U, {Inf, -0.0}, {Inf, 0.0}, U, {Inf, Nan}, {Inf, Nan}},                   // +inf
    {{Nan, Nan}, {Nan, Nan}, {Nan, 0.0}, {Nan, 0.0}, {Nan, Nan}, {Nan, Nan}, {Nan, Nan}},  // nan
};

Tal_complex special_entry(const SpecialTable &table, double a, double b) {
    return table[special_type(a)][special_type(b)];
}

/* The table's entry when a part of z is infinite or NaN. */
bool special_value(const SpecialTable &table, Tal_complex z, Tal_complex *result) {
    if (std::isfinite(z.real) && std::isfinite(z.imag)) {
        return false;
    }
    errno = 0;
    *result = special_entry(table, z.real, z.imag);
    return true;
}

/* -y + ix: the argument of the hyperbolic function behind a circular one. */
Tal_complex quarter_turn(Tal_complex z) { return {-z.imag, z.real}; }

/* (imag, -real) of a hyperbolic result: back to the circular function. */
Tal_complex quarter_turn_back(Tal_complex s) { return {s.imag, -s.real}; }

Tal_complex sqrt_kernel(Tal_complex z) {
    Tal_complex r;
    if (special_value(sqrt_special, z, &r)) {
        return r;
    }
    if (z.real == 0.0 && z.imag == 0.0) {
        return {0.0, z.imag};
    }
    double ax = std::fabs(z.real), ay = std::fabs(z.imag), s;
    if (ax < DBL_MIN && ay < DBL_MIN) {
        /* subnormal parts: scale up by 2**53 so that hypot keeps its
           precision, and the root back by 2**-27 (the half of it, with
           the division by two folded in) */
        double a = std::ldexp(ax, 53);
        s = std::ldexp(std::sqrt(a + std::hypot(a, std::ldexp(ay, 53))), -27);
    } else {
        /* an eighth keeps a + hypot(...) finite for the largest parts */
        double a = ax * 0.125;
        s = 2.0 * std::sqrt(a + std::hypot(a, ay * 0.125));
    }
    double d = ay / (2.0 * s);
    r = z.real >= 0.0 ? Tal_complex{s, std::copysign(d, z.imag)} : Tal_complex{d, std::copysign(s, z.imag)};
    errno = 0;
    return r;
}

/* log|z| + 2 ln 2 for parts too large to square: log(hypot(x/2, y/2)). */
double large_log_modulus(Tal_complex z) { return std::log(std::hypot(z.real * 0.5, z.imag * 0.5)) + two_ln2; }

Tal_complex acos_kernel(Tal_complex z) {
    Tal_complex r;
    if (special_value(acos_special, z, &r)) {
        return r;
    }
    if (std::fabs(z.real) > large || std::fabs(z.imag) > large) {
        r.real = std::atan2(std::fabs(z.imag), z.real);
        double m = large_log_modulus(z);
        r.imag = z.real < 0.0 ? -std::copysign(m, z.imag) : std::copysign(m, -z.imag);
    } else {
        Tal_complex s1 = sqrt_kernel({1.0 - z.real, -z.imag});
        Tal_complex s2 = sqrt_kernel({1.0 + z.real, z.imag});
        r.real = 2.0 * std::atan2(s1.real, s2.real);
        r.imag = std::asinh(s2.real * s1.imag - s2.imag * s1.real);
    }
    errno = 0;
    return r;
}

Tal_complex acosh_kernel(Tal_complex z) {
    Tal_complex r;
    if (special_value(acosh_special, z, &r)) {
        return r;
    }
    if (std::fabs(z.real) > large || std::fabs(z.imag) > large) {
        r.real = large_log_modulus(z);
        r.imag = std::atan2(z.imag, z.real);
    } else {
        Tal_complex s1 = sqrt_kernel({z.real - 1.0, z.imag});
        Tal_complex s2 = sqrt_kernel({z.real + 1.0, z.imag});
        r.real = std::asinh(s1.real * s2.real + s1.imag * s2.imag);
        r.imag = 2.0 * std::atan2(s1.imag, s2.real);
    }
    errno = 0;
    return r;
}

Tal_complex asinh_kernel(Tal_complex z) {
    Tal_complex r;
    if (special_value(asinh_special, z, &r)) {
        return r;
    }
    if (std::fabs(z.real) > large || std::fabs(z.imag) > large) {
        double m = large_log_modulus(z);
        r.real = z.imag >= 0.0 ? std::copysign(m, z.real) : -std::copysign(m, -z.real);
        r.imag = std::atan2(z.imag, std::fabs(z.real));
    } else {
        Tal_complex s1 = sqrt_kernel({1.0 + z.imag, -z.real});
        Tal_complex s2 = sqrt_kernel({1.0 - z.imag, z.real});
        r.real = std::asinh(s1.real * s2.imag - s2.real * s1.imag);
        r.imag = std::atan2(z.imag, s1.real * s2.real - s1.imag * s2.imag);
    }
    errno = 0;
    return r;
}

/* log1p(a), with a zero argument kept as it is (its sign included). */
double log1p_keeping_zero(double a) { return a == 0.0 ? a : std::log1p(a); }

Tal_complex atanh_kernel(Tal_complex z) {
    Tal_complex r;
    if (special_value(atanh_special, z, &r)) {
        return r;
    }
    if (z.real < 0.0) {
        return _Tal_c_neg(atanh_kernel(_Tal_c_neg(z)));
    }
    double x = z.real, y = z.imag, ay = std::fabs(y);
    if (x > large_sqrt || ay > large_sqrt) {
        double h = std::hypot(x * 0.5, y * 0.5);
        r.real = x * 0.25 / h / h;
        r.imag = -std::copysign(P12, -y);
        errno = 0;
    } else if (x == 1.0 && ay < min_sqrt) {
        if (ay == 0.0) {
            r.real = Inf;
            r.imag = y;
            errno = EDOM;
        } else {
            r.real = -std::log(std::sqrt(ay) / std::sqrt(std::hypot(ay, 2.0)));
            r.imag = std::copysign(std::atan2(2.0, -ay) * 0.5, y);
            errno = 0;
        }
    } else {
        r.real = log1p_keeping_zero(4.0 * x / ((1.0 - x) * (1.0 - x) + ay * ay)) * 0.25;
        r.imag = std::atan2(-2.0 * y, (1.0 - x) * (1.0 + x) - ay * ay) * -0.5;
        errno = 0;
    }
    return r;
}

Tal_complex log_kernel(Tal_complex z) {
    Tal_complex r;
    if (special_value(log_special, z, &r)) {
        return r;
    }
    double ax = std::fabs(z.real), ay = std::fabs(z.imag);
    if (ax > large || ay > large) {
        r.real = std::log(std::hypot(z.real * 0.5, z.imag * 0.5)) + ln2;
    } else if (ax < DBL_MIN && ay < DBL_MIN) {
        if (ax > 0.0 || ay > 0.0) {
            r.real = std::log(std::hypot(std::ldexp(ax, 53), std::ldexp(ay, 53))) - ln2_53;
        } else {
            r.real = -Inf;
            r.imag = std::atan2(z.imag, z.real);
            errno = EDOM;
            return r;
        }
    } else {
        double h = std::hypot(ax, ay);
        if (log_window_low <= h && h <= log_window_high) {
            /* near the unit circle log(h) loses its digits; log1p keeps them */
            double am = ax > ay ? ax : ay;
            double an = ax > ay ? ay : ax;
            r.real = log1p_keeping_zero((am - 1.0) * (am + 1.0) + an * an) * 0.5;
        } else {
            r.real = std::log(h);
        }
    }
    r.imag = std::atan2(z.imag, z.real);
    errno = 0;
    return r;
}

Tal_complex exp_kernel(Tal_complex z) {
    double x = z.real, y = z.imag;
    Tal_complex r;
    if (!std::isfinite(x) || !std::isfinite(y)) {
        if (std::isinf(x) && std::isfinite(y) && y != 0.0) {
            if (x > 0.0) {
                r = {std::copysign(Inf, std::cos(y)), std::copysign(Inf, std::sin(y))};
            } else {
                r = {std::copysign(0.0, std::cos(y)), std::copysign(0.0, std::sin(y))};
            }
        } else {
            r = special_entry(exp_special, x, y);
        }
        errno = std::isinf(y) && (std::isfinite(x) || (std::isinf(x) && x > 0.0)) ? EDOM : 0;
        return r;
    }
    double c = std::cos(y), s = std::sin(y);
    if (x > large_log) {
        double l = std::exp(x - 1.0);
        r = {l * c * E, l * s * E};
    } else {
        double l = std::exp(x);
        r = {l * c, l * s};
    }
    errno = std::isinf(r.real) || std::isinf(r.imag) ? ERANGE : 0;
    return r;
}

Tal_complex tanh_kernel(Tal_complex z) {
    double x = z.real, y = z.imag;
    Tal_complex r;
    if (!std::isfinite(x) || !std::isfinite(y)) {
        if (std::isinf(x) && std::isfinite(y) && y != 0.0) {
            r = {x > 0.0 ? 1.0 : -1.0, std::copysign(0.0, 2.0 * std::sin(y) * std::cos(y))};
        } else {
            r = special_entry(tanh_special, x, y);
        }
        errno = std::isinf(y) && std::isfinite(x) ? EDOM : 0;
        return r;
    }
    if (std::fabs(x) > large_log) {
        r = {std::copysign(1.0, x), 4.0 * std::sin(y) * std::cos(y) * std::exp(-2.0 * std::fabs(x))};
    } else {
        double tx = std::tanh(x), ty = std::tan(y), cx = 1.0 / std::cosh(x);
        double txty = tx * ty;
        double denom = 1.0 + txty * txty;
        r = {tx * (1.0 + ty * ty) / denom, ((ty / denom) * cx) * cx};
    }
    errno = 0;
    return r;
}

/* sinh and cosh share their shape: only the table, the signs of the
   infinite results and the pairing of sinh and cosh differ. */
template <bool is_sinh> Tal_complex hyperbolic_kernel(Tal_complex z) {
    double x = z.real, y = z.imag;
    Tal_complex r;
    if (!std::isfinite(x) || !std::isfinite(y)) {
        if (std::isinf(x) && std::isfinite(y) && y != 0.0) {
            double re = std::copysign(Inf, std::cos(y)), im = std::copysign(Inf, std::sin(y));
            if (x > 0.0) {
                r = {re, im};
            } else {
                r = is_sinh ? Tal_complex{-re, im} : Tal_complex{re, -im};
            }
        } else {
            r = special_entry(is_sinh ? sinh_special : cosh_special, x, y);
        }
        errno = std::isinf(y) && !std::isnan(x) ? EDOM : 0;
        return r;
    }
    double c = std::cos(y), s = std::sin(y);
    if (std::fabs(x) > large_log) {
        double m = x - std::copysign(1.0, x);
        r = is_sinh ? Tal_complex{c * std::sinh(m) * E, s * std::cosh(m) * E}
                    : Tal_complex{c * std::cosh(m) * E, s * std::sinh(m) * E};
    } else {
        r = is_sinh ? Tal_complex{c * std::sinh(x), s * std::cosh(x)}
                    : Tal_complex{c * std::cosh(x), s * std::sinh(x)};
    }
    errno = std::isinf(r.real) || std::isinf(r.imag) ? ERANGE : 0;
    return r;
}

Tal_complex sinh_kernel(Tal_complex z) { return hyperbolic_kernel<true>(z); }
Tal_complex cosh_kernel(Tal_complex z) { return hyperbolic_kernel<false>(z); }

Tal_complex asin_kernel(Tal_complex z) { return quarter_turn_back(asinh_kernel(quarter_turn(z))); }
Tal_complex atan_kernel(Tal_complex z) { return quarter_turn_back(atanh_kernel(quarter_turn(z))); }
Tal_complex tan_kernel(Tal_complex z) { return quarter_turn_back(tanh_kernel(quarter_turn(z))); }
Tal_complex sin_kernel(Tal_complex z) { return quarter_turn_back(sinh_kernel(quarter_turn(z))); }
Tal_complex cos_kernel(Tal_complex z) { return cosh_kernel(quarter_turn(z)); }

Tal_complex log10_kernel(Tal_complex z) {
    Tal_complex s = log_kernel(z);
    return {s.real / ln10, s.imag / ln10};
}

/* EDOM and ERANGE become the module's errors; 0 is success. */
bool report_math_errno() {
    if (errno == EDOM) {
        TalErr_SetString(TalExc_ValueError, "math domain error");
        return true;
    }
    if (errno == ERANGE) {
        TalErr_SetString(TalExc_OverflowError, "math range error");
        return true;
    }
    return false;
}

/* The report of the functions whose libm calls may leave another errno. */
bool report_full_errno() {
    if (report_math_errno()) {
        return true;
    }
    if (errno != 0) {
        TalErr_SetFromErrno(TalExc_ValueError);
        return true;
    }
    return false;
}

TalObject *unary_function(Tal_complex (*kernel)(Tal_complex), Tal_complex z) {
    errno = 0;
    Tal_complex r = kernel(z);
    if (report_math_errno()) {
        return nullptr;
    }
    return TalComplex_FromCComplex(r);
}

}  // namespace

/*[parser declaration]
module cplxops
[end of parser declaration]*/

#include "clinic/cplxopsmodule.cpp.h"

/*[parser declaration]
cplxops.acos
    z: Tal_complex
    /
Return the arc cosine of z.
[end of parser declaration]*/
static TalObject *cplxops_acos_impl(TalObject *, Tal_complex z) { return unary_function(acos_kernel, z); }

/*[parser declaration]
cplxops.acosh
    z: Tal_complex
    /
Return the inverse hyperbolic cosine of z.
[end of parser declaration]*/
static TalObject *cplxops_acosh_impl(TalObject *, Tal_complex z) { return unary_function(acosh_kernel, z); }

/*[parser declaration]
cplxops.asin
    z: Tal_complex
    /
Return the arc sine of z.
[end of parser declaration]*/
static TalObject *cplxops_asin_impl(TalObject *, Tal_complex z) { return unary_function(asin_kernel, z); }

/*[parser declaration]
cplxops.asinh
    z: Tal_complex
    /
Return the inverse hyperbolic sine of z.
[end of parser declaration]*/
static TalObject *cplxops_asinh_impl(TalObject *, Tal_complex z) { return unary_function(asinh_kernel, z); }

/*[parser declaration]
cplxops.atan
    z: Tal_complex
    /
Return the arc tangent of z.
[end of parser declaration]*/
static TalObject *cplxops_atan_impl(TalObject *, Tal_complex z) { return unary_function(atan_kernel, z); }

/*[parser declaration]
cplxops.atanh
    z: Tal_complex
    /
Return the inverse hyperbolic tangent of z.
[end of parser declaration]*/
static TalObject *cplxops_atanh_impl(TalObject *, Tal_complex z) { return unary_function(atanh_kernel, z); }

/*[parser declaration]
cplxops.cos
    z: Tal_complex
    /
Return the cosine of z.
[end of parser declaration]*/
static TalObject *cplxops_cos_impl(TalObject *, Tal_complex z) { return unary_function(cos_kernel, z); }

/*[parser declaration]
cplxops.cosh
    z: Tal_complex
    /
Return the hyperbolic cosine of z.
[end of parser declaration]*/
static TalObject *cplxops_cosh_impl(TalObject *, Tal_complex z) { return unary_function(cosh_kernel, z); }

/*[parser declaration]
cplxops.exp
    z: Tal_complex
    /
Return the exponential value e**z.
[end of parser declaration]*/
static TalObject *cplxops_exp_impl(TalObject *, Tal_complex z) { return unary_function(exp_kernel, z); }

/*[parser declaration]
cplxops.log10
    z: Tal_complex
    /
Return the base-10 logarithm of z.
[end of parser declaration]*/
static TalObject *cplxops_log10_impl(TalObject *, Tal_complex z) { return unary_function(log10_kernel, z); }

/*[parser declaration]
cplxops.sin
    z: Tal_complex
    /
Return the sine of z.
[end of parser declaration]*/
static TalObject *cplxops_sin_impl(TalObject *, Tal_complex z) { return unary_function(sin_kernel, z); }

/*[parser declaration]
cplxops.sinh
    z: Tal_complex
    /
Return the hyperbolic sine of z.
[end of parser declaration]*/
static TalObject *cplxops_sinh_impl(TalObject *, Tal_complex z) { return unary_function(sinh_kernel, z); }

/*[parser declaration]
cplxops.sqrt
    z: Tal_complex
    /
Return the square root of z.
[end of parser declaration]*/
static TalObject *cplxops_sqrt_impl(TalObject *, Tal_complex z) { return unary_function(sqrt_kernel, z); }

/*[parser declaration]
cplxops.tan
    z: Tal_complex
    /
Return the tangent of z.
[end of parser declaration]*/
static TalObject *cplxops_tan_impl(TalObject *, Tal_complex z) { return unary_function(tan_kernel, z); }

/*[parser declaration]
cplxops.tanh
    z: Tal_complex
    /
Return the hyperbolic tangent of z.
[end of parser declaration]*/
static TalObject *cplxops_tanh_impl(TalObject *, Tal_complex z) { return unary_function(tanh_kernel, z); }

/*[parser declaration]
cplxops.log
    z: Tal_complex
    base: object(c_default="NULL") = NULL
    /
log(z[, base]) -> the logarithm of z to the given base.

If the base is not specified, returns the natural logarithm (base e) of z.
[end of parser declaration]*/
static TalObject *cplxops_log_impl(TalObject *, Tal_complex z, TalObject *base) {
    errno = 0;
    Tal_complex r = log_kernel(z);
    if (base != nullptr) {
        Tal_complex b = TalComplex_AsCComplex(base);
        if (TalErr_Occurred()) {
            return nullptr;
        }
        /* errno is read once, after all three steps: the base's logarithm
           replaces what the first one left */
        r = _Tal_c_quot(r, log_kernel(b));
    }
    if (report_full_errno()) {
        return nullptr;
    }
    return TalComplex_FromCComplex(r);
}

/*[parser declaration]
cplxops.phase
    z: Tal_complex
    /
Return argument, also known as the phase angle, of a complex.
[end of parser declaration]*/
static TalObject *cplxops_phase_impl(TalObject *, Tal_complex z) {
    errno = 0;
    double phi = std::atan2(z.imag, z.real);
    if (report_full_errno()) {
        return nullptr;
    }
    return TalFloat_FromDouble(phi);
}

/*[parser declaration]
cplxops.polar
    z: Tal_complex
    /
Convert a complex from rectangular coordinates to polar coordinates.

r is the distance from 0 and phi the phase angle.
[end of parser declaration]*/
static TalObject *cplxops_polar_impl(TalObject *, Tal_complex z) {
    errno = 0;
    double phi = std::atan2(z.imag, z.real);
    double r = _Tal_c_abs(z);
    if (report_full_errno()) {
        return nullptr;
    }
    return Tal_BuildValue("dd", r, phi);
}

/*[parser declaration]
cplxops.rect
    r: double
    phi: double
    /
Convert from polar coordinates to rectangular coordinates.
[end of parser declaration]*/
static TalObject *cplxops_rect_impl(TalObject *, double r, double phi) {
    errno = 0;
    Tal_complex z;
    if (!std::isfinite(r) || !std::isfinite(phi)) {
        if (std::isinf(r) && std::isfinite(phi) && phi != 0.0) {
            double re = std::copysign(Inf, std::cos(phi)), im = std::copysign(Inf, std::sin(phi));
            z = r > 0.0 ? Tal_complex{re, im} : Tal_complex{-re, -im};
        } else {
            z = special_entry(rect_special, r, phi);
        }
        errno = r != 0.0 && !std::isnan(r) && std::isinf(phi) ? EDOM : 0;
    } else if (phi == 0.0) {
        /* r * phi keeps the sign of a zero angle */
        z = {r, r * phi};
    } else {
        z = {r * std::cos(phi), r * std::sin(phi)};
    }
    if (report_full_errno()) {
        return nullptr;
    }
    return TalComplex_FromCComplex(z);
}

/*[parser declaration]
cplxops.isfinite
    z: Tal_complex
    /
Return True if both the real and imaginary parts of z are finite, else False.
[end of parser declaration]*/
static TalObject *cplxops_isfinite_impl(TalObject *, Tal_complex z) {
    return TalBool_FromLong(std::isfinite(z.real) && std::isfinite(z.imag));
}

/*[parser declaration]
cplxops.isnan
    z: Tal_complex
    /
Checks if the real or imaginary part of z not a number (NaN).
[end of parser declaration]*/
static TalObject *cplxops_isnan_impl(TalObject *, Tal_complex z) {
    return TalBool_FromLong(std::isnan(z.real) || std::isnan(z.imag));
}

/*[parser declaration]
cplxops.isinf
    z: Tal_complex
    /
Checks if the real or imaginary part of z is infinite.
[end of parser declaration]*/
static TalObject *cplxops_isinf_impl(TalObject *, Tal_complex z) {
    return TalBool_FromLong(std::fabs(z.real) > DBL_MAX || std::fabs(z.imag) > DBL_MAX);
}

/*[parser declaration]
cplxops.isclose
    a: Tal_complex
    b: Tal_complex
    *
    rel_tol: double = 1e-09
    abs_tol: double = 0.0
Determine whether two complex numbers are close in value.

Return True if a is close in value to b, and False otherwise.

For the values to be considered close, the difference between them must be
smaller than at least one of the tolerances.

-inf, inf and NaN behave similarly to the IEEE 754 Standard. That is, NaN is
not close to anything, even itself. inf and -inf are only close to themselves.
[end of parser declaration]*/
static TalObject *cplxops_isclose_impl(TalObject *, Tal_complex a, Tal_complex b, double rel_tol, double abs_tol) {
    if (rel_tol < 0.0 || abs_tol < 0.0) {
        TalErr_SetString(TalExc_ValueError, "tolerances must be non-negative");
        return nullptr;
    }
    if (a.real == b.real && a.imag == b.imag) {
        Tal_RETURN_TRUE;
    }
    if (std::isinf(a.real) || std::isinf(a.imag) || std::isinf(b.real) || std::isinf(b.imag)) {
        Tal_RETURN_FALSE;
    }
    double diff = _Tal_c_abs(_Tal_c_diff(a, b));
    return TalBool_FromLong(diff <= rel_tol * _Tal_c_abs(b) || diff <= rel_tol * _Tal_c_abs(a) || diff <= abs_tol);
}

// clang-format off
static TalMethodDef cplxops_methods[] = {
    CPLXOPS_ACOS_METHODDEF
    CPLXOPS_ACOSH_METHODDEF
    CPLXOPS_ASIN_METHODDEF
    CPLXOPS_ASINH_METHODDEF
    CPLXOPS_ATAN_METHODDEF
    CPLXOPS_ATANH_METHODDEF
    CPLXOPS_COS_METHODDEF
    CPLXOPS_COSH_METHODDEF
    CPLXOPS_EXP_METHODDEF
    CPLXOPS_ISCLOSE_METHODDEF
    CPLXOPS_ISFINITE_METHODDEF
    CPLXOPS_ISINF_METHODDEF
    CPLXOPS_ISNAN_METHODDEF
    CPLXOPS_LOG_METHODDEF
    CPLXOPS_LOG10_METHODDEF
    CPLXOPS_PHASE_METHODDEF
    CPLXOPS_POLAR_METHODDEF
    CPLXOPS_RECT_METHODDEF
    CPLXOPS_SIN_METHODDEF
    CPLXOPS_SINH_METHODDEF
    CPLXOPS_SQRT_METHODDEF
    CPLXOPS_TAN_METHODDEF
    CPLXOPS_TANH_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static int cplxops_exec(TalObject *module) {
    struct Constant {
        const char *name;
        TalObject *(*make)();
    };
    static const Constant constants[] = {
        {"pi", [] { return TalFloat_FromDouble(Pi); }},
        {"e", [] { return TalFloat_FromDouble(E); }},
        {"tau", [] { return TalFloat_FromDouble(Tau); }},
        {"inf", [] { return TalFloat_FromDouble(Inf); }},
        {"infj",
         [] {
             return TalComplex_FromCComplex({0.0, Inf});
         }},
        {"nan", [] { return TalFloat_FromDouble(Nan); }},
        {"nanj",
         [] {
             return TalComplex_FromCComplex({0.0, Nan});
         }},
    };
    for (const Constant &constant : constants) {
        if (TalModule_Add(module, constant.name, constant.make()) < 0) {
            return -1;
        }
    }
    return 0;
}

static TalModuleDef_Slot cplxops_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(cplxops_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

static TalModuleDef cplxops_module = {
    TalModuleDef_HEAD_INIT,
    "cplxops",
    "This module provides access to mathematical functions for complex\nnumbers.",
    0,
    cplxops_methods,
    cplxops_slots,
    nullptr,
    nullptr,
    nullptr,
};

TAL_MODINIT_FUNC TalInit_cplxops(void) { return TalModuleDef_Init(&cplxops_module); }
