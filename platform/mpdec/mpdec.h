/* Decimal arithmetic layer: arbitrary-precision decimal floating-point
   numbers and contexts with correct rounding and explicit status words,
   as the decimal module calls them. Numbers keep their coefficient in
   base 10**19 words, least significant first; storage grows through the
   allocation hooks below. Every "q" function reports its conditions by
   ORing status bits into the caller's word and never traps by itself.

   Large coefficients are carried by GMP during an operation; the records
   here are the only lasting form. */
#ifndef TALVO_PLATFORM_MPDEC_H
#define TALVO_PLATFORM_MPDEC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MPD_VERSION "2.5.1"

typedef uint64_t mpd_uint_t;
typedef int64_t mpd_ssize_t;
typedef size_t mpd_size_t;

#define MPD_RADIX 10000000000000000000ULL
#define MPD_RDIGITS 19
#define MPD_SSIZE_MAX INT64_MAX
#define MPD_SSIZE_MIN INT64_MIN

#define MPD_MAX_PREC 999999999999999999LL
#define MPD_MAX_EMAX 999999999999999999LL
#define MPD_MIN_EMIN (-999999999999999999LL)
#define MPD_MIN_ETINY (MPD_MIN_EMIN - (MPD_MAX_PREC - 1))
#define MPD_MAX_PREC_LOG2 64
#define MPD_IEEE_CONTEXT_MAX_BITS 512
#define MPD_MINALLOC_MIN 2
#define MPD_MINALLOC_MAX 64

/* Rounding modes. */
enum {
    MPD_ROUND_UP,
    MPD_ROUND_DOWN,
    MPD_ROUND_CEILING,
    MPD_ROUND_FLOOR,
    MPD_ROUND_HALF_UP,
    MPD_ROUND_HALF_DOWN,
    MPD_ROUND_HALF_EVEN,
    MPD_ROUND_05UP,
    MPD_ROUND_TRUNC,
    MPD_ROUND_GUARD
};

/* Status bits. */
#define MPD_Clamped 0x00000001U
#define MPD_Conversion_syntax 0x00000002U
#define MPD_Division_by_zero 0x00000004U
#define MPD_Division_impossible 0x00000008U
#define MPD_Division_undefined 0x00000010U
#define MPD_Fpu_error 0x00000020U
#define MPD_Inexact 0x00000040U
#define MPD_Invalid_context 0x00000080U
#define MPD_Invalid_operation 0x00000100U
#define MPD_Malloc_error 0x00000200U
#define MPD_Float_operation 0x00000400U
#define MPD_Overflow 0x00000800U
#define MPD_Rounded 0x00001000U
#define MPD_Subnormal 0x00002000U
#define MPD_Underflow 0x00004000U
#define MPD_Max_status (0x00008000U - 1U)

#define MPD_IEEE_Invalid_operation \
    (MPD_Conversion_syntax | MPD_Division_impossible | MPD_Division_undefined | MPD_Fpu_error | \
     MPD_Invalid_context | MPD_Invalid_operation | MPD_Malloc_error)
#define MPD_Errors (MPD_IEEE_Invalid_operation | MPD_Division_by_zero)
#define MPD_Traps (MPD_IEEE_Invalid_operation | MPD_Division_by_zero | MPD_Overflow | MPD_Underflow)
#define MPD_NUM_FLAGS 15

/* Number flags: sign and kind in the low bits, storage in the high ones. */
#define MPD_POS 0U
#define MPD_NEG 1U
#define MPD_INF 2U
#define MPD_NAN 4U
#define MPD_SNAN 8U
#define MPD_SPECIAL (MPD_INF | MPD_NAN | MPD_SNAN)
#define MPD_STATIC 16U      /* the record is not to be freed */
#define MPD_STATIC_DATA 32U /* the coefficient words are not to be freed */
#define MPD_SHARED_DATA 64U
#define MPD_CONST_DATA 128U
#define MPD_DATAFLAGS (MPD_STATIC_DATA | MPD_SHARED_DATA | MPD_CONST_DATA)

