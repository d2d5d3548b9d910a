/* _innerprobe main unit: probes of code objects and frames, of the
   compiler's single stages, of the perf map and trampolines, and of the
   keyword tuple cached by a generated parser. Each converts its arguments,
   calls one internal routine of the runtime and converts the result back.
   The generated parsers (clinic/code_probes.cpp.h) are local to this file;
   the main unit's table reaches them through the entries at the end. */
#include "code_probes.h"

#include "internal/codevars.h"
#include "internal/compile.h"
#include "talcode.h"

#include <vector>

/*[parser declaration]
module _innerprobe
[end of parser declaration]*/

#include "clinic/code_probes.cpp.h"

namespace {

/* An owned reference released at the end of its scope. */
class Owned {
public:
    explicit Owned(TalObject *o = nullptr) : obj_(o) {}
    ~Owned() { Tal_XDECREF(obj_); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    TalObject *get() const { return obj_; }
    void reset(TalObject *o) {
        Tal_XDECREF(obj_);
        obj_ = o;
    }
    TalObject *release() {
        TalObject *o = obj_;
        obj_ = nullptr;
        return o;
    }

private:
    TalObject *obj_;
};

TalCodeObject *exact_code(TalObject *arg) {
    if (!Tal_IS_TYPE(arg, &TalCode_Type)) {
        TalErr_SetString(TalExc_TypeError, "argument must be a code object");
        return nullptr;
    }
    return reinterpret_cast<TalCodeObject *>(arg);
}

TalInterpreterFrame *exact_frame(TalObject *arg) {
    if (!Tal_IS_TYPE(arg, &TalFrame_Type)) {
        TalErr_SetString(TalExc_TypeError, "argument must be a frame");
        return nullptr;
    }
    return reinterpret_cast<TalFrameObject *>(arg)->f_frame;
}

/* The code object a probe reads, with the namespaces it looks names up in.
   A function stands for its code object, and its globals and builtins are
   the namespaces the caller left out. All three are held here: a lookup
   can run Talvo code that gives the function another code object. */
class CodeTarget {
public:
    /* false with TypeError when arg is neither a code object nor a function. */
    bool resolve(TalObject *arg, TalObject *globalsns, TalObject *builtinsns) {
        if (Tal_IS_TYPE(arg, &TalFunction_Type)) {
            auto *func = reinterpret_cast<TalFunctionObject *>(arg);
            if (globalsns == nullptr) globalsns = func->func_globals;
            if (builtinsns == nullptr) builtinsns = func->func_builtins;
            arg = func->func_code;
        }
        if (!Tal_IS_TYPE(arg, &TalCode_Type)) {
            TalErr_SetString(TalExc_TypeError, "argument must be a code object or a function");
            return false;
        }
        code_.reset(Tal_NewRef(arg));
        globalsns_.reset(Tal_XNewRef(globalsns));
        builtinsns_.reset(Tal_XNewRef(builtinsns));
        return true;
    }
    TalCodeObject *code() const { return reinterpret_cast<TalCodeObject *>(code_.get()); }
    TalObject *globalsns() const { return globalsns_.get(); }
    TalObject *builtinsns() const { return builtinsns_.get(); }

private:
    Owned code_, globalsns_, builtinsns_;
};

TalObject *none_as_absent(TalObject *arg) { return arg == Tal_None ? nullptr : arg; }

}  // namespace

/* ---- code objects and frames ------------------------------------------------ */

TalObject *innerprobe_code_returns_only_none(TalObject *, TalObject *arg) {
    TalCodeObject *co = exact_code(arg);
    if (co == nullptr) return nullptr;
    return TalBool_FromLong(_TalCode_ReturnsOnlyNone(co));
}

TalObject *innerprobe_get_co_framesize(TalObject *, TalObject *arg) {
    TalCodeObject *co = exact_code(arg);
    if (co == nullptr) return nullptr;
    return TalLong_FromLong(co->co_framesize);
}

TalObject *innerprobe_get_co_localskinds(TalObject *, TalObject *arg) {
    TalCodeObject *co = exact_code(arg);
    if (co == nullptr) return nullptr;
    Owned kinds(TalDict_New());
    if (kinds.get() == nullptr) return nullptr;
    INNERPROBE_ASSERT(TalTuple_Check(co->co_localsplusnames));
    INNERPROBE_ASSERT(TalBytes_Check(co->co_localspluskinds));
    for (int i = 0; i < co->co_nlocalsplus; i++) {
        INNERPROBE_ASSERT(i < TalBytes_GET_SIZE(co->co_localspluskinds));
        TalObject *name = TalTuple_GET_ITEM(co->co_localsplusnames, i);
        Owned kind(TalLong_FromLong((unsigned char)TalBytes_AS_STRING(co->co_localspluskinds)[i]));
        if (kind.get() == nullptr || TalDict_SetItem(kinds.get(), name, kind.get()) < 0) return nullptr;
    }
    return kinds.release();
}

namespace {

/* The variable counts as nested dicts: a node is a number, or a dict of
   nodes in the order given. */
struct CountNode {
    const char *name;
    int value;
    std::vector<CountNode> children; /* a dict when not empty */
};

TalObject *count_dict(const std::vector<CountNode> &nodes) {
    Owned dict(TalDict_New());
    if (dict.get() == nullptr) return nullptr;
    for (const CountNode &node : nodes) {
        Owned value(node.children.empty() ? TalLong_FromLong(node.value) : count_dict(node.children));
        if (value.get() == nullptr || TalDict_SetItemString(dict.get(), node.name, value.get()) < 0)
            return nullptr;
    }
    return dict.release();
}

std::vector<CountNode> count_tree(const _TalCode_var_counts_t &c) {
    const auto &l = c.locals;
    const auto &u = c.unbound;
    return {
        {"total", c.total, {}},
        {"locals",
         0,
         {
             {"total", l.total, {}},
             {"args",
              0,
              {{"total", l.args.total, {}},
               {"numposonly", l.args.numposonly, {}},
               {"numposorkw", l.args.numposorkw, {}},
               {"numkwonly", l.args.numkwonly, {}},
               {"varargs", l.args.varargs, {}},
               {"varkwargs", l.args.varkwargs, {}}}},
             {"numpure", l.numpure, {}},
             {"cells",
              0,
              {{"total", l.cells.total, {}},
               {"numargs", l.cells.numargs, {}},
               {"numothers", l.cells.numothers, {}}}},
             {"hidden",
              0,
              {{"total", l.hidden.total, {}},
               {"numpure", l.hidden.numpure, {}},
               {"numcells", l.hidden.numcells, {}}}},
         }},
        {"numfree", c.numfree, {}},
        {"unbound",
         0,
         {
             {"total", u.total, {}},
             {"numattrs", u.numattrs, {}},
             {"numunknown", u.numunknown, {}},
             {"globals",
              0,
              {{"total", u.globals.total, {}},
               {"numglobal", u.globals.numglobal, {}},
               {"numbuiltin", u.globals.numbuiltin, {}},
               {"numunknown", u.globals.numunknown, {}}}},
         }},
    };
}

}  // namespace

TalObject *innerprobe_get_code_var_counts(TalObject *, TalObject *args, TalObject *kwargs) {
    static const char *const kwlist[] = {"code", "globalnames", "attrnames", "globalsns", "builtinsns", nullptr};
    TalObject *arg = nullptr, *globalnames = nullptr, *attrnames = nullptr;
    TalObject *globalsns = nullptr, *builtinsns = nullptr;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O|OOO!O!:get_code_var_counts", const_cast<char **>(kwlist),
                                      &arg, &globalnames, &attrnames, &TalDict_Type, &globalsns, &TalDict_Type,
                                      &builtinsns))
        return nullptr;
    CodeTarget target;
    if (!target.resolve(arg, globalsns, builtinsns)) return nullptr;
    _TalCode_var_counts_t counts = {};
    _TalCode_GetVarCounts(target.code(), &counts);
    if (_TalCode_SetUnboundVarCounts(_TalThreadState_GetCurrent(), target.code(), &counts,
                                     none_as_absent(globalnames), none_as_absent(attrnames), target.globalsns(),
                                     target.builtinsns()) < 0)
        return nullptr;
    try {
        return count_dict(count_tree(counts));
    } catch (...) {
        return TalErr_NoMemory();
    }
}

