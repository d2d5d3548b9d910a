/* Conversions between doubles and text: TalOS_double_to_string (the
   'e', 'f', 'g' and shortest round-trip 'r' forms), TalOS_string_to_double
   and the infinity/NaN parser. Part of libtalvo3.14.

   The digits come from the standard library's std::to_chars (shortest
   round trip, or correctly rounded to a given number of digits) and values
   from std::from_chars (correctly rounded); this file adds the syntax of
   the runtime's numeric literals and the layout of the digits. */
#include "Tal.h"
#include "internal/floatobject.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <vector>

namespace {

/* A decimal value 0.D1D2D3... * 10**decpt; digits has no trailing zeros
   and is "0" (decpt 1) for zero. */
struct DecimalDigits {
    // For example, 123.45 is "12345" with decpt 3, and 0.00123 is "123" with decpt -2.
    std::string digits;
    int decpt = 1;
};

/* Reads the digits of a to_chars scientific text "d[.ddd]e[+-]xx". */
void dtoa_from_scientific(const char *text, const char *end, DecimalDigits &out) {
    // "1.5e+02" gives the digits "15" and the exponent 2, hence decpt 3: 0.15 * 10**3 is 150.
    out.digits.clear();
    const char *p = text;
    for (; p < end && *p != 'e'; p++) {
        if (*p != '.') {
            out.digits.push_back(*p);
        }
    }
    int exponent = 0;
    if (p < end) {
        // std::from_chars accepts a minus sign but not a plus, so the comparison adds 1 to step
        // over a '+'.
        std::from_chars(p + 1 + (p[1] == '+'), end, exponent);
    }
    // The text has one digit before its point and DecimalDigits has none, which shifts the
    // exponent by one.
    out.decpt = exponent + 1;
}

/* Reads the digits of a to_chars fixed text "iii[.fff]". */
void dtoa_from_fixed(const char *text, const char *end, DecimalDigits &out) {
    // "0.00120" has int_len 1 and the digits "000120"; dropping three leading zeros leaves "120"
    // with decpt 1 - 3 = -2. A text of zeros leaves no digits at all, so dtoa_normalise has to run
    // afterwards.
    out.digits.clear();
    int int_len = 0;
    bool in_fraction = false;
    for (const char *p = text; p < end; p++) {
        if (*p == '.') {
            in_fraction = true;
            continue;
        }
        if (!in_fraction) {
            int_len++;
        }
        out.digits.push_back(*p);
    }
    size_t lead = 0;
    while (lead < out.digits.size() && out.digits[lead] == '0') {
        lead++;
    }
    out.digits.erase(0, lead);
    out.decpt = int_len - (int)lead;
}

// The digits stand behind the point, so removing trailing zeros keeps the value and decpt: "100"
// with decpt 3 becomes "1" with decpt 3. If nothing is left, the value was zero and takes its
// fixed form, which callers test for with digits == "0".
void dtoa_normalise(DecimalDigits &out) {
    while (!out.digits.empty() && out.digits.back() == '0') {
        out.digits.pop_back();
    }
    if (out.digits.empty()) {
        out.digits = "0";
        out.decpt = 1;
    }
}

/* Digits of |a| (finite): mode 'r' shortest, 's' `count` significant
   digits, 'f' `count` digits after the point. */
void dtoa_digits(double a, char mode, int count, DecimalDigits &out) {
    // The results are used without a look at r.ec, so the buffer must hold the longest text. In
    // fixed form that is 309 integer digits, the point and count decimals; in scientific form it
    // is the digits plus a point and an exponent.
    size_t size = mode == 'f' ? 330 + (size_t)count : 40 + (size_t)count;
    std::vector<char> buf(size);
    std::to_chars_result r;
    if (mode == 'r') {
        r = std::to_chars(buf.data(), buf.data() + size, a, std::chars_format::scientific);
    } else if (mode == 's') {
        // The precision of to_chars counts digits after the point and one stands before it, so
        // count must be at least 1.
        r = std::to_chars(buf.data(), buf.data() + size, a, std::chars_format::scientific, count - 1);
    } else {
        r = std::to_chars(buf.data(), buf.data() + size, a, std::chars_format::fixed, count);
    }
    if (mode == 'f') {
        dtoa_from_fixed(buf.data(), r.ptr, out);
    } else {
        dtoa_from_scientific(buf.data(), r.ptr, out);
    }
    // This also drops zeros that the requested precision produced; dtoa_layout puts back those
    // that the format wants.
    dtoa_normalise(out);
}

/* Lays out the digits of a finite value. */
std::string dtoa_layout(const DecimalDigits &d, char code, int precision, int flags, bool upper) {
    bool alt = (flags & Tal_DTSF_ALT) != 0;
    bool add_dot_0 = (flags & Tal_DTSF_ADD_DOT_0) != 0;
    bool use_exp = false;
    int decpt = d.decpt;
    switch (code) {
    case 'e':
        use_exp = true;
        break;
    case 'g':
        // With precision 6, 100000 (decpt 6) stays fixed and 1000000 (decpt 7) becomes 1e+06. When
        // ".0" may be added the limit is one lower, which leaves room for that extra digit.
        use_exp = decpt <= -4 || decpt > (add_dot_0 ? precision - 1 : precision);
        break;
    case 'r':
        // 1e15 (decpt 16) prints in full and 1e16 (decpt 17) as 1e+16; 0.0001 (decpt -3) stays
        // fixed and 0.00001 (decpt -4) becomes 1e-05.
        use_exp = decpt <= -4 || decpt > 16;
        break;
    default:
        break;
    }
    int exponent = 0;
    // Puts one digit before the point: "12345" with decpt 3 gets exponent 2 and is laid out as
    // 1.2345.
    if (use_exp) {
        exponent = decpt - 1;
        decpt = 1;
    }
    const std::string &digits = d.digits;
    int ndigits = (int)digits.size();

    std::string int_part;
    std::string frac_part;
    // The value is below 0.1, or below 1 when decpt is 0, so zeros fill the gap after the point:
    // "123" with decpt -2 gives 0.00123.
    if (decpt <= 0) {
        int_part = "0";
        frac_part.assign((size_t)-decpt, '0');
        frac_part += digits;
    } else {
        // "12345" with decpt 3 splits into 123 and 45. "1" with decpt 3 has too few digits and is
        // filled up to 100.
        int_part = digits.substr(0, (size_t)std::min(decpt, ndigits));
        if (decpt > ndigits) {
            int_part.append((size_t)(decpt - ndigits), '0');
        } else {
            frac_part = digits.substr((size_t)decpt);
        }
    }

    /* Trailing zeros that the form asks for. */
    long min_frac = 0;
    if (code == 'e' || code == 'f') {
        min_frac = precision;
    } else if (code == 'g' && alt) {
        // The precision of 'g' counts significant digits, and decpt of them stand before the
        // point: 1.5 at precision 6 needs 5 decimals and gives 1.50000. A negative decpt adds to
        // the count, as zeros right after the point are not significant.
        min_frac = (long)precision - decpt;
    }
    // This only pads. Nothing is cut here, because the digits were already rounded to the wanted
    // count.
    if ((long)frac_part.size() < min_frac) {
        frac_part.append((size_t)(min_frac - (long)frac_part.size()), '0');
    }
    // Makes 5 print as 5.0, while a form with an exponent such as 1e+16 is left as it is.
    if (!use_exp && add_dot_0 && frac_part.empty()) {
        frac_part = "0";
    }

    std::string out = int_part;
    // The alternate form keeps the point even with nothing behind it, as in "5.".
    if (!frac_part.empty() || alt) {
        out += '.';
        out += frac_part;
    }
    if (use_exp) {
        char expbuf[16];
        // The sign is written separately so that %02d pads the bare number: e-05, e+16, e+100.
        snprintf(expbuf, sizeof expbuf, "%c%c%02d", upper ? 'E' : 'e', exponent < 0 ? '-' : '+',
                 exponent < 0 ? -exponent : exponent);
        out += expbuf;
    }
    return out;
}

/* Case-insensitive match of a lower-case word at p; returns its length or 0. */
size_t dtoa_match_word(const char *p, const char *end, const char *word) {
    // The length is checked before any character is read, so the text need not end in a NUL. Just
    // the ASCII letters are folded, independent of the locale.
    size_t n = strlen(word);
    if ((size_t)(end - p) < n) {
        return 0;
    }
    for (size_t i = 0; i < n; i++) {
        char c = p[i];
        if (c >= 'A' && c <= 'Z') {
            c = (char)(c - 'A' + 'a');
        }
        if (c != word[i]) {
            return 0;
        }
    }
    return n;
}

/* Parses [sign](inf|infinity|nan); returns false when there is none. */
bool dtoa_parse_special(const char *begin, const char *end, const char **stop, double *value) {
    const char *p = begin;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        p++;
    }
    size_t n;
    // The longer word is tried first; otherwise "infinity" would match as "inf" and leave "inity"
    // unread.
    if ((n = dtoa_match_word(p, end, "infinity")) != 0 || (n = dtoa_match_word(p, end, "inf")) != 0) {
        *value = negative ? -HUGE_VAL : HUGE_VAL;
    } else if ((n = dtoa_match_word(p, end, "nan")) != 0) {
        *value = negative ? -std::fabs(NAN) : std::fabs(NAN);
    } else {
        // Leaves *stop and *value untouched, so the caller can go on to parse a number from the
        // same start.
        return false;
    }
    *stop = p + n;
    return true;
}

