/* _stableprobe unit unicode: the codec wrappers, text construction, wide
   characters, the copy-then-mutate probes, the string operations and the
   text self-tests. Level 4: None and counts through the runtime's calls,
   an object's type through the function Tal_TYPE. */
#define TAL_STABLE_INTERFACE 4
#include "stableprobe.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

// test_widechar puts U+10ABCD and 0x110000 into a single wide character each, which a 2-byte
// wchar_t could not hold.
static_assert(sizeof(wchar_t) == 4, "wide characters are 4 bytes here");

namespace {

/* The -100 default of the size arguments stands for a size derived from the data. */
constexpr Tal_ssize_t SIZE_OF_DATA = -100;
// A bit in the type's flags rather than a type address, so that is_text also accepts subclasses of
// text.
constexpr unsigned long TEXT_SUBCLASS_FLAG = 1UL << 28;

// Reads the object's type, so obj must not be null; both callers, private_copy and unicode_resize,
// test for null first.
bool is_text(TalObject *obj) { return (TalType_GetFlags(Tal_TYPE(obj)) & TEXT_SUBCLASS_FLAG) != 0; }

/* ---- codecs ----------------------------------------------------------- */

/* Decoders of "y#|z": data, optional error-handler name. */
#define DECODER(name, call) \
    TalObject *name(TalObject *, TalObject *args) { \
        const char *data, *errors = nullptr; \
        Tal_ssize_t length; \
        if (!TalArg_ParseTuple(args, "y#|z", &data, &length, &errors)) return nullptr; \
        return call; \
    }

// An omitted or None error handler reaches the runtime as null. The calls get the parsed length,
// so zeros inside the data count as data; unicode_decodelocale alone passes just the pointer, and
// there the end must come from a terminating zero.
DECODER(unicode_decodeutf7, TalUnicode_DecodeUTF7(data, length, errors))
DECODER(unicode_decodeutf8, TalUnicode_DecodeUTF8(data, length, errors))
DECODER(unicode_decodeunicodeescape, TalUnicode_DecodeUnicodeEscape(data, length, errors))
DECODER(unicode_decoderawunicodeescape, TalUnicode_DecodeRawUnicodeEscape(data, length, errors))
DECODER(unicode_decodelatin1, TalUnicode_DecodeLatin1(data, length, errors))
DECODER(unicode_decodeascii, TalUnicode_DecodeASCII(data, length, errors))
DECODER(unicode_decodelocaleandsize, TalUnicode_DecodeLocaleAndSize(data, length, errors))
DECODER(unicode_decodelocale, TalUnicode_DecodeLocale(data, errors))

template <typename Decode> TalObject *decode_stateful(TalObject *args, Decode decode) {
    const char *data, *errors = nullptr;
    Tal_ssize_t length;
    if (!TalArg_ParseTuple(args, "y#|z", &data, &length, &errors)) return nullptr;
    // Filled with a marker value so that the check after a failed call can tell whether the
    // decoder wrote to it.
    Tal_ssize_t consumed = UNINITIALIZED_SIZE;
    TalObject *text = decode(data, length, errors, &consumed);
    if (text == nullptr) {
        // A decoder that fails must leave the consumed count untouched; a change here means it
        // reported progress together with an error.
        STABLEPROBE_ASSERT(consumed == UNINITIALIZED_SIZE);
        return nullptr;
    }
    // "N" hands the reference to text over to the tuple; "O" would add a second one and leak the
    // text. The consumed count can be below length when the data ends inside a character.
    return Tal_BuildValue("(Nn)", text, consumed);
}

TalObject *unicode_decodeutf7stateful(TalObject *, TalObject *args) {
    // The template parameter takes the runtime function itself, so the parsing, the marker check
    // and the result tuple are written once for both stateful decoders of this shape.
    return decode_stateful(args, TalUnicode_DecodeUTF7Stateful);
}

TalObject *unicode_decodeutf8stateful(TalObject *, TalObject *args) {
    return decode_stateful(args, TalUnicode_DecodeUTF8Stateful);
}

/* UTF-16 and UTF-32: the byte order the decoder settled on comes back too. */
template <typename Decode> TalObject *decode_ordered(TalObject *args, Decode decode) {
    // Both input and output: the caller's value goes in, the decoder may overwrite it through the
    // pointer, and the final value is returned.
    int byteorder;
    const char *data, *errors = nullptr;
    Tal_ssize_t length;
    if (!TalArg_ParseTuple(args, "iy#|z", &byteorder, &data, &length, &errors)) return nullptr;
    TalObject *text = decode(data, length, errors, &byteorder);
    if (text == nullptr) return nullptr;
    // The byte order comes first and the text second, while decode_stateful puts the text first;
    // callers unpack by position.
    return Tal_BuildValue("(iN)", byteorder, text);
}

template <typename Decode> TalObject *decode_ordered_stateful(TalObject *args, Decode decode) {
    int byteorder;
    const char *data, *errors = nullptr;
    Tal_ssize_t length;
    if (!TalArg_ParseTuple(args, "iy#|z", &byteorder, &data, &length, &errors)) return nullptr;
    // The same marker as in decode_stateful: on failure the count must come back unchanged. The
    // byte order is not checked that way.
    Tal_ssize_t consumed = UNINITIALIZED_SIZE;
    TalObject *text = decode(data, length, errors, &byteorder, &consumed);
    if (text == nullptr) {
        STABLEPROBE_ASSERT(consumed == UNINITIALIZED_SIZE);
        return nullptr;
    }
    // Three results in the order byte order, text, consumed bytes. The tuple takes over the
    // reference to text.
    return Tal_BuildValue("(iNn)", byteorder, text, consumed);
}

TalObject *unicode_decodeutf16(TalObject *, TalObject *args) {
    return decode_ordered(args, TalUnicode_DecodeUTF16);
}

TalObject *unicode_decodeutf32(TalObject *, TalObject *args) {
    return decode_ordered(args, TalUnicode_DecodeUTF32);
}

TalObject *unicode_decodeutf16stateful(TalObject *, TalObject *args) {
    return decode_ordered_stateful(args, TalUnicode_DecodeUTF16Stateful);
}

TalObject *unicode_decodeutf32stateful(TalObject *, TalObject *args) {
    return decode_ordered_stateful(args, TalUnicode_DecodeUTF32Stateful);
}

/* One-object wrappers: None stands for null. */
#define ONE_OBJECT(name, call) \
    TalObject *name(TalObject *, TalObject *obj) { \
        obj = nullable(obj); \
        return call; \
    }

// These are registered as METH_O, so the object arrives directly and needs no parsing. The
// conversions return the runtime's new object or its null as it is; unicode_getlength and
// unicode_isidentifier get a C number instead and need size_result and status_result to turn it
// into an object or a failure.
ONE_OBJECT(unicode_asutf8string, TalUnicode_AsUTF8String(obj))
ONE_OBJECT(unicode_asutf16string, TalUnicode_AsUTF16String(obj))
ONE_OBJECT(unicode_asutf32string, TalUnicode_AsUTF32String(obj))
ONE_OBJECT(unicode_asunicodeescapestring, TalUnicode_AsUnicodeEscapeString(obj))
ONE_OBJECT(unicode_asrawunicodeescapestring, TalUnicode_AsRawUnicodeEscapeString(obj))
ONE_OBJECT(unicode_aslatin1string, TalUnicode_AsLatin1String(obj))
ONE_OBJECT(unicode_asasciistring, TalUnicode_AsASCIIString(obj))
ONE_OBJECT(unicode_buildencodingmap, TalUnicode_BuildEncodingMap(obj))
ONE_OBJECT(unicode_encodefsdefault, TalUnicode_EncodeFSDefault(obj))
ONE_OBJECT(unicode_fromobject, TalUnicode_FromObject(obj))
ONE_OBJECT(unicode_getlength, size_result(TalUnicode_GetLength(obj)))
ONE_OBJECT(unicode_isidentifier, status_result(TalUnicode_IsIdentifier(obj)))

TalObject *unicode_decodecharmap(TalObject *, TalObject *args) {
    // The mapping is required but may be None, which reaches the decoder as null. Only the error
    // handler may be left out.
    const char *data, *errors = nullptr;
    Tal_ssize_t length;
    TalObject *mapping;
    if (!TalArg_ParseTuple(args, "y#O|z", &data, &length, &mapping, &errors)) return nullptr;
    return TalUnicode_DecodeCharmap(data, length, nullable(mapping), errors);
}

TalObject *unicode_ascharmapstring(TalObject *, TalObject *args) {
    TalObject *text, *mapping;
    if (!TalArg_ParseTuple(args, "OO", &text, &mapping)) return nullptr;
    // Both arguments may be None and then go on as null, so that the runtime's own handling of
    // null can be probed.
    return TalUnicode_AsCharmapString(nullable(text), nullable(mapping));
}

TalObject *unicode_encodelocale(TalObject *, TalObject *args) {
    TalObject *text;
    // Stays null when the caller gives no handler, which leaves the choice to the runtime.
    const char *errors = nullptr;
    if (!TalArg_ParseTuple(args, "O|z", &text, &errors)) return nullptr;
    return TalUnicode_EncodeLocale(nullable(text), errors);
}

TalObject *unicode_decodefsdefault(TalObject *, TalObject *args) {
    const char *data;
    Tal_ssize_t length;
    if (!TalArg_ParseTuple(args, "y#", &data, &length)) return nullptr;
    // The length is parsed because "y#" delivers it, but this call takes only the pointer, so data
    // with an inner zero is decoded up to that zero. unicode_decodefsdefaultandsize is the counted
    // form.
    return TalUnicode_DecodeFSDefault(data);
}

TalObject *unicode_decodefsdefaultandsize(TalObject *, TalObject *args) {
    const char *data;
    // A size can be given apart from the data, to probe a count that differs from the real length.
    // An explicit -100 cannot be told from an omitted size and also means the full length.
    Tal_ssize_t length, size = SIZE_OF_DATA;
    if (!TalArg_ParseTuple(args, "y#|n", &data, &length, &size)) return nullptr;
    if (size == SIZE_OF_DATA) size = length;
    // The check has to follow the replacement of the default, or the -100 marker itself would be
    // compared with the length.
    if (size_beyond(data, size, length)) return nullptr;
    return TalUnicode_DecodeFSDefaultAndSize(data, size);
}

TalObject *unicode_decode(TalObject *, TalObject *args) {
    const char *data, *encoding, *errors = nullptr;
    Tal_ssize_t length;
    // The encoding must be given but may be None, since "z" turns None into null; the handler
    // after the bar may also be left out.
    if (!TalArg_ParseTuple(args, "y#z|z", &data, &length, &encoding, &errors)) return nullptr;
    return TalUnicode_Decode(data, length, encoding, errors);
}

TalObject *unicode_asencodedstring(TalObject *, TalObject *args) {
    TalObject *text;
    const char *encoding, *errors = nullptr;
    // Object first, then the encoding, which may be None for null, then the optional error
    // handler.
    if (!TalArg_ParseTuple(args, "Oz|z", &text, &encoding, &errors)) return nullptr;
    return TalUnicode_AsEncodedString(nullable(text), encoding, errors);
}

TalObject *unicode_fromencodedobject(TalObject *, TalObject *args) {
    TalObject *obj;
    const char *encoding, *errors = nullptr;
    if (!TalArg_ParseTuple(args, "Oz|z", &obj, &encoding, &errors)) return nullptr;
    // The object is not checked to be bytes-like here; refusing a wrong type is left to the
    // runtime.
    return TalUnicode_FromEncodedObject(nullable(obj), encoding, errors);
}

TalObject *unicode_getdefaultencoding(TalObject *, TalObject *) {
    const char *name = TalUnicode_GetDefaultEncoding();
    if (name == nullptr) return nullptr;
    // The name comes back as bytes, not text, so a caller compares it with a bytes literal.
    return TalBytes_FromString(name);
}

TalObject *codec_incrementalencoder(TalObject *, TalObject *args) {
    const char *encoding, *errors = nullptr;
    // "s" refuses None, unlike the "z" used by most wrappers here, so a null encoding cannot be
    // passed. The name after the colon is the one shown in argument errors.
    if (!TalArg_ParseTuple(args, "s|s:test_incrementalencoder", &encoding, &errors)) return nullptr;
    return TalCodec_IncrementalEncoder(encoding, errors);
}

TalObject *codec_incrementaldecoder(TalObject *, TalObject *args) {
    const char *encoding, *errors = nullptr;
    // The same contract as codec_incrementalencoder: None is refused for both strings, and an
    // omitted handler goes on as null.
    if (!TalArg_ParseTuple(args, "s|s:test_incrementaldecoder", &encoding, &errors)) return nullptr;
    return TalCodec_IncrementalDecoder(encoding, errors);
}

/* The first buflen bytes of the text's UTF-8 buffer, its zero included at most. */
TalObject *unicode_asutf8andsize(TalObject *, TalObject *args) {
    TalObject *text;
    Tal_ssize_t buflen;
    if (!TalArg_ParseTuple(args, "On", &text, &buflen)) return nullptr;
    // A marker, so that the -1 expected after a failure must have been written by the call.
    Tal_ssize_t size = UNINITIALIZED_SIZE;
    const char *buffer = TalUnicode_AsUTF8AndSize(nullable(text), &size);
    if (buffer == nullptr) {
        // This function sets the size to -1 when it fails, whereas the stateful decoders and
        // TalUnicode_AsWideCharString are expected to leave it untouched.
        STABLEPROBE_ASSERT(size == -1);
        return nullptr;
    }
    // The buffer holds size bytes and a closing zero, hence the limit size + 1. For "abc" size is
    // 3, so buflen may be up to 4, and 4 returns the zero as well.
    if (size_beyond(buffer, buflen, size + 1)) return nullptr;
    // "y#" copies the bytes into a new object. The buffer belongs to the text, which the argument
    // tuple keeps alive, and so it is not freed here.
    return Tal_BuildValue("(y#n)", buffer, buflen, size);
}

TalObject *unicode_asutf8andsize_null(TalObject *, TalObject *args) {
    TalObject *text;
    Tal_ssize_t buflen;
    if (!TalArg_ParseTuple(args, "On", &text, &buflen)) return nullptr;
    // A null size pointer is the point of this probe: the call must work for a caller that does
    // not want the length.
    const char *buffer = TalUnicode_AsUTF8AndSize(nullable(text), nullptr);
    if (buffer == nullptr) return nullptr;
    // Without a reported size the length is measured up to the first zero. For "abc" that gives 3
    // + 1 = 4 readable bytes; a text with an inner zero gets a smaller limit than in
    // unicode_asutf8andsize.
    if (size_beyond(buffer, buflen, (Tal_ssize_t)std::strlen(buffer) + 1)) return nullptr;
    return TalBytes_FromStringAndSize(buffer, buflen);
}

/* ---- construction and characters ---------------------------------------- */

TalObject *unicode_fromstringandsize(TalObject *, TalObject *args) {
    const char *data;
    // None as data gives a null pointer with length 0, so an omitted size then becomes 0. A given
    // size is checked against the real length before the runtime sees it.
    Tal_ssize_t length, size = SIZE_OF_DATA;
    if (!TalArg_ParseTuple(args, "z#|n", &data, &length, &size)) return nullptr;
    if (size == SIZE_OF_DATA) size = length;
    if (size_beyond(data, size, length)) return nullptr;
    return TalUnicode_FromStringAndSize(data, size);
}

TalObject *unicode_fromstring(TalObject *, TalObject *arg) {
    const char *data;
    Tal_ssize_t length;
    if (!TalArg_Parse(arg, "z#", &data, &length)) return nullptr;
    // Only the pointer goes on, so the text ends at the first zero byte even if the argument is
    // longer.
    return TalUnicode_FromString(data);
}

TalObject *unicode_internfromstring(TalObject *, TalObject *arg) {
    const char *data;
    Tal_ssize_t length;
    if (!TalArg_Parse(arg, "z#", &data, &length)) return nullptr;
    // As in unicode_fromstring, the parsed length is not used and the first zero byte ends the
    // name.
    return TalUnicode_InternFromString(data);
}

TalObject *unicode_fromordinal(TalObject *, TalObject *args) {
    int ordinal;
    // "i" refuses numbers outside the range of a C int. Whether the value is a valid character is
    // for the runtime to decide, so negative and too large ordinals reach it.
    if (!TalArg_ParseTuple(args, "i", &ordinal)) return nullptr;
    return TalUnicode_FromOrdinal(ordinal);
}

TalObject *unicode_interninplace(TalObject *, TalObject *obj) {
    obj = nullable(obj);
    // The argument is only borrowed, but interning may release the reference in obj and store
    // another object there. The extra reference is the one it may consume, and whatever obj then
    // holds is returned as the caller's own.
    Tal_XINCREF(obj);
    TalUnicode_InternInPlace(&obj);
    return obj;
}

TalObject *unicode_substring(TalObject *, TalObject *args) {
    TalObject *text;
    Tal_ssize_t start, end;
    if (!TalArg_ParseTuple(args, "Onn", &text, &start, &end)) return nullptr;
    // The bounds are passed on unchanged, so negative, reversed or too large ones exercise the
    // runtime's own handling.
    return TalUnicode_Substring(nullable(text), start, end);
}

TalObject *unicode_readchar(TalObject *, TalObject *args) {
    TalObject *text;
    Tal_ssize_t index;
    if (!TalArg_ParseTuple(args, "On", &text, &index)) return nullptr;
    Tal_UCS4 ch = TalUnicode_ReadChar(nullable(text), index);
    // The failure value is 0xFFFFFFFF, far above the last character 0x10FFFF, so it needs no look
    // at the exception state to tell it from a real result.
    if (ch == (Tal_UCS4)-1) return nullptr;
    return TalLong_FromUnsignedLong(ch);
}

/* ---- wide characters ----------------------------------------------------- */

TalObject *unicode_fromwidechar(TalObject *, TalObject *args) {
    const char *data;
    // length counts bytes but size counts wide characters of 4 bytes; the code below converts
    // before it compares them.
    Tal_ssize_t length, size = SIZE_OF_DATA;
    if (!TalArg_ParseTuple(args, "z#|n", &data, &length, &size)) return nullptr;
    if (size == SIZE_OF_DATA) {
        // Only a derived size needs whole characters: 10 bytes leave a remainder of 2 and are
        // refused, 8 bytes give size 2. With an explicit size, trailing odd bytes are allowed.
        if (length % (Tal_ssize_t)sizeof(wchar_t) != 0) {
            TalErr_Format(TalExc_AssertionError, "invalid size in unicode_fromwidechar()");
            return nullptr;
        }
        size = length / (Tal_ssize_t)sizeof(wchar_t);
    }
    // With 8 bytes of data an explicit size of 3 is refused, as 8 / 4 = 2. Null data or a negative
    // size is passed on to the runtime as given.
    if (data != nullptr && size >= 0 && size > length / (Tal_ssize_t)sizeof(wchar_t)) {
        TalErr_Format(TalExc_ValueError, "size %zd is beyond the data's %zd wide characters", size,
                      length / (Tal_ssize_t)sizeof(wchar_t));
        return nullptr;
    }
    return TalUnicode_FromWideChar(reinterpret_cast<const wchar_t *>(data), size);
}

TalObject *unicode_aswidechar(TalObject *, TalObject *args) {
    TalObject *text;
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "On", &text, &size)) return nullptr;
    wchar_t *buffer = nullptr;
    // The casts do two jobs: a negative size becomes a huge unsigned number and fails the test,
    // and a size that passes cannot overflow when multiplied by 4. In both refused cases buffer
    // stays null and the caller gets a memory error.
    if ((size_t)size <= (size_t)TAL_SSIZE_T_MAX / sizeof(wchar_t)) {
        buffer = static_cast<wchar_t *>(TalMem_Malloc((size_t)size * sizeof(wchar_t)));
    }
    if (buffer == nullptr) return TalErr_NoMemory();
    // Returns the number of wide characters written without the closing zero, or -1 on failure.
    Tal_ssize_t result = TalUnicode_AsWideChar(nullable(text), buffer, size);
    // The buffer is this function's own, so the failure path has to free it as well.
    if (result == -1) {
        TalMem_Free(buffer);
        return nullptr;
    }
    // When there was room, the closing zero is copied too, so that the caller can see it was
    // written. For "ab" with size 5, result is 2 and the copy has 3 characters; with size 2 there
    // is no room for the zero and the copy has 2.
    TalObject *copy = TalUnicode_FromWideChar(buffer, result < size ? result + 1 : result);
    // Freed before the copy is tested, so that one call serves both success and failure.
    TalMem_Free(buffer);
    if (copy == nullptr) return nullptr;
    return Tal_BuildValue("(Nn)", copy, result);
}

