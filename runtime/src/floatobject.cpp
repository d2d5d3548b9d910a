/* The float type: construction and conversion, repr, hashing consistent
   with ints, exact comparison with ints, the number protocol and the
   methods of float objects. Part of libtalvo3.14; the text conversions are
   in dtoa.cpp, IEEE packing in float_pack.cpp and __format__ in
   float_format.cpp. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/floatobject.h"
#include "internal/freelist.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

namespace {

/* Texts of the names, in the order of _TalFloatNameId. */
const char *const float_name_texts[TALFLOAT_NAME_COUNT] = {
    "__format__",
    "__complex__",
    "__length_hint__",
    "__instancecheck__",
    "__subclasscheck__",
    "__bases__",
    "__class__",
    "__class_getitem__",
    "fileno",
    "send",
    "keys",
    "values",
    "items",
};

// Interned name objects, indexed by _TalFloatNameId. Static storage starts them out null, and null
// means not created yet; _TalFloat_Name fills an entry on first use and the array keeps that
// reference.
TalObject *float_names[TALFLOAT_NAME_COUNT];

// Does no type check of its own, so callers must already know that op is a float or an instance of
// a float subclass.
inline double float_value(TalObject *op) { return TalFloat_AS_DOUBLE(op); }

/* Reads a binary operand: 1 with *out set, 0 for NotImplemented, -1 error. */
int float_operand(TalObject *obj, double *out) {
    // Subclasses of float are accepted too, and their stored value is read directly, without
    // calling an overridden __float__.
    if (TalFloat_Check(obj)) {
        *out = float_value(obj);
        return 1;
    }
    if (TalLong_Check(obj)) {
        *out = TalLong_AsDouble(obj);
        // -1.0 is also the honest result for the int -1, so the error indicator has to be
        // consulted as well. An int with no double value fails here and the arithmetic slot
        // reports that error.
        if (*out == -1.0 && TalErr_Occurred()) {
            return -1;
        }
        return 1;
    }
    // No exception is set on this path. FLOAT_OPERANDS turns the 0 into NotImplemented, which lets
    // the other operand's type try the operation.
    return 0;
}

// Declares the doubles a and b in the calling function and fills them from v and w. It can return
// from that function: NULL after an error, or a new reference to NotImplemented for a foreign
// type. Use it before anything is acquired that would need releasing. Since w is read after v, a
// failing v decides the outcome alone.
#define FLOAT_OPERANDS(v, w, a, b) \
    double a, b; \
    { \
        int ra_ = float_operand((v), &a); \
        if (ra_ <= 0) return ra_ < 0 ? NULL : Tal_NewRef(Tal_NotImplemented); \
        int rb_ = float_operand((w), &b); \
        if (rb_ <= 0) return rb_ < 0 ? NULL : Tal_NewRef(Tal_NotImplemented); \
    }

/* ---- conversion helpers ------------------------------------------------ */

/* Checks the result of __float__: an exact float, or a float subclass with
   a DeprecationWarning (converted to an exact float). */
TalObject *float_check_dunder_result(TalObject *obj, TalObject *res) {
    // Takes over the reference to res: it is either handed back here or released below. A NULL
    // from a failed __float__ passes straight through with its exception still set.
    if (res == NULL || TalFloat_CheckExact(res)) {
        return res;
    }
    if (!TalFloat_Check(res)) {
        TalErr_Format(TalExc_TypeError, "%.50s.__float__ returned non-float (type %.50s)", Tal_TYPE(obj)->tp_name,
                      Tal_TYPE(res)->tp_name);
        // Released after the message is built, because the message reads the type name through
        // res.
        Tal_DECREF(res);
        return NULL;
    }
    // A negative result means the warning was turned into an exception, so the conversion fails
    // instead of going on.
    if (TalErr_WarnFormat(TalExc_DeprecationWarning, 1,
                          "%.50s.__float__ returned non-float (type %.50s).  The ability to return an "
                          "instance of a strict subclass of float is deprecated, and may be removed "
                          "in a future version of Talvo.",
                          Tal_TYPE(obj)->tp_name, Tal_TYPE(res)->tp_name) < 0) {
        Tal_DECREF(res);
        return NULL;
    }
    // The value is copied out before res is released; the caller then gets an exact float and the
    // subclass instance is dropped.
    double v = float_value(res);
    Tal_DECREF(res);
    return TalFloat_FromDouble(v);
}

// A fixed ASCII set that does not depend on the locale. Other whitespace in a str has been turned
// into ' ' by float_ascii_text before it gets here.
bool float_is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

/* Parses a number text of float(): surrounding whitespace, underscores
   between digits; the whole text must be a number. */
bool float_parse_number_text(const char *s, size_t len, double *out) {
    const char *begin = s;
    const char *end = s + len;
    while (begin < end && float_is_space((unsigned char)*begin)) {
        begin++;
    }
    while (end > begin && float_is_space((unsigned char)end[-1])) {
        end--;
    }
    // Declared outside the if below because begin and end may point into it until parsing is done.
    std::string cleaned;
    // Texts without an underscore are parsed in place and need no copy.
    if (memchr(begin, '_', (size_t)(end - begin)) != NULL) {
        for (const char *p = begin; p < end; p++) {
            if (*p == '_') {
                // Both neighbours must be ASCII digits, so "1_000.5" becomes "1000.5" while "_1",
                // "1__0", "1_.5" and "1_e5" are rejected.
                bool digit_before = p > begin && p[-1] >= '0' && p[-1] <= '9';
                bool digit_after = p + 1 < end && p[1] >= '0' && p[1] <= '9';
                if (!digit_before || !digit_after) {
                    return false;
                }
                continue;
            }
            cleaned.push_back(*p);
        }
        begin = cleaned.data();
        end = begin + cleaned.size();
    }
    // An empty or all-whitespace text ends up here and is refused before the parser sees it.
    if (begin == end) {
        return false;
    }
    const char *stop;
    bool overflow;
    double v = _TalFloat_ParseText(begin, end, &stop, &overflow);
    // Leftover characters make the whole text invalid, for example the "x" in "1.5x" or a space
    // between two digits. A NUL byte inside the text is caught the same way, as the length and not
    // a terminator marks the end.
    if (stop != end) {
        return false;
    }
    *out = v;
    return true;
}

/* The characters of a str made ASCII for number parsing: other whitespace
   becomes ' ' and other decimal digits their ASCII digit. false when a
   character has no ASCII meaning. */
