/* _ssl._SSLSocket: one TLS connection, an OpenSSL SSL made from a context
   and bound either to a socket object of _socket (held through a weak
   reference; only its descriptor and timeout are read, see
   Modules/include/socket_object.h) or to two MemoryBIO objects.

   Every OpenSSL I/O call runs with the runtime lock released. On a socket
   with a timeout one deadline is computed per call and the descriptor is
   polled for what remains of it between attempts, so retries never extend
   the caller's timeout. Part of _ssl.so (Modules/cmake/_ssl.cmake). */
#include "ssl_internal.h"

#include "socket_object.h"

#include <openssl/comp.h>

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

SslConnection *ssl_as_connection(TalObject *op) { return reinterpret_cast<SslConnection *>(op); }

/* What one wait between attempts found. */
enum class SslWait { ready, blocking, nonblocking, closed, timed_out };

/* The socket behind a connection for the duration of one call. */
struct SslSocketScope {
    TalObject *sock = nullptr;  // strong, or null over memory BIOs
    TalTime_t timeout = -1;
    TalTime_t deadline = 0;

    // The reference is dropped at every exit from the call, after the returned object has been
    // built. The struct is copyable and a copy would release the same reference again, so pass it
    // by reference as ssl_wait does.
    ~SslSocketScope() { Tal_XDECREF(sock); }
    TalSocketObject *record() const { return reinterpret_cast<TalSocketObject *>(sock); }
    bool has_deadline() const { return sock != nullptr && timeout > 0; }
};

/* Takes the socket (or none over memory BIOs), switches the BIOs to its
   blocking mode and starts the deadline. */
int ssl_resolve_socket(SslConnection *conn, SslSocketScope *scope, bool closed_is_gone) {
    // Over memory BIOs the scope keeps its defaults. The null sock, not the default timeout of -1,
    // is what makes ssl_wait answer nonblocking.
    if (conn->socket_ref == nullptr) {
        return 0;
    }
    TalObject *sock = nullptr;
    // The weak reference gives a strong one for this call, so the socket object cannot be
    // destroyed while the runtime lock is released. If it has already died, sock stays null and
    // the call ends with an error.
    if (TalWeakref_GetRef(conn->socket_ref, &sock) < 0) {
        return -1;
    }
    // Shutdown passes closed_is_gone as true and refuses a closed descriptor here. The handshake,
    // read and write pass false and get past this test with sock_fd at -1.
    if (sock == nullptr || sock == Tal_None ||
        (closed_is_gone && reinterpret_cast<TalSocketObject *>(sock)->sock_fd == -1)) {
        Tal_XDECREF(sock);
        ssl_error_message(conn->context->module_state, conn->context->module_state->ssl_error,
                          "Underlying socket connection gone", __LINE__);
        return -1;
    }
    scope->sock = sock;
    scope->timeout = scope->record()->sock_timeout;
    // The timeout may have changed since the last call, so the BIO mode is set again each time. A
    // negative timeout means blocking BIOs. Zero and positive timeouts both mean non-blocking
    // ones, because with a deadline the waiting is done by poll in ssl_wait and not inside
    // OpenSSL.
    long nbio = scope->timeout >= 0 ? 1 : 0;
    BIO_set_nbio(SSL_get_rbio(conn->handle), nbio);
    BIO_set_nbio(SSL_get_wbio(conn->handle), nbio);
    // The clock starts once per call, before the first attempt. Without a positive timeout the
    // deadline stays 0 and must not be read, which is why ssl_wait tests the timeout first.
    if (scope->timeout > 0) {
        scope->deadline = _TalDeadline_Init(scope->timeout);
    }
    return 0;
}

