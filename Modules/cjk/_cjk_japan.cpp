/* _cjk_japan: the Japanese codecs shift_jis, cp932, euc_jp, shift_jis_2004,
   euc_jis_2004, euc_jisx0213 and shift_jisx0213 over JIS X 0208, JIS X
   0212, JIS X 0213 and the Windows extensions. All are stateless; the two
   x0213 names select the 2000 edition of JIS X 0213 through their config.
   The JIS X 0213 lookups are in jisx0213.h, shared with _cjk_iso2022. */
#include "cjk_frame.h"

#include "maps/cp932ext.h"
#include "maps/jisx0208.h"
#include "maps/jisx0212.h"
#include "maps/jisx0213.h"
#include "maps/jisx0213_pair.h"
#include "maps/jisxcommon.h"

#include "jisx0213.h"

namespace {

const map_row *const jisx0208_dec = jisx0208_decmap;
const map_row *const jisx0212_dec = jisx0212_decmap;
const map_row *const jisxcommon_enc = jisxcommon_encmap;

// The entries are positional, so their order has to follow the field order of jisx0213_tables.
// Both x0213-capable codecs pass this one bundle to the shared lookups.
const jisx0213_tables kJis = {
    jisx0208_decmap,       jisxcommon_encmap,    jisx0213_bmp_encmap,   jisx0213_1_bmp_decmap,
    jisx0213_2_bmp_decmap, jisx0213_emp_encmap,  jisx0213_1_emp_decmap, jisx0213_2_emp_decmap,
    jisx0213_pair_decmap,  jisx0213_pair_encmap,
};

// Works as a tag through its address: is_2000 compares codec->config with &kConfig2000 and does
// not look at the number, so another int holding 2000 would not select the older edition.
const int kConfig2000 = 2000;

/* JIS row/cell (0x21..0x7E each) to the two Shift_JIS bytes. */
inline void sjis_bytes(unsigned row, unsigned cell, unsigned char *out) {
    // Two rows share one lead byte. The first takes the low 94 trail positions, the second the
    // next 94, hence the 0x5E shift. Row 0x21 cell 0x40 gives c1 = 0, c2 = 0x1F and bytes 0x81
    // 0x5F; row 0x22 cell 0x21 gives c2 = 0x5E and bytes 0x81 0x9F.
    unsigned c1 = row - 0x21, c2 = cell - 0x21;
    if (c1 & 1) {
        c2 += 0x5E;
    }
    c1 >>= 1;
    // The lead jumps from 0x9F to 0xE0 because the bytes between hold single-byte katakana: row
    // 0x5E yields 0x1E + 0x81 = 0x9F, row 0x5F yields 0x1F + 0xC1 = 0xE0.
    out[0] = static_cast<unsigned char>(c1 + (c1 < 0x1F ? 0x81 : 0xC1));
    // Trail bytes step over 0x7F: position 0x3E becomes 0x7E and 0x3F becomes 0x80. The highest
    // position, 0xBB, ends at 0xFC.
    out[1] = static_cast<unsigned char>(c2 + (c2 < 0x3F ? 0x40 : 0x41));
}

// The two ranges hold 63 + 125 = 188 values, exactly two rows of 94 cells.
inline bool sjis_trail_ok(unsigned c2) { return (c2 >= 0x40 && c2 <= 0x7E) || (c2 >= 0x80 && c2 <= 0xFC); }

/* Shift_JIS bytes to JIS row/cell. */
inline void sjis_rowcell(unsigned c, unsigned c2, unsigned *row, unsigned *cell) {
    // Inverse of sjis_bytes. Callers must have checked the lead range and sjis_trail_ok first, as
    // the subtractions are unsigned and would wrap. 0xE0 0x9F gives c1 = 0x1F and t2 = 0x5E, so
    // row 0x60, cell 0x21.
    unsigned c1 = c - (c < 0xE0 ? 0x81 : 0xC1);
    unsigned t2 = c2 - (c2 < 0x80 ? 0x40 : 0x41);
    *row = 2 * c1 + (t2 < 0x5E ? 0 : 1) + 0x21;
    *cell = (t2 < 0x5E ? t2 : t2 - 0x5E) + 0x21;
}

/* ---------------------------------------------------------------- shift_jis */

CJK_ENCODER(shift_jis) {
    (void)state, (void)codec, (void)flags;
    while (*inpos < inlen) {
        Tal_UCS4 c = INCHAR(0);
        unsigned char single = 0;
        bool is_single = true;
        // ASCII is tested first, so U+005C and U+007E keep their own bytes. The yen sign and
        // overline below share those bytes, which makes these two mappings one-way.
        if (c < 0x80) {
            single = static_cast<unsigned char>(c);
        } else if (c == 0x00A5) {
            single = 0x5C;
        } else if (c == 0x203E) {
            single = 0x7E;
        } else if (c >= 0xFF61 && c <= 0xFF9F) {
            // Subtracting 0xFEC0 maps U+FF61..U+FF9F onto 0xA1..0xDF; the decoders add the same
            // constant back.
            single = static_cast<unsigned char>(c - 0xFEC0);
        } else if (c > 0xFFFF) {
            return 1;
        } else {
            is_single = false;
        }
        if (is_single) {
            REQUIRE_OUTBUF(1);
            OUTBYTE(0, single);
            NEXT_OUT(1);
            NEXT_INPOS(1);
            continue;
        }
        // Room is checked before anything is written or consumed, so input and output positions
        // still point at this character when the buffer is too small.
        REQUIRE_OUTBUF(2);
        uint16_t code = encode_cell(jisxcommon_enc, c);
        if (code == ENCODE_ABSENT) {
            if (c != 0xFF3C) {
                return 1;
            }
            // Table miss for the fullwidth backslash: row 0x21, cell 0x40, written as 0x81 0x5F.
            // The decoder special-cases the same cell to return U+FF3C.
            code = 0x2140;
        } else if (code & 0x8000) {
            // The top bit marks a JIS X 0212 code, which euc_jp writes behind 0x8F. Shift_JIS has
            // no form for that set, so the character counts as unencodable.
            return 1;
        }
        sjis_bytes(code >> 8, code & 0xFF, *outbuf);
        NEXT_OUT(2);
        NEXT_INPOS(1);
    }
    return 0;
}

CJK_DECODER(shift_jis) {
    (void)state, (void)codec;
    while (inleft > 0) {
        unsigned c = INBYTE(0);
        DECODE_ASCII(c);
        if (c >= 0xA1 && c <= 0xDF) {
            OUTCHAR(0xFEC0 + c);
            NEXT_IN(1);
            continue;
        }
        // Lead 0xEA covers rows 0x73 and 0x74, the end of JIS X 0208. Other leads are refused
        // here, before a second byte is asked for, so a bad final byte is an error and not a
        // truncated pair.
        if (!((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEA))) {
            return 1;
        }
        REQUIRE_INBUF(2);
        unsigned c2 = INBYTE(1);
        if (!sjis_trail_ok(c2)) {
            return 1;
        }
        unsigned row, cell;
        sjis_rowcell(c, c2, &row, &cell);
        // Decided ahead of the table so that the result matches the encoder's U+FF3C fallback.
        if (row == 0x21 && cell == 0x40) {
            OUTCHAR(0xFF3C);
        } else {
            uint16_t u = decode_cell(jisx0208_dec, row, cell);
            OUTCHAR_MAPPED(u);
        }
        NEXT_IN(2);
    }
    return 0;
}

/* -------------------------------------------------------------------- cp932 */

CJK_ENCODER(cp932) {
    (void)state, (void)codec, (void)flags;
    while (*inpos < inlen) {
        Tal_UCS4 c = INCHAR(0);
        // -1 means no single-byte form; 0 cannot serve because U+0000 encodes to byte 0.
        int single = -1;
        if (c <= 0x80) {
            single = static_cast<int>(c);
        } else if (c >= 0xFF61 && c <= 0xFF9F) {
            single = static_cast<int>(c - 0xFEC0);
        } else if (c == 0xF8F0) {
            single = 0xA0;
        } else if (c >= 0xF8F1 && c <= 0xF8F3) {
            // U+F8F1..U+F8F3 stand for the lone bytes 0xFD..0xFF, as U+F8F0 does for 0xA0, so
            // these bytes survive a round trip.
            single = static_cast<int>(c - 0xF8F1 + 0xFD);
        } else if (c > 0xFFFF) {
            return 1;
        }
        if (single >= 0) {
            REQUIRE_OUTBUF(1);
            OUTBYTE(0, single);
            NEXT_OUT(1);
            NEXT_INPOS(1);
            continue;
        }
        REQUIRE_OUTBUF(2);
        // The extension table goes first so that its mappings win over the common one. Its values
        // are finished byte pairs, while jisxcommon yields row and cell that still need
        // sjis_bytes.
        uint16_t code = encode_cell(cp932ext_encmap, c);
        if (code != ENCODE_ABSENT) {
            OUTBYTE(0, code >> 8);
            OUTBYTE(1, code & 0xFF);
        } else if ((code = encode_cell(jisxcommon_enc, c)) != ENCODE_ABSENT) {
            if (code & 0x8000) {
                return 1;
            }
            sjis_bytes(code >> 8, code & 0xFF, *outbuf);
        } else if (c >= 0xE000 && c < 0xE758) {
            // The private use range of 0x758 = 1880 characters fills leads 0xF0..0xF9 with 188
            // trails each. U+E0BC gives n = 188, so lead 0xF1 and c2 = 0, trail 0x40; the last,
            // U+E757, becomes 0xF9 0xFC.
            unsigned n = c - 0xE000;
            unsigned c2 = n % 188;
            OUTBYTE(0, 0xF0 + n / 188);
            OUTBYTE(1, c2 + (c2 < 0x3F ? 0x40 : 0x41));
        } else {
            return 1;
        }
        NEXT_OUT(2);
        NEXT_INPOS(1);
    }
    return 0;
}

CJK_DECODER(cp932) {
    (void)state, (void)codec;
    while (inleft > 0) {
        unsigned c = INBYTE(0);
        if (c <= 0x80) {
            OUTCHAR(c);
            NEXT_IN(1);
            continue;
        }
        if (c >= 0xA0 && c <= 0xDF) {
            OUTCHAR(c == 0xA0 ? 0xF8F0 : 0xFEC0 + c);
            NEXT_IN(1);
            continue;
        }
        if (c >= 0xFD) {
            OUTCHAR(0xF8F1 + (c - 0xFD));
            NEXT_IN(1);
            continue;
        }
        REQUIRE_INBUF(2);
        unsigned c2 = INBYTE(1);
        // Looked up with the raw bytes, before any lead or trail check, mirroring the encoder's
        // precedence. Leads 0xEB..0xEF and 0xFA..0xFC are accepted only through this table.
        uint16_t u = decode_cell(cp932ext_decmap, c, c2);
        if (u != DECODE_ABSENT) {
            OUTCHAR(u);
        } else if ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEA)) {
            if (!sjis_trail_ok(c2)) {
                return 1;
            }
            unsigned row, cell;
            sjis_rowcell(c, c2, &row, &cell);
            u = decode_cell(jisx0208_dec, row, cell);
            OUTCHAR_MAPPED(u);
        } else if (c >= 0xF0 && c <= 0xF9 && sjis_trail_ok(c2)) {
            // Undoes the encoder's private use arithmetic: 0xF1 0x40 gives 0xE000 + 188 + 0 =
            // U+E0BC.
            OUTCHAR(0xE000 + 188 * (c - 0xF0) + (c2 - (c2 < 0x80 ? 0x40 : 0x41)));
        } else {
            return 1;
        }
        NEXT_IN(2);
    }
    return 0;
}

