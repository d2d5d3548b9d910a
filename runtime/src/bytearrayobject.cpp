/* The mutable byte string `bytearray`: storage, the native interface
   (TalByteArray_*), the type's slots, its mutating methods and iterator.
   Part of libtalvo3.14.

   Storage: ob_bytes is the allocated block (ob_alloc bytes, TalMem), the
   data starts at ob_start inside it and is followed by a zero byte, so
   that deleting from the front only moves ob_start. Growth overallocates
   by an eighth. While a buffer export is alive (ob_exports > 0) nothing
   may move or resize the storage: resizing raises BufferError. Shared
   methods also count as an export for the length of the call, so a
   callback cannot pull the data away from under them. */
#include "Tal.h"
#include "internal/bytes.h"
#include "internal/bytes_wrap.h"

#include <string.h>

static inline TalByteArrayObject *ba_cast(TalObject *o) { return (TalByteArrayObject *)o; }

/* Writable storage of an empty bytearray's exports. */
static char ba_empty_storage[1];

/* ---- storage --------------------------------------------------------- */

static int ba_can_resize(TalByteArrayObject *self) {
    // Callers that move bytes before resizing must ask this first, so that a refusal leaves the
    // contents as they were.
    if (self->ob_exports > 0) {
        TalErr_SetString(TalExc_BufferError, "Existing exports of data: object cannot be re-sized");
        return 0;
    }
    return 1;
}

// Sets the length, moving the storage if needed, and keeps the first min(old, new) bytes. Bytes
// gained by growth are uninitialised, so each caller must fill them. Every failure returns before
// a field is changed, which leaves the object intact. Pointers taken from ob_start earlier may
// dangle after success and have to be read again.
static int ba_resize(TalByteArrayObject *self, Tal_ssize_t requested) {
    if (requested < 0) {
        TalErr_Format(TalExc_ValueError, "Can only resize to positive sizes, got %zd", requested);
        return -1;
    }
    Tal_ssize_t size = Tal_SIZE(self);
    // An unchanged length succeeds even while exports are alive, since nothing moves. This is why
    // clearing an already empty bytearray cannot raise BufferError.
    if (requested == size) {
        return 0;
    }
    if (!ba_can_resize(self)) {
        return -1;
    }
    Tal_ssize_t alloc = self->ob_alloc;
    Tal_ssize_t logical_offset = self->ob_start - self->ob_bytes;
    // The first test keeps the sum in the second from overflowing. The data fits when the gap in
    // front, the bytes and the closing zero fit: with alloc 12 and offset 3, up to 8 bytes stay in
    // place. This branch also serves growth into spare room.
    if (requested < TAL_SSIZE_T_MAX - logical_offset && requested + logical_offset + 1 <= alloc) {
        if (requested >= alloc / 2) {
            /* A small shrink: keep the block. */
            Tal_SET_SIZE(self, requested);
            self->ob_start[requested] = '\0';
            return 0;
        }
        // Less than half of the block would be used, so it is replaced by an exact one. With alloc
        // 100, a request for 50 keeps the block and one for 49 shrinks it to 50 bytes.
        alloc = requested + 1;
    } else if (requested <= alloc + alloc / 8 && requested <= TAL_SSIZE_T_MAX - requested / 8 - 7) {
        // Modest growth gets slack so that repeated appends do not reallocate each time. A request
        // for 8 with alloc 8 gives 8 + 1 + 3 = 12; a request for 16 with alloc 16 gives 16 + 2 + 6
        // = 24. The extra few bytes matter for short arrays, where an eighth rounds down to
        // nothing.
        alloc = requested + (requested >> 3) + (requested < 9 ? 3 : 6);
    } else if (requested < TAL_SSIZE_T_MAX) {
        // A jump of more than an eighth beyond the block is taken as a one-time size and gets
        // exactly the bytes plus the closing zero. A first request for 100 on an empty object
        // allocates 101.
        alloc = requested + 1;
    } else {
        TalErr_NoMemory();
        return -1;
    }
    char *sval;
    // With a gap in front, realloc would keep the bytes at their old offset and preserve the
    // unused prefix. A fresh block lets the data start at its first byte again, and the old block
    // is freed by ob_bytes, the address the allocator knows.
    if (logical_offset > 0) {
        sval = (char *)TalMem_Malloc((size_t)alloc);
        if (sval == nullptr) {
            TalErr_NoMemory();
            return -1;
        }
        memcpy(sval, self->ob_start, (size_t)Tal_MIN(requested, size));
        TalMem_Free(self->ob_bytes);
    } else {
        sval = (char *)TalMem_Realloc(self->ob_bytes, (size_t)alloc);
        if (sval == nullptr) {
            TalErr_NoMemory();
            return -1;
        }
    }
    self->ob_bytes = self->ob_start = sval;
    self->ob_alloc = alloc;
    Tal_SET_SIZE(self, requested);
    sval[requested] = '\0';
    return 0;
}

/* Gives back a block that is mostly unused after a deletion; when that
   fails the object stays correct, only larger than it needs to be. */
static void ba_trim(TalByteArrayObject *self) {
    Tal_ssize_t size = Tal_SIZE(self), offset = self->ob_start - self->ob_bytes;
    // The used span is counted from the start of the block, gap included. With alloc 100, offset 0
    // and size 20 the span is 21, below 50, so the data moves to a block of 21 bytes. With size 60
    // the block stays.
    if (self->ob_bytes == nullptr || size + offset + 1 >= self->ob_alloc / 2) {
        return;
    }
    char *sval = (char *)TalMem_Malloc((size_t)size + 1);
    if (sval == nullptr) {
        return;
    }
    // The extra byte carries the closing zero along.
    memcpy(sval, self->ob_start, (size_t)size + 1);
    TalMem_Free(self->ob_bytes);
    self->ob_bytes = self->ob_start = sval;
    self->ob_alloc = size + 1;
}

