/* mmap: files and anonymous memory mapped into the process, seen from
   Talvo code as a mutable byte sequence with a file-like position.

   One type, mmap.mmap, over the system's mmap, munmap, msync and madvise.
   The object keeps its own duplicate of the caller's descriptor (unless
   trackfd is false) for size() and closes it with the mapping. Exported
   buffer views are counted and block close(). Argument conversions can run
   Talvo code that closes the map, so operations that touch the bytes after
   converting arguments check again that it is open. resize() makes its
   checks and is then refused. The constants come from this machine's
   headers by name. Built by Modules/cmake/mmap.cmake. */
#include "Tal.h"
#include "module_constants.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// The values are public: kMmapLateConstants exports them under the same names, and they index
// kAccessNames, so a new mode needs an entry in both tables and a case in mmap_apply_access.
enum MmapAccess { ACCESS_DEFAULT = 0, ACCESS_READ = 1, ACCESS_WRITE = 2, ACCESS_COPY = 3 };

// Indexed directly by MmapObject::access in mmap_repr, so the order must follow MmapAccess. The
// index stays within 0..3 because mmap_apply_access rejects other values before an object is made.
const char *const kAccessNames[] = {"ACCESS_DEFAULT", "ACCESS_READ", "ACCESS_WRITE", "ACCESS_COPY"};

// Each entry has its own guard because systems define different subsets of these names. A name the
// headers lack is then simply absent from the module instead of breaking the build.
const TalIntConstant kMmapConstants[] = {
#ifdef PROT_EXEC
    {"PROT_EXEC", (long long)(PROT_EXEC)},
#endif
#ifdef PROT_READ
    {"PROT_READ", (long long)(PROT_READ)},
#endif
#ifdef PROT_WRITE
    {"PROT_WRITE", (long long)(PROT_WRITE)},
#endif
#ifdef MAP_SHARED
    {"MAP_SHARED", (long long)(MAP_SHARED)},
#endif
#ifdef MAP_PRIVATE
    {"MAP_PRIVATE", (long long)(MAP_PRIVATE)},
#endif
#ifdef MAP_ANON
    {"MAP_ANON", (long long)(MAP_ANON)},
#endif
#ifdef MAP_ANONYMOUS
    {"MAP_ANONYMOUS", (long long)(MAP_ANONYMOUS)},
#endif
#ifdef MAP_NORESERVE
    {"MAP_NORESERVE", (long long)(MAP_NORESERVE)},
#endif
};

/* Added after the page size, which is only known at run time. */
const TalIntConstant kMmapLateConstants[] = {
    {"ACCESS_DEFAULT", ACCESS_DEFAULT},
    {"ACCESS_READ", ACCESS_READ},
    {"ACCESS_WRITE", ACCESS_WRITE},
    {"ACCESS_COPY", ACCESS_COPY},
#ifdef MADV_NORMAL
    {"MADV_NORMAL", (long long)(MADV_NORMAL)},
#endif
#ifdef MADV_RANDOM
    {"MADV_RANDOM", (long long)(MADV_RANDOM)},
#endif
#ifdef MADV_SEQUENTIAL
    {"MADV_SEQUENTIAL", (long long)(MADV_SEQUENTIAL)},
#endif
#ifdef MADV_WILLNEED
    {"MADV_WILLNEED", (long long)(MADV_WILLNEED)},
#endif
#ifdef MADV_DONTNEED
    {"MADV_DONTNEED", (long long)(MADV_DONTNEED)},
#endif
#ifdef MADV_FREE
    {"MADV_FREE", (long long)(MADV_FREE)},
#endif
};

// An open map has a non-null data pointer, and that is the test the methods use. mmap_new fills
// the object, mmap_close and mmap_dealloc empty it, and in between only the position and the
// export count change.
struct MmapObject {
    TalObject_HEAD
    char *data; /* null once closed */
    // Set once by mmap_new and left as it is by mmap_close. Range checks made before a conversion
    // therefore still hold after it, and only data has to be tested again.
    Tal_ssize_t size;
    Tal_ssize_t pos;     /* 0 <= pos <= size */
    long offset;         /* file offset of data[0] */
    // Raised by mmap_getbuffer and lowered by mmap_releasebuffer. While it is above zero the
    // address in data has been handed out, so neither close nor resize may go ahead.
    Tal_ssize_t exports; /* buffer views alive */
    int fd;              /* our duplicate, or -1 */
    // Kept apart from fd because fd is also -1 for anonymous memory; mmap_resize needs to tell the
    // two cases apart.
    bool trackfd;
    int flags;
    // Head of the object's weak references. The runtime finds it through the __weaklistoffset__
    // entry in mmap_members, and mmap_dealloc clears the list before the memory is freed.
    TalObject *weakreflist;
    // The mode after mmap_apply_access has resolved it, not always the one the caller passed: a
    // default request with PROT_READ alone is stored as ACCESS_READ, so that writes are refused
    // here and do not fault on the protected page.
    int access;
};

MmapObject *mmap_cast(TalObject *op) { return reinterpret_cast<MmapObject *>(op); }

// Sets ValueError when it returns false, so callers just return their failure value. The answer
// holds only until Talvo code can run or the runtime lock is released; after either, ask again.
bool mmap_valid(const MmapObject *m) {
    if (m->data == nullptr) {
        TalErr_SetString(TalExc_ValueError, "mmap closed or invalid");
        return false;
    }
    return true;
}

// Only ACCESS_READ is refused. ACCESS_COPY passes, since its mapping is private and writable in
// memory even though the file never changes.
bool mmap_writable(const MmapObject *m) {
    if (m->access == ACCESS_READ) {
        TalErr_SetString(TalExc_TypeError, "mmap can't modify a readonly memory map.");
        return false;
    }
    return true;
}

/* A signed size through the index protocol. */
bool mmap_ssize(TalObject *obj, Tal_ssize_t *out) {
    *out = TalNumber_AsSsize_t(obj, TalExc_OverflowError);
    // -1 is both a legal value and the error mark, so the pending exception decides. On false an
    // exception is set and the caller returns at once.
    return *out != -1 || !TalErr_Occurred();
}

