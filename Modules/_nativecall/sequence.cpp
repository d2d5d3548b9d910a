/* _nativecall: pointers, arrays, the array type cache and cast.

   A pointer instance holds one address and reads or writes the target
   type's values there, without bounds; an array holds its elements inline
   and checks every index. `T * n` makes array classes through a cache of
   weak proxies whose callback (a DictRemover) drops the entry when the
   class dies. */
#include "nativecall.h"

#include <cstring>
#include <cwchar>

namespace nativecall {

namespace {

CDataObject *as_cdata(TalObject *obj) { return reinterpret_cast<CDataObject *>(obj); }

// The address is copied out with memcpy, which works at any alignment, where reading b_ptr through
// a void pointer cast would need an aligned slot. The result may be null; the methods that go on
// to use it as memory test for that first.
void *pointer_value(TalObject *self) {
    void *p;
    memcpy(&p, as_cdata(self)->b_ptr, sizeof p);
    return p;
}

// Returns null so that a method returning an object can end with this call directly.
// pointer_ass_item uses it just to set the exception and then returns -1, because its slot reports
// failure as an int.
TalObject *null_pointer_access() {
    TalErr_SetString(TalExc_ValueError, "NULL pointer access");
    return nullptr;
}

/* ---- DictRemover ---------------------------------------------------------- */

struct DictRemoverObject {
    // key and dict are owned references. array_type_for fills them in after creating the object
    // and remover_call empties them, so code here must accept null in either.
    TalObject_HEAD
    TalObject *key;
    // The array cache itself, shared with the module state and not a copy.
    TalObject *dict;
};

// Instances of a heap type own a reference to their type, so the type is visited along with the
// two fields. remover_dealloc gives that reference back.
int remover_traverse(TalObject *self, visitproc visit, void *arg) {
    auto *r = reinterpret_cast<DictRemoverObject *>(self);
    Tal_VISIT(Tal_TYPE(self));
    Tal_VISIT(r->key);
    Tal_VISIT(r->dict);
    return 0;
}

int remover_clear(TalObject *self) {
    auto *r = reinterpret_cast<DictRemoverObject *>(self);
    Tal_CLEAR(r->key);
    Tal_CLEAR(r->dict);
    return 0;
}

// Untracking comes first, so the collector cannot visit the object while its fields are being
// cleared. The type is read before tp_free destroys the object, and its reference is dropped last
// because tp_free itself is reached through it.
void remover_dealloc(TalObject *self) {
    TalTypeObject *tp = Tal_TYPE(self);
    TalObject_GC_UnTrack(self);
    remover_clear(self);
    tp->tp_free(self);
    Tal_DECREF(tp);
}

// Runs as the callback of a weak proxy once the array class has died. The proxy passed as argument
// is ignored, since key already names the entry. There is no caller to hand an error to, so a
// failed deletion is reported as unraisable. Emptying both fields makes a second call do nothing.
TalObject *remover_call(TalObject *self, TalObject *, TalObject *) {
    auto *r = reinterpret_cast<DictRemoverObject *>(self);
    if (r->key != nullptr && r->dict != nullptr) {
        if (TalDict_DelItem(r->dict, r->key) < 0) {
            TalErr_FormatUnraisable("Exception ignored while calling _nativecall.DictRemover");
        }
    }
    Tal_CLEAR(r->key);
    Tal_CLEAR(r->dict);
    Tal_RETURN_NONE;
}

TalType_Slot remover_slots[] = {
    {Tal_tp_doc, const_cast<char *>("deletes a key from a dictionary")},
    {Tal_tp_traverse, reinterpret_cast<void *>(remover_traverse)},
    {Tal_tp_clear, reinterpret_cast<void *>(remover_clear)},
    {Tal_tp_dealloc, reinterpret_cast<void *>(remover_dealloc)},
    {Tal_tp_call, reinterpret_cast<void *>(remover_call)},
    {0, nullptr},
};
TalType_Spec remover_spec = {"_nativecall.DictRemover", sizeof(DictRemoverObject), 0,
                             Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE, remover_slots};

/* ---- _Pointer ---------------------------------------------------------------- */

ModuleState *instance_state(TalObject *self) { return state_from_type(Tal_TYPE(self)); }

// type is the class being instantiated, so the module state is found through its metaclass. A
// class with no initialized record and a class whose target is not set yet end in the same
// TypeError, before any memory is allocated.
TalObject *pointer_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    ModuleState *state = state_from_type(Tal_TYPE(type));
    if (state == nullptr) return nullptr;
    StgInfo *info = find_stginfo(state, reinterpret_cast<TalObject *>(type));
    if (info == nullptr || info->type_attr == nullptr) {
        TalErr_SetString(TalExc_TypeError, "Cannot create instance: has no _type_");
        return nullptr;
    }
    return generic_new(type, args, kwds);
}

// Setter behind contents and also the body of pointer_init. It stores the address of the value's
// buffer and copies none of its data, so later writes through the pointer change the value itself.
// Deleting the attribute arrives here as a null value.
int pointer_set_contents(TalObject *self, TalObject *value, void *) {
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "Pointer does not support item deletion");
        return -1;
    }
    ModuleState *state = instance_state(self);
    if (state == nullptr) return -1;
    StgInfo *info = find_stginfo_of(state, self);
    if (!is_cdata(state, value)) {
        int match = TalObject_IsInstance(value, info->type_attr);
        if (match < 0) return -1;
        if (!match) {
            TalErr_Format(TalExc_TypeError, "expected %s instead of %s",
                          reinterpret_cast<TalTypeObject *>(info->type_attr)->tp_name, Tal_TYPE(value)->tp_name);
            return -1;
        }
    }
    CDataObject *dst = as_cdata(value);
    // The source is the address of the b_ptr field, not b_ptr itself: the bytes copied are the
    // address of the value's buffer, which then become the content of this pointer.
    memcpy(as_cdata(self)->b_ptr, &dst->b_ptr, sizeof dst->b_ptr);
    // A raw address keeps nothing alive, so the value is held under index 1, and the objects the
    // value depends on are held under index 0. Without this the target could be freed while the
    // pointer still refers to it. Both calls hand over a fresh reference.
    if (keep_ref(as_cdata(self), 1, Tal_NewRef(value)) < 0) return -1;
    TalObject *keep = kept_objects(dst);
    if (keep == nullptr) return -1;
    return keep_ref(as_cdata(self), 0, Tal_NewRef(keep));
}

