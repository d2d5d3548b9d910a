/* Reading the JSON form of the Unicode Character Database into a UcdModel
   (see ucd_model.h). Each file of the package is an object with one member,
   named like the file, holding an array of entries. Part of the optional
   `ucdgen` tool. */
#include "ucd_model.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "json.h"

namespace ucdgen {

// Linear search that returns the position of the first match, or -1 when none matches. The
// position is what the tables store: "Lu" in category_names gives 1.
int name_index(const char *const *names, size_t count, const std::string &name) {
    for (size_t i = 0; i < count; i++) {
        if (name == names[i]) return (int)i;
    }
    return -1;
}

namespace {

// Derives from std::runtime_error so that ucd_for_each_entry catches it and puts the file and
// entry number in front. Code that throws it outside that function names the file itself where it
// can.
class UcdError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Takes hex digits with or without a leading "U+": "U+00DF" and "00DF" both give 0xDF. The result
// is below ucd_code_points, so callers index model.chars and model.age with it unchecked.
uint32_t parse_code_point(const std::string &hex) {
    std::string digits = hex.rfind("U+", 0) == 0 ? hex.substr(2) : hex;
    if (digits.empty() || digits.size() > 6) throw UcdError("bad code point \"" + hex + "\"");
    char *end = nullptr;
    unsigned long cp = std::strtoul(digits.c_str(), &end, 16);
    // A non-zero *end means strtoul stopped at a character that is no hex digit. "110000" is
    // well-formed but one past the last code point, so it throws too.
    if (*end != '\0' || cp >= ucd_code_points) throw UcdError("bad code point \"" + hex + "\"");
    return (uint32_t)cp;
}

/* "0073 0073" -> {0x73, 0x73} */
std::vector<uint32_t> parse_code_list(const std::string &text) {
    std::vector<uint32_t> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t space = text.find(' ', pos);
        // Without a further space the end of the text closes the last item; pos then moves past
        // the end and the loop stops.
        if (space == std::string::npos) space = text.size();
        // An empty piece, from a leading or doubled space, is skipped. Text without any item gives
        // an empty list, which the callers reject.
        if (space > pos) out.push_back(parse_code_point(text.substr(pos, space - pos)));
        pos = space + 1;
    }
    return out;
}

// Accepts one to three points. Unused places in cp keep their 0, which matters because
// CodeSequence compares the whole array along with the length.
CodeSequence to_sequence(const std::vector<uint32_t> &points) {
    if (points.empty() || points.size() > 3) throw UcdError("mapping of length " + std::to_string(points.size()));
    CodeSequence seq;
    for (size_t i = 0; i < points.size(); i++) seq.cp[i] = points[i];
    seq.length = (int)points.size();
    return seq;
}

// Reads a JSON array with one code point per string, unlike parse_code_list, which splits a single
// string. An empty array fails in to_sequence.
CodeSequence sequence_at(const JsonValue &entry, const char *key) {
    std::vector<uint32_t> points;
    for (const JsonValue &item : entry.array_at(key)) {
        if (!item.is_string()) throw UcdError(std::string(key) + " holds a non-string");
        points.push_back(parse_code_point(item.text));
    }
    return to_sequence(points);
}

/* "range": ["0009", "000D"] or ["0020"]; the last code point is inclusive. */
std::pair<uint32_t, uint32_t> parse_range(const JsonValue &entry) {
    const std::vector<JsonValue> &range = entry.array_at("range");
    // With a single element front() and back() are the same string, so ["0020"] becomes {0x20,
    // 0x20}, while ["0009", "000D"] becomes {9, 13}, five code points.
    if (range.empty() || range.size() > 2 || !range.front().is_string() || !range.back().is_string()) {
        throw UcdError("bad range");
    }
    uint32_t first = parse_code_point(range.front().text);
    uint32_t last = parse_code_point(range.back().text);
    // A reversed range would make the callers' loops run zero times and lose the property without
    // notice, so it is an error.
    if (last < first) throw UcdError("range ends before it starts");
    return {first, last};
}

// strtoll reports overflow only through errno and never clears it, hence the reset before the
// call. The empty text needs its own test, since *end is '\0' there as well.
long long parse_integer(const std::string &text) {
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0) throw UcdError("bad number \"" + text + "\"");
    return v;
}

