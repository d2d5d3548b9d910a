/* The list type: a growable array of references with over-allocation (so
   that appending is amortised O(1)), its forward and reverse iterators, and
   the C interface of containers.h. Sorting lives in listsort.cpp.

   Item storage comes from TalMem_*; `allocated` is the number of slots, of
   which the first ob_size are in use. While a sort runs the list looks
   empty with allocated == -1, which lets the sort detect changes made by
   comparison functions. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/containers.h"
#include "internal/listsort.h"

// Stores a list as one pointer array and funnels size changes through a few helpers: list_resize
// for growing and shrinking, list_ass_slice for replacing or deleting a range, and
// list_clear_items for emptying. The C functions, the type slots and the Talvo methods are mostly
// argument checks around these helpers. An empty list may have ob_item == NULL, which the extend
// code takes as a sign that storage can be allocated afresh. Comparing, showing or releasing an
// item can run code that changes the list, so loops that do so read the size again on each pass
// and hold a reference to the item. This limit keeps the byte size of an array within Tal_ssize_t.
#define LIST_MAX_ITEMS ((Tal_ssize_t)(TAL_SSIZE_T_MAX / sizeof(TalObject *)))

/* Makes room for newsize items. Growth over-allocates by about 1/8 plus a
   little, so that a run of appends reallocates rarely; shrinking below
   half the allocation gives memory back. */
static int list_resize(TalListObject *self, Tal_ssize_t newsize) {
    Tal_ssize_t allocated = self->allocated;
    // No reallocation happens between half the allocation and all of it: with 16 slots, sizes 8 to
    // 16 only update the count.
    if (allocated >= newsize && newsize >= (allocated >> 1)) {
        Tal_SET_SIZE(self, newsize);
        return 0;
    }
    // The sum is rounded down to a multiple of 4. Appending one item at a time from empty gives 4,
    // 8, 16, 24, 32 and 40 slots; for size 17 it is 17 + 2 + 6 = 25, hence 24.
    size_t new_allocated = ((size_t)newsize + ((size_t)newsize >> 3) + 6) & ~(size_t)3;
    // A jump larger than the slack gets no slack, only rounding up to 4: from 0 to 10 items gives
    // 12 slots, not 16. When the list shrinks from a larger recorded size, the unsigned difference
    // wraps to a huge value, so this branch is taken as well.
    if ((size_t)newsize - (size_t)Tal_SIZE(self) > new_allocated - (size_t)newsize) {
        new_allocated = ((size_t)newsize + 3) & ~(size_t)3;
    }
    // Without this, size 0 would still keep 4 slots; now the array is freed and ob_item becomes
    // NULL.
    if (newsize == 0) {
        new_allocated = 0;
    }
    if (new_allocated > (size_t)LIST_MAX_ITEMS) {
        TalErr_NoMemory();
        return -1;
    }
    TalObject **items;
    if (new_allocated == 0) {
        TalMem_Free(self->ob_item);
        items = NULL;
    } else {
        // On failure realloc leaves the old block alone, and the fields are not yet changed, so
        // the list keeps its former contents. On success the array may have moved: callers must
        // read ob_item again.
        items = (TalObject **)TalMem_Realloc(self->ob_item, new_allocated * sizeof(TalObject *));
        if (items == NULL) {
            TalErr_NoMemory();
            return -1;
        }
    }
    self->ob_item = items;
    // The new size counts slots the caller has yet to fill. They hold garbage, so the caller must
    // store items or reset the size before any other code can look at the list.
    Tal_SET_SIZE(self, newsize);
    self->allocated = (Tal_ssize_t)new_allocated;
    return 0;
}

/* Allocates exactly `size` slots for an empty list. */
static int list_preallocate_exact(TalListObject *self, Tal_ssize_t size) {
    // The list must have no array yet, since ob_item is overwritten without being freed. The size
    // field is left for the caller to set.
    if (size > LIST_MAX_ITEMS) {
        TalErr_NoMemory();
        return -1;
    }
    // Rounds up to an even count: 5 becomes 6, and 4 stays 4.
    size = (size + 1) & ~(Tal_ssize_t)1;
    TalObject **items = (TalObject **)TalMem_Malloc((size_t)size * sizeof(TalObject *));
    if (items == NULL) {
        TalErr_NoMemory();
        return -1;
    }
    self->ob_item = items;
    self->allocated = size;
    return 0;
}

// For a positive size the list already has that length but its slots are NULL; the caller fills
// them before handing the list to ordinary code.
extern "C" TalObject *TalList_New(Tal_ssize_t size) {
    if (size < 0) {
        TalErr_BadInternalCall();
        return NULL;
    }
    if (size > LIST_MAX_ITEMS) {
        return TalErr_NoMemory();
    }
    TalListObject *op = TalObject_GC_New(TalListObject, &TalList_Type);
    if (op == NULL) {
        return NULL;
    }
    if (size <= 0) {
        op->ob_item = NULL;
    } else {
        // Zeroed slots matter because the list is tracked before it is filled, and because
        // releasing a half-filled list has to skip the empty ones.
        op->ob_item = (TalObject **)TalMem_Calloc((size_t)size, sizeof(TalObject *));
        if (op->ob_item == NULL) {
            // ob_item is NULL at this point, so size and allocated are set to 0 to match before
            // the release runs list_dealloc.
            op->allocated = 0;
            Tal_SET_SIZE(op, 0);
            Tal_DECREF(op);
            return TalErr_NoMemory();
        }
    }
    Tal_SET_SIZE(op, size);
    op->allocated = size;
    // Tracking comes last, once every field the collector will read is set.
    TalObject_GC_Track(op);
    return (TalObject *)op;
}

// Takes over the references in src in every case: on failure they are released here, so the caller
// must not release them again.
extern "C" TalObject *_TalList_FromArraySteal(TalObject *const *src, Tal_ssize_t n) {
    TalObject *list = TalList_New(n);
    if (list == NULL) {
        for (Tal_ssize_t i = 0; i < n; i++) {
            Tal_XDECREF(src[i]);
        }
        return NULL;
    }
    // For n == 0 the new list has a NULL array, which memcpy must not be given.
    if (n > 0) {
        memcpy(((TalListObject *)list)->ob_item, src, (size_t)n * sizeof(TalObject *));
    }
    return list;
}

// Unlike _TalList_FromArraySteal, this adds a reference for each item and leaves those of the
// source alone.
static TalObject *list_new_from(TalObject *const *src, Tal_ssize_t n) {
    TalObject *list = TalList_New(n);
    if (list == NULL) {
        return NULL;
    }
    TalObject **dest = ((TalListObject *)list)->ob_item;
    for (Tal_ssize_t i = 0; i < n; i++) {
        dest[i] = Tal_NewRef(src[i]);
    }
    return list;
}

/* ---- the C interface -------------------------------------------------- */

extern "C" Tal_ssize_t TalList_Size(TalObject *op) {
    if (op == NULL || !TalList_Check(op)) {
        TalErr_BadInternalCall();
        return -1;
    }
    return Tal_SIZE(op);
}

// One unsigned comparison covers both ends: -1 becomes the largest size_t and fails against any
// limit.
static inline int valid_index(Tal_ssize_t i, Tal_ssize_t limit) { return (size_t)i < (size_t)limit; }

// The result is borrowed: it lasts only as long as the list keeps the item. Negative indexes are
// errors here and do not count from the end.
extern "C" TalObject *TalList_GetItem(TalObject *op, Tal_ssize_t i) {
    if (op == NULL || !TalList_Check(op)) {
        TalErr_BadInternalCall();
        return NULL;
    }
    if (!valid_index(i, Tal_SIZE(op))) {
        TalErr_SetString(TalExc_IndexError, "list index out of range");
        return NULL;
    }
    return ((TalListObject *)op)->ob_item[i];
}

