/* Immutable bytes, mutable bytearray and the bytes writer. */
#ifndef TAL_BYTESOBJECT_H
#define TAL_BYTESOBJECT_H

#include "object.h"
#include <stdarg.h>

/* Gives C code two byte-string representations and two ways to build one. A bytes object holds its
   data inside the object itself, while a bytearray points at separate storage that can be resized
   in place. The inline checks and accessors read object heads directly and do no validation, so a
   type check has to come before them. Builders start from a create or init call, hand out a raw
   write position, and end in a finish call that yields an object or a discard or dealloc call that
   drops the work. */
TAL_EXTERN_C_BEGIN

/* Bytes keep their length in the variable head and a zero byte after the
   data, which starts at offset 32. */
typedef struct {
    TalObject_VAR_HEAD
    Tal_hash_t ob_shash; /* -1 until computed */
    /* Declared with one element, but the data runs on past the end of the struct. A value of 5
       bytes occupies offsets 32 to 36 with its zero byte at 37, so it needs 38 bytes. Size
       allocations from the offset of this field, since sizeof may include tail padding. */
    char ob_sval[1];
} TalBytesObject;

TAL_API extern TalTypeObject TalBytes_Type;
TAL_API extern TalTypeObject TalBytesIter_Type;
/* Tests a flag on the type, so subclasses pass without a walk over their bases. */
static inline int TalBytes_Check(const void *op) {
    return TalType_FastSubclass(Tal_TYPE(op), Tal_TPFLAGS_BYTES_SUBCLASS);
}
/* Compares the type pointer itself, so a subclass of bytes fails here although it passes
   TalBytes_Check. */
static inline int TalBytes_CheckExact(const void *op) { return Tal_IS_TYPE(op, &TalBytes_Type); }
/* The pointer leads into the object, so it is valid no longer than the object is. The cast drops
   const but does not make shared bytes fit to modify: a hash already cached in ob_shash would no
   longer match. */
static inline char *TalBytes_AS_STRING(const void *op) { return (char *)((TalBytesObject *)op)->ob_sval; }
static inline Tal_ssize_t TalBytes_GET_SIZE(const void *op) { return Tal_SIZE(op); }

TAL_API TalObject *TalBytes_FromStringAndSize(const char *v, Tal_ssize_t len);
TAL_API TalObject *TalBytes_FromString(const char *v);
TAL_API TalObject *TalBytes_FromObject(TalObject *o);
TAL_API TalObject *TalBytes_FromFormat(const char *format, ...);
TAL_API TalObject *TalBytes_FromFormatV(const char *format, va_list vargs);
TAL_API Tal_ssize_t TalBytes_Size(TalObject *o);
TAL_API char *TalBytes_AsString(TalObject *o);
TAL_API int TalBytes_AsStringAndSize(TalObject *o, char **s, Tal_ssize_t *len);
TAL_API void TalBytes_Concat(TalObject **pv, TalObject *w);
TAL_API void TalBytes_ConcatAndDel(TalObject **pv, TalObject *w);
/* Takes the address of the caller's reference because inline data cannot grow without the object
   itself possibly moving. Reload *pv and pointers into its data after the call. */
TAL_API int _TalBytes_Resize(TalObject **pv, Tal_ssize_t newsize);
TAL_API TalObject *TalBytes_Join(TalObject *sep, TalObject *iterable);
TAL_API TalObject *TalBytes_Repr(TalObject *o, int smartquotes);
TAL_API TalObject *TalBytes_DecodeEscape(const char *s, Tal_ssize_t len, const char *errors, Tal_ssize_t unused,
                                         const char *recode_encoding);
TAL_API Tal_ssize_t _TalBytes_Find(const char *haystack, Tal_ssize_t len_haystack, const char *needle,
                                   Tal_ssize_t len_needle, Tal_ssize_t offset);
TAL_API Tal_ssize_t _TalBytes_ReverseFind(const char *haystack, Tal_ssize_t len_haystack, const char *needle,
                                          Tal_ssize_t len_needle, Tal_ssize_t offset);
TAL_API void _TalBytes_Repeat(char *dest, Tal_ssize_t len_dest, const char *src, Tal_ssize_t len_src);
TAL_API TalObject *_Tal_strhex(const char *argbuf, Tal_ssize_t arglen);
TAL_API TalObject *_Tal_strhex_bytes(const char *argbuf, Tal_ssize_t arglen);
TAL_API TalObject *_Tal_strhex_with_sep(const char *argbuf, Tal_ssize_t arglen, TalObject *sep,
                                        int bytes_per_group);
TAL_API TalObject *_Tal_strhex_bytes_with_sep(const char *argbuf, Tal_ssize_t arglen, TalObject *sep,
                                              int bytes_per_group);
TAL_API extern const char Tal_hexdigits[]; /* "0123456789abcdef" */

