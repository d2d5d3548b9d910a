/* The symbol table: the scopes of a module (module, class, function,
   lambda, comprehension) and how every name in each one resolves (local,
   global, free or cell), with the implicit __class__ cell of methods that
   use super() or __class__. Part of libtalvo3.14. */
#ifndef TAL_COMPILER_SYMTABLE_H
#define TAL_COMPILER_SYMTABLE_H

#include "compiler/ast.h"
#include "compiler/tokenizer.h"
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace talc {

enum class BlockType : uint8_t { Module, Class, Function };

/* What the program says about a name in one scope. */
enum : int {
    DEF_GLOBAL = 1 << 0,
    DEF_LOCAL = 1 << 1,
    DEF_PARAM = 1 << 2,
    DEF_NONLOCAL = 1 << 3,
    DEF_USE = 1 << 4,
    DEF_FREE_CLASS = 1 << 5, /* free in a child and bound in this class */
    DEF_IMPORT = 1 << 6,
    DEF_ANNOT = 1 << 7,
    DEF_COMP_ITER = 1 << 8,
    DEF_BOUND = DEF_LOCAL | DEF_PARAM | DEF_IMPORT,
};

/* Where a name lives, after analysis. */
enum class NameScope : uint8_t { Unknown, Local, GlobalExplicit, GlobalImplicit, Free, Cell };

struct Scope {
    BlockType type;
    Ident name;
    const void *key; /* the node that opened it */
    Loc loc;
    Scope *parent = nullptr;
    std::vector<Scope *> children;

    std::vector<Ident> order;                   /* names in first-seen order */
    std::unordered_map<TalObject *, int> flags; /* name -> DEF_* */
    std::unordered_map<TalObject *, NameScope> scopes;
    std::vector<Ident> varnames;                        /* parameters first, then locals */
    std::unordered_map<TalObject *, Loc> nonlocal_locs; /* where each nonlocal was declared */

    bool is_comprehension = false;
    bool is_lambda = false;
    bool is_generator = false;
    bool is_coroutine = false;
    bool is_async_def = false;
    bool has_varargs = false;
    bool has_varkeywords = false;
    bool needs_class_closure = false; /* class: makes the __class__ cell */
    bool is_method = false;           /* function defined directly in a class body */
    bool nested = false;              /* inside a function */
    bool has_free = false;
    bool child_free = false;
    bool returns_value = false;
    bool comp_iter_expr = false;

    int flags_of(TalObject *name) const {
        auto it = flags.find(name);
        return it == flags.end() ? 0 : it->second;
    }
    NameScope scope_of(TalObject *name) const {
        auto it = scopes.find(name);
        return it == scopes.end() ? NameScope::Unknown : it->second;
    }
};

class SymbolTable {
public:
    SymbolTable(const Source &src, Arena &arena, TalObject *filename, int compile_flags)
        : src_(src), arena_(arena), filename_(filename), compile_flags_(compile_flags) {}

    /* Builds and analyses the scopes of a module. Throws SyntaxFailure. */
    void build(Mod *mod);

    Scope *top() const { return top_; }
    Scope *lookup(const void *key) const {
        auto it = by_key_.find(key);
        return it == by_key_.end() ? nullptr : it->second;
    }

    /* The name as stored: private names (__x) inside a class become
       _Class__x. */
    Ident mangle(Ident class_name, Ident name);
    Ident intern(const char *text);

private:
    const Source &src_;
    Arena &arena_;
    TalObject *filename_;
    int compile_flags_;
    std::vector<std::unique_ptr<Scope>> all_;
    std::unordered_map<const void *, Scope *> by_key_;
    Scope *top_ = nullptr;
    Scope *cur_ = nullptr;
    Ident private_ = nullptr; /* name of the innermost enclosing class */
    int depth_ = 0;

    [[noreturn]] void error(const std::string &msg, const Loc &loc);
    Scope *enter(BlockType type, Ident name, const void *key, const Loc &loc);
    void leave();
    void add_def(Ident name, int flag, const Loc &loc);
    void add_def_in(Scope *s, Ident name, int flag, const Loc &loc);

    void visit_stmts(const Seq<Stmt *> &body);
    void visit_stmt(Stmt *s);
    void visit_expr(Expr *e);
    void visit_exprs(const Seq<Expr *> &v);
    void visit_arguments_defaults(Arguments *a);
    void visit_annotations(Arguments *a, Expr *returns);
    void visit_params(Arguments *a);
    void visit_comprehension(Expr *e, const char *scope_name, bool is_generator);
    void visit_pattern(Pattern *p);
    void visit_named_expr(Expr *e);
    void check_yield(Expr *e);
    void check_await(Expr *e);

    void analyze();
};

}  // namespace talc

#endif
