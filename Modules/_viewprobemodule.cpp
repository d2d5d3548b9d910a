/* _viewprobe: an N-dimensional array that exercises the buffer protocol.

   `ndarray` either owns a stack of base records (each a packed byte store
   built from values with the struct module, with the view that describes
   it) or re-exports the buffer of another object through one record
   embedded in the object. It answers every combination of request flags,
   can be told to fail or to misbehave, and keeps a count of the views
   exported from each record: push and pop change the structure only while
   nothing is exported (or, with ND_VAREXPORT, push always may, and a
   record that is no longer the head is freed by its last release).
   `staticarray` exports one fixed buffer, in legacy mode without an owner.
   The module functions probe single buffer routines of the runtime.

   Single-phase module; its state (the struct module, struct.Struct,
   struct.calcsize and the default format "B") lives in file globals. Built
   by Modules/cmake/_viewprobe.cmake. */
#include "Tal.h"
#include "struct_record.h"

#include <cstring>

namespace {

/* ---- flags and records ---------------------------------------------------- */

constexpr int ND_MAX_NDIM = 128;
// Belongs to the array and not to a record: ndarray_init moves this bit into the object's own
// flags and strips it before the record is built, and push refuses it. A record in the stack
// therefore does not carry it.
constexpr int ND_VAREXPORT = 0x001;
constexpr int ND_WRITABLE = 0x002;
// On input it asks default_strides for column-major strides. Afterwards shape_record clears it and
// sets it again from what the runtime reports, so a packed one-dimensional array ends up with both
// this bit and ND_C, whichever one was asked for.
constexpr int ND_FORTRAN = 0x004;
constexpr int ND_SCALAR = 0x008;
// On input it makes shape_record call convert_to_pil; on a re-exporter it is set when the view
// taken has suboffsets. While it is set, getbuf refuses requests that do not include
// TalBUF_INDIRECT, because such a consumer would not follow the row pointers.
constexpr int ND_PIL = 0x010;
// Has an effect on re-exporters only, since getbuf tests it together with a non-null view.obj. The
// request then goes to the wrapped object, which becomes the owner of the resulting view, so this
// array neither counts the export nor sees its release.
constexpr int ND_REDIRECT = 0x020;
constexpr int ND_GETBUF_FAIL = 0x040;
// Works only together with ND_GETBUF_FAIL: the forced failure then leaves a bogus non-null pointer
// in view->obj instead of null.
constexpr int ND_GETBUF_UNDEFINED = 0x080;
constexpr int ND_C = 0x100;          /* the view is C-contiguous */
constexpr int ND_OWN_ARRAYS = 0x200; /* a re-exporter owns shape, strides and suboffsets */
/* A re-exporter owns the suboffsets that add_suboffsets() gave it. */
constexpr int ND_OWN_SUBOFFSETS = 0x400;
constexpr int ND_DEFAULT = 0x10000; /* getbuf not given */

// A view of zero dimensions counts as contiguous in every order, so the scalar bit is part of each
// of these masks. Test contiguity through the masks and not through ND_C or ND_FORTRAN alone.
constexpr int ND_C_OR_SCALAR = ND_SCALAR | ND_C;
constexpr int ND_F_OR_SCALAR = ND_SCALAR | ND_FORTRAN;
constexpr int ND_ANY_CONTIG = ND_SCALAR | ND_FORTRAN | ND_C;

// Compares with the whole mask because a request constant may combine several bits: a plain
// non-zero test would take a request for a part of them as a request for all.
bool request_has(int request, int bits) { return (request & bits) == bits; }

// One layer of the stack. next leads to the older record and prev to the newer one, and the head
// has no prev. A stacked record owns its data and the format, shape, strides and suboffsets of its
// view, which record_free releases together.
struct BaseRecord {
    BaseRecord *next;
    BaseRecord *prev;
    // Size of the whole store in bytes, including the pointer area that convert_to_pil puts in
    // front. A re-exporter has no store and keeps -1 here and in offset.
    Tal_ssize_t data_len;
    Tal_ssize_t offset;
    char *data;
    int flags;
    // Raised by getbuf once nothing can fail any more and lowered by releasebuf through
    // view.internal. On a re-exporter it only grows, because releasebuf returns early there and
    // push and pop refuse such an array before looking at it.
    Tal_ssize_t exports;
    // The template that getbuf copies for every consumer. Its obj stays null in a stacked record
    // and names the wrapped object in a re-exporter; its internal points back at the record, so a
    // consumer's copy can find the record again on release.
    Tal_buffer view;
};

// The array works in one of two modes told apart by head alone: null before a successful init, the
// address of the embedded record when re-exporting, otherwise the newest record of a
// heap-allocated stack.
struct NDArrayObject {
    TalObject_HEAD
    int flags; /* only ND_VAREXPORT */
    BaseRecord reexport_record;
    BaseRecord *head;
};

struct StaticArrayObject {
    TalObject_HEAD
    int legacy_mode;
};

// These four are owned references that import_struct sets together, once, and keeps.
// vp_simple_format also serves as a marker: ndarray_init compares the format argument with it by
// identity to learn whether a format was passed.
TalObject *vp_struct_module;
TalObject *vp_struct_type;
TalObject *vp_calcsize;
TalObject *vp_simple_format;

extern TalTypeObject NDArray_Type;
extern TalTypeObject StaticArray_Type;
extern TalTypeObject ViewCopy_Type;

NDArrayObject *nd_cast(TalObject *op) { return reinterpret_cast<NDArrayObject *>(op); }
// The mode is read from the address, so the embedded record must never enter the linked stack or
// reach record_free, which would pass memory inside the object to TalMem_Free.
bool nd_is_reexport(const NDArrayObject *nd) { return nd->head == &nd->reexport_record; }

// For stacked records only, once unlinked and no longer exported: consumers' views point straight
// into these arrays. Fields not filled in yet are null from TalMem_Calloc, so a half-built record
// can be dropped here too.
void record_free(BaseRecord *rec) {
    TalMem_Free(rec->data);
    TalMem_Free(rec->view.format);
    TalMem_Free(rec->view.shape);
    TalMem_Free(rec->view.strides);
    TalMem_Free(rec->view.suboffsets);
    TalMem_Free(rec);
}

// Works for the head and for a record in the middle, which the last release of an older record
// needs. It leaves the next and prev of rec itself as they were, so a caller walking the stack
// must read them first.
void record_unlink(NDArrayObject *nd, BaseRecord *rec) {
    if (rec->prev != nullptr) {
        rec->prev->next = rec->next;
    } else {
        nd->head = rec->next;
    }
    if (rec->next != nullptr) {
        rec->next->prev = rec->prev;
    }
}

/* The first extent of a view; a view without a shape counts its items. */
Tal_ssize_t view_extent0(const Tal_buffer *view) {
    if (view->shape != nullptr) {
        return view->shape[0];
    }
    // The itemsize test avoids a division by zero; such a view counts as having no items. For
    // example, a length of 12 with an itemsize of 4 gives 3.
    return view->itemsize > 0 ? view->len / view->itemsize : 0;
}

Tal_ssize_t view_stride0(const Tal_buffer *view) {
    return view->strides != nullptr ? view->strides[0] : view->itemsize;
}

// Takes the address already advanced by index times stride. A suboffset of zero or more means that
// a pointer is stored there, so 16 makes the result the stored pointer plus 16; a negative
// suboffset, or no array of them, means the address is the element itself.
char *follow(char *ptr, const Tal_ssize_t *suboffsets, int dim) {
    if (suboffsets != nullptr && suboffsets[dim] >= 0) {
        char *target;
        // Copied bytewise rather than dereferenced, because the slot is plain buffer memory with
        // no promise about alignment or type.
        std::memcpy(&target, ptr, sizeof target);
        ptr = target + suboffsets[dim];
    }
    return ptr;
}

// For shape (2, 3) and an itemsize of 4 this gives (12, 4) in row-major order and (4, 8) in
// column-major order. out needs room for ndim entries, and the products are not checked for
// overflow here.
void default_strides(int ndim, const Tal_ssize_t *shape, Tal_ssize_t itemsize, bool fortran, Tal_ssize_t *out) {
    // Without this return the row-major branch would write to out[-1].
    if (ndim == 0) {
        return;
    }
    if (fortran) {
        out[0] = itemsize;
        for (int i = 1; i < ndim; i++) {
            out[i] = out[i - 1] * shape[i - 1];
        }
    } else {
        out[ndim - 1] = itemsize;
        for (int i = ndim - 2; i >= 0; i--) {
            out[i] = out[i + 1] * shape[i + 1];
        }
    }
}

/* A view's geometry with shape and strides always present (a view without
   a shape is one dimension of length / itemsize items). */
struct Geometry {
    // May differ from the ndim of the view: a view without a shape is flattened to one dimension.
    // Loops over these arrays should use this count.
    int ndim;
    const Tal_ssize_t *shape;
    const Tal_ssize_t *strides;
    const Tal_ssize_t *suboffsets;
    // shape and strides may point at these members of the same object, so hand a Geometry on by
    // reference; a copy would go on pointing into the original.
    Tal_ssize_t own_shape[1];
    Tal_ssize_t own_strides[ND_MAX_NDIM];

