// open() and the minimal io layer behind it: newline modes, UTF-8 split
// across read chunks, tell/seek over decoded text, error handlers, mixed
// reads and writes, buffered binary streams, and the mode and argument
// errors. Built as runtime_test_builtins_io by tests/CMakeLists.txt.
#include "support.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;
using talvo_test::Text;

namespace {

// Gives each test a path of its own and a reference to open. GoogleTest builds a new fixture
// object for each test, so no stream or path carries over from one to the next.
class OpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the path, so tests running at the same time do not share a
        // file.
        path_ = testing::TempDir() + "talvo_io_" + testing::UnitTest::GetInstance()->current_test_info()->name();
        // A file left by an interrupted run would break tests that count on its absence, such as
        // the FileNotFoundError check. Failure to remove is ignored, since normally there is
        // nothing there.
        remove(path_.c_str());
        Ref builtins(TalImport_ImportModule("builtins"));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use open_
        // without checking it.
        ASSERT_TRUE(builtins) << TakeError();
        open_.reset(TalObject_GetAttrString(builtins, "open"));
        ASSERT_TRUE(open_) << TakeError();
    }
    void TearDown() override { remove(path_.c_str()); }

    /* open(path, mode, **kwargs); kwargs is stolen. */
    Ref Open(const char *mode, TalObject *kwargs = nullptr) {
        // Owning kwargs from the start releases it on return, whether the call succeeds or not. An
        // empty k passes null, meaning no keywords.
        Ref k(kwargs);
        Ref args(Tal_BuildValue("(ss)", path_.c_str(), mode));
        return Ref(TalObject_Call(open_, args, k));
    }

    // Binary mode puts the bytes in the file unchanged, so a test controls the exact line endings
    // and invalid sequences. The length is passed explicitly. An ASSERT here returns only from
    // this helper, not from the calling test.
    void WriteBytes(const std::string &data) {
        Ref f = Open("wb");
        ASSERT_TRUE(f) << TakeError();
        Ref r(TalObject_CallMethod(f, "write", "y#", data.data(), (Tal_ssize_t)data.size()));
        ASSERT_TRUE(r) << TakeError();
        // The close pushes buffered data out, and its own result is checked because a write error
        // may show up only now.
        Ref c(TalObject_CallMethod(f, "close", nullptr));
        ASSERT_TRUE(c) << TakeError();
    }

    // Reads the file back without decoding or newline translation. It returns a value, so it
    // cannot use ASSERT and guards each step against null instead. A failure is recorded and
    // yields an empty string.
    std::string ReadBytes() {
        Ref f = Open("rb");
        Ref data(f ? TalObject_CallMethod(f, "read", nullptr) : nullptr);
        EXPECT_TRUE(data) << TakeError();
        Ref c(f ? TalObject_CallMethod(f, "close", nullptr) : nullptr);
        return data ? std::string(TalBytes_AS_STRING(data), (size_t)TalBytes_GET_SIZE(data)) : "";
    }

    // Borrows its argument, so a temporary Ref passed to it stays alive until the full expression
    // ends. Null means failure, and reading the error also clears it for the next call.
    static std::string Result(TalObject *r) { return r ? Repr(r) : "!" + TakeError(); }

    std::string path_;
    Ref open_;
};

}  // namespace

TEST_F(OpenTest, NewlineModes) {
    WriteBytes("a\nb\r\nc\rd");
    struct {
        TalObject *newline;
        const char *lines;
    } cases[] = {
        {Tal_None, "['a\\n', 'b\\n', 'c\\n', 'd']"},
        {nullptr, "['a\\n', 'b\\r\\n', 'c\\r', 'd']"}, /* '' */
        {nullptr, "['a\\n', 'b\\r\\n', 'c\\rd']"},     /* '\n' */
        {nullptr, "['a\\nb\\r\\n', 'c\\rd']"},         /* '\r\n' */
    };
    // Runs in step with the rows of cases. The null in the first place selects the None stored
    // there, while the other rows take their newline from this array.
    const char *spelled[] = {nullptr, "", "\n", "\r\n"};
    for (int i = 0; i < 4; i++) {
        // The Ref releases what it holds, so None needs a reference of its own to match the newly
        // created string of the other branch.
        Ref nl(spelled[i] ? TalUnicode_FromString(spelled[i]) : Tal_NewRef(cases[i].newline));
        Ref f = Open("r", Tal_BuildValue("{sO}", "newline", nl.get()));
        ASSERT_TRUE(f) << TakeError();
        Ref lines(TalObject_CallMethod(f, "readlines", nullptr));
        // The same nine bytes are split four ways: None ends lines at all three endings and turns
        // each into \n, the empty string ends them at the same places but keeps them as they are,
        // and the last two split only at the exact ending given.
        EXPECT_EQ(Result(lines), cases[i].lines) << i;
        Ref c(TalObject_CallMethod(f, "close", nullptr));
    }
    /* read(n) counts characters after translation and keeps '\r\n' whole. */
    Ref f = Open("r");
    // Four characters, "a\nb\n", use up five bytes, since \r\n counts as one. Stopping between \r
    // and \n would make the next read begin with an extra newline.
    Ref part(TalObject_CallMethod(f, "read", "i", 4));
    EXPECT_EQ(Result(part), "'a\\nb\\n'");
    Ref rest(TalObject_CallMethod(f, "read", nullptr));
    EXPECT_EQ(Result(rest), "'c\\nd'");
    Ref c(TalObject_CallMethod(f, "close", nullptr));
}

