/* Text conversions of the int type in bases 2 to 36, both ways.

   Power-of-two bases are converted in linear time, bit group by bit group.
   Other bases go through the largest power R of the base below 2**30
   ("limbs" of several characters each): between binary digits and limbs a
   divide-and-conquer scheme splits the number at 2**(30*s) (or R**s),
   converts both halves and recombines them with one Karatsuba
   multiplication by a cached power, so large numbers convert in
   sub-quadratic time; small pieces use the schoolbook method.

   Also the digit-value table, the limit on digits of non-power-of-two
   conversions and the int-from-text entry points. Part of the runtime
   library. */
#include "internal/long_impl.h"

#include <math.h>
#include <utility>

using namespace tallong;

/* Value of each byte as a digit; 37 for anything that is not one. */
const unsigned char _TalLong_DigitValue[256] = {
#define N 37
    N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,
    N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  0,  1,  2,  3,
    4,  5,  6,  7,  8,  9,  N,  N,  N,  N,  N,  N,  N,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
    23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, N,  N,  N,  N,  N,  N,  10, 11, 12, 13, 14, 15, 16,
    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, N,  N,  N,  N,  N,  N,  N,
    N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,
    N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,
    N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,
    N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,
    N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,
#undef N
};

/* ---- the digit limit --------------------------------------------------- */

int _TalLong_MaxStrDigits = MAX_STR_DIGITS_DEFAULT;

int _TalLong_GetMaxStrDigits(void) { return _TalLong_MaxStrDigits; }

int _TalLong_SetMaxStrDigits(int maxdigits) {
    if (maxdigits != 0 && maxdigits < MAX_STR_DIGITS_THRESHOLD) {
        TalErr_Format(TalExc_ValueError, "maxdigits must be >= %d or 0", MAX_STR_DIGITS_THRESHOLD);
        return -1;
    }
    _TalLong_MaxStrDigits = maxdigits;
    return 0;
}

int tallong::max_str_digits() { return _TalLong_MaxStrDigits; }

/* ---- buffers ----------------------------------------------------------- */

namespace tallong {

TextBuf::~TextBuf() { TalMem_Free(p_); }

bool TextBuf::reserve(Tal_ssize_t n) {
    if (n <= cap_) return true;
    Tal_ssize_t cap = Tal_MAX(n, cap_ + cap_ / 2 + 16);
    char *p = (char *)TalMem_Realloc(p_, (size_t)cap);
    if (p == nullptr) {
        TalErr_NoMemory();
        return false;
    }
    p_ = p;
    cap_ = cap;
    return true;
}

bool TextBuf::append(const char *s, Tal_ssize_t n) {
    if (!reserve(len_ + n)) return false;
    memcpy(p_ + len_, s, (size_t)n);
    len_ += n;
    return true;
}

}  // namespace tallong

