/* _ssl callbacks: the functions OpenSSL calls back during a handshake or a
   key load (server name, PSK client and server, protocol messages, ALPN
   selection, private-key password, key log) and the context attributes
   that install them.

   A callback runs inside an OpenSSL call made with the runtime lock
   released, so it re-enters the runtime before touching any object, and
   never lets an exception escape into OpenSSL: it reports it as unraisable
   or keeps it in the connection's pending_exception for the I/O method to
   raise. The key-log file holds every session's secrets: it is created
   readable by its owner only. Part of _ssl.so (Modules/cmake/_ssl.cmake). */
#include "ssl_internal.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Slot 0 of the SSL's ex data holds the connection object as a plain pointer, so no reference is
// added here. It may be null, and the callbacks below that use it test for that before they read
// conn->context.
SslConnection *ssl_connection_of(const SSL *ssl) { return static_cast<SslConnection *>(SSL_get_ex_data(ssl, 0)); }

/* The first argument of the server-name and message callbacks: the owner,
   else the socket, else the connection. Null (no error) when the object
   behind the reference is gone. */
TalObject *ssl_callback_subject(SslConnection *conn) {
    TalObject *ref = conn->owner_ref ? conn->owner_ref : conn->socket_ref;
    if (ref == nullptr) {
        return Tal_NewRef(conn);
    }
    TalObject *target = nullptr;
    // A failed lookup is cleared so that null comes back with no exception set, the same as for a
    // dead reference. Callers rely on this: ssl_message_callback sets its own error next, and
    // ssl_servername_callback goes straight to its cleanup.
    if (TalWeakref_GetRef(ref, &target) < 0) {
        TalErr_Clear();
        return nullptr;
    }
    return target;
}

// Runs the context's sni_callback with the subject, the server name (None when the client sent
// none) and the context. None as the return value lets the handshake go on. An integer aborts it
// with that number as the TLS alert, so a callback that returns 112 sends alert 112, and 0 aborts
// too because result stays fatal. An exception is reported as unraisable and sends
// handshake_failure.
int ssl_servername_callback(SSL *ssl, int *alert, void *arg) {
    auto *ctx = static_cast<SslContext *>(arg);
    const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    TalGILState_STATE gstate = TalGILState_Ensure();
    // The result starts out fatal and turns to OK at a single place, so a jump to done from a
    // failed step rejects the handshake. The object pointers are declared up here as null because
    // C++ forbids a goto past an initialised variable, and the cleanup releases whichever of them
    // were set.
    int result = SSL_TLSEXT_ERR_ALERT_FATAL;
    TalObject *subject = nullptr;
    TalObject *name_bytes = nullptr;
    TalObject *name_text = nullptr;
    TalObject *ret = nullptr;
    SslConnection *conn = ssl_connection_of(ssl);

    // Without a callback the handshake carries on as if no hook existed. This exit releases the
    // runtime lock itself, since it does not pass through done.
    if (ctx->sni_callback == nullptr || conn == nullptr) {
        TalGILState_Release(gstate);
        return SSL_TLSEXT_ERR_OK;
    }
    *alert = SSL_AD_INTERNAL_ERROR;
    subject = ssl_callback_subject(conn);
    if (subject == nullptr) {
        goto done;
    }
    if (name == nullptr) {
        ret = TalObject_CallFunctionObjArgs(ctx->sni_callback, subject, Tal_None, ctx, nullptr);
    } else {
        name_bytes = TalBytes_FromString(name);
        if (name_bytes == nullptr) {
            TalErr_FormatUnraisable("Exception ignored in ssl servername callback");
            goto done;
        }
        // The name is decoded from a bytes object rather than from the C string so that the report
        // for a name that is not ASCII can show the raw bytes.
        name_text = TalUnicode_FromEncodedObject(name_bytes, "ascii", nullptr);
        if (name_text == nullptr) {
            TalErr_FormatUnraisable("Exception ignored in ssl servername callback while decoding name %R",
                                    name_bytes);
            goto done;
        }
        ret = TalObject_CallFunctionObjArgs(ctx->sni_callback, subject, name_text, ctx, nullptr);
    }
    if (ret == nullptr) {
        TalErr_FormatUnraisable("Exception ignored in ssl servername callback while calling set SNI callback %R",
                                ctx->sni_callback);
        *alert = SSL_AD_HANDSHAKE_FAILURE;
        goto done;
    }
    if (ret == Tal_None) {
        result = SSL_TLSEXT_ERR_OK;
    } else {
        long value = TalLong_AsLong(ret);
        // -1 is both a legal integer and the error mark of the conversion, so the pending
        // exception decides which one it is. A result that is not an integer ends in an
        // internal_error alert.
        if (value == -1 && TalErr_Occurred()) {
            TalErr_FormatUnraisable(
                "Exception ignored in ssl servername callback while calling set SNI callback (result=%R)", ret);
            *alert = SSL_AD_INTERNAL_ERROR;
        } else {
            *alert = static_cast<int>(value);
        }
    }
done:
    Tal_XDECREF(ret);
    Tal_XDECREF(name_text);
    Tal_XDECREF(name_bytes);
    Tal_XDECREF(subject);
    TalGILState_Release(gstate);
    return result;
}

