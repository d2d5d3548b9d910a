/* The cyclic garbage collector: allocation of objects with a collector
   header (and the managed-dictionary pre-header), tracking, three
   generations collected by allocation thresholds, finalisers, weak
   references and legacy tp_del objects. Part of libtalvo3.14, built from
   runtime/src.

   A collection of generation g merges the younger generations into g,
   copies each object's reference count into its header, subtracts every
   reference that comes from inside the set (tp_traverse), and marks what
   is reachable from objects with references left. The rest is garbage:
   weak references to it are cleared (callbacks of surviving weak
   references run), tp_finalize runs once, objects resurrected by a
   finaliser survive, and tp_clear breaks the remaining cycles. Objects
   with a legacy tp_del are never cleared: they are kept in the garbage
   list, as is everything they reach. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/gc.h"
#include "internal/call.h"

#include <mutex>
#include <vector>

namespace {

constexpr int GC_NUM_GENERATIONS = 3;

struct GCGeneration {
    TalGCHead head;
    int threshold;
    int count;
};

struct GCState {
    TalInterpreterState *interp;

    GCGeneration gens[GC_NUM_GENERATIONS];
    bool enabled;
    bool collecting;
    Tal_ssize_t long_lived_total;
    Tal_ssize_t long_lived_pending;
    TalObject *garbage; /* list of uncollectable objects, made on demand */
};

/* ---- the intrusive lists ---------------------------------------------- */

inline TalGCHead *gc_next(TalGCHead *g) { return (TalGCHead *)g->_gc_next; }

inline TalGCHead *gc_prev(TalGCHead *g) { return (TalGCHead *)(g->_gc_prev & _TalGC_PREV_MASK); }

inline void gc_set_prev(TalGCHead *g, TalGCHead *prev) {
    g->_gc_prev = (g->_gc_prev & ~_TalGC_PREV_MASK) | (uintptr_t)prev;
}

inline void gc_list_init(TalGCHead *list) {
    list->_gc_prev = (uintptr_t)list;
    list->_gc_next = (uintptr_t)list;
}

inline bool gc_list_is_empty(TalGCHead *list) { return list->_gc_next == (uintptr_t)list; }

inline void gc_list_append(TalGCHead *node, TalGCHead *list) {
    TalGCHead *last = gc_prev(list);
    gc_set_prev(node, last);
    last->_gc_next = (uintptr_t)node;
    node->_gc_next = (uintptr_t)list;
    gc_set_prev(list, node);
}

inline void gc_list_remove(TalGCHead *node) {
    TalGCHead *prev = gc_prev(node);
    TalGCHead *next = gc_next(node);
    prev->_gc_next = (uintptr_t)next;
    gc_set_prev(next, prev);
    node->_gc_next = 0;
    node->_gc_prev &= _TalGC_PREV_MASK_FINALIZED;
}

inline void gc_list_move(TalGCHead *node, TalGCHead *list) {
    TalGCHead *prev = gc_prev(node);
    TalGCHead *next = gc_next(node);
    prev->_gc_next = (uintptr_t)next;
    gc_set_prev(next, prev);
    gc_list_append(node, list);
}

void gc_list_merge(TalGCHead *from, TalGCHead *to) {
    if (gc_list_is_empty(from)) {
        return;
    }
    TalGCHead *to_tail = gc_prev(to);
    TalGCHead *from_head = gc_next(from);
    TalGCHead *from_tail = gc_prev(from);
    to_tail->_gc_next = (uintptr_t)from_head;
    gc_set_prev(from_head, to_tail);
    from_tail->_gc_next = (uintptr_t)to;
    gc_set_prev(to, from_tail);
    gc_list_init(from);
}

Tal_ssize_t gc_list_size(TalGCHead *list) {
    Tal_ssize_t n = 0;
    for (TalGCHead *g = gc_next(list); g != list; g = gc_next(g)) n++;
    return n;
}

/* ---- per-interpreter state --------------------------------------------- */

