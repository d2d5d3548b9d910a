/* The built-in codecs of str: UTF-8, UTF-16, UTF-32, UTF-7, ASCII,
   Latin-1, unicode-escape, raw-unicode-escape and charmap, the file-system
   and locale codecs (UTF-8 on this platform), and decoding and encoding by
   encoding name.

   Decoders write into a text writer; encoders into a growing byte buffer.
   Every codec reports a bad byte sequence or an unencodable character to
   one error path per direction: the usual handlers (strict, ignore,
   replace, surrogateescape, backslashreplace, xmlcharrefreplace) are done
   in place, any other name goes through the codec registry's handler,
   which receives the UnicodeDecodeError or UnicodeEncodeError object and
   returns the replacement and the position to resume at. surrogatepass is
   done by the UTF codecs themselves. */
#include "Tal.h"
#include "internal/unicode.h"

namespace {

/* ---- buffers -------------------------------------------------------- */

struct ByteBuf {
    // Owned block from TalMem, null until the first growth. len never exceeds cap, and the bytes
    // past len are uninitialised, so the contents are not a C string.
    char *data = nullptr;
    size_t len = 0, cap = 0;
    ByteBuf() = default;
    ByteBuf(const ByteBuf &) = delete;
    ByteBuf &operator=(const ByteBuf &) = delete;
    ~ByteBuf() { TalMem_Free(data); }
    bool reserve(size_t extra) {
        // Makes room for extra more bytes without changing len. The subtraction cannot wrap
        // because len is at most cap. On failure MemoryError is set and the old block stays valid,
        // since a failed realloc leaves it untouched.
        if (cap - len >= extra) return true;
        if (extra > (size_t)TAL_SSIZE_T_MAX - len) {
            TalErr_NoMemory();
            return false;
        }
        size_t want = len + extra;
        // Capacity starts at 64 and doubles, which keeps repeated appends cheap. With len 60, cap
        // 64 and extra 100, want is 160 and ncap goes 64, 128, 256. Near the size limit it takes
        // exactly want instead of overflowing.
        size_t ncap = cap < 64 ? 64 : cap;
        while (ncap < want) ncap = ncap > (size_t)TAL_SSIZE_T_MAX / 2 ? want : ncap * 2;
        char *nd = (char *)TalMem_Realloc(data, ncap);
        if (nd == nullptr) {
            TalErr_NoMemory();
            return false;
        }
        data = nd;
        cap = ncap;
        return true;
    }
    bool put(const void *p, size_t n) {
        if (!reserve(n)) return false;
        memcpy(data + len, p, n);
        len += n;
        return true;
    }
    bool put1(unsigned char c) {
        // Skips the call to reserve while there is room, as this runs once per output byte in
        // several encoders.
        if (len == cap && !reserve(1)) return false;
        data[len++] = (char)c;
        return true;
    }
    // A buffer that never grew has a null data pointer, so an empty literal stands in for it. The
    // buffer keeps its block, and the destructor frees it afterwards.
    TalObject *to_bytes() const { return TalBytes_FromStringAndSize(data ? data : "", (Tal_ssize_t)len); }
};

struct WriterGuard {
    // Ties the writer's memory to the scope, so decoders can return null from the middle of a loop
    // without their own cleanup.
    _TalUnicodeWriter w;
    WriterGuard() { _TalUnicodeWriter_Init(&w); }
    ~WriterGuard() { _TalUnicodeWriter_Dealloc(&w); }
    TalObject *finish() { return _TalUnicodeWriter_Finish(&w); }
};

/* The error policy of one codec call. */
struct CodecErrors {
    const char *errors;
    // Doubles as the "not asked yet" mark. The name in errors is turned into a handler kind when
    // the first bad character turns up, so clean input does not pay for it.
    _Tal_error_handler handler = _Tal_ERROR_UNKNOWN;
    TalObject *callable = nullptr;
    // One exception object serves every error of a codec call; later errors update its positions
    // and reason instead of building a new one.
    TalObject *exc = nullptr;
    explicit CodecErrors(const char *e) : errors(e) {}
    CodecErrors(const CodecErrors &) = delete;
    CodecErrors &operator=(const CodecErrors &) = delete;
    ~CodecErrors() {
        Tal_XDECREF(callable);
        Tal_XDECREF(exc);
    }
    _Tal_error_handler kind() {
        if (handler == _Tal_ERROR_UNKNOWN) handler = _Tal_GetErrorHandler(errors);
        return handler;
    }
    TalObject *lookup() {
        // Owned by this object and released in the destructor, so callers must not drop it. A
        // failed lookup leaves it null with the error set.
        if (callable == nullptr) callable = TalCodec_LookupError(errors);
        return callable;
    }
};

void raise_exception_object(TalObject *exc) { TalErr_SetObject((TalObject *)Tal_TYPE(exc), exc); }

const char hexdigits[] = "0123456789abcdef";

/* ---- decoding errors ------------------------------------------------ */

/* What a decoder reads: the caller's bytes, or the bytes of the exception
   object once a handler has seen it (a handler may replace them). */
struct DecodeInput {
    const char *s;
    Tal_ssize_t size;
    // While null, s points to memory of the caller. Once a handler has run, owner holds the bytes
    // object that s points into, so any copy of s or size taken before a call to decode_error is
    // stale afterwards.
    TalObject *owner = nullptr;
    DecodeInput(const char *p, Tal_ssize_t n) : s(p), size(n) {}
    DecodeInput(const DecodeInput &) = delete;
    DecodeInput &operator=(const DecodeInput &) = delete;
    ~DecodeInput() { Tal_XDECREF(owner); }
};

int decode_make_exc(CodecErrors &ce, const char *encoding, DecodeInput &in, Tal_ssize_t start, Tal_ssize_t end,
                    const char *reason) {
    // The first error creates the exception from the current input; the next ones only move start,
    // end and reason. Bytes that a handler put into the object therefore stay there.
    if (ce.exc == nullptr) {
        ce.exc = TalUnicodeDecodeError_Create(encoding, in.s, in.size, start, end, reason);
        return ce.exc ? 0 : -1;
    }
    if (TalUnicodeDecodeError_SetStart(ce.exc, start) < 0 || TalUnicodeDecodeError_SetEnd(ce.exc, end) < 0 ||
        TalUnicodeDecodeError_SetReason(ce.exc, reason) < 0)
        return -1;
    return 0;
}

int decode_generic(CodecErrors &ce, const char *encoding, const char *reason, DecodeInput &in, Tal_ssize_t start,
                   Tal_ssize_t end, Tal_ssize_t *newpos, _TalUnicodeWriter *w) {
    // Asks a registered handler what to do. The exception is prepared before the handler is looked
    // up, then the result is checked for shape, its position is resolved against the possibly
    // replaced input, and the replacement text is written last.
    if (decode_make_exc(ce, encoding, in, start, end, reason) < 0) return -1;
    if (ce.lookup() == nullptr) return -1;
    TalObject *res = TalObject_CallOneArg(ce.callable, ce.exc);
    if (res == nullptr) return -1;
    if (!TalTuple_Check(res) || TalTuple_GET_SIZE(res) != 2 || !TalUnicode_Check(TalTuple_GET_ITEM(res, 0)) ||
        !TalIndex_Check(TalTuple_GET_ITEM(res, 1))) {
        TalErr_SetString(TalExc_TypeError, "decoding error handler must return (str, int) tuple");
        Tal_DECREF(res);
        return -1;
    }
    Tal_ssize_t pos = TalNumber_AsSsize_t(TalTuple_GET_ITEM(res, 1), TalExc_IndexError);
    // -1 is also a legal position, counted from the end, so only a pending error tells the failure
    // apart.
    if (pos == -1 && TalErr_Occurred()) {
        Tal_DECREF(res);
        return -1;
    }
    TalObject *obj = TalUnicodeDecodeError_GetObject(ce.exc);
    if (obj == nullptr) {
        Tal_DECREF(res);
        return -1;
    }
    // Switches the input to the bytes now held by the exception. This has to come before the
    // position check, since the returned position counts in those bytes.
    Tal_XSETREF(in.owner, obj);
    in.s = TalBytes_AS_STRING(obj);
    in.size = TalBytes_GET_SIZE(obj);
    // Negative positions count from the end: with size 10, -3 becomes 7. A position equal to size
    // is accepted and simply ends the decoder's loop.
    if (pos < 0) pos += in.size;
    if (pos < 0 || pos > in.size) {
        TalErr_Format(TalExc_IndexError, "position %zd from error handler out of bounds", pos);
        Tal_DECREF(res);
        return -1;
    }
    // newpos is stored only after the text has been written, so a caller never resumes from a
    // failed call.
    int r = _TalUnicodeWriter_WriteStr(w, TalTuple_GET_ITEM(res, 0));
    Tal_DECREF(res);
    if (r < 0) return -1;
    *newpos = pos;
    return 0;
}

/* Handles the bad bytes in[start:end); on success *newpos is where to go
   on. */
int decode_error(CodecErrors &ce, const char *encoding, const char *reason, DecodeInput &in, Tal_ssize_t start,
                 Tal_ssize_t end, Tal_ssize_t *newpos, _TalUnicodeWriter *w) {
    // Each policy either sets newpos and returns 0 or leaves an exception set and returns -1.
    // Cases that break out of the switch end in the strict path at the bottom.
    switch (ce.kind()) {
    case _Tal_ERROR_IGNORE:
        *newpos = end;
        return 0;
    case _Tal_ERROR_REPLACE:
        *newpos = end;
        // Writes a single U+FFFD for the whole range, however many bytes it covers.
        return _TalUnicodeWriter_WriteCharInline(w, 0xFFFD);
    case _Tal_ERROR_SURROGATEESCAPE: {
        // Maps a byte to a lone surrogate, 0xFF to U+DCFF for instance. Bytes below 128 have no
        // such form, so a range that contains one is raised as a strict error. The whole range is
        // tested before anything is written.
        bool escapable = true;
        for (Tal_ssize_t i = start; i < end; i++)
            if ((unsigned char)in.s[i] < 128) escapable = false;
        if (!escapable) break;
        for (Tal_ssize_t i = start; i < end; i++) {
            if (_TalUnicodeWriter_WriteCharInline(w, 0xDC00 + (unsigned char)in.s[i]) < 0) return -1;
        }
        *newpos = end;
        return 0;
    }
    case _Tal_ERROR_BACKSLASHREPLACE:
        for (Tal_ssize_t i = start; i < end; i++) {
            unsigned char c = (unsigned char)in.s[i];
            // Each bad byte becomes four characters, so 0xE9 is written as \xe9. The array has no
            // terminator, which is why the length is passed.
            char buf[4] = {'\\', 'x', hexdigits[c >> 4], hexdigits[c & 15]};
            if (_TalUnicodeWriter_WriteASCIIString(w, buf, 4) < 0) return -1;
        }
        *newpos = end;
        return 0;
    case _Tal_ERROR_STRICT:
        break;
    default:
        return decode_generic(ce, encoding, reason, in, start, end, newpos, w);
    }
    // Reached by strict and by surrogateescape when the range cannot be escaped.
    if (decode_make_exc(ce, encoding, in, start, end, reason) < 0) return -1;
    raise_exception_object(ce.exc);
    return -1;
}

/* ---- encoding errors ------------------------------------------------ */

/* How an encoder writes replacement text. */
struct EncodeSink {
    // Refers to the encoder's own buffer, so replacements land directly after the text already
    // encoded.
    ByteBuf &out;
    int unit; /* 1, 2 or 4 bytes per character */
    bool big_endian;
    // Tested by encode_generic and not by put_char, which would silently cut a larger character
    // down to the unit size. Not consulted when charmap is set.
    Tal_UCS4 rep_limit; /* replacement characters must be below this */
    TalObject *charmap; /* charmap encoder: replacements go through it */

