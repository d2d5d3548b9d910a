/* Basic types and export macros shared by every header of the native interface. */
#ifndef TAL_PORT_H
#define TAL_PORT_H

#include <stddef.h>
#include <stdint.h>
#include <limits.h>
#include <sys/types.h>

#ifdef __cplusplus
#define TAL_EXTERN_C_BEGIN extern "C" {
#define TAL_EXTERN_C_END }
#else
#define TAL_EXTERN_C_BEGIN
#define TAL_EXTERN_C_END
#endif

/* Symbols of the runtime library carry default visibility; everything else in
   the library is hidden. */
#ifndef TAL_API
#define TAL_API __attribute__((visibility("default")))
#endif
/* Extension modules export only their entry points. */
#ifdef __cplusplus
#define TAL_MODINIT_FUNC extern "C" __attribute__((visibility("default"))) TalObject *
#else
#define TAL_MODINIT_FUNC __attribute__((visibility("default"))) TalObject *
#endif

typedef ssize_t Tal_ssize_t;
typedef Tal_ssize_t Tal_hash_t;
typedef size_t Tal_uhash_t;

#define TAL_SSIZE_T_MAX ((Tal_ssize_t)(((size_t)-1) >> 1))
#define TAL_SSIZE_T_MIN (-TAL_SSIZE_T_MAX - 1)
#define TAL_SIZE_MAX SIZE_MAX

#define Tal_ARRAY_LENGTH(array) (sizeof(array) / sizeof((array)[0]))
#define Tal_MIN(x, y) (((x) > (y)) ? (y) : (x))
#define Tal_MAX(x, y) (((x) > (y)) ? (x) : (y))
#define Tal_ABS(x) ((x) < 0 ? -(x) : (x))
#define Tal_UNUSED(name) _unused_##name __attribute__((unused))
#define Tal_UNREACHABLE() __builtin_unreachable()
#define Tal_LOCAL_INLINE(type) static inline type
#define Tal_CHARMASK(c) ((unsigned char)((c)&0xff))
#define _Tal_STACK_GROWS_DOWN 1
#define ALIGNOF_MAX_ALIGN_T 16

/* Size of the largest platform types, as this machine's headers give them. */
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_LONG 8
#define SIZEOF_INT 4
#define SIZEOF_WCHAR_T 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_DOUBLE 8
#define SIZEOF_FLOAT 4
#define SIZEOF_TIME_T 8
#define TAL_LITTLE_ENDIAN 1

#endif
