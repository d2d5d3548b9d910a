/* _ssl.MemoryBIO and _ssl.SSLSession.

   A MemoryBIO is an in-memory byte pipe over an OpenSSL memory BIO: two of
   them stand in for the socket when Talvo code moves the TLS records
   itself. Reading an empty one reports a retry (so OpenSSL asks for more
   input) until write_eof() turns that into end of data. An SSLSession
   wraps an SSL_SESSION so that a client can resume it on a new connection.
   Part of _ssl.so (Modules/cmake/_ssl.cmake). */
#include "ssl_internal.h"

#include <climits>
#include <cstring>
#include <ctime>

namespace {

SslMemoryBio *ssl_as_bio(TalObject *op) { return reinterpret_cast<SslMemoryBio *>(op); }
SslSession *ssl_as_session(TalObject *op) { return reinterpret_cast<SslSession *>(op); }

}  // namespace

/*[parser declaration]
module _ssl
class _ssl.MemoryBIO "SslMemoryBio *" ""
class _ssl.SSLSession "SslSession *" ""
[end of parser declaration]*/

#include "clinic/bio_session.cpp.h"

/*[parser declaration]
@classmethod
_ssl.MemoryBIO.__new__
[end of parser declaration]*/
static TalObject *_ssl_MemoryBIO_new_impl(TalTypeObject *type) {
    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        TalErr_SetString(TalExc_MemoryError, "failed to allocate BIO");
        return nullptr;
    }
    BIO_set_retry_read(bio);
    BIO_set_mem_eof_return(bio, -1);
    auto *self = reinterpret_cast<SslMemoryBio *>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        BIO_free(bio);
        return nullptr;
    }
    self->bio = bio;
    self->eof_written = 0;
    return reinterpret_cast<TalObject *>(self);
}

/*[parser declaration]
_ssl.MemoryBIO.read
    size: int = -1
    /

Read up to size bytes from the memory BIO.

If size is not specified, read the entire buffer.
If the return value is an empty bytes instance, this means either
EOF or that no data is available. Use the "eof" property to
distinguish between the two.
[end of parser declaration]*/
static TalObject *_ssl_MemoryBIO_read_impl(SslMemoryBio *self, int size) {
    int len = size;
    size_t pending = BIO_ctrl_pending(self->bio);
    int avail = pending > INT_MAX ? INT_MAX : static_cast<int>(pending);
    if (len < 0 || len > avail) {
        len = avail;
    }
    TalObject *bytes = TalBytes_FromStringAndSize(nullptr, len);
    if (bytes == nullptr || len == 0) {
        return bytes;
    }
    int got = BIO_read(self->bio, TalBytes_AS_STRING(bytes), len);
    if (got < 0) {
        Tal_DECREF(bytes);
        return SSL_ERROR_FROM_QUEUE(ssl_state_of_type(Tal_TYPE(self)));
    }
    if (got != len && _TalBytes_Resize(&bytes, got) < 0) {
        return nullptr;
    }
    return bytes;
}

/*[parser declaration]
_ssl.MemoryBIO.write
    b: Tal_buffer
    /

Writes the bytes b into the memory BIO.

Returns the number of bytes written.
[end of parser declaration]*/
static TalObject *_ssl_MemoryBIO_write_impl(SslMemoryBio *self, Tal_buffer *b) {
    SslState *state = ssl_state_of_type(Tal_TYPE(self));
    if (b->len > INT_MAX) {
        TalErr_Format(TalExc_OverflowError, "string longer than %d bytes", INT_MAX);
        return nullptr;
    }
    if (self->eof_written) {
        return SSL_ERROR_TEXT(state, "cannot write() after write_eof()");
    }
    int written = BIO_write(self->bio, b->buf, static_cast<int>(b->len));
    if (written < 0) {
        return SSL_ERROR_FROM_QUEUE(state);
    }
    return TalLong_FromLong(written);
}

/*[parser declaration]
_ssl.MemoryBIO.write_eof

Write an EOF marker to the memory BIO.

When all data has been read, the "eof" property will be True.
[end of parser declaration]*/
static TalObject *_ssl_MemoryBIO_write_eof_impl(SslMemoryBio *self) {
    self->eof_written = 1;
    BIO_clear_retry_flags(self->bio);
    BIO_set_mem_eof_return(self->bio, 0);
    Tal_RETURN_NONE;
}

static TalObject *ssl_bio_get_pending(TalObject *op, void *) {
    return TalLong_FromSize_t(BIO_ctrl_pending(ssl_as_bio(op)->bio));
}

static TalObject *ssl_bio_get_eof(TalObject *op, void *) {
    SslMemoryBio *self = ssl_as_bio(op);
    return TalBool_FromLong(BIO_ctrl_pending(self->bio) == 0 && self->eof_written);
}

static int ssl_bio_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(op));
    return 0;
}

static void ssl_bio_dealloc(TalObject *op) {
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    BIO_free(ssl_as_bio(op)->bio);
    type->tp_free(op);
    Tal_DECREF(type);
}

