/* Code generation, part three: expressions, conditions and jumps, calls
   (with the method and super() forms), displays with unpacking,
   f-strings, subscripts and slices, yield and await. Part of libtalvo3.14
   (see codegen.h). */
#include "compiler/codegen.h"

namespace talc {

/* Helpers of expr() stay out of its frame: expr recurses once per level of
   nesting and must stay small. */
#define TALC_NOINLINE __attribute__((noinline))

// A slice that is the whole subscript and has no step needs no slice object: subscript() pushes
// its two bounds and emits BINARY_SLICE. A written step, even an explicit None, makes this false.
static bool is_two_part_slice(const Expr *s) { return s->kind == ExprKind::Slice && s->slice.step == nullptr; }

static bool has_starred(const Seq<Expr *> &v) {
    for (Expr *e : v) {
        if (e->kind == ExprKind::Starred) return true;
    }
    return false;
}

/* The dispatch keeps no locals: it recurses once per level of nesting. */
void CodeGen::expr(Expr *e) {
    // expr(), bool_value() and jump_if() call one another on nested input, so each takes a guard
    // on the same depth_ counter.
    DepthGuard guard(depth_);
    switch (e->kind) {
    case ExprKind::BoolOp:
        bool_op(e);
        return;
    case ExprKind::NamedExpr:
        expr_named(e);
        return;
    case ExprKind::BinOp:
        expr_binop(e);
        return;
    case ExprKind::UnaryOp:
        expr_unary(e);
        return;
    case ExprKind::Lambda:
        lambda(e);
        return;
    case ExprKind::IfExp:
        if_exp(e);
        return;
    case ExprKind::Dict:
        dict_display(e);
        return;
    case ExprKind::Set:
        expr_display(e);
        return;
    case ExprKind::ListComp:
    case ExprKind::SetComp:
    case ExprKind::DictComp:
    case ExprKind::GeneratorExp:
        comprehension(e);
        return;
    case ExprKind::Await:
        expr_await(e);
        return;
    case ExprKind::Yield:
        expr_yield(e);
        return;
    case ExprKind::YieldFrom:
        expr_yield_from(e);
        return;
    case ExprKind::Compare:
        compare(e, false);
        return;
    case ExprKind::Call:
        call(e);
        return;
    case ExprKind::FormattedValue:
        formatted_value(e);
        return;
    case ExprKind::JoinedStr:
        joined_str(e);
        return;
    case ExprKind::Constant:
        expr_constant(e);
        return;
    case ExprKind::Attribute:
        expr_attribute(e);
        return;
    case ExprKind::Subscript:
        subscript(e);
        return;
    case ExprKind::Starred:
        expr_starred(e);
        return;
    case ExprKind::Name:
        expr_name(e);
        return;
    case ExprKind::List:
    case ExprKind::Tuple:
        expr_display(e);
        return;
    case ExprKind::Slice:
        slice(e);
        return;
    }
}

TALC_NOINLINE void CodeGen::expr_named(Expr *e) {
    expr(e->named.value);
    // The store takes one copy off the stack; the other stays behind as the value of the whole
    // expression.
    emit(COPY, 1, e->loc);
    store_target(e->named.target);
}

TALC_NOINLINE void CodeGen::expr_binop(Expr *e) {
    expr(e->binop.left);
    expr(e->binop.right);
    emit(BINARY_OP, binop_oparg(e->binop.op, false), e->loc);
}

TALC_NOINLINE void CodeGen::expr_unary(Expr *e) {
    if (e->unary.op == UnaryKind::Not) {
        // UNARY_NOT works on a real bool, so the operand goes through bool_value(), which leaves
        // out TO_BOOL where the operand already gives a bool.
        bool_value(e->unary.operand);
        emit(UNARY_NOT, e->loc);
        return;
    }
    expr(e->unary.operand);
    switch (e->unary.op) {
    case UnaryKind::USub:
        emit(UNARY_NEGATIVE, e->loc);
        break;
    case UnaryKind::Invert:
        emit(UNARY_INVERT, e->loc);
        break;
    default:
        // Not has returned above, so plus is what remains. It has no opcode of its own and goes
        // through an intrinsic call.
        emit(CALL_INTRINSIC_1, TAL_INTRINSIC1_UNARY_POSITIVE, e->loc);
        break;
    }
}

TALC_NOINLINE void CodeGen::expr_display(Expr *e) {
    if (e->kind == ExprKind::Set) {
        starunpack(e->set.elts, 0, BUILD_SET, SET_ADD, SET_UPDATE, false, e->loc);
    } else {
        // A tuple is also described with the list opcodes: starunpack() collects into a list when
        // there is a starred element and converts the list at the end. Without one it emits
        // BUILD_TUPLE directly.
        starunpack(e->seq.elts, 0, BUILD_LIST, LIST_APPEND, LIST_EXTEND, e->kind == ExprKind::Tuple, e->loc);
    }
}

TALC_NOINLINE void CodeGen::expr_await(Expr *e) {
    expr(e->await.value);
    emit(GET_AWAITABLE, 0, e->loc);
    // None is the first value SEND passes on; a coroutine that has not started accepts nothing
    // else.
    load_none(e->loc);
    yield_from_loop(true, e->loc);
}

TALC_NOINLINE void CodeGen::expr_yield(Expr *e) {
    if (e->yield.value != nullptr) {
        expr(e->yield.value);
    } else {
        load_none(e->loc);
    }
    // Both flags together mean an async generator. Its yielded values are wrapped so that the
    // runtime can tell them from the values an await passes up through the same frame.
    if (u().scope->is_coroutine && u().scope->is_generator) {
        emit(CALL_INTRINSIC_1, TAL_INTRINSIC1_ASYNC_GEN_WRAP, e->loc);
    }
    emit(YIELD_VALUE, 0, e->loc);
    // The operand tells the interpreter where the frame resumes: 1 after a plain yield, while
    // yield_from_loop() uses 2 for yield from and 3 for await.
    emit(RESUME, 1, e->loc);
}

TALC_NOINLINE void CodeGen::expr_yield_from(Expr *e) {
    if (u().scope->is_async_def) error("'yield from' inside async function", e->loc);
    expr(e->yield.value);
    emit(GET_YIELD_FROM_ITER, e->loc);
    load_none(e->loc);
    yield_from_loop(false, e->loc);
}

TALC_NOINLINE void CodeGen::expr_constant(Expr *e) { load_const(e->constant.value, e->loc); }

TALC_NOINLINE void CodeGen::expr_attribute(Expr *e) {
    // super_call() emits nothing when it returns false, so the ordinary attribute load below can
    // start from an unchanged stack.
    if (super_call(e, false)) return;
    expr(e->attribute.value);
    // The name index sits above the low bit, which is 0 for a plain attribute and 1 for a method
    // load. Index 3 gives 6 here and 7 in method_call().
    emit(LOAD_ATTR, add_name(mangle(e->attribute.attr)) << 1, e->loc);
}

TALC_NOINLINE void CodeGen::expr_starred(Expr *e) { error("can't use starred expression here", e->loc); }

TALC_NOINLINE void CodeGen::expr_name(Expr *e) { name_op(e->name.id, Ctx::Load, e->loc); }

/* ---- conditions --------------------------------------------------------- */

static int compare_arg(CmpOp op) {
    // Handles the six rich comparisons. Identity and membership tests have their own opcodes and
    // are taken out by compare_op() before this is called, so the -1 does not reach an operand.
    switch (op) {
    case CmpOp::Lt:
        return Tal_LT;
    case CmpOp::LtE:
        return Tal_LE;
    case CmpOp::Eq:
        return Tal_EQ;
    case CmpOp::NotEq:
        return Tal_NE;
    case CmpOp::Gt:
        return Tal_GT;
    case CmpOp::GtE:
        return Tal_GE;
    default:
        return -1;
    }
}

// Expects [left, right] on the stack and replaces them with the result. to_bool matters for rich
// comparisons alone, because CONTAINS_OP and IS_OP push a bool anyway; their operand of 1 inverts
// the test.
TALC_NOINLINE void CodeGen::compare_op(CmpOp op, const Loc &loc, bool to_bool) {
    switch (op) {
    case CmpOp::In:
        emit(CONTAINS_OP, 0, loc);
        return;
    case CmpOp::NotIn:
        emit(CONTAINS_OP, 1, loc);
        return;
    case CmpOp::Is:
        emit(IS_OP, 0, loc);
        return;
    case CmpOp::IsNot:
        emit(IS_OP, 1, loc);
        return;
    default:
        // The comparison code starts at bit 5, and bit 4 asks for the result as a bool. A code of
        // 2 with to_bool gives 64 + 16 = 80.
        emit(COMPARE_OP, (compare_arg(op) << 5) | (to_bool ? 16 : 0), loc);
        return;
    }
}

/* "x is 1" is almost always a mistake for "x == 1". */
static const char *literal_type_for_is(const Expr *e) {
    if (e->kind == ExprKind::Constant) {
        TalObject *v = e->constant.value;
        // These are singletons, so testing identity against them is meaningful and gets no
        // warning.
        if (v == Tal_None || v == Tal_True || v == Tal_False || v == Tal_Ellipsis) return nullptr;
        return Tal_TYPE(v)->tp_name;
    }
    // Displays that are still expressions rather than constants build new objects when evaluated,
    // so they count as literals too. An f-string is reported as "str".
    if (e->kind == ExprKind::Tuple || e->kind == ExprKind::List || e->kind == ExprKind::Dict ||
        e->kind == ExprKind::Set || e->kind == ExprKind::JoinedStr) {
        return e->kind == ExprKind::Tuple  ? "tuple"
               : e->kind == ExprKind::List ? "list"
               : e->kind == ExprKind::Dict ? "dict"
               : e->kind == ExprKind::Set  ? "set"
                                           : "str";
    }
    return nullptr;
}

// Leaves one value: the result of the last comparison made. A chain stops at the first false
// result and evaluates each middle operand once. With to_bool the value is a bool in every path.
TALC_NOINLINE void CodeGen::compare(Expr *e, bool to_bool) {
    const Seq<CmpOp> &ops = e->compare.ops;
    const Seq<Expr *> &comps = e->compare.comparators;
    Expr *left = e->compare.left;
    for (int i = 0; i < ops.size; i++) {
        if (ops[i] != CmpOp::Is && ops[i] != CmpOp::IsNot) continue;
        // The left operand of operator i is the comparator before it, except for the first
        // operator. If both sides are literals, the warning names the left one.
        const char *lit = literal_type_for_is(i == 0 ? left : comps[i - 1]);
        if (lit == nullptr) lit = literal_type_for_is(comps[i]);
        if (lit != nullptr) {
            warn(ops[i] == CmpOp::Is ? strformat("\"is\" with '%s' literal. Did you mean \"==\"?", lit)
                                     : strformat("\"is not\" with '%s' literal. Did you mean \"!=\"?", lit),
                 e->loc);
        }
    }
    expr(left);
    int n = ops.size;
    if (n == 1) {
        expr(comps[0]);
        compare_op(ops[0], e->loc, to_bool);
        return;
    }
    int cleanup = new_label(), end = new_label();
    // For a < b < c the stack goes [a, b], [b, a], [b, a, b], [b, r]. The spare b serves as left
    // operand of the next comparison. A copy of r is tested, so that r itself is still there to
    // become the result if it is false.
    for (int i = 0; i < n - 1; i++) {
        expr(comps[i]);
        emit(SWAP, 2, e->loc);
        emit(COPY, 2, e->loc);
        compare_op(ops[i], e->loc, false);
        emit(COPY, 1, e->loc);
        emit(TO_BOOL, e->loc);
        emit_jump(POP_JUMP_IF_FALSE, cleanup, e->loc);
        emit(POP_TOP, e->loc);
    }
    expr(comps[n - 1]);
    compare_op(ops[n - 1], e->loc, to_bool);
    emit_jump(JUMP_NO_INTERRUPT, end, Loc{});
    // Reached with [b, r]. The unused operand is dropped from under r, so that both paths arrive
    // at end with exactly one value.
    use_label(cleanup);
    emit(SWAP, 2, e->loc);
    emit(POP_TOP, e->loc);
    if (to_bool) emit(TO_BOOL, e->loc);
    use_label(end);
}

/* Pushes the truth value of e as a bool. */
TALC_NOINLINE void CodeGen::bool_value(Expr *e) {
    DepthGuard guard(depth_);
    // A single comparison can deliver the bool itself through its operand bit. Longer chains fall
    // through to expr() and get a TO_BOOL at the end.
    if (e->kind == ExprKind::Compare && e->compare.ops.size == 1) {
        compare(e, true);
        return;
    }
    if (e->kind == ExprKind::UnaryOp && e->unary.op == UnaryKind::Not) {
        bool_value(e->unary.operand);
        emit(UNARY_NOT, e->loc);
        return;
    }
    // True and False need no conversion; other constants take the general path below.
    if (e->kind == ExprKind::Constant && TalBool_Check(e->constant.value)) {
        load_const(e->constant.value, e->loc);
        return;
    }
    expr(e);
    emit(TO_BOOL, e->loc);
}

/* Jumps to label when the truth of e equals cond. Recurses through not,
   and/or and conditional expressions; the dispatch keeps no locals. */
void CodeGen::jump_if(Expr *e, int label, bool cond) {
    DepthGuard guard(depth_);
    switch (e->kind) {
    case ExprKind::UnaryOp:
        if (e->unary.op == UnaryKind::Not) {
            // Negation costs no instruction here: jumping when "not x" is true is jumping when x
            // is false.
            jump_if(e->unary.operand, label, !cond);
            return;
        }
        break;
    case ExprKind::BoolOp:
        jump_if_boolop(e, label, cond);
        return;
    case ExprKind::IfExp:
        jump_if_ifexp(e, label, cond);
        return;
    case ExprKind::Compare:
        jump_if_compare(e, label, cond);
        return;
    default:
        break;
    }
    jump_if_value(e, label, cond);
}

TALC_NOINLINE void CodeGen::jump_if_value(Expr *e, int label, bool cond) {
    bool_value(e);
    emit_jump(cond ? POP_JUMP_IF_TRUE : POP_JUMP_IF_FALSE, label, e->loc);
}

TALC_NOINLINE void CodeGen::jump_if_boolop(Expr *e, int label, bool cond) {
    bool is_or = e->boolop.op == BoolOpKind::Or;
    int next = label;
    // An operand that settles the result jumps to label directly if that result equals cond.
    // Otherwise it must skip the jump of the last operand. For "a or b" with cond false, a true a
    // goes to next, behind the code, and a false b goes to label.
    if (is_or != cond) next = new_label();
    const Seq<Expr *> &vals = e->boolop.values;
    // Each operand but the last can settle the result with one truth value: true for or, false for
    // and. The last one decides alone and so uses cond.
    for (int i = 0; i < vals.size - 1; i++) jump_if(vals[i], next, is_or);
    jump_if(vals[vals.size - 1], label, cond);
    if (next != label) use_label(next);
}

TALC_NOINLINE void CodeGen::jump_if_ifexp(Expr *e, int label, bool cond) {
    int end = new_label(), next = new_label();
    jump_if(e->ifexp.test, next, false);
    jump_if(e->ifexp.body, label, cond);
    // The body did not jump to label, so control has to pass over the code of the other branch.
    emit_jump(JUMP_NO_INTERRUPT, end, Loc{});
    use_label(next);
    jump_if(e->ifexp.orelse, label, cond);
    use_label(end);
}

TALC_NOINLINE void CodeGen::jump_if_compare(Expr *e, int label, bool cond) {
    const Seq<CmpOp> &ops = e->compare.ops;
    const Seq<Expr *> &comps = e->compare.comparators;
    int n = ops.size;
    if (n > 1) {
        int cleanup = new_label();
        expr(e->compare.left);
        for (int i = 0; i < n - 1; i++) {
            expr(comps[i]);
            emit(SWAP, 2, e->loc);
            emit(COPY, 2, e->loc);
            // Same operand shuffle as in compare(), but the result is used up by the jump. No copy
            // is kept, and cleanup is reached with the spare operand alone on the stack.
            compare_op(ops[i], e->loc, true);
            emit_jump(POP_JUMP_IF_FALSE, cleanup, e->loc);
        }
        expr(comps[n - 1]);
        compare_op(ops[n - 1], e->loc, true);
        emit_jump(cond ? POP_JUMP_IF_TRUE : POP_JUMP_IF_FALSE, label, e->loc);
        // Falling through the last test leaves no spare operand, so this path must go around the
        // POP_TOP below.
        int end = new_label();
        emit_jump(JUMP_NO_INTERRUPT, end, Loc{});
        use_label(cleanup);
        emit(POP_TOP, e->loc);
        // Arriving at cleanup means the chain is false. That is the wanted outcome when cond is
        // false, so control goes to label; with cond true it just falls through.
        if (!cond) emit_jump(JUMP_NO_INTERRUPT, label, Loc{});
        use_label(end);
        return;
    }
    if (ops[0] == CmpOp::Is || ops[0] == CmpOp::IsNot) {
        Expr *left = e->compare.left, *right = comps[0];
        auto is_none = [](Expr *x) { return x->kind == ExprKind::Constant && x->constant.value == Tal_None; };
        // None may stand on either side. Only the other operand is evaluated, as the jump opcodes
        // test for None themselves.
        Expr *other = is_none(right) ? left : is_none(left) ? right : nullptr;
        if (other != nullptr) {
            expr(other);
            // For "if x is None" the caller jumps away on false: the operator is Is and cond is
            // false, so this is false and POP_JUMP_IF_NOT_NONE is emitted. "is not" turns it
            // round.
            bool jump_on_none = (ops[0] == CmpOp::Is) == cond;
            emit_jump(jump_on_none ? POP_JUMP_IF_NONE : POP_JUMP_IF_NOT_NONE, label, e->loc);
            return;
        }
    }
    jump_if_value(e, label, cond);
}

TALC_NOINLINE void CodeGen::bool_op(Expr *e) {
    int end = new_label();
    int jump = e->boolop.op == BoolOpKind::And ? POP_JUMP_IF_FALSE : POP_JUMP_IF_TRUE;
    const Seq<Expr *> &vals = e->boolop.values;
    for (int i = 0; i < vals.size - 1; i++) {
        expr(vals[i]);
        // The result is the operand itself, not its truth value, so a copy is tested. If the jump
        // is taken, the original stays as the result; if not, it is popped before the next operand
        // is pushed.
        emit(COPY, 1, e->loc);
        emit(TO_BOOL, e->loc);
        emit_jump(jump, end, e->loc);
        emit(POP_TOP, e->loc);
    }
    expr(vals[vals.size - 1]);
    use_label(end);
}

TALC_NOINLINE void CodeGen::if_exp(Expr *e) {
    int end = new_label(), next = new_label();
    jump_if(e->ifexp.test, next, false);
    expr(e->ifexp.body);
    emit_jump(JUMP_NO_INTERRUPT, end, Loc{});
    use_label(next);
    expr(e->ifexp.orelse);
    use_label(end);
}

/* ---- calls -------------------------------------------------------------- */

void CodeGen::check_keywords(const Seq<Keyword *> &keywords) {
    for (int i = 0; i < keywords.size; i++) {
        // An entry without a name is a ** unpacking. Its keys are not known until run time, when
        // DICT_MERGE rejects duplicates.
        if (keywords[i]->arg == nullptr) continue;
        for (int j = i + 1; j < keywords.size; j++) {
            if (keywords[j]->arg != nullptr && TalUnicode_Compare(keywords[i]->arg, keywords[j]->arg) == 0) {
                error(strformat("keyword argument repeated: %s", TalUnicode_AsUTF8(keywords[j]->arg)),
                      keywords[j]->loc);
            }
        }
    }
}

TALC_NOINLINE void CodeGen::call(Expr *e) {
    // Done before method_call(), which emits named arguments without looking for repeats.
    check_keywords(e->call.keywords);
    if (method_call(e)) return;
    Expr *func = e->call.func;
    bool pushed_global = false;
    // __debug__ is left to name_op() through expr().
    if (func->kind == ExprKind::Name && !_TalUnicode_EqualToASCIIString(func->name.id, "__debug__")) {
        Ident mangled = mangle(func->name.id);
        NameScope scope = u().scope->scope_of(mangled);
        // An implicit global is loaded directly only inside a function unit. Elsewhere the name
        // may first have to be looked up in the local namespace, so expr() handles it.
        if (scope == NameScope::GlobalExplicit || (scope == NameScope::GlobalImplicit && is_function_unit())) {
            // The low bit makes LOAD_GLOBAL push the NULL as well, which saves a PUSH_NULL.
            emit(LOAD_GLOBAL, (add_name(mangled) << 1) | 1, func->loc);
            pushed_global = true;
        }
    }
    if (!pushed_global) {
        expr(func);
        // A call expects a slot for self between the callable and its arguments; NULL marks it as
        // unused.
        emit(PUSH_NULL, func->loc);
    }
    call_helper(0, e->call.args, e->call.keywords, e->loc);
}

/* super().name and super(C, self).name as LOAD_SUPER_ATTR. */
TALC_NOINLINE bool CodeGen::super_call(Expr *attr, bool method) {
    Expr *v = attr->attribute.value;
    // All checks come before the first emit, because callers go on with the ordinary code when
    // this returns false.
    if (attr->attribute.ctx != Ctx::Load || v->kind != ExprKind::Call) return false;
    Expr *f = v->call.func;
    if (f->kind != ExprKind::Name || !_TalUnicode_EqualToASCIIString(f->name.id, "super")) return false;
    // The name super must not be bound locally or declared global, or it could mean something
    // else.
    if (!is_function_unit() || u().scope->scope_of(f->name.id) != NameScope::GlobalImplicit) return false;
    if (!v->call.keywords.empty() || has_starred(v->call.args)) return false;
    int nargs = v->call.args.size;
    if (nargs != 0 && nargs != 2) return false;
    Ident class_cell = st_.intern("__class__");
    if (nargs == 0) {
        // The form without arguments takes its object from the first parameter and its class from
        // the __class__ cell. If either is absent, the ordinary call is emitted and left to deal
        // with it at run time.
        if (u().info.argcount == 0 || TalList_GET_SIZE(u().info.varnames.get()) == 0) return false;
        if (u().deref_index.find(class_cell) == u().deref_index.end()) return false;
    }
    name_op(f->name.id, Ctx::Load, f->loc);
    if (nargs == 2) {
        expr(v->call.args[0]);
        expr(v->call.args[1]);
    } else {
        name_op(class_cell, Ctx::Load, f->loc);
        name_op(TalList_GET_ITEM(u().info.varnames.get(), 0), Ctx::Load, f->loc);
    }
    // Name index from bit 2 up, bit 1 for the two-argument form, bit 0 for a method load. Index 3
    // as a method with two arguments gives 12 + 2 + 1 = 15.
    int arg = (add_name(mangle(attr->attribute.attr)) << 2) | (method ? 1 : 0) | (nargs == 2 ? 2 : 0);
    emit(LOAD_SUPER_ATTR, arg, attr->loc);
    return true;
}

// Emits obj.name(args) without creating a bound method where the runtime can avoid it. Returns
// false, with nothing emitted, for calls that need unpacking, since those must collect their
// arguments first.
TALC_NOINLINE bool CodeGen::method_call(Expr *e) {
    Expr *func = e->call.func;
    if (func->kind != ExprKind::Attribute || func->attribute.ctx != Ctx::Load) return false;
    if (has_starred(e->call.args)) return false;
    for (Keyword *k : e->call.keywords) {
        if (k->arg == nullptr) return false;
    }
    // Either way two slots are pushed: the function and self, or the plain attribute and NULL.
    // That is the layout CALL expects, so no PUSH_NULL follows.
    if (!super_call(func, true)) {
        expr(func->attribute.value);
        emit(LOAD_ATTR, (add_name(mangle(func->attribute.attr)) << 1) | 1, func->loc);
    }
    exprs(e->call.args);
    int nargs = e->call.args.size, nkw = e->call.keywords.size;
    if (nkw > 0) {
        Ref names = owned(TalTuple_New(nkw));
        for (int i = 0; i < nkw; i++) {
            expr(e->call.keywords[i]->value);
            // SET_ITEM takes over a reference, hence the new one; the keyword node keeps its own.
            TalTuple_SET_ITEM(names.get(), i, Tal_NewRef(e->call.keywords[i]->arg));
        }
        load_const(names.get(), e->loc);
        // The operand counts positional and keyword values together. The tuple of names on top
        // says how many of the last values are keywords.
        emit(CALL_KW, nargs + nkw, e->loc);
    } else {
        emit(CALL, nargs, e->loc);
    }
    return true;
}

// Leaves one dict with all keyword arguments. Runs of named arguments become small dicts and are
// merged in source order, so values are evaluated left to right. In f(a=1, **m, b=2) this is a map
// of a, a merge of m, then a map of b merged in.
TALC_NOINLINE void CodeGen::keyword_dict(const Seq<Keyword *> &keywords, const Loc &loc) {
    int nseen = 0;
    bool have_dict = false;
    auto flush = [&](int from, int to) {
        for (int k = from; k < to; k++) {
            load_const(keywords[k]->arg, keywords[k]->loc);
            expr(keywords[k]->value);
        }
        emit(BUILD_MAP, to - from, loc);
        // The first run becomes the dict itself; later runs are merged into it. DICT_MERGE raises
        // an error for a repeated key, where DICT_UPDATE would overwrite it.
        if (have_dict) emit(DICT_MERGE, 1, loc);
        have_dict = true;
    };
    for (int i = 0; i < keywords.size; i++) {
        Keyword *kw = keywords[i];
        if (kw->arg != nullptr) {
            nseen++;
            continue;
        }
        if (nseen > 0) {
            flush(i - nseen, i);
            nseen = 0;
        }
        // A leading ** is merged into a new empty dict, so the caller's mapping is not modified.
        if (!have_dict) {
            emit(BUILD_MAP, 0, loc);
            have_dict = true;
        }
        expr(kw->value);
        emit(DICT_MERGE, 1, loc);
    }
    if (nseen > 0) flush(keywords.size - nseen, keywords.size);
}

// Expects the callable and its self slot on the stack, followed by pushed values that count as the
// first positional arguments.
TALC_NOINLINE void CodeGen::call_helper(int pushed, const Seq<Expr *> &args, const Seq<Keyword *> &keywords,
                                        const Loc &loc) {
    check_keywords(keywords);
    bool unpack = has_starred(args);
    for (Keyword *k : keywords) {
        if (k->arg == nullptr) unpack = true;
    }
    if (!unpack) {
        exprs(args);
        int n = pushed + args.size;
        if (!keywords.empty()) {
            Ref names = owned(TalTuple_New(keywords.size));
            for (int i = 0; i < keywords.size; i++) {
                expr(keywords[i]->value);
                TalTuple_SET_ITEM(names.get(), i, Tal_NewRef(keywords[i]->arg));
            }
            load_const(names.get(), loc);
            emit(CALL_KW, n + keywords.size, loc);
        } else {
            emit(CALL, n, loc);
        }
        return;
    }
    // The pushed values have to end up in the same tuple as the written arguments, so their number
    // is passed on.
    starunpack(args, pushed, BUILD_LIST, LIST_APPEND, LIST_EXTEND, true, loc);
    if (!keywords.empty()) {
        keyword_dict(keywords, loc);
        emit(CALL_FUNCTION_EX, 1, loc);
    } else {
        emit(CALL_FUNCTION_EX, 0, loc);
    }
}

/* ---- displays ----------------------------------------------------------- */

TALC_NOINLINE void CodeGen::starunpack(const Seq<Expr *> &elts, int pushed, int build, int add, int extend,
                                       bool tuple, const Loc &loc) {
    // Without a star the number of elements is known, and one build instruction takes them all,
    // including those already pushed.
    if (!has_starred(elts)) {
        exprs(elts);
        emit(tuple ? BUILD_TUPLE : build, pushed + elts.size, loc);
        return;
    }
    // Elements before the first star wait on the stack and are built in one go; from then on each
    // is added singly. (a, *b, c) gives BUILD_LIST 1, LIST_EXTEND for b, LIST_APPEND for c.
    int seen = pushed;
    bool built = false;
    for (Expr *e : elts) {
        if (e->kind == ExprKind::Starred) {
            if (!built) {
                emit(build, seen, loc);
                built = true;
            }
            expr(e->starred.value);
            emit(extend, 1, e->loc);
        } else if (built) {
            expr(e);
            emit(add, 1, e->loc);
        } else {
            expr(e);
            seen++;
        }
    }
    // This works on a list, so a caller asking for a tuple must pass the list opcodes.
    if (tuple) emit(CALL_INTRINSIC_1, TAL_INTRINSIC1_LIST_TO_TUPLE, loc);
}

TALC_NOINLINE void CodeGen::dict_display(Expr *e) {
    const Seq<Expr *> &keys = e->dict.keys;
    const Seq<Expr *> &values = e->dict.values;
    bool unpack = false;
    for (Expr *k : keys) {
        // A null key stands for a ** entry, whose mapping is in values at the same index.
        if (k == nullptr) unpack = true;
    }
    if (!unpack) {
        for (int i = 0; i < keys.size; i++) {
            expr(keys[i]);
            expr(values[i]);
        }
        emit(BUILD_MAP, keys.size, e->loc);
        return;
    }
    int pending = 0;
    bool have_dict = false;
    for (int i = 0; i < keys.size; i++) {
        if (keys[i] != nullptr) {
            expr(keys[i]);
            expr(values[i]);
            pending++;
            continue;
        }
        // Pending pairs must go in before the mapping that follows them, because later entries
        // win. {'k': 1, **m} has to let m replace k.
        if (pending > 0) {
            emit(BUILD_MAP, pending, e->loc);
            if (have_dict) emit(DICT_UPDATE, 1, e->loc);
            have_dict = true;
            pending = 0;
        }
        if (!have_dict) {
            emit(BUILD_MAP, 0, e->loc);
            have_dict = true;
        }
        expr(values[i]);
        emit(DICT_UPDATE, 1, values[i]->loc);
    }
    if (pending > 0) {
        emit(BUILD_MAP, pending, e->loc);
        if (have_dict) emit(DICT_UPDATE, 1, e->loc);
    }
}

/* ---- f-strings ---------------------------------------------------------- */

TALC_NOINLINE void CodeGen::formatted_value(Expr *e) {
    expr(e->formatted.value);
    // The operand picks the conversion: 1 is str, 2 is repr and 3 is ascii. It is applied before
    // formatting.
    switch (e->formatted.conversion) {
    case 's':
        emit(CONVERT_VALUE, 1, e->loc);
        break;
    case 'r':
        emit(CONVERT_VALUE, 2, e->loc);
        break;
    case 'a':
        emit(CONVERT_VALUE, 3, e->loc);
        break;
    default:
        break;
    }
    if (e->formatted.format_spec != nullptr) {
        // The spec is itself built like an f-string, so it may hold nested fields; it ends up as
        // one string above the value.
        joined_str(e->formatted.format_spec);
        emit(FORMAT_WITH_SPEC, e->loc);
    } else {
        emit(FORMAT_SIMPLE, e->loc);
    }
}

TALC_NOINLINE void CodeGen::joined_str(Expr *e) {
    const Seq<Expr *> &values = e->joined.values;
    // Even without parts the expression has to push one value.
    if (values.empty()) {
        Ref empty = owned(TalUnicode_FromString(""));
        load_const(empty.get(), e->loc);
        return;
    }
    for (Expr *v : values) {
        if (v->kind == ExprKind::Constant) {
            load_const(v->constant.value, v->loc);
        } else {
            formatted_value(v);
        }
    }
    // A single part is already a string and is the result as it stands.
    if (values.size > 1) emit(BUILD_STRING, values.size, e->loc);
}

/* ---- subscripts --------------------------------------------------------- */

TALC_NOINLINE void CodeGen::subscript(Expr *e) {
    expr(e->subscript.value);
    Expr *s = e->subscript.slice;
    // Bounds left out become None. A slice inside a tuple, as in x[a:b, c], does not come this way
    // but reaches slice() through expr().
    if (is_two_part_slice(s)) {
        if (s->slice.lower != nullptr)
            expr(s->slice.lower);
        else
            load_none(s->loc);
        if (s->slice.upper != nullptr)
            expr(s->slice.upper);
        else
            load_none(s->loc);
        emit(BINARY_SLICE, e->loc);
        return;
    }
    expr(s);
    emit(BINARY_SUBSCR, e->loc);
}

TALC_NOINLINE void CodeGen::slice(Expr *s) {
    if (s->slice.lower != nullptr)
        expr(s->slice.lower);
    else
        load_none(s->loc);
    if (s->slice.upper != nullptr)
        expr(s->slice.upper);
    else
        load_none(s->loc);
    int n = 2;
    if (s->slice.step != nullptr) {
        expr(s->slice.step);
        n = 3;
    }
    emit(BUILD_SLICE, n, s->loc);
}

/* ---- yield from and await ----------------------------------------------- */

/* [receiver, value] -> [result]: sends into the receiver until it
   returns, yielding what it yields. */
TALC_NOINLINE void CodeGen::yield_from_loop(bool await, const Loc &loc) {
    int send = new_label(), fail = new_label(), exit = new_label();
    use_label(send);
    // While the receiver yields, the yielded value replaces the sent one on the stack. When it
    // returns, control goes to exit with the return value on top.
    emit_jump(SEND, exit, loc);
    // The handler covers the suspension point: an exception thrown into the frame while it is
    // suspended arrives at fail.
    emit_jump(SETUP_FINALLY, fail, loc);
    emit(YIELD_VALUE, 1, loc);
    emit(POP_BLOCK, Loc{});
    emit(RESUME, await ? 3 : 2, loc);
    emit_jump(JUMP_NO_INTERRUPT, send, loc);
    use_label(fail);
    // If the exception is a StopIteration, its value becomes the result and control falls through
    // to exit; other exceptions are raised again.
    emit(CLEANUP_THROW, loc);
    use_label(exit);
    // Removes the receiver from under the result.
    emit(END_SEND, loc);
}

}  // namespace talc
