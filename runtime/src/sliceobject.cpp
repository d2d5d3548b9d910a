/* The slice type (start, stop and step of any objects) and the slice
   arithmetic of containers.h: unpacking to sizes, adjusting to a length,
   and the arbitrary-precision form used by slice.indices() and ranges.

   Unpacking clamps huge bounds to the size range, which gives the same
   selection for any sequence whose length fits in a size; the step is kept
   above -TAL_SSIZE_T_MAX so that negating it cannot overflow. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/containers.h"

// Builds slice objects and turns their three fields into concrete indices by two routes. For
// native sizes, TalSlice_Unpack evaluates the fields without knowing a length, then
// TalSlice_AdjustIndices fits them to one and counts the selected items; TalSlice_GetIndicesEx
// chains the two. The second route, _TalSlice_GetLongIndices, does both steps at once with integer
// objects and backs the indices() method. Comparison and hashing both go through a temporary tuple
// of the fields, so they agree with each other. The constructor stores None for a NULL argument
// and takes its own references, so no field is ever NULL.
extern "C" TalObject *TalSlice_New(TalObject *start, TalObject *stop, TalObject *step) {
    TalSliceObject *obj = TalObject_GC_New(TalSliceObject, &TalSlice_Type);
    if (obj == NULL) {
        return NULL;
    }
    obj->start = Tal_NewRef(start != NULL ? start : Tal_None);
    obj->stop = Tal_NewRef(stop != NULL ? stop : Tal_None);
    obj->step = Tal_NewRef(step != NULL ? step : Tal_None);
    // Tracking waits until all three fields are set, because the collector may traverse the object
    // from here on.
    TalObject_GC_Track(obj);
    return (TalObject *)obj;
}

extern "C" TalObject *_TalSlice_FromIndices(Tal_ssize_t istart, Tal_ssize_t istop) {
    TalObject *start = TalLong_FromSsize_t(istart);
    if (start == NULL) {
        return NULL;
    }
    TalObject *end = TalLong_FromSsize_t(istop);
    if (end == NULL) {
        Tal_DECREF(start);
        return NULL;
    }
    TalObject *slice = TalSlice_New(start, end, NULL);
    // TalSlice_New took its own references, so both ints are released whether it succeeded or
    // returned NULL.
    Tal_DECREF(start);
    Tal_DECREF(end);
    return slice;
}

// The step is evaluated first because its sign picks the defaults for start and stop. On failure
// an exception is set and some outputs may already have been written, so callers must ignore them
// all. Negative bounds stay negative here; only TalSlice_AdjustIndices gives them a meaning.
extern "C" int TalSlice_Unpack(TalObject *_r, Tal_ssize_t *start, Tal_ssize_t *stop, Tal_ssize_t *step) {
    if (_r == NULL || !TalSlice_Check(_r)) {
        TalErr_BadInternalCall();
        return -1;
    }
    TalSliceObject *r = (TalSliceObject *)_r;
    if (r->step == Tal_None) {
        *step = 1;
    } else {
        if (!_TalEval_SliceIndex(r->step, step)) {
            return -1;
        }
        if (*step == 0) {
            TalErr_SetString(TalExc_ValueError, "slice step cannot be zero");
            return -1;
        }
        if (*step < -TAL_SSIZE_T_MAX) {
            *step = -TAL_SSIZE_T_MAX;
        }
    }
    if (r->start == Tal_None) {
        *start = *step < 0 ? TAL_SSIZE_T_MAX : 0;
    } else if (!_TalEval_SliceIndex(r->start, start)) {
        return -1;
    }
    // An omitted stop with a negative step cannot be -1, which would later count from the end. The
    // minimum stays negative even after a length is added, so for length 5 it is adjusted to -1,
    // just before the first item.
    if (r->stop == Tal_None) {
        *stop = *step < 0 ? TAL_SSIZE_T_MIN : TAL_SSIZE_T_MAX;
    } else if (!_TalEval_SliceIndex(r->stop, stop)) {
        return -1;
    }
    return 0;
}

// Needs a non-zero step no lower than -TAL_SSIZE_T_MAX and a length of at least 0. For [::-1] on
// length 5, start goes from the maximum to 4 and stop from the minimum to -1, and the count is (4
// - -1 - 1) / 1 + 1 = 5. Adjusted values must not be passed in again: a stop of -1 would then be
// taken as length - 1.
extern "C" Tal_ssize_t TalSlice_AdjustIndices(Tal_ssize_t length, Tal_ssize_t *start, Tal_ssize_t *stop,
                                              Tal_ssize_t step) {
    if (*start < 0) {
        *start += length;
        if (*start < 0) {
            *start = step < 0 ? -1 : 0;
        }
    } else if (*start >= length) {
        *start = step < 0 ? length - 1 : length;
    }
    if (*stop < 0) {
        *stop += length;
        if (*stop < 0) {
            *stop = step < 0 ? -1 : 0;
        }
    } else if (*stop >= length) {
        *stop = step < 0 ? length - 1 : length;
    }
    // Subtracting 1 before dividing and adding 1 afterwards rounds up, so a partial last stride
    // still counts. Start 1, stop 6, step 2 gives (6 - 1 - 1) / 2 + 1 = 3, for indices 1, 3 and 5.
    // An empty or reversed range falls through to 0.
    if (step < 0) {
        if (*stop < *start) {
            return (*start - *stop - 1) / (-step) + 1;
        }
    } else if (*start < *stop) {
        return (*stop - *start - 1) / step + 1;
    }
    return 0;
}

// Closes the gaps in place and returns the new item count; the caller has to release the removed
// items and shrink the storage. Expects start, step and slicelength as already adjusted to size.
// With size 6, start 4, step -2 and slicelength 2, the walk becomes start 2, step 2: item 3 moves
// to slot 2, item 5 to slot 3, and 4 is returned.
extern "C" Tal_ssize_t _TalSlice_DeleteItems(void *items, Tal_ssize_t size, Tal_ssize_t itemsize,
                                             Tal_ssize_t start, Tal_ssize_t step, Tal_ssize_t slicelength) {
    if (slicelength <= 0) {
        return size;
    }
    if (step < 0) {
        /* The same items from the low end; the last index is in range. */
        start += step * (slicelength - 1);
        step = -step;
    }
    char *base = (char *)items;
    Tal_ssize_t dest = start;
    TalSliceWalk walk = TalSliceWalk_Start(start, step, slicelength);
    for (Tal_ssize_t gone; TalSliceWalk_Next(&walk, &gone);) {
        /* The kept run after a removed item ends at the next removed one. */
        Tal_ssize_t run_end = walk.left > 0 ? walk.index : size;
        Tal_ssize_t run = run_end - gone - 1;
        // memmove is required because source and destination can overlap when a run is longer than
        // the gap before it.
        memmove(base + dest * itemsize, base + (gone + 1) * itemsize, (size_t)(run * itemsize));
        dest += run;
    }
    return size - slicelength;
}

