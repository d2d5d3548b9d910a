/* Character properties of code points: categories that the str methods
   ask about (letters, digits, white space, case, printability, identifier
   characters), numeric values and case mappings.

   Every question goes through ctype_lookup(), which turns a code point into
   one record. The records come from a sorted table of code-point ranges
   with a rule each (plain flags, alternating upper/lower pairs, runs of
   digits); Latin-1 is computed once into a direct table. The table covers
   ASCII and Latin-1 completely and the common scripts in outline; the
   generated tables of the full character database replace ctype_lookup()
   and its data without changing the functions below. Full case mappings
   that expand to several code points live in a small table of their own.

   Also here: the byte tables of ASCII character classes used by parsers. */
#include "Tal.h"
#include "internal/unicode.h"

namespace {

enum : uint32_t {
    CT_ALPHA = 0x0001,
    CT_DECIMAL = 0x0002,
    CT_DIGIT = 0x0004,
    CT_NUMERIC = 0x0008,
    CT_LOWER = 0x0010,
    CT_UPPER = 0x0020,
    CT_TITLE = 0x0040,
    CT_SPACE = 0x0080,
    CT_LINEBREAK = 0x0100,
    CT_PRINTABLE = 0x0200,
    CT_XID_START = 0x0400,
    CT_XID_CONTINUE = 0x0800,
    CT_CASED = 0x1000,
    CT_CASE_IGNORABLE = 0x2000,
};

/* Shorthands for general categories. */
constexpr uint32_t PR = CT_PRINTABLE;
constexpr uint32_t CI = CT_CASE_IGNORABLE;
constexpr uint32_t LO = CT_ALPHA | CT_XID_START | CT_XID_CONTINUE | CT_PRINTABLE;   /* other letter */
constexpr uint32_t LU = LO | CT_UPPER | CT_CASED;
constexpr uint32_t LL = LO | CT_LOWER | CT_CASED;
constexpr uint32_t LT = LO | CT_TITLE | CT_CASED;
constexpr uint32_t LM = LO | CI;                                                   /* modifier letter */
constexpr uint32_t LMC = LM | CT_LOWER | CT_CASED;                                 /* lower-case modifier */
constexpr uint32_t MN = CT_XID_CONTINUE | CT_PRINTABLE | CI;                       /* combining mark */
constexpr uint32_t ND = CT_DECIMAL | CT_DIGIT | CT_NUMERIC | CT_XID_CONTINUE | CT_PRINTABLE;
constexpr uint32_t NDIG = CT_DIGIT | CT_NUMERIC | CT_PRINTABLE;                    /* digit, not decimal */
constexpr uint32_t NO = CT_NUMERIC | CT_PRINTABLE;                                 /* other number */
constexpr uint32_t NL = CT_NUMERIC | CT_XID_START | CT_XID_CONTINUE | CT_PRINTABLE; /* letter number */
constexpr uint32_t ZS = CT_SPACE;                                                  /* space separator */
constexpr uint32_t ZL = CT_SPACE | CT_LINEBREAK;
constexpr uint32_t CF = CI;                                                        /* format control */
constexpr uint32_t PC = CT_PRINTABLE | CT_XID_CONTINUE;                            /* connector */
constexpr uint32_t NONE = 0;

enum RuleKind : uint8_t {
    K_PLAIN,    /* flags as given; mappings ch + du, ch + dl, ch + dt */
    K_PAIRS,    /* from lo: upper, lower, upper, lower ... */
    K_DIGITS,   /* numeric value (int)num + (ch - lo); decimal/digit by flags */
};

struct CtypeRule {
    Tal_UCS4 lo, hi;
    uint32_t flags;
    RuleKind kind;
    int32_t du, dl, dt;
    double num;
};

#define R(lo, hi, fl) {lo, hi, fl, K_PLAIN, 0, 0, 0, 0}
#define RU(lo, hi, dl) {lo, hi, LU, K_PLAIN, 0, dl, 0, 0}
#define RL(lo, hi, du) {lo, hi, LL, K_PLAIN, du, 0, du, 0}
#define RP(lo, hi) {lo, hi, LO, K_PAIRS, 0, 0, 0, 0}
#define RD(lo, hi, fl, base) {lo, hi, fl, K_DIGITS, 0, 0, 0, base}
#define RC(lo, hi, fl, du, dl, dt) {lo, hi, fl, K_PLAIN, du, dl, dt, 0}
#define RN(ch, fl, value) {ch, ch, fl, K_PLAIN, 0, 0, 0, value}

/* Sorted, non-overlapping. Code points outside every range get the
   default of ctype_default(). */
constexpr CtypeRule ctype_rules[] = {
    /* ASCII */
    R(0x00, 0x08, NONE), R(0x09, 0x09, ZS), R(0x0A, 0x0D, ZL), R(0x0E, 0x1B, NONE),
    R(0x1C, 0x1E, ZL), R(0x1F, 0x1F, ZS), R(0x20, 0x20, ZS | PR), R(0x21, 0x26, PR),
    R(0x27, 0x27, PR | CI), R(0x28, 0x2D, PR), R(0x2E, 0x2E, PR | CI), R(0x2F, 0x2F, PR),
    RD(0x30, 0x39, ND, 0), R(0x3A, 0x3A, PR | CI), R(0x3B, 0x40, PR), RU(0x41, 0x5A, 32),
    R(0x5B, 0x5D, PR), R(0x5E, 0x5E, PR | CI), R(0x5F, 0x5F, PC), R(0x60, 0x60, PR | CI),
    RL(0x61, 0x7A, -32), R(0x7B, 0x7E, PR), R(0x7F, 0x84, NONE), R(0x85, 0x85, ZL),
    R(0x86, 0x9F, NONE),
    /* Latin-1 */
    R(0xA0, 0xA0, ZS), R(0xA1, 0xA7, PR), R(0xA8, 0xA8, PR | CI), R(0xA9, 0xA9, PR),
    R(0xAA, 0xAA, LL), R(0xAB, 0xAC, PR), R(0xAD, 0xAD, CF), R(0xAE, 0xAE, PR),
    R(0xAF, 0xAF, PR | CI), R(0xB0, 0xB1, PR), RD(0xB2, 0xB3, NDIG, 2), R(0xB4, 0xB4, PR | CI),
    RL(0xB5, 0xB5, 0x39C - 0xB5), R(0xB6, 0xB6, PR), R(0xB7, 0xB7, PR | CI | CT_XID_CONTINUE),
    R(0xB8, 0xB8, PR | CI), RD(0xB9, 0xB9, NDIG, 1), R(0xBA, 0xBA, LL), R(0xBB, 0xBB, PR),
    RN(0xBC, NO, 0.25), RN(0xBD, NO, 0.5), RN(0xBE, NO, 0.75), R(0xBF, 0xBF, PR),
    RU(0xC0, 0xD6, 32), R(0xD7, 0xD7, PR), RU(0xD8, 0xDE, 32), R(0xDF, 0xDF, LL),
    RL(0xE0, 0xF6, -32), R(0xF7, 0xF7, PR), RL(0xF8, 0xFE, -32), RL(0xFF, 0xFF, 0x178 - 0xFF),
    /* Latin Extended-A and -B */
    RP(0x100, 0x12F), RU(0x130, 0x130, 0x69 - 0x130), RL(0x131, 0x131, 0x49 - 0x131),
    RP(0x132, 0x137), R(0x138, 0x138, LL), RP(0x139, 0x148), R(0x149, 0x149, LL),
    RP(0x14A, 0x177), RU(0x178, 0x178, 0xFF - 0x178), RP(0x179, 0x17E),
    RL(0x17F, 0x17F, 0x53 - 0x17F), R(0x180, 0x1C3, LO),
    RC(0x1C4, 0x1C4, LU, 0, 2, 1), RC(0x1C5, 0x1C5, LT, -1, 1, 0), RC(0x1C6, 0x1C6, LL, -2, 0, -1),
    RC(0x1C7, 0x1C7, LU, 0, 2, 1), RC(0x1C8, 0x1C8, LT, -1, 1, 0), RC(0x1C9, 0x1C9, LL, -2, 0, -1),
    RC(0x1CA, 0x1CA, LU, 0, 2, 1), RC(0x1CB, 0x1CB, LT, -1, 1, 0), RC(0x1CC, 0x1CC, LL, -2, 0, -1),
    RP(0x1CD, 0x1DC), RL(0x1DD, 0x1DD, 0x18E - 0x1DD), RP(0x1DE, 0x1EF), R(0x1F0, 0x1F0, LL),
    RC(0x1F1, 0x1F1, LU, 0, 2, 1), RC(0x1F2, 0x1F2, LT, -1, 1, 0), RC(0x1F3, 0x1F3, LL, -2, 0, -1),
    RP(0x1F4, 0x1F5), RU(0x1F6, 0x1F6, 0x195 - 0x1F6), RU(0x1F7, 0x1F7, 0x1BF - 0x1F7),
    RP(0x1F8, 0x21F), RU(0x220, 0x220, 0x19E - 0x220), R(0x221, 0x221, LL), RP(0x222, 0x233),
    R(0x234, 0x239, LL), R(0x23A, 0x245, LO), RP(0x246, 0x24F),
    /* IPA, spacing modifiers, combining marks */
    R(0x250, 0x2AF, LL), R(0x2B0, 0x2B8, LMC), R(0x2B9, 0x2C1, LM), R(0x2C2, 0x2C5, PR | CI),
    R(0x2C6, 0x2D1, LM), R(0x2D2, 0x2DF, PR | CI), R(0x2E0, 0x2E4, LMC), R(0x2E5, 0x2EB, PR | CI),
    R(0x2EC, 0x2EC, LM), R(0x2ED, 0x2ED, PR | CI), R(0x2EE, 0x2EE, LM), R(0x2EF, 0x2FF, PR | CI),
    R(0x300, 0x36F, MN),
    /* Greek */
    RP(0x370, 0x373), R(0x374, 0x374, LM), R(0x375, 0x375, PR | CI), RP(0x376, 0x377),
    R(0x378, 0x379, NONE), R(0x37A, 0x37A, LMC), R(0x37B, 0x37D, LL), R(0x37E, 0x37E, PR),
    RU(0x37F, 0x37F, 0x3F3 - 0x37F), R(0x380, 0x383, NONE), R(0x384, 0x385, PR | CI),
    RU(0x386, 0x386, 38), R(0x387, 0x387, PR | CI), RU(0x388, 0x38A, 37), R(0x38B, 0x38B, NONE),
    RU(0x38C, 0x38C, 64), R(0x38D, 0x38D, NONE), RU(0x38E, 0x38F, 63), R(0x390, 0x390, LL),
    RU(0x391, 0x3A1, 32), R(0x3A2, 0x3A2, NONE), RU(0x3A3, 0x3AB, 32), RL(0x3AC, 0x3AC, -38),
    RL(0x3AD, 0x3AF, -37), R(0x3B0, 0x3B0, LL), RL(0x3B1, 0x3C1, -32), RL(0x3C2, 0x3C2, -31),
    RL(0x3C3, 0x3CB, -32), RL(0x3CC, 0x3CC, -64), RL(0x3CD, 0x3CE, -63), RU(0x3CF, 0x3CF, 8),
    R(0x3D0, 0x3D6, LL), RL(0x3D7, 0x3D7, -8), RP(0x3D8, 0x3EF), R(0x3F0, 0x3F3, LL),
    R(0x3F4, 0x3F4, LU), R(0x3F5, 0x3F5, LL), R(0x3F6, 0x3F6, PR), RP(0x3F7, 0x3F8),
    R(0x3F9, 0x3F9, LU), RP(0x3FA, 0x3FB), R(0x3FC, 0x3FC, LL), RU(0x3FD, 0x3FF, -130),
    /* Cyrillic */
    RU(0x400, 0x40F, 80), RU(0x410, 0x42F, 32), RL(0x430, 0x44F, -32), RL(0x450, 0x45F, -80),
    RP(0x460, 0x481), R(0x482, 0x482, PR), R(0x483, 0x489, MN), RP(0x48A, 0x4BF),
    RU(0x4C0, 0x4C0, 15), RP(0x4C1, 0x4CE), RL(0x4CF, 0x4CF, -15), RP(0x4D0, 0x52F),
    /* Armenian */
    R(0x530, 0x530, NONE), RU(0x531, 0x556, 48), R(0x557, 0x558, NONE), R(0x559, 0x559, LM),
    R(0x55A, 0x55F, PR), R(0x560, 0x560, LL), RL(0x561, 0x586, -48), R(0x587, 0x588, LL),
    R(0x589, 0x58A, PR), R(0x58D, 0x58F, PR),
    /* Hebrew */
    R(0x591, 0x5BD, MN), R(0x5BE, 0x5BE, PR), R(0x5BF, 0x5BF, MN), R(0x5C0, 0x5C0, PR),
    R(0x5C1, 0x5C2, MN), R(0x5C3, 0x5C3, PR), R(0x5C4, 0x5C5, MN), R(0x5C6, 0x5C6, PR),
    R(0x5C7, 0x5C7, MN), R(0x5D0, 0x5EA, LO), R(0x5EF, 0x5F2, LO), R(0x5F3, 0x5F4, PR),
    /* Arabic */
    R(0x600, 0x605, CF), R(0x606, 0x60F, PR), R(0x610, 0x61A, MN), R(0x61B, 0x61B, PR),
    R(0x61C, 0x61C, CF), R(0x61D, 0x61F, PR), R(0x620, 0x63F, LO), R(0x640, 0x640, LM),
    R(0x641, 0x64A, LO), R(0x64B, 0x65F, MN), RD(0x660, 0x669, ND, 0), R(0x66A, 0x66D, PR),
    R(0x66E, 0x66F, LO), R(0x670, 0x670, MN), R(0x671, 0x6D3, LO), R(0x6D4, 0x6D4, PR),
    R(0x6D5, 0x6D5, LO), R(0x6D6, 0x6DC, MN), R(0x6DD, 0x6DD, CF), R(0x6DE, 0x6DE, PR),
    R(0x6DF, 0x6E4, MN), R(0x6E5, 0x6E6, LM), R(0x6E7, 0x6E8, MN), R(0x6E9, 0x6E9, PR),
    R(0x6EA, 0x6ED, MN), R(0x6EE, 0x6EF, LO), RD(0x6F0, 0x6F9, ND, 0), R(0x6FA, 0x6FC, LO),
    R(0x6FD, 0x6FE, PR), R(0x6FF, 0x6FF, LO),
    RD(0x7C0, 0x7C9, ND, 0),
    /* Devanagari and the other Indic digits */
    R(0x900, 0x903, MN), R(0x904, 0x939, LO), R(0x93A, 0x93C, MN), R(0x93D, 0x93D, LO),
    R(0x93E, 0x94F, MN), R(0x950, 0x950, LO), R(0x951, 0x957, MN), R(0x958, 0x961, LO),
    R(0x962, 0x963, MN), R(0x964, 0x965, PR), RD(0x966, 0x96F, ND, 0), R(0x970, 0x970, PR),
    R(0x971, 0x971, LM), R(0x972, 0x97F, LO),
    RD(0x9E6, 0x9EF, ND, 0), RD(0xA66, 0xA6F, ND, 0), RD(0xAE6, 0xAEF, ND, 0),
    RD(0xB66, 0xB6F, ND, 0), RD(0xBE6, 0xBEF, ND, 0), RD(0xC66, 0xC6F, ND, 0),
    RD(0xCE6, 0xCEF, ND, 0), RD(0xD66, 0xD6F, ND, 0), RD(0xDE6, 0xDEF, ND, 0),
    /* Thai, Lao, Tibetan, Myanmar */
    R(0xE01, 0xE30, LO), R(0xE31, 0xE31, MN), R(0xE32, 0xE33, LO), R(0xE34, 0xE3A, MN),
    R(0xE3F, 0xE3F, PR), R(0xE40, 0xE45, LO), R(0xE46, 0xE46, LM), R(0xE47, 0xE4E, MN),
    R(0xE4F, 0xE4F, PR), RD(0xE50, 0xE59, ND, 0), R(0xE5A, 0xE5B, PR),
    RD(0xED0, 0xED9, ND, 0), RD(0xF20, 0xF29, ND, 0), RD(0x1040, 0x1049, ND, 0),
    RD(0x1090, 0x1099, ND, 0),
    /* Georgian */
    RU(0x10A0, 0x10C5, 0x2D00 - 0x10A0), RU(0x10C7, 0x10C7, 0x2D00 - 0x10A0),
    RU(0x10CD, 0x10CD, 0x2D00 - 0x10A0), RC(0x10D0, 0x10FA, LL, 0x1C90 - 0x10D0, 0, 0),
    R(0x10FB, 0x10FB, PR), R(0x10FC, 0x10FC, LM), RC(0x10FD, 0x10FF, LL, 0x1C90 - 0x10D0, 0, 0),
    R(0x1100, 0x11FF, LO),
    R(0x1680, 0x1680, ZS),
    RD(0x17E0, 0x17E9, ND, 0), RD(0x1810, 0x1819, ND, 0), RD(0x1946, 0x194F, ND, 0),
    RD(0x19D0, 0x19D9, ND, 0), RD(0x1A80, 0x1A89, ND, 0), RD(0x1A90, 0x1A99, ND, 0),
    R(0x1AB0, 0x1AFF, MN), RD(0x1B50, 0x1B59, ND, 0), RD(0x1BB0, 0x1BB9, ND, 0),
    RD(0x1C40, 0x1C49, ND, 0), RD(0x1C50, 0x1C59, ND, 0),
    RU(0x1C90, 0x1CBA, 0x10D0 - 0x1C90), RU(0x1CBD, 0x1CBF, 0x10D0 - 0x1C90),
    /* Phonetic extensions, Latin Extended Additional, Greek Extended */
    R(0x1D00, 0x1D2B, LL), R(0x1D2C, 0x1D6A, LMC), R(0x1D6B, 0x1D77, LL), R(0x1D78, 0x1D78, LMC),
    R(0x1D79, 0x1D9A, LL), R(0x1D9B, 0x1DBF, LMC), R(0x1DC0, 0x1DFF, MN),
    RP(0x1E00, 0x1E95), R(0x1E96, 0x1E9D, LL), RU(0x1E9E, 0x1E9E, 0xDF - 0x1E9E), R(0x1E9F, 0x1E9F, LL),
    RP(0x1EA0, 0x1EFF),
    RL(0x1F00, 0x1F07, 8), RU(0x1F08, 0x1F0F, -8), RL(0x1F10, 0x1F15, 8), RU(0x1F18, 0x1F1D, -8),
    RL(0x1F20, 0x1F27, 8), RU(0x1F28, 0x1F2F, -8), RL(0x1F30, 0x1F37, 8), RU(0x1F38, 0x1F3F, -8),
    RL(0x1F40, 0x1F45, 8), RU(0x1F48, 0x1F4D, -8), R(0x1F50, 0x1FFF, LO),
    /* General punctuation, super- and subscripts, marks for symbols */
    R(0x2000, 0x200A, ZS), R(0x200B, 0x200F, CF), R(0x2010, 0x2018, PR), R(0x2019, 0x2019, PR | CI),
    R(0x201A, 0x2023, PR), R(0x2024, 0x2024, PR | CI), R(0x2025, 0x2026, PR), R(0x2027, 0x2027, PR | CI),
    R(0x2028, 0x2029, ZL), R(0x202A, 0x202E, CF), R(0x202F, 0x202F, ZS), R(0x2030, 0x203E, PR),
    R(0x203F, 0x2040, PC), R(0x2041, 0x2053, PR), R(0x2054, 0x2054, PC), R(0x2055, 0x205E, PR),
    R(0x205F, 0x205F, ZS), R(0x2060, 0x2064, CF), R(0x2065, 0x2065, NONE), R(0x2066, 0x206F, CF),
    RD(0x2070, 0x2070, NDIG, 0), R(0x2071, 0x2071, LMC), R(0x2072, 0x2073, NONE),
    RD(0x2074, 0x2079, NDIG, 4), R(0x207A, 0x207E, PR), R(0x207F, 0x207F, LMC),
    RD(0x2080, 0x2089, NDIG, 0), R(0x208A, 0x208E, PR), R(0x208F, 0x208F, NONE),
    R(0x2090, 0x209C, LMC), R(0x20A0, 0x20C0, PR), R(0x20D0, 0x20F0, MN),
    /* Letter-like symbols, number forms */
    R(0x2100, 0x2125, PR), RU(0x2126, 0x2126, 0x3C9 - 0x2126), R(0x2127, 0x2129, PR),
    RU(0x212A, 0x212A, 0x6B - 0x212A), RU(0x212B, 0x212B, 0xE5 - 0x212B), R(0x212C, 0x2131, PR),
    RU(0x2132, 0x2132, 28), R(0x2133, 0x214D, PR), RL(0x214E, 0x214E, -28), R(0x214F, 0x214F, PR),
    RN(0x2150, NO, 1.0 / 7), RN(0x2151, NO, 1.0 / 9), RN(0x2152, NO, 0.1), RN(0x2153, NO, 1.0 / 3),
    RN(0x2154, NO, 2.0 / 3), RN(0x2155, NO, 0.2), RN(0x2156, NO, 0.4), RN(0x2157, NO, 0.6),
    RN(0x2158, NO, 0.8), RN(0x2159, NO, 1.0 / 6), RN(0x215A, NO, 5.0 / 6), RN(0x215B, NO, 0.125),
    RN(0x215C, NO, 0.375), RN(0x215D, NO, 0.625), RN(0x215E, NO, 0.875), RN(0x215F, NO, 1.0),
    {0x2160, 0x216B, NL | CT_UPPER | CT_CASED, K_DIGITS, 0, 16, 0, 1},
    {0x216C, 0x216C, NL | CT_UPPER | CT_CASED, K_PLAIN, 0, 16, 0, 50},
    {0x216D, 0x216D, NL | CT_UPPER | CT_CASED, K_PLAIN, 0, 16, 0, 100},
    {0x216E, 0x216E, NL | CT_UPPER | CT_CASED, K_PLAIN, 0, 16, 0, 500},
    {0x216F, 0x216F, NL | CT_UPPER | CT_CASED, K_PLAIN, 0, 16, 0, 1000},
    {0x2170, 0x217B, NL | CT_LOWER | CT_CASED, K_DIGITS, -16, 0, -16, 1},
    {0x217C, 0x217C, NL | CT_LOWER | CT_CASED, K_PLAIN, -16, 0, -16, 50},
    {0x217D, 0x217D, NL | CT_LOWER | CT_CASED, K_PLAIN, -16, 0, -16, 100},
    {0x217E, 0x217E, NL | CT_LOWER | CT_CASED, K_PLAIN, -16, 0, -16, 500},
    {0x217F, 0x217F, NL | CT_LOWER | CT_CASED, K_PLAIN, -16, 0, -16, 1000},
    RN(0x2180, NL, 1000), RN(0x2181, NL, 5000), RN(0x2182, NL, 10000), RU(0x2183, 0x2183, 1),
    RL(0x2184, 0x2184, -1), RN(0x2185, NL, 6), RN(0x2186, NL, 50), RN(0x2187, NL, 50000),
    RN(0x2188, NL, 100000), RN(0x2189, NO, 0),
    /* Arrows, operators, technical, enclosed alphanumerics */
    R(0x2190, 0x245F, PR), RD(0x2460, 0x2468, NDIG, 1), RD(0x2469, 0x2473, NO, 10),
    RD(0x2474, 0x247C, NDIG, 1), RD(0x247D, 0x2487, NO, 10), RD(0x2488, 0x2490, NDIG, 1),
    RD(0x2491, 0x249B, NO, 10), R(0x249C, 0x24B5, PR),
    RC(0x24B6, 0x24CF, PR | CT_UPPER | CT_CASED, 0, 26, 0),
    RC(0x24D0, 0x24E9, PR | CT_LOWER | CT_CASED, -26, 0, -26),
    RD(0x24EA, 0x24EA, NDIG, 0), RD(0x24EB, 0x24F4, NO, 11), RD(0x24F5, 0x24FD, NDIG, 1),
    RD(0x24FE, 0x24FE, NO, 10), RD(0x24FF, 0x24FF, NDIG, 0), R(0x2500, 0x2775, PR),
    RD(0x2776, 0x277E, NDIG, 1), RD(0x277F, 0x277F, NO, 10), RD(0x2780, 0x2788, NDIG, 1),
    RD(0x2789, 0x2789, NO, 10), RD(0x278A, 0x2792, NDIG, 1), RD(0x2793, 0x2793, NO, 10),
    R(0x2794, 0x2BFF, PR),
    /* Glagolitic, Latin Extended-C, Coptic, Georgian supplement */
    RU(0x2C00, 0x2C2F, 48), RL(0x2C30, 0x2C5F, -48), R(0x2C60, 0x2C7F, LO), RP(0x2C80, 0x2CE3),
    RL(0x2D00, 0x2D25, 0x10A0 - 0x2D00), RL(0x2D27, 0x2D27, 0x10A0 - 0x2D00),
    RL(0x2D2D, 0x2D2D, 0x10A0 - 0x2D00), R(0x2E80, 0x2FDF, PR),
    /* CJK symbols, kana, bopomofo, hangul compatibility */
    R(0x3000, 0x3000, ZS), R(0x3001, 0x3004, PR), R(0x3005, 0x3005, LM), R(0x3006, 0x3006, LO),
    RN(0x3007, NL, 0), R(0x3008, 0x3020, PR), RD(0x3021, 0x3029, NL, 1), R(0x302A, 0x302F, MN),
    R(0x3030, 0x3030, PR), R(0x3031, 0x3035, LM), R(0x3036, 0x3037, PR), RN(0x3038, NL, 10),
    RN(0x3039, NL, 20), RN(0x303A, NL, 30), R(0x303B, 0x303B, LM), R(0x303C, 0x303C, LO),
    R(0x303D, 0x303F, PR), R(0x3041, 0x3096, LO), R(0x3099, 0x309A, MN), R(0x309B, 0x309C, PR | CI),
    R(0x309D, 0x309E, LM), R(0x309F, 0x309F, LO), R(0x30A0, 0x30A0, PR), R(0x30A1, 0x30FA, LO),
    R(0x30FB, 0x30FB, PR), R(0x30FC, 0x30FE, LM), R(0x30FF, 0x30FF, LO), R(0x3105, 0x312F, LO),
    R(0x3131, 0x318E, LO), R(0x3190, 0x319F, PR), R(0x31A0, 0x31BF, LO), R(0x31F0, 0x31FF, LO),
    R(0x3200, 0x33FF, PR), R(0x3400, 0x4DBF, LO), R(0x4DC0, 0x4DFF, PR), R(0x4E00, 0x9FFF, LO),
    /* Yi, Vai, Cyrillic Extended-B, Latin Extended-D, Indic digits */
    R(0xA000, 0xA48C, LO), R(0xA4D0, 0xA4FD, LO), R(0xA500, 0xA60B, LO), RD(0xA620, 0xA629, ND, 0),
    RP(0xA640, 0xA66D), RP(0xA680, 0xA69B), RP(0xA722, 0xA72F), RP(0xA732, 0xA76F),
    RP(0xA779, 0xA77C), RP(0xA77E, 0xA787), RP(0xA78B, 0xA78C), RP(0xA790, 0xA793),
    RP(0xA796, 0xA7A9), RD(0xA8D0, 0xA8D9, ND, 0), RD(0xA900, 0xA909, ND, 0),
    RD(0xA9D0, 0xA9D9, ND, 0), RD(0xA9F0, 0xA9F9, ND, 0), RD(0xAA50, 0xAA59, ND, 0),
    RD(0xABF0, 0xABF9, ND, 0),
    /* Hangul syllables, surrogates, private use, compatibility forms */
    R(0xAC00, 0xD7A3, LO), R(0xD7B0, 0xD7C6, LO), R(0xD7CB, 0xD7FB, LO), R(0xD800, 0xF8FF, NONE),
    R(0xF900, 0xFAFF, LO), R(0xFB00, 0xFB06, LL), R(0xFB13, 0xFB17, LL), R(0xFB1D, 0xFB1D, LO),
    R(0xFB1E, 0xFB1E, MN), R(0xFB1F, 0xFB28, LO), R(0xFB29, 0xFB29, PR), R(0xFB2A, 0xFD3D, LO),
    R(0xFD3E, 0xFD3F, PR), R(0xFD40, 0xFDCF, LO), R(0xFDD0, 0xFDEF, NONE), R(0xFDF0, 0xFDFB, LO),
    R(0xFDFC, 0xFDFF, PR), R(0xFE00, 0xFE0F, MN), R(0xFE10, 0xFE19, PR), R(0xFE20, 0xFE2F, MN),
    R(0xFE30, 0xFE32, PR), R(0xFE33, 0xFE34, PC), R(0xFE35, 0xFE4C, PR), R(0xFE4D, 0xFE4F, PC),
    R(0xFE50, 0xFE6B, PR), R(0xFE70, 0xFEFC, LO), R(0xFEFF, 0xFEFF, CF), R(0xFF01, 0xFF0F, PR),
    RD(0xFF10, 0xFF19, ND, 0), R(0xFF1A, 0xFF20, PR), RU(0xFF21, 0xFF3A, 32), R(0xFF3B, 0xFF3E, PR),
    R(0xFF3F, 0xFF3F, PC), R(0xFF40, 0xFF40, PR), RL(0xFF41, 0xFF5A, -32), R(0xFF5B, 0xFF65, PR),
    R(0xFF66, 0xFF6F, LO), R(0xFF70, 0xFF70, LM), R(0xFF71, 0xFF9D, LO), R(0xFF9E, 0xFF9F, LM),
    R(0xFFA0, 0xFFDC, LO), R(0xFFE0, 0xFFEE, PR), R(0xFFF9, 0xFFFB, CF), R(0xFFFC, 0xFFFD, PR),
    R(0xFFFE, 0xFFFF, NONE),
    /* Supplementary planes */
    R(0x10000, 0x1007F, LO), RU(0x10400, 0x10427, 40), RL(0x10428, 0x1044F, -40),
    RD(0x104A0, 0x104A9, ND, 0), RD(0x11066, 0x1106F, ND, 0), R(0x1D400, 0x1D6A5, LO),
    R(0x1D6A8, 0x1D7CB, LO), RD(0x1D7CE, 0x1D7D7, ND, 0), RD(0x1D7D8, 0x1D7E1, ND, 0),
    RD(0x1D7E2, 0x1D7EB, ND, 0), RD(0x1D7EC, 0x1D7F5, ND, 0), RD(0x1D7F6, 0x1D7FF, ND, 0),
    RU(0x1E900, 0x1E921, 34), RL(0x1E922, 0x1E943, -34), RD(0x1E950, 0x1E959, ND, 0),
    R(0x20000, 0x2A6DF, LO), R(0x2A700, 0x2EE5D, LO), R(0x2F800, 0x2FA1D, LO),
    R(0x30000, 0x323AF, LO), R(0xE0001, 0xE0001, CF), R(0xE0020, 0xE007F, CF),
    R(0xE0100, 0xE01EF, MN),
};

#undef R
#undef RU
#undef RL
#undef RP
#undef RD
#undef RC
#undef RN

/* Numeric values of ideographs inside the letter ranges. */
struct NumericOverlay {
    Tal_UCS4 ch;
    double value;
};
constexpr NumericOverlay ctype_numeric_overlay[] = {
    {0x4E00, 1}, {0x4E03, 7}, {0x4E07, 10000}, {0x4E09, 3}, {0x4E5D, 9}, {0x4E8C, 2},
    {0x4E94, 5}, {0x5104, 1e8}, {0x5146, 1e12}, {0x516B, 8}, {0x516D, 6}, {0x5341, 10},
    {0x5343, 1000}, {0x56DB, 4}, {0x767E, 100}, {0x96F6, 0},
};

/* Case mappings that expand to several code points, and case foldings that
   differ from the full lower-case mapping. Zero ends a mapping; an empty
   mapping means "the simple mapping". */
struct SpecialCase {
    Tal_UCS4 ch;
    Tal_UCS4 lower[3], upper[3], title[3], fold[3];
};
const SpecialCase ctype_special_cases[] = {
    {0x00B5, {0}, {0}, {0}, {0x3BC}},
    {0x00DF, {0}, {'S', 'S'}, {'S', 's'}, {'s', 's'}},
    {0x0130, {0x69, 0x307}, {0}, {0}, {0x69, 0x307}},
    {0x0149, {0}, {0x2BC, 0x4E}, {0x2BC, 0x4E}, {0x2BC, 0x6E}},
    {0x017F, {0}, {0}, {0}, {'s'}},
    {0x01F0, {0}, {0x4A, 0x30C}, {0x4A, 0x30C}, {0x6A, 0x30C}},
    {0x0390, {0}, {0x399, 0x308, 0x301}, {0x399, 0x308, 0x301}, {0x3B9, 0x308, 0x301}},
    {0x03B0, {0}, {0x3A5, 0x308, 0x301}, {0x3A5, 0x308, 0x301}, {0x3C5, 0x308, 0x301}},
    {0x03C2, {0}, {0}, {0}, {0x3C3}},
    {0x0587, {0}, {0x535, 0x552}, {0x535, 0x582}, {0x565, 0x582}},
    {0x1E9E, {0}, {0}, {0}, {'s', 's'}},
    {0xFB00, {0}, {'F', 'F'}, {'F', 'f'}, {'f', 'f'}},
    {0xFB01, {0}, {'F', 'I'}, {'F', 'i'}, {'f', 'i'}},
    {0xFB02, {0}, {'F', 'L'}, {'F', 'l'}, {'f', 'l'}},
    {0xFB03, {0}, {'F', 'F', 'I'}, {'F', 'f', 'i'}, {'f', 'f', 'i'}},
    {0xFB04, {0}, {'F', 'F', 'L'}, {'F', 'f', 'l'}, {'f', 'f', 'l'}},
    {0xFB05, {0}, {'S', 'T'}, {'S', 't'}, {'s', 't'}},
    {0xFB06, {0}, {'S', 'T'}, {'S', 't'}, {'s', 't'}},
};

/* One code point's properties. */
struct CtypeRecord {
    uint32_t flags;
    Tal_UCS4 upper, lower, title;
    int decimal, digit;
    double numeric;
};

/* Code points outside the table: unassigned and private areas have no
   property; everything else is taken as a printable symbol. */
constexpr CtypeRecord ctype_default(Tal_UCS4 ch) {
    bool unassigned = (ch & 0xFFFE) == 0xFFFE || (ch >= 0x2FA20 && ch <= 0x2FFFF) ||
                      (ch >= 0x323B0 && ch <= 0xE00FF) || ch >= 0xE01F0;
    return CtypeRecord{unassigned ? NONE : PR, ch, ch, ch, -1, -1, -1.0};
}

constexpr CtypeRecord ctype_from_rule(const CtypeRule &r, Tal_UCS4 ch) {
    CtypeRecord rec{r.flags, ch, ch, ch, -1, -1, -1.0};
    switch (r.kind) {
    case K_PLAIN:
        rec.upper = (Tal_UCS4)((int32_t)ch + r.du);
        rec.lower = (Tal_UCS4)((int32_t)ch + r.dl);
        rec.title = (Tal_UCS4)((int32_t)ch + r.dt);
        if (r.flags & CT_NUMERIC) rec.numeric = r.num;
        break;
    case K_PAIRS:
        if (((ch - r.lo) & 1) == 0) {
            rec.flags |= CT_UPPER | CT_CASED;
            rec.lower = ch + 1;
        } else {
            rec.flags |= CT_LOWER | CT_CASED;
            rec.upper = rec.title = ch - 1;
        }
        break;
    case K_DIGITS: {
        int value = (int)r.num + (int)(ch - r.lo);
        rec.upper = (Tal_UCS4)((int32_t)ch + r.du);
        rec.lower = (Tal_UCS4)((int32_t)ch + r.dl);
        rec.title = (Tal_UCS4)((int32_t)ch + r.dt);
        rec.numeric = value;
        if (r.flags & CT_DECIMAL) rec.decimal = value;
        if (r.flags & CT_DIGIT) rec.digit = value;
        break;
    }
    }
    return rec;
}

constexpr CtypeRecord ctype_search(Tal_UCS4 ch) {
    size_t lo = 0, hi = Tal_ARRAY_LENGTH(ctype_rules);
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        const CtypeRule &r = ctype_rules[mid];
        if (ch < r.lo) hi = mid;
        else if (ch > r.hi) lo = mid + 1;
        else {
            CtypeRecord rec = ctype_from_rule(r, ch);
            if (ch >= 0x4E00 && ch <= 0x9FFF) {
                for (const NumericOverlay &n : ctype_numeric_overlay) {
                    if (n.ch == ch) {
                        rec.flags |= CT_NUMERIC;
                        rec.numeric = n.value;
                    }
                }
            }
            return rec;
        }
    }
    return ctype_default(ch);
}

