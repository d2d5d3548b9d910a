/* Text strings.

   A str holds code points in the narrowest of three kinds (1, 2 or 4 bytes
   per character), stored right after the 56-byte head and followed by a
   zero character. The UTF-8 form is made on first request and cached; for
   ASCII text it is the character data itself. */
#ifndef TAL_UNICODEOBJECT_H
#define TAL_UNICODEOBJECT_H

#include "object.h"
#include <stdarg.h>
#include <wchar.h>

TAL_EXTERN_C_BEGIN

typedef uint32_t Tal_UCS4;
/* The element types match the kinds: an array of Tal_UCS1, Tal_UCS2 or Tal_UCS4 is what the data
   holds for kind 1, 2 or 4. A character in transit is passed as Tal_UCS4, which is wide enough for
   all three. */
typedef uint16_t Tal_UCS2;
typedef uint8_t Tal_UCS1;

/* The value of a kind is its width in bytes, so index * kind is the byte offset of a character and
   (length + 1) * kind is the room for the text with its closing zero. */
enum TalUnicode_Kind { TalUnicode_1BYTE_KIND = 1, TalUnicode_2BYTE_KIND = 2, TalUnicode_4BYTE_KIND = 4 };

/* The interning state of a str, stored in the two-bit field state.interned. The values 0 to 3 use
   up that field, so a fifth state would need a wider one. */
#define SSTATE_NOT_INTERNED 0
#define SSTATE_INTERNED_MORTAL 1
#define SSTATE_INTERNED_IMMORTAL 2
#define SSTATE_INTERNED_IMMORTAL_STATIC 3

/* The head of a str. TalUnicode_DATA finds the characters by stepping over exactly one of these,
   so adding or resizing a field moves the text of every str, and code built against the old layout
   would read the wrong bytes. */
typedef struct {
    TalObject_HEAD
    Tal_ssize_t length; /* number of code points */
    /* The hash depends on the characters, so a str whose hash has been computed must not have its
       text changed in place unless this goes back to -1. */
    Tal_hash_t hash;    /* -1 until computed */
    struct {
        /* Holds one of the SSTATE_ values above. */
        unsigned int interned : 2;
        /* Three bits are needed because the kind is stored as 1, 2 or 4 and not as an index: 4 is
           binary 100. */
        unsigned int kind : 3;
        unsigned int compact : 1; /* always 1: characters follow the head */
        /* Set when no character is above 0x7f. Such a str also has the 1-byte kind, so the kind
           alone can't tell ASCII from text with characters up to 0xff. */
        unsigned int ascii : 1;
        unsigned int statically_allocated : 1;
        unsigned int spare_capacity : 1; /* grown by appends: a capacity trailer follows the zero */
        /* Unnamed padding that fills the word: 2 + 3 + 1 + 1 + 1 + 1 + 23 = 32 bits. A new flag
           should take its bits from here so that the head keeps its size. */
        unsigned int : 23;
    } state;
    /* Counted in bytes, unlike length, which counts code points: a str holding just U+20AC has
       length 1 but takes 3 bytes in UTF-8. */
    Tal_ssize_t utf8_length;
    /* For ASCII text the UTF-8 form is the character data itself, so this pointer must not be
       treated as a separate block to free without looking at state.ascii first. */
    char *utf8; /* cached UTF-8 form, NUL-terminated, or NULL */
} TalUnicodeObject;

/* The cast makes the size signed, so sums with Tal_ssize_t lengths aren't turned into unsigned
   arithmetic. Five characters of kind 2 need 56 + (5 + 1) * 2 = 68 bytes, without a capacity
   trailer. */
#define TAL_UNICODE_HEAD_SIZE ((Tal_ssize_t)sizeof(TalUnicodeObject))
/* The last code point of Unicode. A Tal_UCS4 can hold larger numbers, so a value from outside has
   to be compared with this before it is stored as a character. */
#define TAL_UNICODE_MAX_CHAR 0x10ffff

