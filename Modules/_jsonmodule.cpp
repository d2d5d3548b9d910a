/* _json: the native accelerator of the json package.

   Three pieces: the string-literal scanner and the two escapers (module
   functions scanstring, encode_basestring_ascii, encode_basestring), the
   Scanner type that decodes one value from a str at an index, and the
   Encoder type that writes a whole document into one text writer. Strings
   are read in their compact storage, one template instance per character
   width. Every decoding error goes through json_raise_decode_error, which
   builds the json package's decode error class. The module keeps no state.
   Built by Modules/cmake/_json.cmake. */
#include "Tal.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

namespace {

/* ------------------------------------------------------------ utilities */

template <typename T> const T *json_chars(TalObject *text) {
    // Nothing here checks that T matches the string's width; json_with_kind is the place that
    // pairs the two.
    return static_cast<const T *>(TalUnicode_DATA(text));
}

/* Runs `body` with the character pointer of the right width. */
template <typename F> auto json_with_kind(TalObject *text, F &&body) {
    // The calls instantiate `body` with different pointer types, but the deduced return type must
    // be the same in all of them, or the template does not compile.
    switch (TalUnicode_KIND(text)) {
    case TalUnicode_1BYTE_KIND:
        return body(json_chars<Tal_UCS1>(text));
    case TalUnicode_2BYTE_KIND:
        return body(json_chars<Tal_UCS2>(text));
    default:
        return body(json_chars<Tal_UCS4>(text));
    }
}

// Returns nullptr after setting the error, so a caller can use the call as its own return
// statement.
TalObject *json_not_a_string(TalObject *arg) {
    TalErr_Format(TalExc_TypeError, "first argument must be a string, not %.80s", _TalType_Name(Tal_TYPE(arg)));
    return nullptr;
}

/* Raises the json package's decode error with (message, document, position). */
void json_raise_decode_error(const char *message, TalObject *doc, Tal_ssize_t pos) {
    // Each step runs only if the one before it succeeded, so the single test of cls below covers
    // them all. The lookup happens per error, which keeps its cost off the success path.
    TalObject *module = TalUnicode_InternFromString("json.decoder");
    TalObject *name = module != nullptr ? TalUnicode_InternFromString("JSONDecodeError") : nullptr;
    TalObject *cls = name != nullptr ? TalImport_ImportModuleAttr(module, name) : nullptr;
    Tal_XDECREF(module);
    Tal_XDECREF(name);
    if (cls == nullptr) {
        return;
    }
    TalObject *exc = TalObject_CallFunction(cls, "zOn", message, doc, pos);
    if (exc != nullptr) {
        TalErr_SetObject(cls, exc);
        Tal_DECREF(exc);
    }
    Tal_DECREF(cls);
}

bool json_is_space(Tal_UCS4 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Accepts both letter cases. Valid results are 0 to 15, which leaves -1 free to mark a non-digit.
int json_hex_value(Tal_UCS4 c) {
    if (c >= '0' && c <= '9') return (int)(c - '0');
    if (c >= 'a' && c <= 'f') return (int)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return (int)(c - 'A' + 10);
    return -1;
}

/* Four hexadecimal digits at s[at..at+3]; -1 when one is not a digit. */
template <typename T> long json_read_hex4(const T *s, Tal_ssize_t at) {
    // There is no bounds check, so callers must first make sure that at + 3 is inside the text.
    // Each digit shifts the earlier ones left by four bits: 00e9 gives 0, 0, 14 and then 14 * 16 +
    // 9 = 233. The result never exceeds 0xFFFF.
    long value = 0;
    for (int k = 0; k < 4; k++) {
        int digit = json_hex_value(s[at + k]);
        if (digit < 0) {
            return -1;
        }
        value = (value << 4) | digit;
    }
    return value;
}

/* Owns a text writer until it is finished. */
struct WriterGuard {
    // Null means there is nothing to discard, because no writer was made yet or finish() has
    // already used it up.
    TalUnicodeWriter *writer = nullptr;
    ~WriterGuard() {
        if (writer != nullptr) {
            TalUnicodeWriter_Discard(writer);
        }
    }
    TalObject *finish() {
        TalObject *result = TalUnicodeWriter_Finish(writer);
        // Cleared whatever the result was, so that the destructor does not discard a writer that
        // has been finished.
        writer = nullptr;
        return result;
    }
};

/* ------------------------------------------------- string literal scan */

/* Decodes the literal whose opening quote is at end - 1. On success sets
   *next to the index after the closing quote. */
template <typename T>
TalObject *json_scan_literal(TalObject *text, const T *s, Tal_ssize_t len, Tal_ssize_t end, bool strict,
                             Tal_ssize_t *next) {
    *next = -1;
    // end == len is let through: the loop then does not run and the literal is reported as
    // unterminated.
    if (end < 0 || end > len) {
        TalErr_SetString(TalExc_ValueError, "end is out of bounds");
        return nullptr;
    }
    const Tal_ssize_t begin = end - 1;
    // Start of the plain characters not yet copied. Each pass moves it past the escape just
    // decoded.
    Tal_ssize_t chunk = end;
    // The writer is created at the first escape only; a literal without escapes is returned as one
    // substring.
    WriterGuard out;
    // Each pass handles one plain run and the escape or quote that ends it. For "ab\ncd" with end
    // = 1, the first pass stops at the backslash at 3, copies ab, writes a newline and sets chunk
    // to 5. The second stops at the quote at 7, copies cd and sets *next to 8.
    while (chunk < len) {
        Tal_ssize_t i = chunk;
        Tal_UCS4 c = 0;
        for (; i < len; i++) {
            c = s[i];
            if (c == '"' || c == '\\') {
                break;
            }
            // In strict mode U+0000 to U+001F may appear only as escapes. Otherwise they are
            // ordinary characters of the run.
            if (c <= 0x1f && strict) {
                json_raise_decode_error("Invalid control character at", text, i);
                return nullptr;
            }
        }
        if (i == len) {
            break;
        }
        if (c == '"') {
            *next = i + 1;
            // No writer means that no escape was met, so chunk still equals the original end and
            // the substring is the whole literal.
            if (out.writer == nullptr) {
                return TalUnicode_Substring(text, chunk, i);
            }
            if (i > chunk && TalUnicodeWriter_WriteSubstring(out.writer, text, chunk, i) < 0) {
                *next = -1;
                return nullptr;
            }
            return out.finish();
        }
        if (out.writer == nullptr && (out.writer = TalUnicodeWriter_Create(0)) == nullptr) {
            return nullptr;
        }
        if (i > chunk && TalUnicodeWriter_WriteSubstring(out.writer, text, chunk, i) < 0) {
            return nullptr;
        }
        // A backslash as the last character has no partner, and s[i + 1] would lie past the text.
        // It counts as an unterminated string.
        if (i + 1 == len) {
            break;
        }
        Tal_UCS4 esc = s[i + 1];
        Tal_UCS4 decoded;
        // Right for the two-character escapes; the `u` case moves it further.
        chunk = i + 2;
        switch (esc) {
        case '"':
        case '\\':
        case '/':
            decoded = esc;
            break;
        case 'b':
            decoded = '\b';
            break;
        case 'f':
            decoded = '\f';
            break;
        case 'n':
            decoded = '\n';
            break;
        case 'r':
            decoded = '\r';
            break;
        case 't':
            decoded = '\t';
            break;
        case 'u': {
            // The digits sit at i + 2 to i + 5. The test asks for one character more, which a
            // complete literal has because its closing quote must still follow. A text that stops
            // right after the digits is therefore an invalid escape, not an unterminated string.
            long value = i + 6 < len ? json_read_hex4(s, i + 2) : -1;
            if (value < 0) {
                // Points at the `u`, whereas an unknown escape letter is reported at its
                // backslash.
                json_raise_decode_error("Invalid \\uXXXX escape", text, i + 1);
                return nullptr;
            }
            chunk = i + 6;
            // A high surrogate may open a pair whose second escape fills i + 6 to i + 11. If no
            // such escape follows, or it is not a low surrogate, the high half is kept as a
            // character of its own. chunk then stays at i + 6 and the next pass decodes whatever
            // is there separately.
            if (value >= 0xD800 && value <= 0xDBFF && i + 12 < len && s[i + 6] == '\\' && s[i + 7] == 'u') {
                long low = json_read_hex4(s, i + 8);
                if (low < 0) {
                    json_raise_decode_error("Invalid \\uXXXX escape", text, i + 7);
                    return nullptr;
                }
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    value = 0x10000 + (((value & 0x3FF) << 10) | (low & 0x3FF));
                    chunk = i + 12;
                }
            }
            decoded = (Tal_UCS4)value;
            break;
        }
        default:
            json_raise_decode_error("Invalid \\escape", text, i);
            return nullptr;
        }
        if (TalUnicodeWriter_WriteChar(out.writer, decoded) < 0) {
            return nullptr;
        }
    }
    // Every way out of the loop without a closing quote ends here, and the position given is that
    // of the opening quote.
    json_raise_decode_error("Unterminated string starting at", text, begin);
    return nullptr;
}

// For callers that hold only the string object. JsonScan already has a typed pointer and calls
// json_scan_literal directly.
TalObject *json_scan_literal_any(TalObject *text, Tal_ssize_t end, bool strict, Tal_ssize_t *next) {
    Tal_ssize_t len = TalUnicode_GET_LENGTH(text);
    return json_with_kind(text, [&](auto *s) { return json_scan_literal(text, s, len, end, strict, next); });
}

/* -------------------------------------------------------------- escapers */

/* The short escape of c, or 0 when it has none. */
char json_short_escape(Tal_UCS4 c) {
    // 0 can mean "none" because NUL has no short escape either. The slash is absent, so it is
    // written as it stands although the scanner also accepts it escaped.
    switch (c) {
    case '"':
        return '"';
    case '\\':
        return '\\';
    case '\b':
        return 'b';
    case '\t':
        return 't';
    case '\n':
        return 'n';
    case '\f':
        return 'f';
    case '\r':
        return 'r';
    default:
        return 0;
    }
}

/* Output length of one character under each escaper. */
Tal_ssize_t json_ascii_width(Tal_UCS4 c) {
    if (c >= ' ' && c <= '~' && c != '"' && c != '\\') return 1;
    if (json_short_escape(c) != 0) return 2;
    return c <= 0xFFFF ? 6 : 12;
}

Tal_ssize_t json_plain_width(Tal_UCS4 c) {
    // Only the quote, the backslash and the control characters are escaped: a tab takes 2 and
    // U+0001 takes 6. Everything else, DEL and non-ASCII text included, is copied, so 12 does not
    // occur here.
    if (c == '"' || c == '\\' || c <= 0x1f) return json_short_escape(c) != 0 ? 2 : 6;
    return 1;
}

// Writes the highest digit first and returns the position after the six characters. Only the low
// 16 bits of c are used, so the caller must split larger characters.
template <typename Out> Out *json_put_u_escape(Out *p, Tal_UCS4 c) {
    *p++ = '\\';
    *p++ = 'u';
    *p++ = (Out)Tal_hexdigits[(c >> 12) & 0xf];
    *p++ = (Out)Tal_hexdigits[(c >> 8) & 0xf];
    *p++ = (Out)Tal_hexdigits[(c >> 4) & 0xf];
    *p++ = (Out)Tal_hexdigits[c & 0xf];
    return p;
}

template <typename Out> Out *json_put_escaped(Out *p, Tal_UCS4 c, bool ascii_only) {
    // These are the same width functions json_escape measures with, and that is what keeps the
    // output inside its buffer. A new width there needs a matching branch here.
    Tal_ssize_t width = ascii_only ? json_ascii_width(c) : json_plain_width(c);
    if (width == 1) {
        *p++ = (Out)c;
    } else if (width == 2) {
        *p++ = '\\';
        *p++ = (Out)json_short_escape(c);
    } else if (width == 6) {
        p = json_put_u_escape(p, c);
    } else {
        // Splits c into a surrogate pair. For U+1F600, v is 0xF600: v >> 10 is 0x3D, giving
        // 0xD83D, and the low ten bits 0x200 give 0xDE00. Subtracting 0x10000 leaves those low
        // bits alone, so they can be taken from c itself.
        Tal_UCS4 v = c - 0x10000;
        p = json_put_u_escape(p, 0xD800 | ((v >> 10) & 0x3ff));
        p = json_put_u_escape(p, 0xDC00 | (c & 0x3ff));
    }
    return p;
}

// Writes without a bounds check: the buffer must hold the sum of the character widths plus the two
// quotes.
template <typename In, typename Out>
void json_fill_escaped(const In *s, Tal_ssize_t len, Out *p, bool ascii_only) {
    *p++ = '"';
    for (Tal_ssize_t i = 0; i < len; i++) {
        p = json_put_escaped(p, s[i], ascii_only);
    }
    *p = '"';
}

// Works in two passes: the first adds up the widths so that the result can be allocated once at
// its exact size, the second writes it. The text a"b measures 2 + 1 + 2 + 1 = 6, with the first 2
// standing for the enclosing quotes.
TalObject *json_escape(TalObject *text, bool ascii_only) {
    if (!TalUnicode_Check(text)) {
        return json_not_a_string(text);
    }
    const Tal_ssize_t len = TalUnicode_GET_LENGTH(text);
    Tal_ssize_t size = 2;
    bool overflow = json_with_kind(text, [&](auto *s) {
        for (Tal_ssize_t i = 0; i < len; i++) {
            Tal_ssize_t width = ascii_only ? json_ascii_width(s[i]) : json_plain_width(s[i]);
            // Tested before the addition, because signed overflow is undefined behaviour.
            if (size > TAL_SSIZE_T_MAX - width) {
                return true;
            }
            size += width;
        }
        return false;
    });
    if (overflow) {
        TalErr_SetString(TalExc_OverflowError, "string is too long to escape");
        return nullptr;
    }
    // With ascii_only the result is one byte wide whatever the input is. Otherwise the escapes add
    // nothing but ASCII, so the input's own width and maximum character also fit the output.
    const int kind = ascii_only ? TalUnicode_1BYTE_KIND : TalUnicode_KIND(text);
    TalObject *result = TalUnicode_New(size, ascii_only ? 127 : TalUnicode_MAX_CHAR_VALUE(text));
    if (result == nullptr) {
        return nullptr;
    }
    // The dispatch settles the input width and the tests inside it the output width. The fill loop
    // itself then runs without looking at either.
    json_with_kind(text, [&](auto *s) {
        if (kind == TalUnicode_1BYTE_KIND) {
            json_fill_escaped(s, len, TalUnicode_1BYTE_DATA(result), ascii_only);
        } else if (kind == TalUnicode_2BYTE_KIND) {
            json_fill_escaped(s, len, TalUnicode_2BYTE_DATA(result), ascii_only);
        } else {
            json_fill_escaped(s, len, TalUnicode_4BYTE_DATA(result), ascii_only);
        }
        return 0;
    });
    return result;
}

// Both functions ignore their first argument. encoder_new recognises them by address, after which
// JsonEncode::quote calls them with nullptr in that place.
TalObject *json_encode_basestring_ascii(TalObject *, TalObject *text) { return json_escape(text, true); }
TalObject *json_encode_basestring(TalObject *, TalObject *text) { return json_escape(text, false); }

TalObject *json_scanstring(TalObject *, TalObject *args) {
    TalObject *text;
    Tal_ssize_t end;
    // Set before parsing, since an omitted optional argument leaves the variable as it was.
    int strict = 1;
    if (!TalArg_ParseTuple(args, "On|p:scanstring", &text, &end, &strict)) {
        return nullptr;
    }
    if (!TalUnicode_Check(text)) {
        return json_not_a_string(text);
    }
    Tal_ssize_t next;
    TalObject *value = json_scan_literal_any(text, end, strict != 0, &next);
    if (value == nullptr) {
        return nullptr;
    }
    // `N` hands our reference to value over to the tuple, so it is not released here.
    return Tal_BuildValue("(Nn)", value, next);
}

/* --------------------------------------------------------------- Scanner */

struct ScannerObject {
    // These settings are read from a context object once, in scanner_new. What belongs to a single
    // call lives in JsonScan instead, so one scanner can be used for many texts.
    TalObject_HEAD
    char strict;
    // Tal_None switches either hook off. When both are set, object_pairs_hook wins and object_hook
    // is not called.
    TalObject *object_hook;
    TalObject *object_pairs_hook;
    // parse_float and parse_int receive the literal's text, unless they are the built-in float and
    // int types, for which JsonScan::number converts directly.
    TalObject *parse_float;
    TalObject *parse_int;
    TalObject *parse_constant;
};

/* StopIteration carrying the index where a value was expected. */
TalObject *json_stop_at(Tal_ssize_t idx) {
    // Used where no value starts at idx, in nested positions as well as at the top. It returns
    // nullptr in either case, so callers can return its result.
    TalObject *value = TalLong_FromSsize_t(idx);
    if (value != nullptr) {
        TalErr_SetObject(TalExc_StopIteration, value);
        Tal_DECREF(value);
    }
    return nullptr;
}

/* Leaves the runtime's recursion guard on every path. */
struct RecursionGuard {
    bool entered;
    // Callers must test `entered` and fail when it is false. The destructor leaves only a call
    // that was really entered.
    explicit RecursionGuard(const char *where) : entered(Tal_EnterRecursiveCall(where) == 0) {}
    ~RecursionGuard() {
        if (entered) {
            Tal_LeaveRecursiveCall();
        }
    }
};

// One decoding run over one text. The parsing methods take a start index, store the index after
// the value in *next, and return nullptr with an exception set on failure, when *next must not be
// used. value() picks the parser from the first character; object() and array() call back into
// value() for their contents. The pointers are borrowed from scanner_call and must stay valid for
// the whole run.
template <typename T> struct JsonScan {
    ScannerObject *self;
    TalObject *text;
    const T *s;
    Tal_ssize_t len;
    // Maps each object key to itself, so that equal keys in different objects share one string.
    TalObject *memo;

    // May return len, so callers compare the result with the end before they read s[i].
    Tal_ssize_t skip_space(Tal_ssize_t i) const {
        while (i < len && json_is_space(s[i])) {
            i++;
        }
        return i;
    }

    // Reads without a bounds check. value() first tests that the index of the word's last letter
    // is inside the text.
    bool matches(Tal_ssize_t at, const char *word) const {
        for (Tal_ssize_t k = 0; word[k] != '\0'; k++) {
            if (s[at + k] != (T)(unsigned char)word[k]) {
                return false;
            }
        }
        return true;
    }

    // *next moves by the length of the word, for example 9 for -Infinity, even when the call
    // failed; the nullptr result is what tells the caller.
    TalObject *constant(const char *word, Tal_ssize_t idx, Tal_ssize_t *next) {
        TalObject *name = TalUnicode_InternFromString(word);
        if (name == nullptr) {
            return nullptr;
        }
        TalObject *value = TalObject_CallOneArg(self->parse_constant, name);
        *next = idx + TalUnicode_GET_LENGTH(name);
        Tal_DECREF(name);
        return value;
    }

    TalObject *value(Tal_ssize_t idx, Tal_ssize_t *next) {
        // Only an index passed in from outside can be negative, since nested calls start beyond an
        // opening bracket.
        if (idx < 0) {
            TalErr_SetString(TalExc_ValueError, "idx cannot be negative");
            return nullptr;
        }
        if (idx >= len) {
            return json_stop_at(idx);
        }
        // A word that is cut short or misspelled falls through to number(), which raises
        // StopIteration at idx unless a digit or a minus starts a number there. That is also how
        // -5 gets to number() after failing the -Infinity test.
        switch (s[idx]) {
        case '"':
            return json_scan_literal(text, s, len, idx + 1, self->strict != 0, next);
        case '{': {
            // The guard lives until the nested parse has returned, so deep nesting ends in the
            // runtime's recursion error instead of using up the C stack.
            RecursionGuard guard(" while decoding a JSON object from a unicode string");
            return guard.entered ? object(idx + 1, next) : nullptr;
        }
        case '[': {
            RecursionGuard guard(" while decoding a JSON array from a unicode string");
            return guard.entered ? array(idx + 1, next) : nullptr;
        }
        case 'n':
            // What follows the word is not examined: nullx yields None with *next at the x, and
            // the caller decides about the rest.
            if (idx + 3 < len && matches(idx + 1, "ull")) {
                *next = idx + 4;
                return Tal_NewRef(Tal_None);
            }
            break;
        case 't':
            if (idx + 3 < len && matches(idx + 1, "rue")) {
                *next = idx + 4;
                return Tal_NewRef(Tal_True);
            }
            break;
        case 'f':
            if (idx + 4 < len && matches(idx + 1, "alse")) {
                *next = idx + 5;
                return Tal_NewRef(Tal_False);
            }
            break;
        case 'N':
            if (idx + 2 < len && matches(idx + 1, "aN")) {
                return constant("NaN", idx, next);
            }
            break;
        case 'I':
            if (idx + 7 < len && matches(idx + 1, "nfinity")) {
                return constant("Infinity", idx, next);
            }
            break;
        case '-':
            if (idx + 8 < len && matches(idx + 1, "Infinity")) {
                return constant("-Infinity", idx, next);
            }
            break;
        default:
            break;
        }
        return number(idx, next);
    }

    // Starts just past the opening brace. Members go into a dict, where a repeated key replaces
    // the earlier value, or into a list of (key, value) tuples for object_pairs_hook, where
    // duplicates and their order survive.
    TalObject *object(Tal_ssize_t i, Tal_ssize_t *next) {
        const bool pairs = self->object_pairs_hook != Tal_None;
        TalObject *container = pairs ? TalList_New(0) : TalDict_New();
        if (container == nullptr) {
            return nullptr;
        }
        // Index of the last character, so i <= end must hold before s[i] is read.
        const Tal_ssize_t end = len - 1;
        i = skip_space(i);
        // An empty object skips the loop. A text that ends here enters it on purpose, to raise the
        // error about the missing property name.
        if (i > end || s[i] != '}') {
            for (;;) {
                if (i > end || s[i] != '"') {
                    json_raise_decode_error("Expecting property name enclosed in double quotes", text, i);
                    Tal_DECREF(container);
                    return nullptr;
                }
                if (member(container, pairs, &i) < 0) {
                    Tal_DECREF(container);
                    return nullptr;
                }
                i = skip_space(i);
                if (i <= end && s[i] == '}') {
                    break;
                }
                if (i > end || s[i] != ',') {
                    json_raise_decode_error("Expecting ',' delimiter", text, i);
                    Tal_DECREF(container);
                    return nullptr;
                }
                // Kept so that a trailing comma is reported at the comma and not at the brace
                // behind it.
                Tal_ssize_t comma = i;
                i = skip_space(i + 1);
                if (i <= end && s[i] == '}') {
                    json_raise_decode_error("Illegal trailing comma before end of object", text, comma);
                    Tal_DECREF(container);
                    return nullptr;
                }
            }
        }
        *next = i + 1;
        // The hook also runs for an empty object, and what it returns takes the place of the
        // container, whatever its type.
        TalObject *hook = pairs ? self->object_pairs_hook : self->object_hook;
        if (hook == Tal_None) {
            return container;
        }
        TalObject *result = TalObject_CallOneArg(hook, container);
        Tal_DECREF(container);
        return result;
    }

    /* One "key": value pair starting at the key's quote; *i moves past it. */
    int member(TalObject *container, bool pairs, Tal_ssize_t *i) {
        const Tal_ssize_t end = len - 1;
        Tal_ssize_t at;
        TalObject *key = json_scan_literal(text, s, len, *i + 1, self->strict != 0, &at);
        if (key == nullptr) {
            return -1;
        }
        TalObject *shared = nullptr;
        // Leaves in `shared` the equal key met earlier in this run, or this key if it is new.
        // Tal_SETREF then swaps our reference for the shared one and drops the duplicate.
        if (TalDict_SetDefaultRef(memo, key, key, &shared) < 0) {
            Tal_DECREF(key);
            return -1;
        }
        Tal_SETREF(key, shared);
        at = skip_space(at);
        if (at > end || s[at] != ':') {
            json_raise_decode_error("Expecting ':' delimiter", text, at);
            Tal_DECREF(key);
            return -1;
        }
        at = skip_space(at + 1);
        // `at` serves as input and output at once, which works because the index is passed by
        // value.
        TalObject *val = value(at, &at);
        if (val == nullptr) {
            Tal_DECREF(key);
            return -1;
        }
        int rc;
        if (pairs) {
            TalObject *pair = TalTuple_Pack(2, key, val);
            rc = pair != nullptr ? TalList_Append(container, pair) : -1;
            Tal_XDECREF(pair);
        } else {
            rc = TalDict_SetItem(container, key, val);
        }
        // The tuple or dict holds references of its own, so ours are dropped whether or not the
        // insertion succeeded.
        Tal_DECREF(key);
        Tal_DECREF(val);
        *i = at;
        return rc;
    }

    // The counterpart of object() for arrays, without a hook. In [1, 2] the first item ends at 2,
    // where the comma is; the second runs from 4 to 5, where the bracket is, and *next becomes 6.
    TalObject *array(Tal_ssize_t i, Tal_ssize_t *next) {
        TalObject *list = TalList_New(0);
        if (list == nullptr) {
            return nullptr;
        }
        const Tal_ssize_t end = len - 1;
        i = skip_space(i);
        if (i > end || s[i] != ']') {
            for (;;) {
                // If the text ends here, value() raises StopIteration: for the text [1, with
                // nothing behind the comma, it carries index 3.
                TalObject *item = value(i, &i);
                if (item == nullptr) {
                    Tal_DECREF(list);
                    return nullptr;
                }
                // Takes over the reference to item even when it fails, so item is not released on
                // either path.
                if (_TalList_AppendTakeRef(reinterpret_cast<TalListObject *>(list), item) < 0) {
                    Tal_DECREF(list);
                    return nullptr;
                }
                i = skip_space(i);
                if (i <= end && s[i] == ']') {
                    break;
                }
                if (i > end || s[i] != ',') {
                    json_raise_decode_error("Expecting ',' delimiter", text, i);
                    Tal_DECREF(list);
                    return nullptr;
                }
                Tal_ssize_t comma = i;
                i = skip_space(i + 1);
                if (i <= end && s[i] == ']') {
                    json_raise_decode_error("Illegal trailing comma before end of array", text, comma);
                    Tal_DECREF(list);
                    return nullptr;
                }
            }
        }
        *next = i + 1;
        return list;
    }

    static bool is_digit(Tal_UCS4 c) { return c >= '0' && c <= '9'; }

    // Reads the longest prefix that forms a JSON number and leaves the rest to the caller. A
    // fraction or exponent without digits is not part of it: 1.x gives 1 with *next at the point,
    // and 2e+ gives 2 with *next at the e.
    TalObject *number(Tal_ssize_t start, Tal_ssize_t *next) {
        const Tal_ssize_t end = len - 1;
        Tal_ssize_t i = start;
        if (s[i] == '-') {
            i++;
            if (i > end) {
                return json_stop_at(start);
            }
        }
        if (s[i] >= '1' && s[i] <= '9') {
            i++;
            while (i <= end && is_digit(s[i])) {
                i++;
            }
        } else if (s[i] == '0') {
            // A leading zero stands alone, so 012 yields 0 and *next points at the 1.
            i++;
        } else {
            return json_stop_at(start);
        }
        bool is_float = false;
        // i < end ensures that s[i + 1] exists. At least one digit must follow the point.
        if (i < end && s[i] == '.' && is_digit(s[i + 1])) {
            is_float = true;
            i += 2;
            while (i <= end && is_digit(s[i])) {
                i++;
            }
        }
        if (i < end && (s[i] == 'e' || s[i] == 'E')) {
            Tal_ssize_t e_at = i;
            i++;
            if (i < end && (s[i] == '-' || s[i] == '+')) {
                i++;
            }
            while (i <= end && is_digit(s[i])) {
                i++;
            }
            // If no digit was read, the character before i is the e or its sign. In that case the
            // whole exponent is given back by returning to e_at.
            if (is_digit(s[i - 1])) {
                is_float = true;
            } else {
                i = e_at;
            }
        }
        *next = i;
        TalObject *custom = is_float ? self->parse_float : self->parse_int;
        TalObject *builtin = is_float ? reinterpret_cast<TalObject *>(&TalFloat_Type)
                                      : reinterpret_cast<TalObject *>(&TalLong_Type);
        // The comparison is by identity, so only the built-in type itself takes the direct route
        // below. A subclass or any other callable is given the literal as a str.
        if (custom != builtin) {
            TalObject *numstr = TalUnicode_FromKindAndData(sizeof(T), s + start, i - start);
            if (numstr == nullptr) {
                return nullptr;
            }
            TalObject *result = TalObject_CallOneArg(custom, numstr);
            Tal_DECREF(numstr);
            return result;
        }
        return is_float ? to_float(start, i) : to_int(start, i);
    }

    TalObject *to_int(Tal_ssize_t start, Tal_ssize_t stop) {
        // Up to 18 digits fit a 64-bit integer exactly.
        Tal_ssize_t first = s[start] == '-' ? start + 1 : start;
        // The sign is not counted as a digit. The largest value reached is 999999999999999999,
        // which is below 2^63, so neither the loop nor the negation can overflow.
        if (stop - first <= 18) {
            long long v = 0;
            for (Tal_ssize_t k = first; k < stop; k++) {
                v = v * 10 + (long long)(s[k] - '0');
            }
            return TalLong_FromLongLong(first != start ? -v : v);
        }
        // Narrowing to char loses nothing, because number() has let through only ASCII digits and
        // a leading minus.
        std::string digits(s + start, s + stop);
        return TalLong_FromString(digits.c_str(), nullptr, 10);
    }

    TalObject *to_float(Tal_ssize_t start, Tal_ssize_t stop) {
        char small[64];
        // Declared outside the branch because buf may point into it until the conversion is done.
        std::string big;
        char *buf = small;
        Tal_ssize_t n = stop - start;
        // Up to 63 characters and the terminator fit in the stack buffer; from 64 on the string
        // provides the space.
        if (n >= (Tal_ssize_t)sizeof(small)) {
            big.resize((size_t)n + 1);
            buf = big.data();
        }
        for (Tal_ssize_t k = 0; k < n; k++) {
            buf[k] = (char)s[start + k];
        }
        buf[n] = '\0';
        double d = TalOS_string_to_double(buf, nullptr, nullptr);
        // -1.0 is also a valid result, so it signals failure only together with a pending
        // exception.
        if (d == -1.0 && TalErr_Occurred()) {
            return nullptr;
        }
        return TalFloat_FromDouble(d);
    }
};

TalObject *scanner_call(TalObject *op, TalObject *args, TalObject *kwargs) {
    static const char *kwlist[] = {"string", "idx", nullptr};
    auto *self = reinterpret_cast<ScannerObject *>(op);
    TalObject *text;
    Tal_ssize_t idx;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "On:scan_once", const_cast<char **>(kwlist), &text, &idx)) {
        return nullptr;
    }
    if (!TalUnicode_Check(text)) {
        return json_not_a_string(text);
    }
    // A fresh memo per call means that shared keys last no longer than the call needs them, and
    // that a hook which calls the same scanner again works with a memo of its own.
    TalObject *memo = TalDict_New();
    if (memo == nullptr) {
        return nullptr;
    }
    Tal_ssize_t next = -1;
    const Tal_ssize_t len = TalUnicode_GET_LENGTH(text);
    TalObject *value = json_with_kind(text, [&](auto *s) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(s)>>;
        // T is the bare character type, obtained by stripping the pointer and const from s. It
        // selects the JsonScan instance for this text.
        JsonScan<T> scan{self, text, s, len, memo};
        return scan.value(idx, &next);
    });
    Tal_DECREF(memo);
    if (value == nullptr) {
        return nullptr;
    }
    return Tal_BuildValue("(Nn)", value, next);
}

