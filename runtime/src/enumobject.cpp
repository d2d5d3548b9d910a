/* The builtin iterator types enumerate, reversed, zip, map and filter.
   Each wraps one or more iterators; all can be pickled through __reduce__
   (which rebuilds them from their current iterators), and reversed and
   enumerate can also report how far they got. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/containers.h"

/* The next item of an iterator: NULL at the end (StopIteration cleared)
   or on error (exception set). */
static TalObject *enum_iternext(TalObject *it) {
    // The slot is called directly, so a plain end may come back as NULL with StopIteration set or
    // as NULL with no exception at all.
    TalObject *item = Tal_TYPE(it)->tp_iternext(it);
    // TalErr_Occurred is asked first because a plain end can leave nothing to match. After this
    // step a pending exception is a real failure, and zip_check_lengths depends on that to tell an
    // error from an end.
    if (item == NULL && TalErr_Occurred() && TalErr_ExceptionMatches(TalExc_StopIteration)) {
        TalErr_Clear();
    }
    return item;
}

/* ---- enumerate --------------------------------------------------------- */

typedef struct {
    // The count has two forms. While en_index is below TAL_SSIZE_T_MAX it is the count itself.
    // Once it equals TAL_SSIZE_T_MAX the count is en_longindex, or TAL_SSIZE_T_MAX itself as long
    // as en_longindex is still NULL.
    TalObject_HEAD
    Tal_ssize_t en_index;    /* TAL_SSIZE_T_MAX: the count is en_longindex */
    TalObject *en_sit;       /* the wrapped iterator */
    TalObject *en_longindex; /* the count once it no longer fits a size */
} EnumObject;

// Chooses the form of the count first and asks the iterable for its iterator last, so a bad start
// is reported before the iterable is touched. A NULL start means counting from 0.
static TalObject *enum_new_impl(TalTypeObject *type, TalObject *iterable, TalObject *start) {
    EnumObject *en = (EnumObject *)type->tp_alloc(type, 0);
    if (en == NULL) {
        return NULL;
    }
    en->en_index = 0;
    en->en_longindex = NULL;
    if (start != NULL) {
        // From here start is an owned reference instead of the caller's borrowed one. Each path
        // below must either release it or hand it to en_longindex.
        start = TalNumber_Index(start);
        if (start == NULL) {
            // Releasing the half-built object runs enum_dealloc, which reads en_sit although
            // nothing was stored there yet. These paths therefore rely on tp_alloc returning
            // zeroed fields.
            Tal_DECREF(en);
            return NULL;
        }
        int overflow = 0;
        long long value = TalLong_AsLongLongAndOverflow(start, &overflow);
        // An out-of-range start also yields -1, but with overflow set and no exception, so the
        // pending exception is what marks a failure.
        if (value == -1 && TalErr_Occurred()) {
            Tal_DECREF(start);
            Tal_DECREF(en);
            return NULL;
        }
        // Negative starts use the object form too: start=5 gives en_index 5, while start=-3 gives
        // en_index TAL_SSIZE_T_MAX and en_longindex -3. TAL_SSIZE_T_MAX itself must go this way,
        // since in en_index that value is the marker. The reference to start moves into the object
        // here.
        if (overflow || value < 0 || value >= TAL_SSIZE_T_MAX) {
            en->en_index = TAL_SSIZE_T_MAX;
            en->en_longindex = start;
        } else {
            en->en_index = (Tal_ssize_t)value;
            Tal_DECREF(start);
        }
    }
    en->en_sit = TalObject_GetIter(iterable);
    if (en->en_sit == NULL) {
        Tal_DECREF(en);
        return NULL;
    }
    return (TalObject *)en;
}

