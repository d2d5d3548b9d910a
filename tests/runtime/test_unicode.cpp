/* Tests of the str object: kinds chosen by content, creation, character
   access and conversions, interning, comparison, hashing, the text writer
   and character properties. */
#include "test_unicode_helpers.h"

#include <vector>

using namespace talvo_test;

namespace {

// One row of the storage table. `kind` is the bytes used per character (1, 2 or 4) and `length`
// counts code points, not UTF-8 bytes: the five bytes of "caf\xc3\xa9" make a length of 4.
struct KindCase {
    const char *utf8;
    int kind;
    bool ascii;
    Tal_ssize_t length;
};

TEST(UnicodeKinds, ChosenByContent) {
    // Some literals are split in two because a hex escape takes in every hex digit that follows:
    // "\xac1" would be read as one escape. The widest character sets the kind for the whole text,
    // so one emoji after an 'a' gives kind 4.
    const KindCase cases[] = {
        {"abc", 1, true, 3},
        {"caf\xc3\xa9", 1, false, 4}, /* é */
        {"\xe2\x82\xac"
         "1",
         2, false, 2},                      /* € */
        {"a\xf0\x9f\x98\x80", 4, false, 2}, /* U+1F600 */
        {"", 1, true, 0},
    };
    for (const KindCase &c : cases) {
        Ref s = U8(c.utf8);
        ASSERT_TRUE(s) << c.utf8 << ": " << TakeError();
        EXPECT_EQ(TalUnicode_KIND(s.get()), c.kind) << c.utf8;
        EXPECT_EQ(TalUnicode_IS_ASCII(s.get()) != 0, c.ascii) << c.utf8;
        EXPECT_EQ(TalUnicode_GET_LENGTH(s.get()), c.length) << c.utf8;
        // Index `length` is one past the text. The raw read macro may look there because the
        // storage keeps a zero after the last character.
        EXPECT_EQ(TalUnicode_READ_CHAR(s.get(), c.length), 0u) << "terminating zero of " << c.utf8;
        EXPECT_EQ(Text(s), c.utf8);
    }
}

TEST(UnicodeKinds, FromKindAndDataNarrows) {
    const Tal_UCS4 wide_ascii[] = {'a', 'b'};
    const Tal_UCS4 wide_latin[] = {'a', 0xE9};
    const Tal_UCS2 mid_bmp[] = {0x20AC, 'x'};
    // The width of the source buffer does not decide the storage. The content is scanned first, so
    // two four-byte units holding 'a' and 'b' end up as one-byte ASCII, while 0xE9 keeps one byte
    // per character but loses the ASCII flag.
    Ref a(TalUnicode_FromKindAndData(4, wide_ascii, 2));
    Ref b(TalUnicode_FromKindAndData(4, wide_latin, 2));
    Ref c(TalUnicode_FromKindAndData(2, mid_bmp, 2));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(TalUnicode_KIND(a.get()), 1);
    EXPECT_TRUE(TalUnicode_IS_ASCII(a.get()));
    EXPECT_EQ(TalUnicode_KIND(b.get()), 1);
    EXPECT_FALSE(TalUnicode_IS_ASCII(b.get()));
    EXPECT_EQ(TalUnicode_KIND(c.get()), 2);
    Ref ab = U8("ab");
    // Comparison and hashing must not depend on how a str was made. Narrowing on creation gives
    // the same text the same storage here.
    EXPECT_EQ(TalUnicode_Compare(a, ab), 0);
    EXPECT_EQ(_TalUnicode_Hash(a), _TalUnicode_Hash(ab));
}

TEST(UnicodeKinds, CreationErrors) {
    // The largest code point is 0x10FFFF, so this is the first value out of range. Each failing
    // call below leaves an error pending, and TakeError must collect it before the next call is
    // tried.
    const Tal_UCS4 too_big[] = {0x110000};
    EXPECT_EQ(TalUnicode_FromKindAndData(3, "abc", 1), nullptr);
    EXPECT_EQ(TakeError(), "SystemError: invalid kind");
    EXPECT_EQ(TalUnicode_FromKindAndData(1, "abc", -1), nullptr);
    EXPECT_EQ(TakeError(), "ValueError: size must be positive");
    EXPECT_EQ(TalUnicode_FromKindAndData(4, too_big, 1), nullptr);
    EXPECT_EQ(TakeError(), "SystemError: invalid maximum character passed to TalUnicode_New");
    EXPECT_EQ(TalUnicode_New(-1, 'a'), nullptr);
    EXPECT_EQ(TakeError(), "SystemError: Negative size passed to TalUnicode_New");
    EXPECT_EQ(TalUnicode_FromOrdinal(0x110000), nullptr);
    EXPECT_EQ(TakeError(), "ValueError: chr() arg not in range(0x110000)");
    EXPECT_EQ(TalUnicode_FromOrdinal(-1), nullptr);
    EXPECT_EQ(TakeError(), "ValueError: chr() arg not in range(0x110000)");
    // The 'a' at position 0 decodes, and 0xff can never begin a UTF-8 sequence, so the message
    // names position 1.
    EXPECT_EQ(TalUnicode_FromString("a\xff"), nullptr);
    EXPECT_EQ(TakeError(),
              "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 1: invalid start byte");
}

TEST(UnicodeKinds, SingletonsAreShared) {
    Ref a(TalUnicode_FromOrdinal('A'));
    Ref b = U8("A");
    Ref e1 = U8("");
    // A zero length wins over the maximum character: even with 0x10FFFF requested, the result is
    // the shared empty str and not a new four-byte one.
    Ref e2(TalUnicode_New(0, 0x10FFFF));
    Ref latin(TalUnicode_FromOrdinal(0xE9));
    Ref latin2 = U8("\xc3\xa9");
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(e1.get(), e2.get());
    EXPECT_EQ(latin.get(), latin2.get());
    EXPECT_TRUE(_Tal_IsImmortal(a.get()));
    EXPECT_EQ(Text(latin), "\xc3\xa9");
    /* the cached UTF-8 form of a non-ASCII singleton */
    Tal_ssize_t size = 0;
    EXPECT_STREQ(TalUnicode_AsUTF8AndSize(latin, &size), "\xc3\xa9");
    // The size is in UTF-8 bytes, so this one-character str reports 2.
    EXPECT_EQ(size, 2);
}

TEST(UnicodeWide, WideCharactersRoundTrip) {
    const wchar_t w[] = {0x10ABCD, 0};
    Ref a(TalUnicode_FromWideChar(w, 1));
    Ref b = U8("\xf4\x8a\xaf\x8d");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(TalUnicode_Compare(a, b), 0);
    const wchar_t bad[] = {0x110000, 0};
    EXPECT_EQ(TalUnicode_FromWideChar(bad, 1), nullptr);
    EXPECT_EQ(TakeError(), "ValueError: character U+110000 is not in range [U+0000; U+10ffff]");

    Ref abc = U8("abc");
    wchar_t buf[10];
    wmemset(buf, L'#', 10);
    // With no buffer the call returns the room needed including the terminator, 3 + 1 = 4. With a
    // buffer it returns the characters copied without the terminator, hence 3 on the next line.
    EXPECT_EQ(TalUnicode_AsWideChar(abc, nullptr, 0), 4);
    EXPECT_EQ(TalUnicode_AsWideChar(abc, buf, 10), 3);
    EXPECT_EQ(buf[3], 0);
    wmemset(buf, L'#', 10);
    // The buffer is filled exactly, so no terminator is written. The '#' filler still standing at
    // index 2 shows that nothing went past the given size.
    EXPECT_EQ(TalUnicode_AsWideChar(abc, buf, 2), 2);
    EXPECT_EQ(buf[1], L'b');
    EXPECT_EQ(buf[2], L'#');

    Tal_ssize_t size = -5;
    wchar_t *ws = TalUnicode_AsWideCharString(abc, &size);
    ASSERT_NE(ws, nullptr);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(wcscmp(ws, L"abc"), 0);
    // The wide copy belongs to the caller and has to go back through TalMem_Free.
    TalMem_Free(ws);
    Ref with_nul = U8n(std::string("a\0b", 3));
    // Without a size pointer the caller could not tell an inner zero from the end of the text, so
    // such a str is refused instead of being cut short.
    EXPECT_EQ(TalUnicode_AsWideCharString(with_nul, nullptr), nullptr);
    EXPECT_EQ(TakeError(), "ValueError: embedded null character");
}

TEST(UnicodeAccess, ReadWriteFillCopyResize) {
    // The maximum character given at creation fixes what the str can hold later. With 0xFF the
    // storage is one byte wide, so 0xE9 fits, while 0x20AC and a fill of 0x100 are refused rather
    // than widening the str.
    Ref s(TalUnicode_New(3, 0xFF));
    ASSERT_TRUE(s);
    EXPECT_EQ(TalUnicode_Fill(s, 0, 3, 'x'), 3);
    EXPECT_EQ(TalUnicode_WriteChar(s, 1, 0xE9), 0);
    EXPECT_EQ(TalUnicode_ReadChar(s, 1), 0xE9u);
    // The all-ones value is no valid code point, so it can serve as the error return.
    EXPECT_EQ(TalUnicode_ReadChar(s, 3), (Tal_UCS4)-1);
    EXPECT_EQ(TakeError(), "IndexError: string index out of range");
    EXPECT_EQ(TalUnicode_WriteChar(s, 0, 0x20AC), -1);
    EXPECT_EQ(TakeError(), "ValueError: character out of range");
    EXPECT_EQ(TalUnicode_Fill(s, 0, 1, 0x100), -1);
    EXPECT_EQ(TakeError(), "ValueError: fill character is bigger than the string maximum character");

    // One-character Latin-1 strs are shared singletons, so writing into this one would change 'q'
    // for every holder.
    Ref shared(TalUnicode_FromOrdinal('q'));
    EXPECT_EQ(TalUnicode_WriteChar(shared, 0, 'r'), -1);
    EXPECT_EQ(TakeError(), "SystemError: Cannot modify a string currently used");

    Ref target(TalUnicode_New(4, 'z'));
    TalUnicode_Fill(target, 0, 4, '-');
    Ref from = U8("abcdef");
    // Ten characters are asked for but only four remain from index 2, so the count is first cut to
    // 4. Writing 4 at offset 1 would end at 5 in a str of 4, and the copy is refused as a whole,
    // not shortened further.
    EXPECT_EQ(TalUnicode_CopyCharacters(target, 1, from, 2, 10), -1);
    EXPECT_EQ(TakeError(), "SystemError: Cannot write 4 characters at 1 in a string of 4 characters");
    EXPECT_EQ(TalUnicode_CopyCharacters(target, 1, from, 2, 3), 3);
    EXPECT_EQ(Text(target), "-cde");
    Ref wide = U8("\xe2\x82\xac");
    // There is room for one character, but `target` was made for 'z' and is ASCII. Copying never
    // widens the destination.
    EXPECT_EQ(TalUnicode_CopyCharacters(target, 0, wide, 0, 1), -1);
    EXPECT_EQ(TakeError(), "SystemError: Cannot copy UCS2 characters into a string of ascii characters");

    TalObject *r = U8("abc").release();
    // A separate copy is made so that the str being resized has only this one holder. Resize takes
    // the pointer's address because growing or shrinking may replace the object.
    TalObject *copy = TalUnicode_FromKindAndData(1, TalUnicode_DATA(r), 3);
    Tal_DECREF(r);
    EXPECT_EQ(TalUnicode_Resize(&copy, 5), 0);
    EXPECT_EQ(TalUnicode_GET_LENGTH(copy), 5);
    EXPECT_EQ(TalUnicode_READ_CHAR(copy, 3), 0u);
    EXPECT_EQ(TalUnicode_Resize(&copy, 2), 0);
    EXPECT_EQ(Text(copy), "ab");
    Tal_DECREF(copy);
}

TEST(UnicodeAccess, SubstringBounds) {
    Ref s = U8("h\xc3\xa9llo");
    // Positions count characters, so 1 to 3 covers the two-byte é and one l. An end past the text
    // is clamped, a start beyond the end gives the empty str, and a negative start is an error
    // instead of counting from the end.
    EXPECT_EQ(TextOf(TalUnicode_Substring(s, 1, 3)), "\xc3\xa9l");
    EXPECT_EQ(TextOf(TalUnicode_Substring(s, 2, 100)), "llo");
    EXPECT_EQ(TextOf(TalUnicode_Substring(s, 4, 2)), "");
    EXPECT_EQ(TalUnicode_Substring(s, -1, 2), nullptr);
    EXPECT_EQ(TakeError(), "IndexError: string index out of range");
    Ref ll(TalUnicode_Substring(s, 2, 4));
    EXPECT_TRUE(TalUnicode_IS_ASCII(ll.get())); /* narrowed to its content */
}

TEST(UnicodeUTF8, CachedFormAndSurrogates) {
    Ref s = U8("\xe2\x82\xac"
               "5");
    Tal_ssize_t size = 0;
    const char *p = TalUnicode_AsUTF8AndSize(s, &size);
    EXPECT_STREQ(p, "\xe2\x82\xac"
                    "5");
    EXPECT_EQ(size, 4);
    // The encoded bytes are stored with the str, so both calls return the same pointer. It stays
    // owned by the str and is not freed here.
    EXPECT_EQ(TalUnicode_AsUTF8(s), p) << "second call returns the cached form";

    // A lone surrogate can be held in a str but has no UTF-8 form. The preset 7 makes it visible
    // that a failure stores -1 in the size.
    Ref lone(TalUnicode_FromOrdinal(0xDC80));
    size = 7;
    EXPECT_EQ(TalUnicode_AsUTF8AndSize(lone, &size), nullptr);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(TakeError(), "UnicodeEncodeError: 'utf-8' codec can't encode character '\\udc80' in position 0: "
                           "surrogates not allowed");
    Ref bytes = B("abc");
    size = 7;
    EXPECT_EQ(TalUnicode_AsUTF8AndSize(bytes, &size), nullptr);
    EXPECT_EQ(size, -1);
    TakeError();
    Ref nul = U8n(std::string("a\0b", 3));
    EXPECT_EQ(_TalUnicode_AsUTF8NoNUL(nul), nullptr);
    EXPECT_EQ(TakeError(), "ValueError: embedded null character");
}

TEST(UnicodeUCS4, CopiesAndBufferChecks) {
    Ref s = U8("a\xe2\x82\xac");
    Tal_UCS4 *copy = TalUnicode_AsUCS4Copy(s);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy[0], 'a');
    EXPECT_EQ(copy[1], 0x20ACu);
    EXPECT_EQ(copy[2], 0u);
    TalMem_Free(copy);
    Tal_UCS4 buf[3] = {9, 9, 0xFFFF};
    // Two characters plus the requested terminator need three slots and only two are offered. The
    // call fails and leaves a zero in the first slot, so the buffer reads as empty text.
    EXPECT_EQ(TalUnicode_AsUCS4(s, buf, 2, 1), nullptr);
    EXPECT_EQ(TakeError(), "SystemError: string is longer than the buffer");
    EXPECT_EQ(buf[0], 0u);
    // Without the terminator the same two slots suffice, and the 0xFFFF placed in the third must
    // survive.
    ASSERT_NE(TalUnicode_AsUCS4(s, buf, 2, 0), nullptr);
    EXPECT_EQ(buf[2], 0xFFFFu) << "no terminator without copy_null";
}

