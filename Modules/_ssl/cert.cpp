/* _ssl certificate decoding and _ssl.Certificate.

   ssl_certificate_to_dict turns one X.509 certificate into the dictionary
   the TLS library shows its users (subject and issuer as tuples of RDNs,
   validity, serial number, subject alternative names, OCSP, CA issuers and
   CRL distribution points); Certificate wraps one certificate of a
   connection's chain. OpenSSL's printed forms pass through unchanged.
   Part of _ssl.so (Modules/cmake/_ssl.cmake). */
#include "ssl_internal.h"

#include <openssl/pem.h>

#include <cstring>
#include <memory>

namespace {

constexpr int ssl_print_buffer = 2048;

// Ties a BIO to a scope, so the many early error returns below need no explicit free. BIO_new can
// still yield null, which each user tests before the first write.
struct SslBioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using SslBio = std::unique_ptr<BIO, SslBioFree>;

/* Reads back what was printed into a memory BIO, as text. */
TalObject *ssl_bio_text(SslState *state, BIO *bio) {
    char buf[ssl_print_buffer];
    // BIO_gets stops after a newline or when the buffer is full, so this returns one line of at
    // most 2046 bytes. The decoder gets the length explicitly and does not depend on the
    // terminator.
    int len = BIO_gets(bio, buf, ssl_print_buffer - 1);
    if (len < 0) {
        return SSL_ERROR_FROM_QUEUE(state);
    }
    return TalUnicode_DecodeUTF8(buf, len, "strict");
}

// Converts an ASN.1 string of whichever character type to UTF-8 first, so the decoder does not
// need to know the original encoding. OpenSSL allocates the converted copy and the caller has to
// release it. On a negative length there is nothing to release.
TalObject *ssl_asn1_string_text(SslState *state, ASN1_STRING *value) {
    unsigned char *utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, value);
    if (len < 0) {
        return SSL_ERROR_FROM_QUEUE(state);
    }
    TalObject *text = TalUnicode_DecodeUTF8(reinterpret_cast<char *>(utf8), len, "strict");
    OPENSSL_free(utf8);
    return text;
}

// Gives the long name of an attribute, or its dotted number when OpenSSL has no name for it. The
// call reports the full length even if the text was cut, so one try with a stack buffer shows
// whether a larger one is needed: a length of 255 fits with its terminator, while 256 leads to a
// heap buffer of 257 bytes.
TalObject *ssl_attribute_name(SslState *state, const ASN1_OBJECT *obj) {
    char small[256];
    int len = OBJ_obj2txt(small, sizeof small, obj, 0);
    if (len < 0) {
        return SSL_ERROR_FROM_QUEUE(state);
    }
    if (len < static_cast<int>(sizeof small)) {
        return TalUnicode_FromStringAndSize(small, len);
    }
    char *big = static_cast<char *>(TalMem_Malloc(static_cast<size_t>(len) + 1));
    if (big == nullptr) {
        return TalErr_NoMemory();
    }
    len = OBJ_obj2txt(big, len + 1, obj, 0);
    TalObject *text = len < 0 ? SSL_ERROR_FROM_QUEUE(state) : TalUnicode_FromStringAndSize(big, len);
    TalMem_Free(big);
    return text;
}

// Builds one (name, value) pair. A BIT STRING is raw data and not text, so it is returned as
// bytes, while other types become str. The N format hands both references to the tuple, so neither
// is released here after the build.
TalObject *ssl_name_entry(SslState *state, X509_NAME_ENTRY *entry) {
    TalObject *name = ssl_attribute_name(state, X509_NAME_ENTRY_get_object(entry));
    if (name == nullptr) {
        return nullptr;
    }
    ASN1_STRING *data = X509_NAME_ENTRY_get_data(entry);
    TalObject *value;
    if (ASN1_STRING_type(data) == V_ASN1_BIT_STRING) {
        value = TalBytes_FromStringAndSize(reinterpret_cast<const char *>(ASN1_STRING_get0_data(data)),
                                           ASN1_STRING_length(data));
    } else {
        value = ssl_asn1_string_text(state, data);
    }
    if (value == nullptr) {
        Tal_DECREF(name);
        return nullptr;
    }
    return Tal_BuildValue("(NN)", name, value);
}

