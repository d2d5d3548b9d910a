/* The tuple type: an immutable array of references stored right after the
   object head, its iterator, and the C interface of containers.h.

   Tuples of size 0 are all the one static empty tuple. Other tuples are
   allocated by the collector's allocator and tracked as soon as they exist;
   their slots start out NULL so that a half-filled tuple can be traversed
   and released safely. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/containers.h"

TalTupleObject _Tal_EmptyTupleStruct = {TalVarObject_HEAD_INIT(&TalTuple_Type, 0), {NULL}};

/* ---- allocation ------------------------------------------------------- */

static TalTupleObject *tuple_alloc(Tal_ssize_t size) {
    if (size < 0) {
        TalErr_BadInternalCall();
        return NULL;
    }
    if ((size_t)size > ((size_t)TAL_SSIZE_T_MAX - sizeof(TalTupleObject)) / sizeof(TalObject *)) {
        return (TalTupleObject *)TalErr_NoMemory();
    }
    TalTupleObject *op = TalObject_GC_NewVar(TalTupleObject, &TalTuple_Type, size);
    if (op == NULL) {
        return NULL;
    }
    Tal_SET_SIZE(op, size);
    memset(op->ob_item, 0, (size_t)size * sizeof(TalObject *));
    return op;
}

extern "C" TalObject *TalTuple_New(Tal_ssize_t size) {
    if (size == 0) {
        return _TalTuple_EMPTY;
    }
    TalTupleObject *op = tuple_alloc(size);
    if (op == NULL) {
        return NULL;
    }
    TalObject_GC_Track(op);
    return (TalObject *)op;
}

TalObject *_TalTuple_FromArrayTake(TalObject **src, Tal_ssize_t n) {
    if (n == 0) {
        return _TalTuple_EMPTY;
    }
    TalTupleObject *op = tuple_alloc(n);
    if (op == NULL) {
        for (Tal_ssize_t i = 0; i < n; i++) {
            Tal_XDECREF(src[i]);
        }
        return NULL;
    }
    memcpy(op->ob_item, src, (size_t)n * sizeof(TalObject *));
    TalObject_GC_Track(op);
    return (TalObject *)op;
}

extern "C" TalObject *_TalTuple_FromArray(TalObject *const *src, Tal_ssize_t n) {
    if (n == 0) {
        return _TalTuple_EMPTY;
    }
    TalTupleObject *op = tuple_alloc(n);
    if (op == NULL) {
        return NULL;
    }
    for (Tal_ssize_t i = 0; i < n; i++) {
        op->ob_item[i] = Tal_XNewRef(src[i]);
    }
    TalObject_GC_Track(op);
    return (TalObject *)op;
}

extern "C" TalObject *_TalTuple_FromArraySteal(TalObject *const *src, Tal_ssize_t n) {
    return _TalTuple_FromArrayTake((TalObject **)src, n);
}

extern "C" TalObject *TalTuple_Pack(Tal_ssize_t n, ...) {
    if (n == 0) {
        return _TalTuple_EMPTY;
    }
    TalTupleObject *op = tuple_alloc(n);
    if (op == NULL) {
        return NULL;
    }
    va_list vargs;
    va_start(vargs, n);
    for (Tal_ssize_t i = 0; i < n; i++) {
        op->ob_item[i] = Tal_XNewRef(va_arg(vargs, TalObject *));
    }
    va_end(vargs);
    TalObject_GC_Track(op);
    return (TalObject *)op;
}

/* ---- the C interface -------------------------------------------------- */

extern "C" Tal_ssize_t TalTuple_Size(TalObject *op) {
    if (op == NULL || !TalTuple_Check(op)) {
        TalErr_BadInternalCall();
        return -1;
    }
    return Tal_SIZE(op);
}

extern "C" TalObject *TalTuple_GetItem(TalObject *op, Tal_ssize_t i) {
    if (op == NULL || !TalTuple_Check(op)) {
        TalErr_BadInternalCall();
        return NULL;
    }
    if (i < 0 || i >= Tal_SIZE(op)) {
        TalErr_SetString(TalExc_IndexError, "tuple index out of range");
        return NULL;
    }
    return TalTuple_GET_ITEM(op, i);
}