bool float_ascii_text(TalObject *str, std::string &out) {
    Tal_ssize_t n = TalUnicode_GET_LENGTH(str);
    int kind = TalUnicode_KIND(str);
    const void *data = TalUnicode_DATA(str);
    out.reserve((size_t)n);
    for (Tal_ssize_t i = 0; i < n; i++) {
        Tal_UCS4 ch = TalUnicode_READ(kind, data, i);
        // ASCII characters pass unchanged, valid or not; judging them is left to
        // float_parse_number_text.
        if (ch < 128) {
            out.push_back((char)ch);
        } else if (_TalUnicode_IsWhitespace(ch)) {
            out.push_back(' ');
        } else {
            int digit = _TalUnicode_ToDecimalDigit(ch);
            if (digit < 0) {
                // No exception is set here; TalFloat_FromString raises the ValueError for this and
                // for a failed parse alike.
                return false;
            }
            out.push_back((char)('0' + digit));
        }
    }
    return true;
}

/* ---- repr and hash ------------------------------------------------------ */

TalObject *float_repr(TalObject *self) {
    // Tal_DTSF_ADD_DOT_0 gives integral values a trailing ".0", so that 3.0 does not print like
    // the int 3. The text is heap memory that must be released once the str has been made.
    char *text = TalOS_double_to_string(float_value(self), 'r', 0, Tal_DTSF_ADD_DOT_0, NULL);
    if (text == NULL) {
        return NULL;
    }
    TalObject *result = TalUnicode_FromString(text);
    TalMem_Free(text);
    return result;
}

// The object itself is passed along because the hash of a NaN is taken from its address and not
// from its value.
Tal_hash_t float_hash(TalObject *self) { return _Tal_HashDouble(self, float_value(self)); }

/* ---- comparison --------------------------------------------------------- */

int float_compare_result(int c, int op) {
    switch (op) {
    case Tal_LT:
        return c < 0;
    case Tal_LE:
        return c <= 0;
    case Tal_EQ:
        return c == 0;
    case Tal_NE:
        return c != 0;
    case Tal_GT:
        return c > 0;
    default:
        return c >= 0;
    }
}

// Compares with the C operators directly so that NaN behaves as IEEE 754 asks: != is true and the
// other five are false. A three-way result could not carry that.
int float_compare_doubles(double a, double b, int op) {
    switch (op) {
    case Tal_LT:
        return a < b;
    case Tal_LE:
        return a <= b;
    case Tal_EQ:
        return a == b;
    case Tal_NE:
        return a != b;
    case Tal_GT:
        return a > b;
    default:
        return a >= b;
    }
}

