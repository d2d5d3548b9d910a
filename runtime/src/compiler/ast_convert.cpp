/* The compiler's tree as Talvo objects and back: the conversion under the
   ast module, compile() of a tree, and code generation from a tree for
   tools. Part of libtalvo3.14.

   The node classes live in runtime/lib/ast.tv and are handed to the
   `_ast` module at import (_register). A table below lists, per node
   kind, its class name and its fields with their type and place in the
   arena structs; one routine per direction walks it. Converting a Talvo
   tree checks it on the way: node and field types (TypeError), contexts
   of targets, empty bodies and mismatched lists (ValueError), each
   naming the node, so that code generation only ever sees trees the
   parser could have made. */
#include "compiler/codegen.h"
#include "compiler/parser.h"
#include "compiler/symtable.h"
#include "internal/compile.h"

#include <cstddef>
#include <cstring>
#include <new>

namespace talc {

InstrSeq *instrseq_data(TalObject *op);
// Makes the object that _TalCompile_CodeGen returns as the first item of its pair.
TalObject *instrseq_wrap(const InstrSeq &seq);

namespace {

/* ---- the table ---------------------------------------------------------- */

enum Cat : uint8_t {
    // A category is the index of its row in kCats, so the two lists must keep the same order.
    C_EXPR,
    C_STMT,
    C_PATTERN,
    C_COMP,
    C_KEYWORD,
    C_ARG,
    C_ARGUMENTS,
    C_ALIAS,
    C_WITHITEM,
    C_HANDLER,
    C_CASE,
    C_MOD,
    // For fields that hold no node. It has no row in kCats and must not be used as an index there.
    C_NONE
};

// How a field is stored in the struct and what its object form is. OptNode and OptIdent accept
// None and also a missing attribute. OptNodes is different: the list itself is required, but its
// items may be None, which become NULL.
enum class FT : uint8_t {
    Node,
    OptNode,
    Nodes,
    OptNodes,
    Ident,
    OptIdent,
    Idents,
    Const,
    Ctx,
    BoolOp,
    BinOp,
    UnaryOp,
    CmpOps,
    Int,
    Bool
};

/* The context an expression field is read in. */
enum class Tgt : uint8_t { Load, Store, Del, Same };

// One field of a node. The name is the attribute on the object and can differ from the struct
// member: decorator_list is stored in decorators. The compiler cannot check that type fits the
// member at off, and a wrong pair reads or overwrites neighbouring bytes.
struct FieldDef {
    const char *name;
    FT type;
    Cat cat;
    Tgt tgt;
    // Bytes from the start of the node struct, union included, added to the node's address by both
    // directions.
    size_t off;
};

// One node class and its fields. Where a struct covers two classes, a bool inside it picks between
// them: a FunctionDef with is_async set is named AsyncFunctionDef, with the same fields.
struct KindDef {
    const char *name;
    const char *variant; /* the class when the bool at variant_off is set */
    size_t variant_off;
    const FieldDef *fields;
    int nfields;
};

// The member may be a path into the union, such as binop.left, which gives the offset from the
// start of the whole node.
#define EX(m) offsetof(Expr, m)
#define ST(m) offsetof(Stmt, m)
#define PA(m) offsetof(Pattern, m)
// The shorthands give the Load context. Fields that are assigned, deleted or take over their
// parent's context are written out in braces instead.
#define NODE(n, c, o) \
    { n, FT::Node, c, Tgt::Load, o }
#define OPT(n, c, o) \
    { n, FT::OptNode, c, Tgt::Load, o }
#define NODES(n, c, o) \
    { n, FT::Nodes, c, Tgt::Load, o }
#define FIELD(n, t, o) \
    { n, t, C_NONE, Tgt::Load, o }

const FieldDef f_boolop[] = {FIELD("op", FT::BoolOp, EX(boolop.op)), NODES("values", C_EXPR, EX(boolop.values))};
// The target is a Store position, so its Name node must carry a Store context while the value is
// still a Load.
const FieldDef f_named[] = {{"target", FT::Node, C_EXPR, Tgt::Store, EX(named.target)},
                            NODE("value", C_EXPR, EX(named.value))};
const FieldDef f_binop[] = {NODE("left", C_EXPR, EX(binop.left)), FIELD("op", FT::BinOp, EX(binop.op)),
                            NODE("right", C_EXPR, EX(binop.right))};
const FieldDef f_unary[] = {FIELD("op", FT::UnaryOp, EX(unary.op)), NODE("operand", C_EXPR, EX(unary.operand))};
const FieldDef f_lambda[] = {NODE("args", C_ARGUMENTS, EX(lambda.args)), NODE("body", C_EXPR, EX(lambda.body))};
const FieldDef f_ifexp[] = {NODE("test", C_EXPR, EX(ifexp.test)), NODE("body", C_EXPR, EX(ifexp.body)),
                            NODE("orelse", C_EXPR, EX(ifexp.orelse))};
// OptNodes lets a None key through as NULL, the mark of a **value entry. The values have no such
// exception.
const FieldDef f_dict[] = {{"keys", FT::OptNodes, C_EXPR, Tgt::Load, EX(dict.keys)},
                           NODES("values", C_EXPR, EX(dict.values))};
const FieldDef f_set[] = {NODES("elts", C_EXPR, EX(set.elts))};
// Shared by ListComp, SetComp and GeneratorExp. It leaves comp.value out, so that member keeps the
// NULL of the zero-filled node.
const FieldDef f_comp[] = {NODE("elt", C_EXPR, EX(comp.elt)), NODES("generators", C_COMP, EX(comp.generators))};
// The attribute key is stored in comp.elt, the member the other comprehensions use for their
// element.
const FieldDef f_dictcomp[] = {NODE("key", C_EXPR, EX(comp.elt)), NODE("value", C_EXPR, EX(comp.value)),
                               NODES("generators", C_COMP, EX(comp.generators))};
const FieldDef f_await[] = {NODE("value", C_EXPR, EX(await.value))};
// Yield and YieldFrom share one struct member. They differ in that a plain yield may lack the
// value and a yield from may not.
const FieldDef f_yield[] = {OPT("value", C_EXPR, EX(yield.value))};
const FieldDef f_yieldfrom[] = {NODE("value", C_EXPR, EX(yield.value))};
const FieldDef f_compare[] = {NODE("left", C_EXPR, EX(compare.left)), FIELD("ops", FT::CmpOps, EX(compare.ops)),
                              NODES("comparators", C_EXPR, EX(compare.comparators))};
const FieldDef f_call[] = {NODE("func", C_EXPR, EX(call.func)), NODES("args", C_EXPR, EX(call.args)),
                           NODES("keywords", C_KEYWORD, EX(call.keywords))};
const FieldDef f_formatted[] = {NODE("value", C_EXPR, EX(formatted.value)),
                                FIELD("conversion", FT::Int, EX(formatted.conversion)),
                                OPT("format_spec", C_EXPR, EX(formatted.format_spec))};
const FieldDef f_joined[] = {NODES("values", C_EXPR, EX(joined.values))};
const FieldDef f_constant[] = {FIELD("value", FT::Const, EX(constant.value))};
const FieldDef f_attribute[] = {NODE("value", C_EXPR, EX(attribute.value)),
                                FIELD("attr", FT::Ident, EX(attribute.attr)),
                                FIELD("ctx", FT::Ctx, EX(attribute.ctx))};
// The value and the index are read even when the subscript is assigned: in a[i] = v the Subscript
// is Store while a and i are Load.
const FieldDef f_subscript[] = {NODE("value", C_EXPR, EX(subscript.value)),
                                NODE("slice", C_EXPR, EX(subscript.slice)),
                                FIELD("ctx", FT::Ctx, EX(subscript.ctx))};
// Tgt::Same hands the context down. In *a, b = x the Tuple is Store, so the Starred must be Store
// and so must the Name inside it.
const FieldDef f_starred[] = {{"value", FT::Node, C_EXPR, Tgt::Same, EX(starred.value)},
                              FIELD("ctx", FT::Ctx, EX(starred.ctx))};
const FieldDef f_name[] = {FIELD("id", FT::Ident, EX(name.id)), FIELD("ctx", FT::Ctx, EX(name.ctx))};
// Elements take the context of the list or tuple around them, to whatever depth these are nested.
const FieldDef f_seq[] = {{"elts", FT::Nodes, C_EXPR, Tgt::Same, EX(seq.elts)},
                          FIELD("ctx", FT::Ctx, EX(seq.ctx))};
const FieldDef f_slice[] = {OPT("lower", C_EXPR, EX(slice.lower)), OPT("upper", C_EXPR, EX(slice.upper)),
                            OPT("step", C_EXPR, EX(slice.step))};

// The field count comes from the array itself, so adding a field to an array needs no second edit.
// K0 is for classes without fields, since an array cannot be empty.
#define K(name, fields) \
    { name, nullptr, 0, fields, int(sizeof(fields) / sizeof(FieldDef)) }
#define K0(name) \
    { name, nullptr, 0, nullptr, 0 }
// Here off is the place of the bool that selects the variant class name.
#define KV(name, variant, off, fields) \
    { name, variant, off, fields, int(sizeof(fields) / sizeof(FieldDef)) }

/* In ExprKind order. */
const KindDef k_expr[] = {
    K("BoolOp", f_boolop),
    K("NamedExpr", f_named),
    K("BinOp", f_binop),
    K("UnaryOp", f_unary),
    K("Lambda", f_lambda),
    K("IfExp", f_ifexp),
    K("Dict", f_dict),
    K("Set", f_set),
    K("ListComp", f_comp),
    K("SetComp", f_comp),
    K("DictComp", f_dictcomp),
    K("GeneratorExp", f_comp),
    K("Await", f_await),
    K("Yield", f_yield),
    K("YieldFrom", f_yieldfrom),
    K("Compare", f_compare),
    K("Call", f_call),
    K("FormattedValue", f_formatted),
    K("JoinedStr", f_joined),
    K("Constant", f_constant),
    K("Attribute", f_attribute),
    K("Subscript", f_subscript),
    K("Starred", f_starred),
    K("Name", f_name),
    K("List", f_seq),
    K("Tuple", f_seq),
    K("Slice", f_slice),
};

// No entry for is_async: the class name carries it through the KV row, both when objects are made
// and when they are read.
const FieldDef f_funcdef[] = {FIELD("name", FT::Ident, ST(funcdef.name)),
                              NODE("args", C_ARGUMENTS, ST(funcdef.args)), NODES("body", C_STMT, ST(funcdef.body)),
                              NODES("decorator_list", C_EXPR, ST(funcdef.decorators)),
                              OPT("returns", C_EXPR, ST(funcdef.returns))};
const FieldDef f_classdef[] = {
    FIELD("name", FT::Ident, ST(classdef.name)), NODES("bases", C_EXPR, ST(classdef.bases)),
    NODES("keywords", C_KEYWORD, ST(classdef.keywords)), NODES("body", C_STMT, ST(classdef.body)),
    NODES("decorator_list", C_EXPR, ST(classdef.decorators))};
const FieldDef f_return[] = {OPT("value", C_EXPR, ST(ret.value))};
// Deletion targets must have the Del context, down into nested tuples and lists through Tgt::Same.
const FieldDef f_delete[] = {{"targets", FT::Nodes, C_EXPR, Tgt::Del, ST(del.targets)}};
const FieldDef f_assign[] = {{"targets", FT::Nodes, C_EXPR, Tgt::Store, ST(assign.targets)},
                             NODE("value", C_EXPR, ST(assign.value))};
// Store would also admit a tuple or a starred expression here, which check_node then refuses.
const FieldDef f_augassign[] = {{"target", FT::Node, C_EXPR, Tgt::Store, ST(augassign.target)},
                                FIELD("op", FT::BinOp, ST(augassign.op)),
                                NODE("value", C_EXPR, ST(augassign.value))};
const FieldDef f_annassign[] = {{"target", FT::Node, C_EXPR, Tgt::Store, ST(annassign.target)},
                                NODE("annotation", C_EXPR, ST(annassign.annotation)),
                                OPT("value", C_EXPR, ST(annassign.value)),
                                FIELD("simple", FT::Bool, ST(annassign.simple))};
const FieldDef f_for[] = {{"target", FT::Node, C_EXPR, Tgt::Store, ST(forloop.target)},
                          NODE("iter", C_EXPR, ST(forloop.iter)),
                          NODES("body", C_STMT, ST(forloop.body)),
                          NODES("orelse", C_STMT, ST(forloop.orelse))};
// Shared by While and If, which use the same struct member.
const FieldDef f_cond[] = {NODE("test", C_EXPR, ST(cond.test)), NODES("body", C_STMT, ST(cond.body)),
                           NODES("orelse", C_STMT, ST(cond.orelse))};
const FieldDef f_with[] = {NODES("items", C_WITHITEM, ST(with.items)), NODES("body", C_STMT, ST(with.body))};
const FieldDef f_match[] = {NODE("subject", C_EXPR, ST(match.subject)), NODES("cases", C_CASE, ST(match.cases))};
const FieldDef f_raise[] = {OPT("exc", C_EXPR, ST(raise.exc)), OPT("cause", C_EXPR, ST(raise.cause))};
// As with is_async, is_star has no field and is told from the class name, Try or TryStar.
const FieldDef f_try[] = {
    NODES("body", C_STMT, ST(tryblock.body)), NODES("handlers", C_HANDLER, ST(tryblock.handlers)),
    NODES("orelse", C_STMT, ST(tryblock.orelse)), NODES("finalbody", C_STMT, ST(tryblock.finalbody))};
const FieldDef f_assert[] = {NODE("test", C_EXPR, ST(assertion.test)), OPT("msg", C_EXPR, ST(assertion.msg))};
const FieldDef f_import[] = {NODES("names", C_ALIAS, ST(import.names))};
// The module may be None and is then stored as NULL, while the level must be given as an int.
const FieldDef f_importfrom[] = {FIELD("module", FT::OptIdent, ST(importfrom.module)),
                                 NODES("names", C_ALIAS, ST(importfrom.names)),
                                 FIELD("level", FT::Int, ST(importfrom.level))};
const FieldDef f_names[] = {FIELD("names", FT::Idents, ST(names.names))};
const FieldDef f_exprstmt[] = {NODE("value", C_EXPR, ST(expr.value))};

/* In StmtKind order. */
const KindDef k_stmt[] = {
    KV("FunctionDef", "AsyncFunctionDef", ST(funcdef.is_async), f_funcdef),
    K("ClassDef", f_classdef),
    K("Return", f_return),
    K("Delete", f_delete),
    K("Assign", f_assign),
    K("AugAssign", f_augassign),
    K("AnnAssign", f_annassign),
    KV("For", "AsyncFor", ST(forloop.is_async), f_for),
    K("While", f_cond),
    K("If", f_cond),
    KV("With", "AsyncWith", ST(with.is_async), f_with),
    K("Match", f_match),
    K("Raise", f_raise),
    KV("Try", "TryStar", ST(tryblock.is_star), f_try),
    K("Assert", f_assert),
    K("Import", f_import),
    K("ImportFrom", f_importfrom),
    K("Global", f_names),
    K("Nonlocal", f_names),
    K("Expr", f_exprstmt),
    K0("Pass"),
    K0("Break"),
    K0("Continue"),
};

const FieldDef f_pvalue[] = {NODE("value", C_EXPR, PA(value.value))};
const FieldDef f_psingleton[] = {FIELD("value", FT::Const, PA(singleton.value))};
const FieldDef f_psequence[] = {NODES("patterns", C_PATTERN, PA(sequence.patterns))};
// The remainder name is separate from the keys and patterns, so it does not count when their
// lengths are compared.
const FieldDef f_pmapping[] = {NODES("keys", C_EXPR, PA(mapping.keys)),
                               NODES("patterns", C_PATTERN, PA(mapping.patterns)),
                               FIELD("rest", FT::OptIdent, PA(mapping.rest))};
const FieldDef f_pclass[] = {NODE("cls", C_EXPR, PA(cls.cls)), NODES("patterns", C_PATTERN, PA(cls.patterns)),
                             FIELD("kwd_attrs", FT::Idents, PA(cls.kwd_attrs)),
                             NODES("kwd_patterns", C_PATTERN, PA(cls.kwd_patterns))};
const FieldDef f_pstar[] = {FIELD("name", FT::OptIdent, PA(star.name))};
// Both fields may be None or missing. Which combinations are allowed is decided in check_node.
const FieldDef f_pas[] = {OPT("pattern", C_PATTERN, PA(as.pattern)), FIELD("name", FT::OptIdent, PA(as.name))};
const FieldDef f_por[] = {NODES("patterns", C_PATTERN, PA(alt.patterns))};

/* In PatternKind order. */
const KindDef k_pattern[] = {
    K("MatchValue", f_pvalue),
    K("MatchSingleton", f_psingleton),
    K("MatchSequence", f_psequence),
    K("MatchMapping", f_pmapping),
    K("MatchClass", f_pclass),
    K("MatchStar", f_pstar),
    K("MatchAs", f_pas),
    K("MatchOr", f_por),
};

// The loop variable is assigned, hence Store. The iterable and the conditions are read.
const FieldDef f_comprehension[] = {{"target", FT::Node, C_EXPR, Tgt::Store, offsetof(Comprehension, target)},
                                    NODE("iter", C_EXPR, offsetof(Comprehension, iter)),
                                    NODES("ifs", C_EXPR, offsetof(Comprehension, ifs)),
                                    FIELD("is_async", FT::Bool, offsetof(Comprehension, is_async))};
const FieldDef f_keyword[] = {FIELD("arg", FT::OptIdent, offsetof(Keyword, arg)),
                              NODE("value", C_EXPR, offsetof(Keyword, value))};
const FieldDef f_arg[] = {FIELD("arg", FT::Ident, offsetof(Arg, arg)),
                          OPT("annotation", C_EXPR, offsetof(Arg, annotation))};
// Only kw_defaults may hold None items, since a keyword-only argument without a default still
// needs its place. Positional defaults are matched from the right, so gaps are not needed there.
const FieldDef f_arguments[] = {NODES("posonlyargs", C_ARG, offsetof(Arguments, posonlyargs)),
                                NODES("args", C_ARG, offsetof(Arguments, args)),
                                OPT("vararg", C_ARG, offsetof(Arguments, vararg)),
                                NODES("kwonlyargs", C_ARG, offsetof(Arguments, kwonlyargs)),
                                {"kw_defaults", FT::OptNodes, C_EXPR, Tgt::Load, offsetof(Arguments, kw_defaults)},
                                OPT("kwarg", C_ARG, offsetof(Arguments, kwarg)),
                                NODES("defaults", C_EXPR, offsetof(Arguments, defaults))};
const FieldDef f_alias[] = {FIELD("name", FT::Ident, offsetof(Alias, name)),
                            FIELD("asname", FT::OptIdent, offsetof(Alias, asname))};
// Optional and assigned at once: None or a missing attribute means no target, and a given one must
// have the Store context.
const FieldDef f_withitem[] = {
    NODE("context_expr", C_EXPR, offsetof(WithItem, context_expr)),
    {"optional_vars", FT::OptNode, C_EXPR, Tgt::Store, offsetof(WithItem, optional_vars)}};
const FieldDef f_handler[] = {OPT("type", C_EXPR, offsetof(ExceptHandler, type)),
                              FIELD("name", FT::OptIdent, offsetof(ExceptHandler, name)),
                              NODES("body", C_STMT, offsetof(ExceptHandler, body))};
const FieldDef f_case[] = {NODE("pattern", C_PATTERN, offsetof(MatchCase, pattern)),
                           OPT("guard", C_EXPR, offsetof(MatchCase, guard)),
                           NODES("body", C_STMT, offsetof(MatchCase, body))};
// Serves Module and Interactive. Expression also calls its attribute body, but there it is a
// single expression stored in Mod::expr.
const FieldDef f_module[] = {NODES("body", C_STMT, offsetof(Mod, body))};
const FieldDef f_expression[] = {NODE("body", C_EXPR, offsetof(Mod, expr))};

// Categories with one class still get a one-row table, so that both converters can index kinds the
// same way, with kind 0.
const KindDef k_comp[] = {K("comprehension", f_comprehension)};
const KindDef k_keyword[] = {K("keyword", f_keyword)};
const KindDef k_arg[] = {K("arg", f_arg)};
const KindDef k_arguments[] = {K("arguments", f_arguments)};
const KindDef k_alias[] = {K("alias", f_alias)};
const KindDef k_withitem[] = {K("withitem", f_withitem)};
const KindDef k_handler[] = {K("ExceptHandler", f_handler)};
const KindDef k_case[] = {K("match_case", f_case)};
/* In ModKind order. */
const KindDef k_mod[] = {K("Module", f_module), K("Interactive", f_module), K("Expression", f_expression)};

// What the converters need to know of a category: the class its objects must derive from, how much
// memory a node takes, and where its kind and position are, if it has them.
struct CatDef {
    const char *base; /* the abstract class of the category */
    size_t size;
    bool has_kind; /* the first byte is the kind */
    // Signed so that -1 can mean "none"; 0 would be a valid offset.
    long loc_off;  /* -1: no position */
    const KindDef *kinds;
    int nkinds;
};

// The row count is taken from the table itself, as in K.
#define CAT(base, type, has_kind, loc, kinds) \
    { base, sizeof(type), has_kind, loc, kinds, int(sizeof(kinds) / sizeof(KindDef)) }

// Indexed by Cat. Swapping two rows would allocate one struct and fill it with the fields of
// another.
const CatDef kCats[] = {
    CAT("expr", Expr, true, long(offsetof(Expr, loc)), k_expr),
    CAT("stmt", Stmt, true, long(offsetof(Stmt, loc)), k_stmt),
    CAT("pattern", Pattern, true, long(offsetof(Pattern, loc)), k_pattern),
    CAT("comprehension", Comprehension, false, -1, k_comp),
    CAT("keyword", Keyword, false, long(offsetof(Keyword, loc)), k_keyword),
    CAT("arg", Arg, false, long(offsetof(Arg, loc)), k_arg),
    CAT("arguments", Arguments, false, -1, k_arguments),
    CAT("alias", Alias, false, long(offsetof(Alias, loc)), k_alias),
    CAT("withitem", WithItem, false, -1, k_withitem),
    CAT("excepthandler", ExceptHandler, false, long(offsetof(ExceptHandler, loc)), k_handler),
    CAT("match_case", MatchCase, false, -1, k_case),
    CAT("mod", Mod, true, -1, k_mod),
};

// In the order of their enums: the position of a name is the enumerator's value. Add is 0 in
// kBinOps because BinOpKind::Add is 0.
const char *const kBoolOps[] = {"And", "Or"};
const char *const kBinOps[] = {"Add",    "Sub",    "Mult",  "MatMult", "Div",    "Mod",     "Pow",
                               "LShift", "RShift", "BitOr", "BitXor",  "BitAnd", "FloorDiv"};
const char *const kUnaryOps[] = {"Invert", "Not", "UAdd", "USub"};
const char *const kCmpOps[] = {"Eq", "NotEq", "Lt", "LtE", "Gt", "GtE", "Is", "IsNot", "In", "NotIn"};
const char *const kCtxs[] = {"Load", "Store", "Del"};

struct OpTable {
    const char *const *names;
    int count;
};
// These counts are written by hand and bound every lookup, so they must change with the arrays
// above.
const OpTable kBoolOpTable = {kBoolOps, 2}, kBinOpTable = {kBinOps, 13}, kUnaryOpTable = {kUnaryOps, 4},
              kCmpOpTable = {kCmpOps, 10}, kCtxTable = {kCtxs, 3};

// The order matters: both directions pair these names by index with a four-element array, and
// read_loc treats the last two as optional.
const char *const kPositions[] = {"lineno", "col_offset", "end_lineno", "end_col_offset"};

/* ---- the classes ------------------------------------------------------------ */

TalObject *g_classes = nullptr; /* dict: name -> class */
// The inverse of g_classes, used to name an object from its class. ast_register replaces both
// together, so they describe the same set of classes.
TalObject *g_names = nullptr;   /* dict: class -> name */

// Has to succeed before nodes are made or read, since class_of and node_name use the two dicts
// directly. Reports failure by returning false with an exception set, not by throwing.
bool ensure_classes() {
    if (g_classes != nullptr) return true;
    TalObject *mod = TalImport_ImportModule("ast");
    if (mod == nullptr) return false;
    // The module itself is not needed further, because the classes are reached through g_classes,
    // which holds its own reference.
    Tal_DECREF(mod);
    // Tested again because the import fills g_classes as a side effect, through _register. An ast
    // module that imports without registering would otherwise lead to a NULL dict in class_of.
    if (g_classes == nullptr) {
        TalErr_SetString(TalExc_SystemError, "the ast module did not register its node classes");
        return false;
    }
    return true;
}

TalObject *class_of(const char *name) {
    // The result is borrowed from the dict and must not be released by the caller.
    TalObject *cls = TalDict_GetItemString(g_classes, name);
    if (cls == nullptr) {
        TalErr_Format(TalExc_SystemError, "ast has no node class %s", name);
        throw_pending();
    }
    return cls;
}

/* The registered name of an object's class or of its nearest registered
   base, or NULL. */
const char *node_name(TalObject *obj) {
    TalObject *mro = Tal_TYPE(obj)->tp_mro;
    if (mro == nullptr || !TalTuple_Check(mro)) return nullptr;
    // The class itself comes first in its MRO, so a registered class gets its own name and a
    // user's subclass of Name gets "Name". An instance of an abstract class such as expr gets that
    // name, which then matches no kind in the tables.
    for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(mro); i++) {
        TalObject *name = TalDict_GetItemWithError(g_names, TalTuple_GET_ITEM(mro, i));
        if (name != nullptr) return TalUnicode_AsUTF8(name);
        // NULL without an exception only means that this class is not registered, and the walk
        // goes on. An exception during the lookup ends the conversion.
        if (TalErr_Occurred()) throw_pending();
    }
    return nullptr;
}

bool is_instance_of(TalObject *obj, const char *base) {
    int r = TalObject_IsInstance(obj, class_of(base));
    // A negative result is an exception raised by the test itself and must not be taken for "no".
    if (r < 0) throw_pending();
    return r > 0;
}

/* Nesting allowed in a converted tree: lower than the compiler's own,
   since each level costs two frames of conversion. */
class TreeDepth {
public:
    static constexpr int limit = 1000;
    // Counts one level on construction and gives it back on destruction, so the counter is right
    // on early returns and on exceptions too.
    explicit TreeDepth(int &depth) : depth_(depth) {
        if (++depth_ > limit) {
            // The destructor does not run when a constructor throws, so the level is given back
            // here. At depth 1000 the counter goes to 1001, returns to 1000, and the error is
            // raised.
            --depth_;
            TalErr_SetString(TalExc_RecursionError, "maximum recursion depth exceeded during ast conversion");
            throw_pending();
        }
    }
    ~TreeDepth() { --depth_; }
    TreeDepth(const TreeDepth &) = delete;
    TreeDepth &operator=(const TreeDepth &) = delete;

private:
    // A reference to the converter's counter, which is how nested calls of node() add up.
    int &depth_;
};

/* ---- arena tree to objects ------------------------------------------------ */

class ToObjects {
public:
    // Makes the object for one arena node and, through field(), for the nodes below it. Returns a
    // new reference. A NULL node becomes None, which is how absent optional children and the NULL
    // keys of a dict come out.
    TalObject *node(Cat cat, const void *n) {
        if (n == nullptr) return Tal_NewRef(Tal_None);
        TreeDepth guard(depth_);
        const CatDef &cd = kCats[cat];
        // Categories without a kind byte have a single row, so 0 selects it. Reading their first
        // byte would pick up part of a pointer.
        int kind = cd.has_kind ? *(const uint8_t *)n : 0;
        const KindDef &kd = cd.kinds[kind];
        const char *name = kd.name;
        // The same struct and fields, under the other class name: a With node whose is_async is
        // true becomes an AsyncWith.
        if (kd.variant != nullptr && *(const bool *)((const char *)n + kd.variant_off)) name = kd.variant;
        // The class is called without arguments and the fields are set one by one afterwards, so a
        // node class must be constructible empty. Holding the object in a Ref releases it if a
        // later field fails.
        Ref obj(check(TalObject_CallNoArgs(class_of(name))));
        for (int i = 0; i < kd.nfields; i++) {
            const FieldDef &f = kd.fields[i];
            Ref value(field(f, (const char *)n + f.off));
            check_status(TalObject_SetAttrString(obj.get(), f.name, value.get()));
        }
        // Categories such as comprehension and arguments have no position and get no lineno
        // attributes at all.
        if (cd.loc_off >= 0) {
            const Loc &loc = *(const Loc *)((const char *)n + cd.loc_off);
            // In the order of kPositions. Line and column go out as stored, with no shift.
            int values[4] = {loc.lineno, loc.col, loc.end_lineno, loc.end_col};
            for (int i = 0; i < 4; i++) {
                Ref v(check(TalLong_FromLong(values[i])));
                check_status(TalObject_SetAttrString(obj.get(), kPositions[i], v.get()));
            }
        }
        return obj.release();
    }

private:
    int depth_ = 0;

