/* The combinatoric iterators of the native itertools module: product,
   permutations, combinations and combinations_with_replacement. Each keeps
   its pools as tuples and walks index arrays in lexicographic order,
   building one result tuple per step. Built into libtalvo3.14 from
   runtime/src/stdlib. */
#include "stdlib/itertools_impl.h"

#include <cstring>

/* An index array of n entries (at least one slot), or NULL with
   MemoryError set. */
static Tal_ssize_t *comb_indices(Tal_ssize_t n) {
    // The limit is tested by division, because n * sizeof(Tal_ssize_t) could itself wrap around.
    // One slot is still requested for n == 0, so a NULL return means failure and not an empty
    // array.
    if (n < 0 || (size_t)n > TAL_SSIZE_T_MAX / sizeof(Tal_ssize_t)) {
        TalErr_NoMemory();
        return nullptr;
    }
    auto *indices = (Tal_ssize_t *)TalMem_Malloc((size_t)(n ? n : 1) * sizeof(Tal_ssize_t));
    if (indices == nullptr) TalErr_NoMemory();
    return indices;
}

/* The tuple (pool[indices[0]], ..., pool[indices[r-1]]). */
static TalObject *comb_result(TalObject *pool, const Tal_ssize_t *indices, Tal_ssize_t r) {
    TalObject *result = TalTuple_New(r);
    if (result == nullptr) return nullptr;
    for (Tal_ssize_t i = 0; i < r; i++) {
        // Storing into the new tuple hands over a reference, so one is taken first and the pool
        // keeps its own.
        TalTuple_SET_ITEM(result, i, Tal_NewRef(TalTuple_GET_ITEM(pool, indices[i])));
    }
    return result;
}

/* ---- product -------------------------------------------------------------- */

struct ProductObject {
    TalObject_HEAD
    TalObject *pools; /* tuple of tuples, one per position */
    // Current position in each pool; the last one moves fastest. Plain memory owned by the object
    // and released in product_dealloc.
    Tal_ssize_t *indices;
    // False until the first product_next call, which has to deliver the starting indices without
    // advancing them.
    bool started;
    // Stays set once the end is reached, so later calls return NULL without touching the indices.
    bool stopped;
};

static TalObject *product_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    Tal_ssize_t repeat = 1;
    if (kwds != nullptr && TalDict_GET_SIZE(kwds) > 0) {
        static const char *keywords[] = {"repeat", nullptr};
        // The positional arguments are all iterables, so an empty tuple is parsed in their place
        // and only repeat can be taken from the keywords.
        TalObject *empty = TalTuple_New(0);
        if (empty == nullptr) return nullptr;
        int ok = TalArg_ParseTupleAndKeywords(empty, kwds, "|n:product", (char *const *)keywords, &repeat);
        Tal_DECREF(empty);
        if (!ok) return nullptr;
        if (repeat < 0) {
            TalErr_SetString(TalExc_ValueError, "repeat argument cannot be negative");
            return nullptr;
        }
    }
    Tal_ssize_t nargs = TalTuple_GET_SIZE(args);
    // Comparing nargs with the quotient finds an overflow before the multiplication is done.
    if (repeat && nargs > TAL_SSIZE_T_MAX / repeat) {
        TalErr_SetString(TalExc_OverflowError, "repeat argument too large");
        return nullptr;
    }
    Tal_ssize_t npools = nargs * repeat;
    Tal_ssize_t *indices = comb_indices(npools);
    if (indices == nullptr) return nullptr;
    TalObject *pools = TalTuple_New(npools);
    if (pools == nullptr) {
        TalMem_Free(indices);
        return nullptr;
    }
    for (Tal_ssize_t i = 0; i < nargs; i++) {
        TalObject *pool = TalSequence_Tuple(TalTuple_GET_ITEM(args, i));
        if (pool == nullptr) {
            Tal_DECREF(pools);
            TalMem_Free(indices);
            return nullptr;
        }
        TalTuple_SET_ITEM(pools, i, pool);
        indices[i] = 0;
    }
    // Later rounds share the tuples of the first round, because a one-shot iterable could not be
    // read a second time. Slot i takes the tuple of slot i - nargs: with pools A and B and repeat
    // 2, slots 2 and 3 copy slots 0 and 1, giving A, B, A, B.
    for (Tal_ssize_t i = nargs; i < npools; i++) {
        TalTuple_SET_ITEM(pools, i, Tal_NewRef(TalTuple_GET_ITEM(pools, i - nargs)));
        indices[i] = 0;
    }
    auto *lz = (ProductObject *)type->tp_alloc(type, 0);
    if (lz == nullptr) {
        Tal_DECREF(pools);
        TalMem_Free(indices);
        return nullptr;
    }
    // From here the object owns both allocations. started and stopped are not assigned, so they
    // rely on tp_alloc returning zeroed memory.
    lz->pools = pools;
    lz->indices = indices;
    return (TalObject *)lz;
}