TEST_F(OpenTest, WritingTranslatesToTheChosenNewline) {
    Ref f = Open("w", Tal_BuildValue("{ss}", "newline", "\r\n"));
    ASSERT_TRUE(f) << TakeError();
    Ref n(TalObject_CallMethod(f, "write", "s", "x\ny\n"));
    // The count is of the characters passed in, 4, not of the 6 bytes that end up in the file.
    EXPECT_EQ(Result(n), "4");
    Ref c(TalObject_CallMethod(f, "close", nullptr));
    EXPECT_EQ(ReadBytes(), "x\r\ny\r\n");
}

TEST_F(OpenTest, Utf8SplitAcrossChunks) {
    /* The two bytes of U+00E9 straddle the first 8192-byte read. */
    std::string data(8191, 'a');
    data += "\xc3\xa9z\n";
    // The file has 8195 bytes: 8191 letters, two bytes for the accented character, z and a
    // newline. The decoder must keep the first half of the pair until the next chunk brings the
    // second.
    WriteBytes(data);
    Ref f = Open("r");
    Ref text(TalObject_CallMethod(f, "read", nullptr));
    ASSERT_TRUE(text) << TakeError();
    // One less than the byte count, because the pair decodes to one character.
    EXPECT_EQ(TalUnicode_GetLength(text), 8194);
    EXPECT_EQ(TalUnicode_ReadChar(text, 8191), 0xe9u);
    // All characters before this point take one byte, so offset 8190 is the last a. Reading three
    // characters from there crosses the chunk boundary again, this time after a seek has reset the
    // decoding.
    Ref back(TalObject_CallMethod(f, "seek", "i", 8190));
    Ref chars(TalObject_CallMethod(f, "read", "i", 3));
    EXPECT_EQ(Result(chars), "'a\xc3\xa9z'");
    Ref c(TalObject_CallMethod(f, "close", nullptr));
}

TEST_F(OpenTest, TellAfterReadlineCountsBytes) {
    WriteBytes("\xc3\xa9t\xc3\xa9\nsecond\nthird\n");
    Ref f = Open("r");
    Ref line(TalObject_CallMethod(f, "readline", nullptr));
    EXPECT_EQ(Result(line), "'\xc3\xa9t\xc3\xa9\\n'");
    // The line has 4 characters but takes 2 + 1 + 2 + 1 = 6 bytes. The position must be that of
    // the text handed out, even when the stream has already read further ahead.
    Ref pos(TalObject_CallMethod(f, "tell", nullptr));
    EXPECT_EQ(Result(pos), "6");
    // Moves past the second line, so that getting it again below proves that the seek went back.
    Ref skip(TalObject_CallMethod(f, "readline", nullptr));
    Ref seek(TalObject_CallMethod(f, "seek", "O", pos.get()));
    Ref again(TalObject_CallMethod(f, "readline", nullptr));
    EXPECT_EQ(Result(again), "'second\\n'");
    // A whence of 1 means relative to the current position. Text streams refuse a nonzero offset
    // there, as a number of characters does not translate into a number of bytes.
    EXPECT_EQ(Result(Ref(TalObject_CallMethod(f, "seek", "ii", 1, 1))),
              "!UnsupportedOperation: can't do nonzero cur-relative seeks");
    Ref c(TalObject_CallMethod(f, "close", nullptr));
}

