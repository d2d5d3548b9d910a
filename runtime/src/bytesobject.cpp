/* The immutable byte string `bytes`: creation, the native interface
   (TalBytes_*), the type's slots and its iterator, and the start-up of the
   whole byte-string area (_TalBytes_InitTypes). Part of libtalvo3.14.

   Layout: the variable head keeps the length (offset 16), the cached hash
   follows (offset 24), then the data (offset 32) and one zero byte after
   it. The empty bytes object and the 256 one-byte objects are immortal
   records filled when the library is loaded, so that they exist before any
   area starts. The methods shared with bytearray live in
   bytes_methods.cpp, the %-formatting in bytes_format.cpp. */
#include "Tal.h"
#include "internal/bytes.h"
#include "internal/bytes_wrap.h"
#include "internal/state.h"

#include <stddef.h>
#include <string.h>

// Creates, converts, resizes and exposes immutable byte strings. Results of known length come from
// TalBytes_FromStringAndSize, which hands out a shared record for size zero or a given single byte
// and otherwise a fresh object; callers that pass no data must fill the bytes before the object is
// seen elsewhere. Results of unknown length grow in a byte writer. In-place size changes are
// confined to _TalBytes_Resize and need an unshared exact object. The slots work on data pointer
// and length, while _TalBytes_Kind tells the common helpers how to build a bytes result.
#define BYTES_HEADER_SIZE ((Tal_ssize_t)offsetof(TalBytesObject, ob_sval))

/* The layout is read by tools outside the process. */
static_assert(offsetof(TalVarObject, ob_size) == 16, "bytes size at offset 16");
static_assert(offsetof(TalBytesObject, ob_shash) == 24, "bytes hash at offset 24");
static_assert(offsetof(TalBytesObject, ob_sval) == 32, "bytes data at offset 32");
// A one-byte record needs its data byte at offset 32 and the terminator at offset 33, so the
// struct must span at least 34 bytes. Without that room, filling one entry of bytes_characters
// would write into the next one.
static_assert(sizeof(TalBytesObject) >= offsetof(TalBytesObject, ob_sval) + 2, "room for a one-byte singleton");

/* ---- immortal singletons --------------------------------------------- */

static TalBytesObject bytes_empty;
// Indexed by the unsigned value of the byte, so the byte 0xff is found at index 255.
static TalBytesObject bytes_characters[256];

// Sets up one static record in place, with no allocation. For size 0, c must be 0, since
// ob_sval[0] is then the terminator itself; for size 1 the terminator goes one byte further.
static void bytes_fill_singleton(TalBytesObject *op, Tal_ssize_t size, unsigned char c) {
    op->ob_base.ob_base.ob_refcnt_full = _Tal_STATIC_IMMORTAL_REFCNT;
    op->ob_base.ob_base.ob_type = &TalBytes_Type;
    op->ob_base.ob_size = size;
    // -1 marks the hash as not computed yet; bytes_hash fills it in on first use.
    op->ob_shash = -1;
    op->ob_sval[0] = (char)c;
    if (size == 1) {
        /* The terminator lies in the struct's padding, past the declared
           one-byte array: address it from the object itself. */
        reinterpret_cast<char *>(op)[BYTES_HEADER_SIZE + 1] = '\0';
    }
}

/* Filled at load time: other areas may make bytes during their own start. */
static const bool bytes_singletons_filled = [] {
    bytes_fill_singleton(&bytes_empty, 0, 0);
    for (int c = 0; c < 256; c++) {
        bytes_fill_singleton(&bytes_characters[c], 1, (unsigned char)c);
    }
    return true;
}();

static TalObject *bytes_get_empty(void) { return (TalObject *)&bytes_empty; }

// Reports whether the load-time filling has run. The records themselves are not touched again
// here, so a repeated call changes nothing.
int _TalBytes_InitSingletons(void) { return bytes_singletons_filled ? 0 : -1; }

/* ---- allocation ------------------------------------------------------- */

