/* Start-up of the container area and the small helpers its sources share:
   _TalContainers_InitTypes readies every container type (tuple, list,
   dict, set, slice, range, the iterators, namespaces) and makes the
   interned names they look up. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/containers.h"

// Brings the container types up and then serves their sources with size comparison, builtin lookup
// and iterator support. _TalContainers_InitTypes fills this struct, sets the interpreter's first
// dict keys version and then runs the type initialisers, stopping at the first failure. An index
// iterator holds a sequence and a position; pickling writes them out through _TalCont_ReduceIter
// and restores the position through _TalCont_SetIterIndex. A null sequence stands for an exhausted
// iterator throughout.
struct _TalContainerNames _TalCont_Names;

static const struct {
    TalObject **slot;
    const char *text;
} cont_name_table[] = {
    {&_TalCont_Names.dunder_missing, "__missing__"},
    {&_TalCont_Names.dunder_reversed, "__reversed__"},
    {&_TalCont_Names.dunder_dict, "__dict__"},
    {&_TalCont_Names.keys, "keys"},
    {&_TalCont_Names.n_sequence_fields, "n_sequence_fields"},
    {&_TalCont_Names.n_fields, "n_fields"},
    {&_TalCont_Names.n_unnamed_fields, "n_unnamed_fields"},
    {&_TalCont_Names.match_args, "__match_args__"},
};

extern "C" int _TalContainers_InitTypes(void) {
    for (const auto &entry : cont_name_table) {
        // A filled slot is kept, so after a failure or on a repeated call only the missing names
        // are made.
        if (*entry.slot == NULL) {
            *entry.slot = TalUnicode_InternFromString(entry.text);
            if (*entry.slot == NULL) {
                return -1;
            }
        }
    }
    /* Keys versions start at 2 so that 0 can mean "no version" and 1 stays
       free for the interpreter's own use. */
    TalInterpreterState *interp = _TalInterpreterState_GET();
    // Only a counter still at 0 is set, so a repeated call does not bring back version numbers
    // already handed out.
    if (interp != NULL && interp->next_dict_keys_version == 0) {
        interp->next_dict_keys_version = 2;
    }
    static int (*const initialisers[])(void) = {
        _TalTuple_InitTypes, _TalList_InitTypes, _TalDict_InitTypes, _TalSet_InitTypes,       _TalSlice_InitTypes,
        _TalRange_InitTypes, _TalIter_InitTypes, _TalEnum_InitTypes, _TalNamespace_InitTypes,
    };
    for (auto init : initialisers) {
        if (init() < 0) {
            return -1;
        }
    }
    return 0;
}

// With sizes 2 and 3, Tal_LT gives True and Tal_GE gives False. An op that is none of the
// comparison codes raises an internal-call error and returns null.
TalObject *_TalCont_CompareSizes(Tal_ssize_t a, Tal_ssize_t b, int op) {
    int result;
    switch (op) {
    case Tal_LT:
        result = a < b;
        break;
    case Tal_LE:
        result = a <= b;
        break;
    case Tal_EQ:
        result = a == b;
        break;
    case Tal_NE:
        result = a != b;
        break;
    case Tal_GT:
        result = a > b;
        break;
    case Tal_GE:
        result = a >= b;
        break;
    default:
        TalErr_BadInternalCall();
        return NULL;
    }
    return Tal_NewRef(result ? Tal_True : Tal_False);
}

TalObject *_TalCont_GetBuiltin(const char *name) {
    TalInterpreterState *interp = _TalInterpreterState_GET();
    TalObject *builtins = interp != NULL ? interp->builtins : NULL;
    if (builtins == NULL) {
        TalErr_SetString(TalExc_RuntimeError, "lost builtins module");
        return NULL;
    }
    if (TalDict_Check(builtins)) {
        TalObject *value;
        int rc = TalDict_GetItemStringRef(builtins, name, &value);
        // 0 means the name is missing and raises nothing by itself, so the error is set here; a
        // negative rc already has its exception.
        if (rc == 0) {
            TalErr_Format(TalExc_AttributeError, "builtins has no attribute '%s'", name);
        }
        return rc > 0 ? value : NULL;
    }
    return TalObject_GetAttrString(builtins, name);
}

/* ---- index-based iterators --------------------------------------------- */

