/* Shared pieces of the hash kit's algorithms: loads and stores in a fixed
   byte order, rotations, and the block buffer of the Merkle-Damgard
   hashes (MD5, SHA-1, SHA-2). */
#ifndef TALVO_HASHKIT_INTERNAL_H
#define TALVO_HASHKIT_INTERNAL_H

#include <cstring>
#include <new>

#include "hashkit.h"

namespace hashkit::detail {

inline uint32_t load_le32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline uint32_t load_be32(const uint8_t *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}
inline uint64_t load_le64(const uint8_t *p) { return (uint64_t)load_le32(p) | ((uint64_t)load_le32(p + 4) << 32); }
inline uint64_t load_be64(const uint8_t *p) { return ((uint64_t)load_be32(p) << 32) | (uint64_t)load_be32(p + 4); }

inline void store_le32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}
inline void store_be32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
inline void store_le64(uint8_t *p, uint64_t v) {
    store_le32(p, (uint32_t)v);
    store_le32(p + 4, (uint32_t)(v >> 32));
}
inline void store_be64(uint8_t *p, uint64_t v) {
    store_be32(p, (uint32_t)(v >> 32));
    store_be32(p + 4, (uint32_t)v);
}

inline uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint64_t rotl64(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }
inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

/* The input side of a Merkle-Damgard hash: a partial block and the total
   length in bytes. Whole blocks go to compress(words, ptr, count) straight
   from the caller's memory. */
template <size_t BlockLen> struct BlockFeed {
    uint8_t buf[BlockLen];
    size_t fill = 0;
    uint64_t total = 0;

    /* False when the total would pass max_total bytes. */
    template <typename Compress>
    bool feed(const uint8_t *data, size_t len, uint64_t max_total, Compress compress) {
        if (len > max_total - total) return false;
        total += len;
        if (fill > 0) {
            size_t take = BlockLen - fill < len ? BlockLen - fill : len;
            memcpy(buf + fill, data, take);
            fill += take;
            data += take;
            len -= take;
            if (fill < BlockLen) return true;
            compress(buf, 1);
            fill = 0;
        }
        if (len >= BlockLen) {
            compress(data, len / BlockLen);
            data += len - len % BlockLen;
            len %= BlockLen;
        }
        if (len > 0) memcpy(buf, data, len);
        fill = len;
        return true;
    }

    /* Pads a copy of the partial block with 0x80, zeros and the bit length
       (length_bytes wide, big- or little-endian) and compresses it. */
    template <typename Compress> void finish(size_t length_bytes, bool big_endian, Compress compress) const {
        uint8_t last[2 * BlockLen] = {};
        memcpy(last, buf, fill);
        last[fill] = 0x80;
        size_t blocks = fill + 1 + length_bytes <= BlockLen ? 1 : 2;
        uint8_t *end = last + blocks * BlockLen;
        uint64_t bits_lo = total << 3, bits_hi = total >> 61;
        if (big_endian) {
            store_be64(end - 8, bits_lo);
            if (length_bytes == 16) store_be64(end - 16, bits_hi);
        } else {
            store_le64(end - 8, bits_lo);
        }
        compress(last, blocks);
    }
};

template <typename T> T *copy_of(const T *s) { return new (std::nothrow) T(*s); }

constexpr uint64_t kMax61 = (UINT64_C(1) << 61) - 1;
constexpr uint64_t kMax64 = UINT64_MAX;

}  // namespace hashkit::detail

#endif
