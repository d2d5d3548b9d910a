/* _ssl: the native half of the TLS library, over OpenSSL 3.

   This unit holds the module frame: the per-module state, the eight exec
   slots (types, exception family, the socket capsule, the code tables,
   constants, version attributes, interned names, the key-log lock) and the
   module functions over OpenSSL's random generator, object identifiers and
   default trust paths. The types live in their own units of Modules/_ssl/;
   built into _ssl.so by Modules/cmake/_ssl.cmake (libssl, libcrypto). */
#include "ssl_internal.h"

#include "socket_object.h"

#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

// Sets up one SslState per module object and answers the module-level calls from it. Import
// receives ssl_module, whose exec slots then fill the state in turn: types, exceptions, socket
// type, tables and lock. Functions that raise TLS errors or build object tuples reach that state
// through the module argument, while code holding only a type comes back through
// ssl_state_of_type. The state owns a reference to each object the slots store, so ssl_traverse,
// ssl_clear and ssl_free have to stay in step with what the slots put there.
static SslState *ssl_state(TalObject *module) { return static_cast<SslState *>(TalModule_GetState(module)); }

/*[parser declaration]
module _ssl
[end of parser declaration]*/

#include "clinic/module.cpp.h"

/* ---- module functions ---------------------------------------------------- */

/*[parser declaration]
_ssl._test_decode_cert
    path: object(converter="TalUnicode_FSConverter")
    /

[end of parser declaration]*/
static TalObject *_ssl__test_decode_cert_impl(TalObject *module, TalObject *path) {
    // These four locals are declared before the first goto because C++ forbids jumping past an
    // initialised variable into its scope. Starting result and cert at null also lets the shared
    // exit run correctly from any failure point.
    SslState *state = ssl_state(module);
    TalObject *result = nullptr;
    X509 *cert = nullptr;
    BIO *bio = BIO_new(BIO_s_file());
    if (bio == nullptr) {
        SSL_ERROR_TEXT(state, "Can't malloc memory to read file");
        goto done;
    }
    // path is already a bytes object here, produced by the filesystem converter named in the
    // declaration, so its buffer can be passed as a C file name.
    if (BIO_read_filename(bio, TalBytes_AsString(path)) <= 0) {
        SSL_ERROR_TEXT(state, "Can't open file");
        goto done;
    }
    // Reads the first certificate found in the PEM text; later ones in the same file are not
    // looked at.
    cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) {
        SSL_ERROR_TEXT(state, "Error decoding PEM-encoded file");
        goto done;
    }
    result = ssl_certificate_to_dict(state, cert);
done:
    // Success and failure both end here. X509_free and BIO_free accept null, so a failed BIO_new
    // or a failed parse needs no separate path, and freeing the BIO also closes the file it
    // opened.
    X509_free(cert);
    BIO_free(bio);
    // The converter hands over a new reference, which this function has to release on every path,
    // including the early failures.
    Tal_DECREF(path);
    return result;
}

/*[parser declaration]
_ssl.RAND_add
    string: Tal_buffer(accept={str, buffer})
    entropy: double
    /

Mix string into the OpenSSL PRNG state.

entropy (a float) is a lower bound on the entropy contained in
string.  See RFC 4086.
[end of parser declaration]*/
static TalObject *_ssl_RAND_add_impl(TalObject *module, Tal_buffer *string, double entropy) {
    (void)module;
    const char *buf = static_cast<const char *>(string->buf);
    Tal_ssize_t len = string->len;
    // RAND_add takes an int length, so a larger buffer is fed in pieces: 3,000,000,000 bytes go in
    // as 2,147,483,647 and then 852,516,353. The test sits at the bottom, so an empty buffer still
    // makes one call with length 0 and then stops.
    do {
        int written = len >= INT_MAX ? INT_MAX : static_cast<int>(len);
        RAND_add(buf, written, entropy);
        buf += written;
        len -= written;
    } while (len);
    Tal_RETURN_NONE;
}