bool dtoa_is_digit(char c) { return c >= '0' && c <= '9'; }

/* Decimal exponent of the leading nonzero digit of an out-of-range decimal
   text (value about 0.d * 10**result): positive means an overflow. */
long long dtoa_magnitude(const char *mant_begin, const char *mant_end, const char *exp_begin,
                         const char *exp_end) {
    // For "123.4e400" the first nonzero digit lies 3 places before the point, giving 3 + 400 =
    // 403. For "0.001e-400" it gives -2 - 400 = -402. Without a point, find returns mant_end and
    // all digits count as integer digits.
    const char *point = std::find(mant_begin, mant_end, '.');
    long long int_len = point - mant_begin;
    long long magnitude = 0;
    bool found = false;
    for (const char *p = mant_begin; p < mant_end; p++) {
        if (*p == '.' || *p == '0') {
            continue;
        }
        magnitude = p < point ? int_len - (p - mant_begin) : -(p - point - 1);
        found = true;
        break;
    }
    if (!found) {
        return 0;
    }
    long long exponent = 0;
    const char *p = exp_begin;
    bool exp_negative = false;
    if (p < exp_end && (*p == '+' || *p == '-')) {
        exp_negative = *p == '-';
        p++;
    }
    for (; p < exp_end; p++) {
        // Stops adding digits once the exponent is huge, so a very long one cannot overflow the
        // integer; its sign and rough size are enough here.
        if (exponent < 1000000000LL) {
            exponent = exponent * 10 + (*p - '0');
        }
    }
    return magnitude + (exp_negative ? -exponent : exponent);
}

}  // namespace

