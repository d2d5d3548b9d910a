/* The text writer: builds a str in one buffer that grows as characters
   arrive.

   The buffer is itself a str of the kind that the widest character so far
   needs; a wider character copies it to a wider kind. With overallocation
   the buffer grows by a quarter beyond what is asked, so a writer fed many
   small pieces stays linear. A writer whose first and only write is a whole
   str keeps that str ("read-only" mode) and copies it only when more
   follows. Finishing shrinks the buffer to the written length and narrows
   its kind if the characters allow.

   _TalUnicodeWriter is the inline form kept on the caller's stack; the
   public TalUnicodeWriter is a heap-allocated one with checked arguments. */
#include "Tal.h"
#include "internal/unicode.h"

namespace {

// Reloads the fields cached from the buffer. It must run after each change of buffer, because the
// write methods store through w->data and w->kind without looking at the str again.
void writer_update(_TalUnicodeWriter *w) {
    w->maxchar = TalUnicode_MAX_CHAR_VALUE(w->buffer);
    w->data = TalUnicode_DATA(w->buffer);
    if (!w->readonly) {
        w->kind = TalUnicode_KIND(w->buffer);
        w->size = TalUnicode_GET_LENGTH(w->buffer);
    } else {
        /* size 0 and kind 0 make the next write copy the buffer */
        w->kind = 0;
        w->size = 0;
    }
}

// Picks the length to allocate for newlen needed characters. With overallocation 100 becomes 125,
// while 3 stays 3 because 3 / 4 is 0. When the extra quarter would overflow it is left out and the
// exact length is used. min_length then acts as a floor.
Tal_ssize_t writer_grown_length(const _TalUnicodeWriter *w, Tal_ssize_t newlen) {
    if (w->overallocate && newlen <= TAL_SSIZE_T_MAX - newlen / 4) newlen += newlen / 4;
    if (newlen < w->min_length) newlen = w->min_length;
    return newlen;
}

/* Replaces the buffer by a new one of newlen characters up to maxchar,
   keeping what was written. */
int writer_rebuffer(_TalUnicodeWriter *w, Tal_ssize_t newlen, Tal_UCS4 maxchar) {
    TalObject *nb = TalUnicode_New(newlen, maxchar);
    if (nb == nullptr) return -1;
    if (w->buffer != nullptr) {
        // Only the first pos characters hold text. The copy must come before the old buffer is
        // released, and a failed allocation above leaves the writer with its old buffer intact.
        _TalUnicode_FastCopyCharacters(nb, 0, w->buffer, 0, w->pos);
        Tal_DECREF(w->buffer);
    }
    w->buffer = nb;
    // Cleared before writer_update, which would otherwise record kind 0 and size 0 for a buffer
    // the writer may now write into.
    w->readonly = 0;
    writer_update(w);
    return 0;
}

}  // namespace

void _TalUnicodeWriter_Init(_TalUnicodeWriter *w) {
    memset(w, 0, sizeof(*w));
    w->min_char = 127; /* ASCII is the narrowest buffer */
    w->kind = 0;
}

// Makes room for length more characters up to maxchar, without moving pos. Afterwards the cached
// data, kind and size may all have changed, so callers read them only once this has returned.
int _TalUnicodeWriter_PrepareInternal(_TalUnicodeWriter *w, Tal_ssize_t length, Tal_UCS4 maxchar) {
    if (length <= 0 && maxchar <= w->maxchar) return 0;
    if (maxchar > TAL_UNICODE_MAX_CHAR) {
        TalErr_SetString(TalExc_SystemError, "invalid maximum character passed to the text writer");
        return -1;
    }
    maxchar = Tal_MAX(maxchar, w->min_char);
    // Written as a subtraction so that the test itself cannot overflow; the sum pos + length below
    // is then known to fit.
    if (length > TAL_SSIZE_T_MAX - w->pos) {
        TalErr_NoMemory();
        return -1;
    }
    Tal_ssize_t newlen = w->pos + Tal_MAX(length, (Tal_ssize_t)0);
    if (w->buffer == nullptr) {
        // A request for zero characters still gets a buffer of one character.
        return writer_rebuffer(w, Tal_MAX(writer_grown_length(w, newlen), (Tal_ssize_t)1), maxchar);
    }
    // With pos 90 and size 100, a write of 20 needs 110 characters and, with overallocation, gets
    // 137. A read-only buffer comes here whatever its length, since it must be copied before
    // anything is written.
    if (newlen > w->size || w->readonly) {
        newlen = writer_grown_length(w, newlen);
        if (maxchar > w->maxchar || w->readonly || w->kind == 0) {
            // Takes the wider of the two limits, so the text already written still fits when the
            // new text is narrower.
            return writer_rebuffer(w, newlen, Tal_MAX(maxchar, w->maxchar));
        }
        // The resize gets the address of w->buffer and may put another str there, so the cached
        // pointer has to be refreshed before the next write.
        if (_TalUnicode_ResizeInternal(&w->buffer, newlen) < 0) return -1;
        writer_update(w);
        return 0;
    }
    // There is room enough but the characters are too wide: the copy keeps the present size, so
    // the spare space is not lost.
    if (maxchar > w->maxchar) return writer_rebuffer(w, w->size, maxchar);
    return 0;
}

