/* The native _collections module: deque (a ring buffer of references with
   an optional bound), its iterators, defaultdict (a dict subclass whose
   __missing__ calls default_factory) and _count_elements (Counter's
   counting loop). collections/__init__.tv builds on it. Built into
   libtalvo3.14 from runtime/src/stdlib. */
#include "stdlib/stdlib_module.h"
#include "Tal.h"
#include "internal/state.h"
#include "internal/containers.h"

#include <cstddef>
#include <cstring>

/* ---- deque storage -------------------------------------------------------- */

struct DequeObject {
    // Items occupy len consecutive slots starting at head and wrapping at cap. The deque owns one
    // reference for each of these slots; the remaining slots hold leftovers that must not be read.
    // With cap 8, head 6 and len 4, the items sit in slots 6, 7, 0 and 1.
    TalObject_HEAD
    TalObject **items; /* ring of cap slots */
    // The power of two lets a logical index wrap with a mask instead of a division. A zero cap
    // goes with a null items pointer, both in a new deque and after clearing.
    Tal_ssize_t cap;   /* power of two, or 0 */
    Tal_ssize_t head;  /* slot of the leftmost item */
    Tal_ssize_t len;
    // Zero is a valid bound: such a deque accepts items and drops them at once, without allocating
    // a ring.
    Tal_ssize_t maxlen; /* -1: unbounded */
    // Iterators and searches remember this value and compare it later to notice that indexes may
    // have moved. Replacing an item in place does not bump it, since no item changes position.
    size_t state;       /* bumped by every change of the items */
    TalObject *weakreflist;
};

// Declared ahead of their definitions because the methods and iterator constructors refer to these
// types.
extern TalTypeObject Deque_Type;
extern TalTypeObject DequeIter_Type;
extern TalTypeObject DequeRevIter_Type;

// Maps a logical index, counted from the left, to its slot. The result is a reference that can be
// assigned to, and no reference counts change. It needs cap > 0; an index equal to len is fine for
// writing when there is a spare slot.
static inline TalObject *&deque_at(DequeObject *d, Tal_ssize_t i) {
    return d->items[(d->head + i) & (d->cap - 1)];
}

