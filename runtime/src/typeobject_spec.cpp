/* Heap types made from type specifications (TalType_FromSpec and its
   relatives), slot access by number, the defining module of a type,
   type tokens, and the per-type data of relative-size types. Part of
   libtalvo3.14, built from runtime/src. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/gc.h"
#include "internal/typeobject.h"

namespace {

/* Where slot number n lives: a field of one of the type's tables. */
enum SlotTable { ST_NONE, ST_TP, ST_AM, ST_NB, ST_MP, ST_SQ, ST_BF };

// An entry is resolved in two steps: spec_table_base turns table into an address inside one
// particular type, then offset is added to reach the field. No entry holds a pointer, so one
// constant table serves every type.
struct SlotOffset {
    SlotTable table;
    int offset; /* within the table (or the type object for ST_TP) */
};

// The offset is taken from the start of the type object itself, while the macros below count from
// the start of a separate method table that the type points to.
#define SO_TP(f) \
    { ST_TP, (int)offsetof(TalTypeObject, f) }
#define SO_AM(f) \
    { ST_AM, (int)offsetof(TalAsyncMethods, f) }
#define SO_NB(f) \
    { ST_NB, (int)offsetof(TalNumberMethods, f) }
#define SO_MP(f) \
    { ST_MP, (int)offsetof(TalMappingMethods, f) }
#define SO_SQ(f) \
    { ST_SQ, (int)offsetof(TalSequenceMethods, f) }
#define SO_BF(f) \
    { ST_BF, (int)offsetof(TalBufferProcs, f) }

/* Indexed by slot number (object.h). */
const SlotOffset spec_slot_offsets[_Tal_TYPE_SLOT_MAX + 1] = {
    {ST_NONE, 0},
    SO_BF(bf_getbuffer),
    SO_BF(bf_releasebuffer),
    SO_MP(mp_ass_subscript),
    SO_MP(mp_length),
    SO_MP(mp_subscript),
    SO_NB(nb_absolute),
    SO_NB(nb_add),
    SO_NB(nb_and),
    SO_NB(nb_bool),
    SO_NB(nb_divmod),
    SO_NB(nb_float),
    SO_NB(nb_floor_divide),
    SO_NB(nb_index),
    SO_NB(nb_inplace_add),
    SO_NB(nb_inplace_and),
    SO_NB(nb_inplace_floor_divide),
    SO_NB(nb_inplace_lshift),
    SO_NB(nb_inplace_multiply),
    SO_NB(nb_inplace_or),
    SO_NB(nb_inplace_power),
    SO_NB(nb_inplace_remainder),
    SO_NB(nb_inplace_rshift),
    SO_NB(nb_inplace_subtract),
    SO_NB(nb_inplace_true_divide),
    SO_NB(nb_inplace_xor),
    SO_NB(nb_int),
    SO_NB(nb_invert),
    SO_NB(nb_lshift),
    SO_NB(nb_multiply),
    SO_NB(nb_negative),
    SO_NB(nb_or),
    SO_NB(nb_positive),
    SO_NB(nb_power),
    SO_NB(nb_remainder),
    SO_NB(nb_rshift),
    SO_NB(nb_subtract),
    SO_NB(nb_true_divide),
    SO_NB(nb_xor),
    SO_SQ(sq_ass_item),
    SO_SQ(sq_concat),
    SO_SQ(sq_contains),
    SO_SQ(sq_inplace_concat),
    SO_SQ(sq_inplace_repeat),
    SO_SQ(sq_item),
    SO_SQ(sq_length),
    SO_SQ(sq_repeat),
    SO_TP(tp_alloc),
    SO_TP(tp_base),
    SO_TP(tp_bases),
    SO_TP(tp_call),
    SO_TP(tp_clear),
    SO_TP(tp_dealloc),
    SO_TP(tp_del),
    SO_TP(tp_descr_get),
    SO_TP(tp_descr_set),
    SO_TP(tp_doc),
    SO_TP(tp_getattr),
    SO_TP(tp_getattro),
    SO_TP(tp_hash),
    SO_TP(tp_init),
    SO_TP(tp_is_gc),
    SO_TP(tp_iter),
    SO_TP(tp_iternext),
    SO_TP(tp_methods),
    SO_TP(tp_new),
    SO_TP(tp_repr),
    SO_TP(tp_richcompare),
    SO_TP(tp_setattr),
    SO_TP(tp_setattro),
    SO_TP(tp_str),
    SO_TP(tp_traverse),
    SO_TP(tp_members),
    SO_TP(tp_getset),
    SO_TP(tp_free),
    SO_NB(nb_matrix_multiply),
    SO_NB(nb_inplace_matrix_multiply),
    SO_AM(am_await),
    SO_AM(am_aiter),
    SO_AM(am_anext),
    SO_TP(tp_finalize),
    SO_AM(am_send),
    SO_TP(tp_vectorcall),
    {ST_NONE, 0} /* Tal_tp_token: kept in the heap type */,
};

