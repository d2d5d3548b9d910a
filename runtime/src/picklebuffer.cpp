/* pickle.PickleBuffer: a wrapper around one buffer export of another
   object, used by the pickler to send data out of band. Part of
   libtalvo3.14.

   The wrapper takes a full read-only export of its object when it is made
   and keeps it until release() or its own end. Exports taken from the
   wrapper are forwarded to the wrapped object, so consumers see that
   object's own view; raw() gives a one-dimensional byte memoryview of a
   contiguous buffer. */
#include "Tal.h"
#include "internal/bytes.h"

// Holds a buffer export open in a garbage-collected object and guards access to it. view.obj is
// the one state flag: TalPickleBuffer_FromObject fills it, while release(), pb_clear and
// TalPickleBuffer_Release empty it through TalBuffer_Release. The readers, namely pb_getbuf,
// pb_raw and TalPickleBuffer_GetBuffer, test it first and raise ValueError once it is NULL. A
// released wrapper stays a valid object but cannot be filled again.
typedef struct {
    TalObject_HEAD
    Tal_buffer view; /* view.obj is NULL once released */
    TalObject *weakreflist;
} TalPickleBufferObject;

#define PB_CAST(op) ((TalPickleBufferObject *)(op))

static const char pb_released_message[] = "operation forbidden on released PickleBuffer object";

// Returns a new reference, or NULL with the error set by the failed allocation or export.
TalObject *TalPickleBuffer_FromObject(TalObject *base) {
    TalPickleBufferObject *self = TalObject_GC_New(TalPickleBufferObject, &TalPickleBuffer_Type);
    if (self == nullptr) {
        return nullptr;
    }
    // The fields are set before tracking, since the collector may call pb_traverse on the object
    // from then on, even while TalObject_GetBuffer is running.
    self->view.obj = nullptr;
    self->weakreflist = nullptr;
    TalObject_GC_Track(self);
    if (TalObject_GetBuffer(base, &self->view, TalBUF_FULL_RO) < 0) {
        // With obj NULL the release in pb_dealloc has nothing to do, so the half-made wrapper can
        // go through the normal deallocation.
        self->view.obj = nullptr;
        Tal_DECREF(self);
        return nullptr;
    }
    return (TalObject *)self;
}

static bool pb_check_type(TalObject *obj) {
    if (obj == nullptr || !TalObject_TypeCheck(obj, &TalPickleBuffer_Type)) {
        TalErr_Format(TalExc_TypeError, "expected PickleBuffer, %.200s found",
                      obj != nullptr ? Tal_TYPE(obj)->tp_name : "NULL");
        return false;
    }
    return true;
}

// The pointer leads into the wrapper itself: it is borrowed, and its contents hold only while the
// wrapper lives and has not been released.
const Tal_buffer *TalPickleBuffer_GetBuffer(TalObject *obj) {
    if (!pb_check_type(obj)) {
        return nullptr;
    }
    const Tal_buffer *view = &PB_CAST(obj)->view;
    if (view->obj == nullptr) {
        TalErr_SetString(TalExc_ValueError, pb_released_message);
        return nullptr;
    }
    return view;
}

// Releasing twice succeeds, as the second call finds view.obj NULL. Only an object of another
// type, or NULL, gives -1.
int TalPickleBuffer_Release(TalObject *obj) {
    if (!pb_check_type(obj)) {
        return -1;
    }
    TalBuffer_Release(&PB_CAST(obj)->view);
    return 0;
}

static TalObject *pb_new(TalTypeObject *, TalObject *args, TalObject *kwds) {
    static char *const kwlist[] = {(char *)"", nullptr};
    TalObject *base;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "O:PickleBuffer", kwlist, &base)) {
        return nullptr;
    }
    return TalPickleBuffer_FromObject(base);
}

static void pb_dealloc(TalObject *op) {
    TalPickleBufferObject *self = PB_CAST(op);
    // Untracking comes first so that the collector cannot visit the object while it is being taken
    // apart. Weak references are cleared next, before the buffer goes.
    TalObject_GC_UnTrack(op);
    if (self->weakreflist != nullptr) {
        TalObject_ClearWeakRefs(op);
    }
    TalBuffer_Release(&self->view);
    TalObject_GC_Del(op);
}

static int pb_traverse(TalObject *op, visitproc visit, void *arg) {
    // The view owns a reference to its exporter, which may lead back to this wrapper in a cycle.
    Tal_VISIT(PB_CAST(op)->view.obj);
    return 0;
}

// Breaks a cycle by giving up the export, which leaves the wrapper in the same state as release().
static int pb_clear(TalObject *op) {
    TalBuffer_Release(&PB_CAST(op)->view);
    return 0;
}

static int pb_getbuf(TalObject *op, Tal_buffer *view, int flags) {
    TalPickleBufferObject *self = PB_CAST(op);
    if (self->view.obj == nullptr) {
        TalErr_SetString(TalExc_ValueError, pb_released_message);
        return -1;
    }
    // The consumer's flags are passed on unchanged, so the wrapped object decides whether, say, a
    // writable view is granted. The new view is an export of its own and outlives a release of
    // this wrapper.
    return TalObject_GetBuffer(self->view.obj, view, flags);
}

static void pb_releasebuf(TalObject *, Tal_buffer *) {
    /* Views come from the wrapped object, which releases them itself. */
}

static TalObject *pb_raw(TalObject *op, TalObject *) {
    TalPickleBufferObject *self = PB_CAST(op);
    const Tal_buffer *view = &self->view;
    if (view->obj == nullptr) {
        TalErr_SetString(TalExc_ValueError, pb_released_message);
        return nullptr;
    }
    // 'A' accepts both C and Fortran order, as either fills one unbroken block. Suboffsets mean
    // that pointers must be followed, so no single block exists.
    if (view->suboffsets != nullptr || !TalBuffer_IsContiguous(view, 'A')) {
        TalErr_SetString(TalExc_BufferError, "cannot extract raw buffer from non-contiguous buffer");
        return nullptr;
    }
    return _TalMemoryView_FromObjectRaw(op);
}

static TalObject *pb_release(TalObject *op, TalObject *) {
    TalBuffer_Release(&PB_CAST(op)->view);
    Tal_RETURN_NONE;
}

static TalMethodDef pb_methods[] = {
    {"raw", (TalCFunction)pb_raw, METH_NOARGS,
     "raw($self, /)\n--\n\nReturn a memoryview of the raw memory underlying this buffer.\n"
     "Will raise BufferError is the buffer isn't contiguous."},
    {"release", (TalCFunction)pb_release, METH_NOARGS,
     "release($self, /)\n--\n\nRelease the underlying buffer exposed by the PickleBuffer object."},
    {nullptr, nullptr, 0, nullptr},
};

static TalBufferProcs pb_as_buffer = {
    .bf_getbuffer = pb_getbuf,
    .bf_releasebuffer = pb_releasebuf,
};

TalTypeObject TalPickleBuffer_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "pickle.PickleBuffer",
    .tp_basicsize = sizeof(TalPickleBufferObject),
    .tp_dealloc = pb_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_as_buffer = &pb_as_buffer,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_doc = "Wrapper for potentially out-of-band buffers",
    .tp_traverse = pb_traverse,
    .tp_clear = pb_clear,
    .tp_weaklistoffset = offsetof(TalPickleBufferObject, weakreflist),
    .tp_methods = pb_methods,
    .tp_new = pb_new,
    .tp_free = TalObject_GC_Del,
};

int _TalPickleBuffer_InitTypes(void) { return TalType_Ready(&TalPickleBuffer_Type); }
