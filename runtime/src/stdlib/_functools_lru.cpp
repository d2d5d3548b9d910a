/* The lru_cache wrapper of the native _functools module
   (_lru_cache_wrapper): a dict from call keys to links of a ring that
   orders the entries from least to most recently used. The bookkeeping runs
   under the runtime lock; the user function is called outside of it, and a
   key stored by another call meanwhile is not stored twice. functools.tv
   wraps it in lru_cache(). Built into libtalvo3.14 from runtime/src/stdlib. */
#include "Tal.h"
#include "internal/state.h"

#include <cstddef>

/* ---- links ---------------------------------------------------------------- */

struct LruLink {
    TalObject_HEAD
    LruLink *prev; /* borrowed: the ring holds no references */
    // Owned by nobody as well: the dict's reference keeps a link alive, so a link has to leave the
    // ring before the dict lets go of it, or its neighbours point to freed memory.
    LruLink *next;
    Tal_hash_t hash;
    TalObject *key;
    TalObject *result;
};

extern TalTypeObject FuncLruLink_Type;

// Leaves prev and next alone: eviction unlinks a link before dropping it, and a full clear resets
// the ring first.
static void lrulink_dealloc(TalObject *self) {
    auto *link = (LruLink *)self;
    // Untracked first, so that a collection started by the releases below does not visit a
    // half-released link.
    TalObject_GC_UnTrack(self);
    Tal_XDECREF(link->key);
    Tal_XDECREF(link->result);
    TalObject_GC_Del(self);
}

// The neighbours are not visited, because the ring owns no references and the collector must see
// only those really held.
static int lrulink_traverse(TalObject *self, visitproc visit, void *arg) {
    auto *link = (LruLink *)self;
    Tal_VISIT(link->key);
    Tal_VISIT(link->result);
    return 0;
}

static int lrulink_clear(TalObject *self) {
    auto *link = (LruLink *)self;
    Tal_CLEAR(link->key);
    Tal_CLEAR(link->result);
    return 0;
}

TalTypeObject FuncLruLink_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "functools._lru_list_elem",
    .tp_basicsize = sizeof(LruLink),
    .tp_dealloc = lrulink_dealloc,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_traverse = lrulink_traverse,
    .tp_clear = lrulink_clear,
    .tp_free = TalObject_GC_Del,
};

/* ---- the wrapper ------------------------------------------------------------ */

struct LruCacheObject {
    TalObject_HEAD
    LruLink root; /* sentinel of the ring: root.next is the oldest */
    TalObject *func;
    // In the bounded case the values are LruLink objects and the result is one step further, in
    // link->result.
    TalObject *cache; /* dict: key -> link (bounded) or result */
    TalObject *cache_info_type;
    // A plain object made for this wrapper; in a key it divides positional arguments from keyword
    // pairs, so f("a", 1) and f(a=1) get different keys.
    TalObject *kwd_mark;
    // Also picks the strategy in lru_call: 0 stores nothing, a positive value is the entry limit.
    Tal_ssize_t maxsize; /* -1: unbounded */
    bool typed;
    Tal_ssize_t hits;
    Tal_ssize_t misses;
    TalObject *dict;
    TalObject *weakreflist;
};

extern TalTypeObject FuncLru_Type;

// The link's own pointers stay stale afterwards, so it must be appended again or dropped. The
// sentinel makes null checks needless, even for the last entry.
static void lru_ring_unlink(LruLink *link) {
    link->prev->next = link->next;
    link->next->prev = link->prev;
}

/* Puts link at the most recent end. */
static void lru_ring_append(LruCacheObject *self, LruLink *link) {
    LruLink *root = &self->root;
    // Read before root->prev is overwritten. In an empty ring last is the root itself, so the next
    // line sets both root.next and root.prev to the new link.
    LruLink *last = root->prev;
    last->next = root->prev = link;
    link->prev = last;
    link->next = root;
}

/* The cache key of a call: the lone argument itself when it is an exact
   int or str and nothing else is given, otherwise a tuple of the positional
   arguments, then a marker and the keyword pairs, then the types. */