TEST(UnicodeIntern, InternedObjectsAreShared) {
    Ref a(TalUnicode_InternFromString("interned-name"));
    Ref b(TalUnicode_InternFromString("interned-name"));
    EXPECT_EQ(a.get(), b.get());
    TalObject *c = TalUnicode_FromString("interned-name");
    TalObject *orig = c;
    // Interning swaps the pointer for the object already in the table and moves the caller's
    // reference with it, so only `c` is released afterwards. `orig` is kept just to compare
    // addresses and must not be followed.
    TalUnicode_InternInPlace(&c);
    EXPECT_EQ(c, a.get());
    EXPECT_NE(c, orig);
    Tal_DECREF(c);

    /* a mortal interned str leaves the table when it dies */
    TalObject *m = TalUnicode_FromString("short-lived-name");
    TalUnicode_InternInPlace(&m);
    Tal_DECREF(m);
    TalObject *again = TalUnicode_FromString("short-lived-name");
    TalObject *before = again;
    TalUnicode_InternInPlace(&again);
    // The table does not keep `m` alive, so its entry goes with the last reference. The new str
    // then becomes the entry itself and the pointer stays as it was; a leftover entry would have
    // replaced it.
    EXPECT_EQ(again, before);
    Tal_DECREF(again);

    /* a one-character Latin-1 str interns to the shared singleton */
    TalObject *one = TalUnicode_New(1, 0xE9);
    TalUnicode_WRITE(1, TalUnicode_DATA(one), 0, 0xE9);
    TalUnicode_InternInPlace(&one);
    Ref singleton(TalUnicode_FromOrdinal(0xE9));
    EXPECT_EQ(one, singleton.get());
    Tal_DECREF(one);
    TalObject *imm = TalUnicode_FromString("immortal-name");
    // The str becomes immortal, so its reference is not released at the end.
    _TalUnicode_InternImmortal(&imm);
    EXPECT_TRUE(_Tal_IsImmortal(imm));
}