typedef struct mpd_context_t {
    mpd_ssize_t prec;
    mpd_ssize_t emax;
    mpd_ssize_t emin;
    uint32_t traps;
    uint32_t status;
    uint32_t newtrap;
    int round;
    int clamp;
    int allcr;
} mpd_context_t;

typedef struct mpd_t {
    uint8_t flags;
    mpd_ssize_t exp;
    mpd_ssize_t digits;
    mpd_ssize_t len;
    mpd_ssize_t alloc;
    mpd_uint_t *data;
} mpd_t;

/* Allocation and trap hooks (process-wide). */
extern void *(*mpd_mallocfunc)(size_t size);
extern void *(*mpd_callocfunc)(size_t nmemb, size_t size);
extern void *(*mpd_reallocfunc)(void *ptr, size_t size);
extern void (*mpd_free)(void *ptr);
extern void (*mpd_traphandler)(mpd_context_t *ctx);
extern mpd_ssize_t MPD_MINALLOC;
void *mpd_callocfunc_em(size_t nmemb, size_t size);
void mpd_setminalloc(mpd_ssize_t n);
const char *mpd_version(void);

/* Contexts. */
void mpd_maxcontext(mpd_context_t *ctx);
void mpd_defaultcontext(mpd_context_t *ctx);
void mpd_basiccontext(mpd_context_t *ctx);
int mpd_ieee_context(mpd_context_t *ctx, int bits);
int mpd_qsetprec(mpd_context_t *ctx, mpd_ssize_t prec);
int mpd_qsetemax(mpd_context_t *ctx, mpd_ssize_t emax);
int mpd_qsetemin(mpd_context_t *ctx, mpd_ssize_t emin);
int mpd_qsetround(mpd_context_t *ctx, int round);
int mpd_qsettraps(mpd_context_t *ctx, uint32_t traps);
int mpd_qsetstatus(mpd_context_t *ctx, uint32_t status);
int mpd_qsetclamp(mpd_context_t *ctx, int clamp);
int mpd_qsetcr(mpd_context_t *ctx, int c);
mpd_ssize_t mpd_etiny(const mpd_context_t *ctx);
mpd_ssize_t mpd_etop(const mpd_context_t *ctx);
/* Writes "[A, B, ...]" for the set bits, naming the invalid-operation group
   once; returns the length, or -1 when it does not fit in nmemb bytes. */
int mpd_lsnprint_signals(char *dest, int nmemb, uint32_t flags, const char *signal_string[]);
extern const char *const mpd_signal_string[MPD_NUM_FLAGS];

/* Records. */
mpd_t *mpd_qnew(void);
mpd_t *mpd_qnew_size(mpd_ssize_t nwords);
void mpd_del(mpd_t *dec);
int mpd_qresize(mpd_t *result, mpd_ssize_t nwords, uint32_t *status);
int mpd_qcopy(mpd_t *result, const mpd_t *a, uint32_t *status);
mpd_t *mpd_qncopy(const mpd_t *a);
void mpd_qcopy_abs(mpd_t *result, const mpd_t *a, uint32_t *status);
void mpd_qcopy_negate(mpd_t *result, const mpd_t *a, uint32_t *status);
void mpd_setspecial(mpd_t *result, uint8_t sign, uint8_t type);
void mpd_seterror(mpd_t *result, uint32_t flags, uint32_t *status);
void mpd_set_sign(mpd_t *result, uint8_t sign);
void mpd_set_positive(mpd_t *result);
void mpd_set_negative(mpd_t *result);
void mpd_set_flags(mpd_t *result, uint8_t flags);
void mpd_clear_flags(mpd_t *result);
void mpd_zerocoeff(mpd_t *result);
/* Recomputes digits from the coefficient words (len must be right). */
void mpd_setdigits(mpd_t *result);