TalObject *scanner_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    static const char *kwlist[] = {"context", nullptr};
    TalObject *ctx;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O:make_scanner", const_cast<char **>(kwlist), &ctx)) {
        return nullptr;
    }
    auto alloc = reinterpret_cast<allocfunc>(TalType_GetSlot(type, Tal_tp_alloc));
    // The failure paths below rely on slots that are not filled yet being null, because releasing
    // op runs scanner_clear over all of them.
    auto *self = reinterpret_cast<ScannerObject *>(alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    auto *op = reinterpret_cast<TalObject *>(self);
    TalObject *strict = TalObject_GetAttrString(ctx, "strict");
    if (strict == nullptr) {
        Tal_DECREF(op);
        return nullptr;
    }
    // strict may be any object; its truth value is taken once, here. A negative result means that
    // finding it raised an exception.
    int truth = TalObject_IsTrue(strict);
    Tal_DECREF(strict);
    if (truth < 0) {
        Tal_DECREF(op);
        return nullptr;
    }
    self->strict = (char)truth;
    // Pairs attribute names with slots so that one loop does the fetching and the error handling.
    // Each slot keeps the reference it is given.
    struct {
        const char *name;
        TalObject **slot;
    } const fields[] = {
        {"object_hook", &self->object_hook},       {"object_pairs_hook", &self->object_pairs_hook},
        {"parse_float", &self->parse_float},       {"parse_int", &self->parse_int},
        {"parse_constant", &self->parse_constant},
    };
    for (const auto &field : fields) {
        *field.slot = TalObject_GetAttrString(ctx, field.name);
        if (*field.slot == nullptr) {
            Tal_DECREF(op);
            return nullptr;
        }
    }
    return op;
}