static TalObject *enum_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    static const char *const keywords[] = {"iterable", "start", NULL};
    static _TalArg_Parser parser = {NULL, keywords, "enumerate", NULL, 0, 0, 0, NULL, NULL, 0};
    TalObject *argsbuf[2] = {NULL, NULL};
    Tal_ssize_t nargs = Tal_SIZE(args);
    TalObject *const *fast =
        _TalArg_UnpackKeywords(_TalTuple_ITEMS(args), nargs, kwds, NULL, &parser, 1, 2, 0, 0, argsbuf);
    if (fast == NULL) {
        return NULL;
    }
    Tal_ssize_t nkw = kwds ? TalDict_GET_SIZE(kwds) : 0;
    // start may come by position or by keyword, so both kinds are counted, and the second slot is
    // read only when two arguments were given.
    TalObject *start = (nargs + nkw > 1) ? fast[1] : NULL;
    return enum_new_impl(type, fast[0], start);
}

static void enum_dealloc(TalObject *self) {
    EnumObject *en = (EnumObject *)self;
    // Untracking comes first: the releases below can run arbitrary code and start a collection,
    // which must not traverse an object that is being torn down.
    TalObject_GC_UnTrack(en);
    Tal_XDECREF(en->en_sit);
    Tal_XDECREF(en->en_longindex);
    Tal_TYPE(en)->tp_free(self);
}

static int enum_traverse(TalObject *self, visitproc visit, void *arg) {
    EnumObject *en = (EnumObject *)self;
    // Both owned references are visited so that the collector can find a cycle, for example an
    // iterator that refers back to this object.
    Tal_VISIT(en->en_sit);
    Tal_VISIT(en->en_longindex);
    return 0;
}

/* The current count as an int, then advance it. */
static TalObject *enum_take_index(EnumObject *en) {
    // The fast form steps a plain integer. At TAL_SSIZE_T_MAX - 1 that value is returned and
    // en_index becomes the marker; the next call then creates en_longindex as TAL_SSIZE_T_MAX, so
    // no number is skipped or repeated.
    if (en->en_index != TAL_SSIZE_T_MAX) {
        return TalLong_FromSsize_t(en->en_index++);
    }
    if (en->en_longindex == NULL) {
        en->en_longindex = TalLong_FromSsize_t(TAL_SSIZE_T_MAX);
        if (en->en_longindex == NULL) {
            return NULL;
        }
    }
    TalObject *one = TalLong_FromLong(1);
    if (one == NULL) {
        return NULL;
    }
    // The successor is computed before the object changes, so a failure here leaves the count
    // where it was.
    TalObject *stepped_up = TalNumber_Add(en->en_longindex, one);
    Tal_DECREF(one);
    if (stepped_up == NULL) {
        return NULL;
    }
    // The old count's reference passes to the caller and the successor takes its place, so neither
    // needs an extra reference.
    TalObject *index = en->en_longindex;
    en->en_longindex = stepped_up;
    return index;
}

static TalObject *enum_next(TalObject *self) {
    EnumObject *en = (EnumObject *)self;
    // The item is fetched before the count moves, so reaching the end does not use up a number. A
    // StopIteration set by the wrapped iterator is passed on as it is.
    TalObject *next_item = Tal_TYPE(en->en_sit)->tp_iternext(en->en_sit);
    if (next_item == NULL) {
        return NULL;
    }
    TalObject *next_index = enum_take_index(en);
    if (next_index == NULL) {
        Tal_DECREF(next_item);
        return NULL;
    }
    TalObject *items[2] = {next_index, next_item};
    // The tuple takes over both references, which is why neither is released here.
    return _TalTuple_FromArrayTake(items, 2);
}

static TalObject *enum_reduce(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    EnumObject *en = (EnumObject *)self;
    // The count travels as the second constructor argument, so no __setstate__ is needed. If
    // en_index has just reached the marker and en_longindex is still NULL, the count is
    // TAL_SSIZE_T_MAX and the plain form below is still right.
    if (en->en_longindex != NULL) {
        return Tal_BuildValue("O(OO)", (TalObject *)Tal_TYPE(en), en->en_sit, en->en_longindex);
    }
    return Tal_BuildValue("O(On)", (TalObject *)Tal_TYPE(en), en->en_sit, en->en_index);
}