static TalObject *lru_make_key(LruCacheObject *self, TalObject *args, TalObject *kwds) {
    Tal_ssize_t nargs = TalTuple_GET_SIZE(args);
    Tal_ssize_t nkw = kwds != nullptr ? TalDict_GET_SIZE(kwds) : 0;
    if (!self->typed && nkw == 0) {
        if (nargs == 1) {
            TalObject *only = TalTuple_GET_ITEM(args, 0);
            // Only exact int and str go unwrapped. A lone tuple argument must stay wrapped: f((1,
            // 2)) has the key ((1, 2),), while f(1, 2) has (1, 2). Subclasses, bool among them,
            // also keep the tuple.
            if (TalUnicode_CheckExact(only) || TalLong_CheckExact(only)) return Tal_NewRef(only);
        }
        return Tal_NewRef(args);
    }
    // For a typed call f(1, b=2), size is 1 + (1 + 2) = 4, then 1 + 1 types make 6: (1, mark, "b",
    // 2, int, int). The fills below must use exactly this many slots.
    Tal_ssize_t size = nargs + (nkw ? 1 + 2 * nkw : 0);
    if (self->typed) size += nargs + nkw;
    TalObject *key = TalTuple_New(size);
    if (key == nullptr) return nullptr;
    Tal_ssize_t at = 0;
    for (Tal_ssize_t i = 0; i < nargs; i++) TalTuple_SET_ITEM(key, at++, Tal_NewRef(TalTuple_GET_ITEM(args, i)));
    if (nkw) {
        TalTuple_SET_ITEM(key, at++, Tal_NewRef(self->kwd_mark));
        Tal_ssize_t pos = 0;
        TalObject *k, *v;
        // Pairs go in as the dict yields them, unsorted, so f(a=1, b=2) and f(b=2, a=1) are cached
        // separately.
        while (TalDict_Next(kwds, &pos, &k, &v)) {
            TalTuple_SET_ITEM(key, at++, Tal_NewRef(k));
            TalTuple_SET_ITEM(key, at++, Tal_NewRef(v));
        }
    }
    if (self->typed) {
        for (Tal_ssize_t i = 0; i < nargs; i++) {
            TalTuple_SET_ITEM(key, at++, Tal_NewRef(Tal_TYPE(TalTuple_GET_ITEM(args, i))));
        }
        // The types of the keyword values follow in the same order as the pairs above. The nkw
        // test also keeps a null kwds away from TalDict_Next.
        Tal_ssize_t pos = 0;
        TalObject *k, *v;
        while (nkw && TalDict_Next(kwds, &pos, &k, &v)) TalTuple_SET_ITEM(key, at++, Tal_NewRef(Tal_TYPE(v)));
    }
    return key;
}

// Builds no key, so unhashable arguments are accepted here, unlike in the caching variants.
static TalObject *lru_call_uncached(LruCacheObject *self, TalObject *args, TalObject *kwds) {
    self->misses++;
    return TalObject_Call(self->func, args, kwds);
}

static TalObject *lru_call_unbounded(LruCacheObject *self, TalObject *args, TalObject *kwds) {
    TalObject *key = lru_make_key(self, args, kwds);
    if (key == nullptr) return nullptr;
    // Hashed once and reused for lookup and store, so a user-defined __hash__ is not run again for
    // them. An unhashable argument fails here, before the user function is called.
    Tal_hash_t hash = TalObject_Hash(key);
    if (hash == -1) {
        Tal_DECREF(key);
        return nullptr;
    }
    TalObject *result = _TalDict_GetItem_KnownHash(self->cache, key, hash);
    if (result != nullptr) {
        self->hits++;
        Tal_DECREF(key);
        return Tal_NewRef(result);
    }
    // A null lookup result means either a missing key or a failed comparison; only the pending
    // error tells them apart.
    if (TalErr_Occurred()) {
        Tal_DECREF(key);
        return nullptr;
    }
    // Counted before the call, so a call that raises is still a miss, though nothing is stored for
    // it.
    self->misses++;
    result = TalObject_Call(self->func, args, kwds);
    // If a nested call has stored this key meanwhile, its value is replaced by this later result;
    // there is no second lookup as in the bounded variant.
    if (result == nullptr || _TalDict_SetItem_KnownHash(self->cache, key, result, hash) < 0) {
        Tal_XDECREF(result);
        Tal_DECREF(key);
        return nullptr;
    }
    Tal_DECREF(key);
    return result;
}

