/* Character properties of code points: categories that the str methods
   ask about (letters, digits, white space, case, printability, identifier
   characters), numeric values and case mappings.

   Every question goes through ctype_lookup(), which turns a code point into
   one record. The records are the generated tables of ucd_tables.h
   (from the Unicode Character Database; runtime/tools/ucdgen writes them):
   a two-level index of shared blocks leads, in three array reads, to a
   deduplicated entry holding the classification flags, the digit values,
   an index into the table of numeric values and the simple case mappings
   as deltas. Full case mappings and case foldings that differ from the
   simple mappings live in a table of their own, reached through the same
   entry (ctype_special()). To rebuild the tables from a newer database,
   run runtime/tools/ucdgen/regenerate.sh.

   Also here: the byte tables of ASCII character classes used by parsers. */
#include "Tal.h"
#include "internal/unicode.h"
#include "ucd_tables.h"

namespace {

/* One code point's properties. */
struct CtypeRecord {
    uint32_t flags;
    Tal_UCS4 upper, lower, title;
    int decimal, digit;
    double numeric;
};

/* The one entry point for every property question. Code points past the
   last one have no property and map to themselves. */
inline CtypeRecord ctype_lookup(Tal_UCS4 ch) {
    const ucd::CtypeEntry &e = ucd::ctype_entry(ch);
    return CtypeRecord{e.flags,
                       (Tal_UCS4)((int32_t)ch + e.upper),
                       (Tal_UCS4)((int32_t)ch + e.lower),
                       (Tal_UCS4)((int32_t)ch + e.title),
                       e.decimal,
                       e.digit,
                       ucd::numeric_values[e.numeric]};
}

inline bool ctype_has(Tal_UCS4 ch, uint32_t flag) { return (ucd::ctype_entry(ch).flags & flag) != 0; }

/* The full mappings of ch when they differ from its simple ones. */
const ucd::SpecialCase *ctype_special(Tal_UCS4 ch) {
    uint16_t special = ucd::ctype_entry(ch).special;
    return special != 0 ? &ucd::special_cases[special] : nullptr;
}

/* A mapping is one to three code points, padded with 0. */
int ctype_copy_mapping(const uint32_t *m, Tal_UCS4 *res) {
    int n = 0;
    do {
        res[n] = m[n];
        n++;
    } while (n < 3 && m[n] != 0);
    return n;
}

enum MappingKind { MAP_LOWER, MAP_UPPER, MAP_TITLE, MAP_FOLD };

int ctype_full_mapping(Tal_UCS4 ch, Tal_UCS4 *res, MappingKind kind) {
    const ucd::SpecialCase *sc = ctype_special(ch);
    if (sc != nullptr) {
        const uint32_t *m = kind == MAP_LOWER   ? sc->lower
                            : kind == MAP_UPPER ? sc->upper
                            : kind == MAP_TITLE ? sc->title
                                                : sc->fold;
        return ctype_copy_mapping(m, res);
    }
    /* Without a special case the folding is the simple lower-case mapping. */
    CtypeRecord rec = ctype_lookup(ch);
    res[0] = kind == MAP_UPPER ? rec.upper : kind == MAP_TITLE ? rec.title : rec.lower;
    return 1;
}

}  // namespace

/* ---- the interface -------------------------------------------------- */

