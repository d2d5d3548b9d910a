/* The native gc module: control of the cyclic garbage collector of
   runtime/src/gc.cpp (collect, enable/disable, thresholds and counts),
   callbacks around the collections run through collect(), and inspection
   of the tracked objects (get_objects, get_referents, get_referrers,
   is_tracked, is_finalized, garbage). Built into libtalvo3.14 from
   runtime/src/stdlib. */
#include "stdlib/stdlib_module.h"
#include "internal/state.h"
#include "internal/gc.h"

namespace {

// Gives scripts control of the cyclic collector and a view of the objects it tracks. A collect()
// call tells the callbacks "start", runs the collection, adds to the totals and then tells them
// "stop". The totals and the debug flags are static and so shared by all instances of the module,
// while each instance has its own callbacks list, made by gc_exec. gc_walk serves both get_objects
// and get_referrers; a null target tuple selects the first.
constexpr int kGenerations = 3;

// Running totals for one generation. Only gc_collect adds to them, and only after a collection
// that succeeded.
struct GCStats {
    Tal_ssize_t collections = 0;
    Tal_ssize_t collected = 0;
    Tal_ssize_t uncollectable = 0;
};

// Indexed by generation number, so an index must be checked against kGenerations before use.
GCStats gc_stats[kGenerations];
// Holds what set_debug() stored last, for get_debug() to give back.
long gc_debug_flags = 0;
/* Each interpreter's instance keeps its own gc.callbacks list. */
struct GcModuleState {
    // An owned reference to the same list that is published as gc.callbacks. Appending to that
    // list takes effect here; binding the attribute to another list does not.
    TalObject *callbacks;
};

/* Calls each callback with (phase, info); a failing one is reported. */
void gc_run_callbacks(TalObject *module, const char *phase, int generation, Tal_ssize_t collected,
                      Tal_ssize_t uncollectable) {
    TalObject *gc_callbacks = _TalStdlib_State<GcModuleState>(module)->callbacks;
    // Without callbacks no dictionary or copy is built. The null test covers a state whose list
    // has not been made.
    if (gc_callbacks == nullptr || TalList_GET_SIZE(gc_callbacks) == 0) {
        return;
    }
    // One dictionary is shared by all callbacks of a phase, so a change made by one is seen by the
    // next.
    TalObject *info = Tal_BuildValue("{sisnsn}", "generation", generation, "collected", collected, "uncollectable",
                                     uncollectable);
    // The loop runs over a copy, so a callback may remove itself from gc.callbacks without making
    // the loop skip its neighbour. Such changes count from the next phase on.
    TalObject *callbacks =
        info != nullptr ? TalList_GetSlice(gc_callbacks, 0, TalList_GET_SIZE(gc_callbacks)) : nullptr;
    // Covers a failure of either allocation. The error is reported and not passed on, so the
    // collection still goes ahead.
    if (callbacks == nullptr) {
        Tal_XDECREF(info);
        TalErr_FormatUnraisable("Exception ignored in garbage collector callbacks");
        return;
    }
    for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(callbacks); i++) {
        // Borrowed from the copied list, which keeps the callback alive during its own call.
        TalObject *cb = TalList_GET_ITEM(callbacks, i);
        TalObject *r = TalObject_CallFunction(cb, "sO", phase, info);
        // The loop carries on after a failure, so one bad callback cannot silence the others.
        if (r == nullptr) {
            TalErr_FormatUnraisable("Exception ignored while calling gc callback %R", cb);
        } else {
            Tal_DECREF(r);
        }
    }
    Tal_DECREF(callbacks);
    Tal_DECREF(info);
}

Tal_ssize_t gc_garbage_size() {
    TalObject *garbage = _TalGC_GetGarbage();
    return garbage != nullptr ? TalList_GET_SIZE(garbage) : 0;
}

