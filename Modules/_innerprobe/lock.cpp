/* _innerprobe unit: the runtime's locks. Tests of the one-byte mutex, the
   once flag, the read-write mutex and the recursive mutex that drive native
   threads through events and sleeps and check the raw state bits (a failed
   check aborts), and benchmark_locks, which counts how often a number of
   threads get through a short critical section in a given time.

   The started threads run native code only and never take the runtime
   lock; the tester keeps it while it sleeps and polls. */
#include "innerprobe.h"
#include "test_threads.h"

#include <unistd.h>

namespace {

/*[parser declaration]
module _innerprobe
[end of parser declaration]*/

#include "clinic/lock.cpp.h"

constexpr int kCounterThreads = 5;
constexpr int kCounterIters = 10000;
constexpr int kSlowCounterIters = 100;
constexpr int kPollMicroseconds = 10000;
constexpr int kMaxPolls = 200;

/* Reads the byte or word until it holds `want` (or the polls run out) and
   gives back the last value read. */
template <typename T> T poll_until(const T *bits, T want) {
    T v = __atomic_load_n(bits, __ATOMIC_ACQUIRE);
    for (int i = 0; i < kMaxPolls && v != want; i++) {
        usleep(kPollMicroseconds);
        v = __atomic_load_n(bits, __ATOMIC_ACQUIRE);
    }
    return v;
}

uint8_t mutex_bits(const TalMutex *m) { return __atomic_load_n(&m->_bits, __ATOMIC_ACQUIRE); }

TalObject *test_lock_basic(TalObject *, TalObject *) {
    TalMutex m = {0};
    TalMutex_Lock(&m);
    INNERPROBE_ASSERT(m._bits == 1);
    TalMutex_Unlock(&m);
    INNERPROBE_ASSERT(m._bits == 0);
    Tal_RETURN_NONE;
}

/* ---- two threads on one mutex --------------------------------------- */

struct TwoThreadTest {
    TalMutex m;
    TalEvent done;
    int32_t started;
};

void two_threads_second(void *arg) {
    auto *test_data = static_cast<TwoThreadTest *>(arg);
    TalMutex *m = &test_data->m;
    __atomic_store_n(&test_data->started, 1, __ATOMIC_RELEASE);
    TalMutex_Lock(m);
    INNERPROBE_ASSERT(m->_bits == 1 || m->_bits == 3);
    TalMutex_Unlock(m);
    INNERPROBE_ASSERT(m->_bits == 0);
    _TalEvent_Notify(&test_data->done);
}

TalObject *test_lock_two_threads(TalObject *, TalObject *) {
    TwoThreadTest test_data = {};
    TalMutex_Lock(&test_data.m);
    INNERPROBE_ASSERT(test_data.m._bits == 1);
    if (TalThread_start_new_thread(two_threads_second, &test_data) == (unsigned long)-1) {
        TalMutex_Unlock(&test_data.m);
        return thread_start_failed();
    }
    uint8_t v = mutex_bits(&test_data.m);
    for (int i = 0; i < kMaxPolls && v != 3; i++) {
        usleep(kPollMicroseconds);
        v = mutex_bits(&test_data.m);
        INNERPROBE_ASSERT(v == 1 || v == 3);
    }
    INNERPROBE_ASSERT(v == 3);
    TalMutex_Unlock(&test_data.m);
    TalEvent_Wait(&test_data.done);
    INNERPROBE_ASSERT(test_data.m._bits == 0);
    Tal_RETURN_NONE;
}

/* ---- counters -------------------------------------------------------- */

struct CounterTest;

struct CounterThread {
    CounterTest *test;
    TalEvent done;
};

struct CounterTest {
    TalMutex m;
    int64_t counter;
    int iterations;
    bool slow;
    CounterThread threads[kCounterThreads];
};

void counter_thread(void *arg) {
    auto *thread = static_cast<CounterThread *>(arg);
    CounterTest *test = thread->test;
    for (int i = 0; i < test->iterations; i++) {
        TalMutex_Lock(&test->m);
        if (test->slow && i % 7 == 0) {
            usleep(2000);
        }
        test->counter++;
        TalMutex_Unlock(&test->m);
    }
    _TalEvent_Notify(&thread->done);
}

/* Runs the five counter threads; false when one could not be started (the
   ones started have finished by then). */
bool run_counter_threads(CounterTest *test) {
    int started = 0;
    for (; started < kCounterThreads; started++) {
        test->threads[started].test = test;
        if (TalThread_start_new_thread(counter_thread, &test->threads[started]) == (unsigned long)-1) {
            break;
        }
    }
    for (int i = 0; i < started; i++) {
        TalEvent_Wait(&test->threads[i].done);
    }
    return started == kCounterThreads;
}

TalObject *test_lock_counter(TalObject *, TalObject *) {
    CounterTest test_data = {};
    test_data.iterations = kCounterIters;
    if (!run_counter_threads(&test_data)) {
        return thread_start_failed();
    }
    INNERPROBE_ASSERT(test_data.counter == kCounterThreads * kCounterIters);
    Tal_RETURN_NONE;
}

TalObject *test_lock_counter_slow(TalObject *, TalObject *) {
    CounterTest test_data = {};
    test_data.iterations = kSlowCounterIters;
    test_data.slow = true;
    if (!run_counter_threads(&test_data)) {
        return thread_start_failed();
    }
    INNERPROBE_ASSERT(test_data.counter == kCounterThreads * kSlowCounterIters);
    Tal_RETURN_NONE;
}

/* ---- the once flag ----------------------------------------------------- */

/* Fails (-1) on its first four runs and succeeds on the fifth. */
int once_initializer(void *arg) {
    auto *counter = static_cast<int32_t *>(arg);
    (*counter)++;
    if (*counter <= 4) {
        return -1;
    }
    INNERPROBE_ASSERT(*counter == 5);
    return 0;
}

TalObject *test_lock_once(TalObject *, TalObject *) {
    _TalOnceFlag once = {0};
    int32_t counter = 0;
    for (int i = 0; i < 10; i++) {
        int res = _TalOnceFlag_CallOnce(&once, once_initializer, &counter);
        if (i < 4) {
            INNERPROBE_ASSERT(res == -1);
        } else {
            INNERPROBE_ASSERT(res == 0);
            INNERPROBE_ASSERT(counter == 5);
        }
    }
    Tal_RETURN_NONE;
}

/* ---- the read-write mutex --------------------------------------------- */

struct RWTest {
    LiveThreads threads;
    _TalRWMutex rw;
    TalEvent step1;
    TalEvent step2;
    TalEvent step3;
};

void rw_reader(void *arg) {
    auto *test = static_cast<RWTest *>(arg);
    _TalRWMutex_RLock(&test->rw);
    TalEvent_Wait(&test->step1);
    _TalRWMutex_RUnlock(&test->rw);
    _TalRWMutex_RLock(&test->rw);
    TalEvent_Wait(&test->step3);
    _TalRWMutex_RUnlock(&test->rw);
    live_threads_leave(&test->threads);
}

void rw_writer(void *arg) {
    auto *test = static_cast<RWTest *>(arg);
    _TalRWMutex_Lock(&test->rw);
    TalEvent_Wait(&test->step2);
    _TalRWMutex_Unlock(&test->rw);
    live_threads_leave(&test->threads);
}

/* Lets whatever started run to its end, then reports the failed start. */
TalObject *rw_abandon(RWTest *test) {
    _TalEvent_Notify(&test->step1);
    _TalEvent_Notify(&test->step2);
    _TalEvent_Notify(&test->step3);
    TalEvent_Wait(&test->threads.done);
    return thread_start_failed();
}

TalObject *test_lock_rwlock(TalObject *, TalObject *) {
    RWTest test_data = {};
    test_data.threads.live = 3;

    _TalRWMutex_Lock(&test_data.rw);
    INNERPROBE_ASSERT(test_data.rw.bits == 1);
    _TalRWMutex_Unlock(&test_data.rw);
    INNERPROBE_ASSERT(test_data.rw.bits == 0);

    auto self = [&](int) { return static_cast<void *>(&test_data); };
    if (!live_threads_start(&test_data.threads, 2, rw_reader, self)) {
        live_threads_leave(&test_data.threads); /* the writer never starts */
        return rw_abandon(&test_data);
    }
    poll_until(&test_data.rw.bits, uintptr_t{8});
    INNERPROBE_ASSERT(test_data.rw.bits == 8);

    if (!live_threads_start(&test_data.threads, 1, rw_writer, self)) {
        return rw_abandon(&test_data);
    }
    poll_until(&test_data.rw.bits, uintptr_t{10});
    INNERPROBE_ASSERT(test_data.rw.bits == 10);

    /* The readers let go and ask again, but the parked writer goes first. */
    _TalEvent_Notify(&test_data.step1);
    poll_until(&test_data.rw.bits, uintptr_t{3});
    INNERPROBE_ASSERT(test_data.rw.bits == 3);

    _TalEvent_Notify(&test_data.step2);
    poll_until(&test_data.rw.bits, uintptr_t{8});
    INNERPROBE_ASSERT(test_data.rw.bits == 8);

    _TalEvent_Notify(&test_data.step3);
    uintptr_t v = poll_until(&test_data.rw.bits, uintptr_t{0});
    INNERPROBE_ASSERT(v == 0);
    TalEvent_Wait(&test_data.threads.done);
    Tal_RETURN_NONE;
}

/* ---- the recursive mutex ---------------------------------------------- */

TalObject *test_lock_recursive(TalObject *, TalObject *) {
    _TalRecursiveMutex m = {};
    INNERPROBE_ASSERT(!_TalRecursiveMutex_IsLockedByCurrentThread(&m));

    _TalRecursiveMutex_Lock(&m);
    INNERPROBE_ASSERT(m.thread == TalThread_get_thread_ident_ex());
    INNERPROBE_ASSERT(TalMutex_IsLocked(&m.mutex));
    INNERPROBE_ASSERT(m.level == 0);

    _TalRecursiveMutex_Lock(&m);
    INNERPROBE_ASSERT(m.level == 1);

    _TalRecursiveMutex_Unlock(&m);
    _TalRecursiveMutex_Unlock(&m);
    INNERPROBE_ASSERT(m.thread == 0);
    INNERPROBE_ASSERT(!TalMutex_IsLocked(&m.mutex));
    INNERPROBE_ASSERT(m.level == 0);
    Tal_RETURN_NONE;
}

/* ---- the benchmark ------------------------------------------------------ */

struct Benchmark {
    int32_t stop;
    int32_t use_talmutex;
    int32_t critical_section_length;
    char padding[200]; /* keeps the flags off the lock's cache line */
    TalThread_type_lock lock;
    TalMutex m;
    double value;
    int64_t total_iters;
};

struct BenchmarkThread {
    Benchmark *bench;
    int64_t iters;
    TalEvent done;
};

void benchmark_thread(void *arg) {
    auto *thread = static_cast<BenchmarkThread *>(arg);
    Benchmark *bench = thread->bench;
    int use_talmutex = bench->use_talmutex;
    int length = bench->critical_section_length;

    double my_value = 1.0;
    int64_t iters = 0;
    /* A relaxed atomic load, so the compiler reads the flag on every turn. */
    while (!__atomic_load_n(&bench->stop, __ATOMIC_RELAXED)) {
        if (use_talmutex) {
            TalMutex_Lock(&bench->m);
        } else {
            TalThread_acquire_lock(bench->lock, WAIT_LOCK);
        }
        for (int i = 0; i < length; i++) {
            bench->value += my_value;
            my_value = bench->value;
        }
        if (use_talmutex) {
            TalMutex_Unlock(&bench->m);
        } else {
            TalThread_release_lock(bench->lock);
        }
        iters++;
    }
    thread->iters = iters;
    __atomic_fetch_add(&bench->total_iters, iters, __ATOMIC_RELAXED);
    _TalEvent_Notify(&thread->done);
}

/* What one run needs besides the benchmark record, released on every path. */
struct BenchmarkRun {
    BenchmarkThread *threads = nullptr;
    TalObject *counts = nullptr;
    TalThread_type_lock lock = nullptr;
    ~BenchmarkRun() {
        TalMem_Free(threads);
        Tal_XDECREF(counts);
        if (lock != nullptr) {
            TalThread_free_lock(lock);
        }
    }
};

/* Starts the workers, lets them run for `time_ms` and waits for them all;
   the elapsed time in `elapsed`, false with an error set on failure. */
bool benchmark_run(Benchmark *bench, BenchmarkRun &run, Tal_ssize_t num_threads, int time_ms, TalTime_t *elapsed) {
    TalTime_t start;
    if (TalTime_PerfCounter(&start) < 0) {
        return false;
    }
    Tal_ssize_t started = 0;
    for (; started < num_threads; started++) {
        run.threads[started].bench = bench;
        if (TalThread_start_new_thread(benchmark_thread, &run.threads[started]) == (unsigned long)-1) {
            break;
        }
    }
    if (started == num_threads) {
        usleep(static_cast<useconds_t>(static_cast<uint32_t>(time_ms) * 1000u));
    }
    __atomic_store_n(&bench->stop, 1, __ATOMIC_RELEASE);
    for (Tal_ssize_t i = 0; i < started; i++) {
        TalEvent_Wait(&run.threads[i].done);
    }
    if (started != num_threads) {
        thread_start_failed();
        return false;
    }
    TalTime_t end;
    if (TalTime_PerfCounter(&end) < 0) {
        return false;
    }
    INNERPROBE_ASSERT(end != start);
    *elapsed = end - start;
    return true;
}

TalObject *run_benchmark_locks(Tal_ssize_t num_threads, int use_talmutex, int critical_section_length,
                               int time_ms) {
    if (num_threads < 0) {
        TalErr_SetString(TalExc_ValueError, "num_threads must not be negative");
        return nullptr;
    }
    Benchmark bench = {};
    bench.use_talmutex = use_talmutex;
    bench.critical_section_length = critical_section_length;

    BenchmarkRun run;
    run.lock = TalThread_allocate_lock();
    if (run.lock == nullptr) {
        return TalErr_NoMemory();
    }
    bench.lock = run.lock;
    /* one spare record: a run without threads still gets a block */
    run.threads = static_cast<BenchmarkThread *>(
        TalMem_Calloc(static_cast<size_t>(num_threads) + 1, sizeof(BenchmarkThread)));
    if (run.threads == nullptr) {
        return TalErr_NoMemory();
    }
    run.counts = TalList_New(num_threads);
    if (run.counts == nullptr) {
        return nullptr;
    }

    TalTime_t elapsed = 0;
    if (!benchmark_run(&bench, run, num_threads, time_ms, &elapsed)) {
        return nullptr;
    }
    for (Tal_ssize_t i = 0; i < num_threads; i++) {
        TalObject *count = TalLong_FromLongLong(run.threads[i].iters);
        if (count == nullptr) {
            return nullptr;
        }
        TalList_SET_ITEM(run.counts, i, count);
    }
    double rate = static_cast<double>(bench.total_iters) * 1e9 / static_cast<double>(elapsed);
    return Tal_BuildValue("(dO)", rate, run.counts);
}

/*[parser declaration]
_innerprobe.benchmark_locks
    num_threads: Tal_ssize_t
    use_talmutex: bool = True
    critical_section_length: int = 1
    time_ms: int = 1000
    /

[end of parser declaration]*/
TalObject *_innerprobe_benchmark_locks_impl(TalObject *, Tal_ssize_t num_threads, int use_talmutex,
                                            int critical_section_length, int time_ms) {
    return run_benchmark_locks(num_threads, use_talmutex, critical_section_length, time_ms);
}

TalObject *test_lock_benchmark(TalObject *, TalObject *) {
    TalObject *res = run_benchmark_locks(1, 1, 1, 100);
    if (res == nullptr) {
        return nullptr;
    }
    Tal_DECREF(res);
    Tal_RETURN_NONE;
}

// clang-format off
TalMethodDef lock_methods[] = {
    {"test_lock_basic", test_lock_basic, METH_NOARGS, nullptr},
    {"test_lock_two_threads", test_lock_two_threads, METH_NOARGS, nullptr},
    {"test_lock_counter", test_lock_counter, METH_NOARGS, nullptr},
    {"test_lock_counter_slow", test_lock_counter_slow, METH_NOARGS, nullptr},
    _INNERPROBE_BENCHMARK_LOCKS_METHODDEF
    {"test_lock_benchmark", test_lock_benchmark, METH_NOARGS, nullptr},
    {"test_lock_once", test_lock_once, METH_NOARGS, nullptr},
    {"test_lock_rwlock", test_lock_rwlock, METH_NOARGS, nullptr},
    {"test_lock_recursive", test_lock_recursive, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

}  // namespace

int innerprobe_add_lock_tests(TalObject *module) {
    return TalModule_AddFunctions(module, lock_methods) < 0 ? -1 : 0;
}
