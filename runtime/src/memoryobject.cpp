/* memoryview: views of other objects' buffers without copying. Part of
   libtalvo3.14.

   A managed buffer holds the one export taken from the underlying object
   (its master view) and counts the memoryviews registered on it; the
   export is released when the last of them is released or freed, so
   slices, casts and toreadonly() views share one export. Each memoryview
   carries its own copy of the view record with shape, strides and
   suboffsets stored after the object (3 * ndim sizes) and its own count
   of buffers exported from it; release() refuses while that count is not
   zero. Indexing a view of several dimensions gives the sub-view of one
   dimension less, a tuple of slices slices each leading dimension
   (following suboffsets), and a full tuple of indices names one element.
   Element access supports the native single-character formats;
   comparison falls back to the struct module for other formats. */
#include "Tal.h"
#include "internal/bytes.h"

#include <string.h>

/* ---- records ------------------------------------------------------------- */

#define MBUF_RELEASED 0x001
#define MBUF_FREE_FORMAT 0x002

typedef struct {
    TalObject_HEAD
    int flags;
    Tal_ssize_t exports; /* memoryviews registered on this buffer */
    Tal_buffer master;
} TalManagedBufferObject;

#define MV_RELEASED 0x001
#define MV_C 0x002
#define MV_FORTRAN 0x004
#define MV_SCALAR 0x008
#define MV_PIL 0x010

typedef struct {
    TalObject_VAR_HEAD
    TalManagedBufferObject *mbuf;
    Tal_hash_t hash;
    int flags;
    Tal_ssize_t exports; /* buffers exported from this memoryview */
    Tal_buffer view;
    TalObject *weakreflist;
    Tal_ssize_t ob_array[1];
} TalMemoryViewObject;

#define MV_CAST(op) ((TalMemoryViewObject *)(op))
#define MV_C_CONTIGUOUS(flags) ((flags) & (MV_SCALAR | MV_C))
#define MV_F_CONTIGUOUS(flags) ((flags) & (MV_SCALAR | MV_FORTRAN))
#define MV_ANY_CONTIGUOUS(flags) ((flags) & (MV_SCALAR | MV_C | MV_FORTRAN))

extern TalTypeObject _TalManagedBuffer_Type;
extern TalTypeObject _TalMemoryIter_Type;

static const char mv_released_message[] = "operation forbidden on released memoryview object";

static bool mv_is_released(TalMemoryViewObject *mv) {
    return (mv->flags & MV_RELEASED) || (mv->mbuf->flags & MBUF_RELEASED);
}

/* True (with ValueError set) when the view may not be used any more. */
static bool mv_check_released(TalMemoryViewObject *mv) {
    if (mv_is_released(mv)) {
        TalErr_SetString(TalExc_ValueError, mv_released_message);
        return true;
    }
    return false;
}

/* ---- managed buffers ----------------------------------------------------- */

static TalManagedBufferObject *mbuf_alloc(void) {
    TalManagedBufferObject *mbuf = TalObject_GC_New(TalManagedBufferObject, &_TalManagedBuffer_Type);
    if (mbuf == nullptr) {
        return nullptr;
    }
    mbuf->flags = 0;
    mbuf->exports = 0;
    memset(&mbuf->master, 0, sizeof mbuf->master);
    TalObject_GC_Track(mbuf);
    return mbuf;
}

static TalManagedBufferObject *mbuf_from_object(TalObject *base, int flags) {
    TalManagedBufferObject *mbuf = mbuf_alloc();
    if (mbuf == nullptr) {
        return nullptr;
    }
    if (TalObject_GetBuffer(base, &mbuf->master, flags) < 0) {
        mbuf->master.obj = nullptr;
        Tal_DECREF(mbuf);
        return nullptr;
    }
    return mbuf;
}

static void mbuf_release(TalManagedBufferObject *mbuf) {
    if (mbuf->flags & MBUF_RELEASED) {
        return;
    }
    mbuf->flags |= MBUF_RELEASED;
    TalObject_GC_UnTrack(mbuf);
    TalBuffer_Release(&mbuf->master);
}

static void mbuf_dealloc(TalObject *op) {
    TalManagedBufferObject *mbuf = (TalManagedBufferObject *)op;
    if (!(mbuf->flags & MBUF_RELEASED)) {
        mbuf_release(mbuf);
    }
    if (mbuf->flags & MBUF_FREE_FORMAT) {
        TalMem_Free(mbuf->master.format);
    }
    TalObject_GC_Del(op);
}

static int mbuf_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(((TalManagedBufferObject *)op)->master.obj);
    return 0;
}

static int mbuf_clear(TalObject *op) {
    mbuf_release((TalManagedBufferObject *)op);
    return 0;
}

TalTypeObject _TalManagedBuffer_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "managedbuffer",
    .tp_basicsize = sizeof(TalManagedBufferObject),
    .tp_dealloc = mbuf_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_traverse = mbuf_traverse,
    .tp_clear = mbuf_clear,
    .tp_free = TalObject_GC_Del,
};

/* ---- view records ------------------------------------------------------- */

static void init_strides_from_shape(Tal_buffer *view) {
    TalBuffer_FillContiguousStrides(view->ndim, view->shape, view->strides, (int)view->itemsize, 'C');
}

static void init_len(Tal_buffer *view) {
    Tal_ssize_t len = 1;
    for (int i = 0; i < view->ndim; i++) {
        len *= view->shape[i];
    }
    view->len = len * view->itemsize;
}

static void init_flags(TalMemoryViewObject *mv) {
    const Tal_buffer *view = &mv->view;
    int flags = 0;
    if (view->ndim == 0) {
        flags = MV_SCALAR | MV_C | MV_FORTRAN;
    } else if (view->ndim == 1) {
        if (view->shape[0] <= 1 || view->strides[0] == view->itemsize) {
            flags = MV_C | MV_FORTRAN;
        }
    } else {
        if (TalBuffer_IsContiguous(view, 'C')) flags |= MV_C;
        if (TalBuffer_IsContiguous(view, 'F')) flags |= MV_FORTRAN;
    }
    if (view->suboffsets != nullptr) {
        flags = (flags | MV_PIL) & ~(MV_C | MV_FORTRAN);
    }
    mv->flags = flags;
}

static TalMemoryViewObject *memory_alloc(int ndim) {
    TalMemoryViewObject *mv = TalObject_GC_NewVar(TalMemoryViewObject, &TalMemoryView_Type, 3 * ndim);
    if (mv == nullptr) {
        return nullptr;
    }
    mv->mbuf = nullptr;
    mv->hash = -1;
    mv->flags = 0;
    mv->exports = 0;
    mv->weakreflist = nullptr;
    memset(&mv->view, 0, sizeof mv->view);
    mv->view.ndim = ndim;
    mv->view.shape = mv->ob_array;
    mv->view.strides = mv->ob_array + ndim;
    mv->view.suboffsets = mv->ob_array + 2 * ndim;
    return mv;
}

/* The fields a new view shares with its source (not the dimensions). */
static void init_shared_values(Tal_buffer *dest, const Tal_buffer *src) {
    dest->obj = src->obj; /* borrowed: the managed buffer owns it */
    dest->buf = src->buf;
    dest->len = src->len;
    dest->itemsize = src->itemsize;
    dest->readonly = src->readonly;
    dest->format = src->format != nullptr ? src->format : (char *)"B";
    dest->internal = src->internal;
}

static void init_shape_strides(Tal_buffer *dest, const Tal_buffer *src) {
    if (src->ndim == 0) {
        return;
    }
    if (src->ndim == 1) {
        dest->shape[0] =
            src->shape != nullptr ? src->shape[0] : (src->itemsize > 0 ? src->len / src->itemsize : 0);
        dest->strides[0] = src->strides != nullptr ? src->strides[0] : src->itemsize;
        return;
    }
    for (int i = 0; i < src->ndim; i++) {
        dest->shape[i] = src->shape[i];
    }
    if (src->strides != nullptr) {
        for (int i = 0; i < src->ndim; i++) {
            dest->strides[i] = src->strides[i];
        }
    } else {
        init_strides_from_shape(dest);
    }
}

static void init_suboffsets(Tal_buffer *dest, const Tal_buffer *src) {
    if (src->suboffsets == nullptr) {
        dest->suboffsets = nullptr;
        return;
    }
    for (int i = 0; i < src->ndim; i++) {
        dest->suboffsets[i] = src->suboffsets[i];
    }
}

/* Registers a new view of `ndim` dimensions on mbuf; only the shared
   values are set. */