/* Closes the descriptor and removes the mapping with the runtime lock
   released; either may be absent. */
void mmap_unmap(char *data, Tal_ssize_t size, int fd) {
    // Both calls can block on the file system. The function takes plain values instead of the
    // object, so nothing in this section touches runtime state while other threads run.
    Tal_BEGIN_ALLOW_THREADS
    if (fd >= 0) {
        close(fd);
    }
    if (data != nullptr) {
        munmap(data, (size_t)size);
    }
    Tal_END_ALLOW_THREADS
}

/* A simple buffer view of an argument, released when it goes out of scope. */
class MmapView {
public:
    MmapView() = default;
    MmapView(const MmapView &) = delete;
    MmapView &operator=(const MmapView &) = delete;
    // Releasing depends on held_, because view_ is left uninitialised until get() succeeds. The
    // early returns in the methods rely on this: a view is given back on each path, and a failed
    // get() releases nothing.
    ~MmapView() {
        if (held_) {
            TalBuffer_Release(&view_);
        }
    }
    // Call it once per object, since a second call would overwrite a view that is still held.
    // data() and len() have meaning only after it has returned true. Getting the buffer can run
    // code of the argument's type, so callers check the map after it, not before.
    bool get(TalObject *obj) {
        held_ = TalObject_GetBuffer(obj, &view_, TalBUF_SIMPLE) == 0;
        return held_;
    }
    const char *data() const { return static_cast<const char *>(view_.buf); }
    Tal_ssize_t len() const { return view_.len; }

private:
    Tal_buffer view_;
    bool held_ = false;
};

/* ------------------------------------------------------------ methods */

TalObject *mmap_close(TalObject *op, TalObject *) {
    MmapObject *m = mmap_cast(op);
    // A live view still points into the mapping, and unmapping under it would leave it with a
    // dangling address.
    if (m->exports > 0) {
        TalErr_SetString(TalExc_BufferError, "cannot close exported pointers exist");
        return nullptr;
    }
    int fd = m->fd;
    char *data = m->data;
    // The fields are cleared before mmap_unmap releases the runtime lock, so a thread that runs
    // meanwhile sees a closed map and cannot unmap the same range twice. A second close finds null
    // and -1, does nothing and returns None.
    m->fd = -1;
    m->data = nullptr;
    mmap_unmap(data, m->size, fd);
    return Tal_NewRef(Tal_None);
}

TalObject *mmap_enter(TalObject *op, TalObject *) {
    if (!mmap_valid(mmap_cast(op))) {
        return nullptr;
    }
    return Tal_NewRef(op);
}

// The three exception arguments are counted but not read. The result is that of mmap_close: None,
// which does not suppress the exception, or BufferError if views are still alive.
TalObject *mmap_exit(TalObject *op, TalObject *const *, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("__exit__", nargs, 3, 3)) {
        return nullptr;
    }
    return mmap_close(op, nullptr);
}

/* Clamps a search bound into 0..size, counting negative ones from the end. */
Tal_ssize_t mmap_clamp(Tal_ssize_t bound, Tal_ssize_t size) {
    // With size 10, a bound of -3 becomes 7, -20 becomes -10 and then 0, and 15 becomes 10.
    if (bound < 0) {
        bound += size;
        if (bound < 0) {
            bound = 0;
        }
    } else if (bound > size) {
        bound = size;
    }
    return bound;
}

// Shared body of find and rfind; only the search direction and the name in argument errors differ.
// The needle's view is held to the end, so if the needle is a view of this same map, the map
// cannot be closed during the search.
TalObject *mmap_search(TalObject *op, TalObject *const *args, Tal_ssize_t nargs, bool reverse) {
    MmapObject *m = mmap_cast(op);
    if (!_TalArg_CheckPositional(reverse ? "rfind" : "find", nargs, 1, 3)) {
        return nullptr;
    }
    MmapView needle;
    if (!needle.get(args[0]) || !mmap_valid(m)) {
        return nullptr;
    }
    // Without a start bound both directions begin at the current position, not at 0, so rfind also
    // ignores matches that lie before it.
    Tal_ssize_t start = m->pos;
    Tal_ssize_t end = m->size;
    /* The end bound is read only together with a start bound, so
       find(x, None, end) searches to the end of the map. */
    if (nargs > 1 && args[1] != Tal_None) {
        if (!mmap_ssize(args[1], &start)) {
            return nullptr;
        }
        if (nargs > 2 && args[2] != Tal_None && !mmap_ssize(args[2], &end)) {
            return nullptr;
        }
    }
    // Converting the bounds may have closed the map, and the pointer arithmetic below needs data
    // to be non-null.
    if (!mmap_valid(m)) {
        return nullptr;
    }
    start = mmap_clamp(start, m->size);
    end = mmap_clamp(end, m->size);
    // Bounds that cross after clamping mean no match, not an error. Equal bounds go on to the
    // search with an empty window.
    if (end < start) {
        return TalLong_FromLong(-1);
    }
    // The window begins at hay, but callers expect positions counted from the start of the map.
    // That is why start is also passed as the last argument and the result is returned without
    // adjustment.
    const char *hay = m->data + start;
    Tal_ssize_t found = reverse ? _TalBytes_ReverseFind(hay, end - start, needle.data(), needle.len(), start)
                                : _TalBytes_Find(hay, end - start, needle.data(), needle.len(), start);
    return TalLong_FromSsize_t(found);
}

TalObject *mmap_find(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    return mmap_search(op, args, nargs, false);
}

TalObject *mmap_rfind(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    return mmap_search(op, args, nargs, true);
}

