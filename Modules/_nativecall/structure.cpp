/* _nativecall: structure and union layout, the CField descriptor and the
   init of structure instances.

   Assigning _fields_ hands the class to nativecall._layout.get_layout,
   which places the fields and returns one CField per field with the size,
   alignment and buffer format; this unit checks the result, installs the
   descriptors, describes the structure to libffi and freezes the layout.
   A CField reads and writes its field in the memory of an instance; it
   refuses an instance whose memory does not reach the field's end. */
#include "nativecall.h"

#include <cstring>

namespace nativecall {

namespace {

// Both casts are unchecked, so a caller must know the object's type first. cfield_get and
// cfield_set call is_cdata before as_cdata, and update_layout type-checks each item before
// as_field.
CDataObject *as_cdata(TalObject *obj) { return reinterpret_cast<CDataObject *>(obj); }
CFieldObject *as_field(TalObject *obj) { return reinterpret_cast<CFieldObject *>(obj); }

// Gives cdata_get and cdata_set one number that covers both kinds of field. A plain field passes
// its byte size; a bit field passes bit_size in the bits from 16 up and bit_offset below them. For
// 3 bits at bit offset 5 that is (3 << 16) | 5 = 196613. The offset is at most 255, so it can't
// spill into the size part.
Tal_ssize_t field_size_arg(CFieldObject *f) {
    if (f->bit_size != 0) return (static_cast<Tal_ssize_t>(f->bit_size) << 16) | f->bit_offset;
    return f->byte_size;
}

/* ---- CField ----------------------------------------------------------------------- */

ModuleState *field_state(TalObject *self) { return state_from_defining(Tal_TYPE(self)); }

// Passing TalExc_OverflowError makes a number too large for Tal_ssize_t raise instead of being
// clipped. The result -1 is both a legal value and the error mark, so callers must also ask
// TalErr_Occurred.
Tal_ssize_t ssize_of(TalObject *obj) { return TalNumber_AsSsize_t(obj, TalExc_OverflowError); }

// Builds a descriptor in two stages: all arguments are converted and checked first, and only then
// is the object allocated, so the early returns have nothing to release. A caller must pass a true
// _internal_use, otherwise creation is refused with a TypeError.
TalObject *cfield_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    static const char *keywords[] = {"name",          "type",     "byte_size",  "byte_offset", "index",
                                     "_internal_use", "bit_size", "bit_offset", nullptr};
    // The order matches keywords[]: the first six entries start as null so that a missing one can
    // be detected, while bit_size and bit_offset default to None, which makes leaving them out the
    // same as passing None.
    TalObject *given[8] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, Tal_None, Tal_None};
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "|$OOOOOOOO:CField", const_cast<char **>(keywords), &given[0],
                                      &given[1], &given[2], &given[3], &given[4], &given[5], &given[6],
                                      &given[7])) {
        return nullptr;
    }
    // The format string marks all arguments as optional, so the parser doesn't report a missing
    // one; this loop does, for the six that have no default.
    for (int i = 0; i < 6; ++i) {
        if (given[i] == nullptr) {
            return TalErr_Format(TalExc_TypeError, "CField() missing required keyword-only argument: '%s'",
                                 keywords[i]);
        }
    }
    TalObject *name = given[0], *proto = given[1], *bit_size_obj = given[6], *bit_offset_obj = given[7];
    if (!TalUnicode_Check(name)) {
        _TalArg_BadArgument("CField", "argument 'name'", "str", name);
        return nullptr;
    }
    Tal_ssize_t byte_size = ssize_of(given[2]);
    if (byte_size == -1 && TalErr_Occurred()) return nullptr;
    Tal_ssize_t byte_offset = ssize_of(given[3]);
    if (byte_offset == -1 && TalErr_Occurred()) return nullptr;
    Tal_ssize_t index = ssize_of(given[4]);
    if (index == -1 && TalErr_Occurred()) return nullptr;
    int internal = TalObject_IsTrue(given[5]);
    if (internal < 0) return nullptr;
    if (!internal) return TalErr_Format(TalExc_TypeError, "cannot create %s object", type->tp_name);
    if (byte_size < 0) {
        return TalErr_Format(TalExc_ValueError, "byte size of field %R must not be negative, got %zd", name,
                             byte_size);
    }
    ModuleState *state = state_from_defining(type);
    StgInfo *info = find_stginfo(state, proto);
    if (info == nullptr) return TalErr_Format(TalExc_TypeError, "type of field %R must be a C type", name);
    // The field's accessors work from the type while field_fits works from byte_size, so the two
    // must agree for the bounds check to describe the memory really used.
    if (byte_size != info->size) {
        return TalErr_Format(TalExc_ValueError, "byte size of field %R (%zd) does not match type size (%zd)", name,
                             byte_size, info->size);
    }
    Tal_ssize_t bit_size = 0, bit_offset = 0;
    if (bit_size_obj != Tal_None) {
        // Whether a bit field is allowed is decided from the libffi type tag. Small signed tags
        // need a second look, because a character type can carry the same tag as a small integer;
        // comparing its getter with those of the "c" and "u" descriptors tells them apart.
        unsigned short tag = info->ffi_type_record.type;
        bool integral = tag == FFI_TYPE_UINT8 || tag == FFI_TYPE_UINT16 || tag == FFI_TYPE_UINT32 ||
                        tag == FFI_TYPE_UINT64 || tag == FFI_TYPE_SINT64;
        bool small_signed = tag == FFI_TYPE_SINT8 || tag == FFI_TYPE_SINT16 || tag == FFI_TYPE_SINT32;
        bool char_like =
            info->getfunc == find_field_desc("c")->getfunc || info->getfunc == find_field_desc("u")->getfunc;
        if (!(integral || (small_signed && !char_like))) {
            return TalErr_Format(TalExc_TypeError, "bit fields not allowed for type %s",
                                 reinterpret_cast<TalTypeObject *>(proto)->tp_name);
        }
        if (byte_size > 100) {
            return TalErr_Format(TalExc_ValueError, "bit field %R size too large, got %zd", name, byte_size);
        }
        bit_size = TalNumber_AsSsize_t(bit_size_obj, TalExc_OverflowError);
        if (bit_size == -1 && TalErr_Occurred()) return nullptr;
        // Zero is refused because a stored bit_size of 0 means "not a bit field" everywhere else
        // in this unit. The upper limit of 255 lets the value fit the uint8_t member it is cast to
        // below.
        if (bit_size < 1 || bit_size > 255) {
            return TalErr_Format(TalExc_ValueError, "bit size of field %R out of range, got %zd", name, bit_size);
        }
        // If bit_size was given without bit_offset, the object here is still None, which is not an
        // integer, so the conversion fails with its own TypeError.
        bit_offset = TalNumber_AsSsize_t(bit_offset_obj, TalExc_OverflowError);
        if (bit_offset == -1 && TalErr_Occurred()) return nullptr;
        if (bit_offset < 0 || bit_offset > 255) {
            return TalErr_Format(TalExc_ValueError, "bit offset of field %R out of range, got %zd", name,
                                 bit_offset);
        }
        // The bits must lie within the one storage unit of the declared type. With a one-byte
        // type, offset 5 and size 3 add up to 8 and pass, while offset 5 and size 4 give 9 and are
        // refused.
        if (bit_size + bit_offset > 8 * byte_size) {
            return TalErr_Format(TalExc_ValueError, "bit field %R overflows its type (%zd + %zd >= %zd)", name,
                                 bit_offset, bit_size, 8 * byte_size);
        }
    } else if (bit_offset_obj != Tal_None) {
        // A bit_offset alone would have no effect, since bit_size 0 marks a plain field, so the
        // combination is rejected rather than ignored.
        return TalErr_Format(TalExc_ValueError, "field %R: bit_offset must be specified if bit_size is", name);
    }
    // tp_alloc hands back zeroed memory, so dropping the object after a failure below is possible
    // at once: cfield_clear finds null in the members that are not set yet and skips them.
    auto *self = as_field(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->name = TalUnicode_FromObject(name);
    if (self->name == nullptr) {
        Tal_DECREF(self);
        return nullptr;
    }
    self->proto = Tal_NewRef(proto);
    self->byte_size = byte_size;
    self->byte_offset = byte_offset;
    self->index = index;
    self->bit_size = static_cast<uint8_t>(bit_size);
    self->bit_offset = static_cast<uint8_t>(bit_offset);
    self->getfunc = nullptr;
    self->setfunc = nullptr;
    self->anonymous = false;
    // Arrays of characters get accessors of their own: items using the "c" getter switch the field
    // to the "s" pair, items using the "u" getter to the "U" pair. For other fields both pointers
    // stay null and are handed to cdata_get and cdata_set like that.
    if (TalObject_TypeCheck(proto, state->array_meta) && info->type_attr != nullptr) {
        StgInfo *item = find_stginfo(state, info->type_attr);
        if (item == nullptr) {
            Tal_DECREF(self);
            TalErr_SetString(TalExc_TypeError, "has no _stginfo_");
            return nullptr;
        }
        if (item->getfunc == find_field_desc("c")->getfunc) {
            self->getfunc = find_field_desc("s")->getfunc;
            self->setfunc = find_field_desc("s")->setfunc;
        } else if (item->getfunc == find_field_desc("u")->getfunc) {
            self->getfunc = find_field_desc("U")->getfunc;
            self->setfunc = find_field_desc("U")->setfunc;
        }
    }
    return reinterpret_cast<TalObject *>(self);
}