static TalMemoryViewObject *mbuf_add_incomplete_view(TalManagedBufferObject *mbuf, const Tal_buffer *src,
                                                     int ndim) {
    if (src == nullptr) {
        src = &mbuf->master;
    }
    if (ndim > TalBUF_MAX_NDIM) {
        TalErr_Format(TalExc_ValueError, "memoryview: number of dimensions must not exceed %d", TalBUF_MAX_NDIM);
        return nullptr;
    }
    TalMemoryViewObject *mv = memory_alloc(ndim);
    if (mv == nullptr) {
        return nullptr;
    }
    init_shared_values(&mv->view, src);
    mv->mbuf = (TalManagedBufferObject *)Tal_NewRef(mbuf);
    mbuf->exports++;
    TalObject_GC_Track(mv);
    return mv;
}

static TalMemoryViewObject *mbuf_add_view(TalManagedBufferObject *mbuf, const Tal_buffer *src) {
    if (src == nullptr) {
        src = &mbuf->master;
    }
    if (src->ndim > TalBUF_MAX_NDIM || src->ndim < 0) {
        TalErr_Format(TalExc_ValueError, "memoryview: number of dimensions must not exceed %d", TalBUF_MAX_NDIM);
        return nullptr;
    }
    TalMemoryViewObject *mv = mbuf_add_incomplete_view(mbuf, src, src->ndim);
    if (mv == nullptr) {
        return nullptr;
    }
    init_shape_strides(&mv->view, src);
    init_suboffsets(&mv->view, src);
    init_flags(mv);
    return mv;
}

/* ---- construction ---------------------------------------------------------- */