TalObject *mmap_flush(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    MmapObject *m = mmap_cast(op);
    if (!_TalArg_CheckPositional("flush", nargs, 0, 2)) {
        return nullptr;
    }
    Tal_ssize_t offset = 0;
    if (nargs > 0 && !mmap_ssize(args[0], &offset)) {
        return nullptr;
    }
    if (!mmap_valid(m)) {
        return nullptr;
    }
    Tal_ssize_t size = m->size;
    if (nargs > 1 && args[1] != Tal_None && (!mmap_ssize(args[1], &size) || !mmap_valid(m))) {
        return nullptr;
    }
    // Subtracting avoids the overflow that offset + size could cause. With a map of 8192 bytes and
    // offset 4096, a size of 4096 passes, while 4097 is refused because only 4096 bytes remain.
    if (size < 0 || offset < 0 || m->size - offset < size) {
        TalErr_SetString(TalExc_ValueError, "flush values out of range");
        return nullptr;
    }
    // Neither mode has changes that could reach the file: a read-only map has none and a
    // copy-on-write map keeps them private. The range is still checked first, so bad arguments
    // raise in these modes too.
    if (m->access == ACCESS_READ || m->access == ACCESS_COPY) {
        return Tal_NewRef(Tal_None);
    }
    // MS_SYNC waits until the pages are written. The system wants a page-aligned address, so an
    // offset that is not a multiple of PAGESIZE comes back as OSError from here.
    if (msync(m->data + offset, (size_t)size, MS_SYNC) == -1) {
        return TalErr_SetFromErrno(TalExc_OSError);
    }
    return Tal_NewRef(Tal_None);
}