TalObject *float_richcompare(TalObject *self, TalObject *other, int op) {
    int r;
    if (TalFloat_Check(other)) {
        r = float_compare_doubles(float_value(self), float_value(other), op);
    } else if (TalLong_Check(other)) {
        // The int is not simply converted to double, because that would round it: 2**53 + 1 would
        // then compare equal to 2.0**53. A result of -1 means an exception is set.
        r = _TalFloat_CompareWithInt(float_value(self), other, op);
        if (r < 0) {
            return NULL;
        }
    } else {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    return TalBool_FromLong(r);
}

/* ---- arithmetic --------------------------------------------------------- */

TalObject *float_add(TalObject *v, TalObject *w) {
    FLOAT_OPERANDS(v, w, a, b);
    return TalFloat_FromDouble(a + b);
}

TalObject *float_sub(TalObject *v, TalObject *w) {
    FLOAT_OPERANDS(v, w, a, b);
    return TalFloat_FromDouble(a - b);
}

TalObject *float_mul(TalObject *v, TalObject *w) {
    FLOAT_OPERANDS(v, w, a, b);
    return TalFloat_FromDouble(a * b);
}

TalObject *float_div(TalObject *v, TalObject *w) {
    FLOAT_OPERANDS(v, w, a, b);
    // Matches -0.0 as well. The test comes after both operands are read, so a foreign right
    // operand yields NotImplemented before any division error.
    if (b == 0.0) {
        TalErr_SetString(TalExc_ZeroDivisionError, "float division by zero");
        return NULL;
    }
    return TalFloat_FromDouble(a / b);
}

/* Remainder with the sign of the divisor, and the matching floored
   quotient; b is not zero. */
void float_floor_divmod(double a, double b, double *floordiv, double *mod) {
    // fmod is exact and takes the sign of a, so a - m is close to a multiple of b and div is an
    // integer apart from rounding.
    double m = std::fmod(a, b);
    double div = (a - m) / b;
    if (m != 0.0) {
        // Moves from truncated to floored division when the signs of m and b differ. For a = -7, b
        // = 2: m = -1 and div = -3 become m = 1 and div = -4, and -4 * 2 + 1 is -7 again.
        if ((b < 0) != (m < 0)) {
            m += b;
            div -= 1.0;
        }
    } else {
        // A zero remainder takes the sign of the divisor, so 4.0 % -2.0 is -0.0.
        m = std::copysign(0.0, b);
    }
    double fd;
    if (div != 0.0) {
        fd = std::floor(div);
        // The division may have rounded to just below the intended integer. With div =
        // 2.9999999999999996, floor gives 2, the gap exceeds one half, and the quotient is put
        // back to 3.
        if (div - fd > 0.5) {
            fd += 1.0;
        }
    } else {
        // A zero quotient takes the sign of the true quotient: 0.0 // -3.0 gives -0.0.
        fd = std::copysign(0.0, a / b);
    }
    *floordiv = fd;
    *mod = m;
}

TalObject *float_rem(TalObject *v, TalObject *w) {
    FLOAT_OPERANDS(v, w, a, b);
    if (b == 0.0) {
        TalErr_SetString(TalExc_ZeroDivisionError, "float modulo by zero");
        return NULL;
    }
    double fd, m;
    float_floor_divmod(a, b, &fd, &m);
    return TalFloat_FromDouble(m);
}

TalObject *float_floor_div(TalObject *v, TalObject *w) {
    FLOAT_OPERANDS(v, w, a, b);
    if (b == 0.0) {
        TalErr_SetString(TalExc_ZeroDivisionError, "float floor division by zero");
        return NULL;
    }
    double fd, m;
    float_floor_divmod(a, b, &fd, &m);
    return TalFloat_FromDouble(fd);
}

TalObject *float_divmod(TalObject *v, TalObject *w) {
    FLOAT_OPERANDS(v, w, a, b);
    if (b == 0.0) {
        TalErr_SetString(TalExc_ZeroDivisionError, "float divmod()");
        return NULL;
    }
    double fd, m;
    float_floor_divmod(a, b, &fd, &m);
    TalObject *q = TalFloat_FromDouble(fd);
    TalObject *r = TalFloat_FromDouble(m);
    // If either float could not be made, the tuple is skipped and NULL is returned with that error
    // set. The local references to q and r are dropped in both cases.
    TalObject *result = (q && r) ? TalTuple_Pack(2, q, r) : NULL;
    Tal_XDECREF(q);
    Tal_XDECREF(r);
    return result;
}

// Non-integers give a fractional remainder and infinities give NaN, so both answer false. Doubles
// from 2**53 upwards are even integers and answer false too.
bool float_is_odd_integer(double x) { return std::fmod(std::fabs(x), 2.0) == 1.0; }

TalObject *float_pow(TalObject *v, TalObject *w, TalObject *z) {
    // The slot receives None when pow() is called with two arguments, so anything else is a real
    // modulus.
    if (z != Tal_None) {
        TalErr_SetString(TalExc_TypeError, "pow() 3rd argument not allowed unless all arguments are integers");
        return NULL;
    }
    FLOAT_OPERANDS(v, w, base, exponent);

    // The special cases are settled by hand in a fixed order, so the results do not hang on the C
    // library. A zero exponent must come first, since even NaN ** 0.0 is 1.0.
    if (exponent == 0.0) {
        return TalFloat_FromDouble(1.0);
    }
    if (std::isnan(base)) {
        return TalFloat_FromDouble(base);
    }
    if (std::isnan(exponent)) {
        // 1.0 ** NaN is 1.0; with another base the NaN exponent is passed on.
        return TalFloat_FromDouble(base == 1.0 ? 1.0 : exponent);
    }
    if (std::isinf(exponent)) {
        // The sign of the base plays no part with an infinite exponent, so -1.0 ** inf is 1.0 as
        // well.
        double a = std::fabs(base);
        if (a == 1.0) {
            return TalFloat_FromDouble(1.0);
        }
        // The result is infinite when the magnitude grows: a > 1 with +inf, or a < 1 with -inf. So
        // 0.5 ** -inf is inf and 0.5 ** inf is 0.0.
        return TalFloat_FromDouble((exponent > 0) == (a > 1.0) ? HUGE_VAL : 0.0);
    }
    if (std::isinf(base)) {
        // The sign of an infinite base survives for odd integer exponents: (-inf) ** 3 is -inf,
        // (-inf) ** 2 is inf and (-inf) ** -3 is -0.0.
        bool odd = float_is_odd_integer(exponent);
        if (exponent > 0) {
            return TalFloat_FromDouble(odd ? base : std::fabs(base));
        }
        return TalFloat_FromDouble(odd ? std::copysign(0.0, base) : 0.0);
    }
    if (base == 0.0) {
        if (exponent < 0.0) {
            TalErr_SetString(TalExc_ZeroDivisionError, "0.0 cannot be raised to a negative power");
            return NULL;
        }
        // Odd powers keep the sign of zero, so -0.0 ** 3.0 is -0.0 while -0.0 ** 2.0 is 0.0.
        return TalFloat_FromDouble(float_is_odd_integer(exponent) ? base : 0.0);
    }
    bool negate = false;
    if (base < 0.0) {
        // Both operands are finite from here on and base is not zero, so comparing with floor() is
        // a plain test for a fractional exponent.
        if (exponent != std::floor(exponent)) {
            /* A negative number to a fractional power is complex. */
            return TalComplex_Type.tp_as_number->nb_power(v, w, z);
        }
        // The power is taken of the magnitude and the sign is put back afterwards. For (-2.0) **
        // 3.0, 3 is odd, so 2.0 ** 3.0 = 8.0 is negated to -8.0.
        negate = float_is_odd_integer(exponent);
        base = -base;
    }
    // Also serves a base of -1.0, whose magnitude is 1.0 by now and whose sign is in negate. No
    // exponent, however large, can overflow here.
    if (base == 1.0) {
        return TalFloat_FromDouble(negate ? -1.0 : 1.0);
    }
    // pow() sets errno on failure but does not clear it on success, so a value left by an earlier
    // call would look like an error.
    errno = 0;
    double r = std::pow(base, exponent);
    // With finite operands and a nonzero base an infinite result can only be overflow. It is
    // recorded here even if the library left errno alone.
    if (std::isinf(r)) {
        errno = ERANGE;
    } else if (errno == ERANGE && std::fabs(r) < 1.0) {
        errno = 0; /* underflow to zero is not an error */
    }
    if (negate) {
        r = -r;
    }
    if (errno != 0) {
        // ERANGE at this point means overflow, as the underflow case was cleared above; another
        // errno value becomes a ValueError.
        TalErr_SetFromErrno(errno == ERANGE ? TalExc_OverflowError : TalExc_ValueError);
        return NULL;
    }
    return TalFloat_FromDouble(r);
}

TalObject *float_neg(TalObject *v) { return TalFloat_FromDouble(-float_value(v)); }

// An exact float is returned as itself with a new reference, so x.real is x. A subclass instance
// is reduced to a plain float. Unary plus, float conversion, conjugate() and the real attribute
// share this.
TalObject *float_exact(TalObject *v) {
    if (TalFloat_CheckExact(v)) {
        return Tal_NewRef(v);
    }
    return TalFloat_FromDouble(float_value(v));
}

TalObject *float_abs(TalObject *v) { return TalFloat_FromDouble(std::fabs(float_value(v))); }

// NaN compares unequal to zero and so counts as true; -0.0 is false like 0.0.
int float_bool(TalObject *v) { return float_value(v) != 0.0; }

TalObject *float_trunc_to_int(TalObject *v) { return TalLong_FromDouble(float_value(v)); }

/* ---- methods ------------------------------------------------------------ */

TalObject *float_is_integer(TalObject *self, TalObject *) {
    double x = float_value(self);
    // The finiteness test is needed because floor(inf) == inf would otherwise count infinity as an
    // integer.
    return TalBool_FromLong(std::isfinite(x) && std::floor(x) == x);
}

TalObject *float_conjugate(TalObject *self, TalObject *) { return float_exact(self); }

TalObject *float_trunc_method(TalObject *self, TalObject *) { return float_trunc_to_int(self); }

TalObject *float_floor_method(TalObject *self, TalObject *) {
    return TalLong_FromDouble(std::floor(float_value(self)));
}

TalObject *float_ceil_method(TalObject *self, TalObject *) {
    return TalLong_FromDouble(std::ceil(float_value(self)));
}

TalObject *float_getnewargs(TalObject *self, TalObject *) {
    // A plain float is built instead of passing self, so that the tuple for a subclass instance
    // holds a base value which __new__ can take.
    TalObject *v = TalFloat_FromDouble(float_value(self));
    if (v == NULL) {
        return NULL;
    }
    TalObject *result = TalTuple_Pack(1, v);
    Tal_DECREF(v);
    return result;
}

TalObject *float_as_integer_ratio(TalObject *self, TalObject *) {
    double x = float_value(self);
    if (std::isinf(x)) {
        TalErr_SetString(TalExc_OverflowError, "cannot convert Infinity to integer ratio");
        return NULL;
    }
    if (std::isnan(x)) {
        TalErr_SetString(TalExc_ValueError, "cannot convert NaN to integer ratio");
        return NULL;
    }
    int e = 0;
    double m = std::frexp(std::fabs(x), &e);
    // Scaling by 2**53 makes the fraction an integer without rounding, as a double has at most 53
    // significant bits. Now |x| = mantissa * 2**exponent.
    uint64_t mantissa = (uint64_t)std::ldexp(m, 53);
    int64_t exponent = (int64_t)e - 53;
    // Stripping factors of two puts the ratio in lowest terms: an odd mantissa shares no factor
    // with a power of two. For 0.75, 3 * 2**51 with exponent -53 becomes 3 with exponent -2,
    // giving 3/4. The zero test keeps the loop from running forever.
    while (mantissa != 0 && (mantissa & 1) == 0) {
        mantissa >>= 1;
        exponent++;
    }
    // Zero would otherwise keep exponent -53 and come out as 0 / 2**53 instead of 0/1.
    if (mantissa == 0) {
        exponent = 0;
    }
    // The mantissa is below 2**53, so neither the cast nor the negation can overflow.
    TalObject *numerator = TalLong_FromLongLong(x < 0 ? -(long long)mantissa : (long long)mantissa);
    if (numerator == NULL) {
        return NULL;
    }
    TalObject *denominator = TalLong_FromLong(1);
    if (denominator == NULL) {
        Tal_DECREF(numerator);
        return NULL;
    }
    // The power of two goes to one side, which keeps both numbers integers. 6.0 is 3 with exponent
    // 1, giving 6/1. A failed shift leaves NULL in the variable, which the check before the tuple
    // catches.
    if (exponent > 0) {
        Tal_SETREF(numerator, _TalLong_Lshift(numerator, exponent));
    } else if (exponent < 0) {
        Tal_SETREF(denominator, _TalLong_Lshift(denominator, -exponent));
    }
    TalObject *result = NULL;
    if (numerator != NULL && denominator != NULL) {
        result = TalTuple_Pack(2, numerator, denominator);
    }
    Tal_XDECREF(numerator);
    Tal_XDECREF(denominator);
    return result;
}

/* float.hex(): "[-]0x1.<13 hex digits>p[+-]exp"; subnormals as 0x0.... */
TalObject *float_hex(TalObject *self, TalObject *) {
    double x = float_value(self);
    if (std::isnan(x) || std::isinf(x)) {
        return float_repr(self);
    }
    const char *sign = std::signbit(x) ? "-" : "";
    // Handled apart because the general path would print thirteen zeros and exponent -1 for it.
    // signbit is used since -0.0 < 0 is false.
    if (x == 0.0) {
        return TalUnicode_FromString(std::signbit(x) ? "-0x0.0p+0" : "0x0.0p+0");
    }
    int e = 0;
    double m = std::frexp(std::fabs(x), &e); /* |x| = m * 2**e, m in [0.5, 1) */
    /* Leading digit 1 for normal values; subnormals keep exponent -1022. */
    int shift = 1 - std::max(DBL_MIN_EXP - e, 0);
    // For 10.0, frexp gives 0.625 and 4; a shift of 1 makes that 1.25 with exponent 3, printed as
    // 0x1.4000000000000p+3. For 2**-1074, e is -1073 and the shift is -51, so the fraction becomes
    // 2**-52 with exponent -1022 and leading digit 0.
    m = std::ldexp(m, shift);
    e -= shift;
    int lead = (int)m;
    m -= lead;
    char digits[16];
    // Thirteen digits of four bits cover the 52 fraction bits exactly, so nothing is left over to
    // round, and each multiplication and subtraction is exact.
    for (int i = 0; i < 13; i++) {
        m *= 16.0;
        int d = (int)m;
        digits[i] = "0123456789abcdef"[d];
        m -= d;
    }
    digits[13] = '\0';
    char text[48];
    snprintf(text, sizeof text, "%s0x%d.%sp%c%d", sign, lead, digits, e < 0 ? '-' : '+', e < 0 ? -e : e);
    return TalUnicode_FromString(text);
}

// Doubles as the digit test of float_parse_hex: -1 means the character is not a hex digit.
int float_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Value of the hex digits (no leading zeros) times 2**exp2, correctly
   rounded; false on overflow. */
bool float_from_hex_digits(const std::string &digits, long long exp2, double *out) {
    if (digits.empty()) {
        *out = 0.0;
        return true;
    }
    long long ndig = (long long)digits.size();
    // The first digit is nonzero by precondition and contributes 1 to 4 bits ('1' one, 'f' four),
    // the others four each. "18" therefore has 4 + 1 = 5 bits.
    int first = float_hex_value(digits[0]);
    int first_bits = 0;
    while ((first >> first_bits) != 0) {
        first_bits++;
    }
    long long nbits = 4 * (ndig - 1) + first_bits;
    long long top = nbits + exp2; /* value in [2**(top-1), 2**top) */
    // Rejecting clear overflow early also bounds lsb, so the later cast to int and the call of
    // ldexp stay in range.
    if (top > DBL_MAX_EXP) {
        return false;
    }
    // Exponent of the last bit the result can hold: 53 bits below the top for normal values, but
    // not under -1074, where subnormals end. Rounding once at this position avoids a second
    // rounding for subnormals.
    long long lsb = std::max(top - DBL_MANT_DIG, (long long)(DBL_MIN_EXP - DBL_MANT_DIG));
    long long drop = lsb - exp2;         /* low bits of the digits that are rounded off */
    auto bit = [&](long long i) -> int { /* bit i of the digits, from the least significant */
                                         // Positions outside the digits read as zero. This matters
                                         // for tiny values, where drop can lie far beyond nbits
                                         // and the result rounds to zero.
                                         if (i < 0 || i >= nbits) return 0;
                                         return (float_hex_value(digits[(size_t)(ndig - 1 - i / 4)]) >> (i % 4)) &
                                                1;
    };
    uint64_t mantissa = 0;
    // Collects the bits that are kept, from the top down. By the choice of lsb there are at most
    // 53 of them, so mantissa cannot overflow.
    for (long long i = nbits - 1; i >= std::max(drop, 0LL); i--) {
        mantissa = (mantissa << 1) | (uint64_t)bit(i);
    }
    if (drop < 0) {
        // There are fewer digits than precision, so zeros fill the low end. For "0x1.8p1" the
        // digits are 0x18 = 24 with exp2 -3; top is 2, lsb -51 and drop -48, so 24 << 48 times
        // 2**-51 gives 3.0.
        mantissa <<= -drop;
    } else if (drop > 0) {
        // half is the first dropped bit and sticky tells whether a lower one is set. For 2**53 +
        // 1, drop is 1 and the kept 2**52 is even, so the tie stays down at 2**53. For 2**53 + 3
        // the kept value is odd and the tie goes up to 2**53 + 4.
        int half = bit(drop - 1);
        bool sticky = false;
        for (long long i = std::min(drop - 2, nbits - 1); i >= 0 && !sticky; i--) {
            sticky = bit(i) != 0;
        }
        if (half && (sticky || (mantissa & 1))) {
            mantissa++;
        }
    }
    double value = std::ldexp((double)mantissa, (int)lsb);
    // Rounding up can carry a value just below the limit to 2**1024, which the earlier test on top
    // could not foresee.
    if (std::isinf(value)) {
        return false;
    }
    *out = value;
    return true;
}

/* Parses the text of float.fromhex; 1 ok, 0 syntax error, -1 overflow. */
int float_parse_hex(const char *s, size_t len, double *out) {
    const char *p = s;
    const char *end = s + len;
    while (p < end && float_is_space((unsigned char)*p)) p++;
    while (end > p && float_is_space((unsigned char)end[-1])) end--;
    const char *stop;
    bool overflow;
    double special;
    /* infinities and NaNs in the decimal spellings */
    {
        const char *q = p;
        // Looks past an optional sign without moving p, because the text parser reads the sign
        // itself. Neither 'i' nor 'n' is a hex digit, so no hex number is caught by this.
        if (q < end && (*q == '+' || *q == '-')) q++;
        if (q < end && (*q == 'i' || *q == 'I' || *q == 'n' || *q == 'N')) {
            special = _TalFloat_ParseText(p, end, &stop, &overflow);
            if (stop != end || stop == p) return 0;
            *out = special;
            return 1;
        }
    }
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        p++;
    }
    // The prefix is optional; "1.8p1" reads the same as "0x1.8p1".
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
    }
    std::string digits;
    long long frac_digits = 0;
    // Tracked separately from digits, which stays empty for a zero such as "0x0.0". It tells a
    // valid zero from a text with no digit, such as "0x" or ".".
    bool any_digit = false;
    for (; p < end && float_hex_value(*p) >= 0; p++) {
        any_digit = true;
        // Leading zeros are left out because float_from_hex_digits computes the bit count from a
        // nonzero first digit.
        if (!digits.empty() || *p != '0') digits.push_back(*p);
    }
    if (p < end && *p == '.') {
        p++;
        for (; p < end && float_hex_value(*p) >= 0; p++) {
            any_digit = true;
            // Counts zeros that are not stored as well, since they still move the point. "0x0.01"
            // keeps just "1" but has two fraction digits, so exp2 is -8 and the value is 1/256.
            frac_digits++;
            if (!digits.empty() || *p != '0') digits.push_back(*p);
        }
    }
    if (!any_digit) return 0;
    long long exponent = 0;
    if (p < end && (*p == 'p' || *p == 'P')) {
        p++;
        bool exp_negative = false;
        if (p < end && (*p == '+' || *p == '-')) {
            exp_negative = *p == '-';
            p++;
        }
        if (p == end || *p < '0' || *p > '9') return 0;
        for (; p < end && *p >= '0' && *p <= '9'; p++) {
            // Stops growing once 2**40 is reached, so a long run of exponent digits stays under
            // about 1.1e13 and cannot overflow. The remaining digits are still consumed, which
            // keeps the syntax check intact.
            if (exponent < (1LL << 40)) exponent = exponent * 10 + (*p - '0');
        }
        if (exp_negative) exponent = -exponent;
    }
    if (p != end) return 0;
    double value;
    // A fraction digit is worth four binary places, hence the factor 4. The sign is applied to the
    // finished value, so "-0x0p0" gives -0.0.
    if (!float_from_hex_digits(digits, exponent - 4 * frac_digits, &value)) return -1;
    *out = negative ? -value : value;
    return 1;
}

