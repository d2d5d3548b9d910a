/* The JSON reader of the character-database generator (see json.h): a
   recursive-descent parser over the whole text held in memory. Part of the
   optional `ucdgen` tool. */
#include "json.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ucdgen {

namespace {

/* Deeper nesting than this is taken as a broken document, not recursed. */
constexpr int json_max_depth = 200;

// Turns JSON text into a JsonValue tree in one forward pass, with `pos_` as the only state that
// changes. parse_document() calls parse_value(), which picks a branch from the next character;
// objects and arrays call it again for their contents with the depth raised by one. White space is
// skipped by the callers between tokens, so the token parsers expect to start right on their first
// character. Each syntax error goes through fail(), which throws, so a partly built tree never
// reaches the caller.
class JsonParser {
public:
    JsonParser(std::string_view text, const std::string &source) : text_(text), source_(source) {}

    JsonValue parse_document() {
        skip_space();
        JsonValue v = parse_value(0);
        skip_space();
        // A value may end early and leave the rest unread: "01" yields the number 0 and stops at
        // the 1, "truex" stops at the x. At the top level this test rejects such leftovers; inside
        // a container the check for ',' or the closing bracket does.
        if (pos_ != text_.size()) fail("unexpected text after the document");
        return v;
    }

private:
    std::string_view text_;
    // A reference, not a copy: the string passed in must outlive the parser.
    const std::string &source_;
    size_t pos_ = 0;

    // Line and column are worked out here by rescanning from the start, so normal parsing pays
    // nothing for them. Both count from 1, and the column counts bytes, not characters. With the
    // text "[1,", a newline and "x", a failure at offset 4 is reported as 2:1.
    [[noreturn]] void fail(const std::string &what) const {
        size_t line = 1, column = 1;
        for (size_t i = 0; i < pos_ && i < text_.size(); i++) {
            if (text_[i] == '\n') {
                line++;
                column = 1;
            } else {
                column++;
            }
        }
        std::ostringstream msg;
        msg << source_ << ":" << line << ":" << column << ": " << what;
        throw JsonError(msg.str());
    }

    bool at_end() const { return pos_ >= text_.size(); }
    // Gives '\0' at the end of the text, which matches no token, so callers can test the next
    // character without a separate bounds check.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }

    void skip_space() {
        while (!at_end()) {
            char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            pos_++;
        }
    }

    void expect(char c) {
        if (peek() != c) fail(std::string("expected '") + c + "'");
        pos_++;
    }

    void expect_word(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) fail("unknown literal");
        pos_ += word.size();
    }

    // The document itself has depth 0, so a value inside 200 containers is still read and one
    // inside 201 fails. The check comes before any recursion and thereby bounds the stack use.
    JsonValue parse_value(int depth) {
        if (depth > json_max_depth) fail("nesting too deep");
        JsonValue v;
        switch (peek()) {
        case '{':
            parse_object(v, depth);
            break;
        case '[':
            parse_array(v, depth);
            break;
        case '"':
            v.kind = JsonValue::Kind::String;
            v.text = parse_string();
            break;
        case 't':
            expect_word("true");
            v.kind = JsonValue::Kind::Bool;
            v.boolean = true;
            break;
        case 'f':
            expect_word("false");
            v.kind = JsonValue::Kind::Bool;
            break;
        case 'n':
            // `v` is left as constructed; the null branch relies on a new JsonValue being null.
            expect_word("null");
            break;
        default:
            // Also takes end of text and stray characters such as ']', which parse_number()
            // reports as "expected a value".
            parse_number(v);
            break;
        }
        return v;
    }

    void parse_object(JsonValue &v, int depth) {
        v.kind = JsonValue::Kind::Object;
        expect('{');
        skip_space();
        if (peek() == '}') {
            pos_++;
            return;
        }
        for (;;) {
            skip_space();
            // Runs again after each comma, so a trailing comma as in {"a":1,} fails here.
            if (peek() != '"') fail("expected a member name");
            std::string key = parse_string();
            skip_space();
            expect(':');
            skip_space();
            // Members are kept in document order and repeated names are not rejected; find() later
            // returns the first of them.
            v.members.emplace_back(std::move(key), parse_value(depth + 1));
            skip_space();
            if (peek() == ',') {
                pos_++;
                continue;
            }
            expect('}');
            return;
        }
    }