/*[parser declaration]
_ssl.RAND_bytes
    n: int
    /

Generate n cryptographically strong pseudo-random bytes.
[end of parser declaration]*/
static TalObject *_ssl_RAND_bytes_impl(TalObject *module, int n) {
    SslState *state = ssl_state(module);
    // Only negative counts are refused; zero passes and yields an empty bytes object.
    if (n < 0) {
        TalErr_SetString(TalExc_ValueError, "num must be positive");
        return nullptr;
    }
    // Allocates the result uninitialised so that OpenSSL can write straight into it with no second
    // copy. That is allowed only because nothing else has seen the object yet.
    TalObject *bytes = TalBytes_FromStringAndSize(nullptr, n);
    if (bytes == nullptr) {
        return nullptr;
    }
    // RAND_bytes reports success as exactly 1. Any other result means the buffer content must not
    // be used, so the object is dropped before the error is raised.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(TalBytes_AS_STRING(bytes)), n) != 1) {
        Tal_DECREF(bytes);
        // Takes the oldest entry off this thread's OpenSSL error queue, so it is not left behind
        // to be blamed on a later call.
        unsigned long err = ERR_get_error();
        const char *text = ERR_reason_error_string(err);
        // The exception arguments are the numeric code and its reason text. If building this pair
        // fails, the error from that failure is the one left set.
        TalObject *value = Tal_BuildValue("(ks)", err, text);
        if (value != nullptr) {
            TalErr_SetObject(state->ssl_error, value);
            Tal_DECREF(value);
        }
        return nullptr;
    }
    return bytes;
}

/*[parser declaration]
_ssl.RAND_status

Returns True if the OpenSSL PRNG has been seeded with enough data and False if not.

It is necessary to seed the PRNG with RAND_add() on some platforms before
using the ssl() function.
[end of parser declaration]*/
static TalObject *_ssl_RAND_status_impl(TalObject *module) {
    (void)module;
    return TalBool_FromLong(RAND_status());
}

// Turns a C path into a text object. A null path becomes None, and a path that cannot be decoded
// is returned as raw bytes with the decoding error cleared, so callers may receive any of three
// types. Null comes back only when the bytes fallback itself fails.
static TalObject *ssl_path_text(const char *path) {
    if (path == nullptr) {
        return Tal_NewRef(Tal_None);
    }
    TalObject *text = TalUnicode_DecodeFSDefault(path);
    if (text == nullptr) {
        TalErr_Clear();
        return TalBytes_FromString(path);
    }
    return text;
}

/*[parser declaration]
_ssl.get_default_verify_paths

Return search paths and environment vars that are used by SSLContext's set_default_verify_paths() to load default CAs.

The values are 'cert_file_env', 'cert_file', 'cert_dir_env', 'cert_dir'.
[end of parser declaration]*/
static TalObject *_ssl_get_default_verify_paths_impl(TalObject *module) {
    (void)module;
    // All four conversions run before any is checked, so some entries may be null while others
    // hold references. The order is the tuple order callers unpack: file variable, file, directory
    // variable, directory.
    TalObject *parts[4] = {
        ssl_path_text(X509_get_default_cert_file_env()),
        ssl_path_text(X509_get_default_cert_file()),
        ssl_path_text(X509_get_default_cert_dir_env()),
        ssl_path_text(X509_get_default_cert_dir()),
    };
    TalObject *result = nullptr;
    if (parts[0] && parts[1] && parts[2] && parts[3]) {
        result = TalTuple_Pack(4, parts[0], parts[1], parts[2], parts[3]);
    }
    // The tuple holds its own references, so the local ones are dropped on success as well as on
    // failure; the X form skips entries that failed.
    for (TalObject *part : parts) {
        Tal_XDECREF(part);
    }
    return result;
}

/* OBJ_obj2txt into a runtime text; None for an empty text without names. */
static TalObject *ssl_object_text(SslState *state, const ASN1_OBJECT *obj, int no_name) {
    char small[256];
    // OBJ_obj2txt works like snprintf: it writes what fits and returns the full length needed
    // without the terminator. The stack buffer therefore serves both as the common case and as the
    // measurement for the long one.
    int len = OBJ_obj2txt(small, sizeof small, obj, no_name);
    if (len < 0) {
        return SSL_ERROR_FROM_QUEUE(state);
    }
    if (len == 0 && no_name) {
        Tal_RETURN_NONE;
    }
    // Strictly less, because the terminator needs a byte too: a length of 255 fits in the 256
    // bytes, while 256 means the text was cut and must be fetched again.
    if (len < static_cast<int>(sizeof small)) {
        return TalUnicode_FromStringAndSize(small, len);
    }
    // One extra byte for the terminator, so a length of 256 allocates 257. The second call is
    // given the same size.
    char *big = static_cast<char *>(TalMem_Malloc(static_cast<size_t>(len) + 1));
    if (big == nullptr) {
        return TalErr_NoMemory();
    }
    len = OBJ_obj2txt(big, len + 1, obj, no_name);
    // The text object copies the characters, so the buffer can be freed right after, whether or
    // not the conversion succeeded.
    TalObject *text = len < 0 ? SSL_ERROR_FROM_QUEUE(state) : TalUnicode_FromStringAndSize(big, len);
    TalMem_Free(big);
    return text;
}