TalObject *float_fromhex(TalObject *cls, TalObject *arg) {
    if (!TalUnicode_Check(arg)) {
        TalErr_Format(TalExc_TypeError, "fromhex() argument must be str, not %.200s", Tal_TYPE(arg)->tp_name);
        return NULL;
    }
    Tal_ssize_t len;
    const char *s = TalUnicode_AsUTF8AndSize(arg, &len);
    if (s == NULL) {
        return NULL;
    }
    double value = 0.0; /* set on success; g++ -O1 cannot see that */
    int r = float_parse_hex(s, (size_t)len, &value);
    if (r == 0) {
        TalErr_SetString(TalExc_ValueError, "invalid hexadecimal floating-point string");
        return NULL;
    }
    if (r < 0) {
        TalErr_SetString(TalExc_OverflowError, "hexadecimal value too large to represent as a float");
        return NULL;
    }
    TalObject *result = TalFloat_FromDouble(value);
    // For a subclass the plain float is passed to the class, so its own constructor runs. If that
    // call fails, result becomes NULL and is returned as the error.
    if (result != NULL && cls != (TalObject *)&TalFloat_Type) {
        Tal_SETREF(result, TalObject_CallOneArg(cls, result));
    }
    return result;
}

TalObject *float_round(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    if (nargs > 1) {
        TalErr_Format(TalExc_TypeError, "__round__ expected at most 1 argument, got %zd", nargs);
        return NULL;
    }
    double x = float_value(self);
    if (nargs == 0 || args[0] == Tal_None) {
        // std::round sends ties away from zero, so exact ties are redone on x / 2. For 2.5, round
        // gives 3, the gap is 0.5, and 2 * round(1.25) is 2; 3.5 gives 2 * round(1.75) = 4.
        double r = std::round(x);
        if (std::fabs(x - r) == 0.5) {
            r = 2.0 * std::round(x / 2.0); /* ties go to the even neighbour */
        }
        return TalLong_FromDouble(r);
    }
    Tal_ssize_t ndigits = TalNumber_AsSsize_t(args[0], NULL);
    // -1 is a legal digit count, meaning rounding to tens, so the error indicator decides whether
    // the conversion failed.
    if (ndigits == -1 && TalErr_Occurred()) {
        return NULL;
    }
    return _TalFloat_RoundDigits(x, ndigits);
}