GCState *gc_state_new(TalInterpreterState *interp) {
    auto *st = new GCState();
    st->interp = interp;
    static const int default_thresholds[GC_NUM_GENERATIONS] = {700, 10, 10};
    for (int i = 0; i < GC_NUM_GENERATIONS; i++) {
        gc_list_init(&st->gens[i].head);
        st->gens[i].threshold = default_thresholds[i];
        st->gens[i].count = 0;
    }
    st->enabled = true;
    st->collecting = false;
    st->long_lived_total = 0;
    st->long_lived_pending = 0;
    st->garbage = nullptr;
    return st;
}

/* Each interpreter keeps its record in interp->gc_state, made on first use. */
GCState *gc_state(void) {
    TalInterpreterState *interp = _TalInterpreterState_GET();
    auto *st = static_cast<GCState *>(interp->gc_state);
    if (st == nullptr) {
        st = gc_state_new(interp);
        interp->gc_state = st;
    }
    return st;
}

/* ---- the collection ------------------------------------------------------ */

inline uintptr_t gc_get_refs(TalGCHead *g) { return g->_gc_prev >> _TalGC_PREV_SHIFT; }

inline void gc_set_refs(TalGCHead *g, uintptr_t refs) {
    g->_gc_prev =
        (g->_gc_prev & (_TalGC_PREV_MASK_FINALIZED | _TalGC_PREV_MASK_COLLECTING | _TalGC_PREV_MASK_REACHABLE)) |
        (refs << _TalGC_PREV_SHIFT);
}

inline bool gc_is_collecting(TalObject *op) {
    /* Static objects (whose type may not be readied yet) are never collected. */
    if (_Tal_IsStaticImmortal(op)) return false;
    return _TalObject_IS_GC(op) && (_Tal_AS_GC(op)->_gc_prev & _TalGC_PREV_MASK_COLLECTING);
}

/* Copies the counts into the headers and marks the set. Prev pointers are
   overwritten until gc_relink restores them. */
void gc_update_refs(TalGCHead *list) {
    for (TalGCHead *g = gc_next(list); g != list; g = gc_next(g)) {
        g->_gc_prev = (g->_gc_prev & _TalGC_PREV_MASK_FINALIZED) | _TalGC_PREV_MASK_COLLECTING;
        gc_set_refs(g, (uintptr_t)Tal_REFCNT(_Tal_FROM_GC(g)));
    }
}

int gc_visit_decref(TalObject *op, void *) {
    if (gc_is_collecting(op)) {
        TalGCHead *g = _Tal_AS_GC(op);
        uintptr_t refs = gc_get_refs(g);
        if (refs > 0) gc_set_refs(g, refs - 1);
    }
    return 0;
}

void gc_subtract_refs(TalGCHead *list) {
    for (TalGCHead *g = gc_next(list); g != list; g = gc_next(g)) {
        TalObject *op = _Tal_FROM_GC(g);
        traverseproc traverse = Tal_TYPE(op)->tp_traverse;
        if (traverse != nullptr) traverse(op, gc_visit_decref, nullptr);
    }
}

int gc_visit_reachable(TalObject *op, void *arg) {
    if (gc_is_collecting(op)) {
        TalGCHead *g = _Tal_AS_GC(op);
        if (!(g->_gc_prev & _TalGC_PREV_MASK_REACHABLE)) {
            g->_gc_prev |= _TalGC_PREV_MASK_REACHABLE;
            static_cast<std::vector<TalGCHead *> *>(arg)->push_back(g);
        }
    }
    return 0;
}

/* Marks everything in the set reachable from an object with references
   from outside it. */