TalObject *TalMemoryView_FromObject(TalObject *v) {
    if (v == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    if (TalMemoryView_Check(v)) {
        TalMemoryViewObject *mv = MV_CAST(v);
        if (mv_check_released(mv)) {
            return nullptr;
        }
        return (TalObject *)mbuf_add_view(mv->mbuf, &mv->view);
    }
    if (!TalObject_CheckBuffer(v)) {
        TalErr_Format(TalExc_TypeError, "memoryview: a bytes-like object is required, not '%.200s'",
                      Tal_TYPE(v)->tp_name);
        return nullptr;
    }
    TalManagedBufferObject *mbuf = mbuf_from_object(v, TalBUF_FULL_RO);
    if (mbuf == nullptr) {
        return nullptr;
    }
    TalObject *result = (TalObject *)mbuf_add_view(mbuf, nullptr);
    Tal_DECREF(mbuf);
    return result;
}

TalObject *TalMemoryView_FromMemory(char *mem, Tal_ssize_t size, int flags) {
    if (flags != TalBUF_READ && flags != TalBUF_WRITE) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    TalManagedBufferObject *mbuf = mbuf_alloc();
    if (mbuf == nullptr) {
        return nullptr;
    }
    int readonly = flags == TalBUF_WRITE ? 0 : 1;
    TalBuffer_FillInfo(&mbuf->master, nullptr, mem, size, readonly, TalBUF_FULL_RO);
    TalObject *result = (TalObject *)mbuf_add_view(mbuf, nullptr);
    Tal_DECREF(mbuf);
    return result;
}

TalObject *TalMemoryView_FromBuffer(const Tal_buffer *info) {
    if (info == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    if (info->buf == nullptr) {
        TalErr_SetString(TalExc_ValueError, "TalMemoryView_FromBuffer(): info->buf must not be NULL");
        return nullptr;
    }
    TalManagedBufferObject *mbuf = mbuf_alloc();
    if (mbuf == nullptr) {
        return nullptr;
    }
    /* The caller keeps its export; the memoryview only borrows the memory. */
    mbuf->master = *info;
    mbuf->master.obj = nullptr;
    TalObject *result = (TalObject *)mbuf_add_view(mbuf, nullptr);
    Tal_DECREF(mbuf);
    return result;
}

/* A read-only memoryview over a contiguous copy of src in `order`. */
static TalObject *memory_from_contiguous_copy(const Tal_buffer *src, char order) {
    TalObject *bytes = TalBytes_FromStringAndSize(nullptr, src->len);
    if (bytes == nullptr) {
        return nullptr;
    }
    TalManagedBufferObject *mbuf = mbuf_from_object(bytes, TalBUF_FULL_RO);
    Tal_DECREF(bytes);
    if (mbuf == nullptr) {
        return nullptr;
    }
    const char *format = src->format != nullptr ? src->format : "B";
    char *copy = (char *)TalMem_Malloc(strlen(format) + 1);
    if (copy == nullptr) {
        Tal_DECREF(mbuf);
        return TalErr_NoMemory();
    }
    strcpy(copy, format);
    mbuf->master.format = copy;
    mbuf->flags |= MBUF_FREE_FORMAT;

    TalMemoryViewObject *mv = mbuf_add_incomplete_view(mbuf, nullptr, src->ndim);
    Tal_DECREF(mbuf);
    if (mv == nullptr) {
        return nullptr;
    }
    Tal_buffer *dest = &mv->view;
    dest->itemsize = src->itemsize;
    for (int i = 0; i < src->ndim; i++) {
        dest->shape[i] = src->shape[i];
    }
    TalBuffer_FillContiguousStrides(dest->ndim, dest->shape, dest->strides, (int)dest->itemsize,
                                    order == 'F' ? 'F' : 'C');
    dest->suboffsets = nullptr;
    init_flags(mv);
    if (TalBuffer_ToContiguous(dest->buf, src, src->len, order == 'F' ? 'F' : 'C') < 0) {
        Tal_DECREF(mv);
        return nullptr;
    }
    return (TalObject *)mv;
}

TalObject *TalMemoryView_GetContiguous(TalObject *obj, int buffertype, char order) {
    if ((buffertype != TalBUF_READ && buffertype != TalBUF_WRITE) ||
        (order != 'C' && order != 'F' && order != 'A')) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    TalObject *mv = TalMemoryView_FromObject(obj);
    if (mv == nullptr) {
        return nullptr;
    }
    Tal_buffer *view = &MV_CAST(mv)->view;
    if (buffertype == TalBUF_WRITE && view->readonly) {
        TalErr_SetString(TalExc_BufferError, "underlying buffer is not writable");
        Tal_DECREF(mv);
        return nullptr;
    }
    if (TalBuffer_IsContiguous(view, order)) {
        return mv;
    }
    if (buffertype == TalBUF_WRITE) {
        TalErr_SetString(TalExc_BufferError, "writable contiguous buffer requested for a non-contiguous object.");
        Tal_DECREF(mv);
        return nullptr;
    }
    TalObject *copy = memory_from_contiguous_copy(view, order);
    Tal_DECREF(mv);
    return copy;
}

Tal_buffer *TalMemoryView_GET_BUFFER(TalObject *mview) { return &MV_CAST(mview)->view; }

TalObject *TalMemoryView_GET_BASE(TalObject *mview) { return MV_CAST(mview)->view.obj; }

TalObject *_TalMemoryView_FromObjectRaw(TalObject *base) {
    TalObject *whole = TalMemoryView_FromObject(base);
    if (whole == nullptr) {
        return nullptr;
    }
    TalMemoryViewObject *src = MV_CAST(whole);
    TalMemoryViewObject *raw = mbuf_add_incomplete_view(src->mbuf, &src->view, 1);
    Tal_DECREF(whole);
    if (raw == nullptr) {
        return nullptr;
    }
    Tal_buffer *view = &raw->view;
    view->format = (char *)"B";
    view->itemsize = 1;
    view->shape[0] = view->len;
    view->strides[0] = 1;
    view->suboffsets = nullptr;
    init_flags(raw);
    return (TalObject *)raw;
}

/* ---- release --------------------------------------------------------------- */

static int memory_release_impl(TalMemoryViewObject *self) {
    if (self->flags & MV_RELEASED) {
        return 0;
    }
    if (self->exports > 0) {
        TalErr_Format(TalExc_BufferError, "memoryview has %zd exported buffer%s", self->exports,
                      self->exports == 1 ? "" : "s");
        return -1;
    }
    self->flags |= MV_RELEASED;
    if (--self->mbuf->exports == 0) {
        mbuf_release(self->mbuf);
    }
    return 0;
}

static void memory_dealloc(TalObject *op) {
    TalMemoryViewObject *self = MV_CAST(op);
    TalObject_GC_UnTrack(op);
    if (self->mbuf != nullptr) {
        self->exports = 0; /* exported views hold references, so none are left */
        memory_release_impl(self);
        Tal_CLEAR(self->mbuf);
    }
    if (self->weakreflist != nullptr) {
        TalObject_ClearWeakRefs(op);
    }
    TalObject_GC_Del(op);
}

static int memory_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(MV_CAST(op)->mbuf);
    return 0;
}

static int memory_clear(TalObject *op) {
    TalMemoryViewObject *self = MV_CAST(op);
    if (self->mbuf != nullptr && self->exports == 0) {
        memory_release_impl(self);
        Tal_CLEAR(self->mbuf);
    }
    return 0;
}

static TalObject *memory_release(TalObject *op, TalObject *) {
    if (memory_release_impl(MV_CAST(op)) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

static TalObject *memory_enter(TalObject *op, TalObject *) {
    if (mv_check_released(MV_CAST(op))) {
        return nullptr;
    }
    return Tal_NewRef(op);
}

static TalObject *memory_exit(TalObject *op, TalObject *) { return memory_release(op, nullptr); }

/* ---- buffer export from a memoryview ------------------------------------ */

static int memory_getbuf(TalObject *op, Tal_buffer *view, int flags) {
    TalMemoryViewObject *self = MV_CAST(op);
    if (view == nullptr) {
        TalErr_SetString(TalExc_BufferError, "memoryview: view==NULL argument is obsolete");
        return -1;
    }
    if (mv_check_released(self)) {
        return -1;
    }
    const Tal_buffer *base = &self->view;
    int baseflags = self->flags;
    *view = *base;
    view->obj = nullptr;
    const char *error = nullptr;
    if ((flags & TalBUF_WRITABLE) && base->readonly) {
        error = "memoryview: underlying buffer is not writable";
    } else if ((flags & TalBUF_C_CONTIGUOUS) == TalBUF_C_CONTIGUOUS && !MV_C_CONTIGUOUS(baseflags)) {
        error = "memoryview: underlying buffer is not C-contiguous";
    } else if ((flags & TalBUF_F_CONTIGUOUS) == TalBUF_F_CONTIGUOUS && !MV_F_CONTIGUOUS(baseflags)) {
        error = "memoryview: underlying buffer is not Fortran contiguous";
    } else if ((flags & TalBUF_ANY_CONTIGUOUS) == TalBUF_ANY_CONTIGUOUS && !MV_ANY_CONTIGUOUS(baseflags)) {
        error = "memoryview: underlying buffer is not contiguous";
    } else if ((flags & TalBUF_INDIRECT) != TalBUF_INDIRECT && (baseflags & MV_PIL)) {
        error = "memoryview: underlying buffer requires suboffsets";
    } else if ((flags & TalBUF_STRIDES) != TalBUF_STRIDES && !MV_C_CONTIGUOUS(baseflags)) {
        error = "memoryview: underlying buffer is not C-contiguous";
    } else if ((flags & TalBUF_ND) != TalBUF_ND && (flags & TalBUF_FORMAT) == TalBUF_FORMAT) {
        error = "memoryview: cannot cast to unsigned bytes if the format flag is present";
    }
    if (error != nullptr) {
        TalErr_SetString(TalExc_BufferError, error);
        return -1;
    }
    if ((flags & TalBUF_FORMAT) != TalBUF_FORMAT) {
        view->format = nullptr; /* read as "B" */
    }
    if ((flags & TalBUF_STRIDES) != TalBUF_STRIDES) {
        view->strides = nullptr;
    }
    if ((flags & TalBUF_ND) != TalBUF_ND) {
        view->ndim = 1;
        view->shape = nullptr;
    }
    view->obj = Tal_NewRef(op);
    self->exports++;
    return 0;
}

static void memory_releasebuf(TalObject *op, Tal_buffer *) { MV_CAST(op)->exports--; }

/* ---- element access -------------------------------------------------- */

/* The native format of the view, or NULL with NotImplementedError. */
static const TalNativeFormat *mv_native_format(const Tal_buffer *view) {
    const TalNativeFormat *f = _TalNativeFormat_Lookup(view->format);
    if (f == nullptr) {
        TalErr_Format(TalExc_NotImplementedError, "memoryview: unsupported format %s", view->format);
    }
    return f;
}

static char *mv_follow(char *ptr, const Tal_ssize_t *suboffsets, int dim) {
    if (suboffsets != nullptr && suboffsets[dim] >= 0) {
        char *target;
        memcpy(&target, ptr, sizeof target);
        ptr = target + suboffsets[dim];
    }
    return ptr;
}

static char *lookup_dimension(const Tal_buffer *view, char *ptr, int dim, Tal_ssize_t index) {
    Tal_ssize_t nitems = view->shape[dim];
    if (index < 0) {
        index += nitems;
    }
    if (index < 0 || index >= nitems) {
        TalErr_Format(TalExc_IndexError, "index out of bounds on dimension %d", dim + 1);
        return nullptr;
    }
    ptr += view->strides[dim] * index;
    return mv_follow(ptr, view->suboffsets, dim);
}

/* The element addressed by a tuple of indices (one per dimension). */
static char *ptr_from_tuple(const Tal_buffer *view, TalObject *tup) {
    Tal_ssize_t nindices = TalTuple_GET_SIZE(tup);
    if (nindices > view->ndim) {
        TalErr_Format(TalExc_TypeError, "cannot index %d-dimension view with %zd-element tuple", view->ndim,
                      nindices);
        return nullptr;
    }
    char *ptr = (char *)view->buf;
    for (Tal_ssize_t dim = 0; dim < nindices; dim++) {
        Tal_ssize_t index = TalNumber_AsSsize_t(TalTuple_GET_ITEM(tup, dim), TalExc_IndexError);
        if (index == -1 && TalErr_Occurred()) {
            return nullptr;
        }
        ptr = lookup_dimension(view, ptr, (int)dim, index);
        if (ptr == nullptr) {
            return nullptr;
        }
    }
    return ptr;
}

/* A tuple key whose every item passes Check (TalIndex_Check for an
   element, TalSlice_Check for a multi-dimensional slice). */
template <auto Check> static bool is_tuple_of(TalObject *key) {
    if (!TalTuple_Check(key)) {
        return false;
    }
    for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(key); i++) {
        if (!Check(TalTuple_GET_ITEM(key, i))) {
            return false;
        }
    }
    return true;
}

static bool is_multiindex(TalObject *key) { return is_tuple_of<TalIndex_Check>(key); }

/* Applies a slice to dimension `dim` of a view. */
static int init_slice(Tal_buffer *base, TalObject *key, int dim) {
    Tal_ssize_t start, stop, step;
    if (TalSlice_Unpack(key, &start, &stop, &step) < 0) {
        return -1;
    }
    base->shape[dim] = TalSlice_AdjustIndices(base->shape[dim], &start, &stop, step);
    int n = dim - 1;
    while (base->suboffsets != nullptr && n >= 0 && base->suboffsets[n] < 0) {
        n--;
    }
    if (base->suboffsets == nullptr || dim == 0 || n < 0) {
        base->buf = (char *)base->buf + base->strides[dim] * start;
    } else {
        base->suboffsets[n] += base->strides[dim] * start;
    }
    /* A slice of two or more items keeps step * stride inside the buffer;
       only one of at most one item can overflow, and its stride is never
       followed, so it keeps the old one. */
    Tal_ssize_t stride;
    if (!__builtin_mul_overflow(base->strides[dim], step, &stride)) {
        base->strides[dim] = stride;
    }
    return 0;
}

/* A part of a view chosen by a key: the view record with arrays of its own,
   so slicing and dropping dimensions never touch the source. */
struct MvSelection {
    Tal_buffer view;
    Tal_ssize_t shape[TalBUF_MAX_NDIM];
    Tal_ssize_t strides[TalBUF_MAX_NDIM];
    Tal_ssize_t suboffsets[TalBUF_MAX_NDIM];

    explicit MvSelection(const Tal_buffer *src) : view(*src) {
        int ndim = src->ndim;
        for (int i = 0; i < ndim; i++) {
            shape[i] = src->shape[i];
            strides[i] = src->strides[i];
            suboffsets[i] = src->suboffsets != nullptr ? src->suboffsets[i] : -1;
        }
        view.shape = shape;
        view.strides = strides;
        view.suboffsets = src->suboffsets != nullptr ? suboffsets : nullptr;
    }

    /* Drops the first `count` dimensions after their indices led to ptr. */
    void drop_leading(int count, char *ptr) {
        int ndim = view.ndim - count;
        bool indirect = false;
        for (int i = 0; i < ndim; i++) {
            shape[i] = shape[i + count];
            strides[i] = strides[i + count];
            suboffsets[i] = suboffsets[i + count];
            indirect = indirect || suboffsets[i] >= 0;
        }
        view.buf = ptr;
        view.ndim = ndim;
        if (!indirect) {
            view.suboffsets = nullptr;
        }
    }
};

/* Selects the part of `sel` that key names: a slice (dimension 0), a tuple
   of slices (one per leading dimension) or fewer indices than dimensions
   (a sub-view). Full tuples of indices are elements, handled by callers. */
static int mv_select(MvSelection *sel, TalObject *key) {
    Tal_buffer *view = &sel->view;
    if (TalSlice_Check(key)) {
        if (init_slice(view, key, 0) < 0) {
            return -1;
        }
    } else if (TalIndex_Check(key) || TalTuple_Check(key)) {
        bool tuple = TalTuple_Check(key);
        Tal_ssize_t n = tuple ? TalTuple_GET_SIZE(key) : 1;
        if (n > view->ndim) {
            TalErr_Format(TalExc_TypeError, "cannot index %d-dimension view with %zd-element tuple", view->ndim,
                          n);
            return -1;
        }
        if (tuple && n > 0 && is_tuple_of<TalSlice_Check>(key)) {
            for (Tal_ssize_t dim = 0; dim < n; dim++) {
                if (init_slice(view, TalTuple_GET_ITEM(key, dim), (int)dim) < 0) {
                    return -1;
                }
            }
        } else if (!tuple || is_tuple_of<TalIndex_Check>(key)) {
            char *ptr = (char *)view->buf;
            for (Tal_ssize_t dim = 0; dim < n; dim++) {
                TalObject *item = tuple ? TalTuple_GET_ITEM(key, dim) : key;
                Tal_ssize_t index = TalNumber_AsSsize_t(item, TalExc_IndexError);
                if (index == -1 && TalErr_Occurred()) {
                    return -1;
                }
                ptr = lookup_dimension(view, ptr, (int)dim, index);
                if (ptr == nullptr) {
                    return -1;
                }
            }
            sel->drop_leading((int)n, ptr);
        } else {
            TalErr_SetString(TalExc_TypeError, "memoryview: invalid slice key");
            return -1;
        }
    } else {
        TalErr_SetString(TalExc_TypeError, "memoryview: invalid slice key");
        return -1;
    }
    init_len(view);
    return 0;
}

/* A new memoryview on self's buffer with the selected geometry. */
static TalObject *mv_from_selection(TalMemoryViewObject *self, const MvSelection &sel) {
    TalMemoryViewObject *mv = mbuf_add_incomplete_view(self->mbuf, &sel.view, sel.view.ndim);
    if (mv == nullptr) {
        return nullptr;
    }
    init_shape_strides(&mv->view, &sel.view);
    init_suboffsets(&mv->view, &sel.view);
    init_flags(mv);
    return (TalObject *)mv;
}

/* Element `index` of a one-dimensional view, or the sub-view of one
   dimension less at `index`. */
static TalObject *memory_item(TalObject *op, Tal_ssize_t index) {
    TalMemoryViewObject *self = MV_CAST(op);
    if (mv_check_released(self)) {
        return nullptr;
    }
    const Tal_buffer *view = &self->view;
    if (view->ndim == 0) {
        TalErr_SetString(TalExc_TypeError, "invalid indexing of 0-dim memory");
        return nullptr;
    }
    if (view->ndim > 1) {
        MvSelection sel(view);
        char *ptr = lookup_dimension(view, (char *)view->buf, 0, index);
        if (ptr == nullptr) {
            return nullptr;
        }
        sel.drop_leading(1, ptr);
        init_len(&sel.view);
        return mv_from_selection(self, sel);
    }
    const TalNativeFormat *f = mv_native_format(view);
    if (f == nullptr) {
        return nullptr;
    }
    char *ptr = lookup_dimension(view, (char *)view->buf, 0, index);
    return ptr != nullptr ? _TalNativeFormat_Unpack(f, ptr) : nullptr;
}

/* A tuple holding exactly one index per dimension names one element. */
static bool is_element_key(const Tal_buffer *view, TalObject *key) {
    return is_multiindex(key) && TalTuple_GET_SIZE(key) == view->ndim;
}

static TalObject *memory_subscript(TalObject *op, TalObject *key) {
    TalMemoryViewObject *self = MV_CAST(op);
    if (mv_check_released(self)) {
        return nullptr;
    }
    const Tal_buffer *view = &self->view;
    if (view->ndim == 0) {
        if (TalTuple_Check(key) && TalTuple_GET_SIZE(key) == 0) {
            const TalNativeFormat *f = mv_native_format(view);
            return f != nullptr ? _TalNativeFormat_Unpack(f, (const char *)view->buf) : nullptr;
        }
        if (key == Tal_Ellipsis) {
            return Tal_NewRef(op);
        }
        TalErr_SetString(TalExc_TypeError, "invalid indexing of 0-dim memory");
        return nullptr;
    }
    if (TalIndex_Check(key)) {
        Tal_ssize_t index = TalNumber_AsSsize_t(key, TalExc_IndexError);
        if (index == -1 && TalErr_Occurred()) {
            return nullptr;
        }
        return memory_item(op, index);
    }
    if (is_element_key(view, key)) {
        const TalNativeFormat *f = mv_native_format(view);
        if (f == nullptr) {
            return nullptr;
        }
        char *ptr = ptr_from_tuple(view, key);
        return ptr != nullptr ? _TalNativeFormat_Unpack(f, ptr) : nullptr;
    }
    MvSelection sel(view);
    if (mv_select(&sel, key) < 0) {
        return nullptr;
    }
    return mv_from_selection(self, sel);
}

static bool equiv_format(const Tal_buffer *dest, const Tal_buffer *src) {
    const char *dfmt = dest->format != nullptr ? dest->format : "B";
    const char *sfmt = src->format != nullptr ? src->format : "B";
    if (dfmt[0] == '@') dfmt++;
    if (sfmt[0] == '@') sfmt++;
    return strcmp(dfmt, sfmt) == 0 && dest->itemsize == src->itemsize;
}

/* Same number of dimensions and extents (up to the first empty one). */
static bool equiv_shape(const Tal_buffer *dest, const Tal_buffer *src) {
    if (dest->ndim != src->ndim) {
        return false;
    }
    for (int i = 0; i < dest->ndim; i++) {
        Tal_ssize_t ds = dest->shape != nullptr ? dest->shape[i] : dest->len / dest->itemsize;
        Tal_ssize_t ss = src->shape != nullptr ? src->shape[i] : src->len / src->itemsize;
        if (ds != ss) {
            return false;
        }
        if (ds == 0) {
            break;
        }
    }
    return true;
}

/* Copies the buffer of value into the part of view that key selects. */
static int mv_assign_selection(const Tal_buffer *view, TalObject *key, TalObject *value) {
    MvSelection sel(view);
    if (mv_select(&sel, key) < 0) {
        return -1;
    }
    Tal_buffer src;
    if (TalObject_GetBuffer(value, &src, TalBUF_FULL_RO) < 0) {
        return -1;
    }
    int rc;
    if (!equiv_format(&sel.view, &src) || !equiv_shape(&sel.view, &src)) {
        TalErr_SetString(TalExc_ValueError, "memoryview assignment: lvalue and rvalue have different structures");
        rc = -1;
    } else {
        rc = _TalBuffer_CopyElements(&sel.view, &src);
    }
    TalBuffer_Release(&src);
    return rc;
}

static int memory_ass_sub(TalObject *op, TalObject *key, TalObject *value) {
    TalMemoryViewObject *self = MV_CAST(op);
    if (mv_check_released(self)) {
        return -1;
    }
    Tal_buffer *view = &self->view;
    if (view->readonly) {
        TalErr_SetString(TalExc_TypeError, "cannot modify read-only memory");
        return -1;
    }
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "cannot delete memory");
        return -1;
    }
    bool element = view->ndim == 0 || (view->ndim == 1 && TalIndex_Check(key)) || is_element_key(view, key);
    if (!element) {
        return mv_assign_selection(view, key, value);
    }
    const TalNativeFormat *f = mv_native_format(view);
    if (f == nullptr) {
        return -1;
    }
    if (view->ndim == 0) {
        if (key == Tal_Ellipsis || (TalTuple_Check(key) && TalTuple_GET_SIZE(key) == 0)) {
            return _TalNativeFormat_Pack(f, (char *)view->buf, value, view->format);
        }
        TalErr_SetString(TalExc_TypeError, "invalid indexing of 0-dim memory");
        return -1;
    }
    char *ptr;
    if (TalIndex_Check(key)) {
        Tal_ssize_t index = TalNumber_AsSsize_t(key, TalExc_IndexError);
        if (index == -1 && TalErr_Occurred()) {
            return -1;
        }
        ptr = lookup_dimension(view, (char *)view->buf, 0, index);
    } else {
        ptr = ptr_from_tuple(view, key);
    }
    return ptr != nullptr ? _TalNativeFormat_Pack(f, ptr, value, view->format) : -1;
}