    explicit Geometry(const Tal_buffer *view)
        : ndim(view->ndim), shape(view->shape), strides(view->strides), suboffsets(view->suboffsets) {
        if (shape == nullptr && ndim > 0) {
            ndim = 1;
            own_shape[0] = view_extent0(view);
            shape = own_shape;
        }
        // Missing strides mean packed row-major items by the rules of the buffer protocol. The
        // shape has to be settled first, because the strides are computed from it.
        if (strides == nullptr && ndim > 0) {
            default_strides(ndim, shape, view->itemsize, false, own_strides);
            strides = own_strides;
        }
    }
};

/* ---- elements through the struct module ---------------------------------------- */

/* Number of values one use of the Struct packs (read from its head). */
Tal_ssize_t struct_values(TalObject *structobj) { return TalStructRecord_ItemCount(structobj); }

// Types accepted bare for a format with one value. Anything else has to come wrapped in a list or
// tuple, even when it holds a single value.
bool is_single_value(TalObject *item) {
    return TalLong_Check(item) || TalBytes_Check(item) || TalFloat_Check(item);
}

/* pack_into(view, offset, item), spreading a list or tuple over the values
   of a format that packs several. */
int pack_with(TalObject *pack_into, Tal_ssize_t nvalues, TalObject *mview, Tal_ssize_t offset, TalObject *item) {
    TalObject *args;
    // A format such as "H" takes a bare 7 here, while [7] goes through the branch below and packs
    // the same value. A format such as "BH" packs two values and accepts only a list or tuple of
    // exactly two.
    if (nvalues == 1 && is_single_value(item)) {
        args = TalTuple_New(3);
        if (args == nullptr) {
            return -1;
        }
        TalTuple_SET_ITEM(args, 2, Tal_NewRef(item));
    } else {
        if ((!TalList_Check(item) && !TalTuple_Check(item)) || Tal_SIZE(item) != nvalues) {
            TalErr_SetString(TalExc_ValueError, "mismatch between initializer element and format string");
            return -1;
        }
        args = TalTuple_New(2 + nvalues);
        if (args == nullptr) {
            return -1;
        }
        for (Tal_ssize_t k = 0; k < nvalues; k++) {
            TalObject *v = TalList_Check(item) ? TalList_GET_ITEM(item, k) : TalTuple_GET_ITEM(item, k);
            TalTuple_SET_ITEM(args, 2 + k, Tal_NewRef(v));
        }
    }
    // Slots 0 and 1 of the tuple are still null if this fails; dropping a partly filled tuple is
    // allowed, so one decref cleans up the values stored so far.
    TalObject *off = TalLong_FromSsize_t(offset);
    if (off == nullptr) {
        Tal_DECREF(args);
        return -1;
    }
    TalTuple_SET_ITEM(args, 0, Tal_NewRef(mview));
    TalTuple_SET_ITEM(args, 1, off);
    TalObject *result = TalObject_Call(pack_into, args, nullptr);
    Tal_DECREF(args);
    if (result == nullptr) {
        return -1;
    }
    Tal_DECREF(result);
    return 0;
}

/* The Struct for format (a str or bytes) and its bound pack_into. */
int struct_packer(TalObject *format, TalObject **structobj, TalObject **pack_into) {
    *structobj = TalObject_CallOneArg(vp_struct_type, format);
    // On every failure the caller has nothing to release: what was obtained is cleared again. On
    // success the caller owns both the Struct and the bound method.
    if (*structobj == nullptr) {
        return -1;
    }
    /* The value count is read from the object's head: it must be a Struct. */
    if (!TalObject_TypeCheck(*structobj, reinterpret_cast<TalTypeObject *>(vp_struct_type))) {
        TalErr_SetString(TalExc_TypeError, "struct.Struct() did not return a Struct object");
        Tal_CLEAR(*structobj);
        return -1;
    }
    *pack_into = TalObject_GetAttrString(*structobj, "pack_into");
    if (*pack_into == nullptr) {
        Tal_CLEAR(*structobj);
        return -1;
    }
    return 0;
}

// Takes over the reference to tuple and returns a new one, which is either the only item or the
// tuple itself. A null passes through with its error still set, so the result of a call can be
// handed in directly.
TalObject *unwrap_single(TalObject *tuple) {
    if (tuple != nullptr && TalTuple_Check(tuple) && TalTuple_GET_SIZE(tuple) == 1) {
        TalObject *item = Tal_NewRef(TalTuple_GET_ITEM(tuple, 0));
        Tal_DECREF(tuple);
        return item;
    }
    return tuple;
}

// Reads one item at ptr, which must already be the final address with suboffsets followed. A
// format of one value gives that value, a format of several gives the tuple.
TalObject *unpack_element(const char *ptr, const char *format, Tal_ssize_t itemsize) {
    // A missing format stands for unsigned bytes, so the itemsize has to be replaced as well:
    // struct would otherwise be shown more bytes than "B" describes.
    if (format == nullptr) {
        format = "B";
        itemsize = 1;
    }
    TalObject *mview = TalMemoryView_FromMemory(const_cast<char *>(ptr), itemsize, TalBUF_READ);
    if (mview == nullptr) {
        return nullptr;
    }
    TalObject *result = TalObject_CallMethod(vp_struct_module, "unpack_from", "sO", format, mview);
    Tal_DECREF(mview);
    return unwrap_single(result);
}

// The writing counterpart of unpack_element. It builds a Struct for each call, which suits single
// assignments; pack_items creates one Struct and reuses it for a whole sequence.
int pack_element(char *ptr, TalObject *item, const char *format, Tal_ssize_t itemsize) {
    TalObject *fmt = format != nullptr ? TalUnicode_FromString(format) : Tal_NewRef(vp_simple_format);
    if (fmt == nullptr) {
        return -1;
    }
    TalObject *structobj, *pack_into;
    int rc = struct_packer(fmt, &structobj, &pack_into);
    Tal_DECREF(fmt);
    if (rc < 0) {
        return -1;
    }
    // The memory view spans exactly one item, so pack_into refuses to write past it when the
    // format needs more bytes than itemsize.
    TalObject *mview = TalMemoryView_FromMemory(ptr, itemsize, TalBUF_WRITE);
    if (mview != nullptr) {
        rc = pack_with(pack_into, struct_values(structobj), mview, 0, item);
        Tal_DECREF(mview);
    } else {
        rc = -1;
    }
    Tal_DECREF(pack_into);
    Tal_DECREF(structobj);
    return rc;
}

/* ---- building records ---------------------------------------------------- */

Tal_ssize_t *sizes_from_sequence(TalObject *seq, int ndim, bool is_shape) {
    // Allocates at least one entry, so that a null result means lack of memory and not a
    // zero-sized request. The caller must have checked that seq is a list or tuple and holds at
    // least ndim items.
    Tal_ssize_t *out =
        static_cast<Tal_ssize_t *>(TalMem_Malloc(sizeof(Tal_ssize_t) * (size_t)(ndim > 0 ? ndim : 1)));
    if (out == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    for (int i = 0; i < ndim; i++) {
        TalObject *v = TalList_Check(seq) ? TalList_GET_ITEM(seq, i) : TalTuple_GET_ITEM(seq, i);
        if (!TalLong_Check(v)) {
            TalErr_Format(TalExc_ValueError, "elements of %s must be integers", is_shape ? "shape" : "strides");
            TalMem_Free(out);
            return nullptr;
        }
        out[i] = TalLong_AsSsize_t(v);
        // -1 is both the error value and a legal stride, for instance when one-byte items are
        // walked backwards, so only a pending exception tells the two apart.
        if (out[i] == -1 && TalErr_Occurred()) {
            TalMem_Free(out);
            return nullptr;
        }
        if (is_shape && out[i] < 0) {
            TalErr_SetString(TalExc_ValueError, "elements of shape must be integers >= 0");
            TalMem_Free(out);
            return nullptr;
        }
    }
    return out;
}

/* Packs the items into the store, item i at byte i * itemsize. */
int pack_items(BaseRecord *rec, TalObject *items, TalObject *format, Tal_ssize_t itemsize) {
    // A view over the whole store serves all items, each addressed by its byte offset. It is
    // dropped before the function returns, so none of the store is referenced from here once the
    // record can be freed.
    TalObject *mview = TalMemoryView_FromMemory(rec->data, rec->data_len, TalBUF_WRITE);
    if (mview == nullptr) {
        return -1;
    }
    TalObject *structobj, *pack_into;
    if (struct_packer(format, &structobj, &pack_into) < 0) {
        Tal_DECREF(mview);
        return -1;
    }
    Tal_ssize_t nvalues = struct_values(structobj);
    int rc = 0;
    /* pack_into may run code that changes the items: re-read the length. */
    for (Tal_ssize_t i = 0; rc == 0 && i < Tal_SIZE(items) && (i + 1) * itemsize <= rec->data_len; i++) {
        TalObject *item = TalList_Check(items) ? TalList_GET_ITEM(items, i) : TalTuple_GET_ITEM(items, i);
        // Holds the item across the call, since code run by pack_into could remove it from the
        // list and drop its last reference.
        Tal_INCREF(item);
        rc = pack_with(pack_into, nvalues, mview, i * itemsize, item);
        Tal_DECREF(item);
    }
    Tal_DECREF(pack_into);
    Tal_DECREF(structobj);
    Tal_DECREF(mview);
    return rc;
}

/* The range [imin, imax] of byte offsets that the array's elements start
   at, relative to its first element. */
bool extent_range(int ndim, const Tal_ssize_t *shape, const Tal_ssize_t *strides, Tal_ssize_t *imin,
                  Tal_ssize_t *imax) {
    *imin = *imax = 0;
    for (int i = 0; i < ndim; i++) {
        Tal_ssize_t span;
        // Negative and positive spans are summed apart. Shape (2, 3) with strides (12, -4) gives
        // spans of 12 and -8, so the range is [-8, 12]. The caller must rule out zero extents
        // first, because shape - 1 would turn the sign of the span around.
        Tal_ssize_t *sum = strides[i] <= 0 ? imin : imax;
        /* A span that does not fit a size cannot lie inside any store. */
        if (__builtin_mul_overflow(strides[i], shape[i] - 1, &span) || __builtin_add_overflow(*sum, span, sum)) {
            return false;
        }
    }
    return true;
}

/* Moves the store behind an area of one pointer per row of dimension 0 and
   gives dimension 0 a suboffset, so every row is reached through its
   pointer. */
int convert_to_pil(BaseRecord *rec) {
    // Runs last in shape_record, when shape and strides have been checked against the store. All
    // memory is obtained before anything is changed, so on failure the record is still whole and
    // record_free can take it.
    Tal_buffer *view = &rec->view;
    Tal_ssize_t extent0 = view->shape[0];
    Tal_ssize_t area = (extent0 * 8 + 7) / 8 * 8;
    char *store = static_cast<char *>(TalMem_Malloc((size_t)(area + rec->data_len)));
    Tal_ssize_t *suboffsets = static_cast<Tal_ssize_t *>(TalMem_Malloc(sizeof(Tal_ssize_t) * (size_t)view->ndim));
    if (store == nullptr || suboffsets == nullptr) {
        TalMem_Free(store);
        TalMem_Free(suboffsets);
        TalErr_NoMemory();
        return -1;
    }
    // The items follow the pointer area unchanged. Three rows give an area of 24 bytes, and the
    // old byte b is found at store + 24 + b.
    std::memcpy(store + area, rec->data, (size_t)rec->data_len);
    TalMem_Free(rec->data);
    rec->data = store;
    rec->data_len += area;
    Tal_ssize_t imin = 0, suboffset0 = 0;
    for (int i = 0; i < view->ndim; i++) {
        if (view->shape[i] == 0) {
            break;
        }
        // Negative strides reach below the first element. imin collects that distance for all
        // dimensions, suboffset0 only for the inner ones, because the distance in dimension 0 is
        // expressed by the order in which the pointers are walked.
        if (view->strides[i] <= 0) {
            Tal_ssize_t span = view->strides[i] * (view->shape[i] - 1);
            imin += span;
            if (i > 0) {
                suboffset0 += span;
            }
        }
    }
    Tal_ssize_t step0 = view->strides[0] < 0 ? -view->strides[0] : view->strides[0];
    // The pointers are written in ascending order of address, each one aimed at the lowest byte of
    // its row. With one-byte items, shape (2, 3), strides (-3, 1) and offset 3, imin is -3 and the
    // pointers lead to old bytes 0 and 3.
    for (Tal_ssize_t k = 0; k < extent0; k++) {
        char *row = store + area + rec->offset + imin + k * step0;
        std::memcpy(store + k * 8, &row, sizeof row);
    }
    // Brings a row pointer from the lowest byte back to the first element. With strides (3, -1),
    // shape (2, 3) and offset 2, the first pointer leads to byte 0 and the suboffset of 2 then
    // reaches byte 2, where the row starts.
    suboffsets[0] = -suboffset0;
    for (int i = 1; i < view->ndim; i++) {
        suboffsets[i] = -1;
    }
    view->suboffsets = suboffsets;
    view->buf = store;
    // For reversed rows the view starts at the last pointer and steps backwards. In the example
    // with strides (-3, 1), row 0 is read through the second pointer and so begins at old byte 3,
    // as it did before.
    if (view->strides[0] < 0) {
        view->strides[0] = -8;
        view->buf = store + (extent0 - 1) * 8;
    } else {
        view->strides[0] = 8;
    }
    // A view with suboffsets is not contiguous for the runtime, and the flags must say the same or
    // getbuf and the contiguity attributes would report a mismatch.
    rec->flags &= ~(ND_C | ND_FORTRAN);
    rec->offset = 0;
    return 0;
}

int contiguity_flags(const Tal_buffer *view) {
    int flags = 0;
    if (TalBuffer_IsContiguous(view, 'C')) {
        flags |= ND_C;
    }
    if (TalBuffer_IsContiguous(view, 'F')) {
        flags |= ND_FORTRAN;
    }
    return flags;
}

/* Fills the dimensions of a new record; the store is packed already. */
int shape_record(BaseRecord *rec, TalObject *shape, TalObject *strides, Tal_ssize_t itemsize) {
    // On failure the arrays allocated so far stay in the view, and the caller frees them with the
    // whole record.
    Tal_buffer *view = &rec->view;
    int ndim = view->ndim;
    view->shape = sizes_from_sequence(shape, ndim, true);
    if (view->shape == nullptr) {
        return -1;
    }
    if (strides != nullptr) {
        view->strides = sizes_from_sequence(strides, ndim, false);
    } else {
        view->strides = static_cast<Tal_ssize_t *>(TalMem_Malloc(sizeof(Tal_ssize_t) * (size_t)ndim));
        if (view->strides == nullptr) {
            TalErr_NoMemory();
        } else {
            default_strides(ndim, view->shape, itemsize, rec->flags & ND_FORTRAN, view->strides);
        }
    }
    if (view->strides == nullptr) {
        return -1;
    }
    bool empty = false;
    Tal_ssize_t len = itemsize;
    for (int i = 0; i < ndim; i++) {
        if (view->strides[i] % itemsize != 0) {
            TalErr_SetString(TalExc_ValueError, "strides must be a multiple of itemsize");
            return -1;
        }
        empty = empty || view->shape[i] == 0;
        // The logical length, which need not match the store: shape (2, 3) with 4-byte items gives
        // 24 even if strides of zero make all elements share one item. An extent of zero makes it
        // 0.
        if (__builtin_mul_overflow(len, view->shape[i], &len)) {
            TalErr_SetString(TalExc_ValueError, "invalid combination of buffer, shape and strides");
            return -1;
        }
    }
    // An array with a zero extent touches no byte, so its strides are not limited. Otherwise every
    // element must lie inside the store: with 24 bytes, offset 8, 4-byte items, shape 3 and stride
    // -4, imin is -8, which is just allowed, and imax is 0, below its limit of 12.
    if (!empty) {
        Tal_ssize_t imin, imax;
        if (!extent_range(ndim, view->shape, view->strides, &imin, &imax) || imin < -rec->offset ||
            imax > rec->data_len - rec->offset - itemsize) {
            TalErr_SetString(TalExc_ValueError, "invalid combination of buffer, shape and strides");
            return -1;
        }
    }
    view->buf = rec->data + rec->offset;
    view->len = len;
    // The caller's wish for an order has done its work in the default strides. From here on the
    // bits describe the actual layout, which getbuf compares with the runtime's answer on each
    // export.
    rec->flags &= ~(ND_C | ND_FORTRAN);
    rec->flags |= contiguity_flags(view);
    if (rec->flags & ND_PIL) {
        return convert_to_pil(rec);
    }
    return 0;
}

BaseRecord *build_base_record(TalObject *items, TalObject *shape, TalObject *strides, Tal_ssize_t offset,
                              TalObject *format, int flags) {
    // Returns an unlinked record with no exports, owned by the caller, or null with an exception.
    // All arguments are borrowed. The cheap checks of shape and strides come first, then the item
    // size, and only then is memory taken.
    if (!TalList_Check(shape) && !TalTuple_Check(shape)) {
        TalErr_SetString(TalExc_TypeError, "shape must be a list or a tuple");
        return nullptr;
    }
    Tal_ssize_t ndim = Tal_SIZE(shape);
    if (ndim > ND_MAX_NDIM) {
        TalErr_Format(TalExc_ValueError, "ndim must not exceed %d", ND_MAX_NDIM);
        return nullptr;
    }
    if (strides != nullptr) {
        if (!TalList_Check(strides) && !TalTuple_Check(strides)) {
            TalErr_SetString(TalExc_TypeError, "strides must be a list or a tuple");
            return nullptr;
        }
        // An empty strides sequence means the same as none, so the default strides apply and
        // ND_FORTRAN stays allowed.
        if (Tal_SIZE(strides) == 0) {
            strides = nullptr;
        } else if (flags & ND_FORTRAN) {
            TalErr_SetString(TalExc_TypeError, "ND_FORTRAN cannot be used together with strides");
            return nullptr;
        } else if (Tal_SIZE(strides) != ndim) {
            TalErr_SetString(TalExc_ValueError, "len(shape) != len(strides)");
            return nullptr;
        }
    }
    TalObject *size = TalObject_CallOneArg(vp_calcsize, format);
    if (size == nullptr) {
        return nullptr;
    }
    Tal_ssize_t itemsize = TalLong_AsSsize_t(size);
    Tal_DECREF(size);
    if (itemsize == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    if (itemsize <= 0) {
        TalErr_SetString(TalExc_ValueError, "itemsize must not be zero");
        return nullptr;
    }
    TalObject *seq;
    if (ndim == 0) {
        // For a zero-dimensional array the argument is the element itself. Wrapping it in a tuple
        // lets the length check and pack_items treat it as a sequence of one.
        seq = TalTuple_Pack(1, items);
        if (seq == nullptr) {
            return nullptr;
        }
    } else {
        if (!TalList_Check(items) && !TalTuple_Check(items)) {
            TalErr_SetString(TalExc_TypeError, "items must be a list or a tuple");
            return nullptr;
        }
        seq = Tal_NewRef(items);
    }
    BaseRecord *rec = nullptr;
    Tal_ssize_t n = Tal_SIZE(seq);
    Tal_ssize_t nbytes = 0;
    if (n == 0) {
        TalErr_SetString(TalExc_ValueError, "initializer list or tuple must not be empty");
    } else if (offset % itemsize != 0) {
        // offset counts bytes, and at least one whole item must follow it. Six 2-byte items make
        // 12 bytes, so offset 10 is accepted and 12 is not. nbytes receives its value inside this
        // condition, which is why the order of the tests matters.
        TalErr_SetString(TalExc_ValueError, "offset must be a multiple of itemsize");
    } else if (offset < 0 || __builtin_mul_overflow(n, itemsize, &nbytes) || nbytes < offset + itemsize) {
        TalErr_SetString(TalExc_ValueError, "offset out of bounds");
    } else {
        // Zeroed memory gives null links, pointers and view.obj and an export count of 0. The
        // cleanup paths and the test for a re-exporter in getbuf depend on that.
        rec = static_cast<BaseRecord *>(TalMem_Calloc(1, sizeof(BaseRecord)));
        if (rec != nullptr) {
            rec->data = static_cast<char *>(TalMem_Calloc(1, (size_t)nbytes));
        }
        if (rec == nullptr || rec->data == nullptr) {
            TalMem_Free(rec);
            rec = nullptr;
            TalErr_NoMemory();
        }
    }
    if (rec == nullptr) {
        Tal_DECREF(seq);
        return nullptr;
    }
    rec->data_len = nbytes;
    rec->offset = offset;
    rec->flags = flags;
    // Until the items are packed the view describes the store as plain bytes. The real geometry is
    // filled in below, once the item size and format can be relied on for this record.
    rec->view.buf = rec->data;
    rec->view.len = nbytes;
    rec->view.itemsize = 1;
    rec->view.ndim = 1;
    rec->view.internal = rec;
    int rc = pack_items(rec, seq, format, itemsize);
    Tal_DECREF(seq);
    if (rc < 0) {
        record_free(rec);
        return nullptr;
    }
    rec->view.itemsize = itemsize;
    rec->view.readonly = !(flags & ND_WRITABLE);
    TalObject *ascii = TalUnicode_Check(format) ? TalUnicode_AsASCIIString(format) : Tal_NewRef(format);
    if (ascii == nullptr || !TalBytes_Check(ascii)) {
        if (ascii != nullptr) {
            TalErr_SetString(TalExc_TypeError, "format must be a str or bytes object");
            Tal_DECREF(ascii);
        }
        record_free(rec);
        return nullptr;
    }
    rec->view.format = static_cast<char *>(TalMem_Malloc((size_t)TalBytes_GET_SIZE(ascii) + 1));
    if (rec->view.format == nullptr) {
        Tal_DECREF(ascii);
        record_free(rec);
        TalErr_NoMemory();
        return nullptr;
    }
    // The extra byte is the terminator that a bytes object keeps behind its contents. The view
    // needs its own C string because the format object may go away before the record does.
    std::memcpy(rec->view.format, TalBytes_AS_STRING(ascii), (size_t)TalBytes_GET_SIZE(ascii) + 1);
    Tal_DECREF(ascii);
    rec->view.ndim = (int)ndim;
    if (ndim == 0) {
        // Indirection needs a dimension 0 whose rows can have pointers, and a scalar has none.
        if (flags & ND_PIL) {
            TalErr_SetString(TalExc_TypeError, "ndim = 0 cannot be used in conjunction with ND_PIL");
            record_free(rec);
            return nullptr;
        }
        rec->view.buf = rec->data + rec->offset;
        rec->view.len = itemsize;
        // The view of a scalar keeps null shape and strides, so code that reads those arrays must
        // test ndim or go through Geometry.
        rec->flags |= ND_SCALAR | ND_C | ND_FORTRAN;
        return rec;
    }
    if (shape_record(rec, shape, strides, itemsize) < 0) {
        record_free(rec);
        return nullptr;
    }
    return rec;
}

/* ---- construction, push and pop ----------------------------------------- */

TalObject *ndarray_new(TalTypeObject *type, TalObject *, TalObject *) {
    // Ignores its arguments, which lets reexport_of call it with nulls. A null head marks the
    // array as not initialised, and nd_check turns that state into a ValueError for the methods.
    NDArrayObject *nd = reinterpret_cast<NDArrayObject *>(type->tp_alloc(type, 0));
    if (nd == nullptr) {
        return nullptr;
    }
    nd->flags = 0;
    std::memset(&nd->reexport_record, 0, sizeof nd->reexport_record);
    nd->head = nullptr;
    return reinterpret_cast<TalObject *>(nd);
}

void ndarray_clear_records(NDArrayObject *nd) {
    if (nd->head == nullptr) {
        return;
    }
    if (nd_is_reexport(nd)) {
        Tal_buffer *view = &nd->reexport_record.view;
        int flags = nd->reexport_record.flags;
        // The two ownership bits are alternatives: add_suboffsets sets ND_OWN_SUBOFFSETS only when
        // ND_OWN_ARRAYS is absent. Private arrays are freed here because the exporter behind the
        // view knows nothing of them.
        if (flags & ND_OWN_ARRAYS) {
            TalMem_Free(view->shape);
            TalMem_Free(view->strides);
            TalMem_Free(view->suboffsets);
        } else if (flags & ND_OWN_SUBOFFSETS) {
            TalMem_Free(view->suboffsets);
        }
        TalBuffer_Release(view);
    } else {
        // Export counts need no look here. Each view exported from the stack holds a reference to
        // the array in its obj, so deallocation cannot begin while one is alive.
        BaseRecord *rec = nd->head;
        while (rec != nullptr) {
            BaseRecord *next = rec->next;
            record_free(rec);
            rec = next;
        }
    }
    nd->head = nullptr;
}

void ndarray_dealloc(TalObject *op) {
    ndarray_clear_records(nd_cast(op));
    Tal_TYPE(op)->tp_free(op);
}

/* Re-export mode: the embedded record holds obj's view. */
int init_reexport(NDArrayObject *nd, TalObject *obj, int flags, int getbuf) {
    BaseRecord *rec = &nd->reexport_record;
    std::memset(rec, 0, sizeof *rec);
    if (TalObject_GetBuffer(obj, &rec->view, getbuf == ND_DEFAULT ? TalBUF_FULL_RO : getbuf) < 0) {
        // A failing exporter may leave anything in obj, as ND_GETBUF_UNDEFINED shows on purpose.
        // head also stays null, so the later cleanup does not release a view that was never
        // obtained.
        rec->view.obj = nullptr;
        return -1;
    }
    rec->data_len = -1;
    rec->offset = -1;
    const Tal_buffer *view = &rec->view;
    int own = view->readonly ? 0 : ND_WRITABLE;
    if (view->ndim == 0) {
        own |= ND_SCALAR;
    }
    if (view->suboffsets != nullptr) {
        own |= ND_PIL;
    }
    own |= contiguity_flags(view);
    // The describing bits come from the view that was obtained, not from the caller. ndarray_init
    // lets only ND_REDIRECT through in flags, and reexport_of passes 0.
    rec->flags = own | flags;
    // Set last, because a non-null head is what makes ndarray_clear_records release the view.
    nd->head = rec;
    return 0;
}

int ndarray_init(TalObject *op, TalObject *args, TalObject *kwds) {
    static char *const kwlist[] = {(char *)"obj",    (char *)"shape", (char *)"strides", (char *)"offset",
                                   (char *)"format", (char *)"flags", (char *)"getbuf",  nullptr};
    NDArrayObject *nd = nd_cast(op);
    TalObject *obj, *shape = nullptr, *strides = nullptr, *format = vp_simple_format;
    Tal_ssize_t offset = 0;
    int flags = 0, getbuf = ND_DEFAULT;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "O|OOnOii", kwlist, &obj, &shape, &strides, &offset, &format,
                                      &flags, &getbuf)) {
        return -1;
    }
    if (shape == Tal_None) {
        shape = nullptr;
    }
    if (strides == Tal_None) {
        strides = nullptr;
    }
    /* A second init would leak or free exported records. */
    if (nd->head != nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "ndarray is already initialized");
        return -1;
    }
    // An object that exports a buffer is re-exported only when no shape is given. With a shape it
    // is treated as items instead, so a bytes object with shape () becomes a single scalar
    // element.
    if (TalObject_CheckBuffer(obj) && shape == nullptr) {
        if (strides != nullptr || offset != 0 || format != vp_simple_format || (flags & ~ND_REDIRECT)) {
            TalErr_SetString(TalExc_TypeError,
                             "construction from exporter object only takes 'obj', 'getbuf' and 'flags' arguments");
            return -1;
        }
        return init_reexport(nd, obj, flags, getbuf);
    }
    if (getbuf != ND_DEFAULT) {
        TalErr_SetString(TalExc_TypeError, "getbuf argument only valid for construction from exporter object");
        return -1;
    }
    if (shape == nullptr) {
        TalErr_SetString(TalExc_TypeError,
                         "shape is a required argument when constructing from list, tuple or scalar");
        return -1;
    }
    if (flags & ND_VAREXPORT) {
        nd->flags |= ND_VAREXPORT;
        // The bit is taken out so that the record flags, which Talvo code sees in the flags
        // attribute, hold only properties of the view.
        flags &= ~ND_VAREXPORT;
    }
    BaseRecord *rec = build_base_record(obj, shape, strides, offset, format, flags);
    if (rec == nullptr) {
        return -1;
    }
    nd->head = rec;
    return 0;
}

