/* The complex type and the complex arithmetic routines (_Tal_c_* and the
   mixed real/complex _Tal_cr_* and _Tal_rc_* forms, which report EDOM for
   a division by zero and ERANGE on overflow through errno). Part of
   libtalvo3.14. */
#include "Tal.h"
#include "internal/floatobject.h"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

/* ---- arithmetic routines ------------------------------------------------ */

static const Tal_complex c_one = {1.0, 0.0};

Tal_complex _Tal_c_sum(Tal_complex a, Tal_complex b) { return {a.real + b.real, a.imag + b.imag}; }

// The real operand has no imaginary part at all, so a.imag passes through untouched. Adding a zero
// instead would turn an imaginary part of -0.0 into +0.0.
Tal_complex _Tal_cr_sum(Tal_complex a, double b) { return {a.real + b, a.imag}; }

Tal_complex _Tal_c_diff(Tal_complex a, Tal_complex b) { return {a.real - b.real, a.imag - b.imag}; }

Tal_complex _Tal_cr_diff(Tal_complex a, double b) { return {a.real - b, a.imag}; }

Tal_complex _Tal_rc_diff(double a, Tal_complex b) { return {a - b.real, -b.imag}; }

Tal_complex _Tal_c_neg(Tal_complex a) { return {-a.real, -a.imag}; }

namespace {

/* When a product or quotient came out as NaN + NaN*j although an operand
   was infinite (or, for a quotient, the divisor zero or infinite), the
   infinities are recovered as the usual complex arithmetic rules say. */
double c_box(double x) { return std::copysign(std::isinf(x) ? 1.0 : 0.0, x); }

// A NaN becomes a zero that keeps its sign bit, so it drops out of the recovery sums instead of
// turning them into NaN again. Other values pass unchanged.
double c_nan_to_zero(double x) { return std::isnan(x) ? std::copysign(0.0, x) : x; }

// Recomputes a product whose parts both came out NaN. Infinite operands are first boxed to parts
// of 1 or 0 with their signs, so the sums stay finite and give a direction, which HUGE_VAL then
// scales up. If no case below applies, r is handed back as it came.
Tal_complex c_recover_prod(Tal_complex a, Tal_complex b, Tal_complex r) {
    double ar = a.real, ai = a.imag, br = b.real, bi = b.imag;
    bool recalc = false;
    // For a = inf + nan*j and b = 1 + 0j this gives a = 1 + 0j in size, so the real part becomes
    // HUGE_VAL * 1 = inf. The imaginary part is HUGE_VAL * 0, still NaN, but the result now counts
    // as infinite.
    if (std::isinf(ar) || std::isinf(ai)) {
        ar = c_box(ar);
        ai = c_box(ai);
        br = c_nan_to_zero(br);
        bi = c_nan_to_zero(bi);
        recalc = true;
    }
    // Not an else branch: when both operands are infinite, both get boxed. The first block leaves
    // an infinite part of b alone, since it replaces just NaNs there.
    if (std::isinf(br) || std::isinf(bi)) {
        br = c_box(br);
        bi = c_box(bi);
        ar = c_nan_to_zero(ar);
        ai = c_nan_to_zero(ai);
        recalc = true;
    }
    // Reached with no infinite operand. The test uses the original a and b, because the question
    // is whether one of the four partial products overflowed; NaN parts are then zeroed so that
    // the infinity survives.
    if (!recalc && (std::isinf(a.real * b.real) || std::isinf(a.imag * b.imag) || std::isinf(a.real * b.imag) ||
                    std::isinf(a.imag * b.real))) {
        /* an intermediate product overflowed */
        ar = c_nan_to_zero(ar);
        ai = c_nan_to_zero(ai);
        br = c_nan_to_zero(br);
        bi = c_nan_to_zero(bi);
        recalc = true;
    }
    if (recalc) {
        // Both parts must be built from the adjusted copies ar, ai, br and bi; the parameters a
        // and b still hold the original NaNs and infinities.
        r.real = HUGE_VAL * (ar * br - ai * bi);
        r.imag = HUGE_VAL * (ar * bi + ai * br);
    }
    return r;
}

}  // namespace

// Uses the plain four-product formula and pays for recovery just when both parts are NaN. A single
// NaN beside an infinite part already reads as an infinity, so it is left as it is.
Tal_complex _Tal_c_prod(Tal_complex a, Tal_complex b) {
    Tal_complex r = {a.real * b.real - a.imag * b.imag, a.real * b.imag + a.imag * b.real};
    if (std::isnan(r.real) && std::isnan(r.imag)) {
        r = c_recover_prod(a, b, r);
    }
    return r;
}

// Scales each part separately rather than widening b to b + 0j. With a = inf + 1j and b = 2 the
// widened form would compute inf * 0 and make the imaginary part NaN; here the result is inf + 2j.
Tal_complex _Tal_cr_prod(Tal_complex a, double b) { return {a.real * b, a.imag * b}; }