    // Operators and contexts are represented by an instance of their class, made by a call without
    // arguments. The range test keeps a bad byte in the tree from reading past the name table.
    static TalObject *op(const OpTable &t, int v) {
        if (v < 0 || v >= t.count) {
            TalErr_SetString(TalExc_SystemError, "bad operator in the syntax tree");
            throw_pending();
        }
        return check(TalObject_CallNoArgs(class_of(t.names[v])));
    }

    // Turns one field into a new reference. The pointer addresses the member itself, and the field
    // type decides how these bytes are read.
    TalObject *field(const FieldDef &f, const char *p) {
        switch (f.type) {
        case FT::Node:
        case FT::OptNode:
            return node(f.cat, *(void *const *)p);
        case FT::Nodes:
        case FT::OptNodes: {
            // Node sequences are read as Seq<void *> whatever their element type. This relies on
            // node pointers having the same representation, so that data and size lie in the same
            // places.
            const auto &seq = *(const Seq<void *> *)p;
            Ref list(check(TalList_New(seq.size)));
            // The list takes over the reference from node(). If a later element fails, the Ref
            // drops the list with the items filled in so far.
            for (int i = 0; i < seq.size; i++) TalList_SET_ITEM(list.get(), i, node(f.cat, seq[i]));
            return list.release();
        }
        case FT::Ident:
        case FT::OptIdent: {
            TalObject *id = *(TalObject *const *)p;
            return Tal_NewRef(id != nullptr ? id : Tal_None);
        }
        case FT::Idents: {
            const auto &seq = *(const Seq<Ident> *)p;
            Ref list(check(TalList_New(seq.size)));
            // Unlike a single identifier, the names in a sequence have no NULL form, so each one
            // must be set.
            for (int i = 0; i < seq.size; i++) TalList_SET_ITEM(list.get(), i, Tal_NewRef(seq[i]));
            return list.release();
        }
        case FT::Const: {
            TalObject *v = *(TalObject *const *)p;
            return Tal_NewRef(v != nullptr ? v : Tal_None);
        }
        case FT::Ctx:
            return op(kCtxTable, *(const uint8_t *)p);
        case FT::BoolOp:
            return op(kBoolOpTable, *(const uint8_t *)p);
        case FT::BinOp:
            return op(kBinOpTable, *(const uint8_t *)p);
        case FT::UnaryOp:
            return op(kUnaryOpTable, *(const uint8_t *)p);
        // Kept apart from the other sequences because the elements are one-byte enums and not
        // pointers.
        case FT::CmpOps: {
            const auto &seq = *(const Seq<CmpOp> *)p;
            Ref list(check(TalList_New(seq.size)));
            for (int i = 0; i < seq.size; i++) TalList_SET_ITEM(list.get(), i, op(kCmpOpTable, int(seq[i])));
            return list.release();
        }
        case FT::Int:
            return check(TalLong_FromLong(*(const int *)p));
        case FT::Bool:
            // Flags go out as the ints 1 and 0, not as True and False, and the way back reads them
            // as ints too.
            return check(TalLong_FromLong(*(const bool *)p ? 1 : 0));
        }
        // Every FT value returns in the switch, so this serves a type outside the enum.
        return Tal_NewRef(Tal_None);
    }
};

/* ---- objects to the arena tree ---------------------------------------------- */

[[noreturn]] void fail(TalObject *type, const std::string &msg) {
    TalErr_SetString(type, msg.c_str());
    throw_pending();
}

// Checks and copies an object tree into the arena. If a check fails midway, the nodes made so far
// stay in the arena and go with it, so no cleanup is needed on the way out.
class FromObjects {
public:
    explicit FromObjects(Arena &arena) : arena_(arena) {}