/* A usable array (init may have failed or been skipped). */
bool nd_check(NDArrayObject *nd) {
    if (nd->head == nullptr) {
        TalErr_SetString(TalExc_ValueError, "ndarray is not initialized");
        return false;
    }
    return true;
}

int refuse_structure_change(NDArrayObject *nd) {
    // Callers must have checked that head is set. The message takes its plural from the count: "1
    // exported buffer", "2 exported buffers".
    Tal_ssize_t n = nd->head->exports;
    TalErr_Format(TalExc_BufferError, "cannot change structure: %zd exported buffer%s", n, n == 1 ? "" : "s");
    return -1;
}

TalObject *ndarray_push(TalObject *op, TalObject *args, TalObject *kwds) {
    static char *const kwlist[] = {(char *)"items",  (char *)"shape",  (char *)"strides",
                                   (char *)"offset", (char *)"format", (char *)"flags",
                                   nullptr};
    NDArrayObject *nd = nd_cast(op);
    TalObject *items, *shape, *strides = nullptr, *format = vp_simple_format;
    Tal_ssize_t offset = 0;
    int flags = 0;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "OO|OnOi", kwlist, &items, &shape, &strides, &offset, &format,
                                      &flags)) {
        return nullptr;
    }
    if (strides == Tal_None) {
        strides = nullptr;
    }
    if (!nd_check(nd)) {
        return nullptr;
    }
    if (flags & ND_VAREXPORT) {
        TalErr_SetString(TalExc_ValueError, "ND_VAREXPORT flag can only be used during object creation");
        return nullptr;
    }
    if (nd_is_reexport(nd)) {
        TalErr_SetString(TalExc_BufferError, "structure of re-exporting object is immutable");
        return nullptr;
    }
    // Checked before building, so a refused push costs nothing, and again afterwards because
    // building can run code that takes or releases views.
    if (!(nd->flags & ND_VAREXPORT) && nd->head->exports > 0) {
        refuse_structure_change(nd);
        return nullptr;
    }
    BaseRecord *rec = build_base_record(items, shape, strides, offset, format, flags);
    if (rec == nullptr) {
        return nullptr;
    }
    /* Building ran Talvo code: the stack may have changed meanwhile. */
    if (nd->head == nullptr || (!(nd->flags & ND_VAREXPORT) && nd->head->exports > 0)) {
        record_free(rec);
        TalErr_SetString(TalExc_RuntimeError, "ndarray changed during push()");
        return nullptr;
    }
    // The old head stays linked below the new one. If nothing is exported from it, it waits there
    // until pop makes it the head again; if it is still exported under ND_VAREXPORT, its last
    // release removes it from the stack instead.
    rec->next = nd->head;
    nd->head->prev = rec;
    nd->head = rec;
    Tal_RETURN_NONE;
}

