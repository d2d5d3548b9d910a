/* _nativecall: callbacks, C function pointers that call Talvo callables.

   A CThunkObject owns a libffi closure and the call interface of one C
   signature. Native code calls the closure's executable address, from any
   thread; the entry takes the runtime lock, turns the native arguments into
   Talvo objects, calls the callable and writes its result back in C form.
   Nothing raised there reaches the native caller: failures go to the
   unraisable hook. */
#include "nativecall.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace nativecall {

namespace {

// Turns a Talvo callable into a C function pointer and runs the callable when native code calls
// it. alloc_callback records the signature in a thunk and binds a libffi closure to it. A native
// call then lands in closure_entry, which takes the runtime lock and hands over to run_callback;
// that builds the arguments, calls the callable and lets store_result write the answer. The call
// interface and argument types live inside the thunk because libffi keeps pointers to them, so the
// thunk must outlive every use of its code address. create_thunk_type has to run before the first
// alloc_callback.
struct CThunkObject {
    TalObject_VAR_HEAD
    ffi_closure *closure;
    // The address native code calls. libffi may place it apart from the writable closure, so the
    // two pointers are not interchangeable.
    void *code_address;
    ffi_cif call_interface;
    int flags;
    // The caller's own tuple or list, not a copy, which is why run_callback checks its length on
    // each call.
    TalObject *converters;
    TalObject *callable;
    TalObject *restype;
    // Stays null for a void result, and run_callback then drops whatever the callable returned.
    SetFunc result_setter;
    ffi_type *result_type;
    // Trailing array: the thunk is allocated with room for one ffi_type per argument plus a
    // closing null.
    ffi_type *arg_types[1];
};

CThunkObject *as_thunk(TalObject *self) { return reinterpret_cast<CThunkObject *>(self); }

// The type is visited too, because each instance owns a reference to it that thunk_dealloc gives
// back.
int thunk_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(self));
    Tal_VISIT(as_thunk(self)->converters);
    Tal_VISIT(as_thunk(self)->callable);
    Tal_VISIT(as_thunk(self)->restype);
    return 0;
}

int thunk_clear(TalObject *self) {
    Tal_CLEAR(as_thunk(self)->converters);
    Tal_CLEAR(as_thunk(self)->callable);
    Tal_CLEAR(as_thunk(self)->restype);
    return 0;
}

// Untracking comes first so that the collector cannot meet a half-cleared thunk. The closure is
// null when alloc_callback failed to get one, and the type is released last because tp_free is
// read from it.
void thunk_dealloc(TalObject *self) {
    TalTypeObject *tp = Tal_TYPE(self);
    TalObject_GC_UnTrack(self);
    thunk_clear(self);
    if (as_thunk(self)->closure != nullptr) ffi_closure_free(as_thunk(self)->closure);
    tp->tp_free(self);
    Tal_DECREF(tp);
}

TalType_Slot thunk_slots[] = {
    {Tal_tp_doc, const_cast<char *>("CThunkObject")},
    {Tal_tp_traverse, reinterpret_cast<void *>(thunk_traverse)},
    {Tal_tp_clear, reinterpret_cast<void *>(thunk_clear)},
    {Tal_tp_dealloc, reinterpret_cast<void *>(thunk_dealloc)},
    {0, nullptr},
};

TalType_Spec thunk_spec = {"_nativecall.CThunkObject", sizeof(CThunkObject), sizeof(ffi_type *),
                           Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE |
                               Tal_TPFLAGS_DISALLOW_INSTANTIATION,
                           thunk_slots};

// A type without a StgInfo is described as a C int here and raises nothing; build_argument rejects
// it once the callback is called.
ffi_type *ffi_type_for(ModuleState *state, TalObject *type) {
    StgInfo *info = find_stginfo(state, type);
    return info != nullptr ? &info->ffi_type_record : &ffi_type_sint;
}

TalObject *build_argument(ModuleState *state, TalObject *cnv, void *memory) {
    StgInfo *info = find_stginfo(state, cnv);
    if (info == nullptr) {
        TalErr_Format(TalExc_TypeError, "cannot build parameter of type %R", cnv);
        return nullptr;
    }
    // Types with a getter yield a plain Talvo value, but a subclass of a simple type falls
    // through, so that the callable receives an instance of that subclass.
    if (info->getfunc != nullptr && !is_simple_subclass(state, cnv)) return info->getfunc(memory, info->size);
    TalObject *obj = TalObject_CallNoArgs(cnv);
    if (obj == nullptr) return nullptr;
    // Calling cnv can return any object, and b_ptr exists only in C data instances, so the check
    // must precede the copy.
    if (!is_cdata(state, obj)) {
        TalErr_Format(TalExc_TypeError, "%R returned unexpected result of type %T", cnv, obj);
        Tal_DECREF(obj);
        return nullptr;
    }
    memcpy(reinterpret_cast<CDataObject *>(obj)->b_ptr, memory, info->size);
    return obj;
}