int _TalUnicode_IsWhitespace(Tal_UCS4 ch) { return ctype_has(ch, ucd::CTYPE_SPACE); }
int _TalUnicode_IsLinebreak(Tal_UCS4 ch) { return ctype_has(ch, ucd::CTYPE_LINEBREAK); }
int _TalUnicode_IsAlpha(Tal_UCS4 ch) { return ctype_has(ch, ucd::CTYPE_ALPHA); }
int _TalUnicode_IsDecimalDigit(Tal_UCS4 ch) { return ctype_has(ch, ucd::CTYPE_DECIMAL); }
int _TalUnicode_IsDigit(Tal_UCS4 ch) { return ctype_has(ch, ucd::CTYPE_DIGIT); }
int _TalUnicode_IsNumeric(Tal_UCS4 ch) { return ctype_has(ch, ucd::CTYPE_NUMERIC); }
int _TalUnicode_IsPrintable(Tal_UCS4 ch) { return ctype_has(ch, ucd::CTYPE_PRINTABLE); }
int _TalUnicode_IsLowercase(Tal_UCS4 ch) { return ctype_has(ch, ucd::CTYPE_LOWER); }
int _TalUnicode_IsUppercase(Tal_UCS4 ch) { return ctype_has(ch, ucd::CTYPE_UPPER); }
int _TalUnicode_IsTitlecase(Tal_UCS4 ch) { return ctype_has(ch, ucd::CTYPE_TITLE); }
int _TalUnicode_IsXidStart(Tal_UCS4 ch) { return ctype_has(ch, ucd::CTYPE_XID_START); }
int _TalUnicode_IsXidContinue(Tal_UCS4 ch) { return ctype_has(ch, ucd::CTYPE_XID_CONTINUE); }
int _TalUnicode_IsCased(Tal_UCS4 ch) { return ctype_has(ch, ucd::CTYPE_CASED); }
int _TalUnicode_IsCaseIgnorable(Tal_UCS4 ch) { return ctype_has(ch, ucd::CTYPE_CASE_IGNORABLE); }
int _TalUnicode_IsAlnum(Tal_UCS4 ch) {
    return ctype_has(ch, ucd::CTYPE_ALPHA | ucd::CTYPE_DECIMAL | ucd::CTYPE_DIGIT | ucd::CTYPE_NUMERIC);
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
    0,        0,        0,        0,        0,        0,       0,       0,       0,       C_SPACE,  C_SPACE,
    C_SPACE,  C_SPACE,  C_SPACE,  0,        0,        0,       0,       0,       0,       0,        0,
    0,        0,        0,        0,        0,        0,       0,       0,       0,       0,        C_SPACE,
    0,        0,        0,        0,        0,        0,       0,       0,       0,       0,        0,
    0,        0,        0,        0,        C_DIGIT,  C_DIGIT, C_DIGIT, C_DIGIT, C_DIGIT, C_DIGIT,  C_DIGIT,
    C_DIGIT,  C_DIGIT,  C_DIGIT,  0,        0,        0,       0,       0,       0,       0,        C_XUPPER,
    C_XUPPER, C_XUPPER, C_XUPPER, C_XUPPER, C_XUPPER, C_UPPER, C_UPPER, C_UPPER, C_UPPER, C_UPPER,  C_UPPER,
    C_UPPER,  C_UPPER,  C_UPPER,  C_UPPER,  C_UPPER,  C_UPPER, C_UPPER, C_UPPER, C_UPPER, C_UPPER,  C_UPPER,
    C_UPPER,  C_UPPER,  C_UPPER,  0,        0,        0,       0,       0,       0,       C_XLOWER, C_XLOWER,
    C_XLOWER, C_XLOWER, C_XLOWER, C_XLOWER, C_LOWER,  C_LOWER, C_LOWER, C_LOWER, C_LOWER, C_LOWER,  C_LOWER,
    C_LOWER,  C_LOWER,  C_LOWER,  C_LOWER,  C_LOWER,  C_LOWER, C_LOWER, C_LOWER, C_LOWER, C_LOWER,  C_LOWER,
    C_LOWER,  C_LOWER,  0,        0,        0,        0,       0,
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
#define TAL_COPY16(t, i) \
    t[i], t[i + 1], t[i + 2], t[i + 3], t[i + 4], t[i + 5], t[i + 6], t[i + 7], t[i + 8], t[i + 9], t[i + 10], \
        t[i + 11], t[i + 12], t[i + 13], t[i + 14], t[i + 15]
#define TAL_COPY256(t) \
    TAL_COPY16(t, 0), TAL_COPY16(t, 16), TAL_COPY16(t, 32), TAL_COPY16(t, 48), TAL_COPY16(t, 64), \
        TAL_COPY16(t, 80), TAL_COPY16(t, 96), TAL_COPY16(t, 112), TAL_COPY16(t, 128), TAL_COPY16(t, 144), \
        TAL_COPY16(t, 160), TAL_COPY16(t, 176), TAL_COPY16(t, 192), TAL_COPY16(t, 208), TAL_COPY16(t, 224), \
        TAL_COPY16(t, 240)

const unsigned char _Tal_ctype_tolower[256] = {TAL_COPY256(case_bytes.lower)};
const unsigned char _Tal_ctype_toupper[256] = {TAL_COPY256(case_bytes.upper)};

/* ASCII white space for the str fast paths: \t \n \v \f \r, 0x1C-0x1F and
   the space. */
const unsigned char _Tal_ascii_whitespace[128] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1,
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
