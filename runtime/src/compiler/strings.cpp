/* The parser, part three: numbers, string and bytes literals with their
   escapes, implicit concatenation and f-strings. Part of libtalvo3.14
   (see parser.h). */
#include "compiler/parser.h"
#include "internal/unicode.h"

namespace talc {

/* The parts of adjacent literals being joined into one value. */
struct StringBuilder {
    Parser &p;
    // Kind of the literals joined so far; meaningful only once started is set.
    bool is_bytes = false;
    // Decides the result of strings(): a JoinedStr when set, even if the f-string has no fields,
    // otherwise a plain Constant.
    bool has_fstring = false;
    // Set by the first literal. Without it, a leading b'...' would clash with the default is_bytes
    // of false and be reported as mixed.
    bool started = false;
    std::u32string text; /* pending literal text */
    Loc text_loc;        /* where the pending text started */
    std::string bytes;
    // Finished constants and replacement fields in source order; pending text must be flushed
    // before a field is added.
    std::vector<Expr *> parts;

    explicit StringBuilder(Parser &parser) : p(parser) {}

    // Must be called before text is appended. Only the first piece that adds text fixes the start,
    // so in '' 'a' the location is that of the second literal.
    void note_text_start(const Loc &loc) {
        if (text.empty()) text_loc = loc;
    }

