/* The dict views (keys, values, items) and the dict iterators, forward and
   reverse.

   An iterator remembers the dict's size when it started and the number of
   items still to come: a size change raises "dictionary changed size
   during iteration", and an item beyond the expected count (keys replaced
   by others while the size stayed) raises "dictionary keys changed during
   iteration". The keys and items views behave as sets: comparisons with
   sets and other views, and the operators - & | ^ giving new sets. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/containers.h"
#include "internal/dict.h"

/* ---- iterators --------------------------------------------------------- */

typedef struct {
    // The header comes first so that a DictIterObject pointer can be cast to TalObject * and back.
    // Kind and direction are not fields: one struct serves six types, and the type pointer tells
    // them apart.
    TalObject_HEAD
    TalDictObject *di_dict; /* NULL when exhausted */
    Tal_ssize_t di_used;    /* size at the start; -1 after a size change */
    // The slot to look at next: an index into the order array when the dict has ma_values, else
    // into the entry table. A reverse iterator counts it down and ends at -1.
    Tal_ssize_t di_pos;
    // Kept apart from di_pos because deleted entries leave gaps in the table, so the position does
    // not tell how many items remain.
    Tal_ssize_t len; /* items still expected */
} DictIterObject;

// What dictiter_make hands out for an entry.
enum DictIterKind { DI_KEYS, DI_VALUES, DI_ITEMS };

// Compares type addresses exactly, so a new reverse iterator type has to be added here or it will
// walk forwards.
static bool dictiter_is_reverse(TalTypeObject *type) {
    return type == &TalDictRevIterKey_Type || type == &TalDictRevIterValue_Type ||
           type == &TalDictRevIterItem_Type;
}

// Any type not named here counts as an items iterator.
static DictIterKind dictiter_kind(TalTypeObject *type) {
    if (type == &TalDictIterKey_Type || type == &TalDictRevIterKey_Type) {
        return DI_KEYS;
    }
    if (type == &TalDictIterValue_Type || type == &TalDictRevIterValue_Type) {
        return DI_VALUES;
    }
    return DI_ITEMS;
}

// Starts an iterator that holds its own reference to the dict, so the dict outlives the view or
// the expression it came from. Returns NULL with nothing to undo when the allocation fails.
static TalObject *dictiter_new(TalDictObject *dict, TalTypeObject *type) {
    DictIterObject *di = TalObject_GC_New(DictIterObject, type);
    if (di == NULL) {
        return NULL;
    }
    di->di_dict = (TalDictObject *)Tal_NewRef(dict);
    di->di_used = dict->ma_used;
    di->len = dict->ma_used;
    // Reverse starts at the last slot, deleted or not: with 5 entries that is 4, and with none it
    // is -1, which dictiter_step takes as the end.
    if (dictiter_is_reverse(type)) {
        di->di_pos = dict->ma_values != NULL ? dict->ma_values->size - 1 : dict->ma_keys->dk_nentries - 1;
    } else {
        di->di_pos = 0;
    }
    // Tracking comes last, because from here on the garbage collector may traverse the object and
    // must find di_dict set.
    TalObject_GC_Track(di);
    return (TalObject *)di;
}

// The type argument alone decides kind and direction; this function and the next differ just in
// name.
TalObject *_TalDict_Iter(TalObject *dict, TalTypeObject *type) {
    return dictiter_new((TalDictObject *)dict, type);
}

TalObject *_TalDict_ReversedIter(TalObject *dict, TalTypeObject *type) {
    return dictiter_new((TalDictObject *)dict, type);
}

// Untracks first so that the collector does not visit an object being torn down. The dict may be
// gone already, since running out drops it, hence XDECREF.
static void dictiter_dealloc(TalObject *self) {
    DictIterObject *di = (DictIterObject *)self;
    TalObject_GC_UnTrack(di);
    Tal_XDECREF(di->di_dict);
    TalObject_GC_Del(di);
}

// Reports the one reference held, so that a cycle such as a dict storing its own iterator can be
// found.
static int dictiter_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(((DictIterObject *)self)->di_dict);
    return 0;
}

