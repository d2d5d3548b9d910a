/* _innerprobe main unit: probes of runtime state, memory and object internals. The entries below stand in the
   module definition's method table (main.cpp); the functions live in
   state_probes.cpp. */
#pragma once

#include "innerprobe.h"

// What the second parameter holds depends on the flags in the table below: nothing for
// METH_NOARGS, the single argument itself for METH_O, and a tuple to be parsed for METH_VARARGS.
TalObject *innerprobe_get_configs(TalObject *, TalObject *);
TalObject *innerprobe_get_recursion_depth(TalObject *, TalObject *);
TalObject *innerprobe_get_c_recursion_remaining(TalObject *, TalObject *);
// The number depends on how deep the call is, so two calls may differ.
TalObject *innerprobe_get_stack_pointer(TalObject *, TalObject *);
TalObject *innerprobe_get_stack_margin(TalObject *, TalObject *);
// Replaces the stack limits of the calling thread for a moment and resets them before it returns;
// a failed check aborts instead of raising.
TalObject *innerprobe_test_threadstate_set_stack_protection(TalObject *, TalObject *);
TalObject *innerprobe_reset_path_config(TalObject *, TalObject *);
TalObject *innerprobe_get_getpath_codeobject(TalObject *, TalObject *);
TalObject *innerprobe_normalize_path(TalObject *, TalObject *);
// Takes a str, then optionally a locale flag and the name of an error handler, and returns bytes.
// The decoding counterpart takes bytes with the same options and returns a str.
TalObject *innerprobe_EncodeLocaleEx(TalObject *, TalObject *);
TalObject *innerprobe_DecodeLocaleEx(TalObject *, TalObject *);
TalObject *innerprobe_talmem_getallocatorsname(TalObject *, TalObject *);
TalObject *innerprobe_get_tracked_heap_size(TalObject *, TalObject *);
// This check and the three after it return None when the runtime sees the object as freed and
// raise AssertionError when it does not.
TalObject *innerprobe_check_talobject_null_is_freed(TalObject *, TalObject *);
TalObject *innerprobe_check_talobject_uninitialized_is_freed(TalObject *, TalObject *);
// Raises RuntimeError unless a debug allocator is active, and so does the check that follows.
TalObject *innerprobe_check_talobject_forbidden_bytes_is_freed(TalObject *, TalObject *);
TalObject *innerprobe_check_talobject_freed_is_freed(TalObject *, TalObject *);
TalObject *innerprobe_TalTraceMalloc_GetTraceback(TalObject *, TalObject *);
TalObject *innerprobe_test_tstate_capi(TalObject *, TalObject *);
// The caller supplies the hash along with the key, so it must match the one the dict stored for
// the key to be found.
TalObject *innerprobe_dict_getitem_knownhash(TalObject *, TalObject *);
TalObject *innerprobe_hamt(TalObject *, TalObject *);
TalObject *innerprobe_TransformDecimalAndSpaceToASCII(TalObject *, TalObject *);
TalObject *innerprobe_has_split_table(TalObject *, TalObject *);
// Answers False for whatever object it is given.
TalObject *innerprobe_has_inline_values(TalObject *, TalObject *);
TalObject *innerprobe_get_object_dict_values(TalObject *, TalObject *);
// Writes the given version into the type itself, so the change outlasts the call.
TalObject *innerprobe_type_assign_specific_version_unsafe(TalObject *, TalObject *);
TalObject *innerprobe_get_static_builtin_types(TalObject *, TalObject *);
TalObject *innerprobe_identify_type_slot_wrappers(TalObject *, TalObject *);
TalObject *innerprobe_has_deferred_refcount(TalObject *, TalObject *);
TalObject *innerprobe_is_static_immortal(TalObject *, TalObject *);
TalObject *innerprobe_incref_decref_delayed(TalObject *, TalObject *);
TalObject *innerprobe_get_next_dict_keys_version(TalObject *, TalObject *);
TalObject *innerprobe_get_rare_event_counters(TalObject *, TalObject *);
// Clears the counts for the whole interpreter, so readings taken earlier can't be compared with
// later ones.
TalObject *innerprobe_reset_rare_event_counters(TalObject *, TalObject *);

