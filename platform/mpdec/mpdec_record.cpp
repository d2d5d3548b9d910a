/* Decimal layer: number records and their storage, moving coefficients
   between base 10**19 words and GMP integers, native values in and out,
   integers in other bases, and the predicates. */
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mpdec_internal.h"

namespace mpdec {

// Entry n is 10**n, and the last index is 19. Callers that take an index from a digit count must
// stay below 20.
const mpd_uint_t kPow10[20] = {1ULL,
                               10ULL,
                               100ULL,
                               1000ULL,
                               10000ULL,
                               100000ULL,
                               1000000ULL,
                               10000000ULL,
                               100000000ULL,
                               1000000000ULL,
                               10000000000ULL,
                               100000000000ULL,
                               1000000000000ULL,
                               10000000000000ULL,
                               100000000000000ULL,
                               1000000000000000ULL,
                               10000000000000000ULL,
                               100000000000000000ULL,
                               1000000000000000000ULL,
                               10000000000000000000ULL};

// Counts decimal digits by climbing the power table, so 0 counts as one digit and 100 as three.
// The n < 20 test stops the climb before it would read past the table, which matters for 20-digit
// values up to 2**64 - 1.
int word_digits(mpd_uint_t w) {
    int n = 1;
    while (n < 20 && w >= kPow10[n]) n++;
    return n;
}

/* Below this many words, Horner's scheme; above it, GMP's subquadratic
   decimal conversions. */
constexpr mpd_ssize_t kDirectWords = 256;

// Sets z to the coefficient alone; sign and exponent are left to the caller. Words are stored
// least significant first, so both branches start at the top word: {5, 2} becomes 2 * 10**19 + 5.
void load_coef(mpz_ptr z, const mpd_t *a) {
    if (a->len <= kDirectWords) {
        mpz_set_ui(z, 0);
        for (mpd_ssize_t i = a->len - 1; i >= 0; i--) {
            mpz_mul_ui(z, z, (unsigned long)MPD_RADIX);
            mpz_add_ui(z, z, (unsigned long)a->data[i]);
        }
        return;
    }
    std::string s;
    s.reserve((size_t)a->len * MPD_RDIGITS + 1);
    char buf[24];
    // The top word is printed without padding. Every lower word needs its full 19 digits, because
    // a dropped inner zero would shift all the digits above it.
    snprintf(buf, sizeof buf, "%llu", (unsigned long long)a->data[a->len - 1]);
    s += buf;
    for (mpd_ssize_t i = a->len - 2; i >= 0; i--) {
        snprintf(buf, sizeof buf, "%019llu", (unsigned long long)a->data[i]);
        s += buf;
    }
    mpz_set_str(z, s.c_str(), 10);
}

// Restores the rule that the top word is nonzero unless the value is zero, then derives digits
// from it. Words {5, 12, 0} shrink to len 2, giving 19 + 2 = 21 digits. At least one word is kept,
// so zero has len 1 and digits 1.
void set_words_len(mpd_t *r, mpd_ssize_t len) {
    while (len > 1 && r->data[len - 1] == 0) len--;
    r->len = len;
    r->digits = (len - 1) * MPD_RDIGITS + word_digits(r->data[len - 1]);
}

// Writes the magnitude of z into result. The sign comes from kind, so a negative z does not make
// result negative by itself. On false the resize has already turned result into NaN and set the
// status.
bool store(mpd_t *result, uint8_t kind, mpz_srcptr z, mpd_ssize_t exp, uint32_t *status) {
    size_t bits = mpz_sizeinbase(z, 2);
    /* 10**19 > 2**63, so a word carries at least 63 bits. */
    mpd_ssize_t need = (mpd_ssize_t)(bits / 63 + 1);
    if (mpz_sgn(z) == 0) need = 1;
    if (need > kDirectWords) {
        GmpText text(mpz_get_str(nullptr, 10, z));
        // Steps over a minus sign so that only digits are counted and cut into words.
        const char *digits = text.s + (text.s[0] == '-');
        size_t n = strlen(digits);
        mpd_ssize_t words = (mpd_ssize_t)((n + MPD_RDIGITS - 1) / MPD_RDIGITS);
        if (!mpd_qresize(result, words, status)) return false;
        size_t end = n;
        // Cuts the text into 19-digit groups from the right, since word 0 holds the lowest digits.
        // The last group may be shorter: 40 digits give groups of 19, 19 and 2.
        for (mpd_ssize_t i = 0; i < words; i++) {
            size_t start = end >= MPD_RDIGITS ? end - MPD_RDIGITS : 0;
            mpd_uint_t w = 0;
            for (size_t k = start; k < end; k++) w = w * 10 + (mpd_uint_t)(digits[k] - '0');
            result->data[i] = w;
            end = start;
        }
        set_kind(result, kind);
        result->exp = exp;
        set_words_len(result, words);
        return true;
    }
    if (!mpd_qresize(result, need, status)) return false;
    Z t;
    mpz_abs(t, z);
    mpd_ssize_t i = 0;
    while (mpz_sgn(t) != 0) {
        // The call leaves the quotient in t and returns the remainder, so each pass peels off the
        // lowest word. The size estimate above bounds the number of passes, so i stays within the
        // resized storage.
        result->data[i++] = (mpd_uint_t)mpz_tdiv_q_ui(t, t, (unsigned long)MPD_RADIX);
    }
    // Zero never enters the loop, yet a record needs one word.
    if (i == 0) result->data[i++] = 0;
    set_kind(result, kind);
    result->exp = exp;
    set_words_len(result, i);
    return true;
}

// Gives the exact decimal length of the magnitude of z. A value that fits one 64-bit limb is
// counted through the table, without touching the cached powers.
mpd_ssize_t z_digits(mpz_srcptr z) {
    if (mpz_sgn(z) == 0) return 1;
    if (mpz_sizeinbase(z, 2) <= 64) return word_digits((uint64_t)mpz_getlimbn(z, 0));
    /* exact or one too many */
    mpd_ssize_t s = (mpd_ssize_t)mpz_sizeinbase(z, 10);
    Z scratch;
    // A number of s digits is at least 10**(s - 1). If z is smaller, the estimate was one too
    // high: an estimate of 31 for a 30-digit number fails against 10**30 and drops to 30.
    if (mpz_cmpabs(z, pow10(s - 1, scratch)) < 0) s--;
    return s;
}

namespace {

constexpr mpd_ssize_t kCachedPowers = 2100;
constexpr size_t kPoolSize = 32;
constexpr int kPoolMaxLimbs = 64;

/* Per-thread state: the cached powers of ten and the pool of integers.
   Plain GMP integers, so that their release depends on nothing else. */
struct ThreadCache {
    __mpz_struct powers[kCachedPowers];
    // Tells which entries of powers have been initialised. The array itself starts out raw, so an
    // entry must not be read or cleared while its flag is false.
    bool have[kCachedPowers] = {};
    __mpz_struct pool[kPoolSize];
    // Slots below this count own limb storage; those from it upwards are dead and must not be
    // cleared.
    size_t pooled = 0;
    ~ThreadCache() {
        for (mpd_ssize_t i = 0; i < kCachedPowers; i++)
            if (have[i]) mpz_clear(&powers[i]);
        for (size_t i = 0; i < pooled; i++) mpz_clear(&pool[i]);
    }
};

ThreadCache &thread_cache() {
    thread_local ThreadCache cache;
    return cache;
}

}  // namespace

// Hands out an integer set to zero, reusing pooled storage when there is some. Copying the struct
// moves ownership of its limbs to z, and lowering the count first retires the slot so that the two
// never both own them.
void z_acquire(mpz_ptr z) {
    ThreadCache &c = thread_cache();
    if (c.pooled) {
        *z = c.pool[--c.pooled];
        mpz_set_ui(z, 0);
    } else {
        mpz_init2(z, 256);
    }
}

// Takes back an integer from z_acquire or any other initialised one. After the call z must not be
// used or cleared, as its limbs belong to the pool or are gone. The limb limit keeps a huge
// intermediate from staying allocated: with 8-byte limbs, a thread's pool holds at most 32 * 64 *
// 8 = 16384 bytes.
void z_release(mpz_ptr z) {
    ThreadCache &c = thread_cache();
    if (c.pooled < kPoolSize && z->_mp_alloc <= kPoolMaxLimbs)
        c.pool[c.pooled++] = *z;
    else
        mpz_clear(z);
}

// Returns 10**n, either from the thread's cache or built in scratch. Callers must use the returned
// pointer, since scratch is untouched on a cache hit. A cached result lasts as long as the thread
// and must not be modified; a scratch result lasts only until scratch changes.
mpz_srcptr pow10(mpd_ssize_t n, mpz_ptr scratch) {
    if (n < 0 || n >= kCachedPowers) {
        z_pow10(scratch, n);
        return scratch;
    }
    ThreadCache &c = thread_cache();
    if (!c.have[n]) {
        mpz_init(&c.powers[n]);
        z_pow10(&c.powers[n], n);
        // Set last, once the entry holds its final value.
        c.have[n] = true;
    }
    return &c.powers[n];
}

// A negative n yields 1, the same as n = 0, so callers that need a true negative power must handle
// it themselves.
void z_pow10(mpz_ptr z, mpd_ssize_t n) {
    if (n < 20) {
        mpz_set_ui(z, (unsigned long)kPow10[n < 0 ? 0 : n]);
        return;
    }
    mpz_ui_pow_ui(z, 10, (unsigned long)n);
}

// Multiplies z by 10**n in place. A zero z or an n of zero or less leaves z as it is and counts as
// success. False means n exceeds the working limit, and z is then unchanged.
bool z_shift_left(mpz_ptr z, mpd_ssize_t n) {
    if (n <= 0 || mpz_sgn(z) == 0) return true;
    if (n > kMaxWorkDigits) return false;
    if (n < 20) {
        mpz_mul_ui(z, z, (unsigned long)kPow10[n]);
        return true;
    }
    Z scratch;
    mpz_mul(z, z, pow10(n, scratch));
    return true;
}

// Builds a finite number from one native word. A 64-bit value can exceed the radix:
// 18446744073709551615 splits into words 8446744073709551615 and 1. There is no return value, so a
// failed resize shows only as a NaN result and in the status.
void set_triple(mpd_t *result, uint8_t sign, mpd_uint_t coef, mpd_ssize_t exp, uint32_t *status) {
    mpd_ssize_t need = coef >= MPD_RADIX ? 2 : 1;
    if (!mpd_qresize(result, need, status)) return;
    result->data[0] = coef % MPD_RADIX;
    if (need == 2) result->data[1] = coef / MPD_RADIX;
    set_kind(result, sign & MPD_NEG);
    result->exp = exp;
    set_words_len(result, need);
}

}  // namespace mpdec