TalObject *mmap_madvise(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    MmapObject *m = mmap_cast(op);
    if (!_TalArg_CheckPositional("madvise", nargs, 1, 3)) {
        return nullptr;
    }
    int option = TalLong_AsInt(args[0]);
    if (option == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    Tal_ssize_t start = 0;
    if (nargs > 1 && !mmap_ssize(args[1], &start)) {
        return nullptr;
    }
    if (!mmap_valid(m)) {
        return nullptr;
    }
    // The default is the whole map, whatever the start; the clipping further down shortens it to
    // what lies after start.
    Tal_ssize_t length = m->size;
    if (nargs > 2 && args[2] != Tal_None && !mmap_ssize(args[2], &length)) {
        return nullptr;
    }
    if (start < 0 || start >= m->size) {
        TalErr_SetString(TalExc_ValueError, "madvise start out of bounds");
        return nullptr;
    }
    if (length < 0) {
        TalErr_SetString(TalExc_ValueError, "madvise length invalid");
        return nullptr;
    }
    // Must come before the clipping, which adds start and length and would overflow for a huge
    // length.
    if (TAL_SSIZE_T_MAX - start < length) {
        TalErr_SetString(TalExc_OverflowError, "madvise length too large");
        return nullptr;
    }
    if (!mmap_valid(m)) {
        return nullptr;
    }
    // A length past the end is cut, not refused. In a map of 8192 bytes, start 4096 with the
    // default length 8192 gives 12288, so length becomes 4096.
    if (start + length > m->size) {
        length = m->size - start;
    }
    if (madvise(m->data + start, (size_t)length, option) != 0) {
        return TalErr_SetFromErrno(TalExc_OSError);
    }
    return Tal_NewRef(Tal_None);
}

TalObject *mmap_move(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    MmapObject *m = mmap_cast(op);
    // The conversions in the condition run left to right and each may execute Talvo code, so the
    // open and writable tests stand last in the chain.
    Tal_ssize_t dest, src, count;
    if (!_TalArg_CheckPositional("move", nargs, 3, 3) || !mmap_ssize(args[0], &dest) ||
        !mmap_ssize(args[1], &src) || !mmap_ssize(args[2], &count) || !mmap_valid(m) || !mmap_writable(m)) {
        return nullptr;
    }
    // In a map of 10 bytes, src 6 with count 5 fails because 10 - 6 = 4 is less than 5. A src
    // beyond the end gives a negative remainder, which is below any accepted count, so it needs no
    // test of its own.
    if (dest < 0 || src < 0 || count < 0 || m->size - src < count || m->size - dest < count) {
        TalErr_SetString(TalExc_ValueError, "source, destination, or count out of range");
        return nullptr;
    }
    // Source and destination may overlap, which memmove allows and memcpy does not.
    std::memmove(m->data + dest, m->data + src, (size_t)count);
    return Tal_NewRef(Tal_None);
}

TalObject *mmap_read(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    MmapObject *m = mmap_cast(op);
    // The largest value stands for "no limit"; the clamp below turns it into the bytes that
    // remain.
    Tal_ssize_t n = TAL_SSIZE_T_MAX;
    if (!_TalArg_CheckPositional("read", nargs, 0, 1)) {
        return nullptr;
    }
    if (nargs > 0 && !_Tal_convert_optional_to_ssize_t(args[0], &n)) {
        return nullptr;
    }
    if (!mmap_valid(m)) {
        return nullptr;
    }
    Tal_ssize_t remaining = m->pos < m->size ? m->size - m->pos : 0;
    // Negative counts also read to the end. With size 10 and position 7, read(5) has 3 bytes
    // remaining, so it returns 3 and leaves the position at 10; the next read returns empty bytes.
    if (n < 0 || n > remaining) {
        n = remaining;
    }
    TalObject *result = TalBytes_FromStringAndSize(m->data + m->pos, n);
    // The position moves only once the bytes object exists, so a failed allocation loses no data
    // and the read can be repeated.
    if (result != nullptr) {
        m->pos += n;
    }
    return result;
}

TalObject *mmap_read_byte(TalObject *op, TalObject *) {
    MmapObject *m = mmap_cast(op);
    if (!mmap_valid(m)) {
        return nullptr;
    }
    if (m->pos >= m->size) {
        TalErr_SetString(TalExc_ValueError, "read byte out of range");
        return nullptr;
    }
    // The cast keeps bytes of 128 and above positive where char is signed; without it 0xFF would
    // be returned as -1.
    return TalLong_FromLong((unsigned char)m->data[m->pos++]);
}

TalObject *mmap_readline(TalObject *op, TalObject *) {
    MmapObject *m = mmap_cast(op);
    if (!mmap_valid(m)) {
        return nullptr;
    }
    if (m->pos >= m->size) {
        return TalBytes_FromStringAndSize("", 0);
    }
    const char *start = m->data + m->pos;
    Tal_ssize_t left = m->size - m->pos;
    const void *newline = std::memchr(start, '\n', (size_t)left);
    // The newline belongs to the line. For the bytes "ab\ncd" at position 0 it is found at index
    // 2, so n is 3; from position 3 there is none, so the remaining 2 bytes are the last line.
    Tal_ssize_t n = newline != nullptr ? static_cast<const char *>(newline) - start + 1 : left;
    TalObject *result = TalBytes_FromStringAndSize(start, n);
    if (result != nullptr) {
        m->pos += n;
    }
    return result;
}

// No path changes the map: each one sets an exception and returns null. The order of the checks
// decides which exception a caller sees when several reasons apply.
TalObject *mmap_resize(TalObject *op, TalObject *arg) {
    MmapObject *m = mmap_cast(op);
    Tal_ssize_t newsize;
    if (!mmap_ssize(arg, &newsize) || !mmap_valid(m)) {
        return nullptr;
    }
    if (m->exports > 0) {
        TalErr_SetString(TalExc_BufferError, "mmap can't resize with extant buffers exported.");
        return nullptr;
    }
    if (!m->trackfd) {
        TalErr_SetString(TalExc_ValueError, "mmap can't resize with trackfd=False.");
        return nullptr;
    }
    if (m->access == ACCESS_READ || m->access == ACCESS_COPY) {
        TalErr_SetString(TalExc_TypeError, "mmap can't resize a readonly or copy-on-write memory map.");
        return nullptr;
    }
    // Refuses a size whose sum with the file offset would not fit in Tal_ssize_t, tested by
    // subtraction so that the test itself cannot overflow.
    if (newsize < 0 || TAL_SSIZE_T_MAX - newsize < m->offset) {
        TalErr_SetString(TalExc_ValueError, "new size out of range");
        return nullptr;
    }
    TalErr_SetString(TalExc_SystemError, "mmap: resizing not available--no mremap()");
    return nullptr;
}

TalObject *mmap_seek(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    MmapObject *m = mmap_cast(op);
    Tal_ssize_t dist;
    int whence = 0;
    if (!_TalArg_CheckPositional("seek", nargs, 1, 2) || !mmap_ssize(args[0], &dist)) {
        return nullptr;
    }
    // whence is assigned inside the condition; -1 counts as a failure only with an exception
    // pending. A genuine -1 falls through to the switch and is reported as an unknown seek type.
    if (nargs > 1 && (whence = TalLong_AsInt(args[1])) == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    if (!mmap_valid(m)) {
        return nullptr;
    }
    Tal_ssize_t base;
    switch (whence) {
    case 0:
        base = 0;
        break;
    case 1:
        base = m->pos;
        break;
    case 2:
        base = m->size;
        break;
    default:
        TalErr_SetString(TalExc_ValueError, "unknown seek type");
        return nullptr;
    }
    // base is never negative, so only the upward sum can overflow, and the first test rules that
    // out before the sums are formed. With size 100, seek(-10, 2) gives 90. Landing exactly on
    // size is allowed; reads there return nothing and read_byte raises.
    if (dist > TAL_SSIZE_T_MAX - base || base + dist < 0 || base + dist > m->size) {
        TalErr_SetString(TalExc_ValueError, "seek out of range");
        return nullptr;
    }
    m->pos = base + dist;
    return TalLong_FromSsize_t(m->pos);
}

TalObject *mmap_seekable(TalObject *, TalObject *) { return Tal_NewRef(Tal_True); }

// Asks the file behind the descriptor, not the mapping, so the result can differ from len() when
// only part of the file is mapped or the file has since changed. With fd at -1, as for anonymous
// memory, the fstat call fails and so does the method.
TalObject *mmap_size(TalObject *op, TalObject *) {
    MmapObject *m = mmap_cast(op);
    struct stat status;
    if (!mmap_valid(m) || _Tal_fstat(m->fd, &status) < 0) {
        return nullptr;
    }
    return TalLong_FromLongLong((long long)status.st_size);
}

TalObject *mmap_tell(TalObject *op, TalObject *) {
    MmapObject *m = mmap_cast(op);
    if (!mmap_valid(m)) {
        return nullptr;
    }
    return TalLong_FromSsize_t(m->pos);
}

// Writes all of the data or none: if it does not fit between the position and the end, nothing is
// copied and the position stays.
TalObject *mmap_write(TalObject *op, TalObject *arg) {
    MmapObject *m = mmap_cast(op);
    MmapView data;
    if (!data.get(arg) || !mmap_valid(m) || !mmap_writable(m)) {
        return nullptr;
    }
    if (m->pos > m->size || m->size - m->pos < data.len()) {
        TalErr_SetString(TalExc_ValueError, "data out of range");
        return nullptr;
    }
    std::memmove(m->data + m->pos, data.data(), (size_t)data.len()); /* may be a view of this map */
    m->pos += data.len();
    return TalLong_FromSsize_t(data.len());
}

TalObject *mmap_write_byte(TalObject *op, TalObject *arg) {
    MmapObject *m = mmap_cast(op);
    // Conversion and range errors are reported before the state of the map is looked at, and since
    // the conversion may run Talvo code, the open test has to follow it.
    long value = TalLong_AsLong(arg);
    if (value == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    if (value < 0) {
        TalErr_SetString(TalExc_OverflowError, "unsigned byte integer is less than minimum");
        return nullptr;
    }
    if (value > 255) {
        TalErr_SetString(TalExc_OverflowError, "unsigned byte integer is greater than maximum");
        return nullptr;
    }
    if (!mmap_valid(m) || !mmap_writable(m)) {
        return nullptr;
    }
    if (m->pos >= m->size) {
        TalErr_SetString(TalExc_ValueError, "write byte out of range");
        return nullptr;
    }
    m->data[m->pos++] = (char)value;
    return Tal_NewRef(Tal_None);
}

TalObject *mmap_get_closed(TalObject *op, void *) { return TalBool_FromLong(mmap_cast(op)->data == nullptr); }

/* --------------------------------------------------------------- slots */

TalObject *mmap_repr(TalObject *op) {
    MmapObject *m = mmap_cast(op);
    if (m->data == nullptr) {
        return TalUnicode_FromFormat("<%T closed=True>", op);
    }
    return TalUnicode_FromFormat("<%T closed=False, access=%s, length=%zd, pos=%zd, offset=%ld>", op,
                                 kAccessNames[m->access], m->size, m->pos, m->offset);
}

// Serves both length slots. -1 tells the runtime that an exception is set, which mmap_valid has
// done by then.
Tal_ssize_t mmap_length(TalObject *op) {
    MmapObject *m = mmap_cast(op);
    return mmap_valid(m) ? m->size : -1;
}

/* Whether the n bytes at p lie partly inside the mapped bytes. */
bool mmap_overlaps(const MmapObject *m, const char *p, Tal_ssize_t n) {
    // Two half-open ranges overlap when each begins before the other ends. With 100 bytes mapped
    // at 1000, 10 bytes at 1050 overlap (1050 < 1100 and 1000 < 1060), while 10 bytes at 1100 only
    // touch the end and do not. Integers are used because ordering pointers into unrelated blocks
    // is not defined.
    auto first = reinterpret_cast<uintptr_t>(p);
    auto mapped = reinterpret_cast<uintptr_t>(m->data);
    return first < mapped + (uintptr_t)m->size && mapped < first + (uintptr_t)n;
}

// Expects an index already made absolute; anything still negative is out of range. It does not
// look at data, so it must be paired with mmap_valid before a byte is touched.
bool mmap_in_range(const MmapObject *m, Tal_ssize_t i) {
    if (i < 0 || i >= m->size) {
        TalErr_SetString(TalExc_IndexError, "mmap index out of range");
        return false;
    }
    return true;
}

// Sequence-slot access yields a bytes object of length 1, whereas mmap_subscript yields an integer
// for the same index. mmap_ass_item mirrors this by taking length-1 bytes.
TalObject *mmap_item(TalObject *op, Tal_ssize_t i) {
    MmapObject *m = mmap_cast(op);
    if (!mmap_valid(m) || !mmap_in_range(m, i)) {
        return nullptr;
    }
    return TalBytes_FromStringAndSize(m->data + i, 1);
}

int mmap_ass_item(TalObject *op, Tal_ssize_t i, TalObject *value) {
    MmapObject *m = mmap_cast(op);
    if (!mmap_valid(m) || !mmap_in_range(m, i)) {
        return -1;
    }
    // The runtime uses one slot for assignment and deletion, and a null value means deletion. A
    // map has a fixed length, so no byte can be removed.
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "mmap object doesn't support item deletion");
        return -1;
    }
    if (!TalBytes_Check(value) || TalBytes_GET_SIZE(value) != 1) {
        TalErr_SetString(TalExc_IndexError, "mmap assignment must be length-1 bytes()");
        return -1;
    }
    if (!mmap_writable(m)) {
        return -1;
    }
    m->data[i] = TalBytes_AS_STRING(value)[0];
    return 0;
}

/* An index key made absolute; overflow is an IndexError. */
bool mmap_index_key(MmapObject *m, TalObject *key, Tal_ssize_t *i) {
    *i = TalNumber_AsSsize_t(key, TalExc_IndexError);
    // Only one size is added. With size 10, -1 becomes 9, while -11 becomes -1 and is left for
    // mmap_in_range to refuse. The conversion may close the map, so the caller must test it again
    // before using the index.
    if (*i == -1 && TalErr_Occurred()) {
        return false;
    }
    if (*i < 0) {
        *i += m->size;
    }
    return true;
}

// Copies n bytes at start, start + step and so on into a temporary block, then into a bytes
// object. The caller has already adjusted start and n to the map's size and made sure that n is
// above zero, so the walk stays within the mapping.
TalObject *mmap_gather(const MmapObject *m, Tal_ssize_t start, Tal_ssize_t step, Tal_ssize_t n) {
    char *block = static_cast<char *>(TalMem_Malloc((size_t)n));
    if (block == nullptr) {
        return TalErr_NoMemory();
    }
    TalSliceWalk walk = TalSliceWalk_Start(start, step, n);
    for (Tal_ssize_t k = 0, cur; TalSliceWalk_Next(&walk, &cur); k++) {
        block[k] = m->data[cur];
    }
    TalObject *result = TalBytes_FromStringAndSize(block, n);
    TalMem_Free(block);
    return result;
}

TalObject *mmap_subscript(TalObject *op, TalObject *key) {
    MmapObject *m = mmap_cast(op);
    if (!mmap_valid(m)) {
        return nullptr;
    }
    if (TalIndex_Check(key)) {
        Tal_ssize_t i;
        if (!mmap_index_key(m, key, &i) || !mmap_valid(m) || !mmap_in_range(m, i)) {
            return nullptr;
        }
        return TalLong_FromLong((unsigned char)m->data[i]);
    }
    if (!TalSlice_Check(key)) {
        TalErr_SetString(TalExc_TypeError, "mmap indices must be integers");
        return nullptr;
    }
    Tal_ssize_t start, stop, step;
    // Unpacking can run the index conversion of the slice's members, so the map is tested once
    // more before its bytes are read.
    if (TalSlice_Unpack(key, &start, &stop, &step) < 0 || !mmap_valid(m)) {
        return nullptr;
    }
    Tal_ssize_t n = TalSlice_AdjustIndices(m->size, &start, &stop, step);
    if (n <= 0) {
        return TalBytes_FromStringAndSize("", 0);
    }
    // Adjacent bytes need no walk and no temporary block, so the common case is one copy straight
    // from the mapping.
    if (step == 1) {
        return TalBytes_FromStringAndSize(m->data + start, n);
    }
    return mmap_gather(m, start, step, n);
}

// The caller has checked that the map is open and writable. Both the key and the value can run
// Talvo code when converted, hence the second check just before the store.
int mmap_ass_index(MmapObject *m, TalObject *key, TalObject *value) {
    Tal_ssize_t i;
    if (!mmap_index_key(m, key, &i) || !mmap_in_range(m, i)) {
        return -1;
    }
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "mmap doesn't support item deletion");
        return -1;
    }
    if (!TalIndex_Check(value)) {
        TalErr_SetString(TalExc_TypeError, "mmap item value must be an int");
        return -1;
    }
    Tal_ssize_t byte = TalNumber_AsSsize_t(value, TalExc_TypeError);
    if (byte == -1 && TalErr_Occurred()) {
        return -1;
    }
    if (byte < 0 || byte > 255) {
        TalErr_SetString(TalExc_ValueError, "mmap item value must be in range(0, 256)");
        return -1;
    }
    if (!mmap_valid(m) || !mmap_in_range(m, i)) {
        return -1;
    }
    m->data[i] = (char)byte;
    return 0;
}