TalObject *ndarray_pop(TalObject *op, TalObject *) {
    NDArrayObject *nd = nd_cast(op);
    if (!nd_check(nd)) {
        return nullptr;
    }
    if (nd_is_reexport(nd)) {
        TalErr_SetString(TalExc_BufferError, "structure of re-exporting object is immutable");
        return nullptr;
    }
    if (nd->head->exports > 0) {
        refuse_structure_change(nd);
        return nullptr;
    }
    // The last record cannot be popped: a null head would make the array look uninitialised.
    if (nd->head->next == nullptr) {
        TalErr_SetString(TalExc_BufferError, "list only has a single base");
        return nullptr;
    }
    BaseRecord *old = nd->head;
    record_unlink(nd, old);
    record_free(old);
    Tal_RETURN_NONE;
}

/* ---- buffer export ---------------------------------------------------------------- */

const char *export_refusal(const Tal_buffer *base, int flags, int request) {
    // Returns the error text, or null when the request can be met. Records of the stack have shape
    // and strides whenever ndim is above 0, so this first test concerns re-exporters whose own
    // view was taken with a smaller request.
    if (base->ndim > 0 && ((request_has(request, TalBUF_ND) && base->shape == nullptr) ||
                           (request_has(request, TalBUF_STRIDES) && base->strides == nullptr))) {
        return "re-exporter does not provide format, shape or strides";
    }
    if (flags & ND_GETBUF_FAIL) {
        return "ND_GETBUF_FAIL: forced test exception";
    }
    if (request_has(request, TalBUF_WRITABLE) && base->readonly) {
        return "ndarray is not writable";
    }
    if (request_has(request, TalBUF_C_CONTIGUOUS) && !(flags & ND_C_OR_SCALAR)) {
        return "ndarray is not C-contiguous";
    }
    if (request_has(request, TalBUF_F_CONTIGUOUS) && !(flags & ND_F_OR_SCALAR)) {
        return "ndarray is not Fortran contiguous";
    }
    if (request_has(request, TalBUF_ANY_CONTIGUOUS) && !(flags & ND_ANY_CONTIG)) {
        return "ndarray is not contiguous";
    }
    // Without the indirect bit a consumer would read the row pointers as if they were items.
    if (!request_has(request, TalBUF_INDIRECT) && (flags & ND_PIL)) {
        return "ndarray cannot be represented without suboffsets";
    }
    // A consumer that is given no strides computes addresses in packed row-major order, so only
    // such a layout, or a scalar, can be shown to it.
    if (!request_has(request, TalBUF_STRIDES) && !(flags & ND_C_OR_SCALAR)) {
        return "ndarray is not C-contiguous";
    }
    return nullptr;
}

// Checks the finished view, after fields have been dropped, against the flags of the record. The
// negations reduce both sides to 0 or 1, because the flags give bits such as 0x100 while the
// runtime gives a truth value.
bool contiguity_agrees(const Tal_buffer *view, int flags) {
    if (!(flags & ND_C_OR_SCALAR) != !TalBuffer_IsContiguous(view, 'C')) {
        return false;
    }
    if (view->format != nullptr && view->shape != nullptr) {
        return !(flags & ND_F_OR_SCALAR) == !TalBuffer_IsContiguous(view, 'F');
    }
    // Neither format nor shape means the plainest request: the view is then a flat run of bytes,
    // which must be contiguous in both orders. If just one of the two is present, the row-major
    // test above is the only one made.
    if (view->format == nullptr && view->shape == nullptr) {
        return TalBuffer_IsContiguous(view, 'F');
    }
    return true;
}

int ndarray_getbuf(TalObject *op, Tal_buffer *view, int request) {
    NDArrayObject *nd = nd_cast(op);
    if (!nd_check(nd)) {
        return -1;
    }
    // Kept in a local because the count has to be raised on the record whose view is copied.
    BaseRecord *head = nd->head;
    const Tal_buffer *base = &head->view;
    int flags = head->flags;
    if (base->obj != nullptr && (flags & ND_REDIRECT)) {
        return TalObject_GetBuffer(base->obj, view, request);
    }
    *view = *base;
    // Set to null before any failure can be reported, as the buffer protocol expects of a failed
    // export; the copied value would otherwise name the object that a re-exporter wraps.
    view->obj = nullptr;
    if (view->format == nullptr) {
        view->format = const_cast<char *>("B");
    }
    const char *refusal = export_refusal(base, flags, request);
    if (refusal != nullptr) {
        if ((flags & ND_GETBUF_FAIL) && (flags & ND_GETBUF_UNDEFINED)) {
            view->obj = reinterpret_cast<TalObject *>(1); /* what a careless exporter leaves */
        }
        TalErr_SetString(TalExc_BufferError, refusal);
        return -1;
    }
    // Fields the consumer did not ask for are hidden from its copy only; the record keeps them.
    // The arrays that remain are shared with the record, which is why an exported record must not
    // be freed or popped.
    if (!request_has(request, TalBUF_FORMAT)) {
        view->format = nullptr;
    }
    if (!request_has(request, TalBUF_STRIDES)) {
        view->strides = nullptr;
    }
    if (!request_has(request, TalBUF_ND)) {
        // With no shape the consumer sees unsigned bytes, and a format saying otherwise would
        // contradict that. The view becomes one dimension whose length is given by len alone.
        if (view->format != nullptr) {
            TalErr_SetString(TalExc_BufferError,
                             "ndarray: cannot cast to unsigned bytes if the format flag is present");
            return -1;
        }
        view->ndim = 1;
        view->shape = nullptr;
    }
    if (!contiguity_agrees(view, flags)) {
        TalErr_SetString(TalExc_BufferError, "ndarray: contiguity mismatch in getbuf()");
        return -1;
    }
    view->obj = Tal_NewRef(op);
    // Comes after every return with an error, so a refused request leaves no count behind that
    // would block push and pop.
    head->exports++;
    return 0;
}

void ndarray_releasebuf(TalObject *op, Tal_buffer *view) {
    NDArrayObject *nd = nd_cast(op);
    // In a re-exporter the copied view.internal belongs to the original exporter, possibly of
    // another type, and must not be read as a BaseRecord.
    if (nd->head == nullptr || nd_is_reexport(nd)) {
        return;
    }
    BaseRecord *rec = static_cast<BaseRecord *>(view->internal);
    // Uses the record the view came from, which need not be the head any more. With ND_VAREXPORT,
    // take a view of A, push B, and release the view: A reaches 0, is not the head, and is freed,
    // while B stays linked to whatever was below A. A head that reaches 0 is kept.
    if (--rec->exports == 0 && rec != nd->head) {
        record_unlink(nd, rec);
        record_free(rec);
    }
}

/* ---- copying between views ---------------------------------------------- */

bool is_plain_row(const Geometry &g, Tal_ssize_t itemsize) {
    int last = g.ndim - 1;
    return (g.suboffsets == nullptr || g.suboffsets[last] < 0) && g.strides[last] == itemsize;
}

void copy_walk(const Tal_ssize_t *shape, int ndim, Tal_ssize_t itemsize, char *dptr, const Tal_ssize_t *dstrides,
               const Tal_ssize_t *dsub, char *sptr, const Tal_ssize_t *sstrides, const Tal_ssize_t *ssub,
               char *scratch) {
    // Innermost dimension, with at least one extent guaranteed by the caller. scratch has room for
    // one row and may be null only when both sides are plain, because the block move returns
    // before it is used.
    if (ndim == 1) {
        bool dplain = (dsub == nullptr || dsub[0] < 0) && dstrides[0] == itemsize;
        bool splain = (ssub == nullptr || ssub[0] < 0) && sstrides[0] == itemsize;
        if (dplain && splain) {
            std::memmove(dptr, sptr, (size_t)(shape[0] * itemsize));
            return;
        }
        /* Through the scratch row, so overlapping views copy correctly. */
        for (Tal_ssize_t i = 0; i < shape[0]; i++) {
            std::memcpy(scratch + i * itemsize, follow(sptr + i * sstrides[0], ssub, 0), (size_t)itemsize);
        }
        for (Tal_ssize_t i = 0; i < shape[0]; i++) {
            std::memcpy(follow(dptr + i * dstrides[0], dsub, 0), scratch + i * itemsize, (size_t)itemsize);
        }
        return;
    }
    // Each step advances by the stride, then follows the suboffset, and passes the shape, strides
    // and suboffsets on without their first entry. The recursion is therefore as deep as the
    // number of dimensions.
    for (Tal_ssize_t i = 0; i < shape[0]; i++) {
        char *d = follow(dptr + i * dstrides[0], dsub, 0);
        char *s = follow(sptr + i * sstrides[0], ssub, 0);
        copy_walk(shape + 1, ndim - 1, itemsize, d, dstrides + 1, dsub != nullptr ? dsub + 1 : nullptr, s,
                  sstrides + 1, ssub != nullptr ? ssub + 1 : nullptr, scratch);
    }
}

bool same_structure(const Tal_buffer *dest, const Tal_buffer *src, const Geometry &dg, const Geometry &sg) {
    const char *dfmt = dest->format != nullptr ? dest->format : "B";
    const char *sfmt = src->format != nullptr ? src->format : "B";
    // Formats are compared as text, so two spellings of the same layout count as different; a
    // missing one counts as "B".
    if (std::strcmp(dfmt, sfmt) != 0 || dest->itemsize != src->itemsize || dg.ndim != sg.ndim) {
        return false;
    }
    for (int i = 0; i < dg.ndim; i++) {
        if (dg.shape[i] != sg.shape[i]) {
            return false;
        }
        // After a zero extent neither side has an element, so the remaining dimensions do not
        // matter: (0, 5) matches (0, 7), but (5, 0) does not match (7, 0).
        if (dg.shape[i] == 0) {
            break;
        }
    }
    return true;
}

// Copies element by element between two views of equal structure, whatever their strides or
// suboffsets are. It does not test whether dest is writable; assignment does that before it comes
// here.
int copy_matching(const Tal_buffer *dest, const Tal_buffer *src) {
    Geometry dg(dest), sg(src);
    if (!same_structure(dest, src, dg, sg)) {
        TalErr_SetString(TalExc_ValueError, "ndarray assignment: lvalue and rvalue have different structures");
        return -1;
    }
    Tal_ssize_t itemsize = dest->itemsize;
    if (dg.ndim == 0) {
        std::memmove(dest->buf, src->buf, (size_t)itemsize);
        return 0;
    }
    // Returning early for an empty array keeps the walk from following pointers that no element
    // stands behind, and keeps the scratch size above zero.
    for (int i = 0; i < dg.ndim; i++) {
        if (dg.shape[i] == 0) {
            return 0;
        }
    }
    char *scratch = nullptr;
    if (!is_plain_row(dg, itemsize) || !is_plain_row(sg, itemsize)) {
        // One row of the innermost dimension is enough, since copy_walk finishes a row before it
        // begins the next.
        scratch = static_cast<char *>(TalMem_Malloc((size_t)(itemsize * dg.shape[dg.ndim - 1])));
        if (scratch == nullptr) {
            TalErr_NoMemory();
            return -1;
        }
    }
    copy_walk(dg.shape, dg.ndim, itemsize, static_cast<char *>(dest->buf), dg.strides, dg.suboffsets,
              static_cast<char *>(src->buf), sg.strides, sg.suboffsets, scratch);
    TalMem_Free(scratch);
    return 0;
}