/* Room for at least need items, keeping their order. 0 or -1. */
static int deque_reserve(DequeObject *d, Tal_ssize_t need) {
    if (need <= d->cap) return 0;
    // Growth starts at 8 and doubles, so cap remains a power of two as deque_at needs. Asking for
    // 9 items with a cap of 8 gives 16.
    Tal_ssize_t cap = d->cap ? d->cap : 8;
    while (cap < need) {
        // Tested before doubling, so that neither cap itself nor the byte count passed to the
        // allocator can overflow.
        if (cap > TAL_SSIZE_T_MAX / 2 / (Tal_ssize_t)sizeof(TalObject *)) {
            TalErr_NoMemory();
            return -1;
        }
        cap *= 2;
    }
    auto **items = (TalObject **)TalMem_Malloc((size_t)cap * sizeof(TalObject *));
    if (items == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    // Copies by logical index, which straightens out a wrapped ring; that is why head can be set
    // to 0 below. The references move along with the pointers, so no counts change. If the
    // allocation failed, the old ring is still intact.
    for (Tal_ssize_t i = 0; i < d->len; i++) items[i] = deque_at(d, i);
    TalMem_Free(d->items);
    d->items = items;
    d->cap = cap;
    d->head = 0;
    return 0;
}

/* The item taken out of the right end (a reference the caller owns). */
static TalObject *deque_take_right(DequeObject *d) {
    // The caller must make sure the deque is not empty. The slot keeps its old pointer but lies
    // outside the len items from here on, so the deque's reference passes to the caller.
    TalObject *item = deque_at(d, d->len - 1);
    d->len--;
    d->state++;
    return item;
}

static TalObject *deque_take_left(DequeObject *d) {
    TalObject *item = deque_at(d, 0);
    // Moving head forward drops the leftmost slot without shifting the other items. The mask wraps
    // it, so head 7 with cap 8 becomes 0.
    d->head = (d->head + 1) & (d->cap - 1);
    d->len--;
    d->state++;
    return item;
}

/* Appends, taking the reference of item; the left end drops off when the
   deque is bounded and full. */
static int deque_push_right(DequeObject *d, TalObject *item) {
    // Handled before reserving room, so a deque bounded at zero never needs a ring. The reference
    // was handed over by the caller and is released even though nothing is stored; the failure
    // path below does the same.
    if (d->maxlen == 0) {
        Tal_DECREF(item);
        return 0;
    }
    if (deque_reserve(d, d->len + 1) < 0) {
        Tal_DECREF(item);
        return -1;
    }
    // Index len is the free slot just past the right end, which the call to deque_reserve has
    // guaranteed.
    deque_at(d, d->len) = item;
    d->len++;
    d->state++;
    // The item is added first and the oldest one removed afterwards, so the ring briefly holds
    // maxlen + 1 items. The release comes last because it may run code that looks at the deque,
    // which by then is consistent again.
    if (d->maxlen >= 0 && d->len > d->maxlen) Tal_DECREF(deque_take_left(d));
    return 0;
}

// Mirror image of deque_push_right: it consumes the reference in the same way, but a full bounded
// deque loses its rightmost item.
static int deque_push_left(DequeObject *d, TalObject *item) {
    if (d->maxlen == 0) {
        Tal_DECREF(item);
        return 0;
    }
    if (deque_reserve(d, d->len + 1) < 0) {
        Tal_DECREF(item);
        return -1;
    }
    // Steps back one slot with wrapping: from head 0 with cap 8, -1 & 7 gives 7. Once head has
    // moved, logical index 0 is the free slot.
    d->head = (d->head - 1) & (d->cap - 1);
    deque_at(d, 0) = item;
    d->len++;
    d->state++;
    if (d->maxlen >= 0 && d->len > d->maxlen) Tal_DECREF(deque_take_right(d));
    return 0;
}

static void deque_clear_items(DequeObject *d) {
    /* Detach first: releasing an item may run code that looks at d. */
    TalObject **items = d->items;
    // Head and cap are saved along with the pointer, because the loop below has to walk the old
    // ring after the fields of d are reset. The bound in maxlen is left alone.
    Tal_ssize_t cap = d->cap, head = d->head, len = d->len;
    d->items = nullptr;
    d->cap = d->head = d->len = 0;
    d->state++;
    // On an already empty deque len is 0, so the mask is not used with a zero cap. Code run by a
    // release sees a valid empty deque and may even append to it, which allocates a fresh ring.
    for (Tal_ssize_t i = 0; i < len; i++) Tal_DECREF(items[(head + i) & (cap - 1)]);
    TalMem_Free(items);
}

/* Removes the item at index i (0 <= i < len), returning its reference. */
static TalObject *deque_take_at(DequeObject *d, Tal_ssize_t i) {
    TalObject *item = deque_at(d, i);
    // Closes the gap from the nearer end, so at most about half the items move. With 6 items,
    // removing index 1 shifts one item to the right and advances head, while removing index 4
    // shifts the single item after it to the left.
    if (i < d->len / 2) {
        for (Tal_ssize_t k = i; k > 0; k--) deque_at(d, k) = deque_at(d, k - 1);
        d->head = (d->head + 1) & (d->cap - 1);
    } else {
        for (Tal_ssize_t k = i; k < d->len - 1; k++) deque_at(d, k) = deque_at(d, k + 1);
    }
    d->len--;
    d->state++;
    return item;
}

/* ---- deque methods ------------------------------------------------------ */

static TalObject *deque_new(TalTypeObject *type, TalObject *, TalObject *) {
    auto *d = (DequeObject *)type->tp_alloc(type, 0);
    if (d == nullptr) return nullptr;
    // The allocator returns zeroed memory, which is a valid empty deque except for the bound: 0
    // would mean that nothing can be stored. The arguments are ignored here and handled by
    // deque_init.
    d->maxlen = -1;
    return (TalObject *)d;
}

static int deque_traverse(TalObject *self, visitproc visit, void *arg) {
    auto *d = (DequeObject *)self;
    // Visits just the len live slots. The other slots may hold stale pointers, which the collector
    // must not follow.
    for (Tal_ssize_t i = 0; i < d->len; i++) Tal_VISIT(deque_at(d, i));
    return 0;
}

static int deque_tp_clear(TalObject *self) {
    deque_clear_items((DequeObject *)self);
    return 0;
}

static void deque_dealloc(TalObject *self) {
    // Untracking comes first, so a collection triggered while items are released does not visit a
    // half-destroyed object. Weak references are cleared before the contents go, so their
    // callbacks cannot reach a dying deque.
    TalObject_GC_UnTrack(self);
    if (((DequeObject *)self)->weakreflist != nullptr) TalObject_ClearWeakRefs(self);
    deque_clear_items((DequeObject *)self);
    Tal_TYPE(self)->tp_free(self);
}

static TalObject *deque_append(TalObject *self, TalObject *item) {
    // The push functions take over a reference, while method arguments are borrowed; hence the new
    // reference, which is released by the push itself on failure.
    if (deque_push_right((DequeObject *)self, Tal_NewRef(item)) < 0) return nullptr;
    Tal_RETURN_NONE;
}

static TalObject *deque_appendleft(TalObject *self, TalObject *item) {
    if (deque_push_left((DequeObject *)self, Tal_NewRef(item)) < 0) return nullptr;
    Tal_RETURN_NONE;
}

static TalObject *deque_pop(TalObject *self, TalObject *) {
    auto *d = (DequeObject *)self;
    if (d->len == 0) {
        TalErr_SetString(TalExc_IndexError, "pop from an empty deque");
        return nullptr;
    }
    // The deque's own reference becomes the return value, so no count is adjusted. The length test
    // above provides the non-empty deque that deque_take_right relies on.
    return deque_take_right(d);
}

static TalObject *deque_popleft(TalObject *self, TalObject *) {
    auto *d = (DequeObject *)self;
    if (d->len == 0) {
        TalErr_SetString(TalExc_IndexError, "pop from an empty deque");
        return nullptr;
    }
    return deque_take_left(d);
}

/* Items of iterable, materialised first when it is the deque itself. */
static TalObject *deque_extend_iter(DequeObject *d, TalObject *iterable) {
    // Extending a deque with itself would change it while its own iterator is running, and that
    // iterator would then raise. A list copy gives a fixed set of items: [1, 2] extended by itself
    // ends as [1, 2, 1, 2].
    if (iterable == (TalObject *)d) return TalSequence_List(iterable);
    return TalObject_GetIter(iterable);
}

static TalObject *deque_extend_side(TalObject *self, TalObject *iterable, bool left) {
    auto *d = (DequeObject *)self;
    TalObject *source = deque_extend_iter(d, iterable);
    if (source == nullptr) return nullptr;
    // deque_extend_iter returns a list for the self case and an iterator otherwise, so the list
    // still needs an iterator made from it. That iterator holds its own reference to the list,
    // which lets source be released here.
    TalObject *it = TalList_Check(source) ? TalObject_GetIter(source) : Tal_NewRef(source);
    Tal_DECREF(source);
    if (it == nullptr) return nullptr;
    for (;;) {
        TalObject *item;
        int status = TalIter_NextItem(it, &item);
        // A status of 1 delivers an item, 0 means the end and a negative value an exception. Items
        // added before a failure stay in the deque.
        if (status <= 0) {
            Tal_DECREF(it);
            if (status < 0) return nullptr;
            Tal_RETURN_NONE;
        }
        // The push consumes item whether it succeeds or fails. With a bound of 0 the loop still
        // runs the iterator to its end.
        if ((left ? deque_push_left(d, item) : deque_push_right(d, item)) < 0) {
            Tal_DECREF(it);
            return nullptr;
        }
    }
}

static TalObject *deque_extend(TalObject *self, TalObject *iterable) {
    return deque_extend_side(self, iterable, false);
}

// Each item goes in front of the previous one, so the order is reversed: extending an empty deque
// on the left with "abc" gives c, b, a.
static TalObject *deque_extendleft(TalObject *self, TalObject *iterable) {
    return deque_extend_side(self, iterable, true);
}

static void deque_rotate_by(DequeObject *d, Tal_ssize_t n) {
    if (d->len <= 1) return;
    // Brings n into the range 0 to len - 1, counted as steps to the right. In C++ the remainder
    // keeps the sign, so n = -1 with 5 items stays -1 and then becomes 4. The early return above
    // also avoids a remainder by zero.
    n %= d->len;
    if (n < 0) n += d->len;
    if (n == 0) return;
    if (d->len == d->cap) {
        /* A full ring rotates by moving its head. */
        d->head = (d->head - n) & (d->cap - 1);
    } else {
        // With free slots between the ends, each step moves the last item to the slot before head.
        // The length stays the same, so after head moves back index len - 1 names the next item to
        // move. Ownership moves with the pointer and no counts change.
        for (Tal_ssize_t k = 0; k < n; k++) {
            TalObject *item = deque_at(d, d->len - 1);
            d->head = (d->head - 1) & (d->cap - 1);
            deque_at(d, 0) = item;
        }
    }
    // Iterators must stop after a rotation, since the items have new indexes. The early returns
    // skip this because nothing moved.
    d->state++;
}

static TalObject *deque_rotate(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("rotate", nargs, 0, 1)) return nullptr;
    Tal_ssize_t n = 1;
    if (nargs == 1) {
        n = TalNumber_AsSsize_t(args[0], TalExc_OverflowError);
        // -1 is also a valid step count, so the exception state decides whether the conversion
        // failed.
        if (n == -1 && TalErr_Occurred()) return nullptr;
    }
    deque_rotate_by((DequeObject *)self, n);
    Tal_RETURN_NONE;
}