extern "C" TalObject *TalList_GetItemRef(TalObject *op, Tal_ssize_t i) {
    if (op == NULL || !TalList_Check(op)) {
        TalErr_SetString(TalExc_TypeError, "expected a list");
        return NULL;
    }
    if (!valid_index(i, Tal_SIZE(op))) {
        TalErr_SetString(TalExc_IndexError, "list index out of range");
        return NULL;
    }
    // Returns a new reference, which the caller must release. The X form lets an unfilled slot of
    // a fresh list come back as NULL.
    return Tal_XNewRef(((TalListObject *)op)->ob_item[i]);
}

// Consumes the reference to newitem even when it fails, so callers never release it after the
// call.
extern "C" int TalList_SetItem(TalObject *op, Tal_ssize_t i, TalObject *newitem) {
    if (op == NULL || !TalList_Check(op)) {
        Tal_XDECREF(newitem);
        TalErr_BadInternalCall();
        return -1;
    }
    if (!valid_index(i, Tal_SIZE(op))) {
        Tal_XDECREF(newitem);
        TalErr_SetString(TalExc_IndexError, "list assignment index out of range");
        return -1;
    }
    TalObject **p = ((TalListObject *)op)->ob_item + i;
    // The old slot may be NULL in a list fresh from TalList_New, hence the X form.
    Tal_XSETREF(*p, newitem);
    return 0;
}

// Adds its own reference to v, so the caller keeps the one it passed.
static int ins1(TalListObject *self, Tal_ssize_t where, TalObject *v) {
    Tal_ssize_t n = Tal_SIZE(self);
    if (list_resize(self, n + 1) < 0) {
        return -1;
    }
    // Out-of-range positions are clamped, not refused. With n == 3, -1 becomes 2, -10 becomes 0
    // and 10 becomes 3. n is the size before the resize, which has already raised the stored one.
    if (where < 0) {
        where += n;
        if (where < 0) {
            where = 0;
        }
    }
    if (where > n) {
        where = n;
    }
    // Read after list_resize, which may have moved the array. The regions overlap, so memmove is
    // needed; for where == n it moves nothing.
    TalObject **items = self->ob_item;
    memmove(&items[where + 1], &items[where], (size_t)(n - where) * sizeof(TalObject *));
    items[where] = Tal_NewRef(v);
    return 0;
}

extern "C" int TalList_Insert(TalObject *op, Tal_ssize_t where, TalObject *newitem) {
    if (op == NULL || !TalList_Check(op) || newitem == NULL) {
        TalErr_BadInternalCall();
        return -1;
    }
    return ins1((TalListObject *)op, where, newitem);
}

// The slow half of an append. It consumes newitem on failure too, which keeps the ownership rule
// the same as in _TalList_AppendTakeRef.
extern "C" int _TalList_AppendTakeRefListResize(TalListObject *self, TalObject *newitem) {
    Tal_ssize_t len = Tal_SIZE(self);
    if (list_resize(self, len + 1) < 0) {
        Tal_DECREF(newitem);
        return -1;
    }
    self->ob_item[len] = newitem;
    return 0;
}

extern "C" int _TalList_AppendTakeRef(TalListObject *self, TalObject *newitem) {
    Tal_ssize_t len = Tal_SIZE(self);
    // Uses a spare slot if there is one. During a sort allocated is -1, so this test fails and the
    // append goes through list_resize, which overwrites the -1 mark.
    if (self->allocated > len) {
        self->ob_item[len] = newitem;
        Tal_SET_SIZE(self, len + 1);
        return 0;
    }
    return _TalList_AppendTakeRefListResize(self, newitem);
}

extern "C" int TalList_Append(TalObject *op, TalObject *newitem) {
    if (op != NULL && TalList_Check(op) && newitem != NULL) {
        // The append below consumes a reference, so one is added first and the caller keeps its
        // own.
        return _TalList_AppendTakeRef((TalListObject *)op, Tal_NewRef(newitem));
    }
    TalErr_BadInternalCall();
    return -1;
}

// Expects bounds already clamped to the list, as only len is tested here. The result is a plain
// list, even when a is of a subclass.
static TalObject *list_slice(TalListObject *a, Tal_ssize_t ilow, Tal_ssize_t ihigh) {
    Tal_ssize_t len = ihigh - ilow;
    if (len <= 0) {
        return TalList_New(0);
    }
    return list_new_from(a->ob_item + ilow, len);
}

extern "C" TalObject *TalList_GetSlice(TalObject *a, Tal_ssize_t ilow, Tal_ssize_t ihigh) {
    if (a == NULL || !TalList_Check(a)) {
        TalErr_BadInternalCall();
        return NULL;
    }
    // Bounds are clamped and negative ones do not count from the end: on 5 items, (-3, 99) gives 0
    // to 5, and (4, 2) gives the empty range at 4.
    if (ilow < 0) {
        ilow = 0;
    } else if (ilow > Tal_SIZE(a)) {
        ilow = Tal_SIZE(a);
    }
    if (ihigh < ilow) {
        ihigh = ilow;
    } else if (ihigh > Tal_SIZE(a)) {
        ihigh = Tal_SIZE(a);
    }
    return list_slice((TalListObject *)a, ilow, ihigh);
}

/* Drops every item; the list may be reused afterwards. */
static void list_clear_items(TalListObject *a) {
    TalObject **items = a->ob_item;
    // With no array there are no items, and the other fields are left as they are.
    if (items == NULL) {
        return;
    }
    /* Detach the array first: releasing an item may run code that looks
       at this list. */
    Tal_ssize_t i = Tal_SIZE(a);
    Tal_SET_SIZE(a, 0);
    a->ob_item = NULL;
    a->allocated = 0;
    // Works on the detached array, so items that such code adds to the list go into new storage
    // and are not freed here. Unfilled slots are skipped by the X form.
    while (--i >= 0) {
        Tal_XDECREF(items[i]);
    }
    TalMem_Free(items);
}

static int list_clear_slot(TalObject *self) {
    list_clear_items((TalListObject *)self);
    return 0;
}