/* ---- items, subscripts and assignment --------------------------------------------- */

/* Address of item i of dimension 0 (following its suboffset). */
char *item_address(const Tal_buffer *view, Tal_ssize_t i) {
    Tal_ssize_t n = view_extent0(view);
    // Negative indices count from the end: with 5 items, -1 becomes 4, while -6 becomes -1 and is
    // refused.
    if (i < 0) {
        i += n;
    }
    if (i < 0 || i >= n) {
        TalErr_SetString(TalExc_IndexError, "index out of bounds");
        return nullptr;
    }
    return follow(static_cast<char *>(view->buf) + i * view_stride0(view), view->suboffsets, 0);
}

/* A new re-exporting array over op; its view is op's, to be narrowed. */
NDArrayObject *reexport_of(TalObject *op) {
    NDArrayObject *nd = reinterpret_cast<NDArrayObject *>(ndarray_new(&NDArray_Type, nullptr, nullptr));
    if (nd == nullptr) {
        return nullptr;
    }
    if (init_reexport(nd, op, 0, TalBUF_FULL_RO) < 0) {
        // init_reexport has left head null, so this decref frees only the object and does not try
        // to release a view.
        Tal_DECREF(nd);
        return nullptr;
    }
    // Contiguity and ND_PIL were computed for the whole of op and will not hold for the part.
    // Callers narrow the view first and then set those bits from the result.
    nd->reexport_record.flags = nd->reexport_record.view.readonly ? 0 : ND_WRITABLE;
    return nd;
}

TalObject *ndarray_item(TalObject *op, Tal_ssize_t index) {
    NDArrayObject *self = nd_cast(op);
    if (!nd_check(self)) {
        return nullptr;
    }
    const Tal_buffer *base = &self->head->view;
    if (base->ndim == 0) {
        TalErr_SetString(TalExc_TypeError, "invalid indexing of scalar");
        return nullptr;
    }
    // Done for every number of dimensions before a new object is made, so an index out of range
    // costs no export. The address already has the suboffset of dimension 0 followed.
    char *ptr = item_address(base, index);
    if (ptr == nullptr) {
        return nullptr;
    }
    if (base->ndim == 1) {
        return unpack_element(ptr, base->format, base->itemsize);
    }
    // With more than one dimension the result is a view and not a copy: it holds an export of op,
    // which keeps op alive and blocks pop as long as the sub-array lives.
    NDArrayObject *nd = reexport_of(op);
    if (nd == nullptr) {
        return nullptr;
    }
    BaseRecord *rec = &nd->reexport_record;
    Tal_buffer *view = &rec->view;
    view->buf = ptr;
    // The index was in range, so shape[0] is at least 1. Indexing a (2, 3) array of 4-byte items
    // turns a length of 24 into 12.
    view->len /= view->shape[0];
    view->ndim--;
    // Dropping dimension 0 only moves the pointers one entry on inside the arrays of the exporter.
    // No ownership bit is set, so the cleanup does not free these inner addresses.
    view->shape++;
    view->strides++;
    if (view->suboffsets != nullptr) {
        view->suboffsets++;
        rec->flags |= ND_PIL;
    }
    rec->flags |= contiguity_flags(view);
    return reinterpret_cast<TalObject *>(nd);
}

/* Gives a re-exporter private copies of its view's arrays. */
int own_arrays(BaseRecord *rec) {
    Tal_buffer *view = &rec->view;
    // Read through Geometry so that a view without shape or strides also ends up with real arrays
    // that apply_slice can change.
    Geometry g(view);
    size_t bytes = sizeof(Tal_ssize_t) * (size_t)(g.ndim > 0 ? g.ndim : 1);
    Tal_ssize_t *shape = static_cast<Tal_ssize_t *>(TalMem_Malloc(bytes));
    Tal_ssize_t *strides = static_cast<Tal_ssize_t *>(TalMem_Malloc(bytes));
    Tal_ssize_t *suboffsets = nullptr;
    if (view->suboffsets != nullptr) {
        suboffsets = static_cast<Tal_ssize_t *>(TalMem_Malloc(bytes));
    }
    // On failure the view still holds the exporter's arrays and no ownership bit, so dropping the
    // object releases them in the usual way.
    if (shape == nullptr || strides == nullptr || (view->suboffsets != nullptr && suboffsets == nullptr)) {
        TalMem_Free(shape);
        TalMem_Free(strides);
        TalMem_Free(suboffsets);
        TalErr_NoMemory();
        return -1;
    }
    for (int i = 0; i < g.ndim; i++) {
        shape[i] = g.shape[i];
        strides[i] = g.strides[i];
        if (suboffsets != nullptr) {
            suboffsets[i] = view->suboffsets[i];
        }
    }
    view->ndim = g.ndim;
    view->shape = shape;
    view->strides = strides;
    view->suboffsets = suboffsets;
    // Set only when the private arrays are in place; from here ndarray_clear_records frees
    // whatever these three pointers hold.
    rec->flags |= ND_OWN_ARRAYS;
    return 0;
}

// Writes into the arrays of the view, so own_arrays must have run before; the exporter's own
// geometry would change otherwise.
int apply_slice(Tal_buffer *view, TalObject *key, int dim) {
    Tal_ssize_t start, stop, step;
    if (TalSlice_Unpack(key, &start, &stop, &step) < 0) {
        return -1;
    }
    // Clips start and stop to the extent and returns the number of items left. On ten 2-byte
    // items, [8:2:-2] picks 8, 6 and 4: the extent becomes 3, the start moves by 16 bytes and the
    // stride becomes -4.
    view->shape[dim] = TalSlice_AdjustIndices(view->shape[dim], &start, &stop, step);
    Tal_ssize_t move = start * view->strides[dim];
    int n = dim - 1;
    // Looks for the nearest earlier dimension that goes through pointers. The move must then be
    // added after that pointer is followed, so it goes into its suboffset; moving buf would shift
    // the place where the pointers themselves are read.
    while (view->suboffsets != nullptr && n >= 0 && view->suboffsets[n] < 0) {
        n--;
    }
    if (dim == 0 || view->suboffsets == nullptr || n < 0) {
        view->buf = static_cast<char *>(view->buf) + move;
    } else {
        view->suboffsets[n] += move;
    }
    /* Only a slice of at most one item can overflow here; its stride is
       never followed, so it keeps the old one. */
    Tal_ssize_t stride;
    if (!__builtin_mul_overflow(view->strides[dim], step, &stride)) {
        view->strides[dim] = stride;
    }
    return 0;
}

TalObject *ndarray_subscript(TalObject *op, TalObject *key) {
    NDArrayObject *self = nd_cast(op);
    if (!nd_check(self)) {
        return nullptr;
    }
    const Tal_buffer *base = &self->head->view;
    if (base->ndim == 0) {
        if (TalTuple_Check(key) && TalTuple_GET_SIZE(key) == 0) {
            // A scalar has one element and no index, so () yields its value and an ellipsis yields
            // the array itself.
            return unpack_element(static_cast<const char *>(base->buf), base->format, base->itemsize);
        }
        if (key == Tal_Ellipsis) {
            return Tal_NewRef(op);
        }
        TalErr_SetString(TalExc_TypeError, "invalid indexing of scalar");
        return nullptr;
    }
    // An integer is tried before slices and handled by ndarray_item, which gives a value for one
    // dimension and a sub-array for more. Integers inside a tuple are not supported; the loop
    // below accepts slices only.
    if (TalIndex_Check(key)) {
        Tal_ssize_t index = TalNumber_AsSsize_t(key, TalExc_IndexError);
        if (index == -1 && TalErr_Occurred()) {
            return nullptr;
        }
        return ndarray_item(op, index);
    }
    bool tuple = TalTuple_Check(key);
    if (!TalSlice_Check(key) && !tuple) {
        TalErr_Format(TalExc_TypeError, "cannot index memory using \"%.200s\"", Tal_TYPE(key)->tp_name);
        return nullptr;
    }
    Tal_ssize_t nkeys = tuple ? TalTuple_GET_SIZE(key) : 1;
    for (Tal_ssize_t i = 0; tuple && i < nkeys; i++) {
        TalObject *k = TalTuple_GET_ITEM(key, i);
        if (!TalSlice_Check(k)) {
            TalErr_Format(TalExc_TypeError, "cannot index memory using \"%.200s\"", Tal_TYPE(k)->tp_name);
            return nullptr;
        }
    }
    /* One slice per dimension at most: the arrays hold ndim entries. */
    int ndim = Geometry(base).ndim;
    if (nkeys > ndim) {
        TalErr_Format(TalExc_TypeError, "cannot index %d-dimension ndarray with %zd slices", ndim, nkeys);
        return nullptr;
    }
    NDArrayObject *nd = reexport_of(op);
    if (nd == nullptr) {
        return nullptr;
    }
    BaseRecord *rec = &nd->reexport_record;
    if (own_arrays(rec) < 0) {
        Tal_DECREF(nd);
        return nullptr;
    }
    Tal_buffer *view = &rec->view;
    // Slice i narrows dimension i and later dimensions stay whole. An empty tuple therefore gives
    // a view of the full array.
    for (Tal_ssize_t i = 0; i < nkeys; i++) {
        if (apply_slice(view, tuple ? TalTuple_GET_ITEM(key, i) : key, (int)i) < 0) {
            Tal_DECREF(nd);
            return nullptr;
        }
    }
    // Recomputed from the new extents: a (4, 5) array of 2-byte items sliced with [1:3] has shape
    // (2, 5) and a length of 20.
    view->len = view->itemsize;
    for (int i = 0; i < view->ndim; i++) {
        view->len *= view->shape[i];
    }
    if (view->suboffsets != nullptr) {
        rec->flags |= ND_PIL;
    }
    rec->flags |= contiguity_flags(view);
    return reinterpret_cast<TalObject *>(nd);
}

int ndarray_ass_subscript(TalObject *op, TalObject *key, TalObject *value) {
    NDArrayObject *self = nd_cast(op);
    if (!nd_check(self)) {
        return -1;
    }
    const Tal_buffer *base = &self->head->view;
    // Tested before deletion and before the key is looked at, so a read-only array gives the same
    // message for every kind of assignment.
    if (base->readonly) {
        TalErr_SetString(TalExc_TypeError, "ndarray is not writable");
        return -1;
    }
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "ndarray data cannot be deleted");
        return -1;
    }
    if (base->ndim == 0) {
        if (key == Tal_Ellipsis || (TalTuple_Check(key) && TalTuple_GET_SIZE(key) == 0)) {
            return pack_element(static_cast<char *>(base->buf), value, base->format, base->itemsize);
        }
        TalErr_SetString(TalExc_TypeError, "invalid indexing of scalar");
        return -1;
    }
    // A single element takes any value its format can pack. All other keys need a value that
    // exports a buffer of the same structure.
    if (base->ndim == 1 && TalIndex_Check(key)) {
        Tal_ssize_t index = TalNumber_AsSsize_t(key, TalExc_IndexError);
        if (index == -1 && TalErr_Occurred()) {
            return -1;
        }
        char *ptr = item_address(base, index);
        return ptr != nullptr ? pack_element(ptr, value, base->format, base->itemsize) : -1;
    }
    Tal_buffer src;
    if (TalObject_GetBuffer(value, &src, TalBUF_FULL_RO) < 0) {
        return -1;
    }
    // Reuses the reading path to narrow the target: the temporary sub-array points into the same
    // memory, so copying into it changes this array. In a two-dimensional array, a[0] = row comes
    // this way too.
    TalObject *dest = ndarray_subscript(op, key);
    int rc = -1;
    if (dest != nullptr) {
        if (Tal_IS_TYPE(dest, &NDArray_Type)) {
            rc = copy_matching(&nd_cast(dest)->head->view, &src);
        } else {
            TalErr_SetString(TalExc_TypeError, "ndarray assignment: invalid key");
        }
        Tal_DECREF(dest);
    }
    TalBuffer_Release(&src);
    return rc;
}

/* ---- methods ------------------------------------------------------------------------------- */

