/* tee() of the native itertools module. The values read from the source
   iterator are kept in a chain of fixed-size blocks (_tee_dataobject); each
   _tee iterator holds a block and an index into it, so a block is released
   as soon as the slowest of its iterators has moved past it. Built into
   libtalvo3.14 from runtime/src/stdlib. */
#include "stdlib/itertools_impl.h"

// Lets several iterators advance independently over one source while each value is read from it
// once. itertools_tee wraps the source in a first _tee, unless it can copy itself, and calls
// __copy__ for the others. Copies start at the same block and index and then move separately.
// tee_next asks its block for a value: the iterator that is ahead makes the block read the source,
// and those behind get the stored value. After 57 values an iterator follows nextlink, which the
// first one to arrive creates. Links point only forward, so reference counts alone decide when a
// block goes.
static constexpr int kTeeLinkCells = 57;

// One segment of the shared history. Blocks are filled in order, and each holds its own reference
// to the source so that it can create its successor.
struct TeeDataObject {
    TalObject_HEAD
    TalObject *it;
    // Number of valid entries in values; slots from numread on are uninitialized and must not be
    // read.
    int numread;
    // Set while the source is being advanced, to detect a source that calls back into the same
    // tee.
    bool running;
    // Owned reference to the following block, or NULL while no iterator has gone past this one.
    TalObject *nextlink;
    TalObject *values[kTeeLinkCells];
};

struct TeeObject {
    TalObject_HEAD
    TeeDataObject *dataobj;
    // Next slot to read, from 0 to kTeeLinkCells; the upper end means that the move to the next
    // block is still due.
    int index;
    TalObject *weakreflist;
};

/* ---- the blocks ------------------------------------------------------------- */

static TeeDataObject *teedata_make(TalObject *it) {
    TeeDataObject *td = TalObject_GC_New(TeeDataObject, &Iter_TeeData_Type);
    if (td == nullptr) return nullptr;
    td->running = false;
    td->numread = 0;
    td->nextlink = nullptr;
    td->it = Tal_NewRef(it);
    // Tracking comes last, because a collection may traverse the object from then on and needs
    // valid numread, nextlink and it.
    TalObject_GC_Track(td);
    return td;
}

/* The block after td, created on first use. Borrowed. */
static TeeDataObject *teedata_jumplink(TeeDataObject *td) {
    // On failure nextlink stays NULL with the exception set, so a later call tries again.
    if (td->nextlink == nullptr) td->nextlink = (TalObject *)teedata_make(td->it);
    return (TeeDataObject *)td->nextlink;
}

/* Value i of the block, reading from the source when i is the next
   unread one. NULL at the end (no exception) or on error. */
static TalObject *teedata_getitem(TeeDataObject *td, int i) {
    // Values already read are served before the running check, so an iterator that is behind can
    // still use them while the source is being advanced.
    if (i < td->numread) return Tal_NewRef(td->values[i]);
    if (td->running) {
        TalErr_SetString(TalExc_RuntimeError, "cannot re-enter the tee iterator");
        return nullptr;
    }
    td->running = true;
    TalObject *value = Tal_TYPE(td->it)->tp_iternext(td->it);
    td->running = false;
    if (value == nullptr) {
        // StopIteration is turned into the plain end signal, NULL without an exception; other
        // errors stay set for the caller.
        if (TalErr_Occurred() && TalErr_ExceptionMatches(TalExc_StopIteration)) TalErr_Clear();
        return nullptr;
    }
    // The block keeps the reference from the source, and the caller gets a second one.
    td->values[td->numread++] = value;
    return Tal_NewRef(value);
}

static int teedata_traverse(TalObject *self, visitproc visit, void *arg) {
    auto *td = (TeeDataObject *)self;
    Tal_VISIT(td->it);
    for (int i = 0; i < td->numread; i++) Tal_VISIT(td->values[i]);
    Tal_VISIT(td->nextlink);
    return 0;
}