TalObject *unicode_aswidechar_null(TalObject *, TalObject *args) {
    TalObject *text;
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "On", &text, &size)) return nullptr;
    // With no buffer nothing can be written, so only the count the runtime reports, or its
    // failure, comes back.
    return size_result(TalUnicode_AsWideChar(nullable(text), nullptr, size));
}

TalObject *unicode_aswidecharstring(TalObject *, TalObject *args) {
    TalObject *text;
    if (!TalArg_ParseTuple(args, "O", &text)) return nullptr;
    // A marker again: this function must not write the size when it fails.
    Tal_ssize_t size = UNINITIALIZED_SIZE;
    wchar_t *buffer = TalUnicode_AsWideCharString(nullable(text), &size);
    if (buffer == nullptr) {
        STABLEPROBE_ASSERT(size == UNINITIALIZED_SIZE);
        return nullptr;
    }
    // size leaves out the closing zero, so size + 1 includes it in the copy: "ab" comes back as 3
    // characters beside a size of 2. This shows that the returned buffer is terminated.
    TalObject *copy = TalUnicode_FromWideChar(buffer, size + 1);
    // The runtime allocated this buffer for the caller, who must release it with the matching
    // TalMem_Free.
    TalMem_Free(buffer);
    if (copy == nullptr) return nullptr;
    return Tal_BuildValue("(Nn)", copy, size);
}