    bool put_char(Tal_UCS4 ch);
    bool put_ascii(const char *s, size_t n) {
        for (size_t i = 0; i < n; i++)
            if (!put_char((unsigned char)s[i])) return false;
        return true;
    }
};

int charmap_encode_char(TalObject *mapping, Tal_UCS4 ch, ByteBuf &out);

bool EncodeSink::put_char(Tal_UCS4 ch) {
    // A false result has two meanings here: the mapping lacks the character and no error is set,
    // or an error is pending. encode_generic tells them apart by asking for the pending error.
    if (charmap != nullptr) return charmap_encode_char(charmap, ch, out) == 1;
    unsigned char b[4];
    if (unit == 1) return out.put1((unsigned char)ch);
    if (unit == 2) {
        // The character must fit in 16 bits; the UTF-16 encoder splits larger ones into surrogates
        // first. U+20AC gives 20 AC in big-endian and AC 20 in little-endian order.
        b[0] = (unsigned char)(big_endian ? ch >> 8 : ch);
        b[1] = (unsigned char)(big_endian ? ch : ch >> 8);
        return out.put(b, 2);
    }
    // i counts from the lowest byte up, and big_endian mirrors the index, so the lowest byte lands
    // last.
    for (int i = 0; i < 4; i++) b[big_endian ? 3 - i : i] = (unsigned char)(ch >> (8 * i));
    return out.put(b, 4);
}

int encode_make_exc(CodecErrors &ce, const char *encoding, TalObject *unicode, Tal_ssize_t start, Tal_ssize_t end,
                    const char *reason) {
    // Mirrors decode_make_exc: the first error of a call builds the exception around the text,
    // later ones adjust its range and reason.
    if (ce.exc == nullptr) {
        ce.exc = TalObject_CallFunction(TalExc_UnicodeEncodeError, "sOnns", encoding, unicode, start, end, reason);
        return ce.exc ? 0 : -1;
    }
    if (TalUnicodeEncodeError_SetStart(ce.exc, start) < 0 || TalUnicodeEncodeError_SetEnd(ce.exc, end) < 0 ||
        TalUnicodeEncodeError_SetReason(ce.exc, reason) < 0)
        return -1;
    return 0;
}

int encode_raise(CodecErrors &ce, const char *encoding, TalObject *unicode, Tal_ssize_t start, Tal_ssize_t end,
                 const char *reason) {
    // Always returns -1, whether the prepared exception was raised or could not be made, so
    // callers can return its result directly.
    if (encode_make_exc(ce, encoding, unicode, start, end, reason) < 0) return -1;
    raise_exception_object(ce.exc);
    return -1;
}

int encode_generic(CodecErrors &ce, const char *encoding, TalObject *unicode, const char *reason,
                   Tal_ssize_t start, Tal_ssize_t end, Tal_ssize_t *newpos, EncodeSink &sink) {
    if (encode_make_exc(ce, encoding, unicode, start, end, reason) < 0) return -1;
    if (ce.lookup() == nullptr) return -1;
    TalObject *res = TalObject_CallOneArg(ce.callable, ce.exc);
    if (res == nullptr) return -1;
    // rep stays null unless the result is a pair, and the test below stops at that null before it
    // touches item 1.
    TalObject *rep = TalTuple_Check(res) && TalTuple_GET_SIZE(res) == 2 ? TalTuple_GET_ITEM(res, 0) : nullptr;
    if (rep == nullptr || !(TalUnicode_Check(rep) || TalBytes_Check(rep)) ||
        !TalIndex_Check(TalTuple_GET_ITEM(res, 1))) {
        TalErr_SetString(TalExc_TypeError, "encoding error handler must return (str, int) tuple");
        Tal_DECREF(res);
        return -1;
    }
    // Positions refer to the text passed in, because unlike the decoding side nothing is read back
    // from the exception object.
    Tal_ssize_t len = TalUnicode_GET_LENGTH(unicode);
    Tal_ssize_t pos = TalNumber_AsSsize_t(TalTuple_GET_ITEM(res, 1), TalExc_IndexError);
    if (pos == -1 && TalErr_Occurred()) {
        Tal_DECREF(res);
        return -1;
    }
    if (pos < 0) pos += len;
    if (pos < 0 || pos > len) {
        TalErr_Format(TalExc_IndexError, "position %zd from error handler out of bounds", pos);
        Tal_DECREF(res);
        return -1;
    }
    int r = 0;
    // A bytes replacement is copied as it is, without encoding. In UTF-16 and UTF-32 it must be a
    // whole number of units: 3 bytes in UTF-16 would shift everything after them, so the original
    // error is raised instead.
    if (TalBytes_Check(rep)) {
        Tal_ssize_t n = TalBytes_GET_SIZE(rep);
        if (sink.unit > 1 && n % sink.unit != 0)
            r = encode_raise(ce, encoding, unicode, start, end, reason);
        else if (!sink.out.put(TalBytes_AS_STRING(rep), (size_t)n))
            r = -1;
    } else {
        Tal_ssize_t n = TalUnicode_GET_LENGTH(rep);
        for (Tal_ssize_t i = 0; i < n && r == 0; i++) {
            Tal_UCS4 ch = TalUnicode_READ_CHAR(rep, i);
            // A replacement that the codec could not represent raises the original error, not a
            // new one about the replacement. Characters written before it do not matter, as the
            // whole encode then fails.
            if (sink.charmap == nullptr && ch >= sink.rep_limit) {
                r = encode_raise(ce, encoding, unicode, start, end, reason);
            } else if (!sink.put_char(ch)) {
                // False without a pending error means that the replacement character has no entry
                // in the mapping either.
                if (sink.charmap != nullptr && !TalErr_Occurred())
                    r = encode_raise(ce, encoding, unicode, start, end, reason);
                else
                    r = -1;
            }
        }
    }
    Tal_DECREF(res);
    if (r < 0) return -1;
    *newpos = pos;
    return 0;
}

int write_backslash_escape(EncodeSink &sink, Tal_UCS4 ch) {
    char buf[10];
    int n;
    if (ch < 0x100) {
        buf[0] = '\\';
        buf[1] = 'x';
        buf[2] = hexdigits[(ch >> 4) & 15];
        buf[3] = hexdigits[ch & 15];
        n = 4;
    } else if (ch < 0x10000) {
        buf[0] = '\\';
        buf[1] = 'u';
        // Takes the digits from the top, shifting by 12, 8, 4 and 0, so 0x20AC yields 2, 0, a, c.
        for (int i = 0; i < 4; i++) buf[2 + i] = hexdigits[(ch >> (12 - 4 * i)) & 15];
        n = 6;
    } else {
        buf[0] = '\\';
        buf[1] = 'U';
        for (int i = 0; i < 8; i++) buf[2 + i] = hexdigits[(ch >> (28 - 4 * i)) & 15];
        n = 10;
    }
    return sink.put_ascii(buf, (size_t)n) ? 0 : -1;
}

/* Handles the unencodable characters unicode[start:end). */
int encode_error(CodecErrors &ce, const char *encoding, TalObject *unicode, const char *reason, Tal_ssize_t start,
                 Tal_ssize_t end, Tal_ssize_t *newpos, EncodeSink &sink) {
    switch (ce.kind()) {
    case _Tal_ERROR_IGNORE:
        *newpos = end;
        return 0;
    case _Tal_ERROR_REPLACE:
        // Through a mapping even a question mark may be unencodable. The charmap codec therefore
        // leaves this and the next two policies to encode_generic, which reports a replacement
        // that has no mapping.
        if (sink.charmap != nullptr) break;
        // One question mark per character, unlike decoding, where a whole bad range gives one
        // replacement.
        for (Tal_ssize_t i = start; i < end; i++)
            if (!sink.put_char('?')) return -1;
        *newpos = end;
        return 0;
    case _Tal_ERROR_BACKSLASHREPLACE:
        if (sink.charmap != nullptr) break;
        for (Tal_ssize_t i = start; i < end; i++) {
            if (write_backslash_escape(sink, TalUnicode_READ_CHAR(unicode, i)) < 0) return -1;
        }
        *newpos = end;
        return 0;
    case _Tal_ERROR_XMLCHARREFREPLACE:
        if (sink.charmap != nullptr) break;
        for (Tal_ssize_t i = start; i < end; i++) {
            // The largest code point gives "&#1114111;", 10 characters, so 16 bytes leave room for
            // the terminator too.
            char buf[16];
            int n = snprintf(buf, sizeof buf, "&#%u;", (unsigned int)TalUnicode_READ_CHAR(unicode, i));
            if (!sink.put_ascii(buf, (size_t)n)) return -1;
        }
        *newpos = end;
        return 0;
    case _Tal_ERROR_SURROGATEESCAPE: {
        // The direct form writes single raw bytes, which would break the alignment of two- and
        // four-byte units; those codecs go through the registered handler and its size check.
        if (sink.unit != 1 || sink.charmap != nullptr) break;
        for (Tal_ssize_t i = start; i < end; i++) {
            Tal_UCS4 ch = TalUnicode_READ_CHAR(unicode, i);
            // The whole run is checked before a byte is written. One character outside U+DC80 to
            // U+DCFF makes the entire run an error.
            if (ch < 0xDC80 || ch > 0xDCFF) return encode_raise(ce, encoding, unicode, start, end, reason);
        }
        for (Tal_ssize_t i = start; i < end; i++) {
            // Undoes the decoder's escape: U+DCFF becomes the byte 0xFF again, which lets
            // undecodable bytes make a round trip.
            if (!sink.out.put1((unsigned char)(TalUnicode_READ_CHAR(unicode, i) - 0xDC00))) return -1;
        }
        *newpos = end;
        return 0;
    }
    case _Tal_ERROR_STRICT:
        return encode_raise(ce, encoding, unicode, start, end, reason);
    default:
        break;
    }
    // Gets the policies not handled above and the cases that broke out because the sink is a
    // mapping or has wide units.
    return encode_generic(ce, encoding, unicode, reason, start, end, newpos, sink);
}

/* ---- UTF-8 ------------------------------------------------------------ */

inline bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

/* Length of the ASCII prefix of s[0:n), 8 bytes at a time. */
Tal_ssize_t ascii_prefix(const char *s, Tal_ssize_t n) {
    // Tests the high bits of 8 bytes at once through memcpy, which avoids unaligned reads. A block
    // with a high bit set is left to the byte loop, which finds the exact spot. The result is 0
    // for empty input or when the first byte is not ASCII.
    Tal_ssize_t i = 0;
    while (i + 8 <= n) {
        uint64_t w;
        memcpy(&w, s + i, 8);
        if (w & 0x8080808080808080ULL) break;
        i += 8;
    }
    while (i < n && (unsigned char)s[i] < 0x80) i++;
    return i;
}

int utf8_decode_into(_TalUnicodeWriter *w, DecodeInput &in, CodecErrors &ce, Tal_ssize_t *consumed) {
    Tal_ssize_t pos = 0;
    while (pos < in.size) {
        // Read afresh on each pass, because a handler may have swapped the input during the
        // previous one.
        const char *s = in.s;
        Tal_ssize_t size = in.size;
        // Copies ASCII in runs, so the byte-by-byte decoding below starts at a byte of 0x80 or
        // more.
        Tal_ssize_t run = ascii_prefix(s + pos, size - pos);
        if (run > 0) {
            if (_TalUnicodeWriter_WriteASCIIString(w, s + pos, run) < 0) return -1;
            pos += run;
            if (pos >= size) break;
        }
        const unsigned char *p = (const unsigned char *)s;
        unsigned char c = p[pos];
        const char *reason = nullptr;
        // By default an error covers only the start byte; the loop below widens it when further
        // bytes belong to the bad sequence.
        Tal_ssize_t errend = pos + 1;
        Tal_UCS4 ch = 0;
        int need = 0;
        unsigned char lo = 0x80, hi = 0xBF; /* range of the second byte */
        // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. Bytes
        // above 0xF4 would lead past U+10FFFF, and 0x80 to 0xBF are continuation bytes; all of
        // these count as invalid start bytes.
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
            ch = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            ch = c & 0x0F;
            // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xF0 one
            // below 0x90. After 0xF4 one above 0x8F would exceed U+10FFFF. Narrowing the second
            // byte is enough, so the result needs no range check.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F; /* no surrogates */
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            ch = c & 0x07;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            reason = "invalid start byte";
        }
        bool incomplete = false;
        for (int k = 1; k <= need && reason == nullptr; k++) {
            // The bytes present were valid so far, so this is a cut-off sequence and not a wrong
            // one. The error then covers all the remaining bytes.
            if (pos + k >= size) {
                incomplete = true;
                reason = "unexpected end of data";
                errend = size;
                break;
            }
            unsigned char b = p[pos + k];
            bool ok = k == 1 ? (b >= lo && b <= hi) : is_cont(b);
            if (!ok) {
                reason = "invalid continuation byte";
                // Stops before the offending byte, which gets decoded on its own afterwards. In E2
                // 82 41 the error covers two bytes and the 41 still comes out as A.
                errend = pos + k;
                break;
            }
            // Each continuation byte adds six bits. E2 82 AC starts with ch 0x2, then gives 0x82,
            // then 0x20AC.
            ch = (ch << 6) | (b & 0x3F);
        }
        if (reason == nullptr) {
            if (_TalUnicodeWriter_WriteCharInline(w, ch) < 0) return -1;
            pos += need + 1;
            continue;
        }
        // A stateful caller gets the cut-off sequence back as unconsumed and can retry it with
        // more data; without consumed it is an error.
        if (incomplete && consumed != nullptr) break;
        Tal_ssize_t newpos;
        if (decode_error(ce, "utf-8", reason, in, pos, errend, &newpos, w) < 0) return -1;
        pos = newpos;
    }
    // Counts up to the start of an incomplete sequence, or the whole input when there is none.
    if (consumed != nullptr) *consumed = pos;
    return 0;
}

TalObject *utf8_decode(const char *s, Tal_ssize_t size, const char *errors, Tal_ssize_t *consumed) {
    // Returns before s is touched, so an empty input may come with any pointer.
    if (size == 0) {
        if (consumed != nullptr) *consumed = 0;
        return _TalUnicode_GetEmpty();
    }
    // Pure ASCII is built directly, without a writer or error state.
    if (ascii_prefix(s, size) == size) {
        if (consumed != nullptr) *consumed = size;
        return _TalUnicode_FromASCII(s, size);
    }
    WriterGuard g;
    // A starting size for the writer. Each character takes at least one byte, so well-formed text
    // does not outgrow it.
    g.w.min_length = size;
    CodecErrors ce(errors);
    DecodeInput in(s, size);
    if (utf8_decode_into(&g.w, in, ce, consumed) < 0) return nullptr;
    return g.finish();
}

bool utf8_put(ByteBuf &out, Tal_UCS4 ch) {
    unsigned char b[4];
    // Writes one to four bytes by the size of ch. Surrogates are not refused: the surrogatepass
    // branch of encode_loop depends on getting their three-byte form from here. U+20AC gives E2 82
    // AC.
    if (ch < 0x80) return out.put1((unsigned char)ch);
    if (ch < 0x800) {
        b[0] = (unsigned char)(0xC0 | (ch >> 6));
        b[1] = (unsigned char)(0x80 | (ch & 0x3F));
        return out.put(b, 2);
    }
    if (ch < 0x10000) {
        b[0] = (unsigned char)(0xE0 | (ch >> 12));
        b[1] = (unsigned char)(0x80 | ((ch >> 6) & 0x3F));
        b[2] = (unsigned char)(0x80 | (ch & 0x3F));
        return out.put(b, 3);
    }
    b[0] = (unsigned char)(0xF0 | (ch >> 18));
    b[1] = (unsigned char)(0x80 | ((ch >> 12) & 0x3F));
    b[2] = (unsigned char)(0x80 | ((ch >> 6) & 0x3F));
    b[3] = (unsigned char)(0x80 | (ch & 0x3F));
    return out.put(b, 4);
}

/* ---- the shared loop of encoders ------------------------------------- */

/* Encodes every character of unicode: put() writes an encodable one and
   returns false when it cannot be encoded; runs of those go to the error
   handler. surrogatepass, when the codec supports it, writes surrogates. */
template <typename Encodable, typename Put>
TalObject *encode_loop(TalObject *unicode, const char *errors, const char *encoding, const char *reason,
                       EncodeSink &sink, Encodable encodable, Put put, Tal_ssize_t reserve,
                       bool surrogatepass_ok = false) {
    // Walks the text once. An encodable character goes to put, where false means that writing
    // failed with an error set; a run of unencodable ones is reported as one range, which is what
    // handlers see as start and end.
    CodecErrors ce(errors);
    Tal_ssize_t len = TalUnicode_GET_LENGTH(unicode);
    int kind = TalUnicode_KIND(unicode);
    const void *data = TalUnicode_DATA(unicode);
    // Room for the expected size only; put and the error handlers grow the buffer further when
    // needed.
    if (!sink.out.reserve((size_t)reserve)) return nullptr;
    Tal_ssize_t i = 0;
    while (i < len) {
        Tal_UCS4 ch = TalUnicode_READ(kind, data, i);
        if (encodable(ch)) {
            if (!put(ch)) return nullptr;
            i++;
            continue;
        }
        Tal_ssize_t end = i + 1;
        while (end < len && !encodable(TalUnicode_READ(kind, data, end))) end++;
        // In the codecs that allow this, put can write a surrogate although encodable refuses it,
        // so the run is sent through put without calling a handler.
        if (surrogatepass_ok && ce.kind() == _Tal_ERROR_SURROGATEPASS) {
            Tal_ssize_t j = i;
            for (; j < end; j++) {
                Tal_UCS4 c = TalUnicode_READ(kind, data, j);
                if (!_TalUnicode_IsSurrogate(c)) break;
                if (!put(c)) return nullptr;
            }
            if (j == end) {
                i = end;
                continue;
            }
            // Something other than a surrogate follows. The part already written is skipped and
            // the rest is examined again from j.
            if (j > i) {
                i = j;
                continue;
            }
        }
        Tal_ssize_t newpos;
        if (encode_error(ce, encoding, unicode, reason, i, end, &newpos, sink) < 0) return nullptr;
        // A handler may move forwards or back, so the position is taken as given and the loop
        // condition ends the work.
        i = newpos;
    }
    return sink.out.to_bytes();
}

