/* _nativecall: C data instances and the simple types.

   A _CData instance owns or borrows a block of C memory laid out as its
   class's StgInfo says. Small values live in the 16-byte in-object buffer.
   An instance inside another one (a field, an element, a pointer's
   target) borrows the memory and keeps its base alive; the root of a base
   chain keeps the Talvo objects that the memory points into, in a dict
   keyed by the position path ("index:index:..."). Also here: the class
   methods from_address, from_buffer, from_buffer_copy and in_dll,
   pickling, the buffer export, _SimpleCData and the value and raw
   attributes of character arrays. */
#include "nativecall.h"

#include <dlfcn.h>

#include <cstring>
#include <cwchar>

namespace nativecall {

namespace {

CDataObject *as_cdata(TalObject *obj) { return reinterpret_cast<CDataObject *>(obj); }

/* Gives an instance its own zeroed memory of `size` bytes. */
int own_memory(CDataObject *obj, Tal_ssize_t size) {
    // The limit is inclusive: a 16-byte record stays in the object and a 17-byte one goes to the
    // heap. Nothing here clears b_value, so the zeroed state of small values rests on the instance
    // being freshly allocated.
    if (size <= static_cast<Tal_ssize_t>(sizeof obj->b_value)) {
        obj->b_ptr = obj->b_value;
    } else {
        obj->b_ptr = static_cast<char *>(TalMem_Calloc(1, static_cast<size_t>(size)));
        if (obj->b_ptr == nullptr) {
            TalErr_NoMemory();
            return -1;
        }
    }
    // The flag means that the instance owns its memory, not that the memory is on the heap. It is
    // also set for the in-object buffer, which is why cdata_clear compares b_ptr with b_value
    // before it frees anything.
    obj->b_needsfree = 1;
    obj->b_size = size;
    return 0;
}

// Gives callers one null check: a type without a StgInfo has no size or layout to build an
// instance from, and is reported as a TypeError.
StgInfo *record_or_abstract(ModuleState *state, TalObject *type) {
    StgInfo *info = find_stginfo(state, type);
    if (info == nullptr) TalErr_SetString(TalExc_TypeError, "abstract class");
    return info;
}

// Leaves b_ptr, b_size and b_needsfree to the caller, which must either call own_memory or point
// the instance at borrowed memory. The reference fields are set to null here so that the instance
// can be released if a later step fails.
CDataObject *alloc_instance(TalObject *type, StgInfo *info) {
    auto *tp = reinterpret_cast<TalTypeObject *>(type);
    auto *obj = as_cdata(tp->tp_alloc(tp, 0));
    if (obj == nullptr) return nullptr;
    obj->b_index = 0;
    obj->b_base = nullptr;
    obj->b_objects = nullptr;
    obj->b_length = info->length;
    return obj;
}

}  // namespace

// Finds the module state by way of a type, for slots and getters that aren't handed their defining
// class. It can return null, and callers check for that before going on.
ModuleState *state_from_type(TalTypeObject *type) {
    TalObject *module = TalType_GetModuleByDef(type, &nativecall_module);
    return module != nullptr ? state_from_module(module) : nullptr;
}

// The shorter route for METH_METHOD functions, which receive the class that defines them and can
// read the module state straight from it.
ModuleState *state_from_defining(TalTypeObject *cls) {
    return static_cast<ModuleState *>(TalType_GetModuleState(cls));
}

// The state is looked up through the metaclass, Tal_TYPE(type), and not through the class being
// instantiated. Constructor arguments are ignored here; the init slots deal with them.
// from_buffer_copy also calls this directly, with null arguments, to get zeroed memory without
// running an init.
TalObject *generic_new(TalTypeObject *type, TalObject *, TalObject *) {
    ModuleState *state = state_from_type(Tal_TYPE(type));
    if (state == nullptr) return nullptr;
    StgInfo *info = record_or_abstract(state, reinterpret_cast<TalObject *>(type));
    if (info == nullptr) return nullptr;
    // Each function that creates an instance sets this flag before allocating, because info->size
    // is about to be copied into the instance and its memory sized to match. Any new way of
    // creating instances has to do the same.
    info->fields_final = 1;
    CDataObject *obj = alloc_instance(reinterpret_cast<TalObject *>(type), info);
    if (obj == nullptr) return nullptr;
    if (own_memory(obj, info->size) < 0) {
        Tal_DECREF(obj);
        return nullptr;
    }
    return reinterpret_cast<TalObject *>(obj);
}

// Works in two modes. With a base, the new instance is a window onto `address`, which must lie in
// memory that the base keeps valid. Without one, info->size bytes are copied from `address` into
// memory of its own, so the source may go away afterwards.
TalObject *cdata_from_base(ModuleState *state, TalObject *type, TalObject *base, Tal_ssize_t index,
                           char *address) {
    StgInfo *info = record_or_abstract(state, type);
    if (info == nullptr) return nullptr;
    info->fields_final = 1;
    CDataObject *obj = alloc_instance(type, info);
    if (obj == nullptr) return nullptr;
    if (base != nullptr) {
        obj->b_ptr = address;
        obj->b_size = info->size;
        obj->b_needsfree = 0;
        // The strong reference keeps the owner of the memory alive as long as this window exists.
        // It also forms the chain that container_of climbs.
        obj->b_base = as_cdata(Tal_NewRef(base));
    } else {
        if (own_memory(obj, info->size) < 0) {
            Tal_DECREF(obj);
            return nullptr;
        }
        memcpy(obj->b_ptr, address, static_cast<size_t>(info->size));
    }
    // The position inside the base is remembered because keep_ref builds its dictionary key from
    // the b_index of each level.
    obj->b_index = index;
    return reinterpret_cast<TalObject *>(obj);
}

// The result neither owns the memory nor has a base, so nothing here keeps `address` valid.
// from_buffer adds that protection itself by keeping a memoryview; for from_address and in_dll the
// memory's lifetime is up to the caller.
TalObject *cdata_at_address(ModuleState *state, TalObject *type, void *address) {
    // The audit event comes before any other work, so a hook that raises stops the call before an
    // instance exists.
    if (TalSys_Audit("nativecall.cdata", "n", reinterpret_cast<Tal_ssize_t>(address)) < 0) return nullptr;
    StgInfo *info = record_or_abstract(state, type);
    if (info == nullptr) return nullptr;
    info->fields_final = 1;
    CDataObject *obj = alloc_instance(type, info);
    if (obj == nullptr) return nullptr;
    obj->b_ptr = static_cast<char *>(address);
    obj->b_size = info->size;
    obj->b_needsfree = 0;
    return reinterpret_cast<TalObject *>(obj);
}

// Separates direct children of the simple base from classes derived further down. With A derived
// from state->simple_type and B derived from A, the answer is false for A and true for B. Callers
// use this to turn A into a plain Talvo value but keep B as an instance.
bool is_simple_subclass(ModuleState *state, TalObject *type) {
    if (!TalObject_TypeCheck(type, state->simple_meta)) return false;
    return reinterpret_cast<TalTypeObject *>(type)->tp_base != state->simple_type;
}

// Tries three sources in order: the getter passed in, then the type's own getfunc, then a new
// instance that borrows from `source`. Deeper simple subclasses skip the second step, so reading
// such a field yields an instance of the subclass and not a bare value.
TalObject *cdata_get(ModuleState *state, TalObject *type, GetFunc getter, TalObject *source, Tal_ssize_t index,
                     Tal_ssize_t size, char *address) {
    if (getter != nullptr) return getter(address, size);
    StgInfo *info = find_stginfo(state, type);
    if (info != nullptr && info->getfunc != nullptr && !is_simple_subclass(state, type)) {
        return info->getfunc(address, size);
    }
    return cdata_from_base(state, type, source, index, address);
}

/* ---- kept objects ------------------------------------------------------------------ */

namespace {

// Climbs to the root, since kept objects are stored there and not on the inner instances. Storage
// is created on first use; null means that creating the dictionary failed.
CDataObject *container_of(CDataObject *obj) {
    while (obj->b_base != nullptr) obj = obj->b_base;
    if (obj->b_objects == nullptr) {
        if (obj->b_length != 0) {
            obj->b_objects = TalDict_New();
            if (obj->b_objects == nullptr) return nullptr;
        } else {
            // A root with b_length 0 gets None instead of a dictionary. keep_ref takes that as a
            // single slot and replaces its content, without building a key.
            obj->b_objects = Tal_NewRef(Tal_None);
        }
    }
    return obj;
}

}  // namespace

// Returns a borrowed reference owned by the root container, so a caller that hands it on must take
// a new one, as cdata_set_value does. Null means an error.
TalObject *kept_objects(CDataObject *target) {
    CDataObject *container = container_of(target);
    return container != nullptr ? container->b_objects : nullptr;
}

// Takes over the caller's reference to `keep` on every path, failures included, so callers must
// not release it after the call.
int keep_ref(CDataObject *target, Tal_ssize_t index, TalObject *keep) {
    // None is how a setter says that the stored value needs nothing kept alive. Returning early
    // leaves whatever was recorded before unchanged.
    if (keep == Tal_None) {
        Tal_DECREF(keep);
        return 0;
    }
    CDataObject *container = container_of(target);
    if (container == nullptr) {
        Tal_DECREF(keep);
        return -1;
    }
    if (!TalDict_CheckExact(container->b_objects)) {
        Tal_XSETREF(container->b_objects, keep);
        return 0;
    }
    // The key starts with the index and then adds the b_index of each level up to the root, in
    // hex. Storing at index 2 of an instance that sits at position 31 of the root gives "2:1f".
    // The cast to 32 bits limits each part to eight digits, so index -1 becomes "ffffffff".
    char key[256];
    int written = snprintf(key, sizeof key, "%x", static_cast<unsigned>(static_cast<int32_t>(index)));
    for (CDataObject *at = target; at != container; at = at->b_base) {
        // One more level needs at most nine characters, a colon and eight digits, so refusing at
        // 15 or fewer left means that snprintf can't truncate the key. With 239 characters
        // written, 16 remain and the loop goes on; with 240 it stops with an error.
        if (255 - written <= 15) {
            Tal_DECREF(keep);
            TalErr_SetString(TalExc_ValueError, "nativecall object structure too deep");
            return -1;
        }
        written += snprintf(key + written, sizeof key - static_cast<size_t>(written), ":%x",
                            static_cast<unsigned>(static_cast<int32_t>(at->b_index)));
    }
    TalObject *key_obj = TalUnicode_FromStringAndSize(key, written);
    if (key_obj == nullptr) {
        Tal_DECREF(keep);
        return -1;
    }
    int rc = TalDict_SetItem(container->b_objects, key_obj, keep);
    Tal_DECREF(key_obj);
    Tal_DECREF(keep);
    return rc;
}

namespace {

// Writes the value to `address` and returns a new reference to whatever must stay alive for the
// written bytes to remain valid. None means that nothing has to be kept, and null means an error.
// An explicit setter takes over completely; without one, the choice depends on the value.
TalObject *cdata_set_value(ModuleState *state, TalObject *type, SetFunc setter, TalObject *value, Tal_ssize_t size,
                           char *address) {
    if (setter != nullptr) return setter(address, value, size);
    if (!is_cdata(state, value)) {
        StgInfo *info = find_stginfo(state, type);
        if (info != nullptr && info->setfunc != nullptr) return info->setfunc(address, value, size);
        // A tuple stands for constructor arguments: (3, 4) assigned to a structure field acts like
        // type(3, 4). The recursive call then copies the temporary's bytes and returns its kept
        // objects with a reference of their own, so the temporary can be released right after.
        if (TalTuple_Check(value)) {
            TalObject *made = TalObject_CallObject(type, value);
            if (made == nullptr) {
                extend_error(TalExc_RuntimeError, "(%s) ", reinterpret_cast<TalTypeObject *>(type)->tp_name);
                return nullptr;
            }
            TalObject *keep = cdata_set_value(state, type, nullptr, made, size, address);
            Tal_DECREF(made);
            return keep;
        }
        // None assigned to a pointer type stores a null pointer. The None returned here also tells
        // keep_ref that there is nothing to hold.
        if (value == Tal_None && TalObject_TypeCheck(type, state->pointer_meta)) {
            void *null = nullptr;
            memcpy(address, &null, sizeof null);
            Tal_RETURN_NONE;
        }
        return TalErr_Format(TalExc_TypeError, "expected %s instance, got %s",
                             reinterpret_cast<TalTypeObject *>(type)->tp_name, Tal_TYPE(value)->tp_name);
    }
    CDataObject *src = as_cdata(value);
    // The instance check can itself fail, so a negative result is treated as an error and not as a
    // mismatch.
    int match = TalObject_IsInstance(value, type);
    if (match < 0) return nullptr;
    if (match) {
        // memmove allows the source and the destination to overlap, as when an element is assigned
        // to itself. The copied bytes may contain pointers, so the source's kept objects are
        // returned for the destination to hold as well.
        memmove(address, src->b_ptr, static_cast<size_t>(size));
        TalObject *keep = kept_objects(src);
        return keep != nullptr ? Tal_NewRef(keep) : nullptr;
    }
    // An array may be assigned to a pointer if both have the very same element type; the
    // comparison is by identity, so a subclass of the element type doesn't match. What gets stored
    // is the array's address, not its contents.
    if (TalObject_TypeCheck(type, state->pointer_meta) && TalObject_TypeCheck(value, state->array_type)) {
        StgInfo *target = find_stginfo(state, type);
        StgInfo *array = find_stginfo_of(state, value);
        if (target != nullptr && array != nullptr && target->type_attr == array->type_attr) {
            TalObject *keep = kept_objects(src);
            if (keep == nullptr) return nullptr;
            memcpy(address, &src->b_ptr, sizeof src->b_ptr);
            // The pointer now refers to the array's own memory, so the array itself must stay
            // alive, in addition to the objects its elements point into.
            return TalTuple_Pack(2, keep, value);
        }
    }
    return TalErr_Format(TalExc_TypeError, "incompatible types, %s instance instead of %s instance",
                         Tal_TYPE(value)->tp_name, reinterpret_cast<TalTypeObject *>(type)->tp_name);
}

}  // namespace

// Joins the two halves of an assignment: cdata_set_value writes the bytes, then keep_ref records
// the returned object at the root of dst. `address` is expected to lie inside the memory of dst,
// at the position that `index` names.
int cdata_set(ModuleState *state, TalObject *dst, TalObject *type, SetFunc setter, TalObject *value,
              Tal_ssize_t index, Tal_ssize_t size, char *address) {
    if (!is_cdata(state, dst)) {
        TalErr_SetString(TalExc_TypeError, "not a ctype instance");
        return -1;
    }
    TalObject *keep = cdata_set_value(state, type, setter, value, size, address);
    if (keep == nullptr) return -1;
    return keep_ref(as_cdata(dst), index, keep);
}

/* ---- _CData ---------------------------------------------------------------------- */

int cdata_clear(TalObject *self) {
    // Runs both for the collector and from cdata_dealloc, so it has to withstand a second call.
    // Resetting b_ptr and b_needsfree prevents a double free. Only an owned block outside the
    // in-object buffer goes to TalMem_Free; borrowed memory is left to its owner.
    CDataObject *obj = as_cdata(self);
    Tal_CLEAR(obj->b_objects);
    if (obj->b_needsfree && obj->b_ptr != obj->b_value) TalMem_Free(obj->b_ptr);
    obj->b_ptr = nullptr;
    obj->b_needsfree = 0;
    Tal_CLEAR(obj->b_base);
    return 0;
}

// Clearing needs the object untracked but still intact, so it falls between the two. The type is
// saved up front because its reference is released only after the memory of the instance is gone.
void cdata_dealloc(TalObject *self) {
    TalTypeObject *tp = Tal_TYPE(self);
    TalObject_GC_UnTrack(self);
    cdata_clear(self);
    tp->tp_free(self);
    Tal_DECREF(tp);
}

// Reports each reference the instance holds: the kept objects, the base and its type. A new
// reference field must be added both here and in cdata_clear, or cycles through it can't be
// collected.
int cdata_traverse(TalObject *self, visitproc visit, void *arg) {
    CDataObject *obj = as_cdata(self);
    Tal_VISIT(obj->b_objects);
    Tal_VISIT(obj->b_base);
    Tal_VISIT(Tal_TYPE(self));
    return 0;
}

namespace {

Tal_hash_t cdata_hash(TalObject *) {
    TalErr_SetString(TalExc_TypeError, "unhashable type");
    return -1;
}

TalObject *cdata_from_outparam(TalObject *self, TalObject *) { return Tal_NewRef(self); }

// The pickled form is a call to state->unpickle with the type and a pair of the instance
// dictionary and the raw bytes, which is the pair cdata_setstate parses. Types flagged as pointers
// or as containing them are refused, because an address means nothing in another process.
TalObject *cdata_reduce(TalObject *self, TalTypeObject *cls, TalObject *const *, Tal_ssize_t nargs,
                        TalObject *kwnames) {
    if (nargs != 0 || (kwnames != nullptr && TalTuple_GET_SIZE(kwnames) != 0)) {
        TalErr_SetString(TalExc_TypeError, "__reduce__() takes no arguments");
        return nullptr;
    }
    ModuleState *state = state_from_defining(cls);
    StgInfo *info = find_stginfo_of(state, self);
    if (info != nullptr && (info->flags & (TYPEFLAG_ISPOINTER | TYPEFLAG_HASPOINTER))) {
        TalErr_SetString(TalExc_ValueError, "nativecall objects containing pointers cannot be pickled");
        return nullptr;
    }
    TalObject *dict = TalObject_GetAttrString(self, "__dict__");
    if (dict == nullptr) return nullptr;
    CDataObject *obj = as_cdata(self);
    // The N codes hand the references to dict and to the new bytes object over to the result, so
    // neither is released here.
    return Tal_BuildValue("O(O(NN))", state->unpickle, Tal_TYPE(self), dict,
                          TalBytes_FromStringAndSize(obj->b_ptr, obj->b_size));
}

TalObject *cdata_setstate(TalObject *self, TalObject *args) {
    TalObject *state_dict;
    const char *data;
    Tal_ssize_t len;
    if (!TalArg_ParseTuple(args, "O!s#:__setstate__", &TalDict_Type, &state_dict, &data, &len)) return nullptr;
    CDataObject *obj = as_cdata(self);
    // Copies the shorter of the two lengths: 8 pickled bytes restored into a 4-byte instance write
    // 4, while 4 bytes restored into an 8-byte one leave the last 4 as they were.
    memmove(obj->b_ptr, data, static_cast<size_t>(len < obj->b_size ? len : obj->b_size));
    TalObject *dict = TalObject_GetAttrString(self, "__dict__");
    if (dict == nullptr) return nullptr;
    if (!TalDict_Check(dict)) {
        TalErr_Format(TalExc_TypeError, "%.200s.__dict__ must be a dictionary, not %.200s",
                      Tal_TYPE(self)->tp_name, Tal_TYPE(dict)->tp_name);
        Tal_DECREF(dict);
        return nullptr;
    }
    int rc = TalDict_Update(dict, state_dict);
    Tal_DECREF(dict);
    if (rc < 0) return nullptr;
    Tal_RETURN_NONE;
}

TalMethodDef cdata_methods[] = {
    {"__nativecall_from_outparam__", cdata_from_outparam, METH_NOARGS,
     "__nativecall_from_outparam__($self, /)\n--\n\ndefault __nativecall_from_outparam__ method returns self."},
    {"__reduce__", reinterpret_cast<TalCFunction>(reinterpret_cast<void (*)()>(cdata_reduce)),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__setstate__", cdata_setstate, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

TalMemberDef cdata_members[] = {
    {"_b_base_", _Tal_T_OBJECT, offsetof(CDataObject, b_base), Tal_READONLY, "the base object"},
    {"_b_needsfree_", Tal_T_INT, offsetof(CDataObject, b_needsfree), Tal_READONLY,
     "whether the object owns the memory or not"},
    {"_objects", _Tal_T_OBJECT, offsetof(CDataObject, b_objects), Tal_READONLY,
     "internal objects tree (NEVER CHANGE THIS OBJECT!)"},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

// The request flags are ignored: each view is writable and carries the format and shape. Those two
// pointers, like buf, are lent and not copied, and the reference in view->obj keeps the instance
// alive while the view is in use.
int cdata_getbuffer(TalObject *self, Tal_buffer *view, int) {
    if (view == nullptr) return 0;
    ModuleState *state = state_from_type(Tal_TYPE(self));
    if (state == nullptr) return -1;
    CDataObject *obj = as_cdata(self);
    StgInfo *info = find_stginfo_of(state, self);
    TalObject *item_type = reinterpret_cast<TalObject *>(Tal_TYPE(self));
    // Walks through nested array types to the innermost element, because itemsize must describe a
    // single item. For 3 rows of 4 four-byte integers the walk ends at the integer type, giving
    // itemsize 4, while len stays at 48.
    while (TalObject_TypeCheck(item_type, state->array_meta)) {
        StgInfo *array = find_stginfo(state, item_type);
        if (array == nullptr || array->type_attr == nullptr) break;
        item_type = array->type_attr;
    }
    StgInfo *item = find_stginfo(state, item_type);
    view->buf = obj->b_ptr;
    view->obj = Tal_NewRef(self);
    view->len = obj->b_size;
    view->readonly = 0;
    view->format = const_cast<char *>(info != nullptr && info->format != nullptr ? info->format : "B");
    view->ndim = info != nullptr ? info->ndim : 0;
    view->shape = info != nullptr ? info->shape : nullptr;
    view->itemsize = item != nullptr ? item->size : obj->b_size;
    view->strides = nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

/* ---- class methods of the metaclasses ------------------------------------------------------------- */

namespace {

// A missing argument means offset 0. Since -1 is both a possible value and the error marker, only
// -1 together with a pending exception counts as a failure; a real -1 goes through and is rejected
// by the caller's range check.
bool offset_arg(TalObject *const *args, Tal_ssize_t nargs, Tal_ssize_t at, Tal_ssize_t *offset) {
    *offset = 0;
    if (nargs <= at) return true;
    *offset = TalNumber_AsSsize_t(args[at], nullptr);
    return !(*offset == -1 && TalErr_Occurred());
}

TalObject *from_address(TalObject *type, TalTypeObject *cls, TalObject *const *args, Tal_ssize_t nargs,
                        TalObject *kwnames) {
    if (!_TalArg_NoKwnames("from_address", kwnames) || !_TalArg_CheckPositional("from_address", nargs, 1, 1)) {
        return nullptr;
    }
    if (!TalLong_Check(args[0])) {
        TalErr_SetString(TalExc_TypeError, "integer expected");
        return nullptr;
    }
    void *address = TalLong_AsVoidPtr(args[0]);
    // Address 0 converts to a null pointer without an error, so the pending exception is what
    // tells a failed conversion from a real zero.
    if (address == nullptr && TalErr_Occurred()) return nullptr;
    return cdata_at_address(state_from_defining(cls), type, address);
}

// The instance shares memory with the exporter, so writes on either side show on the other. That
// is why the buffer must be writable and C contiguous. The memoryview made here is held by the
// result to keep the export open.
TalObject *from_buffer(TalObject *type, TalTypeObject *cls, TalObject *const *args, Tal_ssize_t nargs,
                       TalObject *kwnames) {
    if (!_TalArg_NoKwnames("from_buffer", kwnames) || !_TalArg_CheckPositional("from_buffer", nargs, 1, 2)) {
        return nullptr;
    }
    ModuleState *state = state_from_defining(cls);
    StgInfo *info = record_or_abstract(state, type);
    if (info == nullptr) return nullptr;
    Tal_ssize_t offset;
    if (!offset_arg(args, nargs, 1, &offset)) return nullptr;
    TalObject *mv = TalMemoryView_FromObject(args[0]);
    if (mv == nullptr) return nullptr;
    Tal_buffer *view = TalMemoryView_GET_BUFFER(mv);
    const char *problem = nullptr;
    TalObject *exc = TalExc_TypeError;
    if (view->readonly) {
        problem = "underlying buffer is not writable";
    } else if (!TalBuffer_IsContiguous(view, 'C')) {
        problem = "underlying buffer is not C contiguous";
    } else if (offset < 0) {
        problem = "offset cannot be negative";
        exc = TalExc_ValueError;
    }
    if (problem != nullptr) {
        TalErr_SetString(exc, problem);
        Tal_DECREF(mv);
        return nullptr;
    }
    // The offset is known not to be negative by now, so the subtraction can't overflow. With 10
    // bytes, offset 4 and a size of 8, only 6 are left and the message asks for at least 12.
    if (view->len - offset < info->size) {
        TalErr_Format(TalExc_ValueError, "Buffer size too small (%zd instead of at least %zd bytes)", view->len,
                      info->size + offset);
        Tal_DECREF(mv);
        return nullptr;
    }
    if (TalSys_Audit("nativecall.cdata/buffer", "nnn", reinterpret_cast<Tal_ssize_t>(view->buf), view->len,
                     offset) < 0) {
        Tal_DECREF(mv);
        return nullptr;
    }
    TalObject *result = cdata_at_address(state, type, static_cast<char *>(view->buf) + offset);
    if (result == nullptr) {
        Tal_DECREF(mv);
        return nullptr;
    }
    // The index -1 gives the view the key "ffffffff", apart from those of ordinary elements.
    // keep_ref has taken over the reference to mv even if it fails, so the error path releases
    // only the result.
    if (keep_ref(as_cdata(result), -1, mv) < 0) {
        Tal_DECREF(result);
        return nullptr;
    }
    return result;
}

// The bytes are copied into memory that the instance owns, so a read-only source is accepted and
// the buffer need not outlive the call.
TalObject *from_buffer_copy(TalObject *type, TalTypeObject *cls, TalObject *const *args, Tal_ssize_t nargs,
                            TalObject *kwnames) {
    if (!_TalArg_NoKwnames("from_buffer_copy", kwnames) ||
        !_TalArg_CheckPositional("from_buffer_copy", nargs, 1, 2)) {
        return nullptr;
    }
    ModuleState *state = state_from_defining(cls);
    StgInfo *info = record_or_abstract(state, type);
    if (info == nullptr) return nullptr;
    Tal_ssize_t offset;
    if (!offset_arg(args, nargs, 1, &offset)) return nullptr;
    Tal_buffer buffer;
    // Once this succeeds the buffer has to be released, so the checks below form one chain without
    // early returns and each outcome reaches the release at the end.
    if (TalObject_GetBuffer(args[0], &buffer, TalBUF_SIMPLE) < 0) return nullptr;
    TalObject *result = nullptr;
    if (offset < 0) {
        TalErr_SetString(TalExc_ValueError, "offset cannot be negative");
    } else if (buffer.len - offset < info->size) {
        TalErr_Format(TalExc_ValueError, "Buffer size too small (%zd instead of at least %zd bytes)", buffer.len,
                      info->size + offset);
    } else if (TalSys_Audit("nativecall.cdata/buffer", "nnn", reinterpret_cast<Tal_ssize_t>(buffer.buf),
                            buffer.len, offset) >= 0) {
        result = generic_new(reinterpret_cast<TalTypeObject *>(type), nullptr, nullptr);
        if (result != nullptr) {
            memcpy(as_cdata(result)->b_ptr, static_cast<char *>(buffer.buf) + offset,
                   static_cast<size_t>(info->size));
        }
    }
    TalBuffer_Release(&buffer);
    return result;
}

// Looks the symbol up through the integer in the library object's _handle attribute and places an
// instance over its address. No reference to the library object is kept, so the library has to
// stay loaded while the instance is in use.
TalObject *in_dll(TalObject *type, TalTypeObject *cls, TalObject *const *args, Tal_ssize_t nargs,
                  TalObject *kwnames) {
    if (!_TalArg_NoKwnames("in_dll", kwnames) || !_TalArg_CheckPositional("in_dll", nargs, 2, 2)) return nullptr;
    TalObject *dll = args[0];
    if (!TalUnicode_Check(args[1])) {
        _TalArg_BadArgument("in_dll", "argument 2", "str", args[1]);
        return nullptr;
    }
    Tal_ssize_t name_len;
    const char *name = TalUnicode_AsUTF8AndSize(args[1], &name_len);
    if (name == nullptr) return nullptr;
    // dlsym takes a C string and would stop at the first null, so a name such as "ab", a null and
    // "c" would look up "ab". Comparing the two lengths rejects it.
    if (static_cast<size_t>(name_len) != strlen(name)) {
        TalErr_SetString(TalExc_ValueError, "embedded null character");
        return nullptr;
    }
    if (TalSys_Audit("nativecall.dlsym", "Os", dll, name) < 0) return nullptr;
    TalObject *handle_obj = TalObject_GetAttrString(dll, "_handle");
    if (handle_obj == nullptr) return nullptr;
    if (!TalLong_Check(handle_obj)) {
        Tal_DECREF(handle_obj);
        TalErr_SetString(TalExc_TypeError, "the _handle attribute of the second argument must be an integer");
        return nullptr;
    }
    void *handle = TalLong_AsVoidPtr(handle_obj);
    Tal_DECREF(handle_obj);
    // Whatever error the conversion raised is replaced by one that names the attribute.
    if (TalErr_Occurred()) {
        TalErr_SetString(TalExc_ValueError, "could not convert the _handle attribute to a pointer");
        return nullptr;
    }
    // Clears any earlier message, so that text found after the lookup belongs to this dlsym call.
    // A symbol can also resolve to null without an error; that case has no text and is reported as
    // not found.
    dlerror();
    void *address = dlsym(handle, name);
    if (address == nullptr) {
        const char *text = dlerror();
        if (text != nullptr) {
            TalObject *message = TalUnicode_DecodeLocale(text, "surrogateescape");
            if (message != nullptr) {
                TalErr_SetObject(TalExc_ValueError, message);
                Tal_DECREF(message);
            }
        } else {
            TalErr_Format(TalExc_ValueError, "symbol '%s' not found", name);
        }
        return nullptr;
    }
    return cdata_at_address(state_from_defining(cls), type, address);
}

// Builds one entry for a function that receives its defining class and keyword names. The cast
// goes through a function type without parameters because the real signature differs from
// TalCFunction; the flags tell the caller which signature to use.
#define CLASS_METHOD(name, fn, doc) \
    { \
        name, reinterpret_cast<TalCFunction>(reinterpret_cast<void (*)()>(fn)), \
            METH_METHOD | METH_FASTCALL | METH_KEYWORDS, doc \
    }

constexpr const char kFromAddressDoc[] =
    "C.from_address(integer) -> C instance\n--\n\nAccess a C instance at the specified address.";
constexpr const char kFromBufferDoc[] =
    "C.from_buffer(object, offset=0) -> C instance\n--\n\nCreate a C instance from a writeable buffer.";
constexpr const char kFromBufferCopyDoc[] =
    "C.from_buffer_copy(object, offset=0) -> C instance\n--\n\nCreate a C instance from a readable buffer.";
constexpr const char kFromParamDoc[] = "Convert a Talvo object into a function call parameter.";
constexpr const char kInDllDoc[] = "C.in_dll(dll, name) -> C instance\n--\n\nAccess a C instance in a dll.";

}  // namespace

// The three tables here share the memory-based constructors and differ in from_param; the pointer
// table also has set_type. A constructor meant for all kinds of types has to be added to each
// table.
TalMethodDef shared_class_methods[] = {
    {"from_param", reinterpret_cast<TalCFunction>(generic_from_param), METH_O, kFromParamDoc},
    CLASS_METHOD("from_address", from_address, kFromAddressDoc),
    CLASS_METHOD("from_buffer", from_buffer, kFromBufferDoc),
    CLASS_METHOD("from_buffer_copy", from_buffer_copy, kFromBufferCopyDoc),
    CLASS_METHOD("in_dll", in_dll, kInDllDoc),
    {nullptr, nullptr, 0, nullptr},
};

TalMethodDef pointer_class_methods[] = {
    {"from_param", reinterpret_cast<TalCFunction>(pointer_from_param), METH_O, kFromParamDoc},
    CLASS_METHOD("from_address", from_address, kFromAddressDoc),
    CLASS_METHOD("from_buffer", from_buffer, kFromBufferDoc),
    CLASS_METHOD("from_buffer_copy", from_buffer_copy, kFromBufferCopyDoc),
    CLASS_METHOD("in_dll", in_dll, kInDllDoc),
    CLASS_METHOD("set_type", pointer_set_type, ""),
    {nullptr, nullptr, 0, nullptr},
};

TalMethodDef simple_class_methods[] = {
    {"from_param", reinterpret_cast<TalCFunction>(simple_from_param), METH_O, kFromParamDoc},
    CLASS_METHOD("from_address", from_address, kFromAddressDoc),
    CLASS_METHOD("from_buffer", from_buffer, kFromBufferDoc),
    CLASS_METHOD("from_buffer_copy", from_buffer_copy, kFromBufferCopyDoc),
    CLASS_METHOD("in_dll", in_dll, kInDllDoc),
    {nullptr, nullptr, 0, nullptr},
};

/* ---- _SimpleCData ------------------------------------------------------------------------------- */

namespace {

TalObject *simple_get_value(TalObject *self, void *) {
    ModuleState *state = state_from_type(Tal_TYPE(self));
    if (state == nullptr) return nullptr;
    StgInfo *info = find_stginfo_of(state, self);
    return info->getfunc(as_cdata(self)->b_ptr, as_cdata(self)->b_size);
}

// Writes through the type's setfunc and stores what it returns under index 0, as a simple instance
// has just one position. A null value is how the attribute protocol asks for deletion, which isn't
// supported.
int simple_set_value(TalObject *self, TalObject *value, void *) {
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "can't delete attribute");
        return -1;
    }
    ModuleState *state = state_from_type(Tal_TYPE(self));
    if (state == nullptr) return -1;
    StgInfo *info = find_stginfo_of(state, self);
    TalObject *keep = info->setfunc(as_cdata(self)->b_ptr, value, info->size);
    if (keep == nullptr) return -1;
    return keep_ref(as_cdata(self), 0, keep);
}

// Without an argument the memory stays zeroed, as generic_new left it. With one, the constructor
// follows the same path as an assignment to `value`.
int simple_init(TalObject *self, TalObject *args, TalObject *) {
    TalObject *value = nullptr;
    if (!TalArg_UnpackTuple(args, "__init__", 0, 1, &value)) return -1;
    return value != nullptr ? simple_set_value(self, value, nullptr) : 0;
}

// Tests the raw bytes and not the converted value, so any set bit counts as true. A double holding
// -0.0 is therefore true, because its sign bit is set.
int simple_bool(TalObject *self) {
    CDataObject *obj = as_cdata(self);
    for (Tal_ssize_t i = 0; i < obj->b_size; ++i) {
        if (obj->b_ptr[i] != 0) return 1;
    }
    return 0;
}

// Direct children of the simple base show their value, as in "name(5)". Classes derived further
// show only name and address.
TalObject *simple_repr(TalObject *self) {
    ModuleState *state = state_from_type(Tal_TYPE(self));
    if (state == nullptr) return nullptr;
    if (Tal_TYPE(self)->tp_base != state->simple_type) {
        return TalUnicode_FromFormat("<%s object at %p>", Tal_TYPE(self)->tp_name, self);
    }
    TalObject *value = simple_get_value(self, nullptr);
    if (value == nullptr) return nullptr;
    TalObject *result = TalUnicode_FromFormat("%s(%R)", Tal_TYPE(self)->tp_name, value);
    Tal_DECREF(value);
    return result;
}

// Unwraps a direct simple type to its Talvo value but returns an instance of a deeper subclass
// unchanged, the same distinction that cdata_get makes for fields.
TalObject *simple_from_outparam(TalObject *self, TalTypeObject *cls, TalObject *const *, Tal_ssize_t nargs,
                                TalObject *kwnames) {
    if (nargs != 0 || (kwnames != nullptr && TalTuple_GET_SIZE(kwnames) != 0)) {
        TalErr_SetString(TalExc_TypeError, "__nativecall_from_outparam__() takes no arguments");
        return nullptr;
    }
    ModuleState *state = state_from_defining(cls);
    if (is_simple_subclass(state, reinterpret_cast<TalObject *>(Tal_TYPE(self)))) return Tal_NewRef(self);
    return simple_get_value(self, nullptr);
}

TalMethodDef simple_methods[] = {
    CLASS_METHOD("__nativecall_from_outparam__", simple_from_outparam,
                 "__nativecall_from_outparam__($self, /)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

TalGetSetDef simple_getsets[] = {
    {"value", simple_get_value, simple_set_value, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/* ---- character arrays ------------------------------------------------------------------------------ */

TalObject *char_array_get_value(TalObject *self, void *) {
    // strnlen stops at the first null or at the end of the array, so an array filled to the last
    // byte, without a terminator, is still read within its bounds.
    CDataObject *obj = as_cdata(self);
    return TalBytes_FromStringAndSize(
        obj->b_ptr, static_cast<Tal_ssize_t>(strnlen(obj->b_ptr, static_cast<size_t>(obj->b_size))));
}

int char_array_set_value(TalObject *self, TalObject *value, void *) {
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "can't delete attribute");
        return -1;
    }
    if (!TalBytes_Check(value)) {
        TalErr_Format(TalExc_TypeError, "bytes expected instead of %s instance", Tal_TYPE(value)->tp_name);
        return -1;
    }
    CDataObject *obj = as_cdata(self);
    Tal_ssize_t len = TalBytes_GET_SIZE(value);
    if (len > obj->b_size) {
        TalErr_SetString(TalExc_ValueError, "byte string too long");
        return -1;
    }
    memcpy(obj->b_ptr, TalBytes_AS_STRING(value), static_cast<size_t>(len));
    // The terminator is written only if there is room: three bytes fill a 3-byte array completely.
    // Bytes after it are not cleared, so setting "xy" over "abcdef" leaves "def" behind the null,
    // hidden from `value` but visible through `raw`.
    if (len < obj->b_size) obj->b_ptr[len] = 0;
    return 0;
}

// Returns the whole block, embedded and trailing nulls included, where `value` would stop at the
// first one.
TalObject *char_array_get_raw(TalObject *self, void *) {
    CDataObject *obj = as_cdata(self);
    return TalBytes_FromStringAndSize(obj->b_ptr, obj->b_size);
}

// Accepts any object that exports a simple buffer, not just bytes. Shorter input overwrites the
// front and leaves the rest alone, with no terminator added. The buffer is released on the error
// path too.
int char_array_set_raw(TalObject *self, TalObject *value, void *) {
    if (value == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    Tal_buffer view;
    if (TalObject_GetBuffer(value, &view, TalBUF_SIMPLE) < 0) return -1;
    CDataObject *obj = as_cdata(self);
    int rc = 0;
    if (view.len > obj->b_size) {
        TalErr_SetString(TalExc_ValueError, "byte string too long");
        rc = -1;
    } else {
        memcpy(obj->b_ptr, view.buf, static_cast<size_t>(view.len));
    }
    TalBuffer_Release(&view);
    return rc;
}

TalObject *wchar_array_get_value(TalObject *self, void *) {
    CDataObject *obj = as_cdata(self);
    // b_size counts bytes, so it is converted to a number of wide characters before it can bound
    // the scan. With a 4-byte wchar_t, 12 bytes hold 3 characters.
    Tal_ssize_t capacity = obj->b_size / static_cast<Tal_ssize_t>(sizeof(wchar_t));
    if (capacity <= 0) return TalUnicode_FromWideChar(L"", 0);
    auto *chars = reinterpret_cast<wchar_t *>(obj->b_ptr);
    Tal_ssize_t len = 0;
    while (len < capacity && chars[len] != 0) ++len;
    return TalUnicode_FromWideChar(chars, len);
}

int wchar_array_set_value(TalObject *self, TalObject *value, void *) {
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "can't delete attribute");
        return -1;
    }
    if (!TalUnicode_Check(value)) {
        TalErr_Format(TalExc_TypeError, "unicode string expected instead of %s instance",
                      Tal_TYPE(value)->tp_name);
        return -1;
    }
    CDataObject *obj = as_cdata(self);
    Tal_ssize_t capacity = obj->b_size / static_cast<Tal_ssize_t>(sizeof(wchar_t));
    Tal_ssize_t len = TalUnicode_AsWideChar(value, nullptr, 0);
    if (len < 0) return -1;
    // The length query counts the terminator, which is allowed not to fit. For "abc" it returns 4,
    // and 4 - 1 = 3 still fits a capacity of 3; a fourth character would be refused.
    if (len - 1 > capacity) {
        TalErr_SetString(TalExc_ValueError, "string too long");
        return -1;
    }
    return TalUnicode_AsWideChar(value, reinterpret_cast<wchar_t *>(obj->b_ptr), capacity) < 0 ? -1 : 0;
}

TalGetSetDef char_array_getsets[] = {
    {"raw", char_array_get_raw, char_array_set_raw, nullptr, nullptr},
    {"value", char_array_get_value, char_array_set_value, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Wide arrays get no `raw` attribute; add_char_array_getsets picks between this table and the one
// above.
TalGetSetDef wchar_array_getsets[] = {
    {"value", wchar_array_get_value, wchar_array_set_value, "string value", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/* ---- type specifications ------------------------------------------------------------------------------ */

TalType_Slot cdata_slots[] = {
    {Tal_tp_doc, const_cast<char *>("XXX to be provided")},
    {Tal_tp_dealloc, reinterpret_cast<void *>(cdata_dealloc)},
    {Tal_tp_hash, reinterpret_cast<void *>(cdata_hash)},
    {Tal_tp_traverse, reinterpret_cast<void *>(cdata_traverse)},
    {Tal_tp_clear, reinterpret_cast<void *>(cdata_clear)},
    {Tal_tp_methods, cdata_methods},
    {Tal_tp_members, cdata_members},
    {Tal_bf_getbuffer, reinterpret_cast<void *>(cdata_getbuffer)},
    {0, nullptr},
};

constexpr unsigned kInstanceFlags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE;

// _CData can't be instantiated itself. It supplies the deallocation, traversal, pickling and hash
// behaviour, and the concrete bases below add their own tp_new.
TalType_Spec cdata_spec = {"_nativecall._CData", sizeof(CDataObject), 0,
                           kInstanceFlags | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_DISALLOW_INSTANTIATION, cdata_slots};

TalType_Slot structure_slots[] = {
    {Tal_tp_doc, const_cast<char *>("Structure base class")},
    {Tal_tp_new, reinterpret_cast<void *>(generic_new)},
    {Tal_tp_init, reinterpret_cast<void *>(struct_instance_init)},
    {Tal_bf_getbuffer, reinterpret_cast<void *>(cdata_getbuffer)},
    {0, nullptr},
};
TalType_Spec structure_spec = {"_nativecall.Structure", 0, 0, kInstanceFlags, structure_slots};

TalType_Slot union_slots[] = {
    {Tal_tp_doc, const_cast<char *>("Union base class")},
    {Tal_tp_new, reinterpret_cast<void *>(generic_new)},
    {Tal_tp_init, reinterpret_cast<void *>(struct_instance_init)},
    {Tal_bf_getbuffer, reinterpret_cast<void *>(cdata_getbuffer)},
    {0, nullptr},
};
TalType_Spec union_spec = {"_nativecall.Union", 0, 0, kInstanceFlags, union_slots};

TalType_Slot simple_slots[] = {
    {Tal_tp_doc, const_cast<char *>("XXX to be provided")},
    {Tal_tp_new, reinterpret_cast<void *>(generic_new)},
    {Tal_tp_init, reinterpret_cast<void *>(simple_init)},
    {Tal_tp_repr, reinterpret_cast<void *>(simple_repr)},
    {Tal_nb_bool, reinterpret_cast<void *>(simple_bool)},
    {Tal_tp_methods, simple_methods},
    {Tal_tp_getset, simple_getsets},
    {Tal_bf_getbuffer, reinterpret_cast<void *>(cdata_getbuffer)},
    {0, nullptr},
};
TalType_Spec simple_spec = {"_nativecall._SimpleCData", 0, 0, kInstanceFlags, simple_slots};

// Returns a reference that the callers here store in the module state or pass on. With publish
// set, the type is also added to the module; if that fails, the reference is dropped and null
// returned.
TalTypeObject *make_instance_type(TalObject *module, TalTypeObject *meta, TalType_Spec *spec, TalTypeObject *base,
                                  bool publish) {
    auto *type = reinterpret_cast<TalTypeObject *>(
        TalType_FromMetaclass(meta, module, spec, reinterpret_cast<TalObject *>(base)));
    if (type == nullptr) return nullptr;
    if (publish && TalModule_AddType(module, type) < 0) {
        Tal_DECREF(type);
        return nullptr;
    }
    return type;
}

}  // namespace

// Adds the descriptors straight to the dictionary of one particular class, so only character
// arrays get them and other arrays don't.
int add_char_array_getsets(TalObject *cls, bool wide) {
    auto *type = reinterpret_cast<TalTypeObject *>(cls);
    for (TalGetSetDef *def = wide ? wchar_array_getsets : char_array_getsets; def->name != nullptr; ++def) {
        TalObject *descr = TalDescr_NewGetSet(type, def);
        if (descr == nullptr) return -1;
        int rc = TalDict_SetItemString(type->tp_dict, def->name, descr);
        Tal_DECREF(descr);
        if (rc < 0) return -1;
    }
    // The dictionary was changed directly and not through attribute assignment, so the type has to
    // be told, or cached lookups could miss the new names.
    TalType_Modified(type);
    return 0;
}

/* Creates _CData and the structure, union and simple bases (the pointer and
   array bases are made by sequence.cpp). */
int create_cdata_types(TalObject *module, ModuleState *state) {
    // Has to run before the two functions below, which use cdata_type as the base. This type isn't
    // published in the module and is reached through the state.
    state->cdata_type = make_instance_type(module, nullptr, &cdata_spec, nullptr, false);
    return state->cdata_type != nullptr ? 0 : -1;
}

// Needs struct_meta, union_meta and cdata_type already in the state. If the union fails, the
// structure type stays in the state, which holds its reference.
int create_struct_and_simple_types(TalObject *module, ModuleState *state) {
    state->structure_type =
        make_instance_type(module, state->struct_meta, &structure_spec, state->cdata_type, true);
    if (state->structure_type == nullptr) return -1;
    state->union_type = make_instance_type(module, state->union_meta, &union_spec, state->cdata_type, true);
    if (state->union_type == nullptr) return -1;
    return 0;
}

// Needs simple_meta and cdata_type in the state first. is_simple_subclass and simple_repr compare
// a class's tp_base with the simple_type stored here.
int create_simple_base(TalObject *module, ModuleState *state) {
    state->simple_type = make_instance_type(module, state->simple_meta, &simple_spec, state->cdata_type, true);
    return state->simple_type != nullptr ? 0 : -1;
}

// Opens the file-local helper to other sources, with publishing switched on, so the new type also
// appears in the module.
TalTypeObject *make_cdata_subtype(TalObject *module, TalTypeObject *meta, TalType_Spec *spec,
                                  TalTypeObject *base) {
    return make_instance_type(module, meta, spec, base, true);
}

}  // namespace nativecall