static TalMethodDef enum_methods[] = {
    {"__reduce__", (TalCFunction)enum_reduce, METH_NOARGS, "Return state information for pickling."},
    {"__class_getitem__", (TalCFunction)_TalCont_ClassGetItem, METH_O | METH_CLASS,
     "Return the class itself: generic parameters are not recorded."},
    {NULL, NULL, 0, NULL}};

TalTypeObject TalEnum_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "enumerate",
    .tp_basicsize = sizeof(EnumObject),
    .tp_dealloc = enum_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_doc = "enumerate(iterable, start=0)\n--\n\n"
              "Return an enumerate object.\n\n"
              "  iterable\n    an object supporting iteration\n\n"
              "The enumerate object yields pairs containing a count (from start, which\n"
              "defaults to zero) and a value yielded by the iterable argument.",
    .tp_traverse = enum_traverse,
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = enum_next,
    .tp_methods = enum_methods,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = enum_new,
    .tp_free = TalObject_GC_Del,
};

/* ---- reversed ---------------------------------------------------------- */

typedef struct {
    // Once seq is NULL, index is -1. The reverse does not hold: after item 0 was returned, or for
    // an empty sequence, index is -1 while seq is kept until the next call.
    TalObject_HEAD
    Tal_ssize_t index; /* next index to fetch; -1 when done */
    TalObject *seq;    /* NULL when exhausted */
} ReversedObject;

static TalObject *reversed_new_impl(TalTypeObject *type, TalObject *seq) {
    // There are three outcomes. A __reversed__ of None refuses the object, a callable one supplies
    // the result, which need not be a ReversedObject, and a missing one falls through to indexing
    // by position.
    TalObject *reversed_meth = _TalObject_LookupSpecial(seq, _TalCont_Names.dunder_reversed);
    if (reversed_meth == Tal_None) {
        Tal_DECREF(reversed_meth);
        TalErr_Format(TalExc_TypeError, "'%.200s' object is not reversible", Tal_TYPE(seq)->tp_name);
        return NULL;
    }
    if (reversed_meth != NULL) {
        TalObject *res = TalObject_CallNoArgs(reversed_meth);
        Tal_DECREF(reversed_meth);
        return res;
    }
    // NULL from the lookup stands for both a missing method and a failed lookup; only the pending
    // exception tells them apart.
    if (TalErr_Occurred()) {
        return NULL;
    }
    if (!TalSequence_Check(seq)) {
        TalErr_Format(TalExc_TypeError, "'%.200s' object is not reversible", Tal_TYPE(seq)->tp_name);
        return NULL;
    }
    Tal_ssize_t n = TalSequence_Size(seq);
    if (n == -1) {
        return NULL;
    }
    ReversedObject *ro = (ReversedObject *)type->tp_alloc(type, 0);
    if (ro == NULL) {
        return NULL;
    }
    // A length of 3 starts at index 2. An empty sequence starts at -1, so the first reversed_next
    // ends at once. The length is not tracked afterwards; reversed_next copes with a sequence that
    // shrinks.
    ro->index = n - 1;
    ro->seq = Tal_NewRef(seq);
    return (TalObject *)ro;
}

static TalObject *reversed_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    // A subclass with its own tp_init may accept keywords of its own, so they are refused only
    // when the initialiser is the builtin one. map_new and filter_new use the same test.
    if ((type == &TalReversed_Type || type->tp_init == TalReversed_Type.tp_init) &&
        !_TalArg_NoKeywords("reversed", kwds)) {
        return NULL;
    }
    TalObject *seq;
    if (!TalArg_UnpackTuple(args, "reversed", 1, 1, &seq)) {
        return NULL;
    }
    return reversed_new_impl(type, seq);
}

// Entry point for calls that pass their arguments as an array. It makes the same checks as
// reversed_new without needing an argument tuple, and shares reversed_new_impl.
static TalObject *reversed_vectorcall(TalObject *type, TalObject *const *args, size_t nargsf, TalObject *kwnames) {
    if (!_TalArg_NoKwnames("reversed", kwnames)) {
        return NULL;
    }
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    if (!_TalArg_CheckPositional("reversed", nargs, 1, 1)) {
        return NULL;
    }
    return reversed_new_impl((TalTypeObject *)type, args[0]);
}

