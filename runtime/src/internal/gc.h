/* Internal layout of garbage-collected objects: the collector's header and
   the pre-header of managed instance dictionaries and weak-reference lists.
   Only the runtime's own sources include this header (runtime/src).

   Memory of an object whose type has Tal_TPFLAGS_HAVE_GC looks like

       [dict][weakref list]   pre-header, only with Tal_TPFLAGS_PREHEADER
       [gc next][gc prev]     collector header
       [object ...]           the pointer handed out

   so the managed dictionary sits three words before the object and the
   managed weak-reference list four words before it. A type with a managed
   weak-reference list stores _TAL_MANAGED_WEAKREF_OFFSET in
   tp_weaklistoffset, so that `(char *)op + tp_weaklistoffset` finds the
   list head for managed and explicit lists alike; a type with a managed
   dictionary stores -1 in tp_dictoffset (use _TalObject_GetDictPtr). */
#ifndef TAL_INTERNAL_GC_H
#define TAL_INTERNAL_GC_H

#include "Tal.h"

/* 16-byte aligned, so that the low bits of pointers to headers (and to
   list heads) are free for the flags. */
struct alignas(16) TalGCHead {
    uintptr_t _gc_next; /* next object in the generation list; 0: untracked */
    uintptr_t _gc_prev; /* previous object, with flag bits below */
};

/* Low bits of _gc_prev (collector headers are 16-byte aligned). */
#define _TalGC_PREV_MASK_FINALIZED ((uintptr_t)1)  /* tp_finalize has run */
#define _TalGC_PREV_MASK_COLLECTING ((uintptr_t)2) /* in the set being collected */
#define _TalGC_PREV_MASK_REACHABLE ((uintptr_t)4)  /* marked during a collection */
#define _TalGC_PREV_SHIFT 4
#define _TalGC_PREV_MASK (~(((uintptr_t)1 << _TalGC_PREV_SHIFT) - 1))

#define _TAL_MANAGED_DICT_OFFSET (-3 * (Tal_ssize_t)sizeof(TalObject *))
#define _TAL_MANAGED_WEAKREF_OFFSET (-4 * (Tal_ssize_t)sizeof(TalObject *))

static inline TalGCHead *_Tal_AS_GC(const void *op) { return ((TalGCHead *)op) - 1; }

static inline TalObject *_Tal_FROM_GC(TalGCHead *gc) { return (TalObject *)(gc + 1); }

static inline int _TalType_IS_GC(const TalTypeObject *type) { return (type->tp_flags & Tal_TPFLAGS_HAVE_GC) != 0; }

/* Whether this object carries a collector header (type objects: only heap
   types do). */
static inline int _TalObject_IS_GC(TalObject *op) {
    TalTypeObject *type = Tal_TYPE(op);
    return _TalType_IS_GC(type) && (type->tp_is_gc == NULL || type->tp_is_gc(op));
}

static inline int _TalObject_GC_IS_TRACKED(const void *op) { return _Tal_AS_GC(op)->_gc_next != 0; }

/* Bytes in front of the object: collector header and pre-header. */
static inline size_t _TalType_PreHeaderSize(const TalTypeObject *type) {
    size_t size = 0;
    if (_TalType_IS_GC(type)) {
        size += sizeof(TalGCHead);
        if (type->tp_flags & Tal_TPFLAGS_PREHEADER) {
            size += 2 * sizeof(TalObject *);
        }
    }
    return size;
}

static inline TalObject **_TalObject_ManagedDictPtr(TalObject *op) {
    return (TalObject **)((char *)op + _TAL_MANAGED_DICT_OFFSET);
}

static inline TalObject **_TalObject_ManagedWeakrefPtr(TalObject *op) {
    return (TalObject **)((char *)op + _TAL_MANAGED_WEAKREF_OFFSET);
}

extern "C" {

/* Allocates an object of `type` with room for `nitems` items, zero-filled
   (pre-header included), with its head initialised and not yet tracked. */
TalObject *_TalObject_GC_AllocZeroed(TalTypeObject *type, Tal_ssize_t nitems);

/* Collector controls used by the gc module and by finalisation. */
Tal_ssize_t _TalGC_CollectGeneration(int generation);
int _TalGC_GetThreshold(int generation);
void _TalGC_SetThreshold(int generation, int threshold);
int _TalGC_GetCount(int generation);
TalObject *_TalGC_GetGarbage(void); /* borrowed: objects with tp_del found in cycles */
void _TalGC_Fini(void);

/* True when the head at op shows a fill pattern of the allocators or is
   poisoned memory (talmem.cpp). */
bool _TalMem_HeadLooksFreed(const void *op);

}  // extern "C"

#endif