TAL_API extern TalTypeObject TalUnicode_Type;
TAL_API extern TalTypeObject TalUnicodeIter_Type;
/* Accepts instances of str subclasses as well, by testing a flag of the type. The type is read
   from op, so op must not be NULL. */
static inline int TalUnicode_Check(const void *op) {
    return TalType_FastSubclass(Tal_TYPE(op), Tal_TPFLAGS_UNICODE_SUBCLASS);
}
/* True only for str itself. Use it where a subclass could override behaviour that the caller wants
   to bypass. */
static inline int TalUnicode_CheckExact(const void *op) { return Tal_IS_TYPE(op, &TalUnicode_Type); }

/* A plain pointer cast with no type check. The accessors below rely on it, so their callers must
   already know that op is a str. */
#define _TalUnicode_CAST(op) ((TalUnicodeObject *)(op))
/* The result is in code points. To get the size of the data in bytes, multiply it by the kind. */
static inline Tal_ssize_t TalUnicode_GET_LENGTH(const void *op) { return _TalUnicode_CAST(op)->length; }
static inline int TalUnicode_KIND(const void *op) { return _TalUnicode_CAST(op)->state.kind; }
/* This and TalUnicode_IS_COMPACT_ASCII read the same bit and give the same answer, since every str
   here is compact. */
static inline int TalUnicode_IS_ASCII(const void *op) { return _TalUnicode_CAST(op)->state.ascii; }
static inline int TalUnicode_IS_COMPACT_ASCII(const void *op) { return _TalUnicode_CAST(op)->state.ascii; }
/* Adding 1 to the typed pointer skips the whole 56-byte head, whatever the kind. The result drops
   const, so writing through it is possible even when op was passed as const; that is only right
   while nobody else relies on the text. */
static inline void *TalUnicode_DATA(const void *op) { return (void *)(_TalUnicode_CAST(op) + 1); }
/* The three typed views do not check the kind. Reading 2-byte text through the 1-byte view would
   yield halves of characters, so choose the view by TalUnicode_KIND. */
#define TalUnicode_1BYTE_DATA(op) ((Tal_UCS1 *)TalUnicode_DATA(op))
#define TalUnicode_2BYTE_DATA(op) ((Tal_UCS2 *)TalUnicode_DATA(op))
#define TalUnicode_4BYTE_DATA(op) ((Tal_UCS4 *)TalUnicode_DATA(op))
/* Stores one character at an index counted in characters. There is no bounds check, and a value
   too wide for the kind is cut: 0x20ac written to 1-byte data becomes 0xac. The head isn't
   touched, so a hash or UTF-8 form already cached would no longer match; write only while the str
   is being built. */
static inline void TalUnicode_WRITE(int kind, void *data, Tal_ssize_t index, Tal_UCS4 value) {
    if (kind == TalUnicode_1BYTE_KIND)
        ((Tal_UCS1 *)data)[index] = (Tal_UCS1)value;
    else if (kind == TalUnicode_2BYTE_KIND)
        ((Tal_UCS2 *)data)[index] = (Tal_UCS2)value;
    else
        ((Tal_UCS4 *)data)[index] = value;
}
/* The counterpart of TalUnicode_WRITE, equally without a bounds check. Any kind other than 1 or 2
   is read as 4-byte data. Reading at index length gives the closing zero. */
static inline Tal_UCS4 TalUnicode_READ(int kind, const void *data, Tal_ssize_t index) {
    if (kind == TalUnicode_1BYTE_KIND) return ((const Tal_UCS1 *)data)[index];
    if (kind == TalUnicode_2BYTE_KIND) return ((const Tal_UCS2 *)data)[index];
    return ((const Tal_UCS4 *)data)[index];
}
/* Looks up the kind and the data pointer on each call. A loop over a long str does better to fetch
   both once and call TalUnicode_READ. */
