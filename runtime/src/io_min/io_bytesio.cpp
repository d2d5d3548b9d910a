/* _io.BytesIO: a binary stream over a growable in-memory buffer, and the
   helper type whose buffer getbuffer() views. While a view exists the
   buffer cannot be resized (write, truncate, close and __setstate__ are
   refused), so the view never points at freed memory. Part of
   libtalvo3.14 (runtime/src is globbed by runtime/CMakeLists.txt). */
#include "io_min/io_min.h"
#include "io_min/io_memory.h"

#include <cstring>

// Implements an in-memory byte stream with a single position shared by reading and writing. Data
// enters through bio_set_contents or bio_write, which both go on to bio_write_bytes and
// bio_reserve, and leaves as copies made by bio_take, bio_readinto or bio_getvalue. bio_getbuffer
// instead exposes the buffer itself: a holder object stands between the memoryview and the stream,
// and counts views in the stream's exports field. That count and the closed flag decide which
// calls are refused. Both type pointers start null and have to be set before objects of these
// types are made.
TalTypeObject *_TalIO_BytesIOType = nullptr;
TalTypeObject *_TalIO_BytesIOBufferType = nullptr;

namespace {

// Once bio_new has returned, buf is not null and 0 <= size <= alloc holds between calls.
struct BytesIO {
    TalObject_HEAD
    char *buf; /* alloc bytes, the first size of them are the data */
    // pos is never negative but may lie past size, or even past alloc, after a seek, so readers go
    // through bio_remaining before using it as an offset.
    Tal_ssize_t size, alloc, pos;
    Tal_ssize_t exports; /* live views made by getbuffer() */
    // A flag of its own, because closing keeps buf allocated; running __init__ again sets it back
    // to false.
    bool closed;
    TalObject *dict;
    TalObject *weakreflist;
};

/* The object getbuffer() makes a memoryview of. */
struct BytesIOBuffer {
    // source is an owned reference: it keeps the stream, and with it buf, alive for as long as a
    // view keeps this holder alive.
    TalObject_HEAD
    BytesIO *source;
};

BytesIO *as_bio(TalObject *op) { return (BytesIO *)op; }

bool bio_check_open(BytesIO *b) {
    if (b->closed) {
        _TalIO_ErrClosed();
        return false;
    }
    return true;
}

// Has to pass before anything that may reallocate buf or change size, since a view holds its own
// copy of the pointer and length and would not see the change.
bool bio_check_exports(BytesIO *b) {
    if (b->exports > 0) {
        TalErr_SetString(TalExc_BufferError, "Existing exports of data: object cannot be re-sized");
        return false;
    }
    return true;
}

/* Room for at least n bytes. */
bool bio_reserve(BytesIO *b, Tal_ssize_t n) {
    // n is the total capacity wanted, not an amount to add. Growth at least doubles, so many small
    // writes do not each reallocate: from alloc 1, n = 5 gives 5, and n = 6 then gives 10.
    if (n <= b->alloc) {
        return true;
    }
    Tal_ssize_t grown = b->alloc < TAL_SSIZE_T_MAX / 2 ? b->alloc * 2 : TAL_SSIZE_T_MAX;
    Tal_ssize_t want = n > grown ? n : grown;
    // A failed realloc leaves the old block in place, so buf and alloc change only after the null
    // test and the contents survive the error.
    char *p = (char *)TalMem_Realloc(b->buf, (size_t)want);
    if (p == nullptr) {
        TalErr_NoMemory();
        return false;
    }
    b->buf = p;
    b->alloc = want;
    return true;
}

/* Writes n bytes at the position, filling a gap after the end with zeros. */
Tal_ssize_t bio_write_bytes(BytesIO *b, const char *data, Tal_ssize_t n) {
    // An empty write past the end therefore neither fills the gap nor moves size.
    if (n == 0) {
        return 0;
    }
    // Tested by subtraction, as pos + n could overflow after a seek to a huge position.
    if (b->pos > TAL_SSIZE_T_MAX - n) {
        TalErr_NoMemory();
        return -1;
    }
    Tal_ssize_t end = b->pos + n;
    if (!bio_reserve(b, end)) {
        return -1;
    }
    // The gap can hold stale bytes, from the allocator or from data cut off by truncate(). With
    // size 3, pos 5 and n = 2, bytes 3 and 4 are zeroed, the data goes to 5 and 6, and size
    // becomes 7.
    if (b->pos > b->size) {
        memset(b->buf + b->size, 0, (size_t)(b->pos - b->size));
    }
    memcpy(b->buf + b->pos, data, (size_t)n);
    b->pos = end;
    if (end > b->size) {
        b->size = end;
    }
    return n;
}

/* Sets the contents to the bytes of a buffer, at position 0. */
int bio_set_contents(BytesIO *b, TalObject *initial) {
    // The old contents go before the new ones are fetched, so a failure leaves an empty stream.
    // The allocation is kept for reuse. Callers check exports first.
    b->size = b->pos = 0;
    if (initial == nullptr || initial == Tal_None) {
        return 0;
    }
    Tal_buffer view;
    if (TalObject_GetBuffer(initial, &view, TalBUF_SIMPLE) < 0) {
        return -1;
    }
    Tal_ssize_t n = bio_write_bytes(b, (const char *)view.buf, view.len);
    TalBuffer_Release(&view);
    // The write left the position at the end, but reading is to start at the beginning.
    b->pos = 0;
    return n < 0 ? -1 : 0;
}

// Gives 0, not a negative number, when a seek has put pos past size.
Tal_ssize_t bio_remaining(BytesIO *b) { return b->pos < b->size ? b->size - b->pos : 0; }

/* The next n bytes (all the rest for n < 0), moving the position. */
TalObject *bio_take(BytesIO *b, Tal_ssize_t n) {
    Tal_ssize_t left = bio_remaining(b);
    if (n < 0 || n > left) {
        n = left;
    }
    // For n = 0 no pointer into buf is formed, since pos may lie far outside it. The position
    // moves only once the bytes object exists, so a failed allocation skips no data.
    TalObject *r = TalBytes_FromStringAndSize(n > 0 ? b->buf + b->pos : "", n);
    if (r != nullptr) {
        b->pos += n;
    }
    return r;
}

/* Bytes up to and with the next '\n' (at most limit when limit >= 0). */
Tal_ssize_t bio_line_length(BytesIO *b, Tal_ssize_t limit) {
    // Only measures; bio_take does the moving. With "ab\ncd" ahead the result is 3, and with limit
    // 2 it is 2. After the newline the unfinished last line gives 2.
    Tal_ssize_t left = bio_remaining(b);
    if (limit >= 0 && limit < left) {
        left = limit;
    }
    // Returns before start is computed, because pos may be outside the buffer here.
    if (left == 0) {
        return 0;
    }
    const char *start = b->buf + b->pos;
    const char *nl = (const char *)memchr(start, '\n', (size_t)left);
    return nl != nullptr ? (nl - start) + 1 : left;
}

// What the MemoryStreamMethods template is given to work on this type: how to reach the object,
// check it, measure a line and take bytes. The read, read1, readline, readlines and tell entries
// of the method table come from that template.
struct BytesStorage {
    using Object = BytesIO;
    static BytesIO *of(TalObject *op) { return as_bio(op); }
    static bool check(BytesIO *b) { return bio_check_open(b); }
    static TalObject *take(BytesIO *b, Tal_ssize_t n) { return bio_take(b, n); }
    static Tal_ssize_t line_length(BytesIO *b, Tal_ssize_t limit) { return bio_line_length(b, limit); }
};
using BytesIOMethods = MemoryStreamMethods<BytesStorage>;

/* ---- slots ------------------------------------------------------------------ */

TalObject *bio_new(TalTypeObject *type, TalObject *, TalObject *) {
    // tp_alloc zeroes the object, so size, pos and exports are 0 and closed is false even before
    // __init__ runs.
    auto *b = (BytesIO *)type->tp_alloc(type, 0);
    if (b == nullptr) {
        return nullptr;
    }
    // One byte is enough to make buf non-null and give the doubling in bio_reserve a start. If
    // this fails, the DECREF leads to bio_dealloc, where freeing a null buf does nothing.
    b->buf = (char *)TalMem_Malloc(1);
    if (b->buf == nullptr) {
        Tal_DECREF(b);
        return TalErr_NoMemory();
    }
    b->alloc = 1;
    return (TalObject *)b;
}

// Can be called again on a live object: it then replaces the contents and reopens a closed stream,
// but is refused while views exist.
int bio_init(TalObject *op, TalObject *args, TalObject *kwds) {
    static const char *kwlist[] = {"initial_bytes", nullptr};
    TalObject *initial = nullptr;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "|O:BytesIO", (char *const *)kwlist, &initial)) {
        return -1;
    }
    BytesIO *b = as_bio(op);
    if (!bio_check_exports(b)) {
        return -1;
    }
    b->closed = false;
    return bio_set_contents(b, initial);
}

