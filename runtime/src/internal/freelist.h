/* Free lists of small objects of one size (small ints, floats): the
   blocks of dead exact objects, kept per interpreter for the next object
   of the same kind, so the commonest results skip the allocator and its
   lock. A list is used only while the object domain holds the allocator
   the runtime chose, with no hook over it (a tracer or a debug layer sees
   every block), and until the interpreter clears its objects, when the
   blocks go back to that allocator (_TalFreeLists_Close). Callers hold the
   interpreter's runtime lock. Under the address checker a kept block is
   poisoned whole, so a use after its object died is still reported. */
#ifndef TAL_INTERNAL_FREELIST_H
#define TAL_INTERNAL_FREELIST_H

#include "internal/state.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TAL_FREELIST_POISON(p, n) __asan_poison_memory_region((p), (n))
#define TAL_FREELIST_UNPOISON(p, n) __asan_unpoison_memory_region((p), (n))
#else
#define TAL_FREELIST_POISON(p, n) ((void)(p), (void)(n))
#define TAL_FREELIST_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

/* The sizes of the objects the lists keep: ints of up to two digits (all
   allocated with room for two), floats. */
#define TAL_FREELIST_INT_DIGITS 2
#define TAL_FREELIST_INT_SIZE (offsetof(TalLongObject, ob_digit) + TAL_FREELIST_INT_DIGITS * sizeof(tal_digit))
#define TAL_FREELIST_FLOAT_SIZE sizeof(TalFloatObject)

/* True while the object domain is the allocator the runtime chose (talmem.cpp). */
extern bool _tal_mem_obj_plain;

/* True while a reference tracer is set (object.cpp): objects released
   without _Tal_Dealloc must then go through it. */
extern bool _tal_obj_traced;

/* The list at `list` of the interpreter of ts, the caller's current thread
   state, or NULL when lists are not in use. */
static inline struct _tal_freelist *_TalFreeList_GetFor(TalThreadState *ts,
                                                        struct _tal_freelist TalInterpreterState::*list) {
    if (!_tal_mem_obj_plain || ts == nullptr) return nullptr;
    struct _tal_freelist *fl = &(ts->interp->*list);
    return fl->closed ? nullptr : fl;
}

/* The list at `list` (a member of TalInterpreterState) of the current
   interpreter, or NULL when lists are not in use. */
static inline struct _tal_freelist *_TalFreeList_Get(struct _tal_freelist TalInterpreterState::*list) {
    return _TalFreeList_GetFor(_tal_current_tstate, list);
}

/* A kept block of `size` bytes, or NULL. */
static inline void *_TalFreeList_Pop(struct _tal_freelist TalInterpreterState::*list, size_t size) {
    struct _tal_freelist *fl = _TalFreeList_Get(list);
    if (fl == nullptr || fl->count == 0) return nullptr;
    void *block = fl->blocks[--fl->count];
    TAL_FREELIST_UNPOISON(block, size);
    return block;
}

/* Keeps the block of a dead object of `size` bytes; false when the caller
   must free it. */
static inline bool _TalFreeList_Push(struct _tal_freelist TalInterpreterState::*list, void *block, size_t size) {
    struct _tal_freelist *fl = _TalFreeList_Get(list);
    if (fl == nullptr || fl->count == TAL_FREELIST_LIMIT) return false;
    TAL_FREELIST_POISON(block, size);
    fl->blocks[fl->count++] = block;
    return true;
}

/* Gives every kept block of the interpreter back and uses its lists no more. */
void _TalFreeLists_Close(TalInterpreterState *interp);

#endif
