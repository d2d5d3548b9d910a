/* The blocks output buffer: the growable output of the compression modules
   (zlib, _bz2, _lzma). Header-only; each module compiles its own copy.

   A compressing or decompressing call whose result size is unknown collects
   the library's output in a list of bytes blocks. The library writes into
   the current block through its own output pointer and available count;
   when the block is full the buffer appends the next one, whose size comes
   from a fixed table, so written output never moves. At the end the blocks
   are joined into one bytes object, or, in the common small cases, the
   first block is returned as it is.

   Every function here runs with the runtime lock held. The templates take
   the library's output-pointer and available-count types (zlib and bzip2
   use 32-bit counts, liblzma a size_t). */
#ifndef TAL_BLOCKS_OUTPUT_BUFFER_H
#define TAL_BLOCKS_OUTPUT_BUFFER_H

#include "Tal.h"

#include <cstdint>
#include <cstring>

namespace blocks {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

/* Block sizes by the number of blocks already in the list; index 16 and
   later use the last entry. */
constexpr int64_t kBlockSizes[17] = {
    32 * KiB, 64 * KiB, 256 * KiB, 1 * MiB,  4 * MiB,  8 * MiB,   16 * MiB,  16 * MiB,  32 * MiB,
    32 * MiB, 32 * MiB, 32 * MiB,  64 * MiB, 64 * MiB, 128 * MiB, 128 * MiB, 256 * MiB,
};
constexpr int64_t kBlockTableSize = sizeof(kBlockSizes) / sizeof(kBlockSizes[0]);
constexpr int64_t kMaxTotal = INT64_MAX;
constexpr uint64_t kMaxWindowPiece = 0xFFFFFFFFu;

inline const char kNoMemoryText[] = "Unable to allocate output buffer.";

struct Buffer {
    TalObject *blocks = nullptr; /* list of bytes objects, owned */
    int64_t total_size = 0;      /* sum of the sizes of all blocks */
    int64_t cap = -1;            /* most output allowed, -1 for none */
};

/* The part of a large sized first block not yet handed to a library whose
   counts are 32 bits wide (zlib). */
struct Window {
    int64_t left = 0;
    char *next = nullptr;
};

inline int64_t block_size_at(Tal_ssize_t index) {
    return kBlockSizes[index < kBlockTableSize ? index : kBlockTableSize - 1];
}

template <typename Byte, typename Count>
void point_at(TalObject *block, Byte **next_out, Count *avail_out, int64_t size) {
    *next_out = reinterpret_cast<Byte *>(TalBytes_AS_STRING(block));
    *avail_out = static_cast<Count>(size);
}

/* Makes the one-block list; takes the block. -1 on failure (the block is
   released, the list's error stands). */
inline int start_list(Buffer &buf, TalObject *block, int64_t size) {
    buf.blocks = TalList_New(1);
    if (buf.blocks == nullptr) {
        Tal_DECREF(block);
        return -1;
    }
    TalList_SET_ITEM(buf.blocks, 0, block);
    buf.total_size = size;
    return 0;
}

/* First block of max_length bytes when 0 <= max_length < 32 KiB, else
   32 KiB; a negative max_length means no cap. */
template <typename Byte, typename Count>
int64_t begin_capped(Buffer &buf, int64_t max_length, Byte **next_out, Count *avail_out) {
    int64_t size = (max_length >= 0 && max_length < kBlockSizes[0]) ? max_length : kBlockSizes[0];
    TalObject *block = TalBytes_FromStringAndSize(nullptr, size);
    if (block == nullptr) return -1;
    if (start_list(buf, block, size) < 0) return -1;
    buf.cap = max_length < 0 ? -1 : max_length;
    point_at(block, next_out, avail_out, size);
    return size;
}

/* First block of exactly `size` bytes, no cap. The library is handed at
   most 0xFFFFFFFF bytes of it at a time when its count is 32 bits wide;
   the rest waits in the window. */
template <typename Byte, typename Count>
int64_t begin_sized(Buffer &buf, Window &window, int64_t size, Byte **next_out, Count *avail_out) {
    TalObject *block = TalBytes_FromStringAndSize(nullptr, size);
    if (block == nullptr) {
        TalErr_SetString(TalExc_MemoryError, kNoMemoryText);
        return -1;
    }
    if (start_list(buf, block, size) < 0) return -1;
    buf.cap = -1;
    const uint64_t limit = sizeof(Count) < 8 ? kMaxWindowPiece : UINT64_MAX;
    uint64_t handed = (uint64_t)size < limit ? (uint64_t)size : limit;
    point_at(block, next_out, avail_out, (int64_t)handed);
    window.left = size - (int64_t)handed;
    window.next = TalBytes_AS_STRING(block) + handed;
    return size;
}

template <typename Count> int64_t filled_size(const Buffer &buf, Count avail_out) {
    return buf.total_size - (int64_t)avail_out;
}

/* True when a capped buffer is full: the operation stops there. */
template <typename Count> bool reached_cap(const Buffer &buf, Count avail_out) {
    return buf.cap >= 0 && filled_size(buf, avail_out) == buf.cap;
}

/* Hands the library the next piece of a large first block; false when the
   window is empty. Called when the available count is 0. */
template <typename Byte, typename Count> bool slide_window(Window &window, Byte **next_out, Count *avail_out) {
    if (window.left <= 0) return false;
    int64_t piece = window.left < (int64_t)kMaxWindowPiece ? window.left : (int64_t)kMaxWindowPiece;
    *next_out = reinterpret_cast<Byte *>(window.next);
    *avail_out = static_cast<Count>(piece);
    window.left -= piece;
    window.next += piece;
    return true;
}

/* Appends the next block; called when the available count is 0 and a
   capped buffer is below its cap. */
template <typename Byte, typename Count> int64_t add_block(Buffer &buf, Byte **next_out, Count *avail_out) {
    int64_t size = block_size_at(TalList_GET_SIZE(buf.blocks));
    if (buf.cap >= 0 && size > buf.cap - buf.total_size) size = buf.cap - buf.total_size;
    if (size > kMaxTotal - buf.total_size) {
        TalErr_SetString(TalExc_MemoryError, kNoMemoryText);
        return -1;
    }
    TalObject *block = TalBytes_FromStringAndSize(nullptr, size);
    if (block == nullptr) {
        TalErr_SetString(TalExc_MemoryError, kNoMemoryText);
        return -1;
    }
    if (TalList_Append(buf.blocks, block) < 0) {
        Tal_DECREF(block);
        return -1;
    }
    Tal_DECREF(block); /* the list holds it */
    buf.total_size += size;
    point_at(block, next_out, avail_out, size);
    return size;
}

inline void drop_blocks(Buffer &buf) { Tal_CLEAR(buf.blocks); }

/* Joins the blocks into the result; `unused` is the free space at the end
   of the last block. Returns the first block itself when it holds the
   whole output. */
inline TalObject *join_blocks(Buffer &buf, int64_t unused) {
    Tal_ssize_t count = TalList_GET_SIZE(buf.blocks);
    TalObject *result = nullptr;
    if (count == 1 && unused == 0) {
        result = Tal_NewRef(TalList_GET_ITEM(buf.blocks, 0));
    } else if (count == 2 && unused == TalBytes_GET_SIZE(TalList_GET_ITEM(buf.blocks, 1))) {
        result = Tal_NewRef(TalList_GET_ITEM(buf.blocks, 0));
    } else {
        result = TalBytes_FromStringAndSize(nullptr, buf.total_size - unused);
        if (result == nullptr) {
            TalErr_SetString(TalExc_MemoryError, kNoMemoryText);
            return nullptr;
        }
        char *out = TalBytes_AS_STRING(result);
        for (Tal_ssize_t i = 0; i < count - 1; i++) {
            TalObject *block = TalList_GET_ITEM(buf.blocks, i);
            std::memcpy(out, TalBytes_AS_STRING(block), (size_t)TalBytes_GET_SIZE(block));
            out += TalBytes_GET_SIZE(block);
        }
        TalObject *last = TalList_GET_ITEM(buf.blocks, count - 1);
        std::memcpy(out, TalBytes_AS_STRING(last), (size_t)(TalBytes_GET_SIZE(last) - unused));
    }
    Tal_CLEAR(buf.blocks);
    return result;
}

/* Releases the blocks when the buffer goes out of scope without a join. */
struct Guard {
    Buffer &buf;
    explicit Guard(Buffer &b) : buf(b) {}
    ~Guard() { drop_blocks(buf); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};

}  // namespace blocks

#endif