namespace {

/* A digit array owned by its scope; movable. */
class DigitVec {
public:
    DigitVec() = default;
    ~DigitVec() { TalMem_Free(p_); }
    DigitVec(DigitVec &&o) noexcept : p_(o.p_), n_(o.n_) {
        o.p_ = nullptr;
        o.n_ = 0;
    }
    DigitVec &operator=(DigitVec &&o) noexcept {
        std::swap(p_, o.p_);
        std::swap(n_, o.n_);
        return *this;
    }
    DigitVec(const DigitVec &) = delete;
    DigitVec &operator=(const DigitVec &) = delete;
    /* Room for n digits, all zero; false with MemoryError. */
    bool alloc(Tal_ssize_t n) {
        TalMem_Free(p_);
        n_ = 0;
        p_ = n > TAL_SSIZE_T_MAX / 4 ? nullptr
                                     : (tal_digit *)TalMem_Calloc((size_t)(n > 0 ? n : 1), sizeof(tal_digit));
        if (p_ == nullptr) {
            TalErr_NoMemory();
            return false;
        }
        n_ = n;
        return true;
    }
    tal_digit *data() const { return p_; }
    Tal_ssize_t size() const { return n_; }
    void set_size(Tal_ssize_t n) { n_ = n; }

private:
    tal_digit *p_ = nullptr;
    Tal_ssize_t n_ = 0;
};

/* Pieces at or below this many digits (or limbs) convert by the
   schoolbook method. */
constexpr Tal_ssize_t DC_THRESHOLD = 64;

/* The split point s = DC_THRESHOLD * 2**j with s < n <= 2s. */
int split_level(Tal_ssize_t n) {
    int j = 0;
    while ((DC_THRESHOLD << (j + 1)) < n) j++;
    return j;
}

/* R = base**chars, the largest power of the base below 2**30. */
struct LimbRadix {
    tal_digit value;
    int chars;
};
LimbRadix limb_radix(int base) {
    tal_twodigits r = (tal_twodigits)base;
    int chars = 1;
    while (r * (tal_twodigits)base < BASE) {
        r *= (tal_twodigits)base;
        chars++;
    }
    return {(tal_digit)r, chars};
}

/* Binary digits to limbs of radix R. */
template <class Radix> class ToLimbs {
public:
    ToLimbs(const Radix &r, double log2_radix) : r_(r), log2_radix_(log2_radix) {}

    bool convert(const tal_digit *d, Tal_ssize_t n, DigitVec &out) {
        n = strip(d, n);
        if (n <= DC_THRESHOLD) return basecase(d, n, out);
        const int j = split_level(n);
        const Tal_ssize_t s = DC_THRESHOLD << j;
        DigitVec hi, lo;
        if (!convert(d + s, n - s, hi) || !convert(d, s, lo)) return false;
        const DigitVec *p = power(j);
        if (p == nullptr) return false;
        return combine(hi, *p, lo, out);
    }

private:
    Tal_ssize_t limb_bound(Tal_ssize_t n) const { return (Tal_ssize_t)((double)n * SHIFT / log2_radix_) + 2; }

    /* value = value * 2**30 + digit, from the top digit down. */
    bool basecase(const tal_digit *d, Tal_ssize_t n, DigitVec &out) {
        if (!out.alloc(limb_bound(n))) return false;
        tal_digit *z = out.data();
        Tal_ssize_t size = 0;
        for (Tal_ssize_t i = n - 1; i >= 0; i--) {
            tal_twodigits hi = d[i];
            for (Tal_ssize_t k = 0; k < size; k++) {
                tal_twodigits t = ((tal_twodigits)z[k] << SHIFT) | hi;
                hi = r_.hi(t);
                z[k] = r_.lo(t);
            }
            while (hi != 0) {
                z[size++] = r_.lo(hi);
                hi = r_.hi(hi);
            }
        }
        out.set_size(size);
        return true;
    }

    /* 2**(30 * DC_THRESHOLD * 2**j) in radix R, by repeated squaring. */
    const DigitVec *power(int j) {
        while (npowers_ <= j) {
            DigitVec &next = powers_[npowers_];
            if (npowers_ == 0) {
                DigitVec one;
                if (!one.alloc(DC_THRESHOLD + 1)) return nullptr;
                one.data()[DC_THRESHOLD] = 1;
                if (!basecase(one.data(), DC_THRESHOLD + 1, next)) return nullptr;
            } else {
                const DigitVec &prev = powers_[npowers_ - 1];
                if (!next.alloc(2 * prev.size())) return nullptr;
                if (!mag_mul(r_, next.data(), prev.data(), prev.size(), prev.data(), prev.size())) return nullptr;
                next.set_size(strip(next.data(), next.size()));
            }
            npowers_++;
        }
        return &powers_[j];
    }

    bool combine(const DigitVec &hi, const DigitVec &p, const DigitVec &lo, DigitVec &out) {
        if (hi.size() == 0) {
            out = std::move(const_cast<DigitVec &>(lo));
            return true;
        }
        const Tal_ssize_t n = hi.size() + p.size();
        if (!out.alloc(n)) return false;
        if (!mag_mul(r_, out.data(), hi.data(), hi.size(), p.data(), p.size())) return false;
        mag_add(r_, out.data(), out.data(), n, lo.data(), lo.size());
        out.set_size(strip(out.data(), n));
        return true;
    }

    const Radix &r_;
    double log2_radix_;
    DigitVec powers_[48];
    int npowers_ = 0;
};

/* Limbs of radix R to binary digits. */
class FromLimbs {
public:
    FromLimbs(tal_digit radix, double log2_radix) : radix_(radix), log2_radix_(log2_radix) {}