using namespace mpdec;

/* ---- records -------------------------------------------------------- */

mpd_t *mpd_qnew_size(mpd_ssize_t nwords) {
    if (nwords < MPD_MINALLOC) nwords = MPD_MINALLOC;
    mpd_t *r = (mpd_t *)mpd_mallocfunc(sizeof(mpd_t));
    if (!r) return nullptr;
    r->data = (mpd_uint_t *)mpd_mallocfunc((size_t)nwords * sizeof(mpd_uint_t));
    if (!r->data) {
        mpd_free(r);
        return nullptr;
    }
    // Flags of zero mark both the record and its words as heap-owned, which is what makes mpd_del
    // free the two of them.
    r->flags = 0;
    r->exp = 0;
    r->digits = 1;
    r->len = 1;
    r->alloc = nwords;
    r->data[0] = 0;
    return r;
}

mpd_t *mpd_qnew(void) { return mpd_qnew_size(MPD_MINALLOC); }

// The words and the record are owned separately. A static record whose words have moved to the
// heap gets its words freed but is itself left alone.
void mpd_del(mpd_t *dec) {
    if (!dec) return;
    if (mpd_isdynamic_data(dec)) mpd_free(dec->data);
    if (!(dec->flags & MPD_STATIC)) mpd_free(dec);
}

