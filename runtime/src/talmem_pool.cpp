/* The small-object allocator of the object domain: size classes of 16 bytes
   up to 512, 16 KiB pools carved from 1 MiB arenas. See
   internal/talmem_pool.h for the contract (no lock of its own: callers hold
   the runtime lock). Part of libtalvo3.14; built from runtime/src with the
   rest of the library.

   Layout. An arena is 1 MiB of mmap'ed memory aligned to 1 MiB, split into
   64 pools aligned to their 16 KiB size. A pool starts with its header
   (size class, used count, free list, bump pointer, list links) and serves
   blocks of one size. Ownership of a pointer is decided by a two-level
   radix map from the arena number (address >> 20) to the arena record, so
   a foreign pointer is recognised without reading any memory near it.

   Lists. usable[c] links the pools of class c that have a free block; a
   full pool is on no list; an empty pool moves to cache[c]. When every
   carved pool of an arena is empty, its pools leave the caches and the
   arena is unmapped, except one arena kept as a spare.

   Under the address checker the free and never-used blocks are poisoned and
   the arenas are registered as root regions of the leak checker, so blocks
   holding the only pointer to malloc'ed memory do not report false leaks. */
#include "internal/talmem_pool.h"
#include "internal/state.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sched.h>
#include <atomic>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define POOL_ASAN 1
#define POOL_POISON(p, n) __asan_poison_memory_region((p), (n))
#define POOL_UNPOISON(p, n) __asan_unpoison_memory_region((p), (n))
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr size_t POOL_ALIGN = 16;
constexpr size_t POOL_MAX_SMALL = 512;
constexpr unsigned POOL_NCLASSES = POOL_MAX_SMALL / POOL_ALIGN;
constexpr unsigned ARENA_SHIFT = 20;
constexpr size_t ARENA_SIZE = (size_t)1 << ARENA_SHIFT;
constexpr size_t POOL_SIZE = (size_t)16 << 10;
constexpr unsigned POOLS_PER_ARENA = ARENA_SIZE / POOL_SIZE;
constexpr size_t POOL_HEADER_SIZE = 64;

struct PoolArena;

struct PoolBlock {
    PoolBlock *next;
};

struct PoolHeader {
    PoolBlock *freeblock; /* freed blocks, linked through their first word */
    char *bump;           /* first never-used block */
    char *end;            /* end of the last whole block */
    PoolHeader *next;     /* in usable[szidx] or cache[szidx] */
    PoolHeader *prev;
    PoolArena *arena;
    uint32_t used;  /* blocks handed out */
    uint32_t szidx; /* size class: blocks of (szidx + 1) * 16 bytes */
    uint32_t block_size;
    uint32_t full; /* on no list because no block is free */
};
static_assert(sizeof(PoolHeader) <= POOL_HEADER_SIZE, "pool header too large");
static_assert(POOL_HEADER_SIZE % POOL_ALIGN == 0, "blocks must stay aligned");

struct PoolArena {
    char *base;
    PoolArena *carve_next; /* arenas with never-carved pools */
    PoolArena *carve_prev;
    bool carvable;
    uint32_t carved;         /* pools carved so far, from the base up */
    uint32_t busy;           /* carved pools with a block in use */
    struct PoolState *owner; /* the allocator state the arena serves */
    PoolArena *all_next;     /* every arena of that state */
};

/* A doubly-linked list of pools with a head pointer. */
struct PoolList {
    PoolHeader *head = nullptr;

    void push(PoolHeader *p) {
        p->prev = nullptr;
        p->next = head;
        if (head != nullptr) head->prev = p;
        head = p;
    }
    void remove(PoolHeader *p) {
        if (p->prev != nullptr) {
            p->prev->next = p->next;
        } else {
            head = p->next;
        }
        if (p->next != nullptr) p->next->prev = p->prev;
        p->next = p->prev = nullptr;
    }
};

/* One allocator: the main interpreter's (shared by the interpreters made
   with shared_allocator), or an interpreter's own. */