TalObject *unpack_walk(const char *ptr, int ndim, const Tal_ssize_t *shape, const Tal_ssize_t *strides,
                       const Tal_ssize_t *suboffsets, TalObject *unpack_from, TalObject *scratch_view,
                       char *scratch, Tal_ssize_t itemsize) {
    // Each element is brought into one shared scratch item, which scratch_view covers. That way a
    // single memory view and a single bound method serve the whole array.
    if (ndim == 0) {
        std::memcpy(scratch, ptr, (size_t)itemsize);
        return unwrap_single(TalObject_CallOneArg(unpack_from, scratch_view));
    }
    // Nesting follows the dimensions: shape (2, 3) gives a list of two lists of three. A scalar
    // never reaches this line and comes back as a bare value.
    TalObject *list = TalList_New(shape[0]);
    if (list == nullptr) {
        return nullptr;
    }
    for (Tal_ssize_t i = 0; i < shape[0]; i++) {
        const char *item = follow(const_cast<char *>(ptr) + i * strides[0], suboffsets, 0);
        TalObject *v = unpack_walk(item, ndim - 1, shape + 1, strides + 1, suboffsets ? suboffsets + 1 : nullptr,
                                   unpack_from, scratch_view, scratch, itemsize);
        if (v == nullptr) {
            Tal_DECREF(list);
            return nullptr;
        }
        TalList_SET_ITEM(list, i, v);
    }
    return list;
}

TalObject *ndarray_tolist(TalObject *op, TalObject *) {
    NDArrayObject *self = nd_cast(op);
    if (!nd_check(self)) {
        return nullptr;
    }
    const Tal_buffer *view = &self->head->view;
    if (view->format == nullptr) {
        TalErr_SetString(TalExc_ValueError, "ndarray: tolist() does not support format=NULL, use tobytes()");
        return nullptr;
    }
    Geometry g(view);
    TalObject *structobj = TalObject_CallFunction(vp_struct_type, "s", view->format);
    if (structobj == nullptr) {
        return nullptr;
    }
    TalObject *unpack_from = TalObject_GetAttrString(structobj, "unpack_from");
    // The bound method keeps its Struct alive, so this reference can go at once.
    Tal_DECREF(structobj);
    if (unpack_from == nullptr) {
        return nullptr;
    }
    char *scratch = static_cast<char *>(TalMem_Malloc((size_t)(view->itemsize > 0 ? view->itemsize : 1)));
    if (scratch == nullptr) {
        Tal_DECREF(unpack_from);
        return TalErr_NoMemory();
    }
    TalObject *result = nullptr;
    TalObject *scratch_view = TalMemoryView_FromMemory(scratch, view->itemsize, TalBUF_WRITE);
    if (scratch_view != nullptr) {
        result = unpack_walk(static_cast<const char *>(view->buf), g.ndim, g.shape, g.strides, g.suboffsets,
                             unpack_from, scratch_view, scratch, view->itemsize);
        Tal_DECREF(scratch_view);
    }
    Tal_DECREF(unpack_from);
    TalMem_Free(scratch);
    return result;
}

TalObject *ndarray_tobytes(TalObject *op, TalObject *) {
    NDArrayObject *self = nd_cast(op);
    if (!nd_check(self)) {
        return nullptr;
    }
    const Tal_buffer *src = &self->head->view;
    // For this layout the bytes in memory are already in the wanted order, so they are copied in
    // one piece. An array given suboffsets by add_suboffsets has lost its ND_C bit and takes the
    // longer way.
    if (self->head->flags & ND_C_OR_SCALAR) {
        return TalBytes_FromStringAndSize(static_cast<const char *>(src->buf), src->len);
    }
    TalObject *bytes = TalBytes_FromStringAndSize(nullptr, src->len);
    if (bytes == nullptr) {
        return nullptr;
    }
    Geometry g(src);
    Tal_ssize_t strides[ND_MAX_NDIM];
    // The result is written in packed row-major order. A column-major (2, 3) array of single bytes
    // has strides (1, 2) and is copied into strides (3, 1).
    default_strides(g.ndim, g.shape, src->itemsize, false, strides);
    // Starts as a copy of the source view, so format and itemsize match and copy_matching accepts
    // the pair. The obj in it is only borrowed, and dest must not be released.
    Tal_buffer dest = *src;
    dest.buf = TalBytes_AS_STRING(bytes);
    dest.ndim = g.ndim;
    dest.shape = const_cast<Tal_ssize_t *>(g.shape);
    dest.strides = strides;
    dest.suboffsets = nullptr;
    if (copy_matching(&dest, src) < 0) {
        Tal_DECREF(bytes);
        return nullptr;
    }
    return bytes;
}

Tal_hash_t ndarray_hash(TalObject *op) {
    NDArrayObject *self = nd_cast(op);
    if (!nd_check(self)) {
        return -1;
    }
    const Tal_buffer *view = &self->head->view;
    if (!view->readonly) {
        TalErr_SetString(TalExc_ValueError, "cannot hash writable ndarray object");
        return -1;
    }
    // A re-exporter can be hashed only if the object it wraps can be. Only success matters here;
    // the value is discarded.
    if (view->obj != nullptr && TalObject_Hash(view->obj) == -1) {
        return -1;
    }
    // Hashing the logical contents in row-major order gives two arrays with the same elements the
    // same hash even if their strides differ.
    TalObject *bytes = ndarray_tobytes(op, nullptr);
    if (bytes == nullptr) {
        return -1;
    }
    Tal_hash_t h = TalObject_Hash(bytes);
    Tal_DECREF(bytes);
    return h;
}

TalObject *ndarray_add_suboffsets(TalObject *op, TalObject *) {
    NDArrayObject *self = nd_cast(op);
    if (!nd_check(self)) {
        return nullptr;
    }
    BaseRecord *rec = self->head;
    Tal_buffer *view = &rec->view;
    if (view->suboffsets != nullptr) {
        TalErr_SetString(TalExc_TypeError, "cannot add suboffsets to PIL-style array");
        return nullptr;
    }
    if (view->strides == nullptr) {
        TalErr_SetString(TalExc_TypeError, "cannot add suboffsets to array without strides");
        return nullptr;
    }
    Tal_ssize_t *suboffsets =
        static_cast<Tal_ssize_t *>(TalMem_Malloc(sizeof(Tal_ssize_t) * (size_t)(view->ndim > 0 ? view->ndim : 1)));
    if (suboffsets == nullptr) {
        return TalErr_NoMemory();
    }
    // -1 means no pointer to follow, so every address stays as it was; the view merely looks like
    // one that has suboffsets.
    for (int i = 0; i < view->ndim; i++) {
        suboffsets[i] = -1;
    }
    view->suboffsets = suboffsets;
    // Somebody must free the new array: record_free does so for a stacked record and ND_OWN_ARRAYS
    // already covers it in a sliced re-exporter. In the remaining case the other arrays belong to
    // the exporter, and this bit marks suboffsets alone as ours.
    if (nd_is_reexport(self) && !(rec->flags & ND_OWN_ARRAYS)) {
        rec->flags |= ND_OWN_SUBOFFSETS;
    }
    // The runtime does not call a view with a suboffsets array contiguous, even when all entries
    // are -1, so the bits are cleared to keep the two answers equal.
    rec->flags &= ~(ND_C | ND_FORTRAN);
    Tal_RETURN_NONE;
}

/* The private copy a memoryview made by memoryview_from_buffer() reads:
   the data, format and arrays, kept alive by the memoryview through this
   object (which exports the copied view). */
struct ViewCopyObject {
    TalObject_HEAD
    Tal_buffer view;
    char *data;
    // One more than the longest format accepted, for the terminator.
    char format[ND_MAX_NDIM + 1];
    Tal_ssize_t shape[ND_MAX_NDIM];
    Tal_ssize_t strides[ND_MAX_NDIM];
    Tal_ssize_t suboffsets[ND_MAX_NDIM];
};

void viewcopy_dealloc(TalObject *op) {
    // Runs when the last view is gone, since each export holds a reference to this object. data
    // may be null here if its allocation failed.
    TalMem_Free(reinterpret_cast<ViewCopyObject *>(op)->data);
    Tal_TYPE(op)->tp_free(op);
}

int viewcopy_getbuf(TalObject *op, Tal_buffer *view, int request) {
    const Tal_buffer *copy = &reinterpret_cast<ViewCopyObject *>(op)->view;
    /* The copy is handed out whole: refuse requests it cannot honour. */
    if ((request_has(request, TalBUF_WRITABLE) && copy->readonly) ||
        (!request_has(request, TalBUF_INDIRECT) && copy->suboffsets != nullptr) ||
        (!request_has(request, TalBUF_STRIDES) && !TalBuffer_IsContiguous(copy, 'C'))) {
        view->obj = nullptr;
        TalErr_SetString(TalExc_BufferError,
                         "memoryview_from_buffer: the copy cannot be exported for this request");
        return -1;
    }
    *view = *copy;
    view->obj = Tal_NewRef(op);
    return 0;
}

/* Moves the row pointers of copied indirect dimensions from the source
   store into the copy. */
void relocate_pointers(char *ptr, int dim, const Tal_buffer *view, const char *src_lo, const char *src_hi,
                       Tal_ssize_t delta) {
    // Without suboffsets there is no pointer to move. Past the last dimension the address is an
    // element, and elements are left alone.
    if (dim == view->ndim || view->suboffsets == nullptr) {
        return;
    }
    for (Tal_ssize_t i = 0; i < view->shape[dim]; i++) {
        char *p = ptr + i * view->strides[dim];
        if (view->suboffsets[dim] >= 0) {
            char *target;
            std::memcpy(&target, p, sizeof target);
            // Only pointers into the source store are shifted. With a store at 1000 copied to
            // 5000, delta is 4000 and 1016 becomes 5016. The range test also leaves a pointer
            // alone that was moved already, as happens when a stride of 0 reaches the same slot
            // twice.
            if (target >= src_lo && target < src_hi) {
                target += delta;
                std::memcpy(p, &target, sizeof target);
            }
            p = target + view->suboffsets[dim];
        }
        relocate_pointers(p, dim + 1, view, src_lo, src_hi, delta);
    }
}

TalObject *ndarray_memoryview_from_buffer(TalObject *op, TalObject *) {
    NDArrayObject *self = nd_cast(op);
    if (!nd_check(self)) {
        return nullptr;
    }
    // The copy needs the start and size of the store, which only a stacked record knows. A
    // re-exporter therefore borrows them from the ndarray it wraps, and that one must own its
    // data; a chain of two re-exporters is refused.
    const BaseRecord *source = self->head;
    if (nd_is_reexport(self)) {
        TalObject *owner = self->head->view.obj;
        if (owner == nullptr || !Tal_IS_TYPE(owner, &NDArray_Type) || nd_cast(owner)->head == nullptr ||
            nd_is_reexport(nd_cast(owner))) {
            TalErr_SetString(TalExc_TypeError, "memoryview_from_buffer(): ndarray must be original exporter or "
                                               "consumer from ndarray/original exporter");
            return nullptr;
        }
        source = nd_cast(owner)->head;
    }
    const Tal_buffer *view = &self->head->view;
    // Checked before the copy is made, because format and arrays go into fields of fixed size.
    if (view->format != nullptr && std::strlen(view->format) > (size_t)ND_MAX_NDIM) {
        TalErr_Format(TalExc_TypeError, "memoryview_from_buffer: format is limited to %d characters", ND_MAX_NDIM);
        return nullptr;
    }
    if (view->ndim > ND_MAX_NDIM) {
        TalErr_Format(TalExc_TypeError, "memoryview_from_buffer: ndim is limited to %d", ND_MAX_NDIM);
        return nullptr;
    }
    ViewCopyObject *copy = TalObject_New(ViewCopyObject, &ViewCopy_Type);
    if (copy == nullptr) {
        return nullptr;
    }
    // Assigned before any path that drops the object: TalObject_New does not clear the fields, and
    // the deallocator frees this pointer.
    copy->data = static_cast<char *>(TalMem_Malloc((size_t)(source->data_len > 0 ? source->data_len : 1)));
    if (copy->data == nullptr) {
        Tal_DECREF(copy);
        return TalErr_NoMemory();
    }
    std::memcpy(copy->data, source->data, (size_t)source->data_len);
    Tal_buffer *cv = &copy->view;
    *cv = *view;
    cv->obj = nullptr;
    cv->internal = nullptr;
    // The distance from the old store to the new one. buf may lie in the middle of the store, for
    // an offset or a slice, and shifting it by delta keeps its position.
    Tal_ssize_t delta = copy->data - source->data;
    cv->buf = static_cast<char *>(view->buf) + delta;
    if (view->format != nullptr) {
        std::strcpy(copy->format, view->format);
        cv->format = copy->format;
    }
    auto copy_array = [&](const Tal_ssize_t *from, Tal_ssize_t *to) -> Tal_ssize_t * {
        if (from == nullptr) {
            return nullptr;
        }
        std::memcpy(to, from, sizeof(Tal_ssize_t) * (size_t)view->ndim);
        return to;
    };
    cv->shape = copy_array(view->shape, copy->shape);
    cv->strides = copy_array(view->strides, copy->strides);
    cv->suboffsets = copy_array(view->suboffsets, copy->suboffsets);
    // The walk over row pointers needs extents and strides, and it must run on the copied view,
    // whose buf already lies in the new store.
    if (cv->shape != nullptr && cv->strides != nullptr) {
        relocate_pointers(static_cast<char *>(cv->buf), 0, cv, source->data, source->data + source->data_len,
                          delta);
    }
    TalObject *mview = TalMemoryView_FromObject(reinterpret_cast<TalObject *>(copy));
    // The memory view took its own reference through viewcopy_getbuf, so the copy now lives
    // exactly as long as its views. If the call failed, this frees it.
    Tal_DECREF(copy);
    return mview;
}