TEST_F(OpenTest, ErrorHandlers) {
    WriteBytes("ok\xff\n");
    Ref strict = Open("r");
    EXPECT_EQ(Result(Ref(TalObject_CallMethod(strict, "read", nullptr))),
              "!UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 2: invalid start byte");
    Ref c1(TalObject_CallMethod(strict, "close", nullptr));
    Ref escaping = Open("r", Tal_BuildValue("{ss}", "errors", "surrogateescape"));
    Ref text(TalObject_CallMethod(escaping, "read", nullptr));
    // The handler maps the undecodable byte to a lone surrogate, 0xdc00 + 0xff = 0xdcff, which
    // keeps its value for writing.
    EXPECT_EQ(Result(text), "'ok\\udcff\\n'");
    Ref c2(TalObject_CallMethod(escaping, "close", nullptr));
    Ref out = Open("w", Tal_BuildValue("{ss}", "errors", "surrogateescape"));
    // The text goes in as an object because it holds the surrogate. Encoding it with the same
    // handler restores the single byte 0xff, so the round trip loses nothing.
    Ref w(TalObject_CallMethod(out, "write", "O", text.get()));
    Ref c3(TalObject_CallMethod(out, "close", nullptr));
    EXPECT_EQ(ReadBytes(), "ok\xff\n");
    Ref latin = Open("w", Tal_BuildValue("{ss}", "encoding", "latin-1"));
    // The euro sign is U+20AC, above the 255 that latin-1 can hold. The error has to come from
    // write itself and not from the later close.
    EXPECT_EQ(
        Result(Ref(TalObject_CallMethod(latin, "write", "s", "\xe2\x82\xac"))),
        "!UnicodeEncodeError: 'latin-1' codec can't encode character '\\u20ac' in position 0: ordinal not in "
        "range(256)");
    Ref c4(TalObject_CallMethod(latin, "close", nullptr));
}

TEST_F(OpenTest, ReadingThenWritingContinuesAtTheLogicalPosition) {
    WriteBytes("abcdef\n");
    Ref f = Open("r+");
    ASSERT_TRUE(f) << TakeError();
    // Reading two characters may fill the buffer with the whole short file. The write that follows
    // has to go to offset 2, where the reader logically stands, and not where the underlying file
    // position ended up.
    Ref two(TalObject_CallMethod(f, "read", "i", 2));
    EXPECT_EQ(Result(two), "'ab'");
    Ref w(TalObject_CallMethod(f, "write", "s", "XY"));
    Ref c(TalObject_CallMethod(f, "close", nullptr));
    EXPECT_EQ(ReadBytes(), "abXYef\n");
    Ref a = Open("a");
    Ref w2(TalObject_CallMethod(a, "write", "s", "more\n"));
    Ref t(TalObject_CallMethod(a, "tell", nullptr));
    // Appending starts at the end: 7 bytes already there plus 5 written make 12, counted before
    // the close.
    EXPECT_EQ(Result(t), "12");
    Ref c2(TalObject_CallMethod(a, "close", nullptr));
    EXPECT_EQ(ReadBytes(), "abXYef\nmore\n");
}

TEST_F(OpenTest, BufferedBinaryStreams) {
    Ref w = Open("wb");
    Ref n(TalObject_CallMethod(w, "write", "y", "line1\nline2\nrest"));
    // Lines of 6 and 6 bytes and a rest of 4 make 16. The position includes bytes that are still
    // in the buffer.
    EXPECT_EQ(Result(Ref(TalObject_CallMethod(w, "tell", nullptr))), "16");
    EXPECT_EQ(Result(Ref(TalObject_GetAttrString(w, "mode"))), "'wb'");
    Ref c(TalObject_CallMethod(w, "close", nullptr));
    Ref r = Open("rb");
    EXPECT_EQ(Result(Ref(TalObject_CallMethod(r, "readline", nullptr))), "b'line1\\n'");
    // peek shows the buffered bytes without consuming them, so the read1 below still starts at
    // "line2".
    EXPECT_EQ(Result(Ref(TalObject_CallMethod(r, "peek", nullptr))), "b'line2\\nrest'");
    EXPECT_EQ(Result(Ref(TalObject_CallMethod(r, "read1", "i", 3))), "b'lin'");
    // The first line took 6 bytes and read1 another 3. Neither the peek nor the reading ahead may
    // count.
    EXPECT_EQ(Result(Ref(TalObject_CallMethod(r, "tell", nullptr))), "9");
    // A whence of 2 measures from the end, so -4 gives 16 - 4 = 12, the start of "rest".
    EXPECT_EQ(Result(Ref(TalObject_CallMethod(r, "seek", "ii", -4, 2))), "12");
    EXPECT_EQ(Result(Ref(TalObject_CallMethod(r, "read", nullptr))), "b'rest'");
    EXPECT_EQ(Result(Ref(TalObject_CallMethod(r, "write", "y", "x"))), "!UnsupportedOperation: write");
    Ref c2(TalObject_CallMethod(r, "close", nullptr));
    // Without buffering, open returns the raw file object itself, which the type name confirms.
    Ref raw = Open("rb", Tal_BuildValue("{si}", "buffering", 0));
    EXPECT_EQ(std::string(Tal_TYPE(raw.get())->tp_name), "_io.FileIO");
    EXPECT_EQ(Result(Ref(TalObject_CallMethod(raw, "read", "i", 5))), "b'line1'");
    Ref c3(TalObject_CallMethod(raw, "close", nullptr));
}