TalObject *unicode_aswidecharstring_null(TalObject *, TalObject *args) {
    TalObject *text;
    if (!TalArg_ParseTuple(args, "O", &text)) return nullptr;
    wchar_t *buffer = TalUnicode_AsWideCharString(nullable(text), nullptr);
    if (buffer == nullptr) return nullptr;
    // No size was asked for, so -1 tells the runtime to measure up to the closing zero. Here the
    // zero is not part of the copy, unlike in unicode_aswidecharstring.
    TalObject *copy = TalUnicode_FromWideChar(buffer, -1);
    TalMem_Free(buffer);
    return copy;
}

/* ---- copy-then-mutate probes ----------------------------------------------- */

/* A fresh text nobody else holds, so the runtime may change it in place;
   anything that is not text is used itself. */
bool private_copy(TalObject *obj, TalObject **copy) {
    *copy = nullptr;
    // Null counts as success and leaves *copy null, so the probes go on to hand null to the
    // runtime. Callers must therefore test the returned flag, not the pointer.
    if (obj == nullptr) return true;
    // Non-text gets a new reference to the same object, so that callers own *copy in each case and
    // can release it or give it away alike.
    if (!is_text(obj)) {
        *copy = Tal_NewRef(obj);
        return true;
    }
    // The round trip through UTF-8 builds the text anew instead of adding a reference to the
    // caller's object. A subclass instance therefore comes back as plain text.
    TalObject *utf8 = TalUnicode_AsUTF8String(obj);
    // Text that UTF-8 cannot encode, such as a lone surrogate, ends here with the encoder's
    // exception still set.
    if (utf8 == nullptr) return false;
    *copy = TalUnicode_DecodeUTF8(TalBytes_AsString(utf8), TalBytes_Size(utf8), nullptr);
    // Only now, since the decoder reads straight from the bytes object's buffer.
    Tal_DECREF(utf8);
    // False here means that decoding failed; nothing is left for the caller to release.
    return *copy != nullptr;
}