/* ---- fast paths for well-formed text ---------------------------------- */

/* Text without surrogates needs no error handling: its encoded size is
   known before anything is written, so the bytes are sized once and filled
   in one pass. A null result with no error set means "use the general
   loop". */
template <typename Char> bool has_surrogates(const Char *data, Tal_ssize_t len) {
    // A one-byte character is at most 0xFF and cannot be a surrogate, so the scan is dropped at
    // compile time.
    if constexpr (sizeof(Char) == 1) {
        (void)data;
        (void)len;
        return false;
    } else {
        Tal_UCS4 seen = 0;
        // The mask clears the low 11 bits, so all values from 0xD800 to 0xDFFF compare equal to
        // 0xD800 and one test covers the whole range.
        for (Tal_ssize_t i = 0; i < len; i++) seen |= (Tal_UCS4)((data[i] & 0xFFFFF800u) == 0xD800u);
        return seen != 0;
    }
}

template <typename Char> TalObject *utf8_encode_fast(const Char *data, Tal_ssize_t len) {
    // Null without an error set. utf8_encode reads that as a request for the general loop, so a
    // real failure in here must leave an error pending.
    if (has_surrogates(data, len)) return nullptr;
    Tal_ssize_t size = 0;
    for (Tal_ssize_t i = 0; i < len; i++) {
        Tal_UCS4 ch = data[i];
        // Adds one byte for each threshold passed: an ASCII letter counts 1, U+20AC counts 1+1+1 =
        // 3 and U+1F600 counts 4. The branches of the filling loop must use the same limits, or it
        // would write past the block.
        size += 1 + (ch >= 0x80) + (ch >= 0x800) + (ch >= 0x10000);
    }
    // Allocated at the exact size with its contents unset; the loop below fills all of it.
    TalObject *bytes = TalBytes_FromStringAndSize(nullptr, size);
    if (bytes == nullptr) return nullptr;
    auto *out = (unsigned char *)TalBytes_AS_STRING(bytes);
    for (Tal_ssize_t i = 0; i < len; i++) {
        Tal_UCS4 ch = data[i];
        if (ch < 0x80) {
            *out++ = (unsigned char)ch;
        } else if (ch < 0x800) {
            *out++ = (unsigned char)(0xC0 | (ch >> 6));
            *out++ = (unsigned char)(0x80 | (ch & 0x3F));
        } else if (ch < 0x10000) {
            *out++ = (unsigned char)(0xE0 | (ch >> 12));
            *out++ = (unsigned char)(0x80 | ((ch >> 6) & 0x3F));
            *out++ = (unsigned char)(0x80 | (ch & 0x3F));
        } else {
            *out++ = (unsigned char)(0xF0 | (ch >> 18));
            *out++ = (unsigned char)(0x80 | ((ch >> 12) & 0x3F));
            *out++ = (unsigned char)(0x80 | ((ch >> 6) & 0x3F));
            *out++ = (unsigned char)(0x80 | (ch & 0x3F));
        }
    }
    return bytes;
}

inline void put_unit(unsigned char *&out, Tal_UCS4 u, int unit, bool big) {
    // Writes one unit and moves the caller's pointer on, since out is a reference to it. The unit
    // is 2 or 4 bytes, and anything other than 2 is treated as 4.
    if (unit == 2) {
        out[big ? 0 : 1] = (unsigned char)(u >> 8);
        out[big ? 1 : 0] = (unsigned char)u;
    } else {
        for (int k = 0; k < 4; k++) out[big ? 3 - k : k] = (unsigned char)(u >> (8 * k));
    }
    out += unit;
}

template <typename Char>
TalObject *utf16_32_encode_fast(const Char *data, Tal_ssize_t len, int byteorder, int unit) {
    if (has_surrogates(data, len)) return nullptr;
    // One more unit for the byte-order mark, which is written when byteorder is 0.
    Tal_ssize_t units = len + (byteorder == 0);
    if (unit == 2 && sizeof(Char) == 4) {
        // A character above U+FFFF takes a second unit in UTF-16. Only four-byte text can hold
        // one, so narrower text skips the count.
        for (Tal_ssize_t i = 0; i < len; i++) units += data[i] >= 0x10000;
    }
    // Checked before the multiplication below, which could otherwise overflow.
    if (units > TAL_SSIZE_T_MAX / unit) return TalErr_NoMemory();
    TalObject *bytes = TalBytes_FromStringAndSize(nullptr, units * unit);
    if (bytes == nullptr) return nullptr;
    auto *out = (unsigned char *)TalBytes_AS_STRING(bytes);
    bool big = byteorder > 0;
    // byteorder 0 means a mark followed by little-endian units, as big is false for it too.
    if (byteorder == 0) put_unit(out, 0xFEFF, unit, false);
    for (Tal_ssize_t i = 0; i < len; i++) {
        Tal_UCS4 ch = data[i];
        if (unit == 2 && ch >= 0x10000) {
            put_unit(out, _TalUnicode_HighSurrogate(ch), 2, big);
            put_unit(out, _TalUnicode_LowSurrogate(ch), 2, big);
        } else {
            put_unit(out, ch, unit, big);
        }
    }
    return bytes;
}

/* Calls fast(data, len) with the text's characters in their own width. */
template <typename Fast> TalObject *by_kind(TalObject *unicode, Fast fast) {
    Tal_ssize_t len = TalUnicode_GET_LENGTH(unicode);
    // Instantiates fast once per character width, so its loops read plain arrays instead of asking
    // for the width at each character.
    switch (TalUnicode_KIND(unicode)) {
    case TalUnicode_1BYTE_KIND:
        return fast(TalUnicode_1BYTE_DATA(unicode), len);
    case TalUnicode_2BYTE_KIND:
        return fast(TalUnicode_2BYTE_DATA(unicode), len);
    default:
        return fast(TalUnicode_4BYTE_DATA(unicode), len);
    }
}

/* Well-formed UTF-16 (every surrogate paired, an even size) decodes in two
   passes: one for the length and widest character, one to fill. */
template <typename Char> void utf16_fill(Char *out, const unsigned char *p, Tal_ssize_t n, bool big) {
    // Expects input that utf16_decode_fast has already checked: n is even and each high surrogate
    // has its partner. The partner is read without a bounds test for that reason, and out must
    // have room for the counted length.
    for (Tal_ssize_t pos = 0; pos < n; pos += 2) {
        Tal_UCS4 u = big ? (Tal_UCS4)(p[pos] << 8 | p[pos + 1]) : (Tal_UCS4)(p[pos + 1] << 8 | p[pos]);
        if (_TalUnicode_IsHighSurrogate(u)) {
            Tal_UCS4 u2 =
                big ? (Tal_UCS4)(p[pos + 2] << 8 | p[pos + 3]) : (Tal_UCS4)(p[pos + 3] << 8 | p[pos + 2]);
            u = _TalUnicode_JoinSurrogates(u, u2);
            pos += 2;
        }
        *out++ = (Char)u;
    }
}

TalObject *utf16_decode_fast(const unsigned char *p, Tal_ssize_t n, bool big) {
    // Null without an error means that the input needs the general decoder, which reports what is
    // wrong and where. This holds for the other early returns of the first pass as well.
    if (n % 2 != 0) return nullptr;
    Tal_ssize_t len = 0;
    Tal_UCS4 widest = 0;
    // len counts characters and not units. A pair moves pos by 2 inside the body and by 2 more in
    // the loop header, which also runs on continue, so it adds one character for four bytes.
    for (Tal_ssize_t pos = 0; pos < n; pos += 2, len++) {
        Tal_UCS4 u = big ? (Tal_UCS4)(p[pos] << 8 | p[pos + 1]) : (Tal_UCS4)(p[pos + 1] << 8 | p[pos]);
        if (_TalUnicode_IsSurrogate(u)) {
            // A low surrogate in first place or a high one at the very end is not well-formed.
            if (!_TalUnicode_IsHighSurrogate(u) || pos + 4 > n) return nullptr;
            Tal_UCS4 u2 =
                big ? (Tal_UCS4)(p[pos + 2] << 8 | p[pos + 3]) : (Tal_UCS4)(p[pos + 3] << 8 | p[pos + 2]);
            if (!_TalUnicode_IsLowSurrogate(u2)) return nullptr;
            widest = 0x10000;
            pos += 2;
            continue;
        }
        // OR does not give the true maximum, but it passes a power of two exactly when some
        // character does, and the limits tested below are 0x80, 0x100 and 0x10000.
        widest |= u;
    }
    // Rounds up to the largest character of the narrowest fitting storage. For the letters A and
    // U+00E9, widest is 0xE9 and maxchar becomes 0xFF, one byte per character.
    Tal_UCS4 maxchar = widest >= 0x10000 ? 0x10FFFF : widest >= 0x100 ? 0xFFFF : widest >= 0x80 ? 0xFF : 0x7F;
    TalObject *text = TalUnicode_New(len, maxchar);
    if (text == nullptr) return nullptr;
    switch (TalUnicode_KIND(text)) {
    case TalUnicode_1BYTE_KIND:
        utf16_fill(TalUnicode_1BYTE_DATA(text), p, n, big);
        break;
    case TalUnicode_2BYTE_KIND:
        utf16_fill(TalUnicode_2BYTE_DATA(text), p, n, big);
        break;
    default:
        utf16_fill(TalUnicode_4BYTE_DATA(text), p, n, big);
        break;
    }
    return text;
}

TalObject *utf8_encode(TalObject *unicode, const char *errors) {
    // Tries the cheapest way first: ASCII storage is already valid UTF-8, then a cached UTF-8 form
    // is copied, then the exact-size encoder runs, and the loop with error handling comes last.
    if (TalUnicode_IS_ASCII(unicode))
        return TalBytes_FromStringAndSize((const char *)TalUnicode_DATA(unicode), TalUnicode_GET_LENGTH(unicode));
    TalUnicodeObject *u = (TalUnicodeObject *)unicode;
    if (u->utf8 != nullptr) return TalBytes_FromStringAndSize(u->utf8, u->utf8_length);
    TalObject *fast =
        by_kind(unicode, [](const auto *data, Tal_ssize_t len) { return utf8_encode_fast(data, len); });
    // Null with no error pending means that a surrogate was found. This test relies on no error
    // being set when the function is entered.
    if (fast != nullptr || TalErr_Occurred()) return fast;
    ByteBuf out;
    // Replacement text is limited to ASCII, because a sink with one-byte units writes each
    // character as one byte.
    EncodeSink sink{out, 1, false, 128, nullptr};
    Tal_ssize_t len = TalUnicode_GET_LENGTH(unicode);
    return encode_loop(
        unicode, errors, "utf-8", "surrogates not allowed", sink,
        [](Tal_UCS4 ch) { return !_TalUnicode_IsSurrogate(ch); }, [&](Tal_UCS4 ch) { return utf8_put(out, ch); },
        len * TalUnicode_KIND(unicode) + 1, true);
}

/* ---- UTF-16 and UTF-32 ------------------------------------------------ */

Tal_UCS4 read_unit(const unsigned char *p, int unit, bool big) {
    // Reads one unit at p, which must have 2 or 4 readable bytes. In the four-byte form the top
    // byte is widened first, so that shifting it by 24 does not overflow a signed int.
    if (unit == 2) return big ? (Tal_UCS4)(p[0] << 8 | p[1]) : (Tal_UCS4)(p[1] << 8 | p[0]);
    return big ? ((Tal_UCS4)p[0] << 24 | (Tal_UCS4)p[1] << 16 | (Tal_UCS4)p[2] << 8 | p[3])
               : ((Tal_UCS4)p[3] << 24 | (Tal_UCS4)p[2] << 16 | (Tal_UCS4)p[1] << 8 | p[0]);
}

TalObject *utf16_decode(const char *s, Tal_ssize_t size, const char *errors, int *byteorder,
                        Tal_ssize_t *consumed) {
    int bo = byteorder ? *byteorder : 0;
    Tal_ssize_t pos = 0;
    const unsigned char *p = (const unsigned char *)s;
    // Looks for a mark only when the caller left the order open. The two bytes are read as
    // little-endian, so FF FE gives 0xFEFF and FE FF gives 0xFFFE. Without a mark bo stays 0,
    // which is decoded as little-endian.
    if (bo == 0 && size >= 2) {
        Tal_UCS4 bom = (Tal_UCS4)(p[1] << 8 | p[0]);
        if (bom == 0xFEFF) {
            pos = 2;
            bo = -1;
        } else if (bom == 0xFFFE) {
            pos = 2;
            bo = 1;
        }
        if (byteorder) *byteorder = bo;
    }
    bool big = bo > 0;
    // A stateful call with an odd byte left over goes to the general loop, which can leave that
    // byte unconsumed.
    if (consumed == nullptr || (size - pos) % 2 == 0) {
        TalObject *fast = utf16_decode_fast(p + pos, size - pos, big);
        if (fast != nullptr || TalErr_Occurred()) {
            // The fast path succeeds only on the entire input, so the whole size counts as
            // consumed, the mark included.
            if (fast != nullptr && consumed) *consumed = size;
            return fast;
        }
    }
    const char *encoding = big ? "utf-16-be" : "utf-16-le";
    WriterGuard g;
    g.w.min_length = (size - pos) / 2;
    CodecErrors ce(errors);
    // Covers the input from its start and not from pos, so error positions also count the mark.
    DecodeInput in(s, size);
    while (pos < in.size) {
        p = (const unsigned char *)in.s;
        const char *reason;
        Tal_ssize_t start = pos, end;
        if (in.size - pos < 2) {
            // A lone trailing byte may be the first half of a unit that comes with the next chunk.
            if (consumed) break;
            reason = "truncated data";
            end = in.size;
        } else {
            Tal_UCS4 u = read_unit(p + pos, 2, big);
            if (!_TalUnicode_IsSurrogate(u)) {
                if (_TalUnicodeWriter_WriteCharInline(&g.w, u) < 0) return nullptr;
                pos += 2;
                continue;
            }
            if (_TalUnicode_IsHighSurrogate(u)) {
                if (in.size - pos < 4) {
                    // The same for a high surrogate whose partner has not arrived: pos stays in
                    // front of it.
                    if (consumed) break;
                    reason = "unexpected end of data";
                    end = in.size;
                } else {
                    Tal_UCS4 u2 = read_unit(p + pos + 2, 2, big);
                    if (_TalUnicode_IsLowSurrogate(u2)) {
                        // The units D83D DE00 join to U+1F600, and four bytes are consumed.
                        if (_TalUnicodeWriter_WriteCharInline(&g.w, _TalUnicode_JoinSurrogates(u, u2)) < 0)
                            return nullptr;
                        pos += 4;
                        continue;
                    }
                    reason = "illegal UTF-16 surrogate";
                    // Only the first unit is bad. The second is decoded again by itself, so a
                    // normal character after a stray high surrogate is not lost.
                    end = pos + 2;
                }
            } else {
                // Reached by a low surrogate that has no high one in front of it.
                reason = "illegal encoding";
                end = pos + 2;
            }
        }
        Tal_ssize_t newpos;
        if (decode_error(ce, encoding, reason, in, start, end, &newpos, &g.w) < 0) return nullptr;
        pos = newpos;
    }
    if (consumed) *consumed = pos;
    return g.finish();
}

