/* The symbol table (see symtable.h): one pass over the tree records what
   each scope does with each name, a second pass resolves every name to
   local, global, free or cell. Part of libtalvo3.14. */
#include "compiler/symtable.h"
#include <algorithm>

namespace talc {

namespace {

// Sets compare pointers, not text, so two names match when they are the same object. Names made
// here are therefore interned before use, and a name that skipped interning would not be found.
typedef std::unordered_set<TalObject *> NameSet;

// Falls back to "?" when the name has no UTF-8 form, so a message can be formatted for any name.
const char *name_text(TalObject *name) {
    const char *s = TalUnicode_AsUTF8(name);
    return s != nullptr ? s : "?";
}

}  // namespace

Ident SymbolTable::intern(const char *text) {
    TalObject *o = TalUnicode_InternFromString(text);
    return arena_.keep(o);
}

// Works out the private form of a name inside a class: with class "_Foo", "__x" loses the class's
// leading underscore and becomes "_Foo__x". Outside a class (null class_name), or when the class
// name is nothing but underscores, the name comes back unchanged. Lookups in a scope's flags must
// go through this too, since add_def_in stores the mangled form.
Ident SymbolTable::mangle(Ident class_name, Ident name) {
    if (class_name == nullptr) return name;
    Tal_ssize_t n = TalUnicode_GET_LENGTH(name);
    // The length test has to come first, because the two reads after it need at least two
    // characters.
    if (n < 2 || TalUnicode_READ_CHAR(name, 0) != '_' || TalUnicode_READ_CHAR(name, 1) != '_') return name;
    /* Dunder names and dotted (import) names stay as written. */
    if (TalUnicode_READ_CHAR(name, n - 1) == '_' && TalUnicode_READ_CHAR(name, n - 2) == '_') return name;
    if (TalUnicode_FindChar(name, '.', 0, n, 1) >= 0) return name;
    Tal_ssize_t cn = TalUnicode_GET_LENGTH(class_name);
    Tal_ssize_t skip = 0;
    while (skip < cn && TalUnicode_READ_CHAR(class_name, skip) == '_') skip++;
    if (skip == cn) return name;
    Ref stripped = owned(TalUnicode_Substring(class_name, skip, cn));
    TalObject *m = TalUnicode_FromFormat("_%U%U", stripped.get(), name);
    if (m == nullptr) throw_pending();
    // Interning may swap m for an object that already exists, so it has to happen before the arena
    // is given the pointer.
    TalUnicode_InternInPlace(&m);
    return arena_.keep(m);
}

// Throws and does not return, so the code after a failed check never runs and callers need no
// return of their own.
void SymbolTable::error(const std::string &msg, const Loc &loc) {
    throw SyntaxFailure{ErrorClass::Syntax, msg, loc};
}

// Creates a scope under the current one and makes it current; each call is paired with leave().
// all_ owns the scope through a unique_ptr, so the raw pointers in children, parent and by_key_
// stay valid as all_ grows. key is the tree node that opened the scope.
Scope *SymbolTable::enter(BlockType type, Ident name, const void *key, const Loc &loc) {
    all_.push_back(std::make_unique<Scope>());
    Scope *s = all_.back().get();
    s->type = type;
    s->name = name;
    s->key = key;
    s->loc = loc;
    s->parent = cur_;
    if (cur_ != nullptr) {
        cur_->children.push_back(s);
        // True once a function lies anywhere above. A method of a module-level class is not
        // nested, but with f > class C > method m, C is nested through f and m through C.
        s->nested = cur_->type == BlockType::Function || cur_->nested;
    }
    by_key_[key] = s;
    cur_ = s;
    return s;
}

// Steps back to the parent and keeps the scope, which the analysis still needs. After the module
// scope is left, cur_ is null.
void SymbolTable::leave() { cur_ = cur_->parent; }

// Merges one more fact about a name into scope s. The first sighting appends to order, so order
// has no duplicates and keeps source-visit order; later sightings just add flag bits. Mangling
// uses the class being visited now, even when s is an outer scope.
void SymbolTable::add_def_in(Scope *s, Ident name, int flag, const Loc &loc) {
    Ident mangled = mangle(private_, name);
    auto it = s->flags.find(mangled);
    if (it == s->flags.end()) {
        s->order.push_back(mangled);
        s->flags.emplace(mangled, flag);
        // Parameters take the first places in varnames, in the order visited; analyze() appends
        // the other locals behind them.
        if (flag & DEF_PARAM) s->varnames.push_back(mangled);
        return;
    }
    // The comparison is on mangled names. In "def f(a, a)" the second call finds DEF_PARAM already
    // set and fails, while a parameter assigned in the body merely gains DEF_LOCAL.
    if ((flag & DEF_PARAM) && (it->second & DEF_PARAM)) {
        error(strformat("duplicate argument '%s' in function definition", name_text(name)), loc);
    }
    it->second |= flag;
}

void SymbolTable::add_def(Ident name, int flag, const Loc &loc) { add_def_in(cur_, name, flag, loc); }

/* ---- the visit ---------------------------------------------------------- */

void SymbolTable::build(Mod *mod) {
    // top_ is kept because later checks compare cur_ with it to recognise module level.
    top_ = enter(BlockType::Module, intern("top"), mod, Loc{1, 0, 1, 0});
    if (mod->kind == ModKind::Expression) {
        visit_expr(mod->expr);
    } else {
        visit_stmts(mod->body);
    }
    leave();
    // Resolution has to wait for the whole tree: a function may use a name that its enclosing
    // function binds further down.
    analyze();
}

void SymbolTable::visit_stmts(const Seq<Stmt *> &body) {
    for (Stmt *s : body) visit_stmt(s);
}

// Null entries are skipped, so callers may pass lists that have gaps.
void SymbolTable::visit_exprs(const Seq<Expr *> &v) {
    for (Expr *e : v) {
        if (e != nullptr) visit_expr(e);
    }
}

// Called before the function's own scope is entered, because defaults are evaluated where the
// function is defined. In "def f(a=b)", b is recorded as a use in the enclosing scope.
void SymbolTable::visit_arguments_defaults(Arguments *a) {
    visit_exprs(a->defaults);
    visit_exprs(a->kw_defaults);
}

// Like the defaults, annotations are recorded in the enclosing scope, so this too must run before
// enter().
void SymbolTable::visit_annotations(Arguments *a, Expr *returns) {
    auto one = [&](Arg *arg) {
        if (arg != nullptr && arg->annotation != nullptr) visit_expr(arg->annotation);
    };
    for (Arg *arg : a->posonlyargs) one(arg);
    for (Arg *arg : a->args) one(arg);
    one(a->vararg);
    for (Arg *arg : a->kwonlyargs) one(arg);
    one(a->kwarg);
    if (returns != nullptr) visit_expr(returns);
}

// Must run right after enter(), before the body, so that parameters come first in order and
// varnames. The starred ones go last whatever their place in the source: "def f(a, *args, k,
// **kw)" gives a, k, args, kw.
void SymbolTable::visit_params(Arguments *a) {
    for (Arg *arg : a->posonlyargs) add_def(arg->arg, DEF_PARAM, arg->loc);
    for (Arg *arg : a->args) add_def(arg->arg, DEF_PARAM, arg->loc);
    for (Arg *arg : a->kwonlyargs) add_def(arg->arg, DEF_PARAM, arg->loc);
    if (a->vararg != nullptr) {
        add_def(a->vararg->arg, DEF_PARAM, a->vararg->loc);
        cur_->has_varargs = true;
    }
    if (a->kwarg != nullptr) {
        add_def(a->kwarg->arg, DEF_PARAM, a->kwarg->loc);
        cur_->has_varkeywords = true;
    }
}

void SymbolTable::visit_stmt(Stmt *s) {
    // Statements and expressions share the one depth_ counter, so nesting of both kinds adds up.
    DepthGuard guard(depth_);
    switch (s->kind) {
    case StmtKind::FunctionDef: {
        // The function's name belongs to the scope that contains the definition, so it is added
        // before enter() changes cur_.
        add_def(s->funcdef.name, DEF_LOCAL, s->loc);
        visit_arguments_defaults(s->funcdef.args);
        visit_annotations(s->funcdef.args, s->funcdef.returns);
        visit_exprs(s->funcdef.decorators);
        // Read before enter(), after which cur_ is the function itself.
        bool in_class = cur_->type == BlockType::Class;
        Scope *f = enter(BlockType::Function, s->funcdef.name, s, s->loc);
        // is_async_def tells how the function was written and is what the await checks consult.
        // is_coroutine is also set on comprehensions that await or loop asynchronously.
        f->is_async_def = s->funcdef.is_async;
        f->is_coroutine = s->funcdef.is_async;
        f->is_method = in_class;
        visit_params(s->funcdef.args);
        visit_stmts(s->funcdef.body);
        leave();
        break;
    }
    case StmtKind::ClassDef: {
        add_def(s->classdef.name, DEF_LOCAL, s->loc);
        visit_exprs(s->classdef.bases);
        for (Keyword *k : s->classdef.keywords) visit_expr(k->value);
        visit_exprs(s->classdef.decorators);
        // Bases, keywords and decorators have been visited under the outer class name; from here
        // names are mangled with this class, including those in its methods. Restoring the saved
        // value lets a class nested in another hand mangling back to the outer one.
        Ident saved = private_;
        enter(BlockType::Class, s->classdef.name, s, s->loc);
        private_ = s->classdef.name;
        visit_stmts(s->classdef.body);
        private_ = saved;
        leave();
        break;
    }
    case StmtKind::Return:
        if (cur_->type != BlockType::Function) error("'return' outside function", s->loc);
        if (s->ret.value != nullptr) {
            visit_expr(s->ret.value);
            // A bare "return" leaves this unset.
            cur_->returns_value = true;
        }
        break;
    case StmtKind::Delete:
        visit_exprs(s->del.targets);
        break;
    case StmtKind::Assign:
        visit_exprs(s->assign.targets);
        visit_expr(s->assign.value);
        break;
    case StmtKind::AugAssign:
        visit_expr(s->augassign.target);
        visit_expr(s->augassign.value);
        break;
    case StmtKind::AnnAssign: {
        Expr *t = s->annassign.target;
        if (t->kind == ExprKind::Name) {
            int cur = cur_->flags_of(mangle(private_, t->name.id));
            // After "global x" inside a function or class, "x: int" is refused. At module level a
            // global declaration does not conflict, so top_ is exempt.
            if ((cur & (DEF_GLOBAL | DEF_NONLOCAL)) && cur_ != top_ && s->annassign.simple) {
                error(strformat((cur & DEF_GLOBAL) ? "annotated name '%s' can't be global"
                                                   : "annotated name '%s' can't be nonlocal",
                                name_text(t->name.id)),
                      s->loc);
            }
            // A simple annotation makes the name local even without a value: "x: int" in a
            // function is enough. The non-simple form "(x): int" binds x when a value follows and
            // otherwise records nothing for it.
            if (s->annassign.simple) {
                add_def(t->name.id, DEF_ANNOT | DEF_LOCAL, t->loc);
            } else if (s->annassign.value != nullptr) {
                add_def(t->name.id, DEF_LOCAL, t->loc);
            }
        } else {
            visit_expr(t);
        }
        // Inside a function the annotation is not visited, so names that appear just there leave
        // no entry in the table.
        if (cur_->type != BlockType::Function) visit_expr(s->annassign.annotation);
        if (s->annassign.value != nullptr) visit_expr(s->annassign.value);
        break;
    }
    case StmtKind::For:
        // Allowed in two places: directly in an async function, or at module level when the
        // compile flags permit top-level await.
        if (s->forloop.is_async &&
            !(cur_->type == BlockType::Function && cur_->is_async_def && !cur_->is_comprehension) &&
            !(cur_ == top_ && (compile_flags_ & TalCF_ALLOW_TOP_LEVEL_AWAIT))) {
            error("'async for' outside async function", s->loc);
        }
        visit_expr(s->forloop.target);
        visit_expr(s->forloop.iter);
        visit_stmts(s->forloop.body);
        visit_stmts(s->forloop.orelse);
        break;
    case StmtKind::While:
    case StmtKind::If:
        visit_expr(s->cond.test);
        visit_stmts(s->cond.body);
        visit_stmts(s->cond.orelse);
        break;
    case StmtKind::With:
        if (s->with.is_async &&
            !(cur_->type == BlockType::Function && cur_->is_async_def && !cur_->is_comprehension) &&
            !(cur_ == top_ && (compile_flags_ & TalCF_ALLOW_TOP_LEVEL_AWAIT))) {
            error("'async with' outside async function", s->loc);
        }
        for (WithItem *w : s->with.items) {
            visit_expr(w->context_expr);
            if (w->optional_vars != nullptr) visit_expr(w->optional_vars);
        }
        visit_stmts(s->with.body);
        break;
    case StmtKind::Match:
        visit_expr(s->match.subject);
        for (MatchCase *c : s->match.cases) {
            // Captures are bound before the guard and body are visited, and they land in the
            // current scope, since a case opens none of its own.
            visit_pattern(c->pattern);
            if (c->guard != nullptr) visit_expr(c->guard);
            visit_stmts(c->body);
        }
        break;
    case StmtKind::Raise:
        if (s->raise.exc != nullptr) visit_expr(s->raise.exc);
        if (s->raise.cause != nullptr) visit_expr(s->raise.cause);
        break;
    case StmtKind::Try:
        visit_stmts(s->tryblock.body);
        for (ExceptHandler *h : s->tryblock.handlers) {
            if (h->type != nullptr) visit_expr(h->type);
            if (h->name != nullptr) add_def(h->name, DEF_LOCAL, h->loc);
            visit_stmts(h->body);
        }
        visit_stmts(s->tryblock.orelse);
        visit_stmts(s->tryblock.finalbody);
        break;
    case StmtKind::Assert:
        visit_expr(s->assertion.test);
        if (s->assertion.msg != nullptr) visit_expr(s->assertion.msg);
        break;
    case StmtKind::Import:
    case StmtKind::ImportFrom: {
        const Seq<Alias *> &names = s->kind == StmtKind::Import ? s->import.names : s->importfrom.names;
        for (Alias *a : names) {
            // A star import adds no name to the table, because the names it brings are not known
            // from the source.
            if (a->asname == nullptr && _TalUnicode_EqualToASCIIString(a->name, "*")) {
                if (cur_ != top_) error("import * only allowed at module level", s->loc);
                continue;
            }
            // Chooses the name the import binds. An "as" name wins; otherwise a dotted name binds
            // its first part: for "a.b.c" the dot is at index 1 and the substring 0 to 1 is "a".
            Ident store = a->asname;
            if (store == nullptr) {
                Tal_ssize_t n = TalUnicode_GET_LENGTH(a->name);
                Tal_ssize_t dot = TalUnicode_FindChar(a->name, '.', 0, n, 1);
                if (dot >= 0) {
                    TalObject *first = TalUnicode_Substring(a->name, 0, dot);
                    if (first == nullptr) throw_pending();
                    TalUnicode_InternInPlace(&first);
                    store = arena_.keep(first);
                } else {
                    store = a->name;
                }
            }
            add_def(store, DEF_IMPORT, a->loc);
        }
        break;
    }
    case StmtKind::Global:
    case StmtKind::Nonlocal: {
        bool global = s->kind == StmtKind::Global;
        if (!global && cur_ == top_) error("nonlocal declaration not allowed at module level", s->loc);
        for (Ident name : s->names.names) {
            // The declaration has to precede other mentions in the same scope, and the flags
            // gathered so far show whether it does. The order of the checks decides the message: a
            // name both read and assigned earlier is reported as used. Repeating the same
            // declaration passes.
            int cur = cur_->flags_of(mangle(private_, name));
            const char *kw = global ? "global" : "nonlocal";
            if (cur & DEF_PARAM) error(strformat("name '%s' is parameter and %s", name_text(name), kw), s->loc);
            if (cur & DEF_USE) {
                error(strformat("name '%s' is used prior to %s declaration", name_text(name), kw), s->loc);
            }
            if (cur & DEF_ANNOT) error(strformat("annotated name '%s' can't be %s", name_text(name), kw), s->loc);
            if (cur & (DEF_LOCAL | DEF_IMPORT)) {
                error(strformat("name '%s' is assigned to before %s declaration", name_text(name), kw), s->loc);
            }
            if (global && (cur & DEF_NONLOCAL)) {
                error(strformat("name '%s' is nonlocal and global", name_text(name)), s->loc);
            }
            if (!global && (cur & DEF_GLOBAL)) {
                error(strformat("name '%s' is nonlocal and global", name_text(name)), s->loc);
            }
            add_def(name, global ? DEF_GLOBAL : DEF_NONLOCAL, s->loc);
            // Whether an outer function binds the name is known only during analysis, so the
            // position is saved for that error. emplace keeps the first declaration's position.
            if (!global) cur_->nonlocal_locs.emplace(mangle(private_, name), s->loc);
        }
        break;
    }
    case StmtKind::Expr:
        visit_expr(s->expr.value);
        break;
    case StmtKind::Pass:
    case StmtKind::Break:
    case StmtKind::Continue:
        break;
    }
}

// Marks the current function as a generator. Lambdas pass, being function scopes too;
// comprehensions are also function scopes but are refused.
void SymbolTable::check_yield(Expr *e) {
    if (cur_->type != BlockType::Function) error("'yield' outside function", e->loc);
    if (cur_->is_comprehension) {
        static const struct {
            const char *scope;
            const char *what;
        } kinds[] = {
            {"<listcomp>", "list comprehension"},
            {"<setcomp>", "set comprehension"},
            {"<dictcomp>", "dict comprehension"},
            {"<genexpr>", "generator expression"},
        };
        const char *what = "comprehension";
        // The strings are the scope names visit_expr hands to visit_comprehension, and they are
        // what tells the kinds apart. The two lists must stay in step, or the message falls back
        // to plain "comprehension".
        for (const auto &k : kinds) {
            if (_TalUnicode_EqualToASCIIString(cur_->name, k.scope)) what = k.what;
        }
        error(strformat("'yield' inside %s", what), e->loc);
    }
    cur_->is_generator = true;
}

// Accepts await at module level if the flags allow it, in an async function, and in a
// comprehension under the rule below. A lambda is refused, as is_async_def is not set for it.
void SymbolTable::check_await(Expr *e) {
    if (cur_->type == BlockType::Module && (compile_flags_ & TalCF_ALLOW_TOP_LEVEL_AWAIT)) return;
    if (cur_->type != BlockType::Function) error("'await' outside function", e->loc);
    if (cur_->is_comprehension) {
        /* Awaiting in a comprehension makes it a coroutine; it must itself
           sit in an async function (a generator expression may be anywhere). */
        Scope *s = cur_;
        while (s->is_comprehension) s = s->parent;
        // "[await x for x in y]" in a plain function fails here, while the same text as a
        // generator expression passes.
        bool genexp = _TalUnicode_EqualToASCIIString(cur_->name, "<genexpr>");
        if (!genexp && !(s->type == BlockType::Function && s->is_async_def) &&
            !(s->type == BlockType::Module && (compile_flags_ & TalCF_ALLOW_TOP_LEVEL_AWAIT))) {
            error("asynchronous comprehension outside of an asynchronous function", e->loc);
        }
        cur_->is_coroutine = true;
        return;
    }
    if (!cur_->is_async_def) error("'await' outside async function", e->loc);
}

// Handles "target := value". The value is visited first, and outside a comprehension the target is
// then an ordinary local binding.
void SymbolTable::visit_named_expr(Expr *e) {
    Ident target = e->named.target->name.id;
    if (!cur_->is_comprehension) {
        visit_expr(e->named.value);
        add_def(target, DEF_LOCAL, e->named.target->loc);
        return;
    }
    visit_expr(e->named.value);
    /* The target binds in the first enclosing scope that is not a
       comprehension. */
    for (Scope *s = cur_; s != nullptr; s = s->parent) {
        if (s->is_comprehension) {
            // Checked at each comprehension passed on the way out, so an inner one cannot rebind
            // the loop variable of an outer one either. "[(x := 1) for x in xs]" fails here.
            if (s->flags_of(mangle(private_, target)) & DEF_COMP_ITER) {
                error(strformat("assignment expression cannot rebind comprehension iteration variable '%s'",
                                name_text(target)),
                      e->loc);
            }
            continue;
        }
        if (s->type == BlockType::Class) {
            error("assignment expression within a comprehension cannot be used in a class body", e->loc);
        }
        if (s->type == BlockType::Function) {
            // For "[(y := x) for x in xs]" in a function f, y becomes a local of f and nonlocal in
            // the comprehension, so analysis turns it into a cell of f. Comprehensions lying
            // between the two are not marked here; analyze_block passes the name through them.
            add_def_in(s, target, DEF_LOCAL, e->loc);
            add_def_in(cur_, target, DEF_NONLOCAL, e->loc);
        } else {
            add_def_in(s, target, DEF_LOCAL, e->loc);
            // Module names are not closed over, so the comprehension refers to the target as a
            // global instead.
            add_def_in(cur_, target, DEF_GLOBAL, e->loc);
        }
        return;
    }
}

// Gives the comprehension a function scope of its own. The visiting order matters: the element
// comes after the loop targets, so that a := inside it already finds the iteration variables
// flagged.
void SymbolTable::visit_comprehension(Expr *e, const char *scope_name, bool is_generator) {
    const Seq<Comprehension *> &gens = e->comp.generators;
    Comprehension *outer = gens[0];
    // The first iterable is evaluated outside and passed in as the parameter ".0", a name no
    // source identifier can clash with. In "[x for x in a for y in b]", a is recorded in the
    // enclosing scope and b inside.
    visit_expr(outer->iter);
    bool async_context = false;
    Scope *c = enter(BlockType::Function, intern(scope_name), e, e->loc);
    c->is_comprehension = true;
    c->is_generator = is_generator;
    add_def(intern(".0"), DEF_PARAM, e->loc);
    for (int i = 0; i < gens.size; i++) {
        Comprehension *g = gens[i];
        if (g->is_async) async_context = true;
        if (i > 0) visit_expr(g->iter);
        /* Targets of the loops are iteration variables of this scope. */
        cur_->comp_iter_expr = true;
        visit_expr(g->target);
        // Cleared before the conditions are visited, so that names bound there are not taken for
        // iteration variables.
        cur_->comp_iter_expr = false;
        visit_exprs(g->ifs);
    }
    if (e->kind == ExprKind::DictComp) {
        visit_expr(e->comp.elt);
        visit_expr(e->comp.value);
    } else {
        visit_expr(e->comp.elt);
    }
    if (async_context) {
        // The search starts at the parent because c is still the current scope. Generator
        // expressions are exempt, as in check_await.
        Scope *s = c->parent;
        while (s->is_comprehension) s = s->parent;
        if (!is_generator && !(s->type == BlockType::Function && s->is_async_def) &&
            !(s->type == BlockType::Module && (compile_flags_ & TalCF_ALLOW_TOP_LEVEL_AWAIT))) {
            error("asynchronous comprehension outside of an asynchronous function", e->loc);
        }
        c->is_coroutine = true;
    }
    leave();
}

void SymbolTable::visit_expr(Expr *e) {
    DepthGuard guard(depth_);
    switch (e->kind) {
    case ExprKind::BoolOp:
        visit_exprs(e->boolop.values);
        break;
    case ExprKind::NamedExpr:
        visit_named_expr(e);
        break;
    case ExprKind::BinOp:
        visit_expr(e->binop.left);
        visit_expr(e->binop.right);
        break;
    case ExprKind::UnaryOp:
        visit_expr(e->unary.operand);
        break;
    case ExprKind::Lambda: {
        // Defaults belong to the enclosing scope, so they are visited before enter().
        visit_arguments_defaults(e->lambda.args);
        Scope *f = enter(BlockType::Function, intern("<lambda>"), e, e->loc);
        f->is_lambda = true;
        visit_params(e->lambda.args);
        visit_expr(e->lambda.body);
        leave();
        break;
    }
    case ExprKind::IfExp:
        visit_expr(e->ifexp.test);
        visit_expr(e->ifexp.body);
        visit_expr(e->ifexp.orelse);
        break;
    case ExprKind::Dict:
        visit_exprs(e->dict.keys);
        visit_exprs(e->dict.values);
        break;
    case ExprKind::Set:
        visit_exprs(e->set.elts);
        break;
    case ExprKind::ListComp:
        visit_comprehension(e, "<listcomp>", false);
        break;
    case ExprKind::SetComp:
        visit_comprehension(e, "<setcomp>", false);
        break;
    case ExprKind::DictComp:
        visit_comprehension(e, "<dictcomp>", false);
        break;
    case ExprKind::GeneratorExp:
        visit_comprehension(e, "<genexpr>", true);
        break;
    case ExprKind::Await:
        check_await(e);
        visit_expr(e->await.value);
        break;
    case ExprKind::Yield:
    case ExprKind::YieldFrom:
        check_yield(e);
        if (e->yield.value != nullptr) visit_expr(e->yield.value);
        break;
    case ExprKind::Compare:
        visit_expr(e->compare.left);
        visit_exprs(e->compare.comparators);
        break;
    case ExprKind::Call:
        visit_expr(e->call.func);
        visit_exprs(e->call.args);
        for (Keyword *k : e->call.keywords) visit_expr(k->value);
        break;
    case ExprKind::FormattedValue:
        visit_expr(e->formatted.value);
        if (e->formatted.format_spec != nullptr) visit_expr(e->formatted.format_spec);
        break;
    case ExprKind::JoinedStr:
        visit_exprs(e->joined.values);
        break;
    case ExprKind::Constant:
        break;
    case ExprKind::Attribute:
        // The attribute's own name is not looked up in any scope, so just the object before the
        // dot is visited.
        visit_expr(e->attribute.value);
        break;
    case ExprKind::Subscript:
        visit_expr(e->subscript.value);
        visit_expr(e->subscript.slice);
        break;
    case ExprKind::Starred:
        visit_expr(e->starred.value);
        break;
    case ExprKind::Name: {
        if (e->name.ctx == Ctx::Load) {
            add_def(e->name.id, DEF_USE, e->loc);
            /* super() in a method needs the class through the __class__ cell. */
            if (cur_->type == BlockType::Function && _TalUnicode_EqualToASCIIString(e->name.id, "super")) {
                // The name then resolves like any other: a class offers __class__ to its child
                // scopes, which makes it free here and sets needs_class_closure on the class. With
                // no class around, it ends as an implicit global.
                add_def(intern("__class__"), DEF_USE, e->loc);
            }
        } else {
            // Deleting counts as binding as well as storing, so "del x" in a function makes x
            // local there.
            add_def(e->name.id, DEF_LOCAL | (cur_->comp_iter_expr ? DEF_COMP_ITER : 0), e->loc);
        }
        break;
    }
    case ExprKind::List:
    case ExprKind::Tuple:
        // Elements carry their own context, so an unpacking target needs no special case. With
        // comp_iter_expr set, "for a, b in pairs" flags both a and b.
        visit_exprs(e->seq.elts);
        break;
    case ExprKind::Slice:
        if (e->slice.lower != nullptr) visit_expr(e->slice.lower);
        if (e->slice.upper != nullptr) visit_expr(e->slice.upper);
        if (e->slice.step != nullptr) visit_expr(e->slice.step);
        break;
    }
}

// Records the names a pattern captures. They are held as plain identifiers rather than Name
// expressions, hence the direct add_def calls. Alternatives that capture the same name simply
// merge their flags, since the duplicate check covers parameters alone.
void SymbolTable::visit_pattern(Pattern *p) {
    switch (p->kind) {
    case PatternKind::Value:
        visit_expr(p->value.value);
        break;
    case PatternKind::Singleton:
        break;
    case PatternKind::Sequence:
        for (Pattern *q : p->sequence.patterns) visit_pattern(q);
        break;
    case PatternKind::Mapping:
        visit_exprs(p->mapping.keys);
        for (Pattern *q : p->mapping.patterns) visit_pattern(q);
        if (p->mapping.rest != nullptr) add_def(p->mapping.rest, DEF_LOCAL, p->loc);
        break;
    case PatternKind::Class:
        visit_expr(p->cls.cls);
        for (Pattern *q : p->cls.patterns) visit_pattern(q);
        for (Pattern *q : p->cls.kwd_patterns) visit_pattern(q);
        break;
    case PatternKind::Star:
        if (p->star.name != nullptr) add_def(p->star.name, DEF_LOCAL, p->loc);
        break;
    case PatternKind::As:
        if (p->as.pattern != nullptr) visit_pattern(p->as.pattern);
        // Pattern and name may each be absent: a bare capture has just the name, and a wildcard
        // has neither and binds nothing.
        if (p->as.name != nullptr) add_def(p->as.name, DEF_LOCAL, p->loc);
        break;
    case PatternKind::Or:
        for (Pattern *q : p->alt.patterns) visit_pattern(q);
        break;
    }
}

/* ---- analysis ----------------------------------------------------------- */

namespace {

// Resolves names in one recursive walk: the names bound by enclosing functions are passed down,
// and the names that inner scopes need from outside are handed back up.
struct Analyzer {
    SymbolTable &st;
    Ident class_ident;