static inline Tal_UCS4 TalUnicode_READ_CHAR(const void *op, Tal_ssize_t index) {
    return TalUnicode_READ(TalUnicode_KIND(op), TalUnicode_DATA(op), index);
}
/* Gives an upper bound derived from the storage, not the highest character present: a str holding
   only U+00E9 yields 0xff. The ASCII test has to come first, because ASCII text also has the
   1-byte kind and would otherwise report 0xff. The result suits the maxchar argument of
   TalUnicode_New. */
static inline Tal_UCS4 TalUnicode_MAX_CHAR_VALUE(const void *op) {
    if (TalUnicode_IS_ASCII(op)) return 0x7f;
    if (TalUnicode_KIND(op) == TalUnicode_1BYTE_KIND) return 0xff;
    if (TalUnicode_KIND(op) == TalUnicode_2BYTE_KIND) return 0xffff;
    return 0x10ffff;
}

/* Creation. */
TAL_API TalObject *TalUnicode_New(Tal_ssize_t size, Tal_UCS4 maxchar);
TAL_API TalObject *TalUnicode_FromKindAndData(int kind, const void *buffer, Tal_ssize_t size);
TAL_API TalObject *TalUnicode_FromString(const char *u); /* UTF-8 */
/* The explicit size lets the input contain zero bytes. TalUnicode_FromString gets only a pointer,
   so its text ends at the first zero byte. */
TAL_API TalObject *TalUnicode_FromStringAndSize(const char *u, Tal_ssize_t size);
TAL_API TalObject *TalUnicode_FromWideChar(const wchar_t *w, Tal_ssize_t size);
TAL_API TalObject *TalUnicode_FromOrdinal(int ordinal);
TAL_API TalObject *TalUnicode_FromObject(TalObject *obj);
TAL_API TalObject *TalUnicode_FromEncodedObject(TalObject *obj, const char *encoding, const char *errors);
TAL_API TalObject *TalUnicode_FromFormat(const char *format, ...);
TAL_API TalObject *TalUnicode_FromFormatV(const char *format, va_list vargs);
TAL_API TalObject *TalUnicode_InternFromString(const char *u);
/* Takes the address of the caller's reference so that it can be replaced by another object with
   equal text. Pointers to the old object or its data shouldn't be used after the call. */
TAL_API void TalUnicode_InternInPlace(TalObject **p);
TAL_API void _TalUnicode_InternImmortal(TalObject **p);
TAL_API TalObject *TalUnicode_Substring(TalObject *str, Tal_ssize_t start, Tal_ssize_t end);
TAL_API Tal_ssize_t TalUnicode_CopyCharacters(TalObject *to, Tal_ssize_t to_start, TalObject *from,
                                              Tal_ssize_t from_start, Tal_ssize_t how_many);
TAL_API Tal_ssize_t TalUnicode_Fill(TalObject *u, Tal_ssize_t start, Tal_ssize_t length, Tal_UCS4 fill_char);
TAL_API int TalUnicode_WriteChar(TalObject *u, Tal_ssize_t index, Tal_UCS4 ch);
TAL_API Tal_UCS4 TalUnicode_ReadChar(TalObject *u, Tal_ssize_t index);
/* Takes the address of the reference because the characters share one block with the head: when
   that block has to grow, the whole object can move. */
TAL_API int TalUnicode_Resize(TalObject **u, Tal_ssize_t length);

/* Access. */
TAL_API Tal_ssize_t TalUnicode_GetLength(TalObject *u);
/* The text belongs to the str, either as its cached UTF-8 form or as its own characters, so the
   caller must not free it or use it after the str is gone. No length is returned, so text with an
   embedded zero looks shorter than it is; TalUnicode_AsUTF8AndSize gives the size as well. */
