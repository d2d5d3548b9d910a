/* Decimal arithmetic layer: format specifications. The parser reads
   [[fill]align][sign][0][width][,|_][.precision][type] with the types
   e E f F g G n N %; the formatter rounds with the context's rounding,
   places the point, groups the integer digits and pads to the width.
   Widths count characters, so fills, points and separators may be
   multibyte UTF-8. */
#include <algorithm>
#include <clocale>
#include <climits>
#include <cstring>
#include <string>

#include "mpdec_internal.h"

namespace mpdec {

namespace {

/* The length of the UTF-8 sequence starting with byte c, 0 if invalid. */
int utf8_len(unsigned char c) {
    // Only the bit pattern of the lead byte is examined. A continuation byte (10xxxxxx) matches
    // none of the patterns and gives 0, while the terminating NUL counts as a one-byte sequence.
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) return 2;
    if ((c & 0xF0) == 0xE0) return 3;
    if ((c & 0xF8) == 0xF0) return 4;
    return 0;
}

/* Whether s is exactly one UTF-8 character. */
bool one_char(const char *s) {
    int n = utf8_len((unsigned char)s[0]);
    if (n == 0 || s[0] == '\0') return false;
    // A NUL is not a continuation byte, so a sequence cut short ends the loop before anything past
    // the terminator is read.
    for (int i = 1; i < n; i++)
        if (((unsigned char)s[i] & 0xC0) != 0x80) return false;
    return s[n] == '\0';
}

// Counts the bytes that are not UTF-8 continuation bytes, which gives characters rather than
// bytes: a two-byte separator adds 1 to the width.
mpd_ssize_t char_count(const std::string &s) {
    mpd_ssize_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) n++;
    return n;
}

// Reads a run of decimal digits. The cursor and the output change only on success; no digit at all
// or a value too large gives false.
bool parse_number(const char **cp, mpd_ssize_t *out) {
    const char *p = *cp;
    if (*p < '0' || *p > '9') return false;
    mpd_ssize_t v = 0;
    while (*p >= '0' && *p <= '9') {
        // Tested before the multiplication: with v at most (MPD_SSIZE_MAX - 9) / 10, even a
        // following 9 keeps v * 10 + 9 in range.
        if (v > (MPD_SSIZE_MAX - 9) / 10) return false;
        v = v * 10 + (*p - '0');
        p++;
    }
    *cp = p;
    *out = v;
    return true;
}

/* The integer digits with separators; zero padding (min_width > 0)
   extends the digits with grouped zeros up to that width. */
std::string group_digits(std::string digits, const mpd_spec_t *spec, mpd_ssize_t min_width) {
    // Groups are taken from the right end of digits and put in front of out. With "," and groups
    // of three, 1234567 gives 567, then 234, then 1, so 1,234,567.
    std::string sep = spec->sep;
    mpd_ssize_t seplen = char_count(sep);
    const char *g = spec->grouping;
    std::string out;
    int last = 0;
    while (true) {
        int l;
        // The grouping string follows the C locale convention: each byte is a group size, CHAR_MAX
        // ends the grouping, and the terminating NUL repeats the last size. An empty string means
        // no grouping.
        if (sep.empty() || *g == CHAR_MAX || (*g == '\0' && last == 0)) {
            l = -1; /* no further groups */
        } else {
            if (*g != '\0') last = (unsigned char)*g++;
            l = last;
        }
        if (l <= 0) {
            // Everything left goes into one block, zero-filled to the remaining width. The 1 makes
            // sure that at least one digit is written.
            mpd_ssize_t n = std::max<mpd_ssize_t>({(mpd_ssize_t)digits.size(), min_width, 1});
            out = std::string((size_t)(n - (mpd_ssize_t)digits.size()), '0') + digits + out;
            return out;
        }
        // For 1234 with width 8 the groups are 234, then 001. One column is left, which the next
        // separator uses up, and the 1 in the maximum still adds a digit. The result 0,001,234 is
        // one wider than asked, because a separator may not come first.
        mpd_ssize_t n =
            std::min<mpd_ssize_t>(std::max<mpd_ssize_t>({(mpd_ssize_t)digits.size(), min_width, 1}), l);
        std::string group = std::string((size_t)std::max<mpd_ssize_t>(0, n - (mpd_ssize_t)digits.size()), '0') +
                            digits.substr(digits.size() - std::min<size_t>(digits.size(), (size_t)n));
        out = group + out;
        digits.erase(digits.size() - std::min<size_t>(digits.size(), (size_t)n));
        min_width -= n;
        if (digits.empty() && min_width <= 0) return out;
        // The separator takes up columns too, so it is charged against the width before the next
        // group is sized.
        min_width -= seplen;
        out = sep + out;
    }
}

