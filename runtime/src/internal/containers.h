/* Internal helpers shared by the container sources (tuple, list, dict, set,
   slice, range, the generic iterators, struct sequences, namespaces). Only
   the runtime's own sources include this header. */
#ifndef TAL_INTERNAL_CONTAINERS_H
#define TAL_INTERNAL_CONTAINERS_H

#include "Tal.h"

/* Interned names used by the container types, made once at start-up. */
struct _TalContainerNames {
    TalObject *dunder_missing;  /* "__missing__" */
    TalObject *dunder_reversed; /* "__reversed__" */
    TalObject *dunder_dict;     /* "__dict__" */
    TalObject *keys;            /* "keys" */
    TalObject *n_sequence_fields;
    TalObject *n_fields;
    TalObject *n_unnamed_fields;
    TalObject *match_args; /* "__match_args__" */
};
extern struct _TalContainerNames _TalCont_Names;

/* Per-file initialisers, called in order by _TalContainers_InitTypes. */
int _TalTuple_InitTypes(void);
int _TalList_InitTypes(void);
int _TalDict_InitTypes(void);
int _TalSet_InitTypes(void);
int _TalSlice_InitTypes(void);
int _TalRange_InitTypes(void);
int _TalIter_InitTypes(void);
int _TalEnum_InitTypes(void);
int _TalNamespace_InitTypes(void);

/* The comparison of two sizes under a rich-comparison operator, as the
   result object (True or False). */
TalObject *_TalCont_CompareSizes(Tal_ssize_t a, Tal_ssize_t b, int op);

/* A builtin by name (new reference), for the __reduce__ methods; NULL with
   an exception when it cannot be found. */
TalObject *_TalCont_GetBuiltin(const char *name);

/* Equality of two objects with the identity shortcut: 1, 0 or -1. */
static inline int _TalCont_Equal(TalObject *a, TalObject *b) {
    if (a == b) {
        return 1;
    }
    return TalObject_RichCompareBool(a, b, Tal_EQ);
}

/* Slice indices of arbitrary-precision ints against an int length:
   start, stop and step as new int references, clamped like
   TalSlice_AdjustIndices does for sizes. 0 or -1. */
int _TalSlice_GetLongIndices(TalSliceObject *self, TalObject *length, TalObject **start_ptr, TalObject **stop_ptr,
                             TalObject **step_ptr);

/* tuple helpers */
TalObject *_TalTuple_FromArrayTake(TalObject **src, Tal_ssize_t n); /* steals the items */

/* Methods shared by several types. __class_getitem__ gives the class back
   until the runtime has generic aliases. */
TalObject *_TalCont_ClassGetItem(TalObject *cls, TalObject *item);
/* (iter, (seq,), index) for the pickling of index-based iterators, or
   (iter, ((),)) when seq is NULL (exhausted). */
TalObject *_TalCont_ReduceIter(TalObject *seq, Tal_ssize_t index);
/* __setstate__ of an index-based iterator: the index clamped to
   [0, limit] (no upper clamp when limit is negative). 0 or -1. */
int _TalCont_SetIterIndex(TalObject *state, Tal_ssize_t limit, Tal_ssize_t *index);
/* (iter, (items,)) for the pickling of iterators that resume over what
   is left (items: a list, or a range); takes the reference of items, and
   a NULL items passes the error on. */
TalObject *_TalCont_ReduceIterOver(TalObject *items);

/* ---- the iterator of a range whose values all fit a long ---- */

struct _TalRangeIterObject {
    TalObject_HEAD
    long start; /* the next value */
    long step;
    long len; /* values left */
};

/* ---- index-based iterators: tuple, list and the sequence iterator ---- */

/* Their one record. */
struct _TalIndexIterObject {
    TalObject_HEAD
    Tal_ssize_t it_index;
    TalObject *it_seq; /* NULL when exhausted */
};
/* A new, tracked iterator of `type` over seq, starting at index. */
TalObject *_TalIndexIter_New(TalObject *seq, TalTypeObject *type, Tal_ssize_t index);
void _TalIndexIter_Dealloc(TalObject *self);
int _TalIndexIter_Traverse(TalObject *self, visitproc visit, void *arg);
/* __reduce__: _TalCont_ReduceIter of the iterator's sequence and index. */
TalObject *_TalIndexIter_Reduce(TalObject *self, TalObject *ignored);
/* __length_hint__, __reduce__ and __setstate__ of the forward iterators
   over the item array of a tuple or a list. */
extern TalMethodDef _TalIndexIter_ItemMethods[];

/* tp_iternext of those forward iterators; Seq is TalTupleObject or
   TalListObject. */
template <class Seq> TalObject *_TalIndexIter_NextItem(TalObject *self) {
    _TalIndexIterObject *it = (_TalIndexIterObject *)self;
    TalObject *seq = it->it_seq;
    if (seq == NULL) {
        return NULL;
    }
    if (it->it_index < Tal_SIZE(seq)) {
        return Tal_NewRef(((Seq *)seq)->ob_item[it->it_index++]);
    }
    it->it_seq = NULL;
    Tal_DECREF(seq);
    return NULL;
}
/* list helpers */
TalObject *_TalList_Extend(TalListObject *self, TalObject *iterable); /* None or NULL */

/* dict helpers used by the views, sets and struct sequences */
int _TalDict_Next(TalObject *op, Tal_ssize_t *ppos, TalObject **pkey, TalObject **pvalue, Tal_hash_t *phash);
int _TalDict_Contains_KnownHash(TalObject *op, TalObject *key, Tal_hash_t hash);
TalObject *_TalDictView_New(TalObject *dict, TalTypeObject *type);

/* set helpers: the in-place operations with one other iterable, used by
   the dict views. 0 or -1. */
int _TalSet_DifferenceUpdateWith(TalObject *so, TalObject *other);
int _TalSet_IntersectionUpdateWith(TalObject *so, TalObject *other);
int _TalSet_SymmetricDifferenceUpdateWith(TalObject *so, TalObject *other);

/* The hash of a key, using the cached hash of an exact str. */
static inline Tal_hash_t _TalCont_Hash(TalObject *key) {
    if (TalUnicode_CheckExact(key)) {
        Tal_hash_t h = ((TalUnicodeObject *)key)->hash;
        if (h != -1) {
            return h;
        }
    }
    return TalObject_Hash(key);
}

/* Equality of two exact strs by their characters (never fails). */
static inline int _TalCont_UnicodeEq(TalObject *a, TalObject *b) {
    TalUnicodeObject *ua = (TalUnicodeObject *)a, *ub = (TalUnicodeObject *)b;
    if (ua->length != ub->length || ua->state.kind != ub->state.kind) {
        return 0;
    }
    return memcmp(TalUnicode_DATA(a), TalUnicode_DATA(b), (size_t)ua->length * ua->state.kind) == 0;
}

#endif