TalObject *gc_collect(TalObject *module, TalObject *args, TalObject *kwargs) {
    static const char *keywords[] = {"generation", nullptr};
    // The default is 2, the oldest generation.
    int generation = kGenerations - 1;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|i:collect", (char **)keywords, &generation)) {
        return nullptr;
    }
    // This also protects the index into gc_stats: 3 or -1 would fall outside the array.
    if (generation < 0 || generation >= kGenerations) {
        TalErr_SetString(TalExc_ValueError, "invalid generation");
        return nullptr;
    }
    gc_run_callbacks(module, "start", generation, 0, 0);
    // Measured after the "start" callbacks, so what they do to the garbage list is not charged to
    // this collection.
    Tal_ssize_t garbage_before = gc_garbage_size();
    Tal_ssize_t collected = _TalGC_CollectGeneration(generation);
    // A failed collection leaves the totals alone and sends no "stop".
    if (collected < 0) {
        return nullptr;
    }
    // The list keeps entries from earlier runs, so only the growth counts: 4 before and 6 after
    // gives 2.
    Tal_ssize_t uncollectable = gc_garbage_size() - garbage_before;
    gc_stats[generation].collections++;
    gc_stats[generation].collected += collected;
    gc_stats[generation].uncollectable += uncollectable;
    gc_run_callbacks(module, "stop", generation, collected, uncollectable);
    return TalLong_FromSsize_t(collected);
}

TalObject *gc_enable(TalObject *, TalObject *) {
    TalGC_Enable();
    Tal_RETURN_NONE;
}

TalObject *gc_disable(TalObject *, TalObject *) {
    TalGC_Disable();
    Tal_RETURN_NONE;
}

TalObject *gc_isenabled(TalObject *, TalObject *) { return TalBool_FromLong(TalGC_IsEnabled()); }

TalObject *gc_get_count(TalObject *, TalObject *) {
    // The three indices are written out by hand, so a change of kGenerations must be repeated here
    // and in the threshold functions.
    return Tal_BuildValue("(iii)", _TalGC_GetCount(0), _TalGC_GetCount(1), _TalGC_GetCount(2));
}

TalObject *gc_get_threshold(TalObject *, TalObject *) {
    return Tal_BuildValue("(iii)", _TalGC_GetThreshold(0), _TalGC_GetThreshold(1), _TalGC_GetThreshold(2));
}

TalObject *gc_set_threshold(TalObject *, TalObject *args) {
    // Starting from the current values lets omitted arguments keep theirs: with 700, 10, 10 in
    // force, set_threshold(500) leaves 500, 10, 10.
    int thresholds[kGenerations] = {_TalGC_GetThreshold(0), _TalGC_GetThreshold(1), _TalGC_GetThreshold(2)};
    if (!TalArg_ParseTuple(args, "i|ii:set_threshold", &thresholds[0], &thresholds[1], &thresholds[2])) {
        return nullptr;
    }
    // Nothing is stored until all arguments have parsed, so a bad one changes no threshold.
    for (int i = 0; i < kGenerations; i++) {
        _TalGC_SetThreshold(i, thresholds[i]);
    }
    Tal_RETURN_NONE;
}

TalObject *gc_get_stats(TalObject *, TalObject *) {
    TalObject *result = TalList_New(0);
    if (result == nullptr) {
        return nullptr;
    }
    // The position in the returned list is the generation number.
    for (const GCStats &s : gc_stats) {
        TalObject *item = Tal_BuildValue("{snsnsn}", "collections", s.collections, "collected", s.collected,
                                         "uncollectable", s.uncollectable);
        // The list takes its own reference to item, so the local one is released on both paths.
        if (item == nullptr || TalList_Append(result, item) < 0) {
            Tal_XDECREF(item);
            Tal_DECREF(result);
            return nullptr;
        }
        Tal_DECREF(item);
    }
    return result;
}

