/* The native itertools module: its creation, the infinite iterators
   (count, cycle, repeat) and the iterators that filter, slice, group or
   combine other iterators (accumulate, batched, chain, compress, dropwhile,
   filterfalse, groupby, islice, pairwise, starmap, takewhile, zip_longest).
   The combinatoric iterators are in itertools_comb.cpp, tee in
   itertools_tee.cpp. Built into libtalvo3.14 from runtime/src/stdlib. */
#include "stdlib/stdlib_module.h"
#include "stdlib/itertools_impl.h"

/* ---- shared helpers ------------------------------------------------------- */

void iter_gc_dealloc(TalObject *self, inquiry clear) {
    // Read before anything is torn down, as tp_free is still needed after the fields are gone.
    TalTypeObject *tp = Tal_TYPE(self);
    // Untracking comes before clearing: releasing a field can run arbitrary code and start a
    // collection, which must not traverse a half-cleared object.
    TalObject_GC_UnTrack(self);
    clear(self);
    tp->tp_free(self);
}

Tal_ssize_t iter_size_arg(TalObject *obj, const char *message) {
    Tal_ssize_t n = TalNumber_AsSsize_t(obj, TalExc_OverflowError);
    // -1 is also a legal integer, so only a pending exception makes it an error. A real -1 goes on
    // to the range test and gets the caller's message.
    if (n == -1 && TalErr_Occurred()) return -1;
    if (n < 0) {
        TalErr_SetString(TalExc_ValueError, message);
        return -1;
    }
    return n;
}

/* Next item of it: NULL at the end (no exception) or on error. */
static inline TalObject *iter_next(TalObject *it) { return Tal_TYPE(it)->tp_iternext(it); }

/* The iternext result at the end: NULL, with a StopIteration of the
   wrapped iterator cleared. */
static TalObject *iter_end(void) {
    // An iterator may end with a bare NULL or with NULL and StopIteration set; both become a bare
    // NULL. Any other exception stays pending, so callers that must tell the end from an error
    // check TalErr_Occurred() afterwards.
    if (TalErr_Occurred() && TalErr_ExceptionMatches(TalExc_StopIteration)) TalErr_Clear();
    return nullptr;
}

// Generates the deallocator for one type. It names the matching clear function, so it has to be
// used after that function is defined.
#define ITER_DEALLOC(prefix) \
    static void prefix##_dealloc(TalObject *self) { iter_gc_dealloc(self, prefix##_clear); }

// Builds a static type from functions found by prefix: new, next, traverse, clear and dealloc must
// exist under it, and the object struct must be named Struct followed by Object. The generic
// allocator hands out zeroed memory, so the constructors set only the fields that start out as
// something other than null, 0 or false. The base-type flag allows subclassing.
#define ITER_TYPE(var, name, Struct, prefix, doc, repr, methods) \
    TalTypeObject var = { \
        .ob_base = TalVarObject_HEAD_INIT(NULL, 0), \
        .tp_name = "itertools." name, \
        .tp_basicsize = sizeof(Struct##Object), \
        .tp_dealloc = prefix##_dealloc, \
        .tp_repr = repr, \
        .tp_getattro = TalObject_GenericGetAttr, \
        .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE, \
        .tp_doc = doc, \
        .tp_traverse = prefix##_traverse, \
        .tp_clear = prefix##_clear, \
        .tp_iter = TalObject_SelfIter, \
        .tp_iternext = prefix##_next, \
        .tp_methods = methods, \
        .tp_alloc = TalType_GenericAlloc, \
        .tp_new = prefix##_new, \
        .tp_free = TalObject_GC_Del, \
    }

// Returns true when the call may go on, or false with an exception set. The constructors that take
// only positional arguments call it first.
static bool iter_no_keywords(TalTypeObject *type, const char *name, TalObject *kwds) {
    /* Subclasses may take keywords of their own in __init__. */
    bool own_init = (type->tp_flags & Tal_TPFLAGS_HEAPTYPE) && type->tp_init != TalBaseObject_Type.tp_init;
    // A static type, or a subclass that inherits the plain object __init__, falls through to the
    // strict check, which accepts null or empty keywords.
    return own_init || _TalArg_NoKeywords(name, kwds);
}

/* ---- count ---------------------------------------------------------------- */

struct CountObject {
    TalObject_HEAD
    Tal_ssize_t cnt; /* TAL_SSIZE_T_MAX: the count is long_cnt */
    // The next value in slow mode, where any number type is allowed; null while cnt does the
    // counting.
    TalObject *long_cnt;
    // Set in both modes. In fast mode it equals 1 and waits for the moment the count outgrows cnt.
    TalObject *long_step;
};

extern TalTypeObject Iter_Count_Type;

// Admits floats and other numeric types, so count(0.5) works while count("a") is refused.
static bool count_is_number(TalObject *obj) { return TalNumber_Check(obj) || TalIndex_Check(obj); }

static TalObject *count_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    static const char *keywords[] = {"start", "step", nullptr};
    TalObject *start = nullptr, *step = nullptr;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "|OO:count", (char *const *)keywords, &start, &step)) {
        return nullptr;
    }
    if ((start != nullptr && !count_is_number(start)) || (step != nullptr && !count_is_number(step))) {
        TalErr_SetString(TalExc_TypeError, "a number is required");
        return nullptr;
    }
    Tal_ssize_t cnt = 0;
    // Fast mode needs exact integers, because a subclass may define its own addition. count(True)
    // therefore starts in slow mode and yields True itself first.
    bool fast = (start == nullptr || TalLong_CheckExact(start)) && (step == nullptr || TalLong_CheckExact(step));
    TalObject *one = nullptr;
    if (fast && step != nullptr) {
        one = TalLong_FromLong(1);
        // The comparison gives -1 on error, 0 for unequal and 1 for equal; only a step equal to 1
        // keeps fast mode.
        int cmp = one != nullptr ? TalObject_RichCompareBool(step, one, Tal_EQ) : -1;
        Tal_XDECREF(one);
        if (cmp < 0) return nullptr;
        fast = cmp == 1;
    }
    if (fast && start != nullptr) {
        int overflow = 0;
        long long value = TalLong_AsLongLongAndOverflow(start, &overflow);
        if (value == -1 && TalErr_Occurred()) return nullptr;
        // TAL_SSIZE_T_MAX is reserved as the slow-mode mark, so a start equal to it, or too large
        // for the type, has to be kept as an object.
        if (overflow || value >= TAL_SSIZE_T_MAX || value < -TAL_SSIZE_T_MAX) {
            fast = false;
        } else {
            cnt = (Tal_ssize_t)value;
        }
    }
    auto *lz = (CountObject *)type->tp_alloc(type, 0);
    if (lz == nullptr) return nullptr;
    if (fast) {
        lz->cnt = cnt;
    } else {
        // This value is the mode switch that count_next and count_repr test.
        lz->cnt = TAL_SSIZE_T_MAX;
        lz->long_cnt = start != nullptr ? Tal_NewRef(start) : TalLong_FromLong(0);
    }
    lz->long_step = step != nullptr ? Tal_NewRef(step) : TalLong_FromLong(1);
    // One test after all fields are set covers every failed allocation; releasing the object then
    // drops whichever references were made.
    if (lz->long_step == nullptr || (!fast && lz->long_cnt == nullptr)) {
        Tal_DECREF(lz);
        return nullptr;
    }
    return (TalObject *)lz;
}

static int count_clear(TalObject *self) {
    auto *lz = (CountObject *)self;
    // Tal_CLEAR sets the field to null before releasing the object, so code run by the release
    // never finds a dangling pointer. The other clear functions depend on this too.
    Tal_CLEAR(lz->long_cnt);
    Tal_CLEAR(lz->long_step);
    return 0;
}