/* ------------------------------------------------------------------- euc_jp */

/* An EUC decoder step: single shift 2 brings a halfwidth katakana. */
#define DECODE_EUC_KANA(c) \
    if ((c) != 0x8E) { \
    } else { \
        REQUIRE_INBUF(2); \
        unsigned kana = INBYTE(1); \
        if (kana < 0xA1 || kana > 0xDF) { \
            return 1; \
        } \
        OUTCHAR(0xFEC0 + kana); \
        NEXT_IN(2); \
        continue; \
    }

CJK_ENCODER(euc_jp) {
    (void)state, (void)codec, (void)flags;
    while (*inpos < inlen) {
        Tal_UCS4 c = INCHAR(0);
        ENCODE_ASCII(c);
        if (c > 0xFFFF) {
            return 1;
        }
        uint16_t code = encode_cell(jisxcommon_enc, c);
        if (code != ENCODE_ABSENT) {
            // Output length depends on the character set, so each branch reserves its own space. A
            // code such as 0xB021 has the top bit set and becomes 0x8F 0xB0 0xA1; without that
            // bit, two bytes suffice.
            if (code & 0x8000) {
                REQUIRE_OUTBUF(3);
                OUTBYTE(0, 0x8F);
                OUTBYTE(1, (code >> 8) | 0x80);
                OUTBYTE(2, (code & 0xFF) | 0x80);
                NEXT_OUT(3);
            } else {
                REQUIRE_OUTBUF(2);
                OUTBYTE(0, (code >> 8) | 0x80);
                OUTBYTE(1, (code & 0xFF) | 0x80);
                NEXT_OUT(2);
            }
        } else if (c >= 0xFF61 && c <= 0xFF9F) {
            REQUIRE_OUTBUF(2);
            OUTBYTE(0, 0x8E);
            OUTBYTE(1, c - 0xFEC0);
            NEXT_OUT(2);
        } else if (c == 0xFF3C) {
            REQUIRE_OUTBUF(2);
            // Cell 0x2140 with both high bits set, the pair the decoder turns back into U+FF3C.
            OUTBYTE(0, 0xA1);
            OUTBYTE(1, 0xC0);
            NEXT_OUT(2);
        } else if (c == 0x00A5 || c == 0x203E) {
            REQUIRE_OUTBUF(1);
            OUTBYTE(0, c == 0x00A5 ? 0x5C : 0x7E);
            NEXT_OUT(1);
        } else {
            return 1;
        }
        NEXT_INPOS(1);
    }
    return 0;
}