static Tal_ssize_t memory_length(TalObject *op) {
    TalMemoryViewObject *self = MV_CAST(op);
    if (mv_check_released(self)) {
        return -1;
    }
    if (self->view.ndim == 0) {
        TalErr_SetString(TalExc_TypeError, "0-dim memory has no length");
        return -1;
    }
    return self->view.shape[0];
}

/* ---- conversions ---------------------------------------------------------- */

static TalObject *tolist_rec(const TalNativeFormat *f, const char *ptr, int ndim, const Tal_ssize_t *shape,
                             const Tal_ssize_t *strides, const Tal_ssize_t *suboffsets) {
    TalObject *list = TalList_New(shape[0]);
    if (list == nullptr) {
        return nullptr;
    }
    for (Tal_ssize_t i = 0; i < shape[0]; i++, ptr += strides[0]) {
        const char *xptr = mv_follow((char *)ptr, suboffsets, 0);
        TalObject *item = ndim == 1 ? _TalNativeFormat_Unpack(f, xptr)
                                    : tolist_rec(f, xptr, ndim - 1, shape + 1, strides + 1,
                                                 suboffsets != nullptr ? suboffsets + 1 : nullptr);
        if (item == nullptr) {
            Tal_DECREF(list);
            return nullptr;
        }
        TalList_SET_ITEM(list, i, item);
    }
    return list;
}