// The type is visited too, because each instance holds a reference to it, which json_gc_dealloc
// gives back. A new object field must be added both here and in scanner_clear.
int scanner_traverse(TalObject *op, visitproc visit, void *arg) {
    auto *self = reinterpret_cast<ScannerObject *>(op);
    Tal_VISIT(Tal_TYPE(op));
    Tal_VISIT(self->object_hook);
    Tal_VISIT(self->object_pairs_hook);
    Tal_VISIT(self->parse_float);
    Tal_VISIT(self->parse_int);
    Tal_VISIT(self->parse_constant);
    return 0;
}

// Breaks reference cycles, such as a hook that belongs to an object owning the scanner. It runs
// again from dealloc, so it has to cope with slots that are already null.
int scanner_clear(TalObject *op) {
    auto *self = reinterpret_cast<ScannerObject *>(op);
    Tal_CLEAR(self->object_hook);
    Tal_CLEAR(self->object_pairs_hook);
    Tal_CLEAR(self->parse_float);
    Tal_CLEAR(self->parse_int);
    Tal_CLEAR(self->parse_constant);
    return 0;
}

// The order matters. Untracking comes first so that the collector does not visit a half-cleared
// object. The type is read before the memory is freed, and released last because free_fn comes
// from it.
void json_gc_dealloc(TalObject *op, int (*clear)(TalObject *)) {
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    clear(op);
    auto free_fn = reinterpret_cast<freefunc>(TalType_GetSlot(type, Tal_tp_free));
    free_fn(op);
    Tal_DECREF(type);
}