/* The table must stay sorted and free of overlaps for the binary search. */
constexpr bool ctype_rules_ordered() {
    for (size_t i = 0; i < Tal_ARRAY_LENGTH(ctype_rules); i++) {
        if (ctype_rules[i].lo > ctype_rules[i].hi) return false;
        if (i > 0 && ctype_rules[i - 1].hi >= ctype_rules[i].lo) return false;
    }
    return true;
}
static_assert(ctype_rules_ordered(), "ctype_rules must be sorted without overlaps");

/* Latin-1 is asked about far more than anything else: a direct table. */
struct Latin1Table {
    CtypeRecord rec[256];
    constexpr Latin1Table() : rec() {
        for (Tal_UCS4 ch = 0; ch < 256; ch++) rec[ch] = ctype_search(ch);
    }
};
constexpr Latin1Table ctype_latin1;

/* The one entry point for every property question. */
inline CtypeRecord ctype_lookup(Tal_UCS4 ch) {
    if (ch < 256) return ctype_latin1.rec[ch];
    if (ch > TAL_UNICODE_MAX_CHAR) return CtypeRecord{NONE, ch, ch, ch, -1, -1, -1.0};
    return ctype_search(ch);
}

inline bool ctype_has(Tal_UCS4 ch, uint32_t flag) { return (ctype_lookup(ch).flags & flag) != 0; }