extern "C" int TalTuple_SetItem(TalObject *op, Tal_ssize_t i, TalObject *newitem) {
    if (op == NULL || !TalTuple_Check(op) || Tal_REFCNT(op) != 1) {
        Tal_XDECREF(newitem);
        TalErr_BadInternalCall();
        return -1;
    }
    if (i < 0 || i >= Tal_SIZE(op)) {
        Tal_XDECREF(newitem);
        TalErr_SetString(TalExc_IndexError, "tuple assignment index out of range");
        return -1;
    }
    TalObject **p = &((TalTupleObject *)op)->ob_item[i];
    Tal_XSETREF(*p, newitem);
    return 0;
}

static TalObject *tuple_slice(TalTupleObject *a, Tal_ssize_t low, Tal_ssize_t high) {
    Tal_ssize_t n = Tal_SIZE(a);
    if (low < 0) {
        low = 0;
    }
    if (high > n) {
        high = n;
    }
    if (high < low) {
        high = low;
    }
    if (low == 0 && high == n && TalTuple_CheckExact(a)) {
        return Tal_NewRef(a);
    }
    return _TalTuple_FromArray(a->ob_item + low, high - low);
}

extern "C" TalObject *TalTuple_GetSlice(TalObject *op, Tal_ssize_t i, Tal_ssize_t j) {
    if (op == NULL || !TalTuple_Check(op)) {
        TalErr_BadInternalCall();
        return NULL;
    }
    return tuple_slice((TalTupleObject *)op, i, j);
}

extern "C" int _TalTuple_Resize(TalObject **pv, Tal_ssize_t newsize) {
    TalObject *v = *pv;
    if (v == NULL || !Tal_IS_TYPE(v, &TalTuple_Type) || newsize < 0 || (Tal_SIZE(v) != 0 && Tal_REFCNT(v) != 1)) {
        *pv = NULL;
        Tal_XDECREF(v);
        TalErr_BadInternalCall();
        return -1;
    }
    Tal_ssize_t oldsize = Tal_SIZE(v);
    if (oldsize == newsize) {
        return 0;
    }
    if (oldsize == 0) {
        /* The empty tuple is shared: make a new one. */
        *pv = TalTuple_New(newsize);
        return *pv == NULL ? -1 : 0;
    }
    if (newsize == 0) {
        Tal_DECREF(v);
        *pv = _TalTuple_EMPTY;
        return 0;
    }
    if ((size_t)newsize > ((size_t)TAL_SSIZE_T_MAX - sizeof(TalTupleObject)) / sizeof(TalObject *)) {
        *pv = NULL;
        Tal_DECREF(v);
        TalErr_NoMemory();
        return -1;
    }
    TalObject_GC_UnTrack(v);
    TalTupleObject *t = (TalTupleObject *)v;
    for (Tal_ssize_t i = newsize; i < oldsize; i++) {
        Tal_CLEAR(t->ob_item[i]);
    }
    TalTupleObject *sv = TalObject_GC_Resize(TalTupleObject, v, newsize);
    if (sv == NULL) {
        if (newsize < oldsize) {
            Tal_SET_SIZE(v, newsize);
        }
        TalObject_GC_Track(v);
        *pv = NULL;
        Tal_DECREF(v);
        return -1;
    }
    Tal_SET_SIZE(sv, newsize);
    if (newsize > oldsize) {
        memset(&sv->ob_item[oldsize], 0, sizeof(TalObject *) * (size_t)(newsize - oldsize));
    }
    TalObject_GC_Track(sv);
    *pv = (TalObject *)sv;
    return 0;
}

/* ---- slots ------------------------------------------------------------ */

static void tuple_dealloc(TalObject *self) {
    TalTupleObject *op = (TalTupleObject *)self;
    if (self == _TalTuple_EMPTY) {
        return; /* immortal; never released */
    }
    TalObject_GC_UnTrack(op);
    Tal_TRASHCAN_BEGIN(op, tuple_dealloc)
    Tal_ssize_t i = Tal_SIZE(op);
    while (--i >= 0) {
        Tal_XDECREF(op->ob_item[i]);
    }
    Tal_TYPE(op)->tp_free((TalObject *)op);
    Tal_TRASHCAN_END
}

/* The static empty tuple has no collector header in front of it. */
static int tuple_is_gc(TalObject *op) { return op != _TalTuple_EMPTY; }