static TalObject *memory_tolist(TalObject *op, TalObject *) {
    TalMemoryViewObject *self = MV_CAST(op);
    if (mv_check_released(self)) {
        return nullptr;
    }
    const Tal_buffer *view = &self->view;
    const TalNativeFormat *f = mv_native_format(view);
    if (f == nullptr) {
        return nullptr;
    }
    if (view->ndim == 0) {
        return _TalNativeFormat_Unpack(f, (const char *)view->buf);
    }
    return tolist_rec(f, (const char *)view->buf, view->ndim, view->shape, view->strides, view->suboffsets);
}

/* The order argument of tobytes(): None, 'C', 'F' or 'A'. */
static int mv_order_arg(const char *fname, TalObject *arg, char *order) {
    *order = 'C';
    if (arg == nullptr || arg == Tal_None) {
        return 0;
    }
    if (!TalUnicode_Check(arg)) {
        _TalArg_BadArgument(fname, "argument 'order'", "str or None", arg);
        return -1;
    }
    const char *text = TalUnicode_AsUTF8(arg);
    if (text == nullptr) {
        return -1;
    }
    if (strcmp(text, "C") != 0 && strcmp(text, "F") != 0 && strcmp(text, "A") != 0) {
        TalErr_SetString(TalExc_ValueError, "order must be 'C', 'F' or 'A'");
        return -1;
    }
    *order = text[0];
    return 0;
}

static const char *const mv_tobytes_keywords[] = {"order", nullptr};
static _TalArg_Parser mv_tobytes_parser = {.keywords = mv_tobytes_keywords, .fname = "tobytes"};

static TalObject *memory_tobytes(TalObject *op, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    TalMemoryViewObject *self = MV_CAST(op);
    TalObject *argv[1];
    if (_TalBytes_ParseArgs(args, nargs, kwnames, &mv_tobytes_parser, 0, 1, argv, 1) < 0) {
        return nullptr;
    }
    char order;
    if (mv_check_released(self) || mv_order_arg("tobytes", argv[0], &order) < 0) {
        return nullptr;
    }
    const Tal_buffer *src = &self->view;
    TalObject *bytes = TalBytes_FromStringAndSize(nullptr, src->len);
    if (bytes != nullptr && TalBuffer_ToContiguous(TalBytes_AS_STRING(bytes), src, src->len, order) < 0) {
        Tal_CLEAR(bytes);
    }
    return bytes;
}

static const char *const mv_hex_keywords[] = {"sep", "bytes_per_sep", nullptr};
static _TalArg_Parser mv_hex_parser = {.keywords = mv_hex_keywords, .fname = "hex"};

static TalObject *memory_hex(TalObject *op, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    TalMemoryViewObject *self = MV_CAST(op);
    TalObject *argv[2];
    if (_TalBytes_ParseArgs(args, nargs, kwnames, &mv_hex_parser, 0, 2, argv, 2) < 0) {
        return nullptr;
    }
    int bytes_per_sep = 1;
    if (argv[1] != nullptr) {
        bytes_per_sep = TalLong_AsInt(argv[1]);
        if (bytes_per_sep == -1 && TalErr_Occurred()) {
            return nullptr;
        }
    }
    if (mv_check_released(self)) {
        return nullptr;
    }
    if (MV_C_CONTIGUOUS(self->flags)) {
        return _Tal_strhex_with_sep((const char *)self->view.buf, self->view.len, argv[0], bytes_per_sep);
    }
    TalObject *bytes = TalBytes_FromStringAndSize(nullptr, self->view.len);
    if (bytes == nullptr) {
        return nullptr;
    }
    TalObject *result = nullptr;
    if (TalBuffer_ToContiguous(TalBytes_AS_STRING(bytes), &self->view, self->view.len, 'C') == 0) {
        result = _Tal_strhex_with_sep(TalBytes_AS_STRING(bytes), TalBytes_GET_SIZE(bytes), argv[0], bytes_per_sep);
    }
    Tal_DECREF(bytes);
    return result;
}

static TalObject *memory_toreadonly(TalObject *op, TalObject *) {
    TalMemoryViewObject *self = MV_CAST(op);
    if (mv_check_released(self)) {
        return nullptr;
    }
    TalMemoryViewObject *mv = mbuf_add_view(self->mbuf, &self->view);
    if (mv != nullptr) {
        mv->view.readonly = 1;
    }
    return (TalObject *)mv;
}

/* ---- cast ------------------------------------------------------------------- */

static bool is_byte_format(const TalNativeFormat *f) { return f->code == 'b' || f->code == 'B' || f->code == 'c'; }

static int cast_to_1D(TalMemoryViewObject *mv, TalObject *format) {
    Tal_buffer *view = &mv->view;
    if (!TalUnicode_Check(format)) {
        TalErr_SetString(TalExc_TypeError, "memoryview: format argument must be a string");
        return -1;
    }
    const char *text = TalUnicode_IS_ASCII(format) ? TalUnicode_AsUTF8(format) : nullptr;
    const TalNativeFormat *dest = text != nullptr ? _TalNativeFormat_Lookup(text) : nullptr;
    if (dest == nullptr) {
        if (!TalErr_Occurred()) {
            TalErr_SetString(TalExc_ValueError, "memoryview: destination format must be a native single "
                                                "character format prefixed with an optional '@'");
        }
        return -1;
    }
    const TalNativeFormat *src = _TalNativeFormat_Lookup(view->format);
    if (src == nullptr) {
        TalErr_SetString(TalExc_ValueError, "memoryview: source format must be a native single character "
                                            "format prefixed with an optional '@'");
        return -1;
    }
    if (!is_byte_format(src) && !is_byte_format(dest)) {
        TalErr_SetString(TalExc_TypeError, "memoryview: cannot cast between two non-byte formats");
        return -1;
    }
    if (view->len % dest->size != 0) {
        TalErr_SetString(TalExc_TypeError, "memoryview: length is not a multiple of itemsize");
        return -1;
    }
    view->format = (char *)dest->text;
    view->itemsize = dest->size;
    view->ndim = 1;
    view->shape[0] = view->len / view->itemsize;
    view->strides[0] = view->itemsize;
    view->suboffsets = nullptr;
    init_flags(mv);
    return 0;
}

/* Copies the cast's shape; the byte length it implies, or -1. */
static Tal_ssize_t copy_shape(Tal_ssize_t *shape, TalObject *seq, Tal_ssize_t ndim, Tal_ssize_t itemsize) {
    Tal_ssize_t len = itemsize;
    for (Tal_ssize_t i = 0; i < ndim; i++) {
        TalObject *tmp = TalSequence_Fast_GET_ITEM(seq, i);
        if (!TalLong_Check(tmp)) {
            TalErr_SetString(TalExc_TypeError, "memoryview.cast(): elements of shape must be integers");
            return -1;
        }
        Tal_ssize_t x = TalLong_AsSsize_t(tmp);
        if (x == -1 && TalErr_Occurred()) {
            return -1;
        }
        if (x <= 0) {
            TalErr_Format(TalExc_ValueError, "memoryview.cast(): elements of shape must be integers > 0");
            return -1;
        }
        if (x > TAL_SSIZE_T_MAX / len) {
            TalErr_SetString(TalExc_ValueError, "memoryview.cast(): product(shape) > SSIZE_MAX");
            return -1;
        }
        len *= x;
        shape[i] = x;
    }
    return len;
}

