/* The entry points of the compiler: source text through the tokenizer,
   parser, symbol table, code generation and assembler to a code object,
   with SyntaxError objects built from the failures of any stage; and the
   single stages for tools (OptimizeCfg, Assemble, CleanDoc). Part of
   libtalvo3.14. */
#include "compiler/codegen.h"
#include "compiler/parser.h"
#include "internal/compile.h"
#include <cstring>
#include <new>

namespace talc {

// Turns source text into a code object and offers single compiler stages to C callers. The text is
// decoded, tokenized and parsed into a tree, which feeds the symbol table and then the code
// generator, unless the caller asked for the tree alone. Failures inside the stages unwind as C++
// exceptions to the function that opened the try block, which sets the error indicator and returns
// NULL. The tool entries that take an instruction sequence work on a copy of it, so the caller's
// object keeps its contents.
InstrSeq *instrseq_data(TalObject *op);
TalObject *tree_from_mod(Mod *mod);
TalObject *instrseq_wrap(const InstrSeq &seq);

namespace {

TalObject *error_class(ErrorClass cls) {
    switch (cls) {
    case ErrorClass::Indentation:
        return TalExc_IndentationError;
    case ErrorClass::Tab:
        return TalExc_TabError;
    case ErrorClass::IncompleteInput:
        return TalExc_IncompleteInputError;
    default:
        return TalExc_SyntaxError;
    }
}

// Gives a new reference in both cases, which the N slots of the Tal_BuildValue call below take
// over.
TalObject *int_or_none(int v) { return v < 0 ? Tal_NewRef(Tal_None) : TalLong_FromLong(v); }

/* Sets the SyntaxError (or subclass) of a failure. */
void raise_syntax_error(const SyntaxFailure &f, const Source *src, TalObject *filename) {
    TalObject *type = error_class(f.cls);
    Ref msg = Ref(TalUnicode_FromStringAndSize(f.msg.data(), (Tal_ssize_t)f.msg.size()));
    // The failed call has left its own error set, and that one is reported instead of the syntax
    // error.
    if (!msg) return;
    Ref text;
    // There is no line to show when decoding failed (src is null), when the failure has no
    // location, or when its line lies past the last one.
    if (src != nullptr && f.loc.lineno >= 1 && (size_t)f.loc.lineno <= src->line_starts.size()) {
        std::string line = src->line(f.loc.lineno);
        text.reset(TalUnicode_DecodeUTF8(line.data(), (Tal_ssize_t)line.size(), "replace"));
    }
    // Covers both a missing line and a failed decode; the clear drops the error of the latter so
    // that it is not pending during the calls below.
    if (!text) {
        TalErr_Clear();
        text.reset(Tal_NewRef(Tal_None));
    }
    bool has = f.loc.lineno >= 0;
    // A missing end falls back to the start, which makes the range a single point.
    int end_line = f.loc.end_lineno >= 0 ? f.loc.end_lineno : f.loc.lineno;
    int end_col = f.loc.end_col >= 0 ? f.loc.end_col : f.loc.col;
    Ref info(
        Tal_BuildValue("(ONNONN)", filename != nullptr ? filename : Tal_None, int_or_none(has ? f.loc.lineno : -1),
                       int_or_none(has && f.loc.col >= 0 ? f.loc.col + 1 : -1), text.get(),
                       int_or_none(has ? end_line : -1), int_or_none(has && end_col >= 0 ? end_col + 1 : -1)));
    if (!info) return;
    Ref args(TalTuple_Pack(2, msg.get(), info.get()));
    if (!args) return;
    Ref exc(TalObject_Call(type, args.get(), nullptr));
    if (!exc) return;
    TalErr_SetObject(type, exc.get());
}

// Decides whether more input could have completed the program. If the tokenizer failed, the
// failure must carry the tokenizer's own message and be one of three kinds: something never
// closed, an open triple-quoted string, or an unexpected end. Otherwise it has to lie on or after
// the line of the final token, and that token must be the end marker.
bool at_end_of_input(const SyntaxFailure &f, const Tokens &toks) {
    if (toks.toks.empty()) return false;
    const Token &last = toks.toks.back();
    if (toks.failed) {
        return f.msg == toks.error.msg && (f.msg.find("was never closed") != std::string::npos ||
                                           f.msg.compare(0, 26, "unterminated triple-quoted") == 0 ||
                                           f.msg == "unexpected EOF while parsing");
    }
    return f.loc.lineno >= last.loc.lineno && last.type == T::ENDMARKER;
}

/* The optimisation level the interpreter runs with (sys.flags.optimize). */
int default_optimize() {
    TalObject *sys_flags = TalSys_GetObject("flags");
    if (sys_flags == nullptr) {
        TalErr_Clear();
        return 0;
    }
    TalObject *value = nullptr;
    // Zero means a missing attribute and a negative result an error. Both fall back to level 0
    // with the indicator cleared, so an odd sys.flags cannot fail a compilation.
    if (TalObject_GetOptionalAttrString(sys_flags, "optimize", &value) <= 0) {
        TalErr_Clear();
        return 0;
    }
    long v = TalLong_AsLong(value);
    Tal_DECREF(value);
    // A failed conversion gives -1, so this test catches it together with real negative values.
    if (v < 0) {
        TalErr_Clear();
        return 0;
    }
    return (int)v;
}

// Each stage reports trouble by throwing; the handlers at the end translate the exception and
// share the final return of NULL. A negative optimize means the interpreter's own level.
TalObject *compile_source(const char *bytes, size_t len, TalObject *filename, int start, TalCompilerFlags *flags,
                          int optimize) {
    int cf = flags != nullptr ? flags->cf_flags : 0;
    if (optimize < 0) optimize = default_optimize();
    if (start != Tal_file_input && start != Tal_eval_input && start != Tal_single_input) {
        TalErr_SetString(TalExc_ValueError, "compile() mode must be 'exec', 'eval' or 'single'");
        return nullptr;
    }
    // These live outside the try block because the handlers read them: the source for the
    // offending line, the tokens for the end-of-input test.
    Source src;
    Tokens toks;
    bool have_source = false;
    try {
        decode_source(bytes, len, (cf & TalCF_IGNORE_COOKIE) != 0, src);
        // Until this point src may be half filled, so a decoding failure is reported with a null
        // source and no text line.
        have_source = true;
        tokenize(src, toks);
        // The tree is built with this arena, so whatever is returned must be finished before the
        // block ends; both return statements compute their result first.
        Arena arena;
        Mod *mod = parse_tokens(src, toks, arena, filename, start, cf);
        if (cf & TalCF_ONLY_AST) {
            return tree_from_mod(mod);
        }
        SymbolTable st(src, arena, filename, cf);
        st.build(mod);
        CompileOptions opts{filename, optimize, cf, start == Tal_single_input};
        CodeGen cg(src, arena, st, opts);
        return cg.compile_module(mod);
    } catch (SyntaxFailure &f) {
        if ((cf & TalCF_ALLOW_INCOMPLETE_INPUT) && have_source && at_end_of_input(f, toks)) {
            SyntaxFailure incomplete{ErrorClass::IncompleteInput, "incomplete input", f.loc};
            raise_syntax_error(incomplete, &src, filename);
        } else {
            raise_syntax_error(f, have_source ? &src : nullptr, filename);
        }
    } catch (PendingFailure &) {
        // Returning NULL with no error set would break the calling convention, so a SystemError
        // fills the gap.
        if (!TalErr_Occurred()) TalErr_SetString(TalExc_SystemError, "compiler failed without an error");
    } catch (std::bad_alloc &) {
        TalErr_NoMemory();
    } catch (...) {
        TalErr_SetString(TalExc_SystemError, "compiler: unexpected internal failure");
    }
    return nullptr;
}

/* A metadata dict {item: index} as a list in index order; a list (the
   constants, which may compare equal to each other) as it is. */
TalObject *dict_to_list(TalObject *dict, const char *what) {
    // The slice is a new list, so later edits do not reach the caller's list.
    if (dict != nullptr && TalList_Check(dict)) return TalList_GetSlice(dict, 0, TalList_GET_SIZE(dict));
    if (dict == nullptr || !TalDict_Check(dict)) {
        TalErr_Format(TalExc_TypeError, "assemble: %s must be a dict", what);
        return nullptr;
    }
    Tal_ssize_t n = TalDict_Size(dict);
    TalObject *list = TalList_New(n);
    if (list == nullptr) return nullptr;
    for (Tal_ssize_t i = 0; i < n; i++) TalList_SET_ITEM(list, i, nullptr);
    Tal_ssize_t pos = 0;
    TalObject *key, *value;
    while (TalDict_Next(dict, &pos, &key, &value)) {
        Tal_ssize_t idx = TalLong_AsSsize_t(value);
        // With n entries, refusing indexes out of range and slots already taken leaves no slot
        // empty: {"a": 1, "b": 0} gives ["b", "a"], while {"a": 0, "b": 0} fails. A value that
        // cannot be converted gives -1 with an error set, and that error is kept.
        if (idx < 0 || idx >= n || TalList_GET_ITEM(list, idx) != nullptr) {
            if (!TalErr_Occurred()) TalErr_Format(TalExc_ValueError, "assemble: bad index in %s", what);
            Tal_DECREF(list);
            return nullptr;
        }
        // The dict only lends its keys, so the list needs a reference of its own.
        TalList_SET_ITEM(list, idx, Tal_NewRef(key));
    }
    return list;
}

}  // namespace
}  // namespace talc