static int product_clear(TalObject *self) {
    Tal_CLEAR(((ProductObject *)self)->pools);
    return 0;
}

static int product_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(((ProductObject *)self)->pools);
    return 0;
}

// The index array goes first, because iter_gc_dealloc frees the object and the pointer could not
// be read afterwards.
static void product_dealloc(TalObject *self) {
    TalMem_Free(((ProductObject *)self)->indices);
    iter_gc_dealloc(self, product_clear);
}

// Counts like an odometer. With pools of 2 and 3 elements, indices (0, 2) step to (0, 3), which is
// out of range, so the last one returns to 0 and the carry makes (1, 0). After (1, 2) both
// positions wrap, i ends at -1 and the iteration stops.
static TalObject *product_next(TalObject *self) {
    auto *lz = (ProductObject *)self;
    if (lz->stopped) return nullptr;
    Tal_ssize_t npools = TalTuple_GET_SIZE(lz->pools);
    if (!lz->started) {
        lz->started = true;
        // One empty pool means there is no result at all, and index 0 would not exist in it, so
        // this check must come before any tuple is built. With no pools the loop finds nothing and
        // a single empty tuple is returned.
        for (Tal_ssize_t i = 0; i < npools; i++) {
            if (TalTuple_GET_SIZE(TalTuple_GET_ITEM(lz->pools, i)) == 0) {
                lz->stopped = true;
                return nullptr;
            }
        }
    } else {
        /* Advance the rightmost index that has room, resetting those after it. */
        Tal_ssize_t i = npools - 1;
        for (; i >= 0; i--) {
            TalObject *pool = TalTuple_GET_ITEM(lz->pools, i);
            if (++lz->indices[i] < TalTuple_GET_SIZE(pool)) break;
            lz->indices[i] = 0;
        }
        if (i < 0) {
            lz->stopped = true;
            return nullptr;
        }
    }
    TalObject *result = TalTuple_New(npools);
    if (result == nullptr) return nullptr;
    for (Tal_ssize_t i = 0; i < npools; i++) {
        TalObject *pool = TalTuple_GET_ITEM(lz->pools, i);
        TalTuple_SET_ITEM(result, i, Tal_NewRef(TalTuple_GET_ITEM(pool, lz->indices[i])));
    }
    return result;
}

/* ---- combinations ----------------------------------------------------------- */

struct CombObject {
    TalObject_HEAD
    TalObject *pool;
    // Holds r entries for the two combination types. Permutations keep all n, and the first r of
    // them form the result.
    Tal_ssize_t *indices;
    // cycles[i] runs from n - i down to 1 and tells how many choices position i still has, the
    // current one included. NULL for the other types.
    Tal_ssize_t *cycles; /* permutations only */
    Tal_ssize_t r;
    bool started;
    // Can be true from construction on, when the pool is too small for any result.
    bool stopped;
};

static int comb_clear(TalObject *self) {
    Tal_CLEAR(((CombObject *)self)->pool);
    return 0;
}

static int comb_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(((CombObject *)self)->pool);
    return 0;
}

// cycles may be NULL here, which TalMem_Free accepts. Both arrays must be freed before
// iter_gc_dealloc releases the object that points to them.
static void comb_dealloc(TalObject *self) {
    auto *co = (CombObject *)self;
    TalMem_Free(co->indices);
    TalMem_Free(co->cycles);
    iter_gc_dealloc(self, comb_clear);
}

/* Shared constructor: the pool from iterable, r checked, indices set to
   0..r-1 (or all 0 with replacement). r_obj NULL or None: r = len(pool). */