/* Releases the chain after td without recursing once per block. */
static void teedata_release_chain(TeeDataObject *td) {
    TalObject *next = td->nextlink;
    td->nextlink = nullptr;
    // A count of 1 means that only this chain holds the block. Its link is detached before the
    // release, so its deallocation finds no successor and the stack stays flat. For blocks A, B, C
    // with an iterator still on C, clearing A frees B and then stops at C, which loses just one
    // reference.
    while (next != nullptr && Tal_REFCNT(next) == 1) {
        auto *block = (TeeDataObject *)next;
        next = block->nextlink;
        block->nextlink = nullptr;
        Tal_DECREF(block);
    }
    Tal_XDECREF(next);
}

static int teedata_clear(TalObject *self) {
    auto *td = (TeeDataObject *)self;
    Tal_CLEAR(td->it);
    int n = td->numread;
    // The count is zeroed before the values are dropped, because their destructors can run code
    // that would otherwise find released slots still counted as valid.
    td->numread = 0;
    for (int i = 0; i < n; i++) Tal_CLEAR(td->values[i]);
    teedata_release_chain(td);
    return 0;
}

static void teedata_dealloc(TalObject *self) { iter_gc_dealloc(self, teedata_clear); }

TalTypeObject Iter_TeeData_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "itertools._tee_dataobject",
    .tp_basicsize = sizeof(TeeDataObject),
    .tp_dealloc = teedata_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = "teedataobject\n\nData container common to multiple tee objects.",
    .tp_traverse = teedata_traverse,
    .tp_clear = teedata_clear,
    .tp_free = TalObject_GC_Del,
};

/* ---- the iterators -------------------------------------------------------- */

static TalObject *tee_make(TeeDataObject *td, int index) {
    TeeObject *to = TalObject_GC_New(TeeObject, &Iter_Tee_Type);
    if (to == nullptr) return nullptr;
    to->dataobj = (TeeDataObject *)Tal_NewRef(td);
    to->index = index;
    to->weakreflist = nullptr;
    TalObject_GC_Track(to);
    return (TalObject *)to;
}

// Only the position is duplicated; the block is shared, so copying costs the same however many
// values are stored.
static TalObject *tee_copy(TalObject *self, TalObject *) {
    auto *to = (TeeObject *)self;
    return tee_make(to->dataobj, to->index);
}

/* A _tee over iterable: a copy when it already is one. */
static TalObject *tee_fromiterable(TalObject *iterable) {
    TalObject *it = TalObject_GetIter(iterable);
    if (it == nullptr) return nullptr;
    TalObject *res;
    if (Tal_IS_TYPE(it, &Iter_Tee_Type)) {
        res = tee_copy(it, nullptr);
    } else {
        TeeDataObject *td = teedata_make(it);
        res = td != nullptr ? tee_make(td, 0) : nullptr;
        // tee_make took its own reference, so the one from creation is dropped; if tee_make
        // failed, this frees the block.
        Tal_XDECREF(td);
    }
    Tal_DECREF(it);
    return res;
}

static TalObject *tee_new(TalTypeObject *, TalObject *args, TalObject *kwds) {
    if (!_TalArg_NoKeywords("_tee", kwds)) return nullptr;
    TalObject *iterable;
    if (!TalArg_UnpackTuple(args, "_tee", 1, 1, &iterable)) return nullptr;
    return tee_fromiterable(iterable);
}

static TalObject *tee_next(TalObject *self) {
    auto *to = (TeeObject *)self;
    if (to->index >= kTeeLinkCells) {
        TeeDataObject *link = teedata_jumplink(to->dataobj);
        if (link == nullptr) return nullptr;
        // The old block may hold the only reference to link, and Tal_SETREF releases that block,
        // so link needs its own reference first. On the 58th call index is 57: the iterator moves
        // to the new block and reads slot 0.
        Tal_INCREF(link);
        Tal_SETREF(to->dataobj, link);
        to->index = 0;
    }
    TalObject *value = teedata_getitem(to->dataobj, to->index);
    if (value == nullptr) return nullptr;
    // The index advances only after success, so a call after the end or an error asks for the same
    // slot again.
    to->index++;
    return value;
}