struct PoolState {
    PoolList usable[POOL_NCLASSES];
    PoolList cache[POOL_NCLASSES];
    PoolArena *carve_head = nullptr;
    PoolArena *carve_tail = nullptr;
    PoolArena *spare = nullptr;
    PoolArena *all = nullptr; /* every arena, through all_next */
    size_t blocks_in_use = 0;
    /* Its interpreter ended while blocks were in use: they may still be
       freed from elsewhere, and the last one takes the state with it. */
    bool ended = false;
};

PoolState pool_main_state;
/* The state the current call works on, set under the pool's lock. */
PoolState *pool_st = &pool_main_state;
TalMemPoolStats pool_stats;
size_t pool_orphaned_states = 0;

/* ---- Ownership: the radix map of arenas --------------------------------- */

constexpr unsigned POOL_ADDRESS_BITS = 47; /* user space of x86_64 */
constexpr unsigned MAP_LEAF_BITS = 14;
constexpr unsigned MAP_ROOT_BITS = POOL_ADDRESS_BITS - ARENA_SHIFT - MAP_LEAF_BITS;
constexpr size_t MAP_LEAF_LEN = (size_t)1 << MAP_LEAF_BITS;

PoolArena **pool_map[(size_t)1 << MAP_ROOT_BITS];

inline PoolArena *pool_arena_of(const void *ptr) {
    uintptr_t addr = (uintptr_t)ptr;
    if ((addr >> POOL_ADDRESS_BITS) != 0) return nullptr;
    uintptr_t n = addr >> ARENA_SHIFT;
    PoolArena **leaf = pool_map[n >> MAP_LEAF_BITS];
    if (leaf == nullptr) return nullptr;
    return leaf[n & (MAP_LEAF_LEN - 1)];
}

bool pool_map_set(char *base, PoolArena *arena) {
    uintptr_t n = (uintptr_t)base >> ARENA_SHIFT;
    PoolArena **&leaf = pool_map[n >> MAP_LEAF_BITS];
    if (leaf == nullptr) {
        /* Leaves cover 16 GiB of address space each and are never freed. */
        leaf = (PoolArena **)calloc(MAP_LEAF_LEN, sizeof(PoolArena *));
        if (leaf == nullptr) return false;
    }
    leaf[n & (MAP_LEAF_LEN - 1)] = arena;
    return true;
}

/* ---- Arenas --------------------------------------------------------------- */

void pool_carve_push(PoolArena *a, bool front) {
    a->carvable = true;
    if (front) {
        a->carve_prev = nullptr;
        a->carve_next = pool_st->carve_head;
        if (pool_st->carve_head != nullptr)
            pool_st->carve_head->carve_prev = a;
        else
            pool_st->carve_tail = a;
        pool_st->carve_head = a;
    } else {
        a->carve_next = nullptr;
        a->carve_prev = pool_st->carve_tail;
        if (pool_st->carve_tail != nullptr)
            pool_st->carve_tail->carve_next = a;
        else
            pool_st->carve_head = a;
        pool_st->carve_tail = a;
    }
}

void pool_carve_remove(PoolArena *a) {
    if (!a->carvable) return;
    if (a->carve_prev != nullptr)
        a->carve_prev->carve_next = a->carve_next;
    else
        pool_st->carve_head = a->carve_next;
    if (a->carve_next != nullptr)
        a->carve_next->carve_prev = a->carve_prev;
    else
        pool_st->carve_tail = a->carve_prev;
    a->carve_next = a->carve_prev = nullptr;
    a->carvable = false;
}

