/* _ssl._SSLContext: one OpenSSL SSL_CTX with the settings every connection
   made from it shares (protocol method, options, ciphers, verification
   mode and flags, version bounds, ALPN list), the Talvo callbacks OpenSSL
   calls back into, and the loading of certificate chains, private keys,
   DH parameters and trust anchors.

   OpenSSL calls that read files or change the SSL_CTX while the runtime
   lock is released hold the context's one-byte mutex. Part of _ssl.so
   (Modules/cmake/_ssl.cmake). */
#include "ssl_internal.h"

#include <openssl/pem.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// Handed to every new context before the caller can change it. The @SECLEVEL=2 item sets the
// OpenSSL security level as well as filtering ciphers, and each item with a leading ! removes its
// ciphers for good, so no other item can bring them back. The list covers TLS 1.2 and below;
// OpenSSL configures the TLS 1.3 suites through a separate call.
constexpr const char *ssl_default_ciphers =
    "@SECLEVEL=2:ECDH+AESGCM:ECDH+CHACHA20:ECDH+AES:DHE+AES:!aNULL:!eNULL:!aDSS:!SHA1:!AESCCM";
// These bits are added to whatever OpenSSL turns on by itself, because SSL_CTX_set_options only
// ORs bits in and does not replace the mask.
constexpr uint64_t ssl_context_default_options =
    0x80000050ULL | SSL_OP_NO_SSLv3 | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION;
// Setting one of these bits through the options attribute draws a deprecation warning, since the
// version bounds do the same job. The setter tests only bits that are newly switched on, so
// writing back a mask that already holds SSL_OP_NO_SSLv3, as the defaults do, stays silent.
constexpr uint64_t ssl_version_disabling_options =
    SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;

// One accepted protocol constant. A null warning marks a protocol that is not deprecated; any
// other text is raised as a DeprecationWarning when a context is created.
struct SslMethodRow {
    int protocol;
    const SSL_METHOD *(*method)(void);
    const char *warning;
};

/* TLSv1_method and its kin are deprecated in OpenSSL 3; the version-pinned
   protocols are a generic method with both bounds set to that version. */
const SslMethodRow ssl_method_rows[] = {
    {SSL_PROTO_TLS, TLS_method, "ssl.PROTOCOL_TLS is deprecated"},
    {SSL_PROTO_TLSv1, TLS_method, "ssl.PROTOCOL_TLSv1 is deprecated"},
    {SSL_PROTO_TLSv1_1, TLS_method, "ssl.PROTOCOL_TLSv1_1 is deprecated"},
    {SSL_PROTO_TLSv1_2, TLS_method, "ssl.PROTOCOL_TLSv1_2 is deprecated"},
    {SSL_PROTO_TLS_CLIENT, TLS_client_method, nullptr},
    {SSL_PROTO_TLS_SERVER, TLS_server_method, nullptr},
};

// Gives the single version a pinned protocol is held to, for use as both bounds: SSL_PROTO_TLSv1_2
// gives TLS1_2_VERSION (0x0303) twice, so nothing else can be negotiated. OpenSSL reads 0 as "no
// bound", so the default case must not be reached; the constructor calls this only for protocols
// that are not flexible, and each of those in the table has a case.
int ssl_pinned_version(int protocol) {
    switch (protocol) {
    case SSL_PROTO_TLSv1:
        return TLS1_VERSION;
    case SSL_PROTO_TLSv1_1:
        return TLS1_1_VERSION;
    case SSL_PROTO_TLSv1_2:
        return TLS1_2_VERSION;
    default:
        return 0;
    }
}

// Flexible protocols negotiate a version within bounds the caller may move. The constructor uses
// this to choose between a TLS 1.2 floor and a pinned version, and the version setters use it to
// refuse changes on pinned contexts. A protocol added to the table needs either a place here or a
// case in ssl_pinned_version.
bool ssl_protocol_is_flexible(int protocol) {
    return protocol == SSL_PROTO_TLS || protocol == SSL_PROTO_TLS_CLIENT || protocol == SSL_PROTO_TLS_SERVER;
}

// An unchecked cast: the caller must already know that the object is a context, as the type's own
// slots and attribute functions do.
SslContext *ssl_as_context(TalObject *op) { return reinterpret_cast<SslContext *>(op); }

}  // namespace

/*[parser declaration]
module _ssl
class _ssl._SSLContext "SslContext *" ""
[end of parser declaration]*/

#include "clinic/context.cpp.h"

/*[parser declaration]
@classmethod
_ssl._SSLContext.__new__
    protocol: int
    /
[end of parser declaration]*/
static TalObject *_ssl__SSLContext_new_impl(TalTypeObject *type, int protocol) {
    SslState *state = ssl_state_of_type(type);
    if (state == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "Cannot find internal module state");
        return nullptr;
    }
    const SslMethodRow *row = nullptr;
    for (const auto &candidate : ssl_method_rows) {
        if (candidate.protocol == protocol) {
            row = &candidate;
        }
    }
    // A protocol that is not in the table ends here, before anything has been allocated, so there
    // is nothing to release.
    if (row == nullptr) {
        TalErr_Format(TalExc_ValueError, "invalid or unsupported protocol version %i", protocol);
        return nullptr;
    }
    // The warning call returns a negative value when warnings are turned into exceptions; the
    // exception is then already set and construction stops. Stack level 2 points the warning at
    // the caller.
    if (row->warning != nullptr && TalErr_WarnEx(TalExc_DeprecationWarning, row->warning, 2) < 0) {
        return nullptr;
    }
    const SSL_METHOD *method = row->method();
    if (method == nullptr) {
        TalErr_Format(TalExc_ValueError, "invalid or unsupported protocol version %i", protocol);
        return nullptr;
    }
    // Held in a local until the object exists, because the allocation below can still fail and
    // must then free it by hand.
    SSL_CTX *handle;
    Tal_BEGIN_ALLOW_THREADS
    handle = SSL_CTX_new(method);
    Tal_END_ALLOW_THREADS
    if (handle == nullptr) {
        return SSL_ERROR_FROM_QUEUE(state);
    }
    auto *self = reinterpret_cast<SslContext *>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        SSL_CTX_free(handle);
        return nullptr;
    }
    // From here on the object owns the handle. Later failures only drop the reference to result,
    // and ssl_context_dealloc frees the SSL_CTX; freeing it by hand as well would be a double
    // free.
    self->handle = handle;
    self->protocol = protocol;
    self->module_state = state;
    TalObject *result = reinterpret_cast<TalObject *>(self);

    // Only the client protocol starts with peer verification and host name checking on. Every
    // other protocol, the generic SSL_PROTO_TLS included, starts with both off. The two are set
    // together so that check_hostname is not on while the verify mode is SSL_VERIFY_NONE, a rule
    // the two attribute setters also keep.
    if (protocol == SSL_PROTO_TLS_CLIENT) {
        self->check_hostname = 1;
        SSL_CTX_set_verify(handle, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    } else {
        self->check_hostname = 0;
        SSL_CTX_set_verify(handle, SSL_VERIFY_NONE, nullptr);
    }
    SSL_CTX_set_options(handle, ssl_context_default_options);
    // OpenSSL fails this call when no cipher in the string is usable. Its queue is emptied first
    // so that the fixed message is what the caller sees and no stale entry is left for a later
    // call to report.
    if (!SSL_CTX_set_cipher_list(handle, ssl_default_ciphers)) {
        ERR_clear_error();
        SSL_ERROR_TEXT(state, "No cipher can be selected.");
        Tal_DECREF(result);
        return nullptr;
    }
    // Flexible contexts get only a floor of TLS 1.2 and keep OpenSSL's own ceiling, so TLS 1.3 can
    // still be negotiated. Pinned contexts get the same version as floor and ceiling.
    if (ssl_protocol_is_flexible(protocol)) {
        if (!SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION)) {
            TalErr_Format(TalExc_ValueError, "Failed to set minimum protocol 0x%x", TLS1_2_VERSION);
            Tal_DECREF(result);
            return nullptr;
        }
    } else {
        int version = ssl_pinned_version(protocol);
        if (!SSL_CTX_set_min_proto_version(handle, version) || !SSL_CTX_set_max_proto_version(handle, version)) {
            TalErr_Format(TalExc_ValueError, "invalid or unsupported protocol version %i", protocol);
            Tal_DECREF(result);
            return nullptr;
        }
    }
    // Lets OpenSSL give back a connection's read and write buffers while they are idle, which
    // saves memory when many connections sit open.
    SSL_CTX_set_mode(handle, SSL_MODE_RELEASE_BUFFERS);
    // The get0 call returns a pointer that the SSL_CTX still owns, so it is changed in place and
    // must not be freed.
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(handle);
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_TRUSTED_FIRST);
    // Refuses certificate names whose wildcard is only part of a label, such as "w*.host"; a label
    // that is just "*" still matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    self->post_handshake_auth = 0;
    SSL_CTX_set_post_handshake_auth(handle, 0);
    return result;
}

