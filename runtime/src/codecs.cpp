/* The codec registry and the codec error handlers.

   Codecs are found by search functions registered with TalCodec_Register;
   each is called with the normalised encoding name and returns a codec
   information tuple (encoder, decoder, stream reader, stream writer, and
   attributes such as incrementalencoder) or None. Results are cached per
   interpreter by normalised name.

   Error handlers are callables registered by name; they receive the
   UnicodeEncodeError, UnicodeDecodeError or UnicodeTranslateError and
   return (replacement, position to resume at). The built-in handlers
   strict, ignore, replace, xmlcharrefreplace, backslashreplace,
   namereplace, surrogateescape and surrogatepass are registered when the
   interpreter's registry is first used. Everything lives in the
   interpreter state (codec_search_path, codec_search_cache,
   codec_error_registry). */
#include "Tal.h"
#include "internal/state.h"
#include "internal/unicode.h"

#include <string>

// Finds codecs by encoding name, runs them, and supplies the handlers that decide what happens to
// text or bytes a codec cannot convert. An encoding name is normalised, looked up in the
// interpreter's cache and, if absent, offered to each search function in order until one returns a
// 4-tuple, which is then cached. The encode, decode, stream and incremental entry points all go
// through that lookup and differ in the tuple item or attribute they call. Handlers read the
// failing range from the exception and return a replacement with a resume position, or raise.
// Entry points that use the registries call codec_registry first, because it creates them on
// demand.
int _TalCodec_NormalizeEncoding(const char *encoding, char *out, size_t outsize) {
    if (outsize == 0) return -1;
    size_t n = 0;
    // A run of other characters is only remembered here and written as one underscore when the
    // next kept character arrives. Leading and trailing runs therefore vanish: "UTF-8" gives
    // "utf_8" and " latin--1 " gives "latin_1".
    bool punct = false;
    for (const char *e = encoding; *e != '\0'; e++) {
        unsigned char c = (unsigned char)*e;
        if (Tal_ISALNUM(c) || c == '.') {
            if (punct && n > 0) {
                // The +1 keeps room for the terminator. "utf-8" fits a 6-byte buffer exactly,
                // while a 5-byte one fails at the "8".
                if (n + 1 >= outsize) return -1;
                out[n++] = '_';
            }
            punct = false;
            if (n + 1 >= outsize) return -1;
            out[n++] = (char)Tal_TOLOWER(c);
        } else {
            punct = true;
        }
    }
    out[n] = '\0';
    return 0;
}

