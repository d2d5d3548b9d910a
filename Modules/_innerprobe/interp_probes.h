/* _innerprobe main unit: probes of sub-interpreters and cross-interpreter data. The entries below stand in the
   module definition's method table (main.cpp); the functions live in
   interp_probes.cpp. */
#pragma once

#include "innerprobe.h"

// Declares the probe functions and turns their names into method table rows, so a probe is
// reachable from a script only if it has both a declaration here and a row in the list at the end.
// The list expands inside the array innerprobe_methods, and the runtime then calls the functions
// through that table. The calling flag in a row has to agree with the parameters declared here.
TalObject *innerprobe_create_interpreter(TalObject *, TalObject *args, TalObject *kwargs);
TalObject *innerprobe_destroy_interpreter(TalObject *, TalObject *args, TalObject *kwargs);
TalObject *innerprobe_exec_interpreter(TalObject *, TalObject *args, TalObject *kwargs);
TalObject *innerprobe_run_in_subinterp_with_config(TalObject *, TalObject *args, TalObject *kwargs);
// Takes its one argument directly as an object, not packed in a tuple, which is why its row uses
// METH_O.
TalObject *innerprobe_normalize_interp_id(TalObject *, TalObject *idobj);
TalObject *innerprobe_next_interpreter_id(TalObject *, TalObject *);
TalObject *innerprobe_unused_interpreter_id(TalObject *, TalObject *);
TalObject *innerprobe_interpreter_exists(TalObject *, TalObject *id);
TalObject *innerprobe_get_interpreter_refcount(TalObject *, TalObject *id);
TalObject *innerprobe_link_interpreter_refcount(TalObject *, TalObject *id);
TalObject *innerprobe_unlink_interpreter_refcount(TalObject *, TalObject *id);
TalObject *innerprobe_interpreter_refcount_linked(TalObject *, TalObject *id);
TalObject *innerprobe_get_crossinterp_data(TalObject *, TalObject *args, TalObject *kwargs);
TalObject *innerprobe_restore_crossinterp_data(TalObject *, TalObject *args);
TalObject *innerprobe_pending_threadfunc(TalObject *, TalObject *args, TalObject *kwargs);
TalObject *innerprobe_pending_identify(TalObject *, TalObject *args);
TalObject *innerprobe_get_interp_settings(TalObject *, TalObject *args);
TalObject *innerprobe_clear_extension(TalObject *, TalObject *args);

// clang-format off
#define INNERPROBE_INTERP_KW(name) \
    {#name, _TalCFunction_CAST(innerprobe_##name), METH_VARARGS | METH_KEYWORDS, nullptr},
// The name is both quoted and pasted after innerprobe_, so clear_extension gives the row
// {"clear_extension", innerprobe_clear_extension, METH_VARARGS, nullptr}. Without a cast, the
// compiler still checks the function's type, unlike in the keyword form above.
#define INNERPROBE_INTERP_ARGS(name) {#name, innerprobe_##name, METH_VARARGS, nullptr},
#define INNERPROBE_INTERP_O(name) {#name, innerprobe_##name, METH_O, nullptr},
#define INNERPROBE_INTERP_NOARGS(name) {#name, innerprobe_##name, METH_NOARGS, nullptr},

// The row macros supply their own trailing commas, so none stand between the entries. There is no
// null end row here, because more rows follow in the array, which ends itself.
#define INNERPROBE_INTERP_METHODS \
    INNERPROBE_INTERP_KW(create_interpreter) \
    INNERPROBE_INTERP_KW(destroy_interpreter) \
    INNERPROBE_INTERP_KW(exec_interpreter) \
    INNERPROBE_INTERP_KW(run_in_subinterp_with_config) \
    INNERPROBE_INTERP_O(normalize_interp_id) \
    INNERPROBE_INTERP_NOARGS(next_interpreter_id) \
    INNERPROBE_INTERP_NOARGS(unused_interpreter_id) \
    INNERPROBE_INTERP_O(interpreter_exists) \
    INNERPROBE_INTERP_O(get_interpreter_refcount) \
    INNERPROBE_INTERP_O(link_interpreter_refcount) \
    INNERPROBE_INTERP_O(unlink_interpreter_refcount) \
    INNERPROBE_INTERP_O(interpreter_refcount_linked) \
    INNERPROBE_INTERP_KW(get_crossinterp_data) \
    INNERPROBE_INTERP_ARGS(restore_crossinterp_data) \
    INNERPROBE_INTERP_KW(pending_threadfunc) \
    INNERPROBE_INTERP_ARGS(pending_identify) \
    INNERPROBE_INTERP_ARGS(get_interp_settings) \
    INNERPROBE_INTERP_ARGS(clear_extension)
// clang-format on
