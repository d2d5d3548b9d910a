/* Tuples, lists, dicts, sets, slices, ranges and the generic iterators. */
#ifndef TAL_CONTAINERS_H
#define TAL_CONTAINERS_H

#include "object.h"

/* Declares the object layouts and C entry points for the built-in collections, with macros that
   reach straight into those layouts. Tuples store their items inline, lists and sets go through a
   table pointer, and dicts keep their tables opaque. The macros skip type and bounds checks, so
   callers establish both first, while the functions take plain object pointers. Slices follow a
   path of their own: a slice object is unpacked to integers, fitted to a length, then walked index
   by index or used to delete items. */
TAL_EXTERN_C_BEGIN

/* ---- tuple ---------------------------------------------------------- */

typedef struct {
    TalObject_VAR_HEAD
    TalObject *ob_item[1];
} TalTupleObject;

TAL_API extern TalTypeObject TalTuple_Type;
TAL_API extern TalTypeObject TalTupleIter_Type;
/* A flag test on the type, so subclasses of tuple pass as well; TalTuple_CheckExact refuses them. */
static inline int TalTuple_Check(const void *op) {
    return TalType_FastSubclass(Tal_TYPE(op), Tal_TPFLAGS_TUPLE_SUBCLASS);
}
static inline int TalTuple_CheckExact(const void *op) { return Tal_IS_TYPE(op, &TalTuple_Type); }
#define TalTuple_GET_SIZE(op) Tal_SIZE(op)
/* Gives a borrowed reference with no range check. Take a new reference before running code that
   could release the tuple. */
#define TalTuple_GET_ITEM(op, i) (((TalTupleObject *)(op))->ob_item[i])
/* Stores v without taking a reference and without releasing what the slot held, so it suits
   filling the fresh slots of a new tuple. Used on a filled slot, it would leak the old item. The
   void cast keeps the assignment from being used as a value. */
#define TalTuple_SET_ITEM(op, i, v) ((void)(((TalTupleObject *)(op))->ob_item[i] = (v)))
#define _TalTuple_ITEMS(op) (((TalTupleObject *)(op))->ob_item)

TAL_API TalObject *TalTuple_New(Tal_ssize_t size);
TAL_API Tal_ssize_t TalTuple_Size(TalObject *t);
TAL_API TalObject *TalTuple_GetItem(TalObject *t, Tal_ssize_t i);        /* borrowed */
TAL_API int TalTuple_SetItem(TalObject *t, Tal_ssize_t i, TalObject *v); /* steals v */
TAL_API TalObject *TalTuple_GetSlice(TalObject *t, Tal_ssize_t low, Tal_ssize_t high);
TAL_API TalObject *TalTuple_Pack(Tal_ssize_t n, ...);
/* Items are inline, so a new size can mean a new address; the caller's pointer is passed by
   address so that it can be replaced. */
TAL_API int _TalTuple_Resize(TalObject **pt, Tal_ssize_t newsize);
TAL_API TalObject *_TalTuple_FromArray(TalObject *const *src, Tal_ssize_t n);
TAL_API TalObject *_TalTuple_FromArraySteal(TalObject *const *src, Tal_ssize_t n);
/* The empty tuple: one immortal static object, returned by every request
   for a tuple of size 0. */
TAL_API extern TalTupleObject _Tal_EmptyTupleStruct;
#define _TalTuple_EMPTY ((TalObject *)&_Tal_EmptyTupleStruct)

/* ---- list ----------------------------------------------------------- */

typedef struct {
    TalObject_VAR_HEAD
    TalObject **ob_item;
    /* Capacity of ob_item in slots, apart from the item count in the variable head. With 5 items
       and 8 slots, three appends fit without a new allocation. Because the array is separate, it
       can move while the list object keeps its address. */
    Tal_ssize_t allocated;
} TalListObject;

TAL_API extern TalTypeObject TalList_Type;
TAL_API extern TalTypeObject TalListIter_Type;
TAL_API extern TalTypeObject TalListRevIter_Type;
static inline int TalList_Check(const void *op) {
    return TalType_FastSubclass(Tal_TYPE(op), Tal_TPFLAGS_LIST_SUBCLASS);
}
static inline int TalList_CheckExact(const void *op) { return Tal_IS_TYPE(op, &TalList_Type); }
#define TalList_GET_SIZE(op) Tal_SIZE(op)
/* Reads ob_item afresh at each use. A saved copy of the array pointer can go stale once the list
   is resized, and the item itself is borrowed. */
