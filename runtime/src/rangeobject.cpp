/* The range type and its two iterators.

   A range keeps start, stop, step and its length as ints of any size, so
   range(10**30) is fine; only len() of such a range overflows. Indexing,
   slicing (which gives a range), `in` for ints (O(1)), count, index,
   equality by the sequence of values and hashing all work on the ints.
   Iteration uses native longs when start, stop, step and the length fit
   and falls back to int arithmetic otherwise. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/containers.h"

// Implements an immutable arithmetic sequence that computes its items on demand. Constructor calls
// go through range_from_array to make_range_object, which works out the length once; indexing,
// slicing, comparison, hashing and iteration then rely on that stored length and on a step that is
// not zero. make_range_iter picks one of two iterators, one on native longs and one on int
// objects, and both count down the values left instead of comparing with stop. Most helpers borrow
// their arguments, but make_range_object steals its three, and reduce_range_iter steals start and
// step.
typedef struct {
    TalObject_HEAD
    TalObject *start;
    TalObject *stop;
    TalObject *step;
    TalObject *length;
} TalRangeObject;

static TalObject *small_int(long v) { return TalLong_FromLong(v); }

/* Number of items of range(start, stop, step) as an int. */
static TalObject *compute_range_length(TalObject *start, TalObject *stop, TalObject *step) {
    // A conversion is skipped once an earlier one has overflowed, so the flag keeps that result
    // and the int path below is taken.
    int overflow = 0;
    long lstart = TalLong_AsLongAndOverflow(start, &overflow);
    long lstop = overflow ? 0 : TalLong_AsLongAndOverflow(stop, &overflow);
    long lstep = overflow ? 0 : TalLong_AsLongAndOverflow(step, &overflow);
    // -1 is also an ordinary value, as in range(5, 0, -1), so only a pending exception makes it an
    // error.
    if ((lstart == -1 || lstop == -1 || lstep == -1) && TalErr_Occurred()) {
        return NULL;
    }
    if (!overflow) {
        // The unsigned type holds distances that overflow a signed long, such as from the smallest
        // long to the largest. An empty range keeps 0.
        unsigned long len = 0;
        if (lstep > 0 && lstart < lstop) {
            // range(0, 10, 3) gives 1 + (10 - 1 - 0) / 3 = 4, for 0, 3, 6 and 9. Subtracting 1
            // first keeps stop itself out: range(0, 9, 3) gives 1 + 8 / 3 = 3.
            len = 1 + ((unsigned long)lstop - 1 - (unsigned long)lstart) / (unsigned long)lstep;
        } else if (lstep < 0 && lstart > lstop) {
            // The same formula with the ends swapped: range(10, 0, -3) gives 1 + 9 / 3 = 4.
            // Negating the step in unsigned arithmetic also works for the smallest long, whose
            // negation does not fit a signed one.
            len = 1 + ((unsigned long)lstart - 1 - (unsigned long)lstop) / (0UL - (unsigned long)lstep);
        }
        return TalLong_FromUnsignedLong(len);
    }
    /* With ints: lo, hi and a positive step, then (hi - lo - 1) // step + 1. */
    TalObject *lo, *hi, *pstep;
    if (_TalLong_Sign(step) > 0) {
        lo = start;
        hi = stop;
        pstep = Tal_NewRef(step);
    } else {
        lo = stop;
        hi = start;
        pstep = TalNumber_Negative(step);
        if (pstep == NULL) {
            return NULL;
        }
    }
    int cmp = TalObject_RichCompareBool(lo, hi, Tal_GE);
    // Nonzero covers two cases: 1 when the range is empty, which gives length 0, and -1 when the
    // comparison failed.
    if (cmp != 0) {
        Tal_DECREF(pstep);
        return cmp > 0 ? small_int(0) : NULL;
    }
    TalObject *one = small_int(1);
    TalObject *diff = NULL, *tmp1 = NULL, *tmp2 = NULL, *result = NULL;
    // The chain stops at the first failure and leaves the later pointers NULL, which is why the
    // cleanup uses XDECREF and result is then still NULL.
    if (one != NULL && (tmp1 = TalNumber_Subtract(hi, lo)) != NULL &&
        (diff = TalNumber_Subtract(tmp1, one)) != NULL && (tmp2 = TalNumber_FloorDivide(diff, pstep)) != NULL) {
        result = TalNumber_Add(tmp2, one);
    }
    Tal_XDECREF(one);
    Tal_XDECREF(tmp1);
    Tal_XDECREF(diff);
    Tal_XDECREF(tmp2);
    Tal_DECREF(pstep);
    return result;
}