/* None for an absent or empty text, else the UTF-8 text; null on a decoding error. */
TalObject *ssl_optional_utf8(const char *text) {
    if (text == nullptr || text[0] == '\0') {
        return Tal_NewRef(Tal_None);
    }
    return TalUnicode_DecodeUTF8(text, static_cast<Tal_ssize_t>(std::strlen(text)), "strict");
}

// Writes one line and returns 0 or an errno value. The runtime lock is dropped before keylog_lock
// is awaited, so a thread blocked here does not hold up the thread that owns keylog_lock. The lock
// spans both the write and the flush, which keeps lines from different connections from mixing.
int ssl_keylog_write(SslConnection *conn, const char *line) {
    SslContext *ctx = conn->context;
    SslState *state = ctx->module_state;
    int written;
    int saved_errno;
    Tal_BEGIN_ALLOW_THREADS
    TalThread_acquire_lock(state->keylog_lock, WAIT_LOCK);
    written = BIO_printf(ctx->keylog_stream, "%s\n", line);
    // errno is saved at once, because the flush and the two lock operations that follow may
    // overwrite it before the caller turns it into an OSError.
    saved_errno = errno;
    (void)BIO_flush(ctx->keylog_stream);
    TalThread_release_lock(state->keylog_lock);
    Tal_END_ALLOW_THREADS
    return written == -1 ? saved_errno : 0;
}

// OpenSSL hands over each secret as a line without its newline. The callback returns void and so
// cannot fail the handshake. A write error is stored in pending_exception instead, replacing any
// exception already kept there.
void ssl_keylog_callback(const SSL *ssl, const char *line) {
    TalGILState_STATE gstate = TalGILState_Ensure();
    SslConnection *conn = ssl_connection_of(ssl);
    if (conn != nullptr && conn->context->keylog_stream != nullptr) {
        int failure = ssl_keylog_write(conn, line);
        if (failure != 0) {
            // The errno value comes back as a return value and is put into errno again, since the
            // exception is built from the global.
            errno = failure;
            TalErr_SetFromErrnoWithFilenameObject(TalExc_OSError, conn->context->keylog_filename);
            Tal_XSETREF(conn->pending_exception, TalErr_GetRaisedException());
        }
    }
    TalGILState_Release(gstate);
}

/* Opens the key-log file for appending; a new file is created with mode
   0600 since it will hold every session's secrets. Like every file the
   runtime opens, it raises the "open" audit event first, so a hook sees
   (and may refuse) the path. */
