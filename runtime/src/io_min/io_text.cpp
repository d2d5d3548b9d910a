/* _io.TextIOWrapper: text over a buffered binary stream, with an encoding
   (UTF-8, Latin-1 and ASCII natively, any other through the incremental
   encoder and decoder of the codec registry),
   an error handler, and the newline modes of open(): universal newlines
   translated (newline=None), universal newlines kept (''), or one fixed
   line ending ('\n', '\r', '\r\n') that writes translate '\n' into.

   Decoded text waits in `decoded` untranslated, so that tell() can turn
   what is left of it back into a byte count. Part of libtalvo3.14
   (runtime/src is globbed by runtime/CMakeLists.txt). */
#include "io_min/io_min.h"

#include <cctype>
#include <cstring>
#include <string>

// Reading and writing share one per-stream state here. Reads go from text_fetch through
// text_decode_bytes into the pending text, from which text_readline, text_read_n and text_read_all
// take pieces and translate them on the way out. Writes first give back whatever was read ahead
// (text_drop_reads), then translate, encode and pass the bytes to the buffer. Most methods first
// go through text_check_open or text_check_ready, because a stream may be uninitialized, detached
// or closed. Constructor, _TalIO_NewText and reconfigure() all end in text_setup, which is where
// `ok` becomes true. This pointer must be set before _TalIO_NewText is called, since that
// allocates from it.
TalTypeObject *_TalIO_TextIOWrapperType = nullptr;