/* The next entry (borrowed key and value): 1, or 0 at the end or with an
   exception set. */
static int dictiter_step(DictIterObject *di, bool reverse, TalObject **pkey, TalObject **pvalue) {
    TalDictObject *d = di->di_dict;
    if (d == NULL) {
        return 0;
    }
    // ma_used counts live items and cannot be negative, so once di_used is -1 this test fails for
    // good: a dict that went from 3 items to 4 and back to 3 still raises. The dict reference is
    // kept on this path, unlike at the fail label.
    if (di->di_used != d->ma_used) {
        TalErr_SetString(TalExc_RuntimeError, "dictionary changed size during iteration");
        di->di_used = -1; /* keeps failing */
        return 0;
    }
    Tal_ssize_t i = di->di_pos;
    TalDictKeyEntry *entries = _TalDictKeys_Entries(d->ma_keys);
    // With ma_values the keys sit in the entry table and the values in an array of their own, and
    // both are indexed through the order array. If the order starts 2, 0, the first step gives
    // entries[2].me_key with values[2].
    if (d->ma_values != NULL) {
        // Both ends are tested because reverse runs down to -1 and forward runs up to size. No
        // exception is set here, so the caller sees a plain end.
        if (i < 0 || i >= d->ma_values->size) {
            goto fail;
        }
        int index = _TalDictValues_Order(d->ma_values)[i];
        *pkey = entries[index].me_key;
        *pvalue = d->ma_values->values[index];
        di->di_pos = reverse ? i - 1 : i + 1;
    } else {
        // Read afresh on each call, since the table may have changed between two steps while the
        // number of items stayed the same.
        Tal_ssize_t n = d->ma_keys->dk_nentries;
        if (reverse) {
            // The table may have become shorter since the last step: with i at 7 and 4 entries
            // left, the walk resumes at 3 instead of reading past the end.
            if (i >= n) {
                i = n - 1;
            }
            // A NULL me_value marks an entry without an item. For slots A, empty, C the walk from
            // 2 gives C, then skips 1 and gives A from 0, leaving di_pos at -1.
            while (i >= 0 && entries[i].me_value == NULL) {
                i--;
            }
            if (i < 0) {
                goto fail;
            }
            di->di_pos = i - 1;
        } else {
            while (i < n && entries[i].me_value == NULL) {
                i++;
            }
            if (i >= n) {
                goto fail;
            }
            // Stores the slot after the one found, not after the old position, so the gaps just
            // skipped are not scanned again.
            di->di_pos = i + 1;
        }
        *pkey = entries[i].me_key;
        *pvalue = entries[i].me_value;
    }
    // Say a dict holds just a, which is returned and leaves len at 0. If a is then deleted and b
    // added, ma_used is still 1 and passes the size test, but b turns up in a later slot and is
    // caught here.
    if (di->len == 0) {
        /* An item we did not expect: keys were swapped for others. */
        TalErr_SetString(TalExc_RuntimeError, "dictionary keys changed during iteration");
        // The iterator is ended as well, so the error is raised once and later calls report a
        // plain end.
        goto fail;
    }
    di->len--;
    return 1;
// Reached at the normal end as well as after the error above. di_dict is cleared before the
// reference is dropped, because releasing the dict can run other code, which must then find this
// iterator exhausted.
fail:
    di->di_dict = NULL;
    Tal_DECREF(d);
    return 0;
}

// Turns the borrowed key and value from dictiter_step into a result the caller owns. It has to run
// before anything that could change the dict and free them. The default case is DI_ITEMS, where
// building the tuple may fail and give NULL.
static TalObject *dictiter_make(DictIterKind kind, TalObject *key, TalObject *value) {
    switch (kind) {
    case DI_KEYS:
        return Tal_NewRef(key);
    case DI_VALUES:
        return Tal_NewRef(value);
    default:
        return TalTuple_Pack(2, key, value);
    }
}