const SpecialCase *ctype_special(Tal_UCS4 ch) {
    size_t lo = 0, hi = Tal_ARRAY_LENGTH(ctype_special_cases);
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (ch < ctype_special_cases[mid].ch) hi = mid;
        else if (ch > ctype_special_cases[mid].ch) lo = mid + 1;
        else return &ctype_special_cases[mid];
    }
    return nullptr;
}

int ctype_copy_mapping(const Tal_UCS4 *m, Tal_UCS4 *res) {
    int n = 0;
    while (n < 3 && m[n] != 0) {
        res[n] = m[n];
        n++;
    }
    return n;
}

enum MappingKind { MAP_LOWER, MAP_UPPER, MAP_TITLE, MAP_FOLD };

int ctype_full_mapping(Tal_UCS4 ch, Tal_UCS4 *res, MappingKind kind) {
    const SpecialCase *sc = ctype_special(ch);
    if (sc != nullptr) {
        const Tal_UCS4 *m = kind == MAP_LOWER ? sc->lower : kind == MAP_UPPER ? sc->upper
                          : kind == MAP_TITLE ? sc->title : sc->fold;
        if (m[0] != 0) return ctype_copy_mapping(m, res);
        if (kind == MAP_FOLD && sc->lower[0] != 0) return ctype_copy_mapping(sc->lower, res);
    }
    CtypeRecord rec = ctype_lookup(ch);
    res[0] = kind == MAP_UPPER ? rec.upper : kind == MAP_TITLE ? rec.title : rec.lower;
    return 1;
}

}  // namespace

