/* BLAKE2b and BLAKE2s (RFC 7693) with the whole parameter block (tree
   hashing included) and the last-node flag. One template serves both
   variants; they differ in word size, rounds, rotations and the layout of
   the parameter block. The last block is held back until the digest, which
   finishes a copy of the chain value, so the state stays usable. */
#include "kit_internal.h"

namespace hashkit {

using namespace detail;

namespace b2 {

// Row r lists which message word each mixing step of round r takes. Rows 10 and 11 repeat rows 0
// and 1 for the twelve rounds of BLAKE2b; BLAKE2s stops after row 9.
const uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// Everything the template needs to know about BLAKE2b: word type, limits, rotations, initial
// values, byte order and parameter layout. VariantS must offer the same names.
struct VariantB {
    using Word = uint64_t;
    static constexpr uint32_t kBlock = 128, kMaxDigest = 64, kMaxKey = 64, kSalt = 16, kRounds = 12;
    static constexpr int kR1 = 32, kR2 = 24, kR3 = 16, kR4 = 63;
    static constexpr Word kIv[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                    0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                    0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
    static Word rotr(Word x, int n) { return rotr64(x, n); }
    static Word load(const uint8_t *p) { return load_le64(p); }
    static void store(uint8_t *p, Word v) { store_le64(p, v); }
    /* The 64-byte parameter block. */
    static void pack(uint8_t *b, const Blake2Params &p) {
        b[0] = p.digest_length;
        b[1] = p.key_length;
        b[2] = p.fanout;
        b[3] = p.depth;
        store_le32(b + 4, p.leaf_length);
        store_le64(b + 8, p.node_offset);
        b[16] = p.node_depth;
        b[17] = p.inner_length;
        // Bytes 18 to 31 are reserved and not written here, so the caller has to pass a zeroed
        // block.
        memcpy(b + 32, p.salt, kSalt);
        memcpy(b + 48, p.personal, kSalt);
    }
};

struct VariantS {
    using Word = uint32_t;
    static constexpr uint32_t kBlock = 64, kMaxDigest = 32, kMaxKey = 32, kSalt = 8, kRounds = 10;
    static constexpr int kR1 = 16, kR2 = 12, kR3 = 8, kR4 = 7;
    static constexpr Word kIv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    static Word rotr(Word x, int n) { return rotr32(x, n); }
    static Word load(const uint8_t *p) { return load_le32(p); }
    static void store(uint8_t *p, Word v) { store_le32(p, v); }
    /* The 32-byte parameter block; the node offset has 48 bits. */
    static void pack(uint8_t *b, const Blake2Params &p) {
        b[0] = p.digest_length;
        b[1] = p.key_length;
        b[2] = p.fanout;
        b[3] = p.depth;
        store_le32(b + 4, p.leaf_length);
        store_le32(b + 8, (uint32_t)p.node_offset);
        // The offset's upper 16 of 48 bits follow the low word, still little-endian:
        // 0x010203040506 is stored as 06 05 04 03 02 01. Higher bits are dropped.
        b[12] = (uint8_t)(p.node_offset >> 32);
        b[13] = (uint8_t)(p.node_offset >> 40);
        b[14] = p.node_depth;
        b[15] = p.inner_length;
        memcpy(b + 16, p.salt, kSalt);
        memcpy(b + 24, p.personal, kSalt);
    }
};

// The running state of one hash. It holds no pointers, so a memberwise copy is a complete,
// independent state.
template <typename V> struct Blake2State {
    using Word = typename V::Word;
    Word h[8];
    Word t[2]; /* bytes compressed so far, low word first */
    uint8_t buf[V::kBlock];
    // Bytes waiting in buf, from 0 to kBlock inclusive. A full buffer is a normal resting state,
    // and after any input or key it is never 0.
    uint32_t fill;
    // Bytes of input accepted, used only for the length limit. Unlike t it leaves out the key
    // block and includes what is still in buf.
    uint64_t total;
    Blake2Info info;
};

// Mixes one block into the chain value h. The caller must already have added this block's bytes to
// t, since the counter goes into the mixing.
template <typename V>
void blake2_compress(typename V::Word h[8], const uint8_t *block, const typename V::Word t[2], bool last,
                     bool last_node) {
    using Word = typename V::Word;
    Word m[16], v[16];
    for (int i = 0; i < 16; i++) m[i] = V::load(block + i * sizeof(Word));
    for (int i = 0; i < 8; i++) {
        v[i] = h[i];
        v[i + 8] = V::kIv[i];
    }
    v[12] ^= t[0];
    v[13] ^= t[1];
    // Inverting v[14] marks the final block, so it mixes differently from an inner block with the
    // same bytes. The last-node mark counts only together with it.
    if (last) v[14] = ~v[14];
    if (last && last_node) v[15] = ~v[15];
    // Mixes two message words into four of the sixteen working words, named by index; a, b, c and
    // d are each updated twice.
    auto g = [&v](int a, int b, int c, int d, Word x, Word y) {
        v[a] = v[a] + v[b] + x;
        v[d] = V::rotr(v[d] ^ v[a], V::kR1);
        v[c] = v[c] + v[d];
        v[b] = V::rotr(v[b] ^ v[c], V::kR2);
        v[a] = v[a] + v[b] + y;
        v[d] = V::rotr(v[d] ^ v[a], V::kR3);
        v[c] = v[c] + v[d];
        v[b] = V::rotr(v[b] ^ v[c], V::kR4);
    };
#pragma GCC unroll 12
    for (uint32_t r = 0; r < V::kRounds; r++) {
        const uint8_t *s = kSigma[r];
        // Seen as a 4 by 4 matrix, these four calls work on the columns of v and the next four on
        // its diagonals, which spreads each change over the whole state.
        g(0, 4, 8, 12, m[s[0]], m[s[1]]);
        g(1, 5, 9, 13, m[s[2]], m[s[3]]);
        g(2, 6, 10, 14, m[s[4]], m[s[5]]);
        g(3, 7, 11, 15, m[s[6]], m[s[7]]);
        g(0, 5, 10, 15, m[s[8]], m[s[9]]);
        g(1, 6, 11, 12, m[s[10]], m[s[11]]);
        g(2, 7, 8, 13, m[s[12]], m[s[13]]);
        g(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    // Folding both halves of v into the old h, instead of replacing it, keeps the step from being
    // run backwards.
    for (int i = 0; i < 8; i++) h[i] ^= v[i] ^ v[i + 8];
}

// Adds to the two-word counter. The unsigned sum is smaller than n exactly when it wrapped: in 32
// bits, 0xffffffc0 + 64 gives 0, and 0 < 64 carries one into the high word.
template <typename V> void add_count(typename V::Word t[2], uint32_t n) {
    t[0] += n;
    if (t[0] < n) t[1]++;
}

// S is the public type derived from the state, so the caller gets its own type back and owns it.
// Null means either lengths out of range or no memory. `key` is read only when key_length is not 0
// and must then hold that many bytes.
template <typename V, typename S> S *blake2_create(const Blake2Params &p, bool last_node, const uint8_t *key) {
    if (p.digest_length == 0 || p.digest_length > V::kMaxDigest || p.key_length > V::kMaxKey) return nullptr;
    S *s = new (std::nothrow) S;
    if (s == nullptr) return nullptr;
    uint8_t block[8 * sizeof(typename V::Word)] = {};
    V::pack(block, p);
    // The parameter block enters only through the first chain value, so any differing parameter,
    // digest length included, leads to an unrelated hash.
    for (int i = 0; i < 8; i++) s->h[i] = V::kIv[i] ^ V::load(block + i * sizeof(typename V::Word));
    s->t[0] = s->t[1] = 0;
    s->fill = 0;
    s->total = 0;
    s->info = {p.digest_length, p.key_length, p.fanout,       p.depth,  p.leaf_length,
               p.node_offset,   p.node_depth, p.inner_length, last_node};
    // The key acts as a first block padded with zeros. It stays in the buffer uncompressed,
    // because without any input it is also the last block and must carry the final mark.
    if (p.key_length > 0) {
        memset(s->buf, 0, V::kBlock);
        memcpy(s->buf, key, p.key_length);
        s->fill = V::kBlock;
    }
    return s;
}

template <typename V> Status blake2_update(Blake2State<V> *s, const uint8_t *data, uint32_t len) {
    // Written as a subtraction so that the test itself cannot overflow. A refused update leaves
    // the state unchanged.
    if (len > UINT64_MAX - s->total) return kMaxLengthExceeded;
    s->total += len;
    size_t n = len;
    if (n == 0) return kOk;
    /* A full buffer is compressed only once more input shows it is not the
       last block. */
    size_t room = V::kBlock - s->fill;
    // Equality belongs here. With a block of 128 and 100 bytes waiting, 28 more fill the buffer
    // and nothing is compressed; 29 more compress it and leave 1 byte.
    if (n <= room) {
        memcpy(s->buf + s->fill, data, n);
        s->fill += (uint32_t)n;
        return kOk;
    }
    memcpy(s->buf + s->fill, data, room);
    data += room;
    n -= room;
    add_count<V>(s->t, V::kBlock);
    blake2_compress<V>(s->h, s->buf, s->t, false, false);
    // Whole blocks are compressed straight from the input. The strict comparison always leaves 1
    // to kBlock bytes for the buffer: of 256 remaining bytes, BLAKE2b compresses 128 and keeps
    // 128.
    while (n > V::kBlock) {
        add_count<V>(s->t, V::kBlock);
        blake2_compress<V>(s->h, data, s->t, false, false);
        data += V::kBlock;
        n -= V::kBlock;
    }
    memcpy(s->buf, data, n);
    s->fill = (uint32_t)n;
    return kOk;
}

// Works on copies of h and t, so the same state can take more input or be asked again. Writes
// digest_length bytes to `out` and returns that count.
template <typename V> uint8_t blake2_digest(const Blake2State<V> *s, uint8_t *out) {
    using Word = typename V::Word;
    Word h[8], t[2] = {s->t[0], s->t[1]};
    memcpy(h, s->h, sizeof h);
    uint8_t last[V::kBlock] = {};
    memcpy(last, s->buf, s->fill);
    // Only the real bytes are counted, not the zero padding. For an empty message without a key,
    // fill is 0 and a block of zeros is compressed with the counter at 0.
    add_count<V>(t, s->fill);
    blake2_compress<V>(h, last, t, true, s->info.last_node);
    uint8_t full[8 * sizeof(Word)];
    for (int i = 0; i < 8; i++) V::store(full + i * sizeof(Word), h[i]);
    // The whole chain value is stored first, as a digest length need not end on a word boundary.
    memcpy(out, full, s->info.digest_length);
    return s->info.digest_length;
}

}  // namespace b2

using namespace b2;

/* The public state types are the template's instances under their own
   names. */
struct Blake2b : Blake2State<VariantB> {};
struct Blake2s : Blake2State<VariantS> {};

Blake2b *blake2b_create(const Blake2Params &p, bool last_node, const uint8_t *key) {
    return blake2_create<VariantB, Blake2b>(p, last_node, key);
}
Status blake2b_update(Blake2b *s, const uint8_t *data, uint32_t len) {
    // The variant is named explicitly, and the pointer converts to the Blake2State base that the
    // template takes.
    return blake2_update<VariantB>(s, data, len);
}
uint8_t blake2b_digest(const Blake2b *s, uint8_t out[64]) { return blake2_digest<VariantB>(s, out); }
Blake2Info blake2b_info(const Blake2b *s) { return s->info; }
Blake2b *blake2b_copy(const Blake2b *s) { return copy_of(s); }
void blake2b_free(Blake2b *s) { delete s; }

Blake2s *blake2s_create(const Blake2Params &p, bool last_node, const uint8_t *key) {
    return blake2_create<VariantS, Blake2s>(p, last_node, key);
}
Status blake2s_update(Blake2s *s, const uint8_t *data, uint32_t len) {
    return blake2_update<VariantS>(s, data, len);
}
// `out` has room for the longest digest, but only the returned number of bytes is written.
uint8_t blake2s_digest(const Blake2s *s, uint8_t out[32]) { return blake2_digest<VariantS>(s, out); }
Blake2Info blake2s_info(const Blake2s *s) { return s->info; }
Blake2s *blake2s_copy(const Blake2s *s) { return copy_of(s); }
void blake2s_free(Blake2s *s) { delete s; }

}  // namespace hashkit
