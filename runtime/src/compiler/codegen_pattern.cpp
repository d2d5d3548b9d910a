/* Code generation, part four: match statements.

   While a pattern is tried, the values it captures are kept on the stack
   below the items still being matched; only when the whole pattern (and
   its guard) succeeds are they stored in their names. A failing test jumps
   to a "fail pop" label that pops exactly what is on the stack at that
   point, then tries the next case. Part of libtalvo3.14 (see codegen.h). */
#include "compiler/codegen.h"

namespace talc {

// State for one case. A new failure test must be emitted while on_top and stores describe the
// stack exactly, since their sum selects the label to jump to.
struct PatternContext {
    std::vector<Ident> stores; /* names captured so far, in stack order */
    // Whether a pattern that matches anything is allowed here. It is set for the last case, for a
    // case with a guard, and inside other patterns.
    bool allow_irrefutable = false;
    std::vector<int> fail_pop; /* fail_pop[n]: pops n items, then fails */
    int on_top = 0;            /* items above the captures that a failure must pop */
};

// The pattern "_" is an As node with neither an inner pattern nor a name.
static bool is_wildcard(const Pattern *p) {
    return p->kind == PatternKind::As && p->as.pattern == nullptr && p->as.name == nullptr;
}

static bool is_star_wildcard(const Pattern *p) { return p->kind == PatternKind::Star && p->star.name == nullptr; }

// Makes sure that label n exists, along with all lower ones, since the pops fall through from each
// label to the next.
void CodeGen::pattern_fail_pop(PatternContext &pc, int n) {
    while ((int)pc.fail_pop.size() <= n) pc.fail_pop.push_back(new_label());
}

/* Jumps (op) to the failure path, popping what the pattern holds. */
void CodeGen::pattern_jump_if(bool cond, const Loc &loc, PatternContext &pc) {
    // The jump itself consumes the tested bool, so that is not counted. With a subject on top and
    // two captures below it, this is 3.
    int pops = pc.on_top + (int)pc.stores.size();
    pattern_fail_pop(pc, pops);
    emit_jump(cond ? POP_JUMP_IF_TRUE : POP_JUMP_IF_FALSE, pc.fail_pop[(size_t)pops], loc);
}

void CodeGen::pattern_emit_fail_pops(PatternContext &pc, const Loc &loc) {
    if (pc.fail_pop.empty()) return;
    // Labels run from the highest down, each followed by one pop: entering at 2 pops twice, at 0
    // not at all. Success code must jump away before this point.
    for (size_t k = pc.fail_pop.size() - 1; k > 0; k--) {
        use_label(pc.fail_pop[k]);
        emit(POP_TOP, loc);
    }
    use_label(pc.fail_pop[0]);
    // The labels are now placed, so later tests need new ones.
    pc.fail_pop.clear();
}

/* Moves the top of the stack down to position count. */
void CodeGen::pattern_rotate(const Loc &loc, int count) {
    while (count > 1) emit(SWAP, count--, loc);
}

void CodeGen::pattern_helper_store(Ident name, const Loc &loc, PatternContext &pc) {
    // A wildcard consumes its value and records nothing.
    if (name == nullptr) {
        emit(POP_TOP, loc);
        return;
    }
    if (_TalUnicode_EqualToASCIIString(name, "__debug__")) error("cannot assign to __debug__", loc);
    for (Ident s : pc.stores) {
        if (TalUnicode_Compare(s, name) == 0) {
            error(strformat("multiple assignments to name '%s' in pattern", TalUnicode_AsUTF8(name)), loc);
        }
    }
    // The value goes below the remaining items and all earlier captures. The newest capture is
    // therefore the deepest, and stores[0] is the one nearest the top.
    pattern_rotate(loc, pc.on_top + (int)pc.stores.size() + 1);
    pc.stores.push_back(name);
}

void CodeGen::pattern_capture(Ident name, const Loc &loc, PatternContext &pc) {
    pattern_helper_store(name, loc, pc);
}

void CodeGen::pattern_subpattern(Pattern *p, PatternContext &pc) {
    // Inside a larger pattern a bare name or "_" does not make the whole match everything, so it
    // is allowed there whatever the outer setting.
    bool saved = pc.allow_irrefutable;
    pc.allow_irrefutable = true;
    pattern(p, pc);
    pc.allow_irrefutable = saved;
}

// Each pattern consumes the subject on top of the stack when it succeeds. What lies under it must
// already be counted in pc, or a failure would pop too little.
void CodeGen::pattern(Pattern *p, PatternContext &pc) {
    DepthGuard guard(depth_);
    switch (p->kind) {
    case PatternKind::Value:
        pattern_value(p, pc);
        return;
    case PatternKind::Singleton:
        pattern_singleton(p, pc);
        return;
    case PatternKind::Sequence:
        pattern_sequence(p, pc);
        return;
    case PatternKind::Mapping:
        pattern_mapping(p, pc);
        return;
    case PatternKind::Class:
        pattern_class(p, pc);
        return;
    case PatternKind::Star:
        pattern_helper_store(p->star.name, p->loc, pc);
        return;
    case PatternKind::As:
        pattern_as(p, pc);
        return;
    case PatternKind::Or:
        pattern_or(p, pc);
        return;
    }
}

void CodeGen::pattern_value(Pattern *p, PatternContext &pc) {
    expr(p->value.value);
    // Tests for equality and asks for a bool through bit 4, as the jump needs one. Singletons are
    // compared by identity instead.
    emit(COMPARE_OP, (Tal_EQ << 5) | 16, p->loc);
    pattern_jump_if(false, p->loc, pc);
}

void CodeGen::pattern_singleton(Pattern *p, PatternContext &pc) {
    load_const(p->singleton.value, p->loc);
    emit(IS_OP, 0, p->loc);
    pattern_jump_if(false, p->loc, pc);
}

void CodeGen::pattern_as(Pattern *p, PatternContext &pc) {
    if (p->as.pattern == nullptr) {
        // A pattern that matches anything would leave the later cases or alternatives without use.
        if (!pc.allow_irrefutable) {
            if (p->as.name != nullptr) {
                error(strformat("name capture '%s' makes remaining patterns unreachable",
                                TalUnicode_AsUTF8(p->as.name)),
                      p->loc);
            }
            error("wildcard makes remaining patterns unreachable", p->loc);
        }
        pattern_helper_store(p->as.name, p->loc, pc);
        return;
    }
    /* Keep a copy to store once the inner pattern matched. */
    pc.on_top++;
    emit(COPY, 1, p->loc);
    pattern(p->as.pattern, pc);
    // The inner pattern has consumed its copy, so the kept one is now the top item and is stored
    // under the name.
    pc.on_top--;
    pattern_helper_store(p->as.name, p->loc, pc);
}

void CodeGen::pattern_or(Pattern *p, PatternContext &pc) {
    int end = new_label();
    const Seq<Pattern *> &alts = p->alt.patterns;
    // Kept because each alternative starts with an empty state of its own; the outer captures and
    // labels come back after the loop.
    PatternContext old = pc;
    std::vector<Ident> control;
    for (int i = 0; i < alts.size; i++) {
        Pattern *alt = alts[i];
        pc.stores.clear();
        // Only the last alternative may match anything, and only if the whole or-pattern may.
        pc.allow_irrefutable = i == alts.size - 1 && old.allow_irrefutable;
        pc.fail_pop.clear();
        // The outer items are left out of the count, so a failing alternative pops its own items
        // and leaves the subject for the next one.
        pc.on_top = 0;
        emit(COPY, 1, alt->loc);
        pattern(alt, pc);
        if (i == 0) {
            control = pc.stores;
        } else if (pc.stores.size() != control.size()) {
            error("alternative patterns bind different names", p->loc);
        } else if (!pc.stores.empty()) {
            /* Reorder this alternative's captures to the first one's order. */
            for (int icontrol = (int)control.size() - 1; icontrol >= 0; icontrol--) {
                // Works from the deepest position up. Names below icontrol are already in place,
                // so istores cannot be greater than icontrol.
                Ident name = control[(size_t)icontrol];
                int istores = -1;
                for (size_t k = 0; k < pc.stores.size(); k++) {
                    if (TalUnicode_Compare(pc.stores[k], name) == 0) istores = (int)k;
                }
                // The steps after this rely on error() not returning, as istores is still -1.
                if (istores < 0) error("alternative patterns bind different names", p->loc);
                if (icontrol == istores) continue;
                int rotations = istores + 1;
                // The wanted name and everything above it move down together. With the order b, c,
                // a from the top and c wanted last, the first two rotate below a, giving a, b, c.
                // The list gets the same change as the stack.
                std::vector<Ident> rotated(pc.stores.begin(), pc.stores.begin() + rotations);
                pc.stores.erase(pc.stores.begin(), pc.stores.begin() + rotations);
                pc.stores.insert(pc.stores.begin() + (icontrol - istores), rotated.begin(), rotated.end());
                while (rotations--) pattern_rotate(alt->loc, icontrol + 1);
            }
        }
        emit_jump(JUMP, end, alt->loc);
        pattern_emit_fail_pops(pc, alt->loc);
    }
    pc = old;
    /* No alternative matched: drop the subject and fail. */
    emit(POP_TOP, p->loc);
    int pops = pc.on_top + (int)pc.stores.size();
    pattern_fail_pop(pc, pops);
    emit_jump(JUMP, pc.fail_pop[(size_t)pops], p->loc);
    use_label(end);
    int nstores = (int)control.size();
    // All alternatives end with their captures above the subject. Each one is moved below the
    // subject, the outer items and the older captures, where pattern_helper_store() would have put
    // it.
    int nrots = nstores + 1 + pc.on_top + (int)pc.stores.size();
    for (int i = 0; i < nstores; i++) {
        pattern_rotate(p->loc, nrots);
        Ident name = control[(size_t)i];
        // Outer names were hidden from the alternatives, so clashes with them are found here.
        for (Ident s : pc.stores) {
            if (TalUnicode_Compare(s, name) == 0) {
                error(strformat("multiple assignments to name '%s' in pattern", TalUnicode_AsUTF8(name)), p->loc);
            }
        }
        pc.stores.push_back(name);
    }
    // Alternatives worked on copies, so the subject is still there and goes now.
    emit(POP_TOP, p->loc);
}

void CodeGen::pattern_sequence_unpack(const Seq<Pattern *> &items, int star, const Loc &loc, PatternContext &pc) {
    int size = items.size;
    if (star >= 0) {
        // The low byte is the number of items before the star, the next one the number after it.
        // [a, *b, c] gives 1 + 256 = 257.
        emit(UNPACK_EX, star | ((size - star - 1) << 8), loc);
    } else {
        emit(UNPACK_SEQUENCE, size, loc);
    }
    // Unpacking puts the first item on top. All are counted at first, and each leaves the count
    // just before its own pattern consumes it.
    pc.on_top += size;
    for (Pattern *item : items) {
        pc.on_top--;
        pattern_subpattern(item, pc);
    }
}

// Fetches single items by index and so avoids building a list for a star that binds nothing.
void CodeGen::pattern_sequence_subscr(const Seq<Pattern *> &items, int star, const Loc &loc, PatternContext &pc) {
    pc.on_top++;
    int size = items.size;
    for (int i = 0; i < size; i++) {
        Pattern *item = items[i];
        // Wildcards need no value, so they cost no lookup.
        if (is_wildcard(item) || i == star) continue;
        emit(COPY, 1, loc);
        if (i < star) {
            Ref idx = owned(TalLong_FromLong(i));
            load_const(idx.get(), loc);
        } else {
            /* The subject may not support negative indexes. */
            emit(GET_LEN, loc);
            // Items after the star are counted from the end: in [a, *_, z], z has index 2 of 3 and
            // is read at len - 1.
            Ref back = owned(TalLong_FromLong(size - i));
            load_const(back.get(), loc);
            emit(BINARY_OP, TAL_NB_SUBTRACT, loc);
        }
        emit(BINARY_SUBSCR, loc);
        pattern_subpattern(item, pc);
    }
    pc.on_top--;
    emit(POP_TOP, loc);
}

void CodeGen::pattern_sequence_items(const Seq<Pattern *> &items, int star, const Loc &loc, PatternContext &pc) {
    bool only_wildcard = true, star_wildcard = star >= 0 && is_star_wildcard(items[star]);
    for (int i = 0; i < items.size; i++) {
        if (i == star) {
            only_wildcard = only_wildcard && star_wildcard;
        } else {
            only_wildcard = only_wildcard && is_wildcard(items[i]);
        }
    }
    // The checks made before this call are enough when no item is bound or tested, so the items
    // are not read.
    if (only_wildcard) {
        emit(POP_TOP, loc);
    } else if (star_wildcard) {
        pattern_sequence_subscr(items, star, loc, pc);
    } else {
        pattern_sequence_unpack(items, star, loc, pc);
    }
}

void CodeGen::pattern_sequence(Pattern *p, PatternContext &pc) {
    const Seq<Pattern *> &items = p->sequence.patterns;
    int size = items.size, star = -1;
    for (int i = 0; i < size; i++) {
        if (items[i]->kind != PatternKind::Star) continue;
        if (star >= 0) error("multiple starred names in sequence pattern", items[i]->loc);
        star = i;
    }
    // The tests leave the subject in place, so a failure has to pop it.
    pc.on_top++;
    emit(MATCH_SEQUENCE, p->loc);
    pattern_jump_if(false, p->loc, pc);
    if (star < 0) {
        // GET_LEN pushes the length and keeps the subject. Without a star the length has to be
        // exact.
        emit(GET_LEN, p->loc);
        Ref n = owned(TalLong_FromLong(size));
        load_const(n.get(), p->loc);
        emit(COMPARE_OP, (Tal_EQ << 5) | 16, p->loc);
        pattern_jump_if(false, p->loc, pc);
    } else if (is_star_wildcard(items[star])) {
        emit(GET_LEN, p->loc);
        // The star may take no items, so the others set the minimum: [a, *_, z] needs a length of
        // at least 2.
        Ref n = owned(TalLong_FromLong(size - 1));
        load_const(n.get(), p->loc);
        emit(COMPARE_OP, (Tal_GE << 5) | 16, p->loc);
        pattern_jump_if(false, p->loc, pc);
    }
    pc.on_top--;
    pattern_sequence_items(items, star, p->loc, pc);
}

void CodeGen::pattern_mapping(Pattern *p, PatternContext &pc) {
    const Seq<Expr *> &keys = p->mapping.keys;
    const Seq<Pattern *> &values = p->mapping.patterns;
    int size = keys.size;
    Ident rest = p->mapping.rest;
    pc.on_top++;
    emit(MATCH_MAPPING, p->loc);
    pattern_jump_if(false, p->loc, pc);
    // The pattern {} accepts every mapping, including one with entries.
    if (size == 0 && rest == nullptr) {
        pc.on_top--;
        emit(POP_TOP, p->loc);
        return;
    }
    if (size > 0) {
        emit(GET_LEN, p->loc);
        Ref n = owned(TalLong_FromLong(size));
        load_const(n.get(), p->loc);
        emit(COMPARE_OP, (Tal_GE << 5) | 16, p->loc);
        pattern_jump_if(false, p->loc, pc);
    }
    Ref seen = owned(TalSet_New(nullptr));
    for (Expr *key : keys) {
        if (key->kind == ExprKind::Constant) {
            // Constant keys are compared by value while compiling, and an error in hashing or
            // comparing them is passed on.
            int found = TalSet_Contains(seen.get(), key->constant.value);
            if (found < 0) throw_pending();
            if (found) {
                Ref r = owned(TalObject_Repr(key->constant.value));
                error(strformat("mapping pattern checks duplicate key (%s)", TalUnicode_AsUTF8(r.get())), p->loc);
            }
            check_status(TalSet_Add(seen.get(), key->constant.value));
        } else if (key->kind != ExprKind::Attribute && key->kind != ExprKind::UnaryOp &&
                   key->kind != ExprKind::BinOp) {
            error("mapping pattern keys may only match literals and attribute lookups", key->loc);
        }
        expr(key);
    }
    emit(BUILD_TUPLE, size, p->loc);
    emit(MATCH_KEYS, p->loc);
    /* [subject, keys, values or None] */
    pc.on_top += 2;
    // A copy is tested against None, so the tuple of values is still there to unpack.
    emit(COPY, 1, p->loc);
    load_none(p->loc);
    emit(IS_OP, 1, p->loc);
    pattern_jump_if(false, p->loc, pc);
    emit(UNPACK_SEQUENCE, size, p->loc);
    // The tuple is replaced by its items. With two keys the count goes from 3 to 4: subject, keys
    // and two values.
    pc.on_top += size - 1;
    for (Pattern *v : values) {
        pc.on_top--;
        pattern_subpattern(v, pc);
    }
    // The subject and the keys are left, and both are consumed below without another test that
    // could fail.
    pc.on_top -= 2;
    if (rest != nullptr) {
        /* rest = dict(subject) without the matched keys. */
        emit(BUILD_MAP, 0, p->loc);   /* [subject, keys, {}] */
        emit(SWAP, 3, p->loc);        /* [{}, keys, subject] */
        emit(DICT_UPDATE, 2, p->loc); /* [copy, keys] */
        emit(UNPACK_SEQUENCE, size, p->loc);
        for (int k = size; k > 0; k--) {
            // The keys lie above the dict, so it is k + 1 deep. It is copied up and put under the
            // top key, and the deletion consumes both, leaving one key fewer.
            emit(COPY, 1 + k, p->loc);
            emit(SWAP, 2, p->loc);
            emit(DELETE_SUBSCR, p->loc);
        }
        pattern_helper_store(rest, p->loc, pc);
    } else {
        emit(POP_TOP, p->loc);
        emit(POP_TOP, p->loc);
    }
}

void CodeGen::pattern_class(Pattern *p, PatternContext &pc) {
    const Seq<Pattern *> &positional = p->cls.patterns;
    const Seq<Ident> &attrs = p->cls.kwd_attrs;
    const Seq<Pattern *> &kwpats = p->cls.kwd_patterns;
    int nargs = positional.size, nattrs = attrs.size;
    for (int i = 0; i < nattrs; i++) {
        if (_TalUnicode_EqualToASCIIString(attrs[i], "__debug__"))
            error("cannot assign to __debug__", kwpats[i]->loc);
        for (int j = i + 1; j < nattrs; j++) {
            if (TalUnicode_Compare(attrs[i], attrs[j]) == 0) {
                error(strformat("attribute name repeated in class pattern: %s", TalUnicode_AsUTF8(attrs[j])),
                      kwpats[j]->loc);
            }
        }
    }
    expr(p->cls.cls);
    // The attribute names travel as a constant tuple; positional patterns are passed as a count,
    // and the runtime finds their attributes through the class.
    Ref names = owned(TalTuple_New(nattrs));
    for (int i = 0; i < nattrs; i++) TalTuple_SET_ITEM(names.get(), i, Tal_NewRef(attrs[i]));
    load_const(names.get(), p->loc);
    emit(MATCH_CLASS, nargs, p->loc);
    emit(COPY, 1, p->loc);
    load_none(p->loc);
    emit(IS_OP, 1, p->loc);
    // MATCH_CLASS has consumed the subject, the class and the names. Its result, a tuple or None,
    // is the one item left to pop.
    pc.on_top++;
    pattern_jump_if(false, p->loc, pc);
    emit(UNPACK_SEQUENCE, nargs + nattrs, p->loc);
    pc.on_top += nargs + nattrs - 1;
    for (int i = 0; i < nargs + nattrs; i++) {
        pc.on_top--;
        // The unpacked values come in the same order: positional ones first, then keywords.
        Pattern *sub = i < nargs ? positional[i] : kwpats[i - nargs];
        if (is_wildcard(sub)) {
            emit(POP_TOP, p->loc);
            continue;
        }
        pattern_subpattern(sub, pc);
    }
}

void CodeGen::match_stmt(Stmt *s) {
    expr(s->match.subject);
    const Seq<MatchCase *> &cases = s->match.cases;
    int n = cases.size;
    // A final "_" after other cases needs no test. It is left out of the loop and its body runs
    // once the tested cases have failed.
    bool has_default = n > 1 && is_wildcard(cases[n - 1]->pattern);
    int end = new_label();
    for (int i = 0; i < n - (has_default ? 1 : 0); i++) {
        MatchCase *m = cases[i];
        bool last_tested = i == n - (has_default ? 1 : 0) - 1;
        /* Keep the subject for the next case unless this is the last. */
        if (!last_tested) emit(COPY, 1, m->pattern->loc);
        PatternContext pc;
        // A guard can still reject the match, so a pattern that matches anything is acceptable
        // with one.
        pc.allow_irrefutable = m->guard != nullptr || i == n - 1;
        pattern(m->pattern, pc);
        // stores[0] is nearest the top, so storing in list order pairs each name with its value.
        for (Ident name : pc.stores) name_op(name, Ctx::Store, m->pattern->loc);
        if (m->guard != nullptr) {
            // The captures have already been stored, so a failing guard has nothing to pop and
            // uses label 0. The names keep their new values even then.
            pattern_fail_pop(pc, 0);
            jump_if(m->guard, pc.fail_pop[0], false);
        }
        // The copy kept for the next case is not needed once this one is chosen.
        if (!last_tested) emit(POP_TOP, m->pattern->loc);
        stmts(m->body);
        emit_jump(JUMP, end, Loc{});
        pattern_emit_fail_pops(pc, m->pattern->loc);
    }
    if (has_default) {
        MatchCase *m = cases[n - 1];
        if (n == 1) {
            emit(POP_TOP, m->pattern->loc);
        } else {
            // The last tested case worked without a copy, so the subject is already gone; the NOP
            // gives the default case a location of its own.
            emit(NOP, m->pattern->loc);
        }
        if (m->guard != nullptr) jump_if(m->guard, end, false);
        stmts(m->body);
    }
    use_label(end);
}

}  // namespace talc