static int count_traverse(TalObject *self, visitproc visit, void *arg) {
    auto *lz = (CountObject *)self;
    // Every owned reference has to be visited. A field left out would hide its part of a cycle,
    // and the collector could never free that cycle.
    Tal_VISIT(lz->long_cnt);
    Tal_VISIT(lz->long_step);
    return 0;
}

ITER_DEALLOC(count)

static TalObject *count_next(TalObject *self) {
    auto *lz = (CountObject *)self;
    if (lz->cnt != TAL_SSIZE_T_MAX) {
        TalObject *res = TalLong_FromSsize_t(lz->cnt);
        // Handing out TAL_SSIZE_T_MAX - 1 raises cnt to the mark, so the object form takes over
        // with TAL_SSIZE_T_MAX as its next value. The sequence goes on past the limit without a
        // gap or a repeat.
        if (res != nullptr && ++lz->cnt == TAL_SSIZE_T_MAX) {
            lz->long_cnt = TalLong_FromSsize_t(TAL_SSIZE_T_MAX);
            if (lz->long_cnt == nullptr) Tal_CLEAR(res);
        }
        return res;
    }
    // The sum is made before the current value is given up, so an addition that raises leaves the
    // count where it was.
    TalObject *next = TalNumber_Add(lz->long_cnt, lz->long_step);
    if (next == nullptr) return nullptr;
    // The field's reference passes to the caller and the sum takes its place, so no count has to
    // change.
    TalObject *res = lz->long_cnt;
    lz->long_cnt = next;
    return res;
}

static TalObject *count_repr(TalObject *self) {
    auto *lz = (CountObject *)self;
    const char *name = _TalType_Name(Tal_TYPE(self));
    if (lz->cnt != TAL_SSIZE_T_MAX) return TalUnicode_FromFormat("%s(%zd)", name, lz->cnt);
    // The step is left out only when it is the integer 1: count(5, 2) shows both numbers, and so
    // does count(5, 1.0), whose step is a float.
    if (TalLong_Check(lz->long_step)) {
        long step = TalLong_AsLong(lz->long_step);
        // A step too large for a long raises here. The error is dropped, and the resulting -1
        // leads to the two-argument form.
        if (step == -1 && TalErr_Occurred()) TalErr_Clear();
        if (step == 1) return TalUnicode_FromFormat("%s(%R)", name, lz->long_cnt);
    }
    return TalUnicode_FromFormat("%s(%R, %R)", name, lz->long_cnt, lz->long_step);
}

ITER_TYPE(
    Iter_Count_Type, "count", Count, count,
    "count(start=0, step=1)\n--\n\nReturn a count object whose .__next__() method returns consecutive values.",
    count_repr, nullptr);

/* ---- cycle ---------------------------------------------------------------- */

struct CycleObject {
    TalObject_HEAD
    TalObject *it;    /* NULL once exhausted (then saved is replayed) */
    // Every item of the first pass in order; it only grows while the source is still being read.
    TalObject *saved; /* list */
    // Position of the next item to replay, kept between 0 and the list size minus 1.
    Tal_ssize_t index;
};

static TalObject *cycle_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    if (!iter_no_keywords(type, "cycle", kwds)) return nullptr;
    TalObject *iterable;
    if (!TalArg_UnpackTuple(args, "cycle", 1, 1, &iterable)) return nullptr;
    TalObject *it = TalObject_GetIter(iterable);
    if (it == nullptr) return nullptr;
    TalObject *saved = TalList_New(0);
    auto *lz = saved != nullptr ? (CycleObject *)type->tp_alloc(type, 0) : nullptr;
    if (lz == nullptr) {
        Tal_DECREF(it);
        Tal_XDECREF(saved);
        return nullptr;
    }
    // The object takes over both references, so neither is released on the success path.
    lz->it = it;
    lz->saved = saved;
    return (TalObject *)lz;
}

static int cycle_clear(TalObject *self) {
    auto *lz = (CycleObject *)self;
    Tal_CLEAR(lz->it);
    Tal_CLEAR(lz->saved);
    return 0;
}

static int cycle_traverse(TalObject *self, visitproc visit, void *arg) {
    auto *lz = (CycleObject *)self;
    Tal_VISIT(lz->it);
    Tal_VISIT(lz->saved);
    return 0;
}

ITER_DEALLOC(cycle)

static TalObject *cycle_next(TalObject *self) {
    auto *lz = (CycleObject *)self;
    // The first pass returns items and records them at the same time; nothing is read from the
    // source ahead of demand.
    if (lz->it != nullptr) {
        TalObject *item = iter_next(lz->it);
        if (item != nullptr) {
            // The list takes a reference of its own, and the one from the source goes to the
            // caller.
            if (TalList_Append(lz->saved, item) < 0) {
                Tal_DECREF(item);
                return nullptr;
            }
            return item;
        }
        // The comma runs iter_end first, which clears StopIteration; whatever is still pending is
        // a real error. In that case the source is kept, so the next call tries it again and
        // replay does not begin.
        if (iter_end(), TalErr_Occurred()) return nullptr;
        // Dropping the source also switches this function to replaying from now on.
        Tal_CLEAR(lz->it);
    }
    Tal_ssize_t n = TalList_GET_SIZE(lz->saved);
    // An empty source ends the cycle here, which also keeps the modulo below from dividing by
    // zero.
    if (n == 0) return nullptr;
    TalObject *item = TalList_GET_ITEM(lz->saved, lz->index);
    // With three saved items the index runs 0, 1, 2, 0 and so on.
    lz->index = (lz->index + 1) % n;
    return Tal_NewRef(item);
}

ITER_TYPE(Iter_Cycle_Type, "cycle", Cycle, cycle,
          "cycle(iterable, /)\n--\n\nReturn elements from the iterable until it is exhausted. "
          "Then repeat the sequence indefinitely.",
          nullptr, nullptr);

/* ---- repeat --------------------------------------------------------------- */

struct RepeatObject {
    TalObject_HEAD
    TalObject *element;
    Tal_ssize_t cnt; /* -1: forever */
};

static TalObject *repeat_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    static const char *keywords[] = {"object", "times", nullptr};
    TalObject *element;
    Tal_ssize_t cnt = -1;
    // An omitted count and an explicit -1 both leave cnt at -1, so the number of arguments tells
    // them apart. The object is required, so a total of 2 means a count was given.
    Tal_ssize_t nargs = TalTuple_GET_SIZE(args) + (kwds ? TalDict_GET_SIZE(kwds) : 0);
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "O|n:repeat", (char *const *)keywords, &element, &cnt)) {
        return nullptr;
    }
    /* A negative count means zero; only an omitted count repeats forever. */
    if (nargs == 2 && cnt < 0) cnt = 0;
    auto *ro = (RepeatObject *)type->tp_alloc(type, 0);
    if (ro == nullptr) return nullptr;
    ro->element = Tal_NewRef(element);
    ro->cnt = cnt;
    return (TalObject *)ro;
}

static int repeat_clear(TalObject *self) {
    Tal_CLEAR(((RepeatObject *)self)->element);
    return 0;
}

static int repeat_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(((RepeatObject *)self)->element);
    return 0;
}

ITER_DEALLOC(repeat)

static TalObject *repeat_next(TalObject *self) {
    auto *ro = (RepeatObject *)self;
    if (ro->cnt == 0) return nullptr;
    // An endless repeat holds -1, which passes the zero test above and is never counted down.
    if (ro->cnt > 0) ro->cnt--;
    return Tal_NewRef(ro->element);
}

// Shows the calls that are left and not the original count: repeat('a', 3) prints as repeat('a',
// 2) after one item.
static TalObject *repeat_repr(TalObject *self) {
    auto *ro = (RepeatObject *)self;
    const char *name = _TalType_Name(Tal_TYPE(self));
    if (ro->cnt == -1) return TalUnicode_FromFormat("%s(%R)", name, ro->element);
    return TalUnicode_FromFormat("%s(%R, %zd)", name, ro->element, ro->cnt);
}