static TalObject *lru_call_bounded(LruCacheObject *self, TalObject *args, TalObject *kwds) {
    TalObject *key = lru_make_key(self, args, kwds);
    if (key == nullptr) return nullptr;
    Tal_hash_t hash = TalObject_Hash(key);
    if (hash == -1) {
        Tal_DECREF(key);
        return nullptr;
    }
    auto *link = (LruLink *)_TalDict_GetItem_KnownHash(self->cache, key, hash);
    if (link != nullptr) {
        // A hit makes the entry the most recent: with A, B, C from oldest to newest, a hit on A
        // gives B, C, A, and B is next to be evicted.
        lru_ring_unlink(link);
        lru_ring_append(self, link);
        self->hits++;
        Tal_DECREF(key);
        return Tal_NewRef(link->result);
    }
    if (TalErr_Occurred()) {
        Tal_DECREF(key);
        return nullptr;
    }
    self->misses++;
    TalObject *result = TalObject_Call(self->func, args, kwds);
    if (result == nullptr) {
        Tal_DECREF(key);
        return nullptr;
    }
    /* The call may have stored the same key (recursion, another thread). */
    TalObject *present = _TalDict_GetItem_KnownHash(self->cache, key, hash);
    // If the key is present, the stored entry and its place in the ring stay as they are, and the
    // caller gets the result just computed. If the lookup failed, result is cleared so that null
    // is returned with the error set.
    if (present != nullptr || TalErr_Occurred()) {
        Tal_DECREF(key);
        if (present == nullptr) Tal_CLEAR(result);
        return result;
    }
    // With maxsize 2 and entries A, B, storing C finds size 2 and evicts A. The ring test keeps
    // the sentinel from being taken for an entry when the ring is empty.
    if (TalDict_GET_SIZE(self->cache) >= self->maxsize && self->root.next != &self->root) {
        /* Evict the oldest entry. */
        LruLink *oldest = self->root.next;
        // Out of the ring before the dict releases it, since the pop can run user code that calls
        // this wrapper again.
        lru_ring_unlink(oldest);
        TalObject *popped = nullptr;
        // Keeps the link, and with it oldest->key, alive while the pop uses that key.
        Tal_INCREF(oldest);
        int status = TalDict_Pop(self->cache, oldest->key, &popped);
        // Null when the key was no longer in the dict, which is not an error; only a negative
        // status is.
        Tal_XDECREF(popped);
        Tal_DECREF(oldest);
        if (status < 0) {
            Tal_DECREF(key);
            Tal_DECREF(result);
            return nullptr;
        }
    }
    LruLink *fresh = TalObject_GC_New(LruLink, &FuncLruLink_Type);
    if (fresh == nullptr) {
        Tal_DECREF(key);
        Tal_DECREF(result);
        return nullptr;
    }
    fresh->hash = hash;
    fresh->key = key; /* takes the reference */
    // One reference for the link, the other goes to the caller.
    fresh->result = Tal_NewRef(result);
    // Tracked only once key and result are set, because the allocation does not clear them and the
    // collector would follow garbage.
    TalObject_GC_Track(fresh);
    if (_TalDict_SetItem_KnownHash(self->cache, key, (TalObject *)fresh, hash) < 0) {
        // Releases the key too, which the link now owns. The link is not in the ring yet, so
        // nothing has to be unlinked.
        Tal_DECREF(fresh);
        Tal_DECREF(result);
        return nullptr;
    }
    lru_ring_append(self, fresh);
    Tal_DECREF(fresh); /* the dict holds it */
    return result;
}

static TalObject *lru_call(TalObject *op, TalObject *args, TalObject *kwds) {
    auto *self = (LruCacheObject *)op;
    if (self->maxsize == 0) return lru_call_uncached(self, args, kwds);
    if (self->maxsize < 0) return lru_call_unbounded(self, args, kwds);
    return lru_call_bounded(self, args, kwds);
}

