/* _nativecall: the type information record of C types and the metaclasses.

   Every C data class is an instance of CType_Type (or one of its six
   metaclasses) and carries a StgInfo as the metaclass's type data: size,
   alignment, element count, the libffi descriptor, getter and setter,
   buffer format and shape. The metaclass inits fill it when a class is
   created; simple classes with a byte order also get a byte-swapped twin
   class holding the big-endian getter and setter. */
#include "nativecall.h"

#include <cstring>
#include <string>

namespace nativecall {

// Finds the record without a module state, by searching the metaclass and its bases for the token
// of ctype_type_spec. The collector callbacks and ctype_dealloc depend on that. Returns 1 when
// found, 0 when type is no C data class and -1 on error; a record that was found may still be
// uninitialized.
int stginfo_from_any(TalTypeObject *type, StgInfo **result) {
    *result = nullptr;
    TalTypeObject *base = nullptr;
    int found = TalType_GetBaseByToken(Tal_TYPE(type), &ctype_type_spec, &base);
    if (found <= 0) return found;
    *result = static_cast<StgInfo *>(TalObject_GetTypeData(reinterpret_cast<TalObject *>(type), base));
    // The record lies inside the type object itself, so it stays valid after this reference to the
    // metaclass is dropped.
    Tal_DECREF(base);
    return 1;
}

// Null comes without an exception and has two meanings: the object is not a C data class, or it is
// one whose record was not filled, such as an abstract structure. Callers must set an error of
// their own. The returned pointer is borrowed from the type.
StgInfo *find_stginfo(ModuleState *state, TalObject *type) {
    if (!TalObject_TypeCheck(type, state->ctype_type)) return nullptr;
    auto *info = static_cast<StgInfo *>(TalObject_GetTypeData(type, state->ctype_type));
    return info->initialized ? info : nullptr;
}

StgInfo *find_stginfo_of(ModuleState *state, TalObject *instance) {
    return find_stginfo(state, reinterpret_cast<TalObject *>(Tal_TYPE(instance)));
}

// Claims the record of a new class exactly once; a second call on the same class raises
// SystemError instead of overwriting references and blocks in use. It sets no size, getter or
// format, so the metaclass init must fill those in right after.
StgInfo *init_stginfo(ModuleState *state, TalObject *type) {
    if (!TalObject_TypeCheck(type, state->ctype_type)) {
        TalErr_Format(TalExc_SystemError, "'%s' is not a nativecall class.",
                      reinterpret_cast<TalTypeObject *>(type)->tp_name);
        return nullptr;
    }
    auto *info = static_cast<StgInfo *>(TalObject_GetTypeData(type, state->ctype_type));
    if (info->initialized) {
        TalErr_Format(TalExc_SystemError, "StgInfo of '%s' is already initialized.",
                      reinterpret_cast<TalTypeObject *>(type)->tp_name);
        return nullptr;
    }
    TalObject *module = TalType_GetModule(state->ctype_type);
    if (module == nullptr) return nullptr;
    Tal_CLEAR(info->pointer_type);
    // The class keeps its module alive through this reference, which clear_stginfo_refs drops
    // again.
    info->module = Tal_NewRef(module);
    info->initialized = 1;
    return info;
}

namespace {

// Tal_CLEAR empties a field before it drops the reference, so code run by a destructor finds null
// and not a dying object. It also makes repeated calls harmless, which matters because ctype_clear
// may run before ctype_dealloc.
void clear_stginfo_refs(StgInfo *info) {
    Tal_CLEAR(info->type_attr);
    Tal_CLEAR(info->argtypes);
    Tal_CLEAR(info->converters);
    Tal_CLEAR(info->restype);
    Tal_CLEAR(info->checker);
    Tal_CLEAR(info->pointer_type);
    Tal_CLEAR(info->module);
}

// A record must own these three blocks outright, or hold null. Copying the libffi pointer
// descriptor into a record meets that, since its elements field is null. Resetting the fields lets
// the record be released again or refilled.
void free_stginfo_blocks(StgInfo *info) {
    TalMem_Free(info->ffi_type_record.elements);
    info->ffi_type_record.elements = nullptr;
    TalMem_Free(info->format);
    info->format = nullptr;
    TalMem_Free(info->shape);
    info->shape = nullptr;
}

}  // namespace

void release_stginfo(StgInfo *info) {
    free_stginfo_blocks(info);
    clear_stginfo_refs(info);
}

// Turns dst into an independent copy: plain fields through memcpy, then references and memory
// blocks of its own. What dst held before is released first, for example the "B" format that
// struct_meta_init gave it.
int clone_stginfo(StgInfo *dst, StgInfo *src) {
    release_stginfo(dst);
    memcpy(dst, src, sizeof(StgInfo));
    // The copy starts without the final mark, even if the source has it, and does not inherit the
    // source's pointer class, which points to the source type and not to this one.
    dst->fields_final = 0;
    dst->pointer_type = nullptr;
    // memcpy duplicated these pointers without counting them, so each needs one more reference
    // before either record is released.
    Tal_XINCREF(dst->type_attr);
    Tal_XINCREF(dst->argtypes);
    Tal_XINCREF(dst->converters);
    Tal_XINCREF(dst->restype);
    Tal_XINCREF(dst->checker);
    Tal_XINCREF(dst->module);
    /* the blocks still belong to the source: replace or forget each one, so
       that a failure part way never leaves a pointer freed twice */
    char *format = src->format;
    Tal_ssize_t *shape = src->shape;
    ffi_type **elements = src->ffi_type_record.elements;
    dst->format = nullptr;
    dst->shape = nullptr;
    dst->ffi_type_record.elements = nullptr;
    if (format != nullptr) {
        dst->format = static_cast<char *>(TalMem_Malloc(strlen(format) + 1));
        if (dst->format == nullptr) goto nomem;
        strcpy(dst->format, format);
    }
    // At least one entry is requested, so that a shape with ndim 0 does not become an allocation
    // of zero bytes.
    if (shape != nullptr) {
        dst->shape =
            static_cast<Tal_ssize_t *>(TalMem_Malloc(sizeof(Tal_ssize_t) * (dst->ndim > 0 ? dst->ndim : 1)));
        if (dst->shape == nullptr) goto nomem;
        memcpy(dst->shape, shape, sizeof(Tal_ssize_t) * dst->ndim);
    }
    if (elements != nullptr) {
        // libffi ends the element list with a null pointer, so there is one entry more than length
        // says: length 3 means 4 pointers to copy.
        size_t count = static_cast<size_t>(dst->length) + 1;
        dst->ffi_type_record.elements = static_cast<ffi_type **>(TalMem_Malloc(sizeof(ffi_type *) * count));
        if (dst->ffi_type_record.elements == nullptr) goto nomem;
        memcpy(dst->ffi_type_record.elements, elements, sizeof(ffi_type *) * count);
    }
    return 0;
nomem:
    // Blocks not copied yet are null at this point, so the half-built record can be released in
    // the ordinary way.
    TalErr_NoMemory();
    return -1;
}

// Both checks come before the first change, so a refused target leaves the pointer class as it
// was. The caller keeps its own reference to target.
int set_pointer_target(ModuleState *state, TalObject *cls, StgInfo *info, TalObject *target) {
    if (!TalType_Check(target)) {
        TalErr_SetString(TalExc_TypeError, "_type_ must be a type");
        return -1;
    }
    StgInfo *target_info = find_stginfo(state, target);
    if (target_info == nullptr) {
        TalErr_Format(TalExc_TypeError, "%R must have storage info", target);
        return -1;
    }
    Tal_XSETREF(info->type_attr, Tal_NewRef(target));
    // The first pointer class made for a type becomes its __pointer_type__, and later ones leave
    // that alone. The two classes then refer to each other, a cycle the collector can see because
    // ctype_traverse visits both fields.
    if (target_info->pointer_type == nullptr) target_info->pointer_type = Tal_NewRef(cls);
    return 0;
}

namespace {

// The copy comes from TalMem_Malloc because free_stginfo_blocks releases it with TalMem_Free;
// memory owned by std::string could not be handed over. The extra byte takes the terminator.
char *copy_text(const std::string &text) {
    char *block = static_cast<char *>(TalMem_Malloc(text.size() + 1));
    if (block == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    memcpy(block, text.c_str(), text.size() + 1);
    return block;
}

/* ---- CType_Type --------------------------------------------------------------- */

int ctype_traverse(TalObject *self, visitproc visit, void *arg) {
    // A traverse function cannot pass an exception on to the collector. Problems are therefore
    // reported as unraisable, and the walk goes on with the references every type has.
    StgInfo *info;
    int found = stginfo_from_any(reinterpret_cast<TalTypeObject *>(self), &info);
    if (found < 0) {
        TalErr_FormatUnraisable("Exception ignored while calling nativecall traverse function %R", self);
    } else if (found == 0) {
        TalErr_Format(TalExc_TypeError, "expected a nativecall type, got '%N'", self);
        TalErr_FormatUnraisable("Exception ignored while calling nativecall traverse function %R", self);
    } else {
        // This list must match clear_stginfo_refs. A reference that is not visited here would hide
        // a cycle from the collector and keep its classes alive.
        Tal_VISIT(info->type_attr);
        Tal_VISIT(info->argtypes);
        Tal_VISIT(info->converters);
        Tal_VISIT(info->restype);
        Tal_VISIT(info->checker);
        Tal_VISIT(info->pointer_type);
        Tal_VISIT(info->module);
    }
    // The metaclass is a heap type too, so the class owns a reference to it.
    Tal_VISIT(Tal_TYPE(self));
    return TalType_Type.tp_traverse(self, visit, arg);
}

// Breaks cycles by dropping the object references only. The format, shape and element blocks hold
// no object references, so they stay until ctype_dealloc frees them.
int ctype_clear(TalObject *self) {
    StgInfo *info;
    int found = stginfo_from_any(reinterpret_cast<TalTypeObject *>(self), &info);
    if (found < 0) {
        TalErr_FormatUnraisable("Exception ignored while clearing nativecall %R", self);
    } else if (found > 0) {
        clear_stginfo_refs(info);
    }
    return TalType_Type.tp_clear(self);
}

// The record is part of the type's memory and has to be emptied before the base dealloc frees it.
// The metaclass is saved beforehand for the same reason, and its reference is given back last.
void ctype_dealloc(TalObject *self) {
    TalTypeObject *meta = Tal_TYPE(self);
    StgInfo *info;
    int found = stginfo_from_any(reinterpret_cast<TalTypeObject *>(self), &info);
    if (found < 0) {
        TalErr_FormatUnraisable("Exception ignored while deallocating nativecall %R", self);
    } else if (found > 0) {
        free_stginfo_blocks(info);
        clear_stginfo_refs(info);
    }
    TalType_Type.tp_dealloc(self);
    Tal_DECREF(meta);
}

TalObject *ctype_sizeof(TalObject *self, TalObject *args) {
    if (TalTuple_GET_SIZE(args) != 0) {
        TalErr_SetString(TalExc_TypeError, "__sizeof__() takes no arguments");
        return nullptr;
    }
    TalTypeObject *meta = Tal_TYPE(self);
    // The basic size of the metaclass already contains the StgInfo, so only the blocks outside the
    // object are added below.
    Tal_ssize_t size = meta->tp_basicsize + meta->tp_itemsize * Tal_SIZE(self);
    StgInfo *info;
    // An abstract class has no blocks to count. For an array class with format "<i" and two
    // dimensions, the text adds 3 bytes and the shape 2 * 8 = 16 on a 64-bit platform.
    if (stginfo_from_any(reinterpret_cast<TalTypeObject *>(self), &info) > 0 && info->initialized) {
        if (info->format != nullptr) size += static_cast<Tal_ssize_t>(strlen(info->format)) + 1;
        if (info->ffi_type_record.elements != nullptr)
            size += (info->length + 1) * static_cast<Tal_ssize_t>(sizeof(ffi_type *));
        size += info->ndim * static_cast<Tal_ssize_t>(sizeof(Tal_ssize_t));
    }
    return TalLong_FromSsize_t(size);
}

// Shared check of the two __pointer_type__ accessors. A failed lookup may have set an exception
// already, and the TypeError is raised only if none is pending.
StgInfo *record_for_attribute(TalObject *self) {
    StgInfo *info;
    if (stginfo_from_any(reinterpret_cast<TalTypeObject *>(self), &info) <= 0 || !info->initialized) {
        if (!TalErr_Occurred()) TalErr_Format(TalExc_TypeError, "%R must have storage info", self);
        return nullptr;
    }
    return info;
}

// A class without a pointer class raises AttributeError and does not return None, so hasattr and
// getattr with a default behave as usual.
TalObject *ctype_get_pointer_type(TalObject *self, void *) {
    StgInfo *info = record_for_attribute(self);
    if (info == nullptr) return nullptr;
    if (info->pointer_type == nullptr) {
        return TalErr_Format(TalExc_AttributeError, "%R has no attribute '__pointer_type__'", self);
    }
    return Tal_NewRef(info->pointer_type);
}

// Deleting the attribute passes a null value, which empties the field; the next read then raises
// AttributeError. The old pointer class is released only after the new value is in place.
int ctype_set_pointer_type(TalObject *self, TalObject *value, void *) {
    StgInfo *info = record_for_attribute(self);
    if (info == nullptr) return -1;
    Tal_XSETREF(info->pointer_type, Tal_XNewRef(value));
    return 0;
}

// In T * n the left operand is the class object, so the repeat slot has to sit on its metaclass.
// The six derived metaclasses inherit it from here.
TalObject *ctype_sq_repeat(TalObject *self, Tal_ssize_t length) { return ctype_repeat(self, length); }

TalMethodDef ctype_methods[] = {
    {"__sizeof__", reinterpret_cast<TalCFunction>(ctype_sizeof), METH_VARARGS,
     "__sizeof__($self, /)\n--\n\nReturn memory consumption of the type object."},
    {nullptr, nullptr, 0, nullptr},
};

TalGetSetDef ctype_getsets[] = {
    {"__pointer_type__", ctype_get_pointer_type, ctype_set_pointer_type, "pointer type", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalType_Slot ctype_slots[] = {
    {Tal_tp_traverse, reinterpret_cast<void *>(ctype_traverse)},
    {Tal_tp_clear, reinterpret_cast<void *>(ctype_clear)},
    {Tal_tp_dealloc, reinterpret_cast<void *>(ctype_dealloc)},
    {Tal_tp_methods, ctype_methods},
    {Tal_tp_getset, ctype_getsets},
    {Tal_sq_repeat, reinterpret_cast<void *>(ctype_sq_repeat)},
    {Tal_tp_token, Tal_TP_USE_SPEC},
    {0, nullptr},
};

}  // namespace

// A negative basic size asks the runtime for that many bytes on top of the base type, and
// TalObject_GetTypeData returns their address. The token slot marks this type for the search in
// stginfo_from_any, so it must stay.
TalType_Spec ctype_type_spec = {
    "_nativecall.CType_Type",
    -static_cast<int>(sizeof(StgInfo)),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    ctype_slots,
};

namespace {

/* ---- structure and union classes ------------------------------------------------------ */

int struct_meta_init(TalObject *self, TalObject *args, TalObject *kwds) {
    (void)args;
    (void)kwds;
    ModuleState *state = state_from_type(Tal_TYPE(self));
    if (state == nullptr) return -1;
    TalObject *dict = reinterpret_cast<TalTypeObject *>(self)->tp_dict;
    // Looks only in the dictionary of the class itself, so a subclass of an abstract class is not
    // abstract. An abstract class keeps an uninitialized record, and find_stginfo returns null for
    // it.
    int abstract = TalDict_ContainsString(dict, "_abstract_");
    if (abstract < 0) return -1;
    if (abstract) return 0;
    StgInfo *info = init_stginfo(state, self);
    if (info == nullptr) return -1;
    // A placeholder so that the record has a valid format from the start; "B" stands for an
    // unsigned byte. If the base is cloned below, this text is freed and replaced.
    info->format = copy_text("B");
    if (info->format == nullptr) return -1;
    info->to_param = struct_to_param;
    TalObject *fields;
    if (TalDict_GetItemStringRef(dict, "_fields_", &fields) < 0) return -1;
    if (fields != nullptr) {
        // The class body put _fields_ straight into the dictionary, past the setattro slot of the
        // metaclass. Storing it again sends it through struct_setattro or union_setattro, just
        // like a later assignment.
        int rc = TalObject_SetAttrString(self, "_fields_", fields);
        Tal_DECREF(fields);
        return rc;
    }
    // Without _fields_ of its own the class takes over the layout of its base. If the base has no
    // record either, the class stays as initialized above.
    TalObject *base = reinterpret_cast<TalObject *>(reinterpret_cast<TalTypeObject *>(self)->tp_base);
    StgInfo *base_info = base != nullptr ? find_stginfo(state, base) : nullptr;
    if (base_info == nullptr) return 0;
    int rc = clone_stginfo(info, base_info);
    // The base's layout now exists in a copy, so it is marked final; changing it afterwards would
    // leave base and subclass with different layouts.
    if (rc == 0) base_info->fields_final = 1;
    return rc;
}

/* ---- pointer classes --------------------------------------------------------------- */

int pointer_meta_init(TalObject *self, TalObject *args, TalObject *kwds) {
    (void)kwds;
    ModuleState *state = state_from_type(Tal_TYPE(self));
    if (state == nullptr) return -1;
    // A metaclass is called with name, bases and namespace. Using the namespace means that a
    // _type_ inherited from a base class is not picked up.
    TalObject *ns = TalTuple_GetItem(args, 2);
    if (ns == nullptr) return -1;
    StgInfo *info = init_stginfo(state, self);
    if (info == nullptr) return -1;
    // All data pointers share one layout, so size and alignment are known even while the target is
    // not.
    info->size = sizeof(void *);
    info->align = find_field_desc("P")->pffi_type->alignment;
    info->length = 1;
    info->ffi_type_record = ffi_type_pointer;
    info->flags |= TYPEFLAG_ISPOINTER;
    info->to_param = pointer_to_param;
    TalObject *target = nullptr;
    if (TalDict_Check(ns)) {
        if (TalDict_GetItemStringRef(ns, "_type_", &target) < 0) return -1;
    } else if (TalMapping_GetOptionalItemString(ns, "_type_", &target) < 0) {
        return -1;
    }
    // This leaves an incomplete pointer class: type_attr and format stay null. pointer_new then
    // refuses instances, and array_meta_init refuses the class as an element type.
    if (target == nullptr) return 0;
    int rc = set_pointer_target(state, self, info, target);
    Tal_DECREF(target);
    if (rc < 0) return -1;
    // Cannot be null, since set_pointer_target has just accepted this target because it has a
    // record.
    StgInfo *target_info = find_stginfo(state, info->type_attr);
    std::string target_format = target_info->format != nullptr ? target_info->format : "B";
    std::string format;
    // The target's dimensions go between the pointer sign and the item format. A pointer to a 2 by
    // 3 array of ints becomes "&(2,3)<i", a pointer to a plain int "&<i".
    if (target_info->shape != nullptr) {
        format = "&(";
        for (int i = 0; i < target_info->ndim; ++i) {
            if (i > 0) format += ",";
            format += std::to_string(target_info->shape[i]);
        }
        format += ")";
    } else {
        format = "&";
    }
    format += target_format;
    info->format = copy_text(format);
    return info->format != nullptr ? 0 : -1;
}

/* ---- array classes ------------------------------------------------------------------ */

int array_meta_init(TalObject *self, TalObject *args, TalObject *kwds) {
    (void)args;
    (void)kwds;
    ModuleState *state = state_from_type(Tal_TYPE(self));
    if (state == nullptr) return -1;
    TalObject *length_attr;
    // Looked up as an attribute and not in the namespace, so a subclass of a concrete array class
    // can inherit its length and item type.
    if (TalObject_GetOptionalAttrString(self, "_length_", &length_attr) < 0) return -1;
    if (length_attr == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "class must define a '_length_' attribute");
        return -1;
    }
    if (!TalLong_Check(length_attr)) {
        Tal_DECREF(length_attr);
        TalErr_SetString(TalExc_TypeError, "The '_length_' attribute must be an integer");
        return -1;
    }
    // The sign is tested on the integer object before conversion, so a huge negative length is
    // reported as negative and not as too large.
    int negative = TalObject_RichCompareBool(length_attr, Tal_GetConstantBorrowed(Tal_CONSTANT_ZERO), Tal_LT);
    if (negative != 0) {
        Tal_DECREF(length_attr);
        if (negative > 0) TalErr_SetString(TalExc_ValueError, "The '_length_' attribute must not be negative");
        return -1;
    }
    Tal_ssize_t length = TalLong_AsSsize_t(length_attr);
    Tal_DECREF(length_attr);
    if (length == -1 && TalErr_Occurred()) {
        if (TalErr_ExceptionMatches(TalExc_OverflowError)) {
            TalErr_SetString(TalExc_OverflowError, "The '_length_' attribute is too large");
        }
        return -1;
    }
    TalObject *item_type;
    if (TalObject_GetOptionalAttrString(self, "_type_", &item_type) < 0) return -1;
    if (item_type == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "class must define a '_type_' attribute");
        return -1;
    }
    StgInfo *info = init_stginfo(state, self);
    StgInfo *item = info != nullptr ? find_stginfo(state, item_type) : nullptr;
    if (info == nullptr || item == nullptr) {
        // When info is null, init_stginfo has already set its exception, which must not be
        // overwritten.
        if (info != nullptr) TalErr_SetString(TalExc_TypeError, "_type_ must have storage info");
        Tal_DECREF(item_type);
        return -1;
    }
    if (item->format == nullptr) {
        /* an incomplete pointer type: its size is known, its target not */
        TalErr_Format(TalExc_TypeError, "array element type %R is an incomplete pointer type", item_type);
        Tal_DECREF(item_type);
        return -1;
    }
    // The format describes one innermost element; the dimensions are kept in shape.
    info->format = copy_text(item->format);
    if (info->format == nullptr) {
        Tal_DECREF(item_type);
        return -1;
    }
    info->ndim = item->ndim + 1;
    info->shape = static_cast<Tal_ssize_t *>(TalMem_Malloc(sizeof(Tal_ssize_t) * info->ndim));
    if (info->shape == nullptr) {
        Tal_DECREF(item_type);
        TalErr_NoMemory();
        return -1;
    }
    // The new length goes in front of the element's own dimensions. For (c_int * 3) * 2 the
    // element has shape (3), and the result has ndim 2 and shape (2, 3).
    info->shape[0] = length;
    if (item->ndim > 0) memcpy(info->shape + 1, item->shape, sizeof(Tal_ssize_t) * item->ndim);
    // Dividing the limit avoids computing a product that could itself overflow. For items of 8
    // bytes on a 64-bit platform the largest length is 2^60 - 1. Items of size 0 cannot overflow
    // and would divide by zero.
    if (item->size != 0 && length > TAL_SSIZE_T_MAX / item->size) {
        Tal_DECREF(item_type);
        TalErr_SetString(TalExc_OverflowError, "array too large");
        return -1;
    }
    info->align = item->align;
    // An element that is a pointer, or contains one, makes the array one that contains pointers.
    // The flag thus travels outwards through nested arrays.
    if (item->flags & (TYPEFLAG_ISPOINTER | TYPEFLAG_HASPOINTER)) info->flags |= TYPEFLAG_HASPOINTER;
    info->size = length * item->size;
    info->length = length;
    // C passes an array argument as the address of its first element, so libffi is told about a
    // pointer, while size still covers the whole array.
    info->ffi_type_record = ffi_type_pointer;
    // The record takes over the reference from the attribute lookup, so item_type is not released
    // after this line.
    info->type_attr = item_type;
    info->to_param = array_to_param;
    const FieldDesc *c = find_field_desc("c");
    const FieldDesc *u = find_field_desc("u");
    // Arrays of plain characters get extra attributes on the class; the flag chooses between byte
    // and wide text.
    if (item->getfunc == c->getfunc) return add_char_array_getsets(self, false);
    if (item->getfunc == u->getfunc) return add_char_array_getsets(self, true);
    return 0;
}

/* ---- simple classes ----------------------------------------------------------------- */

int make_swapped_twin(ModuleState *state, TalObject *self, TalObject *args, TalObject *kwds, const FieldDesc *fd,
                      StgInfo *info) {
    Tal_ssize_t n = TalTuple_GET_SIZE(args);
    TalObject *twin_args = TalTuple_New(n);
    if (twin_args == nullptr) return -1;
    // The twin is created from the same bases and namespace under a different name, so just the
    // first argument is replaced and the rest are shared.
    TalObject *name = TalUnicode_Concat(TalTuple_GET_ITEM(args, 0), state->swapped_suffix);
    if (name == nullptr) {
        Tal_DECREF(twin_args);
        return -1;
    }
    TalTuple_SET_ITEM(twin_args, 0, name);
    for (Tal_ssize_t i = 1; i < n; ++i) TalTuple_SET_ITEM(twin_args, i, Tal_NewRef(TalTuple_GET_ITEM(args, i)));
    // Calls tp_new alone and not the metaclass. simple_meta_init therefore does not run for the
    // twin; if it did, the twin would build a twin of its own, and so on without end.
    TalObject *twin = TalType_Type.tp_new(Tal_TYPE(self), twin_args, kwds);
    Tal_DECREF(twin_args);
    if (twin == nullptr) return -1;
    StgInfo *twin_info = init_stginfo(state, twin);
    if (twin_info == nullptr) {
        Tal_DECREF(twin);
        return -1;
    }
    twin_info->ffi_type_record = *fd->pffi_type;
    twin_info->size = fd->pffi_type->size;
    twin_info->align = fd->pffi_type->alignment;
    twin_info->length = 0;
    twin_info->setfunc = fd->setfunc_swapped;
    twin_info->getfunc = fd->getfunc_swapped;
    twin_info->to_param = simple_to_param;
    twin_info->type_attr = Tal_NewRef(info->type_attr);
    // Each of the two classes names both byte orders. The native class is the little-endian one,
    // so it refers to itself under __ctype_le__, and the twin does so under __ctype_be__.
    TalObject_SetAttrString(self, "__ctype_be__", twin);
    TalObject_SetAttrString(self, "__ctype_le__", self);
    TalObject_SetAttrString(twin, "__ctype_le__", self);
    TalObject_SetAttrString(twin, "__ctype_be__", twin);
    // Skips the "<" of the native format and puts the big-endian mark in its place: "<q" becomes
    // ">q". The native format must therefore be set before this function is called.
    twin_info->format = copy_text(std::string(">") + (info->format + 1));
    // The twin lives on through the __ctype_be__ attribute of the native class.
    Tal_DECREF(twin);
    return TalErr_Occurred() ? -1 : 0;
}

int simple_meta_init(TalObject *self, TalObject *args, TalObject *kwds) {
    if (TalType_Type.tp_init(self, args, kwds) < 0) return -1;
    ModuleState *state = state_from_type(Tal_TYPE(self));
    if (state == nullptr) return -1;
    TalObject *code_obj;
    if (TalObject_GetOptionalAttrString(self, "_type_", &code_obj) < 0) return -1;
    if (code_obj == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "class must define a '_type_' attribute");
        return -1;
    }
    if (!TalUnicode_Check(code_obj)) {
        Tal_DECREF(code_obj);
        TalErr_SetString(TalExc_TypeError, "class must define a '_type_' string attribute");
        return -1;
    }
    Tal_ssize_t code_len;
    const char *code = TalUnicode_AsUTF8AndSize(code_obj, &code_len);
    // The length counts UTF-8 bytes, so a single character outside ASCII is refused along with
    // empty and longer strings.
    if (code == nullptr || code_len != 1) {
        Tal_DECREF(code_obj);
        if (code != nullptr) {
            TalErr_SetString(TalExc_ValueError,
                             "class must define a '_type_' attribute which must be a string of length 1");
        }
        return -1;
    }
    const FieldDesc *fd = find_field_desc(code);
    if (fd == nullptr) {
        Tal_DECREF(code_obj);
        TalErr_Format(TalExc_AttributeError,
                      "class must define a '_type_' attribute which must be\na single character string containing "
                      "one of the\nsupported types: '%s'.",
                      supported_type_codes());
        return -1;
    }
    StgInfo *info = init_stginfo(state, self);
    if (info == nullptr) {
        Tal_DECREF(code_obj);
        return -1;
    }
    // The record takes over the reference to the string. code points into that string and stays
    // valid below for the same reason.
    info->type_attr = code_obj;
    if (fd->pffi_type->elements == nullptr) {
        info->ffi_type_record = *fd->pffi_type;
    } else {
        info->ffi_type_record.size = fd->pffi_type->size;
        info->ffi_type_record.alignment = fd->pffi_type->alignment;
        info->ffi_type_record.type = fd->pffi_type->type;
        // The element list needs a block of its own, because free_stginfo_blocks will free it;
        // sharing the array of the field table would free memory the record does not own.
        info->ffi_type_record.elements = static_cast<ffi_type **>(TalMem_Malloc(sizeof(ffi_type *)));
        if (info->ffi_type_record.elements == nullptr) {
            TalErr_NoMemory();
            return -1;
        }
        info->ffi_type_record.elements[0] = fd->pffi_type->elements[0];
    }
    info->size = fd->pffi_type->size;
    info->align = fd->pffi_type->alignment;
    info->length = 0;
    info->setfunc = fd->setfunc;
    info->to_param = simple_to_param;
    info->getfunc = fd->getfunc;
    // Behind a byte order mark, l and L mean four bytes in the buffer format language. They are
    // written as q and Q, the codes for eight bytes, so the code l gives "<q".
    char format_code = code[0] == 'l' ? 'q' : code[0] == 'L' ? 'Q' : code[0];
    info->format = copy_text(std::string("<") + format_code);
    if (info->format == nullptr) return -1;
    TalObject *base = reinterpret_cast<TalObject *>(reinterpret_cast<TalTypeObject *>(self)->tp_base);
    // Applies to direct subclasses of simple_type. Classes derived from those find the installed
    // from_param by ordinary inheritance.
    if (base == reinterpret_cast<TalObject *>(state->simple_type)) {
        switch (code[0]) {
        case 'O':
        case 's':
            info->flags |= TYPEFLAG_ISPOINTER;
            break;
        case 'P':
        case 'Z':
        case 'z':
            info->flags |= TYPEFLAG_ISPOINTER;
            if (install_pointer_from_param(self, code[0]) < 0) return -1;
            break;
        default:
            break;
        }
    }
    // The metaclass must match exactly, so classes made by a derived metaclass get no twin. Types
    // whose field entry lacks a swapped getter or setter have none either.
    if (Tal_TYPE(self) == state->simple_meta && fd->setfunc_swapped != nullptr && fd->getfunc_swapped != nullptr) {
        return make_swapped_twin(state, self, args, kwds, fd, info);
    }
    return 0;
}

/* ---- the metaclass specifications --------------------------------------------------------- */

TalType_Slot struct_meta_slots[] = {
    {Tal_tp_doc, const_cast<char *>("metatype for the CData Objects")},
    {Tal_tp_methods, shared_class_methods},
    {Tal_tp_init, reinterpret_cast<void *>(struct_meta_init)},
    {Tal_tp_setattro, reinterpret_cast<void *>(struct_setattro)},
    {0, nullptr},
};
// Unions share the init with structures. They differ in the setattro slot, which is where an
// assigned _fields_ goes.
TalType_Slot union_meta_slots[] = {
    {Tal_tp_doc, const_cast<char *>("metatype for the Union Objects")},
    {Tal_tp_methods, shared_class_methods},
    {Tal_tp_init, reinterpret_cast<void *>(struct_meta_init)},
    {Tal_tp_setattro, reinterpret_cast<void *>(union_setattro)},
    {0, nullptr},
};
TalType_Slot pointer_meta_slots[] = {
    {Tal_tp_doc, const_cast<char *>("metatype for the Pointer Objects")},
    {Tal_tp_methods, pointer_class_methods},
    {Tal_tp_init, reinterpret_cast<void *>(pointer_meta_init)},
    {0, nullptr},
};
TalType_Slot array_meta_slots[] = {
    {Tal_tp_doc, const_cast<char *>("metatype for the Array Objects")},
    {Tal_tp_methods, shared_class_methods},
    {Tal_tp_init, reinterpret_cast<void *>(array_meta_init)},
    {0, nullptr},
};
TalType_Slot simple_meta_slots[] = {
    {Tal_tp_doc, const_cast<char *>("metatype for the TalCSimpleType Objects")},
    {Tal_tp_methods, simple_class_methods},
    {Tal_tp_init, reinterpret_cast<void *>(simple_meta_init)},
    {0, nullptr},
};
/* Function pointer classes get their init with the call layer. */
TalType_Slot funcptr_meta_slots[] = {
    {Tal_tp_doc, const_cast<char *>("metatype for C function pointers")},
    {Tal_tp_init, reinterpret_cast<void *>(funcptr_meta_init)},
    {Tal_tp_methods, shared_class_methods},
    {0, nullptr},
};

constexpr unsigned kMetaFlags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE;

// A basic size of 0 inherits the size of CType_Type, including the room for StgInfo. The order of
// the entries must match targets in create_metaclasses, which pairs them by index.
TalType_Spec meta_specs[] = {
    {"_nativecall.TalCStructType", 0, 0, kMetaFlags, struct_meta_slots},
    {"_nativecall.UnionType", 0, 0, kMetaFlags, union_meta_slots},
    {"_nativecall.TalCPointerType", 0, 0, kMetaFlags, pointer_meta_slots},
    {"_nativecall.TalCArrayType", 0, 0, kMetaFlags, array_meta_slots},
    {"_nativecall.TalCSimpleType", 0, 0, kMetaFlags, simple_meta_slots},
    {"_nativecall.TalCFuncPtrType", 0, 0, kMetaFlags, funcptr_meta_slots},
};

}  // namespace

// CType_Type comes first because it is the base of the other six. On failure the types already
// made stay in the state and are not released here.
int create_metaclasses(TalObject *module, ModuleState *state) {
    state->ctype_type = reinterpret_cast<TalTypeObject *>(
        TalType_FromMetaclass(nullptr, module, &ctype_type_spec, reinterpret_cast<TalObject *>(&TalType_Type)));
    if (state->ctype_type == nullptr) return -1;
    TalTypeObject **targets[] = {&state->struct_meta, &state->union_meta,  &state->pointer_meta,
                                 &state->array_meta,  &state->simple_meta, &state->funcptr_meta};
    for (size_t i = 0; i < sizeof targets / sizeof targets[0]; ++i) {
        *targets[i] = reinterpret_cast<TalTypeObject *>(TalType_FromMetaclass(
            nullptr, module, &meta_specs[i], reinterpret_cast<TalObject *>(state->ctype_type)));
        if (*targets[i] == nullptr) return -1;
    }
    return 0;
}

}  // namespace nativecall