void scanner_dealloc(TalObject *op) { json_gc_dealloc(op, scanner_clear); }

TalMemberDef scanner_members[] = {
    {"strict", Tal_T_BOOL, offsetof(ScannerObject, strict), Tal_READONLY, "strict"},
    {"object_hook", _Tal_T_OBJECT, offsetof(ScannerObject, object_hook), Tal_READONLY, "object_hook"},
    {"object_pairs_hook", _Tal_T_OBJECT, offsetof(ScannerObject, object_pairs_hook), Tal_READONLY, nullptr},
    {"parse_float", _Tal_T_OBJECT, offsetof(ScannerObject, parse_float), Tal_READONLY, "parse_float"},
    {"parse_int", _Tal_T_OBJECT, offsetof(ScannerObject, parse_int), Tal_READONLY, "parse_int"},
    {"parse_constant", _Tal_T_OBJECT, offsetof(ScannerObject, parse_constant), Tal_READONLY, "parse_constant"},
    {nullptr, 0, 0, 0, nullptr},
};

TalType_Slot scanner_slots[] = {
    {Tal_tp_doc, (void *)"JSON scanner object"}, {Tal_tp_dealloc, (void *)scanner_dealloc},
    {Tal_tp_call, (void *)scanner_call},         {Tal_tp_traverse, (void *)scanner_traverse},
    {Tal_tp_clear, (void *)scanner_clear},       {Tal_tp_members, scanner_members},
    {Tal_tp_new, (void *)scanner_new},           {0, nullptr},
};