static int tee_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(((TeeObject *)self)->dataobj);
    return 0;
}

static int tee_clear(TalObject *self) {
    Tal_CLEAR(((TeeObject *)self)->dataobj);
    return 0;
}

// Weak references are cleared after untracking but before the block is released, so their
// callbacks run while the object's fields are intact.
static void tee_dealloc(TalObject *self) {
    TalObject_GC_UnTrack(self);
    if (((TeeObject *)self)->weakreflist != nullptr) TalObject_ClearWeakRefs(self);
    tee_clear(self);
    TalObject_GC_Del(self);
}

static TalMethodDef tee_methods[] = {
    {"__copy__", (TalCFunction)tee_copy, METH_NOARGS, "Returns an independent iterator."},
    {nullptr, nullptr, 0, nullptr},
};

TalTypeObject Iter_Tee_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "itertools._tee",
    .tp_basicsize = sizeof(TeeObject),
    .tp_dealloc = tee_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_doc = "_tee(iterable, /)\n--\n\nIterator wrapped to make it copyable.",
    .tp_traverse = tee_traverse,
    .tp_clear = tee_clear,
    .tp_weaklistoffset = offsetof(TeeObject, weakreflist),
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = tee_next,
    .tp_methods = tee_methods,
    .tp_new = tee_new,
    .tp_free = TalObject_GC_Del,
};

/* ---- tee() -------------------------------------------------------------- */

TalObject *itertools_tee(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("tee", nargs, 1, 2)) return nullptr;
    Tal_ssize_t n = 2;
    if (nargs == 2) {
        n = TalNumber_AsSsize_t(args[1], TalExc_OverflowError);
        // -1 is also a legal conversion result, so only a pending exception marks a failure; a
        // real -1 falls through to the ValueError.
        if (n == -1 && TalErr_Occurred()) return nullptr;
        if (n < 0) {
            TalErr_SetString(TalExc_ValueError, "n must be >= 0");
            return nullptr;
        }
    }
    TalObject *result = TalTuple_New(n);
    // With n == 0 the empty tuple is returned before args[0] is looked at, so even a non-iterable
    // is accepted.
    if (result == nullptr || n == 0) return result;
    TalObject *it = TalObject_GetIter(args[0]);
    if (it == nullptr) {
        Tal_DECREF(result);
        return nullptr;
    }
    /* An iterator that copies itself is used as it is; others are wrapped. */
    TalObject *copyfunc = nullptr;
    TalObject *name = TalUnicode_InternFromString("__copy__");
    int has = name != nullptr ? TalObject_GetOptionalAttr(it, name, &copyfunc) : -1;
    if (has < 0) {
        Tal_XDECREF(name);
        Tal_DECREF(it);
        Tal_DECREF(result);
        return nullptr;
    }
    TalObject *first;
    if (copyfunc != nullptr) {
        first = Tal_NewRef(it);
    } else {
        first = tee_fromiterable(it);
        // The method is bound to first, so calling it without arguments copies that iterator.
        if (first != nullptr) copyfunc = TalObject_GetAttr(first, name);
    }
    // first has its own reference or its own wrapper by now, so the local one to the iterator can
    // go.
    Tal_DECREF(it);
    Tal_DECREF(name);
    if (first == nullptr || copyfunc == nullptr) {
        Tal_XDECREF(first);
        Tal_XDECREF(copyfunc);
        Tal_DECREF(result);
        return nullptr;
    }
    // The tuple now owns first; releasing result on a later failure also releases it and the
    // copies stored so far.
    TalTuple_SET_ITEM(result, 0, first);
    /* Copies of the first: each is one more independent iterator. */
    for (Tal_ssize_t i = 1; i < n; i++) {
        TalObject *copy = TalObject_CallNoArgs(copyfunc);
        if (copy == nullptr) {
            Tal_DECREF(copyfunc);
            Tal_DECREF(result);
            return nullptr;
        }
        TalTuple_SET_ITEM(result, i, copy);
    }
    Tal_DECREF(copyfunc);
    return result;
}
