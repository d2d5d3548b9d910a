/* _cjk_korea: the Korean codecs euc_kr, cp949 and johab over KS X 1001
   and the CP949 extensions. euc_kr writes the Hangul syllables KS X 1001
   lacks as the eight-byte make-up sequence of its 1998 annex and reads it
   back; johab computes syllable codes from jamo indexes. */
#include "cjk_frame.h"

#include "maps/cp949.h"
#include "maps/ksx1001.h"

namespace {

// The range holds 19 * 21 * 28 = 11172 syllables in order of initial, vowel and final. One initial
// therefore spans 21 * 28 = 588 code points and one vowel 28, the divisors used in all the index
// arithmetic below.
constexpr Tal_UCS4 kFirstSyllable = 0xAC00, kLastSyllable = 0xD7A3;
// NONE marks a byte or 5-bit code that stands for no jamo. FILL marks the johab code for an empty
// position. Both lie above every real index and jamo low byte in these tables, so one comparison
// tells them apart.
constexpr unsigned char NONE = 0xFF, FILL = 0xFD;

/* make-up sequences: the 0xA4-row byte of each jamo */
const unsigned char kMakeupInitial[19] = {0xA1, 0xA2, 0xA4, 0xA7, 0xA8, 0xA9, 0xB1, 0xB2, 0xB3, 0xB5,
                                          0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE};
// Entry 0 means "no final" and is the filler byte 0xD4, so even a syllable without a final fills
// all eight bytes.
const unsigned char kMakeupFinal[28] = {0xD4, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA9, 0xAA,
                                        0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB4, 0xB5,
                                        0xB6, 0xB7, 0xB8, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE};
/* from bytes 0xA1..0xBE */
const unsigned char kMakeupInitialIndex[30] = {0x00, 0x01, NONE, 0x02, NONE, NONE, 0x03, 0x04, 0x05, NONE,
                                               NONE, NONE, NONE, NONE, NONE, NONE, 0x06, 0x07, 0x08, NONE,
                                               0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12};
// Inverse of kMakeupFinal for entries 1 to 27. The filler 0xD4 lies outside this range, so the
// decoder maps it to 0 itself. NONE stands at 0xA8, 0xB3 and 0xB9, which are never finals.
const unsigned char kMakeupFinalIndex[30] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, NONE, 0x08, 0x09,
                                             0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, NONE, 0x12,
                                             0x13, 0x14, 0x15, 0x16, NONE, 0x17, 0x18, 0x19, 0x1A, 0x1B};

/* johab: syllable index to 5-bit jamo code */
const unsigned char kJohabInitial[19] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                                         0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14};
// The codes are not consecutive: 0x08, 0x09, 0x10, 0x11, 0x18 and 0x19 are skipped, and
// kJohabVowelIndex holds NONE there. Change the two tables together.
const unsigned char kJohabVowel[21] = {0x03, 0x04, 0x05, 0x06, 0x07, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
                                       0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x1A, 0x1B, 0x1C, 0x1D};
// Entry 0, no final, is 0x01, the same code the decoder reads as FILL. Code 0x12 is skipped.
const unsigned char kJohabFinal[28] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                                       0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x13, 0x14, 0x15,
                                       0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D};
/* compatibility jamo U+3131..U+3163 */
const uint16_t kJohabJamo[51] = {
    0x8841, 0x8C41, 0x8444, 0x9041, 0x8446, 0x8447, 0x9441, 0x9841, 0x9C41, 0x844A, 0x844B, 0x844C, 0x844D,
    0x844E, 0x844F, 0x8450, 0xA041, 0xA441, 0xA841, 0x8454, 0xAC41, 0xB041, 0xB441, 0xB841, 0xBC41, 0xC041,
    0xC441, 0xC841, 0xCC41, 0xD041, 0x8461, 0x8481, 0x84A1, 0x84C1, 0x84E1, 0x8541, 0x8561, 0x8581, 0x85A1,
    0x85C1, 0x85E1, 0x8641, 0x8661, 0x8681, 0x86A1, 0x86C1, 0x86E1, 0x8741, 0x8761, 0x8781, 0x87A1};
/* 5-bit code to syllable index */
const unsigned char kJohabInitialIndex[32] = {NONE, FILL, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                              0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, NONE,
                                              NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE};
// The vowel filler is code 2, while initials and finals use 1. A code with all three positions
// empty is thus 0x8000 | 1 << 10 | 2 << 5 | 1 = 0x8441.
const unsigned char kJohabVowelIndex[32] = {NONE, NONE, FILL, 0x00, 0x01, 0x02, 0x03, 0x04, NONE, NONE, 0x05,
                                            0x06, 0x07, 0x08, 0x09, 0x0A, NONE, NONE, 0x0B, 0x0C, 0x0D, 0x0E,
                                            0x0F, 0x10, NONE, NONE, 0x11, 0x12, 0x13, 0x14, NONE, NONE};
