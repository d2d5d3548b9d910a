/* The tokenizer: Talvo source text to a vector of tokens.

   The source is first brought to UTF-8 with '\n' line ends (BOM and coding
   cookie honoured), then cut into tokens with exact start and end
   positions. Indentation becomes INDENT/DEDENT tokens; f-strings are split
   into FSTRING_START, FSTRING_MIDDLE (literal parts), the tokens of their
   replacement fields, and FSTRING_END. Part of libtalvo3.14. */
#ifndef TAL_COMPILER_TOKENIZER_H
#define TAL_COMPILER_TOKENIZER_H

#include "compiler/common.h"
#include <string>
#include <string_view>
#include <vector>

namespace talc {

// clang-format off
#define TALC_OPERATOR_TOKENS(X) \
    X(LPAR, "(") X(RPAR, ")") X(LSQB, "[") X(RSQB, "]") X(COLON, ":") X(COMMA, ",") \
    X(SEMI, ";") X(PLUS, "+") X(MINUS, "-") X(STAR, "*") X(SLASH, "/") X(VBAR, "|") \
    X(AMPER, "&") X(LESS, "<") X(GREATER, ">") X(EQUAL, "=") X(DOT, ".") X(PERCENT, "%") \
    X(LBRACE, "{") X(RBRACE, "}") X(EQEQUAL, "==") X(NOTEQUAL, "!=") X(LESSEQUAL, "<=") \
    X(GREATEREQUAL, ">=") X(TILDE, "~") X(CIRCUMFLEX, "^") X(LEFTSHIFT, "<<") \
    X(RIGHTSHIFT, ">>") X(DOUBLESTAR, "**") X(PLUSEQUAL, "+=") X(MINEQUAL, "-=") \
    X(STAREQUAL, "*=") X(SLASHEQUAL, "/=") X(PERCENTEQUAL, "%=") X(AMPEREQUAL, "&=") \
    X(VBAREQUAL, "|=") X(CIRCUMFLEXEQUAL, "^=") X(LEFTSHIFTEQUAL, "<<=") \
    X(RIGHTSHIFTEQUAL, ">>=") X(DOUBLESTAREQUAL, "**=") X(DOUBLESLASH, "//") \
    X(DOUBLESLASHEQUAL, "//=") X(AT, "@") X(ATEQUAL, "@=") X(RARROW, "->") \
    X(ELLIPSIS, "...") X(COLONEQUAL, ":=") X(EXCLAMATION, "!")
// clang-format on

// clang-format off
#define TALC_KEYWORD_TOKENS(X) \
    X(KW_FALSE, "False") X(KW_NONE, "None") X(KW_TRUE, "True") X(KW_AND, "and") \
    X(KW_AS, "as") X(KW_ASSERT, "assert") X(KW_ASYNC, "async") X(KW_AWAIT, "await") \
    X(KW_BREAK, "break") X(KW_CLASS, "class") X(KW_CONTINUE, "continue") X(KW_DEF, "def") \
    X(KW_DEL, "del") X(KW_ELIF, "elif") X(KW_ELSE, "else") X(KW_EXCEPT, "except") \
    X(KW_FINALLY, "finally") X(KW_FOR, "for") X(KW_FROM, "from") X(KW_GLOBAL, "global") \
    X(KW_IF, "if") X(KW_IMPORT, "import") X(KW_IN, "in") X(KW_IS, "is") \
    X(KW_LAMBDA, "lambda") X(KW_NONLOCAL, "nonlocal") X(KW_NOT, "not") X(KW_OR, "or") \
    X(KW_PASS, "pass") X(KW_RAISE, "raise") X(KW_RETURN, "return") X(KW_TRY, "try") \
    X(KW_WHILE, "while") X(KW_WITH, "with") X(KW_YIELD, "yield")
// clang-format on

enum class T : uint8_t {
    ENDMARKER,
    NAME,
    NUMBER,
    STRING,
    NEWLINE,
    INDENT,
    DEDENT,
    FSTRING_START,
    FSTRING_MIDDLE,
    FSTRING_END,
    ERRORTOKEN, /* the tokenizer failed here; the failure is in Tokens::error */
                // clang-format off
#define TALC_TOK_ENUM(name, text) name,
    TALC_OPERATOR_TOKENS(TALC_TOK_ENUM)
    TALC_KEYWORD_TOKENS(TALC_TOK_ENUM)
#undef TALC_TOK_ENUM
                // clang-format on
    COUNT
};

/* Printable form of a token type ("'('", "'if'", "NAME"). */
const char *token_type_text(T type);

struct Token {
    T type;
    Loc loc;        /* start and end (end column is exclusive) */
    uint32_t start; /* byte offsets into Source::text */
    uint32_t end;
};

/* The source after decoding: UTF-8 with '\n' line ends, ending in '\n'
   unless empty. */
struct Source {
    std::string text;
    std::vector<uint32_t> line_starts; /* byte offset of each line (index lineno - 1) */

    /* The text of a line, with its '\n' (empty past the end). */
    std::string line(int lineno) const;
    /* Byte offset in the text of a (line, column) position. */
    uint32_t offset_of(int lineno, int col) const;
};

/* Decodes raw source bytes: strips a UTF-8 BOM, honours a coding cookie
   on the first two lines (utf-8 and latin-1 families), checks that the
   text is valid UTF-8, and translates \r\n and \r to \n. Throws
   SyntaxFailure. With ignore_cookie, the bytes are taken as UTF-8. */
void decode_source(const char *bytes, size_t len, bool ignore_cookie, Source &out);

struct Tokens {
    std::vector<Token> toks;
    /* Set when tokenizing stopped early; the last token is ERRORTOKEN. */
    bool failed = false;
    SyntaxFailure error{ErrorClass::Syntax, "", {}};
    /* Brackets never closed at the end of input: innermost last. */
    std::vector<Token> unclosed;
};

/* Cuts the whole source into tokens. */
void tokenize(const Source &src, Tokens &out);

/* True for the characters that may start and continue identifiers. */
bool is_id_start(uint32_t cp);
bool is_id_continue(uint32_t cp);

/* Decodes one UTF-8 sequence at s[i] (valid input), advancing i. */
uint32_t utf8_decode(const std::string &s, size_t &i);
uint32_t utf8_decode(std::string_view s, size_t &i);

}  // namespace talc

#endif
