/* SHA-3 and SHAKE (FIPS 202): the Keccak-f[1600] permutation over 25
   little-endian lanes, a sponge with the rate of each algorithm, and the
   domain suffixes 0x06 (SHA3) and 0x1f (SHAKE). Finishing works on a copy
   of the sponge, so the state stays as it was. */
#include "kit_internal.h"

namespace hashkit {

using namespace detail;

// State of one sponge together with the parameters of its algorithm, so the functions that take it
// need no algorithm argument. Full blocks go into lanes; the bytes that don't yet make a block
// wait in buf.
struct Sha3 {
    uint64_t lanes[25];
    uint8_t buf[168]; /* a partial block of at most the largest rate */
    // Below rate whenever sha3_update returns, since a full buffer is absorbed at once.
    // finish_absorb needs that free byte for the suffix.
    uint32_t fill;
    uint64_t total; /* bytes absorbed, limited to 2^64 - 1 */
    // Block size in bytes. Each rate in kShapes is a multiple of 8, so a block is a whole number
    // of lanes.
    uint32_t rate;
    uint32_t hash_len;
    uint8_t code;
    uint8_t suffix;
};

namespace {

const uint64_t kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000, 0x000000000000808b,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008a, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000a, 0x000000008000808b, 0x800000000000008b, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

/* Lane order of the combined rho and pi steps, and their rotations. */
constexpr int kPiLane[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                             15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};
// Paired by index with kPiLane: for i = 0 the content of lane 1 moves to lane 10, rotated by 1.
constexpr int kRho[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                          27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};

// Permutes the 25 lanes in place, with the lane at column x and row y stored in a[x + 5y].
void keccak_f(uint64_t a[25]) {
    for (int round = 0; round < 24; round++) {
        uint64_t c[5];
#pragma GCC unroll 5
        // All five column parities are taken before any lane changes; the next loop needs the old
        // ones.
        for (int x = 0; x < 5; x++) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
        for (int x = 0; x < 5; x++) {
            uint64_t d = c[(x + 4) % 5] ^ rotl64(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
            for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
        }
        // The moves form one cycle through the 24 lanes other than lane 0, starting at lane 1.
        // Each step saves the lane it is about to overwrite and passes it on, so no second array
        // is needed. Lane 0 neither moves nor rotates.
        uint64_t carry = a[1];
#pragma GCC unroll 24
        for (int i = 0; i < 24; i++) {
            int j = kPiLane[i];
            uint64_t t = a[j];
            a[j] = rotl64(carry, kRho[i]);
            carry = t;
        }
#pragma GCC unroll 5
        for (int y = 0; y < 25; y += 5) {
            uint64_t row[5];
#pragma GCC unroll 5
            // The row is copied because columns 3 and 4 combine with columns 0 and 1, which have
            // been overwritten by then.
            for (int x = 0; x < 5; x++) row[x] = a[y + x];
#pragma GCC unroll 5
            for (int x = 0; x < 5; x++) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
        }
        a[0] ^= kRoundConstants[round];
    }
}

// Only the first rate / 8 lanes meet the input. With a rate of 136 that is 17 lanes; the other 8
// change through the permutation alone.
void absorb_block(uint64_t lanes[25], const uint8_t *p, uint32_t rate) {
    for (uint32_t i = 0; i < rate / 8; i++) lanes[i] ^= load_le64(p + 8 * i);
    keccak_f(lanes);
}

struct Sha3Shape {
    uint8_t code;
    uint32_t rate;
    uint32_t hash_len;
    uint8_t suffix;
};

// For the SHA-3 entries the rate is 200 minus twice the digest length, as in 200 - 2 * 32 = 136. A
// hash_len of 0 marks an algorithm with free output length, and sha3_is_shake relies on it.
const Sha3Shape kShapes[] = {
    {kSha3_256, 136, 32, 0x06}, {kSha3_224, 144, 28, 0x06}, {kSha3_384, 104, 48, 0x06},
    {kSha3_512, 72, 64, 0x06},  {kShake128, 168, 0, 0x1f},  {kShake256, 136, 0, 0x1f},
};

/* Pads and absorbs the last block into lanes (a copy of the state's). */
void finish_absorb(const Sha3 *s, uint64_t lanes[25]) {
    uint8_t last[168] = {};
    memcpy(last, s->buf, s->fill);
    // Both marks are XORed because they can fall on the same byte: with fill == rate - 1 a SHA-3
    // block ends in 0x06 ^ 0x80 = 0x86. The zero fill of last supplies the padding between them.
    last[s->fill] ^= s->suffix;
    last[s->rate - 1] ^= 0x80;
    absorb_block(lanes, last, s->rate);
}

// Works on copies of the lanes, so a repeated call starts again at the first output byte instead
// of continuing.
void squeeze_into(const Sha3 *s, uint8_t *out, uint64_t len) {
    uint64_t lanes[25];
    memcpy(lanes, s->lanes, sizeof lanes);
    finish_absorb(s, lanes);
    for (;;) {
        uint8_t block[168];
        for (uint32_t i = 0; i < s->rate / 8; i++) store_le64(block + 8 * i, lanes[i]);
        uint64_t take = len < s->rate ? len : s->rate;
        memcpy(out, block, take);
        out += take;
        len -= take;
        // Leaving before the permutation saves one that nobody would read. 200 bytes at rate 168
        // come as 168 and 32, with one permutation between.
        if (len == 0) break;
        keccak_f(lanes);
    }
}

}  // namespace

// Null means either an unknown code or no memory. buf needs no clearing, since fill says how much
// of it is valid.
Sha3 *sha3_create(uint8_t code) {
    for (const Sha3Shape &shape : kShapes) {
        if (shape.code != code) continue;
        Sha3 *s = new (std::nothrow) Sha3;
        if (s == nullptr) return nullptr;
        memset(s->lanes, 0, sizeof s->lanes);
        s->fill = 0;
        s->total = 0;
        s->rate = shape.rate;
        s->hash_len = shape.hash_len;
        s->code = shape.code;
        s->suffix = shape.suffix;
        return s;
    }
    return nullptr;
}

Status sha3_update(Sha3 *s, const uint8_t *data, uint32_t len) {
    // Written as a subtraction so that the test itself can't wrap. It comes before any change, so
    // a refused call leaves the state intact.
    if (len > kMax64 - s->total) return kMaxLengthExceeded;
    s->total += len;
    size_t n = len;
    if (s->fill > 0) {
        size_t take = s->rate - s->fill < n ? s->rate - s->fill : n;
        memcpy(s->buf + s->fill, data, take);
        s->fill += (uint32_t)take;
        data += take;
        n -= take;
        // Still short of a block means the input is used up, so nothing is left to do.
        if (s->fill < s->rate) return kOk;
        absorb_block(s->lanes, s->buf, s->rate);
        s->fill = 0;
    }
    // Whole blocks are absorbed directly from the input without passing through buf.
    for (; n >= s->rate; n -= s->rate, data += s->rate) absorb_block(s->lanes, data, s->rate);
    if (n > 0) memcpy(s->buf, data, n);
    s->fill = (uint32_t)n;
    return kOk;
}

// Writes nothing for SHAKE, whose hash_len is 0; its output is taken with sha3_squeeze.
void sha3_digest(const Sha3 *s, uint8_t *out) { squeeze_into(s, out, s->hash_len); }

void sha3_squeeze(const Sha3 *s, uint8_t *out, uint32_t len) {
    if (len > 0) squeeze_into(s, out, len);
}

uint8_t sha3_code(const Sha3 *s) { return s->code; }
uint32_t sha3_block_len(const Sha3 *s) { return s->rate; }
uint32_t sha3_hash_len(const Sha3 *s) { return s->hash_len; }
bool sha3_is_shake(const Sha3 *s) { return s->hash_len == 0; }
Sha3 *sha3_copy(const Sha3 *s) { return copy_of(s); }
void sha3_free(Sha3 *s) { delete s; }

}  // namespace hashkit