static int cast_to_ND(TalMemoryViewObject *mv, TalObject *shape, int ndim) {
    Tal_buffer *view = &mv->view;
    view->ndim = ndim;
    Tal_ssize_t len;
    if (ndim == 0) {
        view->shape = nullptr;
        view->strides = nullptr;
        len = view->itemsize;
    } else {
        len = copy_shape(view->shape, shape, ndim, view->itemsize);
        if (len < 0) {
            return -1;
        }
        init_strides_from_shape(view);
    }
    if (view->len != len) {
        TalErr_SetString(TalExc_TypeError, "memoryview: product(shape) * itemsize != buffer size");
        return -1;
    }
    init_flags(mv);
    return 0;
}

static bool zero_in_shape(TalMemoryViewObject *mv) {
    for (int i = 0; i < mv->view.ndim; i++) {
        if (mv->view.shape[i] == 0) {
            return true;
        }
    }
    return false;
}

static const char *const mv_cast_keywords[] = {"format", "shape", nullptr};
static _TalArg_Parser mv_cast_parser = {.keywords = mv_cast_keywords, .fname = "cast"};

static TalObject *memory_cast(TalObject *op, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    TalMemoryViewObject *self = MV_CAST(op);
    TalObject *argv[2];
    if (_TalBytes_ParseArgs(args, nargs, kwnames, &mv_cast_parser, 1, 2, argv, 2) < 0) {
        return nullptr;
    }
    TalObject *format = argv[0], *shape = argv[1];
    if (mv_check_released(self)) {
        return nullptr;
    }
    if (!MV_C_CONTIGUOUS(self->flags)) {
        TalErr_SetString(TalExc_TypeError, "memoryview: casts are restricted to C-contiguous views");
        return nullptr;
    }
    if ((shape != nullptr || self->view.ndim != 1) && zero_in_shape(self)) {
        TalErr_SetString(TalExc_TypeError, "memoryview: cannot cast view with zeros in shape or strides");
        return nullptr;
    }
    Tal_ssize_t ndim = 1;
    if (shape != nullptr) {
        if (!TalList_Check(shape) && !TalTuple_Check(shape)) {
            TalErr_SetString(TalExc_TypeError, "shape must be a list or a tuple");
            return nullptr;
        }
        ndim = Tal_SIZE(shape);
        if (ndim > TalBUF_MAX_NDIM) {
            TalErr_Format(TalExc_ValueError, "memoryview: number of dimensions must not exceed %d",
                          TalBUF_MAX_NDIM);
            return nullptr;
        }
        if (self->view.ndim != 1 && ndim != 1) {
            TalErr_SetString(TalExc_TypeError, "memoryview: cast must be 1D -> ND or ND -> 1D");
            return nullptr;
        }
    }
    TalMemoryViewObject *mv = mbuf_add_incomplete_view(self->mbuf, &self->view, ndim == 0 ? 1 : (int)ndim);
    if (mv == nullptr) {
        return nullptr;
    }
    if (cast_to_1D(mv, format) < 0 || (shape != nullptr && cast_to_ND(mv, shape, (int)ndim) < 0)) {
        Tal_DECREF(mv);
        return nullptr;
    }
    return (TalObject *)mv;
}

/* ---- lookup (count, index) ----------------------------------------------- */

static int mv_check_lookup(TalMemoryViewObject *self) {
    if (mv_check_released(self)) {
        return -1;
    }
    if (self->view.ndim == 0) {
        TalErr_SetString(TalExc_TypeError, "invalid lookup on 0-dim memory");
        return -1;
    }
    if (self->view.ndim != 1) {
        TalErr_SetString(TalExc_NotImplementedError, "multi-dimensional lookup is not implemented");
        return -1;
    }
    return 0;
}

/* 1 if element i equals value, 0 if not, -1 on error. */
static int mv_item_equals(TalObject *op, Tal_ssize_t i, TalObject *value) {
    TalObject *item = memory_item(op, i);
    if (item == nullptr) {
        return -1;
    }
    int rc = TalObject_RichCompareBool(item, value, Tal_EQ);
    Tal_DECREF(item);
    return rc;
}

static TalObject *memory_count(TalObject *op, TalObject *value) {
    TalMemoryViewObject *self = MV_CAST(op);
    if (mv_check_lookup(self) < 0) {
        return nullptr;
    }
    Tal_ssize_t count = 0;
    for (Tal_ssize_t i = 0; i < self->view.shape[0]; i++) {
        int rc = mv_item_equals(op, i, value);
        if (rc < 0) {
            return nullptr;
        }
        count += rc;
    }
    return TalLong_FromSsize_t(count);
}

static TalObject *memory_index(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    TalMemoryViewObject *self = MV_CAST(op);
    if (!_TalArg_CheckPositional("index", nargs, 1, 3)) {
        return nullptr;
    }
    Tal_ssize_t start = 0, stop = TAL_SSIZE_T_MAX;
    if ((nargs > 1 && !_TalEval_SliceIndexNotNone(args[1], &start)) ||
        (nargs > 2 && !_TalEval_SliceIndexNotNone(args[2], &stop))) {
        return nullptr;
    }
    if (mv_check_lookup(self) < 0) {
        return nullptr;
    }
    Tal_ssize_t n = self->view.shape[0];
    if (start < 0) {
        start = start + n < 0 ? 0 : start + n;
    }
    if (stop < 0) {
        stop = stop + n < 0 ? 0 : stop + n;
    }
    if (stop > n) {
        stop = n;
    }
    for (Tal_ssize_t i = start; i < stop; i++) {
        int rc = mv_item_equals(op, i, args[0]);
        if (rc < 0) {
            return nullptr;
        }
        if (rc) {
            return TalLong_FromSsize_t(i);
        }
    }
    TalErr_SetString(TalExc_ValueError, "memoryview.index(x): x not found");
    return nullptr;
}

/* ---- comparison and hashing --------------------------------------------- */

/* Reads elements of one side of a comparison as runtime objects: natively
   for native formats, through the struct module otherwise. */
class MvUnpacker {
public:
    ~MvUnpacker() {
        Tal_XDECREF(unpack_from_);
        Tal_XDECREF(mview_);
        TalMem_Free(item_);
    }
    /* 0, or -1 with an exception; struct errors mean "not comparable". */
    int init(const Tal_buffer *view) {
        native_ = _TalNativeFormat_Lookup(view->format != nullptr ? view->format : "B");
        if (native_ != nullptr) {
            return 0;
        }
        itemsize_ = view->itemsize;
        TalObject *structobj = TalImport_ImportModuleAttrString("struct", "Struct");
        if (structobj == nullptr) {
            return -1;
        }
        TalObject *s = TalObject_CallFunction(structobj, "s", view->format);
        Tal_DECREF(structobj);
        if (s == nullptr) {
            return -1;
        }
        unpack_from_ = TalObject_GetAttrString(s, "unpack_from");
        Tal_DECREF(s);
        if (unpack_from_ == nullptr) {
            return -1;
        }
        item_ = (char *)TalMem_Malloc((size_t)(itemsize_ > 0 ? itemsize_ : 1));
        if (item_ == nullptr) {
            TalErr_NoMemory();
            return -1;
        }
        mview_ = TalMemoryView_FromMemory(item_, itemsize_, TalBUF_WRITE);
        return mview_ != nullptr ? 0 : -1;
    }
    TalObject *unpack(const char *ptr) {
        if (native_ != nullptr) {
            return _TalNativeFormat_Unpack(native_, ptr);
        }
        memcpy(item_, ptr, (size_t)itemsize_);
        TalObject *v = TalObject_CallOneArg(unpack_from_, mview_);
        if (v != nullptr && TalTuple_Check(v) && TalTuple_GET_SIZE(v) == 1) {
            Tal_SETREF(v, Tal_NewRef(TalTuple_GET_ITEM(v, 0)));
        }
        return v;
    }
    const TalNativeFormat *native() const { return native_; }

private:
    const TalNativeFormat *native_ = nullptr;
    TalObject *unpack_from_ = nullptr;
    TalObject *mview_ = nullptr;
    char *item_ = nullptr;
    Tal_ssize_t itemsize_ = 0;
};

