/* _ssl internals shared by the units of Modules/_ssl/: the module state,
   the object records of the five types, and the routines one unit offers
   the others (error raising, certificate decoding, callbacks).

   Built into _ssl.so by Modules/cmake/_ssl.cmake against libssl and
   libcrypto. */
#ifndef TALVO_SSL_INTERNAL_H
#define TALVO_SSL_INTERNAL_H

#include "Tal.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>

/* Per-module state: every field but the lock is a strong reference. */
struct SslState {
    TalTypeObject *context_type;
    TalTypeObject *connection_type;
    TalTypeObject *memory_bio_type;
    TalTypeObject *session_type;
    TalTypeObject *certificate_type;
    TalObject *ssl_error;
    TalObject *cert_verification_error;
    TalObject *zero_return_error;
    TalObject *want_read_error;
    TalObject *want_write_error;
    TalObject *syscall_error;
    TalObject *eof_error;
    TalObject *error_names_by_code;
    TalObject *library_names_by_code;
    TalTypeObject *socket_type;
    TalObject *attr_library;
    TalObject *attr_reason;
    TalObject *attr_verify_code;
    TalObject *attr_verify_message;
    TalThread_type_lock keylog_lock;
};

/* The module's own outcome codes (1 to 7 are SSL_get_error's). */
enum SslCode {
    SSL_CODE_SSL = 1,
    SSL_CODE_WANT_READ = 2,
    SSL_CODE_WANT_WRITE = 3,
    SSL_CODE_WANT_X509_LOOKUP = 4,
    SSL_CODE_SYSCALL = 5,
    SSL_CODE_ZERO_RETURN = 6,
    SSL_CODE_WANT_CONNECT = 7,
    SSL_CODE_EOF = 8,
    SSL_CODE_INVALID = 10,
};

enum SslProtocol {
    SSL_PROTO_TLS = 2,
    SSL_PROTO_TLSv1 = 3,
    SSL_PROTO_TLSv1_1 = 4,
    SSL_PROTO_TLSv1_2 = 5,
    SSL_PROTO_TLS_CLIENT = 16,
    SSL_PROTO_TLS_SERVER = 17,
};

struct SslContext {
    TalObject_HEAD
    SSL_CTX *handle;
    unsigned char *alpn_wire;
    uint32_t alpn_wire_len;
    TalObject *sni_callback;
    int32_t check_hostname;
    int32_t protocol;
    int32_t post_handshake_auth;
    TalObject *msg_callback;
    TalObject *keylog_filename;
    BIO *keylog_stream;
    SslState *module_state;
    TalObject *psk_client_callback;
    TalObject *psk_server_callback;
    TalMutex mutex;
};

/* The outcome of the latest OpenSSL I/O call on a connection. */
struct SslErrorRecord {
    int32_t ssl;
    int32_t saved_errno;
};

struct SslConnection {
    TalObject_HEAD
    TalObject *socket_ref;
    SSL *handle;
    SslContext *context;
    unsigned char zero_seen_in_shutdown;
    int32_t server_side;
    TalObject *owner_ref;
    TalObject *server_hostname;
    SslErrorRecord last_error;
    TalObject *pending_exception;
};

struct SslMemoryBio {
    TalObject_HEAD
    BIO *bio;
    int32_t eof_written;
};

struct SslSession {
    TalObject_HEAD
    SSL_SESSION *session;
    SslContext *context;
};

struct SslCertificate {
    TalObject_HEAD
    X509 *x509;
    int64_t hash_cache;
};

/* Type specifications, one per unit (created by the first exec slot). */
extern TalType_Spec ssl_context_spec;
extern TalType_Spec ssl_connection_spec;
extern TalType_Spec ssl_memory_bio_spec;
extern TalType_Spec ssl_session_spec;
extern TalType_Spec ssl_certificate_spec;
extern TalType_Spec ssl_error_spec;

/* errors.cpp */
void ssl_build_error(SslState *state, SslConnection *conn, TalObject *type, int code, const char *message,
                     int line, unsigned long packed);
TalObject *ssl_raise_error(SslConnection *conn, int line);
/* An SSLError from the latest entry of OpenSSL's error queue; clears it. */
TalObject *ssl_error_from_queue(SslState *state, int line);
/* An SSLError with a fixed message and no packed code. */
TalObject *ssl_error_message(SslState *state, TalObject *type, const char *message, int line);
int ssl_fill_error_tables(SslState *state);

/* module.cpp */
SslState *ssl_state_of_type(TalTypeObject *type);

/* cert.cpp */
TalObject *ssl_certificate_to_dict(SslState *state, X509 *cert);
TalObject *ssl_certificate_new(SslState *state, X509 *cert);
TalObject *ssl_certificate_list(SslState *state, STACK_OF(X509) * chain);

/* bio_session.cpp */
TalObject *ssl_session_new(SslConnection *conn);

/* callbacks.cpp */
int ssl_set_sni_callback(SslContext *ctx, TalObject *value);
int ssl_set_msg_callback(SslContext *ctx, TalObject *value);
int ssl_set_keylog_filename(SslContext *ctx, TalObject *value);
void ssl_message_callback(int write_p, int version, int content_type, const void *buf, size_t len, SSL *ssl,
                          void *arg);
unsigned int ssl_psk_client_callback(SSL *ssl, const char *hint, char *identity, unsigned int max_identity_len,
                                     unsigned char *psk, unsigned int max_psk_len);
unsigned int ssl_psk_server_callback(SSL *ssl, const char *identity, unsigned char *psk, unsigned int max_psk_len);
int ssl_alpn_select_callback(SSL *ssl, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                             unsigned int inlen, void *arg);

/* The password record of one load_cert_chain call. */
struct SslPasswordRecord {
    TalThreadState *thread_state; /* saved while OpenSSL runs; the callback re-takes the lock with it */
    TalObject *callable;
    char *password;
    int32_t size;
    int32_t error;
};
int ssl_password_callback(char *buf, int size, int rwflag, void *userdata);
int ssl_password_convert(TalObject *value, SslPasswordRecord *record, const char *bad_type_message);
/* Frees the password bytes after wiping them. */
void ssl_password_free(SslPasswordRecord *record);

/* Context mutex: taken only with the runtime lock released. */
inline void ssl_context_lock(SslContext *ctx) { TalMutex_Lock(&ctx->mutex); }
inline void ssl_context_unlock(SslContext *ctx) { TalMutex_Unlock(&ctx->mutex); }

#define SSL_ERROR_FROM_QUEUE(state) ssl_error_from_queue((state), __LINE__)
#define SSL_ERROR_TEXT(state, text) ssl_error_message((state), (state)->ssl_error, (text), __LINE__)

#endif