// The length is passed by value before the bounds are evaluated, so the results fit the length as
// it was at the call. On failure slicelength is left unwritten.
extern "C" int TalSlice_GetIndicesEx(TalObject *slice, Tal_ssize_t length, Tal_ssize_t *start, Tal_ssize_t *stop,
                                     Tal_ssize_t *step, Tal_ssize_t *slicelength) {
    if (TalSlice_Unpack(slice, start, stop, step) < 0) {
        return -1;
    }
    *slicelength = TalSlice_AdjustIndices(length, start, stop, *step);
    return 0;
}

/* ---- indices of any size ---------------------------------------------- */

static TalObject *evaluate_slice_index(TalObject *v) {
    if (TalIndex_Check(v)) {
        return TalNumber_Index(v);
    }
    TalErr_SetString(TalExc_TypeError, "slice indices must be integers or None or have an __index__ method");
    return NULL;
}

/* One bound: None gives the default; otherwise negative counts from the
   end and the result is clamped to [lower, upper]. */
static TalObject *slice_bound(TalObject *bound, TalObject *dflt, TalObject *length, TalObject *lower,
                              TalObject *upper) {
    if (bound == Tal_None) {
        return Tal_NewRef(dflt);
    }
    TalObject *value = evaluate_slice_index(bound);
    if (value == NULL) {
        return NULL;
    }
    // One comparison per branch is enough. A negative value plus length is at most length - 1,
    // which never exceeds upper, and a non-negative value is never below lower. With length 10 and
    // a negative step the limits are -1 and 9: -3 becomes 7, -20 becomes -10 and then -1, and 15
    // becomes 9.
    if (_TalLong_Sign(value) < 0) {
        TalObject *tmp = TalNumber_Add(value, length);
        Tal_DECREF(value);
        if (tmp == NULL) {
            return NULL;
        }
        value = tmp;
        int cmp = TalObject_RichCompareBool(value, lower, Tal_LT);
        if (cmp < 0) {
            Tal_DECREF(value);
            return NULL;
        }
        if (cmp) {
            Tal_SETREF(value, Tal_NewRef(lower));
        }
    } else {
        int cmp = TalObject_RichCompareBool(value, upper, Tal_GT);
        if (cmp < 0) {
            Tal_DECREF(value);
            return NULL;
        }
        if (cmp) {
            Tal_SETREF(value, Tal_NewRef(upper));
        }
    }
    return value;
}