// The stored address becomes the memory of the returned object, with self as its base and index 0,
// so a null address has to be refused before cdata_from_base is called.
TalObject *pointer_get_contents(TalObject *self, void *) {
    void *address = pointer_value(self);
    if (address == nullptr) return null_pointer_access();
    ModuleState *state = instance_state(self);
    if (state == nullptr) return nullptr;
    StgInfo *info = find_stginfo_of(state, self);
    return cdata_from_base(state, info->type_attr, self, 0, static_cast<char *>(address));
}

// With no argument nothing is written and the pointer stays as generic_new left it. With one
// argument the same conversions, errors and kept references apply as for an assignment to
// contents.
int pointer_init(TalObject *self, TalObject *args, TalObject *) {
    TalObject *value = nullptr;
    if (!TalArg_UnpackTuple(args, "POINTER", 0, 1, &value)) return -1;
    return value != nullptr ? pointer_set_contents(self, value, nullptr) : 0;
}

// Tests the stored address and not the target, so a pointer to an integer that holds 0 is still
// true.
int pointer_bool(TalObject *self) { return pointer_value(self) != nullptr; }

// The index is used as given, because a pointer does not know how many items lie behind it. With
// items of 4 bytes, index 3 reads at address + 12 and index -1 at address - 4.
TalObject *pointer_item(TalObject *self, Tal_ssize_t index) {
    char *address = static_cast<char *>(pointer_value(self));
    if (address == nullptr) return null_pointer_access();
    ModuleState *state = instance_state(self);
    if (state == nullptr) return nullptr;
    StgInfo *info = find_stginfo_of(state, self);
    TalObject *item_type = info->type_attr;
    StgInfo *item = find_stginfo(state, item_type);
    // Without a record for the target there is no item size, and so no way to compute an address.
    if (item == nullptr) {
        TalErr_SetString(TalExc_TypeError, "abstract class");
        return nullptr;
    }
    return cdata_get(state, item_type, info->getfunc, self, index, item->size, address + index * item->size);
}