    // Converts one object and, through field(), the objects below it. The expected context is the
    // one the parent requires, and it matters for expressions only. With optional set, None gives
    // NULL.
    void *node(Cat cat, TalObject *obj, Ctx expected, bool optional) {
        // None in a required place is not refused here: it goes on, fails the class test and gets
        // the usual "expected some sort of expr, but got None" message.
        if (obj == Tal_None) {
            if (optional) return nullptr;
        }
        TreeDepth guard(depth_);
        const CatDef &cd = kCats[cat];
        // The base class is tested first, so a statement in an expression's place gets no name and
        // is refused, although its class is registered.
        const char *name = is_instance_of(obj, cd.base) ? node_name(obj) : nullptr;
        int kind = -1;
        bool variant = false;
        // The row number becomes the kind. "AsyncFor" matches the variant of row 7, giving
        // StmtKind::For, which is 7, and variant true.
        for (int k = 0; name != nullptr && k < cd.nkinds; k++) {
            if (strcmp(cd.kinds[k].name, name) == 0) kind = k;
            if (cd.kinds[k].variant != nullptr && strcmp(cd.kinds[k].variant, name) == 0) kind = k, variant = true;
        }
        if (kind < 0) {
            Ref text(check(TalObject_Repr(obj)));
            fail(TalExc_TypeError,
                 strformat("expected some sort of %s, but got %s", cd.base, TalUnicode_AsUTF8(text.get())));
        }
        const KindDef &kd = cd.kinds[kind];
        // Zero-filled, so members that the field table does not mention, such as parens, start at
        // 0 or NULL.
        char *n = (char *)arena_.alloc(cd.size);
        // Must be written before the checks below, which choose the union member by the kind.
        if (cd.has_kind) *(uint8_t *)n = uint8_t(kind);
        if (kd.variant != nullptr) *(bool *)(n + kd.variant_off) = variant;
        for (int i = 0; i < kd.nfields; i++) {
            const FieldDef &f = kd.fields[i];
            // Only single optional nodes and names may be missing. A missing list is an error even
            // where an empty list would be accepted.
            Ref value(attribute(obj, f.name, f.type == FT::OptNode || f.type == FT::OptIdent, name));
            // Works out the context for the children. For Assign the targets get Store, and a
            // Tuple there passes the same Store on to its elements, while the assigned value gets
            // Load.
            Ctx child = f.tgt == Tgt::Same    ? expected
                        : f.tgt == Tgt::Store ? Ctx::Store
                        : f.tgt == Tgt::Del   ? Ctx::Del
                                              : Ctx::Load;
            field(f, value.get(), n + f.off, child, name);
        }
        // Errors about positions name the category, such as expr, and not the class.
        if (cd.loc_off >= 0) read_loc(obj, *(Loc *)(n + cd.loc_off), cd.base);
        // Run after the fields are filled, since the context is read from the finished struct.
        if (cat == C_EXPR) check_context((Expr *)n, expected, name);
        // Comes last, and the children have been through their own checks by now, so it can look
        // into them, as the AugAssign case does with its target.
        check_node(cat, n, name);
        return n;
    }

private:
    Arena &arena_;
    int depth_ = 0;