/* "7", "-1/2", "1/160", "1000000000000" as a double: numerator / denominator. */
double parse_fraction(const std::string &text) {
    size_t slash = text.find('/');
    if (slash == std::string::npos) return (double)parse_integer(text);
    long long num = parse_integer(text.substr(0, slash));
    long long den = parse_integer(text.substr(slash + 1));
    // The sign belongs to the numerator: "-1/2" gives -1 and 2, hence -0.5. This test also rules
    // out division by zero.
    if (den <= 0) throw UcdError("bad fraction \"" + text + "\"");
    // Both sides are converted before dividing; in integers 1/160 would be 0.
    return (double)num / (double)den;
}

// The 0 to 9 limit fits int8_t and leaves -1 free as the "no digit" mark in CharInfo.
int8_t parse_digit(const std::string &text) {
    long long v = parse_integer(text);
    if (v < 0 || v > 9) throw UcdError("digit value out of range: " + text);
    return (int8_t)v;
}

/* Runs fn on each entry of the array named like the file, adding the file
   and entry number to any error. */
template <typename Fn> void ucd_for_each_entry(const std::string &dir, const std::string &name, Fn fn) {
    std::string path = dir + "/" + name + ".json";
    JsonValue doc = json_read_file(path);
    // Counts from 0 and moves on only after fn returns, so on an error it is the number of the
    // failing entry. A return inside fn just goes on to the next entry.
    size_t index = 0;
    try {
        for (const JsonValue &entry : doc.array_at(name)) {
            if (!entry.is_object()) throw UcdError("entry is not an object");
            fn(entry);
            index++;
        }
    } catch (const std::runtime_error &e) {
        throw UcdError(path + ": entry " + std::to_string(index) + ": " + e.what());
    }
}