TAL_API const char *TalUnicode_AsUTF8(TalObject *u);
TAL_API const char *TalUnicode_AsUTF8AndSize(TalObject *u, Tal_ssize_t *size);
TAL_API const char *_TalUnicode_AsUTF8NoNUL(TalObject *u);
TAL_API Tal_UCS4 *TalUnicode_AsUCS4(TalObject *u, Tal_UCS4 *buffer, Tal_ssize_t buflen, int copy_null);
TAL_API Tal_UCS4 *TalUnicode_AsUCS4Copy(TalObject *u);
TAL_API Tal_ssize_t TalUnicode_AsWideChar(TalObject *u, wchar_t *w, Tal_ssize_t size);
TAL_API wchar_t *TalUnicode_AsWideCharString(TalObject *u, Tal_ssize_t *size);

/* Operations. */
TAL_API TalObject *TalUnicode_Concat(TalObject *left, TalObject *right);
/* Returns nothing, so the outcome reaches the caller only through *pleft and the error indicator. */
TAL_API void TalUnicode_Append(TalObject **pleft, TalObject *right);
TAL_API void TalUnicode_AppendAndDel(TalObject **pleft, TalObject *right);
TAL_API TalObject *TalUnicode_Split(TalObject *s, TalObject *sep, Tal_ssize_t maxsplit);
TAL_API TalObject *TalUnicode_RSplit(TalObject *s, TalObject *sep, Tal_ssize_t maxsplit);
TAL_API TalObject *TalUnicode_Splitlines(TalObject *s, int keepends);
TAL_API TalObject *TalUnicode_Partition(TalObject *s, TalObject *sep);
TAL_API TalObject *TalUnicode_RPartition(TalObject *s, TalObject *sep);
TAL_API TalObject *TalUnicode_Join(TalObject *separator, TalObject *seq);
/* The same job as TalUnicode_Join for items already in a C array, which spares building a sequence
   object. */
TAL_API TalObject *_TalUnicode_JoinArray(TalObject *separator, TalObject *const *items, Tal_ssize_t seqlen);
TAL_API Tal_ssize_t TalUnicode_Tailmatch(TalObject *str, TalObject *substr, Tal_ssize_t start, Tal_ssize_t end,
                                         int direction);
TAL_API Tal_ssize_t TalUnicode_Find(TalObject *str, TalObject *substr, Tal_ssize_t start, Tal_ssize_t end,
                                    int direction);
TAL_API Tal_ssize_t TalUnicode_FindChar(TalObject *str, Tal_UCS4 ch, Tal_ssize_t start, Tal_ssize_t end,
                                        int direction);
TAL_API Tal_ssize_t TalUnicode_Count(TalObject *str, TalObject *substr, Tal_ssize_t start, Tal_ssize_t end);
TAL_API TalObject *TalUnicode_Replace(TalObject *str, TalObject *substr, TalObject *replstr, Tal_ssize_t maxcount);
TAL_API int TalUnicode_Compare(TalObject *left, TalObject *right);
TAL_API int TalUnicode_CompareWithASCIIString(TalObject *u, const char *s);
TAL_API int TalUnicode_EqualToUTF8(TalObject *u, const char *s);
TAL_API int TalUnicode_EqualToUTF8AndSize(TalObject *u, const char *s, Tal_ssize_t size);
TAL_API int TalUnicode_Equal(TalObject *a, TalObject *b);
TAL_API int _TalUnicode_Equal(TalObject *a, TalObject *b);
TAL_API int _TalUnicode_EqualToASCIIString(TalObject *u, const char *s);
TAL_API TalObject *TalUnicode_RichCompare(TalObject *left, TalObject *right, int op);
TAL_API TalObject *TalUnicode_Format(TalObject *format, TalObject *args);
TAL_API int TalUnicode_Contains(TalObject *container, TalObject *element);
TAL_API int TalUnicode_IsIdentifier(TalObject *s);
TAL_API TalObject *_TalUnicode_TransformDecimalAndSpaceToASCII(TalObject *unicode);
TAL_API Tal_hash_t _TalUnicode_Hash(TalObject *u);
TAL_API TalObject *TalUnicode_Translate(TalObject *str, TalObject *table, const char *errors);
TAL_API TalObject *TalUnicode_BuildEncodingMap(TalObject *string);