// Only grows: a request within the current capacity returns at once, and len is never touched.
// Existing words survive growth. On failure the old block stays attached, because the error path
// still writes a zero coefficient into it.
int mpd_qresize(mpd_t *result, mpd_ssize_t nwords, uint32_t *status) {
    if (nwords <= result->alloc) return 1;
    if (nwords < MPD_MINALLOC) nwords = MPD_MINALLOC;
    if ((uint64_t)nwords > SIZE_MAX / sizeof(mpd_uint_t) / 2) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return 0;
    }
    size_t bytes = (size_t)nwords * sizeof(mpd_uint_t);
    if (!mpd_isdynamic_data(result)) {
        /* Static or borrowed words move to a block of our own. */
        mpd_uint_t *p = (mpd_uint_t *)mpd_mallocfunc(bytes);
        if (!p) {
            mpd_seterror(result, MPD_Malloc_error, status);
            return 0;
        }
        memcpy(p, result->data, (size_t)result->alloc * sizeof(mpd_uint_t));
        result->data = p;
        // From here on the words count as dynamic, so later growth uses realloc and mpd_del frees
        // them.
        result->flags &= (uint8_t)~MPD_DATAFLAGS;
    } else {
        mpd_uint_t *p = (mpd_uint_t *)mpd_reallocfunc(result->data, bytes);
        if (!p) {
            mpd_seterror(result, MPD_Malloc_error, status);
            return 0;
        }
        result->data = p;
    }
    result->alloc = nwords;
    return 1;
}