// clang-format off
static TalMethodDef ssl_bio_methods[] = {
    _SSL_MEMORYBIO_READ_METHODDEF
    _SSL_MEMORYBIO_WRITE_METHODDEF
    _SSL_MEMORYBIO_WRITE_EOF_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static TalGetSetDef ssl_bio_getset[] = {
    {"pending", ssl_bio_get_pending, nullptr, "The number of bytes pending in the memory BIO.", nullptr},
    {"eof", ssl_bio_get_eof, nullptr, "Whether the memory BIO is at EOF.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static TalType_Slot ssl_bio_slots[] = {
    {Tal_tp_new, reinterpret_cast<void *>(_ssl_MemoryBIO_new)},
    {Tal_tp_dealloc, reinterpret_cast<void *>(ssl_bio_dealloc)},
    {Tal_tp_traverse, reinterpret_cast<void *>(ssl_bio_traverse)},
    {Tal_tp_methods, ssl_bio_methods},
    {Tal_tp_getset, ssl_bio_getset},
    {0, nullptr},
};

TalType_Spec ssl_memory_bio_spec = {
    "_ssl.MemoryBIO",
    sizeof(SslMemoryBio),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
    ssl_bio_slots,
};

/* ---- sessions ------------------------------------------------------------ */

TalObject *ssl_session_new(SslConnection *conn) {
    SSL_SESSION *session = SSL_get1_session(conn->handle);
    if (session == nullptr) {
        Tal_RETURN_NONE;
    }
    auto *self = TalObject_GC_New(SslSession, conn->context->module_state->session_type);
    if (self == nullptr) {
        SSL_SESSION_free(session);
        return nullptr;
    }
    self->session = session;
    self->context = reinterpret_cast<SslContext *>(Tal_NewRef(conn->context));
    TalObject_GC_Track(self);
    return reinterpret_cast<TalObject *>(self);
}

static TalObject *ssl_session_get_time(TalObject *op, void *) {
#if OPENSSL_VERSION_NUMBER >= 0x30300000L
    time_t when = SSL_SESSION_get_time_ex(ssl_as_session(op)->session);
#else
    time_t when = static_cast<time_t>(SSL_SESSION_get_time(ssl_as_session(op)->session));
#endif
    return _TalLong_FromTime_t(when);
}

static TalObject *ssl_session_get_timeout(TalObject *op, void *) {
    return TalLong_FromLong(SSL_SESSION_get_timeout(ssl_as_session(op)->session));
}

static TalObject *ssl_session_get_ticket_lifetime_hint(TalObject *op, void *) {
    return TalLong_FromUnsignedLong(SSL_SESSION_get_ticket_lifetime_hint(ssl_as_session(op)->session));
}

static TalObject *ssl_session_get_id(TalObject *op, void *) {
    unsigned int len = 0;
    const unsigned char *id = SSL_SESSION_get_id(ssl_as_session(op)->session, &len);
    return TalBytes_FromStringAndSize(reinterpret_cast<const char *>(id), len);
}

static TalObject *ssl_session_get_has_ticket(TalObject *op, void *) {
    return TalBool_FromLong(SSL_SESSION_has_ticket(ssl_as_session(op)->session));
}

static TalObject *ssl_session_richcompare(TalObject *left, TalObject *right, int op) {
    if (left == nullptr || right == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    TalTypeObject *session_type = ssl_as_session(left)->context->module_state->session_type;
    if (!Tal_IS_TYPE(left, session_type) || !Tal_IS_TYPE(right, session_type)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    bool equal = left == right;
    if (!equal) {
        unsigned int llen = 0, rlen = 0;
        const unsigned char *lid = SSL_SESSION_get_id(ssl_as_session(left)->session, &llen);
        const unsigned char *rid = SSL_SESSION_get_id(ssl_as_session(right)->session, &rlen);
        equal = llen == rlen && std::memcmp(lid, rid, llen) == 0;
    }
    switch (op) {
    case Tal_EQ:
        return TalBool_FromLong(equal);
    case Tal_NE:
        return TalBool_FromLong(!equal);
    case Tal_LT:
    case Tal_LE:
    case Tal_GT:
    case Tal_GE:
        Tal_RETURN_NOTIMPLEMENTED;
    default:
        TalErr_BadArgument();
        return nullptr;
    }
}

static int ssl_session_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(ssl_as_session(op)->context);
    Tal_VISIT(Tal_TYPE(op));
    return 0;
}

static int ssl_session_clear(TalObject *op) {
    Tal_CLEAR(ssl_as_session(op)->context);
    return 0;
}

static void ssl_session_dealloc(TalObject *op) {
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    Tal_XDECREF(ssl_as_session(op)->context);
    SSL_SESSION_free(ssl_as_session(op)->session);
    TalObject_GC_Del(op);
    Tal_DECREF(type);
}

static TalGetSetDef ssl_session_getset[] = {
    {"time", ssl_session_get_time, nullptr, "Session creation time (seconds since epoch).", nullptr},
    {"timeout", ssl_session_get_timeout, nullptr, "Session timeout (delta in seconds).", nullptr},
    {"ticket_lifetime_hint", ssl_session_get_ticket_lifetime_hint, nullptr, "Ticket life time hint.", nullptr},
    {"id", ssl_session_get_id, nullptr, "Session ID.", nullptr},
    {"has_ticket", ssl_session_get_has_ticket, nullptr, "Does the session contain a ticket?", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static TalType_Slot ssl_session_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(ssl_session_dealloc)},
    {Tal_tp_traverse, reinterpret_cast<void *>(ssl_session_traverse)},
    {Tal_tp_clear, reinterpret_cast<void *>(ssl_session_clear)},
    {Tal_tp_richcompare, reinterpret_cast<void *>(ssl_session_richcompare)},
    {Tal_tp_getset, ssl_session_getset},
    {0, nullptr},
};

TalType_Spec ssl_session_spec = {
    "_ssl.SSLSession",
    sizeof(SslSession),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    ssl_session_slots,
};
