/* The assembler: from an optimised instruction sequence to a code object.
   Inserts the prefix instructions (free variables, cells, generator
   start), finds exception handlers and the stack depth, lowers the
   pseudo instructions, lays out jumps with EXTENDED_ARG prefixes until the
   sizes settle, and writes the line table and the exception table in the
   formats of talcode.h. Part of libtalvo3.14. */
#include "compiler/flowgraph.h"
#include "internal/compile.h"
#include <string>

namespace talc {

// Sets a SystemError and leaves through throw_pending, so callers need no return value to test. It
// is for broken internal rules, not for mistakes in the user's source.
[[noreturn]] static void system_error(const std::string &msg) {
    TalErr_SetString(TalExc_SystemError, msg.c_str());
    throw_pending();
}

// Works on a Cfg built from seq and writes the result back into seq, because assemble_code builds
// its own Cfg from that sequence. The small integer step runs before the unused constants are
// removed, so a constant it stops using can go too.
void optimize_sequence(InstrSeq &seq, TalObject *consts, int nlocals, int firstlineno, bool keep_docstring) {
    (void)nlocals;
    Cfg cfg;
    cfg.from_sequence(seq);
    cfg.optimize(consts, firstlineno);
    cfg.convert_small_ints(consts);
    cfg.remove_unused_consts(consts, keep_docstring);
    cfg.to_sequence(seq);
}

namespace {

// Size in code units, counting one EXTENDED_ARG prefix per argument byte above the lowest. An
// oparg of 300 takes 2 units: a prefix holding 1, then the instruction holding 44. The cast makes
// a negative oparg count as 4 units.
int instr_size(const Instr &in) {
    unsigned int arg = (unsigned int)in.oparg;
    if (arg <= 0xFF) return 1;
    if (arg <= 0xFFFF) return 2;
    if (arg <= 0xFFFFFF) return 3;
    return 4;
}

// These opcodes carry an index into the cells followed by the free variables; assemble_code
// replaces it with a localsplus slot. An opcode missing here would keep its raw index and reach
// the wrong variable.
bool is_deref_op(int op) {
    return op == LOAD_DEREF || op == STORE_DEREF || op == DELETE_DEREF || op == LOAD_FROM_DICT_OR_DEREF ||
           op == LOAD_CLOSURE || op == LOAD_CLOSURE_PSEUDO;
}

// Returns -1 when there is no opposite test; the layout step then reports an error, since it
// cannot turn such a jump backward.
int invert_jump(int op) {
    switch (op) {
    case POP_JUMP_IF_FALSE:
        return POP_JUMP_IF_TRUE;
    case POP_JUMP_IF_TRUE:
        return POP_JUMP_IF_FALSE;
    case POP_JUMP_IF_NONE:
        return POP_JUMP_IF_NOT_NONE;
    case POP_JUMP_IF_NOT_NONE:
        return POP_JUMP_IF_NONE;
    default:
        return -1;
    }
}

/* ---- the line table ---- */

struct LineWriter {
    std::string out;
    // The line from which the next delta is counted. It must follow what a reader of the table
    // computes, so an entry without a line leaves it alone.
    int prev_line;

    void byte(int b) { out += (char)(unsigned char)b; }
    // Six bits per byte, lowest group first, with bit 64 meaning that more follow: 200 becomes 72,
    // 3.
    void varint(unsigned int v) {
        while (v >= 64) {
            byte((int)(64 | (v & 63)));
            v >>= 6;
        }
        byte((int)v);
    }
    // The sign goes into the lowest bit, so that small negative deltas stay short: 3 is written as
    // 6 and -3 as 7.
    void svarint(int v) { varint(v < 0 ? ((unsigned int)(-v) << 1) | 1 : (unsigned int)v << 1); }
    // The high bit marks the start of an entry. The low three bits hold length - 1, so length must
    // be 1 to 8; code 2 with length 3 gives 0x92.
    void entry_byte(int code, int length) { byte(0x80 | (code << 3) | (length - 1)); }