std::string align(const std::string &sign, const std::string &body, const mpd_spec_t *spec) {
    // Measured in characters, as a fill or separator may take several bytes. A negative pad means
    // the text is already wide enough, and nothing is cut.
    mpd_ssize_t pad = spec->min_width - char_count(sign) - char_count(body);
    std::string padding;
    for (mpd_ssize_t i = 0; i < pad; i++) padding += spec->fill;
    switch (spec->align) {
    case '<':
        return sign + body + padding;
    case '=':
        return sign + padding + body;
    case '^': {
        std::string left, right;
        // An odd remainder goes to the right: a pad of 5 puts 2 fills on the left and 3 on the
        // right.
        mpd_ssize_t half = pad > 0 ? pad / 2 : 0;
        for (mpd_ssize_t i = 0; i < half; i++) left += spec->fill;
        for (mpd_ssize_t i = half; i < pad; i++) right += spec->fill;
        return left + sign + body + right;
    }
    default:
        return padding + sign + body;
    }
}

std::string sign_text(bool negative, const mpd_spec_t *spec) {
    if (negative) return "-";
    if (spec->sign == '+') return "+";
    if (spec->sign == ' ') return " ";
    return "";
}

std::string coef_text(const mpd_t *a) {
    Z c;
    load_coef(c, a);
    // The returned string is built from the GMP text before t releases it.
    GmpText t(mpz_get_str(nullptr, 10, c));
    return t.s;
}

}  // namespace

}  // namespace mpdec

using namespace mpdec;

int mpd_parse_fmt_str(mpd_spec_t *spec, const char *fmt, int caps) {
    // The defaults come first, since each part of the format is optional and overwrites only its
    // own fields. caps affects only the type used when the format names none. The result is 1 for
    // a complete match and 0 otherwise, and spec may be partly filled on failure.
    spec->min_width = 0;
    spec->prec = -1;
    spec->type = caps ? 'G' : 'g';
    spec->align = '>';
    spec->sign = '-';
    spec->fill[0] = ' ';
    spec->fill[1] = '\0';
    spec->dot = ".";
    spec->sep = "";
    spec->grouping = "";
    const char *cp = fmt;
    int n = utf8_len((unsigned char)*cp);
    bool have_align = false;
    // A fill is recognised only by the alignment sign behind it, so this case goes before the
    // plain alignment: in "<<5" the first sign is the fill and the second the alignment.
    if (*cp && n > 0 && cp[n] && strchr("<>=^", cp[n]) && (int)strnlen(cp, (size_t)n) == n) {
        for (int i = 1; i < n; i++)
            if (((unsigned char)cp[i] & 0xC0) != 0x80) return 0;
        memcpy(spec->fill, cp, (size_t)n);
        spec->fill[n] = '\0';
        spec->align = cp[n];
        cp += n + 1;
        have_align = true;
    } else if (*cp && strchr("<>=^", *cp)) {
        spec->align = *cp++;
        have_align = true;
    }
    if (*cp && strchr("+- ", *cp)) spec->sign = *cp++;
    if (*cp == '0') {
        // A leading 0 stands for fill 0 with alignment =, but an explicit alignment takes
        // precedence and the 0 is then merely skipped.
        if (!have_align) {
            spec->fill[0] = '0';
            spec->fill[1] = '\0';
            spec->align = '=';
        }
        cp++;
    }
    if (*cp >= '0' && *cp <= '9' && !parse_number(&cp, &spec->min_width)) return 0;
    if (*cp == ',' || *cp == '_') {
        spec->sep = *cp == ',' ? "," : "_";
        spec->grouping = "\003";
        cp++;
    }
    if (*cp == '.') {
        cp++;
        // A point needs at least one digit after it, so "." alone is rejected.
        if (!parse_number(&cp, &spec->prec)) return 0;
    }
    if (*cp && strchr("eEfFgGnN%", *cp)) {
        spec->type = *cp++;
        if (spec->type == 'n' || spec->type == 'N') {
            // The locale supplies the separator for n and N, so one given in the format as well is
            // a conflict.
            if (*spec->sep) return 0;
            // These pointers lead into storage owned by the C library, which a later localeconv or
            // setlocale call may overwrite. The spec has to be used before that happens.
            struct lconv *lc = localeconv();
            spec->dot = lc->decimal_point;
            spec->sep = lc->thousands_sep;
            spec->grouping = lc->grouping;
            if (mpd_validate_lconv(spec) < 0) return 0;
        }
    }
    return *cp == '\0';
}