/* Replaces self[lo:hi] by `needed` bytes from `bytes` (NULL to delete). */
static int ba_setslice_linear(TalByteArrayObject *self, Tal_ssize_t lo, Tal_ssize_t hi, const char *bytes,
                              Tal_ssize_t needed) {
    // The caller must pass 0 <= lo <= hi <= size, as nothing is clamped here. bytes must not lie
    // in storage that a resize could move; ba_setslice copies self for that reason. When needed
    // equals hi - lo the length does not change, so the export check is skipped and plain
    // overwriting works while views are alive.
    Tal_ssize_t avail = hi - lo;
    Tal_ssize_t growth = needed - avail;
    char *buf = TalByteArray_AS_STRING(self);
    if (growth < 0) {
        // Checked before any byte moves, because this path changes the length directly instead of
        // going through ba_resize.
        if (!ba_can_resize(self)) {
            return -1;
        }
        if (lo == 0) {
            /* Deleting from the front moves the logical start. */
            self->ob_start -= growth;
        } else {
            memmove(buf + lo + needed, buf + hi, (size_t)(Tal_SIZE(self) - hi));
        }
        Tal_SET_SIZE(self, Tal_SIZE(self) + growth);
        self->ob_start[Tal_SIZE(self)] = '\0';
        ba_trim(self);
        // ba_trim may have moved the data, and a deletion at the front has moved its start, so the
        // earlier pointer is stale.
        buf = TalByteArray_AS_STRING(self);
    } else if (growth > 0) {
        if (Tal_SIZE(self) > TAL_SSIZE_T_MAX - growth) {
            TalErr_NoMemory();
            return -1;
        }
        if (ba_resize(self, Tal_SIZE(self) + growth) < 0) {
            return -1;
        }
        buf = TalByteArray_AS_STRING(self);
        // The size is already the new one here, so this count equals the old tail. Replacing [1:2]
        // of 5 bytes by 3 bytes gives size 7 and moves 7 - 1 - 3 = 3 bytes from index 2 to index
        // 4.
        memmove(buf + lo + needed, buf + hi, (size_t)(Tal_SIZE(self) - lo - needed));
    }
    if (needed > 0) {
        // memmove, since a same-length assignment can come from a view of this very object and
        // overlap the target, as in b[0:3] = memoryview(b)[1:4].
        memmove(buf + lo, bytes, (size_t)needed);
    }
    return 0;
}

static int ba_ass_subscript(TalObject *op, TalObject *index, TalObject *values);

/* self[lo:hi] = values (NULL deletes); values is any bytes-like object. */
static int ba_setslice(TalByteArrayObject *self, Tal_ssize_t lo, Tal_ssize_t hi, TalObject *values) {
    // Exporting self would count as a live buffer and block its own resize, so the bytes are
    // copied first. The copy is a different object, so the recursion goes one level deep.
    if (values == (TalObject *)self) {
        TalObject *copy = TalByteArray_FromStringAndSize(TalByteArray_AS_STRING(self), Tal_SIZE(self));
        if (copy == nullptr) {
            return -1;
        }
        int err = ba_setslice(self, lo, hi, copy);
        Tal_DECREF(copy);
        return err;
    }
    Tal_ssize_t size = Tal_SIZE(self);
    // The order of the clamps keeps lo <= hi <= size. With size 5, lo 9 and hi 7: hi becomes 9,
    // then 5, and lo becomes 5, which turns the call into an append.
    if (lo < 0) lo = 0;
    if (hi < lo) hi = lo;
    if (hi > size) hi = size;
    if (lo > size) lo = size;
    if (values == nullptr) {
        return ba_setslice_linear(self, lo, hi, nullptr, 0);
    }
    TalBufferScope vbytes;
    if (vbytes.get(values) < 0) {
        // Whatever the failed export raised is replaced by one TypeError that names the type.
        TalErr_Clear();
        TalErr_Format(TalExc_TypeError, "can't set bytearray slice from %.100s", Tal_TYPE(values)->tp_name);
        return -1;
    }
    return ba_setslice_linear(self, lo, hi, vbytes.data(), vbytes.len());
}

/* ---- the native interface -------------------------------------------- */

TalObject *TalByteArray_FromStringAndSize(const char *bytes, Tal_ssize_t size) {
    // Creates an object of the exact type bytearray. With bytes null and size above 0 the contents
    // are uninitialised and the caller has to fill them; only the closing zero is written.
    if (size < 0) {
        TalErr_SetString(TalExc_SystemError, "Negative size passed to TalByteArray_FromStringAndSize");
        return nullptr;
    }
    // ob_alloc has to hold size + 1, which would overflow for this value.
    if (size == TAL_SSIZE_T_MAX) {
        return TalErr_NoMemory();
    }
    TalByteArrayObject *obj = (TalByteArrayObject *)TalType_GenericAlloc(&TalByteArray_Type, 0);
    if (obj == nullptr) {
        return nullptr;
    }
    // The fields are set before the data is allocated, because the release on failure runs
    // ba_dealloc, which frees ob_bytes. A size of 0 keeps these values: no block, and both
    // pointers null.
    obj->ob_bytes = nullptr;
    obj->ob_alloc = 0;
    obj->ob_exports = 0;
    if (size > 0) {
        obj->ob_bytes = (char *)TalMem_Malloc((size_t)size + 1);
        if (obj->ob_bytes == nullptr) {
            Tal_DECREF(obj);
            return TalErr_NoMemory();
        }
        if (bytes != nullptr) {
            memcpy(obj->ob_bytes, bytes, (size_t)size);
        }
        obj->ob_bytes[size] = '\0';
        obj->ob_alloc = size + 1;
    }
    obj->ob_start = obj->ob_bytes;
    Tal_SET_SIZE(obj, size);
    return (TalObject *)obj;
}

TalObject *TalByteArray_FromObject(TalObject *o) {
    // Goes through the type's constructor, so it accepts whatever ba_init does. An integer
    // therefore gives that many zero bytes rather than one byte of that value.
    return TalObject_CallOneArg((TalObject *)&TalByteArray_Type, o);
}

// Either operand may be any object that exports a buffer, and the result is a plain bytearray even
// for a subclass. Both views stay in scope until the bytes have been copied.
TalObject *TalByteArray_Concat(TalObject *a, TalObject *b) {
    TalBufferScope va, vb;
    if (va.get(a) != 0 || vb.get(b) != 0) {
        TalErr_Clear();
        TalErr_Format(TalExc_TypeError, "can't concat %.100s to %.100s", Tal_TYPE(b)->tp_name,
                      Tal_TYPE(a)->tp_name);
        return nullptr;
    }
    // Subtracting on one side avoids computing a sum that could overflow.
    if (va.len() > TAL_SSIZE_T_MAX - vb.len()) {
        return TalErr_NoMemory();
    }
    TalObject *result = TalByteArray_FromStringAndSize(nullptr, va.len() + vb.len());
    if (result != nullptr && Tal_SIZE(result) > 0) {
        char *dest = TalByteArray_AS_STRING(result);
        memcpy(dest, va.data(), (size_t)va.len());
        memcpy(dest + va.len(), vb.data(), (size_t)vb.len());
    }
    return result;
}

