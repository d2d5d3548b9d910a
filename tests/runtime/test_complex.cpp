// The complex type and the complex arithmetic routines: errno reports,
// repr, parsing, construction, conversions and __format__.
#include "support.h"

#include <cerrno>
#include <cmath>

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;
using talvo_test::Text;

namespace {

// Like Str below, this hands back a new reference, so the tests wrap the result in a Ref, which
// releases it.
TalObject *Complex(double re, double im) { return TalComplex_FromDoubles(re, im); }
TalObject *Str(const char *s) { return TalUnicode_FromString(s); }

// The routines report trouble through errno and still return a value. errno is set to 0 before the
// calls under test so that an earlier EDOM or ERANGE cannot satisfy a later check.
TEST(ComplexRoutines, ErrnoReports) {
    Tal_complex one = {1.0, 1.0};
    Tal_complex zero = {0.0, 0.0};
    errno = 0;
    Tal_complex q = _Tal_c_quot(one, zero);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(q.real, 0.0);
    errno = 0;
    _Tal_cr_quot(one, 0.0);
    EXPECT_EQ(errno, EDOM);
    errno = 0;
    _Tal_rc_quot(2.0, zero);
    EXPECT_EQ(errno, EDOM);
    errno = 0;
    _Tal_c_pow(zero, Tal_complex{-1.0, 0.0});
    EXPECT_EQ(errno, EDOM);
    errno = 0;
    // Both parts are finite, but the modulus is about 1.5e308 * 1.414 = 2.1e308, above the largest
    // double (about 1.8e308), so the result is infinity with ERANGE.
    double big = _Tal_c_abs(Tal_complex{1.5e308, 1.5e308});
    EXPECT_EQ(errno, ERANGE);
    EXPECT_TRUE(std::isinf(big));
    errno = 0;
    EXPECT_EQ(_Tal_c_abs(Tal_complex{3.0, 4.0}), 5.0);
    EXPECT_EQ(errno, 0);
    // An infinite part outweighs a NaN part: the modulus is infinite whatever the other part is,
    // as with C hypot.
    EXPECT_TRUE(std::isinf(_Tal_c_abs(Tal_complex{NAN, HUGE_VAL})));
    errno = 0;
    // The base has a modulus of about 1.4e200; raised to 2.5 that is near 1e500, so the power
    // overflows although both operands are finite.
    _Tal_c_pow(Tal_complex{1e200, 1e200}, Tal_complex{2.5, 0.0});
    EXPECT_EQ(errno, ERANGE);
}

TEST(ComplexRoutines, ArithmeticValues) {
    Tal_complex a = {1.0, 2.0};
    Tal_complex b = {3.0, -4.0};
    // (1+2j)(3-4j) = 3 - 4j + 6j + 8 = 11+2j. Dividing by b again must give back a, and these
    // small whole values allow exact comparison.
    Tal_complex p = _Tal_c_prod(a, b);
    EXPECT_EQ(p.real, 11.0);
    EXPECT_EQ(p.imag, 2.0);
    Tal_complex q = _Tal_c_quot(p, b);
    EXPECT_EQ(q.real, 1.0);
    EXPECT_EQ(q.imag, 2.0);
    Tal_complex d = _Tal_rc_diff(5.0, a);
    EXPECT_EQ(d.real, 4.0);
    EXPECT_EQ(d.imag, -2.0);
    // 1/(2j) equals -0.5j, so the sign must move to the imaginary part.
    Tal_complex r = _Tal_rc_quot(1.0, Tal_complex{0.0, 2.0});
    EXPECT_EQ(r.real, 0.0);
    EXPECT_EQ(r.imag, -0.5);
    // An infinite operand gives an infinite product, not NaN + NaN*j.
    Tal_complex inf_prod = _Tal_c_prod(Tal_complex{HUGE_VAL, NAN}, Tal_complex{1.0, 0.0});
    EXPECT_TRUE(std::isinf(inf_prod.real));
    // The mixed forms leave the other part alone.
    Tal_complex m = _Tal_cr_prod(Tal_complex{HUGE_VAL, 0.0}, 2.0);
    // Widening 2.0 to 2+0j first would add infinity * 0 to the imaginary part and make it NaN;
    // scaling the parts separately keeps it 0.
    EXPECT_EQ(m.imag, 0.0);
    Tal_complex i = _Tal_c_pow(Tal_complex{0.0, 1.0}, Tal_complex{2.0, 0.0});
    // The square of j is -1, but a general power may round on the way, so both parts are compared
    // with a small tolerance.
    EXPECT_NEAR(i.real, -1.0, 1e-15);
    EXPECT_NEAR(i.imag, 0.0, 1e-15);
}

// A real part of positive zero is left out together with the parentheses, giving "1j". A negative
// zero is written, giving "(-0-0j)", because dropping it would lose its sign.
TEST(ComplexObject, Repr) {
    struct Case {
        double re, im;
        const char *repr;
    } cases[] = {
        {1.0, 2.0, "(1+2j)"},           {0.0, 1.0, "1j"},
        {-0.0, -0.0, "(-0-0j)"},        {0.0, -0.0, "-0j"},
        {1.5, -0.25, "(1.5-0.25j)"},    {NAN, HUGE_VAL, "(nan+infj)"},
        {1e16, 1e-5, "(1e+16+1e-05j)"},
    };
    for (const Case &c : cases) {
        Ref z(Complex(c.re, c.im));
        EXPECT_EQ(Repr(z), c.repr);
    }
}

// Accepted text may have spaces around the parentheses and just inside them, either case of j, a
// bare j meaning 1j, and single underscores between digits. Spaces around the inner sign are
// refused, as "1 + 2j" shows.
TEST(ComplexObject, ParsesStrings) {
    struct Case {
        const char *text;
        double re, im;
    } cases[] = {
        {"1+2j", 1, 2},
        {" ( -1.5-2.5J ) ", -1.5, -2.5},
        {"j", 0, 1},
        {"-j", 0, -1},
        {"3-j", 3, -1},
        {"1e3", 1000, 0},
        {"1_0j", 0, 10},
        {"-infj", 0, -HUGE_VAL},
        {"2.5e-1+1e1j", 0.25, 10},
    };
    Ref type((TalObject *)&TalComplex_Type);
    // Ref releases what it holds when it goes out of scope, so the static type needs an extra
    // reference to balance that.
    Tal_INCREF(type.get());
    for (const Case &c : cases) {
        Ref s(Str(c.text));
        Ref z(TalObject_CallOneArg(type, s));
        ASSERT_TRUE(z) << c.text << ": " << TakeError();
        EXPECT_EQ(TalComplex_RealAsDouble(z), c.re) << c.text;
        EXPECT_EQ(TalComplex_ImagAsDouble(z), c.im) << c.text;
    }
    // These cover a missing number, a second part without j, an unclosed or empty parenthesis,
    // text after j and a doubled underscore. They share one error message.
    const char *bad[] = {"", "1+", "1+2", "1 + 2j", "(1+2j", "1j2", "jj", "1__2j", "()"};
    for (const char *text : bad) {
        Ref s(Str(text));
        EXPECT_FALSE(Ref(TalObject_CallOneArg(type, s))) << text;
        EXPECT_EQ(TakeError(), "ValueError: complex() arg is a malformed string") << text;
    }
}

TEST(ComplexObject, ConstructorArguments) {
    Ref type((TalObject *)&TalComplex_Type);
    Tal_INCREF(type.get());
    Ref one(TalLong_FromLong(1));
    Ref two(TalFloat_FromDouble(2.0));
    Ref args(TalTuple_Pack(2, one.get(), two.get()));
    Ref z(TalObject_Call(type, args, NULL));
    ASSERT_TRUE(z) << TakeError();
    EXPECT_EQ(Repr(z), "(1+2j)");
    Ref s(Str("1"));
    // "1" is text, and text must describe the whole number by itself, so a second argument is
    // refused even though it is a valid int.
    Ref sargs(TalTuple_Pack(2, s.get(), one.get()));
    EXPECT_FALSE(Ref(TalObject_Call(type, sargs, NULL)));
    EXPECT_EQ(TakeError(), "TypeError: complex() can't take second arg if first is a string");
    // With the order swapped the string is the second argument, which has its own message.
    Ref sargs2(TalTuple_Pack(2, one.get(), s.get()));
    EXPECT_FALSE(Ref(TalObject_Call(type, sargs2, NULL)));
    EXPECT_EQ(TakeError(), "TypeError: complex() second arg can't be a string");
    Ref none_args(TalTuple_Pack(1, Tal_None));
    EXPECT_FALSE(Ref(TalObject_Call(type, none_args, NULL)));
    EXPECT_EQ(TakeError(), "TypeError: complex() first argument must be a string or a number, not 'NoneType'");
}

TEST(ComplexObject, ArithmeticAndErrors) {
    Ref a(Complex(1.0, 2.0));
    Ref two(TalLong_FromLong(2));
    // The int is the left operand here and in the subtraction, so complex must handle being on the
    // right: 2-(1+2j) is 1-2j, not -1+2j.
    Ref sum(TalNumber_Add(two, a));
    EXPECT_EQ(Repr(sum), "(3+2j)");
    Ref diff(TalNumber_Subtract(two, a));
    EXPECT_EQ(Repr(diff), "(1-2j)");
    // (1+2j) squared is 1 + 4j - 4 = -3+4j.
    Ref sq(TalNumber_Power(a, two, Tal_None));
    EXPECT_EQ(Repr(sq), "(-3+4j)");
    Ref zero(Complex(0.0, 0.0));
    EXPECT_FALSE(Ref(TalNumber_TrueDivide(a, zero)));
    EXPECT_EQ(TakeError(), "ZeroDivisionError: complex division by zero");
    // A float divisor must give the same error as a complex zero, whichever division routine
    // handles it.
    Ref fzero(TalFloat_FromDouble(0.0));
    EXPECT_FALSE(Ref(TalNumber_TrueDivide(a, fzero)));
    EXPECT_EQ(TakeError(), "ZeroDivisionError: complex division by zero");
    Ref minus_one(TalLong_FromLong(-1));
    EXPECT_FALSE(Ref(TalNumber_Power(zero, minus_one, Tal_None)));
    EXPECT_EQ(TakeError(), "ZeroDivisionError: zero to a negative or complex power");
    // Complex numbers have no floor division, so the generic operand error appears, naming both
    // types.
    EXPECT_FALSE(Ref(TalNumber_FloorDivide(a, two)));
    EXPECT_EQ(TakeError(), "TypeError: unsupported operand type(s) for //: 'complex' and 'int'");
    // At object level the overflow of the modulus becomes an exception instead of an infinite
    // result.
    Ref huge(Complex(1.5e308, 1.5e308));
    EXPECT_FALSE(Ref(TalNumber_Absolute(huge)));
    EXPECT_EQ(TakeError(), "OverflowError: absolute value too large");
    Ref five(Complex(3.0, 4.0));
    Ref modulus(TalNumber_Absolute(five));
    EXPECT_EQ(Repr(modulus), "5.0");
    // Equality with ints is exact; ordering is not defined.
    Ref real(Complex(9007199254740992.0, 0.0));
    // This is 2**53 + 1, which no double can hold. Converting the int to double would round it to
    // 2**53 and wrongly report equality with real.
    Ref big(TalLong_FromString("9007199254740993", NULL, 10));
    EXPECT_EQ(TalObject_RichCompareBool(real, big, Tal_EQ), 0);
    EXPECT_EQ(TalObject_RichCompareBool(real, big, Tal_NE), 1);
    // -1 is the error result of the comparison, distinct from 0 for false and 1 for true.
    EXPECT_EQ(TalObject_RichCompareBool(a, a, Tal_LT), -1);
    // rfind with position 0 can match just at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(TakeError().rfind("TypeError", 0), 0u);
    // 2+0j equals the int 2, and equal objects must hash alike to work as the same dict key.
    EXPECT_EQ(TalObject_Hash(Ref(Complex(2.0, 0.0))), TalObject_Hash(two));
}

TEST(ComplexObject, ConversionsOfNonComplexObjects) {
    Ref f(TalFloat_FromDouble(2.5));
    Tal_complex c = TalComplex_AsCComplex(f);
    EXPECT_EQ(c.real, 2.5);
    EXPECT_EQ(c.imag, 0.0);
    EXPECT_EQ(TalComplex_ImagAsDouble(f), 0.0);
    EXPECT_EQ(TalComplex_RealAsDouble(f), 2.5);
    Ref s(Str("x"));
    // -1.0 is also a legitimate real part, so the pending exception is what marks this as a
    // failure.
    EXPECT_EQ(TalComplex_AsCComplex(s).real, -1.0);
    EXPECT_EQ(TakeError(), "TypeError: must be real number, not str");
    EXPECT_EQ(TalComplex_ImagAsDouble(s), -1.0);
    EXPECT_EQ(TakeError(), "TypeError: must be real number, not str");
}

// One method keeps the __complex__ contract and the other returns a float, to show that the result
// type is checked rather than converted.
TalObject *DunderComplexGood(TalObject *, TalObject *) { return Complex(1.0, 2.0); }
TalObject *DunderComplexBad(TalObject *, TalObject *) { return TalFloat_FromDouble(1.0); }

// Both arrays have static storage, so they outlast the types built from them. The all-null entry
// ends the list.
TalMethodDef good_methods[] = {{"__complex__", DunderComplexGood, METH_NOARGS, NULL}, {NULL, NULL, 0, NULL}};
TalMethodDef bad_methods[] = {{"__complex__", DunderComplexBad, METH_NOARGS, NULL}, {NULL, NULL, 0, NULL}};

/* An instance of a new type with these methods; the type goes to *type. */
Ref InstanceWithMethods(TalMethodDef *methods, Ref &type) {
    // The slot with number 0 ends this list.
    TalType_Slot slots[] = {{Tal_tp_methods, methods}, {0, NULL}};
    TalType_Spec spec = {"test.HasComplex", (int)sizeof(TalObject), 0, Tal_TPFLAGS_DEFAULT, slots};
    type.reset(TalType_FromSpec(&spec));
    // The empty Ref leaves the exception pending, so the caller can report it with TakeError.
    if (!type) return Ref();
    TalTypeObject *t = (TalTypeObject *)type.get();
    return Ref(t->tp_alloc(t, 0));
}

TEST(ComplexObject, DunderComplexConversion) {
    Ref good_type, bad_type;
    Ref good(InstanceWithMethods(good_methods, good_type));
    Ref bad(InstanceWithMethods(bad_methods, bad_type));
    ASSERT_TRUE(good && bad) << TakeError();
    Tal_complex c = TalComplex_AsCComplex(good);
    EXPECT_EQ(c.real, 1.0);
    EXPECT_EQ(c.imag, 2.0);
    EXPECT_EQ(TalComplex_ImagAsDouble(good), 2.0);
    Ref type((TalObject *)&TalComplex_Type);
    Tal_INCREF(type.get());
    // The constructor must use __complex__ too, not just the C conversion functions.
    Ref z(TalObject_CallOneArg(type, good));
    EXPECT_EQ(Repr(z), "(1+2j)");
    EXPECT_EQ(TalComplex_AsCComplex(bad).real, -1.0);
    EXPECT_EQ(TakeError(), "TypeError: __complex__ returned non-complex (type float)");
}

// Without a type code the text looks like repr, with parentheses and a zero real part dropped.
// With a code such as f both parts are written and there are no parentheses.
TEST(ComplexObject, Format) {
    struct Case {
        double re, im;
        const char *spec;
        const char *text;
    } cases[] = {
        {1.0, 2.0, "", "(1+2j)"},
        {1.0, 2.0, "10", "    (1+2j)"},
        {1.0, 2.0, ".2f", "1.00+2.00j"},
        {0.0, 2.0, "", "2j"},
        {0.0, 2.0, "f", "0.000000+2.000000j"},
        {-1.5, 0.5, "+.1e", "-1.5e+00+5.0e-01j"},
        {1234.5, -1.0, ",.1f", "1,234.5-1.0j"},
        {1.0, 1.0, "<12", "(1+1j)      "},
    };
    // Width counts the whole text: "(1+2j)" has 6 characters, so "10" puts 4 spaces before it,
    // while "<12" puts 6 after "(1+1j)".
    for (const Case &c : cases) {
        Ref z(Complex(c.re, c.im));
        Ref spec(Str(c.spec));
        Ref r(TalObject_Format(z, spec));
        ASSERT_TRUE(r) << c.spec << ": " << TakeError();
        EXPECT_EQ(Text(r), c.text) << "'" << c.spec << "'";
    }
    Ref z(Complex(1.0, 2.0));
    struct Bad {
        const char *spec;
        const char *error;
    } bad[] = {
        {"010", "ValueError: Zero padding is not allowed in complex format specifier"},
        {"=10", "ValueError: '=' alignment flag is not allowed in complex format specifier"},
        {"%", "ValueError: Unknown format code '%' for object of type 'complex'"},
    };
    // Filling between sign and digits has no single place in a number with two parts, so a leading
    // 0 and '=' are both refused, each with its own message.
    for (const Bad &b : bad) {
        Ref spec(Str(b.spec));
        EXPECT_FALSE(Ref(TalObject_Format(z, spec))) << b.spec;
        EXPECT_EQ(TakeError(), b.error);
    }
}

}  // namespace