namespace {

// Utf8 is the one native codec that can leave bytes over between chunks, and these go into `tail`.
// Latin1 and Ascii turn each chunk into text completely, and Other keeps its leftovers inside its
// decoder object.
enum class Codec { Utf8, Latin1, Ascii, Other };

// Bytes asked of the buffer in one text_fetch. It is a limit and not a promise: a shorter chunk is
// normal, and only an empty one means the end.
constexpr Tal_ssize_t kChunkSize = 8192;

// Lifetime rule: the object pointers are owned references or NULL, so text_setup can replace them
// and text_clear can drop them in any state. The fields describing reading (`decoded`,
// `decoded_pos`, `tail`, `taillen`, `decoder`, `eof`) belong together and are reset together by
// text_reset_reading.
struct IOTextObject {
    TalObject_HEAD
    TalObject *buffer;
    TalObject *encoding; /* str, as given */
    TalObject *errors;   /* str */
    TalObject *readnl;   /* the fixed line ending, NULL for universal newlines */
    TalObject *writenl;  /* what '\n' becomes on writing, NULL for itself */
    Codec codec;
    bool universal; /* lines end at '\n', '\r' or '\r\n' */
    bool translate; /* ... and read as '\n' */
    bool line_buffering, write_through;
    // Allows direct calls and the cast to IOBufferedObject in text_closed. It must be false
    // whenever `buffer` is not one of those types, so detach() clears it along with the pointer.
    bool buffer_fast; /* buffer is one of the _io buffered types */
    // True only between a successful text_setup and text_clear or the next attempt at set-up.
    // While it is true, `encoding` and `errors` are not NULL.
    bool ok;
    bool eof;           /* the buffer has reported its end */
    TalObject *decoded; /* decoded text not yet returned, from decoded_pos */
    TalObject *encoder; /* incremental codec objects of Codec::Other, made on first use */
    TalObject *decoder;
    long decoder_flags;  /* its state flags, kept over a seek into the stream */
    bool decoder_resume; /* the next decoder starts in the middle of the stream */
    unsigned seen_nl;    /* kinds of line ending read so far (universal newlines), TEXT_SEEN_* */
    bool last_cr;        /* the text read so far ends with an unclassified '\r' */
    // Index into `decoded` of the first character not yet returned. Taking text moves this index
    // instead of copying the rest, and it is 0 whenever `decoded` is NULL.
    Tal_ssize_t decoded_pos;
    char tail[4]; /* an incomplete UTF-8 sequence at the end of a chunk */
    // Number of valid bytes in `tail`. An unfinished UTF-8 sequence has at most 3 bytes, so the 4
    // bytes there are enough.
    int taillen;
    TalObject *dict;
    TalObject *weakreflist;
};

IOTextObject *as_text(TalObject *op) { return (IOTextObject *)op; }

/* ---- encodings ------------------------------------------------------------ */

struct CodecName {
    const char *name;
    Codec codec;
};

// Names must be written as text_find_codec normalizes them: lower case, with '-' in place of '_'
// and of a space. An entry containing an underscore or a capital could never match.
const CodecName kCodecNames[] = {
    {"utf-8", Codec::Utf8},       {"utf8", Codec::Utf8},     {"u8", Codec::Utf8},
    {"utf", Codec::Utf8},         {"cp65001", Codec::Utf8},  {"locale", Codec::Utf8},
    {"latin-1", Codec::Latin1},   {"latin1", Codec::Latin1}, {"iso-8859-1", Codec::Latin1},
    {"iso8859-1", Codec::Latin1}, {"8859", Codec::Latin1},   {"cp819", Codec::Latin1},
    {"l1", Codec::Latin1},        {"latin", Codec::Latin1},  {"ascii", Codec::Ascii},
    {"us-ascii", Codec::Ascii},   {"646", Codec::Ascii},
};

/* The codec of an encoding name; false with LookupError when unknown. */
bool text_find_codec(const char *encoding, Codec *codec) {
    // The normalized copy is used for the table only. For example "UTF_8" and "utf 8" both become
    // "utf-8", and "ISO_8859_1" becomes "iso-8859-1".
    std::string norm;
    for (const char *p = encoding; *p != '\0'; p++) {
        char c = (char)std::tolower((unsigned char)*p);
        norm.push_back(c == '_' || c == ' ' ? '-' : c);
    }
    for (const CodecName &entry : kCodecNames) {
        if (norm == entry.name) {
            *codec = entry.codec;
            return true;
        }
    }
    // The registry gets the name as given, not the normalized one. A name it knows is accepted as
    // Other, so its codec objects are looked up again when first needed.
    if (!TalCodec_KnownEncoding(encoding)) {
        TalErr_Format(TalExc_LookupError, "unknown encoding: %s", encoding);
        return false;
    }
    *codec = Codec::Other;
    return true;
}

// The pointer belongs to the str in `errors` and is good only while that str lives. NULL means an
// exception is set, which callers have to pass on.
const char *text_errors(IOTextObject *t) { return TalUnicode_AsUTF8(t->errors); }

/* Other codecs go through the incremental decoder of the codec registry,
   which keeps incomplete input (and a byte order mark's decision) between
   chunks itself. */
TalObject *text_decode_other(IOTextObject *t, const char *data, Tal_ssize_t n, bool final, const char *errors) {
    const char *encoding = TalUnicode_AsUTF8(t->encoding);
    if (encoding == nullptr) {
        return nullptr;
    }
    // Made once and then kept, so the error handler in force at this moment stays with the decoder
    // until text_reset_reading drops it.
    if (t->decoder == nullptr && (t->decoder = TalCodec_IncrementalDecoder(encoding, errors)) == nullptr) {
        return nullptr;
    }
    // After a seek into the stream a fresh decoder would look for a byte order mark again and take
    // ordinary text for the start. Restoring the saved flags prevents that. The request is cleared
    // first, so it applies to one decoder only.
    if (t->decoder_resume && t->decoder != nullptr) {
        t->decoder_resume = false;
        // The inner parentheses build the (bytes, flags) pair as a single argument. With one pair
        // of parentheses setstate() would receive two arguments.
        TalObject *r = TalObject_CallMethod(t->decoder, "setstate", "((yl))", "", t->decoder_flags);
        Tal_XDECREF(r);
        if (r == nullptr) {
            return nullptr;
        }
    }
    TalObject *bytes = TalBytes_FromStringAndSize(data, n);
    if (bytes == nullptr) {
        return nullptr;
    }
    TalObject *text = TalObject_CallMethod(t->decoder, "decode", "Oi", bytes, final ? 1 : 0);
    Tal_DECREF(bytes);
    // A registered codec may be Python code and return anything. Later steps read the result with
    // str macros that do not check, so another type has to be stopped here.
    if (text != nullptr && !TalUnicode_Check(text)) {
        TalErr_Format(TalExc_TypeError, "decoder should return a string result, not '%.200s'",
                      Tal_TYPE(text)->tp_name);
        Tal_CLEAR(text);
    }
    return text;
}

// Turns bytes into text by codec. `consumed` tells how many bytes are used up: it starts as n, and
// only a UTF-8 decode that is not final can lower it. With final set, NULL is passed instead, so a
// cut-off sequence goes to the error handler rather than being left over.
TalObject *text_decode(IOTextObject *t, const char *data, Tal_ssize_t n, bool final, Tal_ssize_t *consumed) {
    *consumed = n;
    const char *errors = text_errors(t);
    if (errors == nullptr) {
        return nullptr;
    }
    switch (t->codec) {
    case Codec::Utf8:
        return TalUnicode_DecodeUTF8Stateful(data, n, errors, final ? nullptr : consumed);
    case Codec::Latin1:
        return TalUnicode_DecodeLatin1(data, n, errors);
    case Codec::Ascii:
        return TalUnicode_DecodeASCII(data, n, errors);
    case Codec::Other:
        break;
    }
    return text_decode_other(t, data, n, final, errors);
}

/* A new incremental encoder of an Other codec; with mid_stream its start
   (such as a byte order mark) is taken as already written. */
TalObject *text_new_encoder(IOTextObject *t, const char *errors, bool mid_stream) {
    const char *encoding = TalUnicode_AsUTF8(t->encoding);
    TalObject *encoder = encoding != nullptr ? TalCodec_IncrementalEncoder(encoding, errors) : nullptr;
    if (encoder != nullptr && mid_stream) {
        // State 0 is the codec convention for an encoder past its start. For UTF-16 it means that
        // no byte order mark is put before the next text.
        TalObject *r = TalObject_CallMethod(encoder, "setstate", "i", 0);
        Tal_XDECREF(r);
        if (r == nullptr) {
            Tal_CLEAR(encoder);
        }
    }
    return encoder;
}

// With final false the encoder may hold state for the next call; with final true it has to give
// out everything. The bytes check protects the callers, which use TalBytes macros on the result.
TalObject *text_encoder_call(TalObject *encoder, TalObject *s, bool final) {
    TalObject *bytes = TalObject_CallMethod(encoder, "encode", "Oi", s, final ? 1 : 0);
    if (bytes != nullptr && !TalBytes_Check(bytes)) {
        TalErr_Format(TalExc_TypeError, "encoder should return a bytes object, not '%.200s'",
                      Tal_TYPE(bytes)->tp_name);
        Tal_CLEAR(bytes);
    }
    return bytes;
}

/* Whether the buffer is past its start (a failure to tell counts as no). */
bool text_buffer_past_start(IOTextObject *t) {
    TalObject *r = _TalIO_CallMethod0(t->buffer, "tell");
    if (r == nullptr) {
        TalErr_Clear();
        return false;
    }
    long long pos = TalLong_AsLongLong(r);
    Tal_DECREF(r);
    // An error leaves pos at -1, so the answer below is false. The new encoder then behaves as at
    // the start of a stream, and no exception is left behind for the caller.
    if (pos == -1 && TalErr_Occurred()) {
        TalErr_Clear();
    }
    return pos > 0;
}

/* Encodes text for writing (the stream's encoder state moves on), or, with
   detached, as it would be written at a later position without touching
   that state (for tell()). */
TalObject *text_encode(IOTextObject *t, TalObject *s, bool detached = false) {
    const char *errors = text_errors(t);
    if (errors == nullptr) {
        return nullptr;
    }
    // The native codecs keep no state between calls, so `detached` makes no difference for them.
    switch (t->codec) {
    case Codec::Utf8:
        return _TalUnicode_AsUTF8String(s, errors);
    case Codec::Latin1:
        return _TalUnicode_AsLatin1String(s, errors);
    case Codec::Ascii:
        return _TalUnicode_AsASCIIString(s, errors);
    case Codec::Other:
        break;
    }
    // A temporary encoder, set to mid-stream, measures the text without a byte order mark and
    // without disturbing t->encoder. It is told that the text is final so that no bytes stay
    // inside it uncounted.
    if (detached) {
        TalObject *encoder = text_new_encoder(t, errors, true);
        TalObject *bytes = encoder != nullptr ? text_encoder_call(encoder, s, true) : nullptr;
        Tal_XDECREF(encoder);
        return bytes;
    }
    // Whether the stream start is still to be written is decided once, when the encoder is made.
    // In UTF-16, a first write at position 0 gets a byte order mark and one at position 10 does
    // not. seek() drops the encoder so that this is decided afresh.
    if (t->encoder == nullptr &&
        (t->encoder = text_new_encoder(t, errors, text_buffer_past_start(t))) == nullptr) {
        return nullptr;
    }
    return text_encoder_call(t->encoder, s, false);
}

/* ---- state checks ---------------------------------------------------------- */

bool text_check_ready(IOTextObject *t) {
    if (!t->ok) {
        TalErr_SetString(TalExc_ValueError, "I/O operation on uninitialized object");
        return false;
    }
    if (t->buffer == nullptr) {
        TalErr_SetString(TalExc_ValueError, "underlying buffer has been detached");
        return false;
    }
    return true;
}

// Gives 1 for closed, 0 for open and a negative value on error. The caller must have made sure
// that there is a buffer. For a buffered object directly over a file object the answer is read
// from the descriptor, which saves an attribute lookup on every read and write.
int text_closed(IOTextObject *t) {
    if (t->buffer_fast) {
        TalObject *raw = ((IOBufferedObject *)t->buffer)->raw;
        if (raw != nullptr && io_is_file(raw)) {
            return ((IOFileObject *)raw)->fd < 0;
        }
    }
    return _TalIO_IsClosed(t->buffer);
}

// Ready and not closed, otherwise an exception is set. The closed state is asked for only after
// the ready check, because text_closed uses t->buffer at once.
bool text_check_open(IOTextObject *t) {
    if (!text_check_ready(t)) {
        return false;
    }
    return _TalIO_CheckNotClosed(text_closed(t));
}

/* ---- the buffer ---------------------------------------------------------------- */

TalObject *text_buffer_read1(IOTextObject *t, Tal_ssize_t n) {
    if (t->buffer_fast) {
        return _TalIO_BufferedRead1(t->buffer, n);
    }
    TalObject *size = TalLong_FromSsize_t(n);
    if (size == nullptr) {
        return nullptr;
    }
    int has_read1 = TalObject_HasAttrStringWithError(t->buffer, "read1");
    TalObject *r = has_read1 < 0 ? nullptr : _TalIO_CallMethod1(t->buffer, has_read1 ? "read1" : "read", size);
    Tal_DECREF(size);
    return r;
}

TalObject *text_buffer_read_all(IOTextObject *t) {
    if (t->buffer_fast) {
        return _TalIO_BufferedReadAll(t->buffer);
    }
    return _TalIO_CallMethod0(t->buffer, "read");
}

// Gives 0 or -1. The direct call needs no bytes object; for other buffers one is built around a
// copy of the data.
int text_buffer_write(IOTextObject *t, const char *data, Tal_ssize_t n) {
    if (t->buffer_fast) {
        return _TalIO_BufferedWrite(t->buffer, data, n);
    }
    TalObject *bytes = TalBytes_FromStringAndSize(data, n);
    if (bytes == nullptr) {
        return -1;
    }
    TalObject *r = _TalIO_CallMethod1(t->buffer, "write", bytes);
    Tal_DECREF(bytes);
    Tal_XDECREF(r);
    return r == nullptr ? -1 : 0;
}

int text_buffer_flush(IOTextObject *t) {
    if (t->buffer_fast) {
        return _TalIO_BufferedFlush(t->buffer);
    }
    TalObject *r = _TalIO_CallMethod0(t->buffer, "flush");
    Tal_XDECREF(r);
    return r == nullptr ? -1 : 0;
}

/* ---- decoded text ----------------------------------------------------------- */

Tal_ssize_t text_pending(IOTextObject *t) {
    // Counts untranslated characters, so a waiting '\r\n' counts as 2.
    return t->decoded != nullptr ? TalUnicode_GetLength(t->decoded) - t->decoded_pos : 0;
}

// Forgets all read-ahead without moving the buffer, so the caller must seek or set the stream up
// anew, or that text is lost. A caller that needs the position or the decoder's flags must fetch
// them first, since both come from the fields cleared here.
void text_reset_reading(IOTextObject *t) {
    Tal_CLEAR(t->decoded);
    t->decoded_pos = 0;
    t->taillen = 0;
    Tal_CLEAR(t->decoder);
    t->eof = false;
}

// Separate bits, since one stream can contain several kinds. text_get_newlines reports them in the
// order CR, LF, CRLF.
enum : unsigned { TEXT_SEEN_CR = 1, TEXT_SEEN_LF = 2, TEXT_SEEN_CRLF = 4 };

/* Records the line endings of newly read text for `newlines`; a '\r' at
   the end is classified when the next text (or the end) shows whether a
   '\n' follows. */
void text_note_newlines(IOTextObject *t, TalObject *text, bool at_end) {
    if (!t->universal) {
        return;
    }
    Tal_ssize_t n = TalUnicode_GetLength(text);
    const int kind = TalUnicode_KIND(text);
    const void *data = TalUnicode_DATA(text);
    for (Tal_ssize_t i = 0; i < n; i++) {
        Tal_UCS4 ch = TalUnicode_READ(kind, data, i);
        // This character settles the '\r' before it. With "a\r" in one chunk and "\nb" in the
        // next, the '\n' arrives while last_cr is set, so CRLF is recorded and neither CR nor LF.
        if (t->last_cr) {
            t->last_cr = false;
            if (ch == '\n') {
                t->seen_nl |= TEXT_SEEN_CRLF;
                continue;
            }
            // The earlier '\r' stood alone, and the present character still has to be looked at
            // itself. In "\r\r\n" the second '\r' records CR for the first and then waits for the
            // '\n', which gives CR and CRLF.
            t->seen_nl |= TEXT_SEEN_CR;
        }
        if (ch == '\r') {
            t->last_cr = true;
        } else if (ch == '\n') {
            t->seen_nl |= TEXT_SEEN_LF;
        }
    }
    // No more text follows, so a waiting '\r' can no longer become part of a '\r\n'.
    if (at_end && t->last_cr) {
        t->last_cr = false;
        t->seen_nl |= TEXT_SEEN_CR;
    }
}

/* Appends newly decoded text to what is pending. */
int text_append(IOTextObject *t, TalObject *text) {
    if (TalUnicode_GetLength(text) == 0) {
        Tal_DECREF(text);
        return 0;
    }
    // The usual case when everything earlier has been returned: the new text simply replaces the
    // old and nothing is copied.
    if (text_pending(t) == 0) {
        Tal_XSETREF(t->decoded, text);
        t->decoded_pos = 0;
        return 0;
    }
    // Only the unread rest is joined, so characters already returned do not pile up at the front.
    // The index goes back to 0 with the new string.
    TalObject *rest = TalUnicode_Substring(t->decoded, t->decoded_pos, TalUnicode_GetLength(t->decoded));
    if (rest == nullptr) {
        Tal_DECREF(text);
        return -1;
    }
    TalObject *joined = TalUnicode_Concat(rest, text);
    Tal_DECREF(rest);
    Tal_DECREF(text);
    if (joined == nullptr) {
        return -1;
    }
    Tal_XSETREF(t->decoded, joined);
    t->decoded_pos = 0;
    return 0;
}

/* Decodes bytes after the kept tail; at the end (final) an incomplete
   sequence is an error of the handler. */
int text_decode_bytes(IOTextObject *t, const char *data, Tal_ssize_t n, bool final) {
    std::string joined;
    // The euro sign is E2 82 AC in UTF-8. If one chunk ends after E2 82, these two bytes wait in
    // `tail`, and when the next chunk begins with AC all three are decoded together here. The copy
    // also means that the memcpy below never reads from `tail` itself.
    if (t->taillen > 0) {
        joined.assign(t->tail, (size_t)t->taillen);
        joined.append(data, (size_t)n);
        data = joined.data();
        n = (Tal_ssize_t)joined.size();
    }
    Tal_ssize_t consumed;
    TalObject *text = text_decode(t, data, n, final, &consumed);
    if (text == nullptr) {
        return -1;
    }
    // Bytes the decoder did not use. It is 0 for a final decode and for the codecs that take in
    // everything, which also empties the tail.
    Tal_ssize_t left = n - consumed;
    if (left < 0 || left > (Tal_ssize_t)sizeof t->tail) {
        left = 0;
    }
    memcpy(t->tail, data + consumed, (size_t)left);
    t->taillen = (int)left;
    // Must come before text_append, which gives the reference away. Noting each new piece exactly
    // once also keeps last_cr right across chunks.
    text_note_newlines(t, text, final);
    return text_append(t, text);
}

/* Reads and decodes one chunk: 1 when text may have been added, 0 at the
   end of the stream, -1 on error. */
int text_fetch(IOTextObject *t) {
    if (t->eof) {
        return 0;
    }
    TalObject *chunk = text_buffer_read1(t, kChunkSize);
    if (chunk == nullptr) {
        return -1;
    }
    // `eof` stays false, so a later read asks the stream again.
    if (chunk == Tal_None) {
        /* A non-blocking stream without data: nothing more for now. */
        Tal_DECREF(chunk);
        return 0;
    }
    Tal_buffer view;
    if (TalObject_GetBuffer(chunk, &view, TalBUF_SIMPLE) < 0) {
        Tal_DECREF(chunk);
        TalErr_Format(TalExc_TypeError,
                      "underlying read1() should have returned a bytes-like object, not '%.200s'",
                      Tal_TYPE(chunk)->tp_name);
        return -1;
    }
    // An empty chunk is the end signal, and it is still decoded with final set so that a kept tail
    // reaches the error handler.
    bool at_end = view.len == 0;
    int rc = text_decode_bytes(t, (const char *)view.buf, view.len, at_end);
    TalBuffer_Release(&view);
    Tal_DECREF(chunk);
    if (rc < 0) {
        return -1;
    }
    // The final decode may have added text even though 0 is returned, for instance a replacement
    // character for a cut-off sequence. Callers therefore look at text_pending again after a 0.
    if (at_end) {
        t->eof = true;
        return 0;
    }
    return 1;
}

/* Takes n characters of the pending text (untranslated). */
TalObject *text_take(IOTextObject *t, Tal_ssize_t n) {
    TalObject *part = TalUnicode_Substring(t->decoded, t->decoded_pos, t->decoded_pos + n);
    if (part == nullptr) {
        return nullptr;
    }
    t->decoded_pos += n;
    // Drops the string as soon as it is used up, which frees its memory and restores the rule that
    // `decoded` is NULL when decoded_pos has nothing to point into.
    if (t->decoded_pos >= TalUnicode_GetLength(t->decoded)) {
        Tal_CLEAR(t->decoded);
        t->decoded_pos = 0;
    }
    return part;
}

/* '\r\n' and '\r' read as '\n' under newline=None. */
TalObject *text_translate(IOTextObject *t, TalObject *s) {
    if (!t->translate || TalUnicode_FindChar(s, '\r', 0, TalUnicode_GetLength(s), 1) < 0) {
        return s;
    }
    TalObject *crlf = TalUnicode_FromString("\r\n"), *cr = TalUnicode_FromString("\r"),
              *lf = TalUnicode_FromString("\n");
    TalObject *r = nullptr;
    if (crlf != nullptr && cr != nullptr && lf != nullptr) {
        // The pairs have to go first. Replacing '\r' first would turn "a\r\nb" into "a\n\nb", one
        // line too many.
        TalObject *once = TalUnicode_Replace(s, crlf, lf, -1);
        if (once != nullptr) {
            r = TalUnicode_Replace(once, cr, lf, -1);
            Tal_DECREF(once);
        }
    }
    Tal_XDECREF(crlf);
    Tal_XDECREF(cr);
    Tal_XDECREF(lf);
    Tal_DECREF(s);
    return r;
}

// `i` counts from the first unread character, not from the start of `decoded`.
Tal_UCS4 text_char_at(IOTextObject *t, Tal_ssize_t i) {
    return TalUnicode_ReadChar(t->decoded, t->decoded_pos + i);
}

/* The length of the first line of the pending text, counted from its
   start, or -1 when it does not end in the pending text yet (also when a
   final '\r' may still be followed by '\n'). */
Tal_ssize_t text_line_end(IOTextObject *t) {
    Tal_ssize_t len = TalUnicode_GetLength(t->decoded);
    Tal_ssize_t start = t->decoded_pos;
    // With newline='\r\n' and the pending text "a\r\nb" the ending is found at 1, so the length is
    // 1 - 0 + 2 = 3. A lone '\r' or '\n' does not end a line in this mode. The -2 of a failed
    // search is passed on as an error.
    if (!t->universal) {
        Tal_ssize_t i = TalUnicode_Find(t->decoded, t->readnl, start, len, 1);
        if (i < 0) {
            return i == -2 ? -2 : -1;
        }
        return i - start + TalUnicode_GetLength(t->readnl);
    }
    Tal_ssize_t lf = TalUnicode_FindChar(t->decoded, '\n', start, len, 1);
    // Looking for '\r' only before the first '\n' is enough, since a later one cannot end the
    // first line. It also avoids scanning all the pending text for every line.
    Tal_ssize_t cr = TalUnicode_FindChar(t->decoded, '\r', start, lf >= 0 ? lf : len, 1);
    if (cr < 0) {
        return lf < 0 ? -1 : lf - start + 1;
    }
    // In "ab\r\ncd" the '\r' is at 2 with '\n' behind it, so the length is 2 - 0 + 2 = 4. In
    // "ab\rcd" it is 3.
    if (cr + 1 < len) {
        return cr - start + (TalUnicode_ReadChar(t->decoded, cr + 1) == '\n' ? 2 : 1);
    }
    // A '\r' as the very last character is undecided until more text or the end arrives. Ending
    // the line here too early would make a following '\n' look like an empty line of its own.
    return t->eof ? cr - start + 1 : -1;
}

// Returns one line with its ending, an empty str at the end, or NULL on error. A negative limit
// means no limit. Each round looks for a line end in the pending text and fetches another chunk
// only if there is none.
TalObject *text_readline(IOTextObject *t, Tal_ssize_t limit) {
    for (;;) {
        Tal_ssize_t have = text_pending(t);
        Tal_ssize_t end = have > 0 ? text_line_end(t) : -1;
        if (end == -2) {
            return nullptr;
        }
        // The limit counts pending characters and wins over a line end behind it. With "abc\ndef"
        // pending and limit 2 the end moves from 4 to 2. If no line end is known yet, having
        // `limit` characters is already enough to stop reading.
        if (limit >= 0 && (end < 0 ? have : end) >= limit) {
            end = limit;
        }
        // Reached for limit 0, which returns an empty str without reading anything from the
        // buffer.
        if (end == 0) {
            return TalUnicode_FromString("");
        }
        if (end >= 0) {
            return text_translate(t, text_take(t, end));
        }
        int rc = text_fetch(t);
        if (rc < 0) {
            return nullptr;
        }
        // Unchanged pending text shows that the last fetch brought nothing. If the final decode
        // did add characters, the loop goes round once more, as they may contain a line end.
        if (rc == 0 && text_pending(t) == have) {
            /* The end: a trailing '\r' now ends its line, or the rest is the
               last line. */
            have = text_pending(t);
            if (have == 0) {
                return TalUnicode_FromString("");
            }
            end = text_line_end(t);
            return text_translate(t, text_take(t, end > 0 ? end : have));
        }
    }
}

/* Everything up to the end of the stream. */
TalObject *text_read_all(IOTextObject *t) {
    TalObject *rest = text_buffer_read_all(t);
    if (rest == nullptr) {
        return nullptr;
    }
    // None comes from a non-blocking stream without data. What is already pending is still
    // returned, and the end is not recorded.
    if (rest != Tal_None) {
        Tal_buffer view;
        if (TalObject_GetBuffer(rest, &view, TalBUF_SIMPLE) < 0) {
            Tal_DECREF(rest);
            return nullptr;
        }
        int rc = text_decode_bytes(t, (const char *)view.buf, view.len, true);
        TalBuffer_Release(&view);
        if (rc < 0) {
            Tal_DECREF(rest);
            return nullptr;
        }
        t->eof = true;
    }
    Tal_DECREF(rest);
    Tal_ssize_t have = text_pending(t);
    if (have == 0) {
        return TalUnicode_FromString("");
    }
    return text_translate(t, text_take(t, have));
}

/* n characters (after translation), fewer at the end of the stream. */
TalObject *text_read_n(IOTextObject *t, Tal_ssize_t n) {
    TalObject *out = TalUnicode_FromString("");
    Tal_ssize_t produced = 0;
    while (out != nullptr && produced < n) {
        Tal_ssize_t want = n - produced;
        /* One character more than wanted lets a final '\r' see its '\n'. */
        while (text_pending(t) < want + (t->translate ? 1 : 0)) {
            int rc = text_fetch(t);
            if (rc < 0) {
                Tal_DECREF(out);
                return nullptr;
            }
            // Nothing more can be had now. The loop goes on with what is pending and ends once
            // that is empty.
            if (rc == 0) {
                break;
            }
        }
        Tal_ssize_t have = text_pending(t);
        if (have == 0) {
            break;
        }
        Tal_ssize_t take = have < want ? have : want;
        // Never splits a '\r\n' between two reads. With "ab\r\nc" pending and n = 3 the third
        // character is '\r' and '\n' follows, so 4 are taken and become "ab\n", which is exactly
        // 3.
        if (t->translate && text_char_at(t, take - 1) == '\r' && take < have && text_char_at(t, take) == '\n') {
            take++;
        }
        TalObject *part = text_translate(t, text_take(t, take));
        if (part == nullptr) {
            Tal_DECREF(out);
            return nullptr;
        }
        // Counts after translation. For "\r\nabc" and n = 3 the first part "\r\na" yields only 2
        // characters, so a second round takes "b" and the result is "\nab".
        produced += TalUnicode_GetLength(part);
        // Uses up `part`, and sets `out` to NULL on failure, which ends the loop and returns the
        // error.
        TalUnicode_AppendAndDel(&out, part);
    }
    return out;
}

/* The logical position: the buffer's, less what waits decoded or undecoded. */
long long text_tell(IOTextObject *t) {
    if (text_buffer_flush(t) < 0) {
        return -1;
    }
    TalObject *r = _TalIO_CallMethod0(t->buffer, "tell");
    if (r == nullptr) {
        return -1;
    }
    long long pos = TalLong_AsLongLong(r);
    Tal_DECREF(r);
    if (pos == -1 && TalErr_Occurred()) {
        return -1;
    }
    pos -= t->taillen;
    if (t->decoder != nullptr) {
        /* Input the incremental decoder holds back is not read yet. */
        TalObject *state = _TalIO_CallMethod0(t->decoder, "getstate");
        if (state == nullptr) {
            return -1;
        }
        // A state that is not a tuple, or is an empty one, counts as holding nothing. Otherwise
        // its first item is the input not yet decoded, and its length is what matters.
        Tal_ssize_t held = TalTuple_Check(state) && TalTuple_GET_SIZE(state) >= 1
                               ? TalObject_Size(TalTuple_GET_ITEM(state, 0))
                               : 0;
        Tal_DECREF(state);
        if (held < 0) {
            return -1;
        }
        pos -= held;
    }
    if (text_pending(t) > 0) {
        const char *errors = text_errors(t);
        if (errors == nullptr) {
            return -1;
        }
        // Encoding the pending text again gives the right length only if decoding can be reversed.
        // With "replace" one bad byte becomes U+FFFD, which is 3 bytes in UTF-8, so the position
        // would be wrong by 2. The three handlers allowed here stop on bad input or keep it
        // recoverable.
        if (strcmp(errors, "strict") != 0 && strcmp(errors, "surrogateescape") != 0 &&
            strcmp(errors, "surrogatepass") != 0) {
            TalErr_SetString(TalExc_OSError, "can't reconstruct logical file position");
            return -1;
        }
        TalObject *rest = TalUnicode_Substring(t->decoded, t->decoded_pos, TalUnicode_GetLength(t->decoded));
        // Uses a detached encoder, so asking for the position leaves the state for later writes
        // alone. The text is still untranslated, so a '\r\n' counts with both its bytes.
        TalObject *bytes = rest != nullptr ? text_encode(t, rest, true) : nullptr;
        Tal_XDECREF(rest);
        if (bytes == nullptr) {
            return -1;
        }
        pos -= TalBytes_GET_SIZE(bytes);
        Tal_DECREF(bytes);
    }
    return pos;
}

/* Keeps what the decoder has learnt (a byte order) before reading is reset,
   for the decoder that reads on from a later position. 0 or -1. */
int text_save_decoder_state(IOTextObject *t) {
    t->decoder_flags = 0;
    if (t->decoder == nullptr) {
        return 0;
    }
    TalObject *state = _TalIO_CallMethod0(t->decoder, "getstate");
    if (state == nullptr) {
        return -1;
    }
    // The second item of the pair holds the flags. The held-back bytes in the first are not kept,
    // because reading starts again from a position where they are still unread.
    if (TalTuple_Check(state) && TalTuple_GET_SIZE(state) == 2) {
        t->decoder_flags = TalLong_AsLong(TalTuple_GET_ITEM(state, 1));
    }
    Tal_DECREF(state);
    // -1 can be a real value, so only a set exception makes it an error.
    return t->decoder_flags == -1 && TalErr_Occurred() ? -1 : 0;
}

/* Before writing over read-ahead text, the buffer goes back to the
   logical position. */
int text_drop_reads(IOTextObject *t) {
    // Nothing has been read ahead, so the buffer already stands at the logical position and no
    // seek is needed. This also lets streams that cannot seek be written to. Clearing `eof` makes
    // a read after the write ask the buffer again.
    if (text_pending(t) == 0 && t->taillen == 0 && t->decoder == nullptr) {
        t->eof = false;
        return 0;
    }
    // Both calls need the pending text and the decoder, so they have to come before
    // text_reset_reading.
    long long pos = text_tell(t);
    if (pos < 0 || text_save_decoder_state(t) < 0) {
        return -1;
    }
    text_reset_reading(t);
    // At position 0 the next decoder shall see the start of the stream, byte order mark included.
    // Anywhere later it must continue with the saved flags.
    t->decoder_resume = pos > 0;
    TalObject *r = TalObject_CallMethod(t->buffer, "seek", "L", pos);
    Tal_XDECREF(r);
    return r == nullptr ? -1 : 0;
}

// Returns the number of characters of `s` as given, or -1. With newline='\r\n', writing "a\n"
// sends 3 bytes in UTF-8 but returns 2.
Tal_ssize_t text_write(IOTextObject *t, TalObject *s) {
    if (text_drop_reads(t) < 0) {
        return -1;
    }
    Tal_ssize_t length = TalUnicode_GetLength(s);
    // `text` owns its own reference, so it can be replaced by the translated str and released in
    // the same way on every path, while the caller's `s` stays untouched.
    Tal_INCREF(s);
    TalObject *text = s;
    bool has_newline = TalUnicode_FindChar(s, '\n', 0, length, 1) >= 0;
    if (t->writenl != nullptr && has_newline) {
        TalObject *lf = TalUnicode_FromString("\n");
        Tal_SETREF(text, lf != nullptr ? TalUnicode_Replace(s, lf, t->writenl, -1) : nullptr);
        Tal_XDECREF(lf);
        if (text == nullptr) {
            return -1;
        }
    }
    int rc;
    const char *utf8;
    Tal_ssize_t size;
    // Fast path: the str's own UTF-8 form is written without making a bytes object. It fails for
    // lone surrogates, and text_encode then lets the stream's error handler decide.
    if (t->codec == Codec::Utf8 && (utf8 = TalUnicode_AsUTF8AndSize(text, &size)) != nullptr) {
        rc = text_buffer_write(t, utf8, size);
    } else {
        TalErr_Clear();
        TalObject *bytes = text_encode(t, text);
        if (bytes == nullptr) {
            Tal_DECREF(text);
            return -1;
        }
        rc = text_buffer_write(t, TalBytes_AS_STRING(bytes), TalBytes_GET_SIZE(bytes));
        Tal_DECREF(bytes);
    }
    Tal_DECREF(text);
    if (rc < 0) {
        return -1;
    }
    // Judged by the text before translation. A '\r' counts for line buffering as well, so "50%\r"
    // is flushed at once.
    bool flush = t->write_through ||
                 (t->line_buffering && (has_newline || TalUnicode_FindChar(s, '\r', 0, length, 1) >= 0));
    if (flush && text_buffer_flush(t) < 0) {
        return -1;
    }
    return length;
}

/* ---- set-up --------------------------------------------------------------------- */

int text_setup(IOTextObject *t, TalObject *buffer, const char *encoding, const char *errors, TalObject *newline,
               int line_buffering, int write_through) {
    t->ok = false;
    if (newline != nullptr && newline != Tal_None && !TalUnicode_Check(newline)) {
        TalErr_Format(TalExc_TypeError, "TextIOWrapper() argument 'newline' must be str or None, not %.50s",
                      Tal_TYPE(newline)->tp_name);
        return -1;
    }
    const char *nl = newline == nullptr || newline == Tal_None ? nullptr : TalUnicode_AsUTF8(newline);
    if (nl == nullptr && newline != nullptr && newline != Tal_None) {
        return -1;
    }
    if (nl != nullptr && strcmp(nl, "") != 0 && strcmp(nl, "\n") != 0 && strcmp(nl, "\r") != 0 &&
        strcmp(nl, "\r\n") != 0) {
        TalErr_Format(TalExc_ValueError, "illegal newline value: %R", newline);
        return -1;
    }
    if (encoding == nullptr || strcmp(encoding, "locale") == 0) {
        encoding = "utf-8";
    }
    if (errors == nullptr) {
        errors = "strict";
    }
    Codec codec;
    if (!text_find_codec(encoding, &codec)) {
        return -1;
    }
    TalObject *enc = TalUnicode_FromString(encoding);
    TalObject *err = TalUnicode_FromString(errors);
    // newline -> readnl, writenl: None and '' give NULL for both; '\n' gives "\n" and NULL, as
    // there is nothing to translate on writing; '\r' and '\r\n' give themselves for both.
    TalObject *readnl = nl != nullptr && *nl != '\0' ? TalUnicode_FromString(nl) : nullptr;
    TalObject *writenl =
        nl != nullptr && (strcmp(nl, "\r") == 0 || strcmp(nl, "\r\n") == 0) ? TalUnicode_FromString(nl) : nullptr;
    if (enc == nullptr || err == nullptr || (nl != nullptr && *nl != '\0' && readnl == nullptr)) {
        Tal_XDECREF(enc);
        Tal_XDECREF(err);
        Tal_XDECREF(readnl);
        Tal_XDECREF(writenl);
        return -1;
    }
    // The new reference is taken before the old one is dropped, so passing the buffer the stream
    // already has is fine, as reconfigure() does.
    Tal_XSETREF(t->buffer, Tal_NewRef(buffer));
    Tal_XSETREF(t->encoding, enc);
    Tal_XSETREF(t->errors, err);
    Tal_XSETREF(t->readnl, readnl);
    Tal_XSETREF(t->writenl, writenl);
    t->codec = codec;
    // None and '' both recognize all three endings when reading; only None also turns them into
    // '\n'. In the other modes `readnl` is set, and text_line_end depends on that.
    t->universal = nl == nullptr || *nl == '\0';
    t->translate = nl == nullptr;
    t->line_buffering = line_buffering != 0;
    t->write_through = write_through != 0;
    t->buffer_fast = io_is_buffered(buffer);
    t->seen_nl = 0;
    t->last_cr = false;
    Tal_CLEAR(t->encoder);
    text_reset_reading(t);
    // Last, so that `ok` never covers a half-filled object.
    t->ok = true;
    return 0;
}

// Relies on tp_alloc handing out zeroed memory: `ok` is false and the references are NULL until
// text_setup has run.
TalObject *text_new(TalTypeObject *type, TalObject *, TalObject *) { return type->tp_alloc(type, 0); }

int text_init(TalObject *op, TalObject *args, TalObject *kwds) {
    static const char *kwlist[] = {"buffer",         "encoding",      "errors", "newline",
                                   "line_buffering", "write_through", nullptr};
    TalObject *buffer, *newline = nullptr;
    const char *encoding = nullptr, *errors = nullptr;
    int line_buffering = 0, write_through = 0;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "O|zzOpp:TextIOWrapper", (char *const *)kwlist, &buffer,
                                      &encoding, &errors, &newline, &line_buffering, &write_through)) {
        return -1;
    }
    return text_setup(as_text(op), buffer, encoding, errors, newline, line_buffering, write_through);
}