struct MvCompare {
    MvUnpacker *uv, *uw;
    bool bytewise; /* identical integer formats: compare the bytes */
    Tal_ssize_t itemsize;

    int element(const char *p, const char *q) {
        if (bytewise) {
            return memcmp(p, q, (size_t)itemsize) == 0;
        }
        TalObject *a = uv->unpack(p);
        if (a == nullptr) {
            return -1;
        }
        TalObject *b = uw->unpack(q);
        if (b == nullptr) {
            Tal_DECREF(a);
            return -1;
        }
        int rc = TalObject_RichCompareBool(a, b, Tal_EQ);
        Tal_DECREF(a);
        Tal_DECREF(b);
        return rc;
    }

    int walk(const char *p, const char *q, int ndim, const Tal_ssize_t *shape, const Tal_ssize_t *pstrides,
             const Tal_ssize_t *psub, const Tal_ssize_t *qstrides, const Tal_ssize_t *qsub) {
        for (Tal_ssize_t i = 0; i < shape[0]; i++, p += pstrides[0], q += qstrides[0]) {
            const char *xp = mv_follow((char *)p, psub, 0);
            const char *xq = mv_follow((char *)q, qsub, 0);
            int rc = ndim == 1 ? element(xp, xq)
                               : walk(xp, xq, ndim - 1, shape + 1, pstrides + 1, psub ? psub + 1 : nullptr,
                                      qstrides + 1, qsub ? qsub + 1 : nullptr);
            if (rc <= 0) {
                return rc;
            }
        }
        return 1;
    }
};

static bool mv_bytewise_comparable(const TalNativeFormat *a, const TalNativeFormat *b) {
    return a != nullptr && a == b && strchr("bBchHiIlLqQnNP", a->code) != nullptr;
}

/* 1 equal, 0 different, -1 error, -2 not comparable (NotImplemented). */
static int memory_equal(TalMemoryViewObject *v, TalObject *w) {
    if (mv_is_released(v)) {
        return (TalObject *)v == w;
    }
    Tal_buffer wbuf;
    const Tal_buffer *ww;
    bool release_w = false;
    if (TalMemoryView_Check(w)) {
        if (mv_is_released(MV_CAST(w))) {
            return (TalObject *)v == w;
        }
        ww = &MV_CAST(w)->view;
    } else {
        if (TalObject_GetBuffer(w, &wbuf, TalBUF_FULL_RO) < 0) {
            TalErr_Clear();
            return -2;
        }
        ww = &wbuf;
        release_w = true;
    }
    const Tal_buffer *vv = &v->view;
    int equal;
    if (!equiv_shape(vv, ww)) {
        equal = 0;
    } else {
        MvUnpacker uv, uw;
        if (uv.init(vv) < 0 || uw.init(ww) < 0) {
            /* An unknown struct format compares unequal. */
            if (TalErr_ExceptionMatches(TalExc_ImportError) || TalErr_ExceptionMatches(TalExc_MemoryError)) {
                equal = -1;
            } else {
                TalErr_Clear();
                equal = 0;
            }
        } else {
            MvCompare cmp = {&uv, &uw, mv_bytewise_comparable(uv.native(), uw.native()), vv->itemsize};
            if (vv->ndim == 0) {
                equal = cmp.element((const char *)vv->buf, (const char *)ww->buf);
            } else {
                Tal_ssize_t wshape[1], wstrides[1];
                const Tal_ssize_t *ws = ww->shape, *wst = ww->strides;
                if (ws == nullptr) {
                    wshape[0] = ww->len / ww->itemsize;
                    ws = wshape;
                }
                if (wst == nullptr) {
                    if (ww->ndim == 1) {
                        wstrides[0] = ww->itemsize;
                        wst = wstrides;
                    }
                }
                if (wst == nullptr) {
                    /* C-contiguous without strides: give it strides. */
                    Tal_ssize_t *st = (Tal_ssize_t *)TalMem_Malloc(sizeof(Tal_ssize_t) * (size_t)ww->ndim);
                    if (st == nullptr) {
                        TalErr_NoMemory();
                        equal = -1;
                    } else {
                        TalBuffer_FillContiguousStrides(ww->ndim, (Tal_ssize_t *)ws, st, (int)ww->itemsize, 'C');
                        equal = cmp.walk((const char *)vv->buf, (const char *)ww->buf, vv->ndim, vv->shape,
                                         vv->strides, vv->suboffsets, st, ww->suboffsets);
                        TalMem_Free(st);
                    }
                } else {
                    equal = cmp.walk((const char *)vv->buf, (const char *)ww->buf, vv->ndim, vv->shape,
                                     vv->strides, vv->suboffsets, wst, ww->suboffsets);
                }
            }
        }
    }
    if (release_w) {
        TalBuffer_Release(&wbuf);
    }
    return equal;
}

static TalObject *memory_richcompare(TalObject *v, TalObject *w, int op) {
    if ((op != Tal_EQ && op != Tal_NE) || !TalMemoryView_Check(v)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    int equal = memory_equal(MV_CAST(v), w);
    if (equal == -2) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    if (equal < 0) {
        return nullptr;
    }
    return TalBool_FromLong((equal != 0) == (op == Tal_EQ));
}

static Tal_hash_t memory_hash(TalObject *op) {
    TalMemoryViewObject *self = MV_CAST(op);
    if (self->hash != -1) {
        return self->hash;
    }
    if (mv_check_released(self)) {
        return -1;
    }
    const Tal_buffer *view = &self->view;
    if (!view->readonly) {
        TalErr_SetString(TalExc_ValueError, "cannot hash writable memoryview object");
        return -1;
    }
    const TalNativeFormat *f = _TalNativeFormat_Lookup(view->format);
    if (f == nullptr || !is_byte_format(f)) {
        TalErr_SetString(TalExc_ValueError, "memoryview: hashing is restricted to formats 'B', 'b' or 'c'");
        return -1;
    }
    if (view->obj != nullptr && TalObject_Hash(view->obj) == -1) {
        return -1;
    }
    if (MV_C_CONTIGUOUS(self->flags)) {
        self->hash = _Tal_HashBytes(view->buf, view->len);
        return self->hash;
    }
    char *mem = (char *)TalMem_Malloc((size_t)view->len + 1);
    if (mem == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    if (TalBuffer_ToContiguous(mem, view, view->len, 'C') < 0) {
        TalMem_Free(mem);
        return -1;
    }
    self->hash = _Tal_HashBytes(mem, view->len);
    TalMem_Free(mem);
    return self->hash;
}

static TalObject *memory_repr(TalObject *op) {
    if (mv_is_released(MV_CAST(op))) {
        return TalUnicode_FromFormat("<released memory at %p>", op);
    }
    return TalUnicode_FromFormat("<memory at %p>", op);
}

static TalObject *memory_new(TalTypeObject *, TalObject *args, TalObject *kwds) {
    static char *const kwlist[] = {(char *)"object", nullptr};
    TalObject *obj;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "O:memoryview", kwlist, &obj)) {
        return nullptr;
    }
    return TalMemoryView_FromObject(obj);
}

/* ---- iteration --------------------------------------------------------- */

typedef struct {
    TalObject_HEAD
    Tal_ssize_t it_index;
    TalMemoryViewObject *it_seq; /* NULL once exhausted */
    Tal_ssize_t it_length;
    const TalNativeFormat *it_fmt;
} TalMemoryIterObject;

static TalObject *memory_iter(TalObject *seq) {
    TalMemoryViewObject *self = MV_CAST(seq);
    if (mv_check_released(self)) {
        return nullptr;
    }
    const Tal_buffer *view = &self->view;
    if (view->ndim == 0) {
        TalErr_SetString(TalExc_TypeError, "invalid indexing of 0-dim memory");
        return nullptr;
    }
    /* Views of several dimensions yield sub-views (no element format). */
    const TalNativeFormat *f = nullptr;
    if (view->ndim == 1 && (f = mv_native_format(view)) == nullptr) {
        return nullptr;
    }
    TalMemoryIterObject *it = TalObject_GC_New(TalMemoryIterObject, &_TalMemoryIter_Type);
    if (it == nullptr) {
        return nullptr;
    }
    it->it_fmt = f;
    it->it_length = view->shape[0];
    it->it_index = 0;
    it->it_seq = (TalMemoryViewObject *)Tal_NewRef(seq);
    TalObject_GC_Track(it);
    return (TalObject *)it;
}

static void memoryiter_dealloc(TalObject *op) {
    TalObject_GC_UnTrack(op);
    Tal_XDECREF(((TalMemoryIterObject *)op)->it_seq);
    TalObject_GC_Del(op);
}

