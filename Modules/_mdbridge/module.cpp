/* The _mdbridge module: OpenSSL's message digests for the mdbridge and hmac
   libraries. This file holds the module frame (state, the eight exec slots,
   the name hashtable of sixteen known digests with their cached EVP_MDs),
   the digest lookup and error reporting the other files share, and the
   module functions: new and the openssl_* constructors, PBKDF2, scrypt,
   compare_digest and get_fips_mode, plus the parsers of hmac_new and
   hmac_digest, whose work is in hmac.cpp. Built by
   Modules/cmake/_mdbridge.cmake; argument parsers in clinic/module.cpp.h. */
#include "mdbridge_internal.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstdarg>
#include <cstring>

namespace mdbridge {
namespace {

/* The digests known by name, ended by a row whose name is NULL. The
   numbers are OpenSSL's object numbers of the algorithms. */
const DigestName digest_name_table[] = {
    {"md5", "MD5", "MD5", NID_md5, 0, nullptr, nullptr},
    {"sha1", "SHA1", "SHA1", NID_sha1, 0, nullptr, nullptr},
    {"sha224", "SHA224", "SHA224", NID_sha224, 0, nullptr, nullptr},
    {"sha256", "SHA256", "SHA256", NID_sha256, 0, nullptr, nullptr},
    {"sha384", "SHA384", "SHA384", NID_sha384, 0, nullptr, nullptr},
    {"sha512", "SHA512", "SHA512", NID_sha512, 0, nullptr, nullptr},
    {"sha512_224", "SHA512_224", "SHA512-224", NID_sha512_224, 0, nullptr, nullptr},
    {"sha512_256", "SHA512_256", "SHA512-256", NID_sha512_256, 0, nullptr, nullptr},
    {"sha3_224", nullptr, "SHA3-224", NID_sha3_224, 0, nullptr, nullptr},
    {"sha3_256", nullptr, "SHA3-256", NID_sha3_256, 0, nullptr, nullptr},
    {"sha3_384", nullptr, "SHA3-384", NID_sha3_384, 0, nullptr, nullptr},
    {"sha3_512", nullptr, "SHA3-512", NID_sha3_512, 0, nullptr, nullptr},
    {"shake_128", nullptr, "SHAKE128", NID_shake128, 0, nullptr, nullptr},
    {"shake_256", nullptr, "SHAKE256", NID_shake256, 0, nullptr, nullptr},
    {"blake2s", "blake2s256", "BLAKE2s256", NID_blake2s256, 0, nullptr, nullptr},
    {"blake2b", "blake2b512", "BLAKE2b512", NID_blake2b512, 0, nullptr, nullptr},
    {nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr},
};

/* Property query of digests not used for security. */
const char kNotForSecurityQuery[] = "-fips";

/* ---- the name hashtable ---------------------------------------------- */

Tal_uhash_t name_hash(const void *key) {
    return (Tal_uhash_t)Tal_HashBuffer(key, (Tal_ssize_t)strlen((const char *)key));
}

int name_equal(const void *a, const void *b) { return strcmp((const char *)a, (const char *)b) == 0; }

void free_record(DigestName *record) {
    if (record->md != nullptr) EVP_MD_free(record->md);
    if (record->md_not_for_security != nullptr) EVP_MD_free(record->md_not_for_security);
    TalMem_Free(record);
}

/* Each key entered for a record holds one count. */
void drop_record_key(void *value) {
    DigestName *record = (DigestName *)value;
    if (--record->refcount == 0) free_record(record);
}

_Tal_hashtable_t *build_name_table() {
    _Tal_hashtable_t *table = _Tal_hashtable_new_full(name_hash, name_equal, nullptr, drop_record_key, nullptr);
    if (table == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    for (const DigestName *row = digest_name_table; row->name != nullptr; row++) {
        DigestName *record = (DigestName *)TalMem_Malloc(sizeof(DigestName));
        if (record == nullptr) {
            _Tal_hashtable_destroy(table);
            TalErr_NoMemory();
            return nullptr;
        }
        *record = *row;
        record->refcount = 0;
        bool entered = _Tal_hashtable_set(table, record->name, record) == 0;
        if (entered) record->refcount = 1;
        if (entered && record->alias != nullptr) {
            entered = _Tal_hashtable_set(table, record->alias, record) == 0;
            if (entered) record->refcount = 2;
        }
        if (!entered) {
            /* A record already under its name is released by the table. */
            if (record->refcount == 0) free_record(record);
            _Tal_hashtable_destroy(table);
            TalErr_NoMemory();
            return nullptr;
        }
    }
    return table;
}

}  // namespace

const char *name_for_nid(int nid) {
    for (const DigestName *row = digest_name_table; row->name != nullptr; row++)
        if (row->nid == nid) return row->name;
    const char *name = OBJ_nid2ln(nid);
    return name != nullptr ? name : OBJ_nid2sn(nid);
}

TalObject *raise_crypto_error(TalObject *exc, const char *format, ...) {
    unsigned long code = ERR_peek_last_error();
    if (code == 0) {
        va_list vargs;
        va_start(vargs, format);
        TalErr_FormatV(exc, format, vargs);
        va_end(vargs);
        return nullptr;
    }
    ERR_clear_error();
    /* OpenSSL 3 keeps no function names, so the "[library: function]"
       form never arises. */
    const char *lib = ERR_lib_error_string(code);
    const char *reason = ERR_reason_error_string(code);
    if (reason == nullptr) {
        if (lib != nullptr)
            TalErr_Format(exc, "[%s] error code %d", lib, ERR_GET_REASON(code));
        else
            TalErr_Format(exc, "error code %d", ERR_GET_REASON(code));
    } else if (lib != nullptr) {
        TalErr_Format(exc, "[%s] %s", lib, reason);
    } else {
        TalErr_SetString(exc, reason);
    }
    return nullptr;
}

EVP_MD *fetch_digest_cached(TalObject *module, const char *name, bool not_for_security) {
    State *state = state_of(module);
    const char *query = not_for_security ? kNotForSecurityQuery : nullptr;
    EVP_MD *md = nullptr;
    auto *record = (DigestName *)_Tal_hashtable_get(state->names, name);
    if (record != nullptr) {
        EVP_MD *&slot = not_for_security ? record->md_not_for_security : record->md;
        if (slot == nullptr) slot = EVP_MD_fetch(nullptr, record->openssl_name, query);
        if (slot != nullptr && EVP_MD_up_ref(slot)) md = slot;
    } else {
        md = EVP_MD_fetch(nullptr, name, query);
    }
    if (md == nullptr) raise_crypto_error(state->unsupported_digestmod_error, "unsupported hash type %s", name);
    return md;
}

}  // namespace mdbridge

using namespace mdbridge;

namespace {

/* new() and the openssl_* constructors after parsing. */
TalObject *construct(TalObject *module, const char *name, TalObject *data, int usedforsecurity,
                     TalObject *string) {
    TalObject *input;
    if (digestobj::resolve_input(data, string, &input) < 0) return nullptr;
    return hash_from_name(module, name, input, usedforsecurity != 0);
}

/* The lengths pbkdf2_hmac() and scrypt() accept for their secret inputs;
   -1 with OverflowError for a longer one. */
int check_secret_lengths(const Tal_buffer *password, const Tal_buffer *salt) {
    if (password->len > kMaxChunk) {
        TalErr_SetString(TalExc_OverflowError, "password is too long.");
        return -1;
    }
    if (salt->len > kMaxChunk) {
        TalErr_SetString(TalExc_OverflowError, "salt is too long.");
        return -1;
    }
    return 0;
}

/* A key derivation into fresh bytes of the given length, run with the
   runtime lock released; derive(out) returns OpenSSL's success flag. */
template <typename Derive> TalObject *derive_key(Tal_ssize_t length, Derive &&derive) {
    TalObject *key = TalBytes_FromStringAndSize(nullptr, length);
    if (key == nullptr) return nullptr;
    auto *out = (unsigned char *)TalBytes_AS_STRING(key);
    int ok;
    Tal_BEGIN_ALLOW_THREADS
    ok = derive(out);
    Tal_END_ALLOW_THREADS
    if (!ok) {
        Tal_DECREF(key);
        return raise_crypto_error(TalExc_ValueError, "no reason supplied");
    }
    return key;
}

}  // namespace

/*[parser declaration]
module _mdbridge
[end of parser declaration]*/

#include "clinic/module.cpp.h"

/*[parser declaration]
_mdbridge.new
    name: str
    data: object(c_default="NULL") = b''
    *
    usedforsecurity: bool = True
    string: object(c_default="NULL") = None
Return a new hash object using the named algorithm.

An optional string argument may be provided and will be
automatically hashed.

The MD5 and SHA1 algorithms are always supported.
[end of parser declaration]*/
static TalObject *_mdbridge_new_impl(TalObject *module, const char *name, TalObject *data, int usedforsecurity,
                                     TalObject *string) {
    return construct(module, name, data, usedforsecurity, string);
}

/*[parser declaration]
_mdbridge.openssl_md5
    data: object(c_default="NULL") = b''
    *
    usedforsecurity: bool = True
    string: object(c_default="NULL") = None
Returns a md5 hash object; optionally initialized with a string
[end of parser declaration]*/
static TalObject *_mdbridge_openssl_md5_impl(TalObject *module, TalObject *data, int usedforsecurity,
                                             TalObject *string) {
    return construct(module, "md5", data, usedforsecurity, string);
}

/*[parser declaration]
_mdbridge.openssl_sha1 = _mdbridge.openssl_md5
Returns a sha1 hash object; optionally initialized with a string
[end of parser declaration]*/
static TalObject *_mdbridge_openssl_sha1_impl(TalObject *module, TalObject *data, int usedforsecurity,
                                              TalObject *string) {
    return construct(module, "sha1", data, usedforsecurity, string);
}

/*[parser declaration]
_mdbridge.openssl_sha224 = _mdbridge.openssl_md5
Returns a sha224 hash object; optionally initialized with a string
[end of parser declaration]*/
static TalObject *_mdbridge_openssl_sha224_impl(TalObject *module, TalObject *data, int usedforsecurity,
                                                TalObject *string) {
    return construct(module, "sha224", data, usedforsecurity, string);
}

/*[parser declaration]
_mdbridge.openssl_sha256 = _mdbridge.openssl_md5
Returns a sha256 hash object; optionally initialized with a string
[end of parser declaration]*/
static TalObject *_mdbridge_openssl_sha256_impl(TalObject *module, TalObject *data, int usedforsecurity,
                                                TalObject *string) {
    return construct(module, "sha256", data, usedforsecurity, string);
}

/*[parser declaration]
_mdbridge.openssl_sha384 = _mdbridge.openssl_md5
Returns a sha384 hash object; optionally initialized with a string
[end of parser declaration]*/
static TalObject *_mdbridge_openssl_sha384_impl(TalObject *module, TalObject *data, int usedforsecurity,
                                                TalObject *string) {
    return construct(module, "sha384", data, usedforsecurity, string);
}

/*[parser declaration]
_mdbridge.openssl_sha512 = _mdbridge.openssl_md5
Returns a sha512 hash object; optionally initialized with a string
[end of parser declaration]*/
static TalObject *_mdbridge_openssl_sha512_impl(TalObject *module, TalObject *data, int usedforsecurity,
                                                TalObject *string) {
    return construct(module, "sha512", data, usedforsecurity, string);
}

/*[parser declaration]
_mdbridge.openssl_sha3_224 = _mdbridge.openssl_md5
Returns a sha3-224 hash object; optionally initialized with a string
[end of parser declaration]*/
static TalObject *_mdbridge_openssl_sha3_224_impl(TalObject *module, TalObject *data, int usedforsecurity,
                                                  TalObject *string) {
    return construct(module, "sha3_224", data, usedforsecurity, string);
}

/*[parser declaration]
_mdbridge.openssl_sha3_256 = _mdbridge.openssl_md5
Returns a sha3-256 hash object; optionally initialized with a string
[end of parser declaration]*/
static TalObject *_mdbridge_openssl_sha3_256_impl(TalObject *module, TalObject *data, int usedforsecurity,
                                                  TalObject *string) {
    return construct(module, "sha3_256", data, usedforsecurity, string);
}

/*[parser declaration]
_mdbridge.openssl_sha3_384 = _mdbridge.openssl_md5
Returns a sha3-384 hash object; optionally initialized with a string
[end of parser declaration]*/
static TalObject *_mdbridge_openssl_sha3_384_impl(TalObject *module, TalObject *data, int usedforsecurity,
                                                  TalObject *string) {
    return construct(module, "sha3_384", data, usedforsecurity, string);
}

/*[parser declaration]
_mdbridge.openssl_sha3_512 = _mdbridge.openssl_md5
Returns a sha3-512 hash object; optionally initialized with a string
[end of parser declaration]*/
static TalObject *_mdbridge_openssl_sha3_512_impl(TalObject *module, TalObject *data, int usedforsecurity,
                                                  TalObject *string) {
    return construct(module, "sha3_512", data, usedforsecurity, string);
}

/*[parser declaration]
_mdbridge.openssl_shake_128 = _mdbridge.openssl_md5
Returns a shake-128 variable hash object; optionally initialized with a string
[end of parser declaration]*/
static TalObject *_mdbridge_openssl_shake_128_impl(TalObject *module, TalObject *data, int usedforsecurity,
                                                   TalObject *string) {
    return construct(module, "shake_128", data, usedforsecurity, string);
}

/*[parser declaration]
_mdbridge.openssl_shake_256 = _mdbridge.openssl_md5
Returns a shake-256 variable hash object; optionally initialized with a string
[end of parser declaration]*/
static TalObject *_mdbridge_openssl_shake_256_impl(TalObject *module, TalObject *data, int usedforsecurity,
                                                   TalObject *string) {
    return construct(module, "shake_256", data, usedforsecurity, string);
}

/*[parser declaration]
_mdbridge.pbkdf2_hmac
    hash_name: str
    password: Tal_buffer
    salt: Tal_buffer
    iterations: long
    dklen: object = None
Password based key derivation function 2 (PKCS #5 v2.0) with HMAC as pseudorandom function.

The key is dklen bytes long, the digest size of hash_name by default.
[end of parser declaration]*/
static TalObject *_mdbridge_pbkdf2_hmac_impl(TalObject *module, const char *hash_name, Tal_buffer *password,
                                             Tal_buffer *salt, long iterations, TalObject *dklen) {
    MdRef md(fetch_digest_cached(module, hash_name, false));
    if (md == nullptr) return nullptr;
    if (check_secret_lengths(password, salt) < 0) return nullptr;
    if (iterations < 1) {
        TalErr_SetString(TalExc_ValueError, "iteration value must be greater than 0.");
        return nullptr;
    }
    if (iterations > INT_MAX) {
        TalErr_SetString(TalExc_OverflowError, "iteration value is too great.");
        return nullptr;
    }
    long key_length;
    if (dklen == Tal_None) {
        key_length = EVP_MD_get_size(md.get());
    } else {
        key_length = TalLong_AsLong(dklen);
        if (key_length == -1 && TalErr_Occurred()) return nullptr;
    }
    if (key_length < 1) {
        TalErr_SetString(TalExc_ValueError, "key length must be greater than 0.");
        return nullptr;
    }
    if (key_length > INT_MAX) {
        TalErr_SetString(TalExc_OverflowError, "key length is too great.");
        return nullptr;
    }
    return derive_key(key_length, [&](unsigned char *out) {
        return PKCS5_PBKDF2_HMAC((const char *)password->buf, (int)password->len, (const unsigned char *)salt->buf,
                                 (int)salt->len, (int)iterations, md.get(), (int)key_length, out);
    });
}

/*[parser declaration]
_mdbridge.scrypt
    password: Tal_buffer
    *
    salt: Tal_buffer
    n: unsigned_long
    r: unsigned_long
    p: unsigned_long
    maxmem: long = 0
    dklen: long = 64
scrypt password-based key derivation function.
[end of parser declaration]*/
static TalObject *_mdbridge_scrypt_impl(TalObject *, Tal_buffer *password, Tal_buffer *salt, unsigned long n,
                                        unsigned long r, unsigned long p, long maxmem, long dklen) {
    if (check_secret_lengths(password, salt) < 0) return nullptr;
    if (n < 2 || (n & (n - 1)) != 0) {
        TalErr_SetString(TalExc_ValueError, "n must be a power of 2.");
        return nullptr;
    }
    if (maxmem < 0 || maxmem > INT_MAX) {
        TalErr_Format(TalExc_ValueError, "maxmem must be positive and smaller than %d", INT_MAX);
        return nullptr;
    }
    if (dklen < 1 || dklen > INT_MAX) {
        TalErr_Format(TalExc_ValueError, "dklen must be greater than 0 and smaller than %d", INT_MAX);
        return nullptr;
    }
    /* Without an output OpenSSL only checks the parameters. */
    if (!EVP_PBE_scrypt(nullptr, 0, nullptr, 0, n, r, p, (uint64_t)maxmem, nullptr, 0))
        return raise_crypto_error(TalExc_ValueError, "Invalid parameter combination for n, r, p, maxmem.");
    return derive_key(dklen, [&](unsigned char *out) {
        return EVP_PBE_scrypt((const char *)password->buf, (size_t)password->len, (const unsigned char *)salt->buf,
                              (size_t)salt->len, n, r, p, (uint64_t)maxmem, out, (size_t)dklen);
    });
}

/*[parser declaration]
_mdbridge.get_fips_mode -> int
Determine the OpenSSL FIPS mode of operation.

The result tells whether FIPS properties are the default of OpenSSL's
default library context: 0 when they are not. Any non-zero value
indicates FIPS mode; values other than 1 may have further meaning.
[end of parser declaration]*/
static int _mdbridge_get_fips_mode_impl(TalObject *) {
    int mode = EVP_default_properties_is_fips_enabled(nullptr);
    if (mode == -1 && TalErr_Occurred()) return -1;
    return mode;
}

/*[parser declaration]
_mdbridge.compare_digest
    a: object
    b: object
    /
Return 'a == b'.

This function uses an approach designed to prevent
timing analysis, making it appropriate for cryptography.

a and b must both be of the same type: either str (ASCII only),
or any bytes-like object.

Note: If a and b are of different lengths, or if an error occurs,
a timing attack could theoretically reveal information about the
types and lengths of a and b--but not their values.
[end of parser declaration]*/
static TalObject *_mdbridge_compare_digest_impl(TalObject *, TalObject *a, TalObject *b) {
    const unsigned char *left, *right;
    Tal_ssize_t left_length, right_length;
    Tal_buffer a_view{}, b_view{};
    bool views = false;
    if (TalUnicode_Check(a) && TalUnicode_Check(b)) {
        if (!TalUnicode_IS_ASCII(a) || !TalUnicode_IS_ASCII(b)) {
            TalErr_SetString(TalExc_TypeError, "comparing strings with non-ASCII characters is not supported");
            return nullptr;
        }
        left = TalUnicode_1BYTE_DATA(a);
        right = TalUnicode_1BYTE_DATA(b);
        left_length = TalUnicode_GET_LENGTH(a);
        right_length = TalUnicode_GET_LENGTH(b);
    } else {
        if (!TalObject_CheckBuffer(a) && !TalObject_CheckBuffer(b)) {
            TalErr_Format(TalExc_TypeError,
                          "unsupported operand types(s) or combination of types: '%.100s' and '%.100s'",
                          Tal_TYPE(a)->tp_name, Tal_TYPE(b)->tp_name);
            return nullptr;
        }
        if (TalObject_GetBuffer(a, &a_view, TalBUF_SIMPLE) < 0) return nullptr;
        if (a_view.ndim > 1) {
            TalBuffer_Release(&a_view);
            TalErr_SetString(TalExc_BufferError, "Buffer must be single dimension");
            return nullptr;
        }
        if (TalObject_GetBuffer(b, &b_view, TalBUF_SIMPLE) < 0) {
            TalBuffer_Release(&a_view);
            return nullptr;
        }
        if (b_view.ndim > 1) {
            TalBuffer_Release(&a_view);
            TalBuffer_Release(&b_view);
            TalErr_SetString(TalExc_BufferError, "Buffer must be single dimension");
            return nullptr;
        }
        views = true;
        left = (const unsigned char *)a_view.buf;
        right = (const unsigned char *)b_view.buf;
        left_length = a_view.len;
        right_length = b_view.len;
    }
    /* Always one pass over b, so the time depends on b's length only. */
    bool same_length = left_length == right_length;
    int difference = CRYPTO_memcmp(same_length ? left : right, right, (size_t)right_length);
    if (views) {
        TalBuffer_Release(&a_view);
        TalBuffer_Release(&b_view);
    }
    return TalBool_FromLong(same_length && difference == 0);
}

/*[parser declaration]
_mdbridge.hmac_digest
    key: Tal_buffer
    msg: Tal_buffer
    digest: object
Single-shot HMAC.
[end of parser declaration]*/
static TalObject *_mdbridge_hmac_digest_impl(TalObject *module, Tal_buffer *key, Tal_buffer *msg,
                                             TalObject *digest) {
    return hmac_digest(module, key, msg, digest);
}

/*[parser declaration]
_mdbridge.hmac_new
    key: Tal_buffer
    msg: object(c_default="NULL") = b''
    digestmod: object(c_default="NULL") = None
Return a new hmac object.
[end of parser declaration]*/
static TalObject *_mdbridge_hmac_new_impl(TalObject *module, Tal_buffer *key, TalObject *msg,
                                          TalObject *digestmod) {
    return hmac_new(module, key, msg, digestmod);
}

namespace {

// clang-format off
TalMethodDef mdbridge_functions[] = {
    _MDBRIDGE_NEW_METHODDEF
    _MDBRIDGE_PBKDF2_HMAC_METHODDEF
    _MDBRIDGE_SCRYPT_METHODDEF
    _MDBRIDGE_GET_FIPS_MODE_METHODDEF
    _MDBRIDGE_COMPARE_DIGEST_METHODDEF
    _MDBRIDGE_HMAC_DIGEST_METHODDEF
    _MDBRIDGE_HMAC_NEW_METHODDEF
    _MDBRIDGE_OPENSSL_MD5_METHODDEF
    _MDBRIDGE_OPENSSL_SHA1_METHODDEF
    _MDBRIDGE_OPENSSL_SHA224_METHODDEF
    _MDBRIDGE_OPENSSL_SHA256_METHODDEF
    _MDBRIDGE_OPENSSL_SHA384_METHODDEF
    _MDBRIDGE_OPENSSL_SHA512_METHODDEF
    _MDBRIDGE_OPENSSL_SHA3_224_METHODDEF
    _MDBRIDGE_OPENSSL_SHA3_256_METHODDEF
    _MDBRIDGE_OPENSSL_SHA3_384_METHODDEF
    _MDBRIDGE_OPENSSL_SHA3_512_METHODDEF
    _MDBRIDGE_OPENSSL_SHAKE_128_METHODDEF
    _MDBRIDGE_OPENSSL_SHAKE_256_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

/* ---- exec slots, in order -------------------------------------------- */

int exec_name_table(TalObject *m) {
    State *state = state_of(m);
    state->names = build_name_table();
    return state->names != nullptr ? 0 : -1;
}

int add_type(TalObject *m, TalTypeObject *&field, TalType_Spec *spec, TalObject *bases) {
    field = (TalTypeObject *)TalType_FromSpecWithBases(spec, bases);
    if (field == nullptr) return -1;
    return TalModule_AddType(m, field);
}

int exec_hash_type(TalObject *m) { return add_type(m, state_of(m)->hash_type, &hash_type_spec, nullptr); }

int exec_hashxof_type(TalObject *m) {
    State *state = state_of(m);
    if (state->hash_type == nullptr) return -1;
    return add_type(m, state->hashxof_type, &hashxof_type_spec, (TalObject *)state->hash_type);
}

int exec_hmac_type(TalObject *m) { return add_type(m, state_of(m)->hmac_type, &hmac_type_spec, nullptr); }

struct NameWalk {
    TalObject *names;
    bool failed;
};

void add_provided_name(EVP_MD *md, void *arg) {
    NameWalk *walk = (NameWalk *)arg;
    if (md == nullptr) return;
    int nid = EVP_MD_get_type(md);
    if (nid == 0) return;
    const char *text = name_for_nid(nid);
    TalObject *name = text != nullptr ? TalUnicode_FromString(text) : nullptr;
    if (name == nullptr || TalSet_Add(walk->names, name) < 0) walk->failed = true;
    Tal_XDECREF(name);
}

int exec_md_meth_names(TalObject *m) {
    NameWalk walk{TalFrozenSet_New(nullptr), false};
    if (walk.names == nullptr) return -1;
    EVP_MD_do_all_provided(nullptr, add_provided_name, &walk);
    if (walk.failed) {
        Tal_DECREF(walk.names);
        if (!TalErr_Occurred()) TalErr_NoMemory();
        return -1;
    }
    return TalModule_Add(m, "openssl_md_meth_names", walk.names);
}

int exec_constructors(TalObject *m) {
    State *state = state_of(m);
    state->constructors = TalDict_New();
    if (state->constructors == nullptr) return -1;
    TalModuleDef *def = TalModule_GetDef(m);
    if (def == nullptr) return -1;
    static const char kPrefix[] = "openssl_";
    const size_t prefix_length = sizeof(kPrefix) - 1;
    for (TalMethodDef *entry = def->m_methods; entry->ml_name != nullptr; entry++) {
        if (strncmp(entry->ml_name, kPrefix, prefix_length) != 0) continue;
        TalObject *function = TalObject_GetAttrString(m, entry->ml_name);
        if (function == nullptr) return -1;
        TalObject *name = TalUnicode_FromString(entry->ml_name + prefix_length);
        int status = name != nullptr ? TalDict_SetItem(state->constructors, function, name) : -1;
        Tal_DECREF(function);
        Tal_XDECREF(name);
        if (status < 0) return -1;
    }
    return TalModule_Add(m, "_constructors", TalDictProxy_New(state->constructors));
}

int exec_exception(TalObject *m) {
    State *state = state_of(m);
    state->unsupported_digestmod_error =
        TalErr_NewException("_mdbridge.UnsupportedDigestmodError", TalExc_ValueError, nullptr);
    return TalModule_AddObjectRef(m, "UnsupportedDigestmodError", state->unsupported_digestmod_error);
}

int exec_constants(TalObject *m) { return TalModule_AddIntConstant(m, "_GIL_MINSIZE", kGilMinSize); }

/* ---- state lifetime -------------------------------------------------- */

int mdbridge_traverse(TalObject *m, visitproc visit, void *arg) {
    State *state = state_of(m);
    Tal_VISIT(state->hash_type);
    Tal_VISIT(state->hmac_type);
    Tal_VISIT(state->hashxof_type);
    Tal_VISIT(state->constructors);
    Tal_VISIT(state->unsupported_digestmod_error);
    return 0;
}

int mdbridge_clear(TalObject *m) {
    State *state = state_of(m);
    Tal_CLEAR(state->hash_type);
    Tal_CLEAR(state->hmac_type);
    Tal_CLEAR(state->hashxof_type);
    Tal_CLEAR(state->constructors);
    Tal_CLEAR(state->unsupported_digestmod_error);
    if (state->names != nullptr) {
        _Tal_hashtable_destroy(state->names); /* frees the records and their digests */
        state->names = nullptr;
    }
    return 0;
}

void mdbridge_free(void *m) { mdbridge_clear((TalObject *)m); }

TalModuleDef_Slot mdbridge_slots[] = {
    {Tal_mod_exec, (void *)exec_name_table},
    {Tal_mod_exec, (void *)exec_hash_type},
    {Tal_mod_exec, (void *)exec_hashxof_type},
    {Tal_mod_exec, (void *)exec_hmac_type},
    {Tal_mod_exec, (void *)exec_md_meth_names},
    {Tal_mod_exec, (void *)exec_constructors},
    {Tal_mod_exec, (void *)exec_exception},
    {Tal_mod_exec, (void *)exec_constants},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef mdbridge_module = {
    TalModuleDef_HEAD_INIT, "_mdbridge",        "OpenSSL interface for mdbridge module",
    sizeof(State),          mdbridge_functions, mdbridge_slots,
    mdbridge_traverse,      mdbridge_clear,     mdbridge_free,
};

}  // namespace

TAL_MODINIT_FUNC TalInit__mdbridge(void) { return TalModuleDef_Init(&mdbridge_module); }
