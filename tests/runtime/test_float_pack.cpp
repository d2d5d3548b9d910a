// IEEE 754 packing into binary16, binary32 and binary64 in both byte
// orders: exact bits, rounding of halves, subnormals, overflow and NaNs.
#include "support.h"

#include <cmath>
#include <cstring>

using talvo_test::TakeError;

namespace {

/* The packed bytes as big-endian hex text. */
std::string Hex(const unsigned char *p, int n) {
    std::string out;
    char buf[3];
    for (int i = 0; i < n; i++) {
        snprintf(buf, sizeof buf, "%02x", p[i]);
        out += buf;
    }
    return out;
}

uint64_t Bits(double x) {
    uint64_t b;
    memcpy(&b, &x, sizeof b);
    return b;
}

double FromBits(uint64_t b) {
    double x;
    memcpy(&x, &b, sizeof x);
    return x;
}

using PackFn = int (*)(double, char *, int);
using UnpackFn = double (*)(const char *, int);

struct Format {
    int size;
    PackFn pack;
    UnpackFn unpack;
};

const Format kHalf = {2, TalFloat_Pack2, TalFloat_Unpack2};
const Format kSingle = {4, TalFloat_Pack4, TalFloat_Unpack4};
const Format kDouble = {8, TalFloat_Pack8, TalFloat_Unpack8};

/* Packs in both orders; checks the big-endian text, that the
   little-endian bytes are its reverse, and what unpacks back. */
void ExpectPacked(const Format &f, double x, const char *big_endian_hex, double unpacked) {
    unsigned char be[8], le[8];
    ASSERT_EQ(f.pack(x, (char *)be, 0), 0) << x << ": " << TakeError();
    ASSERT_EQ(f.pack(x, (char *)le, 1), 0);
    EXPECT_EQ(Hex(be, f.size), big_endian_hex) << "size " << f.size << " value " << x;
    for (int i = 0; i < f.size; i++) {
        EXPECT_EQ(be[i], le[f.size - 1 - i]);
    }
    double back_be = f.unpack((const char *)be, 0);
    double back_le = f.unpack((const char *)le, 1);
    EXPECT_EQ(Bits(back_be), Bits(back_le));
    if (std::isnan(unpacked)) {
        EXPECT_TRUE(std::isnan(back_be));
    } else {
        EXPECT_EQ(Bits(back_be), Bits(unpacked)) << "size " << f.size << " value " << x << " -> " << back_be;
    }
}

TEST(FloatPack, HalfPrecision) {
    struct Case {
        double value;
        const char *hex;
        double back;
    } cases[] = {
        {1.0, "3c00", 1.0},
        {-2.0, "c000", -2.0},
        {65504.0, "7bff", 65504.0},
        {65519.99, "7bff", 65504.0},                             // below the rounding edge
        {std::ldexp(1, -14), "0400", std::ldexp(1, -14)},        // smallest normal
        {std::ldexp(1023, -24), "03ff", std::ldexp(1023, -24)},  // largest subnormal
        {std::ldexp(2047, -25), "0400", std::ldexp(1, -14)},     // rounds up into the normals
        {std::ldexp(1, -24), "0001", std::ldexp(1, -24)},        // smallest subnormal
        {std::ldexp(1, -25), "0000", 0.0},                       // half of it: ties to even (zero)
        {std::ldexp(3, -25), "0002", std::ldexp(2, -24)},        // 1.5 units: ties to even (two)
        {std::ldexp(3, -26), "0001", std::ldexp(1, -24)},
        {1.0 + std::ldexp(1, -11), "3c00", 1.0},                      // tie, even stays
        {1.0 + std::ldexp(3, -11), "3c02", 1.0 + std::ldexp(1, -9)},  // tie, odd goes up
        {1e-300, "0000", 0.0},
        {-0.0, "8000", -0.0},
        {HUGE_VAL, "7c00", HUGE_VAL},
        {-HUGE_VAL, "fc00", -HUGE_VAL},
    };
    for (const Case &c : cases) {
        ExpectPacked(kHalf, c.value, c.hex, c.back);
    }
    char buf[2];
    const double too_large[] = {65520.0, 1e10, -1e300};
    for (double x : too_large) {
        EXPECT_EQ(TalFloat_Pack2(x, buf, 1), -1) << x;
        EXPECT_EQ(TakeError(), "OverflowError: float too large to pack with e format");
    }
}

TEST(FloatPack, SinglePrecision) {
    struct Case {
        double value;
        const char *hex;
        double back;
    } cases[] = {
        {1.0, "3f800000", 1.0},
        {0.1, "3dcccccd", 0.10000000149011612},
        {3.4028234663852886e38, "7f7fffff", 3.4028234663852886e38},  // FLT_MAX
        {1.401298464324817e-45, "00000001", 1.401298464324817e-45},  // smallest subnormal
        {std::ldexp(1, -150), "00000000", 0.0},                      // half of it: to even
        {1.0 + std::ldexp(1, -24), "3f800000", 1.0},                 // tie, even stays
        {1.0 + std::ldexp(3, -24), "3f800002", 1.0 + std::ldexp(1, -22)},
        {-HUGE_VAL, "ff800000", -HUGE_VAL},
    };
    for (const Case &c : cases) {
        ExpectPacked(kSingle, c.value, c.hex, c.back);
    }
    char buf[4];
    EXPECT_EQ(TalFloat_Pack4(3.5e38, buf, 0), -1);
    EXPECT_EQ(TakeError(), "OverflowError: float too large to pack with f format");
}

TEST(FloatPack, DoublePrecision) {
    ExpectPacked(kDouble, 1.5, "3ff8000000000000", 1.5);
    ExpectPacked(kDouble, -0.0, "8000000000000000", -0.0);
    ExpectPacked(kDouble, 5e-324, "0000000000000001", 5e-324);
    ExpectPacked(kDouble, 1.7976931348623157e308, "7fefffffffffffff", 1.7976931348623157e308);
    ExpectPacked(kDouble, HUGE_VAL, "7ff0000000000000", HUGE_VAL);
}

TEST(FloatPack, NaNsKeepSignAndPayload) {
    const double quiet = FromBits(0x7ff8000000000000ULL);
    const double negative_quiet = FromBits(0xfff8000000000000ULL);
    const double signalling = FromBits(0x7ff4000000000001ULL);  // payload in the top and bottom bits
    ExpectPacked(kHalf, quiet, "7e00", quiet);
    ExpectPacked(kHalf, negative_quiet, "fe00", negative_quiet);
    ExpectPacked(kSingle, quiet, "7fc00000", quiet);
    ExpectPacked(kSingle, negative_quiet, "ffc00000", negative_quiet);
    // The top payload bits survive and a signalling NaN stays signalling.
    ExpectPacked(kSingle, signalling, "7fa00000", FromBits(0x7ff4000000000000ULL));
    ExpectPacked(kHalf, signalling, "7d00", FromBits(0x7ff4000000000000ULL));
    unsigned char be[4];
    ASSERT_EQ(TalFloat_Pack4(signalling, (char *)be, 0), 0);
    EXPECT_EQ(Bits(TalFloat_Unpack4((const char *)be, 0)), 0x7ff4000000000000ULL);
    // A payload only in the low bits must not turn into an infinity.
    const double low_payload = FromBits(0x7ff0000000000001ULL);
    unsigned char h[2];
    ASSERT_EQ(TalFloat_Pack2(low_payload, (char *)h, 0), 0);
    EXPECT_TRUE(std::isnan(TalFloat_Unpack2((const char *)h, 0)));
    ASSERT_EQ(TalFloat_Pack4(low_payload, (char *)be, 0), 0);
    EXPECT_TRUE(std::isnan(TalFloat_Unpack4((const char *)be, 0)));
    // Doubles travel unchanged.
    unsigned char d[8];
    ASSERT_EQ(TalFloat_Pack8(signalling, (char *)d, 1), 0);
    EXPECT_EQ(Bits(TalFloat_Unpack8((const char *)d, 1)), 0x7ff4000000000001ULL);
}

}  // namespace