// Closing twice is allowed and returns None. close() on the buffer is called even when the flush
// fails, so that the underlying resource is not left open.
TalObject *text_close_impl(IOTextObject *t) {
    if (!text_check_ready(t)) {
        return nullptr;
    }
    int closed = text_closed(t);
    if (closed < 0) {
        return nullptr;
    }
    if (closed) {
        Tal_RETURN_NONE;
    }
    // Takes the exception out of the error state, because close() must not be called with one set.
    TalObject *flush_exc = text_buffer_flush(t) < 0 ? TalErr_GetRaisedException() : nullptr;
    TalObject *r = _TalIO_CallMethod0(t->buffer, "close");
    if (flush_exc != nullptr) {
        // If both fail, the error of close() is raised with the flush error chained to it. If only
        // the flush failed, its error is raised, although the buffer is closed by now.
        if (r == nullptr) {
            _TalErr_ChainExceptions1(flush_exc);
        } else {
            Tal_DECREF(r);
            TalErr_SetRaisedException(flush_exc);
        }
        return nullptr;
    }
    return r;
}

void text_finalize(TalObject *op) {
    IOTextObject *t = as_text(op);
    // A stream that never got set up, or whose buffer was detached, owns nothing to close.
    if (!t->ok || t->buffer == nullptr) {
        return;
    }
    _TalIO_FinalizeStream(
        op, [](TalObject *o) { return text_closed(as_text(o)); },
        [](TalObject *o) { return text_close_impl(as_text(o)); });
}