/* ---- the interface -------------------------------------------------- */

int _TalUnicode_IsWhitespace(Tal_UCS4 ch) { return ctype_has(ch, CT_SPACE); }
int _TalUnicode_IsLinebreak(Tal_UCS4 ch) { return ctype_has(ch, CT_LINEBREAK); }
int _TalUnicode_IsAlpha(Tal_UCS4 ch) { return ctype_has(ch, CT_ALPHA); }
int _TalUnicode_IsDecimalDigit(Tal_UCS4 ch) { return ctype_has(ch, CT_DECIMAL); }
int _TalUnicode_IsDigit(Tal_UCS4 ch) { return ctype_has(ch, CT_DIGIT); }
int _TalUnicode_IsNumeric(Tal_UCS4 ch) { return ctype_has(ch, CT_NUMERIC); }
int _TalUnicode_IsPrintable(Tal_UCS4 ch) { return ctype_has(ch, CT_PRINTABLE); }
int _TalUnicode_IsLowercase(Tal_UCS4 ch) { return ctype_has(ch, CT_LOWER); }
int _TalUnicode_IsUppercase(Tal_UCS4 ch) { return ctype_has(ch, CT_UPPER); }
int _TalUnicode_IsTitlecase(Tal_UCS4 ch) { return ctype_has(ch, CT_TITLE); }
int _TalUnicode_IsXidStart(Tal_UCS4 ch) { return ctype_has(ch, CT_XID_START); }
int _TalUnicode_IsXidContinue(Tal_UCS4 ch) { return ctype_has(ch, CT_XID_CONTINUE); }
int _TalUnicode_IsCased(Tal_UCS4 ch) { return ctype_has(ch, CT_CASED); }
int _TalUnicode_IsCaseIgnorable(Tal_UCS4 ch) { return ctype_has(ch, CT_CASE_IGNORABLE); }
int _TalUnicode_IsAlnum(Tal_UCS4 ch) {
    return ctype_has(ch, CT_ALPHA | CT_DECIMAL | CT_DIGIT | CT_NUMERIC);
}

