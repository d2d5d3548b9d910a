/* _innerprobe main unit: probes of runtime state, memory and object
   internals: the configuration as a dict, recursion and native-stack
   accounting, the path and locale conversions, the allocators and their
   view of freed blocks, the thread state's dict, dict and object layout,
   type versions, immortality and the interpreter's rare-event counters.
   They read the runtime's internal records (runtime/src/internal). */
#include "state_probes.h"

#include "internal/dict.h"
#include "internal/state.h"

#include <string.h>

/* The native-stack margin the probes count in. */
static constexpr uintptr_t kStackMargin = 16384;

/* The address of this call's frame: a point on the current stack. */
__attribute__((noinline)) static uintptr_t stack_here(void) {
    // The function must not be inlined, because the builtin would then give the frame of the
    // caller. The address is valid only as a number: the frame is gone once the call returns.
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

/* ---- configuration, recursion, stack and paths ----------------------------------------- */

TalObject *innerprobe_get_configs(TalObject *, TalObject *) { return _Tal_GetConfigsAsDict(); }

// The depth is what has been used up of the allowance: a limit of 1000 with 990 remaining gives
// 10.
TalObject *innerprobe_get_recursion_depth(TalObject *, TalObject *) {
    TalThreadState *tstate = TalThreadState_Get();
    return TalLong_FromLong((long)(int32_t)(tstate->recursion_limit - tstate->recursion_remaining));
}

TalObject *innerprobe_get_c_recursion_remaining(TalObject *, TalObject *) {
    TalThreadState *tstate = TalThreadState_Get();
    // The stack grows towards lower addresses, so the distance down to the soft limit is the room
    // left. The subtraction is unsigned and needs the current frame to be above that limit. Whole
    // margins are counted and each is worth 50: 163840 bytes are 10 margins, so 500, and a
    // remainder below 16384 bytes adds nothing.
    uintptr_t left = stack_here() - tstate->c_stack_soft_limit;
    return TalLong_FromLong((long)(int32_t)(left / kStackMargin * 50));
}

TalObject *innerprobe_get_stack_pointer(TalObject *, TalObject *) { return TalLong_FromSize_t(stack_here()); }

TalObject *innerprobe_get_stack_margin(TalObject *, TalObject *) { return TalLong_FromLong((long)kStackMargin); }

/* One protected range: the limits must lie inside it, in order. */
static void check_stack_protection(TalThreadState *ts, char *start, size_t size) {
    // The top must be exactly the first address past the range. The hard limit may equal the soft
    // one, but the soft one must stay below the top, or no usable stack would remain. This changes
    // the thread state and leaves it changed, so the caller has to reset it.
    int rc = TalUnstable_ThreadState_SetStackProtection(ts, start, size);
    INNERPROBE_ASSERT(rc == 0);
    INNERPROBE_ASSERT(!TalErr_Occurred());
    INNERPROBE_ASSERT(ts->c_stack_top == (uintptr_t)start + size);
    INNERPROBE_ASSERT(ts->c_stack_hard_limit <= ts->c_stack_soft_limit);
    INNERPROBE_ASSERT(ts->c_stack_soft_limit < ts->c_stack_top);
}

TalObject *innerprobe_test_threadstate_set_stack_protection(TalObject *, TalObject *) {
    INNERPROBE_ASSERT(!TalErr_Occurred());
    TalThreadState *ts = TalThreadState_Get();
    // The initial bounds are saved so that the end of the test can show that neither setting nor
    // resetting the protection altered them.
    uintptr_t init_base = ts->c_stack_init_base;
    uintptr_t init_top = ts->c_stack_init_top;
    uintptr_t here = stack_here();
    // Both ranges end at the current frame and reach downwards, the way the stack grows. The first
    // is exactly three margins of 16384 bytes; the second has an odd size, so its start is not
    // aligned.
    check_stack_protection(ts, reinterpret_cast<char *>(here - 49152), 49152);
    check_stack_protection(ts, reinterpret_cast<char *>(here - 7654321), 7654321);
    /* Too small a range is refused. */
    INNERPROBE_ASSERT(TalUnstable_ThreadState_SetStackProtection(ts, reinterpret_cast<char *>(here), 5) == -1);
    INNERPROBE_ASSERT(TalErr_ExceptionMatches(TalExc_ValueError));
    // The refused call leaves its ValueError set. It must be cleared, since returning None with an
    // exception pending is an error in the calling convention.
    TalErr_Clear();
    // Without the reset the thread would go on running under the limits of the last test range.
    TalUnstable_ThreadState_ResetStackProtection(ts);
    INNERPROBE_ASSERT(ts->c_stack_init_base == init_base);
    INNERPROBE_ASSERT(ts->c_stack_init_top == init_top);
    Tal_RETURN_NONE;
}

TalObject *innerprobe_reset_path_config(TalObject *, TalObject *) {
    _TalPathConfig_ClearGlobal();
    Tal_RETURN_NONE;
}

TalObject *innerprobe_get_getpath_codeobject(TalObject *, TalObject *) { return _Tal_Get_Getpath_CodeObject(); }

TalObject *innerprobe_normalize_path(TalObject *, TalObject *path) {
    Tal_ssize_t size;
    wchar_t *wide = TalUnicode_AsWideCharString(path, &size);
    if (wide == nullptr) {
        return nullptr;
    }
    // The length of -1 makes the conversion read up to the terminator, since size describes the
    // path before normalization. The wide buffer is released only after the string has been built,
    // and also when building it failed.
    TalObject *result = TalUnicode_FromWideChar(_Tal_normpath(wide, size), -1);
    TalMem_Free(wide);
    return result;
}

/* The exception of a failed locale conversion ("encode" or "decode"). */
static TalObject *locale_error(int rc, const char *what, size_t pos, const char *reason) {
    // The result is null in each case, so a caller can return it directly. The position and reason
    // are used only for -2; the other codes ignore them.
    switch (rc) {
    case -1:
        return TalErr_NoMemory();
    case -2:
        TalErr_Format(TalExc_RuntimeError, "%s error: pos=%zu, reason=%s", what, pos, reason);
        return nullptr;
    case -3:
        TalErr_SetString(TalExc_ValueError, "unsupported error handler");
        return nullptr;
    default:
        TalErr_SetString(TalExc_ValueError, "unknown error code");
        return nullptr;
    }
}

TalObject *innerprobe_EncodeLocaleEx(TalObject *, TalObject *args) {
    TalObject *text;
    int current_locale = 0;
    const char *errors = nullptr;
    // Only the text is required. An omitted locale flag stays 0 and an omitted error handler name
    // stays null, which is passed on as it is.
    if (!TalArg_ParseTuple(args, "U|is", &text, &current_locale, &errors)) {
        return nullptr;
    }
    wchar_t *wide = TalUnicode_AsWideCharString(text, nullptr);
    if (wide == nullptr) {
        return nullptr;
    }
    _Tal_error_handler handler = _Tal_GetErrorHandler(errors);
    char *bytes = nullptr;
    size_t error_pos = 0;
    const char *reason = nullptr;
    int rc = _Tal_EncodeLocaleEx(wide, &bytes, &error_pos, &reason, current_locale, handler);
    // The wide text is no longer needed once the conversion has run, so it is freed before the
    // result code is looked at and the error path has nothing to release.
    TalMem_Free(wide);
    if (rc != 0) {
        return locale_error(rc, "encode", error_pos, reason);
    }
    TalObject *result = TalBytes_FromString(bytes);
    // The encoded bytes go back to the raw allocator, unlike the wide text above; the two releases
    // must not be exchanged.
    TalMem_RawFree(bytes);
    return result;
}

TalObject *innerprobe_DecodeLocaleEx(TalObject *, TalObject *args) {
    const char *data;
    int current_locale = 0;
    const char *errors = nullptr;
    if (!TalArg_ParseTuple(args, "y|is", &data, &current_locale, &errors)) {
        return nullptr;
    }
    _Tal_error_handler handler = _Tal_GetErrorHandler(errors);
    wchar_t *wide = nullptr;
    size_t length = 0;
    const char *reason = nullptr;
    // The length has two meanings: the number of wide characters after a success, and the position
    // of the error after a failure, which is why it is handed to locale_error as the position.
    int rc = _Tal_DecodeLocaleEx(data, &wide, &length, &reason, current_locale, handler);
    if (rc != 0) {
        return locale_error(rc, "decode", length, reason);
    }
    TalObject *result = TalUnicode_FromWideChar(wide, (Tal_ssize_t)length);
    TalMem_RawFree(wide);
    return result;
}

/* ---- memory ------------------------------------------------------------------------- */

TalObject *innerprobe_talmem_getallocatorsname(TalObject *, TalObject *) {
    const char *name = _TalMem_GetCurrentAllocatorName();
    if (name == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "cannot get allocators name");
        return nullptr;
    }
    return TalUnicode_FromString(name);
}