/* Waits for the direction the last attempt asked for. */
SslWait ssl_wait(const SslSocketScope &scope, bool writing) {
    // No descriptor exists to poll, so the caller has to stop and report the want-read or
    // want-write state. Only the program can move more bytes through the memory BIOs.
    if (scope.sock == nullptr) {
        return SslWait::nonblocking;
    }
    // With a timeout of -1 remaining is -1 and the result is blocking. With 0 it is nonblocking.
    // With 5 seconds of which 3 are spent, remaining is 2 seconds and poll gets 2000 ms. If 6
    // seconds have passed, remaining is negative and the result is timed_out.
    TalTime_t remaining = scope.timeout > 0 ? _TalDeadline_Get(scope.deadline) : scope.timeout;
    if (remaining == 0) {
        return SslWait::nonblocking;
    }
    if (remaining < 0) {
        return scope.timeout > 0 ? SslWait::timed_out : SslWait::blocking;
    }
    // The descriptor is read again on each wait, since another thread may have closed the socket
    // while the runtime lock was released during the attempt.
    int fd = scope.record()->sock_fd;
    if (fd == -1) {
        return SslWait::closed;
    }
    struct pollfd pfd = {fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
    // Rounding up keeps a remainder below one millisecond from becoming a zero-length poll, which
    // would report a timeout before the deadline is reached.
    int ms = static_cast<int>(_TalTime_AsMilliseconds(remaining, _TalTime_ROUND_CEILING));
    // Only a return of 0 counts as a timeout. A negative result, such as an interrupted poll, is
    // reported as ready, so the caller simply tries the OpenSSL call again and the deadline still
    // bounds the total time.
    int rc;
    Tal_BEGIN_ALLOW_THREADS
    rc = poll(&pfd, 1, ms);
    Tal_END_ALLOW_THREADS
    return rc == 0 ? SslWait::timed_out : SslWait::ready;
}

/* Runs an OpenSSL call with the runtime lock released and records its outcome. */
template <typename Call> int ssl_attempt(SslConnection *conn, Call call, bool (*failed)(int)) {
    // The failure details are collected on the thread that made the call and before the lock is
    // taken back. errno is saved first because SSL_get_error or the lock handling could change it,
    // and SSL_get_error needs the error queue as the call left it. A successful call stores zeros,
    // so last_error never describes an older failure. The callable must not touch runtime objects,
    // as it runs without the lock.
    int ret;
    SslErrorRecord rec = {0, 0};
    Tal_BEGIN_ALLOW_THREADS
    ret = call();
    if (failed(ret)) {
        rec.saved_errno = errno;
        rec.ssl = SSL_get_error(conn->handle, ret);
    }
    Tal_END_ALLOW_THREADS
    conn->last_error = rec;
    return ret;
}

// Each predicate matches the return convention of the calls it is used with. SSL_do_handshake
// succeeds only with 1, the _ex read and write calls report failure as 0, and for SSL_shutdown 0
// means the closure is half done, so only a negative value is an error there.
bool ssl_failed_below_one(int ret) { return ret < 1; }
bool ssl_failed_zero(int ret) { return ret == 0; }
bool ssl_failed_negative(int ret) { return ret < 0; }

/* Raises the pending exception of a callback, chained into any raised one. */
TalObject *ssl_finish_pending(SslConnection *conn, TalObject *result) {
    // Methods pass their result through here on the way out, so an exception left by a callback
    // surfaces even when the OpenSSL call itself succeeded. The result is then released and null
    // returned. The field is emptied first because the chaining call takes over the reference;
    // leaving it set would raise the same exception again on the next call.
    if (conn->pending_exception != nullptr) {
        TalObject *pending = conn->pending_exception;
        conn->pending_exception = nullptr;
        _TalErr_ChainExceptions1(pending);
        Tal_XDECREF(result);
        return nullptr;
    }
    return result;
}

// Always returns null, but the I/O methods ignore that value and return through
// ssl_finish_pending, so that a callback's exception is chained to the timeout.
TalObject *ssl_timeout(const char *message) {
    TalErr_SetString(TalExc_TimeoutError, message);
    return nullptr;
}

/* The session checks shared by creation and the session setter. */
int ssl_check_session(SslConnection *conn, TalObject *value) {
    SslState *state = conn->context->module_state;
    // The type test has to come first, as the cast below reads fields of SslSession without any
    // further check.
    if (!Tal_IS_TYPE(value, state->session_type)) {
        TalErr_SetString(TalExc_TypeError, "Value is not a SSLSession.");
        return -1;
    }
    auto *session = reinterpret_cast<SslSession *>(value);
    // The OpenSSL context handles are compared, not the wrapper objects. After the context
    // attribute has been replaced, the session must therefore match the new context.
    if (session->context->handle != conn->context->handle) {
        TalErr_SetString(TalExc_ValueError, "Session refers to a different SSLContext.");
        return -1;
    }
    if (conn->server_side) {
        TalErr_SetString(TalExc_ValueError, "Cannot set session for server-side SSLSocket.");
        return -1;
    }
    // A session is only an offer made in the client's first message, so it has no use once the
    // handshake is complete. At creation this test cannot fail, because no handshake has run yet.
    if (SSL_is_init_finished(conn->handle)) {
        TalErr_SetString(TalExc_ValueError, "Cannot set session after handshake.");
        return -1;
    }
    if (!SSL_set_session(conn->handle, session->session)) {
        SSL_ERROR_FROM_QUEUE(state);
        return -1;
    }
    return 0;
}

/* Server name handling at creation: IP addresses get an IP check and no SNI. */
int ssl_set_server_name(SslConnection *conn, const char *name) {
    SslState *state = conn->context->module_state;
    // The checks run in the order empty or leading dot, ASCII, IP address, DNS name. Each failure
    // leaves an exception set, and ssl_connection_create then discards the half-built connection.
    size_t len = std::strlen(name);
    if (len == 0 || name[0] == '.') {
        TalErr_SetString(TalExc_ValueError,
                         "server_hostname cannot be an empty string or start with a leading dot.");
        return -1;
    }
    // Strict ASCII decoding rejects a name with any other characters before OpenSSL sees it, so an
    // international name must already be in its encoded form. The stored string is what the
    // server_hostname attribute returns.
    conn->server_hostname = TalUnicode_DecodeASCII(name, static_cast<Tal_ssize_t>(len), "strict");
    if (conn->server_hostname == nullptr) {
        return -1;
    }
    // A name that parses as an IP literal gives its raw bytes, 4 for IPv4 and 16 for IPv6. These
    // are matched against the IP entries of the certificate. The function returns before the SNI
    // call, since SNI carries only DNS names.
    ASN1_OCTET_STRING *ip = a2i_IPADDRESS(name);
    if (ip != nullptr) {
        int rc = 1;
        if (conn->context->check_hostname) {
            rc = X509_VERIFY_PARAM_set1_ip(SSL_get0_param(conn->handle), ASN1_STRING_get0_data(ip),
                                           static_cast<size_t>(ASN1_STRING_length(ip)));
        }
        ASN1_OCTET_STRING_free(ip);
        if (!rc) {
            SSL_ERROR_FROM_QUEUE(state);
            return -1;
        }
        return 0;
    }
    // The failed address parse is an expected outcome for a DNS name. Clearing the queue keeps
    // anything it left from being reported as the cause of a later error.
    ERR_clear_error();
    if (!SSL_set_tlsext_host_name(conn->handle, name)) {
        SSL_ERROR_FROM_QUEUE(state);
        return -1;
    }
    // SNI is sent whenever a DNS name is given, but the name is compared with the certificate only
    // if the context asks for it. With check_hostname off, the name tells the server which site is
    // wanted and nothing more.
    if (conn->context->check_hostname && !X509_VERIFY_PARAM_set1_host(SSL_get0_param(conn->handle), name, len)) {
        SSL_ERROR_FROM_QUEUE(state);
        return -1;
    }
    return 0;
}

}  // namespace