TalObject *innerprobe_verify_stateless_code(TalObject *, TalObject *args, TalObject *kwargs) {
    static const char *const kwlist[] = {"code", "globalnames", "globalsns", "builtinsns", nullptr};
    TalObject *arg = nullptr, *globalnames = nullptr, *globalsns = nullptr, *builtinsns = nullptr;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O|O!O!O!:verify_stateless_code", const_cast<char **>(kwlist),
                                      &arg, &TalSet_Type, &globalnames, &TalDict_Type, &globalsns, &TalDict_Type,
                                      &builtinsns))
        return nullptr;
    CodeTarget target;
    if (!target.resolve(arg, globalsns, builtinsns)) return nullptr;
    if (_TalCode_VerifyStateless(_TalThreadState_GetCurrent(), target.code(), globalnames, target.globalsns(),
                                 target.builtinsns()) < 0)
        return nullptr;
    Tal_RETURN_NONE;
}

TalObject *innerprobe_iframe_getcode(TalObject *, TalObject *arg) {
    TalInterpreterFrame *frame = exact_frame(arg);
    return frame == nullptr ? nullptr : TalUnstable_InterpreterFrame_GetCode(frame);
}

TalObject *innerprobe_iframe_getline(TalObject *, TalObject *arg) {
    TalInterpreterFrame *frame = exact_frame(arg);
    return frame == nullptr ? nullptr : TalLong_FromLong(TalUnstable_InterpreterFrame_GetLine(frame));
}

