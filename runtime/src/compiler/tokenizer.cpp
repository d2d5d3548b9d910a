/* The tokenizer of Talvo source (see tokenizer.h): source decoding,
   indentation, literals, f-string modes and operator tables. Part of
   libtalvo3.14. */
#include "compiler/tokenizer.h"
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <unordered_map>

namespace talc {

// Turns source bytes into tokens. decode_source() settles the encoding, converts the text to UTF-8
// with '\n' line ends and records where the lines start; tokenize() then runs a Lexer over that
// text and fills a Tokens list. The Lexer walks forward by code point, with stacks for
// indentation, open brackets and f-string modes deciding how the next character is read. An
// f-string makes the main loop alternate between literal text and ordinary expression tokens.
// Lexer errors are thrown as SyntaxFailure, which tokenize() catches and records, keeping the
// tokens read so far.
std::string strformat(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[512];
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return std::string();
    // n leaves out the terminator, so a result of 512 bytes or more was cut short and needs the
    // second pass below.
    if ((size_t)n < sizeof buf) return std::string(buf, (size_t)n);
    std::string out((size_t)n, '\0');
    // The first pass used up ap, so it has to be started again. The extra byte in the size is for
    // the terminator, which lands on the string's own closing '\0'.
    va_start(ap, fmt);
    vsnprintf(out.data(), (size_t)n + 1, fmt, ap);
    va_end(ap);
    return out;
}

// The range of cp picks the length of the sequence, and the bits are spread six to a continuation
// byte. U+20AC takes three bytes: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, which is E2 82 AC.
void utf8_append(std::string &out, uint32_t cp) {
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

// Decodes the code point at i and moves i past it. i must be below s.size(), since s[i] is read
// unchecked. Malformed sequences are not reported here; a sequence cut off by the end of s just
// stops there.
uint32_t utf8_decode(std::string_view s, size_t &i) {
    unsigned char c = (unsigned char)s[i];
    if (c < 0x80) {
        i++;
        return c;
    }
    // n is the number of continuation bytes, and 0x3F >> n keeps the payload bits of the lead
    // byte: 0x1F, 0x0F or 0x07. For E2 82 AC, n is 2 and cp goes from 0x2 to 0x82 to 0x20AC.
    int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    uint32_t cp = c & (0x3F >> n);
    i++;
    for (int k = 0; k < n && i < s.size(); k++, i++) {
        cp = (cp << 6) | ((unsigned char)s[i] & 0x3F);
    }
    return cp;
}

uint32_t utf8_decode(const std::string &s, size_t &i) { return utf8_decode(std::string_view(s), i); }

// ASCII is answered by plain comparisons; the Unicode tables are asked just for the rest.
bool is_id_start(uint32_t cp) {
    if (cp < 128) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_';
    return _TalUnicode_IsXidStart(cp) != 0;
}

bool is_id_continue(uint32_t cp) {
    if (cp < 128)
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_' || (cp >= '0' && cp <= '9');
    return _TalUnicode_IsXidContinue(cp) != 0;
}

/* ---- token names -------------------------------------------------------- */

static const char *const token_texts[] = {
    "ENDMARKER",
    "NAME",
    "NUMBER",
    "STRING",
    "NEWLINE",
    "INDENT",
    "DEDENT",
    "FSTRING_START",
    "FSTRING_MIDDLE",
    "FSTRING_END",
    "ERRORTOKEN",
// clang-format off
#define TALC_TOK_TEXT(name, text) "'" text "'",
    TALC_OPERATOR_TOKENS(TALC_TOK_TEXT)
    TALC_KEYWORD_TOKENS(TALC_TOK_TEXT)
#undef TALC_TOK_TEXT
    // clang-format on
};
// This checks the number of entries, not their order. The order has to follow T as well, because
// token_type_text() uses the enum value as the index.
static_assert(sizeof token_texts / sizeof token_texts[0] == (size_t)T::COUNT, "token text table");

const char *token_type_text(T type) { return token_texts[(int)type]; }

/* Operators, longest first so that the first match wins. */
struct OperatorEntry {
    const char *text;
    T type;
};
static const OperatorEntry operator_table[] = {
// clang-format off
#define TALC_TOK_OP(name, text) {text, T::name},
    TALC_OPERATOR_TOKENS(TALC_TOK_OP)
#undef TALC_TOK_OP
    // clang-format on
};

// Built on the first call and kept afterwards. The keys view string literals, so name_or_string()
// can look up a slice of the source without copying it.
static const std::unordered_map<std::string_view, T> &keyword_map() {
    static const std::unordered_map<std::string_view, T> map = {
// clang-format off
#define TALC_TOK_KW(name, text) {text, T::name},
        TALC_KEYWORD_TOKENS(TALC_TOK_KW)
#undef TALC_TOK_KW
        // clang-format on
    };
    return map;
}

/* ---- source decoding ---------------------------------------------------- */

std::string Source::line(int lineno) const {
    // Line numbers start at 1, and a number out of range gives an empty string. The returned line
    // keeps its '\n'.
    if (lineno < 1 || (size_t)lineno > line_starts.size()) return std::string();
    uint32_t start = line_starts[(size_t)lineno - 1];
    uint32_t end = (size_t)lineno < line_starts.size() ? line_starts[(size_t)lineno] : (uint32_t)text.size();
    return text.substr(start, end - start);
}

// col counts code points, as the Lexer's col_ does, so the line has to be walked. In "é = 1"
// column 2 is byte offset 3 within the line. A column past the end stops at the newline, a line
// past the end gives the text size, and a line below 1 gives 0.
uint32_t Source::offset_of(int lineno, int col) const {
    if (lineno < 1 || line_starts.empty()) return 0;
    if ((size_t)lineno > line_starts.size()) return (uint32_t)text.size();
    size_t i = line_starts[(size_t)lineno - 1];
    for (int c = 0; c < col && i < text.size() && text[i] != '\n'; c++) {
        utf8_decode(text, i);
    }
    return (uint32_t)i;
}

/* The encoding named by a coding cookie on this line, or "". */
static std::string find_cookie(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\f')) i++;
    // The cookie must be in a line that holds nothing but a comment: "x = 1 # coding: latin-1"
    // gives "".
    if (i >= line.size() || line[i] != '#') return "";
    size_t at = line.find("coding", i);
    // "coding" may also turn up in ordinary words, so the search goes on until one is followed
    // directly by ':' or '=' and then a name. "# encoding: latin-1" matches inside "encoding" and
    // gives "latin-1".
    while (at != std::string_view::npos) {
        size_t j = at + 6;
        if (j < line.size() && (line[j] == ':' || line[j] == '=')) {
            j++;
            while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) j++;
            size_t k = j;
            while (k < line.size() &&
                   (isalnum((unsigned char)line[k]) || line[k] == '-' || line[k] == '_' || line[k] == '.')) {
                k++;
            }
            if (k > j) return std::string(line.substr(j, k - j));
        }
        at = line.find("coding", at + 6);
    }
    return "";
}

/* "utf-8" for the UTF-8 family, "latin-1" for the Latin-1 family, the
   name itself otherwise. */
static std::string normalize_encoding(const std::string &name) {
    std::string n;
    // Case and the choice of '_' or '-' do not matter: "UTF_8" becomes "utf-8".
    for (char c : name) n += c == '_' ? '-' : (char)tolower((unsigned char)c);
    // Matches the base name alone or with a '-' suffix, so "utf-8-sig" belongs to the family and
    // "utf-80" does not.
    auto family = [&](const char *base) {
        size_t len = strlen(base);
        return n.compare(0, len, base) == 0 && (n.size() == len || n[len] == '-');
    };
    if (family("utf-8") || n == "utf8") return "utf-8";
    if (family("latin-1") || family("iso-8859-1") || family("iso-latin-1") || n == "latin1") return "latin-1";
    // Other names come back lowercased and with hyphens, not as they were written.
    return n;
}

/* Index of the first byte that is not valid UTF-8, or -1. */
static ptrdiff_t invalid_utf8_at(const std::string &s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = (unsigned char)s[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        int len;
        // The smallest code point that needs this length. A lower result is an overlong form: C0
        // 80 decodes to 0, which is below 0x80, and is refused at its lead byte.
        uint32_t min;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            min = 0x10000;
        } else {
            return (ptrdiff_t)i;
        }
        // Has to come before the loop, which reads the continuation bytes without checking the
        // size.
        if (i + (size_t)len > n) return (ptrdiff_t)i;
        uint32_t cp = c & (0x7F >> len);
        for (int k = 1; k < len; k++) {
            unsigned char cc = (unsigned char)s[i + (size_t)k];
            if ((cc & 0xC0) != 0x80) return (ptrdiff_t)i;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Besides overlong forms, this refuses values above the Unicode range and the surrogates
        // D800 to DFFF, which have no valid UTF-8 form.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return (ptrdiff_t)i;
        i += (size_t)len;
    }
    return -1;
}

// Counts the '\n' bytes before off, starting from 1, so a newline at off itself still belongs to
// the line it ends.
static int line_of_offset(const std::string &s, size_t off) {
    int line = 1;
    for (size_t i = 0; i < off && i < s.size(); i++) {
        if (s[i] == '\n') line++;
    }
    return line;
}

// The steps depend on their order: the byte order mark goes first so that a cookie comment starts
// the line, the cookie picks the decoder, and line ends are unified on the decoded text. With
// ignore_cookie the bytes are taken as UTF-8. out is written only at the end, once the text is
// complete.
void decode_source(const char *bytes, size_t len, bool ignore_cookie, Source &out) {
    std::string raw(bytes, len);
    bool bom = false;
    if (raw.size() >= 3 && (unsigned char)raw[0] == 0xEF && (unsigned char)raw[1] == 0xBB &&
        (unsigned char)raw[2] == 0xBF) {
        raw.erase(0, 3);
        bom = true;
    }
    // The Lexer's peek() returns '\0' past the end, so a null byte in the text could not be told
    // from the end by the code that uses it.
    if (raw.find('\0') != std::string::npos) {
        throw_syntax("source code cannot contain null bytes", Loc{});
    }
    std::string encoding = "utf-8";
    if (!ignore_cookie) {
        // Line ends are not unified yet, so '\r' and '\n' both have to end the line here.
        size_t eol1 = raw.find_first_of("\r\n");
        std::string_view first(raw.data(), eol1 == std::string::npos ? raw.size() : eol1);
        std::string cookie = find_cookie(first);
        int cookie_line = 1;
        if (cookie.empty() && eol1 != std::string::npos) {
            // "\r\n" is one line end and is skipped whole; otherwise the second line would look
            // empty and its cookie would be missed.
            size_t i = eol1 + ((raw[eol1] == '\r' && eol1 + 1 < raw.size() && raw[eol1 + 1] == '\n') ? 2 : 1);
            /* The second line counts only when the first is blank or a comment. */
            size_t k = 0;
            while (k < first.size() && (first[k] == ' ' || first[k] == '\t' || first[k] == '\f')) k++;
            if (k == first.size() || first[k] == '#') {
                size_t eol2 = raw.find_first_of("\r\n", i);
                std::string_view second(raw.data() + i, (eol2 == std::string::npos ? raw.size() : eol2) - i);
                cookie = find_cookie(second);
                cookie_line = 2;
            }
        }
        if (!cookie.empty()) {
            encoding = normalize_encoding(cookie);
            // The byte order mark already says UTF-8, so a cookie that names another encoding
            // contradicts it.
            if (bom && encoding != "utf-8") {
                throw_syntax(strformat("encoding problem: %s with BOM", cookie.c_str()),
                             Loc{cookie_line, 0, cookie_line, 0});
            }
        }
    }
    std::string text;
    if (encoding == "utf-8") {
        ptrdiff_t bad = invalid_utf8_at(raw);
        if (bad >= 0) {
            int line = line_of_offset(raw, (size_t)bad);
            throw_syntax(strformat("Non-UTF-8 code starting with '\\x%02x' on line %d, but no encoding declared",
                                   (unsigned char)raw[(size_t)bad], line),
                         Loc{line, 0, line, 0});
        }
        text = std::move(raw);
    } else if (encoding == "latin-1") {
        text.reserve(raw.size());
        // A Latin-1 byte value is its own code point: 0xE9 becomes C3 A9. Without the cast, bytes
        // above 0x7F could be negative as char and turn into huge code points.
        for (char c : raw) utf8_append(text, (unsigned char)c);
    } else {
        TalObject *u = TalUnicode_Decode(raw.data(), (Tal_ssize_t)raw.size(), encoding.c_str(), "strict");
        if (u == nullptr) {
            // Tested before the exception is fetched below; the answer picks between the "unknown
            // encoding" message and the one that quotes the decoder's error.
            bool unknown = TalErr_ExceptionMatches(TalExc_LookupError);
            TalObject *exc = TalErr_GetRaisedException();
            std::string detail;
            if (exc != nullptr) {
                TalObject *s = TalObject_Str(exc);
                if (s != nullptr) {
                    const char *t = TalUnicode_AsUTF8(s);
                    if (t != nullptr) detail = t;
                    Tal_DECREF(s);
                }
                TalErr_Clear();
                Tal_DECREF(exc);
            }
            if (unknown) throw_syntax("unknown encoding: " + encoding, Loc{});
            throw_syntax("(unicode error) " + detail, Loc{});
        }
        Tal_ssize_t n;
        const char *utf8 = TalUnicode_AsUTF8AndSize(u, &n);
        if (utf8 == nullptr) {
            Tal_DECREF(u);
            throw_pending();
        }
        // Copied before u is released, so text does not depend on the object's buffer.
        text.assign(utf8, (size_t)n);
        Tal_DECREF(u);
    }
    /* Universal newlines. */
    std::string norm;
    norm.reserve(text.size() + 1);
    // Both "\r\n" and a lone '\r' become one '\n': "a\r\nb\rc" ends up as "a\nb\nc\n" after the
    // next step.
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\r') {
            norm += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') i++;
        } else {
            norm += text[i];
        }
    }
    // Text that is not empty thus ends in '\n'. The unterminated-literal errors count on this when
    // they subtract one from line_ at the end of the input. Empty text stays empty.
    if (!norm.empty() && norm.back() != '\n') norm += '\n';
    out.text = std::move(norm);
    out.line_starts.clear();
    // Even empty text has one line start. No start is added after the final newline, so "a\nb\n"
    // gives 0 and 2.
    out.line_starts.push_back(0);
    for (size_t i = 0; i < out.text.size(); i++) {
        if (out.text[i] == '\n' && i + 1 < out.text.size()) out.line_starts.push_back((uint32_t)(i + 1));
    }
}