// Builds the connection in a fixed order: fields, SSL handle, BIOs, modes, host name, role, weak
// references and session. Any failure after allocation drops the one reference to the object, and
// the deallocator frees whatever exists so far. The caller passes either a socket or both memory
// BIOs; with a null sock, incoming and outgoing are dereferenced unchecked.
TalObject *ssl_connection_create(SslContext *ctx, TalObject *sock, int server_side, const char *hostname,
                                 TalObject *owner, TalObject *session, SslMemoryBio *incoming,
                                 SslMemoryBio *outgoing) {
    SslState *state = ctx->module_state;
    if (server_side && ctx->protocol == SSL_PROTO_TLS_CLIENT) {
        return SSL_ERROR_TEXT(state, "Cannot create a server socket with a PROTOCOL_TLS_CLIENT context");
    }
    if (!server_side && ctx->protocol == SSL_PROTO_TLS_SERVER) {
        return SSL_ERROR_TEXT(state, "Cannot create a client socket with a PROTOCOL_TLS_SERVER context");
    }
    auto *self = TalObject_GC_New(SslConnection, state->connection_type);
    if (self == nullptr) {
        return nullptr;
    }
    // All fields are given a value before anything can fail, because the deallocator looks at each
    // of them. A field left uninitialized would be released as a garbage pointer when SSL_new
    // fails.
    self->socket_ref = nullptr;
    self->handle = nullptr;
    self->context = reinterpret_cast<SslContext *>(Tal_NewRef(ctx));
    self->zero_seen_in_shutdown = 0;
    self->server_side = server_side;
    self->owner_ref = nullptr;
    self->server_hostname = nullptr;
    self->last_error = {0, 0};
    self->pending_exception = nullptr;
    TalObject *result = reinterpret_cast<TalObject *>(self);

    // Old entries are removed from this thread's error queue so that a failure of SSL_new is
    // reported with its own cause.
    ERR_clear_error();
    // The runtime lock is given up before the context lock is requested. A thread waiting for the
    // context lock therefore never blocks one that holds it and needs the runtime lock to go on.
    Tal_BEGIN_ALLOW_THREADS
    ssl_context_lock(ctx);
    self->handle = SSL_new(ctx->handle);
    ssl_context_unlock(ctx);
    Tal_END_ALLOW_THREADS
    if (self->handle == nullptr) {
        Tal_DECREF(result);
        return SSL_ERROR_FROM_QUEUE(state);
    }
    if (server_side) {
        // A server that verifies clients needs a session id context, or OpenSSL refuses to resume
        // its sessions. The size includes the terminating null, so the id is 6 bytes long.
        static const unsigned char sid_ctx[] = "Talvo";
        SSL_set_session_id_context(self->handle, sid_ctx, sizeof sid_ctx);
    }
    // Slot 0 leads from the SSL back to its connection for code that is only given the SSL. The
    // pointer is borrowed and holds no reference; it stays valid because the deallocator frees the
    // SSL before the object's memory.
    SSL_set_ex_data(self->handle, 0, self);
    TalSocketObject *record = reinterpret_cast<TalSocketObject *>(sock);
    // SSL_set_fd wraps the descriptor in a BIO that does not close it, so freeing the connection
    // leaves the socket open. SSL_set_bio takes over references, hence the extra ones taken first:
    // without them, freeing the SSL would also free BIOs that the memory BIO objects still use.
    if (sock != nullptr) {
        SSL_set_fd(self->handle, record->sock_fd);
    } else {
        BIO_up_ref(incoming->bio);
        BIO_up_ref(outgoing->bio);
        SSL_set_bio(self->handle, incoming->bio, outgoing->bio);
    }
    // The moving buffer mode allows a write that stopped with want-read or want-write to be
    // repeated from another address, as happens when the caller passes a new object with the same
    // bytes. Auto retry lets a blocking read carry on after a record that holds no application
    // data.
    SSL_set_mode(self->handle, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY);
    // The two roles need different calls. A server adds the post-handshake flag only if it
    // verifies peers at all, and the null callback leaves the one already set in place. A client
    // only announces that it will accept a later certificate request.
    if (ctx->post_handshake_auth == 1) {
        if (server_side) {
            int mode = SSL_get_verify_mode(self->handle);
            if (mode & SSL_VERIFY_PEER) {
                SSL_set_verify(self->handle, mode | SSL_VERIFY_POST_HANDSHAKE, nullptr);
            }
        } else {
            SSL_set_post_handshake_auth(self->handle, 1);
        }
    }
    if (hostname != nullptr && ssl_set_server_name(self, hostname) < 0) {
        Tal_DECREF(result);
        return nullptr;
    }
    if (sock != nullptr && record->sock_timeout >= 0) {
        BIO_set_nbio(SSL_get_rbio(self->handle), 1);
        BIO_set_nbio(SSL_get_wbio(self->handle), 1);
    }
    Tal_BEGIN_ALLOW_THREADS
    if (server_side) {
        SSL_set_accept_state(self->handle);
    } else {
        SSL_set_connect_state(self->handle);
    }
    Tal_END_ALLOW_THREADS
    if (sock != nullptr) {
        // A strong reference here could form a cycle with a socket that owns this connection. No
        // callback is registered; ssl_resolve_socket finds out on the next call whether the socket
        // still exists.
        self->socket_ref = TalWeakref_NewRef(sock, nullptr);
        if (self->socket_ref == nullptr) {
            Tal_DECREF(result);
            return nullptr;
        }
    }
    if (owner != nullptr && owner != Tal_None) {
        self->owner_ref = TalWeakref_NewRef(owner, nullptr);
        if (self->owner_ref == nullptr) {
            Tal_DECREF(result);
            return nullptr;
        }
    }
    if (session != nullptr && session != Tal_None && ssl_check_session(self, session) < 0) {
        Tal_DECREF(result);
        return nullptr;
    }
    // Tracking comes last, so the collector never visits an object that is still being built.
    TalObject_GC_Track(result);
    return result;
}

/*[parser declaration]
module _ssl
class _ssl._SSLSocket "SslConnection *" ""
[end of parser declaration]*/

#include "clinic/connection.cpp.h"

