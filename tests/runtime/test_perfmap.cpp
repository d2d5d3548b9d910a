/* The perf map and the trampolines: the lines of /tmp/perf-<pid>.map, the
   refusal of a link or a non-plain file at that path, trampolines named in
   the map, and frames evaluated through them giving the same results. */
#include "support.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

using namespace talvo_test;

namespace {

// The pid is read on each call, so after a fork the same call names the child's own map.
std::string own_map() { return "/tmp/perf-" + std::to_string((long)getpid()) + ".map"; }

// A file that does not exist reads as no lines at all, which the fork test counts on.
std::vector<std::string> map_lines() {
    std::ifstream in(own_map());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class PerfMap : public ::testing::Test {
protected:
    // The map is closed before it is removed. Otherwise the next test would go on writing to a
    // file that no longer has a name, and would find nothing at the path.
    void TearDown() override {
        TalUnstable_PerfMapState_Fini();
        unlink(own_map().c_str());
    }
};

// Numbers are written in lower-case hex without 0x, so 0x7f00ab and 0x40 become "7f00ab 40", and a
// null start becomes "0". The name runs to the end of the line and may hold spaces.
TEST_F(PerfMap, EntriesAreHexStartHexSizeName) {
    ASSERT_EQ(TalUnstable_PerfMapState_Init(), 0);
    ASSERT_EQ(TalUnstable_WritePerfMapEntry((void *)0x7f00ab, 0x40, "first entry"), 0);
    ASSERT_EQ(TalUnstable_WritePerfMapEntry(nullptr, 1, "zero"), 0);
    TalUnstable_PerfMapState_Fini();
    /* Writing again reopens the map and appends. */
    ASSERT_EQ(TalUnstable_WritePerfMapEntry((void *)0x10, 0xfff, "after fini"), 0);
    std::vector<std::string> expected = {"7f00ab 40 first entry", "0 1 zero", "10 fff after fini"};
    // The last entry is read back with the map still open, so each write has to reach the file at
    // once.
    EXPECT_EQ(map_lines(), expected);
    struct stat st;
    ASSERT_EQ(stat(own_map().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// EXPECT_EXIT runs its block in a forked child. Exit code 2 means that the set-up failed, 1 that
// the file was not refused, 0 success. For the link, the target must also still be empty, which
// shows that nothing was written through it.
TEST_F(PerfMap, LinksAndOtherFilesAtThePathAreRefused) {
    /* Each case in a child, whose own map path is prepared first. */
    EXPECT_EXIT(
        {
            std::string target = "/tmp/perf-target-" + std::to_string((long)getpid());
            FILE *t = fopen(target.c_str(), "w");
            fclose(t);
            if (symlink(target.c_str(), own_map().c_str()) != 0) exit(2);
            int r = TalUnstable_WritePerfMapEntry((void *)1, 1, "x");
            struct stat st;
            stat(target.c_str(), &st);
            unlink(own_map().c_str());
            unlink(target.c_str());
            exit(r == -1 && st.st_size == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // A blocking open of a FIFO for writing waits for a reader, and there is none, so getting -1
    // also shows that Init did not hang.
    EXPECT_EXIT(
        {
            if (mkfifo(own_map().c_str(), 0600) != 0) exit(2);
            int r = TalUnstable_PerfMapState_Init();
            unlink(own_map().c_str());
            exit(r == -1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(PerfMap, TrampolinesAreNamedAndRunTheCode) {
    Ref globals(TalDict_New());
    Ref builtins(TalImport_ImportModule("builtins"));
    TalDict_SetItemString(globals, "__builtins__", builtins);
    const char *source = "def fib(n):\n"
                         "    return n if n < 2 else fib(n - 1) + fib(n - 2)\n";
    Ref done(TalRun_String(source, Tal_file_input, globals, globals));
    ASSERT_TRUE(done) << TakeError();
    // The dict lends its reference; Tal_XNewRef makes an owned one and lets a null through.
    Ref fib(Tal_XNewRef(TalDict_GetItemString(globals, "fib")));
    Ref code(TalObject_GetAttrString(fib, "__code__"));
    ASSERT_EQ(TalUnstable_PerfTrampoline_CompileCode((TalCodeObject *)code.get()), 0);
    ASSERT_EQ(TalUnstable_PerfTrampoline_CompileCode((TalCodeObject *)code.get()), 0); /* once per code */
    std::vector<std::string> lines = map_lines();
    // Two compilations of the same code object left one line.
    ASSERT_EQ(lines.size(), 1u);
    // The start address differs from run to run, so only the rest is matched. The size is hex: 10
    // stands for 16 bytes.
    EXPECT_NE(lines[0].find(" 10 talvo::fib:<string>"), std::string::npos) << lines[0];

    ASSERT_EQ(_TalPerfTrampoline_Activate(), 0);
    EXPECT_TRUE(_TalPerfTrampoline_IsActive());
    Ref arg(TalLong_FromLong(20));
    Ref result(TalObject_CallOneArg(fib, arg));
    // Switched off before the result is checked, because a failing ASSERT returns at once and
    // would leave the trampolines active for later tests.
    _TalPerfTrampoline_Deactivate();
    EXPECT_FALSE(_TalPerfTrampoline_IsActive());
    ASSERT_TRUE(result) << TakeError();
    EXPECT_EQ(TalLong_AsLong(result), 6765);
    // Both calls return 1, so the result is not the setting just made. The second call leaves
    // persistence off.
    EXPECT_EQ(TalUnstable_PerfTrampoline_SetPersistAfterFork(1), 1);
    EXPECT_EQ(TalUnstable_PerfTrampoline_SetPersistAfterFork(0), 1);
}

TEST_F(PerfMap, ForkedChildrenKeepTheTrampolinesOnlyWhenAsked) {
    /* In a child process of this test, whose map path is its own. */
    EXPECT_EXIT(
        {
            if (_TalPerfTrampoline_Activate() < 0 ||
                TalUnstable_WritePerfMapEntry((void *)0xabc, 4, "inherited") < 0)
                exit(2);
            int results[2];
            for (int persist = 0; persist < 2; persist++) {
                // Set before the fork, so that the child inherits the choice.
                TalUnstable_PerfTrampoline_SetPersistAfterFork(persist);
                pid_t pid = fork();
                if (pid == 0) {
                    /* The child's own map starts as a copy when persisting. */
                    bool active = _TalPerfTrampoline_IsActive();
                    std::vector<std::string> lines = map_lines();
                    bool copied = !lines.empty() && lines[0] == "abc 4 inherited";
                    unlink(own_map().c_str());
                    // The child passes when both facts agree with persist: for 0, inactive and no
                    // copied line; for 1, active and "abc 4 inherited" first. _exit skips the exit
                    // handlers and buffered output inherited from the parent.
                    _exit(active == (persist != 0) && copied == (persist != 0) ? 0 : 1);
                }
                int status = 0;
                waitpid(pid, &status, 0);
                // 3 marks a child that was ended by a signal, apart from its own codes 0 and 1.
                results[persist] = WIFEXITED(status) ? WEXITSTATUS(status) : 3;
            }
            _TalPerfTrampoline_Deactivate();
            unlink(own_map().c_str());
            exit(results[0] == 0 && results[1] == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
/* The code object of a new function `name` in the current interpreter. */
Ref NewFunctionCode(const char *name) {
    Ref globals(TalDict_New());
    Ref builtins(TalImport_ImportModule("builtins"));
    TalDict_SetItemString(globals, "__builtins__", builtins);
    std::string source = std::string("def ") + name + "():\n    return 7\n";
    Ref done(TalRun_String(source.c_str(), Tal_file_input, globals, globals));
    if (!done) return Ref();
    // The code object comes back as an owned reference, so it outlives globals, which is released
    // on return.
    return Ref(TalObject_GetAttrString(TalDict_GetItemString(globals, name), "__code__"));
}

TEST_F(PerfMap, EachInterpreterCompilesItsOwnTrampolines) {
    /* Each interpreter numbers its code objects' extra slots itself. */
    Ref in_main = NewFunctionCode("in_main");
    ASSERT_TRUE(in_main) << TakeError();
    ASSERT_EQ(TalUnstable_PerfTrampoline_CompileCode((TalCodeObject *)in_main.get()), 0);
    // The main thread state is detached first; Tal_NewInterpreter then makes the new interpreter's
    // state current.
    TalThreadState *save = TalThreadState_Swap(nullptr);
    TalThreadState *sub = Tal_NewInterpreter();
    ASSERT_NE(sub, nullptr);
    {
        // The inner block releases this code object while its interpreter still exists; it must
        // not live past Tal_EndInterpreter.
        Ref in_sub = NewFunctionCode("in_sub");
        ASSERT_TRUE(in_sub) << TakeError();
        EXPECT_EQ(TalUnstable_PerfTrampoline_CompileCode((TalCodeObject *)in_sub.get()), 0);
        EXPECT_EQ(TalUnstable_PerfTrampoline_CompileCode((TalCodeObject *)in_sub.get()), 0);
    }
    Tal_EndInterpreter(sub);
    TalThreadState_Swap(save);
    Ref again = NewFunctionCode("again");
    ASSERT_TRUE(again) << TakeError();
    EXPECT_EQ(TalUnstable_PerfTrampoline_CompileCode((TalCodeObject *)again.get()), 0);
    std::vector<std::string> lines = map_lines();
    // Both interpreters write to the one map of the process. The repeated compilation of in_sub
    // adds no line, so three names give three lines, in the order of compilation.
    ASSERT_EQ(lines.size(), 3u);
    const char *names[] = {"talvo::in_main:", "talvo::in_sub:", "talvo::again:"};
    for (size_t i = 0; i < 3; i++) EXPECT_NE(lines[i].find(names[i]), std::string::npos) << lines[i];
}

}  // namespace