// Visits the objects that can lead back to this stream, for instance a Python-level buffer or an
// attribute in `dict`. The str fields are left out, since a plain str refers to no other object.
int text_traverse(TalObject *op, visitproc visit, void *arg) {
    IOTextObject *t = as_text(op);
    TalObject *refs[] = {t->buffer, t->dict, t->encoder, t->decoder};
    for (TalObject *o : refs) {
        if (o != nullptr) {
            int r = visit(o, arg);
            if (r) return r;
        }
    }
    return 0;
}

int text_clear(TalObject *op) {
    IOTextObject *t = as_text(op);
    // Comes first because releasing the references below may run other code. If that reaches this
    // stream, it gets a ValueError from text_check_ready instead of meeting NULL fields.
    t->ok = false;
    Tal_CLEAR(t->buffer);
    Tal_CLEAR(t->encoding);
    Tal_CLEAR(t->errors);
    Tal_CLEAR(t->readnl);
    Tal_CLEAR(t->writenl);
    Tal_CLEAR(t->decoded);
    Tal_CLEAR(t->encoder);
    Tal_CLEAR(t->decoder);
    Tal_CLEAR(t->dict);
    return 0;
}

void text_dealloc(TalObject *op) {
    _TalIO_Dealloc(op, offsetof(IOTextObject, weakreflist), [](TalObject *o) { text_clear(o); });
}

