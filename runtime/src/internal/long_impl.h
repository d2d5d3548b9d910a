/* Internal interface of the int implementation, shared by the long*.cpp
   sources of the runtime library: tag helpers, allocation and
   normalisation, the digit-level (magnitude) routines and the text
   conversions. Nothing here is exported. */
#ifndef TAL_INTERNAL_LONG_IMPL_H
#define TAL_INTERNAL_LONG_IMPL_H

#include "Tal.h"
#include <stddef.h>
#include <string.h>

namespace tallong {

constexpr int SHIFT = TalLong_SHIFT;
constexpr tal_digit MASK = TalLong_MASK;
constexpr tal_twodigits BASE = TalLong_BASE;
constexpr size_t HEAD_SIZE = offsetof(TalLongObject, ob_digit);

/* The largest digit count an int may have: its size in bytes and its bit
   count (a signed 64-bit number) must both stay representable. */
constexpr Tal_ssize_t MAX_DIGITS =
    (Tal_ssize_t)((INT64_MAX / SHIFT) < ((TAL_SSIZE_T_MAX - (Tal_ssize_t)HEAD_SIZE) / 4)
                      ? (INT64_MAX / SHIFT)
                      : ((TAL_SSIZE_T_MAX - (Tal_ssize_t)HEAD_SIZE) / 4));

/* Cached immortal ints -5..256. */
constexpr int SMALL_NEG = 5;
constexpr int SMALL_POS = 257;

/* ---- tag helpers ------------------------------------------------------ */

inline Tal_ssize_t ndigits(const TalLongObject *v) { return (Tal_ssize_t)(v->lv_tag >> _TalLong_NON_SIZE_BITS); }
inline unsigned sign_bits(const TalLongObject *v) { return (unsigned)(v->lv_tag & _TalLong_SIGN_MASK); }
/* -1, 0 or +1 */
inline int sign(const TalLongObject *v) { return 1 - (int)sign_bits(v); }
inline bool is_zero(const TalLongObject *v) { return sign_bits(v) == _TalLong_SIGN_ZERO; }
inline bool is_negative(const TalLongObject *v) { return sign_bits(v) == _TalLong_SIGN_NEGATIVE; }
inline bool is_positive(const TalLongObject *v) { return sign_bits(v) == _TalLong_SIGN_POSITIVE; }
/* At most one digit (the immortal marker does not count). */
inline bool is_compact(const TalLongObject *v) { return (v->lv_tag >> _TalLong_NON_SIZE_BITS) <= 1; }
inline int64_t compact_value(const TalLongObject *v) {
    return (int64_t)(1 - (int)sign_bits(v)) * (int64_t)v->ob_digit[0];
}
/* sign -1, 0 or +1; n digits. Clears the immortal marker. */
inline void set_tag(TalLongObject *v, int sgn, Tal_ssize_t n) {
    v->lv_tag = ((uintptr_t)n << _TalLong_NON_SIZE_BITS) | (uintptr_t)(1 - sgn);
}
inline void flip_sign(TalLongObject *v) {
    if (!is_zero(v)) v->lv_tag ^= (uintptr_t)(_TalLong_SIGN_POSITIVE ^ _TalLong_SIGN_NEGATIVE);
}
inline TalLongObject *as_long(TalObject *o) { return (TalLongObject *)o; }

/* ---- allocation and results ------------------------------------------ */

/* A new exact int with room for n digits (at least one), tagged positive
   with n digits (zero when n is 0). Digits are not initialised except
   digit 0 of a zero. NULL with MemoryError or OverflowError. */
TalLongObject *alloc(Tal_ssize_t n);
/* Drops leading zero digits and fixes the tag; keeps the sign. */
TalLongObject *normalize(TalLongObject *v);
/* Returns the cached int for a small value and releases v; else v. */
TalObject *maybe_small(TalLongObject *v);
TalObject *small_int(int64_t v); /* v in -5..256; new reference */
TalObject *from_int64(int64_t v);
TalObject *from_uint64(uint64_t v);
/* An exact int with the value of v (new reference; v itself if exact). */
TalObject *exact_copy(TalLongObject *v);
/* A new int from a magnitude of n digits and a sign (-1 or +1). */
TalObject *from_digits(const tal_digit *d, Tal_ssize_t n, int sgn);
/* The int for an object: ints are returned (new reference, subclasses
   too); otherwise __index__ is used. NULL with TypeError. */
TalLongObject *index_of(TalObject *o);
/* Number of bits of |v|. */
int64_t numbits(const TalLongObject *v);

/* Magnitude of v when it fits in 64 bits (true), else false. */
bool to_uint64(const TalLongObject *v, uint64_t *mag);

/* Arithmetic on objects, used across the int sources. Each returns a new
   reference or NULL with an exception set. */
TalObject *add(TalLongObject *a, TalLongObject *b);
TalObject *sub(TalLongObject *a, TalLongObject *b);
TalObject *mul(TalLongObject *a, TalLongObject *b);
/* Floor division and modulo; pdiv or pmod may be NULL. 0 or -1. */
int divmod(TalLongObject *a, TalLongObject *b, TalLongObject **pdiv, TalLongObject **pmod);
TalObject *lshift(TalLongObject *a, int64_t count);
TalObject *rshift(TalLongObject *a, int64_t count);
TalObject *neg(TalLongObject *a);
/* 10 ** n for n >= 0. */
TalObject *pow10(int64_t n);

/* ---- magnitudes --------------------------------------------------------
   Digit arrays least significant first. The arithmetic is written once
   for any radix below 2**32: Radix2 is the int's own base 2**30, Radix1e9
   and AnyRadix serve the text conversions. */

struct Radix2 {
    static constexpr tal_twodigits base = BASE;
    static tal_digit lo(tal_twodigits x) { return (tal_digit)(x & MASK); }
    static tal_twodigits hi(tal_twodigits x) { return x >> SHIFT; }
};
struct Radix1e9 {
    static constexpr tal_twodigits base = 1000000000u;
    static tal_digit lo(tal_twodigits x) { return (tal_digit)(x % 1000000000u); }
    static tal_twodigits hi(tal_twodigits x) { return x / 1000000000u; }
};
struct AnyRadix {
    tal_twodigits base;
    tal_digit lo(tal_twodigits x) const { return (tal_digit)(x % base); }
    tal_twodigits hi(tal_twodigits x) const { return x / base; }
};

/* A scratch digit buffer owned by its scope. ok() is false (and
   MemoryError set) when the allocation failed. */
class DigitBuf {
public:
    explicit DigitBuf(Tal_ssize_t n);
    ~DigitBuf();
    DigitBuf(const DigitBuf &) = delete;
    DigitBuf &operator=(const DigitBuf &) = delete;
    bool ok() const { return p_ != nullptr; }
    tal_digit *get() const { return p_; }
    tal_digit &operator[](Tal_ssize_t i) const { return p_[i]; }

private:
    tal_digit *p_;
};

/* Length of a after dropping leading zero digits. */
inline Tal_ssize_t strip(const tal_digit *a, Tal_ssize_t n) {
    while (n > 0 && a[n - 1] == 0) n--;
    return n;
}

/* -1, 0, 1 comparing two stripped magnitudes. */
int mag_cmp(const tal_digit *a, Tal_ssize_t na, const tal_digit *b, Tal_ssize_t nb);

/* z = a + b (na >= nb), z has na digits; returns the carry. z may be a. */
template <class R>
tal_digit mag_add(const R &r, tal_digit *z, const tal_digit *a, Tal_ssize_t na, const tal_digit *b,
                  Tal_ssize_t nb);
/* z = a - b (a >= b as numbers, na >= nb); z has na digits; returns the
   borrow (0 when a >= b). z may be a. */
template <class R>
tal_digit mag_sub(const R &r, tal_digit *z, const tal_digit *a, Tal_ssize_t na, const tal_digit *b,
                  Tal_ssize_t nb);
/* z = a * b; z has na + nb digits and must not overlap a or b. false with
   MemoryError when scratch memory ran out. */
template <class R>
bool mag_mul(const R &r, tal_digit *z, const tal_digit *a, Tal_ssize_t na, const tal_digit *b, Tal_ssize_t nb);
/* z = a * b by a number-theoretic transform (long_transform.cpp), for
   operands far above the Karatsuba threshold; same contract as mag_mul. */
template <class R>
bool mag_mul_transform(const R &r, tal_digit *z, const tal_digit *a, Tal_ssize_t na, const tal_digit *b,
                       Tal_ssize_t nb);

/* z = a * m + add for a single digit m; returns the carry out. */
tal_digit mag_mul1(tal_digit *z, const tal_digit *a, Tal_ssize_t n, tal_digit m, tal_digit add);
/* z = a / d; returns a % d. z may be a. */
tal_digit mag_divrem1(tal_digit *z, const tal_digit *a, Tal_ssize_t n, tal_digit d);
/* q = a / b, r = a % b for nb >= 2, na >= nb, b stripped; q has na - nb + 1
   digits, r has nb digits. false with MemoryError. */
bool mag_divrem(tal_digit *q, tal_digit *r, const tal_digit *a, Tal_ssize_t na, const tal_digit *b,
                Tal_ssize_t nb);
/* z = a << s for 0 <= s < SHIFT; returns the bits shifted out at the top. */
tal_digit mag_lshift(tal_digit *z, const tal_digit *a, Tal_ssize_t n, int s);
/* z = a >> s for 0 <= s < SHIFT (from the top); returns the bits shifted out
   at the bottom. z may be a. */
tal_digit mag_rshift(tal_digit *z, const tal_digit *a, Tal_ssize_t n, int s);

inline int bit_length32(uint32_t x) { return x ? 32 - __builtin_clz(x) : 0; }
inline int bit_length64(uint64_t x) { return x ? 64 - __builtin_clzll(x) : 0; }

/* ---- text ------------------------------------------------------------- */

/* A growable byte buffer for building text. */
class TextBuf {
public:
    TextBuf() = default;
    ~TextBuf();
    TextBuf(const TextBuf &) = delete;
    TextBuf &operator=(const TextBuf &) = delete;
    bool reserve(Tal_ssize_t n); /* false with MemoryError */
    bool push(char c) {
        if (len_ == cap_ && !reserve(len_ + 1)) return false;
        p_[len_++] = c;
        return true;
    }
    bool append(const char *s, Tal_ssize_t n);
    char *data() const { return p_; }
    Tal_ssize_t size() const { return len_; }
    void set_size(Tal_ssize_t n) { len_ = n; }

private:
    char *p_ = nullptr;
    Tal_ssize_t len_ = 0;
    Tal_ssize_t cap_ = 0;
};

/* Writes the digits of |v| in base 2..36 (no sign, no prefix) to out;
   checks the digit limit for bases that are not powers of two. false with
   an exception set. */
bool format_magnitude(const TalLongObject *v, int base, bool upper, TextBuf &out);
/* str of v in base 2..36 with "-" and, when prefixed, "0b"/"0o"/"0x". */
TalObject *to_text(TalObject *v, int base, bool prefix);
/* Parses an int literal from [s, end). See the definition for the rules.
   On success returns the int and sets *pend to where parsing stopped. On a
   syntax error returns NULL without an exception and *pend at the fault;
   other errors return NULL with an exception. */
TalObject *parse(const char *s, const char *end, int base, const char **pend);

/* The current limit on the digits of non-power-of-two conversions. */
int max_str_digits();
constexpr int MAX_STR_DIGITS_DEFAULT = 4300;
constexpr int MAX_STR_DIGITS_THRESHOLD = 640;

/* ---- the type's slots shared with bool --------------------------------- */

extern TalNumberMethods number_methods;
Tal_hash_t hash(TalObject *self);
TalObject *richcompare(TalObject *a, TalObject *b, int op);
/* Readies the bool type (after int). 0 or -1. */
int bool_init_type();
/* int.__format__: the format-spec mini-language for ints. */
TalObject *format_spec(TalObject *v, TalObject *spec);

}  // namespace tallong

#endif