/* a[ilow:ihigh] = v, or deletion when v is NULL. */
static int list_ass_slice(TalListObject *a, Tal_ssize_t ilow, Tal_ssize_t ihigh, TalObject *v) {
    TalObject *recycle_on_stack[8];
    TalObject **recycle = recycle_on_stack;
    TalObject *v_as_seq = NULL;
    TalObject **vitem = NULL;
    Tal_ssize_t n;
    int result = -1;

    if (v == NULL) {
        n = 0;
    } else {
        // Without a copy, the source items would be shifted and overwritten while they are being
        // read.
        if (a == (TalListObject *)v) {
            /* a[i:j] = a: take a copy first. */
            v = list_slice(a, 0, Tal_SIZE(a));
            if (v == NULL) {
                return -1;
            }
            result = list_ass_slice(a, ilow, ihigh, v);
            Tal_DECREF(v);
            return result;
        }
        // Must come before the bounds are clamped: turning v into a sequence can run an iterator
        // that changes the size of this list.
        v_as_seq = TalSequence_Fast(v, "can only assign an iterable");
        if (v_as_seq == NULL) {
            return -1;
        }
        n = TalSequence_Fast_GET_SIZE(v_as_seq);
        vitem = TalSequence_Fast_ITEMS(v_as_seq);
    }
    if (ilow < 0) {
        ilow = 0;
    } else if (ilow > Tal_SIZE(a)) {
        ilow = Tal_SIZE(a);
    }
    if (ihigh < ilow) {
        ihigh = ilow;
    } else if (ihigh > Tal_SIZE(a)) {
        ihigh = Tal_SIZE(a);
    }

    Tal_ssize_t norig = ihigh - ilow;
    // Change in length. For 6 items and a[1:4] = [x], norig is 3, n is 1 and d is -2: the two
    // items from index 4 move to index 2, and the size becomes 4.
    Tal_ssize_t d = n - norig;
    // The size can reach 0 only if the whole list goes and nothing replaces it, so clearing does
    // the job and frees the array too.
    if (Tal_SIZE(a) + d == 0) {
        Tal_XDECREF(v_as_seq);
        list_clear_items(a);
        return 0;
    }
    TalObject **item = a->ob_item;
    size_t s = (size_t)norig * sizeof(TalObject *);
    // Up to 8 removed items fit on the stack; only longer ranges need an allocation, and nothing
    // has been changed yet if that one fails.
    if (s > sizeof(recycle_on_stack)) {
        recycle = (TalObject **)TalMem_Malloc(s);
        if (recycle == NULL) {
            TalErr_NoMemory();
            goto done;
        }
    }
    // The guard matters for an empty list, whose item pointer may be NULL.
    if (s) {
        memcpy(recycle, &item[ilow], s);
    }
    // The tail moves down before the resize, since a smaller allocation could cut it off. The
    // removed pointers it overwrites are still in recycle.
    if (d < 0) {
        Tal_ssize_t tail = (Tal_SIZE(a) - ihigh) * (Tal_ssize_t)sizeof(TalObject *);
        memmove(&item[ihigh + d], &item[ihigh], (size_t)tail);
        if (list_resize(a, Tal_SIZE(a) + d) < 0) {
            /* Shrinking in place cannot fail for lack of memory in a way
               that loses items: put the removed ones back. */
            memmove(&item[ihigh], &item[ihigh + d], (size_t)tail);
            memcpy(&item[ilow], recycle, s);
            goto done;
        }
        item = a->ob_item;
    } else if (d > 0) {
        // When growing, the order is reversed: room must exist before the tail can move up. k
        // keeps the old size, because list_resize has updated the stored one.
        Tal_ssize_t k = Tal_SIZE(a);
        if (list_resize(a, k + d) < 0) {
            goto done;
        }
        item = a->ob_item;
        memmove(&item[ihigh + d], &item[ihigh], (size_t)(k - ihigh) * sizeof(TalObject *));
    }
    // Each new item gains a reference before any old one is released, so an item that is both
    // removed and inserted stays alive.
    for (Tal_ssize_t k = 0; k < n; k++, ilow++) {
        item[ilow] = Tal_NewRef(vitem[k]);
    }
    // Releasing can run code that looks at this list, so it waits until the list is complete
    // again.
    for (Tal_ssize_t k = norig - 1; k >= 0; --k) {
        Tal_XDECREF(recycle[k]);
    }
    result = 0;
done:
    // Only a heap buffer is freed. Both the success and the failure paths pass here, with v_as_seq
    // still owned, or NULL for a deletion.
    if (recycle != recycle_on_stack) {
        TalMem_Free(recycle);
    }
    Tal_XDECREF(v_as_seq);
    return result;
}

extern "C" int TalList_SetSlice(TalObject *a, Tal_ssize_t ilow, Tal_ssize_t ihigh, TalObject *v) {
    if (a == NULL || !TalList_Check(a)) {
        TalErr_BadInternalCall();
        return -1;
    }
    return list_ass_slice((TalListObject *)a, ilow, ihigh, v);
}

extern "C" int TalList_Clear(TalObject *self) {
    if (self == NULL || !TalList_Check(self)) {
        TalErr_BadInternalCall();
        return -1;
    }
    list_clear_items((TalListObject *)self);
    return 0;
}

// hi points one past the last item. An empty range would put hi before the array, which is why the
// caller handles sizes 0 and 1 itself.
static void reverse_slice(TalObject **lo, TalObject **hi) {
    --hi;
    while (lo < hi) {
        TalObject *t = *lo;
        *lo = *hi;
        *hi = t;
        ++lo;
        --hi;
    }
}

extern "C" int TalList_Reverse(TalObject *v) {
    if (v == NULL || !TalList_Check(v)) {
        TalErr_BadInternalCall();
        return -1;
    }
    TalListObject *self = (TalListObject *)v;
    if (Tal_SIZE(self) > 1) {
        reverse_slice(self->ob_item, self->ob_item + Tal_SIZE(self));
    }
    return 0;
}

extern "C" TalObject *TalList_AsTuple(TalObject *v) {
    if (v == NULL || !TalList_Check(v)) {
        TalErr_BadInternalCall();
        return NULL;
    }
    return _TalTuple_FromArray(((TalListObject *)v)->ob_item, Tal_SIZE(v));
}

/* ---- extend ----------------------------------------------------------- */

static int list_extend_fast(TalListObject *self, TalObject *iterable) {
    // The count is taken before the list grows. For a = [x, y] extended by itself, n and m are
    // both 2, and slots 0 and 1 are copied to 2 and 3; a count taken later would be 4.
    Tal_ssize_t n = TalSequence_Fast_GET_SIZE(iterable);
    if (n == 0) {
        return 0;
    }
    Tal_ssize_t m = Tal_SIZE(self);
    // Having no array means m is 0, so the first extend gets close to the exact size, without the
    // slack list_resize may add. list_preallocate_exact does not set the size, so that follows
    // here.
    if (self->ob_item == NULL) {
        if (list_preallocate_exact(self, n) < 0) {
            return -1;
        }
        Tal_SET_SIZE(self, n);
    } else if (list_resize(self, m + n) < 0) {
        return -1;
    }
    /* Read the source only now: when it is this list, the resize may have
       moved its items. */
    TalObject **src = TalList_Check(iterable) ? ((TalListObject *)iterable)->ob_item : _TalTuple_ITEMS(iterable);
    TalObject **dest = self->ob_item + m;
    for (Tal_ssize_t i = 0; i < n; i++) {
        dest[i] = Tal_NewRef(src[i]);
    }
    return 0;
}

// Takes any iterable. Items appended before an error stay in the list.
static int list_extend_iter(TalListObject *self, TalObject *iterable) {
    TalObject *it = TalObject_GetIter(iterable);
    if (it == NULL) {
        return -1;
    }
    iternextfunc iternext = Tal_TYPE(it)->tp_iternext;
    // Uses 8 when the object offers no hint. Asking can run user code, so the list's own size is
    // read only afterwards.
    Tal_ssize_t n = TalObject_LengthHint(iterable, 8);
    if (n < 0) {
        Tal_DECREF(it);
        return -1;
    }
    Tal_ssize_t m = Tal_SIZE(self);
    if (m > TAL_SSIZE_T_MAX - n) {
        /* The hint is only a guess; ignore one this large. */
    } else if (self->ob_item == NULL) {
        if (n && list_preallocate_exact(self, n) < 0) {
            goto error;
        }
    } else {
        if (list_resize(self, m + n) < 0) {
            goto error;
        }
        // list_resize counted the hinted slots as used although they hold nothing. Going back to m
        // keeps just the spare room, which the appends below fill.
        Tal_SET_SIZE(self, m);
    }
    for (;;) {
        TalObject *item = iternext(it);
        // NULL without an error is the usual end of iteration; a pending StopIteration means the
        // same and is cleared. Any other error is passed on.
        if (item == NULL) {
            if (TalErr_Occurred()) {
                if (TalErr_ExceptionMatches(TalExc_StopIteration)) {
                    TalErr_Clear();
                } else {
                    goto error;
                }
            }
            break;
        }
        if (_TalList_AppendTakeRef(self, item) < 0) {
            goto error;
        }
    }
    /* Give back what the hint over-estimated. */
    if (Tal_SIZE(self) < self->allocated && list_resize(self, Tal_SIZE(self)) < 0) {
        goto error;
    }
    Tal_DECREF(it);
    return 0;
error:
    Tal_DECREF(it);
    return -1;
}