TalType_Spec scanner_spec = {"_json.Scanner", sizeof(ScannerObject), 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
                             scanner_slots};

/* --------------------------------------------------------------- Encoder */

using FastEscaper = TalObject *(*)(TalObject *, TalObject *);

// Settings of one encoder, filled in by encoder_new. The writer and the indentation list are made
// for each call, whereas markers is a dict supplied by the creator and used by all calls.
struct EncoderObject {
    TalObject_HEAD
    TalObject *markers;
    // Called for an object that has no JSON form of its own; its result is encoded in the object's
    // place.
    TalObject *defaultfn;
    TalObject *encoder;
    // Tal_None turns line breaks and indentation off. Otherwise it is the string added once per
    // nesting level.
    TalObject *indent;
    TalObject *key_separator;
    TalObject *item_separator;
    char sort_keys;
    char skipkeys;
    int allow_nan;
    // Set when `encoder` is one of this module's own escapers, so that quote() can skip the call
    // through the object.
    FastEscaper fast_encode;
};

const char kEncodeGuard[] = " while encoding a JSON object";

// One encoding run. The writing methods append to the writer and return 0, or -1 with an exception
// set, in which case encoder_call throws the partial text away. value() chooses by type, and
// sequences, mappings and default replacements call back into it. `level` starts at 0 and rises
// only when indentation is on. All three pointers are borrowed.
struct JsonEncode {
    EncoderObject *self;
    TalUnicodeWriter *writer;
    // Entry 0 is a newline with the starting indentation. For level n from 1 up, entry 2n - 1 is
    // the item separator followed by that level's newline and indentation, and entry 2n is the
    // newline and indentation alone.
    TalObject *indents;  // the indentation list, or nullptr

    int write_ascii(const char *text) {
        return TalUnicodeWriter_WriteASCII(writer, text, (Tal_ssize_t)strlen(text));
    }

    /* The JSON string literal of a str, through the fast escaper or `encoder`. */
    TalObject *quote(TalObject *text) {
        if (self->fast_encode != nullptr) {
            return self->fast_encode(nullptr, text);
        }
        TalObject *encoded = TalObject_CallOneArg(self->encoder, text);
        // A custom encoder may return anything, but only a str can go into the writer.
        if (encoded != nullptr && !TalUnicode_Check(encoded)) {
            TalErr_Format(TalExc_TypeError, "encoder() must return a string, not %.80s",
                          _TalType_Name(Tal_TYPE(encoded)));
            Tal_CLEAR(encoded);
        }
        return encoded;
    }