TEST_F(OpenTest, ClosedStreamsAndContextManagers) {
    Ref f = Open("w");
    ASSERT_TRUE(f) << TakeError();
    std::string repr = Repr(f);
    EXPECT_EQ(repr, "<_io.TextIOWrapper name='" + path_ + "' mode='w' encoding='utf-8'>");
    Ref entered(TalObject_CallMethod(f, "__enter__", nullptr));
    // __enter__ returns the same stream, so the name bound by a with statement is the object that
    // __exit__ closes.
    EXPECT_EQ(entered.get(), f.get());
    // Three None values stand for leaving the block without an exception.
    Ref exited(TalObject_CallMethod(f, "__exit__", "OOO", Tal_None, Tal_None, Tal_None));
    EXPECT_EQ(Result(Ref(TalObject_GetAttrString(f, "closed"))), "True");
    EXPECT_EQ(Result(Ref(TalObject_CallMethod(f, "write", "s", "x"))),
              "!ValueError: I/O operation on closed file.");
    // Closing twice is allowed and does nothing more, unlike the write above, which fails once the
    // stream is closed.
    EXPECT_EQ(Result(Ref(TalObject_CallMethod(f, "close", nullptr))), "None");
}

TEST_F(OpenTest, ModeAndArgumentErrors) {
    EXPECT_EQ(Result(Open("rw")), "!ValueError: must have exactly one of create/read/write/append mode");
    EXPECT_EQ(Result(Open("rr")), "!ValueError: invalid mode: 'rr'");
    EXPECT_EQ(Result(Open("rq")), "!ValueError: invalid mode: 'rq'");
    EXPECT_EQ(Result(Open("rbt")), "!ValueError: can't have text and binary mode at once");
    EXPECT_EQ(Result(Open("rb", Tal_BuildValue("{ss}", "encoding", "utf-8"))),
              "!ValueError: binary mode doesn't take an encoding argument");
    EXPECT_EQ(Result(Open("w", Tal_BuildValue("{si}", "buffering", 0))),
              "!ValueError: can't have unbuffered text I/O");
    EXPECT_EQ(Result(Open("w", Tal_BuildValue("{ss}", "newline", "x"))),
              "!ValueError: illegal newline value: 'x'");
    EXPECT_EQ(Result(Open("w", Tal_BuildValue("{ss}", "encoding", "no-such-codec"))),
              "!LookupError: unknown encoding: no-such-codec");
    // The file must still be absent at this point, so the rejected "w" calls above may not have
    // created it: their arguments have to be checked before the file is opened.
    EXPECT_EQ(Result(Open("r")), "!FileNotFoundError: [Errno 2] No such file or directory: '" + path_ + "'");
    // Creates an empty file, since exclusive creation fails only when the path exists.
    WriteBytes("");
    EXPECT_EQ(Result(Open("x")), "!FileExistsError: [Errno 17] File exists: '" + path_ + "'");
    // Calls open_ directly because Open supplies its own path. A whole number would be taken as a
    // file descriptor, but a float is neither that nor a path.
    Ref args(Tal_BuildValue("(ds)", 1.5, "r"));
    EXPECT_EQ(Result(Ref(TalObject_Call(open_, args, nullptr))),
              "!TypeError: integer argument expected, got float");
}

TEST(IOModule, ImportsAsBuiltInModule) {
    Ref io(TalImport_ImportModule("_io"));
    ASSERT_TRUE(io) << TakeError();
    for (const char *name : {"FileIO", "BufferedReader", "BufferedWriter", "BufferedRandom", "TextIOWrapper",
                             "UnsupportedOperation", "DEFAULT_BUFFER_SIZE", "open"}) {
        Ref attr(TalObject_GetAttrString(io, name));
        EXPECT_TRUE(attr) << name << ": " << TakeError();
    }
    Ref unsupported(TalObject_GetAttrString(io, "UnsupportedOperation"));
    // The class derives from both OSError and ValueError, so handlers for either one catch a
    // refused operation.
    EXPECT_TRUE(TalType_IsSubtype((TalTypeObject *)unsupported.get(), (TalTypeObject *)TalExc_OSError));
    EXPECT_TRUE(TalType_IsSubtype((TalTypeObject *)unsupported.get(), (TalTypeObject *)TalExc_ValueError));
}

