/* talvo_clinic: small text helpers (trimming, C string escaping, snippet
   substitution, line filling). Part of the talvo_clinic executable. */
#include "clinic.h"

#include <cctype>
#include <cstdio>

namespace clinic {

std::string trim(const std::string &s) {
    // The unsigned char casts matter because isspace is undefined for negative char values. For
    // all-blank input b reaches e, so the second loop does not run and the result is empty.
    size_t b = 0, e = s.size();
    while (b < e && std::isspace((unsigned char)s[b])) b++;
    while (e > b && std::isspace((unsigned char)s[e - 1])) e--;
    return s.substr(b, e - b);
}

// Blank lines are kept, but a final newline adds no empty line: "a\n\nb\n" gives "a", "", "b", and
// empty text gives no lines.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            if (start < text.size()) lines.push_back(text.substr(start));
            break;
        }
        std::string line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

// compare clamps the count to the size of s, so a prefix longer than s yields false without a
// length check.
bool starts_with(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::string c_escape(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = (unsigned char)text[i];
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            // Bytes from 0x80 up fail this test and are copied unchanged, so UTF-8 text stays
            // readable in the literal.
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                /* Octal with three digits cannot swallow a following digit. */
                std::snprintf(buf, sizeof buf, "\\%03o", c);
                out += buf;
            } else if (c == '?' && i + 1 < text.size() && text[i + 1] == '?') {
                out += "?\\"; /* no trigraphs */
            } else {
                out += (char)c;
            }
        }
    }
    return out;
}

// Replaces each {key} found in values. Inserted text is not scanned again, so braces inside a
// value stay literal.
std::string substitute(const std::string &snippet, const std::map<std::string, std::string> &values) {
    std::string out;
    for (size_t i = 0; i < snippet.size();) {
        if (snippet[i] == '{') {
            size_t close = snippet.find('}', i + 1);
            if (close != std::string::npos) {
                auto it = values.find(snippet.substr(i + 1, close - i - 1));
                if (it != values.end()) {
                    out += it->second;
                    i = close + 1;
                    continue;
                }
            }
        }
        // An unknown key copies just its opening brace and scanning resumes right after it. In "{
        // f({x}); }" the first lookup, " f({x", fails, yet {x} is still replaced later.
        out += snippet[i++];
    }
    return out;
}

namespace {

/* Splits text into words and runs of spaces; a word is further split
   after each hyphen that stands between two letters or digits. */
std::vector<std::string> wrap_chunks(const std::string &text) {
    std::vector<std::string> chunks;
    std::string cur;
    bool in_space = false;
    auto flush = [&] {
        if (!cur.empty()) chunks.push_back(cur);
        cur.clear();
    };
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        bool space = std::isspace((unsigned char)c);
        if (space != in_space) {
            flush();
            in_space = space;
        }
        // Tabs and newlines become plain spaces here; wrap_text relies on this when it tests for '
        // '.
        cur += space ? ' ' : c;
        // "well-known" gives "well-" and "known", while "--flag" stays whole.
        if (!space && c == '-' && i > 0 && i + 1 < text.size() && std::isalnum((unsigned char)text[i - 1]) &&
            std::isalnum((unsigned char)text[i + 1])) {
            flush();
        }
    }
    flush();
    return chunks;
}

}  // namespace

// Fills lines greedily with the chunks from wrap_chunks. The width counts bytes and must be at
// least 1, since the cutting loop shortens a word by width each pass.
std::vector<std::string> wrap_text(const std::string &text, size_t width) {
    std::vector<std::string> lines;
    std::string line;
    auto end_line = [&] {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (!line.empty()) lines.push_back(line);
        line.clear();
    };
    for (std::string chunk : wrap_chunks(text)) {
        bool space = chunk[0] == ' ';
        // Spaces never open a line, which drops leading blanks and those left over after a break.
        if (space && line.empty()) continue;
        if (line.size() + chunk.size() <= width) {
            line += chunk;
            continue;
        }
        // A space run that does not fit becomes the line break itself.
        if (space) {
            end_line();
            continue;
        }
        if (!line.empty()) end_line();
        while (chunk.size() > width) { /* a word longer than a line is cut */
            lines.push_back(chunk.substr(0, width));
            chunk.erase(0, width);
        }
        // The remainder stays open for more text: at width 4, "abcdefghij" emits "abcd" and
        // "efgh", and "ij" starts the next line.
        line = chunk;
    }
    end_line();
    return lines;
}

std::string upper(const std::string &s) {
    std::string out = s;
    for (char &c : out) c = (char)std::toupper((unsigned char)c);
    return out;
}

}  // namespace clinic