/* ---- the lexer ---------------------------------------------------------- */

namespace {

// Tells run() how to read on: Body and Spec are literal text for fstring_literal(), Expr is
// ordinary tokens. '{' pushes an Expr mode and the field's ':' turns that same entry into Spec, so
// one entry stands for the whole replacement field.
enum class ModeKind { Body, Expr, Spec };

/* One level of f-string nesting. */
struct Mode {
    ModeKind kind;
    // The quote and the two flags are copied into the mode of a replacement field, so that its
    // format spec can still recognise the closing quote of the string.
    char quote;
    bool triple;
    bool raw;
    size_t bracket_base; /* brackets open when the replacement field began */
    Loc start;           /* of the f-string */
};

// Keeps the whole opening token, so that a mismatch or a missing close can be reported at the
// place of the opening bracket.
struct Bracket {
    char ch;
    Token tok;
};

// Made for one pass over one source. It holds references to the source and the token list, so both
// must outlive it. The scanning methods start at pos_ and consume text through advance(), which
// keeps line_ and col_ in step with pos_; moving pos_ directly would put token locations off.
class Lexer {
public:
    Lexer(const Source &src, Tokens &out) : src_(src), s_(src.text), out_(out) {}

    void run();

private:
    const Source &src_;
    const std::string &s_;
    Tokens &out_;
    size_t pos_ = 0;
    int line_ = 1;
    int col_ = 0;
    bool at_line_start_ = true;
    // Set once the logical line has a token other than NEWLINE, INDENT or DEDENT. newline_token()
    // uses it to leave out the NEWLINE of a line without content.
    bool line_has_tokens_ = false;
    // Columns of the open blocks. The base entry 0 is not popped, so back() is valid. altindents_
    // holds the same levels measured with a tab as one column, and indentation() pushes and pops
    // the two together.
    std::vector<int> indents_{0};
    std::vector<int> altindents_{0};
    std::vector<Bracket> brackets_;
    std::vector<Mode> modes_;

