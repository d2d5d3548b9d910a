/* Code generation: the syntax tree and its symbol table to instruction
   sequences, one compilation unit (module, class body, function, lambda,
   comprehension) at a time, each assembled into a code object when it
   ends.

   codegen.cpp holds the units, names, constants and the definitions of
   functions, classes, lambdas and comprehensions; codegen_stmt.cpp the
   statements with the frame-block stack used by break, continue and
   return; codegen_expr.cpp the expressions; codegen_pattern.cpp the match
   statement. Part of libtalvo3.14. */
#ifndef TAL_COMPILER_CODEGEN_H
#define TAL_COMPILER_CODEGEN_H

#include "compiler/instr.h"
#include "compiler/symtable.h"
#include <memory>
#include <unordered_map>

namespace talc {

struct CompileOptions {
    TalObject *filename;
    int optimize;     /* 0, 1 (no asserts, __debug__ false) or 2 (also no docstrings) */
    int flags;        /* TalCF_* */
    bool interactive; /* expression statements print their value */
};

/* Frame blocks: what a break, continue or return must undo on its way
   out. */
enum class FBlockKind {
    WhileLoop,
    ForLoop,
    TryExcept,
    FinallyTry,
    FinallyEnd,
    With,
    AsyncWith,
    HandlerCleanup,
    PopValue,
    ExceptionHandler,
    ExceptionGroupHandler,
    AsyncComprehensionGenerator,
    StopIteration
};

struct FBlock {
    FBlockKind kind;
    int block;                    /* label of the loop start / protected region */
    int exit;                     /* label after the loop */
    const Seq<Stmt *> *finalbody; /* FinallyTry */
    Ident name;                   /* HandlerCleanup: the bound exception name */
    Loc loc;
};

enum class UnitKind { Module, Class, Function, AsyncFunction, Lambda, Comprehension };

struct Unit {
    Scope *scope;
    UnitKind kind;
    UnitInfo info;
    Ref const_index; /* constant key -> index */
    std::unordered_map<TalObject *, int> name_index;
    std::unordered_map<TalObject *, int> varname_index;
    std::unordered_map<TalObject *, int> deref_index; /* cells, then free variables */
    InstrSeq seq;
    std::vector<FBlock> fblocks;
    Ident private_name = nullptr; /* class whose private names are mangled */
    bool has_docstring = false;
    int stop_iteration_handler = -1; /* label of the StopIteration guard of generators */
};

/* A state of the match-statement compiler (codegen_pattern.cpp). */
struct PatternContext;

class CodeGen {
public:
    CodeGen(const Source &src, Arena &arena, SymbolTable &st, const CompileOptions &opts)
        : src_(src), arena_(arena), st_(st), opts_(opts) {}

    /* The top unit stopped before optimisation, for tools. */
    struct Captured {
        InstrSeq seq;
        UnitInfo info;
        bool has_docstring = false;
    };
    /* With a capture set, compile_module leaves the module unit there and
       returns None. */
    void capture_top_unit(Captured *into) { capture_ = into; }

    /* Compiles a module; returns the code object (new reference). */
    TalObject *compile_module(Mod *mod);

private:
    const Source &src_;
    Arena &arena_;
    SymbolTable &st_;
    CompileOptions opts_;
    std::vector<std::unique_ptr<Unit>> units_;
    bool future_annotations_ = false;
    int depth_ = 0;
    Captured *capture_ = nullptr;

    Unit &u() { return *units_.back(); }
    [[noreturn]] void error(const std::string &msg, const Loc &loc);
    void warn(const std::string &msg, const Loc &loc);

    /* ---- units (codegen.cpp) ---- */
    void enter_unit(Ident name, UnitKind kind, const void *key, int firstlineno);
    TalObject *exit_unit();
    void set_qualname();
    int compute_flags();
    bool is_function_unit() const {
        UnitKind k = units_.back()->kind;
        return k == UnitKind::Function || k == UnitKind::AsyncFunction || k == UnitKind::Lambda ||
               k == UnitKind::Comprehension;
    }

    /* ---- emitting ---- */
    void emit(int op, int arg, const Loc &loc) { u().seq.add(op, arg, loc); }
    void emit(int op, const Loc &loc) { u().seq.add(op, 0, loc); }
    void emit_jump(int op, int label, const Loc &loc) { u().seq.add_jump(op, label, loc); }
    void emit_keep(int op, const Loc &loc) {
        u().seq.add(op, 0, loc);
        u().seq.instrs.back().keep = true;
    }
    int new_label() { return u().seq.new_label(); }
    void use_label(int label) { u().seq.use_label(label); }
    int add_const(TalObject *value); /* borrowed */
    void load_const(TalObject *value, const Loc &loc) { emit(LOAD_CONST, add_const(value), loc); }
    void load_none(const Loc &loc) { load_const(Tal_None, loc); }
    int add_name(Ident name);
    Ident mangle(Ident name) { return st_.mangle(u().private_name, name); }
    void name_op(Ident name, Ctx ctx, const Loc &loc);
    int deref_of(Ident name);

    /* ---- definitions (codegen.cpp) ---- */
    void body_with_docstring(const Seq<Stmt *> &body, bool store_doc);
    void function_def(Stmt *s);
    void class_def(Stmt *s);
    void lambda(Expr *e);
    void comprehension(Expr *e);
    void comprehension_generator(Expr *e, int index, int depth);
    void async_comprehension_generator(Expr *e, int index, int depth);
    void comprehension_element(Expr *e, int depth);
    int default_arguments(Arguments *args, const Loc &loc);
    bool annotations(Arguments *args, Expr *returns, const Loc &loc);
    void annotation_value(Expr *annotation);
    void make_closure(TalObject *code, int flags, const Loc &loc);
    void apply_decorators(const Seq<Expr *> &decorators, const Loc &loc);
    void stop_iteration_wrapper_begin();
    void stop_iteration_wrapper_end();
    void set_arguments(Arguments *args);

