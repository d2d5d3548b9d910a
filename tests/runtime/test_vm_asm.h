/* A small assembler for the virtual machine's tests: instructions with
   symbolic jump labels, constants, names, locals with their kinds, an
   exception table of labelled ranges and a line table with one entry per
   instruction, turned into a code object by _TalVM_NewCodeForTests. */
#ifndef TALVO_TESTS_VM_ASM_H
#define TALVO_TESTS_VM_ASM_H

#include "support.h"

#include <string>
#include <vector>

// Callers append instructions, constants, names and locals to an Asm, and build() does the
// encoding at the end. layout() first fixes the unit offset of each instruction, argument() then
// turns jump labels into distances, and emit() writes the 16-bit units. The line table and the
// exception table are derived from the same offsets, so they agree with the units. Labels that are
// used must be bound before build(). Because build() hands the constants over to the new code,
// only an Asm without constants can be built twice with the same result.
extern "C" TalObject *_TalVM_NewCodeForTests(const uint16_t *units, Tal_ssize_t nunits, TalObject *consts,
                                             TalObject *names, TalObject *localsplusnames,
                                             TalObject *localspluskinds, int argcount, int posonlyargcount,
                                             int kwonlyargcount, int flags, int stacksize, TalObject *filename,
                                             TalObject *name, TalObject *qualname, int firstlineno,
                                             TalObject *linetable, TalObject *exceptiontable);

namespace vmasm {

/* Opcode numbers of the instruction set (runtime/src/internal/opcodes.h). */
enum Op {
    // An opcode must fit in the low eight bits of a unit, because emit() combines it with an
    // argument byte shifted left by eight.
    NOP = 1,
    POP_TOP = 2,
    PUSH_NULL = 3,
    END_FOR = 4,
    END_SEND = 5,
    TO_BOOL = 6,
    UNARY_NEGATIVE = 7,
    UNARY_NOT = 8,
    BINARY_SUBSCR = 10,
    GET_ITER = 15,
    RETURN_VALUE = 21,
    RETURN_GENERATOR = 22,
    LOAD_BUILD_CLASS = 23,
    LOAD_LOCALS = 25,
    PUSH_EXC_INFO = 27,
    POP_EXCEPT = 28,
    CHECK_EXC_MATCH = 29,
    MAKE_FUNCTION = 36,
    BINARY_OP = 44,
    BUILD_LIST = 45,
    BUILD_TUPLE = 50,
    CALL = 51,
    CALL_KW = 52,
    CALL_FUNCTION_EX = 53,
    CALL_INTRINSIC_1 = 54,
    COMPARE_OP = 56,
    COPY = 60,
    SWAP = 61,
    COPY_FREE_VARS = 62,
    MAKE_CELL = 63,
    EXTENDED_ARG = 71,
    FOR_ITER = 72,
    JUMP_BACKWARD = 76,
    JUMP_FORWARD = 77,
    LOAD_ATTR = 80,
    LOAD_CONST = 81,
    LOAD_DEREF = 82,
    LOAD_FAST = 83,
    LOAD_GLOBAL = 87,
    LOAD_NAME = 88,
    POP_JUMP_IF_FALSE = 91,
    POP_JUMP_IF_TRUE = 92,
    RAISE_VARARGS = 95,
    RERAISE = 96,
    RESUME = 97,
    SEND = 98,
    SET_FUNCTION_ATTRIBUTE = 100,
    STORE_ATTR = 102,
    STORE_DEREF = 103,
    STORE_FAST = 104,
    STORE_GLOBAL = 105,
    STORE_NAME = 106,
    UNPACK_SEQUENCE = 108,
    YIELD_VALUE = 109,
    LOAD_SMALL_INT = 111,
    LOAD_CLOSURE = 113,
};
enum { NB_ADD = 0, NB_MULTIPLY = 5, NB_SUBTRACT = 10, NB_TRUE_DIVIDE = 11, NB_INPLACE_ADD = 13 };
// The comparison sits above the low five bits of the argument, so CMP_EQ is 64.
enum { CMP_LT = 0 << 5, CMP_EQ = 2 << 5 };
// Each flag is a single bit, combined with |; the default of build(), CO_OPTIMIZED | CO_NEWLOCALS,
// is 3.
enum { CO_OPTIMIZED = 1, CO_NEWLOCALS = 2, CO_VARARGS = 4, CO_VARKEYWORDS = 8, CO_NESTED = 16, CO_GENERATOR = 32 };
enum {
    // Kinds are combined in one byte per local: a positional argument is FAST_LOCAL |
    // FAST_ARG_POS, which is 0x22.
    FAST_LOCAL = 0x20,
    FAST_CELL = 0x40,
    FAST_FREE = 0x80,
    FAST_ARG_POS = 0x02,
    FAST_ARG_KW = 0x04,
    FAST_ARG_VAR = 0x08
};
constexpr int kIntrinsicStopIterationError = 3;

class Asm {
public:
    /* A new label, bound later with bind(). */
    int label() {
        // The value -1 marks a label not yet bound; the number handed out is its index in labels_.
        labels_.push_back(-1);
        return (int)labels_.size() - 1;
    }
    /* The label now refers to the next instruction. */
    void bind(int l) { labels_[l] = (int)ins_.size(); }
    /* The file name recorded in the code. */
    Asm &file(const std::string &name) {
        filename_ = name;
        return *this;
    }
    /* The line of the instructions that follow. */
    Asm &line(int n) {
        // The line stays in force until the next call, as each instruction copies line_ when it is
        // appended.
        line_ = n;
        return *this;
    }
    // The target -1 marks a plain argument, which argument() returns unchanged.
    Asm &op(int opcode, int arg = 0) {
        ins_.push_back({opcode, arg, -1, line_});
        return *this;
    }
    /* A relative jump to a label (JUMP_BACKWARD counts backwards). */
    Asm &jump(int opcode, int l) {
        // Only the label number is kept here, since the distance depends on how many prefixes the
        // instructions in between need.
        ins_.push_back({opcode, 0, l, line_});
        return *this;
    }
    /* Indexes of constants (the reference is taken over), names, locals. */
    int konst(TalObject *o) {
        // Until build() moves it into the constants tuple, the reference belongs to this object
        // and the destructor releases it.
        consts_.push_back(o);
        return (int)consts_.size() - 1;
    }
    // Equal names are not merged: each call adds an entry, so keep the index to refer to the same
    // entry again.
    int name(const char *n) {
        names_.push_back(n);
        return (int)names_.size() - 1;
    }
    // locals_ and kinds_ grow together, so one index serves both.
    int local(const char *n, int kind) {
        locals_.push_back(n);
        kinds_.push_back((char)kind);
        return (int)locals_.size() - 1;
    }
    /* Instructions [from, to) are handled at target with the stack cut to
       depth; lasti: push the raising offset too. */
    void handler(int from, int to, int target, int depth, bool lasti) {
        // All three positions are label numbers, and entries are written to the table in the order
        // of these calls.
        handlers_.push_back({from, to, target, depth, lasti});
    }