static int list_extend_impl(TalListObject *self, TalObject *iterable) {
    // Only exact lists and tuples are read directly, since a subclass may define its own
    // iteration. The list itself is included whatever its type: list's own iterator would keep
    // meeting the items just appended and never end.
    if (TalList_CheckExact(iterable) || TalTuple_CheckExact(iterable) || (TalObject *)self == iterable) {
        return list_extend_fast(self, iterable);
    }
    return list_extend_iter(self, iterable);
}

TalObject *_TalList_Extend(TalListObject *self, TalObject *iterable) {
    if (list_extend_impl(self, iterable) < 0) {
        return NULL;
    }
    Tal_RETURN_NONE;
}

extern "C" int TalList_Extend(TalObject *self, TalObject *iterable) {
    if (self == NULL || !TalList_Check(self) || iterable == NULL) {
        TalErr_BadInternalCall();
        return -1;
    }
    return list_extend_impl((TalListObject *)self, iterable);
}

/* ---- slots ------------------------------------------------------------ */

static void list_dealloc(TalObject *self) {
    TalListObject *op = (TalListObject *)self;
    // Untracking comes first, so the collector does not visit the list while its items are being
    // released.
    TalObject_GC_UnTrack(op);
    Tal_TRASHCAN_BEGIN(op, list_dealloc)
    if (op->ob_item != NULL) {
        Tal_ssize_t i = Tal_SIZE(op);
        while (--i >= 0) {
            Tal_XDECREF(op->ob_item[i]);
        }
        TalMem_Free(op->ob_item);
    }
    // Goes through the type's tp_free, so a subclass can supply its own way of freeing the object.
    Tal_TYPE(op)->tp_free((TalObject *)op);
    Tal_TRASHCAN_END
}

static int list_traverse(TalObject *self, visitproc visit, void *arg) {
    TalListObject *o = (TalListObject *)self;
    for (Tal_ssize_t i = Tal_SIZE(o); --i >= 0;) {
        Tal_VISIT(o->ob_item[i]);
    }
    return 0;
}

static TalObject *list_repr(TalObject *self) {
    if (Tal_SIZE(self) == 0) {
        return TalUnicode_FromString("[]");
    }
    // A positive status means this list is already being shown further up, so a list holding 1 and
    // itself prints as [1, [...]]. Once entry succeeds, every way out must call Tal_ReprLeave.
    int status = Tal_ReprEnter(self);
    if (status != 0) {
        return status > 0 ? TalUnicode_FromString("[...]") : NULL;
    }
    TalUnicodeWriter *writer = TalUnicodeWriter_Create(1 + Tal_SIZE(self) * 4);
    if (writer == NULL) {
        Tal_ReprLeave(self);
        return NULL;
    }
    if (TalUnicodeWriter_WriteChar(writer, '[') < 0) {
        goto error;
    }
    /* The list may change while its items are being shown. */
    for (Tal_ssize_t i = 0; i < Tal_SIZE(self); i++) {
        if (i > 0 && TalUnicodeWriter_WriteASCII(writer, ", ", 2) < 0) {
            goto error;
        }
        // The extra reference keeps the item alive if its own repr removes it from the list.
        TalObject *item = Tal_NewRef(((TalListObject *)self)->ob_item[i]);
        int rc = TalUnicodeWriter_WriteRepr(writer, item);
        Tal_DECREF(item);
        if (rc < 0) {
            goto error;
        }
    }
    if (TalUnicodeWriter_WriteChar(writer, ']') < 0) {
        goto error;
    }
    Tal_ReprLeave(self);
    return TalUnicodeWriter_Finish(writer);
// The writer is discarded here and finished on success, so each path ends it exactly once.
error:
    TalUnicodeWriter_Discard(writer);
    Tal_ReprLeave(self);
    return NULL;
}

static Tal_ssize_t list_length(TalObject *self) { return Tal_SIZE(self); }

static int list_contains(TalObject *self, TalObject *el) {
    for (Tal_ssize_t i = 0; i < Tal_SIZE(self); i++) {
        TalObject *item = Tal_NewRef(((TalListObject *)self)->ob_item[i]);
        int cmp = _TalCont_Equal(item, el);
        Tal_DECREF(item);
        // Ends at the first match (positive) or error (negative) and returns that value as it is;
        // 0 is left for "not found".
        if (cmp != 0) {
            return cmp;
        }
    }
    return 0;
}

static TalObject *list_item(TalObject *self, Tal_ssize_t i) {
    // Negative indexes are not adjusted here; list_subscript adds the size before calling.
    if (!valid_index(i, Tal_SIZE(self))) {
        TalErr_SetString(TalExc_IndexError, "list index out of range");
        return NULL;
    }
    return Tal_NewRef(((TalListObject *)self)->ob_item[i]);
}

static TalObject *list_concat(TalObject *a, TalObject *bb) {
    if (!TalList_Check(bb)) {
        TalErr_Format(TalExc_TypeError, "can only concatenate list (not \"%.200s\") to list",
                      Tal_TYPE(bb)->tp_name);
        return NULL;
    }
    Tal_ssize_t na = Tal_SIZE(a), nb = Tal_SIZE(bb);
    // Written as a subtraction so that the sum of the two sizes cannot overflow before it is
    // tested.
    if (na > LIST_MAX_ITEMS - nb) {
        return TalErr_NoMemory();
    }
    TalObject *np = TalList_New(na + nb);
    if (np == NULL) {
        return NULL;
    }
    TalObject **dest = ((TalListObject *)np)->ob_item;
    // The new list is filled in two runs: with na == 2, the items of bb start at slot 2. The
    // operands keep their own references.
    for (Tal_ssize_t i = 0; i < na; i++) {
        dest[i] = Tal_NewRef(((TalListObject *)a)->ob_item[i]);
    }
    for (Tal_ssize_t i = 0; i < nb; i++) {
        dest[na + i] = Tal_NewRef(((TalListObject *)bb)->ob_item[i]);
    }
    return np;
}

static TalObject *list_repeat(TalObject *self, Tal_ssize_t n) {
    Tal_ssize_t input_size = Tal_SIZE(self);
    if (input_size == 0 || n <= 0) {
        return TalList_New(0);
    }
    // Divides instead of multiplying, so the product below is known to fit. n is positive here, so
    // there is no division by zero.
    if (input_size > LIST_MAX_ITEMS / n) {
        return TalErr_NoMemory();
    }
    TalObject *np = TalList_New(input_size * n);
    if (np == NULL) {
        return NULL;
    }
    TalObject **src = ((TalListObject *)self)->ob_item;
    TalObject **dest = ((TalListObject *)np)->ob_item;
    for (Tal_ssize_t r = 0; r < n; r++) {
        for (Tal_ssize_t i = 0; i < input_size; i++) {
            *dest++ = Tal_NewRef(src[i]);
        }
    }
    return np;
}

// Takes any iterable, while list_concat insists on a list. An in-place operator must return its
// result, hence the new reference to self.
static TalObject *list_inplace_concat(TalObject *self, TalObject *other) {
    if (list_extend_impl((TalListObject *)self, other) < 0) {
        return NULL;
    }
    return Tal_NewRef(self);
}