/* ---- attributes ---------------------------------------------------------------------------- */

TalObject *size_tuple(int n, const Tal_ssize_t *values) {
    // An absent array is shown as an empty tuple, which is also the shape of a scalar.
    if (values == nullptr) {
        return TalTuple_New(0);
    }
    TalObject *t = TalTuple_New(n);
    for (int i = 0; t != nullptr && i < n; i++) {
        TalObject *v = TalLong_FromSsize_t(values[i]);
        if (v == nullptr) {
            Tal_CLEAR(t);
            break;
        }
        TalTuple_SET_ITEM(t, i, v);
    }
    return t;
}

/* The head view of an initialised array, or null with ValueError. */
const BaseRecord *head_of(TalObject *op) {
    NDArrayObject *nd = nd_cast(op);
    return nd_check(nd) ? nd->head : nullptr;
}

// Builds one read-only attribute. expr can use rec and view and must produce a new reference; it
// is evaluated only for an initialised array.
#define ND_GETTER(name, expr) \
    TalObject *name(TalObject *op, void *) { \
        const BaseRecord *rec = head_of(op); \
        if (rec == nullptr) { \
            return nullptr; \
        } \
        const Tal_buffer *view = &rec->view; \
        (void)view; \
        return expr; \
    }

ND_GETTER(nd_get_flags, TalLong_FromLong(rec->flags))
ND_GETTER(nd_get_offset, TalLong_FromSsize_t(rec->offset))
ND_GETTER(nd_get_obj, Tal_NewRef(view->obj != nullptr ? view->obj : Tal_None))
ND_GETTER(nd_get_nbytes, TalLong_FromSsize_t(view->len))
ND_GETTER(nd_get_readonly, TalBool_FromLong(view->readonly))
ND_GETTER(nd_get_itemsize, TalLong_FromSsize_t(view->itemsize))
ND_GETTER(nd_get_format, TalUnicode_FromString(view->format != nullptr ? view->format : ""))
ND_GETTER(nd_get_ndim, TalLong_FromLong(view->ndim))
ND_GETTER(nd_get_shape, size_tuple(view->ndim, view->shape))
ND_GETTER(nd_get_strides, size_tuple(view->ndim, view->strides))
ND_GETTER(nd_get_suboffsets, size_tuple(view->ndim, view->suboffsets))
#undef ND_GETTER

/* The runtime's contiguity answer, checked against the flags. */
TalObject *contiguity(TalObject *op, char order, int flag_bits) {
    const BaseRecord *rec = head_of(op);
    if (rec == nullptr) {
        return nullptr;
    }
    int answer = TalBuffer_IsContiguous(&rec->view, order);
    // Every place that changes a layout must update the flags as well, and this comparison exposes
    // one that forgot. It is also why the scalar bit belongs to each mask passed in.
    if (!answer != !(rec->flags & flag_bits)) {
        TalErr_SetString(TalExc_RuntimeError, "results from TalBuffer_IsContiguous() and flags differ");
        return nullptr;
    }
    return TalBool_FromLong(answer);
}

TalObject *nd_get_c_contiguous(TalObject *op, void *) { return contiguity(op, 'C', ND_C_OR_SCALAR); }
TalObject *nd_get_f_contiguous(TalObject *op, void *) { return contiguity(op, 'F', ND_F_OR_SCALAR); }
TalObject *nd_get_contiguous(TalObject *op, void *) { return contiguity(op, 'A', ND_ANY_CONTIG); }

TalGetSetDef ndarray_getset[] = {
    {"flags", nd_get_flags, nullptr, nullptr, nullptr},
    {"offset", nd_get_offset, nullptr, nullptr, nullptr},
    {"obj", nd_get_obj, nullptr, nullptr, nullptr},
    {"nbytes", nd_get_nbytes, nullptr, nullptr, nullptr},
    {"readonly", nd_get_readonly, nullptr, nullptr, nullptr},
    {"itemsize", nd_get_itemsize, nullptr, nullptr, nullptr},
    {"format", nd_get_format, nullptr, nullptr, nullptr},
    {"ndim", nd_get_ndim, nullptr, nullptr, nullptr},
    {"shape", nd_get_shape, nullptr, nullptr, nullptr},
    {"strides", nd_get_strides, nullptr, nullptr, nullptr},
    {"suboffsets", nd_get_suboffsets, nullptr, nullptr, nullptr},
    {"c_contiguous", nd_get_c_contiguous, nullptr, nullptr, nullptr},
    {"f_contiguous", nd_get_f_contiguous, nullptr, nullptr, nullptr},
    {"contiguous", nd_get_contiguous, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalMethodDef ndarray_methods[] = {
    {"tolist", ndarray_tolist, METH_NOARGS, nullptr},
    {"tobytes", ndarray_tobytes, METH_NOARGS, nullptr},
    {"push", _TalCFunction_CAST(ndarray_push), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"pop", ndarray_pop, METH_NOARGS, nullptr},
    {"add_suboffsets", ndarray_add_suboffsets, METH_NOARGS, nullptr},
    {"memoryview_from_buffer", ndarray_memoryview_from_buffer, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The release hook is needed because records count their exports. The other two exporters below
// keep no count and leave theirs null.
TalBufferProcs ndarray_as_buffer = {ndarray_getbuf, ndarray_releasebuf};

TalSequenceMethods ndarray_as_sequence = {
    .sq_item = ndarray_item,
};

TalMappingMethods ndarray_as_mapping = {
    .mp_subscript = ndarray_subscript,
    .mp_ass_subscript = ndarray_ass_subscript,
};

// Not open to subclassing under the default flags, so the exact type tests with Tal_IS_TYPE
// elsewhere in the module recognise every ndarray.
TalTypeObject NDArray_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "ndarray",
    .tp_basicsize = sizeof(NDArrayObject),
    .tp_dealloc = ndarray_dealloc,
    .tp_as_sequence = &ndarray_as_sequence,
    .tp_as_mapping = &ndarray_as_mapping,
    .tp_hash = ndarray_hash,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_as_buffer = &ndarray_as_buffer,
    .tp_flags = Tal_TPFLAGS_DEFAULT,
    .tp_methods = ndarray_methods,
    .tp_getset = ndarray_getset,
    .tp_init = ndarray_init,
    .tp_new = ndarray_new,
};

TalBufferProcs viewcopy_as_buffer = {viewcopy_getbuf, nullptr};

TalTypeObject ViewCopy_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "_viewprobe.viewcopy",
    .tp_basicsize = sizeof(ViewCopyObject),
    .tp_dealloc = viewcopy_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_as_buffer = &viewcopy_as_buffer,
    .tp_flags = Tal_TPFLAGS_DEFAULT,
};

/* ---- staticarray ------------------------------------------------------------------------------ */

char static_mem[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
Tal_ssize_t static_shape[1] = {12};
Tal_ssize_t static_strides[1] = {1};
// A read-only view of twelve one-byte items. The getbuf below copies it for each consumer, so all
// instances show the same memory and the same shape and strides arrays.
Tal_buffer static_buffer = {
    static_mem, nullptr, 12, 1, 1, 1, const_cast<char *>("B"), static_shape, static_strides, nullptr, nullptr,
};

TalObject *staticarray_new(TalTypeObject *type, TalObject *, TalObject *) {
    StaticArrayObject *self = reinterpret_cast<StaticArrayObject *>(type->tp_alloc(type, 0));
    if (self != nullptr) {
        self->legacy_mode = 0;
    }
    return reinterpret_cast<TalObject *>(self);
}

int staticarray_init(TalObject *op, TalObject *args, TalObject *kwds) {
    static char *const kwlist[] = {(char *)"legacy_mode", nullptr};
    TalObject *legacy = Tal_False;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "|O", kwlist, &legacy)) {
        return -1;
    }
    // Compares by identity with False: any other object turns legacy mode on, including 0 and
    // None.
    reinterpret_cast<StaticArrayObject *>(op)->legacy_mode = legacy != Tal_False;
    return 0;
}

void staticarray_dealloc(TalObject *op) { Tal_TYPE(op)->tp_free(op); }

// Ignores the request and never refuses, so even a consumer asking for writable memory gets this
// read-only view. In legacy mode it gets no owner and so nothing that keeps the exporter alive.
int staticarray_getbuf(TalObject *op, Tal_buffer *view, int) {
    *view = static_buffer;
    view->obj = reinterpret_cast<StaticArrayObject *>(op)->legacy_mode ? nullptr : Tal_NewRef(op);
    return 0;
}

TalBufferProcs staticarray_as_buffer = {staticarray_getbuf, nullptr};

TalTypeObject StaticArray_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "staticarray",
    .tp_basicsize = sizeof(StaticArrayObject),
    .tp_dealloc = staticarray_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_as_buffer = &staticarray_as_buffer,
    .tp_flags = Tal_TPFLAGS_DEFAULT,
    .tp_init = staticarray_init,
    .tp_new = staticarray_new,
};

/* ---- module functions ------------------------------------------------------------------------ */

/* A view taken for the length of a function and released on every path. */
class HeldView {
public:
    HeldView() { std::memset(&view_, 0, sizeof view_); }
    ~HeldView() {
        // Releases only a view that was really obtained; after a failed get the contents are not
        // usable.
        if (held_) {
            TalBuffer_Release(&view_);
        }
    }
    // Copying is forbidden because two holders would release the same view twice.
    HeldView(const HeldView &) = delete;
    HeldView &operator=(const HeldView &) = delete;
    // Meant to be called once per object: a second successful call would overwrite the first view
    // without releasing it.
    int get(TalObject *obj, int flags) {
        if (TalObject_GetBuffer(obj, &view_, flags) < 0) {
            return -1;
        }
        held_ = true;
        return 0;
    }
    Tal_buffer *operator->() { return &view_; }
    Tal_buffer *get() { return &view_; }

private:
    Tal_buffer view_;
    bool held_ = false;
};

TalObject *vp_slice_indices(TalObject *, TalObject *args) {
    TalObject *key;
    Tal_ssize_t length;
    if (!TalArg_ParseTuple(args, "On", &key, &length)) {
        return nullptr;
    }
    if (!TalSlice_Check(key)) {
        TalErr_SetString(TalExc_TypeError, "first argument must be a slice object");
        return nullptr;
    }
    Tal_ssize_t start, stop, step;
    if (TalSlice_Unpack(key, &start, &stop, &step) < 0) {
        return nullptr;
    }
    // For slice(None, None, -1) and a length of 5 the result is start 4, stop -1, step -1 and 4 -
    // 0 + 1 = 5 items.
    Tal_ssize_t n = TalSlice_AdjustIndices(length, &start, &stop, step);
    return Tal_BuildValue("(nnnn)", start, stop, step, n);
}

TalObject *vp_get_pointer(TalObject *, TalObject *args) {
    TalObject *obj, *seq;
    if (!TalArg_ParseTuple(args, "OO", &obj, &seq)) {
        return nullptr;
    }
    if (!TalList_Check(seq) && !TalTuple_Check(seq)) {
        TalErr_SetString(TalExc_TypeError, "seq must be a list or a tuple");
        return nullptr;
    }
    HeldView view;
    if (view.get(obj, TalBUF_FULL_RO) < 0) {
        return nullptr;
    }
    // Must come before the fixed arrays below are used, since indices and Geometry hold
    // ND_MAX_NDIM entries.
    if (view->ndim > ND_MAX_NDIM) {
        TalErr_Format(TalExc_ValueError, "get_pointer(): ndim > %d", ND_MAX_NDIM);
        return nullptr;
    }
    if (Tal_SIZE(seq) != view->ndim) {
        TalErr_SetString(TalExc_ValueError, "get_pointer(): len(indices) != ndim");
        return nullptr;
    }
    Geometry g(view.get());
    Tal_ssize_t indices[ND_MAX_NDIM];
    for (int i = 0; i < view->ndim; i++) {
        TalObject *item = TalList_Check(seq) ? TalList_GET_ITEM(seq, i) : TalTuple_GET_ITEM(seq, i);
        indices[i] = TalLong_AsSsize_t(item);
        if (indices[i] == -1 && TalErr_Occurred()) {
            return nullptr;
        }
        // Unlike ndarray_item this takes no negative index, because TalBuffer_GetPointer
        // multiplies the indices with the strides as they are.
        if (indices[i] < 0 || indices[i] >= g.shape[i]) {
            TalErr_Format(TalExc_ValueError, "get_pointer(): invalid index %zd at position %zd", indices[i],
                          (Tal_ssize_t)i);
            return nullptr;
        }
    }
    char *ptr = static_cast<char *>(TalBuffer_GetPointer(view.get(), indices));
    // The item is unpacked before the function ends, while the destructor of view has not yet
    // released the memory it lies in.
    return unpack_element(ptr, view->format, view->itemsize);
}