/* Maps an aligned arena: twice the size is mapped and the ends trimmed. */
PoolArena *pool_arena_new(void) {
    auto *arena = (PoolArena *)calloc(1, sizeof(PoolArena));
    if (arena == nullptr) return nullptr;
    void *raw = mmap(nullptr, 2 * ARENA_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        free(arena);
        return nullptr;
    }
    uintptr_t start = (uintptr_t)raw;
    uintptr_t base = (start + ARENA_SIZE - 1) & ~(uintptr_t)(ARENA_SIZE - 1);
    if (base > start) munmap(raw, base - start);
    uintptr_t tail = start + 2 * ARENA_SIZE - (base + ARENA_SIZE);
    if (tail > 0) munmap((void *)(base + ARENA_SIZE), tail);
    arena->base = (char *)base;
    if (!pool_map_set(arena->base, arena)) {
        munmap(arena->base, ARENA_SIZE);
        free(arena);
        return nullptr;
    }
    POOL_POISON(arena->base, ARENA_SIZE);
#ifdef POOL_ASAN
    __lsan_register_root_region(arena->base, ARENA_SIZE);
#endif
    arena->owner = pool_st;
    arena->all_next = pool_st->all;
    pool_st->all = arena;
    pool_carve_push(arena, true);
    pool_stats.arenas++;
    pool_stats.arenas_mapped++;
    return arena;
}

void pool_arena_release(PoolArena *a) {
    for (PoolArena **q = &a->owner->all; *q != nullptr; q = &(*q)->all_next) {
        if (*q == a) {
            *q = a->all_next;
            break;
        }
    }
    pool_carve_remove(a);
    pool_map_set(a->base, nullptr); /* the leaf exists: cannot fail */
#ifdef POOL_ASAN
    __lsan_unregister_root_region(a->base, ARENA_SIZE);
#endif
    POOL_UNPOISON(a->base, ARENA_SIZE);
    munmap(a->base, ARENA_SIZE);
    free(a);
    pool_stats.arenas--;
    pool_stats.arenas_released++;
}

/* Every carved pool of the arena is empty, so all of them sit in the class
   caches: take them out and keep the arena as the spare or unmap it. */
void pool_arena_emptied(PoolArena *a) {
    for (uint32_t i = 0; i < a->carved; i++) {
        auto *p = (PoolHeader *)(a->base + i * POOL_SIZE);
        pool_st->cache[p->szidx].remove(p);
    }
    if (pool_st->spare != nullptr) {
        pool_arena_release(a);
        return;
    }
    a->carved = 0;
    POOL_POISON(a->base, ARENA_SIZE);
    pool_carve_remove(a);
    pool_carve_push(a, false); /* partly carved arenas are used first */
    pool_st->spare = a;
}

/* ---- Pools ---------------------------------------------------------------- */

void pool_init(PoolHeader *p, PoolArena *arena, unsigned szidx) {
    size_t block_size = (szidx + 1) * POOL_ALIGN;
    size_t nblocks = (POOL_SIZE - POOL_HEADER_SIZE) / block_size;
    p->freeblock = nullptr;
    p->bump = (char *)p + POOL_HEADER_SIZE;
    p->end = p->bump + nblocks * block_size;
    p->next = p->prev = nullptr;
    p->arena = arena;
    p->used = 0;
    p->szidx = szidx;
    p->block_size = (uint32_t)block_size;
    p->full = 0;
}

PoolHeader *pool_carve(PoolArena *a, unsigned szidx) {
    if (a == pool_st->spare) pool_st->spare = nullptr;
    auto *p = (PoolHeader *)(a->base + a->carved * POOL_SIZE);
    POOL_UNPOISON(p, POOL_HEADER_SIZE);
    a->carved++;
    if (a->carved == POOLS_PER_ARENA) pool_carve_remove(a);
    pool_init(p, a, szidx);
    return p;
}

/* An empty pool of another class, when no arena has room left to carve. */
PoolHeader *pool_steal(unsigned szidx) {
    for (unsigned c = 0; c < POOL_NCLASSES; c++) {
        PoolHeader *p = pool_st->cache[c].head;
        if (p != nullptr) {
            pool_st->cache[c].remove(p);
            pool_init(p, p->arena, szidx);
            return p;
        }
    }
    return nullptr;
}