#define TalList_GET_ITEM(op, i) (((TalListObject *)(op))->ob_item[i])
/* Like the tuple form, it hands v's reference to the slot and does not release the previous item.
   Replacing an existing item calls for TalList_SetItem. */
#define TalList_SET_ITEM(op, i, v) ((void)(((TalListObject *)(op))->ob_item[i] = (v)))

TAL_API TalObject *TalList_New(Tal_ssize_t size);
TAL_API Tal_ssize_t TalList_Size(TalObject *l);
TAL_API TalObject *TalList_GetItem(TalObject *l, Tal_ssize_t i); /* borrowed */
TAL_API TalObject *TalList_GetItemRef(TalObject *l, Tal_ssize_t i);
TAL_API int TalList_SetItem(TalObject *l, Tal_ssize_t i, TalObject *v); /* steals v */
TAL_API int TalList_Insert(TalObject *l, Tal_ssize_t i, TalObject *v);
TAL_API int TalList_Append(TalObject *l, TalObject *v);
TAL_API int TalList_Extend(TalObject *l, TalObject *iterable);
TAL_API int TalList_Clear(TalObject *l);
TAL_API TalObject *TalList_GetSlice(TalObject *l, Tal_ssize_t low, Tal_ssize_t high);
TAL_API int TalList_SetSlice(TalObject *l, Tal_ssize_t low, Tal_ssize_t high, TalObject *v);
TAL_API int TalList_Sort(TalObject *l);
TAL_API int TalList_Reverse(TalObject *l);
TAL_API TalObject *TalList_AsTuple(TalObject *l);
TAL_API int _TalList_AppendTakeRef(TalListObject *l, TalObject *v);
TAL_API int _TalList_AppendTakeRefListResize(TalListObject *l, TalObject *v);
TAL_API TalObject *_TalList_FromArraySteal(TalObject *const *src, Tal_ssize_t n);

/* ---- dict ----------------------------------------------------------- */

/* Insertion-ordered hash table. The layout of keys and values is private to
   the runtime; ma_values is non-NULL for a split table. */
typedef struct _dictkeysobject TalDictKeysObject;
typedef struct _dictvalues TalDictValues;
typedef struct {
    TalObject_HEAD
    Tal_ssize_t ma_used;
    uint64_t _ma_watcher_tag;
    TalDictKeysObject *ma_keys;
    TalDictValues *ma_values;
} TalDictObject;

TAL_API extern TalTypeObject TalDict_Type;
TAL_API extern TalTypeObject TalDictKeys_Type;
TAL_API extern TalTypeObject TalDictValues_Type;
TAL_API extern TalTypeObject TalDictItems_Type;
TAL_API extern TalTypeObject TalDictIterKey_Type;
TAL_API extern TalTypeObject TalDictIterValue_Type;
TAL_API extern TalTypeObject TalDictIterItem_Type;
TAL_API extern TalTypeObject TalDictRevIterKey_Type;
TAL_API extern TalTypeObject TalDictRevIterValue_Type;
TAL_API extern TalTypeObject TalDictRevIterItem_Type;
static inline int TalDict_Check(const void *op) {
    return TalType_FastSubclass(Tal_TYPE(op), Tal_TPFLAGS_DICT_SUBCLASS);
}
static inline int TalDict_CheckExact(const void *op) { return Tal_IS_TYPE(op, &TalDict_Type); }
/* Reads ma_used because a dict has a plain object head without a size field; Tal_SIZE must not be
   used on it. */
#define TalDict_GET_SIZE(op) (((TalDictObject *)(op))->ma_used)

TAL_API TalObject *TalDict_New(void);
/* A NULL result does not tell a missing key from a failed lookup. Where that matters, for instance
   with keys whose hash or comparison can raise, use TalDict_GetItemWithError. */