FILE *ssl_keylog_open(TalObject *path) {
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    if (TalSys_Audit("open", "Osi", path, "a", kFlags) < 0) {
        return nullptr;
    }
    TalObject *bytes = nullptr;
    if (!TalUnicode_FSConverter(path, &bytes)) {
        return nullptr;
    }
    int fd;
    do {
        Tal_BEGIN_ALLOW_THREADS
        fd = open(TalBytes_AS_STRING(bytes), kFlags, 0600);
        // An open interrupted by a signal is retried only while the signal handlers raise nothing.
        // If a handler raises, the loop ends with fd still negative and that exception set, and
        // the check below keeps it instead of covering it with an OSError for EINTR.
        Tal_END_ALLOW_THREADS
    } while (fd < 0 && errno == EINTR && TalErr_CheckSignals() == 0);
    Tal_DECREF(bytes);
    if (fd < 0) {
        if (!TalErr_Occurred()) {
            TalErr_SetFromErrnoWithFilenameObject(TalExc_OSError, path);
        }
        return nullptr;
    }
    (void)lseek(fd, 0, SEEK_END);
    // The descriptor now stands at the end of the file, so BIO_tell in ssl_set_keylog_filename
    // sees a position above 0 for a log that already has content and does not write the header
    // line again.
    FILE *file = fdopen(fd, "ab");
    if (file == nullptr) {
        // The exception is built before close, which could change errno. After a successful fdopen
        // the descriptor belongs to the FILE and must not be closed separately.
        TalErr_SetFromErrnoWithFilenameObject(TalExc_OSError, path);
        close(fd);
    }
    return file;
}

}  // namespace

// Replaces the server-name hook. The old callback is dropped first, so a value that is not
// callable raises TypeError and also leaves the context with no hook. ssl_servername_callback gets
// the context back as a plain pointer, with no reference taken for it. Client-only contexts are
// refused before anything changes.
int ssl_set_sni_callback(SslContext *ctx, TalObject *value) {
    if (ctx->protocol == SSL_PROTO_TLS_CLIENT) {
        TalErr_SetString(TalExc_ValueError, "sni_callback cannot be set on TLS_CLIENT context");
        return -1;
    }
    Tal_CLEAR(ctx->sni_callback);
    if (value == nullptr || value == Tal_None) {
        SSL_CTX_set_tlsext_servername_callback(ctx->handle, nullptr);
        return 0;
    }
    if (!TalCallable_Check(value)) {
        SSL_CTX_set_tlsext_servername_callback(ctx->handle, nullptr);
        TalErr_SetString(TalExc_TypeError, "not a callable object");
        return -1;
    }
    ctx->sni_callback = Tal_NewRef(value);
    SSL_CTX_set_tlsext_servername_callback(ctx->handle, ssl_servername_callback);
    SSL_CTX_set_tlsext_servername_arg(ctx->handle, ctx);
    return 0;
}

// Asks the user's callback for an (identity, key) pair and copies both into OpenSSL's buffers. The
// return value is the key length, and 0 tells OpenSSL that there is no key, which is also the
// answer for a missing callback, an undecodable hint, an exception or a result that does not fit.
unsigned int ssl_psk_client_callback(SSL *ssl, const char *hint, char *identity, unsigned int max_identity_len,
                                     unsigned char *psk, unsigned int max_psk_len) {
    TalGILState_STATE gstate = TalGILState_Ensure();
    unsigned int result = 0;
    SslConnection *conn = ssl_connection_of(ssl);
    TalObject *callback = conn ? conn->context->psk_client_callback : nullptr;
    TalObject *hint_text = nullptr;
    TalObject *ret = nullptr;
    const char *identity_data = nullptr;
    Tal_ssize_t identity_len = 0;
    const char *key_data = nullptr;
    Tal_ssize_t key_len = 0;

    if (callback == nullptr) {
        goto done;
    }
    // The context owns the callback, and user code may replace it there while it runs. The extra
    // reference keeps it alive until done, including for the error report.
    Tal_INCREF(callback);
    hint_text = ssl_optional_utf8(hint);
    if (hint_text == nullptr) {
        TalErr_Clear();
        goto done;
    }
    ret = TalObject_CallOneArg(callback, hint_text);
    if (ret == nullptr || !TalArg_ParseTuple(ret, "z#y#", &identity_data, &identity_len, &key_data, &key_len)) {
        TalErr_FormatUnraisable("Exception ignored in ssl PSK client callback while calling callback %R",
                                callback);
        goto done;
    }
    // The identity needs one more byte for its terminator: a 6-byte identity takes 7, so a limit
    // of 6 refuses it. Both lengths are checked before either buffer is written. An identity of
    // None arrives as a null pointer with length 0 and ends up as an empty string.
    if (static_cast<size_t>(identity_len) + 1 > max_identity_len || static_cast<size_t>(key_len) > max_psk_len) {
        goto done;
    }
    std::memcpy(psk, key_data, static_cast<size_t>(key_len));
    if (identity_data != nullptr) {
        std::memcpy(identity, identity_data, static_cast<size_t>(identity_len));
    }
    identity[identity_len] = '\0';
    result = static_cast<unsigned int>(key_len);
done:
    // identity_data and key_data point into the objects held by ret, so ret may be released only
    // after both copies are made.
    Tal_XDECREF(ret);
    Tal_XDECREF(hint_text);
    Tal_XDECREF(callback);
    TalGILState_Release(gstate);
    return result;
}

