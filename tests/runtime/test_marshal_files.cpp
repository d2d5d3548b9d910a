/* Tests of the file calls of the serial form: fixed-size numbers written
   little-endian, objects read back one after another or as the rest of a
   file, and short files raising EOFError. Built as
   runtime_test_marshal_files. */
#include "support.h"

#include <cstdio>

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;

namespace {

// Owns a temporary stream and closes it on scope exit, also when an ASSERT leaves the test early.
// tmpfile can fail and give null, so the pointer has to be checked before use.
struct TempFile {
    FILE *fp = tmpfile();
    ~TempFile() {
        if (fp != nullptr) fclose(fp);
    }
};

TEST(MarshalFiles, NumbersAreLittleEndianAndSigned) {
    TempFile t;
    ASSERT_NE(t.fp, nullptr);
    // Stored as the bytes 78 56 34 12, lowest first.
    TalMarshal_WriteLongToFile(0x12345678L, t.fp, 4);
    TalMarshal_WriteLongToFile(-2L, t.fp, 4);
    // A stream open for both needs a repositioning call between writing and reading.
    rewind(t.fp);
    unsigned char raw[4];
    ASSERT_EQ(fread(raw, 1, 4, t.fp), 4u);
    EXPECT_EQ(raw[0], 0x78);
    EXPECT_EQ(raw[3], 0x12);
    rewind(t.fp);
    // Two short reads split the first long: 78 56 gives 0x5678, then 34 12 gives 0x1234.
    EXPECT_EQ(TalMarshal_ReadShortFromFile(t.fp), 0x5678);
    EXPECT_EQ(TalMarshal_ReadShortFromFile(t.fp), 0x1234);
    EXPECT_EQ(TalMarshal_ReadLongFromFile(t.fp), -2L);
    // Two shorts and one long make 2 + 2 + 4 bytes, the whole file.
    EXPECT_EQ(ftell(t.fp), 8);
    // -1 is also a valid short, so only the pending error shows the end of the file.
    EXPECT_EQ(TalMarshal_ReadShortFromFile(t.fp), -1);
    EXPECT_EQ(TakeError(), "EOFError: marshal data too short");
}

TEST(MarshalFiles, ObjectsOneAfterAnotherAndTheLast) {
    TempFile t;
    ASSERT_NE(t.fp, nullptr);
    Ref a(Tal_BuildValue("(is[d])", 7, "x", 1.5));
    Ref b(Tal_BuildValue("{s:i}", "k", 2));
    // The two objects use different format versions; the readers below are not told which.
    TalMarshal_WriteObjectToFile(a, t.fp, 4);
    TalMarshal_WriteObjectToFile(b, t.fp, 2);
    ASSERT_FALSE(TalErr_Occurred()) << TakeError();
    long size = ftell(t.fp);
    rewind(t.fp);
    Ref ra(TalMarshal_ReadObjectFromFile(t.fp));
    ASSERT_TRUE(ra) << TakeError();
    EXPECT_EQ(Repr(ra), "(7, 'x', [1.5])");
    // Only b is left, so reading the rest of the file must stop exactly at size.
    Ref rb(TalMarshal_ReadLastObjectFromFile(t.fp));
    ASSERT_TRUE(rb) << TakeError();
    EXPECT_EQ(Repr(rb), "{'k': 2}");
    EXPECT_EQ(ftell(t.fp), size);
    EXPECT_FALSE(Ref(TalMarshal_ReadObjectFromFile(t.fp)));
    EXPECT_EQ(TakeError(), "EOFError: marshal data too short");
}

TEST(MarshalFiles, StringFormsAndUnwritableValues) {
    Ref v(Tal_BuildValue("[iy]", -5, "b"));
    Ref data(TalMarshal_WriteObjectToString(v, 4));
    ASSERT_TRUE(data) << TakeError();
    Ref back(TalMarshal_ReadObjectFromString(TalBytes_AS_STRING(data), TalBytes_GET_SIZE(data)));
    EXPECT_EQ(Repr(back), "[-5, b'b']");
    TempFile t;
    // The builtins dict holds functions, which have no serial form.
    TalMarshal_WriteObjectToFile(TalEval_GetBuiltins(), t.fp, 4);
    EXPECT_EQ(TakeError(), "ValueError: unmarshallable object");
}

}  // namespace