TAL_API TalObject *TalDict_GetItem(TalObject *d, TalObject *key);          /* borrowed, no error */
TAL_API TalObject *TalDict_GetItemWithError(TalObject *d, TalObject *key); /* borrowed */
TAL_API TalObject *TalDict_GetItemString(TalObject *d, const char *key);   /* borrowed, no error */
/* The value comes back through result, which leaves the return value free to report the outcome. */
TAL_API int TalDict_GetItemRef(TalObject *d, TalObject *key, TalObject **result);
TAL_API int TalDict_GetItemStringRef(TalObject *d, const char *key, TalObject **result);
/* The hash must be the one the key itself would give. With another value the search starts at the
   wrong place and can miss a key that is present. */
TAL_API TalObject *_TalDict_GetItem_KnownHash(TalObject *d, TalObject *key, Tal_hash_t hash);
TAL_API TalObject *_TalDict_GetItemStringWithError(TalObject *d, const char *key);
TAL_API int TalDict_SetItem(TalObject *d, TalObject *key, TalObject *value);
TAL_API int TalDict_SetItemString(TalObject *d, const char *key, TalObject *value);
TAL_API int _TalDict_SetItem_KnownHash(TalObject *d, TalObject *key, TalObject *value, Tal_hash_t hash);
TAL_API int _TalDict_SetItem_Take2(TalDictObject *d, TalObject *key, TalObject *value);
TAL_API int TalDict_DelItem(TalObject *d, TalObject *key);
TAL_API int TalDict_DelItemString(TalObject *d, const char *key);
TAL_API int TalDict_Contains(TalObject *d, TalObject *key);
TAL_API int TalDict_ContainsString(TalObject *d, const char *key);
TAL_API void TalDict_Clear(TalObject *d);

/* Dictionary watchers: up to 8 callbacks, each told of changes to the
   dictionaries it watches before the change is made. */
typedef enum {
    TalDict_EVENT_ADDED,
    TalDict_EVENT_MODIFIED,
    TalDict_EVENT_DELETED,
    TalDict_EVENT_CLONED,
    TalDict_EVENT_CLEARED,
    TalDict_EVENT_DEALLOCATED
} TalDict_WatchEvent;
/* As the callback runs ahead of the change, dict still shows its old contents; the incoming value
   is therefore passed separately as new_value. */
typedef int (*TalDict_WatchCallback)(TalDict_WatchEvent event, TalObject *dict, TalObject *key,
                                     TalObject *new_value);
/* Registering a callback does not attach it to a dictionary. TalDict_Watch does that for one
   dictionary at a time, using the watcher's id. */
TAL_API int TalDict_AddWatcher(TalDict_WatchCallback callback);
TAL_API int TalDict_ClearWatcher(int watcher_id);
TAL_API int TalDict_Watch(int watcher_id, TalObject *dict);
TAL_API int TalDict_Unwatch(int watcher_id, TalObject *dict);
/* The state of the walk is held in the caller's *pos, so no iterator object is needed. Adding or
   removing keys during the walk can rearrange the table that pos refers to. */
TAL_API int TalDict_Next(TalObject *d, Tal_ssize_t *pos, TalObject **key, TalObject **value);
TAL_API TalObject *TalDict_Keys(TalObject *d);
TAL_API TalObject *TalDict_Values(TalObject *d);
TAL_API TalObject *TalDict_Items(TalObject *d);
TAL_API Tal_ssize_t TalDict_Size(TalObject *d);
TAL_API TalObject *TalDict_Copy(TalObject *d);
TAL_API int TalDict_Update(TalObject *a, TalObject *b);
TAL_API int TalDict_Merge(TalObject *a, TalObject *b, int override);
TAL_API int TalDict_MergeFromSeq2(TalObject *d, TalObject *seq2, int override);
TAL_API TalObject *TalDict_SetDefault(TalObject *d, TalObject *key, TalObject *defaultobj);
TAL_API int TalDict_SetDefaultRef(TalObject *d, TalObject *key, TalObject *default_value, TalObject **result);
TAL_API int TalDict_Pop(TalObject *d, TalObject *key, TalObject **result);
TAL_API int TalDict_PopString(TalObject *d, const char *key, TalObject **result);
TAL_API TalObject *_TalDict_Pop(TalObject *d, TalObject *key, TalObject *deflt);
TAL_API TalObject *_TalDict_NewPresized(Tal_ssize_t minused);
TAL_API TalObject *_TalDict_FromItems(TalObject *const *keys, Tal_ssize_t keys_offset, TalObject *const *values,
                                      Tal_ssize_t values_offset, Tal_ssize_t length);
TAL_API TalObject *TalDictProxy_New(TalObject *mapping);

