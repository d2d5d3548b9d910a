// Thread states, the runtime lock, native locks and time conversions.
#include "support.h"

#include <atomic>
#include <pthread.h>
#include <thread>
#include <vector>

using talvo_test::Ref;
using talvo_test::TakeError;

namespace {

// SaveThread detaches this thread and returns its state, the only thing RestoreThread needs to
// attach it again. Between the two no state is current, so the check in the middle goes through
// GetUnchecked, which reports that as null.
TEST(RuntimeLock, SaveAndRestoreSwitchesTheCurrentThreadState) {
    TalThreadState *ts = TalThreadState_Get();
    ASSERT_NE(ts, nullptr);
    TalThreadState *saved = TalEval_SaveThread();
    EXPECT_EQ(saved, ts);
    EXPECT_EQ(TalThreadState_GetUnchecked(), nullptr);
    TalEval_RestoreThread(saved);
    EXPECT_EQ(TalThreadState_Get(), ts);
}

// Threads started natively enter the runtime through TalGILState_Ensure,
// each with its own thread state, and only one runs Talvo code at a time.
TEST(RuntimeLock, ForeignThreadsTakeTurnsThroughEnsure) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    Ref counter(TalList_New(0));
    ASSERT_TRUE(counter);
    // The main thread has to give up the runtime lock here. If it kept it, the workers would wait
    // in Ensure while this thread waits in join, and neither would move.
    TalThreadState *main_ts = TalEval_SaveThread();
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, so each worker can write its own element.
    std::vector<TalThreadState *> seen(kThreads, nullptr);
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                TalGILState_STATE st = TalGILState_Ensure();
                // fetch_add returns the value before the addition, so anything but 0 means another
                // thread is between its own add and subtract. The subtraction comes before
                // Release, while the lock is still held.
                if (inside.fetch_add(1) != 0) {
                    overlap++;
                }
                seen[t] = TalThreadState_Get();
                TalObject *one = TalLong_FromLong(1);
                TalList_Append(counter, one);
                // The worker drops its own reference while it still holds the lock; the list keeps
                // the int alive.
                Tal_DECREF(one);
                inside.fetch_sub(1);
                TalGILState_Release(st);
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    // The list may be read only once this thread is attached again. With no append lost it holds 4
    // * 200 = 800 items.
    TalEval_RestoreThread(main_ts);
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(TalList_GET_SIZE(counter.get()), kThreads * kRounds);
    for (int t = 0; t < kThreads; t++) {
        EXPECT_NE(seen[t], main_ts);
    }
}

// This thread already holds the lock, so Ensure answers LOCKED, and the matching Release must
// leave the thread state current instead of detaching it.
TEST(RuntimeLock, EnsureOnTheOwningThreadIsReentrant) {
    TalGILState_STATE outer = TalGILState_Ensure();
    EXPECT_EQ(outer, TalGILState_LOCKED);
    EXPECT_TRUE(TalGILState_Check());
    TalGILState_Release(outer);
    EXPECT_EQ(TalThreadState_GetUnchecked(), TalGILState_GetThisThreadState());
}

TEST(ThreadState, DictIsPerThread) {
    TalObject *d = TalThreadState_GetDict();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d, _TalThreadState_GetDict(TalThreadState_Get()));
    EXPECT_TRUE(TalDict_Check(d));
}

TEST(ThreadState, StackProtectionRangeAndReset) {
    TalThreadState *ts = TalThreadState_Get();
    char here;
    // The range is given by its lowest address and its size. Starting 49152 bytes below a local
    // makes it end at the current frame, on a stack that grows downwards.
    char *start = reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(&here) - 49152);
    ASSERT_EQ(TalUnstable_ThreadState_SetStackProtection(ts, start, 49152), 0);
    TalUnstable_ThreadState_ResetStackProtection(ts);
    // A range of 5 bytes is refused with -1 and a ValueError. The resets after both calls keep
    // this test's limits from applying to later tests on the same thread.
    EXPECT_EQ(TalUnstable_ThreadState_SetStackProtection(ts, &here, 5), -1);
    EXPECT_EQ(TakeError().rfind("ValueError", 0), 0u);
    TalUnstable_ThreadState_ResetStackProtection(ts);
}

// Returns the depth at which the guard refused, with the exception left pending for the caller. A
// refused Enter is not paired with a Leave; each successful one is, on the way back up.
int depth_probe(int depth) {
    if (Tal_EnterRecursiveCall(" while probing") < 0) {
        return depth;
    }
    // Being volatile, the buffer and the arithmetic after the call stay in the program, so each
    // level uses real stack. pad[0] - 1 is 0, so the depth passes up unchanged.
    volatile char pad[512];
    pad[0] = 1;
    int r = depth_probe(depth + 1) + pad[0] - 1;
    Tal_LeaveRecursiveCall();
    return r;
}

