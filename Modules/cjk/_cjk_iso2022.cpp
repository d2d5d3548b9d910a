/* _cjk_iso2022: the stateful ISO-2022 codecs iso2022_kr, iso2022_jp,
   iso2022_jp_1, iso2022_jp_2, iso2022_jp_2004, iso2022_jp_3 and
   iso2022_jp_ext. One engine switches between character sets with escape
   sequences (and SO/SI for iso2022_kr), driven by each codec's list of
   designations. The sets' tables belong to _cjk_japan, _cjk_korea and
   _cjk_china; each codec's creation imports the ones it needs. The codec
   state holds the sets in G0, G1 and G2 (bytes 0 to 2) and two flags
   (byte 4). */
#include "cjk_frame.h"
#include "jisx0213.h"

namespace {

// SO and SI pass through the decoder as ordinary control characters. Without this flag they switch
// between G0 and G1.
constexpr uint32_t SHIFT_CODES_LITERAL = 0x01;
// Lets the decoder accept ESC . to designate G2 and ESC N to take one character from it.
constexpr uint32_t SINGLE_SHIFT_G2 = 0x02;
// Lets the decoder accept ESC & @ in front of ESC $ B.
constexpr uint32_t JIS_1990_PREFIX = 0x04;

// Set while G1 is the active set, clear while G0 is.
constexpr unsigned char STATE_SHIFTED = 0x01;
// Set while the decoder copies an escape sequence it does not interpret; it lasts until the final
// byte, even across calls.
constexpr unsigned char STATE_ESC_PASSTHROUGH = 0x02;

constexpr unsigned char ESC = 0x1B, SO = 0x0E, SI = 0x0F, LF = 0x0A;
// process_escape looks for the final byte at offsets 1 to 15 only.
constexpr int kMaxEscapeLength = 16;

/* marks: the final byte of the designation, bit 7 for a double-byte set */
constexpr unsigned char CHARSET_ASCII = 0x42;
// Shares its final byte B with ASCII; only bit 7 keeps the two marks apart.
constexpr unsigned char CHARSET_JISX0208 = 0xC2;
constexpr unsigned char CHARSET_JISX0208_O = 0xC0;
constexpr unsigned char CHARSET_JISX0212 = 0xC4;
constexpr unsigned char CHARSET_JISX0201_R = 0x4A;
constexpr unsigned char CHARSET_JISX0201_K = 0x49;
constexpr unsigned char CHARSET_KSX1001 = 0xC3;
constexpr unsigned char CHARSET_GB2312 = 0xC1;
constexpr unsigned char CHARSET_ISO8859_1 = 0x41;
constexpr unsigned char CHARSET_ISO8859_7 = 0x46;
// The two editions of plane 1 have different final bytes, O here and Q for 2004, while plane 2 has
// one mark for both.
constexpr unsigned char CHARSET_JISX0213_2000_1 = 0xCF;
constexpr unsigned char CHARSET_JISX0213_2004_1 = 0xD1;
constexpr unsigned char CHARSET_JISX0213_2 = 0xD0;

// Both values lie above any pair of 7-bit bytes, at most 0x7F7F, so they cannot be mistaken for a
// code. DSG_MULTI asks the engine to call again with the next code point.
constexpr uint32_t DSG_NONE = 0xFFFF;
constexpr uint32_t DSG_MULTI = 0xFFFE;

using dsg_init_fn = int (*)(const codec_record *);
using dsg_decode_fn = Tal_UCS4 (*)(const codec_record *, const unsigned char *);
using dsg_encode_fn = uint32_t (*)(const codec_record *, const Tal_UCS4 *, Tal_ssize_t *);

// One character set of a codec: plane is the G set it is designated to and width its bytes per
// character. A null initializer means nothing to import, and a null encoder means the engine
// passes over the set when encoding. A mark of 0 ends a list.
struct iso2022_designation {
    unsigned char mark;
    unsigned char plane;
    unsigned char width;
    dsg_init_fn initializer;
    dsg_decode_fn decoder;
    dsg_encode_fn encoder;
};

// The encoder tries designations in list order, so their order decides which set wins for a
// character found in several.
struct iso2022_config {
    uint32_t flags;
    const iso2022_designation *designations;
};

/* The places of the imported maps in the module state. */
enum {
    CP949_ENC,
    KSX1001_DEC,
    JISXCOMMON_ENC,
    JISX0208_DEC,
    JISX0212_DEC,
    JISX0213_BMP_ENC,
    JISX0213_1_BMP_DEC,
    JISX0213_2_BMP_DEC,
    JISX0213_EMP_ENC,
    JISX0213_1_EMP_DEC,
    JISX0213_2_EMP_DEC,
    GBCOMMON_ENC,
    GB2312_DEC,
};

/* the two halves of the JIS X 0213 pair table, module-wide */
const wide_map_row *g_jisx0213_pair_dec;
// init_jisx0213 sets both pointers, and it has to run before jis_tables passes them on.
const pair_encode_entry *g_jisx0213_pair_enc;

const void **imported(const codec_record *codec) {
    return static_cast<cjk_module_state *>(codec->modstate)->imported;
}

// The result may be used only after the initializer that fills the slot has succeeded.
const map_row *map_at(const codec_record *codec, int which) {
    return static_cast<const map_row *>(imported(codec)[which]);
}

const iso2022_config *config_of(const codec_record *codec) {
    return static_cast<const iso2022_config *>(codec->config);
}

/* ------------------------------------------------------- initializers */

/* Takes one charset's encode map and decode map from the module that
   publishes them. */
int import_maps(const codec_record *codec, const char *modname, const char *encname, int enc, const char *decname,
                int dec) {
    const void **m = imported(codec);
    // The two directions are published under different names, so each call takes one half and
    // passes null for the other. If the first fails, the second is not tried.
    return import_charset_map(modname, encname, &m[enc], nullptr) < 0 ||
                   import_charset_map(modname, decname, nullptr, &m[dec]) < 0
               ? -1
               : 0;
}

// JIS X 0208 and JIS X 0212 share one encode map, where bit 15 marks the codes of JIS X 0212.
// Loading both sets fills that slot twice with the same map.
int init_jisx0208(const codec_record *codec) {
    return import_maps(codec, "_cjk_japan", "__map_jisxcommon", JISXCOMMON_ENC, "__map_jisx0208", JISX0208_DEC);
}

int init_jisx0212(const codec_record *codec) {
    return import_maps(codec, "_cjk_japan", "__map_jisxcommon", JISXCOMMON_ENC, "__map_jisx0212", JISX0212_DEC);
}

// The encode map is that of cp949, a larger set, so ksx1001_encoder has to filter its results.
int init_ksx1001(const codec_record *codec) {
    return import_maps(codec, "_cjk_korea", "__map_cp949", CP949_ENC, "__map_ksx1001", KSX1001_DEC);
}

int init_gb2312(const codec_record *codec) {
    return import_maps(codec, "_cjk_china", "__map_gbcommon", GBCOMMON_ENC, "__map_gb2312", GB2312_DEC);
}

// Imports the JIS X 0208 maps along with those of JIS X 0213, since the JIS X 0213 lookups take
// both through jis_tables.
int init_jisx0213(const codec_record *codec) {
    const void **m = imported(codec);
    // An index of -1 means that half of the map is not wanted.
    struct {
        const char *name;
        int enc, dec;
    } const wanted[] = {
        {"__map_jisxcommon", JISXCOMMON_ENC, -1},         {"__map_jisx0208", -1, JISX0208_DEC},
        {"__map_jisx0213_bmp", JISX0213_BMP_ENC, -1},     {"__map_jisx0213_1_bmp", -1, JISX0213_1_BMP_DEC},
        {"__map_jisx0213_2_bmp", -1, JISX0213_2_BMP_DEC}, {"__map_jisx0213_emp", JISX0213_EMP_ENC, -1},
        {"__map_jisx0213_1_emp", -1, JISX0213_1_EMP_DEC}, {"__map_jisx0213_2_emp", -1, JISX0213_2_EMP_DEC},
    };
    for (const auto &w : wanted) {
        if (import_charset_map("_cjk_japan", w.name, w.enc >= 0 ? &m[w.enc] : nullptr,
                               w.dec >= 0 ? &m[w.dec] : nullptr) < 0) {
            return -1;
        }
    }
    // Received in locals first, so the module-wide pointers change only when the import has
    // succeeded.
    const void *pair_enc, *pair_dec;
    if (import_charset_map("_cjk_japan", "__map_jisx0213_pair", &pair_enc, &pair_dec) < 0) {
        return -1;
    }
    g_jisx0213_pair_enc = static_cast<const pair_encode_entry *>(pair_enc);
    g_jisx0213_pair_dec = static_cast<const wide_map_row *>(pair_dec);
    return 0;
}

// Filled by position, so the order here must follow the fields of jisx0213_tables.
jisx0213_tables jis_tables(const codec_record *codec) {
    return {map_at(codec, JISX0208_DEC),
            map_at(codec, JISXCOMMON_ENC),
            map_at(codec, JISX0213_BMP_ENC),
            map_at(codec, JISX0213_1_BMP_DEC),
            map_at(codec, JISX0213_2_BMP_DEC),
            map_at(codec, JISX0213_EMP_ENC),
            map_at(codec, JISX0213_1_EMP_DEC),
            map_at(codec, JISX0213_2_EMP_DEC),
            g_jisx0213_pair_dec,
            g_jisx0213_pair_enc};
}

/* ---------------------------------------------------- the character sets */

Tal_UCS4 table_decode(const codec_record *codec, int which, const unsigned char *data) {
    // Widens the 16-bit absent mark to NOCHAR, the one failure value the engine tests for.
    uint16_t u = decode_cell(map_at(codec, which), data[0], data[1]);
    return u == DECODE_ABSENT ? NOCHAR : u;
}

Tal_UCS4 jisx0208_decoder(const codec_record *codec, const unsigned char *data) {
    // 0x2140 is fixed as the fullwidth backslash U+FF3C, whatever the table says. jisx0208_encoder
    // has the matching case, so the character survives a round trip.
    if (data[0] == 0x21 && data[1] == 0x40) {
        return 0xFF3C;
    }
    return table_decode(codec, JISX0208_DEC, data);
}

uint32_t jisx0208_encoder(const codec_record *codec, const Tal_UCS4 *data, Tal_ssize_t *) {
    if (data[0] == 0xFF3C) {
        return 0x2140;
    }
    if (data[0] > 0xFFFF) {
        return DSG_NONE;
    }
    uint16_t code = encode_cell(map_at(codec, JISXCOMMON_ENC), data[0]);
    // A code with bit 15 set belongs to JIS X 0212. It is refused here, so the engine goes on to
    // the next designation.
    return code == ENCODE_ABSENT || (code & 0x8000) ? DSG_NONE : code;
}

Tal_UCS4 jisx0212_decoder(const codec_record *codec, const unsigned char *data) {
    return table_decode(codec, JISX0212_DEC, data);
}

uint32_t jisx0212_encoder(const codec_record *codec, const Tal_UCS4 *data, Tal_ssize_t *) {
    if (data[0] > 0xFFFF) {
        return DSG_NONE;
    }
    uint16_t code = encode_cell(map_at(codec, JISXCOMMON_ENC), data[0]);
    // The reverse of the JIS X 0208 test: only codes with bit 15 count, and the bit is removed to
    // leave the two bytes to write.
    return code == ENCODE_ABSENT || !(code & 0x8000) ? DSG_NONE : (code & 0x7FFF);
}

Tal_UCS4 ksx1001_decoder(const codec_record *codec, const unsigned char *data) {
    return table_decode(codec, KSX1001_DEC, data);
}

uint32_t ksx1001_encoder(const codec_record *codec, const Tal_UCS4 *data, Tal_ssize_t *) {
    if (data[0] > 0xFFFF) {
        return DSG_NONE;
    }
    uint16_t code = encode_cell(map_at(codec, CP949_ENC), data[0]);
    // Bit 15 marks the cp949 codes outside KS X 1001, which this set cannot carry.
    return code == ENCODE_ABSENT || (code & 0x8000) ? DSG_NONE : code;
}

Tal_UCS4 gb2312_decoder(const codec_record *codec, const unsigned char *data) {
    return table_decode(codec, GB2312_DEC, data);
}

uint32_t gb2312_encoder(const codec_record *codec, const Tal_UCS4 *data, Tal_ssize_t *) {
    if (data[0] > 0xFFFF) {
        return DSG_NONE;
    }
    uint16_t code = encode_cell(map_at(codec, GBCOMMON_ENC), data[0]);
    // Bit 15 marks GBK extension codes, which are not in GB 2312.
    return code == ENCODE_ABSENT || (code & 0x8000) ? DSG_NONE : code;
}

Tal_UCS4 jisx0201_r_decoder(const codec_record *, const unsigned char *data) {
    unsigned c = data[0];
    // JIS X 0201 Roman is ASCII except that 0x5C is the yen sign and 0x7E the overline.
    return c == 0x5C ? 0x00A5 : c == 0x7E ? 0x203E : c < 0x80 ? c : NOCHAR;
}

uint32_t jisx0201_r_encoder(const codec_record *, const Tal_UCS4 *data, Tal_ssize_t *) {
    Tal_UCS4 c = data[0];
    // The engine writes everything below 0x80 as ASCII before it asks any designation, so in
    // practice only U+00A5 and U+203E are found through this function.
    if (c < 0x80 && c != 0x5C && c != 0x7E) {
        return c;
    }
    return c == 0x00A5 ? 0x5C : c == 0x203E ? 0x7E : DSG_NONE;
}

Tal_UCS4 jisx0201_k_decoder(const codec_record *, const unsigned char *data) {
    unsigned c = data[0];
    // The halfwidth katakana lie at a fixed distance: 0x21 is U+FF61 and 0x5F is U+FF9F.
    return c >= 0x21 && c <= 0x5F ? 0xFF40 + c : NOCHAR;
}

uint32_t jisx0201_k_encoder(const codec_record *, const Tal_UCS4 *data, Tal_ssize_t *) {
    Tal_UCS4 c = data[0];
    return c >= 0xFF61 && c <= 0xFF9F ? c - 0xFF40 : DSG_NONE;
}

// ed2000 selects the edition of the standard: true for iso2022_jp_3, false for iso2022_jp_2004.
// 0x2140 is fixed as in jisx0208_decoder, since the same code must not change meaning between the
// two sets.
template <bool ed2000> Tal_UCS4 jisx0213_1_decoder(const codec_record *codec, const unsigned char *data) {
    if (data[0] == 0x21 && data[1] == 0x40) {
        return 0xFF3C;
    }
    return jisx0213_decode_plane1(jis_tables(codec), ed2000, data[0], data[1]);
}

Tal_UCS4 jisx0213_2_decoder(const codec_record *codec, const unsigned char *data) {
    return jisx0213_decode_plane2(jis_tables(codec), false, data[0], data[1]);
}

/* The JIS X 0213 lookup of a designation encoder: with *length 1 the code of
   the code point alone (DSG_MULTI for a pair start); with 2 the pair, falling
   back to the first alone (length 1); with -1 the first alone. */
unsigned jisx0213_lookup(const codec_record *codec, bool ed2000, const Tal_UCS4 *data, Tal_ssize_t *length) {
    jisx0213_tables t = jis_tables(codec);
    // A first call, with one code point. MULTIC means that it may start a pair, and becomes
    // DSG_MULTI so that the engine fetches the next one.
    if (*length == 1) {
        unsigned code = jisx0213_single(t, ed2000, data[0], false);
        return code == MULTIC ? DSG_MULTI : code;
    }
    // Zero as second code point stands for none in the pair table, so a real U+0000 must not be
    // looked up as part of a pair. Code points above 0xFFFF are in no pair.
    if (*length == 2 && data[1] != 0 && data[1] < 0x10000) {
        unsigned code = jisx0213_pair(t, data[0], data[1]);
        if (code != ENCODE_ABSENT) {
            return code;
        }
    }
    *length = 1;
    // Looks up the first code point alone under second value 0. *length is now 1, so the engine
    // will consume just that one and keep the second for the next round.
    return jisx0213_pair(t, data[0], 0);
}

template <bool ed2000>
uint32_t jisx0213_1_full_encoder(const codec_record *codec, const Tal_UCS4 *data, Tal_ssize_t *length) {
    unsigned code = jisx0213_lookup(codec, ed2000, data, length);
    if (code == DSG_MULTI) {
        return DSG_MULTI;
    }
    // Bit 15 marks a plane 2 code, which jisx0213_2_encoder handles.
    return code == ENCODE_ABSENT || (code & 0x8000) ? DSG_NONE : code;
}

// Succeeds for true pairs only. It stands first in its lists because JIS X 0208 would otherwise
// take the first half alone: for U+304B with U+309A it would claim U+304B and strand the mark.
template <bool ed2000>
uint32_t jisx0213_1_pair_encoder(const codec_record *codec, const Tal_UCS4 *data, Tal_ssize_t *length) {
    // Saved because the lookup overwrites *length with 1 when it falls back to the first code
    // point.
    Tal_ssize_t asked = *length;
    unsigned code = jisx0213_lookup(codec, ed2000, data, length);
    if (code == DSG_MULTI) {
        return DSG_MULTI;
    }
    return asked == 2 && *length == 2 && code != ENCODE_ABSENT ? code : DSG_NONE;
}

template <bool ed2000>
uint32_t jisx0213_2_encoder(const codec_record *codec, const Tal_UCS4 *data, Tal_ssize_t *length) {
    unsigned code = jisx0213_lookup(codec, ed2000, data, length);
    if (code == DSG_MULTI) {
        return DSG_MULTI;
    }
    // Plane 2 codes carry bit 15, which is removed to leave two 7-bit bytes.
    return code == ENCODE_ABSENT || !(code & 0x8000) ? DSG_NONE : (code & 0x7FFF);
}

/* ---------------------------------------------------- designation lists */

#define DSG_KSX1001_G0 \
    { CHARSET_KSX1001, 0, 2, init_ksx1001, ksx1001_decoder, ksx1001_encoder }
// The same set as above but in G1, so it is reached by shifting with SO and left with SI.
#define DSG_KSX1001_G1 \
    { CHARSET_KSX1001, 1, 2, init_ksx1001, ksx1001_decoder, ksx1001_encoder }
#define DSG_JISX0208 \
    { CHARSET_JISX0208, 0, 2, init_jisx0208, jisx0208_decoder, jisx0208_encoder }
// Shares its functions with DSG_JISX0208. In each list that has both, that one comes first and
// claims the characters, so this entry serves decoding alone.
#define DSG_JISX0208_O \
    { CHARSET_JISX0208_O, 0, 2, init_jisx0208, jisx0208_decoder, jisx0208_encoder }
#define DSG_JISX0212 \
    { CHARSET_JISX0212, 0, 2, init_jisx0212, jisx0212_decoder, jisx0212_encoder }
#define DSG_GB2312 \
    { CHARSET_GB2312, 0, 2, init_gb2312, gb2312_decoder, gb2312_encoder }
#define DSG_JISX0201_R \
    { CHARSET_JISX0201_R, 0, 1, nullptr, jisx0201_r_decoder, jisx0201_r_encoder }
#define DSG_JISX0201_K \
    { CHARSET_JISX0201_K, 0, 1, nullptr, jisx0201_k_decoder, jisx0201_k_encoder }
// The G2 sets have no functions: single_shift decodes them and the encoder skips them.
#define DSG_ISO8859_1 \
    { CHARSET_ISO8859_1, 2, 1, nullptr, nullptr, nullptr }
#define DSG_ISO8859_7 \
    { CHARSET_ISO8859_7, 2, 1, nullptr, nullptr, nullptr }
#define DSG_END \
    { 0, 0, 0, nullptr, nullptr, nullptr }

const iso2022_designation kKrList[] = {DSG_KSX1001_G1, DSG_END};
const iso2022_designation kJpList[] = {DSG_JISX0208, DSG_JISX0201_R, DSG_JISX0208_O, DSG_END};
const iso2022_designation kJp1List[] = {DSG_JISX0208, DSG_JISX0212, DSG_JISX0201_R, DSG_JISX0208_O, DSG_END};
// JIS sets come before KS X 1001 and GB 2312, so an ideograph found in several is written in a
// Japanese set.
const iso2022_designation kJp2List[] = {DSG_JISX0208,   DSG_JISX0212,  DSG_KSX1001_G0, DSG_GB2312, DSG_JISX0201_R,
                                        DSG_JISX0208_O, DSG_ISO8859_1, DSG_ISO8859_7,  DSG_END};
// The order matters: pairs first, then JIS X 0208 for what it has, and the rest of JIS X 0213
// after it. Plane 1 appears twice under one mark; decoding finds the first entry, which has the
// same decoder.
const iso2022_designation kJp2004List[] = {
    {CHARSET_JISX0213_2004_1, 0, 2, init_jisx0213, jisx0213_1_decoder<false>, jisx0213_1_pair_encoder<false>},
    DSG_JISX0208,
    {CHARSET_JISX0213_2004_1, 0, 2, init_jisx0213, jisx0213_1_decoder<false>, jisx0213_1_full_encoder<false>},
    {CHARSET_JISX0213_2, 0, 2, init_jisx0213, jisx0213_2_decoder, jisx0213_2_encoder<false>},
    DSG_END};
const iso2022_designation kJp3List[] = {
    {CHARSET_JISX0213_2000_1, 0, 2, init_jisx0213, jisx0213_1_decoder<true>, jisx0213_1_pair_encoder<true>},
    DSG_JISX0208,
    {CHARSET_JISX0213_2000_1, 0, 2, init_jisx0213, jisx0213_1_decoder<true>, jisx0213_1_full_encoder<true>},
    {CHARSET_JISX0213_2, 0, 2, init_jisx0213, jisx0213_2_decoder, jisx0213_2_encoder<true>},
    DSG_END};
const iso2022_designation kJpExtList[] = {DSG_JISX0208,   DSG_JISX0212,   DSG_JISX0201_R,
                                          DSG_JISX0201_K, DSG_JISX0208_O, DSG_END};

// No flags, so SO and SI are shift codes in iso2022_kr alone.
const iso2022_config kKrConfig = {0, kKrList};
const iso2022_config kJpConfig = {SHIFT_CODES_LITERAL | JIS_1990_PREFIX, kJpList};
const iso2022_config kJp1Config = {SHIFT_CODES_LITERAL | JIS_1990_PREFIX, kJp1List};
const iso2022_config kJp2Config = {SHIFT_CODES_LITERAL | SINGLE_SHIFT_G2 | JIS_1990_PREFIX, kJp2List};
const iso2022_config kJp2004Config = {SHIFT_CODES_LITERAL | JIS_1990_PREFIX, kJp2004List};
const iso2022_config kJp3Config = {SHIFT_CODES_LITERAL | JIS_1990_PREFIX, kJp3List};
const iso2022_config kJpExtConfig = {SHIFT_CODES_LITERAL | JIS_1990_PREFIX, kJpExtList};

/* --------------------------------------------------------------- engine */

#define G0 (state->c[0])
// The macros expand to bytes of a variable named state, which has to be in scope where they are
// used.
#define G1 (state->c[1])
#define G2 (state->c[2])
#define STATE_FLAGS (state->c[4])

// Runs the initializer of each designation and stops at the first failure. One that appears twice
// in a list, such as init_jisx0213, runs twice and refills the same slots.
int iso2022_codecinit(const codec_record *codec) {
    for (const iso2022_designation *d = config_of(codec)->designations; d->mark != 0; d++) {
        if (d->initializer != nullptr && d->initializer(codec) != 0) {
            return -1;
        }
    }
    return 0;
}

CJK_ENCODER_INIT(iso2022) {
    (void)codec;
    STATE_FLAGS = 0;
    // Marking G1 as ASCII makes the first KS X 1001 character write its designation. G2 is left
    // unset because the encoder does not use it.
    G0 = G1 = CHARSET_ASCII;
    return 0;
}

// Ends the output with G0 active and holding ASCII. Each flag or mark changes only after its bytes
// are out, so state and output agree if room runs out between the two steps.
CJK_ENCODER_RESET(iso2022) {
    (void)codec;
    if (STATE_FLAGS & STATE_SHIFTED) {
        REQUIRE_OUTBUF(1);
        OUTBYTE(0, SI);
        NEXT_OUT(1);
        STATE_FLAGS &= ~STATE_SHIFTED;
    }
    if (G0 != CHARSET_ASCII) {
        REQUIRE_OUTBUF(3);
        OUTBYTE(0, ESC);
        OUTBYTE(1, '(');
        OUTBYTE(2, 'B');
        NEXT_OUT(3);
        G0 = CHARSET_ASCII;
    }
    return 0;
}

CJK_ENCODER(iso2022) {
    const iso2022_config *config = config_of(codec);
    while (*inpos < inlen) {
        Tal_UCS4 c = INCHAR(0);
        // ASCII needs G0 both designated as ASCII and active, so up to two switches come before
        // the byte itself.
        if (c < 0x80) {
            if (G0 != CHARSET_ASCII) {
                REQUIRE_OUTBUF(3);
                OUTBYTE(0, ESC);
                OUTBYTE(1, '(');
                OUTBYTE(2, 'B');
                NEXT_OUT(3);
                G0 = CHARSET_ASCII;
            }
            if (STATE_FLAGS & STATE_SHIFTED) {
                REQUIRE_OUTBUF(1);
                OUTBYTE(0, SI);
                NEXT_OUT(1);
                STATE_FLAGS &= ~STATE_SHIFTED;
            }
            REQUIRE_OUTBUF(1);
            OUTBYTE(0, c);
            NEXT_OUT(1);
            NEXT_INPOS(1);
            continue;
        }
        const iso2022_designation *dsg = nullptr;
        uint32_t code = DSG_NONE;
        Tal_ssize_t length = 1;
        Tal_UCS4 pair[2] = {c, 0};
        for (const iso2022_designation *d = config->designations; d->mark != 0; d++) {
            if (d->encoder == nullptr) {
                continue;
            }
            // Reset for each designation, because the previous encoder may have changed it.
            length = 1;
            code = d->encoder(codec, pair, &length);
            if (code == DSG_MULTI) {
                if (*inpos + 1 >= inlen) {
                    // The pair cannot be settled without the next character. Nothing has been
                    // written for this one yet, so stopping here loses nothing.
                    if (!(flags & FLAG_FINAL)) {
                        return CODEC_INPUT_SHORT;
                    }
                    // At the end of the input, -1 asks for the first code point alone. The lookup
                    // sets length back to 1, so the -1 does not reach NEXT_INPOS.
                    length = -1;
                } else {
                    pair[1] = INCHAR(1);
                    length = 2;
                }
                // The second call may find no pair and set length back to 1.
                code = d->encoder(codec, pair, &length);
            }
            // The first designation that can encode the character wins, and later ones are not
            // asked.
            if (code != DSG_NONE) {
                dsg = d;
                break;
            }
        }
        if (dsg == nullptr) {
            return 1;
        }
        if (dsg->plane == 0) {
            if (STATE_FLAGS & STATE_SHIFTED) {
                REQUIRE_OUTBUF(1);
                OUTBYTE(0, SI);
                NEXT_OUT(1);
                STATE_FLAGS &= ~STATE_SHIFTED;
            }
            // A designation is written only when the set changes, so a run of characters from one
            // set costs one escape.
            if (G0 != dsg->mark) {
                if (dsg->width == 1) {
                    REQUIRE_OUTBUF(3);
                    OUTBYTE(0, ESC);
                    OUTBYTE(1, '(');
                    OUTBYTE(2, dsg->mark);
                    NEXT_OUT(3);
                } else if (dsg->mark == CHARSET_JISX0208) {
                    REQUIRE_OUTBUF(3);
                    OUTBYTE(0, ESC);
                    OUTBYTE(1, '$');
                    OUTBYTE(2, dsg->mark & 0x7F);
                    NEXT_OUT(3);
                } else {
                    REQUIRE_OUTBUF(4);
                    OUTBYTE(0, ESC);
                    OUTBYTE(1, '$');
                    OUTBYTE(2, '(');
                    OUTBYTE(3, dsg->mark & 0x7F);
                    NEXT_OUT(4);
                }
                G0 = dsg->mark;
            }
        } else if (dsg->plane == 1) {
            // The designation of G1 outlives shifts back to G0, so it is written once and later
            // switches cost only SO or SI.
            if (G1 != dsg->mark) {
                if (dsg->width == 1) {
                    REQUIRE_OUTBUF(3);
                    OUTBYTE(0, ESC);
                    OUTBYTE(1, ')');
                    OUTBYTE(2, dsg->mark);
                    NEXT_OUT(3);
                } else {
                    REQUIRE_OUTBUF(4);
                    OUTBYTE(0, ESC);
                    OUTBYTE(1, '$');
                    OUTBYTE(2, ')');
                    OUTBYTE(3, dsg->mark & 0x7F);
                    NEXT_OUT(4);
                }
                G1 = dsg->mark;
            }
            if (!(STATE_FLAGS & STATE_SHIFTED)) {
                REQUIRE_OUTBUF(1);
                OUTBYTE(0, SO);
                NEXT_OUT(1);
                STATE_FLAGS |= STATE_SHIFTED;
            }
        } else {
            // Sets for G2 have no encoder, so none of them can be chosen above.
            return CODEC_INTERNAL_ERROR;
        }
        if (dsg->width == 1) {
            REQUIRE_OUTBUF(1);
            OUTBYTE(0, code);
            NEXT_OUT(1);
        } else {
            REQUIRE_OUTBUF(2);
            // Both bytes stay 7-bit, in G1 as well. In a fresh iso2022_kr text U+AC00, code
            // 0x3021, comes out as 1B 24 29 43 0E 30 21.
            OUTBYTE(0, code >> 8);
            OUTBYTE(1, code & 0xFF);
            NEXT_OUT(2);
        }
        NEXT_INPOS(length);
    }
    return 0;
}

CJK_DECODER_INIT(iso2022) {
    (void)codec;
    STATE_FLAGS = 0;
    G0 = G1 = G2 = CHARSET_ASCII;
    return 0;
}

// Returns to unshifted ASCII but keeps what G1 and G2 hold.
CJK_DECODER_RESET(iso2022) {
    (void)codec;
    G0 = CHARSET_ASCII;
    STATE_FLAGS &= ~STATE_SHIFTED;
    return 0;
}

// Returns the first entry with the mark, or null. ASCII is in no list, so callers test for it
// beforehand.
const iso2022_designation *find_designation(const iso2022_config *config, unsigned char mark) {
    for (const iso2022_designation *d = config->designations; d->mark != 0; d++) {
        if (d->mark == mark) {
            return d;
        }
    }
    return nullptr;
}

// Final bytes run from @ to Z. A lower-case letter does not end a sequence here.
inline bool escape_end(unsigned c) { return c >= 0x40 && c <= 0x5A; }

// Reads one designation at *inbuf. On success it stores the mark, moves *inbuf past the sequence
// and returns 0. Otherwise it leaves both alone and returns CODEC_INPUT_SHORT for a cut-off
// sequence or a positive length for one it does not accept.
Tal_ssize_t process_escape(codec_state *state, const iso2022_config *config, const unsigned char **inbuf,
                           Tal_ssize_t inleft) {
    Tal_ssize_t esclen = 0;
    for (Tal_ssize_t i = 1; i < kMaxEscapeLength; i++) {
        if (i >= inleft) {
            return CODEC_INPUT_SHORT;
        }
        if (escape_end(INBYTE(i))) {
            esclen = i + 1;
            break;
        }
        if ((config->flags & JIS_1990_PREFIX) && INBYTE(i) == '&') {
            if (i + 1 >= inleft) {
                return CODEC_INPUT_SHORT;
            }
            // The @ of the prefix would count as a final byte and end the scan at three bytes.
            // Stepping over it lets ESC & @ ESC $ B be measured as one sequence of six.
            if (INBYTE(i + 1) == '@') {
                i++;
            }
        }
    }
    if (esclen == 0) {
        return 1;
    }
    unsigned char charset;
    int plane;
    // The length picks the form: three bytes for ESC ( F, ESC ) F, ESC . F and the short ESC $ F,
    // four for ESC $ ( F and ESC $ ) F, six for the prefixed ESC $ B.
    switch (esclen) {
    case 3:
        if (INBYTE(1) == '$') {
            // Bit 7 is added for double-byte sets, so ESC $ B gives 0xC2, not the 0x42 of ASCII.
            charset = INBYTE(2) | 0x80;
            plane = 0;
        } else if (INBYTE(1) == '(') {
            charset = INBYTE(2);
            plane = 0;
        } else if (INBYTE(1) == ')') {
            charset = INBYTE(2);
            plane = 1;
        } else if (INBYTE(1) == '.' && (config->flags & SINGLE_SHIFT_G2)) {
            charset = INBYTE(2);
            plane = 2;
        } else {
            return 3;
        }
        break;
    case 4:
        if (INBYTE(1) != '$' || (INBYTE(2) != '(' && INBYTE(2) != ')')) {
            return 4;
        }
        charset = INBYTE(3) | 0x80;
        plane = INBYTE(2) == '(' ? 0 : 1;
        break;
    case 6:
        if ((config->flags & JIS_1990_PREFIX) && INBYTE(1) == '&' && INBYTE(2) == '@' && INBYTE(3) == ESC &&
            INBYTE(4) == '$' && INBYTE(5) == 'B') {
            charset = CHARSET_JISX0208;
            plane = 0;
            break;
        }
        return 6;
    default:
        return esclen;
    }
    // A set the codec does not list is refused before the state changes; ASCII is allowed although
    // no list names it.
    if (charset != CHARSET_ASCII && find_designation(config, charset) == nullptr) {
        return esclen;
    }
    state->c[plane] = charset;
    *inbuf += esclen;
    return 0;
}

/* ESC N x: one character of the set in G2. */
Tal_ssize_t single_shift(codec_state *state, unsigned x, Tal_UCS4 *out) {
    switch (G2) {
    case CHARSET_ISO8859_1:
        if (x >= 0x80) {
            return 3;
        }
        *out = 0x80 + x;
        return 0;
    case CHARSET_ISO8859_7: {
        // Lifts x to its 8-bit position: 0x61 becomes 0xE1, and adding 0x02D0 gives U+03B1. The
        // bit masks tell which positions keep their value and which take the Greek offset; three
        // others are mapped one by one.
        unsigned v = x ^ 0x80;
        if (v < 0xA0) {
            *out = v;
        } else if (v < 0xC0 && ((0x288F3BC9u >> (v - 0xA0)) & 1)) {
            *out = v;
        } else if (v >= 0xB4 && v <= 0xFE && (v >= 0xD4 || ((0xBFFFFD77u >> (v - 0xB4)) & 1))) {
            *out = 0x02D0 + v;
        } else if (v == 0xA1) {
            *out = 0x2018;
        } else if (v == 0xA2) {
            *out = 0x2019;
        } else if (v == 0xAF) {
            *out = 0x2015;
        } else {
            // Three is the length of the whole sequence ESC N x.
            return 3;
        }
        return 0;
    }
    case CHARSET_ASCII:
        if (x >= 0x80) {
            return 3;
        }
        *out = x;
        return 0;
    default:
        return CODEC_INTERNAL_ERROR;
    }
}

CJK_DECODER(iso2022) {
    const iso2022_config *config = config_of(codec);
    const map_row *jisx0208_map = map_at(codec, JISX0208_DEC);
    // Remembers the designation of the previous character, so a run from one set searches the list
    // once.
    const iso2022_designation *last = nullptr;
    while (inleft > 0) {
        unsigned c = INBYTE(0);
        // Tested before anything else, so that bytes inside such a sequence are not read as
        // characters of the current set.
        if (STATE_FLAGS & STATE_ESC_PASSTHROUGH) {
            OUTCHAR(c);
            NEXT_IN(1);
            if (escape_end(c)) {
                STATE_FLAGS &= ~STATE_ESC_PASSTHROUGH;
            }
            continue;
        }
        if (c == ESC) {
            REQUIRE_INBUF(2);
            unsigned c2 = INBYTE(1);
            if (c2 == '$' || c2 == '&' || c2 == '(' || c2 == ')' || c2 == '.') {
                Tal_ssize_t before = inleft;
                const unsigned char *start = *inbuf;
                Tal_ssize_t r = process_escape(state, config, inbuf, inleft);
                if (r != 0) {
                    return r;
                }
                // process_escape moves *inbuf but gets inleft by value, so the distance moved is
                // subtracted here.
                inleft = before - (*inbuf - start);
            } else if ((config->flags & SINGLE_SHIFT_G2) && c2 == 'N') {
                REQUIRE_INBUF(3);
                Tal_UCS4 u;
                Tal_ssize_t r = single_shift(state, INBYTE(2), &u);
                if (r != 0) {
                    return r;
                }
                OUTCHAR(u);
                NEXT_IN(3);
            } else {
                // Some other escape, copied through as text: ESC [ 2 J comes out as four
                // characters, and normal decoding resumes after the J.
                OUTCHAR(ESC);
                NEXT_IN(1);
                STATE_FLAGS |= STATE_ESC_PASSTHROUGH;
            }
            continue;
        }
        if ((c == SI || c == SO) && !(config->flags & SHIFT_CODES_LITERAL)) {
            if (c == SI) {
                STATE_FLAGS &= ~STATE_SHIFTED;
            } else {
                STATE_FLAGS |= STATE_SHIFTED;
            }
            NEXT_IN(1);
            continue;
        }
        if (c == LF) {
            // A line feed also ends a shift to G1, while the designations stay as they are.
            STATE_FLAGS &= ~STATE_SHIFTED;
            OUTCHAR(LF);
            NEXT_IN(1);
            continue;
        }
        // Control characters mean the same in every set, so they are handled before a set is
        // chosen.
        if (c < 0x20) {
            OUTCHAR(c);
            NEXT_IN(1);
            continue;
        }
        if (c >= 0x80) {
            return 1;
        }
        unsigned char charset = (STATE_FLAGS & STATE_SHIFTED) ? G1 : G0;
        if (charset == CHARSET_ASCII) {
            OUTCHAR(c);
            NEXT_IN(1);
            continue;
        }
        // Compared by mark, since an escape or a shift may have changed the active set since the
        // last character.
        if (last == nullptr || last->mark != charset) {
            last = find_designation(config, charset);
            if (last == nullptr || last->decoder == nullptr) {
                return CODEC_INTERNAL_ERROR;
            }
        }
        REQUIRE_INBUF(last->width);
        Tal_UCS4 u;
        // This decoder belongs to two-byte sets only, so the second byte is present. 0x2140 is
        // left to the decoder, which gives U+FF3C for it.
        if (last->decoder == jisx0208_decoder && !(c == 0x21 && INBYTE(1) == 0x40)) {
            /* the common set, looked up in place */
            uint16_t v = decode_cell(jisx0208_map, c, INBYTE(1));
            u = v == DECODE_ABSENT ? NOCHAR : v;
        } else {
            u = last->decoder(codec, *inbuf);
        }
        if (u == NOCHAR) {
            // Reports as many bytes as the set uses for one character.
            return last->width;
        }
        // Values from 0x30000 up are two code points in one number, the first in the high half:
        // 0x304B309A stands for U+304B and U+309A. Single results, plane 2 included, stay below
        // that.
        if (u < 0x30000) {
            OUTCHAR(u);
        } else {
            OUTCHAR2(u >> 16, u & 0xFFFF);
        }
        NEXT_IN(last->width);
    }
    return 0;
}

const charset_map_entry kMapList[] = {{"", nullptr, nullptr}};
// The module publishes no maps of its own and only imports those of the other modules.
constexpr bool kHasMaps = false;

// All the codecs share one set of functions and differ only in name and configuration.
#define ISO2022_CODEC(name, config) \
    { \
        name, &config, iso2022_codecinit, iso2022_encode, iso2022_encinit, iso2022_encreset, iso2022_decode, \
            iso2022_decinit, iso2022_decreset, nullptr \
    }

const codec_record kCodecList[] = {
    ISO2022_CODEC("iso2022_kr", kKrConfig),          ISO2022_CODEC("iso2022_jp", kJpConfig),
    ISO2022_CODEC("iso2022_jp_1", kJp1Config),       ISO2022_CODEC("iso2022_jp_2", kJp2Config),
    ISO2022_CODEC("iso2022_jp_2004", kJp2004Config), ISO2022_CODEC("iso2022_jp_3", kJp3Config),
    ISO2022_CODEC("iso2022_jp_ext", kJpExtConfig),
};

}  // namespace

#define CJK_MODULE_NAME _cjk_iso2022
#include "cjk_module.h"
