/* Tests of the int type's text conversions (all bases, large decimal
   numbers, the digit limit, the literal syntax), int() construction,
   __format__ and the methods reached through attribute lookup.
   Built as the runtime_test_long_text GoogleTest program. */
#include "support.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <utility>

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;
using talvo_test::Text;

namespace {

// Drives the runtime's integer code through its C-level functions and type slots, and compares
// results with fixed strings, known values or a second calculation. Small helpers build operands,
// call objects and turn results into C++ strings, with Ref holding the references. A failing call
// gives a null Ref and leaves an error pending, which the tests collect with TakeError before
// going on. The digit limit is global state shared by all the tests here, so a test that changes
// it has to put it back. The long tables are run by a loop below them, and most failure messages
// name the row's input.
Ref N(long long v) { return Ref(TalLong_FromLongLong(v)); }
Ref Parse(const std::string &text, int base) { return Ref(TalLong_FromString(text.c_str(), nullptr, base)); }
Ref Str(const char *s) { return Ref(TalUnicode_FromString(s)); }
// Gives direct access to the int type's number slots, so arithmetic in the tests goes straight to
// the integer implementation.
TalNumberMethods &nb() { return *TalLong_Type.tp_as_number; }
Ref Pow(long long b, long long e) { return Ref(nb().nb_power(N(b), N(e), Tal_None)); }
// Compares by value through the type's comparison slot. Any result other than the Tal_True object
// itself, a null included, counts as unequal.
bool Eq(TalObject *a, TalObject *b) {
    Ref r(TalLong_Type.tp_richcompare(a, b, Tal_EQ));
    return r.get() == Tal_True;
}

/* Restores the digit limit at the end of a scope. */
class DigitLimit {
public:
    // Stores the limit directly, past the range check in _TalLong_SetMaxStrDigits. Zero lifts the
    // limit, which the tests with 5000 digits and more depend on.
    explicit DigitLimit(int limit) : saved_(_TalLong_MaxStrDigits) { _TalLong_MaxStrDigits = limit; }
    ~DigitLimit() { _TalLong_MaxStrDigits = saved_; }

private:
    int saved_;
};

/* callable(*args, **kw) */
Ref Call(TalObject *callable, std::initializer_list<TalObject *> args,
         std::initializer_list<std::pair<const char *, TalObject *>> kw = {}) {
    Ref tuple(TalTuple_New((Tal_ssize_t)args.size()));
    Tal_ssize_t i = 0;
    // The list holds borrowed pointers, often from temporaries in the caller's expression, so the
    // tuple is given a reference of its own to each argument.
    for (TalObject *a : args) TalTuple_SET_ITEM(tuple.get(), i++, Tal_NewRef(a));
    // Stays null when there are no keywords, and dict.get() then passes a null keyword argument to
    // the call.
    Ref dict;
    if (kw.size() > 0) {
        dict.reset(TalDict_New());
        for (const auto &p : kw) TalDict_SetItemString(dict, p.first, p.second);
    }
    return Ref(TalObject_Call(callable, tuple, dict.get()));
}
Ref Method(TalObject *self, const char *name, std::initializer_list<TalObject *> args,
           std::initializer_list<std::pair<const char *, TalObject *>> kw = {}) {
    Ref m(TalObject_GetAttrString(self, name));
    // A failed lookup ends here with an empty Ref, and its error is left for the caller's
    // TakeError.
    if (!m) return Ref();
    return Call(m, args, kw);
}
// Copies by stored size, so zero bytes survive. A null becomes "<null>", which makes a failed call
// show up as a plain mismatch.
std::string Bytes(TalObject *b) {
    return b ? std::string(TalBytes_AS_STRING(b), (size_t)TalBytes_GET_SIZE(b)) : "<null>";
}

// Formats and parses back zero, both signs, values of one or two words and values of over a
// thousand decimal digits. The largest, 7**2000, takes 3543 digits in base 3, below the default
// limit of 4300. In base 2 it is longer than that, but powers of two are exempt, so no DigitLimit
// guard is needed.
TEST(LongText, RoundTripInEveryBase) {
    Ref values[] = {N(0),        N(1),         N(-1),
                    N(35),       N(1LL << 62), Ref(_TalLong_Lshift(N(-7), 64)),
                    Pow(3, 700), Pow(7, 2000), Ref(nb().nb_negative(Pow(11, 1500)))};
    for (int base = 2; base <= 36; base++) {
        for (auto &v : values) {
            Ref text(_TalLong_Format(v, base));
            // Stops the test on failure, since the next lines read the text and would otherwise
            // work on a null.
            ASSERT_TRUE(text) << base << TakeError();
            // The text may carry a prefix such as 0x, so this also relies on the parser accepting
            // a prefix that matches an explicit base.
            Ref back = Parse(Text(text), base);
            ASSERT_TRUE(back) << base << " " << Text(text) << TakeError();
            EXPECT_TRUE(Eq(back, v)) << base << " " << Text(text);
        }
    }
    // A round trip can't notice an error that formatting and parsing share, so these texts are
    // fixed by hand. For example, 71 is 1*49 + 3*7 + 1, hence "-131" for -71 in base 7, and 1295
    // is 36*36 - 1, hence "zz".
    struct {
        long long v;
        int base;
        const char *text;
    } known[] = {
        {255, 16, "0xff"}, {-255, 2, "-0b11111111"}, {8, 8, "0o10"},   {35, 36, "z"}, {-71, 7, "-131"},
        {0, 2, "0b0"},     {100, 10, "100"},         {1295, 36, "zz"},
    };
    for (const auto &k : known) EXPECT_EQ(Text(Ref(_TalLong_Format(N(k.v), k.base))), k.text);
}

// The values sit on both sides of 2**30 and 2**60, where the number of internal digits grows.
// 10**18 is still below 2**60, so the step from 18 to 19 decimal characters is checked within the
// two-digit case.
TEST(LongText, DecimalAroundTheMachineWordPath) {
    // One and two 30-bit digits take the word-sized path, three the limbs.
    struct {
        long long v;
        const char *text;
    } known[] = {
        {(1LL << 30) - 1, "1073741823"},
        {1LL << 30, "1073741824"},
        {(1LL << 60) - 1, "1152921504606846975"},
        {1LL << 60, "1152921504606846976"},
        {-(1LL << 60) + 1, "-1152921504606846975"},
        {999999999999999999LL, "999999999999999999"},
        {1000000000000000000LL, "1000000000000000000"},
        {-7, "-7"},
    };
    for (const auto &k : known) EXPECT_EQ(Text(Ref(_TalLong_Format(N(k.v), 10))), k.text);
}

TEST(LongText, LargeDecimalAgainstIdentities) {
    // The numbers below have 5000 and 10000 digits, more than the default limit lets through.
    DigitLimit unlimited(0);
    /* 10**5000 - 1 is 5000 nines, and its square is 4999 nines, an eight,
       4999 zeros and a one. */
    Ref nines = Parse(std::string(5000, '9'), 10);
    // Reaches the same number by power and subtraction, without the decimal parser, so the two
    // results check one another.
    Ref expected = Ref(nb().nb_subtract(Pow(10, 5000), N(1)));
    EXPECT_TRUE(Eq(nines, expected));
    Ref square(nb().nb_multiply(nines, nines));
    // Follows from (10**n - 1)**2 = 10**(2n) - 2*10**n + 1. With n = 2 that is 99 * 99 = 9801: one
    // nine, an eight, one zero and a one.
    std::string pattern = std::string(4999, '9') + "8" + std::string(4999, '0') + "1";
    EXPECT_EQ(Repr(square), pattern);
    EXPECT_TRUE(Eq(Parse(pattern, 10), square));
    /* "1234567890" repeated 500 times equals 1234567890 * (10**5000 - 1) /
       (10**10 - 1). */
    std::string digits;
    for (int i = 0; i < 500; i++) digits += "1234567890";
    Ref value = Parse(digits, 10);
    // The division leaves no remainder because 10**10 - 1 divides 10**5000 - 1. In small, 12 *
    // 9999 / 99 = 1212, which is "12" written twice.
    Ref ratio(nb().nb_floor_divide(Ref(nb().nb_multiply(N(1234567890), nines)), N(9999999999LL)));
    EXPECT_TRUE(Eq(value, ratio));
    EXPECT_EQ(Repr(value), digits);
    EXPECT_EQ(Repr(Ref(nb().nb_negative(value))), "-" + digits);
}

TEST(LongText, TwoToTheHundredThousand) {
    DigitLimit unlimited(0);
    Ref p(_TalLong_Lshift(N(1), 100000));
    // The clock covers the conversion to text alone; the shift before it and the parse after it
    // aren't timed.
    auto start = std::chrono::steady_clock::now();
    std::string text = Repr(p);
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 100000 * log10(2) is just under 30103, which gives the length. A wrong length ends the test
    // here, before substr and back read the text.
    ASSERT_EQ(text.size(), 30103u);
    EXPECT_EQ(text.substr(0, 12), "999002093014");
    // The last digits of powers of two repeat as 2, 4, 8, 6, and 100000 is a multiple of 4, so the
    // last one is 6.
    EXPECT_EQ(text.back(), '6');
    EXPECT_TRUE(Eq(Parse(text, 10), p));
    /* Generous even for an instrumented build; the release build is far
       faster. */
    EXPECT_LT(elapsed, 5.0);
}

TEST(LongText, DigitLimit) {
    // Expects the default, so it also depends on earlier tests in the same process having restored
    // the limit.
    EXPECT_EQ(_TalLong_MaxStrDigits, 4300);
    EXPECT_TRUE(Parse(std::string(4300, '7'), 10));
    EXPECT_FALSE(Parse(std::string(4301, '7'), 10));
    EXPECT_EQ(TakeError(),
              "ValueError: Exceeds the limit (4300 digits) for integer string conversion: value has 4301 digits; "
              "use sys.set_int_max_str_digits() to increase the limit");
    /* Powers of two are not limited, in either direction. */
    Ref hex = Parse("0x" + std::string(5000, 'f'), 0);
    ASSERT_TRUE(hex);
    EXPECT_TRUE(Ref(_TalLong_Format(hex, 16)));
    // 10**4299 is a one and 4299 zeros, exactly 4300 digits and the longest length allowed.
    // 10**4300 below is one digit too long.
    EXPECT_EQ(Repr(Pow(10, 4299)).size(), 4300u);
    // Unlike the parsing error, this message doesn't give the number of digits.
    const char *to_str = "ValueError: Exceeds the limit (4300 digits) for integer string conversion; "
                         "use sys.set_int_max_str_digits() to increase the limit";
    EXPECT_FALSE(Ref(TalObject_Repr(Pow(10, 4300))));
    EXPECT_EQ(TakeError(), to_str);
    EXPECT_FALSE(Ref(TalObject_Repr(Ref(_TalLong_Lshift(N(1), 1000000)))));
    EXPECT_EQ(TakeError(), to_str);
    // The setter takes 0 or values from 640 up. A refusal returns -1 with an error set, which has
    // to be taken before the next check.
    EXPECT_EQ(_TalLong_SetMaxStrDigits(100), -1);
    EXPECT_EQ(TakeError(), "ValueError: maxdigits must be >= 640 or 0");
    EXPECT_EQ(_TalLong_SetMaxStrDigits(640), 0);
    EXPECT_EQ(_TalLong_GetMaxStrDigits(), 640);
    // Puts the default back by hand for the tests that follow, as no DigitLimit guard is used
    // here.
    EXPECT_EQ(_TalLong_SetMaxStrDigits(4300), 0);
}

// Base 0 reads the prefix, and a leading zero is then accepted for zero alone: "00" passes and
// "07" fails. An underscore may stand singly between digits or right after a prefix. In base 16,
// "0b1" is not binary, since b is a digit there, so it reads as 0xb1.
TEST(LongText, LiteralSyntax) {
    struct {
        const char *text;
        int base;
        // Has no meaning in rows where ok is false; the loop doesn't read it there.
        long long value;
        bool ok;
    } cases[] = {
        {"0x_1f", 0, 31, true}, {"0X1F", 16, 31, true}, {"1_000", 10, 1000, true}, {"  -12\n", 10, -12, true},
        {"+0b101", 0, 5, true}, {"0o17", 0, 15, true},  {"017", 8, 15, true},      {"00", 0, 0, true},
        {"0_0", 0, 0, true},    {"z", 36, 35, true},    {"Z", 36, 35, true},       {"0b1", 16, 0xb1, true},
        {"0_7", 0, 0, false},   {"07", 0, 0, false},    {"1__0", 10, 0, false},    {"_1", 10, 0, false},
        {"1_", 10, 0, false},   {"", 10, 0, false},     {"0x", 16, 0, false},      {"12", 2, 0, false},
        {"1 2", 10, 0, false},  {"- 1", 10, 0, false},  {"0x1", 10, 0, false},     {"0x__1", 0, 0, false},
    };
    for (const auto &c : cases) {
        Ref v = Parse(c.text, c.base);
        // Taken for good and bad rows alike, so an error from one row can't be left pending for
        // the next.
        std::string err = TakeError();
        if (c.ok) {
            ASSERT_TRUE(v) << c.text << ": " << err;
            EXPECT_EQ(TalLong_AsLongLong(v), c.value) << c.text;
        } else {
            EXPECT_FALSE(v) << c.text;
            // The message quotes the repr of the whole input and the base as passed in, so a base
            // 0 row reports base 0 and not the one its prefix names.
            EXPECT_EQ(err, "ValueError: invalid literal for int() with base " + std::to_string(c.base) + ": " +
                               Repr(Str(c.text)));
        }
    }
    for (int base : {1, -1, 37}) {
        EXPECT_FALSE(Parse("1", base));
        EXPECT_EQ(TakeError(), "ValueError: int() base must be >= 2 and <= 36, or 0");
    }
    char *end = nullptr;
    const char *text = " 42 ";
    Ref v(TalLong_FromString(text, &end, 10));
    EXPECT_EQ(TalLong_AsLong(v), 42);
    // Trailing space is consumed as well, so the end pointer lands on the terminator, four
    // characters in.
    EXPECT_EQ(end, text + 4);
    /* The shown text is cut at 200 characters: a C string before its repr,
       a str after it. */
    EXPECT_FALSE(Parse(std::string(300, 'x'), 10));
    // Here 200 letters are kept and the quotes are added afterwards. In the str case below, the
    // cut falls on the finished repr: the opening quote uses one of the 200 places, which leaves
    // 199 letters and no closing quote.
    EXPECT_EQ(TakeError(), "ValueError: invalid literal for int() with base 10: '" + std::string(200, 'x') + "'");
    EXPECT_FALSE(Ref(TalLong_FromUnicodeObject(Str(std::string(300, 'x').c_str()), 10)));
    EXPECT_EQ(TakeError(), "ValueError: invalid literal for int() with base 10: '" + std::string(199, 'x'));
    // The length is passed explicitly, so the zero byte belongs to the input and makes it invalid
    // instead of ending it after "12".
    EXPECT_FALSE(Ref(_TalLong_FromBytes("12\0", 3, 10)));
    EXPECT_EQ(TakeError(), "ValueError: invalid literal for int() with base 10: b'12\\x00'");
    Ref unicode(TalLong_FromUnicodeObject(Str(" \xd9\xa1\xd9\xa2\xd9\xa3 "), 10)); /* Arabic-Indic 123 */
    EXPECT_EQ(TalLong_AsLong(unicode), 123) << TakeError();
}

TEST(LongText, Construction) {
    TalObject *intt = (TalObject *)&TalLong_Type;
    Ref base16 = N(16), base0 = N(0), base10 = N(10);
    Ref ba(TalByteArray_FromStringAndSize(" -7_0 ", 6));
    Ref f39(TalFloat_FromDouble(3.9)), fm39(TalFloat_FromDouble(-3.9)), finf(TalFloat_FromDouble(INFINITY));
    struct {
        // Wrapping the calls delays them until the loop runs, so that each row's error is taken
        // before the next row makes its call.
        std::function<Ref()> call;
        long long value;
        const char *error;
    } cases[] = {
        {[&] { return Call(intt, {}); }, 0, nullptr},
        {[&] { return Call(intt, {Str("  12  ")}); }, 12, nullptr},
        {[&] {
             return Call(intt, {Str("ff"), base16});
         },
         255, nullptr},
        {[&] {
             return Call(intt, {Str("0x10")}, {{"base", base0}});
         },
         16, nullptr},
        {[&] { return Call(intt, {f39}); }, 3, nullptr},
        {[&] { return Call(intt, {fm39}); }, -3, nullptr},
        {[&] { return Call(intt, {Tal_True}); }, 1, nullptr},
        {[&] { return Call(intt, {Ref(TalBytes_FromString(" 7 "))}); }, 7, nullptr},
        {[&] {
             return Call(intt, {ba, base10});
         },
         -70, nullptr},
        {[&] { return Call(intt, {Tal_None}); }, 0,
         "TypeError: int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"},
        {[&] {
             return Call(intt, {N(5), base10});
         },
         0, "TypeError: int() can't convert non-string with explicit base"},
        {[&] {
             return Call(intt, {Str("1"), N(99)});
         },
         0, "ValueError: int() base must be >= 2 and <= 36, or 0"},
        {[&] {
             return Call(intt, {}, {{"base", base10}});
         },
         0, "TypeError: int() missing string argument"},
        {[&] { return Call(intt, {finf}); }, 0, "OverflowError: cannot convert float infinity to integer"},
        {[&] { return Call(intt, {Str("12a")}); }, 0, "ValueError: invalid literal for int() with base 10: '12a'"},
    };
    int row = 0;
    for (auto &c : cases) {
        Ref r = c.call();
        std::string err = TakeError();
        if (c.error == nullptr) {
            ASSERT_TRUE(r) << "row " << row << ": " << err;
            // int(True) has to give a plain int, and a value check alone would also accept the
            // bool object.
            EXPECT_TRUE(TalLong_CheckExact(r.get())) << "row " << row;
            EXPECT_EQ(TalLong_AsLongLong(r), c.value) << "row " << row;
        } else {
            EXPECT_FALSE(r) << "row " << row;
            EXPECT_EQ(err, c.error) << "row " << row;
        }
        row++;
    }
    TalObject *boolt = (TalObject *)&TalBool_Type;
    // Compares pointers, because a bool result must be one of the two shared objects. Zero
    // arguments and an empty str are false.
    EXPECT_EQ(Call(boolt, {}).get(), Tal_False);
    EXPECT_EQ(Call(boolt, {N(7)}).get(), Tal_True);
    EXPECT_EQ(Call(boolt, {Str("")}).get(), Tal_False);
}

// Width counts sign, prefix and separators: "-0x00000ff" fills exactly 10. Zero padding is grouped
// too, and a separator can't come first, so 1234 with "08," gives the nine characters of
// "0,001,234". Grouping is by three in decimal and by four in binary and hex. When centring leaves
// an odd remainder, the extra fill goes to the right: 42 in nine places has three stars before it
// and four after.
TEST(LongFormat, SpecMiniLanguage) {
    struct {
        long long v;
        const char *spec;
        const char *expected;
    } cases[] = {
        {1234567, ",", "1,234,567"},
        {1234567, "_", "1_234_567"},
        {255, "#x", "0xff"},
        {255, "#X", "0XFF"},
        {255, "#b", "0b11111111"},
        {255, "_b", "1111_1111"},
        {255, "o", "377"},
        {-42, "08d", "-0000042"},
        {42, "+d", "+42"},
        {42, " d", " 42"},
        {-42, " d", "-42"},
        {42, "*^9", "***42****"},
        {42, "<5", "42   "},
        {42, ">5", "   42"},
        {-42, "=6", "-   42"},
        {1234, "010,", "00,001,234"},
        {1234, "08,", "0,001,234"},
        {0x1234567, "_x", "123_4567"},
        {-255, "#010x", "-0x00000ff"},
        {65, "c", "A"},
        {65, "^5c", "  A  "},
        {0, "d", "0"},
        {42, "", "42"},
        {-1234567, "+,", "-1,234,567"},
        {1234, "x<+8,", "+1,234xx"},
        {7, "0>4", "0007"},
        {5, ".2f", "5.00"},
        {1, "%", "100.000000%"},
        {123456789, "e", "1.234568e+08"},
        {1234567, "n", "1234567"},
    };
    for (const auto &c : cases) {
        Ref r(TalObject_Format(N(c.v), Str(c.spec)));
        // On failure the error text takes the place of the result, so a mismatch prints the
        // exception.
        EXPECT_EQ(r ? Text(r) : TakeError(), c.expected) << c.v << " '" << c.spec << "'";
    }
    Ref r(TalObject_Format(N(0x20ac), Str("c")));
    EXPECT_EQ(r ? Text(r) : TakeError(), "\xe2\x82\xac");
    // The fill character is three bytes in UTF-8 but counts as one place, so a width of 5 means
    // two of them on either side of the digit.
    r.reset(TalObject_Format(N(7), Str("\xe2\x82\xac^5")));
    // The literal is split before the 7 because a hex escape takes in all the hex digits that
    // follow it, and would swallow the 7.
    EXPECT_EQ(r ? Text(r) : TakeError(), "\xe2\x82\xac\xe2\x82\xac"
                                         "7\xe2\x82\xac\xe2\x82\xac");
    // With an empty spec a bool keeps its own text; an integer code such as "d" formats it as a
    // number.
    r.reset(TalObject_Format(Tal_True, Str("")));
    EXPECT_EQ(r ? Text(r) : TakeError(), "True");
    r.reset(TalObject_Format(Tal_True, Str("d")));
    EXPECT_EQ(r ? Text(r) : TakeError(), "1");

    // Both orders of the two separators give the same message. 0x110000 is one past the last
    // Unicode code point.
    struct {
        long long v;
        const char *spec;
        const char *error;
    } errors[] = {
        {5, ".2", "ValueError: Precision not allowed in integer format specifier"},
        {5, ",x", "ValueError: Cannot specify ',' with 'x'."},
        {5, ",_", "ValueError: Cannot specify both ',' and '_'."},
        {5, "_,", "ValueError: Cannot specify both ',' and '_'."},
        {5, ",c", "ValueError: Cannot specify ',' with 'c'."},
        {65, "+c", "ValueError: Sign not allowed with integer format specifier 'c'"},
        {65, "#c", "ValueError: Alternate form (#) not allowed with integer format specifier 'c'"},
        {0x110000, "c", "OverflowError: %c arg not in range(0x110000)"},
        {5, "y", "ValueError: Unknown format code 'y' for object of type 'int'"},
        {5, "z", "ValueError: Negative zero coercion (z) not allowed in integer format specifier"},
        {5, "dd", "ValueError: Invalid format specifier 'dd' for object of type 'int'"},
    };
    for (const auto &e : errors) {
        EXPECT_FALSE(Ref(TalObject_Format(N(e.v), Str(e.spec)))) << e.spec;
        EXPECT_EQ(TakeError(), e.error) << e.spec;
    }
}

TEST(LongMethods, BytesRoundingAndProperties) {
    Ref big(TalUnicode_FromString("big")), little(TalUnicode_FromString("little"));
    // The expected string needs its length given, because its first byte is zero and would
    // otherwise end it at once.
    EXPECT_EQ(Bytes(Method(N(255), "to_bytes", {N(2), big})), std::string("\x00\xff", 2));
    EXPECT_EQ(Bytes(Method(N(-1), "to_bytes", {N(2), little}, {{"signed", Tal_True}})), "\xff\xff");
    // Without arguments the length defaults to 1.
    EXPECT_EQ(Bytes(Method(N(65), "to_bytes", {})), "A");
    EXPECT_FALSE(Method(N(256), "to_bytes", {N(1)}));
    EXPECT_EQ(TakeError(), "OverflowError: int too big to convert");
    EXPECT_FALSE(Method(N(1), "to_bytes", {N(1), Ref(TalUnicode_FromString("middle"))}));
    EXPECT_EQ(TakeError(), "ValueError: byteorder must be either 'little' or 'big'");
    EXPECT_FALSE(Method(N(1), "to_bytes", {N(-1)}));
    EXPECT_EQ(TakeError(), "ValueError: length argument must be non-negative");
    TalObject *intt = (TalObject *)&TalLong_Type;
    // Little-endian ff fe is 0xfeff, or 65279; read as signed 16 bits that is 65279 - 65536 =
    // -257. The call after it leaves out the byte order and gets big-endian, 0x0100 = 256.
    Ref from = Method(intt, "from_bytes", {Ref(TalBytes_FromStringAndSize("\xff\xfe", 2)), little},
                      {{"signed", Tal_True}});
    EXPECT_EQ(TalLong_AsLong(from), -257) << TakeError();
    from = Method(intt, "from_bytes", {Ref(TalBytes_FromStringAndSize("\x01\x00", 2))});
    EXPECT_EQ(TalLong_AsLong(from), 256) << TakeError();

    // A negative digit count rounds to tens, hundreds and so on, and ties go to the even
    // neighbour: 1250 drops to 1200 while 1350 rises to 1400. A positive count leaves the value
    // alone, and one far beyond the number's size gives 0.
    struct {
        long long v, nd, expected;
    } rounding[] = {{1250, -2, 1200}, {1350, -2, 1400}, {-1250, -2, -1200}, {15, -1, 20},
                    {25, -1, 20},     {5, -100, 0},     {12345, 2, 12345},  {-5, -1, 0}};
    for (const auto &c : rounding) {
        Ref r = Method(N(c.v), "__round__", {N(c.nd)});
        EXPECT_EQ(TalLong_AsLongLong(r), c.expected) << c.v << " " << c.nd << TakeError();
    }
    // Bit length and bit count work on the magnitude, so -255 is treated as 255, with eight bits,
    // all set.
    EXPECT_EQ(TalLong_AsLong(Method(N(-255), "bit_length", {})), 8);
    EXPECT_EQ(TalLong_AsLong(Method(N(-255), "bit_count", {})), 8);
    EXPECT_EQ(TalLong_AsLong(Method(N(0), "__sizeof__", {})), 28);
    EXPECT_EQ(Method(N(3), "is_integer", {}).get(), Tal_True);
    EXPECT_EQ(Repr(Method(N(-7), "as_integer_ratio", {})), "(-7, 1)");
    // The parts of a bool are plain ints, so the repr is 1 and not True.
    EXPECT_EQ(Repr(Ref(TalObject_GetAttrString(Tal_True, "real"))), "1");
    EXPECT_EQ(Repr(Ref(TalObject_GetAttrString(N(9), "imag"))), "0");
    EXPECT_EQ(Repr(Ref(TalObject_GetAttrString(N(9), "denominator"))), "1");
    EXPECT_EQ(Repr(Method(Tal_True, "__trunc__", {})), "1");
}

}  // namespace
