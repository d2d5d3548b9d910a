/* The two bytes builders. Part of libtalvo3.14.

   TalBytesWriter is the public, heap-allocated builder: it has a size (the
   bytes in use) and grows with overallocation on Grow/WriteBytes, exactly
   on Resize; it starts in an inline buffer and moves to a bytes object it
   owns when that is too small. Finishing hands the object out cut to size
   and frees the writer.

   _TalBytesWriter is the older builder kept on the caller's stack. The
   caller writes through a pointer `str` that the writer moves when it
   reallocates; min_size counts the bytes reserved so far (every Prepare
   adds to it). It starts in a 512-byte inline buffer, then owns a bytes
   object, or a bytearray when use_bytearray is set; with overallocate the
   storage grows by a quarter more than asked. */
#include "Tal.h"
#include "internal/bytes.h"

#include <string.h>

/* ---- the public writer ---------------------------------------------- */

struct TalBytesWriter {
    TalObject *obj; /* owned bytes object, or NULL while inline */
    // Never exceeds allocated: every path that raises it reserves the room first.
    Tal_ssize_t size;
    // Capacity of the current storage: 256 while inline, otherwise the length obj was last given.
    // It does not go down when size does; the surplus is cut off only on finishing.
    Tal_ssize_t allocated;
    char small_buffer[256];
};

// Has to be asked again after anything that may grow the writer, since the data can move from
// small_buffer to obj, or obj itself can be replaced.
static char *writer_data(TalBytesWriter *w) {
    return w->obj != nullptr ? TalBytes_AS_STRING(w->obj) : w->small_buffer;
}

/* Makes room for `size` bytes; the data in use is kept. */
static int writer_reserve(TalBytesWriter *w, Tal_ssize_t size, bool overallocate) {
    if (size <= w->allocated) {
        return 0;
    }
    Tal_ssize_t alloc = size;
    // Near the top of the range the extra quarter would overflow, so the exact size is requested
    // instead. Otherwise, growing a full inline buffer by 100 bytes asks for 356 and allocates 356
    // + 89 = 445, and the next 89 bytes then fit without another allocation.
    if (overallocate && size <= TAL_SSIZE_T_MAX - size / 4) {
        alloc += size / 4;
    }
    // First move out of the inline buffer. On failure nothing has been changed yet, so the inline
    // data stays usable.
    if (w->obj == nullptr) {
        TalObject *obj = TalBytes_FromStringAndSize(nullptr, alloc);
        if (obj == nullptr) {
            return -1;
        }
        // Copies w->size bytes, so callers must raise size only after this function returns;
        // raising it earlier would read past the inline data.
        memcpy(TalBytes_AS_STRING(obj), w->small_buffer, (size_t)w->size);
        w->obj = obj;
    } else if (_TalBytes_Resize(&w->obj, alloc) < 0) {
        /* The data is gone; leave the writer empty and consistent. */
        w->size = 0;
        w->allocated = (Tal_ssize_t)sizeof w->small_buffer;
        return -1;
    }
    w->allocated = alloc;
    return 0;
}