CJK_DECODER(euc_jp) {
    (void)state, (void)codec;
    while (inleft > 0) {
        unsigned c = INBYTE(0);
        DECODE_ASCII(c);
        // The macro finishes a 0x8E pair itself and continues the enclosing loop, or returns on a
        // bad second byte, so c is not 0x8E below this point.
        DECODE_EUC_KANA(c);
        if (c == 0x8F) {
            REQUIRE_INBUF(3);
            // XOR is used instead of masking: a byte lacking its high bit turns into 0x80 or more,
            // outside the 0x21..0x7E range of rows and cells. Masking would let 0x41 pass for
            // 0xC1.
            uint16_t u = decode_cell(jisx0212_dec, INBYTE(1) ^ 0x80, INBYTE(2) ^ 0x80);
            OUTCHAR_MAPPED(u);
            NEXT_IN(3);
            continue;
        }
        REQUIRE_INBUF(2);
        unsigned c2 = INBYTE(1);
        if (c == 0xA1 && c2 == 0xC0) {
            OUTCHAR(0xFF3C);
        } else {
            uint16_t u = decode_cell(jisx0208_dec, c ^ 0x80, c2 ^ 0x80);
            OUTCHAR_MAPPED(u);
        }
        NEXT_IN(2);
    }
    return 0;
}

