/* The two generic iterators: the sequence iterator, which calls
   __getitem__ with 0, 1, 2 ... until IndexError or StopIteration, and the
   call iterator of iter(callable, sentinel), which calls the callable
   until it returns the sentinel. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/containers.h"

/* ---- sequence iterator ------------------------------------------------- */

/* An index-based iterator (internal/containers.h) that asks the sequence
   for each item. */

extern "C" TalObject *TalSeqIter_New(TalObject *seq) {
    // A NULL sequence is reported as an internal error of the C caller, not as a TypeError for the
    // script.
    if (seq == NULL) {
        TalErr_BadInternalCall();
        return NULL;
    }
    return _TalIndexIter_New(seq, &TalSeqIter_Type, 0);
}

// Must be called with an exception set. True means the exception was swallowed, so the caller's
// NULL return reads as a normal end; false leaves the exception in place to propagate.
static bool ends_iteration(void) {
    if (TalErr_ExceptionMatches(TalExc_IndexError) || TalErr_ExceptionMatches(TalExc_StopIteration)) {
        TalErr_Clear();
        return true;
    }
    return false;
}

static TalObject *seqiter_next(TalObject *self) {
    _TalIndexIterObject *it = (_TalIndexIterObject *)self;
    TalObject *seq = it->it_seq;
    if (seq == NULL) {
        return NULL;
    }
    // The largest index is refused before fetching, because the increment below would overflow
    // from it. it_seq is kept, so a further call raises the same error instead of ending quietly.
    if (it->it_index == TAL_SSIZE_T_MAX) {
        TalErr_SetString(TalExc_OverflowError, "iter index too large");
        return NULL;
    }
    TalObject *result = TalSequence_GetItem(seq, it->it_index);
    // The index moves only after a successful fetch, so after an error other than the two ending
    // ones, the next call asks for the same item again.
    if (result != NULL) {
        it->it_index++;
        return result;
    }
    if (ends_iteration()) {
        // The field is emptied before the reference is dropped, since the decref can run a
        // destructor that reaches this iterator again. A NULL it_seq marks exhaustion for good,
        // even if the sequence grows later.
        it->it_seq = NULL;
        Tal_DECREF(seq);
    }
    return NULL;
}

// Looks only at the type's slots, so nothing is called; a length from either the sequence or the
// mapping protocol will do.
static bool has_len(TalObject *o) {
    TalTypeObject *t = Tal_TYPE(o);
    return (t->tp_as_sequence && t->tp_as_sequence->sq_length) ||
           (t->tp_as_mapping && t->tp_as_mapping->mp_length);
}

static TalObject *seqiter_len(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    _TalIndexIterObject *it = (_TalIndexIterObject *)self;
    if (it->it_seq != NULL) {
        // Without a length the hint is declined with NotImplemented, where asking for the size
        // would raise.
        if (!has_len(it->it_seq)) {
            Tal_RETURN_NOTIMPLEMENTED;
        }
        Tal_ssize_t seqsize = TalSequence_Size(it->it_seq);
        if (seqsize == -1) {
            return NULL;
        }
        // With size 5 and index 2 the hint is 3. If the sequence has since shrunk to 1, the
        // difference is -1 and the result falls through to 0.
        Tal_ssize_t len = seqsize - it->it_index;
        if (len >= 0) {
            return TalLong_FromSsize_t(len);
        }
    }
    return TalLong_FromLong(0);
}

static TalObject *seqiter_setstate(TalObject *self, TalObject *state) {
    _TalIndexIterObject *it = (_TalIndexIterObject *)self;
    // Once exhausted, the state is ignored and None returned, so an ended iterator can't be
    // revived.
    if (it->it_seq != NULL && _TalCont_SetIterIndex(state, -1, &it->it_index) < 0) {
        return NULL;
    }
    Tal_RETURN_NONE;
}

static TalMethodDef seqiter_methods[] = {
    {"__length_hint__", (TalCFunction)seqiter_len, METH_NOARGS,
     "Private method returning an estimate of len(list(it))."},
    {"__reduce__", (TalCFunction)_TalIndexIter_Reduce, METH_NOARGS, "Return state information for pickling."},
    {"__setstate__", (TalCFunction)seqiter_setstate, METH_O, "Set state information for unpickling."},
    {NULL, NULL, 0, NULL}};