/* A pool of the class with a free block, put on usable[szidx]. */
__attribute__((noinline)) PoolHeader *pool_refill(unsigned szidx) {
    PoolHeader *p = pool_st->cache[szidx].head;
    if (p != nullptr) {
        pool_st->cache[szidx].remove(p);
    } else if (pool_st->carve_head != nullptr) {
        p = pool_carve(pool_st->carve_head, szidx);
    } else if ((p = pool_steal(szidx)) == nullptr) {
        PoolArena *a = pool_arena_new();
        if (a == nullptr) return nullptr;
        p = pool_carve(a, szidx);
    }
    p->arena->busy++;
    pool_st->usable[szidx].push(p);
    return p;
}

inline void *pool_alloc_small(size_t size) {
    unsigned szidx = (unsigned)((size - 1) / POOL_ALIGN);
    PoolHeader *p = pool_st->usable[szidx].head;
    if (__builtin_expect(p == nullptr, 0)) {
        p = pool_refill(szidx);
        if (p == nullptr) return nullptr;
    }
    PoolBlock *b = p->freeblock;
    if (b != nullptr) {
        POOL_UNPOISON(b, p->block_size);
        p->freeblock = b->next;
    } else {
        b = (PoolBlock *)p->bump;
        POOL_UNPOISON(b, p->block_size);
        p->bump += p->block_size;
    }
    POOL_POISON((char *)b + size, p->block_size - size);
    p->used++;
    if (p->freeblock == nullptr && p->bump == p->end) {
        pool_st->usable[szidx].remove(p);
        p->full = 1;
    }
    pool_stats.blocks_in_use++;
    pool_st->blocks_in_use++;
    return b;
}

#ifdef POOL_ASAN
[[noreturn]] void pool_fault(const char *what, const void *ptr) {
    char message[160];
    snprintf(message, sizeof(message), "%s (block at %p)", what, ptr);
    Tal_FatalError(message);
}

/* The pool relies on a runtime lock; under the checker a call from a
   thread while another one holds the lock of its interpreter is reported. */
void pool_check_lock() {
    TalThreadState *ts = _tal_current_tstate;
    TalInterpreterState *interp = ts != nullptr ? ts->interp : _TalRuntime.interpreter_main;
    if (interp == nullptr) return;
    const struct _tal_gil &gil = *interp->gil;
    if (gil.locked && gil.holder != ts) {
        pool_fault("object allocator used without the runtime lock", nullptr);
    }
}
#define POOL_CHECK_LOCK() pool_check_lock()
#else
#define POOL_CHECK_LOCK() ((void)0)
#endif

inline void pool_free_block(PoolHeader *p, void *ptr) {
#ifdef POOL_ASAN
    /* The header of a pool that was given back is poisoned with the rest. */
    if (__asan_address_is_poisoned(p) || __asan_address_is_poisoned(ptr)) {
        pool_fault("double free of a pool block", ptr);
    }
    size_t offset = (size_t)((char *)ptr - ((char *)p + POOL_HEADER_SIZE));
    if ((char *)ptr < (char *)p + POOL_HEADER_SIZE || offset % p->block_size != 0 || (char *)ptr >= p->bump) {
        pool_fault("free of a pointer inside a pool block", ptr);
    }
#endif
    auto *b = (PoolBlock *)ptr;
    POOL_UNPOISON(b, p->block_size);
    b->next = p->freeblock;
    /* The type word of a freed object head holds a fill pattern, so a
       freed head is recognisable. */
    memset((char *)b + sizeof(PoolBlock *), 0xDD, sizeof(void *));
    POOL_POISON(b, p->block_size);
    p->freeblock = b;
    pool_stats.blocks_in_use--;
    pool_st->blocks_in_use--;
    unsigned szidx = p->szidx;
    if (__builtin_expect(p->full != 0, 0)) {
        p->full = 0;
        pool_st->usable[szidx].push(p);
    }
    if (--p->used == 0) {
        pool_st->usable[szidx].remove(p);
        pool_st->cache[szidx].push(p);
        PoolArena *a = p->arena;
        if (--a->busy == 0) pool_arena_emptied(a);
    }
}