static void reversed_dealloc(TalObject *self) {
    ReversedObject *ro = (ReversedObject *)self;
    TalObject_GC_UnTrack(ro);
    Tal_XDECREF(ro->seq);
    Tal_TYPE(ro)->tp_free(self);
}

static int reversed_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(((ReversedObject *)self)->seq);
    return 0;
}

static TalObject *reversed_next(TalObject *self) {
    ReversedObject *ro = (ReversedObject *)self;
    Tal_ssize_t index = ro->index;
    if (index >= 0) {
        TalObject *item = TalSequence_GetItem(ro->seq, index);
        if (item != NULL) {
            // The index steps down only after a successful fetch.
            ro->index--;
            return item;
        }
        // An IndexError, such as from a sequence that shrank, counts as the end. Other exceptions
        // stay pending and reach the caller with the NULL, but the iterator is finished in both
        // cases.
        if (TalErr_ExceptionMatches(TalExc_IndexError) || TalErr_ExceptionMatches(TalExc_StopIteration)) {
            TalErr_Clear();
        }
    }
    ro->index = -1;
    // Dropping the sequence frees it early. With index at -1, later calls go straight to this end
    // without a fetch.
    Tal_CLEAR(ro->seq);
    return NULL;
}

static TalObject *reversed_len(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    ReversedObject *ro = (ReversedObject *)self;
    if (ro->seq == NULL) {
        return TalLong_FromLong(0);
    }
    Tal_ssize_t seqsize = TalSequence_Size(ro->seq);
    if (seqsize == -1) {
        return NULL;
    }
    // An index of 4 means 5 items are left. If the sequence has shrunk to 3, the answer is 0 and
    // not 3, because the next fetch is at 4, beyond its end.
    Tal_ssize_t position = ro->index + 1;
    return TalLong_FromSsize_t(seqsize < position ? 0 : position);
}

static TalObject *reversed_reduce(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    ReversedObject *ro = (ReversedObject *)self;
    if (ro->seq != NULL) {
        // The index is the state, the third element, which reversed_setstate applies after the
        // object was rebuilt from seq alone.
        return Tal_BuildValue("O(O)n", (TalObject *)Tal_TYPE(ro), ro->seq, ro->index);
    }
    // An exhausted iterator no longer has its sequence, so it is rebuilt over an empty tuple,
    // which is already at its end and needs no state.
    return Tal_BuildValue("O(())", (TalObject *)Tal_TYPE(ro));
}

static TalObject *reversed_setstate(TalObject *self, TalObject *state) {
    ReversedObject *ro = (ReversedObject *)self;
    Tal_ssize_t index = TalLong_AsSsize_t(state);
    if (index == -1 && TalErr_Occurred()) {
        return NULL;
    }
    // An exhausted object ignores the state but still succeeds.
    if (ro->seq != NULL) {
        Tal_ssize_t n = TalSequence_Size(ro->seq);
        if (n < 0) {
            return NULL;
        }
        // The state is clamped and not refused: for a length of 3, -7 becomes -1 (done) and 9
        // becomes 2. The length is read now, since the sequence may differ from the one that was
        // saved.
        if (index < -1) {
            index = -1;
        } else if (index > n - 1) {
            index = n - 1;
        }
        ro->index = index;
    }
    Tal_RETURN_NONE;
}

static TalMethodDef reversed_methods[] = {
    {"__length_hint__", (TalCFunction)reversed_len, METH_NOARGS,
     "Private method returning an estimate of len(list(it))."},
    {"__reduce__", (TalCFunction)reversed_reduce, METH_NOARGS, "Return state information for pickling."},
    {"__setstate__", (TalCFunction)reversed_setstate, METH_O, "Set state information for unpickling."},
    {NULL, NULL, 0, NULL}};

TalTypeObject TalReversed_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "reversed",
    .tp_basicsize = sizeof(ReversedObject),
    .tp_dealloc = reversed_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_doc = "reversed(sequence, /)\n--\n\nReturn a reverse iterator over the values of the given sequence.",
    .tp_traverse = reversed_traverse,
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = reversed_next,
    .tp_methods = reversed_methods,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = reversed_new,
    .tp_free = TalObject_GC_Del,
    .tp_vectorcall = reversed_vectorcall,
};

