/* Tests of the two bytes builders: the public TalBytesWriter (sizes,
   growth, the three ways to finish) and the stack _TalBytesWriter (small
   buffer, overallocation, bytearray output). Built as the GoogleTest
   program runtime_test_bytes_writer. */
#include "test_bytes_util.h"

using namespace bytes_test;

namespace {

// 500 writes of three bytes, two of "zz" and six of "<42:x>" add up to 1508 bytes, which the size,
// the contents and the final terminator are all checked against.
TEST(BytesWriter, WritesGrowAndFinishExactly) {
    TalBytesWriter *w = TalBytesWriter_Create(0);
    ASSERT_NE(w, nullptr);
    std::string expected;
    for (int k = 0; k < 500; k++) {
        ASSERT_EQ(TalBytesWriter_WriteBytes(w, "abc", 3), 0);
        expected += "abc";
    }
    // A length of -1 makes the writer measure the text itself, so this adds two bytes.
    ASSERT_EQ(TalBytesWriter_WriteBytes(w, "zz", -1), 0);
    expected += "zz";
    ASSERT_EQ(TalBytesWriter_Format(w, "<%d:%s>", 42, "x"), 0);
    expected += "<42:x>";
    EXPECT_EQ(TalBytesWriter_GetSize(w), (Tal_ssize_t)expected.size());
    // Finish ends the writer, so w is not touched again and its size has to be read before this
    // call.
    Ref result(TalBytesWriter_Finish(w));
    ASSERT_TRUE(result);
    EXPECT_EQ(Str(result), expected);
    // The byte just past the counted length must be the terminator, although the size does not
    // include it.
    EXPECT_EQ(TalBytes_AS_STRING(result)[expected.size()], '\0');
}

TEST(BytesWriter, SizeAndPointerFinishes) {
    // One small and one large start, so both finishes are tried with little and with much to cut
    // off.
    for (Tal_ssize_t initial : {10, 1000}) {
        TalBytesWriter *w = TalBytesWriter_Create(initial);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(TalBytesWriter_GetSize(w), initial);
        memset(TalBytesWriter_GetData(w), 'q', (size_t)initial);
        // The given size becomes the length of the result: 5 of the 10 or 1000 bytes are kept.
        Ref cut(TalBytesWriter_FinishWithSize(w, 5));
        EXPECT_EQ(Str(cut), "qqqqq");

        // The first writer ended with its finish call, so the variable can take a new one without
        // a discard.
        w = TalBytesWriter_Create(initial);
        char *p = (char *)TalBytesWriter_GetData(w);
        memcpy(p, "pointer", 7);
        // The length is the distance from the start of the data to the pointer, here 7.
        Ref by_pointer(TalBytesWriter_FinishWithPointer(w, p + 7));
        EXPECT_EQ(Str(by_pointer), "pointer");
    }
    TalBytesWriter *w = TalBytesWriter_Create(3);
    Ref empty(TalBytesWriter_FinishWithSize(w, 0));
    // This compares object identity, not contents: an empty result has to be the one shared empty
    // bytes object.
    EXPECT_EQ(empty.get(), Ref(TalBytes_FromStringAndSize(nullptr, 0)).get());
}

TEST(BytesWriter, GrowAndUpdatePointerKeepsThePosition) {
    TalBytesWriter *w = TalBytesWriter_Create(4);
    char *p = (char *)TalBytesWriter_GetData(w);
    memcpy(p, "abcd", 4);
    // Growing may move the data, so the old pointer goes in and the one at the same offset comes
    // back. Here offset 4 is kept while the size goes from 4 to 604.
    p = (char *)TalBytesWriter_GrowAndUpdatePointer(w, 600, p + 4);
    ASSERT_NE(p, nullptr);
    memset(p, 'e', 600);
    // A negative amount shrinks the writer: 604 - 100 leaves 504.
    ASSERT_EQ(TalBytesWriter_Grow(w, -100), 0);
    EXPECT_EQ(TalBytesWriter_GetSize(w), 504);
    // Cutting to 6 keeps the front of the data, the four letters and the first two of the 600
    // filled bytes.
    ASSERT_EQ(TalBytesWriter_Resize(w, 6), 0);
    Ref result(TalBytesWriter_Finish(w));
    EXPECT_EQ(Str(result), "abcdee");
}

TEST(BytesWriter, Errors) {
    EXPECT_EQ(TalBytesWriter_Create(-1), nullptr);
    EXPECT_EQ(TakeError(), "ValueError: size must be >= 0");
    TalBytesWriter *w = TalBytesWriter_Create(2);
    // A refused resize or grow leaves the writer alive at its old size of 2, which the next calls
    // depend on.
    EXPECT_EQ(TalBytesWriter_Resize(w, -1), -1);
    EXPECT_EQ(TakeError(), "ValueError: size must be >= 0");
    // Shrinking by 3 from a size of 2 would give -1.
    EXPECT_EQ(TalBytesWriter_Grow(w, -3), -1);
    EXPECT_EQ(TakeError(), "ValueError: invalid size");
    // 3 is more than the 2 bytes the writer holds. This comes last because w is gone afterwards
    // even though the call fails.
    EXPECT_EQ(TalBytesWriter_FinishWithSize(w, 3), nullptr); /* frees the writer */
    EXPECT_EQ(TakeError(), "ValueError: invalid size");
    TalBytesWriter_Discard(nullptr);
    TalBytesWriter_Discard(TalBytesWriter_Create(5000));
}

TEST(StackBytesWriter, SmallBufferThenOverallocatedObject) {
    _TalBytesWriter writer;
    _TalBytesWriter_Init(&writer);
    // Options are set between Init and Alloc.
    writer.overallocate = 1;
    char *str = (char *)_TalBytesWriter_Alloc(&writer, 10);
    ASSERT_NE(str, nullptr);
    EXPECT_EQ(writer.use_small_buffer, 1);
    // As long as the small buffer inside the struct is in use, no bytes object exists yet.
    EXPECT_EQ(writer.buffer, nullptr);
    EXPECT_EQ(str, writer.small_buffer);
    memcpy(str, "0123456789", 10);
    str += 10;

    std::string expected = "0123456789";
    int reallocations = 0;
    for (int k = 0; k < 100; k++) {
        Tal_ssize_t before = writer.allocated;
        // The write position has to be replaced by the returned one, since a write that grows the
        // storage can move it.
        str = (char *)_TalBytesWriter_WriteBytes(&writer, str, "abcdefghij", 10);
        ASSERT_NE(str, nullptr);
        expected += "abcdefghij";
        if (writer.allocated != before) {
            /* Growth leaves a quarter more room than asked for. */
            reallocations++;
            EXPECT_EQ(writer.use_small_buffer, 0);
            // For example, a min_size of 520 gives 520 + 130 = 650 allocated bytes.
            EXPECT_EQ(writer.allocated, writer.min_size + writer.min_size / 4);
        }
    }
    EXPECT_GE(reallocations, 1);
    // Growing by a quarter keeps 100 appends, 1010 bytes in the end, down to a handful of moves.
    EXPECT_LE(reallocations, 4);
    EXPECT_EQ(writer.min_size, (Tal_ssize_t)expected.size());
    EXPECT_GT(writer.allocated, writer.min_size);
    // The end pointer sets the length, so the spare room is not part of the result.
    Ref result(_TalBytesWriter_Finish(&writer, str));
    ASSERT_TRUE(result);
    EXPECT_TRUE(TalBytes_CheckExact(result));
    EXPECT_EQ(Str(result), expected);
}

TEST(StackBytesWriter, ExactWithoutOverallocationAndByteArrayOutput) {
    _TalBytesWriter writer;
    _TalBytesWriter_Init(&writer);
    char *str = (char *)_TalBytesWriter_Alloc(&writer, 600);
    ASSERT_NE(str, nullptr);
    // With overallocate left off, the writer reserves just what was asked for.
    EXPECT_EQ(writer.allocated, 600);
    memset(str, 'x', 600);
    Ref result(_TalBytesWriter_Finish(&writer, str + 600));
    EXPECT_EQ(TalBytes_GET_SIZE(result), 600);

    // After Finish the same struct can be used again, but only through a new Init, which is
    // followed by setting the options again.
    _TalBytesWriter_Init(&writer);
    writer.use_bytearray = 1;
    str = (char *)_TalBytesWriter_Alloc(&writer, 3);
    memcpy(str, "abc", 3);
    Ref small(_TalBytesWriter_Finish(&writer, str + 3));
    EXPECT_EQ(Repr(small), "bytearray(b'abc')");

    _TalBytesWriter_Init(&writer);
    writer.use_bytearray = 1;
    str = (char *)_TalBytesWriter_Alloc(&writer, 1000);
    memset(str, 'y', 1000);
    // The end pointer stops two bytes short of the 1000 allocated, so the bytearray has to be
    // trimmed to 998.
    Ref big(_TalBytesWriter_Finish(&writer, str + 998));
    ASSERT_TRUE(TalByteArray_Check(big));
    EXPECT_EQ(TalByteArray_GET_SIZE(big), 998);

    _TalBytesWriter_Init(&writer);
    str = (char *)_TalBytesWriter_Alloc(&writer, 5);
    // Start and end are the same pointer, so the length is 0 and the shared empty bytes object is
    // expected, whatever was allocated.
    Ref none(_TalBytesWriter_Finish(&writer, str));
    EXPECT_EQ(none.get(), Ref(TalBytes_FromStringAndSize(nullptr, 0)).get());

    _TalBytesWriter_Init(&writer);
    str = (char *)_TalBytesWriter_Alloc(&writer, 2000);
    ASSERT_NE(str, nullptr);
    // Dealloc is the way out for a writer that is given up without Finish.
    _TalBytesWriter_Dealloc(&writer);
    EXPECT_EQ(writer.buffer, nullptr);
}

}  // namespace
