/* Moving a traced frame to another line (a trace function setting
   f_lineno). The kinds of values on the stack before every instruction
   are worked out from the code (plain values, loop iterators, the handled
   exception an 'except' block keeps); a jump is allowed when the target's
   stack is the bottom part of the current one, and the values above it
   are dropped. Jumps into a loop body or an 'except' block, and out of an
   'except' block, are refused. Part of libtalvo3.14, built from
   runtime/src. */
#include "vm/ceval_ops.h"
#include "compiler/instr.h"

#include <climits>
#include <optional>
#include <vector>

namespace {

enum Kind : uint8_t { kValue, kIterator, kExcept };
using Stack = std::vector<uint8_t>;

struct Decoded {
    int start; /* first unit, with the EXTENDED_ARG prefixes */
    int at;    /* the opcode's unit */
    int opcode;
    int oparg;
};

Decoded decode(const uint16_t *code, int start) {
    Decoded d{start, start, code[start] & 0xff, code[start] >> 8};
    while (d.opcode == EXTENDED_ARG) {
        d.at++;
        d.opcode = code[d.at] & 0xff;
        d.oparg = (d.oparg << 8) | (code[d.at] >> 8);
    }
    return d;
}

/* The first unit of the instruction whose opcode is at unit. */
int instruction_start_of(const uint16_t *code, int unit) {
    while (unit > 0 && (code[unit - 1] & 0xff) == EXTENDED_ARG) unit--;
    return unit;
}

/* The stacks before each instruction start of co (unset: unreachable). */
class StackMap {
public:
    explicit StackMap(TalCodeObject *co) : co_(co), code_(vm_code_start(co)), n_((int)Tal_SIZE(co)), stacks_(n_) {
        compute();
    }
    const std::optional<Stack> &at(int unit) const { return stacks_[unit]; }
    bool ok() const { return ok_; }

private:
    void flow(int unit, const Stack &s) {
        if (unit < 0 || unit >= n_) {
            ok_ = false;
            return;
        }
        if (!stacks_[unit].has_value()) {
            stacks_[unit] = s;
            work_.push_back(unit);
        }
    }

    static void apply(Stack &s, int effect) {
        for (; effect < 0 && !s.empty(); effect++) s.pop_back();
        for (; effect > 0; effect--) s.push_back(kValue);
    }

    void compute() {
        flow(0, Stack());
        while (!work_.empty() && ok_) {
            int unit = work_.back();
            work_.pop_back();
            Stack s = *stacks_[unit];
            Decoded d = decode(code_, unit);
            int next = d.at + 1;
            VMHandler h;
            if (vm_find_handler(co_, d.at, &h) && h.depth <= (int)s.size()) {
                Stack hs(s.begin(), s.begin() + h.depth);
                if (h.lasti) hs.push_back(kValue);
                hs.push_back(kValue);
                flow(h.target, hs);
            }
            switch (d.opcode) {
            case RETURN_VALUE:
            case RAISE_VARARGS:
            case RERAISE:
            case INTERPRETER_EXIT:
                continue;
            case JUMP_FORWARD:
                flow(next + d.oparg, s);
                continue;
            case JUMP_BACKWARD:
                flow(next - d.oparg, s);
                continue;
            case GET_ITER:
                if (!s.empty()) s.pop_back();
                s.push_back(kIterator);
                flow(next, s);
                continue;
            case FOR_ITER: {
                Stack exhausted = s;
                if (!exhausted.empty()) exhausted.pop_back();
                int target = next + d.oparg;
                if (target < n_ && (code_[target] & 0xff) == END_FOR) target++;
                flow(target, exhausted);
                s.push_back(kValue);
                flow(next, s);
                continue;
            }
            case PUSH_EXC_INFO:
                if (!s.empty()) s.pop_back();
                s.push_back(kExcept);
                s.push_back(kValue);
                flow(next, s);
                continue;
            default:
                break;
            }
            int effect = talc::stack_effect(d.opcode, d.oparg, false);
            if (effect == INT_MIN) {
                ok_ = false;
                return;
            }
            if (talc::opcode_has_target(d.opcode)) {
                Stack js = s;
                apply(js, talc::stack_effect(d.opcode, d.oparg, true));
                flow(next + d.oparg, js);
            }
            apply(s, effect);
            flow(next, s);
        }
    }

    TalCodeObject *co_;
    const uint16_t *code_;
    int n_;
    std::vector<std::optional<Stack>> stacks_;
    std::vector<int> work_;
    bool ok_ = true;
};

/* Why the stack at a target cannot be reached from the current one, or
   NULL when it can (the target's stack is the bottom of the current one). */
const char *incompatible(const Stack &from, const Stack &to) {
    size_t common = 0;
    while (common < from.size() && common < to.size() && from[common] == to[common]) common++;
    for (size_t i = common; i < to.size(); i++) {
        if (to[i] == kIterator) return "can't jump into the body of a for loop";
        if (to[i] == kExcept) return "can't jump into an 'except' block as there's no exception";
    }
    for (size_t i = common; i < from.size(); i++) {
        if (from[i] == kExcept) return "can't jump out of an 'except' block";
    }
    if (common < to.size()) return "can't jump to a place where the stack holds other values";
    return nullptr;
}

}  // namespace

int _TalVM_JumpToLine(TalInterpreterFrame *frame, int line) {
    TalCodeObject *co = vm_frame_code(frame);
    const uint16_t *code = vm_code_start(co);
    int n = (int)Tal_SIZE(co);
    if (line < co->co_firstlineno) {
        TalErr_Format(TalExc_ValueError, "line %d comes before the current code block", line);
        return -1;
    }
    /* The instruction starts of the nearest line at or after `line` that
       has code. */
    int best_line = INT_MAX;
    std::vector<int> starts;
    int prev_line = -1;
    for (int unit = 0; unit < n;) {
        Decoded d = decode(code, unit);
        int l = _TalVM_CodeLine(co, d.at);
        if (l >= line && l <= best_line && l != prev_line && d.opcode != RESUME) {
            if (l < best_line) starts.clear();
            best_line = l;
            starts.push_back(d.start);
        }
        if (l >= 0) prev_line = l;
        unit = d.at + 1;
    }
    if (starts.empty()) {
        TalErr_Format(TalExc_ValueError, "line %d comes after the current code block", line);
        return -1;
    }
    StackMap map(co);
    int current = instruction_start_of(code, vm_frame_lasti(frame));
    const std::optional<Stack> &from = map.at(current);
    Tal_ssize_t depth = vm_frame_sp(frame) - vm_frame_stack_base(frame);
    if (!map.ok() || !from.has_value() || (Tal_ssize_t)from->size() != depth) {
        TalErr_SetString(TalExc_ValueError, "can't jump from this instruction");
        return -1;
    }
    const char *why = "line %d is not reachable";
    for (int target : starts) {
        const std::optional<Stack> &to = map.at(target);
        if (!to.has_value()) continue;
        why = incompatible(*from, *to);
        if (why != nullptr) continue;
        /* Drop what the target does not hold. */
        TalObject **sp = vm_frame_sp(frame);
        for (size_t i = to->size(); i < from->size(); i++) {
            TalObject *v = *--sp;
            Tal_XDECREF(v);
        }
        vm_frame_set_sp(frame, sp);
        frame->instr_ptr = (uint16_t *)code + target;
        return 0;
    }
    TalErr_Format(TalExc_ValueError, why, line);
    return -1;
}