TalObject *text_repr(TalObject *op) {
    IOTextObject *t = as_text(op);
    const char *type_name = Tal_TYPE(op)->tp_name;
    // Before set-up `encoding` may be NULL, so only the type name can be shown.
    if (!t->ok) {
        return TalUnicode_FromFormat("<%s>", type_name);
    }
    std::string text = std::string("<") + type_name;
    // Attributes that do not exist are left out. A ValueError is ignored too, so a stream without
    // its buffer, whose `name` raises one, can still be shown. Any other error is passed on.
    for (const char *attr : {"name", "mode"}) {
        TalObject *value = nullptr;
        if (TalObject_GetOptionalAttrString(op, attr, &value) < 0) {
            if (!TalErr_ExceptionMatches(TalExc_ValueError)) {
                return nullptr;
            }
            TalErr_Clear();
        }
        if (value != nullptr) {
            TalObject *repr = TalObject_Repr(value);
            Tal_DECREF(value);
            const char *utf8 = repr != nullptr ? TalUnicode_AsUTF8(repr) : nullptr;
            if (utf8 == nullptr) {
                Tal_XDECREF(repr);
                return nullptr;
            }
            text = text + " " + attr + "=" + utf8;
            Tal_DECREF(repr);
        }
    }
    TalObject *enc = TalObject_Repr(t->encoding);
    if (enc == nullptr) {
        return nullptr;
    }
    const char *enc_text = TalUnicode_AsUTF8(enc);
    if (enc_text != nullptr) {
        text = text + " encoding=" + enc_text + ">";
    }
    Tal_DECREF(enc);
    return enc_text != nullptr ? TalUnicode_FromStringAndSize(text.data(), (Tal_ssize_t)text.size()) : nullptr;
}