/* Steals start, stop and step. */
static TalObject *make_range_object(TalTypeObject *type, TalObject *start, TalObject *stop, TalObject *step) {
    // The references are consumed on failure too, so callers must not release them after this
    // call, whatever it returns.
    TalObject *length = compute_range_length(start, stop, step);
    if (length == NULL) {
        Tal_DECREF(start);
        Tal_DECREF(stop);
        Tal_DECREF(step);
        return NULL;
    }
    TalRangeObject *obj = TalObject_New(TalRangeObject, type);
    if (obj == NULL) {
        Tal_DECREF(start);
        Tal_DECREF(stop);
        Tal_DECREF(step);
        Tal_DECREF(length);
        return NULL;
    }
    obj->start = start;
    obj->stop = stop;
    obj->step = step;
    obj->length = length;
    return (TalObject *)obj;
}

// Converts one to three arguments with TalNumber_Index, so floats are refused and the fields are
// ints. The arguments are borrowed; the converted values are new references that end up in
// make_range_object.
static TalObject *range_from_array(TalTypeObject *type, TalObject *const *args, Tal_ssize_t num_args) {
    TalObject *start = NULL, *stop = NULL, *step = NULL;
    switch (num_args) {
    case 3:
        // The step is handled before start and stop, so a bad or zero step is the error reported
        // even if the others are bad too. Rejecting zero here protects the divisions by step later
        // on.
        step = TalNumber_Index(args[2]);
        if (step == NULL) {
            return NULL;
        }
        if (_TalLong_Sign(step) == 0) {
            Tal_DECREF(step);
            TalErr_SetString(TalExc_ValueError, "range() arg 3 must not be zero");
            return NULL;
        }
        [[fallthrough]];
    case 2:
        start = TalNumber_Index(args[0]);
        if (start == NULL) {
            Tal_XDECREF(step);
            return NULL;
        }
        stop = TalNumber_Index(args[1]);
        if (stop == NULL) {
            Tal_DECREF(start);
            Tal_XDECREF(step);
            return NULL;
        }
        break;
    case 1:
        // A single argument is the stop, and start becomes 0.
        stop = TalNumber_Index(args[0]);
        if (stop == NULL) {
            return NULL;
        }
        start = small_int(0);
        break;
    case 0:
        TalErr_SetString(TalExc_TypeError, "range expected at least 1 argument, got 0");
        return NULL;
    default:
        TalErr_Format(TalExc_TypeError, "range expected at most 3 arguments, got %zd", num_args);
        return NULL;
    }
    // NULL here means that no step was given, since a failed conversion has already returned.
    if (step == NULL) {
        step = small_int(1);
    }
    if (start == NULL || step == NULL) {
        Tal_XDECREF(start);
        Tal_XDECREF(stop);
        Tal_XDECREF(step);
        return NULL;
    }
    return make_range_object(type, start, stop, step);
}

static TalObject *range_new(TalTypeObject *type, TalObject *args, TalObject *kw) {
    if (!_TalArg_NoKeywords("range", kw)) {
        return NULL;
    }
    return range_from_array(type, _TalTuple_ITEMS(args), Tal_SIZE(args));
}

static TalObject *range_vectorcall(TalObject *type, TalObject *const *args, size_t nargsf, TalObject *kwnames) {
    if (!_TalArg_NoKwnames("range", kwnames)) {
        return NULL;
    }
    return range_from_array((TalTypeObject *)type, args, TalVectorcall_NARGS(nargsf));
}

// The type takes no part in garbage collection: its fields are ints, which cannot refer back to
// the range.
static void range_dealloc(TalObject *self) {
    TalRangeObject *r = (TalRangeObject *)self;
    Tal_DECREF(r->start);
    Tal_DECREF(r->stop);
    Tal_DECREF(r->step);
    Tal_DECREF(r->length);
    TalObject_Free(r);
}

// The length may exceed Tal_ssize_t, as for range(10**30). The OverflowError of the conversion is
// then replaced by one with the wording used for len().
static Tal_ssize_t range_length(TalObject *self) {
    Tal_ssize_t n = TalLong_AsSsize_t(((TalRangeObject *)self)->length);
    if (n == -1 && TalErr_Occurred() && TalErr_ExceptionMatches(TalExc_OverflowError)) {
        TalErr_Clear();
        TalErr_SetString(TalExc_OverflowError, "Talvo int too large to convert to C ssize_t");
    }
    return n;
}