/* Character properties (from the generated tables). */
TAL_API int _TalUnicode_IsWhitespace(Tal_UCS4 ch);
TAL_API int _TalUnicode_IsLinebreak(Tal_UCS4 ch);
TAL_API int _TalUnicode_IsAlpha(Tal_UCS4 ch);
/* Unicode nests its three number properties: a decimal digit is also a digit, and a digit is also
   numeric. U+00B2 (superscript two) is a digit but no decimal digit, and U+00BD (one half) is
   numeric only. */
TAL_API int _TalUnicode_IsDecimalDigit(Tal_UCS4 ch);
TAL_API int _TalUnicode_IsDigit(Tal_UCS4 ch);
TAL_API int _TalUnicode_IsNumeric(Tal_UCS4 ch);
TAL_API int _TalUnicode_IsPrintable(Tal_UCS4 ch);
TAL_API int _TalUnicode_IsLowercase(Tal_UCS4 ch);
TAL_API int _TalUnicode_IsUppercase(Tal_UCS4 ch);
/* Titlecase is a class of its own: U+01C5 is a single character made of a capital and a small
   letter, and counts as neither uppercase nor lowercase. */
TAL_API int _TalUnicode_IsTitlecase(Tal_UCS4 ch);
TAL_API int _TalUnicode_IsXidStart(Tal_UCS4 ch);
TAL_API int _TalUnicode_IsXidContinue(Tal_UCS4 ch);
TAL_API int _TalUnicode_ToDecimalDigit(Tal_UCS4 ch);
TAL_API int _TalUnicode_ToDigit(Tal_UCS4 ch);
/* The result is a double because numeric values can be fractions, such as 0.5 for U+00BD. */
TAL_API double _TalUnicode_ToNumeric(Tal_UCS4 ch);
TAL_API Tal_UCS4 _TalUnicode_ToLowercase(Tal_UCS4 ch);
/* Maps one code point to one code point, so conversions that lengthen the text, such as U+00DF to
   "SS", can't be expressed through this call. */
TAL_API Tal_UCS4 _TalUnicode_ToUppercase(Tal_UCS4 ch);
TAL_API Tal_UCS4 _TalUnicode_ToTitlecase(Tal_UCS4 ch);

/* Byte classes of ASCII for parsers; bytes 128-255 belong to no class. */
#define Tal_CTF_LOWER 0x01
/* Each basic class has its own bit, and combined classes are unions: ALPHA is 0x03 and ALNUM is
   0x07. One table lookup and one AND therefore test a combined class as cheaply as a basic one. */
#define Tal_CTF_UPPER 0x02
#define Tal_CTF_ALPHA (Tal_CTF_LOWER | Tal_CTF_UPPER)
#define Tal_CTF_DIGIT 0x04
#define Tal_CTF_ALNUM (Tal_CTF_ALPHA | Tal_CTF_DIGIT)
#define Tal_CTF_SPACE 0x08
#define Tal_CTF_XDIGIT 0x10
/* With 256 entries there is one for every byte value. The macros below pass the argument through
   Tal_CHARMASK first, since a plain char can be negative and would index before the table. */
TAL_API extern const unsigned int _Tal_ctype_table[256];
TAL_API extern const unsigned char _Tal_ctype_tolower[256];
TAL_API extern const unsigned char _Tal_ctype_toupper[256];
/* Has entries for 0 to 127 only, unlike the tables above, so the index must be known to be ASCII. */
TAL_API extern const unsigned char _Tal_ascii_whitespace[128];
/* The result of these tests is the matching bits, not 1: Tal_ISDIGIT gives 0x04 for a digit. Test
   it for nonzero and don't compare it with 1 or with the result of another test. */