// Maps a missing name to None, so that a null return from here can only mean a failed allocation
// or conversion.
static TalObject *ssl_optional_text(const char *text) {
    if (text == nullptr) {
        Tal_RETURN_NONE;
    }
    return TalUnicode_FromString(text);
}

// Builds the (nid, short name, long name, oid) tuple shared by txt2obj and nid2obj. The object is
// only borrowed; the caller still frees it.
static TalObject *ssl_object_tuple(SslState *state, const ASN1_OBJECT *obj) {
    int nid = OBJ_obj2nid(obj);
    // A well-formed dotted OID that OpenSSL has no entry for parses into an object but has no NID,
    // so it is rejected here rather than in the parsing step.
    if (nid == NID_undef) {
        TalErr_SetString(TalExc_ValueError, "Unknown object");
        return nullptr;
    }
    // The 1 asks for the dotted number even when the object has a name, since the names fill their
    // own tuple places.
    TalObject *oid = ssl_object_text(state, obj, 1);
    if (oid == nullptr) {
        return nullptr;
    }
    TalObject *sn = ssl_optional_text(OBJ_nid2sn(nid));
    TalObject *ln = ssl_optional_text(OBJ_nid2ln(nid));
    // The O format takes its own references, which is why all three locals are released afterwards
    // on either outcome.
    TalObject *result = (sn && ln) ? Tal_BuildValue("iOOO", nid, sn, ln, oid) : nullptr;
    Tal_XDECREF(sn);
    Tal_XDECREF(ln);
    Tal_DECREF(oid);
    return result;
}

/*[parser declaration]
_ssl.txt2obj
    txt: str
    name: bool = False

Lookup NID, short name, long name and OID of an ASN1_OBJECT.

By default objects are looked up by OID. With name=True short and
long name are also matched.
[end of parser declaration]*/
static TalObject *_ssl_txt2obj_impl(TalObject *module, const char *txt, int name) {
    ASN1_OBJECT *obj = OBJ_txt2obj(txt, name ? 0 : 1);
    if (obj == nullptr) {
        TalErr_Format(TalExc_ValueError, "unknown object '%.100s'", txt);
        return nullptr;
    }
    TalObject *result = ssl_object_tuple(ssl_state(module), obj);
    // The result may be a freshly allocated object or one from OpenSSL's built-in table.
    // ASN1_OBJECT_free leaves static table entries alone, so one call covers both.
    ASN1_OBJECT_free(obj);
    return result;
}

/*[parser declaration]
_ssl.nid2obj
    nid: int
    /

Lookup NID, short name, long name and OID of an ASN1_OBJECT by NID.
[end of parser declaration]*/
static TalObject *_ssl_nid2obj_impl(TalObject *module, int nid) {
    // NID_undef is 0, so only negative values stop here. Zero goes on, OBJ_nid2obj returns the
    // table's undefined object, and ssl_object_tuple then raises "Unknown object".
    if (nid < NID_undef) {
        TalErr_SetString(TalExc_ValueError, "NID must be positive.");
        return nullptr;
    }
    ASN1_OBJECT *obj = OBJ_nid2obj(nid);
    if (obj == nullptr) {
        TalErr_Format(TalExc_ValueError, "unknown NID %i", nid);
        return nullptr;
    }
    TalObject *result = ssl_object_tuple(ssl_state(module), obj);
    ASN1_OBJECT_free(obj);
    return result;
}

