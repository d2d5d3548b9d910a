/* _innerprobe: probes of the runtime's internal interface for the test
   suite. The main unit (main.cpp) holds the module definition, its state and
   the functions of the definition's method table; the exec step adds the
   tables of the further units declared below, in this order. */
#pragma once

#include "Tal.h"

#include <assert.h>
#ifdef NDEBUG
/* <assert.h> declares the C library's report only where assert() is kept;
   the probes keep their checks in release builds too. */
extern "C" [[noreturn]] void __assert_fail(const char *assertion, const char *file, unsigned int line,
                                           const char *function) noexcept;
#endif

/* Every internal self-check fails through the C library's assertion report
   and an abort, in every build. */
#define INNERPROBE_ASSERT(expr) ((expr) ? (void)0 : __assert_fail(#expr, __FILE__, __LINE__, __func__))

struct InnerprobeState {
    TalObject *record_list; /* frame recording: a list, or null */
};

/* The module state of `module` (both must exist). */
InnerprobeState *innerprobe_state(TalObject *module);

/* Each adder returns -1 when TalModule_AddFunctions fails, else 0. */
int innerprobe_add_lock_tests(TalObject *module);
int innerprobe_add_time(TalObject *module);
int innerprobe_add_set(TalObject *module);
int innerprobe_add_complex(TalObject *module);
int innerprobe_add_critical_sections(TalObject *module);
