/* The variables of code objects: locals, cells and free variables counted
   by kind, names sorted into attributes, globals and builtins (with and
   without namespaces, and with sets of names already counted), and the
   stateless check with the first offending name in its message. */
#include "support.h"

#include "../../runtime/src/internal/codevars.h"

#include <string>

using namespace talvo_test;

namespace {

// Runs one module of small functions and checks what the runtime reports about the variables of
// their code objects. The fixture keeps the module's namespace in globals_, and its helpers fetch
// functions, code and builtins from there by name. Counting takes two calls on one record:
// _TalCode_GetVarCounts fills it, then _TalCode_SetUnboundVarCounts sorts the unbound names, and
// Show turns the result into one string to compare. The stateless check takes the code and the
// namespaces directly, without that record.
const char kSource[] = "import math\n"
                       "def args(a, /, b, *rest, c, **kw):\n"
                       "    x = 1\n"
                       "    return x\n"
                       "def outer(a):\n"
                       "    b = 2\n"
                       "    def inner():\n"
                       "        return a + b + len(missing)\n"
                       "    return inner\n"
                       "inner = outer(1)\n"
                       "def names(o):\n"
                       "    o.x = o.y\n"
                       "    del o.z\n"
                       "    return math.pi + len(o)\n"
                       "def imports():\n"
                       "    import os\n"
                       "    return os\n"
                       "def pure(s):\n"
                       "    return len(s) + abs(s)\n"
                       "def writes():\n"
                       "    global math\n"
                       "    math = None\n";

class CodeVars : public ::testing::Test {
protected:
    void SetUp() override {
        globals_.reset(TalDict_New());
        // Entered before the run, so that __builtins__ is already in place when the defs execute.
        ASSERT_EQ(TalDict_SetItemString(globals_, "__builtins__", TalEval_GetBuiltins()), 0);
        // One dict serves as globals and locals, so the names bound at module level land where
        // function() looks them up.
        Ref r(TalRun_StringFlags(kSource, Tal_file_input, globals_, globals_, nullptr));
        ASSERT_TRUE(r) << TakeError();
    }

    // The nested function is found here because the module itself binds the result of outer(1) to
    // inner. The other functions are defined but not called, so writes does not replace math.
    TalObject *function(const char *name) { return TalDict_GetItemString(globals_, name); }
    TalCodeObject *code(const char *name) { return (TalCodeObject *)TalFunction_GetCode(function(name)); }
    // Taken from the function object, so a test passes the builtins that this function carries.
    TalObject *builtins(const char *name) { return ((TalFunctionObject *)function(name))->func_builtins; }

