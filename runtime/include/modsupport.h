/* Argument parsing (format-string parsers and the support of the generated
   parsers) and value building. Every parser reports through one table of the
   runtime's standard messages. */
#ifndef TAL_MODSUPPORT_H
#define TAL_MODSUPPORT_H

#include "object.h"
#include <stdarg.h>

TAL_EXTERN_C_BEGIN

TAL_API int TalArg_Parse(TalObject *arg, const char *format, ...);
TAL_API int TalArg_ParseTuple(TalObject *args, const char *format, ...);
TAL_API int TalArg_ParseTupleAndKeywords(TalObject *args, TalObject *kwargs, const char *format,
                                         char *const *keywords, ...);
TAL_API int TalArg_VaParse(TalObject *args, const char *format, va_list vargs);
TAL_API int TalArg_VaParseTupleAndKeywords(TalObject *args, TalObject *kwargs, const char *format,
                                           char *const *keywords, va_list vargs);
TAL_API int TalArg_ValidateKeywordArguments(TalObject *kwargs);
TAL_API int TalArg_UnpackTuple(TalObject *args, const char *name, Tal_ssize_t min, Tal_ssize_t max, ...);
TAL_API TalObject *Tal_BuildValue(const char *format, ...);
TAL_API TalObject *Tal_VaBuildValue(const char *format, va_list vargs);
TAL_API TalObject *_Tal_BuildValue_SizeT(const char *format, ...);

/* Record of one generated parser: the keyword names (NULL-terminated, ""
   entries for positional-only parameters), or a format, and the function
   name used in messages. Initialised by the runtime on first use. */
typedef struct _TalArg_Parser {
    const char *format;
    const char *const *keywords;
    const char *fname;
    const char *custom_msg;
    int pos;            /* number of positional-only parameters */
    int min;            /* minimal number of positional arguments */
    int max;            /* maximal number of positional arguments */
    TalObject *kwtuple; /* tuple of keyword names (strings) */
    struct _TalArg_Parser *next;
    int initialized;
} _TalArg_Parser;

TAL_API int _TalArg_ParseTupleAndKeywordsFast(TalObject *args, TalObject *kwargs, struct _TalArg_Parser *parser,
                                              ...);
TAL_API int _TalArg_ParseStack(TalObject *const *args, Tal_ssize_t nargs, const char *format, ...);
TAL_API int _TalArg_ParseStackAndKeywords(TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames,
                                          struct _TalArg_Parser *parser, ...);
TAL_API int _TalArg_UnpackStack(TalObject *const *args, Tal_ssize_t nargs, const char *name, Tal_ssize_t min,
                                Tal_ssize_t max, ...);
TAL_API int _TalArg_NoKeywords(const char *funcname, TalObject *kwargs);
TAL_API int _TalArg_NoKwnames(const char *funcname, TalObject *kwnames);
TAL_API int _TalArg_NoPositional(const char *funcname, TalObject *args);
TAL_API void _TalArg_BadArgument(const char *fname, const char *displayname, const char *expected, TalObject *arg);
TAL_API int _TalArg_CheckPositional(const char *name, Tal_ssize_t nargs, Tal_ssize_t min, Tal_ssize_t max);
#define _Tal_ANY_VARARGS(n) ((n) == TAL_SSIZE_T_MAX)
#define _TalArg_CheckPositional(funcname, nargs, min, max) \
    ((!_Tal_ANY_VARARGS(max) && (min) <= (nargs) && (nargs) <= (max)) || \
     _TalArg_CheckPositional((funcname), (nargs), (min), (max)))

/* Unpacks positional and keyword arguments into buf (one slot per parameter,
   NULL for a missing optional one). Returns args itself when nothing needs
   unpacking, buf otherwise, NULL on error. */
TAL_API TalObject *const *_TalArg_UnpackKeywords(TalObject *const *args, Tal_ssize_t nargs, TalObject *kwargs,
                                                 TalObject *kwnames, struct _TalArg_Parser *parser, int minpos,
                                                 int maxpos, int minkw, int varpos, TalObject **buf);
#define _TalArg_UnpackKeywords(args, nargs, kwargs, kwnames, parser, minpos, maxpos, minkw, varpos, buf) \
    (((minkw) == 0 && (kwargs) == NULL && (kwnames) == NULL && (minpos) <= (nargs) && \
      ((varpos) || (nargs) <= (maxpos)) && (args) != NULL) \
         ? (args) \
         : _TalArg_UnpackKeywords((args), (nargs), (kwargs), (kwnames), (parser), (minpos), (maxpos), (minkw), \
                                  (varpos), (buf)))
TAL_API TalObject *_TalArg_Tuple_FromArray(TalObject *const *args, Tal_ssize_t nargs);

/* A converter returning this asks to be called again with NULL when a
   later argument fails, to release what it made. */
#define Tal_CLEANUP_SUPPORTED 0x20000

/* Standard converters used by generated parsers ("O&" units). */
TAL_API int _TalLong_UnsignedShort_Converter(TalObject *obj, void *ptr);
TAL_API int _TalLong_UnsignedInt_Converter(TalObject *obj, void *ptr);
TAL_API int _TalLong_UnsignedLong_Converter(TalObject *obj, void *ptr);
TAL_API int _TalLong_UnsignedLongLong_Converter(TalObject *obj, void *ptr);
TAL_API int _TalLong_Size_t_Converter(TalObject *obj, void *ptr);
TAL_API int _TalLong_UInt16_Converter(TalObject *obj, void *ptr);
TAL_API int _TalLong_UInt32_Converter(TalObject *obj, void *ptr);
TAL_API int _TalLong_UInt64_Converter(TalObject *obj, void *ptr);
TAL_API int _Tal_convert_optional_to_ssize_t(TalObject *obj, void *ptr);
TAL_API int _TalEval_SliceIndex(TalObject *obj, Tal_ssize_t *pi);
TAL_API int _TalEval_SliceIndexNotNone(TalObject *obj, Tal_ssize_t *pi);
TAL_API int _Tal_Uid_Converter(TalObject *obj, void *ptr);
TAL_API int _Tal_Gid_Converter(TalObject *obj, void *ptr);
TAL_API int TalUnicode_FSConverter(TalObject *obj, void *result);
TAL_API int TalUnicode_FSDecoder(TalObject *obj, void *result);

TAL_EXTERN_C_END

#endif
