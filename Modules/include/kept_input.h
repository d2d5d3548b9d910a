/* Input carry-over of the one-stream decompressors (zlib._ZlibDecompressor,
   _bz2.BZ2Decompressor, _lzma.LZMADecompressor). Header-only; each module
   compiles its own copy.

   A decompressor that stops before consuming all of its input (its output
   was limited, or the library wants more room) keeps the rest for the next
   call. The library's input pointer then points into a block the object
   owns; new input is appended to it, moving the kept part to the front or
   growing the block only when needed. When a call consumes everything the
   input pointer is null again and the caller's buffer is used directly.

   `Ptr` is the library's input-pointer type, `Count` the type of the count
   of unconsumed input (a field of the object for zlib and bzip2, the
   stream's own available-input count for liblzma). */
#ifndef TAL_KEPT_INPUT_H
#define TAL_KEPT_INPUT_H

#include "Tal.h"

#include <cstring>

namespace keptinput {

struct Kept {
    char *block = nullptr; /* TalMem_Malloc'd, owned by the object */
    Tal_ssize_t size = 0;  /* size of block */
    bool in_use = false;   /* the current call's input lies in block */
};

inline void release(Kept &kept) {
    TalMem_Free(kept.block);
    kept.block = nullptr;
    kept.size = 0;
}

/* Before the library runs: makes `next_in` and `unconsumed` cover the kept
   input followed by `data`. -1 with MemoryError when the block cannot grow
   (the old block and its content stay). */
template <typename Ptr, typename Count>
int carry_in(Kept &kept, Ptr &next_in, Count &unconsumed, const Tal_buffer *data) {
    if (next_in == nullptr) {
        next_in = reinterpret_cast<Ptr>(data->buf);
        unconsumed = static_cast<Count>(data->len);
        kept.in_use = false;
        return 0;
    }
    char *kept_start = const_cast<char *>(reinterpret_cast<const char *>(next_in));
    Tal_ssize_t kept_len = (Tal_ssize_t)unconsumed;
    Tal_ssize_t free_after = (kept.block + kept.size) - (kept_start + kept_len);
    Tal_ssize_t free_total = kept.size - kept_len;
    if (free_total < data->len) {
        Tal_ssize_t offset = kept_start - kept.block;
        Tal_ssize_t new_size = kept.size + data->len - free_after;
        char *grown = (char *)TalMem_Realloc(kept.block, (size_t)new_size);
        if (grown == nullptr) {
            TalErr_SetNone(TalExc_MemoryError);
            return -1;
        }
        kept.block = grown;
        kept.size = new_size;
        kept_start = grown + offset;
    } else if (free_after < data->len) {
        std::memmove(kept.block, kept_start, (size_t)kept_len);
        kept_start = kept.block;
    }
    if (data->len > 0) std::memcpy(kept_start + kept_len, data->buf, (size_t)data->len);
    next_in = reinterpret_cast<Ptr>(kept_start);
    unconsumed = static_cast<Count>(kept_len + data->len);
    kept.in_use = true;
    return 0;
}

/* After the library part of a call that succeeded: stores the leftover
   input (in `unused_data` at the end of the stream, else in the block).
   `needs_input_when_empty` is what `needs_input` becomes when no input is
   left. Returns -1 on an allocation failure. */
template <typename Ptr, typename Count>
int carry_out(Kept &kept, Ptr &next_in, Count unconsumed, bool eof, char &needs_input, bool needs_input_when_empty,
              TalObject *&unused_data) {
    const char *left = reinterpret_cast<const char *>(next_in);
    if (eof) {
        needs_input = 0;
        if (unconsumed > 0) {
            TalObject *rest = TalBytes_FromStringAndSize(left, (Tal_ssize_t)unconsumed);
            Tal_XSETREF(unused_data, rest);
            if (rest == nullptr) return -1;
        }
        return 0;
    }
    if (unconsumed == 0) {
        next_in = nullptr;
        needs_input = needs_input_when_empty ? 1 : 0;
        return 0;
    }
    needs_input = 0;
    if (!kept.in_use) {
        /* The leftover lies in the caller's buffer, released on return. */
        if (kept.block != nullptr && kept.size < (Tal_ssize_t)unconsumed) release(kept);
        if (kept.block == nullptr) {
            kept.block = (char *)TalMem_Malloc((size_t)unconsumed);
            if (kept.block == nullptr) {
                TalErr_SetNone(TalExc_MemoryError);
                next_in = nullptr;
                return -1;
            }
            kept.size = (Tal_ssize_t)unconsumed;
        }
        std::memmove(kept.block, left, (size_t)unconsumed);
        next_in = reinterpret_cast<Ptr>(kept.block);
    }
    return 0;
}

/* After a failed call: the kept input is dropped (the block stays for
   reuse). */
template <typename Ptr> void drop(Ptr &next_in) { next_in = nullptr; }

}  // namespace keptinput

#endif