// The size test comes first because s.size() - n would wrap around for a string shorter than the
// suffix.
bool ends_with(const std::string &s, const char *suffix) {
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Looks a value up in one of the name arrays and throws if it is missing, so a value new to the
// database stops the run instead of getting a wrong index. The arrays hold at most 30 names, so
// the index fits uint8_t.
template <size_t N>
uint8_t required_name(const std::array<const char *, N> &names, const std::string &value, const char *what) {
    int i = name_index(names, value);
    if (i < 0) throw UcdError(std::string("unknown ") + what + " \"" + value + "\"");
    return (uint8_t)i;
}

// Builds the record from one entry and returns it for the caller to store, but writes a
// decomposition straight into the model. The core, normalization and width fields keep their
// defaults for later loaders to fill.
CharInfo parse_unicode_data_entry(const JsonValue &e, uint32_t cp, UcdModel &model) {
    CharInfo c;
    c.category = required_name(category_names, e.string_at("category"), "general category");
    // Category 0 is how load_unicode_data recognises unassigned code points after reading, so no
    // entry may carry it.
    if (c.category == 0) throw UcdError("an assigned code point with category Cn");
    c.bidi = required_name(bidi_names, e.string_at("bidirectionalCategory"), "bidirectional class");
    if (c.bidi == 0) throw UcdError("empty bidirectional class");
    long long ccc = parse_integer(e.string_at("canonicalCombiningClass"));
    if (ccc < 0 || ccc > 254) throw UcdError("combining class out of range");
    c.combining = (uint8_t)ccc;
    const std::string &mirrored = e.string_at("mirrored");
    if (mirrored != "Y" && mirrored != "N") throw UcdError("bad mirrored field");
    c.mirrored = mirrored == "Y";
    // A missing field leaves -1 in place. check_consistency in ucdgen.cpp later insists that a
    // decimal value equals the digit value, and the digit value the numeric one.
    if (e.find("decimalDigitValue")) c.decimal = parse_digit(e.string_at("decimalDigitValue"));
    if (e.find("digitValue")) c.digit = parse_digit(e.string_at("digitValue"));
    if (e.find("numericValue")) {
        // A separate flag is needed because 0 and negative numbers are valid numeric values, so
        // none can stand for "none".
        c.has_numeric = true;
        c.numeric = parse_fraction(e.string_at("numericValue"));
    }
    // Without a mapping the code point maps to itself, which build_ctype turns into a delta of 0.
    c.upper = e.find("upper") ? parse_code_point(e.string_at("upper")) : cp;
    c.lower = e.find("lower") ? parse_code_point(e.string_at("lower")) : cp;
    /* An empty title-case field means "the same as upper case". */
    c.title = e.find("title") ? parse_code_point(e.string_at("title")) : c.upper;
    // "<compat> 0020 0308" splits at the '>' in position 7: the tag becomes index 16 and the
    // points {0x20, 0x308}. Text without a tag leaves dec.tag at 0, canonical.
    if (const JsonValue *d = e.find("characterDecompositionMapping")) {
        if (!d->is_string()) throw UcdError("decomposition is not a string");
        Decomposition dec;
        std::string text = d->text;
        if (!text.empty() && text[0] == '<') {
            size_t close = text.find('>');
            if (close == std::string::npos) throw UcdError("bad decomposition tag");
            dec.tag = required_name(decomposition_tags, text.substr(0, close + 1), "decomposition tag");
            text = text.substr(close + 1);
        }
        dec.points = parse_code_list(text);
        if (dec.points.empty()) throw UcdError("empty decomposition");
        model.decompositions[cp] = std::move(dec);
    }
    return c;
}

void load_unicode_data(const std::string &dir, UcdModel &model) {
    // Large ranges come as two entries, ", First>" and ", Last>". These two variables live outside
    // the lambda to carry the open range from one entry to the next.
    bool in_range = false;
    uint32_t range_first = 0;
    ucd_for_each_entry(dir, "UnicodeData", [&](const JsonValue &e) {
        uint32_t cp = parse_code_point(e.string_at("codepoint"));
        const std::string &name = e.string_at("name");
        CharInfo c = parse_unicode_data_entry(e, cp, model);
        if (ends_with(name, ", First>")) {
            if (in_range) throw UcdError("range inside a range");
            in_range = true;
            range_first = cp;
            model.chars[cp] = c;
        } else if (ends_with(name, ", Last>")) {
            if (!in_range || cp < range_first) throw UcdError("range end without its start");
            in_range = false;
            // Only the start of the name is compared, so ranges of ideograph extensions are
            // collected too. Range names never enter model.names.
            if (name.rfind("<CJK Ideograph", 0) == 0) model.cjk_ideograph_ranges.push_back({range_first, cp});
            if (name.rfind("<Hangul Syllable", 0) == 0) model.hangul_syllable_ranges.push_back({range_first, cp});
            /* The whole range shares the first entry's properties; mappings
               (none in practice) stay per code point. */
            CharInfo shared = model.chars[range_first];
            // Both ends are included: 0xAC00 to 0xD7A3 fills 11172 records. The record parsed from
            // the ", Last>" entry itself is not used.
            for (uint32_t x = range_first; x <= cp; x++) {
                model.chars[x] = shared;
                model.chars[x].upper = model.chars[x].lower = model.chars[x].title = x;
            }
        } else {
            if (in_range) throw UcdError("unterminated range");
            model.chars[cp] = c;
            /* "<control>" and the like name no character. */
            if (!name.empty() && name[0] != '<') model.names[cp] = name;
        }
    });
    // Catches a ", First>" that is the final entry, which no later entry could expose. The loop's
    // error wrapper is over by now, so the message names the data itself.
    if (in_range) throw UcdError("UnicodeData: unterminated range at the end");
    /* Unassigned code points map to themselves. */
    for (uint32_t cp = 0; cp < ucd_code_points; cp++) {
        CharInfo &c = model.chars[cp];
        // Untouched records have mappings of 0, meaning U+0000. Left so, each would get its own
        // delta in build_ctype instead of sharing the record for unassigned code points.
        if (c.category == 0) c.upper = c.lower = c.title = cp;
    }
}

/* Numeric values of ideographs that UnicodeData leaves out: the primary,
   accounting and other numeric readings, in that order of preference. Where
   a field lists several values, the last one counts. */
void load_unihan_numeric(const std::string &dir, UcdModel &model) {
    // The order of this array is the order of preference: the loop below stops at the first field
    // the entry has.
    static const char *const fields[] = {"kPrimaryNumeric", "kAccountingNumeric", "kOtherNumeric"};
    ucd_for_each_entry(dir, "Unihan_NumericValues", [&](const JsonValue &e) {
        uint32_t cp = parse_code_point(e.string_at("codepoint"));
        CharInfo &c = model.chars[cp];
        // A value from UnicodeData wins, so this loader has to run after load_unicode_data.
        if (c.has_numeric) return;
        for (const char *field : fields) {
            if (!e.find(field)) continue;
            const std::string &text = e.string_at(field);
            // For "100 1000" the last space is at 3, so "1000" is parsed; with no space the whole
            // text is the value.
            size_t last = text.find_last_of(' ');
            c.has_numeric = true;
            c.numeric = parse_fraction(last == std::string::npos ? text : text.substr(last + 1));
            return;
        }
    });
}

void load_core_properties(const std::string &dir, UcdModel &model) {
    static const struct {
        const char *name;
        uint8_t bit;
    } wanted[] = {
        {"Lowercase", CP_LOWERCASE},           {"Uppercase", CP_UPPERCASE}, {"Cased", CP_CASED},
        {"Case_Ignorable", CP_CASE_IGNORABLE}, {"XID_Start", CP_XID_START}, {"XID_Continue", CP_XID_CONTINUE},
    };
    ucd_for_each_entry(dir, "DerivedCoreProperties", [&](const JsonValue &e) {
        const std::string &prop = e.string_at("property");
        for (const auto &w : wanted) {
            if (prop != w.name) continue;
            auto [first, last] = parse_range(e);
            // Bits are added, not assigned, since a code point can have several properties: "A"
            // collects Uppercase, Cased, XID_Start and XID_Continue, 0x02 | 0x04 | 0x10 | 0x20 =
            // 0x36.
            for (uint32_t cp = first; cp <= last; cp++) model.chars[cp].core |= w.bit;
        }
    });
}

void load_normalization_props(const std::string &dir, UcdModel &model) {
    static const struct {
        const char *property, *value;
        uint8_t bit;
    } wanted[] = {
        {"NFD_QC", "N", NORM_NFD_QC_NO},
        {"NFKD_QC", "N", NORM_NFKD_QC_NO},
        {"NFC_QC", "N", NORM_NFC_QC_NO},
        {"NFC_QC", "M", NORM_NFC_QC_MAYBE},
        {"NFKC_QC", "N", NORM_NFKC_QC_NO},
        {"NFKC_QC", "M", NORM_NFKC_QC_MAYBE},
        {"Full_Composition_Exclusion", nullptr, NORM_COMPOSITION_EXCLUSION},
    };
    ucd_for_each_entry(dir, "DerivedNormalizationProps", [&](const JsonValue &e) {
        const std::string &prop = e.string_at("property");
        for (const auto &w : wanted) {
            if (prop != w.property) continue;
            // A row with a null value matches on the property alone, and "normalized" is not read
            // for it. For NFC_QC and NFKC_QC, which have two rows each, the value decides between
            // "no" and "maybe".
            if (w.value != nullptr && e.string_at("normalized") != w.value) continue;
            auto [first, last] = parse_range(e);
            for (uint32_t cp = first; cp <= last; cp++) model.chars[cp].normalization |= w.bit;
        }
    });
}

void load_east_asian_width(const std::string &dir, UcdModel &model) {
    ucd_for_each_entry(dir, "EastAsianWidth", [&](const JsonValue &e) {
        uint8_t width = required_name(east_asian_width_names, e.string_at("width"), "east asian width");
        auto [first, last] = parse_range(e);
        // Assigned, not combined: a code point has one width, and a later entry would replace an
        // earlier one. Code points not listed keep 0, which is "N".
        for (uint32_t cp = first; cp <= last; cp++) model.chars[cp].east_asian_width = width;
    });
}

/* Only the unconditional entries: language- and context-dependent ones
   (final sigma, Lithuanian, Turkish) are the string methods' business. */
void load_special_casing(const std::string &dir, UcdModel &model) {
    ucd_for_each_entry(dir, "SpecialCasing", [&](const JsonValue &e) {
        if (e.find("conditions")) return;
        uint32_t cp = parse_code_point(e.string_at("codepoint"));
        // The order must follow the members of FullCase: lower, upper, title. For U+00DF this
        // gives {0xDF}, {0x53, 0x53} and {0x53, 0x73}.
        FullCase fc{sequence_at(e, "lowerSequence"), sequence_at(e, "upperSequence"),
                    sequence_at(e, "titleSequence")};
        // emplace keeps an existing entry and returns false in second, so a repeat is reported
        // rather than dropped.
        if (!model.special_casing.emplace(cp, fc).second) throw UcdError("code point listed twice");
    });
}

/* Full case folding: status F where present, else C. */
void load_case_folding(const std::string &dir, UcdModel &model) {
    ucd_for_each_entry(dir, "CaseFolding", [&](const JsonValue &e) {
        const std::string &status = e.string_at("status");
        // Skips the simple (S) and Turkic (T) foldings. A code point has either C or F, so the
        // duplicate check below does not trip over valid data.
        if (status != "C" && status != "F") return;
        uint32_t cp = parse_code_point(e.string_at("codepoint"));
        CodeSequence seq = to_sequence(parse_code_list(e.string_at("mapping")));
        auto [it, inserted] = model.case_folding.emplace(cp, seq);
        if (!inserted) throw UcdError("code point folded twice");
    });
}

// Only checks; despite its name it converts nothing and returns the name unchanged, so it can wrap
// a value in place.
std::string upper_ascii_name(const std::string &name) {
    for (char c : name) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-')) {
            throw UcdError("name \"" + name + "\" holds more than upper-case letters, digits, space and hyphen");
        }
    }
    return name;
}