// Tests the length as an int, so range(10**30) is true although its len() raises.
static int range_bool(TalObject *self) { return TalObject_IsTrue(((TalRangeObject *)self)->length); }

/* start + i * step, with i an int known to be in range. */
static TalObject *compute_item(TalRangeObject *r, TalObject *i) {
    // Tries native longs first. If a conversion, the product or the sum overflows, the result is
    // dropped and the same sum is done with ints. The index is not checked, which compute_slice
    // relies on: it also passes the end position, which lies outside the range.
    int overflow = 0;
    long lstart = TalLong_AsLongAndOverflow(r->start, &overflow);
    long lstep = overflow ? 0 : TalLong_AsLongAndOverflow(r->step, &overflow);
    long li = overflow ? 0 : TalLong_AsLongAndOverflow(i, &overflow);
    long product, result;
    if (!overflow && !__builtin_mul_overflow(li, lstep, &product) &&
        !__builtin_add_overflow(lstart, product, &result)) {
        return TalLong_FromLong(result);
    }
    if (TalErr_Occurred()) {
        return NULL;
    }
    TalObject *incr = TalNumber_Multiply(i, r->step);
    if (incr == NULL) {
        return NULL;
    }
    TalObject *res = TalNumber_Add(r->start, incr);
    Tal_DECREF(incr);
    return res;
}

static TalObject *range_index_error(void) {
    TalErr_SetString(TalExc_IndexError, "range object index out of range");
    return NULL;
}

/* r[arg] for an int arg, negative counting from the end. */
static TalObject *compute_range_item(TalRangeObject *r, TalObject *arg) {
    TalObject *i;
    int sign = _TalLong_Sign(arg);
    // The length is added once at most. With length 5, -1 becomes 4, while -6 becomes -1 and is
    // refused below.
    if (sign < 0) {
        i = TalNumber_Add(r->length, arg);
        if (i == NULL) {
            return NULL;
        }
    } else {
        i = Tal_NewRef(arg);
    }
    int cmp_neg = _TalLong_Sign(i) < 0;
    // An index equal to the length is already too high. The error value -1 must be tested first,
    // because it would count as true in the combined test.
    int cmp_high = TalObject_RichCompareBool(r->length, i, Tal_LE);
    if (cmp_high < 0) {
        Tal_DECREF(i);
        return NULL;
    }
    if (cmp_neg || cmp_high) {
        Tal_DECREF(i);
        return range_index_error();
    }
    TalObject *result = compute_item(r, i);
    Tal_DECREF(i);
    return result;
}

// A negative index must not reach compute_range_item, which would add the length again: with
// length 5, an original -7 arrives here as -2 and would wrongly select item 3.
static TalObject *range_item(TalObject *self, Tal_ssize_t i) {
    TalRangeObject *r = (TalRangeObject *)self;
    TalObject *arg = TalLong_FromSsize_t(i);
    if (arg == NULL) {
        return NULL;
    }
    /* The sequence slot gets indices already made non-negative. */
    if (i < 0) {
        Tal_DECREF(arg);
        return range_index_error();
    }
    TalObject *res = compute_range_item(r, arg);
    Tal_DECREF(arg);
    return res;
}

static TalObject *compute_slice(TalRangeObject *r, TalObject *slice) {
    TalObject *start, *stop, *step;
    // Gives new references to start, stop and step, already fitted to the length. For a reversed
    // slice stop can be -1, meaning one place before the first item.
    if (_TalSlice_GetLongIndices((TalSliceObject *)slice, r->length, &start, &stop, &step) < 0) {
        return NULL;
    }
    // Slice positions are mapped to values and the steps are multiplied: range(0, 10, 2)[1:4] has
    // substep 2, substart 2 and substop 8, so range(2, 8, 2). range(5)[::-1] has positions 4 and
    // -1, so range(4, -1, -1).
    TalObject *substep = TalNumber_Multiply(r->step, step);
    Tal_DECREF(step);
    TalObject *substart = NULL, *substop = NULL;
    if (substep != NULL) {
        substart = compute_item(r, start);
    }
    if (substart != NULL) {
        substop = compute_item(r, stop);
    }
    Tal_DECREF(start);
    Tal_DECREF(stop);
    // substop is NULL whenever any of the three computations failed, so this one test covers them
    // all.
    if (substop == NULL) {
        Tal_XDECREF(substep);
        Tal_XDECREF(substart);
        return NULL;
    }
    return make_range_object(Tal_TYPE(r), substart, substop, substep);
}