#define Tal_ISLOWER(c) (_Tal_ctype_table[Tal_CHARMASK(c)] & Tal_CTF_LOWER)
#define Tal_ISUPPER(c) (_Tal_ctype_table[Tal_CHARMASK(c)] & Tal_CTF_UPPER)
#define Tal_ISALPHA(c) (_Tal_ctype_table[Tal_CHARMASK(c)] & Tal_CTF_ALPHA)
#define Tal_ISDIGIT(c) (_Tal_ctype_table[Tal_CHARMASK(c)] & Tal_CTF_DIGIT)
#define Tal_ISXDIGIT(c) (_Tal_ctype_table[Tal_CHARMASK(c)] & Tal_CTF_XDIGIT)
#define Tal_ISALNUM(c) (_Tal_ctype_table[Tal_CHARMASK(c)] & Tal_CTF_ALNUM)
#define Tal_ISSPACE(c) (_Tal_ctype_table[Tal_CHARMASK(c)] & Tal_CTF_SPACE)
#define Tal_TOLOWER(c) (_Tal_ctype_tolower[Tal_CHARMASK(c)])
#define Tal_TOUPPER(c) (_Tal_ctype_toupper[Tal_CHARMASK(c)])

/* Codecs. errors: "strict", "ignore", "replace", "surrogateescape",
   "surrogatepass", "backslashreplace", "xmlcharrefreplace", "namereplace",
   or a handler registered by name. */
TAL_API TalObject *TalUnicode_Decode(const char *s, Tal_ssize_t size, const char *encoding, const char *errors);
TAL_API TalObject *TalUnicode_AsEncodedString(TalObject *u, const char *encoding, const char *errors);
TAL_API TalObject *TalUnicode_DecodeUTF7(const char *s, Tal_ssize_t size, const char *errors);
TAL_API TalObject *TalUnicode_DecodeUTF7Stateful(const char *s, Tal_ssize_t size, const char *errors,
                                                 Tal_ssize_t *consumed);
TAL_API TalObject *_TalUnicode_EncodeUTF7(TalObject *u, int base64SetO, int base64WhiteSpace, const char *errors);
TAL_API TalObject *TalUnicode_DecodeUTF8(const char *s, Tal_ssize_t size, const char *errors);
TAL_API TalObject *TalUnicode_DecodeUTF8Stateful(const char *s, Tal_ssize_t size, const char *errors,
                                                 Tal_ssize_t *consumed);
TAL_API TalObject *TalUnicode_AsUTF8String(TalObject *u);
TAL_API TalObject *_TalUnicode_AsUTF8String(TalObject *u, const char *errors);
TAL_API TalObject *TalUnicode_DecodeUTF16(const char *s, Tal_ssize_t size, const char *errors, int *byteorder);
/* Decoders take byteorder through a pointer, so a value can go in and come out. The encoders take
   it as a plain int. */
TAL_API TalObject *TalUnicode_DecodeUTF16Stateful(const char *s, Tal_ssize_t size, const char *errors,
                                                  int *byteorder, Tal_ssize_t *consumed);
TAL_API TalObject *TalUnicode_AsUTF16String(TalObject *u);
TAL_API TalObject *_TalUnicode_EncodeUTF16(TalObject *u, const char *errors, int byteorder);
TAL_API TalObject *TalUnicode_DecodeUTF32(const char *s, Tal_ssize_t size, const char *errors, int *byteorder);
TAL_API TalObject *TalUnicode_DecodeUTF32Stateful(const char *s, Tal_ssize_t size, const char *errors,
                                                  int *byteorder, Tal_ssize_t *consumed);