void gc_mark_reachable(TalGCHead *list) {
    std::vector<TalGCHead *> stack;
    for (TalGCHead *g = gc_next(list); g != list; g = gc_next(g)) {
        if (gc_get_refs(g) > 0 && !(g->_gc_prev & _TalGC_PREV_MASK_REACHABLE)) {
            g->_gc_prev |= _TalGC_PREV_MASK_REACHABLE;
            stack.push_back(g);
        }
    }
    while (!stack.empty()) {
        TalGCHead *g = stack.back();
        stack.pop_back();
        TalObject *op = _Tal_FROM_GC(g);
        traverseproc traverse = Tal_TYPE(op)->tp_traverse;
        if (traverse != nullptr) traverse(op, gc_visit_reachable, &stack);
    }
}

/* Rebuilds the lists after marking, in one pass over the next links (the
   prev fields hold reference counts while collecting): reachable objects
   go back to `list` with their marks cleared, the others to `unreachable`,
   still marked COLLECTING. Returns how many stayed. */
Tal_ssize_t gc_split(TalGCHead *list, TalGCHead *unreachable) {
    Tal_ssize_t kept = 0;
    TalGCHead *g = gc_next(list);
    gc_list_init(list);
    while (g != list) {
        TalGCHead *next = gc_next(g);
        if (g->_gc_prev & _TalGC_PREV_MASK_REACHABLE) {
            g->_gc_prev &= _TalGC_PREV_MASK_FINALIZED;
            gc_list_append(g, list);
            kept++;
        } else {
            g->_gc_prev &= _TalGC_PREV_MASK_FINALIZED | _TalGC_PREV_MASK_COLLECTING;
            gc_list_append(g, unreachable);
        }
        g = next;
    }
    return kept;
}

/* Set on an object that the one-pass split moved to the unreachable list
   for now; a later visit from a reachable object moves it back. */
constexpr uintptr_t GC_PREV_MASK_TENTATIVE = (uintptr_t)8;
static_assert(GC_PREV_MASK_TENTATIVE < ((uintptr_t)1 << _TalGC_PREV_SHIFT), "flag bits overlap the counts");

/* A referent of a reachable object: reachable too. One still waiting in
   the young list gets a count of 1; one already moved to the unreachable
   list goes back to the young list's tail, to be traversed in its turn. */
int gc_visit_reachable_move(TalObject *op, void *arg) {
    if (!gc_is_collecting(op)) {
        return 0;
    }
    TalGCHead *g = _Tal_AS_GC(op);
    uintptr_t word = g->_gc_prev;
    if (word & GC_PREV_MASK_TENTATIVE) {
        TalGCHead *young = static_cast<TalGCHead *>(arg);
        TalGCHead *before = (TalGCHead *)(word & _TalGC_PREV_MASK);
        TalGCHead *after = gc_next(g);
        before->_gc_next = (uintptr_t)after;
        gc_set_prev(after, before);
        TalGCHead *last = gc_prev(young);
        last->_gc_next = (uintptr_t)g;
        g->_gc_next = (uintptr_t)young;
        gc_set_prev(young, g);
        g->_gc_prev = (word & _TalGC_PREV_MASK_FINALIZED) | _TalGC_PREV_MASK_COLLECTING |
                      ((uintptr_t)1 << _TalGC_PREV_SHIFT);
    } else if (gc_get_refs(g) == 0) {
        gc_set_refs(g, 1);
    }
    return 0;
}

/* After the counts are taken, one pass over the young list: an object with
   references from outside the set is reachable, and so is everything it
   refers to; the rest moves to `unreachable`, still marked COLLECTING.
   Reachable objects get their list links back and lose their marks.
   Returns how many stayed. */