static TalObject *range_subscript(TalObject *self, TalObject *item) {
    TalRangeObject *r = (TalRangeObject *)self;
    // Exact ints skip the conversion. Subclasses of int and other objects with __index__ are
    // turned into ints below.
    if (TalLong_CheckExact(item)) {
        return compute_range_item(r, item);
    }
    if (TalSlice_Check(item)) {
        return compute_slice(r, item);
    }
    if (TalIndex_Check(item)) {
        TalObject *i = TalNumber_Index(item);
        if (i == NULL) {
            return NULL;
        }
        TalObject *res = compute_range_item(r, i);
        Tal_DECREF(i);
        return res;
    }
    TalErr_Format(TalExc_TypeError, "range indices must be integers or slices, not %.200s",
                  Tal_TYPE(item)->tp_name);
    return NULL;
}

/* ob in r for an int ob, without iterating: 1, 0 or -1. */
static int range_contains_long(TalRangeObject *r, TalObject *ob) {
    // The bounds depend on direction: start <= ob < stop when counting up, stop < ob <= start when
    // counting down.
    int sign = _TalLong_Sign(r->step);
    int cmp1, cmp2;
    if (sign > 0) {
        cmp1 = TalObject_RichCompareBool(r->start, ob, Tal_LE);
        cmp2 = TalObject_RichCompareBool(ob, r->stop, Tal_LT);
    } else {
        cmp1 = TalObject_RichCompareBool(ob, r->start, Tal_LE);
        cmp2 = TalObject_RichCompareBool(r->stop, ob, Tal_LT);
    }
    if (cmp1 < 0 || cmp2 < 0) {
        return -1;
    }
    if (!cmp1 || !cmp2) {
        return 0;
    }
    // Within the bounds, ob is an item when its distance from start is a multiple of step. For
    // range(1, 10, 3), 7 gives 6 % 3 = 0 and is in; 8 gives 7 % 3 = 1 and is not. The sign of step
    // does not matter, as only a zero remainder is looked for.
    TalObject *tmp1 = TalNumber_Subtract(ob, r->start);
    if (tmp1 == NULL) {
        return -1;
    }
    TalObject *tmp2 = TalNumber_Remainder(tmp1, r->step);
    Tal_DECREF(tmp1);
    if (tmp2 == NULL) {
        return -1;
    }
    int result = _TalLong_Sign(tmp2) == 0;
    Tal_DECREF(tmp2);
    return result;
}

// Only values whose == is known to be that of int may use the arithmetic shortcut. A subclass of
// int can define its own ==, so it takes the linear search, as does a float such as 3.0.
static bool is_int_for_range(TalObject *ob) { return TalLong_CheckExact(ob) || TalBool_Check(ob); }

/* Linear search for values that are not ints: each item compared with
   ==. Returns the index found, -1 when absent, -2 on error; with
   count_all the number of matches instead. */
static Tal_ssize_t range_iter_search(TalObject *self, TalObject *ob, bool count_all) {
    TalObject *it = TalObject_GetIter(self);
    if (it == NULL) {
        return -2;
    }
    Tal_ssize_t i = 0, count = 0, found = -1;
    TalObject *item;
    int rc;
    while ((rc = TalIter_NextItem(it, &item)) > 0) {
        int cmp = _TalCont_Equal(item, ob);
        Tal_DECREF(item);
        if (cmp < 0) {
            // Sends a failed comparison through the same exit as a failed iterator. After a match
            // rc is still positive, and at the normal end it is 0.
            rc = -1;
            break;
        }
        if (cmp > 0) {
            if (!count_all) {
                found = i;
                break;
            }
            count++;
        }
        i++;
    }
    Tal_DECREF(it);
    if (rc < 0) {
        return -2;
    }
    return count_all ? count : found;
}