    bool eof() const { return pos_ >= s_.size(); }
    // Returns '\0' past the end, so lookahead needs no bounds check of its own.
    char peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
    Loc here() const { return Loc{line_, col_, line_, col_}; }

    /* Consumes one code point, keeping line and column. */
    uint32_t advance() {
        size_t before = pos_;
        uint32_t cp = utf8_decode(s_, pos_);
        (void)before;
        if (cp == '\n') {
            line_++;
            col_ = 0;
        } else {
            col_++;
        }
        return cp;
    }

    // The token ends at the current position, so the text has to be consumed before the call.
    void emit(T type, size_t start, const Loc &start_loc) {
        Token t;
        t.type = type;
        t.loc = Loc{start_loc.lineno, start_loc.col, line_, col_};
        t.start = (uint32_t)start;
        t.end = (uint32_t)pos_;
        out_.toks.push_back(t);
        if (type != T::NEWLINE && type != T::INDENT && type != T::DEDENT) line_has_tokens_ = true;
    }

    [[noreturn]] void fail(const std::string &msg, const Loc &loc, ErrorClass cls = ErrorClass::Syntax) {
        throw SyntaxFailure{cls, msg, loc};
    }

    bool in_fstring_expr() const { return !modes_.empty() && modes_.back().kind == ModeKind::Expr; }
    bool at_field_level() const { return in_fstring_expr() && brackets_.size() == modes_.back().bracket_base; }

