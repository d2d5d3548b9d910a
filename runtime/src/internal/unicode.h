/* Internal interface of the str implementation: what unicodeobject.cpp,
   the unicode_*.cpp files, unicodectype.cpp, codecs.cpp and hash.cpp share.
   Only the runtime's own sources include it. Everything here is hidden from
   the library's exports. */
#ifndef TAL_INTERNAL_UNICODE_H
#define TAL_INTERNAL_UNICODE_H

#include "Tal.h"

/* ---- object helpers (unicodeobject.cpp) ------------------------------ */

/* The immortal empty string and one-character Latin-1 strings; new
   references (no counting happens on immortal objects). */
TalObject *_TalUnicode_GetEmpty();
TalObject *_TalUnicode_GetLatin1Char(Tal_UCS1 ch);

/* Builders from arrays of one width; the result has the narrowest kind.
   FromASCII requires bytes below 128. */
TalObject *_TalUnicode_FromASCII(const char *s, Tal_ssize_t n);
TalObject *_TalUnicode_FromUCS1(const Tal_UCS1 *s, Tal_ssize_t n);
TalObject *_TalUnicode_FromUCS2(const Tal_UCS2 *s, Tal_ssize_t n);
TalObject *_TalUnicode_FromUCS4(const Tal_UCS4 *s, Tal_ssize_t n);

/* An exact str copy of a str (subclass instance or not). */
TalObject *_TalUnicode_Copy(TalObject *u);
/* The str itself when exact, else an exact copy. */
TalObject *_TalUnicode_ResultUnchanged(TalObject *u);

/* Largest code point of u[start:end]. */
Tal_UCS4 _TalUnicode_FindMaxChar(TalObject *u, Tal_ssize_t start, Tal_ssize_t end);
Tal_UCS4 _TalUnicode_MaxCharOf(int kind, const void *data, Tal_ssize_t n);

/* Copies characters without checks; to must be wide enough. */
void _TalUnicode_FastCopyCharacters(TalObject *to, Tal_ssize_t to_start, TalObject *from, Tal_ssize_t from_start,
                                    Tal_ssize_t how_many);
void _TalUnicode_FastFill(TalObject *u, Tal_ssize_t start, Tal_ssize_t length, Tal_UCS4 ch);

/* Shrinks or grows a str that nobody else holds (or replaces it by a copy);
   0 or -1. */
int _TalUnicode_ResizeInternal(TalObject **pu, Tal_ssize_t length);

/* Makes a freshly built str canonical: the narrowest kind that holds its
   characters and the ASCII flag. Steals u; NULL on failure. */
TalObject *_TalUnicode_Canonical(TalObject *u);

/* 0 when obj is a str, else TypeError "must be str, not %.100s" and -1. */
int _TalUnicode_EnsureUnicode(TalObject *obj);

/* Substring without argument checks (0 <= start <= end <= length). */
TalObject *_TalUnicode_SubstringFast(TalObject *u, Tal_ssize_t start, Tal_ssize_t end);

/* Repr of a str with the runtime's quoting and escapes. */
TalObject *_TalUnicode_Repr(TalObject *u);

/* The str type's methods (unicode_methods.cpp) and the iterator. */
extern TalMethodDef _TalUnicode_Methods[];
TalObject *_TalUnicode_Iter(TalObject *u);
TalObject *_TalUnicode_Subscript(TalObject *u, TalObject *item);
TalObject *_TalUnicode_NewMethod(TalTypeObject *type, TalObject *args, TalObject *kwds);

/* Searching (unicode_methods.cpp); direction > 0 finds the first match,
   otherwise the last. -1 when absent. */
Tal_ssize_t _TalUnicode_FindSub(TalObject *s, TalObject *sub, Tal_ssize_t start, Tal_ssize_t end, int direction);
Tal_ssize_t _TalUnicode_CountSub(TalObject *s, TalObject *sub, Tal_ssize_t start, Tal_ssize_t end,
                                 Tal_ssize_t maxcount);
Tal_ssize_t _TalUnicode_FindCharIn(int kind, const void *data, Tal_ssize_t start, Tal_ssize_t end, Tal_UCS4 ch,
                                   int direction);
/* Clamps start/end as slice indices of a sequence of length len. */
void _TalUnicode_AdjustIndices(Tal_ssize_t *start, Tal_ssize_t *end, Tal_ssize_t len);

/* ---- character properties (unicodectype.cpp) ------------------------- */

/* Full case mappings: write up to 3 code points to res and return how
   many. */
int _TalUnicode_ToLowerFull(Tal_UCS4 ch, Tal_UCS4 *res);
int _TalUnicode_ToUpperFull(Tal_UCS4 ch, Tal_UCS4 *res);
int _TalUnicode_ToTitleFull(Tal_UCS4 ch, Tal_UCS4 *res);
int _TalUnicode_ToFoldedFull(Tal_UCS4 ch, Tal_UCS4 *res);
int _TalUnicode_IsCased(Tal_UCS4 ch);
int _TalUnicode_IsCaseIgnorable(Tal_UCS4 ch);
int _TalUnicode_IsAlnum(Tal_UCS4 ch);

