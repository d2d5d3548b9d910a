/* Small services for native code: case-blind comparison of C strings,
   snprintf that always ends its text, lexical path normalisation, bit
   counts, the current thread state and thread id, and reference-count
   questions. */
#ifndef TAL_HELPERS_H
#define TAL_HELPERS_H

#include "object.h"
#include "talstate.h"
#include <stdarg.h>

TAL_EXTERN_C_BEGIN

/* Compare ASCII letters without regard to case (at most n bytes). */
TAL_API int TalOS_mystricmp(const char *a, const char *b);
TAL_API int TalOS_mystrnicmp(const char *a, const char *b, Tal_ssize_t n);
/* vsnprintf into str of size bytes, ended with "\0" whenever size > 0;
   returns what vsnprintf returns. */
TAL_API int TalOS_snprintf(char *str, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
TAL_API int TalOS_vsnprintf(char *str, size_t size, const char *format, va_list va);
/* Removes "." parts, repeated "/" and "x/.." pairs from path in place
   (".." at the start of a relative path stays); returns path. */
TAL_API wchar_t *_Tal_normpath(wchar_t *path, Tal_ssize_t size);
/* Bit counts, inline so that callers compute them in place. */
static inline int _Tal_popcount32(uint32_t x) { return __builtin_popcount(x); }
/* 0 for 0, else the position of the highest set bit plus one. */
static inline int _Tal_bit_length(unsigned long x) {
    return x == 0 ? 0 : (int)(sizeof(unsigned long) * 8) - __builtin_clzl(x);
}
/* The calling thread's state (NULL when it has none). */
TAL_API TalThreadState *TalThreadState_GET(void);
TAL_API unsigned long long TalThread_get_thread_ident_ex(void);
/* Weak references to obj die without calling their callbacks. */
TAL_API void TalUnstable_Object_ClearWeakRefsNoCallbacks(TalObject *obj);
/* Reference counting is never deferred here (one runtime lock): 0. */
TAL_API int TalUnstable_Object_EnableDeferredRefcount(TalObject *obj);
TAL_API int TalUnstable_Object_IsUniquelyReferenced(TalObject *obj);
/* A reference count of one: the caller's reference is the only one. */
TAL_API int TalUnstable_Object_IsUniqueReferencedTemporary(TalObject *obj);

/* The cost of editing text a into b, for suggesting near names: inserting,
   deleting or replacing a character costs 2, changing only the case of a
   letter 1. With max_cost >= 0, any answer above max_cost may stand for
   "too far". -1 with an exception on error. */
TAL_API Tal_ssize_t _Tal_UTF8_Edit_Cost(TalObject *a, TalObject *b, Tal_ssize_t max_cost);

/* Makes a type immutable: its attributes can no longer be set. Every base
   must be immutable already. 0, or -1 with TypeError. */
TAL_API int TalType_Freeze(TalTypeObject *type);

TAL_EXTERN_C_END

#endif