// Storing uses the same unbounded address arithmetic as pointer_item. A null value means deletion
// and is refused before the address is looked at.
int pointer_ass_item(TalObject *self, Tal_ssize_t index, TalObject *value) {
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "Pointer does not support item deletion");
        return -1;
    }
    char *address = static_cast<char *>(pointer_value(self));
    if (address == nullptr) {
        null_pointer_access();
        return -1;
    }
    ModuleState *state = instance_state(self);
    if (state == nullptr) return -1;
    StgInfo *info = find_stginfo_of(state, self);
    StgInfo *item = find_stginfo(state, info->type_attr);
    if (item == nullptr) {
        TalErr_SetString(TalExc_TypeError, "abstract class");
        return -1;
    }
    return cdata_set(state, self, info->type_attr, info->setfunc, value, index, item->size,
                     address + index * item->size);
}

// -1 is both a legal bound and the error result, so it means failure only when an exception is
// pending too. TalExc_ValueError is what a bound too large for Tal_ssize_t raises.
bool slice_part(TalObject *part, Tal_ssize_t *out) {
    *out = TalNumber_AsSsize_t(part, TalExc_ValueError);
    return !(*out == -1 && TalErr_Occurred());
}

/* Gathers `count` characters of `width` bytes from base + start, step apart. */
TalObject *gather_chars(const char *base, Tal_ssize_t start, Tal_ssize_t step, Tal_ssize_t count, bool wide) {
    // start, step and count are in characters; width turns them into bytes.
    Tal_ssize_t width = wide ? static_cast<Tal_ssize_t>(sizeof(wchar_t)) : 1;
    // Empty results return before base is touched. pointer_subscript relies on this, since it lets
    // an empty slice through even when the address is null.
    if (count <= 0) return wide ? TalUnicode_FromWideChar(L"", 0) : TalBytes_FromStringAndSize(nullptr, 0);
    // Keeps count * width below from overflowing with a wchar_t of up to four bytes.
    if (wide && count > (TAL_SSIZE_T_MAX / 4)) return TalErr_NoMemory();
    if (step == 1) {
        // A contiguous run of bytes can be copied in one go. Wide text takes the way through the
        // block even at step 1.
        if (!wide) return TalBytes_FromStringAndSize(base + start, count);
    }
    char *block = static_cast<char *>(TalMem_Malloc(static_cast<size_t>(count * width)));
    if (block == nullptr) return TalErr_NoMemory();
    for (Tal_ssize_t i = 0; i < count; ++i) {
        // For start 5, step -2 and count 3 this takes characters 5, 3 and 1. With a width of 4
        // they come from byte offsets 20, 12 and 4 and land at 0, 4 and 8 in the block.
        memcpy(block + i * width, base + (start + i * step) * width, static_cast<size_t>(width));
    }
    TalObject *result = wide ? TalUnicode_FromWideChar(reinterpret_cast<wchar_t *>(block), count)
                             : TalBytes_FromStringAndSize(block, count);
    // Both constructors copy the characters, so the block is freed whether or not the conversion
    // worked.
    TalMem_Free(block);
    return result;
}