// Copies the value but not the storage: result keeps its own block, and only the len words in use
// are copied. The resize comes before any field is written, so a failure leaves a clean NaN
// instead of a half-copied number.
int mpd_qcopy(mpd_t *result, const mpd_t *a, uint32_t *status) {
    if (result == a) return 1;
    if (!mpd_qresize(result, a->len, status)) return 0;
    set_kind(result, a->flags);
    result->exp = a->exp;
    result->digits = a->digits;
    result->len = a->len;
    memcpy(result->data, a->data, (size_t)a->len * sizeof(mpd_uint_t));
    return 1;
}

mpd_t *mpd_qncopy(const mpd_t *a) {
    mpd_t *r = mpd_qnew_size(a->len);
    if (!r) return nullptr;
    uint32_t status = 0;
    // The new record already has room for a->len words, so the resize inside the copy returns
    // early and the local status has no error to report.
    mpd_qcopy(r, a, &status);
    return r;
}

// Changes only the sign and applies no context, so nothing is rounded and NaN payloads are kept.
// The early return leaves the NaN from a failed copy as it is.
void mpd_qcopy_abs(mpd_t *result, const mpd_t *a, uint32_t *status) {
    if (!mpd_qcopy(result, a, status)) return;
    result->flags &= (uint8_t)~MPD_NEG;
}

void mpd_qcopy_negate(mpd_t *result, const mpd_t *a, uint32_t *status) {
    if (!mpd_qcopy(result, a, status)) return;
    result->flags ^= MPD_NEG;
}

void mpd_zerocoeff(mpd_t *result) {
    result->data[0] = 0;
    result->len = 1;
    result->digits = 1;
}

// Clears the coefficient too, so a NaN set here carries no payload. It needs storage for one word
// and cannot fail.
void mpd_setspecial(mpd_t *result, uint8_t sign, uint8_t type) {
    set_kind(result, (uint8_t)(sign | type));
    result->exp = 0;
    mpd_zerocoeff(result);
}

// Adds to the status and never clears it, so conditions from earlier steps stay visible to the
// caller.
void mpd_seterror(mpd_t *result, uint32_t flags, uint32_t *status) {
    mpd_setspecial(result, MPD_POS, MPD_NAN);
    *status |= flags;
}