TalObject *innerprobe_iframe_getlasti(TalObject *, TalObject *arg) {
    TalInterpreterFrame *frame = exact_frame(arg);
    return frame == nullptr ? nullptr : TalLong_FromLong(TalUnstable_InterpreterFrame_GetLasti(frame));
}

namespace {

TalObject *vectorcall_nop(TalObject *, TalObject *const *, size_t, TalObject *) { Tal_RETURN_NONE; }

}  // namespace

TalObject *innerprobe_set_vectorcall_nop(TalObject *, TalObject *arg) {
    if (!Tal_IS_TYPE(arg, &TalFunction_Type)) {
        TalErr_SetString(TalExc_TypeError, "expected function");
        return nullptr;
    }
    TalFunction_SetVectorcall(reinterpret_cast<TalFunctionObject *>(arg), vectorcall_nop);
    Tal_RETURN_NONE;
}

/* ---- the compiler's stages ---------------------------------------------------- */

/*[parser declaration]
_innerprobe.compiler_cleandoc
    doc: unicode
The native form of inspect.cleandoc().
[end of parser declaration]*/
static TalObject *_innerprobe_compiler_cleandoc_impl(TalObject *, TalObject *doc) {
    return _TalCompile_CleanDoc(doc);
}

/*[parser declaration]
_innerprobe.new_instruction_sequence
Return a new, empty InstructionSequence.
[end of parser declaration]*/
static TalObject *_innerprobe_new_instruction_sequence_impl(TalObject *) { return _TalInstructionSequence_New(); }

/*[parser declaration]
_innerprobe.compiler_codegen
    ast: object
    filename: object
    optimize: int
    compile_mode: int = 0
Apply compiler code generation to an AST.
[end of parser declaration]*/
static TalObject *_innerprobe_compiler_codegen_impl(TalObject *, TalObject *ast, TalObject *filename, int optimize,
                                                    int compile_mode) {
    return _TalCompile_CodeGen(ast, filename, nullptr, optimize, compile_mode);
}

