/* IEEE 754 packing of doubles into binary16, binary32 and binary64 bytes
   and back (TalFloat_Pack2/4/8, TalFloat_Unpack2/4/8). The le flag is 1
   for little-endian and 0 for big-endian bytes. Part of libtalvo3.14.

   Rounding is to nearest with ties to even; infinities keep their sign and
   NaNs their sign and as many payload bits as the narrower format holds
   (a NaN never turns into an infinity). */
#include "Tal.h"

#include <cmath>
#include <cstring>

namespace {

uint64_t pack_double_bits(double x) {
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    return bits;
}

double pack_bits_double(uint64_t bits) {
    double x;
    memcpy(&x, &bits, sizeof x);
    return x;
}

void pack_store(uint64_t bits, int size, char *p, int le) {
    for (int i = 0; i < size; i++) {
        unsigned char byte = (unsigned char)(bits >> (8 * i));
        p[le ? i : size - 1 - i] = (char)byte;
    }
}

uint64_t pack_load(const char *p, int size, int le) {
    uint64_t bits = 0;
    for (int i = 0; i < size; i++) {
        unsigned char byte = (unsigned char)p[le ? i : size - 1 - i];
        bits |= (uint64_t)byte << (8 * i);
    }
    return bits;
}

const uint64_t kDoubleMantissa = (1ULL << 52) - 1;

/* The bits of a NaN in a format with mant_bits mantissa bits: sign and
   the top of the payload; a payload that does not survive becomes the
   quiet bit so that the value stays a NaN. */
uint64_t pack_nan(uint64_t dbits, int total_bits, int mant_bits) {
    uint64_t sign = dbits >> 63;
    uint64_t payload = (dbits & kDoubleMantissa) >> (52 - mant_bits);
    if (payload == 0) {
        payload = 1ULL << (mant_bits - 1);
    }
    uint64_t exp_all_ones = ((1ULL << (total_bits - 1 - mant_bits)) - 1) << mant_bits;
    return (sign << (total_bits - 1)) | exp_all_ones | payload;
}

/* Rounds m * 2**-shift to an integer, ties to even (shift >= 0). */
uint64_t pack_round_shift(uint64_t m, int shift) {
    if (shift == 0) {
        return m;
    }
    if (shift > 63) {
        return 0;
    }
    uint64_t kept = m >> shift;
    uint64_t rest = m & ((1ULL << shift) - 1);
    uint64_t half = 1ULL << (shift - 1);
    if (rest > half || (rest == half && (kept & 1))) {
        kept++;
    }
    return kept;
}

/* Packs a finite double into binary16; false when it is too large. */
bool pack_half(double x, uint64_t *out) {
    uint64_t dbits = pack_double_bits(x);
    uint64_t sign = (dbits >> 63) << 15;
    if (std::isnan(x)) {
        *out = pack_nan(dbits, 16, 10);
        return true;
    }
    if (std::isinf(x)) {
        *out = sign | 0x7c00;
        return true;
    }
    double a = std::fabs(x);
    if (a == 0.0) {
        *out = sign;
        return true;
    }
    int e = 0;
    double m = std::frexp(a, &e);                  /* a = m * 2**e, m in [0.5, 1) */
    uint64_t mant53 = (uint64_t)std::ldexp(m, 53); /* a = mant53 * 2**(e-53) */
    /* The half's unit in the last place is 2**(e-11) for normal values
       (exponent e-1 >= -14) and 2**-24 below. */
    int ulp_exp = e - 1 >= -14 ? e - 11 : -24;
    uint64_t n = pack_round_shift(mant53, ulp_exp - (e - 53));
    uint64_t bits;
    if (ulp_exp == -24) {
        bits = n; /* subnormal; n == 1024 is the smallest normal value */
    } else {
        /* exponent field e + 14 and mantissa n - 1024, written so that a
           carry of n to 2048 moves into the exponent */
        bits = ((uint64_t)(e + 13) << 10) + n;
    }
    if (bits >= 0x7c00) {
        return false;
    }
    *out = sign | bits;
    return true;
}

double unpack_half(uint64_t bits) {
    bool negative = (bits >> 15) & 1;
    int e = (int)((bits >> 10) & 0x1f);
    uint64_t mant = bits & 0x3ff;
    double x;
    if (e == 0x1f) {
        if (mant == 0) {
            x = HUGE_VAL;
        } else {
            uint64_t dbits = (0x7ffULL << 52) | (mant << 42);
            x = pack_bits_double(dbits);
        }
    } else if (e == 0) {
        x = std::ldexp((double)mant, -24);
    } else {
        x = std::ldexp((double)(mant | 0x400), e - 25);
    }
    return negative ? -x : x;
}

}  // namespace

int TalFloat_Pack2(double x, char *p, int le) {
    uint64_t bits;
    if (!pack_half(x, &bits)) {
        TalErr_SetString(TalExc_OverflowError, "float too large to pack with e format");
        return -1;
    }
    pack_store(bits, 2, p, le);
    return 0;
}

int TalFloat_Pack4(double x, char *p, int le) {
    uint32_t bits;
    if (std::isnan(x)) {
        bits = (uint32_t)pack_nan(pack_double_bits(x), 32, 23);
    } else {
        float y = (float)x;
        if (std::isinf(y) && !std::isinf(x)) {
            TalErr_SetString(TalExc_OverflowError, "float too large to pack with f format");
            return -1;
        }
        memcpy(&bits, &y, sizeof bits);
    }
    pack_store(bits, 4, p, le);
    return 0;
}

int TalFloat_Pack8(double x, char *p, int le) {
    pack_store(pack_double_bits(x), 8, p, le);
    return 0;
}

double TalFloat_Unpack2(const char *p, int le) { return unpack_half(pack_load(p, 2, le)); }

double TalFloat_Unpack4(const char *p, int le) {
    uint32_t bits = (uint32_t)pack_load(p, 4, le);
    if ((bits & 0x7f800000U) == 0x7f800000U && (bits & 0x7fffffU) != 0) {
        /* NaN: widen by hand so that a signalling NaN stays one */
        uint64_t dbits = ((uint64_t)(bits >> 31) << 63) | (0x7ffULL << 52) | ((uint64_t)(bits & 0x7fffffU) << 29);
        return pack_bits_double(dbits);
    }
    float y;
    memcpy(&y, &bits, sizeof y);
    return (double)y;
}

double TalFloat_Unpack8(const char *p, int le) { return pack_bits_double(pack_load(p, 8, le)); }
