// The byte and word states of the runtime's small locks: once flags, the
// read-write mutex and the recursive mutex's owner.
#include "support.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Polls (for up to two seconds) until the word or byte reads `want`.
template <typename T> T wait_for_value(const T *word, T want) {
    T v = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    // At most 200 sleeps of 10 ms. On a timeout the last value read is returned instead of a
    // failure, so the caller's EXPECT_EQ reports the state in which the lock was stuck.
    for (int i = 0; i < 200 && v != want; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        v = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    }
    return v;
}

struct OnceProbe {
    _TalOnceFlag flag;
    uint8_t seen_inside;
    int calls;
    int result;
};

int once_probe_fn(void *arg) {
    auto *probe = static_cast<OnceProbe *>(arg);
    // The flag is read from inside its own call, the one moment at which a single-threaded test
    // can see the running state.
    probe->seen_inside = __atomic_load_n(&probe->flag.v, __ATOMIC_ACQUIRE);
    probe->calls++;
    return probe->result;
}

TEST(OnceFlag, ByteIsUnsetRunningThenInitialized) {
    OnceProbe probe = {};
    probe.result = -1;
    EXPECT_EQ(_TalOnceFlag_CallOnce(&probe.flag, once_probe_fn, &probe), -1);
    EXPECT_EQ(probe.seen_inside, _Tal_ONCE_RUNNING);
    EXPECT_EQ(probe.flag.v, _Tal_ONCE_UNSET);  // a failure leaves it to the next caller
    // The same flag is used again after the failure. Of the three calls, the first fails with -1,
    // the second runs the function and succeeds, and the third returns 0 without running it, which
    // is why calls ends at 2.
    probe.result = 0;
    EXPECT_EQ(_TalOnceFlag_CallOnce(&probe.flag, once_probe_fn, &probe), 0);
    EXPECT_EQ(probe.flag.v, 4);
    EXPECT_EQ(_TalOnceFlag_CallOnce(&probe.flag, once_probe_fn, &probe), 0);
    EXPECT_EQ(probe.calls, 2);
    EXPECT_EQ(sizeof(_TalOnceFlag), 1u);
}