/* The instance's memory must reach the end of the field: a descriptor of
   one class used on an unrelated, smaller instance would run past it. */
bool field_fits(CFieldObject *f, TalObject *inst) {
    // The end of the field may coincide with the end of the memory. In a 16-byte instance a 4-byte
    // field at offset 12 passes (16 >= 16), while one at offset 16 is refused (16 < 20). For a bit
    // field the whole storage unit counts, not just its bits.
    if (as_cdata(inst)->b_size >= f->byte_offset + f->byte_size) return true;
    TalErr_Format(TalExc_TypeError, "field %R does not fit in %T instance of %zd bytes", f->name, inst,
                  as_cdata(inst)->b_size);
    return false;
}

// Looking the field up on the class passes a null inst and yields the descriptor itself;
// update_layout and make_anon_fields depend on this when they fetch a CField with
// TalObject_GetAttr. For an instance, the type check must come before field_fits, which reads the
// object as a CDataObject.
TalObject *cfield_get(TalObject *self, TalObject *inst, TalObject *) {
    if (inst == nullptr) return Tal_NewRef(self);
    ModuleState *state = field_state(self);
    if (!is_cdata(state, inst)) {
        TalErr_SetString(TalExc_TypeError, "not a ctype instance");
        return nullptr;
    }
    CFieldObject *f = as_field(self);
    if (!field_fits(f, inst)) return nullptr;
    return cdata_get(state, f->proto, f->getfunc, inst, f->index, field_size_arg(f),
                     as_cdata(inst)->b_ptr + f->byte_offset);
}