TalObject *utf32_decode(const char *s, Tal_ssize_t size, const char *errors, int *byteorder,
                        Tal_ssize_t *consumed) {
    int bo = byteorder ? *byteorder : 0;
    Tal_ssize_t pos = 0;
    const unsigned char *p = (const unsigned char *)s;
    if (bo == 0 && size >= 4) {
        // The mark takes four bytes here. FF FE 00 00 reads as 0x0000FEFF and selects
        // little-endian; 00 00 FE FF reads as 0xFFFE0000 and selects big-endian.
        Tal_UCS4 bom = read_unit(p, 4, false);
        if (bom == 0x0000FEFF) {
            pos = 4;
            bo = -1;
        } else if (bom == 0xFFFE0000) {
            pos = 4;
            bo = 1;
        }
        if (byteorder) *byteorder = bo;
    }
    bool big = bo > 0;
    const char *encoding = big ? "utf-32-be" : "utf-32-le";
    WriterGuard g;
    g.w.min_length = (size - pos) / 4;
    CodecErrors ce(errors);
    DecodeInput in(s, size);
    while (pos < in.size) {
        p = (const unsigned char *)in.s;
        const char *reason;
        Tal_ssize_t end = pos + 4;
        if (in.size - pos < 4) {
            // One to three bytes at the end stay unconsumed for a stateful caller and are an error
            // otherwise.
            if (consumed) break;
            reason = "truncated data";
            end = in.size;
        } else {
            Tal_UCS4 ch = read_unit(p + pos, 4, big);
            // Both conditions are needed: a 32-bit unit can hold values past the last code point,
            // and surrogates are not valid characters by themselves.
            if (ch <= TAL_UNICODE_MAX_CHAR && !_TalUnicode_IsSurrogate(ch)) {
                if (_TalUnicodeWriter_WriteCharInline(&g.w, ch) < 0) return nullptr;
                pos += 4;
                continue;
            }
            reason = ch > TAL_UNICODE_MAX_CHAR ? "code point not in range(0x110000)"
                                               : "code point in surrogate code point range(0xd800, 0xe000)";
        }
        Tal_ssize_t newpos;
        if (decode_error(ce, encoding, reason, in, pos, end, &newpos, &g.w) < 0) return nullptr;
        pos = newpos;
    }
    if (consumed) *consumed = pos;
    return g.finish();
}

/* byteorder: 0 native order with a byte-order mark, -1 little endian,
   1 big endian. */
TalObject *utf16_32_encode(TalObject *unicode, const char *errors, int byteorder, int unit) {
    TalObject *fast = by_kind(unicode, [&](const auto *data, Tal_ssize_t len) {
        return utf16_32_encode_fast(data, len, byteorder, unit);
    });
    // As in utf8_encode, null with no error means that the text contains a surrogate and the
    // slower loop has to decide.
    if (fast != nullptr || TalErr_Occurred()) return fast;
    bool big = byteorder > 0;
    // The name goes into the exception, so it should match the byte order that the caller asked
    // for.
    const char *encoding = unit == 2 ? (byteorder == 0 ? "utf-16"
                                        : big          ? "utf-16-be"
                                                       : "utf-16-le")
                                     : (byteorder == 0 ? "utf-32"
                                        : big          ? "utf-32-be"
                                                       : "utf-32-le");
    ByteBuf out;
    EncodeSink sink{out, unit, big, 128, nullptr};
    // The mark is written here because encode_loop handles the text only. The fast path wrote its
    // own into a separate object, so it does not appear twice.
    if (byteorder == 0 && !sink.put_char(0xFEFF)) return nullptr;
    auto put = [&](Tal_UCS4 ch) {
        // Splits characters above U+FFFF into two units. Surrogates let through by surrogatepass
        // are below that limit and take the plain path.
        if (unit == 2 && ch >= 0x10000) {
            return sink.put_char(_TalUnicode_HighSurrogate(ch)) && sink.put_char(_TalUnicode_LowSurrogate(ch));
        }
        return sink.put_char(ch);
    };
    Tal_ssize_t len = TalUnicode_GET_LENGTH(unicode);
    return encode_loop(
        unicode, errors, encoding, "surrogates not allowed", sink,
        [](Tal_UCS4 ch) { return !_TalUnicode_IsSurrogate(ch); }, put, (len + 1) * unit, true);
}

/* ---- UTF-7 ------------------------------------------------------------ */

/* Character classes: 0 directly encoded, 1 optionally direct, 2 white
   space, 3 special. */
const unsigned char utf7_category[128] = {
    3, 3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 3, 3, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    2, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0,
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 1, 1, 1,
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 3, 3,
};

inline bool utf7_is_base64(unsigned c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}
inline unsigned utf7_from_base64(unsigned c) {
    // Expects a character that utf7_is_base64 accepts. The tests run downwards because lower case
    // lies above upper case, and that above the digits, in ASCII. A gives 0, a gives 26, 0 gives
    // 52, and what is left is + for 62 or / for 63.
    return c >= 'a' ? c - 'a' + 26 : c >= 'A' ? c - 'A' : c >= '0' ? c - '0' + 52 : c == '+' ? 62 : 63;
}
inline char utf7_to_base64(unsigned n) {
    // Uses only the low six bits, so callers may pass a value with older bits still above them.
    return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[n & 0x3f];
}
// Wider than the encoder's rule: NUL is accepted here, for instance, while the encoder would put
// it in a shift sequence.
inline bool utf7_decode_direct(unsigned c) { return c <= 127 && c != '+'; }
inline bool utf7_encode_direct(Tal_UCS4 c, bool direct_o, bool direct_ws) {
    // The range test comes first, as it protects the index into the 128-entry table.
    return c < 128 && c > 0 &&
           (utf7_category[c] == 0 || (direct_ws && utf7_category[c] == 2) || (direct_o && utf7_category[c] == 1));
}

TalObject *utf7_decode(const char *s, Tal_ssize_t size, const char *errors, Tal_ssize_t *consumed) {
    WriterGuard g;
    g.w.min_length = size;
    CodecErrors ce(errors);
    DecodeInput in(s, size);
    bool in_shift = false;
    Tal_ssize_t shift_out_start = 0, startinpos = 0;
    // Number of bits waiting in base64buffer. A unit is taken out as soon as 16 are there, so
    // fewer than 16 remain between characters.
    unsigned base64bits = 0;
    unsigned long base64buffer = 0;
    // A high surrogate waiting for its partner, or 0. It is held back because the next unit
    // decides whether the two form one character.
    Tal_UCS4 surrogate = 0;
    Tal_ssize_t pos = 0;
    while (pos < in.size) {
        unsigned ch = (unsigned char)in.s[pos];
        const char *reason = nullptr;
        if (in_shift) {
            if (utf7_is_base64(ch)) {
                // Each digit adds six bits. For the digits AGE the values 0, 6 and 4 make 388 in
                // 18 bits; shifting out the 2 spare bits gives 97, the letter a, and the remainder
                // is 0.
                base64buffer = (base64buffer << 6) | utf7_from_base64(ch);
                base64bits += 6;
                pos++;
                if (base64bits >= 16) {
                    Tal_UCS4 out = (Tal_UCS4)((base64buffer >> (base64bits - 16)) & 0xFFFF);
                    base64bits -= 16;
                    base64buffer &= (1UL << base64bits) - 1;
                    if (surrogate) {
                        if (_TalUnicode_IsLowSurrogate(out)) {
                            if (_TalUnicodeWriter_WriteCharInline(&g.w,
                                                                  _TalUnicode_JoinSurrogates(surrogate, out)) < 0)
                                return nullptr;
                            surrogate = 0;
                            continue;
                        }
                        // The next unit is no low surrogate, so the waiting one is written alone,
                        // and the new unit is then handled in its own right below.
                        if (_TalUnicodeWriter_WriteCharInline(&g.w, surrogate) < 0) return nullptr;
                        surrogate = 0;
                    }
                    if (_TalUnicode_IsHighSurrogate(out))
                        surrogate = out;
                    else if (_TalUnicodeWriter_WriteCharInline(&g.w, out) < 0)
                        return nullptr;
                }
                continue;
            }
            // Any character outside the base64 set ends the sequence. What remains in the buffer
            // must then be padding: fewer than six bits, all zero.
            in_shift = false;
            if (base64bits > 0) {
                if (base64bits >= 6) {
                    // The terminator is taken into the error range, which starts at startinpos.
                    pos++;
                    reason = "partial character in shift sequence";
                } else if (base64buffer != 0) {
                    pos++;
                    reason = "non-zero padding bits in shift sequence";
                }
            }
            if (reason == nullptr) {
                // A high surrogate without a partner at the end of the sequence is kept as a lone
                // surrogate.
                if (surrogate && utf7_decode_direct(ch)) {
                    if (_TalUnicodeWriter_WriteCharInline(&g.w, surrogate) < 0) return nullptr;
                }
                surrogate = 0;
                if (ch == '-') pos++; /* '-' is absorbed, other terminators kept */
                continue;
            }
        } else if (ch == '+') {
            // Remembers the plus sign, both as the start of a possible error and as the place
            // where a stateful caller resumes.
            startinpos = pos;
            pos++;
            // The pair +- stands for a plain plus sign and opens no shift sequence.
            if (pos < in.size && in.s[pos] == '-') {
                pos++;
                if (_TalUnicodeWriter_WriteCharInline(&g.w, '+') < 0) return nullptr;
                continue;
            }
            // A plus sign must be followed by a base64 character. At the very end of the input
            // there is nothing to judge yet, so the shift is opened anyway.
            if (pos < in.size && !utf7_is_base64((unsigned char)in.s[pos])) {
                pos++;
                reason = "ill-formed sequence";
            } else {
                in_shift = true;
                surrogate = 0;
                // Marks how much text was written before the sequence, for the case that all of it
                // must be given back at the end.
                shift_out_start = g.w.pos;
                base64bits = 0;
                base64buffer = 0;
                continue;
            }
        } else if (utf7_decode_direct(ch)) {
            pos++;
            if (_TalUnicodeWriter_WriteCharInline(&g.w, ch) < 0) return nullptr;
            continue;
        } else {
            startinpos = pos;
            pos++;
            reason = "unexpected special character";
        }
        Tal_ssize_t newpos;
        if (decode_error(ce, "utf-7", reason, in, startinpos, pos, &newpos, &g.w) < 0) return nullptr;
        pos = newpos;
    }
    // Applies to a final call only. With consumed set, the open sequence is handed back to the
    // caller below instead.
    if (in_shift && consumed == nullptr) {
        in_shift = false;
        // Ending without a terminator is accepted when nothing is pending. After +AGE two zero
        // bits are left, so the text is simply a.
        if (surrogate || base64bits >= 6 || (base64bits > 0 && base64buffer != 0)) {
            Tal_ssize_t newpos;
            if (decode_error(ce, "utf-7", "unterminated shift sequence", in, startinpos, in.size, &newpos, &g.w) <
                0)
                return nullptr;
            if (newpos < in.size) {
                /* a handler that backs up continues decoding from there */
                DecodeInput rest(in.s + newpos, in.size - newpos);
                // The main loop is over by now, so the remainder is decoded by a separate call
                // that starts outside any shift sequence.
                TalObject *tail = utf7_decode(rest.s, rest.size, errors, nullptr);
                if (tail == nullptr || _TalUnicodeWriter_WriteStr(&g.w, tail) < 0) {
                    Tal_XDECREF(tail);
                    return nullptr;
                }
                Tal_DECREF(tail);
            }
        }
    }
    if (consumed != nullptr) {
        if (in_shift) {
            *consumed = startinpos;
            g.w.pos = shift_out_start; /* back off the shift sequence's output */
        } else {
            *consumed = pos;
        }
    }
    return g.finish();
}

