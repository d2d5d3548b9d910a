/* Tests of the character-property tables generated from the Unicode
   Character Database (runtime/src/ucd_tables.h, chardb_tables.h): the str predicates
   and mappings outside Latin-1 through the runtime's interface, and the
   tables kept for the character-database module read directly. */
#include "test_unicode_helpers.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "../../runtime/src/chardb_tables.h"

using namespace talvo_test;

namespace {

/* ---- predicates --------------------------------------------------------- */

struct PredicateCase {
    Tal_UCS4 ch;
    const char *truths; /* letters of the predicates that hold */
};

/* a alpha, d decimal, g digit, u numeric, s space, b line break, l lower,
   U upper, t title, p printable, S identifier start, C identifier continue */
const struct {
    char letter;
    int (*fn)(Tal_UCS4);
} predicates[] = {
    {'a', _TalUnicode_IsAlpha},     {'d', _TalUnicode_IsDecimalDigit}, {'g', _TalUnicode_IsDigit},
    {'u', _TalUnicode_IsNumeric},   {'s', _TalUnicode_IsWhitespace},   {'b', _TalUnicode_IsLinebreak},
    {'l', _TalUnicode_IsLowercase}, {'U', _TalUnicode_IsUppercase},    {'t', _TalUnicode_IsTitlecase},
    {'p', _TalUnicode_IsPrintable}, {'S', _TalUnicode_IsXidStart},     {'C', _TalUnicode_IsXidContinue},
};

TEST(UcdPredicates, OutsideLatin1) {
    const PredicateCase cases[] = {
        {0x01C5, "atpSC"},                 /* Dz with caron: title case, neither upper nor lower */
        {0x0660, "dgupC"},                 /* Arabic-Indic digit zero */
        {0x2155, "up"},                    /* one fifth */
        {0x2160, "uUpSC"},                 /* Roman numeral one: a letter number, upper case */
        {0x3000, "s"},                     /* ideographic space */
        {0x00A0, "s"},                     /* no-break space: white space, not printable */
        {0x200B, ""},                      /* zero width space: a format character */
        {0x2028, "sb"},                    /* line separator */
        {0x001C, "sb"},                    /* file separator */
        {0x000B, "sb"},    {0x1F600, "p"}, /* an emoji */
        {0x4E00, "aupSC"},                 /* CJK ideograph one */
        {0x0378, ""},                      /* unassigned */
        {0x0301, "pC"},                    /* combining acute accent */
        {0x00B7, "pC"},                    /* middle dot continues identifiers only */
        {0x2118, "pSC"},                   /* script P: a symbol that starts identifiers */
        {0x02B0, "alpSC"},                 /* modifier letter small h: Lowercase by Other_Lowercase */
        {0x1C89, "aUpSC"},                 /* Cyrillic capital letter tje, new in 16.0 */
        {0x1C8A, "alpSC"}, {0xE000, ""},   /* private use */
        {0x10FFFF, ""},    {0x110000, ""}, /* past the last code point */
    };
    for (const PredicateCase &c : cases) {
        for (const auto &p : predicates) {
            bool want = std::strchr(c.truths, p.letter) != nullptr;
            EXPECT_EQ(p.fn(c.ch) != 0, want) << std::hex << "U+" << c.ch << " predicate " << p.letter;
        }
    }
}

/* ---- simple mappings and values --------------------------------------------- */

struct ValueCase {
    Tal_UCS4 ch, upper, lower, title;
    int decimal, digit;
    double numeric;
};

TEST(UcdValues, MappingsAndNumbers) {
    const ValueCase cases[] = {
        {0x01C5, 0x01C4, 0x01C6, 0x01C5, -1, -1, -1.0},
        {0x01C6, 0x01C4, 0x01C6, 0x01C5, -1, -1, -1.0},
        {0x1C89, 0x1C89, 0x1C8A, 0x1C89, -1, -1, -1.0},
        {0x1C8A, 0x1C89, 0x1C8A, 0x1C89, -1, -1, -1.0},
        {0x10D0, 0x1C90, 0x10D0, 0x10D0, -1, -1, -1.0}, /* Georgian: title case is the letter itself */
        {0x13A0, 0x13A0, 0xAB70, 0x13A0, -1, -1, -1.0}, /* Cherokee */
        {0x1E9E, 0x1E9E, 0x00DF, 0x1E9E, -1, -1, -1.0},
        {0x0130, 0x0130, 0x0069, 0x0130, -1, -1, -1.0},
        {0x10428, 0x10400, 0x10428, 0x10400, -1, -1, -1.0},
        {0x0660, 0x0660, 0x0660, 0x0660, 0, 0, 0.0},
        {0x1D7D9, 0x1D7D9, 0x1D7D9, 0x1D7D9, 1, 1, 1.0}, /* mathematical double-struck one */
        {0x2460, 0x2460, 0x2460, 0x2460, -1, 1, 1.0},    /* circled one */
        {0x2155, 0x2155, 0x2155, 0x2155, -1, -1, 0.2},
        {0x2153, 0x2153, 0x2153, 0x2153, -1, -1, 1.0 / 3},
        {0x0F33, 0x0F33, 0x0F33, 0x0F33, -1, -1, -0.5}, /* Tibetan digit half zero */
        {0x216F, 0x216F, 0x217F, 0x216F, -1, -1, 1000.0},
        {0x5146, 0x5146, 0x5146, 0x5146, -1, -1, 1e12}, /* last of its numeric readings */
        {0x4E07, 0x4E07, 0x4E07, 0x4E07, -1, -1, 10000.0},
        {0x12432, 0x12432, 0x12432, 0x12432, -1, -1, 216000.0}, /* cuneiform shar2 times gal plus dish */
        {0x0378, 0x0378, 0x0378, 0x0378, -1, -1, -1.0},
        {0x110000, 0x110000, 0x110000, 0x110000, -1, -1, -1.0},
    };
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "U+" << c.ch);
        EXPECT_EQ(_TalUnicode_ToUppercase(c.ch), c.upper);
        EXPECT_EQ(_TalUnicode_ToLowercase(c.ch), c.lower);
        EXPECT_EQ(_TalUnicode_ToTitlecase(c.ch), c.title);
        EXPECT_EQ(_TalUnicode_ToDecimalDigit(c.ch), c.decimal);
        EXPECT_EQ(_TalUnicode_ToDigit(c.ch), c.digit);
        EXPECT_EQ(_TalUnicode_ToNumeric(c.ch), c.numeric);
    }
}

