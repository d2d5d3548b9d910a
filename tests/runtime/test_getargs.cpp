// The argument parsers: format units, counts, keywords and the standard
// messages that every parser shares.
#include "support.h"

using talvo_test::Ref;
using talvo_test::TakeError;

namespace {

// Builds argument tuples by hand, runs the parsers over them and compares the message of the
// pending error, which TakeError returns and clears, with the expected text. Args moves its items
// into the tuple without adding references, so callers hand over ones they own: fresh results of
// Int or Str, Tal_NewRef for a shared object, release() for a nested tuple. Later tests call the
// keyword unpacker with plain argument arrays and a static parser record that caches its names
// between calls. The last ones go the other way, from C values to objects.
Ref Args(std::initializer_list<TalObject *> items) {
    Ref t(TalTuple_New((Tal_ssize_t)items.size()));
    Tal_ssize_t i = 0;
    for (TalObject *o : items) {
        TalTuple_SET_ITEM(t.get(), i++, o);
    }
    return t;
}

// Int and Str return new references: pass them to Args, which takes them over, or wrap them in a
// Ref.
TalObject *Int(long v) { return TalLong_FromLong(v); }
TalObject *Str(const char *s) { return TalUnicode_FromString(s); }

// The values sit at the edges of each range: 255 is the last that b takes, and -2147483648 is the
// lowest int, so it passes. The table needs a long wider than 32 bits to hold 2147483648.
TEST(ParseTuple, IntegerUnitsCheckTheirRanges) {
    struct Case {
        const char *format;
        long value;
        const char *error;
    } cases[] = {
        {"b", 255, ""},
        {"b", 256, "OverflowError: unsigned byte integer is greater than maximum"},
        {"b", -1, "OverflowError: unsigned byte integer is less than minimum"},
        {"h", -32769, "OverflowError: signed short integer is less than minimum"},
        {"i", 2147483648L, "OverflowError: signed integer is greater than maximum"},
        {"i", -2147483648L, ""},
    };
    for (const Case &c : cases) {
        Ref args = Args({Int(c.value)});
        // Wide enough for the byte, short or int that the format stores, so one variable serves
        // all the cases.
        long long out = 0;
        TalArg_ParseTuple(args, c.format, &out);
        EXPECT_EQ(TakeError(), c.error) << c.format << " " << c.value;
    }
    // Masking units wrap instead of failing.
    Ref args = Args({Int(-1)});
    unsigned char b = 0;
    // -1 has all bits set, so its low eight bits give 255, where b refused the same value above.
    ASSERT_TRUE(TalArg_ParseTuple(args, "B", &b));
    EXPECT_EQ(b, 255);
}

// Text after ':' names the function in the message and text after ';' replaces the message. The
// wording is "exactly" when minimum and maximum agree and "at least" when '|' adds optional units.
TEST(ParseTuple, CountMessagesNameTheFunction) {
    Ref two = Args({Int(1), Int(2)});
    int a, b, c;
    EXPECT_FALSE(TalArg_ParseTuple(two, "iii:f", &a, &b, &c));
    EXPECT_EQ(TakeError(), "TypeError: f() takes exactly 3 arguments (2 given)");
    EXPECT_FALSE(TalArg_ParseTuple(two, "i:f", &a));
    EXPECT_EQ(TakeError(), "TypeError: f() takes exactly 1 argument (2 given)");
    EXPECT_FALSE(TalArg_ParseTuple(two, "iii|i", &a, &b, &c, &a));
    EXPECT_EQ(TakeError(), "TypeError: function takes at least 3 arguments (2 given)");
    EXPECT_FALSE(TalArg_ParseTuple(two, ":g"));
    EXPECT_EQ(TakeError(), "TypeError: g() takes no arguments");
    EXPECT_FALSE(TalArg_ParseTuple(two, "i;custom text", &a));
    EXPECT_EQ(TakeError(), "TypeError: custom text");
}

TEST(ParseTuple, ConversionErrorsNameArgumentAndItem) {
    Ref args = Args({Int(1), Str("x")});
    int a;
    TalObject *o;
    // The first unit converts 1 without trouble, so the failure is reported for argument 2.
    EXPECT_FALSE(TalArg_ParseTuple(args, "iS:f", &a, &o));
    EXPECT_EQ(TakeError(), "TypeError: f() argument 2 must be bytes, not str");
    // release() gives the inner tuple's reference to the outer one. Without it the temporary Ref
    // would drop a reference that the outer tuple still counts on.
    Ref nested = Args({Args({Int(1), Str("y")}).release()});
    int x, y;
    // Arguments are numbered from 1 but items inside parentheses from 0, so "y", the second item,
    // is "argument 1, item 1".
    EXPECT_FALSE(TalArg_ParseTuple(nested, "(iS):f", &x, &o));
    EXPECT_EQ(TakeError(), "TypeError: f() argument 1, item 1 must be bytes, not str");
    Ref notseq = Args({Int(5)});
    EXPECT_FALSE(TalArg_ParseTuple(notseq, "(ii)", &x, &y));
    EXPECT_EQ(TakeError(), "TypeError: argument 1 must be 2-item sequence, not int");
    // TalArg_Parse takes the object itself and not a tuple, so the message has no argument number.
    EXPECT_FALSE(TalArg_Parse(Tal_None, "U", &o));
    EXPECT_EQ(TakeError(), "TypeError: argument must be str, not None");
}

TEST(ParseTuple, TextUnits) {
    Ref args = Args({Str("abc"), Tal_NewRef(Tal_None), TalBytes_FromStringAndSize("a\0b", 3)});
    // z starts as a non-null dummy, so finding nullptr later proves that the z unit stored it for
    // None.
    const char *s = nullptr, *z = (const char *)1, *y = nullptr;
    Tal_ssize_t ylen = 0;
    // y# fills two variables, pointer and length, so three arguments need four outputs. The length
    // is also what lets it accept the zero byte that plain s refuses below.
    ASSERT_TRUE(TalArg_ParseTuple(args, "szy#", &s, &z, &y, &ylen)) << TakeError();
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(z, nullptr);
    EXPECT_EQ(ylen, 3);
    Ref nul = Args({TalUnicode_FromStringAndSize("a\0b", 3)});
    EXPECT_FALSE(TalArg_ParseTuple(nul, "s", &s));
    EXPECT_EQ(TakeError(), "ValueError: embedded null character");
    Ref byte = Args({TalBytes_FromStringAndSize("\xff", 1)});
    char c = 0;
    ASSERT_TRUE(TalArg_ParseTuple(byte, "c", &c));
    // Plain char may be signed, in which case 0xff would compare as -1 without the cast.
    EXPECT_EQ((unsigned char)c, 255);
}

TEST(ParseTuple, WritableBufferIsReleasedWhenALaterUnitFails) {
    Ref ba(TalByteArray_FromStringAndSize("abc", 3));
    Ref args = Args({Tal_NewRef(ba.get()), Str("not an int")});
    Tal_buffer view;
    int n;
    // w* succeeds first and locks the bytearray through the view; then i fails on the string. The
    // parser has to undo the first unit itself, since the caller gets only a failure and cannot
    // tell that view was filled.
    EXPECT_FALSE(TalArg_ParseTuple(args, "w*i", &view, &n));
    TakeError();
    // The view was released, so the bytearray can be resized again.
    EXPECT_EQ(TalByteArray_Resize(ba, 10), 0) << TakeError();
}

TEST(ParseTuple, BadWCodeIsASystemError) {
    Ref args = Args({Tal_NewRef(Tal_None)});
    Ref kwargs(TalDict_New());
    // Only a (by position) and c (by name) are given. The malformed w unit thus belongs to b,
    // which has no value, and must still be reported when there is nothing to convert.
    TalDict_SetItemString(kwargs, "c", Tal_None);
    static char *kw[] = {(char *)"a", (char *)"b", (char *)"c", (char *)"d", nullptr};
    for (const char *format : {"O|w#$O", "O|w$O", "O|w#O", "O|wO"}) {
        TalObject *a = nullptr, *c = nullptr, *d = nullptr;
        void *w = nullptr;
        Tal_ssize_t wlen = 0;
        EXPECT_FALSE(TalArg_ParseTupleAndKeywords(args, kwargs, format, kw, &a, &w, &wlen, &c, &d)) << format;
        // rfind with position 0 can match only at the start, so this tests the prefix and leaves
        // the rest of the message open.
        EXPECT_EQ(TakeError().rfind("SystemError", 0), 0u) << format;
    }
}

TEST(ParseTupleAndKeywords, KeywordMessages) {
    // An empty name makes the first parameter positional-only, which is why leaving it out is
    // reported as a missing positional argument and not by name.
    static char *kw[] = {(char *)"", (char *)"b", (char *)"c", nullptr};
    int a = -1, b = -1, c = -1;
    struct Case {
        std::initializer_list<long> pos;
        std::vector<std::pair<const char *, long>> kws;
        const char *error;
    } cases[] = {
        {{1}, {{"b", 2}}, ""},
        {{}, {{"b", 2}}, "TypeError: f() takes at least 1 positional argument (0 given)"},
        {{1, 2}, {{"b", 3}}, "TypeError: argument for f() given by name ('b') and position (2)"},
        {{1}, {{"zz", 3}}, "TypeError: 'zz' is an invalid keyword argument for f()"},
        {{1}, {{"c", 3}}, "TypeError: f() missing required argument 'b' (pos 2)"},
        {{1, 2, 3, 4}, {}, "TypeError: f() takes at most 3 arguments (4 given)"},
    };
    for (const Case &cs : cases) {
        Ref args(TalTuple_New((Tal_ssize_t)cs.pos.size()));
        Tal_ssize_t i = 0;
        for (long v : cs.pos) {
            TalTuple_SET_ITEM(args.get(), i++, Int(v));
        }
        Ref kwargs(TalDict_New());
        for (auto &kv : cs.kws) {
            // The dict takes its own reference, unlike the tuple slot above, so the Ref must
            // release this one.
            Ref v(Int(kv.second));
            TalDict_SetItemString(kwargs, kv.first, v);
        }
        // Two units are required and one is optional. With (1, c=3) the second has no value, hence
        // "missing required argument 'b' (pos 2)"; with (1, 2, b=3) it has two, hence the clash of
        // name and position. The result is ignored because an empty error text already means
        // success.
        TalArg_ParseTupleAndKeywords(args, kwargs, "ii|i:f", kw, &a, &b, &c);
        EXPECT_EQ(TakeError(), cs.error);
    }
    // Keyword-only parameters refuse positional arguments.
    static char *kw2[] = {(char *)"a", (char *)"k", nullptr};
    Ref two = Args({Int(1), Int(2)});
    // k is optional because '|' comes before '$', so its absence is no error. Only a may be
    // positional, which makes the limit 1.
    EXPECT_FALSE(TalArg_ParseTupleAndKeywords(two, nullptr, "i|$i:g", kw2, &a, &b));
    EXPECT_EQ(TakeError(), "TypeError: g() takes exactly 1 positional argument (2 given)");
}

TEST(GeneratedParsers, UnpackKeywordsFillsSlotsByName) {
    static const char *const keywords[] = {"", "b", "c", nullptr};
    static _TalArg_Parser parser = {nullptr, keywords, "f", nullptr, 0, 0, 0, nullptr, nullptr, 0};
    TalObject *buf[3];
    Ref one(Int(1)), three(Int(3));
    Ref kwnames(TalTuple_Pack(1, Ref(Str("c")).get()));
    // Positional values come first, then the keyword values in the order of kwnames. With a
    // positional count of 1, three is the value for "c".
    TalObject *stack[] = {one.get(), three.get()};
    // The 1 and 2 after the parser are the least and greatest positional counts. The result has
    // one slot per parameter, with nullptr for b, which was not given.
    TalObject *const *out = _TalArg_UnpackKeywords(stack, 1, nullptr, kwnames, &parser, 1, 2, 0, 0, buf);
    ASSERT_NE(out, nullptr) << TakeError();
    EXPECT_EQ(out[0], one.get());
    EXPECT_EQ(out[1], nullptr);
    EXPECT_EQ(out[2], three.get());
    // No keywords and a valid count: the arguments are used in place.
    EXPECT_EQ(_TalArg_UnpackKeywords(stack, 2, nullptr, nullptr, &parser, 1, 3, 0, 0, buf), stack);
    // The same two arguments fail once the greatest positional count is lowered to 1.
    EXPECT_EQ(_TalArg_UnpackKeywords(stack, 2, nullptr, nullptr, &parser, 1, 1, 0, 0, buf), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: f() takes exactly 1 positional argument (2 given)");
    Ref bad(TalTuple_Pack(1, Ref(Str("")).get()));
    EXPECT_EQ(_TalArg_UnpackKeywords(stack, 1, nullptr, bad, &parser, 1, 2, 0, 0, buf), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: '' is an invalid keyword argument for f()");
}

TEST(GeneratedParsers, KeywordNamesAreCachedOnceAndMatchByValue) {
    static const char *const keywords[] = {"", "alpha", "beta", nullptr};
    // This test has a parser of its own because it must see kwtuple go from null to filled;
    // sharing one with another test would make that depend on the order of the tests.
    static _TalArg_Parser parser = {nullptr, keywords, "g", nullptr, 0, 0, 0, nullptr, nullptr, 0};
    TalObject *buf[3];
    Ref one(Int(1)), two(Int(2));
    TalObject *stack[] = {one.get(), two.get()};
    // A name built at run time, not interned: matched by equality.
    Ref built(TalUnicode_FromFormat("%s%s", "be", "ta"));
    Ref kwnames(TalTuple_Pack(1, built.get()));
    ASSERT_EQ(parser.kwtuple, nullptr);
    TalObject *const *out = _TalArg_UnpackKeywords(stack, 1, nullptr, kwnames, &parser, 1, 3, 0, 0, buf);
    ASSERT_NE(out, nullptr) << TakeError();
    EXPECT_EQ(out[2], two.get());
    TalObject *cached = parser.kwtuple;
    ASSERT_NE(cached, nullptr);
    // The count of 3 includes the empty name, so tuple positions match parameter positions.
    ASSERT_EQ(TalTuple_GET_SIZE(cached), 3);
    // The cached names are the interned ones: an interned key is the same object.
    Ref interned(TalUnicode_InternFromString("alpha"));
    EXPECT_EQ(TalTuple_GET_ITEM(cached, 1), interned.get());
    Ref by_identity(TalTuple_Pack(1, interned.get()));
    out = _TalArg_UnpackKeywords(stack, 1, nullptr, by_identity, &parser, 1, 3, 0, 0, buf);
    ASSERT_NE(out, nullptr) << TakeError();
    EXPECT_EQ(out[1], two.get());
    EXPECT_EQ(parser.kwtuple, cached);  // made once
    // The positional-only slot is never matched by name.
    Ref empty(TalTuple_Pack(1, Ref(Str("")).get()));
    EXPECT_EQ(_TalArg_UnpackKeywords(stack, 1, nullptr, empty, &parser, 1, 3, 0, 0, buf), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: '' is an invalid keyword argument for g()");
    // Keywords from a dict use the same cache.
    Ref kwargs(TalDict_New());
    ASSERT_EQ(TalDict_SetItem(kwargs, built, two), 0);
    // Here the keywords come from the dict and kwnames is null, so the second stack entry is not
    // read as a keyword value.
    out = _TalArg_UnpackKeywords(stack, 1, kwargs, nullptr, &parser, 1, 3, 0, 0, buf);
    ASSERT_NE(out, nullptr) << TakeError();
    EXPECT_EQ(out[2], two.get());
    EXPECT_EQ(parser.kwtuple, cached);
}

// The numbers are the count given, the minimum and the maximum. Equal limits give "expected 2", a
// range gives "at most 3", and a null name switches to the wording for an unpacked tuple.
TEST(GeneratedParsers, CheckPositionalAndOtherChecks) {
    EXPECT_TRUE(_TalArg_CheckPositional("f", 2, 2, 2));
    EXPECT_FALSE(_TalArg_CheckPositional("my_int_sum", 1, 2, 2));
    EXPECT_EQ(TakeError(), "TypeError: my_int_sum expected 2 arguments, got 1");
    EXPECT_FALSE(_TalArg_CheckPositional("f", 4, 1, 3));
    EXPECT_EQ(TakeError(), "TypeError: f expected at most 3 arguments, got 4");
    EXPECT_FALSE(_TalArg_CheckPositional(nullptr, 0, 1, 1));
    EXPECT_EQ(TakeError(), "TypeError: unpacked tuple should have 1 element, but has 0");
    Ref kw(TalDict_New());
    TalDict_SetItemString(kw, "x", Tal_None);
    EXPECT_FALSE(_TalArg_NoKeywords("f", kw));
    EXPECT_EQ(TakeError(), "TypeError: f() takes no keyword arguments");
    _TalArg_BadArgument("f", "argument 'path'", "str", Tal_None);
    EXPECT_EQ(TakeError(), "TypeError: f() argument 'path' must be str, not None");
}

TEST(BuildValue, NestedFormats) {
    // The length cast matters because variadic arguments are not converted to the type the callee
    // reads. A length of 1 keeps only the first byte of "ab".
    Ref v(Tal_BuildValue("(i,s,[y#],{s:O})", 7, "t", "ab", (Tal_ssize_t)1, "k", Tal_None));
    ASSERT_TRUE(v) << TakeError();
    EXPECT_EQ(talvo_test::Repr(v), "(7, 't', [b'a'], {'k': None})");
    // One unit without parentheses gives the object itself and not a 1-tuple; an empty format
    // gives None.
    Ref single(Tal_BuildValue("i", 3));
    EXPECT_TRUE(TalLong_CheckExact(single.get()));
    Ref none(Tal_BuildValue(""));
    EXPECT_EQ(none.get(), Tal_None);
    EXPECT_EQ(Tal_BuildValue("(O)", (TalObject *)nullptr), nullptr);
    EXPECT_EQ(TakeError(), "SystemError: NULL object passed to Tal_BuildValue");
}

TEST(BuildValue, StolenReferencesAreReleasedOnFailure) {
    TalObject *owned = TalList_New(0);
    Tal_ssize_t before = Tal_REFCNT(owned);
    // This extra reference is the one N consumes. The count goes from 1 to 2 and must be back at 1
    // after the failure, leaving the test's own reference for the final DECREF.
    Tal_INCREF(owned);
    EXPECT_EQ(Tal_BuildValue("(NO)", owned, (TalObject *)nullptr), nullptr);
    TakeError();
    EXPECT_EQ(Tal_REFCNT(owned), before);
    Tal_DECREF(owned);
}

}  // namespace