// A NULL result means either the end or an error; the two differ in whether an exception is set.
static TalObject *dictiter_next(TalObject *self) {
    DictIterObject *di = (DictIterObject *)self;
    TalObject *key, *value;
    if (!dictiter_step(di, dictiter_is_reverse(Tal_TYPE(self)), &key, &value)) {
        return NULL;
    }
    return dictiter_make(dictiter_kind(Tal_TYPE(self)), key, value);
}

// Gives 0 rather than an error once the iterator is exhausted or the dict has changed size, and
// does not move the iterator.
static TalObject *dictiter_len(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    DictIterObject *di = (DictIterObject *)self;
    Tal_ssize_t len = 0;
    if (di->di_dict != NULL && di->di_used == di->di_dict->ma_used) {
        len = di->len;
    }
    return TalLong_FromSsize_t(len);
}

/* (iter, (list of what is left,)): a copy of the iterator is run out so
   that this one keeps its place. */
static TalObject *dictiter_reduce(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    DictIterObject *di = (DictIterObject *)self;
    // A plain struct copy on the stack, neither tracked nor freed as an object. It needs its own
    // reference to the dict because dictiter_step drops one when it reaches the end; without it,
    // self would lose the reference it still counts on.
    DictIterObject tmp = *di;
    Tal_XINCREF(tmp.di_dict);
    TalObject *list = TalList_New(0);
    if (list == NULL) {
        Tal_XDECREF(tmp.di_dict);
        return NULL;
    }
    bool reverse = dictiter_is_reverse(Tal_TYPE(self));
    DictIterKind kind = dictiter_kind(Tal_TYPE(self));
    TalObject *key, *value;
    // Items are gathered in the iterator's own direction, so a reverse iterator leaves a list that
    // is already in reversed order and can be walked forwards.
    while (dictiter_step(&tmp, reverse, &key, &value)) {
        TalObject *item = dictiter_make(kind, key, value);
        // The append takes over the reference to item, so none is dropped here.
        if (item == NULL || _TalList_AppendTakeRef((TalListObject *)list, item) < 0) {
            break;
        }
    }
    // After a normal end the step has released the dict and set the pointer to NULL, so this does
    // nothing. After a size change or a break the copy still holds its reference, and it is
    // dropped here.
    Tal_XDECREF(tmp.di_dict);
    // The loop stops in the same way for the end and for a failure, so only the exception state
    // tells whether the list is complete.
    if (TalErr_Occurred()) {
        Tal_DECREF(list);
        return NULL;
    }
    return _TalCont_ReduceIterOver(list);
}

static TalMethodDef dictiter_methods[] = {
    {"__length_hint__", (TalCFunction)dictiter_len, METH_NOARGS,
     "Private method returning an estimate of len(list(it))."},
    {"__reduce__", (TalCFunction)dictiter_reduce, METH_NOARGS, "Return state information for pickling."},
    {NULL, NULL, 0, NULL}};

// The types made here share all their slots and functions and differ in address and name. A
// further type also needs an entry in dictiter_is_reverse, dictiter_kind and _TalDict_InitViews.
#define DICT_ITER_TYPE(cname, tpname) \
    TalTypeObject cname = { \
        .ob_base = TalVarObject_HEAD_INIT(NULL, 0), \
        .tp_name = tpname, \
        .tp_basicsize = sizeof(DictIterObject), \
        .tp_dealloc = dictiter_dealloc, \
        .tp_getattro = TalObject_GenericGetAttr, \
        .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE, \
        .tp_traverse = dictiter_traverse, \
        .tp_iter = TalObject_SelfIter, \
        .tp_iternext = dictiter_next, \
        .tp_methods = dictiter_methods, \
    };

DICT_ITER_TYPE(TalDictIterKey_Type, "dict_keyiterator")
DICT_ITER_TYPE(TalDictIterValue_Type, "dict_valueiterator")
DICT_ITER_TYPE(TalDictIterItem_Type, "dict_itemiterator")
DICT_ITER_TYPE(TalDictRevIterKey_Type, "dict_reversekeyiterator")
DICT_ITER_TYPE(TalDictRevIterValue_Type, "dict_reversevalueiterator")
DICT_ITER_TYPE(TalDictRevIterItem_Type, "dict_reverseitemiterator")

