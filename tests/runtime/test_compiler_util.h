/* Helpers of the compiler tests: compiling snippets, reading listings of
   the compiler's disassembler, and formatting SyntaxErrors. */
#ifndef TALVO_TESTS_COMPILER_UTIL_H
#define TALVO_TESTS_COMPILER_UTIL_H

#include "support.h"
/* The instruction set is the contract between the compiler and the VM;
   tests of generated code read it from the runtime sources. */
#include "../../runtime/src/internal/opcodes.h"
#include <sstream>
#include <string>
#include <vector>

/* Internal entry points of the compiler (exported for tools and tests). */
extern "C" {
TalObject *_TalCompile_Source(const char *source, TalObject *filename, int start, TalCompilerFlags *flags,
                              int optimize);
TalObject *_TalCompile_Disassemble(TalObject *code);
TalObject *_TalCompile_CleanDoc(TalObject *doc);
TalObject *_TalInstructionSequence_New(void);
TalObject *_TalCompile_OptimizeCfg(TalObject *instructions, TalObject *consts, int nlocals);
typedef struct {
    TalObject *u_name;
    TalObject *u_qualname;
    TalObject *u_consts;
    TalObject *u_names;
    TalObject *u_varnames;
    TalObject *u_cellvars;
    TalObject *u_freevars;
    TalObject *u_fasthidden;
    Tal_ssize_t u_argcount;
    Tal_ssize_t u_posonlyargcount;
    Tal_ssize_t u_kwonlyargcount;
    int u_firstlineno;
} _TalCompile_CodeUnitMetadata;
TalObject *_TalCompile_Assemble(_TalCompile_CodeUnitMetadata *umd, TalObject *filename, TalObject *instructions);
int _TalCode_InitTypes(void);
}

namespace compiler_test {

using talvo_test::Ref;

inline Ref compile_with(const char *src, int start, int optimize, TalCompilerFlags *flags = nullptr) {
    Ref fn(TalUnicode_FromString("t.tv"));
    return Ref(_TalCompile_Source(src, fn.get(), start, flags, optimize));
}

/* A code object; a failure of the test when the source does not compile. */
inline Ref compile_ok(const char *src, int start = Tal_file_input, int optimize = 0) {
    Ref co = compile_with(src, start, optimize);
    if (!co) ADD_FAILURE() << "compiling " << src << ": " << talvo_test::TakeError();
    return co;
}

/* "Class: message @ line:offset", or "compiled" when there was no error. */
inline std::string compile_error(const char *src, int start = Tal_file_input) {
    Ref co = compile_with(src, start, 0);
    if (co) return "compiled";
    Ref exc(TalErr_GetRaisedException());
    if (!exc) return "no exception";
    auto attr = [&](const char *name) {
        Ref v(TalObject_GetAttrString(exc.get(), name));
        if (!v) {
            TalErr_Clear();
            return std::string("?");
        }
        return talvo_test::Text(Ref(TalObject_Str(v.get())).get());
    };
    return std::string(_TalType_Name(Tal_TYPE(exc.get()))) + ": " + attr("msg") + " @ " + attr("lineno") + ":" +
           attr("offset");
}

/* The code object named name among the constants of co (depth first), or
   co itself when name is NULL. Borrowed. */
inline TalObject *find_code(TalObject *co, const char *name) {
    if (co == nullptr) return nullptr;
    if (name == nullptr) return co;
    TalObject *consts = ((TalCodeObject *)co)->co_consts;
    for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(consts); i++) {
        TalObject *c = TalTuple_GET_ITEM(consts, i);
        if (!TalCode_Check(c)) continue;
        if (TalUnicode_EqualToUTF8(((TalCodeObject *)c)->co_name, name)) return c;
        if (TalObject *inner = find_code(c, name)) return inner;
    }
    return nullptr;
}

inline std::vector<std::string> listing_lines(TalObject *code) {
    std::vector<std::string> out;
    if (code == nullptr) return out;
    Ref dis(_TalCompile_Disassemble(code));
    std::istringstream in(talvo_test::Text(dis.get()));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) break; /* nested code objects follow */
        out.push_back(line);
    }
    return out;
}

/* The instructions of one code object: "OPNAME arg (detail)". */
inline std::vector<std::string> listing_ops(TalObject *code, const char *name = nullptr) {
    std::vector<std::string> out;
    for (const std::string &l : listing_lines(find_code(code, name))) {
        if (l == "ExceptionTable:") break;
        out.push_back(l.size() > 16 ? l.substr(16) : l);
    }
    return out;
}

/* The exception table entries: "start to end -> target [depth][ lasti]". */
inline std::vector<std::string> exception_entries(TalObject *code, const char *name = nullptr) {
    std::vector<std::string> out;
    bool in_table = false;
    for (const std::string &l : listing_lines(find_code(code, name))) {
        if (l == "ExceptionTable:") {
            in_table = true;
        } else if (in_table) {
            out.push_back(l.substr(2));
        }
    }
    return out;
}

}  // namespace compiler_test

#endif