static TalObject *list_inplace_repeat(TalObject *self, Tal_ssize_t n) {
    TalListObject *a = (TalListObject *)self;
    Tal_ssize_t input_size = Tal_SIZE(a);
    if (input_size == 0 || n == 1) {
        return Tal_NewRef(self);
    }
    // Zero or a negative count empties the list itself instead of making a new one.
    if (n < 1) {
        list_clear_items(a);
        return Tal_NewRef(self);
    }
    if (input_size > LIST_MAX_ITEMS / n) {
        return TalErr_NoMemory();
    }
    if (list_resize(a, input_size * n) < 0) {
        return NULL;
    }
    // Read after the resize, which may have moved the array. The first input_size slots already
    // hold the originals, so r starts at 1: with 2 items and n == 3, slots 2 and 3 are filled
    // first, then 4 and 5.
    TalObject **items = a->ob_item;
    for (Tal_ssize_t r = 1; r < n; r++) {
        for (Tal_ssize_t i = 0; i < input_size; i++) {
            items[r * input_size + i] = Tal_NewRef(items[i]);
        }
    }
    return Tal_NewRef(self);
}

static int list_ass_item(TalObject *self, Tal_ssize_t i, TalObject *v) {
    TalListObject *a = (TalListObject *)self;
    if (!valid_index(i, Tal_SIZE(a))) {
        TalErr_SetString(TalExc_IndexError, "list assignment index out of range");
        return -1;
    }
    // NULL stands for deletion, handled as the one-item slice from i to i + 1.
    if (v == NULL) {
        return list_ass_slice(a, i, i + 1, v);
    }
    Tal_SETREF(a->ob_item[i], Tal_NewRef(v));
    return 0;
}

static TalObject *list_subscript(TalObject *self, TalObject *item) {
    if (TalIndex_Check(item)) {
        Tal_ssize_t i = TalNumber_AsSsize_t(item, TalExc_IndexError);
        // -1 is also an ordinary index, so only the pending error tells the two cases apart.
        if (i == -1 && TalErr_Occurred()) {
            return NULL;
        }
        // The size is read after the conversion, which may have run user code. On 5 items -1
        // becomes 4, while -6 becomes -1, which list_item then rejects.
        if (i < 0) {
            i += Tal_SIZE(self);
        }
        return list_item(self, i);
    }
    if (TalSlice_Check(item)) {
        Tal_ssize_t start, stop, step;
        if (TalSlice_Unpack(item, &start, &stop, &step) < 0) {
            return NULL;
        }
        // Clamps start and stop to the list and returns how many items the step selects: start 4,
        // stop 0 and step -2 select indexes 4 and 2, so the length is 2.
        Tal_ssize_t slicelength = TalSlice_AdjustIndices(Tal_SIZE(self), &start, &stop, step);
        // A plain slice skips the walk, and list_slice copes with a stop that lies before start.
        if (step == 1) {
            return list_slice((TalListObject *)self, start, stop);
        }
        if (slicelength <= 0) {
            return TalList_New(0);
        }
        TalObject *result = TalList_New(slicelength);
        if (result == NULL) {
            return NULL;
        }
        TalObject **src = ((TalListObject *)self)->ob_item;
        TalObject **dest = ((TalListObject *)result)->ob_item;
        TalSliceWalk walk = TalSliceWalk_Start(start, step, slicelength);
        // cur is the index in the source and i the next slot of the result: a step of 2 over 5
        // items copies 0, 2 and 4 into slots 0, 1 and 2.
        for (Tal_ssize_t cur, i = 0; TalSliceWalk_Next(&walk, &cur); i++) {
            dest[i] = Tal_NewRef(src[cur]);
        }
        return result;
    }
    TalErr_Format(TalExc_TypeError, "list indices must be integers or slices, not %.200s",
                  Tal_TYPE(item)->tp_name);
    return NULL;
}

/* del a[start:stop:step] for a step other than 1. */
static int list_delete_extended(TalListObject *self, Tal_ssize_t start, Tal_ssize_t step,
                                Tal_ssize_t slicelength) {
    // The caller has already returned for an empty selection, so slicelength is positive. The
    // pointers are set aside because the gaps are closed before anything is released.
    TalObject **garbage = (TalObject **)TalMem_Malloc((size_t)slicelength * sizeof(TalObject *));
    if (garbage == NULL) {
        TalErr_NoMemory();
        return -1;
    }
    TalObject **items = self->ob_item;
    TalSliceWalk walk = TalSliceWalk_Start(start, step, slicelength);
    for (Tal_ssize_t cur, i = 0; TalSliceWalk_Next(&walk, &cur); i++) {
        garbage[i] = items[cur];
    }
    Tal_SET_SIZE(self,
                 _TalSlice_DeleteItems(items, Tal_SIZE(self), sizeof(TalObject *), start, step, slicelength));
    // The size is already right, so this call only gives back memory. If it fails, the items are
    // still released and the error is returned.
    int rc = list_resize(self, Tal_SIZE(self));
    for (Tal_ssize_t i = 0; i < slicelength; i++) {
        Tal_DECREF(garbage[i]);
    }
    TalMem_Free(garbage);
    return rc;
}

static int list_ass_subscript(TalObject *op, TalObject *item, TalObject *value) {
    TalListObject *self = (TalListObject *)op;
    if (TalIndex_Check(item)) {
        Tal_ssize_t i = TalNumber_AsSsize_t(item, TalExc_IndexError);
        if (i == -1 && TalErr_Occurred()) {
            return -1;
        }
        if (i < 0) {
            i += Tal_SIZE(self);
        }
        return list_ass_item(op, i, value);
    }
    if (!TalSlice_Check(item)) {
        TalErr_Format(TalExc_TypeError, "list indices must be integers or slices, not %.200s",
                      Tal_TYPE(item)->tp_name);
        return -1;
    }
    Tal_ssize_t start, stop, step;
    if (TalSlice_Unpack(item, &start, &stop, &step) < 0) {
        return -1;
    }
    Tal_ssize_t slicelength = TalSlice_AdjustIndices(Tal_SIZE(self), &start, &stop, step);
    // Step 1 goes to list_ass_slice, which also handles a NULL value as deletion and may change
    // the length.
    if (step == 1) {
        return list_ass_slice(self, start, stop, value);
    }
    if (value == NULL) {
        if (slicelength <= 0) {
            return 0;
        }
        return list_delete_extended(self, start, step, slicelength);
    }
    TalObject *seq;
    // Assigning a list to its own extended slice, as in a[::-1] = a, needs a copy, or items would
    // be overwritten before they are read.
    if ((TalObject *)self == value) {
        seq = list_slice(self, 0, Tal_SIZE(self));
    } else {
        seq = TalSequence_Fast(value, "must assign iterable to extended slice");
    }
    if (seq == NULL) {
        return -1;
    }
    // With a step there is no way to close or open gaps, so the counts must be equal: 3 selected
    // positions take exactly 3 items.
    if (TalSequence_Fast_GET_SIZE(seq) != slicelength) {
        TalErr_Format(TalExc_ValueError, "attempt to assign sequence of size %zd to extended slice of size %zd",
                      TalSequence_Fast_GET_SIZE(seq), slicelength);
        Tal_DECREF(seq);
        return -1;
    }
    if (slicelength == 0) {
        Tal_DECREF(seq);
        return 0;
    }
    TalObject **garbage = (TalObject **)TalMem_Malloc((size_t)slicelength * sizeof(TalObject *));
    if (garbage == NULL) {
        Tal_DECREF(seq);
        TalErr_NoMemory();
        return -1;
    }
    TalObject **selfitems = self->ob_item;
    TalObject **seqitems = TalSequence_Fast_ITEMS(seq);
    TalSliceWalk walk = TalSliceWalk_Start(start, step, slicelength);
    for (Tal_ssize_t cur, i = 0; TalSliceWalk_Next(&walk, &cur); i++) {
        garbage[i] = selfitems[cur];
        selfitems[cur] = Tal_NewRef(seqitems[i]);
    }
    // Replaced items are released only after all the new ones are stored, so code run by a release
    // does not see a half-assigned slice.
    for (Tal_ssize_t i = 0; i < slicelength; i++) {
        Tal_DECREF(garbage[i]);
    }
    TalMem_Free(garbage);
    Tal_DECREF(seq);
    return 0;
}

