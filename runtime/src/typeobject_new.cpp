/* Talvo-level classes: type(name, bases, dict) with __slots__, instance
   dictionaries and weak-reference lists, __qualname__, __module__,
   __set_name__ and __init_subclass__; and the dealloc, traverse and clear
   that instances of such classes use. Also the copying of method, member
   and getter/setter tables into heap types. Part of libtalvo3.14, built
   from runtime/src. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/gc.h"
#include "internal/call.h"
#include "internal/typeobject.h"

#include <string>
#include <vector>

// Optional source of the module name for new classes. While it is null, type_new_set_attrs adds no
// __module__ of its own.
TalObject *(*_TalType_CurrentModuleNameHook)(void) = nullptr;

namespace {

/* ---- copies of tables ------------------------------------------------------- */

size_t str_size(const char *s) { return s == nullptr ? 0 : strlen(s) + 1; }

/* Copies s into the pool at *pool and advances it. */
const char *str_copy(const char *s, char **pool) {
    // A null string takes no pool space, which matches str_size counting it as 0 bytes. The two
    // must agree, or the pool sized by the first pass would overflow in the second.
    if (s == nullptr) return nullptr;
    size_t n = strlen(s) + 1;
    memcpy(*pool, s, n);
    const char *res = *pool;
    *pool += n;
    return res;
}

// Copies a sentinel-terminated table and its strings into a single allocation. A first pass counts
// entries and string bytes, a second copies each entry and lets fix redirect its string pointers
// into the pool. The result shares no name or doc storage with src, and freeing the returned
// pointer releases the strings as well. Fields that fix does not touch are copied as they are.
template <typename Entry, typename IsEnd, typename Strings, typename Fix>
Entry *table_copy(const Entry *src, IsEnd is_end, Strings strings, Fix fix, Tal_ssize_t *count) {
    Tal_ssize_t n = 0;
    size_t pool_size = 0;
    for (const Entry *e = src; !is_end(e); e++) {
        n++;
        pool_size += strings(e);
    }
    // The count leaves out the sentinel and is written before the allocation, so it is set even
    // when NULL is returned.
    if (count != nullptr) *count = n;
    size_t table_size = sizeof(Entry) * (size_t)(n + 1);
    // Entries come first so that they get the alignment of the allocation; the strings behind them
    // need none. With 2 entries the table part holds 3, the last being the sentinel.
    char *block = (char *)TalMem_Malloc(table_size + pool_size);
    if (block == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    Entry *dst = (Entry *)block;
    char *pool = block + table_size;
    for (Tal_ssize_t i = 0; i < n; i++) {
        dst[i] = src[i];
        fix(&dst[i], &pool);
    }
    // An all-zero entry has a null name, which is what the is_end tests look for.
    memset(&dst[n], 0, sizeof(Entry));
    return dst;
}

}  // namespace

// Ends at the first entry with a null name. nentries may be null when the caller has no use for
// the count. Returns NULL with MemoryError set on failure.
TalMemberDef *_TalType_CopyMembers(const TalMemberDef *src, Tal_ssize_t *nentries) {
    return table_copy(
        src, [](const TalMemberDef *e) { return e->name == nullptr; },
        [](const TalMemberDef *e) { return str_size(e->name) + str_size(e->doc); },
        [](TalMemberDef *e, char **pool) {
            e->name = str_copy(e->name, pool);
            e->doc = str_copy(e->doc, pool);
        },
        nentries);
}

// Copies ml_name and ml_doc; the other fields of each entry, the function pointer among them, stay
// shared with the source.
TalMethodDef *_TalType_CopyMethods(const TalMethodDef *src) {
    return table_copy(
        src, [](const TalMethodDef *e) { return e->ml_name == nullptr; },
        [](const TalMethodDef *e) { return str_size(e->ml_name) + str_size(e->ml_doc); },
        [](TalMethodDef *e, char **pool) {
            e->ml_name = str_copy(e->ml_name, pool);
            e->ml_doc = str_copy(e->ml_doc, pool);
        },
        nullptr);
}

// Same layout as the other two copies. The getter and setter pointers are taken over unchanged,
// and a null doc stays null.
TalGetSetDef *_TalType_CopyGetSet(const TalGetSetDef *src) {
    return table_copy(
        src, [](const TalGetSetDef *e) { return e->name == nullptr; },
        [](const TalGetSetDef *e) { return str_size(e->name) + str_size(e->doc); },
        [](TalGetSetDef *e, char **pool) {
            e->name = str_copy(e->name, pool);
            e->doc = str_copy(e->doc, pool);
        },
        nullptr);
}

/* ---- instances of Talvo-level classes ---------------------------------------------- */