/* -------------------------------------------------- euc_jis_2004 (+ x0213) */

bool is_2000(const codec_record *codec) { return codec->config == &kConfig2000; }

CJK_ENCODER(euc_jis_2004) {
    (void)state;
    const bool ed2000 = is_2000(codec);
    while (*inpos < inlen) {
        Tal_UCS4 c = INCHAR(0);
        ENCODE_ASCII(c);
        Tal_ssize_t used = 1;
        // Some JIS X 0213 codes stand for two characters, so the encoder looks one ahead. The 0 is
        // a filler; has_next tells it apart from a real U+0000.
        Tal_UCS4 next = *inpos + 1 < inlen ? INCHAR(1) : 0;
        bool has_next = *inpos + 1 < inlen;
        Tal_ssize_t r = jisx0213_encode(kJis, ed2000, c, has_next, next, flags & FLAG_FINAL, true, &used);
        // Tested before the fallbacks, so that waiting for more input is not mistaken for a
        // missing mapping. The position stays on c, and the call can resume there once the next
        // character arrives.
        if (r == CODEC_INPUT_SHORT) {
            return CODEC_INPUT_SHORT;
        }
        unsigned code;
        if (r >= 0) {
            code = static_cast<unsigned>(r);
        } else if (c >= 0xFF61 && c <= 0xFF9F) {
            REQUIRE_OUTBUF(2);
            OUTBYTE(0, 0x8E);
            OUTBYTE(1, c - 0xFEC0);
            NEXT_OUT(2);
            NEXT_INPOS(1);
            continue;
        } else if (c == 0xFF3C) {
            // These two fallbacks join the normal output path: 0x2140 is written as 0xA1 0xC0 and
            // 0x2232 as 0xA2 0xB2. The decoder special-cases both cells in return.
            code = 0x2140;
        } else if (c == 0xFF5E) {
            code = 0x2232;
        } else {
            return 1;
        }
        if (code & 0x8000) {
            REQUIRE_OUTBUF(3);
            OUTBYTE(0, 0x8F);
            // The high byte already carries 0x80, as the branch condition has just established;
            // only the low byte needs it added.
            OUTBYTE(1, code >> 8);
            OUTBYTE(2, (code & 0xFF) | 0x80);
            NEXT_OUT(3);
        } else {
            REQUIRE_OUTBUF(2);
            OUTBYTE(0, (code >> 8) | 0x80);
            OUTBYTE(1, (code & 0xFF) | 0x80);
            NEXT_OUT(2);
        }
        // Advances by the count jisx0213_encode reported, since a combined pair consumes more than
        // one character.
        NEXT_INPOS(used);
    }
    return 0;
}

