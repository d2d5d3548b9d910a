/* The parser: tokens to the syntax tree of ast.h, by recursive descent
   over the Talvo grammar, with the error messages users expect.

   parser.cpp holds the infrastructure and the statements, parser_expr.cpp
   the expressions and assignment targets, parser_pattern.cpp the patterns
   of match statements, strings.cpp the string, bytes and f-string
   literals and numbers. Part of libtalvo3.14. */
#ifndef TAL_COMPILER_PARSER_H
#define TAL_COMPILER_PARSER_H

#include "compiler/ast.h"
#include "compiler/tokenizer.h"
#include <string>
#include <string_view>
#include <unordered_map>

namespace talc {

/* Parses the whole token stream for the start symbol (Tal_file_input,
   Tal_eval_input or Tal_single_input). Throws SyntaxFailure or
   PendingFailure. */
Mod *parse_tokens(const Source &src, const Tokens &toks, Arena &arena, TalObject *filename, int start, int flags);

// A forward declaration is enough because the class below names StringBuilder only as a friend and
// in reference parameters.
struct StringBuilder;

/* Where an assignment target appears, for the messages about it. */
enum class TargetKind { Star, Del, For };

class Parser {
public:
    // Source, Tokens and Arena are held by reference, so all three must outlive the parser. The
    // filename pointer is stored as it is, and no reference to it is taken here.
    Parser(const Source &src, const Tokens &toks, Arena &arena, TalObject *filename, int flags)
        : src_(src), toks_(toks.toks), tokens_(toks), arena_(arena), filename_(filename), flags_(flags) {}

    Mod *file_input();
    Mod *eval_input();
    Mod *single_input();

    /* Error raised at the end when parsing failed: tokenizer errors and
       unclosed brackets take priority as users expect. */
    [[noreturn]] void rethrow_with_priority(const SyntaxFailure &f);

private:
    friend struct StringBuilder;

    const Source &src_;
    // The same vector as tokens_.toks, bound once for short access. The code must not change it
    // during a parse, since methods such as named_expression() hold Token references across calls
    // to next().
    const std::vector<Token> &toks_;
    // Kept beside toks_ because the token set also carries the tokenizer's own error, which
    // expression(), brace_atom() and lambda_def() throw when they stop at an ERRORTOKEN.
    const Tokens &tokens_;
    Arena &arena_;
    TalObject *filename_;
    int flags_;
    // Index of the current token. It is the whole read position, so trying a parse and going back
    // means saving and restoring this number, as check_stray_equal() does.
    size_t p_ = 0;
    // Handed to DepthGuard in expression(), inversion() and factor(). Nested operands and brackets
    // always pass through at least one of these, so a new recursive path among the expression
    // methods needs a guard of its own if it avoids them.
    int depth_ = 0; /* nesting of expressions being parsed */
    std::unordered_map<std::string, Ident> names_;

    /* ---- tokens ---- */
    const Token &cur() const { return toks_[p_]; }
    // Looking past the end gives the last token: with 5 tokens and p_ at 4, ahead(1) is still
    // token 4. The vector must not be empty, because size() - 1 would wrap around.
    const Token &ahead(size_t k) const { return toks_[p_ + k < toks_.size() ? p_ + k : toks_.size() - 1]; }
    T type() const { return toks_[p_].type; }
    T type_at(size_t k) const { return ahead(k).type; }
    bool at(T t) const { return type() == t; }
    // Returns the token being left, not the one arrived at. The position stops on the last token,
    // so repeated calls there return that token again and cur() stays in range.
    const Token &next() {
        const Token &t = toks_[p_];
        if (p_ + 1 < toks_.size()) p_++;
        return t;
    }
    // Consumes only on a match, so a false result leaves the position untouched and the caller can
    // test for another token or report an error at this one.
    bool accept(T t) {
        if (!at(t)) return false;
        next();
        return true;
    }
    // Before anything has been consumed this is the first token itself, which keeps the index from
    // going below zero.
    const Token &prev() const { return toks_[p_ > 0 ? p_ - 1 : 0]; }
    // The result is a view into the source text and is valid only as long as that text. Token
    // start and end are offsets into it, with end exclusive.
    std::string_view text(const Token &t) const {
        return std::string_view(src_.text.data() + t.start, t.end - t.start);
    }
    // A word that is a keyword only in certain places arrives as an ordinary NAME, so it is told
    // apart by its spelling. A variable with the same name matches too, and the caller has to
    // settle which one it is.
    bool at_soft(const char *word) const { return at(T::NAME) && text(cur()) == word; }
    Ident ident(const Token &t);
    Ident ident(std::string_view s);
    // An empty range just after the last consumed token, for pointing at a place where something
    // is absent.
    Loc end_of_prev() const {
        const Loc &l = prev().loc;
        return Loc{l.end_lineno, l.end_col, l.end_lineno, l.end_col};
    }
    // Ends at the last consumed token, so it must be called after a node's closing token has been
    // accepted. Called before the ')' of a call, it would leave the bracket out of the node's
    // range.
    Loc from(const Loc &start) const {
        return Loc{start.lineno, start.col, prev().loc.end_lineno, prev().loc.end_col};
    }

