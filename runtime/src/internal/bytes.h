/* Internal interface of the byte-string area: bytes, bytearray, the bytes
   writers, the buffer protocol, memoryview and the pickle buffer. Shared
   only between the sources of that area (bytesobject.cpp, bytes_*.cpp,
   bytearrayobject.cpp, byteswriter.cpp, buffer.cpp, memoryobject.cpp,
   picklebuffer.cpp, strhex.cpp). */
#ifndef TAL_INTERNAL_BYTES_H
#define TAL_INTERNAL_BYTES_H

#include "Tal.h"

/* ---- the two byte-string kinds ---------------------------------------- */

/* The methods shared by bytes and bytearray build results of the kind of
   their receiver through this record. */
struct TalBytesKind {
    const char *name;                                    /* "bytes" / "bytearray" */
    TalObject *(*make)(const char *data, Tal_ssize_t n); /* NULL data: uninitialised */
    char *(*data)(TalObject *o);                         /* start of the bytes */
};
extern const TalBytesKind _TalBytes_Kind;
extern const TalBytesKind _TalByteArray_Kind;

/* The receiver of a shared method: its object, kind and bytes. */
struct TalBytesSelf {
    const TalBytesKind *kind;
    TalObject *obj;
    const char *data;
    Tal_ssize_t len;
};

/* Method table entries shared by both kinds; each kind's file wraps them
   with its own receiver (see bytes_methods.cpp). */
typedef TalObject *(*TalBytesMethodImpl)(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t nargs,
                                         TalObject *kwnames);
struct TalBytesMethodSpec {
    const char *name;
    TalBytesMethodImpl impl;
    const char *doc;
};
/* Ended by an entry with a NULL name. */
extern const TalBytesMethodSpec _TalBytes_SharedMethods[];

/* bytes.fromhex / bytearray.fromhex: the bytes spelled by a hexadecimal
   text (str or bytes-like), as an object of `kind`. */
TalObject *_TalBytes_FromHex(TalObject *string, const TalBytesKind *kind);
/* bytes.maketrans, and the static method itself (METH_FASTCALL) that
   bytes and bytearray share. */
TalObject *_TalBytes_MakeTrans(TalObject *frm, TalObject *to);
TalObject *_TalBytes_MakeTransMethod(TalObject *unused, TalObject *const *args, Tal_ssize_t nargs);
/* Join of the items of `iterable` with `sep`, as an object of `kind`. */
TalObject *_TalBytes_JoinData(const TalBytesKind *kind, const char *sep, Tal_ssize_t seplen, TalObject *iterable);
/* repr of byte data: prefix + b'...' + suffix. */
TalObject *_TalBytes_ReprData(const char *data, Tal_ssize_t len, int smartquotes, const char *prefix,
                              const char *suffix);
/* `x in data`: x is an int in range(256) or a bytes-like object. */
int _TalBytes_Contains(const char *data, Tal_ssize_t len, TalObject *x);
/* Rich comparison of two byte ranges. */
TalObject *_TalBytes_CompareData(const char *a, Tal_ssize_t alen, const char *b, Tal_ssize_t blen, int op);
/* The value of an int-like object as a byte, or -1 with ValueError
   "byte must be in range(0, 256)" (or the conversion's TypeError). */
int _TalBytes_ByteValue(TalObject *o);
/* Formatting `format % args` (bytes_format.cpp). */
TalObject *_TalBytes_FormatEx(const char *format, Tal_ssize_t format_len, TalObject *args, int use_bytearray);
/* Parses positional and keyword arguments of a method into out[0..nout):
   keywords as for the generated parsers ("" for positional-only). */
int _TalBytes_ParseArgs(TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames, _TalArg_Parser *parser,
                        int minpos, int maxpos, TalObject **out, int nout);
/* Looks up and calls obj.__bytes__(); NULL without error when it has none. */
TalObject *_TalBytes_CallDunderBytes(TalObject *obj, int *found);

/* Type readiness of each file, called from _TalBytes_InitTypes. */
int _TalBytes_InitSingletons(void);
int _TalByteArray_InitTypes(void);
int _TalMemoryView_InitTypes(void);
int _TalPickleBuffer_InitTypes(void);

/* ---- the iterators of bytes and bytearray ---------------------------- */

