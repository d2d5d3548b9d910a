/* Tests of the file calls for native code: a file object over a
   descriptor, lines read with and without their newline, writes of
   objects and text, the standard printer and universal-newline fgets.
   Built as runtime_test_fileobject. */
#include "support.h"

#include <cstdio>
#include <string>
#include <unistd.h>

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;

namespace {

/* A file object over a temporary file holding text. */
Ref text_file(const char *text, const char *mode) {
    FILE *fp = tmpfile();
    fputs(text, fp);
    // Flush first so the text is in the file itself. The duplicate then keeps the temporary file
    // alive once fclose has closed fp's own descriptor.
    fflush(fp);
    int fd = dup(fileno(fp));
    fclose(fp);
    // The duplicate shares its file offset with the descriptor that wrote the text, so without
    // this seek reads would start at the end.
    lseek(fd, 0, SEEK_SET);
    return Ref(TalFile_FromFd(fd, nullptr, mode, -1, nullptr, nullptr, nullptr, 1));
}

TEST(FileObject, GetLineForms) {
    Ref f = text_file("one\ntwo\nlast", "r");
    ASSERT_TRUE(f) << TakeError();
    EXPECT_EQ(Repr(Ref(TalFile_GetLine(f, 0))), "'one\\n'");
    // The limit picks the form: 0 reads a whole line with its newline, 2 reads at most two
    // characters, a negative limit strips the newline. After 'tw' the rest of that line is "o\n",
    // which the next call returns as 'o'.
    EXPECT_EQ(Repr(Ref(TalFile_GetLine(f, 2))), "'tw'");
    EXPECT_EQ(Repr(Ref(TalFile_GetLine(f, -1))), "'o'");
    EXPECT_EQ(Repr(Ref(TalFile_GetLine(f, -1))), "'last'");
    // At the end of the file a negative limit raises EOFError instead of returning an empty line.
    EXPECT_FALSE(Ref(TalFile_GetLine(f, -1)));
    EXPECT_EQ(TakeError(), "EOFError: EOF when reading a line");
    Ref b = text_file("raw\n", "rb");
    EXPECT_EQ(Repr(Ref(TalFile_GetLine(b, -1))), "b'raw'");
    Ref closed(TalObject_CallMethod(f, "close", nullptr));
    Ref closed_b(TalObject_CallMethod(b, "close", nullptr));
}

TEST(FileObject, WritesThroughTheFile) {
    Ref io(TalImport_ImportModule("_io"));
    Ref buf(TalObject_CallMethod(io, "StringIO", nullptr));
    ASSERT_TRUE(buf) << TakeError();
    Ref s(TalUnicode_FromString("x"));
    // Tal_PRINT_RAW writes str(), giving x, while flags 0 write repr(), giving 'x' with its
    // quotes.
    EXPECT_EQ(TalFile_WriteObject(s, buf, Tal_PRINT_RAW), 0);
    EXPECT_EQ(TalFile_WriteObject(s, buf, 0), 0);
    EXPECT_EQ(TalFile_WriteString(" end", buf), 0);
    EXPECT_EQ(Repr(Ref(TalObject_CallMethod(buf, "getvalue", nullptr))), "\"x'x' end\"");
    EXPECT_EQ(TalFile_WriteObject(s, nullptr, 0), -1);
    EXPECT_EQ(TakeError(), "TypeError: writeobject with NULL file");
    // With an exception already pending, WriteString fails without writing and leaves that
    // exception in place.
    TalErr_SetString(TalExc_KeyError, "pending");
    EXPECT_EQ(TalFile_WriteString("lost", buf), -1);
    EXPECT_EQ(TakeError(), "KeyError: 'pending'");
}

TEST(FileObject, StdPrinter) {
    EXPECT_FALSE(Ref(TalFile_NewStdPrinter(3)));
    EXPECT_NE(TakeError(), "");
    Ref p(TalFile_NewStdPrinter(2));
    ASSERT_TRUE(p) << TakeError();
    Ref n(TalObject_CallMethod(p, "fileno", nullptr));
    EXPECT_EQ(TalLong_AsLong(n), 2);
    Ref w(TalObject_CallMethod(p, "write", "s", "printer \xc3\xa9\n"));
    ASSERT_TRUE(w) << TakeError();
    // The result counts characters, not bytes: eight for "printer ", one for the two-byte letter
    // and one for the newline.
    EXPECT_EQ(TalLong_AsLong(w), 10);
}

TEST(FileObject, UniversalNewlineFgets) {
    FILE *fp = tmpfile();
    fputs("a\r\nb\rc\nlong line", fp);
    rewind(fp);
    // Six bytes hold five characters and the terminator, so "long line" arrives as "long " and
    // "line".
    char buf[6];
    std::string got;
    while (Tal_UniversalNewlineFgets(buf, sizeof buf, fp, nullptr) != nullptr) got += std::string(buf) + "|";
    fclose(fp);
    EXPECT_EQ(got, "a\n|b\n|c\n|long |line|");
}

}  // namespace
