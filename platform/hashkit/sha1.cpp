/* SHA-1 (FIPS 180-4): eighty steps over big-endian words. */
#include "kit_internal.h"

namespace hashkit {

using namespace detail;

struct Sha1 {
    uint32_t h[5];
    BlockFeed<64> in;
};

namespace {

void sha1_compress(uint32_t h[5], const uint8_t *p, size_t blocks) {
    for (; blocks > 0; blocks--, p += 64) {
        // A ring of the latest sixteen schedule words, which avoids storing all eighty.
        uint32_t w[16];
        for (int i = 0; i < 16; i++) w[i] = load_be32(p + 4 * i);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
#pragma GCC unroll 80
        for (int i = 0; i < 80; i++) {
            uint32_t wi;
            if (i < 16) {
                wi = w[i];
            } else {
                // Modulo 16, the offsets 13, 8, 2 and 0 mean 3, 8, 14 and 16 steps back. Step 16
                // reads words 13, 8, 2 and 0, then overwrites word 0, which no later step needs.
                wi = rotl32(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
                w[i & 15] = wi;
            }
            uint32_t f, k;
            if (i < 20) {
                f = d ^ (b & (c ^ d));
                k = 0x5a827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1;
            } else if (i < 60) {
                // Majority: each bit is 1 when at least two of b, c and d have it set.
                f = (b & c) | (d & (b | c));
                k = 0x8f1bbcdc;
            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6;
            }
            // Must be computed before the shifts below, since it uses the old a and e.
            uint32_t t = rotl32(a, 5) + f + e + k + wi;
            e = d;
            d = c;
            c = rotl32(b, 30);
            b = a;
            a = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
}

}  // namespace

Sha1 *sha1_create() {
    Sha1 *s = new (std::nothrow) Sha1;
    if (s == nullptr) return nullptr;
    const uint32_t iv[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    // Sets the chaining value that plain new left uninitialised; compression would otherwise start
    // from garbage.
    memcpy(s->h, iv, sizeof iv);
    return s;
}

Status sha1_update(Sha1 *s, const uint8_t *data, uint32_t len) {
    // The feed calls back only for whole blocks, and not at all when it refuses the length, so h
    // is then unchanged.
    bool ok = s->in.feed(data, len, kMax61, [s](const uint8_t *p, size_t n) { sha1_compress(s->h, p, n); });
    return ok ? kOk : kMaxLengthExceeded;
}

void sha1_digest(const Sha1 *s, uint8_t out[20]) {
    uint32_t h[5];
    memcpy(h, s->h, sizeof h);
    // Pads and compresses into the local h, leaving s ready for more input. Unlike MD5, the length
    // field is big-endian, matching the word loads.
    s->in.finish(8, true, [&h](const uint8_t *p, size_t n) { sha1_compress(h, p, n); });
    for (int i = 0; i < 5; i++) store_be32(out + 4 * i, h[i]);
}

// Memberwise copy, pending bytes and total included, so both states can go on separately.
Sha1 *sha1_copy(const Sha1 *s) { return copy_of(s); }
void sha1_free(Sha1 *s) { delete s; }

}  // namespace hashkit