TalObject *unicode_writechar(TalObject *, TalObject *args) {
    TalObject *text, *copy;
    Tal_ssize_t index;
    unsigned int ch;
    // "I" converts to an unsigned int without an overflow check, so values beyond the last
    // character can be sent to the runtime.
    if (!TalArg_ParseTuple(args, "OnI", &text, &index, &ch)) return nullptr;
    if (!private_copy(nullable(text), &copy)) return nullptr;
    int result = TalUnicode_WriteChar(copy, index, ch);
    // Only -1 together with an exception is a failure. A bare -1 would be returned as the result,
    // where a test can see it.
    if (result == -1 && TalErr_Occurred()) {
        Tal_XDECREF(copy);
        return nullptr;
    }
    // Returns the changed copy with the status; the caller's own text is left as it was. "N" gives
    // the reference to the tuple.
    return Tal_BuildValue("(Ni)", copy, result);
}

TalObject *unicode_resize(TalObject *, TalObject *args) {
    TalObject *text, *copy;
    Tal_ssize_t length;
    if (!TalArg_ParseTuple(args, "On", &text, &length)) return nullptr;
    // Kept as null or object, because the old length is read from the untouched original after the
    // resize.
    text = nullable(text);
    if (!private_copy(text, &copy)) return nullptr;
    // The address is passed because resizing may move the text or put another object in its place;
    // any pointer to the old copy would be stale afterwards.
    int result = TalUnicode_Resize(&copy, length);
    if (result == -1 && TalErr_Occurred()) {
        Tal_XDECREF(copy);
        return nullptr;
    }
    // Runs only when real text has grown. The old length must come from text, as copy already has
    // the new one, and the first two tests keep null and non-text objects away from the length
    // call.
    if (text != nullptr && is_text(text) && TalUnicode_GetLength(text) < length) {
        /* The grown tail holds zeros, so that the caller sees known characters. */
        Tal_ssize_t start = TalUnicode_GetLength(text), end = length;
        // A length of -1 would mean that the length call failed, and the loop would then start
        // before the text.
        STABLEPROBE_ASSERT(0 <= start);
        STABLEPROBE_ASSERT(end <= TalUnicode_GetLength(copy));
        // For "ab" resized to 5, start is 2 and zeros go to indexes 2, 3 and 4; the first two
        // characters stay.
        for (Tal_ssize_t i = start; i < end; i++) {
            int res = TalUnicode_WriteChar(copy, i, 0);
            STABLEPROBE_ASSERT(res == 0);
        }
    }
    return Tal_BuildValue("(Ni)", copy, result);
}

TalObject *unicode_append(TalObject *, TalObject *args) {
    TalObject *left, *right, *copy;
    if (!TalArg_ParseTuple(args, "OO", &left, &right)) return nullptr;
    if (!private_copy(nullable(left), &copy)) return nullptr;
    // Has no status: on failure the runtime releases the left text and sets copy to null, so
    // returning copy passes on both outcomes.
    TalUnicode_Append(&copy, nullable(right));
    return copy;
}

TalObject *unicode_appendanddel(TalObject *, TalObject *args) {
    TalObject *left, *right, *copy;
    if (!TalArg_ParseTuple(args, "OO", &left, &right)) return nullptr;
    if (!private_copy(nullable(left), &copy)) return nullptr;
    right = nullable(right);
    // TalUnicode_AppendAndDel releases one reference to its right operand. The argument tuple only
    // lends it, so one is added here for the call to use up; without it the caller's object would
    // lose a reference.
    Tal_XINCREF(right);
    TalUnicode_AppendAndDel(&copy, right);
    return copy;
}

/* ---- string operations and comparisons ------------------------------------ */

#define TWO_OBJECTS(name, call) \
    TalObject *name(TalObject *, TalObject *args) { \
        TalObject *a, *b; \
        if (!TalArg_ParseTuple(args, "OO", &a, &b)) return nullptr; \
        a = nullable(a); \
        b = nullable(b); \
        return call; \
    }

// None becomes null for either operand. The first five return the runtime's object directly;
// unicode_contains and unicode_equal get an int, which status_result turns into an object or a
// failure.
TWO_OBJECTS(unicode_concat, TalUnicode_Concat(a, b))
TWO_OBJECTS(unicode_partition, TalUnicode_Partition(a, b))
TWO_OBJECTS(unicode_rpartition, TalUnicode_RPartition(a, b))
TWO_OBJECTS(unicode_join, TalUnicode_Join(a, b))
TWO_OBJECTS(unicode_format, TalUnicode_Format(a, b))
TWO_OBJECTS(unicode_contains, status_result(TalUnicode_Contains(a, b)))
TWO_OBJECTS(unicode_equal, status_result(TalUnicode_Equal(a, b)))