/* ---- zip --------------------------------------------------------------- */

typedef struct {
    // tuplesize repeats the size of ittuple, so the two must stay in step. strict is nonzero when
    // unequal lengths are to be an error.
    TalObject_HEAD
    Tal_ssize_t tuplesize;
    TalObject *ittuple; /* tuple of iterators */
    int strict;
} ZipObject;

/* Iterators of every item of args[0:n] as a tuple. */
static TalObject *iterators_of(TalObject *const *args, Tal_ssize_t n) {
    // The tuple takes over each iterator as it is stored. If a later argument is not iterable,
    // releasing the tuple also releases the iterators gathered so far.
    TalObject *ittuple = TalTuple_New(n);
    if (ittuple == NULL) {
        return NULL;
    }
    for (Tal_ssize_t i = 0; i < n; i++) {
        TalObject *it = TalObject_GetIter(args[i]);
        if (it == NULL) {
            Tal_DECREF(ittuple);
            return NULL;
        }
        TalTuple_SET_ITEM(ittuple, i, it);
    }
    return ittuple;
}

static TalObject *zip_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    int strict = 0;
    // The positional arguments are all iterables, so the parser gets an empty tuple in their place
    // and sees just the keywords. The $ makes strict keyword-only and p reads it by its truth.
    if (kwds != NULL && TalDict_GET_SIZE(kwds) > 0) {
        static char *const kwlist[] = {(char *)"strict", NULL};
        TalObject *empty = _TalTuple_EMPTY;
        if (!TalArg_ParseTupleAndKeywords(empty, kwds, "|$p:zip", kwlist, &strict)) {
            return NULL;
        }
    }
    TalObject *ittuple = iterators_of(_TalTuple_ITEMS(args), Tal_SIZE(args));
    if (ittuple == NULL) {
        return NULL;
    }
    ZipObject *lz = (ZipObject *)type->tp_alloc(type, 0);
    if (lz == NULL) {
        Tal_DECREF(ittuple);
        return NULL;
    }
    lz->ittuple = ittuple;
    lz->tuplesize = Tal_SIZE(ittuple);
    lz->strict = strict;
    return (TalObject *)lz;
}

static void zip_dealloc(TalObject *self) {
    ZipObject *lz = (ZipObject *)self;
    TalObject_GC_UnTrack(lz);
    Tal_XDECREF(lz->ittuple);
    Tal_TYPE(lz)->tp_free(self);
}

static int zip_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(((ZipObject *)self)->ittuple);
    return 0;
}

/* With strict, an iterator that ends before the others, or after the
   first ended, is an error naming both arguments. */
static TalObject *zip_check_lengths(ZipObject *lz, Tal_ssize_t i) {
    // A failure inside an iterator outranks any complaint about lengths.
    if (TalErr_Occurred()) {
        return NULL;
    }
    // Here i is the zero-based place of the iterator that ended; those before it did give an item
    // this round. So i = 1 reads "argument 2 is shorter than argument 1" and i = 2 reads "argument
    // 3 is shorter than arguments 1-2".
    if (i > 0) {
        TalErr_Format(TalExc_ValueError, "zip() argument %zd is shorter than argument%s%zd", i + 1,
                      i == 1 ? " " : "s 1-", i);
        return NULL;
    }
    // The first iterator ended, so the others must end in this round too. Each is asked once; an
    // item from the one at i = 2 gives "argument 3 is longer than arguments 1-2".
    for (i = 1; i < lz->tuplesize; i++) {
        TalObject *item = enum_iternext(TalTuple_GET_ITEM(lz->ittuple, i));
        if (item != NULL) {
            Tal_DECREF(item);
            TalErr_Format(TalExc_ValueError, "zip() argument %zd is longer than argument%s%zd", i + 1,
                          i == 1 ? " " : "s 1-", i);
            return NULL;
        }
        if (TalErr_Occurred()) {
            return NULL;
        }
    }
    // They all ended together: NULL without an exception is the normal end.
    return NULL;
}