static int tuple_traverse(TalObject *self, visitproc visit, void *arg) {
    TalTupleObject *o = (TalTupleObject *)self;
    for (Tal_ssize_t i = Tal_SIZE(o); --i >= 0;) {
        Tal_VISIT(o->ob_item[i]);
    }
    return 0;
}

static TalObject *tuple_repr(TalObject *self) {
    Tal_ssize_t n = Tal_SIZE(self);
    if (n == 0) {
        return TalUnicode_FromString("()");
    }
    int status = Tal_ReprEnter(self);
    if (status != 0) {
        return status > 0 ? TalUnicode_FromString("(...)") : NULL;
    }
    TalUnicodeWriter *writer = TalUnicodeWriter_Create(n * 4 + 2);
    if (writer == NULL) {
        Tal_ReprLeave(self);
        return NULL;
    }
    if (TalUnicodeWriter_WriteChar(writer, '(') < 0) {
        goto error;
    }
    for (Tal_ssize_t i = 0; i < Tal_SIZE(self); i++) {
        if (i > 0 && TalUnicodeWriter_WriteASCII(writer, ", ", 2) < 0) {
            goto error;
        }
        if (TalUnicodeWriter_WriteRepr(writer, TalTuple_GET_ITEM(self, i)) < 0) {
            goto error;
        }
    }
    if (TalUnicodeWriter_WriteASCII(writer, n == 1 ? ",)" : ")", n == 1 ? 2 : 1) < 0) {
        goto error;
    }
    Tal_ReprLeave(self);
    return TalUnicodeWriter_Finish(writer);
error:
    TalUnicodeWriter_Discard(writer);
    Tal_ReprLeave(self);
    return NULL;
}

/* The tuple hash is an xxHash-style accumulation of the item hashes, so
   equal tuples hash equal and the order of the items matters. */
#define TAL_XXPRIME_1 ((Tal_uhash_t)11400714785074694791ULL)
#define TAL_XXPRIME_2 ((Tal_uhash_t)14029467366897019727ULL)
#define TAL_XXPRIME_5 ((Tal_uhash_t)2870177450012600261ULL)
#define TAL_XXROTATE(x) (((x) << 31) | ((x) >> 33))

static Tal_hash_t tuple_hash(TalObject *self) {
    Tal_ssize_t len = Tal_SIZE(self);
    TalObject **item = _TalTuple_ITEMS(self);
    Tal_uhash_t acc = TAL_XXPRIME_5;
    for (Tal_ssize_t i = 0; i < len; i++) {
        Tal_uhash_t lane = (Tal_uhash_t)TalObject_Hash(item[i]);
        if (lane == (Tal_uhash_t)-1) {
            return -1;
        }
        acc += lane * TAL_XXPRIME_2;
        acc = TAL_XXROTATE(acc);
        acc *= TAL_XXPRIME_1;
    }
    acc += (Tal_uhash_t)len ^ (TAL_XXPRIME_5 ^ 3527539UL);
    if (acc == (Tal_uhash_t)-1) {
        return 1546275796;
    }
    return (Tal_hash_t)acc;
}

static Tal_ssize_t tuple_length(TalObject *self) { return Tal_SIZE(self); }

static int tuple_contains(TalObject *self, TalObject *el) {
    for (Tal_ssize_t i = 0; i < Tal_SIZE(self); i++) {
        int cmp = _TalCont_Equal(TalTuple_GET_ITEM(self, i), el);
        if (cmp != 0) {
            return cmp;
        }
    }
    return 0;
}

static TalObject *tuple_item(TalObject *self, Tal_ssize_t i) {
    if ((size_t)i >= (size_t)Tal_SIZE(self)) {
        TalErr_SetString(TalExc_IndexError, "tuple index out of range");
        return NULL;
    }
    return Tal_NewRef(TalTuple_GET_ITEM(self, i));
}