    /* A new reference to the attribute; None for a missing optional one. */
    static TalObject *attribute(TalObject *obj, const char *field, bool optional, const char *owner) {
        TalObject *value = nullptr;
        // Tells three outcomes apart: negative for an exception raised by the lookup, 0 for no
        // such attribute, and otherwise a value held in a new reference.
        int r = TalObject_GetOptionalAttrString(obj, field, &value);
        if (r < 0) throw_pending();
        if (r == 0) {
            if (optional) return Tal_NewRef(Tal_None);
            fail(TalExc_TypeError, strformat("required field \"%s\" missing from %s", field, owner));
        }
        return value;
    }

    static int int_of(TalObject *value, const char *field, const char *owner) {
        if (!TalLong_Check(value)) {
            fail(TalExc_TypeError, strformat("field \"%s\" of %s must be an int", field, owner));
        }
        int v = TalLong_AsInt(value);
        // -1 is also a valid number, for instance as the conversion of a FormattedValue. It counts
        // as a failure only when an exception is pending, such as for a number too large for an
        // int.
        if (v == -1 && TalErr_Occurred()) throw_pending();
        return v;
    }

    void read_loc(TalObject *obj, Loc &loc, const char *owner) {
        int values[4] = {-1, -1, -1, -1};
        for (int i = 0; i < 4; i++) {
            // The start position is required, while the end position may be missing or None.
            Ref v(attribute(obj, kPositions[i], i >= 2, owner));
            if (v.get() != Tal_None) values[i] = int_of(v.get(), kPositions[i], owner);
        }
        loc.lineno = values[0];
        loc.col = values[1];
        // A node without an end gets its start as the end: lineno 3 and col_offset 4 alone give
        // the range from 3, 4 to 3, 4. A negative end value is replaced in the same way.
        loc.end_lineno = values[2] >= 0 ? values[2] : values[0];
        loc.end_col = values[3] >= 0 ? values[3] : values[1];
    }