/* libffi expects an integral result narrower than a register widened to a whole ffi_arg. */
void widen_result(ffi_type *type, void *memory) {
    // The value is read at its narrow width before the same memory is overwritten. An int8_t of -1
    // becomes an ffi_sarg of -1, with the sign carried through; a uint8_t of 255 stays 255.
    auto *slot = static_cast<ffi_arg *>(memory);
    switch (type->type) {
    case FFI_TYPE_SINT8:
        *reinterpret_cast<ffi_sarg *>(slot) = *static_cast<int8_t *>(memory);
        break;
    case FFI_TYPE_UINT8:
        *slot = *static_cast<uint8_t *>(memory);
        break;
    case FFI_TYPE_SINT16:
        *reinterpret_cast<ffi_sarg *>(slot) = *static_cast<int16_t *>(memory);
        break;
    case FFI_TYPE_UINT16:
        *slot = *static_cast<uint16_t *>(memory);
        break;
    case FFI_TYPE_SINT32:
        *reinterpret_cast<ffi_sarg *>(slot) = *static_cast<int32_t *>(memory);
        break;
    case FFI_TYPE_UINT32:
        *slot = *static_cast<uint32_t *>(memory);
        break;
    default:
        break;
    }
}

void store_result(ModuleState *, CThunkObject *thunk, void *memory, TalObject *result) {
    // The setter returns null on failure, None when nothing needs keeping, or an object that the
    // written value depends on.
    TalObject *keep = thunk->result_setter(memory, result, static_cast<Tal_ssize_t>(thunk->result_type->size));
    if (keep == nullptr) {
        TalErr_FormatUnraisable("Exception ignored while converting result of nativecall callback function %R",
                                thunk->callable);
        return;
    }
    widen_result(thunk->result_type, memory);
    if (thunk->result_setter == find_field_desc("O")->setfunc) return; /* the native caller owns it now */
    if (keep == Tal_None) {
        Tal_DECREF(keep);
        return;
    }
    /* the written pointer refers into keep, which must outlive this call */
    if (TalErr_WarnEx(TalExc_RuntimeWarning, "memory leak in callback function.", 1) < 0) {
        // A warning filter can turn the warning into an exception, which is reported here since no
        // Talvo caller exists to receive it.
        TalErr_FormatUnraisable("Exception ignored while converting result of nativecall callback function %R",
                                thunk->callable);
    }
}

void run_callback(ModuleState *state, CThunkObject *thunk, void *memory, void **args) {
    // The count fixed at creation is used, because libffi laid out args for that signature.
    Tal_ssize_t nargs = Tal_SIZE(thunk);
    TalObject *arglist = TalTuple_New(nargs);
    if (arglist == nullptr) {
        TalErr_FormatUnraisable(
            "Exception ignored while creating argument %zd for nativecall callback function %R", Tal_ssize_t{0},
            thunk->callable);
        return;
    }
    /* a list of argument types may have changed since the thunk was made */
    TalObject *converters = TalSequence_Tuple(thunk->converters);
    // With three arguments and a list since cut to two, converters becomes null and the first pass
    // of the loop reports this error for argument 0.
    if (converters != nullptr && TalTuple_GET_SIZE(converters) != nargs) {
        Tal_SETREF(converters, nullptr);
        TalErr_SetString(TalExc_RuntimeError, "the argument types of the callback changed");
    }
    for (Tal_ssize_t i = 0; i < nargs; i++) {
        TalObject *arg =
            converters != nullptr ? build_argument(state, TalTuple_GET_ITEM(converters, i), args[i]) : nullptr;
        if (arg == nullptr) {
            TalErr_FormatUnraisable(
                "Exception ignored while creating argument %zd for nativecall callback function %R", i,
                thunk->callable);
            Tal_XDECREF(converters);
            Tal_DECREF(arglist);
            return;
        }
        // The tuple takes over the reference, so releasing arglist also releases the arguments
        // built so far.
        TalTuple_SET_ITEM(arglist, i, arg);
    }
    Tal_XDECREF(converters);
    TalObject *cell = nullptr;
    int *space = nullptr;
    if (thunk->flags & (FUNCFLAG_USE_ERRNO | FUNCFLAG_USE_LASTERROR)) {
        cell = get_error_object(state, &space);
        if (cell == nullptr) {
            TalErr_FormatUnraisable("Exception ignored while setting error for nativecall callback function %R",
                                    thunk->callable);
            Tal_DECREF(arglist);
            return;
        }
    }
    TalObject *result;
    if (thunk->flags & FUNCFLAG_USE_ERRNO) {
        // With errno 2 and a cell of 0, the callable runs with 2 in the cell. If it stores 7
        // there, the second swap gives the native caller errno 7.
        std::swap(space[0], errno);
        result = TalObject_Call(thunk->callable, arglist, nullptr);
        std::swap(space[0], errno);
    } else {
        result = TalObject_Call(thunk->callable, arglist, nullptr);
    }
    Tal_XDECREF(cell);
    if (result == nullptr) {
        TalErr_FormatUnraisable("Exception ignored while calling nativecall callback function %R",
                                thunk->callable);
    } else if (thunk->result_setter != nullptr) {
        store_result(state, thunk, memory, result);
    }
    Tal_XDECREF(result);
    Tal_DECREF(arglist);
}

