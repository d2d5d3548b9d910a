/* The hash kit: streaming MD5, SHA-1, SHA-2, SHA-3/SHAKE and BLAKE2 states
   and HMAC over them, in portable C++ (no processor-specific code). Words
   are loaded and stored in each algorithm's own byte order, so the results
   do not depend on the host.

   Every state comes from a create call and goes back through the matching
   free. Updates take at most 2^32 - 1 bytes per call and report kOk, or
   kMaxLengthExceeded when the total input would pass the algorithm's limit
   (the state is then unchanged). A digest never changes the state: more
   input may follow and the digest may be taken again. Copies are
   independent. Create and copy return nullptr when memory runs out. */
#ifndef TALVO_HASHKIT_H
#define TALVO_HASHKIT_H

#include <cstddef>
#include <cstdint>

namespace hashkit {

enum Status : uint8_t {
    kOk = 0,
    kInvalidAlgorithm = 1,
    kInvalidLength = 2,
    kMaxLengthExceeded = 3,
    kOutOfMemory = 4,
};

/* ---- MD5 (RFC 1321) and SHA-1 (FIPS 180-4), 64-byte blocks ---------- */

struct Md5;
Md5 *md5_create();
Status md5_update(Md5 *s, const uint8_t *data, uint32_t len);
void md5_digest(const Md5 *s, uint8_t out[16]);
Md5 *md5_copy(const Md5 *s);
void md5_free(Md5 *s);

struct Sha1;
Sha1 *sha1_create();
Status sha1_update(Sha1 *s, const uint8_t *data, uint32_t len);
void sha1_digest(const Sha1 *s, uint8_t out[20]);
Sha1 *sha1_copy(const Sha1 *s);
void sha1_free(Sha1 *s);

/* ---- SHA-2 (FIPS 180-4) ----------------------------------------------
   One state per layout: Sha256 holds SHA-224 or SHA-256 (32-bit words),
   Sha512 holds SHA-384 or SHA-512 (64-bit words). The digest writes the
   whole finished state (32 or 64 bytes); SHA-224 and SHA-384 digests are
   its first 28 and 48 bytes. */

struct Sha256;
Sha256 *sha224_create();
Sha256 *sha256_create();
Status sha256_update(Sha256 *s, const uint8_t *data, uint32_t len);
void sha256_digest(const Sha256 *s, uint8_t out[32]);
Sha256 *sha256_copy(const Sha256 *s);
void sha256_free(Sha256 *s);

struct Sha512;
Sha512 *sha384_create();
Sha512 *sha512_create();
Status sha512_update(Sha512 *s, const uint8_t *data, uint32_t len);
void sha512_digest(const Sha512 *s, uint8_t out[64]);
Sha512 *sha512_copy(const Sha512 *s);
void sha512_free(Sha512 *s);

/* ---- SHA-3 and SHAKE (FIPS 202) --------------------------------------
   Algorithm codes: SHA3-256 8, SHA3-224 9, SHA3-384 10, SHA3-512 11,
   SHAKE128 12, SHAKE256 13; create returns nullptr for any other code. */

enum Sha3Code : uint8_t {
    kSha3_256 = 8,
    kSha3_224 = 9,
    kSha3_384 = 10,
    kSha3_512 = 11,
    kShake128 = 12,
    kShake256 = 13,
};

struct Sha3;
Sha3 *sha3_create(uint8_t code);
Status sha3_update(Sha3 *s, const uint8_t *data, uint32_t len);
/* SHA3 states only: writes hash_len(s) bytes (at most 64). */
void sha3_digest(const Sha3 *s, uint8_t *out);
/* SHAKE states only: writes len bytes of output for the input so far. */
void sha3_squeeze(const Sha3 *s, uint8_t *out, uint32_t len);
uint8_t sha3_code(const Sha3 *s);
uint32_t sha3_block_len(const Sha3 *s); /* the rate in bytes */
uint32_t sha3_hash_len(const Sha3 *s);  /* 0 for SHAKE */
bool sha3_is_shake(const Sha3 *s);
Sha3 *sha3_copy(const Sha3 *s);
void sha3_free(Sha3 *s);

/* ---- BLAKE2b and BLAKE2s (RFC 7693) ----------------------------------
   The parameter block of either variant. The salt and personalisation
   point to 16 bytes each for BLAKE2b and 8 bytes each for BLAKE2s; the
   node offset takes 48 bits in BLAKE2s. A key of key_length bytes is fed
   as a first block, zero-padded. */

struct Blake2Params {
    uint8_t digest_length;
    uint8_t key_length;
    uint8_t fanout;
    uint8_t depth;
    uint32_t leaf_length;
    uint64_t node_offset;
    uint8_t node_depth;
    uint8_t inner_length;
    const uint8_t *salt;
    const uint8_t *personal;
};

/* The parameters a state was made with (salt and personalisation point
   into the state). */
struct Blake2Info {
    uint8_t digest_length;
    uint8_t key_length;
    uint8_t fanout;
    uint8_t depth;
    uint32_t leaf_length;
    uint64_t node_offset;
    uint8_t node_depth;
    uint8_t inner_length;
    bool last_node;
};

constexpr uint32_t kBlake2bBlockLen = 128, kBlake2bMaxDigest = 64, kBlake2bMaxKey = 64, kBlake2bSaltLen = 16;
constexpr uint32_t kBlake2sBlockLen = 64, kBlake2sMaxDigest = 32, kBlake2sMaxKey = 32, kBlake2sSaltLen = 8;

/* nullptr also for a digest length of 0 or above the maximum, or a key
   longer than the maximum. */
struct Blake2b;
Blake2b *blake2b_create(const Blake2Params &p, bool last_node, const uint8_t *key);
Status blake2b_update(Blake2b *s, const uint8_t *data, uint32_t len);
uint8_t blake2b_digest(const Blake2b *s, uint8_t out[64]); /* returns the digest length */
Blake2Info blake2b_info(const Blake2b *s);
Blake2b *blake2b_copy(const Blake2b *s);
void blake2b_free(Blake2b *s);

struct Blake2s;
Blake2s *blake2s_create(const Blake2Params &p, bool last_node, const uint8_t *key);
Status blake2s_update(Blake2s *s, const uint8_t *data, uint32_t len);
uint8_t blake2s_digest(const Blake2s *s, uint8_t out[32]);
Blake2Info blake2s_info(const Blake2s *s);
Blake2s *blake2s_copy(const Blake2s *s);
void blake2s_free(Blake2s *s);

/* ---- HMAC (RFC 2104) -------------------------------------------------
   Kinds: MD5 0, SHA-1 1, SHA-224 2, SHA-256 3, SHA-384 4, SHA-512 5,
   SHA3-224 6, SHA3-256 7, SHA3-384 8, SHA3-512 9, BLAKE2s-256 10,
   BLAKE2b-512 12 (11 is not a kind). The BLAKE2 kinds use the unkeyed hash
   with its largest digest inside the RFC 2104 construction. */

enum HmacKind : uint8_t {
    kHmacMd5 = 0,
    kHmacSha1 = 1,
    kHmacSha224 = 2,
    kHmacSha256 = 3,
    kHmacSha384 = 4,
    kHmacSha512 = 5,
    kHmacSha3_224 = 6,
    kHmacSha3_256 = 7,
    kHmacSha3_384 = 8,
    kHmacSha3_512 = 9,
    kHmacBlake2s = 10,
    kHmacBlake2b = 12,
};

struct Hmac;
/* kOk and *out set, kInvalidAlgorithm, or kOutOfMemory. */
Status hmac_create(uint8_t kind, const uint8_t *key, uint32_t key_len, Hmac **out);
Status hmac_update(Hmac *s, const uint8_t *data, uint32_t len);
/* Writes the kind's digest length (at most 64 bytes). */
Status hmac_digest(const Hmac *s, uint8_t out[64]);
Hmac *hmac_copy(const Hmac *s);
void hmac_free(Hmac *s);
uint32_t hmac_digest_len(const Hmac *s);

/* One-shot HMACs: write the digest length of the algorithm into out;
   kOk, or kOutOfMemory with out untouched. */
Status hmac_md5(uint8_t *out, const uint8_t *key, uint32_t key_len, const uint8_t *msg, uint32_t msg_len);
Status hmac_sha1(uint8_t *out, const uint8_t *key, uint32_t key_len, const uint8_t *msg, uint32_t msg_len);
Status hmac_sha224(uint8_t *out, const uint8_t *key, uint32_t key_len, const uint8_t *msg, uint32_t msg_len);
Status hmac_sha256(uint8_t *out, const uint8_t *key, uint32_t key_len, const uint8_t *msg, uint32_t msg_len);
Status hmac_sha384(uint8_t *out, const uint8_t *key, uint32_t key_len, const uint8_t *msg, uint32_t msg_len);
Status hmac_sha512(uint8_t *out, const uint8_t *key, uint32_t key_len, const uint8_t *msg, uint32_t msg_len);
Status hmac_sha3_224(uint8_t *out, const uint8_t *key, uint32_t key_len, const uint8_t *msg, uint32_t msg_len);
Status hmac_sha3_256(uint8_t *out, const uint8_t *key, uint32_t key_len, const uint8_t *msg, uint32_t msg_len);
Status hmac_sha3_384(uint8_t *out, const uint8_t *key, uint32_t key_len, const uint8_t *msg, uint32_t msg_len);
Status hmac_sha3_512(uint8_t *out, const uint8_t *key, uint32_t key_len, const uint8_t *msg, uint32_t msg_len);
Status hmac_blake2s(uint8_t *out, const uint8_t *key, uint32_t key_len, const uint8_t *msg, uint32_t msg_len);
Status hmac_blake2b(uint8_t *out, const uint8_t *key, uint32_t key_len, const uint8_t *msg, uint32_t msg_len);

}  // namespace hashkit

#endif