void mpd_set_sign(mpd_t *result, uint8_t sign) {
    result->flags = (uint8_t)((result->flags & ~MPD_NEG) | (sign & MPD_NEG));
}
void mpd_set_positive(mpd_t *result) { result->flags &= (uint8_t)~MPD_NEG; }
void mpd_set_negative(mpd_t *result) { result->flags |= MPD_NEG; }
void mpd_set_flags(mpd_t *result, uint8_t flags) { set_kind(result, flags); }
// Drops sign and special bits but keeps the ownership bits, without which mpd_del could free
// memory the record does not own.
void mpd_clear_flags(mpd_t *result) { result->flags &= (uint8_t)(MPD_STATIC | MPD_DATAFLAGS); }

// To be called after words were written directly: it trims leading zero words and recomputes
// digits. A len below 1 is treated as one word.
void mpd_setdigits(mpd_t *result) { set_words_len(result, result->len < 1 ? 1 : result->len); }

/* ---- native values -------------------------------------------------- */

static void set_u64(mpd_t *result, uint8_t sign, uint64_t mag, const mpd_context_t *ctx, uint32_t *status) {
    set_triple(result, sign, mag, 0, status);
    if (mpd_isnan(result)) return; /* storage failed */
    mpd_qfinalize(result, ctx, status);
}

void mpd_qset_i64(mpd_t *result, int64_t a, const mpd_context_t *ctx, uint32_t *status) {
    // Negating in unsigned arithmetic also covers INT64_MIN, whose magnitude 9223372036854775808
    // does not fit in int64_t.
    uint64_t mag = a < 0 ? (uint64_t)0 - (uint64_t)a : (uint64_t)a;
    set_u64(result, a < 0 ? MPD_NEG : MPD_POS, mag, ctx, status);
}
void mpd_qset_ssize(mpd_t *result, mpd_ssize_t a, const mpd_context_t *ctx, uint32_t *status) {
    mpd_qset_i64(result, a, ctx, status);
}
void mpd_qset_uint(mpd_t *result, mpd_uint_t a, const mpd_context_t *ctx, uint32_t *status) {
    set_u64(result, MPD_POS, a, ctx, status);
}
void mpd_qset_u64(mpd_t *result, uint64_t a, const mpd_context_t *ctx, uint32_t *status) {
    set_u64(result, MPD_POS, a, ctx, status);
}
void mpd_qset_i32(mpd_t *result, int32_t a, const mpd_context_t *ctx, uint32_t *status) {
    mpd_qset_i64(result, a, ctx, status);
}
void mpd_qset_u32(mpd_t *result, uint32_t a, const mpd_context_t *ctx, uint32_t *status) {
    set_u64(result, MPD_POS, a, ctx, status);
}
void mpd_qsset_ssize(mpd_t *result, mpd_ssize_t a, const mpd_context_t *ctx, uint32_t *status) {
    mpd_qset_i64(result, a, ctx, status);
}
void mpd_qsset_uint(mpd_t *result, mpd_uint_t a, const mpd_context_t *ctx, uint32_t *status) {
    set_u64(result, MPD_POS, a, ctx, status);
}

/* The integral value of a as a signed GMP integer; false when a is not
   finite, not an integer, or too large to carry. */
static bool integral_value(mpz_ptr z, const mpd_t *a, mpd_ssize_t max_exp = 40) {
    if (mpd_isspecial(a)) return false;
    load_coef(z, a);
    if (a->exp < 0) {
        if (mpz_sgn(z) == 0) return true;
        Z p, r;
        // With more fractional places than digits, a nonzero value lies below 1. Testing this
        // first also keeps a very negative exponent from building a huge power.
        if (-a->exp > a->digits) return false;
        z_pow10(p, -a->exp);
        // 1200 with exponent -2 divides by 100 to 12 with remainder 0 and passes; 1250 leaves 50
        // and is refused.
        mpz_tdiv_qr(z, r, z, p);
        if (mpz_sgn(r) != 0) return false;
    } else if (a->exp > 0 && mpz_sgn(z) != 0) {
        if (a->exp > max_exp) return false;
        z_shift_left(z, a->exp);
    }
    if (mpd_isnegative(a)) mpz_neg(z, z);
    return true;
}