    void parse_array(JsonValue &v, int depth) {
        v.kind = JsonValue::Kind::Array;
        expect('[');
        skip_space();
        if (peek() == ']') {
            pos_++;
            return;
        }
        for (;;) {
            skip_space();
            // After a comma a value is required: in [1,] the ']' reaches parse_value() and fails.
            v.items.push_back(parse_value(depth + 1));
            skip_space();
            if (peek() == ',') {
                pos_++;
                continue;
            }
            expect(']');
            return;
        }
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads exactly four digits, most significant first: "00e9" gives 14 * 16 + 9 = 233. The
    // length test must precede the loop, which indexes the text directly.
    unsigned parse_hex4() {
        if (pos_ + 4 > text_.size()) fail("short \\u escape");
        unsigned value = 0;
        for (int i = 0; i < 4; i++) {
            int d = hex_value(text_[pos_ + i]);
            if (d < 0) fail("bad \\u escape");
            value = value * 16 + (unsigned)d;
        }
        pos_ += 4;
        return value;
    }

    // Picks the shortest UTF-8 form for the code point: 0xE9 becomes C3 A9, 0x20AC becomes E2 82
    // AC. Surrogates must not get here; parse_unicode_escape() has joined or refused them.
    static void append_utf8(std::string &out, unsigned cp) {
        if (cp < 0x80) {
            out += (char)cp;
        } else if (cp < 0x800) {
            out += (char)(0xC0 | (cp >> 6));
            out += (char)(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += (char)(0xE0 | (cp >> 12));
            out += (char)(0x80 | ((cp >> 6) & 0x3F));
            out += (char)(0x80 | (cp & 0x3F));
        } else {
            out += (char)(0xF0 | (cp >> 18));
            out += (char)(0x80 | ((cp >> 12) & 0x3F));
            out += (char)(0x80 | ((cp >> 6) & 0x3F));
            out += (char)(0x80 | (cp & 0x3F));
        }
    }

    /* A \u escape, joining a surrogate pair into one code point. */
    unsigned parse_unicode_escape() {
        unsigned cp = parse_hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("unpaired low surrogate");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") fail("unpaired high surrogate");
            pos_ += 2;
            unsigned lo = parse_hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("unpaired high surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        return cp;
    }

    std::string parse_string() {
        expect('"');
        std::string out;
        for (;;) {
            if (at_end()) fail("unterminated string");
            char c = text_[pos_++];
            if (c == '"') return out;
            // Without the cast, bytes of 0x80 and up would be negative where char is signed, and
            // UTF-8 text would be refused as control characters.
            if ((unsigned char)c < 0x20) fail("control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_end()) fail("unterminated string");
            char e = text_[pos_++];
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
                append_utf8(out, parse_unicode_escape());
                break;
            default:
                fail("unknown escape");
            }
        }
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    void parse_number(JsonValue &v) {
        size_t start = pos_;
        if (peek() == '-') pos_++;
        // A leading zero must stand alone, so no further integer digits are taken after it.
        if (peek() == '0') {
            pos_++;
        } else if (is_digit(peek())) {
            while (is_digit(peek())) pos_++;
        } else {
            fail("expected a value");
        }
        if (peek() == '.') {
            pos_++;
            if (!is_digit(peek())) fail("bad number");
            while (is_digit(peek())) pos_++;
        }
        if (peek() == 'e' || peek() == 'E') {
            pos_++;
            if (peek() == '+' || peek() == '-') pos_++;
            if (!is_digit(peek())) fail("bad number");
            while (is_digit(peek())) pos_++;
        }
        v.kind = JsonValue::Kind::Number;
        // The number's original spelling is kept beside the double. The copy also gives strtod()
        // the terminating null that a string_view lacks.
        v.text = std::string(text_.substr(start, pos_ - start));
        v.number = std::strtod(v.text.c_str(), nullptr);
    }
};

// The articles are part of the names because they complete messages such as "is a number, not a
// string".
const char *kind_name(JsonValue::Kind kind) {
    switch (kind) {
    case JsonValue::Kind::Null:
        return "null";
    case JsonValue::Kind::Bool:
        return "a boolean";
    case JsonValue::Kind::Number:
        return "a number";
    case JsonValue::Kind::String:
        return "a string";
    case JsonValue::Kind::Array:
        return "an array";
    case JsonValue::Kind::Object:
        return "an object";
    }
    return "?";
}

}  // namespace

// A linear search. Returns null both for an absent key and for a value that is not an object, so
// at() reports either case as a missing member.
const JsonValue *JsonValue::find(std::string_view key) const {
    if (kind != Kind::Object) return nullptr;
    for (const auto &m : members) {
        if (m.first == key) return &m.second;
    }
    return nullptr;
}

const JsonValue &JsonValue::at(std::string_view key) const {
    const JsonValue *v = find(key);
    if (v == nullptr) throw JsonError("missing member \"" + std::string(key) + "\"");
    return *v;
}

// The reference points into this value's tree and is valid only while that tree lives unchanged.
const std::string &JsonValue::string_at(std::string_view key) const {
    const JsonValue &v = at(key);
    if (!v.is_string()) {
        throw JsonError("member \"" + std::string(key) + "\" is " + kind_name(v.kind) + ", not a string");
    }
    return v.text;
}

const std::vector<JsonValue> &JsonValue::array_at(std::string_view key) const {
    const JsonValue &v = at(key);
    if (!v.is_array()) {
        throw JsonError("member \"" + std::string(key) + "\" is " + kind_name(v.kind) + ", not an array");
    }
    return v.items;
}

JsonValue json_parse(std::string_view text, const std::string &source) {
    return JsonParser(text, source).parse_document();
}

JsonValue json_read_file(const std::string &path) {
    // Binary mode keeps the bytes as stored, so reported columns match the file.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw JsonError(path + ": cannot open");
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) throw JsonError(path + ": read error");
    std::string text = buf.str();
    // The parser only views `text`, which lives until the parse is done; an empty file fails there
    // with "expected a value".
    return json_parse(text, path);
}

}  // namespace ucdgen