const unsigned char kJohabFinalIndex[32] = {NONE, FILL, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                            0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, NONE, 0x11, 0x12, 0x13,
                                            0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, NONE, NONE};
/* 5-bit code to the low byte of a compatibility jamo U+31xx */
const unsigned char kJohabInitialJamo[32] = {NONE, FILL, 0x31, 0x32, 0x34, 0x37, 0x38, 0x39, 0x41, 0x42, 0x43,
                                             0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, NONE,
                                             NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE};
// The three jamo tables have NONE and FILL in the same slots as their index tables. The decoder
// relies on this: it checks only the index, then reads the jamo without a further test.
const unsigned char kJohabVowelJamo[32] = {NONE, NONE, FILL, 0x4F, 0x50, 0x51, 0x52, 0x53, NONE, NONE, 0x54,
                                           0x55, 0x56, 0x57, 0x58, 0x59, NONE, NONE, 0x5A, 0x5B, 0x5C, 0x5D,
                                           0x5E, 0x5F, NONE, NONE, 0x60, 0x61, 0x62, 0x63, NONE, NONE};
const unsigned char kJohabFinalJamo[32] = {NONE, FILL, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x39, 0x3A,
                                           0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, NONE, 0x42, 0x44, 0x45,
                                           0x46, 0x47, 0x48, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, NONE, NONE};

/* ------------------------------------------------------------------ euc_kr */

CJK_ENCODER(euc_kr) {
    (void)state, (void)codec, (void)flags;
    while (*inpos < inlen) {
        Tal_UCS4 c = INCHAR(0);
        ENCODE_ASCII(c);
        if (c > 0xFFFF) {
            return 1;
        }
        // Room for two bytes is asked for before the lookup, so a full buffer is reported ahead of
        // an unencodable character. *inpos has not moved, so c can be tried again.
        REQUIRE_OUTBUF(2);
        uint16_t code = encode_cell(cp949_encmap, c);
        if (code == ENCODE_ABSENT) {
            return 1;
        }
        // The top bit of a cp949_encmap code tells the two sets apart. Clear means a 7-bit KS X
        // 1001 row and cell, as 0x3021, written 0xB0 0xA1; set means a CP949 extension.
        if (!(code & 0x8000)) {
            OUTBYTE(0, (code >> 8) | 0x80);
            OUTBYTE(1, (code & 0xFF) | 0x80);
            NEXT_OUT(2);
        } else if (c < kFirstSyllable || c > kLastSyllable) {
            return 1; /* a CP949 code of another kind: not in EUC-KR */
        } else {
            /* a syllable outside KS X 1001: its make-up sequence */
            REQUIRE_OUTBUF(8);
            // For U+B620, i is 2592, which splits into initial 4, vowel 8 and final 16. The
            // sequence is A4 D4 A4 A8 A4 C7 A4 B1. Vowel bytes run without gaps from 0xBF, so they
            // need no table.
            unsigned i = c - kFirstSyllable;
            const unsigned char seq[8] = {0xA4, 0xD4,
                                          0xA4, kMakeupInitial[i / 588],
                                          0xA4, static_cast<unsigned char>(0xBF + (i / 28) % 21),
                                          0xA4, kMakeupFinal[i % 28]};
            memcpy(*outbuf, seq, sizeof seq);
            NEXT_OUT(8);
        }
        NEXT_INPOS(1);
    }
    return 0;
}

CJK_DECODER(euc_kr) {
    (void)state, (void)codec;
    while (inleft > 0) {
        unsigned c = INBYTE(0);
        DECODE_ASCII(c);
        // A lead byte at the end of the input is left unconsumed, and the caller is told that the
        // input is short.
        REQUIRE_INBUF(2);
        // This pair is taken as the start of a make-up sequence before any table lookup, so all
        // eight bytes must be present.
        if (c == 0xA4 && INBYTE(1) == 0xD4) {
            REQUIRE_INBUF(8);
            if (INBYTE(2) != 0xA4 || INBYTE(4) != 0xA4 || INBYTE(6) != 0xA4) {
                return 1;
            }
            unsigned b3 = INBYTE(3), b5 = INBYTE(5), b7 = INBYTE(7);
            // The range checks keep the subscripts inside the 30-entry tables. Bytes outside
            // become NONE, so the single test below rejects both kinds of bad byte.
            unsigned initial = b3 >= 0xA1 && b3 <= 0xBE ? kMakeupInitialIndex[b3 - 0xA1] : NONE;
            unsigned vowel = b5 >= 0xBF && b5 <= 0xD3 ? b5 - 0xBF : NONE;
            unsigned final = b7 == 0xD4 ? 0 : b7 >= 0xA1 && b7 <= 0xBE ? kMakeupFinalIndex[b7 - 0xA1] : NONE;
            if (initial == NONE || vowel == NONE || final == NONE) {
                return 1;
            }
            // The largest indexes, 18, 20 and 27, give 11171, which is exactly U+D7A3, so the sum
            // cannot leave the syllable block.
            OUTCHAR(kFirstSyllable + initial * 588 + vowel * 28 + final);
            NEXT_IN(8);
            continue;
        }
        // XOR rather than a mask: a trail byte 0x21 becomes 0xA1, whereas masking would make it
        // look the same as the proper trail byte 0xA1.
        uint16_t u = decode_cell(ksx1001_decmap, c ^ 0x80, INBYTE(1) ^ 0x80);
        OUTCHAR_MAPPED(u);
        NEXT_IN(2);
    }
    return 0;
}