static TalObject *list_richcompare(TalObject *v, TalObject *w, int op) {
    if (!TalList_Check(v) || !TalList_Check(w)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    TalListObject *vl = (TalListObject *)v, *wl = (TalListObject *)w;
    // For == and != a different length settles the answer without comparing items; the ordering
    // operators still have to look at them.
    if (Tal_SIZE(vl) != Tal_SIZE(wl) && (op == Tal_EQ || op == Tal_NE)) {
        return Tal_NewRef(op == Tal_EQ ? Tal_False : Tal_True);
    }
    Tal_ssize_t i;
    for (i = 0; i < Tal_SIZE(vl) && i < Tal_SIZE(wl); i++) {
        TalObject *vitem = vl->ob_item[i];
        TalObject *witem = wl->ob_item[i];
        // The same object counts as equal to itself, even if its own == would say otherwise, as a
        // float NaN does.
        if (vitem == witem) {
            continue;
        }
        // The comparison may run code that drops these items from their lists, so both are held
        // until it returns.
        Tal_INCREF(vitem);
        Tal_INCREF(witem);
        int k = TalObject_RichCompareBool(vitem, witem, Tal_EQ);
        Tal_DECREF(vitem);
        Tal_DECREF(witem);
        if (k < 0) {
            return NULL;
        }
        if (!k) {
            break;
        }
    }
    // One list ran out with no difference found, so length decides: [1, 2] < [1, 2, 3] holds
    // because 2 < 3. This also catches a list that shrank during the comparison, so index i is
    // valid below.
    if (i >= Tal_SIZE(vl) || i >= Tal_SIZE(wl)) {
        return _TalCont_CompareSizes(Tal_SIZE(vl), Tal_SIZE(wl), op);
    }
    if (op == Tal_EQ) {
        Tal_RETURN_FALSE;
    }
    if (op == Tal_NE) {
        Tal_RETURN_TRUE;
    }
    // The first differing pair decides an ordering: [1, 5] < [1, 7] gives the result of 5 < 7.
    // That result is returned as it is and need not be a bool.
    TalObject *vitem = Tal_NewRef(vl->ob_item[i]);
    TalObject *witem = Tal_NewRef(wl->ob_item[i]);
    TalObject *result = TalObject_RichCompare(vitem, witem, op);
    Tal_DECREF(vitem);
    Tal_DECREF(witem);
    return result;
}

/* ---- construction ----------------------------------------------------- */

static int list_init(TalObject *self, TalObject *args, TalObject *kwds) {
    // Keywords are refused for list itself and for types that share its tp_new; a subclass with
    // its own __new__ may accept them.
    if ((Tal_IS_TYPE(self, &TalList_Type) || Tal_TYPE(self)->tp_new == TalList_Type.tp_new) &&
        !_TalArg_NoKeywords("list", kwds)) {
        return -1;
    }
    Tal_ssize_t nargs = Tal_SIZE(args);
    if (!_TalArg_CheckPositional("list", nargs, 0, 1)) {
        return -1;
    }
    TalListObject *a = (TalListObject *)self;
    /* Calling __init__ again empties the list first. */
    if (a->ob_item != NULL) {
        list_clear_items(a);
    }
    if (nargs == 1) {
        return list_extend_impl(a, TalTuple_GET_ITEM(args, 0));
    }
    return 0;
}

// Serves calls such as list(x) without building an argument tuple or going through list_init. The
// extend code relies on the new object having a NULL ob_item.
static TalObject *list_vectorcall(TalObject *type, TalObject *const *args, size_t nargsf, TalObject *kwnames) {
    if (!_TalArg_NoKwnames("list", kwnames)) {
        return NULL;
    }
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    if (!_TalArg_CheckPositional("list", nargs, 0, 1)) {
        return NULL;
    }
    TalObject *list = TalType_GenericAlloc((TalTypeObject *)type, 0);
    if (list == NULL) {
        return NULL;
    }
    // If the iterable fails halfway, the partly filled list is released and the caller gets only
    // the error.
    if (nargs && list_extend_impl((TalListObject *)list, args[0]) < 0) {
        Tal_DECREF(list);
        return NULL;
    }
    return list;
}

/* ---- methods ---------------------------------------------------------- */

static TalObject *list_append(TalObject *self, TalObject *object) {
    if (_TalList_AppendTakeRef((TalListObject *)self, Tal_NewRef(object)) < 0) {
        return NULL;
    }
    Tal_RETURN_NONE;
}

static TalObject *list_extend_meth(TalObject *self, TalObject *iterable) {
    return _TalList_Extend((TalListObject *)self, iterable);
}

// Returns 1 on success and 0 with an error set, the reverse of the 0 and -1 used by most functions
// here.
static int list_ssize_arg(TalObject *arg, Tal_ssize_t *out) {
    TalObject *index = TalNumber_Index(arg);
    if (index == NULL) {
        return 0;
    }
    *out = TalLong_AsSsize_t(index);
    Tal_DECREF(index);
    return !(*out == -1 && TalErr_Occurred());
}

static TalObject *list_insert(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("insert", nargs, 2, 2)) {
        return NULL;
    }
    Tal_ssize_t index;
    // The conversion can run user code that changes the list, so it is finished before ins1 reads
    // the size.
    if (!list_ssize_arg(args[0], &index)) {
        return NULL;
    }
    if (ins1((TalListObject *)self, index, args[1]) < 0) {
        return NULL;
    }
    Tal_RETURN_NONE;
}

static TalObject *list_pop(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("pop", nargs, 0, 1)) {
        return NULL;
    }
    TalListObject *self = (TalListObject *)op;
    Tal_ssize_t index = -1;
    if (nargs == 1 && !list_ssize_arg(args[0], &index)) {
        return NULL;
    }
    // Tested after the index is converted, since that conversion may itself have emptied the list.
    if (Tal_SIZE(self) == 0) {
        TalErr_SetString(TalExc_IndexError, "pop from empty list");
        return NULL;
    }
    if (index < 0) {
        index += Tal_SIZE(self);
    }
    if (!valid_index(index, Tal_SIZE(self))) {
        TalErr_SetString(TalExc_IndexError, "pop index out of range");
        return NULL;
    }
    TalObject **items = self->ob_item;
    TalObject *v = items[index];
    Tal_ssize_t size_after = Tal_SIZE(self) - 1;
    if (size_after == 0) {
        /* The list's reference to v becomes the result. */
        Tal_INCREF(v);
        // Clearing drops the list's own reference and frees the array; the one added just above
        // keeps v alive for the caller.
        list_clear_items(self);
        return v;
    }
    // Closes the gap: pop(1) on 4 items leaves size_after at 3 and moves 2 pointers down. Popping
    // the last item moves none.
    memmove(&items[index], &items[index + 1], (size_t)(size_after - index) * sizeof(TalObject *));
    if (list_resize(self, size_after) < 0) {
        /* Cannot happen when shrinking, but keep the list whole. */
        memmove(&items[index + 1], &items[index], (size_t)(size_after - index) * sizeof(TalObject *));
        items[index] = v;
        return NULL;
    }
    // No reference is added: the one the slot held passes to the caller.
    return v;
}