TAL_API TalObject *TalUnicode_AsUTF32String(TalObject *u);
TAL_API TalObject *_TalUnicode_EncodeUTF32(TalObject *u, const char *errors, int byteorder);
TAL_API TalObject *TalUnicode_DecodeASCII(const char *s, Tal_ssize_t size, const char *errors);
TAL_API TalObject *TalUnicode_AsASCIIString(TalObject *u);
TAL_API TalObject *_TalUnicode_AsASCIIString(TalObject *u, const char *errors);
TAL_API TalObject *TalUnicode_DecodeLatin1(const char *s, Tal_ssize_t size, const char *errors);
TAL_API TalObject *TalUnicode_AsLatin1String(TalObject *u);
TAL_API TalObject *_TalUnicode_AsLatin1String(TalObject *u, const char *errors);
TAL_API TalObject *TalUnicode_DecodeUnicodeEscape(const char *s, Tal_ssize_t size, const char *errors);
TAL_API TalObject *TalUnicode_AsUnicodeEscapeString(TalObject *u);
TAL_API TalObject *TalUnicode_DecodeRawUnicodeEscape(const char *s, Tal_ssize_t size, const char *errors);
TAL_API TalObject *TalUnicode_AsRawUnicodeEscapeString(TalObject *u);
TAL_API TalObject *TalUnicode_DecodeCharmap(const char *s, Tal_ssize_t size, TalObject *mapping,
                                            const char *errors);
TAL_API TalObject *TalUnicode_AsCharmapString(TalObject *u, TalObject *mapping);
/* The filesystem codec: UTF-8 with surrogateescape on this platform. */
TAL_API TalObject *TalUnicode_DecodeFSDefault(const char *s);
/* With surrogateescape, a byte that is not valid UTF-8, such as 0xff, becomes the lone surrogate
   U+DCFF, and encoding turns it back into 0xff. Any file name therefore survives the round trip,
   but the str in between may not be encodable as strict UTF-8. */
TAL_API TalObject *TalUnicode_DecodeFSDefaultAndSize(const char *s, Tal_ssize_t size);
TAL_API TalObject *TalUnicode_EncodeFSDefault(TalObject *u);
TAL_API TalObject *TalUnicode_DecodeLocale(const char *str, const char *errors);
TAL_API TalObject *TalUnicode_DecodeLocaleAndSize(const char *str, Tal_ssize_t len, const char *errors);
TAL_API TalObject *TalUnicode_EncodeLocale(TalObject *unicode, const char *errors);
TAL_API const char *TalUnicode_GetDefaultEncoding(void);
/* Locale text in wide characters (UTF-8 here). errors is a _Tal_error_handler
   (strict, surrogateescape or surrogatepass). 0 on success (the result is
   freed with TalMem_RawFree), -1 out of memory, -2 a decoding or encoding
   error (*wlen or *error_pos gives the position, *reason the cause), -3 an
   unsupported error handler. */
TAL_API int _Tal_DecodeLocaleEx(const char *arg, wchar_t **wstr, size_t *wlen, const char **reason,
                                int current_locale, int errors);
TAL_API int _Tal_EncodeLocaleEx(const wchar_t *text, char **str, size_t *error_pos, const char **reason,
                                int current_locale, int errors);

/* The text writer: builds a str with one growing buffer. */
typedef struct TalUnicodeWriter TalUnicodeWriter;
/* The writer type is only declared here, so callers hold a pointer and can't reach its fields. The
   inline form below is laid out in full because it lives on the caller's stack and
   _TalUnicodeWriter_Prepare reads its fields. */
TAL_API TalUnicodeWriter *TalUnicodeWriter_Create(Tal_ssize_t length);
TAL_API void TalUnicodeWriter_Discard(TalUnicodeWriter *writer);
TAL_API TalObject *TalUnicodeWriter_Finish(TalUnicodeWriter *writer);
TAL_API int TalUnicodeWriter_WriteChar(TalUnicodeWriter *writer, Tal_UCS4 ch);
TAL_API int TalUnicodeWriter_WriteUTF8(TalUnicodeWriter *writer, const char *str, Tal_ssize_t size);
TAL_API int TalUnicodeWriter_WriteASCII(TalUnicodeWriter *writer, const char *str, Tal_ssize_t size);
TAL_API int TalUnicodeWriter_WriteWideChar(TalUnicodeWriter *writer, const wchar_t *str, Tal_ssize_t size);
TAL_API int TalUnicodeWriter_WriteUCS4(TalUnicodeWriter *writer, Tal_UCS4 *str, Tal_ssize_t size);
TAL_API int TalUnicodeWriter_WriteStr(TalUnicodeWriter *writer, TalObject *obj);
TAL_API int TalUnicodeWriter_WriteRepr(TalUnicodeWriter *writer, TalObject *obj);
TAL_API int TalUnicodeWriter_WriteSubstring(TalUnicodeWriter *writer, TalObject *str, Tal_ssize_t start,
                                            Tal_ssize_t end);