    // Tries the compact forms before the long one. Each form that can change the line must also
    // move prev_line, or the deltas after it would be off.
    void write(const Loc &loc, int length) {
        if (loc.lineno < 0) {
            entry_byte(TAL_CODE_LOCATION_NONE, length);
            return;
        }
        int line_delta = loc.lineno - prev_line;
        int col = loc.col, end_col = loc.end_col;
        int end_line = loc.end_lineno < 0 ? loc.lineno : loc.end_lineno;
        // A location without columns that spans several lines does not return here; it falls
        // through to the long form, the one form that stores an end line.
        if (col < 0 || end_col < 0) {
            if (end_line == loc.lineno) {
                entry_byte(TAL_CODE_LOCATION_NO_COLUMNS, length);
                svarint(line_delta);
                prev_line = loc.lineno;
                return;
            }
        } else if (end_line == loc.lineno) {
            // Start column and width are packed in two bytes. Columns 21 to 30 give code 2 (21 /
            // 8) and a second byte of 0x59: remainder 5, width 9. prev_line needs no update
            // because the delta is zero.
            if (line_delta == 0 && col < 80 && end_col >= col && end_col - col < 16) {
                entry_byte(col / 8, length);
                byte(((col % 8) << 4) | (end_col - col));
                return;
            }
            // The code itself carries a delta of 0, 1 or 2. The limit of 128 keeps the high bit of
            // both column bytes clear, as that bit marks a new entry.
            if (line_delta >= 0 && line_delta < 3 && col < 128 && end_col < 128) {
                entry_byte(TAL_CODE_LOCATION_ONE_LINE0 + line_delta, length);
                byte(col);
                byte(end_col);
                prev_line = loc.lineno;
                return;
            }
        }
        entry_byte(TAL_CODE_LOCATION_LONG, length);
        svarint(line_delta);
        // An end line before the start line is written as a span of zero, since this field is
        // unsigned.
        varint((unsigned int)(end_line - loc.lineno < 0 ? 0 : end_line - loc.lineno));
        // Columns are shifted by one so that a missing column, -1, is stored as 0.
        varint((unsigned int)(col + 1));
        varint((unsigned int)(end_col + 1));
        prev_line = loc.lineno;
    }