// Shows the garbage collector the callbacks, which are the likely way into a reference cycle, for
// instance a callback that closes over its own context. The type is visited too because each
// instance holds a reference to it, the one ssl_context_dealloc drops.
static int ssl_context_traverse(TalObject *op, visitproc visit, void *arg) {
    SslContext *self = ssl_as_context(op);
    Tal_VISIT(self->sni_callback);
    Tal_VISIT(self->msg_callback);
    Tal_VISIT(self->psk_client_callback);
    Tal_VISIT(self->psk_server_callback);
    Tal_VISIT(Tal_TYPE(op));
    return 0;
}

// Drops the object's references and closes the key log. It runs both for the collector and from
// ssl_context_dealloc, so it must stand being called twice: Tal_CLEAR nulls each field and the
// stream is tested before use. The SSL_CTX itself stays until deallocation.
static int ssl_context_clear(TalObject *op) {
    SslContext *self = ssl_as_context(op);
    Tal_CLEAR(self->sni_callback);
    Tal_CLEAR(self->msg_callback);
    Tal_CLEAR(self->keylog_filename);
    Tal_CLEAR(self->psk_client_callback);
    Tal_CLEAR(self->psk_server_callback);
    if (self->keylog_stream != nullptr) {
        // The field is nulled before the runtime lock is released, so another thread that runs
        // meanwhile finds no stream instead of one being freed. The lock is released because
        // closing may flush to disk and block.
        BIO *stream = self->keylog_stream;
        self->keylog_stream = nullptr;
        Tal_BEGIN_ALLOW_THREADS
        BIO_free_all(stream);
        Tal_END_ALLOW_THREADS
    }
    return 0;
}

static void ssl_context_dealloc(TalObject *op) {
    SslContext *self = ssl_as_context(op);
    // Read now, because the object's memory is gone by the time the type's reference is dropped.
    TalTypeObject *type = Tal_TYPE(op);
    // Untracking comes first so that the collector cannot traverse an object whose fields are
    // being torn down.
    TalObject_GC_UnTrack(op);
    ssl_context_clear(op);
    // The SSL_CTX goes before alpn_wire, because its ALPN select callback was registered with this
    // object as its argument.
    SSL_CTX_free(self->handle);
    TalMem_Free(self->alpn_wire);
    type->tp_free(op);
    // The instance's reference to its type goes last, as tp_free above still needs the type to be
    // alive.
    Tal_DECREF(type);
}

/* ---- attributes ---------------------------------------------------------- */

static TalObject *ssl_context_get_protocol(TalObject *op, void *) {
    return TalLong_FromLong(ssl_as_context(op)->protocol);
}

static TalObject *ssl_context_get_check_hostname(TalObject *op, void *) {
    return TalBool_FromLong(ssl_as_context(op)->check_hostname);
}