    bool convert(const tal_digit *l, Tal_ssize_t n, DigitVec &out) {
        n = strip(l, n);
        if (n <= DC_THRESHOLD) return basecase(l, n, out);
        const int j = split_level(n);
        const Tal_ssize_t s = DC_THRESHOLD << j;
        DigitVec hi, lo;
        if (!convert(l + s, n - s, hi) || !convert(l, s, lo)) return false;
        const DigitVec *p = power(j);
        if (p == nullptr) return false;
        if (hi.size() == 0) {
            out = std::move(lo);
            return true;
        }
        const Tal_ssize_t size = hi.size() + p->size();
        if (!out.alloc(size)) return false;
        if (!mag_mul(Radix2{}, out.data(), hi.data(), hi.size(), p->data(), p->size())) return false;
        mag_add(Radix2{}, out.data(), out.data(), size, lo.data(), lo.size());
        out.set_size(strip(out.data(), size));
        return true;
    }

private:
    /* value = value * R + limb, from the top limb down. */
    bool basecase(const tal_digit *l, Tal_ssize_t n, DigitVec &out) {
        if (!out.alloc((Tal_ssize_t)((double)n * log2_radix_ / SHIFT) + 2)) return false;
        tal_digit *z = out.data();
        Tal_ssize_t size = 0;
        for (Tal_ssize_t i = n - 1; i >= 0; i--) {
            tal_digit carry = mag_mul1(z, z, size, radix_, l[i]);
            if (carry != 0) z[size++] = carry;
        }
        out.set_size(size);
        return true;
    }

    /* R**(DC_THRESHOLD * 2**j) in binary. */
    const DigitVec *power(int j) {
        while (npowers_ <= j) {
            DigitVec &next = powers_[npowers_];
            if (npowers_ == 0) {
                DigitVec one;
                if (!one.alloc(DC_THRESHOLD + 1)) return nullptr;
                one.data()[DC_THRESHOLD] = 1;
                if (!basecase(one.data(), DC_THRESHOLD + 1, next)) return nullptr;
            } else {
                const DigitVec &prev = powers_[npowers_ - 1];
                if (!next.alloc(2 * prev.size())) return nullptr;
                if (!mag_mul(Radix2{}, next.data(), prev.data(), prev.size(), prev.data(), prev.size())) {
                    return nullptr;
                }
                next.set_size(strip(next.data(), next.size()));
            }
            npowers_++;
        }
        return &powers_[j];
    }

