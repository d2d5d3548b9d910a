/* _cjk_hongkong: the big5hkscs codec, HKSCS over Big5. The Big5 table is
   that of _cjk_taiwan, taken through its "__map_big5" capsule when the
   codec is created. Plane bits tell which HKSCS codes decode to the
   Supplementary Ideographic Plane; four codes stand for a letter with a
   combining mark. */
#include "cjk_frame.h"

#include "maps/big5hkscs.h"
#include "maps/big5hkscs_planes.h"

namespace {

/* Where the imported Big5 maps are kept in the module state. */
enum { BIG5_ENC, BIG5_DEC };

// The slots hold untyped pointers, so the map type is restored here. They are filled by
// big5hkscs_codecinit, which must have succeeded before coding starts.
const map_row *imported(const codec_record *codec, int which) {
    return static_cast<const map_row *>(static_cast<cjk_module_state *>(codec->modstate)->imported[which]);
}

int big5hkscs_codecinit(const codec_record *codec) {
    auto *st = static_cast<cjk_module_state *>(codec->modstate);
    return import_charset_map("_cjk_taiwan", "__map_big5", &st->imported[BIG5_ENC], &st->imported[BIG5_DEC]);
}

// Ordered for the index the encoder computes: bit 1 is set for U+00EA and clear for U+00CA, bit 0
// is set for mark U+030C and clear for U+0304.
constexpr uint16_t kPairCodes[4] = {0x8862, 0x8864, 0x88A3, 0x88A5};

CJK_ENCODER(big5hkscs) {
    (void)state;
    const map_row *big5_enc = imported(codec, BIG5_ENC);
    while (*inpos < inlen) {
        Tal_UCS4 c = INCHAR(0);
        ENCODE_ASCII(c);
        REQUIRE_OUTBUF(2);
        uint16_t code;
        Tal_ssize_t used = 1;
        if (c < 0x10000) {
            code = encode_cell(big5hkscs_bmp_encmap, c);
            // MULTIC marks a letter that may combine with the next code point, so the choice of
            // code waits for one more character.
            if (code == MULTIC) {
                if (*inpos + 1 < inlen) {
                    Tal_UCS4 d = INCHAR(1);
                    // Each mask ignores one bit, so the test accepts U+00CA or U+00EA followed by
                    // U+0304 or U+030C. For U+00EA with U+030C the index is (2 | 1) = 3, which
                    // gives 0x88A5.
                    if ((c & 0xFFDF) == 0x00CA && (d & 0xFFF7) == 0x0304) {
                        code = kPairCodes[((c >> 4) | (d >> 3)) & 3];
                        used = 2;
                    } else {
                        code = c == 0x00CA ? 0x8866 : 0x88A7;
                    }
                } else if (!(flags & FLAG_FINAL)) {
                    // The next chunk may bring the mark, so the letter is left unconsumed. At the
                    // end of the input it gets its own code.
                    return CODEC_INPUT_SHORT;
                } else {
                    code = c == 0x00CA ? 0x8866 : 0x88A7;
                }
            } else if (code == ENCODE_ABSENT) {
                // HKSCS is asked first and the imported Big5 map only for what it lacks.
                code = encode_cell(big5_enc, c);
                if (code == ENCODE_ABSENT) {
                    return 1;
                }
            }
        } else if ((c >> 16) == 2) {
            // The map for plane 2 is keyed by the low 16 bits.
            code = encode_cell(big5hkscs_nonbmp_encmap, c & 0xFFFF);
            if (code == ENCODE_ABSENT) {
                return 1;
            }
        } else {
            return 1;
        }
        OUTBYTE(0, code >> 8);
        OUTBYTE(1, code & 0xFF);
        NEXT_OUT(2);
        NEXT_INPOS(used);
    }
    return 0;
}

// A stretch of codes, both ends included, with one bit for each code: set when the decoded value
// belongs to plane 2.
struct PlaneSpan {
    unsigned first, last; /* code indexes */
    const unsigned char *bits;
};

// Numbers codes in rows of 191 second bytes, 0x40 to 0xFE: 0x8740 is 0 and 0x8840 is 191.
constexpr unsigned code_index(unsigned c1, unsigned c2) { return (c1 - 0x87) * 191 + (c2 - 0x40); }

const PlaneSpan kPlaneSpans[3] = {
    {code_index(0x87, 0x40), code_index(0xA0, 0xFE), big5hkscs_plane_8740},
    {code_index(0xC6, 0xA1), code_index(0xC8, 0xFE), big5hkscs_plane_c6a1},
    {code_index(0xF9, 0xD6), code_index(0xFE, 0xFE), big5hkscs_plane_f9d6},
};

CJK_DECODER(big5hkscs) {
    (void)state;
    const map_row *big5_dec = imported(codec, BIG5_DEC);
    while (inleft > 0) {
        unsigned c = INBYTE(0);
        DECODE_ASCII(c);
        REQUIRE_INBUF(2);
        unsigned c2 = INBYTE(1);
        // Codes from 0xC6A1 to the end of lead byte 0xC8 bypass Big5 and take their HKSCS meaning;
        // elsewhere Big5 is tried first.
        if (!(c >= 0xC6 && c <= 0xC8 && !(c == 0xC6 && c2 < 0xA1))) {
            uint16_t u = decode_cell(big5_dec, c, c2);
            if (u != DECODE_ABSENT) {
                OUTCHAR(u);
                NEXT_IN(2);
                continue;
            }
        }
        uint16_t u = decode_cell(big5hkscs_decmap, c, c2);
        if (u != DECODE_ABSENT) {
            unsigned s = code_index(c, c2);
            const PlaneSpan *span = nullptr;
            for (const PlaneSpan &p : kPlaneSpans) {
                if (s >= p.first && s <= p.last) {
                    span = &p;
                }
            }
            if (span == nullptr) {
                // A code in the decode table must lie in one of the spans, or its plane is
                // unknown.
                return CODEC_INTERNAL_ERROR;
            }
            unsigned k = s - span->first;
            // Bits run from the lowest up. Code 0x8849 has k = 191 + 9 = 200, so bit 0 of byte 25
            // decides whether 0x20000 is added.
            OUTCHAR((span->bits[k >> 3] >> (k & 7)) & 1 ? 0x20000 + u : u);
            NEXT_IN(2);
            continue;
        }
        unsigned code = c << 8 | c2;
        // These codes decode to two code points, which a table cell cannot hold. The choices below
        // must match the order of kPairCodes.
        if (code == 0x8862 || code == 0x8864 || code == 0x88A3 || code == 0x88A5) {
            Tal_UCS4 base = code < 0x88A0 ? 0x00CA : 0x00EA;
            Tal_UCS4 mark = (code == 0x8862 || code == 0x88A3) ? 0x0304 : 0x030C;
            OUTCHAR2(base, mark);
            NEXT_IN(2);
            continue;
        }
        return 1;
    }
    return 0;
}

const charset_map_entry kMapList[] = {
    {"big5hkscs", nullptr, big5hkscs_decmap},
    {"big5hkscs_bmp", big5hkscs_bmp_encmap, nullptr},
    {"big5hkscs_nonbmp", big5hkscs_nonbmp_encmap, nullptr},
};
constexpr bool kHasMaps = true;

// The third field imports the Big5 maps; the init and reset hooks are null because the codec keeps
// no state between calls.
const codec_record kCodecList[] = {
    {"big5hkscs", nullptr, big5hkscs_codecinit, big5hkscs_encode, nullptr, nullptr, big5hkscs_decode, nullptr,
     nullptr, nullptr},
};

}  // namespace

#define CJK_MODULE_NAME _cjk_hongkong
#include "cjk_module.h"