int bio_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(as_bio(op)->dict);
    return 0;
}

int bio_clear(TalObject *op) {
    Tal_CLEAR(as_bio(op)->dict);
    return 0;
}

void bio_dealloc(TalObject *op) {
    // No view can still exist here, because each holder owns a reference to the stream.
    _TalIO_Dealloc(op, offsetof(BytesIO, weakreflist), [](TalObject *o) {
        bio_clear(o);
        TalMem_Free(as_bio(o)->buf);
        as_bio(o)->buf = nullptr;
    });
}

TalObject *bio_iter(TalObject *op) {
    if (!bio_check_open(as_bio(op))) {
        return nullptr;
    }
    return Tal_NewRef(op);
}

TalObject *bio_iternext(TalObject *op) {
    BytesIO *b = as_bio(op);
    if (!bio_check_open(b)) {
        return nullptr;
    }
    // Null with no exception set is how the iteration protocol signals the end. A last line
    // without a newline is still returned.
    Tal_ssize_t n = bio_line_length(b, -1);
    return n == 0 ? nullptr : bio_take(b, n);
}

/* ---- methods --------------------------------------------------------------- */

TalObject *bio_getvalue(TalObject *op, TalObject *) {
    BytesIO *b = as_bio(op);
    if (!bio_check_open(b)) {
        return nullptr;
    }
    return TalBytes_FromStringAndSize(b->buf, b->size);
}