/* ---- set and frozenset ---------------------------------------------- */

#define TalSet_MINSIZE 8
typedef struct {
    /* The hash is kept beside the key so that entries can be compared or moved to another table
       without hashing the key again. */
    TalObject *key;
    Tal_hash_t hash;
} setentry;

/* 200 bytes; the table entries are 16 bytes each. A slot whose key is NULL
   is empty; a slot whose key is the static object _TalSet_Dummy (at a fixed
   address, never a member, always stored with hash -1, which no live key
   has) held a key that was removed. Tools that walk the table skip both;
   `used` counts the other slots. */
typedef struct {
    TalObject_HEAD
    Tal_ssize_t fill; /* active + dummy entries */
    /* The difference between fill and used is the number of dummies. Adding five keys to an empty
       set and removing two leaves fill 5 and used 3. A search may stop at an empty slot but must
       go on past a dummy, since the key may have been placed beyond it. */
    Tal_ssize_t used; /* active entries */
    /* Also the last valid index, so a walk over the table runs from 0 to mask inclusive. */
    Tal_ssize_t mask; /* table size minus one */
    setentry *table;
    Tal_hash_t hash; /* frozenset only; -1 until computed */
    Tal_ssize_t finger;
    /* Lies inside the object and accounts for 128 of its 200 bytes: 16 for the head, 48 for the
       six fields before it and 8 for weakreflist make up the rest. When table points here, it must
       not be freed, and a bytewise copy of the object would still point at the original. */
    setentry smalltable[TalSet_MINSIZE];
    TalObject *weakreflist;
} TalSetObject;

TAL_API extern TalTypeObject TalSet_Type;
TAL_API extern TalTypeObject TalFrozenSet_Type;
TAL_API extern TalTypeObject TalSetIter_Type;
TAL_API extern TalObject _TalSet_DummyStruct;
/* Compare slot keys with this by address. */
#define _TalSet_Dummy (&_TalSet_DummyStruct)
static inline int TalFrozenSet_CheckExact(const void *op) { return Tal_IS_TYPE(op, &TalFrozenSet_Type); }
static inline int TalFrozenSet_Check(const void *op) {
    return TalFrozenSet_CheckExact(op) || TalType_IsSubtype(Tal_TYPE(op), &TalFrozenSet_Type);
}
static inline int TalSet_CheckExact(const void *op) { return Tal_IS_TYPE(op, &TalSet_Type); }
static inline int TalSet_Check(const void *op) {
    return TalSet_CheckExact(op) || TalType_IsSubtype(Tal_TYPE(op), &TalSet_Type);
}
/* Accepts subclasses of both kinds, while TalAnySet_CheckExact accepts just the two built-in
   types. */
static inline int TalAnySet_Check(const void *op) { return TalSet_Check(op) || TalFrozenSet_Check(op); }
static inline int TalAnySet_CheckExact(const void *op) {
    return TalSet_CheckExact(op) || TalFrozenSet_CheckExact(op);
}
/* Reports live members; taking fill instead would count removed ones too. */
#define TalSet_GET_SIZE(op) (((TalSetObject *)(op))->used)

TAL_API TalObject *TalSet_New(TalObject *iterable);
TAL_API TalObject *TalFrozenSet_New(TalObject *iterable);
TAL_API Tal_ssize_t TalSet_Size(TalObject *s);
TAL_API int TalSet_Contains(TalObject *s, TalObject *key);
TAL_API int TalSet_Add(TalObject *s, TalObject *key);
TAL_API int TalSet_Discard(TalObject *s, TalObject *key);
TAL_API TalObject *TalSet_Pop(TalObject *s);
TAL_API int TalSet_Clear(TalObject *s);
TAL_API int _TalSet_Update(TalObject *s, TalObject *iterable);
/* Hands out the stored hash along with the key, so a caller copying members elsewhere need not
   compute it again. */
TAL_API int _TalSet_NextEntry(TalObject *s, Tal_ssize_t *pos, TalObject **key, Tal_hash_t *hash);
TAL_API int _TalSet_NextEntryRef(TalObject *s, Tal_ssize_t *pos, TalObject **key, Tal_hash_t *hash);

/* ---- slice and range ------------------------------------------------ */