TalObject *utf7_encode(TalObject *unicode, bool base64_set_o, bool base64_whitespace) {
    Tal_ssize_t len = TalUnicode_GET_LENGTH(unicode);
    int kind = TalUnicode_KIND(unicode);
    const void *data = TalUnicode_DATA(unicode);
    // The parameters ask for base64, the locals ask for direct output, hence the negation.
    bool direct_o = !base64_set_o, direct_ws = !base64_whitespace;
    ByteBuf out;
    // Eight bytes per character cover the worst case: a lone character above U+FFFF takes a plus
    // sign, six digits for its 32 bits and a closing minus sign.
    if (!out.reserve((size_t)len * 8 + 1)) return nullptr;
    bool in_shift = false;
    unsigned base64bits = 0;
    unsigned long base64buffer = 0;
    // Adds one 16-bit unit and writes out all complete digits. For U+00E9 the digits are A and O,
    // with the 4 bits 1001 left over; padding them to 100100 at the end gives k, so the character
    // becomes +AOk-.
    auto push16 = [&](Tal_UCS4 v) {
        base64bits += 16;
        base64buffer = (base64buffer << 16) | v;
        while (base64bits >= 6) {
            out.put1((unsigned char)utf7_to_base64((unsigned)(base64buffer >> (base64bits - 6))));
            base64bits -= 6;
        }
        // Drops the bits already written. Without this, older bits would pile up above the pending
        // ones.
        base64buffer &= (1UL << base64bits) - 1;
    };
    for (Tal_ssize_t i = 0; i < len; i++) {
        Tal_UCS4 ch = TalUnicode_READ(kind, data, i);
        if (in_shift) {
            if (utf7_encode_direct(ch, direct_o, direct_ws)) {
                if (base64bits) {
                    // Fills the last digit with zero bits on the right, which the decoder accepts
                    // as padding.
                    out.put1((unsigned char)utf7_to_base64((unsigned)(base64buffer << (6 - base64bits))));
                    base64buffer = 0;
                    base64bits = 0;
                }
                in_shift = false;
                // The closing minus sign is needed only when the next character would otherwise be
                // read as part of the sequence or swallowed as its end. For U+00E9 followed by a
                // the output is +AOk-a.
                if (utf7_is_base64(ch) || ch == '-') out.put1('-');
                out.put1((unsigned char)ch);
                continue;
            }
        } else {
            if (ch == '+') {
                out.put("+-", 2);
                continue;
            }
            if (utf7_encode_direct(ch, direct_o, direct_ws)) {
                out.put1((unsigned char)ch);
                continue;
            }
            out.put1('+');
            // Falls through to the 16-bit output below, as the character that opened the shift is
            // also its first content.
            in_shift = true;
        }
        if (ch >= 0x10000) {
            // UTF-7 carries UTF-16 units, so a large character goes in as two; the low half is
            // pushed by the common line below.
            push16(_TalUnicode_HighSurrogate(ch));
            ch = _TalUnicode_LowSurrogate(ch);
        }
        push16(ch);
    }
    if (base64bits) out.put1((unsigned char)utf7_to_base64((unsigned)(base64buffer << (6 - base64bits))));
    if (in_shift) out.put1('-');
    // The results of the individual writes are ignored above, so a failed one shows up only as a
    // pending error.
    if (TalErr_Occurred()) return nullptr;
    return out.to_bytes();
}

/* ---- ASCII and Latin-1 ----------------------------------------------- */

TalObject *ascii_decode(const char *s, Tal_ssize_t size, const char *errors) {
    if (size == 0) return _TalUnicode_GetEmpty();
    Tal_ssize_t run = ascii_prefix(s, size);
    // All-ASCII input needs no writer; otherwise decoding starts over from the beginning with
    // error handling in place.
    if (run == size) return _TalUnicode_FromASCII(s, size);
    WriterGuard g;
    g.w.min_length = size;
    CodecErrors ce(errors);
    DecodeInput in(s, size);
    Tal_ssize_t pos = 0;
    while (pos < in.size) {
        Tal_ssize_t n = ascii_prefix(in.s + pos, in.size - pos);
        if (n > 0 && _TalUnicodeWriter_WriteASCIIString(&g.w, in.s + pos, n) < 0) return nullptr;
        // n is 0 when the current byte is already bad, for example after another bad byte, and the
        // error path follows at once.
        pos += n;
        if (pos >= in.size) break;
        Tal_ssize_t newpos;
        // Reports one byte at a time, so the replace policy gives one U+FFFD for each bad byte.
        if (decode_error(ce, "ascii", "ordinal not in range(128)", in, pos, pos + 1, &newpos, &g.w) < 0)
            return nullptr;
        pos = newpos;
    }
    return g.finish();
}

/* ASCII (limit 128) or Latin-1 (limit 256). */
TalObject *latin1_like_encode(TalObject *unicode, const char *errors, Tal_UCS4 limit) {
    Tal_ssize_t len = TalUnicode_GET_LENGTH(unicode);
    // The stored bytes are already the result: ASCII text suits both limits, and one-byte storage
    // holds nothing above 0xFF, which is all that Latin-1 needs.
    if (TalUnicode_IS_ASCII(unicode) || (limit == 256 && TalUnicode_KIND(unicode) == TalUnicode_1BYTE_KIND))
        return TalBytes_FromStringAndSize((const char *)TalUnicode_DATA(unicode), len);
    ByteBuf out;
    // Replacement text obeys the same limit as the text itself, so U+00E9 is accepted from a
    // handler for Latin-1 and refused for ASCII.
    EncodeSink sink{out, 1, false, limit, nullptr};
    return encode_loop(
        unicode, errors, limit == 128 ? "ascii" : "latin-1",
        limit == 128 ? "ordinal not in range(128)" : "ordinal not in range(256)", sink,
        [limit](Tal_UCS4 ch) { return ch < limit; }, [&](Tal_UCS4 ch) { return out.put1((unsigned char)ch); },
        len);
}

/* ---- unicode-escape and raw-unicode-escape ---------------------------- */

int hex_value(unsigned char c) {
    // Returns -1 for anything that is not a hex digit, which the escape decoders take as the end
    // of the digits.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* first_invalid: the first unknown escape character (or an octal value
   above 0o377), -1 when none. */
TalObject *unicode_escape_decode(const char *s, Tal_ssize_t size, const char *errors, Tal_ssize_t *consumed,
                                 int *first_invalid) {
    *first_invalid = -1;
    if (size == 0) {
        if (consumed) *consumed = 0;
        return _TalUnicode_GetEmpty();
    }
    WriterGuard g;
    g.w.min_length = size;
    CodecErrors ce(errors);
    DecodeInput in(s, size);
    Tal_ssize_t pos = 0;
    while (pos < in.size) {
        unsigned char c = (unsigned char)in.s[pos];
        if (c != '\\') {
            /* bytes above 127 stand for Latin-1 characters */
            if (_TalUnicodeWriter_WriteCharInline(&g.w, c) < 0) return nullptr;
            pos++;
            continue;
        }
        // start stays on the backslash. It is where an error range begins and what a stateful
        // caller gets back for an unfinished escape.
        Tal_ssize_t start = pos++;
        const char *reason = nullptr;
        bool incomplete = false;
        if (pos >= in.size) {
            // At this stage more input could still complete the escape, so it is marked as
            // incomplete and not simply wrong.
            reason = "\\ at end of string";
            incomplete = true;
        } else {
            c = (unsigned char)in.s[pos++];
            Tal_UCS4 ch = 0;
            int count = 0;
            switch (c) {
            case '\n':
                // Continues the outer loop: a backslash before a line break removes both from the
                // text.
                continue;
            case '\\':
                ch = '\\';
                break;
            case '\'':
                ch = '\'';
                break;
            case '"':
                ch = '"';
                break;
            case 'b':
                ch = '\b';
                break;
            case 'f':
                ch = '\f';
                break;
            case 't':
                ch = '\t';
                break;
            case 'n':
                ch = '\n';
                break;
            case 'r':
                ch = '\r';
                break;
            case 'v':
                ch = '\v';
                break;
            case 'a':
                ch = '\a';
                break;
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
                ch = c - '0';
                // At most three octal digits in total, and fewer if another character or the end
                // of input comes first.
                for (int k = 0; k < 2 && pos < in.size && in.s[pos] >= '0' && in.s[pos] <= '7'; k++)
                    ch = (ch << 3) + (Tal_UCS4)(in.s[pos++] - '0');
                // Three digits reach 0777. \400 is 256, one above the limit: the character is
                // still produced, and the value is noted so that the caller can warn.
                if (ch > 0377 && *first_invalid == -1) *first_invalid = (int)ch;
                break;
            case 'x':
                count = 2;
                // For x, u and U the reason is set in advance and removed again only when all
                // count digits have been read.
                reason = "truncated \\xXX escape";
                break;
            case 'u':
                count = 4;
                reason = "truncated \\uXXXX escape";
                break;
            case 'U':
                count = 8;
                reason = "truncated \\UXXXXXXXX escape";
                break;
            case 'N': {
                // The name table comes from another module. If it cannot be had, the call fails at
                // once and the error policy is not consulted.
                _TalUnicode_NameCAPI *capi = _TalUnicode_GetNameCAPI();
                if (capi == nullptr) {
                    TalErr_SetString(TalExc_UnicodeError, "\\N escapes not supported (can't load chardb module)");
                    return nullptr;
                }
                reason = "malformed \\N character escape";
                if (pos >= in.size) {
                    incomplete = true;
                    break;
                }
                // The break leaves the malformed reason in place. Leaving the switch with a reason
                // set leads to the error path below.
                if (in.s[pos] != '{') break;
                Tal_ssize_t name_start = ++pos;
                while (pos < in.size && in.s[pos] != '}') pos++;
                if (pos >= in.size) {
                    // No closing brace yet: a stateful caller may still receive the rest of the
                    // name.
                    incomplete = true;
                    break;
                }
                Tal_ssize_t namelen = pos - name_start;
                if (namelen == 0) break;
                pos++;
                Tal_UCS4 code = 0xFFFFFFFF;
                // The length is checked first because getcode takes an int, so the cast below
                // cannot cut it short.
                if (namelen <= INT_MAX && capi->getcode(in.s + name_start, (int)namelen, &code, 0) &&
                    code <= TAL_UNICODE_MAX_CHAR) {
                    reason = nullptr;
                    ch = code;
                    break;
                }
                reason = "unknown Unicode character name";
                break;
            }
            default:
                // Only the first unknown escape is remembered. The text keeps both characters: the
                // backslash is written here and the character after it by the common line below.
                if (*first_invalid == -1) *first_invalid = c;
                if (_TalUnicodeWriter_WriteCharInline(&g.w, '\\') < 0) return nullptr;
                ch = c;
                break;
            }
            if (count > 0) {
                ch = 0;
                // Ends in one of three ways: all digits read, input exhausted, or a character that
                // is no hex digit. In the last case pos stays on that character, so it is not part
                // of the error range.
                for (; count > 0; count--, pos++) {
                    if (pos >= in.size) {
                        incomplete = true;
                        break;
                    }
                    int d = hex_value((unsigned char)in.s[pos]);
                    if (d < 0) break;
                    ch = (ch << 4) | (Tal_UCS4)d;
                }
                if (count == 0) {
                    // Eight digits can exceed the last code point: \U00110000 is complete but
                    // illegal.
                    reason = ch > TAL_UNICODE_MAX_CHAR ? "illegal Unicode character" : nullptr;
                }
            }
            if (reason == nullptr) {
                if (_TalUnicodeWriter_WriteCharInline(&g.w, ch) < 0) return nullptr;
                continue;
            }
        }
        // Gives back what was decoded so far and reports the backslash as the first unconsumed
        // byte.
        if (incomplete && consumed != nullptr) {
            *consumed = start;
            return g.finish();
        }
        Tal_ssize_t newpos;
        // An incomplete escape covers everything to the end of the input, a malformed one ends
        // where reading stopped.
        if (decode_error(ce, "unicodeescape", reason, in, start, incomplete ? in.size : pos, &newpos, &g.w) < 0)
            return nullptr;
        pos = newpos;
    }
    if (consumed) *consumed = pos;
    return g.finish();
}

TalObject *raw_unicode_escape_decode(const char *s, Tal_ssize_t size, const char *errors, Tal_ssize_t *consumed) {
    if (size == 0) {
        if (consumed) *consumed = 0;
        return _TalUnicode_GetEmpty();
    }
    WriterGuard g;
    g.w.min_length = size;
    CodecErrors ce(errors);
    DecodeInput in(s, size);
    Tal_ssize_t pos = 0;
    while (pos < in.size) {
        unsigned char c = (unsigned char)in.s[pos++];
        // Ordinary bytes stand for the characters with the same number. A backslash as the very
        // last byte is also written as it is, unless a stateful caller can supply what follows.
        if (c != '\\' || pos >= in.size) {
            if (c == '\\' && consumed != nullptr) {
                *consumed = pos - 1; /* maybe the start of an escape */
                return g.finish();
            }
            if (_TalUnicodeWriter_WriteCharInline(&g.w, c) < 0) return nullptr;
            continue;
        }
        // pos has already moved past the backslash, so the escape starts one before it.
        Tal_ssize_t start = pos - 1;
        unsigned char e = (unsigned char)in.s[pos];
        int count;
        const char *reason;
        if (e == 'u') {
            count = 4;
            reason = "truncated \\uXXXX escape";
        } else if (e == 'U') {
            count = 8;
            reason = "truncated \\UXXXXXXXX escape";
        } else {
            if (_TalUnicodeWriter_WriteCharInline(&g.w, '\\') < 0) return nullptr;
            continue;
        }
        pos++;
        Tal_UCS4 ch = 0;
        bool incomplete = false;
        // The same reading as in unicode_escape_decode: count reaches 0 only when every digit was
        // there, and a bad digit is left for the next pass.
        for (; count > 0; count--, pos++) {
            if (pos >= in.size) {
                incomplete = true;
                break;
            }
            int d = hex_value((unsigned char)in.s[pos]);
            if (d < 0) break;
            ch = (ch << 4) | (Tal_UCS4)d;
        }
        if (count == 0) {
            // Can fail only for the eight-digit form, since four digits go no higher than 0xFFFF.
            if (ch <= TAL_UNICODE_MAX_CHAR) {
                if (_TalUnicodeWriter_WriteCharInline(&g.w, ch) < 0) return nullptr;
                continue;
            }
            reason = "\\Uxxxxxxxx out of range";
        }
        if (incomplete && consumed != nullptr) {
            *consumed = start;
            return g.finish();
        }
        Tal_ssize_t newpos;
        if (decode_error(ce, "rawunicodeescape", reason, in, start, pos, &newpos, &g.w) < 0) return nullptr;
        pos = newpos;
    }
    if (consumed) *consumed = pos;
    return g.finish();
}

TalObject *escape_encode(TalObject *unicode, bool raw) {
    Tal_ssize_t len = TalUnicode_GET_LENGTH(unicode);
    int kind = TalUnicode_KIND(unicode);
    const void *data = TalUnicode_DATA(unicode);
    ByteBuf out;
    // Used here just to share write_backslash_escape. No error policy applies, because each
    // character has an escaped or direct form.
    EncodeSink sink{out, 1, false, 256, nullptr};
    if (!out.reserve((size_t)len + 1)) return nullptr;
    for (Tal_ssize_t i = 0; i < len; i++) {
        Tal_UCS4 ch = TalUnicode_READ(kind, data, i);
        bool ok;
        if (raw) {
            // The raw form keeps everything below 0x100 as a single byte, backslashes included,
            // and escapes only what does not fit in a byte.
            ok = ch < 0x100 ? out.put1((unsigned char)ch) : write_backslash_escape(sink, ch) == 0;
        } else if (ch >= ' ' && ch < 0x7f) {
            // A backslash is doubled so that the decoder does not take it for the start of an
            // escape.
            ok = ch == '\\' ? out.put("\\\\", 2) : out.put1((unsigned char)ch);
        } else if (ch == '\t') {
            ok = out.put("\\t", 2);
        } else if (ch == '\n') {
            ok = out.put("\\n", 2);
        } else if (ch == '\r') {
            ok = out.put("\\r", 2);
        } else {
            // Covers the other control characters, 0x7F and everything above; U+007F becomes \x7f.
            ok = write_backslash_escape(sink, ch) == 0;
        }
        if (!ok) return nullptr;
    }
    return out.to_bytes();
}