int _TalUnicodeWriter_WriteFill(_TalUnicodeWriter *w, Tal_UCS4 ch, Tal_ssize_t n) {
    if (n <= 0) return 0;
    if (_TalUnicodeWriter_Prepare(w, n, ch) < 0) return -1;
    _TalUnicode_FastFill(w->buffer, w->pos, n, ch);
    w->pos += n;
    return 0;
}

int _TalUnicodeWriter_WriteUCS4Array(_TalUnicodeWriter *w, const Tal_UCS4 *s, Tal_ssize_t n) {
    if (n <= 0) return 0;
    // One scan for the widest character up front means the buffer is changed at most once, and
    // kind and data stay fixed during the loop.
    Tal_UCS4 maxchar = _TalUnicode_MaxCharOf(4, s, n);
    if (_TalUnicodeWriter_Prepare(w, n, maxchar) < 0) return -1;
    for (Tal_ssize_t i = 0; i < n; i++) TalUnicode_WRITE(w->kind, w->data, w->pos + i, s[i]);
    w->pos += n;
    return 0;
}

int _TalUnicodeWriter_WriteChar(_TalUnicodeWriter *w, Tal_UCS4 ch) {
    return _TalUnicodeWriter_WriteCharInline(w, ch);
}

int _TalUnicodeWriter_WriteStr(_TalUnicodeWriter *w, TalObject *str) {
    Tal_ssize_t len = TalUnicode_GET_LENGTH(str);
    // An empty str is not adopted as the buffer, so a later whole str can still be shared.
    if (len == 0) return 0;
    Tal_UCS4 maxchar = TalUnicode_MAX_CHAR_VALUE(str);
    if (maxchar > w->maxchar || len > w->size - w->pos) {
        // Sharing needs a writer that has no buffer yet, does not overallocate, and is given an
        // exact str, not a subclass instance. Writers from TalUnicodeWriter_Create overallocate,
        // so they copy instead.
        if (w->buffer == nullptr && !w->overallocate && TalUnicode_CheckExact(str)) {
            w->readonly = 1;
            w->buffer = Tal_NewRef(str);
            writer_update(w);
            // After adopting a str of 5 characters pos is 5 and size 0, so the room left counts as
            // -5 and any further write has to go through the prepare step.
            w->pos += len;
            return 0;
        }
        if (_TalUnicodeWriter_PrepareInternal(w, len, maxchar) < 0) return -1;
    }
    _TalUnicode_FastCopyCharacters(w->buffer, w->pos, str, 0, len);
    w->pos += len;
    return 0;
}

// The caller must ensure that 0 <= start and end <= the length of str; nothing here checks it. An
// empty or reversed range writes nothing.
int _TalUnicodeWriter_WriteSubstring(_TalUnicodeWriter *w, TalObject *str, Tal_ssize_t start, Tal_ssize_t end) {
    if (start == 0 && end == TalUnicode_GET_LENGTH(str)) return _TalUnicodeWriter_WriteStr(w, str);
    Tal_ssize_t len = end - start;
    if (len <= 0) return 0;
    Tal_UCS4 maxchar = TalUnicode_MAX_CHAR_VALUE(str);
    // The limit of the whole str may come from characters outside the range. Scanning the range
    // avoids widening the buffer needlessly, and is skipped when the buffer already takes the
    // whole str's limit.
    if (maxchar > w->maxchar) maxchar = _TalUnicode_FindMaxChar(str, start, end);
    if (_TalUnicodeWriter_Prepare(w, len, maxchar) < 0) return -1;
    _TalUnicode_FastCopyCharacters(w->buffer, w->pos, str, start, len);
    w->pos += len;
    return 0;
}

