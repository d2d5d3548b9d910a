/* The buffer protocol: getting and releasing buffer views, filling simple
   views, contiguity, element addressing, copies between strided and
   contiguous memory, and the native element formats that memoryview
   reads and writes. Part of libtalvo3.14.

   A view describes `len` bytes of `ndim`-dimensional memory: shape and
   strides in bytes per dimension (absent strides mean C order, an absent
   shape a flat run of len / itemsize elements), and optionally suboffsets,
   where a dimension's step lands on a pointer that is followed (plus the
   suboffset) before the next dimension. The exporter (view->obj) keeps the
   memory alive until TalBuffer_Release. */
#include "Tal.h"
#include "internal/bytes.h"

#include <string.h>

/* ---- getting and releasing ------------------------------------------- */

int TalObject_CheckBuffer(TalObject *o) {
    // A type may have a buffer table without a getter, so both levels are tested. This looks at
    // the type only; the export itself can still fail.
    TalBufferProcs *pb = Tal_TYPE(o)->tp_as_buffer;
    return pb != nullptr && pb->bf_getbuffer != nullptr;
}

// On success the view belongs to the caller, who must pass it to TalBuffer_Release once. On
// failure the exception is set and there is nothing to release.
int TalObject_GetBuffer(TalObject *o, Tal_buffer *view, int flags) {
    if (o == nullptr) {
        TalErr_BadInternalCall();
        return -1;
    }
    TalBufferProcs *pb = Tal_TYPE(o)->tp_as_buffer;
    if (pb == nullptr || pb->bf_getbuffer == nullptr) {
        TalErr_Format(TalExc_TypeError, "a bytes-like object is required, not '%.100s'", Tal_TYPE(o)->tp_name);
        return -1;
    }
    if (pb->bf_getbuffer(o, view, flags) < 0) {
        /* Callers release a view whose owner is set; a failed export must
           leave none, whatever the exporter wrote there. */
        if (view != nullptr) {
            view->obj = nullptr;
        }
        return -1;
    }
    return 0;
}

void TalBuffer_Release(Tal_buffer *view) {
    TalObject *obj = view->obj;
    // A view without an owner, such as one left by a failed export or one already released, needs
    // no work, so a second release does nothing.
    if (obj == nullptr) {
        return;
    }
    TalBufferProcs *pb = Tal_TYPE(obj)->tp_as_buffer;
    if (pb != nullptr && pb->bf_releasebuffer != nullptr) {
        // The exporter's hook runs while view->obj is still set and the reference is still held,
        // so it can use both.
        pb->bf_releasebuffer(obj, view);
    }
    // The owner is cleared before the reference is dropped, because the drop may destroy the
    // object and run other code that should not find it in the view.
    view->obj = nullptr;
    Tal_DECREF(obj);
}

