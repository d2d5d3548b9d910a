/* The parser, part four: the patterns of match statements. Part of
   libtalvo3.14 (see parser.h). */
#include "compiler/parser.h"

namespace talc {

// Builds the Pattern tree of a case by recursive descent over the parser's shared token cursor.
// Control runs from patterns() or a bracketed form down through maybe_star_pattern(), pattern()
// and or_pattern() to closed_pattern(), which picks a form by its first token and re-enters the
// upper levels for nested patterns. Parsing methods leave the cursor just past what they consumed,
// so tests on the current token must come before next(). Callers carry on as if error() and
// invalid_syntax() do not return.
static bool is_wildcard_name(std::string_view s) { return s == "_"; }

/* The top-level pattern of a case: a bare comma-separated list is an
   open sequence. */
Pattern *Parser::patterns() {
    Loc start = cur().loc;
    Pattern *first = maybe_star_pattern();
    if (!at(T::COMMA)) {
        // A star has no meaning outside a sequence, so a lone "*a" is wrapped as a one-item
        // sequence, while another single pattern is returned unwrapped.
        if (first->kind == PatternKind::Star) {
            Pattern *p = new_pattern(PatternKind::Sequence, first->loc);
            p->sequence.patterns = seq(std::vector<Pattern *>{first});
            return p;
        }
        return first;
    }
    std::vector<Pattern *> items{first};
    while (accept(T::COMMA)) {
        // A trailing comma ends the list at ':' or at the guard's "if"; "case a,:" thus gives a
        // one-item sequence.
        if (at(T::COLON) || at(T::KW_IF)) break;
        items.push_back(maybe_star_pattern());
    }
    Pattern *p = new_pattern(PatternKind::Sequence, from(start));
    p->sequence.patterns = seq(items);
    return p;
}

// Used for sequence items only. Mapping values and class arguments call pattern() directly, which
// is why a star is rejected there.
Pattern *Parser::maybe_star_pattern() {
    if (!at(T::STAR)) return pattern();
    Loc start = next().loc;
    if (!at(T::NAME)) invalid_syntax();
    const Token &t = next();
    Pattern *p = new_pattern(PatternKind::Star, from(start));
    // A null name marks "*_", which matches the rest without binding it.
    p->star.name = is_wildcard_name(text(t)) ? nullptr : ident(t);
    return p;
}

// Shared by "as" names and the "**rest" of mappings. It demands a plain name other than '_',
// because both places exist to bind something.
Ident Parser::capture_target() {
    if (!at(T::NAME)) {
        // The tokenizer's own error is more precise than a complaint about the target, so it takes
        // precedence.
        if (at(T::ERRORTOKEN)) throw tokens_.error;
        error("invalid pattern target", cur().loc);
    }
    if (is_wildcard_name(text(cur()))) error("cannot use '_' as a target", cur().loc);
    const Token &t = next();
    // Looks one token past the name so that "x.y", "x(...)" and "x=" are reported as a bad target,
    // at the name, and not as a stray token later.
    if (at(T::DOT) || at(T::LPAR) || at(T::EQUAL)) error("invalid pattern target", t.loc);
    return ident(t);
}

// "as" binds more loosely than '|': "1 | 2 as x" becomes As(Or(1, 2), x).
Pattern *Parser::pattern() {
    Loc start = cur().loc;
    Pattern *p = or_pattern();
    if (!accept(T::KW_AS)) return p;
    Ident name = capture_target();
    Pattern *as = new_pattern(PatternKind::As, from(start));
    as->as.pattern = p;
    as->as.name = name;
    return as;
}

// Alternatives are collected flat, so "a | b | c" is one Or node with three entries. A single
// alternative is returned as it is, so an Or node has at least two.
Pattern *Parser::or_pattern() {
    Loc start = cur().loc;
    Pattern *first = closed_pattern();
    if (!at(T::VBAR)) return first;
    std::vector<Pattern *> alts{first};
    while (accept(T::VBAR)) alts.push_back(closed_pattern());
    Pattern *p = new_pattern(PatternKind::Or, from(start));
    p->alt.patterns = seq(alts);
    return p;
}

/* A number with an optional sign, or a complex literal "a + bj". */
Expr *Parser::signed_number() {
    Loc start = cur().loc;
    bool negative = accept(T::MINUS);
    if (!at(T::NUMBER)) invalid_syntax();
    Expr *num = number(next());
    if (negative) {
        Expr *neg = new_expr(ExprKind::UnaryOp, from(start));
        neg->unary.op = UnaryKind::USub;
        neg->unary.operand = num;
        num = neg;
    }
    if (at(T::PLUS) || at(T::MINUS)) {
        bool plus = at(T::PLUS);
        // The real part may already be wrapped in a negation, as in "-1 + 2j", so the check must
        // look at the operand, which holds the constant.
        Expr *real = negative ? num->unary.operand : num;
        if (TalComplex_Check(real->constant.value)) error("real number required in complex literal", real->loc);
        next();
        if (!at(T::NUMBER)) invalid_syntax();
        Expr *imag = number(next());
        if (!TalComplex_Check(imag->constant.value))
            error("imaginary number required in complex literal", imag->loc);
        // For "-3 - 4j" the result is BinOp(UnaryOp(USub, 3), Sub, 4j). There is no loop: one
        // operator is taken at most.
        Expr *e = new_expr(ExprKind::BinOp, from(start));
        e->binop.left = num;
        e->binop.op = plus ? BinOpKind::Add : BinOpKind::Sub;
        e->binop.right = imag;
        return e;
    }
    return num;
}

/* A literal usable as a value pattern or mapping key. */
Expr *Parser::literal_expr() {
    switch (type()) {
    case T::NUMBER:
    case T::MINUS:
        return signed_number();
    case T::STRING:
    case T::FSTRING_START: {
        Expr *e = strings();
        // strings() gives a JoinedStr as soon as one piece is an f-string, so even f"abc" without
        // fields is refused.
        if (e->kind == ExprKind::JoinedStr)
            error("patterns may only match literals and attribute lookups", e->loc);
        return e;
    }
    case T::KW_NONE:
        return constant(Tal_None, next().loc);
    case T::KW_TRUE:
        return constant(Tal_True, next().loc);
    case T::KW_FALSE:
        return constant(Tal_False, next().loc);
    default:
        invalid_syntax();
    }
}

/* name(.name)+ as an attribute chain. */
Expr *Parser::dotted_value() {
    Loc start = cur().loc;
    Expr *e = name_expr(next());
    while (accept(T::DOT)) {
        if (!at(T::NAME)) invalid_syntax();
        Ident attr = ident(next());
        Expr *a = new_expr(ExprKind::Attribute, from(start));
        a->attribute.value = e;
        a->attribute.attr = attr;
        e = a;
    }
    return e;
}

Pattern *Parser::closed_pattern() {
    Loc start = cur().loc;
    switch (type()) {
    case T::NUMBER:
    case T::MINUS:
    case T::STRING:
    case T::FSTRING_START: {
        Pattern *p = new_pattern(PatternKind::Value, start);
        p->value.value = literal_expr();
        // The literal's extent is known only after parsing, so the provisional location is
        // replaced here.
        p->loc = p->value.value->loc;
        return p;
    }
    case T::KW_NONE:
    case T::KW_TRUE:
    case T::KW_FALSE: {
        Pattern *p = new_pattern(PatternKind::Singleton, start);
        // The token kind must be read before next() moves the cursor.
        p->singleton.value = at(T::KW_NONE) ? Tal_None : at(T::KW_TRUE) ? Tal_True : Tal_False;
        next();
        return p;
    }
    case T::NAME: {
        // One token of lookahead decides: a bare name captures, a dotted name is compared as a
        // value, and a name followed by '(' is a class pattern.
        if (type_at(1) != T::DOT && type_at(1) != T::LPAR) {
            const Token &t = next();
            Pattern *p = new_pattern(PatternKind::As, t.loc);
            p->as.name = is_wildcard_name(text(t)) ? nullptr : ident(t);
            return p;
        }
        Expr *value = dotted_value();
        if (at(T::LPAR)) return class_pattern(value, start);
        Pattern *p = new_pattern(PatternKind::Value, value->loc);
        p->value.value = value;
        return p;
    }
    case T::LPAR: {
        next();
        if (accept(T::RPAR)) {
            Pattern *p = new_pattern(PatternKind::Sequence, from(start));
            return p;
        }
        Pattern *first = maybe_star_pattern();
        if (accept(T::RPAR)) {
            // Parentheses alone only group: "(a)" yields a itself, while "(*a)" and "(a,)" yield
            // sequences.
            if (first->kind == PatternKind::Star) {
                Pattern *p = new_pattern(PatternKind::Sequence, from(start));
                p->sequence.patterns = seq(std::vector<Pattern *>{first});
                return p;
            }
            return first;
        }
        if (!at(T::COMMA)) invalid_syntax();
        std::vector<Pattern *> items{first};
        while (accept(T::COMMA)) {
            if (at(T::RPAR)) break;
            items.push_back(maybe_star_pattern());
        }
        if (!accept(T::RPAR)) invalid_syntax();
        Pattern *p = new_pattern(PatternKind::Sequence, from(start));
        p->sequence.patterns = seq(items);
        return p;
    }
    case T::LSQB:
        next();
        return sequence_pattern(T::RSQB, start);
    case T::LBRACE:
        next();
        return mapping_pattern(start);
    default:
        invalid_syntax();
    }
}

// Entered with the opening bracket consumed and its location in start. Testing for the closer
// first allows both "[]" and a trailing comma; unlike parentheses, "[a]" is a sequence.
Pattern *Parser::sequence_pattern(T close, const Loc &start) {
    std::vector<Pattern *> items;
    while (!at(close)) {
        items.push_back(maybe_star_pattern());
        if (!accept(T::COMMA)) break;
    }
    if (!accept(close)) invalid_syntax();
    Pattern *p = new_pattern(PatternKind::Sequence, from(start));
    p->sequence.patterns = seq(items);
    return p;
}

Pattern *Parser::mapping_pattern(const Loc &start) {
    std::vector<Expr *> keys;
    std::vector<Pattern *> values;
    Ident rest = nullptr;
    while (!at(T::RBRACE)) {
        // "**rest" must come last: after it and an optional comma the loop ends, and only '}' is
        // accepted.
        if (accept(T::DOUBLESTAR)) {
            rest = capture_target();
            accept(T::COMMA);
            break;
        }
        Expr *key;
        if (at(T::NAME)) {
            // A bare name is no valid key, since it would read as a capture; keys are literals or
            // dotted names.
            if (type_at(1) != T::DOT) invalid_syntax();
            key = dotted_value();
        } else {
            key = literal_expr();
        }
        if (!accept(T::COLON)) invalid_syntax();
        // keys and values grow together, so entry i of one belongs to entry i of the other.
        keys.push_back(key);
        values.push_back(pattern());
        if (!accept(T::COMMA)) break;
    }
    if (!accept(T::RBRACE)) invalid_syntax();
    Pattern *p = new_pattern(PatternKind::Mapping, from(start));
    p->mapping.keys = seq(keys);
    p->mapping.patterns = seq(values);
    p->mapping.rest = rest;
    return p;
}

// Entered with '(' as the current token. "Point(1, y=2)" gives patterns [1], kwd_attrs [y] and
// kwd_patterns [2], the last two being parallel.
Pattern *Parser::class_pattern(Expr *cls, const Loc &start) {
    next(); /* '(' */
    std::vector<Pattern *> positional, kwpatterns;
    std::vector<Ident> kwnames;
    while (!at(T::RPAR)) {
        if (at(T::NAME) && type_at(1) == T::EQUAL) {
            kwnames.push_back(ident(next()));
            next();
            kwpatterns.push_back(pattern());
        } else {
            Pattern *p = pattern();
            // Checked after parsing so that the error can cover the whole misplaced pattern.
            if (!kwnames.empty()) error("positional patterns follow keyword patterns", p->loc);
            positional.push_back(p);
        }
        if (!accept(T::COMMA)) break;
    }
    if (!accept(T::RPAR)) invalid_syntax();
    Pattern *p = new_pattern(PatternKind::Class, from(start));
    p->cls.cls = cls;
    p->cls.patterns = seq(positional);
    p->cls.kwd_attrs = seq(kwnames);
    p->cls.kwd_patterns = seq(kwpatterns);
    return p;
}

}  // namespace talc