/* Appends the current RDN to the name list when it holds anything. */
int ssl_close_rdn(TalObject *names, TalObject **rdn) {
    int rc = 0;
    if (TalList_GET_SIZE(*rdn) > 0) {
        TalObject *tuple = TalList_AsTuple(*rdn);
        rc = tuple ? TalList_Append(names, tuple) : -1;
        Tal_XDECREF(tuple);
    }
    // The list is released on failure as well and the caller's pointer becomes null, so
    // ssl_name_tuple must not release rdn again after this call.
    Tal_CLEAR(*rdn);
    return rc;
}

// Turns an X.509 name into a tuple of RDNs, each a tuple of (name, value) pairs. OpenSSL stores
// the entries flat and marks those of one RDN with the same set number. Entries with sets 0, 0, 1
// therefore give two RDNs, the first with two pairs and the second with one.
TalObject *ssl_name_tuple(SslState *state, const X509_NAME *xname) {
    TalObject *names = TalList_New(0);
    TalObject *rdn = TalList_New(0);
    if (names == nullptr || rdn == nullptr) {
        Tal_XDECREF(names);
        Tal_XDECREF(rdn);
        return nullptr;
    }
    // No entry has set number -1, so the first entry always counts as a change. That closes the
    // still empty list, which appends nothing, and starts a fresh one.
    int previous_set = -1;
    int count = X509_NAME_entry_count(xname);
    for (int i = 0; i < count; i++) {
        X509_NAME_ENTRY *entry = X509_NAME_get_entry(xname, i);
        int set = X509_NAME_ENTRY_set(entry);
        if (set != previous_set) {
            if (ssl_close_rdn(names, &rdn) < 0 || (rdn = TalList_New(0)) == nullptr) {
                Tal_DECREF(names);
                return nullptr;
            }
        }
        previous_set = set;
        TalObject *pair = ssl_name_entry(state, entry);
        if (pair == nullptr || TalList_Append(rdn, pair) < 0) {
            Tal_XDECREF(pair);
            Tal_DECREF(rdn);
            Tal_DECREF(names);
            return nullptr;
        }
        Tal_DECREF(pair);
    }
    // The loop closes an RDN only when the next one begins, so the last one has to be closed here.
    // For a name without entries the list is empty and the result is an empty tuple.
    if (ssl_close_rdn(names, &rdn) < 0) {
        Tal_DECREF(names);
        return nullptr;
    }
    TalObject *result = TalList_AsTuple(names);
    Tal_DECREF(names);
    return result;
}

// Formats the raw address bytes: 4 bytes as dotted decimal, 16 as eight hexadecimal groups. Any
// other length gives a placeholder and not an error, so a single odd entry does not make the whole
// certificate unreadable.
TalObject *ssl_ip_address_text(const ASN1_OCTET_STRING *ip) {
    const unsigned char *p = ASN1_STRING_get0_data(ip);
    int len = ASN1_STRING_length(ip);
    if (len == 4) {
        return TalUnicode_FromFormat("%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
    }
    if (len == 16) {
        unsigned g[8];
        for (int i = 0; i < 8; i++) {
            // Two bytes form one group in network order: 0x0D and 0xB8 give 0xDB8, printed as DB8.
            // Groups have no leading zeros and runs of zero groups are not shortened, so the text
            // can look like 2001:DB8:0:0:0:0:0:1. Code that compares addresses has to allow for
            // this form.
            g[i] = (static_cast<unsigned>(p[2 * i]) << 8) | p[2 * i + 1];
        }
        char buf[64];
        snprintf(buf, sizeof buf, "%X:%X:%X:%X:%X:%X:%X:%X", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]);
        return TalUnicode_FromString(buf);
    }
    return TalUnicode_FromString("<invalid>");
}