// For (1+2j) / (3+4j) the imaginary part of b is larger: ratio = 3/4 = 0.75, denom = 3*0.75 + 4 =
// 6.25, real = (0.75 + 2) / 6.25 = 0.44 and imag = (1.5 - 1) / 6.25 = 0.08. The routine sets errno
// on a zero divisor but does not clear it otherwise, so callers that test errno must zero it
// first.
Tal_complex _Tal_c_quot(Tal_complex a, Tal_complex b) {
    /* Divides by the larger part of b first so that nothing overflows
       needlessly. */
    Tal_complex r;
    double abs_breal = std::fabs(b.real);
    double abs_bimag = std::fabs(b.imag);
    if (abs_breal >= abs_bimag) {
        // The larger part being zero means that both are. Returning here also keeps the zero
        // divisor away from the NaN recovery below.
        if (abs_breal == 0.0) {
            errno = EDOM;
            r.real = r.imag = 0.0;
            return r;
        }
        double ratio = b.imag / b.real;
        double denom = b.real + b.imag * ratio;
        r.real = (a.real + a.imag * ratio) / denom;
        // Both comparisons are false when a part of b is NaN, which is what makes the final else
        // reachable.
        r.imag = (a.imag - a.real * ratio) / denom;
    } else if (abs_bimag >= abs_breal) {
        double ratio = b.real / b.imag;
        double denom = b.real * ratio + b.imag;
        r.real = (a.real * ratio + a.imag) / denom;
        r.imag = (a.imag * ratio - a.real) / denom;
    } else {
        /* a part of b is a NaN */
        r.real = r.imag = NAN;
    }
    if (std::isnan(r.real) && std::isnan(r.imag)) {
        // Infinite divided by finite: the boxed numerator times the conjugate of b gives the
        // direction. Dividing by the squared size of b is unnecessary, since HUGE_VAL makes the
        // result infinite anyway.
        if ((std::isinf(a.real) || std::isinf(a.imag)) && std::isfinite(b.real) && std::isfinite(b.imag)) {
            double x = c_box(a.real), y = c_box(a.imag);
            r.real = HUGE_VAL * (x * b.real + y * b.imag);
            r.imag = HUGE_VAL * (y * b.real - x * b.imag);
        } else if ((std::isinf(abs_breal) || std::isinf(abs_bimag)) && std::isfinite(a.real) &&
                   std::isfinite(a.imag)) {
            // Finite divided by infinite gives zeros that still carry signs. For 1 / (inf +
            // inf*j), x and y are 1, so the real part is 0.0 * 1 = 0.0 and the imaginary part is
            // 0.0 * -1 = -0.0.
            double x = c_box(b.real), y = c_box(b.imag);
            r.real = 0.0 * (a.real * x + a.imag * y);
            r.imag = 0.0 * (a.imag * x - a.real * y);
        }
    }
    return r;
}

// The comparison also catches b == -0.0. Like the other quotients, this returns zeros with errno
// set to EDOM and leaves raising the exception to the caller.
Tal_complex _Tal_cr_quot(Tal_complex a, double b) {
    if (b == 0.0) {
        errno = EDOM;
        return {0.0, 0.0};
    }
    return {a.real / b, a.imag / b};
}

// The same scaling as _Tal_c_quot with the terms for the missing imaginary part of a left out. For
// 1 / (1+2j): ratio = 0.5, denom = 2.5, giving 0.2 - 0.4j.
Tal_complex _Tal_rc_quot(double a, Tal_complex b) {
    Tal_complex r;
    double abs_breal = std::fabs(b.real);
    double abs_bimag = std::fabs(b.imag);
    if (abs_breal >= abs_bimag) {
        if (abs_breal == 0.0) {
            errno = EDOM;
            return {0.0, 0.0};
        }
        double ratio = b.imag / b.real;
        double denom = b.real + b.imag * ratio;
        r.real = a / denom;
        r.imag = (-a * ratio) / denom;
    } else if (abs_bimag >= abs_breal) {
        double ratio = b.real / b.imag;
        double denom = b.real * ratio + b.imag;
        r.real = (a * ratio) / denom;
        r.imag = (-a) / denom;
    } else {
        r.real = r.imag = NAN;
    }
    return r;
}

// Works in polar form: the length is |a|**b.real / exp(angle * b.imag) and the phase is angle *
// b.real + b.imag * log(|a|). For 1j ** 1j the length is 1 / exp(pi/2), about 0.208, and the phase
// is 0, so the result is real.
Tal_complex _Tal_c_pow(Tal_complex a, Tal_complex b) {
    Tal_complex r;
    // Must come before the test for a zero base, so that 0 ** 0 gives 1.
    if (b.real == 0.0 && b.imag == 0.0) {
        return c_one;
    }
    if (a.real == 0.0 && a.imag == 0.0) {
        // Zero to a positive real power is plain zero. A negative or complex exponent still
        // returns zeros, but with EDOM so that the caller can raise. This branch also keeps log(0)
        // out of the code below.
        if (b.imag != 0.0 || b.real < 0.0) {
            errno = EDOM;
        }
        return {0.0, 0.0};
    }
    double vabs = std::hypot(a.real, a.imag);
    double len = std::pow(vabs, b.real);
    double at = std::atan2(a.imag, a.real);
    double phase = at * b.real;
    if (b.imag != 0.0) {
        len /= std::exp(at * b.imag);
        phase += b.imag * std::log(vabs);
    }
    r.real = len * std::cos(phase);
    r.imag = len * std::sin(phase);
    if (std::isinf(r.real) || std::isinf(r.imag)) {
        errno = ERANGE;
    }
    return r;
}