CJK_DECODER(euc_jis_2004) {
    (void)state;
    const bool ed2000 = is_2000(codec);
    while (inleft > 0) {
        unsigned c = INBYTE(0);
        DECODE_ASCII(c);
        DECODE_EUC_KANA(c);
        if (c == 0x8F) {
            REQUIRE_INBUF(3);
            unsigned row = INBYTE(1) ^ 0x80, cell = INBYTE(2) ^ 0x80;
            Tal_UCS4 u = jisx0213_decode_plane2(kJis, ed2000, row, cell);
            if (u == NOCHAR) {
                // JIS X 0213 plane 2 and JIS X 0212 share the 0x8F prefix. Plane 2 has priority,
                // and JIS X 0212 serves only cells it leaves empty.
                uint16_t v = decode_cell(jisx0212_dec, row, cell);
                if (v == DECODE_ABSENT) {
                    return 1;
                }
                u = v;
            }
            OUTCHAR(u);
            NEXT_IN(3);
            continue;
        }
        REQUIRE_INBUF(2);
        unsigned row = c ^ 0x80, cell = INBYTE(1) ^ 0x80;
        if (ed2000 && jisx0213_is_2004_only(row, cell)) {
            // The 2000 edition lacks these cells. Returning 2 covers both bytes of the pair,
            // whereas an unmapped cell below returns 1.
            return 2;
        }
        if (row == 0x21 && cell == 0x40) {
            OUTCHAR(0xFF3C);
        } else if (row == 0x22 && cell == 0x32) {
            OUTCHAR(0xFF5E);
        } else {
            Tal_UCS4 u = jisx0213_decode_plane1(kJis, ed2000, row, cell);
            if (u == NOCHAR) {
                return 1;
            }
            // Single characters do not exceed 0x2FFFF; a larger value packs two, first in the
            // upper 16 bits. 0x304B309A comes out as U+304B followed by U+309A.
            if (u > 0x2FFFF) {
                OUTCHAR2(u >> 16, u & 0xFFFF);
            } else {
                OUTCHAR(u);
            }
        }
        NEXT_IN(2);
    }
    return 0;
}