static TalObject *zip_next(TalObject *self) {
    ZipObject *lz = (ZipObject *)self;
    Tal_ssize_t n = lz->tuplesize;
    // Without this test a zip of nothing would yield empty tuples for ever.
    if (n == 0) {
        return NULL;
    }
    TalObject *result = TalTuple_New(n);
    if (result == NULL) {
        return NULL;
    }
    for (Tal_ssize_t i = 0; i < n; i++) {
        // Strict mode needs StopIteration cleared so that zip_check_lengths can run. Otherwise the
        // slot's result and its exception go to the caller unchanged.
        TalObject *item =
            lz->strict
                ? enum_iternext(TalTuple_GET_ITEM(lz->ittuple, i))
                : Tal_TYPE(TalTuple_GET_ITEM(lz->ittuple, i))->tp_iternext(TalTuple_GET_ITEM(lz->ittuple, i));
        if (item == NULL) {
            // This also drops the items already taken in this round. With iterators of 3 and 2
            // items, the third item of the first one is consumed and lost.
            Tal_DECREF(result);
            return lz->strict ? zip_check_lengths(lz, i) : NULL;
        }
        TalTuple_SET_ITEM(result, i, item);
    }
    return result;
}

static TalObject *zip_reduce(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    ZipObject *lz = (ZipObject *)self;
    // True is the state that zip_setstate receives. A plain zip needs none, because zip_new starts
    // with strict at 0.
    if (lz->strict) {
        return TalTuple_Pack(3, (TalObject *)Tal_TYPE(lz), lz->ittuple, Tal_True);
    }
    return TalTuple_Pack(2, (TalObject *)Tal_TYPE(lz), lz->ittuple);
}

static TalObject *zip_setstate(TalObject *self, TalObject *state) {
    int strict = TalObject_IsTrue(state);
    // An error while testing the truth of state leaves the old setting in place.
    if (strict < 0) {
        return NULL;
    }
    ((ZipObject *)self)->strict = strict;
    Tal_RETURN_NONE;
}

static TalMethodDef zip_methods[] = {
    {"__reduce__", (TalCFunction)zip_reduce, METH_NOARGS, "Return state information for pickling."},
    {"__setstate__", (TalCFunction)zip_setstate, METH_O, "Set state information for unpickling."},
    {NULL, NULL, 0, NULL}};

TalTypeObject TalZip_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "zip",
    .tp_basicsize = sizeof(ZipObject),
    .tp_dealloc = zip_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_doc = "zip(*iterables, strict=False)\n--\n\n"
              "The zip object yields n-length tuples, where n is the number of iterables\n"
              "passed as positional arguments to zip().  The i-th element in every tuple\n"
              "comes from the i-th iterable argument to zip().  This continues until the\n"
              "shortest argument is exhausted.\n\n"
              "If strict is true and one of the arguments is exhausted before the others,\n"
              "raise a ValueError.",
    .tp_traverse = zip_traverse,
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = zip_next,
    .tp_methods = zip_methods,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = zip_new,
    .tp_free = TalObject_GC_Del,
};

/* ---- map --------------------------------------------------------------- */

typedef struct {
    // func is called with one item from each iterator, in their order. iters has at least one
    // entry, because map_new refuses fewer than two arguments.
    TalObject_HEAD
    TalObject *iters; /* tuple of iterators */
    TalObject *func;
} MapObject;

static TalObject *map_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    if ((type == &TalMap_Type || type->tp_init == TalMap_Type.tp_init) && !_TalArg_NoKeywords("map", kwds)) {
        return NULL;
    }
    Tal_ssize_t numargs = Tal_SIZE(args);
    if (numargs < 2) {
        TalErr_SetString(TalExc_TypeError, "map() must have at least two arguments.");
        return NULL;
    }
    // Argument 0 is the function, so the iterators are made from argument 1 on.
    TalObject *iters = iterators_of(_TalTuple_ITEMS(args) + 1, numargs - 1);
    if (iters == NULL) {
        return NULL;
    }
    MapObject *lz = (MapObject *)type->tp_alloc(type, 0);
    if (lz == NULL) {
        Tal_DECREF(iters);
        return NULL;
    }
    lz->iters = iters;
    lz->func = Tal_NewRef(TalTuple_GET_ITEM(args, 0));
    return (TalObject *)lz;
}