TEST(RecursionGuard, DeepNativeRecursionRaisesRecursionError) {
    int reached = depth_probe(0);
    EXPECT_GT(reached, 100);
    EXPECT_EQ(TakeError(), "RecursionError: maximum recursion depth exceeded while probing");
}

TEST(Locks, TimedAcquireTimesOutAndReleaseFromAnotherThread) {
    TalThread_type_lock lock = TalThread_allocate_lock();
    ASSERT_NE(lock, nullptr);
    // A timeout of 0 tries once without waiting: the first try gets the free lock, the second
    // finds it held, even though the same thread holds it.
    EXPECT_EQ(TalThread_acquire_lock_timed(lock, 0, 0), TAL_LOCK_ACQUIRED);
    EXPECT_EQ(TalThread_acquire_lock_timed(lock, 0, 0), TAL_LOCK_FAILURE);
    TalTime_t before = _TalTime_MonotonicUnchecked();
    // The timeout is in microseconds and the clock in nanoseconds: 20000 us are 20000000 ns, and
    // the bound of 19000000 leaves one millisecond of tolerance.
    EXPECT_EQ(TalThread_acquire_lock_timed(lock, 20000, 0), TAL_LOCK_FAILURE);
    EXPECT_GE(_TalTime_MonotonicUnchecked() - before, 19000000);
    // The lock is not tied to the thread that took it, so another may release it. The timeout of
    // -1 waits without limit for that.
    std::thread releaser([&] { TalThread_release_lock(lock); });
    EXPECT_EQ(TalThread_acquire_lock_timed(lock, -1, 0), TAL_LOCK_ACQUIRED);
    // The releaser must be done with the lock before it is freed below.
    releaser.join();
    TalThread_release_lock(lock);
    TalThread_free_lock(lock);
}

TEST(Locks, MutexExcludesUnderContention) {
    static TalMutex mutex = {0};
    // A plain long, so only the mutex keeps increments from being lost: 4 * 20000 = 80000.
    long counter = 0;
    TalThreadState *ts = TalEval_SaveThread();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                TalMutex_Lock(&mutex);
                counter++;
                TalMutex_Unlock(&mutex);
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    TalEval_RestoreThread(ts);
    EXPECT_EQ(counter, 80000);
    EXPECT_FALSE(TalMutex_IsLocked(&mutex));
}

TEST(Locks, OnceFlagRunsOnceAndRetriesAfterFailure) {
    static _TalOnceFlag flag = {0};
    static int calls = 0;
    static int fail_first = 1;
    // A lambda without captures converts to a plain function pointer, which is why the state it
    // changes is static. The first call fails and leaves the flag open, the second succeeds, the
    // third does not run it: 2 calls.
    auto fn = [](void *) -> int {
        calls++;
        if (fail_first) {
            fail_first = 0;
            return -1;
        }
        return 0;
    };
    EXPECT_EQ(_TalOnceFlag_CallOnce(&flag, fn, nullptr), -1);
    EXPECT_EQ(_TalOnceFlag_CallOnce(&flag, fn, nullptr), 0);
    EXPECT_EQ(_TalOnceFlag_CallOnce(&flag, fn, nullptr), 0);
    EXPECT_EQ(calls, 2);
}

TEST(Locks, EventWakesWaiterAndTimesOut) {
    TalEvent evt = {0};
    // Nobody has notified yet, so the wait of 1000000 ns (1 ms) ends with 0. The later wait has no
    // limit and gives 1, whether the notifier runs before or after it starts.
    EXPECT_EQ(TalEvent_WaitTimed(&evt, 1000000, 0), 0);
    std::thread notifier([&] { _TalEvent_Notify(&evt); });
    EXPECT_EQ(TalEvent_WaitTimed(&evt, -1, 1), 1);
    notifier.join();
}