TalObject *float_format_method(TalObject *self, TalObject *spec) {
    if (!TalUnicode_Check(spec)) {
        TalErr_Format(TalExc_TypeError, "__format__() argument must be str, not %.200s", Tal_TYPE(spec)->tp_name);
        return NULL;
    }
    return _TalFloat_FormatSpec(self, float_value(self), spec);
}

TalObject *float_getformat(TalObject *, TalObject *arg) {
    if (!TalUnicode_Check(arg)) {
        TalErr_Format(TalExc_TypeError, "__getformat__() argument must be str, not %.200s",
                      Tal_TYPE(arg)->tp_name);
        return NULL;
    }
    const char *s = TalUnicode_AsUTF8(arg);
    if (s == NULL) {
        return NULL;
    }
    if (strcmp(s, "double") != 0 && strcmp(s, "float") != 0) {
        TalErr_SetString(TalExc_ValueError, "__getformat__() argument 1 must be 'double' or 'float'");
        return NULL;
    }
    // Both accepted names get the same constant text; nothing is probed at run time.
    return TalUnicode_FromString("IEEE, little-endian");
}

TalObject *float_from_number(TalObject *cls, TalObject *number) {
    if (TalUnicode_Check(number) || TalBytes_Check(number) || TalByteArray_Check(number)) {
        TalErr_Format(TalExc_TypeError, "must be real number, not %.50s", Tal_TYPE(number)->tp_name);
        return NULL;
    }
    // Unlike the float() constructor this does not parse text: the three text types are refused
    // above and the rest goes through number conversion.
    double x = TalFloat_AsDouble(number);
    if (x == -1.0 && TalErr_Occurred()) {
        return NULL;
    }
    TalObject *result = TalFloat_FromDouble(x);
    if (result != NULL && cls != (TalObject *)&TalFloat_Type) {
        Tal_SETREF(result, TalObject_CallOneArg(cls, result));
    }
    return result;
}