// Applies the same checks as cfield_get, in the same order, before any memory is written. A null
// value is how the runtime asks for deletion; a field is part of a fixed layout, so that is
// refused.
int cfield_set(TalObject *self, TalObject *inst, TalObject *value) {
    ModuleState *state = field_state(self);
    if (!is_cdata(state, inst)) {
        TalErr_SetString(TalExc_TypeError, "not a ctype instance");
        return -1;
    }
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "can't delete attribute");
        return -1;
    }
    CFieldObject *f = as_field(self);
    if (!field_fits(f, inst)) return -1;
    return cdata_set(state, inst, f->proto, f->setfunc, value, f->index, field_size_arg(f),
                     as_cdata(inst)->b_ptr + f->byte_offset);
}

TalObject *cfield_repr(TalObject *self) {
    CFieldObject *f = as_field(self);
    const char *type_name = reinterpret_cast<TalTypeObject *>(f->proto)->tp_name;
    // A bit field prints its width and bit offset in place of the byte size; a nonzero bit_size is
    // what selects this form.
    if (f->bit_size != 0) {
        return TalUnicode_FromFormat("<%T %R type=%s, ofs=%zd, bit_size=%zd, bit_offset=%zd>", self, f->name,
                                     type_name, f->byte_offset, static_cast<Tal_ssize_t>(f->bit_size),
                                     static_cast<Tal_ssize_t>(f->bit_offset));
    }
    return TalUnicode_FromFormat("<%T %R type=%s, ofs=%zd, size=%zd>", self, f->name, type_name, f->byte_offset,
                                 f->byte_size);
}

// CField is a heap type, so each instance owns a reference to its type and has to report it to the
// collector. The name is left out because it is a plain string, which can't be part of a cycle.
int cfield_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(self));
    Tal_VISIT(as_field(self)->proto);
    return 0;
}

int cfield_clear(TalObject *self) {
    Tal_CLEAR(as_field(self)->proto);
    Tal_CLEAR(as_field(self)->name);
    return 0;
}

// The type pointer is saved first because it is needed after the object's memory is gone, and the
// instance's reference to the type is dropped last. Untracking comes before clearing so that the
// collector can't visit an object that is half taken apart.
void cfield_dealloc(TalObject *self) {
    TalTypeObject *tp = Tal_TYPE(self);
    TalObject_GC_UnTrack(self);
    cfield_clear(self);
    tp->tp_free(self);
    Tal_DECREF(tp);
}

// For a bit field this is the packed number from field_size_arg, not a byte count: 3 bits at bit
// offset 5 report 196613.
TalObject *cfield_get_size(TalObject *self, void *) {
    CFieldObject *f = as_field(self);
    return TalLong_FromSsize_t(f->bit_size != 0 ? field_size_arg(f) : f->byte_size);
}

// Returns the declared width of a bit field, or eight times the byte size otherwise, so a 4-byte
// field reports 32. When that product might not fit Tal_ssize_t, it is computed with integer
// objects, which have no upper limit; if one of them can't be created, the result stays null with
// the error already set.
TalObject *cfield_get_bit_size(TalObject *self, void *) {
    CFieldObject *f = as_field(self);
    if (f->bit_size != 0) return TalLong_FromSsize_t(f->bit_size);
    if (f->byte_size < TAL_SSIZE_T_MAX / 8) return TalLong_FromSsize_t(f->byte_size * 8);
    TalObject *bytes = TalLong_FromSsize_t(f->byte_size);
    TalObject *eight = TalLong_FromLong(8);
    TalObject *result = bytes != nullptr && eight != nullptr ? TalNumber_Multiply(bytes, eight) : nullptr;
    Tal_XDECREF(bytes);
    Tal_XDECREF(eight);
    return result;
}

TalObject *cfield_is_bitfield(TalObject *self, void *) { return TalBool_FromLong(as_field(self)->bit_size != 0); }
TalObject *cfield_is_anonymous(TalObject *self, void *) { return TalBool_FromLong(as_field(self)->anonymous); }