// Sets errno on each path, to 0 or ERANGE, so callers may test it without clearing it beforehand.
double _Tal_c_abs(Tal_complex z) {
    if (!std::isfinite(z.real) || !std::isfinite(z.imag)) {
        /* an infinite part wins over a NaN */
        if (std::isinf(z.real) || std::isinf(z.imag)) {
            // An infinite operand has an infinite absolute value, which is a correct answer and
            // not an overflow.
            errno = 0;
            return HUGE_VAL;
        }
        errno = 0;
        return NAN;
    }
    double result = std::hypot(z.real, z.imag);
    // Both parts are finite here, so an infinite result can come just from overflow: parts of
    // 1.5e308 each have a length of about 2.1e308, beyond the largest double.
    errno = std::isfinite(result) ? 0 : ERANGE;
    return result;
}

namespace {

/* a ** n for an integer n, by repeated squaring. */
Tal_complex c_powu(Tal_complex x, unsigned long n) {
    // p runs through x, x**2, x**4 and so on, and r collects those whose bit is set in n. For n =
    // 5 (binary 101), r becomes x, skips x**2, then becomes x * x**4. With n == 0 the result is 1.
    Tal_complex r = c_one;
    Tal_complex p = x;
    while (n != 0) {
        if (n & 1) {
            r = _Tal_c_prod(r, p);
        }
        n >>= 1;
        // Skips the squaring after the last bit, whose result nothing would use.
        if (n != 0) {
            p = _Tal_c_prod(p, p);
        }
    }
    return r;
}

// Negative powers are the reciprocal of the positive one, so a zero base with n < 0 makes
// _Tal_c_quot set EDOM. n == 0 also goes that way and gives 1 / 1. The caller keeps n within -100
// to 100, so negating it cannot overflow.
Tal_complex c_powi(Tal_complex x, long n) {
    if (n > 0) {
        return c_powu(x, (unsigned long)n);
    }
    return _Tal_c_quot(c_one, c_powu(x, (unsigned long)-n));
}

// The cast is unchecked: op must already be known to be a complex or an instance of a subclass.
inline Tal_complex complex_value(TalObject *op) { return ((TalComplexObject *)op)->cval; }

// Allocates through the type's own tp_alloc so that instances of subclasses get their full size.
// Returns a new reference, or NULL when the allocation failed.
TalObject *complex_subtype_from_c(TalTypeObject *type, Tal_complex c) {
    TalObject *op = type->tp_alloc(type, 0);
    if (op != NULL) {
        ((TalComplexObject *)op)->cval = c;
    }
    return op;
}

/* An operand of an arithmetic slot: complex, or a real (float or int). */
enum class Operand { Complex, Real, Other, Error };

// Fills *c for Complex and *r for Real, so the caller must look at the returned kind before
// reading either. Error means that an exception is set; Other means that the operand is not a
// number handled here.
Operand complex_operand(TalObject *obj, Tal_complex *c, double *r) {
    if (TalComplex_Check(obj)) {
        *c = complex_value(obj);
        return Operand::Complex;
    }
    int got = _TalFloat_ConvertReal(obj, r);
    if (got < 0) {
        return Operand::Error;
    }
    return got ? Operand::Real : Operand::Other;
}

// Declares ca_, ra_, ka_ and their b counterparts in the calling function and may return from it,
// so it belongs at the top level of a function that returns TalObject *, once per function. After
// it, each operand is known to be Complex or Real.
#define COMPLEX_OPERANDS(v, w) \
    Tal_complex ca_ = {0, 0}, cb_ = {0, 0}; \
    double ra_ = 0, rb_ = 0; \
    Operand ka_ = complex_operand((v), &ca_, &ra_); \
    if (ka_ == Operand::Error) return NULL; \
    if (ka_ == Operand::Other) Tal_RETURN_NOTIMPLEMENTED; \
    Operand kb_ = complex_operand((w), &cb_, &rb_); \
    if (kb_ == Operand::Error) return NULL; \
    if (kb_ == Operand::Other) Tal_RETURN_NOTIMPLEMENTED;

// The last branch takes v as the real and w as the complex operand. It relies on the slot being
// called with at least one complex; with two reals cb_ would be its initial zero. Addition
// commutes, so the operands can be swapped to reuse _Tal_cr_sum.
TalObject *complex_add(TalObject *v, TalObject *w) {
    COMPLEX_OPERANDS(v, w);
    Tal_complex r;
    if (ka_ == Operand::Complex && kb_ == Operand::Complex)
        r = _Tal_c_sum(ca_, cb_);
    else if (ka_ == Operand::Complex)
        r = _Tal_cr_sum(ca_, rb_);
    else
        r = _Tal_cr_sum(cb_, ra_);
    return TalComplex_FromCComplex(r);
}

// Subtraction does not commute, so a real on the left needs its own routine instead of the swap
// used by complex_add.
TalObject *complex_sub(TalObject *v, TalObject *w) {
    COMPLEX_OPERANDS(v, w);
    Tal_complex r;
    if (ka_ == Operand::Complex && kb_ == Operand::Complex)
        r = _Tal_c_diff(ca_, cb_);
    else if (ka_ == Operand::Complex)
        r = _Tal_cr_diff(ca_, rb_);
    else
        r = _Tal_rc_diff(ra_, cb_);
    return TalComplex_FromCComplex(r);
}

TalObject *complex_mul(TalObject *v, TalObject *w) {
    COMPLEX_OPERANDS(v, w);
    Tal_complex r;
    if (ka_ == Operand::Complex && kb_ == Operand::Complex)
        r = _Tal_c_prod(ca_, cb_);
    else if (ka_ == Operand::Complex)
        r = _Tal_cr_prod(ca_, rb_);
    else
        r = _Tal_cr_prod(cb_, ra_);
    return TalComplex_FromCComplex(r);
}

TalObject *complex_div(TalObject *v, TalObject *w) {
    COMPLEX_OPERANDS(v, w);
    Tal_complex r;
    // The quotient routines set errno just on failure, so a stale EDOM from earlier code would
    // otherwise be reported as a division by zero.
    errno = 0;
    if (ka_ == Operand::Complex && kb_ == Operand::Complex)
        r = _Tal_c_quot(ca_, cb_);
    else if (ka_ == Operand::Complex)
        r = _Tal_cr_quot(ca_, rb_);
    else
        r = _Tal_rc_quot(ra_, cb_);
    // EDOM is the sole error checked here: a quotient that overflows is returned with infinite
    // parts and raises nothing.
    if (errno == EDOM) {
        TalErr_SetString(TalExc_ZeroDivisionError, "complex division by zero");
        return NULL;
    }
    return TalComplex_FromCComplex(r);
}

TalObject *complex_pow(TalObject *v, TalObject *w, TalObject *z) {
    // The modulus is tested before the operands, so a three-argument call fails with ValueError
    // even if v or w is not a number.
    if (z != Tal_None) {
        TalErr_SetString(TalExc_ValueError, "complex modulo");
        return NULL;
    }
    COMPLEX_OPERANDS(v, w);
    Tal_complex base = ka_ == Operand::Complex ? ca_ : Tal_complex{ra_, 0.0};
    Tal_complex exponent = kb_ == Operand::Complex ? cb_ : Tal_complex{rb_, 0.0};
    Tal_complex r;
    errno = 0;
    // Small whole exponents are multiplied out, which avoids the rounding of the polar form:
    // (1+2j) ** 2 comes out as exactly -3+4j. A NaN fails the floor test and an infinity fails the
    // limit of 100, so the cast to long gets a value in range.
    if (exponent.imag == 0.0 && exponent.real == std::floor(exponent.real) && std::fabs(exponent.real) <= 100.0) {
        r = c_powi(base, (long)exponent.real);
    } else {
        r = _Tal_c_pow(base, exponent);
    }
    /* an infinite part is an overflow; a range error with finite parts
       was an underflow, which is no error */
    if (std::isinf(r.real) || std::isinf(r.imag)) {
        // An EDOM already set is kept, so that a division by zero is not reported as an overflow.
        if (errno == 0) {
            errno = ERANGE;
        }
    } else if (errno == ERANGE) {
        errno = 0;
    }
    if (errno == EDOM) {
        TalErr_SetString(TalExc_ZeroDivisionError, "zero to a negative or complex power");
        return NULL;
    }
    if (errno == ERANGE) {
        TalErr_SetString(TalExc_OverflowError, "complex exponentiation");
        return NULL;
    }
    return TalComplex_FromCComplex(r);
}

TalObject *complex_neg(TalObject *v) { return TalComplex_FromCComplex(_Tal_c_neg(complex_value(v))); }

// An exact complex is immutable and can return itself. An instance of a subclass is copied into a
// plain complex, which complex_dunder_complex relies on.
TalObject *complex_pos(TalObject *v) {
    if (TalComplex_CheckExact(v)) {
        return Tal_NewRef(v);
    }
    return TalComplex_FromCComplex(complex_value(v));
}

TalObject *complex_abs(TalObject *v) {
    double r = _Tal_c_abs(complex_value(v));
    if (errno == ERANGE) {
        TalErr_SetString(TalExc_OverflowError, "absolute value too large");
        return NULL;
    }
    return TalFloat_FromDouble(r);
}

// A NaN part makes the value true, since NaN != 0.0 holds; -0.0 counts as zero.
int complex_bool(TalObject *v) {
    Tal_complex c = complex_value(v);
    return c.real != 0.0 || c.imag != 0.0;
}

TalObject *complex_richcompare(TalObject *v, TalObject *w, int op) {
    // Complex numbers have no order, so <, <=, > and >= are declined here for any w.
    if (op != Tal_EQ && op != Tal_NE) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    Tal_complex a = complex_value(v);
    int equal;
    if (TalLong_Check(w)) {
        if (a.imag != 0.0) {
            equal = 0;
        } else {
            // The comparison helper can fail, so a negative result has to be caught before it is
            // used as a truth value.
            equal = _TalFloat_CompareWithInt(a.real, w, Tal_EQ);
            if (equal < 0) {
                return NULL;
            }
        }
    } else if (TalFloat_Check(w)) {
        equal = a.real == TalFloat_AS_DOUBLE(w) && a.imag == 0.0;
    } else if (TalComplex_Check(w)) {
        Tal_complex b = complex_value(w);
        equal = a.real == b.real && a.imag == b.imag;
    } else {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    // With a NaN part equal is 0 in the float and complex cases, so == gives False and != gives
    // True even for an object compared with itself.
    return TalBool_FromLong(op == Tal_EQ ? equal : !equal);
}

/* ---- repr and hash ------------------------------------------------------ */

std::string complex_part_text(double v, int flags, bool *ok) {
    // The returned buffer belongs to this function: it is copied into a std::string and then
    // freed. *ok is set to false on failure and never back to true, so one flag can cover several
    // calls.
    char *text = TalOS_double_to_string(v, 'r', 0, flags, NULL);
    if (text == NULL) {
        *ok = false;
        return std::string();
    }
    std::string s(text);
    TalMem_Free(text);
    return s;
}

TalObject *complex_repr(TalObject *v) {
    Tal_complex c = complex_value(v);
    bool ok = true;
    std::string out;
    // A real part of +0.0 is left out, giving "2j". A real part of -0.0 must be shown, or its sign
    // would be lost, hence the signbit test.
    if (c.real == 0.0 && !std::signbit(c.real)) {
        out = complex_part_text(c.imag, 0, &ok) + "j";
    } else {
        std::string re = complex_part_text(c.real, 0, &ok);
        // The forced sign joins the two parts: 1 and 2 give "1" and "+2", so "(1+2j)".
        std::string im = complex_part_text(c.imag, Tal_DTSF_SIGN, &ok);
        out = "(" + re + im + "j)";
    }
    if (!ok) {
        return NULL;
    }
    return TalUnicode_FromString(out.c_str());
}

// Numbers that compare equal must hash alike, and 3+0j equals the int 3. The real part's hash
// therefore enters unchanged, and a zero hash of the imaginary part adds nothing. The sum is
// unsigned so that it may wrap around.
Tal_hash_t complex_hash(TalObject *v) {
    Tal_complex c = complex_value(v);
    Tal_uhash_t hreal = (Tal_uhash_t)_Tal_HashDouble(v, c.real);
    if (hreal == (Tal_uhash_t)-1) {
        return -1;
    }
    Tal_uhash_t himag = (Tal_uhash_t)_Tal_HashDouble(v, c.imag);
    if (himag == (Tal_uhash_t)-1) {
        return -1;
    }
    Tal_uhash_t combined = hreal + TalHASH_IMAG * himag;
    // -1 is the error return of a hash function, so a real hash of that value is moved to -2.
    if (combined == (Tal_uhash_t)-1) {
        combined = (Tal_uhash_t)-2;
    }
    return (Tal_hash_t)combined;
}

/* ---- construction ------------------------------------------------------- */

bool complex_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

/* The text of complex(str): "[ws][(][ws]<number>[ws][)][ws]" where the
   number is real, imaginary ("...j") or both ("a+bj"); underscores may
   stand between digits. */
bool complex_parse_text(const std::string &text, Tal_complex *out) {
    const char *begin = text.data();
    const char *end = begin + text.size();
    while (begin < end && complex_is_space(*begin)) begin++;
    while (end > begin && complex_is_space(end[-1])) end--;
    // The range is not empty here, so end[-1] is readable. A lone "(" fails the test for the
    // closing parenthesis; "()" passes it but leaves nothing and is rejected below.
    if (begin < end && *begin == '(') {
        if (end[-1] != ')') return false;
        begin++;
        end--;
        while (begin < end && complex_is_space(*begin)) begin++;
        while (end > begin && complex_is_space(end[-1])) end--;
    }
    std::string cleaned;
    for (const char *p = begin; p < end; p++) {
        if (*p == '_') {
            // Both neighbours must be digits, so "1_0j" is read as 10j, while "1__0", "_1" and
            // "1_j" are rejected.
            bool digit_before = p > begin && p[-1] >= '0' && p[-1] <= '9';
            bool digit_after = p + 1 < end && p[1] >= '0' && p[1] <= '9';
            if (!digit_before || !digit_after) return false;
            continue;
        }
        cleaned.push_back(*p);
    }
    const char *p = cleaned.data();
    const char *e = p + cleaned.size();
    if (p == e) return false;
    // Both helpers check the end of the text themselves, which permits looking ahead at p + 1
    // below.
    auto is_j = [&](const char *q) { return q < e && (*q == 'j' || *q == 'J'); };
    auto is_sign = [&](const char *q) { return q < e && (*q == '+' || *q == '-'); };
    const char *stop;
    bool overflow;
    Tal_complex z = {0.0, 0.0};
    // stop == p means that no number starts here, and the else branch then accepts a bare "j" with
    // an optional sign. For "1+2j" x is 1 and stop is at the "+".
    double x = _TalFloat_ParseText(p, e, &stop, &overflow);
    if (stop != p) {
        p = stop;
        if (is_j(p)) {
            z.imag = x;
            p++;
        } else if (is_sign(p)) {
            z.real = x;
            // A sign directly followed by j stands for one unit: "1-j" gives an imaginary part of
            // -1.
            if (is_j(p + 1)) {
                z.imag = *p == '-' ? -1.0 : 1.0;
                p += 2;
            } else {
                // p is still at the sign, so the sign is read as part of the second number. That
                // number must end in j, so "1+2" is rejected.
                double y = _TalFloat_ParseText(p, e, &stop, &overflow);
                if (stop == p || !is_j(stop)) return false;
                z.imag = y;
                p = stop + 1;
            }
        } else {
            z.real = x;
        }
    } else {
        /* "j", "+j", "-j" */
        double sign = 1.0;
        if (is_sign(p)) {
            sign = *p == '-' ? -1.0 : 1.0;
            p++;
        }
        if (!is_j(p)) return false;
        z.imag = sign;
        p++;
    }
    // Anything left over, as in "1j2", makes the whole text malformed.
    if (p != e) return false;
    *out = z;
    return true;
}

TalObject *complex_from_string(TalTypeObject *type, TalObject *v) {
    std::string text;
    bool ok = true;
    if (TalUnicode_Check(v)) {
        Tal_ssize_t n = TalUnicode_GET_LENGTH(v);
        // Brings the string to ASCII for the parser: Unicode whitespace becomes a space and other
        // decimal digits become '0' to '9'. Any other non-ASCII character ends the loop with ok
        // false; the '0' pushed for it is never parsed.
        for (Tal_ssize_t i = 0; i < n && ok; i++) {
            Tal_UCS4 ch = TalUnicode_READ_CHAR(v, i);
            if (ch < 128) {
                text.push_back((char)ch);
            } else if (_TalUnicode_IsWhitespace(ch)) {
                text.push_back(' ');
            } else {
                int digit = _TalUnicode_ToDecimalDigit(ch);
                ok = digit >= 0;
                text.push_back((char)('0' + (digit < 0 ? 0 : digit)));
            }
        }
    }
    Tal_complex z;
    if (!ok || !complex_parse_text(text, &z)) {
        TalErr_SetString(TalExc_ValueError, "complex() arg is a malformed string");
        return NULL;
    }
    return complex_subtype_from_c(type, z);
}

/* Calls obj.__complex__(): 1 with *out set, 0 when there is none, -1
   error. */
int complex_try_dunder(TalObject *obj, Tal_complex *out) {
    TalObject *method = _TalFloat_LookupSpecial(obj, TALFLOAT_DUNDER_COMPLEX);
    if (method == NULL) {
        // A lookup that returns NULL without an exception means that the method does not exist,
        // which is no error.
        return TalErr_Occurred() ? -1 : 0;
    }
    TalObject *res = TalObject_CallNoArgs(method);
    Tal_DECREF(method);
    if (res == NULL) {
        return -1;
    }
    if (!TalComplex_Check(res)) {
        TalErr_Format(TalExc_TypeError, "__complex__ returned non-complex (type %.200s)", Tal_TYPE(res)->tp_name);
        Tal_DECREF(res);
        return -1;
    }
    // A warning can be turned into an exception, which shows as a negative result. The reference
    // to res must then be dropped before returning.
    if (!TalComplex_CheckExact(res) &&
        TalErr_WarnFormat(TalExc_DeprecationWarning, 1,
                          "__complex__ returned non-complex (type %.200s).  The ability to return an "
                          "instance of a strict subclass of complex is deprecated, and may be removed "
                          "in a future version of Talvo.",
                          Tal_TYPE(res)->tp_name) < 0) {
        Tal_DECREF(res);
        return -1;
    }
    *out = complex_value(res);
    // The value was copied out first, because dropping this reference may free res.
    Tal_DECREF(res);
    return 1;
}

// Checked before TalFloat_AsDouble so that an object of the wrong type gets the error message of
// complex() itself.
bool complex_has_real_slots(TalObject *obj) {
    TalNumberMethods *nb = Tal_TYPE(obj)->tp_as_number;
    return nb != NULL && (nb->nb_float != NULL || nb->nb_index != NULL);
}

TalObject *complex_new_impl(TalTypeObject *type, TalObject *r, TalObject *i) {
    if (r == NULL) {
        /* complex() or complex(imag=x): the real part is zero */
        r = TalFloat_FromDouble(0.0);
        if (r == NULL) {
            return NULL;
        }
        // Recurses once at most, since r is no longer NULL. The result does not depend on the
        // temporary afterwards, so it can be released.
        TalObject *result = complex_new_impl(type, r, i);
        Tal_DECREF(r);
        return result;
    }
    // Sharing the argument needs all three conditions: a subclass instance must become a plain
    // complex, and a call on a subclass must produce an instance of that subclass.
    if (TalComplex_CheckExact(r) && i == NULL && type == &TalComplex_Type) {
        return Tal_NewRef(r);
    }
    if (TalUnicode_Check(r)) {
        if (i != NULL) {
            TalErr_SetString(TalExc_TypeError, "complex() can't take second arg if first is a string");
            return NULL;
        }
        return complex_from_string(type, r);
    }
    if (i != NULL && TalUnicode_Check(i)) {
        TalErr_SetString(TalExc_TypeError, "complex() second arg can't be a string");
        return NULL;
    }
    Tal_complex cr = {0.0, 0.0};
    bool cr_is_complex = false;
    // __complex__ is tried before the stored value is read, so a subclass of complex that
    // overrides the method decides its own value.
    int got = complex_try_dunder(r, &cr);
    if (got < 0) {
        return NULL;
    }
    if (got > 0) {
        cr_is_complex = true;
    } else if (TalComplex_Check(r)) {
        cr = complex_value(r);
        cr_is_complex = true;
    } else if (!complex_has_real_slots(r)) {
        TalErr_Format(TalExc_TypeError, "complex() first argument must be a string or a number, not '%.200s'",
                      Tal_TYPE(r)->tp_name);
        return NULL;
    } else {
        cr.real = TalFloat_AsDouble(r);
        // -1.0 is also a valid value, so it signals failure just when an exception is set.
        if (cr.real == -1.0 && TalErr_Occurred()) {
            return NULL;
        }
    }
    if (cr_is_complex && i != NULL &&
        TalErr_WarnEx(TalExc_DeprecationWarning, "complex() argument 'real' must be a real number, not complex",
                      1) < 0) {
        return NULL;
    }
    Tal_complex ci = {0.0, 0.0};
    bool ci_is_complex = false;
    if (i != NULL) {
        // Unlike the first argument, the second is not asked for __complex__: it must be a complex
        // or offer a real conversion.
        if (TalComplex_Check(i)) {
            ci = complex_value(i);
            ci_is_complex = true;
            if (TalErr_WarnEx(TalExc_DeprecationWarning,
                              "complex() argument 'imag' must be a real number, not complex", 1) < 0) {
                return NULL;
            }
        } else if (!complex_has_real_slots(i)) {
            TalErr_Format(TalExc_TypeError, "complex() second argument must be a number, not '%.200s'",
                          Tal_TYPE(i)->tp_name);
            return NULL;
        } else {
            ci.real = TalFloat_AsDouble(i);
            if (ci.real == -1.0 && TalErr_Occurred()) {
                return NULL;
            }
        }
    }
    /* real + imag * 1j, with complex parts folded in */
    if (ci_is_complex) {
        // A complex imag contributes ci * 1j, whose imaginary part lands in the real part with its
        // sign changed. For complex(1+2j, 3+4j) the real part is 1 - 4 = -3 and the imaginary part
        // is 3 + 2 = 5.
        cr.real -= ci.imag;
    }
    if (cr_is_complex && i != NULL) {
        ci.real += cr.imag;
    }
    // Without a second argument cr.imag is used directly rather than added to zero, which keeps an
    // imaginary part of -0.0.
    return complex_subtype_from_c(type, {cr.real, i != NULL ? ci.real : cr.imag});
}

// Omitted arguments stay NULL, which complex_new_impl tells apart from an explicit zero: the
// deprecation warning for a complex real part is given just when imag was passed.
TalObject *complex_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    static const char *const kwlist[] = {"real", "imag", NULL};
    TalObject *r = NULL;
    TalObject *i = NULL;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "|OO:complex", (char *const *)kwlist, &r, &i)) {
        return NULL;
    }
    return complex_new_impl(type, r, i);
}