    void indentation();
    void end_of_input();
    void newline_token();
    void name_or_string();
    void string_literal(size_t start, const Loc &start_loc, std::string_view prefix);
    void fstring_literal();
    void number();
    void op();
    void open_bracket(char c, const Token &tok);
    void close_bracket(char c, const Loc &loc);
    bool prefix_valid(std::string_view prefix, bool &is_f, bool &is_raw) const;
    void invalid_character(uint32_t cp, const Loc &loc);
};

void Lexer::run() {
    for (;;) {
        // Comes before the other cases because in f-string text spaces, '#', quotes and newlines
        // have no ordinary token meaning.
        if (!modes_.empty() && modes_.back().kind != ModeKind::Expr) {
            fstring_literal();
            continue;
        }
        // Leading blanks count just at the start of a logical line. A newline inside brackets does
        // not set at_line_start_, so the lines after it are not measured.
        if (at_line_start_ && brackets_.empty() && modes_.empty()) {
            at_line_start_ = false;
            indentation();
            if (eof()) {
                end_of_input();
                return;
            }
        }
        while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\f')) advance();
        if (eof()) {
            end_of_input();
            return;
        }
        char c = peek();
        if (c == '#') {
            // The comment would run to the end of the line and swallow the closing quote of a
            // single-quoted f-string. In a triple-quoted one the field can go on in the next line.
            if (in_fstring_expr() && !modes_.back().triple) {
                fail("f-string expression part cannot include '#'", here());
            }
            while (!eof() && peek() != '\n') advance();
            continue;
        }
        if (c == '\n') {
            // Inside brackets or a replacement field a newline is mere space and the statement
            // goes on.
            if (brackets_.empty() && modes_.empty()) {
                newline_token();
                at_line_start_ = true;
            } else {
                advance();
            }
            continue;
        }
        if (c == '\\') {
            Loc at = here();
            advance();
            if (eof()) fail("unexpected EOF while parsing", at);
            // The newline must follow the backslash at once; even a space between them is an
            // error. Both are consumed without a NEWLINE token, which joins the two lines.
            if (peek() != '\n') fail("unexpected character after line continuation character", at);
            advance();
            if (eof()) fail("unexpected EOF while parsing", here());
            continue;
        }
        unsigned char uc = (unsigned char)c;
        // A byte from 0x80 up begins a non-ASCII code point. name_or_string() decodes it and
        // refuses it if it cannot start a name.
        if (uc >= 0x80 || isalpha(uc) || c == '_') {
            name_or_string();
            continue;
        }
        // ".5" is a number, while a '.' without a digit after it is left to op().
        if (isdigit(uc) || (c == '.' && isdigit((unsigned char)peek(1)))) {
            number();
            continue;
        }
        if (c == '\'' || c == '"') {
            string_literal(pos_, here(), std::string_view());
            continue;
        }
        op();
    }
}

// Measures the first line that has content and emits one INDENT, or one DEDENT for each block it
// closes. It measures twice, with tabs going to multiples of 8 and with a tab as one column, and
// both results must compare the same way with the open block. A tab gives 8 and 1; eight spaces on
// the next line give 8 and 8, which is a Tab error, as the two lines agree under one measure
// alone.
void Lexer::indentation() {
    for (;;) {
        int col = 0, altcol = 0;
        size_t start = pos_;
        Loc start_loc = here();
        while (!eof()) {
            char c = peek();
            if (c == ' ') {
                col++;
                altcol++;
            } else if (c == '\t') {
                // Goes to the next multiple of 8: two spaces and a tab give 8, and a second tab
                // gives 16.
                col = (col / 8 + 1) * 8;
                altcol++;
            } else if (c == '\f') {
                // A form feed starts the measuring afresh, so blanks before it do not count.
                col = altcol = 0;
            } else {
                break;
            }
            advance();
        }
        if (eof()) return;
        char c = peek();
        if (c == '#' || c == '\n') {
            /* A blank or comment-only line does not change the indentation. */
            while (!eof() && peek() != '\n') advance();
            // The newline is consumed without a token, and the loop goes on to measure the next
            // line.
            if (!eof()) advance();
            continue;
        }
        if (c == '\\' && peek(1) == '\n') {
            /* A line that only continues: keep the current indentation. */
            return;
        }
        if (col == indents_.back()) {
            if (altcol != altindents_.back()) {
                fail("inconsistent use of tabs and spaces in indentation", here(), ErrorClass::Tab);
            }
        } else if (col > indents_.back()) {
            if (altcol <= altindents_.back()) {
                fail("inconsistent use of tabs and spaces in indentation", here(), ErrorClass::Tab);
            }
            // The base entry counts too, so 99 nested blocks fit and the next one fails.
            if (indents_.size() >= 100) {
                fail("too many levels of indentation", here(), ErrorClass::Indentation);
            }
            indents_.push_back(col);
            altindents_.push_back(altcol);
            emit(T::INDENT, start, start_loc);
        } else {
            // With blocks at 0, 4 and 8, a line at column 4 closes one block and matches. A line
            // at column 6 also closes the block at 8, but then differs from 4 and fails below.
            while (indents_.size() > 1 && col < indents_.back()) {
                indents_.pop_back();
                altindents_.pop_back();
                Token t;
                t.type = T::DEDENT;
                t.loc = here();
                t.start = t.end = (uint32_t)pos_;
                out_.toks.push_back(t);
            }
            if (col != indents_.back()) {
                Loc at = here();
                at.end_col = at.col + 1;
                fail("unindent does not match any outer indentation level", at, ErrorClass::Indentation);
            }
            if (altcol != altindents_.back()) {
                fail("inconsistent use of tabs and spaces in indentation", here(), ErrorClass::Tab);
            }
        }
        return;
    }
}

void Lexer::newline_token() {
    size_t start = pos_;
    Loc loc = here();
    advance();
    // Built by hand because advance() has already moved to the next line; emit() would place the
    // token's end there.
    Token t;
    t.type = T::NEWLINE;
    t.loc = Loc{loc.lineno, loc.col, loc.lineno, loc.col + 1};
    t.start = (uint32_t)start;
    t.end = (uint32_t)pos_;
    if (line_has_tokens_) out_.toks.push_back(t);
    line_has_tokens_ = false;
}

void Lexer::end_of_input() {
    if (!modes_.empty()) {
        // The f-string is reported before open brackets, since an unfinished field may leave
        // brackets open as well. front() is the outermost f-string.
        const Mode &m = modes_.front();
        fail(strformat(m.triple ? "unterminated triple-quoted f-string literal (detected at line %d)"
                                : "unterminated f-string literal (detected at line %d)",
                       line_ - 1 > 0 ? line_ - 1 : 1),
             m.start);
    }
    if (!brackets_.empty()) {
        // The list takes the open brackets from the outermost inwards, while the error names the
        // innermost.
        for (const Bracket &b : brackets_) out_.unclosed.push_back(b.tok);
        const Bracket &b = brackets_.back();
        fail(strformat("'%c' was never closed", b.ch), b.tok.loc);
    }
    if (line_has_tokens_) {
        Token t;
        t.type = T::NEWLINE;
        t.loc = here();
        t.loc.end_col = t.loc.col + 1;
        t.start = t.end = (uint32_t)pos_;
        out_.toks.push_back(t);
        line_has_tokens_ = false;
    }
    // Closes the blocks still open, so that INDENT and DEDENT tokens balance before ENDMARKER. The
    // NEWLINE above has to come first to end the last statement.
    while (indents_.size() > 1) {
        indents_.pop_back();
        Token t;
        t.type = T::DEDENT;
        t.loc = here();
        t.start = t.end = (uint32_t)pos_;
        out_.toks.push_back(t);
    }
    Token t;
    t.type = T::ENDMARKER;
    t.loc = here();
    t.start = t.end = (uint32_t)pos_;
    out_.toks.push_back(t);
}

// Each path ends in fail(), so this does not return. name_or_string() relies on that: it goes on
// to read a name right after the call.
void Lexer::invalid_character(uint32_t cp, const Loc &loc) {
    Loc at = loc;
    at.end_col = at.col + 1;
    if (cp < 128 || !_TalUnicode_IsPrintable(cp)) {
        if (cp < 128 && isprint((int)cp)) fail("invalid syntax", at);
        fail(strformat("invalid non-printable character U+%04X", cp), at);
    }
    std::string ch;
    utf8_append(ch, cp);
    fail(strformat("invalid character '%s' (U+%04X)", ch.c_str(), cp), at);
}

// Letters may be in either case, but none may repeat. r goes with b or f, b and f exclude each
// other, and u stands alone: "Rb" passes, "ub", "bf" and "rr" do not. The two results are set only
// when the prefix is valid.
bool Lexer::prefix_valid(std::string_view prefix, bool &is_f, bool &is_raw) const {
    bool r = false, b = false, u = false, f = false;
    for (char c : prefix) {
        switch (tolower((unsigned char)c)) {
        case 'r':
            if (r) return false;
            r = true;
            break;
        case 'b':
            if (b) return false;
            b = true;
            break;
        case 'u':
            if (u) return false;
            u = true;
            break;
        case 'f':
            if (f) return false;
            f = true;
            break;
        default:
            return false;
        }
    }
    if (u && (r || b || f)) return false;
    if (b && f) return false;
    is_f = f;
    is_raw = r;
    return true;
}

void Lexer::name_or_string() {
    size_t start = pos_;
    Loc start_loc = here();
    // Decodes ahead without moving, so an invalid character is reported at its own position.
    size_t probe = pos_;
    uint32_t cp = utf8_decode(s_, probe);
    if (!is_id_start(cp)) invalid_character(cp, start_loc);
    advance();
    while (!eof()) {
        size_t p = pos_;
        uint32_t c = utf8_decode(s_, p);
        if (!is_id_continue(c)) break;
        advance();
    }
    std::string_view text(s_.data() + start, pos_ - start);
    // The length is just a quick filter; prefix_valid() decides. A refused prefix is an ordinary
    // name: bf"x" gives NAME, and the string follows as a token of its own.
    if ((peek() == '\'' || peek() == '"') && text.size() <= 3) {
        bool is_f = false, is_raw = false;
        if (prefix_valid(text, is_f, is_raw)) {
            if (is_f) {
                char q = peek();
                bool triple = peek(1) == q && peek(2) == q;
                advance();
                if (triple) {
                    advance();
                    advance();
                }
                emit(T::FSTRING_START, start, start_loc);
                // The token just emitted covers the prefix and the opening quotes. The Body mode
                // makes run() call fstring_literal() next.
                modes_.push_back(Mode{ModeKind::Body, q, triple, is_raw, 0, start_loc});
                return;
            }
            string_literal(start, start_loc, text);
            return;
        }
    }
    auto kw = keyword_map().find(text);
    emit(kw != keyword_map().end() ? kw->second : T::NAME, start, start_loc);
}

// Finds where the literal ends but decodes no escapes; the token spans prefix, quotes and
// contents. start lies before pos_ when there is a prefix, because the caller has consumed it.
void Lexer::string_literal(size_t start, const Loc &start_loc, std::string_view prefix) {
    (void)prefix;
    char q = peek();
    bool triple = peek(1) == q && peek(2) == q;
    advance();
    if (triple) {
        advance();
        advance();
    }
    for (;;) {
        if (eof()) {
            // After a final newline line_ is one past the last real line, hence the subtraction.
            int detected = line_ > 1 && (s_.empty() || s_.back() == '\n') ? line_ - 1 : line_;
            fail(strformat(triple ? "unterminated triple-quoted string literal (detected at line %d)"
                                  : "unterminated string literal (detected at line %d)",
                           detected),
                 start_loc);
        }
        char c = peek();
        // The backslash takes the next character with it, so an escaped quote does not close the
        // string and an escaped newline does not break a single-quoted one. This holds for raw
        // strings too, as the prefix plays no part here.
        if (c == '\\') {
            advance();
            if (eof()) continue;
            advance();
            continue;
        }
        if (c == '\n' && !triple) {
            fail(strformat("unterminated string literal (detected at line %d)", line_), start_loc);
        }
        if (c == q) {
            if (!triple) {
                advance();
                break;
            }
            // One or two quotes inside a triple-quoted string are plain text.
            if (peek(1) == q && peek(2) == q) {
                advance();
                advance();
                advance();
                break;
            }
        }
        advance();
    }
    emit(T::STRING, start, start_loc);
}

/* Literal text of an f-string body or format spec, up to a replacement
   field, the end of the format specifier, or the closing quote. */
void Lexer::fstring_literal() {
    // m refers to an element of modes_, so it must not be used after a push or pop. The branches
    // below that do either return at once.
    Mode &m = modes_.back();
    size_t start = pos_;
    Loc start_loc = here();
    // Adds the text from start up to end_pos as a FSTRING_MIDDLE token. Empty text adds nothing,
    // so f"{x}" has no such token.
    auto flush_middle = [&](size_t end_pos, const Loc &end_loc) {
        if (end_pos > start) {
            Token t;
            t.type = T::FSTRING_MIDDLE;
            t.loc = Loc{start_loc.lineno, start_loc.col, end_loc.lineno, end_loc.col};
            t.start = (uint32_t)start;
            t.end = (uint32_t)end_pos;
            out_.toks.push_back(t);
            line_has_tokens_ = true;
        }
    };
    for (;;) {
        if (eof()) {
            fail(strformat(m.triple ? "unterminated triple-quoted f-string literal (detected at line %d)"
                                    : "unterminated f-string literal (detected at line %d)",
                           line_ > 1 ? line_ - 1 : 1),
                 m.start);
        }
        char c = peek();
        bool closing = c == m.quote && (!m.triple || (peek(1) == m.quote && peek(2) == m.quote));
        if (closing) {
            // The quote comes while a replacement field is still open, so its '}' is what is
            // missing.
            if (m.kind == ModeKind::Spec) fail("f-string: expecting '}'", here());
            flush_middle(pos_, here());
            size_t qstart = pos_;
            Loc qloc = here();
            for (int k = 0; k < (m.triple ? 3 : 1); k++) advance();
            emit(T::FSTRING_END, qstart, qloc);
            modes_.pop_back();
            return;
        }
        if (c == '\n' && !m.triple) {
            if (m.kind == ModeKind::Spec) fail("f-string: expecting '}'", here());
            fail(strformat("unterminated f-string literal (detected at line %d)", line_), m.start);
        }
        if (c == '\\') {
            if (!m.raw && peek(1) == 'N' && peek(2) == '{') {
                /* A named escape: its braces are not a replacement field. */
                advance();
                advance();
                while (!eof() && peek() != '}' && peek() != m.quote && peek() != '\n') advance();
                if (peek() == '}') advance();
                continue;
            }
            advance();
            // A brace after a backslash is left for the next turn, where it keeps its meaning as a
            // field or a doubled brace. Other characters, the quote among them, are skipped with
            // the backslash.
            if (!eof() && peek() != '{' && peek() != '}') advance();
            continue;
        }
        if (c == '{') {
            // Of a doubled brace the first stays in the current token and the second is dropped:
            // f"a{{b" gives the texts "a{" and "b". In a format spec '{' opens a nested field
            // instead.
            if (m.kind == ModeKind::Body && peek(1) == '{') {
                advance();
                flush_middle(pos_, here());
                advance();
                start = pos_;
                start_loc = here();
                continue;
            }
            flush_middle(pos_, here());
            size_t bstart = pos_;
            Loc bloc = here();
            advance();
            emit(T::LBRACE, bstart, bloc);
            // Records how many brackets were open before the field. The field's own '{' is not
            // pushed on brackets_, so an equal count means the field's top level.
            Mode field{ModeKind::Expr, m.quote, m.triple, m.raw, brackets_.size(), m.start};
            modes_.push_back(field);
            return;
        }
        if (c == '}') {
            if (m.kind == ModeKind::Body) {
                if (peek(1) == '}') {
                    advance();
                    flush_middle(pos_, here());
                    advance();
                    start = pos_;
                    start_loc = here();
                    continue;
                }
                Loc at = here();
                at.end_col = at.col + 1;
                fail("f-string: single '}' is not allowed", at);
            }
            flush_middle(pos_, here());
            // In a format spec '}' ends the whole field, since op() turned the field's Expr entry
            // into this Spec one. Popping it returns to the enclosing text.
            size_t bstart = pos_;
            Loc bloc = here();
            advance();
            emit(T::RBRACE, bstart, bloc);
            modes_.pop_back();
            return;
        }
        advance();
    }
}

// Checks the form and the extent of a literal without computing its value. Prefixed literals are
// finished in the first branch; the others are read as integer part, fraction, exponent and
// imaginary suffix, in that order.
void Lexer::number() {
    size_t start = pos_;
    Loc start_loc = here();
    auto fail_here = [&](const char *msg) {
        // The error covers the literal from its start through the offending character, hence the +
        // 1.
        Loc at{start_loc.lineno, start_loc.col, line_, col_ + 1};
        fail(msg, at);
    };
    // A character that could continue a name may not touch the literal, so "12abc" and "1if" are
    // errors and are not split in two.
    auto id_char_follows = [&]() {
        if (eof()) return false;
        size_t p = pos_;
        return is_id_continue(utf8_decode(s_, p));
    };
    auto digits = [&](int (*is_digit)(int), const char *err) {
        /* One or more digits, single underscores between them. */
        for (;;) {
            while (is_digit((unsigned char)peek())) advance();
            if (peek() != '_') return;
            // An underscore must have a digit after it: "1_000" passes, "1_" and "1__0" fail.
            advance();
            if (!is_digit((unsigned char)peek())) fail_here(err);
        }
    };
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X' || peek(1) == 'o' || peek(1) == 'O' || peek(1) == 'b' ||
                          peek(1) == 'B')) {
        char kind = (char)tolower((unsigned char)peek(1));
        advance();
        advance();
        static int (*const hexd)(int) = isxdigit;
        // A lambda without captures converts to a plain function pointer, so the three tests share
        // one type and can be chosen at run time.
        static int (*const octd)(int) = [](int c) { return (c >= '0' && c <= '7') ? 1 : 0; };
        static int (*const bind)(int) = [](int c) { return (c == '0' || c == '1') ? 1 : 0; };
        int (*is_digit)(int) = kind == 'x' ? hexd : kind == 'o' ? octd : bind;
        const char *err = kind == 'x'   ? "invalid hexadecimal literal"
                          : kind == 'o' ? "invalid octal literal"
                                        : "invalid binary literal";
        // One underscore may stand right after the prefix, as in 0x_ff.
        if (peek() == '_') advance();
        if (!is_digit((unsigned char)peek())) {
            if (kind != 'x' && isdigit((unsigned char)peek())) {
                fail_here(strformat("invalid digit '%c' in %s literal", peek(), kind == 'o' ? "octal" : "binary")
                              .c_str());
            }
            fail_here(err);
        }
        digits(is_digit, err);
        // In "0o18" digits() stops at the 8, which gets a message naming the digit instead of the
        // general one.
        if (kind != 'x' && isdigit((unsigned char)peek())) {
            fail_here(
                strformat("invalid digit '%c' in %s literal", peek(), kind == 'o' ? "octal" : "binary").c_str());
        }
        if (id_char_follows()) fail_here(err);
        emit(T::NUMBER, start, start_loc);
        return;
    }
    static int (*const decd)(int) = isdigit;
    bool is_float = false;
    // A literal such as ".5" has no integer part; run() has already seen the digit after the
    // point.
    if (peek() != '.') {
        bool leading_zero = peek() == '0';
        digits(decd, "invalid decimal literal");
        if (leading_zero) {
            bool nonzero = false;
            // "007" is refused, while "00" and "0_0" are plain zero. "007.5", "007e1" and "007j"
            // pass, because the rule is for integers.
            for (size_t i = start; i < pos_; i++) {
                if (s_[i] != '0' && s_[i] != '_') nonzero = true;
            }
            char n = peek();
            if (nonzero && n != '.' && n != 'e' && n != 'E' && n != 'j' && n != 'J') {
                Loc at{start_loc.lineno, start_loc.col, line_, col_};
                fail(
                    "leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal integers",
                    at);
            }
        }
    }
    if (peek() == '.') {
        is_float = true;
        advance();
        // Digits after the point are optional, so "1." is complete.
        if (isdigit((unsigned char)peek())) digits(decd, "invalid decimal literal");
    }
    if (peek() == 'e' || peek() == 'E') {
        is_float = true;
        advance();
        if (peek() == '+' || peek() == '-') advance();
        // The exponent needs at least one digit: "1e" and "1e+" fail.
        if (!isdigit((unsigned char)peek())) fail_here("invalid decimal literal");
        digits(decd, "invalid decimal literal");
    }
    (void)is_float;
    if (peek() == 'j' || peek() == 'J') {
        advance();
        if (id_char_follows()) fail_here("invalid imaginary literal");
    } else if (id_char_follows()) {
        fail_here("invalid decimal literal");
    }
    emit(T::NUMBER, start, start_loc);
}