TalBytesWriter *TalBytesWriter_Create(Tal_ssize_t size) {
    if (size < 0) {
        TalErr_SetString(TalExc_ValueError, "size must be >= 0");
        return nullptr;
    }
    TalBytesWriter *w = (TalBytesWriter *)TalMem_Malloc(sizeof(TalBytesWriter));
    if (w == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    // All three fields must be set before writer_reserve, which reads them, and before the Discard
    // on its failure path, which releases obj.
    w->obj = nullptr;
    w->size = 0;
    w->allocated = (Tal_ssize_t)sizeof w->small_buffer;
    if (writer_reserve(w, size, false) < 0) {
        TalBytesWriter_Discard(w);
        return nullptr;
    }
    // The requested bytes count as in use straight away although nothing has been written to them;
    // the caller fills them through GetData or shortens the writer on finishing.
    w->size = size;
    return w;
}

void TalBytesWriter_Discard(TalBytesWriter *writer) {
    if (writer == nullptr) {
        return;
    }
    // obj is NULL while the data is inline, and also once a finish call has taken the object out.
    Tal_XDECREF(writer->obj);
    TalMem_Free(writer);
}

void *TalBytesWriter_GetData(TalBytesWriter *writer) { return writer_data(writer); }

Tal_ssize_t TalBytesWriter_GetSize(TalBytesWriter *writer) { return writer->size; }

// Shrinking changes only size and keeps the storage. Enlarging leaves the added bytes unwritten,
// for the caller to fill.
int TalBytesWriter_Resize(TalBytesWriter *writer, Tal_ssize_t size) {
    if (size < 0) {
        TalErr_SetString(TalExc_ValueError, "size must be >= 0");
        return -1;
    }
    if (writer_reserve(writer, size, false) < 0) {
        return -1;
    }
    writer->size = size;
    return 0;
}

// Changes the size by a relative amount, and a negative one shrinks: with 10 bytes in use, -4
// leaves 6, while -11 is refused with ValueError and changes nothing.
int TalBytesWriter_Grow(TalBytesWriter *writer, Tal_ssize_t size) {
    if (size < 0 && writer->size + size < 0) {
        TalErr_SetString(TalExc_ValueError, "invalid size");
        return -1;
    }
    // Checked by subtraction because the sum itself could overflow. A negative size always passes.
    if (size > TAL_SSIZE_T_MAX - writer->size) {
        TalErr_NoMemory();
        return -1;
    }
    Tal_ssize_t newsize = writer->size + size;
    if (writer_reserve(writer, newsize, true) < 0) {
        return -1;
    }
    writer->size = newsize;
    return 0;
}

void *TalBytesWriter_GrowAndUpdatePointer(TalBytesWriter *writer, Tal_ssize_t size, void *buf) {
    // The position is kept as an offset because Grow may move the storage and leave buf dangling;
    // it is turned back into a pointer against the new start.
    Tal_ssize_t pos = (char *)buf - writer_data(writer);
    if (pos < 0 || pos > writer->allocated) {
        TalErr_SetString(TalExc_ValueError, "buffer pointer is outside the writer's data");
        return nullptr;
    }
    if (TalBytesWriter_Grow(writer, size) < 0) {
        return nullptr;
    }
    return writer_data(writer) + pos;
}

int TalBytesWriter_WriteBytes(TalBytesWriter *writer, const void *bytes, Tal_ssize_t size) {
    // A negative size means bytes is a NUL-terminated string; the terminator is not copied.
    if (size < 0) {
        size = (Tal_ssize_t)strlen((const char *)bytes);
    }
    // The old size is where the new data goes, so it has to be read before Grow changes it. bytes
    // must not point into the writer's own storage, which Grow may move.
    Tal_ssize_t pos = writer->size;
    if (TalBytesWriter_Grow(writer, size) < 0) {
        return -1;
    }
    memcpy(writer_data(writer) + pos, bytes, (size_t)size);
    return 0;
}

int TalBytesWriter_Format(TalBytesWriter *writer, const char *format, ...) {
    va_list vargs;
    va_start(vargs, format);
    // The text is built as a temporary bytes object first, so a formatting error leaves the writer
    // untouched.
    TalObject *text = TalBytes_FromFormatV(format, vargs);
    va_end(vargs);
    if (text == nullptr) {
        return -1;
    }
    int rc = TalBytesWriter_WriteBytes(writer, TalBytes_AS_STRING(text), TalBytes_GET_SIZE(text));
    Tal_DECREF(text);
    return rc;
}

// Consumes the writer on every path, errors included, so the caller must not use or discard it
// afterwards.
TalObject *TalBytesWriter_FinishWithSize(TalBytesWriter *writer, Tal_ssize_t size) {
    if (size < 0 || size > writer->size) {
        TalErr_SetString(TalExc_ValueError, "invalid size");
        TalBytesWriter_Discard(writer);
        return nullptr;
    }
    TalObject *result;
    if (size == 0) {
        result = TalBytes_FromStringAndSize(nullptr, 0);
    } else if (writer->obj == nullptr) {
        result = TalBytes_FromStringAndSize(writer->small_buffer, size);
    } else {
        result = writer->obj;
        // Hands the reference over to result; otherwise the Discard below would release the object
        // being returned.
        writer->obj = nullptr;
        // Overallocation usually leaves the object longer than the data, for example 445 bytes
        // allocated for 356 used. An exact fit is returned without a resize.
        if (size != Tal_SIZE(result) && _TalBytes_Resize(&result, size) < 0) {
            result = nullptr;
        }
    }
    TalBytesWriter_Discard(writer);
    return result;
}

TalObject *TalBytesWriter_Finish(TalBytesWriter *writer) {
    return TalBytesWriter_FinishWithSize(writer, writer->size);
}

TalObject *TalBytesWriter_FinishWithPointer(TalBytesWriter *writer, void *buf) {
    // The length is the distance from the current start, so buf must come from the latest GetData
    // or GrowAndUpdatePointer.
    Tal_ssize_t size = (char *)buf - writer_data(writer);
    if (size < 0 || size > writer->size) {
        TalErr_SetString(TalExc_ValueError, "buffer pointer is outside the writer's data");
        TalBytesWriter_Discard(writer);
        return nullptr;
    }
    return TalBytesWriter_FinishWithSize(writer, size);
}

/* ---- the stack writer ------------------------------------------------ */

static char *stack_writer_start(_TalBytesWriter *w) {
    if (w->use_small_buffer) {
        return w->small_buffer;
    }
    // Neither storage exists between Init and Alloc, or after Dealloc has dropped the heap object.
    // Callers then treat the position as 0.
    if (w->buffer == nullptr) {
        return nullptr;
    }
    return w->use_bytearray ? TalByteArray_AS_STRING(w->buffer) : TalBytes_AS_STRING(w->buffer);
}

// Zeroes only the fields before small_buffer and leaves the inline bytes unset. overallocate and
// use_bytearray are cleared too, so they must be set after this call.
void _TalBytesWriter_Init(_TalBytesWriter *writer) { memset(writer, 0, offsetof(_TalBytesWriter, small_buffer)); }

void _TalBytesWriter_Dealloc(_TalBytesWriter *writer) { Tal_CLEAR(writer->buffer); }

void *_TalBytesWriter_Resize(_TalBytesWriter *writer, void *str, Tal_ssize_t size) {
    char *start = stack_writer_start(writer);
    // str marks the end of what has been written. It is saved as an offset because the storage may
    // move below.
    Tal_ssize_t pos = start != nullptr ? (char *)str - start : 0;
    if (pos < 0 || pos > size) {
        TalErr_BadInternalCall();
        _TalBytesWriter_Dealloc(writer);
        return nullptr;
    }
    Tal_ssize_t allocated = size;
    // With overallocate, a request for 520 bytes becomes 520 + 130 = 650, unless the addition
    // would overflow.
    if (writer->overallocate && allocated <= TAL_SSIZE_T_MAX - allocated / 4) {
        allocated += allocated / 4;
    }
    if (writer->buffer != nullptr) {
        int rc = writer->use_bytearray ? TalByteArray_Resize(writer->buffer, allocated)
                                       : _TalBytes_Resize(&writer->buffer, allocated);
        if (rc < 0) {
            _TalBytesWriter_Dealloc(writer);
            return nullptr;
        }
    } else {
        writer->buffer = writer->use_bytearray ? TalByteArray_FromStringAndSize(nullptr, allocated)
                                               : TalBytes_FromStringAndSize(nullptr, allocated);
        if (writer->buffer == nullptr) {
            return nullptr;
        }
        if (writer->use_small_buffer && pos > 0) {
            char *dest = writer->use_bytearray ? TalByteArray_AS_STRING(writer->buffer)
                                               : TalBytes_AS_STRING(writer->buffer);
            // Copies just the bytes before str; anything reserved but not yet written is not
            // carried over.
            memcpy(dest, writer->small_buffer, (size_t)pos);
        }
        writer->use_small_buffer = 0;
    }
    writer->allocated = allocated;
    // The start is looked up again, as it may now lie in a different object. The caller must go on
    // with this pointer and drop the old str.
    return stack_writer_start(writer) + pos;
}

void *_TalBytesWriter_Prepare(_TalBytesWriter *writer, void *str, Tal_ssize_t size) {
    if (size == 0) {
        return str;
    }
    // min_size is a running total, so the limit applies to the sum of all reservations, not to
    // this one alone.
    if (size < 0 || writer->min_size > TAL_SSIZE_T_MAX - size) {
        TalErr_NoMemory();
        _TalBytesWriter_Dealloc(writer);
        return nullptr;
    }
    Tal_ssize_t new_min_size = writer->min_size + size;
    // Compares the total reserved, not the bytes written: after reservations of 500 and 8 the
    // inline 512 still suffice, and 8 more make 516 and force a move.
    if (new_min_size > writer->allocated) {
        str = _TalBytesWriter_Resize(writer, str, new_min_size);
        if (str == nullptr) {
            return nullptr;
        }
    }
    writer->min_size = new_min_size;
    return str;
}

void *_TalBytesWriter_Alloc(_TalBytesWriter *writer, Tal_ssize_t size) {
    // Only for a writer with nothing reserved and no heap object; a second Alloc would otherwise
    // forget the earlier data.
    if (writer->min_size != 0 || writer->buffer != nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    writer->use_small_buffer = 1;
    writer->allocated = (Tal_ssize_t)sizeof writer->small_buffer;
    return _TalBytesWriter_Prepare(writer, writer->small_buffer, size);
}

void *_TalBytesWriter_WriteBytes(_TalBytesWriter *writer, void *str, const void *bytes, Tal_ssize_t size) {
    char *p = (char *)_TalBytesWriter_Prepare(writer, str, size);
    if (p == nullptr) {
        return nullptr;
    }
    memcpy(p, bytes, (size_t)size);
    // The returned pointer is the str to pass to the next call.
    return p + size;
}

TalObject *_TalBytesWriter_Finish(_TalBytesWriter *writer, void *str) {
    char *start = stack_writer_start(writer);
    // Length comes from str, not min_size, so reserving more than was written is harmless.
    Tal_ssize_t size = start != nullptr ? (char *)str - start : 0;
    // An empty bytearray is left to the code below, because the result must still be a bytearray.
    if (size == 0 && !writer->use_bytearray) {
        Tal_CLEAR(writer->buffer);
        return TalBytes_FromStringAndSize(nullptr, 0);
    }
    if (writer->use_small_buffer || writer->buffer == nullptr) {
        return writer->use_bytearray ? TalByteArray_FromStringAndSize(writer->small_buffer, size)
                                     : TalBytes_FromStringAndSize(writer->small_buffer, size);
    }
    TalObject *result = writer->buffer;
    // Ownership passes to result, so a later Dealloc has nothing to release.
    writer->buffer = nullptr;
    if (size != writer->allocated) {
        if (writer->use_bytearray) {
            if (TalByteArray_Resize(result, size) < 0) {
                // The bytearray is passed by value and is still held here after a failed resize,
                // so it is released and NULL is returned.
                Tal_CLEAR(result);
            }
        } else if (_TalBytes_Resize(&result, size) < 0) {
            return nullptr;
        }
    }
    return result;
}
