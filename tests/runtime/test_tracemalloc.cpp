/* The allocation tracer's native interface: TalTraceMalloc_Track and
   Untrack (-2 while not tracing, blocks of a native domain seen by the
   traces the tracemalloc module reads, tracking from threads
   without the runtime lock), _TalTraceMalloc_GetTraceback, and the hooks
   laid over whatever allocator records the domains hold. */
#include "support.h"

#include <thread>
#include <vector>

using namespace talvo_test;

namespace {

/* Runs Talvo statements in a fresh namespace; returns the value of
   `result` there. */
Ref run(const char *source) {
    Ref globals(TalDict_New());
    Ref builtins(TalImport_ImportModule("builtins"));
    TalDict_SetItemString(globals, "__builtins__", builtins);
    Ref done(TalRun_String(source, Tal_file_input, globals, globals));
    EXPECT_TRUE(done) << TakeError();
    TalObject *r = done ? TalDict_GetItemString(globals, "result") : nullptr;
    return Ref(Tal_XNewRef(r));
}

class TraceMalloc : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(run("import _tracemalloc\n_tracemalloc.start(4)\nresult = True\n")); }
    void TearDown() override { run("import _tracemalloc\n_tracemalloc.stop()\n"); }
};

TEST(TraceMallocOff, TrackingReportsNotTracing) {
    EXPECT_EQ(TalTraceMalloc_Track(7, 0x1000, 10), -2);
    EXPECT_EQ(TalTraceMalloc_Untrack(7, 0x1000), -2);
    Ref tb(_TalTraceMalloc_GetTraceback(7, 0x1000));
    EXPECT_EQ(tb.get(), Tal_None);
}

TEST_F(TraceMalloc, TrackedBlockComesAndGoes) {
    const char *domain7 = "import _tracemalloc\n"
                          "result = [(d, size) for d, size, tb, total in _tracemalloc._get_traces() if d == 7]\n";
    ASSERT_EQ(TalTraceMalloc_Track(7, 0x5000, 1234), 0);
    Ref seen = run(domain7);
    EXPECT_EQ(Repr(seen), "[(7, 1234)]");
    /* Tracking again replaces the size; the traceback is of the caller. */
    ASSERT_EQ(TalTraceMalloc_Track(7, 0x5000, 99), 0);
    EXPECT_EQ(Repr(run(domain7)), "[(7, 99)]");
    Ref tb(_TalTraceMalloc_GetTraceback(7, 0x5000));
    ASSERT_TRUE(TalTuple_Check(tb.get())) << Repr(tb);
    Ref other_domain(_TalTraceMalloc_GetTraceback(8, 0x5000));
    EXPECT_EQ(other_domain.get(), Tal_None);
    ASSERT_EQ(TalTraceMalloc_Untrack(7, 0x5000), 0);
    EXPECT_EQ(TalTraceMalloc_Untrack(7, 0x5000), 0); /* absent: nothing to do */
    EXPECT_EQ(Repr(run(domain7)), "[]");
}

TEST_F(TraceMalloc, ThreadsTrackWithoutTheRuntimeLock) {
    TalThreadState *ts = TalEval_SaveThread();
    std::vector<std::thread> threads;
    for (uintptr_t t = 0; t < 50; t++) {
        threads.emplace_back([t] {
            for (uintptr_t i = 0; i < 200; i++) {
                uintptr_t ptr = (t << 20) | (i << 4);
                if (TalTraceMalloc_Track(123, ptr, 1) != 0 || TalTraceMalloc_Untrack(123, ptr) != 0) abort();
            }
            TalTraceMalloc_Track(124, t + 1, 3);
        });
    }
    for (std::thread &th : threads) th.join();
    TalEval_RestoreThread(ts);
    Ref kept(run("import _tracemalloc\n"
                 "traces = _tracemalloc._get_traces()\n"
                 "result = (len([t for t in traces if t[0] == 123]),\n"
                 "          sorted(set(len(t[2]) for t in traces if t[0] == 124)),\n"
                 "          sum(t[1] for t in traces if t[0] == 124))\n"));
    /* Threads without the runtime lock record no frames. */
    EXPECT_EQ(Repr(kept), "(0, [0], 150)");
}

/* A hook under the tracer: it sees every request the tracer passes on. */
size_t hooked_mallocs = 0;
TalMemAllocatorEx under;
void *counting_malloc(void *, size_t size) {
    hooked_mallocs++;
    return under.malloc(under.ctx, size);
}

TEST(TraceMallocHooks, TracerWrapsTheCurrentRecordsAndRestoresThem) {
    TalMem_GetAllocator(TALMEM_DOMAIN_MEM, &under);
    TalMemAllocatorEx counting = under;
    counting.malloc = counting_malloc;
    TalMem_SetAllocator(TALMEM_DOMAIN_MEM, &counting);
    ASSERT_TRUE(run("import _tracemalloc\n_tracemalloc.start()\nresult = True\n"));
    size_t before = hooked_mallocs;
    void *p = TalMem_Malloc(4321);
    EXPECT_EQ(hooked_mallocs, before + 1);
    Ref tb(_TalTraceMalloc_GetTraceback(0, (uintptr_t)p));
    EXPECT_TRUE(TalTuple_Check(tb.get())) << Repr(tb);
    TalMem_Free(p);
    Ref gone(_TalTraceMalloc_GetTraceback(0, (uintptr_t)p));
    EXPECT_EQ(gone.get(), Tal_None);
    run("import _tracemalloc\n_tracemalloc.stop()\n");
    TalMemAllocatorEx now;
    TalMem_GetAllocator(TALMEM_DOMAIN_MEM, &now);
    EXPECT_EQ(now.malloc, counting_malloc);
    TalMem_SetAllocator(TALMEM_DOMAIN_MEM, &under);
}

}  // namespace