void load_names(const std::string &dir, UcdModel &model) {
    // Run for its exception alone. The names come from load_unicode_data, which therefore has to
    // run first.
    for (const auto &[cp, name] : model.names) upper_ascii_name(name);
    ucd_for_each_entry(dir, "NameAliases", [&](const JsonValue &e) {
        model.aliases.push_back(
            {upper_ascii_name(e.string_at("alias")), parse_code_point(e.string_at("codepoint"))});
    });
    ucd_for_each_entry(dir, "NamedSequences", [&](const JsonValue &e) {
        NamedSequence seq{upper_ascii_name(e.string_at("name")), {}};
        for (const JsonValue &item : e.array_at("codepointSequence")) {
            if (!item.is_string()) throw UcdError("codepointSequence holds a non-string");
            seq.points.push_back(parse_code_point(item.text));
        }
        model.named_sequences.push_back(std::move(seq));
    });
    // This member is an object keyed by code point, not an array, so ucd_for_each_entry cannot
    // read it.
    JsonValue jamo = json_read_file(dir + "/Jamo.json");
    for (const auto &[code, short_name] : jamo.at("Jamo").members) {
        if (!short_name.is_string()) throw UcdError("Jamo.json: " + code + " has no short name");
        model.jamo_short_names[parse_code_point(code)] = short_name.text;
    }
}