    // Splits a run into pieces that fit the three length bits: 20 units become entries of 8, 8 and
    // 4. After the first piece the line delta is zero.
    void run(const Loc &loc, int units) {
        while (units > 0) {
            int n = units > 8 ? 8 : units;
            write(loc, n);
            units -= n;
        }
    }
};

bool same_loc(const Loc &a, const Loc &b) {
    return a.lineno == b.lineno && a.col == b.col && a.end_lineno == b.end_lineno && a.end_col == b.end_col;
}

/* ---- the exception table ---- */

void except_varint(std::string &out, unsigned int v, bool first) {
    // Six-bit groups again, but highest first, unlike the line table: 200 becomes 67, 8. With
    // first set, the leading byte also gets 0x80 (here 195) to mark a new entry. The groups cover
    // 30 bits.
    size_t start = out.size();
    for (int shift = 24; shift > 0; shift -= 6) {
        if (v >= (1u << shift)) out += (char)(unsigned char)(((v >> shift) & 63) | 64);
    }
    out += (char)(unsigned char)(v & 63);
    if (first) out[start] = (char)((unsigned char)out[start] | 0x80);
}

// Covers units from start up to but not including end. The handler's startdepth includes the
// pushed exception and, with preserve_lasti, one more value, so these are taken off to get the
// depth to unwind to. Depth and flag share the last number: depth 2 with the flag gives 5. The
// handler's offset must be final by now.
void except_entry(std::string &out, int start, int end, const BasicBlock *handler) {
    int depth = handler->startdepth - 1 - (handler->preserve_lasti ? 1 : 0);
    if (depth < 0) system_error("compiler: negative depth of an exception handler");
    except_varint(out, (unsigned int)start, true);
    except_varint(out, (unsigned int)(end - start), false);
    except_varint(out, (unsigned int)handler->offset, false);
    except_varint(out, ((unsigned int)depth << 1) | (handler->preserve_lasti ? 1u : 0u), false);
}

}  // namespace

// The order of the phases matters: handlers and stack depth are found while the block setup
// instructions still exist, slots are settled before sizes, and sizes before the tables, which
// store final offsets. Internal errors leave through system_error.
TalObject *assemble_code(InstrSeq &seq, UnitInfo &u, TalObject *filename) {
    Cfg cfg;
    cfg.from_sequence(seq);
    cfg.convert_pseudo_jumps_to_real();

    /* Layout of localsplus: locals (arguments first), cells that are not
       arguments, free variables. */
    Tal_ssize_t nlocals = TalList_GET_SIZE(u.varnames.get());
    Tal_ssize_t ncells = TalList_GET_SIZE(u.cellvars.get());
    Tal_ssize_t nfree = TalList_GET_SIZE(u.freevars.get());
    std::vector<int> cell_offset((size_t)ncells);
    int extra_cells = 0;
    // A cell that shares its name with a local reuses that local's slot; the others get new slots
    // after the locals. With locals a, b and cells b, c the offsets are 1 and 2, and the first
    // free variable lands in slot 3.
    for (Tal_ssize_t i = 0; i < ncells; i++) {
        TalObject *name = TalList_GET_ITEM(u.cellvars.get(), i);
        int found = -1;
        for (Tal_ssize_t j = 0; j < nlocals; j++) {
            if (TalUnicode_Compare(name, TalList_GET_ITEM(u.varnames.get(), j)) == 0) {
                found = (int)j;
                break;
            }
        }
        cell_offset[(size_t)i] = found >= 0 ? found : (int)nlocals + extra_cells++;
    }
    // Maps an index over cells then free variables to its slot. Apply it once per instruction, as
    // a slot cannot be told from an index.
    auto deref_offset = [&](int index) -> int {
        if (index < 0 || index >= ncells + nfree) system_error("compiler: bad cell or free variable index");
        if (index < ncells) return cell_offset[(size_t)index];
        return (int)nlocals + extra_cells + (index - (int)ncells);
    };

    /* The prefix: free variables, cells, and the start of a generator. */
    std::vector<Instr> prefix;
    Loc ploc{u.firstlineno, -1, u.firstlineno, -1};
    auto pre = [&](int op, int arg) {
        Instr in;
        in.opcode = op;
        in.oparg = arg;
        in.loc = ploc;
        prefix.push_back(in);
    };
    if (nfree > 0) pre(COPY_FREE_VARS, (int)nfree);
    // MAKE_CELL receives its final slot here; is_deref_op leaves it out, so it is not translated a
    // second time below.
    for (Tal_ssize_t i = 0; i < ncells; i++) pre(MAKE_CELL, cell_offset[(size_t)i]);
    if (u.flags & (TAL_CO_GENERATOR | TAL_CO_COROUTINE | TAL_CO_ASYNC_GENERATOR)) {
        pre(RETURN_GENERATOR, 0);
        pre(POP_TOP, 0);
    }
    // The prefix goes in before the depth and the jump sizes are computed, so that both account
    // for it.
    cfg.entry->instrs.insert(cfg.entry->instrs.begin(), prefix.begin(), prefix.end());

    // Needs the SETUP and POP_BLOCK instructions, which the loop further down turns into NOPs.
    cfg.label_exception_targets();
    cfg.mark_reachable();
    for (auto &bp : cfg.blocks) {
        // Unreachable blocks are emptied rather than unlinked, so the chain of next pointers stays
        // whole.
        if (!bp->visited && !bp->keep) bp->instrs.clear();
    }
    int maxdepth = cfg.stack_depth();

    for (auto &bp : cfg.blocks) {
        for (Instr &in : bp->instrs) {
            switch (in.opcode) {
            case SETUP_FINALLY:
            case SETUP_CLEANUP:
            case SETUP_WITH:
            case POP_BLOCK:
                in.opcode = NOP;
                in.oparg = 0;
                // The target must be cleared, because the layout below takes an instruction with a
                // target for a jump.
                in.target = nullptr;
                break;
            case LOAD_CLOSURE_PSEUDO:
                in.opcode = LOAD_CLOSURE;
                break;
            case STORE_FAST_MAYBE_NULL_PSEUDO:
                in.opcode = STORE_FAST_MAYBE_NULL;
                break;
            default:
                break;
            }
            // Comes after the switch so that a LOAD_CLOSURE just made from its pseudo form is
            // translated too.
            if (is_deref_op(in.opcode)) in.oparg = deref_offset(in.oparg);
        }
    }
    cfg.propagate_line_numbers();
    cfg.remove_nops();

    /* Jumps: direction from the layout; backward conditional jumps become
       a forward jump around a backward one. */
    {
        // For now offset holds a block's position in the chain, enough to tell directions; the
        // sizing rounds replace it with real code offsets.
        int pos = 0;
        for (BasicBlock *b = cfg.entry; b != nullptr; b = b->next) b->offset = pos++;
        for (BasicBlock *b = cfg.entry; b != nullptr; b = b->next) {
            Instr *last = b->last();
            if (last == nullptr || last->target == nullptr) continue;
            // Equality counts as backward: a block that jumps to itself returns to its own start.
            bool backward = last->target->offset <= b->offset;
            if (opcode_is_unconditional_jump(last->opcode)) {
                last->opcode = backward ? JUMP_BACKWARD : JUMP_FORWARD;
                continue;
            }
            if (!backward) continue;
            int inverted = invert_jump(last->opcode);
            if (inverted < 0) {
                system_error(strformat("compiler: %s may only jump forward", opcode_name(last->opcode)));
            }
            BasicBlock *after = b->next;
            BasicBlock *jb = cfg.new_block();
            // Copying the whole instruction keeps the location, handler and target, so the added
            // jump stays in the same exception range. POP_JUMP_IF_TRUE to a loop head becomes
            // POP_JUMP_IF_FALSE to the next block, followed by JUMP_BACKWARD to the head.
            Instr j = *last;
            j.opcode = JUMP_BACKWARD;
            j.oparg = 0;
            jb->instrs.push_back(j);
            jb->next = after;
            b->next = jb;
            last->opcode = inverted;
            last->target = after;
            if (after == nullptr) system_error("compiler: conditional jump at the end of the code");
            // Steps over the new block, whose jump already has its direction.
            b = jb;
        }
    }

    /* Sizes and offsets until every jump argument fits its prefixes. */
    for (int round = 0; round < 100; round++) {
        // A longer argument may need another prefix, which moves the code behind it and can
        // lengthen other jumps, hence the repetition. A round without changes leaves block offsets
        // and sizes in agreement, and the tables rely on that.
        int pos = 0;
        for (BasicBlock *b = cfg.entry; b != nullptr; b = b->next) {
            b->offset = pos;
            for (Instr &in : b->instrs) pos += instr_size(in);
        }
        bool changed = false;
        for (BasicBlock *b = cfg.entry; b != nullptr; b = b->next) {
            int at = b->offset;
            for (Instr &in : b->instrs) {
                // Taken before oparg changes, so that at keeps matching the block offsets of this
                // round.
                int size = instr_size(in);
                if (in.target != nullptr) {
                    int after = at + size;
                    // Distances count from the unit after the jump. A one-unit backward jump at 20
                    // to offset 5 gets 21 - 5 = 16.
                    int arg = in.opcode == JUMP_BACKWARD ? after - in.target->offset : in.target->offset - after;
                    if (arg < 0) system_error(strformat("compiler: bad jump in %s", opcode_name(in.opcode)));
                    if (arg != in.oparg) {
                        in.oparg = arg;
                        changed = true;
                    }
                }
                at += size;
            }
        }
        if (!changed) break;
    }

    /* Code units, line table, exception table. */
    std::string code;
    LineWriter lines{std::string(), u.firstlineno};
    std::string excepts;
    Loc run_loc;
    int run_units = 0;
    const BasicBlock *cur_handler = nullptr;
    int handler_start = 0;
    int at = 0;
    for (BasicBlock *b = cfg.entry; b != nullptr; b = b->next) {
        for (Instr &in : b->instrs) {
            if (!opcode_valid(in.opcode) || opcode_is_pseudo(in.opcode)) {
                system_error(strformat("compiler: opcode %d cannot be assembled", in.opcode));
            }
            int size = instr_size(in);
            unsigned int arg = opcode_has_arg(in.opcode) ? (unsigned int)in.oparg : 0;
            // Prefixes carry the higher bytes, highest first: 0x12345 is written as 01, 23 and
            // then 45 with the instruction itself. Each unit adds two bytes to code but one to at.
            for (int k = size - 1; k > 0; k--) {
                code += (char)EXTENDED_ARG;
                code += (char)((arg >> (8 * k)) & 0xFF);
            }
            code += (char)in.opcode;
            code += (char)(arg & 0xFF);
            // Neighbours with equal locations share a run, even across blocks; the run is written
            // once the location changes.
            if (run_units > 0 && same_loc(run_loc, in.loc)) {
                run_units += size;
            } else {
                if (run_units > 0) lines.run(run_loc, run_units);
                run_loc = in.loc;
                run_units = size;
            }
            // A range closes where the handler changes. Since at still points at the first prefix
            // of this instruction, its prefixes fall under the new handler.
            if (in.handler != cur_handler) {
                if (cur_handler != nullptr) except_entry(excepts, handler_start, at, cur_handler);
                cur_handler = in.handler;
                handler_start = at;
            }
            at += size;
        }
    }
    // The last run and the last handler range have no following instruction to close them, so they
    // are written here.
    if (run_units > 0) lines.run(run_loc, run_units);
    if (cur_handler != nullptr) except_entry(excepts, handler_start, at, cur_handler);
    lines.out += '\0';

    /* The names and kinds of localsplus. */
    std::vector<TalObject *> lp_names;
    std::string lp_kinds;
    int argcount = u.argcount, kwonly = u.kwonlyargcount, posonly = u.posonlyargcount;
    for (Tal_ssize_t i = 0; i < nlocals; i++) {
        lp_names.push_back(TalList_GET_ITEM(u.varnames.get(), i));
        unsigned char k = TAL_CO_FAST_LOCAL;
        // Relies on varnames being ordered as positional, keyword-only, *args, **kwargs, other
        // locals, with argcount including the positional-only ones. For f(a, /, b, *args, c, **kw)
        // the order is a, b, c, args, kw: args has extra 0 and kw has extra 1.
        if (i < posonly) {
            k |= TAL_CO_FAST_ARG_POS;
        } else if (i < argcount) {
            k |= TAL_CO_FAST_ARG_POS | TAL_CO_FAST_ARG_KW;
        } else if (i < argcount + kwonly) {
            k |= TAL_CO_FAST_ARG_KW;
        } else {
            int extra = (int)i - argcount - kwonly;
            if ((u.flags & TAL_CO_VARARGS) && extra == 0) {
                k |= TAL_CO_FAST_ARG_VAR | TAL_CO_FAST_ARG_POS;
            } else if ((u.flags & TAL_CO_VARKEYWORDS) && extra == ((u.flags & TAL_CO_VARARGS) ? 1 : 0)) {
                k |= TAL_CO_FAST_ARG_VAR | TAL_CO_FAST_ARG_KW;
            }
        }
        // The hidden vector may be shorter than the locals; those past its end are not hidden.
        if ((size_t)i < u.hidden.size() && u.hidden[(size_t)i]) k |= TAL_CO_FAST_HIDDEN;
        lp_kinds += (char)k;
    }
    for (Tal_ssize_t i = 0; i < ncells; i++) {
        int off = cell_offset[(size_t)i];
        if (off < nlocals) {
            // A shared slot keeps its local and argument bits and gains the cell bit, without a
            // second name.
            lp_kinds[(size_t)off] = (char)((unsigned char)lp_kinds[(size_t)off] | TAL_CO_FAST_CELL);
        } else {
            // Appending in cellvars order must match the numbering of extra_cells above, or names
            // and slots would drift apart.
            lp_names.push_back(TalList_GET_ITEM(u.cellvars.get(), i));
            lp_kinds += (char)TAL_CO_FAST_CELL;
        }
    }
    for (Tal_ssize_t i = 0; i < nfree; i++) {
        lp_names.push_back(TalList_GET_ITEM(u.freevars.get(), i));
        lp_kinds += (char)TAL_CO_FAST_FREE;
    }

    int flags = u.flags;
    if (ncells == 0 && nfree == 0) flags |= TAL_CO_NOFREE;
    // These Refs keep the objects alive while con holds bare pointers to them, so they must
    // outlast the call to _TalCode_New.
    Ref code_bytes = owned(TalBytes_FromStringAndSize(code.data(), (Tal_ssize_t)code.size()));
    Ref linetable = owned(TalBytes_FromStringAndSize(lines.out.data(), (Tal_ssize_t)lines.out.size()));
    Ref exctable = owned(TalBytes_FromStringAndSize(excepts.data(), (Tal_ssize_t)excepts.size()));
    Ref consts = owned(TalList_AsTuple(u.consts.get()));
    Ref names = owned(TalList_AsTuple(u.names.get()));
    Ref lpnames = owned(_TalTuple_FromArray(lp_names.data(), (Tal_ssize_t)lp_names.size()));
    Ref lpkinds = owned(TalBytes_FromStringAndSize(lp_kinds.data(), (Tal_ssize_t)lp_kinds.size()));

    _TalCodeConstructor con = {};
    con.filename = filename;
    con.name = u.name.get();
    con.qualname = u.qualname ? u.qualname.get() : u.name.get();
    con.flags = flags;
    con.code = code_bytes.get();
    con.firstlineno = u.firstlineno;
    con.linetable = linetable.get();
    con.consts = consts.get();
    con.names = names.get();
    con.localsplusnames = lpnames.get();
    con.localspluskinds = lpkinds.get();
    con.argcount = argcount;
    con.posonlyargcount = posonly;
    con.kwonlyargcount = kwonly;
    con.stacksize = maxdepth;
    con.exceptiontable = exctable.get();
    return check((TalObject *)_TalCode_New(&con));
}

}  // namespace talc
