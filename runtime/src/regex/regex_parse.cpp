/* Pattern text to a tree, and the tree to a program (see regex.h).

   The parser recurses once per group level, refused past kMaxNesting, so
   the tree and the compiler that walks it stay shallow. Every failure
   records a message and the position in the pattern where the faulty
   construct starts. */
#include "regex/regex.h"

#include <memory>
#include <string>

#include "Tal.h"

namespace talre {
namespace {

// Leaves such as N_CHAR, N_CLASS and N_BACKREF have no kids. N_GROUP, N_REPEAT, N_LOOK and
// N_ATOMIC have exactly one, N_COND has two (the taken branch, then the other), and N_CAT and
// N_ALT hold a list in pattern order. width(), dump(), emit() and first_chars() each switch over
// these kinds, so a new kind needs a case in all four.
enum NodeKind {
    N_EMPTY,
    N_CHAR,
    N_ANY,
    N_CLASS,
    N_CAT,
    N_ALT,
    N_GROUP,
    N_REPEAT,
    N_ASSERT,
    N_BACKREF,
    N_LOOK,
    N_ATOMIC,
    N_COND
};

// Inline flags are resolved into the node while parsing, so the later passes can walk the tree
// without knowing which flags were in force at each point. For N_CLASS, `v` is an index into the
// program's class table rather than a character.
struct Node {
    NodeKind kind;
    uint32_t v = 0;    /* character, group, class, assert or look kind */
    bool flag = false; /* CHAR, BACKREF: ignoring case; ANY: dot-all; ASSERT: ASCII words */
    // The bounds of a repeat, with kMaxRepeat in `max` meaning no upper limit. A look-behind
    // reuses `min` for the fixed width of its body.
    uint32_t min = 0, max = 0;
    bool greedy = true, possessive = false;
    // Borrowed pointers: the nodes belong to the parser's arena, so the tree may be walked only
    // while the Parser is alive.
    std::vector<Node *> kids;
};

// The width of something unbounded, and also the value at which width() saturates instead of
// wrapping round.
constexpr uint64_t kInfinite = ~uint64_t(0);

bool is_ascii_digit(uint32_t c) { return c >= '0' && c <= '9'; }
bool is_octal(uint32_t c) { return c >= '0' && c <= '7'; }
int hex_value(uint32_t c) {
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
    return -1;
}
// Setting bit 0x20 folds upper case onto lower case. The neighbours of the capitals stay outside
// the range: '@' (0x40) becomes 0x60, just below 'a', and '[' (0x5b) becomes 0x7b, just above 'z'.
bool is_ascii_letter(uint32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Encodes the half-open range [from, to) for use in messages. The end is clamped to the string, so
// callers may ask for a character or two past it and get a shorter text. U+00E9, for example,
// becomes the two bytes 0xc3 0xa9.
std::string utf8(const std::u32string &s, size_t from, size_t to) {
    std::string out;
    for (size_t k = from; k < to && k < s.size(); k++) {
        uint32_t c = s[k];
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xc0 | (c >> 6));
            out += char(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += char(0xe0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        } else {
            out += char(0xf0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3f));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        }
    }
    return out;
}

/* A class item: a character, or a category when `cat` is set. */
struct ClassAtom {
    uint32_t c = 0;
    uint8_t cat = 0;
};

// A recursive descent over the pattern with a single cursor, i_. The parse functions begin at the
// cursor and leave it just past what they consumed; on failure they return null or false and the
// whole parse is given up, so nothing is rolled back. Classes, group names and global flags are
// written straight into the Program along the way.
class Parser {
public:
    Parser(const std::u32string &p, bool is_bytes, Program &prog, CompileError &err)
        : p_(p), bytes_(is_bytes), prog_(prog), err_(err) {}

    // `flags` is updated in place when the pattern opens with global flags, so that they govern
    // the rest of the pattern.
    Node *parse(uint32_t &flags) {
        Node *root = parse_alt(flags, true);
        if (root == nullptr) return nullptr;
        // The top-level parse_alt() stops only at the end or at a ')' that no open group claimed,
        // so anything left over here is a stray closing parenthesis.
        if (i_ < p_.size()) {
            fail("unbalanced parenthesis", i_);
            return nullptr;
        }
        return root;
    }

    // Computes the least and greatest number of characters `n` can consume. False means the width
    // can't be told from the pattern alone, which is the case once a backreference is involved;
    // `lo` and `hi` are then not to be used.
    bool width(Node *n, uint64_t &lo, uint64_t &hi);
    // Slot 0 of open_ stands for the whole match and is not a capturing group, hence the
    // subtraction.
    uint32_t groups() const { return uint32_t(open_.size() - 1); }

private:
    // Both the pattern and the program are held by reference and must outlive the parser.
    const std::u32string &p_;
    size_t i_ = 0;
    bool bytes_;
    Program &prog_;
    CompileError &err_;
    // Owns every node, including ones that end up outside the tree. Each node is a separate
    // allocation, so growing the vector doesn't move nodes that kids already point at.
    std::vector<std::unique_ptr<Node>> arena_;
    // An entry is true from a group's opening parenthesis until its closing one. The size of the
    // vector is also the number the next group will get, so an entry must be pushed exactly once
    // per capturing group, in order of the opening parentheses.
    std::vector<bool> open_ = {false}; /* by group number */
    // Counts the groups being parsed right now. It is lowered only on success, since a failure
    // ends the parse anyway.
    int depth_ = 0;
    // Set by whatever can match or assert something. Comments and global flag groups leave it
    // alone, so `(?#note)(?i)(?m)a` is still accepted.
    bool seen_item_ = false; /* for global flags, which must come first */

    Node *make(NodeKind kind) {
        arena_.push_back(std::make_unique<Node>());
        arena_.back()->kind = kind;
        return arena_.back().get();
    }
    Node *fail(const char *msg, size_t pos) { return fail(std::string(msg), pos); }
    // Returns null so that a node parser can write `return fail(...)`; the bool parsers call it
    // and then return false themselves. The message doubles as a signal: parse_escape() and
    // parse_class_atom() look at whether it is empty to learn if an error was already recorded.
    Node *fail(const std::string &msg, size_t pos, ErrorKind kind = ErrorKind::Syntax) {
        err_.kind = kind;
        err_.msg = msg;
        err_.pos = pos;
        return nullptr;
    }
    bool at_end() const { return i_ >= p_.size(); }
    // Past the end this gives 0xffffffff, which is no character, so a comparison with a literal
    // simply fails and needs no separate end check.
    uint32_t peek(size_t ahead = 0) const { return i_ + ahead < p_.size() ? p_[i_ + ahead] : 0xffffffffu; }
    std::string text(size_t from, size_t to) const { return utf8(p_, from, to); }

    // In verbose mode, moves over white space and over comments from '#' to the end of the line.
    // It is called only between items of a sequence and before a quantifier, so spaces inside a
    // class, an escape or a group header keep their meaning.
    void skip_verbose(uint32_t flags) {
        if (!(flags & kVerbose)) return;
        while (!at_end()) {
            uint32_t c = p_[i_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                i_++;
            } else if (c == '#') {
                while (!at_end() && p_[i_] != '\n') i_++;
            } else {
                break;
            }
        }
    }

    // Bytes patterns take the ASCII rules whatever the flags say; str patterns take them only
    // under the ASCII or locale flag.
    bool ascii_rules(uint32_t flags) const { return bytes_ || (flags & (kAscii | kLocale)); }