void load_age(const std::string &dir, UcdModel &model) {
    ucd_for_each_entry(dir, "DerivedAge", [&](const JsonValue &e) {
        uint16_t age = parse_age(e.string_at("unicodeVersion"));
        auto [first, last] = parse_range(e);
        for (uint32_t cp = first; cp <= last; cp++) {
            // 0 can serve as "not yet aged" because parse_age demands a major version of at least
            // 1 and so never returns 0.
            if (model.age[cp] != 0) throw UcdError("code point aged twice");
            model.age[cp] = age;
        }
    });
}

void load_normalization_extras(const std::string &dir, UcdModel &model) {
    ucd_for_each_entry(dir, "NormalizationCorrections", [&](const JsonValue &e) {
        model.corrections.push_back({parse_code_point(e.string_at("codepoint")),
                                     parse_code_point(e.string_at("original")),
                                     parse_code_point(e.string_at("corrected")), e.string_at("unicodeVersion")});
    });
    // The items are plain strings, which ucd_for_each_entry would refuse as non-objects, so the
    // array is walked here.
    JsonValue doc = json_read_file(dir + "/CompositionExclusions.json");
    for (const JsonValue &item : doc.array_at("CompositionExclusions")) {
        if (!item.is_string()) throw UcdError("CompositionExclusions.json holds a non-string");
        model.composition_exclusions.push_back(parse_code_point(item.text));
    }
}

}  // namespace