    // Turns the pending text into one Constant that ends where end begins: only the starting line
    // and column of end are used. Empty text adds no part, so "{a}{b}" has no empty constant
    // between its fields.
    void flush(const Loc &end) {
        if (text.empty()) return;
        // Kind 4 means four bytes per character, matching the units of a u32string.
        TalObject *s = TalUnicode_FromKindAndData(4, text.data(), (Tal_ssize_t)text.size());
        if (s == nullptr) throw_pending();
        Expr *c = p.new_expr(ExprKind::Constant, Loc{text_loc.lineno, text_loc.col, end.lineno, end.col});
        c->constant.value = p.arena_.keep(s);
        parts.push_back(c);
        text.clear();
    }
};

/* ---- numbers ------------------------------------------------------------ */

Expr *Parser::number(const Token &t) {
    std::string s;
    for (char c : text(t)) {
        if (c != '_') s += c;
    }
    // 'j' is not a digit in any base, so a trailing one can only mark an imaginary literal. It is
    // removed before conversion: "3j" becomes 3.0 and then complex(0, 3).
    bool imaginary = !s.empty() && (s.back() == 'j' || s.back() == 'J');
    if (imaginary) s.pop_back();
    // The prefix must be known before the search for an exponent, or the 'e' in 0x1e would make it
    // a float.
    bool prefixed = s.size() > 1 && s[0] == '0' && strchr("xXoObB", s[1]) != nullptr;
    bool is_float = !prefixed && s.find_first_of(".eE") != std::string::npos;
    TalObject *value;
    if (imaginary || is_float) {
        char *end = nullptr;
        double d = TalOS_string_to_double(s.c_str(), &end, nullptr);
        // -1.0 is also the converter's error value, so the error indicator has to be checked too.
        if (d == -1.0 && TalErr_Occurred()) throw_pending();
        value = imaginary ? TalComplex_FromDoubles(0.0, d) : TalFloat_FromDouble(d);
    } else {
        // Base 0 lets the converter take the base from the prefix.
        value = TalLong_FromString(s.c_str(), nullptr, 0);
        // A ValueError, such as the one for too many decimal digits, is turned into a syntax error
        // at the literal. Its text is copied out and both references are dropped before error()
        // leaves the function.
        if (value == nullptr && TalErr_ExceptionMatches(TalExc_ValueError)) {
            TalObject *exc = TalErr_GetRaisedException();
            std::string msg;
            TalObject *str = TalObject_Str(exc);
            if (str != nullptr) {
                const char *u = TalUnicode_AsUTF8(str);
                if (u != nullptr) msg = u;
                Tal_DECREF(str);
            }
            // Also clears an exception left by a failed conversion of the message, in which case
            // msg stays empty.
            TalErr_Clear();
            Tal_DECREF(exc);
            error(msg + " - Consider hexadecimal for huge integer literals to avoid decimal conversion limits.",
                  t.loc);
        }
    }
    Expr *e = new_expr(ExprKind::Constant, t.loc);
    e->constant.value = arena_.keep(value);
    return e;
}

/* ---- escapes ------------------------------------------------------------ */

void Parser::warn_syntax(const std::string &msg, const Loc &loc) {
    TalObject *m = TalUnicode_FromStringAndSize(msg.data(), (Tal_ssize_t)msg.size());
    if (m == nullptr) throw_pending();
    int rc = TalErr_WarnExplicitObject(TalExc_SyntaxWarning, m, filename_, loc.lineno, nullptr, nullptr);
    Tal_DECREF(m);
    // A negative result means that an exception is set. If warning filters turned the
    // SyntaxWarning into an exception, it is replaced by a syntax error with a full location;
    // other exceptions are passed on as they are.
    if (rc < 0) {
        if (TalErr_ExceptionMatches(TalExc_SyntaxWarning)) {
            TalErr_Clear();
            error(msg, loc);
        }
        throw_pending();
    }
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Decodes the body of a literal (the text between its quotes, or an
   f-string's literal part) into text or bytes. The token gives the
   location of messages and warnings. */
void Parser::decode_literal(const Token &t, std::string_view body, bool raw, bool is_bytes, std::u32string *text,
                            std::string *bytes) {
    /* Offset of the body in the source, to place warnings on their line. */
    size_t body_offset = (size_t)(body.data() - src_.text.data());
    // Counts newlines from the start of the token up to offset i of the body, so an escape on the
    // third line of a triple-quoted string is reported there. body must therefore be a view into
    // src_.text, not a copy.
    auto line_of = [&](size_t i) {
        int line = t.loc.lineno;
        for (size_t k = t.start; k < body_offset + i && k < src_.text.size(); k++) {
            if (src_.text[k] == '\n') line++;
        }
        return line;
    };
    // Limits the invalid-escape warnings to one for each call, however many bad escapes the body
    // has.
    bool warned = false;
    auto put = [&](uint32_t cp) {
        if (is_bytes) {
            *bytes += (char)cp;
        } else {
            *text += (char32_t)cp;
        }
    };
    auto unicode_error = [&](const char *what, size_t from, size_t to) {
        error(strformat("(unicode error) 'unicodeescape' codec can't decode bytes in position %zu-%zu: %s", from,
                        to, what),
              t.loc);
    };
    size_t i = 0, n = body.size();
    while (i < n) {
        char c = body[i];
        if (c != '\\' || raw) {
            if (is_bytes) {
                // Applies to raw bytes too; a non-ASCII character after a backslash is caught in
                // the invalid-escape branch instead.
                if ((unsigned char)c >= 0x80) error("bytes can only contain ASCII literal characters", t.loc);
                *bytes += c;
                i++;
            } else {
                *text += (char32_t)utf8_decode(body, i);
            }
            continue;
        }
        size_t esc = i;
        i++;
        // Happens when the literal part ends in a backslash, as in f"\{x}": the backslash is kept
        // and the warning names the source character that follows the body.
        if (i >= n) {
            /* A backslash right before a replacement field of an f-string. */
            put('\\');
            char nextc = body_offset + n < src_.text.size() ? src_.text[body_offset + n] : '{';
            if (!warned) {
                warned = true;
                warn_syntax(
                    strformat("\"\\%c\" is an invalid escape sequence. Such sequences will not work in the "
                              "future. Did you mean \"\\\\%c\"? A raw string is also an option.",
                              nextc, nextc),
                    Loc{line_of(esc), t.loc.col, line_of(esc), t.loc.col});
            }
            break;
        }
        char e = body[i++];
        switch (e) {
        // A backslash before a newline joins the lines and adds nothing.
        case '\n':
            break;
        case '\\':
            put('\\');
            break;
        case '\'':
            put('\'');
            break;
        case '"':
            put('"');
            break;
        case 'a':
            put(7);
            break;
        case 'b':
            put(8);
            break;
        case 'f':
            put(12);
            break;
        case 'n':
            put(10);
            break;
        case 'r':
            put(13);
            break;
        case 't':
            put(9);
            break;
        case 'v':
            put(11);
            break;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7': {
            uint32_t v = (uint32_t)(e - '0');
            int count = 1;
            // Takes at most three octal digits: "\1234" is octal 123, which is 83 or 'S', followed
            // by a literal '4'.
            while (count < 3 && i < n && body[i] >= '0' && body[i] <= '7') {
                v = v * 8 + (uint32_t)(body[i] - '0');
                i++;
                count++;
            }
            // Three digits reach 0777, or 511, which is more than a byte holds. Such values only
            // cause a warning: "\400" is U+0100 in text, while in bytes the mask leaves 0.
            if (v > 0377 && !warned) {
                warned = true;
                std::string digits(body.substr(esc + 1, (size_t)count));
                warn_syntax(strformat("\"\\%s\" is an invalid octal escape sequence. Such sequences will not work "
                                      "in the future. Did you mean \"\\\\%s\"? A raw string is also an option.",
                                      digits.c_str(), digits.c_str()),
                            Loc{line_of(esc), t.loc.col, line_of(esc), t.loc.col});
            }
            put(is_bytes ? (v & 0xFF) : v);
            break;
        }
        case 'x': {
            // Exactly two digits are required, and the bounds tests make a body that ends early
            // count as a bad digit.
            int h1 = i < n ? hex_value(body[i]) : -1;
            int h2 = i + 1 < n ? hex_value(body[i + 1]) : -1;
            if (h1 < 0 || h2 < 0) {
                if (is_bytes) error(strformat("(value error) invalid \\x escape at position %zu", esc), t.loc);
                // The reported range ends at the last character that was still valid: for "\x4" at
                // the start of the body it is 0-2.
                unicode_error("truncated \\xXX escape", esc, (h1 < 0 ? i : i + 1) - 1);
            }
            put((uint32_t)(h1 * 16 + h2));
            i += 2;
            break;
        }
        case 'u':
        case 'U':
            if (!is_bytes) {
                int digits = e == 'u' ? 4 : 8;
                uint32_t v = 0;
                for (int k = 0; k < digits; k++) {
                    int h = i < n ? hex_value(body[i]) : -1;
                    if (h < 0) {
                        unicode_error(e == 'u' ? "truncated \\uXXXX escape" : "truncated \\UXXXXXXXX escape", esc,
                                      i > esc ? i - 1 : esc);
                    }
                    v = v * 16 + (uint32_t)h;
                    i++;
                }
                if (v > 0x10FFFF) unicode_error("illegal Unicode character", esc, i - 1);
                put(v);
                break;
            }
            goto invalid;
        case 'N':
            if (!is_bytes) {
                _TalUnicode_NameCAPI *capi = _TalUnicode_GetNameCAPI();
                if (capi == nullptr) {
                    error("(unicode error) \\N escapes not supported (can't load chardb module)", t.loc);
                }
                if (i >= n || body[i] != '{') unicode_error("malformed \\N character escape", esc, i);
                size_t name_start = i + 1;
                size_t close = body.find('}', name_start);
                // Rejects both a missing '}' and an empty name "\N{}".
                if (close == std::string_view::npos || close == name_start) {
                    unicode_error("malformed \\N character escape", esc,
                                  close == std::string_view::npos ? n - 1 : close);
                }
                Tal_UCS4 code;
                std::string name(body.substr(name_start, close - name_start));
                if (!capi->getcode(name.c_str(), (int)name.size(), &code, 0)) {
                    unicode_error("unknown Unicode character name", esc, close);
                }
                put(code);
                i = close + 1;
                break;
            }
            goto invalid;
        default:
        invalid : {
            // Steps back to the character after the backslash and decodes it again, because e is
            // only its first byte when the character is not ASCII. Backslash and character both
            // stay in the value: "\d" gives two characters.
            size_t at = i - 1;
            uint32_t cp = utf8_decode(body, at);
            i = at;
            put('\\');
            if (is_bytes) {
                if (cp >= 0x80) error("bytes can only contain ASCII literal characters", t.loc);
                *bytes += (char)cp;
            } else {
                *text += (char32_t)cp;
            }
            if (!warned) {
                warned = true;
                std::string ch;
                utf8_append(ch, cp);
                warn_syntax(
                    strformat("\"\\%s\" is an invalid escape sequence. Such sequences will not work in the "
                              "future. Did you mean \"\\\\%s\"? A raw string is also an option.",
                              ch.c_str(), ch.c_str()),
                    Loc{line_of(esc), t.loc.col, line_of(esc), t.loc.col});
            }
            break;
        }
        }
    }
}

/* ---- strings ------------------------------------------------------------ */

/* Splits a STRING token into its prefix flags and the text between the
   quotes. */
static std::string_view literal_body(std::string_view tok, bool &raw, bool &is_bytes) {
    size_t i = 0;
    raw = is_bytes = false;
    while (i < tok.size() && tok[i] != '\'' && tok[i] != '"') {
        char c = (char)tolower((unsigned char)tok[i]);
        if (c == 'r') raw = true;
        if (c == 'b') is_bytes = true;
        i++;
    }
    char q = tok[i];
    // Triple quotes need at least six characters from the first quote on, so '' is an empty
    // single-quoted literal and not the start of a triple one. For rb'''x''' i is 2, qlen is 3 and
    // the body is the one character at 5.
    size_t qlen = (i + 2 < tok.size() && tok[i + 1] == q && tok[i + 2] == q && tok.size() - i >= 6) ? 3 : 1;
    return tok.substr(i + qlen, tok.size() - i - 2 * qlen);
}

// Joins adjacent literals into one node. Text runs on across tokens, so 'a' f'b{x}' gives a
// JoinedStr of the constant "ab" and the field x.
Expr *Parser::strings() {
    Loc start = cur().loc;
    StringBuilder sb(*this);
    while (at(T::STRING) || at(T::FSTRING_START)) {
        if (at(T::STRING)) {
            const Token &t = next();
            bool raw, is_bytes;
            std::string_view body = literal_body(text(t), raw, is_bytes);
            // An f-string leaves is_bytes false, so this also rejects a bytes literal that follows
            // one.
            if (sb.started && is_bytes != sb.is_bytes) error("cannot mix bytes and nonbytes literals", t.loc);
            sb.started = true;
            sb.is_bytes = is_bytes;
            if (!is_bytes) sb.note_text_start(t.loc);
            decode_literal(t, body, raw, is_bytes, &sb.text, &sb.bytes);
        } else {
            if (sb.started && sb.is_bytes) error("cannot mix bytes and nonbytes literals", cur().loc);
            sb.started = true;
            fstring(sb);
        }
    }
    Loc loc = from(start);
    if (sb.is_bytes) {
        Expr *e = new_expr(ExprKind::Constant, loc);
        e->constant.value = arena_.keep(TalBytes_FromStringAndSize(sb.bytes.data(), (Tal_ssize_t)sb.bytes.size()));
        return e;
    }
    // The constant is built here and not by flush(), which would drop the empty text of ''.
    if (!sb.has_fstring) {
        Expr *e = new_expr(ExprKind::Constant, loc);
        e->constant.value =
            arena_.keep(TalUnicode_FromKindAndData(4, sb.text.data(), (Tal_ssize_t)sb.text.size()));
        return e;
    }
    // flush() reads the start of the location it gets, so the end of the whole expression is
    // passed as a start.
    sb.flush(Loc{loc.end_lineno, loc.end_col, loc.end_lineno, loc.end_col});
    Expr *e = new_expr(ExprKind::JoinedStr, loc);
    e->joined.values = seq(sb.parts);
    return e;
}

void Parser::fstring(StringBuilder &sb) {
    const Token &st = next();
    sb.has_fstring = true;
    // The start token holds the prefix, so an 'r' there makes the literal parts of this f-string
    // raw.
    bool raw = false;
    for (char c : text(st)) {
        if (c == 'r' || c == 'R') raw = true;
    }
    for (;;) {
        if (at(T::FSTRING_MIDDLE)) {
            const Token &t = next();
            sb.note_text_start(t.loc);
            decode_literal(t, text(t), raw, false, &sb.text, nullptr);
        } else if (at(T::LBRACE)) {
            Expr *field = fstring_field(sb);
            sb.parts.push_back(field);
        } else if (at(T::FSTRING_END)) {
            next();
            return;
        } else if (at(T::ERRORTOKEN)) {
            throw tokens_.error;
        } else {
            invalid_syntax();
        }
    }
}

/* A replacement field "{expr[=][!c][:spec]}". Debug text ("expr=") goes
   into the surrounding literal text. */
Expr *Parser::fstring_field(StringBuilder &outer) {
    const Token &lb = next();
    // Catches "{}", "{!r}" and "{:x}" before the expression parser can give a less helpful
    // message.
    if (at(T::RBRACE) || at(T::EXCLAMATION) || at(T::COLON)) {
        error(strformat("f-string: valid expression required before '%c'", src_.text[cur().start]), cur().loc);
    }
    if (at(T::ERRORTOKEN)) throw tokens_.error;
    Expr *value = annotated_rhs();
    bool debug = false;
    if (at(T::EQUAL)) {
        next();
        debug = true;
        // Runs from just after '{' to the token after '=', so the spacing is kept as written: "{x
        // = }" adds "x = ".
        std::string_view dtext(src_.text.data() + lb.end, cur().start - lb.end);
        outer.note_text_start(lb.loc);
        size_t i = 0;
        while (i < dtext.size()) outer.text += (char32_t)utf8_decode(dtext, i);
    }
    // Must follow the debug text and precede the return of the field, so that the text lands in
    // parts ahead of the value it introduces.
    outer.flush(lb.loc);
    int conversion = -1;
    if (at(T::EXCLAMATION)) {
        const Token &ex = next();
        if (!at(T::NAME)) {
            if (at(T::ERRORTOKEN)) throw tokens_.error;
            error("f-string: missing conversion character", cur().loc);
        }
        const Token &c = next();
        // No space is allowed here: "!r" is accepted and "! r" is not.
        if (c.start != ex.end) {
            error("f-string: conversion type must come right after the exclamanation mark", c.loc);
        }
        std::string_view ct = text(c);
        if (ct != "s" && ct != "r" && ct != "a") {
            error(strformat("f-string: invalid conversion character '%.*s': expected 's', 'r', or 'a'",
                            (int)ct.size(), ct.data()),
                  c.loc);
        }
        // Stored as the character's code; -1 stands for no conversion.
        conversion = ct[0];
    }
    Expr *spec = nullptr;
    if (at(T::COLON)) {
        next();
        bool raw = false;
        spec = fstring_format_spec(raw);
    }
    if (!at(T::RBRACE)) {
        if (at(T::ERRORTOKEN)) throw tokens_.error;
        error("f-string: expecting '}'", cur().loc);
    }
    next();
    // "{x=}" shows the repr by default, but an explicit conversion or format spec turns that off.
    // Even the empty spec of "{x=:}" counts, since it yields a node and not null.
    if (debug && conversion == -1 && spec == nullptr) conversion = 'r';
    Expr *e = new_expr(ExprKind::FormattedValue, from(lb.loc));
    e->formatted.value = value;
    e->formatted.conversion = conversion;
    e->formatted.format_spec = spec;
    return e;
}

// Parses up to the closing '}' but leaves it for fstring_field() to consume. The result is a
// JoinedStr even for plain text, and has no parts when the spec is empty.
Expr *Parser::fstring_format_spec(bool raw) {
    Loc start = cur().loc;
    StringBuilder sb(*this);
    while (!at(T::RBRACE)) {
        if (at(T::FSTRING_MIDDLE)) {
            const Token &t = next();
            sb.note_text_start(t.loc);
            decode_literal(t, text(t), raw, false, &sb.text, nullptr);
        } else if (at(T::LBRACE)) {
            // A nested field gets this spec's own builder, so its debug text and flushing stay
            // inside the spec. "{x:{w}.2f}" gives the field w followed by the constant ".2f".
            sb.parts.push_back(fstring_field(sb));
        } else {
            if (at(T::ERRORTOKEN)) throw tokens_.error;
            error("f-string: expecting '}'", cur().loc);
        }
    }
    sb.flush(cur().loc);
    Expr *e = new_expr(ExprKind::JoinedStr, Loc{start.lineno, start.col, cur().loc.lineno, cur().loc.col});
    e->joined.values = seq(sb.parts);
    return e;
}

}  // namespace talc