using namespace talc;

extern "C" TalObject *_TalCompile_Source(const char *source_utf8, TalObject *filename, int start,
                                         TalCompilerFlags *flags, int optimize) {
    if (source_utf8 == nullptr || filename == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    // The length runs to the terminating NUL, so the text ends at the first zero byte.
    return compile_source(source_utf8, strlen(source_utf8), filename, start, flags, optimize);
}

extern "C" TalObject *Tal_CompileStringObject(const char *str, TalObject *filename, int start,
                                              TalCompilerFlags *flags, int optimize) {
    return _TalCompile_Source(str, filename, start, flags, optimize);
}

extern "C" TalObject *Tal_CompileStringExFlags(const char *str, const char *filename, int start,
                                               TalCompilerFlags *flags, int optimize) {
    TalObject *fn = TalUnicode_DecodeFSDefault(filename != nullptr ? filename : "<string>");
    if (fn == nullptr) return nullptr;
    TalObject *co = _TalCompile_Source(str, fn, start, flags, optimize);
    Tal_DECREF(fn);
    return co;
}

extern "C" TalObject *_TalCompile_CleanDoc(TalObject *doc) {
    if (doc == nullptr || !TalUnicode_Check(doc)) {
        TalErr_SetString(TalExc_TypeError, "cleandoc() argument must be str");
        return nullptr;
    }
    try {
        return clean_doc(doc);
    } catch (PendingFailure &) {
        return nullptr;
    } catch (...) {
        TalErr_NoMemory();
        return nullptr;
    }
}

extern "C" TalObject *_TalCompile_OptimizeCfg(TalObject *instructions, TalObject *consts, int nlocals) {
    InstrSeq *seq = instrseq_data(instructions);
    if (seq == nullptr) return nullptr;
    if (consts == nullptr || !TalList_Check(consts)) {
        TalErr_SetString(TalExc_TypeError, "optimize_cfg: consts must be a list");
        return nullptr;
    }
    try {
        // The passes rewrite this copy, but consts is handed over as it is, so changes to that
        // list are visible to the caller.
        InstrSeq copy = *seq;
        optimize_sequence(copy, consts, nlocals, 1, false);
        return instrseq_wrap(copy);
    } catch (PendingFailure &) {
        return nullptr;
    } catch (...) {
        TalErr_NoMemory();
        return nullptr;
    }
}

extern "C" TalObject *_TalCompile_Assemble(_TalCompile_CodeUnitMetadata *umd, TalObject *filename,
                                           TalObject *instructions) {
    InstrSeq *seq = instrseq_data(instructions);
    if (seq == nullptr) return nullptr;
    if (umd == nullptr || umd->u_name == nullptr || !TalUnicode_Check(umd->u_name)) {
        TalErr_SetString(TalExc_TypeError, "assemble: the unit needs a name");
        return nullptr;
    }
    try {
        UnitInfo u;
        u.name = Ref(Tal_NewRef(umd->u_name));
        u.qualname = Ref(Tal_NewRef(umd->u_qualname != nullptr ? umd->u_qualname : umd->u_name));
        // Bad metadata makes dict_to_list return NULL with an error set, which owned turns into
        // the exception caught below.
        u.consts = owned(dict_to_list(umd->u_consts, "consts"));
        u.names = owned(dict_to_list(umd->u_names, "names"));
        u.varnames = owned(dict_to_list(umd->u_varnames, "varnames"));
        u.cellvars = owned(dict_to_list(umd->u_cellvars, "cellvars"));
        u.freevars = owned(dict_to_list(umd->u_freevars, "freevars"));
        Tal_ssize_t nvars = TalList_GET_SIZE(u.varnames.get());
        u.hidden.assign((size_t)nvars, false);
        if (umd->u_fasthidden != nullptr && TalDict_Check(umd->u_fasthidden)) {
            for (Tal_ssize_t i = 0; i < nvars; i++) {
                TalObject *v = TalDict_GetItemWithError(umd->u_fasthidden, TalList_GET_ITEM(u.varnames.get(), i));
                if (v != nullptr && TalObject_IsTrue(v) > 0) u.hidden[(size_t)i] = true;
                // A variable absent from the dict counts as not hidden. A lookup or truth test
                // that raised shows up only in the indicator, hence the check in each round.
                if (TalErr_Occurred()) throw_pending();
            }
        }
        u.argcount = (int)umd->u_argcount;
        u.posonlyargcount = (int)umd->u_posonlyargcount;
        u.kwonlyargcount = (int)umd->u_kwonlyargcount;
        u.firstlineno = umd->u_firstlineno;
        InstrSeq copy = *seq;
        return assemble_code(copy, u, filename);
    } catch (PendingFailure &) {
        return nullptr;
    } catch (...) {
        TalErr_NoMemory();
        return nullptr;
    }
}
