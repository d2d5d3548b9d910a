/* Floating-point and complex numbers, IEEE 754 packing and the conversions
   between doubles and text. */
#ifndef TAL_FLOATOBJECT_H
#define TAL_FLOATOBJECT_H

#include "object.h"

/* Covers the boxed double and complex objects along with the arithmetic and conversions that work
   on bare C values. Objects are unwrapped to a double or a Tal_complex, computed on by value, and
   boxed again by the From functions. Packing and text conversion take doubles directly and need no
   float object. */
TAL_EXTERN_C_BEGIN

typedef struct {
    TalObject_HEAD
    double ob_fval;
} TalFloatObject;

TAL_API extern TalTypeObject TalFloat_Type;
static inline int TalFloat_CheckExact(const void *op) { return Tal_IS_TYPE(op, &TalFloat_Type); }
static inline int TalFloat_Check(const void *op) {
    return TalFloat_CheckExact(op) || TalType_IsSubtype(Tal_TYPE(op), &TalFloat_Type);
}
/* Reads the field with no type check or conversion, so op must already have passed TalFloat_Check.
   For other objects use TalFloat_AsDouble. */
#define TalFloat_AS_DOUBLE(op) (((TalFloatObject *)(op))->ob_fval)

TAL_API TalObject *TalFloat_FromDouble(double v);
TAL_API TalObject *TalFloat_FromString(TalObject *str);
TAL_API double TalFloat_AsDouble(TalObject *o);
TAL_API double TalFloat_GetMax(void);
TAL_API double TalFloat_GetMin(void);
TAL_API TalObject *TalFloat_GetInfo(void);

/* le: 1 little endian, 0 big endian. 0 on success, -1 with OverflowError. */
TAL_API int TalFloat_Pack2(double x, char *p, int le);
/* Writes 4 bytes at p, so 1.0 becomes 3F 80 00 00 with le 0 and 00 00 80 3F with le 1. A finite
   double such as 1e300 is beyond the range of this format, and precision can be lost as well. */
TAL_API int TalFloat_Pack4(double x, char *p, int le);
TAL_API int TalFloat_Pack8(double x, char *p, int le);
/* Must be given the same le that was used for packing, as the bytes carry no mark of their order. */
TAL_API double TalFloat_Unpack2(const char *p, int le);
TAL_API double TalFloat_Unpack4(const char *p, int le);
TAL_API double TalFloat_Unpack8(const char *p, int le);

/* Text conversions. format_code 'r' gives the shortest text that reads back
   to the same double. */
#define Tal_DTSF_SIGN 0x01
/* These DTSF values are bits to be combined, so sign plus this one is 3. The DTST values are plain
   codes, reported through the type argument. */
#define Tal_DTSF_ADD_DOT_0 0x02
#define Tal_DTSF_ALT 0x04
#define Tal_DTSF_NO_NEG_0 0x08
#define Tal_DTST_FINITE 0
#define Tal_DTST_INFINITE 1
#define Tal_DTST_NAN 2
TAL_API char *TalOS_double_to_string(double val, char format_code, int precision, int flags, int *type);
TAL_API double TalOS_string_to_double(const char *str, char **endptr, TalObject *overflow_exception);
TAL_API double _Tal_parse_inf_or_nan(const char *p, char **endptr);

/* complex */
typedef struct {
    double real;
    double imag;
} Tal_complex;

typedef struct {
    TalObject_HEAD
    Tal_complex cval;
} TalComplexObject;

TAL_API extern TalTypeObject TalComplex_Type;
static inline int TalComplex_CheckExact(const void *op) { return Tal_IS_TYPE(op, &TalComplex_Type); }
static inline int TalComplex_Check(const void *op) {
    return TalComplex_CheckExact(op) || TalType_IsSubtype(Tal_TYPE(op), &TalComplex_Type);
}
TAL_API TalObject *TalComplex_FromCComplex(Tal_complex c);
TAL_API TalObject *TalComplex_FromDoubles(double real, double imag);
TAL_API double TalComplex_RealAsDouble(TalObject *op);
TAL_API double TalComplex_ImagAsDouble(TalObject *op);
TAL_API Tal_complex TalComplex_AsCComplex(TalObject *op);

/* Complex arithmetic; errno is set to EDOM or ERANGE on failure. The mixed
   forms take a real operand on one side. */
TAL_API Tal_complex _Tal_c_sum(Tal_complex a, Tal_complex b);
TAL_API Tal_complex _Tal_c_diff(Tal_complex a, Tal_complex b);
TAL_API Tal_complex _Tal_c_neg(Tal_complex a);
TAL_API Tal_complex _Tal_c_prod(Tal_complex a, Tal_complex b);
/* A struct result leaves no room for an error code. Set errno to 0 before the call and test it
   afterwards, or a value left by earlier code will look like a failure. */
TAL_API Tal_complex _Tal_c_quot(Tal_complex a, Tal_complex b);
TAL_API Tal_complex _Tal_c_pow(Tal_complex a, Tal_complex b);
TAL_API double _Tal_c_abs(Tal_complex a);
/* Addition gives the same result in either order, so one mixed sum is enough. Subtraction and
   division do not, hence the separate rc forms with the real operand on the left. */
TAL_API Tal_complex _Tal_cr_sum(Tal_complex a, double b);
TAL_API Tal_complex _Tal_cr_diff(Tal_complex a, double b);
TAL_API Tal_complex _Tal_rc_diff(double a, Tal_complex b);
/* Widening b to a complex number is not equivalent: in (1 + inf i) times (2 + 0i) the real part is
   2 - inf * 0, which is NaN, whereas scaling each part by 2 gives 2 + inf i. */
TAL_API Tal_complex _Tal_cr_prod(Tal_complex a, double b);
TAL_API Tal_complex _Tal_cr_quot(Tal_complex a, double b);
TAL_API Tal_complex _Tal_rc_quot(double a, Tal_complex b);

TAL_EXTERN_C_END

#endif