/* ------------------------------------------------------------------- cp949 */

CJK_ENCODER(cp949) {
    (void)state, (void)codec, (void)flags;
    while (*inpos < inlen) {
        Tal_UCS4 c = INCHAR(0);
        ENCODE_ASCII(c);
        if (c > 0xFFFF) {
            return 1;
        }
        REQUIRE_OUTBUF(2);
        uint16_t code = encode_cell(cp949_encmap, c);
        if (code == ENCODE_ABSENT) {
            return 1;
        }
        // An extension code already has its lead bit set, so the OR changes only KS X 1001 codes.
        // The extension trail byte must stay as stored, since it may be below 0x80: 0x8141 is
        // written 0x81 0x41.
        OUTBYTE(0, (code >> 8) | 0x80);
        OUTBYTE(1, (code & 0x8000) ? (code & 0xFF) : ((code & 0xFF) | 0x80));
        NEXT_OUT(2);
        NEXT_INPOS(1);
    }
    return 0;
}

CJK_DECODER(cp949) {
    (void)state, (void)codec;
    while (inleft > 0) {
        unsigned c = INBYTE(0);
        DECODE_ASCII(c);
        REQUIRE_INBUF(2);
        uint16_t u = decode_cell(ksx1001_decmap, c ^ 0x80, INBYTE(1) ^ 0x80);
        // The extension table is keyed by the raw bytes, not the 7-bit form. If it misses too, u
        // stays DECODE_ABSENT and OUTCHAR_MAPPED returns 1.
        if (u == DECODE_ABSENT) {
            u = decode_cell(cp949ext_decmap, c, INBYTE(1));
        }
        OUTCHAR_MAPPED(u);
        NEXT_IN(2);
    }
    return 0;
}

/* ------------------------------------------------------------------- johab */

CJK_ENCODER(johab) {
    (void)state, (void)codec, (void)flags;
    while (*inpos < inlen) {
        Tal_UCS4 c = INCHAR(0);
        ENCODE_ASCII(c);
        if (c > 0xFFFF) {
            return 1;
        }
        REQUIRE_OUTBUF(2);
        unsigned code;
        if (c >= kFirstSyllable && c <= kLastSyllable) {
            unsigned i = c - kFirstSyllable;
            // U+B620 has indexes 4, 8 and 16, so codes 0x06, 0x0D and 0x11, giving 0x99B1. The
            // lead byte never passes 0xD3, which keeps syllables apart from the symbol and hanja
            // codes starting at 0xD9.
            code = 0x8000 | kJohabInitial[i / 588] << 10 | kJohabVowel[(i / 28) % 21] << 5 | kJohabFinal[i % 28];
        } else if (c >= 0x3131 && c <= 0x3163) {
            // Jamo are caught before the KS X 1001 branch, so they get their one-position code:
            // U+314F is entry 30, 0x8461.
            code = kJohabJamo[c - 0x3131];
        } else {
            uint16_t ks = encode_cell(cp949_encmap, c);
            if (ks == ENCODE_ABSENT || (ks & 0x8000)) {
                return 1;
            }
            unsigned row = ks >> 8, cell = ks & 0xFF;
            // Only rows 0x21..0x2C and 0x4A..0x7D have a place in the johab layout; the formulas
            // below are valid for these alone.
            if (!((row >= 0x21 && row <= 0x2C) || (row >= 0x4A && row <= 0x7D)) || cell < 0x21 || cell > 0x7E) {
                return 1;
            }
            // Two rows share a lead byte, and the low bit of t1 picks the half. Row 0x21 gives
            // 0x1B2, lead 0xD9; row 0x4A gives 0x1C0, lead 0xE0. Lead 0xDF is left out between the
            // two groups.
            unsigned t1 = row - 0x21 + (row < 0x4A ? 0x1B2 : 0x197);
            unsigned t2 = cell - 0x21 + ((t1 & 1) ? 0x5E : 0);
            OUTBYTE(0, t1 >> 1);
            // The trail byte runs 0x31..0x7E, then 0x91..0xFE. Row 0x22, cell 0x21 has t2 = 0x5E
            // and becomes 0xD9 0xA1.
            OUTBYTE(1, t2 + (t2 < 0x4E ? 0x31 : 0x43));
            NEXT_OUT(2);
            NEXT_INPOS(1);
            continue;
        }
        OUTBYTE(0, code >> 8);
        OUTBYTE(1, code & 0xFF);
        NEXT_OUT(2);
        NEXT_INPOS(1);
    }
    return 0;
}