    // Argument counts and stack size are taken as given, not worked out from the locals or
    // instructions, so code that needs more than 16 stack slots must say so.
    TalObject *build(const char *fname, int argcount = 0, int posonly = 0, int kwonly = 0,
                     int flags = CO_OPTIMIZED | CO_NEWLOCALS, int stacksize = 16, int firstline = 1) {
        std::vector<int> pos = layout();
        std::vector<uint16_t> units;
        for (size_t i = 0; i < ins_.size(); i++) {
            int arg = argument(i, pos);
            emit(units, ins_[i].opcode, arg);
        }
        std::string lines;
        int prev = firstline;
        for (size_t i = 0; i < ins_.size(); i++) {
            int len = pos[i + 1] - pos[i];
            // The header byte holds the length less one in its low three bits. An instruction has
            // at most three prefixes, so the length is 1 to 4 and fits; one unit gives 0xE8, two
            // give 0xE9.
            lines.push_back((char)(0x80 | (13 << 3) | (len - 1)));
            int delta = ins_[i].line - prev;
            prev = ins_[i].line;
            // The sign goes into the lowest bit: a step of +3 lines becomes 6, a step of -2
            // becomes 5.
            unsigned v = delta < 0 ? ((unsigned)(-delta) << 1) | 1 : (unsigned)delta << 1;
            // Six bits per byte, lowest group first, with 64 meaning that more follow. A step of
            // 40 lines gives v = 80, written as the bytes 80 and 1; a step of 0 still writes one
            // byte.
            do {
                unsigned b = v & 63;
                v >>= 6;
                lines.push_back((char)(v ? (b | 64) : b));
            } while (v);
        }
        std::string table;
        for (const Handler &h : handlers_) {
            int start = pos[labels_[h.from]];
            // A label bound after the last instruction works here, because pos has one extra entry
            // for the end of the code.
            int end = pos[labels_[h.to]];
            varint(table, (unsigned)start, true);
            varint(table, (unsigned)(end - start), false);
            varint(table, (unsigned)pos[labels_[h.target]], false);
            // Depth and flag share a number: depth 2 with lasti gives 5.
            varint(table, (unsigned)((h.depth << 1) | (h.lasti ? 1 : 0)), false);
        }
        talvo_test::Ref consts(TalTuple_New((Tal_ssize_t)consts_.size()));
        for (size_t i = 0; i < consts_.size(); i++) TalTuple_SET_ITEM(consts.get(), (Tal_ssize_t)i, consts_[i]);
        // The tuple owns the constants now; clearing the list keeps the destructor from releasing
        // them a second time.
        consts_.clear();
        talvo_test::Ref names(strings(names_));
        talvo_test::Ref locals(strings(locals_));
        talvo_test::Ref kinds(TalBytes_FromStringAndSize(kinds_.data(), (Tal_ssize_t)kinds_.size()));
        talvo_test::Ref filename(TalUnicode_FromString(filename_.c_str()));
        talvo_test::Ref name(TalUnicode_FromString(fname));
        talvo_test::Ref linetable(TalBytes_FromStringAndSize(lines.data(), (Tal_ssize_t)lines.size()));
        talvo_test::Ref exctable(TalBytes_FromStringAndSize(table.data(), (Tal_ssize_t)table.size()));
        return _TalVM_NewCodeForTests(units.data(), (Tal_ssize_t)units.size(), consts, names, locals, kinds,
                                      argcount, posonly, kwonly, flags, stacksize, filename, name, name, firstline,
                                      linetable, exctable);
    }

