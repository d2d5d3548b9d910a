/* _ssl error reporting: the SSLError family's base type, the tables that
   name OpenSSL's library and reason codes, and the two routines every other
   unit raises through: ssl_build_error (message, packed OpenSSL code and
   verification result into an exception) and ssl_raise_error (the recorded
   outcome of a failed I/O call on a connection into the right class).

   Part of _ssl.so (Modules/cmake/_ssl.cmake); the reason table is written
   at configure time from the OpenSSL headers of this build. */
#include "ssl_internal.h"

#include <cerrno>

namespace {

// One row maps an OpenSSL library and reason pair to its symbolic name. Both numbers together form
// the key, because the same reason number can occur in more than one library.
struct SslReasonRow {
    const char *mnemonic;
    int32_t library;
    int32_t reason;
};

// The included file supplies the rows. The null mnemonic must stay last, since
// ssl_fill_error_tables walks until it meets one and has no length to go by.
const SslReasonRow ssl_reason_rows[] = {
#include "ssl_error_codes.inc"
    {nullptr, 0, 0},
};

struct SslLibraryRow {
    const char *mnemonic;
    int32_t code;
};

// Codes here must equal what ssl_packed_library returns, for example 20 for "SSL" and 2 for "SYS".
// The null row ends the walk, as in the reason table.
const SslLibraryRow ssl_library_rows[] = {
    {"ASN1", 13},       {"ASYNC", 51}, {"BIO", 32},    {"BN", 3},      {"BUF", 7},           {"CMP", 58},
    {"CMS", 46},        {"COMP", 41},  {"CONF", 14},   {"CRMF", 56},   {"CRYPTO", 15},       {"CT", 50},
    {"DH", 5},          {"DSA", 10},   {"DSO", 37},    {"EC", 16},     {"ECDH", 43},         {"ECDSA", 42},
    {"ENGINE", 38},     {"ESS", 54},   {"EVP", 6},     {"FIPS", 45},   {"HMAC", 48},         {"HTTP", 61},
    {"KDF", 52},        {"NONE", 1},   {"OBJ", 8},     {"OCSP", 39},   {"OSSL_DECODER", 60}, {"OSSL_ENCODER", 59},
    {"OSSL_STORE", 44}, {"PEM", 9},    {"PKCS12", 35}, {"PKCS7", 33},  {"PROP", 55},         {"PROV", 57},
    {"RAND", 36},       {"RSA", 4},    {"SM2", 53},    {"SSL", 20},    {"SYS", 2},           {"TS", 47},
    {"UI", 40},         {"USER", 128}, {"X509", 11},   {"X509V3", 34}, {nullptr, 0},
};

// These two must agree with the "SYS" and "SSL" rows above: ssl_raise_error branches on them,
// while the message prefix comes from the table.
constexpr int ssl_lib_sys = 2;
constexpr int ssl_lib_ssl = 20;
// Bit 31 marks an entry that carries an operating system error number instead of a library and
// reason pair.
constexpr unsigned long ssl_system_flag = 0x80000000UL;

// The flag has to be tested first. 0x80000068 is a system entry, yet the shift and mask alone
// would give library 0. An ordinary code such as 0x0A000086 gives 0x14, that is 20 (SSL).
int ssl_packed_library(unsigned long e) {
    if (e & ssl_system_flag) {
        return ssl_lib_sys;
    }
    return static_cast<int>((e >> 23) & 0xff);
}

// System entries keep 31 bits, so 0x80000068 gives errno 104. Other entries keep the low 23 bits
// below the library number, so 0x0A000086 gives 134.
int ssl_packed_reason(unsigned long e) {
    if (e & ssl_system_flag) {
        return static_cast<int>(e & 0x7fffffffUL);
    }
    return static_cast<int>(e & 0x7fffffUL);
}

/* dict lookup giving a new reference, nullptr when missing (no error), or
   -1 through *failed when the lookup raised. */
TalObject *ssl_lookup(TalObject *dict, TalObject *key, bool *failed) {
    TalObject *value = nullptr;
    // A null key counts as a failed lookup, so callers can pass a freshly built key without
    // checking it. *failed is only ever set to true here, so the caller must start it at false.
    if (key == nullptr || TalDict_GetItemRef(dict, key, &value) < 0) {
        *failed = true;
        return nullptr;
    }
    return value;
}

/* ssl.SSLError: OSError's layout, with str() giving the message. */
TalObject *ssl_error_str(TalObject *self) {
    // The cast relies on ssl_error_spec giving instances the size of TalOSErrorObject.
    auto *err = reinterpret_cast<TalOSErrorObject *>(self);
    // strerror may be missing or not a string when the exception was constructed by other code;
    // the text of the whole argument tuple is used then.
    if (err->strerror != nullptr && TalUnicode_Check(err->strerror)) {
        return Tal_NewRef(err->strerror);
    }
    return TalObject_Str(err->args);
}

TalType_Slot ssl_error_slots[] = {
    {Tal_tp_str, reinterpret_cast<void *>(ssl_error_str)},
    {Tal_tp_doc, const_cast<char *>("An error occurred in the SSL implementation.")},
    {0, nullptr},
};

}  // namespace