TAL_API int TalUnicodeWriter_Format(TalUnicodeWriter *writer, const char *format, ...);
TAL_API int TalUnicodeWriter_DecodeUTF8Stateful(TalUnicodeWriter *writer, const char *string, Tal_ssize_t length,
                                                const char *errors, Tal_ssize_t *consumed);

/* The inline form of the writer, kept on the caller's stack. */
typedef struct {
    TalObject *buffer;
    void *data;
    int kind;
    /* The highest character the buffer can take as it is. A larger one sends
       _TalUnicodeWriter_Prepare to the slow path even when there is room. */
    Tal_UCS4 maxchar;
    /* Capacity in characters, not bytes; size - pos is the room left. */
    Tal_ssize_t size;
    /* The index of the next character to write, and so also the number written so far. */
    Tal_ssize_t pos;
    Tal_ssize_t min_length; /* minimum length to allocate on growth */
    Tal_UCS4 min_char;
    unsigned char overallocate;
    unsigned char readonly;
} _TalUnicodeWriter;
/* Has to run before any other call on the writer, because a struct on the stack starts with
   indeterminate contents and _TalUnicodeWriter_Prepare reads maxchar, size and pos at once. */
TAL_API void _TalUnicodeWriter_Init(_TalUnicodeWriter *writer);
/* The slow path of _TalUnicodeWriter_Prepare, reached when length is nonzero and the room or the
   character range falls short. With size 10 and pos 7, three characters within maxchar pass
   without a call and four lead here. The macro uses its arguments more than once, so they must
   have no side effects. Growth can replace the buffer, so fetch data and kind again afterwards. */
TAL_API int _TalUnicodeWriter_PrepareInternal(_TalUnicodeWriter *writer, Tal_ssize_t length, Tal_UCS4 maxchar);
/* Makes room for len more characters up to max_ch; 0 or -1. (The
   parameter names must differ from the field names they are compared with.) */
#define _TalUnicodeWriter_Prepare(writer, len, max_ch) \
    (((Tal_UCS4)(max_ch) <= (writer)->maxchar && (len) <= (writer)->size - (writer)->pos) \
         ? 0 \
         : (((len) == 0) ? 0 : _TalUnicodeWriter_PrepareInternal((writer), (len), (max_ch))))
TAL_API int _TalUnicodeWriter_WriteChar(_TalUnicodeWriter *writer, Tal_UCS4 ch);
TAL_API int _TalUnicodeWriter_WriteStr(_TalUnicodeWriter *writer, TalObject *str);
TAL_API int _TalUnicodeWriter_WriteSubstring(_TalUnicodeWriter *writer, TalObject *str, Tal_ssize_t start,
                                             Tal_ssize_t end);
TAL_API int _TalUnicodeWriter_WriteASCIIString(_TalUnicodeWriter *writer, const char *str, Tal_ssize_t len);
TAL_API int _TalUnicodeWriter_WriteLatin1String(_TalUnicodeWriter *writer, const char *str, Tal_ssize_t len);
TAL_API TalObject *_TalUnicodeWriter_Finish(_TalUnicodeWriter *writer);
TAL_API void _TalUnicodeWriter_Dealloc(_TalUnicodeWriter *writer);

TAL_EXTERN_C_END

#endif