// Integer keys keep their sign, unlike in array_subscript, because there is no length to add to a
// negative one. For the same reason a slice cannot be clipped, and its bounds are taken literally.
TalObject *pointer_subscript(TalObject *self, TalObject *key) {
    if (TalIndex_Check(key)) {
        Tal_ssize_t index = TalNumber_AsSsize_t(key, TalExc_IndexError);
        if (index == -1 && TalErr_Occurred()) return nullptr;
        return pointer_item(self, index);
    }
    if (!TalSlice_Check(key)) {
        TalErr_SetString(TalExc_TypeError, "Pointer indices must be integer");
        return nullptr;
    }
    auto *slice = reinterpret_cast<TalSliceObject *>(key);
    // stop has no default: a pointer has no end to fall back on, so the slice must name one.
    Tal_ssize_t start = 0, stop, step = 1;
    if (slice->step != Tal_None) {
        if (!slice_part(slice->step, &step)) return nullptr;
        if (step == 0) {
            TalErr_SetString(TalExc_ValueError, "slice step cannot be zero");
            return nullptr;
        }
    }
    if (slice->start == Tal_None) {
        // Going upwards an omitted start means item 0. Going downwards it would mean the last
        // item, which a pointer does not have.
        if (step < 0) {
            TalErr_SetString(TalExc_ValueError, "slice start is required for step < 0");
            return nullptr;
        }
    } else if (!slice_part(slice->start, &start)) {
        return nullptr;
    }
    if (slice->stop == Tal_None) {
        TalErr_SetString(TalExc_ValueError, "slice stop is required");
        return nullptr;
    }
    if (!slice_part(slice->stop, &stop)) return nullptr;
    Tal_ssize_t count;
    // A range that runs against its step is empty. Otherwise bounds 2 and 9 with step 3 give (9 -
    // 2 - 1) / 3 + 1 = 3 items, at 2, 5 and 8, and bounds 5 and 0 with step -2 give (0 - 5 + 1) /
    // -2 + 1 = 3 items, at 5, 3 and 1.
    if ((step > 0 && start > stop) || (step < 0 && start < stop)) {
        count = 0;
    } else if (step > 0) {
        count = (stop - start - 1) / step + 1;
    } else {
        count = (stop - start + 1) / step + 1;
    }
    char *address = static_cast<char *>(pointer_value(self));
    // An empty slice reads nothing, so it is allowed on a null pointer.
    if (count > 0 && address == nullptr) return null_pointer_access();
    ModuleState *state = instance_state(self);
    if (state == nullptr) return nullptr;
    StgInfo *info = find_stginfo_of(state, self);
    StgInfo *item = find_stginfo(state, info->type_attr);
    // Character targets are recognized by comparing getters with the field table. The c getter
    // yields one bytes object and the u getter one string; other targets give a list with one
    // object per item.
    if (item != nullptr && item->getfunc == find_field_desc("c")->getfunc) {
        return gather_chars(address, start, step, count, false);
    }
    if (item != nullptr && item->getfunc == find_field_desc("u")->getfunc) {
        return gather_chars(address, start, step, count, true);
    }
    TalObject *list = TalList_New(count > 0 ? count : 0);
    if (list == nullptr) return nullptr;
    for (Tal_ssize_t i = 0; i < count; ++i) {
        TalObject *value = pointer_item(self, start + i * step);
        if (value == nullptr) {
            Tal_DECREF(list);
            return nullptr;
        }
        // The list takes over the reference to value, so on a later failure releasing the list is
        // enough. Slots not filled yet are null, which list destruction accepts.
        TalList_SET_ITEM(list, i, value);
    }
    return list;
}

