/* HMAC (RFC 2104) over the kit's hashes: a streaming unit that keeps the
   inner hash (already fed with the key xor ipad) and the outer hash (fed
   with the key xor opad), and the one-shot functions built on it. Each
   kind reaches its hash through a small table of operations. */
#include "kit_internal.h"

namespace hashkit {

using namespace detail;

namespace {

/* One hash seen through type-erased operations. */
struct HashOps {
    // kind is the key hash_for matches on, so each row of kHashes needs a different value.
    uint8_t kind;
    // The length a key is brought to before it is xored into a pad. hmac_create's local arrays
    // hold 144 bytes, so no row may exceed that.
    uint32_t block_len;
    // Can be smaller than what digest writes: the SHA-224 row has 28 here, while its digest
    // function fills 32 bytes.
    uint32_t digest_len;
    // create and copy give nullptr when memory runs out, and the callers below test for it.
    void *(*create)();
    Status (*update)(void *, const uint8_t *, uint32_t);
    void (*digest)(const void *, uint8_t *);
    void *(*copy)(const void *);
    void (*destroy)(void *);
};

// The hash functions are template arguments, so each instantiation yields plain static functions
// whose addresses fit the pointers in HashOps. The casts are unchecked: a state may only be handed
// to the row that created it.
template <typename S, S *(*Create)(), Status (*Update)(S *, const uint8_t *, uint32_t),
          void (*Digest)(const S *, uint8_t *), S *(*Copy)(const S *), void (*Free)(S *)>
struct Erase {
    static void *create() { return Create(); }
    static Status update(void *s, const uint8_t *p, uint32_t n) { return Update((S *)s, p, n); }
    static void digest(const void *s, uint8_t *out) { Digest((const S *)s, out); }
    static void *copy(const void *s) { return Copy((const S *)s); }
    static void destroy(void *s) { Free((S *)s); }
};

// Erase needs a create function without arguments, so the algorithm code is fixed at compile time
// here.
template <uint8_t Code> Sha3 *sha3_create_code() { return sha3_create(Code); }

/* Unkeyed BLAKE2 with the largest digest, as the hash inside HMAC. */
Blake2b *blake2b_plain() {
    uint8_t zeros[16] = {};
    // In field order: digest length 64, no key, fanout 1, depth 1, and zero for the leaf, node and
    // inner fields, which is plain sequential hashing. Salt and personalisation are pointers to 16
    // bytes each, hence the array.
    Blake2Params p = {64, 0, 1, 1, 0, 0, 0, 0, zeros, zeros};
    return blake2b_create(p, false, nullptr);
}
Blake2s *blake2s_plain() {
    uint8_t zeros[8] = {};
    Blake2Params p = {32, 0, 1, 1, 0, 0, 0, 0, zeros, zeros};
    return blake2s_create(p, false, nullptr);
}
// These wrappers drop the returned digest length, because the digest slot in HashOps returns void.
void blake2b_out(const Blake2b *s, uint8_t *out) { blake2b_digest(s, out); }
void blake2s_out(const Blake2s *s, uint8_t *out) { blake2s_digest(s, out); }

// The block and digest lengths are typed in by hand for each row and must agree with the hash
// behind E, as nothing here checks them.
template <typename E> constexpr HashOps ops(uint8_t kind, uint32_t block, uint32_t digest) {
    return {kind, block, digest, E::create, E::update, E::digest, E::copy, E::destroy};
}

using EMd5 = Erase<Md5, md5_create, md5_update, md5_digest, md5_copy, md5_free>;
using ESha1 = Erase<Sha1, sha1_create, sha1_update, sha1_digest, sha1_copy, sha1_free>;
using ESha224 = Erase<Sha256, sha224_create, sha256_update, sha256_digest, sha256_copy, sha256_free>;
using ESha256 = Erase<Sha256, sha256_create, sha256_update, sha256_digest, sha256_copy, sha256_free>;
using ESha384 = Erase<Sha512, sha384_create, sha512_update, sha512_digest, sha512_copy, sha512_free>;
using ESha512 = Erase<Sha512, sha512_create, sha512_update, sha512_digest, sha512_copy, sha512_free>;
template <uint8_t Code>
using ESha3 = Erase<Sha3, sha3_create_code<Code>, sha3_update, sha3_digest, sha3_copy, sha3_free>;
using EBlake2s = Erase<Blake2s, blake2s_plain, blake2s_update, blake2s_out, blake2s_copy, blake2s_free>;
using EBlake2b = Erase<Blake2b, blake2b_plain, blake2b_update, blake2b_out, blake2b_copy, blake2b_free>;

/* The digest functions of the 256- and 512-bit SHA-2 layouts write the
   whole state; HMAC needs exactly the digest, so those kinds digest into a
   scratch buffer first (see hash_finish). */
const HashOps kHashes[] = {
    ops<EMd5>(kHmacMd5, 64, 16),
    ops<ESha1>(kHmacSha1, 64, 20),
    ops<ESha224>(kHmacSha224, 64, 28),
    ops<ESha256>(kHmacSha256, 64, 32),
    ops<ESha384>(kHmacSha384, 128, 48),
    ops<ESha512>(kHmacSha512, 128, 64),
    ops<ESha3<kSha3_224>>(kHmacSha3_224, 144, 28),
    ops<ESha3<kSha3_256>>(kHmacSha3_256, 136, 32),
    ops<ESha3<kSha3_384>>(kHmacSha3_384, 104, 48),
    ops<ESha3<kSha3_512>>(kHmacSha3_512, 72, 64),
    ops<EBlake2s>(kHmacBlake2s, 64, 32),
    ops<EBlake2b>(kHmacBlake2b, 128, 64),
};

// Searches by kind instead of indexing, because the codes have a gap: BLAKE2b is kind 12 but sits
// at index 11. Kind 11 and anything above 12 give nullptr.
const HashOps *hash_for(uint8_t kind) {
    for (const HashOps &h : kHashes)
        if (h.kind == kind) return &h;
    return nullptr;
}

/* The digest of state, exactly digest_len bytes into out. */
void hash_finish(const HashOps *h, const void *state, uint8_t *out) {
    // Large enough for the longest digest in the table. Writing straight to out would put 32 bytes
    // into a 28-byte buffer for SHA-224.
    uint8_t full[64];
    h->digest(state, full);
    memcpy(out, full, h->digest_len);
}

}  // namespace

// Owns both hash states, while hash points into the static table and is not freed. After creation
// only inner takes input; outer stays as it was right after its pad.
struct Hmac {
    const HashOps *hash;
    void *inner;
    void *outer;
};

// Accepts a unit with either state missing, so hmac_create and hmac_copy can use it to clean up
// after a partial allocation.
void hmac_free(Hmac *s) {
    if (s == nullptr) return;
    if (s->inner != nullptr) s->hash->destroy(s->inner);
    if (s->outer != nullptr) s->hash->destroy(s->outer);
    delete s;
}

Status hmac_create(uint8_t kind, const uint8_t *key, uint32_t key_len, Hmac **out) {
    const HashOps *h = hash_for(kind);
    if (h == nullptr) return kInvalidAlgorithm;
    // If the Hmac allocation fails, the initialiser is not evaluated, so no hash states are left
    // behind on the next line's return.
    Hmac *s = new (std::nothrow) Hmac{h, h->create(), h->create()};
    if (s == nullptr) return kOutOfMemory;
    if (s->inner == nullptr || s->outer == nullptr) {
        hmac_free(s);
        return kOutOfMemory;
    }
    /* A key longer than the block is replaced by its digest. */
    uint8_t block[144] = {};
    // block starts zeroed, so whatever goes in is already zero-padded. With SHA-256 a 64-byte key
    // is used as it is, while a 65-byte key becomes 32 digest bytes followed by 32 zeros.
    if (key_len > h->block_len) {
        void *k = h->create();
        if (k == nullptr) {
            hmac_free(s);
            return kOutOfMemory;
        }
        h->update(k, key, key_len);
        hash_finish(h, k, block);
        h->destroy(k);
    } else if (key_len > 0) {
        // Skipped for an empty key, so key may be null when key_len is 0; the block then stays all
        // zeros.
        memcpy(block, key, key_len);
    }
    uint8_t pad[144];
    // The pad covers the full block, padding included, so each state absorbs exactly one block
    // before any message byte.
    for (uint32_t i = 0; i < h->block_len; i++) pad[i] = block[i] ^ 0x36;
    h->update(s->inner, pad, h->block_len);
    for (uint32_t i = 0; i < h->block_len; i++) pad[i] = block[i] ^ 0x5c;
    h->update(s->outer, pad, h->block_len);
    memset(block, 0, sizeof block);
    memset(pad, 0, sizeof pad);
    *out = s;
    return kOk;
}

Status hmac_update(Hmac *s, const uint8_t *data, uint32_t len) { return s->hash->update(s->inner, data, len); }

// Computes H(outer pad, H(inner pad, message)). Finishing leaves inner unchanged and the outer
// step runs on a copy, so s can take more input afterwards. The copy is made before out is
// written, which leaves out untouched on kOutOfMemory.
Status hmac_digest(const Hmac *s, uint8_t out[64]) {
    const HashOps *h = s->hash;
    uint8_t inner[64];
    hash_finish(h, s->inner, inner);
    void *outer = h->copy(s->outer);
    if (outer == nullptr) return kOutOfMemory;
    h->update(outer, inner, h->digest_len);
    hash_finish(h, outer, out);
    h->destroy(outer);
    return kOk;
}

// Duplicates both states, so the copy can continue separately from the same message prefix without
// needing the key again.
Hmac *hmac_copy(const Hmac *s) {
    Hmac *c = new (std::nothrow) Hmac{s->hash, s->hash->copy(s->inner), s->hash->copy(s->outer)};
    if (c == nullptr) return nullptr;
    if (c->inner == nullptr || c->outer == nullptr) {
        hmac_free(c);
        return nullptr;
    }
    return c;
}

uint32_t hmac_digest_len(const Hmac *s) { return s->hash->digest_len; }

namespace {

// Every path after a successful create reaches hmac_free, and out is written only by hmac_digest,
// so a failure leaves it as it was.
Status one_shot(uint8_t kind, uint8_t *out, const uint8_t *key, uint32_t key_len, const uint8_t *msg,
                uint32_t msg_len) {
    Hmac *s = nullptr;
    Status status = hmac_create(kind, key, key_len, &s);
    if (status != kOk) return status;
    status = hmac_update(s, msg, msg_len);
    if (status == kOk) status = hmac_digest(s, out);
    hmac_free(s);
    return status;
}

}  // namespace

// The public one-shots differ only in name and kind. The caller's out needs just that kind's
// digest length, such as 20 bytes for SHA-1.
#define HASHKIT_ONE_SHOT(name, kind) \
    Status name(uint8_t *out, const uint8_t *key, uint32_t key_len, const uint8_t *msg, uint32_t msg_len) { \
        return one_shot(kind, out, key, key_len, msg, msg_len); \
    }

HASHKIT_ONE_SHOT(hmac_md5, kHmacMd5)
HASHKIT_ONE_SHOT(hmac_sha1, kHmacSha1)
HASHKIT_ONE_SHOT(hmac_sha224, kHmacSha224)
HASHKIT_ONE_SHOT(hmac_sha256, kHmacSha256)
HASHKIT_ONE_SHOT(hmac_sha384, kHmacSha384)
HASHKIT_ONE_SHOT(hmac_sha512, kHmacSha512)
HASHKIT_ONE_SHOT(hmac_sha3_224, kHmacSha3_224)
HASHKIT_ONE_SHOT(hmac_sha3_256, kHmacSha3_256)
HASHKIT_ONE_SHOT(hmac_sha3_384, kHmacSha3_384)
HASHKIT_ONE_SHOT(hmac_sha3_512, kHmacSha3_512)
HASHKIT_ONE_SHOT(hmac_blake2s, kHmacBlake2s)
HASHKIT_ONE_SHOT(hmac_blake2b, kHmacBlake2b)

#undef HASHKIT_ONE_SHOT

}  // namespace hashkit