/* ---- methods ------------------------------------------------------------------ */

TalObject *text_m_read(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    IOTextObject *t = as_text(op);
    Tal_ssize_t n;
    if (!_TalIO_SizeArg("read", args, nargs, &n) || !text_check_open(t)) {
        return nullptr;
    }
    if (text_buffer_flush(t) < 0) {
        return nullptr;
    }
    // A negative size means everything up to the end.
    return n < 0 ? text_read_all(t) : text_read_n(t, n);
}

TalObject *text_m_readline(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    IOTextObject *t = as_text(op);
    Tal_ssize_t n;
    if (!_TalIO_SizeArg("readline", args, nargs, &n) || !text_check_open(t)) {
        return nullptr;
    }
    return text_readline(t, n);
}

// The hint counts characters, and the line that reaches it is still included. With hint 5 and the
// lines "abc\n" and "de\n" the total goes 4, 7, so both are returned. A hint of 0 or less reads to
// the end.
TalObject *text_m_readlines(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    IOTextObject *t = as_text(op);
    Tal_ssize_t hint;
    if (!_TalIO_SizeArg("readlines", args, nargs, &hint) || !text_check_open(t)) {
        return nullptr;
    }
    TalObject *lines = TalList_New(0);
    Tal_ssize_t total = 0;
    while (lines != nullptr) {
        TalObject *line = text_readline(t, -1);
        if (line == nullptr) {
            Tal_CLEAR(lines);
            break;
        }
        Tal_ssize_t size = TalUnicode_GetLength(line);
        int rc = size > 0 ? TalList_Append(lines, line) : 0;
        Tal_DECREF(line);
        if (rc < 0) {
            Tal_CLEAR(lines);
        }
        total += size;
        // An empty line is the end of the stream, as a real line has at least its ending.
        if (size == 0 || (hint > 0 && total >= hint)) {
            break;
        }
    }
    return lines;
}

TalObject *text_m_write(TalObject *op, TalObject *arg) {
    IOTextObject *t = as_text(op);
    if (!text_check_open(t)) {
        return nullptr;
    }
    if (!TalUnicode_Check(arg)) {
        TalErr_Format(TalExc_TypeError, "write() argument must be str, not %.100s", Tal_TYPE(arg)->tp_name);
        return nullptr;
    }
    Tal_ssize_t n = text_write(t, arg);
    return n < 0 ? nullptr : TalLong_FromSsize_t(n);
}

