/* The regular-expression engine behind the `_re` module: a parser from
   pattern text to a tree, a compiler from the tree to a small program,
   and a backtracking matcher over that program.

   The matcher keeps its choice points and undo records on a heap stack,
   never on the native one, so no subject or repetition count can overflow
   the C stack; the parser and compiler recurse only on group nesting,
   which is bounded. Subjects are read in their own storage width (1, 2 or
   4 bytes a character). */
#ifndef TAL_REGEX_H
#define TAL_REGEX_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace talre {

/* Flag bits, the values `re` publishes. */
enum : uint32_t {
    kTemplate = 1,
    kIgnoreCase = 2,
    kLocale = 4,
    kMultiline = 8,
    kDotAll = 16,
    kUnicode = 32,
    kVerbose = 64,
    kDebug = 128,
    kAscii = 256,
};

constexpr uint32_t kMaxRepeat = 0xffffffffu;  /* an unbounded repeat */
constexpr int kMaxNesting = 200;              /* groups inside groups */
constexpr size_t kMaxStack = size_t(1) << 23; /* backtrack frames */

enum Op : uint8_t {
    OP_CHAR,     /* a: the character */
    OP_CHAR_I,   /* a: lower, b: upper, c: as written */
    OP_ANY,      /* any but a newline */
    OP_ANY_ALL,  /* any character */
    OP_CLASS,    /* a: class index */
    OP_SPLIT,    /* try a, then b */
    OP_JMP,      /* a */
    OP_SAVE,     /* a: slot */
    OP_ASSERT,   /* a: AssertKind */
    OP_BACKREF,  /* a: group; b: 1 ignoring case */
    OP_REP_INIT, /* a: repeat */
    OP_REP_LOOP, /* a: repeat */
    OP_REP_INC,  /* a: repeat, b: its REP_LOOP */
    OP_REP_ONE,  /* a: repeat of a single-character item */
    OP_ATOMIC,   /* opens an atomic group */
    OP_LOOK,     /* a: LookKind, b: width behind, c: after the end */
    OP_CUT,      /* closes an atomic group or a positive look-around */
    OP_NEG_END,  /* the body of a negative look-around matched */
    OP_COND,     /* a: group; b: the "no" branch */
    OP_MATCH,
    OP_FAIL,
};

enum AssertKind : uint32_t {
    A_BOL,      /* ^ */
    A_BOL_LINE, /* ^ under MULTILINE */
    A_EOL,      /* $: the end or before a final newline */
    A_EOL_LINE, /* $ under MULTILINE */
    A_BEGIN,    /* \A */
    A_END,      /* \Z */
    A_WORD,     /* \b */
    A_NOT_WORD, /* \B */
};

enum LookKind : uint32_t { L_AHEAD, L_NOT_AHEAD, L_BEHIND, L_NOT_BEHIND };

struct Inst {
    Op op;
    uint8_t ascii; /* classes of \b \B: ASCII rules */
    uint32_t a = 0, b = 0, c = 0;
};

/* Character categories inside a class. */
enum : uint8_t { C_DIGIT = 1, C_NOT_DIGIT = 2, C_WORD = 4, C_NOT_WORD = 8, C_SPACE = 16, C_NOT_SPACE = 32 };

struct CharClass {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    uint8_t cats = 0;
    bool negated = false;
    bool icase = false;
    bool ascii = false;             /* categories and case by ASCII rules */
    uint64_t low[4] = {0, 0, 0, 0}; /* membership of 0..255, final */
    bool contains_raw(uint32_t c) const;
    bool contains(uint32_t c) const {
        if (c < 256) return (low[c >> 6] >> (c & 63)) & 1;
        return contains_slow(c);
    }
    bool contains_slow(uint32_t c) const;
    void finish();
};

struct Repeat {
    uint32_t min = 0, max = 0;
    bool greedy = true, possessive = false;
    uint32_t body = 0, exit = 0; /* general repeats */
    Inst item;                   /* single-character repeats */
};

struct Program {
    std::vector<Inst> code;
    std::vector<CharClass> classes;
    std::vector<Repeat> repeats;
    uint32_t groups = 0; /* capturing groups, not counting the whole match */
    std::vector<std::pair<std::u32string, uint32_t>> names;
    uint32_t flags = 0; /* final flags, inline ones included */
    bool is_bytes = false;
    bool anchored = false;  /* starts with \A or a plain ^ */
    bool has_first = false; /* every match starts with `first` */
    Inst first;
    std::u32string literal;     /* a plain prefix every match starts with */
    bool plain_literal = false; /* the whole pattern is `literal`, no groups */
    bool has_set = false;       /* every match starts with a character of the set */
    uint64_t set_low[4] = {0, 0, 0, 0};
    bool set_high = false; /* ... or with any character from 256 up */
    std::string tree;      /* the parsed tree, for DEBUG */
};

enum class ErrorKind { Syntax, Overflow, Recursion, Value };

struct CompileError {
    ErrorKind kind = ErrorKind::Syntax;
    std::string msg;
    size_t pos = 0;
};

/* Compiles pattern text (code points; bytes patterns as 0..255). False
   with `err` filled on a bad pattern. Throws std::bad_alloc only. */
bool compile(const std::u32string &pattern, bool is_bytes, uint32_t flags, Program &prog, CompileError &err);

enum class Mode { Match, Full, Search };

struct MatchResult {
    std::vector<ptrdiff_t> slots; /* 2 per group, group 0 first; -1 unset */
    ptrdiff_t lastindex = -1;
};

/* Runs the program over s[0:end) from `pos`. 1 on a match (result
   filled), 0 on none, -1 with an exception set (MemoryError, or one
   raised by a signal handler). An empty match at `no_empty_at` is not
   taken. */
int run(const Program &prog, const void *s, int width, ptrdiff_t end, ptrdiff_t pos, Mode mode,
        ptrdiff_t no_empty_at, MatchResult &result);

/* Character predicates as patterns use them. */
bool is_word(uint32_t c, bool ascii);
bool is_digit(uint32_t c, bool ascii);
bool is_space(uint32_t c, bool ascii);
uint32_t to_lower(uint32_t c, bool ascii);
uint32_t to_upper(uint32_t c, bool ascii);

}  // namespace talre

#endif