// clang-format off
static TalMethodDef ssl_functions[] = {
    _SSL__TEST_DECODE_CERT_METHODDEF
    _SSL_RAND_ADD_METHODDEF
    _SSL_RAND_BYTES_METHODDEF
    _SSL_RAND_STATUS_METHODDEF
    _SSL_GET_DEFAULT_VERIFY_PATHS_METHODDEF
    _SSL_TXT2OBJ_METHODDEF
    _SSL_NID2OBJ_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

/* ---- exec slots ---------------------------------------------------------- */

static int ssl_exec_types(TalObject *module) {
    // Each row pairs a state field with the spec that fills it, so a new type needs a row here as
    // well as entries in ssl_traverse and ssl_clear.
    SslState *state = ssl_state(module);
    struct {
        TalTypeObject **field;
        TalType_Spec *spec;
    } rows[] = {
        {&state->context_type, &ssl_context_spec},         {&state->connection_type, &ssl_connection_spec},
        {&state->memory_bio_type, &ssl_memory_bio_spec},   {&state->session_type, &ssl_session_spec},
        {&state->certificate_type, &ssl_certificate_spec},
    };
    for (auto &row : rows) {
        *row.field = reinterpret_cast<TalTypeObject *>(TalType_FromModuleAndSpec(module, row.spec, nullptr));
        if (*row.field == nullptr) {
            return -1;
        }
    }
    // Publishing starts only once all the types exist. If a step fails, the types already made
    // stay in the state, where ssl_clear releases them.
    for (auto &row : rows) {
        if (TalModule_AddType(module, *row.field) < 0) {
            return -1;
        }
    }
    return 0;
}

// Creates the exception family from the root down, since each later class names state->ssl_error
// as a base. The state keeps a reference to each class besides the one in the module namespace, so
// native code can raise it even if the module attribute is replaced.
static int ssl_exec_exceptions(TalObject *module) {
    SslState *state = ssl_state(module);
    state->ssl_error = TalType_FromModuleAndSpec(module, &ssl_error_spec, TalExc_OSError);
    if (state->ssl_error == nullptr || TalModule_AddObjectRef(module, "SSLError", state->ssl_error) < 0) {
        return -1;
    }
    // Two bases let a handler for either SSLError or ValueError catch a failed certificate check.
    TalObject *bases = TalTuple_Pack(2, state->ssl_error, TalExc_ValueError);
    if (bases == nullptr) {
        return -1;
    }
    state->cert_verification_error = TalErr_NewExceptionWithDoc(
        "ssl.SSLCertVerificationError", "A certificate could not be verified.", bases, nullptr);
    Tal_DECREF(bases);
    if (state->cert_verification_error == nullptr ||
        TalModule_AddObjectRef(module, "SSLCertVerificationError", state->cert_verification_error) < 0) {
        return -1;
    }
    struct {
        TalObject **field;
        const char *attribute;
        const char *name;
        const char *doc;
    } rows[] = {
        {&state->zero_return_error, "SSLZeroReturnError", "ssl.SSLZeroReturnError",
         "SSL/TLS session closed cleanly."},
        {&state->want_write_error, "SSLWantWriteError", "ssl.SSLWantWriteError",
         "Non-blocking SSL socket needs to write more data\nbefore the requested operation can be completed."},
        {&state->want_read_error, "SSLWantReadError", "ssl.SSLWantReadError",
         "Non-blocking SSL socket needs to read more data\nbefore the requested operation can be completed."},
        {&state->syscall_error, "SSLSyscallError", "ssl.SSLSyscallError",
         "System error when attempting SSL operation."},
        {&state->eof_error, "SSLEOFError", "ssl.SSLEOFError", "SSL/TLS connection terminated abruptly."},
    };
    // These classes differ only in name and text, and all derive directly from SSLError, so
    // catching SSLError also catches the want-read and want-write signals of non-blocking sockets.
    for (auto &row : rows) {
        *row.field = TalErr_NewExceptionWithDoc(row.name, row.doc, state->ssl_error, nullptr);
        if (*row.field == nullptr || TalModule_AddObjectRef(module, row.attribute, *row.field) < 0) {
            return -1;
        }
    }
    return 0;
}

// Fetches the socket module's type through its capsule, which avoids linking against that module.
// The import fails here if the capsule cannot be obtained.
static int ssl_exec_socket_api(TalObject *module) {
    SslState *state = ssl_state(module);
    auto *api = static_cast<TalSocketCAPI *>(TalCapsule_Import(TAL_SOCKET_CAPSULE_NAME, 1));
    if (api == nullptr) {
        return -1;
    }
    // The state takes its own reference, matching the release in ssl_clear, so the type stays
    // alive independently of the capsule's table.
    state->socket_type = reinterpret_cast<TalTypeObject *>(Tal_NewRef(api->Sock_Type));
    return 0;
}

// Returns the filler's result unchanged as the slot status, so that function must follow the same
// convention of 0 for success and a negative value with an exception set.
static int ssl_exec_tables(TalObject *module) { return ssl_fill_error_tables(ssl_state(module)); }

// A row for constants that fit a C long; also used for the boolean table, where value is read as a
// truth value.
struct SslIntConstant {
    const char *name;
    long value;
};

// The literal numbers are what callers pass back in, so changing one alters the interface.
// PROTOCOL_SSLv23 and PROTOCOL_TLS share 2 and cannot be told apart by value. The chain check
// combines two flags because OpenSSL's "all" flag has no effect without the basic CRL flag: 0x4 |
// 0x8 gives 12.
static const SslIntConstant ssl_int_constants[] = {
    {"SSL_ERROR_ZERO_RETURN", 6},
    {"SSL_ERROR_WANT_READ", 2},
    {"SSL_ERROR_WANT_WRITE", 3},
    {"SSL_ERROR_WANT_X509_LOOKUP", 4},
    {"SSL_ERROR_SYSCALL", 5},
    {"SSL_ERROR_SSL", 1},
    {"SSL_ERROR_WANT_CONNECT", 7},
    {"SSL_ERROR_EOF", 8},
    {"SSL_ERROR_INVALID_ERROR_CODE", 10},
    {"CERT_NONE", 0},
    {"CERT_OPTIONAL", 1},
    {"CERT_REQUIRED", 2},
    {"VERIFY_DEFAULT", 0},
    {"VERIFY_CRL_CHECK_LEAF", X509_V_FLAG_CRL_CHECK},
    {"VERIFY_CRL_CHECK_CHAIN", X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL},
    {"VERIFY_X509_STRICT", X509_V_FLAG_X509_STRICT},
    {"VERIFY_ALLOW_PROXY_CERTS", X509_V_FLAG_ALLOW_PROXY_CERTS},
    {"VERIFY_X509_TRUSTED_FIRST", X509_V_FLAG_TRUSTED_FIRST},
    {"VERIFY_X509_PARTIAL_CHAIN", X509_V_FLAG_PARTIAL_CHAIN},
    {"ALERT_DESCRIPTION_CLOSE_NOTIFY", 0},
    {"ALERT_DESCRIPTION_UNEXPECTED_MESSAGE", 10},
    {"ALERT_DESCRIPTION_BAD_RECORD_MAC", 20},
    {"ALERT_DESCRIPTION_RECORD_OVERFLOW", 22},
    {"ALERT_DESCRIPTION_DECOMPRESSION_FAILURE", 30},
    {"ALERT_DESCRIPTION_HANDSHAKE_FAILURE", 40},
    {"ALERT_DESCRIPTION_BAD_CERTIFICATE", 42},
    {"ALERT_DESCRIPTION_UNSUPPORTED_CERTIFICATE", 43},
    {"ALERT_DESCRIPTION_CERTIFICATE_REVOKED", 44},
    {"ALERT_DESCRIPTION_CERTIFICATE_EXPIRED", 45},
    {"ALERT_DESCRIPTION_CERTIFICATE_UNKNOWN", 46},
    {"ALERT_DESCRIPTION_ILLEGAL_PARAMETER", 47},
    {"ALERT_DESCRIPTION_UNKNOWN_CA", 48},
    {"ALERT_DESCRIPTION_ACCESS_DENIED", 49},
    {"ALERT_DESCRIPTION_DECODE_ERROR", 50},
    {"ALERT_DESCRIPTION_DECRYPT_ERROR", 51},
    {"ALERT_DESCRIPTION_PROTOCOL_VERSION", 70},
    {"ALERT_DESCRIPTION_INSUFFICIENT_SECURITY", 71},
    {"ALERT_DESCRIPTION_INTERNAL_ERROR", 80},
    {"ALERT_DESCRIPTION_USER_CANCELLED", 90},
    {"ALERT_DESCRIPTION_NO_RENEGOTIATION", 100},
    {"ALERT_DESCRIPTION_UNSUPPORTED_EXTENSION", 110},
    {"ALERT_DESCRIPTION_CERTIFICATE_UNOBTAINABLE", 111},
    {"ALERT_DESCRIPTION_UNRECOGNIZED_NAME", 112},
    {"ALERT_DESCRIPTION_BAD_CERTIFICATE_STATUS_RESPONSE", 113},
    {"ALERT_DESCRIPTION_BAD_CERTIFICATE_HASH_VALUE", 114},
    {"ALERT_DESCRIPTION_UNKNOWN_PSK_IDENTITY", 115},
    {"PROTOCOL_SSLv23", 2},
    {"PROTOCOL_TLS", 2},
    {"PROTOCOL_TLS_CLIENT", 16},
    {"PROTOCOL_TLS_SERVER", 17},
    {"PROTOCOL_TLSv1", 3},
    {"PROTOCOL_TLSv1_1", 4},
    {"PROTOCOL_TLSv1_2", 5},
};

// Options need an unsigned 64-bit value, as OpenSSL 3 holds them that way. OP_ALL, 0x80000050, is
// 2147483728, which is already past the 2147483647 limit of a 32-bit long and would turn negative
// there.
struct SslOptionConstant {
    const char *name;
    uint64_t value;
};

// Entries with value 0 keep their names importable, but adding them to an option set changes
// nothing.
static const SslOptionConstant ssl_option_constants[] = {
    {"OP_ALL", 0x80000050ULL},
    {"OP_NO_SSLv2", 0},
    {"OP_NO_SSLv3", SSL_OP_NO_SSLv3},
    {"OP_NO_TLSv1", SSL_OP_NO_TLSv1},
    {"OP_NO_TLSv1_1", SSL_OP_NO_TLSv1_1},
    {"OP_NO_TLSv1_2", SSL_OP_NO_TLSv1_2},
    {"OP_NO_TLSv1_3", SSL_OP_NO_TLSv1_3},
    {"OP_CIPHER_SERVER_PREFERENCE", SSL_OP_CIPHER_SERVER_PREFERENCE},
    {"OP_SINGLE_DH_USE", 0},
    {"OP_NO_TICKET", SSL_OP_NO_TICKET},
    {"OP_LEGACY_SERVER_CONNECT", SSL_OP_LEGACY_SERVER_CONNECT},
    {"OP_SINGLE_ECDH_USE", 0},
    {"OP_NO_COMPRESSION", SSL_OP_NO_COMPRESSION},
    {"OP_ENABLE_MIDDLEBOX_COMPAT", SSL_OP_ENABLE_MIDDLEBOX_COMPAT},
    {"OP_NO_RENEGOTIATION", SSL_OP_NO_RENEGOTIATION},
    {"OP_IGNORE_UNEXPECTED_EOF", SSL_OP_IGNORE_UNEXPECTED_EOF},
    {"OP_ENABLE_KTLS", SSL_OP_ENABLE_KTLS},
};

// The two PROTO limits are negative so they cannot collide with the protocol version numbers below
// them, such as 0x0303 (771) for TLS 1.2.
static const SslIntConstant ssl_late_constants[] = {
    {"HOSTFLAG_ALWAYS_CHECK_SUBJECT", X509_CHECK_FLAG_ALWAYS_CHECK_SUBJECT},
    {"HOSTFLAG_NEVER_CHECK_SUBJECT", X509_CHECK_FLAG_NEVER_CHECK_SUBJECT},
    {"HOSTFLAG_NO_WILDCARDS", X509_CHECK_FLAG_NO_WILDCARDS},
    {"HOSTFLAG_NO_PARTIAL_WILDCARDS", X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS},
    {"HOSTFLAG_MULTI_LABEL_WILDCARDS", X509_CHECK_FLAG_MULTI_LABEL_WILDCARDS},
    {"HOSTFLAG_SINGLE_LABEL_SUBDOMAINS", X509_CHECK_FLAG_SINGLE_LABEL_SUBDOMAINS},
    {"ENCODING_PEM", 1},
    {"ENCODING_DER", 2},
    {"PROTO_MINIMUM_SUPPORTED", -2},
    {"PROTO_MAXIMUM_SUPPORTED", -1},
    {"PROTO_SSLv3", SSL3_VERSION},
    {"PROTO_TLSv1", TLS1_VERSION},
    {"PROTO_TLSv1_1", TLS1_1_VERSION},
    {"PROTO_TLSv1_2", TLS1_2_VERSION},
    {"PROTO_TLSv1_3", TLS1_3_VERSION},
};

// These answers are fixed in the table and not probed from the loaded library, so they must be
// kept in agreement with what the build supports.
static const SslIntConstant ssl_bool_constants[] = {
    {"HAS_SNI", 1},     {"HAS_TLS_UNIQUE", 1}, {"HAS_ECDH", 1},  {"HAS_NPN", 0},     {"HAS_ALPN", 1},
    {"HAS_SSLv2", 0},   {"HAS_SSLv3", 0},      {"HAS_TLSv1", 1}, {"HAS_TLSv1_1", 1}, {"HAS_TLSv1_2", 1},
    {"HAS_TLSv1_3", 1}, {"HAS_PSK", 1},        {"HAS_PHA", 1},
};

static int ssl_exec_constants(TalObject *module) {
    // An OpenSSL cipher string, read left to right: the security level is set first, "+" means
    // both properties are required, and earlier groups are preferred. An entry with "!" removes
    // its ciphers for good, so no later term can bring them back.
    if (TalModule_AddStringConstant(module, "_DEFAULT_CIPHERS",
                                    "@SECLEVEL=2:ECDH+AESGCM:ECDH+CHACHA20:ECDH+AES:DHE+AES:!aNULL:!eNULL:!aDSS:"
                                    "!SHA1:!AESCCM") < 0) {
        return -1;
    }
    for (const auto &row : ssl_int_constants) {
        if (TalModule_AddIntConstant(module, row.name, row.value) < 0) {
            return -1;
        }
    }
    for (const auto &row : ssl_option_constants) {
        // The new integer is handed over without a local reference, so nothing is released here.
        // The unsigned conversion keeps values with bit 31 set positive.
        if (TalModule_Add(module, row.name, TalLong_FromUnsignedLongLong(row.value)) < 0) {
            return -1;
        }
    }
    for (const auto &row : ssl_late_constants) {
        if (TalModule_AddIntConstant(module, row.name, row.value) < 0) {
            return -1;
        }
    }
    for (const auto &row : ssl_bool_constants) {
        // Converted to a real boolean, so callers see True or False and not 1 or 0.
        if (TalModule_Add(module, row.name, TalBool_FromLong(row.value)) < 0) {
            return -1;
        }
    }
    return 0;
}

static TalObject *ssl_version_tuple(unsigned long n) {
    return Tal_BuildValue("IIIII", static_cast<unsigned>((n >> 28) & 0xff),
                          static_cast<unsigned>((n >> 20) & 0xff), static_cast<unsigned>((n >> 12) & 0xff),
                          static_cast<unsigned>((n >> 4) & 0xff), static_cast<unsigned>(n & 0xf));
}

static int ssl_exec_versions(TalObject *module) {
    // Asks the library loaded at run time. _OPENSSL_API_VERSION below uses the header macro fixed
    // at build time, so the two can differ when the shared library is replaced without a rebuild.
    unsigned long n = OpenSSL_version_num();
    if (TalModule_Add(module, "OPENSSL_VERSION_NUMBER", TalLong_FromUnsignedLong(n)) < 0 ||
        TalModule_Add(module, "OPENSSL_VERSION_INFO", ssl_version_tuple(n)) < 0 ||
        TalModule_Add(module, "OPENSSL_VERSION", TalUnicode_FromString(OpenSSL_version(OPENSSL_VERSION))) < 0 ||
        TalModule_Add(module, "_OPENSSL_API_VERSION", ssl_version_tuple(OPENSSL_VERSION_NUMBER)) < 0) {
        return -1;
    }
    return 0;
}

// Creates the attribute names once per module, so code that sets them on exceptions can reuse the
// objects. One check after all four is enough, because any that succeeded are already in the state
// for ssl_clear to release.
static int ssl_exec_names(TalObject *module) {
    SslState *state = ssl_state(module);
    state->attr_library = TalUnicode_InternFromString("library");
    state->attr_reason = TalUnicode_InternFromString("reason");
    state->attr_verify_code = TalUnicode_InternFromString("verify_code");
    state->attr_verify_message = TalUnicode_InternFromString("verify_message");
    if (!state->attr_library || !state->attr_reason || !state->attr_verify_code || !state->attr_verify_message) {
        return -1;
    }
    return 0;
}

static int ssl_exec_lock(TalObject *module) {
    SslState *state = ssl_state(module);
    state->keylog_lock = TalThread_allocate_lock();
    if (state->keylog_lock == nullptr) {
        // The lock allocator reports failure only by returning null, so the exception has to be
        // set here before the slot returns -1.
        TalErr_SetString(TalExc_MemoryError, "can't allocate keylog lock");
        return -1;
    }
    return 0;
}

// Reports the objects the state owns to the cycle collector. Heap types and exception classes can
// refer back to the module, so leaving one out could keep the whole group from being collected.
// The four interned names are absent because strings refer to nothing and cannot be part of a
// cycle.
static int ssl_traverse(TalObject *module, visitproc visit, void *arg) {
    SslState *state = ssl_state(module);
    Tal_VISIT(state->context_type);
    Tal_VISIT(state->connection_type);
    Tal_VISIT(state->memory_bio_type);
    Tal_VISIT(state->session_type);
    Tal_VISIT(state->certificate_type);
    Tal_VISIT(state->ssl_error);
    Tal_VISIT(state->cert_verification_error);
    Tal_VISIT(state->zero_return_error);
    Tal_VISIT(state->want_read_error);
    Tal_VISIT(state->want_write_error);
    Tal_VISIT(state->syscall_error);
    Tal_VISIT(state->eof_error);
    Tal_VISIT(state->error_names_by_code);
    Tal_VISIT(state->library_names_by_code);
    Tal_VISIT(state->socket_type);
    return 0;
}

// Drops every object reference, including the names that ssl_traverse leaves out. Each field
// becomes null as it is released, so a second run does nothing. The lock is not an object and
// stays until ssl_free.
static int ssl_clear(TalObject *module) {
    SslState *state = ssl_state(module);
    Tal_CLEAR(state->context_type);
    Tal_CLEAR(state->connection_type);
    Tal_CLEAR(state->memory_bio_type);
    Tal_CLEAR(state->session_type);
    Tal_CLEAR(state->certificate_type);
    Tal_CLEAR(state->ssl_error);
    Tal_CLEAR(state->cert_verification_error);
    Tal_CLEAR(state->zero_return_error);
    Tal_CLEAR(state->want_read_error);
    Tal_CLEAR(state->want_write_error);
    Tal_CLEAR(state->syscall_error);
    Tal_CLEAR(state->eof_error);
    Tal_CLEAR(state->error_names_by_code);
    Tal_CLEAR(state->library_names_by_code);
    Tal_CLEAR(state->socket_type);
    Tal_CLEAR(state->attr_library);
    Tal_CLEAR(state->attr_reason);
    Tal_CLEAR(state->attr_verify_code);
    Tal_CLEAR(state->attr_verify_message);
    return 0;
}

static void ssl_free(void *module) {
    // The collector may or may not have cleared the state before this point; repeating it is
    // harmless and covers the case where it did not.
    ssl_clear(static_cast<TalObject *>(module));
    SslState *state = ssl_state(static_cast<TalObject *>(module));
    // The lock is null if an earlier exec slot failed and ssl_exec_lock never ran, hence the test.
    if (state->keylog_lock != nullptr) {
        TalThread_free_lock(state->keylog_lock);
        state->keylog_lock = nullptr;
    }
}

// The exec entries run in the order listed and the first failure ends the import, so a step that
// uses a state field must come after the one that fills it. The last two entries declare support
// for interpreters with their own lock and for running without a global one. Mutable data
// therefore belongs in SslState, not in file-level variables, and needs its own guard when threads
// share it.
static TalModuleDef_Slot ssl_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(ssl_exec_types)},
    {Tal_mod_exec, reinterpret_cast<void *>(ssl_exec_exceptions)},
    {Tal_mod_exec, reinterpret_cast<void *>(ssl_exec_socket_api)},
    {Tal_mod_exec, reinterpret_cast<void *>(ssl_exec_tables)},
    {Tal_mod_exec, reinterpret_cast<void *>(ssl_exec_constants)},
    {Tal_mod_exec, reinterpret_cast<void *>(ssl_exec_versions)},
    {Tal_mod_exec, reinterpret_cast<void *>(ssl_exec_names)},
    {Tal_mod_exec, reinterpret_cast<void *>(ssl_exec_lock)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The state size given here makes the runtime allocate one SslState for each module object. The
// address of this definition also serves as the key for finding the module from a type.
static TalModuleDef ssl_module = {
    TalModuleDef_HEAD_INIT,
    "_ssl",
    "Implementation module for SSL socket operations.  See the socket module\nfor documentation.",
    sizeof(SslState),
    ssl_functions,
    ssl_slots,
    ssl_traverse,
    ssl_clear,
    ssl_free,
};

// Returns the definition and not a finished module; the runtime creates the module object and runs
// the exec slots afterwards.
TAL_MODINIT_FUNC TalInit__ssl(void) { return TalModuleDef_Init(&ssl_module); }

// Gives code that holds only a type its module state. The lookup matches on the address of
// ssl_module and relies on the link made when ssl_exec_types created the type from the module. A
// type without that link yields null, which callers must check before using the state.
SslState *ssl_state_of_type(TalTypeObject *type) {
    TalObject *module = TalType_GetModuleByDef(type, &ssl_module);
    if (module == nullptr) {
        return nullptr;
    }
    return ssl_state(module);
}