TalObject *float_get_real(TalObject *self, void *) { return float_exact(self); }

TalObject *float_get_imag(TalObject *, void *) { return TalFloat_FromDouble(0.0); }

/* ---- construction ------------------------------------------------------- */

TalObject *float_from_arg(TalObject *x) {
    // Takes exact str objects alone. A str subclass may define its own __float__, so it goes
    // through the general number conversion.
    if (TalUnicode_CheckExact(x)) {
        return TalFloat_FromString(x);
    }
    return TalNumber_Float(x);
}

TalObject *float_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    // An empty keyword dictionary is accepted like none at all.
    if (kwds != NULL && TalDict_Check(kwds) && TalDict_GET_SIZE(kwds) != 0) {
        TalErr_SetString(TalExc_TypeError, "float() takes no keyword arguments");
        return NULL;
    }
    Tal_ssize_t nargs = TalTuple_GET_SIZE(args);
    if (nargs > 1) {
        TalErr_Format(TalExc_TypeError, "float expected at most 1 argument, got %zd", nargs);
        return NULL;
    }
    TalObject *value = nargs == 0 ? TalFloat_FromDouble(0.0) : float_from_arg(TalTuple_GET_ITEM(args, 0));
    if (value == NULL || type == &TalFloat_Type) {
        return value;
    }
    // A subclass instance needs its own allocation, so a float is made first and its value copied
    // in. The temporary is released whether or not the allocation worked.
    TalObject *obj = type->tp_alloc(type, 0);
    if (obj != NULL) {
        ((TalFloatObject *)obj)->ob_fval = float_value(value);
    }
    Tal_DECREF(value);
    return obj;
}

void float_dealloc(TalObject *op) {
    // Subclass instances may have another size and allocator, so they go to their type's tp_free.
    // The free list thus receives blocks of exactly sizeof(TalFloatObject), which
    // TalFloat_FromDouble relies on when it reuses them.
    if (!TalFloat_CheckExact(op)) {
        Tal_TYPE(op)->tp_free(op);
    } else if (!_TalFreeList_Push(&TalInterpreterState::freelist_float, op, TAL_FREELIST_FLOAT_SIZE)) {
        TalObject_Free(op);
    }
}

// Slots not named here are null. In particular there is no nb_index, so a float does not pass as
// an integer index.
TalNumberMethods float_as_number = {
    .nb_add = float_add,
    .nb_subtract = float_sub,
    .nb_multiply = float_mul,
    .nb_remainder = float_rem,
    .nb_divmod = float_divmod,
    .nb_power = float_pow,
    .nb_negative = float_neg,
    .nb_positive = float_exact,
    .nb_absolute = float_abs,
    .nb_bool = float_bool,
    .nb_int = float_trunc_to_int,
    .nb_float = float_exact,
    .nb_floor_divide = float_floor_div,
    .nb_true_divide = float_div,
};

// Entries marked METH_CLASS receive the class as first argument, which is how fromhex and
// from_number can return subclass instances. The all-null entry ends the table.
TalMethodDef float_methods[] = {
    {"conjugate", float_conjugate, METH_NOARGS, "Return self, the complex conjugate of any float."},
    {"__trunc__", float_trunc_method, METH_NOARGS, "Return the Integral closest to x between 0 and x."},
    {"__floor__", float_floor_method, METH_NOARGS, "Return the floor as an Integral."},
    {"__ceil__", float_ceil_method, METH_NOARGS, "Return the ceiling as an Integral."},
    {"__round__", _TalCFunction_CAST(float_round), METH_FASTCALL,
     "Return the Integral closest to x, rounding half toward even.\n\n"
     "When an argument is passed, work like built-in round(x, ndigits)."},
    {"as_integer_ratio", float_as_integer_ratio, METH_NOARGS,
     "Return a pair of integers, whose ratio is exactly equal to the original float.\n\n"
     "The ratio is in lowest terms and has a positive denominator.  Raise\n"
     "OverflowError on infinities and a ValueError on NaNs."},
    {"fromhex", float_fromhex, METH_O | METH_CLASS, "Create a floating-point number from a hexadecimal string."},
    {"from_number", float_from_number, METH_O | METH_CLASS, "Convert real number to a floating-point number."},
    {"hex", float_hex, METH_NOARGS, "Return a hexadecimal representation of a floating-point number."},
    {"is_integer", float_is_integer, METH_NOARGS, "Return True if the float is an integer."},
    {"__getnewargs__", float_getnewargs, METH_NOARGS, NULL},
    {"__getformat__", float_getformat, METH_O | METH_CLASS,
     "You probably don't want to use this function.\n\n"
     "It exists mainly to be used in the test suite.\n\n"
     "This function returns whichever of 'unknown', 'IEEE, big-endian' or 'IEEE,\n"
     "little-endian' best describes the format of floating-point numbers used by the\n"
     "C type named by typestr."},
    {"__format__", float_format_method, METH_O, "Formats the float according to format_spec."},
    {NULL, NULL, 0, NULL},
};