/* ---- methods ------------------------------------------------------------ */

TalObject *complex_conjugate(TalObject *self, TalObject *) {
    Tal_complex c = complex_value(self);
    return TalComplex_FromDoubles(c.real, -c.imag);
}

// The pair can be handed back to complex(real, imag) to rebuild the value, as copying and pickling
// do.
TalObject *complex_getnewargs(TalObject *self, TalObject *) {
    Tal_complex c = complex_value(self);
    return Tal_BuildValue("(dd)", c.real, c.imag);
}

TalObject *complex_dunder_complex(TalObject *self, TalObject *) { return complex_pos(self); }

TalObject *complex_format_method(TalObject *self, TalObject *spec) {
    if (!TalUnicode_Check(spec)) {
        TalErr_Format(TalExc_TypeError, "__format__() argument must be str, not %.200s", Tal_TYPE(spec)->tp_name);
        return NULL;
    }
    return _TalComplex_FormatSpec(self, complex_value(self), spec);
}

TalObject *complex_from_number(TalObject *cls, TalObject *number) {
    // Text and byte strings are turned away here because parsing is left to the constructor.
    if (TalUnicode_Check(number) || TalBytes_Check(number) || TalByteArray_Check(number)) {
        TalErr_Format(TalExc_TypeError, "complex() argument 'number' must be a number, not %.200s",
                      Tal_TYPE(number)->tp_name);
        return NULL;
    }
    Tal_complex c = TalComplex_AsCComplex(number);
    if (c.real == -1.0 && TalErr_Occurred()) {
        return NULL;
    }
    TalObject *result = TalComplex_FromCComplex(c);
    if (result != NULL && cls != (TalObject *)&TalComplex_Type) {
        // A subclass is built by calling it with the plain complex, so its own constructor runs.
        // If that call fails, result becomes NULL and the error is passed on.
        Tal_SETREF(result, TalObject_CallOneArg(cls, result));
    }
    return result;
}