// Expects length to be a non-negative integer object, which slice_indices checks beforehand. On
// success the caller owns three new references; on failure all three outputs are NULL and an
// exception is set.
int _TalSlice_GetLongIndices(TalSliceObject *self, TalObject *length, TalObject **start_ptr, TalObject **stop_ptr,
                             TalObject **step_ptr) {
    // Everything starts as NULL so that the error path can release whatever exists at that point.
    // Declaring the variables up front also keeps the gotos from jumping over an initialization,
    // which C++ forbids.
    TalObject *start = NULL, *stop = NULL, *step = NULL, *upper = NULL, *lower = NULL;
    bool step_is_negative;
    if (self->step == Tal_None) {
        step = TalLong_FromLong(1);
        if (step == NULL) {
            goto error;
        }
        step_is_negative = false;
    } else {
        step = evaluate_slice_index(self->step);
        if (step == NULL) {
            goto error;
        }
        int sign = _TalLong_Sign(step);
        if (sign == 0) {
            TalErr_SetString(TalExc_ValueError, "slice step cannot be zero");
            goto error;
        }
        step_is_negative = sign < 0;
    }
    /* Bounds: [0, length] for a positive step, [-1, length-1] otherwise. */
    if (step_is_negative) {
        lower = TalLong_FromLong(-1);
        if (lower == NULL) {
            goto error;
        }
        // Adding lower, which is -1, yields length - 1. For length 0 both limits are then -1, so
        // the selection is empty.
        upper = TalNumber_Add(length, lower);
        if (upper == NULL) {
            goto error;
        }
    } else {
        lower = TalLong_FromLong(0);
        if (lower == NULL) {
            goto error;
        }
        upper = Tal_NewRef(length);
    }
    // A negative step swaps the defaults: slice(None, None, -1) on length 5 starts at 4 and stops
    // at -1.
    start = slice_bound(self->start, step_is_negative ? upper : lower, length, lower, upper);
    if (start == NULL) {
        goto error;
    }
    stop = slice_bound(self->stop, step_is_negative ? lower : upper, length, lower, upper);
    if (stop == NULL) {
        goto error;
    }
    Tal_DECREF(lower);
    Tal_DECREF(upper);
    *start_ptr = start;
    *stop_ptr = stop;
    *step_ptr = step;
    return 0;
error:
    *start_ptr = *stop_ptr = *step_ptr = NULL;
    Tal_XDECREF(start);
    Tal_XDECREF(stop);
    Tal_XDECREF(step);
    Tal_XDECREF(upper);
    Tal_XDECREF(lower);
    return -1;
}

/* ---- the type --------------------------------------------------------- */

static void slice_dealloc(TalObject *self) {
    TalSliceObject *r = (TalSliceObject *)self;
    // Untracking comes first so that the collector cannot visit the object while its fields are
    // being released.
    TalObject_GC_UnTrack(r);
    Tal_DECREF(r->step);
    Tal_DECREF(r->start);
    Tal_DECREF(r->stop);
    TalObject_GC_Del(r);
}

static int slice_traverse(TalObject *self, visitproc visit, void *arg) {
    TalSliceObject *v = (TalSliceObject *)self;
    Tal_VISIT(v->start);
    Tal_VISIT(v->stop);
    Tal_VISIT(v->step);
    return 0;
}

// All three fields are printed, so slice(5) shows as slice(None, 5, None).
static TalObject *slice_repr(TalObject *self) {
    TalSliceObject *r = (TalSliceObject *)self;
    return TalUnicode_FromFormat("slice(%R, %R, %R)", r->start, r->stop, r->step);
}

static TalObject *slice_as_tuple(TalSliceObject *s) { return TalTuple_Pack(3, s->start, s->stop, s->step); }

