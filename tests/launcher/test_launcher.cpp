// Launcher tests (built by tests/launcher/CMakeLists.txt). They run the
// launcher copy linked to the fake runtime (fake_runtime.cpp) and check that
// the runtime receives the process arguments untouched and that its result
// becomes the exit status.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

const char kLauncher[] = TALVO_FAKERT_LAUNCHER;

struct Recorded {
    std::vector<std::string> argv;
    bool terminated = false;
};

class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char *tmp = std::getenv("TMPDIR");
        record_path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/talvo-launcher-XXXXXX";
        int fd = mkstemp(record_path_.data());
        ASSERT_GE(fd, 0) << std::strerror(errno);
        close(fd);
    }

    void TearDown() override { unlink(record_path_.c_str()); }

    // Runs the launcher with `args` as its whole argument vector (argv[0]
    // included), the fake runtime returning `result`. Returns the raw wait
    // status.
    int Run(std::vector<std::string> args, int result) {
        std::vector<char *> argv;
        for (std::string &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);

        // The caller's environment, plus the fake runtime's controls and a
        // UTF-8 locale: a launcher that decoded its arguments by the locale
        // would mangle the invalid bytes below.
        std::vector<std::string> env_owned = {
            "TALVO_FAKERT_RECORD=" + record_path_,
            "TALVO_FAKERT_RESULT=" + std::to_string(result),
            "LC_ALL=C.UTF-8",
        };
        std::vector<char *> envp;
        for (char **e = environ; *e; e++)
            if (std::strncmp(*e, "TALVO_FAKERT_", 13) != 0 && std::strncmp(*e, "LC_ALL=", 7) != 0)
                envp.push_back(*e);
        for (std::string &e : env_owned) envp.push_back(e.data());
        envp.push_back(nullptr);

        pid_t pid = fork();
        if (pid == 0) {
            execve(kLauncher, argv.data(), envp.data());
            _exit(127);
        }
        EXPECT_GT(pid, 0) << std::strerror(errno);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        return status;
    }

    Recorded ReadRecord() {
        Recorded rec;
        std::ifstream in(record_path_, std::ios::binary);
        std::uint64_t argc = 0;
        if (!in.read(reinterpret_cast<char *>(&argc), sizeof argc)) return rec;
        for (std::uint64_t i = 0; i < argc; i++) {
            std::uint64_t len = 0;
            if (!in.read(reinterpret_cast<char *>(&len), sizeof len)) return rec;
            std::string arg(len, '\0');
            if (!in.read(arg.data(), static_cast<std::streamsize>(len))) return rec;
            rec.argv.push_back(std::move(arg));
        }
        std::uint64_t terminated = 0;
        in.read(reinterpret_cast<char *>(&terminated), sizeof terminated);
        rec.terminated = in && terminated == 1;
        return rec;
    }

    std::string record_path_;
};

TEST_F(LauncherTest, RuntimeReceivesArgumentsByteForByte) {
    const std::vector<std::vector<std::string>> cases = {
        {kLauncher},                                           // no arguments
        {"talvo"},                                             // argv[0] other than the path
        {"\xff\xfe-talvo"},                                    // argv[0] not valid text
        {"talvo", "\xff\xfe", "\xc3", "\x80"},                 // invalid in every encoding
        {"talvo", "", "x", "", ""},                            // empty arguments keep their place
        {"talvo", "\xed\xa0\x80", "caf\xc3\xa9", "\xe2\x82"},  // encoded surrogate, valid, truncated
        {"talvo", "-h", "-c", "print(1)", "--", "a b\tc\n"},   // options are the runtime's business
        {"talvo", std::string(100000, 'z'), "\x01\x7f"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        int status = Run(args, 0);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        Recorded rec = ReadRecord();
        EXPECT_EQ(rec.argv, args);
        EXPECT_TRUE(rec.terminated);
    }
}

TEST_F(LauncherTest, ExitStatusIsLow8BitsOfRuntimeResult) {
    struct Case {
        int result;
        int status;
    };
    const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {255, 255}, {256, 0}, {300, 44}, {-1, 255}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        int status = Run({"talvo", "script.tv"}, c.result);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.status);
    }
}

}  // namespace