// A complex holds two doubles and no references, so there is nothing to release but the memory.
// tp_free is taken from the object's own type because subclasses may use another one.
void complex_dealloc(TalObject *op) { Tal_TYPE(op)->tp_free(op); }

// Slots not named here are NULL. There is thus no floor division or remainder, and no conversion
// to int or float.
TalNumberMethods complex_as_number = {
    .nb_add = complex_add,
    .nb_subtract = complex_sub,
    .nb_multiply = complex_mul,
    .nb_power = complex_pow,
    .nb_negative = complex_neg,
    .nb_positive = complex_pos,
    .nb_absolute = complex_abs,
    .nb_bool = complex_bool,
    .nb_true_divide = complex_div,
};

TalMethodDef complex_methods[] = {
    {"conjugate", complex_conjugate, METH_NOARGS,
     "Return the complex conjugate of its argument. (3-4j).conjugate() == 3+4j."},
    {"__complex__", complex_dunder_complex, METH_NOARGS, "Convert this value to exact type complex."},
    {"__getnewargs__", complex_getnewargs, METH_NOARGS, NULL},
    {"__format__", complex_format_method, METH_O, "Convert to a string according to format_spec."},
    {"from_number", complex_from_number, METH_O | METH_CLASS,
     "Convert number to a complex floating-point number."},
    {NULL, NULL, 0, NULL},
};

