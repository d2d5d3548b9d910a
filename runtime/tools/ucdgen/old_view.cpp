/* Reading the Unicode 3.2.0 package (see old_view.h). Each value of a
   property has a folder named by the value's long name holding ranges.mjs,
   a module whose one call carries the value's code points: a text in a
   64-letter alphabet of variable-length numbers (one to four letters,
   5, 10, 15 or 21 bits), read in pairs (gap before the range, length - 1).
   Part of the optional `ucdgen` tool. */
#include "old_view.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ucdgen {

namespace {

struct LongName {
    const char *short_name, *long_name;
};

// Each row is also a demand: its folder must hold a readable ranges.mjs, or loading fails. There
// is no row for unassigned code points; those that no file lists keep category 0.
constexpr LongName category_long_names[] = {
    {"Lu", "Uppercase_Letter"},    {"Ll", "Lowercase_Letter"},  {"Lt", "Titlecase_Letter"},
    {"Lm", "Modifier_Letter"},     {"Lo", "Other_Letter"},      {"Mn", "Nonspacing_Mark"},
    {"Mc", "Spacing_Mark"},        {"Me", "Enclosing_Mark"},    {"Nd", "Decimal_Number"},
    {"Nl", "Letter_Number"},       {"No", "Other_Number"},      {"Pc", "Connector_Punctuation"},
    {"Pd", "Dash_Punctuation"},    {"Ps", "Open_Punctuation"},  {"Pe", "Close_Punctuation"},
    {"Pi", "Initial_Punctuation"}, {"Pf", "Final_Punctuation"}, {"Po", "Other_Punctuation"},
    {"Sm", "Math_Symbol"},         {"Sc", "Currency_Symbol"},   {"Sk", "Modifier_Symbol"},
    {"So", "Other_Symbol"},        {"Zs", "Space_Separator"},   {"Zl", "Line_Separator"},
    {"Zp", "Paragraph_Separator"}, {"Cc", "Control"},           {"Cf", "Format"},
    {"Cs", "Surrogate"},           {"Co", "Private_Use"},
};

/* Unicode 3.2.0 had no isolates; the four later classes stay unused. */
constexpr LongName bidi_long_names[] = {
    {"L", "Left_To_Right"},
    {"R", "Right_To_Left"},
    {"AL", "Arabic_Letter"},
    {"EN", "European_Number"},
    {"ES", "European_Separator"},
    {"ET", "European_Terminator"},
    {"AN", "Arabic_Number"},
    {"CS", "Common_Separator"},
    {"NSM", "Nonspacing_Mark"},
    {"BN", "Boundary_Neutral"},
    {"B", "Paragraph_Separator"},
    {"S", "Segment_Separator"},
    {"WS", "White_Space"},
    {"ON", "Other_Neutral"},
    {"LRE", "Left_To_Right_Embedding"},
    {"LRO", "Left_To_Right_Override"},
    {"RLE", "Right_To_Left_Embedding"},
    {"RLO", "Right_To_Left_Override"},
    {"PDF", "Pop_Directional_Format"},
};

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot read");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

/* The quoted text of the one decodeRanges('...') call of a ranges file. */
std::string encoded_ranges(const std::string &path) {
    std::string text = read_text(path);
    const std::string call = "decodeRanges('";
    size_t start = text.find(call);
    if (start == std::string::npos) throw std::runtime_error(path + ": no decodeRanges call");
    start += call.size();
    // The text ends at the next quote without regard to escapes, which suffices because neither a
    // quote nor a backslash is a letter of the alphabet.
    size_t end = text.find('\'', start);
    if (end == std::string::npos) throw std::runtime_error(path + ": unterminated text");
    return text.substr(start, end - start);
}

std::vector<std::pair<uint32_t, uint32_t>> ranges_of(const std::string &path) {
    try {
        return old_view_decode_ranges(encoded_ranges(path));
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

// The value is the letter's place in the alphabet, 0 to 63, and so fills six bits: A is 0, a is
// 26, the digit 0 is 52.
int letter_value(char c) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    size_t i = alphabet.find(c);
    if (i == std::string::npos) throw std::runtime_error(std::string("bad letter '") + c + "'");
    return (int)i;
}

}  // namespace

std::vector<std::pair<uint32_t, uint32_t>> old_view_decode_ranges(const std::string &encoded) {
    std::vector<uint32_t> numbers;
    size_t i = 0;
    auto next = [&]() {
        if (i >= encoded.size()) throw std::runtime_error("text ends inside a number");
        return (uint32_t)letter_value(encoded[i++]);
    };
    while (i < encoded.size()) {
        uint32_t x = next();
        // The first letter tells how many letters the number has: 0 to 31 stands alone with 5
        // bits, 32 to 47 adds one letter to its low 4 bits, 48 to 55 adds two to its low 3, and 56
        // to 63 adds three. The letters hA have the values 33 and 0, so they give 1 << 6 | 0 = 64.
        switch (x & 56) {
        case 32:
        case 40:
            x = (x & 15) << 6 | next();
            break;
        case 48:
            // Each letter gets its own statement, since the operands of | have no fixed order of
            // evaluation and every next() moves i.
            x = (x & 7) << 12;
            x |= next() << 6;
            x |= next();
            break;
        case 56:
            x = (x & 7) << 18;
            x |= next() << 12;
            x |= next() << 6;
            x |= next();
            break;
        default:
            break;
        }
        numbers.push_back(x);
    }
    if (numbers.size() % 2 != 0) throw std::runtime_error("odd count of numbers");
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    // Starting at -1 makes the first gap the first code point itself, so the type has to be
    // signed.
    int64_t end = -1;
    for (size_t k = 0; k < numbers.size(); k += 2) {
        // The numbers 1, 2, 0, 0 give [1, 4) and then [5, 6): after a range, a gap of 0 still
        // leaves one code point out, because two touching ranges would be one. The ranges of a
        // text therefore ascend and never overlap.
        int64_t begin = end + 1 + numbers[k];
        end = begin + 1 + numbers[k + 1];
        // end is exclusive, so it may equal the number of code points; anything larger would let
        // old_view_load write past its vector.
        if (end > (int64_t)ucd_code_points) throw std::runtime_error("range past U+10FFFF");
        ranges.emplace_back((uint32_t)begin, (uint32_t)end);
    }
    return ranges;
}

// The result has one entry for each code point, indexed by it. A file that is unreadable or
// malformed ends the load with an exception, so a caller never gets a partly filled table.
std::vector<OldCharInfo> old_view_load(const std::string &package_dir) {
    std::vector<OldCharInfo> chars(ucd_code_points);
    for (const LongName &n : category_long_names) {
        uint8_t index = (uint8_t)name_index(category_names, n.short_name);
        std::string path = package_dir + "/General_Category/" + n.long_name + "/ranges.mjs";
        for (auto [begin, end] : ranges_of(path)) {
            for (uint32_t cp = begin; cp < end; cp++) {
                // Zero serves as not yet set. Ranges within one file cannot overlap, so a nonzero
                // category comes from a file read earlier in this loop.
                if (chars[cp].category != 0) throw std::runtime_error(path + ": a code point in two categories");
                chars[cp].category = index;
            }
        }
    }
    for (const LongName &n : bidi_long_names) {
        uint8_t index = (uint8_t)name_index(bidi_names, n.short_name);
        std::string path = package_dir + "/Bidi_Class/" + n.long_name + "/ranges.mjs";
        for (auto [begin, end] : ranges_of(path)) {
            for (uint32_t cp = begin; cp < end; cp++) {
                if (chars[cp].bidi != 0) throw std::runtime_error(path + ": a code point in two classes");
                chars[cp].bidi = index;
            }
        }
    }
    for (auto [begin, end] : ranges_of(package_dir + "/Binary_Property/Bidi_Mirrored/ranges.mjs")) {
        for (uint32_t cp = begin; cp < end; cp++) chars[cp].mirrored = true;
    }
    return chars;
}

}  // namespace ucdgen