static TalObject *list_remove(TalObject *op, TalObject *value) {
    TalListObject *self = (TalListObject *)op;
    for (Tal_ssize_t i = 0; i < Tal_SIZE(self); i++) {
        TalObject *obj = Tal_NewRef(self->ob_item[i]);
        int cmp = _TalCont_Equal(obj, value);
        Tal_DECREF(obj);
        if (cmp > 0) {
            // The position is deleted as a one-item slice. The loop ends here, so later equal
            // items stay.
            if (list_ass_slice(self, i, i + 1, NULL) == 0) {
                Tal_RETURN_NONE;
            }
            return NULL;
        }
        if (cmp < 0) {
            return NULL;
        }
    }
    TalErr_SetString(TalExc_ValueError, "list.remove(x): x not in list");
    return NULL;
}

static TalObject *list_index(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("index", nargs, 1, 3)) {
        return NULL;
    }
    TalListObject *self = (TalListObject *)op;
    // The largest possible stop means "to the end"; the size test in the loop does the real
    // limiting.
    Tal_ssize_t start = 0, stop = TAL_SSIZE_T_MAX;
    if (nargs >= 2 && !_TalEval_SliceIndexNotNone(args[1], &start)) {
        return NULL;
    }
    if (nargs >= 3 && !_TalEval_SliceIndexNotNone(args[2], &stop)) {
        return NULL;
    }
    // Negative bounds count from the end and then stop at 0: on 5 items, -2 becomes 3 and -9
    // becomes 0.
    if (start < 0) {
        start += Tal_SIZE(self);
        if (start < 0) {
            start = 0;
        }
    }
    if (stop < 0) {
        stop += Tal_SIZE(self);
        if (stop < 0) {
            stop = 0;
        }
    }
    // The size is tested on every pass because a comparison may shorten the list.
    for (Tal_ssize_t i = start; i < stop && i < Tal_SIZE(self); i++) {
        TalObject *obj = Tal_NewRef(self->ob_item[i]);
        int cmp = _TalCont_Equal(obj, args[0]);
        Tal_DECREF(obj);
        if (cmp > 0) {
            return TalLong_FromSsize_t(i);
        }
        if (cmp < 0) {
            return NULL;
        }
    }
    TalErr_Format(TalExc_ValueError, "%R is not in list", args[0]);
    return NULL;
}

static TalObject *list_count(TalObject *op, TalObject *value) {
    TalListObject *self = (TalListObject *)op;
    Tal_ssize_t count = 0;
    for (Tal_ssize_t i = 0; i < Tal_SIZE(self); i++) {
        TalObject *obj = Tal_NewRef(self->ob_item[i]);
        int cmp = _TalCont_Equal(obj, value);
        Tal_DECREF(obj);
        // A negative result is an error and gives up the whole count.
        if (cmp > 0) {
            count++;
        } else if (cmp < 0) {
            return NULL;
        }
    }
    return TalLong_FromSsize_t(count);
}

static TalObject *list_reverse_meth(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    if (TalList_Reverse(self) < 0) {
        return NULL;
    }
    Tal_RETURN_NONE;
}

static TalObject *list_copy(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    // Copies references, not the items, and yields a plain list even for a subclass.
    return list_slice((TalListObject *)self, 0, Tal_SIZE(self));
}

static TalObject *list_clear_meth(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    list_clear_items((TalListObject *)self);
    Tal_RETURN_NONE;
}

static TalObject *list_sizeof(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    size_t res = (size_t)Tal_TYPE(self)->tp_basicsize;
    Tal_ssize_t allocated = ((TalListObject *)self)->allocated;
    // Spare slots are counted because they take memory as well. The test also leaves out the -1
    // that marks a list being sorted.
    if (allocated > 0) {
        res += (size_t)allocated * sizeof(TalObject *);
    }
    return TalLong_FromSize_t(res);
}

// Takes key and reverse by keyword only. The parser is static, so all calls share one instance.
static TalObject *list_sort_meth(TalObject *self, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    static const char *const keywords[] = {"key", "reverse", NULL};
    static _TalArg_Parser parser = {NULL, keywords, "sort", NULL, 0, 0, 0, NULL, NULL, 0};
    TalObject *argsbuf[2] = {NULL, NULL};
    TalObject *const *fast = _TalArg_UnpackKeywords(args, nargs, NULL, kwnames, &parser, 0, 0, 0, 0, argsbuf);
    if (fast == NULL) {
        return NULL;
    }
    Tal_ssize_t nkw = kwnames ? Tal_SIZE(kwnames) : 0;
    TalObject *keyfunc = NULL;
    int reverse = 0;
    // Without keywords the defaults stand: no key function and ascending order. A key of None
    // means the same as leaving it out.
    if (nkw > 0) {
        if (fast[0] != NULL && fast[0] != Tal_None) {
            keyfunc = fast[0];
        }
        if (fast[1] != NULL) {
            reverse = TalObject_IsTrue(fast[1]);
            // The truth test can run user code and fail, which ends the call before the list is
            // touched.
            if (reverse < 0) {
                return NULL;
            }
        }
    }
    if (_TalList_SortImpl((TalListObject *)self, keyfunc, reverse) < 0) {
        return NULL;
    }
    Tal_RETURN_NONE;
}

// Gives __getitem__ a direct entry in the method table, with the same index and slice handling as
// the subscript slot.
static TalObject *list_getitem_meth(TalObject *self, TalObject *item) { return list_subscript(self, item); }

// Declared early because the method table needs it, while its body belongs with the iterators
// below.
static TalObject *list_reversed(TalObject *self, TalObject *Tal_UNUSED(ignored));

// The flags of each entry must match the C signature of its function: METH_FASTCALL functions
// receive an argument array with a count, METH_O ones a single object. The entry of NULLs ends the
// table.
static TalMethodDef list_methods[] = {
    {"__getitem__", (TalCFunction)list_getitem_meth, METH_O | METH_COEXIST, "Return self[index]."},
    {"__reversed__", (TalCFunction)list_reversed, METH_NOARGS, "Return a reverse iterator over the list."},
    {"__sizeof__", (TalCFunction)list_sizeof, METH_NOARGS, "Return the size of the list in memory, in bytes."},
    {"clear", (TalCFunction)list_clear_meth, METH_NOARGS, "Remove all items from list."},
    {"copy", (TalCFunction)list_copy, METH_NOARGS, "Return a shallow copy of the list."},
    {"append", (TalCFunction)list_append, METH_O, "Append object to the end of the list."},
    {"insert", _TalCFunction_CAST(list_insert), METH_FASTCALL, "Insert object before index."},
    {"extend", (TalCFunction)list_extend_meth, METH_O, "Extend list by appending elements from the iterable."},
    {"pop", _TalCFunction_CAST(list_pop), METH_FASTCALL,
     "Remove and return item at index (default last).\n\nRaises IndexError if list is empty or index is out of range."},
    {"remove", (TalCFunction)list_remove, METH_O,
     "Remove first occurrence of value.\n\nRaises ValueError if the value is not present."},
    {"index", _TalCFunction_CAST(list_index), METH_FASTCALL,
     "Return first index of value.\n\nRaises ValueError if the value is not present."},
    {"count", (TalCFunction)list_count, METH_O, "Return number of occurrences of value."},
    {"reverse", (TalCFunction)list_reverse_meth, METH_NOARGS, "Reverse *IN PLACE*."},
    {"sort", _TalCFunction_CAST(list_sort_meth), METH_FASTCALL | METH_KEYWORDS,
     "sort($self, /, *, key=None, reverse=False)\n--\n\n"
     "Sort the list in ascending order and return None.\n\n"
     "The sort is in-place (i.e. the list itself is modified) and stable (i.e. the\n"
     "order of two equal elements is maintained).\n\n"
     "If a key function is given, apply it once to each list item and sort them,\n"
     "ascending or descending, according to their function values.\n\n"
     "The reverse flag can be set to sort in descending order."},
    {"__class_getitem__", (TalCFunction)_TalCont_ClassGetItem, METH_O | METH_CLASS,
     "Return the class itself: generic parameters are not recorded."},
    {NULL, NULL, 0, NULL}};

