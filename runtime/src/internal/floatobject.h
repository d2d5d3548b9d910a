/* Internal helpers of the float area (float, complex, the text/double
   conversions and the abstract protocols) shared between its sources.
   Only the runtime's own sources include this header. */
#ifndef TAL_INTERNAL_FLOATOBJECT_H
#define TAL_INTERNAL_FLOATOBJECT_H

#include "Tal.h"

/* Names looked up by the float area. */
enum _TalFloatNameId {
    TALFLOAT_DUNDER_FORMAT,
    TALFLOAT_DUNDER_COMPLEX,
    TALFLOAT_DUNDER_LENGTH_HINT,
    TALFLOAT_DUNDER_INSTANCECHECK,
    TALFLOAT_DUNDER_SUBCLASSCHECK,
    TALFLOAT_DUNDER_BASES,
    TALFLOAT_DUNDER_CLASS,
    TALFLOAT_DUNDER_CLASS_GETITEM,
    TALFLOAT_FILENO,
    TALFLOAT_SEND,
    TALFLOAT_KEYS,
    TALFLOAT_VALUES,
    TALFLOAT_ITEMS,
    TALFLOAT_NAME_COUNT
};

/* The interned name (borrowed). Made on first use, since the protocols
   run before the float area is initialised; NULL with an exception when
   it cannot be made. */
TalObject *_TalFloat_Name(enum _TalFloatNameId id);

/* TalObject_GetOptionalAttr and _TalObject_LookupSpecial by one of those
   names. */
int _TalFloat_OptionalAttr(TalObject *o, enum _TalFloatNameId id, TalObject **result);
TalObject *_TalFloat_LookupSpecial(TalObject *o, enum _TalFloatNameId id);

/* Text -> double. Parses the longest prefix of [begin, end) that is a
   finite decimal number, an infinity or a NaN, with an optional sign; no
   whitespace. *stop receives the end of the parsed text (begin when none).
   An overflowing value comes back as +-HUGE_VAL with *overflow set; an
   underflowing one as a correctly signed zero or subnormal. */
double _TalFloat_ParseText(const char *begin, const char *end, const char **stop, bool *overflow);

/* The format mini-language of float and complex __format__. spec is a str. */
TalObject *_TalFloat_FormatSpec(TalObject *obj, double value, TalObject *spec);
TalObject *_TalComplex_FormatSpec(TalObject *obj, Tal_complex value, TalObject *spec);

/* Compares a double with an int exactly; 1 true, 0 false, -1 error. */
int _TalFloat_CompareWithInt(double v, TalObject *w, int op);

/* Rounds x to ndigits decimal places, correctly; NULL with OverflowError
   when the rounded value is too large. */
TalObject *_TalFloat_RoundDigits(double x, Tal_ssize_t ndigits);

/* Reads a float or an int as a double: 1 converted, 0 neither (nothing
   set), -1 error. */
int _TalFloat_ConvertReal(TalObject *obj, double *out);

/* Checks what __float__ returned for obj (steals res): an exact float is
   kept, a float subclass converted with a DeprecationWarning, anything
   else is a TypeError. */
TalObject *_TalFloat_CheckFloatResult(TalObject *obj, TalObject *res);

/* Readies the complex type; called by _TalFloat_InitTypes. */
int _TalComplex_InitType(void);

#endif