    Ident ident(TalObject *value, bool optional) {
        if (value == Tal_None && optional) return nullptr;
        // Subclasses of str are refused as well, since the test is for the exact type.
        if (!TalUnicode_CheckExact(value)) fail(TalExc_TypeError, "AST identifier must be of type str");
        // Interning may put another object in s, so it works on a reference of its own. The arena
        // then keeps whichever object came out, as Ident promises an interned str.
        TalObject *s = Tal_NewRef(value);
        TalUnicode_InternInPlace(&s);
        return arena_.keep(s);
    }

    // Returns the enum value for an operator or context object. The table given limits what is
    // accepted: an Add instance where a unary operator belongs is registered but not in that
    // table, so it is refused.
    static int op_index(const OpTable &t, TalObject *value, const char *what, const char *owner) {
        const char *name = node_name(value);
        for (int i = 0; name != nullptr && i < t.count; i++) {
            if (strcmp(t.names[i], name) == 0) return i;
        }
        Ref text(check(TalObject_Repr(value)));
        fail(TalExc_TypeError,
             strformat("expected some sort of %s in %s, but got %s", what, owner, TalUnicode_AsUTF8(text.get())));
    }

    // Accepts the constants the compiler can store: the plain immutable types, and tuples and
    // frozensets of them at any mix. The exact type is required, so an instance of a user's int
    // subclass is refused.
    static void check_constant(TalObject *v, int depth = 0) {
        if (v == Tal_None || v == Tal_Ellipsis || TalBool_Check(v) || TalLong_CheckExact(v) ||
            TalFloat_CheckExact(v) || TalComplex_CheckExact(v) || TalUnicode_CheckExact(v) ||
            TalBytes_CheckExact(v)) {
            return;
        }
        // A separate depth count, as constants do not pass through node(). A tuple or frozenset
        // met at depth 100 falls through to the type error, while a plain value at that depth is
        // still accepted.
        if ((TalTuple_CheckExact(v) || TalFrozenSet_CheckExact(v)) && depth < 100) {
            Ref it(check(TalObject_GetIter(v)));
            while (TalObject *item = TalIter_Next(it.get())) {
                // Releases the item after its check, including when the check throws.
                Ref hold(item);
                check_constant(item, depth + 1);
            }
            // The iterator returns NULL both at the end and on failure, and only the pending
            // exception tells which it was.
            if (TalErr_Occurred()) throw_pending();
            return;
        }
        fail(TalExc_TypeError, strformat("got an invalid type in Constant: %s", Tal_TYPE(v)->tp_name));
    }