static TalObject *lru_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    static const char *keywords[] = {"user_function", "maxsize", "typed", "cache_info_type", nullptr};
    TalObject *func, *maxsize_obj, *cache_info_type;
    int typed;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "OOpO:lru_cache", (char *const *)keywords, &func, &maxsize_obj,
                                      &typed, &cache_info_type)) {
        return nullptr;
    }
    if (!TalCallable_Check(func)) {
        TalErr_SetString(TalExc_TypeError, "the first argument must be callable");
        return nullptr;
    }
    Tal_ssize_t maxsize = -1;
    if (maxsize_obj != Tal_None) {
        // Takes anything with __index__, so a float such as 2.0 is refused.
        if (!TalIndex_Check(maxsize_obj)) {
            TalErr_SetString(TalExc_TypeError, "maxsize should be integer or None");
            return nullptr;
        }
        maxsize = TalNumber_AsSsize_t(maxsize_obj, TalExc_OverflowError);
        // -1 is also a valid conversion result, so the pending error decides.
        if (maxsize == -1 && TalErr_Occurred()) return nullptr;
        // An explicit -1 therefore turns caching off; only None leaves the -1 that means
        // unbounded.
        if (maxsize < 0) maxsize = 0;
    }
    TalObject *cache = TalDict_New();
    // Each allocation runs only if the one before succeeded, so the single null test on self
    // covers all three, and both releases accept null.
    TalObject *mark = cache != nullptr ? TalObject_CallNoArgs((TalObject *)&TalBaseObject_Type) : nullptr;
    auto *self = mark != nullptr ? (LruCacheObject *)type->tp_alloc(type, 0) : nullptr;
    if (self == nullptr) {
        Tal_XDECREF(cache);
        Tal_XDECREF(mark);
        return nullptr;
    }
    // An empty ring is a root linked to itself; unlink and append rely on it. The fields not set
    // here start as zero from tp_alloc.
    self->root.prev = self->root.next = &self->root;
    self->func = Tal_NewRef(func);
    self->cache = cache;
    self->kwd_mark = mark;
    self->cache_info_type = Tal_NewRef(cache_info_type);
    self->maxsize = maxsize;
    self->typed = typed != 0;
    return (TalObject *)self;
}

/* Empties the cache; the ring is reset first, so that code run by the
   release of the entries sees a consistent, empty cache. */
static void lru_clear_cache(LruCacheObject *self) {
    self->root.prev = self->root.next = &self->root;
    // The cache may already be null: lru_dealloc comes through here again after the collector has
    // run lru_tp_clear.
    if (self->cache != nullptr) TalDict_Clear(self->cache);
}

static int lru_tp_clear(TalObject *op) {
    auto *self = (LruCacheObject *)op;
    lru_clear_cache(self);
    Tal_CLEAR(self->func);
    Tal_CLEAR(self->cache);
    Tal_CLEAR(self->cache_info_type);
    Tal_CLEAR(self->kwd_mark);
    Tal_CLEAR(self->dict);
    return 0;
}

// The links are reached through the cache dict, so the ring is not walked.
static int lru_traverse(TalObject *op, visitproc visit, void *arg) {
    auto *self = (LruCacheObject *)op;
    Tal_VISIT(self->func);
    Tal_VISIT(self->cache);
    Tal_VISIT(self->cache_info_type);
    Tal_VISIT(self->kwd_mark);
    Tal_VISIT(self->dict);
    return 0;
}

// Weak references are cleared while the fields are still intact, so their callbacks run before the
// teardown.
static void lru_dealloc(TalObject *op) {
    TalObject_GC_UnTrack(op);
    if (((LruCacheObject *)op)->weakreflist != nullptr) TalObject_ClearWeakRefs(op);
    lru_tp_clear(op);
    Tal_TYPE(op)->tp_free(op);
}