typedef struct {
    /* The three parts are objects, not C integers, and so can be None. TalSlice_Unpack turns them
       into numbers. */
    TalObject_HEAD
    TalObject *start, *stop, *step;
} TalSliceObject;

TAL_API extern TalTypeObject TalSlice_Type;
TAL_API extern TalTypeObject TalRange_Type;
TAL_API extern TalTypeObject TalRangeIter_Type;
TAL_API extern TalTypeObject TalLongRangeIter_Type;
/* Matches the exact type even though the name lacks Exact, unlike TalList_Check or TalDict_Check.
   The range check below behaves the same way. */
static inline int TalSlice_Check(const void *op) { return Tal_IS_TYPE(op, &TalSlice_Type); }
static inline int TalRange_Check(const void *op) { return Tal_IS_TYPE(op, &TalRange_Type); }
TAL_API TalObject *TalSlice_New(TalObject *start, TalObject *stop, TalObject *step);
TAL_API int TalSlice_Unpack(TalObject *slice, Tal_ssize_t *start, Tal_ssize_t *stop, Tal_ssize_t *step);
/* Start and stop are passed by address because they are rewritten to fit length. The returned
   count is what bounds a walk, so the adjusted stop is not needed there. */
TAL_API Tal_ssize_t TalSlice_AdjustIndices(Tal_ssize_t length, Tal_ssize_t *start, Tal_ssize_t *stop,
                                           Tal_ssize_t step);
TAL_API int TalSlice_GetIndicesEx(TalObject *slice, Tal_ssize_t length, Tal_ssize_t *start, Tal_ssize_t *stop,
                                  Tal_ssize_t *step, Tal_ssize_t *slicelength);
TAL_API TalObject *_TalSlice_FromIndices(Tal_ssize_t start, Tal_ssize_t stop);

/* A walk over the indices of a slice whose start and length came from
   TalSlice_AdjustIndices. The index advances only while items remain, so
   no step, however large, takes it past the ends of Tal_ssize_t:
       TalSliceWalk w = TalSliceWalk_Start(start, step, slicelength);
       for (Tal_ssize_t i; TalSliceWalk_Next(&w, &i);) ... */
typedef struct {
    Tal_ssize_t index, step, left;
} TalSliceWalk;
static inline TalSliceWalk TalSliceWalk_Start(Tal_ssize_t start, Tal_ssize_t step, Tal_ssize_t slicelength) {
    TalSliceWalk w;
    w.index = start;
    w.step = step;
    /* A negative length becomes an empty walk, so TalSliceWalk_Next returns 0 on its first call. */
    w.left = slicelength > 0 ? slicelength : 0;
    return w;
}
static inline int TalSliceWalk_Next(TalSliceWalk *w, Tal_ssize_t *index) {
    /* Tested before the store, so *index keeps its last value when the walk ends. */
    if (w->left <= 0) {
        return 0;
    }
    *index = w->index;
    /* Counts down first and steps only if another item follows. Start 2, step 3, length 3 yields
       2, 5 and 8, and index stays at 8 rather than moving to 11. With a huge step that extra
       addition could overflow a signed integer, which is undefined in C. */
    if (--w->left > 0) {
        w->index += w->step;
    }
    return 1;
}
/* Removes the items of a stepped slice from an array of `size` items of
   `itemsize` bytes, closing the gaps in place; returns the new size. */
TAL_API Tal_ssize_t _TalSlice_DeleteItems(void *items, Tal_ssize_t size, Tal_ssize_t itemsize, Tal_ssize_t start,
                                          Tal_ssize_t step, Tal_ssize_t slicelength);

/* ---- generic iterators ---------------------------------------------- */

TAL_API extern TalTypeObject TalSeqIter_Type;
TAL_API extern TalTypeObject TalCallIter_Type;
TAL_API extern TalTypeObject TalEnum_Type;
TAL_API extern TalTypeObject TalReversed_Type;
TAL_API extern TalTypeObject TalZip_Type;
TAL_API extern TalTypeObject TalMap_Type;
TAL_API extern TalTypeObject TalFilter_Type;
/* A constructor is declared for the sequence and callable iterators; the other generic iterators
   are reached through their type objects. */
TAL_API TalObject *TalSeqIter_New(TalObject *seq);
TAL_API TalObject *TalCallIter_New(TalObject *callable, TalObject *sentinel);

TAL_EXTERN_C_END

#endif