TalObject *unicode_compare(TalObject *, TalObject *args) {
    TalObject *a, *b;
    if (!TalArg_ParseTuple(args, "OO", &a, &b)) return nullptr;
    int result = TalUnicode_Compare(nullable(a), nullable(b));
    // -1 means both "a sorts before b" and "failed", so only the exception state separates them.
    if (result == -1 && TalErr_Occurred()) return nullptr;
    // Catches a comparison that returned 0 or 1 but still left an exception behind.
    STABLEPROBE_ASSERT(!TalErr_Occurred());
    return TalLong_FromLong(result);
}

// Shared by the two directions, whose runtime functions have the same signature. A separator of
// None goes on as null, and an omitted maxsplit is -1, meaning no limit.
TalObject *split(TalObject *args, TalObject *(*call)(TalObject *, TalObject *, Tal_ssize_t)) {
    TalObject *text, *separator;
    Tal_ssize_t maxsplit = -1;
    if (!TalArg_ParseTuple(args, "OO|n", &text, &separator, &maxsplit)) return nullptr;
    return call(nullable(text), nullable(separator), maxsplit);
}

TalObject *unicode_split(TalObject *, TalObject *args) { return split(args, TalUnicode_Split); }

TalObject *unicode_rsplit(TalObject *, TalObject *args) { return split(args, TalUnicode_RSplit); }

TalObject *unicode_splitlines(TalObject *, TalObject *args) {
    TalObject *text;
    // A plain int used as a flag; by default the line breaks are dropped from the pieces.
    int keepends = 0;
    if (!TalArg_ParseTuple(args, "O|i", &text, &keepends)) return nullptr;
    return TalUnicode_Splitlines(nullable(text), keepends);
}

TalObject *unicode_translate(TalObject *, TalObject *args) {
    TalObject *text, *table;
    const char *errors = nullptr;
    // The table may be None, passed as null, and an omitted handler is null too.
    if (!TalArg_ParseTuple(args, "OO|z", &text, &table, &errors)) return nullptr;
    return TalUnicode_Translate(nullable(text), nullable(table), errors);
}

TalObject *unicode_replace(TalObject *, TalObject *args) {
    TalObject *text, *substring, *replacement;
    // -1 is the runtime's value for replacing each occurrence; 0 is a real limit and replaces
    // nothing.
    Tal_ssize_t maxcount = -1;
    if (!TalArg_ParseTuple(args, "OOO|n", &text, &substring, &replacement, &maxcount)) return nullptr;
    return TalUnicode_Replace(nullable(text), nullable(substring), nullable(replacement), maxcount);
}

TalObject *unicode_richcompare(TalObject *, TalObject *args) {
    TalObject *a, *b;
    int op;
    if (!TalArg_ParseTuple(args, "OOi", &a, &b, &op)) return nullptr;
    // The operator code is passed unchecked, so that an unknown one can be probed. The result is
    // already an object, which is why no helper wraps it.
    return TalUnicode_RichCompare(nullable(a), nullable(b), op);
}

TalObject *unicode_count(TalObject *, TalObject *args) {
    TalObject *text, *substring;
    Tal_ssize_t start, end;
    if (!TalArg_ParseTuple(args, "OOnn", &text, &substring, &start, &end)) return nullptr;
    // The count comes back as a C size, with a negative number for failure, which size_result
    // turns into the method's answer.
    return size_result(TalUnicode_Count(nullable(text), nullable(substring), start, end));
}

TalObject *unicode_tailmatch(TalObject *, TalObject *args) {
    TalObject *text, *substring;
    Tal_ssize_t start, end;
    int direction;
    if (!TalArg_ParseTuple(args, "OOnni", &text, &substring, &start, &end, &direction)) return nullptr;
    // direction picks which end of the range is compared and goes on unchanged, as do the bounds.
    return size_result(TalUnicode_Tailmatch(nullable(text), nullable(substring), start, end, direction));
}

/* Finding reports -1 for absent, -2 for failure. */
TalObject *find_result(Tal_ssize_t position) {
    // -2 must come with an exception set, while -1 is an ordinary answer and is returned to the
    // caller as a number. size_result would not make this distinction explicit, hence a helper for
    // the two find wrappers.
    if (position == -2) {
        STABLEPROBE_ASSERT(TalErr_Occurred());
        return nullptr;
    }
    // A position, or -1 for absent, must not leave an exception behind.
    STABLEPROBE_ASSERT(!TalErr_Occurred());
    return TalLong_FromSsize_t(position);
}

TalObject *unicode_find(TalObject *, TalObject *args) {
    TalObject *text, *substring;
    Tal_ssize_t start, end;
    int direction;
    if (!TalArg_ParseTuple(args, "OOnni", &text, &substring, &start, &end, &direction)) return nullptr;
    // Takes the same bounds and direction as unicode_tailmatch, but the answer is a position, so
    // it goes through find_result.
    return find_result(TalUnicode_Find(nullable(text), nullable(substring), start, end, direction));
}

TalObject *unicode_findchar(TalObject *, TalObject *args) {
    TalObject *text;
    unsigned int ch;
    Tal_ssize_t start, end;
    int direction;
    // The character is an unsigned int, not a text, and "I" lets values beyond the last character
    // through.
    if (!TalArg_ParseTuple(args, "OInni:unicode_findchar", &text, &ch, &start, &end, &direction)) return nullptr;
    return find_result(TalUnicode_FindChar(nullable(text), ch, start, end, direction));
}

TalObject *unicode_comparewithasciistring(TalObject *, TalObject *args) {
    TalObject *text;
    // Null if the caller leaves the bytes out. The comparison gets only this pointer, so it ends
    // at the first zero byte, whatever length says.
    const char *ascii = nullptr;
    Tal_ssize_t length;
    if (!TalArg_ParseTuple(args, "O|y#", &text, &ascii, &length)) return nullptr;
    int result = TalUnicode_CompareWithASCIIString(nullable(text), ascii);
    // As in unicode_compare, -1 alone means "less" and only with an exception a failure.
    if (result == -1 && TalErr_Occurred()) return nullptr;
    return TalLong_FromLong(result);
}

TalObject *unicode_equaltoutf8(TalObject *, TalObject *args) {
    TalObject *text;
    const char *data;
    Tal_ssize_t length;
    if (!TalArg_ParseTuple(args, "Oz#", &text, &data, &length)) return nullptr;
    int result = TalUnicode_EqualToUTF8(nullable(text), data);
    // This comparison has no failure value: whatever the operands, the result is an answer and no
    // exception may be set. A failure is therefore an abort, not a null return.
    STABLEPROBE_ASSERT(!TalErr_Occurred());
    return TalLong_FromLong(result);
}

TalObject *unicode_equaltoutf8andsize(TalObject *, TalObject *args) {
    TalObject *text;
    const char *data;
    Tal_ssize_t length, size = SIZE_OF_DATA;
    if (!TalArg_ParseTuple(args, "Oz#|n", &text, &data, &length, &size)) return nullptr;
    if (size == SIZE_OF_DATA) size = length;
    if (size_beyond(data, size, length)) return nullptr;
    // With an explicit size, zeros inside the data are compared like other bytes, where
    // unicode_equaltoutf8 would stop at the first one.
    int result = TalUnicode_EqualToUTF8AndSize(nullable(text), data, size);
    STABLEPROBE_ASSERT(!TalErr_Occurred());
    return TalLong_FromLong(result);
}

