/* The control-flow graph of a code unit: basic blocks built from an
   instruction sequence, exception handlers found from the SETUP_* /
   POP_BLOCK markers, the optimisations, and the stack-depth computation.
   Part of libtalvo3.14. */
#ifndef TAL_COMPILER_FLOWGRAPH_H
#define TAL_COMPILER_FLOWGRAPH_H

#include "compiler/instr.h"
#include <memory>

namespace talc {

struct BasicBlock {
    int id = 0;
    std::vector<Instr> instrs;
    BasicBlock *next = nullptr; /* layout order */
    int startdepth = -1;
    int predecessors = 0;
    int offset = 0;              /* code units, during assembly */
    bool except_handler = false; /* entered by the exception mechanism */
    bool preserve_lasti = false; /* its handler entry pushes lasti too */
    bool visited = false;
    bool keep = false;     /* stays even when unreachable */
    bool labelled = false; /* its exception stack is known */
    std::vector<BasicBlock *> except_stack;

    Instr *last() { return instrs.empty() ? nullptr : &instrs.back(); }
    bool falls_through() { return instrs.empty() || !opcode_is_terminator(instrs.back().opcode); }
};

class Cfg {
public:
    std::vector<std::unique_ptr<BasicBlock>> blocks;
    BasicBlock *entry = nullptr;

    BasicBlock *new_block();
    /* Builds the graph; jumps and exception info refer to blocks. */
    void from_sequence(const InstrSeq &seq);
    /* Writes the graph back in layout order, one label per block. */
    void to_sequence(InstrSeq &seq);

    /* Finds the handler of every instruction from SETUP_* / POP_BLOCK
       (which become NOPs). */
    void label_exception_targets();
    void optimize(TalObject *consts, int firstlineno);
    void remove_unused_consts(TalObject *consts, bool keep_first);
    void convert_small_ints(TalObject *consts);
    void propagate_line_numbers();
    void remove_nops();
    /* Computes the start depth of every block; returns the maximum. Throws
       SystemError on inconsistent code. */
    int stack_depth();
    void convert_pseudo_jumps_to_real();
    void mark_reachable();

private:
    void fold_constants(BasicBlock *b, TalObject *consts, TalObject *index);
    void thread_jumps();
    void inline_small_exits();
    void remove_unreachable();
    void remove_redundant_jumps();
    void count_predecessors();
};

/* Index of a constant in the list, appending it when new. index maps
   constant keys to positions (may be NULL: linear search). */
int add_constant(TalObject *consts, TalObject *index, TalObject *value);
/* The key under which equal constants share a slot (0.0 and -0.0, 1 and
   True and 1.0 stay apart). New reference. */
TalObject *constant_key(TalObject *value);

}  // namespace talc

#endif