    // The reverse of ToObjects::field: checks the value and writes it through p in the form the
    // field type asks for. The child context is used for nodes and node lists; the other types
    // ignore it.
    void field(const FieldDef &f, TalObject *value, char *p, Ctx child, const char *owner) {
        switch (f.type) {
        case FT::Node:
        case FT::OptNode:
            *(void **)p = node(f.cat, value, child, f.type == FT::OptNode);
            return;
        case FT::Nodes:
        case FT::OptNodes:
        case FT::Idents:
        case FT::CmpOps: {
            // Tuples and other sequences are refused here, since the loop below reads the items
            // with the list macros.
            if (!TalList_Check(value)) {
                fail(TalExc_TypeError, strformat("%s field \"%s\" must be a list, not a %.200s", owner, f.name,
                                                 Tal_TYPE(value)->tp_name));
            }
            Ref list(Tal_NewRef(value)); /* items read while the list may change */
            std::vector<void *> items;
            std::vector<CmpOp> ops;
            // The size is read again on each pass, and the item gets its own reference, because
            // converting an item reads attributes and so can run user code that shortens or
            // changes this list.
            for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(list.get()); i++) {
                Ref item(Tal_NewRef(TalList_GET_ITEM(list.get(), i)));
                if (f.type == FT::Idents) {
                    items.push_back(ident(item.get(), false));
                } else if (f.type == FT::CmpOps) {
                    ops.push_back(CmpOp(op_index(kCmpOpTable, item.get(), "cmpop", owner)));
                } else {
                    // OptNodes turns a None item into NULL. With Nodes, None is refused by node()
                    // like any other wrong object.
                    items.push_back(node(f.cat, item.get(), child, f.type == FT::OptNodes));
                }
            }
            // The two vectors differ in element size, one byte against a pointer, so each has to
            // be stored through its own Seq type.
            if (f.type == FT::CmpOps) {
                *(Seq<CmpOp> *)p = Seq<CmpOp>::from(arena_, ops);
            } else {
                *(Seq<void *> *)p = Seq<void *>::from(arena_, items);
            }
            return;
        }
        case FT::Ident:
        case FT::OptIdent:
            *(Ident *)p = ident(value, f.type == FT::OptIdent);
            return;
        case FT::Const:
            // Checked before the arena takes the value, so the error is raised with no reference
            // of ours outstanding.
            check_constant(value);
            *(TalObject **)p = arena_.keep(Tal_NewRef(value));
            return;
        case FT::Ctx:
            *(uint8_t *)p = uint8_t(op_index(kCtxTable, value, "expr_context", owner));
            return;
        case FT::BoolOp:
            *(uint8_t *)p = uint8_t(op_index(kBoolOpTable, value, "boolop", owner));
            return;
        case FT::BinOp:
            *(uint8_t *)p = uint8_t(op_index(kBinOpTable, value, "operator", owner));
            return;
        case FT::UnaryOp:
            *(uint8_t *)p = uint8_t(op_index(kUnaryOpTable, value, "unaryop", owner));
            return;
        // Out-of-range numbers raise in int_of and are not cut down to fit.
        case FT::Int:
            *(int *)p = int_of(value, f.name, owner);
            return;
        case FT::Bool:
            *(bool *)p = int_of(value, f.name, owner) != 0;
            return;
        }
    }

    // Compares the context a node carries with the one its place requires. A Name marked Load
    // among the targets of an Assign gives "expression must have Store context but has Load
    // instead (Name)".
    static void check_context(Expr *e, Ctx expected, const char *name) {
        Ctx actual;
        switch (e->kind) {
        case ExprKind::Attribute:
            actual = e->attribute.ctx;
            break;
        case ExprKind::Subscript:
            actual = e->subscript.ctx;
            break;
        case ExprKind::Starred:
            actual = e->starred.ctx;
            break;
        case ExprKind::Name:
            actual = e->name.ctx;
            break;
        case ExprKind::List:
        case ExprKind::Tuple:
            actual = e->seq.ctx;
            break;
        default:
            // The other kinds have no context member and can only be read, so they fit a Load
            // place and nothing else. A Call as an assignment target is refused here.
            if (expected != Ctx::Load) {
                fail(TalExc_ValueError, strformat("expression which can't be assigned to in %s context (%s)",
                                                  kCtxs[int(expected)], name));
            }
            return;
        }
        if (actual != expected) {
            fail(TalExc_ValueError, strformat("expression must have %s context but has %s instead (%s)",
                                              kCtxs[int(expected)], kCtxs[int(actual)], name));
        }
    }

    /* What the parser guarantees and code generation relies on. */
    static void check_node(Cat cat, const char *n, const char *name) {
        // Stops at the first rule that does not hold. The message joins the rule and the class
        // name, as in "empty body on While".
        auto need = [name](bool ok, const char *what) {
            if (!ok) fail(TalExc_ValueError, strformat("%s on %s", what, name));
        };
        if (cat == C_STMT) {
            const Stmt *s = (const Stmt *)n;
            switch (s->kind) {
            case StmtKind::FunctionDef:
                need(!s->funcdef.body.empty(), "empty body");
                break;
            case StmtKind::ClassDef:
                need(!s->classdef.body.empty(), "empty body");
                break;
            case StmtKind::For:
                need(!s->forloop.body.empty(), "empty body");
                break;
            case StmtKind::While:
            case StmtKind::If:
                need(!s->cond.body.empty(), "empty body");
                break;
            case StmtKind::With:
                need(!s->with.body.empty(), "empty body");
                need(!s->with.items.empty(), "empty items");
                break;
            case StmtKind::Try:
                need(!s->tryblock.body.empty(), "empty body");
                // A try with neither would have nothing to do. One with a finally part alone
                // passes this and the next two tests, provided it is not a TryStar and has no else
                // part.
                need(!s->tryblock.handlers.empty() || !s->tryblock.finalbody.empty(),
                     "neither handlers nor finalbody");
                // For TryStar a finally part is not enough: at least one handler is required.
                need(!s->tryblock.is_star || !s->tryblock.handlers.empty(), "empty handlers");
                need(!s->tryblock.handlers.empty() || s->tryblock.orelse.empty(), "orelse without handlers");
                break;
            case StmtKind::Match:
                need(!s->match.cases.empty(), "empty cases");
                break;
            case StmtKind::Delete:
                need(!s->del.targets.empty(), "empty targets");
                break;
            case StmtKind::Assign:
                need(!s->assign.targets.empty(), "empty targets");
                break;
            // Tuple, List and Starred have contexts and so pass check_context as Store, but an
            // augmented assignment can only update a single place.
            case StmtKind::AugAssign: {
                ExprKind k = s->augassign.target->kind;
                need(k == ExprKind::Name || k == ExprKind::Attribute || k == ExprKind::Subscript, "bad target");
                break;
            }
            case StmtKind::Import:
                need(!s->import.names.empty(), "empty names");
                break;
            case StmtKind::ImportFrom:
                need(!s->importfrom.names.empty(), "empty names");
                need(s->importfrom.level >= 0, "negative level");
                break;
            case StmtKind::Global:
            case StmtKind::Nonlocal:
                need(!s->names.names.empty(), "empty names");
                break;
            default:
                break;
            }
        } else if (cat == C_EXPR) {
            const Expr *e = (const Expr *)n;
            switch (e->kind) {
            case ExprKind::BoolOp:
                // Written as one node, a and b and c has three values. A single value would leave
                // the operator nothing to join.
                need(e->boolop.values.size >= 2, "fewer than 2 values");
                break;
            case ExprKind::Dict:
                // A **value entry still fills its place among the keys with NULL, so {**m} has one
                // key and one value and passes.
                need(e->dict.keys.size == e->dict.values.size, "different numbers of keys and values");
                break;
            case ExprKind::Compare:
                // Tested apart from the lengths, because with both sequences empty the next test
                // would succeed.
                need(!e->compare.ops.empty(), "no comparisons");
                need(e->compare.ops.size == e->compare.comparators.size,
                     "different numbers of ops and comparators");
                break;
            case ExprKind::ListComp:
            case ExprKind::SetComp:
            case ExprKind::DictComp:
            case ExprKind::GeneratorExp:
                need(!e->comp.generators.empty(), "no generators");
                break;
            case ExprKind::Name:
                // These words are constants and have to come as Constant nodes. As names they
                // would be looked up or, in a Store place, assigned.
                for (const char *c : {"None", "True", "False"}) {
                    if (_TalUnicode_EqualToASCIIString(e->name.id, c)) {
                        fail(TalExc_ValueError, strformat("identifier field can't represent '%s' constant", c));
                    }
                }
                break;
            case ExprKind::FormattedValue: {
                int c = e->formatted.conversion;
                need(c == -1 || c == 's' || c == 'r' || c == 'a', "bad conversion");
                break;
            }
            default:
                break;
            }
        } else if (cat == C_ARGUMENTS) {
            const Arguments *a = (const Arguments *)n;
            // A None entry counts as well, so two keyword-only arguments need two entries even
            // when neither has a default.
            need(a->kw_defaults.size == a->kwonlyargs.size, "kw_defaults not matching kwonlyargs");
            // The defaults are matched from the right across both groups: one positional-only and
            // two ordinary arguments allow up to three.
            need(a->defaults.size <= a->posonlyargs.size + a->args.size,
                 "more defaults than positional arguments");
            for (Expr *d : a->defaults) need(d != nullptr, "None in defaults");
        } else if (cat == C_HANDLER) {
            need(!((const ExceptHandler *)n)->body.empty(), "empty body");
        } else if (cat == C_CASE) {
            need(!((const MatchCase *)n)->body.empty(), "empty body");
        } else if (cat == C_PATTERN) {
            const Pattern *p = (const Pattern *)n;
            switch (p->kind) {
            case PatternKind::Mapping:
                need(p->mapping.keys.size == p->mapping.patterns.size, "different numbers of keys and patterns");
                break;
            case PatternKind::Class:
                need(p->cls.kwd_attrs.size == p->cls.kwd_patterns.size,
                     "different numbers of kwd_attrs and patterns");
                break;
            case PatternKind::As:
                // Leaves three forms: both missing for the wildcard, a name alone for a capture,
                // and a pattern with a name.
                need(p->as.pattern == nullptr || p->as.name != nullptr, "a pattern without a name");
                break;
            case PatternKind::Or:
                need(p->alt.patterns.size >= 2, "fewer than 2 patterns");
                break;
            case PatternKind::Singleton: {
                TalObject *v = p->singleton.value;
                // Compared by identity, so 1 is refused although it equals True. check_constant
                // would have let it through.
                need(v == Tal_None || v == Tal_True || v == Tal_False, "a value other than None, True or False");
                break;
            }
            default:
                break;
            }
        }
    }
};

