/* Tests of text formatting: the native printf-like builder, the %
   operator of str, str.format / format_map and str.__format__. */
#include "test_unicode_helpers.h"

#include <cstdarg>
#include <vector>

using namespace talvo_test;

namespace {

/* ---- FromFormat ------------------------------------------------------ */

/* One call of the builder with up to two arguments; "!SystemError" when
   it fails with SystemError, "<error ...>" for any other failure. */
std::string fmt_result(TalObject *r) {
    // A null result means an exception is pending. The SystemError branch must clear it, or it
    // would still be set when the next call in the same test runs.
    if (r == nullptr) {
        if (TalErr_ExceptionMatches(TalExc_SystemError)) {
            TalErr_Clear();
            return "!SystemError";
        }
        return "<error " + TakeError() + ">";
    }
    // The text is copied into a std::string before the reference is dropped, so the returned value
    // does not depend on the object. The caller's reference is consumed here and r must not be
    // used afterwards.
    std::string s = Text(r);
    Tal_DECREF(r);
    return s;
}

// The arguments go on through C varargs, where nothing converts them to what the format expects.
// Callers must therefore pass the exact type a conversion reads, which is why pointers and wide
// integers are cast at the call sites.
template <typename... A> std::string FF(const char *format, A... args) {
    return fmt_result(TalUnicode_FromFormat(format, args...));
}

TEST(FromFormat, PercentAndCharacterRules) {
    EXPECT_EQ(FF("%%"), "%");
    // A literal percent accepts no zero flag, width or precision. The two zeros are spare
    // arguments in case a conversion tries to read some; surplus varargs are harmless.
    for (const char *f : {"%0%", "%00%", "%2%", "%02%", "%.0%", "%.2%"})
        EXPECT_EQ(FF(f, 0, 0), "!SystemError") << f;
    // 99 is the code of 'c'. Zero flags without a width are tolerated, while the next line shows
    // that a real width or any precision, even .0, is refused.
    for (const char *f : {"%c", "%0c", "%00c"}) EXPECT_EQ(FF(f, 99), "c") << f;
    for (const char *f : {"%2c", "%02c", "%.0c", "%.2c"}) EXPECT_EQ(FF(f, 99), "!SystemError") << f;
    // One unknown conversion fails the whole call; the valid %u before it does not leave a partial
    // result.
    EXPECT_EQ(FF("%u %? %u", 1, 2), "!SystemError");
    // 0x110000 is one past the last Unicode code point, 0x10FFFF, so this is the smallest value
    // that is too large.
    EXPECT_EQ(FF("%c", 0x110000), "<error OverflowError: character argument not in range(0x110000)>");
    // The two bytes c3 a9 encode one character, and the message names the first of them, where the
    // ASCII check stops.
    EXPECT_EQ(FF("caf\xc3\xa9"),
              "<error ValueError: TalUnicode_FromFormatV() expects an ASCII-encoded format string, "
              "got a non-ASCII byte: 0xc3>");
}

/* Integer conversions by length modifier, passing the argument with the
   type the modifier names. */
std::string fmt_int(const std::string &prefix, const char *lm, char conv, long long value) {
    // Prefix "05", modifier "ll" and conversion 'd' give "%05lld". The modifier is then copied
    // into a std::string so that the comparisons below look at its content and not at pointers.
    std::string f = "%" + prefix + lm + conv;
    std::string m = lm;
    // Each cast must match the modifier, since the builder reads as many bytes as the modifier
    // announces. The unsigned conversions get the signed type too, which is fine as long as the
    // value is not negative.
    if (m == "") return FF(f.c_str(), (int)value);
    if (m == "l") return FF(f.c_str(), (long)value);
    if (m == "ll") return FF(f.c_str(), value);
    if (m == "z") return FF(f.c_str(), (Tal_ssize_t)value);
    if (m == "t") return FF(f.c_str(), (ptrdiff_t)value);
    // Reached for "j", but also for any modifier not listed above, so a new one needs its own
    // branch.
    return FF(f.c_str(), (intmax_t)value);
}

TEST(FromFormat, IntegersWithEveryModifier) {
    const char *mods[] = {"", "l", "ll", "z", "t", "j"};
    const struct {
        char conv;
        const char *text;
    } plain[] = {{'d', "123"}, {'i', "123"}, {'u', "123"}, {'x', "7b"}, {'X', "7B"}, {'o', "173"}};
    // 123 is 7*16+11, hence 7b in hex, and 1*64+7*8+3, hence 173 in octal. Negative values are
    // tried only with the signed conversions d and i.
    for (const char *m : mods) {
        for (const auto &p : plain) EXPECT_EQ(fmt_int("", m, p.conv, 123), p.text) << m << p.conv;
        EXPECT_EQ(fmt_int("", m, 'd', -123), "-123") << m;
        EXPECT_EQ(fmt_int("", m, 'i', -123), "-123") << m;
    }
    /* width, zero flag and precision */
    const struct {
        // Width counts the sign but precision counts digits only: for -123, "05" gives "-0123" and
        // ".5" gives "-00123". Unlike C printf, the zero flag still applies when a precision is
        // present, so "07.5" pads 123 to "0000123" and not to "  00123".
        const char *prefix, *pos, *hex, *neg;
    } table[] = {
        {"1", "123", "7b", "-123"},
        {"5", "  123", "   7b", " -123"},
        {"05", "00123", "0007b", "-0123"},
        {".1", "123", "7b", "-123"},
        {".5", "00123", "0007b", "-00123"},
        {"7.5", "  00123", "  0007b", " -00123"},
        {"07.5", "0000123", "000007b", "-000123"},
        {"5.7", "0000123", "000007b", "-0000123"},
        {"05.7", "0000123", "000007b", "-0000123"},
    };
    for (const auto &t : table) {
        for (const char *m : {"", "l", "ll", "z"}) {
            for (char c : {'d', 'i', 'u'}) EXPECT_EQ(fmt_int(t.prefix, m, c, 123), t.pos) << t.prefix << m << c;
            for (char c : {'d', 'i'}) EXPECT_EQ(fmt_int(t.prefix, m, c, -123), t.neg) << t.prefix << m << c;
        }
        EXPECT_EQ(fmt_int(t.prefix, "", 'x', 123), t.hex) << t.prefix;
    }
    // C printf prints nothing for a zero value with precision 0; this builder still prints one
    // digit.
    for (const char *m : {"", "l", "ll", "z"}) {
        for (char c : {'d', 'i', 'u'}) EXPECT_EQ(fmt_int(".0", m, c, 0), "0") << m << c;
    }
    EXPECT_EQ(fmt_int(".0", "", 'x', 0), "0");
    // The closing bar makes trailing padding visible in the comparison.
    EXPECT_EQ(FF("%-5d|", 42), "42   |");
    // A star takes an int argument ahead of the value: 4 is the width for 7, then 3 is the width
    // for the left-aligned 8.
    EXPECT_EQ(FF("%*d|%-*d|", 4, 7, 3, 8), "   7|8  |");
    // The int -1 is read as unsigned, which gives eight f digits for a 32-bit int. The next line
    // likewise expects a 64-bit size_t, whose largest value is 2**64-1.
    EXPECT_EQ(FF("%x", -1), "ffffffff");
    EXPECT_EQ(FF("%zu", (size_t)-1), "18446744073709551615");
}

TEST(FromFormat, StringsAndObjects) {
    // The text "None" is used because the str, repr and ascii forms of Tal_None are that same
    // unquoted word, so one expected column serves all the string and object conversions.
    Ref none_text = U8("None");
    const wchar_t wide[] = {L'N', L'o', L'n', L'e', 0};
    const struct {
        const char *q, *expected;
    } groups[] = {
        {"", "None"},   {"1", "None"},    {"5", " None"},  {".1", "N"},
        {".5", "None"}, {"5.1", "    N"}, {"1.5", "None"},
    };
    // Precision cuts before width pads: "5.1" shortens None to N and then right-aligns it in five
    // columns. A precision longer than the text, as in ".5", adds nothing.
    for (const auto &g : groups) {
        std::string q = std::string("%") + g.q;
        EXPECT_EQ(FF((q + "s").c_str(), "None"), g.expected) << q << "s";
        EXPECT_EQ(FF((q + "ls").c_str(), wide), g.expected) << q << "ls";
        EXPECT_EQ(FF((q + "U").c_str(), none_text.get()), g.expected) << q << "U";
        for (const char *c : {"A", "S", "R"}) EXPECT_EQ(FF((q + c).c_str(), Tal_None), g.expected) << q << c;
        // V reads two arguments, an object and a fallback C string. The fallback is used only when
        // the object is null, and the l modifier makes it a wide string.
        EXPECT_EQ(FF((q + "V").c_str(), none_text.get(), "ignored"), g.expected) << q << "V";
        EXPECT_EQ(FF((q + "V").c_str(), (TalObject *)nullptr, "None"), g.expected) << q << "V null";
        EXPECT_EQ(FF((q + "lV").c_str(), (TalObject *)nullptr, wide), g.expected) << q << "lV null";
    }
    EXPECT_EQ(FF("%-6s|", "ab"), "ab    |");
    // The precision of %s counts bytes: three bytes are a, b and the first byte of the euro sign.
    EXPECT_EQ(FF("%.3s", "ab\xe2\x82\xac"), "ab") << "a sequence cut by the precision is dropped";
    // A byte that is not valid UTF-8 becomes U+FFFD, encoded as ef bf bd, and the call does not
    // fail.
    EXPECT_EQ(FF("%s", "bad\xff"), "bad\xef\xbf\xbd");
    Ref s = U8("it's");
    // The repr switches to double quotes because the text contains an apostrophe.
    EXPECT_EQ(FF("[%R]", s.get()), "[\"it's\"]");
    Ref euro = U8("\xe2\x82\xac");
    EXPECT_EQ(FF("%A", euro.get()), "'\\u20ac'");
    // %T names the type of its argument, while %N expects the type itself and rejects an ordinary
    // object.
    EXPECT_EQ(FF("%T", s.get()), "str");
    EXPECT_EQ(FF("%N", (TalObject *)&TalUnicode_Type), "str");
    EXPECT_EQ(FF("%#T", s.get()), "str");
    EXPECT_EQ(FF("%N", s.get()), "<error TypeError: %N argument must be a type>");
    EXPECT_EQ(FF("%p", (void *)0x1234), "0x1234");
    EXPECT_EQ(FF("%p", (void *)nullptr), "0x0");
}

/* ---- the % operator -------------------------------------------------- */

std::string percent(const char *format, TalObject *args) {
    Ref f = U8(format);
    return TextOf(TalUnicode_Format(f, args));
}

TEST(PercentFormat, ConversionsAndFlags) {
    // 2**70 does not fit in 64 bits, so formatting it cannot go through a native integer. In hex
    // it is 4 followed by 17 zeros.
    Ref big(TalLong_FromString("1180591620717411303424", nullptr, 10)); /* 2**70 */
    ASSERT_TRUE(big) << TakeError();
    const struct {
        const char *format;
        const char *args; /* Tal_BuildValue format of a tuple */
        const char *expected;
    } cases[] = {
        {"%s|%r|%a", "(sss)", "x|'x'|'x'"},
        {"%5d|%-5d|%05d", "(iii)", "    1|1    |00001"},
        {"%+d % d %+d", "(iii)", "+1  1 +1"},
        {"%x %X %o", "(iii)", "1 1 1"},
        {"%#x %#X %#o", "(iii)", "0x1 0X1 0o1"},
        {"%.3d|%8.3d", "(ii)", "001|     001"},
        {"%c%c", "(is)", "\x01x"},
        {"%.2s|%5.1s|", "(ss)", "x|    x|"},
        {"%%", "()", "%"},
        {"%s", "(O)", "None"},
    };
    for (const auto &c : cases) {
        // The argument list of a variadic call is fixed at compile time, so the format string
        // selects one of the written-out calls. An unknown string ends up with the empty tuple, so
        // a row with a new shape needs a new branch.
        std::string bf = c.args;
        TalObject *t;
        if (bf == "(sss)")
            t = Tal_BuildValue("(sss)", "x", "x", "x");
        else if (bf == "(iii)")
            t = Tal_BuildValue("(iii)", 1, 1, 1);
        else if (bf == "(ii)")
            t = Tal_BuildValue("(ii)", 1, 1);
        else if (bf == "(is)")
            t = Tal_BuildValue("(is)", 1, "x");
        else if (bf == "(ss)")
            t = Tal_BuildValue("(ss)", "x", "x");
        else if (bf == "(O)")
            t = Tal_BuildValue("(O)", Tal_None);
        else
            t = Tal_BuildValue("()");
        Ref args(t);
        EXPECT_EQ(percent(c.format, args), c.expected) << c.format;
    }
    // Sign and prefix count towards the width, and the zeros go after them: "%#06x" gives the six
    // characters -0x0ff.
    Ref n(TalLong_FromLong(-255));
    EXPECT_EQ(percent("%x|%#06x|%08d", Ref(Tal_BuildValue("(OOO)", n.get(), n.get(), n.get()))),
              "-ff|-0x0ff|-0000255");
    EXPECT_EQ(percent("%d|%x", Ref(Tal_BuildValue("(OO)", big.get(), big.get()))),
              "1180591620717411303424|400000000000000000");
    Ref single(TalLong_FromLong(5));
    EXPECT_EQ(percent("[%3d]", single), "[  5]") << "a lone argument need not be a tuple";
    // Width 6 and precision 3 are taken from the tuple before the value 2, and the next item goes
    // to %s.
    Ref star(Tal_BuildValue("(iiis)", 6, 3, 2, "abc"));
    EXPECT_EQ(percent("%*.*d|%s", star), "   002|abc");
    // The same 2.5 serves five conversions; %d drops the fraction and prints 2.
    Ref half(TalFloat_FromDouble(2.5));
    EXPECT_EQ(percent("%.2f|%e|%g|%08.3f|%d",
                      Ref(Tal_BuildValue("(OOOOO)", half.get(), half.get(), half.get(), half.get(), half.get()))),
              "2.50|2.500000e+00|2.5|0002.500|2");
    // With a mapping, fields are found by key, so their order in the format does not matter.
    Ref mapping(Tal_BuildValue("{s:i,s:s}", "n", 3, "name", "bob"));
    EXPECT_EQ(percent("%(name)s has %(n)03d", mapping), "bob has 003");
}

TEST(PercentFormat, Errors) {
    const struct {
        const char *format;
        int nargs;
        const char *expected;
    } cases[] = {
        {"%s %s", 1, "<error TypeError: not enough arguments for format string>"},
        {"%s", 2, "<error TypeError: not all arguments converted during string formatting>"},
        {"abc", 1, "<error TypeError: not all arguments converted during string formatting>"},
        {"%z", 1, "<error ValueError: unsupported format character 'z' (0x7a) at index 1>"},
        {"%(key)s", 1, "<error TypeError: format requires a mapping>"},
        {"%", 1, "<error ValueError: incomplete format>"},
        {"%d", 1, "<error TypeError: %d format: a real number is required, not str>"},
        {"%x", 1, "<error TypeError: %x format: an integer is required, not str>"},
        {"%c", 1, "<error TypeError: %c requires an int or a unicode character, not a string of length 3>"},
    };
    for (const auto &c : cases) {
        // The expected messages depend on these values: the one for %c reports length 3 because
        // the single item is "abc".
        Ref args(c.nargs == 1 ? Tal_BuildValue("(s)", "abc") : Tal_BuildValue("(ss)", "a", "b"));
        EXPECT_EQ(percent(c.format, args), c.expected) << c.format;
    }
    Ref mapping(Tal_BuildValue("{s:i}", "a", 1));
    EXPECT_EQ(percent("%(missing)s", mapping), "<error KeyError: 'missing'>");
    EXPECT_EQ(percent("%(a", mapping), "<error ValueError: incomplete format key>");
    // The star meets the string first, so the call fails on the width before any value is
    // formatted.
    Ref bad_star(Tal_BuildValue("(si)", "x", 1));
    EXPECT_EQ(percent("%*d", bad_star), "<error TypeError: * wants int>");
    Ref num(TalLong_FromLong(1));
    Ref f = U8("%s");
    // Goes through the generic remainder operation to show that the operator reaches the same
    // formatting. The quotes come from Result, which shows the repr.
    EXPECT_EQ(Result(TalNumber_Remainder(f, num)), "'1'");
}

/* ---- str.format and format_map --------------------------------------- */

std::string format_call(const char *format, TalObject *args, TalObject *kwargs = nullptr) {
    Ref f = U8(format);
    Ref method(TalObject_GetAttrString(f, "format"));
    // A failed lookup is returned as text in the same form as a failed call, so the comparison
    // reports it.
    if (!method) return "<error " + TakeError() + ">";
    return TextOf(TalObject_Call(method, args, kwargs));
}

TEST(StrFormat, FieldsAndSpecs) {
    Ref args(Tal_BuildValue("(is)", 7, "ab"));
    Ref kwargs(Tal_BuildValue("{s:s,s:i}", "name", "x", "w", 6));
    // Nested fields are filled in first: w is 6, so "{1:>{w}}" acts as ">6". With "*^7" the five
    // spare columns split into two on the left and three on the right, and "05" pads a string with
    // zeros on its right side.
    const struct {
        const char *format, *expected;
    } cases[] = {
        {"{} and {}", "7 and ab"},
        {"{1}{0}{1}", "ab7ab"},
        {"{name}={0}", "x=7"},
        {"{1!r} {1!s} {1!a}", "'ab' ab 'ab'"},
        {"[{1:>5}] [{1:<4}] [{1:^6}] [{1:*^7}]", "[   ab] [ab  ] [  ab  ] [**ab***]"},
        {"{1:.1}|{1:05}", "a|ab000"},
        {"{{literal}} {0}", "{literal} 7"},
        {"{1:>{w}}", "    ab"},
        {"{1[0]}{1[1]}", "ab"},
        {"{0.real}", "7"},
        {"{}{1}",
         "<error ValueError: cannot switch from automatic field numbering to manual field specification>"},
        {"{0}{}",
         "<error ValueError: cannot switch from manual field specification to automatic field numbering>"},
        {"{5}", "<error IndexError: Replacement index 5 out of range for positional args tuple>"},
        {"{missing}", "<error KeyError: 'missing'>"},
        {"a}b", "<error ValueError: Single '}' encountered in format string>"},
        {"a{", "<error ValueError: Single '{' encountered in format string>"},
        {"{0", "<error ValueError: expected '}' before end of string>"},
        {"{0!x}", "<error ValueError: Unknown conversion specifier x>"},
        {"{0!r:}{0!}", "<error ValueError: end of string while looking for conversion specifier>"},
        {"{0!rr}", "<error ValueError: expected ':' after conversion specifier>"},
        {"{1.}", "<error ValueError: Empty attribute in format string>"},
        {"{1[0}", "<error ValueError: Missing ']' in format string>"},
        {"{:{:{}}}", "<error ValueError: Max string recursion exceeded>"},
    };
    for (const auto &c : cases) EXPECT_EQ(format_call(c.format, args, kwargs), c.expected) << c.format;
}

TEST(StrFormat, FormatMapAndDunderFormat) {
    // The key in b[k] is written without quotes and looked up as the string "k" in the inner dict.
    Ref f = U8("{a}-{b[k]}");
    Ref inner(Tal_BuildValue("{s:s}", "k", "v"));
    Ref mapping(Tal_BuildValue("{s:i,s:O}", "a", 1, "b", inner.get()));
    EXPECT_EQ(CallRepr(f, "format_map", "(O)", mapping.get()), "'1-v'");
    // format_map supplies only a mapping, so a numbered field has nothing to refer to and is
    // refused.
    Ref pos = U8("{0}");
    EXPECT_EQ(CallRepr(pos, "format_map", "(O)", mapping.get()),
              "<error ValueError: Format string contains positional fields>");

    Ref abc = U8("abc");
    // Width counts characters, not bytes: the two-byte fill appears twice on each side of abc to
    // reach 7. That literal is split in two because a hex escape would otherwise swallow the
    // letters a, b and c as further digits.
    const struct {
        const char *spec, *expected;
    } specs[] = {
        {"", "'abc'"},
        {"5", "'abc  '"},
        {">5", "'  abc'"},
        {"05", "'abc00'"},
        {".2", "'ab'"},
        {"\xc3\xa9^7", "'\xc3\xa9\xc3\xa9"
                       "abc\xc3\xa9\xc3\xa9'"},
        {"s", "'abc'"},
        {"=5", "<error ValueError: '=' alignment not allowed in string format specifier>"},
        {"+5", "<error ValueError: Sign not allowed in string format specifier>"},
        {"#5", "<error ValueError: Alternate form (#) not allowed in string format specifier>"},
        {",", "<error ValueError: Cannot specify ',' with 's'.>"},
        {"d", "<error ValueError: Unknown format code 'd' for object of type 'str'>"},
        {"5x5", "<error ValueError: Invalid format specifier '5x5' for object of type 'str'>"},
    };
    for (const auto &s : specs) {
        Ref spec = U8(s.spec);
        // The empty spec takes this route as well and returns the text unchanged. Comparing reprs
        // keeps the trailing spaces of "5" visible inside the quotes.
        EXPECT_EQ(Result(TalObject_Format(abc, spec)), s.expected) << s.spec;
    }
}

}  // namespace