TalObject *bio_getbuffer(TalObject *op, TalObject *) {
    BytesIO *b = as_bio(op);
    if (!bio_check_open(b)) {
        return nullptr;
    }
    auto *holder = (BytesIOBuffer *)TalType_GenericAlloc(_TalIO_BytesIOBufferType, 0);
    if (holder == nullptr) {
        return nullptr;
    }
    holder->source = (BytesIO *)Tal_NewRef(op);
    TalObject *view = TalMemoryView_FromObject((TalObject *)holder);
    // The view keeps the holder alive, so the local reference is dropped. If making the view
    // failed, this frees the holder and its reference to the stream.
    Tal_DECREF(holder);
    return view;
}

TalObject *bio_readinto(TalObject *op, TalObject *arg) {
    BytesIO *b = as_bio(op);
    if (!bio_check_open(b)) {
        return nullptr;
    }
    Tal_buffer view;
    if (_TalIO_GetWritableBuffer("readinto", arg, &view) < 0) {
        return nullptr;
    }
    // Copies the smaller of what is left and what fits: 3 bytes left and a buffer of 8 give 3. At
    // the end the result is 0, not an error.
    Tal_ssize_t n = bio_remaining(b);
    if (n > view.len) {
        n = view.len;
    }
    if (n > 0) {
        memcpy(view.buf, b->buf + b->pos, (size_t)n);
        b->pos += n;
    }
    TalBuffer_Release(&view);
    return TalLong_FromSsize_t(n);
}