namespace {

/* The slot members a class adds: its own copied table, when the class was
   made by type(name, bases, dict). */
TalMemberDef *subtype_slots(TalTypeObject *type) {
    // The cast below is valid only for heap types, since a static type has no TalHeapTypeObject
    // around it.
    if (!(type->tp_flags & Tal_TPFLAGS_HEAPTYPE)) return nullptr;
    return ((TalHeapTypeObject *)type)->ht_members;
}

// Visits the slots added by this one class, not those of its bases; _TalSubtype_Traverse calls it
// once per level. A nonzero result from the visitor must reach the caller, as it stops the
// traversal.
int subtype_traverse_slots(TalTypeObject *type, TalObject *self, visitproc visit, void *arg) {
    for (TalMemberDef *mp = subtype_slots(type); mp != nullptr && mp->name != nullptr; mp++) {
        // Only writable object slots are treated as owned references here. The same test stands in
        // subtype_clear_slots, and the two must match so that what the collector counts is also
        // what gets released.
        if (mp->type == Tal_T_OBJECT_EX && !(mp->flags & Tal_READONLY)) {
            TalObject *obj = *(TalObject **)((char *)self + mp->offset);
            Tal_VISIT(obj);
        }
    }
    return 0;
}

// Drops the references in the slots added by this one class. Used both for breaking cycles and for
// deallocation.
void subtype_clear_slots(TalTypeObject *type, TalObject *self) {
    for (TalMemberDef *mp = subtype_slots(type); mp != nullptr && mp->name != nullptr; mp++) {
        if (mp->type == Tal_T_OBJECT_EX && !(mp->flags & Tal_READONLY)) {
            TalObject **addr = (TalObject **)((char *)self + mp->offset);
            // Tal_CLEAR empties the slot before releasing the old value, so code run by that
            // release finds an empty slot and not a dying object.
            Tal_CLEAR(*addr);
        }
    }
}

}  // namespace

// Walks tp_base while the classes share this traverse function, visiting each level's slots, then
// hands over to the first different tp_traverse. For class B(A) over a static base, it visits B's
// slots, A's slots, the instance dictionary, the type, and then whatever the static base visits.
int _TalSubtype_Traverse(TalObject *self, visitproc visit, void *arg) {
    TalTypeObject *type = Tal_TYPE(self);
    TalTypeObject *base = type;
    traverseproc basetraverse;
    while ((basetraverse = base->tp_traverse) == _TalSubtype_Traverse) {
        int err = subtype_traverse_slots(base, self, visit, arg);
        if (err) return err;
        base = base->tp_base;
    }
    // The dictionary belongs to the instance as a whole, so it is visited once, after the loop. In
    // the offset case it is visited here only if the offset differs from the base's; otherwise the
    // base's own traverse is left to handle it.
    if (type->tp_flags & Tal_TPFLAGS_MANAGED_DICT) {
        int err = TalObject_VisitManagedDict(self, visit, arg);
        if (err) return err;
    } else if (type->tp_dictoffset != base->tp_dictoffset) {
        TalObject **dictptr = _TalObject_ComputedDictPointer(self);
        if (dictptr != nullptr && *dictptr != nullptr) Tal_VISIT(*dictptr);
    }
    if ((type->tp_flags & Tal_TPFLAGS_HEAPTYPE) &&
        (basetraverse == nullptr || !(base->tp_flags & Tal_TPFLAGS_HEAPTYPE))) {
        /* The nearest static base does not know that its instances hold
           a reference to their heap type. */
        Tal_VISIT(type);
    }
    if (basetraverse != nullptr) return basetraverse(self, visit, arg);
    return 0;
}

// Breaks reference cycles in the same order as _TalSubtype_Traverse: slots level by level, the
// dictionary, then the base's own tp_clear. The reference to the type is left alone, because the
// object still needs its type until it is deallocated.
int _TalSubtype_Clear(TalObject *self) {
    TalTypeObject *type = Tal_TYPE(self);
    TalTypeObject *base = type;
    inquiry baseclear;
    while ((baseclear = base->tp_clear) == _TalSubtype_Clear) {
        subtype_clear_slots(base, self);
        base = base->tp_base;
    }
    if (type->tp_flags & Tal_TPFLAGS_MANAGED_DICT) {
        TalObject_ClearManagedDict(self);
    } else if (type->tp_dictoffset != base->tp_dictoffset) {
        TalObject **dictptr = _TalObject_ComputedDictPointer(self);
        if (dictptr != nullptr) Tal_CLEAR(*dictptr);
    }
    if (baseclear != nullptr) return baseclear(self);
    return 0;
}

