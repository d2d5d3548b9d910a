/* The character database as the generator sees it: every code point's
   properties read from the JSON form of the Unicode Character Database.
   Part of the optional `ucdgen` tool (runtime/tools/ucdgen/CMakeLists.txt).

   The value names below are emitted into the generated tables in this
   order, so their positions are part of the tables' format: index 0 is
   always what an unassigned code point gets. */
#ifndef UCDGEN_UCD_MODEL_H
#define UCDGEN_UCD_MODEL_H

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ucdgen {

constexpr uint32_t ucd_code_points = 0x110000;

/* General categories, two-letter names. */
inline constexpr std::array<const char *, 30> category_names = {
    "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps",
    "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co",
};

/* Bidirectional classes; "" for code points the database gives none. */
inline constexpr std::array<const char *, 24> bidi_names = {
    "",  "L",  "R",  "AL",  "EN",  "ES",  "ET",  "AN",  "CS",  "NSM", "BN",  "B",
    "S", "WS", "ON", "LRE", "LRO", "RLE", "RLO", "PDF", "LRI", "RLI", "FSI", "PDI",
};

/* East Asian widths; N is the default for code points the file omits. */
inline constexpr std::array<const char *, 6> east_asian_width_names = {"N", "A", "H", "W", "F", "Na"};

/* Decomposition types as written before the mapping; "" is canonical. */
inline constexpr std::array<const char *, 17> decomposition_tags = {
    "",      "<font>",     "<noBreak>", "<initial>", "<medial>", "<final>",  "<isolated>", "<circle>", "<super>",
    "<sub>", "<vertical>", "<wide>",    "<narrow>",  "<small>",  "<square>", "<fraction>", "<compat>",
};

int name_index(const char *const *names, size_t count, const std::string &name);
template <size_t N> int name_index(const std::array<const char *, N> &names, const std::string &name) {
    return name_index(names.data(), N, name);
}

/* Binary properties from DerivedCoreProperties that the tables need. */
enum CoreProperty : uint8_t {
    CP_LOWERCASE = 0x01,
    CP_UPPERCASE = 0x02,
    CP_CASED = 0x04,
    CP_CASE_IGNORABLE = 0x08,
    CP_XID_START = 0x10,
    CP_XID_CONTINUE = 0x20,
};

/* Normalisation properties (DerivedNormalizationProps), one bit each. */
enum NormalizationBit : uint8_t {
    NORM_NFD_QC_NO = 0x01,
    NORM_NFKD_QC_NO = 0x02,
    NORM_NFC_QC_NO = 0x04,
    NORM_NFC_QC_MAYBE = 0x08,
    NORM_NFKC_QC_NO = 0x10,
    NORM_NFKC_QC_MAYBE = 0x20,
    NORM_COMPOSITION_EXCLUSION = 0x40, /* Full_Composition_Exclusion */
};

/* A mapping to up to three code points. */
struct CodeSequence {
    std::array<uint32_t, 3> cp{};
    int length = 0;
    bool operator==(const CodeSequence &) const = default;
    auto operator<=>(const CodeSequence &) const = default;
};

struct CharInfo {
    uint8_t category = 0;  /* index into category_names */
    uint8_t bidi = 0;      /* index into bidi_names */
    uint8_t combining = 0; /* canonical combining class */
    uint8_t east_asian_width = 0;
    uint8_t core = 0; /* CoreProperty bits */
    uint8_t normalization = 0;
    bool mirrored = false;
    int8_t decimal = -1; /* decimal digit value, -1 for none */
    int8_t digit = -1;   /* digit value, -1 for none */
    bool has_numeric = false;
    double numeric = 0;
    uint32_t upper = 0, lower = 0, title = 0; /* simple mappings; the code point itself when none */
};

struct Decomposition {
    int tag = 0; /* index into decomposition_tags */
    std::vector<uint32_t> points;
};

/* Full case mappings of one code point (unconditional SpecialCasing). */
struct FullCase {
    CodeSequence lower, upper, title;
};

struct CodeRange {
    uint32_t first = 0, last = 0; /* inclusive */
};

struct NameAlias {
    std::string name;
    uint32_t code = 0;
};

struct NamedSequence {
    std::string name;
    std::vector<uint32_t> points;
};

/* A decomposition mapping corrected after the version it first appeared in. */
struct NormalizationCorrection {
    uint32_t code = 0, original = 0, corrected = 0;
    std::string version; /* the version that made the correction */
};

struct UcdModel {
    std::vector<CharInfo> chars = std::vector<CharInfo>(ucd_code_points);
    std::map<uint32_t, Decomposition> decompositions;
    std::map<uint32_t, FullCase> special_casing;
    std::map<uint32_t, CodeSequence> case_folding; /* status F, else C */

    /* Names: the ones written out in UnicodeData (not the ranges, whose
       names are made by rule), the ranges of CJK unified ideographs and
       Hangul syllables, the formal aliases and the named sequences, in
       file order, and the short names of the conjoining jamo. */
    std::map<uint32_t, std::string> names;
    std::vector<CodeRange> cjk_ideograph_ranges;
    std::vector<CodeRange> hangul_syllable_ranges;
    std::vector<NameAlias> aliases;
    std::vector<NamedSequence> named_sequences;
    std::map<uint32_t, std::string> jamo_short_names;

    /* The version that assigned each code point, major << 8 | minor; 0 for
       unassigned ones (DerivedAge). */
    std::vector<uint16_t> age = std::vector<uint16_t>(ucd_code_points);
    std::vector<NormalizationCorrection> corrections;
    std::vector<uint32_t> composition_exclusions; /* CompositionExclusions, the listed ones only */
};

/* "3.2" -> 0x0302 */
uint16_t parse_age(const std::string &version);

/* Reads the database from the unpacked package folder; throws
   std::runtime_error (or JsonError) with the file and what is wrong. */
UcdModel ucd_load(const std::string &package_dir);

/* One line of NormalizationTest: the part it stands in and its five
   columns (source, NFC, NFD, NFKC, NFKD). */
struct NormalizationCase {
    int part = 0;
    std::array<std::vector<uint32_t>, 5> columns;
};
std::vector<NormalizationCase> load_normalization_test(const std::string &package_dir);

/* The version field of the package's package.json. */
std::string ucd_package_version(const std::string &package_dir);

}  // namespace ucdgen

#endif
