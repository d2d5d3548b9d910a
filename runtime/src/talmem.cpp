/* The three allocator domains (raw, mem, object), their replaceable
   allocator records, the debug hooks and the (absent) allocation tracer.
   Part of libtalvo3.14; built from runtime/src with the rest of the library.

   The raw and mem domains start on the C library's malloc family. The
   object domain starts on the small-object pool (talmem_pool.cpp) in
   release builds and on malloc in builds with the address checker, whose
   leak and use-after-free reports depend on malloc. The environment
   variable TALVOMALLOC=malloc or TALVOMALLOC=pool overrides that choice in
   any build; it is read once, at the first use of the object domain (the
   first object allocation of Tal_Initialize). Zero-size requests are served
   as one-byte requests so that each returns a unique pointer, and requests
   above TAL_SSIZE_T_MAX fail, as do calloc products that overflow. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/gc.h"
#include "internal/talmem_pool.h"
#include "internal/freelist.h"

#include <stdlib.h>
#include <string.h>

/* Compile-time default of the object domain: 1 for the pool, 0 for malloc. */
#ifndef TALMEM_POOL_DEFAULT
#if defined(__SANITIZE_ADDRESS__)
#define TALMEM_POOL_DEFAULT 0
#else
#define TALMEM_POOL_DEFAULT 1
#endif
#endif

namespace {

void *mem_default_malloc(void *, size_t size) { return malloc(size == 0 ? 1 : size); }

void *mem_default_calloc(void *, size_t nelem, size_t elsize) {
    if (nelem == 0 || elsize == 0) {
        nelem = 1;
        elsize = 1;
    }
    return calloc(nelem, elsize);
}

void *mem_default_realloc(void *, void *ptr, size_t new_size) {
    return realloc(ptr, new_size == 0 ? 1 : new_size);
}

void mem_default_free(void *, void *ptr) { free(ptr); }

constexpr TalMemAllocatorEx mem_default_allocator = {nullptr, mem_default_malloc, mem_default_calloc,
                                                     mem_default_realloc, mem_default_free};

/* ---- The choice of the object domain's allocator ---------------------------

   Until the first use the object domain holds a selector record; its first
   call reads TALVOMALLOC, installs the chosen record in the domain (unless
   a hook has replaced the selector meanwhile) and forwards to it. */

const TalMemAllocatorEx *mem_obj_chosen = nullptr;

void *mem_select_malloc(void *, size_t size);
void *mem_select_calloc(void *, size_t nelem, size_t elsize);
void *mem_select_realloc(void *, void *ptr, size_t new_size);
void mem_select_free(void *, void *ptr);

constexpr TalMemAllocatorEx mem_select_allocator = {nullptr, mem_select_malloc, mem_select_calloc,
                                                    mem_select_realloc, mem_select_free};

}  // namespace

bool _tal_mem_obj_plain = false;