static TalObject *repeat_length_hint(TalObject *self, TalObject *) {
    auto *ro = (RepeatObject *)self;
    // An endless repeat has no length. The TypeError tells callers that estimate lengths that no
    // hint is available.
    if (ro->cnt == -1) {
        TalErr_SetString(TalExc_TypeError, "len() of unsized object");
        return nullptr;
    }
    return TalLong_FromSsize_t(ro->cnt);
}

static TalMethodDef repeat_methods[] = {
    {"__length_hint__", (TalCFunction)repeat_length_hint, METH_NOARGS,
     "Private method returning an estimate of len(list(it))."},
    {nullptr, nullptr, 0, nullptr},
};

ITER_TYPE(Iter_Repeat_Type, "repeat", Repeat, repeat,
          "repeat(object [,times])\n--\n\ncreate an iterator which returns the object for the specified number "
          "of times.  If not specified, returns the object endlessly.",
          repeat_repr, repeat_methods);

/* ---- accumulate ----------------------------------------------------------- */

struct AccumulateObject {
    TalObject_HEAD
    TalObject *total;
    TalObject *it;
    TalObject *binop;
    // Waits for the first call, which moves it into total and leaves null here.
    TalObject *initial;
};

static TalObject *accumulate_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    static const char *keywords[] = {"iterable", "func", "initial", nullptr};
    TalObject *iterable, *binop = Tal_None, *initial = Tal_None;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "O|O$O:accumulate", (char *const *)keywords, &iterable, &binop,
                                      &initial)) {
        return nullptr;
    }
    TalObject *it = TalObject_GetIter(iterable);
    if (it == nullptr) return nullptr;
    auto *lz = (AccumulateObject *)type->tp_alloc(type, 0);
    if (lz == nullptr) {
        Tal_DECREF(it);
        return nullptr;
    }
    lz->it = it;
    // None becomes null, which accumulate_next reads as plain addition.
    lz->binop = binop != Tal_None ? Tal_NewRef(binop) : nullptr;
    // None means that no initial value was given, so None itself cannot serve as one.
    lz->initial = initial != Tal_None ? Tal_NewRef(initial) : nullptr;
    return (TalObject *)lz;
}

static int accumulate_clear(TalObject *self) {
    auto *lz = (AccumulateObject *)self;
    Tal_CLEAR(lz->total);
    Tal_CLEAR(lz->it);
    Tal_CLEAR(lz->binop);
    Tal_CLEAR(lz->initial);
    return 0;
}

static int accumulate_traverse(TalObject *self, visitproc visit, void *arg) {
    auto *lz = (AccumulateObject *)self;
    Tal_VISIT(lz->total);
    Tal_VISIT(lz->it);
    Tal_VISIT(lz->binop);
    Tal_VISIT(lz->initial);
    return 0;
}

ITER_DEALLOC(accumulate)

static TalObject *accumulate_next(TalObject *self) {
    auto *lz = (AccumulateObject *)self;
    // The initial value comes out before the source is touched: accumulate([1, 2], initial=10)
    // gives 10, 11, 13. The reference moves from one field to the other.
    if (lz->initial != nullptr) {
        lz->total = lz->initial;
        lz->initial = nullptr;
        return Tal_NewRef(lz->total);
    }
    TalObject *item = iter_next(lz->it);
    if (item == nullptr) return iter_end();
    // Without an initial value the first item is returned as it is and the function is not called
    // for it: [1, 2, 3] gives 1, 3, 6.
    if (lz->total == nullptr) {
        lz->total = Tal_NewRef(item);
        return item;
    }
    TalObject *next;
    if (lz->binop == nullptr) {
        next = TalNumber_Add(lz->total, item);
    } else {
        TalObject *pair[2] = {lz->total, item};
        next = TalObject_Vectorcall(lz->binop, pair, 2, nullptr);
    }
    Tal_DECREF(item);
    // After a failed call total still holds the previous result, but the item has been used up.
    if (next == nullptr) return nullptr;
    // The result needs two references, one to keep as the running total and one to return.
    Tal_SETREF(lz->total, Tal_NewRef(next));
    return next;
}

ITER_TYPE(Iter_Accumulate_Type, "accumulate", Accumulate, accumulate,
          "accumulate(iterable, func=None, *, initial=None)\n--\n\nReturn series of accumulated sums (or other "
          "binary function results).",
          nullptr, nullptr);

/* ---- batched -------------------------------------------------------------- */

struct BatchedObject {
    TalObject_HEAD
    TalObject *it;
    // At least 1, as batched_new checks.
    Tal_ssize_t batch_size;
    // When true, a final batch that is short but not empty raises an error.
    bool strict;
};

static TalObject *batched_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    static const char *keywords[] = {"iterable", "n", "strict", nullptr};
    TalObject *iterable;
    Tal_ssize_t n;
    int strict = 0;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "On|$p:batched", (char *const *)keywords, &iterable, &n,
                                      &strict)) {
        return nullptr;
    }
    // With a size of 0 the reading loop would never run, and each call would return an empty tuple
    // without end.
    if (n < 1) {
        TalErr_SetString(TalExc_ValueError, "n must be at least one");
        return nullptr;
    }
    TalObject *it = TalObject_GetIter(iterable);
    if (it == nullptr) return nullptr;
    auto *bo = (BatchedObject *)type->tp_alloc(type, 0);
    if (bo == nullptr) {
        Tal_DECREF(it);
        return nullptr;
    }
    bo->it = it;
    bo->batch_size = n;
    bo->strict = strict != 0;
    return (TalObject *)bo;
}

static int batched_clear(TalObject *self) {
    Tal_CLEAR(((BatchedObject *)self)->it);
    return 0;
}

static int batched_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(((BatchedObject *)self)->it);
    return 0;
}

ITER_DEALLOC(batched)

static TalObject *batched_next(TalObject *self) {
    auto *bo = (BatchedObject *)self;
    if (bo->it == nullptr) return nullptr;
    // The list grows with the items read, so a very large n does not reserve memory for items that
    // may never come.
    TalObject *items = TalList_New(0);
    if (items == nullptr) return nullptr;
    while (TalList_GET_SIZE(items) < bo->batch_size) {
        TalObject *item = iter_next(bo->it);
        if (item == nullptr) {
            iter_end();
            if (TalErr_Occurred()) {
                // An error in the middle of a batch discards the items already read for it.
                Tal_DECREF(items);
                return nullptr;
            }
            break;
        }
        int res = TalList_Append(items, item);
        Tal_DECREF(item);
        if (res < 0) {
            Tal_DECREF(items);
            return nullptr;
        }
    }
    Tal_ssize_t got = TalList_GET_SIZE(items);
    // A short batch means the source has ended. Releasing it makes later calls stop at the first
    // test: 'abcde' with n=2 gives ab, cd, e and then the end.
    if (got < bo->batch_size) {
        Tal_CLEAR(bo->it);
        // A source whose length is a multiple of n ends here without a batch, and without an error
        // in strict mode too.
        if (got == 0) {
            Tal_DECREF(items);
            return nullptr;
        }
        // The leftover items are dropped with the list. As the source is already released, a call
        // after this error just reports the end.
        if (bo->strict) {
            Tal_DECREF(items);
            TalErr_SetString(TalExc_ValueError, "batched(): incomplete batch");
            return nullptr;
        }
    }
    TalObject *batch = TalList_AsTuple(items);
    Tal_DECREF(items);
    return batch;
}

ITER_TYPE(Iter_Batched_Type, "batched", Batched, batched,
          "batched(iterable, n, *, strict=False)\n--\n\nBatch data into tuples of length n. The last batch may be "
          "shorter than n.",
          nullptr, nullptr);

/* ---- chain ---------------------------------------------------------------- */

