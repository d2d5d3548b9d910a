/* Code generation, part one: compilation units, names and constants, and
   the definitions of modules, functions, classes, lambdas and
   comprehensions. Part of libtalvo3.14 (see codegen.h). */
#include "compiler/codegen.h"
#include "compiler/flowgraph.h"
#include <algorithm>

namespace talc {

// Turns syntax trees into bytecode one code unit at a time. Modules, functions, classes, lambdas
// and comprehensions each push a Unit with enter_unit, emit into it through u(), and pop it with
// exit_unit, which yields a code object that make_closure wraps as a function in the enclosing
// unit. Slots for locals, cells and free variables are fixed on entry from the symbol table's
// scope, and name_op picks instructions from them. What must run in the enclosing scope, such as
// defaults, decorators, annotations and base classes, is therefore emitted before enter_unit or
// after exit_unit. Failures leave as C++ exceptions, through error or throw_pending.
void CodeGen::error(const std::string &msg, const Loc &loc) { throw SyntaxFailure{ErrorClass::Syntax, msg, loc}; }

// Issues a SyntaxWarning at loc. A negative result means the call raised: if the warning itself
// became an exception, it is replaced by an ordinary syntax error so that the full location is
// kept, and any other exception passes on as it is.
void CodeGen::warn(const std::string &msg, const Loc &loc) {
    Ref m = owned(TalUnicode_FromStringAndSize(msg.data(), (Tal_ssize_t)msg.size()));
    if (TalErr_WarnExplicitObject(TalExc_SyntaxWarning, m.get(), opts_.filename, loc.lineno, nullptr, nullptr) <
        0) {
        if (TalErr_ExceptionMatches(TalExc_SyntaxWarning)) {
            // error throws a C++ exception, so the runtime's pending one has to be cleared first.
            TalErr_Clear();
            error(msg, loc);
        }
        throw_pending();
    }
}

/* ---- constants and names ------------------------------------------------ */

int CodeGen::add_const(TalObject *value) {
    // The constant list and const_index describe the same constants and must stay in step;
    // function_def fills both by hand for a docstring.
    return add_constant(u().info.consts.get(), u().const_index.get(), value);
}

// Returns the index of name in the unit's names list, appending it on first use. Later uses get
// the same index, so earlier instructions stay valid. The name must already be mangled, because
// none of that happens here.
int CodeGen::add_name(Ident name) {
    Unit &unit = u();
    auto it = unit.name_index.find(name);
    if (it != unit.name_index.end()) return it->second;
    int idx = (int)TalList_GET_SIZE(unit.info.names.get());
    check_status(TalList_Append(unit.info.names.get(), name));
    unit.name_index.emplace(name, idx);
    return idx;
}

// Slot of a cell or free variable in the current unit. A miss means that symbol table and code
// generator disagree, so it is reported as a SystemError and not as a fault in the user's program.
int CodeGen::deref_of(Ident name) {
    auto it = u().deref_index.find(name);
    if (it == u().deref_index.end()) {
        TalErr_Format(TalExc_SystemError, "compiler: no cell or free variable '%U' in %U", name,
                      u().info.name.get());
        throw_pending();
    }
    return it->second;
}

// Emits the load, store or delete of a name. The scope found for the mangled name, together with
// the kind of unit, selects fast, deref, global or by-name access.
void CodeGen::name_op(Ident name, Ctx ctx, const Loc &loc) {
    if (_TalUnicode_EqualToASCIIString(name, "__debug__")) {
        if (ctx == Ctx::Load) {
            // __debug__ is folded to a constant here, so it never reaches a name lookup: True at
            // optimize 0, False above.
            load_const(opts_.optimize > 0 ? Tal_False : Tal_True, loc);
            return;
        }
        error(ctx == Ctx::Store ? "cannot assign to __debug__" : "cannot delete __debug__", loc);
    }
    Ident mangled = mangle(name);
    NameScope scope = u().scope->scope_of(mangled);
    // Only function-like units have numbered local slots. Elsewhere a Local or GlobalImplicit name
    // is looked up by name at run time, since a class or module body keeps its names in a
    // namespace that can change as it runs.
    bool function = is_function_unit();
    enum { OpFast, OpDeref, OpGlobal, OpName } kind = OpName;
    switch (scope) {
    case NameScope::Free:
    case NameScope::Cell:
        kind = OpDeref;
        break;
    case NameScope::Local:
        kind = function ? OpFast : OpName;
        break;
    case NameScope::GlobalImplicit:
        kind = function ? OpGlobal : OpName;
        break;
    case NameScope::GlobalExplicit:
        kind = OpGlobal;
        break;
    default:
        kind = OpName;
        break;
    }
    switch (kind) {
    case OpFast: {
        auto it = u().varname_index.find(mangled);
        if (it == u().varname_index.end()) {
            TalErr_Format(TalExc_SystemError, "compiler: local '%U' has no slot", mangled);
            throw_pending();
        }
        emit(ctx == Ctx::Load ? LOAD_FAST : ctx == Ctx::Store ? STORE_FAST : DELETE_FAST, it->second, loc);
        return;
    }
    case OpDeref: {
        int idx = deref_of(mangled);
        if (ctx == Ctx::Load) {
            // A class body must see its own namespace before the enclosing cell, so the locals
            // mapping is pushed first and the lookup falls back to the cell.
            if (u().kind == UnitKind::Class) {
                emit(LOAD_LOCALS, loc);
                emit(LOAD_FROM_DICT_OR_DEREF, idx, loc);
            } else {
                emit(LOAD_DEREF, idx, loc);
            }
        } else {
            emit(ctx == Ctx::Store ? STORE_DEREF : DELETE_DEREF, idx, loc);
        }
        return;
    }
    case OpGlobal: {
        int idx = add_name(mangled);
        if (ctx == Ctx::Load) {
            // The load form keeps the name index above the low bit, which stays clear here: index
            // 3 is emitted as 6. Store and delete take the plain index.
            emit(LOAD_GLOBAL, idx << 1, loc);
        } else {
            emit(ctx == Ctx::Store ? STORE_GLOBAL : DELETE_GLOBAL, idx, loc);
        }
        return;
    }
    case OpName:
        emit(ctx == Ctx::Load ? LOAD_NAME : ctx == Ctx::Store ? STORE_NAME : DELETE_NAME, add_name(mangled), loc);
        return;
    }
}

/* ---- units -------------------------------------------------------------- */

static bool name_less(TalObject *a, TalObject *b) { return TalUnicode_Compare(a, b) < 0; }

// Pushes a new unit whose scope was recorded under key, the syntax tree node that opens it. Slot
// tables are filled before any instruction is emitted, because name_op and deref_of only look
// slots up and never add them.
void CodeGen::enter_unit(Ident name, UnitKind kind, const void *key, int firstlineno) {
    auto unit = std::make_unique<Unit>();
    unit->scope = st_.lookup(key);
    if (unit->scope == nullptr) {
        TalErr_SetString(TalExc_SystemError, "compiler: no scope for a code unit");
        throw_pending();
    }
    unit->kind = kind;
    unit_info_init(unit->info);
    unit->info.name = Ref(Tal_NewRef(name));
    unit->info.firstlineno = firstlineno;
    unit->const_index = owned(TalDict_New());
    if (kind == UnitKind::Class) {
        // A class sets the private name used for mangling, and units nested in it inherit that
        // name. A method of class A, and a lambda inside that method, both mangle with A.
        unit->private_name = name;
    } else if (!units_.empty()) {
        unit->private_name = units_.back()->private_name;
    }
    Scope *sc = unit->scope;
    // Module and class bodies get no fast slots, which matches the choice name_op makes through
    // is_function_unit.
    if (kind != UnitKind::Module && kind != UnitKind::Class) {
        for (Ident v : sc->varnames) {
            unit->varname_index.emplace(v, (int)TalList_GET_SIZE(unit->info.varnames.get()));
            check_status(TalList_Append(unit->info.varnames.get(), v));
        }
    }
    std::vector<Ident> cells, frees;
    for (Ident n : sc->order) {
        NameScope s = sc->scope_of(n);
        if (s == NameScope::Cell) cells.push_back(n);
        // A name flagged DEF_FREE_CLASS is needed as a free variable too, even when the class
        // body's own scope for it says something else.
        if (s == NameScope::Free || (sc->flags_of(n) & DEF_FREE_CLASS)) frees.push_back(n);
    }
    if (kind == UnitKind::Class && sc->needs_class_closure) cells.push_back(st_.intern("__class__"));
    // Sorting makes the slot order depend on the names alone and not on the order in which the
    // scope met them.
    std::sort(cells.begin(), cells.end(), name_less);
    std::sort(frees.begin(), frees.end(), name_less);
    // Cells take the first deref slots and free variables follow. With cells a and x and free
    // variable b, the slots are a=0, x=1, b=2.
    for (Ident c : cells) {
        unit->deref_index.emplace(c, (int)unit->deref_index.size());
        check_status(TalList_Append(unit->info.cellvars.get(), c));
    }
    for (Ident f : frees) {
        // A name that is already a cell keeps that slot; a second entry would shift the slots
        // after it.
        if (unit->deref_index.count(f)) continue;
        unit->deref_index.emplace(f, (int)unit->deref_index.size());
        check_status(TalList_Append(unit->info.freevars.get(), f));
    }
    // The unit has to be on the stack from here on: set_qualname reads it and its parent from
    // units_, and new_label and the emit calls work on the current unit.
    units_.push_back(std::move(unit));
    set_qualname();
    Loc resume_loc{kind == UnitKind::Module ? 0 : firstlineno, -1, kind == UnitKind::Module ? 0 : firstlineno, -1};
    if (kind != UnitKind::Module && kind != UnitKind::Class && (sc->is_generator || sc->is_coroutine)) {
        /* Generators turn a StopIteration escaping their body into a
           RuntimeError. */
        u().stop_iteration_handler = new_label();
        // Set up before RESUME so that the handler covers the whole body; exit_unit places the
        // label and the handler's code.
        emit_jump(SETUP_CLEANUP, u().stop_iteration_handler, Loc{});
    }
    emit(RESUME, 0, resume_loc);
}

// Builds the dotted qualified name from the parent's. A function g inside function f becomes
// f.<locals>.g, a method m of class C becomes C.m, and anything directly under a module keeps its
// bare name. The parent's qualname must already be set, which holds because units are entered from
// the outside in.
void CodeGen::set_qualname() {
    Unit &cur = u();
    TalObject *name = cur.info.name.get();
    if (units_.size() < 2) {
        cur.info.qualname = Ref(Tal_NewRef(name));
        return;
    }
    Unit &parent = *units_[units_.size() - 2];
    if (parent.kind == UnitKind::Module) {
        cur.info.qualname = Ref(Tal_NewRef(name));
        return;
    }
    if (cur.kind == UnitKind::Function || cur.kind == UnitKind::AsyncFunction || cur.kind == UnitKind::Class) {
        Ident mangled = st_.mangle(parent.private_name, name);
        // A definition whose name is declared global in the parent really lives in the module, so
        // it gets no prefix. The check uses the parent's private name, since the name is bound in
        // the parent's scope.
        if (parent.scope->scope_of(mangled) == NameScope::GlobalExplicit) {
            cur.info.qualname = Ref(Tal_NewRef(name));
            return;
        }
    }
    TalObject *base = parent.info.qualname.get();
    bool locals = parent.kind == UnitKind::Function || parent.kind == UnitKind::AsyncFunction ||
                  parent.kind == UnitKind::Lambda;
    cur.info.qualname = owned(locals ? TalUnicode_FromFormat("%U.<locals>.%U", base, name)
                                     : TalUnicode_FromFormat("%U.%U", base, name));
}

// Derives the code object's flags from the scope. A scope that is both generator and coroutine is
// an async generator, so that pair is tested first and just one of the three kinds is set.
int CodeGen::compute_flags() {
    Unit &unit = u();
    Scope *sc = unit.scope;
    int flags = 0;
    if (is_function_unit()) {
        flags |= TAL_CO_OPTIMIZED | TAL_CO_NEWLOCALS;
        if (sc->nested) flags |= TAL_CO_NESTED;
        if (sc->is_generator && sc->is_coroutine) {
            flags |= TAL_CO_ASYNC_GENERATOR;
        } else if (sc->is_coroutine) {
            flags |= TAL_CO_COROUTINE;
        } else if (sc->is_generator) {
            flags |= TAL_CO_GENERATOR;
        }
        if (sc->has_varargs) flags |= TAL_CO_VARARGS;
        if (sc->has_varkeywords) flags |= TAL_CO_VARKEYWORDS;
        if (sc->is_method) flags |= TAL_CO_METHOD;
    }
    if (unit.has_docstring) flags |= TAL_CO_HAS_DOCSTRING;
    return flags;
}

// Finishes the current unit, pops it and returns a new reference to its code object. When the
// outermost unit is being captured, its instruction sequence and info are moved into capture_
// unoptimized, and None is returned instead.
TalObject *CodeGen::exit_unit() {
    Unit &unit = u();
    // Falling off the end returns None. A class body is left out because class_def emits its own
    // return, which may carry the __class__ cell. After an explicit return this pair is simply not
    // reached.
    if (unit.kind != UnitKind::Class) {
        load_none(Loc{});
        emit(RETURN_VALUE, Loc{});
    }
    if (unit.stop_iteration_handler >= 0) {
        use_label(unit.stop_iteration_handler);
        emit(CALL_INTRINSIC_1, TAL_INTRINSIC1_STOPITERATION_ERROR, Loc{});
        emit(RERAISE, 1, Loc{});
    }
    unit.info.flags = compute_flags();
    if (capture_ != nullptr && units_.size() == 1) {
        capture_->seq = std::move(unit.seq);
        capture_->info = std::move(unit.info);
        // Read before pop_back, which destroys the unit that this reference points to.
        capture_->has_docstring = unit.has_docstring;
        units_.pop_back();
        return Tal_NewRef(Tal_None);
    }
    optimize_sequence(unit.seq, unit.info.consts.get(), (int)TalList_GET_SIZE(unit.info.varnames.get()),
                      unit.info.firstlineno, unit.has_docstring);
    TalObject *code = assemble_code(unit.seq, unit.info, opts_.filename);
    units_.pop_back();
    return code;
}

/* ---- modules and bodies ------------------------------------------------- */

static bool is_docstring(const Stmt *s) {
    // The exact type check leaves out other constants, such as numbers and bytes, that stand alone
    // as a statement.
    return s->kind == StmtKind::Expr && s->expr.value->kind == ExprKind::Constant &&
           TalUnicode_CheckExact(s->expr.value->constant.value);
}

// Compiles a whole tree as the outermost unit. An expression tree returns its value directly, so
// the return of None that exit_unit adds after it is never reached.
TalObject *CodeGen::compile_module(Mod *mod) {
    enter_unit(st_.intern("<module>"), UnitKind::Module, mod, 1);
    switch (mod->kind) {
    case ModKind::Module:
        if (has_annotations(mod->body)) emit(SETUP_ANNOTATIONS, Loc{1, -1, 1, -1});
        body_with_docstring(mod->body, true);
        break;
    case ModKind::Interactive:
        opts_.interactive = true;
        if (has_annotations(mod->body)) emit(SETUP_ANNOTATIONS, Loc{1, -1, 1, -1});
        for (int i = 0; i < mod->body.size; i++) {
            check_future(mod->body[i], i == 0);
            stmt(mod->body[i]);
        }
        break;
    case ModKind::Expression:
        expr(mod->expr);
        emit(RETURN_VALUE, mod->expr->loc);
        break;
    }
    return exit_unit();
}

// Checks a from __future__ import and ignores every other statement, including relative imports
// and those without a module name. Known features are accepted, but only annotations changes state
// here: it makes annotation_value store source text.
void CodeGen::check_future(Stmt *s, bool at_start) {
    if (s->kind != StmtKind::ImportFrom || s->importfrom.module == nullptr || s->importfrom.level != 0 ||
        !_TalUnicode_EqualToASCIIString(s->importfrom.module, "__future__")) {
        return;
    }
    if (!at_start) error("from __future__ imports must occur at the beginning of the file", s->loc);
    static const char *const known[] = {"nested_scopes",  "generators",     "division",         "absolute_import",
                                        "with_statement", "print_function", "unicode_literals", "generator_stop",
                                        "barry_as_FLUFL", "annotations"};
    for (Alias *a : s->importfrom.names) {
        if (_TalUnicode_EqualToASCIIString(a->name, "braces")) error("not a chance", a->loc);
        bool ok = false;
        for (const char *k : known) {
            if (_TalUnicode_EqualToASCIIString(a->name, k)) ok = true;
        }
        if (!ok) {
            error(strformat("future feature %s is not defined", TalUnicode_AsUTF8(a->name)), a->loc);
        }
        if (_TalUnicode_EqualToASCIIString(a->name, "annotations")) future_annotations_ = true;
    }
}

void CodeGen::body_with_docstring(const Seq<Stmt *> &body, bool store_doc) {
    int start = 0;
    // At optimize 2 and above the string is not treated as a docstring and goes through stmt like
    // any other statement.
    if (!body.empty() && is_docstring(body[0]) && opts_.optimize < 2) {
        if (store_doc) {
            Ref doc = owned(clean_doc(body[0]->expr.value->constant.value));
            load_const(doc.get(), body[0]->loc);
            name_op(st_.intern("__doc__"), Ctx::Store, body[0]->loc);
        }
        start = 1;
    }
    bool futures_allowed = true;
    for (int i = start; i < body.size; i++) {
        Stmt *s = body[i];
        check_future(s, futures_allowed);
        bool is_future = s->kind == StmtKind::ImportFrom && s->importfrom.module != nullptr &&
                         _TalUnicode_EqualToASCIIString(s->importfrom.module, "__future__");
        // The first statement that is not a future import ends the run in which such imports are
        // accepted.
        if (!is_future) futures_allowed = false;
        stmt(s);
    }
}

/* ---- functions ---------------------------------------------------------- */

void CodeGen::set_arguments(Arguments *args) {
    // argcount includes the positional-only parameters: for (a, /, b, *, c) the counts are
    // argcount 2, posonlyargcount 1, kwonlyargcount 1.
    u().info.argcount = args->posonlyargs.size + args->args.size;
    u().info.posonlyargcount = args->posonlyargs.size;
    u().info.kwonlyargcount = args->kwonlyargs.size;
}

// Pushes a tuple of positional defaults and a dict of keyword-only ones, each only if needed, and
// returns flag bits 1 and 2 for what was pushed. For (a, b=1, *, c, d=2) it leaves (1,) and {'d':
// 2} and returns 3. Runs in the enclosing unit, so defaults are evaluated once, at definition
// time.
int CodeGen::default_arguments(Arguments *args, const Loc &loc) {
    int flags = 0;
    if (!args->defaults.empty()) {
        exprs(args->defaults);
        emit(BUILD_TUPLE, args->defaults.size, loc);
        flags |= 1;
    }
    int nkw = 0;
    for (int i = 0; i < args->kwonlyargs.size; i++) {
        Expr *d = args->kw_defaults[i];
        // A null entry marks a required keyword-only parameter, which gets no dict entry.
        if (d == nullptr) continue;
        load_const(mangle(args->kwonlyargs[i]->arg), loc);
        expr(d);
        nkw++;
    }
    if (nkw > 0) {
        emit(BUILD_MAP, nkw, loc);
        flags |= 2;
    }
    return flags;
}

// Pushes one annotation, either as a value or, with postponed evaluation, as the slice of source
// text that its location spans.
void CodeGen::annotation_value(Expr *annotation) {
    if (future_annotations_) {
        /* Postponed evaluation: the annotation as written. */
        const Loc &l = annotation->loc;
        uint32_t from = src_.offset_of(l.lineno, l.col), to = src_.offset_of(l.end_lineno, l.end_col);
        std::string text = to > from ? src_.text.substr(from, to - from) : std::string();
        Ref s = owned(TalUnicode_FromStringAndSize(text.data(), (Tal_ssize_t)text.size()));
        load_const(s.get(), annotation->loc);
        return;
    }
    if (annotation->kind == ExprKind::Starred) {
        expr(annotation->starred.value);
        return;
    }
    expr(annotation);
}

// Pushes a dict from mangled parameter name to annotation, with the result under "return". It
// returns false and leaves the stack alone if nothing is annotated, so the caller sets flag 4 only
// when the dict is there.
bool CodeGen::annotations(Arguments *args, Expr *returns, const Loc &loc) {
    int count = 0;
    auto one = [&](Arg *a) {
        if (a == nullptr || a->annotation == nullptr) return;
        load_const(mangle(a->arg), a->loc);
        annotation_value(a->annotation);
        count++;
    };
    for (Arg *a : args->posonlyargs) one(a);
    for (Arg *a : args->args) one(a);
    one(args->vararg);
    for (Arg *a : args->kwonlyargs) one(a);
    one(args->kwarg);
    if (returns != nullptr) {
        load_const(st_.intern("return"), returns->loc);
        annotation_value(returns);
        count++;
    }
    if (count == 0) return false;
    emit(BUILD_MAP, count, loc);
    return true;
}

// Turns a code object into a function on the stack and takes over the caller's reference to code.
// It must run after exit_unit, because deref_of has to find the captured variables in the
// enclosing unit. The tuple follows the order of the code's own free variables.
void CodeGen::make_closure(TalObject *code, int flags, const Loc &loc) {
    Ref owned_code(code);
    Ref frees = owned(TalCode_GetFreevars((TalCodeObject *)code));
    Tal_ssize_t n = TalTuple_GET_SIZE(frees.get());
    if (n > 0) {
        for (Tal_ssize_t i = 0; i < n; i++) {
            emit(LOAD_CLOSURE_PSEUDO, deref_of(TalTuple_GET_ITEM(frees.get(), i)), loc);
        }
        emit(BUILD_TUPLE, (int)n, loc);
        flags |= 8;
    }
    load_const(code, loc);
    emit(MAKE_FUNCTION, loc);
    // Each step consumes the value just below the function, so the bits go in reverse order of
    // pushing: defaults 1, keyword defaults 2, annotations 4, closure 8. With flags 3 and a
    // closure the order is 8, 2, 1.
    for (int bit : {8, 4, 2, 1}) {
        if (flags & bit) emit(SET_FUNCTION_ATTRIBUTE, bit, loc);
    }
}

void CodeGen::apply_decorators(const Seq<Expr *> &decorators, const Loc &loc) {
    (void)loc;
    // The decorators were pushed in source order with the function on top, so the last one is
    // called first and its result becomes the argument of the one above it.
    for (int i = decorators.size - 1; i >= 0; i--) emit(CALL, 0, decorators[i]->loc);
}

// Emits the definition in the enclosing unit: decorators, defaults and annotations are evaluated
// there, then the body is compiled as its own unit, wrapped, decorated and stored under its name.
void CodeGen::function_def(Stmt *s) {
    Arguments *args = s->funcdef.args;
    const Seq<Expr *> &decorators = s->funcdef.decorators;
    int firstlineno = decorators.empty() ? s->loc.lineno : decorators[0]->loc.lineno;
    Loc loc{s->loc.lineno, s->loc.col, s->loc.lineno, s->loc.col};
    exprs(decorators);
    int flags = default_arguments(args, loc);
    if (annotations(args, s->funcdef.returns, loc)) flags |= 4;
    enter_unit(s->funcdef.name, s->funcdef.is_async ? UnitKind::AsyncFunction : UnitKind::Function, s,
               firstlineno);
    set_arguments(args);
    const Seq<Stmt *> &body = s->funcdef.body;
    int start = 0;
    if (!body.empty() && is_docstring(body[0]) && opts_.optimize < 2) {
        // Goes in before any body statement can add a constant, and is indexed under its key so
        // that an equal string in the body reuses slot 0.
        Ref doc = owned(clean_doc(body[0]->expr.value->constant.value));
        /* The docstring is always constant 0. */
        check_status(TalList_Append(u().info.consts.get(), doc.get()));
        Ref key = owned(constant_key(doc.get()));
        Ref zero = owned(TalLong_FromLong(0));
        check_status(TalDict_SetItem(u().const_index.get(), key.get(), zero.get()));
        u().has_docstring = true;
        start = 1;
    }
    for (int i = start; i < body.size; i++) stmt(body[i]);
    TalObject *code = exit_unit();
    make_closure(code, flags, loc);
    apply_decorators(decorators, loc);
    name_op(s->funcdef.name, Ctx::Store, loc);
}

// Compiles the class body as a unit of its own, then emits the call of the class builder with the
// body function, the class name, the bases and the keywords.
void CodeGen::class_def(Stmt *s) {
    const Seq<Expr *> &decorators = s->classdef.decorators;
    int firstlineno = decorators.empty() ? s->loc.lineno : decorators[0]->loc.lineno;
    Loc loc{s->loc.lineno, s->loc.col, s->loc.lineno, s->loc.col};
    exprs(decorators);
    emit(LOAD_BUILD_CLASS, loc);
    emit(PUSH_NULL, loc);
    enter_unit(s->classdef.name, UnitKind::Class, s, firstlineno);
    Loc first{firstlineno, -1, firstlineno, -1};
    name_op(st_.intern("__name__"), Ctx::Load, first);
    name_op(st_.intern("__module__"), Ctx::Store, first);
    load_const(u().info.qualname.get(), first);
    name_op(st_.intern("__qualname__"), Ctx::Store, first);
    if (has_annotations(s->classdef.body)) emit(SETUP_ANNOTATIONS, first);
    body_with_docstring(s->classdef.body, true);
    if (u().scope->needs_class_closure) {
        // Copies the __class__ cell so that one reference is stored as __classcell__ and the other
        // is returned to the class builder.
        emit(LOAD_CLOSURE_PSEUDO, deref_of(st_.intern("__class__")), Loc{});
        emit(COPY, 1, Loc{});
        name_op(st_.intern("__classcell__"), Ctx::Store, Loc{});
        emit(RETURN_VALUE, Loc{});
    } else {
        load_none(Loc{});
        emit(RETURN_VALUE, Loc{});
    }
    TalObject *code = exit_unit();
    make_closure(code, 0, loc);
    load_const(s->classdef.name, loc);
    // The 2 counts the arguments already on the stack, the body function and the class name.
    call_helper(2, s->classdef.bases, s->classdef.keywords, loc);
    apply_decorators(decorators, loc);
    name_op(s->classdef.name, Ctx::Store, loc);
}

void CodeGen::lambda(Expr *e) {
    Arguments *args = e->lambda.args;
    int flags = default_arguments(args, e->loc);
    enter_unit(st_.intern("<lambda>"), UnitKind::Lambda, e, e->loc.lineno);
    set_arguments(args);
    expr(e->lambda.body);
    // A lambda containing yield is a generator, so the body's value is dropped and the return of
    // None from exit_unit ends it.
    if (u().scope->is_generator) {
        emit(POP_TOP, e->lambda.body->loc);
    } else {
        emit(RETURN_VALUE, e->lambda.body->loc);
    }
    TalObject *code = exit_unit();
    make_closure(code, flags, e->loc);
}

/* ---- comprehensions ----------------------------------------------------- */

void CodeGen::comprehension(Expr *e) {
    Scope *sc = st_.lookup(e);
    Comprehension *outer = e->comp.generators[0];
    enter_unit(sc->name, UnitKind::Comprehension, e, e->loc.lineno);
    // The single argument is the outermost iterator; the generator methods read it with LOAD_FAST
    // 0, so it must hold local slot 0.
    u().info.argcount = 1;
    switch (e->kind) {
    case ExprKind::ListComp:
        emit(BUILD_LIST, 0, e->loc);
        break;
    case ExprKind::SetComp:
        emit(BUILD_SET, 0, e->loc);
        break;
    case ExprKind::DictComp:
        emit(BUILD_MAP, 0, e->loc);
        break;
    default:
        break;
    }
    if (outer->is_async) {
        async_comprehension_generator(e, 0, 0);
    } else {
        comprehension_generator(e, 0, 0);
    }
    if (e->kind != ExprKind::GeneratorExp) emit(RETURN_VALUE, e->loc);
    TalObject *code = exit_unit();
    make_closure(code, 0, e->loc);
    emit(PUSH_NULL, e->loc);
    // The outermost iterable is evaluated in the enclosing unit, after exit_unit, so its names
    // resolve there and not in the comprehension's scope.
    expr(outer->iter);
    emit(outer->is_async ? GET_AITER : GET_ITER, outer->iter->loc);
    emit(CALL, 1, e->loc);
    // Calling an asynchronous list, set or dict comprehension gives a coroutine, which is awaited
    // on the spot. A generator expression is handed over without being run.
    if (sc->is_coroutine && e->kind != ExprKind::GeneratorExp) {
        emit(GET_AWAITABLE, 0, e->loc);
        load_none(e->loc);
        yield_from_loop(true, e->loc);
    }
}

// Emits one synchronous for clause and recurses for the next, switching to the async version as
// needed; the innermost clause emits the element. depth counts the iterators on the stack above
// the container.
void CodeGen::comprehension_generator(Expr *e, int index, int depth) {
    const Seq<Comprehension *> &gens = e->comp.generators;
    Comprehension *gen = gens[index];
    int start = new_label(), if_cleanup = new_label(), anchor = new_label();
    if (index == 0) {
        emit(LOAD_FAST, 0, gen->iter->loc);
    } else {
        expr(gen->iter);
        emit(GET_ITER, gen->iter->loc);
    }
    use_label(start);
    emit_jump(FOR_ITER, anchor, gen->iter->loc);
    store_target(gen->target);
    // A false condition jumps to if_cleanup, which goes straight on to this clause's next item.
    for (Expr *cond : gen->ifs) jump_if(cond, if_cleanup, false);
    depth++;
    if (index + 1 < gens.size) {
        if (gens[index + 1]->is_async) {
            async_comprehension_generator(e, index + 1, depth);
        } else {
            comprehension_generator(e, index + 1, depth);
        }
    } else {
        comprehension_element(e, depth);
    }
    use_label(if_cleanup);
    emit_jump(JUMP, start, gen->iter->loc);
    emit_keep(END_FOR, gen->iter->loc);
    use_label(anchor);
    emit_keep(NOP, gen->iter->loc);
}

void CodeGen::async_comprehension_generator(Expr *e, int index, int depth) {
    const Seq<Comprehension *> &gens = e->comp.generators;
    Comprehension *gen = gens[index];
    int start = new_label(), except = new_label(), if_cleanup = new_label();
    if (index == 0) {
        emit(LOAD_FAST, 0, gen->iter->loc);
    } else {
        expr(gen->iter);
        emit(GET_AITER, gen->iter->loc);
    }
    use_label(start);
    push_fblock(FBlockKind::AsyncComprehensionGenerator, start, -1, gen->iter->loc);
    // Protects only the fetch of the next item. POP_BLOCK comes before the target is stored, so an
    // exception from the target, the conditions or the element is not taken for the end of the
    // iteration. The jump back to start sets the handler up again for each item.
    emit_jump(SETUP_FINALLY, except, gen->iter->loc);
    emit(GET_ANEXT, gen->iter->loc);
    load_none(gen->iter->loc);
    yield_from_loop(true, gen->iter->loc);
    emit(POP_BLOCK, gen->iter->loc);
    store_target(gen->target);
    for (Expr *cond : gen->ifs) jump_if(cond, if_cleanup, false);
    depth++;
    if (index + 1 < gens.size) {
        if (gens[index + 1]->is_async) {
            async_comprehension_generator(e, index + 1, depth);
        } else {
            comprehension_generator(e, index + 1, depth);
        }
    } else {
        comprehension_element(e, depth);
    }
    use_label(if_cleanup);
    emit_jump(JUMP, start, gen->iter->loc);
    pop_fblock(FBlockKind::AsyncComprehensionGenerator);
    use_label(except);
    emit(END_ASYNC_FOR, gen->iter->loc);
}

// Emits the innermost expression and adds it to the container, or yields it for a generator
// expression. The operand reaches past the loop iterators: with two for clauses depth is 2, so
// LIST_APPEND 3 finds the list below both iterators.
void CodeGen::comprehension_element(Expr *e, int depth) {
    switch (e->kind) {
    case ExprKind::GeneratorExp:
        expr(e->comp.elt);
        if (u().scope->is_coroutine) emit(CALL_INTRINSIC_1, TAL_INTRINSIC1_ASYNC_GEN_WRAP, e->comp.elt->loc);
        emit(YIELD_VALUE, 0, e->comp.elt->loc);
        emit(RESUME, 1, e->comp.elt->loc);
        // Discards the value sent in when the generator is resumed.
        emit(POP_TOP, e->comp.elt->loc);
        break;
    case ExprKind::ListComp:
        expr(e->comp.elt);
        emit(LIST_APPEND, depth + 1, e->comp.elt->loc);
        break;
    case ExprKind::SetComp:
        expr(e->comp.elt);
        emit(SET_ADD, depth + 1, e->comp.elt->loc);
        break;
    case ExprKind::DictComp:
        expr(e->comp.elt);
        expr(e->comp.value);
        emit(MAP_ADD, depth + 1, e->comp.value->loc);
        break;
    default:
        break;
    }
}

/* ---- docstrings --------------------------------------------------------- */

TalObject *clean_doc(TalObject *doc) {
    // With tabs expanded, the scans below only need to count spaces.
    Ref expanded = owned(TalObject_CallMethod(doc, "expandtabs", nullptr));
    Tal_ssize_t n = TalUnicode_GET_LENGTH(expanded.get());
    std::vector<Tal_UCS4> text((size_t)n);
    for (Tal_ssize_t i = 0; i < n; i++) text[(size_t)i] = TalUnicode_READ_CHAR(expanded.get(), i);
    /* Smallest indentation of the non-blank lines after the first. */
    size_t margin = SIZE_MAX;
    size_t i = 0;
    while (i < text.size() && text[i] != '\n') i++;
    while (i < text.size()) {
        i++;
        size_t indent = 0;
        while (i + indent < text.size() && text[i + indent] == ' ') indent++;
        size_t end = i + indent;
        // Lines holding only spaces are ignored, including a last one that ends the text, so
        // closing quotes on their own line do not affect the margin.
        if (end < text.size() && text[end] != '\n' && indent < margin) margin = indent;
        while (i < text.size() && text[i] != '\n') i++;
    }
    // With no non-blank line after the first there is no margin; left at SIZE_MAX it would strip
    // every leading space from the blank lines.
    if (margin == SIZE_MAX) margin = 0;
    std::vector<Tal_UCS4> out;
    out.reserve(text.size());
    i = 0;
    while (i < text.size() && text[i] == ' ') i++;
    while (i < text.size() && text[i] != '\n') out.push_back(text[i++]);
    while (i < text.size()) {
        out.push_back(text[i++]); /* the newline */
        size_t skip = 0;
        while (skip < margin && i < text.size() && text[i] == ' ') {
            i++;
            skip++;
        }
        while (i < text.size() && text[i] != '\n') out.push_back(text[i++]);
    }
    return TalUnicode_FromKindAndData(4, out.data(), (Tal_ssize_t)out.size());
}

}  // namespace talc