/*[parser declaration]
_ssl._SSLSocket.do_handshake
[end of parser declaration]*/
static TalObject *_ssl__SSLSocket_do_handshake_impl(SslConnection *self) {
    // Each round tries the handshake, lets signal handlers run, and then waits for the direction
    // OpenSSL asked for. Success, an exception, a timeout or any other SSL error ends the loop. On
    // a blocking socket ssl_wait returns at once and the next attempt blocks inside OpenSSL.
    SslSocketScope scope;
    if (ssl_resolve_socket(self, &scope, false) < 0) {
        return ssl_finish_pending(self, nullptr);
    }
    for (;;) {
        int ret = ssl_attempt(
            self, [&] { return SSL_do_handshake(self->handle); }, ssl_failed_below_one);
        // The lock was released during the attempt, so a signal may have arrived. If its handler
        // raised, that exception ends the call, which is how an interrupt can stop a long
        // handshake.
        if (TalErr_CheckSignals() < 0) {
            return ssl_finish_pending(self, nullptr);
        }
        if (ret >= 1) {
            return ssl_finish_pending(self, Tal_NewRef(Tal_None));
        }
        int err = self->last_error.ssl;
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            break;
        }
        SslWait wait = ssl_wait(scope, err == SSL_ERROR_WANT_WRITE);
        if (wait == SslWait::timed_out) {
            ssl_timeout("_ssl:1063: The handshake operation timed out");
            return ssl_finish_pending(self, nullptr);
        }
        if (wait == SslWait::closed) {
            SSL_ERROR_TEXT(self->context->module_state, "_ssl:1067: Underlying socket has been closed.");
            return ssl_finish_pending(self, nullptr);
        }
        // The want-read or want-write state is still in last_error, so ssl_raise_error reports it
        // and the program can repeat the call once the socket or the memory BIO is ready.
        if (wait == SslWait::nonblocking) {
            break;
        }
    }
    return ssl_raise_error(self, __LINE__);
}

/* read(size, [buffer]) */
static TalObject *ssl_connection_read(TalObject *op, TalObject *args) {
    SslConnection *self = ssl_as_connection(op);
    // One argument returns a new bytes object and two arguments fill the caller's writable buffer
    // and return a count. A negative size is an error in the first form only.
    Tal_ssize_t size = 0;
    Tal_buffer view = {};
    bool have_buffer = false;
    Tal_ssize_t nargs = TalTuple_GET_SIZE(args);
    if (nargs == 1) {
        if (!TalArg_ParseTuple(args, "n:read", &size)) {
            return nullptr;
        }
        if (size < 0) {
            TalErr_SetString(TalExc_ValueError, "size should not be negative");
            return nullptr;
        }
    } else if (nargs == 2) {
        if (!TalArg_ParseTuple(args, "nw*:read", &size, &view)) {
            return nullptr;
        }
        have_buffer = true;
    } else {
        TalErr_SetString(TalExc_TypeError, "_ssl._SSLSocket.read requires 1 to 2 arguments");
        return nullptr;
    }
    // The buffer view stays locked for the whole call, including the time without the runtime
    // lock, so its memory cannot move under SSL_read_ex. The guard releases it on every path out,
    // but only if the two-argument form acquired it.
    struct ViewGuard {
        Tal_buffer *view;
        bool active;
        ~ViewGuard() {
            if (active) {
                TalBuffer_Release(view);
            }
        }
    } guard{&view, have_buffer};

    TalObject *bytes = nullptr;
    char *dest;
    if (have_buffer) {
        // With a buffer of 4096 bytes, a size of 0, -1 or 10000 becomes 4096, while 100 stays 100.
        // Since the size never exceeds the view, OpenSSL cannot write past its end.
        if (size <= 0 || size > view.len) {
            size = view.len;
        }
        if (size > INT_MAX) {
            TalErr_SetString(TalExc_OverflowError, "maximum length can't fit in a C 'int'");
            return nullptr;
        }
        dest = static_cast<char *>(view.buf);
    }
    // This also catches an empty buffer. Returning early avoids a zero-length read in OpenSSL and
    // leaves the socket and last_error alone, so the call works even if the socket is gone.
    if (size == 0) {
        return have_buffer ? TalLong_FromLong(0) : TalBytes_FromStringAndSize(nullptr, 0);
    }
    SslSocketScope scope;
    if (ssl_resolve_socket(self, &scope, false) < 0) {
        return ssl_finish_pending(self, nullptr);
    }
    if (!have_buffer) {
        // The object is allocated at full size and OpenSSL writes straight into it. Until it is
        // returned it belongs to this method, so each error path below has to release it.
        bytes = TalBytes_FromStringAndSize(nullptr, size);
        if (bytes == nullptr) {
            return nullptr;
        }
        dest = TalBytes_AS_STRING(bytes);
    }
    size_t count = 0;
    for (;;) {
        int ret = ssl_attempt(
            self, [&] { return SSL_read_ex(self->handle, dest, static_cast<size_t>(size), &count); },
            ssl_failed_zero);
        if (TalErr_CheckSignals() < 0) {
            Tal_XDECREF(bytes);
            return ssl_finish_pending(self, nullptr);
        }
        if (ret != 0) {
            break;
        }
        int err = self->last_error.ssl;
        // The peer has sent its close_notify and this side has not, which is a normal end of
        // stream: the caller gets empty bytes or a count of 0. If our own close_notify was sent
        // too, the flags differ from this single value and the error is raised instead.
        if (err == SSL_ERROR_ZERO_RETURN && SSL_get_shutdown(self->handle) == SSL_RECEIVED_SHUTDOWN) {
            count = 0;
            break;
        }
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            Tal_XDECREF(bytes);
            return ssl_raise_error(self, __LINE__);
        }
        SslWait wait = ssl_wait(scope, err == SSL_ERROR_WANT_WRITE);
        if (wait == SslWait::timed_out) {
            Tal_XDECREF(bytes);
            ssl_timeout("The read operation timed out");
            return ssl_finish_pending(self, nullptr);
        }
        if (wait == SslWait::nonblocking) {
            Tal_XDECREF(bytes);
            return ssl_raise_error(self, __LINE__);
        }
    }
    if (have_buffer) {
        return ssl_finish_pending(self, TalLong_FromSize_t(count));
    }
    // A read of 1000 bytes that yields 300 shrinks the object to 300, and an end of stream shrinks
    // it to 0. When the resize fails it has already released the object, so only the null result
    // is passed on.
    if (static_cast<Tal_ssize_t>(count) != size && _TalBytes_Resize(&bytes, static_cast<Tal_ssize_t>(count)) < 0) {
        return ssl_finish_pending(self, nullptr);
    }
    return ssl_finish_pending(self, bytes);
}