    int write_quoted(TalObject *text) {
        TalObject *encoded = quote(text);
        if (encoded == nullptr) {
            return -1;
        }
        int rc = TalUnicodeWriter_WriteStr(writer, encoded);
        Tal_DECREF(encoded);
        return rc;
    }

    /* The float text of a value or key; honours allow_nan. */
    TalObject *float_text(TalObject *value) {
        double d = TalFloat_AS_DOUBLE(value);
        if (!std::isfinite(d)) {
            if (!self->allow_nan) {
                TalErr_Format(TalExc_ValueError, "Out of range float values are not JSON compliant: %R", value);
                return nullptr;
            }
            // NaN fails both comparisons and so ends up in the last branch.
            return TalUnicode_FromString(d > 0 ? "Infinity" : d < 0 ? "-Infinity" : "NaN");
        }
        // The base type's repr is called directly, so that a float subclass with a repr of its own
        // is still written as a number.
        return TalFloat_Type.tp_repr(value);
    }

    // Consumes text. A nullptr argument passes on the failure of the call that produced it, which
    // allows nesting as in write_new(float_text(obj)).
    int write_new(TalObject *text) {
        if (text == nullptr) {
            return -1;
        }
        int rc = TalUnicodeWriter_WriteStr(writer, text);
        Tal_DECREF(text);
        return rc;
    }

    /* Records a container in markers; returns the key (new) or nullptr.
       *none tells that no markers are kept. */
    int mark(TalObject *value, TalObject **key) {
        *key = nullptr;
        // Without markers no cycle is looked for, and the null key makes the later unmark() do
        // nothing.
        if (self->markers == Tal_None) {
            return 0;
        }
        *key = TalLong_FromVoidPtr(value);
        if (*key == nullptr) {
            return -1;
        }
        // The key is the object's address, so identity counts and not equality: a list may contain
        // another list equal to it. A hit means the same object is still being encoded further
        // out.
        int has = TalDict_Contains(self->markers, *key);
        if (has != 0) {
            if (has > 0) {
                TalErr_SetString(TalExc_ValueError, "Circular reference detected");
            }
            Tal_CLEAR(*key);
            return -1;
        }
        if (TalDict_SetItem(self->markers, *key, value) < 0) {
            Tal_CLEAR(*key);
            return -1;
        }
        return 0;
    }

    // Consumes the key. Removing the entry once a container is complete is what allows the same
    // object to appear twice side by side, as in [a, a], without being taken for a cycle.
    int unmark(TalObject *key) {
        if (key == nullptr) {
            return 0;
        }
        int rc = TalDict_DelItem(self->markers, key);
        Tal_DECREF(key);
        return rc;
    }

    /* Entry 2*level-1 of the indentation list, building the level first. */
    TalObject *level_separator(Tal_ssize_t level) {
        // Level n needs 2n + 1 entries. level must be at least 1 and may exceed the levels built
        // so far by one at most, because a new level is derived from the one below it.
        if (TalList_GET_SIZE(indents) >= 2 * level + 1) {
            return TalList_GET_ITEM(indents, 2 * level - 1);
        }
        TalObject *newline_indent = TalUnicode_Concat(TalList_GET_ITEM(indents, 2 * (level - 1)), self->indent);
        if (newline_indent == nullptr) {
            return nullptr;
        }
        TalObject *separator = TalUnicode_Concat(self->item_separator, newline_indent);
        // The separator must be appended before the plain newline, since readers find them by odd
        // and even index.
        int rc = separator != nullptr ? TalList_Append(indents, separator) : -1;
        if (rc == 0) {
            rc = TalList_Append(indents, newline_indent);
        }
        Tal_XDECREF(separator);
        Tal_DECREF(newline_indent);
        // The reference is borrowed. Entries are not removed during a run, so it stays valid while
        // deeper levels append theirs.
        return rc == 0 ? TalList_GET_ITEM(indents, 2 * level - 1) : nullptr;
    }

    int value(TalObject *obj, Tal_ssize_t level) {
        if (obj == Tal_None) return write_ascii("null");
        // True and False are ints as well, so they have to be caught before the int test.
        if (obj == Tal_True) return write_ascii("true");
        if (obj == Tal_False) return write_ascii("false");
        if (TalUnicode_Check(obj)) return write_quoted(obj);
        if (TalLong_Check(obj)) {
            if (TalLong_CheckExact(obj)) {
                return TalUnicodeWriter_WriteRepr(writer, obj);
            }
            // An int subclass may override its repr; the base type's version gives plain digits.
            return write_new(TalLong_Type.tp_repr(obj));
        }
        if (TalFloat_Check(obj)) return write_new(float_text(obj));
        if (TalList_Check(obj) || TalTuple_Check(obj)) {
            // Entered here because sequence() has no guard of its own, while mapping() and
            // defaulted() each enter one.
            RecursionGuard guard(kEncodeGuard);
            return guard.entered ? sequence(obj, level) : -1;
        }
        if (TalDict_Check(obj)) return mapping(obj, level);
        return defaulted(obj, level);
    }

    int sequence(TalObject *obj, Tal_ssize_t level) {
        TalObject *items = TalSequence_Fast(obj, "expected a sequence");
        if (items == nullptr) {
            return -1;
        }
        int rc = sequence_items(obj, items, level);
        Tal_DECREF(items);
        return rc;
    }

    int sequence_items(TalObject *obj, TalObject *items, Tal_ssize_t level) {
        Tal_ssize_t n = TalSequence_Fast_GET_SIZE(items);
        // An empty sequence is finished before it is marked, and it gets no line break even with
        // indentation on.
        if (n == 0) {
            return write_ascii("[]");
        }
        TalObject *key;
        if (mark(obj, &key) < 0 || TalUnicodeWriter_WriteChar(writer, '[') < 0) {
            // key is defined even if mark() failed, because mark() sets it to null before anything
            // else.
            Tal_XDECREF(key);
            return -1;
        }
        TalObject *separator = self->item_separator;
        // The first item is preceded by a newline and indentation alone, the later ones by the
        // separator that includes them. With a two-space indent and a comma as separator, [1, 2]
        // is written as the bracket, newline and two spaces, 1, comma, newline and two spaces, 2,
        // newline, bracket.
        if (indents != nullptr) {
            level++;
            separator = level_separator(level);
            if (separator == nullptr ||
                TalUnicodeWriter_WriteStr(writer, TalList_GET_ITEM(indents, 2 * level)) < 0) {
                Tal_XDECREF(key);
                return -1;
            }
        }
        /* A hook may shrink or empty a list while it is encoded: its length
           is read again at each step and the item held across the call. */
        for (Tal_ssize_t i = 0; i < TalSequence_Fast_GET_SIZE(items); i++) {
            if (i > 0 && TalUnicodeWriter_WriteStr(writer, separator) < 0) {
                Tal_XDECREF(key);
                return -1;
            }
            TalObject *element = Tal_NewRef(TalSequence_Fast_GET_ITEM(items, i));
            int rc = value(element, level);
            Tal_DECREF(element);
            if (rc < 0) {
                // Each enclosing container adds a note while the error travels outward, and
                // together they show the path to the failing object.
                _TalErr_FormatNote("when serializing %T item %zd", obj, i);
                Tal_XDECREF(key);
                return -1;
            }
        }
        if (unmark(key) < 0) {
            return -1;
        }
        // level was raised above, so level - 1 is the container's own indentation, where the
        // closing bracket belongs.
        if (indents != nullptr &&
            TalUnicodeWriter_WriteStr(writer, TalList_GET_ITEM(indents, 2 * (level - 1))) < 0) {
            return -1;
        }
        return TalUnicodeWriter_WriteChar(writer, ']');
    }

