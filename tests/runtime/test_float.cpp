// The float type: text conversions both ways, exact comparison and hashing
// against ints, the arithmetic special cases, the methods and __format__.
#include "support.h"

#include <cmath>
#include <cstring>

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;
using talvo_test::Text;

namespace {

// Float and Str return bare new references; each caller hands the result to a Ref, which releases
// it.
TalObject *Float(double v) { return TalFloat_FromDouble(v); }
TalObject *Str(const char *s) { return TalUnicode_FromString(s); }

/* An int from its decimal text. */
Ref BigInt(const char *text) { return Ref(TalLong_FromString(text, NULL, 10)); }

// Compares representations rather than values: == would accept 0.0 for -0.0, and several tables
// below depend on the sign of zero.
bool SameBits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

// Copies the text before freeing it, since the returned buffer belongs to the caller and must go
// back through TalMem_Free. A failure becomes text too, so a failing table row shows its error in
// the mismatch.
std::string DoubleToString(double v, char code, int precision, int flags) {
    char *s = TalOS_double_to_string(v, code, precision, flags, NULL);
    if (s == NULL) return "<error: " + TakeError() + ">";
    std::string out(s);
    TalMem_Free(s);
    return out;
}

TEST(FloatText, ReprIsShortestAndReadsBack) {
    // Plain notation covers 0.0001 up to just below 1e16; outside that range the exponent form
    // appears. The literal 9007199254740993.0 is 2**53 + 1, which no double holds, so it is
    // already ...992 when compiled. Doubles near 2e16 are 4 apart: 2.000000000000001e+16 lies
    // midway between ...08 and ...12 and reads back as ...08, the even neighbour, so 16 digits are
    // enough.
    struct Case {
        double value;
        const char *repr;
    } cases[] = {
        {0.1, "0.1"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-0.0, "-0.0"},
        {1e-5, "1e-05"},
        {0.0001, "0.0001"},
        {2e16 + 8, "2.000000000000001e+16"},
        {9007199254740993.0, "9007199254740992.0"},
        {HUGE_VAL, "inf"},
        {-HUGE_VAL, "-inf"},
        {NAN, "nan"},
    };
    for (const Case &c : cases) {
        Ref f(Float(c.value));
        EXPECT_EQ(Repr(f), c.repr);
        Ref text(TalObject_Str(f));
        EXPECT_EQ(Text(text), c.repr);
        Ref back(TalFloat_FromString(text));
        ASSERT_TRUE(back) << TakeError();
        // A NaN read back need not carry the same sign and payload bits as NAN, so only the other
        // values are compared by bits.
        if (!std::isnan(c.value)) {
            EXPECT_TRUE(SameBits(TalFloat_AS_DOUBLE(back.get()), c.value)) << c.repr;
        }
    }
}

TEST(FloatText, DoubleToStringCodesAndFlags) {
    // With Tal_DTSF_ADD_DOT_0 and precision 4, 1234.0 has no digit left for the ".0" and turns to
    // exponent form, while 123.0 still fits. Precision 0 with 'g' acts as 1, hence 1e+05. 2.5 and
    // 0.125 are exact ties and go to the even digit. Tal_DTSF_NO_NEG_0 drops the sign of a result
    // that has rounded to zero.
    struct Case {
        double value;
        char code;
        int precision;
        int flags;
        const char *text;
    } cases[] = {
        {1234.0, 'g', 4, Tal_DTSF_ADD_DOT_0, "1.234e+03"},
        {123.0, 'g', 4, Tal_DTSF_ADD_DOT_0, "123.0"},
        {1.0, 'g', 6, Tal_DTSF_ALT, "1.00000"},
        {123456.0, 'g', 0, 0, "1e+05"},
        {0.0, 'e', 3, 0, "0.000e+00"},
        {1.5, 'E', 3, Tal_DTSF_SIGN, "+1.500E+00"},
        {2.5, 'f', 0, 0, "2"},
        {2.5, 'f', 0, Tal_DTSF_ALT, "2."},
        {0.125, 'f', 2, 0, "0.12"},
        {-0.001, 'f', 2, 0, "-0.00"},
        {-0.001, 'f', 2, Tal_DTSF_NO_NEG_0, "0.00"},
        {1e22, 'f', 0, 0, "10000000000000000000000"},
        {-0.0, 'r', 0, 0, "-0"},
        {HUGE_VAL, 'F', 2, Tal_DTSF_SIGN, "+INF"},
        {-NAN, 'r', 0, 0, "nan"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DoubleToString(c.value, c.code, c.precision, c.flags), c.text)
            << c.value << " " << c.code << c.precision;
    }
    int type = -1;
    char *s = TalOS_double_to_string(-HUGE_VAL, 'r', 0, 0, &type);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(type, Tal_DTST_INFINITE);
    TalMem_Free(s);
    // 'r' chooses its own number of digits, so a nonzero precision is refused.
    EXPECT_EQ(TalOS_double_to_string(1.0, 'r', 3, 0, NULL), nullptr);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(TakeError().rfind("SystemError", 0), 0u);
}

TEST(FloatText, StringToDoubleWholeTextOnly) {
    // Without an overflow exception, a value too large becomes infinity and one too small becomes
    // zero, with no error in either case. The last entry lies just above half the smallest
    // subnormal, so it rounds up to 5e-324 instead of down to zero.
    struct Accept {
        const char *text;
        double value;
    } accepted[] = {
        {"0.1", 0.1},
        {"1.234", 1.234},
        {"-1.35", -1.35},
        {".1e01", 1.0},
        {"2.e-2", 0.02},
        {"1e500", HUGE_VAL},
        {"-1e500", -HUGE_VAL},
        {"1e-500", 0.0},
        {"-Infinity", -HUGE_VAL},
        {"2.4703282292062328e-324", 5e-324},
    };
    for (const Accept &a : accepted) {
        double v = TalOS_string_to_double(a.text, NULL, NULL);
        // A returned -1.0 could be a parsed value or a failure, so the pending error is what tells
        // them apart and is checked in both loops.
        EXPECT_EQ(TakeError(), "") << a.text;
        EXPECT_TRUE(SameBits(v, a.value)) << a.text << " -> " << v;
    }
    EXPECT_TRUE(std::isnan(TalOS_string_to_double("nAn", NULL, NULL)));
    // A null end pointer requires the whole text to be a number. Surrounding whitespace,
    // underscores and hex are refused here, although TalFloat_FromString accepts the first two.
    const char *rejected[] = {" 0.1", "\t\n-3", ".123 ", "3\n", "123abc", "1e", ".", "-", "", "1_0", "0x10"};
    for (const char *text : rejected) {
        EXPECT_EQ(TalOS_string_to_double(text, NULL, NULL), -1.0) << text;
        EXPECT_EQ(TakeError(), std::string("ValueError: could not convert string to float: '") + text + "'");
    }
}

TEST(FloatText, StringToDoubleEndPointerAndOverflow) {
    // With an end pointer, trailing text is allowed and end marks where the number stopped:
    // "12.5e3" is six characters.
    const char *text = "12.5e3xyz";
    char *end = NULL;
    EXPECT_EQ(TalOS_string_to_double(text, &end, NULL), 12500.0);
    EXPECT_EQ(end, text + 6);
    // An exponent mark without digits is not consumed: parsing falls back to "1" and end points at
    // the 'e'.
    const char *partial = "1e+";
    EXPECT_EQ(TalOS_string_to_double(partial, &end, NULL), 1.0);
    EXPECT_EQ(end, partial + 1);
    const char *none = "abc";
    EXPECT_EQ(TalOS_string_to_double(none, &end, NULL), -1.0);
    // When nothing parses, end equals the start and the ValueError is still raised.
    EXPECT_EQ(end, none);
    EXPECT_EQ(TakeError(), "ValueError: could not convert string to float: 'abc'");
    // Naming an exception type turns overflow from an infinity into that exception with -1.0
    // returned.
    EXPECT_EQ(TalOS_string_to_double("1e999", NULL, TalExc_OverflowError), -1.0);
    EXPECT_EQ(TakeError(), "OverflowError: value too large to convert to float: '1e999'");

    // The longest spelling wins: all nine characters of "-infinity" are taken, not just "-inf".
    const char *infinity = "-infinityx";
    EXPECT_EQ(_Tal_parse_inf_or_nan(infinity, &end), -HUGE_VAL);
    EXPECT_EQ(end, infinity + 9);
    // Unlike the full parser, this helper reports no match as -1.0 without setting an exception.
    EXPECT_EQ(_Tal_parse_inf_or_nan("x", &end), -1.0);
    EXPECT_EQ(TakeError(), "");
}

TEST(FloatText, FromStringSpellings) {
    // The last text is split into two literals because a hex escape takes as many hex digits as
    // follow: unsplit, \x83 would swallow the "12".
    struct Case {
        const char *text;
        double value;
    } cases[] = {
        {"  1_000.000_1\n", 1000.0001},
        {"-inf", -HUGE_VAL},
        {"+Infinity ", HUGE_VAL},
        {"1e1_0", 1e10},
        {"\xe2\x80\x83"
         "12\xd9\xa3",
         123.0},  // em space, arabic-indic digit three
    };
    for (const Case &c : cases) {
        Ref s(Str(c.text));
        Ref f(TalFloat_FromString(s));
        ASSERT_TRUE(f) << c.text << ": " << TakeError();
        EXPECT_EQ(TalFloat_AS_DOUBLE(f.get()), c.value) << c.text;
    }
    // An underscore is accepted only between two digits, so "1_.5" fails because a point follows
    // it.
    const char *bad[] = {"1__0", "_1", "1_", "1_.5", "", "  ", "nan_", "0x1p3"};
    for (const char *text : bad) {
        Ref s(Str(text));
        EXPECT_FALSE(Ref(TalFloat_FromString(s))) << text;
        // The message quotes the repr of the original object, so whitespace in the input shows up
        // unstripped.
        EXPECT_EQ(TakeError(), "ValueError: could not convert string to float: " + Repr(s));
    }
    Ref bytes(TalBytes_FromString(" 2.5 "));
    Ref f(TalFloat_FromString(bytes));
    ASSERT_TRUE(f) << TakeError();
    EXPECT_EQ(TalFloat_AS_DOUBLE(f.get()), 2.5);
    // An unsuitable type gives TypeError, while unsuitable text gives ValueError.
    EXPECT_FALSE(Ref(TalFloat_FromString(Tal_None)));
    EXPECT_EQ(TakeError(), "TypeError: float() argument must be a string or a real number, not 'NoneType'");
}

TEST(FloatInt, ComparisonsAreExact) {
    Ref two53(BigInt("9007199254740992"));
    // 2**53 + 1 is the first positive int that no double can hold. Comparing by converting the int
    // to float would round it to 2**53 and wrongly call it equal to f.
    Ref two53_plus_1(BigInt("9007199254740993"));
    Ref f(Float(9007199254740992.0));
    struct Case {
        // These are borrowed pointers; the Refs declared above keep the objects alive for the
        // loop.
        TalObject *a;
        TalObject *b;
        int op;
        int expected;
    } cases[] = {
        {f, two53, Tal_EQ, 1},        {f, two53_plus_1, Tal_EQ, 0}, {f, two53_plus_1, Tal_LT, 1},
        {two53_plus_1, f, Tal_GT, 1}, {f, two53_plus_1, Tal_NE, 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(TalObject_RichCompareBool(c.a, c.b, c.op), c.expected)
            << Repr(c.a) << " " << c.op << " " << Repr(c.b);
    }
    // int -> float rounds half to even: 2**53 + 1 becomes 2**53.
    Ref converted(TalNumber_Float(two53_plus_1));
    ASSERT_TRUE(converted);
    EXPECT_EQ(TalFloat_AS_DOUBLE(converted.get()), 9007199254740992.0);

    Ref huge(BigInt("1"
                    "0000000000"
                    "0000000000"
                    "0000000000"
                    "0000000000"
                    "0000000000"
                    "0000000000"
                    "0000000000"
                    "0000000000"
                    "0000000000"
                    "0000000000"));  // 10**100
    Ref googol(Float(1e100));        // not exactly 10**100
    // The double nearest 10**100 is slightly larger than it, which is why the float compares
    // greater than the int.
    EXPECT_EQ(TalObject_RichCompareBool(googol, huge, Tal_EQ), 0);
    EXPECT_EQ(TalObject_RichCompareBool(googol, huge, Tal_GT), 1);
    Ref inf(Float(HUGE_VAL));
    Ref nan(Float(NAN));
    EXPECT_EQ(TalObject_RichCompareBool(inf, huge, Tal_GT), 1);
    // NaN is unordered even against an int: == and < are false and only != is true.
    EXPECT_EQ(TalObject_RichCompareBool(nan, huge, Tal_EQ), 0);
    EXPECT_EQ(TalObject_RichCompareBool(nan, huge, Tal_NE), 1);
    EXPECT_EQ(TalObject_RichCompareBool(nan, huge, Tal_LT), 0);
}

TEST(FloatInt, HashesAgree) {
    // Numbers that compare equal must hash equal, or a dict could hold 1 and 1.0 as separate keys.
    // The ints used here convert to float exactly, so equality holds for each pair.
    const char *ints[] = {"1", "-1", "0", "9007199254740992", "1267650600228229401496703205376"};  // 2**100
    for (const char *text : ints) {
        Ref i(BigInt(text));
        Ref f(TalNumber_Float(i));
        ASSERT_TRUE(f);
        EXPECT_EQ(TalObject_Hash(f), TalObject_Hash(i)) << text;
    }
    // A hash of -1 is reserved to signal an error, so -1.0 hashes to -2. The first argument
    // matters only for NaN, so NULL will do for these values.
    EXPECT_EQ(_Tal_HashDouble(NULL, -1.0), -2);
    EXPECT_EQ(_Tal_HashDouble(NULL, 0.5), (Tal_hash_t)1 << 60);  // the inverse of 2 modulo 2**61 - 1
    EXPECT_EQ(_Tal_HashDouble(NULL, -HUGE_VAL), -TalHASH_INF);
    Ref nan1(Float(NAN));
    Ref nan2(Float(NAN));
    // A NaN hashes by the address of its object. nan1 and nan2 must be alive together for the last
    // check, since a freed object's address could be reused.
    EXPECT_EQ(TalObject_Hash(nan1), Tal_HashPointer(nan1));
    EXPECT_NE(TalObject_Hash(nan1), TalObject_Hash(nan2));
}

TEST(FloatArith, FlooringDivisionAndRemainder) {
    struct Case {
        // The quotient is floored and the remainder takes the sign of the divisor, so -7.0 by 2.0
        // gives -4.0 and 1.0: -4 * 2 + 1 = -7. The double 0.1 is slightly more than a tenth, so
        // only nine fit into 1.0. A zero remainder takes the divisor's sign as well, hence -0.0
        // for 6.0 % -3.0.
        double a, b, floordiv, mod;
    } cases[] = {
        {7.0, 2.0, 3.0, 1.0},
        {-7.0, 2.0, -4.0, 1.0},
        {7.0, -2.0, -4.0, -1.0},
        {-7.0, -2.0, 3.0, -1.0},
        {1.0, 0.1, 9.0, 0.09999999999999995},
        {-0.0, 5.0, -0.0, 0.0},
        {6.0, -3.0, -2.0, -0.0},
    };
    for (const Case &c : cases) {
        Ref a(Float(c.a));
        Ref b(Float(c.b));
        Ref dm(TalNumber_Divmod(a, b));
        ASSERT_TRUE(dm) << TakeError();
        // TalTuple_GET_ITEM lends the item without a new reference, so it is not wrapped in a Ref;
        // dm keeps it alive.
        EXPECT_TRUE(SameBits(TalFloat_AS_DOUBLE(TalTuple_GET_ITEM(dm.get(), 0)), c.floordiv))
            << c.a << " // " << c.b;
        EXPECT_TRUE(SameBits(TalFloat_AS_DOUBLE(TalTuple_GET_ITEM(dm.get(), 1)), c.mod)) << c.a << " % " << c.b;
    }
    Ref one(Float(1.0));
    // An int zero on the right still takes the float path, as the "float ..." messages show.
    Ref zero(TalLong_FromLong(0));
    EXPECT_FALSE(Ref(TalNumber_TrueDivide(one, zero)));
    EXPECT_EQ(TakeError(), "ZeroDivisionError: float division by zero");
    EXPECT_FALSE(Ref(TalNumber_Remainder(one, zero)));
    EXPECT_EQ(TakeError(), "ZeroDivisionError: float modulo by zero");
    EXPECT_FALSE(Ref(TalNumber_FloorDivide(one, zero)));
    EXPECT_EQ(TakeError(), "ZeroDivisionError: float floor division by zero");
}

TEST(FloatArith, PowerSpecialCases) {
    struct Case {
        // An exponent of 0 or a base of 1 gives 1.0 even when the other operand is NaN. An odd
        // integer exponent keeps the sign of the base, so -inf ** -3 is -0.0, not 0.0. Underflow
        // is silent: 10.0 ** -400 is 0.0, whereas 10.0 ** 400 below raises.
        double base, exponent, result;
    } cases[] = {
        {NAN, 0.0, 1.0},         {1.0, NAN, 1.0},       {-1.0, HUGE_VAL, 1.0},
        {0.5, HUGE_VAL, 0.0},    {2.0, -HUGE_VAL, 0.0}, {-HUGE_VAL, 3.0, -HUGE_VAL},
        {-HUGE_VAL, -3.0, -0.0}, {-0.0, 3.0, -0.0},     {-2.0, 3.0, -8.0},
        {2.0, -1.0, 0.5},        {10.0, -400.0, 0.0},
    };
    for (const Case &c : cases) {
        Ref b(Float(c.base));
        Ref e(Float(c.exponent));
        Ref r(TalNumber_Power(b, e, Tal_None));
        ASSERT_TRUE(r) << TakeError();
        EXPECT_TRUE(SameBits(TalFloat_AS_DOUBLE(r.get()), c.result)) << c.base << " ** " << c.exponent;
    }
    Ref zero(Float(0.0));
    Ref neg(Float(-1.0));
    EXPECT_FALSE(Ref(TalNumber_Power(zero, neg, Tal_None)));
    EXPECT_EQ(TakeError(), "ZeroDivisionError: 0.0 cannot be raised to a negative power");
    Ref big(Float(10.0));
    Ref e400(Float(400.0));
    EXPECT_FALSE(Ref(TalNumber_Power(big, e400, Tal_None)));
    EXPECT_EQ(TakeError().rfind("OverflowError", 0), 0u);
    // The third argument is refused before anything is computed: the same operands without it
    // overflow, yet the error here is TypeError.
    EXPECT_FALSE(Ref(TalNumber_Power(big, e400, big)));
    EXPECT_EQ(TakeError(), "TypeError: pow() 3rd argument not allowed unless all arguments are integers");
    // A negative base with a fractional exponent gives a complex result.
    Ref minus8(Float(-8.0));
    Ref half(Float(0.5));
    Ref c(TalNumber_Power(minus8, half, Tal_None));
    ASSERT_TRUE(c) << TakeError();
    ASSERT_TRUE(TalComplex_Check(c));
    // The square root of -8 is about 2.828i. The complex power need not be exact to the last bit,
    // so a tolerance replaces SameBits.
    EXPECT_NEAR(TalComplex_ImagAsDouble(c), std::sqrt(8.0), 1e-12);
}

// Calls a method with one argument, or with none when arg is NULL. If the lookup fails, the result
// is an empty Ref and the exception stays pending for the caller's TakeError.
Ref CallMethod(TalObject *obj, const char *name, TalObject *arg = NULL) {
    Ref meth(TalObject_GetAttrString(obj, name));
    if (!meth) return Ref();
    return Ref(arg ? TalObject_CallOneArg(meth, arg) : TalObject_CallNoArgs(meth));
}

TEST(FloatMethods, RoundingIsCorrect) {
    // Rounding works on the exact stored value: 2.675 is stored slightly below its decimal text
    // and goes to 2.67, while 0.125, 0.375 and 50.0 are true ties and go to the even digit. Very
    // large ndigits return the value unchanged and very negative ones give zero. 5e-324 is really
    // about 4.94e-324, under half of 1e-323, so 323 digits yield 0.0.
    struct Case {
        double value;
        long ndigits;
        double result;
    } cases[] = {
        {2.675, 2, 2.67}, {0.125, 2, 0.12}, {0.375, 2, 0.38},     {51.0, -2, 100.0},  {50.0, -2, 0.0},
        {-0.5, 0, -0.0},  {1.5, 400, 1.5},  {123.456, -400, 0.0}, {5e-324, 323, 0.0}, {1e-300, 310, 1e-300},
    };
    for (const Case &c : cases) {
        Ref f(Float(c.value));
        Ref n(TalLong_FromLong(c.ndigits));
        Ref r(CallMethod(f, "__round__", n));
        ASSERT_TRUE(r) << TakeError();
        EXPECT_TRUE(SameBits(TalFloat_AS_DOUBLE(r.get()), c.result))
            << c.value << " " << c.ndigits << " -> " << Repr(r);
    }
    Ref max(Float(1.7976931348623157e308));
    // Keeping only the leading digit turns 1.797e308 into 2e308, which is beyond the largest
    // double.
    Ref n(TalLong_FromLong(-308));
    EXPECT_FALSE(CallMethod(max, "__round__", n));
    EXPECT_EQ(TakeError(), "OverflowError: rounded value too large to represent");
    // Without ndigits the result is an int, ties to even.
    Ref two_half(Float(2.5));
    Ref r(CallMethod(two_half, "__round__"));
    ASSERT_TRUE(r) << TakeError();
    EXPECT_EQ(Repr(r), "2");
}

TEST(FloatMethods, RatiosAndHex) {
    struct Case {
        // Thirteen hex digits show the 52 stored fraction bits. Normal values lead with 1,
        // subnormals lead with 0 at the fixed exponent -1022. A NULL ratio skips the check for
        // 5e-324, whose denominator is too long to spell out and is built with a shift after the
        // loop.
        double value;
        const char *ratio;
        const char *hex;
    } cases[] = {
        {0.5, "(1, 2)", "0x1.0000000000000p-1"},
        {-3.0, "(-3, 1)", "-0x1.8000000000000p+1"},
        {0.0, "(0, 1)", "0x0.0p+0"},
        {5e-324, NULL, "0x0.0000000000001p-1022"},
        {1e16, "(10000000000000000, 1)", "0x1.1c37937e08000p+53"},
    };
    for (const Case &c : cases) {
        Ref f(Float(c.value));
        Ref ratio(CallMethod(f, "as_integer_ratio"));
        if (c.ratio != NULL) {
            EXPECT_EQ(Repr(ratio), c.ratio);
        }
        Ref hex(CallMethod(f, "hex"));
        ASSERT_TRUE(hex) << TakeError();
        EXPECT_EQ(Text(hex), c.hex);
        Ref type((TalObject *)&TalFloat_Type);
        // Ref takes over a reference without adding one, so the static type object needs this
        // increment to balance the release when type goes out of scope.
        Tal_INCREF(type.get());
        Ref back(CallMethod(type, "fromhex", hex));
        ASSERT_TRUE(back) << TakeError();
        EXPECT_TRUE(SameBits(TalFloat_AS_DOUBLE(back.get()), c.value)) << c.hex;
    }
    // The smallest subnormal is 1 / 2**1074.
    Ref tiny(Float(5e-324));
    Ref ratio(CallMethod(tiny, "as_integer_ratio"));
    ASSERT_TRUE(ratio) << TakeError();
    Ref one(TalLong_FromLong(1));
    Ref denominator(_TalLong_Lshift(one, 1074));
    EXPECT_EQ(TalObject_RichCompareBool(TalTuple_GET_ITEM(ratio.get(), 0), one, Tal_EQ), 1);
    EXPECT_EQ(TalObject_RichCompareBool(TalTuple_GET_ITEM(ratio.get(), 1), denominator, Tal_EQ), 1);
    Ref inf(Float(HUGE_VAL));
    EXPECT_FALSE(CallMethod(inf, "as_integer_ratio"));
    EXPECT_EQ(TakeError(), "OverflowError: cannot convert Infinity to integer ratio");
}

TEST(FloatMethods, FromHexRoundsAndRejects) {
    struct Case {
        // The 0x prefix and the exponent are optional: "1.8p1" is 1.5 * 2 = 3.0. Near 1.0 the
        // thirteenth hex digit is the last that fits, so an 8 in the fourteenth place is an exact
        // half. 0x3p-1076 is three quarters of the smallest subnormal and rounds up to it.
        const char *text;
        double value;
    } cases[] = {
        {" 0x1p0 ", 1.0},
        {"1.8p1", 3.0},
        {"-0X.8", -0.5},
        {"0x1.00000000000008p0", 1.0},                  // half way, to even
        {"0x1.00000000000018p0", 1.0000000000000004},   // half way, to even (up)
        {"0x1.000000000000081p0", 1.0000000000000002},  // just above half
        {"0x1p-1075", 0.0},                             // half the smallest subnormal
        {"0x3p-1076", 5e-324},
        {"0x1.fffffffffffffp1023", 1.7976931348623157e308},
        {"-infinity", -HUGE_VAL},
    };
    Ref type((TalObject *)&TalFloat_Type);
    Tal_INCREF(type.get());
    for (const Case &c : cases) {
        Ref s(Str(c.text));
        Ref f(CallMethod(type, "fromhex", s));
        ASSERT_TRUE(f) << c.text << ": " << TakeError();
        EXPECT_TRUE(SameBits(TalFloat_AS_DOUBLE(f.get()), c.value)) << c.text << " -> " << Repr(f);
    }
    const char *bad[] = {"", "0x", "1p", "0x1.2.3", "0x1p+", "1 2", "0xg"};
    for (const char *text : bad) {
        Ref s(Str(text));
        EXPECT_FALSE(CallMethod(type, "fromhex", s)) << text;
        EXPECT_EQ(TakeError(), "ValueError: invalid hexadecimal floating-point string") << text;
    }
    // 2**1024 is out of range as written, before any rounding.
    Ref s(Str("0x1p1024"));
    EXPECT_FALSE(CallMethod(type, "fromhex", s));
    EXPECT_EQ(TakeError(), "OverflowError: hexadecimal value too large to represent as a float");
    // This text lies half way between the largest double and 2**1024. The tie goes to even, which
    // carries up to 2**1024, so the overflow appears only after rounding.
    Ref round_up(Str("0x1.fffffffffffff8p1023"));
    EXPECT_FALSE(CallMethod(type, "fromhex", round_up));
    EXPECT_EQ(TakeError(), "OverflowError: hexadecimal value too large to represent as a float");
}

TEST(FloatConversions, AsDoubleAndNumberFloat) {
    Ref i(TalLong_FromLong(7));
    EXPECT_EQ(TalFloat_AsDouble(i), 7.0);
    Ref s(Str("1.5"));
    // TalFloat_AsDouble converts numbers but does not parse text; TalNumber_Float on the same
    // object does.
    EXPECT_EQ(TalFloat_AsDouble(s), -1.0);
    EXPECT_EQ(TakeError(), "TypeError: must be real number, not str");
    Ref f(TalNumber_Float(s));  // float(str) parses
    ASSERT_TRUE(f) << TakeError();
    EXPECT_EQ(TalFloat_AS_DOUBLE(f.get()), 1.5);
    // NULL is reported as a TypeError with -1.0 returned, not dereferenced.
    EXPECT_EQ(TalFloat_AsDouble(NULL), -1.0);
    EXPECT_EQ(TakeError().rfind("TypeError", 0), 0u);
    EXPECT_EQ(TalFloat_GetMax(), 1.7976931348623157e308);
    // This is the smallest normal double, 2**-1022; subnormals go further down, to 5e-324.
    EXPECT_EQ(TalFloat_GetMin(), 2.2250738585072014e-308);
}

TEST(FloatFormat, MiniLanguage) {
    // Zero fill takes part in the grouping, so "011,.1f" gives 0,001,234.5, eleven characters with
    // separators counted. '=' pads between the sign and the digits. 'z' drops the minus of a value
    // that rounds to zero, and '#' keeps the point and trailing zeros. In ".6_f" the underscore
    // groups the fraction digits, counting from the point. 'n' takes its separators from the
    // locale, so the expected 12345.7 relies on one without grouping.
    struct Case {
        double value;
        const char *spec;
        const char *text;
    } cases[] = {
        {1234.5, "", "1234.5"},
        {1.0, "10", "       1.0"},
        {1234.0, ".4", "1.234e+03"},
        {3.14159, ".2f", "3.14"},
        {3.14159, "+.3e", "+3.142e+00"},
        {0.25, "%", "25.000000%"},
        {0.25, ".0%", "25%"},
        {1234567.891, ",.2f", "1,234,567.89"},
        {1234567.891, "_.1f", "1_234_567.9"},
        {1234.5, "011,.1f", "0,001,234.5"},
        {1234.5, "012,.1f", "00,001,234.5"},
        {-1234.5, "=+12,.1f", "-    1,234.5"},
        {-3.5, "08.2f", "-0003.50"},
        {3.5, "*^9.1f", "***3.5***"},
        {3.5, "<6", "3.5   "},
        {-0.0001, "z.2f", "0.00"},
        {1.0, "#.0f", "1."},
        {1.0, "#g", "1.00000"},
        {HUGE_VAL, "F", "INF"},
        {NAN, "+", "+nan"},
        {1e16, "g", "1e+16"},
        {12345.678, "n", "12345.7"},
        {1.23456789, ".6_f", "1.234_568"},
    };
    for (const Case &c : cases) {
        Ref f(Float(c.value));
        Ref spec(Str(c.spec));
        Ref r(TalObject_Format(f, spec));
        ASSERT_TRUE(r) << c.spec << ": " << TakeError();
        EXPECT_EQ(Text(r), c.text) << c.value << " '" << c.spec << "'";
    }
    struct Bad {
        // Only one type character may end the spec, so the second f of "10.2ff" makes the whole
        // spec invalid. The twenty-digit width exceeds the range of a signed 64-bit integer and is
        // reported instead of wrapping.
        const char *spec;
        const char *error;
    } bad[] = {
        {"d", "ValueError: Unknown format code 'd' for object of type 'float'"},
        {",n", "ValueError: Cannot specify ',' with 'n'."},
        {",_f", "ValueError: Cannot specify both ',' and '_'."},
        {".f", "ValueError: Format specifier missing precision"},
        {"10.2ff", "ValueError: Invalid format specifier '10.2ff' for object of type 'float'"},
        {"99999999999999999999", "ValueError: Too many decimal digits in format string"},
    };
    Ref f(Float(1.5));
    for (const Bad &b : bad) {
        Ref spec(Str(b.spec));
        EXPECT_FALSE(Ref(TalObject_Format(f, spec))) << b.spec;
        EXPECT_EQ(TakeError(), b.error);
    }
}

TEST(FloatType, ConstructorAndInfo) {
    Ref type((TalObject *)&TalFloat_Type);
    Tal_INCREF(type.get());
    // The constructor parses text as TalFloat_FromString does: surrounding spaces are stripped,
    // trailing letters are an error.
    Ref s(Str(" -12.5 "));
    Ref f(TalObject_CallOneArg(type, s));
    ASSERT_TRUE(f) << TakeError();
    EXPECT_EQ(TalFloat_AS_DOUBLE(f.get()), -12.5);
    Ref junk(Str("12.5abc"));
    EXPECT_FALSE(Ref(TalObject_CallOneArg(type, junk)));
    EXPECT_EQ(TakeError(), "ValueError: could not convert string to float: '12.5abc'");
    Ref empty(TalObject_CallNoArgs(type));
    ASSERT_TRUE(empty) << TakeError();
    EXPECT_EQ(Repr(empty), "0.0");
    Ref info(TalFloat_GetInfo());
    ASSERT_TRUE(info) << TakeError();
    // The 53 counts the implicit leading bit along with the 52 stored ones; epsilon is 2**-52, the
    // gap between 1.0 and the next double.
    EXPECT_EQ(Repr(Ref(TalObject_GetAttrString(info, "mant_dig"))), "53");
    EXPECT_EQ(Repr(Ref(TalObject_GetAttrString(info, "epsilon"))), "2.220446049250313e-16");
}

}  // namespace
