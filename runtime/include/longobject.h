/* Integers of arbitrary precision, and bool.

   An int holds a tag word and an array of 30-bit digits stored in 32-bit
   units, least significant first. The tag holds the number of digits shifted
   left by 3, an immortal marker (value 4) and the sign in its two low bits
   (0 positive, 1 zero, 2 negative). Zero has no digit in use but always one
   allocated. */
#ifndef TAL_LONGOBJECT_H
#define TAL_LONGOBJECT_H

#include "object.h"

TAL_EXTERN_C_BEGIN

#define TalLong_SHIFT 30
#define TalLong_BASE ((uint32_t)1 << TalLong_SHIFT)
#define TalLong_MASK ((uint32_t)(TalLong_BASE - 1))
typedef uint32_t tal_digit;
typedef int32_t tal_sdigit;
typedef uint64_t tal_twodigits;
typedef int64_t tal_stwodigits;

#define _TalLong_SIGN_MASK 3
#define _TalLong_SIGN_POSITIVE 0
#define _TalLong_SIGN_ZERO 1
#define _TalLong_SIGN_NEGATIVE 2
#define _TalLong_IMMORTAL_BIT 4
#define _TalLong_NON_SIZE_BITS 3

typedef struct {
    TalObject_HEAD
    uintptr_t lv_tag;
    tal_digit ob_digit[1];
} TalLongObject;

TAL_API extern TalTypeObject TalLong_Type;
TAL_API extern TalTypeObject TalBool_Type;

static inline int TalLong_Check(const void *op) {
    return TalType_FastSubclass(Tal_TYPE(op), Tal_TPFLAGS_LONG_SUBCLASS);
}
static inline int TalLong_CheckExact(const void *op) { return Tal_IS_TYPE(op, &TalLong_Type); }
static inline int TalBool_Check(const void *op) { return Tal_IS_TYPE(op, &TalBool_Type); }

static inline Tal_ssize_t _TalLong_DigitCount(const TalLongObject *op) {
    return (Tal_ssize_t)(op->lv_tag >> _TalLong_NON_SIZE_BITS);
}
static inline int _TalLong_IsCompact(const TalLongObject *op) {
    return op->lv_tag < (2 << _TalLong_NON_SIZE_BITS);
}
/* Value of a compact int (at most one digit). */
static inline Tal_ssize_t _TalLong_CompactValue(const TalLongObject *op) {
    Tal_ssize_t sign = 1 - (Tal_ssize_t)(op->lv_tag & _TalLong_SIGN_MASK);
    return sign * (Tal_ssize_t)op->ob_digit[0];
}
#define TalUnstable_Long_IsCompact(op) _TalLong_IsCompact(op)
#define TalUnstable_Long_CompactValue(op) _TalLong_CompactValue(op)

TAL_API TalObject *TalLong_FromLong(long v);
TAL_API TalObject *TalLong_FromUnsignedLong(unsigned long v);
TAL_API TalObject *TalLong_FromLongLong(long long v);
TAL_API TalObject *TalLong_FromUnsignedLongLong(unsigned long long v);
TAL_API TalObject *TalLong_FromSsize_t(Tal_ssize_t v);
TAL_API TalObject *TalLong_FromSize_t(size_t v);
TAL_API TalObject *TalLong_FromInt32(int32_t v);
TAL_API TalObject *TalLong_FromUInt32(uint32_t v);
TAL_API TalObject *TalLong_FromInt64(int64_t v);
TAL_API TalObject *TalLong_FromUInt64(uint64_t v);
TAL_API TalObject *TalLong_FromDouble(double v);
TAL_API TalObject *TalLong_FromVoidPtr(void *p);
TAL_API TalObject *TalLong_FromString(const char *str, char **pend, int base);
TAL_API TalObject *TalLong_FromUnicodeObject(TalObject *u, int base);
TAL_API TalObject *_TalLong_FromBytes(const char *s, Tal_ssize_t len, int base);
TAL_API TalObject *_TalLong_FromTime_t(time_t t);
TAL_API TalObject *_TalLong_FromUid(uid_t uid);
TAL_API TalObject *_TalLong_FromGid(gid_t gid);

/* Conversions to C values accept ints and objects with __index__. An
   out-of-range value raises OverflowError "Talvo int too large to convert
   to C <type>"; -1 (or the type's all-ones value) with an exception on
   error. */
TAL_API long TalLong_AsLong(TalObject *o);
TAL_API long TalLong_AsLongAndOverflow(TalObject *o, int *overflow);
TAL_API int TalLong_AsInt(TalObject *o);
TAL_API long long TalLong_AsLongLong(TalObject *o);
TAL_API long long TalLong_AsLongLongAndOverflow(TalObject *o, int *overflow);
TAL_API Tal_ssize_t TalLong_AsSsize_t(TalObject *o);
TAL_API size_t TalLong_AsSize_t(TalObject *o);
TAL_API unsigned long TalLong_AsUnsignedLong(TalObject *o);
TAL_API unsigned long long TalLong_AsUnsignedLongLong(TalObject *o);
TAL_API unsigned long TalLong_AsUnsignedLongMask(TalObject *o);
TAL_API unsigned long long TalLong_AsUnsignedLongLongMask(TalObject *o);
TAL_API int TalLong_AsInt32(TalObject *o, int32_t *value);
TAL_API int TalLong_AsUInt32(TalObject *o, uint32_t *value);
TAL_API int TalLong_AsInt64(TalObject *o, int64_t *value);
TAL_API int TalLong_AsUInt64(TalObject *o, uint64_t *value);
TAL_API double TalLong_AsDouble(TalObject *o);
TAL_API void *TalLong_AsVoidPtr(TalObject *o);
TAL_API time_t _TalLong_AsTime_t(TalObject *o);

