/* _hostprobe unit gc: the collector's controls and object walk, taking a
   class out of the collector, the legacy delete slot, and instances with
   extra data after the object. */
#include "hostprobe.h"

namespace {

/* ---- Collector control and walks -------------------------------------------- */

TalObject *test_gc_control(TalObject *, TalObject *) {
    // The starting state is kept because the check switches the real collector: the last two steps
    // of the chain restore it on success, the block after the chain on failure.
    int orig_enabled = TalGC_IsEnabled();
    const char *msg = nullptr;
    // Enable and Disable return the previous state, so a step can test both that answer and the
    // state left behind. Starting disabled, the four switching calls answer 0, 1, 0 and 1.
    // Starting enabled, the first answers 1 and the last two steps are skipped, leaving the
    // collector on.
    if (TalGC_Enable() != orig_enabled) {
        msg = "Enable(1)";
    } else if (!TalGC_IsEnabled()) {
        msg = "IsEnabled(1)";
    } else if (!TalGC_Disable()) {
        msg = "disable(2)";
    } else if (TalGC_IsEnabled()) {
        msg = "IsEnabled(2)";
    } else if (TalGC_Enable() != 0) {
        msg = "enable(3)";
    } else if (!TalGC_IsEnabled()) {
        msg = "IsEnabled(3)";
    } else if (!orig_enabled && !TalGC_Disable()) {
        msg = "disable(4)";
    } else if (!orig_enabled && TalGC_IsEnabled()) {
        msg = "IsEnabled(4)";
    }
    if (msg == nullptr) {
        Tal_RETURN_NONE;
    }
    if (orig_enabled) {
        TalGC_Enable();
    } else {
        TalGC_Disable();
    }
    TalErr_Format(TalExc_ValueError, "GC control failed in %s", msg);
    return nullptr;
}

// Carries what is sought into a visitor and the outcome back out. The target is borrowed and
// compared by address only.
struct FindState {
    TalObject *target;
    int found;
};

// A visitor returns 1 to go on and 0 to end the walk, so the walk stops at the match.
int find_object(TalObject *obj, void *arg) {
    auto *state = static_cast<FindState *>(arg);
    if (obj == state->target) {
        state->found = 1;
        return 0;
    }
    return 1;
}

TalObject *test_gc_visit_objects_basic(TalObject *, TalObject *) {
    TalObject *list = TalList_New(0);
    if (list == nullptr) {
        return nullptr;
    }
    FindState state = {list, 0};
    TalUnstable_GC_VisitObjects(find_object, &state);
    // The list has to stay alive until the walk is over, or there would be nothing to find;
    // afterwards only the found flag is read.
    Tal_DECREF(list);
    if (!state.found) {
        TalErr_SetString(TalExc_AssertionError, "test_gc_visit_objects_basic: Didn't find live list");
        return nullptr;
    }
    Tal_RETURN_NONE;
}

int stop_at_second(TalObject *, void *arg) {
    int *count = static_cast<int *>(arg);
    // The old count is compared: the first object sees 0 and goes on, the second sees 1 and stops,
    // leaving 2. A further visit would leave 3 and fail the test.
    return (*count)++ != 1;
}

TalObject *test_gc_visit_objects_exit_early(TalObject *, TalObject *) {
    int count = 0;
    TalUnstable_GC_VisitObjects(stop_at_second, &count);
    if (count != 2) {
        TalErr_SetString(TalExc_AssertionError, "test_gc_visit_objects_exit_early: did not exit when expected");
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/* ---- without_gc and with_tp_del ---------------------------------------------- */

TalTypeObject *as_heap_type(TalObject *obj) {
    // The type check comes first because the feature test reads obj as a type. Callers rewrite
    // slots in place, so only heap types pass.
    if (!TalType_Check(obj) || !TalType_HasFeature(reinterpret_cast<TalTypeObject *>(obj), Tal_TPFLAGS_HEAPTYPE)) {
        TalErr_Format(TalExc_TypeError, "heap type expected, got %R", obj);
        return nullptr;
    }
    return reinterpret_cast<TalTypeObject *>(obj);
}

// Here the target is a class, matched against the exact type of each visited object.
int find_instance(TalObject *obj, void *arg) {
    auto *state = static_cast<FindState *>(arg);
    if (reinterpret_cast<TalObject *>(Tal_TYPE(obj)) == state->target) {
        state->found = 1;
        return 0;
    }
    return 1;
}

/* Instances made while the class was collected carry the collector's
   header; freeing them as plain objects later would miss it, so a class
   that has any is refused. */
TalObject *without_gc(TalObject *, TalObject *obj) {
    TalTypeObject *tp = as_heap_type(obj);
    if (tp == nullptr) {
        return nullptr;
    }
    // A class already outside the collector skips all this and is returned unchanged.
    if (TalType_HasFeature(tp, Tal_TPFLAGS_HAVE_GC)) {
        /* This runtime keeps managed dictionaries and weak-reference
           lists in front of the collector's header: without it they
           would have no place. */
        if (TalType_HasFeature(tp, Tal_TPFLAGS_PREHEADER)) {
            TalErr_Format(TalExc_TypeError, "%R keeps its dictionary or weak references with the collector", obj);
            return nullptr;
        }
        FindState state = {obj, 0};
        TalUnstable_GC_VisitObjects(find_instance, &state);
        if (state.found) {
            TalErr_Format(TalExc_TypeError, "%R has instances: it cannot leave the collector", obj);
            return nullptr;
        }
        // These changes belong together: without the flag, new instances get no collector header,
        // so they must be freed by the plain function, and the traverse and clear slots no longer
        // apply.
        tp->tp_traverse = nullptr;
        tp->tp_clear = nullptr;
        tp->tp_flags &= ~Tal_TPFLAGS_HAVE_GC;
        tp->tp_free = TalObject_Free;
    }
    return Tal_NewRef(obj);
}

/* The legacy delete slot: calls the class's __tp_del__ with the instance
   held alive, then lets the instance go unless the method resurrected
   it. */
void slot_tp_del(TalObject *self) {
    HOSTPROBE_ASSERT(Tal_REFCNT(self) == 0);
    // The temporary count of 1 keeps references taken and dropped during the call from starting a
    // second deallocation.
    Tal_SET_REFCNT(self, 1);
    // An exception already in flight is set aside while the method runs and put back afterwards.
    // The method's own error is reported as unraisable, since this slot returns nothing.
    TalObject *exc = TalErr_GetRaisedException();
    TalObject *name = TalUnicode_InternFromString("__tp_del__");
    if (name == nullptr) {
        TalErr_FormatUnraisable("Exception ignored while deallocating");
        TalErr_SetRaisedException(exc);
        return;
    }
    TalObject *del = _TalType_LookupRef(Tal_TYPE(self), name);
    Tal_DECREF(name);
    if (del != nullptr) {
        TalObject *res = TalObject_CallOneArg(del, self);
        if (res == nullptr) {
            TalErr_FormatUnraisable("Exception ignored while calling deallocator %R", del);
        } else {
            Tal_DECREF(res);
        }
        Tal_DECREF(del);
    }
    TalErr_SetRaisedException(exc);
    HOSTPROBE_ASSERT(Tal_REFCNT(self) > 0);
    // The count is stored directly because Tal_DECREF would deallocate again at zero. If the
    // method saved one reference to self, 2 becomes 1 and the object lives on; otherwise 1 becomes
    // 0 and destruction continues.
    Tal_SET_REFCNT(self, Tal_REFCNT(self) - 1);
    if (Tal_REFCNT(self) == 0) {
        return;
    }
    _Tal_ResurrectReference(self);
    HOSTPROBE_ASSERT(!TalType_HasFeature(Tal_TYPE(self), Tal_TPFLAGS_HAVE_GC) || TalObject_GC_IsTracked(self));
}

TalObject *with_tp_del(TalObject *, TalObject *args) {
    TalObject *obj;
    if (!TalArg_ParseTuple(args, "O:with_tp_del", &obj)) {
        return nullptr;
    }
    TalTypeObject *tp = as_heap_type(obj);
    if (tp == nullptr) {
        return nullptr;
    }
    // The slot holds no method itself: slot_tp_del looks up __tp_del__ on the type whenever it
    // runs.
    tp->tp_del = slot_tp_del;
    return Tal_NewRef(obj);
}

/* ---- ObjExtraData ------------------------------------------------------------- */

TalObject **extra_slot(TalObject *self) {
    // The extra pointer lies just past the basic size of the object's actual type, so for a
    // subclass of basic size 48 it is at byte 48. The cast to char makes the offset count bytes.
    return reinterpret_cast<TalObject **>(reinterpret_cast<char *>(self) + Tal_TYPE(self)->tp_basicsize);
}

TalObject *obj_extra_data_get(TalObject *self, void *) {
    TalObject *value = *extra_slot(self);
    return Tal_NewRef(value != nullptr ? value : Tal_None);
}

int obj_extra_data_set(TalObject *self, TalObject *value, void *) {
    // Tal_CLEAR empties the slot before dropping the old value, so code run by that drop cannot
    // reach it here. Deleting the attribute passes null, and the slot then reads as None.
    Tal_CLEAR(*extra_slot(self));
    if (value != nullptr) {
        *extra_slot(self) = Tal_NewRef(value);
    }
    return 0;
}

TalGetSetDef obj_extra_data_getset[] = {
    {"extra", obj_extra_data_get, obj_extra_data_set, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalObject *obj_extra_data_new(TalTypeObject *type, TalObject *, TalObject *) {
    // Room for one pointer is requested on top of the type's size. Nothing here writes the slot,
    // so its readers rely on it starting as null.
    TalObject *obj = TalUnstable_Object_GC_NewWithExtraData(type, sizeof(TalObject *));
    if (obj == nullptr) {
        return TalErr_NoMemory();
    }
    // Tracking waits until the object exists in full, since the collector may traverse it from
    // then on.
    TalObject_GC_Track(obj);
    return obj;
}

// Reports the extra value so that a cycle through it, such as an object whose extra is itself, can
// be found.
int obj_extra_data_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(*extra_slot(self));
    return 0;
}

int obj_extra_data_clear(TalObject *self) {
    Tal_CLEAR(*extra_slot(self));
    return 0;
}

void obj_extra_data_dealloc(TalObject *self) {
    // The type is saved because self cannot be read after tp_free, and its reference is dropped
    // last. Untracking precedes the clearing so that the collector does not meet a half-dismantled
    // object.
    TalTypeObject *tp = Tal_TYPE(self);
    TalObject_GC_UnTrack(self);
    obj_extra_data_clear(self);
    tp->tp_free(self);
    Tal_DECREF(tp);
}

TalType_Slot obj_extra_data_slots[] = {
    {Tal_tp_getset, obj_extra_data_getset},
    {Tal_tp_dealloc, reinterpret_cast<void *>(obj_extra_data_dealloc)},
    {Tal_tp_traverse, reinterpret_cast<void *>(obj_extra_data_traverse)},
    {Tal_tp_clear, reinterpret_cast<void *>(obj_extra_data_clear)},
    {Tal_tp_new, reinterpret_cast<void *>(obj_extra_data_new)},
    {Tal_tp_free, reinterpret_cast<void *>(TalObject_GC_Del)},
    {0, nullptr},
};

// The basic size covers a bare object only; the extra pointer is added at allocation. Subclassing
// is allowed, which is why extra_slot asks the actual type for its size.
TalType_Spec obj_extra_data_spec = {
    "_hostprobe.ObjExtraData",
    sizeof(TalObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE,
    obj_extra_data_slots,
};

TalMethodDef gc_methods[] = {
    {"test_gc_control", test_gc_control, METH_NOARGS, nullptr},
    {"test_gc_visit_objects_basic", test_gc_visit_objects_basic, METH_NOARGS, nullptr},
    {"test_gc_visit_objects_exit_early", test_gc_visit_objects_exit_early, METH_NOARGS, nullptr},
    {"without_gc", without_gc, METH_O, nullptr},
    {"with_tp_del", with_tp_del, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int hostprobe_init_gc(TalObject *m) {
    if (TalModule_AddFunctions(m, gc_methods) < 0) {
        return -1;
    }
    TalObject *type = TalType_FromModuleAndSpec(m, &obj_extra_data_spec, nullptr);
    if (type == nullptr) {
        return -1;
    }
    int res = TalModule_AddType(m, reinterpret_cast<TalTypeObject *>(type));
    // The local reference is released whether or not adding the type worked; the saved result then
    // tells the caller which.
    Tal_DECREF(type);
    return res;
}
