/* Shared pieces of the _hostprobe units: the probe assertion (kept in
   every build), the output markers, the module state accessor and the
   table of unit initialisers that the module entry runs in order.

   Each unit is one source file under Modules/_hostprobe/ and exports one
   initialiser, hostprobe_init_<unit>, that adds the unit's functions, types
   and constants to the module and returns 0, or -1 with an exception set. */
#ifndef TALVO_HOSTPROBE_H
#define TALVO_HOSTPROBE_H

#include "Tal.h"

/* Prints the failed expression with unit, line and function, then aborts;
   unlike assert() it does not vanish under NDEBUG. */
[[noreturn]] void hostprobe_assert_failed(const char *expr, const char *file, int line, const char *func);

#define HOSTPROBE_ASSERT(expr) ((expr) ? (void)0 : hostprobe_assert_failed(#expr, __FILE__, __LINE__, __func__))

/* Presets of output parameters, so that an untouched output can be told
   from one the runtime set to NULL. */
extern const char hostprobe_uninitialized_text[];
#define UNINITIALIZED_PTR ((TalObject *)(void *)hostprobe_uninitialized_text)
#define UNINITIALIZED_SIZE ((Tal_ssize_t)236892191)
#define UNINITIALIZED_NUMBER 63256717

/* The module state: the error class _hostprobe.error. */
struct HostprobeState {
    TalObject *error;
};

/* The state of the module, asserted to exist. */
HostprobeState *get_hostprobe_state(TalObject *module);

/* The units in the order the entry runs them. */
// clang-format off
#define HOSTPROBE_UNITS(X) \
    X(vectorcall) \
    X(heaptype) \
    X(abstract) \
    X(bytes) \
    X(unicode) \
    X(getargs) \
    X(datetime) \
    X(docstring) \
    X(mem) \
    X(watchers) \
    X(long) \
    X(float) \
    X(complex) \
    X(numbers) \
    X(dict) \
    X(set) \
    X(list) \
    X(tuple) \
    X(structmember) \
    X(exceptions) \
    X(code) \
    X(buffer) \
    X(file) \
    X(codec) \
    X(immortal) \
    X(gc) \
    X(atomic) \
    X(run) \
    X(hash) \
    X(time) \
    X(monitoring) \
    X(object) \
    X(config) \
    X(import) \
    X(frame) \
    X(type) \
    X(function) \
    X(threads) \
    X(evaluation)
// clang-format on

// clang-format off
#define HOSTPROBE_DECLARE_UNIT(unit) int hostprobe_init_##unit(TalObject *module);
HOSTPROBE_UNITS(HOSTPROBE_DECLARE_UNIT)
#undef HOSTPROBE_DECLARE_UNIT
// clang-format on

#endif