/* ---- views ------------------------------------------------------------- */

typedef struct {
    // A view copies nothing: it holds a reference to the dict and reads it at the time of each
    // call, so later changes to the dict show through.
    TalObject_HEAD
    TalDictObject *dv_dict;
} DictViewObject;

// The one place where the argument is checked to be a dict; the view's methods cast and use
// dv_dict without checking its type again.
TalObject *_TalDictView_New(TalObject *dict, TalTypeObject *type) {
    if (dict == NULL || !TalDict_Check(dict)) {
        TalErr_BadInternalCall();
        return NULL;
    }
    DictViewObject *dv = TalObject_GC_New(DictViewObject, type);
    if (dv == NULL) {
        return NULL;
    }
    dv->dv_dict = (TalDictObject *)Tal_NewRef(dict);
    TalObject_GC_Track(dv);
    return (TalObject *)dv;
}

// Values views are left out because values may repeat and so do not form a set. The match is on
// the exact type.
static bool is_set_like_view(TalObject *op) {
    return Tal_IS_TYPE(op, &TalDictKeys_Type) || Tal_IS_TYPE(op, &TalDictItems_Type);
}

static void dictview_dealloc(TalObject *self) {
    DictViewObject *dv = (DictViewObject *)self;
    TalObject_GC_UnTrack(dv);
    Tal_XDECREF(dv->dv_dict);
    TalObject_GC_Del(dv);
}

static int dictview_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(((DictViewObject *)self)->dv_dict);
    return 0;
}

// The dict's live item count. It fills the length slot and is also called directly by
// dictviews_isdisjoint.
static Tal_ssize_t dictview_len(TalObject *self) {
    DictViewObject *dv = (DictViewObject *)self;
    return dv->dv_dict != NULL ? dv->dv_dict->ma_used : 0;
}

// Shared by the six iter and reversed functions below. Each passes both types of its kind, and the
// flag picks one; dictiter_new then works out the direction from that type.
static TalObject *dictview_iter_of(TalObject *self, TalTypeObject *forward, TalTypeObject *reverse,
                                   bool reversed) {
    DictViewObject *dv = (DictViewObject *)self;
    if (dv->dv_dict == NULL) {
        Tal_RETURN_NONE;
    }
    return dictiter_new(dv->dv_dict, reversed ? reverse : forward);
}

static TalObject *dictkeys_iter(TalObject *self) {
    return dictview_iter_of(self, &TalDictIterKey_Type, &TalDictRevIterKey_Type, false);
}
static TalObject *dictvalues_iter(TalObject *self) {
    return dictview_iter_of(self, &TalDictIterValue_Type, &TalDictRevIterValue_Type, false);
}
static TalObject *dictitems_iter(TalObject *self) {
    return dictview_iter_of(self, &TalDictIterItem_Type, &TalDictRevIterItem_Type, false);
}
static TalObject *dictkeys_reversed(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    return dictview_iter_of(self, &TalDictIterKey_Type, &TalDictRevIterKey_Type, true);
}
static TalObject *dictvalues_reversed(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    return dictview_iter_of(self, &TalDictIterValue_Type, &TalDictRevIterValue_Type, true);
}
static TalObject *dictitems_reversed(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    return dictview_iter_of(self, &TalDictIterItem_Type, &TalDictRevIterItem_Type, true);
}

// Returns 1, 0 or -1 with an exception, the last for example when the key cannot be hashed.
static int dictkeys_contains(TalObject *self, TalObject *obj) {
    DictViewObject *dv = (DictViewObject *)self;
    if (dv->dv_dict == NULL) {
        return 0;
    }
    return TalDict_Contains((TalObject *)dv->dv_dict, obj);
}