    ~Asm() {
        for (TalObject *o : consts_) Tal_XDECREF(o);
    }

private:
    struct Ins {
        int opcode, arg, target, line;
    };
    struct Handler {
        int from, to, target, depth;
        bool lasti;
    };

    // Counts the extra units for an argument: 0xff needs none, 0x100 needs one.
    static int prefixes(int arg) { return arg > 0xffffff ? 3 : arg > 0xffff ? 2 : arg > 0xff ? 1 : 0; }

    static void emit(std::vector<uint16_t> &units, int opcode, int arg) {
        // The prefixes carry the higher bytes, highest first: 0x1234 becomes EXTENDED_ARG with
        // 0x12, then the opcode with 0x34.
        for (int shift = 8 * prefixes(arg); shift > 0; shift -= 8) {
            units.push_back((uint16_t)(EXTENDED_ARG | (((arg >> shift) & 0xff) << 8)));
        }
        units.push_back((uint16_t)(opcode | ((arg & 0xff) << 8)));
    }

    // Unlike the line table, this writes the highest group first, and 128 marks the first byte of
    // an entry. With first set, 100 gives the groups 1 and 36, written as 193 and 36.
    static void varint(std::string &out, unsigned v, bool first) {
        int groups[6], n = 0;
        do {
            groups[n++] = (int)(v & 63);
            v >>= 6;
        } while (v);
        for (int i = n - 1; i >= 0; i--) {
            int b = groups[i] | (i > 0 ? 64 : 0) | (first && i == n - 1 ? 128 : 0);
            out.push_back((char)b);
        }
    }

    static TalObject *strings(const std::vector<std::string> &v) {
        TalObject *t = TalTuple_New((Tal_ssize_t)v.size());
        for (size_t i = 0; i < v.size(); i++) {
            TalTuple_SET_ITEM(t, (Tal_ssize_t)i, TalUnicode_InternFromString(v[i].c_str()));
        }
        return t;
    }

    // Distances count from the unit after the jump, prefixes included. A one-unit forward jump at
    // 4 to a target at 9 gets 9 - 5 = 4.
    int argument(size_t i, const std::vector<int> &pos) const {
        const Ins &in = ins_[i];
        if (in.target < 0) return in.arg;
        int after = pos[i + 1];
        int target = pos[labels_[in.target]];
        return in.opcode == JUMP_BACKWARD ? after - target : target - after;
    }

    /* Unit offsets of the instructions (and of the end), with room for
       the prefixes the arguments need. */
    std::vector<int> layout() const {
        std::vector<int> pos(ins_.size() + 1, 0);
        // The first round sees all offsets as 0, so jumps take no prefix. A prefix added later
        // moves what follows and can lengthen other jumps, hence the repeated rounds.
        for (int round = 0; round < 4; round++) {
            std::vector<int> next(ins_.size() + 1, 0);
            for (size_t i = 0; i < ins_.size(); i++) {
                next[i + 1] = next[i] + 1 + prefixes(std::abs(argument(i, pos)));
            }
            // Unchanged offsets mean that the distances taken from them need exactly the room
            // already reserved.
            if (next == pos) break;
            pos = next;
        }
        return pos;
    }

    std::vector<Ins> ins_;
    // Holds instruction indexes, not unit offsets; pos translates them.
    std::vector<int> labels_;
    std::vector<TalObject *> consts_;
    std::vector<std::string> names_;
    std::vector<std::string> locals_;
    std::string kinds_;
    std::vector<Handler> handlers_;
    int line_ = 1;
    std::string filename_ = "<vmtest>";
};

}  // namespace vmasm

#endif