TalGetSetDef pointer_getsets[] = {
    {"contents", pointer_get_contents, pointer_set_contents, "the object this pointer points to (read-write)",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalType_Slot pointer_slots[] = {
    {Tal_tp_doc, const_cast<char *>("XXX to be provided")},
    {Tal_tp_new, reinterpret_cast<void *>(pointer_new)},
    {Tal_tp_init, reinterpret_cast<void *>(pointer_init)},
    {Tal_tp_getset, pointer_getsets},
    {Tal_nb_bool, reinterpret_cast<void *>(pointer_bool)},
    {Tal_sq_item, reinterpret_cast<void *>(pointer_item)},
    {Tal_sq_ass_item, reinterpret_cast<void *>(pointer_ass_item)},
    {Tal_mp_subscript, reinterpret_cast<void *>(pointer_subscript)},
    {Tal_bf_getbuffer, reinterpret_cast<void *>(cdata_getbuffer)},
    {0, nullptr},
};

// Concrete pointer and array classes are subclasses of the two types built with these flags, so
// BASETYPE is required. The base types themselves cannot be modified.
constexpr unsigned kInstanceFlags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE;
TalType_Spec pointer_spec = {"_nativecall._Pointer", 0, 0, kInstanceFlags, pointer_slots};

/* ---- Array ------------------------------------------------------------------------ */

int array_init(TalObject *self, TalObject *args, TalObject *) {
    if (!TalTuple_Check(args)) {
        TalErr_SetString(TalExc_TypeError, "args not a tuple?");
        return -1;
    }
    // Arguments fill the elements from index 0 on, and elements without an argument keep what
    // generic_new left there. A surplus argument fails with IndexError in array_ass_item, after
    // the earlier ones have already been stored.
    for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(args); ++i) {
        if (TalSequence_SetItem(self, i, TalTuple_GET_ITEM(args, i)) < 0) return -1;
    }
    return 0;
}

Tal_ssize_t array_length(TalObject *self) { return as_cdata(self)->b_length; }

// A negative index is refused here, because array_subscript has already added the length by then.
// For three elements, a[-1] arrives as 2 and is read, while a[-4] arrives as -1 and fails.
TalObject *array_item(TalObject *self, Tal_ssize_t index) {
    CDataObject *obj = as_cdata(self);
    if (index < 0 || index >= obj->b_length) {
        TalErr_SetString(TalExc_IndexError, "invalid index");
        return nullptr;
    }
    ModuleState *state = instance_state(self);
    if (state == nullptr) return nullptr;
    StgInfo *info = find_stginfo_of(state, self);
    Tal_ssize_t size = info->size / info->length;
    return cdata_get(state, info->type_attr, info->getfunc, self, index, size, obj->b_ptr + index * size);
}

// Every element store of this type ends here: the sequence slot, the constructor and both forms of
// subscript assignment. The bounds test is therefore the one place that keeps writes inside the
// inline storage.
int array_ass_item(TalObject *self, Tal_ssize_t index, TalObject *value) {
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "Array does not support item deletion");
        return -1;
    }
    ModuleState *state = instance_state(self);
    if (state == nullptr) return -1;
    StgInfo *info = find_stginfo_of(state, self);
    if (index < 0 || index >= info->length) {
        TalErr_SetString(TalExc_IndexError, "invalid index");
        return -1;
    }
    // The element size is not stored but derived: 12 bytes over 3 elements give 4. The division
    // cannot be by zero, since the test above rejects every index when the length is 0.
    Tal_ssize_t size = info->size / info->length;
    return cdata_set(state, self, info->type_attr, info->setfunc, value, index, size,
                     as_cdata(self)->b_ptr + index * size);
}

TalObject *array_subscript(TalObject *self, TalObject *key) {
    CDataObject *obj = as_cdata(self);
    if (TalIndex_Check(key)) {
        Tal_ssize_t index = TalNumber_AsSsize_t(key, TalExc_IndexError);
        if (index == -1 && TalErr_Occurred()) return nullptr;
        if (index < 0) index += obj->b_length;
        return array_item(self, index);
    }
    if (!TalSlice_Check(key)) {
        TalErr_SetString(TalExc_TypeError, "indices must be integers");
        return nullptr;
    }
    Tal_ssize_t start, stop, step;
    if (TalSlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
    // Clips the bounds to the array and returns the element count, so the indexes computed below
    // stay in range. For 5 elements, a[1:100:2] becomes start 1, stop 5 and count 2, which reads
    // elements 1 and 3.
    Tal_ssize_t count = TalSlice_AdjustIndices(obj->b_length, &start, &stop, step);
    ModuleState *state = instance_state(self);
    if (state == nullptr) return nullptr;
    StgInfo *info = find_stginfo_of(state, self);
    StgInfo *item = find_stginfo(state, info->type_attr);
    // The result type follows the element getter as for pointers: bytes, string or list. A
    // character slice is a copy, so changing the array afterwards does not alter it.
    if (item != nullptr && item->getfunc == find_field_desc("c")->getfunc) {
        return gather_chars(obj->b_ptr, start, step, count, false);
    }
    if (item != nullptr && item->getfunc == find_field_desc("u")->getfunc) {
        return gather_chars(obj->b_ptr, start, step, count, true);
    }
    TalObject *list = TalList_New(count > 0 ? count : 0);
    if (list == nullptr) return nullptr;
    for (Tal_ssize_t i = 0; i < count; ++i) {
        TalObject *value = array_item(self, start + i * step);
        if (value == nullptr) {
            Tal_DECREF(list);
            return nullptr;
        }
        TalList_SET_ITEM(list, i, value);
    }
    return list;
}

// Handles both a[i] = x and slice assignment. A negative integer index is shifted by the length
// once; if it is still negative, array_ass_item refuses it.
int array_ass_subscript(TalObject *self, TalObject *key, TalObject *value) {
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "Array does not support item deletion");
        return -1;
    }
    CDataObject *obj = as_cdata(self);
    if (TalIndex_Check(key)) {
        Tal_ssize_t index = TalNumber_AsSsize_t(key, TalExc_IndexError);
        if (index == -1 && TalErr_Occurred()) return -1;
        if (index < 0) index += obj->b_length;
        return array_ass_item(self, index, value);
    }
    if (!TalSlice_Check(key)) {
        TalErr_SetString(TalExc_TypeError, "indices must be integer");
        return -1;
    }
    Tal_ssize_t start, stop, step;
    if (TalSlice_Unpack(key, &start, &stop, &step) < 0) return -1;
    Tal_ssize_t count = TalSlice_AdjustIndices(obj->b_length, &start, &stop, step);
    Tal_ssize_t given = TalSequence_Length(value);
    if (given < 0) return -1;
    // The elements lie inline and cannot be moved or resized, so unlike for a list the lengths
    // have to match. The test comes before the first write.
    if (given != count) {
        TalErr_SetString(TalExc_ValueError, "Can only assign sequence of same size");
        return -1;
    }
    // Elements are converted and stored one at a time. If one cannot be fetched or converted, the
    // ones before it stay written.
    for (Tal_ssize_t i = 0; i < count; ++i) {
        TalObject *item = TalSequence_GetItem(value, i);
        if (item == nullptr) return -1;
        int rc = array_ass_item(self, start + i * step, item);
        Tal_DECREF(item);
        if (rc < 0) return -1;
    }
    return 0;
}