/* ---- self-tests ------------------------------------------------------------ */

TalObject *test_widechar(TalObject *, TalObject *) {
    // U+10ABCD lies above U+FFFF. As one wide character and as the UTF-8 bytes F4 8A AF 8D it must
    // give the same text of length 1.
    const wchar_t wide[] = {(wchar_t)0x10ABCD, 0};
    TalObject *from_wide = TalUnicode_FromWideChar(wide, 1);
    // Skipped when the first text failed, so that its exception stays the one reported; a null
    // from_utf8 then covers both failures.
    TalObject *from_utf8 = from_wide ? TalUnicode_FromString("\xf4\x8a\xaf\x8d") : nullptr;
    if (from_utf8 == nullptr) {
        Tal_XDECREF(from_wide);
        return nullptr;
    }
    bool same_length = TalUnicode_GetLength(from_wide) == TalUnicode_GetLength(from_utf8);
    // Unequal lengths skip the comparison and have their own message below; the 0 is only a
    // filler.
    int compared = same_length ? TalUnicode_Compare(from_wide, from_utf8) : 0;
    // Both texts are released before the results are judged, so the exits below have nothing to
    // clean up.
    Tal_DECREF(from_wide);
    Tal_DECREF(from_utf8);
    if (!same_length) {
        TalErr_Format(TalExc_AssertionError, "test_widechar: wide string and utf8 string have different length");
        return nullptr;
    }
    if (compared != 0) {
        // The comparison may have failed rather than found a difference; its own exception is then
        // kept.
        if (TalErr_Occurred()) return nullptr;
        TalErr_Format(TalExc_AssertionError, "test_widechar: wide string and utf8 string are different");
        return nullptr;
    }
    // One past the last valid character 0x10FFFF, so the runtime must refuse it.
    const wchar_t beyond[] = {(wchar_t)0x110000, 0};
    TalObject *invalid = TalUnicode_FromWideChar(beyond, 1);
    // Null is the success case here. The expected exception must be cleared, since returning a
    // value with one still set would break the calling rules.
    if (invalid == nullptr) {
        TalErr_Clear();
        return Tal_NewRef(Tal_None);
    }
    Tal_DECREF(invalid);
    TalErr_Format(TalExc_AssertionError,
                  "test_widechar: TalUnicode_FromWideChar(L\"\\U00110000\", 1) didn't fail");
    return nullptr;
}