/* (iter, (seq,), index), or (iter, ((),)) once exhausted. */
TalObject *_TalCont_ReduceIter(TalObject *seq, Tal_ssize_t index) {
    TalObject *iter = _TalCont_GetBuiltin("iter");
    if (iter == NULL) {
        return NULL;
    }
    TalObject *result;
    if (seq != NULL) {
        // N passes the reference of iter into the tuple, while O takes a new one for seq, so the
        // iterator keeps its own.
        result = Tal_BuildValue("N(O)n", iter, seq, index);
    } else {
        result = Tal_BuildValue("N(())", iter);
    }
    return result;
}

/* __setstate__(index) of the index-based iterators: clamps to [0, limit]. */
int _TalCont_SetIterIndex(TalObject *state, Tal_ssize_t limit, Tal_ssize_t *index) {
    Tal_ssize_t value = TalLong_AsSsize_t(state);
    if (value == -1 && TalErr_Occurred()) {
        return -1;
    }
    // A negative limit means no upper bound. With limit 3, a state of -5 becomes 0 and 7 becomes
    // 3, the position just past the last item.
    if (value < 0) {
        value = 0;
    } else if (limit >= 0 && value > limit) {
        value = limit;
    }
    *index = value;
    return 0;
}

TalObject *_TalIndexIter_New(TalObject *seq, TalTypeObject *type, Tal_ssize_t index) {
    _TalIndexIterObject *it = TalObject_GC_New(_TalIndexIterObject, type);
    if (it == NULL) {
        return NULL;
    }
    // Both fields are set before tracking, because the collector may traverse the object as soon
    // as it is tracked.
    it->it_index = index;
    it->it_seq = Tal_NewRef(seq);
    TalObject_GC_Track(it);
    return (TalObject *)it;
}

void _TalIndexIter_Dealloc(TalObject *self) {
    _TalIndexIterObject *it = (_TalIndexIterObject *)self;
    // Untracked first, so that a collection set off by dropping the sequence does not visit an
    // iterator that is being torn down.
    TalObject_GC_UnTrack(it);
    Tal_XDECREF(it->it_seq);
    TalObject_GC_Del(it);
}

int _TalIndexIter_Traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(((_TalIndexIterObject *)self)->it_seq);
    return 0;
}

TalObject *_TalIndexIter_Reduce(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    _TalIndexIterObject *it = (_TalIndexIterObject *)self;
    return _TalCont_ReduceIter(it->it_seq, it->it_index);
}

static TalObject *indexiter_len(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    _TalIndexIterObject *it = (_TalIndexIterObject *)self;
    // The sequence may have shrunk since the last step: a size of 2 with index 5 gives -3, which
    // is reported as 0.
    Tal_ssize_t len = it->it_seq ? Tal_SIZE(it->it_seq) - it->it_index : 0;
    return TalLong_FromSsize_t(len < 0 ? 0 : len);
}

static TalObject *indexiter_setstate(TalObject *self, TalObject *state) {
    _TalIndexIterObject *it = (_TalIndexIterObject *)self;
    // An exhausted iterator stays exhausted: the state is ignored, without even a check that it is
    // an int, and None is returned.
    if (it->it_seq != NULL && _TalCont_SetIterIndex(state, Tal_SIZE(it->it_seq), &it->it_index) < 0) {
        return NULL;
    }
    Tal_RETURN_NONE;
}

TalMethodDef _TalIndexIter_ItemMethods[] = {
    {"__length_hint__", (TalCFunction)indexiter_len, METH_NOARGS,
     "Private method returning an estimate of len(list(it))."},
    {"__reduce__", (TalCFunction)_TalIndexIter_Reduce, METH_NOARGS, "Return state information for pickling."},
    {"__setstate__", (TalCFunction)indexiter_setstate, METH_O, "Set state information for unpickling."},
    {NULL, NULL, 0, NULL}};

/* (iter, (items,)): takes the reference of items; NULL items passes the
   error on. */
TalObject *_TalCont_ReduceIterOver(TalObject *items) {
    if (items == NULL) {
        return NULL;
    }
    TalObject *iter = _TalCont_GetBuiltin("iter");
    if (iter == NULL) {
        // The reference of items belongs to this function from the start, so it has to be dropped
        // when iter cannot be found.
        Tal_DECREF(items);
        return NULL;
    }
    return Tal_BuildValue("N(N)", iter, items);
}