static TalObject *tuple_subscript(TalObject *self, TalObject *item) {
    if (TalIndex_Check(item)) {
        Tal_ssize_t i = TalNumber_AsSsize_t(item, TalExc_IndexError);
        if (i == -1 && TalErr_Occurred()) {
            return NULL;
        }
        if (i < 0) {
            i += Tal_SIZE(self);
        }
        return tuple_item(self, i);
    }
    if (TalSlice_Check(item)) {
        Tal_ssize_t start, stop, step;
        if (TalSlice_Unpack(item, &start, &stop, &step) < 0) {
            return NULL;
        }
        Tal_ssize_t slicelength = TalSlice_AdjustIndices(Tal_SIZE(self), &start, &stop, step);
        if (slicelength <= 0) {
            return _TalTuple_EMPTY;
        }
        if (step == 1) {
            return tuple_slice((TalTupleObject *)self, start, stop);
        }
        TalTupleObject *result = tuple_alloc(slicelength);
        if (result == NULL) {
            return NULL;
        }
        TalObject **src = _TalTuple_ITEMS(self);
        TalSliceWalk walk = TalSliceWalk_Start(start, step, slicelength);
        for (Tal_ssize_t cur, i = 0; TalSliceWalk_Next(&walk, &cur); i++) {
            result->ob_item[i] = Tal_NewRef(src[cur]);
        }
        TalObject_GC_Track(result);
        return (TalObject *)result;
    }
    TalErr_Format(TalExc_TypeError, "tuple indices must be integers or slices, not %.200s",
                  Tal_TYPE(item)->tp_name);
    return NULL;
}

static TalObject *tuple_concat(TalObject *a, TalObject *bb) {
    if (!TalTuple_Check(bb)) {
        TalErr_Format(TalExc_TypeError, "can only concatenate tuple (not \"%.200s\") to tuple",
                      Tal_TYPE(bb)->tp_name);
        return NULL;
    }
    if (Tal_SIZE(bb) == 0 && TalTuple_CheckExact(a)) {
        return Tal_NewRef(a);
    }
    if (Tal_SIZE(a) == 0 && TalTuple_CheckExact(bb)) {
        return Tal_NewRef(bb);
    }
    Tal_ssize_t na = Tal_SIZE(a), nb = Tal_SIZE(bb);
    if (na > TAL_SSIZE_T_MAX - nb) {
        return TalErr_NoMemory();
    }
    if (na + nb == 0) {
        return _TalTuple_EMPTY;
    }
    TalTupleObject *np = tuple_alloc(na + nb);
    if (np == NULL) {
        return NULL;
    }
    for (Tal_ssize_t i = 0; i < na; i++) {
        np->ob_item[i] = Tal_NewRef(TalTuple_GET_ITEM(a, i));
    }
    for (Tal_ssize_t i = 0; i < nb; i++) {
        np->ob_item[na + i] = Tal_NewRef(TalTuple_GET_ITEM(bb, i));
    }
    TalObject_GC_Track(np);
    return (TalObject *)np;
}

static TalObject *tuple_repeat(TalObject *self, Tal_ssize_t n) {
    Tal_ssize_t input_size = Tal_SIZE(self);
    if (input_size == 0 || n == 1) {
        if (TalTuple_CheckExact(self)) {
            return Tal_NewRef(self);
        }
    }
    if (input_size == 0 || n <= 0) {
        return _TalTuple_EMPTY;
    }
    if (input_size > TAL_SSIZE_T_MAX / n) {
        return TalErr_NoMemory();
    }
    Tal_ssize_t output_size = input_size * n;
    TalTupleObject *np = tuple_alloc(output_size);
    if (np == NULL) {
        return NULL;
    }
    TalObject **src = _TalTuple_ITEMS(self);
    TalObject **dest = np->ob_item;
    for (Tal_ssize_t r = 0; r < n; r++) {
        for (Tal_ssize_t i = 0; i < input_size; i++) {
            *dest++ = Tal_NewRef(src[i]);
        }
    }
    TalObject_GC_Track(np);
    return (TalObject *)np;
}