/* OpenSSL's printed form "type:value" of a general name, split at ':'. */
TalObject *ssl_printed_general_name(SslState *state, BIO *bio, GENERAL_NAME *name) {
    (void)BIO_reset(bio);
    // The BIO is shared by all names of the extension, hence the reset before each print. Without
    // it, text left over from an earlier name could be read as part of this one.
    GENERAL_NAME_print(bio, name);
    char buf[ssl_print_buffer];
    int len = BIO_gets(bio, buf, ssl_print_buffer - 1);
    if (len < 0) {
        return SSL_ERROR_FROM_QUEUE(state);
    }
    // Only the first colon separates kind and value, and later ones stay in the value: a:b:c gives
    // a and b:c. Here len is 5 and the colon is at offset 1, which leaves 5 - 2 = 3 bytes for the
    // value.
    const char *colon = static_cast<const char *>(std::memchr(buf, ':', static_cast<size_t>(len)));
    if (colon == nullptr) {
        TalObject *text = TalUnicode_FromStringAndSize(buf, len);
        if (text != nullptr) {
            TalErr_Format(TalExc_ValueError, "Invalid value %.200U", text);
            Tal_DECREF(text);
        }
        return nullptr;
    }
    TalObject *kind = TalUnicode_FromStringAndSize(buf, colon - buf);
    TalObject *value = TalUnicode_FromStringAndSize(colon + 1, len - (colon + 1 - buf));
    if (kind == nullptr || value == nullptr) {
        Tal_XDECREF(kind);
        Tal_XDECREF(value);
        return nullptr;
    }
    return Tal_BuildValue("(NN)", kind, value);
}

// Takes the length from the ASN.1 string and not from a terminator, so a zero byte inside a name
// stays visible in the result and does not cut the name short. Bytes that are not valid UTF-8
// raise an error, which fails the decoding of the whole certificate.
TalObject *ssl_string_pair(const char *kind, ASN1_STRING *value) {
    TalObject *text = TalUnicode_DecodeUTF8(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                                            ASN1_STRING_length(value), "strict");
    if (text == nullptr) {
        return nullptr;
    }
    return Tal_BuildValue("(sN)", kind, text);
}

// Maps one general name to a (kind, value) pair. The type selects the member of the union d, so
// each case may read only the member that belongs to it. Kinds without a formatter of their own
// use OpenSSL's printed form, and so do unknown ones after a warning.
TalObject *ssl_general_name_pair(SslState *state, BIO *bio, GENERAL_NAME *name) {
    int type = name->type;
    switch (type) {
    case GEN_EMAIL:
        return ssl_string_pair("email", name->d.rfc822Name);
    case GEN_DNS:
        return ssl_string_pair("DNS", name->d.dNSName);
    case GEN_URI:
        return ssl_string_pair("URI", name->d.uniformResourceIdentifier);
    case GEN_DIRNAME: {
        TalObject *dirname = ssl_name_tuple(state, name->d.directoryName);
        return dirname ? Tal_BuildValue("(sN)", "DirName", dirname) : nullptr;
    }
    case GEN_IPADD: {
        TalObject *text = ssl_ip_address_text(name->d.iPAddress);
        return text ? Tal_BuildValue("(sN)", "IP Address", text) : nullptr;
    }
    case GEN_RID: {
        char buf[ssl_print_buffer];
        int len = i2t_ASN1_OBJECT(buf, ssl_print_buffer - 1, name->d.registeredID);
        if (len < 0) {
            return SSL_ERROR_FROM_QUEUE(state);
        }
        // The reported length is that of the full text, even if it did not fit. Text that is too
        // long is replaced by a placeholder, since using that length would read beyond buf.
        TalObject *text = len > ssl_print_buffer - 1 ? TalUnicode_FromString("<INVALID>")
                                                     : TalUnicode_FromStringAndSize(buf, len);
        return text ? Tal_BuildValue("(sN)", "Registered ID", text) : nullptr;
    }
    case GEN_OTHERNAME:
    case GEN_X400:
    case GEN_EDIPARTY:
        return ssl_printed_general_name(state, bio, name);
    default:
        // The warning filter can turn a warning into an exception, so this call can fail and its
        // result has to be passed on.
        if (TalErr_WarnFormat(TalExc_RuntimeWarning, 1, "Unknown general name type %d", type) < 0) {
            return nullptr;
        }
        return ssl_printed_general_name(state, bio, name);
    }
}