struct ChainObject {
    TalObject_HEAD
    TalObject *source; /* iterator over the iterables */
    TalObject *active; /* iterator of the current iterable */
};

extern TalTypeObject Iter_Chain_Type;

// Takes over the reference to source, also when the allocation fails, so callers never release it
// themselves.
static TalObject *chain_make(TalTypeObject *type, TalObject *source) {
    auto *lz = (ChainObject *)type->tp_alloc(type, 0);
    if (lz == nullptr) {
        Tal_DECREF(source);
        return nullptr;
    }
    lz->source = source;
    return (TalObject *)lz;
}

static TalObject *chain_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    if (!iter_no_keywords(type, "chain", kwds)) return nullptr;
    // Iterating over the argument tuple delays the check of each argument until its turn:
    // chain([1], 5) yields 1 before it raises TypeError.
    TalObject *source = TalObject_GetIter(args);
    return source != nullptr ? chain_make(type, source) : nullptr;
}

static TalObject *chain_from_iterable(TalObject *cls, TalObject *iterable) {
    TalObject *source = TalObject_GetIter(iterable);
    // The class arrives as the first argument, so calling this on a subclass makes an instance of
    // the subclass.
    return source != nullptr ? chain_make((TalTypeObject *)cls, source) : nullptr;
}

static int chain_clear(TalObject *self) {
    auto *lz = (ChainObject *)self;
    Tal_CLEAR(lz->source);
    Tal_CLEAR(lz->active);
    return 0;
}

static int chain_traverse(TalObject *self, visitproc visit, void *arg) {
    auto *lz = (ChainObject *)self;
    Tal_VISIT(lz->source);
    Tal_VISIT(lz->active);
    return 0;
}

ITER_DEALLOC(chain)

static TalObject *chain_next(TalObject *self) {
    auto *lz = (ChainObject *)self;
    // Looping lets any number of empty iterables in a row be passed over within one call.
    while (lz->source != nullptr) {
        if (lz->active == nullptr) {
            TalObject *iterable = iter_next(lz->source);
            if (iterable == nullptr) {
                iter_end();
                // The chain is over for good whether the source ended or raised; an exception
                // other than StopIteration stays pending for the caller.
                Tal_CLEAR(lz->source);
                return nullptr;
            }
            lz->active = TalObject_GetIter(iterable);
            Tal_DECREF(iterable);
            // An element that is not iterable also finishes the chain, and the elements after it
            // are never reached.
            if (lz->active == nullptr) {
                Tal_CLEAR(lz->source);
                return nullptr;
            }
        }
        TalObject *item = iter_next(lz->active);
        if (item != nullptr) return item;
        // An error from the current iterator keeps it in place, so the next call goes on with the
        // same one.
        if (iter_end(), TalErr_Occurred()) return nullptr;
        // The current iterable is used up; null makes the next round fetch another.
        Tal_CLEAR(lz->active);
    }
    return nullptr;
}

// Both entries are class methods, callable without an instance. The null row ends the table.
static TalMethodDef chain_methods[] = {
    {"from_iterable", (TalCFunction)chain_from_iterable, METH_O | METH_CLASS,
     "Alternative chain() constructor taking a single iterable argument that evaluates lazily."},
    {"__class_getitem__", (TalCFunction)_TalCont_ClassGetItem, METH_O | METH_CLASS,
     "Return the class itself: generic parameters are not recorded."},
    {nullptr, nullptr, 0, nullptr},
};

ITER_TYPE(
    Iter_Chain_Type, "chain", Chain, chain,
    "chain(*iterables)\n--\n\nReturn a chain object whose .__next__() method returns elements from the\n"
    "first iterable until it is exhausted, then elements from the next\niterable, until all of the iterables "
    "are exhausted.",
    nullptr, chain_methods);

/* ---- compress ------------------------------------------------------------- */

struct CompressObject {
    TalObject_HEAD
    TalObject *data;
    TalObject *selectors;
};

static TalObject *compress_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    static const char *keywords[] = {"data", "selectors", nullptr};
    TalObject *data, *selectors;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "OO:compress", (char *const *)keywords, &data, &selectors)) {
        return nullptr;
    }
    // From here on data_it has to be released by hand on every failing path until the object owns
    // it.
    TalObject *data_it = TalObject_GetIter(data);
    if (data_it == nullptr) return nullptr;
    TalObject *sel_it = TalObject_GetIter(selectors);
    auto *lz = sel_it != nullptr ? (CompressObject *)type->tp_alloc(type, 0) : nullptr;
    if (lz == nullptr) {
        Tal_DECREF(data_it);
        Tal_XDECREF(sel_it);
        return nullptr;
    }
    lz->data = data_it;
    lz->selectors = sel_it;
    return (TalObject *)lz;
}

static int compress_clear(TalObject *self) {
    auto *lz = (CompressObject *)self;
    Tal_CLEAR(lz->data);
    Tal_CLEAR(lz->selectors);
    return 0;
}

static int compress_traverse(TalObject *self, visitproc visit, void *arg) {
    auto *lz = (CompressObject *)self;
    Tal_VISIT(lz->data);
    Tal_VISIT(lz->selectors);
    return 0;
}

ITER_DEALLOC(compress)

static TalObject *compress_next(TalObject *self) {
    auto *lz = (CompressObject *)self;
    for (;;) {
        // Data is read before the selector, so when the selectors run out first, one more data
        // item has been consumed. With 'ABC' and [1, 0] the result is A, and C is read and
        // dropped.
        TalObject *datum = iter_next(lz->data);
        if (datum == nullptr) return iter_end();
        TalObject *selector = iter_next(lz->selectors);
        if (selector == nullptr) {
            Tal_DECREF(datum);
            return iter_end();
        }
        // Gives 1 for true, 0 for false and -1 when the truth test raised.
        int ok = TalObject_IsTrue(selector);
        Tal_DECREF(selector);
        if (ok > 0) return datum;
        // Reached for a false selector and for a failed test; the item is dropped in both cases,
        // and only the failure leaves the loop.
        Tal_DECREF(datum);
        if (ok < 0) return nullptr;
    }
}

ITER_TYPE(Iter_Compress_Type, "compress", Compress, compress,
          "compress(data, selectors)\n--\n\nReturn data elements corresponding to true selector elements.",
          nullptr, nullptr);

/* ---- dropwhile, takewhile, filterfalse -------------------------------------- */

struct PredicateObject {
    TalObject_HEAD
    TalObject *func;
    TalObject *it;
    bool done; /* dropwhile: dropping is over; takewhile: stopped */
};

// Common constructor of the three predicate types; name serves only the error messages. The
// function is not checked for being callable, so a wrong one shows up at the first item.
static TalObject *predicate_make(TalTypeObject *type, TalObject *args, TalObject *kwds, const char *name) {
    if (!iter_no_keywords(type, name, kwds)) return nullptr;
    TalObject *func, *iterable;
    if (!TalArg_UnpackTuple(args, name, 2, 2, &func, &iterable)) return nullptr;
    TalObject *it = TalObject_GetIter(iterable);
    if (it == nullptr) return nullptr;
    auto *lz = (PredicateObject *)type->tp_alloc(type, 0);
    if (lz == nullptr) {
        Tal_DECREF(it);
        return nullptr;
    }
    // The done flag needs no assignment, as the allocator has already set it to false.
    lz->func = Tal_NewRef(func);
    lz->it = it;
    return (TalObject *)lz;
}

static int predicate_clear(TalObject *self) {
    auto *lz = (PredicateObject *)self;
    Tal_CLEAR(lz->func);
    Tal_CLEAR(lz->it);
    return 0;
}

static int predicate_traverse(TalObject *self, visitproc visit, void *arg) {
    auto *lz = (PredicateObject *)self;
    Tal_VISIT(lz->func);
    Tal_VISIT(lz->it);
    return 0;
}

