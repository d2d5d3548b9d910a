/* The parser, part two: expressions by precedence level, displays and
   comprehensions, calls and subscripts, and the checks on assignment
   targets. Part of libtalvo3.14 (see parser.h). */
#include "compiler/parser.h"

namespace talc {

// Names an expression for error texts such as "cannot assign to %s". The wording is visible to
// users, and several kinds share one phrase: "a + b", "-a" and "a and b" are all "expression".
const char *expr_description(const Expr *e) {
    switch (e->kind) {
    case ExprKind::Attribute:
        return "attribute";
    case ExprKind::Subscript:
        return "subscript";
    case ExprKind::Starred:
        return "starred";
    case ExprKind::Name:
        return "name";
    case ExprKind::List:
        return "list";
    case ExprKind::Tuple:
        return "tuple";
    case ExprKind::Lambda:
        return "lambda";
    case ExprKind::Call:
        return "function call";
    case ExprKind::BoolOp:
    case ExprKind::BinOp:
    case ExprKind::UnaryOp:
        return "expression";
    case ExprKind::GeneratorExp:
        return "generator expression";
    case ExprKind::Yield:
    case ExprKind::YieldFrom:
        return "yield expression";
    case ExprKind::Await:
        return "await expression";
    case ExprKind::ListComp:
        return "list comprehension";
    case ExprKind::SetComp:
        return "set comprehension";
    case ExprKind::DictComp:
        return "dict comprehension";
    case ExprKind::Dict:
        return "dict literal";
    case ExprKind::Set:
        return "set display";
    case ExprKind::JoinedStr:
    case ExprKind::FormattedValue:
        return "f-string expression";
    case ExprKind::Constant: {
        TalObject *v = e->constant.value;
        // These objects are single instances, so comparing pointers is enough. Any other constant,
        // such as a number or a string, is a "literal".
        if (v == Tal_None) return "None";
        if (v == Tal_True) return "True";
        if (v == Tal_False) return "False";
        if (v == Tal_Ellipsis) return "ellipsis";
        return "literal";
    }
    case ExprKind::Compare:
        return "comparison";
    case ExprKind::IfExp:
        return "conditional expression";
    case ExprKind::NamedExpr:
        return "named expression";
    case ExprKind::Slice:
        return "slice";
    }
    // Reached by a kind that has no case above, so the result is never null and can go straight
    // into a format string.
    return "expression";
}

/* ---- targets ------------------------------------------------------------ */

void Parser::set_context(Expr *e, Ctx ctx) {
    // Targets are first parsed as ordinary expressions in Load context and changed here once their
    // role is known. In "for a, *b in c" the tuple, a, the starred node and b all become Store. In
    // "a.b" only the attribute node changes, since a itself is still read. Other kinds are skipped
    // silently, so check_target() has to come first to reject them.
    switch (e->kind) {
    case ExprKind::Name:
        e->name.ctx = ctx;
        break;
    case ExprKind::Attribute:
        e->attribute.ctx = ctx;
        break;
    case ExprKind::Subscript:
        e->subscript.ctx = ctx;
        break;
    case ExprKind::Starred:
        e->starred.ctx = ctx;
        set_context(e->starred.value, ctx);
        break;
    case ExprKind::List:
    case ExprKind::Tuple:
        e->seq.ctx = ctx;
        for (Expr *x : e->seq.elts) set_context(x, ctx);
        break;
    default:
        break;
    }
}

// Returns the first node, in source order, that cannot be a target, or null if there is none.
// Returning the node rather than a flag lets the message name and point at the exact part: for
// "(a, f())" it is the call, not the tuple.
const Expr *Parser::invalid_target(const Expr *e, TargetKind kind) {
    switch (e->kind) {
    case ExprKind::Starred:
        // A starred item can be assigned to or looped over but not deleted, so for Del the starred
        // node itself is the offender. Otherwise the verdict depends on what the star applies to.
        if (kind == TargetKind::Del) return e;
        return invalid_target(e->starred.value, kind);
    case ExprKind::List:
    case ExprKind::Tuple:
        // An empty list or tuple passes, because no element is there to object.
        for (Expr *x : e->seq.elts) {
            if (const Expr *bad = invalid_target(x, kind)) return bad;
        }
        return nullptr;
    case ExprKind::Name:
    case ExprKind::Attribute:
    case ExprKind::Subscript:
        return nullptr;
    case ExprKind::Compare:
        if (kind == TargetKind::For && e->compare.ops[0] == CmpOp::In)
            return invalid_target(e->compare.left, kind);
        return e;
    default:
        return e;
    }
}

/* Expressions a bare '=' may follow in "x == y" typed as "x = y". */
static bool bitwise_level(const Expr *e) {
    switch (e->kind) {
    case ExprKind::Compare:
    case ExprKind::BoolOp:
    case ExprKind::Lambda:
    case ExprKind::IfExp:
    case ExprKind::NamedExpr:
    case ExprKind::Starred:
    case ExprKind::Yield:
    case ExprKind::YieldFrom:
        return false;
    case ExprKind::UnaryOp:
        // "-x" binds tighter than a comparison and could be the left side of "==", while "not x"
        // binds looser and could not.
        return e->unary.op != UnaryKind::Not;
    default:
        return true;
    }
}

// None, True and False get the plain "cannot assign to" message without the "==" hint. Ellipsis is
// not in this group.
static bool is_keyword_constant(const Expr *e) {
    return e->kind == ExprKind::Constant &&
           (e->constant.value == Tal_None || e->constant.value == Tal_True || e->constant.value == Tal_False);
}

// Returns quietly for a valid target and throws otherwise. It does not change the context; that is
// left to set_context().
void Parser::check_target(Expr *e, TargetKind kind, bool plain_assignment) {
    const Expr *bad = invalid_target(e, kind);
    if (bad == nullptr) return;
    const char *what = expr_description(bad);
    if (kind == TargetKind::Del) error(strformat("cannot delete %s", what), bad->loc);
    // The hint is given only if the whole left side is at fault and could stand before "==". "f()
    // = 1" gets it, "(a, f()) = 1" does not because the bad node is an inner one, and "a < b = 1"
    // does not because a comparison is above the bitwise level.
    if (plain_assignment && bad == e && e->kind != ExprKind::List && e->kind != ExprKind::Tuple &&
        e->kind != ExprKind::GeneratorExp && !is_keyword_constant(e) && bitwise_level(e)) {
        error(strformat("cannot assign to %s here. Maybe you meant '==' instead of '='?", what), bad->loc);
    }
    error(strformat("cannot assign to %s", what), bad->loc);
}

// Called with '=' as the current token, right after e was parsed where no assignment is allowed,
// as in "if x = 3:". It either throws a message with a hint or returns with the position
// unchanged, in which case the caller's own check fails on the '='.
void Parser::check_stray_equal(Expr *e) {
    if (e->kind == ExprKind::Name && e->parens == 0) {
        // The right side is parsed only to see whether it forms an expression and where it ends.
        // The nodes built on the way are not attached to anything.
        size_t save = p_;
        next();
        Expr *rhs = nullptr;
        // A syntax error in the trial parse just means no hint. Only SyntaxFailure is caught, so
        // any other failure passes through to the caller.
        try {
            rhs = bitwise_or();
        } catch (SyntaxFailure &) {
            rhs = nullptr;
        }
        // Must be read before the position is restored, since it asks what follows the right side.
        // In "x = y = 3" another '=' follows, so no hint is given.
        bool chained = at(T::EQUAL) || at(T::COLONEQUAL);
        p_ = save;
        if (rhs != nullptr && !chained) {
            error("invalid syntax. Maybe you meant '==' or ':=' instead of '='?", Loc::span(e->loc, rhs->loc));
        }
        return;
    }
    // Everything but a bare name comes here, including a name in parentheses. The conditions match
    // those in check_target(), so both places give the hint for the same kinds of expression.
    if (e->kind != ExprKind::List && e->kind != ExprKind::Tuple && e->kind != ExprKind::GeneratorExp &&
        !is_keyword_constant(e) && bitwise_level(e)) {
        error(strformat("cannot assign to %s here. Maybe you meant '==' instead of '='?", expr_description(e)),
              e->loc);
    }
}

/* ---- expression levels -------------------------------------------------- */

Expr *Parser::star_expressions() {
    // Taken before the first element is parsed, so that a tuple's range starts there even though
    // the tuple is recognised only at the first comma.
    Loc start = cur().loc;
    Expr *first = star_expression();
    if (!at(T::COMMA)) return first;
    std::vector<Expr *> elts{first};
    while (accept(T::COMMA)) {
        // Lets a trailing comma end the list: "a," becomes a tuple of one element. The star is
        // tested separately so that "a, *b" goes on.
        if (!starts_expression(type()) && !at(T::STAR)) break;
        elts.push_back(star_expression());
    }
    return make_tuple(elts, from(start));
}

Expr *Parser::star_expression() {
    if (at(T::STAR)) {
        Loc start = next().loc;
        // The operand stops at the bitwise level, so in "*a or b" the star takes only a and the
        // "or" is left unread. Starred call arguments differ: call_arguments() reads a full
        // expression after the star.
        Expr *v = bitwise_or();
        Expr *e = new_expr(ExprKind::Starred, from(start));
        e->starred.value = v;
        return e;
    }
    return expression();
}

// Used for the items of bracketed displays. Unlike star_expression() it also accepts "name :=
// value", because its unstarred case goes through named_expression().
Expr *Parser::star_named_expression() {
    if (at(T::STAR)) {
        Loc start = next().loc;
        Expr *v = bitwise_or();
        Expr *e = new_expr(ExprKind::Starred, from(start));
        e->starred.value = v;
        return e;
    }
    return named_expression();
}

Expr *Parser::named_expression() {
    // Two tokens decide the case: only a plain name directly followed by ':=' is an assignment
    // expression. The target is created in Store context at once and needs no later set_context().
    if (at(T::NAME) && type_at(1) == T::COLONEQUAL) {
        const Token &name = next();
        next();
        Expr *target = name_expr(name, Ctx::Store);
        Expr *value = expression();
        Expr *e = new_expr(ExprKind::NamedExpr, Loc::span(name.loc, value->loc));
        e->named.target = target;
        e->named.value = value;
        return e;
    }
    Expr *e = expression();
    // Anything other than a bare name before ':=' ends here, so "a.b := 1" reports "cannot use
    // assignment expressions with attribute".
    if (at(T::COLONEQUAL)) {
        error(strformat("cannot use assignment expressions with %s", expr_description(e)), e->loc);
    }
    // May return without throwing. The expression is then handed back with '=' still current, and
    // the caller rejects it when it looks for its own next token.
    if (at(T::EQUAL)) check_stray_equal(e);
    return e;
}

// Parses a lambda, a conditional or anything that binds tighter, but no unparenthesised ':=', ','
// or '*'. Callers that allow those go through the methods above.
Expr *Parser::expression() {
    DepthGuard guard(depth_);
    if (at(T::KW_LAMBDA)) return lambda_def();
    Loc start = cur().loc;
    Expr *body = disjunction();
    if (!at(T::KW_IF)) return body;
    next();
    // The condition is a disjunction, so a conditional inside it needs parentheses. The else part
    // calls expression() again, which groups "a if b else c if d else e" as "a if b else (c if d
    // else e)".
    Expr *test = disjunction();
    if (!accept(T::KW_ELSE)) {
        // If the tokenizer failed at this spot, its error is the real cause and is thrown instead
        // of the complaint about a missing 'else'.
        if (at(T::ERRORTOKEN)) throw tokens_.error;
        error("expected 'else' after 'if' expression", from(start));
    }
    Expr *orelse = expression();
    Expr *e = new_expr(ExprKind::IfExp, from(start));
    e->ifexp.test = test;
    e->ifexp.body = body;
    e->ifexp.orelse = orelse;
    return e;
}

// A run of the same operator makes one flat node: "a or b or c" is a single BoolOp with three
// values, not two nested ones. With no 'or' the operand is returned unwrapped.
Expr *Parser::disjunction() {
    Loc start = cur().loc;
    Expr *first = conjunction();
    if (!at(T::KW_OR)) return first;
    std::vector<Expr *> values{first};
    while (accept(T::KW_OR)) values.push_back(conjunction());
    Expr *e = new_expr(ExprKind::BoolOp, from(start));
    e->boolop.op = BoolOpKind::Or;
    e->boolop.values = seq(values);
    return e;
}

// Same scheme as disjunction(), one level tighter. Since that method takes its operands from here,
// "a or b and c" groups as "a or (b and c)".
Expr *Parser::conjunction() {
    Loc start = cur().loc;
    Expr *first = inversion();
    if (!at(T::KW_AND)) return first;
    std::vector<Expr *> values{first};
    while (accept(T::KW_AND)) values.push_back(inversion());
    Expr *e = new_expr(ExprKind::BoolOp, from(start));
    e->boolop.op = BoolOpKind::And;
    e->boolop.values = seq(values);
    return e;
}

Expr *Parser::inversion() {
    DepthGuard guard(depth_);
    if (at(T::KW_NOT)) {
        Loc start = next().loc;
        // Recursion handles "not not a", and since it ends in comparison(), "not a == b" negates
        // the whole comparison.
        Expr *operand = inversion();
        Expr *e = new_expr(ExprKind::UnaryOp, from(start));
        e->unary.op = UnaryKind::Not;
        e->unary.operand = operand;
        return e;
    }
    return comparison();
}

// Comparisons chain instead of nesting: "a < b <= c" gives one node with left a, ops [Lt, LtE] and
// comparators [b, c]. The two lists always have the same length, with ops[i] standing before
// comparators[i].
Expr *Parser::comparison() {
    Loc start = cur().loc;
    Expr *left = bitwise_or();
    std::vector<CmpOp> ops;
    std::vector<Expr *> comparators;
    for (;;) {
        CmpOp op;
        switch (type()) {
        case T::EQEQUAL:
            op = CmpOp::Eq;
            break;
        case T::NOTEQUAL:
            op = CmpOp::NotEq;
            break;
        case T::LESS:
            op = CmpOp::Lt;
            break;
        case T::LESSEQUAL:
            op = CmpOp::LtE;
            break;
        case T::GREATER:
            op = CmpOp::Gt;
            break;
        case T::GREATEREQUAL:
            op = CmpOp::GtE;
            break;
        case T::KW_IN:
            op = CmpOp::In;
            break;
        case T::KW_IS:
            // For a two-word operator the first word is consumed here and the second by the shared
            // next() after the switch.
            if (type_at(1) == T::KW_NOT) {
                next();
                op = CmpOp::IsNot;
            } else {
                op = CmpOp::Is;
            }
            break;
        case T::KW_NOT:
            // A 'not' without 'in' after it is no comparison operator. It is left unconsumed and
            // the chain ends.
            if (type_at(1) != T::KW_IN) goto done;
            next();
            op = CmpOp::NotIn;
            break;
        default:
            goto done;
        }
        next();
        ops.push_back(op);
        comparators.push_back(bitwise_or());
    }
done:
    if (ops.empty()) return left;
    Expr *e = new_expr(ExprKind::Compare, from(start));
    e->compare.left = left;
    e->compare.ops = seq(ops);
    e->compare.comparators = seq(comparators);
    return e;
}

// Takes operands that are already parsed and reads no tokens, so grouping is decided entirely by
// the order in which the level methods call it.
Expr *Parser::binop(Expr *l, BinOpKind op, Expr *r) {
    Expr *e = new_expr(ExprKind::BinOp, Loc::span(l->loc, r->loc));
    e->binop.left = l;
    e->binop.op = op;
    e->binop.right = r;
    return e;
}

// Loosest of the binary arithmetic levels. Each level takes its operands from the next tighter one
// and folds to the left, so "a | b | c" is "(a | b) | c". It is also the entry point where
// comparisons must stay unread, such as after a star or in a loop target that ends at 'in'.
Expr *Parser::bitwise_or() {
    Expr *e = bitwise_xor();
    while (accept(T::VBAR)) e = binop(e, BinOpKind::BitOr, bitwise_xor());
    return e;
}

Expr *Parser::bitwise_xor() {
    Expr *e = bitwise_and();
    while (accept(T::CIRCUMFLEX)) e = binop(e, BinOpKind::BitXor, bitwise_and());
    return e;
}

Expr *Parser::bitwise_and() {
    Expr *e = shift_expr();
    while (accept(T::AMPER)) e = binop(e, BinOpKind::BitAnd, shift_expr());
    return e;
}

Expr *Parser::shift_expr() {
    Expr *e = sum();
    // Both shift operators share one level, so they are applied in source order: "a << b >> c" is
    // "(a << b) >> c".
    for (;;) {
        if (accept(T::LEFTSHIFT)) {
            e = binop(e, BinOpKind::LShift, sum());
        } else if (accept(T::RIGHTSHIFT)) {
            e = binop(e, BinOpKind::RShift, sum());
        } else {
            return e;
        }
    }
}

Expr *Parser::sum() {
    Expr *e = term();
    // The loop keeps the grouping to the left. Recursing on the right side would turn "a - b + c"
    // into "a - (b + c)".
    for (;;) {
        if (accept(T::PLUS)) {
            e = binop(e, BinOpKind::Add, term());
        } else if (accept(T::MINUS)) {
            e = binop(e, BinOpKind::Sub, term());
        } else {
            return e;
        }
    }
}

Expr *Parser::term() {
    Expr *e = factor();
    for (;;) {
        BinOpKind op;
        switch (type()) {
        case T::STAR:
            op = BinOpKind::Mult;
            break;
        case T::SLASH:
            op = BinOpKind::Div;
            break;
        case T::DOUBLESLASH:
            op = BinOpKind::FloorDiv;
            break;
        case T::PERCENT:
            op = BinOpKind::Mod;
            break;
        case T::AT:
            op = BinOpKind::MatMult;
            break;
        default:
            // The token that is no operator of this level stays current for the looser levels to
            // examine.
            return e;
        }
        next();
        e = binop(e, op, factor());
    }
}

// Sign operators nest through recursion, as in "-~x", and the innermost operand comes from
// power(). That is why "-x ** 2" means "-(x ** 2)".
Expr *Parser::factor() {
    DepthGuard guard(depth_);
    UnaryKind op;
    switch (type()) {
    case T::PLUS:
        op = UnaryKind::UAdd;
        break;
    case T::MINUS:
        op = UnaryKind::USub;
        break;
    case T::TILDE:
        op = UnaryKind::Invert;
        break;
    default:
        return power();
    }
    Loc start = next().loc;
    Expr *operand = factor();
    Expr *e = new_expr(ExprKind::UnaryOp, from(start));
    e->unary.op = op;
    e->unary.operand = operand;
    return e;
}

Expr *Parser::power() {
    Expr *base = await_primary();
    if (!accept(T::DOUBLESTAR)) return base;
    // The exponent comes from factor(), not power(), so "2 ** -1" is accepted. As factor() leads
    // back here, "2 ** 3 ** 2" groups to the right as "2 ** (3 ** 2)".
    return binop(base, BinOpKind::Pow, factor());
}

Expr *Parser::await_primary() {
    if (at(T::KW_AWAIT)) {
        Loc start = next().loc;
        // The operand is a primary, so "await f(x).y" waits for the whole chain, while "await a **
        // b" is "(await a) ** b". A second 'await' directly after the first is rejected by atom().
        Expr *v = primary();
        Expr *e = new_expr(ExprKind::Await, from(start));
        e->await.value = v;
        return e;
    }
    return primary();
}

// Each suffix wraps the expression built so far: "a.b(c)[d]" becomes a subscript of a call of an
// attribute. All these nodes use the same start, so each range begins at the first atom and ends
// at its own suffix.
Expr *Parser::primary() {
    Loc start = cur().loc;
    Expr *e = atom();
    for (;;) {
        if (accept(T::DOT)) {
            // Keywords have token types of their own, so "a.if" fails here.
            if (!at(T::NAME)) invalid_syntax();
            Ident attr = ident(next());
            Expr *a = new_expr(ExprKind::Attribute, from(start));
            a->attribute.value = e;
            a->attribute.attr = attr;
            e = a;
        } else if (accept(T::LPAR)) {
            std::vector<Expr *> args;
            std::vector<Keyword *> keywords;
            call_arguments(args, keywords, T::RPAR);
            Expr *c = new_expr(ExprKind::Call, from(start));
            c->call.func = e;
            c->call.args = seq(args);
            c->call.keywords = seq(keywords);
            e = c;
        } else if (accept(T::LSQB)) {
            Expr *index = slices();
            if (!accept(T::RSQB)) {
                // slices() stops without consuming ']'. If another expression could start here, as
                // in "a[b c]", the message can suggest a missing comma.
                if (starts_expression(type())) missing_comma_or_invalid(index);
                invalid_syntax();
            }
            Expr *s = new_expr(ExprKind::Subscript, from(start));
            s->subscript.value = e;
            s->subscript.slice = index;
            e = s;
        } else {
            return e;
        }
    }
}

// The tightest level, which every operand reaches in the end. The string and bracket methods are
// called with their first token still current and consume it themselves, while number() is given a
// token already consumed.
Expr *Parser::atom() {
    switch (type()) {
    case T::NAME:
        return name_expr(next());
    case T::KW_TRUE:
        return constant(Tal_True, next().loc);
    case T::KW_FALSE:
        return constant(Tal_False, next().loc);
    case T::KW_NONE:
        return constant(Tal_None, next().loc);
    case T::ELLIPSIS:
        return constant(Tal_Ellipsis, next().loc);
    case T::NUMBER:
        return number(next());
    case T::STRING:
    case T::FSTRING_START:
        return strings();
    case T::LPAR:
        return paren_atom();
    case T::LSQB:
        return list_atom();
    case T::LBRACE:
        return brace_atom();
    default:
        invalid_syntax();
    }
}

// Sorts out the uses of '(' : empty tuple, yield, generator expression, tuple or plain grouping.
// The parens count it keeps on the result lets later checks tell "(x)" from "x", which otherwise
// give the same node.
Expr *Parser::paren_atom() {
    Loc start = next().loc;
    if (accept(T::RPAR)) {
        Expr *e = make_tuple({}, from(start));
        e->parens = 1;
        return e;
    }
    if (at(T::KW_YIELD)) {
        Expr *e = yield_expr();
        if (!accept(T::RPAR)) invalid_syntax();
        e->parens++;
        return e;
    }
    Expr *first = star_named_expression();
    // 'async' counts only with 'for' directly after it. The element has been parsed by now, so its
    // kind of bracket content is known only at this point.
    if (at(T::KW_FOR) || (at(T::KW_ASYNC) && type_at(1) == T::KW_FOR)) {
        if (first->kind == ExprKind::Starred)
            error("iterable unpacking cannot be used in comprehension", first->loc);
        Seq<Comprehension *> gens = comprehension_clauses();
        if (!accept(T::RPAR)) invalid_syntax();
        Expr *e = new_expr(ExprKind::GeneratorExp, from(start));
        e->comp.elt = first;
        e->comp.generators = gens;
        e->parens = 1;
        return e;
    }
    if (accept(T::COMMA)) {
        std::vector<Expr *> elts{first};
        // Testing for ')' first accepts the trailing comma, so "(a,)" is a tuple of one.
        while (!at(T::RPAR)) {
            elts.push_back(star_named_expression());
            if (!accept(T::COMMA)) break;
        }
        if (!accept(T::RPAR)) {
            if (starts_expression(type())) missing_comma_or_invalid(elts.back());
            invalid_syntax();
        }
        Expr *e = make_tuple(elts, from(start));
        e->parens = 1;
        return e;
    }
    if (!accept(T::RPAR)) {
        if (starts_expression(type())) missing_comma_or_invalid(first);
        invalid_syntax();
    }
    // Checked only after the closing bracket, when it is certain that no comma makes this a tuple:
    // "(*a, b)" is fine and "(*a)" is not.
    if (first->kind == ExprKind::Starred) error("cannot use starred expression here", first->loc);
    // Grouping adds no node, only a count on the inner expression. The count stops at 255; the
    // checks in this file ask only whether it is zero.
    if (first->parens < 255) first->parens++;
    return first;
}

Expr *Parser::list_atom() {
    Loc start = next().loc;
    std::vector<Expr *> elts;
    if (!at(T::RSQB)) {
        Expr *first = star_named_expression();
        // One element followed by 'for' makes a comprehension, and the method then returns without
        // using elts.
        if (at(T::KW_FOR) || (at(T::KW_ASYNC) && type_at(1) == T::KW_FOR)) {
            if (first->kind == ExprKind::Starred) {
                error("iterable unpacking cannot be used in comprehension", first->loc);
            }
            Seq<Comprehension *> gens = comprehension_clauses();
            if (!accept(T::RSQB)) invalid_syntax();
            Expr *e = new_expr(ExprKind::ListComp, from(start));
            e->comp.elt = first;
            e->comp.generators = gens;
            return e;
        }
        elts.push_back(first);
        while (accept(T::COMMA)) {
            // Accepts a trailing comma, as in "[a, b,]".
            if (at(T::RSQB)) break;
            elts.push_back(star_named_expression());
        }
    }
    if (!accept(T::RSQB)) {
        if (starts_expression(type()) && !elts.empty()) missing_comma_or_invalid(elts.back());
        invalid_syntax();
    }
    Expr *e = new_expr(ExprKind::List, from(start));
    e->seq.elts = seq(elts);
    e->seq.ctx = Ctx::Load;
    return e;
}

// Dicts and sets share the opening brace, so the choice falls after the first item: "**" or a ':'
// means dict, 'for' without a colon a set comprehension, and anything else a set. An empty pair of
// braces is a dict.
Expr *Parser::brace_atom() {
    Loc start = next().loc;
    if (accept(T::RBRACE)) {
        // Keys and values are not assigned, so this case depends on a new node starting out with
        // empty sequences.
        Expr *e = new_expr(ExprKind::Dict, from(start));
        return e;
    }
    std::vector<Expr *> keys, values;
    auto dict_item = [&]() {
        if (accept(T::DOUBLESTAR)) {
            // A null key marks unpacking and keeps the two lists parallel: "{1: a, **m}" gives
            // keys [1, null] and values [a, m]. Code that walks the keys has to expect null.
            keys.push_back(nullptr);
            values.push_back(bitwise_or());
            return;
        }
        Expr *k = expression();
        if (!accept(T::COLON)) {
            if (at(T::ERRORTOKEN)) throw tokens_.error;
            error("':' expected after dictionary key", k->loc);
        }
        // Caught before expression() is called, which would otherwise fail on the star with a
        // general message.
        if (at(T::STAR)) error("cannot use a starred expression in a dictionary value", cur().loc);
        keys.push_back(k);
        values.push_back(expression());
    };
    // Must be entered with at least one pair already stored, since the error path uses
    // values.back(). Both callers below make sure of that.
    auto finish_dict = [&]() {
        while (accept(T::COMMA)) {
            if (at(T::RBRACE)) break;
            dict_item();
        }
        if (!accept(T::RBRACE)) {
            if (starts_expression(type())) missing_comma_or_invalid(values.back());
            invalid_syntax();
        }
        Expr *e = new_expr(ExprKind::Dict, from(start));
        e->dict.keys = seq(keys);
        e->dict.values = seq(values);
        return e;
    };
    if (at(T::DOUBLESTAR)) {
        dict_item();
        if (at(T::KW_FOR)) error("dict unpacking cannot be used in dict comprehension", values.back()->loc);
        return finish_dict();
    }
    // Parsed as a set element, the more permissive form, because the token after it has not been
    // seen. A star is therefore rejected later if a ':' shows that this was a key.
    Expr *first = star_named_expression();
    if (at(T::COLON)) {
        if (first->kind == ExprKind::Starred)
            error("cannot use a starred expression in a dictionary key", first->loc);
        next();
        if (at(T::STAR)) error("cannot use a starred expression in a dictionary value", cur().loc);
        Expr *value = expression();
        if (at(T::KW_FOR) || (at(T::KW_ASYNC) && type_at(1) == T::KW_FOR)) {
            Seq<Comprehension *> gens = comprehension_clauses();
            if (!accept(T::RBRACE)) invalid_syntax();
            Expr *e = new_expr(ExprKind::DictComp, from(start));
            // For a dict comprehension elt holds the key and value the mapped value. The other
            // comprehension kinds set only elt.
            e->comp.elt = first;
            e->comp.value = value;
            e->comp.generators = gens;
            return e;
        }
        keys.push_back(first);
        values.push_back(value);
        return finish_dict();
    }
    if (at(T::KW_FOR) || (at(T::KW_ASYNC) && type_at(1) == T::KW_FOR)) {
        if (first->kind == ExprKind::Starred)
            error("iterable unpacking cannot be used in comprehension", first->loc);
        Seq<Comprehension *> gens = comprehension_clauses();
        if (!accept(T::RBRACE)) invalid_syntax();
        Expr *e = new_expr(ExprKind::SetComp, from(start));
        e->comp.elt = first;
        e->comp.generators = gens;
        return e;
    }
    // At least one element is present here, so elts.back() below is valid.
    std::vector<Expr *> elts{first};
    while (accept(T::COMMA)) {
        if (at(T::RBRACE)) break;
        elts.push_back(star_named_expression());
    }
    if (!accept(T::RBRACE)) {
        if (starts_expression(type())) missing_comma_or_invalid(elts.back());
        invalid_syntax();
    }
    Expr *e = new_expr(ExprKind::Set, from(start));
    e->set.elts = seq(elts);
    return e;
}

Expr *Parser::lambda_def() {
    Loc start = next().loc;
    // The argument true selects the lambda form of the parameter list, which ends at the ':'
    // checked next.
    Arguments *args = parameters(true);
    if (!accept(T::COLON)) {
        if (at(T::ERRORTOKEN)) throw tokens_.error;
        invalid_syntax();
    }
    // The body is one expression: it takes in a whole conditional but stops at a comma, so
    // "lambda: a, b" is a lambda followed by b.
    Expr *body = expression();
    Expr *e = new_expr(ExprKind::Lambda, from(start));
    e->lambda.args = args;
    e->lambda.body = body;
    return e;
}

Expr *Parser::yield_expr() {
    Loc start = next().loc;
    if (accept(T::KW_FROM)) {
        // Only one expression is read after 'from', whereas a plain yield may take an
        // unparenthesised tuple, as in "yield a, b".
        Expr *v = expression();
        Expr *e = new_expr(ExprKind::YieldFrom, from(start));
        e->yield.value = v;
        return e;
    }
    // Stays null for a bare "yield", so users of the node must allow for a missing value.
    Expr *v = nullptr;
    if (starts_expression(type()) || at(T::STAR)) v = star_expressions();
    Expr *e = new_expr(ExprKind::Yield, from(start));
    e->yield.value = v;
    return e;
}

// Several items become one tuple, so "a[b, c]" has a single index expression. A trailing comma is
// enough for that: "a[b,]" is indexed by a tuple of one. The closing bracket is left for
// primary().
Expr *Parser::slices() {
    Loc start = cur().loc;
    Expr *first = slice_item();
    if (!at(T::COMMA)) {
        /* a[*b] subscripts with the tuple (*b,). */
        if (first->kind == ExprKind::Starred) return make_tuple({first}, first->loc);
        return first;
    }
    std::vector<Expr *> elts{first};
    while (accept(T::COMMA)) {
        if (at(T::RSQB)) break;
        elts.push_back(slice_item());
    }
    return make_tuple(elts, from(start));
}

Expr *Parser::slice_item() {
    if (at(T::STAR)) return star_named_expression();
    Loc start = cur().loc;
    Expr *lower = nullptr;
    if (!at(T::COLON)) {
        lower = named_expression();
        // Without a colon this was an ordinary index and not a slice.
        if (!at(T::COLON)) return lower;
    }
    next();
    Expr *upper = nullptr, *step = nullptr;
    // A bound is left out when the next token already ends it. "a[1:]" has only lower, "a[::2]"
    // only step, and "a[:]" leaves all three null.
    if (!at(T::COLON) && !at(T::COMMA) && !at(T::RSQB)) upper = expression();
    if (accept(T::COLON)) {
        if (!at(T::COMMA) && !at(T::RSQB)) step = expression();
    }
    Expr *e = new_expr(ExprKind::Slice, from(start));
    e->slice.lower = lower;
    e->slice.upper = upper;
    e->slice.step = step;
    return e;
}

// Called after the opening bracket and consumes the closing one. Positional and starred arguments
// go to args in source order, named and "**" ones to keywords, so the relative order between the
// two lists is lost and the ordering rules have to be checked here.
void Parser::call_arguments(std::vector<Expr *> &args, std::vector<Keyword *> &keywords, T close) {
    bool seen_keyword = false, seen_dstar = false;
    Expr *last = nullptr;
    while (!at(close)) {
        Loc start = cur().loc;
        if (at(T::STAR)) {
            next();
            Expr *v = expression();
            Expr *e = new_expr(ExprKind::Starred, from(start));
            e->starred.value = v;
            // Only an earlier "**" forbids a starred argument. "f(x=1, *a)" is accepted, which is
            // why seen_keyword is not tested in this branch.
            if (seen_dstar) error("iterable argument unpacking follows keyword argument unpacking", e->loc);
            args.push_back(e);
            last = e;
        } else if (at(T::DOUBLESTAR)) {
            next();
            // The arg field is not set for "**" unpacking; only the named form below fills it.
            Keyword *k = arena_.make<Keyword>();
            k->value = expression();
            k->loc = from(start);
            keywords.push_back(k);
            seen_dstar = true;
            last = k->value;
        } else if (at(T::NAME) && type_at(1) == T::EQUAL) {
            const Token &name = next();
            next();
            Keyword *k = arena_.make<Keyword>();
            k->arg = ident(name);
            // For "f(x=)" the error points at the name, since there is no value to point at.
            if (at(close) || at(T::COMMA)) error("expected argument value expression", name.loc);
            k->value = expression();
            k->loc = from(start);
            keywords.push_back(k);
            seen_keyword = true;
            last = k->value;
        } else if ((at(T::KW_TRUE) || at(T::KW_FALSE) || at(T::KW_NONE)) && type_at(1) == T::EQUAL) {
            // These words are not NAME tokens, so the branch above misses them. Without this one,
            // "f(None=1)" would get the message about "==" further down.
            error(strformat("cannot assign to %s", std::string(text(cur())).c_str()), cur().loc);
        } else {
            // named_expression() is called only if a ':=' is certain. Using it for every argument
            // would let check_stray_equal() respond to a following '=' before the message meant
            // for calls is reached.
            Expr *e = (at(T::NAME) && type_at(1) == T::COLONEQUAL) ? named_expression() : expression();
            if (at(T::COLONEQUAL)) {
                error(strformat("cannot use assignment expressions with %s", expr_description(e)), e->loc);
            }
            if (at(T::EQUAL)) {
                // A simple "name=" was handled earlier, so the left side here is something else,
                // as in "f(a.b=1)".
                error("expression cannot contain assignment, perhaps you meant \"==\"?",
                      Loc::span(e->loc, cur().loc));
            }
            if (at(T::KW_FOR) || (at(T::KW_ASYNC) && type_at(1) == T::KW_FOR)) {
                Seq<Comprehension *> gens = comprehension_clauses();
                Expr *g = new_expr(ExprKind::GeneratorExp, from(start));
                g->comp.elt = e;
                g->comp.generators = gens;
                // A generator may go without its own parentheses only as the sole argument: "f(x
                // for x in y)" passes, while "f(a, x for x in y)" and "f(x for x in y, 1)" do not.
                // The closing bracket must come at once, so even a trailing comma is refused.
                bool alone = args.empty() && keywords.empty() && at(close);
                if (!alone) error("Generator expression must be parenthesized", g->loc);
                e = g;
            }
            if (seen_dstar) {
                error("positional argument follows keyword argument unpacking", e->loc);
            }
            if (seen_keyword) error("positional argument follows keyword argument", e->loc);
            args.push_back(e);
            last = e;
        }
        if (!accept(T::COMMA)) break;
        if (!args.empty() && args.back()->kind == ExprKind::GeneratorExp && args.back()->parens == 0) {
            error("Generator expression must be parenthesized", args.back()->loc);
        }
    }
    if (!accept(close)) {
        // last is not null here: if the loop was skipped the close token was accepted, and each
        // pass sets it before the loop can end.
        if (starts_expression(type())) missing_comma_or_invalid(last);
        invalid_syntax();
    }
}

// Reads all clauses that follow an element, outermost first. "for x in a if p for y in b" gives
// two entries, the first with the filter p. Callers check for 'for' beforehand, so the result has
// at least one entry.
Seq<Comprehension *> Parser::comprehension_clauses() {
    std::vector<Comprehension *> gens;
    while (at(T::KW_FOR) || (at(T::KW_ASYNC) && type_at(1) == T::KW_FOR)) {
        Comprehension *c = arena_.make<Comprehension>();
        c->is_async = accept(T::KW_ASYNC);
        next(); /* 'for' */
        c->target = star_targets_until_in();
        // The order matters: the target is read as an ordinary expression, then checked, and only
        // then switched to Store, because set_context() passes over invalid kinds without
        // complaint.
        check_target(c->target, TargetKind::For);
        set_context(c->target, Ctx::Store);
        if (!accept(T::KW_IN)) invalid_syntax();
        // Must not be expression(), which would take the 'if' of "for x in y if z" as the start of
        // a conditional and demand an 'else'. The filters are read at the same level for the same
        // reason.
        c->iter = disjunction();
        std::vector<Expr *> ifs;
        while (accept(T::KW_IF)) ifs.push_back(disjunction());
        c->ifs = seq(ifs);
        gens.push_back(c);
    }
    return seq(gens);
}

Expr *Parser::star_targets_until_in() {
    Loc start = cur().loc;
    // Reads one target at the bitwise level, below comparisons, so that 'in' is left as the
    // separator and not taken as an operator.
    auto one = [&]() -> Expr * {
        if (at(T::STAR)) {
            Loc s = next().loc;
            Expr *v = bitwise_or();
            Expr *e = new_expr(ExprKind::Starred, from(s));
            e->starred.value = v;
            return e;
        }
        return bitwise_or();
    };
    Expr *first = one();
    if (!at(T::COMMA)) return first;
    std::vector<Expr *> elts{first};
    while (accept(T::COMMA)) {
        // Permits a trailing comma: "for x, in y" unpacks each item into a tuple of one target.
        if (at(T::KW_IN)) break;
        elts.push_back(one());
    }
    return make_tuple(elts, from(start));
}

}  // namespace talc