// Gives the start address that a SlotOffset's offset is added to. The result is null for ST_NONE,
// and also when the type's pointer to that method table is null, so callers test it before adding
// the offset.
char *spec_table_base(TalTypeObject *type, SlotTable table) {
    switch (table) {
    case ST_TP:
        return (char *)type;
    case ST_AM:
        return (char *)type->tp_as_async;
    case ST_NB:
        return (char *)type->tp_as_number;
    case ST_MP:
        return (char *)type->tp_as_mapping;
    case ST_SQ:
        return (char *)type->tp_as_sequence;
    case ST_BF:
        return (char *)type->tp_as_buffer;
    default:
        return nullptr;
    }
}

// Rounds up to the next multiple of ALIGNOF_MAX_ALIGN_T. The mask works only because an alignment
// is a power of two: with 16, size 40 gives (40 + 15) & ~15 = 48, and 48 stays 48. Creation and
// the per-type data functions at the end must round alike, or data pointers would miss the place
// reserved for them.
inline Tal_ssize_t spec_align_up(Tal_ssize_t size) {
    return (size + ALIGNOF_MAX_ALIGN_T - 1) & ~(Tal_ssize_t)(ALIGNOF_MAX_ALIGN_T - 1);
}

// What spec_scan_slots gathers from the slot array before a type object exists. All pointers are
// borrowed from the spec and no reference is taken here. A null pointer means that there is
// nothing to apply.
struct SpecScan {
    const TalMemberDef *members = nullptr;
    const TalMethodDef *methods = nullptr;
    const TalGetSetDef *getset = nullptr;
    const char *doc = nullptr;
    // Separate from doc because a slot may carry a null pointer: a second Tal_tp_doc is refused
    // even if the first one was null. has_token does the same for token.
    bool has_doc = false;
    bool has_token = false;
    void *token = nullptr;
    TalObject *base_slot = nullptr;
    TalObject *bases_slot = nullptr;
};

// Checks the slots and fills scan without changing the spec. It must succeed before the slot
// numbers are used as indexes into spec_slot_offsets. Repeated members, doc or token slots are
// errors, while for methods, getset, base and bases the last one wins. Returns false with an
// exception set.
bool spec_scan_slots(TalType_Spec *spec, SpecScan *scan) {
    bool has_members = false;
    // A null slots array counts as empty; otherwise the array must end with an entry whose slot
    // number is 0.
    for (TalType_Slot *slot = spec->slots; slot != nullptr && slot->slot != 0; slot++) {
        if (slot->slot < 0 || slot->slot > _Tal_TYPE_SLOT_MAX) {
            TalErr_SetString(TalExc_RuntimeError, "invalid slot offset");
            return false;
        }
        switch (slot->slot) {
        case Tal_tp_members:
            if (has_members) {
                TalErr_SetString(TalExc_SystemError, "Multiple Tal_tp_members slots are not supported.");
                return false;
            }
            has_members = true;
            scan->members = (const TalMemberDef *)slot->pfunc;
            break;
        case Tal_tp_doc:
            if (scan->has_doc) {
                TalErr_SetString(TalExc_SystemError, "Multiple Tal_tp_doc slots are not supported.");
                return false;
            }
            scan->has_doc = true;
            scan->doc = (const char *)slot->pfunc;
            break;
        case Tal_tp_token:
            if (scan->has_token) {
                TalErr_SetString(TalExc_SystemError, "Multiple Tal_tp_token slots are not supported.");
                return false;
            }
            scan->has_token = true;
            // With Tal_TP_USE_SPEC the address of the spec itself becomes the token. Tokens are
            // compared by address only and never read through.
            scan->token = slot->pfunc != Tal_TP_USE_SPEC ? slot->pfunc : (void *)spec;
            break;
        case Tal_tp_methods:
            scan->methods = (const TalMethodDef *)slot->pfunc;
            break;
        case Tal_tp_getset:
            scan->getset = (const TalGetSetDef *)slot->pfunc;
            break;
        case Tal_tp_base:
            scan->base_slot = (TalObject *)slot->pfunc;
            break;
        case Tal_tp_bases:
            scan->bases_slot = (TalObject *)slot->pfunc;
            break;
        default:
            break;
        }
    }
    if (scan->members != nullptr) {
        for (const TalMemberDef *m = scan->members; m->name != nullptr; m++) {
            // A relative offset counts from the start of the type's own data, and that area is
            // computed only for a negative basicsize. With a zero or positive one there would be
            // nothing to add the offset to.
            if ((m->flags & Tal_RELATIVE_OFFSET) && spec->basicsize >= 0) {
                TalErr_SetString(TalExc_SystemError, "With Tal_RELATIVE_OFFSET, basicsize must be negative.");
                return false;
            }
        }
    }
    return true;
}