// An object that is not a pair cannot be an item, so the answer is 0 and not an error. For {"a":
// 1}, the pair ("a", 1) is found by looking up "a" and comparing the values, without a scan.
static int dictitems_contains(TalObject *self, TalObject *obj) {
    DictViewObject *dv = (DictViewObject *)self;
    if (dv->dv_dict == NULL || !TalTuple_Check(obj) || TalTuple_GET_SIZE(obj) != 2) {
        return 0;
    }
    TalObject *key = TalTuple_GET_ITEM(obj, 0);
    TalObject *value = TalTuple_GET_ITEM(obj, 1);
    TalObject *found;
    // Takes an owned reference to the value, because the comparison below may run code that
    // removes it from the dict.
    int rc = TalDict_GetItemRef((TalObject *)dv->dv_dict, key, &found);
    // Passes on both 0 for a missing key and -1 for a failed lookup.
    if (rc <= 0) {
        return rc;
    }
    int result = _TalCont_Equal(found, value);
    Tal_DECREF(found);
    return result;
}

// Gives out a proxy, not the dict itself.
static TalObject *dictview_mapping(TalObject *self, void *Tal_UNUSED(closure)) {
    return TalDictProxy_New((TalObject *)((DictViewObject *)self)->dv_dict);
}

static TalObject *dictview_repr(TalObject *self) {
    // A positive result means that this view is already being printed further up the stack, as
    // when a dict holds its own values view; "..." ends the recursion. That path must not call
    // Tal_ReprLeave, as the entry belongs to the outer call.
    int rc = Tal_ReprEnter(self);
    if (rc != 0) {
        return rc > 0 ? TalUnicode_FromString("...") : NULL;
    }
    TalObject *result = NULL;
    TalObject *seq = TalList_New(0);
    if (seq != NULL) {
        // Copies the items into a list so that the list's repr does the formatting: the keys of
        // {"a": 1, "b": 2} print as dict_keys(['a', 'b']).
        TalObject *none = _TalList_Extend((TalListObject *)seq, self);
        if (none != NULL) {
            Tal_DECREF(none);
            result = TalUnicode_FromFormat("%s(%R)", Tal_TYPE(self)->tp_name, seq);
        }
        Tal_DECREF(seq);
    }
    // Runs on failure too; otherwise later prints of this view would give "...".
    Tal_ReprLeave(self);
    return result;
}

/* Every item of self is in other: 1, 0 or -1. */
static int all_contained_in(TalObject *self, TalObject *other) {
    TalObject *iter = TalObject_GetIter(self);
    if (iter == NULL) {
        return -1;
    }
    // Stands when self has no items: an empty view is contained in anything.
    int ok = 1;
    TalObject *item;
    int rc;
    while ((rc = TalIter_NextItem(iter, &item)) > 0) {
        ok = TalSequence_Contains(other, item);
        Tal_DECREF(item);
        if (ok <= 0) {
            break;
        }
    }
    Tal_DECREF(iter);
    // rc is negative only if the iteration itself failed. After a break it is still positive, so
    // ok is returned, be it 0 for a missing item or -1 for a failed test.
    return rc < 0 ? -1 : ok;
}