/* A fresh exact bytes object with uninitialised data of `size` bytes. */
static TalBytesObject *bytes_alloc(Tal_ssize_t size) {
    // The request below is header plus data plus terminator, so the limit is checked by
    // subtraction before the sum is formed; adding first could overflow the signed type. The
    // caller must already have ruled out a negative size.
    if (size > TAL_SSIZE_T_MAX - BYTES_HEADER_SIZE - 1) {
        TalErr_SetString(TalExc_OverflowError, "byte string is too large");
        return nullptr;
    }
    // The size is counted from the data offset rather than from sizeof, which would include the
    // struct's padding. For 5 data bytes the request is 32 + 5 + 1 = 38 bytes, and the terminator
    // lands at offset 37.
    TalBytesObject *op = (TalBytesObject *)TalObject_Malloc((size_t)(BYTES_HEADER_SIZE + size + 1));
    if (op == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    TalObject_InitVar((TalVarObject *)op, &TalBytes_Type, size);
    op->ob_shash = -1;
    op->ob_sval[size] = '\0';
    return op;
}

// The central constructor. With str null the data is left uninitialised for the caller to write,
// but a size of 0 still yields the shared empty object, so such a caller must write nothing when
// the size is 0. The zero byte after the data is in place in either case.
TalObject *TalBytes_FromStringAndSize(const char *str, Tal_ssize_t size) {
    if (size < 0) {
        TalErr_SetString(TalExc_SystemError, "Negative size passed to TalBytes_FromStringAndSize");
        return nullptr;
    }
    if (size == 0) {
        return bytes_get_empty();
    }
    // A null str must not lead to a shared record here: the caller is going to write into the
    // result, and that would change a one-byte object used everywhere. Such a request falls
    // through to a fresh allocation. The cast keeps the index in 0 to 255 where char is signed.
    if (size == 1 && str != nullptr) {
        return (TalObject *)&bytes_characters[(unsigned char)*str];
    }
    TalBytesObject *op = bytes_alloc(size);
    if (op == nullptr) {
        return nullptr;
    }
    if (str != nullptr) {
        memcpy(op->ob_sval, str, (size_t)size);
    }
    return (TalObject *)op;
}

// Copies up to the first zero byte, so data with embedded zeros needs TalBytes_FromStringAndSize
// and an explicit length.
TalObject *TalBytes_FromString(const char *str) {
    if (str == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    size_t size = strlen(str);
    // Compared as size_t, before the conversion to the signed type, so that an enormous length
    // cannot turn negative on the way.
    if (size > (size_t)(TAL_SSIZE_T_MAX - BYTES_HEADER_SIZE - 1)) {
        TalErr_SetString(TalExc_OverflowError, "byte string is too large");
        return nullptr;
    }
    return TalBytes_FromStringAndSize(str, (Tal_ssize_t)size);
}

static TalObject *bytes_make(const char *data, Tal_ssize_t n) { return TalBytes_FromStringAndSize(data, n); }

static char *bytes_data(TalObject *o) { return TalBytes_AS_STRING(o); }

// The bundle passed to code that serves more than one byte-string type: a name, a constructor and
// a data accessor. Joining, hex parsing and the shared methods receive it from this file and so
// need no knowledge of this type. The constructor follows the rules of TalBytes_FromStringAndSize,
// shared records included.
const TalBytesKind _TalBytes_Kind = {"bytes", bytes_make, bytes_data};

/* ---- conversions from other objects ----------------------------------- */

static TalObject *bytes_from_buffer(TalObject *x) {
    // The view has to be released on both the successful and the failing path once it has been
    // obtained, which is why a copy error clears result and falls through instead of returning at
    // once.
    Tal_buffer view;
    if (TalObject_GetBuffer(x, &view, TalBUF_FULL_RO) < 0) {
        return nullptr;
    }
    TalObject *result = TalBytes_FromStringAndSize(nullptr, view.len);
    // A length of 0 gives the shared empty object, so the copy is skipped then. The copy goes
    // through TalBuffer_ToContiguous because the exporter's memory may be strided; a plain memcpy
    // would take the bytes in the wrong order.
    if (result != nullptr && view.len > 0 &&
        TalBuffer_ToContiguous(TalBytes_AS_STRING(result), &view, view.len, 'C') < 0) {
        Tal_CLEAR(result);
    }
    TalBuffer_Release(&view);
    return result;
}

/* Appends the byte value of item to the writer; -1 with an exception. */
static int bytes_append_item(_TalBytesWriter *writer, char **str, TalObject *item) {
    // -1 can be a real value as well as the error mark, so the exception state decides. A real -1
    // goes on to the range check and is reported as a ValueError.
    Tal_ssize_t value = TalNumber_AsSsize_t(item, nullptr);
    if (value == -1 && TalErr_Occurred()) {
        return -1;
    }
    if (value < 0 || value >= 256) {
        TalErr_SetString(TalExc_ValueError, "bytes must be in range(0, 256)");
        return -1;
    }
    *str = (char *)_TalBytesWriter_Prepare(writer, *str, 1);
    // Making room may move the writer's storage, so the cursor passed in by the caller is replaced
    // through *str. After a failure it is null, and the caller must not use it again.
    if (*str == nullptr) {
        return -1;
    }
    *(*str)++ = (char)value;
    return 0;
}

/* From a list or tuple; the sequence may change while items convert. */
static TalObject *bytes_from_sequence(TalObject *seq) {
    _TalBytesWriter writer;
    _TalBytesWriter_Init(&writer);
    writer.overallocate = 1;
    char *str = (char *)_TalBytesWriter_Alloc(&writer, 0);
    if (str == nullptr) {
        return nullptr;
    }
    // Converting an item can run user code that resizes a list, so the size is read again on each
    // round and no item pointer is kept across rounds.
    for (Tal_ssize_t i = 0; i < Tal_SIZE(seq); i++) {
        // The own reference keeps the item alive while it converts, even if that conversion
        // removes it from the list.
        TalObject *item = Tal_NewRef(TalList_Check(seq) ? TalList_GET_ITEM(seq, i) : TalTuple_GET_ITEM(seq, i));
        int rc = bytes_append_item(&writer, &str, item);
        Tal_DECREF(item);
        if (rc < 0) {
            _TalBytesWriter_Dealloc(&writer);
            return nullptr;
        }
    }
    return _TalBytesWriter_Finish(&writer, str);
}

// The general path for an iterable, with a length unknown until it ends. A TypeError from asking
// for an iterator is replaced by one naming the conversion; other exceptions pass through
// unchanged.
static TalObject *bytes_from_iterator(TalObject *x) {
    TalObject *it = TalObject_GetIter(x);
    if (it == nullptr) {
        if (TalErr_ExceptionMatches(TalExc_TypeError)) {
            TalErr_Format(TalExc_TypeError, "cannot convert '%.200s' object to bytes", Tal_TYPE(x)->tp_name);
        }
        return nullptr;
    }
    _TalBytesWriter writer;
    _TalBytesWriter_Init(&writer);
    writer.overallocate = 1;
    char *str = (char *)_TalBytesWriter_Alloc(&writer, 0);
    TalObject *item;
    int rc = 0;
    // A positive rc means that item holds a new reference, 0 means the end and a negative value an
    // error. The append overwrites rc with 0 on success, and the next round sets it again, so
    // after the loop a negative rc covers failures of both the iterator and the append.
    while (str != nullptr && (rc = TalIter_NextItem(it, &item)) > 0) {
        rc = bytes_append_item(&writer, &str, item);
        Tal_DECREF(item);
        if (rc < 0) {
            break;
        }
    }
    Tal_DECREF(it);
    if (str == nullptr || rc < 0) {
        _TalBytesWriter_Dealloc(&writer);
        return nullptr;
    }
    return _TalBytesWriter_Finish(&writer, str);
}

// The order of the tests matters. An exact bytes object is returned itself, a buffer is copied in
// one go, and exact lists and tuples are read directly. Their subclasses take the iterator path,
// as they may define their own iteration. A str is kept out of that path and gets the TypeError at
// the end.
TalObject *TalBytes_FromObject(TalObject *x) {
    if (x == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    if (TalBytes_CheckExact(x)) {
        return Tal_NewRef(x);
    }
    if (TalObject_CheckBuffer(x)) {
        return bytes_from_buffer(x);
    }
    if (TalList_CheckExact(x) || TalTuple_CheckExact(x)) {
        return bytes_from_sequence(x);
    }
    if (!TalUnicode_Check(x)) {
        return bytes_from_iterator(x);
    }
    TalErr_Format(TalExc_TypeError, "cannot convert '%.200s' object to bytes", Tal_TYPE(x)->tp_name);
    return nullptr;
}

/* ---- formatting with C format units ------------------------------------ */

static char *format_write(_TalBytesWriter *w, char *str, const char *s, Tal_ssize_t n) {
    return (char *)_TalBytesWriter_WriteBytes(w, str, s, n);
}

// Alternates between runs of plain text and format units, sending both to the writer through
// format_write. Each unit leaves its text in piece: either in the local buffer, a caller's string
// for %s, or the remainder of the format. The argument types read must match the caller's exactly,
// as va_arg cannot check them.
TalObject *TalBytes_FromFormatV(const char *format, va_list vargs) {
    _TalBytesWriter writer;
    _TalBytesWriter_Init(&writer);
    writer.overallocate = 1;
    char *s = (char *)_TalBytesWriter_Alloc(&writer, 0);
    if (s == nullptr) {
        return nullptr;
    }
    char buffer[64];
    const char *f = format;
    while (*f != '\0') {
        if (*f != '%') {
            const char *p = f;
            while (*p != '\0' && *p != '%') {
                p++;
            }
            s = format_write(&writer, s, f, p - f);
            if (s == nullptr) {
                return nullptr;
            }
            f = p;
            continue;
        }
        // Remembers the percent sign so that an unknown unit can be written out from its very
        // beginning, including width, precision and length letters already skipped.
        const char *start = f++;
        /* Width is accepted and ignored; precision limits %s. */
        while (*f >= '0' && *f <= '9') {
            f++;
        }
        // -1 means no precision was given. A lone dot sets 0, so "%.s" writes nothing, while
        // "%.3s" writes at most three bytes.
        Tal_ssize_t prec = -1;
        if (*f == '.') {
            prec = 0;
            for (f++; *f >= '0' && *f <= '9'; f++) {
                // Stops accumulating before the multiplication by ten could overflow. Further
                // digits are still consumed, so the unit letter is found where it should be.
                if (prec < TAL_SSIZE_T_MAX / 10) {
                    prec = prec * 10 + (*f - '0');
                }
            }
        }
        int longflag = 0, sizeflag = 0;
        if (*f == 'l') {
            // Counts the letters, which is also how far f has to advance: 1 for a long and 2 for a
            // long long.
            longflag = (f[1] == 'l') ? 2 : 1;
            f += longflag;
        } else if (*f == 'z') {
            sizeflag = 1;
            f++;
        }
        const char *piece = buffer;
        // A negative length means that buffer holds zero-terminated text to be measured after the
        // switch. The cases %c, %s and %% set it themselves; for %c this is needed because the
        // byte may be zero, which strlen would count as no text.
        Tal_ssize_t piece_len = -1;
        switch (*f) {
        case 'c': {
            int c = va_arg(vargs, int);
            if (c < 0 || c > 255) {
                TalErr_SetString(TalExc_OverflowError,
                                 "TalBytes_FromFormatV(): %c format expects an integer in range [0; 255]");
                _TalBytesWriter_Dealloc(&writer);
                return nullptr;
            }
            buffer[0] = (char)c;
            piece_len = 1;
            break;
        }
        case 'd':
        case 'i':
            if (longflag == 1)
                snprintf(buffer, sizeof buffer, "%ld", va_arg(vargs, long));
            else if (longflag == 2)
                snprintf(buffer, sizeof buffer, "%lld", va_arg(vargs, long long));
            else if (sizeflag)
                snprintf(buffer, sizeof buffer, "%zd", va_arg(vargs, Tal_ssize_t));
            else
                snprintf(buffer, sizeof buffer, "%d", va_arg(vargs, int));
            break;
        case 'u':
            if (longflag == 1)
                snprintf(buffer, sizeof buffer, "%lu", va_arg(vargs, unsigned long));
            else if (longflag == 2)
                snprintf(buffer, sizeof buffer, "%llu", va_arg(vargs, unsigned long long));
            else if (sizeflag)
                snprintf(buffer, sizeof buffer, "%zu", va_arg(vargs, size_t));
            else
                snprintf(buffer, sizeof buffer, "%u", va_arg(vargs, unsigned int));
            break;
        case 'x':
            snprintf(buffer, sizeof buffer, "%x", va_arg(vargs, unsigned int));
            break;
        case 's': {
            piece = va_arg(vargs, const char *);
            if (piece == nullptr) {
                piece = "(null)";
            }
            // With a precision the scan stops after that many bytes, so the argument then need not
            // be zero-terminated within them.
            size_t n = prec >= 0 ? strnlen(piece, (size_t)prec) : strlen(piece);
            piece_len = (Tal_ssize_t)n;
            break;
        }
        case 'p': {
            void *ptr = va_arg(vargs, void *);
            snprintf(buffer, sizeof buffer, "0x%llx", (unsigned long long)(uintptr_t)ptr);
            break;
        }
        case '%':
            buffer[0] = '%';
            piece_len = 1;
            break;
        default:
            /* An unknown unit: the rest of the format goes out as it is. */
            piece = start;
            piece_len = (Tal_ssize_t)strlen(start);
            // Steps to the last character of the format so that the increment at the end of the
            // loop lands on the terminator. For a format ending in a lone percent sign the piece
            // is that one character, f returns to it and the loop then ends.
            f = start + piece_len - 1;
            break;
        }
        if (piece_len < 0) {
            piece_len = (Tal_ssize_t)strlen(piece);
        }
        s = format_write(&writer, s, piece, piece_len);
        if (s == nullptr) {
            return nullptr;
        }
        f++;
    }
    return _TalBytesWriter_Finish(&writer, s);
}

// Variadic front of TalBytes_FromFormatV; the argument list is closed whether or not formatting
// succeeded.
TalObject *TalBytes_FromFormat(const char *format, ...) {
    va_list vargs;
    va_start(vargs, format);
    TalObject *result = TalBytes_FromFormatV(format, vargs);
    va_end(vargs);
    return result;
}

/* ---- access ------------------------------------------------------------ */

static void bytes_expected(TalObject *o) {
    TalErr_Format(TalExc_TypeError, "expected bytes, %.200s found", Tal_TYPE(o)->tp_name);
}

// Accepts subclasses too. An empty object gives 0, so -1 clearly marks an error.
Tal_ssize_t TalBytes_Size(TalObject *o) {
    if (o == nullptr) {
        TalErr_BadInternalCall();
        return -1;
    }
    if (!TalBytes_Check(o)) {
        bytes_expected(o);
        return -1;
    }
    return Tal_SIZE(o);
}

// Returns a pointer into the object, not a copy: it lasts no longer than the object, and the bytes
// behind it must be left alone once the object is shared.
char *TalBytes_AsString(TalObject *o) {
    if (o == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    if (!TalBytes_Check(o)) {
        bytes_expected(o);
        return nullptr;
    }
    return TalBytes_AS_STRING(o);
}

// Without a len pointer the caller can find the end only by the terminator, so data containing a
// zero byte is refused. For the three bytes a, zero, b, strlen gives 1 against a size of 3, hence
// the ValueError. With a len pointer the same object is accepted.
int TalBytes_AsStringAndSize(TalObject *o, char **s, Tal_ssize_t *len) {
    if (s == nullptr) {
        TalErr_BadInternalCall();
        return -1;
    }
    if (o == nullptr) {
        TalErr_BadInternalCall();
        return -1;
    }
    if (!TalBytes_Check(o)) {
        bytes_expected(o);
        return -1;
    }
    *s = TalBytes_AS_STRING(o);
    if (len != nullptr) {
        *len = Tal_SIZE(o);
    } else if ((Tal_ssize_t)strlen(*s) != Tal_SIZE(o)) {
        TalErr_SetString(TalExc_ValueError, "embedded null byte");
        return -1;
    }
    return 0;
}

/* ---- concatenation and resizing --------------------------------------- */

static TalObject *bytes_concat(TalObject *a, TalObject *b) {
    TalBufferScope va, vb;
    // Both operands are read through the buffer interface, so a bytes object can be joined with
    // another exporter. Whatever error the export raised is replaced by a TypeError naming both
    // types.
    if (va.get(a) != 0 || vb.get(b) != 0) {
        TalErr_Clear();
        TalErr_Format(TalExc_TypeError, "can't concat %.100s to %.100s", Tal_TYPE(b)->tp_name,
                      Tal_TYPE(a)->tp_name);
        return nullptr;
    }
    // Returning an operand itself is right just for an exact bytes object: it is immutable, and
    // the result must not be a subclass instance or a mutable exporter.
    if (vb.len() == 0 && TalBytes_CheckExact(a)) {
        return Tal_NewRef(a);
    }
    if (va.len() == 0 && TalBytes_CheckExact(b)) {
        return Tal_NewRef(b);
    }
    if (va.len() > TAL_SSIZE_T_MAX - vb.len()) {
        return TalErr_NoMemory();
    }
    TalObject *result = TalBytes_FromStringAndSize(nullptr, va.len() + vb.len());
    if (result != nullptr) {
        memcpy(TalBytes_AS_STRING(result), va.data(), (size_t)va.len());
        memcpy(TalBytes_AS_STRING(result) + va.len(), vb.data(), (size_t)vb.len());
    }
    return result;
}

// Replaces *pv by the concatenation and reports failure through *pv being null, since there is no
// return value. The caller's reference in *pv is consumed, while w stays the caller's. If *pv is
// already null nothing happens, so several calls can be chained and checked once at the end.
void TalBytes_Concat(TalObject **pv, TalObject *w) {
    if (pv == nullptr || *pv == nullptr) {
        return;
    }
    if (w == nullptr) {
        Tal_CLEAR(*pv);
        return;
    }
    TalBufferScope wb;
    if (wb.get(w) != 0) {
        TalErr_Clear();
        TalErr_Format(TalExc_TypeError, "can't concat %.100s to %.100s", Tal_TYPE(w)->tp_name,
                      Tal_TYPE(*pv)->tp_name);
        Tal_CLEAR(*pv);
        return;
    }
    /* The export above holds a reference of its own when w is *pv, so a
       count of 1 means nobody else can see the object grow. */
    if (TalBytes_CheckExact(*pv) && Tal_REFCNT(*pv) == 1 && !_Tal_IsImmortal(*pv)) {
        Tal_ssize_t oldsize = Tal_SIZE(*pv);
        // The sum is checked here because _TalBytes_Resize would receive an already overflowed
        // value.
        if (oldsize > TAL_SSIZE_T_MAX - wb.len()) {
            TalErr_NoMemory();
            Tal_CLEAR(*pv);
            return;
        }
        // On success the old bytes are kept and the new tail is uninitialised until the memcpy
        // below. On failure the resize has already set *pv to null and released the object. The
        // block may move, so the data address is taken afresh from *pv.
        if (_TalBytes_Resize(pv, oldsize + wb.len()) < 0) {
            return;
        }
        memcpy(TalBytes_AS_STRING(*pv) + oldsize, wb.data(), (size_t)wb.len());
        return;
    }
    // bytes_concat exports w again by itself, so this export is no longer needed.
    wb.release();
    TalObject *v = bytes_concat(*pv, w);
    // Stores the result before dropping the old object. If the concatenation failed, v is null and
    // *pv becomes null, which is the error signal.
    Tal_SETREF(*pv, v);
}

// Also consumes the reference to w, whether the concatenation succeeded or not; w may be null,
// which clears *pv.
void TalBytes_ConcatAndDel(TalObject **pv, TalObject *w) {
    TalBytes_Concat(pv, w);
    Tal_XDECREF(w);
}

// Changes the size of the object in *pv, keeping the leading bytes; added bytes are uninitialised.
// The reference in *pv is consumed and replaced, and the object may move, so earlier data pointers
// are stale afterwards. On failure *pv is null and the old object has been released.
int _TalBytes_Resize(TalObject **pv, Tal_ssize_t newsize) {
    TalObject *v = *pv;
    if (v == nullptr || !TalBytes_Check(v) || newsize < 0) {
        *pv = nullptr;
        Tal_XDECREF(v);
        TalErr_BadInternalCall();
        return -1;
    }
    Tal_ssize_t oldsize = Tal_SIZE(v);
    if (oldsize == newsize) {
        return 0;
    }
    // An old size of 0 may mean the static empty record, which cannot be reallocated, and a new
    // size of 0 should yield that record. Subclass instances are copied to an exact bytes object
    // as well.
    if (oldsize == 0 || newsize == 0 || Tal_REFCNT(v) != 1 || _Tal_IsImmortal(v) || !TalBytes_CheckExact(v)) {
        /* Shared (or singleton) objects are never changed in place: the
           caller gets a fresh object with the leading bytes. */
        TalObject *fresh = TalBytes_FromStringAndSize(nullptr, newsize);
        // Copies the shorter of both lengths: going from 5 to 3 bytes copies 3, from 3 to 5 copies
        // 3 and leaves two for the caller to fill.
        if (fresh != nullptr && newsize > 0) {
            memcpy(TalBytes_AS_STRING(fresh), TalBytes_AS_STRING(v), (size_t)Tal_MIN(oldsize, newsize));
        }
        *pv = fresh;
        Tal_DECREF(v);
        return fresh != nullptr ? 0 : -1;
    }
    if (newsize > TAL_SSIZE_T_MAX - BYTES_HEADER_SIZE - 1) {
        *pv = nullptr;
        Tal_DECREF(v);
        TalErr_NoMemory();
        return -1;
    }
    TalBytesObject *sv = (TalBytesObject *)TalObject_Realloc(v, (size_t)(BYTES_HEADER_SIZE + newsize + 1));
    // A failed reallocation leaves the old block allocated. It is freed here because the caller's
    // pointer to it has just been replaced by null.
    if (sv == nullptr) {
        *pv = nullptr;
        TalObject_Free(v);
        TalErr_NoMemory();
        return -1;
    }
    Tal_SET_SIZE(sv, newsize);
    sv->ob_sval[newsize] = '\0';
    // The content is about to change or has been cut, so a hash cached for the old bytes would be
    // wrong.
    sv->ob_shash = -1;
    *pv = (TalObject *)sv;
    return 0;
}

// Only the separator's type is checked here; the items are examined by the shared helper, which
// builds its result through _TalBytes_Kind.
TalObject *TalBytes_Join(TalObject *sep, TalObject *iterable) {
    if (sep == nullptr || iterable == nullptr || !TalBytes_Check(sep)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    return _TalBytes_JoinData(&_TalBytes_Kind, TalBytes_AS_STRING(sep), Tal_SIZE(sep), iterable);
}

TalObject *TalBytes_Repr(TalObject *o, int smartquotes) {
    if (o == nullptr || !TalBytes_Check(o)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    return _TalBytes_ReprData(TalBytes_AS_STRING(o), Tal_SIZE(o), smartquotes, "", "");
}

/* ---- escape decoding -------------------------------------------------- */

static int bytes_hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Single-character escapes and what they stand for. */
static const struct {
    char escape;
    char value;
} bytes_simple_escapes[] = {
    {'\\', '\\'}, {'\'', '\''}, {'"', '"'},  {'b', '\b'}, {'f', '\f'},
    {'t', '\t'},  {'n', '\n'},  {'r', '\r'}, {'v', '\v'}, {'a', '\a'},
};

// Returns 1 and stores the value if c is in the table; otherwise returns 0 and leaves *out unset,
// so the caller may read it just after a 1.
static int bytes_simple_escape(char c, char *out) {
    for (const auto &e : bytes_simple_escapes) {
        if (e.escape == c) {
            *out = e.value;
            return 1;
        }
    }
    return 0;
}

/* Decodes the escapes of s into a new bytes object. The first unknown
   escape (or octal value above 0o377) is reported through *invalid. */
static TalObject *bytes_decode_escape(const char *s, Tal_ssize_t len, const char *errors, const char **invalid,
                                      bool *invalid_octal) {
    *invalid = nullptr;
    *invalid_octal = false;
    // The input length is enough for the output, because no escape decodes to more bytes than it
    // takes up. The surplus is cut off at the end.
    TalObject *result = TalBytes_FromStringAndSize(nullptr, len);
    if (result == nullptr || len == 0) {
        return result;
    }
    char *p = TalBytes_AS_STRING(result);
    const char *start = s, *end = s + len;
    while (s < end) {
        if (*s != '\\') {
            *p++ = *s++;
            continue;
        }
        s++;
        // The backslash was the last input byte, so reading the escape character would run past
        // the end.
        if (s == end) {
            TalErr_SetString(TalExc_ValueError, "Trailing \\ in string");
            Tal_DECREF(result);
            return nullptr;
        }
        char c = *s++;
        char simple;
        if (c == '\n') {
            continue; /* line continuation */
        }
        if (bytes_simple_escape(c, &simple)) {
            *p++ = simple;
            continue;
        }
        if (c >= '0' && c <= '7') {
            int value = c - '0';
            // Takes up to two more digits and stops early at the end or at a non-octal character.
            // For \101 the value goes 1, then 1 * 8 + 0 = 8, then 8 * 8 + 1 = 65, the letter A.
            for (int k = 0; k < 2 && s < end && *s >= '0' && *s <= '7'; k++) {
                value = (value << 3) + (*s++ - '0');
            }
            // A value above 255 needs three digits, so s - 3 is certain to be the first of them.
            // For \400 the value is 256, of which the low byte 0 is stored; the caller turns the
            // recorded position into a warning.
            if (value > 0377 && *invalid == nullptr) {
                *invalid = s - 3;
                *invalid_octal = true;
            }
            *p++ = (char)value;
            continue;
        }
        if (c == 'x') {
            // Two characters must remain before either is read. The digits of \x4a give 4 and 10,
            // which combine to 0x4a, or 74.
            if (end - s >= 2) {
                int hi = bytes_hexval(s[0]), lo = bytes_hexval(s[1]);
                if (hi >= 0 && lo >= 0) {
                    *p++ = (char)((hi << 4) | lo);
                    s += 2;
                    continue;
                }
            }
            if (errors == nullptr || strcmp(errors, "strict") == 0) {
                // s stands just after the x, so s - 2 is the backslash and the reported position
                // counts from the start of the input.
                TalErr_Format(TalExc_ValueError, "invalid \\x escape at position %zd", (s - 2) - start);
                Tal_DECREF(result);
                return nullptr;
            }
            if (strcmp(errors, "replace") == 0) {
                *p++ = '?';
            } else if (strcmp(errors, "ignore") != 0) {
                TalErr_Format(TalExc_ValueError, "decoding error; unknown error handling code: %.400s", errors);
                Tal_DECREF(result);
                return nullptr;
            }
            // With "replace", \x4g becomes ?g because the 4 belongs to the broken escape, while
            // \xg4 becomes ?g4 because its first character is no digit and is then read as plain
            // text.
            if (s < end && bytes_hexval(*s) >= 0) {
                s++; /* skip the one valid digit too */
            }
            continue;
        }
        /* Unknown escape: the backslash stays and the character is read again. */
        if (*invalid == nullptr) {
            *invalid = s - 1;
        }
        *p++ = '\\';
        // Going back one step lets the main loop copy the character as plain text. It cannot be a
        // backslash, since that is in the table of simple escapes, so it does not start another
        // escape.
        s--;
    }
    // Trims the object to the bytes written. If nothing was written, as for a lone line
    // continuation, this swaps in the shared empty object; on failure the resize has already
    // released result.
    if (_TalBytes_Resize(&result, p - TalBytes_AS_STRING(result)) < 0) {
        return nullptr;
    }
    return result;
}

// Decodes first and warns afterwards, at most once per call, about the first doubtful escape
// found. The recorded position points into the caller's s, not into the result.
TalObject *TalBytes_DecodeEscape(const char *s, Tal_ssize_t len, const char *errors, Tal_ssize_t unused,
                                 const char *recode_encoding) {
    (void)unused;
    (void)recode_encoding;
    if (len < 0 || (s == nullptr && len > 0)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    const char *invalid;
    bool invalid_octal;
    TalObject *result = bytes_decode_escape(s, len, errors, &invalid, &invalid_octal);
    if (result == nullptr || invalid == nullptr) {
        return result;
    }
    int rc = invalid_octal ? TalErr_WarnFormat(TalExc_DeprecationWarning, 1,
                                               "invalid octal escape sequence '\\%.3s'", invalid)
                           : TalErr_WarnFormat(TalExc_DeprecationWarning, 1, "invalid escape sequence '\\%c'",
                                               (unsigned char)*invalid);
    // A warning can be turned into an exception by the active filters; the decoded object is then
    // dropped and the call fails.
    if (rc < 0) {
        Tal_DECREF(result);
        return nullptr;
    }
    return result;
}

/* ---- raw searching and repetition ------------------------------------ */

Tal_ssize_t _TalBytes_Find(const char *haystack, Tal_ssize_t len_haystack, const char *needle,
                           Tal_ssize_t len_needle, Tal_ssize_t offset) {
    // Offset is added to a found position so that a caller searching within a slice gets an index
    // into the whole string. It does not move the search: the haystack pointer must already stand
    // at the slice. An empty needle matches at the very start.
    if (len_needle == 0) {
        return offset;
    }
    if (len_needle > len_haystack) {
        return -1;
    }
    const void *hit = memmem(haystack, (size_t)len_haystack, needle, (size_t)len_needle);
    return hit == nullptr ? -1 : ((const char *)hit - haystack) + offset;
}

Tal_ssize_t _TalBytes_ReverseFind(const char *haystack, Tal_ssize_t len_haystack, const char *needle,
                                  Tal_ssize_t len_needle, Tal_ssize_t offset) {
    // An empty needle matches behind the last byte, the rightmost possible place.
    if (len_needle == 0) {
        return len_haystack + offset;
    }
    // Starts at the last position where the needle still fits. If it is longer than the haystack,
    // the start is negative and the loop is skipped, giving -1. Comparing the first byte
    // beforehand saves most calls of memcmp.
    for (Tal_ssize_t i = len_haystack - len_needle; i >= 0; i--) {
        if (haystack[i] == needle[0] && memcmp(haystack + i, needle, (size_t)len_needle) == 0) {
            return i + offset;
        }
    }
    return -1;
}

void _TalBytes_Repeat(char *dest, Tal_ssize_t len_dest, const char *src, Tal_ssize_t len_src) {
    if (len_dest == 0 || len_src <= 0) {
        return;
    }
    if (len_src == 1) {
        memset(dest, src[0], (size_t)len_dest);
        return;
    }
    // src may be dest itself, for a repetition in place whose first unit is already there; memcpy
    // must not be called on the same region.
    if (src != dest) {
        memcpy(dest, src, (size_t)Tal_MIN(len_src, len_dest));
    }
    /* Double the copied prefix until the destination is full. */
    Tal_ssize_t copied = Tal_MIN(len_src, len_dest);
    // With a 3-byte unit and 10 bytes to fill, copied goes 3, 6, 10, the last chunk being 4. Until
    // the final chunk, copied is a multiple of the unit, so copying from the start of dest
    // continues the pattern. A chunk is no longer than what is already copied, so source and
    // target do not overlap.
    while (copied < len_dest) {
        Tal_ssize_t chunk = Tal_MIN(copied, len_dest - copied);
        memcpy(dest + copied, dest, (size_t)chunk);
        copied += chunk;
    }
}

/* ---- the type's slots -------------------------------------------------- */

static void bytes_dealloc(TalObject *self) { Tal_TYPE(self)->tp_free(self); }

static TalObject *bytes_repr(TalObject *self) {
    return _TalBytes_ReprData(TalBytes_AS_STRING(self), Tal_SIZE(self), 1, "", "");
}

// Computes the hash once and keeps it in the object, which is sound because the bytes no longer
// change after the object is shared.
static Tal_hash_t bytes_hash(TalObject *self) {
    TalBytesObject *b = (TalBytesObject *)self;
    if (b->ob_shash == -1) {
        b->ob_shash = _Tal_HashBytes(b->ob_sval, Tal_SIZE(self));
    }
    return b->ob_shash;
}

static TalObject *bytes_richcompare(TalObject *a, TalObject *b, int op) {
    // NotImplemented rather than an error leaves the other operand a chance to handle the
    // comparison.
    if (!TalBytes_Check(a) || !TalBytes_Check(b)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    // Identity settles equality without reading the data. Ordering comparisons of an object with
    // itself take the general path.
    if (a == b && (op == Tal_EQ || op == Tal_NE)) {
        return Tal_NewRef(op == Tal_EQ ? Tal_True : Tal_False);
    }
    return _TalBytes_CompareData(TalBytes_AS_STRING(a), Tal_SIZE(a), TalBytes_AS_STRING(b), Tal_SIZE(b), op);
}

static Tal_ssize_t bytes_length(TalObject *self) { return Tal_SIZE(self); }

// A negative count is treated as 0 and gives the empty object. A count of 1 returns an exact
// object itself, whereas a subclass instance is copied to plain bytes.
static TalObject *bytes_repeat(TalObject *self, Tal_ssize_t n) {
    Tal_ssize_t size = Tal_SIZE(self);
    if (n < 0) {
        n = 0;
    }
    // Dividing avoids forming an overflowing product; the test for a positive size also prevents a
    // division by zero.
    if (size > 0 && n > TAL_SSIZE_T_MAX / size) {
        TalErr_SetString(TalExc_OverflowError, "repeated bytes are too long");
        return nullptr;
    }
    if (n == 1 && TalBytes_CheckExact(self)) {
        return Tal_NewRef(self);
    }
    TalObject *result = TalBytes_FromStringAndSize(nullptr, size * n);
    if (result != nullptr) {
        _TalBytes_Repeat(TalBytes_AS_STRING(result), size * n, TalBytes_AS_STRING(self), size);
    }
    return result;
}

// Does not wrap negative indices; bytes_subscript adds the length beforehand. The cast makes the
// result 0 to 255 even where char is signed.
static TalObject *bytes_item(TalObject *self, Tal_ssize_t i) {
    if (i < 0 || i >= Tal_SIZE(self)) {
        TalErr_SetString(TalExc_IndexError, "index out of range");
        return nullptr;
    }
    return TalLong_FromLong((unsigned char)TalBytes_AS_STRING(self)[i]);
}

static int bytes_contains(TalObject *self, TalObject *x) {
    return _TalBytes_Contains(TalBytes_AS_STRING(self), Tal_SIZE(self), x);
}

static TalObject *bytes_subscript(TalObject *self, TalObject *item) {
    const char *data = TalBytes_AS_STRING(self);
    Tal_ssize_t len = Tal_SIZE(self);
    if (TalIndex_Check(item)) {
        Tal_ssize_t i = TalNumber_AsSsize_t(item, TalExc_IndexError);
        if (i == -1 && TalErr_Occurred()) {
            return nullptr;
        }
        // Added once, with the range left to bytes_item: for length 5, index -1 becomes 4, while
        // -6 becomes -1 and raises IndexError.
        if (i < 0) {
            i += len;
        }
        return bytes_item(self, i);
    }
    if (TalSlice_Check(item)) {
        Tal_ssize_t start, stop, step;
        if (TalSlice_Unpack(item, &start, &stop, &step) < 0) {
            return nullptr;
        }
        Tal_ssize_t n = TalSlice_AdjustIndices(len, &start, &stop, step);
        if (n <= 0) {
            return bytes_get_empty();
        }
        if (step == 1) {
            // A slice covering the whole of an exact object can be that object, as it is
            // immutable. A subclass instance has to be copied so that the result is plain bytes.
            if (n == len && TalBytes_CheckExact(self)) {
                return Tal_NewRef(self);
            }
            return TalBytes_FromStringAndSize(data + start, n);
        }
        // Here n is at least 1, so this is a fresh object that may be written to. The walk
        // supplies the source positions in step order, forwards or backwards, while k fills the
        // result without gaps.
        TalObject *result = TalBytes_FromStringAndSize(nullptr, n);
        if (result != nullptr) {
            char *out = TalBytes_AS_STRING(result);
            TalSliceWalk walk = TalSliceWalk_Start(start, step, n);
            for (Tal_ssize_t k = 0, cur; TalSliceWalk_Next(&walk, &cur); k++) {
                out[k] = data[cur];
            }
        }
        return result;
    }
    TalErr_Format(TalExc_TypeError, "byte indices must be integers or slices, not %.200s",
                  Tal_TYPE(item)->tp_name);
    return nullptr;
}

static int bytes_getbuffer(TalObject *self, Tal_buffer *view, int flags) {
    return TalBuffer_FillInfo(view, self, TalBytes_AS_STRING(self), Tal_SIZE(self), 1, flags);
}

static TalObject *bytes_mod(TalObject *self, TalObject *args) {
    // A number slot can be called with the bytes object as the right operand, so self need not be
    // bytes here.
    if (!TalBytes_Check(self)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    return _TalBytes_FormatEx(TalBytes_AS_STRING(self), Tal_SIZE(self), args, 0);
}

/* An instance of a subclass holding a copy of the exact bytes `tmp`. */
static TalObject *bytes_subtype_new(TalTypeObject *type, TalObject *tmp) {
    Tal_ssize_t n = Tal_SIZE(tmp);
    TalObject *pnew = type->tp_alloc(type, n);
    if (pnew == nullptr) {
        return nullptr;
    }
    // The extra byte copies the terminator along with the data.
    memcpy(((TalBytesObject *)pnew)->ob_sval, TalBytes_AS_STRING(tmp), (size_t)n + 1);
    ((TalBytesObject *)pnew)->ob_shash = -1;
    return pnew;
}

// Looks up and calls __bytes__. With *found at 0 a null result means either that there is no such
// method or that the lookup failed, so the caller must also ask for a pending exception. With
// *found at 1 the result is final, null meaning an error.
TalObject *_TalBytes_CallDunderBytes(TalObject *obj, int *found) {
    static TalObject *name;
    *found = 0;
    // The interned name is made on the first call and kept for later ones; after a failure it
    // stays null, so the next call tries again.
    if (name == nullptr) {
        name = TalUnicode_InternFromString("__bytes__");
        if (name == nullptr) {
            return nullptr;
        }
    }
    TalObject *func = _TalObject_LookupSpecial(obj, name);
    if (func == nullptr) {
        return nullptr;
    }
    *found = 1;
    TalObject *result = TalObject_CallNoArgs(func);
    Tal_DECREF(func);
    if (result != nullptr && !TalBytes_Check(result)) {
        TalErr_Format(TalExc_TypeError, "__bytes__ returned non-bytes (type %.200s)", Tal_TYPE(result)->tp_name);
        Tal_CLEAR(result);
    }
    return result;
}

// Picks the meaning of the arguments in a fixed order: encoding and errors first, then __bytes__,
// then str, then an integer count, then buffers and iterables. An object that is both an integer
// and iterable is therefore taken as a count.
static TalObject *bytes_new_impl(TalObject *x, const char *encoding, const char *errors) {
    if (x == nullptr) {
        if (encoding != nullptr || errors != nullptr) {
            TalErr_SetString(TalExc_TypeError, encoding != nullptr ? "encoding without a string argument"
                                                                   : "errors without a string argument");
            return nullptr;
        }
        return bytes_get_empty();
    }
    if (encoding != nullptr) {
        if (!TalUnicode_Check(x)) {
            TalErr_SetString(TalExc_TypeError, "encoding without a string argument");
            return nullptr;
        }
        return TalUnicode_AsEncodedString(x, encoding, errors);
    }
    if (errors != nullptr) {
        TalErr_SetString(TalExc_TypeError, TalUnicode_Check(x) ? "string argument without an encoding"
                                                               : "errors without a string argument");
        return nullptr;
    }
    int found;
    TalObject *result = _TalBytes_CallDunderBytes(x, &found);
    // Ends the search when the method was there, whatever it returned, and also when looking it up
    // raised an exception.
    if (found || TalErr_Occurred()) {
        return result;
    }
    // Tested after __bytes__, so a str subclass that defines the method can still be converted
    // without an encoding.
    if (TalUnicode_Check(x)) {
        TalErr_SetString(TalExc_TypeError, "string argument without an encoding");
        return nullptr;
    }
    if (TalIndex_Check(x)) {
        Tal_ssize_t size = TalNumber_AsSsize_t(x, TalExc_OverflowError);
        if (size == -1 && TalErr_Occurred()) {
            // A TypeError from the integer conversion means the object is not usable as a count
            // after all, so it is tried as a buffer or iterable. Other errors, such as a count
            // that is too large, are passed on.
            if (!TalErr_ExceptionMatches(TalExc_TypeError)) {
                return nullptr;
            }
            TalErr_Clear();
            return TalBytes_FromObject(x);
        }
        if (size < 0) {
            TalErr_SetString(TalExc_ValueError, "negative count");
            return nullptr;
        }
        result = TalBytes_FromStringAndSize(nullptr, size);
        // The fresh data is uninitialised and must be zeroed, but the shared empty object is not
        // to be written to.
        if (result != nullptr && size > 0) {
            memset(TalBytes_AS_STRING(result), 0, (size_t)size);
        }
        return result;
    }
    return TalBytes_FromObject(x);
}

// Builds a plain value first and, for a subclass, copies it into an instance allocated by that
// type. The intermediate value is released whether or not the copy succeeded.
static TalObject *bytes_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    static char *const kwlist[] = {(char *)"source", (char *)"encoding", (char *)"errors", nullptr};
    TalObject *x = nullptr;
    const char *encoding = nullptr, *errors = nullptr;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "|Oss:bytes", kwlist, &x, &encoding, &errors)) {
        return nullptr;
    }
    TalObject *result = bytes_new_impl(x, encoding, errors);
    if (result == nullptr || type == &TalBytes_Type) {
        return result;
    }
    TalObject *sub = bytes_subtype_new(type, result);
    Tal_DECREF(result);
    return sub;
}

/* ---- methods of bytes alone -------------------------------------------- */

static TalObject *bytes_dunder_bytes(TalObject *self, TalObject *) {
    if (TalBytes_CheckExact(self)) {
        return Tal_NewRef(self);
    }
    return TalBytes_FromStringAndSize(TalBytes_AS_STRING(self), Tal_SIZE(self));
}

// Supplies the constructor arguments for copying and pickling. Passing the data as plain bytes
// keeps a subclass instance from naming itself as its own argument.
static TalObject *bytes_getnewargs(TalObject *self, TalObject *) {
    TalObject *copy = TalBytes_FromStringAndSize(TalBytes_AS_STRING(self), Tal_SIZE(self));
    if (copy == nullptr) {
        return nullptr;
    }
    TalObject *result = TalTuple_Pack(1, copy);
    Tal_DECREF(copy);
    return result;
}

static TalObject *bytes_fromhex(TalObject *cls, TalObject *string) {
    TalObject *result = _TalBytes_FromHex(string, &_TalBytes_Kind);
    // Called on a subclass, the parsed bytes are passed to that class as its sole argument, so its
    // own constructor runs. If the call fails, result becomes null and the exception stands.
    if (result != nullptr && cls != (TalObject *)&TalBytes_Type) {
        Tal_SETREF(result, TalObject_CallOneArg(cls, result));
    }
    return result;
}

/* The bytes receiver of the shared methods. */
struct TalBytesRecv {
    TalBytesSelf s;
    explicit TalBytesRecv(TalObject *o) : s{&_TalBytes_Kind, o, TalBytes_AS_STRING(o), Tal_SIZE(o)} {}
};

// Turns one line of the shared method list into a table entry: the name becomes the string, and
// the wrapper selects the C entry point from the method's calling flags. The same flags must go
// into the entry, or the caller would use the wrong signature.
#define TAL_BYTES_METHOD_ENTRY(name, flags, doc) \
    {#name, TalBytesWrap<TalBytesRecv, _TalBytesMethod_##name>::get(flags), flags, doc},

// The shared list expands to complete entries, each ending in a comma, so the brace right after it
// opens the entry for __bytes__. The null entry ends the table.
static TalMethodDef bytes_methods[] = {
    TAL_BYTES_SHARED_METHODS(TAL_BYTES_METHOD_ENTRY){
        "__bytes__", (TalCFunction)bytes_dunder_bytes, METH_NOARGS,
        "__bytes__($self, /)\n--\n\nConvert this value to exact type bytes."},
    {"__getnewargs__", (TalCFunction)bytes_getnewargs, METH_NOARGS, nullptr},
    {"fromhex", (TalCFunction)bytes_fromhex, METH_O | METH_CLASS,
     "fromhex($type, string, /)\n--\n\nCreate a bytes object from a string of hexadecimal numbers."},
    {"maketrans", _TalCFunction_CAST(_TalBytes_MakeTransMethod), METH_FASTCALL | METH_STATIC,
     "maketrans(frm, to, /)\n--\n\nReturn a translation table usable for the bytes or bytearray translate method."},
    {nullptr, nullptr, 0, nullptr},
};

static TalSequenceMethods bytes_as_sequence = {
    .sq_length = bytes_length,
    .sq_concat = bytes_concat,
    .sq_repeat = bytes_repeat,
    .sq_item = bytes_item,
    .sq_contains = bytes_contains,
};

static TalMappingMethods bytes_as_mapping = {
    .mp_length = bytes_length,
    .mp_subscript = bytes_subscript,
};

static TalNumberMethods bytes_as_number = {
    .nb_remainder = bytes_mod,
};

static TalBufferProcs bytes_as_buffer = {
    .bf_getbuffer = bytes_getbuffer,
};

// Declared ahead because the type below names it, while its body needs the iterator type that
// follows.
static TalObject *bytes_iter(TalObject *seq);

// The basic size includes one byte beyond the header for the terminator, so that a subclass
// instance allocated with n items has room for the n + 1 bytes copied into it.
TalTypeObject TalBytes_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "bytes",
    .tp_basicsize = BYTES_HEADER_SIZE + 1,
    .tp_itemsize = 1,
    .tp_dealloc = bytes_dealloc,
    .tp_repr = bytes_repr,
    .tp_as_number = &bytes_as_number,
    .tp_as_sequence = &bytes_as_sequence,
    .tp_as_mapping = &bytes_as_mapping,
    .tp_hash = bytes_hash,
    .tp_str = bytes_repr,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_as_buffer = &bytes_as_buffer,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_BYTES_SUBCLASS | _Tal_TPFLAGS_MATCH_SELF,
    .tp_doc = "bytes(iterable_of_ints) -> bytes\n"
              "bytes(string, encoding[, errors]) -> bytes\n"
              "bytes(bytes_or_buffer) -> immutable copy of bytes_or_buffer\n"
              "bytes(int) -> bytes object of size given by the parameter initialized with null bytes\n"
              "bytes() -> empty bytes object",
    .tp_richcompare = bytes_richcompare,
    .tp_iter = bytes_iter,
    .tp_methods = bytes_methods,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = bytes_new,
    .tp_free = TalObject_Free,
};

/* ---- iterator ---------------------------------------------------------- */

/* The iterator machinery shared with bytearray (declared in
   internal/bytes.h); only the reading of the next byte differs. */

TalObject *_TalBytesIter_New(TalObject *seq, TalTypeObject *type) {
    TalBytesIterObject *it = TalObject_GC_New(TalBytesIterObject, type);
    if (it == nullptr) {
        return nullptr;
    }
    // Both fields are set before the object is tracked: from then on the garbage collector may
    // visit it and would otherwise read an uninitialised it_seq.
    it->it_index = 0;
    it->it_seq = Tal_NewRef(seq);
    TalObject_GC_Track(it);
    return (TalObject *)it;
}

void _TalBytesIter_Dealloc(TalObject *self) {
    TalBytesIterObject *it = (TalBytesIterObject *)self;
    // Untracked first, since releasing the sequence may run other code and start a collection that
    // must not meet a half-destroyed iterator.
    TalObject_GC_UnTrack(self);
    Tal_XDECREF(it->it_seq);
    TalObject_GC_Del(self);
}

int _TalBytesIter_Traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(((TalBytesIterObject *)self)->it_seq);
    return 0;
}

static TalObject *bytesiter_length_hint(TalObject *self, TalObject *) {
    TalBytesIterObject *it = (TalBytesIterObject *)self;
    // A null sequence counts as nothing left. The iterator is shared with bytearray, which can
    // shrink meanwhile: at index 5 of a sequence cut to 3 bytes the difference is -2, reported as
    // 0.
    Tal_ssize_t n = it->it_seq != nullptr ? Tal_SIZE(it->it_seq) - it->it_index : 0;
    return TalLong_FromSsize_t(n < 0 ? 0 : n);
}

// Describes the iterator as a call of the built-in iter on the sequence, with the index as state
// for __setstate__. Without a sequence it becomes a call on an empty tuple, which yields an
// iterator that is finished at once.
static TalObject *bytesiter_reduce(TalObject *self, TalObject *) {
    TalBytesIterObject *it = (TalBytesIterObject *)self;
    TalObject *iter = TalImport_ImportModuleAttrString("builtins", "iter");
    if (iter == nullptr) {
        return nullptr;
    }
    if (it->it_seq != nullptr) {
        return Tal_BuildValue("N(O)n", iter, it->it_seq, it->it_index);
    }
    return Tal_BuildValue("N(())", iter);
}

static TalObject *bytesiter_setstate(TalObject *self, TalObject *state) {
    TalBytesIterObject *it = (TalBytesIterObject *)self;
    Tal_ssize_t index = TalLong_AsSsize_t(state);
    if (index == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    // An iterator without a sequence ignores the state and stays finished. Otherwise the index is
    // clamped to 0 through the size, where the size itself means that nothing is left; for 4
    // bytes, -3 becomes 0 and 9 becomes 4.
    if (it->it_seq != nullptr) {
        if (index < 0) {
            index = 0;
        } else if (index > Tal_SIZE(it->it_seq)) {
            index = Tal_SIZE(it->it_seq);
        }
        it->it_index = index;
    }
    Tal_RETURN_NONE;
}

TalMethodDef _TalBytesIter_Methods[] = {
    {"__length_hint__", (TalCFunction)bytesiter_length_hint, METH_NOARGS,
     "Private method returning an estimate of len(list(it))."},
    {"__reduce__", (TalCFunction)bytesiter_reduce, METH_NOARGS, "Return state information for pickling."},
    {"__setstate__", (TalCFunction)bytesiter_setstate, METH_O, "Set state information for unpickling."},
    {nullptr, nullptr, 0, nullptr},
};

static TalObject *bytes_iter(TalObject *seq) { return _TalBytesIter_New(seq, &TalBytesIter_Type); }

// Takes part in garbage collection because it holds a reference to the sequence, which may be a
// subclass instance that leads back to the iterator. The next-byte step is a template given the
// accessor for bytes data.
TalTypeObject TalBytesIter_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "bytes_iterator",
    .tp_basicsize = sizeof(TalBytesIterObject),
    .tp_dealloc = _TalBytesIter_Dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_traverse = _TalBytesIter_Traverse,
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = _TalBytesIter_Next<TalBytes_AS_STRING>,
    .tp_methods = _TalBytesIter_Methods,
    .tp_free = TalObject_GC_Del,
};

/* ---- start-up of the area --------------------------------------------- */

int _TalBytes_InitTypes(void) {
    if (_TalBytes_InitSingletons() < 0) {
        return -1;
    }
    if (TalType_Ready(&TalBytes_Type) < 0 || TalType_Ready(&TalBytesIter_Type) < 0) {
        return -1;
    }
    if (_TalByteArray_InitTypes() < 0 || _TalMemoryView_InitTypes() < 0 || _TalPickleBuffer_InitTypes() < 0) {
        return -1;
    }
    return 0;
}