static TalObject *tuple_richcompare(TalObject *v, TalObject *w, int op) {
    if (!TalTuple_Check(v) || !TalTuple_Check(w)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    Tal_ssize_t vlen = Tal_SIZE(v), wlen = Tal_SIZE(w);
    Tal_ssize_t i;
    for (i = 0; i < vlen && i < wlen; i++) {
        int k = _TalCont_Equal(TalTuple_GET_ITEM(v, i), TalTuple_GET_ITEM(w, i));
        if (k < 0) {
            return NULL;
        }
        if (!k) {
            break;
        }
    }
    if (i >= vlen || i >= wlen) {
        return _TalCont_CompareSizes(vlen, wlen, op);
    }
    if (op == Tal_EQ) {
        Tal_RETURN_FALSE;
    }
    if (op == Tal_NE) {
        Tal_RETURN_TRUE;
    }
    return TalObject_RichCompare(TalTuple_GET_ITEM(v, i), TalTuple_GET_ITEM(w, i), op);
}

/* tuple(iterable) as an exact tuple. */
static TalObject *tuple_from_iterable(TalObject *iterable) {
    if (TalTuple_CheckExact(iterable)) {
        return Tal_NewRef(iterable);
    }
    if (TalList_CheckExact(iterable)) {
        return TalList_AsTuple(iterable);
    }
    TalObject *it = TalObject_GetIter(iterable);
    if (it == NULL) {
        return NULL;
    }
    Tal_ssize_t n = TalObject_LengthHint(iterable, 10);
    if (n < 0) {
        Tal_DECREF(it);
        return NULL;
    }
    TalObject *result = TalList_New(0);
    if (result == NULL) {
        Tal_DECREF(it);
        return NULL;
    }
    TalObject *item;
    int rc;
    while ((rc = TalIter_NextItem(it, &item)) > 0) {
        if (_TalList_AppendTakeRef((TalListObject *)result, item) < 0) {
            rc = -1;
            break;
        }
    }
    Tal_DECREF(it);
    if (rc < 0) {
        Tal_DECREF(result);
        return NULL;
    }
    TalObject *t = TalList_AsTuple(result);
    Tal_DECREF(result);
    return t;
}

static TalObject *tuple_subtype_new(TalTypeObject *type, TalObject *iterable) {
    TalObject *tmp = iterable == NULL ? _TalTuple_EMPTY : tuple_from_iterable(iterable);
    if (tmp == NULL) {
        return NULL;
    }
    Tal_ssize_t n = Tal_SIZE(tmp);
    TalObject *newobj = type->tp_alloc(type, n);
    if (newobj == NULL) {
        Tal_DECREF(tmp);
        return NULL;
    }
    for (Tal_ssize_t i = 0; i < n; i++) {
        TalTuple_SET_ITEM(newobj, i, Tal_NewRef(TalTuple_GET_ITEM(tmp, i)));
    }
    Tal_DECREF(tmp);
    return newobj;
}

static TalObject *tuple_new_impl(TalTypeObject *type, TalObject *iterable) {
    if (type != &TalTuple_Type) {
        return tuple_subtype_new(type, iterable);
    }
    if (iterable == NULL) {
        return _TalTuple_EMPTY;
    }
    return tuple_from_iterable(iterable);
}

static TalObject *tuple_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    if (type == &TalTuple_Type && !_TalArg_NoKeywords("tuple", kwds)) {
        return NULL;
    }
    Tal_ssize_t nargs = Tal_SIZE(args);
    if (!_TalArg_CheckPositional("tuple", nargs, 0, 1)) {
        return NULL;
    }
    return tuple_new_impl(type, nargs ? TalTuple_GET_ITEM(args, 0) : NULL);
}

static TalObject *tuple_vectorcall(TalObject *type, TalObject *const *args, size_t nargsf, TalObject *kwnames) {
    if (!_TalArg_NoKwnames("tuple", kwnames)) {
        return NULL;
    }
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    if (!_TalArg_CheckPositional("tuple", nargs, 0, 1)) {
        return NULL;
    }
    return tuple_new_impl((TalTypeObject *)type, nargs ? args[0] : NULL);
}

/* ---- methods ---------------------------------------------------------- */

static TalObject *tuple_index(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("index", nargs, 1, 3)) {
        return NULL;
    }
    Tal_ssize_t start = 0, stop = TAL_SSIZE_T_MAX;
    if (nargs >= 2 && !_TalEval_SliceIndexNotNone(args[1], &start)) {
        return NULL;
    }
    if (nargs >= 3 && !_TalEval_SliceIndexNotNone(args[2], &stop)) {
        return NULL;
    }
    Tal_ssize_t n = Tal_SIZE(self);
    if (start < 0) {
        start += n;
        if (start < 0) {
            start = 0;
        }
    }
    if (stop < 0) {
        stop += n;
    } else if (stop > n) {
        stop = n;
    }
    for (Tal_ssize_t i = start; i < stop && i < Tal_SIZE(self); i++) {
        int cmp = _TalCont_Equal(TalTuple_GET_ITEM(self, i), args[0]);
        if (cmp > 0) {
            return TalLong_FromSsize_t(i);
        }
        if (cmp < 0) {
            return NULL;
        }
    }
    TalErr_SetString(TalExc_ValueError, "tuple.index(x): x not in tuple");
    return NULL;
}

