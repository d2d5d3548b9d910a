/* The native math module: its definition, constants and method table, the
   shared argument reading and error rules, and the real functions of one
   and two arguments (the libm family, rounding, angle conversion,
   predicates, pow, fmod, remainder, ldexp, frexp, modf and the
   logarithms). The summation, integer and gamma functions live in
   math_sum.cpp, math_integer.cpp and math_gamma.cpp. Built into
   libtalvo3.14 from runtime/src/stdlib. */
#include "stdlib/math_impl.h"

#include <cerrno>
#include <cfloat>
#include <cmath>

namespace {

/* ---- constants ------------------------------------------------------------ */

constexpr double kMathE = 2.718281828459045;
// The decimal literals in this group are pinned to exact doubles by the assertions below, so a
// mistyped digit that changes the value stops the build.
constexpr double kMathTau = 6.283185307179586;
constexpr double kMathInf = HUGE_VAL;
constexpr double kMathNan = std::bit_cast<double>(0x7FF8000000000000ULL); /* the quiet NaN */
constexpr double kDegreesPerRadian = 57.29577951308232;                   /* 180 / pi */
constexpr double kRadiansPerDegree = 0.017453292519943295;                /* pi / 180 */
constexpr double kLn2 = 0.6931471805599453;
constexpr double kLog10Of2 = 0.3010299956639812;

static_assert(math_bits(kMathE) == 0x4005BF0A8B145769ULL);
static_assert(math_bits(kMathTau) == 0x401921FB54442D18ULL);
static_assert(math_bits(kMathInf) == 0x7FF0000000000000ULL);
static_assert(math_bits(kMathNan) == 0x7FF8000000000000ULL);
static_assert(math_bits(DBL_MAX) == 0x7FEFFFFFFFFFFFFFULL);
static_assert(math_bits(kDegreesPerRadian) == 0x404CA5DC1A63C1F8ULL);
static_assert(math_bits(kRadiansPerDegree) == 0x3F91DF46A2529D39ULL);
static_assert(math_bits(kLn2) == 0x3FE62E42FEFA39EFULL);
static_assert(math_bits(kLog10Of2) == 0x3FD34413509F79FFULL);

/* ---- error rules ------------------------------------------------------- */

bool math_is_finite(double v) { return !std::isnan(v) && !(std::fabs(v) > DBL_MAX); }

/* The constant of a cached identifier (interned once, kept for the life of
   the process). */
TalObject *math_identifier(TalObject **slot, const char *text) {
    // A failed intern leaves the slot null with an exception set, so the next call tries again.
    if (*slot == nullptr) *slot = TalUnicode_InternFromString(text);
    return *slot;
}

}  // namespace

// Reads any real argument as a double. An exact float is read directly; everything else, float
// subclasses included, takes the general conversion. On false an exception is set and *out is left
// unwritten.
bool math_read_real(TalObject *arg, double *out) {
    if (TalFloat_CheckExact(arg)) {
        *out = TalFloat_AS_DOUBLE(arg);
        return true;
    }
    double v = TalFloat_AsDouble(arg);
    // -1.0 is both a legal value and the failure mark, so the error indicator has to decide
    // between them.
    if (v == -1.0 && TalErr_Occurred()) return false;
    *out = v;
    return true;
}

// Works as math_read_real does, but sends exact ints straight to the int conversion instead of
// through the general one.
bool math_read_item(TalObject *arg, double *out) {
    double v;
    if (TalFloat_CheckExact(arg)) {
        *out = TalFloat_AS_DOUBLE(arg);
        return true;
    }
    v = TalLong_CheckExact(arg) ? TalLong_AsDouble(arg) : TalFloat_AsDouble(arg);
    if (v == -1.0 && TalErr_Occurred()) return false;
    *out = v;
    return true;
}

// Sets a ValueError and returns null in every case, so callers can return its result directly. A
// non-null message must hold exactly one %s, which receives x in repr form: the square root of -1
// reports "expected a nonnegative input, got -1.0".
TalObject *math_domain_error(double x, const char *message) {
    if (message == nullptr) {
        TalErr_SetString(TalExc_ValueError, "math domain error");
        return nullptr;
    }
    char *text = TalOS_double_to_string(x, 'r', 0, Tal_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) return nullptr;
    TalErr_Format(TalExc_ValueError, message, text);
    TalMem_Free(text);
    return nullptr;
}

