/* Code generation, part two: statements, assignment targets, loops, the
   exception-handling statements and the frame blocks that break,
   continue and return unwind. Part of libtalvo3.14 (see codegen.h). */
#include "compiler/codegen.h"

namespace talc {

// The table is indexed by the enum value, so its rows must stay in BinOpKind order. In-place
// opcodes are reached by a fixed offset, which relies on the in-place operators being numbered in
// the same order as the plain ones.
int binop_oparg(BinOpKind op, bool inplace) {
    static const int table[] = {
        TAL_NB_ADD,             /* Add */
        TAL_NB_SUBTRACT,        /* Sub */
        TAL_NB_MULTIPLY,        /* Mult */
        TAL_NB_MATRIX_MULTIPLY, /* MatMult */
        TAL_NB_TRUE_DIVIDE,     /* Div */
        TAL_NB_REMAINDER,       /* Mod */
        TAL_NB_POWER,           /* Pow */
        TAL_NB_LSHIFT,          /* LShift */
        TAL_NB_RSHIFT,          /* RShift */
        TAL_NB_OR,              /* BitOr */
        TAL_NB_XOR,             /* BitXor */
        TAL_NB_AND,             /* BitAnd */
        TAL_NB_FLOOR_DIVIDE,    /* FloorDiv */
    };
    int arg = table[(int)op];
    return inplace ? arg + (TAL_NB_INPLACE_ADD - TAL_NB_ADD) : arg;
}

// A slice without a step can use the dedicated slice instructions, which take the bounds straight
// from the stack. One with a step has to be built as a slice object first.
static bool is_two_part_slice(const Expr *s) { return s->kind == ExprKind::Slice && s->slice.step == nullptr; }

/* ---- frame blocks ------------------------------------------------------- */

void CodeGen::push_fblock(FBlockKind kind, int block, int exit, const Loc &loc, const Seq<Stmt *> *finalbody,
                          Ident name) {
    // Twenty blocks may be open at once in one unit; the twenty-first is reported as an error. The
    // count is per unit, so a nested function starts again from zero.
    if (u().fblocks.size() >= 20) error("too many statically nested blocks", loc);
    u().fblocks.push_back(FBlock{kind, block, exit, finalbody, name, loc});
}

// Pushes and pops must pair up by kind. A mismatch means the generator itself is out of step, so
// it surfaces as a SystemError and not as a syntax error in the user's program.
void CodeGen::pop_fblock(FBlockKind kind) {
    if (u().fblocks.empty() || u().fblocks.back().kind != kind) {
        TalErr_SetString(TalExc_SystemError, "compiler: frame block stack out of order");
        throw_pending();
    }
    u().fblocks.pop_back();
}

// Expects the exit method and its self slot on top of the stack, as with_stmt leaves them. The
// three None arguments tell __exit__ that no exception occurred; the call leaves its result for
// the caller to await or pop.
void CodeGen::call_exit_with_nones(const Loc &loc) {
    load_none(loc);
    load_none(loc);
    load_none(loc);
    emit(CALL, 3, loc);
}

// Runs when a handler itself raises, with the stack at [previous, lasti, exc], top at the right.
// COPY 3 brings up the previous exception for POP_EXCEPT to restore, then RERAISE 1 raises exc
// again using the lasti below it.
void CodeGen::pop_except_and_reraise(const Loc &loc) {
    emit(COPY, 3, loc);
    emit(POP_EXCEPT, loc);
    emit(RERAISE, 1, loc);
}

// Emits the code that leaves one block early, without touching the block stack except around an
// inlined finally body. With preserve_tos a return value sits on top of the stack and must still
// be on top afterwards, hence the swaps. loc is updated in place, so later instructions of the
// same jump take the new location.
void CodeGen::unwind_fblock(const FBlock &fb, bool preserve_tos, Loc &loc) {
    switch (fb.kind) {
    case FBlockKind::WhileLoop:
    case FBlockKind::ExceptionHandler:
    case FBlockKind::ExceptionGroupHandler:
    case FBlockKind::AsyncComprehensionGenerator:
    case FBlockKind::StopIteration:
        return;
    case FBlockKind::ForLoop:
        /* Drop the iterator. */
        if (preserve_tos) emit(SWAP, 2, loc);
        // The iterator is the one stack item a for loop keeps between iterations. Async loops are
        // pushed under the same kind because they hold exactly one as well.
        emit(POP_TOP, loc);
        return;
    case FBlockKind::TryExcept:
        emit(POP_BLOCK, loc);
        return;
    case FBlockKind::FinallyTry:
        // The protected region must end before the finally body is inlined, or an exception raised
        // in that body would run the body a second time.
        emit(POP_BLOCK, loc);
        // While the finally body is compiled, the pending return value lies under it. The PopValue
        // entry makes a return, break or continue inside that body discard the old value.
        if (preserve_tos) push_fblock(FBlockKind::PopValue, -1, -1, loc);
        stmts(*fb.finalbody);
        if (preserve_tos) pop_fblock(FBlockKind::PopValue);
        /* The statement that left appears to run after the finally body. */
        loc = Loc{};
        return;
    case FBlockKind::FinallyEnd:
        // The stack is [previous, exc, value]. Swap and pop remove exc, the second swap gives
        // [value, previous], and POP_EXCEPT then consumes previous, leaving only the value.
        if (preserve_tos) emit(SWAP, 2, loc);
        emit(POP_TOP, loc);
        if (preserve_tos) emit(SWAP, 2, loc);
        emit(POP_BLOCK, loc);
        emit(POP_EXCEPT, loc);
        return;
    case FBlockKind::With:
    case FBlockKind::AsyncWith:
        emit(POP_BLOCK, loc);
        // From [exit, self, value], SWAP 3 gives [value, self, exit] and SWAP 2 gives [value,
        // exit, self], the layout call_exit_with_nones needs.
        if (preserve_tos) {
            emit(SWAP, 3, loc);
            emit(SWAP, 2, loc);
        }
        // The exit call is attributed to the with statement, not to the return, break or continue
        // that triggered it.
        call_exit_with_nones(fb.loc);
        if (fb.kind == FBlockKind::AsyncWith) {
            emit(GET_AWAITABLE, 2, fb.loc);
            load_none(fb.loc);
            yield_from_loop(true, fb.loc);
        }
        emit(POP_TOP, fb.loc);
        loc = Loc{};
        return;
    case FBlockKind::HandlerCleanup:
        // A named handler has two regions open, one that clears the name and one that restores the
        // exception state. An unnamed one has only the second.
        if (fb.name != nullptr) emit(POP_BLOCK, loc);
        if (preserve_tos) emit(SWAP, 2, loc);
        emit(POP_BLOCK, loc);
        emit(POP_EXCEPT, loc);
        if (fb.name != nullptr) {
            // Storing None first makes the delete succeed even if the handler body already deleted
            // the name.
            load_none(loc);
            name_op(fb.name, Ctx::Store, loc);
            name_op(fb.name, Ctx::Del, loc);
        }
        return;
    case FBlockKind::PopValue:
        if (preserve_tos) emit(SWAP, 2, loc);
        emit(POP_TOP, loc);
        return;
    }
}

// Unwinds from the innermost block outward. With to_loop set it stops at the nearest loop, copies
// it to *loop and returns true, leaving that loop for the caller to deal with. Otherwise it
// unwinds everything, loops included, and returns false once the stack is empty.
bool CodeGen::unwind_fblock_stack(bool preserve_tos, Loc &loc, bool to_loop, FBlock *loop) {
    std::vector<FBlock> &stack = u().fblocks;
    if (stack.empty()) return false;
    // Taken by value because the entry is popped and pushed back below, which would leave a
    // reference dangling.
    FBlock top = stack.back();
    if (top.kind == FBlockKind::ExceptionGroupHandler) {
        error("'break', 'continue' and 'return' cannot appear in an except* block", loc);
    }
    if (to_loop && (top.kind == FBlockKind::WhileLoop || top.kind == FBlockKind::ForLoop)) {
        *loop = top;
        return true;
    }
    // The block is off the stack while its exit code is generated, so a jump inside an inlined
    // finally body sees only the outer blocks. It is pushed back after the recursion because the
    // statements that follow in the source are still inside it.
    stack.pop_back();
    unwind_fblock(top, preserve_tos, loc);
    bool found = unwind_fblock_stack(preserve_tos, loc, to_loop, loop);
    u().fblocks.push_back(top);
    return found;
}

/* ---- statements --------------------------------------------------------- */

void CodeGen::stmts(const Seq<Stmt *> &body) {
    for (Stmt *s : body) stmt(s);
}

// Dispatches on the statement kind. Each statement leaves the stack at the depth it found it,
// which lets stmts string them together freely.
void CodeGen::stmt(Stmt *s) {
    DepthGuard guard(depth_);
    switch (s->kind) {
    case StmtKind::FunctionDef:
        function_def(s);
        break;
    case StmtKind::ClassDef:
        class_def(s);
        break;
    case StmtKind::Return:
        return_stmt(s);
        break;
    case StmtKind::Delete:
        for (Expr *t : s->del.targets) delete_target(t);
        break;
    case StmtKind::Assign:
        assign(s);
        break;
    case StmtKind::AugAssign:
        aug_assign(s);
        break;
    case StmtKind::AnnAssign:
        ann_assign(s);
        break;
    case StmtKind::For:
        if (s->forloop.is_async) {
            async_for_stmt(s);
        } else {
            for_stmt(s);
        }
        break;
    case StmtKind::While:
        while_stmt(s);
        break;
    case StmtKind::If:
        if_stmt(s);
        break;
    case StmtKind::With:
        with_stmt(s, 0);
        break;
    case StmtKind::Match:
        match_stmt(s);
        break;
    case StmtKind::Raise:
        raise_stmt(s);
        break;
    case StmtKind::Try:
        try_stmt(s);
        break;
    case StmtKind::Assert:
        assert_stmt(s);
        break;
    case StmtKind::Import:
        import_stmt(s);
        break;
    case StmtKind::ImportFrom:
        import_from_stmt(s);
        break;
    case StmtKind::Global:
    // Declarations produce no instructions here.
    case StmtKind::Nonlocal:
        break;
    case StmtKind::Expr:
        expr_stmt(s);
        break;
    case StmtKind::Pass:
        // The NOP gives the statement an instruction that carries its line.
        emit(NOP, s->loc);
        break;
    case StmtKind::Break:
        break_stmt(s);
        break;
    case StmtKind::Continue:
        continue_stmt(s);
        break;
    }
}

void CodeGen::expr_stmt(Stmt *s) {
    Expr *v = s->expr.value;
    // Only the outermost unit of interactive input echoes its expressions; statements inside
    // functions or classes do not. This test comes before the constant shortcut so that typing a
    // bare constant still prints it.
    if (opts_.interactive && units_.size() == 1) {
        expr(v);
        emit(CALL_INTRINSIC_1, TAL_INTRINSIC1_PRINT, s->loc);
        emit(POP_TOP, s->loc);
        return;
    }
    if (v->kind == ExprKind::Constant) {
        /* Nothing to compute; keep the line. */
        emit(NOP, s->loc);
        return;
    }
    expr(v);
    emit(POP_TOP, s->loc);
}

/* ---- assignment --------------------------------------------------------- */

void CodeGen::assign(Stmt *s) {
    // The value is computed once, before any target is touched. For a = b = f() the stack goes
    // [v], [v, v], store a, [v], store b, empty; the last target takes the original, so no copy is
    // made for it.
    expr(s->assign.value);
    int n = s->assign.targets.size;
    for (int i = 0; i < n; i++) {
        if (i < n - 1) emit(COPY, 1, s->loc);
        store_target(s->assign.targets[i]);
    }
}

// Spreads the value on top of the stack over the elements of a tuple or list target. At most one
// element may be starred.
void CodeGen::unpack(Expr *t) {
    const Seq<Expr *> &elts = t->seq.elts;
    int n = elts.size, star = -1;
    for (int i = 0; i < n; i++) {
        if (elts[i]->kind != ExprKind::Starred) continue;
        if (star >= 0) error("multiple starred expressions in assignment", elts[i]->loc);
        star = i;
    }
    if (star >= 0) {
        // The operand has only eight bits for the count before the star, so 255 is the largest
        // that fits. The count after it occupies the bits above.
        if (star >= 256 || n - star - 1 >= (1 << 24)) {
            error("too many expressions in star-unpacking assignment", t->loc);
        }
        // For a, *b, c, d the star is at 1 and two names follow it, so the operand is 1 | (2 << 8)
        // = 513.
        emit(UNPACK_EX, star | ((n - star - 1) << 8), t->loc);
    } else {
        emit(UNPACK_SEQUENCE, n, t->loc);
    }
    // Unpacking leaves the first element on top, so storing from left to right consumes the stack
    // in order. The star is stripped here, which is why a Starred node reaching store_target is an
    // error.
    for (Expr *e : elts) store_target(e->kind == ExprKind::Starred ? e->starred.value : e);
}

// Consumes the value on top of the stack. The object, key or bounds of the target are evaluated
// after the value and pushed above it, so the right-hand side of an assignment runs first.
void CodeGen::store_target(Expr *t) {
    switch (t->kind) {
    case ExprKind::Name:
        name_op(t->name.id, Ctx::Store, t->loc);
        return;
    case ExprKind::Attribute:
        expr(t->attribute.value);
        emit(STORE_ATTR, add_name(mangle(t->attribute.attr)), t->loc);
        return;
    case ExprKind::Subscript:
        expr(t->subscript.value);
        if (is_two_part_slice(t->subscript.slice)) {
            Expr *sl = t->subscript.slice;
            // A missing bound becomes None, so STORE_SLICE can count on [value, container, lower,
            // upper].
            if (sl->slice.lower != nullptr)
                expr(sl->slice.lower);
            else
                load_none(sl->loc);
            if (sl->slice.upper != nullptr)
                expr(sl->slice.upper);
            else
                load_none(sl->loc);
            emit(STORE_SLICE, t->loc);
        } else {
            expr(t->subscript.slice);
            emit(STORE_SUBSCR, t->loc);
        }
        return;
    case ExprKind::Tuple:
    case ExprKind::List:
        unpack(t);
        return;
    case ExprKind::Starred:
        error("starred assignment target must be in a list or tuple", t->loc);
    default:
        error(strformat("cannot assign to %s", expr_description(t)), t->loc);
    }
}

// Tuple and list targets are deleted element by element from left to right, with nested ones
// handled by recursion. No value is on the stack for this statement.
void CodeGen::delete_target(Expr *t) {
    switch (t->kind) {
    case ExprKind::Name:
        name_op(t->name.id, Ctx::Del, t->loc);
        return;
    case ExprKind::Attribute:
        expr(t->attribute.value);
        emit(DELETE_ATTR, add_name(mangle(t->attribute.attr)), t->loc);
        return;
    case ExprKind::Subscript:
        expr(t->subscript.value);
        // Slices get no special path here: even a slice without a step is built as an object and
        // passed to DELETE_SUBSCR as the key.
        expr(t->subscript.slice);
        emit(DELETE_SUBSCR, t->loc);
        return;
    case ExprKind::Tuple:
    case ExprKind::List:
        for (Expr *e : t->seq.elts) delete_target(e);
        return;
    default:
        error(strformat("cannot delete %s", expr_description(t)), t->loc);
    }
}

// Reads, computes and writes back while evaluating the target's object and key only once. Copies
// of those operands feed the read, and swaps afterwards bring the result underneath the originals,
// where the store instructions expect it.
void CodeGen::aug_assign(Stmt *s) {
    Expr *t = s->augassign.target;
    int op = binop_oparg(s->augassign.op, true);
    switch (t->kind) {
    case ExprKind::Name:
        name_op(t->name.id, Ctx::Load, t->loc);
        expr(s->augassign.value);
        emit(BINARY_OP, op, s->loc);
        name_op(t->name.id, Ctx::Store, t->loc);
        return;
    case ExprKind::Attribute: {
        int name = add_name(mangle(t->attribute.attr));
        expr(t->attribute.value);
        emit(COPY, 1, t->loc);
        // LOAD_ATTR keeps the name index above its low bit, so index 3 is passed as 6, while
        // STORE_ATTR below takes the index unshifted.
        emit(LOAD_ATTR, name << 1, t->loc);
        expr(s->augassign.value);
        emit(BINARY_OP, op, s->loc);
        // [obj, result] becomes [result, obj], the order STORE_ATTR expects.
        emit(SWAP, 2, t->loc);
        emit(STORE_ATTR, name, t->loc);
        return;
    }
    case ExprKind::Subscript:
        expr(t->subscript.value);
        if (is_two_part_slice(t->subscript.slice)) {
            Expr *sl = t->subscript.slice;
            if (sl->slice.lower != nullptr)
                expr(sl->slice.lower);
            else
                load_none(sl->loc);
            if (sl->slice.upper != nullptr)
                expr(sl->slice.upper);
            else
                load_none(sl->loc);
            // Each COPY 3 takes the item that is now third from the top, so three of them
            // duplicate the whole group: [c, lo, hi] becomes [c, lo, hi, c, lo, hi].
            emit(COPY, 3, t->loc);
            emit(COPY, 3, t->loc);
            emit(COPY, 3, t->loc);
            emit(BINARY_SLICE, t->loc);
            expr(s->augassign.value);
            emit(BINARY_OP, op, s->loc);
            // From [c, lo, hi, new], SWAP 4 gives [new, lo, hi, c], SWAP 3 gives [new, c, hi, lo]
            // and SWAP 2 gives [new, c, lo, hi]. The order of the three swaps matters.
            emit(SWAP, 4, t->loc);
            emit(SWAP, 3, t->loc);
            emit(SWAP, 2, t->loc);
            emit(STORE_SLICE, t->loc);
        } else {
            expr(t->subscript.slice);
            // Two COPY 2 turn [c, key] into [c, key, c, key]; the upper pair is used up by the
            // read.
            emit(COPY, 2, t->loc);
            emit(COPY, 2, t->loc);
            emit(BINARY_SUBSCR, t->loc);
            expr(s->augassign.value);
            emit(BINARY_OP, op, s->loc);
            // [c, key, new] becomes [new, key, c] and then [new, c, key].
            emit(SWAP, 3, t->loc);
            emit(SWAP, 2, t->loc);
            emit(STORE_SUBSCR, t->loc);
        }
        return;
    default:
        error(strformat("'%s' is an illegal expression for augmented assignment", expr_description(t)), t->loc);
    }
}

// The assignment, if there is one, is carried out before the annotation is evaluated. What happens
// to the annotation depends on the target and on the unit: function bodies never evaluate it.
void CodeGen::ann_assign(Stmt *s) {
    Expr *t = s->annassign.target;
    if (s->annassign.value != nullptr) {
        expr(s->annassign.value);
        store_target(t);
    }
    bool module_or_class = u().kind == UnitKind::Module || u().kind == UnitKind::Class;
    if (t->kind == ExprKind::Name) {
        // Checked here too because a bare annotation has no value and so never passes through
        // store_target.
        if (_TalUnicode_EqualToASCIIString(t->name.id, "__debug__")) error("cannot assign to __debug__", t->loc);
        if (s->annassign.simple && module_or_class) {
            // Builds [annotation, dict, name] for STORE_SUBSCR, which amounts to
            // __annotations__[name] = annotation. The key is the mangled name, so a private name
            // in a class is recorded as it is stored.
            annotation_value(s->annassign.annotation);
            name_op(st_.intern("__annotations__"), Ctx::Load, s->loc);
            load_const(mangle(t->name.id), s->loc);
            emit(STORE_SUBSCR, s->loc);
        }
        return;
    }
    /* Other targets are evaluated for their errors; the annotation too. */
    if (s->annassign.value == nullptr) {
        if (t->kind == ExprKind::Attribute) {
            expr(t->attribute.value);
            emit(POP_TOP, t->loc);
        } else if (t->kind == ExprKind::Subscript) {
            expr(t->subscript.value);
            emit(POP_TOP, t->loc);
            expr(t->subscript.slice);
            emit(POP_TOP, t->loc);
        }
    }
    // With postponed annotations the expression must not run, so it is skipped altogether.
    if (module_or_class && !future_annotations_) {
        expr(s->annassign.annotation);
        emit(POP_TOP, s->loc);
    }
}

// Looks for an annotation that ann_assign would record, using the same simple-name condition, and
// stops at the first hit. It descends into nested blocks because they share the enclosing scope,
// but not into functions or classes, which have their own.
bool CodeGen::has_annotations(const Seq<Stmt *> &body) {
    for (Stmt *s : body) {
        switch (s->kind) {
        case StmtKind::AnnAssign:
            if (s->annassign.target->kind == ExprKind::Name && s->annassign.simple) return true;
            break;
        case StmtKind::For:
            if (has_annotations(s->forloop.body) || has_annotations(s->forloop.orelse)) return true;
            break;
        case StmtKind::While:
        case StmtKind::If:
            if (has_annotations(s->cond.body) || has_annotations(s->cond.orelse)) return true;
            break;
        case StmtKind::With:
            if (has_annotations(s->with.body)) return true;
            break;
        case StmtKind::Match:
            for (MatchCase *c : s->match.cases) {
                if (has_annotations(c->body)) return true;
            }
            break;
        case StmtKind::Try:
            if (has_annotations(s->tryblock.body) || has_annotations(s->tryblock.orelse) ||
                has_annotations(s->tryblock.finalbody)) {
                return true;
            }
            for (ExceptHandler *h : s->tryblock.handlers) {
                if (has_annotations(h->body)) return true;
            }
            break;
        default:
            break;
        }
    }
    return false;
}

/* ---- control flow ------------------------------------------------------- */

void CodeGen::if_stmt(Stmt *s) {
    int end = new_label();
    // Without an else part the false branch goes straight to the end, so one label serves for
    // both.
    int next = s->cond.orelse.empty() ? end : new_label();
    jump_if(s->cond.test, next, false);
    stmts(s->cond.body);
    if (!s->cond.orelse.empty()) {
        // Keeps the true branch from falling into the else body. The empty location gives the jump
        // no source line of its own.
        emit_jump(JUMP_NO_INTERRUPT, end, Loc{});
        use_label(next);
        stmts(s->cond.orelse);
    }
    use_label(end);
}

// The labels separate the two ways out: a false test goes to anchor and runs the else body, while
// break goes to end and skips it.
void CodeGen::while_stmt(Stmt *s) {
    int loop = new_label(), anchor = new_label(), end = new_label();
    use_label(loop);
    push_fblock(FBlockKind::WhileLoop, loop, end, s->loc);
    jump_if(s->cond.test, anchor, false);
    stmts(s->cond.body);
    emit_jump(JUMP, loop, Loc{});
    // Popped before the else body is compiled, so a break or continue there applies to an
    // enclosing loop.
    pop_fblock(FBlockKind::WhileLoop);
    use_label(anchor);
    stmts(s->cond.orelse);
    use_label(end);
}

// The iterator stays on the stack for the whole loop, with each item pushed above it and consumed
// by the target. Exhaustion leads to cleanup and the else body; break leads to end.
void CodeGen::for_stmt(Stmt *s) {
    int start = new_label(), cleanup = new_label(), end = new_label();
    Loc iter_loc = s->forloop.iter->loc;
    expr(s->forloop.iter);
    emit(GET_ITER, iter_loc);
    use_label(start);
    push_fblock(FBlockKind::ForLoop, start, end, s->loc);
    emit_jump(FOR_ITER, cleanup, iter_loc);
    store_target(s->forloop.target);
    stmts(s->forloop.body);
    emit_jump(JUMP, start, Loc{});
    pop_fblock(FBlockKind::ForLoop);
    /* FOR_ITER jumps over END_FOR to the NOP with the iterator popped. */
    emit_keep(END_FOR, iter_loc);
    use_label(cleanup);
    emit_keep(NOP, iter_loc);
    stmts(s->forloop.orelse);
    use_label(end);
}

// Like for_stmt, except that the end of the iteration is signalled by StopAsyncIteration. Fetching
// the next item therefore runs under a handler, which is set up again on each round because start
// precedes it.
void CodeGen::async_for_stmt(Stmt *s) {
    int start = new_label(), except = new_label(), end = new_label();
    Loc iter_loc = s->forloop.iter->loc;
    expr(s->forloop.iter);
    emit(GET_AITER, iter_loc);
    use_label(start);
    push_fblock(FBlockKind::ForLoop, start, end, s->loc);
    emit_jump(SETUP_FINALLY, except, iter_loc);
    emit(GET_ANEXT, iter_loc);
    load_none(iter_loc);
    yield_from_loop(true, iter_loc);
    // The handler covers only the await of the next item. If it also covered the target and the
    // body, a StopAsyncIteration raised there would end the loop silently.
    emit(POP_BLOCK, iter_loc);
    store_target(s->forloop.target);
    stmts(s->forloop.body);
    emit_jump(JUMP, start, Loc{});
    pop_fblock(FBlockKind::ForLoop);
    use_label(except);
    // Drops the iterator and the exception when it is StopAsyncIteration; any other exception is
    // raised again.
    emit(END_ASYNC_FOR, iter_loc);
    stmts(s->forloop.orelse);
    use_label(end);
}

void CodeGen::break_stmt(Stmt *s) {
    Loc loc = s->loc;
    FBlock loop;
    if (!unwind_fblock_stack(false, loc, true, &loop)) error("'break' outside loop", s->loc);
    // The search stops short of unwinding the loop itself. Break leaves it for good, so a for
    // loop's iterator has to be dropped here.
    unwind_fblock(loop, false, loc);
    emit_jump(JUMP, loop.exit, loc);
}

void CodeGen::continue_stmt(Stmt *s) {
    Loc loc = s->loc;
    FBlock loop;
    if (!unwind_fblock_stack(false, loc, true, &loop)) error("'continue' not properly in loop", s->loc);
    // The loop is not unwound: the next round still needs its iterator on the stack.
    emit_jump(JUMP, loop.block, loc);
}

void CodeGen::return_stmt(Stmt *s) {
    Expr *value = s->ret.value;
    Scope *sc = u().scope;
    if (value != nullptr && sc->is_coroutine && sc->is_generator) {
        error("'return' with value in async generator", s->loc);
    }
    // A constant needs no evaluation, so it is loaded after unwinding and the blocks have no value
    // to carry past. Anything else must be computed first, because finally bodies and exit methods
    // run after the return expression.
    bool preserve = value != nullptr && value->kind != ExprKind::Constant;
    if (preserve) expr(value);
    Loc loc = s->loc;
    FBlock unused;
    // Loops are left like any other block, so for each enclosing for loop its iterator is removed
    // from beneath the value.
    unwind_fblock_stack(preserve, loc, false, &unused);
    if (value == nullptr) {
        load_none(loc);
    } else if (!preserve) {
        load_const(value->constant.value, loc);
    }
    emit(RETURN_VALUE, loc);
}

// The operand counts the pushed items: 0 re-raises the current exception, 1 raises exc, and 2
// raises exc from cause.
void CodeGen::raise_stmt(Stmt *s) {
    int n = 0;
    if (s->raise.exc != nullptr) {
        expr(s->raise.exc);
        n++;
        if (s->raise.cause != nullptr) {
            expr(s->raise.cause);
            n++;
        }
    }
    emit(RAISE_VARARGS, n, s->loc);
}

void CodeGen::assert_stmt(Stmt *s) {
    Expr *test = s->assertion.test;
    // A tuple with at least one element is always true, so assert (x, "msg") can never fail. The
    // warning comes before the optimize check and is given even when the assertion is dropped.
    if (test->kind == ExprKind::Tuple && test->seq.elts.size > 0) {
        warn("assertion is always true, perhaps remove parentheses?", s->loc);
    }
    if (opts_.optimize > 0) return;
    int end = new_label();
    jump_if(test, end, true);
    emit(LOAD_ASSERTION_ERROR, s->loc);
    if (s->assertion.msg != nullptr) {
        expr(s->assertion.msg);
        // The message lies directly above the exception class, in the slot otherwise used for
        // self. The call passes that slot as the first argument, so the count is 0 although one
        // argument arrives.
        emit(CALL, 0, s->loc);
    }
    emit(RAISE_VARARGS, 1, s->loc);
    use_label(end);
}

/* ---- imports ------------------------------------------------------------ */

void CodeGen::import_stmt(Stmt *s) {
    for (Alias *a : s->import.names) {
        // Level 0 requests an absolute import. With None as the from-list, IMPORT_NAME yields the
        // outermost package, which is a for import a.b.c.
        Ref zero = owned(TalLong_FromLong(0));
        load_const(zero.get(), a->loc);
        load_none(a->loc);
        emit(IMPORT_NAME, add_name(a->name), a->loc);
        Tal_ssize_t len = TalUnicode_GET_LENGTH(a->name);
        Tal_ssize_t dot = TalUnicode_FindChar(a->name, '.', 0, len, 1);
        if (a->asname != nullptr) {
            if (dot >= 0) {
                /* import a.b.c as d: d is the innermost module. */
                for (;;) {
                    // Traced for a.b.c: the first round takes "b" and turns [a] into [a, b], then
                    // drops a. The second takes "c", finds no further dot and leaves with [b, c];
                    // c is stored and the final pop removes b.
                    Tal_ssize_t pos = dot + 1;
                    dot = TalUnicode_FindChar(a->name, '.', pos, len, 1);
                    TalObject *attr = TalUnicode_Substring(a->name, pos, dot >= 0 ? dot : len);
                    if (attr == nullptr) throw_pending();
                    TalUnicode_InternInPlace(&attr);
                    arena_.keep(attr);
                    emit(IMPORT_FROM, add_name(attr), a->loc);
                    if (dot < 0) break;
                    emit(SWAP, 2, a->loc);
                    emit(POP_TOP, a->loc);
                }
                name_op(a->asname, Ctx::Store, a->loc);
                emit(POP_TOP, a->loc);
            } else {
                name_op(a->asname, Ctx::Store, a->loc);
            }
        } else {
            Ident store = a->name;
            if (dot >= 0) {
                // Without an alias only the first component is bound, so import a.b.c stores the
                // name a.
                TalObject *first = TalUnicode_Substring(a->name, 0, dot);
                if (first == nullptr) throw_pending();
                TalUnicode_InternInPlace(&first);
                store = arena_.keep(first);
            }
            name_op(store, Ctx::Store, a->loc);
        }
    }
}

// Leaves the imported module on the stack while each name is fetched from it and stored, then
// drops it at the end.
void CodeGen::import_from_stmt(Stmt *s) {
    const Seq<Alias *> &names = s->importfrom.names;
    Ref level = owned(TalLong_FromLong(s->importfrom.level));
    load_const(level.get(), s->loc);
    Ref fromlist = owned(TalTuple_New(names.size));
    // The from-list holds the names as written in the source module, not their aliases. The tuple
    // takes over the reference it is given, so each name needs a new one.
    for (int i = 0; i < names.size; i++) TalTuple_SET_ITEM(fromlist.get(), i, Tal_NewRef(names[i]->name));
    load_const(fromlist.get(), s->loc);
    // The module is null for a purely relative import such as from . import x, yet IMPORT_NAME
    // still needs a name operand.
    Ident module = s->importfrom.module != nullptr ? s->importfrom.module : st_.intern("");
    emit(IMPORT_NAME, add_name(module), s->loc);
    if (names.size == 1 && _TalUnicode_EqualToASCIIString(names[0]->name, "*")) {
        // The intrinsic consumes the module and copies its names into the namespace itself. Its
        // result carries nothing and is popped.
        emit(CALL_INTRINSIC_1, TAL_INTRINSIC1_IMPORT_STAR, s->loc);
        emit(POP_TOP, s->loc);
        return;
    }
    for (Alias *a : names) {
        emit(IMPORT_FROM, add_name(a->name), a->loc);
        name_op(a->asname != nullptr ? a->asname : a->name, Ctx::Store, a->loc);
    }
    emit(POP_TOP, s->loc);
}

/* ---- with --------------------------------------------------------------- */

/* After WITH_EXCEPT_START: swallow the exception when __exit__ returned a
   true value, else re-raise it from where it was raised. */
void CodeGen::with_except_finish(const Loc &loc, int cleanup) {
    (void)cleanup;
    // The stack on entry is [exit, self, lasti, previous, exc, result]; the conditional jump
    // consumes result.
    int suppress = new_label();
    emit(TO_BOOL, loc);
    emit_jump(POP_JUMP_IF_TRUE, suppress, loc);
    // Copying lasti and swapping gives [..., lasti, exc], the layout RERAISE 1 reads to restore
    // the original raise position.
    emit(COPY, 3, loc);
    emit(SWAP, 2, loc);
    emit(RERAISE, 1, loc);
    use_label(suppress);
    // Clears what is left in order: exc, the cleanup region, the previous exception through
    // POP_EXCEPT, then lasti, self and exit.
    emit(POP_TOP, loc);
    emit(POP_BLOCK, loc);
    emit(POP_EXCEPT, loc);
    emit(POP_TOP, loc);
    emit(POP_TOP, loc);
    emit(POP_TOP, loc);
}

// Handles the item at index and recurses for the next, so with a, b behaves like two nested
// statements: b is entered under a's protection and exited first.
void CodeGen::with_stmt(Stmt *s, int index) {
    WithItem *item = s->with.items[index];
    bool is_async = s->with.is_async;
    Loc loc = item->context_expr->loc;
    int block = new_label(), final = new_label(), exit = new_label(), cleanup = new_label();
    expr(item->context_expr);
    // Traced: [mgr, mgr], then [mgr, exit, self] after the lookup, [mgr, self, exit], and [exit,
    // self, mgr] after SWAP 3. The enter lookup and call turn mgr into the entered value. The exit
    // method is thus found before __enter__ runs, and a manager lacking it fails before being
    // entered.
    emit(COPY, 1, loc);
    emit(LOAD_SPECIAL, is_async ? TAL_SPECIAL_AEXIT : TAL_SPECIAL_EXIT, loc);
    emit(SWAP, 2, loc);
    emit(SWAP, 3, loc);
    emit(LOAD_SPECIAL, is_async ? TAL_SPECIAL_AENTER : TAL_SPECIAL_ENTER, loc);
    emit(CALL, 0, loc);
    if (is_async) {
        // Operand 1 marks the awaitable from __aenter__, and 2 below marks those from __aexit__.
        emit(GET_AWAITABLE, 1, loc);
        load_none(loc);
        yield_from_loop(true, loc);
    }
    // Protection starts only after __enter__ has succeeded, so a failure in it does not call
    // __exit__. Storing the as target comes later and is covered.
    emit_jump(SETUP_WITH, final, loc);
    use_label(block);
    push_fblock(is_async ? FBlockKind::AsyncWith : FBlockKind::With, block, final, s->loc);
    if (item->optional_vars != nullptr) {
        store_target(item->optional_vars);
    } else {
        emit(POP_TOP, loc);
    }
    if (index + 1 < s->with.items.size) {
        with_stmt(s, index + 1);
    } else {
        stmts(s->with.body);
    }
    pop_fblock(is_async ? FBlockKind::AsyncWith : FBlockKind::With);
    // The region ends before the normal exit call; otherwise an exception raised by __exit__ would
    // call it again.
    emit(POP_BLOCK, Loc{});
    call_exit_with_nones(s->loc);
    if (is_async) {
        emit(GET_AWAITABLE, 2, s->loc);
        load_none(s->loc);
        yield_from_loop(true, s->loc);
    }
    emit(POP_TOP, s->loc);
    emit_jump(JUMP_NO_INTERRUPT, exit, Loc{});
    use_label(final);
    // Covers the exit call made for an exception, so that if it raises, or the exception is raised
    // again, the previous exception state is restored at cleanup.
    emit_jump(SETUP_CLEANUP, cleanup, loc);
    emit(PUSH_EXC_INFO, loc);
    emit(WITH_EXCEPT_START, loc);
    if (is_async) {
        emit(GET_AWAITABLE, 2, loc);
        load_none(loc);
        yield_from_loop(true, loc);
    }
    with_except_finish(loc, cleanup);
    emit_jump(JUMP_NO_INTERRUPT, exit, Loc{});
    use_label(cleanup);
    pop_except_and_reraise(loc);
    use_label(exit);
}

/* ---- try ---------------------------------------------------------------- */

void CodeGen::try_stmt(Stmt *s) {
    // The finally part is tested first because a statement may have both handlers and a finally
    // body. try_finally then calls the handler generators directly, which nests try/except inside
    // try/finally.
    if (!s->tryblock.finalbody.empty()) {
        try_finally(s);
    } else if (s->tryblock.is_star) {
        try_star_except(s);
    } else {
        try_except(s);
    }
}

// The finally body is generated once for normal completion and once for an exception. Each return,
// break or continue that leaves the block adds another copy through unwind_fblock, which is why
// the frame block carries a pointer to it.
void CodeGen::try_finally(Stmt *s) {
    int body = new_label(), end = new_label(), exit = new_label(), cleanup = new_label();
    emit_jump(SETUP_FINALLY, end, s->loc);
    use_label(body);
    push_fblock(FBlockKind::FinallyTry, body, end, s->loc, &s->tryblock.finalbody);
    if (!s->tryblock.handlers.empty()) {
        if (s->tryblock.is_star) {
            try_star_except(s);
        } else {
            try_except(s);
        }
    } else {
        stmts(s->tryblock.body);
    }
    emit(POP_BLOCK, Loc{});
    // Popped before the normal copy is generated, so a return inside the finally body does not
    // inline that body again.
    pop_fblock(FBlockKind::FinallyTry);
    stmts(s->tryblock.finalbody);
    emit_jump(JUMP_NO_INTERRUPT, exit, Loc{});
    use_label(end);
    emit_jump(SETUP_CLEANUP, cleanup, Loc{});
    emit(PUSH_EXC_INFO, Loc{});
    // During the exceptional copy the exception and the previous one are on the stack. This entry
    // lets a jump out of the body discard both, which also abandons the exception.
    push_fblock(FBlockKind::FinallyEnd, end, -1, s->loc);
    stmts(s->tryblock.finalbody);
    pop_fblock(FBlockKind::FinallyEnd);
    emit(RERAISE, 0, Loc{});
    use_label(cleanup);
    pop_except_and_reraise(Loc{});
    use_label(exit);
}

// Tests the handlers in source order and runs the first that matches. If the tests run out,
// control falls through to a re-raise.
void CodeGen::try_except(Stmt *s) {
    int body = new_label(), except = new_label(), end = new_label(), cleanup = new_label();
    emit_jump(SETUP_FINALLY, except, s->loc);
    use_label(body);
    push_fblock(FBlockKind::TryExcept, body, -1, s->loc);
    stmts(s->tryblock.body);
    pop_fblock(FBlockKind::TryExcept);
    emit(POP_BLOCK, Loc{});
    // Generated after the protected region ends, so exceptions from the else body do not reach
    // this statement's handlers.
    stmts(s->tryblock.orelse);
    emit_jump(JUMP_NO_INTERRUPT, end, Loc{});
    use_label(except);
    emit_jump(SETUP_CLEANUP, cleanup, Loc{});
    emit(PUSH_EXC_INFO, Loc{});
    push_fblock(FBlockKind::ExceptionHandler, -1, -1, s->loc);
    for (ExceptHandler *h : s->tryblock.handlers) {
        // Covers just the word except, which is six characters long, instead of the whole handler.
        Loc hloc{h->loc.lineno, h->loc.col, h->loc.lineno, h->loc.col + 6};
        int next_except = new_label();
        // A bare except has no type to test, so it is entered unconditionally.
        if (h->type != nullptr) {
            expr(h->type);
            emit(CHECK_EXC_MATCH, h->type->loc);
            emit_jump(POP_JUMP_IF_FALSE, next_except, h->type->loc);
        }
        if (h->name != nullptr) {
            int cleanup_end = new_label(), cleanup_body = new_label();
            name_op(h->name, Ctx::Store, hloc);
            // A second region inside the cleanup one ensures that the name is also cleared when
            // the handler body raises.
            emit_jump(SETUP_CLEANUP, cleanup_end, hloc);
            use_label(cleanup_body);
            push_fblock(FBlockKind::HandlerCleanup, cleanup_body, -1, hloc, nullptr, h->name);
            stmts(h->body);
            pop_fblock(FBlockKind::HandlerCleanup);
            // Closes the name-clearing region first and the exception-state region next, the
            // reverse of the order in which they were opened.
            emit(POP_BLOCK, Loc{});
            emit(POP_BLOCK, Loc{});
            emit(POP_EXCEPT, Loc{});
            load_none(Loc{});
            name_op(h->name, Ctx::Store, Loc{});
            name_op(h->name, Ctx::Del, Loc{});
            emit_jump(JUMP_NO_INTERRUPT, end, Loc{});
            use_label(cleanup_end);
            // Reached with [previous, lasti, exc] when the body raised. The name is cleared above
            // those items, and RERAISE 1 passes the exception on to the cleanup label.
            load_none(Loc{});
            name_op(h->name, Ctx::Store, Loc{});
            name_op(h->name, Ctx::Del, Loc{});
            emit(RERAISE, 1, Loc{});
        } else {
            int cleanup_body = new_label();
            emit(POP_TOP, hloc);
            use_label(cleanup_body);
            push_fblock(FBlockKind::HandlerCleanup, cleanup_body, -1, hloc);
            stmts(h->body);
            pop_fblock(FBlockKind::HandlerCleanup);
            emit(POP_BLOCK, Loc{});
            emit(POP_EXCEPT, Loc{});
            emit_jump(JUMP_NO_INTERRUPT, end, Loc{});
        }
        use_label(next_except);
    }
    pop_fblock(FBlockKind::ExceptionHandler);
    /* No handler matched: re-raise. */
    emit(RERAISE, 0, Loc{});
    use_label(cleanup);
    pop_except_and_reraise(Loc{});
    use_label(end);
}

// Unlike try_except, every clause gets a turn: each one takes its matching part of the group and
// leaves the rest to the next. Exceptions raised by handlers are collected in a list and combined
// at the end.
void CodeGen::try_star_except(Stmt *s) {
    int body = new_label(), except = new_label(), end = new_label(), cleanup = new_label();
    int reraise_star = new_label();
    emit_jump(SETUP_FINALLY, except, s->loc);
    use_label(body);
    push_fblock(FBlockKind::TryExcept, body, -1, s->loc);
    stmts(s->tryblock.body);
    pop_fblock(FBlockKind::TryExcept);
    emit(POP_BLOCK, Loc{});
    stmts(s->tryblock.orelse);
    emit_jump(JUMP_NO_INTERRUPT, end, Loc{});
    use_label(except);
    emit_jump(SETUP_CLEANUP, cleanup, Loc{});
    emit(PUSH_EXC_INFO, Loc{});
    push_fblock(FBlockKind::ExceptionGroupHandler, -1, -1, s->loc);
    int n = s->tryblock.handlers.size;
    for (int i = 0; i < n; i++) {
        ExceptHandler *h = s->tryblock.handlers[i];
        // One column wider than in try_except, to include the star.
        Loc hloc{h->loc.lineno, h->loc.col, h->loc.lineno, h->loc.col + 7};
        int next_except = new_label(), except_with_error = new_label(), no_match = new_label();
        if (i == 0) {
            /* [orig] -> [orig, raised, rest]: the list collects what the
               handlers raise, rest is what no handler matched yet. */
            emit(BUILD_LIST, 0, hloc);
            emit(COPY, 2, hloc);
        }
        expr(h->type);
        // Replaces the type and the remaining group with the new remainder and the matched part,
        // which is None when nothing matched.
        emit(CHECK_EG_MATCH, h->type->loc);
        emit(COPY, 1, h->type->loc);
        emit_jump(POP_JUMP_IF_NONE, no_match, h->type->loc);
        int cleanup_end = new_label(), cleanup_body = new_label();
        if (h->name != nullptr) {
            name_op(h->name, Ctx::Store, hloc);
        } else {
            emit(POP_TOP, hloc);
        }
        // Needed even without a name, because an exception from the body must be collected so that
        // later clauses can still run.
        emit_jump(SETUP_CLEANUP, cleanup_end, hloc);
        use_label(cleanup_body);
        push_fblock(FBlockKind::HandlerCleanup, cleanup_body, -1, hloc, nullptr, h->name);
        stmts(h->body);
        pop_fblock(FBlockKind::HandlerCleanup);
        emit(POP_BLOCK, Loc{});
        if (h->name != nullptr) {
            load_none(Loc{});
            name_op(h->name, Ctx::Store, Loc{});
            name_op(h->name, Ctx::Del, Loc{});
        }
        emit_jump(JUMP_NO_INTERRUPT, next_except, Loc{});
        use_label(cleanup_end);
        if (h->name != nullptr) {
            load_none(Loc{});
            name_op(h->name, Ctx::Store, Loc{});
            name_op(h->name, Ctx::Del, Loc{});
        }
        // The stack is [orig, raised, rest, lasti, exc]. Once exc is popped, the list is third
        // from the top, hence the operand 3; the pop then removes lasti.
        emit(LIST_APPEND, 3, Loc{});
        emit(POP_TOP, Loc{});
        emit_jump(JUMP_NO_INTERRUPT, except_with_error, Loc{});
        use_label(next_except);
        emit(NOP, Loc{});
        emit_jump(JUMP_NO_INTERRUPT, except_with_error, Loc{});
        use_label(no_match);
        // Removes the None match, so all three paths meet at the next label with [orig, raised,
        // rest].
        emit(POP_TOP, h->type->loc);
        use_label(except_with_error);
        if (i == n - 1) {
            /* What is left unhandled joins the list. */
            emit(LIST_APPEND, 1, Loc{});
            emit_jump(JUMP_NO_INTERRUPT, reraise_star, Loc{});
        }
    }
    pop_fblock(FBlockKind::ExceptionGroupHandler);
    int reraise = new_label();
    use_label(reraise_star);
    // Combines orig and the list into the exception still to be raised, or None if everything was
    // handled.
    emit(CALL_INTRINSIC_2, TAL_INTRINSIC2_PREP_RERAISE_STAR, Loc{});
    emit(COPY, 1, Loc{});
    emit_jump(POP_JUMP_IF_NOT_NONE, reraise, Loc{});
    emit(POP_TOP, Loc{});
    emit(POP_BLOCK, Loc{});
    emit(POP_EXCEPT, Loc{});
    emit_jump(JUMP_NO_INTERRUPT, end, Loc{});
    use_label(reraise);
    emit(POP_BLOCK, Loc{});
    // [previous, exc] becomes [exc, previous], so POP_EXCEPT restores the outer state and the
    // combined exception is left to raise.
    emit(SWAP, 2, Loc{});
    emit(POP_EXCEPT, Loc{});
    emit(RERAISE, 0, Loc{});
    use_label(cleanup);
    pop_except_and_reraise(Loc{});
    use_label(end);
}

}  // namespace talc