static TalObject *deque_reverse(TalObject *self, TalObject *) {
    auto *d = (DequeObject *)self;
    // Swaps pairs from both ends towards the middle; with an odd length the middle item stays
    // where it is. Pointers trade places, so no reference counts change.
    for (Tal_ssize_t i = 0, j = d->len - 1; i < j; i++, j--) {
        TalObject *tmp = deque_at(d, i);
        deque_at(d, i) = deque_at(d, j);
        deque_at(d, j) = tmp;
    }
    d->state++;
    Tal_RETURN_NONE;
}

static TalObject *deque_clearmethod(TalObject *self, TalObject *) {
    deque_clear_items((DequeObject *)self);
    Tal_RETURN_NONE;
}

/* Index of the first item equal to value in [start, stop), -1 when none
   (-2 with an exception set). */
static Tal_ssize_t deque_find(DequeObject *d, TalObject *value, Tal_ssize_t start, Tal_ssize_t stop,
                              const char *mutated) {
    // Comparing items may run code that changes the deque, so the state is noted up front and
    // checked after each comparison.
    size_t state = d->state;
    for (Tal_ssize_t i = start; i < stop && i < d->len; i++) {
        // Holds the item during the comparison, since that code could remove it from the deque and
        // drop its last reference.
        TalObject *item = Tal_NewRef(deque_at(d, i));
        int cmp = TalObject_RichCompareBool(item, value, Tal_EQ);
        Tal_DECREF(item);
        if (cmp < 0) return -2;
        // Checked before a match is accepted, so an index that is returned still fits the deque as
        // it is now. deque_remove depends on this when it takes the item out by index.
        if (d->state != state) {
            TalErr_SetString(TalExc_RuntimeError, mutated);
            return -2;
        }
        if (cmp > 0) return i;
    }
    return -1;
}

static TalObject *deque_count(TalObject *self, TalObject *value) {
    auto *d = (DequeObject *)self;
    size_t state = d->state;
    Tal_ssize_t count = 0;
    for (Tal_ssize_t i = 0; i < d->len; i++) {
        TalObject *item = Tal_NewRef(deque_at(d, i));
        int cmp = TalObject_RichCompareBool(item, value, Tal_EQ);
        Tal_DECREF(item);
        if (cmp < 0) return nullptr;
        if (d->state != state) {
            TalErr_SetString(TalExc_RuntimeError, "deque mutated during iteration");
            return nullptr;
        }
        // cmp is 0 or 1 here, since errors returned earlier, and can be added directly.
        count += cmp;
    }
    return TalLong_FromSsize_t(count);
}

static TalObject *deque_remove(TalObject *self, TalObject *value) {
    auto *d = (DequeObject *)self;
    Tal_ssize_t i = deque_find(d, value, 0, d->len, "deque mutated during remove().");
    if (i == -2) return nullptr;
    if (i < 0) {
        TalErr_Format(TalExc_ValueError, "%R is not in deque", value);
        return nullptr;
    }
    // The item is released after deque_take_at has closed the gap, so code run by the release
    // finds a consistent deque.
    Tal_DECREF(deque_take_at(d, i));
    Tal_RETURN_NONE;
}

static void deque_clamp_index(Tal_ssize_t *index, Tal_ssize_t len) {
    // Follows slice rules: negative values count from the right and the result is limited to the
    // range 0 to len. With a length of 5, -1 becomes 4, -9 becomes 0 and 9 becomes 5.
    if (*index < 0) {
        *index += len;
        if (*index < 0) *index = 0;
    } else if (*index > len) {
        *index = len;
    }
}

static TalObject *deque_index(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    auto *d = (DequeObject *)self;
    if (!_TalArg_CheckPositional("index", nargs, 1, 3)) return nullptr;
    // The largest value stands for "to the end"; deque_clamp_index cuts it down to the length.
    Tal_ssize_t start = 0, stop = TAL_SSIZE_T_MAX;
    if (nargs > 1 && !_TalEval_SliceIndexNotNone(args[1], &start)) return nullptr;
    if (nargs > 2 && !_TalEval_SliceIndexNotNone(args[2], &stop)) return nullptr;
    // Clamping waits until both arguments are converted, because a conversion can run code that
    // changes the length.
    deque_clamp_index(&start, d->len);
    deque_clamp_index(&stop, d->len);
    // A start at or beyond stop leaves the range empty, so the search returns -1 and a ValueError
    // follows.
    Tal_ssize_t i = deque_find(d, args[0], start, stop, "deque mutated during iteration");
    if (i == -2) return nullptr;
    if (i < 0) {
        TalErr_Format(TalExc_ValueError, "%R is not in deque", args[0]);
        return nullptr;
    }
    return TalLong_FromSsize_t(i);
}

static TalObject *deque_insert(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    auto *d = (DequeObject *)self;
    if (!_TalArg_CheckPositional("insert", nargs, 2, 2)) return nullptr;
    Tal_ssize_t index = TalNumber_AsSsize_t(args[0], TalExc_OverflowError);
    if (index == -1 && TalErr_Occurred()) return nullptr;
    // A full bounded deque refuses the insert instead of dropping an item from one end as append
    // does.
    if (d->maxlen >= 0 && d->len >= d->maxlen) {
        TalErr_SetString(TalExc_IndexError, "deque already at its maximum size");
        return nullptr;
    }
    deque_clamp_index(&index, d->len);
    // The room is reserved before items are shifted, so a failed allocation leaves the contents as
    // they were.
    if (deque_reserve(d, d->len + 1) < 0) return nullptr;
    // Opens a gap by moving the shorter side. With 5 items and index 1, head steps back and the
    // first item moves to the new front, leaving index 1 free. With index 4 the last item moves
    // one place to the right instead.
    if (index < d->len / 2) {
        d->head = (d->head - 1) & (d->cap - 1);
        for (Tal_ssize_t k = 0; k < index; k++) deque_at(d, k) = deque_at(d, k + 1);
    } else {
        for (Tal_ssize_t k = d->len; k > index; k--) deque_at(d, k) = deque_at(d, k - 1);
    }
    // The slot at index holds a duplicate pointer left by the shift, or nothing of use, so it is
    // overwritten without releasing anything.
    deque_at(d, index) = Tal_NewRef(args[1]);
    d->len++;
    d->state++;
    Tal_RETURN_NONE;
}

// Calls deque_new directly and so skips deque_init; the caller gets an empty deque with the bound
// already set.
static TalObject *deque_make(TalTypeObject *type, Tal_ssize_t maxlen) {
    auto *d = (DequeObject *)deque_new(type, nullptr, nullptr);
    if (d != nullptr) d->maxlen = maxlen;
    return (TalObject *)d;
}

static TalObject *deque_copy(TalObject *self, TalObject *) {
    auto *d = (DequeObject *)self;
    if (Tal_IS_TYPE(self, &Deque_Type)) {
        auto *copy = (DequeObject *)deque_make(&Deque_Type, d->maxlen);
        // Reserving the exact need up front lets the loop write slots directly. A new ring has
        // head 0, so logical index and slot are the same in copy.
        if (copy == nullptr || deque_reserve(copy, d->len) < 0) {
            Tal_XDECREF(copy);
            return nullptr;
        }
        for (Tal_ssize_t i = 0; i < d->len; i++) copy->items[i] = Tal_NewRef(deque_at(d, i));
        // The length is set after the slots are filled, so the copy does not claim items it does
        // not yet hold.
        copy->len = d->len;
        return (TalObject *)copy;
    }
    // A subclass is copied by calling its type, so its own constructor runs. The bound is passed
    // along just when there is one, so the type must accept the same arguments as deque.
    if (d->maxlen < 0) return TalObject_CallOneArg((TalObject *)Tal_TYPE(self), self);
    return TalObject_CallFunction((TalObject *)Tal_TYPE(self), "On", self, d->maxlen);
}

