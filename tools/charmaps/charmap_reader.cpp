/* The charmap reader (charmap_reader.h). A map line is
       <U00E9>     /xe9         LATIN SMALL LETTER E WITH ACUTE
   or a range of consecutive characters whose last byte counts up:
       <U4E00>..<U4E05> /xb0/xa1 <CJK>
   Bytes may also be written /dNNN (decimal) or /oNNN (octal), and the
   escape character may be changed by an <escape_char> line. */
#include "charmap_reader.h"

#include <zlib.h>

#include <cstdlib>
#include <sstream>
#include <sys/stat.h>

namespace charmaps {

namespace {

// gzread passes a file without a gzip header through unchanged, so one path serves both plain and
// compressed maps. It returns 0 at the end and a negative number on an error; in the error case
// text may already hold part of the file.
bool read_all(const std::string &path, std::string &text) {
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    char chunk[65536];
    int n;
    while ((n = gzread(file, chunk, sizeof chunk)) > 0) text.append(chunk, (size_t)n);
    bool ok = n == 0;
    gzclose(file);
    return ok;
}

/* "<U00E9>" at pos: the code points of one or more <U...> symbols. */
bool parse_chars(const std::string &line, size_t &pos, std::vector<uint32_t> &chars) {
    // Stops at the first character that does not start a symbol and leaves pos there, so the
    // caller can look for ".." or the end of the word. "<U0041><U0300>" gives two code points and
    // pos 14.
    while (pos + 2 < line.size() && line[pos] == '<' && line[pos + 1] == 'U') {
        size_t end = line.find('>', pos);
        if (end == std::string::npos) return false;
        std::string hex = line.substr(pos + 2, end - pos - 2);
        char *stop;
        unsigned long value = strtoul(hex.c_str(), &stop, 16);
        if (hex.empty() || *stop != '\0' || value > 0x10FFFF) return false;
        chars.push_back((uint32_t)value);
        pos = end + 1;
    }
    return !chars.empty();
}

// Digits run up to the next escape character, so their count is not fixed: with '/' as escape,
// "/xb0/d161" gives B0 and A1. An empty field is an error, and on failure bytes may hold the
// values read so far.
bool parse_bytes(const std::string &field, char escape, std::vector<uint8_t> &bytes) {
    size_t pos = 0;
    while (pos < field.size()) {
        // Refuses a lone escape at the end before the kind is read. "/x" with no digits passes
        // here and is refused below as an empty number.
        if (field[pos] != escape || pos + 2 > field.size()) return false;
        char kind = field[pos + 1];
        int base = kind == 'x' ? 16 : kind == 'd' ? 10 : kind == 'o' ? 8 : 0;
        if (base == 0) return false;
        size_t start = pos + 2, end = start;
        while (end < field.size() && field[end] != escape) end++;
        std::string digits = field.substr(start, end - start);
        char *stop;
        unsigned long value = strtoul(digits.c_str(), &stop, base);
        if (digits.empty() || *stop != '\0' || value > 255) return false;
        bytes.push_back((uint8_t)value);
        pos = end;
    }
    return !bytes.empty();
}

}  // namespace

// Succeeds only on reaching an END line inside the map. Results are added to out without clearing
// it, so pass a fresh Charmap; after a failure it keeps what was read before the bad line.
bool read_charmap(const std::string &path, Charmap &out, std::string &error) {
    std::string text;
    if (!read_all(path, text)) {
        error = path + ": cannot read the file";
        return false;
    }
    std::istringstream lines(text);
    std::string line;
    // These hold until a header line replaces them. Lines are handled in order, so a new comment
    // character is recognised in alias lines only after its own line.
    char escape = '\\', comment = '#';
    bool in_map = false;
    int number = 0;
    auto fail = [&](const char *what) {
        error = path + ":" + std::to_string(number) + ": " + what;
        return false;
    };
    while (std::getline(lines, line)) {
        number++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (!in_map) {
            std::string value;
            words >> value;
            if (first == "<code_set_name>")
                out.code_set_name = value;
            else if (first == "<escape_char>" && value.size() == 1)
                escape = value[0];
            else if (first == "<comment_char>" && value.size() == 1)
                comment = value[0];
            else if (first == "<mb_cur_max>")
                out.mb_cur_max = atoi(value.c_str());
            else if (first.size() == 1 && first[0] == comment && value == "alias") {
                std::string name;
                if (words >> name) out.aliases.push_back(name);
            } else if (first == "CHARMAP")
                in_map = true;
            continue;
        }
        // Whatever follows the section is not read.
        if (first == "END") return true;
        // Only the first character counts, so with '%' as comment character a word such as
        // "%IRREVERSIBLE%<U00A5>" is skipped too.
        if (first.empty() || first[0] == comment) continue;
        std::vector<uint32_t> low, high;
        size_t pos = 0;
        if (!parse_chars(first, pos, low)) return fail("bad character symbol");
        // When the symbol ends the word, pos equals its length; compare accepts that and reports a
        // mismatch, so this is no range.
        bool range = first.compare(pos, 2, "..") == 0;
        if (range) {
            pos += first.compare(pos, 3, "...") == 0 ? 3 : 2;
            // Each end must be one code point, in ascending order. Equal ends are allowed and give
            // a single entry.
            if (!parse_chars(first, pos, high) || low.size() != 1 || high.size() != 1 || high[0] < low[0])
                return fail("bad character range");
        }
        if (pos != first.size()) return fail("unexpected text after the character symbol");
        std::string field;
        words >> field;
        Entry entry;
        if (!parse_bytes(field, escape, entry.bytes)) return fail("bad byte sequence");
        entry.chars = low;
        if (!range) {
            out.entries.push_back(entry);
            continue;
        }
        // The end test comes before the overflow test, so a range may finish exactly on FF. Two
        // characters from /xfe get FE and FF; a third fails. Only the last byte moves, with no
        // carry: <U4E00>..<U4E05> from /xb0/xa1 ends at B0 A6.
        for (uint32_t c = low[0];; c++) {
            entry.chars = {c};
            out.entries.push_back(entry);
            if (c == high[0]) break;
            if (entry.bytes.back() == 0xFF) return fail("range runs past the last byte value");
            entry.bytes.back()++;
        }
    }
    return in_map ? fail("no END CHARMAP") : fail("no CHARMAP section");
}

// The compressed file wins when both exist. stat shows only that the path exists, so reading it
// can still fail later.
std::string find_charmap(const std::string &dir, const std::string &name) {
    struct stat st;
    for (const std::string &path : {dir + "/" + name + ".gz", dir + "/" + name}) {
        if (stat(path.c_str(), &st) == 0) return path;
    }
    return "";
}

}  // namespace charmaps