TalObject *gc_set_debug(TalObject *, TalObject *arg) {
    long flags = TalLong_AsLong(arg);
    // -1 is a valid flag value as well as the error result, so the pending exception decides.
    if (flags == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    gc_debug_flags = flags;
    Tal_RETURN_NONE;
}

TalObject *gc_get_debug(TalObject *, TalObject *) { return TalLong_FromLong(gc_debug_flags); }

TalObject *gc_is_tracked(TalObject *, TalObject *obj) {
    // The type is tested first, because only objects that take part in collection may be asked
    // whether they are tracked.
    return TalBool_FromLong(_TalObject_IS_GC(obj) && TalObject_GC_IsTracked(obj));
}

TalObject *gc_is_finalized(TalObject *, TalObject *obj) {
    return TalBool_FromLong(_TalObject_IS_GC(obj) && TalObject_GC_IsFinalized(obj));
}

/* ---- walking references ---------------------------------------------------- */

int gc_append_referent(TalObject *obj, void *list) {
    // A nonzero result stops the traversal. An object referred to twice is listed twice.
    return TalList_Append(static_cast<TalObject *>(list), obj) < 0 ? -1 : 0;
}

// Goes one level deep: the direct referents of all arguments are gathered in a single list.
TalObject *gc_get_referents(TalObject *, TalObject *args) {
    TalObject *result = TalList_New(0);
    if (result == nullptr) {
        return nullptr;
    }
    for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(args); i++) {
        TalObject *obj = TalTuple_GET_ITEM(args, i);
        // Objects outside the collector, such as integers, add nothing and raise no error.
        if (!_TalObject_IS_GC(obj)) {
            continue;
        }
        traverseproc traverse = Tal_TYPE(obj)->tp_traverse;
        if (traverse == nullptr) {
            continue;
        }
        // The visitor returns nonzero only when an append failed, so an exception is already set.
        if (traverse(obj, gc_append_referent, result) != 0) {
            Tal_DECREF(result);
            return nullptr;
        }
    }
    return result;
}

// Carries one walk's data through the void pointer of the visitor functions; it lives on the stack
// of gc_walk.
struct ObjectWalk {
    TalObject *result;
    TalObject *targets; /* tuple, for get_referrers; NULL for get_objects */
    TalObject *current; /* the object being traversed */
    // Tells gc_walk that the walk stopped on an error and did not simply reach its end.
    bool failed;
};

int gc_visit_is_target(TalObject *obj, void *arg) {
    auto *walk = static_cast<ObjectWalk *>(arg);
    // Compares identity and not equality, so no script code runs in the middle of the walk. The 1
    // ends the traversal early and reaches gc_walk_object as its result.
    for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(walk->targets); i++) {
        if (TalTuple_GET_ITEM(walk->targets, i) == obj) {
            return 1;
        }
    }
    return 0;
}

int gc_walk_object(TalObject *obj, void *arg) {
    auto *walk = static_cast<ObjectWalk *>(arg);
    // The result list and the argument tuple may be tracked themselves, and the tuple refers to
    // every target, so without this test it would show up as a referrer. Returning 1 continues the
    // walk.
    if (obj == walk->result || obj == walk->targets) {
        return 1;
    }
    if (walk->targets != nullptr) {
        traverseproc traverse = Tal_TYPE(obj)->tp_traverse;
        // Keeps only objects whose traversal was stopped by a match.
        if (traverse == nullptr || traverse(obj, gc_visit_is_target, walk) != 1) {
            return 1;
        }
    }
    if (TalList_Append(walk->result, obj) < 0) {
        walk->failed = true;
        return 0;
    }
    return 1;
}

TalObject *gc_walk(TalObject *targets) {
    ObjectWalk walk = {TalList_New(0), targets, nullptr, false};
    if (walk.result == nullptr) {
        return nullptr;
    }
    TalUnstable_GC_VisitObjects(gc_walk_object, &walk);
    // A partly filled list is never returned.
    if (walk.failed) {
        Tal_DECREF(walk.result);
        return nullptr;
    }
    return walk.result;
}

// The argument tuple itself serves as the target set; with no arguments nothing matches and the
// list is empty.
TalObject *gc_get_referrers(TalObject *, TalObject *args) { return gc_walk(args); }

TalObject *gc_get_objects(TalObject *, TalObject *args, TalObject *kwargs) {
    static const char *keywords[] = {"generation", nullptr};
    TalObject *generation = Tal_None;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|O:get_objects", (char **)keywords, &generation)) {
        return nullptr;
    }
    if (generation != Tal_None) {
        long g = TalLong_AsLong(generation);
        if (g == -1 && TalErr_Occurred()) {
            return nullptr;
        }
        if (g < 0 || g >= kGenerations) {
            TalErr_Format(TalExc_ValueError,
                          "generation parameter must be less than the number of available "
                          "generations (%i)",
                          kGenerations);
            return nullptr;
        }
    }
    return gc_walk(nullptr);
}