static TalObject *deque_reduce(TalObject *self, TalObject *) {
    auto *d = (DequeObject *)self;
    TalObject *state = nullptr;
    if (TalObject_GetOptionalAttrString(self, "__dict__", &state) < 0) return nullptr;
    // An empty instance dict carries no information and is dropped, which makes the state None in
    // the result below.
    if (state != nullptr && TalDict_Check(state) && TalDict_GET_SIZE(state) == 0) Tal_CLEAR(state);
    TalObject *it = TalObject_GetIter(self);
    if (it == nullptr) {
        Tal_XDECREF(state);
        return nullptr;
    }
    TalObject *res;
    if (d->maxlen < 0) {
        // Follows the pickle protocol: the type, its constructor arguments, the state, and an
        // iterator whose items are added to the rebuilt object. The contents therefore do not
        // appear among the constructor arguments.
        res = Tal_BuildValue("O()OO", Tal_TYPE(self), state ? state : Tal_None, it);
    } else {
        // The bound is the second constructor argument, so an empty tuple has to fill the place of
        // the iterable.
        res = Tal_BuildValue("O(()n)OO", Tal_TYPE(self), d->maxlen, state ? state : Tal_None, it);
    }
    Tal_XDECREF(state);
    Tal_DECREF(it);
    return res;
}

static TalObject *deque_sizeof(TalObject *self, TalObject *) {
    auto *d = (DequeObject *)self;
    // Counts the allocated slots rather than the items in use: a deque with 3 items and a cap of 8
    // is charged for 8 pointers. The items' own sizes are not included.
    return TalLong_FromSsize_t((Tal_ssize_t)sizeof(DequeObject) + d->cap * (Tal_ssize_t)sizeof(TalObject *));
}

static int deque_init(TalObject *self, TalObject *args, TalObject *kwds) {
    static const char *keywords[] = {"iterable", "maxlen", nullptr};
    TalObject *iterable = nullptr, *maxlen_obj = nullptr;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "|OO:deque", (char *const *)keywords, &iterable, &maxlen_obj)) {
        return -1;
    }
    auto *d = (DequeObject *)self;
    Tal_ssize_t maxlen = -1;
    if (maxlen_obj != nullptr && maxlen_obj != Tal_None) {
        maxlen = TalLong_AsSsize_t(maxlen_obj);
        if (maxlen == -1 && TalErr_Occurred()) return -1;
        if (maxlen < 0) {
            TalErr_SetString(TalExc_ValueError, "maxlen must be non-negative");
            return -1;
        }
    }
    // The bound must be in place before the items are added, since the push functions enforce it:
    // five items 1 to 5 with maxlen 3 leave 3, 4 and 5.
    d->maxlen = maxlen;
    // Calling the initialiser again replaces the old contents instead of adding to them.
    if (d->len > 0) deque_clear_items(d);
    if (iterable != nullptr) {
        // deque_extend returns None as a new reference, which has to be released to avoid a leak.
        TalObject *res = deque_extend(self, iterable);
        if (res == nullptr) return -1;
        Tal_DECREF(res);
    }
    return 0;
}

static TalObject *deque_get_maxlen(TalObject *self, void *) {
    auto *d = (DequeObject *)self;
    if (d->maxlen < 0) Tal_RETURN_NONE;
    return TalLong_FromSsize_t(d->maxlen);
}

/* ---- deque as a sequence -------------------------------------------------- */

static Tal_ssize_t deque_len(TalObject *self) { return ((DequeObject *)self)->len; }

static int deque_check_index(DequeObject *d, Tal_ssize_t *i) {
    // Adds the length once to a negative index: with 5 items, -1 becomes 4, while -6 becomes -1
    // and fails the test below.
    if (*i < 0) *i += d->len;
    if (*i < 0 || *i >= d->len) {
        TalErr_SetString(TalExc_IndexError, "deque index out of range");
        return -1;
    }
    return 0;
}

static TalObject *deque_item(TalObject *self, Tal_ssize_t i) {
    auto *d = (DequeObject *)self;
    // Does not wrap negative values; deque_subscript has done that through deque_check_index
    // before it calls this.
    if (i < 0 || i >= d->len) {
        TalErr_SetString(TalExc_IndexError, "deque index out of range");
        return nullptr;
    }
    return Tal_NewRef(deque_at(d, i));
}

static int deque_ass_item(TalObject *self, Tal_ssize_t i, TalObject *value) {
    auto *d = (DequeObject *)self;
    if (i < 0 || i >= d->len) {
        TalErr_SetString(TalExc_IndexError, "deque index out of range");
        return -1;
    }
    // A null value is how the runtime asks for deletion, so "del d[i]" arrives here. It shifts
    // items and bumps state through deque_take_at, unlike an assignment.
    if (value == nullptr) {
        Tal_DECREF(deque_take_at(d, i));
        return 0;
    }
    // The new value is stored before the old one is released, because that release may run code
    // that reads this slot. Running iterators carry on and see the new value.
    TalObject *old = deque_at(d, i);
    deque_at(d, i) = Tal_NewRef(value);
    Tal_DECREF(old);
    return 0;
}

static TalObject *deque_subscript(TalObject *self, TalObject *key) {
    if (!TalIndex_Check(key)) {
        TalErr_Format(TalExc_TypeError, "sequence index must be integer, not '%.200s'", Tal_TYPE(key)->tp_name);
        return nullptr;
    }
    // An integer too large for an index raises IndexError here, the same error as an index that is
    // out of range.
    Tal_ssize_t i = TalNumber_AsSsize_t(key, TalExc_IndexError);
    if (i == -1 && TalErr_Occurred()) return nullptr;
    if (deque_check_index((DequeObject *)self, &i) < 0) return nullptr;
    return deque_item(self, i);
}

static int deque_ass_subscript(TalObject *self, TalObject *key, TalObject *value) {
    if (!TalIndex_Check(key)) {
        TalErr_Format(TalExc_TypeError, "sequence index must be integer, not '%.200s'", Tal_TYPE(key)->tp_name);
        return -1;
    }
    Tal_ssize_t i = TalNumber_AsSsize_t(key, TalExc_IndexError);
    if (i == -1 && TalErr_Occurred()) return -1;
    if (deque_check_index((DequeObject *)self, &i) < 0) return -1;
    // value may be null for a deletion; deque_ass_item tells the two cases apart.
    return deque_ass_item(self, i, value);
}