// Packs major and minor into one number that sorts in version order. "15.1.0" gives major 15, rest
// "1.0" and minor 1, hence 0x0F01; whatever follows a second dot is ignored.
uint16_t parse_age(const std::string &version) {
    size_t dot = version.find('.');
    if (dot == std::string::npos) throw UcdError("bad version \"" + version + "\"");
    long long major = parse_integer(version.substr(0, dot));
    std::string rest = version.substr(dot + 1);
    size_t second = rest.find('.');
    long long minor = parse_integer(second == std::string::npos ? rest : rest.substr(0, second));
    // Each part must fit one byte, or the minor number would spill into the major one.
    if (major < 1 || major > 255 || minor < 0 || minor > 255) throw UcdError("bad version \"" + version + "\"");
    return (uint16_t)(major << 8 | minor);
}

std::vector<NormalizationCase> load_normalization_test(const std::string &package_dir) {
    std::vector<NormalizationCase> cases;
    static const char *const columns[5] = {"sourceSequence", "NFCSequence", "NFDSequence", "NFKCSequence",
                                           "NFKDSequence"};
    // Part headings are entries of their own, so the current part is kept across entries; -1 means
    // none has been seen.
    int part = -1;
    ucd_for_each_entry(package_dir, "NormalizationTest", [&](const JsonValue &e) {
        const std::vector<JsonValue> &source = e.array_at("sourceSequence");
        // A heading is a source column with the single string "@Part" and a number: "@Part1"
        // leaves "1" after five characters. It sets the part and adds no case.
        if (source.size() == 1 && source[0].is_string() && source[0].text.rfind("@Part", 0) == 0) {
            part = (int)parse_integer(source[0].text.substr(5));
            return;
        }
        if (part < 0) throw UcdError("a test line before the first part");
        NormalizationCase c;
        c.part = part;
        for (int k = 0; k < 5; k++) {
            for (const JsonValue &item : e.array_at(columns[k])) {
                if (!item.is_string()) throw UcdError(std::string(columns[k]) + " holds a non-string");
                c.columns[k].push_back(parse_code_point(item.text));
            }
            // Every form of a test line has at least one code point, so an empty column means
            // damaged input.
            if (c.columns[k].empty()) throw UcdError(std::string(columns[k]) + " is empty");
        }
        cases.push_back(std::move(c));
    });
    return cases;
}

// load_unicode_data goes first because it assigns whole CharInfo records; run later, it would wipe
// the property bits, widths and ideograph values the other loaders put there. An exception from
// any step ends the load, so no partly filled model is returned.
UcdModel ucd_load(const std::string &package_dir) {
    UcdModel model;
    load_unicode_data(package_dir, model);
    load_unihan_numeric(package_dir, model);
    load_core_properties(package_dir, model);
    load_normalization_props(package_dir, model);
    load_east_asian_width(package_dir, model);
    load_special_casing(package_dir, model);
    load_case_folding(package_dir, model);
    load_names(package_dir, model);
    load_age(package_dir, model);
    load_normalization_extras(package_dir, model);
    return model;
}

// Reads package.json alone, so run() can compare the version with the requested one before the
// costly load.
std::string ucd_package_version(const std::string &package_dir) {
    JsonValue doc = json_read_file(package_dir + "/package.json");
    return doc.string_at("version");
}

}  // namespace ucdgen