/* ---- charmap ---------------------------------------------------------- */

/* 1 with the bytes of ch written, 0 when the mapping has none, -1 on
   error. */
int charmap_encode_char(TalObject *mapping, Tal_UCS4 ch, ByteBuf &out) {
    // Looks the character up by its number. Any object that supports item access can serve as the
    // mapping, not just a dict.
    TalObject *key = TalLong_FromLong((long)ch);
    if (key == nullptr) return -1;
    TalObject *v = TalObject_GetItem(mapping, key);
    Tal_DECREF(key);
    if (v == nullptr) {
        // A missing key is a normal answer and becomes 0; other exceptions are passed on.
        // LookupError takes in both KeyError and IndexError.
        if (TalErr_ExceptionMatches(TalExc_LookupError)) {
            TalErr_Clear();
            return 0;
        }
        return -1;
    }
    int r;
    if (v == Tal_None) {
        r = 0;
    } else if (TalLong_Check(v)) {
        long value = TalLong_AsLong(v);
        // -1 may be the value itself, which is then refused as out of range, or the sign of a
        // failed conversion that already set an error.
        if (value == -1 && TalErr_Occurred())
            r = -1;
        else if (value < 0 || value > 255) {
            TalErr_SetString(TalExc_TypeError, "character mapping must be in range(256)");
            r = -1;
        } else
            r = out.put1((unsigned char)value) ? 1 : -1;
    } else if (TalBytes_Check(v)) {
        // One character may map to several bytes, or to none; an empty bytes value still counts as
        // encoded.
        r = out.put(TalBytes_AS_STRING(v), (size_t)TalBytes_GET_SIZE(v)) ? 1 : -1;
    } else {
        TalErr_Format(TalExc_TypeError, "character mapping must return integer, bytes or None, not %.400s",
                      Tal_TYPE(v)->tp_name);
        r = -1;
    }
    Tal_DECREF(v);
    return r;
}

TalObject *charmap_encode(TalObject *unicode, TalObject *mapping, const char *errors) {
    ByteBuf out;
    // With the mapping in the sink, replacement text passes through the same mapping. rep_limit is
    // not looked at then.
    EncodeSink sink{out, 1, false, 0, mapping};
    CodecErrors ce(errors);
    Tal_ssize_t len = TalUnicode_GET_LENGTH(unicode);
    Tal_ssize_t i = 0;
    while (i < len) {
        int r = charmap_encode_char(mapping, TalUnicode_READ_CHAR(unicode, i), out);
        if (r < 0) return nullptr;
        if (r > 0) {
            i++;
            continue;
        }
        Tal_ssize_t end = i + 1;
        while (end < len) {
            // Extends the run of unmapped characters. The probe output goes to a scratch buffer,
            // because the character that ends the run is encoded properly when the main loop
            // reaches it.
            ByteBuf probe;
            int pr = charmap_encode_char(mapping, TalUnicode_READ_CHAR(unicode, end), probe);
            if (pr < 0) return nullptr;
            if (pr > 0) break;
            end++;
        }
        Tal_ssize_t newpos;
        if (encode_error(ce, "charmap", unicode, "character maps to <undefined>", i, end, &newpos, sink) < 0)
            return nullptr;
        i = newpos;
    }
    return out.to_bytes();
}

TalObject *charmap_decode(const char *s, Tal_ssize_t size, TalObject *mapping, const char *errors) {
    WriterGuard g;
    g.w.min_length = size;
    CodecErrors ce(errors);
    DecodeInput in(s, size);
    Tal_ssize_t pos = 0;
    // A str mapping is a table indexed by byte value; anything else is asked through item access.
    bool table = TalUnicode_Check(mapping);
    while (pos < in.size) {
        unsigned char b = (unsigned char)in.s[pos];
        bool undefined = false;
        if (table) {
            // A byte beyond the end of the table is undefined, and so is an entry of U+FFFE, which
            // serves as the marker for "no character".
            if (b < TalUnicode_GET_LENGTH(mapping) && TalUnicode_READ_CHAR(mapping, b) != 0xFFFE) {
                if (_TalUnicodeWriter_WriteCharInline(&g.w, TalUnicode_READ_CHAR(mapping, b)) < 0) return nullptr;
            } else {
                undefined = true;
            }
        } else {
            TalObject *key = TalLong_FromLong(b);
            if (key == nullptr) return nullptr;
            TalObject *v = TalObject_GetItem(mapping, key);
            Tal_DECREF(key);
            if (v == nullptr) {
                // Only a missing key makes the byte undefined; any other exception ends the
                // decoding.
                if (!TalErr_ExceptionMatches(TalExc_LookupError)) return nullptr;
                TalErr_Clear();
                undefined = true;
            } else if (v == Tal_None) {
                undefined = true;
            } else if (TalLong_Check(v)) {
                long value = TalLong_AsLong(v);
                if ((value == -1 && TalErr_Occurred()) || value < 0 || value > TAL_UNICODE_MAX_CHAR) {
                    // Keeps the conversion's own error when there is one and reports the range
                    // only for a value that was read correctly.
                    if (!TalErr_Occurred())
                        TalErr_SetString(TalExc_TypeError, "character mapping must be in range(0x110000)");
                    Tal_DECREF(v);
                    return nullptr;
                }
                // The same marker as in a table, given as a number here and as a one-character str
                // below.
                if (value == 0xFFFE)
                    undefined = true;
                else if (_TalUnicodeWriter_WriteCharInline(&g.w, (Tal_UCS4)value) < 0) {
                    Tal_DECREF(v);
                    return nullptr;
                }
            } else if (TalUnicode_Check(v)) {
                if (TalUnicode_GET_LENGTH(v) == 1 && TalUnicode_READ_CHAR(v, 0) == 0xFFFE)
                    undefined = true;
                else if (_TalUnicodeWriter_WriteStr(&g.w, v) < 0) {
                    Tal_DECREF(v);
                    return nullptr;
                }
            } else {
                TalErr_SetString(TalExc_TypeError, "character mapping must return integer, None or str");
                Tal_DECREF(v);
                return nullptr;
            }
            // v is null when the key was missing, hence the null-tolerant release.
            Tal_XDECREF(v);
        }
        if (!undefined) {
            pos++;
            continue;
        }
        Tal_ssize_t newpos;
        if (decode_error(ce, "charmap", "character maps to <undefined>", in, pos, pos + 1, &newpos, &g.w) < 0)
            return nullptr;
        pos = newpos;
    }
    return g.finish();
}

/* ---- codecs by name --------------------------------------------------- */

enum BuiltinCodec {
    // Values start at 0, which leaves -1 free to mean "not built in" in _TalUnicode_BuiltinCodec.
    CODEC_UTF8,
    CODEC_LATIN1,
    CODEC_ASCII,
    CODEC_UTF16,
    CODEC_UTF16LE,
    CODEC_UTF16BE,
    CODEC_UTF32,
    CODEC_UTF32LE,
    CODEC_UTF32BE,
    CODEC_UTF7,
    CODEC_UNICODE_ESCAPE,
    CODEC_RAW_UNICODE_ESCAPE,
};

struct CodecName {
    // Compared byte for byte with the normalised encoding name, so an entry has to be written in
    // that normal form or it will not match.
    const char *name;
    BuiltinCodec codec;
};

/* Normalised names of the codecs built into str. */
const CodecName builtin_codec_names[] = {
    {"utf_8", CODEC_UTF8},
    {"utf8", CODEC_UTF8},
    {"u8", CODEC_UTF8},
    {"utf", CODEC_UTF8},
    {"latin_1", CODEC_LATIN1},
    {"latin1", CODEC_LATIN1},
    {"latin", CODEC_LATIN1},
    {"l1", CODEC_LATIN1},
    {"iso_8859_1", CODEC_LATIN1},
    {"iso8859_1", CODEC_LATIN1},
    {"8859", CODEC_LATIN1},
    {"cp819", CODEC_LATIN1},
    {"ascii", CODEC_ASCII},
    {"us_ascii", CODEC_ASCII},
    {"646", CODEC_ASCII},
    {"utf_16", CODEC_UTF16},
    {"utf16", CODEC_UTF16},
    {"u16", CODEC_UTF16},
    {"utf_16_le", CODEC_UTF16LE},
    {"utf_16le", CODEC_UTF16LE},
    {"utf_16_be", CODEC_UTF16BE},
    {"utf_16be", CODEC_UTF16BE},
    {"utf_32", CODEC_UTF32},
    {"utf32", CODEC_UTF32},
    {"u32", CODEC_UTF32},
    {"utf_32_le", CODEC_UTF32LE},
    {"utf_32le", CODEC_UTF32LE},
    {"utf_32_be", CODEC_UTF32BE},
    {"utf_32be", CODEC_UTF32BE},
    {"utf_7", CODEC_UTF7},
    {"utf7", CODEC_UTF7},
    {"u7", CODEC_UTF7},
    {"unicode_escape", CODEC_UNICODE_ESCAPE},
    {"raw_unicode_escape", CODEC_RAW_UNICODE_ESCAPE},
};

TalObject *builtin_decode(int codec, const char *s, Tal_ssize_t size, const char *errors) {
    // Gives the UTF-16 and UTF-32 decoders a byte order to read and update. The detected order is
    // dropped here.
    int bo;
    switch (codec) {
    case CODEC_UTF8:
        return utf8_decode(s, size, errors, nullptr);
    case CODEC_LATIN1:
        // Has no failing input, so the error policy is not passed on.
        return _TalUnicode_FromUCS1((const Tal_UCS1 *)s, size);
    case CODEC_ASCII:
        return ascii_decode(s, size, errors);
    case CODEC_UTF16:
        bo = 0;
        // Order 0 lets a mark choose. The LE and BE variants pass a fixed order, which makes the
        // decoder treat a mark as ordinary text.
        return utf16_decode(s, size, errors, &bo, nullptr);
    case CODEC_UTF16LE:
        bo = -1;
        return utf16_decode(s, size, errors, &bo, nullptr);
    case CODEC_UTF16BE:
        bo = 1;
        return utf16_decode(s, size, errors, &bo, nullptr);
    case CODEC_UTF32:
        bo = 0;
        return utf32_decode(s, size, errors, &bo, nullptr);
    case CODEC_UTF32LE:
        bo = -1;
        return utf32_decode(s, size, errors, &bo, nullptr);
    case CODEC_UTF32BE:
        bo = 1;
        return utf32_decode(s, size, errors, &bo, nullptr);
    case CODEC_UTF7:
        return utf7_decode(s, size, errors, nullptr);
    case CODEC_UNICODE_ESCAPE:
        // Uses the public function and not the inner decoder, since that is where warnings about
        // invalid escapes are issued.
        return TalUnicode_DecodeUnicodeEscape(s, size, errors);
    default:
        return raw_unicode_escape_decode(s, size, errors, nullptr);
    }
}

TalObject *builtin_encode(int codec, TalObject *u, const char *errors) {
    switch (codec) {
    case CODEC_UTF8:
        return utf8_encode(u, errors);
    case CODEC_LATIN1:
        return latin1_like_encode(u, errors, 256);
    case CODEC_ASCII:
        return latin1_like_encode(u, errors, 128);
    case CODEC_UTF16:
        return utf16_32_encode(u, errors, 0, 2);
    case CODEC_UTF16LE:
        return utf16_32_encode(u, errors, -1, 2);
    case CODEC_UTF16BE:
        return utf16_32_encode(u, errors, 1, 2);
    case CODEC_UTF32:
        return utf16_32_encode(u, errors, 0, 4);
    case CODEC_UTF32LE:
        return utf16_32_encode(u, errors, -1, 4);
    case CODEC_UTF32BE:
        return utf16_32_encode(u, errors, 1, 4);
    case CODEC_UTF7:
        // With both flags false, the optional characters and white space are written directly
        // wherever the category table allows it.
        return utf7_encode(u, false, false);
    case CODEC_UNICODE_ESCAPE:
        return escape_encode(u, false);
    default:
        return escape_encode(u, true);
    }
}

bool check_str(TalObject *u) {
    // Guards the public encoders, whose inner functions read the string's storage without looking
    // at its type.
    if (u == nullptr || !TalUnicode_Check(u)) {
        TalErr_BadArgument();
        return false;
    }
    return true;
}

/* The error handler of the locale functions: strict, surrogateescape or
   surrogatepass, -1 (ValueError set) for anything else. */
int locale_error_handler(const char *errors) {
    _Tal_error_handler h = _Tal_GetErrorHandler(errors);
    // The accepted handler values are returned as they are, and callers treat a negative result as
    // failure.
    if (h == _Tal_ERROR_STRICT || h == _Tal_ERROR_SURROGATEESCAPE || h == _Tal_ERROR_SURROGATEPASS) return h;
    TalErr_SetString(TalExc_ValueError, "unsupported error handler");
    return -1;
}

}  // namespace

int _TalUnicode_BuiltinCodec(const char *encoding) {
    char norm[64];
    // Normalising lets different spellings share one entry. A name that cannot be normalised into
    // 64 bytes is reported as not built in.
    if (_TalCodec_NormalizeEncoding(encoding, norm, sizeof norm) < 0) return -1;
    for (const CodecName &c : builtin_codec_names) {
        if (strcmp(c.name, norm) == 0) return c.codec;
    }
    return -1;
}

/* ---- UTF-8 ------------------------------------------------------------ */

int _TalUnicode_DecodeUTF8Writer(_TalUnicodeWriter *w, const char *s, Tal_ssize_t size, const char *errors,
                                 Tal_ssize_t *consumed) {
    // Appends to the caller's writer. Empty input leaves it unchanged and does not touch s.
    if (size == 0) {
        if (consumed != nullptr) *consumed = 0;
        return 0;
    }
    CodecErrors ce(errors);
    DecodeInput in(s, size);
    return utf8_decode_into(w, in, ce, consumed);
}