struct CompareCase {
    const char *a, *b;
    int expected;
};

TEST(UnicodeCompare, CodePointOrder) {
    // Order follows code points, whatever the storage width of each side. U+1F600 ranks above
    // U+FFFD, although comparing UTF-16 units would reverse them, since its first unit is 0xD83D.
    // A text that is a prefix of the other ranks lower.
    const CompareCase cases[] = {
        {"a", "b", -1},
        {"b", "a", 1},
        {"abc", "abc", 0},
        {"ab", "abc", -1},
        {"\xc3\xa9", "e", 1},                    /* é > e */
        {"\xe2\x82\xac", "\xc3\xa9", 1},         /* € > é across kinds */
        {"\xf0\x9f\x98\x80", "\xef\xbf\xbd", 1}, /* U+1F600 > U+FFFD */
        {"", "a", -1},
    };
    for (const CompareCase &c : cases) {
        Ref a = U8(c.a), b = U8(c.b);
        EXPECT_EQ(TalUnicode_Compare(a, b), c.expected) << c.a << " vs " << c.b;
        int lt = TalObject_RichCompareBool(a, b, Tal_LT);
        EXPECT_EQ(lt, c.expected < 0 ? 1 : 0) << c.a << " < " << c.b;
    }
    Ref one = U8("1");
    Ref num(TalLong_FromLong(1));
    // Here -1 means failure, yet it is also the answer for "less than". A caller has to check for
    // a pending error to tell them apart.
    EXPECT_EQ(TalUnicode_Compare(one, num), -1);
    EXPECT_EQ(TakeError(), "TypeError: Can't compare str and int");
    // Unlike Compare, the rich comparison raises nothing for a foreign type. It returns
    // NotImplemented so that the other operand can be asked, and that result carries a reference
    // to release.
    TalObject *ni = TalUnicode_RichCompare(one, num, Tal_EQ);
    EXPECT_EQ(ni, Tal_NotImplemented);
    Tal_DECREF(ni);
}

TEST(UnicodeCompare, AgainstCStrings) {
    // The explicit length of 4 keeps the trailing zero as a real character. The comparison must
    // notice it and not stop where the C string ends.
    Ref with_nul = U8n(std::string("str\0", 4));
    EXPECT_NE(TalUnicode_CompareWithASCIIString(with_nul, "str"), 0);
    Ref s = U8("str");
    EXPECT_EQ(TalUnicode_CompareWithASCIIString(s, "str"), 0);
    EXPECT_EQ(TalUnicode_CompareWithASCIIString(s, "stra"), -1);
    EXPECT_EQ(TalUnicode_CompareWithASCIIString(s, "st"), 1);
    Ref euro = U8("\xe2\x82\xac");
    EXPECT_EQ(TalUnicode_EqualToUTF8(euro, "\xe2\x82\xac"), 1);
    // The given size of 3 covers just the euro sign, so the '!' after it is not compared.
    EXPECT_EQ(TalUnicode_EqualToUTF8AndSize(euro, "\xe2\x82\xac!", 3), 1);
    EXPECT_EQ(TalUnicode_EqualToUTF8(euro, "\xe2\x82"), 0);
    Ref lone(TalUnicode_FromOrdinal(0xD800));
    // These bytes are what the surrogate would look like if it were encoded, but strict UTF-8 has
    // no such sequence, so the answer is unequal and no error is raised.
    EXPECT_EQ(TalUnicode_EqualToUTF8(lone, "\xed\xa0\x80"), 0);
    EXPECT_EQ(TalUnicode_Equal(euro, euro), 1);
    Ref num(TalLong_FromLong(1));
    EXPECT_EQ(TalUnicode_Equal(num, euro), -1);
    EXPECT_EQ(TakeError(), "TypeError: first argument must be str, not int");
    EXPECT_FALSE(TalErr_Occurred());
}