    Ref globals_;
};

/* The record as text: total, locals (total, args, pure, cells, hidden),
   free variables, unbound names (total, attributes, unknown, globals). */
std::string Show(const _TalCode_var_counts_t &c) {
    const auto &l = c.locals;
    const auto &u = c.unbound;
    auto n = [](int v) { return std::to_string(v); };
    // The parts add up: for names the text starts with 7, which is 1 local, 0 free and 6 unbound,
    // and the 6 are 4 attributes, 0 unknown and 2 globals.
    return n(c.total) + " L" + n(l.total) + " A" + n(l.args.total) + "(" + n(l.args.numposonly) + " " +
           n(l.args.numposorkw) + " " + n(l.args.numkwonly) + " " + n(l.args.varargs) + " " + n(l.args.varkwargs) +
           ") P" + n(l.numpure) + " C" + n(l.cells.total) + "(" + n(l.cells.numargs) + " " + n(l.cells.numothers) +
           ") H" + n(l.hidden.total) + "(" + n(l.hidden.numpure) + " " + n(l.hidden.numcells) + ") F" +
           n(c.numfree) + " U" + n(u.total) + "(" + n(u.numattrs) + " " + n(u.numunknown) + ") G" +
           n(u.globals.total) + "(" + n(u.globals.numglobal) + " " + n(u.globals.numbuiltin) + " " +
           n(u.globals.numunknown) + ")";
}

TEST_F(CodeVars, CountsByKindWithAndWithoutNamespaces) {
    struct Case {
        const char *function;
        // False passes null for both namespaces. Names that would be found in them then count as
        // unknown: the globals of names go from G2(1 1 0) to G2(0 0 2).
        bool namespaces;
        const char *expected;
    } cases[] = {
        {"args", true, "6 L6 A5(1 1 1 1 1) P1 C0(0 0) H0(0 0) F0 U0(0 0) G0(0 0 0)"},
        /* a is an argument and a cell, b a cell, inner a plain local. */
        {"outer", true, "3 L3 A1(0 1 0 0 0) P1 C2(1 1) H0(0 0) F0 U0(0 0) G0(0 0 0)"},
        {"inner", true, "4 L0 A0(0 0 0 0 0) P0 C0(0 0) H0(0 0) F2 U2(0 0) G2(0 1 1)"},
        {"inner", false, "4 L0 A0(0 0 0 0 0) P0 C0(0 0) H0(0 0) F2 U2(0 0) G2(0 0 2)"},
        /* x, y, z and pi are attributes; math a global, len a builtin. */
        {"names", true, "7 L1 A1(0 1 0 0 0) P0 C0(0 0) H0(0 0) F0 U6(4 0) G2(1 1 0)"},
        {"names", false, "7 L1 A1(0 1 0 0 0) P0 C0(0 0) H0(0 0) F0 U6(4 0) G2(0 0 2)"},
        /* The imported name is used by no attribute or global instruction. */
        {"imports", true, "2 L1 A0(0 0 0 0 0) P1 C0(0 0) H0(0 0) F0 U1(0 1) G0(0 0 0)"},
        {"writes", true, "1 L0 A0(0 0 0 0 0) P0 C0(0 0) H0(0 0) F0 U1(0 0) G1(1 0 0)"},
    };
    for (const Case &c : cases) {
        _TalCode_var_counts_t counts;
        // Must come first: counts is uninitialized until this call, and the next one refines the
        // same record.
        _TalCode_GetVarCounts(code(c.function), &counts);
        TalObject *g = c.namespaces ? globals_.get() : nullptr;
        TalObject *b = c.namespaces ? builtins(c.function) : nullptr;
        ASSERT_EQ(
            _TalCode_SetUnboundVarCounts(TalThreadState_Get(), code(c.function), &counts, nullptr, nullptr, g, b),
            0)
            << TakeError();
        EXPECT_EQ(Show(counts), c.expected)
            << c.function << (c.namespaces ? " with" : " without") << " namespaces";
    }
}

TEST_F(CodeVars, NameSetsSkipCountedNamesAndCollectNewOnes) {
    Ref globalnames(TalSet_New(nullptr));
    Ref attrnames(TalSet_New(nullptr));
    Ref len(TalUnicode_FromString("len"));
    Ref pi(TalUnicode_FromString("pi"));
    // names uses both len and pi, so seeding the sets with them makes the call below treat each as
    // counted elsewhere.
    ASSERT_EQ(TalSet_Add(globalnames, len), 0);
    ASSERT_EQ(TalSet_Add(attrnames, pi), 0);
    _TalCode_var_counts_t counts;
    _TalCode_GetVarCounts(code("names"), &counts);
    ASSERT_EQ(_TalCode_SetUnboundVarCounts(TalThreadState_Get(), code("names"), &counts, globalnames, attrnames,
                                           globals_, builtins("names")),
              0);
    // The totals 7 and 6 still include the two seeded names, while the parts leave them out: pi is
    // missing from the attributes (3, not 4) and len from the globals (1, not 2).
    EXPECT_EQ(Show(counts), "7 L1 A1(0 1 0 0 0) P0 C0(0 0) H0(0 0) F0 U6(3 0) G1(1 0 0)");
    // The sets have grown by the names met for the first time: math joins len, and x, y and z join
    // pi.
    EXPECT_EQ(TalSet_Size(globalnames), 2);
    EXPECT_EQ(TalSet_Size(attrnames), 4);

    // Another container is refused even when empty, and the message shows its repr.
    Ref list(TalList_New(0));
    EXPECT_EQ(_TalCode_SetUnboundVarCounts(TalThreadState_Get(), code("names"), &counts, list, nullptr, nullptr,
                                           nullptr),
              -1);
    EXPECT_EQ(TakeError(), "TypeError: expected a set for \"globalnames\", got []");
}

TEST_F(CodeVars, StatelessCodeAndTheFirstOffendingName) {
    Ref allowed(TalSet_New(nullptr));
    Ref math(TalUnicode_FromString("math"));
    ASSERT_EQ(TalSet_Add(allowed, math), 0);
    struct Case {
        const char *function;
        // Null means not supplied. A global passes if it is in the allowed set or in a supplied
        // namespace: math is accepted through either, and len needs the builtins.
        TalObject *globalnames, *globalsns, *builtinsns;
        const char *error; /* "" when stateless */
    } cases[] = {
        {"pure", nullptr, nullptr, builtins("pure"), ""},
        {"pure", nullptr, nullptr, nullptr, "ValueError: code uses the unknown global 'len'"},
        {"args", nullptr, nullptr, nullptr, ""},
        {"inner", nullptr, globals_, builtins("inner"), "ValueError: code has the free variable 'a'"},
        {"outer", nullptr, globals_, builtins("outer"), "ValueError: code has the cell variable 'a'"},
        {"names", nullptr, nullptr, builtins("names"), "ValueError: code uses the unknown global 'math'"},
        {"names", allowed, nullptr, builtins("names"), ""},
        {"names", nullptr, globals_, builtins("names"), ""},
    };
    for (const Case &c : cases) {
        int r = _TalCode_VerifyStateless(TalThreadState_Get(), code(c.function), c.globalnames, c.globalsns,
                                         c.builtinsns);
        // Read on success too, where it must yield an empty string. For inner the free variable is
        // reported although missing is also an unknown global.
        EXPECT_EQ(TakeError(), c.error) << c.function;
        // The return value follows from the text: a message means -1, an empty one 0.
        EXPECT_EQ(r, *c.error ? -1 : 0) << c.function;
    }
}

}  // namespace