TalObject *TalUnicode_DecodeUTF8Stateful(const char *s, Tal_ssize_t size, const char *errors,
                                         Tal_ssize_t *consumed) {
    if (s == nullptr && size != 0) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    // The count goes to a local first, so the caller's variable keeps its value when decoding
    // fails.
    Tal_ssize_t done;
    TalObject *res = utf8_decode(s, size, errors, consumed ? &done : nullptr);
    if (res != nullptr && consumed != nullptr) *consumed = done;
    return res;
}

TalObject *TalUnicode_DecodeUTF8(const char *s, Tal_ssize_t size, const char *errors) {
    return TalUnicode_DecodeUTF8Stateful(s, size, errors, nullptr);
}

TalObject *_TalUnicode_EncodeUTF8(TalObject *u, const char *errors) { return utf8_encode(u, errors); }

TalObject *_TalUnicode_AsUTF8String(TalObject *u, const char *errors) {
    // The check is what sets this apart from _TalUnicode_EncodeUTF8, which expects its caller to
    // pass a str.
    if (!check_str(u)) return nullptr;
    return utf8_encode(u, errors);
}

TalObject *TalUnicode_AsUTF8String(TalObject *u) { return _TalUnicode_AsUTF8String(u, nullptr); }

/* ---- UTF-7, UTF-16, UTF-32 -------------------------------------------- */

TalObject *TalUnicode_DecodeUTF7Stateful(const char *s, Tal_ssize_t size, const char *errors,
                                         Tal_ssize_t *consumed) {
    // Written by the decoder only when its address is passed, and read below under the same
    // condition.
    Tal_ssize_t done;
    TalObject *res = utf7_decode(s, size, errors, consumed ? &done : nullptr);
    if (res != nullptr && consumed != nullptr) *consumed = done;
    return res;
}

TalObject *TalUnicode_DecodeUTF7(const char *s, Tal_ssize_t size, const char *errors) {
    return utf7_decode(s, size, errors, nullptr);
}

TalObject *_TalUnicode_EncodeUTF7(TalObject *u, int base64SetO, int base64WhiteSpace, const char *errors) {
    (void)errors; /* every character has a UTF-7 form */
    if (!check_str(u)) return nullptr;
    return utf7_encode(u, base64SetO != 0, base64WhiteSpace != 0);
}

TalObject *TalUnicode_DecodeUTF16Stateful(const char *s, Tal_ssize_t size, const char *errors, int *byteorder,
                                          Tal_ssize_t *consumed) {
    Tal_ssize_t done;
    // The decoder works on a copy of the byte order. The caller sees the detected order only after
    // success, so a failed call can be repeated with the same arguments.
    int bo = byteorder ? *byteorder : 0;
    TalObject *res = utf16_decode(s, size, errors, &bo, consumed ? &done : nullptr);
    if (res == nullptr) return nullptr;
    if (byteorder) *byteorder = bo;
    if (consumed != nullptr) *consumed = done;
    return res;
}

TalObject *TalUnicode_DecodeUTF16(const char *s, Tal_ssize_t size, const char *errors, int *byteorder) {
    return TalUnicode_DecodeUTF16Stateful(s, size, errors, byteorder, nullptr);
}

TalObject *_TalUnicode_EncodeUTF16(TalObject *u, const char *errors, int byteorder) {
    if (!check_str(u)) return nullptr;
    return utf16_32_encode(u, errors, byteorder, 2);
}

TalObject *TalUnicode_AsUTF16String(TalObject *u) { return _TalUnicode_EncodeUTF16(u, nullptr, 0); }

TalObject *TalUnicode_DecodeUTF32Stateful(const char *s, Tal_ssize_t size, const char *errors, int *byteorder,
                                          Tal_ssize_t *consumed) {
    Tal_ssize_t done;
    // Same arrangement as for UTF-16: order and count reach the caller only once there is a
    // result.
    int bo = byteorder ? *byteorder : 0;
    TalObject *res = utf32_decode(s, size, errors, &bo, consumed ? &done : nullptr);
    if (res == nullptr) return nullptr;
    if (byteorder) *byteorder = bo;
    if (consumed != nullptr) *consumed = done;
    return res;
}

TalObject *TalUnicode_DecodeUTF32(const char *s, Tal_ssize_t size, const char *errors, int *byteorder) {
    return TalUnicode_DecodeUTF32Stateful(s, size, errors, byteorder, nullptr);
}

TalObject *_TalUnicode_EncodeUTF32(TalObject *u, const char *errors, int byteorder) {
    if (!check_str(u)) return nullptr;
    return utf16_32_encode(u, errors, byteorder, 4);
}

TalObject *TalUnicode_AsUTF32String(TalObject *u) { return _TalUnicode_EncodeUTF32(u, nullptr, 0); }

/* ---- ASCII, Latin-1 --------------------------------------------------- */

TalObject *TalUnicode_DecodeASCII(const char *s, Tal_ssize_t size, const char *errors) {
    return ascii_decode(s, size, errors);
}

TalObject *_TalUnicode_AsASCIIString(TalObject *u, const char *errors) {
    if (!check_str(u)) return nullptr;
    return latin1_like_encode(u, errors, 128);
}

TalObject *TalUnicode_AsASCIIString(TalObject *u) { return _TalUnicode_AsASCIIString(u, nullptr); }

TalObject *TalUnicode_DecodeLatin1(const char *s, Tal_ssize_t size, const char *errors) {
    (void)errors; /* every byte is a Latin-1 character */
    return _TalUnicode_FromUCS1((const Tal_UCS1 *)s, size);
}

TalObject *_TalUnicode_AsLatin1String(TalObject *u, const char *errors) {
    if (!check_str(u)) return nullptr;
    return latin1_like_encode(u, errors, 256);
}

TalObject *TalUnicode_AsLatin1String(TalObject *u) { return _TalUnicode_AsLatin1String(u, nullptr); }

/* ---- escapes ---------------------------------------------------------- */

TalObject *_TalUnicode_DecodeUnicodeEscapeStateful(const char *s, Tal_ssize_t size, const char *errors,
                                                   Tal_ssize_t *consumed) {
    int first_invalid;
    TalObject *res = unicode_escape_decode(s, size, errors, consumed, &first_invalid);
    if (res == nullptr) return nullptr;
    if (first_invalid != -1) {
        // One variable carries both kinds of finding. An unknown escape character is a byte and at
        // most 0xFF, while an octal value is noted only when above that, so the size tells which
        // message fits.
        int r = first_invalid > 0xff ? TalErr_WarnFormat(TalExc_DeprecationWarning, 1,
                                                         "\"\\%o\" is an invalid octal escape sequence. "
                                                         "Such sequences will not work in the future.",
                                                         first_invalid)
                                     : TalErr_WarnFormat(TalExc_DeprecationWarning, 1,
                                                         "\"\\%c\" is an invalid escape sequence. "
                                                         "Such sequences will not work in the future.",
                                                         first_invalid);
        // Warnings can be configured to raise. The decoded text must then be dropped and the error
        // passed on.
        if (r < 0) {
            Tal_DECREF(res);
            return nullptr;
        }
    }
    return res;
}

TalObject *TalUnicode_DecodeUnicodeEscape(const char *s, Tal_ssize_t size, const char *errors) {
    return _TalUnicode_DecodeUnicodeEscapeStateful(s, size, errors, nullptr);
}

TalObject *_TalUnicode_DecodeRawUnicodeEscapeStateful(const char *s, Tal_ssize_t size, const char *errors,
                                                      Tal_ssize_t *consumed) {
    return raw_unicode_escape_decode(s, size, errors, consumed);
}

TalObject *TalUnicode_AsUnicodeEscapeString(TalObject *u) {
    if (!check_str(u)) return nullptr;
    return escape_encode(u, false);
}

TalObject *TalUnicode_DecodeRawUnicodeEscape(const char *s, Tal_ssize_t size, const char *errors) {
    return raw_unicode_escape_decode(s, size, errors, nullptr);
}

TalObject *TalUnicode_AsRawUnicodeEscapeString(TalObject *u) {
    if (!check_str(u)) return nullptr;
    return escape_encode(u, true);
}

/* ---- charmap ---------------------------------------------------------- */

TalObject *TalUnicode_DecodeCharmap(const char *s, Tal_ssize_t size, TalObject *mapping, const char *errors) {
    // Without a mapping each byte stands for the character of the same number, as in Latin-1.
    if (mapping == nullptr) return _TalUnicode_FromUCS1((const Tal_UCS1 *)s, size);
    return charmap_decode(s, size, mapping, errors);
}

TalObject *TalUnicode_AsCharmapString(TalObject *u, TalObject *mapping) {
    if (u == nullptr || mapping == nullptr) {
        TalErr_BadArgument();
        return nullptr;
    }
    if (!check_str(u)) return nullptr;
    return charmap_encode(u, mapping, nullptr);
}

TalObject *_TalUnicode_EncodeCharmap(TalObject *u, TalObject *mapping, const char *errors) {
    if (!check_str(u)) return nullptr;
    // The encoding counterpart of a missing mapping: Latin-1 with the caller's error policy, and
    // here None counts as missing too.
    if (mapping == nullptr || mapping == Tal_None) return latin1_like_encode(u, errors, 256);
    return charmap_encode(u, mapping, errors);
}

TalObject *TalUnicode_BuildEncodingMap(TalObject *string) {
    // Expects a decoding table with exactly one character for each of the 256 byte values.
    if (string == nullptr || !TalUnicode_Check(string) || TalUnicode_GET_LENGTH(string) != 256) {
        TalErr_BadArgument();
        return nullptr;
    }
    TalObject *map = TalDict_New();
    if (map == nullptr) return nullptr;
    for (int i = 0; i < 256; i++) {
        TalObject *key = TalLong_FromLong((long)TalUnicode_READ_CHAR(string, i));
        TalObject *value = key ? TalLong_FromLong(i) : nullptr;
        // Inverts the table: the character at index i becomes the key and i the value. If a
        // character occurs twice, the later index replaces the earlier one.
        int r = value ? TalDict_SetItem(map, key, value) : -1;
        // Both locals may be null after a failed allocation; the dictionary holds its own
        // references to what was stored.
        Tal_XDECREF(key);
        Tal_XDECREF(value);
        if (r < 0) {
            Tal_DECREF(map);
            return nullptr;
        }
    }
    return map;
}

/* ---- by name ---------------------------------------------------------- */

TalObject *TalUnicode_Decode(const char *s, Tal_ssize_t size, const char *encoding, const char *errors) {
    if (s == nullptr && size != 0) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    // Without an encoding name UTF-8 is used directly, with no name lookup.
    if (encoding == nullptr) return utf8_decode(s, size, errors, nullptr);
    int codec = _TalUnicode_BuiltinCodec(encoding);
    if (codec >= 0) return builtin_decode(codec, s, size, errors);
    // Codecs from the registry work on objects, so the raw memory is wrapped in a bytes object
    // first.
    TalObject *bytes = TalBytes_FromStringAndSize(s ? s : "", size);
    if (bytes == nullptr) return nullptr;
    TalObject *res = TalCodec_Decode(bytes, encoding, errors);
    Tal_DECREF(bytes);
    if (res == nullptr) return nullptr;
    // A registered codec may return any object, but this function promises a str.
    if (!TalUnicode_Check(res)) {
        TalErr_Format(TalExc_TypeError,
                      "'%.400s' decoder returned '%.400s' instead of 'str'; use codecs.decode() to decode to "
                      "arbitrary types",
                      encoding, Tal_TYPE(res)->tp_name);
        Tal_DECREF(res);
        return nullptr;
    }
    return res;
}

TalObject *TalUnicode_AsEncodedString(TalObject *u, const char *encoding, const char *errors) {
    if (!check_str(u)) return nullptr;
    if (encoding == nullptr) return utf8_encode(u, errors);
    int codec = _TalUnicode_BuiltinCodec(encoding);
    if (codec >= 0) return builtin_encode(codec, u, errors);
    TalObject *res = TalCodec_Encode(u, encoding, errors);
    if (res == nullptr) return nullptr;
    // bytes is the expected result and passes through. A bytearray is tolerated with a warning and
    // converted, and other types are refused.
    if (TalBytes_Check(res)) return res;
    if (TalByteArray_Check(res)) {
        if (TalErr_WarnFormat(TalExc_RuntimeWarning, 1,
                              "encoder %s returned bytearray instead of bytes; use codecs.encode() to encode to "
                              "arbitrary types",
                              encoding) < 0) {
            Tal_DECREF(res);
            return nullptr;
        }
        // A failed copy returns null with its error set, so b needs no check of its own.
        TalObject *b = TalBytes_FromStringAndSize(TalByteArray_AS_STRING(res), TalByteArray_GET_SIZE(res));
        Tal_DECREF(res);
        return b;
    }
    TalErr_Format(TalExc_TypeError,
                  "'%.400s' encoder returned '%.400s' instead of 'bytes'; use codecs.encode() to encode to "
                  "arbitrary types",
                  encoding, Tal_TYPE(res)->tp_name);
    Tal_DECREF(res);
    return nullptr;
}