Tal_ssize_t gc_move_unreachable(TalGCHead *young, TalGCHead *unreachable) {
    Tal_ssize_t kept = 0;
    TalGCHead *prev = young;
    TalGCHead *g = gc_next(young);
    while (g != young) {
        if (gc_get_refs(g) > 0) {
            TalObject *op = _Tal_FROM_GC(g);
            traverseproc traverse = Tal_TYPE(op)->tp_traverse;
            if (traverse != nullptr) {
                traverse(op, gc_visit_reachable_move, young);
            }
            g->_gc_prev = (g->_gc_prev & _TalGC_PREV_MASK_FINALIZED) | (uintptr_t)prev;
            prev = g;
            kept++;
            g = gc_next(g);
        } else {
            TalGCHead *next = gc_next(g);
            prev->_gc_next = (uintptr_t)next;
            TalGCHead *last = gc_prev(unreachable);
            last->_gc_next = (uintptr_t)g;
            g->_gc_prev = (g->_gc_prev & _TalGC_PREV_MASK_FINALIZED) | _TalGC_PREV_MASK_COLLECTING |
                          GC_PREV_MASK_TENTATIVE | (uintptr_t)last;
            g->_gc_next = (uintptr_t)unreachable;
            gc_set_prev(unreachable, g);
            g = next;
        }
    }
    gc_set_prev(young, prev);
    for (TalGCHead *u = gc_next(unreachable); u != unreachable; u = gc_next(u)) {
        u->_gc_prev &= ~GC_PREV_MASK_TENTATIVE;
    }
    return kept;
}
void gc_clear_marks(TalGCHead *list) {
    for (TalGCHead *g = gc_next(list); g != list; g = gc_next(g)) {
        g->_gc_prev &= ~(_TalGC_PREV_MASK_COLLECTING | _TalGC_PREV_MASK_REACHABLE);
    }
}

int gc_visit_move(TalObject *op, void *arg) {
    if (gc_is_collecting(op)) {
        TalGCHead *g = _Tal_AS_GC(op);
        g->_gc_prev &= ~_TalGC_PREV_MASK_COLLECTING;
        gc_list_move(g, static_cast<TalGCHead *>(arg));
    }
    return 0;
}

/* Objects with a legacy tp_del, and everything they reach, cannot be
   collected: they move to `finalizers`. */
void gc_move_legacy_finalizers(TalGCHead *unreachable, TalGCHead *finalizers) {
    TalGCHead *next;
    for (TalGCHead *g = gc_next(unreachable); g != unreachable; g = next) {
        next = gc_next(g);
        if (Tal_TYPE(_Tal_FROM_GC(g))->tp_del != nullptr) {
            g->_gc_prev &= ~_TalGC_PREV_MASK_COLLECTING;
            gc_list_move(g, finalizers);
        }
    }
    for (TalGCHead *g = gc_next(finalizers); g != finalizers; g = gc_next(g)) {
        TalObject *op = _Tal_FROM_GC(g);
        traverseproc traverse = Tal_TYPE(op)->tp_traverse;
        if (traverse != nullptr) traverse(op, gc_visit_move, finalizers);
    }
}

TalWeakReference **gc_weaklist_head(TalObject *op) {
    Tal_ssize_t offset = Tal_TYPE(op)->tp_weaklistoffset;
    if (offset == 0) {
        return nullptr;
    }
    return (TalWeakReference **)((char *)op + offset);
}

/* Marks one weak reference dead and unlinks it from the list at *head. */
void gc_clear_weakref(TalWeakReference *wr, TalWeakReference **head) {
    TalWeakReference *next = wr->wr_next;
    _TalWeakref_ClearRef(wr);
    if (*head == wr) *head = next; /* never loop on a reference left in place */
}

/* Clears every weak reference to the garbage and runs the callbacks of the
   weak references that are not garbage themselves. */