Tal_ssize_t TalByteArray_Size(TalObject *o) {
    if (o == nullptr || !TalByteArray_Check(o)) {
        TalErr_BadInternalCall();
        return -1;
    }
    return Tal_SIZE(o);
}

char *TalByteArray_AsString(TalObject *o) {
    if (o == nullptr || !TalByteArray_Check(o)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    // The pointer refers to the object's own storage. It stays the property of the object and is
    // valid until the next operation that changes its length.
    return TalByteArray_AS_STRING(o);
}

int TalByteArray_Resize(TalObject *o, Tal_ssize_t len) {
    if (o == nullptr || !TalByteArray_Check(o)) {
        TalErr_BadInternalCall();
        return -1;
    }
    // Bytes added by growth are not cleared here; the Talvo-level resize method does that itself.
    return ba_resize(ba_cast(o), len);
}

static TalObject *ba_make(const char *data, Tal_ssize_t n) { return TalByteArray_FromStringAndSize(data, n); }

static char *ba_data(TalObject *o) { return TalByteArray_AS_STRING(o); }

const TalBytesKind _TalByteArray_Kind = {"bytearray", ba_make, ba_data};

/* ---- construction ------------------------------------------------------ */

static int ba_append_byte(TalByteArrayObject *self, int value) {
    // The length is read at the time of each append, so a change made by user code between two
    // appends is taken into account.
    Tal_ssize_t n = Tal_SIZE(self);
    if (n == TAL_SSIZE_T_MAX - 1) {
        TalErr_SetString(TalExc_OverflowError, "cannot add more objects to bytearray");
        return -1;
    }
    if (ba_resize(self, n + 1) < 0) {
        return -1;
    }
    self->ob_start[n] = (char)value;
    return 0;
}

// Appends the items straight to self, so after an error the bytes already read remain. The
// iterator yields a positive result for an item, 0 at its end and a negative one on error.
static int ba_fill_from_iterable(TalByteArrayObject *self, TalObject *arg) {
    TalObject *it = TalObject_GetIter(arg);
    if (it == nullptr) {
        // A TypeError is reworded to name the source type; any other exception passes through
        // unchanged.
        if (TalErr_ExceptionMatches(TalExc_TypeError)) {
            TalErr_Format(TalExc_TypeError, "cannot convert '%.200s' object to bytearray", Tal_TYPE(arg)->tp_name);
        }
        return -1;
    }
    TalObject *item;
    int rc;
    while ((rc = TalIter_NextItem(it, &item)) > 0) {
        int value = _TalBytes_ByteValue(item);
        Tal_DECREF(item);
        if (value < 0 || ba_append_byte(self, value) < 0) {
            rc = -1;
            break;
        }
    }
    Tal_DECREF(it);
    return rc < 0 ? -1 : 0;
}

static TalObject *ba_iconcat(TalObject *op, TalObject *other);

// Works out what the source is in a fixed order: absent, string, integer, buffer, then iterable.
// The order decides ambiguous cases, for instance an object that is both an integer and iterable
// gives a count. __init__ can be called again on a live object, so the old contents are dropped
// first, which raises BufferError while exports exist.
static int ba_init(TalObject *op, TalObject *args, TalObject *kwds) {
    static char *const kwlist[] = {(char *)"source", (char *)"encoding", (char *)"errors", nullptr};
    TalByteArrayObject *self = ba_cast(op);
    TalObject *arg = nullptr;
    const char *encoding = nullptr, *errors = nullptr;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "|Oss:bytearray", kwlist, &arg, &encoding, &errors)) {
        return -1;
    }
    if (Tal_SIZE(self) != 0 && ba_resize(self, 0) < 0) {
        return -1;
    }
    if (arg == nullptr) {
        if (encoding != nullptr || errors != nullptr) {
            TalErr_SetString(TalExc_TypeError, encoding != nullptr ? "encoding without a string argument"
                                                                   : "errors without a string argument");
            return -1;
        }
        return 0;
    }
    if (TalUnicode_Check(arg)) {
        if (encoding == nullptr) {
            TalErr_SetString(TalExc_TypeError, "string argument without an encoding");
            return -1;
        }
        TalObject *encoded = TalUnicode_AsEncodedString(arg, encoding, errors);
        if (encoded == nullptr) {
            return -1;
        }
        // ba_iconcat returns a new reference to self, which serves as a success flag and is
        // dropped again.
        TalObject *res = ba_iconcat(op, encoded);
        Tal_DECREF(encoded);
        if (res == nullptr) {
            return -1;
        }
        Tal_DECREF(res);
        return 0;
    }
    if (encoding != nullptr || errors != nullptr) {
        TalErr_SetString(TalExc_TypeError, encoding != nullptr ? "encoding without a string argument"
                                                               : "errors without a string argument");
        return -1;
    }
    if (TalIndex_Check(arg)) {
        Tal_ssize_t count = TalNumber_AsSsize_t(arg, TalExc_OverflowError);
        // -1 is both a possible value and the error mark, so the error indicator decides. A
        // TypeError from the conversion means the object is not usable as a count and may still be
        // a buffer or an iterable; other errors, such as an overflow, end the call.
        if (count == -1 && TalErr_Occurred()) {
            if (!TalErr_ExceptionMatches(TalExc_TypeError)) {
                return -1;
            }
            TalErr_Clear();
        } else {
            if (count < 0) {
                TalErr_SetString(TalExc_ValueError, "negative count");
                return -1;
            }
            if (count > 0) {
                if (ba_resize(self, count) < 0) {
                    return -1;
                }
                // ba_resize does not clear new bytes. bytearray(3) relies on this to be three
                // zeros.
                memset(self->ob_start, 0, (size_t)count);
            }
            return 0;
        }
    }
    if (TalObject_CheckBuffer(arg)) {
        Tal_buffer view;
        // This request accepts strided views too, and the copy below lays their elements out in C
        // order. A plain memcpy would copy the gaps between elements.
        if (TalObject_GetBuffer(arg, &view, TalBUF_FULL_RO) < 0) {
            return -1;
        }
        int rc = ba_resize(self, view.len);
        if (rc == 0 && view.len > 0) {
            rc = TalBuffer_ToContiguous(self->ob_start, &view, view.len, 'C');
        }
        TalBuffer_Release(&view);
        return rc;
    }
    return ba_fill_from_iterable(self, arg);
}

