/* _stableprobe: what every unit shares. Each unit defines
   TAL_STABLE_INTERFACE to its own level before including this header (so
   the helpers below compile at that level: they are internal to each
   unit), adds one method table and maybe types, and is run in order by
   the entry in module.cpp.

   The wrapper conventions: None stands for a null pointer; a result comes
   back as the runtime gave it (objects unchanged, borrowed ones with a new
   reference, flags, statuses and sizes as int objects); a lookup that
   finds nothing without an error gives the class of the exception Talvo
   code would see; outputs are preset to the UNINITIALIZED_* markers. A
   runtime that breaks its own contract ends the process through
   STABLEPROBE_ASSERT, which stays in release builds. */
#ifndef TALVO_STABLEPROBE_H
#define TALVO_STABLEPROBE_H

#include "Tal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define UNINITIALIZED_PTR ((void *)"uninitialized")
#define UNINITIALIZED_SIZE ((Tal_ssize_t)236892191)
#define UNINITIALIZED_NUMBER 63256717

[[noreturn]] inline void stableprobe_assert_failed(const char *expr, const char *file, int line,
                                                   const char *func) {
    std::fprintf(stderr, "%s:%d: %s: Assertion '%s' failed.\n", file, line, func, expr);
    std::fflush(stderr);
    std::abort();
}

#define STABLEPROBE_ASSERT(expr) \
    ((expr) ? (void)0 : stableprobe_assert_failed(#expr, __FILE__, __LINE__, __func__))

/* Unit initialisers, in the entry's order. */
int stableprobe_init_abstract(TalObject *module);
int stableprobe_init_bytearray(TalObject *module);
int stableprobe_init_bytes(TalObject *module);
int stableprobe_init_codec(TalObject *module);
int stableprobe_init_complex(TalObject *module);
int stableprobe_init_dict(TalObject *module);
int stableprobe_init_eval(TalObject *module);
int stableprobe_init_float(TalObject *module);
int stableprobe_init_heaptype_relative(TalObject *module);
int stableprobe_init_import(TalObject *module);
int stableprobe_init_list(TalObject *module);
int stableprobe_init_long(TalObject *module);
int stableprobe_init_object(TalObject *module);
int stableprobe_init_talos(TalObject *module);
int stableprobe_init_set(TalObject *module);
int stableprobe_init_sys(TalObject *module);
int stableprobe_init_tuple(TalObject *module);
int stableprobe_init_unicode(TalObject *module);
int stableprobe_init_vectorcall(TalObject *module);
int stableprobe_init_version(TalObject *module);
int stableprobe_init_file(TalObject *module);

namespace {

/* None given for an object argument stands for a null pointer. */
inline TalObject *nullable(TalObject *obj) { return obj == Tal_None ? nullptr : obj; }

inline TalObject *object_result(TalObject *result) { return result; }

inline TalObject *borrowed_result(TalObject *result) { return result == nullptr ? nullptr : Tal_NewRef(result); }

inline TalObject *flag_result(long flag) { return TalLong_FromLong(flag); }

inline TalObject *status_result(int status) {
    if (status == -1) {
        STABLEPROBE_ASSERT(TalErr_Occurred());
        return nullptr;
    }
    STABLEPROBE_ASSERT(!TalErr_Occurred());
    return TalLong_FromLong(status);
}

inline TalObject *double_result(double value) {
    if (value == -1.0 && TalErr_Occurred()) return nullptr;
    return TalFloat_FromDouble(value);
}

inline TalObject *size_result(Tal_ssize_t size) {
    if (size == -1) {
        STABLEPROBE_ASSERT(TalErr_Occurred());
        return nullptr;
    }
    STABLEPROBE_ASSERT(!TalErr_Occurred());
    return TalLong_FromSsize_t(size);
}

/* A lookup's null without an error is a missing entry: the class of the
   exception Talvo code would see stands for it. */
inline TalObject *lookup_result(TalObject *result, TalObject *missing) {
    if (result != nullptr) return Tal_NewRef(result);
    if (TalErr_Occurred()) return nullptr;
    return Tal_NewRef(missing);
}

/* Type checks read the type of the object's head: a null pointer has none. */
inline bool refuse_null(TalObject *obj) {
    if (obj != nullptr) return false;
    TalErr_Format(TalExc_SystemError, "null object passed to a type check");
    return true;
}

/* A caller's size must stay within the data it describes: limit is the
   data's length, or one more where its terminating zero may be read. */
inline bool size_beyond(const void *data, Tal_ssize_t size, Tal_ssize_t limit) {
    if (data == nullptr || size <= limit) return false;
    TalErr_Format(TalExc_ValueError, "size %zd is beyond the data's %zd bytes", size, limit);
    return true;
}

}  // namespace

#endif