// Reads the longest number at begin and sets *stop behind it. Failure is shown by *stop == begin,
// not by the result -1.0, which "-1" gives as well. No exception is set.
double _TalFloat_ParseText(const char *begin, const char *end, const char **stop, bool *overflow) {
    *overflow = false;
    double value = 0.0;
    if (dtoa_parse_special(begin, end, stop, &value)) {
        return value;
    }
    const char *p = begin;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        p++;
    }
    // The sign is handled here and not by std::from_chars, which rejects a leading '+'. Applying
    // it at the end also keeps "-0" as negative zero.
    const char *digits_begin = p;
    size_t ndigits = 0;
    while (p < end && dtoa_is_digit(*p)) {
        p++;
        ndigits++;
    }
    if (p < end && *p == '.') {
        p++;
        while (p < end && dtoa_is_digit(*p)) {
            p++;
            ndigits++;
        }
    }
    // One digit on either side of the point is enough, so "5." and ".5" pass, while "", "-" and
    // "." do not.
    if (ndigits == 0) {
        *stop = begin;
        return -1.0;
    }
    const char *mant_end = p;
    const char *exp_begin = p;
    const char *exp_end = p;
    if (p < end && (*p == 'e' || *p == 'E')) {
        // Looks ahead with q and moves p only once a digit is found. In "1e+" the number therefore
        // ends before the 'e', and the rest is left to the caller.
        const char *q = p + 1;
        if (q < end && (*q == '+' || *q == '-')) {
            q++;
        }
        if (q < end && dtoa_is_digit(*q)) {
            exp_begin = p + 1;
            while (q < end && dtoa_is_digit(*q)) {
                q++;
            }
            exp_end = q;
            p = q;
        }
    }
    *stop = p;
    // The end is p, so the conversion sees only the text accepted above and none of the characters
    // that follow.
    auto r = std::from_chars(digits_begin, p, value, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // std::from_chars reports too large and too small with the same error and leaves value
        // unset. The magnitude separates them: "1e400" gives 401 and becomes infinity, "1e-400"
        // gives -399 and becomes zero.
        if (dtoa_magnitude(digits_begin, mant_end, exp_begin, exp_end) > 0) {
            *overflow = true;
            value = HUGE_VAL;
        } else {
            value = 0.0;
        }
    } else if (r.ec != std::errc() || r.ptr != p) {
        *stop = begin;
        return -1.0;
    }
    return negative ? -value : value;
}