// Turns errno into an exception, with r as the result it belongs to. The caller must clear errno
// before the libm call or set it itself afterwards; a stale value would raise an error for a good
// result.
bool math_check_errno(double r) {
    if (errno == 0) return true;
    if (errno == EDOM) {
        TalErr_SetString(TalExc_ValueError, "math domain error");
    } else if (errno == ERANGE) {
        // ERANGE covers results too small as well as too large, and the size of r tells them
        // apart. exp(-1000) gives 0.0 and passes, while an infinite r goes on to OverflowError.
        if (std::fabs(r) < 1.5) return true; /* an underflow */
        TalErr_SetString(TalExc_OverflowError, "math range error");
    } else {
        TalErr_SetFromErrno(TalExc_ValueError);
    }
    return false;
}

// The usual last step of the functions that report through errno: null with an exception set, or a
// new float.
TalObject *math_float_result(double r) {
    if (!math_check_errno(r)) return nullptr;
    return TalFloat_FromDouble(r);
}

namespace {

/* ---- the one-argument family ------------------------------------------- */

struct MathUnary {
    double (*fn)(double);
    // Chooses the error for an infinite result from a finite argument: OverflowError when true, as
    // for exp(1000), and a domain error when false, as for atanh(1.0).
    bool may_overflow;
    bool errno_only;    /* judged by errno alone (erf, erfc) */
    const char *domain; /* message with one %s, or null */
};

constexpr const char kRangeMinusOneToOne[] = "expected a number in range from -1 up to 1, got %s";
constexpr const char kFiniteInput[] = "expected a finite input, got %s";

// Zero is handed back unchanged so that -0.0 keeps its sign whatever the library's log1p does with
// it.
double math_log1p_kernel(double x) { return x == 0.0 ? x : std::log1p(x); }

// Positions in kMathUnary, used as template arguments of math_unary. A new function needs its
// entry at the same place in both lists.
enum MathUnaryIndex {
    U_ACOS,
    U_ACOSH,
    U_ASIN,
    U_ASINH,
    U_ATAN,
    U_ATANH,
    U_CBRT,
    U_COS,
    U_COSH,
    U_ERF,
    U_ERFC,
    U_EXP,
    U_EXP2,
    U_EXPM1,
    U_FABS,
    U_LOG1P,
    U_SIN,
    U_SINH,
    U_SQRT,
    U_TAN,
    U_TANH,
    U_COUNT,
};

// Entries are found by position alone. The assertion after the table compares only the counts, so
// two swapped rows would still build and attach the wrong function to a name. Rows with a null
// message fall back to the plain "math domain error" text.
const MathUnary kMathUnary[] = {
    {[](double x) { return std::acos(x); }, false, false, kRangeMinusOneToOne},
    {[](double x) { return std::acosh(x); }, false, false, "expected argument value not less than 1, got %s"},
    {[](double x) { return std::asin(x); }, false, false, kRangeMinusOneToOne},
    {[](double x) { return std::asinh(x); }, false, false, nullptr},
    {[](double x) { return std::atan(x); }, false, false, nullptr},
    {[](double x) { return std::atanh(x); }, false, false, "expected a number between -1 and 1, got %s"},
    {[](double x) { return std::cbrt(x); }, false, false, nullptr},
    {[](double x) { return std::cos(x); }, false, false, kFiniteInput},
    {[](double x) { return std::cosh(x); }, true, false, nullptr},
    {[](double x) { return std::erf(x); }, false, true, nullptr},
    {[](double x) { return std::erfc(x); }, false, true, nullptr},
    {[](double x) { return std::exp(x); }, true, false, nullptr},
    {[](double x) { return std::exp2(x); }, true, false, nullptr},
    {[](double x) { return std::expm1(x); }, true, false, nullptr},
    {[](double x) { return std::fabs(x); }, false, false, nullptr},
    {math_log1p_kernel, false, false, "expected argument value > -1, got %s"},
    {[](double x) { return std::sin(x); }, false, false, kFiniteInput},
    {[](double x) { return std::sinh(x); }, true, false, nullptr},
    {[](double x) { return std::sqrt(x); }, false, false, "expected a nonnegative input, got %s"},
    {[](double x) { return std::tan(x); }, false, false, kFiniteInput},
    {[](double x) { return std::tanh(x); }, false, false, nullptr},
};
static_assert(sizeof(kMathUnary) / sizeof(kMathUnary[0]) == U_COUNT, "one entry per function, in enum order");

// Runs one table entry and judges the result mainly by its value, since C libraries differ in
// whether they set errno. The order of the tests matters: errno_only entries leave first, then NaN
// results, then infinite ones.
TalObject *math_unary_call(const MathUnary &f, TalObject *arg) {
    double x;
    if (!math_read_real(arg, &x)) return nullptr;
    errno = 0;
    double r = f.fn(x);
    if (f.errno_only) return math_float_result(r);
    // A NaN made from a real number is a domain error, such as sqrt(-1.0) or sin(inf). A NaN
    // argument just passes through as a NaN result.
    if (std::isnan(r) && !std::isnan(x)) return math_domain_error(x, f.domain);
    // Only a finite argument makes an infinite result an error; exp(inf) is inf and is returned
    // below.
    if (std::isinf(r) && math_is_finite(x)) {
        if (f.may_overflow) {
            TalErr_SetString(TalExc_OverflowError, "math range error");
            return nullptr;
        }
        return math_domain_error(x, f.domain);
    }
    // A finite result with errno set still goes through the errno rule, which lets an underflow
    // pass and raises for the rest.
    if (math_is_finite(r) && errno != 0) return math_float_result(r);
    return TalFloat_FromDouble(r);
}

// The method table holds plain function pointers with no room for an index, so each index gets a
// function of its own, instantiated by MATH_UNARY.
template <int I> TalObject *math_unary(TalObject *, TalObject *arg) { return math_unary_call(kMathUnary[I], arg); }

/* ---- angles, predicates and rounding ------------------------------------ */

TalObject *math_radians(TalObject *, TalObject *arg) {
    double x;
    if (!math_read_real(arg, &x)) return nullptr;
    return TalFloat_FromDouble(x * kRadiansPerDegree);
}

TalObject *math_degrees(TalObject *, TalObject *arg) {
    double x;
    if (!math_read_real(arg, &x)) return nullptr;
    // There is no overflow rule here: 1e308 radians exceeds the double range after the
    // multiplication and comes back as inf.
    return TalFloat_FromDouble(x * kDegreesPerRadian);
}

TalObject *math_isnan(TalObject *, TalObject *arg) {
    double x;
    if (!math_read_real(arg, &x)) return nullptr;
    // NaN is the only value that differs from itself.
    return TalBool_FromLong(x != x);
}

TalObject *math_isinf(TalObject *, TalObject *arg) {
    double x;
    if (!math_read_real(arg, &x)) return nullptr;
    // A NaN compares false with everything, so it is not reported as infinite.
    return TalBool_FromLong(std::fabs(x) > DBL_MAX);
}

TalObject *math_isfinite(TalObject *, TalObject *arg) {
    double x;
    if (!math_read_real(arg, &x)) return nullptr;
    return TalBool_FromLong(math_is_finite(x));
}

// Shared by floor and ceil. Exact floats skip the method lookup; other objects, float subclasses
// included, are first asked for their own special method named by id.
TalObject *math_round_with(TalObject *arg, TalObject **id_slot, const char *id, double (*round)(double)) {
    if (!TalFloat_CheckExact(arg)) {
        TalObject *name = math_identifier(id_slot, id);
        if (name == nullptr) return nullptr;
        TalObject *res = _TalObject_MaybeCallSpecialNoArgs(arg, name);
        // Null without an exception means that the type has no such method, and the code falls
        // through to the conversion to double. Null with an exception is a failure inside the
        // method and is passed on.
        if (res != nullptr || TalErr_Occurred()) return res;
    }
    double x;
    if (!math_read_real(arg, &x)) return nullptr;
    // The rounded double becomes an int object: 2.5 gives 2 through floor and 3 through ceil, and
    // -2.5 gives -3 and -2.
    return TalLong_FromDouble(round(x));
}

TalObject *math_floor(TalObject *, TalObject *arg) {
    static TalObject *id = nullptr;
    return math_round_with(arg, &id, "__floor__", [](double x) { return std::floor(x); });
}

TalObject *math_ceil(TalObject *, TalObject *arg) {
    static TalObject *id = nullptr;
    return math_round_with(arg, &id, "__ceil__", [](double x) { return std::ceil(x); });
}

TalObject *math_trunc(TalObject *, TalObject *arg) {
    // An exact float goes to the float type's own int conversion, which already cuts toward zero.
    if (TalFloat_CheckExact(arg)) return TalFloat_Type.tp_as_number->nb_int(arg);
    static TalObject *id = nullptr;
    TalObject *name = math_identifier(&id, "__trunc__");
    if (name == nullptr) return nullptr;
    TalObject *res = _TalObject_MaybeCallSpecialNoArgs(arg, name);
    // Unlike floor and ceil there is no fallback to a double here, so a type without __trunc__ is
    // a TypeError.
    if (res == nullptr && !TalErr_Occurred()) {
        TalErr_Format(TalExc_TypeError, "type %.100s doesn't define __trunc__ method", Tal_TYPE(arg)->tp_name);
    }
    return res;
}

/* ---- two arguments ------------------------------------------------------- */

bool math_read_pair(const char *name, TalObject *const *args, Tal_ssize_t nargs, double *x, double *y) {
    // The inline count test keeps the normal case free of a call; the helper is reached only for a
    // wrong count, where it sets the exception.
    if (nargs != 2 && !_TalArg_CheckPositional(name, nargs, 2, 2)) return false;
    // y is read only after x succeeded, so a failure leaves the exception of the first bad
    // argument.
    return math_read_real(args[0], x) && math_read_real(args[1], y);
}

/* The two-argument rule: NaN and infinite results from ordinary arguments
   become domain and range errors. */
TalObject *math_binary_call(const char *name, double (*fn)(double, double), TalObject *const *args,
                            Tal_ssize_t nargs) {
    double x, y;
    if (!math_read_pair(name, args, nargs, &x, &y)) return nullptr;
    errno = 0;
    double r = fn(x, y);
    // errno is overwritten for NaN and infinite results, whatever the library left in it. With a
    // NaN argument a NaN result is normal and errno becomes 0; without one it is EDOM, as for
    // remainder(inf, 1.0).
    if (std::isnan(r)) {
        errno = (!std::isnan(x) && !std::isnan(y)) ? EDOM : 0;
    } else if (std::isinf(r)) {
        // An infinity counts as overflow only when both arguments were finite. For a finite result
        // errno stays as fn left it.
        errno = (math_is_finite(x) && math_is_finite(y)) ? ERANGE : 0;
    }
    return math_float_result(r);
}

// Computes on the magnitudes and puts the sign of x back at the end. The NaN it returns for an
// infinite x or a zero y becomes a domain error in math_binary_call.
double math_remainder_kernel(double x, double y) {
    if (std::isnan(x)) return x;
    if (std::isnan(y)) return y;
    if (std::isinf(x)) return NAN;
    // Every finite x is nearest to zero times an infinite y, so x itself is the remainder.
    if (std::isinf(y)) return x;
    if (y == 0.0) return NAN;
    double ax = std::fabs(x), ay = std::fabs(y);
    double m = std::fmod(ax, ay);
    // m is the distance down to the multiple of ay below ax, and c the distance up to the next
    // one. For 5 and 3, m is 2 and c is 1, so the result is -1; for 7 and 3, m is 1 and c is 2, so
    // it is 1.
    double c = ay - m;
    double r;
    if (m < c) {
        r = m;
    } else if (m > c) {
        r = -c;
    } else {
        /* A tie: take the even multiple. */
        r = m - 2.0 * std::fmod(0.5 * (ax - m), ay);
    }
    // signbit also sees the sign of -0.0, which a comparison with zero would lose.
    return std::signbit(x) ? -r : r;
}

TalObject *math_atan2(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    return math_binary_call(
        "atan2", [](double y, double x) { return std::atan2(y, x); }, args, nargs);
}

TalObject *math_copysign(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    return math_binary_call(
        "copysign", [](double x, double y) { return std::copysign(x, y); }, args, nargs);
}

TalObject *math_remainder(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    return math_binary_call("remainder", math_remainder_kernel, args, nargs);
}

TalObject *math_fmod(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    double x, y;
    if (!math_read_pair("fmod", args, nargs, &x, &y)) return nullptr;
    // A finite x divided by an infinity is its own remainder; answering here avoids relying on the
    // library for this case.
    if (std::isinf(y) && math_is_finite(x)) return TalFloat_FromDouble(x);
    errno = 0;
    double r = std::fmod(x, y);
    // fmod of finite numbers cannot overflow, so only NaN needs a rule. fmod(5.0, 0.0) and
    // fmod(inf, 2.0) become EDOM, while a NaN argument clears errno.
    if (std::isnan(r)) errno = (!std::isnan(x) && !std::isnan(y)) ? EDOM : 0;
    return math_float_result(r);
}

/* pow where an argument is a NaN or an infinity: never an error. */
double math_pow_special(double x, double y) {
    // Any base to the power zero is 1.0, even a NaN; the next line does the same for the base 1.0
    // with a NaN exponent.
    if (std::isnan(x)) return y == 0.0 ? 1.0 : x;
    if (std::isnan(y)) return x == 1.0 ? 1.0 : y;
    if (std::isinf(x)) {
        // True only for odd whole y: 3.0 leaves 1.0, while 2.5 leaves 0.5 and 4.0 leaves 0.0. Only
        // odd powers keep the sign of a negative infinity, so (-inf)**3 is -inf and (-inf)**2 is
        // inf.
        bool odd_y = math_is_finite(y) && std::fmod(std::fabs(y), 2.0) == 1.0;
        if (y > 0.0) return odd_y ? x : std::fabs(x);
        if (y == 0.0) return 1.0;
        // A negative power of an infinity is zero, and an odd one keeps the sign: (-inf)**-3 is
        // -0.0.
        return odd_y ? std::copysign(0.0, x) : 0.0;
    }
    /* y is infinite, x finite */
    if (std::fabs(x) == 1.0) return 1.0;
    // Growth toward infinity comes from a large base with y = inf or a small base with y = -inf:
    // 2**inf and 0.5**-inf are both inf. The opposite pairings shrink to 0.0 at the end.
    if (y > 0.0 && std::fabs(x) > 1.0) return y;
    if (y < 0.0 && std::fabs(x) < 1.0) return -y;
    return 0.0;
}

TalObject *math_pow(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    double x, y;
    if (!math_read_pair("pow", args, nargs, &x, &y)) return nullptr;
    // Once the special values are settled here, the tests below may assume two finite arguments.
    if (!math_is_finite(x) || !math_is_finite(y)) return TalFloat_FromDouble(math_pow_special(x, y));
    errno = 0;
    double r = std::pow(x, y);
    if (std::isnan(r)) {
        // Finite arguments give a NaN for a negative base with a fractional exponent, such as
        // (-8.0)**0.5.
        errno = EDOM;
    } else if (std::isinf(r)) {
        // An infinity from a zero base is a pole, so 0.0**-1.0 is a ValueError; from other bases
        // it is overflow, so 10.0**400 is an OverflowError.
        errno = x == 0.0 ? EDOM : ERANGE;
    }
    return math_float_result(r);
}

TalObject *math_ldexp(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (nargs != 2 && !_TalArg_CheckPositional("ldexp", nargs, 2, 2)) return nullptr;
    double x;
    if (!math_read_real(args[0], &x)) return nullptr;
    if (!TalLong_Check(args[1])) {
        TalErr_SetString(TalExc_TypeError, "Expected an int as second argument to ldexp.");
        return nullptr;
    }
    int overflow;
    long e = TalLong_AsLongAndOverflow(args[1], &overflow);
    // An exponent of -1 looks like the failure value, so the error indicator is checked too. An
    // exponent outside the range of long is reported through overflow and handled below.
    if (e == -1 && TalErr_Occurred()) return nullptr;
    double r;
    // Zeros, infinities and NaNs do not change under scaling. Testing them before the exponent
    // makes ldexp(0.0, 10**100) return 0.0 instead of overflowing.
    if (x == 0.0 || !math_is_finite(x)) {
        r = x;
        // An exponent too large for the int that std::ldexp takes never reaches the cast; ERANGE
        // with an infinite result raises OverflowError.
        errno = 0;
    } else if (overflow > 0 || e >= (1L << 31)) {
        r = std::copysign(HUGE_VAL, x);
        errno = ERANGE;
    } else if (overflow < 0 || e <= -(1L << 31) - 1) {
        // At the other end the result is a zero with the sign of x, and a cleared errno makes this
        // underflow silent.
        r = std::copysign(0.0, x);
        errno = 0;
    } else {
        errno = 0;
        r = std::ldexp(x, (int)e);
        // x is finite here, so an infinite result means overflow: ldexp(1.0, 1024) raises
        // OverflowError.
        if (std::isinf(r)) errno = ERANGE;
    }
    return math_float_result(r);
}

TalObject *math_frexp(TalObject *, TalObject *arg) {
    double x;
    if (!math_read_real(arg, &x)) return nullptr;
    int e = 0;
    // C leaves the exponent unspecified for infinities and NaNs, so these skip the call and are
    // returned with e = 0. 8.0 gives (0.5, 4).
    if (x != 0.0 && math_is_finite(x)) x = std::frexp(x, &e);
    return Tal_BuildValue("(di)", x, e);
}

TalObject *math_modf(TalObject *, TalObject *arg) {
    double x;
    if (!math_read_real(arg, &x)) return nullptr;
    // An infinity has no fractional part, so that part is a zero with the same sign: -inf gives
    // (-0.0, -inf). For an ordinary value such as -3.25 the pair is (-0.25, -3.0).
    if (std::isinf(x)) return Tal_BuildValue("(dd)", std::copysign(0.0, x), x);
    if (std::isnan(x)) return Tal_BuildValue("(dd)", x, x);
    errno = 0;
    double whole;
    double frac = std::modf(x, &whole);
    return Tal_BuildValue("(dd)", frac, whole);
}

/* ---- logarithms ---------------------------------------------------------- */

struct MathLog {
    double (*fn)(double);
    double of_two; /* fn(2), for ints beyond the float range */
};

// The three logarithms share math_log_helper and differ only in the function and its value at 2,
// which must belong to the same base.
const MathLog kMathLn = {[](double x) { return std::log(x); }, kLn2};
const MathLog kMathLog2 = {[](double x) { return std::log2(x); }, 1.0};
const MathLog kMathLog10 = {[](double x) { return std::log10(x); }, kLog10Of2};

// Ints are treated apart from other numbers because they may be too large for a double and still
// have an ordinary logarithm.
TalObject *math_log_helper(TalObject *arg, const MathLog &f) {
    if (TalLong_Check(arg)) {
        if (_TalLong_Sign(arg) <= 0) {
            TalErr_SetString(TalExc_ValueError, "expected a positive input");
            return nullptr;
        }
        double v = TalLong_AsDouble(arg);
        if (v == -1.0 && TalErr_Occurred()) {
            // Only an overflow leads to the split into mantissa and exponent; other failures are
            // passed on. The exception must be cleared before going on, or it would accompany a
            // valid result.
            if (!TalErr_ExceptionMatches(TalExc_OverflowError)) return nullptr;
            TalErr_Clear();
            int64_t e;
            double m = _TalLong_Frexp((TalLongObject *)arg, &e);
            if (m == -1.0 && TalErr_Occurred()) return nullptr;
            // With arg equal to m * 2**e the logarithm is fn(m) + e * fn(2). For log2 of 2**2000,
            // m = 0.5 and e = 2001 give -1 + 2001 = 2000.
            return TalFloat_FromDouble(f.fn(m) + (double)e * f.of_two);
        }
        return TalFloat_FromDouble(f.fn(v));
    }
    double x;
    if (!math_read_real(arg, &x)) return nullptr;
    // Only positive infinity matches HUGE_VAL; negative infinity goes on to the next test and is a
    // domain error, as are both zeros.
    if (std::isnan(x) || x == HUGE_VAL) return TalFloat_FromDouble(x);
    if (x <= 0.0) return math_domain_error(x, "expected a positive input, got %s");
    return TalFloat_FromDouble(f.fn(x));
}

TalObject *math_log(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if ((nargs < 1 || nargs > 2) && !_TalArg_CheckPositional("log", nargs, 1, 2)) return nullptr;
    TalObject *num = math_log_helper(args[0], kMathLn);
    // This one line covers both a failed first logarithm, where num is null, and the call without
    // a base.
    if (num == nullptr || nargs == 1) return num;
    TalObject *den = math_log_helper(args[1], kMathLn);
    if (den == nullptr) {
        Tal_DECREF(num);
        return nullptr;
    }
    // Both operands are float objects, so a base of 1, whose logarithm is 0.0, is left to the zero
    // rule of float division. log(8, 2) divides about 2.079 by 0.693, which is 3.
    TalObject *res = TalNumber_TrueDivide(num, den);
    Tal_DECREF(num);
    Tal_DECREF(den);
    return res;
}

TalObject *math_log2(TalObject *, TalObject *arg) { return math_log_helper(arg, kMathLog2); }

TalObject *math_log10(TalObject *, TalObject *arg) { return math_log_helper(arg, kMathLog10); }

/* ---- the module ---------------------------------------------------------- */

#define MATH_DOC_X(name, text) #name "($module, x, /)\n--\n\n" text
// Builds the row from the bare name: it becomes the method name and the start of the signature
// line, while index picks the math_unary instance.
#define MATH_UNARY(name, index, text) \
    { #name, (TalCFunction)math_unary < index>, METH_O, MATH_DOC_X(name, text) }
// The functions behind these rows receive an argument array and a count, so each must check the
// count itself, as math_read_pair does. sig is pasted after the name to form the signature line.
#define MATH_FAST(name, fn, sig, text) \
    { #name, _TalCFunction_CAST(fn), METH_FASTCALL, #name sig "\n--\n\n" text }
#define MATH_FAST_KW(name, fn, sig, text) \
    { #name, _TalCFunction_CAST(fn), METH_FASTCALL | METH_KEYWORDS, #name sig "\n--\n\n" text }

// The all-null row at the end stops the scan of the table and must stay last.
TalMethodDef math_methods[] = {
    MATH_UNARY(acos, U_ACOS, "The arc cosine of x, in radians from 0 to pi."),
    MATH_UNARY(acosh, U_ACOSH, "The inverse hyperbolic cosine of x."),
    MATH_UNARY(asin, U_ASIN, "The arc sine of x, in radians from -pi/2 to pi/2."),
    MATH_UNARY(asinh, U_ASINH, "The inverse hyperbolic sine of x."),
    MATH_UNARY(atan, U_ATAN, "The arc tangent of x, in radians from -pi/2 to pi/2."),
    MATH_FAST(atan2, math_atan2, "($module, y, x, /)",
              "The angle of the point (x, y) from the positive x axis, in radians.\n\n"
              "The signs of both arguments choose the quadrant."),
    MATH_UNARY(atanh, U_ATANH, "The inverse hyperbolic tangent of x."),
    MATH_UNARY(cbrt, U_CBRT, "The cube root of x."),
    {"ceil", (TalCFunction)math_ceil, METH_O,
     MATH_DOC_X(ceil, "The least integer not below x, through x.__ceil__() when it exists.")},
    MATH_FAST(copysign, math_copysign, "($module, x, y, /)",
              "The magnitude of x with the sign of y (signed zeros included)."),
    MATH_UNARY(cos, U_COS, "The cosine of x radians."),
    MATH_UNARY(cosh, U_COSH, "The hyperbolic cosine of x."),
    {"degrees", (TalCFunction)math_degrees, METH_O, MATH_DOC_X(degrees, "x radians in degrees.")},
    MATH_FAST(dist, math_dist, "($module, p, q, /)",
              "The Euclidean distance between the points p and q.\n\n"
              "Both are sequences of coordinates of the same length."),
    MATH_UNARY(erf, U_ERF, "The error function at x."),
    MATH_UNARY(erfc, U_ERFC, "The complementary error function at x (1 - erf(x), without the loss of digits)."),
    MATH_UNARY(exp, U_EXP, "e to the power x."),
    MATH_UNARY(exp2, U_EXP2, "2 to the power x."),
    MATH_UNARY(expm1, U_EXPM1, "exp(x) - 1, accurate also for x near zero."),
    MATH_UNARY(fabs, U_FABS, "The absolute value of x, as a float."),
    {"factorial", (TalCFunction)math_factorial, METH_O,
     "factorial($module, n, /)\n--\n\nThe product 1 * 2 * ... * n of a non-negative integer n."},
    {"floor", (TalCFunction)math_floor, METH_O,
     MATH_DOC_X(floor, "The greatest integer not above x, through x.__floor__() when it exists.")},
    MATH_FAST(fma, math_fma, "($module, x, y, z, /)", "x * y + z with a single rounding."),
    MATH_FAST(fmod, math_fmod, "($module, x, y, /)",
              "The remainder of x / y with the sign of x (the C library's fmod; x % y may differ)."),
    {"frexp", (TalCFunction)math_frexp, METH_O,
     MATH_DOC_X(frexp, "The pair (m, e) with x == m * 2**e and 0.5 <= abs(m) < 1 (m and e are 0 for 0).")},
    {"fsum", (TalCFunction)math_fsum, METH_O,
     "fsum($module, seq, /)\n--\n\nThe sum of the floats of seq, rounded once from the exact sum."},
    {"gamma", (TalCFunction)math_gamma, METH_O, MATH_DOC_X(gamma, "The gamma function at x.")},
    MATH_FAST(gcd, math_gcd, "($module, /, *integers)",
              "The greatest common divisor of the integers (0 for none)."),
    MATH_FAST(hypot, math_hypot, "($module, /, *coordinates)",
              "The Euclidean norm of the coordinates: the distance of the point from the origin."),
    MATH_FAST_KW(isclose, math_isclose, "($module, /, a, b, *, rel_tol=1e-09, abs_tol=0.0)",
                 "True when a and b differ by at most rel_tol times the larger magnitude,\n"
                 "or by at most abs_tol. NaN is close to nothing; an infinity only to itself."),
    {"isfinite", (TalCFunction)math_isfinite, METH_O,
     MATH_DOC_X(isfinite, "True unless x is an infinity or a NaN.")},
    {"isinf", (TalCFunction)math_isinf, METH_O, MATH_DOC_X(isinf, "True when x is an infinity of either sign.")},
    {"isnan", (TalCFunction)math_isnan, METH_O, MATH_DOC_X(isnan, "True when x is a NaN.")},
    {"isqrt", (TalCFunction)math_isqrt, METH_O,
     "isqrt($module, n, /)\n--\n\nThe greatest integer whose square is not above the non-negative integer n."},
    MATH_FAST(lcm, math_lcm, "($module, /, *integers)", "The least common multiple of the integers (1 for none)."),
    MATH_FAST(ldexp, math_ldexp, "($module, x, i, /)", "x * 2**i, the inverse of frexp()."),
    {"lgamma", (TalCFunction)math_lgamma, METH_O,
     MATH_DOC_X(lgamma, "The natural logarithm of the absolute value of gamma(x).")},
    {"log", _TalCFunction_CAST(math_log), METH_FASTCALL,
     "log(x, [base=math.e])\nThe logarithm of x to the base (natural when no base is given).\n\n"
     "Integers of any size are accepted."},
    MATH_UNARY(log1p, U_LOG1P, "log(1 + x), accurate also for x near zero."),
    {"log10", (TalCFunction)math_log10, METH_O, MATH_DOC_X(log10, "The base-10 logarithm of x.")},
    {"log2", (TalCFunction)math_log2, METH_O, MATH_DOC_X(log2, "The base-2 logarithm of x.")},
    {"modf", (TalCFunction)math_modf, METH_O,
     MATH_DOC_X(modf, "The pair (fractional part, integral part) of x, both floats with the sign of x.")},
    MATH_FAST(pow, math_pow, "($module, x, y, /)", "x to the power y, as floats."),
    {"radians", (TalCFunction)math_radians, METH_O, MATH_DOC_X(radians, "x degrees in radians.")},
    MATH_FAST(remainder, math_remainder, "($module, x, y, /)",
              "x - n*y for the integer n nearest to x/y (the even one on a tie); always exact."),
    MATH_UNARY(sin, U_SIN, "The sine of x radians."),
    MATH_UNARY(sinh, U_SINH, "The hyperbolic sine of x."),
    MATH_UNARY(sqrt, U_SQRT, "The square root of x."),
    MATH_UNARY(tan, U_TAN, "The tangent of x radians."),
    MATH_UNARY(tanh, U_TANH, "The hyperbolic tangent of x."),
    MATH_FAST(sumprod, math_sumprod, "($module, p, q, /)",
              "The sum of the products of the items of p and q, taken in pairs.\n\n"
              "Both must have the same length; floats are summed in extended precision."),
    {"trunc", (TalCFunction)math_trunc, METH_O,
     MATH_DOC_X(trunc, "x rounded toward zero to an integer, through x.__trunc__() for other than floats.")},
    MATH_FAST_KW(prod, math_prod, "($module, iterable, /, *, start=1)",
                 "start times every item of the iterable (start for an empty one)."),
    MATH_FAST(perm, math_perm, "($module, n, k=None, /)",
              "The number of ordered choices of k out of n items: n! / (n - k)!, 0 when k > n.\n\n"
              "Without k (or with None) it is n!."),
    MATH_FAST(comb, math_comb, "($module, n, k, /)",
              "The number of unordered choices of k out of n items: n! / (k! * (n - k)!), 0 when k > n."),
    MATH_FAST_KW(nextafter, math_nextafter, "($module, x, y, /, *, steps=None)",
                 "The float steps representable values after x in the direction of y\n"
                 "(one step by default; the walk stops at y)."),
    {"ulp", (TalCFunction)math_ulp, METH_O, MATH_DOC_X(ulp, "The gap between abs(x) and the next larger float.")},
    {nullptr, nullptr, 0, nullptr},
};

#undef MATH_DOC_X
#undef MATH_UNARY
#undef MATH_FAST
#undef MATH_FAST_KW

// The functions reach the module through the method table in math_module, so only the float
// constants are added here. The first failure returns -1 with the exception set.
int math_exec(TalObject *module) {
    struct Constant {
        const char *name;
        double value;
    };
    const Constant constants[] = {
        {"pi", kMathPi}, {"e", kMathE}, {"tau", kMathTau}, {"inf", kMathInf}, {"nan", kMathNan},
    };
    for (const Constant &c : constants) {
        if (TalModule_Add(module, c.name, TalFloat_FromDouble(c.value)) < 0) return -1;
    }
    return 0;
}

TalModuleDef_Slot math_slots[] = {
    {Tal_mod_exec, (void *)math_exec},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The state size is 0 and the three state callbacks are null because the module keeps nothing per
// module object.
TalModuleDef math_module = {
    TalModuleDef_HEAD_INIT,
    "math",
    "This module provides access to the mathematical functions\ndefined by the C standard.",
    0,
    math_methods,
    math_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Only the definition is returned here; the import system creates the module object from it and
// then runs math_exec through the slots.
extern "C" TalObject *TalInit_math(void) { return TalModuleDef_Init(&math_module); }