// The null setters make both attributes read-only.
TalGetSetDef float_getset[] = {
    {"real", float_get_real, NULL, "the real part of a complex number", NULL},
    {"imag", float_get_imag, NULL, "the imaginary part of a complex number", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

/* ---- float_info --------------------------------------------------------- */

TalStructSequence_Field float_info_fields[] = {
    {"max", "DBL_MAX -- maximum representable finite float"},
    {"max_exp", "DBL_MAX_EXP -- maximum int e such that radix**(e-1) is representable"},
    {"max_10_exp", "DBL_MAX_10_EXP -- maximum int e such that 10**e is representable"},
    {"min", "DBL_MIN -- Minimum positive normalized float"},
    {"min_exp", "DBL_MIN_EXP -- minimum int e such that radix**(e-1) is a normalized float"},
    {"min_10_exp", "DBL_MIN_10_EXP -- minimum int e such that 10**e is a normalized float"},
    {"dig", "DBL_DIG -- maximum number of decimal digits that can be faithfully represented in a float"},
    {"mant_dig", "DBL_MANT_DIG -- mantissa digits"},
    {"epsilon", "DBL_EPSILON -- Difference between 1 and the next representable float"},
    {"radix", "FLT_RADIX -- radix of exponent"},
    {"rounds", "FLT_ROUNDS -- rounding mode used for arithmetic operations"},
    {NULL, NULL},
};

// The 11 must agree with the named entries of float_info_fields, and their order with the items
// array in TalFloat_GetInfo, which fills the fields by position.
TalStructSequence_Desc float_info_desc = {
    "sys.float_info",
    "A named tuple holding information about the float type. It contains low level\n"
    "information about the precision and internal representation.",
    float_info_fields,
    11,
};

// Created on the first call of TalFloat_GetInfo and then reused, so that later results share one
// type.
TalTypeObject *float_info_type = NULL;

}  // namespace

/* ---- the type ----------------------------------------------------------- */

TalTypeObject TalFloat_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "float",
    .tp_basicsize = sizeof(TalFloatObject),
    .tp_itemsize = 0,
    .tp_dealloc = float_dealloc,
    .tp_repr = float_repr,
    .tp_as_number = &float_as_number,
    .tp_hash = float_hash,
    .tp_str = float_repr,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | _Tal_TPFLAGS_MATCH_SELF | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_doc = "float(x=0, /)\n--\n\nConvert a string or number to a floating-point number, if possible.",
    .tp_richcompare = float_richcompare,
    .tp_methods = float_methods,
    .tp_getset = float_getset,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = float_new,
    .tp_free = TalObject_Free,
};

// The result is borrowed: float_names holds the reference and callers must not release it. After a
// failure the entry stays null, so a later call tries again.
TalObject *_TalFloat_Name(enum _TalFloatNameId id) {
    if (float_names[id] == NULL) {
        float_names[id] = TalUnicode_InternFromString(float_name_texts[id]);
    }
    return float_names[id];
}

int _TalFloat_OptionalAttr(TalObject *o, enum _TalFloatNameId id, TalObject **result) {
    TalObject *name = _TalFloat_Name(id);
    // The result pointer is cleared on this path too, so the caller does not find a stale value in
    // it after an error.
    if (name == NULL) {
        *result = NULL;
        return -1;
    }
    return TalObject_GetOptionalAttr(o, name, result);
}

TalObject *_TalFloat_LookupSpecial(TalObject *o, enum _TalFloatNameId id) {
    TalObject *name = _TalFloat_Name(id);
    return name == NULL ? NULL : _TalObject_LookupSpecial(o, name);
}

// Creates the names up front, which means lookups after a successful start find them ready.
// Returns -1 at the first failing step; the outcome of the complex type's setup is passed on as
// the last one.
int _TalFloat_InitTypes(void) {
    for (int id = 0; id < TALFLOAT_NAME_COUNT; id++) {
        if (_TalFloat_Name((enum _TalFloatNameId)id) == NULL) {
            return -1;
        }
    }
    if (TalType_Ready(&TalFloat_Type) < 0) {
        return -1;
    }
    return _TalComplex_InitType();
}

/* ---- interface ---------------------------------------------------------- */

TalObject *TalFloat_FromDouble(double v) {
    // A recycled block is preferred over a fresh allocation. Its old contents do not matter, as
    // the object header is initialised again and the value is overwritten.
    void *block = _TalFreeList_Pop(&TalInterpreterState::freelist_float, TAL_FREELIST_FLOAT_SIZE);
    TalFloatObject *op = (TalFloatObject *)(block != NULL ? block : TalObject_Malloc(sizeof(TalFloatObject)));
    if (op == NULL) {
        return TalErr_NoMemory();
    }
    TalObject_Init((TalObject *)op, &TalFloat_Type);
    op->ob_fval = v;
    return (TalObject *)op;
}

// Returns -1.0 with an exception set on failure. Since -1.0 is also a valid value, callers must
// check the error indicator when they see it.
double TalFloat_AsDouble(TalObject *o) {
    if (o == NULL) {
        TalErr_BadArgument();
        return -1.0;
    }
    // Float subclasses take this shortcut as well, so a __float__ they override is not called.
    if (TalFloat_Check(o)) {
        return float_value(o);
    }
    TalNumberMethods *nb = Tal_TYPE(o)->tp_as_number;
    if (nb == NULL || nb->nb_float == NULL) {
        // __index__ is a fallback for types that have no __float__. An error while converting the
        // int comes back as -1.0 with the exception still set.
        if (nb != NULL && nb->nb_index != NULL) {
            TalObject *index = TalNumber_Index(o);
            if (index == NULL) {
                return -1.0;
            }
            double v = TalLong_AsDouble(index);
            Tal_DECREF(index);
            return v;
        }
        TalErr_Format(TalExc_TypeError, "must be real number, not %.50s", Tal_TYPE(o)->tp_name);
        return -1.0;
    }
    // The check consumes the reference returned by the slot, so just the object it gives back
    // needs releasing below.
    TalObject *res = float_check_dunder_result(o, nb->nb_float(o));
    if (res == NULL) {
        return -1.0;
    }
    double v = float_value(res);
    Tal_DECREF(res);
    return v;
}

