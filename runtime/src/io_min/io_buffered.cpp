/* _io.BufferedReader, _io.BufferedWriter and _io.BufferedRandom: binary
   streams that keep a read buffer and a write buffer in front of a raw
   stream. The three types share one implementation; an exact _io.FileIO
   underneath is called directly, any other raw object through its methods.
   Part of libtalvo3.14 (runtime/src is globbed by runtime/CMakeLists.txt). */
#include "io_min/io_min.h"

#include <cstring>
#include <string>

// Serves buffered binary reads and writes by copying between callers and two fixed-size buffers,
// calling the raw stream when a buffer runs empty or full or a request is too large for it.
// Operations that move data take the stream's lock, check that it is set up, open and usable in
// that direction, then work on rpos, rlen and wlen. At most one buffer holds live bytes: a refill
// writes out pending data first, and a write drops read-ahead and seeks the raw stream back. The
// raw position is therefore ahead of the logical one by the unread bytes, or behind it by the
// unwritten ones. The functions at the end give the text layer the same operations without a
// method lookup.
TalTypeObject *_TalIO_BufferedReaderType = nullptr;
TalTypeObject *_TalIO_BufferedWriterType = nullptr;
TalTypeObject *_TalIO_BufferedRandomType = nullptr;

namespace {

using Buffered = IOBufferedObject;

// Plain cast with no type check, so op must be an instance of one of the three buffered types.
Buffered *as_buf(TalObject *op) { return (Buffered *)op; }

/* Holds the stream's lock for one operation. The lock is kept while the
   raw stream is called with the runtime lock released, so a second thread
   waits instead of changing the buffers under the first. The same thread
   coming back in (from a raw stream written in Talvo) is refused. */
class BufLock {
public:
    // Takes the lock, or sets RuntimeError and leaves the guard empty. A constructor cannot return
    // a failure, so each user has to test ok() before touching the stream.
    explicit BufLock(Buffered *b) : b_(b) {
        unsigned long me = TalThread_get_thread_ident();
        // The owner is compared with this thread's own id. Only this thread stores that id, so a
        // relaxed load cannot give a false match, and a lock held by another thread falls through
        // to the wait below.
        if (TalMutex_IsLocked(&b->lock) && __atomic_load_n(&b->owner, __ATOMIC_RELAXED) == me) {
            TalErr_Format(TalExc_RuntimeError, "reentrant call inside %R", (TalObject *)b);
            // An empty guard keeps the destructor from unlocking a lock that the outer call of
            // this same thread still holds.
            b_ = nullptr;
            return;
        }
        TalMutex_Lock(&b->lock);
        __atomic_store_n(&b->owner, me, __ATOMIC_RELAXED);
    }
    ~BufLock() {
        if (b_ != nullptr) {
            // The owner is cleared before the unlock. In the other order the next holder could
            // store its id first and have it wiped, which would turn its reentrant call into a
            // deadlock.
            __atomic_store_n(&b_->owner, 0UL, __ATOMIC_RELAXED);
            TalMutex_Unlock(&b_->lock);
        }
    }
    BufLock(const BufLock &) = delete;
    BufLock &operator=(const BufLock &) = delete;
    bool ok() const { return b_ != nullptr; }

private:
    // Null when the lock was refused; both ok() and the destructor depend on this.
    Buffered *b_;
};

// Count of bytes read ahead but not yet handed out. With rlen 8192 and rpos 100 it is 8092.
Tal_ssize_t buf_available(Buffered *b) { return b->rlen - b->rpos; }

/* The stream is set up and not detached. */
bool buf_check_ready(Buffered *b) {
    // Tested before raw, because ok stays true after a detach while raw becomes null; this order
    // gives each state its own message.
    if (!b->ok) {
        TalErr_SetString(TalExc_ValueError, "I/O operation on uninitialized object");
        return false;
    }
    if (b->raw == nullptr) {
        TalErr_SetString(TalExc_ValueError, "raw stream has been detached");
        return false;
    }
    return true;
}

// 1 when closed, 0 when open, negative with an exception set when asking the raw stream failed.
// raw must not be null, so callers check readiness first.
int buf_closed(Buffered *b) {
    if (b->raw_is_file) {
        // A FileIO marks itself closed with a negative descriptor, so no attribute lookup is
        // needed.
        return ((IOFileObject *)b->raw)->fd < 0;
    }
    return _TalIO_IsClosed(b->raw);
}

/* Ready and open; the check every operation starts with. */
bool buf_check_open(Buffered *b) {
    if (!buf_check_ready(b)) {
        return false;
    }
    return _TalIO_CheckNotClosed(buf_closed(b));
}

/* Open, and opened for the operation `what` (allowed). */
bool buf_check_mode(Buffered *b, bool allowed, const char *what) {
    // State comes before direction: a closed stream reports that it is closed even when the
    // operation is also unsupported.
    if (!buf_check_open(b)) {
        return false;
    }
    if (!allowed) {
        _TalIO_ErrUnsupported(what);
        return false;
    }
    return true;
}

bool buf_check_readable(Buffered *b) { return buf_check_mode(b, b->readable, "read"); }

bool buf_check_writable(Buffered *b) { return buf_check_mode(b, b->writable, "write"); }

/* ---- the raw stream -------------------------------------------------- */

/* raw.<name>(arg) of a raw stream that is not a FileIO, arg consumed (NULL:
   its creation failed). NULL with *status -1 on error, or -2 when a
   non-blocking raw stream answered None. */
TalObject *raw_call(Buffered *b, const char *name, TalObject *arg, Tal_ssize_t *status) {
    *status = -1;
    // Lets callers pass a freshly built argument without checking it; its exception is already set
    // and the status is -1.
    if (arg == nullptr) {
        return nullptr;
    }
    TalObject *r = _TalIO_CallMethod1(b->raw, name, arg);
    Tal_DECREF(arg);
    // None means "would block" here, not an error, so no exception is set and the status alone
    // tells the two null results apart.
    if (r == Tal_None) {
        Tal_DECREF(r);
        *status = -2;
        return nullptr;
    }
    return r;
}

/* Reads up to n bytes into dst: the count, 0 at the end, -2 when a
   non-blocking raw stream has nothing, -1 on error. */
Tal_ssize_t raw_read(Buffered *b, char *dst, Tal_ssize_t n) {
    if (b->raw_is_file) {
        // The file reads straight into dst, which avoids the temporary bytes object of the general
        // path below.
        return _TalIO_FileRead((IOFileObject *)b->raw, dst, n);
    }
    Tal_ssize_t status;
    TalObject *data = raw_call(b, "read", TalLong_FromSsize_t(n), &status);
    if (data == nullptr) {
        return status;
    }
    Tal_buffer view;
    if (TalObject_GetBuffer(data, &view, TalBUF_SIMPLE) < 0) {
        Tal_DECREF(data);
        return -1;
    }
    Tal_ssize_t got = view.len;
    // The length comes from a foreign read() method and dst has room for n bytes, so it must be
    // checked before the copy. A shorter result is normal and is returned as it is.
    if (got > n) {
        TalErr_Format(TalExc_OSError,
                      "raw read() returned invalid length %zd (should have been between 0 and %zd)", got, n);
        got = -1;
    } else {
        memcpy(dst, view.buf, (size_t)got);
    }
    TalBuffer_Release(&view);
    Tal_DECREF(data);
    return got;
}

// Writes up to n bytes from src: the count accepted, which may be less than n, -2 when a
// non-blocking raw stream takes nothing, -1 on error. Callers loop to get everything out.
Tal_ssize_t raw_write(Buffered *b, const char *src, Tal_ssize_t n) {
    if (b->raw_is_file) {
        return _TalIO_FileWrite((IOFileObject *)b->raw, src, n);
    }
    Tal_ssize_t status;
    TalObject *r = raw_call(b, "write", TalBytes_FromStringAndSize(src, n), &status);
    if (r == nullptr) {
        return status;
    }
    Tal_ssize_t put = TalNumber_AsSsize_t(r, TalExc_ValueError);
    Tal_DECREF(r);
    // The conversion uses -1 for failure, so the exception state has to be asked as well. A
    // write() that really returned -1 passes here and is refused by the range check.
    if (put == -1 && TalErr_Occurred()) {
        return -1;
    }
    // A count above n would push the callers' progress past the end of their data.
    if (put < 0 || put > n) {
        TalErr_Format(TalExc_OSError,
                      "raw write() returned invalid length %zd (should have been between 0 and %zd)", put, n);
        return -1;
    }
    return put;
}

// Moves the raw stream and returns its new absolute position, or -1 with an exception set. It
// knows nothing of the buffers, so callers flush, drop or correct for them.
long long raw_seek(Buffered *b, long long pos, int whence) {
    if (b->raw_is_file) {
        return _TalIO_FileSeek((IOFileObject *)b->raw, pos, whence);
    }
    TalObject *r = TalObject_CallMethod(b->raw, "seek", "Li", pos, whence);
    if (r == nullptr) {
        return -1;
    }
    long long n = TalLong_AsLongLong(r);
    Tal_DECREF(r);
    // A negative position without an exception would make callers return failure with no error
    // set, so one is raised here.
    if (n < 0 && !TalErr_Occurred()) {
        TalErr_Format(TalExc_OSError, "Raw stream returned invalid position %lld", n);
    }
    return n < 0 ? -1 : n;
}

/* ---- the buffers ------------------------------------------------------- */

/* Writes out the whole write buffer; 0 or -1. */
int buf_flush_writes(Buffered *b) {
    // Bytes of wbuf already accepted by the raw stream. wlen is not changed until the loop ends or
    // fails.
    Tal_ssize_t done = 0;
    while (done < b->wlen) {
        Tal_ssize_t n = raw_write(b, b->wbuf + done, b->wlen - done);
        if (n == -1) {
            // Keeps just the unwritten tail, so a later flush resumes there and repeats nothing.
            // With wlen 10 and 4 bytes accepted before the error, the last 6 move to the front and
            // wlen becomes 6. The areas can overlap, hence memmove.
            memmove(b->wbuf, b->wbuf + done, (size_t)(b->wlen - done));
            b->wlen -= done;
            return -1;
        }
        if (n == -2) {
            memmove(b->wbuf, b->wbuf + done, (size_t)(b->wlen - done));
            b->wlen -= done;
            // raw_call sets no exception for a would-block answer, so it is made here; the
            // unwritten tail stays buffered for another try.
            TalErr_SetString(TalExc_BlockingIOError, "write could not complete without blocking");
            return -1;
        }
        done += n;
    }
    b->wlen = 0;
    return 0;
}

/* Drops read-ahead data, moving the raw position back to the logical one
   (before a write or a seek). */
int buf_drop_reads(Buffered *b) {
    // Measured before the reset below, which would make it 0.
    Tal_ssize_t ahead = buf_available(b);
    b->rpos = b->rlen = 0;
    // With 8192 bytes read and 100 used, the raw stream moves by -8092 and stands at byte 100,
    // where the caller believes it is. With nothing ahead no seek is made, so a raw stream that
    // cannot seek is not asked to.
    if (ahead > 0 && raw_seek(b, -ahead, SEEK_CUR) < 0) {
        return -1;
    }
    return 0;
}

/* Refills the empty read buffer with one raw read: bytes read, 0 at the end,
   -2 nothing available, -1 error. */
Tal_ssize_t buf_fill(Buffered *b) {
    // Pending writes go out first: they belong before the bytes about to be read, and the raw
    // position is not right for reading until they are written.
    if (b->wlen > 0 && buf_flush_writes(b) < 0) {
        return -1;
    }
    // Callers must have used up the buffer, since whatever is left in it is discarded here.
    b->rpos = b->rlen = 0;
    // The raw read asks for a whole buffer however little the caller wants; the surplus serves
    // later calls.
    Tal_ssize_t n = raw_read(b, b->rbuf, b->buffer_size);
    if (n > 0) {
        b->rlen = n;
    }
    return n;
}

/* Reads n bytes (all of them when n < 0) or up to the end of the stream. */
TalObject *buf_read_n(Buffered *b, Tal_ssize_t n) {
    std::string out;
    try {
        Tal_ssize_t have = buf_available(b);
        // Fast path: the request is met from the buffer with one copy and no raw call. n == 0 ends
        // here too, with an empty result.
        if (n >= 0 && have >= n) {
            TalObject *r = TalBytes_FromStringAndSize(b->rbuf + b->rpos, n);
            b->rpos += n;
            return r;
        }
        // Too little is buffered, so the result starts with what there is. The buffer can then be
        // emptied and the raw stream read from its own position without losing order.
        out.assign(b->rbuf + b->rpos, (size_t)have);
        b->rpos = b->rlen = 0;
        if (b->wlen > 0 && buf_flush_writes(b) < 0) {
            return nullptr;
        }
        // Reading to the end of a real file is left to the file itself, which continues where the
        // buffered bytes stopped.
        if (n < 0 && b->raw_is_file) {
            TalObject *rest = _TalIO_FileReadAll((IOFileObject *)b->raw);
            if (rest == nullptr || rest == Tal_None) {
                // The file had nothing available, but buffered bytes were already taken out; they
                // are returned instead of None so that they are not lost.
                if (rest == Tal_None && !out.empty()) {
                    Tal_DECREF(rest);
                    return TalBytes_FromStringAndSize(out.data(), (Tal_ssize_t)out.size());
                }
                return rest;
            }
            if (out.empty()) {
                return rest; /* nothing buffered: the file's bytes as read */
            }
            out.append(TalBytes_AS_STRING(rest), (size_t)TalBytes_GET_SIZE(rest));
            Tal_DECREF(rest);
            return TalBytes_FromStringAndSize(out.data(), (Tal_ssize_t)out.size());
        }
        for (;;) {
            // For a bounded read, the bytes still missing: with n 100 and 30 collected it is 70.
            // For an unbounded one it is a buffer's worth on each pass, so the loop ends through
            // the raw stream.
            Tal_ssize_t want = n < 0 ? b->buffer_size : n - (Tal_ssize_t)out.size();
            if (want <= 0) {
                break;
            }
            if (n >= 0 && want >= b->buffer_size) {
                /* Large reads go straight into the result, in pieces that
                   grow with what has arrived: a huge count on a short
                   stream costs no more memory than its data. */
                Tal_ssize_t piece = out.size() > (size_t)b->buffer_size ? (Tal_ssize_t)out.size() : b->buffer_size;
                // With an 8192-byte buffer, nothing collected at first and full raw reads, the
                // pieces are 8192, 8192, 16384, 32768 and so on, until the missing count is
                // smaller.
                if (want > piece) {
                    want = piece;
                }
                size_t old = out.size();
                out.resize(old + (size_t)want);
                Tal_ssize_t got = raw_read(b, out.data() + old, want);
                // Cuts off the part of the piece that was not filled. For 0, -1 and -2 the string
                // returns to its old length.
                out.resize(old + (size_t)(got > 0 ? got : 0));
                if (got == -1) {
                    return nullptr;
                }
                // End of stream, or nothing available now: the loop stops and the bytes collected
                // so far are the result.
                if (got <= 0) {
                    break;
                }
                continue;
            }
            // A remainder smaller than the buffer goes through it, so the surplus stays for the
            // next call. The buffer is empty at this point: it was reset above, and a pass that
            // leaves bytes in it also completes the read.
            Tal_ssize_t got = buf_fill(b);
            if (got == -1) {
                return nullptr;
            }
            if (got <= 0) {
                // None is the answer when a non-blocking stream gave nothing at all; with some
                // bytes in hand a short result is returned.
                if (got == -2 && out.empty()) {
                    Tal_RETURN_NONE;
                }
                break;
            }
            // An unbounded read takes all that came. A bounded one takes what it misses: with 70
            // wanted and 8192 read, 70 are copied and rpos becomes 70, leaving 8122 buffered.
            Tal_ssize_t take = n < 0 || got < want ? got : want;
            out.append(b->rbuf, (size_t)take);
            b->rpos = take;
        }
    } catch (const std::bad_alloc &) {
        return TalErr_NoMemory();
    }
    return TalBytes_FromStringAndSize(out.data(), (Tal_ssize_t)out.size());
}

/* At most n bytes with at most one raw read (n < 0: a buffer's worth). */
TalObject *buf_read1(Buffered *b, Tal_ssize_t n) {
    if (n < 0) {
        n = b->buffer_size;
    }
    // Answered before the refill, so asking for nothing does not touch the raw stream.
    if (n == 0) {
        return TalBytes_FromStringAndSize(nullptr, 0);
    }
    // A refill happens just when the buffer is empty. With 24 bytes buffered, a request for 100
    // returns those 24 without a raw read.
    if (buf_available(b) == 0) {
        Tal_ssize_t got = buf_fill(b);
        if (got == -1) {
            return nullptr;
        }
    }
    // After a refill that brought nothing the available count is 0, and the result is empty bytes.
    Tal_ssize_t take = buf_available(b) < n ? buf_available(b) : n;
    TalObject *r = TalBytes_FromStringAndSize(b->rbuf + b->rpos, take);
    b->rpos += take;
    return r;
}

// Reads through the next newline, up to limit bytes when limit is not negative, or to the end of
// the stream. The newline is kept, and an empty result means that no byte was read before the end,
// a would-block answer or a limit of 0. The iterator and buf_readlines build on this.
TalObject *buf_readline(Buffered *b, Tal_ssize_t limit) {
    std::string line;
    try {
        for (;;) {
            Tal_ssize_t have = buf_available(b);
            if (have == 0) {
                Tal_ssize_t got = buf_fill(b);
                if (got == -1) {
                    return nullptr;
                }
                // End of stream or nothing available: a last line without a newline is returned as
                // far as it goes.
                if (got <= 0) {
                    break;
                }
                have = got;
            }
            // Narrows the search to what the limit still allows. With limit 5, 3 bytes collected
            // and 10 buffered, just 2 are looked at, so a newline beyond them stays for the next
            // call.
            if (limit >= 0 && (Tal_ssize_t)line.size() + have > limit) {
                have = limit - (Tal_ssize_t)line.size();
            }
            const char *start = b->rbuf + b->rpos;
            const char *nl = (const char *)memchr(start, '\n', (size_t)have);
            // The +1 takes the newline itself. Without one, the whole searched part is used and
            // the line goes on in the next refill.
            Tal_ssize_t take = nl != nullptr ? (nl - start) + 1 : have;
            line.append(start, (size_t)take);
            b->rpos += take;
            // When neither condition holds, the buffer has been used up and the next pass refills
            // it.
            if (nl != nullptr || (limit >= 0 && (Tal_ssize_t)line.size() >= limit)) {
                break;
            }
        }
    } catch (const std::bad_alloc &) {
        return TalErr_NoMemory();
    }
    return TalBytes_FromStringAndSize(line.data(), (Tal_ssize_t)line.size());
}

/* Adds data to the write buffer, writing it out when it fills. */
Tal_ssize_t buf_write(Buffered *b, const char *data, Tal_ssize_t n) {
    // Read-ahead has moved the raw stream past the logical position, so it must go back before new
    // data is accepted, or the bytes would land too far on.
    if (buf_available(b) > 0 && buf_drop_reads(b) < 0) {
        return -1;
    }
    // Also needed when the read buffer was fully used, as rpos and rlen may still be nonzero then.
    b->rpos = b->rlen = 0;
    // An exact fit stays buffered. With a size of 8192 and 8000 bytes pending, 192 more are just
    // copied, while 193 cause a flush first.
    if (b->wlen + n <= b->buffer_size) {
        memcpy(b->wbuf + b->wlen, data, (size_t)n);
        b->wlen += n;
        return n;
    }
    // The older bytes must leave before the new ones are stored or written directly, to keep the
    // output in order.
    if (buf_flush_writes(b) < 0) {
        return -1;
    }
    // The buffer is empty now, so smaller data starts it afresh; data of a buffer's size or more
    // skips it and goes to the raw stream below.
    if (n < b->buffer_size) {
        memcpy(b->wbuf, data, (size_t)n);
        b->wlen = n;
        return n;
    }
    Tal_ssize_t done = 0;
    while (done < n) {
        Tal_ssize_t put = raw_write(b, data + done, n - done);
        if (put == -1) {
            return -1;
        }
        if (put == -2) {
            TalErr_SetString(TalExc_BlockingIOError, "write could not complete without blocking");
            return -1;
        }
        done += put;
    }
    return n;
}

// Logical position, computed from the raw one without moving or flushing anything. Caller holds
// the lock.
long long buf_tell(Buffered *b) {
    long long pos = raw_seek(b, 0, SEEK_CUR);
    if (pos < 0) {
        return -1;
    }
    // Unread bytes put the raw stream ahead and unwritten ones leave it behind. Raw at 8192 with
    // 8092 unread gives 100; raw at 100 with 20 pending gives 120.
    pos = pos - buf_available(b) + b->wlen;
    return pos < 0 ? 0 : pos;
}

/* ---- slots -------------------------------------------------------------- */

TalObject *buf_new(TalTypeObject *type, TalObject *, TalObject *) { return type->tp_alloc(type, 0); }

// Shared by the constructor call and _TalIO_NewBuffered. Takes its own reference to raw, sizes the
// buffers and picks the directions from the object's type, subclasses included, so the three
// global type pointers must be set before it runs.
int buf_setup(Buffered *b, TalObject *raw, Tal_ssize_t buffer_size) {
    if (buffer_size <= 0) {
        TalErr_SetString(TalExc_ValueError, "buffer size must be strictly positive");
        return -1;
    }
    TalTypeObject *t = Tal_TYPE(b);
    bool random = TalType_IsSubtype(t, _TalIO_BufferedRandomType);
    bool reader = random || TalType_IsSubtype(t, _TalIO_BufferedReaderType);
    bool writer = random || TalType_IsSubtype(t, _TalIO_BufferedWriterType);
    // A second __init__ on the same object gets here with buffers in place. Both pointers are
    // nulled after the free, so a failed allocation below leaves nothing to be freed twice.
    TalMem_Free(b->rbuf);
    TalMem_Free(b->wbuf);
    b->rbuf = b->wbuf = nullptr;
    // A one-way stream gets one buffer and the other stays null; the readable and writable checks
    // keep operations off the missing one.
    b->rbuf = reader ? (char *)TalMem_Malloc((size_t)buffer_size) : nullptr;
    b->wbuf = writer ? (char *)TalMem_Malloc((size_t)buffer_size) : nullptr;
    if ((reader && b->rbuf == nullptr) || (writer && b->wbuf == nullptr)) {
        TalErr_NoMemory();
        return -1;
    }
    Tal_XSETREF(b->raw, Tal_NewRef(raw));
    b->readable = reader;
    b->writable = writer;
    b->raw_is_file = io_is_file(raw);
    b->rpos = b->rlen = b->wlen = 0;
    b->buffer_size = buffer_size;
    // Set last, when buffers, raw and counters agree, since every readiness check rests on it.
    b->ok = true;
    return 0;
}

int buf_init(TalObject *op, TalObject *args, TalObject *kwds) {
    static const char *kwlist[] = {"raw", "buffer_size", nullptr};
    TalObject *raw;
    Tal_ssize_t buffer_size = kIODefaultBufferSize;
    char fmt[32];
    snprintf(fmt, sizeof fmt, "O|n:%s", strrchr(Tal_TYPE(op)->tp_name, '.') + 1);
    if (!TalArg_ParseTupleAndKeywords(args, kwds, fmt, (char *const *)kwlist, &raw, &buffer_size)) {
        return -1;
    }
    // Makes a failed re-initialisation leave the object unusable instead of half old and half new.
    as_buf(op)->ok = false;
    return buf_setup(as_buf(op), raw, buffer_size);
}

/* Flushes and closes; keeps the first failure. */
TalObject *buf_close_impl(Buffered *b) {
    if (!buf_check_ready(b)) {
        return nullptr;
    }
    // A second close does nothing and returns None, so close, __exit__ and the finalizer can
    // follow one another.
    int closed = buf_closed(b);
    if (closed < 0) {
        return nullptr;
    }
    if (closed) {
        Tal_RETURN_NONE;
    }
    int flushed = b->wlen > 0 ? buf_flush_writes(b) : 0;
    // Takes the flush error out of the exception state, so the raw stream's close() runs without
    // one pending. It is put back below.
    TalObject *flush_exc = flushed < 0 ? TalErr_GetRaisedException() : nullptr;
    // The raw stream is closed even when the flush failed, so that its resource is not left open.
    TalObject *r = _TalIO_CallMethod0(b->raw, "close");
    // Whatever could not be flushed is given up here, as there is no open stream left to send it
    // to.
    b->rpos = b->rlen = b->wlen = 0;
    if (flush_exc != nullptr) {
        // Both steps failed: the two exceptions are chained so neither disappears. If close()
        // succeeded, the flush error alone is raised again.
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

// The locked form of the close, shared by close(), __exit__ and the finalizer.
TalObject *buf_close_locked(Buffered *b) {
    BufLock lock(b);
    if (!lock.ok()) {
        return nullptr;
    }
    return buf_close_impl(b);
}

// Closes a stream that is dropped while still open, so buffered writes get out. An object never
// set up, or detached, has no raw stream to close and is left alone.
void buf_finalize(TalObject *op) {
    Buffered *b = as_buf(op);
    if (!b->ok || b->raw == nullptr) {
        return;
    }
    _TalIO_FinalizeStream(
        op, [](TalObject *o) { return buf_closed(as_buf(o)); },
        [](TalObject *o) { return buf_close_locked(as_buf(o)); });
}

// Shows the cycle collector the references held in raw and the instance dict. A nonzero visit
// result ends the walk and is passed on.
int buf_traverse(TalObject *op, visitproc visit, void *arg) {
    Buffered *b = as_buf(op);
    if (b->raw != nullptr) {
        int r = visit(b->raw, arg);
        if (r) return r;
    }
    if (b->dict != nullptr) {
        return visit(b->dict, arg);
    }
    return 0;
}

int buf_clear(TalObject *op) {
    Buffered *b = as_buf(op);
    // Cleared before raw, so a method called on the object after this gets a ValueError instead of
    // using a null raw.
    b->ok = false;
    Tal_CLEAR(b->raw);
    Tal_CLEAR(b->dict);
    return 0;
}

// Memory of both buffers is released here and not in buf_clear, which just drops references.
void buf_dealloc(TalObject *op) {
    _TalIO_Dealloc(op, offsetof(IOBufferedObject, weakreflist), [](TalObject *o) {
        buf_clear(o);
        TalMem_Free(as_buf(o)->rbuf);
        TalMem_Free(as_buf(o)->wbuf);
    });
}

TalObject *buf_repr(TalObject *op) {
    Buffered *b = as_buf(op);
    const char *type_name = Tal_TYPE(op)->tp_name;
    if (!b->ok || b->raw == nullptr) {
        return TalUnicode_FromFormat("<%s>", type_name);
    }
    TalObject *name = nullptr;
    // The name comes from the raw stream through the getter below. A missing one gives null
    // without an error, and the short form is used.
    if (TalObject_GetOptionalAttrString(op, "name", &name) < 0) {
        if (!TalErr_ExceptionMatches(TalExc_ValueError)) {
            return nullptr;
        }
        TalErr_Clear(); /* a closed or detached stream still has a repr */
    }
    if (name == nullptr) {
        return TalUnicode_FromFormat("<%s>", type_name);
    }
    TalObject *r = TalUnicode_FromFormat("<%s name=%R>", type_name, name);
    Tal_DECREF(name);
    return r;
}

/* ---- methods -------------------------------------------------------------- */

/* The common start of the sized read methods: the lock, the optional size
   argument and the readable check, then body(b, size). */
template <typename Body>
TalObject *buf_sized_read(TalObject *op, const char *fname, TalObject *const *args, Tal_ssize_t nargs, Body body) {
    BufLock lock(as_buf(op));
    if (!lock.ok()) {
        return nullptr;
    }
    Tal_ssize_t n;
    // The size argument is converted before the state is checked, so a bad argument is reported
    // even on a closed stream.
    if (!_TalIO_SizeArg(fname, args, nargs, &n) || !buf_check_readable(as_buf(op))) {
        return nullptr;
    }
    return body(as_buf(op), n);
}

// -1 means everything; other negative sizes are refused here because buf_read_n treats any
// negative count as "read all".
TalObject *buf_m_read(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    return buf_sized_read(op, "read", args, nargs, [](Buffered *b, Tal_ssize_t n) -> TalObject * {
        if (n < -1) {
            TalErr_SetString(TalExc_ValueError, "read length must be non-negative or -1");
            return nullptr;
        }
        return buf_read_n(b, n);
    });
}

TalObject *buf_m_read1(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    return buf_sized_read(op, "read1", args, nargs, buf_read1);
}

TalObject *buf_m_readline(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    return buf_sized_read(op, "readline", args, nargs, buf_readline);
}

// Returns all that is buffered, whatever size was asked for, and leaves rpos alone so the same
// bytes are read again. The raw stream is read at most once, when the buffer is empty.
TalObject *buf_m_peek(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    return buf_sized_read(op, "peek", args, nargs, [](Buffered *b, Tal_ssize_t) -> TalObject * {
        if (buf_available(b) == 0 && buf_fill(b) == -1) {
            return nullptr;
        }
        return TalBytes_FromStringAndSize(b->rbuf + b->rpos, buf_available(b));
    });
}

// Reads through a temporary bytes object and copies it into the caller's buffer; returns the
// count, or None when nothing was available.
TalObject *buf_m_readinto(TalObject *op, TalObject *arg) {
    BufLock lock(as_buf(op));
    if (!lock.ok()) {
        return nullptr;
    }
    if (!buf_check_readable(as_buf(op))) {
        return nullptr;
    }
    Tal_buffer view;
    if (_TalIO_GetWritableBuffer("readinto", arg, &view) < 0) {
        return nullptr;
    }
    TalObject *data = buf_read_n(as_buf(op), view.len);
    TalObject *r = nullptr;
    if (data != nullptr && data != Tal_None) {
        // Fits without a check, because buf_read_n returns at most the view.len bytes it was asked
        // for.
        memcpy(view.buf, TalBytes_AS_STRING(data), (size_t)TalBytes_GET_SIZE(data));
        r = TalLong_FromSsize_t(TalBytes_GET_SIZE(data));
        Tal_DECREF(data);
    } else {
        // Passes on either the null of an error or the None of a blocked read, together with its
        // reference.
        r = data;
    }
    TalBuffer_Release(&view);
    return r;
}

// Collects lines until one comes back empty or their total length reaches hint; zero or a negative
// hint reads them all. With hint 10 and 6-byte lines it stops after two, at 12 bytes, as lines are
// kept whole.
TalObject *buf_readlines(Buffered *b, Tal_ssize_t hint) {
    TalObject *lines = TalList_New(0);
    if (lines == nullptr) {
        return nullptr;
    }
    Tal_ssize_t total = 0;
    for (;;) {
        TalObject *line = buf_readline(b, -1);
        if (line == nullptr) {
            Tal_DECREF(lines);
            return nullptr;
        }
        Tal_ssize_t size = TalBytes_GET_SIZE(line);
        // An empty line ends the loop normally, while a failed append is an error. Both must
        // release line, and the size test below tells them apart.
        if (size == 0 || TalList_Append(lines, line) < 0) {
            Tal_DECREF(line);
            if (size != 0) {
                Tal_DECREF(lines);
                return nullptr;
            }
            break;
        }
        Tal_DECREF(line);
        total += size;
        if (hint > 0 && total >= hint) {
            break;
        }
    }
    return lines;
}

TalObject *buf_m_readlines(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    return buf_sized_read(op, "readlines", args, nargs, buf_readlines);
}

// The caller's buffer stays exported until buf_write returns, since large data is handed to the
// raw stream from that memory.
TalObject *buf_m_write(TalObject *op, TalObject *arg) {
    BufLock lock(as_buf(op));
    if (!lock.ok()) {
        return nullptr;
    }
    Buffered *b = as_buf(op);
    if (!buf_check_writable(b)) {
        return nullptr;
    }
    Tal_buffer view;
    if (TalObject_GetBuffer(arg, &view, TalBUF_SIMPLE) < 0) {
        return nullptr;
    }
    Tal_ssize_t n = buf_write(b, (const char *)view.buf, view.len);
    TalBuffer_Release(&view);
    return n < 0 ? nullptr : TalLong_FromSsize_t(n);
}

TalObject *buf_m_flush(TalObject *op, TalObject *) {
    BufLock lock(as_buf(op));
    if (!lock.ok()) {
        return nullptr;
    }
    Buffered *b = as_buf(op);
    if (!buf_check_open(b)) {
        return nullptr;
    }
    if (b->wlen > 0 && buf_flush_writes(b) < 0) {
        return nullptr;
    }
    // Other raw streams may hold data of their own, so their flush() is called and its result
    // returned; an exact FileIO is skipped.
    if (!b->raw_is_file) {
        return _TalIO_CallMethod0(b->raw, "flush");
    }
    Tal_RETURN_NONE;
}

TalObject *buf_m_seek(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    BufLock lock(as_buf(op));
    if (!lock.ok()) {
        return nullptr;
    }
    Buffered *b = as_buf(op);
    if (!_TalArg_CheckPositional("seek", nargs, 1, 2) || !buf_check_open(b)) {
        return nullptr;
    }
    long long pos = TalLong_AsLongLong(args[0]);
    if (pos == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    int whence = 0;
    if (nargs > 1 && (whence = TalLong_AsInt(args[1])) == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    if (whence < 0 || whence > 2) {
        TalErr_Format(TalExc_ValueError, "whence value %d unsupported", whence);
        return nullptr;
    }
    // Pending bytes belong at the old position and must be written before the raw stream moves.
    if (b->wlen > 0 && buf_flush_writes(b) < 0) {
        return nullptr;
    }
    if (whence == SEEK_CUR) {
        // The offset is relative to the logical position, but the raw stream counts from its own.
        // With raw at 8192 and 8092 bytes unread, seek(10, 1) becomes -8082 and arrives at 110.
        pos -= buf_available(b);
    }
    // The read-ahead is simply discarded: the seek below sets the raw position whatever was
    // buffered.
    b->rpos = b->rlen = 0;
    long long r = raw_seek(b, pos, whence);
    return r < 0 ? nullptr : TalLong_FromLongLong(r);
}

TalObject *buf_m_tell(TalObject *op, TalObject *) {
    BufLock lock(as_buf(op));
    if (!lock.ok()) {
        return nullptr;
    }
    Buffered *b = as_buf(op);
    if (!buf_check_open(b)) {
        return nullptr;
    }
    long long r = buf_tell(b);
    return r < 0 ? nullptr : TalLong_FromLongLong(r);
}

TalObject *buf_m_truncate(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    BufLock lock(as_buf(op));
    if (!lock.ok()) {
        return nullptr;
    }
    Buffered *b = as_buf(op);
    if (!_TalArg_CheckPositional("truncate", nargs, 0, 1) || !buf_check_writable(b)) {
        return nullptr;
    }
    // The flush and the dropped read-ahead bring the raw position level with the logical one, so
    // the default size below is the position the caller sees.
    if (b->wlen > 0 && buf_flush_writes(b) < 0) {
        return nullptr;
    }
    if (buf_available(b) > 0 && buf_drop_reads(b) < 0) {
        return nullptr;
    }
    // Either way pos is an owned reference, so one release after the call covers both a given size
    // and a computed one.
    TalObject *pos = nargs > 0 && args[0] != Tal_None ? Tal_NewRef(args[0]) : nullptr;
    if (pos == nullptr) {
        long long here = raw_seek(b, 0, SEEK_CUR);
        if (here < 0 || (pos = TalLong_FromLongLong(here)) == nullptr) {
            return nullptr;
        }
    }
    TalObject *r = _TalIO_CallMethod1(b->raw, "truncate", pos);
    Tal_DECREF(pos);
    return r;
}

TalObject *buf_m_close(TalObject *op, TalObject *) { return buf_close_locked(as_buf(op)); }

// Flushes, then gives up the raw stream. If the flush fails the stream stays attached and keeps
// its unwritten bytes.
TalObject *buf_m_detach(TalObject *op, TalObject *) {
    BufLock lock(as_buf(op));
    if (!lock.ok()) {
        return nullptr;
    }
    Buffered *b = as_buf(op);
    if (!buf_check_ready(b)) {
        return nullptr;
    }
    if (b->wlen > 0 && buf_flush_writes(b) < 0) {
        return nullptr;
    }
    TalObject *raw = b->raw;
    // The reference held by the object goes to the caller, so the count is unchanged. From here on
    // buf_check_ready reports the stream as detached.
    b->raw = nullptr;
    return raw;
}

/* Methods answered by the raw stream. */
TalObject *buf_forward(TalObject *op, const char *name) {
    Buffered *b = as_buf(op);
    // Just readiness is checked; a closed raw stream gives its own answer or error.
    if (!buf_check_ready(b)) {
        return nullptr;
    }
    return _TalIO_CallMethod0(b->raw, name);
}

TalObject *buf_m_fileno(TalObject *op, TalObject *) { return buf_forward(op, "fileno"); }
TalObject *buf_m_isatty(TalObject *op, TalObject *) { return buf_forward(op, "isatty"); }
TalObject *buf_m_seekable(TalObject *op, TalObject *) { return buf_forward(op, "seekable"); }

TalObject *buf_m_readable(TalObject *op, TalObject *) {
    Buffered *b = as_buf(op);
    if (!buf_check_ready(b)) {
        return nullptr;
    }
    // A type without this direction answers False at once; otherwise the raw stream decides, as it
    // may not support reading itself.
    return b->readable ? _TalIO_CallMethod0(b->raw, "readable") : Tal_NewRef(Tal_False);
}

TalObject *buf_m_writable(TalObject *op, TalObject *) {
    Buffered *b = as_buf(op);
    if (!buf_check_ready(b)) {
        return nullptr;
    }
    return b->writable ? _TalIO_CallMethod0(b->raw, "writable") : Tal_NewRef(Tal_False);
}

TalObject *buf_m_enter(TalObject *op, TalObject *) {
    if (!buf_check_open(as_buf(op))) {
        return nullptr;
    }
    return Tal_NewRef(op);
}

// The exception details passed by the with statement are ignored; the stream is closed as by
// close().
TalObject *buf_m_exit(TalObject *op, TalObject *) { return buf_close_locked(as_buf(op)); }

TalObject *buf_iter(TalObject *op) {
    if (!buf_check_open(as_buf(op))) {
        return nullptr;
    }
    return Tal_NewRef(op);
}

// Lines are fetched one at a time under the lock, so other reads can be mixed with iteration and
// share the same buffer.
TalObject *buf_iternext(TalObject *op) {
    BufLock lock(as_buf(op));
    if (!lock.ok()) {
        return nullptr;
    }
    if (!buf_check_readable(as_buf(op))) {
        return nullptr;
    }
    TalObject *line = buf_readline(as_buf(op), -1);
    if (line != nullptr && TalBytes_GET_SIZE(line) == 0) {
        // Null without an exception set is how the end of an iteration is signalled; an empty line
        // means there was nothing more to read.
        Tal_CLEAR(line);
    }
    return line;
}

TalObject *buf_get_raw(TalObject *op, void *) {
    Buffered *b = as_buf(op);
    if (!buf_check_ready(b)) {
        return nullptr;
    }
    return Tal_NewRef(b->raw);
}

TalObject *buf_get_closed(TalObject *op, void *) {
    Buffered *b = as_buf(op);
    if (!buf_check_ready(b)) {
        return nullptr;
    }
    int closed = buf_closed(b);
    return closed < 0 ? nullptr : TalBool_FromLong(closed);
}

// One getter for several attributes: the attribute name arrives as the closure pointer set in
// buf_getset.
TalObject *buf_get_raw_attr(TalObject *op, void *name) {
    Buffered *b = as_buf(op);
    if (!buf_check_ready(b)) {
        return nullptr;
    }
    return TalObject_GetAttrString(b->raw, (const char *)name);
}

// Shared by all three types, so a writer also has read() and a reader write(); the direction check
// inside each method raises the error. Those marked METH_FASTCALL take an argument array and a
// count, and their entry must match that signature.
TalMethodDef buf_methods[] = {
    {"read", _TalCFunction_CAST(buf_m_read), METH_FASTCALL,
     "read($self, size=-1, /)\n--\n\nRead and return up to size bytes, or everything when size is negative."},
    {"read1", _TalCFunction_CAST(buf_m_read1), METH_FASTCALL,
     "read1($self, size=-1, /)\n--\n\nRead and return up to size bytes with at most one read of the raw stream."},
    {"readinto", (TalCFunction)buf_m_readinto, METH_O,
     "readinto($self, buffer, /)\n--\n\nRead bytes into a pre-allocated, writable bytes-like object."},
    {"readline", _TalCFunction_CAST(buf_m_readline), METH_FASTCALL,
     "readline($self, size=-1, /)\n--\n\nRead and return a line from the stream."},
    {"readlines", _TalCFunction_CAST(buf_m_readlines), METH_FASTCALL,
     "readlines($self, hint=-1, /)\n--\n\nReturn a list of lines from the stream."},
    {"peek", _TalCFunction_CAST(buf_m_peek), METH_FASTCALL,
     "peek($self, size=0, /)\n--\n\nReturn buffered bytes without advancing the position."},
    {"write", (TalCFunction)buf_m_write, METH_O,
     "write($self, buffer, /)\n--\n\nWrite the given buffer and return the number of bytes written."},
    {"flush", (TalCFunction)buf_m_flush, METH_NOARGS, "flush($self, /)\n--\n\nWrite out the buffered data."},
    {"seek", _TalCFunction_CAST(buf_m_seek), METH_FASTCALL,
     "seek($self, target, whence=0, /)\n--\n\nChange the stream position to the given byte offset."},
    {"tell", (TalCFunction)buf_m_tell, METH_NOARGS, "tell($self, /)\n--\n\nReturn the current stream position."},
    {"truncate", _TalCFunction_CAST(buf_m_truncate), METH_FASTCALL,
     "truncate($self, pos=None, /)\n--\n\nTruncate the stream to at most pos bytes."},
    {"close", (TalCFunction)buf_m_close, METH_NOARGS, "close($self, /)\n--\n\nFlush and close the stream."},
    {"detach", (TalCFunction)buf_m_detach, METH_NOARGS,
     "detach($self, /)\n--\n\nDisconnect this buffer from its underlying raw stream and return it."},
    {"fileno", (TalCFunction)buf_m_fileno, METH_NOARGS,
     "fileno($self, /)\n--\n\nReturn the underlying file descriptor."},
    {"isatty", (TalCFunction)buf_m_isatty, METH_NOARGS,
     "isatty($self, /)\n--\n\nReturn whether this is an 'interactive' stream."},
    {"readable", (TalCFunction)buf_m_readable, METH_NOARGS,
     "readable($self, /)\n--\n\nReturn whether the stream can be read from."},
    {"writable", (TalCFunction)buf_m_writable, METH_NOARGS,
     "writable($self, /)\n--\n\nReturn whether the stream can be written to."},
    {"seekable", (TalCFunction)buf_m_seekable, METH_NOARGS,
     "seekable($self, /)\n--\n\nReturn whether the stream supports random access."},
    {"__enter__", (TalCFunction)buf_m_enter, METH_NOARGS, nullptr},
    {"__exit__", (TalCFunction)buf_m_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The last column is the closure handed to the getter, which buf_get_raw_attr reads as the name to
// look up.
TalGetSetDef buf_getset[] = {
    {"raw", buf_get_raw, nullptr, "The underlying raw stream.", nullptr},
    {"closed", buf_get_closed, nullptr, "True if the stream is closed.", nullptr},
    {"name", buf_get_raw_attr, nullptr, "The name of the underlying raw stream.", (void *)"name"},
    {"mode", buf_get_raw_attr, nullptr, "The mode of the underlying raw stream.", (void *)"mode"},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Tells the type machinery where an instance keeps its dict and weak reference list. The offsets
// must come from IOBufferedObject, the struct whose size the specs give.
TalMemberDef buf_members[] = {
    {"__dictoffset__", Tal_T_TALSSIZET, offsetof(IOBufferedObject, dict), Tal_READONLY, nullptr},
    {"__weaklistoffset__", Tal_T_TALSSIZET, offsetof(IOBufferedObject, weakreflist), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Expands to the complete slot list, ended by the zero entry. The three types differ in their
// docstring alone here; buf_setup finds out the direction from the type.
#define BUF_SLOTS(doc) \
    { \
        {Tal_tp_new, (void *)buf_new}, {Tal_tp_init, (void *)buf_init}, {Tal_tp_dealloc, (void *)buf_dealloc}, \
            {Tal_tp_finalize, (void *)buf_finalize}, {Tal_tp_traverse, (void *)buf_traverse}, \
            {Tal_tp_clear, (void *)buf_clear}, {Tal_tp_repr, (void *)buf_repr}, {Tal_tp_iter, (void *)buf_iter}, \
            {Tal_tp_iternext, (void *)buf_iternext}, {Tal_tp_methods, buf_methods}, {Tal_tp_getset, buf_getset}, \
            {Tal_tp_members, buf_members}, {Tal_tp_doc, (void *)(doc)}, {0, nullptr}, \
    }

TalType_Slot reader_slots[] = BUF_SLOTS("BufferedReader(raw, buffer_size=8192)\n--\n\n"
                                        "Create a new buffered reader using the given readable raw IO object.");
TalType_Slot writer_slots[] = BUF_SLOTS("BufferedWriter(raw, buffer_size=8192)\n--\n\n"
                                        "A buffer for a writeable sequential raw stream.");
TalType_Slot random_slots[] = BUF_SLOTS("BufferedRandom(raw, buffer_size=8192)\n--\n\n"
                                        "A buffered interface to random access streams.");

// Subclassing is allowed and instances take part in cycle collection, which is why the slots
// include traverse and clear.
constexpr unsigned kBufFlags =
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_HAVE_FINALIZE;

}  // namespace

TalType_Spec _TalIO_BufferedReaderSpec = {"_io.BufferedReader", sizeof(IOBufferedObject), 0, kBufFlags,
                                          reader_slots};
TalType_Spec _TalIO_BufferedWriterSpec = {"_io.BufferedWriter", sizeof(IOBufferedObject), 0, kBufFlags,
                                          writer_slots};
TalType_Spec _TalIO_BufferedRandomSpec = {"_io.BufferedRandom", sizeof(IOBufferedObject), 0, kBufFlags,
                                          random_slots};

// Creates a stream from C++ without argument parsing; type must be one of the three or a subclass.
// Returns a new reference, or null with an exception set.
TalObject *_TalIO_NewBuffered(TalTypeObject *type, TalObject *raw, Tal_ssize_t buffer_size) {
    TalObject *self = buf_new(type, nullptr, nullptr);
    if (self == nullptr) {
        return nullptr;
    }
    if (buf_setup(as_buf(self), raw, buffer_size) < 0) {
        // buf_setup sets ok as its final step, so a failed object does not reach the caller and
        // its raw argument stays the caller's to handle.
        Tal_DECREF(self);
        return nullptr;
    }
    return self;
}

/* ---- fast paths for the text layer ------------------------------------------ */

TalObject *_TalIO_BufferedRead1(TalObject *buffered, Tal_ssize_t n) {
    BufLock lock(as_buf(buffered));
    if (!lock.ok()) {
        return nullptr;
    }
    Buffered *b = as_buf(buffered);
    if (!buf_check_readable(b)) {
        return nullptr;
    }
    return buf_read1(b, n);
}

TalObject *_TalIO_BufferedReadAll(TalObject *buffered) {
    BufLock lock(as_buf(buffered));
    if (!lock.ok()) {
        return nullptr;
    }
    Buffered *b = as_buf(buffered);
    if (!buf_check_readable(b)) {
        return nullptr;
    }
    return buf_read_n(b, -1);
}

// Returns 0 when all n bytes were buffered or written, -1 with an exception set otherwise. data
// must stay valid until the return, because a large block is written from it directly.
int _TalIO_BufferedWrite(TalObject *buffered, const char *data, Tal_ssize_t n) {
    BufLock lock(as_buf(buffered));
    if (!lock.ok()) {
        return -1;
    }
    Buffered *b = as_buf(buffered);
    if (!buf_check_writable(b)) {
        return -1;
    }
    return buf_write(b, data, n) < 0 ? -1 : 0;
}

int _TalIO_BufferedFlush(TalObject *buffered) {
    // No lock is taken here, since buf_m_flush takes it itself and a second one in the same thread
    // would be refused as reentrant.
    TalObject *r = buf_m_flush(buffered, nullptr);
    Tal_XDECREF(r);
    return r == nullptr ? -1 : 0;
}