/*[parser declaration]
_ssl._SSLSocket.write
    b: Tal_buffer
    /

Writes the bytes-like object b into the SSL object.

Returns the number of bytes written.
[end of parser declaration]*/
static TalObject *_ssl__SSLSocket_write_impl(SslConnection *self, Tal_buffer *b) {
    SslState *state = self->context->module_state;
    SslSocketScope scope;
    if (ssl_resolve_socket(self, &scope, false) < 0) {
        return ssl_finish_pending(self, nullptr);
    }
    // With a timeout, the socket is polled for writing before the first attempt. The deadline is
    // already running: if this poll takes 3 of 5 seconds, ssl_wait has 2 left for the retries. A
    // failed poll falls through to the write, which then reports the real error.
    if (scope.has_deadline()) {
        int fd = scope.record()->sock_fd;
        if (fd == -1) {
            SSL_ERROR_TEXT(state, "Underlying socket has been closed.");
            return ssl_finish_pending(self, nullptr);
        }
        struct pollfd pfd = {fd, POLLOUT, 0};
        int ms = static_cast<int>(_TalTime_AsMilliseconds(scope.timeout, _TalTime_ROUND_CEILING));
        int rc;
        Tal_BEGIN_ALLOW_THREADS
        rc = poll(&pfd, 1, ms);
        Tal_END_ALLOW_THREADS
        if (rc == 0) {
            ssl_timeout("The write operation timed out");
            return ssl_finish_pending(self, nullptr);
        }
    }
    size_t count = 0;
    for (;;) {
        int ret = ssl_attempt(
            self, [&] { return SSL_write_ex(self->handle, b->buf, static_cast<size_t>(b->len), &count); },
            ssl_failed_zero);
        if (TalErr_CheckSignals() < 0) {
            return ssl_finish_pending(self, nullptr);
        }
        if (ret != 0) {
            return ssl_finish_pending(self, TalLong_FromSize_t(count));
        }
        int err = self->last_error.ssl;
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            break;
        }
        // A write may have to wait for input, because TLS can need a message from the peer before
        // it goes on. The direction therefore comes from the SSL error and not from the kind of
        // operation.
        SslWait wait = ssl_wait(scope, err == SSL_ERROR_WANT_WRITE);
        if (wait == SslWait::timed_out) {
            ssl_timeout("The write operation timed out");
            return ssl_finish_pending(self, nullptr);
        }
        if (wait == SslWait::closed) {
            SSL_ERROR_TEXT(state, "Underlying socket has been closed.");
            return ssl_finish_pending(self, nullptr);
        }
        if (wait == SslWait::nonblocking) {
            break;
        }
    }
    return ssl_raise_error(self, __LINE__);
}

/*[parser declaration]
_ssl._SSLSocket.pending

Returns the number of already decrypted bytes available for read, pending on the connection.
[end of parser declaration]*/
static TalObject *_ssl__SSLSocket_pending_impl(SslConnection *self) {
    // SSL_pending looks only at data already decrypted inside the SSL. It neither reads the socket
    // nor waits, so 0 does not mean that the peer has sent nothing.
    int count = ssl_attempt(
        self, [&] { return SSL_pending(self->handle); }, ssl_failed_negative);
    if (count < 0) {
        return ssl_raise_error(self, __LINE__);
    }
    return TalLong_FromLong(count);
}

/*[parser declaration]
_ssl._SSLSocket.shutdown

Does the SSL shutdown handshake with the remote end.
[end of parser declaration]*/
static TalObject *_ssl__SSLSocket_shutdown_impl(SslConnection *self) {
    SslSocketScope scope;
    if (ssl_resolve_socket(self, &scope, true) < 0) {
        return ssl_finish_pending(self, nullptr);
    }
    // In the usual case the first SSL_shutdown sends our close_notify and returns 0. The second
    // then reads the peer's answer and returns a positive value. A second 0 within one call also
    // ends the loop, so it cannot spin on a peer that has not answered.
    int zeros = 0;
    for (;;) {
        int ret = ssl_attempt(
            self,
            [&] {
                // Once our close_notify is out, the bytes after the peer's answer may be plain
                // text meant for the bare socket. With read-ahead on, OpenSSL could take them into
                // its own buffer, where they would be lost. The flag lives in the connection, so a
                // later shutdown call starts with read-ahead already off.
                if (self->zero_seen_in_shutdown) {
                    SSL_set_read_ahead(self->handle, 0);
                }
                return SSL_shutdown(self->handle);
            },
            ssl_failed_negative);
        if (ret > 0) {
            break;
        }
        if (ret == 0) {
            if (++zeros > 1) {
                break;
            }
            self->zero_seen_in_shutdown = 1;
            continue;
        }
        int err = self->last_error.ssl;
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            return ssl_raise_error(self, __LINE__);
        }
        SslWait wait = ssl_wait(scope, err == SSL_ERROR_WANT_WRITE);
        if (wait == SslWait::timed_out) {
            ssl_timeout(err == SSL_ERROR_WANT_READ ? "The read operation timed out"
                                                   : "The write operation timed out");
            return ssl_finish_pending(self, nullptr);
        }
        // Unlike the handshake and write loops, this one does not try again on a blocking result.
        // It raises the SSL error for that as well as for a closed or non-blocking socket.
        if (wait != SslWait::ready) {
            return ssl_raise_error(self, __LINE__);
        }
    }
    // The caller gets the underlying socket back to go on without TLS, or None over memory BIOs.
    // The result needs its own reference because the scope drops the one it holds on return.
    TalObject *result = scope.sock ? scope.sock : Tal_None;
    Tal_INCREF(result);
    return ssl_finish_pending(self, result);
}

