/* cjk_frame.h: the frame shared by the six East Asian codec modules.

   A module file defines its charset maps (from maps/) and codecs, fills the
   two lists kMapList and kCodecList, defines CJK_MODULE_NAME and includes
   cjk_module.h, which adds the module state, exec, getcodec and the entry
   point. This header holds the lookup form of the mapping tables and the
   helpers the coders are written with. */
#ifndef TALVO_CJK_FRAME_H
#define TALVO_CJK_FRAME_H

#include "Tal.h"
#include "widecodec.h"

#include <cstdint>
#include <cstring>

/* One entry of a 256-entry index per high byte of the key. */
struct map_row {
    const uint16_t *cells;
    unsigned char bottom, top;
};

struct wide_map_row {
    const uint32_t *cells;
    unsigned char bottom, top;
};

/* The JIS X 0213 pair table: first << 16 | second (0 = the first alone). */
struct pair_encode_entry {
    uint32_t key;
    uint16_t code;
};

/* What a "widecodec.map" capsule points to. */
struct charset_map_entry {
    const char *charset;
    const void *encmap;
    const void *decmap;
};

struct cjk_module_state {
    int num_mappings;
    int num_codecs;
    charset_map_entry *mapping_list;
    codec_record *codec_list;
    /* maps taken from other modules when a codec is created */
    const void *imported[13];
};

constexpr uint16_t DECODE_ABSENT = 0xFFFE;
constexpr uint16_t ENCODE_ABSENT = 0xFFFF;
/* In a decode result: no character. */
constexpr Tal_UCS4 NOCHAR = 0xFFFF;
/* In an encode map: the code point may start a combining pair. */
constexpr uint16_t MULTIC = 0xFFFE;

/* Decode map lookup of (c1, c2); DECODE_ABSENT when there is none. */
inline uint16_t decode_cell(const map_row *map, unsigned c1, unsigned c2) {
    const map_row &row = map[c1 & 0xFF];
    if (row.cells == nullptr || c2 < row.bottom || c2 > row.top) {
        return DECODE_ABSENT;
    }
    return row.cells[c2 - row.bottom];
}

inline uint32_t wide_decode_cell(const wide_map_row *map, unsigned c1, unsigned c2) {
    const wide_map_row &row = map[c1 & 0xFF];
    if (row.cells == nullptr || c2 < row.bottom || c2 > row.top) {
        return DECODE_ABSENT;
    }
    return row.cells[c2 - row.bottom];
}

/* Encode map lookup of the low 16 bits of c; ENCODE_ABSENT when there is none. */
inline uint16_t encode_cell(const map_row *map, Tal_UCS4 c) {
    const map_row &row = map[(c >> 8) & 0xFF];
    unsigned lo = c & 0xFF;
    if (row.cells == nullptr || lo < row.bottom || lo > row.top) {
        return ENCODE_ABSENT;
    }
    return row.cells[lo - row.bottom];
}

/* The callback signatures, written once. */
#define CJK_ENCODER(name) \
    static Tal_ssize_t name##_encode(codec_state *state, const codec_record *codec, int kind, const void *data, \
                                     Tal_ssize_t *inpos, Tal_ssize_t inlen, unsigned char **outbuf, \
                                     Tal_ssize_t outleft, int flags)
#define CJK_ENCODER_INIT(name) static int name##_encinit(codec_state *state, const codec_record *codec)
#define CJK_ENCODER_RESET(name) \
    static Tal_ssize_t name##_encreset(codec_state *state, const codec_record *codec, unsigned char **outbuf, \
                                       Tal_ssize_t outleft)
#define CJK_DECODER(name) \
    static Tal_ssize_t name##_decode(codec_state *state, const codec_record *codec, const unsigned char **inbuf, \
                                     Tal_ssize_t inleft, _TalUnicodeWriter *writer)
#define CJK_DECODER_INIT(name) static int name##_decinit(codec_state *state, const codec_record *codec)
#define CJK_DECODER_RESET(name) static int name##_decreset(codec_state *state, const codec_record *codec)