TalObject *innerprobe_get_tracked_heap_size(TalObject *, TalObject *) {
    return TalLong_FromInt64(TalInterpreterState_Get()->tracked_heap_size);
}

// Turns the runtime's answer into a test result: None for an object seen as freed, AssertionError
// otherwise.
static TalObject *freed_answer(int freed) {
    if (!freed) {
        TalErr_SetString(TalExc_AssertionError, "object is not seen as freed");
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/* The checks that read past a block or into a destroyed object are sound
   only under the debug allocator, which keeps a guard area after each
   block and marks what it frees. */
static bool refuse_without_debug_allocator(const char *check) {
    // Compares the last six characters of the allocator's name with "_debug". A null name counts
    // as length 0 and is refused. True means refused with RuntimeError already set, so the caller
    // must return null at once.
    const char *name = _TalMem_GetCurrentAllocatorName();
    size_t length = name != nullptr ? strlen(name) : 0;
    if (length >= 6 && strcmp(name + length - 6, "_debug") == 0) {
        return false;
    }
    TalErr_Format(TalExc_RuntimeError, "%s needs the debug memory allocator", check);
    return true;
}

/* Asks about a fresh block of `size` bytes whose count word says 1. The
   block is released afterwards. */
static TalObject *check_fresh_block_is_freed(size_t size) {
    // The size must be at least 8, because eight bytes are written at the start.
    void *block = TalObject_Malloc(size);
    if (block == nullptr) {
        return TalErr_NoMemory();
    }
    uint64_t one = 1;
    // A count of 1 looks like that of a live object, so the verdict has to come from the type word
    // behind it, which this function leaves as the allocator provided it.
    memcpy(block, &one, sizeof one);
    // The question is asked while the block is still allocated; the answer is kept and the block
    // freed before reporting, so neither outcome leaks it.
    int freed = _TalObject_IsFreed(static_cast<TalObject *>(block));
    TalObject_Free(block);
    return freed_answer(freed);
}

TalObject *innerprobe_check_talobject_null_is_freed(TalObject *, TalObject *) {
    return freed_answer(_TalObject_IsFreed(nullptr));
}

TalObject *innerprobe_check_talobject_uninitialized_is_freed(TalObject *, TalObject *) {
    // With 16 bytes both the count word and the type word lie inside the block, so no guard area
    // is read and the debug allocator is not required.
    return check_fresh_block_is_freed(16);
}

TalObject *innerprobe_check_talobject_forbidden_bytes_is_freed(TalObject *, TalObject *) {
    if (refuse_without_debug_allocator("check_talobject_forbidden_bytes_is_freed")) {
        return nullptr;
    }
    /* The type pointer of the would-be object lies in the guard area. */
    return check_fresh_block_is_freed(8);
}

TalObject *innerprobe_check_talobject_freed_is_freed(TalObject *, TalObject *) {
    if (refuse_without_debug_allocator("check_talobject_freed_is_freed")) {
        return nullptr;
    }
    TalObject *op = TalObject_CallNoArgs(reinterpret_cast<TalObject *>(&TalBaseObject_Type));
    if (op == nullptr) {
        return nullptr;
    }
    // The deallocator is called directly, without going through the reference count. From here on
    // the pointer is dangling: it serves only for the question below and must not be released
    // again.
    Tal_TYPE(op)->tp_dealloc(op);
    return freed_answer(_TalObject_IsFreed(op));
}

TalObject *innerprobe_TalTraceMalloc_GetTraceback(TalObject *, TalObject *args) {
    unsigned int domain;
    TalObject *address_obj;
    if (!TalArg_ParseTuple(args, "IO", &domain, &address_obj)) {
        return nullptr;
    }
    void *address = TalLong_AsVoidPtr(address_obj);
    // A null pointer is also the proper result for the integer 0, so only a pending exception
    // tells a failed conversion apart.
    if (TalErr_Occurred()) {
        return nullptr;
    }
    return _TalTraceMalloc_GetTraceback(domain, reinterpret_cast<uintptr_t>(address));
}

/* ---- thread state --------------------------------------------------------------------- */

TalObject *innerprobe_test_tstate_capi(TalObject *, TalObject *) {
    TalThreadState *tstate = TalThreadState_Get();
    INNERPROBE_ASSERT(tstate != NULL);
    TalObject *dict = TalThreadState_GetDict();
    INNERPROBE_ASSERT(dict != NULL);
    TalObject *dict2 = _TalThreadState_GetDict(tstate);
    INNERPROBE_ASSERT(dict2 == dict);
    Tal_RETURN_NONE;
}

/* ---- objects, dictionaries and types -------------------------------------------------- */

TalObject *innerprobe_dict_getitem_knownhash(TalObject *, TalObject *args) {
    TalObject *dict;
    TalObject *key;
    Tal_ssize_t hash;
    if (!TalArg_ParseTuple(args, "OOn", &dict, &key, &hash)) {
        return nullptr;
    }
    TalObject *value = _TalDict_GetItem_KnownHash(dict, key, (Tal_hash_t)hash);
    if (value == nullptr) {
        // A null result without an exception means that the key is missing and becomes a KeyError;
        // an exception raised by the lookup itself is kept.
        if (!TalErr_Occurred()) {
            _TalErr_SetKeyError(key);
        }
        return nullptr;
    }
    // The lookup lends its reference to the dict's value, so the caller is given one of its own.
    return Tal_NewRef(value);
}

TalObject *innerprobe_hamt(TalObject *, TalObject *) { return _TalContext_NewHamtForTests(); }

TalObject *innerprobe_TransformDecimalAndSpaceToASCII(TalObject *, TalObject *text) {
    return _TalUnicode_TransformDecimalAndSpaceToASCII(text == Tal_None ? nullptr : text);
}

TalObject *innerprobe_has_split_table(TalObject *, TalObject *obj) {
    // The order matters: the table is examined only once the object is known to be a dict, and
    // other objects give False.
    return TalBool_FromLong(TalDict_Check(obj) && _TalDict_HasSplitTable(obj));
}

/* This runtime keeps no attribute values inside objects: every instance
   with attributes has a dict, so there is never an inline values block
   to report. */
TalObject *innerprobe_has_inline_values(TalObject *, TalObject *) { Tal_RETURN_FALSE; }

TalObject *innerprobe_get_object_dict_values(TalObject *, TalObject *) { Tal_RETURN_NONE; }

TalObject *innerprobe_type_assign_specific_version_unsafe(TalObject *, TalObject *args) {
    TalTypeObject *type;
    unsigned int version;
    if (!TalArg_ParseTuple(args, "Oi:type_assign_specific_version_unsafe", &type, &version)) {
        return nullptr;
    }
    /* Any other object would be read as a type record. */
    if (!TalType_Check(reinterpret_cast<TalObject *>(type))) {
        TalErr_Format(TalExc_TypeError, "expected a type, got %R", reinterpret_cast<TalObject *>(type));
        return nullptr;
    }
    // A type marked immutable ends in an assertion rather than an exception, so callers must pass
    // only types that can be changed.
    INNERPROBE_ASSERT(!TalType_HasFeature(type, Tal_TPFLAGS_IMMUTABLETYPE));
    _TalType_SetVersion(type, version);
    Tal_RETURN_NONE;
}

TalObject *innerprobe_get_static_builtin_types(TalObject *, TalObject *) { return _TalStaticType_GetBuiltins(); }

TalObject *innerprobe_identify_type_slot_wrappers(TalObject *, TalObject *) {
    return _TalType_GetSlotWrapperNames();
}

TalObject *innerprobe_has_deferred_refcount(TalObject *, TalObject *) { Tal_RETURN_FALSE; }

TalObject *innerprobe_is_static_immortal(TalObject *, TalObject *obj) {
    return TalBool_FromLong((obj->ob_flags & _Tal_STATICALLY_ALLOCATED_FLAG) != 0);
}

TalObject *innerprobe_incref_decref_delayed(TalObject *, TalObject *obj) {
    // The caller still holds its reference to the argument, so the pair leaves the count as it was
    // and the second step can't destroy the object.
    Tal_INCREF(obj);
    Tal_DECREF(obj);
    Tal_RETURN_NONE;
}

TalObject *innerprobe_get_next_dict_keys_version(TalObject *, TalObject *) {
    return TalLong_FromUnsignedLong(TalInterpreterState_Get()->next_dict_keys_version);
}

TalObject *innerprobe_get_rare_event_counters(TalObject *, TalObject *) {
    const uint8_t *c = TalInterpreterState_Get()->rare_events;
    // The counters are single bytes, so each reported number is between 0 and 255. They are
    // widened because the k format reads an unsigned long.
    return Tal_BuildValue("{sksksksksk}", "set_class", (unsigned long)c[TAL_RARE_EVENT_SET_CLASS], "set_bases",
                          (unsigned long)c[TAL_RARE_EVENT_SET_BASES], "set_eval_frame_func",
                          (unsigned long)c[TAL_RARE_EVENT_SET_EVAL_FRAME], "builtin_dict",
                          (unsigned long)c[TAL_RARE_EVENT_BUILTIN_DICT], "func_modification",
                          (unsigned long)c[TAL_RARE_EVENT_FUNC_MODIFICATION]);
}

TalObject *innerprobe_reset_rare_event_counters(TalObject *, TalObject *) {
    TalInterpreterState *interp = TalInterpreterState_Get();
    // The size is taken from the array itself, so the reset follows along if further kinds of
    // event are added.
    memset(interp->rare_events, 0, sizeof interp->rare_events);
    Tal_RETURN_NONE;
}