/* ---- full mappings through the str methods ------------------------------------ */

Ref FromCodePoints(const std::u32string &s) {
    return Ref(TalUnicode_FromKindAndData(TalUnicode_4BYTE_KIND, s.data(), (Tal_ssize_t)s.size()));
}

std::u32string CodePoints(TalObject *s) {
    std::u32string out;
    if (s == nullptr) return U"<error>";
    for (Tal_ssize_t i = 0; i < TalUnicode_GetLength(s); i++) out += (char32_t)TalUnicode_ReadChar(s, i);
    return out;
}

std::string Hex(const std::u32string &s) {
    std::string out;
    for (char32_t c : s) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%s%04X", out.empty() ? "" : " ", (unsigned)c);
        out += buf;
    }
    return out;
}

TEST(UcdFullMappings, StrMethods) {
    const struct {
        std::u32string text;
        const char *method;
        std::u32string expected;
    } cases[] = {
        {U"\u00DF", "upper", U"SS"},
        {U"\u00DF", "title", U"Ss"},
        {U"\u0130", "lower", U"i\u0307"},
        {U"\u1E9E", "casefold", U"ss"},
        {U"\u1E9E", "lower", U"\u00DF"},
        {U"\uFB03", "upper", U"FFI"},
        {U"\u0390", "upper", U"\u0399\u0308\u0301"},
        {U"\u0149", "upper", U"\u02BCN"},
        {U"\u1F80", "upper", U"\u1F08\u0399"},
        {U"\u1F80", "title", U"\u1F88"},
        {U"\u00B5", "casefold", U"\u03BC"},
        {U"\u13A0", "casefold", U"\u13A0"}, /* Cherokee folds to upper case */
        {U"\uAB70", "casefold", U"\u13A0"},
        {U"\u13A0", "lower", U"\uAB70"},
        {U"\u01C5", "casefold", U"\u01C6"},
        {U"\u1C89", "casefold", U"\u1C8A"},
        {U"\u1C8A", "upper", U"\u1C89"},
        {U"\U0001E900", "lower", U"\U0001E922"}, /* Adlam */
    };
    for (const auto &c : cases) {
        Ref s = FromCodePoints(c.text);
        Ref r(TalObject_CallMethod(s, c.method, nullptr));
        if (!r) ADD_FAILURE() << TakeError();
        EXPECT_EQ(Hex(CodePoints(r)), Hex(c.expected)) << Hex(c.text) << "." << c.method;
    }
}

/* ---- the tables themselves ----------------------------------------------------- */

/* "<compat> 0066 0069", "" when there is none. */
std::string Decomposition(uint32_t ch) {
    int prefix = 0;
    const uint32_t *points = nullptr;
    int n = ucd::decomposition(ch, &prefix, &points);
    if (n == 0) return "";
    std::string out = ucd::decomposition_prefixes[prefix];
    for (int i = 0; i < n; i++) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%s%04X", out.empty() ? "" : " ", (unsigned)points[i]);
        out += buf;
    }
    return out;
}

