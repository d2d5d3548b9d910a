/* The f_locals of optimised frames: a mapping that reads and writes the
   frame's fast locals (cells dereferenced) and keeps names that are not
   locals of the code in a dict of its own. Removing a fast local is
   refused. Part of libtalvo3.14, built from runtime/src. */
#include "vm/vm.h"

namespace {

// Presents a frame's variables as a mapping that stores no values itself: it holds the frame
// object and looks into its frame at each access. Work on a single key goes through find_local to
// a slot or, when the name is no visible local, to the f_extra_locals dict of the frame object.
// Work on the whole contents builds a fresh dict with proxy_as_dict and uses that snapshot. As the
// extra names are kept on the frame object, proxies of the same frame share them.
struct ProxyObject {
    TalObject_HEAD
    TalFrameObject *frame;
};

ProxyObject *px(TalObject *op) { return (ProxyObject *)op; }
// Null once the frame object has lost its interpreter frame. find_local then matches nothing, and
// only the extra names are left.
TalInterpreterFrame *px_frame(TalObject *op) { return px(op)->frame->f_frame; }

/* Index of the visible fast local named key, or -1. */
int find_local(TalInterpreterFrame *fr, TalObject *key) {
    if (fr == nullptr || !TalUnicode_Check(key)) return -1;
    TalCodeObject *co = vm_frame_code(fr);
    for (int i = 0; i < co->co_nlocalsplus; i++) {
        // A hidden local is passed over, so using its name reads or stores an extra entry instead.
        if (vm_local_kind(co, i) & TAL_CO_FAST_HIDDEN) continue;
        TalObject *name = TalTuple_GET_ITEM(co->co_localsplusnames, i);
        if (name == key || _TalUnicode_Equal(name, key)) return i;
    }
    return -1;
}

// Tells whether slot i must be read and written through a cell. Before the first instruction, the
// slot of a cell variable still holds the plain argument, which may itself be a cell object, so
// the kind and type alone don't settle it.
bool is_cell_slot(TalInterpreterFrame *fr, int i) {
    TalCodeObject *co = vm_frame_code(fr);
    uint8_t kind = vm_local_kind(co, i);
    TalObject *v = vm_frame_locals(fr)[i];
    if (v == nullptr || !TalCell_Check(v)) return false;
    return (kind & TAL_CO_FAST_FREE) || ((kind & TAL_CO_FAST_CELL) && fr->instr_ptr >= vm_code_start(co));
}

/* The value of local i (borrowed; NULL when unbound). */
TalObject *local_value(TalInterpreterFrame *fr, int i) {
    TalObject *v = vm_frame_locals(fr)[i];
    if (is_cell_slot(fr, i)) return ((TalCellObject *)v)->ob_ref;
    return v;
}

TalObject *proxy_subscript(TalObject *op, TalObject *key) {
    TalInterpreterFrame *fr = px_frame(op);
    int i = find_local(fr, key);
    if (i >= 0) {
        TalObject *v = local_value(fr, i);
        // An unbound local doesn't fall back to the extra dict but ends in KeyError.
        if (v != nullptr) return Tal_NewRef(v);
    } else {
        TalObject *extra = px(op)->frame->f_extra_locals;
        if (extra != nullptr) {
            TalObject *v = nullptr;
            // Nonzero covers both a hit and a failure. On failure v is null, and the error already
            // set is passed on in place of KeyError.
            if (TalDict_GetItemRef(extra, key, &v) != 0) return v;
        }
    }
    _TalErr_SetKeyError(key);
    return nullptr;
}

int proxy_ass_subscript(TalObject *op, TalObject *key, TalObject *value) {
    TalInterpreterFrame *fr = px_frame(op);
    int i = find_local(fr, key);
    if (i >= 0) {
        if (value == nullptr) {
            TalErr_SetString(TalExc_ValueError, "cannot remove local variables from FrameLocalsProxy");
            return -1;
        }
        TalObject **slot = &vm_frame_locals(fr)[i];
        // A cell may be shared with closures, so the value goes into it; replacing the slot would
        // cut the frame off from the functions that share the variable.
        if (is_cell_slot(fr, i)) return TalCell_Set(*slot, value);
        // The new value is stored before the old one is dropped, because a destructor may run code
        // that reads this slot.
        TalObject *old = *slot;
        *slot = Tal_NewRef(value);
        Tal_XDECREF(old);
        return 0;
    }
    TalFrameObject *f = px(op)->frame;
    if (value == nullptr) {
        if (f->f_extra_locals == nullptr) {
            _TalErr_SetKeyError(key);
            return -1;
        }
        return TalDict_DelItem(f->f_extra_locals, key);
    }
    if (f->f_extra_locals == nullptr) {
        f->f_extra_locals = TalDict_New();
        if (f->f_extra_locals == nullptr) return -1;
    }
    return TalDict_SetItem(f->f_extra_locals, key, value);
}

/* The current contents as a new dict. */
TalObject *proxy_as_dict(TalObject *op) {
    TalInterpreterFrame *fr = px_frame(op);
    TalObject *d = fr != nullptr ? _TalVM_FrameLocalsDict(fr) : TalDict_New();
    TalObject *extra = px(op)->frame->f_extra_locals;
    // A failed merge gives up the whole dict, so callers get NULL with an error and not partial
    // contents.
    if (d != nullptr && extra != nullptr && TalDict_Update(d, extra) < 0) Tal_CLEAR(d);
    return d;
}

// Builds the dict just to count it, since unbound locals must not be counted. -1 signals an error.
Tal_ssize_t proxy_length(TalObject *op) {
    TalObject *d = proxy_as_dict(op);
    if (d == nullptr) return -1;
    Tal_ssize_t n = TalDict_GET_SIZE(d);
    Tal_DECREF(d);
    return n;
}

int proxy_contains(TalObject *op, TalObject *key) {
    TalInterpreterFrame *fr = px_frame(op);
    int i = find_local(fr, key);
    if (i >= 0) return local_value(fr, i) != nullptr;
    TalObject *extra = px(op)->frame->f_extra_locals;
    return extra != nullptr ? TalDict_Contains(extra, key) : 0;
}

/* fn applied to the current contents as a dict. */
template <typename Fn> TalObject *proxy_apply(TalObject *op, Fn fn) {
    TalObject *d = proxy_as_dict(op);
    if (d == nullptr) return nullptr;
    // d is dropped right after the call, so the result of fn must hold its own reference to what
    // it needs.
    TalObject *res = fn(d);
    Tal_DECREF(d);
    return res;
}

// The iterator runs over a snapshot, so variables can change during a loop without disturbing it.
TalObject *proxy_iter(TalObject *op) { return proxy_apply(op, TalObject_GetIter); }

/* A dict method applied to the current contents. */
TalObject *via_dict(TalObject *op, const char *method) {
    return proxy_apply(op, [method](TalObject *d) { return TalObject_CallMethod(d, method, nullptr); });
}

TalObject *proxy_keys(TalObject *op, TalObject *) { return via_dict(op, "keys"); }
TalObject *proxy_values(TalObject *op, TalObject *) { return via_dict(op, "values"); }
TalObject *proxy_items(TalObject *op, TalObject *) { return via_dict(op, "items"); }
TalObject *proxy_copy(TalObject *op, TalObject *) { return proxy_as_dict(op); }

TalObject *proxy_get(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("get", nargs, 1, 2)) return nullptr;
    TalObject *v = proxy_subscript(op, args[0]);
    // Only KeyError leads to the default; another error, such as one from hashing the key, is
    // passed on.
    if (v == nullptr && TalErr_ExceptionMatches(TalExc_KeyError)) {
        TalErr_Clear();
        return Tal_NewRef(nargs > 1 ? args[1] : Tal_None);
    }
    return v;
}