void gc_handle_weakrefs(TalGCHead *unreachable) {
    std::vector<std::pair<TalObject *, TalObject *>> callbacks; /* (ref, callback) */
    for (TalGCHead *g = gc_next(unreachable); g != unreachable; g = gc_next(g)) {
        TalObject *op = _Tal_FROM_GC(g);
        TalWeakReference **head = gc_weaklist_head(op);
        if (head == nullptr) continue;
        while (*head != nullptr) {
            TalWeakReference *wr = *head;
            TalObject *callback = wr->wr_callback;
            bool wants_callback = callback != nullptr && !gc_is_collecting((TalObject *)wr);
            if (wants_callback) {
                Tal_INCREF(wr);
                Tal_INCREF(callback);
                callbacks.emplace_back((TalObject *)wr, callback);
            }
            gc_clear_weakref(wr, head);
            if (*head == wr) break; /* the list did not shrink: give up on it */
        }
    }
    for (auto &[wr, callback] : callbacks) {
        TalObject *res = TalObject_CallOneArg(callback, wr);
        if (res == nullptr) {
            TalErr_WriteUnraisable(callback);
        } else {
            Tal_DECREF(res);
        }
        TalWeakReference *ref = (TalWeakReference *)wr;
        if (ref->wr_callback == callback) {
            Tal_CLEAR(ref->wr_callback);
        }
        Tal_DECREF(callback);
        Tal_DECREF(wr);
    }
}

/* Runs tp_finalize once on every object of the list that has one. */
void gc_finalize_garbage(TalGCHead *collectable) {
    TalGCHead seen;
    gc_list_init(&seen);
    while (!gc_list_is_empty(collectable)) {
        TalGCHead *g = gc_next(collectable);
        TalObject *op = _Tal_FROM_GC(g);
        gc_list_move(g, &seen);
        destructor finalize = Tal_TYPE(op)->tp_finalize;
        if (finalize != nullptr && !(g->_gc_prev & _TalGC_PREV_MASK_FINALIZED)) {
            g->_gc_prev |= _TalGC_PREV_MASK_FINALIZED;
            Tal_INCREF(op);
            finalize(op);
            if (TalErr_Occurred()) TalErr_WriteUnraisable(op);
            Tal_DECREF(op);
        }
    }
    gc_list_merge(&seen, collectable);
}

/* After finalisers ran: objects of the garbage that are referenced from
   outside again survive, with all they reach. */
void gc_handle_resurrected(TalGCHead *unreachable, TalGCHead *old) {
    gc_update_refs(unreachable);
    gc_subtract_refs(unreachable);
    gc_mark_reachable(unreachable);
    TalGCHead still;
    gc_list_init(&still);
    gc_split(unreachable, &still); /* reachable stay in `unreachable` */
    gc_list_merge(unreachable, old);
    gc_list_merge(&still, unreachable);
    gc_clear_marks(unreachable);
}

/* Breaks the cycles: tp_clear on each object, first in list order. An
   object that survives its clear moves to `old`. */
void gc_delete_garbage(TalGCHead *collectable, TalGCHead *old) {
    while (!gc_list_is_empty(collectable)) {
        TalGCHead *g = gc_next(collectable);
        TalObject *op = _Tal_FROM_GC(g);
        inquiry clear = Tal_TYPE(op)->tp_clear;
        if (clear != nullptr) {
            Tal_INCREF(op);
            (void)clear(op);
            if (TalErr_Occurred()) TalErr_WriteUnraisable(op);
            Tal_DECREF(op);
        }
        if (gc_next(collectable) == g) {
            gc_list_move(g, old);
        }
    }
}

void gc_keep_uncollectable(GCState *st, TalGCHead *finalizers) {
    for (TalGCHead *g = gc_next(finalizers); g != finalizers; g = gc_next(g)) {
        TalObject *op = _Tal_FROM_GC(g);
        if (Tal_TYPE(op)->tp_del == nullptr) continue;
        if (st->garbage == nullptr) {
            st->garbage = TalList_New(0);
            if (st->garbage == nullptr) {
                TalErr_Clear();
                return;
            }
        }
        if (TalList_Append(st->garbage, op) < 0) {
            TalErr_Clear();
        }
    }
}

