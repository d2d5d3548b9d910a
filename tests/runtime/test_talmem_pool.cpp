/* Tests of the small-object pool behind the object domain, called through
   its internal entry points so that they run whichever allocator the object
   domain uses: size classes, alignment, realloc across classes and to and
   from large sizes, many arenas freed in random order, arena release, and
   foreign pointers. */
#include "support.h"

#include <stdlib.h>
#include <string.h>
#include <algorithm>
#include <random>
#include <vector>

using namespace talvo_test;

extern "C" {
/* The pool's internal interface (runtime/src/internal/talmem_pool.h). */
void *_TalMemPool_Malloc(size_t size);
void *_TalMemPool_Calloc(size_t nelem, size_t elsize);
void *_TalMemPool_Realloc(void *ptr, size_t new_size);
void _TalMemPool_Free(void *ptr);
int _TalMemPool_Owns(const void *ptr);
typedef struct {
    size_t arenas;
    size_t arenas_mapped;
    size_t arenas_released;
    size_t blocks_in_use;
} TalMemPoolStats;
void _TalMemPool_GetStats(TalMemPoolStats *stats);
}

namespace {

TalMemPoolStats Stats() {
    TalMemPoolStats s;
    _TalMemPool_GetStats(&s);
    return s;
}

unsigned char Fill(size_t seed) { return (unsigned char)(seed * 131 + 7); }

bool Holds(const void *p, size_t size, unsigned char byte) {
    const auto *c = (const unsigned char *)p;
    for (size_t i = 0; i < size; i++) {
        if (c[i] != byte) return false;
    }
    return true;
}

bool Aligned(const void *p) { return ((uintptr_t)p & 15) == 0; }

TEST(MemPool, EverySizeIsAlignedOwnedAndKeepsItsBytes) {
    std::vector<std::pair<void *, size_t>> blocks;
    for (size_t size = 1; size <= 512; size++) {
        for (int copy = 0; copy < 3; copy++) {
            void *p = _TalMemPool_Malloc(size);
            ASSERT_NE(p, nullptr) << size;
            EXPECT_TRUE(_TalMemPool_Owns(p)) << size;
            EXPECT_TRUE(Aligned(p)) << size;
            memset(p, Fill(blocks.size()), size);
            blocks.push_back({p, size});
        }
    }
    for (size_t i = 0; i < blocks.size(); i++) {
        EXPECT_TRUE(Holds(blocks[i].first, blocks[i].second, Fill(i))) << blocks[i].second;
    }
    for (auto &[p, size] : blocks) _TalMemPool_Free(p);

    /* Zero-size and large requests are served by malloc. */
    for (size_t size : {(size_t)0, (size_t)513, (size_t)4096, (size_t)1 << 20}) {
        void *p = _TalMemPool_Malloc(size);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_FALSE(_TalMemPool_Owns(p)) << size;
        EXPECT_TRUE(Aligned(p)) << size;
        _TalMemPool_Free(p);
    }
    void *a = _TalMemPool_Malloc(0);
    void *b = _TalMemPool_Malloc(0);
    EXPECT_NE(a, b);
    _TalMemPool_Free(a);
    _TalMemPool_Free(b);
    _TalMemPool_Free(nullptr);
}

TEST(MemPool, ReallocStaysInItsClassAndMovesAcrossClasses) {
    char *p = (char *)_TalMemPool_Realloc(nullptr, 20);
    ASSERT_TRUE(_TalMemPool_Owns(p));
    memset(p, 'a', 20);
    EXPECT_EQ(_TalMemPool_Realloc(p, 32), p); /* same 32-byte class */
    EXPECT_EQ(_TalMemPool_Realloc(p, 17), p);
    EXPECT_EQ(_TalMemPool_Realloc(p, 0), p);
    char *q = (char *)_TalMemPool_Realloc(p, 33); /* next class up */
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_TRUE(_TalMemPool_Owns(q));
    EXPECT_TRUE(Holds(q, 17, 'a'));
    memset(q, 'b', 33);

    char *large = (char *)_TalMemPool_Realloc(q, 5000); /* out of the pool */
    ASSERT_NE(large, nullptr);
    EXPECT_FALSE(_TalMemPool_Owns(large));
    EXPECT_TRUE(Holds(large, 33, 'b'));
    memset(large, 'c', 5000);

    /* A block malloc owns stays with malloc, even when it shrinks. */
    char *shrunk = (char *)_TalMemPool_Realloc(large, 100);
    ASSERT_NE(shrunk, nullptr);
    EXPECT_FALSE(_TalMemPool_Owns(shrunk));
    EXPECT_TRUE(Holds(shrunk, 100, 'c'));
    _TalMemPool_Free(shrunk);

    char *big = (char *)_TalMemPool_Malloc(512);
    memset(big, 'd', 512);
    char *small = (char *)_TalMemPool_Realloc(big, 40); /* shrinks into a smaller class */
    EXPECT_TRUE(_TalMemPool_Owns(small));
    EXPECT_TRUE(Holds(small, 40, 'd'));
    _TalMemPool_Free(small);

    void *z = _TalMemPool_Malloc(8);
    EXPECT_EQ(_TalMemPool_Realloc(z, 0), z); /* still a live block */
    _TalMemPool_Free(z);
}

TEST(MemPool, CallocZeroesRecycledBlocksAndChecksOverflow) {
    for (size_t size : {(size_t)16, (size_t)64, (size_t)500}) {
        void *p = _TalMemPool_Malloc(size);
        memset(p, 0xAB, size);
        _TalMemPool_Free(p);
        void *z = _TalMemPool_Calloc(1, size); /* likely the same block */
        ASSERT_NE(z, nullptr);
        EXPECT_TRUE(Holds(z, size, 0)) << size;
        _TalMemPool_Free(z);
    }
    void *z = _TalMemPool_Calloc(0, 8);
    EXPECT_NE(z, nullptr);
    _TalMemPool_Free(z);
    EXPECT_EQ(_TalMemPool_Calloc((size_t)1 << 40, (size_t)1 << 40), nullptr);
}

/* Enough blocks to fill dozens of arenas, freed and reused in random order;
   the contents must survive and every emptied arena but one spare must go
   back to the system. */
TEST(MemPool, RandomOrderOverManyArenasReleasesThem) {
    TalMemPoolStats before = Stats();
    std::mt19937 rng(12345);
    std::uniform_int_distribution<size_t> sizes(1, 512);
    struct Block {
        void *p;
        size_t size;
        unsigned char fill;
    };
    std::vector<Block> blocks;
    auto allocate = [&](size_t n) {
        for (size_t i = 0; i < n; i++) {
            size_t size = sizes(rng);
            void *p = _TalMemPool_Malloc(size);
            ASSERT_NE(p, nullptr);
            unsigned char fill = Fill(blocks.size() + i);
            memset(p, fill, size);
            blocks.push_back({p, size, fill});
        }
    };
    allocate(120000);
    TalMemPoolStats full = Stats();
    EXPECT_GE(full.arenas, before.arenas + 20);
    EXPECT_EQ(full.blocks_in_use, before.blocks_in_use + 120000);

    std::shuffle(blocks.begin(), blocks.end(), rng);
    for (size_t i = 0; i < blocks.size() / 2; i++) _TalMemPool_Free(blocks[i].p);
    blocks.erase(blocks.begin(), blocks.begin() + (Tal_ssize_t)(blocks.size() / 2));
    allocate(30000);
    std::shuffle(blocks.begin(), blocks.end(), rng);
    for (const Block &b : blocks) {
        ASSERT_TRUE(Holds(b.p, b.size, b.fill)) << b.size;
        _TalMemPool_Free(b.p);
    }

    TalMemPoolStats after = Stats();
    EXPECT_EQ(after.blocks_in_use, before.blocks_in_use);
    EXPECT_LE(after.arenas, before.arenas + 1);
    EXPECT_GE(after.arenas_released, before.arenas_released + (full.arenas - before.arenas) - 1);
}

TEST(MemPool, ForeignPointersGoToMalloc) {
    void *foreign = malloc(24);
    ASSERT_NE(foreign, nullptr);
    EXPECT_FALSE(_TalMemPool_Owns(foreign));
    _TalMemPool_Free(foreign); /* the address checker reports a wrong free */

    char *grown = (char *)malloc(8);
    memcpy(grown, "foreign", 8);
    grown = (char *)_TalMemPool_Realloc(grown, 300);
    ASSERT_NE(grown, nullptr);
    EXPECT_FALSE(_TalMemPool_Owns(grown));
    EXPECT_STREQ(grown, "foreign");
    free(grown); /* still malloc's block */

    int local = 0;
    EXPECT_FALSE(_TalMemPool_Owns(&local));
    EXPECT_FALSE(_TalMemPool_Owns((void *)(uintptr_t)-16));
}

/* The object domain runs on the pool where TALVOMALLOC or the build says
   so, and accepts blocks malloc'ed before the choice either way. */
TEST(MemPool, ObjectDomainFollowsTheSwitch) {
    const char *env = getenv("TALVOMALLOC");
#if defined(__SANITIZE_ADDRESS__)
    bool pool = env != nullptr && strcmp(env, "pool") == 0;
#else
    bool pool = env == nullptr || strcmp(env, "malloc") != 0;
#endif
    EXPECT_STREQ(_TalMem_GetCurrentAllocatorName(), pool ? "pool" : "malloc");
    void *p = TalObject_Malloc(40);
    EXPECT_EQ(_TalMemPool_Owns(p) != 0, pool);
    p = TalObject_Realloc(p, 48);
    TalObject_Free(p);
    TalObject_Free(malloc(40));
}

#if defined(__SANITIZE_ADDRESS__)
TEST(MemPoolDeathTest, FreedBlocksArePoisonedAndDoubleFreesCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            volatile char *p = (volatile char *)_TalMemPool_Malloc(48);
            _TalMemPool_Free((void *)p);
            p[20] = 1;
        },
        "use-after-poison");
    EXPECT_DEATH(
        {
            void *p = _TalMemPool_Malloc(48);
            _TalMemPool_Free(p);
            _TalMemPool_Free(p);
        },
        "double free of a pool block");
    EXPECT_DEATH(
        {
            char *p = (char *)_TalMemPool_Malloc(20);
            p[20] = 1; /* past the requested size, inside the block */
        },
        "use-after-poison");
}
#endif

}  // namespace
