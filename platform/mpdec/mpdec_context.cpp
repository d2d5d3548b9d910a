/* Decimal layer: allocation and trap hooks, the version, and contexts
   (the standard ones, the checked setters, the IEEE interchange formats
   and the text form of a status word). */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mpdec_internal.h"

// Holds the replaceable allocation and trap hooks of the decimal layer and fills in, checks and
// describes its contexts. The hooks and the minimum allocation are plain globals shared by all
// threads, so a change of allocator belongs before the first allocation: a block must go back
// through the free function that matches its allocator. A context starts from one of the preset
// functions, which set precision, limits, rounding, traps and flags together. The setters then
// change one field at a time and leave the context as it was when they refuse a value.
static void mpd_dflt_traphandler(mpd_context_t *) {}

void *(*mpd_mallocfunc)(size_t size) = malloc;
void *(*mpd_callocfunc)(size_t nmemb, size_t size) = calloc;
void *(*mpd_reallocfunc)(void *ptr, size_t size) = realloc;
void (*mpd_free)(void *ptr) = free;
void (*mpd_traphandler)(mpd_context_t *ctx) = mpd_dflt_traphandler;
mpd_ssize_t MPD_MINALLOC = MPD_MINALLOC_MIN;

// A calloc replacement that needs only mpd_mallocfunc. The division detects a product beyond
// SIZE_MAX before it is formed.
void *mpd_callocfunc_em(size_t nmemb, size_t size) {
    if (size != 0 && nmemb > SIZE_MAX / size) return nullptr;
    size_t n = nmemb * size;
    // A request for zero bytes still asks for one, because malloc(0) may return null and that
    // would look like a failure.
    void *p = mpd_mallocfunc(n == 0 ? 1 : n);
    if (p) memset(p, 0, n);
    return p;
}

void mpd_setminalloc(mpd_ssize_t n) {
    static bool minalloc_is_set = false;
    if (minalloc_is_set) {
        fputs("mpd_setminalloc: ignoring request to set MPD_MINALLOC a second time\n", stderr);
        return;
    }
    if (n < MPD_MINALLOC_MIN || n > MPD_MINALLOC_MAX) {
        fputs("mpd_setminalloc: minimum allocation out of range\n", stderr);
        return;
    }
    MPD_MINALLOC = n;
    // Set only once a value has been accepted, so a request that was out of range does not use up
    // the single change allowed.
    minalloc_is_set = true;
}

const char *mpd_version(void) { return MPD_VERSION; }

const char *const mpd_signal_string[MPD_NUM_FLAGS] = {
    "Clamped",         "Conversion_syntax", "Division_by_zero", "Division_impossible", "Division_undefined",
    "Fpu_error",       "Inexact",           "Invalid_context",  "Invalid_operation",   "Malloc_error",
    "Float_operation", "Overflow",          "Rounded",          "Subnormal",           "Underflow"};

// The widest limits, with half-even rounding. mpd_qrem_near and mpd_qfma compute their
// intermediate values in this context so that these are not rounded early.
void mpd_maxcontext(mpd_context_t *ctx) {
    ctx->prec = MPD_MAX_PREC;
    ctx->emax = MPD_MAX_EMAX;
    ctx->emin = MPD_MIN_EMIN;
    ctx->round = MPD_ROUND_HALF_EVEN;
    ctx->traps = MPD_Traps;
    ctx->status = 0;
    ctx->newtrap = 0;
    ctx->clamp = 0;
    ctx->allcr = 1;
}

void mpd_defaultcontext(mpd_context_t *ctx) {
    ctx->prec = 2 * MPD_RDIGITS;
    ctx->emax = MPD_MAX_EMAX;
    ctx->emin = MPD_MIN_EMIN;
    ctx->round = MPD_ROUND_HALF_UP;
    ctx->traps = MPD_Traps;
    ctx->status = 0;
    ctx->newtrap = 0;
    ctx->clamp = 0;
    ctx->allcr = 1;
}

void mpd_basiccontext(mpd_context_t *ctx) {
    ctx->prec = 9;
    ctx->emax = MPD_MAX_EMAX;
    ctx->emin = MPD_MIN_EMIN;
    ctx->round = MPD_ROUND_HALF_UP;
    // Unlike mpd_defaultcontext, this one traps Clamped as well.
    ctx->traps = MPD_Traps | MPD_Clamped;
    ctx->status = 0;
    ctx->newtrap = 0;
    ctx->clamp = 0;
    ctx->allcr = 1;
}