// Compares by size first and by membership second. As neither side holds duplicates, equal sizes
// plus containment one way already mean equality. For other operand types it returns
// NotImplemented, which leaves the comparison to the other operand.
static TalObject *dictview_richcompare(TalObject *self, TalObject *other, int op) {
    if (!TalAnySet_Check(other) && !is_set_like_view(other)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    Tal_ssize_t len_self = TalObject_Size(self);
    if (len_self < 0) {
        return NULL;
    }
    Tal_ssize_t len_other = TalObject_Size(other);
    if (len_other < 0) {
        return NULL;
    }
    int ok = 0;
    switch (op) {
    case Tal_NE:
    case Tal_EQ:
        if (len_self == len_other) {
            ok = all_contained_in(self, other);
        }
        // An error of -1 must be kept apart here, because !(-1) is 0 and would turn the failure
        // into an answer. Different sizes leave ok at 0, so NE gives True without looking at any
        // item.
        if (op == Tal_NE && ok >= 0) {
            ok = !ok;
        }
        break;
    // A smaller size plus containment makes a proper subset; LE differs only in admitting equal
    // sizes.
    case Tal_LT:
        if (len_self < len_other) {
            ok = all_contained_in(self, other);
        }
        break;
    case Tal_LE:
        if (len_self <= len_other) {
            ok = all_contained_in(self, other);
        }
        break;
    // The same test with the roles swapped: other has to be contained in self.
    case Tal_GT:
        if (len_self > len_other) {
            ok = all_contained_in(other, self);
        }
        break;
    case Tal_GE:
        if (len_self >= len_other) {
            ok = all_contained_in(other, self);
        }
        break;
    }
    if (ok < 0) {
        return NULL;
    }
    return Tal_NewRef(ok ? Tal_True : Tal_False);
}

/* The set operators: set(left) updated with right by one of the set's
   in-place operations. */
static TalObject *dictviews_setop(TalObject *left, TalObject *right, int (*update)(TalObject *, TalObject *)) {
    // Copies left into a new set, so the update changes neither operand.
    TalObject *result = TalSet_New(left);
    if (result == NULL) {
        return NULL;
    }
    if (update(result, right) < 0) {
        Tal_DECREF(result);
        return NULL;
    }
    return result;
}

// The operands are kept in order, since a difference is not symmetric: with the view on the right,
// the result is left without the view's items.
static TalObject *dictviews_sub(TalObject *self, TalObject *other) {
    return dictviews_setop(self, other, _TalSet_DifferenceUpdateWith);
}

static TalObject *dictviews_and(TalObject *self, TalObject *other) {
    /* The operator is also reached with the view on the right. */
    if (!is_set_like_view(self)) {
        // Swapping does not change which elements are common, and it makes the view the side that
        // is copied into the new set.
        TalObject *tmp = other;
        other = self;
        self = tmp;
    }
    return dictviews_setop(self, other, _TalSet_IntersectionUpdateWith);
}

static TalObject *dictviews_or(TalObject *self, TalObject *other) {
    return dictviews_setop(self, other, _TalSet_Update);
}

static TalObject *dictviews_xor(TalObject *self, TalObject *other) {
    return dictviews_setop(self, other, _TalSet_SymmetricDifferenceUpdateWith);
}

// Walks other and looks each item up in self, so other need only be iterable, and self answers
// through its contains slot.
static TalObject *dictviews_isdisjoint(TalObject *self, TalObject *other) {
    // A view shares all its items with itself, so it is disjoint from itself only when empty.
    if (self == other) {
        return Tal_NewRef(dictview_len(self) == 0 ? Tal_True : Tal_False);
    }
    TalObject *it = TalObject_GetIter(other);
    if (it == NULL) {
        return NULL;
    }
    TalObject *item;
    int rc;
    int found = 0;
    while ((rc = TalIter_NextItem(it, &item)) > 0) {
        found = TalSequence_Contains(self, item);
        Tal_DECREF(item);
        // Stops at the first shared item as well as on a failed lookup, where found is -1. An
        // empty other leaves found at 0 and gives True.
        if (found != 0) {
            break;
        }
    }
    Tal_DECREF(it);
    if (rc < 0 || found < 0) {
        return NULL;
    }
    return Tal_NewRef(found ? Tal_False : Tal_True);
}

// Shared by the keys and items views; the values view has no number slots.
static TalNumberMethods dictviews_as_number = {
    .nb_subtract = dictviews_sub,
    .nb_and = dictviews_and,
    .nb_xor = dictviews_xor,
    .nb_or = dictviews_or,
};

// The initialisers are positional: the length comes first and the contains test eighth, so the
// order has to follow TalSequenceMethods.
static TalSequenceMethods dictkeys_as_sequence = {
    dictview_len, NULL, NULL, NULL, NULL, NULL, NULL, dictkeys_contains, NULL, NULL,
};
static TalSequenceMethods dictitems_as_sequence = {
    dictview_len, NULL, NULL, NULL, NULL, NULL, NULL, dictitems_contains, NULL, NULL,
};
// The contains slot stays NULL, as a dict offers no lookup by value.
static TalSequenceMethods dictvalues_as_sequence = {
    dictview_len, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
};

// The NULL setter makes the attribute read-only.
static TalGetSetDef dictview_getset[] = {
    {"mapping", dictview_mapping, NULL, "dictionary that this view refers to", NULL},
    {NULL, NULL, NULL, NULL, NULL}};

static TalMethodDef dictkeys_methods[] = {
    {"isdisjoint", (TalCFunction)dictviews_isdisjoint, METH_O,
     "Return True if the view and the given iterable have a null intersection."},
    {"__reversed__", (TalCFunction)dictkeys_reversed, METH_NOARGS,
     "Return a reverse iterator over the dict keys."},
    {NULL, NULL, 0, NULL}};

static TalMethodDef dictitems_methods[] = {
    {"isdisjoint", (TalCFunction)dictviews_isdisjoint, METH_O,
     "Return True if the view and the given iterable have a null intersection."},
    {"__reversed__", (TalCFunction)dictitems_reversed, METH_NOARGS,
     "Return a reverse iterator over the dict items."},
    {NULL, NULL, 0, NULL}};

static TalMethodDef dictvalues_methods[] = {{"__reversed__", (TalCFunction)dictvalues_reversed, METH_NOARGS,
                                             "Return a reverse iterator over the dict values."},
                                            {NULL, NULL, 0, NULL}};

// Not hashable, because equality depends on the contents and these change along with the dict.
TalTypeObject TalDictKeys_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "dict_keys",
    .tp_basicsize = sizeof(DictViewObject),
    .tp_dealloc = dictview_dealloc,
    .tp_repr = dictview_repr,
    .tp_as_number = &dictviews_as_number,
    .tp_as_sequence = &dictkeys_as_sequence,
    .tp_hash = TalObject_HashNotImplemented,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_traverse = dictview_traverse,
    .tp_richcompare = dictview_richcompare,
    .tp_iter = dictkeys_iter,
    .tp_methods = dictkeys_methods,
    .tp_getset = dictview_getset,
};