int _TalUnicode_ToDecimalDigit(Tal_UCS4 ch) { return ctype_lookup(ch).decimal; }
int _TalUnicode_ToDigit(Tal_UCS4 ch) { return ctype_lookup(ch).digit; }
double _TalUnicode_ToNumeric(Tal_UCS4 ch) { return ctype_lookup(ch).numeric; }
Tal_UCS4 _TalUnicode_ToLowercase(Tal_UCS4 ch) { return ctype_lookup(ch).lower; }
Tal_UCS4 _TalUnicode_ToUppercase(Tal_UCS4 ch) { return ctype_lookup(ch).upper; }
Tal_UCS4 _TalUnicode_ToTitlecase(Tal_UCS4 ch) { return ctype_lookup(ch).title; }

int _TalUnicode_ToLowerFull(Tal_UCS4 ch, Tal_UCS4 *res) { return ctype_full_mapping(ch, res, MAP_LOWER); }
int _TalUnicode_ToUpperFull(Tal_UCS4 ch, Tal_UCS4 *res) { return ctype_full_mapping(ch, res, MAP_UPPER); }
int _TalUnicode_ToTitleFull(Tal_UCS4 ch, Tal_UCS4 *res) { return ctype_full_mapping(ch, res, MAP_TITLE); }
int _TalUnicode_ToFoldedFull(Tal_UCS4 ch, Tal_UCS4 *res) { return ctype_full_mapping(ch, res, MAP_FOLD); }