// INT64_MAX is also a legitimate result, so only the status bit tells failure apart. As the bit is
// only ever added, the caller should start from a status without it.
int64_t mpd_qget_i64(const mpd_t *a, uint32_t *status) {
    Z z;
    if (!integral_value(z, a) || !mpz_fits_slong_p(z)) {
        *status |= MPD_Invalid_operation;
        return INT64_MAX;
    }
    return (int64_t)mpz_get_si(z);
}

mpd_ssize_t mpd_qget_ssize(const mpd_t *a, uint32_t *status) { return mpd_qget_i64(a, status); }

// Negative zero is accepted and gives 0, because the sign is tested on the converted integer.
uint64_t mpd_qget_u64(const mpd_t *a, uint32_t *status) {
    Z z;
    if (!integral_value(z, a) || mpz_sgn(z) < 0 || !mpz_fits_ulong_p(z)) {
        *status |= MPD_Invalid_operation;
        return UINT64_MAX;
    }
    return (uint64_t)mpz_get_ui(z);
}

mpd_uint_t mpd_qget_uint(const mpd_t *a, uint32_t *status) { return mpd_qget_u64(a, status); }

/* ---- integers in other bases ---------------------------------------- */

template <typename T>
static void import_digits(mpd_t *result, const T *src, size_t srclen, uint8_t srcsign, uint32_t srcbase,
                          const mpd_context_t *ctx, uint32_t *status) {
    Z z;
    if (srcbase >= 2 && (srcbase & (srcbase - 1)) == 0) {
        int bits = __builtin_ctz(srcbase);
        // For a power of two the digits are plain bit fields, so they are packed without
        // multiplying. The unused high bits of each element are skipped: base 2**30 in 32-bit
        // elements uses 30 bits and skips 2.
        mpz_import(z, srclen, -1, sizeof(T), 0, sizeof(T) * 8 - (size_t)bits, src);
    } else {
        for (size_t i = srclen; i-- > 0;) {
            mpz_mul_ui(z, z, srcbase);
            mpz_add_ui(z, z, src[i]);
        }
    }
    if (!store(result, srcsign ? MPD_NEG : MPD_POS, z, 0, status)) return;
    mpd_qfinalize(result, ctx, status);
}

void mpd_qimport_u16(mpd_t *result, const uint16_t *srcdata, size_t srclen, uint8_t srcsign, uint32_t srcbase,
                     const mpd_context_t *ctx, uint32_t *status) {
    if (srcbase < 2 || srcbase > 65536) {
        mpd_seterror(result, MPD_Invalid_operation, status);
        return;
    }
    import_digits(result, srcdata, srclen, srcsign, srcbase, ctx, status);
}

void mpd_qimport_u32(mpd_t *result, const uint32_t *srcdata, size_t srclen, uint8_t srcsign, uint32_t srcbase,
                     const mpd_context_t *ctx, uint32_t *status) {
    if (srcbase < 2 || srcbase > UINT32_MAX) {
        mpd_seterror(result, MPD_Invalid_operation, status);
        return;
    }
    import_digits(result, srcdata, srclen, srcsign, srcbase, ctx, status);
}

template <typename T>
static size_t export_digits(T **rdata, size_t rlen, uint32_t rbase, const mpd_t *src, uint32_t *status) {
    Z z;
    if (rbase < 2 || (sizeof(T) == 2 && rbase > 65536) || !integral_value(z, src, kMaxWorkDigits)) {
        *status |= MPD_Invalid_operation;
        return SIZE_MAX;
    }
    mpz_abs(z, z);
    size_t bits = mpz_sizeinbase(z, 2);
    size_t per = 0;
    for (uint64_t b = rbase; b > 1; b >>= 1) per++; /* floor(log2(base)) */
    // Each digit carries at least per bits, so this never falls short. For 1000 in base 10, bits
    // is 10 and per is 3, giving 4.
    size_t need = bits / per + 1;
    bool allocated = false;
    if (*rdata == nullptr) {
        *rdata = (T *)mpd_mallocfunc(need * sizeof(T));
        if (!*rdata) {
            *status |= MPD_Malloc_error;
            return SIZE_MAX;
        }
        allocated = true;
        rlen = need;
    }
    size_t n = 0;
    bool ok = true;
    if ((rbase & (rbase - 1)) == 0) {
        int b = __builtin_ctz(rbase);
        size_t count = 0;
        size_t words = (bits + (size_t)b - 1) / (size_t)b;
        // mpz_export takes no capacity, so the room has to be checked before the call.
        if (words > rlen) {
            ok = false;
        } else {
            mpz_export(*rdata, &count, -1, sizeof(T), 0, sizeof(T) * 8 - (size_t)b, z);
            n = count;
        }
    } else {
        while (mpz_sgn(z) != 0) {
            // Checked before each write. When a caller's buffer proves too small, it has already
            // received the low digits.
            if (n == rlen) {
                ok = false;
                break;
            }
            (*rdata)[n++] = (T)mpz_tdiv_q_ui(z, z, rbase);
        }
    }
    if (!ok) {
        if (allocated) {
            mpd_free(*rdata);
            *rdata = nullptr;
        }
        *status |= MPD_Invalid_operation;
        return SIZE_MAX;
    }
    // Zero produces no digits on either path, but callers get a single 0 digit.
    if (n == 0) {
        (*rdata)[0] = 0;
        n = 1;
    }
    return n;
}

