/* _cjk_china: the Chinese codecs gb2312 (EUC-CN), gbk, gb18030 and hz.
   gb18030 reaches every code point: two-byte codes through the GBK and
   GB 18030 tables, the rest of the Basic Multilingual Plane through the
   four-byte range table, and the other planes by arithmetic. hz keeps its
   ASCII/GB mode in byte 0 of the codec state. */
#include "cjk_frame.h"

namespace {

// One run of consecutive code points, first to last inclusive, that takes consecutive linear
// indexes from base on. The encoder computes base + (c - first) and the decoder turns that round,
// so both directions share the one table.
struct gb18030_range {
    uint32_t first, last;
    uint16_t base;
};

}  // namespace

#include "maps/gb18030_ranges.h"
#include "maps/gb18030ext.h"
#include "maps/gb2312.h"
#include "maps/gbk.h"

namespace {

// The final array entry is left out of the count, so neither binary search of the gb18030 codec
// visits it.
constexpr int kRangeCount = static_cast<int>(sizeof gb18030_ranges / sizeof gb18030_ranges[0]) - 1;
// Linear indexes 0 to 39419 are in use. Bytes 84 31 A4 39 give 39419 and are the last accepted on
// the Basic Multilingual Plane; 84 31 A5 30 give 39420 and are refused.
constexpr uint32_t kRangedPoints = 39420;

/* The GBK code of c (bit 15 set for an extension code), or ENCODE_ABSENT. */
inline uint16_t gbk_encode(Tal_UCS4 c) {
    // These code points are settled before the shared table is asked. The literal codes have bit
    // 15 set, so gb_bytes writes them unchanged: 0xA844 becomes A8 44. U+30FB is absent for gbk,
    // while gb18030 goes on to its own tables for it.
    switch (c) {
    case 0x2014:
        return 0xA1AA;
    case 0x2015:
        return 0xA844;
    case 0x00B7:
        return 0xA1A4;
    case 0x30FB:
        return ENCODE_ABSENT;
    default:
        return encode_cell(gbcommon_encmap, c);
    }
}

/* Writes a gbcommon or gb18030ext code. */
inline void gb_bytes(uint16_t code, unsigned char *out) {
    // Bit 15 tells how the low byte is to be written. A plain code is two 7-bit values that both
    // gain bit 7, so 0x3021 becomes B0 A1; an extension code keeps its low byte, which may lie
    // below 0x80.
    out[0] = static_cast<unsigned char>((code >> 8) | 0x80);
    out[1] = static_cast<unsigned char>((code & 0x8000) ? (code & 0xFF) : ((code & 0xFF) | 0x80));
}

// Undoes gbk_encode: first the fixed pairs, then the GB 2312 table, then the extension table, with
// NOCHAR when none has the code. The fixed pairs must come first so that the tables cannot give
// another answer for them.
inline Tal_UCS4 gbk_decode(unsigned c1, unsigned c2) {
    if (c1 == 0xA1 && c2 == 0xAA) {
        return 0x2014;
    }
    if (c1 == 0xA8 && c2 == 0x44) {
        return 0x2015;
    }
    if (c1 == 0xA1 && c2 == 0xA4) {
        return 0x00B7;
    }
    // The GB 2312 table is indexed by 7-bit values. XOR rather than a mask keeps bytes without bit
    // 7 apart: 0xA1 becomes 0x21, but 0x21 becomes 0xA1 and so cannot pass for it.
    uint16_t u = decode_cell(gb2312_decmap, c1 ^ 0x80, c2 ^ 0x80);
    if (u != DECODE_ABSENT) {
        return u;
    }
    u = decode_cell(gbkext_decmap, c1, c2);
    return u != DECODE_ABSENT ? u : NOCHAR;
}

/* ------------------------------------------------------------------ gb2312 */

CJK_ENCODER(gb2312) {
    (void)state, (void)codec, (void)flags;
    while (*inpos < inlen) {
        Tal_UCS4 c = INCHAR(0);
        ENCODE_ASCII(c);
        // Tested before the lookup because the encode map is used for 16-bit code points only.
        if (c > 0xFFFF) {
            return 1;
        }
        REQUIRE_OUTBUF(2);
        uint16_t code = encode_cell(gbcommon_encmap, c);
        // A code with bit 15 set belongs to the GBK extension, which gb2312 cannot express.
        if (code == ENCODE_ABSENT || (code & 0x8000)) {
            return 1;
        }
        // U+554A has code 0x3021 and leaves as B0 A1.
        OUTBYTE(0, (code >> 8) | 0x80);
        OUTBYTE(1, (code & 0xFF) | 0x80);
        NEXT_OUT(2);
        NEXT_INPOS(1);
    }
    return 0;
}

CJK_DECODER(gb2312) {
    (void)state, (void)codec;
    while (inleft > 0) {
        unsigned c = INBYTE(0);
        DECODE_ASCII(c);
        REQUIRE_INBUF(2);
        uint16_t u = decode_cell(gb2312_decmap, c ^ 0x80, INBYTE(1) ^ 0x80);
        OUTCHAR_MAPPED(u);
        NEXT_IN(2);
    }
    return 0;
}

/* --------------------------------------------------------------------- gbk */

CJK_ENCODER(gbk) {
    (void)state, (void)codec, (void)flags;
    while (*inpos < inlen) {
        Tal_UCS4 c = INCHAR(0);
        ENCODE_ASCII(c);
        if (c > 0xFFFF) {
            return 1;
        }
        REQUIRE_OUTBUF(2);
        // Unlike gb2312, codes with bit 15 are kept here, and gb_bytes writes both kinds.
        uint16_t code = gbk_encode(c);
        if (code == ENCODE_ABSENT) {
            return 1;
        }
        gb_bytes(code, *outbuf);
        NEXT_OUT(2);
        NEXT_INPOS(1);
    }
    return 0;
}

CJK_DECODER(gbk) {
    (void)state, (void)codec;
    while (inleft > 0) {
        unsigned c = INBYTE(0);
        DECODE_ASCII(c);
        REQUIRE_INBUF(2);
        Tal_UCS4 u = gbk_decode(c, INBYTE(1));
        if (u == NOCHAR) {
            return 1;
        }
        OUTCHAR(u);
        NEXT_IN(2);
    }
    return 0;
}

/* ----------------------------------------------------------------- gb18030 */

/* The four bytes of index t counted from first byte `lead`. */
inline void gb18030_four(uint32_t t, unsigned lead, unsigned char *out) {
    // Splits t into digits from the last byte up, with radixes 10, 126 and 10; what remains is
    // added to lead. For U+10FFFF t is 1048575, which leaves 5, 25, 2 and 83, and with lead 0x90
    // the bytes are E3 32 9A 35.
    out[3] = static_cast<unsigned char>(t % 10 + 0x30);
    t /= 10;
    out[2] = static_cast<unsigned char>(t % 126 + 0x81);
    t /= 126;
    out[1] = static_cast<unsigned char>(t % 10 + 0x30);
    out[0] = static_cast<unsigned char>(t / 10 + lead);
}

// Tries the shortest form first: ASCII, then a two-byte code from GBK or the extension table, then
// four bytes. Code points from 0x10000 on skip the tables, since their index is simply c -
// 0x10000.
CJK_ENCODER(gb18030) {
    (void)state, (void)codec, (void)flags;
    while (*inpos < inlen) {
        Tal_UCS4 c = INCHAR(0);
        ENCODE_ASCII(c);
        if (c >= 0x10000) {
            REQUIRE_OUTBUF(4);
            gb18030_four(c - 0x10000, 0x90, *outbuf);
            NEXT_OUT(4);
            NEXT_INPOS(1);
            continue;
        }
        REQUIRE_OUTBUF(2);
        uint16_t code = gbk_encode(c);
        if (code == ENCODE_ABSENT) {
            code = encode_cell(gb18030ext_encmap, c);
        }
        if (code != ENCODE_ABSENT) {
            gb_bytes(code, *outbuf);
            NEXT_OUT(2);
            NEXT_INPOS(1);
            continue;
        }
        REQUIRE_OUTBUF(4);
        // A plain binary search, which needs the ranges sorted by code point and not overlapping.
        // found stays -1 when c falls in a gap between ranges.
        int lo = 0, hi = kRangeCount - 1, found = -1;
        while (lo <= hi) {
            int mid = (lo + hi) / 2;
            if (c < gb18030_ranges[mid].first) {
                hi = mid - 1;
            } else if (c > gb18030_ranges[mid].last) {
                lo = mid + 1;
            } else {
                found = mid;
                break;
            }
        }
        if (found < 0) {
            return 1;
        }
        const gb18030_range &r = gb18030_ranges[found];
        gb18030_four(r.base + (c - r.first), 0x81, *outbuf);
        NEXT_OUT(4);
        NEXT_INPOS(1);
    }
    return 0;
}

CJK_DECODER(gb18030) {
    (void)state, (void)codec;
    while (inleft > 0) {
        unsigned c = INBYTE(0);
        DECODE_ASCII(c);
        REQUIRE_INBUF(2);
        unsigned c2 = INBYTE(1);
        // A digit as second byte marks the four-byte form, so this test has to come before any
        // two-byte lookup.
        if (c2 >= 0x30 && c2 <= 0x39) {
            REQUIRE_INBUF(4);
            unsigned c3 = INBYTE(2), c4 = INBYTE(3);
            if (c < 0x81 || c > 0xFE || c3 < 0x81 || c3 > 0xFE || c4 < 0x30 || c4 > 0x39) {
                return 1;
            }
            unsigned b1 = c - 0x81, b2 = c2 - 0x30, b3 = c3 - 0x81, b4 = c4 - 0x30;
            // The inverse of gb18030_four, where 1260 is 126 * 10. For example 81 31 81 30 gives
            // 1260 and 82 30 81 30 gives 12600.
            uint32_t lin = (b1 * 10 + b2) * 1260 + b3 * 10 + b4;
            Tal_UCS4 u;
            if (b1 <= 3) {
                // Lead bytes 81 to 84 could count up to 50399, more than the ranges cover.
                if (lin >= kRangedPoints) {
                    return 1;
                }
                int lo = 0, hi = kRangeCount - 1;
                while (lo < hi) { /* the last range whose base is not above lin */
                    // Rounding up matters: with hi = lo + 1, rounding down would give mid = lo,
                    // and lo = mid would loop for ever.
                    int mid = (lo + hi + 1) / 2;
                    if (gb18030_ranges[mid].base <= lin) {
                        lo = mid;
                    } else {
                        hi = mid - 1;
                    }
                }
                u = gb18030_ranges[lo].first + (lin - gb18030_ranges[lo].base);
            } else if (b1 >= 15) {
                // Lead byte 0x90 starts the other planes, so 90 30 81 30 is U+10000. The bytes E3
                // 32 9A 36 would give 0x110000, hence the check below.
                u = 0x10000 + ((b1 - 15) * 10 + b2) * 1260 + b3 * 10 + b4;
                if (u > 0x10FFFF) {
                    return 1;
                }
            } else {
                return 1;
            }
            OUTCHAR(u);
            NEXT_IN(4);
            continue;
        }
        Tal_UCS4 u = gbk_decode(c, c2);
        // The extension table comes after GBK, the same precedence as in the encoder.
        if (u == NOCHAR) {
            uint16_t v = decode_cell(gb18030ext_decmap, c, c2);
            if (v == DECODE_ABSENT) {
                return 1;
            }
            u = v;
        }
        OUTCHAR(u);
        NEXT_IN(2);
    }
    return 0;
}

/* ---------------------------------------------------------------------- hz */

constexpr unsigned char HZ_ASCII = 0, HZ_GB = 1;

CJK_ENCODER_INIT(hz) {
    (void)codec;
    state->c[0] = HZ_ASCII;
    return 0;
}

// Closes an open GB section, so the finished output ends in ASCII mode. Nothing is written when
// the mode is ASCII already.
CJK_ENCODER_RESET(hz) {
    (void)codec;
    if (state->c[0] != HZ_ASCII) {
        REQUIRE_OUTBUF(2);
        OUTBYTE(0, '~');
        OUTBYTE(1, '}');
        NEXT_OUT(2);
        state->c[0] = HZ_ASCII;
    }
    return 0;
}

CJK_ENCODER(hz) {
    (void)codec, (void)flags;
    while (*inpos < inlen) {
        Tal_UCS4 c = INCHAR(0);
        if (c < 0x80) {
            if (state->c[0] != HZ_ASCII) {
                REQUIRE_OUTBUF(2);
                OUTBYTE(0, '~');
                OUTBYTE(1, '}');
                NEXT_OUT(2);
                // The mode is recorded as soon as the escape is out, before the next check for
                // room, so state and written bytes agree if the function returns there.
                state->c[0] = HZ_ASCII;
            }
            if (c == '~') {
                REQUIRE_OUTBUF(2);
                OUTBYTE(0, '~');
                OUTBYTE(1, '~');
                NEXT_OUT(2);
            } else {
                REQUIRE_OUTBUF(1);
                OUTBYTE(0, c);
                NEXT_OUT(1);
            }
            NEXT_INPOS(1);
            continue;
        }
        if (c > 0xFFFF) {
            return 1;
        }
        uint16_t code = encode_cell(gbcommon_encmap, c);
        if (code == ENCODE_ABSENT || (code & 0x8000)) {
            return 1;
        }
        if (state->c[0] == HZ_ASCII) {
            // The opening escape and the first character are asked for together, so no section is
            // opened without a character in it.
            REQUIRE_OUTBUF(4);
            OUTBYTE(0, '~');
            OUTBYTE(1, '{');
            OUTBYTE(2, code >> 8);
            OUTBYTE(3, code & 0xFF);
            NEXT_OUT(4);
            state->c[0] = HZ_GB;
        } else {
            REQUIRE_OUTBUF(2);
            // hz text is 7-bit, so bit 7 is not added: U+554A from ASCII mode gives 7E 7B 30 21.
            OUTBYTE(0, code >> 8);
            OUTBYTE(1, code & 0xFF);
            NEXT_OUT(2);
        }
        NEXT_INPOS(1);
    }
    return 0;
}

CJK_DECODER_INIT(hz) {
    (void)codec;
    state->c[0] = HZ_ASCII;
    return 0;
}

CJK_DECODER_RESET(hz) {
    (void)codec;
    state->c[0] = HZ_ASCII;
    return 0;
}

CJK_DECODER(hz) {
    (void)codec;
    while (inleft > 0) {
        unsigned c = INBYTE(0);
        // The tilde is examined in both modes, but the escapes allowed depend on the mode: ~~, ~{
        // and ~ with a newline in ASCII, and ~} alone in GB.
        if (c == '~') {
            REQUIRE_INBUF(2);
            unsigned c2 = INBYTE(1);
            bool ascii = state->c[0] == HZ_ASCII;
            if (c2 == '~' && ascii) {
                OUTCHAR('~');
            } else if (c2 == '{' && ascii) {
                state->c[0] = HZ_GB;
            } else if (c2 == '\n' && ascii) {
                /* a line continuation */
            } else if (c2 == '}' && !ascii) {
                state->c[0] = HZ_ASCII;
            } else {
                return 1;
            }
            NEXT_IN(2);
            continue;
        }
        if (c & 0x80) {
            return 1;
        }
        if (state->c[0] == HZ_ASCII) {
            OUTCHAR(c);
            NEXT_IN(1);
            continue;
        }
        REQUIRE_INBUF(2);
        // The bytes are already the table's 7-bit indexes and need no XOR.
        uint16_t u = decode_cell(gb2312_decmap, c, INBYTE(1));
        OUTCHAR_MAPPED(u);
        NEXT_IN(2);
    }
    return 0;
}

// _cjk_iso2022 imports gb2312 for decoding and gbcommon for encoding from this list.
const charset_map_entry kMapList[] = {
    {"gb2312", nullptr, gb2312_decmap},
    {"gbkext", nullptr, gbkext_decmap},
    {"gbcommon", gbcommon_encmap, nullptr},
    {"gb18030ext", gb18030ext_encmap, gb18030ext_decmap},
};
constexpr bool kHasMaps = true;

const codec_record kCodecList[] = {
    STATELESS_CODEC("gb2312", nullptr, gb2312),
    STATELESS_CODEC("gbk", nullptr, gbk),
    STATELESS_CODEC("gb18030", nullptr, gb18030),
    {"hz", nullptr, nullptr, hz_encode, hz_encinit, hz_encreset, hz_decode, hz_decinit, hz_decreset, nullptr},
};

}  // namespace

#define CJK_MODULE_NAME _cjk_china
#include "cjk_module.h"