void Lexer::open_bracket(char c, const Token &tok) {
    // Up to 200 brackets may be open at once, counted across nested f-string fields.
    if (brackets_.size() >= 200) fail("too many nested parentheses", tok.loc);
    brackets_.push_back(Bracket{c, tok});
}

void Lexer::close_bracket(char c, const Loc &loc) {
    // Inside a replacement field only brackets opened within it can be closed. In (f"{a)}" the ')'
    // is reported as unmatched and does not close the outer '('.
    size_t base = modes_.empty() ? 0 : (in_fstring_expr() ? modes_.back().bracket_base : 0);
    if (brackets_.size() <= base) {
        fail(strformat("unmatched '%c'", c), loc);
    }
    char open = brackets_.back().ch;
    char want = open == '(' ? ')' : open == '[' ? ']' : '}';
    if (c != want) {
        const Token &ot = brackets_.back().tok;
        // The line is named only when the opening bracket is on another one.
        if (ot.loc.lineno != loc.lineno) {
            fail(strformat("closing parenthesis '%c' does not match opening parenthesis '%c' on line %d", c, open,
                           ot.loc.lineno),
                 loc);
        }
        fail(strformat("closing parenthesis '%c' does not match opening parenthesis '%c'", c, open), loc);
    }
    brackets_.pop_back();
}