// The attributes are read straight out of cval by offset. They are read-only because the value
// must not change once the object is hashed or shared.
TalMemberDef complex_members[] = {
    {"real", Tal_T_DOUBLE, offsetof(TalComplexObject, cval) + offsetof(Tal_complex, real), Tal_READONLY,
     "the real part of a complex number"},
    {"imag", Tal_T_DOUBLE, offsetof(TalComplexObject, cval) + offsetof(Tal_complex, imag), Tal_READONLY,
     "the imaginary part of a complex number"},
    {NULL, 0, 0, 0, NULL},
};

}  // namespace

TalTypeObject TalComplex_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "complex",
    .tp_basicsize = sizeof(TalComplexObject),
    .tp_itemsize = 0,
    .tp_dealloc = complex_dealloc,
    .tp_repr = complex_repr,
    .tp_as_number = &complex_as_number,
    .tp_hash = complex_hash,
    .tp_str = complex_repr,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | _Tal_TPFLAGS_MATCH_SELF | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_doc = "complex(real=0, imag=0)\n--\n\n"
              "Create a complex number from a string or numbers.\n\n"
              "If a string is given, parse it as a complex number.\n"
              "If a single number is given, convert it to a complex number.\n"
              "If the 'real' or 'imag' arguments are given, create a complex number\n"
              "with the specified real and imaginary components.",
    .tp_richcompare = complex_richcompare,
    .tp_methods = complex_methods,
    .tp_members = complex_members,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = complex_new,
    .tp_free = TalObject_Free,
};