TalObject *TalFloat_FromString(TalObject *v) {
    double value = 0.0;
    bool ok;
    if (TalUnicode_Check(v)) {
        std::string text;
        // The && skips parsing when a character has no ASCII meaning; ok is then false and the
        // common ValueError below is raised.
        ok = float_ascii_text(v, text) && float_parse_number_text(text.data(), text.size(), &value);
    } else if (TalBytes_Check(v)) {
        ok = float_parse_number_text(TalBytes_AS_STRING(v), (size_t)TalBytes_GET_SIZE(v), &value);
    } else if (TalByteArray_Check(v)) {
        ok = float_parse_number_text(TalByteArray_AS_STRING(v), (size_t)TalByteArray_GET_SIZE(v), &value);
    } else if (TalObject_CheckBuffer(v)) {
        Tal_buffer view;
        if (TalObject_GetBuffer(v, &view, TalBUF_SIMPLE) < 0) {
            return NULL;
        }
        ok = float_parse_number_text((const char *)view.buf, (size_t)view.len, &value);
        // Released right after parsing, before success is checked, so that the failure path does
        // not keep the buffer exported.
        TalBuffer_Release(&view);
    } else {
        TalErr_Format(TalExc_TypeError, "float() argument must be a string or a real number, not '%.200s'",
                      Tal_TYPE(v)->tp_name);
        return NULL;
    }
    if (!ok) {
        TalErr_Format(TalExc_ValueError, "could not convert string to float: %R", v);
        return NULL;
    }
    return TalFloat_FromDouble(value);
}

double TalFloat_GetMax(void) { return DBL_MAX; }

double TalFloat_GetMin(void) { return DBL_MIN; }

TalObject *TalFloat_GetInfo(void) {
    if (float_info_type == NULL) {
        float_info_type = TalStructSequence_NewType(&float_info_desc);
        if (float_info_type == NULL) {
            return NULL;
        }
    }
    TalObject *info = TalStructSequence_New(float_info_type);
    if (info == NULL) {
        return NULL;
    }
    TalObject *items[] = {
        TalFloat_FromDouble(DBL_MAX),
        TalLong_FromLong(DBL_MAX_EXP),
        TalLong_FromLong(DBL_MAX_10_EXP),
        TalFloat_FromDouble(DBL_MIN),
        TalLong_FromLong(DBL_MIN_EXP),
        TalLong_FromLong(DBL_MIN_10_EXP),
        TalLong_FromLong(DBL_DIG),
        TalLong_FromLong(DBL_MANT_DIG),
        TalFloat_FromDouble(DBL_EPSILON),
        TalLong_FromLong(FLT_RADIX),
        TalLong_FromLong(1),
    };
    bool failed = false;
    // The loop does not stop at a NULL, so that the remaining items are still handed to info and
    // are released together with it on failure.
    for (size_t i = 0; i < Tal_ARRAY_LENGTH(items); i++) {
        if (items[i] == NULL) {
            failed = true;
        } else {
            TalStructSequence_SetItem(info, (Tal_ssize_t)i, items[i]);
        }
    }
    if (failed) {
        Tal_DECREF(info);
        return NULL;
    }
    return info;
}

Tal_hash_t _Tal_HashDouble(TalObject *inst, double v) {
    if (std::isinf(v)) {
        // Separate from the general path because frexp yields no usable exponent for an infinity.
        return v > 0 ? TalHASH_INF : -TalHASH_INF;
    }
    if (std::isnan(v)) {
        return inst != NULL ? Tal_HashPointer(inst) : 0;
    }
    /* v = mantissa * 2**exponent with an integer mantissa below 2**53;
       its residue modulo 2**61 - 1 is that of the mantissa rotated by the
       exponent, since 2**61 is 1 there. */
    int e = 0;
    double m = std::frexp(std::fabs(v), &e);
    uint64_t x = (uint64_t)std::ldexp(m, 53);
    // The remainder in C can be negative, so it is shifted into 0..60. For 1.0, e is 1 and x is
    // 2**52; -52 becomes a rotation by 9, which wraps the bit round to position 0 and gives hash
    // 1, the value of the int.
    int rotate = (int)((((long)e - 53) % TalHASH_BITS + TalHASH_BITS) % TalHASH_BITS);
    if (rotate != 0) {
        // The left shift may push bits out of the 64-bit word, but those are the bits which the
        // right shift brings back in at the bottom.
        x = ((x << rotate) & TalHASH_MODULUS) | (x >> (TalHASH_BITS - rotate));
    }
    Tal_hash_t h = std::signbit(v) ? -(Tal_hash_t)x : (Tal_hash_t)x;
    // -1 is reserved as the error result of hash functions, so it is replaced by -2.
    return h == -1 ? -2 : h;
}

int _TalFloat_CompareWithInt(double v, TalObject *w, int op) {
    // NaN is unordered against any int, so != alone is true. Settling it first also keeps it away
    // from the three-way logic below.
    if (std::isnan(v)) {
        return op == Tal_NE;
    }
    int c;
    if (std::isinf(v)) {
        // An infinity lies beyond any int, whatever its size, so w need not be looked at.
        c = v > 0 ? 1 : -1;
    } else {
        int64_t nbits = _TalLong_NumBits(w);
        if (nbits < 0) {
            return -1;
        }
        // With at most 53 bits the conversion is exact and the doubles can be compared directly.
        // This branch also takes w == 0, so the sign of w is nonzero below.
        if (nbits <= DBL_MANT_DIG) {
            /* w converts exactly */
            double wd = TalLong_AsDouble(w);
            if (wd == -1.0 && TalErr_Occurred()) {
                return -1;
            }
            return float_compare_doubles(v, wd, op);
        }
        int wsign = _TalLong_Sign(w);
        int vsign = v > 0 ? 1 : (v < 0 ? -1 : 0);
        // Differing signs settle the order without looking at the magnitudes; v == 0.0 always ends
        // here, as its sign is 0.
        if (vsign != wsign) {
            c = vsign < wsign ? -1 : 1;
        } else {
            /* |v| is in [2**(e-1), 2**e), |w| in [2**(nbits-1), 2**nbits) */
            int e = 0;
            std::frexp(v, &e);
            if (e != nbits) {
                // The larger exponent means the larger magnitude, and for negative numbers that is
                // the smaller value. With v = -2.0**60 (e = 61) and w = -2**70 (nbits = 71), c is
                // -vsign = 1, so v is greater.
                c = (e < nbits) ? -vsign : vsign;
            } else {
                /* same magnitude: v has more than 53 integer bits, so it
                   is integral and converts exactly */
                TalObject *vi = TalLong_FromDouble(v);
                if (vi == NULL) {
                    return -1;
                }
                // May itself return -1 on error, which is passed on after the temporary int is
                // released.
                int r = TalObject_RichCompareBool(vi, w, op);
                Tal_DECREF(vi);
                return r;
            }
        }
    }
    return float_compare_result(c, op);
}

int _TalFloat_ConvertReal(TalObject *obj, double *out) { return float_operand(obj, out); }

TalObject *_TalFloat_CheckFloatResult(TalObject *obj, TalObject *res) {
    return float_check_dunder_result(obj, res);
}