TEST(ParkingLot, ResultsForChangedValueTimeoutAndWake) {
    uint8_t byte = 1;
    uint8_t other = 0;
    // Parking compares the byte with an expected value first. Here 1 is compared with 0, so it
    // returns at once despite the unlimited timeout; below, the byte is compared with itself, so
    // the thread parks until the timeout.
    EXPECT_EQ(_TalParkingLot_Park(&byte, &other, 1, -1, nullptr, 0), -1);  // the byte no longer holds 0
    EXPECT_EQ(_TalParkingLot_Park(&byte, &byte, 1, 1000000, nullptr, 0), -2);

    // The unpark callback sees the parked thread's argument before it resumes.
    int slot = 0;
    std::atomic<int> result{99};
    std::thread parked([&] { result = _TalParkingLot_Park(&byte, &byte, 1, -1, &slot, 0); });
    struct Seen {
        void *park_arg;
        int more;
    } seen = {nullptr, -1};
    // The unpark can come before the thread has parked. The callback then gets a null park_arg and
    // the loop tries again until it has met the parked thread.
    while (seen.park_arg == nullptr) {
        _TalParkingLot_Unpark(
            &byte,
            [](void *arg, void *park_arg, int more) {
                auto *s = static_cast<Seen *>(arg);
                s->park_arg = park_arg;
                s->more = more;
                if (park_arg != nullptr) {
                    *static_cast<int *>(park_arg) = 7;
                }
            },
            &seen);
        std::this_thread::yield();
    }
    // After the join, result and slot are final. slot is 7 because the callback wrote through the
    // park argument, and more is 0 because no other thread waits on the byte.
    parked.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(slot, 7);
    EXPECT_EQ(seen.park_arg, &slot);
    EXPECT_EQ(seen.more, 0);
}

TEST(Time, RoundingModesOfSecondsAndMilliseconds) {
    struct Case {
        double seconds;
        _TalTime_round_t round;
        TalTime_t ms;
    } cases[] = {
        {1.0000005, _TalTime_ROUND_FLOOR, 1000},     {1.0000005, _TalTime_ROUND_CEILING, 1001},
        {-1.0000005, _TalTime_ROUND_UP, -1001},      {-1.0000005, _TalTime_ROUND_FLOOR, -1001},
        {-1.0000005, _TalTime_ROUND_CEILING, -1000}, {0.0025, _TalTime_ROUND_HALF_EVEN, 2},
    };
    for (const Case &c : cases) {
        Ref value(TalFloat_FromDouble(c.seconds));
        TalTime_t t;
        // Seconds become nanoseconds first, and the mode under test applies only to the step to
        // milliseconds. 0.0025 s is 2500000 ns, or 2.5 ms, and half-even gives 2; UP rounds away
        // from zero, so -1000.0005 ms gives -1001.
        ASSERT_EQ(_TalTime_FromSecondsObject(&t, value, _TalTime_ROUND_FLOOR), 0);
        EXPECT_EQ(_TalTime_AsMilliseconds(t, c.round), c.ms) << c.seconds << " mode " << c.round;
    }
    // As seconds this fits in 64 bits, but multiplied by 1000000000 for nanoseconds it does not.
    Ref big(TalLong_FromLongLong(LLONG_MAX / 10));
    TalTime_t t;
    EXPECT_EQ(_TalTime_FromSecondsObject(&t, big, _TalTime_ROUND_FLOOR), -1);
    EXPECT_EQ(TakeError(), "OverflowError: timestamp too large to convert to C TalTime_t");
}

TEST(Time, DeadlineCountsDown) {
    TalTime_t deadline = _TalDeadline_Init(50 * 1000000LL);
    TalTime_t left = _TalDeadline_Get(deadline);
    EXPECT_LE(left, 50 * 1000000LL);
    EXPECT_GT(left, 0);
    // A deadline of zero length has passed by the time it is read, so the rest may be negative;
    // the bound only asks that it is less than one second late.
    EXPECT_GT(_TalDeadline_Get(_TalDeadline_Init(0)), -1000000000LL);
}

TEST(PendingCalls, RunInTheMainThreadAtTheSignalCheck) {
    static int ran = 0;
    static int three = 3;
    // Adding only queues the call; MakePendingCalls runs it on this thread. The callback adds 3
    // through its argument, so 3 at the end also shows that it ran exactly once.
    ASSERT_EQ(Tal_AddPendingCall(
                  [](void *arg) -> int {
                      ran += *(int *)arg;
                      return 0;
                  },
                  &three),
              0);
    EXPECT_EQ(Tal_MakePendingCalls(), 0);
    EXPECT_EQ(ran, 3);
}

TEST(Layout, RecordDescribesThisBuild) {
    const _Tal_RuntimeLayout &l = _Tal_RuntimeLayoutRecord;
    // Built with an explicit length of 8, so the cookie needs no terminating zero.
    EXPECT_EQ(std::string(l.cookie, 8), "xdebugtv");
    EXPECT_EQ(l.type_object.size, sizeof(TalTypeObject));
    EXPECT_EQ(l.type_object.tp_flags, offsetof(TalTypeObject, tp_flags));
    // These sizes and offsets are literal numbers, unlike the two above that come from the
    // compiled headers, so a change to the layout of these objects shows up here.
    EXPECT_EQ(l.set_object.size, 200u);
    EXPECT_EQ(l.bytes_object.ob_sval, 32u);
    EXPECT_EQ(l.unicode_object.size, 56u);
    EXPECT_EQ(l.long_object.ob_digit, 24u);
}

}  // namespace