static TalObject *slice_richcompare(TalObject *v, TalObject *w, int op) {
    if (!TalSlice_Check(v) || !TalSlice_Check(w)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    // The same object answers these four operators without comparing its fields; < and > still go
    // through the tuples.
    if (v == w && (op == Tal_EQ || op == Tal_NE || op == Tal_LE || op == Tal_GE)) {
        return Tal_NewRef(op == Tal_NE ? Tal_False : Tal_True);
    }
    TalObject *t1 = slice_as_tuple((TalSliceObject *)v);
    if (t1 == NULL) {
        return NULL;
    }
    TalObject *t2 = slice_as_tuple((TalSliceObject *)w);
    if (t2 == NULL) {
        Tal_DECREF(t1);
        return NULL;
    }
    TalObject *res = TalObject_RichCompare(t1, t2, op);
    Tal_DECREF(t1);
    Tal_DECREF(t2);
    return res;
}

// A field that cannot be hashed makes the slice unhashable too: the -1 and its exception are
// passed on.
static Tal_hash_t slice_hash(TalObject *self) {
    TalObject *t = slice_as_tuple((TalSliceObject *)self);
    if (t == NULL) {
        return -1;
    }
    Tal_hash_t h = TalObject_Hash(t);
    Tal_DECREF(t);
    return h;
}

// The type argument is ignored, so the result is always a plain slice.
static TalObject *slice_new(TalTypeObject *Tal_UNUSED(type), TalObject *args, TalObject *kw) {
    if (!_TalArg_NoKeywords("slice", kw)) {
        return NULL;
    }
    TalObject *start = NULL, *stop = NULL, *step = NULL;
    if (!TalArg_UnpackTuple(args, "slice", 1, 3, &start, &stop, &step)) {
        return NULL;
    }
    /* slice(x) means slice(None, x, None). */
    if (stop == NULL) {
        // Only a missing argument is NULL here. slice(5) becomes (None, 5, None), while slice(1,
        // None) passes None explicitly and keeps 1 as its start.
        stop = start;
        start = NULL;
    }
    return TalSlice_New(start, stop, step);
}

static TalObject *slice_indices(TalObject *self, TalObject *len) {
    TalObject *length = TalNumber_Index(len);
    if (length == NULL) {
        return NULL;
    }
    if (_TalLong_Sign(length) < 0) {
        TalErr_SetString(TalExc_ValueError, "length should not be negative");
        Tal_DECREF(length);
        return NULL;
    }
    TalObject *start, *stop, *step;
    int error = _TalSlice_GetLongIndices((TalSliceObject *)self, length, &start, &stop, &step);
    Tal_DECREF(length);
    if (error < 0) {
        return NULL;
    }
    // N hands the three references over to the tuple, so they are not released here.
    return Tal_BuildValue("(NNN)", start, stop, step);
}

// Passing all three fields to the type keeps slice_new out of its one-argument form, so a None
// stop survives the round trip.
static TalObject *slice_reduce(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    TalSliceObject *r = (TalSliceObject *)self;
    return Tal_BuildValue("O(OOO)", (TalObject *)Tal_TYPE(self), r->start, r->stop, r->step);
}

static TalMethodDef slice_methods[] = {
    {"indices", (TalCFunction)slice_indices, METH_O,
     "S.indices(len) -> (start, stop, stride)\n\n"
     "Assuming a sequence of length len, calculate the start and stop\n"
     "indices, and the stride length of the extended slice described by\n"
     "S. Out of bounds indices are clipped in a manner consistent with the\n"
     "handling of normal slices."},
    {"__reduce__", (TalCFunction)slice_reduce, METH_NOARGS, "Return state information for pickling."},
    {NULL, NULL, 0, NULL}};

// Read-only access keeps the fields non-NULL, which slice_dealloc relies on, and keeps the hash
// from changing through reassignment.
static TalMemberDef slice_members[] = {
    {"start", _Tal_T_OBJECT, offsetof(TalSliceObject, start), Tal_READONLY, NULL},
    {"stop", _Tal_T_OBJECT, offsetof(TalSliceObject, stop), Tal_READONLY, NULL},
    {"step", _Tal_T_OBJECT, offsetof(TalSliceObject, step), Tal_READONLY, NULL},
    {NULL, 0, 0, 0, NULL}};

TalTypeObject TalSlice_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "slice",
    .tp_basicsize = sizeof(TalSliceObject),
    .tp_dealloc = slice_dealloc,
    .tp_repr = slice_repr,
    .tp_hash = slice_hash,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_doc = "slice(stop)\nslice(start, stop[, step])\n\n"
              "Create a slice object.  This is used for extended slicing (e.g. a[0:10:2]).",
    .tp_traverse = slice_traverse,
    .tp_richcompare = slice_richcompare,
    .tp_methods = slice_methods,
    .tp_members = slice_members,
    .tp_new = slice_new,
};

int _TalSlice_InitTypes(void) { return TalType_Ready(&TalSlice_Type); }