// Must succeed before the type is used; a negative result means that an exception is set.
int _TalComplex_InitType(void) { return TalType_Ready(&TalComplex_Type); }

/* ---- interface ---------------------------------------------------------- */

TalObject *TalComplex_FromCComplex(Tal_complex c) {
    // Allocates directly instead of through tp_alloc, since the result is exactly TalComplex_Type.
    // The memory is uninitialised, so the header and cval both have to be set before the object is
    // returned.
    TalComplexObject *op = (TalComplexObject *)TalObject_Malloc(sizeof(TalComplexObject));
    if (op == NULL) {
        return TalErr_NoMemory();
    }
    TalObject_Init((TalObject *)op, &TalComplex_Type);
    op->cval = c;
    return (TalObject *)op;
}

TalObject *TalComplex_FromDoubles(double real, double imag) { return TalComplex_FromCComplex({real, imag}); }

// On failure the result is -1.0 + 0.0j with an exception set. That is also a valid number, so
// callers must check TalErr_Occurred() as well.
Tal_complex TalComplex_AsCComplex(TalObject *op) {
    Tal_complex error = {-1.0, 0.0};
    if (op == NULL) {
        TalErr_BadArgument();
        return error;
    }
    // An instance of a subclass gives its stored value here and its __complex__ is not called,
    // unlike in complex_new_impl.
    if (TalComplex_Check(op)) {
        return complex_value(op);
    }
    Tal_complex c;
    int got = complex_try_dunder(op, &c);
    if (got < 0) {
        return error;
    }
    if (got > 0) {
        return c;
    }
    // If this conversion fails, it returns -1.0 with the exception set, and with a zero imaginary
    // part that matches the error value above.
    c.real = TalFloat_AsDouble(op);
    c.imag = 0.0;
    return c;
}

double TalComplex_RealAsDouble(TalObject *op) {
    if (op != NULL && TalComplex_Check(op)) {
        return complex_value(op).real;
    }
    // NULL also arrives here and is reported by TalComplex_AsCComplex. The real part of its error
    // value is -1.0, so the error signal carries over unchanged.
    return TalComplex_AsCComplex(op).real;
}

double TalComplex_ImagAsDouble(TalObject *op) {
    if (op != NULL && TalComplex_Check(op)) {
        return complex_value(op).imag;
    }
    Tal_complex c = TalComplex_AsCComplex(op);
    // The error value has an imaginary part of 0.0, which would look like a success, so a failure
    // is turned into -1.0 explicitly.
    if (c.real == -1.0 && TalErr_Occurred()) {
        return -1.0;
    }
    return c.imag;
}
