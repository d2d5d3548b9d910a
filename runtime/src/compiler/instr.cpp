/* Opcode metadata of the compiler: names, argument and jump properties,
   and stack effects (see instr.h). Part of libtalvo3.14. */
#include "compiler/instr.h"
#include <climits>
#include <cstring>

namespace talc {

namespace {

// Answers questions about opcodes for the compiler and appends instructions to a sequence. Names,
// numbers and argument flags come from one table expanded from the opcode list macros, and lookups
// scan it linearly. Control-flow properties and stack effects are written out by hand in separate
// switches, so a new opcode may need an entry in several places. The flow graph relies on these
// answers to decide where a block ends. The table is constant, so the queries share no mutable
// state and can be called in any order.
struct OpInfo {
    const char *name;
    int number;
    bool has_arg;
};

// The effect column of the opcode lists is dropped here; stack_effect keeps its own cases, so
// changing that column alone does not alter what it returns.
const OpInfo op_table[] = {
// clang-format off
#define TALC_OPINFO(name, number, has_arg, effect) {#name, number, has_arg != 0},
    TAL_OPCODES(TALC_OPINFO)
    TAL_PSEUDO_OPCODES(TALC_OPINFO)
#undef TALC_OPINFO
    // clang-format on
};

const OpInfo *find_op(int opcode) {
    for (const OpInfo &o : op_table) {
        if (o.number == opcode) return &o;
    }
    return nullptr;
}

}  // namespace

// The result points at a string literal made by the macro, so the caller must not free it. It is
// null for an unknown number.
const char *opcode_name(int opcode) {
    const OpInfo *o = find_op(opcode);
    return o != nullptr ? o->name : nullptr;
}

// Matches exactly, including case, and finds pseudo opcodes too. The name must not be null, since
// it goes straight to strcmp.
int opcode_by_name(const char *name) {
    for (const OpInfo &o : op_table) {
        if (strcmp(o.name, name) == 0) return o.number;
    }
    return -1;
}

// CACHE and RESERVED_43 are rejected even if the table lists them.
bool opcode_valid(int opcode) { return find_op(opcode) != nullptr && opcode != CACHE && opcode != RESERVED_43; }
bool opcode_has_arg(int opcode) {
    const OpInfo *o = find_op(opcode);
    return o != nullptr && o->has_arg;
}
// Decided by the number alone: real opcodes must fit in one byte, so 255 is the highest possible
// one. An unlisted number such as 9999 also counts as pseudo.
bool opcode_is_pseudo(int opcode) { return opcode >= 256; }

// This set is exactly the conditional jumps, the unconditional jumps and the SETUP_* opcodes
// together. A new jump belongs both here and in its own group.
bool opcode_has_target(int opcode) {
    switch (opcode) {
    case JUMP_FORWARD:
    case JUMP_BACKWARD:
    case POP_JUMP_IF_FALSE:
    case POP_JUMP_IF_TRUE:
    case POP_JUMP_IF_NONE:
    case POP_JUMP_IF_NOT_NONE:
    case FOR_ITER:
    case SEND:
    case SETUP_FINALLY:
    case SETUP_CLEANUP:
    case SETUP_WITH:
    case JUMP:
    case JUMP_NO_INTERRUPT:
    case JUMP_IF_FALSE:
    case JUMP_IF_TRUE:
        return true;
    default:
        return false;
    }
}

bool opcode_is_setup(int opcode) {
    return opcode == SETUP_FINALLY || opcode == SETUP_CLEANUP || opcode == SETUP_WITH;
}

bool opcode_is_conditional_jump(int opcode) {
    switch (opcode) {
    case POP_JUMP_IF_FALSE:
    case POP_JUMP_IF_TRUE:
    case POP_JUMP_IF_NONE:
    case POP_JUMP_IF_NOT_NONE:
    case JUMP_IF_FALSE:
    case JUMP_IF_TRUE:
    // FOR_ITER and SEND test no flag, yet each may either continue with the next instruction or go
    // to its target, so both successors count.
    case FOR_ITER:
    case SEND:
        return true;
    default:
        return false;
    }
}

bool opcode_is_unconditional_jump(int opcode) {
    return opcode == JUMP || opcode == JUMP_NO_INTERRUPT || opcode == JUMP_FORWARD || opcode == JUMP_BACKWARD;
}

bool opcode_is_scope_exit(int opcode) {
    return opcode == RETURN_VALUE || opcode == RAISE_VARARGS || opcode == RERAISE;
}

// True when control never reaches the following instruction; BasicBlock::falls_through is built on
// this.
bool opcode_is_terminator(int opcode) {
    return opcode_is_scope_exit(opcode) || opcode_is_unconditional_jump(opcode);
}

// Net change in stack depth, pushes minus pops. The jump flag selects the effect along the edge to
// the target and matters only for FOR_ITER and the SETUP_* opcodes.
int stack_effect(int opcode, int oparg, bool jump) {
    switch (opcode) {
    case NOP:
    case TO_BOOL:
    case UNARY_NEGATIVE:
    case UNARY_NOT:
    case UNARY_INVERT:
    case GET_ITER:
    case GET_YIELD_FROM_ITER:
    case GET_AITER:
    case SETUP_ANNOTATIONS:
    case CHECK_EXC_MATCH:
    case CHECK_EG_MATCH:
    case FORMAT_SIMPLE:
    case MAKE_FUNCTION:
    case CALL_INTRINSIC_1:
    case CONVERT_VALUE:
    case SWAP:
    case COPY_FREE_VARS:
    case MAKE_CELL:
    case DELETE_DEREF:
    case DELETE_FAST:
    case DELETE_GLOBAL:
    case DELETE_NAME:
    case EXTENDED_ARG:
    case GET_AWAITABLE:
    case JUMP_BACKWARD:
    case JUMP_FORWARD:
    case LOAD_FROM_DICT_OR_DEREF:
    case LOAD_FROM_DICT_OR_GLOBALS:
    case RESUME:
    case YIELD_VALUE:
    case POP_BLOCK:
    case JUMP:
    case JUMP_NO_INTERRUPT:
    case JUMP_IF_FALSE:
    case JUMP_IF_TRUE:
    case SEND:
        return 0;
    case POP_TOP:
    case END_FOR:
    case END_SEND:
    case BINARY_SUBSCR:
    case RETURN_VALUE:
    case POP_EXCEPT:
    case FORMAT_WITH_SPEC:
    case EXIT_INIT_CHECK:
    case INTERPRETER_EXIT:
    case BINARY_OP:
    case CALL_INTRINSIC_2:
    case COMPARE_OP:
    case CONTAINS_OP:
    case IS_OP:
    case DELETE_ATTR:
    case DICT_MERGE:
    case DICT_UPDATE:
    case IMPORT_NAME:
    case LIST_APPEND:
    case LIST_EXTEND:
    case POP_JUMP_IF_FALSE:
    case POP_JUMP_IF_TRUE:
    case POP_JUMP_IF_NONE:
    case POP_JUMP_IF_NOT_NONE:
    case RERAISE:
    case SET_ADD:
    case SET_FUNCTION_ATTRIBUTE:
    case SET_UPDATE:
    case STORE_DEREF:
    case STORE_FAST:
    case STORE_GLOBAL:
    case STORE_NAME:
    case CLEANUP_THROW:
    case STORE_FAST_MAYBE_NULL:
    case STORE_FAST_MAYBE_NULL_PSEUDO:
        return -1;
    case PUSH_NULL:
    case GET_ANEXT:
    case LOAD_BUILD_CLASS:
    case LOAD_ASSERTION_ERROR:
    case LOAD_LOCALS:
    case PUSH_EXC_INFO:
    case WITH_EXCEPT_START:
    case BEFORE_WITH:
    case BEFORE_ASYNC_WITH:
    case GET_LEN:
    case MATCH_MAPPING:
    case MATCH_SEQUENCE:
    case MATCH_KEYS:
    case COPY:
    case IMPORT_FROM:
    case LOAD_CONST:
    case LOAD_DEREF:
    case LOAD_FAST:
    case LOAD_FAST_AND_CLEAR:
    case LOAD_NAME:
    case LOAD_SMALL_INT:
    case LOAD_SPECIAL:
    case LOAD_CLOSURE:
    case LOAD_CLOSURE_PSEUDO:
    case RETURN_GENERATOR:
        return 1;
    case STORE_SUBSCR:
        return -3;
    case DELETE_SUBSCR:
        return -2;
    case BINARY_SLICE:
        return -2;
    case STORE_SLICE:
        return -4;
    case END_ASYNC_FOR:
        return -2;
    case BUILD_LIST:
    case BUILD_SET:
    case BUILD_TUPLE:
    case BUILD_STRING:
    case BUILD_SLICE:
        // The operands are replaced by one object: three items give -2, while an empty list gives
        // +1.
        return 1 - oparg;
    case BUILD_MAP:
        return 1 - 2 * oparg;
    case CALL:
        // Pops the callable, the self-or-null slot and the arguments, then pushes the result: with
        // two arguments, 4 popped and 1 pushed give -3.
        return -1 - oparg;
    case CALL_KW:
        return -2 - oparg;
    case CALL_FUNCTION_EX:
        return -2 - (oparg & 1);
    case FOR_ITER:
        // The loop body gets the next item above the iterator; the exhausted edge drops the
        // iterator.
        return jump ? -1 : 1;
    case LOAD_ATTR:
        return oparg & 1;
    case LOAD_GLOBAL:
        return 1 + (oparg & 1);
    case LOAD_SUPER_ATTR:
        return -2 + (oparg & 1);
    case MAP_ADD:
        return -2;
    case RAISE_VARARGS:
        return -oparg;
    case STORE_ATTR:
        return -2;
    case UNPACK_EX:
        // The low byte counts targets before the starred one, the higher bits those after it. For
        // 0x0201 that is 1 + 2 = 3: one iterable popped, four values pushed.
        return (oparg & 0xFF) + (oparg >> 8);
    case UNPACK_SEQUENCE:
        return oparg - 1;
    case MATCH_CLASS:
        return -2;
    case SETUP_FINALLY:
        return jump ? 1 : 0;
    case SETUP_CLEANUP:
        // The handler finds lasti and the exception on the stack; on the normal path nothing is
        // pushed.
        return jump ? 2 : 0;
    /* The protected region starts with the __enter__ result on the stack;
       the handler drops it and gets [lasti, exc] instead. */
    case SETUP_WITH:
        return jump ? 1 : 0;
    default:
        // Marks an opcode without a known effect. A small negative value would look like a real
        // effect, so callers must test for this before adding it to a depth.
        return INT_MIN;
    }
}

void InstrSeq::add(int opcode, int oparg, const Loc &loc) {
    Instr i;
    i.opcode = opcode;
    i.oparg = oparg;
    i.loc = loc;
    instrs.push_back(i);
}

// The label is stored in both oparg and target_label. It is a label number, not yet a code
// distance.
void InstrSeq::add_jump(int opcode, int label, const Loc &loc) {
    Instr i;
    i.opcode = opcode;
    i.oparg = label;
    i.target_label = label;
    i.loc = loc;
    instrs.push_back(i);
}

void unit_info_init(UnitInfo &u) {
    u.consts = owned(TalList_New(0));
    u.names = owned(TalList_New(0));
    u.varnames = owned(TalList_New(0));
    u.cellvars = owned(TalList_New(0));
    u.freevars = owned(TalList_New(0));
}

}  // namespace talc