// Describes len consecutive bytes as a one-dimensional view of single-byte items. All checks come
// before the reference to o is taken, so a failing call leaves no reference behind. A null o is
// accepted and gives a view without an owner.
int TalBuffer_FillInfo(Tal_buffer *view, TalObject *o, void *buf, Tal_ssize_t len, int readonly, int flags) {
    if (view == nullptr) {
        TalErr_SetString(TalExc_BufferError, "TalBuffer_FillInfo: view==NULL argument is obsolete");
        return -1;
    }
    // Only these two exact values are refused; they are compared whole and not tested as bits.
    if (flags == TalBUF_READ || flags == TalBUF_WRITE) {
        TalErr_BadInternalCall();
        return -1;
    }
    if ((flags & TalBUF_WRITABLE) == TalBUF_WRITABLE && readonly == 1) {
        TalErr_SetString(TalExc_BufferError, "Object is not writable.");
        return -1;
    }
    view->obj = Tal_XNewRef(o);
    view->buf = buf;
    view->len = len;
    view->readonly = readonly;
    view->itemsize = 1;
    // Each optional field is filled only when its complete mask was requested, since a mask may
    // combine several bits. A null format leaves the consumer to assume unsigned bytes.
    view->format = (flags & TalBUF_FORMAT) == TalBUF_FORMAT ? (char *)"B" : nullptr;
    view->ndim = 1;
    // With items of one byte the length in bytes is also the only extent, and the item size is the
    // only stride, so both pointers refer to fields of the view itself. A plain copy of the struct
    // would still point into the original.
    view->shape = (flags & TalBUF_ND) == TalBUF_ND ? &view->len : nullptr;
    view->strides = (flags & TalBUF_STRIDES) == TalBUF_STRIDES ? &view->itemsize : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

/* ---- contiguity and addressing ----------------------------------------- */

int _TalBuffer_IsCContiguous(int ndim, const Tal_ssize_t *shape, const Tal_ssize_t *strides,
                             const Tal_ssize_t *suboffsets, Tal_ssize_t itemsize, Tal_ssize_t len) {
    if (suboffsets != nullptr) {
        return 0;
    }
    // Without strides the layout is C order by definition, and an empty view has no elements that
    // could be out of place.
    if (len == 0 || strides == nullptr || shape == nullptr) {
        return 1;
    }
    // sd is the stride a packed layout needs at the current dimension, built up from the innermost
    // one. For shape {2, 3} and 4-byte items it is 4 for the last dimension and 12 for the first.
    Tal_ssize_t sd = itemsize;
    for (int i = ndim - 1; i >= 0; i--) {
        // A dimension of extent 1 is never stepped along, so its stride may hold any value.
        if (shape[i] > 1 && strides[i] != sd) {
            return 0;
        }
        sd *= shape[i];
    }
    return 1;
}

int _TalBuffer_IsFContiguous(int ndim, const Tal_ssize_t *shape, const Tal_ssize_t *strides,
                             const Tal_ssize_t *suboffsets, Tal_ssize_t itemsize, Tal_ssize_t len) {
    if (suboffsets != nullptr) {
        return 0;
    }
    if (len == 0) {
        return 1;
    }
    // With at most one dimension C and Fortran order coincide, so missing strides or a missing
    // shape count as contiguous.
    if (ndim <= 1) {
        return strides == nullptr || shape == nullptr || ndim == 0 || shape[0] <= 1 || strides[0] == itemsize;
    }
    if (shape == nullptr) {
        return 1;
    }
    if (strides == nullptr) {
        /* C order: Fortran order too when at most one extent exceeds 1. */
        int big = 0;
        // Counts the extents above 1: shape {1, 5, 1} gives 1 and passes, while {2, 3} gives 2 and
        // fails, because its rows and columns would be stored in a different order.
        for (int i = 0; i < ndim; i++) {
            big += shape[i] > 1;
        }
        return big <= 1;
    }
    // The same test as for C order but from the first dimension outwards: shape {2, 3} with 4-byte
    // items needs strides {4, 8}.
    Tal_ssize_t sd = itemsize;
    for (int i = 0; i < ndim; i++) {
        if (shape[i] > 1 && strides[i] != sd) {
            return 0;
        }
        sd *= shape[i];
    }
    return 1;
}

// 'A' accepts either order. An unknown order letter answers 0 and raises nothing, and a view with
// a suboffsets array is not contiguous in any order.
int TalBuffer_IsContiguous(const Tal_buffer *view, char order) {
    int c, f;
    switch (order) {
    case 'C':
        return _TalBuffer_IsCContiguous(view->ndim, view->shape, view->strides, view->suboffsets, view->itemsize,
                                        view->len);
    case 'F':
        return _TalBuffer_IsFContiguous(view->ndim, view->shape, view->strides, view->suboffsets, view->itemsize,
                                        view->len);
    case 'A':
        c = _TalBuffer_IsCContiguous(view->ndim, view->shape, view->strides, view->suboffsets, view->itemsize,
                                     view->len);
        f = _TalBuffer_IsFContiguous(view->ndim, view->shape, view->strides, view->suboffsets, view->itemsize,
                                     view->len);
        return c || f;
    default:
        return 0;
    }
}

void TalBuffer_FillContiguousStrides(int ndims, Tal_ssize_t *shape, Tal_ssize_t *strides, int itemsize,
                                     char order) {
    // For shape {2, 3, 4} and 8-byte items, 'F' gives strides {8, 16, 48}; any other order letter
    // takes the C branch and gives {96, 32, 8}.
    Tal_ssize_t sd = itemsize;
    if (order == 'F') {
        for (int k = 0; k < ndims; k++) {
            strides[k] = sd;
            sd *= shape[k];
        }
    } else {
        for (int k = ndims - 1; k >= 0; k--) {
            strides[k] = sd;
            sd *= shape[k];
        }
    }
}

/* Views may describe more dimensions than memoryview accepts. */
#define TB_MAX_NDIM 128

/* The shape and strides of a view, derived when the view leaves them out. */
struct TbGeometry {
    int ndim;
    // These pointers refer either to the view's arrays or to own_shape and own_strides below. The
    // view's arrays must therefore outlive this object, and the object must be passed by
    // reference: a copy would point into the original.
    const Tal_ssize_t *shape;
    const Tal_ssize_t *strides;
    const Tal_ssize_t *suboffsets;
    Tal_ssize_t own_shape[TB_MAX_NDIM];
    Tal_ssize_t own_strides[TB_MAX_NDIM];

    explicit TbGeometry(const Tal_buffer *view)
        : ndim(view->ndim), shape(view->shape), strides(view->strides), suboffsets(view->suboffsets) {
        // Keeps the loops below inside the fixed arrays. The copy functions turn away larger views
        // with tb_check_ndim before they build a geometry.
        if (ndim > TB_MAX_NDIM) {
            ndim = TB_MAX_NDIM;
        }
        if (shape == nullptr && ndim > 0) {
            // The flat run goes into the first dimension and the others get extent 1: 12 bytes of
            // 4-byte items in two dimensions become shape {3, 1}. An item size of 0 gives no
            // elements instead of a division by zero.
            own_shape[0] = view->itemsize > 0 ? view->len / view->itemsize : 0;
            for (int i = 1; i < ndim; i++) {
                own_shape[i] = 1;
            }
            shape = own_shape;
        }
        if (strides == nullptr && ndim > 0) {
            // The shape must be settled before this call, since the strides are computed from it.
            // The cast only satisfies the parameter type; the helper reads shape and writes
            // strides.
            TalBuffer_FillContiguousStrides(ndim, (Tal_ssize_t *)shape, own_strides, (int)view->itemsize, 'C');
            strides = own_strides;
        }
    }
    Tal_ssize_t count() const {
        // Starting from 1 makes a view without dimensions count as one element; any extent of 0
        // makes the total 0.
        Tal_ssize_t n = 1;
        for (int i = 0; i < ndim; i++) {
            n *= shape[i];
        }
        return n;
    }
};

static inline char *tb_follow(char *p, const Tal_ssize_t *suboffsets, int dim) {
    // A negative suboffset marks a dimension that is stored in place, so p is returned unchanged.
    if (suboffsets != nullptr && suboffsets[dim] >= 0) {
        char *target;
        // Here p addresses a stored pointer and not an element. memcpy reads it without requiring
        // alignment.
        memcpy(&target, p, sizeof target);
        p = target + suboffsets[dim];
    }
    return p;
}

static char *tb_element(const Tal_buffer *view, const TbGeometry &g, const Tal_ssize_t *indices) {
    char *p = (char *)view->buf;
    for (int i = 0; i < g.ndim; i++) {
        // The stride step must come before the pointer is followed. For a table of 8-byte row
        // pointers with strides {8, 1} and suboffsets {0, -1}, indices {2, 3} load the pointer at
        // buf + 16 and end 3 bytes into that row.
        p += g.strides[i] * indices[i];
        p = tb_follow(p, g.suboffsets, i);
    }
    return p;
}

// The caller supplies one index per dimension, already within range, as nothing here compares them
// with the shape.
char *_TalBuffer_ElementPointer(const Tal_buffer *view, const Tal_ssize_t *indices) {
    if (view->strides != nullptr) {
        /* The usual case needs no derived arrays, whatever ndim is. */
        char *p = (char *)view->buf;
        for (int i = 0; i < view->ndim; i++) {
            p += view->strides[i] * indices[i];
            p = tb_follow(p, view->suboffsets, i);
        }
        return p;
    }
    TbGeometry g(view);
    return tb_element(view, g, indices);
}

void *TalBuffer_GetPointer(const Tal_buffer *view, const Tal_ssize_t *indices) {
    return _TalBuffer_ElementPointer(view, indices);
}

/* Advances a multi-index by one element in C order (last index fastest)
   or Fortran order (first index fastest). */
static void tb_next_index(int ndim, Tal_ssize_t *index, const Tal_ssize_t *shape, bool fortran) {
    if (fortran) {
        // Works like an odometer: an index that reaches its extent returns to 0 and carries into
        // the next dimension. After the last element all indices are back at 0, so callers stop by
        // counting elements.
        for (int k = 0; k < ndim; k++) {
            if (++index[k] < shape[k]) {
                return;
            }
            index[k] = 0;
        }
    } else {
        for (int k = ndim - 1; k >= 0; k--) {
            // For shape {2, 3}, index {0, 2} overflows in the last dimension and becomes {1, 0}.
            if (++index[k] < shape[k]) {
                return;
            }
            index[k] = 0;
        }
    }
}

/* Copies the elements of src to consecutive items at dest, or (to_view
   false) consecutive items at buf into the elements of view, in the given
   index order, at most `count` elements. */
static void tb_walk_copy(const Tal_buffer *view, char *buf, Tal_ssize_t count, bool fortran, bool to_view) {
    TbGeometry g(view);
    Tal_ssize_t index[TB_MAX_NDIM] = {};
    Tal_ssize_t itemsize = view->itemsize;
    for (Tal_ssize_t k = 0; k < count; k++) {
        // The address is computed afresh from the whole index each time, which is slower than the
        // recursive copy but handles any visiting order, suboffsets included.
        char *elem = tb_element(view, g, index);
        // With to_view set, the packed buffer is the source and the view's element is written;
        // otherwise the element is read and the buffer is filled.
        if (to_view) {
            memcpy(elem, buf, (size_t)itemsize);
        } else {
            memcpy(buf, elem, (size_t)itemsize);
        }
        buf += itemsize;
        tb_next_index(g.ndim, index, g.shape, fortran);
    }
}

/* Copies one row of a view (n elements `stride` bytes apart, each reached
   through its pointer when the dimension has a suboffset) to consecutive
   items at out; fixed item sizes let the compiler move whole words. */
template <Tal_ssize_t Size>
static char *tb_copy_row(char *out, const char *ptr, Tal_ssize_t n, Tal_ssize_t stride,
                         const Tal_ssize_t *suboffsets, int dim, Tal_ssize_t itemsize) {
    // The Size of 0 used for uncommon item sizes falls back to the run-time value; the other
    // instances have a constant that memcpy can be expanded for.
    Tal_ssize_t size = Size > 0 ? Size : itemsize;
    for (Tal_ssize_t i = 0; i < n; i++, out += size) {
        memcpy(out, tb_follow((char *)ptr + i * stride, suboffsets, dim), (size_t)size);
    }
    return out;
}

/* Copies the elements of the dimensions from the k-th on to consecutive
   items at out, in C order (dimensions ascending) or, for a view without
   suboffsets, in Fortran order (descending); returns the end written. */
static char *tb_copy_out(const TbGeometry &g, Tal_ssize_t itemsize, const char *ptr, int k, bool fortran,
                         char *out) {
    // k is the nesting depth, with 0 outermost. In Fortran order depth 0 is the last dimension, so
    // dimension 0 ends up innermost and varies fastest.
    int dim = fortran ? g.ndim - 1 - k : k;
    Tal_ssize_t n = g.shape[dim], stride = g.strides[dim];
    bool indirect = g.suboffsets != nullptr && g.suboffsets[dim] >= 0;
    if (k < g.ndim - 1) {
        for (Tal_ssize_t i = 0; i < n; i++) {
            // The returned end of one sub-block is the start of the next, so no output offset has
            // to be computed.
            out = tb_copy_out(g, itemsize, tb_follow((char *)ptr + i * stride, g.suboffsets, dim), k + 1, fortran,
                              out);
        }
        return out;
    }
    // Only the innermost dimension has to be packed for this shortcut, so a view with gaps between
    // its rows still copies each row in one piece.
    if (stride == itemsize && !indirect) {
        memcpy(out, ptr, (size_t)(n * itemsize));
        return out + n * itemsize;
    }
    switch (itemsize) {
    case 1:
        return tb_copy_row<1>(out, ptr, n, stride, g.suboffsets, dim, itemsize);
    case 2:
        return tb_copy_row<2>(out, ptr, n, stride, g.suboffsets, dim, itemsize);
    case 4:
        return tb_copy_row<4>(out, ptr, n, stride, g.suboffsets, dim, itemsize);
    case 8:
        return tb_copy_row<8>(out, ptr, n, stride, g.suboffsets, dim, itemsize);
    default:
        return tb_copy_row<0>(out, ptr, n, stride, g.suboffsets, dim, itemsize);
    }
}

/* The element-wise copies keep one index per dimension on the stack. */
static int tb_check_ndim(const Tal_buffer *view) {
    // Must run before a TbGeometry or a fixed index array is used for the view, since those hold
    // at most TB_MAX_NDIM entries.
    if (view->ndim > TB_MAX_NDIM) {
        TalErr_Format(TalExc_ValueError, "buffer has more than %d dimensions", TB_MAX_NDIM);
        return -1;
    }
    return 0;
}

// Tries the cheap cases first: a single memcpy for contiguous memory, then the recursive copy, and
// the element walk only where the recursion cannot follow the layout. The length must match the
// view exactly, so buf needs room for src->len bytes.
int TalBuffer_ToContiguous(void *buf, const Tal_buffer *src, Tal_ssize_t len, char order) {
    if (len != src->len) {
        TalErr_SetString(TalExc_ValueError, "TalBuffer_ToContiguous: len != view->len");
        return -1;
    }
    if (len == 0) {
        return 0; /* an empty view may have no memory at all (a view of None) */
    }
    if (TalBuffer_IsContiguous(src, order)) {
        memcpy(buf, src->buf, (size_t)len);
        return 0;
    }
    // Without dimensions or a usable item size there is nothing to step through, so the bytes are
    // taken as they lie.
    if (src->ndim == 0 || src->itemsize <= 0) {
        memcpy(buf, src->buf, (size_t)len);
        return 0;
    }
    if (tb_check_ndim(src) < 0) {
        return -1;
    }
    TbGeometry g(src);
    if (g.count() == 0) {
        return 0;
    }
    // The recursion visits the dimensions from last to first in Fortran order, but suboffset
    // pointers have to be followed from the first dimension on. That combination goes to the walk
    // below. An order of 'A' that was not contiguous is written in C order.
    if (order != 'F' || g.suboffsets == nullptr) {
        tb_copy_out(g, src->itemsize, (const char *)src->buf, 0, order == 'F', (char *)buf);
        return 0;
    }
    tb_walk_copy(src, (char *)buf, g.count(), true, false);
    return 0;
}

int TalBuffer_FromContiguous(const Tal_buffer *view, const void *buf, Tal_ssize_t len, char fort) {
    // A longer source is cut to the view's size and a shorter one fills only the first elements in
    // the chosen order; neither is an error.
    if (len > view->len) {
        len = view->len;
    }
    if (TalBuffer_IsContiguous(view, fort)) {
        memcpy(view->buf, buf, (size_t)len);
        return 0;
    }
    if (view->itemsize <= 0) {
        return 0;
    }
    if (tb_check_ndim(view) < 0) {
        return -1;
    }
    // The division counts whole elements, so 10 bytes for 4-byte items write two of them.
    tb_walk_copy(view, (char *)buf, len / view->itemsize, fort == 'F', true);
    return 0;
}

/* [lo, hi) of the bytes a suboffset-free view can touch. */
static void tb_extent(const Tal_buffer *view, const TbGeometry &g, char **lo, char **hi) {
    char *base = (char *)view->buf;
    Tal_ssize_t low = 0, high = 0;
    for (int i = 0; i < g.ndim; i++) {
        // The distance from the first to the last index of a dimension. With 4 one-byte items at
        // stride -2 it is -6, so the view covers base - 6 up to but not including base + 1.
        // Extents of 0 must be excluded beforehand, as the caller does by returning when count is
        // 0.
        Tal_ssize_t span = g.strides[i] * (g.shape[i] - 1);
        if (span < 0)
            low += span;
        else
            high += span;
    }
    *lo = base + low;
    *hi = base + high + view->itemsize;
}

// Copies element by element between views of the same shape and item size, which the caller must
// ensure: the count, index steps and item size come from src alone. The result is right even when
// the two share memory.
int _TalBuffer_CopyElements(const Tal_buffer *dest, const Tal_buffer *src) {
    Tal_ssize_t itemsize = src->itemsize;
    if (src->ndim == 0) {
        memmove(dest->buf, src->buf, (size_t)itemsize);
        return 0;
    }
    if (tb_check_ndim(dest) < 0 || tb_check_ndim(src) < 0) {
        return -1;
    }
    TbGeometry dg(dest), sg(src);
    Tal_ssize_t count = sg.count();
    if (count == 0) {
        return 0;
    }
    // The derived geometry is passed instead of the raw view, so views that left out shape or
    // strides are judged by the same rules.
    bool dc = _TalBuffer_IsCContiguous(dg.ndim, dg.shape, dg.strides, dg.suboffsets, itemsize, count * itemsize);
    bool sc = _TalBuffer_IsCContiguous(sg.ndim, sg.shape, sg.strides, sg.suboffsets, itemsize, count * itemsize);
    if (dc && sc) {
        // memmove, because the two blocks may overlap.
        memmove(dest->buf, src->buf, (size_t)(count * itemsize));
        return 0;
    }
    // Overlap is assumed unless it can be ruled out. Suboffsets lead to memory outside the strided
    // range, so no extent can be computed for them.
    bool overlap = true;
    if (dg.suboffsets == nullptr && sg.suboffsets == nullptr) {
        char *dlo, *dhi, *slo, *shi;
        tb_extent(dest, dg, &dlo, &dhi);
        tb_extent(src, sg, &slo, &shi);
        // Both ranges are half-open, so blocks that merely touch do not count as overlapping.
        overlap = dlo < shi && slo < dhi;
    }
    if (!overlap) {
        Tal_ssize_t index[TB_MAX_NDIM] = {};
        for (Tal_ssize_t k = 0; k < count; k++) {
            memcpy(tb_element(dest, dg, index), tb_element(src, sg, index), (size_t)itemsize);
            tb_next_index(sg.ndim, index, sg.shape, false);
        }
        return 0;
    }
    /* Possibly shared memory: go through a private copy. */
    char *tmp = (char *)TalMem_Malloc((size_t)(count * itemsize));
    if (tmp == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    // All of src is read before any of dest is written; a direct copy could overwrite source
    // elements not yet read.
    tb_walk_copy(src, tmp, count, false, false);
    tb_walk_copy(dest, tmp, count, false, true);
    TalMem_Free(tmp);
    return 0;
}

int TalObject_CopyData(TalObject *dest, TalObject *src) {
    if (!TalObject_CheckBuffer(dest) || !TalObject_CheckBuffer(src)) {
        TalErr_SetString(TalExc_TypeError, "both destination and source must be bytes-like objects");
        return -1;
    }
    Tal_buffer vdest, vsrc;
    // The destination is requested as writable, so a read-only object fails here with its
    // exporter's exception; the source may be read-only.
    if (TalObject_GetBuffer(dest, &vdest, TalBUF_FULL) != 0) {
        return -1;
    }
    if (TalObject_GetBuffer(src, &vsrc, TalBUF_FULL_RO) != 0) {
        // The first view is already held at this point and has to be given back before leaving.
        TalBuffer_Release(&vdest);
        return -1;
    }
    int rc = 0;
    // A larger destination is accepted and keeps its remaining bytes.
    if (vdest.len < vsrc.len) {
        TalErr_SetString(TalExc_BufferError, "destination is too small to receive data from source");
        rc = -1;
    } else if (TalBuffer_IsContiguous(&vdest, 'C') && TalBuffer_IsContiguous(&vsrc, 'C')) {
        memmove(vdest.buf, vsrc.buf, (size_t)vsrc.len);
    } else {
        // The extra byte keeps the request above zero for an empty source. Going through this
        // buffer lets the two sides differ in shape and strides and also makes shared memory
        // harmless.
        char *tmp = (char *)TalMem_Malloc((size_t)vsrc.len + 1);
        if (tmp == nullptr) {
            TalErr_NoMemory();
            rc = -1;
        } else {
            rc = TalBuffer_ToContiguous(tmp, &vsrc, vsrc.len, 'C');
            if (rc == 0) {
                rc = TalBuffer_FromContiguous(&vdest, tmp, vsrc.len, 'C');
            }
            TalMem_Free(tmp);
        }
    }
    TalBuffer_Release(&vsrc);
    TalBuffer_Release(&vdest);
    return rc;
}

/* ---- element formats -------------------------------------------------- */

static const TalNativeFormat tb_native_formats[] = {
    {'?', sizeof(bool), alignof(bool), "?"},
    {'c', 1, 1, "c"},
    {'b', sizeof(signed char), alignof(signed char), "b"},
    {'B', sizeof(unsigned char), alignof(unsigned char), "B"},
    {'h', sizeof(short), alignof(short), "h"},
    {'H', sizeof(unsigned short), alignof(unsigned short), "H"},
    {'i', sizeof(int), alignof(int), "i"},
    {'I', sizeof(unsigned int), alignof(unsigned int), "I"},
    {'l', sizeof(long), alignof(long), "l"},
    {'L', sizeof(unsigned long), alignof(unsigned long), "L"},
    {'q', sizeof(long long), alignof(long long), "q"},
    {'Q', sizeof(unsigned long long), alignof(unsigned long long), "Q"},
    {'n', sizeof(Tal_ssize_t), alignof(Tal_ssize_t), "n"},
    {'N', sizeof(size_t), alignof(size_t), "N"},
    {'e', 2, 2, "e"},
    {'f', sizeof(float), alignof(float), "f"},
    {'d', sizeof(double), alignof(double), "d"},
    {'P', sizeof(void *), alignof(void *), "P"},
};

// Accepts a single item code with an optional '@', '<' or '=' in front: "<h" finds the entry for
// h. A count such as "2h", or ">h", leaves more than one character and gives nullptr. No exception
// is set, so the caller decides what an unknown format means.
const TalNativeFormat *_TalNativeFormat_Lookup(const char *format) {
    if (format == nullptr) {
        return nullptr;
    }
    /* "<" and "=" name little-endian standard sizes: on this little-endian
       machine those are the native items, except for the codes whose
       standard size differs from the native one */
    bool standard = format[0] == '<' || format[0] == '=';
    if (format[0] == '@' || standard) {
        format++;
    }
    if (format[0] == '\0' || format[1] != '\0') {
        return nullptr;
    }
    // The empty code was turned away above; strchr would otherwise match the terminator of the
    // list.
    if (standard && strchr("lLnNP", format[0]) != nullptr) {
        return nullptr;
    }
    for (const TalNativeFormat &f : tb_native_formats) {
        if (f.code == format[0]) {
            return &f;
        }
    }
    return nullptr;
}

TalObject *_TalNativeFormat_Unpack(const TalNativeFormat *f, const char *ptr) {
    switch (f->code) {
    case 'B':
        return TalLong_FromLong(*(const unsigned char *)ptr);
    case 'b':
        return TalLong_FromLong(*(const signed char *)ptr);
    case '?':
        // Reads the byte as an unsigned char, so every nonzero value gives True, not just 1.
        return TalBool_FromLong(*(const unsigned char *)ptr != 0);
    case 'c':
        return TalBytes_FromStringAndSize(ptr, 1);
    case 'e':
        return TalFloat_FromDouble(TalFloat_Unpack2(ptr, TAL_LITTLE_ENDIAN));
    default:
        break;
    }
    /* Wider types may be unaligned: read them through memcpy. */
#define TB_READ(type, make) \
    do { \
        type v; \
        memcpy(&v, ptr, sizeof v); \
        return make(v); \
    } while (0)
    // Each TB_READ returns, so no case runs into the next. The value is first copied into its own
    // type, which gives the right width and sign before the object is made.
    switch (f->code) {
    case 'h':
        TB_READ(short, TalLong_FromLong);
    case 'H':
        TB_READ(unsigned short, TalLong_FromLong);
    case 'i':
        TB_READ(int, TalLong_FromLong);
    case 'I':
        TB_READ(unsigned int, TalLong_FromUnsignedLong);
    case 'l':
        TB_READ(long, TalLong_FromLong);
    case 'L':
        TB_READ(unsigned long, TalLong_FromUnsignedLong);
    case 'q':
        TB_READ(long long, TalLong_FromLongLong);
    case 'Q':
        TB_READ(unsigned long long, TalLong_FromUnsignedLongLong);
    case 'n':
        TB_READ(Tal_ssize_t, TalLong_FromSsize_t);
    case 'N':
        TB_READ(size_t, TalLong_FromSize_t);
    case 'f':
        TB_READ(float, TalFloat_FromDouble);
    case 'd':
        TB_READ(double, TalFloat_FromDouble);
    case 'P':
        TB_READ(void *, TalLong_FromVoidPtr);
    default:
        break;
    }
#undef TB_READ
    TalErr_Format(TalExc_NotImplementedError, "memoryview: format %c not supported", f->code);
    return nullptr;
}

/* Turns a conversion error into memoryview's wording. */
static int tb_pack_error(const char *format) {
    // Only type, overflow and value errors are reworded; any other exception, such as one raised
    // by the item's own conversion method, passes through unchanged. The caller must have an
    // exception set.
    if (TalErr_ExceptionMatches(TalExc_TypeError)) {
        TalErr_Clear();
        TalErr_Format(TalExc_TypeError, "memoryview: invalid type for format '%s'", format);
    } else if (TalErr_ExceptionMatches(TalExc_OverflowError) || TalErr_ExceptionMatches(TalExc_ValueError)) {
        TalErr_Clear();
        TalErr_Format(TalExc_ValueError, "memoryview: invalid value for format '%s'", format);
    }
    return -1;
}

static int tb_range_error(const char *format) {
    TalErr_Format(TalExc_ValueError, "memoryview: invalid value for format '%s'", format);
    return -1;
}

/* Signed and unsigned integer ranges of the integer codes. */
static const struct {
    char code;
    // min is signed and max unsigned so that one table can hold both LLONG_MIN and ULLONG_MAX. A
    // min of 0 also tells tb_pack_int that the code is unsigned.
    long long min;
    unsigned long long max;
} tb_int_ranges[] = {
    {'b', SCHAR_MIN, SCHAR_MAX}, {'h', SHRT_MIN, SHRT_MAX},   {'i', INT_MIN, INT_MAX},
    {'l', LONG_MIN, LONG_MAX},   {'q', LLONG_MIN, LLONG_MAX}, {'n', TAL_SSIZE_T_MIN, TAL_SSIZE_T_MAX},
    {'B', 0, UCHAR_MAX},         {'H', 0, USHRT_MAX},         {'I', 0, UINT_MAX},
    {'L', 0, ULONG_MAX},         {'Q', 0, ULLONG_MAX},        {'N', 0, SIZE_MAX},
};

static int tb_pack_int(const TalNativeFormat *f, char *ptr, TalObject *item, const char *format) {
    const auto *range = &tb_int_ranges[0];
    for (const auto &r : tb_int_ranges) {
        if (r.code == f->code) {
            range = &r;
        }
    }
    // TalNumber_Index takes ints and objects that define an index conversion, so a float is
    // refused and not truncated.
    TalObject *index = TalNumber_Index(item);
    if (index == nullptr) {
        return tb_pack_error(format);
    }
    bool is_signed = range->min < 0;
    unsigned long long uvalue = 0;
    long long svalue = 0;
    if (is_signed) {
        svalue = TalLong_AsLongLong(index);
    } else {
        uvalue = TalLong_AsUnsignedLongLong(index);
    }
    Tal_DECREF(index);
    // The exception has to be checked and not the value, because -1 is also a legitimate result of
    // the signed conversion.
    if (TalErr_Occurred()) {
        return tb_pack_error(format);
    }
    // A negative value must not be cast to unsigned for the upper test, since -1 would become the
    // largest number; hence the svalue > 0 guard. For 'b' the value 200 exceeds 127, and for 'H'
    // 70000 exceeds 65535, so both are range errors.
    bool out_of_range = is_signed
                            ? (svalue < range->min || (svalue > 0 && (unsigned long long)svalue > range->max))
                            : uvalue > range->max;
    if (out_of_range) {
        return tb_range_error(format);
    }
    /* Little-endian machine: the low bytes of the 64-bit value. */
    if (is_signed) {
        // For 'h' the value -2 is stored as the bytes FE FF, the two lowest of the 64-bit form.
        memcpy(ptr, &svalue, (size_t)f->size);
    } else {
        memcpy(ptr, &uvalue, (size_t)f->size);
    }
    return 0;
}

// Writes f->size bytes at ptr, which need not be aligned for the wider types. Conversion and
// checks come before the write, so an item with the wrong type or range leaves the memory as it
// was. format is used only in error messages.
int _TalNativeFormat_Pack(const TalNativeFormat *f, char *ptr, TalObject *item, const char *format) {
    switch (f->code) {
    case '?': {
        int truth = TalObject_IsTrue(item);
        if (truth < 0) {
            return -1;
        }
        *(unsigned char *)ptr = (unsigned char)truth;
        return 0;
    }
    case 'c':
        if (!TalBytes_Check(item)) {
            TalErr_Format(TalExc_TypeError, "memoryview: invalid type for format '%s'", format);
            return -1;
        }
        if (TalBytes_GET_SIZE(item) != 1) {
            return tb_range_error(format);
        }
        *ptr = TalBytes_AS_STRING(item)[0];
        return 0;
    case 'e':
    case 'f':
    case 'd': {
        double d = TalFloat_AsDouble(item);
        // -1.0 is both the error mark and a valid number, so the pending exception decides.
        if (d == -1.0 && TalErr_Occurred()) {
            return tb_pack_error(format);
        }
        if (f->code == 'e') {
            if (TalFloat_Pack2(d, ptr, TAL_LITTLE_ENDIAN) < 0) {
                return tb_pack_error(format);
            }
        } else if (f->code == 'f') {
            float v = (float)d;
            memcpy(ptr, &v, sizeof v);
        } else {
            memcpy(ptr, &d, sizeof d);
        }
        return 0;
    }
    case 'P': {
        void *p = TalLong_AsVoidPtr(item);
        // A null pointer is a valid value for the item 0; only an exception makes it a failure.
        if (p == nullptr && TalErr_Occurred()) {
            return tb_pack_error(format);
        }
        memcpy(ptr, &p, sizeof p);
        return 0;
    }
    default:
        return tb_pack_int(f, ptr, item, format);
    }
}

/* Sizes of the struct module's codes in its standard (non-native) modes. */
static const struct {
    char code;
    Tal_ssize_t size;
} tb_standard_sizes[] = {
    {'x', 1}, {'c', 1}, {'b', 1}, {'B', 1}, {'?', 1}, {'h', 2}, {'H', 2}, {'i', 4}, {'I', 4},
    {'l', 4}, {'L', 4}, {'q', 8}, {'Q', 8}, {'e', 2}, {'f', 4}, {'d', 8}, {'s', 1}, {'p', 1},
};

// Adds up the items from left to right. Native mode pads before an item to its alignment: "bi"
// with a 4-byte int is 1, padded to 4, plus 4, giving 8, while "=bi" gives 5. Nothing is padded at
// the end, so "ib" is 5.
Tal_ssize_t _TalNativeFormat_CalcSize(const char *format) {
    bool native = true;
    const char *p = format;
    if (*p == '@' || *p == '=' || *p == '<' || *p == '>' || *p == '!') {
        // Without a prefix the mode is native, like '@'. The byte order named by the other
        // prefixes does not affect the size.
        native = *p == '@';
        p++;
    }
    Tal_ssize_t size = 0;
    while (*p != '\0') {
        // Whitespace is skipped between items only; after a repeat count it is read as a code and
        // rejected.
        if (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
            p++;
            continue;
        }
        Tal_ssize_t num = 1;
        if (*p >= '0' && *p <= '9') {
            num = 0;
            for (; *p >= '0' && *p <= '9'; p++) {
                // Tests before multiplying, so num * 10 plus the digit cannot overflow.
                if (num > (TAL_SSIZE_T_MAX - (*p - '0')) / 10) {
                    goto too_long;
                }
                num = num * 10 + (*p - '0');
            }
            if (*p == '\0') {
                TalErr_SetString(TalExc_ValueError, "repeat count given without format specifier");
                return -1;
            }
        }
        {
            char code = *p++;
            Tal_ssize_t itemsize = -1, align = 1;
            if (native) {
                char one[2] = {code, '\0'};
                const TalNativeFormat *f = _TalNativeFormat_Lookup(one);
                if (f != nullptr) {
                    itemsize = f->size;
                    align = f->align;
                } else if (code == 'x' || code == 's' || code == 'p') {
                    itemsize = 1;
                }
            } else {
                for (const auto &s : tb_standard_sizes) {
                    if (s.code == code) {
                        itemsize = s.size;
                    }
                }
            }
            if (itemsize < 0) {
                TalErr_SetString(TalExc_ValueError, "bad char in struct format");
                return -1;
            }
            if (native && align > 1) {
                // Rounds up to the next multiple of align: size 5 with align 4 gives 8. This
                // happens even for a count of 0, so "b0i" is 4 with a 4-byte int, which is how a
                // format can ask for padding.
                size = (size + align - 1) / align * align;
            }
            if (num > (TAL_SSIZE_T_MAX - size) / itemsize) {
                goto too_long;
            }
            size += num * itemsize;
        }
    }
    return size;
too_long:
    TalErr_SetString(TalExc_ValueError, "total struct size too long");
    return -1;
}

// Prefers calcsize of the struct module when that module can be obtained, and otherwise uses the
// calculation above. The result is -1 with an exception on failure.
Tal_ssize_t TalBuffer_SizeFromFormat(const char *format) {
    if (format == nullptr) {
        TalErr_BadInternalCall();
        return -1;
    }
    TalObject *name = TalUnicode_FromString("struct");
    if (name == nullptr) {
        return -1;
    }
    TalObject *mod = TalImport_GetModule(name);
    Tal_DECREF(name);
    if (mod == nullptr) {
        // A null module alone is no error; only a pending exception is, and without one the
        // built-in calculation takes over.
        if (TalErr_Occurred()) {
            return -1;
        }
        return _TalNativeFormat_CalcSize(format);
    }
    TalObject *result = TalObject_CallMethod(mod, "calcsize", "s", format);
    Tal_DECREF(mod);
    if (result == nullptr) {
        return -1;
    }
    Tal_ssize_t size = TalLong_AsSsize_t(result);
    Tal_DECREF(result);
    return size;
}