static int memoryiter_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(((TalMemoryIterObject *)op)->it_seq);
    return 0;
}

static TalObject *memoryiter_next(TalObject *op) {
    TalMemoryIterObject *it = (TalMemoryIterObject *)op;
    TalMemoryViewObject *seq = it->it_seq;
    if (seq == nullptr) {
        return nullptr;
    }
    if (it->it_index < it->it_length) {
        if (mv_check_released(seq)) {
            return nullptr;
        }
        const Tal_buffer *view = &seq->view;
        if (it->it_fmt == nullptr) {
            return memory_item((TalObject *)seq, it->it_index++);
        }
        char *ptr = (char *)view->buf + view->strides[0] * it->it_index++;
        return _TalNativeFormat_Unpack(it->it_fmt, mv_follow(ptr, view->suboffsets, 0));
    }
    it->it_seq = nullptr;
    Tal_DECREF(seq);
    return nullptr;
}

TalTypeObject _TalMemoryIter_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "memory_iterator",
    .tp_basicsize = sizeof(TalMemoryIterObject),
    .tp_dealloc = memoryiter_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_traverse = memoryiter_traverse,
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = memoryiter_next,
    .tp_free = TalObject_GC_Del,
};

/* ---- attributes ----------------------------------------------------------- */

static TalObject *mv_size_tuple(int n, const Tal_ssize_t *values) {
    if (values == nullptr) {
        return TalTuple_New(0);
    }
    TalObject *t = TalTuple_New(n);
    if (t == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < n; i++) {
        TalObject *x = TalLong_FromSsize_t(values[i]);
        if (x == nullptr) {
            Tal_DECREF(t);
            return nullptr;
        }
        TalTuple_SET_ITEM(t, i, x);
    }
    return t;
}

#define MV_GETTER(name, body) \
    static TalObject *name(TalObject *op, void *) { \
        TalMemoryViewObject *self = MV_CAST(op); \
        if (mv_check_released(self)) { \
            return nullptr; \
        } \
        const Tal_buffer *view = &self->view; \
        (void)view; \
        body \
    }

MV_GETTER(memory_obj_get, return Tal_NewRef(view->obj != nullptr ? view->obj : Tal_None);)
MV_GETTER(memory_nbytes_get, return TalLong_FromSsize_t(view->len);)
MV_GETTER(memory_format_get, return TalUnicode_FromString(view->format);)
MV_GETTER(memory_itemsize_get, return TalLong_FromSsize_t(view->itemsize);)
MV_GETTER(memory_shape_get, return mv_size_tuple(view->ndim, view->shape);)
MV_GETTER(memory_strides_get, return mv_size_tuple(view->ndim, view->strides);)
MV_GETTER(memory_suboffsets_get, return mv_size_tuple(view->ndim, view->suboffsets);)
MV_GETTER(memory_readonly_get, return TalBool_FromLong(view->readonly);)
MV_GETTER(memory_ndim_get, return TalLong_FromLong(view->ndim);)
MV_GETTER(memory_c_contiguous_get, return TalBool_FromLong(MV_C_CONTIGUOUS(self->flags));)
MV_GETTER(memory_f_contiguous_get, return TalBool_FromLong(MV_F_CONTIGUOUS(self->flags));)
MV_GETTER(memory_contiguous_get, return TalBool_FromLong(MV_ANY_CONTIGUOUS(self->flags));)
#undef MV_GETTER

static TalGetSetDef memory_getsetlist[] = {
    {"obj", memory_obj_get, nullptr, "The underlying object of the memoryview.", nullptr},
    {"nbytes", memory_nbytes_get, nullptr, "The amount of space in bytes that the array would use.", nullptr},
    {"readonly", memory_readonly_get, nullptr, "A bool indicating whether the memory is read only.", nullptr},
    {"itemsize", memory_itemsize_get, nullptr, "The size in bytes of each element of the memoryview.", nullptr},
    {"format", memory_format_get, nullptr, "A string containing the format of each element.", nullptr},
    {"ndim", memory_ndim_get, nullptr, "The number of dimensions of the memory.", nullptr},
    {"shape", memory_shape_get, nullptr, "A tuple of ndim integers giving the shape of the memory.", nullptr},
    {"strides", memory_strides_get, nullptr, "A tuple of ndim integers giving the size in bytes per step.",
     nullptr},
    {"suboffsets", memory_suboffsets_get, nullptr, "A tuple of integers used internally for PIL-style arrays.",
     nullptr},
    {"c_contiguous", memory_c_contiguous_get, nullptr, "A bool indicating whether the memory is C contiguous.",
     nullptr},
    {"f_contiguous", memory_f_contiguous_get, nullptr,
     "A bool indicating whether the memory is Fortran contiguous.", nullptr},
    {"contiguous", memory_contiguous_get, nullptr, "A bool indicating whether the memory is contiguous.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static TalMethodDef memory_methods[] = {
    {"release", (TalCFunction)memory_release, METH_NOARGS,
     "release($self, /)\n--\n\nRelease the underlying buffer exposed by the memoryview object."},
    {"tobytes", _TalCFunction_CAST(memory_tobytes), METH_FASTCALL | METH_KEYWORDS,
     "tobytes($self, /, order='C')\n--\n\nReturn the data in the buffer as a byte string."},
    {"hex", _TalCFunction_CAST(memory_hex), METH_FASTCALL | METH_KEYWORDS,
     "hex($self, /, sep=<unrepresentable>, bytes_per_sep=1)\n--\n\n"
     "Return the data in the buffer as a str of hexadecimal numbers."},
    {"tolist", (TalCFunction)memory_tolist, METH_NOARGS,
     "tolist($self, /)\n--\n\nReturn the data in the buffer as a list of elements."},
    {"cast", _TalCFunction_CAST(memory_cast), METH_FASTCALL | METH_KEYWORDS,
     "cast($self, /, format, shape=<unrepresentable>)\n--\n\nCast a memoryview to a new format or shape."},
    {"toreadonly", (TalCFunction)memory_toreadonly, METH_NOARGS,
     "toreadonly($self, /)\n--\n\nReturn a readonly version of the memoryview."},
    {"count", (TalCFunction)memory_count, METH_O,
     "count($self, value, /)\n--\n\nCount the number of occurrences of a value."},
    {"index", _TalCFunction_CAST(memory_index), METH_FASTCALL,
     "index($self, value, start=0, stop=sys.maxsize, /)\n--\n\nReturn the index of the first occurrence of a value."},
    {"__enter__", (TalCFunction)memory_enter, METH_NOARGS, nullptr},
    {"__exit__", (TalCFunction)memory_exit, METH_VARARGS,
     "__exit__($self, /, *exc_info)\n--\n\nRelease the underlying buffer exposed by the memoryview object."},
    {nullptr, nullptr, 0, nullptr},
};

static TalBufferProcs memory_as_buffer = {
    .bf_getbuffer = memory_getbuf,
    .bf_releasebuffer = memory_releasebuf,
};

static TalMappingMethods memory_as_mapping = {
    .mp_length = memory_length,
    .mp_subscript = memory_subscript,
    .mp_ass_subscript = memory_ass_sub,
};

static TalSequenceMethods memory_as_sequence = {
    .sq_length = memory_length,
    .sq_item = memory_item,
};

TalTypeObject TalMemoryView_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "memoryview",
    .tp_basicsize = (Tal_ssize_t)offsetof(TalMemoryViewObject, ob_array),
    .tp_itemsize = sizeof(Tal_ssize_t),
    .tp_dealloc = memory_dealloc,
    .tp_repr = memory_repr,
    .tp_as_sequence = &memory_as_sequence,
    .tp_as_mapping = &memory_as_mapping,
    .tp_hash = memory_hash,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_as_buffer = &memory_as_buffer,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_SEQUENCE,
    .tp_doc = "Create a new memoryview object which references the given object.",
    .tp_traverse = memory_traverse,
    .tp_clear = memory_clear,
    .tp_richcompare = memory_richcompare,
    .tp_weaklistoffset = offsetof(TalMemoryViewObject, weakreflist),
    .tp_iter = memory_iter,
    .tp_methods = memory_methods,
    .tp_getset = memory_getsetlist,
    .tp_new = memory_new,
    .tp_free = TalObject_GC_Del,
};

int _TalMemoryView_InitTypes(void) {
    if (TalType_Ready(&_TalManagedBuffer_Type) < 0 || TalType_Ready(&TalMemoryView_Type) < 0 ||
        TalType_Ready(&_TalMemoryIter_Type) < 0) {
        return -1;
    }
    return 0;
}