/* Sets "subjectAltName"; returns -1 on failure. */
int ssl_add_alt_names(SslState *state, TalObject *dict, X509 *cert) {
    // OpenSSL returns a decoded structure that belongs to the caller and must be freed on every
    // path after this check. When it returns null the key is left out of the dictionary, which is
    // not an error.
    auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) {
        return 0;
    }
    int rc = -1;
    SslBio bio(BIO_new(BIO_s_mem()));
    TalObject *list = TalList_New(0);
    if (bio == nullptr) {
        SSL_ERROR_TEXT(state, "failed to allocate BIO");
    } else if (list != nullptr) {
        rc = 0;
        for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
            TalObject *pair = ssl_general_name_pair(state, bio.get(), sk_GENERAL_NAME_value(names, i));
            // TalList_Append takes its own reference, so the pair is released after success as
            // well as after failure. Release tolerates null here because pair itself may be what
            // failed.
            if (pair == nullptr || TalList_Append(list, pair) < 0) {
                Tal_XDECREF(pair);
                rc = -1;
                break;
            }
            Tal_DECREF(pair);
        }
        if (rc == 0) {
            TalObject *tuple = TalList_AsTuple(list);
            rc = tuple ? TalDict_SetItemString(dict, "subjectAltName", tuple) : -1;
            Tal_XDECREF(tuple);
        }
    }
    Tal_XDECREF(list);
    sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
    return rc;
}

/* Appends a URI general name to the list. */
int ssl_append_uri(TalObject *list, GENERAL_NAME *name) {
    // Other kinds of general name are skipped with success, so an access location or distribution
    // point that is, say, a directory name does not show up in the result.
    if (name->type != GEN_URI) {
        return 0;
    }
    ASN1_IA5STRING *uri = name->d.uniformResourceIdentifier;
    TalObject *text = TalUnicode_DecodeUTF8(reinterpret_cast<const char *>(ASN1_STRING_get0_data(uri)),
                                            ASN1_STRING_length(uri), "strict");
    int rc = text ? TalList_Append(list, text) : -1;
    Tal_XDECREF(text);
    return rc;
}

// An empty list leaves the key out, so users see either a tuple with at least one entry or no key
// at all.
int ssl_set_uri_list(TalObject *dict, const char *key, TalObject *list) {
    if (TalList_GET_SIZE(list) == 0) {
        return 0;
    }
    TalObject *tuple = TalList_AsTuple(list);
    int rc = tuple ? TalDict_SetItemString(dict, key, tuple) : -1;
    Tal_XDECREF(tuple);
    return rc;
}

// A single extension feeds two keys: its entries are sorted by access method into OCSP and
// caIssuers, and entries with other methods are ignored. The first failure sets rc to -1, which
// skips the remaining steps but still reaches the common cleanup.
int ssl_add_info_access(TalObject *dict, X509 *cert) {
    auto *info = static_cast<AUTHORITY_INFO_ACCESS *>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr));
    if (info == nullptr) {
        return 0;
    }
    TalObject *ocsp = TalList_New(0);
    TalObject *issuers = TalList_New(0);
    int rc = ocsp && issuers ? 0 : -1;
    for (int i = 0; rc == 0 && i < sk_ACCESS_DESCRIPTION_num(info); i++) {
        ACCESS_DESCRIPTION *ad = sk_ACCESS_DESCRIPTION_value(info, i);
        int method = OBJ_obj2nid(ad->method);
        if (method == NID_ad_OCSP) {
            rc = ssl_append_uri(ocsp, ad->location);
        } else if (method == NID_ad_ca_issuers) {
            rc = ssl_append_uri(issuers, ad->location);
        }
    }
    if (rc == 0) {
        rc = ssl_set_uri_list(dict, "OCSP", ocsp);
    }
    if (rc == 0) {
        rc = ssl_set_uri_list(dict, "caIssuers", issuers);
    }
    Tal_XDECREF(ocsp);
    Tal_XDECREF(issuers);
    AUTHORITY_INFO_ACCESS_free(info);
    return rc;
}