/* The tuple of bases: the argument (a type or a tuple), the base slots, or
   (object,). New reference. */
TalObject *spec_bases(TalObject *bases, const SpecScan &scan) {
    // The caller's argument wins over both slots, and Tal_tp_bases wins over Tal_tp_base. Either
    // slot may hold a single type or a tuple, since both go through the same checks below.
    if (bases == nullptr) {
        if (scan.bases_slot != nullptr) {
            bases = scan.bases_slot;
        } else if (scan.base_slot != nullptr) {
            bases = scan.base_slot;
        } else {
            return TalTuple_Pack(1, (TalObject *)&TalBaseObject_Type);
        }
    }
    if (TalType_Check(bases)) {
        return TalTuple_Pack(1, bases);
    }
    if (!TalTuple_Check(bases)) {
        TalErr_SetString(TalExc_SystemError, "bases must be a type or a tuple of types");
        return nullptr;
    }
    return Tal_NewRef(bases);
}

/* Converts relative member offsets and takes the special members
   __dictoffset__, __weaklistoffset__ and __vectorcalloffset__. */
void spec_fix_members(TalTypeObject *type, TalMemberDef *members, Tal_ssize_t type_data_offset) {
    // Edits the array in place, so it has to be given the type's own copy. Run on the spec's
    // array, the changes would carry over into the next type made from the same spec.
    for (TalMemberDef *m = members; m != nullptr && m->name != nullptr; m++) {
        // Done before the name tests so that the special members hand an offset from the object's
        // start to the type. With a data offset of 48, a relative offset of 8 becomes 56. Clearing
        // the flag marks the offset as final, so it is not shifted again.
        if (m->flags & Tal_RELATIVE_OFFSET) {
            m->offset += type_data_offset;
            m->flags &= ~Tal_RELATIVE_OFFSET;
        }
        if (strcmp(m->name, "__weaklistoffset__") == 0) {
            type->tp_weaklistoffset = m->offset;
        } else if (strcmp(m->name, "__dictoffset__") == 0) {
            type->tp_dictoffset = m->offset;
        } else if (strcmp(m->name, "__vectorcalloffset__") == 0) {
            type->tp_vectorcall_offset = m->offset;
        }
    }
}