static TalObject *tuple_count(TalObject *self, TalObject *value) {
    Tal_ssize_t count = 0;
    for (Tal_ssize_t i = 0; i < Tal_SIZE(self); i++) {
        int cmp = _TalCont_Equal(TalTuple_GET_ITEM(self, i), value);
        if (cmp > 0) {
            count++;
        } else if (cmp < 0) {
            return NULL;
        }
    }
    return TalLong_FromSsize_t(count);
}

static TalObject *tuple_getnewargs(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    TalObject *copy = tuple_slice((TalTupleObject *)self, 0, Tal_SIZE(self));
    if (copy == NULL) {
        return NULL;
    }
    TalObject *result = TalTuple_Pack(1, copy);
    Tal_DECREF(copy);
    return result;
}

/* Subscripting a container class (list[int]) gives the class back until
   the runtime has generic aliases. */
TalObject *_TalCont_ClassGetItem(TalObject *cls, TalObject *Tal_UNUSED(item)) { return Tal_NewRef(cls); }

static TalMethodDef tuple_methods[] = {
    {"__getnewargs__", (TalCFunction)tuple_getnewargs, METH_NOARGS, NULL},
    {"index", _TalCFunction_CAST(tuple_index), METH_FASTCALL,
     "index($self, value, start=0, stop=sys.maxsize, /)\n--\n\n"
     "Return first index of value.\n\nRaises ValueError if the value is not present."},
    {"count", (TalCFunction)tuple_count, METH_O,
     "count($self, value, /)\n--\n\nReturn number of occurrences of value."},
    {"__class_getitem__", (TalCFunction)_TalCont_ClassGetItem, METH_O | METH_CLASS,
     "Return the class itself: generic parameters are not recorded."},
    {NULL, NULL, 0, NULL}};

static TalSequenceMethods tuple_as_sequence = {
    tuple_length, tuple_concat, tuple_repeat, tuple_item, NULL, NULL, NULL, tuple_contains, NULL, NULL,
};

static TalMappingMethods tuple_as_mapping = {tuple_length, tuple_subscript, NULL};

/* ---- the iterator ----------------------------------------------------- */

static TalObject *tuple_iter(TalObject *seq) { return _TalIndexIter_New(seq, &TalTupleIter_Type, 0); }

/* ---- type objects ----------------------------------------------------- */

TalTypeObject TalTuple_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "tuple",
    .tp_basicsize = sizeof(TalTupleObject) - sizeof(TalObject *),
    .tp_itemsize = sizeof(TalObject *),
    .tp_dealloc = tuple_dealloc,
    .tp_repr = tuple_repr,
    .tp_as_sequence = &tuple_as_sequence,
    .tp_as_mapping = &tuple_as_mapping,
    .tp_hash = tuple_hash,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_TUPLE_SUBCLASS |
                _Tal_TPFLAGS_MATCH_SELF | Tal_TPFLAGS_SEQUENCE | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_doc = "tuple(iterable=(), /)\n--\n\n"
              "Built-in immutable sequence.\n\n"
              "If no argument is given, the constructor returns an empty tuple.\n"
              "If iterable is specified the tuple is initialized from iterable's items.\n\n"
              "If the argument is a tuple, the return value is the same object.",
    .tp_traverse = tuple_traverse,
    .tp_richcompare = tuple_richcompare,
    .tp_iter = tuple_iter,
    .tp_methods = tuple_methods,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = tuple_new,
    .tp_free = TalObject_GC_Del,
    .tp_is_gc = tuple_is_gc,
    .tp_vectorcall = tuple_vectorcall,
};

TalTypeObject TalTupleIter_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "tuple_iterator",
    .tp_basicsize = sizeof(_TalIndexIterObject),
    .tp_dealloc = _TalIndexIter_Dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_traverse = _TalIndexIter_Traverse,
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = _TalIndexIter_NextItem<TalTupleObject>,
    .tp_methods = _TalIndexIter_ItemMethods,
};

int _TalTuple_InitTypes(void) {
    if (TalType_Ready(&TalTuple_Type) < 0 || TalType_Ready(&TalTupleIter_Type) < 0) {
        return -1;
    }
    return 0;
}