// Collects the URIs of all distribution points into one flat tuple, so the grouping by point is
// lost. Failures are handled through rc as in ssl_add_info_access.
int ssl_add_crl_points(TalObject *dict, X509 *cert) {
    auto *points =
        static_cast<CRL_DIST_POINTS *>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
    if (points == nullptr) {
        return 0;
    }
    TalObject *list = TalList_New(0);
    int rc = list ? 0 : -1;
    for (int i = 0; rc == 0 && i < sk_DIST_POINT_num(points); i++) {
        DIST_POINT *point = sk_DIST_POINT_value(points, i);
        // The distribution point name is optional, so the pointer may be null. Type 0 means a full
        // name. The other form is a name relative to the issuer and shares a union with it, so
        // fullname may be read only after this test.
        if (point->distpoint == nullptr || point->distpoint->type != 0) {
            continue;
        }
        GENERAL_NAMES *full = point->distpoint->name.fullname;
        for (int j = 0; rc == 0 && j < sk_GENERAL_NAME_num(full); j++) {
            rc = ssl_append_uri(list, sk_GENERAL_NAME_value(full, j));
        }
    }
    if (rc == 0) {
        rc = ssl_set_uri_list(dict, "crlDistributionPoints", list);
    }
    Tal_XDECREF(list);
    CRL_DIST_POINTS_free(points);
    return rc;
}

// Consumes the reference to value, including when storing it fails. A null value counts as a
// failure whose exception is already set, which lets callers pass the result of a constructor
// straight in and test just once.
int ssl_set_item(TalObject *dict, const char *key, TalObject *value) {
    int rc = value ? TalDict_SetItemString(dict, key, value) : -1;
    Tal_XDECREF(value);
    return rc;
}

SslCertificate *ssl_as_certificate(TalObject *op) { return reinterpret_cast<SslCertificate *>(op); }

}  // namespace

// Builds the dictionary step by step and returns either all of it or null with an exception. The
// optional extensions add their keys only if present, whereas subject, issuer, version, serial
// number and both dates are set for every certificate.
TalObject *ssl_certificate_to_dict(SslState *state, X509 *cert) {
    TalObject *dict = TalDict_New();
    if (dict == nullptr) {
        return nullptr;
    }
    // The encoded version counts from 0, so 1 is added: a stored 2 appears as version 3. The
    // chained tests stop at the first failure, so no further object is created with an exception
    // pending.
    if (ssl_set_item(dict, "subject", ssl_name_tuple(state, X509_get_subject_name(cert))) < 0 ||
        ssl_set_item(dict, "issuer", ssl_name_tuple(state, X509_get_issuer_name(cert))) < 0 ||
        ssl_set_item(dict, "version", TalLong_FromLong(X509_get_version(cert) + 1)) < 0) {
        Tal_DECREF(dict);
        return nullptr;
    }
    SslBio bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr) {
        Tal_DECREF(dict);
        return SSL_ERROR_TEXT(state, "failed to allocate BIO");
    }
    (void)BIO_reset(bio.get());
    // One BIO serves the serial number and both dates in turn. It is reset before each print so
    // that every read starts with the text just written.
    i2a_ASN1_INTEGER(bio.get(), X509_get_serialNumber(cert));
    if (ssl_set_item(dict, "serialNumber", ssl_bio_text(state, bio.get())) < 0) {
        Tal_DECREF(dict);
        return nullptr;
    }
    (void)BIO_reset(bio.get());
    ASN1_TIME_print(bio.get(), X509_get0_notBefore(cert));
    if (ssl_set_item(dict, "notBefore", ssl_bio_text(state, bio.get())) < 0) {
        Tal_DECREF(dict);
        return nullptr;
    }
    (void)BIO_reset(bio.get());
    ASN1_TIME_print(bio.get(), X509_get0_notAfter(cert));
    if (ssl_set_item(dict, "notAfter", ssl_bio_text(state, bio.get())) < 0 ||
        ssl_add_alt_names(state, dict, cert) < 0 || ssl_add_info_access(dict, cert) < 0 ||
        ssl_add_crl_points(dict, cert) < 0) {
        Tal_DECREF(dict);
        return nullptr;
    }
    return dict;
}