/* Truth of func(item) (or of item when func is None): 1, 0 or -1. */
static int predicate_test(PredicateObject *lz, TalObject *item) {
    if (lz->func == Tal_None) return TalObject_IsTrue(item);
    TalObject *good = TalObject_CallOneArg(lz->func, item);
    if (good == nullptr) return -1;
    int ok = TalObject_IsTrue(good);
    Tal_DECREF(good);
    return ok;
}

static TalObject *dropwhile_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    return predicate_make(type, args, kwds, "dropwhile");
}
static TalObject *takewhile_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    return predicate_make(type, args, kwds, "takewhile");
}
static TalObject *filterfalse_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    return predicate_make(type, args, kwds, "filterfalse");
}

static TalObject *dropwhile_next(TalObject *self) {
    auto *lz = (PredicateObject *)self;
    for (;;) {
        TalObject *item = iter_next(lz->it);
        if (item == nullptr) return iter_end();
        // Once dropping is over the predicate is not called again: with x < 5 over [1, 4, 6, 3],
        // the items 1 and 4 are dropped, and both 6 and 3 come out.
        if (lz->done) return item;
        int ok = predicate_test(lz, item);
        // The first item that fails the test belongs to the output, so it is returned and not
        // dropped.
        if (ok == 0) {
            lz->done = true;
            return item;
        }
        Tal_DECREF(item);
        // After an error the tested item is lost, but dropping is not over and goes on with the
        // next call.
        if (ok < 0) return nullptr;
    }
}

static TalObject *takewhile_next(TalObject *self) {
    auto *lz = (PredicateObject *)self;
    // Once stopped, the source is not read any more.
    if (lz->done) return nullptr;
    TalObject *item = iter_next(lz->it);
    if (item == nullptr) return iter_end();
    int ok = predicate_test(lz, item);
    if (ok > 0) return item;
    Tal_DECREF(item);
    // The failing item has already left the source and is lost to other readers: with x < 5 over
    // [1, 4, 6, 3], 6 disappears and 3 remains in the source. An error in the predicate does not
    // set the flag, so a later call may go on.
    if (ok == 0) lz->done = true;
    return nullptr;
}

static TalObject *filterfalse_next(TalObject *self) {
    auto *lz = (PredicateObject *)self;
    // Items that test true are skipped inside one call until a false one, the end or an error
    // turns up.
    for (;;) {
        TalObject *item = iter_next(lz->it);
        if (item == nullptr) return iter_end();
        int ok = predicate_test(lz, item);
        if (ok == 0) return item;
        Tal_DECREF(item);
        if (ok < 0) return nullptr;
    }
}

// One deallocator is enough for the three types, as they share the same struct and clear function.
static void predicate_dealloc(TalObject *self) { iter_gc_dealloc(self, predicate_clear); }

// Like ITER_TYPE, but with the struct, traverse, clear and dealloc fixed; only the new and next
// functions are found by prefix.
#define PREDICATE_TYPE(var, name, prefix, doc) \
    TalTypeObject var = { \
        .ob_base = TalVarObject_HEAD_INIT(NULL, 0), \
        .tp_name = "itertools." name, \
        .tp_basicsize = sizeof(PredicateObject), \
        .tp_dealloc = predicate_dealloc, \
        .tp_getattro = TalObject_GenericGetAttr, \
        .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE, \
        .tp_doc = doc, \
        .tp_traverse = predicate_traverse, \
        .tp_clear = predicate_clear, \
        .tp_iter = TalObject_SelfIter, \
        .tp_iternext = prefix##_next, \
        .tp_alloc = TalType_GenericAlloc, \
        .tp_new = prefix##_new, \
        .tp_free = TalObject_GC_Del, \
    }

PREDICATE_TYPE(Iter_Dropwhile_Type, "dropwhile", dropwhile,
               "dropwhile(predicate, iterable, /)\n--\n\nDrop items from the iterable while predicate(item) is "
               "true.\n\nAfterwards, return every element until the iterable is exhausted.");
PREDICATE_TYPE(
    Iter_Takewhile_Type, "takewhile", takewhile,
    "takewhile(predicate, iterable, /)\n--\n\nReturn successive entries from an iterable as long as the "
    "predicate evaluates to true for each entry.");
PREDICATE_TYPE(Iter_Filterfalse_Type, "filterfalse", filterfalse,
               "filterfalse(function, iterable, /)\n--\n\nReturn those items of iterable for which function(item) "
               "is false.\n\nIf function is None, return the items that are false.");

/* ---- groupby -------------------------------------------------------------- */

struct GroupbyObject {
    TalObject_HEAD
    TalObject *it;
    // None when no key function was given; each value is then its own key.
    TalObject *keyfunc;
    // Key of the group handed out last, or null before the first group.
    TalObject *tgtkey;
    // Key that belongs to currvalue. It is null when no value has been read ahead, and that is
    // what makes groupby_next read one.
    TalObject *currkey;
    // A value read from the source but not yet given out. It may belong to the group after the
    // current one.
    TalObject *currvalue;
    TalObject *currgrouper; /* borrowed: the grouper that may still read */
};

// Iterator over one group. It holds no values of its own but reads through its groupby, so all
// groupers and their parent advance the same source.
struct GrouperObject {
    TalObject_HEAD
    TalObject *parent;
    // A separate reference, because the parent's own field changes when it moves to another group.
    TalObject *tgtkey;
};

extern TalTypeObject Iter_Groupby_Type;
extern TalTypeObject Iter_Grouper_Type;

static TalObject *groupby_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    static const char *keywords[] = {"iterable", "key", nullptr};
    TalObject *iterable, *keyfunc = Tal_None;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "O|O:groupby", (char *const *)keywords, &iterable, &keyfunc)) {
        return nullptr;
    }
    TalObject *it = TalObject_GetIter(iterable);
    if (it == nullptr) return nullptr;
    auto *gbo = (GroupbyObject *)type->tp_alloc(type, 0);
    if (gbo == nullptr) {
        Tal_DECREF(it);
        return nullptr;
    }
    gbo->it = it;
    gbo->keyfunc = Tal_NewRef(keyfunc);
    return (TalObject *)gbo;
}

// The currgrouper field is left out because it is not owned; releasing it here would drop a
// reference that was never taken.
static int groupby_clear(TalObject *self) {
    auto *gbo = (GroupbyObject *)self;
    Tal_CLEAR(gbo->it);
    Tal_CLEAR(gbo->keyfunc);
    Tal_CLEAR(gbo->tgtkey);
    Tal_CLEAR(gbo->currkey);
    Tal_CLEAR(gbo->currvalue);
    return 0;
}

// Only owned fields are visited. Visiting the borrowed currgrouper would make the collector's
// reference counts wrong.
static int groupby_traverse(TalObject *self, visitproc visit, void *arg) {
    auto *gbo = (GroupbyObject *)self;
    Tal_VISIT(gbo->it);
    Tal_VISIT(gbo->keyfunc);
    Tal_VISIT(gbo->tgtkey);
    Tal_VISIT(gbo->currkey);
    Tal_VISIT(gbo->currvalue);
    return 0;
}

ITER_DEALLOC(groupby)

/* Reads the next value and its key into currvalue/currkey: 1, 0 at the
   end, -1 on error. */
static int groupby_step(GroupbyObject *gbo) {
    TalObject *value = iter_next(gbo->it);
    if (value == nullptr) {
        iter_end();
        return TalErr_Occurred() ? -1 : 0;
    }
    TalObject *key;
    if (gbo->keyfunc == Tal_None) {
        key = Tal_NewRef(value);
    } else {
        key = TalObject_CallOneArg(gbo->keyfunc, value);
        // A failing key function loses the value just read, while the earlier value and key stay
        // in place.
        if (key == nullptr) {
            Tal_DECREF(value);
            return -1;
        }
    }
    // Both fields change only after the key is known, so they describe the same item.
    Tal_XSETREF(gbo->currvalue, value);
    Tal_XSETREF(gbo->currkey, key);
    return 1;
}