// Makes a cached function work as a method: access through an instance binds it, and the instance
// becomes the first argument and thus part of the key. Access through the class gives the wrapper
// itself.
static TalObject *lru_descr_get(TalObject *self, TalObject *obj, TalObject *) {
    if (obj == nullptr || obj == Tal_None) return Tal_NewRef(self);
    return TalMethod_New(self, obj);
}

static TalObject *lru_cache_info(TalObject *op, TalObject *) {
    auto *self = (LruCacheObject *)op;
    // The dict holds one item per entry in both caching modes, and stays empty when maxsize is 0.
    Tal_ssize_t currsize = TalDict_GET_SIZE(self->cache);
    if (self->maxsize < 0) {
        return TalObject_CallFunction(self->cache_info_type, "nnOn", self->hits, self->misses, Tal_None, currsize);
    }
    // Passed by position: hits, misses, maxsize, currsize. The unbounded case above puts None
    // where the internal -1 would show.
    return TalObject_CallFunction(self->cache_info_type, "nnnn", self->hits, self->misses, self->maxsize,
                                  currsize);
}

static TalObject *lru_cache_clear(TalObject *op, TalObject *) {
    auto *self = (LruCacheObject *)op;
    // The counters are zeroed before the entries go, so calls made by user code during the release
    // are counted afresh.
    self->hits = self->misses = 0;
    lru_clear_cache(self);
    Tal_RETURN_NONE;
}

static TalObject *lru_reduce(TalObject *op, TalObject *) {
    /* Pickled by reference to the decorated function's name. */
    return TalObject_GetAttrString(op, "__qualname__");
}

// A copy is the same wrapper, so it shares the entries and the counters; the same holds for a deep
// copy.
static TalObject *lru_copy(TalObject *op, TalObject *) { return Tal_NewRef(op); }

static TalObject *lru_deepcopy(TalObject *op, TalObject *) { return Tal_NewRef(op); }

static TalMethodDef lru_methods[] = {
    {"cache_info", (TalCFunction)lru_cache_info, METH_NOARGS, "Report cache statistics"},
    {"cache_clear", (TalCFunction)lru_cache_clear, METH_NOARGS, "Clear the cache and cache statistics"},
    {"__reduce__", (TalCFunction)lru_reduce, METH_NOARGS, nullptr},
    {"__copy__", (TalCFunction)lru_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", (TalCFunction)lru_deepcopy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static TalMemberDef lru_members[] = {
    {"__dictoffset__", Tal_T_TALSSIZET, offsetof(LruCacheObject, dict), Tal_READONLY, nullptr},
    {"__weaklistoffset__", Tal_T_TALSSIZET, offsetof(LruCacheObject, weakreflist), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static TalGetSetDef lru_getset[] = {
    {"__dict__", TalObject_GenericGetDict, TalObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The method descriptor flag lets the interpreter call the wrapper with the instance as first
// argument without creating a bound method, so lru_descr_get must keep binding in just that way.
TalTypeObject FuncLru_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "functools._lru_cache_wrapper",
    .tp_basicsize = sizeof(LruCacheObject),
    .tp_dealloc = lru_dealloc,
    .tp_call = lru_call,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_setattro = TalObject_GenericSetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_doc = "Create a cached callable that wraps another function.\n\n"
              "user_function:      the function being cached\n\n"
              "maxsize:  0         for no caching\n"
              "          None      for unlimited cache size\n"
              "          n         for a bounded cache\n\n"
              "typed:    False     cache f(3) and f(3.0) as identical calls\n"
              "          True      cache f(3) and f(3.0) as distinct calls\n\n"
              "cache_info_type:    namedtuple class with the fields:\n"
              "                        hits misses currsize maxsize\n",
    .tp_traverse = lru_traverse,
    .tp_clear = lru_tp_clear,
    .tp_weaklistoffset = offsetof(LruCacheObject, weakreflist),
    .tp_methods = lru_methods,
    .tp_members = lru_members,
    .tp_getset = lru_getset,
    .tp_descr_get = lru_descr_get,
    .tp_dictoffset = offsetof(LruCacheObject, dict),
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = lru_new,
    .tp_free = TalObject_GC_Del,
};
