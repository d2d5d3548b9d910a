/* _cjk_taiwan: the traditional Chinese codecs big5 and cp950. cp950 looks
   its own additions up before the Big5 table. _cjk_hongkong reads the Big5
   table of this module through its "__map_big5" capsule. */
#include "cjk_frame.h"

#include "maps/big5.h"
#include "maps/cp950ext.h"

namespace {

/* Encodes with the first of the encode maps that has a code; a code that
   `shadow` decodes as another character is refused (cp950 reads some Big5
   codes otherwise). */
template <int N>
Tal_ssize_t big5_family_encode(const map_row *const (&maps)[N], const map_row *shadow, int kind, const void *data,
                               Tal_ssize_t *inpos, Tal_ssize_t inlen, unsigned char **outbuf,
                               Tal_ssize_t outleft) {
    while (*inpos < inlen) {
        Tal_UCS4 c = INCHAR(0);
        ENCODE_ASCII(c);
        if (c > 0xFFFF) {
            return 1;
        }
        REQUIRE_OUTBUF(2);
        uint16_t code = ENCODE_ABSENT;
        for (const map_row *map : maps) {
            if ((code = encode_cell(map, c)) != ENCODE_ABSENT) {
                break;
            }
        }
        if (code == ENCODE_ABSENT) {
            return 1;
        }
        if (shadow != nullptr) {
            uint16_t u = decode_cell(shadow, code >> 8, code & 0xFF);
            if (u != DECODE_ABSENT && u != c) {
                return 1;
            }
        }
        OUTBYTE(0, code >> 8);
        OUTBYTE(1, code & 0xFF);
        NEXT_OUT(2);
        NEXT_INPOS(1);
    }
    return 0;
}

template <int N>
Tal_ssize_t big5_family_decode(const map_row *const (&maps)[N], const unsigned char **inbuf, Tal_ssize_t inleft,
                               _TalUnicodeWriter *writer) {
    while (inleft > 0) {
        unsigned c = INBYTE(0);
        DECODE_ASCII(c);
        REQUIRE_INBUF(2);
        uint16_t u = DECODE_ABSENT;
        for (const map_row *map : maps) {
            if ((u = decode_cell(map, c, INBYTE(1))) != DECODE_ABSENT) {
                break;
            }
        }
        OUTCHAR_MAPPED(u);
        NEXT_IN(2);
    }
    return 0;
}

const map_row *const kBig5Enc[] = {big5_encmap};
const map_row *const kBig5Dec[] = {big5_decmap};
const map_row *const kCp950Enc[] = {cp950ext_encmap, big5_encmap};
const map_row *const kCp950Dec[] = {cp950ext_decmap, big5_decmap};

CJK_ENCODER(big5) {
    (void)state, (void)codec, (void)flags;
    return big5_family_encode(kBig5Enc, nullptr, kind, data, inpos, inlen, outbuf, outleft);
}

CJK_DECODER(big5) {
    (void)state, (void)codec;
    return big5_family_decode(kBig5Dec, inbuf, inleft, writer);
}

CJK_ENCODER(cp950) {
    (void)state, (void)codec, (void)flags;
    return big5_family_encode(kCp950Enc, cp950ext_decmap, kind, data, inpos, inlen, outbuf, outleft);
}

CJK_DECODER(cp950) {
    (void)state, (void)codec;
    return big5_family_decode(kCp950Dec, inbuf, inleft, writer);
}

const charset_map_entry kMapList[] = {
    {"big5", big5_encmap, big5_decmap},
    {"cp950ext", cp950ext_encmap, cp950ext_decmap},
};
constexpr bool kHasMaps = true;

const codec_record kCodecList[] = {
    STATELESS_CODEC("big5", nullptr, big5),
    STATELESS_CODEC("cp950", nullptr, cp950),
};

}  // namespace

#define CJK_MODULE_NAME _cjk_taiwan
#include "cjk_module.h"