void closure_entry(ffi_cif *, void *memory, void **args, void *user_data) {
    // The calling thread may be unknown to the runtime or may already hold the lock; Ensure
    // handles both, and the matching Release must be the last runtime call here.
    TalGILState_STATE gil = TalGILState_Ensure();
    auto *thunk = static_cast<CThunkObject *>(user_data);
    ModuleState *state = state_from_type(Tal_TYPE(reinterpret_cast<TalObject *>(thunk)));
    if (state != nullptr) {
        run_callback(state, thunk, memory, args);
    } else {
        TalErr_WriteUnraisable(thunk->callable);
    }
    TalGILState_Release(gil);
}

}  // namespace

int create_thunk_type(TalObject *module, ModuleState *state) {
    state->thunk_type = reinterpret_cast<TalTypeObject *>(TalType_FromModuleAndSpec(module, &thunk_spec, nullptr));
    return state->thunk_type != nullptr ? 0 : -1;
}

// Returns a new reference to the thunk and stores its callable address in code_address. Once the
// thunk exists, each failure path releases it, and thunk_dealloc copes with the fields still
// unset.
TalObject *alloc_callback(ModuleState *state, TalObject *callable, TalObject *argtypes, TalObject *restype,
                          int flags, void **code_address) {
    if (!TalTuple_Check(argtypes) && !TalList_Check(argtypes)) {
        TalErr_SetString(TalExc_TypeError, "_argtypes_ of a callback must be a tuple or a list");
        return nullptr;
    }
    Tal_ssize_t nargs = TalSequence_Fast_GET_SIZE(argtypes);
    // For two arguments this asks for three items, then sets the size back to two, so arg_types[2]
    // can hold the null while Tal_SIZE still gives the real count.
    auto *thunk = reinterpret_cast<CThunkObject *>(state->thunk_type->tp_alloc(state->thunk_type, nargs + 1));
    if (thunk == nullptr) return nullptr;
    TalObject *self = reinterpret_cast<TalObject *>(thunk);
    Tal_SET_SIZE(self, nargs);
    thunk->closure = static_cast<ffi_closure *>(ffi_closure_alloc(sizeof(ffi_closure), &thunk->code_address));
    if (thunk->closure == nullptr) {
        Tal_DECREF(self);
        TalErr_NoMemory();
        return nullptr;
    }
    thunk->flags = flags;
    for (Tal_ssize_t i = 0; i < nargs; i++) {
        thunk->arg_types[i] = ffi_type_for(state, TalSequence_Fast_GET_ITEM(argtypes, i));
    }
    thunk->arg_types[nargs] = nullptr;
    if (restype == Tal_None) {
        thunk->result_type = &ffi_type_void;
    } else if (restype == nullptr) {
        /* without a declared result the function returns the call core's 32-bit int */
        thunk->result_type = &ffi_type_sint;
        thunk->result_setter = find_field_desc("i")->setfunc;
    } else {
        StgInfo *info = find_stginfo(state, restype);
        // A callback must write its result into native memory, so a type without a setter cannot
        // serve as a result type.
        if (info == nullptr || info->setfunc == nullptr) {
            Tal_DECREF(self);
            TalErr_SetString(TalExc_TypeError, "invalid result type for callback function");
            return nullptr;
        }
        thunk->result_setter = info->setfunc;
        thunk->result_type = &info->ffi_type_record;
        // Holds the type whose StgInfo contains the record that result_type points to.
        thunk->restype = Tal_NewRef(restype);
    }
    ffi_status status = ffi_prep_cif(&thunk->call_interface, FFI_DEFAULT_ABI, static_cast<unsigned>(nargs),
                                     thunk->result_type, thunk->arg_types);
    if (status != FFI_OK) {
        Tal_DECREF(self);
        TalErr_Format(TalExc_RuntimeError, "ffi_prep_cif failed with %d", static_cast<int>(status));
        return nullptr;
    }
    // The closure gets a bare pointer to the thunk and no reference, so the owner of the returned
    // object decides how long the callback stays valid.
    status =
        ffi_prep_closure_loc(thunk->closure, &thunk->call_interface, closure_entry, thunk, thunk->code_address);
    if (status != FFI_OK) {
        Tal_DECREF(self);
        TalErr_Format(TalExc_RuntimeError, "ffi_prep_closure failed with %d", static_cast<int>(status));
        return nullptr;
    }
    thunk->converters = Tal_NewRef(argtypes);
    thunk->callable = Tal_NewRef(callable);
    *code_address = thunk->code_address;
    return self;
}

}  // namespace nativecall
