/* SHA-224, SHA-256, SHA-384 and SHA-512 (FIPS 180-4). The rounds are
   written eight at a time with the working variables renamed instead of
   moved, and the message schedule kept in a ring of sixteen words. */
#include "kit_internal.h"

namespace hashkit {

using namespace detail;

// Running state that serves both SHA-224 and SHA-256: the eight chaining words in h and a feed
// that cuts input into 64-byte blocks. The create functions differ only in the words they put in
// h; update, digest, copy and free are common. The object doesn't record which algorithm it was
// made for, so the caller has to remember that.
struct Sha256 {
    uint32_t h[8];
    BlockFeed<64> in;
};

// The same arrangement with 64-bit words and 128-byte blocks, shared by SHA-384 and SHA-512. Here
// too the starting words in h are the sole difference between the two.
struct Sha512 {
    uint64_t h[8];
    BlockFeed<128> in;
};

namespace {

// Indexed by round number in sha2_compress, so the order of the entries matters and their number
// must equal Ops256::kRounds.
const uint32_t kK256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

const uint64_t kK512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

/* Word operations of the two layouts. */
struct Ops256 {
    using Word = uint32_t;
    // The capital-letter functions mix the working variables in every round; the lower-case ones
    // are used when the message schedule is extended, from round 16 on.
    static Word S0(Word x) { return rotr32(x, 2) ^ rotr32(x, 13) ^ rotr32(x, 22); }
    static Word S1(Word x) { return rotr32(x, 6) ^ rotr32(x, 11) ^ rotr32(x, 25); }
    // The last term is a plain shift, not a rotation, so the low three bits of x drop out of it.
    // Turning it into a rotation would change every digest.
    static Word s0(Word x) { return rotr32(x, 7) ^ rotr32(x, 18) ^ (x >> 3); }
    static Word s1(Word x) { return rotr32(x, 17) ^ rotr32(x, 19) ^ (x >> 10); }
    static Word load(const uint8_t *p) { return load_be32(p); }
    // Has to be a multiple of eight, because the round loop does eight rounds per pass, and must
    // match the length of the table K() returns.
    static constexpr int kRounds = 64;
    static const Word *K() { return kK256; }
};

struct Ops512 {
    using Word = uint64_t;
    static Word S0(Word x) { return rotr64(x, 28) ^ rotr64(x, 34) ^ rotr64(x, 39); }
    static Word S1(Word x) { return rotr64(x, 14) ^ rotr64(x, 18) ^ rotr64(x, 41); }
    static Word s0(Word x) { return rotr64(x, 1) ^ rotr64(x, 8) ^ (x >> 7); }
    static Word s1(Word x) { return rotr64(x, 19) ^ rotr64(x, 61) ^ (x >> 6); }
    static Word load(const uint8_t *p) { return load_be64(p); }
    static constexpr int kRounds = 80;
    static const Word *K() { return kK512; }
};

// Folds whole blocks starting at p into h and returns with h ready for the next call. It knows
// nothing of padding or message length; partial input and the final padding are the business of
// the feed's callbacks. With blocks == 0, h is unchanged.
template <typename Ops> void sha2_compress(typename Ops::Word h[8], const uint8_t *p, size_t blocks) {
    using Word = typename Ops::Word;
    const Word *K = Ops::K();
    // A block is sixteen words, so the step is 64 bytes for Ops256 and 128 bytes for Ops512, the
    // same sizes as the BlockFeed parameters.
    for (; blocks > 0; blocks--, p += 16 * sizeof(Word)) {
        // Left uninitialised on purpose: rounds 0 to 15 fill every slot before round 16 first
        // reads one.
        Word w[16];
        Word a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        /* One round; the caller passes the variables in rotated order. */
        auto round = [&](Word &ra, Word &rb, Word &rc, Word &rd, Word &re, Word &rf, Word &rg, Word &rh, int i) {
            Word wi;
            if (i < 16) {
                wi = w[i] = Ops::load(p + i * sizeof(Word));
            } else {
                // Slot i & 15 still holds the word from sixteen rounds ago, so the += supplies
                // that term of the recurrence. For i = 16 this is w[0] += s1(w[14]) + w[9] +
                // s0(w[1]).
                wi = w[i & 15] += Ops::s1(w[(i - 2) & 15]) + w[(i - 7) & 15] + Ops::s0(w[(i - 15) & 15]);
            }
            // The expression on re, rf and rg takes the bit of rf where re has a 1 and the bit of
            // rg where it has a 0. All sums wrap modulo the word size, which the algorithm relies
            // on.
            Word t1 = rh + Ops::S1(re) + (rg ^ (re & (rf ^ rg))) + K[i] + wi;
            // The second term is the bitwise majority: a bit is set when at least two of ra, rb
            // and rc have it.
            Word t2 = Ops::S0(ra) + ((ra & rb) | (rc & (ra | rb)));
            // A round changes just rd and rh. rh has already been used in t1, so it can be
            // overwritten, and the next call names it as its first variable.
            rd += t1;
            rh = t1 + t2;
        };
#pragma GCC unroll 10
        // After eight rounds each variable is back in its own role, so every pass can begin with
        // the same argument order. That makes 8 passes for 64 rounds and 10 for 80.
        for (int i = 0; i < Ops::kRounds; i += 8) {
            round(a, b, c, d, e, f, g, hh, i);
            round(hh, a, b, c, d, e, f, g, i + 1);
            round(g, hh, a, b, c, d, e, f, i + 2);
            round(f, g, hh, a, b, c, d, e, i + 3);
            round(e, f, g, hh, a, b, c, d, i + 4);
            round(d, e, f, g, hh, a, b, c, i + 5);
            round(c, d, e, f, g, hh, a, b, i + 6);
            round(b, c, d, e, f, g, hh, a, i + 7);
        }
        // The old chaining value is added to the result of the rounds. The names line up with h[0]
        // to h[7] again because the loop ended on a full rotation.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
}

// iv is a reference to an array of exactly the type of State::h, so sizeof iv is the whole array
// (32 or 64 bytes) and a table of the wrong word size does not compile. Only h is assigned here;
// the feed is left to its own default initialisation. Returns null when memory runs out.
template <typename State> State *sha2_make(const decltype(State::h) &iv) {
    State *s = new (std::nothrow) State;
    if (s == nullptr) return nullptr;
    memcpy(s->h, iv, sizeof iv);
    return s;
}

const uint32_t kIv224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                            0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
const uint32_t kIv256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
const uint64_t kIv384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
                            0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
const uint64_t kIv512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                            0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

}  // namespace

Sha256 *sha224_create() { return sha2_make<Sha256>(kIv224); }
Sha256 *sha256_create() { return sha2_make<Sha256>(kIv256); }

// Complete blocks are compressed straight into s->h through the callback. A refusal by feed, which
// is given the length limit, is reported as kMaxLengthExceeded.
Status sha256_update(Sha256 *s, const uint8_t *data, uint32_t len) {
    bool ok =
        s->in.feed(data, len, kMax61, [s](const uint8_t *p, size_t n) { sha2_compress<Ops256>(s->h, p, n); });
    return ok ? kOk : kMaxLengthExceeded;
}

// Always writes 32 bytes, also for a state from sha224_create, whose digest is the first 28 of
// them; out must have room for all 32.
void sha256_digest(const Sha256 *s, uint8_t out[32]) {
    uint32_t h[8];
    memcpy(h, s->h, sizeof h);
    // The callback compresses the closing blocks into the local h, not into s->h, so the caller
    // can go on updating the state after taking a digest.
    s->in.finish(8, true, [&h](const uint8_t *p, size_t n) { sha2_compress<Ops256>(h, p, n); });
    for (int i = 0; i < 8; i++) store_be32(out + 4 * i, h[i]);
}

Sha256 *sha256_copy(const Sha256 *s) { return copy_of(s); }
void sha256_free(Sha256 *s) { delete s; }

Sha512 *sha384_create() { return sha2_make<Sha512>(kIv384); }
Sha512 *sha512_create() { return sha2_make<Sha512>(kIv512); }

Status sha512_update(Sha512 *s, const uint8_t *data, uint32_t len) {
    bool ok =
        s->in.feed(data, len, kMax64, [s](const uint8_t *p, size_t n) { sha2_compress<Ops512>(s->h, p, n); });
    return ok ? kOk : kMaxLengthExceeded;
}

// Always writes 64 bytes; for a state from sha384_create the digest is the first 48. As in
// sha256_digest, the closing blocks go into a local copy of h, so s can still be updated.
void sha512_digest(const Sha512 *s, uint8_t out[64]) {
    uint64_t h[8];
    memcpy(h, s->h, sizeof h);
    s->in.finish(16, true, [&h](const uint8_t *p, size_t n) { sha2_compress<Ops512>(h, p, n); });
    for (int i = 0; i < 8; i++) store_be64(out + 8 * i, h[i]);
}

Sha512 *sha512_copy(const Sha512 *s) { return copy_of(s); }
void sha512_free(Sha512 *s) { delete s; }

}  // namespace hashkit
