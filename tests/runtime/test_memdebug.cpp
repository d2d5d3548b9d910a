/* The debug hooks of the allocators when the runtime starts with them
   (TALVOMALLOC=debug): their name, overruns and wrong-domain frees found at
   release, and allocations of the mem and object domains without the
   runtime lock stopping the process. Each case starts its own runtime in a
   child process, so this program never initialises one itself. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "Tal.h"

namespace {

/* Starts the runtime with TALVOMALLOC set to choice. */
void start_with(const char *choice) {
    setenv("TALVOMALLOC", choice, 1);
    Tal_Initialize();
}

TEST(MemDebug, NamesFollowTheChoice) {
    const struct {
        const char *choice;
        const char *name;
    } cases[] = {{"malloc_debug", "malloc_debug"}, {"pool_debug", "pool_debug"}, {"malloc", "malloc"}};
    for (const auto &c : cases) {
        EXPECT_EXIT(
            {
                start_with(c.choice);
                const char *name = _TalMem_GetCurrentAllocatorName();
                exit(name != nullptr && strcmp(name, c.name) == 0 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.choice;
    }
}

TEST(MemDebug, BlocksWorkAndAreFilled) {
    EXPECT_EXIT(
        {
            start_with("debug");
            auto *p = (unsigned char *)TalMem_Malloc(16);
            bool filled = p[0] == 0xCD && p[15] == 0xCD;
            p = (unsigned char *)TalMem_Realloc(p, 64);
            bool kept = p[0] == 0xCD && p[63] == 0xCD;
            TalMem_Free(p);
            TalObject *s = TalUnicode_FromString("checked");
            bool ok = s != nullptr && strcmp(TalUnicode_AsUTF8(s), "checked") == 0;
            Tal_DECREF(s);
            exit(filled && kept && ok && Tal_FinalizeEx() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MemDebug, OverrunAndWrongDomainStopTheProcess) {
    EXPECT_DEATH(
        {
            start_with("debug");
            auto *p = (unsigned char *)TalMem_Malloc(16);
            p[16] = 0x78;
            TalMem_Free(p);
        },
        "bad trailing pad byte");
    EXPECT_DEATH(
        {
            start_with("debug");
            TalMem_RawFree(TalMem_Malloc(16));
        },
        "wrong allocator domain");
}

TEST(MemDebug, AllocationWithoutTheRuntimeLockStopsTheProcess) {
    const struct {
        void *(*alloc)(size_t);
        const char *what;
    } cases[] = {{TalMem_Malloc, "mem allocator"}, {TalObject_Malloc, "object allocator"}};
    for (const auto &c : cases) {
        EXPECT_DEATH(
            {
                start_with("debug");
                TalEval_SaveThread();
                c.alloc(10);
            },
            std::string("called without holding the runtime lock").c_str())
            << c.what;
    }
    /* The raw domain needs no lock. */
    EXPECT_EXIT(
        {
            start_with("debug");
            TalThreadState *ts = TalEval_SaveThread();
            TalMem_RawFree(TalMem_RawMalloc(10));
            TalEval_RestoreThread(ts);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