/* ------------------------------------------------ shift_jis_2004 (+ x0213) */

CJK_ENCODER(shift_jis_2004) {
    (void)state;
    const bool ed2000 = is_2000(codec);
    while (*inpos < inlen) {
        Tal_UCS4 c = INCHAR(0);
        int single = -1;
        // Unlike shift_jis, this codec gives bytes 0x5C and 0x7E to the yen sign and overline
        // alone, so U+005C and U+007E must go through the JIS X 0213 lookup.
        if (c < 0x80 && c != 0x5C && c != 0x7E) {
            single = static_cast<int>(c);
        } else if (c == 0x00A5) {
            single = 0x5C;
        } else if (c == 0x203E) {
            single = 0x7E;
        } else if (c >= 0xFF61 && c <= 0xFF9F) {
            single = static_cast<int>(c - 0xFEC0);
        }
        if (single >= 0) {
            REQUIRE_OUTBUF(1);
            OUTBYTE(0, single);
            NEXT_OUT(1);
            NEXT_INPOS(1);
            continue;
        }
        REQUIRE_OUTBUF(2);
        Tal_ssize_t used = 1;
        bool has_next = *inpos + 1 < inlen;
        Tal_UCS4 next = has_next ? INCHAR(1) : 0;
        Tal_ssize_t r = jisx0213_encode(kJis, ed2000, c, has_next, next, flags & FLAG_FINAL, false, &used);
        if (r == CODEC_INPUT_SHORT) {
            return CODEC_INPUT_SHORT;
        }
        if (r < 0) {
            return 1;
        }
        unsigned code = static_cast<unsigned>(r);
        unsigned c1, cell = code & 0xFF;
        if (code & 0x8000) {
            unsigned h = code >> 8; /* 0x80 | row */
            // Packs the scattered plane 2 rows into consecutive indexes 0x5E..0x77, right after
            // plane 1's 0x00..0x5D, giving leads 0xF0..0xFC. Row 0x28 has h = 0xA8 and c1 = 0x5F;
            // row 0x2C gives 0x63 and row 0x6E gives 0x67.
            c1 = h >= 0xEE ? h - 0x87 : (h >= 0xAC || h == 0xA8) ? h - 0x49 : h - 0x43;
        } else {
            c1 = (code >> 8) - 0x21;
        }
        unsigned c2 = cell - 0x21;
        // Parity picks the half of the trail range and must be read before c1 is halved into the
        // lead index.
        if (c1 & 1) {
            c2 += 0x5E;
        }
        c1 >>= 1;
        OUTBYTE(0, c1 + (c1 < 0x1F ? 0x81 : 0xC1));
        OUTBYTE(1, c2 + (c2 < 0x3F ? 0x40 : 0x41));
        NEXT_OUT(2);
        NEXT_INPOS(used);
    }
    return 0;
}