namespace {

/* ---- the built-in handlers ------------------------------------------ */

enum ErrorKind { ERR_ENCODE, ERR_DECODE, ERR_TRANSLATE, ERR_OTHER };

// Subclasses of the three exceptions are accepted too. Callers must deal with ERR_OTHER
// themselves, since the accessors below treat whatever is neither encode nor decode as a translate
// error.
ErrorKind error_kind(TalObject *exc) {
    if (TalObject_TypeCheck(exc, (TalTypeObject *)TalExc_UnicodeEncodeError)) return ERR_ENCODE;
    if (TalObject_TypeCheck(exc, (TalTypeObject *)TalExc_UnicodeDecodeError)) return ERR_DECODE;
    if (TalObject_TypeCheck(exc, (TalTypeObject *)TalExc_UnicodeTranslateError)) return ERR_TRANSLATE;
    return ERR_OTHER;
}

TalObject *wrong_exception_type(TalObject *exc) {
    TalErr_Format(TalExc_TypeError, "don't know how to handle %.200s in error callback", Tal_TYPE(exc)->tp_name);
    return nullptr;
}

/* (replacement, position); steals the replacement. */
TalObject *handler_result(TalObject *replacement, Tal_ssize_t pos) {
    // A null replacement means building it failed with an exception set, so callers can pass the
    // result of a constructor straight in.
    if (replacement == nullptr) return nullptr;
    TalObject *p = TalLong_FromSsize_t(pos);
    if (p == nullptr) {
        Tal_DECREF(replacement);
        return nullptr;
    }
    // The tuple takes its own references, so both local ones are dropped whether or not packing
    // succeeded.
    TalObject *res = TalTuple_Pack(2, replacement, p);
    Tal_DECREF(replacement);
    Tal_DECREF(p);
    return res;
}

int error_start(TalObject *exc, ErrorKind kind, Tal_ssize_t *start) {
    return kind == ERR_ENCODE   ? TalUnicodeEncodeError_GetStart(exc, start)
           : kind == ERR_DECODE ? TalUnicodeDecodeError_GetStart(exc, start)
                                : TalUnicodeTranslateError_GetStart(exc, start);
}

int error_end(TalObject *exc, ErrorKind kind, Tal_ssize_t *end) {
    return kind == ERR_ENCODE   ? TalUnicodeEncodeError_GetEnd(exc, end)
           : kind == ERR_DECODE ? TalUnicodeDecodeError_GetEnd(exc, end)
                                : TalUnicodeTranslateError_GetEnd(exc, end);
}

// Not for decode errors, whose object is bytes; backslashreplace_errors handles those before
// calling this.
TalObject *error_text(TalObject *exc, ErrorKind kind) {
    return kind == ERR_ENCODE ? TalUnicodeEncodeError_GetObject(exc) : TalUnicodeTranslateError_GetObject(exc);
}

// Used when a handler declines the input: the exception it was given is raised again, so the
// caller sees the codec's own error.
TalObject *raise_original(TalObject *exc) {
    TalErr_SetObject((TalObject *)Tal_TYPE(exc), exc);
    return nullptr;
}

TalObject *repeated_char(Tal_UCS4 ch, Tal_ssize_t n) {
    // An empty or reversed range yields the empty string, so no string of negative length is
    // requested.
    if (n <= 0) return _TalUnicode_GetEmpty();
    // The character itself is passed as the largest one the string must hold, which selects a wide
    // enough storage form for the fill that follows.
    TalObject *s = TalUnicode_New(n, ch);
    if (s != nullptr) _TalUnicode_FastFill(s, 0, n, ch);
    return s;
}

/* Builds a replacement from the characters text[start:end), one piece of
   ASCII per character. */
template <typename Piece>
TalObject *per_char_replacement(TalObject *text, Tal_ssize_t start, Tal_ssize_t end, Piece piece) {
    std::string out;
    for (Tal_ssize_t i = start; i < end; i++) {
        // A false from `piece` ends the build with null and no exception set here, so a piece that
        // can fail has to set one itself.
        if (!piece(TalUnicode_READ_CHAR(text, i), out)) return nullptr;
    }
    // Valid only because each piece appends ASCII, as the callers' escapes and character
    // references do.
    return _TalUnicode_FromASCII(out.data(), (Tal_ssize_t)out.size());
}

void append_backslash(Tal_UCS4 ch, std::string &out) {
    // The longest form, "\U" with eight digits, takes 10 characters plus the terminator, so 12
    // bytes are enough.
    char buf[12];
    if (ch < 0x100)
        snprintf(buf, sizeof buf, "\\x%02x", (unsigned)ch);
    else if (ch < 0x10000)
        snprintf(buf, sizeof buf, "\\u%04x", (unsigned)ch);
    else
        snprintf(buf, sizeof buf, "\\U%08x", (unsigned)ch);
    out += buf;
}

TalObject *ignore_errors(TalObject *exc) {
    ErrorKind kind = error_kind(exc);
    if (kind == ERR_OTHER) return wrong_exception_type(exc);
    Tal_ssize_t end;
    if (error_end(exc, kind, &end) < 0) return nullptr;
    // Resuming at the end of the range with an empty replacement is what skips the bad input.
    return handler_result(_TalUnicode_GetEmpty(), end);
}

// Encode and translate errors keep the length, one marker per character: a range of 3 to 6 gives
// three markers and resumes at 6. A decode error gives a single U+FFFD however many bytes failed,
// since bytes do not map one to one to characters.
TalObject *replace_errors(TalObject *exc) {
    ErrorKind kind = error_kind(exc);
    if (kind == ERR_OTHER) return wrong_exception_type(exc);
    Tal_ssize_t start, end;
    if (error_start(exc, kind, &start) < 0 || error_end(exc, kind, &end) < 0) return nullptr;
    switch (kind) {
    case ERR_ENCODE:
        // The replacement has to be encoded in turn, so an ASCII question mark is used rather than
        // U+FFFD, which a narrow encoding could not hold.
        return handler_result(repeated_char('?', end - start), end);
    case ERR_DECODE:
        return handler_result(repeated_char(0xFFFD, 1), end);
    default:
        return handler_result(repeated_char(0xFFFD, end - start), end);
    }
}

TalObject *xmlcharrefreplace_errors(TalObject *exc) {
    // Only encoding has characters to turn into references, so decode and translate errors are
    // rejected with TypeError.
    if (error_kind(exc) != ERR_ENCODE) return wrong_exception_type(exc);
    Tal_ssize_t start, end;
    if (TalUnicodeEncodeError_GetStart(exc, &start) < 0 || TalUnicodeEncodeError_GetEnd(exc, &end) < 0)
        return nullptr;
    TalObject *text = TalUnicodeEncodeError_GetObject(exc);
    if (text == nullptr) return nullptr;
    TalObject *rep = per_char_replacement(text, start, end, [](Tal_UCS4 ch, std::string &out) {
        // The code point is written in decimal, so U+20AC becomes "&#8364;".
        out += "&#" + std::to_string(ch) + ";";
        return true;
    });
    Tal_DECREF(text);
    return handler_result(rep, end);
}

TalObject *backslashreplace_errors(TalObject *exc) {
    ErrorKind kind = error_kind(exc);
    if (kind == ERR_OTHER) return wrong_exception_type(exc);
    Tal_ssize_t start, end;
    if (error_start(exc, kind, &start) < 0 || error_end(exc, kind, &end) < 0) return nullptr;
    // Decode errors carry bytes, so each failing byte is escaped by value and takes the two-digit
    // form: 0xFF gives \xff.
    if (kind == ERR_DECODE) {
        TalObject *bytes = TalUnicodeDecodeError_GetObject(exc);
        if (bytes == nullptr) return nullptr;
        std::string out;
        const unsigned char *p = (const unsigned char *)TalBytes_AS_STRING(bytes);
        for (Tal_ssize_t i = start; i < end; i++) append_backslash(p[i], out);
        Tal_DECREF(bytes);
        return handler_result(_TalUnicode_FromASCII(out.data(), (Tal_ssize_t)out.size()), end);
    }
    TalObject *text = error_text(exc, kind);
    if (text == nullptr) return nullptr;
    TalObject *rep = per_char_replacement(text, start, end, [](Tal_UCS4 ch, std::string &out) {
        append_backslash(ch, out);
        return true;
    });
    Tal_DECREF(text);
    return handler_result(rep, end);
}

/* \N{NAME} when the character database can name the character, the
   backslash escape otherwise. */
TalObject *namereplace_errors(TalObject *exc) {
    if (error_kind(exc) != ERR_ENCODE) return wrong_exception_type(exc);
    Tal_ssize_t start, end;
    if (TalUnicodeEncodeError_GetStart(exc, &start) < 0 || TalUnicodeEncodeError_GetEnd(exc, &end) < 0)
        return nullptr;
    TalObject *text = TalUnicodeEncodeError_GetObject(exc);
    if (text == nullptr) return nullptr;
    // May be null when the character database is unavailable; the lambda then falls back to the
    // numeric escape for each character instead of failing.
    _TalUnicode_NameCAPI *capi = _TalUnicode_GetNameCAPI();
    TalObject *rep = per_char_replacement(text, start, end, [capi](Tal_UCS4 ch, std::string &out) {
        char name[256];
        if (capi != nullptr && capi->getname(ch, name, (int)sizeof name, 0)) {
            out += "\\N{";
            out += name;
            out += "}";
        } else {
            append_backslash(ch, out);
        }
        return true;
    });
    Tal_DECREF(text);
    return handler_result(rep, end);
}

// Lets undecodable bytes travel through text and come back unchanged. Decoding maps a byte from
// 0x80 to 0xFF to U+DC80 to U+DCFF, and encoding reverses it: 0xE9 becomes U+DCE9 and then 0xE9
// again.
TalObject *surrogateescape_errors(TalObject *exc) {
    ErrorKind kind = error_kind(exc);
    Tal_ssize_t start, end;
    if (kind == ERR_ENCODE) {
        if (TalUnicodeEncodeError_GetStart(exc, &start) < 0 || TalUnicodeEncodeError_GetEnd(exc, &end) < 0)
            return nullptr;
        TalObject *text = TalUnicodeEncodeError_GetObject(exc);
        if (text == nullptr) return nullptr;
        std::string out;
        for (Tal_ssize_t i = start; i < end; i++) {
            Tal_UCS4 ch = TalUnicode_READ_CHAR(text, i);
            // One character outside the escape range rejects the whole range; pieces already
            // collected are dropped and the original error is raised.
            if (ch < 0xDC80 || ch > 0xDCFF) {
                Tal_DECREF(text);
                return raise_original(exc);
            }
            out += (char)(ch - 0xDC00);
        }
        Tal_DECREF(text);
        // The replacement is bytes, not text, because the restored values go into the output as
        // they are and must not be encoded again.
        return handler_result(TalBytes_FromStringAndSize(out.data(), (Tal_ssize_t)out.size()), end);
    }
    if (kind == ERR_DECODE) {
        if (TalUnicodeDecodeError_GetStart(exc, &start) < 0 || TalUnicodeDecodeError_GetEnd(exc, &end) < 0)
            return nullptr;
        TalObject *bytes = TalUnicodeDecodeError_GetObject(exc);
        if (bytes == nullptr) return nullptr;
        const unsigned char *p = (const unsigned char *)TalBytes_AS_STRING(bytes);
        // At most four bytes are escaped per call. With a longer range the position returned is
        // short of its end, and decoding resumes there.
        Tal_UCS4 chars[4];
        int n = 0;
        // Stops at the first ASCII byte, so that byte is left for the decoder to read again in the
        // normal way.
        while (n < 4 && n < end - start && p[start + n] >= 128) {
            chars[n] = 0xDC00 + p[start + n];
            n++;
        }
        Tal_DECREF(bytes);
        if (n == 0) return raise_original(exc); /* ASCII bytes are not escaped */
        // Resumes after the bytes actually escaped, not at the end of the reported range. For a
        // 3-byte range E2 28 A1 only E2 is escaped and decoding resumes at 28.
        return handler_result(_TalUnicode_FromUCS4(chars, n), start + n);
    }
    return wrong_exception_type(exc);
}

/* The UTF flavour named by an exception's encoding: bytes per character
   (3 for UTF-8) and byte order, or 0 when surrogates cannot pass. */
int surrogatepass_codec(TalObject *exc, ErrorKind kind, bool *big_endian) {
    TalObject *enc =
        kind == ERR_ENCODE ? TalUnicodeEncodeError_GetEncoding(exc) : TalUnicodeDecodeError_GetEncoding(exc);
    // The result -1 means an exception is set, which surrogatepass_errors keeps apart from 0,
    // where it raises the codec's original error.
    if (enc == nullptr) return -1;
    const char *name = TalUnicode_AsUTF8(enc);
    char norm[32];
    int r = 0;
    *big_endian = false;
    // A name too long for the 32-byte buffer fails to normalise and leaves the result 0, the same
    // as an unlisted encoding.
    if (name != nullptr && _TalCodec_NormalizeEncoding(name, norm, sizeof norm) == 0) {
        // Entries are in normalised form, so "UTF-16-BE" matches "utf_16_be". The names without a
        // byte order are treated as little-endian.
        static const struct {
            const char *name;
            int size;
            bool big;
        } known[] = {
            {"utf_8", 3, false},    {"utf8", 3, false},   {"utf_16", 2, false},    {"utf_16_le", 2, false},
            {"utf_16_be", 2, true}, {"utf_32", 4, false}, {"utf_32_le", 4, false}, {"utf_32_be", 4, true},
        };
        for (const auto &k : known) {
            if (strcmp(norm, k.name) == 0) {
                r = k.size;
                *big_endian = k.big;
            }
        }
    }
    // `name` may point into `enc`, so it is not read after this; below it is only compared with
    // null.
    Tal_DECREF(enc);
    if (name == nullptr) return -1;
    return r;
}

// Lets lone surrogates through the UTF codecs. Encoding converts the whole failing range to bytes,
// while decoding rebuilds a single character and resumes just past it.
TalObject *surrogatepass_errors(TalObject *exc) {
    ErrorKind kind = error_kind(exc);
    if (kind != ERR_ENCODE && kind != ERR_DECODE) return wrong_exception_type(exc);
    bool big;
    int size = surrogatepass_codec(exc, kind, &big);
    if (size < 0) return nullptr;
    if (size == 0) return raise_original(exc);
    Tal_ssize_t start, end;
    if (kind == ERR_ENCODE) {
        if (TalUnicodeEncodeError_GetStart(exc, &start) < 0 || TalUnicodeEncodeError_GetEnd(exc, &end) < 0)
            return nullptr;
        TalObject *text = TalUnicodeEncodeError_GetObject(exc);
        if (text == nullptr) return nullptr;
        std::string out;
        for (Tal_ssize_t i = start; i < end; i++) {
            Tal_UCS4 ch = TalUnicode_READ_CHAR(text, i);
            if (!_TalUnicode_IsSurrogate(ch)) {
                Tal_DECREF(text);
                return raise_original(exc);
            }
            if (size == 3) {
                // The ordinary three-byte UTF-8 pattern applied to a surrogate: U+D800 gives ED A0
                // 80.
                out += (char)(0xE0 | (ch >> 12));
                out += (char)(0x80 | ((ch >> 6) & 0x3F));
                out += (char)(0x80 | (ch & 0x3F));
            } else {
                for (int b = 0; b < size; b++) {
                    // Picks which byte of the value goes in position b. U+D800 in two bytes is 00
                    // D8 in little-endian order and D8 00 in big-endian order.
                    int shift = big ? 8 * (size - 1 - b) : 8 * b;
                    out += (char)((ch >> shift) & 0xFF);
                }
            }
        }
        Tal_DECREF(text);
        return handler_result(TalBytes_FromStringAndSize(out.data(), (Tal_ssize_t)out.size()), end);
    }
    if (TalUnicodeDecodeError_GetStart(exc, &start) < 0) return nullptr;
    TalObject *bytes = TalUnicodeDecodeError_GetObject(exc);
    if (bytes == nullptr) return nullptr;
    const unsigned char *p = (const unsigned char *)TalBytes_AS_STRING(bytes) + start;
    // Counts to the end of the input rather than the end of the reported range, because the
    // failing range may be shorter than the encoded surrogate.
    Tal_ssize_t avail = TalBytes_GET_SIZE(bytes) - start;
    // Zero is not a surrogate, so too few bytes or a malformed UTF-8 sequence end in the original
    // error without a separate flag.
    Tal_UCS4 ch = 0;
    if (avail >= size) {
        if (size == 3) {
            // The lead byte must be 1110xxxx and both others 10xxxxxx. ED A0 80 then combines to
            // 0xD800.
            if ((p[0] & 0xF0) == 0xE0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80)
                ch = ((Tal_UCS4)(p[0] & 0x0F) << 12) | ((Tal_UCS4)(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        } else {
            for (int b = 0; b < size; b++) {
                int shift = big ? 8 * (size - 1 - b) : 8 * b;
                // Bytes are widened before shifting, since the top byte of a four-byte unit moves
                // up by 24 bits.
                ch |= (Tal_UCS4)p[b] << shift;
            }
        }
    }
    Tal_DECREF(bytes);
    if (!_TalUnicode_IsSurrogate(ch)) return raise_original(exc);
    return handler_result(TalUnicode_FromOrdinal((int)ch), start + size);
}

/* ---- registered callables ------------------------------------------- */

TalObject *strict_entry(TalObject *, TalObject *exc) { return TalCodec_StrictErrors(exc); }
// These adapters give the handlers the two-argument form of a native function; the first argument
// is unused.
TalObject *ignore_entry(TalObject *, TalObject *exc) { return ignore_errors(exc); }
TalObject *replace_entry(TalObject *, TalObject *exc) { return replace_errors(exc); }
TalObject *xmlcharrefreplace_entry(TalObject *, TalObject *exc) { return xmlcharrefreplace_errors(exc); }
TalObject *backslashreplace_entry(TalObject *, TalObject *exc) { return backslashreplace_errors(exc); }
TalObject *namereplace_entry(TalObject *, TalObject *exc) { return namereplace_errors(exc); }
TalObject *surrogateescape_entry(TalObject *, TalObject *exc) { return surrogateescape_errors(exc); }
TalObject *surrogatepass_entry(TalObject *, TalObject *exc) { return surrogatepass_errors(exc); }

// Pairs the name under which a handler is registered with the definition of its callable, because
// the two differ for most entries: "ignore" is served by "ignore_errors".
struct BuiltinHandler {
    const char *name;
    TalMethodDef def;
};

BuiltinHandler builtin_handlers[] = {
    {"strict",
     {"strict_errors", (TalCFunction)strict_entry, METH_O,
      "Implements the 'strict' error handling, which raises a UnicodeError on coding errors."}},
    {"ignore",
     {"ignore_errors", (TalCFunction)ignore_entry, METH_O,
      "Implements the 'ignore' error handling, which ignores malformed data and continues."}},
    {"replace",
     {"replace_errors", (TalCFunction)replace_entry, METH_O,
      "Implements the 'replace' error handling, which replaces malformed data with a replacement marker."}},
    {"xmlcharrefreplace",
     {"xmlcharrefreplace_errors", (TalCFunction)xmlcharrefreplace_entry, METH_O,
      "Implements the 'xmlcharrefreplace' error handling, which replaces an unencodable "
      "character with the appropriate XML character reference."}},
    {"backslashreplace",
     {"backslashreplace_errors", (TalCFunction)backslashreplace_entry, METH_O,
      "Implements the 'backslashreplace' error handling, which replaces malformed data with "
      "a backslashed escape sequence."}},
    {"namereplace",
     {"namereplace_errors", (TalCFunction)namereplace_entry, METH_O,
      "Implements the 'namereplace' error handling, which replaces an unencodable character with "
      "a \\N{...} escape sequence."}},
    {"surrogateescape", {"surrogateescape", (TalCFunction)surrogateescape_entry, METH_O, nullptr}},
    {"surrogatepass", {"surrogatepass", (TalCFunction)surrogatepass_entry, METH_O, nullptr}},
};

/* Creates the interpreter's registry lists on first use. */
TalInterpreterState *codec_registry() {
    // The state belongs to the current interpreter, so codecs and handlers registered in one do
    // not appear in another.
    TalInterpreterState *interp = _TalInterpreterState_GET();
    if (interp->codec_search_path != nullptr && interp->codec_search_cache != nullptr &&
        interp->codec_error_registry != nullptr)
        return interp;
    // Each part is tested on its own. After a failure partway, the next call keeps what was
    // already created and retries the rest.
    if (interp->codec_search_path == nullptr && (interp->codec_search_path = TalList_New(0)) == nullptr)
        return nullptr;
    if (interp->codec_search_cache == nullptr && (interp->codec_search_cache = TalDict_New()) == nullptr)
        return nullptr;
    if (interp->codec_error_registry == nullptr) {
        TalObject *registry = TalDict_New();
        if (registry == nullptr) return nullptr;
        for (BuiltinHandler &h : builtin_handlers) {
            TalObject *func = TalCFunction_NewEx(&h.def, nullptr, nullptr);
            if (func == nullptr || TalDict_SetItemString(registry, h.name, func) < 0) {
                // `func` is null if its creation failed and owned if the insertion failed, so the
                // null-tolerant release covers both.
                Tal_XDECREF(func);
                Tal_DECREF(registry);
                return nullptr;
            }
            Tal_DECREF(func);
        }
        // Stored only once filled with all the built-in handlers, so a failure above never leaves
        // a partial registry behind.
        interp->codec_error_registry = registry;
    }
    return interp;
}

/* The normalised name as a str; for a name too long for the stack buffer
   the heap is used. */
TalObject *normalized_name(const char *encoding) {
    size_t len = strlen(encoding);
    // Normalising never lengthens a name, since each underscore stands for at least one dropped
    // character, so the input length plus the terminator is enough.
    std::string buf(len + 1, '\0');
    if (_TalCodec_NormalizeEncoding(encoding, buf.data(), buf.size()) < 0) {
        TalErr_SetString(TalExc_RuntimeError, "normalizestring() failed");
        return nullptr;
    }
    return TalUnicode_FromString(buf.c_str());
}

/* The library's encodings package registers the standard search function
   when it is imported; it is loaded the first time a lookup finds no search
   function. A runtime without the library (no such package) keeps an empty
   search path. 0 or -1. */
int load_encodings_package() {
    TalObject *mod = TalImport_ImportModule("encodings");
    if (mod != nullptr) {
        Tal_DECREF(mod);
        return 0;
    }
    // Only a missing module is tolerated. Another failure while importing, such as an error raised
    // inside the package, is passed on to the lookup.
    if (TalErr_ExceptionMatches(TalExc_ModuleNotFoundError)) {
        TalErr_Clear();
        return 0;
    }
    return -1;
}

/* The codec information tuple for an encoding. */
TalObject *codec_lookup(const char *encoding) {
    if (encoding == nullptr) {
        TalErr_BadArgument();
        return nullptr;
    }
    TalInterpreterState *interp = codec_registry();
    if (interp == nullptr) return nullptr;
    TalObject *name = normalized_name(encoding);
    if (name == nullptr) return nullptr;
    // A null result is either a miss or an error, and the TalErr_Occurred test below tells them
    // apart. The cached entry is borrowed, so a new reference is returned to the caller.
    TalObject *cached = TalDict_GetItemWithError(interp->codec_search_cache, name);
    if (cached != nullptr) {
        Tal_DECREF(name);
        return Tal_NewRef(cached);
    }
    if (TalErr_Occurred()) {
        Tal_DECREF(name);
        return nullptr;
    }
    // Done before the loop so that search functions registered by the import are tried in this
    // same lookup. While the search path stays empty, each uncached lookup tries the import again.
    if (TalList_GET_SIZE(interp->codec_search_path) == 0 && load_encodings_package() < 0) {
        Tal_DECREF(name);
        return nullptr;
    }
    TalObject *path = interp->codec_search_path;
    // The size is read again on each pass because a search function can register or unregister
    // others while it runs.
    for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(path); i++) {
        TalObject *func = TalList_GET_ITEM(path, i);
        // Holds the function through its own call, since it could remove itself from the list.
        Tal_INCREF(func);
        TalObject *result = TalObject_CallOneArg(func, name);
        Tal_DECREF(func);
        // An exception from a search function ends the lookup; only None moves on to the next one.
        if (result == nullptr) {
            Tal_DECREF(name);
            return nullptr;
        }
        if (result == Tal_None) {
            Tal_DECREF(result);
            continue;
        }
        // The exact length is what lets codec_item index 0 to 3 without a check. A tuple subclass
        // passes, which leaves room for the named attributes codec_incremental reads.
        if (!TalTuple_Check(result) || TalTuple_GET_SIZE(result) != 4) {
            TalErr_SetString(TalExc_TypeError, "codec search functions must return 4-tuples");
            Tal_DECREF(result);
            Tal_DECREF(name);
            return nullptr;
        }
        // Only successes are cached, so an unknown name is searched for again next time and can be
        // found once a suitable function is registered.
        if (TalDict_SetItem(interp->codec_search_cache, name, result) < 0) {
            Tal_DECREF(result);
            Tal_DECREF(name);
            return nullptr;
        }
        Tal_DECREF(name);
        return result;
    }
    Tal_DECREF(name);
    TalErr_Format(TalExc_LookupError, "unknown encoding: %s", encoding);
    return nullptr;
}

// The index must be 0 to 3: encoder, decoder, stream reader, stream writer. The item gets its own
// reference before the tuple is released.
TalObject *codec_item(const char *encoding, Tal_ssize_t index) {
    TalObject *codec = codec_lookup(encoding);
    if (codec == nullptr) return nullptr;
    TalObject *item = Tal_NewRef(TalTuple_GET_ITEM(codec, index));
    Tal_DECREF(codec);
    return item;
}

/* Calls codec function index with (object[, errors]) and returns the first
   item of the (object, length) result. */
TalObject *codec_call(TalObject *object, const char *encoding, const char *errors, Tal_ssize_t index,
                      const char *bad_result) {
    if (object == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    TalObject *func = codec_item(encoding, index);
    if (func == nullptr) return nullptr;
    TalObject *result =
        errors ? TalObject_CallFunction(func, "Os", object, errors) : TalObject_CallOneArg(func, object);
    Tal_DECREF(func);
    if (result == nullptr) return nullptr;
    // The length item is not examined, but its presence is required; `bad_result` lets the message
    // say whether the encoder or the decoder was at fault.
    if (!TalTuple_Check(result) || TalTuple_GET_SIZE(result) != 2) {
        TalErr_SetString(TalExc_TypeError, bad_result);
        Tal_DECREF(result);
        return nullptr;
    }
    TalObject *v = Tal_NewRef(TalTuple_GET_ITEM(result, 0));
    Tal_DECREF(result);
    return v;
}

// Incremental factories are not among the four tuple items, so they are fetched as attributes; a
// plain tuple from a search function therefore fails here with the attribute lookup's error.
TalObject *codec_incremental(const char *encoding, const char *errors, const char *attr) {
    TalObject *codec = codec_lookup(encoding);
    if (codec == nullptr) return nullptr;
    TalObject *factory = TalObject_GetAttrString(codec, attr);
    Tal_DECREF(codec);
    if (factory == nullptr) return nullptr;
    TalObject *res = errors ? TalObject_CallFunction(factory, "s", errors) : TalObject_CallNoArgs(factory);
    Tal_DECREF(factory);
    return res;
}

// Here the tuple item is a factory and its result is returned unchecked, unlike codec_call, which
// unpacks a pair.
TalObject *codec_stream(const char *encoding, TalObject *stream, const char *errors, Tal_ssize_t index) {
    TalObject *factory = codec_item(encoding, index);
    if (factory == nullptr) return nullptr;
    TalObject *res =
        errors ? TalObject_CallFunction(factory, "Os", stream, errors) : TalObject_CallOneArg(factory, stream);
    Tal_DECREF(factory);
    return res;
}

}  // namespace

/* ---- the interface -------------------------------------------------- */

int TalCodec_Register(TalObject *search_function) {
    TalInterpreterState *interp = codec_registry();
    if (interp == nullptr) return -1;
    if (search_function == nullptr) {
        TalErr_BadArgument();
        return -1;
    }
    if (!TalCallable_Check(search_function)) {
        TalErr_SetString(TalExc_TypeError, "argument must be callable");
        return -1;
    }
    // Appending puts the function last, so earlier ones win for a name they both know. Names
    // already cached keep their codec.
    return TalList_Append(interp->codec_search_path, search_function);
}

int TalCodec_Unregister(TalObject *search_function) {
    TalInterpreterState *interp = codec_registry();
    if (interp == nullptr) return -1;
    TalObject *path = interp->codec_search_path;
    for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(path); i++) {
        // Compares by identity, not equality, and removes just the first match. A function that is
        // not registered is no error and gives 0.
        if (TalList_GET_ITEM(path, i) == search_function) {
            // The cache does not record which function supplied an entry, so all of it is dropped;
            // otherwise codecs from the removed function would still be found.
            TalDict_Clear(interp->codec_search_cache);
            return TalList_SetSlice(path, i, i + 1, nullptr);
        }
    }
    return 0;
}

TalObject *_TalCodec_Lookup(const char *encoding) { return codec_lookup(encoding); }

// Drops one cached result so that the next lookup asks the search functions again. The name is
// normalised first because the cache keys are.
int _TalCodec_Forget(const char *encoding) {
    TalInterpreterState *interp = codec_registry();
    if (interp == nullptr) return -1;
    TalObject *name = normalized_name(encoding);
    if (name == nullptr) return -1;
    int r = TalDict_DelItem(interp->codec_search_cache, name);
    Tal_DECREF(name);
    return r;
}

// Any lookup failure counts as unknown, not just LookupError: exceptions from search functions are
// cleared as well. A positive answer leaves the codec cached.
int TalCodec_KnownEncoding(const char *encoding) {
    TalObject *codec = codec_lookup(encoding);
    if (codec == nullptr) {
        TalErr_Clear();
        return 0;
    }
    Tal_DECREF(codec);
    return 1;
}

// Does not require text in or bytes out; whatever the codec accepts and returns is passed through.
TalObject *TalCodec_Encode(TalObject *object, const char *encoding, const char *errors) {
    return codec_call(object, encoding, errors, 0, "encoder must return a tuple (object, integer)");
}

TalObject *TalCodec_Decode(TalObject *object, const char *encoding, const char *errors) {
    return codec_call(object, encoding, errors, 1, "decoder must return a tuple (object, integer)");
}

TalObject *TalCodec_Encoder(const char *encoding) { return codec_item(encoding, 0); }
TalObject *TalCodec_Decoder(const char *encoding) { return codec_item(encoding, 1); }

TalObject *TalCodec_IncrementalEncoder(const char *encoding, const char *errors) {
    return codec_incremental(encoding, errors, "incrementalencoder");
}

TalObject *TalCodec_IncrementalDecoder(const char *encoding, const char *errors) {
    return codec_incremental(encoding, errors, "incrementaldecoder");
}

TalObject *TalCodec_StreamReader(const char *encoding, TalObject *stream, const char *errors) {
    return codec_stream(encoding, stream, errors, 2);
}

TalObject *TalCodec_StreamWriter(const char *encoding, TalObject *stream, const char *errors) {
    return codec_stream(encoding, stream, errors, 3);
}

int TalCodec_RegisterError(const char *name, TalObject *error) {
    TalInterpreterState *interp = codec_registry();
    if (interp == nullptr) return -1;
    if (name == nullptr || error == nullptr) {
        TalErr_BadArgument();
        return -1;
    }
    if (!TalCallable_Check(error)) {
        TalErr_SetString(TalExc_TypeError, "handler must be callable");
        return -1;
    }
    // An existing name is overwritten, built-in ones included, since the registry is an ordinary
    // dictionary.
    return TalDict_SetItemString(interp->codec_error_registry, name, error);
}

TalObject *TalCodec_LookupError(const char *name) {
    TalInterpreterState *interp = codec_registry();
    if (interp == nullptr) return nullptr;
    // Null selects strict through the registry, so a handler registered under that name is the one
    // returned.
    if (name == nullptr) name = "strict";
    TalObject *handler;
    int r = TalDict_GetItemStringRef(interp->codec_error_registry, name, &handler);
    if (r < 0) return nullptr;
    if (r == 0) {
        TalErr_Format(TalExc_LookupError, "unknown error handler name '%.400s'", name);
        return nullptr;
    }
    return handler;
}

// Raises the exception it was handed and so always returns null. Null or a non-exception raises
// TypeError instead, which is why strict_entry can call it without a check.
TalObject *TalCodec_StrictErrors(TalObject *exc) {
    if (exc != nullptr && TalExceptionInstance_Check(exc)) {
        TalErr_SetObject(TalExceptionInstance_Class(exc), exc);
    } else {
        TalErr_SetString(TalExc_TypeError, "codec must pass exception instance");
    }
    return nullptr;
}

// The internal handlers inspect the exception's type at once, so null is turned away here; the
// sibling wrappers below do the same.
TalObject *TalCodec_IgnoreErrors(TalObject *exc) {
    return exc ? ignore_errors(exc) : (TalErr_BadArgument(), nullptr);
}
TalObject *TalCodec_ReplaceErrors(TalObject *exc) {
    return exc ? replace_errors(exc) : (TalErr_BadArgument(), nullptr);
}
TalObject *TalCodec_XMLCharRefReplaceErrors(TalObject *exc) {
    return exc ? xmlcharrefreplace_errors(exc) : (TalErr_BadArgument(), nullptr);
}
TalObject *TalCodec_BackslashReplaceErrors(TalObject *exc) {
    return exc ? backslashreplace_errors(exc) : (TalErr_BadArgument(), nullptr);
}
TalObject *TalCodec_NameReplaceErrors(TalObject *exc) {
    return exc ? namereplace_errors(exc) : (TalErr_BadArgument(), nullptr);
}

// Maps a handler name to a constant without consulting the registry, so a replacement registered
// under a listed name does not alter the answer. Names not in the table, "namereplace" among them,
// give _Tal_ERROR_OTHER.
_Tal_error_handler _Tal_GetErrorHandler(const char *errors) {
    static const struct {
        const char *name;
        _Tal_error_handler handler;
    } names[] = {
        {"strict", _Tal_ERROR_STRICT},
        {"surrogateescape", _Tal_ERROR_SURROGATEESCAPE},
        {"replace", _Tal_ERROR_REPLACE},
        {"ignore", _Tal_ERROR_IGNORE},
        {"backslashreplace", _Tal_ERROR_BACKSLASHREPLACE},
        {"surrogatepass", _Tal_ERROR_SURROGATEPASS},
        {"xmlcharrefreplace", _Tal_ERROR_XMLCHARREFREPLACE},
    };
    if (errors == nullptr) return _Tal_ERROR_STRICT;
    for (const auto &n : names) {
        // The match is exact and case-sensitive, so "Strict" counts as another handler.
        if (strcmp(errors, n.name) == 0) return n.handler;
    }
    return _Tal_ERROR_OTHER;
}
