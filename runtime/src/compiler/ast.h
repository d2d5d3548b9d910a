/* The internal syntax tree of the compiler.

   Nodes are plain structs allocated in an Arena that lives as long as one
   compilation; they are never freed one by one. Identifiers and constant
   values are runtime objects owned by the arena (released when it goes).
   Every node carries its source range. Part of libtalvo3.14. */
#ifndef TAL_COMPILER_AST_H
#define TAL_COMPILER_AST_H

#include "compiler/common.h"
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace talc {

// Bump allocator: alloc() cuts pieces off the current block, and the blocks are freed together
// when the arena goes. The objects handed to keep() hold one counted reference each, released in
// the destructor. Copying is disabled because two arenas sharing the list would release the same
// references twice.
class Arena {
public:
    Arena() = default;
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;
    ~Arena() {
        for (TalObject *o : objects_) Tal_DECREF(o);
    }

    /* Zero-filled memory aligned for any node. */
    void *alloc(size_t n) {
        // Sizes are rounded up to a multiple of 16, so next_ stays a multiple of 16 bytes from the
        // block start: a request for 20 takes 32, one for 32 takes 32.
        n = (n + 15) & ~(size_t)15;
        // A request that does not fit starts a new block and abandons what was left of the old
        // one. One larger than block_size gets a block of exactly its own size, so left_ is 0
        // afterwards and the next non-empty request opens another block.
        if (n > left_) {
            size_t size = n > block_size ? n : block_size;
            blocks_.emplace_back(new char[size]);
            next_ = blocks_.back().get();
            left_ = size;
        }
        void *p = next_;
        next_ += n;
        left_ -= n;
        // Node builders count on this: a field that is not written reads as NULL, false, an empty
        // Seq or the first enumerator, such as Ctx::Load.
        memset(p, 0, n);
        return p;
    }

    // The node's destructor is not run when the arena goes, so N must not own memory or references
    // itself. Runtime objects in a node belong in keep().
    template <class N> N *make() { return new (alloc(sizeof(N))) N; }

    /* Takes ownership of a new reference; returns it (borrowed from the
       arena from then on). Fails with the pending error on NULL. */
    TalObject *keep(TalObject *o) {
        // Letting NULL in here means a caller can pass the result of a creating call straight in,
        // with no test of its own. The exception set by that call is the one reported.
        if (o == nullptr) throw_pending();
        // An object kept twice is listed twice and released twice, so each call must bring its own
        // reference.
        objects_.push_back(o);
        return o;
    }

private:
    static constexpr size_t block_size = 32 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char *next_ = nullptr;
    size_t left_ = 0;
    std::vector<TalObject *> objects_;
};

/* A fixed array in the arena. Trivial, so it can sit in node unions. */
template <class E> struct Seq {
    // Points into the arena, so copying a Seq shares the elements and the copy must not outlive
    // the arena.
    E *data;
    int size;

    E &operator[](int i) const { return data[i]; }
    E *begin() const { return data; }
    E *end() const { return data + size; }
    bool empty() const { return size == 0; }

    // Copies a vector built during parsing or conversion into arena memory. Elements are stored by
    // plain assignment and not destroyed later, so E must be a pointer, an enum or something
    // equally plain.
    static Seq from(Arena &arena, const std::vector<E> &v) {
        Seq s;
        s.size = (int)v.size();
        // An empty vector allocates nothing: data is NULL and size 0, so begin() equals end() and
        // a range-for runs zero times.
        s.data = v.empty() ? nullptr : (E *)arena.alloc(sizeof(E) * v.size());
        for (size_t i = 0; i < v.size(); i++) s.data[i] = v[i];
        return s;
    }
};

typedef TalObject *Ident; /* an interned str owned by the arena */

struct Expr;
struct Stmt;
struct Pattern;

// The numeric values of this and the operator enums below are used as indexes into the name tables
// of the tree conversion, so the order here and there must change together.
enum class Ctx : uint8_t { Load, Store, Del };
enum class BoolOpKind : uint8_t { And, Or };
enum class BinOpKind : uint8_t {
    Add,
    Sub,
    Mult,
    MatMult,
    Div,
    Mod,
    Pow,
    LShift,
    RShift,
    BitOr,
    BitXor,
    BitAnd,
    FloorDiv
};
enum class UnaryKind : uint8_t { Invert, Not, UAdd, USub };
enum class CmpOp : uint8_t { Eq, NotEq, Lt, LtE, Gt, GtE, Is, IsNot, In, NotIn };

// The value of a kind is its row in k_expr of ast_convert.cpp. A kind inserted here without a row
// at the same position shifts every later kind to the wrong class name and fields.
enum class ExprKind : uint8_t {
    BoolOp,
    NamedExpr,
    BinOp,
    UnaryOp,
    Lambda,
    IfExp,
    Dict,
    Set,
    ListComp,
    SetComp,
    DictComp,
    GeneratorExp,
    Await,
    Yield,
    YieldFrom,
    Compare,
    Call,
    FormattedValue,
    JoinedStr,
    Constant,
    Attribute,
    Subscript,
    Starred,
    Name,
    List,
    Tuple,
    Slice
};

struct Comprehension {
    Expr *target;
    Expr *iter;
    Seq<Expr *> ifs;
    bool is_async;
};

struct Keyword {
    Ident arg; /* NULL for **mapping */
    Expr *value;
    Loc loc;
};

struct Arg {
    Ident arg;
    Expr *annotation;
    Loc loc;
};

struct Arguments {
    Seq<Arg *> posonlyargs;
    Seq<Arg *> args;
    Arg *vararg;
    Seq<Arg *> kwonlyargs;
    // Parallel to kwonlyargs: for (*, a, b=1) it holds NULL and the 1, so both sequences have size
    // 2.
    Seq<Expr *> kw_defaults; /* one per kwonly argument, NULL when none */
    Arg *kwarg;
    // Aligned to the right end of posonlyargs followed by args: for (a, b=1, c=2) it holds two
    // entries, for b and c.
    Seq<Expr *> defaults; /* for the last positional arguments */
};

struct Expr {
    // Selects the union member that may be read. It has to stay the first member, because the tree
    // conversion reads and writes the kind as the first byte of the struct.
    ExprKind kind;
    // Not part of the object form of a tree, so it is 0 in nodes converted from objects.
    uint8_t parens; /* parentheses written around it */
    Loc loc;
    union {
        struct {
            BoolOpKind op;
            Seq<Expr *> values;
        } boolop;
        struct {
            Expr *target;
            Expr *value;
        } named;
        struct {
            Expr *left;
            BinOpKind op;
            Expr *right;
        } binop;
        struct {
            UnaryKind op;
            Expr *operand;
        } unary;
        struct {
            Arguments *args;
            Expr *body;
        } lambda;
        struct {
            Expr *test;
            Expr *body;
            Expr *orelse;
        } ifexp;
        struct {
            // Same length as values, entry by entry: {1: x, **m} has the keys 1 and NULL and the
            // values x and m.
            Seq<Expr *> keys;
            Seq<Expr *> values;
        } dict; /* key NULL: **value */
        struct {
            Seq<Expr *> elts;
        } set;
        struct {
            // Holds the element, or the key in a DictComp. The other comprehension kinds have no
            // second expression to put in value.
            Expr *elt;
            Expr *value;
            Seq<Comprehension *> generators;
        } comp; /* value: DictComp */
        struct {
            Expr *value;
        } await;
        struct {
            Expr *value;
        } yield; /* Yield (value may be NULL), YieldFrom */
        struct {
            Expr *left;
            // One operator per comparator: a < b < c has left a, the ops Lt and Lt, and the
            // comparators b and c.
            Seq<CmpOp> ops;
            Seq<Expr *> comparators;
        } compare;
        struct {
            Expr *func;
            Seq<Expr *> args;
            Seq<Keyword *> keywords;
        } call;
        struct {
            Expr *value;
            // An int and not a char, so that -1 for "no conversion" stays distinct from the
            // character codes.
            int conversion;
            Expr *format_spec;
        } formatted; /* conversion -1 or 's','r','a' */
        struct {
            Seq<Expr *> values;
        } joined;
        struct {
            TalObject *value;
        } constant;
        struct {
            Expr *value;
            Ident attr;
            Ctx ctx;
        } attribute;
        struct {
            Expr *value;
            Expr *slice;
            Ctx ctx;
        } subscript;
        struct {
            Expr *value;
            Ctx ctx;
        } starred;
        struct {
            Ident id;
            Ctx ctx;
        } name;
        struct {
            Seq<Expr *> elts;
            Ctx ctx;
        } seq; /* List, Tuple */
        struct {
            Expr *lower;
            Expr *upper;
            Expr *step;
        } slice;
    };
};

struct Alias {
    Ident name;
    Ident asname;
    Loc loc;
};

struct WithItem {
    Expr *context_expr;
    Expr *optional_vars;
};

struct ExceptHandler {
    Expr *type;
    Ident name;
    Seq<Stmt *> body;
    Loc loc;
};

// Also the row number in k_pattern, so the two orders must match.
enum class PatternKind : uint8_t { Value, Singleton, Sequence, Mapping, Class, Star, As, Or };

struct Pattern {
    PatternKind kind;
    Loc loc;
    union {
        struct {
            Expr *value;
        } value;
        struct {
            TalObject *value;
        } singleton;
        struct {
            Seq<Pattern *> patterns;
        } sequence;
        struct {
            Seq<Expr *> keys;
            Seq<Pattern *> patterns;
            Ident rest;
        } mapping;
        struct {
            Expr *cls;
            Seq<Pattern *> patterns;
            // Parallel to kwd_patterns: the pattern at index i applies to the attribute named at
            // index i.
            Seq<Ident> kwd_attrs;
            Seq<Pattern *> kwd_patterns;
        } cls;
        struct {
            Ident name;
        } star; /* name NULL: *_ */
        struct {
            // With a name alone the pattern captures the subject. A pattern here without a name is
            // refused when a tree is converted.
            Pattern *pattern;
            Ident name;
        } as; /* both NULL: _ */
        struct {
            Seq<Pattern *> patterns;
        } alt;
    };
};

struct MatchCase {
    Pattern *pattern;
    Expr *guard;
    Seq<Stmt *> body;
};

// Also the row number in k_stmt. Async functions, loops and with blocks and the star form of try
// have no kind of their own: a bool in the struct tells them apart.
enum class StmtKind : uint8_t {
    FunctionDef,
    ClassDef,
    Return,
    Delete,
    Assign,
    AugAssign,
    AnnAssign,
    For,
    While,
    If,
    With,
    Match,
    Raise,
    Try,
    Assert,
    Import,
    ImportFrom,
    Global,
    Nonlocal,
    Expr,
    Pass,
    Break,
    Continue
};

struct Stmt {
    // First member for the same reason as in Expr.
    StmtKind kind;
    Loc loc;
    union {
        struct {
            Ident name;
            Arguments *args;
            Seq<Stmt *> body;
            Seq<Expr *> decorators;
            Expr *returns;
            bool is_async;
        } funcdef;
        struct {
            Ident name;
            Seq<Expr *> bases;
            Seq<Keyword *> keywords;
            Seq<Stmt *> body;
            Seq<Expr *> decorators;
        } classdef;
        struct {
            Expr *value;
        } ret;
        struct {
            Seq<Expr *> targets;
        } del;
        struct {
            Seq<Expr *> targets;
            Expr *value;
        } assign;
        struct {
            Expr *target;
            BinOpKind op;
            Expr *value;
        } augassign;
        struct {
            Expr *target;
            Expr *annotation;
            Expr *value;
            bool simple;
        } annassign;
        struct {
            Expr *target;
            Expr *iter;
            Seq<Stmt *> body;
            Seq<Stmt *> orelse;
            bool is_async;
        } forloop;
        struct {
            Expr *test;
            Seq<Stmt *> body;
            Seq<Stmt *> orelse;
        } cond; /* While, If */
        struct {
            Seq<WithItem *> items;
            Seq<Stmt *> body;
            bool is_async;
        } with;
        struct {
            Expr *subject;
            Seq<MatchCase *> cases;
        } match;
        struct {
            Expr *exc;
            Expr *cause;
        } raise;
        struct {
            Seq<Stmt *> body;
            Seq<ExceptHandler *> handlers;
            Seq<Stmt *> orelse;
            Seq<Stmt *> finalbody;
            bool is_star;
        } tryblock;
        struct {
            Expr *test;
            Expr *msg;
        } assertion;
        struct {
            Seq<Alias *> names;
        } import;
        struct {
            Ident module;
            Seq<Alias *> names;
            int level;
        } importfrom;
        struct {
            Seq<Ident> names;
        } names; /* Global, Nonlocal */
        struct {
            Expr *value;
        } expr;
    };
};

// Also the row number in k_mod and the index of the expected class names in tree_to_mod.
enum class ModKind : uint8_t { Module, Interactive, Expression };

struct Mod {
    // Decides whether body or expr is in use. These are separate members and not a union, so the
    // unused one stays empty or NULL in a zero-filled Mod.
    ModKind kind;
    Seq<Stmt *> body; /* Module, Interactive */
    Expr *expr;       /* Expression */
};

/* The name used in messages about an expression ("function call",
   "literal", ...). */
const char *expr_description(const Expr *e);

}  // namespace talc

#endif