static TalObject *comb_make(TalTypeObject *type, TalObject *iterable, TalObject *r_obj, bool replacement,
                            bool with_cycles) {
    // The iterable is read to its end here, so the iterator works on a fixed snapshot and an
    // endless iterable would never return.
    TalObject *pool = TalSequence_Tuple(iterable);
    if (pool == nullptr) return nullptr;
    Tal_ssize_t n = TalTuple_GET_SIZE(pool);
    Tal_ssize_t r = n;
    if (r_obj != nullptr && r_obj != Tal_None) {
        if (!TalLong_Check(r_obj)) {
            TalErr_SetString(TalExc_TypeError, "Expected int as r");
            Tal_DECREF(pool);
            return nullptr;
        }
        r = iter_size_arg(r_obj, "r must be non-negative");
        if (r < 0) {
            Tal_DECREF(pool);
            return nullptr;
        }
    }
    // Permutations need room for all n indices, because the elements outside the first r are
    // swapped in later.
    Tal_ssize_t *indices = comb_indices(with_cycles ? n : r);
    Tal_ssize_t *cycles = with_cycles ? comb_indices(r) : nullptr;
    // Either allocation may have succeeded alone, so both pointers are freed; the NULL one is
    // ignored.
    if (indices == nullptr || (with_cycles && cycles == nullptr)) {
        TalMem_Free(indices);
        TalMem_Free(cycles);
        Tal_DECREF(pool);
        return nullptr;
    }
    Tal_ssize_t nindices = with_cycles ? n : r;
    for (Tal_ssize_t i = 0; i < nindices; i++) indices[i] = replacement ? 0 : i;
    if (with_cycles) {
        // Position i can choose among the n - i elements not used to its left: n = 4 and r = 2
        // give cycles 4, 3, and so 12 permutations.
        for (Tal_ssize_t i = 0; i < r; i++) cycles[i] = n - i;
    }
    auto *co = (CombObject *)type->tp_alloc(type, 0);
    if (co == nullptr) {
        TalMem_Free(indices);
        TalMem_Free(cycles);
        Tal_DECREF(pool);
        return nullptr;
    }
    co->pool = pool;
    co->indices = indices;
    co->cycles = cycles;
    co->r = r;
    // Without replacement, r > n has no result. With replacement, elements may repeat, so only an
    // empty pool with r > 0 has none. For r == 0 the iterator still yields one empty tuple.
    co->stopped = replacement ? (n == 0 && r > 0) : r > n;
    return (TalObject *)co;
}

static TalObject *combinations_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    static const char *keywords[] = {"iterable", "r", nullptr};
    TalObject *iterable, *r;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "OO:combinations", (char *const *)keywords, &iterable, &r)) {
        return nullptr;
    }
    // None is refused here because comb_make would read it as the full pool length, which only
    // permutations allows.
    if (r == Tal_None) {
        TalErr_SetString(TalExc_TypeError, "Expected int as r");
        return nullptr;
    }
    return comb_make(type, iterable, r, false, false);
}

static TalObject *combinations_next(TalObject *self) {
    auto *co = (CombObject *)self;
    if (co->stopped) return nullptr;
    Tal_ssize_t n = TalTuple_GET_SIZE(co->pool), r = co->r;
    if (co->started) {
        /* The rightmost index not at its maximum n - r + i. */
        Tal_ssize_t i = r - 1;
        while (i >= 0 && co->indices[i] == i + n - r) i--;
        if (i < 0) {
            co->stopped = true;
            return nullptr;
        }
        // The indices stay strictly increasing, so everything to the right restarts just above the
        // raised one. With n = 4 and r = 2, indices (0, 3) have the last position at its maximum
        // 3; position 0 goes to 1 and the next becomes 2, giving (1, 2).
        co->indices[i]++;
        for (Tal_ssize_t j = i + 1; j < r; j++) co->indices[j] = co->indices[j - 1] + 1;
    }
    co->started = true;
    return comb_result(co->pool, co->indices, r);
}

static TalObject *cwr_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    static const char *keywords[] = {"iterable", "r", nullptr};
    TalObject *iterable, *r;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "OO:combinations_with_replacement", (char *const *)keywords,
                                      &iterable, &r)) {
        return nullptr;
    }
    // As for combinations, None must not reach comb_make, where it would select the pool length.
    if (r == Tal_None) {
        TalErr_SetString(TalExc_TypeError, "Expected int as r");
        return nullptr;
    }
    return comb_make(type, iterable, r, true, false);
}

static TalObject *cwr_next(TalObject *self) {
    auto *co = (CombObject *)self;
    if (co->stopped) return nullptr;
    Tal_ssize_t n = TalTuple_GET_SIZE(co->pool), r = co->r;
    if (co->started) {
        // Repeats are allowed, so the maximum is n - 1 at each position and does not depend on i.
        Tal_ssize_t i = r - 1;
        while (i >= 0 && co->indices[i] == n - 1) i--;
        if (i < 0) {
            co->stopped = true;
            return nullptr;
        }
        // The indices never decrease from left to right, so the tail restarts at the raised value
        // itself. With n = 3 and r = 2, (0, 2) becomes (1, 1), since (1, 0) would repeat an
        // earlier selection.
        Tal_ssize_t index = co->indices[i] + 1;
        for (Tal_ssize_t j = i; j < r; j++) co->indices[j] = index;
    }
    co->started = true;
    return comb_result(co->pool, co->indices, r);
}