    [[noreturn]] void error(const std::string &msg, const Loc &loc) {
        throw SyntaxFailure{ErrorClass::Syntax, msg, loc};
    }

    // Decides one name's scope, and the order of the tests is the rule. Declarations come first,
    // so a name both declared global and assigned is global. A binding in this scope comes next,
    // then one in an enclosing function, and what remains is an implicit global.
    void analyze_name(Scope *s, Ident name, int flags, const NameSet *bound, NameSet &local, NameSet &free,
                      NameSet *global, NameSet *bound_mut) {
        if (flags & DEF_GLOBAL) {
            s->scopes[name] = NameScope::GlobalExplicit;
            if (global != nullptr) global->insert(name);
            // Hides an outer function's variable from scopes further in. If f binds x, g inside it
            // declares "global x" and h inside g reads x, then h gets the global and not f's x.
            if (bound_mut != nullptr) bound_mut->erase(name);
            return;
        }
        if (flags & DEF_NONLOCAL) {
            // bound is null for the module scope alone, which has nothing outside it.
            if (bound == nullptr || bound->count(name) == 0) {
                // A nonlocal flag set by visit_named_expr has no saved position, so the scope's
                // own is used.
                auto at = s->nonlocal_locs.find(name);
                error(strformat("no binding for nonlocal '%s' found", name_text(name)),
                      at != s->nonlocal_locs.end() ? at->second : s->loc);
            }
            s->scopes[name] = NameScope::Free;
            s->has_free = true;
            free.insert(name);
            return;
        }
        if (flags & DEF_BOUND) {
            s->scopes[name] = NameScope::Local;
            local.insert(name);
            if (global != nullptr) global->erase(name);
            return;
        }
        if (bound != nullptr && bound->count(name)) {
            s->scopes[name] = NameScope::Free;
            s->has_free = true;
            free.insert(name);
            return;
        }
        // has_free is thus broader than its name: a nested function that merely reads a global
        // also sets it.
        if (s->nested) s->has_free = true;
        s->scopes[name] = NameScope::GlobalImplicit;
    }