TalTypeObject TalSeqIter_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "iterator",
    .tp_basicsize = sizeof(_TalIndexIterObject),
    .tp_dealloc = _TalIndexIter_Dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_traverse = _TalIndexIter_Traverse,
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = seqiter_next,
    .tp_methods = seqiter_methods,
};

/* ---- call iterator ----------------------------------------------------- */

typedef struct {
    // Holds owned references to both objects, released together when iteration ends or the
    // iterator is deallocated.
    TalObject_HEAD
    TalObject *it_callable; /* both NULL when exhausted */
    TalObject *it_sentinel;
} CallIterObject;

extern "C" TalObject *TalCallIter_New(TalObject *callable, TalObject *sentinel) {
    if (callable == NULL || sentinel == NULL) {
        TalErr_BadInternalCall();
        return NULL;
    }
    CallIterObject *it = TalObject_GC_New(CallIterObject, &TalCallIter_Type);
    if (it == NULL) {
        return NULL;
    }
    it->it_callable = Tal_NewRef(callable);
    it->it_sentinel = Tal_NewRef(sentinel);
    // Tracking waits until both fields are filled, as the collector may traverse the object from
    // here on.
    TalObject_GC_Track(it);
    return (TalObject *)it;
}

static void calliter_dealloc(TalObject *self) {
    CallIterObject *it = (CallIterObject *)self;
    // Untracked first, so a collection set off by the decrefs below can't traverse a half-released
    // object.
    TalObject_GC_UnTrack(it);
    Tal_XDECREF(it->it_callable);
    Tal_XDECREF(it->it_sentinel);
    TalObject_GC_Del(it);
}

static int calliter_traverse(TalObject *self, visitproc visit, void *arg) {
    CallIterObject *it = (CallIterObject *)self;
    Tal_VISIT(it->it_callable);
    Tal_VISIT(it->it_sentinel);
    return 0;
}

// For a callable returning 3, 7, 0 and sentinel 0, this yields 3 and 7, then drops the 0, clears
// both fields and ends. Errors from the call, other than StopIteration, or from the comparison
// propagate and leave the fields set, so the next call tries the callable again.
static TalObject *calliter_next(TalObject *self) {
    CallIterObject *it = (CallIterObject *)self;
    if (it->it_callable == NULL) {
        return NULL;
    }
    TalObject *result = TalObject_CallNoArgs(it->it_callable);
    // The sentinel is tested after the call because the callable may itself advance this iterator
    // to its end; the result is then discarded.
    if (result != NULL && it->it_sentinel != NULL) {
        int ok = TalObject_RichCompareBool(it->it_sentinel, result, Tal_EQ);
        if (ok == 0) {
            return result;
        }
        if (ok > 0) {
            Tal_CLEAR(it->it_callable);
            Tal_CLEAR(it->it_sentinel);
        }
    } else if (result == NULL && TalErr_ExceptionMatches(TalExc_StopIteration)) {
        TalErr_Clear();
        Tal_CLEAR(it->it_callable);
        Tal_CLEAR(it->it_sentinel);
    }
    Tal_XDECREF(result);
    return NULL;
}

static TalObject *calliter_reduce(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    CallIterObject *it = (CallIterObject *)self;
    TalObject *iter = _TalCont_GetBuiltin("iter");
    if (iter == NULL) {
        return NULL;
    }
    // Tested after the lookup of iter, so the fields reflect anything that lookup ran.
    if (it->it_callable != NULL && it->it_sentinel != NULL) {
        return Tal_BuildValue("N(OO)", iter, it->it_callable, it->it_sentinel);
    }
    // An exhausted iterator is rebuilt as iter(()), which yields nothing.
    return Tal_BuildValue("N(())", iter);
}

static TalMethodDef calliter_methods[] = {
    {"__reduce__", (TalCFunction)calliter_reduce, METH_NOARGS, "Return state information for pickling."},
    {NULL, NULL, 0, NULL}};

TalTypeObject TalCallIter_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "callable_iterator",
    .tp_basicsize = sizeof(CallIterObject),
    .tp_dealloc = calliter_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_traverse = calliter_traverse,
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = calliter_next,
    .tp_methods = calliter_methods,
};

int _TalIter_InitTypes(void) {
    if (TalType_Ready(&TalSeqIter_Type) < 0 || TalType_Ready(&TalCallIter_Type) < 0) {
        return -1;
    }
    return 0;
}