static void map_dealloc(TalObject *self) {
    MapObject *lz = (MapObject *)self;
    TalObject_GC_UnTrack(lz);
    Tal_XDECREF(lz->iters);
    Tal_XDECREF(lz->func);
    Tal_TYPE(lz)->tp_free(self);
}

static int map_traverse(TalObject *self, visitproc visit, void *arg) {
    MapObject *lz = (MapObject *)self;
    Tal_VISIT(lz->iters);
    Tal_VISIT(lz->func);
    return 0;
}

static TalObject *map_next(TalObject *self) {
    MapObject *lz = (MapObject *)self;
    // Up to six arguments fit on the C stack; a seventh iterator makes each call allocate an
    // array, which is freed at exit.
    TalObject *small_stack[6];
    Tal_ssize_t niters = Tal_SIZE(lz->iters);
    TalObject **stack = small_stack;
    if (niters > (Tal_ssize_t)Tal_ARRAY_LENGTH(small_stack)) {
        stack = TalMem_New(TalObject *, niters);
        if (stack == NULL) {
            return TalErr_NoMemory();
        }
    }
    TalObject *result = NULL;
    Tal_ssize_t nargs = 0;
    // nargs counts the filled slots, so the cleanup releases exactly those. If the second of three
    // iterators ends, nargs is 1: the first item is released and func is not called.
    for (Tal_ssize_t i = 0; i < niters; i++) {
        TalObject *it = TalTuple_GET_ITEM(lz->iters, i);
        TalObject *val = Tal_TYPE(it)->tp_iternext(it);
        if (val == NULL) {
            goto exit;
        }
        stack[i] = val;
        nargs++;
    }
    result = TalObject_Vectorcall(lz->func, stack, (size_t)nargs, NULL);
exit:
    // The call only borrows its arguments, so they are released here after success and failure
    // alike.
    for (Tal_ssize_t i = 0; i < nargs; i++) {
        Tal_DECREF(stack[i]);
    }
    if (stack != small_stack) {
        TalMem_Free(stack);
    }
    return result;
}

static TalObject *map_reduce(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    MapObject *lz = (MapObject *)self;
    Tal_ssize_t numargs = Tal_SIZE(lz->iters);
    TalObject *args = TalTuple_New(numargs + 1);
    if (args == NULL) {
        return NULL;
    }
    // The layout repeats the arguments of map_new, function first. New references are needed
    // because storing into the tuple takes them over.
    TalTuple_SET_ITEM(args, 0, Tal_NewRef(lz->func));
    for (Tal_ssize_t i = 0; i < numargs; i++) {
        TalTuple_SET_ITEM(args, i + 1, Tal_NewRef(TalTuple_GET_ITEM(lz->iters, i)));
    }
    // N hands the reference to args over to the result, while O adds one for the type.
    return Tal_BuildValue("ON", (TalObject *)Tal_TYPE(lz), args);
}

static TalMethodDef map_methods[] = {
    {"__reduce__", (TalCFunction)map_reduce, METH_NOARGS, "Return state information for pickling."},
    {NULL, NULL, 0, NULL}};

TalTypeObject TalMap_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "map",
    .tp_basicsize = sizeof(MapObject),
    .tp_dealloc = map_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_doc = "map(function, iterable, /, *iterables)\n--\n\n"
              "Make an iterator that computes the function using arguments from\n"
              "each of the iterables.  Stops when the shortest iterable is exhausted.",
    .tp_traverse = map_traverse,
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = map_next,
    .tp_methods = map_methods,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = map_new,
    .tp_free = TalObject_GC_Del,
};

/* ---- filter ------------------------------------------------------------ */