static int deque_contains(TalObject *self, TalObject *value) {
    auto *d = (DequeObject *)self;
    Tal_ssize_t i = deque_find(d, value, 0, d->len, "deque mutated during iteration");
    // Turns the three outcomes of deque_find into the runtime's convention: -2 becomes -1 for an
    // error, -1 becomes 0 and an index becomes 1.
    return i == -2 ? -1 : i >= 0;
}

static TalObject *deque_concat(TalObject *self, TalObject *other) {
    if (!TalObject_TypeCheck(other, &Deque_Type)) {
        TalErr_Format(TalExc_TypeError, "can only concatenate deque (not \"%.200s\") to deque",
                      Tal_TYPE(other)->tp_name);
        return nullptr;
    }
    // For a plain deque the copy keeps the left operand's bound, so [1, 2] with maxlen 2 plus [3]
    // gives [2, 3]. Adding a deque to itself needs no special care here, as the deque being read
    // is not the one being extended.
    TalObject *copy = deque_copy(self, nullptr);
    if (copy == nullptr) return nullptr;
    TalObject *res = deque_extend(copy, other);
    if (res == nullptr) {
        Tal_DECREF(copy);
        return nullptr;
    }
    Tal_DECREF(res);
    return copy;
}

static TalObject *deque_inplace_concat(TalObject *self, TalObject *other) {
    TalObject *res = deque_extend(self, other);
    if (res == nullptr) return nullptr;
    Tal_DECREF(res);
    // An in-place operator returns the object to be bound to the name, so self needs a new
    // reference.
    return Tal_NewRef(self);
}

static TalObject *deque_inplace_repeat(TalObject *self, Tal_ssize_t n) {
    auto *d = (DequeObject *)self;
    // Repeating zero or fewer times empties the deque. An empty deque also stops here, which keeps
    // len from being a zero divisor below.
    if (n <= 0 || d->len == 0) {
        deque_clear_items(d);
        return Tal_NewRef(self);
    }
    if (n == 1) return Tal_NewRef(self);
    Tal_ssize_t len = d->len;
    /* Items pushed: the copies after the first, or, when the bound drops
       most of them, only the last maxlen of the repetition. */
    Tal_ssize_t first = 0, count;
    // Applies when the pushed copies alone would more than fill the bound. With items a, b, c,
    // maxlen 5 and n = 4, 3 > 5 / 3 holds, so count is 5 and first is (3 - 2) % 3 = 1. The pushes
    // b, c, a, b, c push out the originals and end on the last item, as the full repetition would.
    if (d->maxlen >= 0 && n - 1 > d->maxlen / len) {
        count = d->maxlen;
        first = (len - d->maxlen % len) % len;
    } else {
        // Checked by division, so that len * n, and with it the sum len + count used below, cannot
        // overflow.
        if (len > TAL_SSIZE_T_MAX / n) {
            TalErr_NoMemory();
            return nullptr;
        }
        count = (n - 1) * len;
    }
    // The pushes change the ring and may drop items from its left, so the source is a list. It
    // also holds a reference to each item, which keeps them alive until the pushes are done.
    TalObject *snapshot = TalSequence_List(self);
    if (snapshot == nullptr) return nullptr;
    // A bounded deque needs one slot more than its bound, because a push stores the new item
    // before it drops the old one.
    Tal_ssize_t room = d->maxlen >= 0 && d->maxlen < len + count ? d->maxlen + 1 : len + count;
    if (deque_reserve(d, room) < 0) {
        Tal_DECREF(snapshot);
        return nullptr;
    }
    for (Tal_ssize_t k = 0; k < count; k++) {
        // The remainder cycles through the original items, starting at first.
        TalObject *item = TalList_GET_ITEM(snapshot, (first + k) % len);
        if (deque_push_right(d, Tal_NewRef(item)) < 0) {
            Tal_DECREF(snapshot);
            return nullptr;
        }
    }
    Tal_DECREF(snapshot);
    return Tal_NewRef(self);
}

static TalObject *deque_repeat(TalObject *self, Tal_ssize_t n) {
    TalObject *copy = deque_copy(self, nullptr);
    if (copy == nullptr) return nullptr;
    // Works on the copy, so self is left unchanged. The in-place call returns its own reference to
    // the copy, so dropping the one held here leaves the caller with exactly one.
    TalObject *res = deque_inplace_repeat(copy, n);
    Tal_DECREF(copy);
    return res;
}

static TalObject *deque_repr(TalObject *self) {
    // Guards against a deque that contains itself. A positive status means this object's repr is
    // already being built further up, so a placeholder is returned and the recursion ends. Once
    // entered, each path out must call Tal_ReprLeave.
    int status = Tal_ReprEnter(self);
    if (status != 0) return status < 0 ? nullptr : TalUnicode_FromString("[...]");
    TalObject *list = TalSequence_List(self);
    if (list == nullptr) {
        Tal_ReprLeave(self);
        return nullptr;
    }
    auto *d = (DequeObject *)self;
    const char *name = _TalType_Name(Tal_TYPE(self));
    TalObject *res = d->maxlen < 0 ? TalUnicode_FromFormat("%s(%R)", name, list)
                                   : TalUnicode_FromFormat("%s(%R, maxlen=%zd)", name, list, d->maxlen);
    Tal_DECREF(list);
    Tal_ReprLeave(self);
    return res;
}

static TalObject *deque_richcompare(TalObject *v, TalObject *w, int op) {
    if (!TalObject_TypeCheck(v, &Deque_Type) || !TalObject_TypeCheck(w, &Deque_Type)) Tal_RETURN_NOTIMPLEMENTED;
    auto *a = (DequeObject *)v, *b = (DequeObject *)w;
    // Deques of different length cannot be equal, so no items need comparing. Ordering operators
    // go on, because a shorter deque can still be decided by its first differing item.
    if ((op == Tal_EQ || op == Tal_NE) && a->len != b->len) {
        return TalBool_FromLong(op == Tal_NE);
    }
    /* Compare through lists: items may run code that changes the deques. */
    TalObject *la = TalSequence_List(v);
    if (la == nullptr) return nullptr;
    TalObject *lb = TalSequence_List(w);
    if (lb == nullptr) {
        Tal_DECREF(la);
        return nullptr;
    }
    // List comparison supplies the item by item rules, including ordering. The bounds play no
    // part, so deques with the same items are equal even when their maxlen differs.
    TalObject *res = TalObject_RichCompare(la, lb, op);
    Tal_DECREF(la);
    Tal_DECREF(lb);
    return res;
}

// Declared here because the method table and the type refer to them, while their bodies need the
// iterator types further down.
static TalObject *deque_iter(TalObject *self);
static TalObject *deque_reversed(TalObject *self, TalObject *);