CJK_DECODER(johab) {
    (void)state, (void)codec;
    while (inleft > 0) {
        unsigned c = INBYTE(0);
        DECODE_ASCII(c);
        REQUIRE_INBUF(2);
        unsigned c2 = INBYTE(1);
        if (c < 0xD8) {
            // The middle field straddles the bytes: its upper two bits come from c and its lower
            // three from c2.
            unsigned i1 = (c >> 2) & 0x1F, i2 = ((c << 3) | (c2 >> 5)) & 0x1F, i3 = c2 & 0x1F;
            unsigned initial = kJohabInitialIndex[i1], vowel = kJohabVowelIndex[i2], final = kJohabFinalIndex[i3];
            if (initial == NONE || vowel == NONE || final == NONE) {
                return 1;
            }
            Tal_UCS4 u;
            // Without an initial, only a lone final, a lone vowel or the fully empty code is
            // accepted. A lone final and a lone initial can give the same jamo: 0x8442 and 0x8841
            // both decode to U+3131, and the encoder writes the second.
            if (initial == FILL) {
                if (vowel == FILL) {
                    u = final == FILL ? 0x3000 : 0x3100 | kJohabFinalJamo[i3];
                } else if (final == FILL) {
                    u = 0x3100 | kJohabVowelJamo[i2];
                } else {
                    return 1;
                }
            } else if (vowel == FILL) {
                if (final != FILL) {
                    return 1;
                }
                u = 0x3100 | kJohabInitialJamo[i1];
            } else {
                u = kFirstSyllable + initial * 588 + vowel * 28 + (final == FILL ? 0 : final);
            }
            OUTCHAR(u);
            NEXT_IN(2);
            continue;
        }
        // The trail gap 0x7F..0x90 and 0xFF are refused. So is 0xDA with 0xA1..0xD3: those 51
        // codes would be row 0x24, cells 0x21..0x53, the jamo that already have codes in the
        // computed area.
        if (c == 0xDF || c > 0xF9 || c2 < 0x31 || (c2 >= 0x80 && c2 <= 0x90) || (c2 & 0x7F) == 0x7F ||
            (c == 0xDA && c2 >= 0xA1 && c2 <= 0xD3)) {
            return 1;
        }
        // Undoes the encoder's row packing: 0xD9 gives 0 and 0xE0 gives 0x29, hence rows 0x21 and
        // 0x4A. A t2 of 0x5E or more selects the second row of the pair.
        unsigned t1 = c < 0xE0 ? 2 * (c - 0xD9) : 2 * c - 0x197;
        unsigned t2 = c2 < 0x91 ? c2 - 0x31 : c2 - 0x43;
        unsigned row = t1 + (t2 < 0x5E ? 0 : 1) + 0x21;
        unsigned cell = (t2 < 0x5E ? t2 : t2 - 0x5E) + 0x21;
        uint16_t u = decode_cell(ksx1001_decmap, row, cell);
        OUTCHAR_MAPPED(u);
        NEXT_IN(2);
    }
    return 0;
}

// A null pointer marks a direction not offered. KS X 1001 has no encode map of its own because
// cp949_encmap serves both sets through the top bit.
const charset_map_entry kMapList[] = {
    {"ksx1001", nullptr, ksx1001_decmap},
    {"cp949", cp949_encmap, nullptr},
    {"cp949ext", nullptr, cp949ext_decmap},
};
// cjk_exec publishes the maps only when this is true.
constexpr bool kHasMaps = true;

// getcodec compares these names exactly, including case. The records are templates: cjk_exec
// copies them and sets modstate in the copies.
const codec_record kCodecList[] = {
    STATELESS_CODEC("euc_kr", nullptr, euc_kr),
    STATELESS_CODEC("cp949", nullptr, cp949),
    STATELESS_CODEC("johab", nullptr, johab),
};

}  // namespace

// An identifier without quotes, since cjk_module.h both turns it into a string and pastes it into
// the entry point's name.
#define CJK_MODULE_NAME _cjk_korea
#include "cjk_module.h"