TalObject *proxy_setdefault(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("setdefault", nargs, 1, 2)) return nullptr;
    TalObject *v = proxy_subscript(op, args[0]);
    if (v != nullptr || !TalErr_ExceptionMatches(TalExc_KeyError)) return v;
    TalErr_Clear();
    TalObject *def = nargs > 1 ? args[1] : Tal_None;
    // If the key names an unbound local, this binds it in the frame itself.
    if (proxy_ass_subscript(op, args[0], def) < 0) return nullptr;
    return Tal_NewRef(def);
}

TalObject *proxy_repr(TalObject *op) { return proxy_apply(op, TalObject_Repr); }

TalObject *proxy_richcompare(TalObject *a, TalObject *b, int op) {
    TalObject *d = proxy_as_dict(a);
    if (d == nullptr) return nullptr;
    // A proxy on the right becomes a dict too, so two proxies are compared by their contents.
    TalObject *other = Tal_IS_TYPE(b, &TalFrameLocalsProxy_Type) ? proxy_as_dict(b) : Tal_NewRef(b);
    if (other == nullptr) {
        Tal_DECREF(d);
        return nullptr;
    }
    TalObject *r = TalObject_RichCompare(d, other, op);
    Tal_DECREF(d);
    Tal_DECREF(other);
    return r;
}

void proxy_dealloc(TalObject *op) {
    TalObject_GC_UnTrack(op);
    Tal_CLEAR(px(op)->frame);
    TalObject_GC_Del(op);
}

// A proxy can be stored in a variable of its own frame, which makes a cycle the collector can find
// only when the frame object is reported here.
int proxy_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(px(op)->frame);
    return 0;
}

TalMethodDef proxy_methods[] = {
    {"keys", proxy_keys, METH_NOARGS, nullptr},
    {"values", proxy_values, METH_NOARGS, nullptr},
    {"items", proxy_items, METH_NOARGS, nullptr},
    {"copy", proxy_copy, METH_NOARGS, nullptr},
    {"get", _TalCFunction_CAST(proxy_get), METH_FASTCALL, nullptr},
    {"setdefault", _TalCFunction_CAST(proxy_setdefault), METH_FASTCALL, nullptr},
    {nullptr},
};

TalMappingMethods proxy_as_mapping = {proxy_length, proxy_subscript, proxy_ass_subscript};
TalSequenceMethods proxy_as_sequence = {nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, proxy_contains};

}  // namespace

TalTypeObject TalFrameLocalsProxy_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "FrameLocalsProxy",
    .tp_basicsize = sizeof(ProxyObject),
    .tp_dealloc = proxy_dealloc,
    .tp_repr = proxy_repr,
    .tp_as_sequence = &proxy_as_sequence,
    .tp_as_mapping = &proxy_as_mapping,
    .tp_hash = TalObject_HashNotImplemented,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_MAPPING,
    .tp_traverse = proxy_traverse,
    .tp_richcompare = proxy_richcompare,
    .tp_iter = proxy_iter,
    .tp_methods = proxy_methods,
    .tp_free = TalObject_GC_Del,
};

TalObject *_TalVM_FrameLocalsProxy(TalFrameObject *frame) {
    ProxyObject *p = TalObject_GC_New(ProxyObject, &TalFrameLocalsProxy_Type);
    if (p == nullptr) return nullptr;
    // The strong reference keeps the frame object alive, so the proxy still works after the call
    // ends and the variables have moved into that object.
    p->frame = (TalFrameObject *)Tal_NewRef(frame);
    TalObject_GC_Track(p);
    return (TalObject *)p;
}