    /* ---- statements (codegen_stmt.cpp) ---- */
    void stmts(const Seq<Stmt *> &body);
    void stmt(Stmt *s);
    void assign(Stmt *s);
    void aug_assign(Stmt *s);
    void ann_assign(Stmt *s);
    void store_target(Expr *t);
    void delete_target(Expr *t);
    void unpack(Expr *t);
    void if_stmt(Stmt *s);
    void while_stmt(Stmt *s);
    void for_stmt(Stmt *s);
    void async_for_stmt(Stmt *s);
    void with_stmt(Stmt *s, int item);
    void try_stmt(Stmt *s);
    void try_except(Stmt *s);
    void try_finally(Stmt *s);
    void try_star_except(Stmt *s);
    void raise_stmt(Stmt *s);
    void assert_stmt(Stmt *s);
    void return_stmt(Stmt *s);
    void break_stmt(Stmt *s);
    void continue_stmt(Stmt *s);
    void import_stmt(Stmt *s);
    void import_from_stmt(Stmt *s);
    void expr_stmt(Stmt *s);
    void match_stmt(Stmt *s);
    void push_fblock(FBlockKind kind, int block, int exit, const Loc &loc, const Seq<Stmt *> *finalbody = nullptr,
                     Ident name = nullptr);
    void pop_fblock(FBlockKind kind);
    void unwind_fblock(const FBlock &fb, bool preserve_tos, Loc &loc);
    bool unwind_fblock_stack(bool preserve_tos, Loc &loc, bool to_loop, FBlock *loop);
    void call_exit_with_nones(const Loc &loc);
    void pop_except_and_reraise(const Loc &loc);
    void with_except_finish(const Loc &loc, int cleanup);
    bool has_annotations(const Seq<Stmt *> &body);
    void check_future(Stmt *s, bool at_start);

    /* ---- expressions (codegen_expr.cpp) ---- */
    void expr(Expr *e);
    void expr_named(Expr *e);
    void expr_binop(Expr *e);
    void expr_unary(Expr *e);
    void expr_display(Expr *e);
    void expr_await(Expr *e);
    void expr_yield(Expr *e);
    void expr_yield_from(Expr *e);
    void expr_constant(Expr *e);
    void expr_attribute(Expr *e);
    void expr_starred(Expr *e);
    void expr_name(Expr *e);
    void jump_if_compare(Expr *e, int label, bool cond);
    void jump_if_boolop(Expr *e, int label, bool cond);
    void jump_if_ifexp(Expr *e, int label, bool cond);
    void jump_if_value(Expr *e, int label, bool cond);
    void exprs(const Seq<Expr *> &v) {
        for (Expr *e : v) expr(e);
    }
    void bool_value(Expr *e);
    void jump_if(Expr *e, int label, bool cond);
    void compare(Expr *e, bool to_bool);
    void compare_op(CmpOp op, const Loc &loc, bool to_bool);
    void bool_op(Expr *e);
    void call(Expr *e);
    bool method_call(Expr *e);
    bool super_call(Expr *attr, bool method);
    void call_helper(int pushed, const Seq<Expr *> &args, const Seq<Keyword *> &keywords, const Loc &loc);
    void keyword_dict(const Seq<Keyword *> &keywords, const Loc &loc);
    void starunpack(const Seq<Expr *> &elts, int pushed, int build, int add, int extend, bool tuple,
                    const Loc &loc);
    void dict_display(Expr *e);
    void joined_str(Expr *e);
    void formatted_value(Expr *e);
    void subscript(Expr *e);
    void slice(Expr *s);
    void yield_from_loop(bool await, const Loc &loc);
    void check_keywords(const Seq<Keyword *> &keywords);
    void if_exp(Expr *e);

    /* ---- patterns (codegen_pattern.cpp) ---- */
    void pattern(Pattern *p, PatternContext &pc);
    void pattern_as(Pattern *p, PatternContext &pc);
    void pattern_or(Pattern *p, PatternContext &pc);
    void pattern_sequence(Pattern *p, PatternContext &pc);
    void pattern_mapping(Pattern *p, PatternContext &pc);
    void pattern_class(Pattern *p, PatternContext &pc);
    void pattern_value(Pattern *p, PatternContext &pc);
    void pattern_singleton(Pattern *p, PatternContext &pc);
    void pattern_subpattern(Pattern *p, PatternContext &pc);
    void pattern_capture(Ident name, const Loc &loc, PatternContext &pc);
    void pattern_helper_store(Ident name, const Loc &loc, PatternContext &pc);
    void pattern_rotate(const Loc &loc, int count);
    void pattern_jump_if(bool cond, const Loc &loc, PatternContext &pc);
    void pattern_fail_pop(PatternContext &pc, int n);
    void pattern_emit_fail_pops(PatternContext &pc, const Loc &loc);
    void pattern_sequence_items(const Seq<Pattern *> &items, int star, const Loc &loc, PatternContext &pc);
    void pattern_sequence_subscr(const Seq<Pattern *> &items, int star, const Loc &loc, PatternContext &pc);
    void pattern_sequence_unpack(const Seq<Pattern *> &items, int star, const Loc &loc, PatternContext &pc);
};

/* BINARY_OP argument of an operator. */
int binop_oparg(BinOpKind op, bool inplace);

/* The docstring with common leading whitespace removed from its second
   and following lines and leading whitespace from its first. */
TalObject *clean_doc(TalObject *doc);

}  // namespace talc

#endif