// The double cast stores a three-argument function in a two-argument pointer type; METH_KEYWORDS
// makes the caller pass the third argument. The null row ends the table.
TalMethodDef gc_methods[] = {
    {"collect", (TalCFunction)(void (*)(void))gc_collect, METH_VARARGS | METH_KEYWORDS,
     "collect(generation=2) -> number of unreachable objects found."},
    {"enable", gc_enable, METH_NOARGS, "Enable automatic garbage collection."},
    {"disable", gc_disable, METH_NOARGS, "Disable automatic garbage collection."},
    {"isenabled", gc_isenabled, METH_NOARGS, "Whether automatic collection is enabled."},
    {"get_count", gc_get_count, METH_NOARGS, "The current collection counts, per generation."},
    {"get_threshold", gc_get_threshold, METH_NOARGS, "The collection thresholds, per generation."},
    {"set_threshold", gc_set_threshold, METH_VARARGS, "set_threshold(threshold0[, threshold1[, threshold2]])."},
    {"get_stats", gc_get_stats, METH_NOARGS, "Per-generation statistics of the collections run by collect()."},
    {"set_debug", gc_set_debug, METH_O, "set_debug(flags): record the debugging flags."},
    {"get_debug", gc_get_debug, METH_NOARGS, "The debugging flags."},
    {"is_tracked", gc_is_tracked, METH_O, "Whether the collector tracks the object."},
    {"is_finalized", gc_is_finalized, METH_O, "Whether the object's finalizer has run."},
    {"get_referents", gc_get_referents, METH_VARARGS, "get_referents(*objs): the objects they refer to."},
    {"get_referrers", gc_get_referrers, METH_VARARGS, "get_referrers(*objs): tracked objects referring to them."},
    {"get_objects", (TalCFunction)(void (*)(void))gc_get_objects, METH_VARARGS | METH_KEYWORDS,
     "get_objects(generation=None): the objects the collector tracks."},
    {nullptr, nullptr, 0, nullptr},
};

struct GCConstant {
    const char *name;
    long value;
};

// The flags are bits to be combined: DEBUG_LEAK is 2 + 4 + 32 = 38.
const GCConstant gc_constants[] = {
    {"DEBUG_STATS", 1},    {"DEBUG_COLLECTABLE", 2}, {"DEBUG_UNCOLLECTABLE", 4},
    {"DEBUG_SAVEALL", 32}, {"DEBUG_LEAK", 38},
};

int gc_exec(TalObject *module) {
    for (const GCConstant &c : gc_constants) {
        if (TalModule_AddIntConstant(module, c.name, c.value) < 0) {
            return -1;
        }
    }
    // This is the collector's own list and not a copy, so scripts that empty gc.garbage empty the
    // real one.
    TalObject *garbage = _TalGC_GetGarbage();
    if (garbage == nullptr || TalModule_AddObjectRef(module, "garbage", garbage) < 0) {
        return -1;
    }
    TalObject **callbacks = &_TalStdlib_State<GcModuleState>(module)->callbacks;
    *callbacks = TalList_New(0);
    // The state keeps the first reference and the module attribute gets a second one.
    return *callbacks == nullptr ? -1 : TalModule_AddObjectRef(module, "callbacks", *callbacks);
}

TalModuleDef_Slot gc_slots[] = TAL_STDLIB_SLOTS(gc_exec);

// The state size reserves room for one callbacks pointer per instance, and the three state hooks
// are there for traversing, clearing and freeing it.
TalModuleDef gc_module = {
    TalModuleDef_HEAD_INIT,
    "gc",
    "The interface of the cyclic garbage collector.",
    sizeof(GcModuleState),
    gc_methods,
    gc_slots,
    _TalStdlib_StateTraverse,
    _TalStdlib_StateClear,
    _TalStdlib_StateFree,
};

}  // namespace

extern "C" TalObject *TalInit_gc(void) { return TalModuleDef_Init(&gc_module); }