TEST(UcdTables, CharacterDatabaseEntries) {
    EXPECT_STREQ(ucd::version, "16.0.0");
    const struct {
        uint32_t ch;
        const char *category, *bidi;
        int combining;
        const char *width;
        int mirrored;
        const char *decomposition;
    } cases[] = {
        {0x0041, "Lu", "L", 0, "Na", 0, ""},
        {0x0028, "Ps", "ON", 0, "Na", 1, ""},
        {0x00C5, "Lu", "L", 0, "N", 0, "0041 030A"},
        {0x00BD, "No", "ON", 0, "A", 0, "<fraction> 0031 2044 0032"},
        {0xFB01, "Ll", "L", 0, "N", 0, "<compat> 0066 0069"},
        {0x0301, "Mn", "NSM", 230, "A", 0, ""},
        {0x05D0, "Lo", "R", 0, "N", 0, ""},
        {0x0627, "Lo", "AL", 0, "N", 0, ""},
        {0x4E00, "Lo", "L", 0, "W", 0, ""},
        {0xFF21, "Lu", "L", 0, "F", 0, "<wide> 0041"},
        {0xFF61, "Po", "ON", 0, "H", 0, "<narrow> 3002"},
        {0x1E0A, "Lu", "L", 0, "N", 0, "0044 0307"},
        {0xFDFA, "Lo", "AL", 0, "N", 0,
         "<isolated> 0635 0644 0649 0020 0627 0644 0644 0647 0020 0639 0644 064A 0647 0020 0648 0633 0644 0645"},
        {0xAC00, "Lo", "L", 0, "W", 0, ""}, /* Hangul syllables decompose by rule */
        {0x1C89, "Lu", "L", 0, "N", 0, ""},
        {0x0378, "Cn", "", 0, "N", 0, ""},
        {0x2A6E0, "Cn", "", 0, "W", 0, ""}, /* unassigned in a wide block */
        {0x110000, "Cn", "", 0, "N", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "U+" << c.ch);
        const ucd::CharRecord &e = ucd::record_of(c.ch);
        EXPECT_STREQ(ucd::category_names[e.category], c.category);
        EXPECT_STREQ(ucd::bidirectional_names[e.bidirectional], c.bidi);
        EXPECT_EQ(e.combining, c.combining);
        EXPECT_STREQ(ucd::east_asian_width_names[e.east_asian_width], c.width);
        EXPECT_EQ(e.mirrored, c.mirrored);
        EXPECT_EQ(Decomposition(c.ch), c.decomposition);
    }
    /* Quick checks: NFD, NFKD, NFC, NFKC at shifts 0, 2, 4, 6. */
    auto qc = [](int nfd, int nfkd, int nfc, int nfkc) { return nfd | nfkd << 2 | nfc << 4 | nfkc << 6; };
    EXPECT_EQ(ucd::record_of(0x0340).quick_check, qc(ucd::QC_NO, ucd::QC_NO, ucd::QC_NO, ucd::QC_NO));
    EXPECT_EQ(ucd::record_of(0x0041).quick_check, 0);
    EXPECT_EQ(ucd::record_of(0x0301).quick_check, qc(ucd::QC_YES, ucd::QC_YES, ucd::QC_MAYBE, ucd::QC_MAYBE));
    EXPECT_EQ(ucd::record_of(0x00A0).quick_check, qc(ucd::QC_YES, ucd::QC_NO, ucd::QC_YES, ucd::QC_NO));
    EXPECT_EQ(ucd::record_of(0xAC00).quick_check, qc(ucd::QC_NO, ucd::QC_NO, ucd::QC_YES, ucd::QC_YES));
}

/* The two indexes are built apart: they must agree on every code point's
   category, and a special case must be reached only from its own code
   point. */
TEST(UcdTables, IndexesAgreeOnEveryCodePoint) {
    int mismatches = 0;
    for (uint32_t ch = 0; ch <= 0x10FFFF && mismatches < 5; ch++) {
        const ucd::CtypeEntry &c = ucd::ctype_entry(ch);
        if (c.category != ucd::record_of(ch).category) {
            ADD_FAILURE() << std::hex << "category differs at U+" << ch;
            mismatches++;
        }
        if (c.special != 0 && ucd::special_cases[c.special].ch != ch) {
            ADD_FAILURE() << std::hex << "special case of U+" << ucd::special_cases[c.special].ch
                          << " reached from U+" << ch;
            mismatches++;
        }
    }
}

}  // namespace