static TalMethodDef deque_methods[] = {
    {"append", (TalCFunction)deque_append, METH_O, "Add an element to the right side of the deque."},
    {"appendleft", (TalCFunction)deque_appendleft, METH_O, "Add an element to the left side of the deque."},
    {"clear", (TalCFunction)deque_clearmethod, METH_NOARGS, "Remove all elements from the deque."},
    {"__copy__", (TalCFunction)deque_copy, METH_NOARGS, "Return a shallow copy of a deque."},
    {"copy", (TalCFunction)deque_copy, METH_NOARGS, "Return a shallow copy of a deque."},
    {"count", (TalCFunction)deque_count, METH_O, "Return number of occurrences of value."},
    {"extend", (TalCFunction)deque_extend, METH_O,
     "Extend the right side of the deque with elements from the iterable."},
    {"extendleft", (TalCFunction)deque_extendleft, METH_O,
     "Extend the left side of the deque with elements from the iterable."},
    {"index", _TalCFunction_CAST(deque_index), METH_FASTCALL,
     "Return first index of value.\n\nRaises ValueError if the value is not present."},
    {"insert", _TalCFunction_CAST(deque_insert), METH_FASTCALL, "Insert value before index."},
    {"pop", (TalCFunction)deque_pop, METH_NOARGS, "Remove and return the rightmost element."},
    {"popleft", (TalCFunction)deque_popleft, METH_NOARGS, "Remove and return the leftmost element."},
    {"__reduce__", (TalCFunction)deque_reduce, METH_NOARGS, "Return state information for pickling."},
    {"remove", (TalCFunction)deque_remove, METH_O, "Remove first occurrence of value."},
    {"__reversed__", (TalCFunction)deque_reversed, METH_NOARGS, "Return a reverse iterator over the deque."},
    {"reverse", (TalCFunction)deque_reverse, METH_NOARGS, "Reverse *IN PLACE*."},
    {"rotate", _TalCFunction_CAST(deque_rotate), METH_FASTCALL,
     "Rotate the deque n steps to the right.  If n is negative, rotates left."},
    {"__sizeof__", (TalCFunction)deque_sizeof, METH_NOARGS, "Size of the deque in memory, in bytes."},
    {"__class_getitem__", (TalCFunction)_TalCont_ClassGetItem, METH_O | METH_CLASS,
     "Return the class itself: generic parameters are not recorded."},
    {nullptr, nullptr, 0, nullptr},
};

static TalGetSetDef deque_getset[] = {
    {"maxlen", deque_get_maxlen, nullptr, "maximum size of a deque or None if unbounded", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The slots are given by position, so the order must match the runtime's struct; the two null
// entries hold the places of slots that are not used.
static TalSequenceMethods deque_as_sequence = {
    deque_len,      deque_concat, deque_repeat,   deque_item,           nullptr,
    deque_ass_item, nullptr,      deque_contains, deque_inplace_concat, deque_inplace_repeat,
};

// These slots take any index object as a key and handle negative indexes, whereas the sequence
// slots above take an index that is already converted.
static TalMappingMethods deque_as_mapping = {deque_len, deque_subscript, deque_ass_subscript};

// Deques are mutable and compare by content, so hashing is switched off. The type can be
// subclassed, which is why deque_copy and deque_make deal with types explicitly.
TalTypeObject Deque_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "collections.deque",
    .tp_basicsize = sizeof(DequeObject),
    .tp_dealloc = deque_dealloc,
    .tp_repr = deque_repr,
    .tp_as_sequence = &deque_as_sequence,
    .tp_as_mapping = &deque_as_mapping,
    .tp_hash = TalObject_HashNotImplemented,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_SEQUENCE,
    .tp_doc = "deque([iterable[, maxlen]])\n--\n\n"
              "A list-like sequence optimized for data accesses near its endpoints.",
    .tp_traverse = deque_traverse,
    .tp_clear = deque_tp_clear,
    .tp_richcompare = deque_richcompare,
    .tp_weaklistoffset = offsetof(DequeObject, weakreflist),
    .tp_iter = deque_iter,
    .tp_methods = deque_methods,
    .tp_getset = deque_getset,
    .tp_init = deque_init,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = deque_new,
    .tp_free = TalObject_GC_Del,
};

/* ---- deque iterators ------------------------------------------------------ */

struct DequeIterObject {
    // One layout serves both directions. The iterator owns a reference to its deque, so the deque
    // outlives it, and state holds the deque's counter from the moment the iterator was made.
    TalObject_HEAD
    DequeObject *deque;
    Tal_ssize_t index; /* next logical index (from the left or the right) */
    size_t state;
    Tal_ssize_t counter; /* items left */
};

static TalObject *deque_iter_make(TalTypeObject *type, DequeObject *d) {
    DequeIterObject *it = TalObject_GC_New(DequeIterObject, type);
    if (it == nullptr) return nullptr;
    // The fields are all filled before the object is tracked, because the collector may visit it
    // as soon as tracking starts.
    it->deque = (DequeObject *)Tal_NewRef(d);
    it->index = 0;
    it->state = d->state;
    it->counter = d->len;
    TalObject_GC_Track(it);
    return (TalObject *)it;
}

static TalObject *deque_iter(TalObject *self) { return deque_iter_make(&DequeIter_Type, (DequeObject *)self); }

static TalObject *deque_reversed(TalObject *self, TalObject *) {
    return deque_iter_make(&DequeRevIter_Type, (DequeObject *)self);
}

static void dequeiter_dealloc(TalObject *self) {
    TalObject_GC_UnTrack(self);
    Tal_XDECREF(((DequeIterObject *)self)->deque);
    TalObject_GC_Del(self);
}

static int dequeiter_traverse(TalObject *self, visitproc visit, void *arg) {
    // Reporting the deque lets the collector find cycles in which a deque contains an iterator
    // over itself.
    Tal_VISIT(((DequeIterObject *)self)->deque);
    return 0;
}

static TalObject *dequeiter_step(TalObject *self, bool reverse) {
    auto *it = (DequeIterObject *)self;
    DequeObject *d = it->deque;
    // This test comes before the end test and before the ring is read, so index is not used on a
    // deque whose items have moved. The stored state is not updated, so further calls raise again;
    // the zeroed counter makes the length hint 0.
    if (d->state != it->state) {
        it->counter = 0;
        TalErr_SetString(TalExc_RuntimeError, "deque mutated during iteration");
        return nullptr;
    }
    // Returning nullptr without an exception is the iterator protocol's sign for the end.
    if (it->counter == 0) return nullptr;
    // A reverse iterator counts index up as well and mirrors it: with 5 items, index 0 reads slot
    // position 4 and index 4 reads position 0.
    Tal_ssize_t i = reverse ? d->len - 1 - it->index : it->index;
    it->index++;
    it->counter--;
    return Tal_NewRef(deque_at(d, i));
}

static TalObject *dequeiter_next(TalObject *self) { return dequeiter_step(self, false); }
static TalObject *dequereviter_next(TalObject *self) { return dequeiter_step(self, true); }

static TalObject *dequeiter_length_hint(TalObject *self, TalObject *) {
    return TalLong_FromSsize_t(((DequeIterObject *)self)->counter);
}

static TalMethodDef dequeiter_methods[] = {
    {"__length_hint__", (TalCFunction)dequeiter_length_hint, METH_NOARGS,
     "Private method returning an estimate of len(list(it))."},
    {nullptr, nullptr, 0, nullptr},
};

// Instances come from deque_iter_make alone; direct calls of the type are disallowed, since the
// step function relies on deque being set.
TalTypeObject DequeIter_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "_collections._deque_iterator",
    .tp_basicsize = sizeof(DequeIterObject),
    .tp_dealloc = dequeiter_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_traverse = dequeiter_traverse,
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = dequeiter_next,
    .tp_methods = dequeiter_methods,
    .tp_free = TalObject_GC_Del,
};