// A len of -1 means the text ends at a NUL byte; other negative values write nothing. The buffer
// is prepared for 127 without scanning, so the bytes must really be ASCII.
int _TalUnicodeWriter_WriteASCIIString(_TalUnicodeWriter *w, const char *str, Tal_ssize_t len) {
    if (len == -1) len = (Tal_ssize_t)strlen(str);
    if (len <= 0) return 0;
    if (_TalUnicodeWriter_Prepare(w, len, 127) < 0) return -1;
    const Tal_UCS1 *s = (const Tal_UCS1 *)str;
    if (w->kind == 1) {
        memcpy((Tal_UCS1 *)w->data + w->pos, s, (size_t)len);
    } else {
        for (Tal_ssize_t i = 0; i < len; i++) TalUnicode_WRITE(w->kind, w->data, w->pos + i, s[i] & 0x7f);
    }
    w->pos += len;
    return 0;
}

int _TalUnicodeWriter_WriteLatin1String(_TalUnicodeWriter *w, const char *str, Tal_ssize_t len) {
    if (len == -1) len = (Tal_ssize_t)strlen(str);
    if (len <= 0) return 0;
    const Tal_UCS1 *s = (const Tal_UCS1 *)str;
    // The scan keeps the buffer ASCII when no byte is above 127.
    if (_TalUnicodeWriter_Prepare(w, len, _TalUnicode_MaxCharOf(1, s, len)) < 0) return -1;
    if (w->kind == 1) {
        memcpy((Tal_UCS1 *)w->data + w->pos, s, (size_t)len);
    } else {
        for (Tal_ssize_t i = 0; i < len; i++) TalUnicode_WRITE(w->kind, w->data, w->pos + i, s[i]);
    }
    w->pos += len;
    return 0;
}

TalObject *_TalUnicodeWriter_Finish(_TalUnicodeWriter *w) {
    TalObject *str = w->buffer;
    // Ownership leaves the writer at once, so a later _TalUnicodeWriter_Dealloc finds nothing to
    // release, whichever way this function ends.
    w->buffer = nullptr;
    if (w->pos == 0) {
        Tal_XDECREF(str);
        return _TalUnicode_GetEmpty();
    }
    // A shared str was adopted whole, so pos equals its length and it can be returned as it
    // stands. It must not be resized, as others may hold it.
    if (w->readonly) return str;
    if (w->pos == 1) {
        Tal_UCS4 ch = TalUnicode_READ_CHAR(str, 0);
        if (ch < 256) {
            Tal_DECREF(str);
            return _TalUnicode_GetLatin1Char((Tal_UCS1)ch);
        }
    }
    if (TalUnicode_GET_LENGTH(str) != w->pos) {
        if (_TalUnicode_ResizeInternal(&str, w->pos) < 0) {
            Tal_DECREF(str);
            return nullptr;
        }
    }
    // The buffer can be of a wider kind than the final text needs, for instance when pos was moved
    // back after a failed decode.
    return _TalUnicode_Canonical(str);
}

void _TalUnicodeWriter_Dealloc(_TalUnicodeWriter *w) { Tal_CLEAR(w->buffer); }

/* ---- the public writer ---------------------------------------------- */

struct TalUnicodeWriter {
    _TalUnicodeWriter w;
};

