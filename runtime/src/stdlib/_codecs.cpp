/* The native _codecs module: the codec registry (register, lookup, encode,
   decode, error handlers) and the codec functions the encodings package
   builds its codecs from. Every function is a thin layer over the
   runtime's codec machinery (codecs.cpp, unicode_codecs.cpp). Built into
   libtalvo3.14 from runtime/src/stdlib. */
#include "stdlib/stdlib_module.h"
#include "Tal.h"
#include "internal/unicode.h"

#include <cstring>

namespace {

/* ---- the registry ---------------------------------------------------------- */

TalObject *codecs_register(TalObject *, TalObject *search) {
    // A negative result means the registry has already set the exception, so returning nullptr is
    // enough to raise it. The other registry wrappers in this module follow the same convention.
    if (TalCodec_Register(search) < 0) return nullptr;
    Tal_RETURN_NONE;
}

// Mirrors codecs_register. The same function object has to be passed in, since the search function
// itself is the argument that is handed to the registry.
TalObject *codecs_unregister(TalObject *, TalObject *search) {
    if (TalCodec_Unregister(search) < 0) return nullptr;
    Tal_RETURN_NONE;
}

/* A str argument as UTF-8, with a TypeError naming the function. */
const char *codecs_str_arg(const char *fname, TalObject *arg) {
    // The type is tested first so that the error can name the calling function and the type it was
    // given, for example "lookup() argument must be str, not int".
    if (!TalUnicode_Check(arg)) {
        TalErr_Format(TalExc_TypeError, "%s() argument must be str, not %.50s", fname, Tal_TYPE(arg)->tp_name);
        return nullptr;
    }
    Tal_ssize_t n;
    const char *s = TalUnicode_AsUTF8AndSize(arg, &n);
    // The registry calls take a plain C string that ends at the first null. Comparing strlen with
    // the real length catches a name such as "utf\0x", where strlen gives 3 but n is 5, which
    // would otherwise be looked up as "utf". A nullptr from the conversion skips this test and is
    // returned with its exception still set.
    if (s != nullptr && (Tal_ssize_t)strlen(s) != n) {
        TalErr_SetString(TalExc_ValueError, "embedded null character");
        return nullptr;
    }
    return s;
}

// The nullptr from codecs_str_arg doubles as the error signal, so the lookup runs just for a
// usable name and the pending exception passes through untouched.
TalObject *codecs_lookup(TalObject *, TalObject *arg) {
    const char *encoding = codecs_str_arg("lookup", arg);
    return encoding != nullptr ? _TalCodec_Lookup(encoding) : nullptr;
}

TalObject *codecs_forget_codec(TalObject *, TalObject *arg) {
    const char *encoding = codecs_str_arg("_forget_codec", arg);
    if (encoding == nullptr) return nullptr;
    // A KeyError here means the codec was not in the cache, which is the state the caller wanted.
    // It is cleared and None is returned, so forgetting the same name twice works. Other
    // exceptions are passed on.
    if (_TalCodec_Forget(encoding) < 0) {
        if (!TalErr_ExceptionMatches(TalExc_KeyError)) return nullptr;
        TalErr_Clear();
    }
    Tal_RETURN_NONE;
}

/* encode(obj, encoding='utf-8', errors='strict') and decode(...). */
TalObject *codecs_convert(TalObject *args, TalObject *kwds, const char *fname, bool encode) {
    static const char *kwlist[] = {"obj", "encoding", "errors", nullptr};
    TalObject *obj;
    // These values survive when the caller leaves the arguments out, because the parser writes to
    // optional targets just when an argument is present. A null errors stands for the default
    // handling, documented as 'strict'.
    const char *encoding = "utf-8", *errors = nullptr;
    char fmt[32];
    // The text after the colon is the function name that the argument parser puts into its error
    // messages. The longer result, "O|ss:encode" or "O|ss:decode", takes 12 bytes with its
    // terminator, well within the buffer.
    snprintf(fmt, sizeof fmt, "O|ss:%s", fname);
    if (!TalArg_ParseTupleAndKeywords(args, kwds, fmt, (char *const *)kwlist, &obj, &encoding, &errors)) {
        return nullptr;
    }
    return encode ? TalCodec_Encode(obj, encoding, errors) : TalCodec_Decode(obj, encoding, errors);
}

// Shares its parsing with codecs_decode through codecs_convert. The name given here affects error
// messages, while the flag picks the direction, so the two must be kept in step.
TalObject *codecs_encode(TalObject *, TalObject *args, TalObject *kwds) {
    return codecs_convert(args, kwds, "encode", true);
}

TalObject *codecs_decode(TalObject *, TalObject *args, TalObject *kwds) {
    return codecs_convert(args, kwds, "decode", false);
}

TalObject *codecs_register_error(TalObject *, TalObject *args) {
    const char *name;
    TalObject *handler;
    // The "s" format refuses a name with an embedded null, as codecs_str_arg does for the
    // functions that take a single argument. Both results are borrowed from args, so nothing is
    // released here.
    if (!TalArg_ParseTuple(args, "sO:register_error", &name, &handler)) return nullptr;
    if (TalCodec_RegisterError(name, handler) < 0) return nullptr;
    Tal_RETURN_NONE;
}

TalObject *codecs_lookup_error(TalObject *, TalObject *arg) {
    const char *name = codecs_str_arg("lookup_error", arg);
    return name != nullptr ? TalCodec_LookupError(name) : nullptr;
}

/* ---- results ------------------------------------------------------------------ */

/* (obj, length), obj consumed. */
TalObject *codecs_tuple(TalObject *obj, Tal_ssize_t length) {
    // Lets callers pass the result of a codec call straight in. A failed call gives nullptr with
    // its exception set, and that goes back unchanged without a tuple being built.
    if (obj == nullptr) return nullptr;
    // The "O" format takes its own reference to obj, so the caller's reference is dropped
    // afterwards whether or not the tuple could be built. Callers must not touch obj after this
    // call.
    TalObject *r = Tal_BuildValue("(On)", obj, length);
    Tal_DECREF(obj);
    return r;
}

/* The bytes of a decoder's input: any bytes-like object, or str (its
   UTF-8 form), as the escape decoders accept both. */
class CodecsInput {
public:
    // Releases the buffer on each way out of the calling function, including early error returns.
    // Until then the exporting object stays locked against resizing, so the decoder may keep raw
    // pointers into it.
    ~CodecsInput() {
        if (have_view_) TalBuffer_Release(&view_);
    }
    // Fills the object once and returns false with an exception set on failure. Call it once per
    // instance, because a second buffer would overwrite view_ before the first was released. The
    // data is borrowed from arg, which the caller's argument tuple keeps alive.
    bool get(TalObject *arg, bool allow_str) {
        if (allow_str && TalUnicode_Check(arg)) {
            Tal_ssize_t n;
            // The size is in UTF-8 bytes, not characters, so a str holding one "é" gives a size of
            // 2. No view is taken on this path, and have_view_ stays false.
            const char *s = TalUnicode_AsUTF8AndSize(arg, &n);
            if (s == nullptr) return false;
            data_ = s;
            size_ = n;
            return true;
        }
        if (TalObject_GetBuffer(arg, &view_, TalBUF_SIMPLE) < 0) return false;
        // Set after the buffer call has succeeded, so that the destructor does not release a view
        // that was never filled in.
        have_view_ = true;
        data_ = (const char *)view_.buf;
        size_ = view_.len;
        return true;
    }
    const char *data() const { return data_; }
    Tal_ssize_t size() const { return size_; }

private:
    Tal_buffer view_{};
    bool have_view_ = false;
    const char *data_ = "";
    Tal_ssize_t size_ = 0;
};

/* ---- the codec functions ----------------------------------------------------------- */

/* A decoder: consumed is NULL for a final call. byteorder only for the
   UTF-16 and UTF-32 families. */
using DecodeFn = TalObject *(*)(const char *s, Tal_ssize_t n, const char *errors, int *byteorder,
                                Tal_ssize_t *consumed);
using EncodeFn = TalObject *(*)(TalObject *u, const char *errors, int byteorder);

// The dec_ functions fit the runtime's decoders to the one DecodeFn signature, so that a table
// entry can name any of them. Parameters a codec has no use for are left unnamed and dropped.
TalObject *dec_utf8(const char *s, Tal_ssize_t n, const char *e, int *, Tal_ssize_t *c) {
    return TalUnicode_DecodeUTF8Stateful(s, n, e, c);
}
TalObject *dec_utf7(const char *s, Tal_ssize_t n, const char *e, int *, Tal_ssize_t *c) {
    return TalUnicode_DecodeUTF7Stateful(s, n, e, c);
}
// bo is both input and output: the caller passes in the wanted order, and the decoder may store
// the order it found. codecs_ex_decode hands that value back to its caller.
TalObject *dec_utf16(const char *s, Tal_ssize_t n, const char *e, int *bo, Tal_ssize_t *c) {
    return TalUnicode_DecodeUTF16Stateful(s, n, e, bo, c);
}
TalObject *dec_utf32(const char *s, Tal_ssize_t n, const char *e, int *bo, Tal_ssize_t *c) {
    return TalUnicode_DecodeUTF32Stateful(s, n, e, bo, c);
}
// This decoder has no consumed output, since each byte is a whole character. The caller's count
// therefore keeps its starting value, the full input size, and that is what the result tuple
// reports.
TalObject *dec_latin1(const char *s, Tal_ssize_t n, const char *e, int *, Tal_ssize_t *) {
    return TalUnicode_DecodeLatin1(s, n, e);
}
TalObject *dec_ascii(const char *s, Tal_ssize_t n, const char *e, int *, Tal_ssize_t *) {
    return TalUnicode_DecodeASCII(s, n, e);
}
TalObject *dec_unicode_escape(const char *s, Tal_ssize_t n, const char *e, int *, Tal_ssize_t *c) {
    return _TalUnicode_DecodeUnicodeEscapeStateful(s, n, e, c);
}
TalObject *dec_raw_unicode_escape(const char *s, Tal_ssize_t n, const char *e, int *, Tal_ssize_t *c) {
    return _TalUnicode_DecodeRawUnicodeEscapeStateful(s, n, e, c);
}

// The enc_ functions do for encoders what the dec_ functions do for decoders. The byte order is
// passed on by the UTF-16 and UTF-32 forms and dropped by the others.
TalObject *enc_utf8(TalObject *u, const char *e, int) { return _TalUnicode_AsUTF8String(u, e); }
TalObject *enc_utf7(TalObject *u, const char *e, int) { return _TalUnicode_EncodeUTF7(u, 0, 0, e); }
TalObject *enc_utf16(TalObject *u, const char *e, int bo) { return _TalUnicode_EncodeUTF16(u, e, bo); }
TalObject *enc_utf32(TalObject *u, const char *e, int bo) { return _TalUnicode_EncodeUTF32(u, e, bo); }
TalObject *enc_latin1(TalObject *u, const char *e, int) { return _TalUnicode_AsLatin1String(u, e); }
TalObject *enc_ascii(TalObject *u, const char *e, int) { return _TalUnicode_AsASCIIString(u, e); }
// The errors argument is dropped here and in the raw form below, because the runtime functions
// they call take just the string.
TalObject *enc_unicode_escape(TalObject *u, const char *, int) { return TalUnicode_AsUnicodeEscapeString(u); }
TalObject *enc_raw_unicode_escape(TalObject *u, const char *, int) {
    return TalUnicode_AsRawUnicodeEscapeString(u);
}

/* How a codec function takes its arguments. */
enum class Form {
    Plain,     /* (data, errors=None) */
    Stateful,  /* (data, errors=None, final=False) */
    // Besides starting with final set, this form lets the decoder accept str input;
    // codecs_run_decoder tests for it in both places.
    FinalTrue, /* (data, errors=None, final=True): the escape codecs */
    Ordered,   /* (str, errors=None, byteorder=0) for encoders */
};

// One row describes one module function. The name serves both as the method name and in argument
// errors, and form decides which arguments codecs_run_decoder parses.
struct DecoderEntry {
    const char *name;
    DecodeFn fn;
    Form form;
    int byteorder; /* fixed byte order of the _le/_be forms */
};

// The encoder counterpart. For the Ordered form byteorder is a default the caller can override;
// for the Plain form it is fixed.
struct EncoderEntry {
    const char *name;
    EncodeFn fn;
    Form form;
    int byteorder;
};

// The position in this table is the index used by CODECS_DECODER and codecs_decoder_entry. A new
// row needs a matching entry in codecs_functions and a higher count in the static_assert below.
const DecoderEntry kDecoders[] = {
    {"utf_8_decode", dec_utf8, Form::Stateful, 0},
    {"utf_7_decode", dec_utf7, Form::Stateful, 0},
    {"utf_16_decode", dec_utf16, Form::Stateful, 0},
    {"utf_16_le_decode", dec_utf16, Form::Stateful, -1},
    {"utf_16_be_decode", dec_utf16, Form::Stateful, 1},
    {"utf_32_decode", dec_utf32, Form::Stateful, 0},
    {"utf_32_le_decode", dec_utf32, Form::Stateful, -1},
    {"utf_32_be_decode", dec_utf32, Form::Stateful, 1},
    {"latin_1_decode", dec_latin1, Form::Plain, 0},
    {"ascii_decode", dec_ascii, Form::Plain, 0},
    {"unicode_escape_decode", dec_unicode_escape, Form::FinalTrue, 0},
    {"raw_unicode_escape_decode", dec_raw_unicode_escape, Form::FinalTrue, 0},
};

// Indexed by position in the same way as kDecoders. The _le and _be rows are Plain because their
// order is part of the name: -1 is little endian and 1 is big endian.
const EncoderEntry kEncoders[] = {
    {"utf_8_encode", enc_utf8, Form::Plain, 0},
    {"utf_7_encode", enc_utf7, Form::Plain, 0},
    {"utf_16_encode", enc_utf16, Form::Ordered, 0},
    {"utf_16_le_encode", enc_utf16, Form::Plain, -1},
    {"utf_16_be_encode", enc_utf16, Form::Plain, 1},
    {"utf_32_encode", enc_utf32, Form::Ordered, 0},
    {"utf_32_le_encode", enc_utf32, Form::Plain, -1},
    {"utf_32_be_encode", enc_utf32, Form::Plain, 1},
    {"latin_1_encode", enc_latin1, Form::Plain, 0},
    {"ascii_encode", enc_ascii, Form::Plain, 0},
    {"unicode_escape_encode", enc_unicode_escape, Form::Plain, 0},
    {"raw_unicode_escape_encode", enc_raw_unicode_escape, Form::Plain, 0},
};

TalObject *codecs_run_decoder(const DecoderEntry &d, TalObject *args) {
    TalObject *data;
    const char *errors = nullptr;
    // The default when the caller gives no final argument: 1 for the escape codecs, 0 for the
    // rest. It must be set before parsing, which overwrites it just when the argument is given.
    int final = d.form == Form::FinalTrue;
    char fmt[64];
    snprintf(fmt, sizeof fmt, "%s:%s", d.form == Form::Plain ? "O|z" : "O|zp", d.name);
    // The number of output pointers must match the format exactly, so the form is tested again
    // here. Passing "O|zp" without &final would make the parser write through a pointer that was
    // never supplied.
    if (d.form == Form::Plain ? !TalArg_ParseTuple(args, fmt, &data, &errors)
                              : !TalArg_ParseTuple(args, fmt, &data, &errors, &final)) {
        return nullptr;
    }
    CodecsInput in;
    if (!in.get(data, d.form == Form::FinalTrue)) return nullptr;
    // A local copy, because the table is const and the decoder may write the order it detects
    // through the pointer.
    int byteorder = d.byteorder;
    Tal_ssize_t consumed = in.size();
    // A non-final call passes &consumed, so an incomplete sequence at the end is left for the next
    // call: utf_8_decode(b"a\xc3") gives ("a", 1). A final call passes nullptr, so the tail must
    // be decoded or go to the error handling, and consumed keeps the full size.
    TalObject *text = d.fn(in.data(), in.size(), errors, &byteorder, final ? nullptr : &consumed);
    return codecs_tuple(text, consumed);
}

TalObject *codecs_run_encoder(const EncoderEntry &e, TalObject *args) {
    TalObject *str;
    const char *errors = nullptr;
    // Starts from the table's order. The "i" in the Ordered format may replace it, while the Plain
    // format has no such argument and leaves it alone.
    int byteorder = e.byteorder;
    char fmt[64];
    snprintf(fmt, sizeof fmt, "%s:%s", e.form == Form::Ordered ? "U|zi" : "U|z", e.name);
    if (e.form == Form::Ordered ? !TalArg_ParseTuple(args, fmt, &str, &errors, &byteorder)
                                : !TalArg_ParseTuple(args, fmt, &str, &errors)) {
        return nullptr;
    }
    // The second value counts characters of the input, not bytes of the output. Encoding "é" with
    // utf_8_encode gives (b"\xc3\xa9", 1).
    return codecs_tuple(e.fn(str, errors, byteorder), TalUnicode_GET_LENGTH(str));
}

// A method table entry has no room for extra data, so the row is fixed at compile time: each index
// yields a separate function with the plain method signature.
template <size_t I> TalObject *codecs_decoder_entry(TalObject *, TalObject *args) {
    return codecs_run_decoder(kDecoders[I], args);
}

template <size_t I> TalObject *codecs_encoder_entry(TalObject *, TalObject *args) {
    return codecs_run_encoder(kEncoders[I], args);
}

/* utf_16_ex_decode(data, errors=None, byteorder=0, final=False) and the
   UTF-32 form: (str, consumed, byteorder), the byte order as found from a
   byte order mark (or the one given). */
TalObject *codecs_ex_decode(TalObject *args, const char *fname, DecodeFn fn) {
    TalObject *data;
    const char *errors = nullptr;
    int byteorder = 0, final = 0;
    char fmt[64];
    snprintf(fmt, sizeof fmt, "O|zip:%s", fname);
    if (!TalArg_ParseTuple(args, fmt, &data, &errors, &byteorder, &final)) return nullptr;
    CodecsInput in;
    // No str here: the input must be a bytes-like object, as for the other UTF-16 and UTF-32
    // decoders.
    if (!in.get(data, false)) return nullptr;
    Tal_ssize_t consumed = in.size();
    // byteorder goes in as the caller's choice and comes out as the order in use. With order 0,
    // the bytes FF FE 41 00 decode to ("A", 4, -1): the mark counts as consumed and selects little
    // endian.
    TalObject *text = fn(in.data(), in.size(), errors, &byteorder, final ? nullptr : &consumed);
    if (text == nullptr) return nullptr;
    TalObject *r = Tal_BuildValue("(Oni)", text, consumed, byteorder);
    Tal_DECREF(text);
    return r;
}

TalObject *codecs_utf_16_ex_decode(TalObject *, TalObject *args) {
    return codecs_ex_decode(args, "utf_16_ex_decode", dec_utf16);
}

TalObject *codecs_utf_32_ex_decode(TalObject *, TalObject *args) {
    return codecs_ex_decode(args, "utf_32_ex_decode", dec_utf32);
}

TalObject *codecs_charmap_decode(TalObject *, TalObject *args) {
    TalObject *data, *mapping = Tal_None;
    const char *errors = nullptr;
    if (!TalArg_ParseTuple(args, "O|zO:charmap_decode", &data, &errors, &mapping)) return nullptr;
    CodecsInput in;
    if (!in.get(data, false)) return nullptr;
    // None and a missing mapping both become nullptr for the decoder. The encoder below differs:
    // it hands None on as it is.
    TalObject *text =
        TalUnicode_DecodeCharmap(in.data(), in.size(), mapping == Tal_None ? nullptr : mapping, errors);
    return codecs_tuple(text, in.size());
}

TalObject *codecs_charmap_encode(TalObject *, TalObject *args) {
    TalObject *str, *mapping = Tal_None;
    const char *errors = nullptr;
    if (!TalArg_ParseTuple(args, "U|zO:charmap_encode", &str, &errors, &mapping)) return nullptr;
    return codecs_tuple(_TalUnicode_EncodeCharmap(str, mapping, errors), TalUnicode_GET_LENGTH(str));
}

TalObject *codecs_charmap_build(TalObject *, TalObject *arg) {
    // METH_O does no type checking, so a wrong type is turned into a TypeError before the map
    // builder sees the object.
    if (!TalUnicode_Check(arg)) {
        TalErr_Format(TalExc_TypeError, "charmap_build() argument must be str, not %.50s", Tal_TYPE(arg)->tp_name);
        return nullptr;
    }
    return TalUnicode_BuildEncodingMap(arg);
}

/* The decoder of bytes literals' escapes: bytes to bytes. */
TalObject *codecs_escape_decode(TalObject *, TalObject *args) {
    TalObject *data;
    const char *errors = nullptr;
    if (!TalArg_ParseTuple(args, "O|z:escape_decode", &data, &errors)) return nullptr;
    CodecsInput in;
    // A str is accepted as well, and then the size reported as consumed is that of its UTF-8 form.
    if (!in.get(data, true)) return nullptr;
    return codecs_tuple(TalBytes_DecodeEscape(in.data(), in.size(), errors, 0, nullptr), in.size());
}

/* bytes to the escaped form of its repr, without the b'' around it. */
TalObject *codecs_escape_encode(TalObject *, TalObject *args) {
    TalObject *data;
    const char *errors = nullptr;
    if (!TalArg_ParseTuple(args, "O!|z:escape_encode", &TalBytes_Type, &data, &errors)) return nullptr;
    // The quote choice is switched off with the 0, so the result has the fixed shape b'...' that
    // the slicing below depends on.
    TalObject *repr = TalBytes_Repr(data, 0);
    if (repr == nullptr) return nullptr;
    Tal_ssize_t n;
    const char *s = TalUnicode_AsUTF8AndSize(repr, &n);
    // Skips the two characters b' at the front and leaves out the closing quote, three in total.
    // For the two bytes a and newline the repr is b'a\n' with the newline escaped, so n is 6 and
    // the 3 bytes a, backslash, n are kept. Empty input has n equal to 3 and gives empty bytes.
    TalObject *out = s != nullptr ? TalBytes_FromStringAndSize(s + 2, n - 3) : nullptr;
    Tal_DECREF(repr);
    // Reports the length of the original bytes rather than the escaped output. The repr can be
    // dropped before this point because out is a copy of its characters.
    return codecs_tuple(out, TalBytes_GET_SIZE(data));
}

TalObject *codecs_readbuffer_encode(TalObject *, TalObject *args) {
    TalObject *data;
    const char *errors = nullptr;
    if (!TalArg_ParseTuple(args, "O|z:readbuffer_encode", &data, &errors)) return nullptr;
    CodecsInput in;
    if (!in.get(data, true)) return nullptr;
    // Copies the buffer's bytes unchanged, so both the result and the reported length cover the
    // whole input.
    return codecs_tuple(TalBytes_FromStringAndSize(in.data(), in.size()), in.size());
}

/* ---- the module ---------------------------------------------------------------------- */

#define CODECS_DECODER(i) \
    { kDecoders[i].name, (TalCFunction)codecs_decoder_entry<i>, METH_VARARGS, nullptr }
// The index is a template argument and so must be a compile-time constant, which is why the method
// table lists each entry instead of looping over kEncoders.
#define CODECS_ENCODER(i) \
    { kEncoders[i].name, (TalCFunction)codecs_encoder_entry<i>, METH_VARARGS, nullptr }

// Each flag must match its function's signature: METH_O passes the one argument directly,
// METH_VARARGS a tuple, and METH_KEYWORDS adds the dict. The runtime reads the table up to the
// null row, so that row must stay last.
TalMethodDef codecs_functions[] = {
    {"register", (TalCFunction)codecs_register, METH_O,
     "register($module, search_function, /)\n--\n\nRegister a codec search function."},
    {"unregister", (TalCFunction)codecs_unregister, METH_O,
     "unregister($module, search_function, /)\n--\n\nUnregister a codec search function and clear the cache."},
    {"lookup", (TalCFunction)codecs_lookup, METH_O,
     "lookup($module, encoding, /)\n--\n\nLooks up a codec tuple in the codec registry and returns a CodecInfo."},
    {"encode", _TalCFunction_CAST(codecs_encode), METH_VARARGS | METH_KEYWORDS,
     "encode($module, obj, encoding='utf-8', errors='strict')\n--\n\nEncodes obj using the codec registered for "
     "encoding."},
    {"decode", _TalCFunction_CAST(codecs_decode), METH_VARARGS | METH_KEYWORDS,
     "decode($module, obj, encoding='utf-8', errors='strict')\n--\n\nDecodes obj using the codec registered for "
     "encoding."},
    {"_forget_codec", (TalCFunction)codecs_forget_codec, METH_O,
     "_forget_codec($module, encoding, /)\n--\n\nPurge the named codec from the internal codec lookup cache."},
    {"register_error", (TalCFunction)codecs_register_error, METH_VARARGS,
     "register_error($module, errors, handler, /)\n--\n\nRegister the specified error handler under the name "
     "errors."},
    {"lookup_error", (TalCFunction)codecs_lookup_error, METH_O,
     "lookup_error($module, name, /)\n--\n\nReturn the error handler registered under the name."},
    CODECS_DECODER(0),
    CODECS_DECODER(1),
    CODECS_DECODER(2),
    CODECS_DECODER(3),
    CODECS_DECODER(4),
    CODECS_DECODER(5),
    CODECS_DECODER(6),
    CODECS_DECODER(7),
    CODECS_DECODER(8),
    CODECS_DECODER(9),
    CODECS_DECODER(10),
    CODECS_DECODER(11),
    CODECS_ENCODER(0),
    CODECS_ENCODER(1),
    CODECS_ENCODER(2),
    CODECS_ENCODER(3),
    CODECS_ENCODER(4),
    CODECS_ENCODER(5),
    CODECS_ENCODER(6),
    CODECS_ENCODER(7),
    CODECS_ENCODER(8),
    CODECS_ENCODER(9),
    CODECS_ENCODER(10),
    CODECS_ENCODER(11),
    {"utf_16_ex_decode", (TalCFunction)codecs_utf_16_ex_decode, METH_VARARGS, nullptr},
    {"utf_32_ex_decode", (TalCFunction)codecs_utf_32_ex_decode, METH_VARARGS, nullptr},
    {"charmap_decode", (TalCFunction)codecs_charmap_decode, METH_VARARGS, nullptr},
    {"charmap_encode", (TalCFunction)codecs_charmap_encode, METH_VARARGS, nullptr},
    {"charmap_build", (TalCFunction)codecs_charmap_build, METH_O, nullptr},
    {"escape_decode", (TalCFunction)codecs_escape_decode, METH_VARARGS, nullptr},
    {"escape_encode", (TalCFunction)codecs_escape_encode, METH_VARARGS, nullptr},
    {"readbuffer_encode", (TalCFunction)codecs_readbuffer_encode, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Guards the hand-written index lists above: adding a row to kDecoders without touching them would
// leave it unreachable, and this stops the build instead.
static_assert(sizeof kDecoders / sizeof kDecoders[0] == 12, "every decoder has an entry above");
static_assert(sizeof kEncoders / sizeof kEncoders[0] == 12, "every encoder has an entry above");

TalModuleDef_Slot codecs_slots[] = TAL_STDLIB_PLAIN_SLOTS;

TalModuleDef codecs_module = {
    TalModuleDef_HEAD_INIT,
    "_codecs",
    "The native core of the codecs module: the codec registry and codec functions.",
    0,
    codecs_functions,
    codecs_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Returns the definition, not a finished module. The import machinery then creates the module and
// runs the slots.
extern "C" TalObject *TalInit__codecs(void) { return TalModuleDef_Init(&codecs_module); }
