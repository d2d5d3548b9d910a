/* Internals shared by the files of the decimal layer: the GMP integer
   wrapper, moving coefficients between words and GMP integers, and the
   rounding step that every arithmetic result goes through. */
#ifndef TALVO_PLATFORM_MPDEC_INTERNAL_H
#define TALVO_PLATFORM_MPDEC_INTERNAL_H

#include <gmp.h>

#include <cstring>

#include "mpdec.h"

namespace mpdec {

/* A GMP integer that frees itself. */
/* Integers come from a small per-thread pool of allocated ones, so that
   the temporaries of an operation on small numbers cost no allocation. */
void z_acquire(mpz_ptr z);
void z_release(mpz_ptr z);

struct Z {
    mpz_t v;
    Z() { z_acquire(v); }
    ~Z() { z_release(v); }
    Z(const Z &) = delete;
    Z &operator=(const Z &) = delete;
    operator mpz_ptr() { return v; }
    operator mpz_srcptr() const { return v; }
    __mpz_struct *operator->() { return v; }
    const __mpz_struct *operator->() const { return v; }
};

/* A text from mpz_get_str, released through GMP's own free function. */
struct GmpText {
    char *s;
    explicit GmpText(char *text) : s(text) {}
    ~GmpText() {
        void (*freefunc)(void *, size_t);
        mp_get_memory_functions(nullptr, nullptr, &freefunc);
        freefunc(s, strlen(s) + 1);
    }
    GmpText(const GmpText &) = delete;
    GmpText &operator=(const GmpText &) = delete;
};

/* Working coefficients beyond this many digits are refused with
   MPD_Malloc_error instead of exhausting memory. */
constexpr mpd_ssize_t kMaxWorkDigits = 200000000;

constexpr uint8_t kKindMask = MPD_NEG | MPD_SPECIAL;

/* Number of decimal digits of a word (1 for 0). */
int word_digits(mpd_uint_t w);
/* 10**n for n in [0, 19]. */
extern const mpd_uint_t kPow10[20];

/* Loads |a|'s coefficient (finite or NaN payload). */
void load_coef(mpz_ptr z, const mpd_t *a);
/* Stores |z| as a's coefficient with the given kind flags and exponent;
   false (and a NaN with MPD_Malloc_error) when storage fails. */
bool store(mpd_t *result, uint8_t kind, mpz_srcptr z, mpd_ssize_t exp, uint32_t *status);
/* Sets flags keeping the storage bits. */
inline void set_kind(mpd_t *r, uint8_t kind) {
    r->flags = (uint8_t)((r->flags & ~kKindMask) | (kind & kKindMask));
}
/* Number of decimal digits of |z|. */
mpd_ssize_t z_digits(mpz_srcptr z);
/* z *= 10**n, false when n is too large to carry. */
bool z_shift_left(mpz_ptr z, mpd_ssize_t n);
/* Digits: 10**n into z. */
void z_pow10(mpz_ptr z, mpd_ssize_t n);
/* 10**n, from a per-thread cache for the common sizes or computed into
   scratch. */
mpz_srcptr pow10(mpd_ssize_t n, mpz_ptr scratch);

/* Rounds sign/coef/exp to the context (precision, exponent limits,
   clamping) and stores it in result; coef is consumed. */
void finish(mpd_t *result, uint8_t sign, mpz_ptr coef, mpd_ssize_t exp, const mpd_context_t *ctx,
            uint32_t *status);
/* Whether rounding sign/q with the discarded part r (compared with half
   of its unit: -1, 0, 1; r_zero when nothing nonzero was dropped) adds
   one to q. */
bool round_up(int mode, uint8_t sign, mpz_srcptr q, bool r_zero, int r_vs_half);
/* Divides coef by 10**n with the rounding of ctx->round; sets Inexact and
   Rounded. n > 0. */
void round_digits(mpz_ptr coef, mpd_ssize_t n, int mode, uint8_t sign, uint32_t *status);

/* NaN handling of one- and two-operand operations: true when the result
   has been set. */
bool nan_result(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status);
/* The same for three operands (c may be null). */
bool nan_result3(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_t *c, const mpd_context_t *ctx,
                 uint32_t *status);
/* Powers with a finite non-integral exponent (mpdec_transc.cpp). */
void pow_real(mpd_t *result, const mpd_t *base, const mpd_t *exp, const mpd_context_t *ctx, uint32_t *status);
/* Cuts a NaN payload that does not fit the context. */
void fix_nan(mpd_t *result, const mpd_context_t *ctx);
/* Sets result to a finite value with a small coefficient. */
void set_triple(mpd_t *result, uint8_t sign, mpd_uint_t coef, mpd_ssize_t exp, uint32_t *status);

}  // namespace mpdec

#endif