TalObject *vp_get_sizeof_void_p(TalObject *, TalObject *) { return TalLong_FromSize_t(sizeof(void *)); }

int order_from_arg(TalObject *arg, char *order) {
    if (!TalUnicode_Check(arg)) {
        TalErr_SetString(TalExc_TypeError, "order must be a string");
        return -1;
    }
    TalObject *ascii = TalUnicode_AsASCIIString(arg);
    if (ascii == nullptr) {
        return -1;
    }
    // Only the first character counts, so "Fortran" is read as F. An empty string gives a null
    // character, which the test below refuses with ValueError.
    char c = TalBytes_GET_SIZE(ascii) > 0 ? TalBytes_AS_STRING(ascii)[0] : '\0';
    Tal_DECREF(ascii);
    if (c != 'C' && c != 'F' && c != 'A') {
        TalErr_SetString(TalExc_ValueError, "invalid order, must be C, F or A");
        return -1;
    }
    *order = c;
    return 0;
}

TalObject *vp_get_contiguous(TalObject *, TalObject *args) {
    TalObject *obj, *buffertype, *order_arg;
    if (!TalArg_ParseTuple(args, "OOO", &obj, &buffertype, &order_arg)) {
        return nullptr;
    }
    if (!TalLong_Check(buffertype)) {
        TalErr_SetString(TalExc_TypeError, "buffertype must be TalBUF_READ or TalBUF_WRITE");
        return nullptr;
    }
    long type = TalLong_AsLong(buffertype);
    if (type == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    if (type != TalBUF_READ && type != TalBUF_WRITE) {
        TalErr_SetString(TalExc_ValueError, "invalid buffer type");
        return nullptr;
    }
    char order;
    if (order_from_arg(order_arg, &order) < 0) {
        return nullptr;
    }
    return TalMemoryView_GetContiguous(obj, (int)type, order);
}

TalObject *vp_tal_buffer_to_contiguous(TalObject *, TalObject *args) {
    TalObject *obj, *order_arg;
    int flags;
    if (!TalArg_ParseTuple(args, "OOi", &obj, &order_arg, &flags)) {
        return nullptr;
    }
    HeldView view;
    char order;
    // view is released by its destructor if the order turns out to be invalid, so both steps can
    // share one error return.
    if (view.get(obj, flags) < 0 || order_from_arg(order_arg, &order) < 0) {
        return nullptr;
    }
    // Asks for at least one byte so that an empty buffer does not look like lack of memory.
    char *mem = static_cast<char *>(TalMem_Malloc((size_t)(view->len > 0 ? view->len : 1)));
    if (mem == nullptr) {
        return TalErr_NoMemory();
    }
    TalObject *result = nullptr;
    if (TalBuffer_ToContiguous(mem, view.get(), view->len, order) == 0) {
        result = TalBytes_FromStringAndSize(mem, view->len);
    }
    TalMem_Free(mem);
    return result;
}

TalObject *vp_is_contiguous(TalObject *, TalObject *args) {
    TalObject *obj, *order_arg;
    if (!TalArg_ParseTuple(args, "OO", &obj, &order_arg)) {
        return nullptr;
    }
    char order;
    if (order_from_arg(order_arg, &order) < 0) {
        return nullptr;
    }
    // An ndarray is judged by its head view directly. No request is made, so flags that refuse or
    // redirect exports have no influence and the export count stays unchanged.
    if (Tal_IS_TYPE(obj, &NDArray_Type)) {
        const BaseRecord *rec = head_of(obj);
        return rec != nullptr ? TalBool_FromLong(TalBuffer_IsContiguous(&rec->view, order)) : nullptr;
    }
    HeldView view;
    if (view.get(obj, TalBUF_FULL_RO) < 0) {
        // Whatever the exporter raised is replaced, so callers see one TypeError for every object
        // that gives no view.
        TalErr_Clear();
        TalErr_SetString(TalExc_TypeError, "is_contiguous: object does not implement the buffer protocol");
        return nullptr;
    }
    return TalBool_FromLong(TalBuffer_IsContiguous(view.get(), order));
}

bool same_arrays(const Tal_ssize_t *a, const Tal_ssize_t *b, int n, const Tal_ssize_t *shape) {
    // Present in one view and absent in the other counts as different; absent in both counts as
    // equal.
    if ((a == nullptr) != (b == nullptr)) {
        return false;
    }
    for (int i = 0; a != nullptr && i < n; i++) {
        // When a shape is passed, entries of dimensions with at most one item are skipped: a
        // stride that is never stepped along has no meaning and may differ between equal views.
        if ((shape == nullptr || shape[i] > 1) && a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

bool views_match(const Tal_buffer *v, const Tal_buffer *w) {
    // Both views must be contiguous in the same order, for only then does equal position in memory
    // mean equal index. A row-major and a column-major (2, 3) array give false even if their
    // elements agree.
    bool c = TalBuffer_IsContiguous(v, 'C') && TalBuffer_IsContiguous(w, 'C');
    bool f = TalBuffer_IsContiguous(v, 'F') && TalBuffer_IsContiguous(w, 'F');
    if (!c && !f) {
        return false;
    }
    if (v->len != w->len || v->itemsize != w->itemsize || v->ndim != w->ndim) {
        return false;
    }
    const char *vf = v->format != nullptr ? v->format : "B";
    const char *wf = w->format != nullptr ? w->format : "B";
    if (std::strcmp(vf, wf) != 0) {
        return false;
    }
    if (!same_arrays(v->shape, w->shape, v->ndim, nullptr) ||
        !same_arrays(v->strides, w->strides, v->ndim, v->shape) ||
        !same_arrays(v->suboffsets, w->suboffsets, v->ndim, nullptr)) {
        return false;
    }
    return std::memcmp(v->buf, w->buf, (size_t)v->len) == 0;
}

TalObject *vp_cmp_contig(TalObject *, TalObject *args) {
    TalObject *a, *b;
    if (!TalArg_ParseTuple(args, "OO", &a, &b)) {
        return nullptr;
    }
    // If the second view cannot be taken, the destructor of v still releases the first.
    HeldView v, w;
    if (v.get(a, TalBUF_FULL_RO) < 0) {
        TalErr_Clear();
        TalErr_SetString(TalExc_TypeError, "cmp_contig: first argument does not implement the buffer protocol");
        return nullptr;
    }
    if (w.get(b, TalBUF_FULL_RO) < 0) {
        TalErr_Clear();
        TalErr_SetString(TalExc_TypeError, "cmp_contig: second argument does not implement the buffer protocol");
        return nullptr;
    }
    return TalBool_FromLong(views_match(v.get(), w.get()));
}

TalMethodDef viewprobe_functions[] = {
    {"slice_indices", vp_slice_indices, METH_VARARGS, nullptr},
    {"get_pointer", vp_get_pointer, METH_VARARGS, nullptr},
    {"get_sizeof_void_p", vp_get_sizeof_void_p, METH_NOARGS, nullptr},
    {"get_contiguous", vp_get_contiguous, METH_VARARGS, nullptr},
    {"tal_buffer_to_contiguous", vp_tal_buffer_to_contiguous, METH_VARARGS, nullptr},
    {"is_contiguous", vp_is_contiguous, METH_VARARGS, nullptr},
    {"cmp_contig", vp_cmp_contig, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 says that the state is global and not kept per module object, which fits the
// static types and the vp_ pointers.
TalModuleDef viewprobe_module = {
    TalModuleDef_HEAD_INIT, "_viewprobe", nullptr, -1, viewprobe_functions, nullptr, nullptr, nullptr, nullptr,
};

struct NamedConstant {
    const char *name;
    long value;
};

// ND_C, the two ownership bits and ND_DEFAULT are left out because the code sets them itself,
// though the first three can show up in the flags attribute.
const NamedConstant viewprobe_constants[] = {
    {"ND_MAX_NDIM", ND_MAX_NDIM},
    {"ND_VAREXPORT", ND_VAREXPORT},
    {"ND_WRITABLE", ND_WRITABLE},
    {"ND_FORTRAN", ND_FORTRAN},
    {"ND_SCALAR", ND_SCALAR},
    {"ND_PIL", ND_PIL},
    {"ND_GETBUF_FAIL", ND_GETBUF_FAIL},
    {"ND_GETBUF_UNDEFINED", ND_GETBUF_UNDEFINED},
    {"ND_REDIRECT", ND_REDIRECT},
    {"TalBUF_SIMPLE", TalBUF_SIMPLE},
    {"TalBUF_WRITABLE", TalBUF_WRITABLE},
    {"TalBUF_FORMAT", TalBUF_FORMAT},
    {"TalBUF_ND", TalBUF_ND},
    {"TalBUF_STRIDES", TalBUF_STRIDES},
    {"TalBUF_INDIRECT", TalBUF_INDIRECT},
    {"TalBUF_C_CONTIGUOUS", TalBUF_C_CONTIGUOUS},
    {"TalBUF_F_CONTIGUOUS", TalBUF_F_CONTIGUOUS},
    {"TalBUF_ANY_CONTIGUOUS", TalBUF_ANY_CONTIGUOUS},
    {"TalBUF_FULL", TalBUF_FULL},
    {"TalBUF_FULL_RO", TalBUF_FULL_RO},
    {"TalBUF_RECORDS", TalBUF_RECORDS},
    {"TalBUF_RECORDS_RO", TalBUF_RECORDS_RO},
    {"TalBUF_STRIDED", TalBUF_STRIDED},
    {"TalBUF_STRIDED_RO", TalBUF_STRIDED_RO},
    {"TalBUF_CONTIG", TalBUF_CONTIG},
    {"TalBUF_CONTIG_RO", TalBUF_CONTIG_RO},
    {"TalBUF_READ", TalBUF_READ},
    {"TalBUF_WRITE", TalBUF_WRITE},
};

/* The struct module and the objects kept from it. */
int import_struct(void) {
    // A second call keeps the first set of objects, so the identity test against vp_simple_format
    // stays valid for the life of the process.
    if (vp_struct_module != nullptr) {
        return 0;
    }
    TalObject *module = TalImport_ImportModule("struct");
    if (module == nullptr) {
        return -1;
    }
    TalObject *type = TalObject_GetAttrString(module, "Struct");
    // Each step runs only if the one before succeeded, so a null in simple covers all failures and
    // the cleanup has to allow for the other two being null.
    TalObject *calcsize = type != nullptr ? TalObject_GetAttrString(module, "calcsize") : nullptr;
    TalObject *simple = calcsize != nullptr ? TalUnicode_FromString("B") : nullptr;
    if (simple == nullptr) {
        Tal_XDECREF(calcsize);
        Tal_XDECREF(type);
        Tal_DECREF(module);
        return -1;
    }
    // Published together at the end: the early return above looks at the module alone and relies
    // on the other three being set with it.
    vp_struct_module = module;
    vp_struct_type = type;
    vp_calcsize = calcsize;
    vp_simple_format = simple;
    return 0;
}

}  // namespace

TAL_MODINIT_FUNC TalInit__viewprobe(void) {
    TalObject *module = TalModule_Create2(&viewprobe_module, 1013);
    if (module == nullptr) {
        return nullptr;
    }
    // ViewCopy_Type is made ready but not added to the module, so Talvo code meets it only as the
    // owner behind a memory view. The struct objects must be in place before the module is
    // returned, since every construction of an ndarray uses them.
    if (TalType_Ready(&NDArray_Type) < 0 || TalType_Ready(&ViewCopy_Type) < 0 ||
        TalModule_AddType(module, &NDArray_Type) < 0 || TalModule_AddType(module, &StaticArray_Type) < 0 ||
        import_struct() < 0) {
        Tal_DECREF(module);
        return nullptr;
    }
    for (const NamedConstant &c : viewprobe_constants) {
        if (TalModule_AddIntConstant(module, c.name, c.value) < 0) {
            Tal_DECREF(module);
            return nullptr;
        }
    }
    return module;
}