// Server side of the same exchange: the user's callback maps the client's identity to a key,
// returned as bytes. There is no identity to write back, so the key length is the only limit
// checked. As on the client side, 0 means no key.
unsigned int ssl_psk_server_callback(SSL *ssl, const char *identity, unsigned char *psk,
                                     unsigned int max_psk_len) {
    TalGILState_STATE gstate = TalGILState_Ensure();
    unsigned int result = 0;
    SslConnection *conn = ssl_connection_of(ssl);
    TalObject *callback = conn ? conn->context->psk_server_callback : nullptr;
    TalObject *identity_text = nullptr;
    TalObject *ret = nullptr;
    char *key_data = nullptr;
    Tal_ssize_t key_len = 0;

    if (callback == nullptr) {
        goto done;
    }
    Tal_INCREF(callback);
    identity_text = ssl_optional_utf8(identity);
    if (identity_text == nullptr) {
        TalErr_Clear();
        goto done;
    }
    ret = TalObject_CallOneArg(callback, identity_text);
    if (ret == nullptr || TalBytes_AsStringAndSize(ret, &key_data, &key_len) < 0) {
        TalErr_FormatUnraisable("Exception ignored in ssl PSK server callback while calling callback %R",
                                callback);
        goto done;
    }
    if (static_cast<size_t>(key_len) > max_psk_len) {
        goto done;
    }
    std::memcpy(psk, key_data, static_cast<size_t>(key_len));
    result = static_cast<unsigned int>(key_len);
done:
    Tal_XDECREF(ret);
    Tal_XDECREF(identity_text);
    Tal_XDECREF(callback);
    TalGILState_Release(gstate);
    return result;
}

// The old callback is dropped before the new value is checked, so a TypeError for a value that is
// not callable leaves message tracing switched off, not on its previous setting.
int ssl_set_msg_callback(SslContext *ctx, TalObject *value) {
    Tal_CLEAR(ctx->msg_callback);
    if (value == nullptr || value == Tal_None) {
        SSL_CTX_set_msg_callback(ctx->handle, nullptr);
        return 0;
    }
    if (!TalCallable_Check(value)) {
        SSL_CTX_set_msg_callback(ctx->handle, nullptr);
        TalErr_SetString(TalExc_TypeError, "not a callable object");
        return -1;
    }
    ctx->msg_callback = Tal_NewRef(value);
    SSL_CTX_set_msg_callback(ctx->handle, ssl_message_callback);
    return 0;
}