Tal_ssize_t gc_collect(GCState *st, int generation) {
    if (generation + 1 < GC_NUM_GENERATIONS) {
        st->gens[generation + 1].count += 1;
    }
    for (int i = 0; i <= generation; i++) {
        st->gens[i].count = 0;
    }
    for (int i = 0; i < generation; i++) {
        gc_list_merge(&st->gens[i].head, &st->gens[generation].head);
    }
    TalGCHead *young = &st->gens[generation].head;
    TalGCHead *old = generation + 1 < GC_NUM_GENERATIONS ? &st->gens[generation + 1].head : young;

    gc_update_refs(young);
    gc_subtract_refs(young);
    TalGCHead unreachable;
    gc_list_init(&unreachable);
    Tal_ssize_t survivors = gc_move_unreachable(young, &unreachable);

    if (young != old) {
        if (generation == GC_NUM_GENERATIONS - 2) {
            st->long_lived_pending += survivors;
        }
        gc_list_merge(young, old);
    } else {
        st->long_lived_pending = 0;
        st->long_lived_total = survivors;
    }

    TalGCHead finalizers;
    gc_list_init(&finalizers);
    gc_move_legacy_finalizers(&unreachable, &finalizers);
    Tal_ssize_t collected = gc_list_size(&unreachable);
    Tal_ssize_t uncollectable = gc_list_size(&finalizers);

    gc_handle_weakrefs(&unreachable);
    gc_clear_marks(&unreachable);
    gc_finalize_garbage(&unreachable);
    gc_handle_resurrected(&unreachable, old);
    gc_delete_garbage(&unreachable, old);

    gc_keep_uncollectable(st, &finalizers);
    gc_list_merge(&finalizers, old);
    return collected + uncollectable;
}

Tal_ssize_t gc_collect_with_lock(GCState *st, int generation) {
    if (st->collecting) {
        return 0;
    }
    st->collecting = true;
    TalObject *exc = TalErr_GetRaisedException();
    Tal_ssize_t n = gc_collect(st, generation);
    TalErr_SetRaisedException(exc);
    st->collecting = false;
    return n;
}

void gc_collect_generations(GCState *st) {
    for (int i = GC_NUM_GENERATIONS - 1; i >= 0; i--) {
        if (st->gens[i].count > st->gens[i].threshold) {
            /* A full collection only once the objects promoted since the last
               one are as many as it kept: while a program builds a large
               structure, full collections then cost time proportional to the
               heap it grows, not to its square. */
            if (i == GC_NUM_GENERATIONS - 1 && st->long_lived_pending < st->long_lived_total) {
                continue;
            }
            gc_collect_with_lock(st, i);
            break;
        }
    }
}

/* Called before each allocation of a collected object. */
void gc_on_alloc(GCState *st) {
    st->gens[0].count++;
    if (st->enabled && st->gens[0].threshold > 0 && st->gens[0].count > st->gens[0].threshold && !st->collecting &&
        _TalRuntime.initialized && _TalThreadState_GET() != nullptr && !TalErr_Occurred()) {
        gc_collect_generations(st);
    }
}

TalObject *gc_alloc(TalTypeObject *type, size_t size, bool zero) {
    size_t presize = _TalType_PreHeaderSize(type);
    if (size > (size_t)TAL_SSIZE_T_MAX - presize) {
        return TalErr_NoMemory();
    }
    if (presize != 0) {
        gc_on_alloc(gc_state());
    }
    char *mem = (char *)TalObject_Malloc(presize + size);
    if (mem == nullptr) {
        return TalErr_NoMemory();
    }
    memset(mem, 0, zero ? presize + size : presize);
    return (TalObject *)(mem + presize);
}

bool gc_var_size(TalTypeObject *type, Tal_ssize_t nitems, size_t *size) {
    if (nitems < 0) {
        TalErr_BadInternalCall();
        return false;
    }
    if (type->tp_itemsize != 0 && nitems > (TAL_SSIZE_T_MAX - type->tp_basicsize - 8) / type->tp_itemsize) {
        TalErr_NoMemory();
        return false;
    }
    *size = _TalObject_VAR_SIZE(type, nitems);
    return true;
}

}  // namespace

/* ---- allocation ------------------------------------------------------------- */