// Takes a reference of its own to the X509, so the caller keeps the one it has and the object may
// outlive the connection the certificate came from. The value -1 marks the hash as not yet
// computed.
TalObject *ssl_certificate_new(SslState *state, X509 *cert) {
    auto *self = TalObject_New(SslCertificate, state->certificate_type);
    if (self == nullptr) {
        return nullptr;
    }
    X509_up_ref(cert);
    self->x509 = cert;
    self->hash_cache = -1;
    return reinterpret_cast<TalObject *>(self);
}

// Wraps a chain in its existing order without taking it over. The chain must not be null, because
// sk_X509_num reports -1 for a null stack and that is no valid list size.
TalObject *ssl_certificate_list(SslState *state, STACK_OF(X509) * chain) {
    int count = sk_X509_num(chain);
    TalObject *list = TalList_New(count);
    if (list == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < count; i++) {
        TalObject *cert = ssl_certificate_new(state, sk_X509_value(chain, i));
        if (cert == nullptr) {
            Tal_DECREF(list);
            return nullptr;
        }
        // The list takes over the new reference, so cert is not released here.
        TalList_SET_ITEM(list, i, cert);
    }
    return list;
}

/*[parser declaration]
module _ssl
class _ssl.Certificate "SslCertificate *" ""
[end of parser declaration]*/

#include "clinic/cert.cpp.h"

/*[parser declaration]
_ssl.Certificate.public_bytes
    format: int(c_default="1") = ENCODING_PEM

[end of parser declaration]*/
static TalObject *_ssl_Certificate_public_bytes_impl(SslCertificate *self, int format) {
    // Formats 1 and 257 return PEM as str and format 2 returns DER as bytes. Format 257 uses the
    // AUX writer, which also includes OpenSSL's trust settings for the certificate.
    SslState *state = ssl_state_of_type(Tal_TYPE(self));
    SslBio bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr) {
        return SSL_ERROR_TEXT(state, "failed to allocate BIO");
    }
    int rc;
    switch (format) {
    case 1:
        rc = PEM_write_bio_X509(bio.get(), self->x509);
        break;
    case 2:
        rc = i2d_X509_bio(bio.get(), self->x509);
        break;
    case 257:
        rc = PEM_write_bio_X509_AUX(bio.get(), self->x509);
        break;
    default:
        TalErr_SetString(TalExc_ValueError, "Unsupported format");
        return nullptr;
    }
    if (rc != 1) {
        return SSL_ERROR_FROM_QUEUE(state);
    }
    char *data = nullptr;
    // The pointer refers to memory inside the BIO and is not a copy. The result has to be built
    // before bio goes out of scope.
    long len = BIO_get_mem_data(bio.get(), &data);
    if (data == nullptr || len < 0) {
        TalErr_SetString(TalExc_ValueError, "Not a memory BIO");
        return nullptr;
    }
    if (format == 2) {
        return TalBytes_FromStringAndSize(data, len);
    }
    return TalUnicode_FromStringAndSize(data, len);
}