// Sets no exception. On failure it returns -1.0 and points *endptr at p; a successful result is
// infinite or NaN, so -1.0 is unambiguous even without endptr.
double _Tal_parse_inf_or_nan(const char *p, char **endptr) {
    double value;
    const char *stop;
    if (!dtoa_parse_special(p, p + strlen(p), &stop, &value)) {
        if (endptr != NULL) {
            *endptr = (char *)p;
        }
        return -1.0;
    }
    if (endptr != NULL) {
        *endptr = (char *)stop;
    }
    return value;
}

double TalOS_string_to_double(const char *s, char **endptr, TalObject *overflow_exception) {
    if (s == NULL) {
        TalErr_BadInternalCall();
        return -1.0;
    }
    const char *stop;
    bool overflow;
    double value = _TalFloat_ParseText(s, s + strlen(s), &stop, &overflow);
    // Set before the checks below, so it is valid on errors too; when nothing could be read it
    // equals s.
    if (endptr != NULL) {
        *endptr = (char *)stop;
    }
    // Without endptr the whole string has to be a number: "1.5abc" raises, whereas with endptr it
    // gives 1.5 and points at "abc". Leading blanks are not skipped, so " 1" fails in both cases.
    if (stop == s || (endptr == NULL && *stop != '\0')) {
        TalErr_Format(TalExc_ValueError, "could not convert string to float: '%.200s'", s);
        return -1.0;
    }
    // With a NULL overflow_exception a value that is too large comes back as an infinity with its
    // sign and no error.
    if (overflow && overflow_exception != NULL) {
        TalErr_Format(overflow_exception, "value too large to convert to float: '%.200s'", s);
        return -1.0;
    }
    return value;
}

// Returns a NUL-terminated string from TalMem_Malloc that the caller has to free, or NULL with an
// exception set. The case of the format code affects just the letters in the output.
char *TalOS_double_to_string(double val, char format_code, int precision, int flags, int *type) {
    bool upper = false;
    char code = format_code;
    switch (format_code) {
    case 'E':
    case 'F':
    case 'G':
        upper = true;
        code = (char)(format_code - 'A' + 'a');
        break;
    case 'e':
    case 'f':
    case 'g':
        break;
    case 'r':
        // The shortest form picks its own number of digits, so a precision would have no meaning.
        if (precision != 0) {
            TalErr_BadInternalCall();
            return NULL;
        }
        break;
    default:
        TalErr_BadInternalCall();
        return NULL;
    }
    if (precision < 0) {
        precision = 0;
    }
    std::string text;
    int kind = Tal_DTST_FINITE;
    // Reads the sign bit because -0.0 < 0 is false and the minus sign would be lost.
    bool negative = std::signbit(val);
    try {
        if (std::isnan(val)) {
            kind = Tal_DTST_NAN;
            // A NaN does not show its sign bit, though the sign flag can still put a '+' before
            // it.
            negative = false;
            text = upper ? "NAN" : "nan";
        } else if (std::isinf(val)) {
            kind = Tal_DTST_INFINITE;
            text = upper ? "INF" : "inf";
        } else {
            DecimalDigits digits;
            int p = precision;
            // At least one significant digit is needed, since dtoa_digits asks to_chars for count
            // - 1 decimals.
            if (code == 'g' && p == 0) {
                p = 1;
            }
            switch (code) {
            case 'r':
                dtoa_digits(std::fabs(val), 'r', 0, digits);
                break;
            case 'e':
                // The precision of 'e' counts decimals, so the digit before the point is added:
                // precision 2 needs 3 digits, as in 1.23e+02.
                dtoa_digits(std::fabs(val), 's', p + 1, digits);
                break;
            case 'g':
                dtoa_digits(std::fabs(val), 's', p, digits);
                break;
            default:
                dtoa_digits(std::fabs(val), 'f', p, digits);
                break;
            }
            // Tested after rounding, so it also covers small values: -0.001 with two decimals
            // prints 0.00 instead of -0.00.
            if ((flags & Tal_DTSF_NO_NEG_0) && digits.digits == "0") {
                negative = false;
            }
            text = dtoa_layout(digits, code, p, flags, upper);
        }
        if (negative) {
            text.insert(text.begin(), '-');
        } else if (flags & Tal_DTSF_SIGN) {
            text.insert(text.begin(), '+');
        }
    } catch (const std::bad_alloc &) {
        TalErr_NoMemory();
        return NULL;
    }
    // The string's own buffer goes away on return, so the text is copied with its closing NUL.
    char *out = (char *)TalMem_Malloc(text.size() + 1);
    if (out == NULL) {
        TalErr_NoMemory();
        return NULL;
    }
    memcpy(out, text.c_str(), text.size() + 1);
    if (type != NULL) {
        *type = kind;
    }
    return out;
}