static int range_contains(TalObject *self, TalObject *ob) {
    if (is_int_for_range(ob)) {
        return range_contains_long((TalRangeObject *)self, ob);
    }
    Tal_ssize_t rc = range_iter_search(self, ob, false);
    // Translates to the slot's convention: -2 becomes -1 for an error, -1 becomes 0, and any index
    // becomes 1.
    return rc == -2 ? -1 : rc >= 0;
}

static TalObject *range_count(TalObject *self, TalObject *ob) {
    if (is_int_for_range(ob)) {
        // With a nonzero step no value occurs twice, so the 0 or 1 of the membership test is also
        // the count.
        int result = range_contains_long((TalRangeObject *)self, ob);
        if (result == -1) {
            return NULL;
        }
        return TalLong_FromLong(result);
    }
    Tal_ssize_t count = range_iter_search(self, ob, true);
    if (count == -2) {
        return NULL;
    }
    return TalLong_FromSsize_t(count);
}

static TalObject *range_index(TalObject *self, TalObject *ob) {
    TalRangeObject *r = (TalRangeObject *)self;
    if (!is_int_for_range(ob)) {
        Tal_ssize_t index = range_iter_search(self, ob, false);
        if (index == -2) {
            return NULL;
        }
        if (index < 0) {
            TalErr_SetString(TalExc_ValueError, "sequence.index(x): x not in sequence");
            return NULL;
        }
        return TalLong_FromSsize_t(index);
    }
    int contains = range_contains_long(r, ob);
    if (contains == -1) {
        return NULL;
    }
    if (contains) {
        // Inverts start + i * step: in range(10, 0, -3), 4 gives (4 - 10) // -3 = 2.
        TalObject *idx = TalNumber_Subtract(ob, r->start);
        if (idx == NULL) {
            return NULL;
        }
        /* The step divides exactly here. */
        TalObject *res = TalNumber_FloorDivide(idx, r->step);
        Tal_DECREF(idx);
        return res;
    }
    TalErr_Format(TalExc_ValueError, "%R is not in range", ob);
    return NULL;
}

/* Equal when they hold the same values: same length, and when not empty
   the same start, and when longer than one the same step. */
static int range_equals(TalRangeObject *r0, TalRangeObject *r1) {
    if (r0 == r1) {
        return 1;
    }
    int cmp = TalObject_RichCompareBool(r0->length, r1->length, Tal_EQ);
    if (cmp != 1) {
        return cmp;
    }
    if (!TalObject_IsTrue(r0->length)) {
        return 1;
    }
    cmp = TalObject_RichCompareBool(r0->start, r1->start, Tal_EQ);
    if (cmp != 1) {
        return cmp;
    }
    TalObject *one = small_int(1);
    if (one == NULL) {
        return -1;
    }
    cmp = TalObject_RichCompareBool(r0->length, one, Tal_EQ);
    Tal_DECREF(one);
    // 1 means a single item, whose equal start settles the matter; -1 is an error. Both are
    // returned as they are.
    if (cmp != 0) {
        return cmp;
    }
    return TalObject_RichCompareBool(r0->step, r1->step, Tal_EQ);
}