TalObject *_TalObject_GC_AllocZeroed(TalTypeObject *type, Tal_ssize_t nitems) {
    size_t size;
    /* One item more than asked, for the sentinel of sequence types. */
    if (!gc_var_size(type, nitems + 1, &size)) {
        return nullptr;
    }
    return gc_alloc(type, size, true);
}

TalObject *_TalObject_GC_New(TalTypeObject *type) {
    TalObject *op = gc_alloc(type, (size_t)type->tp_basicsize, false);
    if (op == nullptr) {
        return nullptr;
    }
    return TalObject_Init(op, type);
}

TalVarObject *_TalObject_GC_NewVar(TalTypeObject *type, Tal_ssize_t nitems) {
    size_t size;
    if (!gc_var_size(type, nitems, &size)) {
        return nullptr;
    }
    TalVarObject *op = (TalVarObject *)gc_alloc(type, size, false);
    if (op == nullptr) {
        return nullptr;
    }
    return TalObject_InitVar(op, type, nitems);
}

TalVarObject *_TalObject_GC_Resize(TalVarObject *op, Tal_ssize_t nitems) {
    TalTypeObject *type = Tal_TYPE(op);
    size_t size;
    if (!gc_var_size(type, nitems, &size)) {
        return nullptr;
    }
    size_t presize = _TalType_PreHeaderSize(type);
    bool tracked = presize != 0 && _TalObject_GC_IS_TRACKED(op);
    if (tracked) {
        TalObject_GC_UnTrack(op);
    }
    char *mem = (char *)TalObject_Realloc((char *)op - presize, presize + size);
    if (mem == nullptr) {
        if (tracked) TalObject_GC_Track(op);
        return (TalVarObject *)TalErr_NoMemory();
    }
    op = (TalVarObject *)(mem + presize);
    Tal_SET_SIZE(op, nitems);
    if (tracked) {
        TalObject_GC_Track(op);
    }
    return op;
}

TalObject *TalUnstable_Object_GC_NewWithExtraData(TalTypeObject *type, size_t extra_size) {
    if (extra_size > (size_t)TAL_SSIZE_T_MAX - (size_t)type->tp_basicsize) {
        return TalErr_NoMemory();
    }
    TalObject *op = gc_alloc(type, (size_t)type->tp_basicsize + extra_size, true);
    if (op == nullptr) {
        return nullptr;
    }
    return TalObject_Init(op, type);
}

TalObject *TalType_GenericAlloc(TalTypeObject *type, Tal_ssize_t nitems) {
    TalObject *obj = _TalObject_GC_AllocZeroed(type, nitems);
    if (obj == nullptr) {
        return nullptr;
    }
    if (type->tp_itemsize == 0) {
        TalObject_Init(obj, type);
    } else {
        TalObject_InitVar((TalVarObject *)obj, type, nitems);
    }
    if (_TalType_IS_GC(type)) {
        TalObject_GC_Track(obj);
    }
    return obj;
}

void TalObject_GC_Del(void *op) {
    TalObject *obj = (TalObject *)op;
    size_t presize = _TalType_PreHeaderSize(Tal_TYPE(obj));
    if (presize != 0 && _TalObject_GC_IS_TRACKED(obj)) {
        gc_list_remove(_Tal_AS_GC(obj));
    }
    GCState *st = gc_state();
    if (st->gens[0].count > 0) {
        st->gens[0].count--;
    }
    TalObject_Free((char *)obj - presize);
}

/* ---- tracking -------------------------------------------------------------------- */

void TalObject_GC_Track(void *op) {
    TalGCHead *g = _Tal_AS_GC(op);
    if (g->_gc_next != 0) {
        return; /* already tracked */
    }
    gc_list_append(g, &gc_state()->gens[0].head);
}

void TalObject_GC_UnTrack(void *op) {
    TalGCHead *g = _Tal_AS_GC(op);
    if (g->_gc_next != 0) {
        gc_list_remove(g);
    }
}

int TalObject_GC_IsTracked(TalObject *op) { return _TalObject_IS_GC(op) && _TalObject_GC_IS_TRACKED(op); }