TalObject *_TalFloat_RoundDigits(double x, Tal_ssize_t ndigits) {
    /* Beyond these every double is already rounded, or rounds to zero. */
    const Tal_ssize_t max_digits = 323;
    // One place further, the rounding unit is 10**309. Half of that exceeds the largest double, so
    // each finite value rounds to zero and keeps its sign.
    const Tal_ssize_t min_digits = -308;
    if (!std::isfinite(x) || x == 0.0 || ndigits > max_digits) {
        return TalFloat_FromDouble(x);
    }
    if (ndigits < min_digits) {
        return TalFloat_FromDouble(std::copysign(0.0, x));
    }
    double value = 0.0;
    bool overflow = false;
    try {
        /* The exact decimal expansion of |x|, rounded half to even at the
           wanted place, then read back correctly rounded. */
        DecimalDigits exact;
        // The smallest double, 2**-1074, has 1074 decimals, so no finite double needs more and
        // nothing is rounded at this step.
        dtoa_digits(std::fabs(x), 'f', 1074, exact);
        const std::string &digits = exact.digits;
        // The number of leading digits that survive. 2.675 is stored as 2.67499..., so two
        // decimals keep 1 + 2 = 3 digits, "267"; the next is a 4, and the result is 2.67.
        long keep = (long)exact.decpt + (long)ndigits;
        if (keep >= (long)digits.size()) {
            return TalFloat_FromDouble(x);
        }
        std::string kept;
        // A negative keep means that the value is under a tenth of the unit and becomes zero. With
        // keep at 0 it can still round up: 7 to tens drops the '7', and kept becomes "1", which
        // reads back as 10.
        if (keep >= 0) {
            kept = digits.substr(0, (size_t)keep);
            char first_dropped = digits[(size_t)keep];
            bool rest_nonzero = digits.find_first_not_of('0', (size_t)keep + 1) != std::string::npos;
            bool last_odd = keep > 0 && ((digits[(size_t)keep - 1] - '0') & 1);
            // An exact half goes to the even neighbour: 2.5 to no decimals gives 2 and 3.5 gives
            // 4. Any nonzero digit behind the 5 makes it more than half and rounds up.
            if (first_dropped > '5' || (first_dropped == '5' && (rest_nonzero || last_odd))) {
                size_t i = kept.size();
                // Carries through nines: 99.5 to no decimals turns "99" into "00", i reaches 0,
                // and the inserted '1' makes "100".
                while (i > 0 && kept[i - 1] == '9') {
                    kept[--i] = '0';
                }
                if (i == 0) {
                    kept.insert(kept.begin(), '1');
                } else {
                    kept[i - 1]++;
                }
            }
        }
        if (kept.empty()) {
            kept = "0";
        }
        /* kept counts in units of 10**-ndigits */
        std::string text = kept + "e" + std::to_string(-(long long)ndigits);
        auto r = std::from_chars(text.data(), text.data() + text.size(), value);
        // Rounding up can leave the range of a double: the largest one, about 1.797e308, rounded
        // with ndigits -308 becomes 2e308.
        overflow = r.ec == std::errc::result_out_of_range || std::isinf(value);
    } catch (const std::bad_alloc &) {
        return TalErr_NoMemory();
    }
    if (overflow) {
        TalErr_SetString(TalExc_OverflowError, "rounded value too large to represent");
        return NULL;
    }
    // The work was done on |x|, so the sign is put back here; -0.4 to no decimals gives -0.0.
    return TalFloat_FromDouble(std::copysign(value, x));
}