// Turning the check on also raises a verify mode of SSL_VERIFY_NONE to "required", since a host
// name check means nothing on an unverified certificate. A mode that already verifies is left as
// it is, and turning the check off does not lower the mode again.
static int ssl_context_set_check_hostname(TalObject *op, TalObject *value, void *) {
    SslContext *self = ssl_as_context(op);
    if (value == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    int flag = TalObject_IsTrue(value);
    if (flag < 0) {
        return -1;
    }
    if (flag && SSL_CTX_get_verify_mode(self->handle) == SSL_VERIFY_NONE) {
        SSL_CTX_set_verify(self->handle, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    self->check_hostname = flag;
    return 0;
}

static TalObject *ssl_context_get_verify_mode(TalObject *op, void *) {
    SslContext *self = ssl_as_context(op);
    // The mask keeps the two bits this attribute models, SSL_VERIFY_PEER (1) and
    // SSL_VERIFY_FAIL_IF_NO_PEER_CERT (2), and ignores other mode bits. Both bits together, 3, are
    // reported as 2. The second bit without the first has no public value and falls through to the
    // error.
    switch (SSL_CTX_get_verify_mode(self->handle) & 3) {
    case SSL_VERIFY_NONE:
        return TalLong_FromLong(0);
    case SSL_VERIFY_PEER:
        return TalLong_FromLong(1);
    case SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT:
        return TalLong_FromLong(2);
    }
    return SSL_ERROR_TEXT(self->module_state, "invalid return value from SSL_CTX_get_verify_mode");
}

// Maps the public values 0, 1 and 2 to no verification, optional and required. With check_hostname
// on, 0 is refused, so the caller has to turn that check off first.
static int ssl_context_set_verify_mode(TalObject *op, TalObject *value, void *) {
    SslContext *self = ssl_as_context(op);
    if (value == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    int mode = TalLong_AsInt(value);
    // -1 is also what a failed conversion returns, so the pending exception decides which it was.
    // A genuine -1 goes on to the range check below.
    if (mode == -1 && TalErr_Occurred()) {
        return -1;
    }
    if (mode == 0 && self->check_hostname) {
        TalErr_SetString(TalExc_ValueError, "Cannot set verify_mode to CERT_NONE when check_hostname is enabled.");
        return -1;
    }
    static const int modes[] = {SSL_VERIFY_NONE, SSL_VERIFY_PEER,
                                SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT};
    // Must come before the table lookup, as mode is used as its index.
    if (mode < 0 || mode > 2) {
        TalErr_SetString(TalExc_ValueError, "invalid value for verify_mode");
        return -1;
    }
    SSL_CTX_set_verify(self->handle, modes[mode], nullptr);
    return 0;
}

static TalObject *ssl_context_get_verify_flags(TalObject *op, void *) {
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ssl_as_context(op)->handle);
    return TalLong_FromUnsignedLong(X509_VERIFY_PARAM_get_flags(param));
}

// Makes the flags equal to the given mask. OpenSSL can only add or remove bits, so the difference
// is split in two: with current 0x8000 and wanted 0x24, clear is 0x8000 and set is 0x24. Bits
// present in both are left alone.
static int ssl_context_set_verify_flags(TalObject *op, TalObject *value, void *) {
    SslContext *self = ssl_as_context(op);
    if (value == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    unsigned long wanted = TalLong_AsUnsignedLong(value);
    // All bits set is a possible value as well as the error return, so only a pending exception
    // makes it a failure.
    if (wanted == static_cast<unsigned long>(-1) && TalErr_Occurred()) {
        return -1;
    }
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(self->handle);
    unsigned long current = X509_VERIFY_PARAM_get_flags(param);
    unsigned long clear = current & ~wanted;
    unsigned long set = ~current & wanted;
    if (clear && !X509_VERIFY_PARAM_clear_flags(param, clear)) {
        SSL_ERROR_FROM_QUEUE(self->module_state);
        return -1;
    }
    if (set && !X509_VERIFY_PARAM_set_flags(param, set)) {
        SSL_ERROR_FROM_QUEUE(self->module_state);
        return -1;
    }
    return 0;
}

static TalObject *ssl_context_get_host_flags(TalObject *op, void *) {
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ssl_as_context(op)->handle);
    return TalLong_FromUnsignedLong(X509_VERIFY_PARAM_get_hostflags(param));
}

static int ssl_context_set_host_flags(TalObject *op, TalObject *value, void *) {
    if (value == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    unsigned long flags = TalLong_AsUnsignedLong(value);
    if (flags == static_cast<unsigned long>(-1) && TalErr_Occurred()) {
        return -1;
    }
    // OpenSSL takes the host flags as unsigned int. Where unsigned long is wider, the cast below
    // would silently drop the high bits without this check.
    if (flags > UINT_MAX) {
        TalErr_SetString(TalExc_OverflowError, "Talvo int too large to convert to C unsigned int");
        return -1;
    }
    X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(ssl_as_context(op)->handle), static_cast<unsigned>(flags));
    return 0;
}

static TalObject *ssl_context_get_options(TalObject *op, void *) {
    return TalLong_FromUnsignedLongLong(SSL_CTX_get_options(ssl_as_context(op)->handle));
}

// Makes the option mask equal to the given value by clearing the bits that should go and setting
// those that are missing. For current 0b0110 and wanted 0b0011, clear is 0b0100 and set is 0b0001.
static int ssl_context_set_options(TalObject *op, TalObject *value, void *) {
    SslContext *self = ssl_as_context(op);
    if (value == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    unsigned long long wanted = TalLong_AsUnsignedLongLong(value);
    if (wanted == static_cast<unsigned long long>(-1) && TalErr_Occurred()) {
        return -1;
    }
    uint64_t current = SSL_CTX_get_options(self->handle);
    uint64_t clear = current & ~wanted;
    uint64_t set = ~current & wanted;
    // The warning comes before any change, so when it is raised as an exception the options are
    // still as they were.
    if ((set & ssl_version_disabling_options) &&
        TalErr_WarnEx(TalExc_DeprecationWarning, "ssl.OP_NO_SSL*/ssl.OP_NO_TLS* options are deprecated", 2) < 0) {
        return -1;
    }
    if (clear) {
        SSL_CTX_clear_options(self->handle, clear);
    }
    if (set) {
        SSL_CTX_set_options(self->handle, set);
    }
    return 0;
}

// OpenSSL uses 0 for "no lower bound"; callers see that as -2, the "lowest supported" marker. Any
// other value is the wire version number, such as 0x0303 for TLS 1.2.
static TalObject *ssl_context_get_minimum_version(TalObject *op, void *) {
    long v = SSL_CTX_get_min_proto_version(ssl_as_context(op)->handle);
    return TalLong_FromLong(v == 0 ? -2 : v);
}

// Here 0 means "no upper bound" and is shown as -1, the "highest supported" marker.
static TalObject *ssl_context_get_maximum_version(TalObject *op, void *) {
    long v = SSL_CTX_get_max_proto_version(ssl_as_context(op)->handle);
    return TalLong_FromLong(v == 0 ? -1 : v);
}

// Shared body of both version setters. The value passes a range check, then the protocol check,
// then the list of known versions, and only then reaches OpenSSL, so a refused value leaves the
// bound unchanged.
static int ssl_context_set_version_bound(SslContext *self, TalObject *value, bool is_minimum) {
    if (value == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    long v = TalLong_AsLong(value);
    if (v == -1 && TalErr_Occurred()) {
        return -1;
    }
    if (v >= 0x80000000L) {
        TalErr_SetString(TalExc_OverflowError, "Option is too long");
        return -1;
    }
    // A pinned context keeps both bounds at its one version; moving either would turn it into
    // something its protocol attribute no longer describes.
    if (!ssl_protocol_is_flexible(self->protocol)) {
        TalErr_SetString(TalExc_ValueError,
                         "The context's protocol doesn't support modification of highest and lowest version.");
        return -1;
    }
    const char *warning = nullptr;
    // Only listed versions pass. The three oldest still work but warn, the two markers and TLS 1.2
    // and 1.3 pass silently, and anything else, including numbers below -2, is refused.
    switch (v) {
    case SSL3_VERSION:
        warning = "ssl.TLSVersion.SSLv3 is deprecated";
        break;
    case TLS1_VERSION:
        warning = "ssl.TLSVersion.TLSv1 is deprecated";
        break;
    case TLS1_1_VERSION:
        warning = "ssl.TLSVersion.TLSv1_1 is deprecated";
        break;
    case -2:
    case -1:
    case TLS1_2_VERSION:
    case TLS1_3_VERSION:
        break;
    default:
        TalErr_Format(TalExc_ValueError, "Unsupported TLS/SSL version 0x%x", static_cast<unsigned>(v));
        return -1;
    }
    if (warning != nullptr && TalErr_WarnEx(TalExc_DeprecationWarning, warning, 2) < 0) {
        return -1;
    }
    // The markers depend on which bound is set. For the minimum, -2 becomes 0 (no bound) and -1
    // becomes TLS1_3_VERSION; for the maximum, -1 becomes 0 and -2 becomes TLS1_VERSION. So a
    // minimum set to -1 reads back as 0x0304 and not as -1.
    int mapped = static_cast<int>(v);
    if (is_minimum) {
        mapped = v == -2 ? 0 : v == -1 ? TLS1_3_VERSION : mapped;
    } else {
        mapped = v == -1 ? 0 : v == -2 ? TLS1_VERSION : mapped;
    }
    // OpenSSL can still refuse a version listed above, for instance when the library was built
    // without it. The message then shows the mapped number, which for a marker differs from what
    // the caller passed.
    int ok = is_minimum ? SSL_CTX_set_min_proto_version(self->handle, mapped)
                        : SSL_CTX_set_max_proto_version(self->handle, mapped);
    if (!ok) {
        TalErr_Format(TalExc_ValueError, "Unsupported protocol version 0x%x", static_cast<unsigned>(mapped));
        return -1;
    }
    return 0;
}

static int ssl_context_set_minimum_version(TalObject *op, TalObject *value, void *) {
    return ssl_context_set_version_bound(ssl_as_context(op), value, true);
}

static int ssl_context_set_maximum_version(TalObject *op, TalObject *value, void *) {
    return ssl_context_set_version_bound(ssl_as_context(op), value, false);
}

static TalObject *ssl_context_get_num_tickets(TalObject *op, void *) {
    return TalLong_FromSize_t(SSL_CTX_get_num_tickets(ssl_as_context(op)->handle));
}

// Only a server hands out session tickets, so only SSL_PROTO_TLS_SERVER contexts accept a value;
// the generic protocol is refused as well. Sign is checked before the protocol, so a negative
// number gives the "non-negative" message on any context.
static int ssl_context_set_num_tickets(TalObject *op, TalObject *value, void *) {
    SslContext *self = ssl_as_context(op);
    if (value == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    long n = TalLong_AsLong(value);
    if (n == -1 && TalErr_Occurred()) {
        return -1;
    }
    if (n < 0) {
        TalErr_SetString(TalExc_ValueError, "value must be non-negative");
        return -1;
    }
    if (self->protocol != SSL_PROTO_TLS_SERVER) {
        TalErr_SetString(TalExc_ValueError, "SSLContext is not a server context.");
        return -1;
    }
    if (SSL_CTX_set_num_tickets(self->handle, static_cast<size_t>(n)) != 1) {
        TalErr_SetString(TalExc_ValueError, "failed to set num tickets.");
        return -1;
    }
    return 0;
}

static TalObject *ssl_context_get_post_handshake_auth(TalObject *op, void *) {
    return TalBool_FromLong(ssl_as_context(op)->post_handshake_auth);
}

// Only records the wish in the object and leaves the SSL_CTX alone, where the constructor switched
// the feature off. Whatever applies the setting has to read the field.
static int ssl_context_set_post_handshake_auth(TalObject *op, TalObject *value, void *) {
    if (value == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    int flag = TalObject_IsTrue(value);
    if (flag < 0) {
        return -1;
    }
    ssl_as_context(op)->post_handshake_auth = flag;
    return 0;
}

static TalObject *ssl_context_get_security_level(TalObject *op, void *) {
    return TalLong_FromLong(SSL_CTX_get_security_level(ssl_as_context(op)->handle));
}

// Gives a new reference in both cases, so getters can return it directly; an unset field, held as
// null, reads as None.
static TalObject *ssl_stored_or_none(TalObject *value) { return Tal_NewRef(value ? value : Tal_None); }

static TalObject *ssl_context_get_sni_callback(TalObject *op, void *) {
    return ssl_stored_or_none(ssl_as_context(op)->sni_callback);
}

static int ssl_context_set_sni_callback(TalObject *op, TalObject *value, void *) {
    return ssl_set_sni_callback(ssl_as_context(op), value);
}

static TalObject *ssl_context_get_msg_callback(TalObject *op, void *) {
    return ssl_stored_or_none(ssl_as_context(op)->msg_callback);
}

static int ssl_context_set_msg_callback(TalObject *op, TalObject *value, void *) {
    return ssl_set_msg_callback(ssl_as_context(op), value);
}

static TalObject *ssl_context_get_keylog_filename(TalObject *op, void *) {
    return ssl_stored_or_none(ssl_as_context(op)->keylog_filename);
}

static int ssl_context_set_keylog_filename(TalObject *op, TalObject *value, void *) {
    return ssl_set_keylog_filename(ssl_as_context(op), value);
}

/* ---- methods ------------------------------------------------------------- */

TalObject *ssl_connection_create(SslContext *ctx, TalObject *sock, int server_side, const char *hostname,
                                 TalObject *owner, TalObject *session, SslMemoryBio *incoming,
                                 SslMemoryBio *outgoing);

/*[parser declaration]
_ssl._SSLContext._wrap_socket
    sock: object
    server_side: bool
    server_hostname: object = None
    *
    owner: object = None
    session: object = None

[end of parser declaration]*/
static TalObject *_ssl__SSLContext__wrap_socket_impl(SslContext *self, TalObject *sock, int server_side,
                                                     TalObject *server_hostname, TalObject *owner,
                                                     TalObject *session) {
    SslState *state = self->module_state;
    // The argument is declared as a plain object, so its type is checked here, against the socket
    // type kept in this module's state.
    if (!TalObject_TypeCheck(sock, state->socket_type)) {
        _TalArg_BadArgument("_wrap_socket", "argument 'sock'", state->socket_type->tp_name, sock);
        return nullptr;
    }
    // The "es" format allocates an ASCII copy that this function must free. A null hostname means
    // none was given, and a name that cannot be encoded as ASCII fails here before a connection
    // exists.
    char *hostname = nullptr;
    if (server_hostname != Tal_None && !TalArg_Parse(server_hostname, "es", "ascii", &hostname)) {
        return nullptr;
    }
    TalObject *result = ssl_connection_create(self, sock, server_side, hostname, owner, session, nullptr, nullptr);
    // Freed whether or not the connection was made, so ssl_connection_create must not keep this
    // pointer.
    if (hostname != nullptr) {
        TalMem_Free(hostname);
    }
    return result;
}

/*[parser declaration]
_ssl._SSLContext._wrap_bio
    incoming: object
    outgoing: object
    server_side: bool
    server_hostname: object = None
    *
    owner: object = None
    session: object = None

[end of parser declaration]*/
static TalObject *_ssl__SSLContext__wrap_bio_impl(SslContext *self, TalObject *incoming, TalObject *outgoing,
                                                  int server_side, TalObject *server_hostname, TalObject *owner,
                                                  TalObject *session) {
    SslState *state = self->module_state;
    // Both objects are cast to SslMemoryBio below without further checks, so these two tests are
    // what makes the casts valid.
    if (!TalObject_TypeCheck(incoming, state->memory_bio_type)) {
        _TalArg_BadArgument("_wrap_bio", "argument 'incoming'", state->memory_bio_type->tp_name, incoming);
        return nullptr;
    }
    if (!TalObject_TypeCheck(outgoing, state->memory_bio_type)) {
        _TalArg_BadArgument("_wrap_bio", "argument 'outgoing'", state->memory_bio_type->tp_name, outgoing);
        return nullptr;
    }
    char *hostname = nullptr;
    if (server_hostname != Tal_None && !TalArg_Parse(server_hostname, "es", "ascii", &hostname)) {
        return nullptr;
    }
    // The same constructor serves sockets and memory buffers. Here the socket is null and both
    // buffers are given; _wrap_socket does the reverse.
    TalObject *result = ssl_connection_create(self, nullptr, server_side, hostname, owner, session,
                                              reinterpret_cast<SslMemoryBio *>(incoming),
                                              reinterpret_cast<SslMemoryBio *>(outgoing));
    if (hostname != nullptr) {
        TalMem_Free(hostname);
    }
    return result;
}

/*[parser declaration]
_ssl._SSLContext.set_ciphers
    cipherlist: str
    /
[end of parser declaration]*/
static TalObject *_ssl__SSLContext_set_ciphers_impl(SslContext *self, const char *cipherlist) {
    // Fails when nothing in the string matches a usable cipher. OpenSSL's own queue entry is
    // dropped in favour of the fixed message, as in the constructor.
    if (!SSL_CTX_set_cipher_list(self->handle, cipherlist)) {
        ERR_clear_error();
        return SSL_ERROR_TEXT(self->module_state, "No cipher can be selected.");
    }
    Tal_RETURN_NONE;
}

// Returns a new reference: the name, or None when the cipher has no algorithm of that kind. An
// AEAD cipher, for example, has no separate digest, so its NID is NID_undef.
static TalObject *ssl_nid_long_name(int nid) {
    const char *name = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
    if (name == nullptr) {
        Tal_RETURN_NONE;
    }
    return TalUnicode_FromString(name);
}

// Builds the dict for one cipher as a new reference, or null with an exception set. The four
// algorithm names use the N format, which hands their new references to the dict, while the aead
// flag uses O, which takes a reference of its own.
static TalObject *ssl_cipher_dict(const SSL_CIPHER *cipher) {
    char description[512] = {0};
    SSL_CIPHER_description(cipher, description, sizeof description - 1);
    size_t len = std::strlen(description);
    // OpenSSL ends the description with a newline, which is cut off here.
    if (len > 1 && description[len - 1] == '\n') {
        description[len - 1] = '\0';
    }
    int alg_bits = 0;
    int strength_bits = SSL_CIPHER_get_bits(cipher, &alg_bits);
    return Tal_BuildValue("{sksssssssisisOsNsNsNsN}", "id", SSL_CIPHER_get_id(cipher), "name",
                          SSL_CIPHER_get_name(cipher), "protocol", SSL_CIPHER_get_version(cipher), "description",
                          description, "strength_bits", strength_bits, "alg_bits", alg_bits, "aead",
                          SSL_CIPHER_is_aead(cipher) ? Tal_True : Tal_False, "symmetric",
                          ssl_nid_long_name(SSL_CIPHER_get_cipher_nid(cipher)), "digest",
                          ssl_nid_long_name(SSL_CIPHER_get_digest_nid(cipher)), "kea",
                          ssl_nid_long_name(SSL_CIPHER_get_kx_nid(cipher)), "auth",
                          ssl_nid_long_name(SSL_CIPHER_get_auth_nid(cipher)));
}

/*[parser declaration]
_ssl._SSLContext.get_ciphers
[end of parser declaration]*/
static TalObject *_ssl__SSLContext_get_ciphers_impl(SslContext *self) {
    // The list is read from a temporary connection, so it is what a connection made from this
    // context would start with. The stack belongs to that connection, so SSL_free has to wait
    // until every dict is built.
    SSL *ssl = SSL_new(self->handle);
    if (ssl == nullptr) {
        return SSL_ERROR_FROM_QUEUE(self->module_state);
    }
    STACK_OF(SSL_CIPHER) *ciphers = SSL_get_ciphers(ssl);
    TalObject *result = TalList_New(0);
    // A null stack counts as -1 entries, so the loop is skipped and the result is an empty list.
    // The null test on result covers a failed list allocation, which still has to reach SSL_free.
    for (int i = 0; result != nullptr && i < sk_SSL_CIPHER_num(ciphers); i++) {
        TalObject *dict = ssl_cipher_dict(sk_SSL_CIPHER_value(ciphers, i));
        if (dict == nullptr || TalList_Append(result, dict) < 0) {
            // The dict may be null here, hence the X form. Clearing result makes the function
            // return null after the connection has been freed.
            Tal_XDECREF(dict);
            Tal_CLEAR(result);
            break;
        }
        Tal_DECREF(dict);
    }
    SSL_free(ssl);
    return result;
}

/*[parser declaration]
_ssl._SSLContext._set_alpn_protocols
    protos: Tal_buffer
    /
[end of parser declaration]*/
static TalObject *_ssl__SSLContext__set_alpn_protocols_impl(SslContext *self, Tal_buffer *protos) {
    // OpenSSL takes the length as unsigned int and the field holds 32 bits, so a longer buffer
    // would be cut short by the cast below.
    if (static_cast<unsigned long long>(protos->len) > UINT_MAX) {
        TalErr_Format(TalExc_OverflowError, "protocols longer than %u bytes", UINT_MAX);
        return nullptr;
    }
    TalMem_Free(self->alpn_wire);
    // At least one byte is requested, so a null result means out of memory even for an empty list.
    self->alpn_wire = static_cast<unsigned char *>(TalMem_Malloc(protos->len ? protos->len : 1));
    if (self->alpn_wire == nullptr) {
        // The old buffer is already gone, so the length drops to 0 to agree with the null pointer.
        self->alpn_wire_len = 0;
        return TalErr_NoMemory();
    }
    std::memcpy(self->alpn_wire, protos->buf, protos->len);
    self->alpn_wire_len = static_cast<uint32_t>(protos->len);
    // Unlike most OpenSSL calls, this one returns 0 on success. It sets what a client offers, as
    // names with a length byte in front: "h2" is the three bytes 02 68 32.
    if (SSL_CTX_set_alpn_protos(self->handle, self->alpn_wire, self->alpn_wire_len)) {
        return TalErr_NoMemory();
    }
    // This is the server side of ALPN: the callback gets the context itself as its argument, so
    // the object must outlive the handle's use of it.
    SSL_CTX_set_alpn_select_cb(self->handle, ssl_alpn_select_callback, self);
    Tal_RETURN_NONE;
}

/*[parser declaration]
_ssl._SSLContext.session_stats
[end of parser declaration]*/
static TalObject *_ssl__SSLContext_session_stats_impl(SslContext *self) {
    static const struct {
        const char *name;
        int code;
    } counters[] = {
        {"number", SSL_CTRL_SESS_NUMBER},
        {"connect", SSL_CTRL_SESS_CONNECT},
        {"connect_good", SSL_CTRL_SESS_CONNECT_GOOD},
        {"connect_renegotiate", SSL_CTRL_SESS_CONNECT_RENEGOTIATE},
        {"accept", SSL_CTRL_SESS_ACCEPT},
        {"accept_good", SSL_CTRL_SESS_ACCEPT_GOOD},
        {"accept_renegotiate", SSL_CTRL_SESS_ACCEPT_RENEGOTIATE},
        {"hits", SSL_CTRL_SESS_HIT},
        {"misses", SSL_CTRL_SESS_MISSES},
        {"timeouts", SSL_CTRL_SESS_TIMEOUTS},
        {"cache_full", SSL_CTRL_SESS_CACHE_FULL},
    };
    TalObject *stats = TalDict_New();
    if (stats == nullptr) {
        return nullptr;
    }
    for (const auto &counter : counters) {
        TalObject *value = TalLong_FromLong(SSL_CTX_ctrl(self->handle, counter.code, 0, nullptr));
        // The dict takes its own reference to the value, so this function drops its one on success
        // and on failure alike.
        if (value == nullptr || TalDict_SetItemString(stats, counter.name, value) < 0) {
            Tal_XDECREF(value);
            Tal_DECREF(stats);
            return nullptr;
        }
        Tal_DECREF(value);
    }
    return stats;
}

/*[parser declaration]
_ssl._SSLContext.set_ecdh_curve
    name: object
    /
[end of parser declaration]*/
static TalObject *_ssl__SSLContext_set_ecdh_curve_impl(SslContext *self, TalObject *name) {
    TalObject *name_bytes = nullptr;
    if (!TalUnicode_FSConverter(name, &name_bytes)) {
        return nullptr;
    }
    // Looks up OpenSSL's short names only, so "prime256v1" is found while an alias such as "P-256"
    // is not. The bytes object can go straight afterwards, since only the number is used.
    int nid = OBJ_sn2nid(TalBytes_AS_STRING(name_bytes));
    Tal_DECREF(name_bytes);
    if (nid == 0) {
        /* The message shows the argument as given, not its encoded form. */
        TalErr_Format(TalExc_ValueError, "unknown elliptic curve name %R", name);
        return nullptr;
    }
    // Replaces the context's whole list of key exchange groups with this one, so a peer that does
    // not support it cannot agree on an elliptic curve key exchange.
    int groups[1] = {nid};
    if (!SSL_CTX_set1_groups(self->handle, groups, 1)) {
        return SSL_ERROR_FROM_QUEUE(self->module_state);
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_ssl._SSLContext.set_psk_client_callback
    callback: object

[end of parser declaration]*/
static TalObject *_ssl__SSLContext_set_psk_client_callback_impl(SslContext *self, TalObject *callback) {
    // Each side has its own PSK callback. A server-only context refuses the client one, while the
    // generic and pinned protocols accept both.
    if (self->protocol == SSL_PROTO_TLS_SERVER) {
        return SSL_ERROR_TEXT(self->module_state,
                              "Cannot add PSK client callback to a PROTOCOL_TLS_SERVER context");
    }
    if (callback == Tal_None) {
        Tal_CLEAR(self->psk_client_callback);
        SSL_CTX_set_psk_client_callback(self->handle, nullptr);
        Tal_RETURN_NONE;
    }
    if (!TalCallable_Check(callback)) {
        TalErr_SetString(TalExc_TypeError, "callback must be callable");
        return nullptr;
    }
    // The reference is stored before the C callback is registered, so the object is in place by
    // the time OpenSSL can ask for it.
    Tal_XSETREF(self->psk_client_callback, Tal_NewRef(callback));
    SSL_CTX_set_psk_client_callback(self->handle, ssl_psk_client_callback);
    Tal_RETURN_NONE;
}

/*[parser declaration]
_ssl._SSLContext.set_psk_server_callback
    callback: object
    identity_hint: str(accept={str, NoneType}) = None

[end of parser declaration]*/
static TalObject *_ssl__SSLContext_set_psk_server_callback_impl(SslContext *self, TalObject *callback,
                                                                const char *identity_hint) {
    if (self->protocol == SSL_PROTO_TLS_CLIENT) {
        return SSL_ERROR_TEXT(self->module_state,
                              "Cannot add PSK server callback to a PROTOCOL_TLS_CLIENT context");
    }
    // Removing the callback also removes the hint, whatever hint was passed: OpenSSL treats a null
    // hint as "none".
    if (callback == Tal_None) {
        identity_hint = nullptr;
    } else if (!TalCallable_Check(callback)) {
        TalErr_SetString(TalExc_TypeError, "callback must be callable");
        return nullptr;
    }
    // Runs before the callback changes, so when OpenSSL refuses the hint, for example because it
    // is too long, the previous callback stays in force.
    if (SSL_CTX_use_psk_identity_hint(self->handle, identity_hint) != 1) {
        TalErr_SetString(TalExc_ValueError, "failed to set identity hint");
        return nullptr;
    }
    if (callback == Tal_None) {
        Tal_CLEAR(self->psk_server_callback);
        SSL_CTX_set_psk_server_callback(self->handle, nullptr);
    } else {
        Tal_XSETREF(self->psk_server_callback, Tal_NewRef(callback));
        SSL_CTX_set_psk_server_callback(self->handle, ssl_psk_server_callback);
    }
    Tal_RETURN_NONE;
}

/* ---- certificate, key and trust loading ---------------------------------- */

/* Converts a path argument; a TypeError becomes the given message. */
static int ssl_convert_path(TalObject *value, TalObject **out, const char *message) {
    if (!TalUnicode_FSConverter(value, out)) {
        // Only a TypeError is reworded. Other failures, such as an encoding error, keep their own
        // exception.
        if (TalErr_ExceptionMatches(TalExc_TypeError)) {
            TalErr_SetString(TalExc_TypeError, message);
        }
        return -1;
    }
    return 0;
}

/* The three-way failure of a chain or key load: the password callback's
   exception, then errno, then the error queue. */
static TalObject *ssl_load_failure(SslContext *self, const SslPasswordRecord &record, int saved_errno) {
    // The password callback has already set the exception, so only OpenSSL's queue is emptied;
    // reporting the queue would hide the real cause.
    if (record.error) {
        ERR_clear_error();
        return nullptr;
    }
    if (saved_errno != 0) {
        // errno is put back from the saved copy because the calls made since then may have changed
        // it, and TalErr_SetFromErrno reads the live value.
        errno = saved_errno;
        TalErr_SetFromErrno(TalExc_OSError);
        ERR_clear_error();
        return nullptr;
    }
    return SSL_ERROR_FROM_QUEUE(self->module_state);
}

/*[parser declaration]
_ssl._SSLContext.load_cert_chain
    certfile: object
    keyfile: object = None
    password: object = None

[end of parser declaration]*/
static TalObject *_ssl__SSLContext_load_cert_chain_impl(SslContext *self, TalObject *certfile, TalObject *keyfile,
                                                        TalObject *password) {
    // Saved so that the exit path can put them back. The record lives on this stack frame, and an
    // SSL_CTX still pointing at it after the return would hold a dangling pointer.
    pem_password_cb *old_callback = SSL_CTX_get_default_passwd_cb(self->handle);
    void *old_userdata = SSL_CTX_get_default_passwd_cb_userdata(self->handle);
    SslPasswordRecord record = {nullptr, nullptr, nullptr, 0, 0};
    TalObject *certfile_bytes = nullptr;
    TalObject *keyfile_bytes = nullptr;
    TalObject *result = nullptr;
    int rc;
    int saved_errno;

    // Both error channels are cleared first because ssl_load_failure reads them to explain a
    // failed load, and old values would give a false reason.
    errno = 0;
    ERR_clear_error();
    if (ssl_convert_path(certfile, &certfile_bytes, "certfile should be a valid filesystem path") < 0) {
        goto done;
    }
    if (keyfile != Tal_None &&
        ssl_convert_path(keyfile, &keyfile_bytes, "keyfile should be a valid filesystem path") < 0) {
        goto done;
    }
    if (password != Tal_None) {
        // A callable is only noted and is asked when a key turns out to be encrypted; any other
        // value is converted now, so a wrong type fails before a file is opened. Without a
        // password the context's existing callback stays in place.
        if (TalCallable_Check(password)) {
            record.callable = password;
        } else if (ssl_password_convert(password, &record, "password should be a string or callable") < 0) {
            goto done;
        }
        SSL_CTX_set_default_passwd_cb(self->handle, ssl_password_callback);
        SSL_CTX_set_default_passwd_cb_userdata(self->handle, &record);
    }

    // The thread state is kept in the record, not in the usual macro's hidden local, because the
    // password callback runs inside the OpenSSL call and needs it to take the runtime lock back.
    // The context mutex is taken only after the runtime lock is released, so no thread waits for
    // the mutex while holding that lock.
    record.thread_state = TalEval_SaveThread();
    ssl_context_lock(self);
    rc = SSL_CTX_use_certificate_chain_file(self->handle, TalBytes_AS_STRING(certfile_bytes));
    // Copied at once, since unlocking and taking the runtime lock back can both change errno.
    saved_errno = errno;
    ssl_context_unlock(self);
    TalEval_RestoreThread(record.thread_state);
    if (rc != 1) {
        ssl_load_failure(self, record, saved_errno);
        goto done;
    }

    // The chain is loaded before the key, so that the key can be matched against the certificate.
    // Without a keyfile the key is read from certfile, which must then hold both.
    record.thread_state = TalEval_SaveThread();
    ssl_context_lock(self);
    rc = SSL_CTX_use_PrivateKey_file(
        self->handle, TalBytes_AS_STRING(keyfile_bytes ? keyfile_bytes : certfile_bytes), SSL_FILETYPE_PEM);
    saved_errno = errno;
    ssl_context_unlock(self);
    TalEval_RestoreThread(record.thread_state);
    if (rc != 1) {
        ssl_load_failure(self, record, saved_errno);
        goto done;
    }

    Tal_BEGIN_ALLOW_THREADS
    ssl_context_lock(self);
    // Confirms that the key belongs to the certificate just loaded. No file is read here, so a
    // failure is reported from the error queue without looking at errno.
    rc = SSL_CTX_check_private_key(self->handle);
    ssl_context_unlock(self);
    Tal_END_ALLOW_THREADS
    if (rc != 1) {
        SSL_ERROR_FROM_QUEUE(self->module_state);
        goto done;
    }
    result = Tal_NewRef(Tal_None);

// Success and failure both leave through here. The old callback goes back before ssl_password_free
// releases the password, so the SSL_CTX does not refer to freed data. The password pointer and
// both path objects may still be null at this point.
done:
    SSL_CTX_set_default_passwd_cb(self->handle, old_callback);
    SSL_CTX_set_default_passwd_cb_userdata(self->handle, old_userdata);
    ssl_password_free(&record);
    Tal_XDECREF(certfile_bytes);
    Tal_XDECREF(keyfile_bytes);
    return result;
}

/*[parser declaration]
_ssl._SSLContext.load_dh_params
    path: object
    /

[end of parser declaration]*/
static TalObject *_ssl__SSLContext_load_dh_params_impl(SslContext *self, TalObject *path) {
    FILE *f = static_cast<FILE *>(Tal_fopen(path, "rb"));
    if (f == nullptr) {
        return nullptr;
    }
    // Cleared after the open, so that a nonzero value below comes from reading the file.
    errno = 0;
    EVP_PKEY *params = nullptr;
    Tal_BEGIN_ALLOW_THREADS
    BIO *bio = BIO_new_fp(f, BIO_NOCLOSE);
    // BIO_NOCLOSE leaves the FILE to this function, so the fclose below closes it exactly once,
    // even when no BIO could be made.
    if (bio != nullptr) {
        params = PEM_read_bio_Parameters(bio, nullptr);
        BIO_free(bio);
    }
    fclose(f);
    Tal_END_ALLOW_THREADS
    if (params == nullptr) {
        // A set errno means the file could not be read and gives an OSError naming the path.
        // Otherwise the contents were not valid PEM parameters and OpenSSL's queue explains why.
        if (errno != 0) {
            ERR_clear_error();
            TalErr_SetFromErrnoWithFilenameObject(TalExc_OSError, path);
            return nullptr;
        }
        return SSL_ERROR_FROM_QUEUE(self->module_state);
    }
    /* The generic parameter reader also accepts EC and other parameters;
       only DH parameters are meant here, as a DH-only reader would give. */
    if (!EVP_PKEY_is_a(params, "DH") && !EVP_PKEY_is_a(params, "DHX")) {
        EVP_PKEY_free(params);
        // Queues the error a file without DH parameters would produce, so that the usual reporting
        // path has an entry to turn into an exception.
        ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
        return SSL_ERROR_FROM_QUEUE(self->module_state);
    }
    /* SSL_CTX_set0_tmp_dh_pkey takes the key on success only. */
    if (!SSL_CTX_set0_tmp_dh_pkey(self->handle, params)) {
        EVP_PKEY_free(params);
        return SSL_ERROR_FROM_QUEUE(self->module_state);
    }
    Tal_RETURN_NONE;
}

/* Loads PEM or DER certificates from memory into the context's store. */
static int ssl_load_cadata(SslContext *self, const char *data, Tal_ssize_t len, bool pem) {
    SslState *state = self->module_state;
    // Both limits guard the int cast below. BIO_new_mem_buf also reads a negative length as "use
    // strlen", which would be wrong for DER data, as it may contain zero bytes.
    if (len <= 0) {
        TalErr_SetString(TalExc_ValueError, "Empty certificate data");
        return -1;
    }
    if (len > INT_MAX) {
        TalErr_SetString(TalExc_OverflowError, "Certificate data is too long.");
        return -1;
    }
    // The BIO reads the caller's memory in place without copying it, so data must stay valid until
    // BIO_free.
    BIO *bio = BIO_new_mem_buf(data, static_cast<int>(len));
    if (bio == nullptr) {
        SSL_ERROR_TEXT(state, "Can't allocate buffer");
        return -1;
    }
    X509_STORE *store = SSL_CTX_get_cert_store(self->handle);
    // Counts certificates that were parsed, duplicates included, so data holding only certificates
    // already in the store still succeeds.
    int loaded = 0;
    bool reached_end = false;
    // Reads certificates until the data ends or something fails. Apart from DER data that is used
    // up exactly, the reason for stopping is left in OpenSSL's error queue, where the code after
    // the loop judges it.
    for (;;) {
        X509 *cert;
        if (pem) {
            cert = PEM_read_bio_X509(bio, nullptr, SSL_CTX_get_default_passwd_cb(self->handle),
                                     SSL_CTX_get_default_passwd_cb_userdata(self->handle));
        } else {
            // DER has no end marker, so the end is tested before each read. Two certificates back
            // to back give two reads and then stop here, while trailing junk makes the next read
            // fail with reached_end still false.
            if (BIO_eof(bio)) {
                reached_end = true;
                break;
            }
            cert = d2i_X509_bio(bio, nullptr);
        }
        if (cert == nullptr) {
            break;
        }
        loaded++;
        int added = X509_STORE_add_cert(store, cert);
        // The store holds its own reference to a certificate it accepts, so this one is dropped
        // whatever the outcome.
        X509_free(cert);
        if (!added) {
            unsigned long err = ERR_peek_last_error();
            // A duplicate is not an error. The queue is emptied so that this entry is not taken
            // for the reason the loop ended.
            if (ERR_GET_LIB(err) == ERR_LIB_X509 && ERR_GET_REASON(err) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                ERR_clear_error();
                continue;
            }
            break;
        }
    }
    BIO_free(bio);
    if (loaded == 0) {
        SSL_ERROR_TEXT(state, pem ? "no start line: cadata does not contain a certificate"
                                  : "not enough data: cadata does not contain a certificate");
        ERR_clear_error();
        return -1;
    }
    // At least one certificate was read, so what remains is to tell a normal end from a failure.
    // PEM reading ends with "no start line" once no further block is found, which is expected
    // here; a damaged block leaves another error and is reported. Certificates added before the
    // failure stay in the store.
    unsigned long err = ERR_peek_last_error();
    bool fine = err == 0 ||
                (pem && ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) ||
                (!pem && reached_end);
    if (fine) {
        ERR_clear_error();
        return 0;
    }
    SSL_ERROR_FROM_QUEUE(state);
    return -1;
}

/*[parser declaration]
_ssl._SSLContext.load_verify_locations
    cafile: object = None
    capath: object = None
    cadata: object = None

[end of parser declaration]*/
static TalObject *_ssl__SSLContext_load_verify_locations_impl(SslContext *self, TalObject *cafile,
                                                              TalObject *capath, TalObject *cadata) {
    TalObject *cafile_bytes = nullptr;
    TalObject *capath_bytes = nullptr;
    TalObject *result = nullptr;
    if (cafile == Tal_None && capath == Tal_None && cadata == Tal_None) {
        TalErr_SetString(TalExc_TypeError, "cafile, capath and cadata cannot be all omitted");
        return nullptr;
    }
    errno = 0;
    if (cafile != Tal_None &&
        ssl_convert_path(cafile, &cafile_bytes, "cafile should be a valid filesystem path") < 0) {
        goto done;
    }
    if (capath != Tal_None &&
        ssl_convert_path(capath, &capath_bytes, "capath should be a valid filesystem path") < 0) {
        goto done;
    }
    // The type of cadata picks the format: a string is taken as PEM and must be ASCII, and a
    // bytes-like object is taken as DER. PEM text passed as bytes is therefore parsed as DER and
    // refused.
    if (cadata != Tal_None) {
        if (TalUnicode_Check(cadata)) {
            TalObject *ascii = TalUnicode_AsEncodedString(cadata, "ascii", "strict");
            if (ascii == nullptr) {
                if (TalErr_ExceptionMatches(TalExc_UnicodeEncodeError)) {
                    TalErr_SetString(TalExc_TypeError, "cadata should be an ASCII string or a bytes-like object");
                }
                goto done;
            }
            int rc = ssl_load_cadata(self, TalBytes_AS_STRING(ascii), TalBytes_GET_SIZE(ascii), true);
            Tal_DECREF(ascii);
            if (rc < 0) {
                goto done;
            }
        } else if (TalObject_CheckBuffer(cadata)) {
            Tal_buffer view;
            if (TalObject_GetBuffer(cadata, &view, TalBUF_SIMPLE) < 0) {
                goto done;
            }
            if (view.ndim > 1) {
                TalBuffer_Release(&view);
                TalErr_SetString(TalExc_TypeError, "cadata should be a contiguous buffer with a single dimension");
                goto done;
            }
            int rc = ssl_load_cadata(self, static_cast<const char *>(view.buf), view.len, false);
            // Released only after loading, because the loader reads the buffer in place, and
            // before the result is tested, so both outcomes release it.
            TalBuffer_Release(&view);
            if (rc < 0) {
                goto done;
            }
        } else {
            TalErr_SetString(TalExc_TypeError, "cadata should be an ASCII string or a bytes-like object");
            goto done;
        }
    }
    // Runs after cadata, so certificates added from memory stay in the store if this part fails.
    // Either name may be null, which OpenSSL takes as "not given"; the check at the top and this
    // condition rule out both being null.
    if (cafile_bytes != nullptr || capath_bytes != nullptr) {
        int rc;
        int saved_errno;
        const char *file = cafile_bytes ? TalBytes_AS_STRING(cafile_bytes) : nullptr;
        const char *path = capath_bytes ? TalBytes_AS_STRING(capath_bytes) : nullptr;
        Tal_BEGIN_ALLOW_THREADS
        ssl_context_lock(self);
        rc = SSL_CTX_load_verify_locations(self->handle, file, path);
        saved_errno = errno;
        ssl_context_unlock(self);
        Tal_END_ALLOW_THREADS
        if (rc != 1) {
            // A set errno points to a file problem, such as a missing cafile, and becomes an
            // OSError; otherwise the file was read but its contents were refused, and the queue
            // says why.
            if (saved_errno != 0) {
                errno = saved_errno;
                TalErr_SetFromErrno(TalExc_OSError);
                ERR_clear_error();
            } else {
                SSL_ERROR_FROM_QUEUE(self->module_state);
            }
            goto done;
        }
    }
    result = Tal_NewRef(Tal_None);
done:
    Tal_XDECREF(cafile_bytes);
    Tal_XDECREF(capath_bytes);
    return result;
}

/*[parser declaration]
_ssl._SSLContext.set_default_verify_paths
[end of parser declaration]*/
static TalObject *_ssl__SSLContext_set_default_verify_paths_impl(SslContext *self) {
    int rc;
    Tal_BEGIN_ALLOW_THREADS
    rc = SSL_CTX_set_default_verify_paths(self->handle);
    Tal_END_ALLOW_THREADS
    if (!rc) {
        return SSL_ERROR_FROM_QUEUE(self->module_state);
    }
    Tal_RETURN_NONE;
}

/* A copy of the store's objects (the caller frees it). */
static STACK_OF(X509_OBJECT) * ssl_store_objects(X509_STORE *store) {
#if OPENSSL_VERSION_NUMBER >= 0x30300000L
    // Returns a new stack that holds its own references, so the callers can walk it without the
    // store's lock while other threads add certificates.
    return X509_STORE_get1_objects(store);
#else
    /* 3.0 has no copying accessor: copy under the store's lock. */
    if (!X509_STORE_lock(store)) {
        return nullptr;
    }
    STACK_OF(X509_OBJECT) *copy = sk_X509_OBJECT_new_null();
    // The get0 stack is the store's live one, so it may be read only while the lock is held.
    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(store);
    for (int i = 0; copy != nullptr && i < sk_X509_OBJECT_num(objects); i++) {
        X509_OBJECT *src = sk_X509_OBJECT_value(objects, i);
        X509_OBJECT *dup = X509_OBJECT_new();
        // Stays true for an object that is neither a certificate nor a CRL; that entry is pushed
        // empty, and the callers pass over it by its type.
        bool ok = dup != nullptr;
        if (ok && X509_OBJECT_get_type(src) == X509_LU_X509) {
            X509 *cert = X509_OBJECT_get0_X509(src);
            // The set1 call takes a reference of its own, so the one added here is given back by
            // the free that follows.
            ok = X509_up_ref(cert) && X509_OBJECT_set1_X509(dup, cert);
            X509_free(cert);
        } else if (ok && X509_OBJECT_get_type(src) == X509_LU_CRL) {
            X509_CRL *crl = X509_OBJECT_get0_X509_CRL(src);
            ok = X509_CRL_up_ref(crl) && X509_OBJECT_set1_X509_CRL(dup, crl);
            X509_CRL_free(crl);
        }
        // On failure the object that was not pushed and the whole partial copy are freed. Setting
        // copy to null ends the loop through its condition and, once the store is unlocked, is
        // also the failure result.
        if (!ok || !sk_X509_OBJECT_push(copy, dup)) {
            X509_OBJECT_free(dup);
            sk_X509_OBJECT_pop_free(copy, X509_OBJECT_free);
            copy = nullptr;
        }
    }
    X509_STORE_unlock(store);
    return copy;
#endif
}

/*[parser declaration]
_ssl._SSLContext.cert_store_stats

Returns quantities of loaded X.509 certificates.

X.509 certificates with a CA extension and certificate revocation lists
inside the context's cert store.

NOTE: Certificates in a capath directory aren't loaded unless they have
been used at least once.
[end of parser declaration]*/
static TalObject *_ssl__SSLContext_cert_store_stats_impl(SslContext *self) {
    // An empty store gives an empty stack, so null means that the copy failed.
    STACK_OF(X509_OBJECT) *objects = ssl_store_objects(SSL_CTX_get_cert_store(self->handle));
    if (objects == nullptr) {
        TalErr_SetString(TalExc_MemoryError, "failed to query cert store");
        return nullptr;
    }
    int x509 = 0, crl = 0, ca = 0;
    for (int i = 0; i < sk_X509_OBJECT_num(objects); i++) {
        X509_OBJECT *obj = sk_X509_OBJECT_value(objects, i);
        switch (X509_OBJECT_get_type(obj)) {
        case X509_LU_X509:
            x509++;
            // CA certificates are counted in both numbers, so x509_ca is at most x509: two CAs,
            // one leaf and one CRL give x509 3, crl 1 and x509_ca 2. X509_check_ca returns several
            // nonzero codes for different kinds of CA, and all of them count.
            if (X509_check_ca(X509_OBJECT_get0_X509(obj))) {
                ca++;
            }
            break;
        case X509_LU_CRL:
            crl++;
            break;
        default:
            break;
        }
    }
    sk_X509_OBJECT_pop_free(objects, X509_OBJECT_free);
    return Tal_BuildValue("{sisisi}", "x509", x509, "crl", crl, "x509_ca", ca);
}

/*[parser declaration]
_ssl._SSLContext.get_ca_certs
    binary_form: bool = False

Returns a list of dicts with information of loaded CA certs.

If the optional argument is True, returns a DER-encoded copy of the CA
certificate.

NOTE: Certificates in a capath directory aren't loaded unless they have
been used at least once.
[end of parser declaration]*/
static TalObject *_ssl__SSLContext_get_ca_certs_impl(SslContext *self, int binary_form) {
    TalObject *list = TalList_New(0);
    if (list == nullptr) {
        return nullptr;
    }
    STACK_OF(X509_OBJECT) *objects = ssl_store_objects(SSL_CTX_get_cert_store(self->handle));
    if (objects == nullptr) {
        Tal_DECREF(list);
        TalErr_SetString(TalExc_MemoryError, "failed to query cert store");
        return nullptr;
    }
    for (int i = 0; i < sk_X509_OBJECT_num(objects); i++) {
        X509_OBJECT *obj = sk_X509_OBJECT_value(objects, i);
        // CRLs and certificates that are not CAs are skipped, so the list can be shorter than the
        // x509 count from cert_store_stats; it matches x509_ca.
        if (X509_OBJECT_get_type(obj) != X509_LU_X509) {
            continue;
        }
        X509 *cert = X509_OBJECT_get0_X509(obj);
        if (!X509_check_ca(cert)) {
            continue;
        }
        TalObject *item;
        if (binary_form) {
            // With a null pointer passed in, i2d_X509 allocates the buffer itself, so it is freed
            // here once the bytes object has its copy. On failure the pointer is still null and
            // freeing it does nothing.
            unsigned char *der = nullptr;
            int len = i2d_X509(cert, &der);
            item = len < 0 ? SSL_ERROR_FROM_QUEUE(self->module_state)
                           : TalBytes_FromStringAndSize(reinterpret_cast<char *>(der), len);
            OPENSSL_free(der);
        } else {
            item = ssl_certificate_to_dict(self->module_state, cert);
        }
        if (item == nullptr || TalList_Append(list, item) < 0) {
            Tal_XDECREF(item);
            // Nulls the list so that the shared exit below frees the object stack and returns null
            // with the exception already set.
            Tal_CLEAR(list);
            break;
        }
        Tal_DECREF(item);
    }
    sk_X509_OBJECT_pop_free(objects, X509_OBJECT_free);
    return list;
}

// clang-format off
static TalMethodDef ssl_context_methods[] = {
    _SSL__SSLCONTEXT__WRAP_SOCKET_METHODDEF
    _SSL__SSLCONTEXT__WRAP_BIO_METHODDEF
    _SSL__SSLCONTEXT_SET_CIPHERS_METHODDEF
    _SSL__SSLCONTEXT__SET_ALPN_PROTOCOLS_METHODDEF
    _SSL__SSLCONTEXT_LOAD_CERT_CHAIN_METHODDEF
    _SSL__SSLCONTEXT_LOAD_DH_PARAMS_METHODDEF
    _SSL__SSLCONTEXT_LOAD_VERIFY_LOCATIONS_METHODDEF
    _SSL__SSLCONTEXT_SESSION_STATS_METHODDEF
    _SSL__SSLCONTEXT_SET_DEFAULT_VERIFY_PATHS_METHODDEF
    _SSL__SSLCONTEXT_SET_ECDH_CURVE_METHODDEF
    _SSL__SSLCONTEXT_CERT_STORE_STATS_METHODDEF
    _SSL__SSLCONTEXT_GET_CA_CERTS_METHODDEF
    _SSL__SSLCONTEXT_GET_CIPHERS_METHODDEF
    _SSL__SSLCONTEXT_SET_PSK_CLIENT_CALLBACK_METHODDEF
    _SSL__SSLCONTEXT_SET_PSK_SERVER_CALLBACK_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static TalGetSetDef ssl_context_getset[] = {
    {"check_hostname", ssl_context_get_check_hostname, ssl_context_set_check_hostname, nullptr, nullptr},
    {"_host_flags", ssl_context_get_host_flags, ssl_context_set_host_flags, nullptr, nullptr},
    {"minimum_version", ssl_context_get_minimum_version, ssl_context_set_minimum_version, nullptr, nullptr},
    {"maximum_version", ssl_context_get_maximum_version, ssl_context_set_maximum_version, nullptr, nullptr},
    {"keylog_filename", ssl_context_get_keylog_filename, ssl_context_set_keylog_filename, nullptr, nullptr},
    {"_msg_callback", ssl_context_get_msg_callback, ssl_context_set_msg_callback, nullptr, nullptr},
    {"sni_callback", ssl_context_get_sni_callback, ssl_context_set_sni_callback,
     "Set a callback that will be called when a server name is provided by the SSL/TLS client in the SNI "
     "extension.\n\nIf the argument is None then the callback is disabled. The method is called\nwith the "
     "SSLSocket, the server name as a string, and the SSLContext object.\n\nSee RFC 6066 for details of the "
     "SNI extension.",
     nullptr},
    {"num_tickets", ssl_context_get_num_tickets, ssl_context_set_num_tickets,
     "Control the number of TLSv1.3 session tickets.", nullptr},
    {"options", ssl_context_get_options, ssl_context_set_options, nullptr, nullptr},
    {"post_handshake_auth", ssl_context_get_post_handshake_auth, ssl_context_set_post_handshake_auth, nullptr,
     nullptr},
    {"protocol", ssl_context_get_protocol, nullptr, nullptr, nullptr},
    {"verify_flags", ssl_context_get_verify_flags, ssl_context_set_verify_flags, nullptr, nullptr},
    {"verify_mode", ssl_context_get_verify_mode, ssl_context_set_verify_mode, nullptr, nullptr},
    {"security_level", ssl_context_get_security_level, nullptr, "The current security level.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Connects the functions above to the type. The constructor entry is the argument-parsing wrapper
// from clinic/context.cpp.h, which calls _ssl__SSLContext_new_impl.
static TalType_Slot ssl_context_slots[] = {
    {Tal_tp_new, reinterpret_cast<void *>(_ssl__SSLContext_new)},
    {Tal_tp_dealloc, reinterpret_cast<void *>(ssl_context_dealloc)},
    {Tal_tp_traverse, reinterpret_cast<void *>(ssl_context_traverse)},
    {Tal_tp_clear, reinterpret_cast<void *>(ssl_context_clear)},
    {Tal_tp_methods, ssl_context_methods},
    {Tal_tp_getset, ssl_context_getset},
    {0, nullptr},
};

// The HAVE_GC flag goes with the traverse and clear slots and with the untracking in
// ssl_context_dealloc, so these must be changed together. BASETYPE permits subclasses, which is
// why the constructor allocates through the type it is given and not a fixed one.
TalType_Spec ssl_context_spec = {
    "_ssl._SSLContext",
    sizeof(SslContext),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
    ssl_context_slots,
};