// The slice length must match the value's length exactly, because a map cannot grow or shrink. n
// is worked out before the value's buffer is taken, which is sound because the size does not
// change, not even on close.
int mmap_ass_slice(MmapObject *m, TalObject *key, TalObject *value) {
    Tal_ssize_t start, stop, step;
    if (TalSlice_Unpack(key, &start, &stop, &step) < 0) {
        return -1;
    }
    Tal_ssize_t n = TalSlice_AdjustIndices(m->size, &start, &stop, step);
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "mmap object doesn't support slice deletion");
        return -1;
    }
    MmapView source;
    if (!source.get(value) || !mmap_valid(m)) {
        return -1;
    }
    if (source.len() != n) {
        TalErr_SetString(TalExc_IndexError, "mmap slice assignment is wrong size");
        return -1;
    }
    if (n == 0) {
        return 0;
    }
    // memmove alone copes with a value that is a view of this map, so the snapshot is needed only
    // for stepped slices.
    if (step == 1) {
        std::memmove(m->data + start, source.data(), (size_t)n);
        return 0;
    }
    /* The value may be a view of this map; a stepped copy would then read
       bytes it has already overwritten, so it copies from a snapshot. */
    const char *from = source.data();
    char *snapshot = nullptr;
    // Take a map holding "abcd" and the slice [::-1] assigned from a view of the map itself.
    // Copying in place stores a at 3 and b at 2, then reads b and a back, leaving "abba"; from the
    // snapshot the result is "dcba".
    if (mmap_overlaps(m, from, n)) {
        snapshot = static_cast<char *>(TalMem_Malloc((size_t)n));
        if (snapshot == nullptr) {
            TalErr_NoMemory();
            return -1;
        }
        std::memcpy(snapshot, from, (size_t)n);
        from = snapshot;
    }
    TalSliceWalk walk = TalSliceWalk_Start(start, step, n);
    for (Tal_ssize_t k = 0, cur; TalSliceWalk_Next(&walk, &cur); k++) {
        m->data[cur] = from[k];
    }
    TalMem_Free(snapshot);
    return 0;
}

