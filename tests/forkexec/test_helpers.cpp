// The runtime helpers used between fork and exec and by mmap.size():
// closing an inclusive descriptor range, restoring the signals the runtime
// ignores, and the raising and non-raising fstat.
#include "support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool fd_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

/* A descriptor to copy and to stat, whatever the test was started with. */
int null_fd() {
    static int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd;
}

TEST(ForkexecHelpers, CloseRangeClosesExactlyTheInclusiveRange) {
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(dup2(null_fd(), 600 + i), 600 + i);
    }
    _Tal_closerange(601, 604);
    EXPECT_TRUE(fd_open(600));
    for (int fd = 601; fd <= 604; fd++) {
        EXPECT_FALSE(fd_open(fd)) << fd;
    }
    EXPECT_TRUE(fd_open(605));
    _Tal_closerange(605, 601);  // empty range: nothing happens
    EXPECT_TRUE(fd_open(605));
    _Tal_closerange(600, 605);  // already closed ones are ignored
    EXPECT_FALSE(fd_open(600));
    EXPECT_FALSE(fd_open(605));
}

TEST(ForkexecHelpers, RestoreSignalsResetsIgnoredOnes) {
    for (int sig : {SIGPIPE, SIGXFSZ}) {
        signal(sig, SIG_IGN);
    }
    signal(SIGUSR1, SIG_IGN);
    _Tal_RestoreSignals();
    for (int sig : {SIGPIPE, SIGXFSZ}) {
        struct sigaction action;
        ASSERT_EQ(sigaction(sig, nullptr, &action), 0);
        EXPECT_EQ(action.sa_handler, SIG_DFL) << sig;
    }
    struct sigaction other;
    ASSERT_EQ(sigaction(SIGUSR1, nullptr, &other), 0);
    EXPECT_EQ(other.sa_handler, SIG_IGN);
    signal(SIGUSR1, SIG_DFL);
}

TEST(ForkexecHelpers, FstatRaisesOnlyInItsRaisingForm) {
    struct stat status;
    EXPECT_EQ(_Tal_fstat_noraise(null_fd(), &status), 0);
    EXPECT_EQ(_Tal_fstat(null_fd(), &status), 0);
    errno = 0;
    EXPECT_EQ(_Tal_fstat_noraise(-1, &status), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(TalErr_Occurred(), nullptr);
    EXPECT_EQ(_Tal_fstat(-1, &status), -1);
    EXPECT_EQ(talvo_test::TakeError(), "OSError: [Errno 9] Bad file descriptor");
}

}  // namespace