/* The module kind a compile mode takes. */
ModKind mod_kind_for(int start) {
    // A start value other than the eval and single ones counts as a whole module.
    return start == Tal_eval_input     ? ModKind::Expression
           : start == Tal_single_input ? ModKind::Interactive
                                       : ModKind::Module;
}

// The way in for object trees: converts from the root and makes sure that its class fits the
// compile mode. The Mod returned lives in the arena given. Needs the node classes to be
// registered.
Mod *tree_to_mod(TalObject *tree, int start, Arena &arena) {
    FromObjects conv(arena);
    // The root has no context of its own, and the Load passed here is not checked for a module.
    Mod *mod = (Mod *)conv.node(C_MOD, tree, Ctx::Load, false);
    // Compared once the whole tree is converted, so an error deeper in the tree is reported before
    // a root of the wrong class.
    if (mod->kind != mod_kind_for(start)) {
        static const char *const expected[] = {"Module", "Interactive", "Expression"};
        fail(TalExc_TypeError,
             strformat("expected %s node, got %s", expected[int(mod_kind_for(start))], Tal_TYPE(tree)->tp_name));
    }
    return mod;
}

// The border between the C++ exceptions used inside and the C convention outside, a NULL result
// with an exception set. The extern "C" entry points that convert a tree run their work in it, so
// those failures do not travel into C callers.
template <class F> TalObject *guarded(F &&body) {
    try {
        return body();
    } catch (PendingFailure &) {
        // Guards the convention: returning NULL with no exception set would be an error of its own
        // for the caller.
        if (!TalErr_Occurred()) TalErr_SetString(TalExc_SystemError, "tree conversion failed without an error");
    } catch (SyntaxFailure &f) {
        /* Failures of the symbol table or code generation: no source text
           to show. */
        TalObject *exc =
            TalObject_CallFunction(TalExc_SyntaxError, "s(OiiOii)", f.msg.c_str(), Tal_None, f.loc.lineno,
                                   f.loc.col + 1, Tal_None, f.loc.end_lineno, f.loc.end_col + 1);
        // If making the exception failed, the error from that attempt is still pending and is
        // reported instead. The columns passed above are 1-based: a stored column 4 is given as 5.
        if (exc != nullptr) {
            TalErr_SetObject(TalExc_SyntaxError, exc);
            Tal_DECREF(exc);
        }
    } catch (std::bad_alloc &) {
        TalErr_NoMemory();
    }
    return nullptr;
}

/* Symbol table and code generation over a converted tree. */
TalObject *generate(Mod *mod, Arena &arena, TalObject *filename, int start, int flags, int optimize,
                    CodeGen::Captured *capture) {
    // A tree brings no text, but the symbol table and the code generator both take a Source, so
    // they get an empty one.
    Source src;
    decode_source("", 0, true, src);
    SymbolTable st(src, arena, filename, flags);
    // Must come before code generation, which is given the finished table.
    st.build(mod);
    // A negative optimize level is taken as 0. The last member is true only for the single-input
    // mode.
    CompileOptions opts{filename, optimize < 0 ? 0 : optimize, flags, start == Tal_single_input};
    CodeGen cg(src, arena, st, opts);
    // Has to be requested before compile_module runs, as the capture happens during it.
    if (capture != nullptr) cg.capture_top_unit(capture);
    return cg.compile_module(mod);
}

// Maps each item to its position: the list a, b becomes a: 0, b: 1. If an item occurs twice, the
// later index replaces the earlier one.
TalObject *list_to_index_dict(TalObject *list) {
    Ref dict(check(TalDict_New()));
    for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(list); i++) {
        Ref index(check(TalLong_FromSsize_t(i)));
        check_status(TalDict_SetItem(dict.get(), TalList_GET_ITEM(list, i), index.get()));
    }
    return dict.release();
}

}  // namespace

TalObject *tree_from_mod(Mod *mod) {
    // Throws, in contrast to the extern "C" functions, so it has to be called where PendingFailure
    // is caught.
    if (!ensure_classes()) throw_pending();
    ToObjects conv;
    return conv.node(C_MOD, mod);
}

}  // namespace talc

using namespace talc;

extern "C" int _TalAst_Check(TalObject *obj) {
    // Does not import ast to find out: while no classes are registered, the answer is simply no.
    if (g_classes == nullptr) return 0;
    TalObject *base = TalDict_GetItemString(g_classes, "AST");
    if (base == nullptr) return 0;
    // Can also be -1 with an exception set, when the instance test itself fails.
    return TalObject_IsInstance(obj, base);
}

extern "C" TalObject *_TalAst_Compile(TalObject *tree, TalObject *filename, int start, int flags, int optimize) {
    return guarded([&]() -> TalObject * {
        // The arena ends with this block, on success and on failure alike, so the result must hold
        // its own references to what it needs from the tree.
        Arena arena;
        Mod *mod = tree_to_mod(tree, start, arena);
        // Comes after the conversion on purpose: the tree has been checked in full, and a bad one
        // has raised, before the same object is returned with a new reference.
        if (flags & TalCF_ONLY_AST) return Tal_NewRef(tree);
        return generate(mod, arena, filename, start, flags, optimize, nullptr);
    });
}

