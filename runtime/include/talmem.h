/* The three allocator domains (raw, mem, object) and their hooks. Every
   allocation of the runtime goes through them. */
#ifndef TAL_MEM_H
#define TAL_MEM_H

#include "object.h"

TAL_EXTERN_C_BEGIN

TAL_API void *TalMem_RawMalloc(size_t size);
TAL_API void *TalMem_RawCalloc(size_t nelem, size_t elsize);
TAL_API void *TalMem_RawRealloc(void *ptr, size_t new_size);
TAL_API void TalMem_RawFree(void *ptr);

TAL_API void *TalMem_Malloc(size_t size);
TAL_API void *TalMem_Calloc(size_t nelem, size_t elsize);
TAL_API void *TalMem_Realloc(void *ptr, size_t new_size);
TAL_API void TalMem_Free(void *ptr);

TAL_API void *TalObject_Malloc(size_t size);
TAL_API void *TalObject_Calloc(size_t nelem, size_t elsize);
TAL_API void *TalObject_Realloc(void *ptr, size_t new_size);
TAL_API void TalObject_Free(void *ptr);

TAL_API char *_TalMem_RawStrdup(const char *str);
TAL_API char *_TalMem_Strdup(const char *str);

/* Typed helpers that check the multiplication for overflow. */
#define TalMem_New(type, n) \
    ((size_t)(n) > TAL_SSIZE_T_MAX / sizeof(type) ? NULL : (type *)TalMem_Malloc((size_t)(n) * sizeof(type)))
#define TalMem_Resize(p, type, n) \
    ((p) = ((size_t)(n) > TAL_SSIZE_T_MAX / sizeof(type)) \
               ? NULL \
               : (type *)TalMem_Realloc((p), (size_t)(n) * sizeof(type)))
#define TalMem_Del TalMem_Free
#define TalMem_RawNew(type, n) \
    ((size_t)(n) > TAL_SSIZE_T_MAX / sizeof(type) ? NULL : (type *)TalMem_RawMalloc((size_t)(n) * sizeof(type)))

typedef enum { TALMEM_DOMAIN_RAW, TALMEM_DOMAIN_MEM, TALMEM_DOMAIN_OBJ } TalMemAllocatorDomain;

typedef struct {
    void *ctx;
    void *(*malloc)(void *ctx, size_t size);
    void *(*calloc)(void *ctx, size_t nelem, size_t elsize);
    void *(*realloc)(void *ctx, void *ptr, size_t new_size);
    void (*free)(void *ctx, void *ptr);
} TalMemAllocatorEx;

TAL_API void TalMem_GetAllocator(TalMemAllocatorDomain domain, TalMemAllocatorEx *allocator);
TAL_API void TalMem_SetAllocator(TalMemAllocatorDomain domain, TalMemAllocatorEx *allocator);
TAL_API void TalMem_SetupDebugHooks(void);
/* Installs the debug hooks when TALVOMALLOC asks for them (at start-up). */
TAL_API void _TalMem_SetupFromEnvironment(void);
TAL_API const char *_TalMem_GetCurrentAllocatorName(void);

/* The allocation tracer (runtime/src/tracemalloc.cpp): Track and Untrack
   note or forget a block of a native domain (0, -2 when not tracing, -1
   when out of memory) and need no runtime lock; GetTraceback gives the
   traceback of a traced block ((filename, lineno), ... most recent first)
   or None. */
TAL_API int TalTraceMalloc_Track(unsigned int domain, uintptr_t ptr, size_t size);
TAL_API int TalTraceMalloc_Untrack(unsigned int domain, uintptr_t ptr);
TAL_API TalObject *_TalTraceMalloc_GetTraceback(unsigned int domain, uintptr_t ptr);

TAL_EXTERN_C_END

#endif