// clang-format off
#define INNERPROBE_STATE_ENTRY(name, flags) {#name, innerprobe_##name, flags, nullptr},

// An entry's name is used twice, as the visible string and as the end of the function name, so
// renaming a function here also renames it for callers. The two entries with a leading underscore
// are written out because pasting their names would give functions that are not declared. Each
// entry brings its own comma, so the list goes into an array initializer as it is, and the
// terminating entry has to come from there. The flags must agree with how a function reads its
// second parameter.
#define INNERPROBE_STATE_METHODS \
    INNERPROBE_STATE_ENTRY(get_configs, METH_NOARGS) \
    INNERPROBE_STATE_ENTRY(get_recursion_depth, METH_NOARGS) \
    INNERPROBE_STATE_ENTRY(get_c_recursion_remaining, METH_NOARGS) \
    INNERPROBE_STATE_ENTRY(get_stack_pointer, METH_NOARGS) \
    INNERPROBE_STATE_ENTRY(get_stack_margin, METH_NOARGS) \
    INNERPROBE_STATE_ENTRY(test_threadstate_set_stack_protection, METH_NOARGS) \
    INNERPROBE_STATE_ENTRY(reset_path_config, METH_NOARGS) \
    INNERPROBE_STATE_ENTRY(get_getpath_codeobject, METH_NOARGS) \
    INNERPROBE_STATE_ENTRY(normalize_path, METH_O) \
    INNERPROBE_STATE_ENTRY(EncodeLocaleEx, METH_VARARGS) \
    INNERPROBE_STATE_ENTRY(DecodeLocaleEx, METH_VARARGS) \
    INNERPROBE_STATE_ENTRY(talmem_getallocatorsname, METH_NOARGS) \
    INNERPROBE_STATE_ENTRY(get_tracked_heap_size, METH_NOARGS) \
    INNERPROBE_STATE_ENTRY(check_talobject_null_is_freed, METH_NOARGS) \
    INNERPROBE_STATE_ENTRY(check_talobject_uninitialized_is_freed, METH_NOARGS) \
    INNERPROBE_STATE_ENTRY(check_talobject_forbidden_bytes_is_freed, METH_NOARGS) \
    INNERPROBE_STATE_ENTRY(check_talobject_freed_is_freed, METH_NOARGS) \
    {"_TalTraceMalloc_GetTraceback", innerprobe_TalTraceMalloc_GetTraceback, METH_VARARGS, nullptr}, \
    INNERPROBE_STATE_ENTRY(test_tstate_capi, METH_NOARGS) \
    INNERPROBE_STATE_ENTRY(dict_getitem_knownhash, METH_VARARGS) \
    INNERPROBE_STATE_ENTRY(hamt, METH_NOARGS) \
    {"_TalUnicode_TransformDecimalAndSpaceToASCII", innerprobe_TransformDecimalAndSpaceToASCII, METH_O, nullptr}, \
    INNERPROBE_STATE_ENTRY(has_split_table, METH_O) \
    INNERPROBE_STATE_ENTRY(has_inline_values, METH_O) \
    INNERPROBE_STATE_ENTRY(get_object_dict_values, METH_O) \
    INNERPROBE_STATE_ENTRY(type_assign_specific_version_unsafe, METH_VARARGS) \
    INNERPROBE_STATE_ENTRY(get_static_builtin_types, METH_NOARGS) \
    INNERPROBE_STATE_ENTRY(identify_type_slot_wrappers, METH_NOARGS) \
    INNERPROBE_STATE_ENTRY(has_deferred_refcount, METH_O) \
    INNERPROBE_STATE_ENTRY(is_static_immortal, METH_O) \
    INNERPROBE_STATE_ENTRY(incref_decref_delayed, METH_O) \
    INNERPROBE_STATE_ENTRY(get_next_dict_keys_version, METH_NOARGS) \
    INNERPROBE_STATE_ENTRY(get_rare_event_counters, METH_NOARGS) \
    INNERPROBE_STATE_ENTRY(reset_rare_event_counters, METH_NOARGS)
// clang-format on