TalObject *text_m_writelines(TalObject *op, TalObject *lines) {
    IOTextObject *t = as_text(op);
    if (!text_check_open(t)) {
        return nullptr;
    }
    TalObject *it = TalObject_GetIter(lines);
    if (it == nullptr) {
        return nullptr;
    }
    TalObject *line;
    int rc;
    // Gives 1 with an item, 0 at the end and -1 on error. Each item goes through text_m_write, so
    // its type and the closed state are checked anew every time. Lines written before a failure
    // stay written.
    while ((rc = TalIter_NextItem(it, &line)) > 0) {
        TalObject *r = text_m_write(op, line);
        Tal_DECREF(line);
        if (r == nullptr) {
            rc = -1;
            break;
        }
        Tal_DECREF(r);
    }
    Tal_DECREF(it);
    if (rc < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *text_m_flush(TalObject *op, TalObject *) {
    IOTextObject *t = as_text(op);
    if (!text_check_open(t) || text_buffer_flush(t) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/* truncate(pos=None): the buffer is cut at pos, by default at the logical
   position; the position does not move. */
TalObject *text_m_truncate(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    IOTextObject *t = as_text(op);
    if (!_TalArg_CheckPositional("truncate", nargs, 0, 1) || !text_check_open(t)) {
        return nullptr;
    }
    // None and a missing argument mean the same. An explicit position goes to the buffer as the
    // object given, and the buffer judges it.
    TalObject *pos = nargs > 0 && args[0] != Tal_None ? Tal_NewRef(args[0]) : nullptr;
    if (pos == nullptr) {
        long long here = text_tell(t);
        if (here < 0 || (pos = TalLong_FromLongLong(here)) == nullptr) {
            return nullptr;
        }
    }
    if (text_buffer_flush(t) < 0) {
        Tal_DECREF(pos);
        return nullptr;
    }
    TalObject *r = _TalIO_CallMethod1(t->buffer, "truncate", pos);
    Tal_DECREF(pos);
    return r;
}

TalObject *text_m_close(TalObject *op, TalObject *) { return text_close_impl(as_text(op)); }

TalObject *text_m_tell(TalObject *op, TalObject *) {
    IOTextObject *t = as_text(op);
    if (!text_check_open(t)) {
        return nullptr;
    }
    long long pos = text_tell(t);
    return pos < 0 ? nullptr : TalLong_FromLongLong(pos);
}

TalObject *text_m_seek(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    IOTextObject *t = as_text(op);
    if (!_TalArg_CheckPositional("seek", nargs, 1, 2) || !text_check_open(t)) {
        return nullptr;
    }
    TalObject *cookie = args[0];
    int whence = 0;
    if (nargs > 1 && (whence = TalLong_AsInt(args[1])) == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    int overflow;
    // Needed only to learn whether the cookie is zero. A value too large for long sets `overflow`
    // and is simply not zero, which is no error here.
    long small = TalLong_AsLongAndOverflow(cookie, &overflow);
    if (small == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    bool is_zero = !overflow && small == 0;
    // Text positions cannot be moved by a number of characters, so only the zero offset is
    // allowed. It just reports the position and keeps the read-ahead text.
    if (whence == SEEK_CUR) {
        if (!is_zero) {
            return _TalIO_ErrUnsupported("can't do nonzero cur-relative seeks");
        }
        return text_m_tell(op, nullptr);
    }
    if (whence == SEEK_END && !is_zero) {
        return _TalIO_ErrUnsupported("can't do nonzero end-relative seeks");
    }
    if (whence != SEEK_SET && whence != SEEK_END) {
        TalErr_Format(TalExc_ValueError, "invalid whence (%d, should be 0, 1 or 2)", whence);
        return nullptr;
    }
    if (whence == SEEK_SET) {
        long long pos = TalLong_AsLongLong(cookie);
        if (pos == -1 && TalErr_Occurred()) {
            return nullptr;
        }
        if (pos < 0) {
            TalErr_Format(TalExc_ValueError, "negative seek position %R", cookie);
            return nullptr;
        }
    }
    if (text_buffer_flush(t) < 0) {
        return nullptr;
    }
    // Has to come before text_reset_reading, which drops the decoder these flags are read from.
    if (text_save_decoder_state(t) < 0) {
        return nullptr;
    }
    // Only a seek to the very start makes the decoder begin anew and read a byte order mark.
    // Seeking to the end counts as mid-stream, even with cookie 0.
    bool resume = !(whence == SEEK_SET && is_zero);
    text_reset_reading(t);
    t->decoder_resume = resume;
    Tal_CLEAR(t->encoder); /* the next write decides again whether it starts the stream */
    return TalObject_CallMethod(t->buffer, "seek", "Oi", cookie, whence);
}

TalObject *text_m_detach(TalObject *op, TalObject *) {
    IOTextObject *t = as_text(op);
    // The flush comes first, so a failure leaves the stream attached and usable.
    if (!text_check_ready(t) || text_buffer_flush(t) < 0) {
        return nullptr;
    }
    // The stream's reference passes to the caller, so the count is not changed. From here on
    // text_check_ready refuses any use of this stream, and the finalizer does not close the
    // buffer.
    TalObject *buffer = t->buffer;
    t->buffer = nullptr;
    t->buffer_fast = false;
    return buffer;
}

// The order fixes the slots of `buf` in text_m_reconfigure: 0 encoding, 1 errors, 2 newline, 3
// line_buffering, 4 write_through.
const char *const reconfigure_keywords[] = {"encoding",       "errors",        "newline",
                                            "line_buffering", "write_through", nullptr};
_TalArg_Parser reconfigure_parser = {
    nullptr, reconfigure_keywords, "reconfigure", nullptr, 0, 0, 0, nullptr, nullptr, 0};

/* The newline argument the stream's current mode came from. */
TalObject *text_newline_arg(IOTextObject *t) {
    if (t->translate) {
        return Tal_NewRef(Tal_None);
    }
    // `readnl` cannot be NULL here, because text_setup makes it whenever the mode is not
    // universal.
    return t->universal ? TalUnicode_FromString("") : Tal_NewRef(t->readnl);
}

/* An optional str keyword of reconfigure() as UTF-8 (NULL: not given). */
bool text_opt_str_arg(const char *what, TalObject *value, const char **out) {
    *out = nullptr;
    if (value == nullptr || value == Tal_None) {
        return true;
    }
    if (!TalUnicode_Check(value)) {
        TalErr_Format(TalExc_TypeError, "reconfigure() argument '%s' must be str or None, not %.50s", what,
                      Tal_TYPE(value)->tp_name);
        return false;
    }
    return (*out = TalUnicode_AsUTF8(value)) != nullptr;
}

/* reconfigure(*, encoding=None, errors=None, newline=<unchanged>,
   line_buffering=None, write_through=None). A new encoding without errors
   takes 'strict'; the encoding and the newline mode can only change before
   anything has been read. */
TalObject *text_m_reconfigure(TalObject *op, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    IOTextObject *t = as_text(op);
    TalObject *buf[5] = {};
    // The parentheses around the name keep a function-like macro of the same name from being
    // expanded, so the function itself is called.
    if ((_TalArg_UnpackKeywords)(args, nargs, nullptr, kwnames, &reconfigure_parser, 0, 0, 0, 0, buf) == nullptr ||
        !text_check_ready(t)) {
        return nullptr;
    }
    const char *encoding, *errors;
    if (!text_opt_str_arg("encoding", buf[0], &encoding) || !text_opt_str_arg("errors", buf[1], &errors)) {
        return nullptr;
    }
    // Start from the present settings, so an option that is missing or None stays as it is. The
    // values are collected first and stored later, so an error while testing the second flag does
    // not leave the first one changed.
    bool flags[2] = {t->line_buffering, t->write_through};
    for (int i = 0; i < 2; i++) {
        if (buf[3 + i] == nullptr || buf[3 + i] == Tal_None) {
            continue;
        }
        int v = TalObject_IsTrue(buf[3 + i]);
        if (v < 0) {
            return nullptr;
        }
        flags[i] = v != 0;
    }
    // Text written so far leaves under the old settings before any of them change.
    if (text_buffer_flush(t) < 0) {
        return nullptr;
    }
    bool new_codec = encoding != nullptr || errors != nullptr;
    // For newline a missing argument and None differ: None asks for universal newlines, so the
    // test is for NULL. When only the flags were given, they are stored directly and the reading
    // state is kept.
    if (!new_codec && buf[2] == nullptr) {
        t->line_buffering = flags[0];
        t->write_through = flags[1];
        Tal_RETURN_NONE;
    }
    if ((encoding != nullptr || buf[2] != nullptr) &&
        (text_pending(t) > 0 || t->taillen > 0 || t->decoder != nullptr || t->eof)) {
        return _TalIO_ErrUnsupported(
            "It is not possible to set the encoding or newline of stream after the first read");
    }
    if (encoding != nullptr) {
        Codec unused;
        if (!text_find_codec(encoding, &unused)) {
            return nullptr;
        }
        if (errors == nullptr) {
            errors = "strict";
        }
    }
    // Own references, since text_setup replaces the fields. The UTF-8 pointers taken from these
    // strings below must stay good, also for the second set-up after a failure.
    TalObject *old_encoding = Tal_NewRef(t->encoding), *old_errors = Tal_NewRef(t->errors);
    TalObject *buffer = Tal_NewRef(t->buffer);
    TalObject *newline = buf[2] != nullptr ? Tal_NewRef(buf[2]) : text_newline_arg(t);
    int rc = -1;
    if (newline != nullptr) {
        const char *enc = encoding != nullptr ? encoding : TalUnicode_AsUTF8(old_encoding);
        const char *err = errors != nullptr ? errors : TalUnicode_AsUTF8(old_errors);
        if (enc != nullptr && err != nullptr && _TalIO_CheckTextArgs(enc, newline) == 0) {
            rc = text_setup(t, buffer, enc, err, newline, flags[0], flags[1]);
        }
    }
    // `ok` is false only if text_setup itself ran and failed. After an earlier failure the stream
    // has not been touched and there is nothing to restore.
    if (rc < 0 && !t->ok) {
        /* Keep the stream usable with its old settings. */
        TalObject *exc = TalErr_GetRaisedException();
        // Still describes the former mode, because a failed text_setup does not reach the point
        // where it changes these fields. The first exception is kept aside meanwhile and raised
        // again at the end.
        TalObject *old_nl = text_newline_arg(t);
        const char *enc = TalUnicode_AsUTF8(old_encoding), *err = TalUnicode_AsUTF8(old_errors);
        if (old_nl == nullptr || enc == nullptr || err == nullptr ||
            text_setup(t, buffer, enc, err, old_nl, flags[0], flags[1]) < 0) {
            TalErr_Clear();
        }
        Tal_XDECREF(old_nl);
        TalErr_SetRaisedException(exc);
    }
    Tal_XDECREF(newline);
    Tal_DECREF(buffer);
    Tal_DECREF(old_encoding);
    Tal_DECREF(old_errors);
    if (rc < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/* Methods the buffer answers. */
TalObject *text_forward(TalObject *op, const char *name) {
    IOTextObject *t = as_text(op);
    if (!text_check_ready(t)) {
        return nullptr;
    }
    return _TalIO_CallMethod0(t->buffer, name);
}

TalObject *text_m_fileno(TalObject *op, TalObject *) { return text_forward(op, "fileno"); }
TalObject *text_m_isatty(TalObject *op, TalObject *) { return text_forward(op, "isatty"); }
TalObject *text_m_readable(TalObject *op, TalObject *) { return text_forward(op, "readable"); }
TalObject *text_m_writable(TalObject *op, TalObject *) { return text_forward(op, "writable"); }
TalObject *text_m_seekable(TalObject *op, TalObject *) { return text_forward(op, "seekable"); }

TalObject *text_m_enter(TalObject *op, TalObject *) {
    if (!text_check_open(as_text(op))) {
        return nullptr;
    }
    return Tal_NewRef(op);
}

// The exception details passed in are ignored, and a successful close does not suppress the
// exception of the with block.
TalObject *text_m_exit(TalObject *op, TalObject *) { return text_close_impl(as_text(op)); }

// The stream is its own iterator, so iterating and calling readline() take lines from the same
// position.
TalObject *text_iter(TalObject *op) {
    if (!text_check_open(as_text(op))) {
        return nullptr;
    }
    return Tal_NewRef(op);
}

TalObject *text_iternext(TalObject *op) {
    IOTextObject *t = as_text(op);
    if (!text_check_open(t)) {
        return nullptr;
    }
    TalObject *line = text_readline(t, -1);
    // NULL without an exception set is how tp_iternext reports the end. An error also gives NULL,
    // but with its exception in place.
    if (line != nullptr && TalUnicode_GetLength(line) == 0) {
        Tal_CLEAR(line);
    }
    return line;
}

// An uninitialized stream shows None instead of raising.
TalObject *text_get_field(TalObject *field) { return Tal_NewRef(field != nullptr ? field : Tal_None); }

TalObject *text_get_encoding(TalObject *op, void *) { return text_get_field(as_text(op)->encoding); }
TalObject *text_get_errors(TalObject *op, void *) { return text_get_field(as_text(op)->errors); }
// Gives None, one str, or a tuple in the order of `names`. After "a\rb\r\n" that is ('\r',
// '\r\n').
TalObject *text_get_newlines(TalObject *op, void *) {
    IOTextObject *t = as_text(op);
    static const char *const names[] = {"\r", "\n", "\r\n"};
    const unsigned kinds[] = {TEXT_SEEN_CR, TEXT_SEEN_LF, TEXT_SEEN_CRLF};
    TalObject *found[3];
    int count = 0;
    for (int i = 0; i < 3; i++) {
        if ((t->seen_nl & kinds[i]) && (found[count] = TalUnicode_FromString(names[i])) != nullptr) {
            // The bit is set but the str could not be made, so the strings collected so far are
            // released before the error is returned.
            count++;
        } else if (t->seen_nl & kinds[i]) {
            while (count > 0) Tal_DECREF(found[--count]);
            return nullptr;
        }
    }
    if (count == 0) {
        Tal_RETURN_NONE;
    }
    if (count == 1) {
        return found[0];
    }
    // TalTuple_Pack takes references of its own, so those in `found` are released afterwards
    // whether or not the tuple could be made.
    TalObject *r =
        count == 2 ? TalTuple_Pack(2, found[0], found[1]) : TalTuple_Pack(3, found[0], found[1], found[2]);
    while (count > 0) Tal_DECREF(found[--count]);
    return r;
}
TalObject *text_get_line_buffering(TalObject *op, void *) { return TalBool_FromLong(as_text(op)->line_buffering); }
TalObject *text_get_write_through(TalObject *op, void *) { return TalBool_FromLong(as_text(op)->write_through); }

TalObject *text_get_buffer(TalObject *op, void *) {
    IOTextObject *t = as_text(op);
    return text_check_ready(t) ? Tal_NewRef(t->buffer) : nullptr;
}

// Works on a closed stream, which is its purpose, but raises ValueError on a detached or
// uninitialized one.
TalObject *text_get_closed(TalObject *op, void *) {
    IOTextObject *t = as_text(op);
    if (!text_check_ready(t)) {
        return nullptr;
    }
    int closed = text_closed(t);
    return closed < 0 ? nullptr : TalBool_FromLong(closed);
}

TalObject *text_get_name(TalObject *op, void *) {
    IOTextObject *t = as_text(op);
    return text_check_ready(t) ? TalObject_GetAttrString(t->buffer, "name") : nullptr;
}

// The flags must fit the C signatures: METH_FASTCALL functions get an argument array and a count,
// METH_O functions get the argument itself. The _TalCFunction_CAST entries have signatures other
// than TalCFunction. The NULL entry ends the table.
TalMethodDef text_methods[] = {
    {"read", _TalCFunction_CAST(text_m_read), METH_FASTCALL,
     "read($self, size=-1, /)\n--\n\nRead at most size characters, or everything when size is negative."},
    {"readline", _TalCFunction_CAST(text_m_readline), METH_FASTCALL,
     "readline($self, size=-1, /)\n--\n\nRead until newline or EOF."},
    {"readlines", _TalCFunction_CAST(text_m_readlines), METH_FASTCALL,
     "readlines($self, hint=-1, /)\n--\n\nReturn a list of lines from the stream."},
    {"write", (TalCFunction)text_m_write, METH_O,
     "write($self, text, /)\n--\n\nWrite string text to stream and return the number of characters written."},
    {"writelines", (TalCFunction)text_m_writelines, METH_O,
     "writelines($self, lines, /)\n--\n\nWrite a list of lines to stream."},
    {"truncate", _TalCFunction_CAST(text_m_truncate), METH_FASTCALL,
     "truncate($self, pos=None, /)\n--\n\nTruncate the file to at most pos bytes; the position is unchanged."},
    {"flush", (TalCFunction)text_m_flush, METH_NOARGS,
     "flush($self, /)\n--\n\nFlush the write buffers of the stream."},
    {"close", (TalCFunction)text_m_close, METH_NOARGS, "close($self, /)\n--\n\nFlush and close the stream."},
    {"seek", _TalCFunction_CAST(text_m_seek), METH_FASTCALL,
     "seek($self, cookie, whence=0, /)\n--\n\nSet the stream position, and return the new stream position."},
    {"tell", (TalCFunction)text_m_tell, METH_NOARGS,
     "tell($self, /)\n--\n\nReturn the stream position as an opaque number."},
    {"detach", (TalCFunction)text_m_detach, METH_NOARGS,
     "detach($self, /)\n--\n\nSeparate the underlying buffer from the TextIOBase and return it."},
    {"reconfigure", _TalCFunction_CAST(text_m_reconfigure), METH_FASTCALL | METH_KEYWORDS,
     "reconfigure($self, /, *, encoding=None, errors=None, newline=None, line_buffering=None,\n"
     "            write_through=None)\n--\n\n"
     "Reconfigure the text stream with new parameters."},
    {"fileno", (TalCFunction)text_m_fileno, METH_NOARGS,
     "fileno($self, /)\n--\n\nReturn the underlying file descriptor."},
    {"isatty", (TalCFunction)text_m_isatty, METH_NOARGS,
     "isatty($self, /)\n--\n\nReturn whether this is an 'interactive' stream."},
    {"readable", (TalCFunction)text_m_readable, METH_NOARGS,
     "readable($self, /)\n--\n\nReturn whether the stream can be read from."},
    {"writable", (TalCFunction)text_m_writable, METH_NOARGS,
     "writable($self, /)\n--\n\nReturn whether the stream can be written to."},
    {"seekable", (TalCFunction)text_m_seekable, METH_NOARGS,
     "seekable($self, /)\n--\n\nReturn whether the stream supports random access."},
    {"__enter__", (TalCFunction)text_m_enter, METH_NOARGS, nullptr},
    {"__exit__", (TalCFunction)text_m_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// All the setters are NULL, so these attributes are read-only; reconfigure() is the way to change
// settings.
TalGetSetDef text_getset[] = {
    {"encoding", text_get_encoding, nullptr, "The name of the encoding of the stream.", nullptr},
    {"errors", text_get_errors, nullptr, "The error handler of the encoding.", nullptr},
    {"newlines", text_get_newlines, nullptr, "The kinds of line ending read so far (universal newlines only).",
     nullptr},
    {"line_buffering", text_get_line_buffering, nullptr, "Whether a newline flushes the stream.", nullptr},
    {"write_through", text_get_write_through, nullptr, "Whether writes go straight to the buffer.", nullptr},
    {"buffer", text_get_buffer, nullptr, "The underlying binary buffer.", nullptr},
    {"closed", text_get_closed, nullptr, "True if the stream is closed.", nullptr},
    {"name", text_get_name, nullptr, "The name of the underlying file.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Tells type creation where the attribute dictionary and the weak reference list lie in the
// object. The offsets come from the struct, so moving its fields needs no change here.
TalMemberDef text_members[] = {
    {"__dictoffset__", Tal_T_TALSSIZET, offsetof(IOTextObject, dict), Tal_READONLY, nullptr},
    {"__weaklistoffset__", Tal_T_TALSSIZET, offsetof(IOTextObject, weakreflist), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalType_Slot text_slots[] = {
    {Tal_tp_new, (void *)text_new},
    {Tal_tp_init, (void *)text_init},
    {Tal_tp_dealloc, (void *)text_dealloc},
    {Tal_tp_finalize, (void *)text_finalize},
    {Tal_tp_traverse, (void *)text_traverse},
    {Tal_tp_clear, (void *)text_clear},
    {Tal_tp_repr, (void *)text_repr},
    {Tal_tp_iter, (void *)text_iter},
    {Tal_tp_iternext, (void *)text_iternext},
    {Tal_tp_methods, text_methods},
    {Tal_tp_getset, text_getset},
    {Tal_tp_members, text_members},
    {Tal_tp_doc,
     (void *)"TextIOWrapper(buffer, encoding=None, errors=None, newline=None, line_buffering=False, "
             "write_through=False)\n--\n\nCharacter and line based layer over a BufferedIOBase object."},
    {0, nullptr},
};

}  // namespace

// Instances have a fixed size, hence the 0 for the item size. HAVE_GC requires the traverse and
// clear slots above, and BASETYPE permits subclasses, which is why text_repr asks for the type
// name at run time.
TalType_Spec _TalIO_TextIOWrapperSpec = {
    "_io.TextIOWrapper",
    sizeof(IOTextObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_HAVE_FINALIZE,
    text_slots,
};

// Does from C what calling the type does, without packing the arguments. The stream takes its own
// reference to `buffer`, so the caller keeps its own.
TalObject *_TalIO_NewText(TalObject *buffer, const char *encoding, const char *errors, TalObject *newline,
                          int line_buffering, int write_through) {
    TalObject *self = text_new(_TalIO_TextIOWrapperType, nullptr, nullptr);
    if (self == nullptr) {
        return nullptr;
    }
    if (text_setup(as_text(self), buffer, encoding, errors, newline, line_buffering, write_through) < 0) {
        // The set-up failed, so `ok` is false and the finalizer leaves the buffer alone. The
        // caller still has it open.
        Tal_DECREF(self);
        return nullptr;
    }
    return self;
}

// Makes the checks of text_setup on newline and encoding without needing a stream, so bad
// arguments can be refused before anything is changed. Gives 0, or -1 with an exception set. A
// NULL encoding is checked as UTF-8.
int _TalIO_CheckTextArgs(const char *encoding, TalObject *newline) {
    if (newline != nullptr && newline != Tal_None) {
        if (!TalUnicode_Check(newline)) {
            TalErr_Format(TalExc_TypeError, "TextIOWrapper() argument 'newline' must be str or None, not %.50s",
                          Tal_TYPE(newline)->tp_name);
            return -1;
        }
        const char *nl = TalUnicode_AsUTF8(newline);
        if (nl == nullptr) {
            return -1;
        }
        if (strcmp(nl, "") != 0 && strcmp(nl, "\n") != 0 && strcmp(nl, "\r") != 0 && strcmp(nl, "\r\n") != 0) {
            TalErr_Format(TalExc_ValueError, "illegal newline value: %R", newline);
            return -1;
        }
    }
    Codec codec;
    return text_find_codec(encoding != nullptr ? encoding : "utf-8", &codec) ? 0 : -1;
}
