/* Tests of the int type's C interface and arithmetic: conversions at the
   boundaries of the C types, overflow reporting, floor division, shifts,
   powers, bitwise operations, hashing, float conversion, byte arrays,
   native bytes, export and the writer, and the cached small ints.
   Built as the runtime_test_long GoogleTest program. */
#include "support.h"

#include <cmath>
#include <algorithm>
#include <functional>
#include <vector>

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;

namespace {

// Ref takes over the new reference, so a temporary such as N(5) stays alive until the end of the
// full expression that uses it.
Ref N(long long v) { return Ref(TalLong_FromLongLong(v)); }
/* An int from a literal in base 0 ("0x..." allowed). */
Ref Big(const char *text) {
    Ref r(TalLong_FromString(text, nullptr, 0));
    // A parse failure is reported here together with the text, but the test goes on with an empty
    // Ref.
    EXPECT_TRUE(r) << text << ": " << TakeError();
    return r;
}
// The helpers below call the int type's own slots directly. An operation that fails gives an empty
// Ref and leaves its exception set, which the tests then collect with TakeError.
TalNumberMethods &nb() { return *TalLong_Type.tp_as_number; }
Ref Add(TalObject *a, TalObject *b) { return Ref(nb().nb_add(a, b)); }
Ref Sub(TalObject *a, TalObject *b) { return Ref(nb().nb_subtract(a, b)); }
Ref Mul(TalObject *a, TalObject *b) { return Ref(nb().nb_multiply(a, b)); }
Ref FloorDiv(TalObject *a, TalObject *b) { return Ref(nb().nb_floor_divide(a, b)); }
Ref Mod(TalObject *a, TalObject *b) { return Ref(nb().nb_remainder(a, b)); }
// None as the third operand means no modulus, so two-argument calls give the plain power.
Ref Pow(TalObject *a, TalObject *b, TalObject *m = Tal_None) { return Ref(nb().nb_power(a, b, m)); }
// The shift helpers take the count as a C long. Counts that are themselves int objects, including
// huge ones, go through the nb_rshift slot in the tests.
Ref Shl(TalObject *a, long n) { return Ref(_TalLong_Lshift(a, n)); }
Ref Shr(TalObject *a, long n) { return Ref(_TalLong_Rshift(a, n)); }
bool Eq(TalObject *a, TalObject *b) {
    // The comparison hands back a bool object, so the result is tested by identity with True. A
    // comparison that fails gives null and counts as not equal.
    Ref r(TalLong_Type.tp_richcompare(a, b, Tal_EQ));
    return r.get() == Tal_True;
}
/* 2**n, and -(2**n) */
Ref P2(long n) { return Shl(N(1), n); }
Ref NegP2(long n) { return Ref(nb().nb_negative(P2(n))); }

TEST(LongSmallInts, CachedImmortalAndTagged) {
    for (long v = -5; v <= 256; v++) {
        TalObject *a = TalLong_FromLong(v);
        // Two separate requests for the same value must give the same object, not just equal ones.
        TalObject *b = TalLong_FromLong(v);
        ASSERT_EQ(a, b) << v;
        ASSERT_TRUE(_Tal_IsImmortal(a)) << v;
        ASSERT_TRUE(((TalLongObject *)a)->lv_tag & _TalLong_IMMORTAL_BIT) << v;
        uint32_t before = a->ob_refcnt;
        // Far more references are dropped than were taken. An ordinary object would be freed on
        // the way, while an immortal one must keep its count unchanged.
        for (int i = 0; i < 10000; i++) Tal_DECREF(a);
        ASSERT_EQ(before, a->ob_refcnt) << v;
        ASSERT_EQ(_TalLong_CompactValue((TalLongObject *)a), v);
    }
    // The cache covers -5 to 256, so -6 and 257 are its nearest neighbours outside and must be
    // ordinary counted objects.
    for (long v : {-6L, 257L, 258L, 259L, 260L}) {
        Ref a(TalLong_FromLong(v));
        ASSERT_TRUE(a);
        EXPECT_FALSE(((TalLongObject *)a.get())->lv_tag & _TalLong_IMMORTAL_BIT) << v;
        EXPECT_FALSE(_Tal_IsImmortal(a.get())) << v;
    }
    /* Results of arithmetic land on the cache as well. */
    Ref s = Sub(N(1000), N(999));
    // The result of TalLong_FromLong is not wrapped in a Ref here because 1 is cached and
    // immortal, so there is no count to give back.
    EXPECT_EQ(s.get(), TalLong_FromLong(1));
    EXPECT_TRUE(_Tal_IsImmortal(Tal_True) && _Tal_IsImmortal(Tal_False));
}

struct SignedCase {
    // One row is an input text, the conversion to apply, its return value and the error it leaves.
    // Since -1 is both a valid result and the failure result, only the error field tells the two
    // apart.
    const char *text;
    std::function<long long(TalObject *)> conv;
    long long expected;
    const char *error; /* nullptr: no error */
};

TEST(LongConvert, SignedBoundaries) {
    auto as_long = [](TalObject *o) { return (long long)TalLong_AsLong(o); };
    auto as_int = [](TalObject *o) { return (long long)TalLong_AsInt(o); };
    auto as_ssize = [](TalObject *o) { return (long long)TalLong_AsSsize_t(o); };
    auto as_ll = [](TalObject *o) { return TalLong_AsLongLong(o); };
    // The fixed-width converters return a status and write the value through a pointer. The lambda
    // folds this into the return -1 convention so that they fit the same table; the 7 would show
    // up if a success left v unwritten.
    auto as_i32 = [](TalObject *o) {
        int32_t v = 7;
        return TalLong_AsInt32(o, &v) < 0 ? -1LL : (long long)v;
    };
    auto as_i64 = [](TalObject *o) {
        int64_t v = 7;
        return TalLong_AsInt64(o, &v) < 0 ? -1LL : (long long)v;
    };
    const char *long_err = "OverflowError: Talvo int too large to convert to C long";
    // Most rows pair the last value that fits with the first that does not, on either side of
    // zero. The long hexadecimal row needs several digits, and the row for -1 checks that a
    // genuine -1 raises nothing.
    const SignedCase cases[] = {
        {"9223372036854775807", as_long, LONG_MAX, nullptr},
        {"-9223372036854775808", as_long, LONG_MIN, nullptr},
        {"9223372036854775808", as_long, -1, long_err},
        {"-9223372036854775809", as_long, -1, long_err},
        {"0x10000000000000000000000000", as_long, -1, long_err},
        {"2147483647", as_int, INT_MAX, nullptr},
        {"-2147483648", as_int, INT_MIN, nullptr},
        {"2147483648", as_int, -1, "OverflowError: Talvo int too large to convert to C int"},
        {"-2147483649", as_int, -1, "OverflowError: Talvo int too large to convert to C int"},
        {"9223372036854775807", as_ssize, TAL_SSIZE_T_MAX, nullptr},
        {"-9223372036854775809", as_ssize, -1, "OverflowError: Talvo int too large to convert to C ssize_t"},
        {"-9223372036854775808", as_ll, LLONG_MIN, nullptr},
        {"9223372036854775808", as_ll, -1, "OverflowError: Talvo int too large to convert to C long long"},
        {"-2147483648", as_i32, INT32_MIN, nullptr},
        {"2147483648", as_i32, -1, "OverflowError: Talvo int too large to convert to C int32_t"},
        {"-9223372036854775808", as_i64, INT64_MIN, nullptr},
        {"-9223372036854775809", as_i64, -1, "OverflowError: Talvo int too large to convert to C int64_t"},
        {"-1", as_long, -1, nullptr},
        {"0", as_int, 0, nullptr},
    };
    for (const auto &c : cases) {
        Ref v = Big(c.text);
        EXPECT_EQ(c.conv(v), c.expected) << c.text;
        // Taking the error also clears it, so a failing row can't affect the one after it.
        EXPECT_EQ(TakeError(), c.error ? c.error : "") << c.text;
    }
}

TEST(LongConvert, UnsignedBoundaries) {
    // These are 2**64 - 1, the largest value of the 64-bit types, and 2**64, the first that is too
    // large.
    Ref umax = Big("18446744073709551615"), over = Big("18446744073709551616"), m1 = N(-1);
    Ref over32 = Big("4294967296");
    EXPECT_EQ(TalLong_AsUnsignedLong(umax), ULONG_MAX);
    EXPECT_EQ(TalLong_AsUnsignedLongLong(umax), ULLONG_MAX);
    EXPECT_EQ(TalLong_AsSize_t(umax), SIZE_MAX);
    EXPECT_EQ(TakeError(), "");
    struct {
        std::function<void(TalObject *)> conv;
        // A borrowed pointer: the Refs declared at the top of the test keep the ints alive while
        // the table is used.
        TalObject *value;
        const char *error;
    } cases[] = {
        {[](TalObject *o) { TalLong_AsUnsignedLong(o); }, over,
         "OverflowError: Talvo int too large to convert to C unsigned long"},
        {[](TalObject *o) { TalLong_AsUnsignedLong(o); }, m1,
         "OverflowError: can't convert negative value to unsigned int"},
        {[](TalObject *o) { TalLong_AsUnsignedLongLong(o); }, over,
         "OverflowError: Talvo int too large to convert to C unsigned long long"},
        {[](TalObject *o) { TalLong_AsUnsignedLongLong(o); }, m1,
         "OverflowError: can't convert negative int to unsigned"},
        {[](TalObject *o) { TalLong_AsSize_t(o); }, over,
         "OverflowError: Talvo int too large to convert to C size_t"},
        {[](TalObject *o) { TalLong_AsSize_t(o); }, m1, "OverflowError: can't convert negative value to size_t"},
        {[](TalObject *o) {
             uint32_t v;
             TalLong_AsUInt32(o, &v);
         },
         over32, "OverflowError: Talvo int too large to convert to C uint32_t"},
        {[](TalObject *o) {
             uint64_t v;
             TalLong_AsUInt64(o, &v);
         },
         m1, "ValueError: Cannot convert negative int"},
    };
    for (auto &c : cases) {
        // The conversion's return value is dropped by the lambdas, so these rows are judged by the
        // error text alone.
        c.conv(c.value);
        EXPECT_EQ(TakeError(), c.error);
    }
    /* The mask forms reduce modulo 2**64 without complaint. */
    EXPECT_EQ(TalLong_AsUnsignedLongMask(m1), ULONG_MAX);
    Ref big = Big("0x123456789abcdef0123456789");
    // The low 64 bits are the last 16 hex digits, abcdef0123456789. f0123456789 fills the low 44
    // bits and abcde the 20 bits above them.
    EXPECT_EQ(TalLong_AsUnsignedLongLongMask(big), 0xf0123456789ULL | (0xabcdeULL << 44));
    // The mask of -x is 2**64 minus the mask of x, which is what unsigned subtraction from 0
    // gives.
    EXPECT_EQ(TalLong_AsUnsignedLongMask(Ref(nb().nb_negative(big))), 0 - (0xf0123456789ULL | (0xabcdeULL << 44)));
}

TEST(LongConvert, AndOverflowSigns) {
    // Here an out-of-range value is no exception: the function returns -1 and sets overflow to 1
    // or -1 for the side it went past. The last row is a real -1, which leaves overflow at 0.
    struct {
        const char *text;
        long value;
        int overflow;
    } cases[] = {
        {"9223372036854775807", LONG_MAX, 0},
        {"9223372036854775808", -1, 1},
        {"-9223372036854775808", LONG_MIN, 0},
        {"-9223372036854775809", -1, -1},
        {"0x1"
         "0000000000000000000000000000000",
         -1, 1},
        {"-0x1"
         "0000000000000000000000000000000",
         -1, -1},
        {"-1", -1, 0},
    };
    for (const auto &c : cases) {
        Ref v = Big(c.text);
        // Preset to a value that the function never reports, so a row passes only if overflow was
        // written, even when the result is 0.
        int overflow = 99;
        EXPECT_EQ(TalLong_AsLongAndOverflow(v, &overflow), c.value) << c.text;
        EXPECT_EQ(overflow, c.overflow) << c.text;
        EXPECT_FALSE(TalErr_Occurred()) << c.text;
    }
}

TEST(LongConvert, NonIntegersAreRefused) {
    int overflow;
    // A wrong type, unlike a value out of range, does raise an exception here.
    EXPECT_EQ(TalLong_AsLongAndOverflow(Tal_None, &overflow), -1);
    EXPECT_EQ(TakeError(), "TypeError: 'NoneType' object cannot be interpreted as an integer");
    int sign = 5;
    EXPECT_EQ(TalLong_GetSign(Tal_None, &sign), -1);
    EXPECT_EQ(TakeError(), "TypeError: expect int, got NoneType");
    // The three predicates return 1 or 0, and -1 with an exception for a non-int, so a caller
    // can't treat the result as a plain bool.
    for (auto f : {TalLong_IsZero, TalLong_IsNegative, TalLong_IsPositive}) {
        EXPECT_EQ(f(Tal_None), -1);
        EXPECT_EQ(TakeError(), "TypeError: expect int, got NoneType");
    }
    EXPECT_EQ(TalLong_IsZero(Ref(N(0))), 1);
    EXPECT_EQ(TalLong_IsNegative(Ref(NegP2(90))), 1);
    EXPECT_EQ(TalLong_IsPositive(Ref(N(0))), 0);
}

TEST(LongConvert, NumBitsAndSign) {
    // Bits are counted on the magnitude, so v and -v share one expected length: 3 needs 2 bits, 4
    // needs 3 and 0xfffffff needs 28.
    const long values[] = {0, 1, 2, 3, 4, 0x7fff, 0xffff, 0xfffffff};
    const int64_t bits[] = {0, 1, 2, 2, 3, 15, 16, 28};
    for (size_t i = 0; i < Tal_ARRAY_LENGTH(values); i++) {
        for (long s : {1L, -1L}) {
            Ref v = N(s * values[i]);
            int sign = -7;
            ASSERT_EQ(TalLong_GetSign(v, &sign), 0);
            EXPECT_EQ(_TalLong_NumBits(v), bits[i]);
            // Zero is tried with both signs as well; its sign is 0 either way.
            EXPECT_EQ(sign, values[i] == 0 ? 0 : (int)s);
        }
    }
    // 2**1000 is a one followed by 1000 zero bits, hence 1001.
    EXPECT_EQ(_TalLong_NumBits(Ref(P2(1000))), 1001);
}

TEST(LongConvert, FromAndToDouble) {
    // Doubles hold 53 significant bits. Above 2**53 they are 2 apart, so 2**53 + 1 is a tie that
    // goes down to 2**53 and 2**53 + 3 a tie that goes up to 2**53 + 4. Above 2**54 they are 4
    // apart, so adding 3 is past the half and rounds up by 4.
    struct {
        Ref v;
        double d;
    } exact[] = {
        {P2(53), 9007199254740992.0},
        {Add(P2(53), N(1)), 9007199254740992.0},          /* half: rounds to even */
        {Add(P2(53), N(3)), 9007199254740996.0},          /* half: rounds up to even */
        {Add(P2(54), N(3)), 18014398509481988.0},         /* above half */
        {Sub(P2(1024), P2(971)), 1.7976931348623157e308}, /* the largest double */
        {Sub(Sub(P2(1024), P2(970)), N(1)), 1.7976931348623157e308},
        {NegP2(1023), std::ldexp(-1.0, 1023)},
    };
    for (auto &c : exact) {
        EXPECT_EQ(TalLong_AsDouble(c.v), c.d) << Repr(c.v);
    }
    /* Exactly half way to 2**1024 rounds to even, which overflows. */
    EXPECT_EQ(TalLong_AsDouble(Ref(Sub(P2(1024), P2(970)))), -1.0);
    EXPECT_EQ(TakeError(), "OverflowError: int too large to convert to float");

    // Conversion from double drops the fraction toward zero, so -1.5 gives -1 and 3.5e-5 gives 0.
    // The truncated values are all exact doubles, so the way back must give precisely
    // std::trunc(d).
    for (double d : {0.0, -1.5, 1e18, -9.3e18, 1e300, 3.5e-5}) {
        Ref v(TalLong_FromDouble(d));
        ASSERT_TRUE(v);
        EXPECT_EQ(TalLong_AsDouble(v), std::trunc(d)) << d;
    }
    EXPECT_FALSE(TalLong_FromDouble(INFINITY));
    EXPECT_EQ(TakeError(), "OverflowError: cannot convert float infinity to integer");
    EXPECT_FALSE(TalLong_FromDouble(NAN));
    EXPECT_EQ(TakeError(), "ValueError: cannot convert float NaN to integer");

    int64_t e;
    // The value is m * 2**e with m from 0.5 up to but not including 1. 2**200 - 1 has 200 one
    // bits, too many for a double, so it rounds to 2**200, which is 0.5 * 2**201.
    double m = _TalLong_Frexp((TalLongObject *)Sub(P2(200), N(1)).get(), &e);
    EXPECT_EQ(m, 1.0 / 2); /* rounds up to 2**200 */
    EXPECT_EQ(e, 201);
}

TEST(LongArith, FloorDivisionAndModuloSigns) {
    struct {
        // The quotient rounds toward minus infinity and the remainder takes the sign of the
        // divisor. For -7 and 3 that is -3 and 2, since -3 * 3 + 2 = -7.
        long a, b, q, r;
    } cases[] = {{7, 3, 2, 1}, {-7, 3, -3, 2}, {7, -3, -3, -2}, {-7, -3, 2, -1}, {6, 3, 2, 0}, {-6, 3, -2, 0}};
    Ref scale = P2(100);
    for (const auto &c : cases) {
        Ref q = FloorDiv(N(c.a), N(c.b)), r = Mod(N(c.a), N(c.b));
        EXPECT_EQ(TalLong_AsLong(q), c.q);
        EXPECT_EQ(TalLong_AsLong(r), c.r);
        /* The same signs for multi-digit operands: (a*2**100+1) and b. */
        Ref a = Add(Mul(N(c.a), scale), N(1)), b = Mul(N(c.b), Ref(P2(70)));
        // No expected values are listed for the large operands. Three facts pin the pair down
        // instead: q * b + r equals a, r is zero or has the sign of b, and |r| is less than |b|.
        Ref bq = FloorDiv(a, b), br = Mod(a, b);
        EXPECT_TRUE(Eq(Add(Mul(bq, b), br), a));
        int rs, bs;
        TalLong_GetSign(br, &rs);
        TalLong_GetSign(b, &bs);
        EXPECT_TRUE(rs == 0 || rs == bs);
        Ref absr(nb().nb_absolute(br)), absb(nb().nb_absolute(b));
        Ref lt(TalLong_Type.tp_richcompare(absr, absb, Tal_LT));
        EXPECT_EQ(lt.get(), Tal_True);
    }
    // All three division slots must refuse a zero divisor with the same message.
    for (auto op : {nb().nb_floor_divide, nb().nb_remainder, nb().nb_divmod}) {
        EXPECT_FALSE(Ref(op(N(5), N(0))));
        EXPECT_EQ(TakeError(), "ZeroDivisionError: integer division or modulo by zero");
    }
}

TEST(LongArith, ShiftsFloorNegatives) {
    // A right shift is the floor of v / 2**count. -5 >> 1 is floor(-2.5) = -3, and -(2**100) - 1
    // shifted by 100 gives -2 because the lost one bit pulls the result down, while -(2**100)
    // itself gives exactly -1. The row with count 30 moves by one whole digit.
    struct {
        Ref v;
        long count;
        Ref expected;
    } right[] = {
        {N(-1), 1, N(-1)},
        {N(-5), 1, N(-3)},
        {N(-1), 1000, N(-1)},
        {Ref(nb().nb_subtract(NegP2(100), N(1))), 100, N(-2)},
        {NegP2(100), 100, N(-1)},
        {NegP2(100), 99, N(-2)},
        {Ref(nb().nb_subtract(NegP2(90), N(1))), 30, Ref(nb().nb_subtract(NegP2(60), N(1)))},
        {P2(100), 101, N(0)},
    };
    for (auto &c : right) {
        EXPECT_TRUE(Eq(Shr(c.v, c.count), c.expected)) << Repr(c.v) << " >> " << c.count;
    }
    // Left shifts of negatives keep the sign and scale the magnitude: this is -3 * 2**100.
    EXPECT_EQ(Repr(Shl(N(-3), 100)), "-3802951800684688204490109616128");
    EXPECT_FALSE(Shl(N(1), -1));
    EXPECT_EQ(TakeError(), "ValueError: negative shift count");
    // The same refusal is checked through the slot, where the count arrives as an int object
    // instead of a C long.
    EXPECT_FALSE(Ref(nb().nb_rshift(N(1), N(-1))));
    EXPECT_EQ(TakeError(), "ValueError: negative shift count");
    /* A huge count empties positives and leaves -1 for negatives. */
    Ref huge = P2(80);
    // The count 2**80 does not fit a C long, so the answer has to follow from the sign of the
    // value alone.
    EXPECT_TRUE(Eq(Ref(nb().nb_rshift(NegP2(200), huge)), N(-1)));
    EXPECT_TRUE(Eq(Ref(nb().nb_rshift(P2(200), huge)), N(0)));
}

TEST(LongArith, BitwiseTwosComplement) {
    struct {
        // Negatives act as if their sign bit went on for ever. -12 ends in 10100 with ones above
        // and 10 is 01010: no bit is common, so the and is 0, and the or and the xor are both
        // ...11110, which is -2.
        Ref a, b;
        long long and_, or_, xor_;
    } cases[] = {
        {N(12), N(10), 8, 14, 6},
        {N(-12), N(10), 0, -2, -2},
        {N(-12), N(-10), -12, -10, 2},
        {N(-1), N(0x7fffffff), 0x7fffffff, -1, -0x80000000LL},
    };
    for (auto &c : cases) {
        EXPECT_EQ(TalLong_AsLongLong(Ref(nb().nb_and(c.a, c.b))), c.and_);
        EXPECT_EQ(TalLong_AsLongLong(Ref(nb().nb_or(c.a, c.b))), c.or_);
        EXPECT_EQ(TalLong_AsLongLong(Ref(nb().nb_xor(c.a, c.b))), c.xor_);
    }
    /* Multi-digit: -(2**100) & (2**101 - 1) == 2**100;  -(2**100) | 1 ==
       -(2**100) + 1;  x ^ -1 == ~x == -x - 1. */
    Ref m = NegP2(100);
    EXPECT_TRUE(Eq(Ref(nb().nb_and(m, Sub(P2(101), N(1)))), P2(100)));
    EXPECT_TRUE(Eq(Ref(nb().nb_or(m, N(1))), Add(m, N(1))));
    Ref x = Add(P2(95), N(12345));
    EXPECT_TRUE(Eq(Ref(nb().nb_xor(x, N(-1))), Ref(nb().nb_invert(x))));
    EXPECT_TRUE(Eq(Ref(nb().nb_invert(x)), Sub(Ref(nb().nb_negative(x)), N(1))));
    // The same object is passed as both operands, and its value must come through unchanged.
    EXPECT_TRUE(Eq(Ref(nb().nb_and(m, m)), m));
}

TEST(LongArith, PowersWithModulus) {
    struct {
        // A negative exponent uses the modular inverse: 3 * 5 = 15 leaves 1 modulo 7, so 3**-1 is
        // 5 and 3**-2 is 25 % 7 = 4. The result takes the sign of the modulus, so 8 modulo -5 is
        // -2. Anything modulo 1 is 0, even a zeroth power.
        long b, e, m, expected;
    } cases[] = {
        {3, -1, 7, 5}, {3, -2, 7, 4}, {2, 10, 1000, 24}, {2, 3, -5, -2}, {-2, 3, 5, 2}, {5, 0, 1, 0}, {7, 0, 3, 1},
    };
    for (const auto &c : cases) {
        Ref r = Pow(N(c.b), N(c.e), N(c.m));
        EXPECT_EQ(TalLong_AsLong(r), c.expected) << c.b << "**" << c.e << " % " << c.m << TakeError();
    }
    // 2 and 4 share the factor 2, so 2 has no inverse modulo 4.
    EXPECT_FALSE(Pow(N(2), N(-1), N(4)));
    EXPECT_EQ(TakeError(), "ValueError: base is not invertible for the given modulus");
    EXPECT_FALSE(Pow(N(2), N(5), N(0)));
    EXPECT_EQ(TakeError(), "ValueError: pow() 3rd argument cannot be 0");
    /* Fermat: a**(p-1) == 1 mod p for the prime 2**127 - 1, with an exponent
       long enough for the windowed method. */
    Ref p = Sub(P2(127), N(1)), a = Add(P2(100), N(12345));
    EXPECT_TRUE(Eq(Pow(a, Sub(p, N(1)), p), N(1)));
    // The large inverse is checked by its definition: multiplied by a and reduced modulo p, it
    // must give 1.
    Ref inv = Pow(a, N(-1), p);
    EXPECT_TRUE(Eq(Mod(Mul(inv, a), p), N(1)));
    /* Without a modulus: 3**200 from repeated squaring matches 9**100. */
    EXPECT_TRUE(Eq(Pow(N(3), N(200)), Pow(N(9), N(100))));
    // An odd exponent keeps the sign of the base, so this is -(2**101).
    EXPECT_TRUE(Eq(Pow(N(-2), N(101)), NegP2(101)));
}

TEST(LongArith, KaratsubaProductsAgree) {
    /* 10000-digit operands: (a+b)**2 - (a-b)**2 == 4ab ties the squaring
       path (one object times itself) to the general one; (10**n - 1)**2 has
       a known decimal form. */
    Ref a = Pow(N(3), N(20959)); /* about 10000 decimal digits */
    // The added constant keeps b from being a pure power, which breaks up any regular pattern in
    // its digits.
    Ref b = Add(Pow(N(7), N(11834)), N(0x1234567890abcdLL));
    Ref s = Add(a, b), d = Sub(a, b);
    Ref lhs = Sub(Mul(s, s), Mul(d, d));
    Ref rhs = Mul(N(4), Mul(a, b));
    EXPECT_TRUE(Eq(lhs, rhs));
    /* Unbalanced sizes. */
    Ref small = Pow(N(3), N(1500));
    // small divides the product exactly, so the remainder must be 0 and the quotient a. The last
    // check swaps the operands, putting the short one first, and adds exponents: 1500 + 20959 =
    // 22459.
    EXPECT_TRUE(Eq(Mod(Mul(a, small), small), N(0)));
    EXPECT_TRUE(Eq(FloorDiv(Mul(a, small), small), a));
    EXPECT_TRUE(Eq(Mul(small, a), Pow(N(3), N(22459))));
    // The product printed below has 6000 decimal digits, more than the usual limit of 4300, so the
    // limit is switched off. It is a global setting and has to be put back at the end for the
    // other tests.
    _TalLong_MaxStrDigits = 0;
    Ref nines = Sub(Pow(N(10), N(3000)), N(1));
    // (10**n - 1)**2 is 10**(2n) - 2 * 10**n + 1. With n = 2 that is 99 * 99 = 9801: n - 1 nines,
    // an 8, n - 1 zeros and a 1.
    std::string expected = std::string(2999, '9') + "8" + std::string(2999, '0') + "1";
    EXPECT_EQ(Repr(Mul(nines, nines)), expected);
    _TalLong_MaxStrDigits = 4300;
}

/* An unsigned int of bits bits from a seeded generator; fill picks the
   pattern: 0 random, 1 all ones, 2 a lone top bit with random low bits. */
Ref Digits(uint64_t &seed, long bits, int fill = 0) {
    // bits must be at least 1, since the last byte is adjusted below and an empty vector has none.
    std::vector<unsigned char> bytes((size_t)(bits + 7) / 8);
    for (auto &byte : bytes) {
        // The seed is advanced in the caller's variable, so successive calls give different
        // numbers while each run gives the same ones. The output byte is the top of the state
        // because the low bits of such a generator repeat after short periods.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        byte = fill == 1 ? 0xff : (unsigned char)(seed >> 56);
    }
    // The bytes are least significant first, so this clears the upper half of the number. The top
    // bit is set again below and stands alone above random low bits.
    if (fill == 2) std::fill(bytes.begin() + (long)bytes.size() / 2, bytes.end(), 0);
    // For 4170 bits there are 522 bytes, and 4170 - 8 * 521 = 2 bits belong in the last one.
    const int top = (int)(bits - 8 * (long)(bytes.size() - 1)); /* bits in the last byte */
    // The mask drops what lies above the requested length and the or sets the highest bit, so the
    // result has exactly that many bits and case sizes fall on the intended side of a threshold.
    bytes.back() = (unsigned char)((bytes.back() & ((1u << top) - 1)) | (1u << (top - 1)));
    return Ref(_TalLong_FromByteArray(bytes.data(), bytes.size(), 1, 0));
}

TEST(LongArith, RecursiveDivisionAgreesWithProducts) {
    /* a = q*b + r with 0 <= r < b, over divisor and quotient lengths on both
       sides of the recursive threshold (140 digits of 30 bits) and quotients
       longer than the divisor, which are taken in slices, or much shorter,
       which come from the divisor's top digits; all-ones operands
       push the quotient estimates to their corrections. */
    struct Case {
        // Around the threshold, 4170, 4200 and 4230 bits are 139, 140 and 141 digits. Both lengths
        // are exact, so a row such as 4229 and 4231 also covers top digits that are almost full or
        // almost empty.
        long qbits, bbits;
        int fill;
    } cases[] = {
        {30, 4200, 0},     {4170, 4170, 0},   {4200, 4200, 0},   {4230, 4230, 0},    {9000, 9000, 0},
        {30000, 9000, 0},  {9000, 30000, 0},  {60001, 60000, 0}, {150000, 45000, 1}, {45000, 45000, 1},
        {90000, 90000, 2}, {200000, 3000, 0}, {4229, 4231, 1},   {123457, 65537, 0}, {6000, 300000, 1},
        {4500, 150000, 0}, {60000, 61000, 2},
    };
    uint64_t seed = 20261227;
    for (const Case &c : cases) {
        Ref q = Digits(seed, c.qbits, c.fill), b = Digits(seed, c.bbits, c.fill);
        // With all-ones operands the remainder is b - 1, the largest allowed, so the dividend is
        // one short of the next multiple of b. Otherwise a number 7 bits longer than b is reduced
        // modulo b, which keeps r in range.
        Ref r = c.fill == 1 ? Sub(b, N(1)) : Mod(Digits(seed, c.bbits + 7), b);
        // The dividend is built from a known quotient and remainder, so the division has only one
        // correct answer.
        Ref a = Add(Mul(q, b), r);
        EXPECT_TRUE(Eq(FloorDiv(a, b), q)) << c.qbits << "/" << c.bbits;
        EXPECT_TRUE(Eq(Mod(a, b), r)) << c.qbits << "/" << c.bbits;
        // The negated dividend makes floor division adjust its result on the same sizes. Only the
        // identity q * b + r = a is checked for it.
        Ref na = Ref(nb().nb_negative(a));
        EXPECT_TRUE(Eq(Add(Mul(FloorDiv(na, b), b), Mod(na, b)), na)) << c.qbits << "/" << c.bbits;
    }
}

TEST(LongArith, TransformProductsAgree) {
    /* Far above the transform threshold (1500 digits of 30 bits): the same
       identities as for Karatsuba, squares of 10**n - 1 in decimal (which
       also runs the text conversion's products in a power-of-ten radix),
       a lopsided product and a text round trip. */
    _TalLong_MaxStrDigits = 0;
    Ref a = Pow(N(3), N(200000)); /* about 10500 digits */
    // About 5600 digits, roughly half the length of a, so a * b is a product of unequal operands
    // while s and d are as long as a.
    Ref b = Add(Pow(N(7), N(60000)), N(0x1234567890abcdLL));
    Ref s = Add(a, b), d = Sub(a, b);
    EXPECT_TRUE(Eq(Sub(Mul(s, s), Mul(d, d)), Mul(N(4), Mul(a, b))));
    // Powers of one base give an independent answer: 200000 + 150000 = 350000.
    EXPECT_TRUE(Eq(Mul(a, Pow(N(3), N(150000))), Pow(N(3), N(350000))));
    Ref small = Pow(N(3), N(29000)); /* just above the threshold */
    // a has about seven times as many digits as small. Dividing the product by small must give
    // back a exactly.
    EXPECT_TRUE(Eq(FloorDiv(Mul(a, small), small), a));
    // The sizes run from just above the threshold to far beyond it: 14000 decimal digits are about
    // 1550 digits of 30 bits, and 200001 are about 22100.
    for (long n : {14000L, 60000L, 200001L}) {
        Ref nines = Sub(Pow(N(10), N(n)), N(1));
        std::string expected = std::string((size_t)n - 1, '9') + "8" + std::string((size_t)n - 1, '0') + "1";
        EXPECT_EQ(Repr(Mul(nines, nines)), expected) << n;
    }
    std::string text = Repr(a);
    Ref back(TalLong_FromString(text.c_str(), nullptr, 10));
    EXPECT_TRUE(Eq(back, a));
    // The limit was lifted for the long decimal texts above and is set back here, as it is shared
    // by the whole program.
    _TalLong_MaxStrDigits = 4300;
}

TEST(LongArith, GcdMatchesEuclid) {
    // The gcd of 3 * 2**200 and -9 * 2**100 is 3 * 2**100. The result is never negative, whatever
    // the signs of the operands, and a gcd with 0 is the magnitude of the other one.
    Ref g(_TalLong_GCD(Ref(Mul(P2(200), N(3))), Ref(Mul(P2(100), N(-9)))));
    EXPECT_TRUE(Eq(g, Mul(P2(100), N(3))));
    EXPECT_TRUE(Eq(Ref(_TalLong_GCD(Ref(N(0)), Ref(NegP2(80)))), P2(80)));
    /* Large coprime-ish operands against plain Euclid by divmod. */
    Ref x = Add(Pow(N(3), N(2000)), N(1)), y = Mul(Add(Pow(N(5), N(900)), N(2)), Pow(N(11), N(40)));
    // b gets a reference of its own to the int behind y, because the loop moves values out of b
    // while y is still needed for the final call. The powers of 11 give both operands a common
    // factor, so the answer is larger than 1.
    Ref a = Mul(x, Pow(N(11), N(45))), b = Ref(Tal_NewRef(y.get()));
    while (!Eq(b, N(0))) {
        Ref r = Mod(a, b);
        // One step of Euclid turns (a, b) into (b, a mod b). The remainder is computed before the
        // moves, since it needs both old values, and when b reaches 0 the gcd is in a.
        a = std::move(b);
        b = std::move(r);
    }
    // The first operand is built again because the loop has overwritten a, which now holds the
    // expected result.
    EXPECT_TRUE(Eq(Ref(_TalLong_GCD(Ref(Mul(x, Pow(N(11), N(45)))), y)), a));
}

TEST(LongArith, TrueDivisionIsCorrectlyRounded) {
    auto div = [](TalObject *a, TalObject *b) {
        Ref r(nb().nb_true_divide(a, b));
        // A failed division becomes NaN here and leaves its exception set, so the callers test for
        // NaN first and then take the error.
        return r ? TalFloat_AsDouble(r) : NAN;
    };
    EXPECT_EQ(div(N(1), N(3)), 1.0 / 3.0);
    // Neither operand fits in a double, as 10**400 is far above the largest one, but the quotient
    // does. Converting both first and dividing afterwards would not work.
    EXPECT_EQ(div(Pow(N(10), N(400)), Pow(N(10), N(399))), 10.0);
    EXPECT_EQ(div(Add(P2(600), N(1)), P2(600)), 1.0);
    /* 2**-1074 is the smallest subnormal; a bit more than half of it
       rounds up, exactly half rounds to even (zero). */
    EXPECT_EQ(div(N(1), P2(1074)), std::ldexp(1.0, -1074));
    EXPECT_EQ(div(N(1), P2(1075)), 0.0);
    // 3 / 2**1076 is 0.75 * 2**-1074, above the half, so it rounds up to the smallest subnormal
    // instead of down to zero.
    EXPECT_EQ(div(N(3), P2(1076)), std::ldexp(1.0, -1074));
    EXPECT_EQ(div(Add(P2(1100), N(1)), P2(100)), std::ldexp(1.0, 1000));
    // 0 / -3 is negative zero. It compares equal to 0.0, so the sign bit has to be tested.
    EXPECT_TRUE(std::signbit(div(N(0), N(-3))));
    EXPECT_TRUE(std::isnan(div(P2(1100), N(1))));
    EXPECT_EQ(TakeError(), "OverflowError: integer division result too large for a float");
    EXPECT_TRUE(std::isnan(div(N(1), N(0))));
    EXPECT_EQ(TakeError(), "ZeroDivisionError: division by zero");
}

TEST(LongHash, ModulusAndSign) {
    struct {
        // The hash is the magnitude modulo 2**61 - 1 with the sign put back. 2**61 leaves 1, and
        // 2**122 + 3 leaves 1 + 3 = 4. -1 is not used as a hash, so both -1 and -(2**61), which
        // would give it, give -2.
        Ref v;
        Tal_hash_t h;
    } cases[] = {
        {N(-1), -2},
        {N(0), 0},
        {N(12345), 12345},
        {N(-12345), -12345},
        {Sub(P2(61), N(1)), 0},
        {P2(61), 1},
        {NegP2(61), -2},
        {Add(P2(122), N(3)), 4},
        {Sub(P2(61), N(2)), (Tal_hash_t)TalHASH_MODULUS - 1},
    };
    for (auto &c : cases) EXPECT_EQ(TalLong_Type.tp_hash(c.v), c.h) << Repr(c.v);
}

struct ByteCase {
    // One row is a value, a buffer size and whether the buffer is signed, with the bytes expected
    // most significant first.
    const char *value;
    size_t n;
    int is_signed;
    const char *big_endian_hex; /* nullptr: does not fit */
};

std::string Hex(const unsigned char *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    // Bytes are written in buffer order, two hex digits each, so the text shows the memory layout
    // and not the number's value.
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

TEST(LongBytes, ByteArrayRoundTrips) {
    const ByteCase cases[] = {
        {"0", 0, 0, ""},
        {"0", 1, 1, "00"},
        {"127", 1, 1, "7f"},
        {"128", 1, 1, nullptr},
        {"128", 1, 0, "80"},
        {"-128", 1, 1, "80"},
        {"-129", 1, 1, nullptr},
        {"-1", 4, 1, "ffffffff"},
        {"255", 2, 1, "00ff"},
        {"-32768", 2, 1, "8000"},
        {"65535", 2, 0, "ffff"},
        {"65536", 2, 0, nullptr},
        {"0x0102030405060708090a0b0c0d0e0f10", 16, 0, "0102030405060708090a0b0c0d0e0f10"},
        {"-0x80000000000000000000000000000000", 16, 1, "80000000000000000000000000000000"},
        {"-0x80000000000000000000000000000001", 16, 1, nullptr},
        {"-0x1234567890abcdef1234567890", 16, 1, "ffffffedcba9876f543210edcba98770"},
    };
    for (const auto &c : cases) {
        Ref v = Big(c.value);
        unsigned char be[32] = {0}, le[32] = {0};
        // The fourth argument picks the byte order (0 for big-endian, 1 for little-endian), and
        // the last asks for an exception when the value does not fit.
        int r = _TalLong_AsByteArray((TalLongObject *)v.get(), be, c.n, 0, c.is_signed, 1);
        // Fitting depends on signedness: 128 needs the unsigned form of one byte, because a signed
        // byte ends at 127, while -128 just fits a signed one. Zero fits even in no bytes at all.
        if (c.big_endian_hex == nullptr) {
            EXPECT_EQ(r, -1) << c.value;
            EXPECT_EQ(TakeError(), "OverflowError: int too big to convert") << c.value;
            continue;
        }
        ASSERT_EQ(r, 0) << c.value << TakeError();
        EXPECT_EQ(Hex(be, c.n), c.big_endian_hex) << c.value;
        ASSERT_EQ(_TalLong_AsByteArray((TalLongObject *)v.get(), le, c.n, 1, c.is_signed, 1), 0);
        // The little-endian output must be the exact mirror of the big-endian one, so the table
        // lists only one order.
        for (size_t i = 0; i < c.n; i++) EXPECT_EQ(le[i], be[c.n - 1 - i]);
        // Reading back has to use the same signedness as writing: the byte 80 is 128 when unsigned
        // but -128 when signed.
        EXPECT_TRUE(Eq(Ref(_TalLong_FromByteArray(be, c.n, 0, c.is_signed)), v)) << c.value;
        EXPECT_TRUE(Eq(Ref(_TalLong_FromByteArray(le, c.n, 1, c.is_signed)), v)) << c.value;
    }
    unsigned char b[2];
    EXPECT_EQ(_TalLong_AsByteArray((TalLongObject *)N(-1).get(), b, 2, 0, 0, 1), -1);
    EXPECT_EQ(TakeError(), "OverflowError: can't convert negative int to unsigned");
    /* Without exceptions the low bytes are still written. */
    EXPECT_EQ(_TalLong_AsByteArray((TalLongObject *)N(0x12345).get(), b, 2, 0, 1, 0), -1);
    EXPECT_FALSE(TalErr_Occurred());
    // 0x12345 needs three bytes; the two lowest, 23 and 45, are what remains in the buffer.
    EXPECT_EQ(Hex(b, 2), "2345");
}

TEST(LongBytes, NativeBytesFlags) {
    struct {
        Ref v;
        Tal_ssize_t n;
        int flags;
        // The result is a size in bytes, not a status. A value above n means the buffer holds only
        // the low bytes; -1 is kept for errors.
        Tal_ssize_t result;
        const char *bytes; /* in buffer order */
    } cases[] = {
        {N(1), 4, -1, 4, "01000000"},
        {N(1), 4, Tal_ASNATIVEBYTES_BIG_ENDIAN, 4, "00000001"},
        {N(-2), 2, Tal_ASNATIVEBYTES_LITTLE_ENDIAN, 2, "feff"},
        {N(255), 1, Tal_ASNATIVEBYTES_BIG_ENDIAN, 2, "ff"},
        {N(255), 1, Tal_ASNATIVEBYTES_BIG_ENDIAN | Tal_ASNATIVEBYTES_UNSIGNED_BUFFER, 1, "ff"},
        {N(255), 1, -1, 1, "ff"},
        {N(256), 1, Tal_ASNATIVEBYTES_NATIVE_ENDIAN, 8, "00"},
        {N(-128), 1, 0, 1, "80"},
        {N(7), 0, -1, 8, ""},
        {P2(63), 8, Tal_ASNATIVEBYTES_BIG_ENDIAN, 9, "8000000000000000"},
        {P2(63), 8, Tal_ASNATIVEBYTES_BIG_ENDIAN | Tal_ASNATIVEBYTES_UNSIGNED_BUFFER, 8, "8000000000000000"},
        {NegP2(63), 8, Tal_ASNATIVEBYTES_BIG_ENDIAN, 8, "8000000000000000"},
        {Sub(NegP2(63), N(1)), 8, Tal_ASNATIVEBYTES_BIG_ENDIAN, 9, "7fffffffffffffff"},
        {P2(70), 4, Tal_ASNATIVEBYTES_LITTLE_ENDIAN, 9, "00000000"},
        {P2(70), 12, Tal_ASNATIVEBYTES_BIG_ENDIAN, 9, "000000400000000000000000"},
    };
    for (auto &c : cases) {
        // 16 bytes are enough for the longest request in the table, which is 12.
        unsigned char buf[16] = {0};
        Tal_ssize_t r = TalLong_AsNativeBytes(c.v, buf, c.n, c.flags);
        EXPECT_EQ(r, c.result) << Repr(c.v) << " n=" << c.n << " flags=" << c.flags << TakeError();
        EXPECT_EQ(Hex(buf, (size_t)c.n), c.bytes) << Repr(c.v) << " n=" << c.n;
    }
    unsigned char buf[8];
    // Negative values are normally accepted, as the rows above show; this flag turns them into an
    // error.
    EXPECT_EQ(TalLong_AsNativeBytes(N(-1), buf, 8, Tal_ASNATIVEBYTES_REJECT_NEGATIVE), -1);
    EXPECT_EQ(TakeError(), "ValueError: Cannot convert negative int");
    // With the index flag, the error for None is about conversion to an integer. With the default
    // flags, only ints are accepted and the wording changes.
    EXPECT_EQ(TalLong_AsNativeBytes(Tal_None, buf, 8, Tal_ASNATIVEBYTES_ALLOW_INDEX), -1);
    EXPECT_EQ(TakeError(), "TypeError: 'NoneType' object cannot be interpreted as an integer");
    EXPECT_EQ(TalLong_AsNativeBytes(Tal_None, buf, 8, -1), -1);
    EXPECT_EQ(TakeError(), "TypeError: expect int, got NoneType");

    const unsigned char ff[2] = {0xff, 0x7f};
    // The bytes ff 7f are 0x7fff when the lowest comes first. Most significant first they are
    // 0xff7f, which is -129 as a signed value and 65407 as an unsigned one.
    EXPECT_EQ(TalLong_AsLong(Ref(TalLong_FromNativeBytes(ff, 2, -1))), 0x7fff);
    EXPECT_EQ(TalLong_AsLong(Ref(TalLong_FromNativeBytes(ff, 2, Tal_ASNATIVEBYTES_BIG_ENDIAN))), -129);
    EXPECT_EQ(TalLong_AsLong(Ref(TalLong_FromNativeBytes(
                  ff, 2, Tal_ASNATIVEBYTES_BIG_ENDIAN | Tal_ASNATIVEBYTES_UNSIGNED_BUFFER))),
              0xff7f);
    EXPECT_EQ(TalLong_AsLong(Ref(TalLong_FromUnsignedNativeBytes(ff, 1, -1))), 255);
}

TEST(LongExport, ExportAndWriterRoundTrip) {
    const TalLongLayout *layout = TalLong_GetNativeLayout();
    // The native form is 30 bits in each 4-byte digit, with the least significant digit first and
    // the bytes of a digit in little-endian order. The digit checks below rest on this.
    EXPECT_EQ(layout->bits_per_digit, 30);
    EXPECT_EQ(layout->digit_size, 4);
    EXPECT_EQ(layout->digits_order, -1);
    EXPECT_EQ(layout->digit_endianness, -1);

    TalLongExport ex;
    ASSERT_EQ(TalLong_Export(Ref(N(-5)), &ex), 0);
    // An int that fits in the value field is exported there, with no digit array. A caller
    // therefore has to look at digits before using it.
    EXPECT_EQ(ex.value, -5);
    EXPECT_EQ(ex.digits, nullptr);
    EXPECT_EQ(ex.ndigits, 0);
    TalLong_FreeExport(&ex);

    Ref big = NegP2(70);
    ASSERT_EQ(TalLong_Export(big, &ex), 0);
    EXPECT_EQ(ex.value, 0);
    EXPECT_EQ(ex.negative, 1);
    // 2**70 is 2**60 * 2**10, and two digits cover the low 60 bits, so they are 0 and the third is
    // 1 << 10. The sign is kept apart in negative.
    ASSERT_EQ(ex.ndigits, 3);
    const uint32_t *d = (const uint32_t *)ex.digits;
    EXPECT_EQ(d[0], 0u);
    EXPECT_EQ(d[1], 0u);
    EXPECT_EQ(d[2], 1u << 10);
    void *digits;
    TalLongWriter *w = TalLongWriter_Create(ex.negative, ex.ndigits, &digits);
    ASSERT_NE(w, nullptr);
    // The digits are copied while the export still holds them; FreeExport ends the use of
    // ex.digits.
    memcpy(digits, ex.digits, (size_t)ex.ndigits * 4);
    TalLong_FreeExport(&ex);
    EXPECT_EQ(ex._reserved, 0u);
    // Finish turns the writer into the int, after which w must not be used again.
    EXPECT_TRUE(Eq(Ref(TalLongWriter_Finish(w)), big));

    /* Finish normalises: leading zero digits go, small values are cached. */
    w = TalLongWriter_Create(1, 4, &digits);
    ((uint32_t *)digits)[0] = 5;
    Ref five(TalLongWriter_Finish(w));
    EXPECT_EQ(five.get(), TalLong_FromLong(-5));
    w = TalLongWriter_Create(0, 2, &digits);
    // A writer that will not be finished has to be given up through Discard.
    TalLongWriter_Discard(w);
    EXPECT_EQ(TalLongWriter_Create(0, 0, &digits), nullptr);
    // A refused request also sets the digits pointer to null, so the pointer from the writer
    // before does not linger.
    EXPECT_EQ(digits, nullptr);
    EXPECT_EQ(TakeError(), "ValueError: ndigits must be positive");
    EXPECT_EQ(TalLong_Export(Tal_None, &ex), -1);
    EXPECT_EQ(TakeError(), "TypeError: expect int, got NoneType");
}

TEST(LongConvert, UnsignedConverters) {
    struct {
        // The converters return 1 for success and 0 for failure with an exception set, the
        // opposite of the functions that return 0 or -1. The target is untyped, so the caller must
        // supply room for the type that the converter writes.
        int (*conv)(TalObject *, void *);
        Ref v;
        uint64_t expected;
        const char *error;
    } cases[] = {
        {_TalLong_UnsignedShort_Converter, N(65535), 65535, nullptr},
        {_TalLong_UnsignedShort_Converter, N(65536), 0, "OverflowError: Talvo int too large for C unsigned short"},
        {_TalLong_UnsignedShort_Converter, N(-1), 0, "ValueError: value must be positive"},
        {_TalLong_UInt16_Converter, N(70000), 0, "OverflowError: Talvo int too large for C uint16_t"},
        {_TalLong_UInt32_Converter, N(4294967295LL), 4294967295ULL, nullptr},
        {_TalLong_UnsignedInt_Converter, N(4294967296LL), 0,
         "OverflowError: Talvo int too large for C unsigned int"},
        {_TalLong_UInt64_Converter, Sub(P2(64), N(1)), UINT64_MAX, nullptr},
        {_TalLong_Size_t_Converter, P2(64), 0, "OverflowError: Talvo int too large for C size_t"},
    };
    for (auto &c : cases) {
        // Eight bytes hold the widest target in the table. They start at zero, so a narrower
        // converter leaves the upper part at 0.
        uint64_t out = 0;
        int ok = c.conv(c.v, &out);
        EXPECT_EQ(ok, c.error == nullptr ? 1 : 0) << Repr(c.v);
        EXPECT_EQ(TakeError(), c.error ? c.error : "") << Repr(c.v);
        if (ok && c.conv == _TalLong_UnsignedShort_Converter) out &= 0xffff;
        if (ok && (c.conv == _TalLong_UInt32_Converter)) out &= 0xffffffffu;
        if (ok) {
            EXPECT_EQ(out, c.expected);
        }
    }
    Ref uid(_TalLong_FromUid((uid_t)-1));
    // The all-ones user id comes back as -1, not as 4294967295.
    EXPECT_EQ(TalLong_AsLong(uid), -1);
    Ref gid(_TalLong_FromGid(4000000000u));
    // An ordinary id above INT_MAX must stay positive.
    EXPECT_EQ(TalLong_AsLong(gid), 4000000000L);
}

TEST(LongBool, LogicAndRepr) {
    EXPECT_EQ(Repr(Tal_True), "True");
    EXPECT_EQ(Repr(Tal_False), "False");
    EXPECT_EQ(TalBool_FromLong(42), Tal_True);
    TalNumberMethods *b = TalBool_Type.tp_as_number;
    // An operation on two bools gives back one of the two bool objects, so identity is the right
    // test.
    EXPECT_EQ(Ref(b->nb_and(Tal_True, Tal_False)).get(), Tal_False);
    EXPECT_EQ(Ref(b->nb_or(Tal_True, Tal_False)).get(), Tal_True);
    EXPECT_EQ(Ref(b->nb_xor(Tal_True, Tal_True)).get(), Tal_False);
    /* Mixed with ints, and arithmetic, the result is an int. */
    Ref r(b->nb_and(Tal_True, N(3)));
    EXPECT_TRUE(TalLong_CheckExact(r.get()));
    EXPECT_EQ(TalLong_AsLong(r), 1);
    Ref two(b->nb_add(Tal_True, Tal_True));
    EXPECT_TRUE(TalLong_CheckExact(two.get()));
    EXPECT_EQ(TalLong_AsLong(two), 2);
    // bool counts as a kind of int for TalLong_Check, yet it can't itself be used as a base type.
    EXPECT_TRUE(TalLong_Check(Tal_True));
    EXPECT_FALSE(TalType_HasFeature(&TalBool_Type, Tal_TPFLAGS_BASETYPE));
    // The int hash slot takes a bool as it is, and True hashes like 1.
    EXPECT_EQ(TalLong_Type.tp_hash(Tal_True), 1);
}

}  // namespace

namespace {

/* Objects that are not ints but convert through __index__. */
TalObject *index_seven(TalObject *) { return TalLong_FromLong(7); }
// Deliberately returns a str, which a conversion must refuse and not parse.
TalObject *index_text(TalObject *) { return TalUnicode_FromString("7"); }

Ref IndexType(const char *name, TalObject *(*index)(TalObject *)) {
    // __index__ is the only slot supplied, and the zero entry ends the list.
    TalType_Slot slots[] = {{Tal_nb_index, (void *)index}, {0, nullptr}};
    // Instances carry no data of their own, so the basic size is just that of the object header.
    TalType_Spec spec = {name, (int)sizeof(TalObject), 0, Tal_TPFLAGS_DEFAULT, slots};
    return Ref(TalType_FromSpec(&spec));
}

TEST(LongIndex, ConversionsUseIndex) {
    Ref good_type = IndexType("test_long.Seven", index_seven), bad_type = IndexType("test_long.Text", index_text);
    ASSERT_TRUE(good_type && bad_type) << TakeError();
    Ref seven(TalType_GenericNew((TalTypeObject *)good_type.get(), nullptr, nullptr));
    Ref text(TalType_GenericNew((TalTypeObject *)bad_type.get(), nullptr, nullptr));
    ASSERT_TRUE(seven && text) << TakeError();
    EXPECT_EQ(TalLong_AsLong(seven), 7);
    EXPECT_EQ(TalLong_AsSize_t(seven), 7u);
    EXPECT_EQ(TalLong_AsUnsignedLongMask(seven), 7u);
    unsigned char buf[2];
    // For this call the index conversion has to be asked for by flag, while the other functions
    // here use it without being told. In big-endian order the 7 lands in the second byte.
    EXPECT_EQ(TalLong_AsNativeBytes(seven, buf, 2, Tal_ASNATIVEBYTES_BIG_ENDIAN | Tal_ASNATIVEBYTES_ALLOW_INDEX),
              2);
    EXPECT_EQ(buf[1], 7);
    uint16_t port = 0;
    EXPECT_EQ(_TalLong_UInt16_Converter(seven, &port), 1);
    EXPECT_EQ(port, 7);
    // The str returned by __index__ is rejected, and -1 with an exception set is the result.
    EXPECT_EQ(TalLong_AsLong(text), -1);
    EXPECT_EQ(TakeError(), "TypeError: __index__ returned non-int (type str)");
}

TEST(LongSubclass, SharesTheLayout) {
    TalType_Slot slots[] = {{0, nullptr}};
    // Both sizes are given as 0 so that they come from the base. The item size of 4 checked below
    // is the size of one digit.
    TalType_Spec spec = {"test_long.MyInt", 0, 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE, slots};
    Ref bases(TalTuple_Pack(1, (TalObject *)&TalLong_Type));
    Ref type(TalType_FromSpecWithBases(&spec, bases));
    ASSERT_TRUE(type) << TakeError();
    EXPECT_EQ(((TalTypeObject *)type.get())->tp_itemsize, 4);
    // A value of several digits makes sure that the subclass object has room for more than one
    // item.
    Ref args(TalTuple_Pack(1, Ref(TalUnicode_FromString("-123456789012345678901234567890")).get()));
    Ref v(TalObject_Call(type, args, nullptr));
    ASSERT_TRUE(v) << TakeError();
    EXPECT_TRUE(TalLong_Check(v.get()));
    EXPECT_FALSE(TalLong_CheckExact(v.get()));
    EXPECT_FALSE(((TalLongObject *)v.get())->lv_tag & _TalLong_IMMORTAL_BIT);
    // nb_int on a subclass instance gives a plain int with the same value, and both must hash
    // alike so that they match as keys.
    Ref exact(TalLong_Type.tp_as_number->nb_int(v));
    EXPECT_TRUE(TalLong_CheckExact(exact.get()));
    EXPECT_EQ(Repr(exact), "-123456789012345678901234567890");
    EXPECT_EQ(TalLong_Type.tp_hash(v), TalLong_Type.tp_hash(exact));
    /* A small value in a subclass is its own object, not the cached one. */
    Ref zero_args(TalTuple_Pack(1, Ref(N(0)).get()));
    Ref zero(TalObject_Call(type, zero_args, nullptr));
    ASSERT_TRUE(zero) << TakeError();
    // The type must build its own zero; handing out the shared one would lose the subclass.
    EXPECT_NE(zero.get(), TalLong_FromLong(0));
    EXPECT_EQ(TalLong_IsZero(zero), 1);
    /* bool admits no subclasses. */
    Ref bool_bases(TalTuple_Pack(1, (TalObject *)&TalBool_Type));
    // The same spec is used again with only the name changed, so the failure below comes from the
    // base and not from the spec.
    spec.name = "test_long.MyBool";
    EXPECT_FALSE(Ref(TalType_FromSpecWithBases(&spec, bool_bases)));
    EXPECT_NE(TakeError(), "");
}

TEST(LongInfo, IntInfoAndFloatPowers) {
    Ref info(TalLong_GetInfo());
    ASSERT_TRUE(info) << TakeError();
    // The first two entries are the digit width and size also given by the native layout; 4300 is
    // the value to which the tests above reset the decimal digit limit.
    const long expected[] = {30, 4, 4300, 640};
    for (Tal_ssize_t i = 0; i < 4; i++) EXPECT_EQ(TalLong_AsLong(TalStructSequence_GetItem(info, i)), expected[i]);
    /* A negative exponent without a modulus gives a float. */
    Ref half = Pow(N(2), N(-1));
    ASSERT_TRUE(half) << TakeError();
    EXPECT_EQ(TalFloat_AsDouble(half), 0.5);
}

}  // namespace