/* The decimal interchange formats of IEEE 754: k bits give precision
   9k/32 - 2 and Emax 3 * 2**(k/16 + 3). */
int mpd_ieee_context(mpd_context_t *ctx, int bits) {
    // Success is 0 and refusal -1, unlike the setters with 1 and 0. For 64 bits the precision is 9
    // * 2 - 2 = 16, emax is 3 * 2**7 = 384 and emin is -383.
    if (bits <= 0 || bits > MPD_IEEE_CONTEXT_MAX_BITS || bits % 32) return -1;
    ctx->prec = 9 * (bits / 32) - 2;
    ctx->emax = 3 * ((mpd_ssize_t)1 << (bits / 16 + 3));
    ctx->emin = 1 - ctx->emax;
    ctx->round = MPD_ROUND_HALF_EVEN;
    ctx->traps = 0;
    ctx->status = 0;
    ctx->newtrap = 0;
    ctx->clamp = 1;
    ctx->allcr = 1;
    return 0;
}

int mpd_qsetprec(mpd_context_t *ctx, mpd_ssize_t prec) {
    if (prec <= 0 || prec > MPD_MAX_PREC) return 0;
    ctx->prec = prec;
    return 1;
}

int mpd_qsetemax(mpd_context_t *ctx, mpd_ssize_t emax) {
    if (emax < 0 || emax > MPD_MAX_EMAX) return 0;
    ctx->emax = emax;
    return 1;
}

int mpd_qsetemin(mpd_context_t *ctx, mpd_ssize_t emin) {
    // Zero is the upper bound here and the lower bound for emax, so the setters cannot put emin
    // above emax in whatever order they are called.
    if (emin > 0 || emin < MPD_MIN_EMIN) return 0;
    ctx->emin = emin;
    return 1;
}

int mpd_qsetround(mpd_context_t *ctx, int round) {
    if (round < 0 || round >= MPD_ROUND_GUARD) return 0;
    ctx->round = round;
    return 1;
}

int mpd_qsettraps(mpd_context_t *ctx, uint32_t traps) {
    if (traps > MPD_Max_status) return 0;
    ctx->traps = traps;
    return 1;
}

int mpd_qsetstatus(mpd_context_t *ctx, uint32_t status) {
    if (status > MPD_Max_status) return 0;
    ctx->status = status;
    return 1;
}

int mpd_qsetclamp(mpd_context_t *ctx, int clamp) {
    if (clamp != 0 && clamp != 1) return 0;
    ctx->clamp = clamp;
    return 1;
}

int mpd_qsetcr(mpd_context_t *ctx, int c) {
    if (c != 0 && c != 1) return 0;
    ctx->allcr = c;
    return 1;
}

// The lowest exponent of a subnormal: precision 16 and emin -383 give -398.
mpd_ssize_t mpd_etiny(const mpd_context_t *ctx) { return ctx->emin - (ctx->prec - 1); }
// The highest exponent a full-precision coefficient can carry: precision 16 and emax 384 give 369.
mpd_ssize_t mpd_etop(const mpd_context_t *ctx) { return ctx->emax - (ctx->prec - 1); }

// Writes a list such as [Inexact, Rounded] and returns its length without the terminator. On -1
// the text did not fit and dest may hold an unterminated part of it.
int mpd_lsnprint_signals(char *dest, int nmemb, uint32_t flags, const char *signal_string[]) {
    if (nmemb <= 0) return -1;
    int len = 0;
    bool group_done = false, first = true;
    auto put = [&](const char *s) {
        size_t n = strlen(s);
        // Equality fails too, which keeps one byte free for the terminator.
        if ((size_t)len + n >= (size_t)nmemb) return false;
        memcpy(dest + len, s, n);
        len += (int)n;
        return true;
    };
    if (!put("[")) return -1;
    for (int bit = 0; bit < MPD_NUM_FLAGS; bit++) {
        uint32_t b = 1U << bit;
        if (!(flags & b)) continue;
        if (b & MPD_IEEE_Invalid_operation) {
            // Several bits belong to the invalid-operation group; only the lowest one set is
            // named.
            if (group_done) continue;
            group_done = true;
        }
        if (!first && !put(", ")) return -1;
        first = false;
        if (!put(signal_string[bit])) return -1;
    }
    if (!put("]")) return -1;
    dest[len] = '\0';
    return len;
}