size_t mpd_qexport_u16(uint16_t **rdata, size_t rlen, uint32_t rbase, const mpd_t *src, uint32_t *status) {
    return export_digits(rdata, rlen, rbase, src, status);
}

size_t mpd_qexport_u32(uint32_t **rdata, size_t rlen, uint32_t rbase, const mpd_t *src, uint32_t *status) {
    return export_digits(rdata, rlen, rbase, src, status);
}

/* ---- predicates ----------------------------------------------------- */

int mpd_isinteger(const mpd_t *d) {
    if (mpd_isspecial(d)) return 0;
    if (d->exp >= 0 || mpd_iszerocoeff(d)) return 1;
    if (-d->exp > d->digits) return 0;
    /* the lowest -exp digits must all be zero */
    mpd_ssize_t n = -d->exp;
    mpd_ssize_t i = 0;
    for (; n >= MPD_RDIGITS; n -= MPD_RDIGITS, i++)
        if (d->data[i] != 0) return 0;
    return n == 0 || d->data[i] % kPow10[n] == 0;
}

int mpd_isodd(const mpd_t *d) {
    /* the units digit of an integer */
    if (d->exp > 0) return 0;
    // The units digit sits -exp places up from the lowest digit. For 1230 with exponent -1, 1230 /
    // 10 = 123 is odd. The fraction is not examined, so the caller must know that d is an integer.
    mpd_ssize_t n = -d->exp;
    mpd_ssize_t word = n / MPD_RDIGITS;
    if (word >= d->len) return 0;
    return (d->data[word] / kPow10[n % MPD_RDIGITS]) % 2;
}

// Compares the exponent of the leading digit with emin, so trailing zeros in the coefficient do
// not matter. Zeros and specials are neither normal nor subnormal.
int mpd_isnormal(const mpd_t *d, const mpd_context_t *ctx) {
    if (mpd_isspecial(d) || mpd_iszerocoeff(d)) return 0;
    return mpd_adjexp(d) >= ctx->emin;
}

int mpd_issubnormal(const mpd_t *d, const mpd_context_t *ctx) {
    if (mpd_isspecial(d) || mpd_iszerocoeff(d)) return 0;
    return mpd_adjexp(d) < ctx->emin;
}

// The order of the tests matters: specials and zeros must be gone before the normal test, since
// its 0 is then read as subnormal. The strings are literals and must not be freed.
const char *mpd_class(const mpd_t *a, const mpd_context_t *ctx) {
    if (mpd_issnan(a)) return "sNaN";
    if (mpd_isqnan(a)) return "NaN";
    bool neg = mpd_isnegative(a);
    if (mpd_isinfinite(a)) return neg ? "-Infinity" : "+Infinity";
    if (mpd_iszerocoeff(a)) return neg ? "-Zero" : "+Zero";
    if (mpd_isnormal(a, ctx)) return neg ? "-Normal" : "+Normal";
    return neg ? "-Subnormal" : "+Subnormal";
}