TalObject *test_unicode_compare_with_ascii(TalObject *, TalObject *) {
    // The length of 4 makes the zero part of the text: 's', 't', 'r' and a zero character.
    TalObject *text = TalUnicode_FromStringAndSize("str\0", 4);
    if (text == nullptr) return nullptr;
    int result = TalUnicode_CompareWithASCIIString(text, "str");
    Tal_DECREF(text);
    // The C string ends after 3 characters, so the 4-character text must be unequal; 0 would mean
    // that its trailing zero was mistaken for the end.
    if (result == 0) {
        TalErr_Format(TalExc_AssertionError, "Talvo string ending in NULL should not compare equal to c string.");
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

/* ---- the formatting self-test ------------------------------------------------ */

/* How a case's arguments are passed after its format. */
enum class Pass {
    // Two int arguments, for the one format that holds an invalid conversion between two valid
    // ones.
    Ints,
    Int,
    Long,
    LongLong,
    Size,
    // Sent as ptrdiff_t, matching the "t" modifier.
    Diff,
    // Sent as intmax_t, matching the "j" modifier.
    Max,
    Text,
    Wide,
    // The text object "None" that test_string_from_format makes once and lends to each call.
    Shared,
    NoneObject,
    // "%V" takes an object and a fallback C string. The object is present, so the fallback
    // "ignored" must not appear.
    VText,
    // A null object, so "%V" has to use the C string after it.
    VNull,
    // Like VNull, but the fallback of "%lV" is a wide string.
    LVNull
};

// One row of the formatting test. The format is an owned string because many are built by joining
// pieces; expected points to string literals, which outlive the table.
struct FormatCase {
    std::string format;
    Pass pass;
    // Wide enough for the test's numbers; format_one casts it to the type the conversion reads.
    // The text and object passes ignore it.
    long value;
    const char *expected; /* null: the call must fail with SystemError */
};

const wchar_t WIDE_NONE[] = {L'N', L'o', L'n', L'e', 0};

// Variadic arguments carry no type, so the cast in each branch must match exactly what the
// format's conversion reads. The final 0 is a spare argument that a correct formatter leaves
// unread. Returns a new text, or null with the runtime's exception set.
TalObject *format_one(const FormatCase &c, TalObject *shared) {
    const char *f = c.format.c_str();
    switch (c.pass) {
    case Pass::Ints:
        return TalUnicode_FromFormat(f, (int)c.value, 2);
    case Pass::Int:
        return TalUnicode_FromFormat(f, (int)c.value, 0);
    case Pass::Long:
        return TalUnicode_FromFormat(f, (long)c.value, 0);
    case Pass::LongLong:
        return TalUnicode_FromFormat(f, (long long)c.value, 0);
    case Pass::Size:
        return TalUnicode_FromFormat(f, (Tal_ssize_t)c.value, 0);
    case Pass::Diff:
        return TalUnicode_FromFormat(f, (ptrdiff_t)c.value, 0);
    case Pass::Max:
        return TalUnicode_FromFormat(f, (intmax_t)c.value, 0);
    case Pass::Text:
        return TalUnicode_FromFormat(f, "None", 0);
    case Pass::Wide:
        // An array of wide characters passed as a pointer, which "%ls" reads up to the closing
        // zero.
        return TalUnicode_FromFormat(f, WIDE_NONE, 0);
    case Pass::Shared:
        return TalUnicode_FromFormat(f, shared, 0);
    case Pass::NoneObject:
        return TalUnicode_FromFormat(f, Tal_None, 0);
    case Pass::VText:
        return TalUnicode_FromFormat(f, shared, "ignored");
    case Pass::VNull:
        // The cast matters: a bare nullptr or 0 would not be certain to be read back as an object
        // pointer.
        return TalUnicode_FromFormat(f, (TalObject *)nullptr, "None");
    case Pass::LVNull:
        return TalUnicode_FromFormat(f, (TalObject *)nullptr, WIDE_NONE);
    }
    return nullptr;
}

/* The 328 cases, in their order. */
std::vector<FormatCase> format_cases() {
    std::vector<FormatCase> cases;
    // The valid "%u" in front must not save the call: the unknown "%?" makes the whole format
    // fail.
    cases.push_back({"%u %? %u", Pass::Ints, 1, nullptr});
    cases.push_back({"%%", Pass::Int, 0, "%"});
    // A percent sign accepts no flag, width or precision, so each of these must raise SystemError.
    for (const char *f : {"%0%", "%00%", "%2%", "%02%", "%.0%", "%.2%"})
        cases.push_back({f, Pass::Int, 0, nullptr});
    // 99 is the code of 'c'. Zero flags are accepted and have no effect, but the width or
    // precision in the next group is an error.
    for (const char *f : {"%c", "%0c", "%00c"}) cases.push_back({f, Pass::Int, 99, "c"});
    for (const char *f : {"%2c", "%02c", "%.0c", "%.2c"}) cases.push_back({f, Pass::Int, 99, nullptr});
    struct Modifier {
        const char *text;
        Pass pass;
    };
    // Each length modifier is paired with the way its argument is passed, so a generated format
    // and its C type cannot drift apart.
    const Modifier all_modifiers[] = {{"", Pass::Int},   {"l", Pass::Long}, {"ll", Pass::LongLong},
                                      {"z", Pass::Size}, {"t", Pass::Diff}, {"j", Pass::Max}};
    // The same value in each base: 7 * 16 + 11 = 123 gives 7b, and 1 * 64 + 7 * 8 + 3 = 123 gives
    // 173.
    const char *plain[][2] = {{"d", "123"}, {"i", "123"}, {"u", "123"}, {"x", "7b"}, {"X", "7B"}, {"o", "173"}};
    // 6 modifiers with 6 conversions make 36 cases.
    for (const Modifier &m : all_modifiers) {
        for (auto &conv : plain) cases.push_back({std::string("%") + m.text + conv[0], m.pass, 123, conv[1]});
    }
    // Only the signed conversions, as a negative number has no place in the unsigned ones.
    for (const Modifier &m : all_modifiers) {
        for (const char *conv : {"d", "i"})
            cases.push_back({std::string("%") + m.text + conv, m.pass, -123, "-123"});
    }
    struct Shaped {
        const char *prefix, *positive, *hex, *negative;
    };
    // Width counts the sign, precision counts digits only. So "05" turns -123 into "-0123", 5
    // characters, and ".5" into "-00123", 5 digits and the sign. "7.5" pads those 6 characters
    // with one space, "07.5" with a zero after the sign, and in "5.7" the precision exceeds the
    // width, which then has no effect.
    const Shaped shapes[] = {
        {"1", "123", "7b", "-123"},
        {"5", "  123", "   7b", " -123"},
        {"05", "00123", "0007b", "-0123"},
        {".1", "123", "7b", "-123"},
        {".5", "00123", "0007b", "-00123"},
        {"7.5", "  00123", "  0007b", " -00123"},
        {"07.5", "0000123", "000007b", "-000123"},
        {"5.7", "0000123", "000007b", "-0000123"},
        {"05.7", "0000123", "000007b", "-0000123"},
    };
    // The shaped cases leave out the "t" and "j" modifiers, which the plain groups above cover.
    const Modifier four[] = {{"", Pass::Int}, {"l", Pass::Long}, {"ll", Pass::LongLong}, {"z", Pass::Size}};
    // Each shape adds 12 positive, 1 hexadecimal and 8 negative cases, 21 in all, so the 9 shapes
    // give 189.
    for (const Shaped &s : shapes) {
        std::string head = std::string("%") + s.prefix;
        for (const Modifier &m : four) {
            for (const char *conv : {"d", "i", "u"})
                cases.push_back({head + m.text + conv, m.pass, 123, s.positive});
        }
        cases.push_back({head + "x", Pass::Int, 123, s.hex});
        // "u" is missing because -123 goes in as a signed value and is expected back with its
        // sign.
        for (const Modifier &m : four) {
            for (const char *conv : {"d", "i"}) cases.push_back({head + m.text + conv, m.pass, -123, s.negative});
        }
    }
    // A zero with precision 0 must still print "0"; C's printf would print nothing here.
    for (const Modifier &m : four) {
        for (const char *conv : {"d", "i", "u"})
            cases.push_back({std::string("%.0") + m.text + conv, m.pass, 0, "0"});
    }
    cases.push_back({"%.0x", Pass::Int, 0, "0"});
    // For text the width pads on the left and the precision cuts: "5" gives " None", ".1" gives
    // "N", and "5.1" cuts first and then pads to "    N".
    const char *texts[][2] = {{"", "None"},   {"1", "None"},    {"5", " None"}, {".1", "N"},
                              {".5", "None"}, {"5.1", "    N"}, {"1.5", "None"}};
    // Each way to format something that reads "None", so that one expected column serves all the
    // conversions.
    const std::pair<const char *, Pass> objects[] = {
        {"s", Pass::Text},       {"ls", Pass::Wide},      {"U", Pass::Shared},
        {"A", Pass::NoneObject}, {"S", Pass::NoneObject}, {"R", Pass::NoneObject},
        {"V", Pass::VText},      {"V", Pass::VNull},      {"lV", Pass::LVNull},
    };
    // 7 shapes with 9 conversions make the last 63 cases.
    for (auto &t : texts) {
        for (auto &[conv, pass] : objects) cases.push_back({std::string("%") + t[0] + conv, pass, 0, t[1]});
    }
    return cases;
}

TalObject *test_string_from_format(TalObject *, TalObject *) {
    // Owned by this test, so each exit below must release it, early ones included.
    TalObject *shared = TalUnicode_FromString("None");
    if (shared == nullptr) return nullptr;
    // The loop keeps the returned vector alive until it ends, so c and its format string stay
    // valid throughout. The first failing case ends the test.
    for (const FormatCase &c : format_cases()) {
        TalObject *result = format_one(c, shared);
        if (c.expected == nullptr) {
            // A format that should have been refused gave a text; the message names the format,
            // and the unwanted result is released too.
            if (result != nullptr) {
                TalErr_Format(TalExc_AssertionError, "SystemError not raised: %s", c.format.c_str());
                Tal_DECREF(result);
                Tal_DECREF(shared);
                return nullptr;
            }
            // Another kind of exception is not the expected refusal, so it is left set and passed
            // on to the caller.
            if (!TalErr_ExceptionMatches(TalExc_SystemError)) {
                Tal_DECREF(shared);
                return nullptr;
            }
            // The next case must start without a pending exception, or its result could not be
            // judged.
            TalErr_Clear();
            continue;
        }
        if (result == nullptr) {
            Tal_DECREF(shared);
            return nullptr;
        }
        if (TalUnicode_CompareWithASCIIString(result, c.expected) != 0) {
            // Converted only for the message. If that fails, utf8 is null and the message says so
            // instead of losing the report.
            TalObject *utf8 = TalUnicode_AsUTF8String(result);
            TalErr_Format(TalExc_AssertionError,
                          "test_string_from_format: failed at \"%s\" expected \"%s\" got \"%s\"", c.format.c_str(),
                          c.expected, utf8 ? TalBytes_AsString(utf8) : "<not UTF-8>");
            // After the message is built, because it reads the bytes held by utf8. The X form
            // allows for null.
            Tal_XDECREF(utf8);
            Tal_DECREF(result);
            Tal_DECREF(shared);
            return nullptr;
        }
        Tal_DECREF(result);
    }
    Tal_DECREF(shared);
    return Tal_NewRef(Tal_None);
}

// Links the names seen by callers to the wrappers. The flag must match how a wrapper reads its
// second parameter: METH_O passes the object itself, METH_VARARGS a tuple to parse, METH_NOARGS
// nothing useful. The row of nulls ends the table and has to stay last.
TalMethodDef methods[] = {
    {"codec_incrementalencoder", codec_incrementalencoder, METH_VARARGS, nullptr},
    {"codec_incrementaldecoder", codec_incrementaldecoder, METH_VARARGS, nullptr},
    {"test_unicode_compare_with_ascii", test_unicode_compare_with_ascii, METH_NOARGS, nullptr},
    {"test_string_from_format", test_string_from_format, METH_NOARGS, nullptr},
    {"test_widechar", test_widechar, METH_NOARGS, nullptr},
    {"unicode_writechar", unicode_writechar, METH_VARARGS, nullptr},
    {"unicode_resize", unicode_resize, METH_VARARGS, nullptr},
    {"unicode_append", unicode_append, METH_VARARGS, nullptr},
    {"unicode_appendanddel", unicode_appendanddel, METH_VARARGS, nullptr},
    {"unicode_fromstringandsize", unicode_fromstringandsize, METH_VARARGS, nullptr},
    {"unicode_fromstring", unicode_fromstring, METH_O, nullptr},
    {"unicode_substring", unicode_substring, METH_VARARGS, nullptr},
    {"unicode_getlength", unicode_getlength, METH_O, nullptr},
    {"unicode_readchar", unicode_readchar, METH_VARARGS, nullptr},
    {"unicode_fromencodedobject", unicode_fromencodedobject, METH_VARARGS, nullptr},
    {"unicode_fromobject", unicode_fromobject, METH_O, nullptr},
    {"unicode_interninplace", unicode_interninplace, METH_O, nullptr},
    {"unicode_internfromstring", unicode_internfromstring, METH_O, nullptr},
    {"unicode_fromwidechar", unicode_fromwidechar, METH_VARARGS, nullptr},
    {"unicode_aswidechar", unicode_aswidechar, METH_VARARGS, nullptr},
    {"unicode_aswidechar_null", unicode_aswidechar_null, METH_VARARGS, nullptr},
    {"unicode_aswidecharstring", unicode_aswidecharstring, METH_VARARGS, nullptr},
    {"unicode_aswidecharstring_null", unicode_aswidecharstring_null, METH_VARARGS, nullptr},
    {"unicode_fromordinal", unicode_fromordinal, METH_VARARGS, nullptr},
    {"unicode_asutf8andsize", unicode_asutf8andsize, METH_VARARGS, nullptr},
    {"unicode_asutf8andsize_null", unicode_asutf8andsize_null, METH_VARARGS, nullptr},
    {"unicode_getdefaultencoding", unicode_getdefaultencoding, METH_NOARGS, nullptr},
    {"unicode_decode", unicode_decode, METH_VARARGS, nullptr},
    {"unicode_asencodedstring", unicode_asencodedstring, METH_VARARGS, nullptr},
    {"unicode_buildencodingmap", unicode_buildencodingmap, METH_O, nullptr},
    {"unicode_decodeutf7", unicode_decodeutf7, METH_VARARGS, nullptr},
    {"unicode_decodeutf7stateful", unicode_decodeutf7stateful, METH_VARARGS, nullptr},
    {"unicode_decodeutf8", unicode_decodeutf8, METH_VARARGS, nullptr},
    {"unicode_decodeutf8stateful", unicode_decodeutf8stateful, METH_VARARGS, nullptr},
    {"unicode_asutf8string", unicode_asutf8string, METH_O, nullptr},
    {"unicode_decodeutf16", unicode_decodeutf16, METH_VARARGS, nullptr},
    {"unicode_decodeutf16stateful", unicode_decodeutf16stateful, METH_VARARGS, nullptr},
    {"unicode_asutf16string", unicode_asutf16string, METH_O, nullptr},
    {"unicode_decodeutf32", unicode_decodeutf32, METH_VARARGS, nullptr},
    {"unicode_decodeutf32stateful", unicode_decodeutf32stateful, METH_VARARGS, nullptr},
    {"unicode_asutf32string", unicode_asutf32string, METH_O, nullptr},
    {"unicode_decodeunicodeescape", unicode_decodeunicodeescape, METH_VARARGS, nullptr},
    {"unicode_asunicodeescapestring", unicode_asunicodeescapestring, METH_O, nullptr},
    {"unicode_decoderawunicodeescape", unicode_decoderawunicodeescape, METH_VARARGS, nullptr},
    {"unicode_asrawunicodeescapestring", unicode_asrawunicodeescapestring, METH_O, nullptr},
    {"unicode_decodelatin1", unicode_decodelatin1, METH_VARARGS, nullptr},
    {"unicode_aslatin1string", unicode_aslatin1string, METH_O, nullptr},
    {"unicode_decodeascii", unicode_decodeascii, METH_VARARGS, nullptr},
    {"unicode_asasciistring", unicode_asasciistring, METH_O, nullptr},
    {"unicode_decodecharmap", unicode_decodecharmap, METH_VARARGS, nullptr},
    {"unicode_ascharmapstring", unicode_ascharmapstring, METH_VARARGS, nullptr},
    {"unicode_decodelocaleandsize", unicode_decodelocaleandsize, METH_VARARGS, nullptr},
    {"unicode_decodelocale", unicode_decodelocale, METH_VARARGS, nullptr},
    {"unicode_encodelocale", unicode_encodelocale, METH_VARARGS, nullptr},
    {"unicode_decodefsdefault", unicode_decodefsdefault, METH_VARARGS, nullptr},
    {"unicode_decodefsdefaultandsize", unicode_decodefsdefaultandsize, METH_VARARGS, nullptr},
    {"unicode_encodefsdefault", unicode_encodefsdefault, METH_O, nullptr},
    {"unicode_concat", unicode_concat, METH_VARARGS, nullptr},
    {"unicode_splitlines", unicode_splitlines, METH_VARARGS, nullptr},
    {"unicode_split", unicode_split, METH_VARARGS, nullptr},
    {"unicode_rsplit", unicode_rsplit, METH_VARARGS, nullptr},
    {"unicode_partition", unicode_partition, METH_VARARGS, nullptr},
    {"unicode_rpartition", unicode_rpartition, METH_VARARGS, nullptr},
    {"unicode_translate", unicode_translate, METH_VARARGS, nullptr},
    {"unicode_join", unicode_join, METH_VARARGS, nullptr},
    {"unicode_count", unicode_count, METH_VARARGS, nullptr},
    {"unicode_tailmatch", unicode_tailmatch, METH_VARARGS, nullptr},
    {"unicode_find", unicode_find, METH_VARARGS, nullptr},
    {"unicode_findchar", unicode_findchar, METH_VARARGS, nullptr},
    {"unicode_replace", unicode_replace, METH_VARARGS, nullptr},
    {"unicode_compare", unicode_compare, METH_VARARGS, nullptr},
    {"unicode_comparewithasciistring", unicode_comparewithasciistring, METH_VARARGS, nullptr},
    {"unicode_equaltoutf8", unicode_equaltoutf8, METH_VARARGS, nullptr},
    {"unicode_equaltoutf8andsize", unicode_equaltoutf8andsize, METH_VARARGS, nullptr},
    {"unicode_richcompare", unicode_richcompare, METH_VARARGS, nullptr},
    {"unicode_format", unicode_format, METH_VARARGS, nullptr},
    {"unicode_contains", unicode_contains, METH_VARARGS, nullptr},
    {"unicode_isidentifier", unicode_isidentifier, METH_O, nullptr},
    {"unicode_equal", unicode_equal, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Outside the unnamed namespace so that other units can call it, while the table stays local and
// may share the name methods with theirs. Returns 0, or -1 when adding the functions fails.
int stableprobe_init_unicode(TalObject *module) { return TalModule_AddFunctions(module, methods) < 0 ? -1 : 0; }