/* ---- ASCII byte classes --------------------------------------------- */

#define C_LOWER Tal_CTF_LOWER
#define C_UPPER Tal_CTF_UPPER
#define C_DIGIT (Tal_CTF_DIGIT | Tal_CTF_XDIGIT)
#define C_SPACE Tal_CTF_SPACE
#define C_XLOWER (Tal_CTF_LOWER | Tal_CTF_XDIGIT)
#define C_XUPPER (Tal_CTF_UPPER | Tal_CTF_XDIGIT)

const unsigned int _Tal_ctype_table[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, C_SPACE, C_SPACE, C_SPACE, C_SPACE, C_SPACE, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    C_SPACE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    C_DIGIT, C_DIGIT, C_DIGIT, C_DIGIT, C_DIGIT, C_DIGIT, C_DIGIT, C_DIGIT,
    C_DIGIT, C_DIGIT, 0, 0, 0, 0, 0, 0,
    0, C_XUPPER, C_XUPPER, C_XUPPER, C_XUPPER, C_XUPPER, C_XUPPER, C_UPPER,
    C_UPPER, C_UPPER, C_UPPER, C_UPPER, C_UPPER, C_UPPER, C_UPPER, C_UPPER,
    C_UPPER, C_UPPER, C_UPPER, C_UPPER, C_UPPER, C_UPPER, C_UPPER, C_UPPER,
    C_UPPER, C_UPPER, C_UPPER, 0, 0, 0, 0, 0,
    0, C_XLOWER, C_XLOWER, C_XLOWER, C_XLOWER, C_XLOWER, C_XLOWER, C_LOWER,
    C_LOWER, C_LOWER, C_LOWER, C_LOWER, C_LOWER, C_LOWER, C_LOWER, C_LOWER,
    C_LOWER, C_LOWER, C_LOWER, C_LOWER, C_LOWER, C_LOWER, C_LOWER, C_LOWER,
    C_LOWER, C_LOWER, C_LOWER, 0, 0, 0, 0, 0,
    /* bytes 128-255 belong to no class */
};