TalObject *bio_write(TalObject *op, TalObject *arg) {
    BytesIO *b = as_bio(op);
    // Writes are refused while a view exists, even those that would fit. A view of this very
    // buffer is an export too, so passing one as the argument fails here.
    if (!bio_check_open(b) || !bio_check_exports(b)) {
        return nullptr;
    }
    Tal_buffer view;
    if (TalObject_GetBuffer(arg, &view, TalBUF_SIMPLE) < 0) {
        return nullptr;
    }
    Tal_ssize_t n = bio_write_bytes(b, (const char *)view.buf, view.len);
    TalBuffer_Release(&view);
    return n < 0 ? nullptr : TalLong_FromSsize_t(n);
}

TalObject *bio_writelines(TalObject *op, TalObject *lines) {
    // Checked here as well as in bio_write, so an empty list of lines still raises on a closed
    // stream.
    if (!bio_check_open(as_bio(op))) {
        return nullptr;
    }
    return _TalIO_WriteEach(op, lines, bio_write);
}

TalObject *bio_seek(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    BytesIO *b = as_bio(op);
    if (!_TalArg_CheckPositional("seek", nargs, 1, 2)) {
        return nullptr;
    }
    Tal_ssize_t pos = TalNumber_AsSsize_t(args[0], TalExc_OverflowError);
    // -1 is both a possible offset and the error result, so the error state decides.
    if (pos == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    int whence = 0;
    if (nargs > 1 && (whence = TalLong_AsInt(args[1])) == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    // Comes after the conversions, which may run Python code, so a close() made by an __index__
    // method is noticed.
    if (!bio_check_open(b)) {
        return nullptr;
    }
    if (whence < 0 || whence > 2) {
        TalErr_Format(TalExc_ValueError, "invalid whence (%d, should be 0, 1 or 2)", whence);
        return nullptr;
    }
    if (whence == 0 && pos < 0) {
        TalErr_Format(TalExc_ValueError, "negative seek value %zd", pos);
        return nullptr;
    }
    // base is never negative, so only a positive offset can overflow. A relative target before the
    // start is clamped: at position 5, seek(-8, 1) gives -3 and so 0. A target past the end is
    // kept, and a later write fills the gap.
    Tal_ssize_t base = whence == 1 ? b->pos : whence == 2 ? b->size : 0;
    if (pos > 0 && base > TAL_SSIZE_T_MAX - pos) {
        TalErr_SetString(TalExc_OverflowError, "new position too large");
        return nullptr;
    }
    pos += base;
    b->pos = pos < 0 ? 0 : pos;
    return TalLong_FromSsize_t(b->pos);
}

TalObject *bio_truncate(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    BytesIO *b = as_bio(op);
    if (!_TalArg_CheckPositional("truncate", nargs, 0, 1) || !bio_check_open(b) || !bio_check_exports(b)) {
        return nullptr;
    }
    Tal_ssize_t size = b->pos;
    if (nargs > 0 && args[0] != Tal_None) {
        size = TalNumber_AsSsize_t(args[0], TalExc_OverflowError);
        if (size == -1 && TalErr_Occurred()) {
            return nullptr;
        }
        if (size < 0) {
            TalErr_Format(TalExc_ValueError, "negative size value %zd", size);
            return nullptr;
        }
    }
    // Only shrinks: a size beyond the end changes nothing but is still returned. alloc keeps its
    // value, and the position may end up past the data.
    if (size < b->size) {
        b->size = size;
    }
    return TalLong_FromSsize_t(size);
}

TalObject *bio_true_if_open(TalObject *op, TalObject *) {
    return bio_check_open(as_bio(op)) ? Tal_NewRef(Tal_True) : nullptr;
}

TalObject *bio_isatty(TalObject *op, TalObject *) {
    return bio_check_open(as_bio(op)) ? Tal_NewRef(Tal_False) : nullptr;
}

TalObject *bio_flush(TalObject *op, TalObject *) {
    if (!bio_check_open(as_bio(op))) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *bio_fileno(TalObject *, TalObject *) { return _TalIO_ErrUnsupported("fileno"); }

TalObject *bio_close(TalObject *op, TalObject *) {
    BytesIO *b = as_bio(op);
    // Tests exports itself instead of using bio_check_exports, so that the message speaks of
    // closing. Closing twice is allowed.
    if (b->exports > 0) {
        TalErr_SetString(TalExc_BufferError, "Existing exports of data: object cannot be closed");
        return nullptr;
    }
    b->closed = true;
    b->size = b->pos = 0;
    Tal_RETURN_NONE;
}

TalObject *bio_enter(TalObject *op, TalObject *) { return bio_check_open(as_bio(op)) ? Tal_NewRef(op) : nullptr; }

// Calls close by name, so that a subclass's own close() runs.
TalObject *bio_exit(TalObject *op, TalObject *) { return _TalIO_CallMethod0(op, "close"); }

/* (contents, position, instance dict or None). */
TalObject *bio_getstate(TalObject *op, TalObject *) {
    BytesIO *b = as_bio(op);
    TalObject *value = bio_getvalue(op, nullptr);
    if (value == nullptr) {
        return nullptr;
    }
    // Copied, so that later attribute changes do not reach the saved state. An empty or absent
    // dict is stored as None.
    TalObject *dict =
        b->dict != nullptr && TalDict_GET_SIZE(b->dict) > 0 ? TalDict_Copy(b->dict) : Tal_NewRef(Tal_None);
    if (dict == nullptr) {
        Tal_DECREF(value);
        return nullptr;
    }
    // "O" takes its own reference to value, hence the DECREF after it; "N" takes over the one to
    // dict, which must not be released again here.
    TalObject *r = Tal_BuildValue("(OnN)", value, b->pos, dict);
    Tal_DECREF(value);
    return r;
}

TalObject *bio_setstate(TalObject *op, TalObject *state) {
    BytesIO *b = as_bio(op);
    if (!TalTuple_Check(state) || TalTuple_GET_SIZE(state) < 3) {
        TalErr_Format(TalExc_TypeError, "%.200s.__setstate__ argument should be 3-tuple, got %.200s",
                      Tal_TYPE(op)->tp_name, Tal_TYPE(state)->tp_name);
        return nullptr;
    }
    if (!bio_check_exports(b)) {
        return nullptr;
    }
    // Position and dict are checked before the contents are touched, so a bad value in either
    // leaves the stream as it was.
    TalObject *pos_obj = TalTuple_GET_ITEM(state, 1), *dict = TalTuple_GET_ITEM(state, 2);
    if (!TalLong_Check(pos_obj)) {
        TalErr_Format(TalExc_TypeError, "second item of state must be an integer, not %.200s",
                      Tal_TYPE(pos_obj)->tp_name);
        return nullptr;
    }
    if (dict != Tal_None && !TalDict_Check(dict)) {
        TalErr_Format(TalExc_TypeError, "third item of state should be a dict, got a %.200s",
                      Tal_TYPE(dict)->tp_name);
        return nullptr;
    }
    Tal_ssize_t pos = TalLong_AsSsize_t(pos_obj);
    if (pos == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    if (pos < 0) {
        TalErr_SetString(TalExc_ValueError, "position value cannot be negative");
        return nullptr;
    }
    if (bio_set_contents(b, TalTuple_GET_ITEM(state, 0)) < 0) {
        return nullptr;
    }
    // Set after the contents, because bio_set_contents rewinds to 0. It may lie past the end, as
    // after a seek.
    b->pos = pos;
    if (dict != Tal_None) {
        // The saved attributes are merged into those already present and do not replace the dict.
        if (b->dict == nullptr && (b->dict = TalDict_New()) == nullptr) {
            return nullptr;
        }
        if (TalDict_Update(b->dict, dict) < 0) {
            return nullptr;
        }
    }
    Tal_RETURN_NONE;
}

TalObject *bio_get_closed(TalObject *op, void *) { return TalBool_FromLong(as_bio(op)->closed); }

// The flags have to match the C signatures: METH_O passes one argument, METH_FASTCALL an array and
// a count. readable, writable and seekable share one function, and the null row ends the table.
TalMethodDef bio_methods[] = {
    {"getvalue", (TalCFunction)bio_getvalue, METH_NOARGS,
     "getvalue($self, /)\n--\n\nRetrieve the entire contents of the BytesIO object."},
    {"getbuffer", (TalCFunction)bio_getbuffer, METH_NOARGS,
     "getbuffer($self, /)\n--\n\nGet a read-write view over the contents of the BytesIO object."},
    {"read", _TalCFunction_CAST(BytesIOMethods::read), METH_FASTCALL,
     "read($self, size=-1, /)\n--\n\nRead at most size bytes, returned as a bytes object."},
    {"read1", _TalCFunction_CAST(BytesIOMethods::read1), METH_FASTCALL,
     "read1($self, size=-1, /)\n--\n\nRead at most size bytes, returned as a bytes object."},
    {"readline", _TalCFunction_CAST(BytesIOMethods::readline), METH_FASTCALL,
     "readline($self, size=-1, /)\n--\n\nNext line from the file, as a bytes object."},
    {"readlines", _TalCFunction_CAST(BytesIOMethods::readlines), METH_FASTCALL,
     "readlines($self, size=None, /)\n--\n\nList of bytes objects, each a line from the file."},
    {"readinto", (TalCFunction)bio_readinto, METH_O,
     "readinto($self, buffer, /)\n--\n\nRead bytes into buffer; return the number read."},
    {"write", (TalCFunction)bio_write, METH_O,
     "write($self, b, /)\n--\n\nWrite bytes to file; return the number of bytes written."},
    {"writelines", (TalCFunction)bio_writelines, METH_O,
     "writelines($self, lines, /)\n--\n\nWrite lines to the file."},
    {"seek", _TalCFunction_CAST(bio_seek), METH_FASTCALL,
     "seek($self, pos, whence=0, /)\n--\n\nChange stream position; return the new absolute position."},
    {"tell", (TalCFunction)BytesIOMethods::tell, METH_NOARGS,
     "tell($self, /)\n--\n\nCurrent file position, an integer."},
    {"truncate", _TalCFunction_CAST(bio_truncate), METH_FASTCALL,
     "truncate($self, size=None, /)\n--\n\nTruncate the file to at most size bytes; the position is unchanged."},
    {"readable", (TalCFunction)bio_true_if_open, METH_NOARGS, "readable($self, /)\n--\n\nReturns True."},
    {"writable", (TalCFunction)bio_true_if_open, METH_NOARGS, "writable($self, /)\n--\n\nReturns True."},
    {"seekable", (TalCFunction)bio_true_if_open, METH_NOARGS, "seekable($self, /)\n--\n\nReturns True."},
    {"isatty", (TalCFunction)bio_isatty, METH_NOARGS, "isatty($self, /)\n--\n\nAlways False."},
    {"flush", (TalCFunction)bio_flush, METH_NOARGS, "flush($self, /)\n--\n\nDoes nothing."},
    {"fileno", (TalCFunction)bio_fileno, METH_NOARGS,
     "fileno($self, /)\n--\n\nRaises UnsupportedOperation: there is no descriptor."},
    {"close", (TalCFunction)bio_close, METH_NOARGS, "close($self, /)\n--\n\nDisable all I/O operations."},
    {"__enter__", (TalCFunction)bio_enter, METH_NOARGS, nullptr},
    {"__exit__", (TalCFunction)bio_exit, METH_VARARGS, nullptr},
    {"__getstate__", (TalCFunction)bio_getstate, METH_NOARGS, nullptr},
    {"__setstate__", (TalCFunction)bio_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

TalGetSetDef bio_getset[] = {
    {"closed", bio_get_closed, nullptr, "True if the file is closed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Type creation looks for these two names to learn where instances keep their dict and weak
// reference list.
TalMemberDef bio_members[] = {
    {"__dictoffset__", Tal_T_TALSSIZET, offsetof(BytesIO, dict), Tal_READONLY, nullptr},
    {"__weaklistoffset__", Tal_T_TALSSIZET, offsetof(BytesIO, weakreflist), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalType_Slot bio_slots[] = {
    {Tal_tp_new, (void *)bio_new},
    {Tal_tp_init, (void *)bio_init},
    {Tal_tp_dealloc, (void *)bio_dealloc},
    {Tal_tp_traverse, (void *)bio_traverse},
    {Tal_tp_clear, (void *)bio_clear},
    {Tal_tp_iter, (void *)bio_iter},
    {Tal_tp_iternext, (void *)bio_iternext},
    {Tal_tp_methods, bio_methods},
    {Tal_tp_getset, bio_getset},
    {Tal_tp_members, bio_members},
    {Tal_tp_doc, (void *)"BytesIO(initial_bytes=b'')\n--\n\nBuffered I/O implementation using an in-memory bytes "
                         "buffer."},
    {0, nullptr},
};

/* ---- the view helper --------------------------------------------------------- */

int biobuf_getbuffer(TalObject *op, Tal_buffer *view, int flags) {
    BytesIO *b = ((BytesIOBuffer *)op)->source;
    // The 0 asks for a writable view. The view stores a reference to op, which keeps holder and
    // stream alive, and spans size bytes, not alloc.
    if (TalBuffer_FillInfo(view, op, b->buf, b->size, 0, flags) < 0) {
        return -1;
    }
    // Counted only after success, since no release follows a failed request.
    b->exports++;
    return 0;
}

// Undoes one successful biobuf_getbuffer. When the count is back at 0 the stream can be resized
// and closed again.
void biobuf_releasebuffer(TalObject *op, Tal_buffer *) { ((BytesIOBuffer *)op)->source->exports--; }

int biobuf_traverse(TalObject *op, visitproc visit, void *arg) {
    // Lets the collector follow a cycle such as a stream whose dict holds a view of itself;
    // bio_clear can break it by dropping the dict.
    Tal_VISIT(((BytesIOBuffer *)op)->source);
    return 0;
}

void biobuf_dealloc(TalObject *op) {
    // The type is read first, as op is gone after tp_free, and released last, as an instance of a
    // heap type owns a reference to its type. Untracking comes before the clear so that the
    // collector does not meet a half-dismantled object.
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    Tal_CLEAR(((BytesIOBuffer *)op)->source);
    type->tp_free(op);
    Tal_DECREF(type);
}

TalType_Slot biobuf_slots[] = {
    {Tal_tp_dealloc, (void *)biobuf_dealloc},
    {Tal_tp_traverse, (void *)biobuf_traverse},
    {Tal_bf_getbuffer, (void *)biobuf_getbuffer},
    {Tal_bf_releasebuffer, (void *)biobuf_releasebuffer},
    {0, nullptr},
};

}  // namespace

TalType_Spec _TalIO_BytesIOSpec = {
    "_io.BytesIO", sizeof(BytesIO), 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC, bio_slots,
};

// Python code may not instantiate this type, as such an object would have a null source, which
// biobuf_getbuffer dereferences.
TalType_Spec _TalIO_BytesIOBufferSpec = {
    "_io._BytesIOBuffer",
    sizeof(BytesIOBuffer),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    biobuf_slots,
};
