/* Lock waits that survive signals: TalThread_acquire_lock_timed_with_retries
   takes a free lock, times out on a held one, runs the signal handlers of a
   signal that ends its wait and goes on for the time left, and gives up
   with the exception of a handler that raised. */
#include "support.h"

#include <pthread.h>
#include <chrono>
#include <csignal>
#include <thread>

using talvo_test::Ref;
using talvo_test::TakeError;

namespace {

std::string Exec(const char *code) {
    Ref main(TalImport_AddModuleRef("__main__"));
    TalObject *d = TalModule_GetDict(main);
    Ref r(TalRun_StringFlags(code, Tal_file_input, d, d, nullptr));
    return r ? "" : TakeError();
}

long HandlerRuns() {
    Ref main(TalImport_AddModuleRef("__main__"));
    TalObject *runs = TalDict_GetItemString(TalModule_GetDict(main), "runs");
    return runs != nullptr ? TalLong_AsLong(runs) : -1;
}

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/* A held lock and a thread that signals this one after a delay (and may
   release the lock after a second delay). */
class HeldLock : public ::testing::Test {
protected:
    void SetUp() override {
        lock_ = TalThread_allocate_lock();
        ASSERT_NE(lock_, nullptr);
        ASSERT_EQ(TalThread_acquire_lock(lock_, NOWAIT_LOCK), 1);
        ASSERT_EQ(Exec("import signal\nruns = 0\n"
                       "def counts(signum, frame):\n    global runs\n    runs += 1\n"
                       "def raises(signum, frame):\n    raise ArithmeticError('from the handler')\n"),
                  "");
    }
    void TearDown() override {
        if (helper_.joinable()) {
            helper_.join();
        }
        ASSERT_EQ(Exec("signal.signal(signal.SIGUSR1, signal.SIG_DFL)"), "");
        TalThread_free_lock(lock_);
    }
    void SignalAfter(int signal_ms, int release_ms = -1) {
        pthread_t target = pthread_self();
        helper_ = std::thread([=, this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(signal_ms));
            pthread_kill(target, SIGUSR1);
            if (release_ms >= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(release_ms));
                TalThread_release_lock(lock_);
            }
        });
    }
    TalThread_type_lock lock_ = nullptr;
    std::thread helper_;
};

}  // namespace

TEST_F(HeldLock, FreeLockAndTimeouts) {
    TalThread_release_lock(lock_);
    EXPECT_EQ(TalThread_acquire_lock_timed_with_retries(lock_, 0), TAL_LOCK_ACQUIRED);
    EXPECT_EQ(TalThread_acquire_lock_timed_with_retries(lock_, 0), TAL_LOCK_FAILURE);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(TalThread_acquire_lock_timed_with_retries(lock_, 100000), TAL_LOCK_FAILURE);
    EXPECT_GE(MillisecondsSince(start), 99.0);
    EXPECT_FALSE(TalErr_Occurred());
}

TEST_F(HeldLock, SignalRunsItsHandlerAndTheWaitGoesOnForTheTimeLeft) {
    ASSERT_EQ(Exec("signal.signal(signal.SIGUSR1, counts)"), "");
    SignalAfter(50);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(TalThread_acquire_lock_timed_with_retries(lock_, 300000), TAL_LOCK_FAILURE);
    double waited = MillisecondsSince(start);
    EXPECT_EQ(HandlerRuns(), 1);
    // Neither cut short by the signal nor started again after it.
    EXPECT_GE(waited, 299.0);
    EXPECT_LT(waited, 550.0);
    EXPECT_FALSE(TalErr_Occurred());
}

TEST_F(HeldLock, SignalDuringAnEndlessWaitThenTheLockIsReleased) {
    ASSERT_EQ(Exec("signal.signal(signal.SIGUSR1, counts)"), "");
    SignalAfter(30, 60);
    EXPECT_EQ(TalThread_acquire_lock_timed_with_retries(lock_, -1), TAL_LOCK_ACQUIRED);
    EXPECT_EQ(HandlerRuns(), 1);
}

TEST_F(HeldLock, HandlerThatRaisesEndsTheWait) {
    ASSERT_EQ(Exec("signal.signal(signal.SIGUSR1, raises)"), "");
    SignalAfter(30);
    EXPECT_EQ(TalThread_acquire_lock_timed_with_retries(lock_, -1), TAL_LOCK_INTR);
    EXPECT_EQ(TakeError(), "ArithmeticError: from the handler");
}
