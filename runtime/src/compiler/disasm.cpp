/* A listing of code objects for tests and debugging: one line per
   instruction (EXTENDED_ARG prefixes folded into it), the exception table,
   then the code objects among the constants. Part of libtalvo3.14.

   Line layout: columns 0-4 the source line when it changes, 6-7 ">>"
   on jump targets, 9-13 the offset in bytes, then from column 16 the
   opcode name, its argument and a readable form of it. */
#include "compiler/instr.h"
#include "internal/compile.h"
#include <set>
#include <string>

namespace {

using talc::strformat;

// Renders a code object as text by walking its 16-bit code units twice: once to collect the
// offsets that jumps and exception handlers lead to, once to print the lines with those offsets
// marked. Arguments are decoded through the name, constant and local tables of the same code
// object, with "?" for many values that have no readable form. Code objects found directly among
// the constants are listed after their parent, depth first. The text grows in one string that is
// passed down the recursion.
std::string text_of(TalObject *o) {
    if (o == nullptr) return "?";
    if (TalCode_Check(o)) {
        return strformat("<code %s>", TalUnicode_AsUTF8(((TalCodeObject *)o)->co_name));
    }
    TalObject *r = TalObject_Repr(o);
    if (r == nullptr) {
        TalErr_Clear();
        return "?";
    }
    // The text is copied before the release below, because the UTF-8 buffer belongs to r.
    std::string s = TalUnicode_AsUTF8(r) != nullptr ? TalUnicode_AsUTF8(r) : "?";
    Tal_DECREF(r);
    return s;
}

std::string str_of(TalObject *tuple, int i) {
    if (tuple == nullptr || i < 0 || i >= TalTuple_GET_SIZE(tuple)) return "?";
    const char *s = TalUnicode_AsUTF8(TalTuple_GET_ITEM(tuple, i));
    return s != nullptr ? s : "?";
}

// The table is indexed by the operator number, so its order must follow the TAL_NB numbering. A
// null result marks an in-place operator; the caller then looks up the plain one and adds "=".
const char *binop_symbol(int arg) {
    static const char *const symbols[] = {"+", "&", "//", "<<", "@", "*", "%", "|", "**", ">>", "-", "/", "^"};
    if (arg >= 0 && arg <= TAL_NB_XOR) return symbols[arg];
    if (arg >= TAL_NB_INPLACE_ADD && arg <= TAL_NB_INPLACE_XOR) return nullptr;
    return "?";
}

// next_offset is the byte offset just after the instruction, the base for relative jumps. An empty
// result means that the bare number is printed without a readable form.
std::string detail(TalCodeObject *co, int op, int arg, int next_offset) {
    switch (op) {
    case LOAD_CONST:
        return arg < TalTuple_GET_SIZE(co->co_consts) ? text_of(TalTuple_GET_ITEM(co->co_consts, arg)) : "?";
    case LOAD_NAME:
    case STORE_NAME:
    case DELETE_NAME:
    case STORE_GLOBAL:
    case DELETE_GLOBAL:
    case STORE_ATTR:
    case DELETE_ATTR:
    case IMPORT_NAME:
    case IMPORT_FROM:
    case LOAD_FROM_DICT_OR_GLOBALS:
        return str_of(co->co_names, arg);
    case LOAD_GLOBAL:
        // The low bit is a flag and the rest is the name index: argument 7 is name 3 with " +
        // NULL".
        return str_of(co->co_names, arg >> 1) + ((arg & 1) ? " + NULL" : "");
    case LOAD_ATTR:
        return str_of(co->co_names, arg >> 1) + ((arg & 1) ? " + NULL|self" : "");
    // Two flag bits sit below the index here: argument 11 is name 2 with both flags set.
    case LOAD_SUPER_ATTR:
        return str_of(co->co_names, arg >> 2) + ((arg & 1) ? " + NULL|self" : "") +
               ((arg & 2) ? " (two args)" : "");
    case LOAD_FAST:
    case STORE_FAST:
    case DELETE_FAST:
    case LOAD_FAST_AND_CLEAR:
    case STORE_FAST_MAYBE_NULL:
    case LOAD_DEREF:
    case STORE_DEREF:
    case DELETE_DEREF:
    case LOAD_CLOSURE:
    case MAKE_CELL:
    case LOAD_FROM_DICT_OR_DEREF:
        // Plain locals, cells and free variables share one index space, so a single table serves
        // this whole group.
        return str_of(co->co_localsplusnames, arg);
    case COMPARE_OP: {
        static const char *const ops[] = {"<", "<=", "==", "!=", ">", ">="};
        // The operator sits above bit 4, and bit 4 asks for a bool result. Argument 88 is 2 * 32 +
        // 16 + 8, which reads "== bool"; the low four bits are not shown.
        int cmp = arg >> 5;
        return std::string(cmp >= 0 && cmp < 6 ? ops[cmp] : "?") + ((arg & 16) ? " bool" : "");
    }
    case CONTAINS_OP:
        return arg ? "not in" : "in";
    case IS_OP:
        return arg ? "is not" : "is";
    case BINARY_OP: {
        const char *s = binop_symbol(arg);
        if (s != nullptr) return s;
        // Subtracting the first in-place number gives the plain operator, so TAL_NB_INPLACE_ADD
        // maps to index 0 and prints "+=".
        return std::string(binop_symbol(arg - TAL_NB_INPLACE_ADD)) + "=";
    }
    case JUMP_FORWARD:
    case POP_JUMP_IF_FALSE:
    case POP_JUMP_IF_TRUE:
    case POP_JUMP_IF_NONE:
    case POP_JUMP_IF_NOT_NONE:
    case FOR_ITER:
    case SEND:
        // Arguments count 2-byte units from the next instruction: a jump at offset 10 with
        // argument 3 leads to 12 + 6 = 18.
        return strformat("to %d", next_offset + 2 * arg);
    case JUMP_BACKWARD:
        return strformat("to %d", next_offset - 2 * arg);
    case CALL_INTRINSIC_1: {
        static const char *const names[] = {
            "INVALID",        "PRINT",          "IMPORT_STAR",  "STOPITERATION_ERROR",
            "ASYNC_GEN_WRAP", "UNARY_POSITIVE", "LIST_TO_TUPLE"};
        return arg >= 0 && arg < 7 ? names[arg] : "?";
    }
    case CALL_INTRINSIC_2: {
        static const char *const names[] = {"INVALID", "PREP_RERAISE_STAR", "SET_FUNCTION_TYPE_PARAMS"};
        return arg >= 0 && arg < 3 ? names[arg] : "?";
    }
    case LOAD_SPECIAL: {
        static const char *const names[] = {"__enter__", "__exit__", "__aenter__", "__aexit__"};
        return arg >= 0 && arg < 4 ? names[arg] : "?";
    }
    case CONVERT_VALUE: {
        static const char *const names[] = {"?", "str", "repr", "ascii"};
        return arg >= 1 && arg <= 3 ? names[arg] : "?";
    }
    case SET_FUNCTION_ATTRIBUTE: {
        switch (arg) {
        case 1:
            return "defaults";
        case 2:
            return "kwdefaults";
        case 4:
            return "annotations";
        case 8:
            return "closure";
        case 16:
            return "annotate";
        default:
            return "?";
        }
    }
    default:
        return "";
    }
}

// Reads six bits per byte, high bits first, for as long as bit 64 is set: the bytes 65 and 5 give
// 1 * 64 + 5 = 69. p moves past the bytes read, so successive calls walk the table, and a number
// cut off by the end yields what was read so far.
int read_except_varint(const uint8_t *&p, const uint8_t *end) {
    int v = 0;
    while (p < end) {
        int b = *p++;
        v = (v << 6) | (b & 63);
        if (!(b & 64)) break;
    }
    return v;
}

void disassemble_one(TalCodeObject *co, std::string &out) {
    const uint16_t *code = _TalCode_CODE(co);
    Tal_ssize_t n = Tal_SIZE(co);
    /* Jump targets, for the ">>" marks. */
    std::set<int> targets;
    int ext = 0, start = 0;
    for (Tal_ssize_t i = 0; i < n; i++) {
        int op = code[i] & 0xFF, arg = (code[i] >> 8) | ext;
        if (op == EXTENDED_ARG) {
            // Each prefix shifts what came before by eight bits: a prefix of 1 followed by an
            // argument of 5 gives 261.
            ext = arg << 8;
            continue;
        }
        ext = 0;
        int next = (int)(i + 1) * 2;
        if (op == JUMP_BACKWARD) targets.insert(next - 2 * arg);
        if (op == JUMP_FORWARD || op == POP_JUMP_IF_FALSE || op == POP_JUMP_IF_TRUE || op == POP_JUMP_IF_NONE ||
            op == POP_JUMP_IF_NOT_NONE || op == FOR_ITER || op == SEND) {
            targets.insert(next + 2 * arg);
        }
    }
    const uint8_t *et = (const uint8_t *)TalBytes_AsString(co->co_exceptiontable);
    const uint8_t *et_end = et + TalBytes_GET_SIZE(co->co_exceptiontable);
    for (const uint8_t *p = et; p < et_end;) {
        read_except_varint(p, et_end);
        read_except_varint(p, et_end);
        // An entry is four numbers: start, length, target and depth with a flag. They must be read
        // in this order even though only the third matters here.
        targets.insert(2 * read_except_varint(p, et_end));
        read_except_varint(p, et_end);
    }
    // Differs from the -1 of an instruction without a line, so a first instruction of that kind
    // still prints "--".
    int last_line = -2;
    ext = 0;
    start = 0;
    for (Tal_ssize_t i = 0; i < n; i++) {
        int op = code[i] & 0xFF, arg = (code[i] >> 8) | ext;
        if (op == EXTENDED_ARG) {
            // Later prefixes find ext already set and leave start at the first one.
            if (ext == 0) start = (int)i;
            ext = arg << 8;
            continue;
        }
        // The line carries the offset of the first prefix, since that is where a jump to the
        // instruction has to land.
        int first = ext != 0 ? start : (int)i;
        ext = 0;
        int line = TalCode_Addr2Line(co, first * 2);
        std::string line_text = line != last_line ? (line >= 0 ? strformat("%d", line) : "--") : "";
        last_line = line;
        const char *name = talc::opcode_name(op);
        std::string rest = name != nullptr ? name : strformat("<%d>", op);
        if (talc::opcode_has_arg(op)) {
            rest += strformat(" %d", arg);
            std::string d = detail(co, op, arg, (int)(i + 1) * 2);
            if (!d.empty()) rest += " (" + d + ")";
        }
        out += strformat("%5s %2s %5d  %s\n", line_text.c_str(), targets.count(first * 2) ? ">>" : "", first * 2,
                         rest.c_str());
    }
    if (et < et_end) {
        out += "ExceptionTable:\n";
        for (const uint8_t *p = et; p < et_end;) {
            int s = read_except_varint(p, et_end);
            int len = read_except_varint(p, et_end);
            int target = read_except_varint(p, et_end);
            int dl = read_except_varint(p, et_end);
            // The end is the offset just past the range, and the last number holds the depth above
            // a flag bit: 4, 3, 10, 5 prints "8 to 14 -> 20 [2] lasti".
            out += strformat("  %d to %d -> %d [%d]%s\n", 2 * s, 2 * (s + len), 2 * target, dl >> 1,
                             (dl & 1) ? " lasti" : "");
        }
    }
}

void disassemble_all(TalCodeObject *co, std::string &out, bool header) {
    if (header) out += strformat("\nDisassembly of <code %s>:\n", TalUnicode_AsUTF8(co->co_name));
    disassemble_one(co, out);
    for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(co->co_consts); i++) {
        TalObject *c = TalTuple_GET_ITEM(co->co_consts, i);
        if (TalCode_Check(c)) disassemble_all((TalCodeObject *)c, out, true);
    }
}

}  // namespace

extern "C" TalObject *_TalCompile_Disassemble(TalObject *code) {
    if (code == nullptr || !TalCode_Check(code)) {
        TalErr_SetString(TalExc_TypeError, "expected a code object");
        return nullptr;
    }
    try {
        std::string out;
        disassemble_all((TalCodeObject *)code, out, false);
        return TalUnicode_FromStringAndSize(out.data(), (Tal_ssize_t)out.size());
    } catch (...) {
        return TalErr_NoMemory();
    }
}