/*[parser declaration]
_ssl.Certificate.get_info
[end of parser declaration]*/
static TalObject *_ssl_Certificate_get_info_impl(SslCertificate *self) {
    return ssl_certificate_to_dict(ssl_state_of_type(Tal_TYPE(self)), self->x509);
}

static TalObject *ssl_certificate_repr(TalObject *op) {
    SslCertificate *self = ssl_as_certificate(op);
    SslState *state = ssl_state_of_type(Tal_TYPE(op));
    SslBio bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr) {
        TalErr_SetString(TalExc_MemoryError, "failed to allocate BIO");
        return nullptr;
    }
    if (X509_NAME_print_ex(bio.get(), X509_get_subject_name(self->x509), 0, XN_FLAG_RFC2253) < 1) {
        return SSL_ERROR_FROM_QUEUE(state);
    }
    char *data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    TalObject *subject = TalUnicode_DecodeUTF8(data, len, "strict");
    if (subject == nullptr) {
        return nullptr;
    }
    TalObject *repr = TalUnicode_FromFormat("<%s '%U'>", Tal_TYPE(op)->tp_name, subject);
    Tal_DECREF(subject);
    return repr;
}

static TalObject *ssl_certificate_richcompare(TalObject *op, TalObject *other, int opid) {
    SslState *state = ssl_state_of_type(Tal_TYPE(op));
    if (state == nullptr || !Tal_IS_TYPE(other, state->certificate_type) || (opid != Tal_EQ && opid != Tal_NE)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    // X509_cmp compares the certificates themselves and not the wrappers, so two objects made for
    // the same certificate are equal. Orderings such as less-than have been turned away above.
    bool equal = X509_cmp(ssl_as_certificate(op)->x509, ssl_as_certificate(other)->x509) == 0;
    // The comparison of two truth values serves both operators: for != on different certificates
    // it is false == false, which gives True.
    return TalBool_FromLong((opid == Tal_EQ) == equal);
}

// Hashes the subject name only. This agrees with equality, since equal certificates have equal
// subjects. Different certificates with the same subject, such as a renewed one, share a hash and
// are told apart by the comparison.
static Tal_hash_t ssl_certificate_hash(TalObject *op) {
    SslCertificate *self = ssl_as_certificate(op);
    if (self->hash_cache == -1) {
        Tal_hash_t hash = static_cast<Tal_hash_t>(X509_subject_name_hash(self->x509));
        // -1 is the mark for a hash not yet computed, so a real hash of -1 is moved to -2.
        self->hash_cache = hash == -1 ? -2 : hash;
    }
    return static_cast<Tal_hash_t>(self->hash_cache);
}

static void ssl_certificate_dealloc(TalObject *op) {
    // The type is read before the object is freed, and its reference is dropped last, because
    // tp_free is reached through it.
    TalTypeObject *type = Tal_TYPE(op);
    X509_free(ssl_as_certificate(op)->x509);
    type->tp_free(op);
    Tal_DECREF(type);
}

// clang-format off
static TalMethodDef ssl_certificate_methods[] = {
    _SSL_CERTIFICATE_PUBLIC_BYTES_METHODDEF
    _SSL_CERTIFICATE_GET_INFO_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static TalType_Slot ssl_certificate_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(ssl_certificate_dealloc)},
    {Tal_tp_repr, reinterpret_cast<void *>(ssl_certificate_repr)},
    {Tal_tp_hash, reinterpret_cast<void *>(ssl_certificate_hash)},
    {Tal_tp_richcompare, reinterpret_cast<void *>(ssl_certificate_richcompare)},
    {Tal_tp_methods, ssl_certificate_methods},
    {0, nullptr},
};

// Instantiation from Talvo code is blocked because such an object would have no X509 behind it,
// which the methods use without a check. The type takes no part in garbage collection, so a new
// field that refers to another object would also need the GC flag, a traverse slot and matching
// allocation and release.
TalType_Spec ssl_certificate_spec = {
    "_ssl.Certificate",
    sizeof(SslCertificate),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    ssl_certificate_slots,
};