    // Resolves scope s, then its children, then settles what the children left free. bound holds
    // names bound in enclosing functions, and free receives the names s or its descendants still
    // need from outside.
    void analyze_block(Scope *s, NameSet *bound, NameSet &free, NameSet *global) {
        NameSet local, newbound, newglobal, newfree, allfree;
        // A class copies the outer names before its own are resolved and never adds its locals, so
        // methods do not see class variables, and a "global x" in the class body does not hide an
        // outer x from them.
        if (s->type == BlockType::Class) {
            if (global != nullptr) newglobal = *global;
            if (bound != nullptr) newbound = *bound;
        }
        for (Ident name : s->order) analyze_name(s, name, s->flags[name], bound, local, free, global, bound);
        if (s->type != BlockType::Class) {
            // Module locals are left out on purpose: inner scopes then reach them as globals
            // rather than as closure variables.
            if (s->type == BlockType::Function) newbound.insert(local.begin(), local.end());
            if (bound != nullptr) newbound.insert(bound->begin(), bound->end());
            if (global != nullptr) newglobal.insert(global->begin(), global->end());
        } else {
            // Added after the class's own names are resolved, so __class__ is offered to the
            // methods and not to the class body itself.
            newbound.insert(class_ident);
        }
        for (Scope *child : s->children) {
            // Each child gets its own copies, because analyze_name erases from them; a global
            // declaration in one child must not affect its siblings.
            NameSet child_bound = newbound, child_global = newglobal, child_free;
            analyze_block(child, &child_bound, child_free, &child_global);
            allfree.insert(child_free.begin(), child_free.end());
            if (child->has_free || child->child_free) s->child_free = true;
        }
        newfree.insert(allfree.begin(), allfree.end());
        if (s->type == BlockType::Function) {
            for (auto it = newfree.begin(); it != newfree.end();) {
                // A local that a child needs becomes a cell, and the request ends here. If f binds
                // x and g inside it reads x, then x is free in g, a cell in f, and not passed
                // further up.
                if (s->scope_of(*it) == NameScope::Local) {
                    s->scopes[*it] = NameScope::Cell;
                    it = newfree.erase(it);
                } else {
                    ++it;
                }
            }
        } else if (s->type == BlockType::Class) {
            if (newfree.erase(class_ident)) s->needs_class_closure = true;
        }
        /* Free variables of children that pass through this scope. */
        std::vector<Ident> sorted(newfree.begin(), newfree.end());
        std::sort(sorted.begin(), sorted.end(),
                  [](TalObject *a, TalObject *b) { return TalUnicode_Compare(a, b) < 0; });
        for (Ident name : sorted) {
            auto it = s->flags.find(name);
            if (it != s->flags.end()) {
                // The class has its own entry for the name while a method needs the outer
                // function's variable of that name. The flag records the second role without
                // changing the first.
                if (s->type == BlockType::Class) it->second |= DEF_FREE_CLASS;
                continue;
            }
            if (bound != nullptr && bound->count(name) == 0) continue;
            s->order.push_back(name);
            // The scope never mentions the name but has to carry it. If f binds x and h inside g
            // inside f reads it, then g gets x as free with flags 0.
            s->flags[name] = 0;
            s->scopes[name] = NameScope::Free;
        }
        free.insert(newfree.begin(), newfree.end());
    }
};

}  // namespace

void SymbolTable::analyze() {
    Analyzer a{*this, intern("__class__")};
    NameSet free;
    // The module is the root, so there are no outer names to pass down.
    a.analyze_block(top_, nullptr, free, nullptr);
    /* Locals of functions after their parameters, in first-seen order. */
    for (auto &sp : all_) {
        Scope *s = sp.get();
        if (s->type != BlockType::Function) continue;
        for (Ident name : s->order) {
            NameScope sc = s->scope_of(name);
            // Runs after the walk because cells are known only then. For "def f(a)" that binds b,
            // c and an inner g reading c, varnames becomes a, b, g: c is a cell and stays out. A
            // parameter that turned into a cell keeps the place it got in add_def_in.
            if ((sc == NameScope::Local || sc == NameScope::Cell) && !(s->flags_of(name) & DEF_PARAM)) {
                if (sc == NameScope::Local) s->varnames.push_back(name);
            }
        }
    }
}

}  // namespace talc
