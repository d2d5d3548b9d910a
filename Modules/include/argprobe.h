/* Shared pieces of the _argprobe units: the probe assertion, which stays
   in release builds, and the tuple packing most probes return with. */
#ifndef TALVO_ARGPROBE_H
#define TALVO_ARGPROBE_H

#include "Tal.h"

#include <initializer_list>

/* Prints the failed expression with unit, line and function, then aborts;
   unlike assert() it does not vanish under NDEBUG. */
[[noreturn]] void argprobe_assert_failed(const char *expr, const char *file, int line, const char *func);

#define ARGPROBE_ASSERT(expr) ((expr) ? (void)0 : argprobe_assert_failed(#expr, __FILE__, __LINE__, __func__))

/* A new tuple holding each object as a new reference, NULL shown as None.
   A freed or corrupted object raises AssertionError naming its position. */
TalObject *pack_arguments_newref(std::initializer_list<TalObject *> args);

/* The deprecated-call-form probes of the second unit, added after the
   module's own table. */
extern TalMethodDef argprobe_deprecated_methods[];

/* The types with deprecated constructor call forms, same unit. */
extern TalTypeObject DeprStarNew_Type, DeprKwdNew_Type, DeprStarInit_Type, DeprKwdInit_Type,
    DeprStarInitNoInline_Type, DeprKwdInitNoInline_Type;

#endif
