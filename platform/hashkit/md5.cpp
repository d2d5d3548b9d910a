/* MD5 (RFC 1321): four rounds of sixteen steps over little-endian words. */
#include "kit_internal.h"

namespace hashkit {

using namespace detail;

// h covers the whole blocks compressed so far; bytes of an unfinished block wait in the feed.
struct Md5 {
    uint32_t h[4];
    BlockFeed<64> in;
};

namespace {

const uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// The row is the round and the column the step modulo 4: step 21 takes row 1, column 1, a rotation
// by 9.
const int kMd5Shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Works on the h it is given, so updates advance the state itself while md5_digest passes a local
// copy.
void md5_compress(uint32_t h[4], const uint8_t *p, size_t blocks) {
    for (; blocks > 0; blocks--, p += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; i++) x[i] = load_le32(p + 4 * i);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
#pragma GCC unroll 64
        for (int i = 0; i < 64; i++) {
            uint32_t f;
            int g;
            switch (i >> 4) {
            case 0:
                // Picks the bits of c where b is 1 and those of d where b is 0, without needing a
                // complement.
                f = d ^ (b & (c ^ d));
                g = i;
                break;
            case 1:
                f = c ^ (d & (b ^ c));
                // Word order for this round: steps 16, 17 and 18 read words 1, 6 and 11. The
                // multipliers 5, 3 and 7 are odd, so each round reads all sixteen words once.
                g = (5 * i + 1) & 15;
                break;
            case 2:
                f = b ^ c ^ d;
                g = (3 * i + 5) & 15;
                break;
            default:
                f = c ^ (b | ~d);
                g = (7 * i) & 15;
                break;
            }
            // The four roles shift by one place. f was computed from the old values, and a must
            // keep its old value until the sum for b is done.
            uint32_t t = d;
            d = c;
            c = b;
            b = b + rotl32(a + f + kMd5K[i] + x[g], kMd5Shift[i >> 4][i & 3]);
            a = t;
        }
        // The block's input value is added back, so h chains from one block to the next.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
    }
}

}  // namespace

Md5 *md5_create() {
    Md5 *s = new (std::nothrow) Md5;
    if (s == nullptr) return nullptr;
    // Plain new leaves h unset, so these starting values must be in place before the first update;
    // the feed zeroes its own counters.
    s->h[0] = 0x67452301;
    s->h[1] = 0xefcdab89;
    s->h[2] = 0x98badcfe;
    s->h[3] = 0x10325476;
    return s;
}

Status md5_update(Md5 *s, const uint8_t *data, uint32_t len) {
    // The limit of 2^61 - 1 bytes keeps the bit count, eight times the total, within the 64-bit
    // length field.
    bool ok = s->in.feed(data, len, kMax61, [s](const uint8_t *p, size_t n) { md5_compress(s->h, p, n); });
    return ok ? kOk : kMaxLengthExceeded;
}

void md5_digest(const Md5 *s, uint8_t out[16]) {
    uint32_t h[4] = {s->h[0], s->h[1], s->h[2], s->h[3]};
    // Padding ends in an 8-byte little-endian length. With 55 bytes pending it fills one block
    // exactly (55 + 1 + 8 = 64); 56 bytes need a second.
    s->in.finish(8, false, [&h](const uint8_t *p, size_t n) { md5_compress(h, p, n); });
    for (int i = 0; i < 4; i++) store_le32(out + 4 * i, h[i]);
}

// The state holds no pointers, so a memberwise copy is fully independent.
Md5 *md5_copy(const Md5 *s) { return copy_of(s); }
void md5_free(Md5 *s) { delete s; }

}  // namespace hashkit