TalTypeObject DequeRevIter_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "_collections._deque_reverse_iterator",
    .tp_basicsize = sizeof(DequeIterObject),
    .tp_dealloc = dequeiter_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_traverse = dequeiter_traverse,
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = dequereviter_next,
    .tp_methods = dequeiter_methods,
    .tp_free = TalObject_GC_Del,
};

/* ---- defaultdict ---------------------------------------------------------- */

struct DefDictObject {
    // The dict must be the first member, so that a pointer to this struct can also be used as a
    // pointer to a dict by the base type's functions.
    TalDictObject dict;
    // An owned reference that may be null as well as None; the functions below treat both as
    // having no factory.
    TalObject *default_factory;
};

extern TalTypeObject DefDict_Type;

static TalObject *defdict_missing(TalObject *self, TalObject *key) {
    TalObject *factory = ((DefDictObject *)self)->default_factory;
    if (factory == nullptr || factory == Tal_None) {
        // The key is wrapped in a tuple because an exception value that is itself a tuple would be
        // spread into separate arguments. With the key (1, 2), the error keeps (1, 2) as its
        // single argument.
        TalObject *tup = TalTuple_Pack(1, key);
        if (tup == nullptr) return nullptr;
        TalErr_SetObject(TalExc_KeyError, tup);
        Tal_DECREF(tup);
        return nullptr;
    }
    TalObject *value = TalObject_CallNoArgs(factory);
    if (value == nullptr) return nullptr;
    // The new value is stored under the key and also returned: the dict takes its own reference
    // and the caller receives this one. If storing fails, the value is dropped and the lookup
    // raises.
    if (TalObject_SetItem(self, key, value) < 0) {
        Tal_DECREF(value);
        return nullptr;
    }
    return value;
}

static TalObject *defdict_copy(TalObject *self, TalObject *) {
    TalObject *factory = ((DefDictObject *)self)->default_factory;
    // Calls the object's own type with the factory and self, so a subclass yields its own kind and
    // must accept those two arguments. The keys and values are shared, not copied.
    return TalObject_CallFunctionObjArgs((TalObject *)Tal_TYPE(self), factory ? factory : Tal_None, self, nullptr);
}

static TalObject *defdict_reduce(TalObject *self, TalObject *) {
    TalObject *factory = ((DefDictObject *)self)->default_factory;
    // Without a factory the argument tuple is empty, so that the rebuilt object gets no factory
    // either.
    TalObject *args = factory == nullptr || factory == Tal_None ? TalTuple_New(0) : TalTuple_Pack(1, factory);
    if (args == nullptr) return nullptr;
    TalObject *items = TalObject_CallMethod(self, "items", nullptr);
    TalObject *it = items != nullptr ? TalObject_GetIter(items) : nullptr;
    Tal_XDECREF(items);
    if (it == nullptr) {
        Tal_DECREF(args);
        return nullptr;
    }
    // In the pickle protocol the fifth entry is an iterator of key and value pairs, stored one by
    // one in the rebuilt object. The two None entries stand for the state and the list items.
    TalObject *res = TalTuple_Pack(5, (TalObject *)Tal_TYPE(self), args, Tal_None, Tal_None, it);
    Tal_DECREF(args);
    Tal_DECREF(it);
    return res;
}

static TalObject *defdict_repr(TalObject *self) {
    TalObject *base = TalDict_Type.tp_repr(self);
    if (base == nullptr) return nullptr;
    TalObject *factory = ((DefDictObject *)self)->default_factory;
    TalObject *frepr;
    if (factory == nullptr || factory == Tal_None) {
        frepr = TalUnicode_FromString("None");
    } else {
        // A factory can lead back to this dict, for example as a bound method of it, and its repr
        // would then recurse without end. On the second entry "..." is printed in its place.
        int status = Tal_ReprEnter(factory);
        if (status != 0) {
            frepr = status < 0 ? nullptr : TalUnicode_FromString("...");
        } else {
            frepr = TalObject_Repr(factory);
            Tal_ReprLeave(factory);
        }
    }
    TalObject *res = frepr != nullptr
                         ? TalUnicode_FromFormat("%s(%U, %U)", _TalType_Name(Tal_TYPE(self)), frepr, base)
                         : nullptr;
    Tal_XDECREF(frepr);
    Tal_DECREF(base);
    return res;
}

static TalObject *defdict_or(TalObject *left, TalObject *right) {
    TalObject *self, *other;
    // The operator slot is called with the operands in source order, so either one may be the
    // defaultdict. The one found, with the left taking precedence, supplies the type and factory
    // of the result.
    if (TalObject_TypeCheck(left, &DefDict_Type)) {
        self = left;
        other = right;
    } else {
        self = right;
        other = left;
    }
    if (!TalDict_Check(other)) Tal_RETURN_NOTIMPLEMENTED;
    TalObject *copy = defdict_copy(self, nullptr);
    if (copy == nullptr) return nullptr;
    if (self == left) {
        // The copy already has the left operand's items, so updating it with the right operand
        // lets the right win on shared keys.
        if (TalDict_Update(copy, other) < 0) {
            Tal_DECREF(copy);
            return nullptr;
        }
        return copy;
    }
    /* other | self: other's items first, self's win. */
    TalDict_Clear(copy);
    // The emptied copy keeps its type and factory. Filling it in this order also places the left
    // operand's keys first: {1: a} | {1: b, 2: c} gives {1: b, 2: c}.
    if (TalDict_Update(copy, other) < 0 || TalDict_Update(copy, self) < 0) {
        Tal_DECREF(copy);
        return nullptr;
    }
    return copy;
}

static int defdict_init(TalObject *self, TalObject *args, TalObject *kwds) {
    auto *dd = (DefDictObject *)self;
    TalObject *factory = nullptr;
    TalObject *rest = args;
    if (TalTuple_GET_SIZE(args) > 0) {
        factory = TalTuple_GET_ITEM(args, 0);
        // Checked before the object is changed, so a bad factory leaves an existing one in place.
        if (factory != Tal_None && !TalCallable_Check(factory)) {
            TalErr_SetString(TalExc_TypeError, "first argument must be callable or None");
            return -1;
        }
        // The first argument belongs to this type and the rest to dict, so defaultdict(list,
        // pairs) passes (pairs,) on. Keyword arguments go to dict whole, which makes a keyword
        // named default_factory an ordinary key.
        rest = TalTuple_GetSlice(args, 1, TalTuple_GET_SIZE(args));
        if (rest == nullptr) return -1;
    } else {
        // Takes a reference so that rest can be released below in the same way on both paths.
        Tal_INCREF(rest);
    }
    // Releases the previous factory when the object is initialised again. With no arguments,
    // factory is null and the old one is removed.
    Tal_XSETREF(dd->default_factory, Tal_XNewRef(factory));
    int res = TalDict_Type.tp_init(self, rest, kwds);
    Tal_DECREF(rest);
    return res;
}