// Gives name, protocol version and secret bits, for example TLS_AES_256_GCM_SHA384, TLSv1.3 and
// 256. The z format turns a null string into None.
static TalObject *ssl_cipher_tuple(const SSL_CIPHER *cipher) {
    const char *name = SSL_CIPHER_get_name(cipher);
    const char *version = SSL_CIPHER_get_version(cipher);
    int bits = SSL_CIPHER_get_bits(cipher, nullptr);
    return Tal_BuildValue("(zzi)", name, version, bits);
}

/*[parser declaration]
_ssl._SSLSocket.cipher
[end of parser declaration]*/
static TalObject *_ssl__SSLSocket_cipher_impl(SslConnection *self) {
    const SSL_CIPHER *cipher = self->handle ? SSL_get_current_cipher(self->handle) : nullptr;
    if (cipher == nullptr) {
        Tal_RETURN_NONE;
    }
    return ssl_cipher_tuple(cipher);
}

/*[parser declaration]
_ssl._SSLSocket.shared_ciphers
[end of parser declaration]*/
static TalObject *_ssl__SSLSocket_shared_ciphers_impl(SslConnection *self) {
    // Both stacks are borrowed from the SSL and must not be freed. The client's list is known only
    // to a server that has received the client's hello, so in other cases the result is None.
    STACK_OF(SSL_CIPHER) *server = SSL_get_ciphers(self->handle);
    STACK_OF(SSL_CIPHER) *client = SSL_get_client_ciphers(self->handle);
    if (server == nullptr || client == nullptr) {
        Tal_RETURN_NONE;
    }
    TalObject *list = TalList_New(0);
    // The result keeps the order of the local list. If a tuple cannot be built or appended,
    // clearing the list both ends the loop and makes the method return null with the exception
    // set.
    for (int i = 0; list != nullptr && i < sk_SSL_CIPHER_num(server); i++) {
        const SSL_CIPHER *cipher = sk_SSL_CIPHER_value(server, i);
        if (sk_SSL_CIPHER_find(client, cipher) < 0) {
            continue;
        }
        TalObject *tuple = ssl_cipher_tuple(cipher);
        if (tuple == nullptr || TalList_Append(list, tuple) < 0) {
            Tal_XDECREF(tuple);
            Tal_CLEAR(list);
        } else {
            Tal_DECREF(tuple);
        }
    }
    return list;
}

/*[parser declaration]
_ssl._SSLSocket.version
[end of parser declaration]*/
static TalObject *_ssl__SSLSocket_version_impl(SslConnection *self) {
    if (self->handle == nullptr || !SSL_is_init_finished(self->handle)) {
        Tal_RETURN_NONE;
    }
    const char *version = SSL_get_version(self->handle);
    // OpenSSL answers with this word when it has no protocol name to give, and callers get None
    // for it.
    if (std::strcmp(version, "unknown") == 0) {
        Tal_RETURN_NONE;
    }
    return TalUnicode_FromString(version);
}

/*[parser declaration]
_ssl._SSLSocket.selected_alpn_protocol
[end of parser declaration]*/
static TalObject *_ssl__SSLSocket_selected_alpn_protocol_impl(SslConnection *self) {
    const unsigned char *proto = nullptr;
    unsigned int len = 0;
    // The protocol name points into the SSL and has no terminating null, so it must be decoded
    // with its length. The pointer stays null if no protocol was agreed.
    SSL_get0_alpn_selected(self->handle, &proto, &len);
    if (proto == nullptr) {
        Tal_RETURN_NONE;
    }
    return TalUnicode_DecodeUTF8(reinterpret_cast<const char *>(proto), len, "strict");
}

/*[parser declaration]
_ssl._SSLSocket.compression
[end of parser declaration]*/
static TalObject *_ssl__SSLSocket_compression_impl(SslConnection *self) {
#ifdef OPENSSL_NO_COMP
    (void)self;
    Tal_RETURN_NONE;
#else
    const COMP_METHOD *method = self->handle ? SSL_get_current_compression(self->handle) : nullptr;
    if (method == nullptr || COMP_get_type(method) == NID_undef) {
        Tal_RETURN_NONE;
    }
    const char *name = OBJ_nid2sn(COMP_get_type(method));
    if (name == nullptr) {
        Tal_RETURN_NONE;
    }
    return TalUnicode_DecodeFSDefault(name);
#endif
}

/*[parser declaration]
_ssl._SSLSocket.get_channel_binding
    cb_type: str = "tls-unique"

Get channel binding data for current connection.

Raise ValueError if the requested `cb_type` is not supported.  Return bytes
of the data or None if the data is not available (e.g. before the handshake).
Only 'tls-unique' channel binding data from RFC 5929 is supported.
[end of parser declaration]*/
static TalObject *_ssl__SSLSocket_get_channel_binding_impl(SslConnection *self, const char *cb_type) {
    if (std::strcmp(cb_type, "tls-unique") != 0) {
        TalErr_Format(TalExc_ValueError, "'%s' channel binding type not implemented", cb_type);
        return nullptr;
    }
    char buf[128];
    size_t len;
    // The binding is the first Finished message of the handshake. The client sends it in a full
    // handshake and the server in a resumed one. For a client with a new session this is false !=
    // true, so our own message is used; for a server with a new session it is false != false, so
    // the peer's is. Resumption swaps both cases.
    bool own = (SSL_session_reused(self->handle) != 0) != (self->server_side == 0);
    if (own) {
        len = SSL_get_finished(self->handle, buf, sizeof buf);
    } else {
        len = SSL_get_peer_finished(self->handle, buf, sizeof buf);
    }
    if (len == 0) {
        Tal_RETURN_NONE;
    }
    return TalBytes_FromStringAndSize(buf, static_cast<Tal_ssize_t>(len));
}