/* ---- slots ------------------------------------------------------------- */

static void ba_dealloc(TalObject *op) {
    // Frees ob_bytes and not ob_start, which may point further into the block after a deletion at
    // the front.
    TalMem_Free(ba_cast(op)->ob_bytes);
    Tal_TYPE(op)->tp_free(op);
}

static TalObject *ba_repr(TalObject *op) {
    const char *name = _TalType_Name(Tal_TYPE(op));
    size_t name_len = strlen(name);
    char prefix[128];
    // Leaves room for the parenthesis and the closing zero: a type name is cut at 126 bytes, which
    // puts them at indexes 126 and 127.
    if (name_len > sizeof prefix - 2) {
        name_len = sizeof prefix - 2;
    }
    memcpy(prefix, name, name_len);
    prefix[name_len] = '(';
    prefix[name_len + 1] = '\0';
    return _TalBytes_ReprData(TalByteArray_AS_STRING(op), Tal_SIZE(op), 1, prefix, ")");
}

static TalObject *ba_richcompare(TalObject *self, TalObject *other, int op) {
    if (!TalObject_CheckBuffer(self) || !TalObject_CheckBuffer(other)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    TalBufferScope a, b;
    if (a.get(self) != 0 || b.get(other) != 0) {
        // A failed export counts as "cannot compare", so its exception is cleared and the other
        // operand gets its turn.
        TalErr_Clear();
        Tal_RETURN_NOTIMPLEMENTED;
    }
    return _TalBytes_CompareData(a.data(), a.len(), b.data(), b.len(), op);
}

static Tal_ssize_t ba_length(TalObject *op) { return Tal_SIZE(op); }

static TalObject *ba_repeat(TalObject *op, Tal_ssize_t count) {
    Tal_ssize_t size = Tal_SIZE(op);
    if (count < 0) {
        count = 0;
    }
    // Testing count first avoids a division by zero, and the division finds an overflow before the
    // product is computed.
    if (count > 0 && size > TAL_SSIZE_T_MAX / count) {
        return TalErr_NoMemory();
    }
    TalObject *result = TalByteArray_FromStringAndSize(nullptr, size * count);
    if (result != nullptr && size * count > 0) {
        _TalBytes_Repeat(TalByteArray_AS_STRING(result), size * count, TalByteArray_AS_STRING(op), size);
    }
    return result;
}

// Repeats in place and returns a new reference to the same object. A count of 1 returns before any
// resize and so works while exports are alive; negative counts empty the array.
static TalObject *ba_irepeat(TalObject *op, Tal_ssize_t count) {
    TalByteArrayObject *self = ba_cast(op);
    Tal_ssize_t size = Tal_SIZE(self);
    if (count < 0) {
        count = 0;
    } else if (count == 1) {
        return Tal_NewRef(op);
    }
    if (count > 0 && size > TAL_SSIZE_T_MAX / count) {
        return TalErr_NoMemory();
    }
    if (ba_resize(self, size * count) < 0) {
        return nullptr;
    }
    if (size * count > 0) {
        // The original bytes survive the resize as the first repetition, so source and destination
        // start at the same address. ob_start is read after the resize because the block may have
        // moved.
        _TalBytes_Repeat(self->ob_start, size * count, self->ob_start, size);
    }
    return Tal_NewRef(op);
}

static TalObject *ba_iconcat(TalObject *op, TalObject *other) {
    TalByteArrayObject *self = ba_cast(op);
    if (other == op) {
        /* a += a: the export of a would forbid its own growth. */
        TalObject *copy = TalByteArray_FromStringAndSize(TalByteArray_AS_STRING(op), Tal_SIZE(op));
        if (copy == nullptr) {
            return nullptr;
        }
        TalObject *res = ba_iconcat(op, copy);
        Tal_DECREF(copy);
        return res;
    }
    TalBufferScope vo;
    if (vo.get(other) != 0) {
        TalErr_Clear();
        TalErr_Format(TalExc_TypeError, "can't concat %.100s to %.100s", Tal_TYPE(other)->tp_name,
                      Tal_TYPE(op)->tp_name);
        return nullptr;
    }
    Tal_ssize_t size = Tal_SIZE(self);
    if (size > TAL_SSIZE_T_MAX - vo.len()) {
        return TalErr_NoMemory();
    }
    // Resizing comes before the copy and sets the closing zero. A view of self passed as other
    // holds an export, so growth is refused with BufferError instead of leaving that view
    // dangling.
    if (ba_resize(self, size + vo.len()) < 0) {
        return nullptr;
    }
    if (vo.len() > 0) {
        memcpy(self->ob_start + size, vo.data(), (size_t)vo.len());
    }
    return Tal_NewRef(op);
}

static TalObject *ba_item(TalObject *op, Tal_ssize_t i) {
    // Negative indexes are rejected here; ba_subscript adds the length before it calls.
    if (i < 0 || i >= Tal_SIZE(op)) {
        TalErr_SetString(TalExc_IndexError, "bytearray index out of range");
        return nullptr;
    }
    // Through unsigned char a byte of 0xFF reads as 255 and not as -1 where char is signed.
    return TalLong_FromLong((unsigned char)ba_cast(op)->ob_start[i]);
}

static int ba_contains(TalObject *op, TalObject *x) {
    TalByteArrayObject *self = ba_cast(op);
    // Converting x to a byte can run user code. The raised count makes a resize from there fail,
    // so the pointer and length passed below stay valid.
    self->ob_exports++;
    int rc = _TalBytes_Contains(TalByteArray_AS_STRING(op), Tal_SIZE(op), x);
    self->ob_exports--;
    return rc;
}

static int ba_ass_item(TalObject *op, Tal_ssize_t i, TalObject *value) {
    TalByteArrayObject *self = ba_cast(op);
    if (i < 0 || i >= Tal_SIZE(self)) {
        TalErr_SetString(TalExc_IndexError, "bytearray index out of range");
        return -1;
    }
    if (value == nullptr) {
        // A null value is a deletion, done as an empty assignment to a slice of one byte.
        return ba_setslice(self, i, i + 1, nullptr);
    }
    int ival = _TalBytes_ByteValue(value);
    if (ival < 0) {
        return -1;
    }
    self->ob_start[i] = (char)ival;
    return 0;
}

static TalObject *ba_subscript(TalObject *op, TalObject *index) {
    TalByteArrayObject *self = ba_cast(op);
    if (TalIndex_Check(index)) {
        Tal_ssize_t i = TalNumber_AsSsize_t(index, TalExc_IndexError);
        if (i == -1 && TalErr_Occurred()) {
            return nullptr;
        }
        if (i < 0) {
            i += Tal_SIZE(self);
        }
        return ba_item(op, i);
    }
    if (TalSlice_Check(index)) {
        Tal_ssize_t start, stop, step;
        // Unpacking can run __index__ of the slice's parts, so the length is read afterwards, when
        // the indexes are fitted to it.
        if (TalSlice_Unpack(index, &start, &stop, &step) < 0) {
            return nullptr;
        }
        Tal_ssize_t n = TalSlice_AdjustIndices(Tal_SIZE(self), &start, &stop, step);
        if (n <= 0) {
            return TalByteArray_FromStringAndSize(nullptr, 0);
        }
        if (step == 1) {
            return TalByteArray_FromStringAndSize(self->ob_start + start, n);
        }
        TalObject *result = TalByteArray_FromStringAndSize(nullptr, n);
        if (result != nullptr) {
            char *out = TalByteArray_AS_STRING(result);
            // Visits n positions, step apart. For [1:8:3] on 10 bytes n is 3 and the bytes at 1, 4
            // and 7 are copied to 0, 1 and 2. A negative step walks backwards.
            TalSliceWalk walk = TalSliceWalk_Start(start, step, n);
            for (Tal_ssize_t k = 0, cur; TalSliceWalk_Next(&walk, &cur); k++) {
                out[k] = self->ob_start[cur];
            }
        }
        return result;
    }
    TalErr_Format(TalExc_TypeError, "bytearray indices must be integers or slices, not %.200s",
                  Tal_TYPE(index)->tp_name);
    return nullptr;
}

/* del self[start::step] for a step other than 1. */
static int ba_delete_extended(TalByteArrayObject *self, Tal_ssize_t start, Tal_ssize_t step,
                              Tal_ssize_t slicelen) {
    if (slicelen <= 0) {
        return 0;
    }
    // The items are closed up in place before ba_resize is reached, so its own check would come
    // too late to keep the contents unchanged.
    if (!ba_can_resize(self)) {
        return -1;
    }
    return ba_resize(self, _TalSlice_DeleteItems(self->ob_start, Tal_SIZE(self), 1, start, step, slicelen));
}

// Serves index and slice assignment as well as deletion, where values is null. A slice with step 1
// may change the length; with another step, assignment needs exactly as many bytes as there are
// positions.
static int ba_ass_subscript(TalObject *op, TalObject *index, TalObject *values) {
    TalByteArrayObject *self = ba_cast(op);
    Tal_ssize_t start, stop, step, slicelen;
    if (TalIndex_Check(index)) {
        Tal_ssize_t i = TalNumber_AsSsize_t(index, TalExc_IndexError);
        if (i == -1 && TalErr_Occurred()) {
            return -1;
        }
        if (i < 0) {
            i += Tal_SIZE(self);
        }
        return ba_ass_item(op, i, values);
    }
    if (!TalSlice_Check(index)) {
        TalErr_Format(TalExc_TypeError, "bytearray indices must be integers or slices, not %.200s",
                      Tal_TYPE(index)->tp_name);
        return -1;
    }
    if (TalSlice_Unpack(index, &start, &stop, &step) < 0) {
        return -1;
    }
    slicelen = TalSlice_AdjustIndices(Tal_SIZE(self), &start, &stop, step);

    if (values != nullptr && (values == op || !TalObject_CheckBuffer(values))) {
        // Numbers have to be refused before the conversion below: bytearray(5) would succeed and
        // quietly assign five zeros. Strings get the same message.
        if (TalNumber_Check(values) || TalUnicode_Check(values)) {
            TalErr_SetString(TalExc_TypeError,
                             "can assign only bytes, buffers, or iterables of ints in range(0, 256)");
            return -1;
        }
        /* A copy of self, or the ints of an iterable, as a bytearray. */
        TalObject *copy = TalByteArray_FromObject(values);
        if (copy == nullptr) {
            return -1;
        }
        // Building the copy may run user code that changes self, so the recursive call works out
        // the slice again for the current length. The copy exports a buffer and is not self, so
        // this branch is not entered twice.
        int err = ba_ass_subscript(op, index, copy);
        Tal_DECREF(copy);
        return err;
    }
    if (step == 1) {
        if (stop < start) {
            // An empty range such as [4:2] becomes an insertion at 4.
            stop = start;
        }
        return ba_setslice(self, start, stop, values);
    }
    if (values == nullptr) {
        return ba_delete_extended(self, start, step, slicelen);
    }
    TalBufferScope vbytes;
    if (vbytes.get(values) < 0) {
        return -1;
    }
    // For [::2] on 5 bytes the positions are 0, 2 and 4, so exactly 3 bytes are accepted. The
    // length stays the same, hence no export check.
    if (vbytes.len() != slicelen) {
        TalErr_Format(TalExc_ValueError, "attempt to assign bytes of size %zd to extended slice of size %zd",
                      vbytes.len(), slicelen);
        return -1;
    }
    TalSliceWalk walk = TalSliceWalk_Start(start, step, slicelen);
    for (Tal_ssize_t cur, i = 0; TalSliceWalk_Next(&walk, &cur); i++) {
        self->ob_start[cur] = vbytes.data()[i];
    }
    return 0;
}

static int ba_getbuffer(TalObject *op, Tal_buffer *view, int flags) {
    TalByteArrayObject *self = ba_cast(op);
    if (view == nullptr) {
        TalErr_SetString(TalExc_BufferError, "bytearray_getbuffer: view==NULL argument is obsolete");
        return -1;
    }
    // An empty object may have no block at all, so consumers get the address of a static byte with
    // length 0 instead of a null pointer.
    char *ptr = Tal_SIZE(self) > 0 ? self->ob_start : ba_empty_storage;
    if (TalBuffer_FillInfo(view, op, ptr, Tal_SIZE(self), 0, flags) < 0) {
        return -1;
    }
    // Counted after the view has been filled successfully, because a failed request is not
    // followed by ba_releasebuffer and would block resizing for good.
    self->ob_exports++;
    return 0;
}

static void ba_releasebuffer(TalObject *op, Tal_buffer *) { ba_cast(op)->ob_exports--; }

static TalObject *ba_mod(TalObject *self, TalObject *args) {
    // The slot can also be called with the bytearray as the right-hand operand, where self is some
    // other type.
    if (!TalByteArray_Check(self)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    // Formatting can call methods of the arguments; the count keeps the format bytes in place
    // until it is done.
    ba_cast(self)->ob_exports++;
    TalObject *result = _TalBytes_FormatEx(TalByteArray_AS_STRING(self), Tal_SIZE(self), args, 1);
    ba_cast(self)->ob_exports--;
    return result;
}

/* ---- mutating methods --------------------------------------------------- */

static TalObject *ba_append(TalObject *op, TalObject *item) {
    // Conversion can run user code, so it comes before the length is looked at in ba_append_byte.
    int value = _TalBytes_ByteValue(item);
    if (value < 0 || ba_append_byte(ba_cast(op), value) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

// Buffers are appended in one step, with ba_setslice making a copy when the object extends itself.
// Other iterables are collected apart, so user code in the iterator can change self freely and an
// error midway leaves self without a partial addition.
static TalObject *ba_extend(TalObject *op, TalObject *iterable) {
    TalByteArrayObject *self = ba_cast(op);
    if (TalObject_CheckBuffer(iterable)) {
        if (ba_setslice(self, Tal_SIZE(self), Tal_SIZE(self), iterable) < 0) {
            return nullptr;
        }
        Tal_RETURN_NONE;
    }
    if (TalUnicode_Check(iterable)) {
        TalErr_Format(TalExc_TypeError, "expected iterable of integers; got: '%.200s'",
                      Tal_TYPE(iterable)->tp_name);
        return nullptr;
    }
    TalObject *it = TalObject_GetIter(iterable);
    if (it == nullptr) {
        if (TalErr_ExceptionMatches(TalExc_TypeError)) {
            TalErr_Format(TalExc_TypeError, "can't extend bytearray with %.100s", Tal_TYPE(iterable)->tp_name);
        }
        return nullptr;
    }
    /* Collect into a private bytearray, then append in one step. */
    Tal_ssize_t buf_size = TalObject_LengthHint(iterable, 32);
    // The hint sets the starting capacity and may be wrong either way: the loop grows the block
    // when it is too small, and the final resize cuts off what was not used.
    if (buf_size == -1) {
        Tal_DECREF(it);
        return nullptr;
    }
    TalObject *collected = TalByteArray_FromStringAndSize(nullptr, buf_size);
    if (collected == nullptr) {
        Tal_DECREF(it);
        return nullptr;
    }
    Tal_ssize_t len = 0;
    TalObject *item;
    int rc;
    while ((rc = TalIter_NextItem(it, &item)) > 0) {
        int value = _TalBytes_ByteValue(item);
        Tal_DECREF(item);
        if (value < 0) {
            rc = -1;
            break;
        }
        if (len >= buf_size) {
            // Grows by half plus one, so capacity 32 becomes 32 + 16 + 1 = 49 and then 49 + 24 + 1
            // = 74. The added one lets a capacity of 0 grow too.
            Tal_ssize_t addition = len >> 1;
            if (addition > TAL_SSIZE_T_MAX - len - 1) {
                TalErr_NoMemory();
                rc = -1;
                break;
            }
            buf_size = len + addition + 1;
            if (ba_resize(ba_cast(collected), buf_size) < 0) {
                rc = -1;
                break;
            }
        }
        ba_cast(collected)->ob_start[len++] = (char)value;
    }
    Tal_DECREF(it);
    // The steps run from left to right and stop at the first failure. The cut to len must precede
    // the append, or uninitialised spare bytes would be added to self.
    if (rc < 0 || ba_resize(ba_cast(collected), len) < 0 ||
        ba_setslice(self, Tal_SIZE(self), Tal_SIZE(self), collected) < 0) {
        Tal_DECREF(collected);
        return nullptr;
    }
    Tal_DECREF(collected);
    Tal_RETURN_NONE;
}

static TalObject *ba_insert(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    TalByteArrayObject *self = ba_cast(op);
    if (!_TalArg_CheckPositional("insert", nargs, 2, 2)) {
        return nullptr;
    }
    Tal_ssize_t index = TalNumber_AsSsize_t(args[0], TalExc_OverflowError);
    if (index == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    int value = _TalBytes_ByteValue(args[1]);
    if (value < 0) {
        return nullptr;
    }
    // Read after both arguments are converted, since either conversion can run code that changes
    // the length.
    Tal_ssize_t n = Tal_SIZE(self);
    if (n == TAL_SSIZE_T_MAX - 1) {
        TalErr_SetString(TalExc_OverflowError, "cannot add more objects to bytearray");
        return nullptr;
    }
    if (ba_resize(self, n + 1) < 0) {
        return nullptr;
    }
    // Indexes count against the old length and are clamped rather than refused. With 5 bytes, -1
    // becomes 4 and inserts before the last byte, -9 becomes 0, and 99 becomes 5, which appends.
    if (index < 0) {
        index += n;
        if (index < 0) {
            index = 0;
        }
    }
    if (index > n) {
        index = n;
    }
    // Opens a gap of one byte by moving the n - index bytes behind it; the ranges overlap, so
    // memcpy would not do.
    memmove(self->ob_start + index + 1, self->ob_start + index, (size_t)(n - index));
    self->ob_start[index] = (char)value;
    Tal_RETURN_NONE;
}

static TalObject *ba_pop(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    TalByteArrayObject *self = ba_cast(op);
    if (!_TalArg_CheckPositional("pop", nargs, 0, 1)) {
        return nullptr;
    }
    Tal_ssize_t index = -1;
    if (nargs == 1) {
        index = TalNumber_AsSsize_t(args[0], TalExc_OverflowError);
        if (index == -1 && TalErr_Occurred()) {
            return nullptr;
        }
    }
    // The length is read after the index conversion, which may have run user code. Unlike insert,
    // pop refuses an index out of range: with 5 bytes, -5 to 4 are accepted.
    Tal_ssize_t n = Tal_SIZE(self);
    if (n == 0) {
        TalErr_SetString(TalExc_IndexError, "pop from empty bytearray");
        return nullptr;
    }
    if (index < 0) {
        index += n;
    }
    if (index < 0 || index >= n) {
        TalErr_SetString(TalExc_IndexError, "pop index out of range");
        return nullptr;
    }
    // Saved first, because the removal overwrites or frees this byte. Popping index 0 moves the
    // start of the data instead of shifting the rest.
    unsigned char value = (unsigned char)self->ob_start[index];
    if (ba_setslice_linear(self, index, index + 1, nullptr, 0) < 0) {
        return nullptr;
    }
    return TalLong_FromLong(value);
}

static TalObject *ba_remove(TalObject *op, TalObject *arg) {
    TalByteArrayObject *self = ba_cast(op);
    int value = _TalBytes_ByteValue(arg);
    if (value < 0) {
        return nullptr;
    }
    const char *hit = (const char *)memchr(TalByteArray_AS_STRING(op), value, (size_t)Tal_SIZE(self));
    if (hit == nullptr) {
        TalErr_SetString(TalExc_ValueError, "value not found in bytearray");
        return nullptr;
    }
    // Turned into an index, because the removal takes positions and may move the storage that hit
    // points into.
    Tal_ssize_t where = hit - self->ob_start;
    if (ba_setslice_linear(self, where, where + 1, nullptr, 0) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

static TalObject *ba_clear(TalObject *op, TalObject *) {
    if (ba_resize(ba_cast(op), 0) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

static TalObject *ba_copy(TalObject *op, TalObject *) {
    return TalByteArray_FromStringAndSize(TalByteArray_AS_STRING(op), Tal_SIZE(op));
}

static TalObject *ba_reverse(TalObject *op, TalObject *) {
    Tal_ssize_t n = Tal_SIZE(op);
    char *head = TalByteArray_AS_STRING(op), *tail = head + n - 1;
    // Swaps from both ends to the middle; with 5 bytes two swaps are enough and the third byte
    // stays. The length does not change, so this works while exports are alive, and views see the
    // new order.
    for (Tal_ssize_t i = 0; i < n / 2; i++) {
        char swap = *head;
        *head++ = *tail;
        *tail-- = swap;
    }
    Tal_RETURN_NONE;
}

static TalObject *ba_resize_method(TalObject *op, TalObject *arg) {
    Tal_ssize_t size = TalNumber_AsSsize_t(arg, TalExc_OverflowError);
    if (size == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    // Taken after the conversion of arg and before the resize, so that exactly the added bytes are
    // cleared below. A negative size is rejected by ba_resize with ValueError.
    Tal_ssize_t old = Tal_SIZE(op);
    if (ba_resize(ba_cast(op), size) < 0) {
        return nullptr;
    }
    if (size > old) {
        memset(ba_cast(op)->ob_start + old, 0, (size_t)(size - old));
    }
    Tal_RETURN_NONE;
}

static TalObject *ba_alloc(TalObject *op, TalObject *) { return TalLong_FromSsize_t(ba_cast(op)->ob_alloc); }

static TalObject *ba_sizeof(TalObject *op, TalObject *) {
    // Counts the whole block, with its slack, front gap and closing zero, and not just the length.
    return TalLong_FromSsize_t(Tal_TYPE(op)->tp_basicsize + ba_cast(op)->ob_alloc);
}

// Builds the tuple of type, constructor arguments and state from which pickling recreates the
// object. A missing or empty __dict__ is given as None. The attribute lookup can run user code, so
// data and size are read after it.
static TalObject *ba_reduce_common(TalObject *op, long proto) {
    TalObject *state = nullptr;
    if (TalObject_GetOptionalAttrString(op, "__dict__", &state) < 0) {
        return nullptr;
    }
    if (state == nullptr || (TalDict_Check(state) && TalDict_GET_SIZE(state) == 0)) {
        Tal_XSETREF(state, Tal_NewRef(Tal_None));
    }
    const char *data = TalByteArray_AS_STRING(op);
    Tal_ssize_t size = Tal_SIZE(op);
    if (proto < 3) {
        /* Text-based form readable by old protocols. */
        TalObject *latin1 = TalUnicode_DecodeLatin1(data, size, nullptr);
        if (latin1 == nullptr) {
            Tal_DECREF(state);
            return nullptr;
        }
        // Latin-1 maps each byte 0 to 255 to the character of the same number, so encoding the
        // text again restores the bytes exactly. The N codes hand over the references to latin1
        // and state, so neither is released here.
        return Tal_BuildValue("(O(Ns)N)", Tal_TYPE(op), latin1, "latin-1", state);
    }
    if (size > 0) {
        return Tal_BuildValue("(O(y#)N)", Tal_TYPE(op), data, size, state);
    }
    return Tal_BuildValue("(O()N)", Tal_TYPE(op), state);
}

static TalObject *ba_reduce(TalObject *op, TalObject *) { return ba_reduce_common(op, 0); }

static TalObject *ba_reduce_ex(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("__reduce_ex__", nargs, 0, 1)) {
        return nullptr;
    }
    long proto = 0;
    if (nargs == 1) {
        proto = TalLong_AsLong(args[0]);
        if (proto == -1 && TalErr_Occurred()) {
            return nullptr;
        }
    }
    return ba_reduce_common(op, proto);
}

static TalObject *ba_fromhex(TalObject *cls, TalObject *string) {
    TalObject *result = _TalBytes_FromHex(string, &_TalByteArray_Kind);
    if (result != nullptr && cls != (TalObject *)&TalByteArray_Type) {
        // The result is first built as a plain bytearray and then passed to the subclass, whose
        // constructor runs as usual. If that call fails, result becomes null and the exception is
        // passed on.
        Tal_SETREF(result, TalObject_CallOneArg(cls, result));
    }
    return result;
}

/* The bytearray receiver of the shared methods: the storage is pinned
   for the length of the call. */
struct TalByteArrayRecv {
    TalBytesSelf s;
    // Pointer and length are captured once, for the whole call; the raised export count is what
    // keeps them valid, and the destructor lowers it on every way out.
    explicit TalByteArrayRecv(TalObject *o) : s{&_TalByteArray_Kind, o, TalByteArray_AS_STRING(o), Tal_SIZE(o)} {
        ba_cast(o)->ob_exports++;
    }
    ~TalByteArrayRecv() { ba_cast(s.obj)->ob_exports--; }
    // A copy would lower the export count a second time on destruction, and a resize could then
    // slip through while a view is still alive.
    TalByteArrayRecv(const TalByteArrayRecv &) = delete;
    TalByteArrayRecv &operator=(const TalByteArrayRecv &) = delete;
};

// Makes one table row for a shared method, with the wrapper that builds a TalByteArrayRecv around
// the call. It ends in a comma, so the rows written by hand follow the expansion directly.
#define TAL_BYTEARRAY_METHOD_ENTRY(name, flags, doc) \
    {#name, TalBytesWrap<TalByteArrayRecv, _TalBytesMethod_##name>::get(flags), flags, doc},

static TalMethodDef ba_methods[] = {
    TAL_BYTES_SHARED_METHODS(TAL_BYTEARRAY_METHOD_ENTRY){
        "__alloc__", (TalCFunction)ba_alloc, METH_NOARGS,
        "__alloc__($self, /)\n--\n\nReturn the number of bytes actually allocated."},
    {"__reduce__", (TalCFunction)ba_reduce, METH_NOARGS,
     "__reduce__($self, /)\n--\n\nReturn state information for pickling."},
    {"__reduce_ex__", _TalCFunction_CAST(ba_reduce_ex), METH_FASTCALL,
     "__reduce_ex__($self, proto=0, /)\n--\n\nReturn state information for pickling."},
    {"__sizeof__", (TalCFunction)ba_sizeof, METH_NOARGS,
     "__sizeof__($self, /)\n--\n\nReturns the size of the bytearray object in memory, in bytes."},
    {"append", (TalCFunction)ba_append, METH_O,
     "append($self, item, /)\n--\n\nAppend a single item to the end of the bytearray."},
    {"clear", (TalCFunction)ba_clear, METH_NOARGS, "clear($self, /)\n--\n\nRemove all items from the bytearray."},
    {"copy", (TalCFunction)ba_copy, METH_NOARGS, "copy($self, /)\n--\n\nReturn a copy of B."},
    {"extend", (TalCFunction)ba_extend, METH_O,
     "extend($self, iterable_of_ints, /)\n--\n\nAppend all the items from the iterator or sequence to the end."},
    {"fromhex", (TalCFunction)ba_fromhex, METH_O | METH_CLASS,
     "fromhex($type, string, /)\n--\n\nCreate a bytearray object from a string of hexadecimal numbers."},
    {"insert", _TalCFunction_CAST(ba_insert), METH_FASTCALL,
     "insert($self, index, item, /)\n--\n\nInsert a single item into the bytearray before the given index."},
    {"maketrans", _TalCFunction_CAST(_TalBytes_MakeTransMethod), METH_FASTCALL | METH_STATIC,
     "maketrans(frm, to, /)\n--\n\nReturn a translation table usable for the bytes or bytearray translate method."},
    {"pop", _TalCFunction_CAST(ba_pop), METH_FASTCALL,
     "pop($self, index=-1, /)\n--\n\nRemove and return a single item from B (the last by default)."},
    {"remove", (TalCFunction)ba_remove, METH_O,
     "remove($self, value, /)\n--\n\nRemove the first occurrence of a value in the bytearray."},
    {"resize", (TalCFunction)ba_resize_method, METH_O,
     "resize($self, size, /)\n--\n\nResize the bytearray to size bytes; new bytes are zero."},
    {"reverse", (TalCFunction)ba_reverse, METH_NOARGS,
     "reverse($self, /)\n--\n\nReverse the order of the values in B in place."},
    {nullptr, nullptr, 0, nullptr},
};

static TalSequenceMethods ba_as_sequence = {
    .sq_length = ba_length,
    .sq_concat = TalByteArray_Concat,
    .sq_repeat = ba_repeat,
    .sq_item = ba_item,
    .sq_ass_item = ba_ass_item,
    .sq_contains = ba_contains,
    .sq_inplace_concat = ba_iconcat,
    .sq_inplace_repeat = ba_irepeat,
};

// Negative indexes and slices are handled in these functions; the item functions of the sequence
// table expect an index that has already been adjusted.
static TalMappingMethods ba_as_mapping = {
    .mp_length = ba_length,
    .mp_subscript = ba_subscript,
    .mp_ass_subscript = ba_ass_subscript,
};

static TalNumberMethods ba_as_number = {
    .nb_remainder = ba_mod,
};

static TalBufferProcs ba_as_buffer = {
    .bf_getbuffer = ba_getbuffer,
    .bf_releasebuffer = ba_releasebuffer,
};

static TalObject *ba_iter(TalObject *seq);

TalTypeObject TalByteArray_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "bytearray",
    .tp_basicsize = sizeof(TalByteArrayObject),
    .tp_dealloc = ba_dealloc,
    .tp_repr = ba_repr,
    .tp_as_number = &ba_as_number,
    .tp_as_sequence = &ba_as_sequence,
    .tp_as_mapping = &ba_as_mapping,
    .tp_hash = TalObject_HashNotImplemented,
    .tp_str = ba_repr,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_as_buffer = &ba_as_buffer,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | _Tal_TPFLAGS_MATCH_SELF,
    .tp_doc = "bytearray(iterable_of_ints) -> bytearray\n"
              "bytearray(string, encoding[, errors]) -> bytearray\n"
              "bytearray(bytes_or_buffer) -> mutable copy of bytes_or_buffer\n"
              "bytearray(int) -> bytes array of size given by the parameter initialized with null bytes\n"
              "bytearray() -> empty bytes array",
    .tp_richcompare = ba_richcompare,
    .tp_iter = ba_iter,
    .tp_methods = ba_methods,
    .tp_init = ba_init,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = TalType_GenericNew,
    .tp_free = TalObject_Free,
};

/* ---- iterator ---------------------------------------------------------- */

/* Shared with bytes (internal/bytes.h). */

static TalObject *ba_iter(TalObject *seq) { return _TalBytesIter_New(seq, &TalByteArrayIter_Type); }

// The iterator is tracked by the garbage collector, so its traverse function and GC_Del belong
// together with the HAVE_GC flag. The template argument gives the shared step function the
// bytearray's way of reaching its data.
TalTypeObject TalByteArrayIter_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "bytearray_iterator",
    .tp_basicsize = sizeof(TalBytesIterObject),
    .tp_dealloc = _TalBytesIter_Dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_traverse = _TalBytesIter_Traverse,
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = _TalBytesIter_Next<TalByteArray_AS_STRING>,
    .tp_methods = _TalBytesIter_Methods,
    .tp_free = TalObject_GC_Del,
};

int _TalByteArray_InitTypes(void) {
    // Both types must be ready before a bytearray is iterated, since ba_iter creates objects of
    // the second. A failure on the first skips the second.
    if (TalType_Ready(&TalByteArray_Type) < 0 || TalType_Ready(&TalByteArrayIter_Type) < 0) {
        return -1;
    }
    return 0;
}
