/* The small-object allocator behind the object domain (TalObject_Malloc and
   friends), defined in talmem_pool.cpp. Only the runtime's own sources and
   its tests use this header.

   Requests of 1 to 512 bytes are served from size classes in steps of 16
   bytes. Memory comes from 1 MiB arenas (mmap, aligned to 1 MiB), carved into
   16 KiB pools; each pool serves one size class. Larger and zero-size
   requests, and pointers the pool does not own, go to the C library's
   malloc family, so a block malloc'ed elsewhere may be handed to
   _TalMemPool_Free or _TalMemPool_Realloc.

   Locking contract: every call is made by a thread that holds the runtime
   lock of its interpreter. Interpreters with runtime locks of their own
   allocate at the same time, so the pool also takes a short spin lock of
   its own around each call. Blocks are aligned to 16 bytes. Built with the
   address checker, the pool poisons free blocks and reports double frees
   and calls made while another thread holds the runtime lock. */
#ifndef TAL_INTERNAL_TALMEM_POOL_H
#define TAL_INTERNAL_TALMEM_POOL_H

#include "Tal.h"

extern "C" {

TAL_API void *_TalMemPool_Malloc(size_t size);
TAL_API void *_TalMemPool_Calloc(size_t nelem, size_t elsize);
TAL_API void *_TalMemPool_Realloc(void *ptr, size_t new_size);
TAL_API void _TalMemPool_Free(void *ptr);

/* 1 when ptr points into a block-serving arena of the pool. */
TAL_API int _TalMemPool_Owns(const void *ptr);

/* Counters for tests and statistics. */
typedef struct {
    size_t arenas;          /* arenas mapped now (spare included) */
    size_t arenas_mapped;   /* arenas mapped since the start */
    size_t arenas_released; /* arenas returned with munmap since the start */
    size_t blocks_in_use;   /* blocks handed out and not freed */
} TalMemPoolStats;

TAL_API void _TalMemPool_GetStats(TalMemPoolStats *stats);

/* Own allocators of interpreters made without shared_allocator. FiniState:
   1 when the state and its arenas were freed, 0 when blocks in use kept
   them (counted by OrphanedStates until the last of those is freed). */
void *_TalMemPool_NewState(void);
int _TalMemPool_FiniState(void *state);
TAL_API size_t _TalMemPool_OrphanedStates(void);
TAL_API size_t _TalMemPool_BlocksInUse(void *state);

/* The pool as an allocator record of the object domain (not exported). */
extern const TalMemAllocatorEx _TalMemPool_Allocator;
}

#endif