TEST_F(OpenTest, ThreadsSharingABufferedWriterKeepEveryLine) {
    /* The writers share one stream over a pipe that a slow reader drains:
       they block in the raw write with the runtime lock released, so the
       others come in while a flush is under way. Every line must arrive
       exactly once. */
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // An integer in place of the path makes open wrap that descriptor. The stream then owns the
    // write end and closes it, while the read end stays with the test.
    Ref args(Tal_BuildValue("(is)", fds[1], "wb"));
    // The small buffer fills within a few lines, so flushes happen all the time and threads meet
    // in them often.
    Ref f(TalObject_Call(open_, args, Ref(Tal_BuildValue("{si}", "buffering", 64))));
    ASSERT_TRUE(f) << TakeError();
    std::string received;
    std::thread reader([&] {
        char buf[1024];
        ssize_t n;
        // The loop ends when read returns 0, which happens once the write end is closed and the
        // pipe is empty. This thread touches no runtime objects, so it works without the runtime
        // lock.
        while ((n = read(fds[0], buf, sizeof buf)) > 0) {
            received.append(buf, (size_t)n);
            usleep(200);
        }
    });
    constexpr int kThreads = 4, kWrites = 1500; /* several times what a pipe holds */
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // The main thread must give up the runtime lock before it waits in join. Otherwise the writers
    // could not get it and nobody would make progress.
    Tal_BEGIN_ALLOW_THREADS
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // shared by reference and outlives them, as they are joined below.
        threads.emplace_back([&, t] {
            // A thread started by native code must attach itself to the runtime and hold the lock
            // before it uses any object.
            TalGILState_STATE state = TalGILState_Ensure();
            for (int i = 0; i < kWrites; i++) {
                char line[64];
                int n = snprintf(line, sizeof line, "%d %05d ..........................\n", t, i);
                TalObject *r = TalObject_CallMethod(f, "write", "y#", line, (Tal_ssize_t)n);
                if (r == nullptr) {
                    // Failures are only counted here and checked after the joins. The error is
                    // cleared so that it does not stay pending for this thread's next write.
                    failures++;
                    TalErr_Clear();
                }
                // r is a plain pointer, so it is released by hand while the lock is still held.
                // The X form accepts the null of a failed write.
                Tal_XDECREF(r);
            }
            TalGILState_Release(state);
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    Tal_END_ALLOW_THREADS
    Ref c(TalObject_CallMethod(f, "close", nullptr));
    ASSERT_TRUE(c) << TakeError();
    // The close above flushed the last lines and shut the write end, which lets the reader finish.
    // Only after this join may received be read here.
    reader.join();
    close(fds[0]);
    EXPECT_EQ(failures.load(), 0);
    // Each line has its own counter at t * kWrites + i: write 7 of thread 2 is at 2 * 1500 + 7 =
    // 3007.
    std::vector<int> seen(kThreads * kWrites, 0);
    size_t lines = 0;
    for (size_t pos = 0; pos < received.size(); lines++) {
        size_t nl = received.find('\n', pos);
        int t = -1, i = -1;
        // A missing newline is ruled out first, because adding 1 to npos would wrap pos round to 0
        // and start over. The range checks keep a damaged number from indexing outside seen.
        if (nl == std::string::npos || sscanf(received.c_str() + pos, "%d %d", &t, &i) != 2 || t < 0 ||
            t >= kThreads || i < 0 || i >= kWrites) {
            ADD_FAILURE() << "garbled line at byte " << pos;
            break;
        }
        seen[t * kWrites + i]++;
        pos = nl + 1;
    }
    // A garbled line leaves the loop before it is counted, so the total also falls short in that
    // case.
    EXPECT_EQ(lines, seen.size());
    for (size_t k = 0; k < seen.size(); k++) {
        if (seen[k] != 1) {
            // Turns the index back into its parts: 3007 % 1500 is write 7 and 3007 / 1500 is
            // thread 2. Only the first wrong counter is reported, to keep the output short.
            ADD_FAILURE() << "line " << k % kWrites << " of thread " << k / kWrites << " arrived " << seen[k]
                          << " times";
            break;
        }
    }
}
