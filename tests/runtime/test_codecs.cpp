/* Tests of the codecs of str, the error handlers and the codec registry. */
#include "test_unicode_helpers.h"

#include <random>

using namespace talvo_test;

namespace {

/* repr() of a decoded str or the error. */
std::string decoded(TalObject *r) { return Result(r); }

/* The encoded bytes, or "<null>: error". */
std::string encoded(TalObject *r) {
    // The Ref takes over the new reference that the encoder call returned, so a test can pass the
    // call straight in and nothing is left to release by hand.
    Ref owned(r);
    return Bytes(owned);
}

/* ---- UTF-8 ------------------------------------------------------------- */

TEST(CodecUTF8, DecodeErrorMessages) {
    // The cases sit on the edges of the valid ranges. C0 could only start an overlong form, E0 80
    // would be overlong too, ED A0 would give a surrogate and F4 90 a value above U+10FFFF. When
    // the second byte is already out of range, only the first byte is reported. When the first two
    // bytes are good, as in E2 82 followed by a parenthesis, both are reported as 0-1, and the
    // same two bytes at the end of the input count as cut short instead.
    const struct {
        std::string input;
        const char *expected;
    } cases[] = {
        {"\x80", "'utf-8' codec can't decode byte 0x80 in position 0: invalid start byte"},
        {"ab\xc0\xaf", "'utf-8' codec can't decode byte 0xc0 in position 2: invalid start byte"},
        {"\xc3(", "'utf-8' codec can't decode byte 0xc3 in position 0: invalid continuation byte"},
        {"\xe0\x80\x80", "'utf-8' codec can't decode byte 0xe0 in position 0: invalid continuation byte"},
        {"\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
        {"\xe2\x82(", "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
        {"x\xe2\x82", "'utf-8' codec can't decode bytes in position 1-2: unexpected end of data"},
        {"\xf4\x90\x80\x80", "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
        {"\xf5", "'utf-8' codec can't decode byte 0xf5 in position 0: invalid start byte"},
    };
    for (const auto &c : cases) {
        // A null errors argument means strict. The call has to run before TakeError, which reads
        // the error that the call left behind.
        EXPECT_EQ(TalUnicode_DecodeUTF8(c.input.data(), (Tal_ssize_t)c.input.size(), nullptr), nullptr);
        EXPECT_EQ(TakeError(), std::string("UnicodeDecodeError: ") + c.expected);
    }
}

// The input holds two separate faults: the lone byte FF at position 1 and the unfinished sequence
// E2 82 at the end. The handlers differ in how they count the second one: replace writes a single
// U+FFFD for both bytes, while backslashreplace and surrogateescape work byte by byte. The last
// maps a byte to 0xDC00 plus its value, so E2 becomes U+DCE2.
TEST(CodecUTF8, EveryErrorHandler) {
    // The literal is split because a hex escape in C++ takes in all hex digits that follow, so the
    // letter b would otherwise become part of the escape.
    const std::string input = "a\xff"
                              "b\xe2\x82";
    const struct {
        const char *errors, *expected;
    } cases[] = {
        {"strict",
         "<error UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 1: invalid start byte>"},
        {"ignore", "'ab'"},
        {"replace", "'a\xef\xbf\xbd"
                    "b\xef\xbf\xbd'"},
        {"backslashreplace", "'a\\\\xffb\\\\xe2\\\\x82'"},
        {"surrogateescape", "'a\\udcffb\\udce2\\udc82'"},
        {"surrogatepass",
         "<error UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 1: invalid start byte>"},
        {"xmlcharrefreplace", "<error TypeError: don't know how to handle UnicodeDecodeError in error callback>"},
        {"no-such-handler", "<error LookupError: unknown error handler name 'no-such-handler'>"},
    };
    // The handler name is printed with a failure, since the input is the same for all rows.
    for (const auto &c : cases) {
        EXPECT_EQ(decoded(TalUnicode_DecodeUTF8(input.data(), (Tal_ssize_t)input.size(), c.errors)), c.expected)
            << c.errors;
    }
    // ED A0 80 is the three-byte pattern of U+D800: 0xD000 plus 0x20 shifted left by 6. Only
    // surrogatepass lets such a sequence through, and it turns the whole of it into one character,
    // so the five bytes give three characters. The encoder call below takes the same step
    // backwards.
    const std::string surrogate = "x\xed\xa0\x80y";
    EXPECT_EQ(decoded(TalUnicode_DecodeUTF8(surrogate.data(), 5, "surrogatepass")), "'x\\ud800y'");
    Ref lone(TalUnicode_FromOrdinal(0xD800));
    EXPECT_EQ(encoded(_TalUnicode_AsUTF8String(lone, "surrogatepass")), "\xed\xa0\x80");
}

TEST(CodecUTF8, EncodeWithHandlers) {
    // The code points go in through the format because UTF-8 source text cannot carry lone
    // surrogates. The string has a at 0, U+DC80 at 1, b at 2, U+D800 at 3, U+DFFF at 4 and c at 5.
    // Neighbouring bad characters are reported as one range, yet replace still writes one question
    // mark for each. The surrogateescape handler can turn U+DC80 back into byte 80 but has no byte
    // for the two at 3 and 4, so its error names 3-4 and not 1.
    Ref s(TalUnicode_FromFormat("a%cb%c%cc", 0xDC80, 0xD800, 0xDFFF));
    ASSERT_TRUE(s);
    const struct {
        const char *errors;
        std::string expected;
    } cases[] = {
        {"strict", "<null>: UnicodeEncodeError: 'utf-8' codec can't encode character '\\udc80' in position 1: "
                   "surrogates not allowed"},
        {"ignore", "abc"},
        {"replace", "a?b??c"},
        {"backslashreplace", "a\\udc80b\\ud800\\udfffc"},
        {"xmlcharrefreplace", "a&#56448;b&#55296;&#57343;c"},
        {"surrogatepass", "a\xed\xb2\x80"
                          "b\xed\xa0\x80\xed\xbf\xbf"
                          "c"},
        {"surrogateescape", "<null>: UnicodeEncodeError: 'utf-8' codec can't encode characters in position 3-4: "
                            "surrogates not allowed"},
    };
    for (const auto &c : cases) EXPECT_EQ(encoded(_TalUnicode_AsUTF8String(s, c.errors)), c.expected) << c.errors;
}

TEST(CodecUTF8, StatefulConsumed) {
    Tal_ssize_t consumed = -1;
    // The tail F0 9F 98 is three bytes of a four-byte character. With a consumed pointer that is
    // no error: the text stops before it and the count is 2, so the caller must pass those three
    // bytes again in front of the next chunk.
    Ref a(TalUnicode_DecodeUTF8Stateful("ab\xf0\x9f\x98", 5, nullptr, &consumed));
    ASSERT_TRUE(a);
    EXPECT_EQ(Text(a), "ab");
    EXPECT_EQ(consumed, 2);
    // This is a marker that no call on a two-byte input could store as its count, so finding it
    // again proves that the failed call did not write to it.
    consumed = 236892191;
    EXPECT_EQ(TalUnicode_DecodeUTF8Stateful("a\xff", 2, nullptr, &consumed), nullptr);
    EXPECT_EQ(consumed, 236892191) << "a failed call leaves the count alone";
    TakeError();
    /* an invalid sequence at the end is an error even when stateful */
    EXPECT_EQ(TalUnicode_DecodeUTF8Stateful("a\xe2(", 3, nullptr, &consumed), nullptr);
    TakeError();
    /* the fast path: long ASCII runs around a multi-byte character */
    std::string mixed = std::string(37, 'x') + "\xc3\xa9" + std::string(29, 'y');
    // The input is 37 + 2 + 29 = 68 bytes but 67 characters, because C3 A9 decodes to the single
    // character U+00E9 at index 37. A mistake in moving from the ASCII run to the multi-byte
    // character and back would change the length or shift that index.
    Ref m(TalUnicode_DecodeUTF8(mixed.data(), (Tal_ssize_t)mixed.size(), nullptr));
    ASSERT_TRUE(m);
    EXPECT_EQ(TalUnicode_GET_LENGTH(m.get()), 67);
    EXPECT_EQ(TalUnicode_READ_CHAR(m.get(), 37), 0xE9u);
}

/* ---- the file-system codec -------------------------------------------- */

TEST(CodecFS, SurrogateescapeRoundTripOfAnyBytes) {
    std::string all;
    // Zero is left out, since a null byte cannot be part of a file name; FSConverter refuses one
    // in the next test.
    for (int i = 1; i < 256; i++) all += (char)i;
    // The seed is fixed so that a failing round comes up again on the next run.
    std::mt19937 rng(12345);
    for (int round = 0; round < 50; round++) {
        std::string bytes = all;
        std::shuffle(bytes.begin(), bytes.end(), rng);
        // The remainder is 0 to 254, so the length is 1 to 255: never empty and never longer than
        // the shuffled bytes. Shuffling and cutting put valid, broken and unfinished UTF-8
        // sequences next to each other, and each of them has to come back byte for byte.
        bytes.resize(1 + rng() % bytes.size());
        Ref text(TalUnicode_DecodeFSDefaultAndSize(bytes.data(), (Tal_ssize_t)bytes.size()));
        // The streamed part is only evaluated when the assertion fails, so TakeError does not run
        // in a good round.
        ASSERT_TRUE(text) << TakeError();
        Ref back(TalUnicode_EncodeFSDefault(text));
        ASSERT_TRUE(back) << TakeError();
        EXPECT_EQ(Bytes(back), bytes);
    }
    // E9 would open a three-byte sequence, but the input ends there, so it is escaped as 0xDC00 +
    // 0xE9 = U+DCE9.
    Ref arg(TalUnicode_DecodeFSDefault("caf\xe9"));
    EXPECT_EQ(Repr(arg), "'caf\\udce9'");
}

TEST(CodecFS, ConverterAndDecoder) {
    TalObject *out = nullptr;
    Ref text = U8("dir/f\xc3\xa9");
    // On success the converter stores an object that the caller owns, and its return value says
    // that it can be called again to clean up.
    EXPECT_EQ(TalUnicode_FSConverter(text, &out), Tal_CLEANUP_SUPPORTED);
    EXPECT_EQ(Bytes(out), "dir/f\xc3\xa9");
    // This is the clean-up call: with a null object the converter works on what out already holds
    // and leaves it null. That is why no Tal_CLEAR is needed here, unlike after the conversions
    // below.
    EXPECT_EQ(TalUnicode_FSConverter(nullptr, &out), 1);
    EXPECT_EQ(out, nullptr);
    Ref raw = B("raw\xff");
    EXPECT_EQ(TalUnicode_FSConverter(raw, &out), Tal_CLEANUP_SUPPORTED);
    // Bytes are passed through as the same object and not copied. The Tal_CLEAR that follows drops
    // only the reference held by out; raw keeps its own and is used again for the decoder.
    EXPECT_EQ(out, raw.get());
    Tal_CLEAR(out);
    // The explicit length 3 keeps the null byte and the b after it; built from the bare literal,
    // the string would stop at a.
    Ref nul = B(std::string("a\0b", 3));
    EXPECT_EQ(TalUnicode_FSConverter(nul, &out), 0);
    EXPECT_EQ(TakeError(), "ValueError: embedded null byte");
    Ref num(TalLong_FromLong(3));
    EXPECT_EQ(TalUnicode_FSConverter(num, &out), 0);
    EXPECT_EQ(TakeError(), "TypeError: expected str, bytes or os.PathLike object, not int");

    EXPECT_EQ(TalUnicode_FSDecoder(raw, &out), Tal_CLEANUP_SUPPORTED);
    EXPECT_EQ(Repr(out), "'raw\\udcff'");
    Tal_CLEAR(out);
    EXPECT_EQ(TalUnicode_FSDecoder(num, &out), 0);
    EXPECT_EQ(TakeError(), "TypeError: path should be string, bytes, or os.PathLike, not int");
}

TEST(CodecLocale, UTF8WithLimitedHandlers) {
    EXPECT_EQ(decoded(TalUnicode_DecodeLocale("caf\xc3\xa9", nullptr)), "'caf\xc3\xa9'");
    EXPECT_EQ(decoded(TalUnicode_DecodeLocale("x\xff", "surrogateescape")), "'x\\udcff'");
    EXPECT_EQ(
        decoded(TalUnicode_DecodeLocale("x\xff", nullptr)),
        "<error UnicodeDecodeError: 'locale' codec can't decode byte 0xff in position 1: invalid start byte>");
    // The input x is plain ASCII and cannot fail to decode, so the error shows that the handler
    // name itself is refused. The locale functions take fewer handlers than the other codecs.
    EXPECT_EQ(decoded(TalUnicode_DecodeLocale("x", "replace")), "<error ValueError: unsupported error handler>");
    EXPECT_EQ(decoded(TalUnicode_DecodeLocaleAndSize("ab\0c", 4, nullptr)),
              "<error ValueError: embedded null byte>");
    Ref s(TalUnicode_FromFormat("a%c", 0xDCFF));
    EXPECT_EQ(encoded(TalUnicode_EncodeLocale(s, "surrogateescape")), "a\xff");
    EXPECT_EQ(
        encoded(TalUnicode_EncodeLocale(s, nullptr)),
        "<null>: UnicodeEncodeError: 'locale' codec can't encode character '\\udcff' in position 1: encoding error");
    wchar_t *w = nullptr;
    size_t len = 0;
    const char *reason = nullptr;
    // The result codes tell two failures apart. -2 means bytes that could not be decoded, with len
    // set to the offset of the first bad byte, here 2, and reason set to the message. -3 means an
    // unsupported handler, which is why the second call uses valid input.
    EXPECT_EQ(_Tal_DecodeLocaleEx("ab\xc3(", &w, &len, &reason, 0, _Tal_ERROR_STRICT), -2);
    EXPECT_EQ(len, 2u);
    EXPECT_STREQ(reason, "invalid continuation byte");
    EXPECT_EQ(_Tal_DecodeLocaleEx("ab", &w, &len, &reason, 0, _Tal_ERROR_REPLACE), -3);
}

/* ---- UTF-16, UTF-32, UTF-7 ----------------------------------------------- */

TEST(CodecUTF16, ByteOrderMarks) {
    // On input 0 asks for the order to be found from a mark, -1 means little-endian and 1
    // big-endian. A mark is dropped and reported only when the input value is 0; with a fixed
    // order, FF FE is ordinary text and comes out as U+FEFF. The last row is a surrogate pair:
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    const struct {
        std::string input;
        int byteorder_in;
        int byteorder_out;
        const char *expected;
    } cases[] = {
        {std::string("\xff\xfe"
                     "a\0",
                     4),
         0, -1, "'a'"},
        {std::string("\xfe\xff\0a", 4), 0, 1, "'a'"},
        {std::string("a\0", 2), 0, 0, "'a'"},
        {std::string("\0a", 2), 1, 1, "'a'"},
        {std::string("\xff\xfe"
                     "a\0",
                     4),
         -1, -1, "'\\ufeffa'"},
        {std::string("=\xd8\x00\xde", 4), -1, -1, "'\xf0\x9f\x98\x80'"},
    };
    for (const auto &c : cases) {
        // The decoder reads and writes the order through the pointer, so each row needs its own
        // variable.
        int bo = c.byteorder_in;
        EXPECT_EQ(decoded(TalUnicode_DecodeUTF16(c.input.data(), (Tal_ssize_t)c.input.size(), nullptr, &bo)),
                  c.expected);
        EXPECT_EQ(bo, c.byteorder_out) << c.expected;
    }
    int bo = 0;
    EXPECT_EQ(
        decoded(TalUnicode_DecodeUTF16("a\0b", 3, nullptr, &bo)),
        "<error UnicodeDecodeError: 'utf-16-le' codec can't decode byte 0x62 in position 2: truncated data>");
    // The order is set again before each call because the call may have changed it. The two errors
    // that follow differ: a low surrogate with nothing before it is an illegal encoding, while a
    // high surrogate followed by an ordinary unit is an illegal surrogate.
    bo = -1;
    EXPECT_EQ(
        decoded(TalUnicode_DecodeUTF16("\x00\xdc", 2, nullptr, &bo)),
        "<error UnicodeDecodeError: 'utf-16-le' codec can't decode bytes in position 0-1: illegal encoding>");
    bo = -1;
    EXPECT_EQ(
        decoded(TalUnicode_DecodeUTF16("\x00\xd8"
                                       "a\0",
                                       4, nullptr, &bo)),
        "<error UnicodeDecodeError: 'utf-16-le' codec can't decode bytes in position 0-1: illegal UTF-16 surrogate>");
    bo = -1;
    // Only the two bytes of the high surrogate are replaced. Decoding goes on right after them, so
    // the a is kept and not swallowed as the missing half.
    EXPECT_EQ(decoded(TalUnicode_DecodeUTF16("\x00\xd8"
                                             "a\0",
                                             4, "replace", &bo)),
              "'\xef\xbf\xbd"
              "a'");

    Tal_ssize_t consumed = -1;
    bo = 0;
    // The seven bytes are the mark (2), a (2), a high surrogate (2) and half of the next unit (1).
    // The count stops at 4, before the high surrogate, because the pair must be decoded as a
    // whole. The order found is stored as -1, so a later call on the rest can do without a mark.
    Ref part(TalUnicode_DecodeUTF16Stateful("\xff\xfe"
                                            "a\0=\xd8\x00",
                                            7, nullptr, &bo, &consumed));
    ASSERT_TRUE(part);
    EXPECT_EQ(Text(part), "a");
    EXPECT_EQ(consumed, 4) << "an incomplete surrogate pair waits for more input";
    EXPECT_EQ(bo, -1);

    Ref s(TalUnicode_FromFormat("a%c", 0x1F600));
    EXPECT_EQ(encoded(TalUnicode_AsUTF16String(s)), std::string("\xff\xfe"
                                                                "a\0=\xd8\x00\xde",
                                                                8));
    // An explicit byte order writes no mark, so the result is 6 bytes where the call above gives
    // 8.
    EXPECT_EQ(encoded(_TalUnicode_EncodeUTF16(s, nullptr, 1)), std::string("\0a\xd8=\xde\x00", 6));
    Ref lone(TalUnicode_FromOrdinal(0xDC00));
    EXPECT_EQ(encoded(_TalUnicode_EncodeUTF16(lone, nullptr, -1)),
              "<null>: UnicodeEncodeError: 'utf-16-le' codec can't encode character '\\udc00' in position 0: "
              "surrogates not allowed");
    EXPECT_EQ(encoded(_TalUnicode_EncodeUTF16(lone, "surrogatepass", -1)), std::string("\x00\xdc", 2));
    // The replacement text is itself encoded in the target order: the six characters of the escape
    // become six big-endian units, 12 bytes. The literal is split where a null is followed by the
    // digit 0, which would otherwise join the octal escape.
    EXPECT_EQ(encoded(_TalUnicode_EncodeUTF16(lone, "backslashreplace", 1)), std::string("\0\\\0u\0d\0c\0"
                                                                                         "0\0"
                                                                                         "0",
                                                                                         12));
}

TEST(CodecUTF32, ByteOrderMarksAndRanges) {
    int bo = 0;
    std::string le("\xff\xfe\0\0"
                   "a\0\0\0",
                   8);
    EXPECT_EQ(decoded(TalUnicode_DecodeUTF32(le.data(), 8, nullptr, &bo)), "'a'");
    EXPECT_EQ(bo, -1);
    bo = 0;
    std::string be("\0\0\xfe\xff\0\0\0a", 8);
    EXPECT_EQ(decoded(TalUnicode_DecodeUTF32(be.data(), 8, nullptr, &bo)), "'a'");
    EXPECT_EQ(bo, 1);
    bo = -1;
    // Read as little-endian these bytes are 0x00110000, one above the highest code point 0x10FFFF.
    // The order is still -1 from the line above and holds for the remaining decoder calls too.
    std::string big("\0\0\x11\0", 4);
    EXPECT_EQ(decoded(TalUnicode_DecodeUTF32(big.data(), 4, nullptr, &bo)),
              "<error UnicodeDecodeError: 'utf-32-le' codec can't decode bytes in position 0-3: code point not in "
              "range(0x110000)>");
    std::string sur("\0\xd8\0\0", 4);
    EXPECT_EQ(decoded(TalUnicode_DecodeUTF32(sur.data(), 4, nullptr, &bo)),
              "<error UnicodeDecodeError: 'utf-32-le' codec can't decode bytes in position 0-3: code point in "
              "surrogate code point range(0xd800, 0xe000)>");
    EXPECT_EQ(decoded(TalUnicode_DecodeUTF32(sur.data(), 4, "surrogatepass", &bo)), "'\\ud800'");
    Tal_ssize_t consumed = -1;
    // Six bytes hold one whole four-byte unit and half of another, so one character comes out and
    // the last two bytes stay unread.
    Ref part(TalUnicode_DecodeUTF32Stateful("a\0\0\0b\0", 6, nullptr, &bo, &consumed));
    EXPECT_EQ(Text(part), "a");
    EXPECT_EQ(consumed, 4);
    Ref s = U8("\xe2\x82\xac");
    EXPECT_EQ(encoded(TalUnicode_AsUTF32String(s)), std::string("\xff\xfe\0\0\xac\x20\0\0", 8));
    EXPECT_EQ(encoded(_TalUnicode_EncodeUTF32(s, nullptr, 1)), std::string("\0\0\x20\xac", 4));
}

TEST(CodecUTF7, RoundTripsAndErrors) {
    Ref s(TalUnicode_FromFormat("Hi Mom -%c-! A+B %c", 0x263A, 0x1F600));
    Ref e(_TalUnicode_EncodeUTF7(s, 0, 0, nullptr));
    ASSERT_TRUE(e);
    // U+263A has 16 bits, which fill three base64 characters with two zero bits added: 9, 35 and
    // 40, or Jjo. The hyphen after them closes the run, and the next one is the hyphen of the
    // text. A literal plus sign is written as a plus and a hyphen. U+1F600 goes in as its
    // surrogate pair, 32 bits in six characters, and its run is closed at the end of the string.
    EXPECT_EQ(Bytes(e), "Hi Mom -+Jjo--! A+-B +2D3eAA-");
    Ref back(TalUnicode_DecodeUTF7(TalBytes_AS_STRING(e.get()), TalBytes_GET_SIZE(e.get()), nullptr));
    EXPECT_EQ(TalUnicode_Compare(back, s), 0);
    // The range starts at the plus sign that opened the run, not at the bad byte, so it covers
    // positions 1-2.
    EXPECT_EQ(decoded(TalUnicode_DecodeUTF7("a+\xff", 3, nullptr)),
              "<error UnicodeDecodeError: 'utf-7' codec can't decode bytes in position 1-2: ill-formed sequence>");
    EXPECT_EQ(decoded(TalUnicode_DecodeUTF7("\xff", 1, "replace")), "'\xef\xbf\xbd'");
    Tal_ssize_t consumed = -1;
    // The base64 run is still open and has only 12 of the 16 bits it needs. The count therefore
    // goes back to the plus sign at position 2, and the next call must be given the run from its
    // start.
    Ref part(TalUnicode_DecodeUTF7Stateful("ab+Jj", 5, nullptr, &consumed));
    EXPECT_EQ(Text(part), "ab");
    EXPECT_EQ(consumed, 2);
}

/* ---- ASCII, Latin-1, escapes, charmap ---------------------------------- */

TEST(CodecSingleByte, EncodeErrorsAndHandlers) {
    Ref s = U8("\xc3\xa4\xe2\x82\xac"
               "x"); /* ä€x */
    // The limit only picks the encoder: 128 for ASCII, 256 for Latin-1. ASCII can hold neither of
    // the first two characters, so they form one error range 0-1. Latin-1 can hold U+00E4, so
    // there the error is at position 1 alone and replace keeps E4 as a byte.
    const struct {
        int limit;
        const char *errors;
        std::string expected;
    } cases[] = {
        {128, "strict",
         "<null>: UnicodeEncodeError: 'ascii' codec can't encode characters in position 0-1: "
         "ordinal not in range(128)"},
        {128, "ignore", "x"},
        {128, "replace", "??x"},
        {128, "xmlcharrefreplace", "&#228;&#8364;x"},
        {128, "backslashreplace", "\\xe4\\u20acx"},
        {128, "namereplace", "\\N{LATIN SMALL LETTER A WITH DIAERESIS}\\N{EURO SIGN}x"},
        {256, "strict",
         "<null>: UnicodeEncodeError: 'latin-1' codec can't encode character '\\u20ac' in position 1: "
         "ordinal not in range(256)"},
        {256, "replace", "\xe4?x"},
    };
    for (const auto &c : cases) {
        TalObject *r =
            c.limit == 128 ? _TalUnicode_AsASCIIString(s, c.errors) : _TalUnicode_AsLatin1String(s, c.errors);
        EXPECT_EQ(encoded(r), c.expected) << c.limit << " " << c.errors;
    }
    EXPECT_EQ(
        decoded(TalUnicode_DecodeASCII("a\x80z", 3, nullptr)),
        "<error UnicodeDecodeError: 'ascii' codec can't decode byte 0x80 in position 1: ordinal not in range(128)>");
    EXPECT_EQ(decoded(TalUnicode_DecodeASCII("a\x80z", 3, "surrogateescape")), "'a\\udc80z'");
    EXPECT_EQ(decoded(TalUnicode_DecodeLatin1("\xe9\xff", 2, nullptr)), "'\xc3\xa9\xc3\xbf'");
}

TEST(CodecEscapes, UnicodeAndRawEscapes) {
    const struct {
        std::string input;
        const char *expected;
    } decode_cases[] = {
        {"a\\tb\\n\\x41\\u20ac\\U0001F600\\101\\\\", "'a\\tb\\nA\xe2\x82\xac\xf0\x9f\x98\x80"
                                                     "A\\\\'"},
        {"line\\\ncont", "'linecont'"},
        {"\\x4",
         "<error UnicodeDecodeError: 'unicodeescape' codec can't decode bytes in position 0-2: truncated \\xXX escape>"},
        {"\\u12x4",
         "<error UnicodeDecodeError: 'unicodeescape' codec can't decode bytes in position 0-3: truncated \\uXXXX escape>"},
        {"\\U00110000",
         "<error UnicodeDecodeError: 'unicodeescape' codec can't decode bytes in position 0-9: illegal Unicode character>"},
        {"end\\",
         "<error UnicodeDecodeError: 'unicodeescape' codec can't decode byte 0x5c in position 3: \\ at end of string>"},
    };
    for (const auto &c : decode_cases) {
        EXPECT_EQ(decoded(TalUnicode_DecodeUnicodeEscape(c.input.data(), (Tal_ssize_t)c.input.size(), nullptr)),
                  c.expected)
            << c.input;
    }
    // The faulty escape is replaced as a whole by one U+FFFD, and decoding resumes at the z that
    // ended it.
    EXPECT_EQ(decoded(TalUnicode_DecodeUnicodeEscape("a\\x4z", 5, "replace")), "'a\xef\xbf\xbd"
                                                                               "z'");
    /* \N{...} needs the character database module; without it the
       decoder says so */
    std::string named = decoded(TalUnicode_DecodeUnicodeEscape("x\\N{LATIN SMALL LETTER A}", 25, nullptr));
    EXPECT_TRUE(named == "'xa'" ||
                named == "<error UnicodeError: \\N escapes not supported (can't load chardb module)>")
        << named;
    Ref s(TalUnicode_FromFormat("a\\'\t%c%c%c", 0xE9, 0x20AC, 0x1F600));
    // This form doubles the backslash and escapes the tab and everything outside ASCII, but leaves
    // the quote alone. The raw form below keeps the backslash, the tab and the byte E9 as they are
    // and escapes only characters above U+00FF.
    EXPECT_EQ(encoded(TalUnicode_AsUnicodeEscapeString(s)), "a\\\\'\\t\\xe9\\u20ac\\U0001f600");
    EXPECT_EQ(encoded(TalUnicode_AsRawUnicodeEscapeString(s)), "a\\'\t\xe9\\u20ac\\U0001f600");
    EXPECT_EQ(decoded(TalUnicode_DecodeRawUnicodeEscape("a\\u20ac\\n\\\\u0041", 16, nullptr)),
              "'a\xe2\x82\xac\\\\n\\\\A'");
    EXPECT_EQ(decoded(TalUnicode_DecodeRawUnicodeEscape("\\U00110000", 10, nullptr)),
              "<error UnicodeDecodeError: 'rawunicodeescape' codec can't decode bytes in position 0-9: "
              "\\Uxxxxxxxx out of range>");
}

TEST(CodecCharmap, TablesAndMappings) {
    // In a table given as str the byte is the index, so 02 00 01 picks c, a, b. The U+FFFE at
    // index 3 marks that byte as undefined, and a byte past the end of the table, such as 09
    // below, is treated in the same way.
    Ref table = U8("abc\xef\xbf\xbe");
    EXPECT_EQ(decoded(TalUnicode_DecodeCharmap("\x02\x00\x01", 3, table, nullptr)), "'cab'");
    EXPECT_EQ(
        decoded(TalUnicode_DecodeCharmap("\x03", 1, table, nullptr)),
        "<error UnicodeDecodeError: 'charmap' codec can't decode byte 0x03 in position 0: character maps to <undefined>>");
    EXPECT_EQ(decoded(TalUnicode_DecodeCharmap("\x09\x03", 2, table, "replace")), "'\xef\xbf\xbd\xef\xbf\xbd'");
    // A dict maps bytes to a str of any length or to a code point, so one byte may give several
    // characters. Passing no mapping at all, as below, decodes as Latin-1.
    Ref dmap(Tal_BuildValue("{i:s,i:i,i:O}", 1, "one", 2, 0x20AC, 3, Tal_None));
    EXPECT_EQ(decoded(TalUnicode_DecodeCharmap("\x01\x02", 2, dmap, nullptr)), "'one\xe2\x82\xac'");
    EXPECT_EQ(decoded(TalUnicode_DecodeCharmap("\xe9", 1, nullptr, nullptr)), "'\xc3\xa9'");

    // For encoding, the values are byte numbers or bytes objects, so one character may give
    // several bytes. A character that is not in the dict, like b below, is an error.
    Ref emap(Tal_BuildValue("{i:i,i:y}", 'a', 'A', 0x20AC, "EUR"));
    Ref text = U8("a\xe2\x82\xac"
                  "a");
    EXPECT_EQ(encoded(TalUnicode_AsCharmapString(text, emap)), "AEURA");
    Ref other = U8("ab");
    EXPECT_EQ(
        encoded(TalUnicode_AsCharmapString(other, emap)),
        "<null>: UnicodeEncodeError: 'charmap' codec can't encode character '\\x62' in position 1: character maps to <undefined>");
    std::string latin;
    // Byte i stands for character 255 - i, and BuildEncodingMap has to turn that table round. So
    // U+00FF encodes to 0 and a, which is 97, to 158 or 9E.
    for (int i = 0; i < 256; i++) latin += (char)(255 - i);
    Ref rev(TalUnicode_DecodeLatin1(latin.data(), 256, nullptr));
    Ref map(TalUnicode_BuildEncodingMap(rev));
    ASSERT_TRUE(map) << TakeError();
    Ref ab = U8("\xc3\xbf"
                "a");
    EXPECT_EQ(encoded(TalUnicode_AsCharmapString(ab, map)), std::string("\0\x9e", 2));
}

/* ---- by name ------------------------------------------------------------- */

TEST(CodecByName, NormalisedNamesAndUnknownOnes) {
    Ref euro = U8("\xe2\x82\xac");
    // The names differ from one another in case and separators and include the short alias U8.
    // Each one is used for encoding and then for decoding the same bytes, so both directions have
    // to accept the spelling.
    const struct {
        const char *encoding;
        std::string bytes;
    } cases[] = {
        {"UTF-8", "\xe2\x82\xac"},     {"utf8", "\xe2\x82\xac"}, {"U8", "\xe2\x82\xac"},
        {"utf-16-le", "\xac\x20"},     {"UTF_16BE", "\x20\xac"}, {"utf-32-be", std::string("\0\0\x20\xac", 4)},
        {"unicode_escape", "\\u20ac"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(encoded(TalUnicode_AsEncodedString(euro, c.encoding, nullptr)), c.bytes) << c.encoding;
        EXPECT_EQ(decoded(TalUnicode_Decode(c.bytes.data(), (Tal_ssize_t)c.bytes.size(), c.encoding, nullptr)),
                  "'\xe2\x82\xac'")
            << c.encoding;
    }
    EXPECT_EQ(decoded(TalUnicode_Decode("\xe9", 1, "ISO-8859-1", nullptr)), "'\xc3\xa9'");
    EXPECT_EQ(decoded(TalUnicode_Decode("\xe9", 1, "Latin 1", nullptr)), "'\xc3\xa9'");
    EXPECT_EQ(decoded(TalUnicode_Decode("x", 1, "no-such-codec", nullptr)),
              "<error LookupError: unknown encoding: no-such-codec>");
    EXPECT_EQ(encoded(TalUnicode_AsEncodedString(euro, "no-such-codec", nullptr)),
              "<null>: LookupError: unknown encoding: no-such-codec");
    EXPECT_STREQ(TalUnicode_GetDefaultEncoding(), "utf-8");
    Ref raw = B("\xc3\xa9");
    // With no encoding given, the bytes are read as UTF-8. The two calls below fail because of the
    // type of the object, before its content could matter: a str is already decoded, and an int
    // has no bytes to read.
    EXPECT_EQ(decoded(TalUnicode_FromEncodedObject(raw, nullptr, nullptr)), "'\xc3\xa9'");
    EXPECT_EQ(decoded(TalUnicode_FromEncodedObject(euro, "utf-8", nullptr)),
              "<error TypeError: decoding str is not supported>");
    Ref num(TalLong_FromLong(1));
    EXPECT_EQ(decoded(TalUnicode_FromEncodedObject(num, "utf-8", nullptr)),
              "<error TypeError: decoding to str: need a bytes-like object, int found>");
}

/* ---- the registry --------------------------------------------------------- */

/* A codec "upper-ascii": encodes to upper-case ASCII bytes and decodes
   bytes as lower-case text. */
TalObject *test_encoder(TalObject *, TalObject *args) {
    // The item is borrowed from the args tuple and so is not wrapped in a Ref. An encoder returns
    // a pair of the result and the number of input characters it used. The O format adds a
    // reference of its own, so the Ref may release the bytes on return.
    TalObject *text = TalTuple_GET_ITEM(args, 0);
    Ref upper(TalObject_CallMethod(text, "upper", nullptr));
    if (!upper) return nullptr;
    Ref bytes(TalUnicode_AsASCIIString(upper));
    if (!bytes) return nullptr;
    return Tal_BuildValue("(On)", bytes.get(), TalUnicode_GET_LENGTH(text));
}

TalObject *test_decoder(TalObject *, TalObject *args) {
    TalObject *data = TalTuple_GET_ITEM(args, 0);
    Ref text(TalUnicode_FromEncodedObject(data, "ascii", nullptr));
    if (!text) return nullptr;
    Ref lower(TalObject_CallMethod(text, "lower", nullptr));
    if (!lower) return nullptr;
    // The length is taken from the decoded text, which for ASCII equals the number of input bytes.
    return Tal_BuildValue("(On)", lower.get(), TalUnicode_GET_LENGTH(text.get()));
}

TalObject *test_search(TalObject *, TalObject *name) {
    // The registry passes the name in normalised form, in lower case with an underscore for the
    // hyphen or space, so the comparison must use that spelling. None means that this function
    // does not know the codec.
    if (!TalUnicode_EqualToUTF8(name, "upper_ascii")) Tal_RETURN_NONE;
    // The definitions are static because the function objects go on pointing to them after this
    // function has returned.
    static TalMethodDef enc_def = {"enc", test_encoder, METH_VARARGS, nullptr};
    static TalMethodDef dec_def = {"dec", test_decoder, METH_VARARGS, nullptr};
    Ref enc(TalCFunction_New(&enc_def, nullptr));
    Ref dec(TalCFunction_New(&dec_def, nullptr));
    // A search result has four items. Only the encoder and the decoder are needed by the calls in
    // the test, so the last two are None.
    return Tal_BuildValue("(OOOO)", enc.get(), dec.get(), Tal_None, Tal_None);
}

TEST(CodecRegistry, SearchFunctionsAndCache) {
    static TalMethodDef search_def = {"search", test_search, METH_O, nullptr};
    Ref search(TalCFunction_New(&search_def, nullptr));
    // The order of the lookups matters. This miss must not be remembered, or the check after
    // Register would fail. After Unregister the name must be unknown again although it has been
    // looked up several times by then, so the cached entry has to go as well.
    EXPECT_EQ(TalCodec_KnownEncoding("upper-ascii"), 0);
    ASSERT_EQ(TalCodec_Register(search), 0);
    EXPECT_EQ(TalCodec_KnownEncoding("Upper ASCII"), 1);
    Ref text = U8("MiXed");
    EXPECT_EQ(encoded(TalUnicode_AsEncodedString(text, "upper-ascii", nullptr)), "MIXED");
    EXPECT_EQ(decoded(TalUnicode_Decode("ABC", 3, "upper-ascii", nullptr)), "'abc'");
    Ref enc(TalCodec_Encoder("upper-ascii"));
    EXPECT_TRUE(enc && TalCallable_Check(enc));
    Ref num(TalLong_FromLong(1));
    EXPECT_EQ(TalCodec_Register(num), -1);
    EXPECT_EQ(TakeError(), "TypeError: argument must be callable");
    ASSERT_EQ(TalCodec_Unregister(search), 0);
    EXPECT_EQ(TalCodec_KnownEncoding("upper-ascii"), 0);
    // KnownEncoding answers 0 without leaving an error set.
    EXPECT_FALSE(TalErr_Occurred());
}

// A handler gets the exception and returns the replacement text with the position at which to go
// on. Returning end skips exactly the faulty range. Decode and encode errors have separate
// getters, hence the type check; an object of another kind makes the second getter fail, and its
// error is passed on.
TalObject *bracket_handler(TalObject *, TalObject *exc) {
    Tal_ssize_t end;
    if (TalObject_TypeCheck(exc, (TalTypeObject *)TalExc_UnicodeDecodeError)) {
        if (TalUnicodeDecodeError_GetEnd(exc, &end) < 0) return nullptr;
    } else if (TalUnicodeEncodeError_GetEnd(exc, &end) < 0) {
        return nullptr;
    }
    return Tal_BuildValue("(sn)", "[?]", end);
}

// The first item is an int where a str is required, so the codec must refuse the pair.
TalObject *bad_handler(TalObject *, TalObject *) { return Tal_BuildValue("(ii)", 1, 2); }

TalObject *skip_all_handler(TalObject *, TalObject *) { return Tal_BuildValue("(sn)", "", (Tal_ssize_t)-1); }

TEST(CodecRegistry, HandlersRegisteredByName) {
    static TalMethodDef bracket_def = {"bracket", bracket_handler, METH_O, nullptr};
    static TalMethodDef bad_def = {"bad", bad_handler, METH_O, nullptr};
    static TalMethodDef skip_def = {"skip", skip_all_handler, METH_O, nullptr};
    Ref bracket(TalCFunction_New(&bracket_def, nullptr));
    Ref bad(TalCFunction_New(&bad_def, nullptr));
    Ref skip(TalCFunction_New(&skip_def, nullptr));
    ASSERT_EQ(TalCodec_RegisterError("test.bracket", bracket), 0);
    ASSERT_EQ(TalCodec_RegisterError("test.bad", bad), 0);
    ASSERT_EQ(TalCodec_RegisterError("test.skip", skip), 0);
    // FF and FE are separate invalid start bytes, so the handler is called once for each and its
    // text appears twice.
    EXPECT_EQ(decoded(TalUnicode_DecodeUTF8("a\xff\xfe"
                                            "b",
                                            4, "test.bracket")),
              "'a[?][?]b'");
    Ref s = U8("a\xe2\x82\xac"
               "b");
    EXPECT_EQ(encoded(_TalUnicode_AsASCIIString(s, "test.bracket")), "a[?]b");
    EXPECT_EQ(decoded(TalUnicode_DecodeUTF8("a\xff", 2, "test.bad")),
              "<error TypeError: decoding error handler must return (str, int) tuple>");
    EXPECT_EQ(encoded(_TalUnicode_AsASCIIString(s, "test.bad")),
              "<null>: TypeError: encoding error handler must return (str, int) tuple");
    /* a negative position counts from the end */
    EXPECT_EQ(decoded(TalUnicode_DecodeUTF8("a\xffxyz", 5, "test.skip")), "'az'");
    Ref found(TalCodec_LookupError("test.bracket"));
    // The lookup must give back the very object that was registered, so the pointers are compared.
    EXPECT_EQ(found.get(), bracket.get());
    Ref strict(TalCodec_LookupError(nullptr));
    EXPECT_TRUE(strict);
    EXPECT_EQ(TalCodec_LookupError("test.none"), nullptr);
    EXPECT_EQ(TakeError(), "LookupError: unknown error handler name 'test.none'");
    Ref num(TalLong_FromLong(1));
    EXPECT_EQ(TalCodec_RegisterError("test.num", num), -1);
    EXPECT_EQ(TakeError(), "TypeError: handler must be callable");
}

TEST(CodecRegistry, BuiltinHandlerFunctions) {
    // The end is exclusive: start 2 and end 4 cover the bytes FF and FE, which the message shows
    // as 2-3. The handlers return that end as the position to resume at.
    Ref exc(TalUnicodeDecodeError_Create("utf-8", "ab\xff\xfe", 4, 2, 4, "invalid start byte"));
    ASSERT_TRUE(exc);
    EXPECT_EQ(Result(TalCodec_IgnoreErrors(exc)), "('', 4)");
    EXPECT_EQ(Result(TalCodec_ReplaceErrors(exc)), "('\xef\xbf\xbd', 4)");
    EXPECT_EQ(Result(TalCodec_BackslashReplaceErrors(exc)), "('\\\\xff\\\\xfe', 4)");
    EXPECT_EQ(Result(TalCodec_XMLCharRefReplaceErrors(exc)),
              "<error TypeError: don't know how to handle UnicodeDecodeError in error callback>");
    EXPECT_EQ(Result(TalCodec_StrictErrors(exc)),
              "<error UnicodeDecodeError: 'utf-8' codec can't decode bytes in position 2-3: invalid start byte>");
    Ref text = U8("x\xe2\x82\xac\xc3\xa9");
    // The casts are needed because the arguments are variadic: the n format reads a Tal_ssize_t,
    // and a plain int would not be widened to it.
    Ref enc(TalObject_CallFunction(TalExc_UnicodeEncodeError, "sOnns", "ascii", text.get(), (Tal_ssize_t)1,
                                   (Tal_ssize_t)3, "ordinal not in range(128)"));
    ASSERT_TRUE(enc);
    // For an encode error replace gives one question mark per character, while for the decode
    // error above it gave one U+FFFD for the whole range. The literal is split because two
    // question marks and a quote in a row form a trigraph.
    EXPECT_EQ(Result(TalCodec_ReplaceErrors(enc)), "('?"
                                                   "?', 3)");
    EXPECT_EQ(Result(TalCodec_XMLCharRefReplaceErrors(enc)), "('&#8364;&#233;', 3)");
    EXPECT_EQ(Result(TalCodec_BackslashReplaceErrors(enc)), "('\\\\u20ac\\\\xe9', 3)");
    Ref num(TalLong_FromLong(1));
    EXPECT_EQ(Result(TalCodec_IgnoreErrors(num)),
              "<error TypeError: don't know how to handle int in error callback>");
    // The strict handler raises whatever exception it is given, so for an int it complains that
    // this is no exception, in other words than the remaining handlers use.
    EXPECT_EQ(Result(TalCodec_StrictErrors(num)), "<error TypeError: codec must pass exception instance>");
    EXPECT_EQ(_Tal_GetErrorHandler(nullptr), _Tal_ERROR_STRICT);
    EXPECT_EQ(_Tal_GetErrorHandler("surrogateescape"), _Tal_ERROR_SURROGATEESCAPE);
    // The name namereplace works as a handler but has no value of its own here, so it comes out as
    // the general one.
    EXPECT_EQ(_Tal_GetErrorHandler("namereplace"), _Tal_ERROR_OTHER);
}

}  // namespace