// Makes Array[...] usable as a generic alias in annotations. It creates no concrete array class;
// multiplying an item type does that.
TalObject *array_class_getitem(TalObject *cls, TalObject *arg) { return Tal_GenericAlias(cls, arg); }

TalMethodDef array_methods[] = {
    {"__class_getitem__", array_class_getitem, METH_O | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

TalType_Slot array_slots[] = {
    {Tal_tp_doc,
     const_cast<char *>(
         "Abstract base class for arrays.\n\nThe recommended way to create concrete array types is by "
         "multiplying any\nnativecall data type with a non-negative integer. Alternatively, you can "
         "subclass\nthis type and define _length_ and _type_ class variables. Array elements can\nbe "
         "read and written using standard subscript and slice accesses for slice\nreads, the resulting "
         "object is not itself an Array.")},
    {Tal_tp_new, reinterpret_cast<void *>(generic_new)},
    {Tal_tp_init, reinterpret_cast<void *>(array_init)},
    {Tal_tp_methods, array_methods},
    {Tal_sq_length, reinterpret_cast<void *>(array_length)},
    {Tal_sq_item, reinterpret_cast<void *>(array_item)},
    {Tal_sq_ass_item, reinterpret_cast<void *>(array_ass_item)},
    {Tal_mp_length, reinterpret_cast<void *>(array_length)},
    {Tal_mp_subscript, reinterpret_cast<void *>(array_subscript)},
    {Tal_mp_ass_subscript, reinterpret_cast<void *>(array_ass_subscript)},
    {Tal_bf_getbuffer, reinterpret_cast<void *>(cdata_getbuffer)},
    {0, nullptr},
};
// The sequence flag lets pattern matching treat arrays as sequences.
TalType_Spec array_spec = {"_nativecall.Array", 0, 0, kInstanceFlags | Tal_TPFLAGS_SEQUENCE, array_slots};

}  // namespace

/* ---- the array type cache ------------------------------------------------------------ */

TalObject *array_type_for(ModuleState *state, TalObject *itemtype, Tal_ssize_t length) {
    // Two requests with the same item type and length must yield the same live class, so the pair
    // is the cache key. The caller receives a new reference, and the key is released on each way
    // out.
    TalObject *key = Tal_BuildValue("(On)", itemtype, length);
    if (key == nullptr) return nullptr;
    TalObject *cached;
    if (TalDict_GetItemRef(state->array_cache, key, &cached) < 0) {
        Tal_DECREF(key);
        return nullptr;
    }
    if (cached != nullptr) {
        TalObject *referent = cached;
        // A proxy yields a strong reference while the class lives, and null once it is dead. Null
        // falls through to building a new class, whose entry then replaces the stale one. An entry
        // that is not a proxy is the result itself.
        if (TalWeakref_CheckProxy(cached)) {
            int alive = TalWeakref_GetRef(cached, &referent);
            Tal_DECREF(cached);
            if (alive < 0) {
                Tal_DECREF(key);
                return nullptr;
            }
        }
        if (referent != nullptr) {
            Tal_DECREF(key);
            return referent;
        }
    }
    if (!TalType_Check(itemtype)) {
        Tal_DECREF(key);
        TalErr_SetString(TalExc_TypeError, "Expected a type object");
        return nullptr;
    }
    // At most 200 characters of the type name, 7 for _Array_, 20 for the number and the terminator
    // make 228, which fits.
    char name[256];
    snprintf(name, sizeof name, "%.200s_Array_%ld", reinterpret_cast<TalTypeObject *>(itemtype)->tp_name,
             static_cast<long>(length));
    // Calling the metaclass runs array_meta_init, which reads _length_ and _type_ back from this
    // namespace and rejects an item type without storage info or a total size that overflows.
    TalObject *result = TalObject_CallFunction(reinterpret_cast<TalObject *>(state->array_meta), "s(O){s:n,s:O}",
                                               name, state->array_type, "_length_", length, "_type_", itemtype);
    if (result == nullptr) {
        Tal_DECREF(key);
        return nullptr;
    }
    TalObject *remover = TalObject_CallNoArgs(reinterpret_cast<TalObject *>(state->dict_remover_type));
    if (remover == nullptr) {
        Tal_DECREF(key);
        Tal_DECREF(result);
        return nullptr;
    }
    auto *r = reinterpret_cast<DictRemoverObject *>(remover);
    // The remover needs references of its own, because it runs long after this function has
    // released its key.
    r->key = Tal_NewRef(key);
    r->dict = Tal_NewRef(state->array_cache);
    // The proxy keeps the remover alive and calls it when the class dies. The cache stores the
    // proxy and not the class, so caching does not prolong the life of the class.
    TalObject *proxy = TalWeakref_NewProxy(result, remover);
    Tal_DECREF(remover);
    int rc = proxy != nullptr ? TalDict_SetItem(state->array_cache, key, proxy) : -1;
    Tal_XDECREF(proxy);
    Tal_DECREF(key);
    if (rc < 0) {
        Tal_DECREF(result);
        return nullptr;
    }
    return result;
}

// Length 0 is valid and gives an empty array class. A negative length is refused here, before the
// cache is searched.
TalObject *ctype_repeat(TalObject *type, Tal_ssize_t length) {
    if (length < 0) {
        return TalErr_Format(TalExc_ValueError, "Array length must be >= 0, not %zd", length);
    }
    ModuleState *state = state_from_type(Tal_TYPE(type));
    if (state == nullptr) return nullptr;
    return array_type_for(state, type, length);
}

// Gives a pointer class its target after creation, for instance one that was made without _type_.
// The record is validated and updated first, so a refused target leaves the _type_ attribute as it
// was.
TalObject *pointer_set_type(TalObject *self, TalTypeObject *cls, TalObject *const *args, Tal_ssize_t nargs,
                            TalObject *kwnames) {
    if (!_TalArg_NoKwnames("set_type", kwnames) || !_TalArg_CheckPositional("set_type", nargs, 1, 1))
        return nullptr;
    ModuleState *state = state_from_defining(cls);
    StgInfo *info = find_stginfo(state, self);
    if (info == nullptr) {
        TalErr_SetString(TalExc_TypeError, "abstract class");
        return nullptr;
    }
    if (set_pointer_target(state, self, info, args[0]) < 0) return nullptr;
    if (TalObject_SetAttrString(self, "_type_", args[0]) < 0) return nullptr;
    Tal_RETURN_NONE;
}

/* ---- cast ------------------------------------------------------------------------------ */

namespace {

// Pointer and function pointer classes are recognized by their metaclass, simple classes by their
// code letter. type_attr holds a string for simple classes but a class for arrays and pointers,
// hence the string test.
bool is_pointer_like(ModuleState *state, TalObject *ctype) {
    if (TalType_Check(ctype) &&
        (TalObject_TypeCheck(ctype, state->pointer_meta) || TalObject_TypeCheck(ctype, state->funcptr_meta))) {
        return true;
    }
    StgInfo *info = find_stginfo(state, ctype);
    if (info != nullptr && info->type_attr != nullptr && TalUnicode_Check(info->type_attr)) {
        const char *code = TalUnicode_AsUTF8(info->type_attr);
        // strchr also finds the terminating null of the list, so an empty code would count as a
        // match without the test for 0.
        return code != nullptr && code[0] != 0 && strchr("sPzUZXO", code[0]) != nullptr;
    }
    return false;
}

}  // namespace

/* Called through a foreign function object with the runtime lock held. */
TalObject *cast_routine(void *ptr, TalObject *src, TalObject *ctype) {
    // No defining class is passed in a call through a foreign function, so the module is looked up
    // from the metaclass of ctype. The lookup error for an unrelated object is replaced by the
    // TypeError that cast() users expect.
    TalObject *module = TalType_GetModuleByDef(Tal_TYPE(ctype), &nativecall_module);
    if (module == nullptr) {
        TalErr_Clear();
        TalErr_SetString(TalExc_TypeError, "cast() argument 2 must be a pointer type");
        return nullptr;
    }
    ModuleState *state = state_from_module(module);
    if (!is_pointer_like(state, ctype)) {
        const char *name =
            TalType_Check(ctype) ? reinterpret_cast<TalTypeObject *>(ctype)->tp_name : Tal_TYPE(ctype)->tp_name;
        return TalErr_Format(TalExc_TypeError, "cast() argument 2 must be a pointer type, not %s", name);
    }
    TalObject *result = TalObject_CallNoArgs(ctype);
    if (result == nullptr) return nullptr;
    if (is_cdata(state, src)) {
        CDataObject *source = as_cdata(src);
        if (kept_objects(source) == nullptr) {
            Tal_DECREF(result);
            return nullptr;
        }
        // None cannot record anything, so it is replaced by a dictionary that src can be entered
        // into below.
        if (source->b_objects == Tal_None) {
            TalObject *dict = TalDict_New();
            if (dict == nullptr) {
                Tal_DECREF(result);
                return nullptr;
            }
            Tal_SETREF(source->b_objects, dict);
        }
        // Source and result share one dictionary rather than copies, so an object added to it
        // later is kept alive by both.
        Tal_XSETREF(as_cdata(result)->b_objects, Tal_XNewRef(source->b_objects));
        if (source->b_objects != nullptr && TalDict_CheckExact(source->b_objects)) {
            // src is entered under its own address, which keeps it alive as long as the result
            // exists. As src owns the same dictionary, this forms a reference cycle that is left
            // to the collector.
            TalObject *index = TalLong_FromVoidPtr(src);
            int rc = index != nullptr ? TalDict_SetItem(source->b_objects, index, src) : -1;
            Tal_XDECREF(index);
            if (rc < 0) {
                Tal_DECREF(result);
                return nullptr;
            }
        }
    }
    // The address is stored unchanged, and the memory behind it is neither read nor converted.
    memcpy(as_cdata(result)->b_ptr, &ptr, sizeof ptr);
    return result;
}

// The pointer and array metaclasses and cdata_type must already be in the state, as both types are
// built from them.
int create_sequence_types(TalObject *module, ModuleState *state) {
    state->pointer_type = make_cdata_subtype(module, state->pointer_meta, &pointer_spec, state->cdata_type);
    if (state->pointer_type == nullptr) return -1;
    state->array_type = make_cdata_subtype(module, state->array_meta, &array_spec, state->cdata_type);
    return state->array_type != nullptr ? 0 : -1;
}

// array_type_for instantiates this type for every class it builds, so it must exist before the
// first array class is made through the cache.
int create_dict_remover_type(TalObject *module, ModuleState *state) {
    state->dict_remover_type =
        reinterpret_cast<TalTypeObject *>(TalType_FromModuleAndSpec(module, &remover_spec, nullptr));
    return state->dict_remover_type != nullptr ? 0 : -1;
}

}  // namespace nativecall
