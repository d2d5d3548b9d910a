/* The runtime's serial form of values: None, booleans, Ellipsis,
   StopIteration, integers, floats, complex numbers, strings, bytes, tuples,
   lists, dictionaries, sets, frozen sets and code objects, written in a
   byte order that is the same on every host (little-endian). Version 0 to
   4 of the writer; from version 2 floats are binary, from version 3 an
   object met twice is written once and referred to after. */
#ifndef TAL_MARSHAL_H
#define TAL_MARSHAL_H

#include "object.h"
#include <stdio.h>

TAL_EXTERN_C_BEGIN

#define Tal_MARSHAL_VERSION 4

/* Writers: the low 32 bits of x (4 bytes), or the serial form of obj.
   A value that cannot be written leaves an exception set. */
TAL_API void TalMarshal_WriteLongToFile(long x, FILE *file, int version);
TAL_API void TalMarshal_WriteObjectToFile(TalObject *obj, FILE *file, int version);
TAL_API TalObject *TalMarshal_WriteObjectToString(TalObject *obj, int version); /* bytes */

/* Readers: a signed 2-byte or 4-byte number (-1 with EOFError when the
   file ends first), one object read from the file's current position
   (the file is left just after it), one object from the rest of the file
   (read whole), or one object from memory. */
TAL_API int TalMarshal_ReadShortFromFile(FILE *file);
TAL_API long TalMarshal_ReadLongFromFile(FILE *file);
TAL_API TalObject *TalMarshal_ReadObjectFromFile(FILE *file);
TAL_API TalObject *TalMarshal_ReadLastObjectFromFile(FILE *file);
TAL_API TalObject *TalMarshal_ReadObjectFromString(const char *data, Tal_ssize_t len);

TAL_EXTERN_C_END

#endif