// Allocates no buffer yet: length is only kept as the floor for the first allocation, so a length
// of 100 and a first write of 3 characters give a buffer of 100. Zero is accepted.
TalUnicodeWriter *TalUnicodeWriter_Create(Tal_ssize_t length) {
    if (length < 0) {
        TalErr_SetString(TalExc_ValueError, "length must be positive");
        return nullptr;
    }
    TalUnicodeWriter *writer = (TalUnicodeWriter *)TalMem_Malloc(sizeof(TalUnicodeWriter));
    if (writer == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    _TalUnicodeWriter_Init(&writer->w);
    writer->w.min_length = length;
    writer->w.overallocate = 1;
    return writer;
}

void TalUnicodeWriter_Discard(TalUnicodeWriter *writer) {
    if (writer == nullptr) return;
    _TalUnicodeWriter_Dealloc(&writer->w);
    TalMem_Free(writer);
}

// The writer is freed even when finishing fails and nullptr is returned, so it must not be used or
// discarded afterwards.
TalObject *TalUnicodeWriter_Finish(TalUnicodeWriter *writer) {
    TalObject *res = _TalUnicodeWriter_Finish(&writer->w);
    TalMem_Free(writer);
    return res;
}

int TalUnicodeWriter_WriteChar(TalUnicodeWriter *writer, Tal_UCS4 ch) {
    if (ch > TAL_UNICODE_MAX_CHAR) {
        TalErr_SetString(TalExc_ValueError, "character must be in range(0x110000)");
        return -1;
    }
    return _TalUnicodeWriter_WriteCharInline(&writer->w, ch);
}

int TalUnicodeWriter_WriteUTF8(TalUnicodeWriter *writer, const char *str, Tal_ssize_t size) {
    if (size < 0) size = (Tal_ssize_t)strlen(str);
    return _TalUnicode_DecodeUTF8Writer(&writer->w, str, size, nullptr, nullptr);
}

/* The text is promised to be ASCII; bytes above 127 are kept as Latin-1
   characters rather than breaking the str's invariants. */
int TalUnicodeWriter_WriteASCII(TalUnicodeWriter *writer, const char *str, Tal_ssize_t size) {
    if (size < 0) size = (Tal_ssize_t)strlen(str);
    return _TalUnicodeWriter_WriteLatin1String(&writer->w, str, size);
}

int TalUnicodeWriter_WriteWideChar(TalUnicodeWriter *writer, const wchar_t *str, Tal_ssize_t size) {
    if (size < 0) size = (Tal_ssize_t)wcslen(str);
    // A negative size is resolved above because TalUnicodeWriter_WriteUCS4 rejects it. The cast
    // relies on wchar_t being four bytes wide.
    return TalUnicodeWriter_WriteUCS4(writer, (Tal_UCS4 *)str, size);
}

int TalUnicodeWriter_WriteUCS4(TalUnicodeWriter *writer, Tal_UCS4 *str, Tal_ssize_t size) {
    if (size < 0) {
        TalErr_SetString(TalExc_ValueError, "size must be positive");
        return -1;
    }
    // The whole array is checked before anything is written, so a bad character leaves the writer
    // unchanged.
    for (Tal_ssize_t i = 0; i < size; i++) {
        if (str[i] > TAL_UNICODE_MAX_CHAR) {
            TalErr_Format(TalExc_ValueError, "character U+%x is not in range [U+0000; U+10ffff]",
                          (unsigned int)str[i]);
            return -1;
        }
    }
    return _TalUnicodeWriter_WriteUCS4Array(&writer->w, str, size);
}

int TalUnicodeWriter_WriteStr(TalUnicodeWriter *writer, TalObject *obj) {
    // Instances of str subclasses go through TalObject_Str like any other object, so their own
    // conversion is honoured.
    if (TalUnicode_CheckExact(obj)) return _TalUnicodeWriter_WriteStr(&writer->w, obj);
    TalObject *s = TalObject_Str(obj);
    if (s == nullptr) return -1;
    int r = _TalUnicodeWriter_WriteStr(&writer->w, s);
    Tal_DECREF(s);
    return r;
}

int TalUnicodeWriter_WriteRepr(TalUnicodeWriter *writer, TalObject *obj) {
    TalObject *s = TalObject_Repr(obj);
    if (s == nullptr) return -1;
    int r = _TalUnicodeWriter_WriteStr(&writer->w, s);
    Tal_DECREF(s);
    return r;
}

int TalUnicodeWriter_WriteSubstring(TalUnicodeWriter *writer, TalObject *str, Tal_ssize_t start, Tal_ssize_t end) {
    if (str == nullptr || !TalUnicode_Check(str)) {
        TalErr_Format(TalExc_TypeError, "expect str, not %.100s", str ? Tal_TYPE(str)->tp_name : "NULL");
        return -1;
    }
    // Together with the test of end below, this establishes 0 <= start <= end <= length, which the
    // inner function relies on. For a str of 5 characters, 1 to 6 is refused and 5 to 5 writes
    // nothing.
    if (start < 0 || start > end) {
        TalErr_SetString(TalExc_ValueError, "invalid start argument");
        return -1;
    }
    if (end > TalUnicode_GET_LENGTH(str)) {
        TalErr_SetString(TalExc_ValueError, "invalid end argument");
        return -1;
    }
    return _TalUnicodeWriter_WriteSubstring(&writer->w, str, start, end);
}

int TalUnicodeWriter_Format(TalUnicodeWriter *writer, const char *format, ...) {
    va_list vargs;
    va_start(vargs, format);
    int r = _TalUnicode_FormatToWriter(&writer->w, format, &vargs);
    va_end(vargs);
    return r;
}

int TalUnicodeWriter_DecodeUTF8Stateful(TalUnicodeWriter *writer, const char *string, Tal_ssize_t length,
                                        const char *errors, Tal_ssize_t *consumed) {
    if (length < 0) {
        TalErr_SetString(TalExc_ValueError, "length must be positive");
        if (consumed != nullptr) *consumed = 0;
        return -1;
    }
    Tal_ssize_t old_pos = writer->w.pos;
    int r = _TalUnicode_DecodeUTF8Writer(&writer->w, string, length, errors, consumed);
    if (r < 0) {
        // Moving pos back drops whatever was decoded before the error. The buffer may stay larger
        // or wider, but characters beyond pos are not part of the text and the next write
        // overwrites them.
        writer->w.pos = old_pos;
        if (consumed != nullptr) *consumed = 0;
    }
    return r;
}