inline PoolHeader *pool_header_of(void *ptr) {
    return (PoolHeader *)((uintptr_t)ptr & ~(uintptr_t)(POOL_SIZE - 1));
}

inline void *pool_malloc(size_t size) {
    POOL_CHECK_LOCK();
    if (size - 1 < POOL_MAX_SMALL) return pool_alloc_small(size);
    return malloc(size == 0 ? 1 : size);
}

inline void *pool_calloc(size_t nelem, size_t elsize) {
    POOL_CHECK_LOCK();
    if (elsize != 0 && nelem > (size_t)TAL_SSIZE_T_MAX / elsize) return nullptr;
    size_t size = nelem * elsize;
    if (size - 1 < POOL_MAX_SMALL) {
        void *ptr = pool_alloc_small(size);
        if (ptr != nullptr) memset(ptr, 0, size);
        return ptr;
    }
    return calloc(size == 0 ? 1 : size, 1);
}

/* The allocator of the interpreter whose thread state is current. */
PoolState *pool_current_state() {
    TalThreadState *ts = _tal_current_tstate;
    if (ts != nullptr && ts->interp->obmalloc != nullptr) {
        return static_cast<PoolState *>(ts->interp->obmalloc);
    }
    return &pool_main_state;
}

/* A block goes back to the allocator it came from, which must be the
   caller's or one whose interpreter has ended; the address checker
   reports any other. */
inline PoolArena *pool_owner_of(void *ptr) {
    PoolArena *a = pool_arena_of(ptr);
    if (a == nullptr) return nullptr;
#ifdef POOL_ASAN
    if (a->owner != pool_st && !a->owner->ended) {
        pool_fault("object freed outside its interpreter", ptr);
    }
#endif
    pool_st = a->owner;
    return a;
}

/* Unmaps every arena of the current state and deletes it: all its blocks
   are free. */
void pool_state_drop() {
    PoolState *state = pool_st;
    while (state->all != nullptr) {
        PoolArena *a = state->all;
        for (uint32_t i = 0; i < a->carved; i++) {
            auto *p = (PoolHeader *)(a->base + i * POOL_SIZE);
            if (p->full == 0 && p->used != 0) state->usable[p->szidx].remove(p);
        }
        pool_arena_release(a);
    }
    pool_st = &pool_main_state;
    delete state;
}

/* The last block of an ended interpreter's allocator was freed. */
inline void pool_drop_if_ended() {
    if (__builtin_expect(pool_st->ended, 0) && pool_st->blocks_in_use == 0) {
        pool_state_drop();
        pool_orphaned_states--;
    }
}

inline void pool_free(void *ptr) {
    POOL_CHECK_LOCK();
    if (ptr == nullptr) return;
    if (pool_owner_of(ptr) == nullptr) {
        free(ptr);
        return;
    }
    pool_free_block(pool_header_of(ptr), ptr);
    pool_drop_if_ended();
}

void *pool_realloc(void *ptr, size_t new_size) {
    POOL_CHECK_LOCK();
    if (ptr == nullptr) return pool_malloc(new_size);
    PoolState *caller = pool_st;
    if (pool_owner_of(ptr) == nullptr) return realloc(ptr, new_size == 0 ? 1 : new_size);
    PoolHeader *p = pool_header_of(ptr);
#ifdef POOL_ASAN
    if (__asan_address_is_poisoned(p) || __asan_address_is_poisoned(ptr)) {
        pool_fault("realloc of a freed pool block", ptr);
    }
#endif
    size_t block_size = p->block_size;
    if (new_size <= block_size && (new_size == 0 || new_size > block_size - POOL_ALIGN)) {
        /* A block kept for zero bytes stays one byte long for the checker. */
        size_t kept = new_size == 0 ? 1 : new_size;
        POOL_UNPOISON(ptr, block_size);
        POOL_POISON((char *)ptr + kept, block_size - kept);
        return ptr;
    }
    /* An ended allocator makes no new blocks: the caller's does. */
    PoolState *owner = pool_st;
    if (owner->ended) pool_st = caller;
    void *moved = pool_malloc(new_size);
    pool_st = owner;
    if (moved == nullptr) return nullptr;
    POOL_UNPOISON(ptr, block_size);
    memcpy(moved, ptr, new_size < block_size ? new_size : block_size);
    pool_free_block(p, ptr);
    pool_drop_if_ended();
    return moved;
}