// Runs finalisers, clears weak references, slots and dictionary, then lets the first base with a
// different tp_dealloc free the memory. A finaliser can make the object reachable again; each such
// exit returns before anything later is torn down.
void _TalSubtype_Dealloc(TalObject *self) {
    TalTypeObject *type = Tal_TYPE(self);
    TalTypeObject *base;
    destructor basedealloc;

    if (!_TalType_IS_GC(type)) {
        /* No collector header: no slots, dict or weak references to clear. */
        if (type->tp_finalize != nullptr && TalObject_CallFinalizerFromDealloc(self) < 0) return;
        if (type->tp_del != nullptr) {
            type->tp_del(self);
            // A positive count after tp_del means the object was resurrected and must stay whole.
            if (Tal_REFCNT(self) > 0) return;
        }
        base = type;
        while ((basedealloc = base->tp_dealloc) == _TalSubtype_Dealloc) base = base->tp_base;
        type = Tal_TYPE(self); /* a finaliser may have changed it */
        // Instances of a heap type own a reference to it. A heap base's dealloc is expected to
        // release that reference itself; a static base's is not, so it is dropped here. The flag
        // is computed before the call because the object is gone afterwards.
        bool needs_decref = (type->tp_flags & Tal_TPFLAGS_HEAPTYPE) && !(base->tp_flags & Tal_TPFLAGS_HEAPTYPE);
        basedealloc(self);
        if (needs_decref) Tal_DECREF(type);
        return;
    }

    // The collector must not traverse the object while its fields are being taken apart.
    TalObject_GC_UnTrack(self);
    // Deeply nested objects, such as a long chain linked through slots, would otherwise recurse
    // once per link and exhaust the C stack. Exits after this point go through endlabel so that
    // the matching END runs.
    Tal_TRASHCAN_BEGIN(self, _TalSubtype_Dealloc);
    base = type;
    while ((basedealloc = base->tp_dealloc) == _TalSubtype_Dealloc) base = base->tp_base;
    bool has_finalizer = type->tp_finalize != nullptr || type->tp_del != nullptr;
    // If the base also has a weak-reference list, clearing it is left to the base's dealloc.
    bool own_weaklist = type->tp_weaklistoffset != 0 && base->tp_weaklistoffset == 0;
    if (type->tp_finalize != nullptr) {
        // The finaliser runs arbitrary code and may resurrect the object, which must then be
        // tracked like any live container. The jump to endlabel therefore skips the untracking
        // below.
        TalObject_GC_Track(self);
        if (TalObject_CallFinalizerFromDealloc(self) < 0) {
            goto endlabel; /* resurrected */
        }
        TalObject_GC_UnTrack(self);
    }
    // Done after tp_finalize, so the finaliser can still use weak references to the object, and
    // before the slots and dictionary go, so callbacks do not run on a half-cleared object.
    if (own_weaklist) {
        TalObject_ClearWeakRefs(self);
    }
    if (type->tp_del != nullptr) {
        TalObject_GC_Track(self);
        type->tp_del(self);
        if (Tal_REFCNT(self) > 0) {
            goto endlabel; /* resurrected */
        }
        TalObject_GC_UnTrack(self);
    }
    if (has_finalizer && own_weaklist) {
        /* References made by the finaliser die without callbacks. */
        _TalWeakref_ClearAll(self);
    }
    base = type;
    // Clears the slots of each level and leaves base and basedealloc at the same class as the
    // search above, ready for the final call.
    while ((basedealloc = base->tp_dealloc) == _TalSubtype_Dealloc) {
        subtype_clear_slots(base, self);
        base = base->tp_base;
    }
    if (type->tp_flags & Tal_TPFLAGS_MANAGED_DICT) {
        TalObject_ClearManagedDict(self);
    } else if (type->tp_dictoffset != 0 && base->tp_dictoffset == 0) {
        TalObject **dictptr = _TalObject_ComputedDictPointer(self);
        if (dictptr != nullptr) Tal_CLEAR(*dictptr);
    }
    // Finalisers and the releases above can run code that assigns __class__, so the type whose
    // reference is dropped is read again.
    type = Tal_TYPE(self);
    // A collector-aware base dealloc starts by untracking the object and so expects it tracked. A
    // base without collector support would never untrack it, so it stays untracked.
    if (_TalType_IS_GC(base)) {
        TalObject_GC_Track(self);
    }
    {
        /* basedealloc may free the type: decide before calling it. */
        bool needs_decref = (type->tp_flags & Tal_TPFLAGS_HEAPTYPE) && !(base->tp_flags & Tal_TPFLAGS_HEAPTYPE);
        basedealloc(self);
        if (needs_decref) Tal_DECREF(type);
    }
endlabel:
    Tal_TRASHCAN_END
}

/* ---- type(name, bases, dict) ---------------------------------------------------------------- */

