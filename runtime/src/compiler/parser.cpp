/* The parser, part one: token helpers, error reporting and statements.
   Part of libtalvo3.14 (see parser.h). */
#include "compiler/parser.h"

namespace talc {

/* ---- helpers ------------------------------------------------------------ */

Ident Parser::ident(std::string_view s) {
    // The cache maps a spelling to its interned string, so a name used many times in one parse
    // creates one object and later uses get the same pointer.
    std::string key(s);
    auto it = names_.find(key);
    if (it != names_.end()) return it->second;
    TalObject *o = TalUnicode_FromStringAndSize(s.data(), (Tal_ssize_t)s.size());
    if (o == nullptr) throw_pending();
    // Interning may replace o with an equal string that already exists, so it has to come before
    // the arena and the cache record the pointer.
    TalUnicode_InternInPlace(&o);
    arena_.keep(o);
    names_.emplace(std::move(key), o);
    return o;
}

Ident Parser::ident(const Token &t) { return ident(text(t)); }

// The arena is handed a new reference, so the caller keeps its own reference to value and remains
// responsible for it.
Expr *Parser::constant(TalObject *value, const Loc &loc) {
    Expr *e = new_expr(ExprKind::Constant, loc);
    e->constant.value = arena_.keep(Tal_NewRef(value));
    return e;
}

Expr *Parser::name_expr(const Token &t, Ctx ctx) {
    Expr *e = new_expr(ExprKind::Name, t.loc);
    e->name.id = ident(t);
    e->name.ctx = ctx;
    return e;
}

Expr *Parser::make_tuple(const std::vector<Expr *> &elts, const Loc &loc, Ctx ctx) {
    Expr *e = new_expr(ExprKind::Tuple, loc);
    e->seq.elts = seq(elts);
    e->seq.ctx = ctx;
    return e;
}

// Gives an empty range at the end of l. The unexpected indent error uses it to point just behind
// the indentation instead of marking all of it.
static Loc end_point(const Loc &l) { return Loc{l.end_lineno, l.end_col, l.end_lineno, l.end_col}; }

/* Range from the start of the first statement to the end of the last. */
static Loc span_body(const Loc &start, const Seq<Stmt *> &body) {
    if (body.empty()) return start;
    const Loc &last = body[body.size - 1]->loc;
    return Loc{start.lineno, start.col, last.end_lineno, last.end_col};
}

/* ---- errors ------------------------------------------------------------- */

void Parser::error(const std::string &msg, const Loc &loc, ErrorClass cls) { throw SyntaxFailure{cls, msg, loc}; }

// Throws on every path, and callers rely on that by not returning afterwards. The tokenizer's
// failure comes first because its message says more than "invalid syntax" would, and stray INDENT
// and DEDENT tokens get messages of the indentation class.
void Parser::invalid_syntax() {
    const Token &t = cur();
    if (t.type == T::ERRORTOKEN) throw tokens_.error;
    if (t.type == T::INDENT) {
        error("unexpected indent", end_point(t.loc), ErrorClass::Indentation);
    }
    if (t.type == T::DEDENT) {
        error("unindent does not match any outer indentation level", t.loc, ErrorClass::Indentation);
    }
    error("invalid syntax", t.loc);
}

void Parser::expected(const char *what) {
    if (at(T::ERRORTOKEN)) throw tokens_.error;
    error(strformat("expected %s", what), cur().loc);
}

void Parser::expect(T t) {
    if (!accept(t)) invalid_syntax();
}

// Tells whether a token can begin an ordinary expression, which helps to choose between error
// messages. A star and 'yield' are left out, although some statements accept them at the start of
// a value.
bool Parser::starts_expression(T t) const {
    switch (t) {
    case T::NAME:
    case T::NUMBER:
    case T::STRING:
    case T::FSTRING_START:
    case T::LPAR:
    case T::LSQB:
    case T::LBRACE:
    case T::MINUS:
    case T::PLUS:
    case T::TILDE:
    case T::ELLIPSIS:
    case T::KW_NOT:
    case T::KW_LAMBDA:
    case T::KW_AWAIT:
    case T::KW_NONE:
    case T::KW_TRUE:
    case T::KW_FALSE:
        return true;
    default:
        return false;
    }
}

// Tries to read another expression at the current token. In "f(a b)", before is a and the trial
// yields b, so the error covers "a b" and suggests a comma. A name directly followed by a string
// skips the trial, as does a null before.
void Parser::missing_comma_or_invalid(Expr *before) {
    if (before != nullptr && !(before->kind == ExprKind::Name && (at(T::STRING) || at(T::FSTRING_START)))) {
        size_t save = p_;
        Expr *after = nullptr;
        try {
            after = expression();
        } catch (SyntaxFailure &) {
            after = nullptr;
        }
        if (after != nullptr) {
            error("invalid syntax. Perhaps you forgot a comma?", Loc::span(before->loc, after->loc));
        }
        // The trial may have moved ahead before it failed, so the position is put back for
        // invalid_syntax to report the token where the trouble began.
        p_ = save;
    }
    invalid_syntax();
}

[[noreturn]] void Parser::rethrow_with_priority(const SyntaxFailure &f) {
    if (tokens_.failed && &f != &tokens_.error) {
        if (!tokens_.unclosed.empty()) {
            // A negative end line means that the end is not known, so the start line stands in for
            // it.
            int line = f.loc.end_lineno >= 0 ? f.loc.end_lineno : f.loc.lineno;
            if (tokens_.unclosed.back().loc.lineno < line) throw tokens_.error;
        } else {
            throw tokens_.error;
        }
    }
    throw f;
}

/* ---- entry points ------------------------------------------------------- */

Mod *Parser::file_input() {
    std::vector<Stmt *> body;
    while (!at(T::ENDMARKER)) {
        // A NEWLINE at this level belongs to no statement and is skipped.
        if (accept(T::NEWLINE)) continue;
        statement(body);
    }
    Mod *m = arena_.make<Mod>();
    m->kind = ModKind::Module;
    m->body = seq(body);
    return m;
}

Mod *Parser::eval_input() {
    while (accept(T::NEWLINE)) {
    }
    Expr *e = star_expressions();
    while (accept(T::NEWLINE)) {
    }
    if (!at(T::ENDMARKER)) {
        // Tokens left after the expression are an error. The null argument means no left neighbour
        // is known, so no missing comma is suggested.
        if (starts_expression(type())) missing_comma_or_invalid(nullptr);
        invalid_syntax();
    }
    Mod *m = arena_.make<Mod>();
    m->kind = ModKind::Expression;
    m->expr = e;
    return m;
}

Mod *Parser::single_input() {
    std::vector<Stmt *> body;
    while (accept(T::NEWLINE)) {
    }
    // One call can append several statements, so "a; b" on one line is accepted with a body of
    // two. What the check below refuses is anything that follows the line's end. Input made of
    // newlines alone gives an empty body.
    if (!at(T::ENDMARKER)) statement(body);
    while (accept(T::NEWLINE)) {
    }
    if (!at(T::ENDMARKER)) {
        error("multiple statements found while compiling a single statement", cur().loc);
    }
    Mod *m = arena_.make<Mod>();
    m->kind = ModKind::Interactive;
    m->body = seq(body);
    return m;
}

Mod *parse_tokens(const Source &src, const Tokens &toks, Arena &arena, TalObject *filename, int start, int flags) {
    // The parser is declared outside the try block because the handler still needs it to weigh the
    // failure against the tokenizer's.
    Parser parser(src, toks, arena, filename, flags);
    try {
        switch (start) {
        case Tal_eval_input:
            return parser.eval_input();
        case Tal_single_input:
            return parser.single_input();
        default:
            return parser.file_input();
        }
    } catch (SyntaxFailure &f) {
        parser.rethrow_with_priority(f);
    }
}

/* ---- statements --------------------------------------------------------- */

void Parser::statements_until(T end, std::vector<Stmt *> &out) {
    // The end of input also stops the loop, so a body that is cut off there does not keep asking
    // for statements. The caller must allow for end not having been reached.
    while (!at(end) && !at(T::ENDMARKER)) {
        if (at(T::ERRORTOKEN)) throw tokens_.error;
        statement(out);
    }
}

void Parser::statement(std::vector<Stmt *> &out) {
    // Taken before 'async' is consumed, so the range of an async statement begins at that word and
    // not at the 'def', 'for' or 'with' behind it.
    Loc start = cur().loc;
    switch (type()) {
    case T::KW_DEF:
        out.push_back(function_def({}, false, start));
        return;
    case T::KW_ASYNC:
        next();
        if (at(T::KW_DEF)) {
            out.push_back(function_def({}, true, start));
        } else if (at(T::KW_FOR)) {
            out.push_back(for_statement(true, start));
        } else if (at(T::KW_WITH)) {
            out.push_back(with_statement(true, start));
        } else {
            invalid_syntax();
        }
        return;
    case T::KW_CLASS:
        out.push_back(class_def({}, start));
        return;
    case T::AT:
        out.push_back(decorated());
        return;
    case T::KW_IF:
        out.push_back(if_statement(false));
        return;
    case T::KW_WHILE:
        out.push_back(while_statement());
        return;
    case T::KW_FOR:
        out.push_back(for_statement(false, start));
        return;
    case T::KW_TRY:
        out.push_back(try_statement());
        return;
    case T::KW_WITH:
        out.push_back(with_statement(false, start));
        return;
    case T::INDENT:
    case T::ERRORTOKEN:
        // This call throws, so control does not run on into the NAME case.
        invalid_syntax();
    case T::NAME:
        // The word "match" is also an ordinary name. match_statement returns null with the
        // position restored if the line is something else, such as "match = 3", and the line is
        // then read as a simple statement.
        if (at_soft("match")) {
            if (Stmt *m = match_statement()) {
                out.push_back(m);
                return;
            }
        }
        break;
    default:
        break;
    }
    simple_statements(out);
}

void Parser::simple_statements(std::vector<Stmt *> &out) {
    for (;;) {
        out.push_back(simple_statement());
        if (accept(T::SEMI)) {
            // A semicolon may close the line: "a; b;" gives two statements, and the NEWLINE after
            // the last semicolon ends the loop.
            if (at(T::NEWLINE)) break;
            continue;
        }
        break;
    }
    if (!accept(T::NEWLINE)) {
        // The last line of the input may lack a NEWLINE, so the end marker is accepted in its
        // place without being consumed.
        if (at(T::ENDMARKER)) return;
        invalid_syntax();
    }
}

Stmt *Parser::simple_statement() {
    Loc start = cur().loc;
    switch (type()) {
    case T::KW_PASS:
        next();
        return new_stmt(StmtKind::Pass, start);
    case T::KW_BREAK:
        next();
        return new_stmt(StmtKind::Break, start);
    case T::KW_CONTINUE:
        next();
        return new_stmt(StmtKind::Continue, start);
    case T::KW_RETURN:
        return return_statement();
    case T::KW_RAISE:
        return raise_statement();
    case T::KW_GLOBAL:
        return global_statement(false);
    case T::KW_NONLOCAL:
        return global_statement(true);
    case T::KW_DEL:
        return del_statement();
    case T::KW_ASSERT:
        return assert_statement();
    case T::KW_IMPORT:
        return import_statement();
    case T::KW_FROM:
        return from_import_statement();
    case T::NAME:
        // Two tokens of lookahead separate "type X = ..." and "type X[...]" from ordinary uses of
        // the name, so "type(x)" and "type = 3" still parse as expressions.
        if (at_soft("type") && type_at(1) == T::NAME && (type_at(2) == T::EQUAL || type_at(2) == T::LSQB)) {
            error("type alias statements are not supported", cur().loc);
        }
        break;
    default:
        break;
    }
    return expression_statement();
}

// Writes op on a match and leaves it untouched otherwise, so the caller may read it only after a
// true result.
static bool is_augassign(T t, BinOpKind &op) {
    static const struct {
        T tok;
        BinOpKind op;
    } table[] = {
        {T::PLUSEQUAL, BinOpKind::Add},
        {T::MINEQUAL, BinOpKind::Sub},
        {T::STAREQUAL, BinOpKind::Mult},
        {T::ATEQUAL, BinOpKind::MatMult},
        {T::SLASHEQUAL, BinOpKind::Div},
        {T::PERCENTEQUAL, BinOpKind::Mod},
        {T::AMPEREQUAL, BinOpKind::BitAnd},
        {T::VBAREQUAL, BinOpKind::BitOr},
        {T::CIRCUMFLEXEQUAL, BinOpKind::BitXor},
        {T::LEFTSHIFTEQUAL, BinOpKind::LShift},
        {T::RIGHTSHIFTEQUAL, BinOpKind::RShift},
        {T::DOUBLESTAREQUAL, BinOpKind::Pow},
        {T::DOUBLESLASHEQUAL, BinOpKind::FloorDiv},
    };
    for (const auto &e : table) {
        if (e.tok == t) {
            op = e.op;
            return true;
        }
    }
    return false;
}

// The right side of an assignment may be a yield without parentheses, which star_expressions is
// not asked to handle.
Expr *Parser::annotated_rhs() { return at(T::KW_YIELD) ? yield_expr() : star_expressions(); }

// The left side is read as a plain expression because its role is unknown until the next token: a
// colon makes it an annotation, an operator such as += an augmented assignment, and = a target.
// Once the role is known, the node is checked and its context is switched to Store.
Stmt *Parser::expression_statement() {
    Loc start = cur().loc;
    Expr *first = annotated_rhs();
    BinOpKind aug;
    if (at(T::COLON)) {
        if (first->kind == ExprKind::Tuple) {
            error("only single target (not tuple) can be annotated", first->loc);
        }
        if (first->kind == ExprKind::List) {
            error("only single target (not list) can be annotated", first->loc);
        }
        if (first->kind != ExprKind::Name && first->kind != ExprKind::Attribute &&
            first->kind != ExprKind::Subscript) {
            error("illegal target for annotation", first->loc);
        }
        next();
        Expr *annotation = expression();
        Expr *value = accept(T::EQUAL) ? annotated_rhs() : nullptr;
        set_context(first, Ctx::Store);
        Stmt *s = new_stmt(StmtKind::AnnAssign, from(start));
        s->annassign.target = first;
        s->annassign.annotation = annotation;
        s->annassign.value = value;
        // Parentheses matter here although they leave the node kind unchanged: "x: int" is simple,
        // while "(x): int" and "a.b: int" are not.
        s->annassign.simple = first->kind == ExprKind::Name && first->parens == 0;
        return s;
    }
    if (is_augassign(type(), aug)) {
        // An augmented assignment reads and writes a single place, so tuples and lists are refused
        // here even though plain assignment can unpack into them.
        if (first->kind != ExprKind::Name && first->kind != ExprKind::Attribute &&
            first->kind != ExprKind::Subscript) {
            error(strformat("'%s' is an illegal expression for augmented assignment", expr_description(first)),
                  first->loc);
        }
        next();
        Expr *value = annotated_rhs();
        set_context(first, Ctx::Store);
        Stmt *s = new_stmt(StmtKind::AugAssign, from(start));
        s->augassign.target = first;
        s->augassign.op = aug;
        s->augassign.value = value;
        return s;
    }
    if (at(T::EQUAL)) {
        std::vector<Expr *> chain{first};
        while (accept(T::EQUAL)) chain.push_back(annotated_rhs());
        // The last link is the value and the rest are targets, left to right: "a = b = 1" collects
        // a, b and 1, then pops the 1.
        Expr *value = chain.back();
        chain.pop_back();
        for (size_t i = 0; i < chain.size(); i++) {
            Expr *t = chain[i];
            // Checked ahead of check_target so that a yield on the left gets its own message.
            if (t->kind == ExprKind::Yield || t->kind == ExprKind::YieldFrom) {
                error("assignment to yield expression not possible", t->loc);
            }
            // The size is taken after the value was popped, so the last argument is true for "a =
            // 1" and false for "a = b = 1".
            check_target(t, TargetKind::Star, chain.size() == 1);
            set_context(t, Ctx::Store);
        }
        Stmt *s = new_stmt(StmtKind::Assign, from(start));
        s->assign.targets = seq(chain);
        s->assign.value = value;
        return s;
    }
    // Catches 'print "x"', where a bare name is directly followed by the start of another
    // expression. The name is a single token without parentheses, so the token just before p_ is
    // its text. Other names fall through, and simple_statements rejects the leftover token.
    if (!at(T::NEWLINE) && !at(T::SEMI) && starts_expression(type()) && first->kind == ExprKind::Name &&
        first->parens == 0) {
        std::string_view n = text(toks_[p_ - 1]);
        if (n == "print" || n == "exec") {
            error(strformat("Missing parentheses in call to '%.*s'. Did you mean %.*s(...)?", (int)n.size(),
                            n.data(), (int)n.size(), n.data()),
                  first->loc);
        }
    }
    Stmt *s = new_stmt(StmtKind::Expr, from(start));
    s->expr.value = first;
    return s;
}

// Reads a colon and then either an indented body or simple statements on the same line, as in "if
// x: a; b". The arguments what and line describe the header and serve the error message, so
// callers take the line from the keyword, not from the current token.
Seq<Stmt *> Parser::block(const char *what, int line) {
    expect_colon();
    std::vector<Stmt *> body;
    if (accept(T::NEWLINE)) {
        if (!at(T::INDENT)) {
            if (at(T::ERRORTOKEN)) throw tokens_.error;
            error(strformat("expected an indented block after %s on line %d", what, line), cur().loc,
                  ErrorClass::Indentation);
        }
        next();
        statements_until(T::DEDENT, body);
        // The DEDENT is optional because statements_until may have stopped at the end of the input
        // instead.
        accept(T::DEDENT);
    } else {
        simple_statements(body);
    }
    return seq(body);
}

Stmt *Parser::if_statement(bool elif) {
    const Token &kw = next();
    Loc start = kw.loc;
    int line = kw.loc.lineno;
    Expr *test = named_expression();
    Seq<Stmt *> body = block(elif ? "'elif' statement" : "'if' statement", line);
    Stmt *s = new_stmt(StmtKind::If, start);
    s->cond.test = test;
    s->cond.body = body;
    if (at(T::KW_ELIF)) {
        // An elif becomes an If statement that is the sole entry of the outer orelse. For if a,
        // elif b, else, the outer orelse holds the If for b, and that one holds the else body. The
        // recursive call consumes the rest of the chain.
        Stmt *inner = if_statement(true);
        s->cond.orelse = seq(std::vector<Stmt *>{inner});
    } else if (at(T::KW_ELSE)) {
        int else_line = cur().loc.lineno;
        next();
        s->cond.orelse = block("'else' statement", else_line);
    }
    // The range ends with the last clause present, which is known only now, so the provisional
    // location is replaced.
    s->loc = span_body(start, s->cond.orelse.empty() ? body : s->cond.orelse);
    return s;
}

Stmt *Parser::while_statement() {
    const Token &kw = next();
    Loc start = kw.loc;
    Expr *test = named_expression();
    Seq<Stmt *> body = block("'while' statement", start.lineno);
    Stmt *s = new_stmt(StmtKind::While, start);
    s->cond.test = test;
    s->cond.body = body;
    if (at(T::KW_ELSE)) {
        // The line has to be read before next() moves past 'else', as the block's error message
        // names the line of that keyword.
        int else_line = cur().loc.lineno;
        next();
        s->cond.orelse = block("'else' statement", else_line);
    }
    s->loc = span_body(start, s->cond.orelse.empty() ? body : s->cond.orelse);
    return s;
}

Stmt *Parser::for_statement(bool is_async, const Loc &start) {
    // This is the line of 'for' itself, while start may lie at an earlier 'async'.
    int line = cur().loc.lineno;
    next(); /* 'for' */
    // The target reader must stop in front of 'in', since an ordinary expression would take "x in
    // xs" as a comparison and leave no iterable behind.
    Expr *target = star_targets_until_in();
    check_target(target, TargetKind::For);
    set_context(target, Ctx::Store);
    if (!accept(T::KW_IN)) invalid_syntax();
    Expr *iter = star_expressions();
    Seq<Stmt *> body = block("'for' statement", line);
    Stmt *s = new_stmt(StmtKind::For, start);
    s->forloop.target = target;
    s->forloop.iter = iter;
    s->forloop.body = body;
    s->forloop.is_async = is_async;
    if (at(T::KW_ELSE)) {
        int else_line = cur().loc.lineno;
        next();
        s->forloop.orelse = block("'else' statement", else_line);
    }
    s->loc = span_body(start, s->forloop.orelse.empty() ? body : s->forloop.orelse);
    return s;
}

WithItem *Parser::with_item() {
    WithItem *item = arena_.make<WithItem>();
    item->context_expr = expression();
    if (accept(T::KW_AS)) {
        Expr *target;
        if (at(T::STAR)) {
            Loc s = next().loc;
            Expr *v = bitwise_or();
            target = new_expr(ExprKind::Starred, from(s));
            target->starred.value = v;
        } else {
            target = bitwise_or();
        }
        // Nothing else may follow a target. Throwing here also lets with_statement give up its
        // parenthesised reading of the items.
        if (!at(T::COMMA) && !at(T::RPAR) && !at(T::COLON)) {
            invalid_syntax();
        }
        check_target(target, TargetKind::Star);
        set_context(target, Ctx::Store);
        item->optional_vars = target;
    }
    return item;
}

Stmt *Parser::with_statement(bool is_async, const Loc &start) {
    int line = cur().loc.lineno;
    next(); /* 'with' */
    std::vector<WithItem *> items;
    // An opening parenthesis may enclose the item list or belong to the first expression, so the
    // list reading is tried first. It counts only if the closing parenthesis is followed by a
    // colon. "with (a, b):" gives two items, but "with (a, b) as c:" meets 'as' there, is rewound,
    // and gives one item whose expression is a tuple.
    if (at(T::LPAR)) {
        size_t save = p_;
        bool ok = false;
        try {
            next();
            for (;;) {
                items.push_back(with_item());
                if (!accept(T::COMMA)) break;
                // Allows a trailing comma before the closing parenthesis.
                if (at(T::RPAR)) break;
            }
            ok = accept(T::RPAR) && at(T::COLON);
        } catch (SyntaxFailure &) {
            ok = false;
        }
        if (!ok) {
            p_ = save;
            // Items gathered by the failed trial must go, because the loop below runs only when
            // the list is empty.
            items.clear();
        }
    }
    if (items.empty()) {
        for (;;) {
            items.push_back(with_item());
            if (!accept(T::COMMA)) break;
        }
    }
    Seq<Stmt *> body = block("'with' statement", line);
    Stmt *s = new_stmt(StmtKind::With, span_body(start, body));
    s->with.items = seq(items);
    s->with.body = body;
    s->with.is_async = is_async;
    return s;
}

Stmt *Parser::try_statement() {
    const Token &kw = next();
    Loc start = kw.loc;
    Seq<Stmt *> body = block("'try' statement", start.lineno);
    std::vector<ExceptHandler *> handlers;
    // Holds -1 until the first handler, then 0 for 'except' or 1 for 'except*', so a later handler
    // of the other form is noticed.
    int star_kind = -1;
    ExceptHandler *bare = nullptr;
    while (at(T::KW_EXCEPT)) {
        const Token &ek = next();
        Loc hstart = ek.loc;
        bool star = accept(T::STAR);
        if (star_kind >= 0 && star_kind != (int)star) {
            error("cannot have both 'except' and 'except*' on the same 'try'", hstart);
        }
        star_kind = star;
        // A bare handler is remembered and complained about when another handler follows it, with
        // the error placed on the bare one.
        if (bare != nullptr) error("default 'except:' must be last", bare->loc);
        ExceptHandler *h = arena_.make<ExceptHandler>();
        if (at(T::COLON)) {
            if (star) error("expected one or more exception types", cur().loc);
        } else {
            Loc tstart = cur().loc;
            Expr *types_expr = expression();
            // Several types may stand without parentheses: "except A, B:" builds a tuple, and so
            // does "except A,:" with one element. With 'as' this form is refused.
            if (at(T::COMMA)) {
                std::vector<Expr *> types{types_expr};
                while (accept(T::COMMA)) {
                    if (at(T::COLON) || at(T::KW_AS)) break;
                    types.push_back(expression());
                }
                if (at(T::KW_AS)) {
                    error("multiple exception types must be parenthesized when using 'as'", from(tstart));
                }
                types_expr = make_tuple(types, from(tstart));
            }
            h->type = types_expr;
            if (accept(T::KW_AS)) {
                if (!at(T::NAME)) {
                    if (starts_expression(type())) {
                        // The wrong target is parsed in full so that the message can say what kind
                        // of expression it is.
                        Expr *bad = expression();
                        error(strformat("cannot use except%s statement with %s", star ? "*" : "",
                                        expr_description(bad)),
                              bad->loc);
                    }
                    invalid_syntax();
                }
                h->name = ident(next());
                // The name was already consumed, so "as e.x", "as e()" and "as e[0]" are
                // recognised by the token that follows it.
                if (at(T::DOT) || at(T::LPAR) || at(T::LSQB)) {
                    error(strformat("cannot use except%s statement with %s", star ? "*" : "",
                                    at(T::DOT)    ? "attribute"
                                    : at(T::LPAR) ? "function call"
                                                  : "subscript"),
                          cur().loc);
                }
            }
        }
        h->body = block(star ? "'except*' statement" : "'except' statement", hstart.lineno);
        h->loc = span_body(hstart, h->body);
        if (h->type == nullptr) bare = h;
        handlers.push_back(h);
    }
    Stmt *s = new_stmt(StmtKind::Try, start);
    s->tryblock.body = body;
    s->tryblock.handlers = seq(handlers);
    s->tryblock.is_star = star_kind == 1;
    // An 'else' needs at least one handler. Without one it is left unread, and the check below
    // reports the missing 'except' or 'finally'.
    if (!handlers.empty() && at(T::KW_ELSE)) {
        int line = cur().loc.lineno;
        next();
        s->tryblock.orelse = block("'else' statement", line);
    }
    if (at(T::KW_FINALLY)) {
        int line = cur().loc.lineno;
        next();
        s->tryblock.finalbody = block("'finally' statement", line);
    }
    if (handlers.empty() && s->tryblock.finalbody.empty()) {
        if (at(T::ERRORTOKEN)) throw tokens_.error;
        error("expected 'except' or 'finally' block", cur().loc);
    }
    // The clauses are tested from the last in source order to the first, so the statement's range
    // ends with the final one present.
    const Seq<Stmt *> &last = !s->tryblock.finalbody.empty() ? s->tryblock.finalbody
                              : !s->tryblock.orelse.empty()  ? s->tryblock.orelse
                              : !handlers.empty()            ? handlers.back()->body
                                                             : body;
    s->loc = span_body(start, last);
    return s;
}

void Parser::reject_type_params() { error("type parameter lists are not supported", cur().loc); }

Stmt *Parser::function_def(std::vector<Expr *> decorators, bool is_async, const Loc &start) {
    // The line of 'def', used in the message about a missing body. It can differ from the line of
    // start when 'async' comes first.
    int line = cur().loc.lineno;
    next(); /* 'def' */
    if (!at(T::NAME)) invalid_syntax();
    Ident name = ident(next());
    if (at(T::LSQB)) reject_type_params();
    if (!accept(T::LPAR)) expected("'('");
    Arguments *args = parameters(false);
    if (!accept(T::RPAR)) {
        if (starts_expression(type())) invalid_syntax();
        invalid_syntax();
    }
    Expr *returns = accept(T::RARROW) ? expression() : nullptr;
    Seq<Stmt *> body = block("function definition", line);
    Stmt *s = new_stmt(StmtKind::FunctionDef, span_body(start, body));
    s->funcdef.name = name;
    s->funcdef.args = args;
    s->funcdef.body = body;
    s->funcdef.decorators = seq(decorators);
    s->funcdef.returns = returns;
    s->funcdef.is_async = is_async;
    return s;
}

Stmt *Parser::class_def(std::vector<Expr *> decorators, const Loc &start) {
    int line = cur().loc.lineno;
    next(); /* 'class' */
    if (!at(T::NAME)) invalid_syntax();
    Ident name = ident(next());
    if (at(T::LSQB)) reject_type_params();
    std::vector<Expr *> bases;
    std::vector<Keyword *> keywords;
    // Without parentheses both lists stay empty, so "class A:" and "class A():" produce the same
    // bases and keywords.
    if (accept(T::LPAR)) call_arguments(bases, keywords, T::RPAR);
    Seq<Stmt *> body = block("class definition", line);
    Stmt *s = new_stmt(StmtKind::ClassDef, span_body(start, body));
    s->classdef.name = name;
    s->classdef.bases = seq(bases);
    s->classdef.keywords = seq(keywords);
    s->classdef.body = body;
    s->classdef.decorators = seq(decorators);
    return s;
}

Stmt *Parser::decorated() {
    std::vector<Expr *> decorators;
    while (accept(T::AT)) {
        decorators.push_back(named_expression());
        if (!accept(T::NEWLINE)) invalid_syntax();
    }
    // Taken after the decorators, so the range of the definition starts at 'def', 'class' or
    // 'async' and leaves out the '@' lines.
    Loc start = cur().loc;
    if (at(T::KW_DEF)) return function_def(decorators, false, start);
    if (at(T::KW_CLASS)) return class_def(decorators, start);
    // Looks past 'async' before consuming it, because a decorator may precede 'async def' but not
    // 'async for' or 'async with'.
    if (at(T::KW_ASYNC) && type_at(1) == T::KW_DEF) {
        next();
        return function_def(decorators, true, start);
    }
    invalid_syntax();
}

Arg *Parser::parameter(bool lambda, bool star_annotation_ok) {
    if (!at(T::NAME)) invalid_syntax();
    const Token &t = next();
    Arg *a = arena_.make<Arg>();
    a->arg = ident(t);
    a->loc = t.loc;
    // In a lambda the colon ends the parameter list, so it must not be taken as the start of an
    // annotation.
    if (!lambda && accept(T::COLON)) {
        // Allows a starred annotation as in "*args: *Ts". The caller permits it for the
        // var-positional parameter alone.
        if (star_annotation_ok && at(T::STAR)) {
            Loc s = next().loc;
            Expr *v = expression();
            Expr *st = new_expr(ExprKind::Starred, from(s));
            st->starred.value = v;
            a->annotation = st;
        } else {
            a->annotation = expression();
        }
        a->loc = from(t.loc);
    }
    return a;
}

// Parameters gather in args until a slash moves them to posonly, and after a star they go to
// kwonly. For "a, b=1, /, c=2, *, d, e=3" the result is posonly a, b; args c; defaults 1, 2;
// kwonly d, e; kw_defaults null, 3. The closing token is left for the caller.
Arguments *Parser::parameters(bool lambda) {
    T close = lambda ? T::COLON : T::RPAR;
    std::vector<Arg *> posonly, args, kwonly;
    std::vector<Expr *> defaults, kw_defaults;
    Arg *vararg = nullptr, *kwarg = nullptr;
    bool star_seen = false, slash_seen = false, bare_star = false;
    Loc bare_star_loc;
    while (!at(close)) {
        if (kwarg != nullptr) error("arguments cannot follow var-keyword argument", cur().loc);
        if (at(T::SLASH)) {
            Loc at_slash = next().loc;
            if (slash_seen) error("/ may appear only once", at_slash);
            if (star_seen) error("/ must be ahead of *", at_slash);
            if (args.empty()) error("at least one argument must precede /", at_slash);
            slash_seen = true;
            posonly = std::move(args);
            // A moved-from vector has no guaranteed content, so it is emptied before it collects
            // the parameters after the slash.
            args.clear();
        } else if (at(T::STAR)) {
            Loc at_star = next().loc;
            if (star_seen) error("* argument may appear only once", at_star);
            star_seen = true;
            // A star with no name behind it just marks where keyword-only parameters begin. Its
            // location is kept because whether any follow is known only after the loop.
            if (at(T::COMMA) || at(close)) {
                bare_star = true;
                bare_star_loc = at_star;
            } else {
                vararg = parameter(lambda, true);
                if (at(T::EQUAL)) error("var-positional argument cannot have default value", cur().loc);
            }
        } else if (at(T::DOUBLESTAR)) {
            next();
            kwarg = parameter(lambda, false);
            if (at(T::EQUAL)) error("var-keyword argument cannot have default value", cur().loc);
        } else {
            Arg *a = parameter(lambda, false);
            Expr *def = accept(T::EQUAL) ? expression() : nullptr;
            if (star_seen) {
                kwonly.push_back(a);
                // A missing default is stored as null, which keeps kw_defaults the same length as
                // kwonly, index by index.
                kw_defaults.push_back(def);
            } else {
                if (def != nullptr) {
                    defaults.push_back(def);
                } else if (!defaults.empty()) {
                    // Positional defaults are not paired with their parameters but belong to the
                    // last ones, so a gap could not be represented. The list survives a slash,
                    // hence "a=1, /, b" is refused as well.
                    error("non-default argument follows default argument", a->loc);
                }
                args.push_back(a);
            }
        }
        if (!accept(T::COMMA)) break;
    }
    // Keyword-only parameters must really follow: both "*" alone and "*, **kw" end here with an
    // error.
    if (bare_star && kwonly.empty()) error("named arguments must follow bare *", bare_star_loc);
    Arguments *out = arena_.make<Arguments>();
    out->posonlyargs = seq(posonly);
    out->args = seq(args);
    out->vararg = vararg;
    out->kwonlyargs = seq(kwonly);
    out->kw_defaults = seq(kw_defaults);
    out->kwarg = kwarg;
    out->defaults = seq(defaults);
    return out;
}

Stmt *Parser::import_statement() {
    Loc start = next().loc; /* 'import' */
    std::vector<Alias *> names;
    for (;;) {
        if (!at(T::NAME)) invalid_syntax();
        Loc nstart = cur().loc;
        // The parts are joined with plain dots, so spaces around a dot in the source vanish and "a
        // . b" is stored as the single name "a.b".
        std::string dotted(text(next()));
        while (accept(T::DOT)) {
            if (!at(T::NAME)) invalid_syntax();
            dotted += '.';
            dotted += text(next());
        }
        Alias *a = arena_.make<Alias>();
        a->name = ident(dotted);
        if (accept(T::KW_AS)) {
            if (!at(T::NAME)) invalid_syntax();
            a->asname = ident(next());
        }
        a->loc = from(nstart);
        names.push_back(a);
        if (!accept(T::COMMA)) break;
    }
    Stmt *s = new_stmt(StmtKind::Import, from(start));
    s->import.names = seq(names);
    return s;
}

Stmt *Parser::from_import_statement() {
    Loc start = next().loc; /* 'from' */
    int level = 0;
    for (;;) {
        if (accept(T::DOT)) {
            level++;
        } else if (accept(T::ELLIPSIS)) {
            // The tokenizer joins three dots into one ELLIPSIS token, so "from ....a" arrives as
            // an ELLIPSIS and a DOT and counts as level 4.
            level += 3;
        } else {
            break;
        }
    }
    Ident module = nullptr;
    if (at(T::NAME)) {
        std::string dotted(text(next()));
        while (accept(T::DOT)) {
            if (!at(T::NAME)) invalid_syntax();
            dotted += '.';
            dotted += text(next());
        }
        module = ident(dotted);
    } else if (level == 0) {
        invalid_syntax();
    }
    if (!accept(T::KW_IMPORT)) invalid_syntax();
    std::vector<Alias *> names;
    if (at(T::STAR)) {
        Alias *a = arena_.make<Alias>();
        a->name = ident("*");
        a->loc = next().loc;
        names.push_back(a);
    } else {
        bool parens = accept(T::LPAR);
        for (;;) {
            if (!at(T::NAME)) invalid_syntax();
            Loc nstart = cur().loc;
            Alias *a = arena_.make<Alias>();
            a->name = ident(next());
            if (accept(T::KW_AS)) {
                if (!at(T::NAME)) invalid_syntax();
                a->asname = ident(next());
            }
            a->loc = from(nstart);
            names.push_back(a);
            if (!accept(T::COMMA)) break;
            // Inside parentheses a trailing comma is fine. Without them the same comma before the
            // end of the statement is an error, reported at the comma, which is the previous
            // token.
            if (parens && at(T::RPAR)) break;
            if (!parens && (at(T::NEWLINE) || at(T::SEMI) || at(T::ENDMARKER))) {
                error("trailing comma not allowed without surrounding parentheses", prev().loc);
            }
        }
        if (parens && !accept(T::RPAR)) invalid_syntax();
    }
    Stmt *s = new_stmt(StmtKind::ImportFrom, from(start));
    s->importfrom.module = module;
    s->importfrom.names = seq(names);
    s->importfrom.level = level;
    return s;
}

Stmt *Parser::return_statement() {
    Loc start = next().loc;
    Expr *value = nullptr;
    // A bare return keeps a null value, which stays distinct from an explicit "return None".
    if (!at(T::NEWLINE) && !at(T::SEMI) && !at(T::ENDMARKER)) value = star_expressions();
    Stmt *s = new_stmt(StmtKind::Return, from(start));
    s->ret.value = value;
    return s;
}

Stmt *Parser::raise_statement() {
    Loc start = next().loc;
    Stmt *s = new_stmt(StmtKind::Raise, start);
    if (!at(T::NEWLINE) && !at(T::SEMI) && !at(T::ENDMARKER)) {
        s->raise.exc = expression();
        if (accept(T::KW_FROM)) s->raise.cause = expression();
    }
    // The statement node is made before its expressions are read, so its range is set again once
    // their end is known.
    s->loc = from(start);
    return s;
}

Stmt *Parser::global_statement(bool nonlocal) {
    Loc start = next().loc;
    std::vector<Ident> names;
    for (;;) {
        if (!at(T::NAME)) invalid_syntax();
        names.push_back(ident(next()));
        if (!accept(T::COMMA)) break;
    }
    Stmt *s = new_stmt(nonlocal ? StmtKind::Nonlocal : StmtKind::Global, from(start));
    s->names.names = seq(names);
    return s;
}

Stmt *Parser::del_statement() {
    Loc start = next().loc;
    std::vector<Expr *> targets;
    for (;;) {
        Expr *t;
        // A starred target is built as a node and handed to check_target, so that judging it stays
        // with the same code as other targets.
        if (at(T::STAR)) {
            Loc s = next().loc;
            Expr *v = bitwise_or();
            t = new_expr(ExprKind::Starred, from(s));
            t->starred.value = v;
        } else {
            t = expression();
        }
        check_target(t, TargetKind::Del);
        set_context(t, Ctx::Del);
        targets.push_back(t);
        if (!accept(T::COMMA)) break;
        // A comma may end the list, as in "del a,", where no further target must be read.
        if (at(T::NEWLINE) || at(T::SEMI)) break;
    }
    Stmt *s = new_stmt(StmtKind::Delete, from(start));
    s->del.targets = seq(targets);
    return s;
}

Stmt *Parser::assert_statement() {
    Loc start = next().loc;
    Stmt *s = new_stmt(StmtKind::Assert, start);
    s->assertion.test = expression();
    if (accept(T::COMMA)) s->assertion.msg = expression();
    s->loc = from(start);
    return s;
}

/* The subject of a match statement, or a thrown failure when the words
   after 'match' do not form one. */
Stmt *Parser::match_statement() {
    // The position of the word "match" is saved because the words after it may show that it was an
    // ordinary name. Until a colon is found, backing out means restoring this position and
    // returning null.
    size_t save = p_;
    const Token &kw = next();
    Loc start = kw.loc;
    Expr *subject = nullptr;
    try {
        Loc sstart = cur().loc;
        if (at(T::STAR)) {
            Expr *first = star_named_expression();
            // A single starred expression is no subject without a comma. This failure is caught
            // below, so "match * a" is rewound and parsed again as a multiplication.
            if (!at(T::COMMA)) invalid_syntax();
            std::vector<Expr *> elts{first};
            while (accept(T::COMMA)) {
                if (at(T::COLON)) break;
                elts.push_back(star_named_expression());
            }
            subject = make_tuple(elts, from(sstart));
        } else {
            subject = named_expression();
            if (at(T::COMMA)) {
                std::vector<Expr *> elts{subject};
                while (accept(T::COMMA)) {
                    if (at(T::COLON)) break;
                    elts.push_back(star_named_expression());
                }
                subject = make_tuple(elts, from(sstart));
            }
        }
    } catch (SyntaxFailure &) {
        p_ = save;
        return nullptr;
    }
    if (at(T::NEWLINE)) {
        /* Either an expression statement such as "match(x)", or a match
           statement missing its colon. */
        size_t after = p_;
        p_ = save;
        try {
            // The line is parsed once as simple statements and the result is dropped. If that
            // works, as for "match(x)", the position is restored and the caller parses it for
            // real. If it fails, as for "match x", the position returns to the NEWLINE and a
            // missing colon is reported there.
            std::vector<Stmt *> probe;
            size_t before = p_;
            simple_statements(probe);
            p_ = before;
            return nullptr;
        } catch (SyntaxFailure &) {
            p_ = after;
            expected("':'");
        }
    }
    // Some other token means the name was used in an expression: in "match[x] = 1" the subject
    // reads as "[x]" and then meets the equals sign.
    if (!at(T::COLON)) {
        p_ = save;
        return nullptr;
    }
    // From the colon on the statement is taken to be a match, so later problems are thrown instead
    // of returning null.
    next();
    if (!accept(T::NEWLINE)) invalid_syntax();
    if (!at(T::INDENT)) {
        if (at(T::ERRORTOKEN)) throw tokens_.error;
        error(strformat("expected an indented block after 'match' statement on line %d", start.lineno), cur().loc,
              ErrorClass::Indentation);
    }
    next();
    std::vector<MatchCase *> cases;
    while (at_soft("case")) cases.push_back(case_block());
    if (cases.empty()) invalid_syntax();
    // The body may hold nothing but case blocks. Any other statement among them stops the loop
    // above and fails here, as does a body that lacks its closing DEDENT.
    if (!at(T::DEDENT)) invalid_syntax();
    next();
    Stmt *s = new_stmt(StmtKind::Match, span_body(start, cases.back()->body));
    s->match.subject = subject;
    s->match.cases = seq(cases);
    return s;
}

MatchCase *Parser::case_block() {
    const Token &kw = next();
    int line = kw.loc.lineno;
    MatchCase *c = arena_.make<MatchCase>();
    c->pattern = patterns();
    // The guard is optional and stays unset without 'if'. It is read after the whole pattern and
    // before the colon that block expects.
    if (accept(T::KW_IF)) c->guard = named_expression();
    c->body = block("'case' statement", line);
    return c;
}

}  // namespace talc