    Node *char_node(uint32_t c, uint32_t flags) {
        Node *n = make(N_CHAR);
        n->v = c;
        bool ascii = ascii_rules(flags);
        // The node is marked as ignoring case only if the character really has another case. Under
        // `(?i)`, '7' therefore stays a plain literal, which lets it join the literal prefix that
        // analyse_start() collects.
        n->flag = (flags & kIgnoreCase) && (to_lower(c, ascii) != c || to_upper(c, ascii) != c);
        return n;
    }

    // A category outside brackets, such as `\d`, becomes a class of its own with no ranges, so the
    // later passes need just one kind of set.
    Node *category_node(uint8_t cat, uint32_t flags) {
        CharClass cls;
        cls.cats = cat;
        cls.ascii = ascii_rules(flags);
        cls.finish();
        prog_.classes.push_back(std::move(cls));
        Node *n = make(N_CLASS);
        // An index rather than a pointer, because the class table may reallocate as more classes
        // are added.
        n->v = uint32_t(prog_.classes.size() - 1);
        return n;
    }

    // `top` is true only for sequences outside every group, the one place where global flags are
    // allowed. `repeatable` starts out true in the caller and is cleared by items that a
    // quantifier may not follow.
    Node *parse_alt(uint32_t &flags, bool top);
    Node *parse_seq(uint32_t &flags, bool top);
    Node *parse_atom(uint32_t &flags, bool top, bool &repeatable);
    Node *parse_group(uint32_t &flags, bool top, bool &repeatable);
    Node *parse_flags_group(uint32_t &flags, size_t start, bool top);
    Node *parse_class(uint32_t flags);
    Node *parse_escape(uint32_t flags, bool &repeatable);
    bool parse_class_atom(ClassAtom &atom, size_t set_start);
    bool parse_char_escape(size_t start, uint32_t &out, bool in_class);
    // Works on a position of its own instead of i_, so a brace that turns out to be literal costs
    // the caller nothing to abandon. The result says whether an error was recorded; `valid` says
    // whether a quantifier was found.
    bool parse_brace(size_t &at, uint32_t &lo, uint32_t &hi, bool &valid);
    bool parse_name(uint32_t terminator, std::u32string &name, size_t &name_start);
    bool parse_number(size_t from, size_t to, uint32_t &out) const;
    Node *backref(uint32_t group, size_t pos, uint32_t flags);
    bool check_name(const std::u32string &name) const;
    int lookup_name(const std::u32string &name) const {
        for (const auto &entry : prog_.names) {
            if (entry.first == name) return int(entry.second);
        }
        return -1;
    }
};

// Parses one or more sequences separated by '|'. An N_ALT node is made only once the first bar is
// seen, so a pattern without alternatives adds no extra level to the tree. It stops at ')' without
// consuming it, leaving that to the caller that read the '('.
Node *Parser::parse_alt(uint32_t &flags, bool top) {
    size_t start = i_;
    // Each group body passes through here, or through the matching check for conditionals in
    // parse_group(), so this bounds the recursion of the parser and of the passes that walk the
    // tree later.
    if (++depth_ > kMaxNesting) {
        return fail("too many nested groups", start, ErrorKind::Recursion);
    }
    Node *first = parse_seq(flags, top);
    if (first == nullptr) return nullptr;
    Node *alt = nullptr;
    while (!at_end() && p_[i_] == '|') {
        i_++;
        if (alt == nullptr) {
            alt = make(N_ALT);
            alt->kids.push_back(first);
        }
        Node *next = parse_seq(flags, top);
        if (next == nullptr) return nullptr;
        alt->kids.push_back(next);
    }
    depth_--;
    return alt != nullptr ? alt : first;
}

// Parses items up to '|', ')' or the end, attaching to each the quantifier that follows. The bar
// or parenthesis is left for the caller. An empty sequence gives N_EMPTY, and a single item is
// returned without an N_CAT around it.
Node *Parser::parse_seq(uint32_t &flags, bool top) {
    Node *cat = make(N_CAT);
    for (;;) {
        skip_verbose(flags);
        if (at_end() || p_[i_] == '|' || p_[i_] == ')') break;
        size_t atom_start = i_;
        bool repeatable = true;
        Node *atom = parse_atom(flags, top, repeatable);
        if (atom == nullptr) return nullptr;
        // Verbose mode allows space between an item and its quantifier, so `a +` means `a+`.
        skip_verbose(flags);
        bool repeated = false;
        // The loop goes round a second time only to catch a second quantifier. `a**` builds the
        // first repeat, then finds another '*' with `repeated` set and is refused.
        for (;;) {
            if (at_end()) break;
            size_t q = i_;
            uint32_t c = p_[i_];
            uint32_t lo = 0, hi = 0;
            if (c == '*') {
                lo = 0, hi = kMaxRepeat, i_++;
            } else if (c == '+') {
                lo = 1, hi = kMaxRepeat, i_++;
            } else if (c == '?') {
                lo = 0, hi = 1, i_++;
            } else if (c == '{') {
                size_t at = i_;
                bool valid = false;
                if (!parse_brace(at, lo, hi, valid)) return nullptr;
                // A brace that is not a quantifier ends this item. The next round of the outer
                // loop hands it to parse_atom(), which reads it as a literal, so `a{x}` matches
                // the four characters as written.
                if (!valid) break;
                i_ = at;
            } else {
                break;
            }
            if (repeated) return fail("multiple repeat", q);
            if (!repeatable) return fail("nothing to repeat", q);
            repeated = true;
            Node *rep = make(N_REPEAT);
            rep->min = lo;
            rep->max = hi;
            rep->kids.push_back(atom);
            // The suffix must touch the quantifier, even in verbose mode: `a+?` is lazy, while in
            // `a+ ?` the '?' is taken for a second quantifier and refused.
            if (!at_end() && p_[i_] == '?') {
                rep->greedy = false;
                i_++;
            } else if (!at_end() && p_[i_] == '+') {
                rep->possessive = true;
                i_++;
            }
            atom = rep;
            skip_verbose(flags);
        }
        (void)atom_start;
        cat->kids.push_back(atom);
    }
    // Unwrapping a lone item matters to emit(), which can use the compact one-item repeat only
    // when the repeat's kid is itself a character, a dot or a class.
    if (cat->kids.size() == 1) return cat->kids[0];
    if (cat->kids.empty()) cat->kind = N_EMPTY;
    return cat;
}

/* `{m,n}` and its shorter forms; `valid` false leaves a literal brace. */
bool Parser::parse_brace(size_t &at, uint32_t &lo, uint32_t &hi, bool &valid) {
    size_t start = at;
    size_t k = at + 1;
    size_t d1 = k;
    while (k < p_.size() && is_ascii_digit(p_[k])) k++;
    size_t d1_end = k;
    bool comma = k < p_.size() && p_[k] == ',';
    size_t d2 = comma ? k + 1 : k;
    if (comma) {
        k++;
        while (k < p_.size() && is_ascii_digit(p_[k])) k++;
    }
    size_t d2_end = k;
    if (k >= p_.size() || p_[k] != '}' || (d1 == d1_end && !comma)) {
        valid = false;
        return true;
    }
    valid = true;
    lo = 0;
    // Stays in place when there is a comma but no second number, which is how an open-ended repeat
    // is marked.
    hi = kMaxRepeat;
    if (d1 != d1_end && !parse_number(d1, d1_end, lo)) {
        fail("the repetition number is too large", d1, ErrorKind::Overflow);
        return false;
    }
    if (!comma) {
        hi = lo;
    } else if (d2 != d2_end && !parse_number(d2, d2_end, hi)) {
        fail("the repetition number is too large", d2, ErrorKind::Overflow);
        return false;
    }
    if (hi < lo) {
        fail("min repeat greater than max repeat", d2);
        return false;
    }
    (void)start;
    at = k + 1;
    return true;
}

// Reads decimal digits the caller has already checked. Values from kMaxRepeat upwards are refused,
// so a written count can't be mistaken for the "no limit" marker. Testing after every digit also
// keeps the 64-bit sum from overflowing, however long the number is.
bool Parser::parse_number(size_t from, size_t to, uint32_t &out) const {
    uint64_t v = 0;
    for (size_t k = from; k < to; k++) {
        v = v * 10 + (p_[k] - '0');
        if (v >= kMaxRepeat) return false;
    }
    out = uint32_t(v);
    return true;
}

// Parses one item, without its quantifier. The caller has already ruled out the end of the
// pattern, '|' and ')', so p_[i_] can be read directly.
Node *Parser::parse_atom(uint32_t &flags, bool top, bool &repeatable) {
    size_t start = i_;
    uint32_t c = p_[i_];
    // A '(' is left to parse_group(), because only there is it known whether the group is a
    // comment, global flags or something that counts as an item.
    if (c != '(') seen_item_ = true;
    switch (c) {
    case '(':
        return parse_group(flags, top, repeatable);
    case '[':
        return parse_class(flags);
    case '.': {
        i_++;
        Node *n = make(N_ANY);
        n->flag = (flags & kDotAll) != 0;
        return n;
    }
    case '^':
    case '$': {
        i_++;
        Node *n = make(N_ASSERT);
        bool lines = (flags & kMultiline) != 0;
        // Multiline mode is settled here by choosing a different assertion, so nothing later has
        // to look at the flag.
        n->v = c == '^' ? (lines ? A_BOL_LINE : A_BOL) : (lines ? A_EOL_LINE : A_EOL);
        repeatable = false;
        return n;
    }
    case '\\':
        return parse_escape(flags, repeatable);
    case '*':
    case '+':
    case '?':
        return fail("nothing to repeat", start);
    // With no item before it, a well-formed `{2}` has nothing to repeat, whereas something like
    // `{x` is ordinary text starting with a literal brace.
    case '{': {
        size_t at = i_;
        uint32_t lo, hi;
        bool valid = false;
        if (!parse_brace(at, lo, hi, valid)) return nullptr;
        if (valid) return fail("nothing to repeat", start);
        i_++;
        return char_node(c, flags);
    }
    default:
        i_++;
        return char_node(c, flags);
    }
}

// A name starts with a letter or underscore and goes on with those or digits; beyond ASCII the
// Unicode identifier rules decide, and bytes patterns refuse such characters altogether. `a1`
// passes and `1a` does not.
bool Parser::check_name(const std::u32string &name) const {
    if (name.empty()) return false;
    for (size_t k = 0; k < name.size(); k++) {
        uint32_t c = name[k];
        bool ok;
        if (bytes_ && c >= 128) return false;
        if (c < 128) {
            ok = is_ascii_letter(c) || c == '_' || (k > 0 && is_ascii_digit(c));
        } else {
            ok = k == 0 ? _TalUnicode_IsXidStart(c) : _TalUnicode_IsXidContinue(c);
        }
        if (!ok) return false;
    }
    return true;
}

/* A group name up to `terminator`, which is consumed. */
bool Parser::parse_name(uint32_t terminator, std::u32string &name, size_t &name_start) {
    name_start = i_;
    while (!at_end() && p_[i_] != terminator) i_++;
    // Nothing but the terminator ends the scan; which characters are allowed is for the caller to
    // check. Errors point at the first character of the name.
    if (at_end()) {
        fail(terminator == '>' ? "missing >, unterminated name" : "missing ), unterminated name", name_start);
        return false;
    }
    name = p_.substr(name_start, i_ - name_start);
    i_++;
    if (name.empty()) {
        fail("missing group name", name_start);
        return false;
    }
    return true;
}

// A reference is accepted only to a group that has already been closed. `(a)\1` is fine, `\1(a)`
// fails because group 1 doesn't exist yet, and `(a\1)` fails because it is still open.
Node *Parser::backref(uint32_t group, size_t pos, uint32_t flags) {
    if (group >= open_.size()) return fail("invalid group reference " + std::to_string(group), pos);
    if (open_[group]) return fail("cannot refer to an open group", pos);
    Node *n = make(N_BACKREF);
    n->v = group;
    n->flag = (flags & kIgnoreCase) != 0;
    return n;
}

// Reads the group header, then the body that most kinds share. A plain or named group sets
// `group`, while `(?:`, look-arounds and `(?>` leave it at -1 and set `n`. Comments, named
// references, conditionals and flag groups return from their own branches.
Node *Parser::parse_group(uint32_t &flags, bool top, bool &repeatable) {
    size_t start = i_;
    i_++; /* ( */
    // The body gets a copy of the flags, so what happens inside the group can't change those of
    // the text after it.
    uint32_t inner = flags;
    Node *n = nullptr;
    int group = -1;
    if (!at_end() && p_[i_] == '?') {
        i_++;
        if (at_end()) return fail("unexpected end of pattern", i_);
        uint32_t c = p_[i_];
        if (c == ':') {
            i_++;
            n = make(N_CAT); /* replaced by the body below */
        } else if (c == 'P') {
            i_++;
            uint32_t d = peek();
            if (d == '<') {
                i_++;
                std::u32string name;
                size_t name_start;
                if (!parse_name('>', name, name_start)) return nullptr;
                if (!check_name(name))
                    return fail("bad character in group name '" + utf8(name, 0, name.size()) + "'", name_start);
                if (lookup_name(name) >= 0) {
                    return fail("redefinition of group name '" + utf8(name, 0, name.size()) + "' as group " +
                                    std::to_string(open_.size()) + "; was group " +
                                    std::to_string(lookup_name(name)),
                                name_start);
                }
                // The number is taken before the body is parsed, so groups inside get higher ones:
                // in `(?P<x>a(b))`, x is 1 and the inner group is 2. The name is registered at
                // once too, which means a reference to it from within its own body is found but
                // then refused by backref() as still open.
                group = int(open_.size());
                prog_.names.emplace_back(name, uint32_t(group));
            } else if (d == '=') {
                i_++;
                std::u32string name;
                size_t name_start;
                if (!parse_name(')', name, name_start)) return nullptr;
                if (!check_name(name))
                    return fail("bad character in group name '" + utf8(name, 0, name.size()) + "'", name_start);
                int g = lookup_name(name);
                if (g < 0) return fail("unknown group name '" + utf8(name, 0, name.size()) + "'", name_start);
                seen_item_ = true;
                // The error position is that of the name, not of the opening parenthesis.
                return backref(uint32_t(g), name_start, flags);
            } else {
                return fail("unknown extension ?P" + (at_end() ? std::string() : text(i_, i_ + 1)), start + 1);
            }
        } else if (c == '=' || c == '!') {
            i_++;
            n = make(N_LOOK);
            n->v = c == '=' ? L_AHEAD : L_NOT_AHEAD;
        } else if (c == '<') {
            i_++;
            uint32_t d = peek();
            if (d != '=' && d != '!') {
                return fail("unknown extension ?<" + (at_end() ? std::string() : text(i_, i_ + 1)), start + 1);
            }
            i_++;
            n = make(N_LOOK);
            n->v = d == '=' ? L_BEHIND : L_NOT_BEHIND;
        } else if (c == '>') {
            i_++;
            n = make(N_ATOMIC);
        } else if (c == '#') {
            while (!at_end() && p_[i_] != ')') i_++;
            if (at_end()) return fail("missing ), unterminated comment", start);
            i_++;
            repeatable = false;
            return make(N_EMPTY);
        } else if (c == '(') {
            i_++;
            size_t ref_start = i_;
            std::u32string name;
            size_t name_start;
            if (!parse_name(')', name, name_start)) return nullptr;
            uint32_t g = 0;
            bool numeric = true;
            // parse_name() has already refused an empty name, so `numeric` can't remain true for
            // want of characters.
            for (uint32_t ch : name) numeric = numeric && is_ascii_digit(ch);
            if (numeric) {
                if (!parse_number(name_start, name_start + name.size(), g) || g == 0) {
                    return fail("bad group number", ref_start);
                }
                // The group must have been opened earlier in the pattern, though unlike in
                // backref() it may still be open.
                if (g >= open_.size()) return fail("invalid group reference " + std::to_string(g), ref_start);
            } else {
                if (!check_name(name))
                    return fail("bad character in group name '" + utf8(name, 0, name.size()) + "'", name_start);
                int found = lookup_name(name);
                if (found < 0) return fail("unknown group name '" + utf8(name, 0, name.size()) + "'", name_start);
                g = uint32_t(found);
            }
            seen_item_ = true;
            uint32_t branch_flags = flags;
            // The branches go through parse_seq(), which has no nesting check of its own, so the
            // level is counted here as parse_alt() would do it.
            if (++depth_ > kMaxNesting) return fail("too many nested groups", start, ErrorKind::Recursion);
            // parse_seq() rather than parse_alt(), so that the '|' is left here as the divider
            // between the two branches. An alternation within a branch needs a group of its own.
            Node *yes = parse_seq(branch_flags, false);
            if (yes == nullptr) return nullptr;
            Node *no = nullptr;
            if (!at_end() && p_[i_] == '|') {
                i_++;
                no = parse_seq(branch_flags, false);
                if (no == nullptr) return nullptr;
                if (!at_end() && p_[i_] == '|') return fail("conditional backref with more than two branches", i_);
            }
            depth_--;
            if (at_end() || p_[i_] != ')') return fail("missing ), unterminated subpattern", start);
            i_++;
            n = make(N_COND);
            n->v = g;
            n->kids.push_back(yes);
            // A missing second branch becomes an empty one, so a conditional has two kids in every
            // case and the later passes can index both.
            n->kids.push_back(no != nullptr ? no : make(N_EMPTY));
            return n;
        } else if (is_ascii_letter(c) || c == '-') {
            return parse_flags_group(flags, start, top);
        } else {
            return fail("unknown extension ?" + text(i_, i_ + 1), start + 1);
        }
    } else {
        group = int(open_.size());
    }
    seen_item_ = true;
    if (group >= 0) {
        // Checked before the slot is pushed, so group numbers stay below 0xffff.
        if (open_.size() >= 0xffff) return fail("too many groups", start);
        open_.push_back(true);
    }
    Node *body = parse_alt(inner, false);
    if (body == nullptr) return nullptr;
    if (at_end() || p_[i_] != ')') return fail("missing ), unterminated subpattern", start);
    i_++;
    if (group >= 0) {
        // Cleared only after the closing parenthesis, and from here on backref() accepts the
        // group.
        open_[size_t(group)] = false;
        Node *g = make(N_GROUP);
        g->v = uint32_t(group);
        g->kids.push_back(body);
        return g;
    }
    // The N_CAT node only marked the group as non-capturing; the body takes its place, so `(?:a)`
    // and `a` give the same tree. `n` is set for sure at this point, since a capturing group has
    // already returned.
    if (n->kind == N_CAT) return body; /* (?:...) */
    if (n->kind == N_LOOK && (n->v == L_BEHIND || n->v == L_NOT_BEHIND)) {
        uint64_t lo, hi;
        // Both ends of the width must agree: `(?<=ab|cd)` has 2 and 2 and passes, `(?<=a|bc)` has
        // 1 and 2 and is refused, as is `(?<=a+)`. The upper limit also rejects the case where
        // both values saturated at kInfinite, and lets the width fit in 32 bits.
        if (!width(body, lo, hi) || lo != hi || hi > 0xfffffff)
            return fail("look-behind requires fixed-width pattern", start);
        n->min = uint32_t(lo);
    }
    n->kids.push_back(body);
    return n;
}

struct FlagLetter {
    uint32_t letter;
    uint32_t flag;
};
// parse_flags_group() takes a zero flag to mean that the letter is not in this table.
constexpr FlagLetter kFlagLetters[] = {{'i', kIgnoreCase}, {'L', kLocale},  {'m', kMultiline}, {'s', kDotAll},
                                       {'u', kUnicode},    {'x', kVerbose}, {'a', kAscii}};

// Handles both `(?i)`, which changes the flags of the whole pattern, and `(?i-s:...)`, which
// changes them for its body alone. The letters are gathered into `on` and `off` first, and the
// character that ends them, ')' or ':', decides which form it is.
Node *Parser::parse_flags_group(uint32_t &flags, size_t start, bool top) {
    uint32_t on = 0, off = 0;
    bool minus = false;
    for (;;) {
        if (at_end()) return fail("missing -, : or )", i_);
        uint32_t c = p_[i_];
        if (c == ':' || c == ')') break;
        if (c == '-') {
            if (minus) return fail("unknown flag", i_);
            minus = true;
            i_++;
            // A minus has to be followed by a letter, so `(?-:a)` and `(?i-)` are both refused
            // here.
            if (at_end() || !is_ascii_letter(p_[i_])) return fail("missing flag", i_);
            continue;
        }
        uint32_t flag = 0;
        for (const FlagLetter &fl : kFlagLetters) {
            if (fl.letter == c) flag = fl.flag;
        }
        if (flag == 0) return fail(is_ascii_letter(c) ? "unknown flag" : "missing -, : or )", i_);
        if (minus && (flag & (kAscii | kUnicode | kLocale))) {
            return fail("bad inline flags: cannot turn off flags 'a', 'u' and 'L'", i_);
        }
        if (flag == kUnicode && bytes_)
            return fail("bad inline flags: cannot use 'u' flag with a bytes pattern", i_);
        if (flag == kLocale && !bytes_)
            return fail("bad inline flags: cannot use 'L' flag with a str pattern", i_);
        (minus ? off : on) |= flag;
        i_++;
    }
    if (on & off) return fail("bad inline flags: flag turned on and off", i_);
    uint32_t exclusive = on & (kAscii | kUnicode | kLocale);
    // Subtracting one and masking clears the lowest set bit; whatever remains means that at least
    // two of the three were given, as in `(?au:x)`.
    if (exclusive & (exclusive - 1)) return fail("bad inline flags: flags 'a', 'u' and 'L' are incompatible", i_);
    if (p_[i_] == ')') {
        if (minus) return fail("missing :", i_);
        i_++;
        if (!top || seen_item_) return fail("global flags not at the start of the expression", start);
        // The same conflict, now against the flags already in force: a pattern compiled with the
        // ASCII flag may not open with `(?u)`, but repeating `(?a)` does no harm.
        if ((on & (kAscii | kUnicode | kLocale)) && (flags & (kAscii | kUnicode | kLocale) & ~on)) {
            return fail("bad inline flags: flags 'a', 'u' and 'L' are incompatible", start);
        }
        // `flags` refers to the caller's variable, so the rest of the top-level sequence is parsed
        // under the new flags. The copy in the program is for what runs after parsing, such as the
        // choice of Unicode rules in compile().
        flags |= on;
        prog_.flags |= on;
        return make(N_EMPTY);
    }
    i_++; /* : */
    seen_item_ = true;
    uint32_t inner = flags;
    // For a body, one of 'a', 'u' and 'L' replaces whichever was in force instead of conflicting
    // with it.
    if (exclusive) inner &= ~(kAscii | kUnicode | kLocale);
    inner = (inner | on) & ~off;
    Node *body = parse_alt(inner, false);
    if (body == nullptr) return nullptr;
    if (at_end() || p_[i_] != ')') return fail("missing ), unterminated subpattern", start);
    i_++;
    return body;
}

/* The escapes that stand for one character, the backslash at `start`.
   False with no error set when the escape is not one of them. */
bool Parser::parse_char_escape(size_t start, uint32_t &out, bool in_class) {
    uint32_t c = p_[start + 1];
    size_t k = start + 2;
    // Needs exactly `digits` hex digits: `\x41` gives 4 * 16 + 1 = 65, while `\x4` is incomplete.
    // Eight digits fit easily in 64 bits, so the range check can wait until after the loop. Only
    // the eight-digit form can exceed 0x10ffff.
    auto hex = [&](size_t digits) -> bool {
        uint64_t v = 0;
        for (size_t d = 0; d < digits; d++) {
            int h = k + d < p_.size() ? hex_value(p_[k + d]) : -1;
            if (h < 0) {
                fail("incomplete escape " + text(start, k + d), start);
                return false;
            }
            v = v * 16 + uint64_t(h);
        }
        if (v > 0x10ffff) {
            fail("bad escape " + text(start, k + digits), start);
            return false;
        }
        out = uint32_t(v);
        i_ = k + digits;
        return true;
    };
    switch (c) {
    case 'a':
        out = 7;
        break;
    case 'f':
        out = 12;
        break;
    case 'n':
        out = 10;
        break;
    case 'r':
        out = 13;
        break;
    case 't':
        out = 9;
        break;
    case 'v':
        out = 11;
        break;
    case 'b':
        // Inside brackets `\b` is a backspace; elsewhere it is the word boundary, which
        // parse_escape() deals with before it comes here.
        if (!in_class) return false;
        out = 8;
        break;
    case 'x':
        return hex(2);
    case 'u':
    case 'U':
        if (bytes_) return false;
        return hex(c == 'u' ? 4 : 8);
    default:
        // Up to three octal digits, so `\012` is 10. Outside a class only a leading zero brings an
        // escape here, as parse_escape() handles 1 to 9 itself. The range error therefore arises
        // only within brackets, for instance `[\400]`, which would be 256.
        if (is_octal(c) && (in_class || c == '0')) {
            uint32_t v = 0;
            size_t e = start + 1;
            while (e < p_.size() && e < start + 4 && is_octal(p_[e])) v = v * 8 + (p_[e++] - '0');
            if (v > 0377) {
                fail("octal escape value " + text(start, e) + " outside of range 0-0o377", start);
                return false;
            }
            out = v;
            i_ = e;
            return true;
        }
        // Letters and digits with no meaning are refused; any other character simply stands for
        // itself, as in `\.` or `\[`.
        if (is_ascii_letter(c) || is_ascii_digit(c)) return false;
        out = c;
        break;
    }
    i_ = k;
    return true;
}

// Tries the readings in a fixed order: category, assertion, octal character or group reference,
// and last a single-character escape. That order is what makes `\b` a boundary and `\1` a
// reference here, while parse_class_atom() reads both as characters.
Node *Parser::parse_escape(uint32_t flags, bool &repeatable) {
    size_t start = i_;
    if (i_ + 1 >= p_.size()) return fail("bad escape (end of pattern)", start);
    uint32_t c = p_[i_ + 1];
    struct Category {
        uint32_t letter;
        uint8_t cat;
    };
    static constexpr Category kCategories[] = {{'d', C_DIGIT},    {'D', C_NOT_DIGIT}, {'w', C_WORD},
                                               {'W', C_NOT_WORD}, {'s', C_SPACE},     {'S', C_NOT_SPACE}};
    for (const Category &cat : kCategories) {
        if (cat.letter == c) {
            i_ += 2;
            return category_node(cat.cat, flags);
        }
    }
    struct AssertLetter {
        uint32_t letter;
        AssertKind kind;
    };
    static constexpr AssertLetter kAsserts[] = {{'A', A_BEGIN}, {'Z', A_END}, {'b', A_WORD}, {'B', A_NOT_WORD}};
    for (const AssertLetter &as : kAsserts) {
        if (as.letter == c) {
            i_ += 2;
            Node *n = make(N_ASSERT);
            n->v = as.kind;
            n->flag = ascii_rules(flags);
            repeatable = false;
            return n;
        }
    }
    if (c >= '1' && c <= '9') {
        /* Three octal digits are a character; otherwise one or two
           digits name a group. */
        if (i_ + 3 < p_.size() + 0 && is_octal(c) && is_octal(p_[i_ + 2]) && i_ + 3 < p_.size() &&
            is_octal(p_[i_ + 3])) {
            // `\101` gives 64 + 0 + 1 = 65, the letter A, and not group 10 followed by '1'.
            uint32_t v = (c - '0') * 64 + (p_[i_ + 2] - '0') * 8 + (p_[i_ + 3] - '0');
            if (v > 0377)
                return fail("octal escape value " + text(start, start + 4) + " outside of range 0-0o377", start);
            i_ += 4;
            return char_node(v, flags);
        }
        uint32_t g = c - '0';
        size_t e = i_ + 2;
        // At most two digits are taken: `\129` isn't three octal digits, so it refers to group 12
        // and leaves a literal 9.
        if (e < p_.size() && is_ascii_digit(p_[e])) g = g * 10 + (p_[e++] - '0');
        i_ = e;
        return backref(g, start + 1, flags);
    }
    uint32_t ch;
    if (parse_char_escape(start, ch, false)) return char_node(ch, flags);
    // An empty message means the escape was merely unknown. If a message is there, as for an
    // incomplete `\x4`, it is the more precise one and is kept.
    if (err_.msg.empty()) return fail("bad escape " + text(start, start + 2), start);
    return nullptr;
}

// Reads one end of a range or one item on its own. A category sets `cat` and leaves `c` at zero,
// so callers must test `cat` before they use the character.
bool Parser::parse_class_atom(ClassAtom &atom, size_t set_start) {
    (void)set_start;
    if (p_[i_] != '\\') {
        atom.c = p_[i_++];
        return true;
    }
    size_t start = i_;
    if (i_ + 1 >= p_.size()) {
        fail("bad escape (end of pattern)", start);
        return false;
    }
    uint32_t c = p_[i_ + 1];
    static constexpr struct {
        uint32_t letter;
        uint8_t cat;
    } kCategories[] = {{'d', C_DIGIT},    {'D', C_NOT_DIGIT}, {'w', C_WORD},
                       {'W', C_NOT_WORD}, {'s', C_SPACE},     {'S', C_NOT_SPACE}};
    for (const auto &cat : kCategories) {
        if (cat.letter == c) {
            atom.cat = cat.cat;
            i_ += 2;
            return true;
        }
    }
    if (parse_char_escape(start, atom.c, true)) return true;
    if (err_.msg.empty()) fail("bad escape " + text(start, start + 2), start);
    return false;
}

// Parses a bracketed set from '[' to its closing ']'. Members are gathered in a local CharClass,
// which joins the program only when complete, so a failed or simplified set leaves no entry
// behind.
Node *Parser::parse_class(uint32_t flags) {
    size_t start = i_;
    i_++;
    CharClass cls;
    cls.icase = (flags & kIgnoreCase) != 0;
    cls.ascii = ascii_rules(flags);
    if (!at_end() && p_[i_] == '^') {
        cls.negated = true;
        i_++;
    }
    bool first = true;
    for (;;) {
        if (at_end()) return fail("unterminated character set", start);
        // A ']' in first place is a member, not the end: `[]a]` holds ']' and 'a'. A leading '^'
        // doesn't count as a place, so `[^]a]` excludes the same two.
        if (p_[i_] == ']' && !first) {
            i_++;
            break;
        }
        first = false;
        size_t item_start = i_;
        ClassAtom lo;
        if (!parse_class_atom(lo, start)) return nullptr;
        // A '-' just before the closing bracket is a plain member, as in `[a-]`. Otherwise it
        // makes a range, whose two ends must both be characters and in ascending order, so
        // `[a-\d]` and `[z-a]` are refused.
        if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
            i_++;
            ClassAtom hi;
            if (!parse_class_atom(hi, start)) return nullptr;
            if (lo.cat || hi.cat) return fail("bad character range " + text(item_start, i_), item_start);
            if (hi.c < lo.c) return fail("bad character range " + text(item_start, i_), item_start);
            cls.ranges.emplace_back(lo.c, hi.c);
        } else if (lo.cat) {
            cls.cats |= lo.cat;
        } else {
            cls.ranges.emplace_back(lo.c, lo.c);
        }
    }
    /* One character alone is a literal: faster, and a prefix. */
    if (!cls.negated && cls.cats == 0 && cls.ranges.size() == 1 && cls.ranges[0].first == cls.ranges[0].second) {
        // char_node() works out the case flag again from `flags`, so `[a]` under `(?i)` still
        // matches both cases.
        return char_node(cls.ranges[0].first, flags);
    }
    cls.finish();
    prog_.classes.push_back(std::move(cls));
    Node *n = make(N_CLASS);
    n->v = uint32_t(prog_.classes.size() - 1);
    return n;
}

// Adds widths along a sequence, multiplies them by the bounds of a repeat, and takes the smallest
// and largest over alternatives. `a{2,3}b` gives 3 and 4.
bool Parser::width(Node *n, uint64_t &lo, uint64_t &hi) {
    auto mul = [](uint64_t a, uint64_t b) -> uint64_t {
        if (a == 0 || b == 0) return 0;
        // Dividing first detects an overflow without causing one. The zero case has been dealt
        // with above, so `b` is not zero here.
        if (a == kInfinite || b == kInfinite || a > kInfinite / b) return kInfinite;
        return a * b;
    };
    auto add = [](uint64_t a, uint64_t b) -> uint64_t { return a > kInfinite - b ? kInfinite : a + b; };
    switch (n->kind) {
    case N_CHAR:
    case N_ANY:
    case N_CLASS:
        lo = hi = 1;
        return true;
    case N_EMPTY:
    // Assertions and look-arounds consume nothing, whatever their body is.
    case N_ASSERT:
    case N_LOOK:
        lo = hi = 0;
        return true;
    case N_BACKREF:
        return false;
    case N_GROUP:
    case N_ATOMIC:
        return width(n->kids[0], lo, hi);
    case N_REPEAT: {
        uint64_t a, b;
        if (!width(n->kids[0], a, b)) return false;
        lo = mul(a, n->min);
        // An unlimited repeat is unbounded unless its body has no width at all: `(?:^)*` has a
        // width of 0.
        hi = n->max == kMaxRepeat ? (b == 0 ? 0 : kInfinite) : mul(b, n->max);
        return true;
    }
    case N_CAT:
        lo = hi = 0;
        for (Node *k : n->kids) {
            uint64_t a, b;
            if (!width(k, a, b)) return false;
            lo = add(lo, a);
            hi = add(hi, b);
        }
        return true;
    case N_ALT:
    case N_COND: {
        // Starts from the opposite extremes, so that the first branch replaces both values.
        lo = kInfinite, hi = 0;
        for (Node *k : n->kids) {
            uint64_t a, b;
            if (!width(k, a, b)) return false;
            lo = std::min(lo, a);
            hi = std::max(hi, b);
        }
        return true;
    }
    }
    return false;
}

/* ---- the tree as text, for DEBUG ---------------------------------------- */

const char *const kAssertNames[] = {"AT_BEGINNING",        "AT_BEGINNING_LINE", "AT_END",      "AT_END_LINE",
                                    "AT_BEGINNING_STRING", "AT_END_STRING",     "AT_BOUNDARY", "AT_NON_BOUNDARY"};
const char *const kLookNames[] = {"ASSERT 0", "ASSERT_NOT 0", "ASSERT -", "ASSERT_NOT -"};
// The entry at position k names the category whose bit is 1 << k; dump() relies on this when it
// takes `cats` apart.
const char *const kCategoryNames[] = {"CATEGORY_DIGIT",    "CATEGORY_NOT_DIGIT", "CATEGORY_WORD",
                                      "CATEGORY_NOT_WORD", "CATEGORY_SPACE",     "CATEGORY_NOT_SPACE"};

// Appends a readable form of the tree to `out`, two spaces per level. A sequence adds no level and
// no line of its own, and an empty node prints nothing.
void dump(const Node *n, const Program &prog, int indent, std::string &out) {
    std::string pad(size_t(indent) * 2, ' ');
    auto repeat_count = [](uint32_t v) { return v == kMaxRepeat ? std::string("MAXREPEAT") : std::to_string(v); };
    switch (n->kind) {
    case N_EMPTY:
        break;
    case N_CHAR:
        out += pad + (n->flag ? "LITERAL_IGNORE " : "LITERAL ") + std::to_string(n->v) + "\n";
        break;
    case N_ANY:
        out += pad + (n->flag ? "ANY_ALL\n" : "ANY\n");
        break;
    case N_CLASS: {
        const CharClass &cls = prog.classes[n->v];
        out += pad + "IN\n";
        if (cls.negated) out += pad + "  NEGATE\n";
        for (auto [lo, hi] : cls.ranges) {
            if (lo == hi) {
                out += pad + "  LITERAL " + std::to_string(lo) + "\n";
            } else {
                out += pad + "  RANGE (" + std::to_string(lo) + ", " + std::to_string(hi) + ")\n";
            }
        }
        for (int b = 0; b < 6; b++) {
            if (cls.cats & (1 << b)) out += pad + "  CATEGORY " + kCategoryNames[b] + "\n";
        }
        break;
    }
    case N_CAT:
        for (const Node *k : n->kids) dump(k, prog, indent, out);
        break;
    case N_ALT:
        out += pad + "BRANCH\n";
        for (size_t k = 0; k < n->kids.size(); k++) {
            if (k > 0) out += pad + "OR\n";
            dump(n->kids[k], prog, indent + 1, out);
        }
        break;
    case N_GROUP:
        out += pad + "SUBPATTERN " + std::to_string(n->v) + "\n";
        dump(n->kids[0], prog, indent + 1, out);
        break;
    case N_REPEAT:
        out += pad +
               (n->possessive ? "POSSESSIVE_REPEAT "
                : n->greedy   ? "MAX_REPEAT "
                              : "MIN_REPEAT ") +
               repeat_count(n->min) + " " + repeat_count(n->max) + "\n";
        dump(n->kids[0], prog, indent + 1, out);
        break;
    case N_ASSERT:
        out += pad + "AT " + kAssertNames[n->v] + "\n";
        break;
    case N_BACKREF:
        out += pad + "GROUPREF " + std::to_string(n->v) + "\n";
        break;
    case N_LOOK:
        // Only look-behinds show their width, which relies on both of their kinds being numbered
        // after the look-ahead ones.
        out += pad + kLookNames[n->v] + (n->v >= L_BEHIND ? std::to_string(n->min) : std::string()) + "\n";
        dump(n->kids[0], prog, indent + 1, out);
        break;
    case N_ATOMIC:
        out += pad + "ATOMIC_GROUP\n";
        dump(n->kids[0], prog, indent + 1, out);
        break;
    case N_COND:
        out += pad + "GROUPREF_EXISTS " + std::to_string(n->v) + "\n";
        dump(n->kids[0], prog, indent + 1, out);
        out += pad + "ELSE\n";
        dump(n->kids[1], prog, indent + 1, out);
        break;
    }
}

/* ---- the program ---------------------------------------------------------- */

class Emitter {
public:
    explicit Emitter(Program &prog) : prog_(prog) {}