// Returns 0 when the point is exactly one UTF-8 character and the separator is one or empty,
// otherwise -1.
int mpd_validate_lconv(const mpd_spec_t *spec) {
    if (!one_char(spec->dot)) return -1;
    if (*spec->sep && !one_char(spec->sep)) return -1;
    return 0;
}

char *mpd_qformat_spec(const mpd_t *dec, const mpd_spec_t *spec, const mpd_context_t *ctx, uint32_t *status) {
    // The text is allocated with mpd_mallocfunc and belongs to the caller. A null return comes
    // with a flag in status.
    char type = spec->type;
    // F is left out because fixed notation leaves no exponent, so no exponent letter is written
    // for it.
    bool upper = type == 'E' || type == 'G' || type == 'N';
    if (type == 'n') type = 'g';
    if (type == 'N') type = 'G';
    bool percent = type == '%';
    std::string out;
    if (mpd_isspecial(dec)) {
        std::string body;
        if (mpd_isinfinite(dec)) {
            body = "Infinity";
        } else {
            body = mpd_issnan(dec) ? "sNaN" : "NaN";
            // A nonzero payload is appended to the name, as in NaN123.
            if (!mpd_iszerocoeff(dec)) body += coef_text(dec);
        }
        if (percent) body += "%";
        out = align(sign_text(mpd_isnegative(dec), spec), body, spec);
    } else {
        mpd_t *x = mpd_qncopy(dec);
        if (!x) {
            *status |= MPD_Malloc_error;
            return nullptr;
        }
        // Multiplies by 100 through the exponent alone, leaving the coefficient as it is.
        if (percent) x->exp += 2;
        // Only the rounding mode of the caller's context should count here. The exponent limits
        // are opened wide and clamping is off, and the precision is set below wherever rounding
        // takes place.
        mpd_context_t work = *ctx;
        work.traps = 0;
        work.emax = MPD_MAX_EMAX;
        work.emin = MPD_MIN_EMIN;
        work.clamp = 0;
        uint32_t ws = 0;
        mpd_ssize_t prec = spec->prec;
        char t = (char)(type == 'E' ? 'e' : type == 'F' ? 'f' : type == 'G' ? 'g' : type);
        if (t == 'g' && prec == 0) prec = 1;
        if (prec >= 0) {
            if (t == 'e') {
                work.prec = prec + 1;
                mpd_qfinalize(x, &work, &ws);
            } else if (t == 'f' || t == '%') {
                mpd_uint_t one = 1;
                // A constant 1 with exponent -prec, on the stack, as the pattern for quantize:
                // with .2f, 3.14159 takes exponent -2 and becomes 3.14. The maximum precision
                // leaves room for a long integer part.
                mpd_t q = {MPD_STATIC | MPD_CONST_DATA, -prec, 1, 1, 1, &one};
                work.prec = MPD_MAX_PREC;
                mpd_t *r = mpd_qnew();
                if (r) {
                    mpd_qquantize(r, x, &q, &work, &ws);
                    mpd_del(x);
                    x = r;
                } else {
                    ws |= MPD_Malloc_error;
                }
            } else if (x->digits > prec) {
                work.prec = prec;
                mpd_qfinalize(x, &work, &ws);
            }
        }
        // Inexact and Rounded stay behind in ws, so rounding for display does not show in the
        // caller's status.
        if (ws & (MPD_Malloc_error | MPD_Invalid_operation) || mpd_isspecial(x)) {
            mpd_del(x);
            *status |= (ws & MPD_Malloc_error) ? MPD_Malloc_error : MPD_Invalid_operation;
            return nullptr;
        }
        // Without this 0E+5 would be written as 000000 in fixed notation.
        if (mpd_iszero(x) && x->exp > 0 && (t == 'f' || t == '%')) x->exp = 0;
        std::string digits = coef_text(x);
        // The number of digits before the point in plain notation: 12345E-2 gives 3, and a value
        // below 0.1 gives a negative number.
        mpd_ssize_t leftdigits = x->exp + (mpd_ssize_t)digits.size();
        // Where the point goes within digits. The general format stays plain while the exponent is
        // not positive and leftdigits is above -6: 1E-6 has -5 and prints 0.000001, 1E-7 has -6
        // and prints 1e-7.
        mpd_ssize_t dotplace;
        if (t == 'e')
            dotplace = (mpd_iszero(x) && prec >= 0) ? 1 - prec : 1;
        else if (t == 'f' || t == '%')
            dotplace = leftdigits;
        else
            dotplace = (x->exp <= 0 && leftdigits > -6) ? leftdigits : 1;
        bool negative = mpd_isnegative(x);
        mpd_del(x);
        std::string intpart, fracpart;
        mpd_ssize_t nd = (mpd_ssize_t)digits.size();
        // Bounds the zeros about to be written out, since a short coefficient with a huge exponent
        // could otherwise ask for an enormous string.
        if (dotplace > kMaxWorkDigits || dotplace < -kMaxWorkDigits) {
            *status |= MPD_Invalid_operation;
            return nullptr;
        }
        if (dotplace < 0) {
            intpart = "0";
            fracpart = std::string((size_t)-dotplace, '0') + digits;
        } else if (dotplace > nd) {
            intpart = digits + std::string((size_t)(dotplace - nd), '0');
        } else {
            intpart = dotplace ? digits.substr(0, (size_t)dotplace) : "0";
            fracpart = digits.substr((size_t)dotplace);
        }
        // What the position of the point does not express is left for the exponent: 12345 with the
        // point after one digit leaves 5 - 1 = 4.
        mpd_ssize_t exp = leftdigits - dotplace;
        std::string tail;
        if (!fracpart.empty()) tail = std::string(spec->dot) + fracpart;
        if (exp != 0 || t == 'e') {
            tail += upper ? 'E' : 'e';
            tail += exp < 0 ? '-' : '+';
            tail += std::to_string(exp < 0 ? -exp : exp);
        }
        if (percent) tail += '%';
        std::string sign = sign_text(negative, spec);
        bool zeropad = spec->align == '=' && spec->fill[0] == '0' && spec->fill[1] == '\0';
        // Zero padding has to happen while grouping, so that the added zeros get separators as
        // well. The columns of the sign and the tail are taken off first, and align then finds
        // nothing left to pad.
        mpd_ssize_t min_width = zeropad ? spec->min_width - char_count(tail) - char_count(sign) : 0;
        out = align(sign, group_digits(intpart, spec, min_width) + tail, spec);
    }
    char *r = (char *)mpd_mallocfunc(out.size() + 1);
    if (!r) {
        *status |= MPD_Malloc_error;
        return nullptr;
    }
    memcpy(r, out.c_str(), out.size() + 1);
    return r;
}