TalObject *TalUnicode_FromEncodedObject(TalObject *obj, const char *encoding, const char *errors) {
    if (obj == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    // bytes skip the buffer protocol. str is rejected before it, with a clearer message than the
    // general one.
    if (TalBytes_Check(obj))
        return TalUnicode_Decode(TalBytes_AS_STRING(obj), TalBytes_GET_SIZE(obj), encoding, errors);
    if (TalUnicode_Check(obj)) {
        TalErr_SetString(TalExc_TypeError, "decoding str is not supported");
        return nullptr;
    }
    Tal_buffer view;
    if (TalObject_GetBuffer(obj, &view, TalBUF_SIMPLE) < 0) {
        // Replaces whatever the buffer request raised with a message that names the type.
        TalErr_Clear();
        TalErr_Format(TalExc_TypeError, "decoding to str: need a bytes-like object, %.80s found",
                      Tal_TYPE(obj)->tp_name);
        return nullptr;
    }
    TalObject *res = TalUnicode_Decode((const char *)view.buf, view.len, encoding, errors);
    // Released after decoding, because the view's memory is read until then, and on failure as
    // well.
    TalBuffer_Release(&view);
    return res;
}

const char *TalUnicode_GetDefaultEncoding(void) { return "utf-8"; }

/* ---- the file-system codec -------------------------------------------- */

TalObject *TalUnicode_DecodeFSDefaultAndSize(const char *s, Tal_ssize_t size) {
    // Undecodable bytes become lone surrogates, and TalUnicode_EncodeFSDefault turns them back, so
    // a file name that is not valid UTF-8 survives the round trip.
    return utf8_decode(s, size, "surrogateescape", nullptr);
}

TalObject *TalUnicode_DecodeFSDefault(const char *s) {
    if (s == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    return TalUnicode_DecodeFSDefaultAndSize(s, (Tal_ssize_t)strlen(s));
}

TalObject *TalUnicode_EncodeFSDefault(TalObject *u) {
    if (!check_str(u)) return nullptr;
    return utf8_encode(u, "surrogateescape");
}

namespace {
/* The path text or bytes of obj, following os.PathLike; NULL with
   TypeError when there is none. */
TalObject *fs_path_of(TalObject *obj) {
    if (TalUnicode_Check(obj) || TalBytes_Check(obj)) return Tal_NewRef(obj);
    // The method is fetched from the type and gets the object as its argument, so an attribute set
    // on the instance alone is not used.
    TalObject *func = TalObject_GetAttrString((TalObject *)Tal_TYPE(obj), "__fspath__");
    if (func == nullptr) {
        TalErr_Clear();
        TalErr_Format(TalExc_TypeError, "expected str, bytes or os.PathLike object, not %.200s",
                      Tal_TYPE(obj)->tp_name);
        return nullptr;
    }
    TalObject *path = TalObject_CallOneArg(func, obj);
    Tal_DECREF(func);
    if (path == nullptr) return nullptr;
    // The method's result is taken only if it is str or bytes; it is not asked for a path again.
    if (!TalUnicode_Check(path) && !TalBytes_Check(path)) {
        TalErr_Format(TalExc_TypeError, "expected %.200s.__fspath__() to return str or bytes, not %.200s",
                      Tal_TYPE(obj)->tp_name, Tal_TYPE(path)->tp_name);
        Tal_DECREF(path);
        return nullptr;
    }
    return path;
}
}  // namespace

int TalUnicode_FSConverter(TalObject *obj, void *result) {
    TalObject **out = (TalObject **)result;
    // Follows the argument parser's converter protocol: 1 or the cleanup value for success, 0 for
    // failure with an error set. A null obj is the later call that releases a result stored
    // earlier.
    if (obj == nullptr) {
        Tal_CLEAR(*out);
        return 1;
    }
    TalObject *path = fs_path_of(obj);
    if (path == nullptr) return 0;
    TalObject *bytes;
    if (TalUnicode_Check(path)) {
        bytes = TalUnicode_EncodeFSDefault(path);
        Tal_DECREF(path);
        if (bytes == nullptr) return 0;
    } else {
        // The reference from fs_path_of passes straight to the result, whereas the str branch
        // releases it after encoding.
        bytes = path;
    }
    // The two lengths differ when a null byte lies inside. Such a path would be cut short by
    // functions that take C strings.
    if (strlen(TalBytes_AS_STRING(bytes)) != (size_t)TalBytes_GET_SIZE(bytes)) {
        TalErr_SetString(TalExc_ValueError, "embedded null byte");
        Tal_DECREF(bytes);
        return 0;
    }
    *out = bytes;
    // Tells the parser to call again with a null obj if a later argument fails, so that the stored
    // reference is not leaked.
    return Tal_CLEANUP_SUPPORTED;
}

int TalUnicode_FSDecoder(TalObject *obj, void *result) {
    TalObject **out = (TalObject **)result;
    if (obj == nullptr) {
        Tal_CLEAR(*out);
        return 1;
    }
    TalObject *path;
    if (TalUnicode_Check(obj) || TalBytes_Check(obj)) {
        path = Tal_NewRef(obj);
    } else {
        path = fs_path_of(obj);
        if (path == nullptr) {
            // Only a TypeError is reworded for this function; an exception of another kind raised
            // by __fspath__ is passed on unchanged.
            if (TalErr_ExceptionMatches(TalExc_TypeError)) {
                TalErr_Clear();
                TalErr_Format(TalExc_TypeError, "path should be string, bytes, or os.PathLike, not %.200s",
                              Tal_TYPE(obj)->tp_name);
            }
            return 0;
        }
    }
    TalObject *text;
    if (TalBytes_Check(path)) {
        // bytes are decoded as file-system text, so the caller receives a str whichever form the
        // path had.
        text = TalUnicode_DecodeFSDefaultAndSize(TalBytes_AS_STRING(path), TalBytes_GET_SIZE(path));
        Tal_DECREF(path);
        if (text == nullptr) return 0;
    } else {
        text = path;
    }
    // Searches the decoded text for character 0; a result of 0 or more is its index.
    if (_TalUnicode_FindCharIn(TalUnicode_KIND(text), TalUnicode_DATA(text), 0, TalUnicode_GET_LENGTH(text), 0,
                               1) >= 0) {
        TalErr_SetString(TalExc_ValueError, "embedded null character");
        Tal_DECREF(text);
        return 0;
    }
    *out = text;
    return Tal_CLEANUP_SUPPORTED;
}

/* ---- the locale codec (UTF-8) ---------------------------------------- */

int _Tal_DecodeLocaleEx(const char *arg, wchar_t **wstr, size_t *wlen, const char **reason, int current_locale,
                        int errors) {
    (void)current_locale; /* the locale encoding is UTF-8 either way */
    // Result codes: 0 for success, -1 for no memory, -2 for undecodable input and -3 for an
    // unsupported policy. No exception is set here; TalUnicode_DecodeLocaleAndSize does that from
    // the code.
    if (errors != _Tal_ERROR_STRICT && errors != _Tal_ERROR_SURROGATEESCAPE && errors != _Tal_ERROR_SURROGATEPASS)
        return -3;
    size_t size = strlen(arg);
    // Each input byte produces at most one wide character, even when every byte is escaped, so
    // size + 1 entries suffice with the terminator.
    wchar_t *out = (wchar_t *)TalMem_RawMalloc((size + 1) * sizeof(wchar_t));
    if (out == nullptr) return -1;
    const unsigned char *p = (const unsigned char *)arg;
    size_t pos = 0, n = 0;
    while (pos < size) {
        unsigned char c = p[pos];
        if (c < 0x80) {
            out[n++] = c;
            pos++;
            continue;
        }
        // Number of continuation bytes that follow, or -1 for a byte that cannot start a sequence.
        // With -1 the loop below does not run, and why is already set.
        int need = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
        const char *why = need < 0 ? "invalid start byte" : nullptr;
        Tal_UCS4 ch = need == 1 ? c & 0x1F : need == 2 ? c & 0x0F : c & 0x07;
        bool surrogate_form = false;
        for (int k = 1; k <= need && why == nullptr; k++) {
            if (pos + (size_t)k >= size) {
                why = "unexpected end of data";
                break;
            }
            unsigned char b = p[pos + k];
            bool ok = is_cont(b);
            if (k == 1) {
                if (c == 0xE0 && b < 0xA0) ok = false;
                if (c == 0xF0 && b < 0x90) ok = false;
                if (c == 0xF4 && b > 0x8F) ok = false;
                // Noted instead of rejected at once, because ED A0 80 and its like encode
                // surrogates, which one of the three policies accepts.
                if (c == 0xED && b > 0x9F) surrogate_form = true;
            }
            if (!ok) why = "invalid continuation byte";
            ch = (ch << 6) | (b & 0x3F);
        }
        // Well-formed sequences are stored whole; a surrogate form counts as well-formed only
        // under surrogatepass.
        if (why == nullptr && (!surrogate_form || errors == _Tal_ERROR_SURROGATEPASS)) {
            out[n++] = (wchar_t)ch;
            pos += (size_t)need + 1;
            continue;
        }
        if (why == nullptr) why = "invalid continuation byte";
        if (errors == _Tal_ERROR_SURROGATEESCAPE) {
            // Escapes a single byte and tries again at the next one. ED A0 80 thus becomes U+DCED,
            // U+DCA0, U+DC80. c is at least 0x80 here, so the result stays within U+DC80 to
            // U+DCFF.
            out[n++] = (wchar_t)(0xDC00 + c);
            pos++;
            continue;
        }
        TalMem_RawFree(out);
        *wlen = pos;
        if (reason) *reason = why;
        return -2;
    }
    out[n] = 0;
    *wstr = out;
    if (wlen) *wlen = n;
    return 0;
}

int _Tal_EncodeLocaleEx(const wchar_t *text, char **str, size_t *error_pos, const char **reason,
                        int current_locale, int errors) {
    (void)current_locale;
    if (errors != _Tal_ERROR_STRICT && errors != _Tal_ERROR_SURROGATEESCAPE && errors != _Tal_ERROR_SURROGATEPASS)
        return -3;
    size_t len = wcslen(text);
    // Four bytes is the longest form of one character, and one more byte holds the terminator.
    char *out = (char *)TalMem_RawMalloc(len * 4 + 1);
    if (out == nullptr) return -1;
    unsigned char *p = (unsigned char *)out;
    for (size_t i = 0; i < len; i++) {
        Tal_UCS4 ch = (Tal_UCS4)text[i];
        bool bad = ch > TAL_UNICODE_MAX_CHAR;
        if (_TalUnicode_IsSurrogate(ch)) {
            // Reverses the escape of the decoder: U+DCED goes out as the single byte 0xED.
            if (errors == _Tal_ERROR_SURROGATEESCAPE && ch >= 0xDC80 && ch <= 0xDCFF) {
                *p++ = (unsigned char)(ch - 0xDC00);
                continue;
            }
            // Under surrogatepass a surrogate falls through to the three-byte form below. Under
            // the other two policies any surrogate not handled above is an error.
            if (errors != _Tal_ERROR_SURROGATEPASS) bad = true;
        }
        if (bad) {
            TalMem_RawFree(out);
            // Gives the index of the wide character, which TalUnicode_EncodeLocale uses as the
            // start of the error range.
            if (error_pos) *error_pos = i;
            if (reason) *reason = "encoding error";
            return -2;
        }
        if (ch < 0x80)
            *p++ = (unsigned char)ch;
        else if (ch < 0x800) {
            *p++ = (unsigned char)(0xC0 | (ch >> 6));
            *p++ = (unsigned char)(0x80 | (ch & 0x3F));
        } else if (ch < 0x10000) {
            *p++ = (unsigned char)(0xE0 | (ch >> 12));
            *p++ = (unsigned char)(0x80 | ((ch >> 6) & 0x3F));
            *p++ = (unsigned char)(0x80 | (ch & 0x3F));
        } else {
            *p++ = (unsigned char)(0xF0 | (ch >> 18));
            *p++ = (unsigned char)(0x80 | ((ch >> 12) & 0x3F));
            *p++ = (unsigned char)(0x80 | ((ch >> 6) & 0x3F));
            *p++ = (unsigned char)(0x80 | (ch & 0x3F));
        }
    }
    *p = 0;
    *str = out;
    return 0;
}

TalObject *TalUnicode_DecodeLocaleAndSize(const char *str, Tal_ssize_t len, const char *errors) {
    if (str == nullptr || len < 0) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    // The decoder finds the end by strlen, so the text must be terminated at len and have no null
    // byte before it. str[len] is read, so that byte must belong to the caller's memory.
    if (str[len] != '\0' || (size_t)len != strlen(str)) {
        TalErr_SetString(TalExc_ValueError, "embedded null byte");
        return nullptr;
    }
    // Settles the policy first. Only the three supported values reach _Tal_DecodeLocaleEx, so its
    // -3 cannot occur below.
    int handler = locale_error_handler(errors);
    if (handler < 0) return nullptr;
    wchar_t *wstr;
    size_t wlen;
    const char *reason = nullptr;
    int r = _Tal_DecodeLocaleEx(str, &wstr, &wlen, &reason, 0, handler);
    if (r == -1) return TalErr_NoMemory();
    if (r == -2) {
        // After -2, wlen holds the position of the failing byte and not a length, and wstr was not
        // set, so there is nothing to free.
        TalObject *exc =
            TalUnicodeDecodeError_Create("locale", str, len, (Tal_ssize_t)wlen, (Tal_ssize_t)wlen + 1, reason);
        if (exc != nullptr) {
            raise_exception_object(exc);
            // Raising does not take over the local reference, so it is dropped here.
            Tal_DECREF(exc);
        }
        return nullptr;
    }
    TalObject *res = TalUnicode_FromWideChar(wstr, (Tal_ssize_t)wlen);
    TalMem_RawFree(wstr);
    return res;
}

TalObject *TalUnicode_DecodeLocale(const char *str, const char *errors) {
    if (str == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    return TalUnicode_DecodeLocaleAndSize(str, (Tal_ssize_t)strlen(str), errors);
}

TalObject *TalUnicode_EncodeLocale(TalObject *unicode, const char *errors) {
    if (!check_str(unicode)) return nullptr;
    int handler = locale_error_handler(errors);
    if (handler < 0) return nullptr;
    wchar_t *wstr = TalUnicode_AsWideCharString(unicode, nullptr);
    if (wstr == nullptr) return nullptr;
    char *bytes;
    size_t error_pos;
    const char *reason = nullptr;
    int r = _Tal_EncodeLocaleEx(wstr, &bytes, &error_pos, &reason, 0, handler);
    // The wide copy is no longer needed whatever the outcome, so it is freed before the result
    // code is looked at.
    TalMem_Free(wstr);
    if (r == -1) return TalErr_NoMemory();
    if (r == -2) {
        TalObject *exc = TalObject_CallFunction(TalExc_UnicodeEncodeError, "sOnns", "locale", unicode,
                                                (Tal_ssize_t)error_pos, (Tal_ssize_t)error_pos + 1, reason);
        if (exc != nullptr) {
            raise_exception_object(exc);
            Tal_DECREF(exc);
        }
        return nullptr;
    }
    // The encoder ends its output with a null byte, which is where the copy stops.
    TalObject *res = TalBytes_FromString(bytes);
    TalMem_RawFree(bytes);
    return res;
}

/* ---- character names --------------------------------------------------- */

_TalUnicode_NameCAPI *_TalUnicode_GetNameCAPI() {
    // Kept for the life of the process once found. A failed import leaves it null, so the next
    // call tries again.
    static _TalUnicode_NameCAPI *capi = nullptr;
    if (capi != nullptr) return capi;
    // Puts aside an exception that may already be pending, so the import runs with a clean state.
    // Its own failure is cleared and the earlier exception restored; callers learn of a failure
    // only through the null result.
    TalObject *saved = TalErr_GetRaisedException();
    capi = (_TalUnicode_NameCAPI *)TalCapsule_Import("chardb._ucnhash_CAPI", 1);
    TalErr_Clear();
    TalErr_SetRaisedException(saved);
    return capi;
}
