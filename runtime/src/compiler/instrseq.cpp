/* The InstructionSequence type: an instruction sequence with labels that
   Talvo code (tests, tools) can build and read, and that the compiler
   stages OptimizeCfg and Assemble take. Part of libtalvo3.14. */
#include "compiler/instr.h"
#include "internal/compile.h"
#include <new>

namespace {

// Wraps one heap-allocated InstrSeq in an object that owns it. Code can fill an empty instance
// through add_op, new_label and use_label and read it back as tuples, while the native side gets
// at the same data through instrseq_data or wraps a copy with instrseq_wrap. A label has to come
// from new_label before a jump or use_label may name it, but a jump may be added before its label
// is placed.
struct InstrSeqObject {
    TalObject_HEAD
    talc::InstrSeq *seq;
};

TalObject *instrseq_alloc(const talc::InstrSeq *from) {
    // The static type is readied on first use, so native callers can create sequences without a
    // separate initialisation step.
    if (!(_TalInstructionSequence_Type.tp_flags & Tal_TPFLAGS_READY) &&
        TalType_Ready(&_TalInstructionSequence_Type) < 0) {
        return nullptr;
    }
    InstrSeqObject *op = (InstrSeqObject *)_TalObject_New(&_TalInstructionSequence_Type);
    if (op == nullptr) return nullptr;
    op->seq = from != nullptr ? new (std::nothrow) talc::InstrSeq(*from) : new (std::nothrow) talc::InstrSeq();
    // When the allocation fails, seq is already null, so the release below reaches a dealloc that
    // deletes a null pointer, which does nothing.
    if (op->seq == nullptr) {
        Tal_DECREF(op);
        return TalErr_NoMemory();
    }
    return (TalObject *)op;
}

void instrseq_dealloc(TalObject *self) {
    // The native sequence is deleted first because its pointer lives in the memory that tp_free
    // gives back.
    delete ((InstrSeqObject *)self)->seq;
    Tal_TYPE(self)->tp_free(self);
}

TalObject *instrseq_new(TalTypeObject *, TalObject *args, TalObject *kwargs) {
    if ((args != nullptr && TalTuple_GET_SIZE(args) != 0) || (kwargs != nullptr && TalDict_Size(kwargs) != 0)) {
        TalErr_SetString(TalExc_TypeError, "InstructionSequence() takes no arguments");
        return nullptr;
    }
    return instrseq_alloc(nullptr);
}

TalObject *instrseq_add_op(TalObject *self, TalObject *args) {
    int opcode, oparg, lineno, col, end_lineno, end_col;
    if (!TalArg_ParseTuple(args, "iiiiii:add_op", &opcode, &oparg, &lineno, &col, &end_lineno, &end_col)) {
        return nullptr;
    }
    if (!talc::opcode_valid(opcode)) {
        TalErr_Format(TalExc_ValueError, "invalid opcode %d", opcode);
        return nullptr;
    }
    talc::InstrSeq *seq = ((InstrSeqObject *)self)->seq;
    talc::Loc loc{lineno, col, end_lineno, end_col};
    if (talc::opcode_has_target(opcode)) {
        // For a jump, oparg is a label number rather than an instruction offset. With two labels
        // created, 0 and 1 pass and 2 is refused, which keeps later lookups in label_positions
        // within bounds.
        if (oparg < 0 || (size_t)oparg >= seq->label_positions.size()) {
            TalErr_Format(TalExc_ValueError, "jump target %d is not a label", oparg);
            return nullptr;
        }
        seq->add_jump(opcode, oparg, loc);
    } else {
        // An opcode without an argument stores 0 whatever the caller passed, so get_instructions
        // reports 0 for it.
        seq->add(opcode, talc::opcode_has_arg(opcode) ? oparg : 0, loc);
    }
    Tal_RETURN_NONE;
}

TalObject *instrseq_new_label(TalObject *self, TalObject *) {
    return TalLong_FromLong(((InstrSeqObject *)self)->seq->new_label());
}

TalObject *instrseq_use_label(TalObject *self, TalObject *arg) {
    long label = TalLong_AsLong(arg);
    if (label == -1 && TalErr_Occurred()) return nullptr;
    talc::InstrSeq *seq = ((InstrSeqObject *)self)->seq;
    // The range is checked while the value is still a long, so the cast to int below cannot cut a
    // large number down to a valid label.
    if (label < 0 || (size_t)label >= seq->label_positions.size()) {
        TalErr_Format(TalExc_ValueError, "%ld is not a label of this sequence", label);
        return nullptr;
    }
    seq->use_label((int)label);
    Tal_RETURN_NONE;
}

/* (opcode, oparg, lineno, col_offset, end_lineno, end_col_offset) per
   instruction; jumps give the index of their target instruction. */
TalObject *instrseq_get_instructions(TalObject *self, TalObject *) {
    talc::InstrSeq *seq = ((InstrSeqObject *)self)->seq;
    TalObject *list = TalList_New(0);
    if (list == nullptr) return nullptr;
    for (const talc::Instr &in : seq->instrs) {
        int arg = in.oparg;
        // Labels become positions here. If a jump to label 0 is followed by one instruction and
        // then use_label(0), position 2 is stored and the jump reads 2, one past the end until
        // something is appended. A label that was created but not placed reads -1.
        if (in.target_label >= 0 && (size_t)in.target_label < seq->label_positions.size()) {
            arg = seq->label_positions[(size_t)in.target_label];
        }
        TalObject *t = Tal_BuildValue("(iiiiii)", in.opcode, arg, in.loc.lineno, in.loc.col, in.loc.end_lineno,
                                      in.loc.end_col);
        if (t == nullptr || TalList_Append(list, t) < 0) {
            Tal_XDECREF(t);
            Tal_DECREF(list);
            return nullptr;
        }
        // The list holds its own reference after the append, so the local one is dropped.
        Tal_DECREF(t);
    }
    return list;
}

TalMethodDef instrseq_methods[] = {
    {"add_op", (TalCFunction)instrseq_add_op, METH_VARARGS,
     "add_op(opcode, oparg, lineno, col_offset, end_lineno, end_col_offset)\n--\n\nAppend an instruction."},
    {"new_label", (TalCFunction)instrseq_new_label, METH_NOARGS, "Return a new label."},
    {"use_label", (TalCFunction)instrseq_use_label, METH_O, "Place a label before the next instruction."},
    {"get_instructions", (TalCFunction)instrseq_get_instructions, METH_NOARGS,
     "The instructions as a list of tuples."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

TalTypeObject _TalInstructionSequence_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "InstructionSequence",
    .tp_basicsize = sizeof(InstrSeqObject),
    .tp_dealloc = instrseq_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT,
    .tp_doc = "An instruction sequence with labels, as the compiler builds it.",
    .tp_methods = instrseq_methods,
    .tp_new = instrseq_new,
};

extern "C" TalObject *_TalInstructionSequence_New(void) { return instrseq_alloc(nullptr); }

namespace talc {

// Returns a borrowed pointer into the object: it stays valid while the object lives, and changes
// made through it are seen by the methods above. A null or an object of another type sets
// TypeError and gives null.
InstrSeq *instrseq_data(TalObject *op) {
    if (op == nullptr || !Tal_IS_TYPE(op, &_TalInstructionSequence_Type)) {
        TalErr_SetString(TalExc_TypeError, "expected an InstructionSequence");
        return nullptr;
    }
    return ((InstrSeqObject *)op)->seq;
}

// The sequence is copied, so the caller's own one may change or go away afterwards.
TalObject *instrseq_wrap(const InstrSeq &seq) { return instrseq_alloc(&seq); }

}  // namespace talc