TalType_Spec ssl_error_spec = {
    "ssl.SSLError",
    sizeof(TalOSErrorObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    ssl_error_slots,
};

// Returns 0, or -1 as soon as an allocation or insert fails. On failure the dicts stay in state,
// possibly half filled, and are not released here. ssl_build_error reads both, so this has to run
// before any error is raised through it.
int ssl_fill_error_tables(SslState *state) {
    state->error_names_by_code = TalDict_New();
    state->library_names_by_code = TalDict_New();
    if (state->error_names_by_code == nullptr || state->library_names_by_code == nullptr) {
        return -1;
    }
    for (const SslReasonRow *row = ssl_reason_rows; row->mnemonic != nullptr; row++) {
        TalObject *key = Tal_BuildValue("ii", row->library, row->reason);
        TalObject *name = TalUnicode_FromString(row->mnemonic);
        // A null key or name short-circuits to -1, so both releases below serve success and
        // failure alike. If two rows share a key, the later name replaces the earlier one.
        int rc = (key && name) ? TalDict_SetItem(state->error_names_by_code, key, name) : -1;
        Tal_XDECREF(key);
        Tal_XDECREF(name);
        if (rc < 0) {
            return -1;
        }
    }
    for (const SslLibraryRow *row = ssl_library_rows; row->mnemonic != nullptr; row++) {
        TalObject *key = TalLong_FromLong(row->code);
        TalObject *name = TalUnicode_FromString(row->mnemonic);
        int rc = (key && name) ? TalDict_SetItem(state->library_names_by_code, key, name) : -1;
        Tal_XDECREF(key);
        Tal_XDECREF(name);
        if (rc < 0) {
            return -1;
        }
    }
    return 0;
}

/* Fills the verification details of a failed handshake. */
static TalObject *ssl_verify_message(SslConnection *conn, long code) {
    // The host is named because OpenSSL's fixed text cannot include it. Without a stored hostname
    // the code falls through to that fixed text.
    if (code == X509_V_ERR_HOSTNAME_MISMATCH && conn->server_hostname != nullptr) {
        return TalUnicode_FromFormat("Hostname mismatch, certificate is not valid for '%S'.",
                                     conn->server_hostname);
    }
    if (code == X509_V_ERR_IP_ADDRESS_MISMATCH && conn->server_hostname != nullptr) {
        return TalUnicode_FromFormat("IP address mismatch, certificate is not valid for '%S'.",
                                     conn->server_hostname);
    }
    const char *text = X509_verify_cert_error_string(code);
    if (text == nullptr) {
        // None rather than nullptr, because ssl_build_error takes nullptr to mean that an
        // exception is already set.
        return Tal_NewRef(Tal_None);
    }
    return TalUnicode_FromString(text);
}

void ssl_build_error(SslState *state, SslConnection *conn, TalObject *type, int code, const char *message,
                     int line, unsigned long packed) {
    // Everything released at done is declared and nulled up front, since C++ forbids a goto past
    // an initialised variable and done must be able to test each one.
    TalObject *reason_name = nullptr;
    TalObject *library_name = nullptr;
    TalObject *verify_code = nullptr;
    TalObject *verify_message = nullptr;
    TalObject *text = nullptr;
    TalObject *exc = nullptr;
    TalUnicodeWriter *writer = nullptr;
    bool failed = false;

    if (packed != 0) {
        int lib = ssl_packed_library(packed);
        int reason = ssl_packed_reason(packed);
        TalObject *key = Tal_BuildValue("ii", lib, reason);
        reason_name = ssl_lookup(state->error_names_by_code, key, &failed);
        Tal_XDECREF(key);
        if (failed) {
            goto done;
        }
        key = TalLong_FromLong(lib);
        library_name = ssl_lookup(state->library_names_by_code, key, &failed);
        Tal_XDECREF(key);
        if (failed) {
            goto done;
        }
        // A caller's message takes precedence over OpenSSL's own. The lookup may also give null,
        // in which case the hexadecimal code is printed below.
        if (message == nullptr) {
            message = ERR_reason_error_string(packed);
        }
    }

    // Verification details are added for this one class only, and need a connection with a live
    // handle to read the result from.
    if (conn != nullptr && type == state->cert_verification_error) {
        long result = SSL_get_verify_result(conn->handle);
        verify_code = TalLong_FromLong(result);
        verify_message = verify_code ? ssl_verify_message(conn, result) : nullptr;
        if (verify_message == nullptr) {
            goto done;
        }
    }

    writer = TalUnicodeWriter_Create(64);
    if (writer == nullptr) {
        goto done;
    }
    // An unknown library drops the whole bracket, even when the reason has a name; the reason
    // attribute is still set further down.
    if (library_name != nullptr) {
        if (TalUnicodeWriter_WriteChar(writer, '[') < 0 || TalUnicodeWriter_WriteStr(writer, library_name) < 0) {
            goto done;
        }
        if (reason_name != nullptr && (TalUnicodeWriter_WriteASCII(writer, ": ", 2) < 0 ||
                                       TalUnicodeWriter_WriteStr(writer, reason_name) < 0)) {
            goto done;
        }
        if (TalUnicodeWriter_WriteASCII(writer, "] ", 2) < 0) {
            goto done;
        }
    }
    if (message != nullptr) {
        if (TalUnicodeWriter_WriteUTF8(writer, message, -1) < 0) {
            goto done;
        }
    } else {
        TalObject *unknown = TalUnicode_FromFormat("unknown error (0x%lx)", packed);
        int rc = unknown ? TalUnicodeWriter_WriteStr(writer, unknown) : -1;
        Tal_XDECREF(unknown);
        if (rc < 0) {
            goto done;
        }
    }
    if (verify_message != nullptr) {
        if (TalUnicodeWriter_WriteASCII(writer, ": ", 2) < 0 ||
            TalUnicodeWriter_WriteStr(writer, verify_message) < 0) {
            goto done;
        }
    }
    {
        // The enclosing braces keep these two locals out of the scope of done, so the earlier
        // gotos stay legal.
        TalObject *where = TalUnicode_FromFormat(" (_ssl:%d)", line);
        int rc = where ? TalUnicodeWriter_WriteStr(writer, where) : -1;
        Tal_XDECREF(where);
        if (rc < 0) {
            goto done;
        }
    }
    text = TalUnicodeWriter_Finish(writer);
    // Finish has consumed the writer, so it is nulled to keep done from discarding it a second
    // time.
    writer = nullptr;
    if (text == nullptr) {
        goto done;
    }
    // "N" hands the reference to text over to the call, which is why done does not release it. The
    // small code passes through the mask unchanged and becomes the exception's first argument,
    // with text as the second.
    exc = TalObject_CallFunction(type, "iN", ssl_packed_reason(static_cast<unsigned long>(code)), text);
    if (exc == nullptr) {
        goto done;
    }
    // Both attributes exist on every exception built here, as None when no name was found, so
    // handlers can read them without a check.
    if (TalObject_SetAttr(exc, state->attr_reason, reason_name ? reason_name : Tal_None) < 0 ||
        TalObject_SetAttr(exc, state->attr_library, library_name ? library_name : Tal_None) < 0) {
        goto done;
    }
    // verify_code is non-null only for verification failures, so other exceptions do not get these
    // two attributes from this function.
    if (verify_code != nullptr && (TalObject_SetAttr(exc, state->attr_verify_code, verify_code) < 0 ||
                                   TalObject_SetAttr(exc, state->attr_verify_message, verify_message) < 0)) {
        goto done;
    }
    TalErr_SetObject(type, exc);

// Success and failure both end here. The releases drop only local references; the exception set
// above keeps its own.
done:
    if (writer != nullptr) {
        TalUnicodeWriter_Discard(writer);
    }
    Tal_XDECREF(exc);
    Tal_XDECREF(reason_name);
    Tal_XDECREF(library_name);
    Tal_XDECREF(verify_code);
    Tal_XDECREF(verify_message);
}

// Raises the plain SSLError from the newest queue entry. The constant null result lets a caller
// return this call directly.
TalObject *ssl_error_from_queue(SslState *state, int line) {
    ssl_build_error(state, nullptr, state->ssl_error, SSL_CODE_SSL, nullptr, line, ERR_peek_last_error());
    // Cleared only after the entry has been used, so that leftovers are not mistaken for the cause
    // of a later failure.
    ERR_clear_error();
    return nullptr;
}

// For errors detected by the module itself: packed 0 means no bracket prefix, and reason and
// library are None. OpenSSL's queue is neither read nor cleared.
TalObject *ssl_error_message(SslState *state, TalObject *type, const char *message, int line) {
    ssl_build_error(state, nullptr, type, SSL_CODE_SSL, message, line, 0);
    return nullptr;
}

// Needs conn->last_error to hold the outcome of the failed call. rec.ssl picks the case and the
// newest queue entry refines it. System failures become a plain OSError and return early; the rest
// go through ssl_build_error.
TalObject *ssl_raise_error(SslConnection *conn, int line) {
    SslState *state = conn->context->module_state;
    unsigned long e = ERR_peek_last_error();
    TalObject *type = state->ssl_error;
    int code = 0;
    const char *message = nullptr;
    SslErrorRecord rec = conn->last_error;

    // Without a handle the class stays SSLError with code 0. The verification class is chosen only
    // inside this block, so ssl_build_error does not ask a null handle for its verify result.
    if (conn->handle != nullptr) {
        switch (rec.ssl) {
        case SSL_ERROR_ZERO_RETURN:
            type = state->zero_return_error;
            code = SSL_CODE_ZERO_RETURN;
            message = "TLS/SSL connection has been closed (EOF)";
            break;
        case SSL_ERROR_WANT_READ:
            type = state->want_read_error;
            code = SSL_CODE_WANT_READ;
            message = "The operation did not complete (read)";
            break;
        case SSL_ERROR_WANT_WRITE:
            type = state->want_write_error;
            code = SSL_CODE_WANT_WRITE;
            message = "The operation did not complete (write)";
            break;
        case SSL_ERROR_WANT_X509_LOOKUP:
            code = SSL_CODE_WANT_X509_LOOKUP;
            message = "The operation did not complete (X509 lookup)";
            break;
        case SSL_ERROR_WANT_CONNECT:
            code = SSL_CODE_WANT_CONNECT;
            message = "The operation did not complete (connect)";
            break;
        case SSL_ERROR_SSL:
            code = SSL_CODE_SSL;
            // An empty queue offers no text, so a fixed message is set. Otherwise message mostly
            // stays null and ssl_build_error takes the text from e.
            if (e == 0) {
                message = "A failure in the SSL library occurred";
            } else if (e & ssl_system_flag) {
                // TalErr_SetFromErrno reads errno, so the number is unpacked into it first:
                // 0x80000068 raises OSError with errno 104.
                errno = static_cast<int>(e & 0x7fffffffUL);
                TalErr_SetFromErrno(TalExc_OSError);
                return nullptr;
            } else if (ssl_packed_library(e) == ssl_lib_ssl) {
                int reason = ssl_packed_reason(e);
                if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
                    // code stays SSL_CODE_SSL; the class alone makes ssl_build_error add the
                    // verification details.
                    type = state->cert_verification_error;
                } else if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                    type = state->eof_error;
                    code = SSL_CODE_EOF;
                    message = "EOF occurred in violation of protocol";
                }
            } else if (ssl_packed_library(e) == ssl_lib_sys) {
                errno = ssl_packed_reason(e);
                TalErr_SetFromErrno(TalExc_OSError);
                return nullptr;
            }
            break;
        case SSL_ERROR_SYSCALL:
            code = SSL_CODE_SYSCALL;
            if (e == 0) {
                ERR_clear_error();
                // The errno saved with the outcome is used, since calls made in between may have
                // changed the live one. Zero means the system reported nothing, which is treated
                // as the peer closing without a proper shutdown.
                if (rec.saved_errno != 0) {
                    errno = rec.saved_errno;
                    TalErr_SetFromErrno(TalExc_OSError);
                    return nullptr;
                }
                type = state->eof_error;
                code = SSL_CODE_EOF;
                message = "EOF occurred in violation of protocol";
            } else if (e & ssl_system_flag) {
                errno = static_cast<int>(e & 0x7fffffffUL);
                TalErr_SetFromErrno(TalExc_OSError);
                return nullptr;
            } else if (ssl_packed_library(e) == ssl_lib_ssl) {
                // Other SSL reasons keep the base class and SSL_CODE_SYSCALL, with the text taken
                // from the queue entry.
                if (ssl_packed_reason(e) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
                    type = state->cert_verification_error;
                }
            } else if (ssl_packed_library(e) == ssl_lib_sys) {
                errno = ssl_packed_reason(e);
                TalErr_SetFromErrno(TalExc_OSError);
                return nullptr;
            }
            break;
        // Also reached when the recorded outcome is SSL_ERROR_NONE, that is, when no failure was
        // recorded.
        default:
            code = SSL_CODE_INVALID;
            message = "Invalid error code";
            break;
        }
    }
    ssl_build_error(state, conn, type, code, message, line, e);
    ERR_clear_error();
    // An exception held on the connection is joined to the one just set, so this must follow
    // ssl_build_error. The field is emptied before the hand-over so that the same exception is not
    // reported again by a later failure.
    if (conn->pending_exception != nullptr) {
        TalObject *pending = conn->pending_exception;
        conn->pending_exception = nullptr;
        _TalErr_ChainExceptions1(pending);
    }
    return nullptr;
}