int mmap_ass_subscript(TalObject *op, TalObject *key, TalObject *value) {
    MmapObject *m = mmap_cast(op);
    // Writability is tested before the key is examined, so a read-only map reports TypeError
    // whatever the key or value. A null value, meaning deletion, is passed on and refused by both
    // helpers.
    if (!mmap_valid(m) || !mmap_writable(m)) {
        return -1;
    }
    if (TalIndex_Check(key)) {
        return mmap_ass_index(m, key, value);
    }
    if (TalSlice_Check(key)) {
        return mmap_ass_slice(m, key, value);
    }
    TalErr_SetString(TalExc_TypeError, "mmap indices must be integer");
    return -1;
}

int mmap_getbuffer(TalObject *op, Tal_buffer *view, int flags) {
    MmapObject *m = mmap_cast(op);
    // The view is marked read-only just for ACCESS_READ, the same rule as mmap_writable, so a
    // buffer cannot be used to get round the mode.
    if (!mmap_valid(m) || TalBuffer_FillInfo(view, op, m->data, m->size, m->access == ACCESS_READ, flags) < 0) {
        return -1;
    }
    // Counted only after the view has been filled, because a failed request has no matching
    // release and would block close() for good.
    m->exports++;
    return 0;
}

void mmap_releasebuffer(TalObject *op, Tal_buffer *) { mmap_cast(op)->exports--; }

// The type is the only object reference an instance owns that the collector needs to see; the
// other fields are plain values, and the weak reference list is not owned through this path.
int mmap_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(op));
    return 0;
}

void mmap_dealloc(TalObject *op) {
    MmapObject *m = mmap_cast(op);
    // Read before the object is freed, since op can no longer be used afterwards. Each instance
    // holds a reference to its heap type, and it is dropped last because the free function comes
    // from that type.
    TalTypeObject *type = Tal_TYPE(op);
    // Untracking comes first so that the collector cannot visit the object while it is being taken
    // apart, above all while mmap_unmap has the runtime lock released.
    TalObject_GC_UnTrack(op);
    mmap_unmap(m->data, m->size, m->fd);
    m->data = nullptr;
    m->fd = -1;
    if (m->weakreflist != nullptr) {
        TalObject_ClearWeakRefs(op);
    }
    reinterpret_cast<freefunc>(TalType_GetSlot(type, Tal_tp_free))(op);
    Tal_DECREF(type);
}

/* Checks the requested window against a regular file; may fill in the
   length. Anything but a regular file, or a failing fstat, is left to the
   mapping call. */
bool mmap_check_file(int fd, Tal_ssize_t *length, long offset) {
    struct stat status;
    int rc;
    Tal_BEGIN_ALLOW_THREADS
    rc = _Tal_fstat_noraise(fd, &status);
    Tal_END_ALLOW_THREADS
    if (rc != 0 || !S_ISREG(status.st_mode)) {
        return true;
    }
    long long file_size = (long long)status.st_size;
    // Zero asks for everything from the offset to the end of the file. For a file of 10000 bytes
    // and offset 4096 the length becomes 5904. An offset at or past the end would leave nothing to
    // map, which is why it is refused.
    if (*length == 0) {
        if (file_size == 0) {
            TalErr_SetString(TalExc_ValueError, "cannot mmap an empty file");
            return false;
        }
        if (offset >= file_size) {
            TalErr_SetString(TalExc_ValueError, "mmap offset is greater than file size");
            return false;
        }
        *length = (Tal_ssize_t)(file_size - offset);
    } else if (file_size < offset || file_size - offset < *length) {
        TalErr_SetString(TalExc_ValueError, "mmap length is greater than file size");
        return false;
    }
    return true;
}

