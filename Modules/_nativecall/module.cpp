/* _nativecall: the module definition, state, exec and the module functions.

   Exec creates every type in a fixed order (the metaclasses first, then
   the instance bases bound to them), the constants, and the addresses of
   the native routines the package calls through foreign function objects
   (memmove, memset, string_at, wstring_at, memoryview_at and cast). The
   module functions cover library loading, sizes and alignments, byref,
   addressof, resize, the per-thread errno cell and reference counts. */
#include "nativecall.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <string>

namespace nativecall {

// Fills one ModuleState per module object and serves the module functions from it. Control enters
// at TalInit__nativecall, which hands back the definition; the exec slot then fills the state, and
// the traverse, clear and free hooks walk the same fields through for_each_state_ref. Functions
// that accept an arbitrary object first look up its StgInfo record or test it with is_cdata, and
// read CDataObject fields after that check. The errno pair works on a cell in the thread's dict,
// outside the module state. string_at, wstring_at and memoryview_at have no entry in the method
// table; exec publishes their addresses as integers.
int create_dict_remover_type(TalObject *module, ModuleState *state);

ModuleState *state_from_module(TalObject *module) {
    return static_cast<ModuleState *>(TalModule_GetState(module));
}

// Needs a pending exception on entry. With the format "argument %d: ", the value 2 and a pending
// TypeError "wrong type", the new text is "argument 2: TypeError: wrong type". If formatting the
// prefix fails, the function returns early and no replacement takes place.
void extend_error(TalObject *exc_class, const char *fmt, ...) {
    va_list vargs;
    va_start(vargs, fmt);
    TalObject *prefix = TalUnicode_FromFormatV(fmt, vargs);
    va_end(vargs);
    if (prefix == nullptr) return;
    // Takes the old exception out of the thread, so the name and str() lookups below run with none
    // pending. This function now owns the reference and drops it at the end.
    TalObject *exc = TalErr_GetRaisedException();
    std::string text;
    const char *p = TalUnicode_AsUTF8(prefix);
    if (p != nullptr) text = p;
    TalObject *cls_name = TalType_GetName(Tal_TYPE(exc));
    if (cls_name != nullptr) {
        const char *n = TalUnicode_AsUTF8(cls_name);
        if (n != nullptr) text += std::string(n) + ": ";
        Tal_DECREF(cls_name);
    }
    TalErr_Clear();
    TalObject *msg = TalObject_Str(exc);
    const char *m = msg != nullptr ? TalUnicode_AsUTF8(msg) : nullptr;
    text += m != nullptr ? m : "???";
    TalErr_Clear();
    Tal_XDECREF(msg);
    Tal_DECREF(prefix);
    TalErr_SetString(exc_class, text.c_str());
    Tal_DECREF(exc);
}

namespace {

// Counterpart of the calloc in get_error_object, so it must stay free(). The capsule name has to
// match the one given to TalCapsule_New, or the pointer lookup fails.
void free_errno_cell(TalObject *capsule) { free(TalCapsule_GetPointer(capsule, "_nativecall talmem")); }

}  // namespace

// Returns a new reference to the calling thread's cell and points *space at its two ints, creating
// them zeroed on first use. The capsule owns the ints, so a caller must hold the returned
// reference for as long as it uses *space. On failure the result is null with an exception set,
// and *space is not written.
TalObject *get_error_object(ModuleState *state, int **space) {
    TalObject *dict = TalThreadState_GetDict();
    if (dict == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "cannot get thread state");
        return nullptr;
    }
    TalObject *cell;
    if (TalDict_GetItemRef(dict, state->error_object_key, &cell) < 0) return nullptr;
    if (cell != nullptr) {
        // The thread dict is shared with other code, so the entry is checked for the expected
        // capsule name before its pointer is used. A foreign object under the key gives the
        // RuntimeError below.
        void *block = TalCapsule_IsValid(cell, "_nativecall talmem")
                          ? TalCapsule_GetPointer(cell, "_nativecall talmem")
                          : nullptr;
        if (block == nullptr) {
            Tal_DECREF(cell);
            TalErr_SetString(TalExc_RuntimeError, "nativecall.error_object is an invalid capsule");
            return nullptr;
        }
        *space = static_cast<int *>(block);
        return cell;
    }
    int *block = static_cast<int *>(calloc(2, sizeof(int)));
    if (block == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    cell = TalCapsule_New(block, "_nativecall talmem", free_errno_cell);
    if (cell == nullptr) {
        free(block);
        return nullptr;
    }
    // From here on the capsule owns the block: dropping the cell runs free_errno_cell, and an
    // explicit free() as in the branch above would release it twice. On success the dict keeps one
    // reference and the caller gets the other.
    if (TalDict_SetItem(dict, state->error_object_key, cell) < 0) {
        Tal_DECREF(cell);
        return nullptr;
    }
    *space = block;
    return cell;
}

namespace {

/* ---- exported native routines --------------------------------------------------- */

TalObject *string_at(const char *ptr, int size) {
    // The audit hook runs before ptr is read, so a hook that raises stops the access.
    if (TalSys_Audit("nativecall.string_at", "ni", reinterpret_cast<Tal_ssize_t>(ptr), size) < 0) return nullptr;
    // A size of -1 means "up to the terminating zero". For the bytes a, b, 0, c a size of -1
    // yields two bytes, while a size of 4 yields all four, including the zero.
    if (size == -1) return TalBytes_FromStringAndSize(ptr, static_cast<Tal_ssize_t>(strlen(ptr)));
    return TalBytes_FromStringAndSize(ptr, size);
}

// Here size counts wchar_t units, not bytes, and -1 again means up to the terminator. The
// parameter is a Tal_ssize_t where string_at takes an int; callers reach both by bare address, so
// their declared argument types must follow these signatures.
TalObject *wstring_at(const wchar_t *ptr, Tal_ssize_t size) {
    if (TalSys_Audit("nativecall.wstring_at", "nn", reinterpret_cast<Tal_ssize_t>(ptr), size) < 0) return nullptr;
    if (size == -1) size = static_cast<Tal_ssize_t>(wcslen(ptr));
    return TalUnicode_FromWideChar(ptr, size);
}

// Wraps the memory without copying it, so the block at ptr has to outlive the view. There is no
// terminator to search for, hence -1 has no special meaning and is rejected like other negative
// sizes.
TalObject *memoryview_at(void *ptr, Tal_ssize_t size, int readonly) {
    if (TalSys_Audit("nativecall.memoryview_at", "nni", reinterpret_cast<Tal_ssize_t>(ptr), size, readonly) < 0) {
        return nullptr;
    }
    if (size < 0) {
        return TalErr_Format(TalExc_ValueError, "memoryview_at: size is negative (or overflowed): %zd", size);
    }
    return TalMemoryView_FromMemory(static_cast<char *>(ptr), size, readonly ? TalBUF_READ : TalBUF_WRITE);
}

/* ---- module functions ----------------------------------------------------------------- */

int address_converter(TalObject *obj, void *out) {
    // Converter for the "O&" format: 1 means success, 0 means failure with an exception set. A
    // null result is ambiguous, since it comes from a failed conversion as well as from the
    // integer 0; the TypeError is therefore raised only when no error is pending yet.
    void *address = TalLong_AsVoidPtr(obj);
    *static_cast<void **>(out) = address;
    if (address == nullptr && !TalErr_Occurred()) {
        TalErr_SetString(TalExc_TypeError, "a non-null address is required");
    }
    return address != nullptr;
}

// Reads the thread's private copy in slot 0, not the C library's errno. The value is copied out
// before the cell reference is dropped.
TalObject *get_errno(TalObject *module, TalObject *) {
    if (TalSys_Audit("nativecall.get_errno", nullptr) < 0) return nullptr;
    int *space;
    TalObject *cell = get_error_object(state_from_module(module), &space);
    if (cell == nullptr) return nullptr;
    int value = space[0];
    Tal_DECREF(cell);
    return TalLong_FromLong(value);
}

// Swaps slot 0 and returns the previous value, so a caller can restore it later. The hook sees the
// raw argument tuple, because the audit comes before parsing.
TalObject *set_errno(TalObject *module, TalObject *args) {
    if (TalSys_Audit("nativecall.set_errno", "O", args) < 0) return nullptr;
    int value;
    if (!TalArg_ParseTuple(args, "i", &value)) return nullptr;
    int *space;
    TalObject *cell = get_error_object(state_from_module(module), &space);
    if (cell == nullptr) return nullptr;
    int old = space[0];
    space[0] = value;
    Tal_DECREF(cell);
    return TalLong_FromLong(old);
}

// Rebuilds an instance without running __init__: __new__ is called with the type passed
// explicitly, then the state tuple is spread over the positional arguments of __setstate__. A
// state of (a, b) thus becomes __setstate__(a, b). Exec looks this function up by its module name
// "_unpickle" and keeps it in the state.
TalObject *unpickle(TalObject *, TalObject *args) {
    TalObject *type, *state;
    if (!TalArg_ParseTuple(args, "OO!", &type, &TalTuple_Type, &state)) return nullptr;
    TalObject *obj = TalObject_CallMethod(type, "__new__", "O", type);
    if (obj == nullptr) return nullptr;
    TalObject *setstate = TalObject_GetAttrString(obj, "__setstate__");
    TalObject *done = setstate != nullptr ? TalObject_Call(setstate, state, nullptr) : nullptr;
    Tal_XDECREF(setstate);
    if (done == nullptr) {
        Tal_DECREF(obj);
        return nullptr;
    }
    Tal_DECREF(done);
    return obj;
}

// A type object is looked up by its own record, anything else by the record of its type. Null
// means no initialized record and comes without an exception, so each caller raises its own
// TypeError.
StgInfo *record_of_type_or_instance(ModuleState *state, TalObject *obj) {
    return TalType_Check(obj) ? find_stginfo(state, obj) : find_stginfo_of(state, obj);
}

TalObject *buffer_info(TalObject *module, TalObject *arg) {
    StgInfo *info = record_of_type_or_instance(state_from_module(module), arg);
    if (info == nullptr) {
        TalErr_SetString(TalExc_TypeError, "not a nativecall type or object");
        return nullptr;
    }
    TalObject *shape = TalTuple_New(info->ndim);
    if (shape == nullptr) return nullptr;
    for (int i = 0; i < info->ndim; ++i) {
        TalObject *extent = TalLong_FromSsize_t(info->shape[i]);
        if (extent == nullptr) {
            Tal_DECREF(shape);
            return nullptr;
        }
        TalTuple_SET_ITEM(shape, i, extent);
    }
    // The "N" code hands the shape reference over to the result, so it must not be released here.
    // A record with ndim 2 and extents 2 and 3 gives (format, 2, (2, 3)); with ndim 0 the last
    // item is an empty tuple.
    if (info->format == nullptr) return Tal_BuildValue("(OiN)", Tal_None, info->ndim, shape);
    return Tal_BuildValue("(siN)", info->format, info->ndim, shape);
}

// Guard to run before an object is cast to CDataObject. On false the exception is already set, and
// the caller just returns null.
bool cdata_argument(ModuleState *state, const char *fname, const char *display, TalObject *obj) {
    if (is_cdata(state, obj)) return true;
    _TalArg_BadArgument(fname, display, "_nativecall._CData", obj);
    return false;
}

// Returns null on every path, so callers can return its result directly. dlerror() hands out its
// message once and then forgets it, which is why it is read a single time into text. The
// surrogateescape handler keeps bytes the locale cannot decode.
TalObject *loader_error(const char *fallback) {
    const char *text = dlerror();
    if (text == nullptr) {
        TalErr_SetString(TalExc_OSError, fallback);
        return nullptr;
    }
    TalObject *message = TalUnicode_DecodeLocale(text, "surrogateescape");
    if (message != nullptr) {
        TalErr_SetObject(TalExc_OSError, message);
        Tal_DECREF(message);
    }
    return nullptr;
}

TalObject *nc_dlopen(TalObject *, TalObject *args) {
    TalObject *name;
    int mode = RTLD_NOW | RTLD_LOCAL;
    if (!TalArg_ParseTuple(args, "O|i:dlopen", &name, &mode)) return nullptr;
    // dlopen needs a binding mode, and a caller may pass RTLD_GLOBAL alone, which would replace
    // the default and lose RTLD_NOW.
    mode |= RTLD_NOW;
    TalObject *path = nullptr;
    // None leaves path null, and dlopen(nullptr) then yields a handle for the main program.
    // Otherwise path is an owned bytes object whose buffer must live until dlopen returns; both
    // exits below release it.
    if (name != Tal_None && !TalUnicode_FSConverter(name, &path)) return nullptr;
    if (TalSys_Audit("nativecall.dlopen", "O", name) < 0) {
        Tal_XDECREF(path);
        return nullptr;
    }
    void *handle = dlopen(path != nullptr ? TalBytes_AS_STRING(path) : nullptr, mode);
    Tal_XDECREF(path);
    if (handle == nullptr) return loader_error("dlopen() error");
    return TalLong_FromVoidPtr(handle);
}

TalObject *nc_dlclose(TalObject *, TalObject *args) {
    void *handle;
    if (!TalArg_ParseTuple(args, "O&:dlclose", address_converter, &handle)) return nullptr;
    if (dlclose(handle) != 0) return loader_error("dlclose() error");
    Tal_RETURN_NONE;
}

TalObject *nc_dlsym(TalObject *, TalObject *args) {
    void *handle;
    const char *name;
    if (!TalArg_ParseTuple(args, "O&s:dlsym", address_converter, &handle, &name)) return nullptr;
    if (TalSys_Audit("nativecall.dlsym/handle", "O", args) < 0) return nullptr;
    // Discards any stale loader message, so that the text read after a failed dlsym belongs to
    // this lookup. A symbol whose address really is null leaves no message and is reported as not
    // found.
    dlerror();
    void *address = dlsym(handle, name);
    if (address == nullptr) {
        const char *text = dlerror();
        if (text == nullptr) return TalErr_Format(TalExc_OSError, "symbol '%s' not found", name);
        TalObject *message = TalUnicode_DecodeLocale(text, "surrogateescape");
        if (message != nullptr) {
            TalErr_SetObject(TalExc_OSError, message);
            Tal_DECREF(message);
        }
        return nullptr;
    }
    return TalLong_FromVoidPtr(address);
}

// Accepts a C type or an instance; an instance reports the alignment recorded for its type.
TalObject *alignment(TalObject *module, TalObject *obj) {
    StgInfo *info = record_of_type_or_instance(state_from_module(module), obj);
    if (info == nullptr) {
        TalErr_SetString(TalExc_TypeError, "no alignment info");
        return nullptr;
    }
    return TalLong_FromSsize_t(info->align);
}

/*[parser declaration]
module _nativecall
[end of parser declaration]*/

#include "clinic/module.cpp.h"

/*[parser declaration]
_nativecall.resize
    obj: object
    size: Tal_ssize_t
    /
[end of parser declaration]*/
static TalObject *_nativecall_resize_impl(TalObject *module, TalObject *obj, Tal_ssize_t size) {
    ModuleState *state = state_from_module(module);
    if (!cdata_argument(state, "resize", "argument 1", obj)) return nullptr;
    auto *cdata = reinterpret_cast<CDataObject *>(obj);
    StgInfo *info = find_stginfo_of(state, obj);
    if (info == nullptr) {
        TalErr_SetString(TalExc_TypeError, "expected nativecall instance");
        return nullptr;
    }
    // The type's own size is the lower bound, whatever the current b_size is: an instance of a
    // 4-byte type that was grown to 100 may go back to 4, but not to 3.
    if (size < info->size) return TalErr_Format(TalExc_ValueError, "minimum size is %zd", info->size);
    if (!cdata->b_needsfree) {
        TalErr_SetString(TalExc_ValueError, "Memory cannot be resized because this object doesn't own it");
        return nullptr;
    }
    // Sizes up to the 16 bytes of b_value need no allocation and only change b_size. An object
    // that already has a heap block keeps it here: after growing to 100 and then asking for 12,
    // b_ptr still points to the heap and b_size is 12.
    if (size <= static_cast<Tal_ssize_t>(sizeof cdata->b_value)) {
        cdata->b_size = size;
        Tal_RETURN_NONE;
    }
    char *block;
    // The inline buffer is part of the object and cannot be passed to realloc, so the first growth
    // beyond it allocates a zeroed block and copies b_size bytes. Later growth reallocates. In
    // both branches b_ptr and b_size are updated only after the allocation succeeded, so a failure
    // leaves the object as it was.
    if (cdata->b_ptr == cdata->b_value) {
        block = static_cast<char *>(TalMem_Calloc(1, static_cast<size_t>(size)));
        if (block == nullptr) return TalErr_NoMemory();
        memcpy(block, cdata->b_ptr, static_cast<size_t>(cdata->b_size));
    } else {
        block = static_cast<char *>(TalMem_Realloc(cdata->b_ptr, static_cast<size_t>(size)));
        if (block == nullptr) return TalErr_NoMemory();
    }
    cdata->b_ptr = block;
    cdata->b_size = size;
    Tal_RETURN_NONE;
}

/*[parser declaration]
_nativecall.sizeof
    obj: object
    /
Return the size in bytes of a C instance.
[end of parser declaration]*/
static TalObject *_nativecall_sizeof_impl(TalObject *module, TalObject *obj) {
    ModuleState *state = state_from_module(module);
    // A type answers with its recorded size, an instance with its current b_size, so the two
    // differ after resize(). A type without a record falls through to the TypeError.
    if (TalType_Check(obj)) {
        StgInfo *info = find_stginfo(state, obj);
        if (info != nullptr) return TalLong_FromSsize_t(info->size);
    } else if (is_cdata(state, obj)) {
        return TalLong_FromSsize_t(reinterpret_cast<CDataObject *>(obj)->b_size);
    }
    TalErr_SetString(TalExc_TypeError, "this type has no size");
    return nullptr;
}

/*[parser declaration]
_nativecall.byref
    obj: object
    offset: Tal_ssize_t = 0
    /
Return a pointer lookalike to a C instance, only usable as function argument.
[end of parser declaration]*/
static TalObject *_nativecall_byref_impl(TalObject *module, TalObject *obj, Tal_ssize_t offset) {
    ModuleState *state = state_from_module(module);
    if (!cdata_argument(state, "byref", "argument 1", obj)) return nullptr;
    CArgObject *parg = new_carg(state);
    if (parg == nullptr) return nullptr;
    // The tag, the ffi type and the union member must agree: 'P' goes with ffi_type_pointer and
    // value.p.
    parg->tag = 'P';
    parg->pffi_type = &ffi_type_pointer;
    // The argument holds a reference to the object, because value.p points into that object's
    // buffer. The offset counts bytes, since b_ptr is a char pointer: 4 on a buffer at 0x1000
    // gives 0x1004.
    parg->obj = Tal_NewRef(obj);
    parg->value.p = reinterpret_cast<CDataObject *>(obj)->b_ptr + offset;
    return reinterpret_cast<TalObject *>(parg);
}

/*[parser declaration]
_nativecall.addressof
    obj: object
    /
Return the address of the C instance internal buffer
[end of parser declaration]*/
static TalObject *_nativecall_addressof_impl(TalObject *module, TalObject *obj) {
    // The result is a plain integer and keeps nothing alive; the caller must hold the object while
    // using the address.
    if (!cdata_argument(state_from_module(module), "addressof", "argument", obj)) return nullptr;
    if (TalSys_Audit("nativecall.addressof", "(O)", obj) < 0) return nullptr;
    return TalLong_FromVoidPtr(reinterpret_cast<CDataObject *>(obj)->b_ptr);
}
// Turns an address back into a new reference. The number must be the address of a live object; the
// converter rejects 0 but cannot check more than that.
TalObject *obj_from_ptr(TalObject *, TalObject *args) {
    void *address;
    if (!TalArg_ParseTuple(args, "O&:TalObj_FromPtr", address_converter, &address)) return nullptr;
    auto *obj = static_cast<TalObject *>(address);
    if (TalSys_Audit("nativecall.TalObj_FromPtr", "(O)", obj) < 0) return nullptr;
    return Tal_NewRef(obj);
}

// The net effect is one extra reference: Tal_INCREF adds the lasting one, and the returned one
// goes away when the caller drops the result.
TalObject *incref(TalObject *, TalObject *arg) {
    Tal_INCREF(arg);
    return Tal_NewRef(arg);
}

// Gives up one reference beyond the one the caller holds for the argument. That remaining
// reference matters, because the next line still touches arg.
TalObject *decref(TalObject *, TalObject *arg) {
    Tal_DECREF(arg);
    return Tal_NewRef(arg);
}

// clang-format off
TalMethodDef module_methods[] = {
    {"get_errno", get_errno, METH_NOARGS, nullptr},
    {"set_errno", set_errno, METH_VARARGS, nullptr},
    {"_unpickle", unpickle, METH_VARARGS, nullptr},
    {"buffer_info", buffer_info, METH_O, "Return buffer interface information"},
    _NATIVECALL_RESIZE_METHODDEF
    {"dlopen", nc_dlopen, METH_VARARGS, "dlopen(name, flag={RTLD_GLOBAL|RTLD_LOCAL}) open a shared library"},
    {"dlclose", nc_dlclose, METH_VARARGS, "dlclose a library"},
    {"dlsym", nc_dlsym, METH_VARARGS, "find symbol in shared library"},
    {"alignment", alignment, METH_O,
     "alignment(C type) -> integer\nalignment(C instance) -> integer\nReturn the alignment requirements of a C "
     "instance"},
    _NATIVECALL_SIZEOF_METHODDEF
    _NATIVECALL_BYREF_METHODDEF
    _NATIVECALL_ADDRESSOF_METHODDEF
    {"TalObj_FromPtr", obj_from_ptr, METH_VARARGS, nullptr},
    {"Tal_INCREF", incref, METH_O, nullptr},
    {"Tal_DECREF", decref, METH_O, nullptr},
    {"call_function", call_function, METH_VARARGS, nullptr},
    {"call_cdeclfunction", call_cdeclfunction, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

/* ---- small auxiliary types ---------------------------------------------------------------- */

int struct_param_traverse(TalObject *self, visitproc visit, void *arg) {
    // Instances of a type made from a spec hold a reference to that type, matched by the final
    // Tal_DECREF in dealloc, so the collector has to see it.
    Tal_VISIT(Tal_TYPE(self));
    Tal_VISIT(reinterpret_cast<StructParamObject *>(self)->keep);
    return 0;
}

int struct_param_clear(TalObject *self) {
    Tal_CLEAR(reinterpret_cast<StructParamObject *>(self)->keep);
    return 0;
}

// The order matters. Untracking comes first, so the collector cannot visit a half-cleared object;
// the type is saved before tp_free because self is gone afterwards, and its reference is dropped
// last. The memory block is released here and not in the clear hook, which handles object
// references alone.
void struct_param_dealloc(TalObject *self) {
    TalTypeObject *tp = Tal_TYPE(self);
    TalObject_GC_UnTrack(self);
    struct_param_clear(self);
    TalMem_Free(reinterpret_cast<StructParamObject *>(self)->memory);
    tp->tp_free(self);
    Tal_DECREF(tp);
}

TalType_Slot struct_param_slots[] = {
    {Tal_tp_traverse, reinterpret_cast<void *>(struct_param_traverse)},
    {Tal_tp_clear, reinterpret_cast<void *>(struct_param_clear)},
    {Tal_tp_dealloc, reinterpret_cast<void *>(struct_param_dealloc)},
    {0, nullptr},
};
TalType_Spec struct_param_spec = {"_nativecall.StructParam_Type", sizeof(StructParamObject), 0,
                                  Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE |
                                      Tal_TPFLAGS_DISALLOW_INSTANTIATION,
                                  struct_param_slots};

// The basic size of 0 is a placeholder. funcptr_basicsize is defined in another unit, and exec
// stores it here before the type is created.
TalType_Spec funcptr_spec = {"_nativecall.CFuncPtr", 0, 0,
                             Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC |
                                 Tal_TPFLAGS_IMMUTABLETYPE,
                             funcptr_instance_slots};

/* ---- exec ------------------------------------------------------------------------------------ */

int add_address(TalObject *module, const char *name, void *address) {
    // The new integer is passed on unchecked and is not released here: TalModule_Add takes over
    // the reference and reports a null value as failure.
    return TalModule_Add(module, name, TalLong_FromVoidPtr(address));
}

// Returns -1 at the first failure without undoing earlier steps. What was already stored stays in
// the state, where nativecall_clear can release it.
int nativecall_exec(TalObject *module) {
    ModuleState *state = state_from_module(module);
    void *code;
    // Trial allocation: if the platform refuses closure memory, the import fails here with a
    // MemoryError instead of at the first callback. The closure is freed at once and code is not
    // used.
    ffi_closure *probe = static_cast<ffi_closure *>(ffi_closure_alloc(8, &code));
    if (probe == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    ffi_closure_free(probe);
    build_field_table();
    // Relies on the method table already being attached to the module when the exec slot runs.
    state->unpickle = TalObject_GetAttrString(module, "_unpickle");
    if (state->unpickle == nullptr) return -1;
    state->argument_error = TalErr_NewException("nativecall.ArgumentError", TalExc_Exception, nullptr);
    if (state->argument_error == nullptr) return -1;
    state->array_cache = TalDict_New();
    if (state->array_cache == nullptr) return -1;
    state->swapped_suffix = TalUnicode_InternFromString("_be");
    if (state->swapped_suffix == nullptr) return -1;
    state->error_object_key = TalUnicode_InternFromString("nativecall.error_object");
    if (state->error_object_key == nullptr) return -1;

    if (create_carg_type(module, state) < 0) return -1;
    if (create_thunk_type(module, state) < 0) return -1;
    if (create_cdata_types(module, state) < 0) return -1;
    if (create_metaclasses(module, state) < 0) return -1;
    if (create_struct_and_simple_types(module, state) < 0) return -1;
    if (create_sequence_types(module, state) < 0) return -1;
    if (create_simple_base(module, state) < 0) return -1;
    funcptr_spec.basicsize = static_cast<int>(funcptr_basicsize);
    // Reads funcptr_meta and cdata_type from the state, so both must be filled by the create_
    // calls above. Moving this step up would pass null for the metaclass or the base.
    state->funcptr_type = make_cdata_subtype(module, state->funcptr_meta, &funcptr_spec, state->cdata_type);
    if (state->funcptr_type == nullptr) return -1;
    if (create_cfield_type(module, state) < 0) return -1;
    if (create_dict_remover_type(module, state) < 0) return -1;
    state->struct_param_type =
        reinterpret_cast<TalTypeObject *>(TalType_FromModuleAndSpec(module, &struct_param_spec, nullptr));
    if (state->struct_param_type == nullptr) return -1;

    if (TalModule_AddIntConstant(module, "FUNCFLAG_CDECL", FUNCFLAG_CDECL) < 0 ||
        TalModule_AddIntConstant(module, "FUNCFLAG_USE_ERRNO", FUNCFLAG_USE_ERRNO) < 0 ||
        TalModule_AddIntConstant(module, "FUNCFLAG_USE_LASTERROR", FUNCFLAG_USE_LASTERROR) < 0 ||
        TalModule_AddIntConstant(module, "FUNCFLAG_TALVOAPI", FUNCFLAG_TALVOAPI) < 0 ||
        TalModule_AddStringConstant(module, "__version__", "1.1.0") < 0) {
        return -1;
    }
    // These go out as bare integers without any type information. Changing the signature of one of
    // these routines means changing the foreign function declaration that uses its address as
    // well.
    if (add_address(module, "_memmove_addr", reinterpret_cast<void *>(memmove)) < 0 ||
        add_address(module, "_memset_addr", reinterpret_cast<void *>(memset)) < 0 ||
        add_address(module, "_string_at_addr", reinterpret_cast<void *>(string_at)) < 0 ||
        add_address(module, "_cast_addr", reinterpret_cast<void *>(cast_routine)) < 0 ||
        add_address(module, "_wstring_at_addr", reinterpret_cast<void *>(wstring_at)) < 0 ||
        add_address(module, "_memoryview_at_addr", reinterpret_cast<void *>(memoryview_at)) < 0) {
        return -1;
    }
    // The literal 1024 repeats NATIVECALL_MAX_ARGCOUNT from the header, and the two have to stay
    // equal. ArgumentError is added by the Ref variant, so the state keeps its own reference
    // beside the module's.
    if (TalModule_AddIntConstant(module, "RTLD_LOCAL", RTLD_LOCAL) < 0 ||
        TalModule_AddIntConstant(module, "RTLD_GLOBAL", RTLD_GLOBAL) < 0 ||
        TalModule_AddIntConstant(module, "NATIVECALL_MAX_ARGCOUNT", 1024) < 0 ||
        TalModule_AddObjectRef(module, "ArgumentError", state->argument_error) < 0 ||
        TalModule_AddIntConstant(module, "SIZEOF_TIME_T", sizeof(time_t)) < 0) {
        return -1;
    }
    return 0;
}

/* Calls fn on every reference of the state, in visiting order: the base
   metaclass goes last, after every type that depends on it. Stops at the
   first non-zero result. */
template <typename Fn> int for_each_state_ref(ModuleState *s, Fn fn) {
    // Lists each member of ModuleState once. A new member needs an entry here too, or the
    // collector will not see it and it leaks at teardown. The casts give pointers to the fields
    // themselves, which lets the clear hook set them to null.
    TalObject **refs[] = {
        &s->unpickle,
        &s->array_cache,
        &s->error_object_key,
        &s->argument_error,
        &s->swapped_suffix,
        reinterpret_cast<TalObject **>(&s->dict_remover_type),
        reinterpret_cast<TalObject **>(&s->carg_type),
        reinterpret_cast<TalObject **>(&s->cfield_type),
        reinterpret_cast<TalObject **>(&s->thunk_type),
        reinterpret_cast<TalObject **>(&s->struct_param_type),
        reinterpret_cast<TalObject **>(&s->struct_meta),
        reinterpret_cast<TalObject **>(&s->union_meta),
        reinterpret_cast<TalObject **>(&s->pointer_meta),
        reinterpret_cast<TalObject **>(&s->array_meta),
        reinterpret_cast<TalObject **>(&s->simple_meta),
        reinterpret_cast<TalObject **>(&s->funcptr_meta),
        reinterpret_cast<TalObject **>(&s->cdata_type),
        reinterpret_cast<TalObject **>(&s->structure_type),
        reinterpret_cast<TalObject **>(&s->union_type),
        reinterpret_cast<TalObject **>(&s->array_type),
        reinterpret_cast<TalObject **>(&s->simple_type),
        reinterpret_cast<TalObject **>(&s->pointer_type),
        reinterpret_cast<TalObject **>(&s->funcptr_type),
        reinterpret_cast<TalObject **>(&s->ctype_type),
    };
    for (TalObject **ref : refs) {
        int rc = fn(ref);
        if (rc != 0) return rc;
    }
    return 0;
}

// May run before the state exists, hence the null test. Tal_VISIT returns from the lambda on a
// non-zero visit result, and for_each_state_ref passes that value on; the macro expects the names
// visit and arg.
int nativecall_traverse(TalObject *module, visitproc visit, void *arg) {
    ModuleState *s = state_from_module(module);
    if (s == nullptr) return 0;
    return for_each_state_ref(s, [&](TalObject **ref) {
        Tal_VISIT(*ref);
        return 0;
    });
}

// Tal_CLEAR skips null fields and leaves null behind. This makes it usable on a state that exec
// filled only in part, and a second run, when nativecall_free follows a collector pass, has
// nothing left to release.
int nativecall_clear(TalObject *module) {
    ModuleState *s = state_from_module(module);
    if (s == nullptr) return 0;
    return for_each_state_ref(s, [](TalObject **ref) {
        Tal_CLEAR(*ref);
        return 0;
    });
}

void nativecall_free(void *module) { nativecall_clear(static_cast<TalObject *>(module)); }

// Exec runs for each module object, so every interpreter gets its own types and caches. The other
// two slots declare support for a per-interpreter lock and for running without one; new mutable
// statics in this extension would have to respect that.
TalModuleDef_Slot module_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(nativecall_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

}  // namespace

TalModuleDef nativecall_module = {
    TalModuleDef_HEAD_INIT, "_nativecall",    "Create and manipulate C compatible data types in Talvo.",
    sizeof(ModuleState),    module_methods,   module_slots,
    nativecall_traverse,    nativecall_clear, nativecall_free,
};

}  // namespace nativecall

// Returns the definition alone; the interpreter creates the module object from it and then runs
// nativecall_exec through the slot table.
TAL_MODINIT_FUNC TalInit__nativecall(void) { return TalModuleDef_Init(&nativecall::nativecall_module); }