    int mapping(TalObject *dict, Tal_ssize_t level) {
        RecursionGuard guard(kEncodeGuard);
        if (!guard.entered) {
            return -1;
        }
        if (TalDict_GET_SIZE(dict) == 0) {
            return write_ascii("{}");
        }
        TalObject *key;
        if (mark(dict, &key) < 0 || TalUnicodeWriter_WriteChar(writer, '{') < 0) {
            Tal_XDECREF(key);
            return -1;
        }
        TalObject *separator = self->item_separator;
        if (indents != nullptr) {
            level++;
            separator = level_separator(level);
            if (separator == nullptr) {
                Tal_XDECREF(key);
                return -1;
            }
        }
        bool first = true;
        if (mapping_items(dict, level, separator, &first) < 0) {
            Tal_XDECREF(key);
            return -1;
        }
        if (unmark(key) < 0) {
            return -1;
        }
        // `first` is still true when every key was skipped. The newline is then left out and the
        // result is a plain {}.
        if (indents != nullptr && !first &&
            TalUnicodeWriter_WriteStr(writer, TalList_GET_ITEM(indents, 2 * (level - 1))) < 0) {
            return -1;
        }
        return TalUnicodeWriter_WriteChar(writer, '}');
    }

    int mapping_items(TalObject *dict, Tal_ssize_t level, TalObject *separator, bool *first) {
        // An exact dict that needs no sorting is walked in place, without a list of its items. A
        // subclass may define its own items(), so it takes the route below.
        if (!self->sort_keys && TalDict_CheckExact(dict)) {
            const Tal_ssize_t size = TalDict_GET_SIZE(dict);
            Tal_ssize_t pos = 0;
            TalObject *k;
            TalObject *v;
            while (TalDict_Next(dict, &pos, &k, &v)) {
                // TalDict_Next only lends k and v. Code called while the item is encoded may
                // remove the entry, so both are held until item() returns.
                Tal_INCREF(k);
                Tal_INCREF(v);
                int rc = item(first, dict, k, v, level, separator);
                Tal_DECREF(k);
                Tal_DECREF(v);
                if (rc < 0) {
                    return -1;
                }
                // Tested before the next TalDict_Next, because pos may no longer fit a dict that
                // has grown or shrunk.
                if (TalDict_GET_SIZE(dict) != size) {
                    TalErr_SetString(TalExc_RuntimeError, "dictionary changed size during iteration");
                    return -1;
                }
            }
            return 0;
        }
        TalObject *items = TalMapping_Items(dict);
        if (items == nullptr) {
            return -1;
        }
        // Tuples compare by key first, so keys that cannot be ordered, such as 1 and "a", make the
        // call fail before any item is written.
        if (self->sort_keys && TalList_Sort(items) < 0) {
            Tal_DECREF(items);
            return -1;
        }
        Tal_ssize_t n = TalList_GET_SIZE(items);
        for (Tal_ssize_t i = 0; i < n; i++) {
            TalObject *pair = TalList_GET_ITEM(items, i);
            // A subclass's items() may yield anything, so the shape is checked before the
            // unchecked tuple reads below.
            if (!TalTuple_Check(pair) || TalTuple_GET_SIZE(pair) != 2) {
                TalErr_SetString(TalExc_ValueError, "items must return 2-tuples");
                Tal_DECREF(items);
                return -1;
            }
            if (item(first, dict, TalTuple_GET_ITEM(pair, 0), TalTuple_GET_ITEM(pair, 1), level, separator) < 0) {
                Tal_DECREF(items);
                return -1;
            }
        }
        Tal_DECREF(items);
        return 0;
    }

    /* The key text of one dict item (new), or nullptr with *skip set when
       the key is skipped. */
    TalObject *key_text(TalObject *key, bool *skip) {
        *skip = false;
        if (TalUnicode_Check(key)) return Tal_NewRef(key);
        if (TalFloat_Check(key)) return float_text(key);
        // The bool tests must precede the int test, or True would be written as a number.
        if (key == Tal_True) return TalUnicode_InternFromString("true");
        if (key == Tal_False) return TalUnicode_InternFromString("false");
        if (key == Tal_None) return TalUnicode_InternFromString("null");
        if (TalLong_Check(key)) return TalLong_Type.tp_repr(key);
        if (self->skipkeys) {
            *skip = true;
            return nullptr;
        }
        TalErr_Format(TalExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                      _TalType_Name(Tal_TYPE(key)));
        return nullptr;
    }

    int item(bool *first, TalObject *dict, TalObject *key, TalObject *val, Tal_ssize_t level,
             TalObject *separator) {
        bool skip;
        TalObject *text = key_text(key, &skip);
        if (text == nullptr) {
            // A skipped key returns before the separator is written and before *first changes, so
            // it leaves no stray comma behind.
            return skip ? 0 : -1;
        }
        int rc;
        if (*first) {
            *first = false;
            // Entry 2 * level exists by now, because mapping() has called level_separator() for
            // this level.
            rc = indents != nullptr ? TalUnicodeWriter_WriteStr(writer, TalList_GET_ITEM(indents, 2 * level)) : 0;
        } else {
            rc = TalUnicodeWriter_WriteStr(writer, separator);
        }
        if (rc == 0) {
            // Keys are quoted whatever their original type was, so the int 1 becomes the string
            // "1".
            rc = write_quoted(text);
        }
        Tal_DECREF(text);
        if (rc < 0 || TalUnicodeWriter_WriteStr(writer, self->key_separator) < 0) {
            return -1;
        }
        if (value(val, level) < 0) {
            _TalErr_FormatNote("when serializing %T item %R", dict, key);
            return -1;
        }
        return 0;
    }

    int defaulted(TalObject *obj, Tal_ssize_t level) {
        TalObject *key;
        // Marking the object catches a default function that returns its own argument, directly or
        // inside a new container.
        if (mark(obj, &key) < 0) {
            return -1;
        }
        TalObject *replacement = TalObject_CallOneArg(self->defaultfn, obj);
        if (replacement == nullptr) {
            Tal_XDECREF(key);
            return -1;
        }
        int rc;
        {
            // Entered only after the default function has returned. It stops a function that keeps
            // producing new unsupported objects, which markers cannot detect because each has its
            // own address.
            RecursionGuard guard(kEncodeGuard);
            rc = guard.entered ? value(replacement, level) : -1;
        }
        Tal_DECREF(replacement);
        if (rc < 0) {
            _TalErr_FormatNote("when serializing %T object", obj);
            Tal_XDECREF(key);
            return -1;
        }
        return unmark(key);
    }
};

TalObject *encoder_call(TalObject *op, TalObject *args, TalObject *kwargs) {
    static const char *kwlist[] = {"obj", "_current_indent_level", nullptr};
    auto *self = reinterpret_cast<EncoderObject *>(op);
    TalObject *obj;
    Tal_ssize_t indent_level;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "On:_iterencode", const_cast<char **>(kwlist), &obj,
                                      &indent_level)) {
        return nullptr;
    }
    // The guard owns the writer and JsonEncode only borrows it, so every early return below
    // discards the partial text.
    WriterGuard out;
    out.writer = TalUnicodeWriter_Create(0);
    if (out.writer == nullptr) {
        return nullptr;
    }
    TalObject *indents = nullptr;
    // The caller's starting level is folded into entry 0, which is why encoding can begin at level
    // 0 whatever that level is. With a two-space indent and level 2, entry 0 is a newline and four
    // spaces.
    if (self->indent != Tal_None) {
        TalObject *first = TalUnicode_FromOrdinal('\n');
        if (first != nullptr && indent_level != 0) {
            TalObject *repeated = TalSequence_Repeat(self->indent, indent_level);
            if (repeated == nullptr) {
                Tal_CLEAR(first);
            } else {
                // Consumes `repeated` and leaves first null on failure, so the test below covers
                // this step and the creation of the newline alike.
                TalUnicode_AppendAndDel(&first, repeated);
            }
        }
        if (first == nullptr) {
            return nullptr;
        }
        indents = TalList_New(1);
        if (indents == nullptr) {
            Tal_DECREF(first);
            return nullptr;
        }
        // The list takes over the reference to first.
        TalList_SET_ITEM(indents, 0, first);
    }
    JsonEncode encode{self, out.writer, indents};
    int rc = encode.value(obj, 0);
    Tal_XDECREF(indents);
    if (rc < 0) {
        return nullptr;
    }
    TalObject *text = out.finish();
    if (text == nullptr) {
        return nullptr;
    }
    // The text is wrapped in a tuple, so code that iterates over the result gets it as one piece
    // and not character by character.
    TalObject *result = TalTuple_Pack(1, text);
    Tal_DECREF(text);
    return result;
}