    void emit(const Node *n);

private:
    Program &prog_;

    uint32_t here() const { return uint32_t(prog_.code.size()); }
    // Returns the index of the new instruction so that the caller can fill in its targets later.
    uint32_t put(Op op, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
        Inst in;
        in.op = op;
        in.a = a;
        in.b = b;
        in.c = c;
        prog_.code.push_back(in);
        return here() - 1;
    }
    bool single_item(const Node *n, Inst &out) const { return item_of(n, out); }

public:
    // Builds the instruction for a node that matches exactly one character, or returns false with
    // `out` reset. It is static because analyse_start() uses it too, without emitting anything.
    // Note that the character goes in `a` for an exact match but in `c` when ignoring case.
    static bool item_of(const Node *n, Inst &out) {
        out = Inst();
        switch (n->kind) {
        case N_CHAR:
            if (n->flag) {
                out.op = OP_CHAR_I;
                out.c = n->v;
            } else {
                out.op = OP_CHAR;
                out.a = n->v;
            }
            return true;
        case N_ANY:
            out.op = n->flag ? OP_ANY_ALL : OP_ANY;
            return true;
        case N_CLASS:
            out.op = OP_CLASS;
            out.a = n->v;
            return true;
        default:
            return false;
        }
    }
};

void Emitter::emit(const Node *n) {
    switch (n->kind) {
    case N_EMPTY:
        break;
    case N_CHAR:
    case N_ANY:
    case N_CLASS: {
        Inst in;
        item_of(n, in);
        prog_.code.push_back(in);
        break;
    }
    case N_CAT:
        for (const Node *k : n->kids) emit(k);
        break;
    // Each alternative but the last is preceded by a split and followed by a jump to the common
    // end. Starting at 0, `a|b|c` becomes: 0 split 1/3, 1 'a', 2 jump 7, 3 split 4/6, 4 'b', 5
    // jump 7, 6 'c'.
    case N_ALT: {
        std::vector<uint32_t> jumps;
        for (size_t k = 0; k < n->kids.size(); k++) {
            if (k + 1 < n->kids.size()) {
                uint32_t split = put(OP_SPLIT);
                prog_.code[split].a = here();
                emit(n->kids[k]);
                jumps.push_back(put(OP_JMP));
                prog_.code[split].b = here();
            } else {
                emit(n->kids[k]);
            }
        }
        for (uint32_t j : jumps) prog_.code[j].a = here();
        break;
    }
    case N_GROUP:
        // Group g uses slot 2g for its start and 2g + 1 for its end, which leaves slots 0 and 1 to
        // the whole match.
        put(OP_SAVE, 2 * n->v);
        emit(n->kids[0]);
        put(OP_SAVE, 2 * n->v + 1);
        break;
    case N_REPEAT: {
        const Node *body = n->kids[0];
        // `x{0}` produces no code at all. Groups in the body have still been numbered by the
        // parser, so the numbers of later groups are not affected.
        if (n->max == 0) break;
        if (n->min == 1 && n->max == 1) {
            emit(body);
            break;
        }
        Repeat rep;
        rep.min = n->min;
        rep.max = n->max;
        rep.greedy = n->greedy;
        rep.possessive = n->possessive;
        // A body of exactly one character needs no loop: the item is stored in the repeat entry
        // and a single instruction covers it all.
        if (single_item(body, rep.item)) {
            prog_.repeats.push_back(rep);
            put(OP_REP_ONE, uint32_t(prog_.repeats.size() - 1));
            break;
        }
        // A possessive repeat is emitted as an atomic group around the ordinary one, with the
        // OP_CUT below closing it.
        if (n->possessive) put(OP_ATOMIC);
        if (n->min == 0 && n->max == 1) {
            uint32_t split = put(OP_SPLIT);
            uint32_t body_pc = here();
            emit(body);
            // Greedy puts the body in `a` and the way out in `b`; lazy swaps the two. Apart from
            // that the code is the same.
            if (n->greedy || n->possessive) {
                prog_.code[split].a = body_pc;
                prog_.code[split].b = here();
            } else {
                prog_.code[split].a = here();
                prog_.code[split].b = body_pc;
            }
        } else {
            // The entry is pushed before the body is emitted, because repeats nested in the body
            // add entries of their own; `k` still finds this one afterwards. Starting at 0,
            // `(?:ab){2,5}` becomes: 0 init, 1 loop, 2 'a', 3 'b', 4 increment with loop address
            // 1, so body is 2 and exit is 5.
            uint32_t k = uint32_t(prog_.repeats.size());
            prog_.repeats.push_back(rep);
            put(OP_REP_INIT, k);
            uint32_t loop = put(OP_REP_LOOP, k);
            prog_.repeats[k].body = here();
            emit(body);
            put(OP_REP_INC, k, loop);
            prog_.repeats[k].exit = here();
        }
        if (n->possessive) put(OP_CUT);
        break;
    }
    case N_ASSERT: {
        uint32_t pc = put(OP_ASSERT, n->v);
        prog_.code[pc].ascii = n->flag;
        break;
    }
    case N_BACKREF:
        put(OP_BACKREF, n->v, n->flag ? 1 : 0);
        break;
    case N_LOOK: {
        uint32_t look = put(OP_LOOK, n->v, n->min);
        emit(n->kids[0]);
        // The closing instruction depends on the sign of the look-around, not on its direction.
        // `c` of the opening one then holds the address just after it.
        put(n->v == L_AHEAD || n->v == L_BEHIND ? OP_CUT : OP_NEG_END);
        prog_.code[look].c = here();
        break;
    }
    case N_ATOMIC:
        put(OP_ATOMIC);
        emit(n->kids[0]);
        put(OP_CUT);
        break;
    // If the conditional sits at p with one-instruction branches, the first is at p + 1, the jump
    // at p + 2 and the second at p + 3. So `b` is p + 3 and the jump goes to p + 4.
    case N_COND: {
        uint32_t cond = put(OP_COND, n->v);
        emit(n->kids[0]);
        uint32_t jump = put(OP_JMP);
        prog_.code[cond].b = here();
        emit(n->kids[1]);
        prog_.code[jump].a = here();
        break;
    }
    }
}

/* What every match starts with: an anchor, a plain literal prefix, or a
   first item. */
void analyse_start(const Node *n, Program &prog) {
    // Each round goes down one level. If the limit is ever reached, the program merely goes
    // without these facts.
    for (int guard = 0; guard < kMaxNesting * 4; guard++) {
        if (n->kind == N_GROUP || n->kind == N_ATOMIC) {
            n = n->kids[0];
            continue;
        }
        if (n->kind == N_CAT) {
            size_t k = 0;
            while (k < n->kids.size() && n->kids[k]->kind == N_EMPTY) k++;
            if (k == n->kids.size()) return;
            const Node *head = n->kids[k];
            // Only the non-multiline '^' and `\A` count, as a multiline '^' can also hold after a
            // line break.
            if (head->kind == N_ASSERT && (head->v == A_BEGIN || head->v == A_BOL)) {
                prog.anchored = true;
                return;
            }
            if (head->kind == N_CHAR && !head->flag) {
                // Takes the run of exact characters at the head: `abc+` gives "ab", because the
                // 'c' belongs to a repeat. Characters that ignore case end the run, having more
                // than one spelling.
                while (k < n->kids.size() && n->kids[k]->kind == N_CHAR && !n->kids[k]->flag) {
                    prog.literal += n->kids[k]->v;
                    k++;
                }
                Emitter::item_of(head, prog.first);
                prog.has_first = true;
                return;
            }
            n = head;
            continue;
        }
        if (n->kind == N_ASSERT && (n->v == A_BEGIN || n->v == A_BOL)) {
            prog.anchored = true;
            return;
        }
        // With a minimum of one or more, the first pass through the body always happens, so
        // `(?:ab)+c` starts with "ab".
        if (n->kind == N_REPEAT && n->min >= 1) {
            n = n->kids[0];
            continue;
        }
        if (Emitter::item_of(n, prog.first)) {
            prog.has_first = true;
            if (n->kind == N_CHAR && !n->flag) prog.literal += n->v;
        }
        return;
    }
}

/* Adds the characters a match of `n` can start with to the program's
   start set; true when `n` can match the empty string. Conservative:
   a character not in the set can never start a match. */
bool first_chars(const Node *n, Program &prog) {
    auto add = [&prog](uint32_t c) {
        if (c < 256) {
            prog.set_low[c >> 6] |= uint64_t(1) << (c & 63);
        } else {
            prog.set_high = true;
        }
    };
    auto add_all = [&prog]() {
        for (uint64_t &w : prog.set_low) w = ~uint64_t(0);
        prog.set_high = true;
    };
    switch (n->kind) {
    case N_EMPTY:
    case N_ASSERT:
    case N_LOOK:
        return true;
    case N_BACKREF:
        // What the group captured isn't known until matching, and it may have been empty, so any
        // start has to be allowed and whatever follows must be looked at as well.
        add_all();
        return true;
    case N_ANY:
        add_all();
        return false;
    case N_CHAR: {
        add(n->v);
        if (n->flag) {
            bool ascii = !(prog.flags & kUnicode);
            for (uint32_t c = 0; c < 256; c++) {
                // Compares both the lower and the upper forms, so a pair linked by only one of the
                // two mappings is found too.
                if (to_lower(c, ascii) == to_lower(n->v, ascii) || to_upper(c, ascii) == to_upper(n->v, ascii))
                    add(c);
            }
            // Under Unicode rules a low character can have a partner above 255: 'k' also matches
            // the Kelvin sign U+212A.
            if (!ascii) prog.set_high = true;
        }
        return false;
    }
    case N_CLASS: {
        const CharClass &cls = prog.classes[n->v];
        for (int w = 0; w < 4; w++) prog.set_low[w] |= cls.low[w];
        // Negation, categories and ignored case can each let in characters above 255 that no range
        // mentions, so any of them is enough to set the flag.
        bool high = cls.negated || cls.cats || cls.icase;
        for (auto [lo, hi] : cls.ranges) high = high || hi >= 256;
        if (high) prog.set_high = true;
        return false;
    }
    case N_CAT:
        for (const Node *k : n->kids) {
            // Stops at the first item that must consume something: for `a?bc` the set is 'a' and
            // 'b', and 'c' is not looked at.
            if (!first_chars(k, prog)) return false;
        }
        return true;
    case N_ALT:
    case N_COND: {
        bool nullable = false;
        // The call must stay on the left of the `||`. The other way round, the first nullable
        // branch would keep the later ones from adding their characters.
        for (const Node *k : n->kids) nullable = first_chars(k, prog) || nullable;
        return nullable;
    }
    case N_GROUP:
    case N_ATOMIC:
        return first_chars(n->kids[0], prog);
    case N_REPEAT:
        // Here too the call comes first, so that the body's characters are added even if the
        // repeat itself is optional.
        return first_chars(n->kids[0], prog) || n->min == 0 || n->max == 0;
    }
    return true;
}
}  // namespace

