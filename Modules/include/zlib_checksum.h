/* CRC-32 over the zlib library, shared by zlib.crc32 and hexforms.crc32 so
   that both are one operation. Header-only; each module compiles its own
   copy and links libz.

   Short inputs are checksummed with the runtime lock held; longer ones
   release it and are fed to the library in pieces that fit its 32-bit
   length parameter. */
#ifndef TAL_ZLIB_CHECKSUM_H
#define TAL_ZLIB_CHECKSUM_H

#include "Tal.h"

#include <zlib.h>

namespace zchecksum {

/* Inputs longer than this release the runtime lock. */
constexpr Tal_ssize_t kHoldLockMax = 5120;
constexpr Tal_ssize_t kCrc32Piece = 0x40000000; /* 1 GiB */
constexpr Tal_ssize_t kAdler32Piece = 0xFFFFFFFF;

using Function = uLong (*)(uLong, const Bytef *, uInt);

inline unsigned int run(Function fn, Tal_ssize_t piece, const Tal_buffer *data, unsigned int value) {
    const Bytef *p = static_cast<const Bytef *>(data->buf);
    Tal_ssize_t len = data->len;
    uLong sum = value;
    if (len <= kHoldLockMax) {
        sum = fn(sum, p, (uInt)len);
    } else {
        Tal_BEGIN_ALLOW_THREADS
        while (len > piece) {
            sum = fn(sum, p, (uInt)piece);
            p += piece;
            len -= piece;
        }
        sum = fn(sum, p, (uInt)len);
        Tal_END_ALLOW_THREADS
    }
    return (unsigned int)(sum & 0xFFFFFFFFu);
}

inline TalObject *crc32_of(const Tal_buffer *data, unsigned int value) {
    return TalLong_FromUnsignedLong(run(::crc32, kCrc32Piece, data, value));
}

inline TalObject *adler32_of(const Tal_buffer *data, unsigned int value) {
    return TalLong_FromUnsignedLong(run(::adler32, kAdler32Piece, data, value));
}

}  // namespace zchecksum

#endif