/* The record of a codec that keeps no state between calls. */
#define STATELESS_CODEC(name, config, coder) \
    { name, config, nullptr, coder##_encode, nullptr, nullptr, coder##_decode, nullptr, nullptr, nullptr }

/* Appends one code point; the common case (room, and a code point the
   buffer's width holds) is written in place. */
inline int cjk_write_char(_TalUnicodeWriter *writer, Tal_UCS4 c) {
    if (writer->pos < writer->size && c <= writer->maxchar && !writer->readonly) {
        TalUnicode_WRITE(writer->kind, writer->data, writer->pos++, c);
        return 0;
    }
    return _TalUnicodeWriter_WriteChar(writer, c);
}

/* Steps inside the coders. */
#define INCHAR(i) TalUnicode_READ(kind, data, *inpos + (i))
#define REQUIRE_OUTBUF(n) \
    do { \
        if (outleft < (n)) return CODEC_OUTPUT_FULL; \
    } while (0)
#define OUTBYTE(i, v) ((*outbuf)[i] = static_cast<unsigned char>(v))
#define NEXT_OUT(n) \
    do { \
        *outbuf += (n); \
        outleft -= (n); \
    } while (0)
#define NEXT_INPOS(n) (*inpos += (n))

#define INBYTE(i) ((*inbuf)[i])
#define REQUIRE_INBUF(n) \
    do { \
        if (inleft < (n)) return CODEC_INPUT_SHORT; \
    } while (0)
#define OUTCHAR(c) \
    do { \
        if (cjk_write_char(writer, (c)) < 0) return CODEC_EXCEPTION_SET; \
    } while (0)
#define OUTCHAR2(c1, c2) \
    do { \
        Tal_UCS4 _c1 = (c1), _c2 = (c2); \
        Tal_UCS4 _max = _c1 > _c2 ? _c1 : _c2; \
        if (_TalUnicodeWriter_PrepareInternal(writer, 2, _max) < 0) return CODEC_EXCEPTION_SET; \
        TalUnicode_WRITE(writer->kind, writer->data, writer->pos, _c1); \
        TalUnicode_WRITE(writer->kind, writer->data, writer->pos + 1, _c2); \
        writer->pos += 2; \
    } while (0)
#define NEXT_IN(n) \
    do { \
        *inbuf += (n); \
        inleft -= (n); \
    } while (0)

/* The head of a coder's loop: ASCII stands for itself, one unit for one,
   and the loop moves on. Written as if/else so the continue reaches the
   coder's loop and a following else cannot bind to it. */
#define ENCODE_ASCII(c) \
    if (!((c) < 0x80)) { \
    } else { \
        REQUIRE_OUTBUF(1); \
        OUTBYTE(0, (c)); \
        NEXT_OUT(1); \
        NEXT_INPOS(1); \
        continue; \
    }
#define DECODE_ASCII(c) \
    if (!((c) < 0x80)) { \
    } else { \
        OUTCHAR(c); \
        NEXT_IN(1); \
        continue; \
    }
/* Writes a decode map cell; a cell the map lacks fails the one character. */
#define OUTCHAR_MAPPED(u) \
    do { \
        if ((u) == DECODE_ABSENT) return 1; \
        OUTCHAR(u); \
    } while (0)

/* Shared by the ISO-2022 and Big5-HKSCS creations: copies the map
   pointers of another module's "__map_<charset>" capsule. */
inline int import_charset_map(const char *modname, const char *attrname, const void **encmap,
                              const void **decmap) {
    TalObject *module = TalImport_ImportModule(modname);
    if (module == nullptr) {
        return -1;
    }
    TalObject *map = TalObject_GetAttrString(module, attrname);
    Tal_DECREF(module);
    if (map == nullptr) {
        return -1;
    }
    if (!TalCapsule_IsValid(map, WIDECODEC_MAP_CAPSULE)) {
        TalErr_SetString(TalExc_ValueError, "map data must be a Capsule.");
        Tal_DECREF(map);
        return -1;
    }
    auto *entry = static_cast<charset_map_entry *>(TalCapsule_GetPointer(map, WIDECODEC_MAP_CAPSULE));
    if (encmap != nullptr) {
        *encmap = entry->encmap;
    }
    if (decmap != nullptr) {
        *decmap = entry->decmap;
    }
    Tal_DECREF(map);
    return 0;
}

#endif