/*[parser declaration]
_ssl._SSLSocket.verify_client_post_handshake

Initiate TLS 1.3 post-handshake authentication
[end of parser declaration]*/
static TalObject *_ssl__SSLSocket_verify_client_post_handshake_impl(SslConnection *self) {
    // This only asks OpenSSL to start the exchange; there is no loop or wait as in do_handshake.
    // OpenSSL refuses it on a client or on a connection below TLS 1.3, and that refusal is raised
    // from the error queue.
    if (!SSL_verify_client_post_handshake(self->handle)) {
        return SSL_ERROR_FROM_QUEUE(self->context->module_state);
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_ssl._SSLSocket.getpeercert
    der: bool = False
    /

Returns the certificate for the peer.

If no certificate was provided, returns None.  If a certificate was
provided, but not validated, returns an empty dictionary.  Otherwise
returns a dict containing information about the peer certificate.

If the optional argument is True, returns a DER-encoded copy of the
peer certificate, or None if no certificate was provided.  This will
return the certificate even if it wasn't validated.
[end of parser declaration]*/
static TalObject *_ssl__SSLSocket_getpeercert_impl(SslConnection *self, int der) {
    SslState *state = self->context->module_state;
    if (!SSL_is_init_finished(self->handle)) {
        TalErr_SetString(TalExc_ValueError, "handshake not done yet");
        return nullptr;
    }
    // This returns a reference of our own, so each branch below must fall through to the X509_free
    // at the end instead of returning early.
    X509 *peer = SSL_get1_peer_certificate(self->handle);
    if (peer == nullptr) {
        Tal_RETURN_NONE;
    }
    TalObject *result;
    if (der) {
        unsigned char *der_bytes = nullptr;
        // With a null output pointer OpenSSL allocates the buffer itself. It is copied into the
        // bytes object and then freed, and freeing is harmless if encoding failed and the pointer
        // is still null.
        int len = i2d_X509(peer, &der_bytes);
        result = len < 0 ? SSL_ERROR_FROM_QUEUE(state)
                         : TalBytes_FromStringAndSize(reinterpret_cast<char *>(der_bytes), len);
        OPENSSL_free(der_bytes);
    } else if (SSL_CTX_get_verify_mode(SSL_get_SSL_CTX(self->handle)) & SSL_VERIFY_PEER) {
        result = ssl_certificate_to_dict(state, peer);
    } else {
        result = TalDict_New();
    }
    X509_free(peer);
    return result;
}

/*[parser declaration]
_ssl._SSLSocket.get_verified_chain
[end of parser declaration]*/
static TalObject *_ssl__SSLSocket_get_verified_chain_impl(SslConnection *self) {
    // The chain is borrowed from the SSL. It is null when no verification result is available, and
    // the method then returns None.
    STACK_OF(X509) *chain = SSL_get0_verified_chain(self->handle);
    if (chain == nullptr) {
        Tal_RETURN_NONE;
    }
    return ssl_certificate_list(self->context->module_state, chain);
}

/*[parser declaration]
_ssl._SSLSocket.get_unverified_chain
[end of parser declaration]*/
static TalObject *_ssl__SSLSocket_get_unverified_chain_impl(SslConnection *self) {
    SslState *state = self->context->module_state;
    STACK_OF(X509) *chain = SSL_get_peer_cert_chain(self->handle);
    if (chain == nullptr) {
        Tal_RETURN_NONE;
    }
    TalObject *list = ssl_certificate_list(state, chain);
    // OpenSSL leaves the peer's own certificate out of this chain on the server side, whereas on a
    // client it is already the first entry. It is inserted at index 0 here so that both roles
    // return a list that starts with the peer.
    if (list == nullptr || !self->server_side) {
        return list;
    }
    X509 *peer = SSL_get1_peer_certificate(self->handle);
    TalObject *first = peer ? ssl_certificate_new(state, peer) : Tal_NewRef(Tal_None);
    X509_free(peer);
    if (first == nullptr || TalList_Insert(list, 0, first) < 0) {
        Tal_XDECREF(first);
        Tal_DECREF(list);
        return nullptr;
    }
    Tal_DECREF(first);
    return list;
}

/* ---- attributes ---------------------------------------------------------- */

static TalObject *ssl_connection_get_context(TalObject *op, void *) {
    return Tal_NewRef(ssl_as_connection(op)->context);
}

static int ssl_connection_set_context(TalObject *op, TalObject *value, void *) {
    SslConnection *self = ssl_as_connection(op);
    // A null value means the attribute is being deleted, which is refused along with wrong types,
    // because other methods read the context without a null test.
    if (value == nullptr || !TalObject_TypeCheck(value, self->context->module_state->context_type)) {
        TalErr_SetString(TalExc_TypeError, "The value must be a SSLContext");
        return -1;
    }
    auto *ctx = reinterpret_cast<SslContext *>(value);
    // The new reference is stored before the old one is released. The SSL must then be switched
    // too, or the session check and the verify mode in getpeercert would refer to different
    // contexts. The message callback is set per SSL, so it is updated separately.
    Tal_SETREF(self->context, reinterpret_cast<SslContext *>(Tal_NewRef(ctx)));
    SSL_set_SSL_CTX(self->handle, ctx->handle);
    SSL_set_msg_callback(self->handle, ctx->msg_callback ? ssl_message_callback : nullptr);
    return 0;
}

static TalObject *ssl_connection_get_server_side(TalObject *op, void *) {
    return TalBool_FromLong(ssl_as_connection(op)->server_side);
}

static TalObject *ssl_connection_get_server_hostname(TalObject *op, void *) {
    TalObject *name = ssl_as_connection(op)->server_hostname;
    return Tal_NewRef(name ? name : Tal_None);
}

static TalObject *ssl_connection_get_owner(TalObject *op, void *) {
    SslConnection *self = ssl_as_connection(op);
    if (self->owner_ref == nullptr) {
        Tal_RETURN_NONE;
    }
    TalObject *owner = nullptr;
    if (TalWeakref_GetRef(self->owner_ref, &owner) < 0) {
        return nullptr;
    }
    // A dead owner gives None, the same as one that was never set. A live one is returned with the
    // strong reference that TalWeakref_GetRef produced.
    return owner ? owner : Tal_NewRef(Tal_None);
}

static int ssl_connection_set_owner(TalObject *op, TalObject *value, void *) {
    SslConnection *self = ssl_as_connection(op);
    if (value == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    // The new weak reference is created first, so a value that cannot be weakly referenced leaves
    // the old owner in place. Creation treats None as no owner, but this setter has no such case.
    TalObject *ref = TalWeakref_NewRef(value, nullptr);
    if (ref == nullptr) {
        return -1;
    }
    Tal_XSETREF(self->owner_ref, ref);
    return 0;
}

static TalObject *ssl_connection_get_session(TalObject *op, void *) {
    return ssl_session_new(ssl_as_connection(op));
}

static int ssl_connection_set_session(TalObject *op, TalObject *value, void *) {
    if (value == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    // Accepted values are applied to the SSL inside the check. The wrapper object itself is not
    // stored, and the getter asks ssl_session_new for one each time.
    return ssl_check_session(ssl_as_connection(op), value);
}

static TalObject *ssl_connection_get_session_reused(TalObject *op, void *) {
    return TalBool_FromLong(SSL_session_reused(ssl_as_connection(op)->handle));
}

/* ---- lifecycle ----------------------------------------------------------- */

static int ssl_connection_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(ssl_as_connection(op)->pending_exception);
    Tal_VISIT(Tal_TYPE(op));
    return 0;
}

static int ssl_connection_clear(TalObject *op) {
    // Only the pending exception is dropped, since it can refer back to this object through its
    // traceback. The context and the handle stay until deallocation, because methods use them
    // without a null test.
    Tal_CLEAR(ssl_as_connection(op)->pending_exception);
    return 0;
}

static void ssl_connection_dealloc(TalObject *op) {
    SslConnection *self = ssl_as_connection(op);
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    // The sent flag also matters for resumption: SSL_free treats a session as bad and removes it
    // from the context if the connection was never marked as shut down. The handle is null only
    // when SSL_new failed during creation.
    if (self->handle != nullptr) {
        /* Freeing must not send a close_notify the caller never asked for. */
        SSL_set_shutdown(self->handle, SSL_get_shutdown(self->handle) | SSL_SENT_SHUTDOWN);
        SSL_free(self->handle);
    }
    Tal_XDECREF(self->socket_ref);
    Tal_XDECREF(self->context);
    Tal_XDECREF(self->server_hostname);
    Tal_XDECREF(self->owner_ref);
    Tal_XDECREF(self->pending_exception);
    type->tp_free(op);
    // Instances of a type built from a spec hold a reference to it. It is released last, because
    // tp_free is still read from the type just before.
    Tal_DECREF(type);
}

// clang-format off
static TalMethodDef ssl_connection_methods[] = {
    _SSL__SSLSOCKET_DO_HANDSHAKE_METHODDEF
    {"read", reinterpret_cast<TalCFunction>(ssl_connection_read), METH_VARARGS,
     "read(size, [buffer])\nRead up to size bytes from the SSL socket."},
    _SSL__SSLSOCKET_WRITE_METHODDEF
    _SSL__SSLSOCKET_PENDING_METHODDEF
    _SSL__SSLSOCKET_SHUTDOWN_METHODDEF
    _SSL__SSLSOCKET_CIPHER_METHODDEF
    _SSL__SSLSOCKET_SHARED_CIPHERS_METHODDEF
    _SSL__SSLSOCKET_VERSION_METHODDEF
    _SSL__SSLSOCKET_SELECTED_ALPN_PROTOCOL_METHODDEF
    _SSL__SSLSOCKET_COMPRESSION_METHODDEF
    _SSL__SSLSOCKET_GET_CHANNEL_BINDING_METHODDEF
    _SSL__SSLSOCKET_VERIFY_CLIENT_POST_HANDSHAKE_METHODDEF
    _SSL__SSLSOCKET_GETPEERCERT_METHODDEF
    _SSL__SSLSOCKET_GET_VERIFIED_CHAIN_METHODDEF
    _SSL__SSLSOCKET_GET_UNVERIFIED_CHAIN_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static TalGetSetDef ssl_connection_getset[] = {
    {"context", ssl_connection_get_context, ssl_connection_set_context,
     "This changes the context associated with the SSLSocket.\n\nThis is typically used from within a callback "
     "function set by the sni_callback\non the SSLContext to change the certificate information associated with "
     "the\nSSLSocket before the cryptographic exchange handshake messages.",
     nullptr},
    {"server_side", ssl_connection_get_server_side, nullptr, "Whether this is a server-side socket.", nullptr},
    {"server_hostname", ssl_connection_get_server_hostname, nullptr,
     "The currently set server hostname (for SNI).", nullptr},
    {"owner", ssl_connection_get_owner, ssl_connection_set_owner,
     "The Talvo-level owner of this object.\n\nPassed as \"self\" in servername callback.", nullptr},
    {"session", ssl_connection_get_session, ssl_connection_set_session, "The underlying SSLSession object.",
     nullptr},
    {"session_reused", ssl_connection_get_session_reused, nullptr,
     "Was the client session reused during handshake?", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static TalType_Slot ssl_connection_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(ssl_connection_dealloc)},
    {Tal_tp_traverse, reinterpret_cast<void *>(ssl_connection_traverse)},
    {Tal_tp_clear, reinterpret_cast<void *>(ssl_connection_clear)},
    {Tal_tp_methods, ssl_connection_methods},
    {Tal_tp_getset, ssl_connection_getset},
    {0, nullptr},
};

// Direct instantiation is disabled, as a connection without a context or a handle would break the
// methods; ssl_connection_create builds instances instead. The GC flag has to match the
// TalObject_GC_New allocation there and the traverse and clear slots.
TalType_Spec ssl_connection_spec = {
    "_ssl._SSLSocket",
    sizeof(SslConnection),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    ssl_connection_slots,
};