extern "C" TalObject *_TalCompile_CodeGen(TalObject *ast, TalObject *filename, TalCompilerFlags *flags,
                                          int optimize, int compile_mode) {
    // Indexed by compile_mode: 0 is a module, 1 an expression, 2 interactive. The range test below
    // must come before the lookup.
    static const int kModes[] = {Tal_file_input, Tal_eval_input, Tal_single_input};
    if (compile_mode < 0 || compile_mode > 2) {
        TalErr_SetString(TalExc_ValueError, "compile_mode must be 0 (module), 1 (expression) or 2 (interactive)");
        return nullptr;
    }
    // Outside guarded(), since it returns false with the exception already set and does not throw.
    if (!ensure_classes()) return nullptr;
    int start = kModes[compile_mode];
    int cf = flags != nullptr ? flags->cf_flags : 0;
    return guarded([&]() -> TalObject * {
        Arena arena;
        Mod *mod = tree_to_mod(ast, start, arena);
        CodeGen::Captured captured;
        // Code generation runs to its end, but its result is only checked for failure and then
        // dropped. The wanted output is what was captured on the way.
        Ref none(check(generate(mod, arena, filename, start, cf, optimize, &captured)));
        UnitInfo &u = captured.info;
        Ref seq(check(instrseq_wrap(captured.seq)));
        // In the format, O adds a reference to objects that captured still owns, while N hands
        // over the new dicts built in the arguments. The twelve keys are the ones ast_assemble
        // reads back, so a name changed here must change there.
        Ref md(check(
            Tal_BuildValue("{sOsOsOsNsNsNsNsNsisisisi}", "name", u.name.get(), "qualname", u.qualname.get(),
                           "consts", u.consts.get(), "names", list_to_index_dict(u.names.get()), "varnames",
                           list_to_index_dict(u.varnames.get()), "cellvars", list_to_index_dict(u.cellvars.get()),
                           "freevars", list_to_index_dict(u.freevars.get()), "fasthidden", check(TalDict_New()),
                           "argcount", u.argcount, "posonlyargcount", u.posonlyargcount, "kwonlyargcount",
                           u.kwonlyargcount, "firstlineno", u.firstlineno)));
        // The tuple takes its own references, and the two Refs give up theirs on return.
        return TalTuple_Pack(2, seq.get(), md.get());
    });
}

/* ---- the _ast module ------------------------------------------------------ */

namespace {

TalObject *ast_register(TalObject *, TalObject *classes) {
    if (!TalDict_Check(classes)) {
        TalErr_SetString(TalExc_TypeError, "_register() takes a dict of node classes");
        return nullptr;
    }
    // Both new dicts are complete before either global is touched, so a failure on the way leaves
    // the earlier registration in force.
    TalObject *names = TalDict_New();
    if (names == nullptr) return nullptr;
    Tal_ssize_t pos = 0;
    TalObject *key, *value;
    while (TalDict_Next(classes, &pos, &key, &value)) {
        // Turns the mapping round. A class listed under two names keeps the one that comes later
        // in the dict.
        if (TalDict_SetItem(names, value, key) < 0) {
            Tal_DECREF(names);
            return nullptr;
        }
    }
    // A copy, so that changes the caller makes to its own dict later do not reach the converters
    // and put the two tables out of step.
    TalObject *copy = TalDict_Copy(classes);
    if (copy == nullptr) {
        Tal_DECREF(names);
        return nullptr;
    }
    Tal_XSETREF(g_classes, copy);
    Tal_XSETREF(g_names, names);
    Tal_RETURN_NONE;
}

/* _codegen(tree, filename, optimize, mode): (instructions, metadata). */
TalObject *ast_codegen(TalObject *, TalObject *args) {
    // The parsed objects are borrowed from args, which the caller holds for the length of the
    // call, so they are not released here. The same goes for the two functions below that parse
    // arguments.
    TalObject *tree, *filename;
    int optimize, mode;
    if (!TalArg_ParseTuple(args, "OUii:_codegen", &tree, &filename, &optimize, &mode)) return nullptr;
    // Passing no flags makes the code generation run with flags 0.
    return _TalCompile_CodeGen(tree, filename, nullptr, optimize, mode);
}

/* _optimize_cfg(instructions, consts, nlocals): the optimised sequence. */
TalObject *ast_optimize_cfg(TalObject *, TalObject *args) {
    TalObject *seq, *consts;
    int nlocals;
    // O! makes the argument parser refuse consts unless it is a list. The instruction object is
    // passed on without a type test here.
    if (!TalArg_ParseTuple(args, "OO!i:_optimize_cfg", &seq, &TalList_Type, &consts, &nlocals)) return nullptr;
    return _TalCompile_OptimizeCfg(seq, consts, nlocals);
}

// Returns a borrowed reference, or NULL with a KeyError that names the missing key.
TalObject *md_item(TalObject *md, const char *key) {
    TalObject *v = TalDict_GetItemString(md, key);
    if (v == nullptr) TalErr_Format(TalExc_KeyError, "metadata lacks '%s'", key);
    return v;
}

/* _assemble(filename, instructions, metadata): a code object. */
TalObject *ast_assemble(TalObject *, TalObject *args) {
    TalObject *filename, *seq, *md;
    if (!TalArg_ParseTuple(args, "UOO!:_assemble", &filename, &seq, &TalDict_Type, &md)) return nullptr;
    // Zeroed first, then filled with references borrowed from md. They stay valid because args
    // keeps the dict alive during the call.
    _TalCompile_CodeUnitMetadata umd = {};
    // Paired by index with object_keys, so an entry added to one array needs its partner at the
    // same place in the other.
    TalObject **objects[] = {&umd.u_name,     &umd.u_qualname, &umd.u_consts,   &umd.u_names,
                             &umd.u_varnames, &umd.u_cellvars, &umd.u_freevars, &umd.u_fasthidden};
    const char *object_keys[] = {"name",     "qualname", "consts",   "names",
                                 "varnames", "cellvars", "freevars", "fasthidden"};
    for (size_t i = 0; i < sizeof(objects) / sizeof(objects[0]); i++) {
        if ((*objects[i] = md_item(md, object_keys[i])) == nullptr) return nullptr;
    }
    Tal_ssize_t *counts[] = {&umd.u_argcount, &umd.u_posonlyargcount, &umd.u_kwonlyargcount};
    const char *count_keys[] = {"argcount", "posonlyargcount", "kwonlyargcount"};
    for (size_t i = 0; i < 3; i++) {
        TalObject *v = md_item(md, count_keys[i]);
        if (v == nullptr) return nullptr;
        *counts[i] = TalLong_AsSsize_t(v);
        // As in int_of, -1 is a failure only together with a pending exception.
        if (*counts[i] == -1 && TalErr_Occurred()) return nullptr;
    }
    TalObject *first = md_item(md, "firstlineno");
    if (first == nullptr) return nullptr;
    // Read as an int and not as a Tal_ssize_t, which is why it is not in the loop over the counts.
    umd.u_firstlineno = TalLong_AsInt(first);
    if (umd.u_firstlineno == -1 && TalErr_Occurred()) return nullptr;
    return _TalCompile_Assemble(&umd, filename, seq);
}

// The row of NULLs ends the table and has to stay last.
TalMethodDef ast_methods[] = {
    {"_register", ast_register, METH_O, "_register(classes): the node classes by name."},
    {"_codegen", ast_codegen, METH_VARARGS,
     "_codegen(tree, filename, optimize, mode): instructions and metadata."},
    {"_optimize_cfg", ast_optimize_cfg, METH_VARARGS, "_optimize_cfg(instructions, consts, nlocals)."},
    {"_assemble", ast_assemble, METH_VARARGS, "_assemble(filename, instructions, metadata): a code object."},
    {nullptr, nullptr, 0, nullptr},
};

// The -1 says that the module keeps its state in globals, here g_classes and g_names, and not in
// memory of its own.
TalModuleDef ast_module = {
    TalModuleDef_HEAD_INIT,
    "_ast",
    "The compiler's syntax tree, for the ast module.",
    -1,
    ast_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" TalObject *TalInit__ast(void) {
    TalObject *m = TalModule_Create(&ast_module);
    // If the constant cannot be added, the module is released and m becomes NULL, so the import
    // fails with the pending exception.
    if (m != nullptr && TalModule_AddIntConstant(m, "TalCF_ONLY_AST", TalCF_ONLY_AST) < 0) Tal_CLEAR(m);
    return m;
}
