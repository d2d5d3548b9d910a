/* Decimal layer: numeric strings in (the grammar of decimal arithmetic:
   sign, digits with an optional point, an exponent, Inf/Infinity, NaN and
   sNaN with payloads, letters in any case) and out (scientific and
   engineering notation). */
#include <cstdio>
#include <cstring>
#include <string>

#include "mpdec_internal.h"

using namespace mpdec;

namespace {

// Compares whole strings, ignoring ASCII case whatever the locale. word must be in lower case, as
// only s is folded. A shorter s stops at its terminator, which mismatches, so nothing beyond it is
// read.
bool ieq(const char *s, const char *word) {
    for (; *word; s++, word++) {
        char c = *s;
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (c != *word) return false;
    }
    return *s == '\0';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/* Writes the digit string [first, last) (no leading zeros unless it is
   "0") into result's words. */
bool store_digit_text(mpd_t *result, uint8_t kind, const char *first, const char *last, mpd_ssize_t exp,
                      uint32_t *status) {
    while (first + 1 < last && *first == '0') first++;
    // Counted after leading zeros are skipped, so padding like 000012 takes no extra words. One
    // digit is always kept for zero.
    size_t n = (size_t)(last - first);
    mpd_ssize_t words = (mpd_ssize_t)((n + MPD_RDIGITS - 1) / MPD_RDIGITS);
    if (words == 0) words = 1;
    if (!mpd_qresize(result, words, status)) return false;
    const char *end = last;
    for (mpd_ssize_t i = 0; i < words; i++) {
        // Groups are taken from the right, 19 digits each, with the remainder in the top word: 21
        // digits give a low word of 19 and a top word of 2.
        const char *start = end - first >= MPD_RDIGITS ? end - MPD_RDIGITS : first;
        mpd_uint_t w = 0;
        for (const char *p = start; p < end; p++) w = w * 10 + (mpd_uint_t)(*p - '0');
        result->data[i] = w;
        end = start;
    }
    set_kind(result, kind);
    result->exp = exp;
    result->len = words;
    mpd_setdigits(result);
    return true;
}

}  // namespace

// Parses the whole string, with no allowance for surrounding blanks. Infinities and NaNs return
// without touching the context's rounding; finite numbers are stored exactly first and then
// finalised.
void mpd_qset_string(mpd_t *result, const char *s, const mpd_context_t *ctx, uint32_t *status) {
    uint8_t sign = MPD_POS;
    if (*s == '+' || *s == '-') {
        if (*s == '-') sign = MPD_NEG;
        s++;
    }
    if (ieq(s, "inf") || ieq(s, "infinity")) {
        mpd_setspecial(result, sign, MPD_INF);
        return;
    }
    /* NaN and sNaN with an optional payload of digits */
    uint8_t nan_kind = 0;
    const char *payload = nullptr;
    // strnlen keeps the copy inside short strings such as "n". After a match at least three
    // characters exist, so s + 3 is at worst the terminator.
    if ((s[0] == 'n' || s[0] == 'N') && ieq(std::string(s, strnlen(s, 3)).c_str(), "nan")) {
        nan_kind = MPD_NAN;
        payload = s + 3;
    } else if ((s[0] == 's' || s[0] == 'S') && strlen(s) >= 4 && ieq(std::string(s + 1, 3).c_str(), "nan")) {
        nan_kind = MPD_SNAN;
        payload = s + 4;
    }
    if (nan_kind) {
        const char *p = payload;
        while (is_digit(*p)) p++;
        if (*p != '\0') goto syntax;
        if (p == payload) {
            mpd_setspecial(result, sign, nan_kind);
            return;
        }
        const char *first = payload;
        while (first + 1 < p && *first == '0') first++;
        // A payload of zeros only is the same as no payload.
        if (*first == '0') {
            mpd_setspecial(result, sign, nan_kind);
            return;
        }
        // The limit applies after leading zeros are removed. With prec 9 and clamp 1, eight
        // payload digits are accepted and nine are a syntax error.
        if ((mpd_ssize_t)(p - first) > ctx->prec - ctx->clamp) goto syntax;
        if (!store_digit_text(result, (uint8_t)(sign | nan_kind), first, p, 0, status)) return;
        return;
    }
    {
        /* decimal-part: digits [ '.' [digits] ] | '.' digits */
        const char *int_first = s, *p = s;
        while (is_digit(*p)) p++;
        const char *int_last = p;
        const char *frac_first = p, *frac_last = p;
        if (*p == '.') {
            p++;
            frac_first = p;
            while (is_digit(*p)) p++;
            frac_last = p;
        }
        // At least one digit is required on either side of the point: "5." and ".5" pass, "." and
        // "e5" do not.
        if (int_last == int_first && frac_last == frac_first) goto syntax;
        /* exponent-part, saturated far beyond every context's range */
        const __int128 kExpLimit = (__int128)4 * MPD_MAX_EMAX;
        __int128 exp = 0;
        if (*p == 'e' || *p == 'E') {
            p++;
            bool neg = false;
            if (*p == '+' || *p == '-') {
                neg = *p == '-';
                p++;
            }
            // Rejects "1e" and "1e+", where an exponent is announced but has no digits.
            if (!is_digit(*p)) goto syntax;
            for (; is_digit(*p); p++) {
                // Once the limit is reached the value stops growing, but the remaining digits are
                // still consumed, so long exponents cannot overflow and trailing junk is still
                // found.
                if (exp < kExpLimit) exp = exp * 10 + (*p - '0');
            }
            if (neg) exp = -exp;
        }
        if (*p != '\0') goto syntax;
        std::string digits(int_first, int_last);
        digits.append(frac_first, frac_last);
        // Dropping the point scales the coefficient up, so the exponent falls by the number of
        // fraction digits: "12.34e5" becomes 1234 with exponent 3. The clamps follow because this
        // subtraction, like the last digit read, can pass the limit.
        exp -= (frac_last - frac_first);
        if (exp > kExpLimit) exp = kExpLimit;
        if (exp < -kExpLimit) exp = -kExpLimit;
        if (!store_digit_text(result, sign, digits.data(), digits.data() + digits.size(), (mpd_ssize_t)exp,
                              status))
            return;
        mpd_qfinalize(result, ctx, status);
        return;
    }
// All syntax errors end here with a quiet NaN, whatever sign was read.
syntax:
    mpd_seterror(result, MPD_Conversion_syntax, status);
}

/* ---- output --------------------------------------------------------- */

namespace {

std::string coef_text(const mpd_t *dec) {
    std::string s;
    char buf[24];
    snprintf(buf, sizeof buf, "%llu", (unsigned long long)dec->data[dec->len - 1]);
    s += buf;
    for (mpd_ssize_t i = dec->len - 2; i >= 0; i--) {
        snprintf(buf, sizeof buf, "%019llu", (unsigned long long)dec->data[i]);
        s += buf;
    }
    return s;
}

// Takes a 128-bit value, which printf cannot format, so digits are produced lowest first and then
// emitted in reverse. The sign is always written, and a nonzero fmt selects the capital letter.
void append_exp(std::string &out, __int128 e, int fmt) {
    out += fmt ? 'E' : 'e';
    out += e < 0 ? '-' : '+';
    unsigned __int128 m = e < 0 ? (unsigned __int128)(-e) : (unsigned __int128)e;
    char buf[48];
    int n = 0;
    do {
        buf[n++] = (char)('0' + (int)(m % 10));
        m /= 10;
    } while (m);
    while (n) out += buf[--n];
}

// adj is the exponent of the leading digit. Plain notation needs exp <= 0 and adj >= -6, otherwise
// trailing zeros would have to be invented or too many leading zeros shown.
std::string to_text(const mpd_t *dec, int fmt, bool eng) {
    std::string out;
    if (mpd_isnegative(dec)) out += '-';
    if (mpd_isinfinite(dec)) return out + "Infinity";
    if (mpd_isnan(dec)) {
        out += mpd_issnan(dec) ? "sNaN" : "NaN";
        if (!mpd_iszerocoeff(dec)) out += coef_text(dec);
        return out;
    }
    std::string c = coef_text(dec);
    __int128 digits = (__int128)c.size();
    __int128 exp = dec->exp;
    __int128 adj = exp + digits - 1;
    if (exp <= 0 && adj >= -6) {
        /* plain notation */
        if (exp == 0) return out + c;
        // 12345 with exponent -2 gives point 3 and "123.45"; 123 with exponent -5 gives point -2
        // and "0.00123".
        __int128 point = digits + exp; /* digits before the point */
        if (point > 0) {
            out.append(c, 0, (size_t)point);
            out += '.';
            out.append(c, (size_t)point, std::string::npos);
        } else {
            out += "0.";
            out.append((size_t)(-point), '0');
            out += c;
        }
        return out;
    }
    __int128 shown = adj;
    size_t int_digits = 1;
    if (eng) {
        if (mpd_iszerocoeff(dec)) {
            /* a zero moves its exponent up to a multiple of three and
               shows the difference as zeros after the point */
            __int128 m = ((adj % 3) + 3) % 3;
            // Zero with exponent 4 has m = 1 and up = 2, so it prints as 0.00e+6, which still
            // reads back with exponent 4.
            __int128 up = m == 0 ? 0 : 3 - m;
            shown = adj + up;
            out += '0';
            if (up) {
                out += '.';
                out.append((size_t)up, '0');
            }
            append_exp(out, shown, fmt);
            return out;
        }
        // The double remainder keeps m in 0 to 2 for negative exponents as well: adj = -7 gives m
        // = 2 and shown = -9, so 1 with exponent -7 prints as 100e-9.
        __int128 m = ((adj % 3) + 3) % 3;
        shown = adj - m;
        int_digits = (size_t)(m + 1);
    }
    // Engineering form may need up to three digits before the point, more than a short coefficient
    // has.
    if (c.size() < int_digits) c.append(int_digits - c.size(), '0');
    out.append(c, 0, int_digits);
    if (c.size() > int_digits) {
        out += '.';
        out.append(c, int_digits, std::string::npos);
    }
    // Only engineering form can reach zero here: 1 with exponent 2 prints as plain 100.
    if (shown != 0) append_exp(out, shown, fmt);
    return out;
}

// Returns the length without the terminator, or -1 with *res null when allocation fails. The
// buffer belongs to the caller.
mpd_ssize_t to_alloc(char **res, const std::string &s) {
    char *p = (char *)mpd_mallocfunc(s.size() + 1);
    if (!p) {
        *res = nullptr;
        return -1;
    }
    memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    *res = p;
    return (mpd_ssize_t)s.size();
}

}  // namespace

mpd_ssize_t mpd_to_sci_size(char **res, const mpd_t *dec, int fmt) {
    return to_alloc(res, to_text(dec, fmt, false));
}

mpd_ssize_t mpd_to_eng_size(char **res, const mpd_t *dec, int fmt) {
    return to_alloc(res, to_text(dec, fmt, true));
}

char *mpd_to_sci(const mpd_t *dec, int fmt) {
    char *res;
    // The size can be ignored because res is null on failure, and that null is passed on to the
    // caller.
    mpd_to_sci_size(&res, dec, fmt);
    return res;
}

char *mpd_to_eng(const mpd_t *dec, int fmt) {
    char *res;
    mpd_to_eng_size(&res, dec, fmt);
    return res;
}
