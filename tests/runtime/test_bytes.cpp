/* Tests of bytes: the native interface (creation, access, concatenation,
   resizing, repr, escape decoding, searching, C formatting), the type's
   methods and %-formatting, and the hex text routines. Built as the
   GoogleTest program runtime_test_bytes. */
#include "test_bytes_util.h"

using namespace bytes_test;

namespace {

// Pointer equality, not equal contents, is the point here: the empty object and the one for 'a'
// must be the same objects whichever constructor is used. Sharing them is possible because bytes
// do not change once they are in use.
TEST(BytesCreate, SingletonsAreSharedAndImmortal) {
    // With size 0 a null source gives the shared empty object, since there is nothing left for the
    // caller to fill in.
    Ref e1(TalBytes_FromStringAndSize(nullptr, 0));
    Ref e2(TalBytes_FromStringAndSize("", 0));
    EXPECT_EQ(e1.get(), e2.get());
    EXPECT_TRUE(_Tal_IsImmortal(e1));
    Ref a1(TalBytes_FromStringAndSize("a", 1));
    Ref a2(TalBytes_FromString("a"));
    EXPECT_EQ(a1.get(), a2.get());
    EXPECT_TRUE(_Tal_IsImmortal(a1));
    EXPECT_EQ(TalBytes_AS_STRING(a1)[1], '\0');
}

// A null source asks for a block that the caller fills afterwards. That is only allowed while the
// object is still private, which is why the test also checks that it is not one of the immortal
// shared objects.
TEST(BytesCreate, UninitialisedDataIsWritableAndTerminated) {
    Ref b(TalBytes_FromStringAndSize(nullptr, 5));
    ASSERT_TRUE(b);
    EXPECT_FALSE(_Tal_IsImmortal(b));
    EXPECT_EQ(TalBytes_GET_SIZE(b), 5);
    EXPECT_EQ(TalBytes_AS_STRING(b)[5], '\0');
    // Copies five bytes without a terminator; the zero at index 5 was already put there at
    // creation and must not be overwritten.
    memcpy(TalBytes_AS_STRING(b), "hello", 5);
    EXPECT_EQ(Repr(b), "b'hello'");
    /* One byte with no source is a fresh object, not the shared one. */
    Ref one(TalBytes_FromStringAndSize(nullptr, 1));
    // The caller is going to write into this byte. Returning a shared one-byte object would change
    // that value everywhere else it is used.
    EXPECT_FALSE(_Tal_IsImmortal(one));
}

TEST(BytesCreate, Errors) {
    EXPECT_EQ(TalBytes_FromStringAndSize("x", -1), nullptr);
    EXPECT_EQ(TakeError(), "SystemError: Negative size passed to TalBytes_FromStringAndSize");
    Ref n(TalLong_FromLong(3));
    EXPECT_EQ(TalBytes_Size(n), -1);
    EXPECT_EQ(TakeError(), "TypeError: expected bytes, int found");
    EXPECT_EQ(TalBytes_AsString(n), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: expected bytes, int found");

    // The size is given explicitly because strlen would stop after the 'a'.
    Ref nul = Bytes("a\0b", 3);
    char *p = nullptr;
    Tal_ssize_t len = 0;
    // With a length pointer the embedded zero is acceptable, since the caller learns the true size
    // of 3.
    EXPECT_EQ(TalBytes_AsStringAndSize(nul, &p, &len), 0);
    EXPECT_EQ(len, 3);
    // Without a length pointer the caller could only measure the text up to the first zero and
    // would see 1 byte instead of 3, so the call is refused.
    EXPECT_EQ(TalBytes_AsStringAndSize(nul, &p, nullptr), -1);
    EXPECT_EQ(TakeError(), "ValueError: embedded null byte");
}

// Covers the kinds of source in turn: list, iterator, buffer, the refused types and an existing
// bytes object. The list is reused, so its out-of-range item is added only after the successful
// conversions.
TEST(BytesCreate, FromObject) {
    Ref list(TalList_New(0));
    for (long v : {1, 2, 255}) {
        Ref item(TalLong_FromLong(v));
        TalList_Append(list, item);
    }
    EXPECT_EQ(Outcome(TalBytes_FromObject(list)), "b'\\x01\\x02\\xff'");
    Ref it(TalObject_GetIter(list));
    EXPECT_EQ(Outcome(TalBytes_FromObject(it)), "b'\\x01\\x02\\xff'");
    Ref big(TalLong_FromLong(256));
    TalList_Append(list, big);
    // Three valid items come before the 256, yet the whole conversion fails and no partial result
    // is returned.
    EXPECT_EQ(Outcome(TalBytes_FromObject(list)), "ValueError: bytes must be in range(0, 256)");

    Ref ba(TalByteArray_FromStringAndSize("ab", 2));
    EXPECT_EQ(Outcome(TalBytes_FromObject(ba)), "b'ab'");
    Ref str(TalUnicode_FromString("ab"));
    // A str is refused outright because it has no bytes without an encoding.
    EXPECT_EQ(Outcome(TalBytes_FromObject(str)), "TypeError: cannot convert 'str' object to bytes");
    Ref num(TalLong_FromLong(5));
    // This function does not take an integer as a count, although calling the bytes type with one
    // does, as the TypeCall test shows.
    EXPECT_EQ(Outcome(TalBytes_FromObject(num)), "TypeError: cannot convert 'int' object to bytes");
    Ref same = Bytes("xyz");
    Ref again(TalBytes_FromObject(same));
    // An exact bytes object comes back as itself with another reference, which is harmless because
    // bytes are immutable.
    EXPECT_EQ(again.get(), same.get());
}

// Calls the type as a script would. An integer gives that many zero bytes, a str must come with an
// encoding, and an encoding without a str is an error too.
TEST(BytesCreate, TypeCall) {
    struct Case {
        // The argument arrays belong to this table's initialisation and live as long as it does;
        // the list only refers to them.
        std::initializer_list<Arg> args;
        const char *expected;
    } cases[] = {
        {{}, "b''"},
        {{i(3)}, "b'\\x00\\x00\\x00'"},
        {{s("\xc3\xa9"), s("utf-8")}, "b'\\xc3\\xa9'"},
        {{s("x")}, "TypeError: string argument without an encoding"},
        {{y("x"), s("utf-8")}, "TypeError: encoding without a string argument"},
        {{i(-1)}, "ValueError: negative count"},
        {{Y("ab")}, "b'ab'"},
        {{L("a|b")}, "TypeError: 'bytes' object cannot be interpreted as an integer"},
    };
    for (const Case &c : cases) {
        Ref args = MakeTuple(c.args);
        EXPECT_EQ(Outcome(TalObject_Call((TalObject *)&TalBytes_Type, args, nullptr)), c.expected);
    }
}

/* A type whose instances convert themselves through __bytes__. */
TalObject *convertible_bytes(TalObject *, TalObject *) { return TalBytes_FromString("converted"); }

TEST(BytesCreate, DunderBytes) {
    // The tables are static, so they outlive the type and the object built from them. The method
    // and slot arrays each end with a zero entry, which marks where reading stops.
    static TalMethodDef methods[] = {
        {"__bytes__", convertible_bytes, METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    static TalType_Slot slots[] = {{Tal_tp_methods, methods}, {0, nullptr}};
    // The instance size is that of a bare object, so instances carry no data of their own.
    static TalType_Spec spec = {"test.Convertible", (int)sizeof(TalObject), 0, Tal_TPFLAGS_DEFAULT, slots};
    Ref type(TalType_FromSpec(&spec));
    ASSERT_TRUE(type) << TakeError();
    Ref obj(TalObject_CallNoArgs(type));
    ASSERT_TRUE(obj) << TakeError();
    // The type defines no buffer and no iteration, so the text can only have come from the
    // __bytes__ method.
    EXPECT_EQ(Outcome(TalObject_CallOneArg((TalObject *)&TalBytes_Type, obj)), "b'converted'");
}

// Concat replaces the pointer it is given, so a is a raw pointer and not a Ref; a Ref would go on
// holding the old object. The variable owns whatever object it currently points to.
TEST(BytesApi, ConcatGrowsPrivateObjectsAndCopiesShared) {
    TalObject *a = TalBytes_FromStringAndSize("ab", 2);
    Ref cd = Bytes("cd");
    TalBytes_Concat(&a, cd);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Str(a), "abcd");

    // The second reference makes the object shared. Growing it in place would now change what keep
    // sees, so the next Concat has to build a new object.
    Ref keep(Tal_NewRef(a));
    TalBytes_Concat(&a, cd);
    EXPECT_NE(a, keep.get());
    EXPECT_EQ(Str(keep), "abcd");
    EXPECT_EQ(Str(a), "abcdcd");

    // This variant also consumes the reference to its second argument, which is why the new object
    // is passed directly and not wrapped in a Ref.
    TalBytes_ConcatAndDel(&a, TalBytes_FromString("!"));
    EXPECT_EQ(Str(a), "abcdcd!");

    Ref num(TalLong_FromLong(1));
    TalBytes_Concat(&a, num);
    // On failure the old object is given up and the variable is set to nullptr, so nothing is left
    // to release at the end of the test.
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(TakeError(), "TypeError: can't concat int to bytes");
}

// Takes one variable through shrinking, the shared empty object, growing again and a shared
// object. _TalBytes_Resize may replace the object, so the pointer must be read again after each
// call.
TEST(BytesApi, Resize) {
    TalObject *b = TalBytes_FromStringAndSize("hello world", 11);
    ASSERT_EQ(_TalBytes_Resize(&b, 5), 0);
    EXPECT_EQ(Str(b), "hello");
    // After shrinking, the terminator has to be written at the new end; index 5 held the space of
    // the original text.
    EXPECT_EQ(TalBytes_AS_STRING(b)[5], '\0');
    ASSERT_EQ(_TalBytes_Resize(&b, 0), 0);
    // Size 0 switches to the shared empty object instead of keeping a private one of no length.
    EXPECT_TRUE(_Tal_IsImmortal(b));
    ASSERT_EQ(_TalBytes_Resize(&b, 3), 0); /* from the shared empty object */
    EXPECT_EQ(TalBytes_GET_SIZE(b), 3);

    Ref keep(Tal_NewRef(b));
    // b and keep are still the same object here, so this write is visible through both. The resize
    // after it must leave keep with all three bytes and give b a copy of the first two.
    memcpy(TalBytes_AS_STRING(b), "xyz", 3);
    ASSERT_EQ(_TalBytes_Resize(&b, 2), 0); /* shared: a new object */
    EXPECT_EQ(Str(keep), "xyz");
    EXPECT_EQ(Str(b), "xy");
    // b is a raw pointer to a new object and needs an explicit release; keep releases its own
    // reference.
    Tal_DECREF(b);

    TalObject *ba = TalByteArray_FromStringAndSize("ab", 2);
    EXPECT_EQ(_TalBytes_Resize(&ba, 1), -1);
    // A wrong type also clears the variable, so there is no reference left to release here.
    EXPECT_EQ(ba, nullptr);
    EXPECT_EQ(TakeError().rfind("SystemError", 0), 0u);
}

// With smartquotes set, double quotes are chosen only if the data has a single quote and no double
// one. With both present, or with smartquotes off, single quotes are used and the inner ones are
// escaped.
TEST(BytesApi, Repr) {
    struct Case {
        const char *data;
        int smartquotes;
        const char *expected;
    } cases[] = {
        {"it's", 1, "b\"it's\""},
        {"it's", 0, "b'it\\'s'"},
        {"a\"b'c", 1, "b'a\"b\\'c'"},
        {"\t\n\r\x7f\\", 1, "b'\\t\\n\\r\\x7f\\\\'"},
        {"", 1, "b''"},
    };
    for (const Case &c : cases) {
        Ref b = Bytes(c.data);
        EXPECT_EQ(talvo_test::Text(Ref(TalBytes_Repr(b, c.smartquotes))), c.expected) << c.data;
    }
    // Checked outside the table, whose rows are C strings and cannot hold a zero byte.
    Ref zero = Bytes("\0", 1);
    EXPECT_EQ(Repr(zero), "b'\\x00'");
}

// The sources contain literal backslashes. In the second row \x41 and octal \101 are both 65, 'A',
// and \7 is byte 7. An unknown escape such as \q keeps its backslash, and a backslash before a
// newline removes both.
TEST(BytesApi, DecodeEscape) {
    struct Case {
        const char *source;
        // A null value is strict: a bad \x escape raises, and the position reported is that of its
        // backslash, 2 for 'ab\x4'. With replace or ignore only the broken '\x4' is substituted or
        // dropped, and the 'z' after it survives.
        const char *errors;
        const char *expected;
    } cases[] = {
        {"a\\nb\\t\\\\", nullptr, "b'a\\nb\\t\\\\'"},
        {"\\x41\\101\\7", nullptr, "b'AA\\x07'"},
        {"line\\\ncont", nullptr, "b'linecont'"},
        {"\\q", nullptr, "b'\\\\q'"},
        {"ab\\x4", nullptr, "ValueError: invalid \\x escape at position 2"},
        {"\\x4z", "replace", "b'?z'"},
        {"\\x4z", "ignore", "b'z'"},
        {"\\x4z", "bogus", "ValueError: decoding error; unknown error handling code: bogus"},
        {"abc\\", nullptr, "ValueError: Trailing \\ in string"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Outcome(TalBytes_DecodeEscape(c.source, (Tal_ssize_t)strlen(c.source), c.errors, 0, nullptr)),
                  c.expected)
            << c.source;
    }
}

// The offset is added to a position that was found, but not to the -1 for a miss. For 'Talvo' with
// an empty needle and offset 3, the forward search gives 0 + 3 = 3 and the reverse search 5 + 3 =
// 8.
TEST(BytesApi, FindReverseFindAndRepeat) {
    struct Case {
        const char *haystack, *needle;
        Tal_ssize_t offset, expected, expected_reverse;
    } cases[] = {
        {"", "", 0, 0, 0},         {"Talvo", "", 0, 0, 5},    {"Talvo", "", 3, 3, 8},
        {"Talvo", "alv", 0, 1, 1}, {"alvo", "alv", 1, 1, 1},  {"lvo", "alv", 2, -1, -1},
        {"Talvo", "lvo", 0, 2, 2}, {"abcabc", "bc", 0, 1, 4}, {"ab", "abc", 0, -1, -1},
    };
    for (const Case &c : cases) {
        /* Exact-length copies, so that reading past either end is caught. */
        std::string h(c.haystack), n(c.needle);
        // The additional byte keeps the request above zero for empty strings. It is not written,
        // so no terminator is placed after the text and the searches have to rely on the lengths.
        char *hb = (char *)malloc(h.size() + 1), *nb = (char *)malloc(n.size() + 1);
        memcpy(hb, h.data(), h.size());
        memcpy(nb, n.data(), n.size());
        EXPECT_EQ(_TalBytes_Find(hb, (Tal_ssize_t)h.size(), nb, (Tal_ssize_t)n.size(), c.offset), c.expected)
            << c.haystack << " / " << c.needle;
        EXPECT_EQ(_TalBytes_ReverseFind(hb, (Tal_ssize_t)h.size(), nb, (Tal_ssize_t)n.size(), c.offset),
                  c.expected_reverse)
            << c.haystack << " / " << c.needle;
        free(hb);
        free(nb);
    }
    char dest[8] = {};
    // The length is that of the destination and need not be a multiple of the source: 7 bytes are
    // two full copies of 'abc' and one 'a'.
    _TalBytes_Repeat(dest, 7, "abc", 3);
    EXPECT_EQ(std::string(dest, 7), "abcabca");
    _TalBytes_Repeat(dest, 4, "z", 1);
    EXPECT_EQ(std::string(dest, 4), "zzzz");
}

TEST(BytesApi, FromFormat) {
    // These are variadic arguments, so the compiler does not convert them to what the format
    // expects. The long suffix and the Tal_ssize_t cast must match %ld and %zd.
    EXPECT_EQ(Outcome(TalBytes_FromFormat("%d|%ld|%zd|%u|%x|%c|%%", -5, 7L, (Tal_ssize_t)-9, 3u, 255u, 'A')),
              "b'-5|7|-9|3|ff|A|%'");
    EXPECT_EQ(Outcome(TalBytes_FromFormat("[%.3s][%s]", "abcdef", "xy")), "b'[abc][xy]'");
    // An unknown conversion ends the formatting and the rest of the format is copied as it stands,
    // so the later %d stays as text although an argument is there.
    EXPECT_EQ(Outcome(TalBytes_FromFormat("a%yb %d", 1)), "b'a%yb %d'");
    EXPECT_EQ(Outcome(TalBytes_FromFormat("%c", 300)),
              "OverflowError: TalBytes_FromFormatV(): %c format expects an integer in range [0; 255]");
    std::string long_piece(2000, 'q');
    Ref big(TalBytes_FromFormat("<%s>", long_piece.c_str()));
    ASSERT_TRUE(big);
    // 2000 bytes of text and two brackets make 2002. The result is much longer than the format, so
    // its size cannot be judged from the format alone.
    EXPECT_EQ(TalBytes_GET_SIZE(big), 2002);
}

TEST(BytesType, SequenceProtocol) {
    Ref b = Bytes("abc");
    // A single index gives an integer, here 98 for 'b', while a slice gives bytes.
    EXPECT_EQ(Outcome(TalSequence_GetItem(b, 1)), "98");
    EXPECT_EQ(Outcome(TalSequence_GetItem(b, 3)), "IndexError: index out of range");
    Ref rev(TalSlice_New(Tal_None, Tal_None, Ref(TalLong_FromLong(-1))));
    EXPECT_EQ(Outcome(TalObject_GetItem(b, rev)), "b'cba'");
    Ref skip(TalSlice_New(Tal_None, Tal_None, Ref(TalLong_FromLong(2))));
    EXPECT_EQ(Outcome(TalObject_GetItem(b, skip)), "b'ac'");
    EXPECT_EQ(Outcome(TalObject_GetItem(b, Ref(TalUnicode_FromString("x")))),
              "TypeError: byte indices must be integers or slices, not str");
    EXPECT_EQ(TalSequence_Contains(b, Ref(TalLong_FromLong(98))), 1);
    EXPECT_EQ(TalSequence_Contains(b, Ref(Bytes("bc"))), 1);
    // Both bytes occur in 'abc' but not next to each other in this order; a bytes operand is
    // searched as a whole run.
    EXPECT_EQ(TalSequence_Contains(b, Ref(Bytes("ca"))), 0);
    // -1 stands for an error, not for absence: 300 cannot be a byte, so the question itself is
    // rejected.
    EXPECT_EQ(TalSequence_Contains(b, Ref(TalLong_FromLong(300))), -1);
    EXPECT_EQ(TakeError(), "ValueError: byte must be in range(0, 256)");
    // The left operand decides the type, so bytes plus bytearray stays bytes.
    EXPECT_EQ(Outcome(TalSequence_Concat(b, Ref(TalByteArray_FromStringAndSize("d", 1)))), "b'abcd'");
    EXPECT_EQ(Outcome(TalSequence_Repeat(b, 2)), "b'abcabc'");
    // A negative count is treated as zero and not as an error.
    EXPECT_EQ(Outcome(TalSequence_Repeat(b, -1)), "b''");
    EXPECT_EQ(Outcome(TalSequence_List(b)), "[97, 98, 99]");
}

TEST(BytesType, ComparisonAndHash) {
    Ref ab = Bytes("ab"), abc = Bytes("abc"), abc2 = Bytes("abc");
    // 'ab' is a prefix of 'abc', and with equal leading bytes the shorter one sorts first.
    EXPECT_EQ(TalObject_RichCompareBool(ab, abc, Tal_LT), 1);
    EXPECT_EQ(TalObject_RichCompareBool(abc, abc2, Tal_EQ), 1);
    EXPECT_EQ(TalObject_RichCompareBool(abc, ab, Tal_GE), 1);
    Ref str(TalUnicode_FromString("abc"));
    // Equal hashes, checked below, do not make the two equal: bytes and str with the same text
    // still compare as different.
    EXPECT_EQ(TalObject_RichCompareBool(abc, str, Tal_EQ), 0);
    /* bytes and str share the hash function over the same data */
    EXPECT_EQ(TalObject_Hash(abc), TalObject_Hash(str));
    EXPECT_EQ(TalObject_Hash(abc), _Tal_HashBytes("abc", 3));
}

// One method call on a bytes object built from self. The expected text is either the repr of the
// result or the exception as type and message, so successes and failures fit in the same table.
struct MethodCase {
    const char *self;
    const char *method;
    std::initializer_list<Arg> args;
    const char *expected;
};

// Some rows fix edge positions. An empty needle is found at 5 in 'hello', the end, but not at 6,
// and is counted 4 + 1 = 5 times in 'aaaa'. Centring 'ab' in 5 leaves three fill bytes, two of
// them on the left. In expandtabs a newline restarts the column: the first tab, after 'a', adds 3
// spaces and the second, at column 0, adds 4. zfill puts its zeros after the sign.
const MethodCase bytes_method_cases[] = {
    {"a,b,,c", "split", {y(",")}, "[b'a', b'b', b'', b'c']"},
    {"  a b  c ", "split", {none(), i(1)}, "[b'a', b'b  c ']"},
    {"  a b  c ", "split", {}, "[b'a', b'b', b'c']"},
    {"a,b,c", "rsplit", {y(","), i(1)}, "[b'a,b', b'c']"},
    {" a b c ", "rsplit", {none(), i(1)}, "[b' a b', b'c']"},
    {"abc", "split", {y("")}, "ValueError: empty separator"},
    {"a\nb\r\nc\rd", "splitlines", {}, "[b'a', b'b', b'c', b'd']"},
    {"a\nb\r\n", "splitlines", {i(1)}, "[b'a\\n', b'b\\r\\n']"},
    {"a=b=c", "partition", {y("=")}, "(b'a', b'=', b'b=c')"},
    {"a=b=c", "rpartition", {y("=")}, "(b'a=b', b'=', b'c')"},
    {"abc", "partition", {y("=")}, "(b'abc', b'', b'')"},
    {"abc", "rpartition", {y("=")}, "(b'', b'', b'abc')"},
    {"hello", "find", {y("l")}, "2"},
    {"hello", "find", {i(108)}, "2"},
    {"hello", "rfind", {y("l")}, "3"},
    {"hello", "find", {y("l"), i(-2)}, "3"},
    {"hello", "find", {y("l"), none(), i(2)}, "-1"},
    {"hello", "find", {y(""), i(5)}, "5"},
    {"hello", "find", {y(""), i(6)}, "-1"},
    {"hello", "index", {y("z")}, "ValueError: subsection not found"},
    {"hello", "rindex", {y("h")}, "0"},
    {"hello", "find", {i(256)}, "ValueError: byte must be in range(0, 256)"},
    {"hello", "find", {s("l")}, "TypeError: argument should be integer or bytes-like object, not 'str'"},
    {"aaaa", "count", {y("aa")}, "2"},
    {"aaaa", "count", {y("")}, "5"},
    {"aaaa", "count", {i(97), i(1)}, "3"},
    {"hello", "startswith", {T("x|he")}, "True"},
    {"hello", "endswith", {y("lo"), i(0), i(4)}, "False"},
    {"hello", "endswith", {y("ll"), i(0), i(4)}, "True"},
    {"hello",
     "startswith",
     {s("he")},
     "TypeError: startswith first arg must be bytes or a tuple of bytes, not str"},
    {"aaa", "replace", {y("a"), y("bb"), i(2)}, "b'bbbba'"},
    {"abc", "replace", {y(""), y("-")}, "b'-a-b-c-'"},
    {"abc", "replace", {y(""), y("-"), i(2)}, "b'-a-bc'"},
    {"abcabc", "replace", {y("bc"), y("")}, "b'aa'"},
    {"  x  ", "strip", {}, "b'x'"},
    {"xxhixx", "strip", {y("x")}, "b'hi'"},
    {"xxhixx", "lstrip", {y("x")}, "b'hixx'"},
    {"xxhixx", "rstrip", {none()}, "b'xxhixx'"},
    {"ab", "center", {i(5), y("*")}, "b'**ab*'"},
    {"ab", "ljust", {i(4)}, "b'ab  '"},
    {"ab", "rjust", {i(4), Y("0")}, "b'00ab'"},
    {"ab",
     "center",
     {i(5), y("**")},
     "TypeError: center() argument 2 must be a byte string of length 1, not bytes"},
    {"-42", "zfill", {i(5)}, "b'-0042'"},
    {"+4", "zfill", {i(1)}, "b'+4'"},
    {"a\tb\n\tc", "expandtabs", {i(4)}, "b'a   b\\n    c'"},
    {"a\tb", "expandtabs", {i(0)}, "b'ab'"},
    {"abc", "translate", {none(), y("b")}, "b'ac'"},
    {"abc", "translate", {y("short")}, "ValueError: translation table must be 256 characters long"},
    {"hello wORLD", "title", {}, "b'Hello World'"},
    {"hello wORLD", "capitalize", {}, "b'Hello world'"},
    {"hello wORLD", "swapcase", {}, "b'HELLO World'"},
    {"MiXeD1", "upper", {}, "b'MIXED1'"},
    {"MiXeD1", "lower", {}, "b'mixed1'"},
    {"abc1", "isalnum", {}, "True"},
    {"", "isalpha", {}, "False"},
    {"", "isascii", {}, "True"},
    {"\x80", "isascii", {}, "False"},
    {"Hello World", "istitle", {}, "True"},
    {"Hello world", "istitle", {}, "False"},
    {"ABC1", "isupper", {}, "True"},
    {"aBc", "islower", {}, "False"},
    {" \t\n\x0b", "isspace", {}, "True"},
    {"123", "isdigit", {}, "True"},
    {"\xb9\x01\xef", "hex", {}, "'b901ef'"},
    {"\xb9\x01\xef", "hex", {s(":")}, "'b9:01:ef'"},
    {"\xb9\x01\xef", "hex", {s("_"), i(2)}, "'b9_01ef'"},
    {"\xb9\x01\xef", "hex", {y("_"), i(-2)}, "'b901_ef'"},
    {"\xb9\x01\xef", "hex", {s("::")}, "ValueError: sep must be length 1."},
    {"\xb9\x01\xef", "hex", {s("\xc3\xa9")}, "ValueError: sep must be ASCII."},
    {"caf\xc3\xa9", "decode", {}, "'caf\xc3\xa9'"},
    {"caf\xc3\xa9", "decode", {s("latin-1")}, "'caf\xc3\x83\xc2\xa9'"},
    {"abc", "decode", {i(1)}, "TypeError: decode() argument 'encoding' must be str, not int"},
    {"prefix-body", "removeprefix", {y("prefix-")}, "b'body'"},
    {"body.txt", "removesuffix", {y(".md")}, "b'body.txt'"},
    {",", "join", {L("a|b|c")}, "b'a,b,c'"},
    {",", "join", {T("")}, "b''"},
};

TEST(BytesMethods, Table) {
    for (const MethodCase &c : bytes_method_cases) {
        Ref self = Bytes(c.self);
        // The receiver and method name are printed on failure because several rows use the same
        // method.
        EXPECT_EQ(CallOutcome(self, c.method, c.args), c.expected) << "b'" << c.self << "'." << c.method;
    }
}

// Covers what the table cannot express: keyword arguments, and methods called on the type instead
// of an instance.
TEST(BytesMethods, KeywordsAndClassMethods) {
    Ref self = Bytes("a b c");
    Ref kwargs(TalDict_New());
    TalDict_SetItemString(kwargs, "maxsplit", Ref(TalLong_FromLong(1)));
    // The positional tuple is empty, so maxsplit and the hex options can only arrive through the
    // dictionaries.
    Ref noargs(TalTuple_New(0));
    EXPECT_EQ(Outcome(CallMethod(self, "split", noargs, kwargs)), "[b'a', b'b c']");

    Ref hexkw(TalDict_New());
    TalDict_SetItemString(hexkw, "sep", Ref(TalUnicode_FromString("-")));
    TalDict_SetItemString(hexkw, "bytes_per_sep", Ref(TalLong_FromLong(2)));
    // The five bytes are 61 20 62 20 63. Groups of two are counted from the right, so the single
    // byte left over comes first.
    EXPECT_EQ(Outcome(CallMethod(self, "hex", noargs, hexkw)), "'61-2062-2063'");

    TalObject *type = (TalObject *)&TalBytes_Type;
    // Spaces between digit pairs and around them are skipped. The error position for '0g' below
    // counts from 0 and points at the 'g'.
    EXPECT_EQ(CallOutcome(type, "fromhex", {s("b9 01ef")}), "b'\\xb9\\x01\\xef'");
    EXPECT_EQ(CallOutcome(type, "fromhex", {y(" 0a ")}), "b'\\n'");
    EXPECT_EQ(CallOutcome(type, "fromhex", {s("0g")}),
              "ValueError: non-hexadecimal number found in fromhex() arg at position 1");
    EXPECT_EQ(CallOutcome(type, "fromhex", {s("abc")}),
              "ValueError: fromhex() arg must contain an even number of hexadecimal digits");
    EXPECT_EQ(CallOutcome(type, "maketrans", {y("ab"), y("c")}),
              "ValueError: maketrans arguments must have same length");
    // Called on the type, since a table does not depend on an instance. Bytes not listed map to
    // themselves, so 'a' and 'b' become 'x' and 'y' while 'c' stays.
    Ref table(CallMethod(type, "maketrans", MakeTuple({y("ab"), y("xy")})));
    ASSERT_TRUE(table);
    Ref translated(CallMethod(Bytes("abc"), "translate", Ref(TalTuple_Pack(1, table.get()))));
    EXPECT_EQ(Repr(translated), "b'xyc'");
    EXPECT_EQ(CallOutcome(self, "__getnewargs__", {}), "(b'a b c',)");
}

TEST(BytesFormat, PercentOperator) {
    struct Case {
        const char *format;
        std::initializer_list<Arg> args;
        const char *expected;
    } cases[] = {
        {"%s|%b", {y("x"), Y("y")}, "b'x|y'"},
        {"%5d|%-5d|%05d", {i(42), i(42), i(-42)}, "b'   42|42   |-0042'"},
        {"%x %X %#x %#o %o", {i(255), i(255), i(255), i(8), i(8)}, "b'ff FF 0xff 0o10 10'"},
        {"%#08x|%+d|% d", {i(255), i(3), i(3)}, "b'0x0000ff|+3| 3'"},
        {"%+.2f %e %g", {f(3.14159), f(1000.0), f(0.5)}, "b'+3.14 1.000000e+03 0.5'"},
        {"%c%c", {i(65), y("B")}, "b'AB'"},
        {"%r %a", {s("\xc3\xa9"), y("x")}, "b\"'\\\\xe9' b'x'\""},
        {"%*d|%.3s|%%", {i(4), i(3), y("abcdef")}, "b'   3|abc|%'"},
        {"%d", {f(2.9)}, "b'2'"},
        {"%d", {s("s")}, "TypeError: %d format: a real number is required, not str"},
        {"%x", {f(1.0)}, "TypeError: %x format: an integer is required, not float"},
        {"%s %s", {y("a")}, "TypeError: not enough arguments for format string"},
        {"%s", {y("a"), y("b")}, "TypeError: not all arguments converted during bytes formatting"},
        {"%y", {i(1)}, "ValueError: unsupported format character 'y' (0x79) at index 1"},
        {"%s",
         {s("str")},
         "TypeError: %b requires a bytes-like object, or an object that implements __bytes__, not 'str'"},
        {"%c", {i(256)}, "OverflowError: %c arg not in range(256)"},
        {"%c", {y("ab")}, "TypeError: %c requires an integer in range(256) or a single byte"},
        {"abc%", {}, "ValueError: incomplete format"},
        {"%f", {s("x")}, "TypeError: float argument required, not str"},
    };
    for (const Case &c : cases) {
        Ref format = Bytes(c.format);
        // The arguments form a tuple in every row, even a single one, so both too few and too many
        // can be detected.
        Ref args = MakeTuple(c.args);
        EXPECT_EQ(Outcome(TalNumber_Remainder(format, args)), c.expected) << c.format;
    }
    /* A single non-tuple argument, and a mapping with bytes keys. */
    EXPECT_EQ(Outcome(TalNumber_Remainder(Bytes("<%s>"), Bytes("one"))), "b'<one>'");
    // The format is bytes, so the keys are looked up as bytes as well. %(b)03d pads the 3 to
    // '003'.
    Ref mapping(TalDict_New());
    TalDict_SetItem(mapping, Bytes("a"), Bytes("x"));
    TalDict_SetItem(mapping, Bytes("b"), Ref(TalLong_FromLong(3)));
    EXPECT_EQ(Outcome(TalNumber_Remainder(Bytes("%(a)s-%(b)03d"), mapping)), "b'x-003'");
    EXPECT_EQ(Outcome(TalNumber_Remainder(Bytes("%(a"), mapping)), "ValueError: incomplete format key");
    // An empty tuple is an argument list and not a mapping, so a named key cannot be looked up in
    // it.
    EXPECT_EQ(Outcome(TalNumber_Remainder(Bytes("%(a)s"), Ref(TalTuple_New(0)))),
              "TypeError: format requires a mapping");
}

// The sign of the group size chooses the end from which groups are counted. For five bytes, 2
// counts from the right and leaves the odd byte in front, '01:0203:0405'; -2 counts from the left
// and leaves it at the end, '0102:0304:05'. A size of 0, or one at least as long as the data,
// gives no separator.
TEST(StrHex, Separators) {
    struct Case {
        const char *data;
        const char *sep; /* NULL: no separator */
        int group;
        const char *expected;
    } cases[] = {
        {"\x01\x02\x03\x04\x05", nullptr, 0, "0102030405"},
        {"\x01\x02\x03\x04\x05", ":", 1, "01:02:03:04:05"},
        {"\x01\x02\x03\x04\x05", ":", 2, "01:0203:0405"},
        {"\x01\x02\x03\x04\x05", ":", -2, "0102:0304:05"},
        {"\x01\x02\x03\x04\x05", ":", 5, "0102030405"},
        {"\x01\x02\x03\x04\x05", ":", 9, "0102030405"},
        {"\x01\x02\x03\x04\x05", ":", 0, "0102030405"},
        {"", ":", 1, ""},
        {"\xff", ":", 1, "ff"},
    };
    for (const Case &c : cases) {
        Ref sep(c.sep != nullptr ? TalUnicode_FromString(c.sep) : nullptr);
        // strlen is enough because no row contains a zero byte.
        Tal_ssize_t n = (Tal_ssize_t)strlen(c.data);
        Ref text(_Tal_strhex_with_sep(c.data, n, sep.get(), c.group));
        EXPECT_EQ(talvo_test::Text(text), c.expected);
        // The str and bytes variants are run on the same input and must give the same characters.
        Ref bytes(_Tal_strhex_bytes_with_sep(c.data, n, sep.get(), c.group));
        ASSERT_TRUE(bytes);
        EXPECT_EQ(Str(bytes), c.expected);
    }
    EXPECT_EQ(Str(Ref(_Tal_strhex_bytes("\xab", 1))), "ab");
    // Each byte takes exactly two digits, so the leading zero of 0x0f is kept.
    EXPECT_EQ(talvo_test::Text(Ref(_Tal_strhex("\x0f", 1))), "0f");
    EXPECT_EQ(Outcome(_Tal_strhex_with_sep("a", 1, Ref(TalLong_FromLong(1)), 1)),
              "TypeError: sep must be str or bytes.");
    EXPECT_STREQ(Tal_hexdigits, "0123456789abcdef");
}

TEST(BytesIter, WalksAndReduces) {
    Ref b = Bytes("ab");
    Ref it(TalObject_GetIter(b));
    ASSERT_TRUE(it);
    // The hint is the number of items still to come, not the size of the object: it is 2 here and
    // 0 after the walk.
    EXPECT_EQ(CallOutcome(it, "__length_hint__", {}), "2");
    EXPECT_EQ(Outcome(TalIter_Next(it)), "97");
    EXPECT_EQ(Outcome(TalIter_Next(it)), "98");
    EXPECT_EQ(TalIter_Next(it), nullptr);
    EXPECT_EQ(TakeError(), "");
    // An exhausted iterator can still be asked for its hint and answers 0 instead of raising.
    EXPECT_EQ(CallOutcome(it, "__length_hint__", {}), "0");
}

}  // namespace