// Built like the keys view, but iteration, reversal and the contains test work on (key, value)
// pairs.
TalTypeObject TalDictItems_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "dict_items",
    .tp_basicsize = sizeof(DictViewObject),
    .tp_dealloc = dictview_dealloc,
    .tp_repr = dictview_repr,
    .tp_as_number = &dictviews_as_number,
    .tp_as_sequence = &dictitems_as_sequence,
    .tp_hash = TalObject_HashNotImplemented,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_traverse = dictview_traverse,
    .tp_richcompare = dictview_richcompare,
    .tp_iter = dictitems_iter,
    .tp_methods = dictitems_methods,
    .tp_getset = dictview_getset,
};

// Has no rich comparison and no number slots, in line with is_set_like_view, which leaves this
// type out.
TalTypeObject TalDictValues_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "dict_values",
    .tp_basicsize = sizeof(DictViewObject),
    .tp_dealloc = dictview_dealloc,
    .tp_repr = dictview_repr,
    .tp_as_sequence = &dictvalues_as_sequence,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_traverse = dictview_traverse,
    .tp_iter = dictvalues_iter,
    .tp_methods = dictvalues_methods,
    .tp_getset = dictview_getset,
};

// Readies the three view types and the six iterator types. It stops at the first failure and
// returns -1, leaving the types before it readied. A new type in this file has to be added to the
// list.
int _TalDict_InitViews(void) {
    TalTypeObject *types[] = {
        &TalDictKeys_Type,       &TalDictItems_Type,        &TalDictValues_Type,
        &TalDictIterKey_Type,    &TalDictIterValue_Type,    &TalDictIterItem_Type,
        &TalDictRevIterKey_Type, &TalDictRevIterValue_Type, &TalDictRevIterItem_Type,
    };
    for (TalTypeObject *t : types) {
        if (TalType_Ready(t) < 0) {
            return -1;
        }
    }
    return 0;
}