TEST(UnicodeHash, EqualTextsHashEqual) {
    Ref a = U8("h\xc3\xa9llo w\xc3\xb6rld");
    const Tal_UCS4 chars[] = {'h', 0xE9, 'l', 'l', 'o', ' ', 'w', 0xF6, 'r', 'l', 'd'};
    Ref b(TalUnicode_FromKindAndData(4, chars, 11));
    // The same eleven characters come from decoding, from narrowing four-byte data and from
    // joining two parts. The hash may depend on the content alone.
    Ref c(TalUnicode_Concat(Ref(U8("h\xc3\xa9llo ")), Ref(U8("w\xc3\xb6rld"))));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(TalObject_Hash(a), TalObject_Hash(b));
    EXPECT_EQ(TalObject_Hash(a), TalObject_Hash(c));
    Ref empty = U8("");
    EXPECT_EQ(TalObject_Hash(empty), 0);
    /* ASCII text is hashed as its bytes */
    Ref ascii = U8("spam");
    // The str hash has to match the plain buffer hash of the same bytes for ASCII text.
    EXPECT_EQ(TalObject_Hash(ascii), Tal_HashBuffer("spam", 4));
}

TEST(UnicodeOps, ConcatAppendRepeat) {
    Ref a = U8("ab"), e = U8("\xe2\x82\xac");
    EXPECT_EQ(TextOf(TalUnicode_Concat(a, e)), "ab\xe2\x82\xac");
    Ref n(TalLong_FromLong(3));
    EXPECT_EQ(TalUnicode_Concat(a, n), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: can only concatenate str (not \"int\") to str");

    // A private object filled by hand, because the shared one-character 'x' could not be extended
    // in place.
    TalObject *s = TalUnicode_New(1, 'x');
    TalUnicode_WRITE(1, TalUnicode_DATA(s), 0, 'x');
    for (int i = 0; i < 1000; i++) TalUnicode_Append(&s, a);
    ASSERT_NE(s, nullptr);
    // One starting character plus 1000 appends of two gives 2001, so the euro sign added next
    // lands at index 2001 and turns the whole str from one byte to two bytes per character.
    EXPECT_EQ(TalUnicode_GET_LENGTH(s), 2001);
    // This variant consumes the reference to the right-hand str, which is why the Ref gives it up
    // with release().
    TalUnicode_AppendAndDel(&s, U8("\xe2\x82\xac").release());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(TalUnicode_KIND(s), 2);
    EXPECT_EQ(TalUnicode_READ_CHAR(s, 2001), 0x20ACu);
    // A failed append drops the left str and sets the pointer to null, so the long text is gone
    // and `s` needs no release.
    TalUnicode_Append(&s, n);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(TakeError(), "TypeError: can only concatenate str (not \"int\") to str");

    EXPECT_EQ(Result(TalSequence_Repeat(a, 3)), "'ababab'");
    EXPECT_EQ(Result(TalSequence_Repeat(a, 0)), "''");
}

TEST(UnicodeOps, AppendGrowsGeometrically) {
    /* a str that nobody else holds keeps spare room, so a long run of
       appends moves it only a logarithmic number of times */
    TalObject *s = TalUnicode_New(1, 'a');
    TalUnicode_WRITE(1, TalUnicode_DATA(s), 0, 'a');
    Ref piece = U8("bc");
    int moves = 0;
    for (int i = 0; i < 100000; i++) {
        TalObject *before = s;
        TalUnicode_Append(&s, piece);
        ASSERT_NE(s, nullptr);
        // A changed address means the text had to be moved. Doubling from 1 would pass 200001
        // after 18 moves, so the limit of 40 leaves room for a gentler growth rate but rules out a
        // move for every few appends.
        if (s != before) moves++;
    }
    EXPECT_LT(moves, 40);
    EXPECT_EQ(TalUnicode_GET_LENGTH(s), 200001);
    EXPECT_EQ(TalUnicode_READ_CHAR(s, 200000), (Tal_UCS4)'c');
    EXPECT_EQ(TalUnicode_READ_CHAR(s, 200001), 0u);
    /* the spare room is invisible to equality, hashing and resizing */
    std::string text = "a";
    for (int i = 0; i < 100000; i++) text += "bc";
    Ref fresh = U8(text.c_str());
    EXPECT_EQ(TalUnicode_Compare(s, fresh), 0);
    EXPECT_EQ(TalObject_Hash(s), TalObject_Hash(fresh));
    // Takes the first three characters, "abc", and appends "bc" to get "abcbc". Cutting to 4 must
    // then go by the text length and ignore any spare room, leaving "abcb".
    TalObject *t = TalUnicode_FromKindAndData(1, TalUnicode_DATA(s), 3);
    Tal_DECREF(s);
    TalUnicode_Append(&t, piece);
    ASSERT_EQ(TalUnicode_Resize(&t, 4), 0);
    EXPECT_EQ(Text(t), "abcb");
    Tal_DECREF(t);
}

/* ---- methods ---------------------------------------------------------- */

struct MethodCase {
    const char *self;
    const char *method;
    const char *fmt; /* Tal_BuildValue format of the arguments, or NULL */
    // Numbers are written as decimal text here and converted according to `fmt`, so every row can
    // use the same string fields.
    const char *arg1;
    const char *arg2;
    const char *expected; /* repr of the result or the error */
};

// Calls the method with C arguments of the types its format names and returns the repr of the
// result or the error text. Each format string used in a table needs its own branch here.
std::string run_method(const MethodCase &c) {
    Ref self = U8(c.self);
    if (c.fmt == nullptr) return CallRepr(self, c.method, nullptr);
    if (strcmp(c.fmt, "s") == 0) return CallRepr(self, c.method, "s", c.arg1);
    if (strcmp(c.fmt, "ss") == 0) return CallRepr(self, c.method, "ss", c.arg1, c.arg2);
    // The object is always None, which selects splitting on white space; the row supplies just the
    // split limit.
    if (strcmp(c.fmt, "Oi") == 0) return CallRepr(self, c.method, "Oi", Tal_None, atoi(c.arg1));
    if (strcmp(c.fmt, "si") == 0) return CallRepr(self, c.method, "si", c.arg1, atoi(c.arg2));
    if (strcmp(c.fmt, "i") == 0) return CallRepr(self, c.method, "i", atoi(c.arg1));
    if (strcmp(c.fmt, "is") == 0) return CallRepr(self, c.method, "is", atoi(c.arg1), c.arg2);
    if (strcmp(c.fmt, "sii") == 0) {
        int lo = 0, hi = 0;
        // The second field carries both bounds, so "5 7" becomes lo = 5 and hi = 7.
        sscanf(c.arg2, "%d %d", &lo, &hi);
        return CallRepr(self, c.method, "sii", c.arg1, lo, hi);
    }
    if (strcmp(c.fmt, "ssi") == 0) {
        // The second field packs a text and a count around a bar: "b|2" gives "b" and 2. A row
        // with this format must contain the bar.
        const char *sep = strchr(c.arg2, '|');
        std::string second(c.arg2, sep - c.arg2);
        return CallRepr(self, c.method, "ssi", c.arg1, second.c_str(), atoi(sep + 1));
    }
    // An unknown format gives a text that matches no expected value, so a mistyped row fails its
    // own comparison and the rest of the table still runs.
    return "bad format in test table";
}

TEST(UnicodeMethods, SplitJoinPartition) {
    // With no separator, runs of white space count as one and outer blanks vanish. An explicit
    // separator keeps empty pieces, so "a,,b," gives four. A limit of 2 leaves the remainder
    // unsplit at the right for split and at the left for rsplit. In splitlines "\r\n" is a single
    // break. When partition finds nothing the text comes first; for rpartition it comes last.
    const MethodCase cases[] = {
        {"  a b\t c\n", "split", nullptr, nullptr, nullptr, "['a', 'b', 'c']"},
        {"a,,b,", "split", "s", ",", nullptr, "['a', '', 'b', '']"},
        {"a b c d", "split", "Oi", "2", nullptr, "['a', 'b', 'c d']"},
        {"a b c d", "rsplit", "Oi", "2", nullptr, "['a b', 'c', 'd']"},
        {"  a  b  ", "rsplit", nullptr, nullptr, nullptr, "['a', 'b']"},
        {"a--b--c", "rsplit", "si", "--", "1", "['a--b', 'c']"},
        {"", "split", nullptr, nullptr, nullptr, "[]"},
        {"", "split", "s", ",", nullptr, "['']"},
        {"abc", "split", "s", "", nullptr, "<error ValueError: empty separator>"},
        {"x\xe2\x82\xac"
         "y\xe2\x82\xac",
         "split", "s", "\xe2\x82\xac", nullptr, "['x', 'y', '']"},
        {"one\ntwo\r\nthree\rfour\x0b"
         "five",
         "splitlines", nullptr, nullptr, nullptr, "['one', 'two', 'three', 'four', 'five']"},
        {"a\r\nb\n", "splitlines", "i", "1", nullptr, "['a\\r\\n', 'b\\n']"},
        {"line\xe2\x80\xa8next", "splitlines", nullptr, nullptr, nullptr, "['line', 'next']"},
        {"key=value=x", "partition", "s", "=", nullptr, "('key', '=', 'value=x')"},
        {"key=value=x", "rpartition", "s", "=", nullptr, "('key=value', '=', 'x')"},
        {"novalue", "partition", "s", "=", nullptr, "('novalue', '', '')"},
        {"novalue", "rpartition", "s", "=", nullptr, "('', '', 'novalue')"},
    };
    for (const MethodCase &c : cases) EXPECT_EQ(run_method(c), c.expected) << c.self << "." << c.method;

    Ref sep = U8(", ");
    Ref list(Tal_BuildValue("[sss]", "a", "\xc3\xa9", "c"));
    EXPECT_EQ(TextOf(TalUnicode_Join(sep, list)), "a, \xc3\xa9, c");
    Ref bad(Tal_BuildValue("[si]", "a", 2));
    EXPECT_EQ(TalUnicode_Join(sep, bad), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: sequence item 1: expected str instance, int found");
    Ref one(Tal_BuildValue("[s]", "only"));
    Ref joined(TalUnicode_Join(sep, one));
    EXPECT_EQ(joined.get(), TalList_GET_ITEM(one.get(), 0)) << "a single item is returned itself";
    // A null separator stands for a single space.
    EXPECT_EQ(TextOf(TalUnicode_Join(nullptr, list)), "a \xc3\xa9 c");
}

TEST(UnicodeMethods, SearchAndReplace) {
    // The end of a range is left out: the o's are at 4 and 7, so a search from 5 to 7 finds none.
    // Counting does not overlap, so "aba" in "abababa" is found at 0 and 4 only. An empty needle
    // matches at every gap, giving 4 in "abc" and a replacement on both sides of each letter.
    const MethodCase cases[] = {
        {"hello world", "find", "s", "o", nullptr, "4"},
        {"hello world", "rfind", "s", "o", nullptr, "7"},
        {"hello world", "find", "sii", "o", "5 7", "-1"},
        {"hello world", "find", "sii", "", "3 3", "3"},
        {"hello", "index", "s", "z", nullptr, "<error ValueError: substring not found>"},
        {"abababa", "count", "s", "aba", nullptr, "2"},
        {"abc", "count", "s", "", nullptr, "4"},
        {"a\xe2\x82\xac"
         "b\xe2\x82\xac",
         "find", "s", "b\xe2\x82\xac", nullptr, "2"},
        {"ascii only", "find", "s", "\xe2\x82\xac", nullptr, "-1"},
        {"aaa", "replace", "ss", "a", "bb", "'bbbbbb'"},
        {"aaa", "replace", "ssi", "a", "b|2", "'bba'"},
        {"abc", "replace", "ss", "", "-", "'-a-b-c-'"},
        {"", "replace", "ss", "", "x", "'x'"},
        {"caf\xc3\xa9", "replace", "ss", "\xc3\xa9", "e", "'cafe'"},
        {"hello", "startswith", "s", "he", nullptr, "True"},
        {"hello", "endswith", "s", "lo", nullptr, "True"},
        {"hello", "startswith", "sii", "ll", "2 4", "True"},
        {"hello", "find", "i", "1", nullptr, "<error TypeError: find() argument 1 must be str, not int>"},
        {"prefix-body", "removeprefix", "s", "prefix-", nullptr, "'body'"},
        {"body.txt", "removesuffix", "s", ".txt", nullptr, "'body'"},
        {"body", "removesuffix", "s", "", nullptr, "'body'"},
    };
    for (const MethodCase &c : cases) EXPECT_EQ(run_method(c), c.expected) << c.self << "." << c.method;

    Ref s = U8("filename.tar.gz");
    Ref suffixes(Tal_BuildValue("(ss)", ".zip", ".gz"));
    // The parenthesised format passes the tuple as one argument, where it would otherwise be
    // spread into several.
    EXPECT_EQ(CallRepr(s, "endswith", "(O)", suffixes.get()), "True");
    Ref bad(Tal_BuildValue("(si)", ".zip", 3));
    EXPECT_EQ(CallRepr(s, "endswith", "(O)", bad.get()),
              "<error TypeError: tuple for endswith must only contain str, not int>");
    EXPECT_EQ(CallRepr(s, "startswith", "i", 3),
              "<error TypeError: startswith first arg must be str or a tuple of str, not int>");
    Ref sub = U8("tar");
    // In "filename.tar.gz" the word tar covers 9 to 11 and the dots are at 8 and 12. The forward
    // search returns 9, and the backward one with direction -1 finds the dot at 12 first.
    EXPECT_EQ(TalUnicode_Find(s, sub, 0, TAL_SSIZE_T_MAX, 1), 9);
    EXPECT_EQ(TalUnicode_FindChar(s, '.', 0, TAL_SSIZE_T_MAX, -1), 12);
    EXPECT_EQ(TalUnicode_Tailmatch(s, sub, 9, 12, 1), 1);
    EXPECT_EQ(TalUnicode_Contains(s, sub), 1);
    Ref num(TalLong_FromLong(2));
    EXPECT_EQ(TalUnicode_Contains(s, num), -1);
    EXPECT_EQ(TakeError(), "TypeError: 'in <string>' requires string as left operand, not int");
}

TEST(UnicodeMethods, StripPadCase) {
    // Odd padding in center is uneven: "ab" in 5 gets two blanks on the left and one on the right,
    // "abc" in 6 gets one and two. zfill puts zeros after the sign. Tabs run to the next multiple
    // of 4: "a" needs 3 blanks, and "bc" ends at column 6 and needs 2. A capital sigma lowers to
    // the final form at the end of a word, but not when it stands alone.
    const MethodCase cases[] = {
        {"  \t hi \n", "strip", nullptr, nullptr, nullptr, "'hi'"},
        {"xxhixx", "strip", "s", "x", nullptr, "'hi'"},
        {"xxhixx", "lstrip", "s", "x", nullptr, "'hixx'"},
        {"xxhixx", "rstrip", "s", "x", nullptr, "'xxhi'"},
        {"\xc2\xa0"
         "a\xe3\x80\x80",
         "strip", nullptr, nullptr, nullptr, "'a'"},
        {"ab", "center", "i", "5", nullptr, "'  ab '"},
        {"abc", "center", "is", "6", "*", "'*abc**'"},
        {"ab", "ljust", "is", "4", "\xc3\xa9", "'ab\xc3\xa9\xc3\xa9'"},
        {"ab", "rjust", "i", "1", nullptr, "'ab'"},
        {"ab", "center", "is", "5", "xy",
         "<error TypeError: The fill character must be exactly one character long>"},
        {"-42", "zfill", "i", "6", nullptr, "'-00042'"},
        {"42", "zfill", "i", "1", nullptr, "'42'"},
        {"a\tbc\td", "expandtabs", "i", "4", nullptr, "'a   bc  d'"},
        {"hello World", "upper", nullptr, nullptr, nullptr, "'HELLO WORLD'"},
        {"Stra\xc3\x9f"
         "e",
         "upper", nullptr, nullptr, nullptr, "'STRASSE'"},
        {"Stra\xc3\x9f"
         "e",
         "casefold", nullptr, nullptr, nullptr, "'strasse'"},
        {"\xce\xa3\xce\x91\xce\xa3 \xce\xa3", "lower", nullptr, nullptr, nullptr,
         "'\xcf\x83\xce\xb1\xcf\x82 \xcf\x83'"},
        {"\xc4\xb0", "lower", nullptr, nullptr, nullptr, "'i\xcc\x87'"},
        {"hello wORLD", "title", nullptr, nullptr, nullptr, "'Hello World'"},
        {"they're", "title", nullptr, nullptr, nullptr, "\"They'Re\""},
        {"hELLO", "capitalize", nullptr, nullptr, nullptr, "'Hello'"},
        {"\xc7\x86"
         "a",
         "capitalize", nullptr, nullptr, nullptr,
         "'\xc7\x85"
         "a'"},
        {"Hello", "swapcase", nullptr, nullptr, nullptr, "'hELLO'"},
        {"\xef\xac\x81"
         "sh",
         "title", nullptr, nullptr, nullptr, "'Fish'"},
    };
    for (const MethodCase &c : cases) EXPECT_EQ(run_method(c), c.expected) << c.self << "." << c.method;
}

struct PredicateCase {
    const char *text;
    const char *truths; /* letters of the predicates that hold */
};

TEST(UnicodeMethods, Predicates) {
    /* a alpha, n alnum, d decimal, g digit, u numeric, s space, l lower,
       U upper, t title, p printable, i identifier, A ascii */
    const char letters[] = {'a', 'n', 'd', 'g', 'u', 's', 'l', 'U', 't', 'p', 'i', 'A'};
    const char *methods[] = {"isalpha", "isalnum", "isdecimal", "isdigit",     "isnumeric",    "isspace",
                             "islower", "isupper", "istitle",   "isprintable", "isidentifier", "isascii"};
    // The empty text is printable and ASCII because no character breaks either rule, but it is no
    // letter, digit or identifier. Uncased characters do not spoil case tests, so "a\x7f" is still
    // lower case although it cannot be printed.
    const PredicateCase cases[] = {
        {"abc", "anlpiA"},     {"ABC", "anUpiA"},    {"Abc Def", "tpA"},
        {"123", "ndgupA"},     {"\xc2\xb2", "ngup"}, /* superscript two: a digit, not decimal */
        {"\xd9\xa3", "ndgup"},                       /* Arabic-Indic three */
        {"\xc2\xbd", "nup"},                         /* one half */
        {" \t\n", "sA"},       {"", "pA"},           {"_x1", "lpiA"},
        {"1x", "nlpA"},        {"a\x7f", "lA"},      {"\xc3\xa9t\xc3\xa9", "anlpi"},
        {"\xe2\x80\xa8", "s"},
    };
    for (const PredicateCase &c : cases) {
        Ref s = U8(c.text);
        // `letters` is an array of single chars without a terminator, so its size is the number of
        // predicates. Those not listed in a row must return False, which tests both directions.
        for (size_t k = 0; k < sizeof letters; k++) {
            bool want = strchr(c.truths, letters[k]) != nullptr;
            EXPECT_EQ(CallRepr(s, methods[k], nullptr), want ? "True" : "False") << Repr(s) << "." << methods[k];
        }
    }
}

TEST(UnicodeMethods, TranslateAndMaketrans) {
    Ref s = U8("hello");
    // The three strings say: e becomes i, l becomes p, and o is deleted. That turns "hello" into
    // "hipp".
    Ref table(TalObject_CallMethod((TalObject *)&TalUnicode_Type, "maketrans", "sss", "el", "ip", "o"));
    ASSERT_TRUE(table) << TakeError();
    EXPECT_EQ(CallRepr(s, "translate", "(O)", table.get()), "'hipp'");
    Ref map(Tal_BuildValue("{i:s,i:O}", 'h', "J\xc3\xa9", 'o', Tal_None));
    // A replacement may be longer than one character, so h becomes two. The None for o counts as
    // an unmappable character, which the "ignore" handler drops.
    EXPECT_EQ(TextOf(TalUnicode_Translate(s, map, "ignore")), "J\xc3\xa9"
                                                              "ell");
    Ref none_map(Tal_BuildValue("{i:O}", 'l', Tal_None));
    EXPECT_EQ(CallRepr(s, "translate", "(O)", none_map.get()), "'heo'") << "str.translate deletes";
    // The same table that deletes through the str method fails here, because a null handler means
    // strict. The error names position 2, the first l.
    EXPECT_EQ(TalUnicode_Translate(s, none_map, nullptr), nullptr);
    EXPECT_EQ(TakeError(), "UnicodeTranslateError: can't translate character '\\x6c' in position 2: "
                           "character maps to <undefined>");
    EXPECT_EQ(TextOf(TalUnicode_Translate(s, none_map, "replace")), "he\xef\xbf\xbd\xef\xbf\xbdo");
    Ref badmap(Tal_BuildValue("{i:d}", 'h', 1.5));
    EXPECT_EQ(TalUnicode_Translate(s, badmap, nullptr), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: character mapping must return integer, None or str");
}

TEST(UnicodeMethods, ReprQuotesAndEscapes) {
    const struct {
        const char *text;
        const char *repr;
    } cases[] = {
        {"plain", "'plain'"},
        {"it's", "\"it's\""},
        {"both ' and \"", "'both \\' and \"'"},
        {"tab\there\n\r\\", "'tab\\there\\n\\r\\\\'"},
        {"\x01\x7f", "'\\x01\\x7f'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},     /* printable stays */
        {"\xc2\xa0\xc2\xad", "'\\xa0\\xad'"}, /* NBSP and soft hyphen do not */
        {"\xe2\x80\xa8", "'\\u2028'"},
        {"\xf3\xa0\x80\x81", "'\\U000e0001'"},
        {"\xe2\x82\xac", "'\xe2\x82\xac'"},
    };
    // Single quotes are preferred and double quotes used when the text has apostrophes but no
    // double quotes. With both present, the single quotes stay and the apostrophe is escaped.
    // Unprintable characters take the shortest escape that holds them: two, four or eight hex
    // digits.
    for (const auto &c : cases) {
        Ref s = U8(c.text);
        EXPECT_EQ(Repr(s), c.repr) << c.text;
    }
    Ref lone(TalUnicode_FromOrdinal(0xDC80));
    EXPECT_EQ(Repr(lone), "'\\udc80'");
}

TEST(UnicodeMethods, SubscriptIterateConstruct) {
    Ref s = U8("h\xc3\xa9llo\xe2\x82\xac");
    Ref idx(TalLong_FromLong(-1));
    EXPECT_EQ(Result(TalObject_GetItem(s, idx)), "'\xe2\x82\xac'");
    Ref big(TalLong_FromLong(10));
    EXPECT_EQ(Result(TalObject_GetItem(s, big)), "<error IndexError: string index out of range>");
    // Null bounds mean the whole range. Step 2 takes indexes 0, 2 and 4, and the result "hlo" has
    // neither the é nor the euro sign.
    Ref slice(TalSlice_New(nullptr, nullptr, Ref(TalLong_FromLong(2))));
    EXPECT_EQ(Result(TalObject_GetItem(s, slice)), "'hlo'");
    Ref rev(TalSlice_New(nullptr, nullptr, Ref(TalLong_FromLong(-1))));
    EXPECT_EQ(Result(TalObject_GetItem(s, rev)), "'\xe2\x82\xac"
                                                 "oll\xc3\xa9h'");
    Ref key = U8("x");
    EXPECT_EQ(Result(TalObject_GetItem(s, key)), "<error TypeError: string indices must be integers, not 'str'>");

    Ref list(TalSequence_List(s));
    EXPECT_EQ(Repr(list), "['h', '\xc3\xa9', 'l', 'l', 'o', '\xe2\x82\xac']");

    Ref n(TalLong_FromLong(42));
    EXPECT_EQ(Result(TalObject_CallOneArg((TalObject *)&TalUnicode_Type, n)), "'42'");
    Ref raw = B("caf\xe9");
    // Given an encoding, the constructor decodes: byte 0xE9 is é in Latin-1. The next call passes
    // a str the same way and is refused, since it is already text.
    EXPECT_EQ(Result(TalObject_CallFunction((TalObject *)&TalUnicode_Type, "Os", raw.get(), "latin-1")),
              "'caf\xc3\xa9'");
    EXPECT_EQ(Result(TalObject_CallFunction((TalObject *)&TalUnicode_Type, "Ss", s.get(), "utf-8")),
              "<error TypeError: decoding str is not supported>");
    EXPECT_EQ(Result(TalObject_CallNoArgs((TalObject *)&TalUnicode_Type)), "''");
}

TEST(UnicodeMethods, TransformDecimalAndSpace) {
    Ref s = U8("\xd9\xa1\xd9\xa2\xe3\x80\x80"
               "3");
    // Digits of any script become ASCII digits and any white space becomes a plain blank, so
    // Arabic-Indic one and two, an ideographic space and "3" give "12 3".
    EXPECT_EQ(Result(_TalUnicode_TransformDecimalAndSpaceToASCII(s)), "'12 3'");
    Ref stop = U8("1\xe2\x82\xac"
                  "2");
    // The first character that is neither digit nor space becomes '?' and ends the conversion, so
    // the 2 after the euro sign is missing.
    EXPECT_EQ(Result(_TalUnicode_TransformDecimalAndSpaceToASCII(stop)), "'1?'");
}

/* ---- the text writer --------------------------------------------------- */

TEST(UnicodeWriter, PublicWriterPieces) {
    TalUnicodeWriter *w = TalUnicodeWriter_Create(0);
    ASSERT_NE(w, nullptr);
    Ref ab = U8("ab");
    EXPECT_EQ(TalUnicodeWriter_WriteStr(w, ab), 0);
    EXPECT_EQ(TalUnicodeWriter_WriteChar(w, 'c'), 0);
    EXPECT_EQ(TalUnicodeWriter_WriteUTF8(w, "d", 1), 0);
    // A rejected piece adds nothing and leaves the writer usable, as the later writes and the
    // final text show.
    EXPECT_EQ(TalUnicodeWriter_WriteChar(w, 0x110000), -1);
    EXPECT_EQ(TakeError(), "ValueError: character must be in range(0x110000)");
    Ref n(TalLong_FromLong(7));
    EXPECT_EQ(TalUnicodeWriter_WriteRepr(w, ab), 0);
    // A non-str argument is written as its str form, so the int adds "7".
    EXPECT_EQ(TalUnicodeWriter_WriteStr(w, n), 0);
    Ref sub = U8("xyz\xe2\x82\xac");
    EXPECT_EQ(TalUnicodeWriter_WriteSubstring(w, sub, 1, 2), 0);
    // The substring has 4 characters, so an end of 9 is an error here and is not clamped as in
    // Substring.
    EXPECT_EQ(TalUnicodeWriter_WriteSubstring(w, sub, 2, 9), -1);
    EXPECT_EQ(TakeError(), "ValueError: invalid end argument");
    Tal_UCS4 ucs4[] = {0x1F600};
    EXPECT_EQ(TalUnicodeWriter_WriteUCS4(w, ucs4, 1), 0);
    EXPECT_EQ(TalUnicodeWriter_Format(w, "<%d:%s>", 5, "x"), 0);
    // Finish hands over the text and disposes of the writer, so `w` must not be used again. The
    // emoji alone forces kind 4 on the whole result.
    Ref res(TalUnicodeWriter_Finish(w));
    EXPECT_EQ(Text(res), "abcd'ab'7y\xf0\x9f\x98\x80<5:x>");
    EXPECT_EQ(TalUnicode_KIND(res.get()), 4);
}

TEST(UnicodeWriter, StatefulUTF8AndNarrowing) {
    TalUnicodeWriter *w = TalUnicodeWriter_Create(0);
    Tal_ssize_t consumed = 12345;
    // The last two bytes begin a three-byte character that is not complete yet. They are left for
    // a later call and `consumed` stops at 2, after "ab".
    EXPECT_EQ(TalUnicodeWriter_DecodeUTF8Stateful(w, "ab\xe2\x82", 4, "strict", &consumed), 0);
    EXPECT_EQ(consumed, 2);
    consumed = 12345;
    // 0xff can never become valid with more input, so this is an error and not a pending tail.
    // `consumed` is reset to 0 and the 'c' decoded before it is not kept.
    EXPECT_EQ(TalUnicodeWriter_DecodeUTF8Stateful(w, "c\xff", 2, "strict", &consumed), -1);
    EXPECT_EQ(consumed, 0);
    TakeError();
    Ref res(TalUnicodeWriter_Finish(w));
    EXPECT_EQ(Text(res), "ab") << "a failed decode leaves the writer as it was";

    /* a buffer widened for a character that is not written still ends up
       as the narrowest kind */
    _TalUnicodeWriter iw;
    _TalUnicodeWriter_Init(&iw);
    // Reserves room for three characters of the widest kind, though only ASCII follows. Finish has
    // to narrow the buffer, or the result would not match an ordinary "abc" in kind and hash.
    ASSERT_EQ(_TalUnicodeWriter_Prepare(&iw, 3, 0x10FFFF), 0);
    EXPECT_EQ(_TalUnicodeWriter_WriteASCIIString(&iw, "abc", 3), 0);
    Ref narrow(_TalUnicodeWriter_Finish(&iw));
    EXPECT_EQ(TalUnicode_KIND(narrow.get()), 1);
    EXPECT_TRUE(TalUnicode_IS_ASCII(narrow.get()));
    Ref abc = U8("abc");
    EXPECT_EQ(TalObject_Hash(narrow), TalObject_Hash(abc));
}

TEST(UnicodeWriter, ReadOnlyFirstWriteIsCopiedOnGrowth) {
    _TalUnicodeWriter w;
    _TalUnicodeWriter_Init(&w);
    Ref s = U8("shared");
    ASSERT_EQ(_TalUnicodeWriter_WriteStr(&w, s), 0);
    // The writer may still be holding `s` itself after the first write, so adding a character must
    // move to a buffer of its own. The check on `s` below would fail if the '!' went into the
    // shared str.
    ASSERT_EQ(_TalUnicodeWriter_WriteChar(&w, '!'), 0);
    Ref res(_TalUnicodeWriter_Finish(&w));
    EXPECT_EQ(Text(res), "shared!");
    EXPECT_EQ(Text(s), "shared");
}

/* ---- character properties ------------------------------------------- */

TEST(UnicodeCtype, PropertiesAndMappings) {
    EXPECT_TRUE(_TalUnicode_IsWhitespace(0x85));
    EXPECT_TRUE(_TalUnicode_IsWhitespace(0x3000));
    EXPECT_FALSE(_TalUnicode_IsWhitespace(0x200B));
    EXPECT_TRUE(_TalUnicode_IsLinebreak(0x2029));
    EXPECT_FALSE(_TalUnicode_IsLinebreak(0x09));
    EXPECT_EQ(_TalUnicode_ToDecimalDigit(0x0663), 3);
    // Superscript two has a digit value but cannot form decimal numbers, so the decimal lookup
    // returns -1 and the digit lookup 2. Fractions and Roman numerals have only the numeric value,
    // a double, where -1.0 stands for none.
    EXPECT_EQ(_TalUnicode_ToDecimalDigit(0xB2), -1);
    EXPECT_EQ(_TalUnicode_ToDigit(0xB2), 2);
    EXPECT_EQ(_TalUnicode_ToNumeric(0xBD), 0.5);
    EXPECT_EQ(_TalUnicode_ToNumeric(0x216B), 12.0);
    EXPECT_EQ(_TalUnicode_ToNumeric(0x4E09), 3.0);
    EXPECT_EQ(_TalUnicode_ToNumeric('x'), -1.0);
    // Case mapping can cross the Latin-1 border both ways: ÿ goes up to U+0178, and the Kelvin
    // sign comes down to plain k.
    EXPECT_EQ(_TalUnicode_ToUppercase(0xFF), 0x178u);
    EXPECT_EQ(_TalUnicode_ToLowercase(0x212A), (Tal_UCS4)'k');
    EXPECT_EQ(_TalUnicode_ToTitlecase(0x1C6), 0x1C5u);
    EXPECT_TRUE(_TalUnicode_IsTitlecase(0x1C5));
    EXPECT_TRUE(_TalUnicode_IsXidStart(0x4E00));
    EXPECT_TRUE(_TalUnicode_IsXidContinue(0x0301));
    EXPECT_FALSE(_TalUnicode_IsXidStart(0x0301));
    EXPECT_FALSE(_TalUnicode_IsPrintable(0xD800));
    EXPECT_FALSE(_TalUnicode_IsPrintable(0xE000));
    EXPECT_TRUE(_TalUnicode_IsPrintable(0x1F600));
    EXPECT_EQ(Tal_TOUPPER('q'), 'Q');
    EXPECT_TRUE(Tal_ISXDIGIT('F'));
    // The Tal_IS macros know ASCII only, so é is no letter to them although the Unicode predicates
    // treat it as one.
    EXPECT_FALSE(Tal_ISALPHA(0xE9));
    EXPECT_EQ(_Tal_ascii_whitespace[0x1F], 1);
}

TEST(UnicodeCtype, Identifiers) {
    const struct {
        const char *text;
        int ok;
    } cases[] = {
        {"name", 1},
        {"_private", 1},
        {"x1", 1},
        {"1x", 0},
        {"", 0},
        {"a-b", 0},
        {"\xc3\xa9t\xc3\xa9", 1},
        {"\xe5\x90\x8d\xe5\x89\x8d", 1},
        {"a\xcc\x81", 1},
        {"\xcc\x81"
         "a",
         0},
    };
    // A combining accent may continue an identifier but not begin one, so the same two characters
    // pass in one order and fail in the other. The empty text is not an identifier.
    for (const auto &c : cases) {
        Ref s = U8(c.text);
        EXPECT_EQ(TalUnicode_IsIdentifier(s), c.ok) << c.text;
    }
}

}  // namespace