static inline int _TalUnicode_IsSurrogate(Tal_UCS4 ch) { return ch >= 0xD800 && ch <= 0xDFFF; }
static inline int _TalUnicode_IsHighSurrogate(Tal_UCS4 ch) { return ch >= 0xD800 && ch <= 0xDBFF; }
static inline int _TalUnicode_IsLowSurrogate(Tal_UCS4 ch) { return ch >= 0xDC00 && ch <= 0xDFFF; }
static inline Tal_UCS4 _TalUnicode_JoinSurrogates(Tal_UCS4 hi, Tal_UCS4 lo) {
    return 0x10000 + (((hi & 0x3FF) << 10) | (lo & 0x3FF));
}
static inline Tal_UCS4 _TalUnicode_HighSurrogate(Tal_UCS4 ch) { return 0xD800 - (0x10000 >> 10) + (ch >> 10); }
static inline Tal_UCS4 _TalUnicode_LowSurrogate(Tal_UCS4 ch) { return 0xDC00 + (ch & 0x3FF); }

/* ---- the text writer (unicode_writer.cpp) ---------------------------- */

static inline int _TalUnicodeWriter_WriteCharInline(_TalUnicodeWriter *w, Tal_UCS4 ch) {
    if (_TalUnicodeWriter_Prepare(w, 1, ch) < 0) return -1;
    TalUnicode_WRITE(w->kind, w->data, w->pos, ch);
    w->pos++;
    return 0;
}
/* Writes n copies of ch. */
int _TalUnicodeWriter_WriteFill(_TalUnicodeWriter *w, Tal_UCS4 ch, Tal_ssize_t n);
/* Writes UCS-4 code points known to be valid. */
int _TalUnicodeWriter_WriteUCS4Array(_TalUnicodeWriter *w, const Tal_UCS4 *s, Tal_ssize_t n);

/* ---- formatting (unicode_format.cpp) ---------------------------------- */

/* The FromFormat conversions written to a writer; 0 or -1. */
int _TalUnicode_FormatToWriter(_TalUnicodeWriter *w, const char *format, va_list *vargs);
/* str.format and str.format_map. */
TalObject *_TalUnicode_FormatMethod(TalObject *self, TalObject *args, TalObject *kwargs);
TalObject *_TalUnicode_FormatMapMethod(TalObject *self, TalObject *mapping);
/* str.__format__. */
TalObject *_TalUnicode_FormatSpecMethod(TalObject *self, TalObject *spec);

/* ---- codecs (unicode_codecs.cpp, codecs.cpp) -------------------------- */

/* Decodes UTF-8 into a writer: 0 or -1. consumed may be NULL (then an
   incomplete sequence at the end is an error). */
int _TalUnicode_DecodeUTF8Writer(_TalUnicodeWriter *w, const char *s, Tal_ssize_t size, const char *errors,
                                 Tal_ssize_t *consumed);
/* Encodes to UTF-8 bytes with an error handler. */
TalObject *_TalUnicode_EncodeUTF8(TalObject *u, const char *errors);
/* The escape decoders with a count of the bytes used (consumed NULL: an
   incomplete escape at the end is an error). */
TalObject *_TalUnicode_DecodeUnicodeEscapeStateful(const char *s, Tal_ssize_t size, const char *errors,
                                                   Tal_ssize_t *consumed);
TalObject *_TalUnicode_DecodeRawUnicodeEscapeStateful(const char *s, Tal_ssize_t size, const char *errors,
                                                      Tal_ssize_t *consumed);
/* Charmap encoding with an error handler (mapping NULL or None: Latin-1). */
TalObject *_TalUnicode_EncodeCharmap(TalObject *u, TalObject *mapping, const char *errors);
/* Built-in codec selected by a normalised encoding name, or -1. */
int _TalUnicode_BuiltinCodec(const char *encoding);

/* Writes the normalised form of an encoding name: ASCII lower case, runs of
   characters other than letters, digits and '.' become one '_', no
   leading or trailing '_'. 0, or -1 when it does not fit. */
int _TalCodec_NormalizeEncoding(const char *encoding, char *out, size_t outsize);
/* The codec information of an encoding from the registry (the encodings
   package is loaded when no search function is registered yet). */
TalObject *_TalCodec_Lookup(const char *encoding);
/* Drops an encoding from the lookup cache: 0, or -1 with KeyError when it
   is not cached. */
int _TalCodec_Forget(const char *encoding);
/* The character-name lookup of the character database module, when it can
   be loaded (NULL, without an exception, when not). */
typedef struct {
    int (*getname)(Tal_UCS4 code, char *buffer, int buflen, int with_alias_and_seq);
    int (*getcode)(const char *name, int namelen, Tal_UCS4 *code, int with_named_seq);
} _TalUnicode_NameCAPI;
_TalUnicode_NameCAPI *_TalUnicode_GetNameCAPI();

/* ---- hashing (hash.cpp) ----------------------------------------------- */

/* Makes sure the hash secret is set (from TALVOHASHSEED or random bytes). */
void _TalHash_EnsureSecret();

#endif
