/* _hostprobe unit buffer: testBuf re-exports the buffer of its bytes
   "test" as its own and counts the views that are alive. */
#include "hostprobe.h"

#include <cstddef>

namespace {

// Lends out the memory of an inner bytes object while standing in as the owner of each view, so
// that releases come back to this type. obj is a strong reference made in testbuf_new and dropped
// by clear or dealloc. references rises in testbuf_getbuf on success and falls in
// testbuf_releasebuf, and it is exposed as a read-only member.
struct TestBuf {
    TalObject_HEAD
    TalObject *obj;
    Tal_ssize_t references;
};

TalObject *testbuf_new(TalTypeObject *type, TalObject *, TalObject *) {
    TalObject *obj = TalBytes_FromString("test");
    if (obj == nullptr) {
        return nullptr;
    }
    auto *self = reinterpret_cast<TestBuf *>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        Tal_DECREF(obj);
        return nullptr;
    }
    self->obj = obj;
    self->references = 0;
    return reinterpret_cast<TalObject *>(self);
}

int testbuf_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(reinterpret_cast<TestBuf *>(op)->obj);
    return 0;
}

int testbuf_clear(TalObject *op) {
    Tal_CLEAR(reinterpret_cast<TestBuf *>(op)->obj);
    return 0;
}

void testbuf_dealloc(TalObject *op) {
    // Untracking comes first so that the collector cannot visit the object while it is torn down.
    // The null-tolerant decref covers an obj that testbuf_clear has already emptied.
    TalObject_GC_UnTrack(op);
    Tal_XDECREF(reinterpret_cast<TestBuf *>(op)->obj);
    Tal_TYPE(op)->tp_free(op);
}

/* The view is the bytes' own, with this object as its owner. */
int testbuf_getbuf(TalObject *op, Tal_buffer *view, int flags) {
    auto *self = reinterpret_cast<TestBuf *>(op);
    int res = TalObject_GetBuffer(self->obj, view, flags);
    if (res == 0) {
        // The inner call left the bytes as owner. The swap drops that reference and stores a new
        // one to this object, which keeps both the object and its bytes alive for the view and
        // routes the release to testbuf_releasebuf.
        Tal_SETREF(view->obj, Tal_NewRef(op));
        self->references++;
    }
    return res;
}

void testbuf_releasebuf(TalObject *op, Tal_buffer *) {
    auto *self = reinterpret_cast<TestBuf *>(op);
    self->references--;
    HOSTPROBE_ASSERT(self->references >= 0);
}

TalBufferProcs testbuf_as_buffer = {testbuf_getbuf, testbuf_releasebuf};

TalMemberDef testbuf_members[] = {
    {"references", Tal_T_TALSSIZET, offsetof(TestBuf, references), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalTypeObject TestBuf_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "testBufType",
    .tp_basicsize = sizeof(TestBuf),
    .tp_dealloc = testbuf_dealloc,
    .tp_as_buffer = &testbuf_as_buffer,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_traverse = testbuf_traverse,
    .tp_clear = testbuf_clear,
    .tp_members = testbuf_members,
    .tp_new = testbuf_new,
    .tp_free = TalObject_GC_Del,
};

}  // namespace

int hostprobe_init_buffer(TalObject *m) {
    if (TalType_Ready(&TestBuf_Type) < 0) {
        return -1;
    }
    return TalModule_AddObjectRef(m, "testBuf", reinterpret_cast<TalObject *>(&TestBuf_Type));
}