/* Setting from native values (rounded to ctx). */
void mpd_qset_ssize(mpd_t *result, mpd_ssize_t a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qset_i64(mpd_t *result, int64_t a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qset_uint(mpd_t *result, mpd_uint_t a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qset_u64(mpd_t *result, uint64_t a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qset_i32(mpd_t *result, int32_t a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qset_u32(mpd_t *result, uint32_t a, const mpd_context_t *ctx, uint32_t *status);
/* Static forms: result must own at least two words. */
void mpd_qsset_ssize(mpd_t *result, mpd_ssize_t a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qsset_uint(mpd_t *result, mpd_uint_t a, const mpd_context_t *ctx, uint32_t *status);

/* Reading native values: MPD_Invalid_operation when not an integer or out of range. */
mpd_ssize_t mpd_qget_ssize(const mpd_t *a, uint32_t *status);
int64_t mpd_qget_i64(const mpd_t *a, uint32_t *status);
mpd_uint_t mpd_qget_uint(const mpd_t *a, uint32_t *status);
uint64_t mpd_qget_u64(const mpd_t *a, uint32_t *status);

/* Text. */
void mpd_qset_string(mpd_t *result, const char *s, const mpd_context_t *ctx, uint32_t *status);
char *mpd_to_sci(const mpd_t *dec, int fmt);
char *mpd_to_eng(const mpd_t *dec, int fmt);
mpd_ssize_t mpd_to_sci_size(char **res, const mpd_t *dec, int fmt);
mpd_ssize_t mpd_to_eng_size(char **res, const mpd_t *dec, int fmt);

/* Integers in another base, least significant digit first. A null *rdata
   makes the export allocate through the hooks; SIZE_MAX reports failure. */
void mpd_qimport_u16(mpd_t *result, const uint16_t *srcdata, size_t srclen, uint8_t srcsign, uint32_t srcbase,
                     const mpd_context_t *ctx, uint32_t *status);
void mpd_qimport_u32(mpd_t *result, const uint32_t *srcdata, size_t srclen, uint8_t srcsign, uint32_t srcbase,
                     const mpd_context_t *ctx, uint32_t *status);
size_t mpd_qexport_u16(uint16_t **rdata, size_t rlen, uint32_t rbase, const mpd_t *src, uint32_t *status);
size_t mpd_qexport_u32(uint32_t **rdata, size_t rlen, uint32_t rbase, const mpd_t *src, uint32_t *status);

/* Predicates and properties. */
static inline int mpd_isnegative(const mpd_t *d) { return d->flags & MPD_NEG; }
static inline int mpd_ispositive(const mpd_t *d) { return !(d->flags & MPD_NEG); }
static inline uint8_t mpd_sign(const mpd_t *d) { return d->flags & MPD_NEG; }
static inline int mpd_issigned(const mpd_t *d) { return d->flags & MPD_NEG; }
static inline int mpd_isspecial(const mpd_t *d) { return d->flags & MPD_SPECIAL; }
static inline int mpd_isinfinite(const mpd_t *d) { return d->flags & MPD_INF; }
static inline int mpd_isnan(const mpd_t *d) { return d->flags & (MPD_NAN | MPD_SNAN); }
static inline int mpd_isqnan(const mpd_t *d) { return d->flags & MPD_NAN; }
static inline int mpd_issnan(const mpd_t *d) { return d->flags & MPD_SNAN; }
static inline int mpd_isfinite(const mpd_t *d) { return !(d->flags & MPD_SPECIAL); }
static inline int mpd_iscanonical(const mpd_t *d) {
    (void)d;
    return 1;
}
static inline int mpd_isstatic_data(const mpd_t *d) { return d->flags & MPD_STATIC_DATA; }
static inline int mpd_isdynamic_data(const mpd_t *d) { return !(d->flags & MPD_DATAFLAGS); }
static inline int mpd_iszerocoeff(const mpd_t *d) { return d->len == 0 || (d->len == 1 && d->data[0] == 0); }
static inline int mpd_iszero(const mpd_t *d) { return !mpd_isspecial(d) && mpd_iszerocoeff(d); }
static inline mpd_ssize_t mpd_adjexp(const mpd_t *d) { return d->exp + d->digits - 1; }
int mpd_isinteger(const mpd_t *d);
int mpd_isodd(const mpd_t *d);
int mpd_isnormal(const mpd_t *d, const mpd_context_t *ctx);
int mpd_issubnormal(const mpd_t *d, const mpd_context_t *ctx);
const char *mpd_class(const mpd_t *a, const mpd_context_t *ctx);

/* Arithmetic. */
void mpd_qfinalize(mpd_t *result, const mpd_context_t *ctx, uint32_t *status);
void mpd_qplus(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qminus(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qabs(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qadd(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status);
void mpd_qsub(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status);
void mpd_qmul(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status);
void mpd_qdiv(mpd_t *q, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status);
void mpd_qdivint(mpd_t *q, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status);
void mpd_qrem(mpd_t *r, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status);
void mpd_qdivmod(mpd_t *q, mpd_t *r, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status);
/* -1, 0 or 1; INT_MAX with MPD_Invalid_operation for a signalling NaN,
   INT_MAX without it for a quiet one. */
int mpd_qcmp(const mpd_t *a, const mpd_t *b, uint32_t *status);
/* Total order of the magnitudes of two finite numbers: -1, 0, 1. */
int mpd_cmp_abs_finite(const mpd_t *a, const mpd_t *b);
void mpd_qround_to_int(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qround_to_intx(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qquantize(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status);
/* Powers; a non-integral exponent gives a correctly rounded result. */
void mpd_qpow(mpd_t *result, const mpd_t *base, const mpd_t *exp, const mpd_context_t *ctx, uint32_t *status);
void mpd_qpowmod(mpd_t *result, const mpd_t *base, const mpd_t *exp, const mpd_t *mod, const mpd_context_t *ctx,
                 uint32_t *status);

/* Correctly rounded functions (always rounded half-even). */
void mpd_qexp(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qln(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qlog10(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qsqrt(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);

/* The other operations of the arithmetic. */
void mpd_qlogb(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qscaleb(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status);
void mpd_qreduce(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qrem_near(mpd_t *r, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status);
void mpd_qfma(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_t *c, const mpd_context_t *ctx,
              uint32_t *status);
void mpd_qnext_minus(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qnext_plus(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qnext_toward(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status);
void mpd_qmax(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status);
void mpd_qmax_mag(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status);
void mpd_qmin(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status);
void mpd_qmin_mag(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status);
void mpd_qcompare(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status);
void mpd_qcompare_signal(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                         uint32_t *status);
/* Total order: -1, 0, 1 (the int forms) or that value as a Decimal. */
int mpd_cmp_total(const mpd_t *a, const mpd_t *b);
int mpd_cmp_total_mag(const mpd_t *a, const mpd_t *b);
int mpd_compare_total(mpd_t *result, const mpd_t *a, const mpd_t *b);
int mpd_compare_total_mag(mpd_t *result, const mpd_t *a, const mpd_t *b);
int mpd_same_quantum(const mpd_t *a, const mpd_t *b);
void mpd_qcopy_sign(mpd_t *result, const mpd_t *a, const mpd_t *b, uint32_t *status);
void mpd_qand(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status);
void mpd_qor(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status);
void mpd_qxor(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status);
void mpd_qinvert(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qrotate(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status);
void mpd_qshift(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status);

/* Format specifications. */
typedef struct mpd_spec_t {
    mpd_ssize_t min_width; /* minimum width in characters */
    mpd_ssize_t prec;      /* -1 when not given */
    char type;             /* e E f F g G n N % */
    char align;            /* < > = ^ */
    char sign;             /* + - or space */
    char fill[5];          /* one UTF-8 character */
    const char *dot;
    const char *sep;
    const char *grouping;
} mpd_spec_t;

/* 1 when fmt is a specification this layer formats, 0 otherwise. The
   types n and N take the point, separator and grouping of the C
   library's current LC_NUMERIC locale. */
int mpd_parse_fmt_str(mpd_spec_t *spec, const char *fmt, int caps);
/* 0 when the point is one UTF-8 character and the separator is empty or
   one, -1 otherwise. */
int mpd_validate_lconv(const mpd_spec_t *spec);
/* The formatted text (free with mpd_free), or null with MPD_Malloc_error
   or MPD_Invalid_operation in status. */
char *mpd_qformat_spec(const mpd_t *dec, const mpd_spec_t *spec, const mpd_context_t *ctx, uint32_t *status);

#ifdef __cplusplus
}
#endif

#endif