// Passes a protocol message to the user's callback as subject, direction, version, content type,
// message type and raw bytes. OpenSSL expects no result here, so an exception, or a subject that
// has vanished, cannot stop the handshake from this point. It waits in pending_exception, where a
// later one replaces it.
void ssl_message_callback(int write_p, int version, int content_type, const void *buf, size_t len, SSL *ssl,
                          void *) {
    TalGILState_STATE gstate = TalGILState_Ensure();
    SslConnection *conn = ssl_connection_of(ssl);
    if (conn == nullptr || conn->context->msg_callback == nullptr) {
        TalGILState_Release(gstate);
        return;
    }
    TalObject *subject = ssl_callback_subject(conn);
    if (subject == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "the owner or socket of the TLS connection no longer exists");
        Tal_XSETREF(conn->pending_exception, TalErr_GetRaisedException());
        TalGILState_Release(gstate);
        return;
    }
    const unsigned char *bytes = static_cast<const unsigned char *>(buf);
    // -1 stands for a type that is unknown or a buffer too short to hold it. The position of the
    // type depends on the record: the first byte of a handshake message, but the second byte of an
    // alert, whose first byte is the level.
    int msg_type = -1;
    switch (content_type) {
    case SSL3_RT_CHANGE_CIPHER_SPEC:
        msg_type = SSL3_MT_CHANGE_CIPHER_SPEC;
        break;
    case SSL3_RT_ALERT:
        msg_type = len > 1 ? bytes[1] : -1;
        break;
    case SSL3_RT_HANDSHAKE:
        msg_type = len > 0 ? bytes[0] : -1;
        break;
    case SSL3_RT_HEADER:
        if (len >= 3) {
            msg_type = bytes[0];
            // A record header carries its own version in bytes 1 and 2, and this replaces the one
            // OpenSSL passed. The bytes 22, 3, 3 give message type 22 and version 0x0303, which is
            // 771.
            version = (bytes[1] << 8) | bytes[2];
        }
        break;
    case SSL3_RT_INNER_CONTENT_TYPE:
        msg_type = len > 0 ? bytes[0] : -1;
        break;
    default:
        break;
    }
    TalObject *callback = Tal_NewRef(conn->context->msg_callback);
    TalObject *ret =
        TalObject_CallFunction(callback, "Osiiiy#", subject, write_p ? "write" : "read", version, content_type,
                               msg_type, static_cast<const char *>(buf), static_cast<Tal_ssize_t>(len));
    if (ret == nullptr) {
        Tal_XSETREF(conn->pending_exception, TalErr_GetRaisedException());
    }
    Tal_XDECREF(ret);
    Tal_DECREF(callback);
    Tal_DECREF(subject);
    TalGILState_Release(gstate);
}