// r starts as None because the parser leaves it untouched when the argument is omitted; comb_make
// then uses the pool length.
static TalObject *permutations_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    static const char *keywords[] = {"iterable", "r", nullptr};
    TalObject *iterable, *r = Tal_None;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "O|O:permutations", (char *const *)keywords, &iterable, &r)) {
        return nullptr;
    }
    return comb_make(type, iterable, r, false, true);
}

static TalObject *permutations_next(TalObject *self) {
    auto *co = (CombObject *)self;
    if (co->stopped) return nullptr;
    Tal_ssize_t n = TalTuple_GET_SIZE(co->pool), r = co->r;
    if (co->started) {
        // An empty pool gets this far only with r == 0, whose single empty tuple has already been
        // returned.
        if (n == 0) {
            co->stopped = true;
            return nullptr;
        }
        // Goes from the right until a position has a choice left. With n = 3 and r = 2, indices 0
        // 1 2 and cycles 3 2 first swap to 0 2 1. On the next step cycles[1] reaches 0, so the
        // tail rotates back to 1 2 and its count to 2; then cycles[0] drops to 2 and the swap
        // gives 1 0 2.
        Tal_ssize_t i = r - 1;
        for (; i >= 0; i--) {
            co->cycles[i]--;
            if (co->cycles[i] == 0) {
                /* Rotate indices[i:] left by one. */
                Tal_ssize_t first = co->indices[i];
                // The swaps made at position i leave its first choice at the end of the tail; this
                // rotation restores ascending order, which the position to the left needs for its
                // own swap.
                for (Tal_ssize_t j = i; j < n - 1; j++) co->indices[j] = co->indices[j + 1];
                co->indices[n - 1] = first;
                co->cycles[i] = n - i;
            } else {
                // The remaining count j selects the j-th index from the end, which is the next
                // larger unused one because the tail is in order.
                Tal_ssize_t j = co->cycles[i];
                Tal_ssize_t tmp = co->indices[i];
                co->indices[i] = co->indices[n - j];
                co->indices[n - j] = tmp;
                break;
            }
        }
        if (i < 0) {
            co->stopped = true;
            return nullptr;
        }
    }
    co->started = true;
    return comb_result(co->pool, co->indices, r);
}

/* ---- types ------------------------------------------------------------------ */

#define COMB_TYPE(var, name, Struct, prefix, next, doc) \
    TalTypeObject var = { \
        .ob_base = TalVarObject_HEAD_INIT(NULL, 0), \
        .tp_name = "itertools." name, \
        .tp_basicsize = sizeof(Struct), \
        .tp_dealloc = prefix##_dealloc, \
        .tp_getattro = TalObject_GenericGetAttr, \
        .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE, \
        .tp_doc = doc, \
        .tp_traverse = prefix##_traverse, \
        .tp_clear = prefix##_clear, \
        .tp_iter = TalObject_SelfIter, \
        .tp_iternext = next##_next, \
        .tp_alloc = TalType_GenericAlloc, \
        .tp_new = next##_new, \
        .tp_free = TalObject_GC_Del, \
    }

// The prefix argument selects the dealloc, traverse and clear functions, while the next argument
// selects the constructor and the step function.
COMB_TYPE(Iter_Product_Type, "product", ProductObject, product, product,
          "product(*iterables, repeat=1)\n--\n\nCartesian product of input iterables.  Equivalent to nested "
          "for-loops.");
// This type and the two below share CombObject and the comb_ memory functions, so a change to that
// struct affects all three.
COMB_TYPE(Iter_Combinations_Type, "combinations", CombObject, comb, combinations,
          "combinations(iterable, r)\n--\n\nReturn successive r-length combinations of elements in the iterable.");
COMB_TYPE(Iter_CWR_Type, "combinations_with_replacement", CombObject, comb, cwr,
          "combinations_with_replacement(iterable, r)\n--\n\nReturn successive r-length combinations of elements "
          "in the iterable allowing individual elements to have successive repeats.");
COMB_TYPE(Iter_Permutations_Type, "permutations", CombObject, comb, permutations,
          "permutations(iterable, r=None)\n--\n\nReturn successive r-length permutations of elements in the "
          "iterable.");