typedef struct {
    // Both fields are owned references, set by filter_new and not replaced afterwards.
    TalObject_HEAD
    TalObject *func; /* None: keep the true items */
    TalObject *it;
} FilterObject;

static TalObject *filter_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    if ((type == &TalFilter_Type || type->tp_init == TalFilter_Type.tp_init) &&
        !_TalArg_NoKeywords("filter", kwds)) {
        return NULL;
    }
    TalObject *func, *seq;
    if (!TalArg_UnpackTuple(args, "filter", 2, 2, &func, &seq)) {
        return NULL;
    }
    TalObject *it = TalObject_GetIter(seq);
    if (it == NULL) {
        return NULL;
    }
    FilterObject *lz = (FilterObject *)type->tp_alloc(type, 0);
    if (lz == NULL) {
        Tal_DECREF(it);
        return NULL;
    }
    lz->func = Tal_NewRef(func);
    lz->it = it;
    return (TalObject *)lz;
}

static void filter_dealloc(TalObject *self) {
    FilterObject *lz = (FilterObject *)self;
    TalObject_GC_UnTrack(lz);
    Tal_XDECREF(lz->func);
    Tal_XDECREF(lz->it);
    Tal_TYPE(lz)->tp_free(self);
}

static int filter_traverse(TalObject *self, visitproc visit, void *arg) {
    FilterObject *lz = (FilterObject *)self;
    Tal_VISIT(lz->it);
    Tal_VISIT(lz->func);
    return 0;
}

static TalObject *filter_next(TalObject *self) {
    FilterObject *lz = (FilterObject *)self;
    TalObject *it = lz->it;
    iternextfunc iternext = Tal_TYPE(it)->tp_iternext;
    // Calling bool on an item and testing its truth give the same answer, so both cases skip the
    // call.
    bool checktrue = lz->func == Tal_None || lz->func == (TalObject *)&TalBool_Type;
    // One call may consume many items, since it runs until an item passes, the iterator ends or an
    // error occurs.
    for (;;) {
        TalObject *item = iternext(it);
        if (item == NULL) {
            return NULL;
        }
        int ok;
        if (checktrue) {
            ok = TalObject_IsTrue(item);
        } else {
            TalObject *good = TalObject_CallOneArg(lz->func, item);
            if (good == NULL) {
                Tal_DECREF(item);
                return NULL;
            }
            // The verdict is tested before its reference is dropped.
            ok = TalObject_IsTrue(good);
            Tal_DECREF(good);
        }
        // A positive result passes the item's reference to the caller. Zero drops the item and
        // goes on, and a negative one drops it and leaves the exception of the truth test pending.
        if (ok > 0) {
            return item;
        }
        Tal_DECREF(item);
        if (ok < 0) {
            return NULL;
        }
    }
}

static TalObject *filter_reduce(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    FilterObject *lz = (FilterObject *)self;
    // The order, function then iterator, matches what filter_new unpacks.
    return Tal_BuildValue("O(OO)", (TalObject *)Tal_TYPE(lz), lz->func, lz->it);
}

static TalMethodDef filter_methods[] = {
    {"__reduce__", (TalCFunction)filter_reduce, METH_NOARGS, "Return state information for pickling."},
    {NULL, NULL, 0, NULL}};

TalTypeObject TalFilter_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "filter",
    .tp_basicsize = sizeof(FilterObject),
    .tp_dealloc = filter_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_doc = "filter(function, iterable, /)\n--\n\n"
              "Return an iterator yielding those items of iterable for which function(item)\n"
              "is true. If function is None, return the items that are true.",
    .tp_traverse = filter_traverse,
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = filter_next,
    .tp_methods = filter_methods,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = filter_new,
    .tp_free = TalObject_GC_Del,
};

int _TalEnum_InitTypes(void) {
    // Stops at the first type that fails, leaving those after it unprepared.
    TalTypeObject *types[] = {&TalEnum_Type, &TalReversed_Type, &TalZip_Type, &TalMap_Type, &TalFilter_Type};
    for (TalTypeObject *t : types) {
        if (TalType_Ready(t) < 0) {
            return -1;
        }
    }
    return 0;
}