/* Native byte conversion. Flags: -1 the defaults (native order, a positive
   value may use the sign bit of an unsigned buffer, no __index__);
   otherwise the order 0 big endian, 1 little endian, 3 native (little
   endian on this machine), plus 4 for an unsigned buffer, 8 to reject
   negative values and 16 to accept objects with __index__.
   TalLong_AsNativeBytes returns the number of bytes the value needs (the
   whole value was written when that is not above n), or -1 with an
   exception. */
#define Tal_ASNATIVEBYTES_DEFAULTS -1
#define Tal_ASNATIVEBYTES_BIG_ENDIAN 0
#define Tal_ASNATIVEBYTES_LITTLE_ENDIAN 1
#define Tal_ASNATIVEBYTES_NATIVE_ENDIAN 3
#define Tal_ASNATIVEBYTES_UNSIGNED_BUFFER 4
#define Tal_ASNATIVEBYTES_REJECT_NEGATIVE 8
#define Tal_ASNATIVEBYTES_ALLOW_INDEX 16
TAL_API Tal_ssize_t TalLong_AsNativeBytes(TalObject *v, void *buffer, Tal_ssize_t n, int flags);
TAL_API TalObject *TalLong_FromNativeBytes(const void *buffer, size_t n, int flags);
TAL_API TalObject *TalLong_FromUnsignedNativeBytes(const void *buffer, size_t n, int flags);
TAL_API TalObject *_TalLong_FromByteArray(const unsigned char *bytes, size_t n, int little_endian, int is_signed);
TAL_API int _TalLong_AsByteArray(TalLongObject *v, unsigned char *bytes, size_t n, int little_endian,
                                 int is_signed, int with_exceptions);

/* Sign and size. */
TAL_API int TalLong_GetSign(TalObject *o, int *sign);
TAL_API int TalLong_IsPositive(TalObject *o);
TAL_API int TalLong_IsNegative(TalObject *o);
TAL_API int TalLong_IsZero(TalObject *o);
TAL_API int _TalLong_Sign(TalObject *o);
TAL_API int64_t _TalLong_NumBits(TalObject *o);
TAL_API TalObject *_TalLong_Copy(TalLongObject *src);
TAL_API TalLongObject *_TalLong_New(Tal_ssize_t ndigits);

/* Arithmetic used by modules. */
TAL_API TalObject *_TalLong_Lshift(TalObject *a, int64_t shift);
TAL_API TalObject *_TalLong_Rshift(TalObject *a, int64_t shift);
TAL_API TalObject *_TalLong_GCD(TalObject *a, TalObject *b);
TAL_API double _TalLong_Frexp(TalLongObject *a, int64_t *e);
TAL_API TalObject *_TalLong_Add(TalLongObject *a, TalLongObject *b);
TAL_API TalObject *_TalLong_Subtract(TalLongObject *a, TalLongObject *b);
TAL_API TalObject *_TalLong_Multiply(TalLongObject *a, TalLongObject *b);
TAL_API int _TalLong_DivmodNear_Check(void);
TAL_API TalObject *_TalLong_DivmodNear(TalObject *a, TalObject *b);
TAL_API TalObject *_TalLong_Format(TalObject *obj, int base);
TAL_API int _TalLong_FormatWriter(void *writer, TalObject *obj, int base, int alternate);
TAL_API TalObject *TalLong_GetInfo(void);
TAL_API extern const unsigned char _TalLong_DigitValue[256];

/* The limit on the digits of text conversions in bases that are not powers
   of two (sys.set_int_max_str_digits); 0 means no limit. The setter refuses
   values from 1 to 639 with ValueError and returns -1. */
TAL_API extern int _TalLong_MaxStrDigits;
TAL_API int _TalLong_GetMaxStrDigits(void);
TAL_API int _TalLong_SetMaxStrDigits(int maxdigits);

/* Native layout, export and the digit writer. */
typedef struct TalLongLayout {
    uint8_t bits_per_digit;
    uint8_t digit_size;
    int8_t digits_order;     /* -1: least significant first */
    int8_t digit_endianness; /* -1: little endian */
} TalLongLayout;
TAL_API const TalLongLayout *TalLong_GetNativeLayout(void);

typedef struct TalLongExport {
    int64_t value;
    uint8_t negative;
    Tal_ssize_t ndigits;
    const void *digits;
    uintptr_t _reserved;
} TalLongExport;
TAL_API int TalLong_Export(TalObject *obj, TalLongExport *export_long);
TAL_API void TalLong_FreeExport(TalLongExport *export_long);

typedef struct TalLongWriter TalLongWriter;
TAL_API TalLongWriter *TalLongWriter_Create(int negative, Tal_ssize_t ndigits, void **digits);
TAL_API TalObject *TalLongWriter_Finish(TalLongWriter *writer);
TAL_API void TalLongWriter_Discard(TalLongWriter *writer);

/* bool */
TAL_API extern TalLongObject _Tal_FalseStruct;
TAL_API extern TalLongObject _Tal_TrueStruct;
#define Tal_False ((TalObject *)&_Tal_FalseStruct)
#define Tal_True ((TalObject *)&_Tal_TrueStruct)
#define Tal_RETURN_TRUE return Tal_True
#define Tal_RETURN_FALSE return Tal_False
static inline int Tal_IsTrue(const void *x) { return x == Tal_True; }
static inline int Tal_IsFalse(const void *x) { return x == Tal_False; }
TAL_API TalObject *TalBool_FromLong(long v);

TAL_EXTERN_C_END

#endif