/* The growable bytes builder. */
typedef struct TalBytesWriter TalBytesWriter;
TAL_API TalBytesWriter *TalBytesWriter_Create(Tal_ssize_t size);
TAL_API void TalBytesWriter_Discard(TalBytesWriter *writer);
TAL_API TalObject *TalBytesWriter_Finish(TalBytesWriter *writer);
TAL_API TalObject *TalBytesWriter_FinishWithSize(TalBytesWriter *writer, Tal_ssize_t size);
TAL_API TalObject *TalBytesWriter_FinishWithPointer(TalBytesWriter *writer, void *buf);
TAL_API void *TalBytesWriter_GetData(TalBytesWriter *writer);
TAL_API Tal_ssize_t TalBytesWriter_GetSize(TalBytesWriter *writer);
TAL_API int TalBytesWriter_WriteBytes(TalBytesWriter *writer, const void *bytes, Tal_ssize_t size);
TAL_API int TalBytesWriter_Format(TalBytesWriter *writer, const char *format, ...);
TAL_API int TalBytesWriter_Resize(TalBytesWriter *writer, Tal_ssize_t size);
TAL_API int TalBytesWriter_Grow(TalBytesWriter *writer, Tal_ssize_t size);
/* Takes the current write position and returns the one to go on with, because growing can move the
   storage under buf. */
TAL_API void *TalBytesWriter_GrowAndUpdatePointer(TalBytesWriter *writer, Tal_ssize_t size, void *buf);

/* The stack form of the bytes writer. */
typedef struct {
    TalObject *buffer;
    Tal_ssize_t allocated;
    Tal_ssize_t min_size;
    int use_bytearray;
    int overallocate;
    int use_small_buffer;
    /* Storage inside the struct itself, so a pointer into it dies with the writer, and a bytewise
       copy of the writer would leave such pointers aimed at the old one. */
    char small_buffer[512];
} _TalBytesWriter;
TAL_API void _TalBytesWriter_Init(_TalBytesWriter *writer);
TAL_API TalObject *_TalBytesWriter_Finish(_TalBytesWriter *writer, void *str);
TAL_API void _TalBytesWriter_Dealloc(_TalBytesWriter *writer);
TAL_API void *_TalBytesWriter_Alloc(_TalBytesWriter *writer, Tal_ssize_t size);
/* The write position str is not stored in the writer. The caller passes it in and must continue
   from the returned pointer. */
TAL_API void *_TalBytesWriter_Prepare(_TalBytesWriter *writer, void *str, Tal_ssize_t size);
TAL_API void *_TalBytesWriter_Resize(_TalBytesWriter *writer, void *str, Tal_ssize_t size);
TAL_API void *_TalBytesWriter_WriteBytes(_TalBytesWriter *writer, void *str, const void *bytes, Tal_ssize_t size);

/* bytearray */
typedef struct {
    TalObject_VAR_HEAD
    Tal_ssize_t ob_alloc;   /* bytes allocated in ob_bytes */
    char *ob_bytes;         /* allocated storage */
    /* Being separate from ob_bytes, it lets bytes be dropped from the front without moving the
       rest. With ob_alloc 16 and ob_start three bytes in, 13 bytes remain from ob_start on. Memory
       must be released through ob_bytes, not through this pointer. */
    char *ob_start;         /* logical start inside ob_bytes */
    Tal_ssize_t ob_exports; /* live buffer exports; resizing is refused while > 0 */
} TalByteArrayObject;

TAL_API extern TalTypeObject TalByteArray_Type;
TAL_API extern TalTypeObject TalByteArrayIter_Type;
static inline int TalByteArray_CheckExact(const void *op) { return Tal_IS_TYPE(op, &TalByteArray_Type); }
/* Tries the cheap pointer comparison first and asks for the subtype relation only when it fails. */
static inline int TalByteArray_Check(const void *op) {
    return TalByteArray_CheckExact(op) || TalType_IsSubtype(Tal_TYPE(op), &TalByteArray_Type);
}
/* At size 0 the result is a string literal and ob_start is not read. That pointer must not be
   written through and does not lie in the object's storage. */
static inline char *TalByteArray_AS_STRING(const void *op) {
    return Tal_SIZE(op) ? ((TalByteArrayObject *)op)->ob_start : (char *)"";
}
static inline Tal_ssize_t TalByteArray_GET_SIZE(const void *op) { return Tal_SIZE(op); }
TAL_API TalObject *TalByteArray_FromObject(TalObject *o);
TAL_API TalObject *TalByteArray_FromStringAndSize(const char *s, Tal_ssize_t len);
TAL_API TalObject *TalByteArray_Concat(TalObject *a, TalObject *b);
TAL_API Tal_ssize_t TalByteArray_Size(TalObject *o);
TAL_API char *TalByteArray_AsString(TalObject *o);
TAL_API int TalByteArray_Resize(TalObject *o, Tal_ssize_t len);

TAL_EXTERN_C_END

#endif