    tal_digit radix_;
    double log2_radix_;
    DigitVec powers_[48];
    int npowers_ = 0;
};

const char digit_chars_lower[] = "0123456789abcdefghijklmnopqrstuvwxyz";
const char digit_chars_upper[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

inline bool is_power_of_two(int base) { return (base & (base - 1)) == 0; }

void raise_too_many_output_digits(int limit) {
    TalErr_Format(TalExc_ValueError,
                  "Exceeds the limit (%d digits) for integer string conversion; "
                  "use sys.set_int_max_str_digits() to increase the limit",
                  limit);
}

/* Linear conversion for bases 2, 4, 8, 16 and 32: groups of bits from the
   least significant end. */
bool format_binary_base(const TalLongObject *v, int base, const char *chars, TextBuf &out) {
    const int bits = __builtin_ctz((unsigned)base);
    const int64_t nbits = numbits(v);
    const Tal_ssize_t nchars = (Tal_ssize_t)((nbits + bits - 1) / bits);
    const Tal_ssize_t start = out.size();
    if (!out.reserve(start + nchars)) return false;
    char *p = out.data() + start;
    const Tal_ssize_t n = ndigits(v);
    tal_twodigits acc = 0;
    int accbits = 0;
    Tal_ssize_t di = 0;
    for (Tal_ssize_t k = nchars - 1; k >= 0; k--) {
        if (accbits < bits && di < n) {
            acc |= (tal_twodigits)v->ob_digit[di++] << accbits;
            accbits += SHIFT;
        }
        p[k] = chars[acc & (tal_twodigits)(base - 1)];
        acc >>= bits;
        accbits -= bits;
    }
    out.set_size(start + nchars);
    return true;
}

template <class Radix> bool limbs_of(const Radix &r, double log2_radix, const TalLongObject *v, DigitVec &limbs) {
    ToLimbs<Radix> conv(r, log2_radix);
    return conv.convert(v->ob_digit, ndigits(v), limbs);
}

}  // namespace

namespace tallong {

bool format_magnitude(const TalLongObject *v, int base, bool upper, TextBuf &out) {
    const char *chars = upper ? digit_chars_upper : digit_chars_lower;
    if (is_zero(v)) return out.push('0');
    if (is_power_of_two(base)) return format_binary_base(v, base, chars, out);
    if (base == 10 && ndigits(v) <= 2) {
        /* Up to two digits (60 bits) fit a machine word: the common case of
           every small number printed. */
        uint64_t x = v->ob_digit[0];
        if (ndigits(v) == 2) x |= (uint64_t)v->ob_digit[1] << SHIFT;
        char text[24];
        int n = 0;
        for (; x != 0; x /= 10) text[n++] = (char)('0' + x % 10);
        const Tal_ssize_t start = out.size();
        if (!out.reserve(start + n)) return false;
        char *p = out.data() + start;
        for (int i = n - 1; i >= 0; i--) *p++ = text[i];
        out.set_size(start + n);
        return true;
    }

    const int limit = max_str_digits();
    const int64_t nbits = numbits(v);
    if (limit > 0) {
        /* A lower bound on the digit count rejects huge values before any
           work is done. */
        double lower = floor((double)(nbits - 1) * (M_LN2 / log((double)base)) * (1.0 - 1e-12)) + 1.0;
        if (lower > (double)limit) {
            raise_too_many_output_digits(limit);
            return false;
        }
    }
    const LimbRadix lr = limb_radix(base);
    const double log2_radix = log2((double)lr.value);
    DigitVec limbs;
    bool ok = base == 10 ? limbs_of(Radix1e9{}, log2_radix, v, limbs)
                         : limbs_of(AnyRadix{lr.value}, log2_radix, v, limbs);
    if (!ok) return false;
    const tal_digit *l = limbs.data();
    const Tal_ssize_t nl = limbs.size();
    /* The top limb without leading zeros, then every limb in full. */
    char top[32];
    int ntop = 0;
    for (tal_digit x = l[nl - 1]; x != 0; x /= (tal_digit)base) top[ntop++] = chars[x % (tal_digit)base];
    const Tal_ssize_t total = ntop + (nl - 1) * lr.chars;
    if (limit > 0 && total > limit) {
        raise_too_many_output_digits(limit);
        return false;
    }
    const Tal_ssize_t start = out.size();
    if (!out.reserve(start + total)) return false;
    char *p = out.data() + start;
    for (int i = ntop - 1; i >= 0; i--) *p++ = top[i];
    for (Tal_ssize_t k = nl - 2; k >= 0; k--) {
        tal_digit x = l[k];
        for (int i = lr.chars - 1; i >= 0; i--) {
            p[i] = chars[x % (tal_digit)base];
            x /= (tal_digit)base;
        }
        p += lr.chars;
    }
    out.set_size(start + total);
    return true;
}

TalObject *to_text(TalObject *obj, int base, bool prefix) {
    if (obj == nullptr || !TalLong_Check(obj)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    const TalLongObject *v = as_long(obj);
    TextBuf buf;
    if (is_negative(v) && !buf.push('-')) return nullptr;
    if (prefix && (base == 2 || base == 8 || base == 16)) {
        const char *p = base == 2 ? "0b" : base == 8 ? "0o" : "0x";
        if (!buf.append(p, 2)) return nullptr;
    }
    if (!format_magnitude(v, base, false, buf)) return nullptr;
    TalObject *s = TalUnicode_New(buf.size(), 127);
    if (s == nullptr) return nullptr;
    memcpy(TalUnicode_1BYTE_DATA(s), buf.data(), (size_t)buf.size());
    return s;
}

}  // namespace tallong

TalObject *_TalLong_Format(TalObject *obj, int base) {
    if (base < 2 || base > 36) {
        TalErr_SetString(TalExc_ValueError, "int() base must be >= 2 and <= 36, or 0");
        return nullptr;
    }
    return to_text(obj, base, true);
}

int _TalLong_FormatWriter(void *writer, TalObject *obj, int base, int alternate) {
    TalObject *s = to_text(obj, base, alternate != 0);
    if (s == nullptr) return -1;
    int r = _TalUnicodeWriter_WriteStr((_TalUnicodeWriter *)writer, s);
    Tal_DECREF(s);
    return r;
}

/* ---- parsing ----------------------------------------------------------- */

namespace {

inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline int digit_value(char c) { return _TalLong_DigitValue[(unsigned char)c]; }

/* Value of the digits in [p, end) (underscores skipped), ndig digits in
   all, in a power-of-two base. */
TalObject *value_binary_base(const char *p, const char *end, Tal_ssize_t ndig, int base) {
    const int bits = __builtin_ctz((unsigned)base);
    const int64_t total_bits = (int64_t)ndig * bits;
    if (total_bits / SHIFT >= MAX_DIGITS) {
        TalErr_SetString(TalExc_ValueError, "int string too large to convert");
        return nullptr;
    }
    TalLongObject *z = alloc((Tal_ssize_t)((total_bits + SHIFT - 1) / SHIFT));
    if (z == nullptr) return nullptr;
    tal_twodigits acc = 0;
    int accbits = 0;
    Tal_ssize_t di = 0;
    for (const char *q = end; q > p;) {
        char c = *--q;
        if (c == '_') continue;
        acc |= (tal_twodigits)digit_value(c) << accbits;
        accbits += bits;
        if (accbits >= SHIFT) {
            z->ob_digit[di++] = (tal_digit)(acc & MASK);
            acc >>= SHIFT;
            accbits -= SHIFT;
        }
    }
    if (accbits > 0) z->ob_digit[di++] = (tal_digit)acc;
    while (di < ndigits(z)) z->ob_digit[di++] = 0;
    return maybe_small(normalize(z));
}

/* Value of the digits in [p, end) in any other base, through limbs. */
TalObject *value_other_base(const char *p, const char *end, Tal_ssize_t ndig, int base) {
    const LimbRadix lr = limb_radix(base);
    const Tal_ssize_t nlimbs = (ndig + lr.chars - 1) / lr.chars;
    DigitVec limbs;
    if (!limbs.alloc(nlimbs)) return nullptr;
    /* Limbs from the least significant end: chars digits each. */
    Tal_ssize_t li = 0;
    tal_digit limb = 0, scale = 1;
    int count = 0;
    for (const char *q = end; q > p;) {
        char c = *--q;
        if (c == '_') continue;
        limb += (tal_digit)digit_value(c) * scale;
        scale *= (tal_digit)base;
        if (++count == lr.chars) {
            limbs.data()[li++] = limb;
            limb = 0;
            scale = 1;
            count = 0;
        }
    }
    if (count > 0) limbs.data()[li++] = limb;
    FromLimbs conv(lr.value, log2((double)lr.value));
    DigitVec bin;
    if (!conv.convert(limbs.data(), li, bin)) return nullptr;
    return from_digits(bin.data(), bin.size(), 1);
}

}  // namespace

namespace tallong {

/* The literal: optional whitespace, an optional sign, an optional base
   prefix (0x, 0o, 0b; in base 0 it picks the base, and a literal of base 0
   without one is decimal and may start with 0 only when it is all zeros),
   digits with single underscores between them (one may also follow the
   prefix), and optional whitespace. */
TalObject *parse(const char *s, const char *end, int base, const char **pend) {
    const char *p = s;
    while (p < end && is_space(*p)) p++;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    bool zeros_only = false;
    if (base == 0) {
        if (p + 1 < end && p[0] == '0') {
            char c = p[1];
            base = (c == 'x' || c == 'X') ? 16 : (c == 'o' || c == 'O') ? 8 : (c == 'b' || c == 'B') ? 2 : 10;
            zeros_only = base == 10;
        } else {
            base = 10;
        }
    }
    bool after_prefix = false;
    if (p + 1 < end && p[0] == '0') {
        char c = (char)(p[1] | 0x20);
        if ((base == 16 && c == 'x') || (base == 8 && c == 'o') || (base == 2 && c == 'b')) {
            p += 2;
            after_prefix = true;
        }
    }
    const char *digits = p;
    Tal_ssize_t ndig = 0;
    bool last_underscore = false;
    while (p < end) {
        char c = *p;
        if (c == '_') {
            if (last_underscore || (ndig == 0 && !after_prefix)) break;
            last_underscore = true;
        } else if (digit_value(c) < base) {
            if (zeros_only && c != '0') break;
            ndig++;
            last_underscore = false;
        } else {
            break;
        }
        p++;
    }
    if (ndig == 0 || last_underscore) {
        *pend = p;
        return nullptr;
    }
    const char *digits_end = p;
    while (p < end && is_space(*p)) p++;
    *pend = p;
    if (!is_power_of_two(base)) {
        int limit = max_str_digits();
        if (limit > 0 && ndig > limit) {
            TalErr_Format(TalExc_ValueError,
                          "Exceeds the limit (%d digits) for integer string conversion: value has %zd digits; "
                          "use sys.set_int_max_str_digits() to increase the limit",
                          limit, ndig);
            return nullptr;
        }
    }
    TalObject *v = is_power_of_two(base) ? value_binary_base(digits, digits_end, ndig, base)
                                         : value_other_base(digits, digits_end, ndig, base);
    if (v != nullptr && negative) Tal_SETREF(v, neg(as_long(v)));
    return v;
}

}  // namespace tallong

namespace {

bool check_base(int base) {
    if ((base != 0 && base < 2) || base > 36) {
        TalErr_SetString(TalExc_ValueError, "int() base must be >= 2 and <= 36, or 0");
        return false;
    }
    return true;
}

/* ValueError "invalid literal for int() with base %d: %R" for the text
   `shown`; with cut_repr its repr is cut to 200 characters (texts given as
   C strings or bytes are cut before they are shown). The message is built here
   because the repr may hold any characters. */
void invalid_literal(int base, TalObject *shown, bool cut_repr) {
    TalObject *r = TalObject_Repr(shown);
    if (r != nullptr && cut_repr && TalUnicode_GetLength(r) > 200) Tal_SETREF(r, TalUnicode_Substring(r, 0, 200));
    if (r == nullptr) return;
    Tal_ssize_t len;
    const char *text = TalUnicode_AsUTF8AndSize(r, &len);
    if (text != nullptr) {
        TextBuf msg;
        char head[64];
        int n = snprintf(head, sizeof head, "invalid literal for int() with base %d: ", base);
        if (msg.append(head, n) && msg.append(text, len) && msg.push('\0')) {
            TalErr_SetString(TalExc_ValueError, msg.data());
        }
    }
    Tal_DECREF(r);
}

}  // namespace

TalObject *TalLong_FromString(const char *str, char **pend, int base) {
    if (!check_base(base)) return nullptr;
    const char *end = str + strlen(str);
    const char *stop;
    TalObject *v = parse(str, end, base, &stop);
    if (pend != nullptr) *pend = (char *)stop;
    if (v != nullptr) {
        if (stop == end) return v;
        Tal_DECREF(v);
    } else if (TalErr_Occurred()) {
        return nullptr;
    }
    TalObject *shown = TalUnicode_FromStringAndSize(str, Tal_MIN(end - str, (Tal_ssize_t)200));
    if (shown == nullptr) return nullptr;
    invalid_literal(base, shown, false);
    Tal_DECREF(shown);
    return nullptr;
}

TalObject *_TalLong_FromBytes(const char *s, Tal_ssize_t len, int base) {
    if (!check_base(base)) return nullptr;
    const char *stop;
    TalObject *v = parse(s, s + len, base, &stop);
    if (v != nullptr) {
        if (stop == s + len) return v;
        Tal_DECREF(v);
    } else if (TalErr_Occurred()) {
        return nullptr;
    }
    TalObject *shown = TalBytes_FromStringAndSize(s, Tal_MIN(len, (Tal_ssize_t)200));
    if (shown == nullptr) return nullptr;
    invalid_literal(base, shown, false);
    Tal_DECREF(shown);
    return nullptr;
}

TalObject *TalLong_FromUnicodeObject(TalObject *u, int base) {
    if (u == nullptr || !TalUnicode_Check(u)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    if (!check_base(base)) return nullptr;
    /* Other decimal digits and white space are read as their ASCII forms. */
    TalObject *ascii = TalUnicode_IS_ASCII(u) ? Tal_NewRef(u) : _TalUnicode_TransformDecimalAndSpaceToASCII(u);
    if (ascii == nullptr) return nullptr;
    Tal_ssize_t len;
    const char *s = TalUnicode_AsUTF8AndSize(ascii, &len);
    TalObject *v = nullptr;
    bool complete = false;
    if (s != nullptr) {
        const char *stop;
        v = parse(s, s + len, base, &stop);
        complete = stop == s + len;
    }
    Tal_DECREF(ascii);
    if (v != nullptr) {
        if (complete) return v;
        Tal_DECREF(v);
    } else if (TalErr_Occurred()) {
        return nullptr;
    }
    invalid_literal(base, u, true);
    return nullptr;
}