/* Interpreters with runtime locks of their own allocate at the same time:
   a short spin lock keeps the arena map and the lists whole. Taking it
   selects the caller's allocator. */
std::atomic_flag pool_lock = ATOMIC_FLAG_INIT;

struct PoolGuard {
    explicit PoolGuard(PoolState *state = nullptr) {
        for (int spins = 0; pool_lock.test_and_set(std::memory_order_acquire); spins++) {
            if (spins > 64) sched_yield();
        }
        pool_st = state != nullptr ? state : pool_current_state();
    }
    ~PoolGuard() {
        pool_st = &pool_main_state;
        pool_lock.clear(std::memory_order_release);
    }
    PoolGuard(const PoolGuard &) = delete;
    PoolGuard &operator=(const PoolGuard &) = delete;
};

void *pool_domain_malloc(void *, size_t size) {
    PoolGuard guard;
    return pool_malloc(size);
}
void *pool_domain_calloc(void *, size_t nelem, size_t elsize) {
    PoolGuard guard;
    return pool_calloc(nelem, elsize);
}
void *pool_domain_realloc(void *, void *ptr, size_t new_size) {
    PoolGuard guard;
    return pool_realloc(ptr, new_size);
}
void pool_domain_free(void *, void *ptr) {
    PoolGuard guard;
    pool_free(ptr);
}

}  // namespace

const TalMemAllocatorEx _TalMemPool_Allocator = {nullptr, pool_domain_malloc, pool_domain_calloc,
                                                 pool_domain_realloc, pool_domain_free};

void *_TalMemPool_Malloc(size_t size) {
    PoolGuard guard;
    return pool_malloc(size);
}

void *_TalMemPool_Calloc(size_t nelem, size_t elsize) {
    PoolGuard guard;
    return pool_calloc(nelem, elsize);
}

void *_TalMemPool_Realloc(void *ptr, size_t new_size) {
    PoolGuard guard;
    return pool_realloc(ptr, new_size);
}

void _TalMemPool_Free(void *ptr) {
    PoolGuard guard;
    pool_free(ptr);
}

int _TalMemPool_Owns(const void *ptr) { return pool_arena_of(ptr) != nullptr; }

void _TalMemPool_GetStats(TalMemPoolStats *stats) {
    PoolGuard guard;
    *stats = pool_stats;
}

void *_TalMemPool_NewState(void) { return new (std::nothrow) PoolState(); }

/* An ended interpreter's allocator: its arenas are unmapped when no block
   is in use; otherwise (blocks kept alive from elsewhere, such as objects
   made immortal there) they stay, so that those blocks stay valid, until
   the last of them is freed (from any interpreter). */
int _TalMemPool_FiniState(void *raw) {
    auto *state = static_cast<PoolState *>(raw);
    PoolGuard guard(state);
    if (state->blocks_in_use != 0) {
        state->ended = true;
        pool_orphaned_states++;
        return 0;
    }
    pool_state_drop();
    return 1;
}

size_t _TalMemPool_OrphanedStates(void) {
    PoolGuard guard;
    return pool_orphaned_states;
}

size_t _TalMemPool_BlocksInUse(void *raw) {
    PoolGuard guard;
    return static_cast<PoolState *>(raw)->blocks_in_use;
}