static TalObject *grouper_make(GroupbyObject *parent, TalObject *tgtkey) {
    // This allocator does not zero the fields, so both references must be set before the object is
    // tracked.
    GrouperObject *igo = TalObject_GC_New(GrouperObject, &Iter_Grouper_Type);
    if (igo == nullptr) return nullptr;
    igo->parent = Tal_NewRef(parent);
    igo->tgtkey = Tal_NewRef(tgtkey);
    // No reference is taken, as the grouper already owns its parent and a second link would form a
    // cycle. The pointer is only compared with and never followed.
    parent->currgrouper = (TalObject *)igo;
    // Tracking comes last, when a traversal finds valid fields.
    TalObject_GC_Track(igo);
    return (TalObject *)igo;
}

static TalObject *groupby_next(TalObject *self) {
    auto *gbo = (GroupbyObject *)self;
    // Cuts off the previous grouper first, so it stays stopped even if this call fails or reaches
    // the end.
    gbo->currgrouper = nullptr;
    /* Skip what is left of the current group. */
    for (;;) {
        // For 'AAB' the first call reads A here and then leaves through the branch for a null
        // tgtkey. If that group is never read, the second call finds A equal to A, steps to the
        // second A, steps to B and stops there because the keys differ.
        if (gbo->currkey == nullptr) {
            int status = groupby_step(gbo);
            if (status <= 0) return nullptr;
        } else if (gbo->tgtkey == nullptr) {
            break;
        } else {
            // Only neighbouring keys are compared, so a key that comes back later starts a new
            // group: 'ABA' gives three groups.
            int same = TalObject_RichCompareBool(gbo->tgtkey, gbo->currkey, Tal_EQ);
            if (same < 0) return nullptr;
            if (!same) break;
            int status = groupby_step(gbo);
            if (status <= 0) return nullptr;
        }
    }
    // The null-tolerant form is needed because no target key exists before the first group.
    Tal_XSETREF(gbo->tgtkey, Tal_NewRef(gbo->currkey));
    TalObject *grouper = grouper_make(gbo, gbo->tgtkey);
    if (grouper == nullptr) return nullptr;
    TalObject *res = TalTuple_Pack(2, gbo->currkey, grouper);
    // The tuple holds its own reference; if packing failed, this release frees the grouper.
    Tal_DECREF(grouper);
    return res;
}

ITER_TYPE(Iter_Groupby_Type, "groupby", Groupby, groupby,
          "groupby(iterable, key=None)\n--\n\nmake an iterator that returns consecutive keys and groups from the "
          "iterable",
          nullptr, nullptr);

static int grouper_clear(TalObject *self) {
    auto *igo = (GrouperObject *)self;
    Tal_CLEAR(igo->parent);
    Tal_CLEAR(igo->tgtkey);
    return 0;
}

static int grouper_traverse(TalObject *self, visitproc visit, void *arg) {
    auto *igo = (GrouperObject *)self;
    Tal_VISIT(igo->parent);
    Tal_VISIT(igo->tgtkey);
    return 0;
}

ITER_DEALLOC(grouper)

static TalObject *grouper_next(TalObject *self) {
    auto *igo = (GrouperObject *)self;
    auto *gbo = (GroupbyObject *)igo->parent;
    /* A grouper stops once its groupby has moved on to another group. */
    if (gbo->currgrouper != self) return nullptr;
    // A value read ahead, such as the one groupby_next stopped on, is used before anything new is
    // read.
    if (gbo->currvalue == nullptr) {
        if (groupby_step(gbo) <= 0) return nullptr;
    }
    int same = TalObject_RichCompareBool(igo->tgtkey, gbo->currkey, Tal_EQ);
    // On a different key the value and its key stay stored, so groupby_next can open the next
    // group with them. Asking this grouper again gives the same end.
    if (same <= 0) return nullptr;
    TalObject *value = gbo->currvalue;
    // The reference passes to the caller. The key is cleared along with it, so that the next
    // groupby_next reads a new item and does not test a used one.
    gbo->currvalue = nullptr;
    Tal_CLEAR(gbo->currkey);
    return value;
}

// Keeps scripts from creating groupers; grouper_make gets around it by allocating the object
// directly.
static TalObject *grouper_new(TalTypeObject *, TalObject *, TalObject *) {
    TalErr_SetString(TalExc_TypeError, "cannot create 'itertools._grouper' instances");
    return nullptr;
}

// Written out by hand because it differs from ITER_TYPE: without the base-type flag it cannot be
// subclassed, and it has no allocator, repr, doc or methods.
TalTypeObject Iter_Grouper_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "itertools._grouper",
    .tp_basicsize = sizeof(GrouperObject),
    .tp_dealloc = grouper_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_traverse = grouper_traverse,
    .tp_clear = grouper_clear,
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = grouper_next,
    .tp_new = grouper_new,
    .tp_free = TalObject_GC_Del,
};

/* ---- islice --------------------------------------------------------------- */

struct IsliceObject {
    TalObject_HEAD
    TalObject *it;
    // Index in the source of the next item to return.
    Tal_ssize_t next;
    Tal_ssize_t stop; /* -1: no stop */
    // At least 1, as islice_new checks.
    Tal_ssize_t step;
    // Number of items taken from the source so far, counting the skipped ones.
    Tal_ssize_t cnt;
};

/* An islice bound: None (gives fallback) or an integer 0 <= x <= maxsize. */
static int islice_bound(TalObject *obj, Tal_ssize_t fallback, Tal_ssize_t *out) {
    if (obj == Tal_None) {
        *out = fallback;
        return 0;
    }
    // Returns -1 without an exception here and for negative values; the callers set their own
    // message.
    if (!TalIndex_Check(obj)) return -1;
    Tal_ssize_t value = TalNumber_AsSsize_t(obj, TalExc_OverflowError);
    if (value == -1 && TalErr_Occurred()) {
        // Clears the overflow or conversion error, so that the caller's ValueError is the only one
        // pending.
        TalErr_Clear();
        return -1;
    }
    *out = value;
    return value < 0 ? -1 : 0;
}

static TalObject *islice_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    if (!iter_no_keywords(type, "islice", kwds)) return nullptr;
    Tal_ssize_t nargs = TalTuple_GET_SIZE(args);
    TalObject *seq, *a1 = nullptr, *a2 = nullptr, *a3 = nullptr;
    if (!TalArg_UnpackTuple(args, "islice", 2, 4, &seq, &a1, &a2, &a3)) return nullptr;
    // A stop of -1 cannot come from a valid argument, so it is free to mean that there is no
    // limit.
    Tal_ssize_t start = 0, stop = -1, step = 1;
    // With two arguments the second one is the stop; with three or four it is the start.
    if (nargs == 2) {
        if (islice_bound(a1, -1, &stop) < 0) {
            TalErr_SetString(TalExc_ValueError,
                             "Stop argument for islice() must be None or an integer: 0 <= x <= sys.maxsize.");
            return nullptr;
        }
    } else {
        if (islice_bound(a1, 0, &start) < 0 || islice_bound(a2, -1, &stop) < 0) {
            TalErr_SetString(TalExc_ValueError,
                             "Indices for islice() must be None or an integer: 0 <= x <= sys.maxsize.");
            return nullptr;
        }
        if (a3 != nullptr && a3 != Tal_None) {
            // The bound check lets 0 through, so a zero step has to be refused separately; it
            // would never move forward.
            if (islice_bound(a3, 1, &step) < 0 || step < 1) {
                TalErr_SetString(TalExc_ValueError, "Step for islice() must be a positive integer or None.");
                return nullptr;
            }
        }
    }
    TalObject *it = TalObject_GetIter(seq);
    if (it == nullptr) return nullptr;
    auto *lz = (IsliceObject *)type->tp_alloc(type, 0);
    if (lz == nullptr) {
        Tal_DECREF(it);
        return nullptr;
    }
    lz->it = it;
    // The taken count begins at 0, so the first call skips as many items as start says.
    lz->next = start;
    lz->stop = stop;
    lz->step = step;
    return (TalObject *)lz;
}