// A second caller parks while the function runs (byte 1 + 2) and returns
// once it is done, without running it again.
TEST(OnceFlag, SecondCallerParksUntilDone) {
    struct Shared {
        _TalOnceFlag flag;
        std::atomic<bool> release{false};
        std::atomic<int> calls{0};
    } shared;
    // The flag has no initializer in the struct, unlike the two atomics, so it is set to the unset
    // state by hand before a thread can see it.
    shared.flag.v = 0;
    auto fn = [](void *arg) -> int {
        auto *s = static_cast<Shared *>(arg);
        s->calls++;
        while (!s->release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
    };
    // The thread state is given up while this thread sleeps and joins, and is taken back once both
    // workers are done.
    TalThreadState *ts = TalEval_SaveThread();
    std::thread first([&] { _TalOnceFlag_CallOnce(&shared.flag, fn, &shared); });
    // The second thread starts only after the first is seen inside fn. Started earlier, it could
    // find the flag unset and become the runner itself.
    EXPECT_EQ(wait_for_value(&shared.flag.v, uint8_t{_Tal_ONCE_RUNNING}), _Tal_ONCE_RUNNING);
    int second_result = -5;
    std::thread second([&] { second_result = _TalOnceFlag_CallOnce(&shared.flag, fn, &shared); });
    // The function is held until the byte reads 1 + 2 = 3, which proves that the second caller
    // took the parking path and did not simply arrive after the end.
    EXPECT_EQ(wait_for_value(&shared.flag.v, uint8_t{_Tal_ONCE_RUNNING | _Tal_ONCE_HAS_PARKED}), 3);
    shared.release = true;
    first.join();
    second.join();
    TalEval_RestoreThread(ts);
    EXPECT_EQ(second_result, 0);
    EXPECT_EQ(shared.calls.load(), 1);
    EXPECT_EQ(shared.flag.v, _Tal_ONCE_INITIALIZED);
}

TEST(RWMutex, ReadersShareWriterExcludes) {
    _TalRWMutex rw = {0};
    _TalRWMutex_Lock(&rw);
    EXPECT_EQ(rw.bits, 1u);
    _TalRWMutex_Unlock(&rw);
    EXPECT_EQ(rw.bits, 0u);
    _TalRWMutex_RLock(&rw);
    _TalRWMutex_RLock(&rw);
    // A writer sets the lowest bit, while each reader adds 4, so two readers give 8.
    EXPECT_EQ(rw.bits, 8u);
    _TalRWMutex_RUnlock(&rw);
    _TalRWMutex_RUnlock(&rw);
    EXPECT_EQ(rw.bits, 0u);
}

// A parked writer keeps new readers out; the last reader hands it the lock;
// its release lets every waiting reader in together.
TEST(RWMutex, ParkedWriterGoesBeforeNewReaders) {
    _TalRWMutex rw = {0};
    _TalRWMutex_RLock(&rw);
    std::atomic<bool> writer_in{false};
    std::atomic<bool> reader_in{false};
    TalThreadState *ts = TalEval_SaveThread();
    std::thread writer([&] {
        _TalRWMutex_Lock(&rw);
        writer_in = true;
        _TalRWMutex_Unlock(&rw);
    });
    // 6 is one reader (4) plus the parked bit (2). The reader thread below is started only after
    // this, so it has to meet a writer that is already waiting.
    EXPECT_EQ(wait_for_value(&rw.bits, uintptr_t{6}), 6u);
    std::thread reader([&] {
        _TalRWMutex_RLock(&rw);
        reader_in = true;
        // writer_in is set before the writer unlocks, so a reader let in by that unlock must see
        // it as true.
        EXPECT_TRUE(writer_in.load());
        _TalRWMutex_RUnlock(&rw);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(reader_in.load());
    EXPECT_FALSE(writer_in.load());
    _TalRWMutex_RUnlock(&rw);
    writer.join();
    reader.join();
    TalEval_RestoreThread(ts);
    EXPECT_TRUE(reader_in.load());
    EXPECT_EQ(rw.bits, 0u);
}

TEST(RWMutex, CountsStayExactUnderContention) {
    _TalRWMutex rw = {0};
    long value = 0;
    std::atomic<long> torn{0};
    TalThreadState *ts = TalEval_SaveThread();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // t is captured by value because the loop changes it while the threads run; everything
        // else is shared by reference and outlives the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; i++) {
                // Over 5000 consecutive values of i, one in four is a write whatever t is: 1250
                // for each thread and 5000 for the four, the total checked at the end.
                if ((i + t) % 4 == 0) {
                    _TalRWMutex_Lock(&rw);
                    // The increment is split into a plain read and a plain write. Two writers
                    // inside at once could lose an update and leave the total under 5000.
                    long before = value;
                    value = before + 1;
                    _TalRWMutex_Unlock(&rw);
                } else {
                    _TalRWMutex_RLock(&rw);
                    // Two loads under one read lock can differ only if a writer changed the value
                    // between them.
                    long a = __atomic_load_n(&value, __ATOMIC_RELAXED);
                    long b = __atomic_load_n(&value, __ATOMIC_RELAXED);
                    if (a != b) {
                        torn++;
                    }
                    _TalRWMutex_RUnlock(&rw);
                }
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    TalEval_RestoreThread(ts);
    EXPECT_EQ(value, 5000);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(rw.bits, 0u);
}

TEST(RecursiveMutex, OwnerIsTheExtendedThreadIdentity) {
    _TalRecursiveMutex m = {};
    EXPECT_FALSE(_TalRecursiveMutex_IsLockedByCurrentThread(&m));
    _TalRecursiveMutex_Lock(&m);
    EXPECT_EQ(m.thread, TalThread_get_thread_ident_ex());
    EXPECT_NE(m.thread, 0u);
    _TalRecursiveMutex_Lock(&m);
    // level counts the acquisitions beyond the first, so two locks give 1. The first unlock takes
    // it back to 0 and the second clears the owner.
    EXPECT_EQ(m.level, 1u);
    // Starts as true so that the check passes only if the other thread really got the answer false
    // while this one holds the mutex.
    bool other_owns = true;
    std::thread other([&] { other_owns = _TalRecursiveMutex_IsLockedByCurrentThread(&m); });
    other.join();
    EXPECT_FALSE(other_owns);
    _TalRecursiveMutex_Unlock(&m);
    _TalRecursiveMutex_Unlock(&m);
    EXPECT_EQ(m.thread, 0u);
    EXPECT_EQ(m.level, 0u);
    EXPECT_FALSE(TalMutex_IsLocked(&m.mutex));
}

}  // namespace
