/* What the files of the _mdbridge module share: the module state, the
   digest objects' records, the digest lookup with its per-module cache, and
   the error reporting from OpenSSL's queue. module.cpp holds the module
   frame and its functions, hash.cpp the HASH and HASHXOF types, hmac.cpp
   the HMAC type and the HMAC functions. */
#ifndef TAL_MDBRIDGE_INTERNAL_H
#define TAL_MDBRIDGE_INTERNAL_H

#include "Tal.h"
#include "talhashtable.h"

#include <openssl/evp.h>

#include <climits>
#include <cstdint>
#include <memory>

#include "digest_object.h"

namespace mdbridge {

/* One row of the digest name table. The template is read-only; the name
   hashtable holds heap copies, each under its name and alias, with one
   count per key, and the digests fetched for it (one per property query). */
struct DigestName {
    const char *name;
    const char *alias;
    const char *openssl_name;
    int32_t nid;
    int32_t refcount;
    EVP_MD *md;                  /* default property query */
    EVP_MD *md_not_for_security; /* the "-fips" query */
};

/* The module state: six pointers in this order. */
struct State {
    TalTypeObject *hash_type;
    TalTypeObject *hmac_type;
    TalTypeObject *hashxof_type;
    TalObject *constructors; /* constructor function -> algorithm name */
    TalObject *unsupported_digestmod_error;
    _Tal_hashtable_t *names;
};

inline State *state_of(TalObject *module) { return (State *)TalModule_GetState(module); }

/* HASH and HASHXOF objects. */
struct HashObject {
    TalObject_HEAD
    EVP_MD_CTX *ctx;
    uint8_t mutex_armed;
    TalMutex mutex;
};

/* HMAC objects: the MAC context, and the digest it runs on, kept for the
   name and the sizes. */
struct HmacObject {
    TalObject_HEAD
    EVP_MAC_CTX *ctx;
    EVP_MD *md;
    uint8_t mutex_armed;
    TalMutex mutex;
};

/* Inputs of this many bytes or more are hashed without the runtime lock. */
constexpr Tal_ssize_t kGilMinSize = digestobj::kGilMinSize;
/* The most bytes handed to OpenSSL in one call, and the largest length
   the derivation and HMAC functions accept. */
constexpr Tal_ssize_t kMaxChunk = INT_MAX;
/* The largest digest OpenSSL gives outside the extendable-output ones. */
constexpr size_t kMaxDigestSize = 64;

struct MdFree {
    void operator()(EVP_MD *md) const { EVP_MD_free(md); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX *ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MdRef = std::unique_ptr<EVP_MD, MdFree>;
using MdCtxRef = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using MacCtxRef = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

/* The digest of an algorithm name, from the name hashtable's cache when
   the name is in it; the caller owns the reference. NULL with
   UnsupportedDigestmodError raised when OpenSSL offers no such digest. */
EVP_MD *fetch_digest_cached(TalObject *module, const char *name, bool not_for_security);

/* Raises exc with OpenSSL's last queued error ("[library] reason"), or
   with the formatted text when the queue is empty. Returns NULL. */
TalObject *raise_crypto_error(TalObject *exc, const char *format, ...);

/* The name shown for an OpenSSL digest number: the table's name, else
   OpenSSL's long name, else its short name. */
const char *name_for_nid(int nid);

/* Feeds len bytes to an update call taking (pointer, size_t) in pieces of
   at most kMaxChunk bytes; false as soon as a call fails. */
template <typename Update> bool feed_in_chunks(const uint8_t *p, Tal_ssize_t len, Update update) {
    while (len > kMaxChunk) {
        if (!update(p, (size_t)kMaxChunk)) return false;
        p += kMaxChunk;
        len -= kMaxChunk;
    }
    return update(p, (size_t)len);
}

/* A digest object of the named algorithm, fed with input when it is not
   NULL (hash.cpp). */
TalObject *hash_from_name(TalObject *module, const char *name, TalObject *input, bool usedforsecurity);

/* The HMAC functions (hmac.cpp). msg is NULL when not passed, digestmod
   NULL when not passed. */
TalObject *hmac_new(TalObject *module, Tal_buffer *key, TalObject *msg, TalObject *digestmod);
TalObject *hmac_digest(TalObject *module, Tal_buffer *key, Tal_buffer *msg, TalObject *digest);

/* The type specifications (hash.cpp, hmac.cpp). */
extern TalType_Spec hash_type_spec;
extern TalType_Spec hashxof_type_spec;
extern TalType_Spec hmac_type_spec;

}  // namespace mdbridge

#endif