static int islice_clear(TalObject *self) {
    Tal_CLEAR(((IsliceObject *)self)->it);
    return 0;
}

static int islice_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(((IsliceObject *)self)->it);
    return 0;
}

ITER_DEALLOC(islice)

static TalObject *islice_next(TalObject *self) {
    auto *lz = (IsliceObject *)self;
    if (lz->it == nullptr) return nullptr;
    // Passes over the items between two results. For 'ABCDEFG' with start 2 and step 2, the first
    // call drops A and B and returns C with cnt 3 and next 4; the second call drops D and returns
    // E.
    while (lz->cnt < lz->next) {
        TalObject *item = iter_next(lz->it);
        if (item == nullptr) goto empty;
        Tal_DECREF(item);
        lz->cnt++;
    }
    // Tested after the skipping, so a start beyond the stop still consumes items: a start of 5
    // with a stop of 3 takes five items and returns none.
    if (lz->stop != -1 && lz->cnt >= lz->stop) goto empty;
    {
        // The braces end the scope of these variables before the label, because C++ forbids a goto
        // past their initialisation.
        TalObject *item = iter_next(lz->it);
        if (item == nullptr) goto empty;
        lz->cnt++;
        Tal_ssize_t oldnext = lz->next;
        lz->next += lz->step;
        // Holding next at the stop limits how much is skipped later. With start 0, stop 5 and step
        // 3, items 0 and 3 are returned and next becomes 5 instead of 6, so the last call takes
        // just item 4 and the source has lost five items in all.
        if (lz->next < oldnext || (lz->stop != -1 && lz->next > lz->stop)) lz->next = lz->stop;
        return item;
    }
empty:
    // Also reached when the stop was hit with no exception pending; there is then nothing to
    // clear.
    iter_end();
    /* Release the source at the end, as the slice is done with it. */
    if (!TalErr_Occurred()) Tal_CLEAR(lz->it);
    return nullptr;
}

ITER_TYPE(Iter_Islice_Type, "islice", Islice, islice,
          "islice(iterable, stop) --> islice object\nislice(iterable, start, stop[, step]) --> islice object\n\n"
          "Return an iterator whose next() method returns selected values from an\niterable.",
          nullptr, nullptr);

/* ---- pairwise ------------------------------------------------------------- */

struct PairwiseObject {
    TalObject_HEAD
    TalObject *it;
    // Left half of the next pair, or null before the first item is read.
    TalObject *old;
};

static TalObject *pairwise_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    if (!iter_no_keywords(type, "pairwise", kwds)) return nullptr;
    TalObject *iterable;
    if (!TalArg_UnpackTuple(args, "pairwise", 1, 1, &iterable)) return nullptr;
    TalObject *it = TalObject_GetIter(iterable);
    if (it == nullptr) return nullptr;
    auto *po = (PairwiseObject *)type->tp_alloc(type, 0);
    if (po == nullptr) {
        Tal_DECREF(it);
        return nullptr;
    }
    po->it = it;
    return (TalObject *)po;
}

static int pairwise_clear(TalObject *self) {
    auto *po = (PairwiseObject *)self;
    Tal_CLEAR(po->it);
    Tal_CLEAR(po->old);
    return 0;
}

static int pairwise_traverse(TalObject *self, visitproc visit, void *arg) {
    auto *po = (PairwiseObject *)self;
    Tal_VISIT(po->it);
    Tal_VISIT(po->old);
    return 0;
}

ITER_DEALLOC(pairwise)

static TalObject *pairwise_next(TalObject *self) {
    auto *po = (PairwiseObject *)self;
    TalObject *it = po->it;
    if (it == nullptr) return nullptr;
    Tal_INCREF(it); /* the calls below may run code that clears po */
    // The first call reads two items and each later one reads one: [1, 2, 3] gives (1, 2) and then
    // (2, 3).
    if (po->old == nullptr) {
        po->old = iter_next(it);
        if (po->old == nullptr) {
            iter_end();
            Tal_CLEAR(po->it);
            Tal_DECREF(it);
            return nullptr;
        }
    }
    // A separate reference is needed because reading the next item can run code that replaces or
    // clears the field.
    TalObject *old = Tal_NewRef(po->old);
    TalObject *item = iter_next(it);
    Tal_DECREF(it);
    // An end and an error both finish the iterator. A source with a single item arrives here on
    // the first call and gives no pair.
    if (item == nullptr) {
        iter_end();
        Tal_DECREF(old);
        Tal_CLEAR(po->it);
        Tal_CLEAR(po->old);
        return nullptr;
    }
    TalObject *res = TalTuple_Pack(2, old, item);
    Tal_DECREF(old);
    // The item's reference moves into the field to become the left half next time; the tuple holds
    // references of its own.
    Tal_XSETREF(po->old, item);
    return res;
}

ITER_TYPE(Iter_Pairwise_Type, "pairwise", Pairwise, pairwise,
          "pairwise(iterable, /)\n--\n\nReturn an iterator of overlapping pairs taken from the input iterator.\n\n"
          "    s -> (s0,s1), (s1,s2), (s2, s3), ...",
          nullptr, nullptr);

/* ---- starmap -------------------------------------------------------------- */

struct StarmapObject {
    TalObject_HEAD
    TalObject *func;
    TalObject *it;
};

static TalObject *starmap_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    if (!iter_no_keywords(type, "starmap", kwds)) return nullptr;
    TalObject *func, *iterable;
    if (!TalArg_UnpackTuple(args, "starmap", 2, 2, &func, &iterable)) return nullptr;
    TalObject *it = TalObject_GetIter(iterable);
    if (it == nullptr) return nullptr;
    auto *lz = (StarmapObject *)type->tp_alloc(type, 0);
    if (lz == nullptr) {
        Tal_DECREF(it);
        return nullptr;
    }
    lz->func = Tal_NewRef(func);
    lz->it = it;
    return (TalObject *)lz;
}

static int starmap_clear(TalObject *self) {
    auto *lz = (StarmapObject *)self;
    Tal_CLEAR(lz->func);
    Tal_CLEAR(lz->it);
    return 0;
}

static int starmap_traverse(TalObject *self, visitproc visit, void *arg) {
    auto *lz = (StarmapObject *)self;
    Tal_VISIT(lz->func);
    Tal_VISIT(lz->it);
    return 0;
}

ITER_DEALLOC(starmap)

static TalObject *starmap_next(TalObject *self) {
    auto *lz = (StarmapObject *)self;
    TalObject *args = iter_next(lz->it);
    if (args == nullptr) return iter_end();
    // An exact tuple is passed on as it is; lists, tuple subclasses and other iterables are turned
    // into a plain tuple first.
    if (!TalTuple_CheckExact(args)) {
        // The new tuple is made before the old object is released. If the conversion fails, args
        // becomes null and there is nothing left to free.
        Tal_SETREF(args, TalSequence_Tuple(args));
        if (args == nullptr) return nullptr;
    }
    // The tuple's items become separate positional arguments: pow with (2, 5) gives 32.
    TalObject *res = TalObject_Call(lz->func, args, nullptr);
    Tal_DECREF(args);
    return res;
}

ITER_TYPE(Iter_Starmap_Type, "starmap", Starmap, starmap,
          "starmap(function, iterable, /)\n--\n\nReturn an iterator whose values are returned from the function "
          "evaluated with an argument tuple taken from the given sequence.",
          nullptr, nullptr);

/* ---- zip_longest ---------------------------------------------------------- */