/*[parser declaration]
_innerprobe.optimize_cfg
    instructions: object
    consts: object
    nlocals: int
Apply compiler optimizations to an instruction list.
[end of parser declaration]*/
static TalObject *_innerprobe_optimize_cfg_impl(TalObject *, TalObject *instructions, TalObject *consts,
                                                int nlocals) {
    return _TalCompile_OptimizeCfg(instructions, consts, nlocals);
}

namespace {

/* An object entry of the metadata; a missing one is None, which fails the
   check of its type. */
TalObject *metadata_object(TalObject *metadata, const char *key) {
    TalObject *value = TalDict_GetItemString(metadata, key);
    return value == nullptr ? Tal_None : value;
}

/* An integer entry of the metadata; a missing one counts as -1. */
long metadata_long(TalObject *metadata, const char *key) {
    TalObject *value = TalDict_GetItemString(metadata, key);
    return value == nullptr ? -1 : TalLong_AsLong(value);
}

}  // namespace

/*[parser declaration]
_innerprobe.assemble_code_object
    filename: object
    instructions: object
    metadata: object
Create a code object for the given instructions.
[end of parser declaration]*/
static TalObject *_innerprobe_assemble_code_object_impl(TalObject *, TalObject *filename, TalObject *instructions,
                                                        TalObject *metadata) {
    INNERPROBE_ASSERT(TalDict_Check(metadata));
    _TalCompile_CodeUnitMetadata umd = {};
    umd.u_name = metadata_object(metadata, "name");
    umd.u_qualname = metadata_object(metadata, "qualname");
    INNERPROBE_ASSERT(TalUnicode_Check(umd.u_name));
    INNERPROBE_ASSERT(TalUnicode_Check(umd.u_qualname));
    umd.u_consts = metadata_object(metadata, "consts");
    umd.u_names = metadata_object(metadata, "names");
    umd.u_varnames = metadata_object(metadata, "varnames");
    umd.u_cellvars = metadata_object(metadata, "cellvars");
    umd.u_freevars = metadata_object(metadata, "freevars");
    umd.u_fasthidden = metadata_object(metadata, "fasthidden");
    INNERPROBE_ASSERT(TalDict_Check(umd.u_consts));
    INNERPROBE_ASSERT(TalDict_Check(umd.u_names));
    INNERPROBE_ASSERT(TalDict_Check(umd.u_varnames));
    INNERPROBE_ASSERT(TalDict_Check(umd.u_cellvars));
    INNERPROBE_ASSERT(TalDict_Check(umd.u_freevars));
    INNERPROBE_ASSERT(TalDict_Check(umd.u_fasthidden));
    umd.u_argcount = metadata_long(metadata, "argcount");
    umd.u_posonlyargcount = metadata_long(metadata, "posonlyargcount");
    umd.u_kwonlyargcount = metadata_long(metadata, "kwonlyargcount");
    umd.u_firstlineno = (int)metadata_long(metadata, "firstlineno");
    INNERPROBE_ASSERT(umd.u_argcount >= 0);
    INNERPROBE_ASSERT(umd.u_posonlyargcount >= 0);
    INNERPROBE_ASSERT(umd.u_kwonlyargcount >= 0);
    INNERPROBE_ASSERT(umd.u_firstlineno >= 0);
    return _TalCompile_Assemble(&umd, filename, instructions);
}

/* ---- perf map and trampolines ----------------------------------------------- */

TalObject *innerprobe_compile_perf_trampoline_entry(TalObject *, TalObject *args) {
    TalObject *co;
    if (!TalArg_ParseTuple(args, "O!", &TalCode_Type, &co)) return nullptr;
    if (TalUnstable_PerfTrampoline_CompileCode(reinterpret_cast<TalCodeObject *>(co)) != 0) {
        TalErr_SetString(TalExc_AssertionError, "Failed to compile trampoline");
        return nullptr;
    }
    return TalLong_FromLong(0);
}