namespace {

// Returns the head of the instance's weak-reference list, or None when the list is empty. The
// second parameter is the getset closure, which is not used.
TalObject *subtype_get_weakref(TalObject *obj, void *) {
    Tal_ssize_t offset = Tal_TYPE(obj)->tp_weaklistoffset;
    if (offset == 0) {
        TalErr_SetString(TalExc_AttributeError, "This object has no __weakref__");
        return nullptr;
    }
    TalObject *result = *(TalObject **)((char *)obj + offset);
    return Tal_NewRef(result != nullptr ? result : Tal_None);
}

// There is one table for each combination of added attributes, so a class does not redefine a
// descriptor that its base already supplies. type_new_members points tp_getset straight at these
// tables, so they need static storage.
TalGetSetDef subtype_getsets_full[] = {
    {"__dict__", TalObject_GenericGetDict, TalObject_GenericSetDict, "dictionary for instance variables", nullptr},
    {"__weakref__", subtype_get_weakref, nullptr, "list of weak references to the object", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
TalGetSetDef subtype_getsets_dict_only[] = {
    {"__dict__", TalObject_GenericGetDict, TalObject_GenericSetDict, "dictionary for instance variables", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
TalGetSetDef subtype_getsets_weakref_only[] = {
    {"__weakref__", subtype_get_weakref, nullptr, "list of weak references to the object", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/* Private names (__x) of class bodies are stored as _Class__x. */
TalObject *type_mangle(TalObject *classname, TalObject *name) {
    Tal_ssize_t nlen = TalUnicode_GET_LENGTH(name);
    // Left unchanged are names without two leading underscores, names such as __x__ that also end
    // in two, and dotted names.
    if (nlen < 2 || TalUnicode_READ_CHAR(name, 0) != '_' || TalUnicode_READ_CHAR(name, 1) != '_' ||
        (nlen >= 4 && TalUnicode_READ_CHAR(name, nlen - 1) == '_' &&
         TalUnicode_READ_CHAR(name, nlen - 2) == '_') ||
        TalUnicode_FindChar(name, '.', 0, nlen, 1) >= 0) {
        return Tal_NewRef(name);
    }
    Tal_ssize_t plen = TalUnicode_GET_LENGTH(classname);
    Tal_ssize_t ipriv = 0;
    while (ipriv < plen && TalUnicode_READ_CHAR(classname, ipriv) == '_') ipriv++;
    // A class name made only of underscores gives no usable prefix. Otherwise the leading ones are
    // stripped: class _Foo and name __x give ipriv 1, stripped "Foo" and the result _Foo__x.
    if (ipriv == plen) return Tal_NewRef(name);
    TalObject *stripped = TalUnicode_Substring(classname, ipriv, plen);
    if (stripped == nullptr) return nullptr;
    TalObject *res = TalUnicode_FromFormat("_%U%U", stripped, name);
    Tal_DECREF(stripped);
    return res;
}

// State handed between the steps of _TalType_New. The dict and slots are owned and released by its
// cleanup; the other object pointers are borrowed and must stay alive through the call.
struct TypeNewCtx {
    TalTypeObject *metatype;
    TalObject *name;
    TalObject *bases;
    TalTypeObject *base;
    TalObject *dict;
    TalObject *slots; /* tuple of the mangled slot names, or NULL */
    Tal_ssize_t nslot;
    bool add_dict;
    bool add_weak;
};

// Reads __slots__ and decides which storage the class adds: a dictionary, a weak-reference list
// and named slots. Without __slots__, both of the first two are added if the base lacks them; with
// it, only what is listed. Returns -1 with an exception set on failure.
int type_new_slots(TypeNewCtx *ctx) {
    TalObject *slots = nullptr;
    if (TalDict_GetItemRef(ctx->dict, TAL_ID(__slots__), &slots) < 0) return -1;
    TalTypeObject *base = ctx->base;
    bool may_add_dict = base->tp_dictoffset == 0 && !(base->tp_flags & Tal_TPFLAGS_MANAGED_DICT);
    // Variable-sized instances get no weak-reference list here.
    bool may_add_weak = base->tp_weaklistoffset == 0 && base->tp_itemsize == 0;
    if (slots == nullptr) {
        ctx->add_dict = may_add_dict;
        ctx->add_weak = may_add_weak;
        return 0;
    }
    // A lone string is one slot name: "ab" gives a slot ab, not slots a and b.
    TalObject *seq = TalUnicode_Check(slots) ? TalTuple_Pack(1, slots) : TalSequence_Tuple(slots);
    Tal_DECREF(slots);
    if (seq == nullptr) return -1;
    Tal_ssize_t n = TalTuple_GET_SIZE(seq);
    // New slots go at tp_basicsize, which is where the items of a variable-sized base begin, so
    // they would overlap. An empty __slots__ is still accepted.
    if (n > 0 && base->tp_itemsize != 0) {
        TalErr_Format(TalExc_TypeError, "nonempty __slots__ not supported for subtype of '%s'", base->tp_name);
        Tal_DECREF(seq);
        return -1;
    }
    TalObject *names = TalList_New(0);
    if (names == nullptr) {
        Tal_DECREF(seq);
        return -1;
    }
    auto fail = [&]() {
        Tal_DECREF(seq);
        Tal_DECREF(names);
        return -1;
    };
    for (Tal_ssize_t i = 0; i < n; i++) {
        TalObject *item = TalTuple_GET_ITEM(seq, i);
        if (!TalUnicode_Check(item)) {
            TalErr_Format(TalExc_TypeError, "__slots__ items must be strings, not '%.200s'",
                          Tal_TYPE(item)->tp_name);
            return fail();
        }
        if (!TalUnicode_IsIdentifier(item)) {
            TalErr_SetString(TalExc_TypeError, "__slots__ must be identifiers");
            return fail();
        }
        if (_TalUnicode_Equal(item, TAL_ID(__dict__))) {
            // Refused both when the base already has a dictionary and when the name is listed
            // twice. The name only sets a flag and never becomes a member.
            if (!may_add_dict || ctx->add_dict) {
                TalErr_SetString(TalExc_TypeError, "__dict__ slot disallowed: we already got one");
                return fail();
            }
            ctx->add_dict = true;
            continue;
        }
        if (_TalUnicode_Equal(item, TAL_ID(__weakref__))) {
            if (!may_add_weak || ctx->add_weak) {
                TalErr_SetString(TalExc_TypeError, "__weakref__ slot disallowed: we already got one");
                return fail();
            }
            ctx->add_weak = true;
            continue;
        }
        TalObject *mangled = type_mangle(ctx->name, item);
        if (mangled == nullptr) return fail();
        int r = TalDict_Contains(ctx->dict, mangled);
        // The slot's descriptor would be stored under the same key as the class variable, so x = 1
        // in the body together with a slot x is an error. __qualname__ is exempt since
        // type_new_set_attrs takes it out of the dict, and __classcell__ is let through too.
        if (r != 0) {
            if (r > 0 && !_TalUnicode_Equal(mangled, TAL_ID(__qualname__)) &&
                !_TalUnicode_Equal(mangled, TAL_ID(__classcell__))) {
                TalErr_Format(TalExc_ValueError, "%R in __slots__ conflicts with class variable", item);
                Tal_DECREF(mangled);
                return fail();
            }
            if (r < 0) {
                Tal_DECREF(mangled);
                return fail();
            }
        }
        TalUnicode_InternInPlace(&mangled);
        r = TalList_Append(names, mangled);
        Tal_DECREF(mangled);
        if (r < 0) return fail();
    }
    // Offsets follow sorted order, not written order, so ("b", "a") and ("a", "b") give the same
    // layout.
    if (TalList_Sort(names) < 0) return fail();
    ctx->slots = TalList_AsTuple(names);
    Tal_DECREF(names);
    Tal_DECREF(seq);
    if (ctx->slots == nullptr) return -1;
    ctx->nslot = TalTuple_GET_SIZE(ctx->slots);
    return 0;
}

/* A plain function stored under name in the dict becomes a staticmethod
   or classmethod. */
int type_new_wrap_special(TalObject *dict, TalObject *name, TalObject *(*wrap)(TalObject *)) {
    TalObject *func = nullptr;
    int r = TalDict_GetItemRef(dict, name, &func);
    // Missing key gives 0 and is no error; a failed lookup gives -1.
    if (r <= 0) return r;
    // Values that are already a staticmethod, a classmethod or another object are left as written.
    if (TalFunction_Check(func)) {
        TalObject *wrapped = wrap(func);
        Tal_DECREF(func);
        if (wrapped == nullptr) return -1;
        r = TalDict_SetItem(dict, name, wrapped);
        Tal_DECREF(wrapped);
        return r;
    }
    Tal_DECREF(func);
    return 0;
}

// Fills in the attributes derived from the class body. ctx->dict is the same object as
// type->tp_dict, so changes made here appear in the class; they have to be finished before
// TalType_Ready reads it.
int type_new_set_attrs(TypeNewCtx *ctx, TalTypeObject *type) {
    TalHeapTypeObject *et = (TalHeapTypeObject *)type;
    TalObject *dict = ctx->dict;

    int r = TalDict_Contains(dict, TAL_ID(__module__));
    if (r < 0) return -1;
    // A __module__ given in the body wins. The hook may return null without an exception, meaning
    // that no name is known, and the class then gets no entry.
    if (r == 0 && _TalType_CurrentModuleNameHook != nullptr) {
        TalObject *modname = _TalType_CurrentModuleNameHook();
        if (modname == nullptr && TalErr_Occurred()) return -1;
        if (modname != nullptr) {
            r = TalDict_SetItem(dict, TAL_ID(__module__), modname);
            Tal_DECREF(modname);
            if (r < 0) return -1;
        }
    }

    TalObject *qualname = nullptr;
    if (TalDict_GetItemRef(dict, TAL_ID(__qualname__), &qualname) < 0) return -1;
    if (qualname != nullptr) {
        if (!TalUnicode_Check(qualname)) {
            TalErr_Format(TalExc_TypeError, "type __qualname__ must be a str, not %s",
                          Tal_TYPE(qualname)->tp_name);
            Tal_DECREF(qualname);
            return -1;
        }
        // The reference from the lookup passes to the type, so it is not released here. The dict
        // entry is then removed, because the value now lives in ht_qualname.
        et->ht_qualname = qualname;
        if (TalDict_DelItem(dict, TAL_ID(__qualname__)) < 0) return -1;
    } else {
        et->ht_qualname = Tal_NewRef(et->ht_name);
    }

    TalObject *doc = nullptr;
    if (TalDict_GetItemRef(dict, TAL_ID(__doc__), &doc) < 0) return -1;
    if (doc != nullptr) {
        // A __doc__ that is not a string stays in the dict but leaves tp_doc unset. The text is
        // duplicated because the UTF-8 buffer belongs to the string object, which can go away
        // before the type.
        if (TalUnicode_Check(doc)) {
            const char *text = TalUnicode_AsUTF8(doc);
            if (text == nullptr) {
                Tal_DECREF(doc);
                return -1;
            }
            char *copy = _TalMem_Strdup(text);
            if (copy == nullptr) {
                Tal_DECREF(doc);
                TalErr_NoMemory();
                return -1;
            }
            type->tp_doc = copy;
        }
        Tal_DECREF(doc);
    }

    // __new__ is called with the class passed explicitly, so it must not bind; the other two must
    // receive the class as their first argument even when written as plain functions.
    if (type_new_wrap_special(dict, TAL_ID(__new__), TalStaticMethod_New) < 0 ||
        type_new_wrap_special(dict, TAL_ID(__init_subclass__), TalClassMethod_New) < 0 ||
        type_new_wrap_special(dict, TAL_ID(__class_getitem__), TalClassMethod_New) < 0) {
        return -1;
    }

    /* Defining __eq__ without __hash__ makes instances unhashable. */
    if (TalDict_Contains(dict, TAL_ID(__eq__)) > 0) {
        r = TalDict_Contains(dict, TAL_ID(__hash__));
        if (r < 0) return -1;
        if (r == 0 && TalDict_SetItem(dict, TAL_ID(__hash__), Tal_None) < 0) return -1;
    }
    return 0;
}

// Lays out the named slots directly after the base's fixed part. With a base size of 16, 8-byte
// pointers and slots a and b, the offsets are 16 and 24 and the new tp_basicsize is 32.
int type_new_members(TypeNewCtx *ctx, TalTypeObject *type) {
    TalHeapTypeObject *et = (TalHeapTypeObject *)type;
    Tal_ssize_t slotoffset = ctx->base->tp_basicsize;
    if (ctx->nslot > 0) {
        std::vector<TalMemberDef> members;
        std::vector<std::string> names;
        for (Tal_ssize_t i = 0; i < ctx->nslot; i++) {
            const char *s = TalUnicode_AsUTF8(TalTuple_GET_ITEM(ctx->slots, i));
            if (s == nullptr) return -1;
            names.emplace_back(s);
        }
        // A separate loop is needed: growing names can move its strings, which would invalidate
        // c_str pointers taken earlier.
        for (Tal_ssize_t i = 0; i < ctx->nslot; i++) {
            members.push_back({names[(size_t)i].c_str(), Tal_T_OBJECT_EX, slotoffset, 0, nullptr});
            slotoffset += sizeof(TalObject *);
        }
        members.push_back({nullptr, 0, 0, 0, nullptr});
        // The vectors end with this block, so the table and its names are copied into storage held
        // by the type. The traverse and clear functions find the slots through ht_members.
        et->ht_members = _TalType_CopyMembers(members.data(), nullptr);
        if (et->ht_members == nullptr) return -1;
        type->tp_members = et->ht_members;
    }
    type->tp_basicsize = slotoffset;
    type->tp_itemsize = ctx->base->tp_itemsize;
    // A managed dictionary or weak-reference list is requested by flag and adds nothing to the
    // tp_basicsize computed above.
    if (ctx->add_dict) type->tp_flags |= Tal_TPFLAGS_MANAGED_DICT;
    if (ctx->add_weak) type->tp_flags |= Tal_TPFLAGS_MANAGED_WEAKREF;
    if (ctx->add_dict && ctx->add_weak) {
        type->tp_getset = subtype_getsets_full;
    } else if (ctx->add_dict) {
        type->tp_getset = subtype_getsets_dict_only;
    } else if (ctx->add_weak) {
        type->tp_getset = subtype_getsets_weakref_only;
    }
    return 0;
}

// Allocates the heap type and sets the fields that need no look into the class body. The type
// takes its own references to name, bases, base, dict and slots, so the caller's cleanup can
// release the context's whether or not the later steps succeed.
TalTypeObject *type_new_alloc(TypeNewCtx *ctx) {
    TalTypeObject *type = (TalTypeObject *)ctx->metatype->tp_alloc(ctx->metatype, 0);
    if (type == nullptr) return nullptr;
    TalHeapTypeObject *et = (TalHeapTypeObject *)type;
    type->tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HEAPTYPE | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC;
    // The protocol tables are embedded in the heap type itself, so they need no allocation and
    // last as long as it does.
    type->tp_as_async = &et->as_async;
    type->tp_as_number = &et->as_number;
    type->tp_as_sequence = &et->as_sequence;
    type->tp_as_mapping = &et->as_mapping;
    type->tp_as_buffer = &et->as_buffer;
    type->tp_bases = Tal_NewRef(ctx->bases);
    type->tp_base = (TalTypeObject *)Tal_NewRef(ctx->base);
    type->tp_dealloc = _TalSubtype_Dealloc;
    type->tp_traverse = _TalSubtype_Traverse;
    type->tp_clear = _TalSubtype_Clear;
    type->tp_alloc = TalType_GenericAlloc;
    type->tp_free = TalObject_GC_Del;
    type->tp_dict = Tal_NewRef(ctx->dict);
    et->ht_name = Tal_NewRef(ctx->name);
    et->ht_slots = Tal_XNewRef(ctx->slots);
    Tal_ssize_t size;
    // tp_name points into the UTF-8 buffer cached in the name object; the reference in ht_name
    // keeps that buffer alive.
    type->tp_name = TalUnicode_AsUTF8AndSize(ctx->name, &size);
    if (type->tp_name == nullptr) {
        Tal_DECREF(type);
        return nullptr;
    }
    // tp_name is read as a C string, so a name with an embedded null would be cut short: for A,
    // null, B strlen gives 1 while size is 3.
    if (strlen(type->tp_name) != (size_t)size) {
        TalErr_SetString(TalExc_ValueError, "type name must not contain null characters");
        Tal_DECREF(type);
        return nullptr;
    }
    return type;
}

// Calls __set_name__(type, key) on each class attribute that has one, and stops at the first
// failure.
int type_new_set_names(TalTypeObject *type) {
    // A hook may add or remove class attributes, and changing a dict during iteration is not
    // allowed. The copy also keeps keys and values alive across the calls.
    TalObject *names_to_set = TalDict_Copy(type->tp_dict);
    if (names_to_set == nullptr) return -1;
    Tal_ssize_t i = 0;
    TalObject *key, *value;
    while (TalDict_Next(names_to_set, &i, &key, &value)) {
        TalObject *set_name = _TalObject_LookupSpecial(value, TAL_ID(__set_name__));
        if (set_name == nullptr) {
            if (TalErr_Occurred()) {
                Tal_DECREF(names_to_set);
                return -1;
            }
            continue;
        }
        TalObject *res = TalObject_CallFunctionObjArgs(set_name, (TalObject *)type, key, nullptr);
        Tal_DECREF(set_name);
        if (res == nullptr) {
            // The original exception is kept and only gains a note naming the attribute and class.
            _TalErr_FormatNote("Error calling __set_name__ on '%.100s' instance %R in '%.100s'",
                               Tal_TYPE(value)->tp_name, key, type->tp_name);
            Tal_DECREF(names_to_set);
            return -1;
        }
        Tal_DECREF(res);
    }
    Tal_DECREF(names_to_set);
    return 0;
}

/* super(type, type).__init_subclass__(**kwds) */
int type_new_init_subclass(TalTypeObject *type, TalObject *kwds) {
    TalObject *mro = type->tp_mro;
    TalObject *func = nullptr;
    // Starting at 1 skips the new class itself: its own __init_subclass__ is meant for its
    // subclasses. The nearest base that defines one wins.
    for (Tal_ssize_t i = 1; i < TalTuple_GET_SIZE(mro) && func == nullptr; i++) {
        TalObject *dict = ((TalTypeObject *)TalTuple_GET_ITEM(mro, i))->tp_dict;
        if (dict == nullptr) continue;
        if (TalDict_GetItemRef(dict, TAL_ID(__init_subclass__), &func) < 0) return -1;
    }
    if (func == nullptr) return 0;
    descrgetfunc f = Tal_TYPE(func)->tp_descr_get;
    if (f != nullptr) {
        // Binds the raw dict value to the new class, as attribute access through super would; a
        // classmethod thus receives type as its first argument. Tal_SETREF releases the unbound
        // object only after the call has produced the bound one.
        Tal_SETREF(func, f(func, nullptr, (TalObject *)type));
        if (func == nullptr) return -1;
    }
    TalObject *args = TalTuple_New(0);
    TalObject *res = args ? TalObject_Call(func, args, kwds) : nullptr;
    Tal_XDECREF(args);
    Tal_DECREF(func);
    if (res == nullptr) return -1;
    Tal_DECREF(res);
    return 0;
}

}  // namespace

// Handles both type(x) and class creation. Creation picks the metaclass and base, works out slots,
// allocates and fills the type, readies it, and only then runs the __set_name__ and
// __init_subclass__ hooks, which need a usable class. Returns a new reference, or NULL with an
// exception set.
TalObject *_TalType_New(TalTypeObject *metatype, TalObject *args, TalObject *kwds) {
    Tal_ssize_t nargs = TalTuple_GET_SIZE(args);
    // The one-argument form is reserved for type itself; a metaclass called with one argument gets
    // the error below.
    if (metatype == &TalType_Type && nargs == 1 &&
        (kwds == nullptr || !TalDict_Check(kwds) || TalDict_GET_SIZE(kwds) == 0)) {
        return Tal_NewRef(Tal_TYPE(TalTuple_GET_ITEM(args, 0)));
    }
    if (nargs != 3) {
        if (metatype == &TalType_Type) {
            TalErr_SetString(TalExc_TypeError, "type() takes 1 or 3 arguments");
        } else {
            TalErr_Format(TalExc_TypeError, "type.__new__() takes exactly 3 arguments (%zd given)", nargs);
        }
        return nullptr;
    }
    TalObject *name = TalTuple_GET_ITEM(args, 0);
    TalObject *bases = TalTuple_GET_ITEM(args, 1);
    TalObject *orig_dict = TalTuple_GET_ITEM(args, 2);
    if (!TalUnicode_Check(name)) {
        TalErr_Format(TalExc_TypeError, "type.__new__() argument 1 must be str, not %s", Tal_TYPE(name)->tp_name);
        return nullptr;
    }
    if (!TalTuple_Check(bases)) {
        TalErr_Format(TalExc_TypeError, "type.__new__() argument 2 must be tuple, not %s",
                      Tal_TYPE(bases)->tp_name);
        return nullptr;
    }
    if (!TalDict_Check(orig_dict)) {
        TalErr_Format(TalExc_TypeError, "type.__new__() argument 3 must be dict, not %s",
                      Tal_TYPE(orig_dict)->tp_name);
        return nullptr;
    }

    TalTypeObject *winner = _TalType_CalculateMetaclass(metatype, bases);
    if (winner == nullptr) return nullptr;
    if (winner != metatype) {
        // A base's metaclass can be more derived than the one called. If it has its own tp_new,
        // that one must build the class, with the original arguments; otherwise only metatype
        // changes and work goes on here.
        if (winner->tp_new != _TalType_New) {
            return winner->tp_new(winner, args, kwds);
        }
        metatype = winner;
    }

    TypeNewCtx ctx = {};
    ctx.metatype = metatype;
    ctx.name = name;
    TalObject *owned_bases = nullptr;
    if (TalTuple_GET_SIZE(bases) == 0) {
        // An empty bases tuple means the base object type. This tuple is owned here, unlike the
        // caller's, and so is released separately in cleanup.
        owned_bases = TalTuple_Pack(1, (TalObject *)&TalBaseObject_Type);
        if (owned_bases == nullptr) return nullptr;
        ctx.bases = owned_bases;
        ctx.base = &TalBaseObject_Type;
    } else {
        for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(bases); i++) {
            TalObject *b = TalTuple_GET_ITEM(bases, i);
            if (Tal_TYPE(b) == nullptr && TalType_Ready((TalTypeObject *)b) < 0)
                return nullptr; /* an unreadied static type */
            if (!TalType_Check(b)) {
                TalErr_Format(TalExc_TypeError, "type() argument 2 items must be classes, not '%.200s'",
                              Tal_TYPE(b)->tp_name);
                return nullptr;
            }
        }
        ctx.bases = bases;
        ctx.base = _TalType_BestBase(bases);
        if (ctx.base == nullptr) return nullptr;
    }
    // Later steps delete __qualname__ and add or wrap entries; the copy keeps the caller's dict
    // unchanged.
    ctx.dict = TalDict_Copy(orig_dict);
    auto cleanup = [&]() {
        Tal_XDECREF(ctx.dict);
        Tal_XDECREF(ctx.slots);
        Tal_XDECREF(owned_bases);
    };
    if (ctx.dict == nullptr || type_new_slots(&ctx) < 0) {
        cleanup();
        return nullptr;
    }
    TalTypeObject *type = type_new_alloc(&ctx);
    if (type == nullptr) {
        cleanup();
        return nullptr;
    }
    // The order matters: the attributes and member table must be in place when TalType_Ready
    // processes the type.
    if (type_new_set_attrs(&ctx, type) < 0 || type_new_members(&ctx, type) < 0 || TalType_Ready(type) < 0) {
        Tal_DECREF(type);
        cleanup();
        return nullptr;
    }
    // From here the type lives on its own references, so the later failure path only has to
    // release the type.
    cleanup();
    _TalType_FixupSlotDispatchers(type);
    // Attributes learn their names first, so an __init_subclass__ hook sees descriptors that are
    // already set up. If either step fails, the finished class is dropped and the exception passed
    // on.
    if (type_new_set_names(type) < 0 || type_new_init_subclass(type, kwds) < 0) {
        Tal_DECREF(type);
        return nullptr;
    }
    return (TalObject *)type;
}