namespace {
/* One record per domain, indexed by TalMemAllocatorDomain. */
TalMemAllocatorEx mem_allocators[3] = {mem_default_allocator, mem_default_allocator, mem_select_allocator};

/* The object domain holds exactly the record the runtime chose: the free
   lists of small objects may keep blocks (internal/freelist.h). */
void mem_note_obj_domain() {
    const TalMemAllocatorEx &a = mem_allocators[TALMEM_DOMAIN_OBJ];
    const TalMemAllocatorEx *c = mem_obj_chosen;
    _tal_mem_obj_plain = c != nullptr && a.ctx == c->ctx && a.malloc == c->malloc && a.calloc == c->calloc &&
                         a.realloc == c->realloc && a.free == c->free;
}

const TalMemAllocatorEx &mem_obj_settle() {
    if (mem_obj_chosen == nullptr) {
        bool pool = TALMEM_POOL_DEFAULT != 0;
        const char *env = getenv("TALVOMALLOC");
        if (env != nullptr && (strcmp(env, "malloc") == 0 || strcmp(env, "malloc_debug") == 0)) {
            pool = false;
        } else if (env != nullptr && (strcmp(env, "pool") == 0 || strcmp(env, "pool_debug") == 0)) {
            pool = true;
        }
        mem_obj_chosen = pool ? &_TalMemPool_Allocator : &mem_default_allocator;
        if (mem_allocators[TALMEM_DOMAIN_OBJ].malloc == mem_select_malloc) {
            mem_allocators[TALMEM_DOMAIN_OBJ] = *mem_obj_chosen;
            mem_note_obj_domain();
        }
    }
    return *mem_obj_chosen;
}

void *mem_select_malloc(void *, size_t size) {
    const TalMemAllocatorEx &a = mem_obj_settle();
    return a.malloc(a.ctx, size);
}

void *mem_select_calloc(void *, size_t nelem, size_t elsize) {
    const TalMemAllocatorEx &a = mem_obj_settle();
    return a.calloc(a.ctx, nelem, elsize);
}

void *mem_select_realloc(void *, void *ptr, size_t new_size) {
    const TalMemAllocatorEx &a = mem_obj_settle();
    return a.realloc(a.ctx, ptr, new_size);
}

void mem_select_free(void *, void *ptr) {
    const TalMemAllocatorEx &a = mem_obj_settle();
    a.free(a.ctx, ptr);
}

/* ---- Debug hooks --------------------------------------------------------

   A debug block is laid out as
       [size_t requested size][domain letter][7 pad bytes 0xFD]
       [data: requested size bytes][8 pad bytes 0xFD]
   New data is filled with 0xCD, freed data with 0xDD; the guard bytes are
   checked on every release and resize. */

constexpr unsigned char MEM_CLEANBYTE = 0xCD;
constexpr unsigned char MEM_DEADBYTE = 0xDD;
constexpr unsigned char MEM_FORBIDDENBYTE = 0xFD;
constexpr size_t MEM_GUARD = 8;
constexpr size_t MEM_HEAD = 2 * sizeof(size_t);

struct MemDebugContext {
    char letter;               /* 'r', 'm' or 'o' */
    TalMemAllocatorEx wrapped; /* the allocator underneath */
};
MemDebugContext mem_debug[3];
bool mem_debug_installed[3];

const char mem_domain_letters[3] = {'r', 'm', 'o'};

[[noreturn]] void mem_debug_fault(const char *what, const void *data) {
    char message[160];
    snprintf(message, sizeof(message), "%s (block at %p)", what, data);
    Tal_FatalError(message);
}

void mem_debug_check(const MemDebugContext *ctx, unsigned char *data) {
    unsigned char *head = data - MEM_HEAD;
    size_t size;
    memcpy(&size, head, sizeof(size));
    if ((char)head[sizeof(size_t)] != ctx->letter) {
        mem_debug_fault("memory block released through the wrong allocator domain", data);
    }
    for (size_t i = sizeof(size_t) + 1; i < MEM_HEAD; i++) {
        if (head[i] != MEM_FORBIDDENBYTE) {
            mem_debug_fault("bad leading pad byte of a memory block", data);
        }
    }
    for (size_t i = 0; i < MEM_GUARD; i++) {
        if (data[size + i] != MEM_FORBIDDENBYTE) {
            mem_debug_fault("bad trailing pad byte of a memory block", data);
        }
    }
}

unsigned char *mem_debug_mark(const MemDebugContext *ctx, unsigned char *raw, size_t size) {
    memcpy(raw, &size, sizeof(size));
    raw[sizeof(size_t)] = (unsigned char)ctx->letter;
    memset(raw + sizeof(size_t) + 1, MEM_FORBIDDENBYTE, MEM_HEAD - sizeof(size_t) - 1);
    unsigned char *data = raw + MEM_HEAD;
    memset(data + size, MEM_FORBIDDENBYTE, MEM_GUARD);
    return data;
}

/* The mem and object domains may only be used with the runtime lock held;
   once the runtime runs, the debug hooks stop the process when they are
   called without it. */
void mem_debug_check_lock(const MemDebugContext *ctx, const char *func) {
    if (ctx->letter == 'r' || !_TalRuntime.initialized || _TalRuntime.finalizing) return;
    if (TalGILState_Check()) return;
    char message[160];
    snprintf(message, sizeof(message), "%s: the %s allocator was called without holding the runtime lock", func,
             ctx->letter == 'm' ? "mem" : "object");
    Tal_FatalError(message);
}

void *mem_debug_alloc(MemDebugContext *ctx, bool zero, size_t size) {
    if (size > (size_t)TAL_SSIZE_T_MAX - MEM_HEAD - MEM_GUARD) {
        return nullptr;
    }
    size_t total = MEM_HEAD + size + MEM_GUARD;
    void *raw =
        zero ? ctx->wrapped.calloc(ctx->wrapped.ctx, 1, total) : ctx->wrapped.malloc(ctx->wrapped.ctx, total);
    if (raw == nullptr) {
        return nullptr;
    }
    unsigned char *data = mem_debug_mark(ctx, (unsigned char *)raw, size);
    if (!zero && size > 0) {
        memset(data, MEM_CLEANBYTE, size);
    }
    return data;
}

void *mem_debug_malloc(void *c, size_t size) {
    mem_debug_check_lock((MemDebugContext *)c, "malloc");
    return mem_debug_alloc((MemDebugContext *)c, false, size);
}

void *mem_debug_calloc(void *c, size_t nelem, size_t elsize) {
    if (elsize != 0 && nelem > (size_t)TAL_SSIZE_T_MAX / elsize) {
        return nullptr;
    }
    mem_debug_check_lock((MemDebugContext *)c, "calloc");
    return mem_debug_alloc((MemDebugContext *)c, true, nelem * elsize);
}

void mem_debug_free(void *c, void *ptr) {
    if (ptr == nullptr) {
        return;
    }
    auto *ctx = (MemDebugContext *)c;
    auto *data = (unsigned char *)ptr;
    mem_debug_check(ctx, data);
    size_t size;
    memcpy(&size, data - MEM_HEAD, sizeof(size));
    memset(data - MEM_HEAD, MEM_DEADBYTE, MEM_HEAD + size + MEM_GUARD);
    ctx->wrapped.free(ctx->wrapped.ctx, data - MEM_HEAD);
}

void *mem_debug_realloc(void *c, void *ptr, size_t new_size) {
    auto *ctx = (MemDebugContext *)c;
    mem_debug_check_lock(ctx, "realloc");
    if (ptr == nullptr) {
        return mem_debug_alloc(ctx, false, new_size);
    }
    if (new_size > (size_t)TAL_SSIZE_T_MAX - MEM_HEAD - MEM_GUARD) {
        return nullptr;
    }
    auto *data = (unsigned char *)ptr;
    mem_debug_check(ctx, data);
    size_t old_size;
    memcpy(&old_size, data - MEM_HEAD, sizeof(old_size));
    void *raw = ctx->wrapped.realloc(ctx->wrapped.ctx, data - MEM_HEAD, MEM_HEAD + new_size + MEM_GUARD);
    if (raw == nullptr) {
        return nullptr;
    }
    data = mem_debug_mark(ctx, (unsigned char *)raw, new_size);
    if (new_size > old_size) {
        memset(data + old_size, MEM_CLEANBYTE, new_size - old_size);
    }
    return data;
}

bool mem_is_default(const TalMemAllocatorEx &a) {
    return a.malloc == mem_default_malloc && a.calloc == mem_default_calloc && a.realloc == mem_default_realloc &&
           a.free == mem_default_free;
}

bool mem_is_pool(const TalMemAllocatorEx &a) {
    const TalMemAllocatorEx &p = _TalMemPool_Allocator;
    return a.malloc == p.malloc && a.calloc == p.calloc && a.realloc == p.realloc && a.free == p.free;
}

bool mem_is_debug_over(int domain, bool (*base)(const TalMemAllocatorEx &)) {
    const TalMemAllocatorEx &a = mem_allocators[domain];
    return a.malloc == mem_debug_malloc && a.ctx == &mem_debug[domain] && base(mem_debug[domain].wrapped);
}

/* A byte pattern the allocators leave in memory that holds no live object. */
bool mem_is_pattern_word(uintptr_t word) {
    if (word == 0) {
        return true;
    }
    static const unsigned char patterns[] = {MEM_CLEANBYTE, MEM_DEADBYTE, MEM_FORBIDDENBYTE,
                                             0xBE /* fill of the address checker */};
    for (unsigned char b : patterns) {
        uintptr_t full = 0;
        memset(&full, b, sizeof(full));
        if (word == full) {
            return true;
        }
    }
    return false;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TALMEM_ASAN 1
#endif

/* True when the 16 bytes of an object head at op cannot belong to a live
   object: poisoned by the address checker, or holding a fill pattern. */
bool _TalMem_HeadLooksFreed(const void *op) {
#ifdef TALMEM_ASAN
    if (__asan_region_is_poisoned(const_cast<void *>(op), sizeof(TalObject)) != nullptr) {
        return true;
    }
#endif
    uintptr_t words[2];
    memcpy(words, op, sizeof(words));
    return mem_is_pattern_word(words[1]) || (words[0] != 0 && mem_is_pattern_word(words[0]));
}

/* ---- The interface ------------------------------------------------------- */

void *TalMem_RawMalloc(size_t size) {
    if (size > (size_t)TAL_SSIZE_T_MAX) return nullptr;
    TalMemAllocatorEx &a = mem_allocators[TALMEM_DOMAIN_RAW];
    return a.malloc(a.ctx, size);
}

void *TalMem_RawCalloc(size_t nelem, size_t elsize) {
    if (elsize != 0 && nelem > (size_t)TAL_SSIZE_T_MAX / elsize) return nullptr;
    TalMemAllocatorEx &a = mem_allocators[TALMEM_DOMAIN_RAW];
    return a.calloc(a.ctx, nelem, elsize);
}

void *TalMem_RawRealloc(void *ptr, size_t new_size) {
    if (new_size > (size_t)TAL_SSIZE_T_MAX) return nullptr;
    TalMemAllocatorEx &a = mem_allocators[TALMEM_DOMAIN_RAW];
    return a.realloc(a.ctx, ptr, new_size);
}

void TalMem_RawFree(void *ptr) {
    TalMemAllocatorEx &a = mem_allocators[TALMEM_DOMAIN_RAW];
    a.free(a.ctx, ptr);
}

void *TalMem_Malloc(size_t size) {
    if (size > (size_t)TAL_SSIZE_T_MAX) return nullptr;
    TalMemAllocatorEx &a = mem_allocators[TALMEM_DOMAIN_MEM];
    return a.malloc(a.ctx, size);
}

void *TalMem_Calloc(size_t nelem, size_t elsize) {
    if (elsize != 0 && nelem > (size_t)TAL_SSIZE_T_MAX / elsize) return nullptr;
    TalMemAllocatorEx &a = mem_allocators[TALMEM_DOMAIN_MEM];
    return a.calloc(a.ctx, nelem, elsize);
}

void *TalMem_Realloc(void *ptr, size_t new_size) {
    if (new_size > (size_t)TAL_SSIZE_T_MAX) return nullptr;
    TalMemAllocatorEx &a = mem_allocators[TALMEM_DOMAIN_MEM];
    return a.realloc(a.ctx, ptr, new_size);
}

void TalMem_Free(void *ptr) {
    TalMemAllocatorEx &a = mem_allocators[TALMEM_DOMAIN_MEM];
    a.free(a.ctx, ptr);
}

void *TalObject_Malloc(size_t size) {
    if (size > (size_t)TAL_SSIZE_T_MAX) return nullptr;
    TalMemAllocatorEx &a = mem_allocators[TALMEM_DOMAIN_OBJ];
    return a.malloc(a.ctx, size);
}

void *TalObject_Calloc(size_t nelem, size_t elsize) {
    if (elsize != 0 && nelem > (size_t)TAL_SSIZE_T_MAX / elsize) return nullptr;
    TalMemAllocatorEx &a = mem_allocators[TALMEM_DOMAIN_OBJ];
    return a.calloc(a.ctx, nelem, elsize);
}

void *TalObject_Realloc(void *ptr, size_t new_size) {
    if (new_size > (size_t)TAL_SSIZE_T_MAX) return nullptr;
    TalMemAllocatorEx &a = mem_allocators[TALMEM_DOMAIN_OBJ];
    return a.realloc(a.ctx, ptr, new_size);
}

void TalObject_Free(void *ptr) {
    TalMemAllocatorEx &a = mem_allocators[TALMEM_DOMAIN_OBJ];
    a.free(a.ctx, ptr);
}

char *_TalMem_RawStrdup(const char *str) {
    size_t size = strlen(str) + 1;
    char *copy = (char *)TalMem_RawMalloc(size);
    if (copy != nullptr) memcpy(copy, str, size);
    return copy;
}

char *_TalMem_Strdup(const char *str) {
    size_t size = strlen(str) + 1;
    char *copy = (char *)TalMem_Malloc(size);
    if (copy != nullptr) memcpy(copy, str, size);
    return copy;
}

void TalMem_GetAllocator(TalMemAllocatorDomain domain, TalMemAllocatorEx *allocator) {
    if ((unsigned)domain > TALMEM_DOMAIN_OBJ) {
        memset(allocator, 0, sizeof(*allocator));
        return;
    }
    if (domain == TALMEM_DOMAIN_OBJ) mem_obj_settle();
    *allocator = mem_allocators[domain];
}

void TalMem_SetAllocator(TalMemAllocatorDomain domain, TalMemAllocatorEx *allocator) {
    if ((unsigned)domain > TALMEM_DOMAIN_OBJ) return;
    if (domain == TALMEM_DOMAIN_OBJ) mem_obj_settle();
    mem_allocators[domain] = *allocator;
    mem_note_obj_domain();
}

void TalMem_SetupDebugHooks(void) {
    /* Blocks allocated before the hooks carry no debug header: the hooks can
       only be installed before the runtime allocates anything. */
    if (_TalRuntime.initialized || _TalRuntime.interpreters_head != nullptr) {
        return;
    }
    mem_obj_settle();
    for (int domain = 0; domain < 3; domain++) {
        if (mem_debug_installed[domain] && mem_allocators[domain].malloc == mem_debug_malloc) {
            continue; /* already hooked */
        }
        mem_debug[domain].letter = mem_domain_letters[domain];
        mem_debug[domain].wrapped = mem_allocators[domain];
        mem_allocators[domain] = {&mem_debug[domain], mem_debug_malloc, mem_debug_calloc, mem_debug_realloc,
                                  mem_debug_free};
        mem_debug_installed[domain] = true;
    }
    mem_note_obj_domain();
}

/* TALVOMALLOC=debug (or malloc_debug, pool_debug) installs the debug hooks
   when the runtime starts, before its first allocation. */
void _TalMem_SetupFromEnvironment(void) {
    const char *env = getenv("TALVOMALLOC");
    if (env == nullptr) return;
    size_t n = strlen(env);
    if (n >= 5 && strcmp(env + n - 5, "debug") == 0) TalMem_SetupDebugHooks();
}

/* "malloc" or "pool" (the object domain on the pool, the others on malloc),
   with "_debug" when the debug hooks wrap them; NULL for anything else. */
const char *_TalMem_GetCurrentAllocatorName(void) {
    mem_obj_settle();
    bool plain =
        mem_is_default(mem_allocators[TALMEM_DOMAIN_RAW]) && mem_is_default(mem_allocators[TALMEM_DOMAIN_MEM]);
    bool debug = mem_is_debug_over(TALMEM_DOMAIN_RAW, mem_is_default) &&
                 mem_is_debug_over(TALMEM_DOMAIN_MEM, mem_is_default);
    const TalMemAllocatorEx &obj = mem_allocators[TALMEM_DOMAIN_OBJ];
    if (plain && mem_is_default(obj)) return "malloc";
    if (plain && mem_is_pool(obj)) return "pool";
    if (debug && mem_is_debug_over(TALMEM_DOMAIN_OBJ, mem_is_default)) return "malloc_debug";
    if (debug && mem_is_debug_over(TALMEM_DOMAIN_OBJ, mem_is_pool)) return "pool_debug";
    return nullptr;
}

void _TalFreeLists_Close(TalInterpreterState *interp) {
    struct {
        struct _tal_freelist *list;
        size_t size;
    } lists[] = {{&interp->freelist_int, TAL_FREELIST_INT_SIZE},
                 {&interp->freelist_float, TAL_FREELIST_FLOAT_SIZE}};
    const TalMemAllocatorEx &a = mem_obj_settle();
    for (auto &l : lists) {
        while (l.list->count > 0) {
            void *block = l.list->blocks[--l.list->count];
            TAL_FREELIST_UNPOISON(block, l.size);
            a.free(a.ctx, block);
        }
        l.list->closed = true;
    }
}