TalMemberDef cfield_members[] = {
    {"name", Tal_T_OBJECT_EX, offsetof(CFieldObject, name), Tal_READONLY, "name of this field"},
    {"type", Tal_T_OBJECT_EX, offsetof(CFieldObject, proto), Tal_READONLY, "type of this field"},
    {"offset", Tal_T_TALSSIZET, offsetof(CFieldObject, byte_offset), Tal_READONLY,
     "offset in bytes of this field (same as byte_offset)"},
    {"byte_offset", Tal_T_TALSSIZET, offsetof(CFieldObject, byte_offset), Tal_READONLY,
     "offset in bytes of this field. For bitfields: excludes bit_offset."},
    {"byte_size", Tal_T_TALSSIZET, offsetof(CFieldObject, byte_size), Tal_READONLY, "size of this field in bytes"},
    {"bit_offset", Tal_T_UBYTE, offsetof(CFieldObject, bit_offset), Tal_READONLY,
     "additional offset in bits (relative to byte_offset); zero for non-bitfields"},
    {nullptr, 0, 0, 0, nullptr},
};

// None of these entries has a setter, and the members above are read-only, so the values checked
// in cfield_new can't be altered through attribute access later.
TalGetSetDef cfield_getsets[] = {
    {"size", cfield_get_size, nullptr,
     "size in bytes of this field. For bitfields, this is a legacy packed value; use byte_size instead", nullptr},
    {"bit_size", cfield_get_bit_size, nullptr, "size of this field in bits", nullptr},
    {"is_bitfield", cfield_is_bitfield, nullptr, "true if this is a bitfield", nullptr},
    {"is_anonymous", cfield_is_anonymous, nullptr, "true if this field is anonymous", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalType_Slot cfield_slots[] = {
    {Tal_tp_doc, const_cast<char *>("Structure/Union member")},
    {Tal_tp_new, reinterpret_cast<void *>(cfield_new)},
    {Tal_tp_descr_get, reinterpret_cast<void *>(cfield_get)},
    {Tal_tp_descr_set, reinterpret_cast<void *>(cfield_set)},
    {Tal_tp_repr, reinterpret_cast<void *>(cfield_repr)},
    {Tal_tp_traverse, reinterpret_cast<void *>(cfield_traverse)},
    {Tal_tp_clear, reinterpret_cast<void *>(cfield_clear)},
    {Tal_tp_dealloc, reinterpret_cast<void *>(cfield_dealloc)},
    {Tal_tp_members, cfield_members},
    {Tal_tp_getset, cfield_getsets},
    {0, nullptr},
};

// The flags don't include permission to subclass, which is why the exact Tal_IS_TYPE tests in
// make_anon_fields and update_layout are enough to recognise a descriptor. HAVE_GC requires the
// traverse and clear slots above and the untracking in cfield_dealloc.
TalType_Spec cfield_spec = {"nativecall.CField", sizeof(CFieldObject), 0,
                            Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE, cfield_slots};

/* ---- layout --------------------------------------------------------------------------- */

Tal_ssize_t non_negative_attr(TalObject *layout, const char *name, const char *message) {
    TalObject *value = TalObject_GetAttrString(layout, name);
    if (value == nullptr) return -1;
    Tal_ssize_t n = TalLong_AsSsize_t(value);
    Tal_DECREF(value);
    // A failed conversion also gives a negative number, but with an exception set, and that
    // exception is kept. Only a value that really is negative gets the caller's message. Either
    // way the caller sees -1 with an error pending.
    if (n < 0 && !TalErr_Occurred()) TalErr_SetString(TalExc_ValueError, message);
    return n < 0 ? -1 : n;
}

// Makes the fields of an anonymous member reachable on the outer class. For each inner field it
// installs on cls a copy of the descriptor with index and byte offset shifted by those of the
// member. If the member has index 2 and offset 8, an inner field with index 1 and offset 4 becomes
// index 3 at offset 12. The inner class and its descriptors are left as they are.
int make_anon_fields(ModuleState *state, TalObject *cls, CFieldObject *descr, Tal_ssize_t index,
                     Tal_ssize_t offset) {
    TalObject *fields_attr = TalObject_GetAttrString(descr->proto, "_fields_");
    if (fields_attr == nullptr) return -1;
    TalObject *fields = TalSequence_Fast(fields_attr, "_fields_ must be a sequence");
    Tal_DECREF(fields_attr);
    if (fields == nullptr) return -1;
    int rc = 0;
    for (Tal_ssize_t i = 0; rc == 0 && i < TalSequence_Fast_GET_SIZE(fields); ++i) {
        TalObject *pair = TalSequence_Fast_GET_ITEM(fields, i);
        TalObject *fname, *ftype, *bits = nullptr;
        if (!TalArg_ParseTuple(pair, "OO|O", &fname, &ftype, &bits)) {
            rc = -1;
            break;
        }
        TalObject *inner = TalObject_GetAttr(descr->proto, fname);
        if (inner == nullptr) {
            rc = -1;
            break;
        }
        if (!Tal_IS_TYPE(inner, state->cfield_type)) {
            Tal_DECREF(inner);
            TalErr_SetString(TalExc_TypeError, "unexpected type");
            rc = -1;
            break;
        }
        CFieldObject *f = as_field(inner);
        // An inner field that is anonymous itself gets no copy; the function descends into it with
        // the summed index and offset, so deeper fields also end up directly on cls. A failure
        // comes back in rc, and the loop condition then ends the loop.
        if (f->anonymous) {
            rc = make_anon_fields(state, cls, f, index + f->index, offset + f->byte_offset);
            Tal_DECREF(inner);
            continue;
        }
        auto *copy = as_field(state->cfield_type->tp_alloc(state->cfield_type, 0));
        if (copy == nullptr) {
            Tal_DECREF(inner);
            rc = -1;
            break;
        }
        // The bit offset is copied unshifted because it is relative to byte_offset, which already
        // carries the move. The accessors must be copied too, or a character array would lose the
        // pair chosen in cfield_new.
        copy->byte_offset = offset + f->byte_offset;
        copy->byte_size = f->byte_size;
        copy->index = index + f->index;
        copy->proto = Tal_NewRef(f->proto);
        copy->getfunc = f->getfunc;
        copy->setfunc = f->setfunc;
        copy->bit_size = f->bit_size;
        copy->bit_offset = f->bit_offset;
        copy->name = Tal_NewRef(f->name);
        copy->anonymous = f->anonymous;
        Tal_DECREF(inner);
        // The class takes its own reference to the copy, so the local one is dropped whether or
        // not the assignment worked.
        rc = TalObject_SetAttr(cls, fname, reinterpret_cast<TalObject *>(copy));
        Tal_DECREF(copy);
    }
    Tal_DECREF(fields);
    return rc;
}

/* Describes a small structure holding arrays to libffi member by member,
   so that passing it by value in registers follows the calling rules. */
int expand_array_fields(ModuleState *state, TalObject *fields, Tal_ssize_t base_length, StgInfo *base_info,
                        StgInfo *info) {
    // First pass: counts what the single allocation must hold and checks that every array has a
    // known item type, so the second pass can use those lookups directly. An array needs one
    // pointer per item plus a terminating null; other fields are counted as one pointer, which the
    // second pass doesn't use.
    Tal_ssize_t n = TalTuple_GET_SIZE(fields);
    Tal_ssize_t arrays = 0, pointers = 0;
    for (Tal_ssize_t i = 0; i < n; ++i) {
        CFieldObject *f = as_field(TalTuple_GET_ITEM(fields, i));
        if (TalObject_TypeCheck(f->proto, state->array_meta)) {
            StgInfo *array = find_stginfo(state, f->proto);
            if (array == nullptr || find_stginfo(state, array->type_attr) == nullptr) {
                TalErr_Format(TalExc_TypeError, "second item in _fields_ tuple (index %zd) must be a C type", i);
                return -1;
            }
            ++arrays;
            pointers += array->length + 1;
        } else {
            pointers += 1;
        }
    }
    // One block holds three parts in a row: the element list with its null, the item lists of the
    // arrays, and the three-word ffi_type records. For an int and a char[3] without a base, n is
    // 2, pointers is 1 + 4 = 5 and arrays is 1, giving 0 + 2 + 5 + 3 + 1 = 11 words: the element
    // list starts at word 0, the item lists at 3 and the record at 8.
    size_t words = static_cast<size_t>(base_length + n + pointers + 3 * arrays + 1);
    auto **block = static_cast<ffi_type **>(TalMem_Calloc(words, sizeof(void *)));
    if (block == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    ffi_type **elements = block;
    ffi_type **free_elements = block + base_length + n + 1;
    auto *records = reinterpret_cast<ffi_type *>(free_elements + pointers);
    static_assert(sizeof(ffi_type) == 3 * sizeof(void *), "libffi type records are three words");
    // The base's entries are copied as pointers, so they still refer to records owned by the base
    // or by its field types, which must outlive this list.
    if (base_length > 0) memcpy(elements, base_info->ffi_type_record.elements, sizeof(ffi_type *) * base_length);
    for (Tal_ssize_t i = 0; i < n; ++i) {
        CFieldObject *f = as_field(TalTuple_GET_ITEM(fields, i));
        StgInfo *ftype = find_stginfo(state, f->proto);
        if (TalObject_TypeCheck(f->proto, state->array_meta)) {
            StgInfo *item = find_stginfo(state, ftype->type_attr);
            // libffi has no array type, so an array is presented as a structure whose elements are
            // the item type repeated length times. Both cursors only move forward, so each array
            // gets its own record and item list inside the block.
            ffi_type *record = records++;
            record->size = static_cast<size_t>(ftype->length) * item->ffi_type_record.size;
            record->alignment = item->ffi_type_record.alignment;
            record->type = FFI_TYPE_STRUCT;
            record->elements = free_elements;
            for (Tal_ssize_t k = 0; k < ftype->length; ++k) *free_elements++ = &item->ffi_type_record;
            *free_elements++ = nullptr;
            elements[base_length + i] = record;
        } else {
            elements[base_length + i] = &ftype->ffi_type_record;
        }
    }
    elements[base_length + n] = nullptr;
    // Replaces the flat list built by update_layout. Because the new lists and records share one
    // allocation, freeing elements later releases all of them together.
    TalMem_Free(info->ffi_type_record.elements);
    info->ffi_type_record.elements = block;
    return 0;
}

// Does the work behind an assignment to _fields_: asks get_layout for the placement, copies size,
// alignment, format and element types into the class's StgInfo, installs the descriptors, freezes
// the class and finally lifts out anonymous fields. A null value means the attribute is being
// deleted, and there is nothing to lay out.
int update_layout(TalObject *cls, TalObject *fields_value, bool is_struct) {
    if (fields_value == nullptr) return 0;
    ModuleState *state = state_from_type(Tal_TYPE(cls));
    StgInfo *info = state != nullptr ? find_stginfo(state, cls) : nullptr;
    if (info == nullptr) {
        TalErr_Clear();
        TalErr_SetString(TalExc_TypeError, "nativecall state is not initialized");
        return -1;
    }
    TalObject *base = reinterpret_cast<TalObject *>(reinterpret_cast<TalTypeObject *>(cls)->tp_base);
    StgInfo *base_info = base != nullptr ? find_stginfo(state, base) : nullptr;
    if (info->fields_final) {
        TalErr_SetString(TalExc_AttributeError, "_fields_ is final");
        return -1;
    }
    TalObject *get_layout = TalImport_ImportModuleAttrString("nativecall._layout", "get_layout");
    if (get_layout == nullptr) return -1;
    TalObject *call_args = TalTuple_Pack(2, cls, fields_value);
    TalObject *kwargs = call_args != nullptr
                            ? Tal_BuildValue("{sOsO}", "is_struct", is_struct ? Tal_True : Tal_False, "base",
                                             base_info != nullptr ? base : Tal_None)
                            : nullptr;
    TalObject *layout = kwargs != nullptr ? TalObject_Call(get_layout, call_args, kwargs) : nullptr;
    Tal_DECREF(get_layout);
    Tal_XDECREF(call_args);
    Tal_XDECREF(kwargs);
    if (layout == nullptr) return -1;
    Tal_ssize_t align = non_negative_attr(layout, "align", "align must be a non-negative integer");
    // If align failed, its exception is already set, so size is not fetched at all and the single
    // test below covers both attributes.
    Tal_ssize_t size = align < 0 ? -1 : non_negative_attr(layout, "size", "size must be a non-negative integer");
    if (size < 0) {
        Tal_DECREF(layout);
        return -1;
    }
    TalObject *format_spec = TalObject_GetAttrString(layout, "format_spec");
    if (format_spec == nullptr) {
        Tal_DECREF(layout);
        return -1;
    }
    if (!TalUnicode_Check(format_spec)) {
        TalErr_Format(TalExc_TypeError, "format_spec must be str, not %T", format_spec);
        Tal_DECREF(format_spec);
        Tal_DECREF(layout);
        return -1;
    }
    const char *format = TalUnicode_AsUTF8(format_spec);
    // The text from TalUnicode_AsUTF8 belongs to format_spec, which is released shortly after, so
    // info keeps a copy of its own. If the text itself is null, its error is already set and must
    // not be replaced by a memory error.
    char *format_copy = format != nullptr ? static_cast<char *>(TalMem_Malloc(strlen(format) + 1)) : nullptr;
    if (format_copy == nullptr) {
        if (format != nullptr) TalErr_NoMemory();
        Tal_DECREF(format_spec);
        Tal_DECREF(layout);
        return -1;
    }
    strcpy(format_copy, format);
    Tal_DECREF(format_spec);
    TalMem_Free(info->format);
    info->format = format_copy;
    TalObject *fields_attr = TalObject_GetAttrString(layout, "fields");
    Tal_DECREF(layout);
    if (fields_attr == nullptr) return -1;
    TalObject *fields = TalSequence_Tuple(fields_attr);
    Tal_DECREF(fields_attr);
    if (fields == nullptr) return -1;
    Tal_ssize_t n = TalTuple_GET_SIZE(fields);
    Tal_ssize_t base_length = base_info != nullptr ? base_info->length : 0;

    TalMem_Free(info->ffi_type_record.elements);
    info->ffi_type_record.elements = nullptr;
    info->ffi_type_record.type = FFI_TYPE_STRUCT;
    // Keeps the byte count of the element list within range: with 8-byte pointers, 2^60 entries
    // would take 2^63 bytes, one more than a signed 64-bit size can express.
    if (base_length + n + 1 > (static_cast<Tal_ssize_t>(1) << 60) - 1) {
        Tal_DECREF(fields);
        TalErr_NoMemory();
        return -1;
    }
    // The extra entry stays zero from calloc and is the null that ends a libffi element list. The
    // base's elements fill the front, since its fields come first, and field i goes to slot
    // base_length + i.
    info->ffi_type_record.elements =
        static_cast<ffi_type **>(TalMem_Calloc(static_cast<size_t>(base_length + n + 1), sizeof(ffi_type *)));
    if (info->ffi_type_record.elements == nullptr) {
        Tal_DECREF(fields);
        TalErr_NoMemory();
        return -1;
    }
    if (base_length > 0) {
        memcpy(info->ffi_type_record.elements, base_info->ffi_type_record.elements,
               sizeof(ffi_type *) * base_length);
    }
    bool arrays_present = false;
    for (Tal_ssize_t i = 0; i < n; ++i) {
        TalObject *item = TalTuple_GET_ITEM(fields, i);
        if (!TalObject_TypeCheck(item, state->cfield_type)) {
            TalErr_Format(TalExc_TypeError, "fields must be of type CField, got %T", item);
            Tal_DECREF(fields);
            return -1;
        }
        CFieldObject *f = as_field(item);
        // Indexes count only the fields of this class, starting at 0, not those of the base. With
        // a base of 2 fields, the first new field must have index 0 although its libffi slot is 2.
        if (f->index != i) {
            TalErr_Format(TalExc_ValueError, "field %R index mismatch (expected %zd, got %zd)", f->name, i,
                          f->index);
            Tal_DECREF(fields);
            return -1;
        }
        if (TalObject_TypeCheck(f->proto, state->array_meta)) arrays_present = true;
        StgInfo *ftype = find_stginfo(state, f->proto);
        info->ffi_type_record.elements[base_length + i] = &ftype->ffi_type_record;
        // A structure counts as containing pointers as soon as one field is a pointer or itself
        // contains one, so the flag passes up through nested types.
        if (ftype->flags & (TYPEFLAG_ISPOINTER | TYPEFLAG_HASPOINTER)) info->flags |= TYPEFLAG_HASPOINTER;
        // This layout now depends on the field type's size and alignment, so that type is frozen
        // as well; a later assignment to its _fields_ fails with "_fields_ is final".
        ftype->fields_final = 1;
        if (TalObject_SetAttr(cls, f->name, item) < 0) {
            Tal_DECREF(fields);
            return -1;
        }
    }
    info->ffi_type_record.size = static_cast<size_t>(size);
    info->ffi_type_record.alignment = static_cast<unsigned short>(align);
    info->size = size;
    info->align = align;
    info->length = base_length + n;
    // Runs only after size, align and length are stored, and only for layouts of at most 32 bytes
    // that have an array among their own fields. Others keep the flat list, where an array is
    // represented by its type's own record.
    if (arrays_present && size <= 32 && expand_array_fields(state, fields, base_length, base_info, info) < 0) {
        Tal_DECREF(fields);
        return -1;
    }
    Tal_DECREF(fields);
    // The flag was clear on entry. If it is set now, the loop above most likely reached this very
    // class as the type of one of its fields and froze it, which is how a structure containing
    // itself is detected. The test must therefore come before the flag is set below.
    if (info->fields_final) {
        TalErr_SetString(TalExc_AttributeError, "Structure or union cannot contain itself");
        return -1;
    }
    info->fields_final = 1;

    TalObject *anonymous;
    if (TalObject_GetOptionalAttrString(cls, "_anonymous_", &anonymous) < 0) return -1;
    if (anonymous == nullptr) return 0;
    TalObject *names = TalSequence_Fast(anonymous, "_anonymous_ must be a sequence");
    Tal_DECREF(anonymous);
    if (names == nullptr) return -1;
    for (Tal_ssize_t i = 0; i < TalSequence_Fast_GET_SIZE(names); ++i) {
        TalObject *name = TalSequence_Fast_GET_ITEM(names, i);
        TalObject *descr = TalObject_GetAttr(cls, name);
        // A name that doesn't exist is turned into None so that it fails the type test below with
        // the same message as a name bound to something other than a field. Other exceptions are
        // passed on.
        if (descr == nullptr && TalErr_ExceptionMatches(TalExc_AttributeError)) {
            TalErr_Clear();
            descr = Tal_NewRef(Tal_None);
        }
        if (descr == nullptr) {
            Tal_DECREF(names);
            return -1;
        }
        if (!Tal_IS_TYPE(descr, state->cfield_type)) {
            TalErr_Format(TalExc_AttributeError, "'%U' is specified in _anonymous_ but not in _fields_", name);
            Tal_DECREF(descr);
            Tal_DECREF(names);
            return -1;
        }
        CFieldObject *f = as_field(descr);
        // The mark is set on the installed descriptor itself. When this class is later used as an
        // anonymous member of another one, make_anon_fields reads the mark to decide that it must
        // descend here.
        f->anonymous = true;
        int rc = make_anon_fields(state, cls, f, f->index, f->byte_offset);
        Tal_DECREF(descr);
        if (rc < 0) {
            Tal_DECREF(names);
            return -1;
        }
    }
    Tal_DECREF(names);
    return 0;
}

// The layout is computed before the attribute is stored, so _fields_ is not replaced when
// update_layout fails. The descriptors that update_layout installs come back through this function
// under their own names and go straight to the ordinary type assignment.
int layout_setattro(TalObject *self, TalObject *key, TalObject *value, bool is_struct) {
    if (TalUnicode_Check(key) && TalUnicode_CompareWithASCIIString(key, "_fields_") == 0) {
        if (update_layout(self, value, is_struct) < 0) return -1;
    }
    return TalType_Type.tp_setattro(self, key, value);
}

/* ---- instance init ------------------------------------------------------------------------ */

Tal_ssize_t init_pos_args(TalObject *self, TalTypeObject *type, TalObject *args, TalObject *kwds,
                          Tal_ssize_t start, ModuleState *state) {
    TalObject *base = reinterpret_cast<TalObject *>(type->tp_base);
    // Base classes take their arguments first, and the returned count becomes the start for this
    // class. With 2 base fields, 3 own fields and 4 arguments, the base uses arguments 0 and 1,
    // and this class assigns 2 and 3 to its fields 0 and 1.
    if (base != nullptr && find_stginfo(state, base) != nullptr) {
        start = init_pos_args(self, type->tp_base, args, kwds, start, state);
        if (start < 0) return -1;
    }
    TalObject *fields;
    // Looks only in the class's own dictionary. An inherited _fields_ would be found by a normal
    // attribute lookup and its fields would then be filled a second time; a class without its own
    // list just passes start on.
    if (TalDict_GetItemStringRef(type->tp_dict, "_fields_", &fields) < 0) return -1;
    if (fields == nullptr) return start;
    StgInfo *info = find_stginfo(state, reinterpret_cast<TalObject *>(type));
    Tal_ssize_t length = info != nullptr ? info->length : 0;
    for (Tal_ssize_t i = start; i < length && i < TalTuple_GET_SIZE(args); ++i) {
        TalObject *pair = TalSequence_GetItem(fields, i - start);
        TalObject *name = pair != nullptr ? TalSequence_GetItem(pair, 0) : nullptr;
        Tal_XDECREF(pair);
        if (name == nullptr) {
            Tal_DECREF(fields);
            return -1;
        }
        if (kwds != nullptr) {
            // A field given both by position and by keyword is an error. The lookup itself can
            // fail with -1, in which case its own exception stands.
            int dup = TalDict_Contains(kwds, name);
            if (dup != 0) {
                if (dup > 0) TalErr_Format(TalExc_TypeError, "duplicate values for field %R", name);
                Tal_DECREF(name);
                Tal_DECREF(fields);
                return -1;
            }
        }
        int rc = TalObject_SetAttr(self, name, TalTuple_GET_ITEM(args, i));
        Tal_DECREF(name);
        if (rc < 0) {
            Tal_DECREF(fields);
            return -1;
        }
    }
    Tal_DECREF(fields);
    // Returns the number of fields available, not the number of arguments used, so fewer arguments
    // than fields is fine and the caller can detect too many by comparing the two.
    return length;
}

}  // namespace

int struct_setattro(TalObject *self, TalObject *key, TalObject *value) {
    return layout_setattro(self, key, value, true);
}

int union_setattro(TalObject *self, TalObject *key, TalObject *value) {
    return layout_setattro(self, key, value, false);
}

// Positional values are assigned first, then keywords, all through ordinary attribute assignment,
// so the checks and conversions of cfield_set apply. Fields that are not mentioned are not
// touched. An error stops the work at once, and values assigned before it stay in the instance.
int struct_instance_init(TalObject *self, TalObject *args, TalObject *kwds) {
    if (!TalTuple_Check(args)) {
        TalErr_SetString(TalExc_TypeError, "args not a tuple?");
        return -1;
    }
    ModuleState *state = state_from_type(Tal_TYPE(self));
    if (state == nullptr) return -1;
    if (TalTuple_GET_SIZE(args) > 0) {
        Tal_ssize_t used = init_pos_args(self, Tal_TYPE(self), args, kwds, 0, state);
        if (used < 0) return -1;
        // With 5 fields in total, 6 arguments give 5 < 6 and raise the error; by then the first 5
        // have been assigned.
        if (used < TalTuple_GET_SIZE(args)) {
            TalErr_SetString(TalExc_TypeError, "too many initializers");
            return -1;
        }
    }
    if (kwds != nullptr) {
        TalObject *key, *value;
        Tal_ssize_t pos = 0;
        while (TalDict_Next(kwds, &pos, &key, &value)) {
            if (TalObject_SetAttr(self, key, value) < 0) return -1;
        }
    }
    return 0;
}

// The state keeps the reference made here, and the module gets one of its own. This must run
// before any _fields_ assignment, since update_layout and make_anon_fields compare descriptors
// with state->cfield_type and allocate copies from it.
int create_cfield_type(TalObject *module, ModuleState *state) {
    state->cfield_type =
        reinterpret_cast<TalTypeObject *>(TalType_FromModuleAndSpec(module, &cfield_spec, nullptr));
    if (state->cfield_type == nullptr) return -1;
    return TalModule_AddObjectRef(module, "CField", reinterpret_cast<TalObject *>(state->cfield_type));
}

}  // namespace nativecall