static TalObject *range_richcompare(TalObject *self, TalObject *other, int op) {
    // Ordering and comparison with other types are left to the other operand, so a range does not
    // equal a list with the same items.
    if (!TalRange_Check(other) || (op != Tal_EQ && op != Tal_NE)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    int result = range_equals((TalRangeObject *)self, (TalRangeObject *)other);
    if (result == -1) {
        return NULL;
    }
    if (op == Tal_NE) {
        result = !result;
    }
    return Tal_NewRef(result ? Tal_True : Tal_False);
}

/* The hash of (len, start, step), with start and step replaced by None
   where they do not matter, so that equal ranges hash equal. */
static Tal_hash_t range_hash(TalObject *self) {
    TalRangeObject *r = (TalRangeObject *)self;
    TalObject *t = TalTuple_New(3);
    if (t == NULL) {
        return -1;
    }
    // The tuple takes over the reference stored in it, so the borrowed fields and None each need a
    // new one.
    TalTuple_SET_ITEM(t, 0, Tal_NewRef(r->length));
    TalObject *start = Tal_None, *step = Tal_None;
    int nonempty = TalObject_IsTrue(r->length);
    if (nonempty) {
        start = r->start;
        TalObject *one = small_int(1);
        int cmp = one ? TalObject_RichCompareBool(r->length, one, Tal_EQ) : -1;
        Tal_XDECREF(one);
        if (cmp < 0) {
            Tal_DECREF(t);
            return -1;
        }
        if (!cmp) {
            step = r->step;
        }
    }
    TalTuple_SET_ITEM(t, 1, Tal_NewRef(start));
    TalTuple_SET_ITEM(t, 2, Tal_NewRef(step));
    Tal_hash_t result = TalObject_Hash(t);
    Tal_DECREF(t);
    return result;
}

static TalObject *range_repr(TalObject *self) {
    TalRangeObject *r = (TalRangeObject *)self;
    TalObject *one = small_int(1);
    if (one == NULL) {
        return NULL;
    }
    // A step of 1 is left out of the text, but start is shown even when it is 0: range(5) prints
    // as range(0, 5).
    int istep = TalObject_RichCompareBool(r->step, one, Tal_EQ);
    Tal_DECREF(one);
    if (istep < 0) {
        return NULL;
    }
    if (istep) {
        return TalUnicode_FromFormat("range(%R, %R)", r->start, r->stop);
    }
    return TalUnicode_FromFormat("range(%R, %R, %R)", r->start, r->stop, r->step);
}

// Rebuilds through the constructor, which computes the length again, so the length is not part of
// the state.
static TalObject *range_reduce(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    TalRangeObject *r = (TalRangeObject *)self;
    return Tal_BuildValue("(O(OOO))", (TalObject *)Tal_TYPE(r), r->start, r->stop, r->step);
}

/* ---- iterators --------------------------------------------------------- */

typedef struct _TalRangeIterObject RangeIterObject;

// start is the next value to yield and len the number still to come; both are replaced as the
// iterator advances, while step stays fixed.
typedef struct {
    TalObject_HEAD
    TalObject *start;
    TalObject *step;
    TalObject *len;
} LongRangeIterObject;

// The caller must have checked that the values to be yielded fit a long, as nothing is checked
// here.
static TalObject *fast_range_iter(long start, long step, long len) {
    RangeIterObject *it = TalObject_New(RangeIterObject, &TalRangeIter_Type);
    if (it == NULL) {
        return NULL;
    }
    it->start = start;
    it->step = step;
    it->len = len;
    return (TalObject *)it;
}

/* An iterator from first value, step and length (all ints, borrowed). */
static TalObject *make_range_iter(TalObject *start, TalObject *step, TalObject *len) {
    int overflow = 0;
    long lstart = TalLong_AsLongAndOverflow(start, &overflow);
    long lstep = overflow ? 0 : TalLong_AsLongAndOverflow(step, &overflow);
    long llen = overflow ? 0 : TalLong_AsLongAndOverflow(len, &overflow);
    if (TalErr_Occurred()) {
        return NULL;
    }
    // Checks the last value, start + (len - 1) * step. With a 64-bit long, range(0, 10**30, 2**62)
    // has a start, step and length that fit, but its last value does not, so it needs the int
    // iterator. Length 0 is tested first, since there is no last value. stop plays no part.
    long last;
    /* The native iterator needs every value it yields to fit. */
    if (!overflow && (llen == 0 || (!__builtin_mul_overflow(llen - 1, lstep, &last) &&
                                    !__builtin_add_overflow(lstart, last, &last)))) {
        return fast_range_iter(lstart, lstep, llen);
    }
    LongRangeIterObject *it = TalObject_New(LongRangeIterObject, &TalLongRangeIter_Type);
    if (it == NULL) {
        return NULL;
    }
    it->start = Tal_NewRef(start);
    it->step = Tal_NewRef(step);
    it->len = Tal_NewRef(len);
    return (TalObject *)it;
}

static TalObject *range_iter(TalObject *self) {
    TalRangeObject *r = (TalRangeObject *)self;
    return make_range_iter(r->start, r->step, r->length);
}

static TalObject *range_reverse(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    TalRangeObject *r = (TalRangeObject *)self;
    /* Starts at start + (len - 1) * step and walks back by -step. */
    TalObject *one = small_int(1);
    // range(0, 10, 3) has length 4, so last is 0 + 3 * 3 = 9 and the step -3, yielding 9, 6, 3, 0.
    // The length is the same in both directions.
    TalObject *lenm1 = one ? TalNumber_Subtract(r->length, one) : NULL;
    Tal_XDECREF(one);
    if (lenm1 == NULL) {
        return NULL;
    }
    TalObject *last = NULL, *negstep = NULL, *result = NULL;
    // An empty range has no last item, and here lenm1 is -1. Any start will do, because the length
    // 0 ends the iteration at once.
    if (!TalObject_IsTrue(r->length)) {
        last = Tal_NewRef(r->start);
    } else {
        last = compute_item(r, lenm1);
    }
    Tal_DECREF(lenm1);
    if (last != NULL) {
        negstep = TalNumber_Negative(r->step);
    }
    if (negstep != NULL) {
        result = make_range_iter(last, negstep, r->length);
    }
    Tal_XDECREF(last);
    Tal_XDECREF(negstep);
    return result;
}

static void rangeiter_dealloc(TalObject *self) { TalObject_Free(self); }

static TalObject *rangeiter_next(TalObject *self) {
    RangeIterObject *r = (RangeIterObject *)self;
    // NULL without an exception signals the end. len stays at 0 from then on, so an exhausted
    // iterator remains exhausted.
    if (r->len > 0) {
        long result = r->start;
        /* Wrapping arithmetic: the step after the last value may leave
           the range of long, and is never used. */
        r->start = (long)((unsigned long)result + (unsigned long)r->step);
        r->len--;
        return TalLong_FromLong(result);
    }
    return NULL;
}

static TalObject *rangeiter_len(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    return TalLong_FromLong(((RangeIterObject *)self)->len);
}

/* (iter, (range(next, next + len*step, step),)): the values left. */
static TalObject *reduce_range_iter(TalObject *start, TalObject *step, TalObject *len) {
    TalObject *span = TalNumber_Multiply(len, step);
    if (span == NULL) {
        Tal_DECREF(start);
        Tal_DECREF(step);
        return NULL;
    }
    TalObject *stop = TalNumber_Add(start, span);
    Tal_DECREF(span);
    if (stop == NULL) {
        Tal_DECREF(start);
        Tal_DECREF(step);
        return NULL;
    }
    return _TalCont_ReduceIterOver(make_range_object(&TalRange_Type, start, stop, step));
}

static TalObject *rangeiter_reduce(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    RangeIterObject *r = (RangeIterObject *)self;
    TalObject *start = TalLong_FromLong(r->start);
    TalObject *step = TalLong_FromLong(r->step);
    TalObject *len = TalLong_FromLong(r->len);
    if (start == NULL || step == NULL || len == NULL) {
        Tal_XDECREF(start);
        Tal_XDECREF(step);
        Tal_XDECREF(len);
        return NULL;
    }
    TalObject *res = reduce_range_iter(start, step, len);
    // Only len is released here, as reduce_range_iter has consumed the other two.
    Tal_DECREF(len);
    return res;
}

static void longrangeiter_dealloc(TalObject *self) {
    LongRangeIterObject *r = (LongRangeIterObject *)self;
    Tal_XDECREF(r->start);
    Tal_XDECREF(r->step);
    Tal_XDECREF(r->len);
    TalObject_Free(r);
}

static TalObject *longrangeiter_next(TalObject *self) {
    LongRangeIterObject *r = (LongRangeIterObject *)self;
    if (_TalLong_Sign(r->len) <= 0) {
        return NULL;
    }
    TalObject *one = small_int(1);
    if (one == NULL) {
        return NULL;
    }
    // Both new values are computed before either field changes, so a failure leaves the iterator
    // where it was.
    TalObject *new_len = TalNumber_Subtract(r->len, one);
    Tal_DECREF(one);
    if (new_len == NULL) {
        return NULL;
    }
    TalObject *new_start = TalNumber_Add(r->start, r->step);
    if (new_start == NULL) {
        Tal_DECREF(new_len);
        return NULL;
    }
    // The iterator's reference to the old start passes to the caller, hence no new reference and
    // no release.
    TalObject *result = r->start;
    r->start = new_start;
    Tal_SETREF(r->len, new_len);
    return result;
}

static TalObject *longrangeiter_len(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    return Tal_NewRef(((LongRangeIterObject *)self)->len);
}

static TalObject *longrangeiter_reduce(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    LongRangeIterObject *r = (LongRangeIterObject *)self;
    // New references are made for the two arguments that are stolen; len is lent.
    return reduce_range_iter(Tal_NewRef(r->start), Tal_NewRef(r->step), r->len);
}

static TalMethodDef rangeiter_methods[] = {
    {"__length_hint__", (TalCFunction)rangeiter_len, METH_NOARGS,
     "Private method returning an estimate of len(list(it))."},
    {"__reduce__", (TalCFunction)rangeiter_reduce, METH_NOARGS, "Return state information for pickling."},
    {NULL, NULL, 0, NULL}};

static TalMethodDef longrangeiter_methods[] = {
    {"__length_hint__", (TalCFunction)longrangeiter_len, METH_NOARGS,
     "Private method returning an estimate of len(list(it))."},
    {"__reduce__", (TalCFunction)longrangeiter_reduce, METH_NOARGS, "Return state information for pickling."},
    {NULL, NULL, 0, NULL}};

/* ---- type objects ------------------------------------------------------ */

static TalMethodDef range_methods[] = {
    {"__reversed__", (TalCFunction)range_reverse, METH_NOARGS, "Return a reverse iterator."},
    {"__reduce__", (TalCFunction)range_reduce, METH_NOARGS, NULL},
    {"count", (TalCFunction)range_count, METH_O,
     "rangeobject.count(value) -> integer -- return number of occurrences of value"},
    {"index", (TalCFunction)range_index, METH_O,
     "rangeobject.index(value) -> integer -- return index of value.\nRaise ValueError if the value is not present."},
    {NULL, NULL, 0, NULL}};

// The attributes are read-only because the stored length and the hash depend on them.
static TalMemberDef range_members[] = {
    {"start", Tal_T_OBJECT_EX, offsetof(TalRangeObject, start), Tal_READONLY, NULL},
    {"stop", Tal_T_OBJECT_EX, offsetof(TalRangeObject, stop), Tal_READONLY, NULL},
    {"step", Tal_T_OBJECT_EX, offsetof(TalRangeObject, step), Tal_READONLY, NULL},
    {NULL, 0, 0, 0, NULL}};

static TalNumberMethods range_as_number = {
    .nb_bool = range_bool,
};

// The entries are positional, so the NULLs keep range_item and range_contains in their slots.
static TalSequenceMethods range_as_sequence = {
    range_length, NULL, NULL, range_item, NULL, NULL, NULL, range_contains, NULL, NULL,
};

static TalMappingMethods range_as_mapping = {range_length, range_subscript, NULL};

// Tal_TPFLAGS_SEQUENCE lets a range match sequence patterns in match statements.
TalTypeObject TalRange_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "range",
    .tp_basicsize = sizeof(TalRangeObject),
    .tp_dealloc = range_dealloc,
    .tp_repr = range_repr,
    .tp_as_number = &range_as_number,
    .tp_as_sequence = &range_as_sequence,
    .tp_as_mapping = &range_as_mapping,
    .tp_hash = range_hash,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_SEQUENCE | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_doc = "range(stop) -> range object\n"
              "range(start, stop[, step]) -> range object\n\n"
              "Return an object that produces a sequence of integers from start (inclusive)\n"
              "to stop (exclusive) by step.  range(i, j) produces i, i+1, i+2, ..., j-1.\n"
              "start defaults to 0, and stop is omitted!  range(4) produces 0, 1, 2, 3.\n"
              "These are exactly the valid indices for a list of 4 elements.\n"
              "When step is given, it specifies the increment (or decrement).",
    .tp_richcompare = range_richcompare,
    .tp_iter = range_iter,
    .tp_methods = range_methods,
    .tp_members = range_members,
    .tp_new = range_new,
    .tp_vectorcall = range_vectorcall,
};

TalTypeObject TalRangeIter_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "range_iterator",
    .tp_basicsize = sizeof(RangeIterObject),
    .tp_dealloc = rangeiter_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = rangeiter_next,
    .tp_methods = rangeiter_methods,
};

// Offers the same methods as the native iterator, so callers need not know which of the two they
// were given.
TalTypeObject TalLongRangeIter_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "longrange_iterator",
    .tp_basicsize = sizeof(LongRangeIterObject),
    .tp_dealloc = longrangeiter_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = longrangeiter_next,
    .tp_methods = longrangeiter_methods,
};

// Stops at the first type that cannot be made ready and returns -1; the types before it stay
// ready.
int _TalRange_InitTypes(void) {
    TalTypeObject *types[] = {&TalRange_Type, &TalRangeIter_Type, &TalLongRangeIter_Type};
    for (TalTypeObject *t : types) {
        if (TalType_Ready(t) < 0) {
            return -1;
        }
    }
    return 0;
}