namespace {
struct CaseByteTables {
    unsigned char lower[256], upper[256];
    constexpr CaseByteTables() : lower(), upper() {
        for (int c = 0; c < 256; c++) {
            lower[c] = (unsigned char)((c >= 'A' && c <= 'Z') ? c + 32 : c);
            upper[c] = (unsigned char)((c >= 'a' && c <= 'z') ? c - 32 : c);
        }
    }
};
constexpr CaseByteTables case_bytes;
}  // namespace

/* Copies of the constexpr tables under their exported names. */
#define TAL_COPY16(t, i) t[i], t[i + 1], t[i + 2], t[i + 3], t[i + 4], t[i + 5], t[i + 6], t[i + 7], \
    t[i + 8], t[i + 9], t[i + 10], t[i + 11], t[i + 12], t[i + 13], t[i + 14], t[i + 15]
#define TAL_COPY256(t) TAL_COPY16(t, 0), TAL_COPY16(t, 16), TAL_COPY16(t, 32), TAL_COPY16(t, 48), \
    TAL_COPY16(t, 64), TAL_COPY16(t, 80), TAL_COPY16(t, 96), TAL_COPY16(t, 112), \
    TAL_COPY16(t, 128), TAL_COPY16(t, 144), TAL_COPY16(t, 160), TAL_COPY16(t, 176), \
    TAL_COPY16(t, 192), TAL_COPY16(t, 208), TAL_COPY16(t, 224), TAL_COPY16(t, 240)

const unsigned char _Tal_ctype_tolower[256] = {TAL_COPY256(case_bytes.lower)};
const unsigned char _Tal_ctype_toupper[256] = {TAL_COPY256(case_bytes.upper)};

/* ASCII white space for the str fast paths: \t \n \v \f \r, 0x1C-0x1F and
   the space. */
const unsigned char _Tal_ascii_whitespace[128] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1,
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