TalObject *innerprobe_perf_trampoline_set_persist_after_fork(TalObject *, TalObject *args) {
    int enable;
    if (!TalArg_ParseTuple(args, "i", &enable)) return nullptr;
    int r = TalUnstable_PerfTrampoline_SetPersistAfterFork(enable);
    if (r == 0) {
        TalErr_SetString(TalExc_AssertionError, "Failed to set persist_after_fork");
        return nullptr;
    }
    return TalLong_FromLong(r);
}

TalObject *innerprobe_write_perf_map_entry(TalObject *, TalObject *args) {
    TalObject *address_arg;
    unsigned int size;
    const char *name;
    if (!TalArg_ParseTuple(args, "OIs", &address_arg, &size, &name)) return nullptr;
    void *address = TalLong_AsVoidPtr(address_arg);
    if (TalErr_Occurred()) return nullptr;
    int r = TalUnstable_WritePerfMapEntry(address, size, name);
    if (r < 0) return TalErr_SetFromErrno(TalExc_OSError);
    return TalLong_FromLong(r);
}

TalObject *innerprobe_perf_map_state_teardown(TalObject *, TalObject *) {
    TalUnstable_PerfMapState_Fini();
    Tal_RETURN_NONE;
}

/* ---- the generated parsers' keyword tuple ------------------------------------- */

/*[parser declaration]
_innerprobe.regress_kwtuple_getargs
    leaf: object = None
Test _TalArg_Parser.kwtuple
[end of parser declaration]*/
static TalObject *_innerprobe_regress_kwtuple_getargs_impl(TalObject *, TalObject *leaf) {
    /* The cached keyword tuple is made per interpreter; this exercises a
       sub-interpreter's. */
    INNERPROBE_ASSERT(!_Tal_IsMainInterpreter(TalInterpreterState_Get()));
    return Tal_NewRef(leaf);
}

/* ---- entries of the main unit's table ----------------------------------------- */

TalObject *innerprobe_compiler_cleandoc(TalObject *m, TalObject *const *args, Tal_ssize_t nargs, TalObject *kw) {
    return _innerprobe_compiler_cleandoc(m, args, nargs, kw);
}
TalObject *innerprobe_new_instruction_sequence(TalObject *m, TalObject *arg) {
    return _innerprobe_new_instruction_sequence(m, arg);
}
TalObject *innerprobe_compiler_codegen(TalObject *m, TalObject *const *args, Tal_ssize_t nargs, TalObject *kw) {
    return _innerprobe_compiler_codegen(m, args, nargs, kw);
}
TalObject *innerprobe_optimize_cfg(TalObject *m, TalObject *const *args, Tal_ssize_t nargs, TalObject *kw) {
    return _innerprobe_optimize_cfg(m, args, nargs, kw);
}
TalObject *innerprobe_assemble_code_object(TalObject *m, TalObject *const *args, Tal_ssize_t nargs,
                                           TalObject *kw) {
    return _innerprobe_assemble_code_object(m, args, nargs, kw);
}
TalObject *innerprobe_regress_kwtuple_getargs(TalObject *m, TalObject *const *args, Tal_ssize_t nargs,
                                              TalObject *kw) {
    return _innerprobe_regress_kwtuple_getargs(m, args, nargs, kw);
}

const char *const innerprobe_compiler_cleandoc_doc = _innerprobe_compiler_cleandoc__doc__;
const char *const innerprobe_new_instruction_sequence_doc = _innerprobe_new_instruction_sequence__doc__;
const char *const innerprobe_compiler_codegen_doc = _innerprobe_compiler_codegen__doc__;
const char *const innerprobe_optimize_cfg_doc = _innerprobe_optimize_cfg__doc__;
const char *const innerprobe_assemble_code_object_doc = _innerprobe_assemble_code_object__doc__;
const char *const innerprobe_regress_kwtuple_getargs_doc = _innerprobe_regress_kwtuple_getargs__doc__;