/* Both iterators share one record and all slots but tp_iternext. */
struct TalBytesIterObject {
    TalObject_HEAD
    Tal_ssize_t it_index;
    TalObject *it_seq; /* NULL once exhausted */
};
/* A new iterator of `type` from the first byte of seq. */
TalObject *_TalBytesIter_New(TalObject *seq, TalTypeObject *type);
void _TalBytesIter_Dealloc(TalObject *self);
int _TalBytesIter_Traverse(TalObject *self, visitproc visit, void *arg);
/* __length_hint__, __reduce__ and __setstate__. */
extern TalMethodDef _TalBytesIter_Methods[];

/* tp_iternext over the bytes that Data gives for the sequence. */
template <char *(*Data)(const void *)> TalObject *_TalBytesIter_Next(TalObject *self) {
    TalBytesIterObject *it = (TalBytesIterObject *)self;
    TalObject *seq = it->it_seq;
    if (seq == nullptr) {
        return nullptr;
    }
    if (it->it_index < Tal_SIZE(seq)) {
        return TalLong_FromLong((unsigned char)Data(seq)[it->it_index++]);
    }
    it->it_seq = nullptr;
    Tal_DECREF(seq);
    return nullptr;
}

/* ---- buffers ---------------------------------------------------------- */

/* A simple (read-only, one-dimensional, contiguous) view held for the
   length of a scope and released on every path. */
class TalBufferScope {
public:
    TalBufferScope() {
        view_.obj = nullptr;
        view_.buf = nullptr;
        view_.len = 0;
    }
    ~TalBufferScope() { release(); }
    TalBufferScope(const TalBufferScope &) = delete;
    TalBufferScope &operator=(const TalBufferScope &) = delete;
    /* A failed export may leave junk in the record: it is never released. */
    int get(TalObject *o, int flags = TalBUF_SIMPLE) {
        int rc = TalObject_GetBuffer(o, &view_, flags);
        if (rc < 0) {
            view_.obj = nullptr;
        }
        return rc;
    }
    void release() {
        if (view_.obj != nullptr) TalBuffer_Release(&view_);
    }
    const char *data() const { return (const char *)view_.buf; }
    Tal_ssize_t len() const { return view_.len; }
    Tal_buffer *view() { return &view_; }

private:
    Tal_buffer view_;
};

/* Copies the elements of src into dest; both have the same number of
   dimensions, extents and itemsize. Overlapping memory is handled. 0 or -1
   (MemoryError). */
int _TalBuffer_CopyElements(const Tal_buffer *dest, const Tal_buffer *src);
/* The address of the element with the given indices (suboffsets followed). */
char *_TalBuffer_ElementPointer(const Tal_buffer *view, const Tal_ssize_t *indices);
/* Contiguity of shape/strides without a view record. */
int _TalBuffer_IsCContiguous(int ndim, const Tal_ssize_t *shape, const Tal_ssize_t *strides,
                             const Tal_ssize_t *suboffsets, Tal_ssize_t itemsize, Tal_ssize_t len);
int _TalBuffer_IsFContiguous(int ndim, const Tal_ssize_t *shape, const Tal_ssize_t *strides,
                             const Tal_ssize_t *suboffsets, Tal_ssize_t itemsize, Tal_ssize_t len);

/* ---- native struct formats ------------------------------------------- */

/* One native format code of the element formats memoryview understands. */
struct TalNativeFormat {
    char code;
    Tal_ssize_t size;
    Tal_ssize_t align;
    const char *text; /* the format as a C string: "B", "i", ... */
};
/* The native code of a format of one character with an optional '@', or
   NULL when it is something else. */
const TalNativeFormat *_TalNativeFormat_Lookup(const char *format);
/* Reads one element at ptr as a runtime object. */
TalObject *_TalNativeFormat_Unpack(const TalNativeFormat *f, const char *ptr);
/* Writes one element at ptr; errors name the format as memoryview does. */
int _TalNativeFormat_Pack(const TalNativeFormat *f, char *ptr, TalObject *item, const char *format);
/* Size of a struct-module format computed natively; -1 with ValueError. */
Tal_ssize_t _TalNativeFormat_CalcSize(const char *format);

/* ---- memoryview ------------------------------------------------------- */

/* A memoryview of base reshaped to one dimension of unsigned bytes
   (the pickle buffer's raw()). */
TalObject *_TalMemoryView_FromObjectRaw(TalObject *base);

#endif