// Checks the flags, parses, emits code, then derives the facts about how a match starts. `err` has
// to come in with an empty message, since the escape parsers read a non-empty one as an error
// already reported. False means `err` is filled in and `prog` is incomplete.
bool compile(const std::u32string &pattern, bool is_bytes, uint32_t flags, Program &prog, CompileError &err) {
    prog = Program();
    prog.is_bytes = is_bytes;
    if (is_bytes && (flags & kUnicode)) {
        err.kind = ErrorKind::Value;
        err.msg = "cannot use UNICODE flag with a bytes pattern";
        return false;
    }
    if (!is_bytes && (flags & kLocale)) {
        err.kind = ErrorKind::Value;
        err.msg = "cannot use LOCALE flag with a str pattern";
        return false;
    }
    if ((flags & kAscii) && (flags & kUnicode)) {
        err.kind = ErrorKind::Value;
        err.msg = "ASCII and UNICODE flags are incompatible";
        return false;
    }
    if ((flags & kAscii) && (flags & kLocale)) {
        err.kind = ErrorKind::Value;
        err.msg = "ASCII and LOCALE flags are incompatible";
        return false;
    }
    prog.flags = flags;
    Parser parser(pattern, is_bytes, prog, err);
    uint32_t parse_flags = flags;
    Node *root = parser.parse(parse_flags);
    if (root == nullptr) return false;
    // Must wait until after the parse, because a leading `(?a)` adds its flag to prog.flags, and
    // must precede first_chars(), which reads kUnicode to choose the case rules.
    if (!is_bytes && !(prog.flags & (kAscii | kLocale))) prog.flags |= kUnicode;
    prog.groups = parser.groups();
    Emitter emitter(prog);
    emitter.emit(root);
    prog.code.push_back(Inst{OP_MATCH});
    analyse_start(root, prog);
    // An anchored program skips the set altogether. If the pattern can match the empty string, a
    // match may begin before any character, so has_set stays false even though some bits may have
    // been filled in.
    prog.has_set = !prog.anchored && !first_chars(root, prog);
    // Marks a pattern that is nothing but text: one instruction per literal character plus the
    // final OP_MATCH. The size alone is not proof, since `a+` also has one literal character and
    // two instructions; the loop below rules it out because its first instruction is a repeat.
    prog.plain_literal = prog.groups == 0 && !prog.literal.empty() && prog.code.size() == prog.literal.size() + 1;
    for (size_t k = 0; prog.plain_literal && k < prog.literal.size(); k++)
        prog.plain_literal = prog.code[k].op == OP_CHAR;
    // This has to happen here, while `parser` is still in scope, as it owns the nodes that dump()
    // walks.
    if (flags & kDebug) dump(root, prog, 0, prog.tree);
    return true;
}

}  // namespace talre