struct ZipLongestObject {
    TalObject_HEAD
    Tal_ssize_t tuplesize;
    // Counts the iterators that have not ended; 0 means the whole object is finished.
    Tal_ssize_t numactive;
    TalObject *ittuple; /* tuple of iterators; an exhausted one is None */
    // Stands in for each iterator that has ended; it is None unless the caller gave another value.
    TalObject *fillvalue;
};

static TalObject *zip_longest_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    TalObject *fillvalue = Tal_None;
    // Keywords are checked by hand because the number of positional arguments is open.
    if (kwds != nullptr && TalDict_GET_SIZE(kwds) > 0) {
        TalObject *value = nullptr;
        // Only one keyword is legal. With two or more the lookup is skipped, so value stays null
        // and the TypeError below is raised.
        if (TalDict_GET_SIZE(kwds) == 1) {
            TalObject *name = TalUnicode_FromString("fillvalue");
            if (name == nullptr) return nullptr;
            value = TalDict_GetItemWithError(kwds, name);
            Tal_DECREF(name);
            // Separates a failed lookup from a missing key, as both return null.
            if (value == nullptr && TalErr_Occurred()) return nullptr;
        }
        if (value == nullptr) {
            TalErr_SetString(TalExc_TypeError, "zip_longest() got an unexpected keyword argument");
            return nullptr;
        }
        fillvalue = value;
    }
    Tal_ssize_t n = TalTuple_GET_SIZE(args);
    TalObject *ittuple = TalTuple_New(n);
    if (ittuple == nullptr) return nullptr;
    for (Tal_ssize_t i = 0; i < n; i++) {
        TalObject *it = TalObject_GetIter(TalTuple_GET_ITEM(args, i));
        if (it == nullptr) {
            // Slots not yet filled are null, so releasing the tuple drops just the iterators made
            // so far.
            Tal_DECREF(ittuple);
            return nullptr;
        }
        // The tuple takes over the reference to it.
        TalTuple_SET_ITEM(ittuple, i, it);
    }
    auto *lz = (ZipLongestObject *)type->tp_alloc(type, 0);
    if (lz == nullptr) {
        Tal_DECREF(ittuple);
        return nullptr;
    }
    lz->ittuple = ittuple;
    lz->tuplesize = n;
    lz->numactive = n;
    // The value is borrowed from the keyword dictionary or is None, so the object takes its own
    // reference.
    lz->fillvalue = Tal_NewRef(fillvalue);
    return (TalObject *)lz;
}

static int zip_longest_clear(TalObject *self) {
    auto *lz = (ZipLongestObject *)self;
    Tal_CLEAR(lz->ittuple);
    Tal_CLEAR(lz->fillvalue);
    return 0;
}

static int zip_longest_traverse(TalObject *self, visitproc visit, void *arg) {
    auto *lz = (ZipLongestObject *)self;
    Tal_VISIT(lz->ittuple);
    Tal_VISIT(lz->fillvalue);
    return 0;
}

ITER_DEALLOC(zip_longest)

static TalObject *zip_longest_next(TalObject *self) {
    auto *lz = (ZipLongestObject *)self;
    // With no arguments there is nothing to zip, so the iterator ends at once and yields no empty
    // tuples.
    if (lz->tuplesize == 0 || lz->numactive == 0) return nullptr;
    TalObject *result = TalTuple_New(lz->tuplesize);
    if (result == nullptr) return nullptr;
    for (Tal_ssize_t i = 0; i < lz->tuplesize; i++) {
        TalObject *it = TalTuple_GET_ITEM(lz->ittuple, i);
        TalObject *item;
        // None marks a slot whose iterator has ended, so that iterator is never asked again.
        if (it == Tal_None) {
            item = Tal_NewRef(lz->fillvalue);
        } else {
            item = iter_next(it);
            if (item == nullptr) {
                iter_end();
                if (TalErr_Occurred()) {
                    // An error from any one iterator finishes the whole object; later calls report
                    // the end.
                    lz->numactive = 0;
                    Tal_DECREF(result);
                    return nullptr;
                }
                lz->numactive--;
                // When the last live iterator ends, the row begun here is thrown away, so a row of
                // nothing but fill values never appears. For 'AB' and 'x' the rows are ('A', 'x')
                // and ('B', None), and then it ends.
                if (lz->numactive == 0) {
                    Tal_DECREF(result);
                    return nullptr;
                }
                /* The tuple is private to this object: replace in place. */
                TalTuple_SET_ITEM(lz->ittuple, i, Tal_NewRef(Tal_None));
                // Setting a tuple slot does not release what was in it, so the old iterator is
                // released by hand, after its slot has been replaced.
                Tal_DECREF(it);
                item = Tal_NewRef(lz->fillvalue);
            }
        }
        // The result takes over the reference, so nothing is released in this loop on success.
        TalTuple_SET_ITEM(result, i, item);
    }
    return result;
}

ITER_TYPE(Iter_ZipLongest_Type, "zip_longest", ZipLongest, zip_longest,
          "zip_longest(*iterables, fillvalue=None)\n--\n\nReturn a zip_longest object whose .__next__() method "
          "returns a tuple where\nthe i-th element comes from the i-th iterable argument.",
          nullptr, nullptr);

/* ---- module ------------------------------------------------------------- */

static TalMethodDef itertools_functions[] = {
    {"tee", _TalCFunction_CAST(itertools_tee), METH_FASTCALL,
     "tee($module, iterable, n=2, /)\n--\n\nReturns a tuple of n independent iterators."},
    {nullptr, nullptr, 0, nullptr},
};

/* The private types (_grouper, _tee, _tee_dataobject) are published under
   their own names too. */
static int itertools_exec(TalObject *module) {
    // Lists the types of this file together with the combinatoric and tee types. A new iterator
    // type has to be added here to be readied and published.
    TalTypeObject *const types[] = {
        &Iter_Accumulate_Type, &Iter_Batched_Type,      &Iter_Chain_Type,      &Iter_Combinations_Type,
        &Iter_CWR_Type,        &Iter_Compress_Type,     &Iter_Count_Type,      &Iter_Cycle_Type,
        &Iter_Dropwhile_Type,  &Iter_Filterfalse_Type,  &Iter_Groupby_Type,    &Iter_Islice_Type,
        &Iter_Pairwise_Type,   &Iter_Permutations_Type, &Iter_Product_Type,    &Iter_Repeat_Type,
        &Iter_Starmap_Type,    &Iter_Takewhile_Type,    &Iter_ZipLongest_Type, &Iter_Grouper_Type,
        &Iter_Tee_Type,        &Iter_TeeData_Type,
    };
    // Static types must be readied before use, as that fills in what they inherit from their base.
    // All are done before the first one is added to the module.
    if (_TalStdlib_ReadyStaticTypes(types, std::size(types)) < 0) {
        return -1;
    }
    for (TalTypeObject *type : types) {
        if (TalModule_AddType(module, type) < 0) {
            return -1;
        }
    }
    return 0;
}

static TalModuleDef_Slot itertools_slots[] = TAL_STDLIB_SLOTS(itertools_exec);

// The state size is 0 and the last three hooks are null because the types are static and each
// iterator keeps its data in its own object.
static TalModuleDef itertools_module = {
    TalModuleDef_HEAD_INIT,
    "itertools",
    "Functional tools for creating and using iterators.\n\n"
    "Infinite iterators:\ncount(start=0, step=1) --> start, start+step, start+2*step, ...\n"
    "cycle(p) --> p0, p1, ... plast, p0, p1, ...\nrepeat(elem [,n]) --> elem, elem, elem, ... endlessly or up to "
    "n times\n",
    0,
    itertools_functions,
    itertools_slots,
    nullptr,
    nullptr,
    nullptr,
};

// Only returns the definition; the types are readied and added later, when itertools_exec runs.
extern "C" TalObject *TalInit_itertools(void) { return TalModuleDef_Init(&itertools_module); }