static int defdict_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(((DefDictObject *)self)->default_factory);
    // The dict part visits its own keys and values, so just the added field is handled here.
    return TalDict_Type.tp_traverse(self, visit, arg);
}

static int defdict_tp_clear(TalObject *self) {
    Tal_CLEAR(((DefDictObject *)self)->default_factory);
    return TalDict_Type.tp_clear(self);
}

static void defdict_dealloc(TalObject *self) {
    TalObject_GC_UnTrack(self);
    // The factory is released while the object's memory is still there; the dict's dealloc then
    // clears the items and frees the whole object, so there is no free call here.
    Tal_CLEAR(((DefDictObject *)self)->default_factory);
    TalDict_Type.tp_dealloc(self);
}

static TalMethodDef defdict_methods[] = {
    {"__missing__", (TalCFunction)defdict_missing, METH_O,
     "__missing__(key) # Called by __getitem__ for missing key; pseudo-code:\n"
     "  if self.default_factory is None: raise KeyError((key,))\n"
     "  self[key] = value = self.default_factory()\n  return value"},
    {"copy", (TalCFunction)defdict_copy, METH_NOARGS, "D.copy() -> a shallow copy of D."},
    {"__copy__", (TalCFunction)defdict_copy, METH_NOARGS, "D.copy() -> a shallow copy of D."},
    {"__reduce__", (TalCFunction)defdict_reduce, METH_NOARGS, "Return state information for pickling."},
    {"__class_getitem__", (TalCFunction)_TalCont_ClassGetItem, METH_O | METH_CLASS,
     "Return the class itself: generic parameters are not recorded."},
    {nullptr, nullptr, 0, nullptr},
};

// The member can be written, as the flags are 0, and assignments skip the callable check in
// defdict_init. A factory that cannot be called then fails when defdict_missing calls it.
static TalMemberDef defdict_members[] = {
    {"default_factory", _Tal_T_OBJECT, offsetof(DefDictObject, default_factory), 0,
     "Factory for default value called by __missing__()."},
    {nullptr, 0, 0, 0, nullptr},
};

static TalNumberMethods defdict_as_number = {
    .nb_or = defdict_or,
};

// tp_base brings in the dict behaviour that is not overridden here, including the lookup that
// calls __missing__ for an absent key.
TalTypeObject DefDict_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "collections.defaultdict",
    .tp_basicsize = sizeof(DefDictObject),
    .tp_dealloc = defdict_dealloc,
    .tp_repr = defdict_repr,
    .tp_as_number = &defdict_as_number,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE,
    .tp_doc = "defaultdict(default_factory=None, /, [...]) --> dict with default factory\n\n"
              "The default factory is called without arguments to produce\n"
              "a new value when a key is not present, in __getitem__ only.",
    .tp_traverse = defdict_traverse,
    .tp_clear = defdict_tp_clear,
    .tp_methods = defdict_methods,
    .tp_members = defdict_members,
    .tp_base = &TalDict_Type,
    .tp_init = defdict_init,
    .tp_free = TalObject_GC_Del,
};

/* ---- _count_elements -------------------------------------------------------- */

static TalObject *collections_count_elements(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("_count_elements", nargs, 2, 2)) return nullptr;
    TalObject *mapping = args[0];
    TalObject *it = TalObject_GetIter(args[1]);
    if (it == nullptr) return nullptr;
    TalObject *one = TalLong_FromLong(1);
    TalObject *zero = TalLong_FromLong(0);
    // The bound method is fetched once and reused for each key, which saves an attribute lookup
    // per item.
    TalObject *get = TalObject_GetAttrString(mapping, "get");
    // A failure in the setup skips the loop and falls through to the shared cleanup, where the
    // XDECREF calls tolerate the null pointers.
    bool ok = one != nullptr && zero != nullptr && get != nullptr;
    while (ok) {
        TalObject *key;
        int status = TalIter_NextItem(it, &key);
        if (status <= 0) {
            // A status of 0 is the normal end and keeps ok true; a negative one is an error raised
            // by the iterator.
            ok = status == 0;
            break;
        }
        TalObject *pair[2] = {key, zero};
        // Asks for the current count with zero as the default, so a missing key needs no separate
        // branch. For the items a, a, b the stored counts go a = 1, a = 2, b = 1.
        TalObject *old = TalObject_Vectorcall(get, pair, 2, nullptr);
        TalObject *count = old != nullptr ? TalNumber_Add(old, one) : nullptr;
        Tal_XDECREF(old);
        // Stores through the general item protocol, so the mapping need not be a plain dict. After
        // a failure the counts stored so far remain in the mapping.
        ok = count != nullptr && TalObject_SetItem(mapping, key, count) >= 0;
        Tal_XDECREF(count);
        Tal_DECREF(key);
    }
    Tal_XDECREF(get);
    Tal_XDECREF(zero);
    Tal_XDECREF(one);
    Tal_DECREF(it);
    if (!ok) return nullptr;
    Tal_RETURN_NONE;
}

/* ---- module ------------------------------------------------------------- */

static TalMethodDef collections_functions[] = {
    {"_count_elements", _TalCFunction_CAST(collections_count_elements), METH_FASTCALL,
     "Count elements in the iterable, updating the mapping"},
    {nullptr, nullptr, 0, nullptr},
};

static int collections_exec(TalObject *module) {
    TalTypeObject *const types[] = {&Deque_Type, &DequeIter_Type, &DequeRevIter_Type, &DefDict_Type};
    // The static types must be completed before they are added to the module or used, since their
    // headers start without a type pointer.
    if (_TalStdlib_ReadyStaticTypes(types, std::size(types)) < 0) {
        return -1;
    }
    // deque and defaultdict are added under their own type names. The iterator types are given
    // explicit names, which makes them reachable from outside although they cannot be
    // instantiated.
    if (TalModule_AddType(module, &Deque_Type) < 0 || TalModule_AddType(module, &DefDict_Type) < 0 ||
        TalModule_AddObjectRef(module, "_deque_iterator", (TalObject *)&DequeIter_Type) < 0 ||
        TalModule_AddObjectRef(module, "_deque_reverse_iterator", (TalObject *)&DequeRevIter_Type) < 0) {
        return -1;
    }
    return 0;
}

static TalModuleDef_Slot collections_slots[] = TAL_STDLIB_SLOTS(collections_exec);

static TalModuleDef collections_module = {
    TalModuleDef_HEAD_INIT,
    "_collections",
    "High performance data structures.",
    0,
    collections_functions,
    collections_slots,
    nullptr,
    nullptr,
    nullptr,
};

// Hands back the definition; the import machinery creates the module from it and then runs
// collections_exec through the slots.
extern "C" TalObject *TalInit__collections(void) { return TalModuleDef_Init(&collections_module); }