// The entries are positional, so their order must follow TalSequenceMethods. The two NULL slots
// stay empty; slices come in through list_as_mapping.
static TalSequenceMethods list_as_sequence = {
    list_length,   list_concat, list_repeat,   list_item,           NULL,
    list_ass_item, NULL,        list_contains, list_inplace_concat, list_inplace_repeat,
};

// Handles integer indexes as well as slices, and deletion arrives at list_ass_subscript as a NULL
// value.
static TalMappingMethods list_as_mapping = {list_length, list_subscript, list_ass_subscript};

extern "C" int TalList_Sort(TalObject *v) {
    if (v == NULL || !TalList_Check(v)) {
        TalErr_BadInternalCall();
        return -1;
    }
    return _TalList_SortImpl((TalListObject *)v, NULL, 0);
}

/* ---- iterators -------------------------------------------------------- */

/* The forward iterator is tuple's with list items; the reverse one shares
   the record, construction and cleanup (internal/containers.h). */

static TalObject *list_iter(TalObject *seq) { return _TalIndexIter_New(seq, &TalListIter_Type, 0); }

static TalObject *list_reversed(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    // Starts at the last item. For an empty list the index is -1, so the first step ends the
    // iteration.
    return _TalIndexIter_New(self, &TalListRevIter_Type, Tal_SIZE(self) - 1);
}

static TalObject *listreviter_next(TalObject *self) {
    _TalIndexIterObject *it = (_TalIndexIterObject *)self;
    TalListObject *seq = (TalListObject *)it->it_seq;
    if (seq == NULL) {
        return NULL;
    }
    Tal_ssize_t index = it->it_index;
    // Compared with the current size, so a list that shrank below the index ends the iteration
    // instead of being read out of range.
    if (index >= 0 && index < Tal_SIZE(seq)) {
        it->it_index--;
        return Tal_NewRef(seq->ob_item[index]);
    }
    // Ending is final: later calls see a NULL it_seq even if the list grows again. The field is
    // cleared before the release, which may run other code.
    it->it_index = -1;
    it->it_seq = NULL;
    Tal_DECREF(seq);
    return NULL;
}

static TalObject *listreviter_len(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    _TalIndexIterObject *it = (_TalIndexIterObject *)self;
    // The index counts down to 0, so index + 1 items remain: after two steps over 5 items it is 2,
    // and 3 are left. If the list is now shorter than that, the next step would end, so the answer
    // is 0.
    Tal_ssize_t len = it->it_index + 1;
    if (it->it_seq == NULL || Tal_SIZE(it->it_seq) < len) {
        len = 0;
    }
    return TalLong_FromSsize_t(len);
}

static TalObject *listreviter_reduce(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    _TalIndexIterObject *it = (_TalIndexIterObject *)self;
    // A finished iterator has no list left to name, so the shared helper describes an exhausted
    // one.
    if (it->it_seq == NULL) {
        return _TalCont_ReduceIter(NULL, 0);
    }
    TalObject *reversed = _TalCont_GetBuiltin("reversed");
    if (reversed == NULL) {
        return NULL;
    }
    // Produces reversed, its argument tuple and the index, which __setstate__ takes back. N hands
    // over the reference to reversed, while O adds one for the list.
    return Tal_BuildValue("N(O)n", reversed, (TalObject *)it->it_seq, it->it_index);
}

static TalObject *listreviter_setstate(TalObject *self, TalObject *state) {
    _TalIndexIterObject *it = (_TalIndexIterObject *)self;
    Tal_ssize_t index = TalLong_AsSsize_t(state);
    if (index == -1 && TalErr_Occurred()) {
        return NULL;
    }
    if (it->it_seq != NULL) {
        // Clamps to the range from -1 (finished) to the last item: for 3 items, 10 becomes 2 and
        // -5 becomes -1. A finished iterator ignores the state.
        if (index < -1) {
            index = -1;
        } else if (index > Tal_SIZE(it->it_seq) - 1) {
            index = Tal_SIZE(it->it_seq) - 1;
        }
        it->it_index = index;
    }
    Tal_RETURN_NONE;
}

// The reverse iterator needs its own versions of these methods because its index counts down.
static TalMethodDef listreviter_methods[] = {
    {"__length_hint__", (TalCFunction)listreviter_len, METH_NOARGS,
     "Private method returning an estimate of len(list(it))."},
    {"__reduce__", (TalCFunction)listreviter_reduce, METH_NOARGS, "Return state information for pickling."},
    {"__setstate__", (TalCFunction)listreviter_setstate, METH_O, "Set state information for unpickling."},
    {NULL, NULL, 0, NULL}};

/* ---- type objects ----------------------------------------------------- */

TalTypeObject TalList_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "list",
    .tp_basicsize = sizeof(TalListObject),
    .tp_dealloc = list_dealloc,
    .tp_repr = list_repr,
    .tp_as_sequence = &list_as_sequence,
    .tp_as_mapping = &list_as_mapping,
    .tp_hash = TalObject_HashNotImplemented,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_LIST_SUBCLASS |
                _Tal_TPFLAGS_MATCH_SELF | Tal_TPFLAGS_SEQUENCE | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_doc = "list(iterable=(), /)\n--\n\n"
              "Built-in mutable sequence.\n\n"
              "If no argument is given, the constructor creates a new empty list.\n"
              "The argument must be an iterable if specified.",
    .tp_traverse = list_traverse,
    .tp_clear = list_clear_slot,
    .tp_richcompare = list_richcompare,
    .tp_iter = list_iter,
    .tp_methods = list_methods,
    .tp_init = list_init,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = TalType_GenericNew,
    .tp_free = TalObject_GC_Del,
    .tp_vectorcall = list_vectorcall,
};

// Made by list_iter. Stepping uses the shared index iterator, instantiated for lists.
TalTypeObject TalListIter_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "list_iterator",
    .tp_basicsize = sizeof(_TalIndexIterObject),
    .tp_dealloc = _TalIndexIter_Dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_traverse = _TalIndexIter_Traverse,
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = _TalIndexIter_NextItem<TalListObject>,
    .tp_methods = _TalIndexIter_ItemMethods,
};

// Differs from the forward type only in its name, step function and methods; both use the same
// record, so cleanup and traversal are shared.
TalTypeObject TalListRevIter_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "list_reverseiterator",
    .tp_basicsize = sizeof(_TalIndexIterObject),
    .tp_dealloc = _TalIndexIter_Dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_traverse = _TalIndexIter_Traverse,
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = listreviter_next,
    .tp_methods = listreviter_methods,
};

// Stops at the first type that fails and returns -1 with the rest not readied.
int _TalList_InitTypes(void) {
    TalTypeObject *types[] = {&TalList_Type, &TalListIter_Type, &TalListRevIter_Type};
    for (TalTypeObject *t : types) {
        if (TalType_Ready(t) < 0) {
            return -1;
        }
    }
    return 0;
}