/* Works out the protection and mapping flags for an access mode; false
   with ValueError for a contradiction or an unknown mode. */
bool mmap_apply_access(int *access, int *flags, int *prot) {
    // An access mode settles flags and prot by itself, so it is accepted only with both at their
    // defaults. Passing the default values explicitly looks the same and is allowed.
    if (*access != ACCESS_DEFAULT && (*flags != MAP_SHARED || *prot != (PROT_READ | PROT_WRITE))) {
        TalErr_SetString(TalExc_ValueError, "mmap can't specify both access and flags, prot.");
        return false;
    }
    switch (*access) {
    case ACCESS_READ:
        *prot = PROT_READ;
        return true;
    case ACCESS_WRITE:
        return true;
    case ACCESS_COPY:
        *flags = MAP_PRIVATE;
        return true;
    case ACCESS_DEFAULT:
        // With both protections the mode stays ACCESS_DEFAULT. Write alone becomes ACCESS_WRITE;
        // read alone, or neither, becomes ACCESS_READ, so the write methods refuse before touching
        // memory.
        if ((*prot & PROT_READ) == 0 || (*prot & PROT_WRITE) == 0) {
            *access = (*prot & PROT_WRITE) ? ACCESS_WRITE : ACCESS_READ;
        }
        return true;
    default:
        TalErr_SetString(TalExc_ValueError, "mmap invalid access parameter.");
        return false;
    }
}

TalObject *mmap_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    static const char *const keywords[] = {"fileno", "length", "flags",   "prot",
                                           "access", "offset", "trackfd", nullptr};
    int fileno;
    Tal_ssize_t length;
    // These defaults are also what mmap_apply_access compares against to tell whether the caller
    // chose flags or prot, so the two places must change together.
    int flags = MAP_SHARED;
    int prot = PROT_READ | PROT_WRITE;
    int access = ACCESS_DEFAULT;
    long offset = 0;
    int trackfd = 1;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "in|iiil$p", const_cast<char *const *>(keywords), &fileno,
                                      &length, &flags, &prot, &access, &offset, &trackfd)) {
        return nullptr;
    }
    if (length < 0) {
        TalErr_SetString(TalExc_OverflowError, "memory mapped length must be positive");
        return nullptr;
    }
    if (offset < 0) {
        TalErr_SetString(TalExc_OverflowError, "memory mapped offset must be positive");
        return nullptr;
    }
    if (!mmap_apply_access(&access, &flags, &prot)) {
        return nullptr;
    }
    // Raised before the file is examined or anything is mapped, so a hook can refuse the call. It
    // sees the length as requested, possibly 0, but the access mode as already resolved.
    if (TalSys_Audit("mmap.__new__", "inil", fileno, length, access, offset) < 0) {
        return nullptr;
    }
    if (fileno != -1 && !mmap_check_file(fileno, &length, offset)) {
        return nullptr;
    }
    auto alloc = reinterpret_cast<allocfunc>(TalType_GetSlot(type, Tal_tp_alloc));
    MmapObject *m = mmap_cast(alloc(type, 0));
    if (m == nullptr) {
        return nullptr;
    }
    m->size = length;
    // data and fd get their empty values before any step that can fail, because the error paths
    // drop the object and mmap_dealloc then reads both. With null and -1 there is nothing to unmap
    // or close.
    m->data = nullptr;
    m->pos = 0;
    m->weakreflist = nullptr;
    m->exports = 0;
    m->offset = offset;
    m->trackfd = trackfd != 0;
    m->fd = -1;
    m->access = access;
    if (fileno == -1) {
        // Anonymous memory has no file behind it, so the mapping call needs this flag together
        // with the descriptor of -1.
        flags |= MAP_ANON;
    } else if (trackfd && (m->fd = _Tal_dup(fileno)) < 0) {
        Tal_DECREF(m);
        return nullptr;
    }
    m->flags = flags;
    void *data;
    // The caller's descriptor is used for the mapping itself. A mapping outlives the descriptor it
    // was made from, so the caller may close theirs afterwards, even with trackfd false.
    Tal_BEGIN_ALLOW_THREADS
    data = mmap(nullptr, (size_t)length, prot, flags, fileno, (off_t)offset);
    Tal_END_ALLOW_THREADS
    if (data == MAP_FAILED) {
        // Dropping the object closes the duplicate descriptor, which may overwrite errno; it is
        // restored so that the OSError describes the failed mapping.
        int saved = errno;
        Tal_DECREF(m);
        errno = saved;
        return TalErr_SetFromErrno(TalExc_OSError);
    }
    m->data = static_cast<char *>(data);
    return reinterpret_cast<TalObject *>(m);
}

/* -------------------------------------------------------------- tables */

#define MMAP_FAST(f) _TalCFunction_CAST(f)