void Lexer::op() {
    size_t start = pos_;
    Loc start_loc = here();
    char c = peek();
    // An equal count means that no bracket is open inside the field. In f"{x[1:2]:>4}" the first
    // ':' has '[' open and is an ordinary operator; the second starts the format spec.
    if (in_fstring_expr() && brackets_.size() == modes_.back().bracket_base) {
        /* At the level of a replacement field: ':' starts the format spec,
           '}' ends the field, a lone '!' starts a conversion. */
        if (c == ':') {
            advance();
            emit(T::COLON, start, start_loc);
            modes_.back().kind = ModeKind::Spec;
            return;
        }
        if (c == '}') {
            advance();
            emit(T::RBRACE, start, start_loc);
            modes_.pop_back();
            return;
        }
        // "!=" is left to the operator table, so comparisons still work in a field.
        if (c == '!' && peek(1) != '=') {
            advance();
            emit(T::EXCLAMATION, start, start_loc);
            return;
        }
    }
    const OperatorEntry *best = nullptr;
    // Goes through the whole table and keeps the longest match, so the result does not depend on
    // the order of the entries.
    for (const OperatorEntry &e : operator_table) {
        size_t n = strlen(e.text);
        if ((best == nullptr || n > strlen(best->text)) && s_.compare(pos_, n, e.text) == 0) best = &e;
    }
    // A lone '!' has a meaning only at field level, handled above. Elsewhere it goes on to
    // invalid_character() and gives "invalid syntax".
    if (best != nullptr && best->type != T::EXCLAMATION) {
        size_t len = strlen(best->text);
        for (size_t k = 0; k < len; k++) advance();
        Token t;
        t.type = best->type;
        t.loc = Loc{start_loc.lineno, start_loc.col, line_, col_};
        t.start = (uint32_t)start;
        t.end = (uint32_t)pos_;
        // The bracket checks run before the token is added, so a bracket they refuse does not get
        // into the list.
        if (best->type == T::LPAR || best->type == T::LSQB || best->type == T::LBRACE) {
            open_bracket(c, t);
        } else if (best->type == T::RPAR || best->type == T::RSQB || best->type == T::RBRACE) {
            close_bracket(c, t.loc);
        }
        out_.toks.push_back(t);
        line_has_tokens_ = true;
        return;
    }
    size_t p = pos_;
    invalid_character(utf8_decode(s_, p), start_loc);
}

}  // namespace

// Clears what an earlier run left, so out can be used again. The list ends in ENDMARKER on success
// and in ERRORTOKEN after a syntax error; out.error is set just in the second case, so failed has
// to be checked first.
void tokenize(const Source &src, Tokens &out) {
    out.toks.clear();
    out.unclosed.clear();
    out.failed = false;
    Lexer lexer(src, out);
    try {
        lexer.run();
    } catch (SyntaxFailure &f) {
        out.failed = true;
        out.error = f;
        Token t;
        t.type = T::ERRORTOKEN;
        t.loc = f.loc;
        // The error token is empty and sits at the end of the last good token, while its loc
        // points to the error.
        t.start = t.end = out.toks.empty() ? 0 : out.toks.back().end;
        out.toks.push_back(t);
    }
}

}  // namespace talc