TalObject *encoder_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    static const char *kwlist[] = {"markers",        "default",   "encoder",  "indent",    "key_separator",
                                   "item_separator", "sort_keys", "skipkeys", "allow_nan", nullptr};
    TalObject *markers, *defaultfn, *encoder, *indent, *key_separator, *item_separator;
    int sort_keys, skipkeys, allow_nan;
    // `U` admits only str, so the separators can go to the writer without another check.
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "OOOOUUppp:make_encoder", const_cast<char **>(kwlist),
                                      &markers, &defaultfn, &encoder, &indent, &key_separator, &item_separator,
                                      &sort_keys, &skipkeys, &allow_nan)) {
        return nullptr;
    }
    // Checked by hand because `O` accepts any object, while mark() and unmark() use dict calls on
    // it.
    if (markers != Tal_None && !TalDict_Check(markers)) {
        TalErr_Format(TalExc_TypeError, "make_encoder() argument 1 must be dict or None, not %.200s",
                      _TalType_Name(Tal_TYPE(markers)));
        return nullptr;
    }
    auto alloc = reinterpret_cast<allocfunc>(TalType_GetSlot(type, Tal_tp_alloc));
    auto *self = reinterpret_cast<EncoderObject *>(alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    // Nothing after the allocation can fail, so no cleanup path is needed from here on.
    self->markers = Tal_NewRef(markers);
    self->defaultfn = Tal_NewRef(defaultfn);
    self->encoder = Tal_NewRef(encoder);
    self->indent = Tal_NewRef(indent);
    self->key_separator = Tal_NewRef(key_separator);
    self->item_separator = Tal_NewRef(item_separator);
    self->sort_keys = (char)sort_keys;
    self->skipkeys = (char)skipkeys;
    self->allow_nan = allow_nan;
    self->fast_encode = nullptr;
    // Comparing function addresses admits only this module's two escapers. They return a str or
    // fail, so quote() needs no type check on that path.
    if (TalCFunction_Check(encoder)) {
        TalCFunction fn = TalCFunction_GetFunction(encoder);
        if (fn == json_encode_basestring_ascii || fn == json_encode_basestring) {
            self->fast_encode = fn;
        }
    }
    return reinterpret_cast<TalObject *>(self);
}

// fast_encode is a bare function pointer, not a counted reference, so it is neither visited nor
// cleared.
int encoder_traverse(TalObject *op, visitproc visit, void *arg) {
    auto *self = reinterpret_cast<EncoderObject *>(op);
    Tal_VISIT(Tal_TYPE(op));
    Tal_VISIT(self->markers);
    Tal_VISIT(self->defaultfn);
    Tal_VISIT(self->encoder);
    Tal_VISIT(self->indent);
    Tal_VISIT(self->key_separator);
    Tal_VISIT(self->item_separator);
    return 0;
}

int encoder_clear(TalObject *op) {
    auto *self = reinterpret_cast<EncoderObject *>(op);
    Tal_CLEAR(self->markers);
    Tal_CLEAR(self->defaultfn);
    Tal_CLEAR(self->encoder);
    Tal_CLEAR(self->indent);
    Tal_CLEAR(self->key_separator);
    Tal_CLEAR(self->item_separator);
    return 0;
}

void encoder_dealloc(TalObject *op) { json_gc_dealloc(op, encoder_clear); }

TalMemberDef encoder_members[] = {
    {"markers", _Tal_T_OBJECT, offsetof(EncoderObject, markers), Tal_READONLY, "markers"},
    {"default", _Tal_T_OBJECT, offsetof(EncoderObject, defaultfn), Tal_READONLY, "default"},
    {"encoder", _Tal_T_OBJECT, offsetof(EncoderObject, encoder), Tal_READONLY, "encoder"},
    {"indent", _Tal_T_OBJECT, offsetof(EncoderObject, indent), Tal_READONLY, "indent"},
    {"key_separator", _Tal_T_OBJECT, offsetof(EncoderObject, key_separator), Tal_READONLY, "key_separator"},
    {"item_separator", _Tal_T_OBJECT, offsetof(EncoderObject, item_separator), Tal_READONLY, "item_separator"},
    {"sort_keys", Tal_T_BOOL, offsetof(EncoderObject, sort_keys), Tal_READONLY, "sort_keys"},
    {"skipkeys", Tal_T_BOOL, offsetof(EncoderObject, skipkeys), Tal_READONLY, "skipkeys"},
    {nullptr, 0, 0, 0, nullptr},
};

TalType_Slot encoder_slots[] = {
    {Tal_tp_doc, (void *)"Encoder(markers, default, encoder, indent, key_separator, item_separator, sort_keys, "
                         "skipkeys, allow_nan)"},
    {Tal_tp_dealloc, (void *)encoder_dealloc},
    {Tal_tp_call, (void *)encoder_call},
    {Tal_tp_traverse, (void *)encoder_traverse},
    {Tal_tp_clear, (void *)encoder_clear},
    {Tal_tp_members, encoder_members},
    {Tal_tp_new, (void *)encoder_new},
    {0, nullptr},
};

TalType_Spec encoder_spec = {"_json.Encoder", sizeof(EncoderObject), 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
                             encoder_slots};

/* ---------------------------------------------------------------- module */

TalMethodDef json_methods[] = {
    {"encode_basestring_ascii", json_encode_basestring_ascii, METH_O,
     "encode_basestring_ascii(string) -> string\n\nReturn an ASCII-only JSON representation of a Talvo string"},
    {"encode_basestring", json_encode_basestring, METH_O,
     "encode_basestring(string) -> string\n\nReturn a JSON representation of a Talvo string"},
    {"scanstring", json_scanstring, METH_VARARGS,
     "scanstring(string, end, strict=True) -> (string, end)\n\n"
     "Scan the string s for a JSON string. End is the index of the\n"
     "character in s after the quote that started the JSON string.\n"
     "Unescapes all valid JSON string escape sequences and raises ValueError\n"
     "on attempt to decode an invalid string. If strict is False then literal\n"
     "control characters are allowed in the string.\n\n"
     "Returns a tuple of the decoded string and the index of the character in s\n"
     "after the end quote."},
    {nullptr, nullptr, 0, nullptr},
};

int json_exec(TalObject *module) {
    // TalModule_Add takes over the new type, and also reports failure when TalType_FromSpec
    // returned nullptr, so that needs no test of its own. The types are published under factory
    // names: calling make_scanner constructs a Scanner.
    if (TalModule_Add(module, "make_scanner", TalType_FromSpec(&scanner_spec)) < 0) {
        return -1;
    }
    return TalModule_Add(module, "make_encoder", TalType_FromSpec(&encoder_spec));
}

TalModuleDef_Slot json_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(json_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef json_module = {
    TalModuleDef_HEAD_INIT, "_json", "json speedups\n", 0, json_methods, json_slots, nullptr, nullptr, nullptr,
};

}  // namespace

// Returns only the definition; the two types are added later, when the runtime runs json_exec for
// the module.
TAL_MODINIT_FUNC TalInit__json(void) { return TalModuleDef_Init(&json_module); }