// METH_NOARGS and METH_O functions have the standard two-argument form; METH_FASTCALL ones take an
// argument array and a count, hence the cast. The flag must match the function's signature, since
// the cast hides a mismatch from the compiler.
TalMethodDef mmap_methods[] = {
    {"close", mmap_close, METH_NOARGS, "close($self, /)\n--\n\n"},
    {"find", MMAP_FAST(mmap_find), METH_FASTCALL, "find($self, view, start=None, end=None, /)\n--\n\n"},
    {"rfind", MMAP_FAST(mmap_rfind), METH_FASTCALL, "rfind($self, view, start=None, end=None, /)\n--\n\n"},
    {"flush", MMAP_FAST(mmap_flush), METH_FASTCALL, "flush($self, offset=0, size=None, /)\n--\n\n"},
    {"madvise", MMAP_FAST(mmap_madvise), METH_FASTCALL, "madvise($self, option, start=0, length=None, /)\n--\n\n"},
    {"move", MMAP_FAST(mmap_move), METH_FASTCALL, "move($self, dest, src, count, /)\n--\n\n"},
    {"read", MMAP_FAST(mmap_read), METH_FASTCALL, "read($self, n=None, /)\n--\n\n"},
    {"read_byte", mmap_read_byte, METH_NOARGS, "read_byte($self, /)\n--\n\n"},
    {"readline", mmap_readline, METH_NOARGS, "readline($self, /)\n--\n\n"},
    {"resize", mmap_resize, METH_O, "resize($self, newsize, /)\n--\n\n"},
    {"seek", MMAP_FAST(mmap_seek), METH_FASTCALL, "seek($self, pos, whence=0, /)\n--\n\n"},
    {"seekable", mmap_seekable, METH_NOARGS, "seekable($self, /)\n--\n\n"},
    {"size", mmap_size, METH_NOARGS, "size($self, /)\n--\n\n"},
    {"tell", mmap_tell, METH_NOARGS, "tell($self, /)\n--\n\n"},
    {"write", mmap_write, METH_O, "write($self, bytes, /)\n--\n\n"},
    {"write_byte", mmap_write_byte, METH_O, "write_byte($self, byte, /)\n--\n\n"},
    {"__enter__", mmap_enter, METH_NOARGS, "__enter__($self, /)\n--\n\n"},
    {"__exit__", MMAP_FAST(mmap_exit), METH_FASTCALL,
     "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

TalGetSetDef mmap_getset[] = {
    {"closed", mmap_get_closed, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalMemberDef mmap_members[] = {
    {"__weaklistoffset__", Tal_T_TALSSIZET, offsetof(MmapObject, weakreflist), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

const char mmap_doc[] = "Windows: mmap(fileno, length[, tagname[, access[, offset]]])\n"
                        "\n"
                        "Maps length bytes of the file whose handle is fileno and returns an\n"
                        "mmap object. A length larger than the file extends the file; a length\n"
                        "of 0 maps the whole file as it is now (an empty file cannot be mapped).\n"
                        "\n"
                        "Unix: mmap(fileno, length[, flags[, prot[, access[, offset[, trackfd]]]]])\n"
                        "\n"
                        "Maps length bytes of the file open on descriptor fileno and returns an\n"
                        "mmap object. A length of 0 maps the current size of the file.\n"
                        "flags chooses the kind of mapping: MAP_PRIVATE makes a private\n"
                        "copy-on-write mapping, whose changes no other process sees; MAP_SHARED,\n"
                        "the default, shares the mapping with all other processes that map the\n"
                        "same areas of the file.\n"
                        "\n"
                        "To map anonymous memory, pass -1 as the fileno (both versions).";

// Both the sequence and the mapping slots are filled. Subscripts from Talvo code are handled by
// the mapping ones, which know slices and negative indices; the sequence ones take a plain
// position.
TalType_Slot mmap_type_slots[] = {
    {Tal_tp_dealloc, (void *)mmap_dealloc},
    {Tal_tp_repr, (void *)mmap_repr},
    {Tal_tp_doc, (void *)mmap_doc},
    {Tal_tp_getattro, (void *)TalObject_GenericGetAttr},
    {Tal_tp_traverse, (void *)mmap_traverse},
    {Tal_tp_methods, mmap_methods},
    {Tal_tp_members, mmap_members},
    {Tal_tp_getset, mmap_getset},
    {Tal_tp_new, (void *)mmap_new},
    {Tal_sq_length, (void *)mmap_length},
    {Tal_sq_item, (void *)mmap_item},
    {Tal_sq_ass_item, (void *)mmap_ass_item},
    {Tal_mp_length, (void *)mmap_length},
    {Tal_mp_subscript, (void *)mmap_subscript},
    {Tal_mp_ass_subscript, (void *)mmap_ass_subscript},
    {Tal_bf_getbuffer, (void *)mmap_getbuffer},
    {Tal_bf_releasebuffer, (void *)mmap_releasebuffer},
    {0, nullptr},
};

// The collector flag goes with the traverse slot and with the untracking in mmap_dealloc.
// Subclasses are allowed, which is why mmap_new and mmap_dealloc fetch the allocator and free
// function from the actual type.
TalType_Spec mmap_type_spec = {
    "mmap.mmap",
    sizeof(MmapObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
    mmap_type_slots,
};

// Runs for each module object created. A step that fails returns -1 with its exception set, and
// what was already added goes away with the module.
int mmap_exec(TalObject *module) {
    if (TalModule_AddObjectRef(module, "error", TalExc_OSError) < 0) {
        return -1;
    }
    TalObject *type = TalType_FromModuleAndSpec(module, &mmap_type_spec, nullptr);
    if (type == nullptr) {
        return -1;
    }
    int rc = TalModule_AddType(module, reinterpret_cast<TalTypeObject *>(type));
    // The module keeps its own reference once the type is added, so the local one is dropped
    // whether or not adding it succeeded.
    Tal_DECREF(type);
    if (rc < 0 || tal_add_int_constants(module, kMmapConstants) < 0) {
        return -1;
    }
    // Offsets given to mmap() must be multiples of this value. Both names get the same number
    // here, so portable code can use ALLOCATIONGRANULARITY for aligning offsets.
    long page = sysconf(_SC_PAGESIZE);
    if (TalModule_AddIntConstant(module, "PAGESIZE", page) < 0 ||
        TalModule_AddIntConstant(module, "ALLOCATIONGRANULARITY", page) < 0) {
        return -1;
    }
    return tal_add_int_constants(module, kMmapLateConstants);
}

// Support for separate interpreters and for running without the global lock is declared here. The
// module keeps no state of its own, so new mutable globals would undermine both declarations.
TalModuleDef_Slot mmap_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(mmap_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef mmap_module = {
    TalModuleDef_HEAD_INIT, "mmap", nullptr, 0, nullptr, mmap_slots, nullptr, nullptr, nullptr,
};

}  // namespace

TAL_MODINIT_FUNC TalInit_mmap(void) { return TalModuleDef_Init(&mmap_module); }
