/* Instructions as the compiler handles them: opcode metadata (names,
   jumps, stack effects), the linear instruction sequence with labels that
   code generation produces, and the description of a code unit (names,
   constants, variables, counts) that the assembler turns into a code
   object. Part of libtalvo3.14. */
#ifndef TAL_COMPILER_INSTR_H
#define TAL_COMPILER_INSTR_H

#include "compiler/common.h"
#include "internal/opcodes.h"
#include <vector>

namespace talc {

/* ---- opcode metadata ---- */

const char *opcode_name(int opcode);  /* "LOAD_CONST", or NULL if unknown */
int opcode_by_name(const char *name); /* -1 if unknown */
bool opcode_valid(int opcode);
bool opcode_has_arg(int opcode);
bool opcode_is_pseudo(int opcode);
/* Instructions whose argument is a jump target. */
bool opcode_has_target(int opcode);
bool opcode_is_setup(int opcode); /* SETUP_FINALLY, SETUP_CLEANUP, SETUP_WITH */
bool opcode_is_conditional_jump(int opcode);
bool opcode_is_unconditional_jump(int opcode);
/* Control never continues to the next instruction. */
bool opcode_is_terminator(int opcode);
bool opcode_is_scope_exit(int opcode); /* RETURN_VALUE, RAISE_VARARGS, RERAISE */
/* Net change of the stack depth; jump: on the branch to the target.
   Returns INT_MIN for an unknown opcode. */
int stack_effect(int opcode, int oparg, bool jump);

/* ---- one instruction ---- */

struct BasicBlock;

struct Instr {
    int opcode = NOP;
    int oparg = 0;
    Loc loc;
    int target_label = -1;         /* jumps in a sequence: the label */
    BasicBlock *target = nullptr;  /* jumps in a flow graph: the block */
    BasicBlock *handler = nullptr; /* innermost exception handler, after labelling */
    bool keep = false;             /* a NOP that must stay (see codegen of for loops) */
};

/* A linear instruction sequence with labels. Jumps carry a label until
   the sequence is resolved. */
struct InstrSeq {
    std::vector<Instr> instrs;
    std::vector<int> label_positions; /* label -> index of the instruction it marks, -1 unused */

    int new_label() {
        label_positions.push_back(-1);
        return (int)label_positions.size() - 1;
    }
    void use_label(int label) { label_positions[(size_t)label] = (int)instrs.size(); }
    /* Out of line: the code generator emits from deeply recursive
       functions whose frames must stay small. */
    void add(int opcode, int oparg, const Loc &loc);
    void add_jump(int opcode, int label, const Loc &loc);
};

/* Everything about a code unit besides its instructions. The lists hold
   new references. */
struct UnitInfo {
    Ref name;
    Ref qualname;
    Ref consts;               /* list */
    Ref names;                /* list of str */
    Ref varnames;             /* list of str: arguments first */
    Ref cellvars;             /* list of str */
    Ref freevars;             /* list of str */
    std::vector<bool> hidden; /* per localsplus slot (varnames, cells, frees), hidden variables */
    int argcount = 0;
    int posonlyargcount = 0;
    int kwonlyargcount = 0;
    int firstlineno = 1;
    int flags = 0;
};

/* Creates the empty lists of a UnitInfo. */
void unit_info_init(UnitInfo &u);

/* Optimises the flow graph of a sequence and returns the new sequence
   (labels renumbered), appending folded constants to consts. */
void optimize_sequence(InstrSeq &seq, TalObject *consts, int nlocals, int firstlineno, bool keep_docstring);

/* Turns an optimised sequence into a code object: pseudo instructions,
   stack depth, exception table, line table, localsplus layout and the
   prefix instructions of cells, free variables and generators. */
TalObject *assemble_code(InstrSeq &seq, UnitInfo &u, TalObject *filename);

}  // namespace talc

#endif