    /* ---- errors ---- */
    [[noreturn]] void error(const std::string &msg, const Loc &loc, ErrorClass cls = ErrorClass::Syntax);
    // Does not return, which is why atom() can end in a call to it without a return statement.
    [[noreturn]] void invalid_syntax();
    [[noreturn]] void expected(const char *what);
    void expect(T t);
    void expect_colon() {
        if (!accept(T::COLON)) expected("':'");
    }
    bool starts_expression(T t) const;
    // Called where a closing bracket was expected but the next token could start an expression, as
    // in "[a b]". The argument is the element parsed just before that token.
    [[noreturn]] void missing_comma_or_invalid(Expr *before);
    void check_stray_equal(Expr *e);

    /* ---- nodes ---- */
    Expr *new_expr(ExprKind kind, const Loc &loc) {
        Expr *e = arena_.make<Expr>();
        e->kind = kind;
        e->loc = loc;
        return e;
    }
    Stmt *new_stmt(StmtKind kind, const Loc &loc) {
        Stmt *s = arena_.make<Stmt>();
        s->kind = kind;
        s->loc = loc;
        return s;
    }
    // Callers collect children in a local vector while their number is unknown, then turn it into
    // the arena sequence that the node keeps.
    template <class E> Seq<E> seq(const std::vector<E> &v) { return Seq<E>::from(arena_, v); }
    Expr *constant(TalObject *value, const Loc &loc); /* borrowed value kept by the arena */
    Expr *name_expr(const Token &t, Ctx ctx = Ctx::Load);
    Expr *make_tuple(const std::vector<Expr *> &elts, const Loc &loc, Ctx ctx = Ctx::Load);

    /* ---- statements (parser.cpp) ---- */
    void statements_until(T end, std::vector<Stmt *> &out);
    void statement(std::vector<Stmt *> &out);
    void simple_statements(std::vector<Stmt *> &out);
    Stmt *simple_statement();
    Stmt *expression_statement();
    Seq<Stmt *> block(const char *what, int line);
    Stmt *if_statement(bool elif);
    Stmt *while_statement();
    Stmt *for_statement(bool is_async, const Loc &start);
    Stmt *with_statement(bool is_async, const Loc &start);
    WithItem *with_item();
    Stmt *try_statement();
    Stmt *function_def(std::vector<Expr *> decorators, bool is_async, const Loc &start);
    Stmt *class_def(std::vector<Expr *> decorators, const Loc &start);
    Stmt *decorated();
    Arguments *parameters(bool lambda);
    Arg *parameter(bool lambda, bool star_annotation_ok);
    Stmt *import_statement();
    Stmt *from_import_statement();
    Stmt *return_statement();
    Stmt *raise_statement();
    Stmt *global_statement(bool nonlocal);
    Stmt *del_statement();
    Stmt *assert_statement();
    Stmt *match_statement();
    MatchCase *case_block();
    void reject_type_params();

    /* ---- expressions (parser_expr.cpp) ---- */
public:
    // Public, unlike the levels below it, so code outside the class can parse one complete
    // expression from the current position.
    Expr *expression();

private:
    Expr *star_expressions();
    Expr *star_expression();
    Expr *star_named_expression();
    Expr *named_expression();
    Expr *disjunction();
    Expr *conjunction();
    Expr *inversion();
    Expr *comparison();
    Expr *bitwise_or();
    Expr *bitwise_xor();
    Expr *bitwise_and();
    Expr *shift_expr();
    Expr *sum();
    Expr *term();
    Expr *factor();
    Expr *power();
    Expr *await_primary();
    Expr *primary();
    Expr *atom();
    Expr *paren_atom();
    Expr *list_atom();
    Expr *brace_atom();
    Expr *lambda_def();
    Expr *yield_expr();
    Expr *slices();
    Expr *slice_item();
    void call_arguments(std::vector<Expr *> &args, std::vector<Keyword *> &keywords, T close);
    Seq<Comprehension *> comprehension_clauses();
    Expr *star_targets_until_in();
    Expr *binop(Expr *l, BinOpKind op, Expr *r);
    Expr *annotated_rhs();

    /* Assignment targets. */
    void set_context(Expr *e, Ctx ctx);
    const Expr *invalid_target(const Expr *e, TargetKind kind);
    void check_target(Expr *e, TargetKind kind, bool plain_assignment = false);

    /* ---- literals (strings.cpp) ---- */
    Expr *strings();
    Expr *number(const Token &t);
    void fstring(StringBuilder &sb);
    Expr *fstring_field(StringBuilder &outer);
    Expr *fstring_format_spec(bool raw);
    void decode_literal(const Token &t, std::string_view body, bool raw, bool is_bytes, std::u32string *text,
                        std::string *bytes);
    void warn_syntax(const std::string &msg, const Loc &loc);

    /* ---- patterns (parser_pattern.cpp) ---- */
    Pattern *new_pattern(PatternKind kind, const Loc &loc) {
        Pattern *p = arena_.make<Pattern>();
        p->kind = kind;
        p->loc = loc;
        return p;
    }
    Pattern *patterns();
    Pattern *pattern();
    Pattern *or_pattern();
    Pattern *closed_pattern();
    Pattern *maybe_star_pattern();
    Pattern *sequence_pattern(T close, const Loc &start);
    Pattern *mapping_pattern(const Loc &start);
    Pattern *class_pattern(Expr *cls, const Loc &start);
    Expr *literal_expr();
    Expr *signed_number();
    Expr *dotted_value();
    Ident capture_target();
};

}  // namespace talc

#endif