CJK_DECODER(shift_jis_2004) {
    (void)state;
    const bool ed2000 = is_2000(codec);
    while (inleft > 0) {
        unsigned c = INBYTE(0);
        if (c < 0x80) {
            // Mirrors the encoder: these two bytes decode to yen sign and overline, not to their
            // ASCII characters.
            OUTCHAR(c == 0x5C ? 0x00A5 : c == 0x7E ? 0x203E : c);
            NEXT_IN(1);
            continue;
        }
        if (c >= 0xA1 && c <= 0xDF) {
            OUTCHAR(0xFEC0 + c);
            NEXT_IN(1);
            continue;
        }
        if (!((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC))) {
            return 1;
        }
        REQUIRE_INBUF(2);
        unsigned c2 = INBYTE(1);
        if (!sjis_trail_ok(c2)) {
            return 1;
        }
        unsigned t2 = c2 - (c2 < 0x80 ? 0x40 : 0x41);
        unsigned c1 = 2 * (c - (c < 0xE0 ? 0x81 : 0xC1)) + (t2 < 0x5E ? 0 : 1);
        unsigned cell = (t2 < 0x5E ? t2 : t2 - 0x5E) + 0x21;
        Tal_UCS4 u;
        // The first 94 indexes, leads 0x81..0xEF, are plane 1 rows in order; anything higher
        // belongs to plane 2.
        if (c1 < 0x5E) {
            unsigned row = c1 + 0x21;
            if (ed2000 && jisx0213_is_2004_only(row, cell)) {
                return 2;
            }
            u = jisx0213_decode_plane1(kJis, ed2000, row, cell);
        } else {
            // Reverses the encoder's row packing, with the same three groups. 0xF0 0x9F gives c1 =
            // 2 * 0x2F + 1 = 0x5F, hence row 0x28, cell 0x21.
            unsigned row = c1 >= 0x67 ? c1 + 7 : (c1 >= 0x63 || c1 == 0x5F) ? c1 - 0x37 : c1 - 0x3D;
            u = jisx0213_decode_plane2(kJis, ed2000, row, cell);
        }
        if (u == NOCHAR) {
            return 1;
        }
        if (u > 0x2FFFF) {
            OUTCHAR2(u >> 16, u & 0xFFFF);
        } else {
            OUTCHAR(u);
        }
        NEXT_IN(2);
    }
    return 0;
}

// Each entry holds a name, an encode table and a decode table, with nullptr for a direction the
// set does not supply. jisxcommon is encode-only and pairs with the decode-only jisx0208 and
// jisx0212.
const charset_map_entry kMapList[] = {
    {"jisx0208", nullptr, jisx0208_decmap},
    {"jisx0212", nullptr, jisx0212_decmap},
    {"jisxcommon", jisxcommon_encmap, nullptr},
    {"jisx0213_1_bmp", nullptr, jisx0213_1_bmp_decmap},
    {"jisx0213_2_bmp", nullptr, jisx0213_2_bmp_decmap},
    {"jisx0213_bmp", jisx0213_bmp_encmap, nullptr},
    {"jisx0213_1_emp", nullptr, jisx0213_1_emp_decmap},
    {"jisx0213_2_emp", nullptr, jisx0213_2_emp_decmap},
    {"jisx0213_emp", jisx0213_emp_encmap, nullptr},
    {"jisx0213_pair", jisx0213_pair_encmap, jisx0213_pair_decmap},
    {"cp932ext", cp932ext_encmap, cp932ext_decmap},
};
constexpr bool kHasMaps = true;

// The x0213 names reuse the 2004 functions; the config pointer alone makes is_2000 true for them.
const codec_record kCodecList[] = {
    STATELESS_CODEC("shift_jis", nullptr, shift_jis),
    STATELESS_CODEC("cp932", nullptr, cp932),
    STATELESS_CODEC("euc_jp", nullptr, euc_jp),
    STATELESS_CODEC("shift_jis_2004", nullptr, shift_jis_2004),
    STATELESS_CODEC("euc_jis_2004", nullptr, euc_jis_2004),
    STATELESS_CODEC("euc_jisx0213", &kConfig2000, euc_jis_2004),
    STATELESS_CODEC("shift_jisx0213", &kConfig2000, shift_jis_2004),
};

}  // namespace

// Has to be defined before the include below, which comes last so that the map and codec lists are
// already declared.
#define CJK_MODULE_NAME _cjk_japan
#include "cjk_module.h"