// Runs on the spec's members before anything is allocated. spec_fix_members later takes the
// offsets of these three names without looking at type or flags, so a wrong declaration has to be
// refused here.
bool spec_check_special_members(const TalMemberDef *members) {
    for (const TalMemberDef *m = members; m != nullptr && m->name != nullptr; m++) {
        if (strcmp(m->name, "__weaklistoffset__") == 0 || strcmp(m->name, "__dictoffset__") == 0 ||
            strcmp(m->name, "__vectorcalloffset__") == 0) {
            if (m->type != Tal_T_TALSSIZET || !(m->flags & Tal_READONLY)) {
                TalErr_Format(TalExc_SystemError,
                              "%s member of a type specification must be a read-only Tal_T_TALSSIZET", m->name);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// Builds a heap type in stages: check the spec, settle bases and metaclass, compute the sizes,
// allocate, copy names and tables, fill the remaining slots, then call TalType_Ready. The other
// TalType_From functions pass null for what they lack. Returns a new reference, or null on
// failure. metaclass, module and bases_in may each be null.
TalObject *TalType_FromMetaclass(TalTypeObject *metaclass, TalObject *module, TalType_Spec *spec,
                                 TalObject *bases_in) {
    SpecScan scan;
    if (spec->name == nullptr) {
        TalErr_SetString(TalExc_SystemError, "Type spec does not define the name field.");
        return nullptr;
    }
    if (!spec_scan_slots(spec, &scan) || !spec_check_special_members(scan.members)) {
        return nullptr;
    }
    TalObject *bases = spec_bases(bases_in, scan);
    if (bases == nullptr) return nullptr;
    TalTypeObject *base = _TalType_BestBase(bases);
    if (base == nullptr) {
        Tal_DECREF(bases);
        return nullptr;
    }
    // The metaclass passed in, or TalType_Type for null, is only a starting point: the bases take
    // part in the choice, so the result can differ from the argument. The tp_new test below
    // therefore looks at the result.
    metaclass = _TalType_CalculateMetaclass(metaclass != nullptr ? metaclass : &TalType_Type, bases);
    if (metaclass == nullptr) {
        Tal_DECREF(bases);
        return nullptr;
    }
    // The type is allocated directly through tp_alloc and no metaclass tp_new is called, so a
    // metaclass that relies on its own tp_new would have that step skipped.
    if (metaclass->tp_new != nullptr && metaclass->tp_new != _TalType_New) {
        TalErr_SetString(TalExc_TypeError, "Metaclasses with custom tp_new are not supported.");
        Tal_DECREF(bases);
        return nullptr;
    }

    /* Sizes: 0 inherits, negative extends the base's layout. */
    Tal_ssize_t basicsize = spec->basicsize;
    // This starting value is not applied to any member: for a zero or positive basicsize,
    // spec_scan_slots has already refused relative members, and the negative case replaces it
    // below.
    Tal_ssize_t type_data_offset = spec->basicsize;
    if (basicsize == 0) {
        basicsize = base->tp_basicsize;
    } else if (basicsize < 0) {
        // Items of a variable-size base may start right after its fixed part, where the new data
        // would go. With Tal_TPFLAGS_ITEMS_AT_END they are found from the object's own
        // tp_basicsize instead, as in TalObject_GetItemData, which leaves room between. The flag
        // may come from the base or from the spec.
        if (base->tp_itemsize != 0 && !((base->tp_flags | spec->flags) & Tal_TPFLAGS_ITEMS_AT_END)) {
            TalErr_SetString(TalExc_SystemError,
                             "Cannot extend variable-size class without Tal_TPFLAGS_ITEMS_AT_END.");
            Tal_DECREF(bases);
            return nullptr;
        }
        // With an alignment of 16, a base of 40 bytes and a spec basicsize of -20, the type's data
        // starts at 48, takes 32 bytes, and the whole object has 80.
        type_data_offset = spec_align_up(base->tp_basicsize);
        basicsize = type_data_offset + spec_align_up(-(Tal_ssize_t)spec->basicsize);
    } else if (basicsize < base->tp_basicsize) {
        /* Never overlap the base's fields. */
        basicsize = base->tp_basicsize;
    }

    // Fields such as tp_dealloc and tp_vectorcall_offset are tested further down without being set
    // first, so this code counts on tp_alloc returning zeroed memory.
    TalHeapTypeObject *res = (TalHeapTypeObject *)metaclass->tp_alloc(metaclass, 0);
    if (res == nullptr) {
        Tal_DECREF(bases);
        return nullptr;
    }
    TalTypeObject *type = &res->ht_type;
    type->tp_flags = spec->flags | Tal_TPFLAGS_HEAPTYPE;
    // These pointers lead to the tables embedded in the heap type. They have to be set before the
    // slot loop, because spec_table_base goes through them and a null table would make the loop
    // skip the slot.
    type->tp_as_async = &res->as_async;
    type->tp_as_number = &res->as_number;
    type->tp_as_sequence = &res->as_sequence;
    type->tp_as_mapping = &res->as_mapping;
    type->tp_as_buffer = &res->as_buffer;
    // The reference from spec_bases moves into the type here. Failure paths above release bases
    // themselves; those below release only res. base was never owned by this function, so tp_base
    // takes a reference of its own.
    type->tp_bases = bases;
    type->tp_base = (TalTypeObject *)Tal_NewRef(base);
    type->tp_basicsize = basicsize;
    type->tp_itemsize = spec->itemsize;
    // For every failure after allocation. It drops the one reference to the half-built type and
    // leaves the exception to the caller of the lambda, which is why the _TalMem_Strdup failures
    // set TalErr_NoMemory first.
    auto fail = [res]() -> TalObject * {
        Tal_DECREF(res);
        return nullptr;
    };

    // The last dot splits the name: "pkg.mod.Thing" gives the short name "Thing", and the part
    // before the dot becomes __module__ at the end. Without a dot, s is null and the whole name is
    // the short name.
    const char *s = strrchr(spec->name, '.');
    const char *short_name = s != nullptr ? s + 1 : spec->name;
    res->ht_name = TalUnicode_FromString(short_name);
    if (res->ht_name == nullptr) return fail();
    res->ht_qualname = Tal_NewRef(res->ht_name);
    // tp_name keeps the full dotted name and points into this copy, so the type does not depend on
    // the spec's string staying alive.
    res->_ht_tpname = _TalMem_Strdup(spec->name);
    if (res->_ht_tpname == nullptr) {
        TalErr_NoMemory();
        return fail();
    }
    type->tp_name = res->_ht_tpname;
    // The module is held by a counted reference and may be null. The token beside it is a bare
    // address with no ownership.
    res->ht_module = Tal_XNewRef(module);
    res->ht_token = scan.token;
    if (scan.doc != nullptr) {
        char *doc = _TalMem_Strdup(scan.doc);
        if (doc == nullptr) {
            TalErr_NoMemory();
            return fail();
        }
        type->tp_doc = doc;
    }
    if (scan.members != nullptr) {
        // Copied because spec_fix_members rewrites offsets and flags. tp_members must point to the
        // corrected copy and not to the spec's array.
        res->ht_members = _TalType_CopyMembers(scan.members, nullptr);
        if (res->ht_members == nullptr) return fail();
        spec_fix_members(type, res->ht_members, type_data_offset);
        type->tp_members = res->ht_members;
    }
    if (scan.methods != nullptr) {
        res->ht_methods = _TalType_CopyMethods(scan.methods);
        if (res->ht_methods == nullptr) return fail();
        type->tp_methods = res->ht_methods;
    }
    if (scan.getset != nullptr) {
        res->ht_getset = _TalType_CopyGetSet(scan.getset);
        if (res->ht_getset == nullptr) return fail();
        type->tp_getset = res->ht_getset;
    }

    // A second pass for the plain pointer slots. The cases skipped here were handled above;
    // writing their raw pointers would replace the corrected or copied tables with the spec's own.
    // If a plain slot appears twice, the later one stays.
    for (TalType_Slot *slot = spec->slots; slot != nullptr && slot->slot != 0; slot++) {
        switch (slot->slot) {
        case Tal_tp_base:
        case Tal_tp_bases:
        case Tal_tp_members:
        case Tal_tp_methods:
        case Tal_tp_getset:
        case Tal_tp_doc:
        case Tal_tp_token:
            break;
        default: {
            // The index needs no check here because spec_scan_slots has refused numbers outside
            // the table.
            const SlotOffset &so = spec_slot_offsets[slot->slot];
            char *table = spec_table_base(type, so.table);
            if (table != nullptr) *(void **)(table + so.offset) = slot->pfunc;
            break;
        }
        }
    }
    if (type->tp_dealloc == nullptr) {
        /* The heap type's own dealloc drops the reference to the type. */
        type->tp_dealloc = _TalSubtype_Dealloc;
    }
    // A __vectorcalloffset__ member sets only the offset, so the matching flag is added here,
    // before TalType_Ready sees the type.
    if (type->tp_vectorcall_offset != 0 && !(type->tp_flags & Tal_TPFLAGS_HAVE_VECTORCALL)) {
        type->tp_flags |= Tal_TPFLAGS_HAVE_VECTORCALL;
    }

    // All slots, sizes and flags have to be in place before this call. The __module__ entry comes
    // after it, since it is stored in tp_dict, which nothing above fills in.
    if (TalType_Ready(type) < 0) return fail();
    if (s != nullptr) {
        // The length stops before the last dot: for "pkg.mod.Thing" it is 7, giving "pkg.mod". A
        // name without a dot gets no __module__ entry from this function.
        TalObject *modname = TalUnicode_FromStringAndSize(spec->name, s - spec->name);
        if (modname == nullptr) return fail();
        int r = TalDict_SetItem(type->tp_dict, TAL_ID(__module__), modname);
        Tal_DECREF(modname);
        if (r < 0) return fail();
    }
    return (TalObject *)res;
}

TalObject *TalType_FromModuleAndSpec(TalObject *module, TalType_Spec *spec, TalObject *bases) {
    return TalType_FromMetaclass(nullptr, module, spec, bases);
}

TalObject *TalType_FromSpecWithBases(TalType_Spec *spec, TalObject *bases) {
    return TalType_FromMetaclass(nullptr, nullptr, spec, bases);
}

TalObject *TalType_FromSpec(TalType_Spec *spec) { return TalType_FromMetaclass(nullptr, nullptr, spec, nullptr); }

// Reads a slot through the same table that creation writes with. Null has two meanings: with an
// exception set, the number was invalid; without one, the slot is empty, the type lacks that
// method table, or a token was asked of a type that is not a heap type.
void *TalType_GetSlot(TalTypeObject *type, int slot) {
    if (slot <= 0 || slot > _Tal_TYPE_SLOT_MAX) {
        TalErr_Format(TalExc_SystemError, "TalType_GetSlot() called with an invalid slot number %d", slot);
        return nullptr;
    }
    // The token has no field in the slot tables, so its entry is ST_NONE and it is read from the
    // heap type. The flag test must come before the cast, as other types do not have the heap
    // type's extra fields.
    if (slot == Tal_tp_token) {
        if (!(type->tp_flags & Tal_TPFLAGS_HEAPTYPE)) return nullptr;
        return ((TalHeapTypeObject *)type)->ht_token;
    }
    const SlotOffset &so = spec_slot_offsets[slot];
    char *table = spec_table_base(type, so.table);
    if (table == nullptr) return nullptr;
    return *(void **)(table + so.offset);
}

/* ---- modules of types -------------------------------------------------------------- */

TalObject *TalType_GetModule(TalTypeObject *type) {
    if (!(type->tp_flags & Tal_TPFLAGS_HEAPTYPE)) {
        TalErr_Format(TalExc_TypeError, "TalType_GetModule: Type '%s' is not a heap type", type->tp_name);
        return nullptr;
    }
    TalObject *module = ((TalHeapTypeObject *)type)->ht_module;
    if (module == nullptr) {
        TalErr_Format(TalExc_TypeError, "TalType_GetModule: Type '%s' has no associated module", type->tp_name);
        return nullptr;
    }
    return module;
}

void *TalType_GetModuleState(TalTypeObject *type) {
    TalObject *module = TalType_GetModule(type);
    // TalType_GetModule has already set the exception, so it is passed on unchanged.
    if (module == nullptr) return nullptr;
    return TalModule_GetState(module);
}

namespace {

/* The module of the first heap type in the MRO whose module has def. */
TalObject *spec_find_module(TalTypeObject *type, const void *def) {
    TalObject *mro = type->tp_mro;
    // Without an MRO only the tp_base chain can be followed, so further bases of a type with
    // several are not searched on this path.
    if (mro == nullptr) {
        for (TalTypeObject *t = type; t != nullptr; t = t->tp_base) {
            if (!(t->tp_flags & Tal_TPFLAGS_HEAPTYPE)) continue;
            TalObject *module = ((TalHeapTypeObject *)t)->ht_module;
            if (module != nullptr && TalModule_Check(module) && TalModule_GetDef(module) == def) return module;
        }
        return nullptr;
    }
    for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(mro); i++) {
        TalTypeObject *t = (TalTypeObject *)TalTuple_GET_ITEM(mro, i);
        if (!(t->tp_flags & Tal_TPFLAGS_HEAPTYPE)) continue;
        TalObject *module = ((TalHeapTypeObject *)t)->ht_module;
        // ht_module is whatever object was passed at creation, so it is checked to be a module
        // before its definition is asked for. A type whose module does not match does not end the
        // search.
        if (module != nullptr && TalModule_Check(module) && TalModule_GetDef(module) == def) return module;
    }
    return nullptr;
}

}  // namespace

// Returns a borrowed reference, unlike TalType_GetModuleByToken, whose result the caller must
// release.
TalObject *TalType_GetModuleByDef(TalTypeObject *type, TalModuleDef *def) {
    TalObject *module = spec_find_module(type, def);
    if (module == nullptr) {
        TalErr_Format(TalExc_TypeError, "TalType_GetModuleByDef: No superclass of '%s' has the given module",
                      type->tp_name);
    }
    return module;
}

TalObject *TalType_GetModuleByToken(TalTypeObject *type, const void *token) {
    TalObject *module = spec_find_module(type, token);
    if (module == nullptr) {
        TalErr_Format(TalExc_TypeError, "TalType_GetModuleByToken: No superclass of '%s' has the given module",
                      type->tp_name);
        return nullptr;
    }
    // spec_find_module lends the module from the type; the caller of this function gets a
    // reference of its own.
    return Tal_NewRef(module);
}

// Returns 1 if type or one of its bases carries the token, 0 if none does, and -1 with an
// exception on bad arguments. On 1, result receives a new reference; otherwise it is set to null.
// result itself may be null when only the answer matters.
int TalType_GetBaseByToken(TalTypeObject *type, void *token, TalTypeObject **result) {
    if (result != nullptr) *result = nullptr;
    // A heap type made without a token has a null ht_token, so searching for null would match the
    // first such type.
    if (token == nullptr) {
        TalErr_SetString(TalExc_SystemError, "TalType_GetBaseByToken called with token=NULL");
        return -1;
    }
    if (!TalType_Check(type)) {
        TalErr_Format(TalExc_TypeError, "expected a type, got a '%s' object", Tal_TYPE(type)->tp_name);
        return -1;
    }
    /* Static types have no token, and no heap type is their base. */
    if (!(type->tp_flags & Tal_TPFLAGS_HEAPTYPE)) return 0;
    TalTypeObject *found = nullptr;
    if (((TalHeapTypeObject *)type)->ht_token == token) {
        found = type;
    } else if (type->tp_mro != nullptr) {
        TalObject *mro = type->tp_mro;
        // Starts at 1 because entry 0 of an MRO is the type itself, which was tested above. The
        // loop stops at the first match, so the nearest base in MRO order wins.
        for (Tal_ssize_t i = 1; i < TalTuple_GET_SIZE(mro) && found == nullptr; i++) {
            TalTypeObject *t = (TalTypeObject *)TalTuple_GET_ITEM(mro, i);
            if ((t->tp_flags & Tal_TPFLAGS_HEAPTYPE) && ((TalHeapTypeObject *)t)->ht_token == token) found = t;
        }
    } else {
        for (TalTypeObject *t = type->tp_base; t != nullptr && found == nullptr; t = t->tp_base) {
            if ((t->tp_flags & Tal_TPFLAGS_HEAPTYPE) && ((TalHeapTypeObject *)t)->ht_token == token) found = t;
        }
    }
    if (found == nullptr) return 0;
    if (result != nullptr) *result = (TalTypeObject *)Tal_NewRef(found);
    return 1;
}

/* ---- per-type data --------------------------------------------------------------------- */

void *TalObject_GetTypeData(TalObject *obj, TalTypeObject *cls) {
    return (char *)obj + spec_align_up(cls->tp_base->tp_basicsize);
}

Tal_ssize_t TalType_GetTypeDataSize(TalTypeObject *cls) {
    if (cls->tp_base == nullptr) return 0;
    // Gives the reserved size, which can exceed the requested one: for the 80-byte object over a
    // 40-byte base, 80 - 48 = 32, though 20 were asked for. If a type adds nothing to a 40-byte
    // base, 40 - 48 is negative and the result is 0.
    Tal_ssize_t size = cls->tp_basicsize - spec_align_up(cls->tp_base->tp_basicsize);
    return size < 0 ? 0 : size;
}

void *TalObject_GetItemData(TalObject *obj) {
    if (!(Tal_TYPE(obj)->tp_flags & Tal_TPFLAGS_ITEMS_AT_END)) {
        TalErr_Format(TalExc_TypeError, "type '%s' does not have Tal_TPFLAGS_ITEMS_AT_END",
                      Tal_TYPE(obj)->tp_name);
        return nullptr;
    }
    // Uses the object's actual type, not the class that introduced the items: each subclass that
    // enlarges tp_basicsize moves the items further back.
    return (char *)obj + Tal_TYPE(obj)->tp_basicsize;
}