// Picks the first protocol in the server's list that the client also offers. Both lists are in
// wire form, each name preceded by its length byte. With no overlap it answers NOACK, so the
// handshake continues without ALPN. It reads only C fields of the context and creates no objects,
// so it does not take the runtime lock.
int ssl_alpn_select_callback(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                             unsigned int inlen, void *arg) {
    auto *ctx = static_cast<SslContext *>(arg);
    static const unsigned char empty[] = "";
    int rc =
        SSL_select_next_proto(const_cast<unsigned char **>(out), outlen, ctx->alpn_wire ? ctx->alpn_wire : empty,
                              ctx->alpn_wire ? ctx->alpn_wire_len : 0, in ? in : empty, in ? inlen : 0);
    return rc == OPENSSL_NPN_NEGOTIATED ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

/* ---- private-key passwords ----------------------------------------------- */

void ssl_password_free(SslPasswordRecord *record) {
    if (record->password != nullptr) {
        OPENSSL_cleanse(record->password, static_cast<size_t>(record->size));
        TalMem_Free(record->password);
        record->password = nullptr;
        record->size = 0;
    }
}

// Copies a str (as UTF-8), bytes or bytearray into a buffer the record owns, and returns -1 with
// an exception set on failure. The type and the length are checked before the old password is
// released, so a rejected value leaves the record unchanged.
int ssl_password_convert(TalObject *value, SslPasswordRecord *record, const char *bad_type_message) {
    TalObject *encoded = nullptr;
    const char *data;
    Tal_ssize_t size;
    if (TalUnicode_Check(value)) {
        encoded = TalUnicode_AsUTF8String(value);
        if (encoded == nullptr) {
            return -1;
        }
        data = TalBytes_AS_STRING(encoded);
        size = TalBytes_GET_SIZE(encoded);
    } else if (TalBytes_Check(value)) {
        data = TalBytes_AS_STRING(value);
        size = TalBytes_GET_SIZE(value);
    } else if (TalByteArray_Check(value)) {
        data = TalByteArray_AS_STRING(value);
        size = TalByteArray_GET_SIZE(value);
    } else {
        TalErr_SetString(TalExc_TypeError, bad_type_message);
        return -1;
    }
    if (size > INT_MAX) {
        TalErr_Format(TalExc_ValueError, "password cannot be longer than %d bytes", INT_MAX);
        Tal_XDECREF(encoded);
        return -1;
    }
    ssl_password_free(record);
    // An empty password still gets one byte, so a null pointer here can only mean that the
    // allocation failed.
    record->password = static_cast<char *>(TalMem_Malloc(size ? static_cast<size_t>(size) : 1));
    if (record->password == nullptr) {
        TalErr_SetString(TalExc_MemoryError, "unable to allocate password buffer");
        Tal_XDECREF(encoded);
        return -1;
    }
    std::memcpy(record->password, data, static_cast<size_t>(size));
    record->size = static_cast<int32_t>(size);
    if (encoded != nullptr) {
        /* The encoded copy held the password too. */
        OPENSSL_cleanse(TalBytes_AS_STRING(encoded), static_cast<size_t>(size));
        Tal_DECREF(encoded);
    }
    return 0;
}

/* Runs on the thread inside load_cert_chain, which released the runtime
   lock around the OpenSSL call: re-take it with the saved thread state for
   the Talvo work, and release it again before returning to OpenSSL. */
int ssl_password_callback(char *buf, int size, int, void *userdata) {
    auto *record = static_cast<SslPasswordRecord *>(userdata);
    TalEval_RestoreThread(record->thread_state);
    // The error flag is sticky. OpenSSL may ask again after a failure, and the user's callable
    // must not run a second time while the first exception is still pending.
    if (record->error) {
        goto fail;
    }
    if (record->callable != nullptr) {
        TalObject *ret = TalObject_CallNoArgs(record->callable);
        if (ret == nullptr) {
            goto fail;
        }
        int rc = ssl_password_convert(ret, record, "password callback must return a string");
        Tal_DECREF(ret);
        if (rc < 0) {
            goto fail;
        }
    }
    // size is the room in OpenSSL's buffer. The password is copied without a terminator, and its
    // length is the return value.
    if (record->size > size) {
        TalErr_Format(TalExc_ValueError, "password cannot be longer than %d bytes", size);
        goto fail;
    }
    // Releasing the lock yields a new saved state, which must go back into the record, since the
    // next callback takes the lock again from there. The failure path does the same.
    record->thread_state = TalEval_SaveThread();
    std::memcpy(buf, record->password, static_cast<size_t>(record->size));
    return record->size;
fail:
    record->error = 1;
    record->thread_state = TalEval_SaveThread();
    return -1;
}

/* ---- key log --------------------------------------------------------------- */

int ssl_set_keylog_filename(SslContext *ctx, TalObject *value) {
    SSL_CTX_set_keylog_callback(ctx->handle, nullptr);
    Tal_CLEAR(ctx->keylog_filename);
    if (ctx->keylog_stream != nullptr) {
        BIO *stream = ctx->keylog_stream;
        // The field is cleared while the runtime lock is still held. Once the lock is dropped for
        // the close, another thread finds null there and not a stream that is being freed.
        ctx->keylog_stream = nullptr;
        Tal_BEGIN_ALLOW_THREADS
        BIO_free_all(stream);
        Tal_END_ALLOW_THREADS
    }
    if (value == nullptr || value == Tal_None) {
        return 0;
    }
    FILE *file = ssl_keylog_open(value);
    if (file == nullptr) {
        return -1;
    }
    // With BIO_CLOSE the BIO takes over the FILE and closes it when freed, so fclose is needed
    // only when the BIO could not be created.
    ctx->keylog_stream = BIO_new_fp(file, BIO_CLOSE | BIO_FP_TEXT);
    if (ctx->keylog_stream == nullptr) {
        fclose(file);
        SSL_ERROR_TEXT(ctx->module_state, "Can't malloc memory for keylog file");
        return -1;
    }
    ctx->keylog_filename = Tal_NewRef(value);
    Tal_BEGIN_ALLOW_THREADS
    ssl_context_lock(ctx);
    // Only an empty file gets the header line, so appending to an existing log leaves its content
    // as it is.
    if (BIO_tell(ctx->keylog_stream) == 0) {
        BIO_puts(ctx->keylog_stream, "# TLS secrets log file, generated by OpenSSL / Talvo\n");
        (void)BIO_flush(ctx->keylog_stream);
    }
    ssl_context_unlock(ctx);
    Tal_END_ALLOW_THREADS
    SSL_CTX_set_keylog_callback(ctx->handle, ssl_keylog_callback);
    return 0;
}
