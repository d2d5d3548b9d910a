/* The control-flow graph (see flowgraph.h): building it from a sequence,
   labelling exception handlers, the optimisations (constant folding,
   jump threading, dead code, NOPs, small exit blocks) and the stack depth.
   Part of libtalvo3.14. */
#include "compiler/flowgraph.h"
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace talc {

// Builds basic blocks from a linear instruction sequence, rewrites them, and flattens them back.
// Blocks are owned by one list and chained through next in code order, and jumps hold direct
// pointers to their target blocks, so a pass can empty a block without breaking links.
// Optimisation folds constants first, because that settles conditional jumps and exposes dead
// code, then shortens jumps and removes what became useless, keeping line numbers where a dropped
// instruction was the last trace of one. Separate passes assign exception handlers, compact the
// constants and compute the stack depth. Inconsistent input raises SystemError through a thrown
// PendingFailure.
[[noreturn]] static void system_error(const std::string &msg) {
    TalErr_SetString(TalExc_SystemError, msg.c_str());
    throw_pending();
}

BasicBlock *Cfg::new_block() {
    blocks.push_back(std::make_unique<BasicBlock>());
    BasicBlock *b = blocks.back().get();
    // The id is the block's index in the list, and to_sequence uses it as the label number. Blocks
    // are held by pointer, so their addresses survive growth of the list.
    b->id = (int)blocks.size() - 1;
    return b;
}

// Cuts the sequence at labels and after jumps and terminators, then turns label numbers into block
// pointers in a second pass, since a jump may lead to a block that does not exist yet.
void Cfg::from_sequence(const InstrSeq &seq) {
    blocks.clear();
    size_t n = seq.instrs.size();
    // The extra slot is for labels placed after the last instruction, which is also why the main
    // loop runs to n inclusive.
    std::vector<std::vector<int>> labels_at(n + 1);
    for (size_t l = 0; l < seq.label_positions.size(); l++) {
        int pos = seq.label_positions[l];
        // A negative position is a label that was not placed; it is an error only if some jump
        // uses it.
        if (pos >= 0) {
            if ((size_t)pos > n) system_error("compiler: label out of range");
            labels_at[(size_t)pos].push_back((int)l);
        }
    }
    std::vector<BasicBlock *> label_block(seq.label_positions.size(), nullptr);
    BasicBlock *cur = new_block();
    entry = cur;
    for (size_t i = 0; i <= n; i++) {
        if (!labels_at[i].empty()) {
            // An empty current block is reused, so a label right after a jump does not open a
            // second block, and labels at the same position share one.
            if (!cur->instrs.empty()) {
                BasicBlock *b = new_block();
                cur->next = b;
                cur = b;
            }
            for (int l : labels_at[i]) label_block[(size_t)l] = cur;
        }
        if (i == n) break;
        const Instr &in = seq.instrs[i];
        cur->instrs.push_back(in);
        if (in.keep) cur->keep = true;
        if (opcode_has_target(in.opcode) || opcode_is_terminator(in.opcode)) {
            BasicBlock *b = new_block();
            cur->next = b;
            cur = b;
        }
    }
    for (auto &bp : blocks) {
        for (Instr &in : bp->instrs) {
            if (!opcode_has_target(in.opcode)) continue;
            int l = in.target_label;
            if (l < 0 || (size_t)l >= label_block.size() || label_block[(size_t)l] == nullptr) {
                system_error(strformat("compiler: jump to an undefined label in %s", opcode_name(in.opcode)));
            }
            in.target = label_block[(size_t)l];
        }
    }
}

void Cfg::to_sequence(InstrSeq &seq) {
    seq.instrs.clear();
    // Labels are renumbered to block ids. A block that is not on the chain keeps -1, the mark of
    // an unplaced label.
    seq.label_positions.assign(blocks.size(), -1);
    for (BasicBlock *b = entry; b != nullptr; b = b->next) {
        seq.label_positions[(size_t)b->id] = (int)seq.instrs.size();
        // The loop variable is a copy, so clearing its pointers leaves the graph itself intact.
        for (Instr in : b->instrs) {
            if (in.target != nullptr) {
                in.target_label = in.target->id;
                in.oparg = in.target->id;
                in.target = nullptr;
            }
            in.handler = nullptr;
            seq.instrs.push_back(in);
        }
    }
}

/* ---- exception handlers ------------------------------------------------- */

void Cfg::label_exception_targets() {
    for (auto &bp : blocks) {
        bp->except_stack.clear();
        bp->labelled = false;
    }
    // Walks the graph while keeping the stack of handlers in force. A block takes the stack of the
    // first path that reaches it; later paths are not compared with it.
    std::vector<BasicBlock *> work{entry};
    entry->labelled = true;
    auto reach = [&](BasicBlock *t, const std::vector<BasicBlock *> &stack) {
        if (t->labelled) return;
        t->labelled = true;
        t->except_stack = stack;
        work.push_back(t);
    };
    while (!work.empty()) {
        BasicBlock *b = work.back();
        work.pop_back();
        std::vector<BasicBlock *> stack = b->except_stack;
        for (Instr &in : b->instrs) {
            // Set before the instruction changes the stack, so a setup instruction is itself
            // covered by the outer handler and a POP_BLOCK by the one it removes.
            in.handler = stack.empty() ? nullptr : stack.back();
            if (opcode_is_setup(in.opcode)) {
                BasicBlock *t = in.target;
                t->except_handler = true;
                t->preserve_lasti = in.opcode != SETUP_FINALLY;
                // The handler gets the stack from before the push: an exception raised inside it
                // goes to the next handler outward, not back to itself.
                reach(t, stack);
                stack.push_back(t);
            } else if (in.opcode == POP_BLOCK) {
                if (stack.empty()) system_error("compiler: POP_BLOCK without a block");
                stack.pop_back();
            } else if (in.target != nullptr) {
                reach(in.target, stack);
            }
        }
        if (b->falls_through() && b->next != nullptr) reach(b->next, stack);
    }
}

/* ---- reachability ------------------------------------------------------- */

void Cfg::mark_reachable() {
    // Setup instructions hold their handler as a target, so handlers are reached like the targets
    // of jumps.
    for (auto &bp : blocks) bp->visited = false;
    std::vector<BasicBlock *> work{entry};
    entry->visited = true;
    while (!work.empty()) {
        BasicBlock *b = work.back();
        work.pop_back();
        for (Instr &in : b->instrs) {
            if (in.target != nullptr && !in.target->visited) {
                in.target->visited = true;
                work.push_back(in.target);
            }
        }
        if (b->falls_through() && b->next != nullptr && !b->next->visited) {
            b->next->visited = true;
            work.push_back(b->next);
        }
    }
}

void Cfg::remove_unreachable() {
    mark_reachable();
    for (auto &bp : blocks) {
        // The block stays in the chain with no instructions, so next pointers and targets remain
        // valid; later passes step over empty blocks.
        if (!bp->visited && !bp->keep) bp->instrs.clear();
    }
}

void Cfg::count_predecessors() {
    for (auto &bp : blocks) bp->predecessors = 0;
    // The entry counts as entered once from outside, so a loop back to it brings it to 2 and it is
    // not taken for a block with a single way in.
    entry->predecessors = 1;
    for (BasicBlock *b = entry; b != nullptr; b = b->next) {
        for (Instr &in : b->instrs) {
            // Edges are counted, not distinct blocks: two jumps from different places to one block
            // add 2.
            if (in.target != nullptr) in.target->predecessors++;
        }
        if (b->falls_through() && b->next != nullptr) b->next->predecessors++;
    }
}

/* ---- constant folding --------------------------------------------------- */

TalObject *constant_key(TalObject *v) {
    TalObject *type = (TalObject *)Tal_TYPE(v);
    if (TalFloat_CheckExact(v)) {
        double d = TalFloat_AsDouble(v);
        // The bytes of the double keep 0.0 and -0.0 apart, which compare equal as numbers.
        Ref bits = owned(TalBytes_FromStringAndSize((const char *)&d, sizeof d));
        return TalTuple_Pack(2, type, bits.get());
    }
    if (TalComplex_CheckExact(v)) {
        double parts[2] = {TalComplex_RealAsDouble(v), TalComplex_ImagAsDouble(v)};
        Ref bits = owned(TalBytes_FromStringAndSize((const char *)parts, sizeof parts));
        return TalTuple_Pack(2, type, bits.get());
    }
    if (TalTuple_CheckExact(v)) {
        Tal_ssize_t n = TalTuple_GET_SIZE(v);
        Ref keys = owned(TalTuple_New(n));
        for (Tal_ssize_t i = 0; i < n; i++) {
            // Elements need keys of their own, or (0.0,) would merge with (-0.0,).
            TalObject *k = constant_key(TalTuple_GET_ITEM(v, i));
            if (k == nullptr) return nullptr;
            TalTuple_SET_ITEM(keys.get(), i, k);
        }
        return TalTuple_Pack(2, type, keys.get());
    }
    if (TalFrozenSet_CheckExact(v)) {
        Ref keys = owned(TalSet_New(nullptr));
        Tal_ssize_t pos = 0;
        TalObject *item;
        Tal_hash_t hash;
        while (_TalSet_NextEntry(v, &pos, &item, &hash)) {
            TalObject *k = constant_key(item);
            if (k == nullptr) return nullptr;
            int rc = TalSet_Add(keys.get(), k);
            Tal_DECREF(k);
            if (rc < 0) return nullptr;
        }
        Ref frozen = owned(TalFrozenSet_New(keys.get()));
        return TalTuple_Pack(2, type, frozen.get());
    }
    if (v == Tal_None || v == Tal_Ellipsis || TalLong_Check(v) || TalUnicode_CheckExact(v) ||
        TalBytes_CheckExact(v)) {
        return TalTuple_Pack(2, type, v);
    }
    /* Anything else (code objects) is only equal to itself. */
    Ref id = owned(TalLong_FromVoidPtr(v));
    return TalTuple_Pack(2, type, id.get());
}

// Returns the position of an equal constant or appends the value. With an index dict this is one
// lookup; without one, the key of each entry is rebuilt and compared. The caller keeps its own
// reference to value.
int add_constant(TalObject *consts, TalObject *index, TalObject *value) {
    Ref key = owned(constant_key(value));
    if (index != nullptr) {
        TalObject *found = TalDict_GetItemWithError(index, key.get());
        // The dict maps keys to positions in consts, so both must grow together and the list must
        // not be reordered while the index is in use.
        if (found != nullptr) return (int)TalLong_AsLong(found);
        if (TalErr_Occurred()) throw_pending();
    } else {
        Tal_ssize_t n = TalList_GET_SIZE(consts);
        for (Tal_ssize_t i = 0; i < n; i++) {
            Ref k = owned(constant_key(TalList_GET_ITEM(consts, i)));
            int eq = TalObject_RichCompareBool(k.get(), key.get(), Tal_EQ);
            if (eq < 0) throw_pending();
            if (eq) return (int)i;
        }
    }
    Tal_ssize_t pos = TalList_GET_SIZE(consts);
    check_status(TalList_Append(consts, value));
    if (index != nullptr) {
        Ref posobj = owned(TalLong_FromSsize_t(pos));
        check_status(TalDict_SetItem(index, key.get(), posobj.get()));
    }
    return (int)pos;
}

namespace {

/* Limits on what folding may build, so a small expression cannot make a
   huge constant. */
constexpr Tal_ssize_t fold_max_collection = 256;
// Counts characters for str and bytes for bytes objects.
constexpr Tal_ssize_t fold_max_str = 4096;
constexpr int64_t fold_max_int_bits = 128;

// Exact type checks keep subclasses, whose operators may run other code, out of folding. Results
// are tested as well as operands.
bool foldable_value(TalObject *v) {
    return v == Tal_None || v == Tal_Ellipsis || TalLong_CheckExact(v) || TalBool_Check(v) ||
           TalFloat_CheckExact(v) || TalComplex_CheckExact(v) || TalUnicode_CheckExact(v) ||
           TalBytes_CheckExact(v) || TalTuple_CheckExact(v);
}

Tal_ssize_t sized_len(TalObject *v) {
    if (TalUnicode_CheckExact(v)) return TalUnicode_GET_LENGTH(v);
    if (TalBytes_CheckExact(v)) return TalBytes_GET_SIZE(v);
    if (TalTuple_CheckExact(v)) return TalTuple_GET_SIZE(v);
    return -1;
}

// A bool is not an exact int, so True and False do not pass here.
bool is_int(TalObject *v) { return TalLong_CheckExact(v); }

/* Whether folding "a op b" stays within the limits. */
bool binop_safe(int op, TalObject *a, TalObject *b) {
    if (!foldable_value(a) || !foldable_value(b)) return false;
    switch (op) {
    case TAL_NB_MULTIPLY: {
        // A product has at most as many bits as both factors together: 101 and 27 bits make 128
        // and fold, 101 and 28 do not.
        if (is_int(a) && is_int(b)) return _TalLong_NumBits(a) + _TalLong_NumBits(b) <= fold_max_int_bits;
        TalObject *seq = sized_len(a) >= 0 ? a : sized_len(b) >= 0 ? b : nullptr;
        TalObject *num = seq == a ? b : a;
        if (seq != nullptr) {
            if (!is_int(num)) return false;
            int overflow = 0;
            long n = TalLong_AsLongAndOverflow(num, &overflow);
            // A negative count gives an empty sequence, which is small enough; a count too large
            // for a long is refused.
            if (overflow || n < 0) return n < 0 && !overflow;
            Tal_ssize_t len = sized_len(seq);
            Tal_ssize_t limit = TalTuple_CheckExact(seq) ? fold_max_collection : fold_max_str;
            // Dividing the limit avoids an overflowing product: "ab" * 2048 reaches 4096 and
            // folds, "ab" * 2049 does not. For tuples the limit is 256 elements.
            return len == 0 || n <= limit / (len > 0 ? len : 1);
        }
        return true;
    }
    case TAL_NB_POWER:
        if (is_int(a) && is_int(b)) {
            int overflow = 0;
            long e = TalLong_AsLongAndOverflow(b, &overflow);
            if (overflow) return false;
            // A negative exponent gives a float, whose size is fixed, but zero to a negative power
            // would raise.
            if (e < 0) return !TalLong_IsZero(a);
            int64_t bits = _TalLong_NumBits(a);
            // The result has at most bits * e bits. 2 needs two bits, so 2 ** 64 folds and 2 ** 65
            // does not, although the latter would still fit: the estimate errs on the high side.
            return bits == 0 || e <= fold_max_int_bits / (bits > 0 ? bits : 1);
        }
        return true;
    case TAL_NB_LSHIFT:
        if (is_int(a) && is_int(b)) {
            int overflow = 0;
            long s = TalLong_AsLongAndOverflow(b, &overflow);
            if (overflow || s < 0) return false;
            // A shift adds s bits: 1 << 127 needs 128 and folds, 1 << 128 does not.
            return TalLong_IsZero(a) || _TalLong_NumBits(a) + s <= fold_max_int_bits;
        }
        return false;
    case TAL_NB_ADD: {
        Tal_ssize_t la = sized_len(a), lb = sized_len(b);
        // Mismatched kinds may pass this test; the addition then raises and quietly drops the
        // attempt.
        if (la >= 0 && lb >= 0) {
            Tal_ssize_t limit = TalTuple_CheckExact(a) ? fold_max_collection : fold_max_str;
            return la + lb <= limit;
        }
        return true;
    }
    case TAL_NB_REMAINDER:
        /* Formatting of str and bytes stays a run-time operation. */
        return !TalUnicode_CheckExact(a) && !TalBytes_CheckExact(a);
    default:
        return true;
    }
}

TalObject *apply_binop(int op, TalObject *a, TalObject *b) {
    switch (op) {
    case TAL_NB_ADD:
        return TalNumber_Add(a, b);
    case TAL_NB_AND:
        return TalNumber_And(a, b);
    case TAL_NB_FLOOR_DIVIDE:
        return TalNumber_FloorDivide(a, b);
    case TAL_NB_LSHIFT:
        return TalNumber_Lshift(a, b);
    case TAL_NB_MATRIX_MULTIPLY:
        // No built-in constant supports this operator. NULL without an error means "do not fold".
        return nullptr;
    case TAL_NB_MULTIPLY:
        return TalNumber_Multiply(a, b);
    case TAL_NB_REMAINDER:
        return TalNumber_Remainder(a, b);
    case TAL_NB_OR:
        return TalNumber_Or(a, b);
    case TAL_NB_POWER:
        return TalNumber_Power(a, b, Tal_None);
    case TAL_NB_RSHIFT:
        return TalNumber_Rshift(a, b);
    case TAL_NB_SUBTRACT:
        return TalNumber_Subtract(a, b);
    case TAL_NB_TRUE_DIVIDE:
        return TalNumber_TrueDivide(a, b);
    case TAL_NB_XOR:
        return TalNumber_Xor(a, b);
    default:
        return nullptr;
    }
}

/* A folding attempt that raises leaves the code alone. */
TalObject *quietly(TalObject *result) {
    if (result == nullptr) {
        if (TalErr_Occurred()) {
            // These two do not describe the constant expression, so they end the compilation.
            // Other errors are dropped and the code stays: 1 / 0 raises when it runs, not when it
            // is compiled.
            if (TalErr_ExceptionMatches(TalExc_KeyboardInterrupt) || TalErr_ExceptionMatches(TalExc_MemoryError)) {
                throw_pending();
            }
            TalErr_Clear();
        }
        return nullptr;
    }
    if (!foldable_value(result)) {
        Tal_DECREF(result);
        return nullptr;
    }
    return result;
}

/* Positions of the n LOAD_CONST instructions right before position i
   (NOPs between them are skipped), or false. */
bool preceding_consts(BasicBlock *b, int i, int n, std::vector<int> &out) {
    out.clear();
    // Walks backwards and stops at anything but a NOP or LOAD_CONST, so operands come from the
    // same block with nothing in between. LOAD_SMALL_INT is not accepted: after
    // convert_small_ints, small ints no longer fold.
    for (int k = i - 1; k >= 0 && (int)out.size() < n; k--) {
        int op = b->instrs[(size_t)k].opcode;
        if (op == NOP) continue;
        if (op != LOAD_CONST) return false;
        out.push_back(k);
    }
    if ((int)out.size() != n) return false;
    // Collected last to first; reversing restores push order, so out[0] is the left operand.
    std::reverse(out.begin(), out.end());
    return true;
}

bool simple_truth(TalObject *v, int &truth) {
    if (!(v == Tal_None || TalBool_Check(v) || TalLong_CheckExact(v) || TalFloat_CheckExact(v) ||
          TalComplex_CheckExact(v) || TalUnicode_CheckExact(v) || TalBytes_CheckExact(v) ||
          TalTuple_CheckExact(v) || v == Tal_Ellipsis)) {
        return false;
    }
    truth = TalObject_IsTrue(v);
    if (truth < 0) {
        TalErr_Clear();
        return false;
    }
    return true;
}

}  // namespace

// Scans the block once, left to right, and puts each result where its operator was, so an outer
// operation sees it as an operand. For (1 + 2) * 3 the addition becomes LOAD_CONST 3, and the
// multiplication then finds the constants 3 and 3 and becomes 9.
void Cfg::fold_constants(BasicBlock *b, TalObject *consts, TalObject *index) {
    std::vector<int> pos;
    auto const_at = [&](int k) { return TalList_GET_ITEM(consts, b->instrs[(size_t)k].oparg); };
    auto replace = [&](int i, TalObject *value) {
        // Takes ownership of value; add_constant stores a reference of its own, or finds an equal
        // entry.
        Ref v(value);
        int idx = add_constant(consts, index, v.get());
        for (int k : pos) {
            // The operand loads become NOPs instead of being erased, so the positions in pos and
            // the loop index stay valid and remove_nops can still see their lines.
            b->instrs[(size_t)k].opcode = NOP;
            b->instrs[(size_t)k].oparg = 0;
        }
        Instr &in = b->instrs[(size_t)i];
        in.opcode = LOAD_CONST;
        in.oparg = idx;
    };
    for (int i = 0; i < (int)b->instrs.size(); i++) {
        Instr &in = b->instrs[(size_t)i];
        switch (in.opcode) {
        case BUILD_TUPLE: {
            if (in.oparg == 0) {
                /* The empty tuple is a constant. */
                pos.clear();
                replace(i, TalTuple_New(0));
                break;
            }
            if (in.oparg > fold_max_collection || !preceding_consts(b, i, in.oparg, pos)) break;
            Ref t = owned(TalTuple_New(in.oparg));
            for (int k = 0; k < in.oparg; k++) TalTuple_SET_ITEM(t.get(), k, Tal_NewRef(const_at(pos[(size_t)k])));
            replace(i, t.release());
            break;
        }
        case BINARY_OP: {
            // Numbers above TAL_NB_XOR are the in-place operators, which are not folded.
            if (in.oparg > TAL_NB_XOR || !preceding_consts(b, i, 2, pos)) break;
            TalObject *l = const_at(pos[0]), *r = const_at(pos[1]);
            if (!binop_safe(in.oparg, l, r)) break;
            TalObject *res = quietly(apply_binop(in.oparg, l, r));
            if (res != nullptr) replace(i, res);
            break;
        }
        case UNARY_NEGATIVE:
        case UNARY_INVERT: {
            if (!preceding_consts(b, i, 1, pos)) break;
            TalObject *v = const_at(pos[0]);
            if (!(TalLong_Check(v) || TalFloat_CheckExact(v) || TalComplex_CheckExact(v))) break;
            // Negating a bool folds, as -True is -1, but inverting one is left to run time, as is
            // inverting a float or complex, which would raise.
            if (in.opcode == UNARY_INVERT && (TalBool_Check(v) || !TalLong_Check(v))) break;
            TalObject *res = quietly(in.opcode == UNARY_NEGATIVE ? TalNumber_Negative(v) : TalNumber_Invert(v));
            if (res != nullptr) replace(i, res);
            break;
        }
        case CALL_INTRINSIC_1: {
            if (in.oparg != TAL_INTRINSIC1_UNARY_POSITIVE || !preceding_consts(b, i, 1, pos)) break;
            TalObject *v = const_at(pos[0]);
            if (!(TalLong_CheckExact(v) || TalFloat_CheckExact(v) || TalComplex_CheckExact(v))) break;
            TalObject *res = quietly(TalNumber_Positive(v));
            if (res != nullptr) replace(i, res);
            break;
        }
        case TO_BOOL: {
            if (!preceding_consts(b, i, 1, pos)) break;
            int truth;
            if (!simple_truth(const_at(pos[0]), truth)) break;
            replace(i, Tal_NewRef(truth ? Tal_True : Tal_False));
            break;
        }
        case UNARY_NOT: {
            if (!preceding_consts(b, i, 1, pos)) break;
            TalObject *v = const_at(pos[0]);
            // Other operands need a TO_BOOL first. For a constant 5 that step has already become
            // True when the scan gets here, so the result is False.
            if (!TalBool_Check(v)) break;
            replace(i, Tal_NewRef(v == Tal_True ? Tal_False : Tal_True));
            break;
        }
        case POP_JUMP_IF_FALSE:
        case POP_JUMP_IF_TRUE:
        case POP_JUMP_IF_NONE:
        case POP_JUMP_IF_NOT_NONE: {
            if (!preceding_consts(b, i, 1, pos)) break;
            TalObject *v = const_at(pos[0]);
            bool jump;
            if (in.opcode == POP_JUMP_IF_NONE || in.opcode == POP_JUMP_IF_NOT_NONE) {
                // Equal sides mean the jump is taken: None with POP_JUMP_IF_NOT_NONE compares true
                // with false, so it falls through.
                jump = (v == Tal_None) == (in.opcode == POP_JUMP_IF_NONE);
            } else {
                if (!TalBool_Check(v)) break;
                jump = (v == Tal_True) == (in.opcode == POP_JUMP_IF_TRUE);
            }
            // The conditional jump would have popped this constant; neither JUMP nor NOP does, so
            // the load has to go too.
            b->instrs[(size_t)pos[0]].opcode = NOP;
            if (jump) {
                in.opcode = JUMP;
            } else {
                in.opcode = NOP;
                // A leftover target would still count as an edge and keep dead code reachable.
                in.target = nullptr;
            }
            break;
        }
        case POP_TOP: {
            /* A value computed only to be dropped. */
            if (i > 0) {
                Instr &p = b->instrs[(size_t)i - 1];
                if (p.opcode == LOAD_CONST || p.opcode == LOAD_SMALL_INT || (p.opcode == COPY && p.oparg == 1)) {
                    // The pair goes only if both share a line or the load has none; otherwise the
                    // load may be the sole instruction of its line.
                    if (p.loc.lineno == in.loc.lineno || p.loc.lineno < 0) {
                        p.opcode = NOP;
                        in.opcode = NOP;
                    }
                }
            }
            break;
        }
        case SWAP:
            if (in.oparg == 1) in.opcode = NOP;
            break;
        case UNPACK_SEQUENCE: {
            /* a, b = b, a: the tuple is built and unpacked at once. */
            if (i > 0 && b->instrs[(size_t)i - 1].opcode == BUILD_TUPLE &&
                b->instrs[(size_t)i - 1].oparg == in.oparg && in.oparg >= 1 && in.oparg <= 3) {
                Instr &bt = b->instrs[(size_t)i - 1];
                if (in.oparg == 1) {
                    bt.opcode = NOP;
                    in.opcode = NOP;
                } else {
                    // Unpacking leaves the first item on top, which reverses the operands. For two
                    // or three items that is one exchange of the top with the deepest, and the
                    // kept oparg is the right SWAP distance; four would need two exchanges. Tuples
                    // of constants were already folded, so they do not get here.
                    bt.opcode = NOP;
                    in.opcode = SWAP;
                }
            }
            break;
        }
        default:
            break;
        }
    }
}

/* ---- jumps -------------------------------------------------------------- */

static Instr *first_real(BasicBlock *b) {
    // A returned pointer goes into the block's instruction vector and is valid until that vector
    // changes.
    for (Instr &in : b->instrs) {
        if (in.opcode != NOP) return &in;
    }
    return nullptr;
}

void Cfg::thread_jumps() {
    // Each round can shorten a chain of jumps further. Stopping after four leaves longer chains
    // with more hops but the same destination.
    for (int round = 0; round < 4; round++) {
        bool changed = false;
        for (BasicBlock *b = entry; b != nullptr; b = b->next) {
            Instr *last = b->last();
            if (last == nullptr || last->target == nullptr || opcode_is_setup(last->opcode)) continue;
            // These two do more than choose a path, so their targets are left as they are.
            if (last->opcode == FOR_ITER || last->opcode == SEND) continue;
            /* The target is empty: follow it to the next block with code. */
            BasicBlock *t = last->target;
            while (t->instrs.empty() && t->next != nullptr) t = t->next;
            if (t != last->target) {
                last->target = t;
                changed = true;
            }
            Instr *ti = first_real(t);
            // Passing through is allowed only if the target block holds nothing but NOPs before
            // its unconditional jump; other instructions there would be skipped.
            if (ti == nullptr || ti != &t->instrs.back() || !opcode_is_unconditional_jump(ti->opcode)) continue;
            // A block that jumps to itself is an endless loop with nowhere further to go.
            if (ti->target == last->target || ti->target == t) continue;
            // Skipping a jump on another line would lose that line from the executed path.
            if (ti->loc.lineno != last->loc.lineno && ti->loc.lineno >= 0) continue;
            last->target = ti->target;
            if (opcode_is_unconditional_jump(last->opcode) && ti->opcode == JUMP_NO_INTERRUPT) {
                last->opcode = JUMP_NO_INTERRUPT;
            }
            changed = true;
        }
        if (!changed) break;
    }
}

/* Copies a tiny "return a constant" block over an unconditional jump to
   it, saving the jump. */
void Cfg::inline_small_exits() {
    for (BasicBlock *b = entry; b != nullptr; b = b->next) {
        Instr *last = b->last();
        if (last == nullptr || (last->opcode != JUMP && last->opcode != JUMP_NO_INTERRUPT)) continue;
        BasicBlock *t = last->target;
        // Three instructions at most, ending in the return, keep the copy about as small as the
        // jump it replaces.
        if (t->instrs.empty() || t->instrs.size() > 3 || t->instrs.back().opcode != RETURN_VALUE) continue;
        bool safe = true;
        for (const Instr &in : t->instrs) {
            // The allowed instructions have no target, so copying them adds no edges to the graph.
            if (in.opcode != LOAD_CONST && in.opcode != LOAD_SMALL_INT && in.opcode != NOP &&
                in.opcode != RETURN_VALUE) {
                safe = false;
            }
        }
        if (!safe) continue;
        // Saved first, because last points into the vector that the next step shrinks.
        Loc jump_loc = last->loc;
        b->instrs.pop_back();
        for (Instr in : t->instrs) {
            if (in.opcode == NOP) continue;
            // A shared exit without a line takes that of the jump it replaces, so each copy
            // belongs to its own path.
            if (in.loc.lineno < 0) in.loc = jump_loc;
            b->instrs.push_back(in);
        }
    }
}

void Cfg::remove_redundant_jumps() {
    for (BasicBlock *b = entry; b != nullptr; b = b->next) {
        Instr *last = b->last();
        if (last == nullptr || !opcode_is_unconditional_jump(last->opcode)) continue;
        BasicBlock *n = b->next;
        while (n != nullptr && n->instrs.empty()) n = n->next;
        // The jump leads to the next block that has code, or both it and the fall-through reach
        // the empty end. It becomes a NOP, not nothing, so its line survives until remove_nops
        // judges it.
        if (last->target == n || (n == nullptr && last->target->instrs.empty())) {
            last->opcode = NOP;
            last->target = nullptr;
        }
    }
}

/* ---- line numbers and NOPs ---------------------------------------------- */

void Cfg::propagate_line_numbers() {
    count_predecessors();
    for (BasicBlock *b = entry; b != nullptr; b = b->next) {
        if (b->instrs.empty()) continue;
        Loc prev;
        for (Instr &in : b->instrs) {
            // Instructions without a line inherit the nearest one before them in the block; those
            // ahead of the first known line stay without.
            if (in.loc.lineno < 0) {
                in.loc = prev;
            } else {
                prev = in.loc;
            }
        }
        if (!prev.valid()) continue;
        auto give = [&](BasicBlock *t) {
            // With several ways in, the line would depend on the path taken, so such a block is
            // left alone. Setting the first instruction is enough for a block further down the
            // chain: the loop spreads it when it gets there.
            if (t == nullptr || t->predecessors != 1 || t->instrs.empty()) return;
            if (t->instrs[0].loc.lineno < 0) t->instrs[0].loc = prev;
        };
        if (b->falls_through()) give(b->next);
        Instr *last = b->last();
        if (last->target != nullptr && !opcode_is_setup(last->opcode)) give(last->target);
    }
}

void Cfg::remove_nops() {
    for (BasicBlock *b = entry; b != nullptr; b = b->next) {
        std::vector<Instr> out;
        out.reserve(b->instrs.size());
        size_t n = b->instrs.size();
        for (size_t i = 0; i < n; i++) {
            Instr &in = b->instrs[i];
            if (in.opcode != NOP || in.keep) {
                out.push_back(in);
                continue;
            }
            int line = in.loc.lineno;
            if (line < 0) continue;
            if (!out.empty() && out.back().loc.lineno == line) continue;
            if (i + 1 < n) {
                Instr &nx = b->instrs[i + 1];
                if (nx.loc.lineno == line) continue;
                if (nx.loc.lineno < 0) {
                    // The next instruction takes over the location, so the NOP is no longer needed
                    // to represent the line.
                    nx.loc = in.loc;
                    continue;
                }
            } else {
                BasicBlock *nb = b->next;
                while (nb != nullptr && nb->instrs.empty()) nb = nb->next;
                // At the end of a block the neighbour is the next block with code, and it counts
                // only if control falls into it.
                if (b->falls_through() && nb != nullptr && nb->instrs[0].loc.lineno == line) continue;
            }
            out.push_back(in);
        }
        b->instrs = std::move(out);
    }
}

/* ---- the optimiser ------------------------------------------------------ */

void Cfg::optimize(TalObject *consts, int firstlineno) {
    (void)firstlineno;
    Ref index = owned(TalDict_New());
    Tal_ssize_t n = TalList_GET_SIZE(consts);
    for (Tal_ssize_t i = 0; i < n; i++) {
        Ref key = owned(constant_key(TalList_GET_ITEM(consts, i)));
        // Of several equal constants the first is indexed. The others remain in the list, so
        // existing LOAD_CONST operands stay correct.
        if (TalDict_GetItemWithError(index.get(), key.get()) == nullptr) {
            if (TalErr_Occurred()) throw_pending();
            Ref pos = owned(TalLong_FromSsize_t(i));
            check_status(TalDict_SetItem(index.get(), key.get(), pos.get()));
        }
    }
    for (BasicBlock *b = entry; b != nullptr; b = b->next) fold_constants(b, consts, index.get());
    remove_unreachable();
    thread_jumps();
    inline_small_exits();
    // Exit blocks whose last jump was replaced by a copy are now dead.
    remove_unreachable();
    // The passes feed each other: once remove_nops has emptied a block, a jump over that block
    // leads to the next code and can go in the second round.
    for (int i = 0; i < 2; i++) {
        remove_redundant_jumps();
        remove_nops();
    }
    remove_unreachable();
    propagate_line_numbers();
    // Lines filled in by the previous step can make further NOPs redundant.
    remove_nops();
}

void Cfg::remove_unused_consts(TalObject *consts, bool keep_first) {
    Tal_ssize_t n = TalList_GET_SIZE(consts);
    std::vector<int> remap((size_t)n, -1);
    std::vector<bool> used((size_t)n, false);
    // Slot 0 can be held in place even if no instruction loads it.
    if (keep_first && n > 0) used[0] = true;
    for (BasicBlock *b = entry; b != nullptr; b = b->next) {
        for (Instr &in : b->instrs) {
            if (in.opcode == LOAD_CONST && in.oparg >= 0 && in.oparg < n) used[(size_t)in.oparg] = true;
        }
    }
    Ref kept = owned(TalList_New(0));
    for (Tal_ssize_t i = 0; i < n; i++) {
        if (!used[(size_t)i]) continue;
        // The new position is the number of constants kept so far, so order is preserved: with 0
        // and 2 used out of four, the map is 0, -1, 1, -1.
        remap[(size_t)i] = (int)TalList_GET_SIZE(kept.get());
        check_status(TalList_Append(kept.get(), TalList_GET_ITEM(consts, i)));
    }
    for (BasicBlock *b = entry; b != nullptr; b = b->next) {
        for (Instr &in : b->instrs) {
            if (in.opcode == LOAD_CONST) in.oparg = remap[(size_t)in.oparg];
        }
    }
    // Replaces the contents and not the list object, so holders of the list see the compacted
    // form, in step with the rewritten operands.
    check_status(TalList_SetSlice(consts, 0, n, kept.get()));
}

void Cfg::convert_small_ints(TalObject *consts) {
    for (BasicBlock *b = entry; b != nullptr; b = b->next) {
        for (Instr &in : b->instrs) {
            if (in.opcode != LOAD_CONST) continue;
            TalObject *v = TalList_GET_ITEM(consts, in.oparg);
            if (!TalLong_CheckExact(v)) continue;
            int overflow = 0;
            long x = TalLong_AsLongAndOverflow(v, &overflow);
            // Values up to 255 fit the single argument byte of an instruction. The operand is now
            // the number itself and no longer an index, so the list entry may become unused;
            // remove_unused_consts has to run afterwards to drop it.
            if (!overflow && x >= 0 && x < 256) {
                in.opcode = LOAD_SMALL_INT;
                in.oparg = (int)x;
            }
        }
    }
}

/* ---- stack depth -------------------------------------------------------- */

int Cfg::stack_depth() {
    // Walks the blocks from the entry, tracking the depth through each, and returns the highest
    // value seen. A start depth of -1 marks a block not reached yet.
    for (auto &bp : blocks) bp->startdepth = -1;
    std::vector<BasicBlock *> work;
    auto push = [&](BasicBlock *t, int depth, const Instr *from) {
        if (t->startdepth < 0) {
            t->startdepth = depth;
            work.push_back(t);
        } else if (t->startdepth != depth) {
            system_error(strformat("compiler: inconsistent stack depth at the target of %s (%d and %d)",
                                   from != nullptr ? opcode_name(from->opcode) : "fall-through", t->startdepth,
                                   depth));
        }
    };
    push(entry, 0, nullptr);
    int maxdepth = 0;
    while (!work.empty()) {
        BasicBlock *b = work.back();
        work.pop_back();
        int depth = b->startdepth;
        bool terminated = false;
        for (const Instr &in : b->instrs) {
            int effect = stack_effect(in.opcode, in.oparg, false);
            if (effect == INT_MIN) {
                system_error(strformat("compiler: unknown opcode %d", in.opcode));
            }
            if (in.target != nullptr) {
                // The effect can differ between jumping and going on, so the target is worked out
                // from the depth before the instruction. At depth 3, effects of 0 when jumping and
                // -1 otherwise give 3 at the target and 2 at the next instruction.
                int jump_effect = stack_effect(in.opcode, in.oparg, true);
                int target_depth = depth + jump_effect;
                if (target_depth < 0) {
                    system_error(strformat("compiler: negative stack depth at %s", opcode_name(in.opcode)));
                }
                if (target_depth > maxdepth) maxdepth = target_depth;
                push(in.target, target_depth, &in);
            }
            depth += effect;
            if (depth < 0) system_error(strformat("compiler: negative stack depth at %s", opcode_name(in.opcode)));
            if (depth > maxdepth) maxdepth = depth;
            if (opcode_is_terminator(in.opcode)) {
                terminated = true;
                // What follows a terminator in the block does not run, so its effects must not
                // count.
                break;
            }
        }
        if (!terminated && b->next != nullptr) push(b->next, depth, nullptr);
    }
    return maxdepth;
}

void Cfg::convert_pseudo_jumps_to_real() {
    /* JUMP_IF_FALSE/TRUE keep their operand: COPY it, then pop-and-jump. */
    for (auto &bp : blocks) {
        BasicBlock *b = bp.get();
        for (size_t i = 0; i < b->instrs.size(); i++) {
            Instr &in = b->instrs[i];
            if (in.opcode != JUMP_IF_FALSE && in.opcode != JUMP_IF_TRUE) continue;
            int op = in.opcode == JUMP_IF_FALSE ? POP_JUMP_IF_FALSE : POP_JUMP_IF_TRUE;
            // The copy is what the new jump pops, so the original operand is left on the stack on
            // both paths, as with the pseudo instruction.
            Instr copy;
            copy.opcode = COPY;
            copy.oparg = 1;
            copy.loc = in.loc;
            // Must come before the insertion, which may move the vector's storage and leave the
            // reference dangling.
            in.opcode = op;
            b->instrs.insert(b->instrs.begin() + (ptrdiff_t)i, copy);
            // The jump has moved one place on; this step and the loop's own go past it.
            i++;
        }
    }
}

}  // namespace talc