int TalObject_GC_IsFinalized(TalObject *op) {
    return _TalObject_IS_GC(op) && (_Tal_AS_GC(op)->_gc_prev & _TalGC_PREV_MASK_FINALIZED) != 0;
}

int TalObject_IS_GC(TalObject *op) { return _TalObject_IS_GC(op); }

/* ---- controls ---------------------------------------------------------------------- */

Tal_ssize_t TalGC_Collect(void) { return gc_collect_with_lock(gc_state(), GC_NUM_GENERATIONS - 1); }

Tal_ssize_t _TalGC_CollectGeneration(int generation) {
    if (generation < 0 || generation >= GC_NUM_GENERATIONS) {
        TalErr_SetString(TalExc_ValueError, "invalid generation");
        return -1;
    }
    return gc_collect_with_lock(gc_state(), generation);
}

int TalGC_Enable(void) {
    GCState *st = gc_state();
    int old = st->enabled;
    st->enabled = true;
    return old;
}

int TalGC_Disable(void) {
    GCState *st = gc_state();
    int old = st->enabled;
    st->enabled = false;
    return old;
}

int TalGC_IsEnabled(void) { return gc_state()->enabled; }

int _TalGC_GetThreshold(int generation) {
    if (generation < 0 || generation >= GC_NUM_GENERATIONS) return -1;
    return gc_state()->gens[generation].threshold;
}

void _TalGC_SetThreshold(int generation, int threshold) {
    if (generation < 0 || generation >= GC_NUM_GENERATIONS) return;
    gc_state()->gens[generation].threshold = threshold;
}

int _TalGC_GetCount(int generation) {
    if (generation < 0 || generation >= GC_NUM_GENERATIONS) return -1;
    return gc_state()->gens[generation].count;
}

TalObject *_TalGC_GetGarbage(void) {
    GCState *st = gc_state();
    if (st->garbage == nullptr) {
        st->garbage = TalList_New(0);
    }
    return st->garbage;
}

void TalUnstable_GC_VisitObjects(gcvisitobjects_t callback, void *arg) {
    GCState *st = gc_state();
    bool was_enabled = st->enabled;
    st->enabled = false; /* no collection may move objects during the walk */
    for (int i = 0; i < GC_NUM_GENERATIONS; i++) {
        TalGCHead *list = &st->gens[i].head;
        for (TalGCHead *g = gc_next(list); g != list; g = gc_next(g)) {
            if (!callback(_Tal_FROM_GC(g), arg)) {
                st->enabled = was_enabled;
                return;
            }
        }
    }
    st->enabled = was_enabled;
}

void _TalGC_Fini(void) {
    GCState *st = gc_state();
    Tal_CLEAR(st->garbage);
}

/* An ended interpreter's record goes; objects still tracked in it (kept
   alive from elsewhere) are untracked first, so their lists are not
   touched again. */
void _TalGC_FiniInterpreter(TalInterpreterState *interp) {
    auto *st = static_cast<GCState *>(interp->gc_state);
    if (st == nullptr) {
        return;
    }
    Tal_CLEAR(st->garbage);
    /* An interpreter sharing the main runtime lock hands what is left (kept
       by the first instance of a single-phase module, say) to the main one,
       whose collections can still free it. */
    TalInterpreterState *main = _TalRuntime.interpreter_main;
    auto *main_st = main != nullptr && main != interp && interp->gil == main->gil && interp->obmalloc == nullptr
                        ? static_cast<GCState *>(main->gc_state)
                        : nullptr;
    for (GCGeneration &gen : st->gens) {
        if (main_st != nullptr) {
            gc_list_merge(&gen.head, &main_st->gens[GC_NUM_GENERATIONS - 1].head);
            continue;
        }
        while (!gc_list_is_empty(&gen.head)) {
            gc_list_remove(gc_next(&gen.head));
        }
    }
    interp->gc_state = nullptr;
    delete st;
}
