/* Compiler tests, part two: the generated instructions, symbol kinds,
   line and exception tables, the code type and the single compiler
   stages. Built as the GoogleTest program runtime_test_compiler_code. */
#include "test_compiler_util.h"
#include <array>
#include <cstdio>

extern "C" {
// Compiles short sources and compares the resulting code objects, as text, with what they should
// contain: instructions, variable slots, exception entries and locations. Most tests go through
// compile_ok, pick a nested code object with find_code and list it, so one string per instruction
// shows opcode, operand and meaning. The later tests work on the code type itself and then bypass
// the parser: they build an instruction sequence by hand, optimize it and pass it with a Metadata
// record to the assembler. Code objects found by name belong to the module compiled around them,
// so that module's Ref has to stay alive while they are used.
int _TalCode_ReturnsOnlyNone(TalCodeObject *co);
}

namespace {

using namespace talvo_test;
using namespace compiler_test;

// A vector compares element by element, and GoogleTest prints both sides in full when a listing
// differs.
typedef std::vector<std::string> Listing;

/* ---- instruction listings ----------------------------------------------- */

struct ListingCase {
    const char *source;
    const char *function; /* code object to list; NULL: the module */
    // The complete listing: an extra or missing instruction fails the case just as a wrong one
    // does.
    Listing ops;
};

// The defaults cover a module without optimization; ModesAndOptimization passes other start
// symbols and levels.
void check_listings(const ListingCase *cases, size_t n, int start = Tal_file_input, int optimize = 0) {
    for (size_t i = 0; i < n; i++) {
        Ref co = compile_with(cases[i].source, start, optimize);
        // In a helper ASSERT leaves just the helper: the remaining cases of this table are
        // skipped, and the calling test goes on.
        ASSERT_TRUE(co) << cases[i].source << ": " << TakeError();
        EXPECT_EQ(listing_ops(co.get(), cases[i].function), cases[i].ops) << cases[i].source;
    }
}

// The number is the raw operand, the text in parentheses its meaning. In outer, inner has slot 0
// and x slot 1, so MAKE_CELL 1 must turn x into a cell before the body stores to it; inner
// receives that cell in its own slot 0 through COPY_FREE_VARS 1. The decorator is called with CALL
// 0 and no PUSH_NULL, since the function fills the place that PUSH_NULL takes in a plain call.
TEST(CompilerCode, Functions) {
    const ListingCase cases[] = {
        {"def f(x):\n    return x + 1\n",
         "f",
         {"RESUME 0", "LOAD_FAST 0 (x)", "LOAD_SMALL_INT 1", "BINARY_OP 0 (+)", "RETURN_VALUE"}},
        /* Defaults, keyword-only defaults and annotations, set after
           MAKE_FUNCTION from the last pushed to the first. */
        {"def f(a, b=1, *, c=2) -> int: pass\n",
         nullptr,
         {"RESUME 0", "LOAD_CONST 4 ((1,))", "LOAD_CONST 0 ('c')", "LOAD_SMALL_INT 2", "BUILD_MAP 1",
          "LOAD_CONST 1 ('return')", "LOAD_NAME 0 (int)", "BUILD_MAP 1", "LOAD_CONST 2 (<code f>)",
          "MAKE_FUNCTION", "SET_FUNCTION_ATTRIBUTE 4 (annotations)", "SET_FUNCTION_ATTRIBUTE 2 (kwdefaults)",
          "SET_FUNCTION_ATTRIBUTE 1 (defaults)", "STORE_NAME 1 (f)", "LOAD_CONST 3 (None)", "RETURN_VALUE"}},
        {"def outer():\n    x = 1\n    def inner():\n        return x\n    return inner\n",
         "outer",
         {"MAKE_CELL 1 (x)", "RESUME 0", "LOAD_SMALL_INT 1", "STORE_DEREF 1 (x)", "LOAD_CLOSURE 1 (x)",
          "BUILD_TUPLE 1", "LOAD_CONST 0 (<code inner>)", "MAKE_FUNCTION", "SET_FUNCTION_ATTRIBUTE 8 (closure)",
          "STORE_FAST 0 (inner)", "LOAD_FAST 0 (inner)", "RETURN_VALUE"}},
        {"def outer():\n    x = 1\n    def inner():\n        return x\n    return inner\n",
         "inner",
         {"COPY_FREE_VARS 1", "RESUME 0", "LOAD_DEREF 0 (x)", "RETURN_VALUE"}},
        {"@d\ndef f(): pass\n",
         nullptr,
         {"RESUME 0", "LOAD_NAME 0 (d)", "LOAD_CONST 0 (<code f>)", "MAKE_FUNCTION", "CALL 0", "STORE_NAME 1 (f)",
          "LOAD_CONST 1 (None)", "RETURN_VALUE"}},
        {"f = lambda x, *y: (x, *y)\n",
         "<lambda>",
         {"RESUME 0", "LOAD_FAST 0 (x)", "BUILD_LIST 1", "LOAD_FAST 1 (y)", "LIST_EXTEND 1",
          "CALL_INTRINSIC_1 6 (LIST_TO_TUPLE)", "RETURN_VALUE"}},
    };
    check_listings(cases, sizeof cases / sizeof cases[0]);
}

// Jump operands count two-byte units from the next instruction. In the yield from case SEND 4 is
// at offset 12, so it goes to 14 + 2 * 4 = 22, END_SEND; JUMP_BACKWARD 4 at 18 goes to 20 - 2 * 4
// = 12, back to SEND.
TEST(CompilerCode, GeneratorsAndCoroutines) {
    // The operand of RESUME tells the points of entry apart: 0 at the start, 1 after yield, 2
    // after yield from, 3 after an await. Generators and coroutines end with a handler that deals
    // with a StopIteration leaving the body; the list comprehension has none, as it is a plain
    // function called with the iterator as its argument.
    const ListingCase cases[] = {
        {"def g():\n    yield 1\n",
         "g",
         {"RETURN_GENERATOR", "POP_TOP", "RESUME 0", "LOAD_SMALL_INT 1", "YIELD_VALUE 0", "RESUME 1", "POP_TOP",
          "LOAD_CONST 0 (None)", "RETURN_VALUE", "CALL_INTRINSIC_1 3 (STOPITERATION_ERROR)", "RERAISE 1"}},
        {"def g(x):\n    return (yield from x)\n",
         "g",
         {"RETURN_GENERATOR", "POP_TOP", "RESUME 0", "LOAD_FAST 0 (x)", "GET_YIELD_FROM_ITER",
          "LOAD_CONST 0 (None)", "SEND 4 (to 22)", "YIELD_VALUE 1", "RESUME 2", "JUMP_BACKWARD 4 (to 12)",
          "CLEANUP_THROW", "END_SEND", "RETURN_VALUE", "CALL_INTRINSIC_1 3 (STOPITERATION_ERROR)", "RERAISE 1"}},
        {"async def c(x):\n    async for i in x:\n        await i\n",
         "c",
         {"RETURN_GENERATOR",
          "POP_TOP",
          "RESUME 0",
          "LOAD_FAST 0 (x)",
          "GET_AITER",
          "GET_ANEXT",
          "LOAD_CONST 0 (None)",
          "SEND 4 (to 24)",
          "YIELD_VALUE 1",
          "RESUME 3",
          "JUMP_BACKWARD 4 (to 14)",
          "CLEANUP_THROW",
          "END_SEND",
          "STORE_FAST 1 (i)",
          "LOAD_FAST 1 (i)",
          "GET_AWAITABLE 0",
          "LOAD_CONST 0 (None)",
          "SEND 4 (to 44)",
          "YIELD_VALUE 1",
          "RESUME 3",
          "JUMP_BACKWARD 4 (to 34)",
          "CLEANUP_THROW",
          "END_SEND",
          "POP_TOP",
          "JUMP_BACKWARD 20 (to 10)",
          "END_ASYNC_FOR",
          "LOAD_CONST 0 (None)",
          "RETURN_VALUE",
          "CALL_INTRINSIC_1 3 (STOPITERATION_ERROR)",
          "RERAISE 1"}},
        {"def f(xs):\n    return [x * 2 for x in xs if x]\n",
         "<listcomp>",
         {"RESUME 0", "BUILD_LIST 0", "LOAD_FAST 0 (.0)", "FOR_ITER 11 (to 30)", "STORE_FAST 1 (x)",
          "LOAD_FAST 1 (x)", "TO_BOOL", "POP_JUMP_IF_TRUE 1 (to 18)", "JUMP_BACKWARD 6 (to 6)", "LOAD_FAST 1 (x)",
          "LOAD_SMALL_INT 2", "BINARY_OP 5 (*)", "LIST_APPEND 2", "JUMP_BACKWARD 11 (to 6)", "END_FOR", "NOP",
          "RETURN_VALUE"}},
        {"def f(xs):\n    return [x * 2 for x in xs if x]\n",
         "f",
         {"RESUME 0", "LOAD_CONST 0 (<code <listcomp>>)", "MAKE_FUNCTION", "PUSH_NULL", "LOAD_FAST 0 (xs)",
          "GET_ITER", "CALL 1", "RETURN_VALUE"}},
    };
    check_listings(cases, sizeof cases / sizeof cases[0]);
}

TEST(CompilerCode, Classes) {
    // Shared by three cases that list the module, the class body and the method, because the
    // __class__ cell links the last two: the body creates it, hands it to m as a closure and
    // stores it as __classcell__, and m reads it for super().
    const char *src = "class C(B, metaclass=M):\n    'doc'\n    def m(self):\n        return super().m()\n";
    // CALL_KW 4 counts positional and keyword arguments together: the body function, 'C', B and M.
    // The tuple of names loaded last says that one of them, the final one, is metaclass.
    const ListingCase cases[] = {
        {src,
         nullptr,
         {"RESUME 0", "LOAD_BUILD_CLASS", "PUSH_NULL", "LOAD_CONST 0 (<code C>)", "MAKE_FUNCTION",
          "LOAD_CONST 1 ('C')", "LOAD_NAME 0 (B)", "LOAD_NAME 1 (M)", "LOAD_CONST 2 (('metaclass',))", "CALL_KW 4",
          "STORE_NAME 2 (C)", "LOAD_CONST 3 (None)", "RETURN_VALUE"}},
        {src,
         "C",
         {"MAKE_CELL 0 (__class__)", "RESUME 0", "LOAD_NAME 0 (__name__)", "STORE_NAME 1 (__module__)",
          "LOAD_CONST 0 ('C')", "STORE_NAME 2 (__qualname__)", "LOAD_CONST 1 ('doc')", "STORE_NAME 3 (__doc__)",
          "LOAD_CLOSURE 0 (__class__)", "BUILD_TUPLE 1", "LOAD_CONST 2 (<code m>)", "MAKE_FUNCTION",
          "SET_FUNCTION_ATTRIBUTE 8 (closure)", "STORE_NAME 4 (m)", "LOAD_CLOSURE 0 (__class__)", "COPY 1",
          "STORE_NAME 5 (__classcell__)", "RETURN_VALUE"}},
        {src,
         "m",
         {"COPY_FREE_VARS 1", "RESUME 0", "LOAD_GLOBAL 0 (super)", "LOAD_DEREF 1 (__class__)",
          "LOAD_FAST 0 (self)", "LOAD_SUPER_ATTR 5 (m + NULL|self)", "CALL 0", "RETURN_VALUE"}},
        /* Private names are mangled, attribute access of methods uses the
           method form. */
        {"class K:\n    def f(self):\n        return self.__x.g(1)\n",
         "f",
         {"RESUME 0", "LOAD_FAST 0 (self)", "LOAD_ATTR 0 (_K__x)", "LOAD_ATTR 3 (g + NULL|self)",
          "LOAD_SMALL_INT 1", "CALL 1", "RETURN_VALUE"}},
    };
    check_listings(cases, sizeof cases / sizeof cases[0]);
}

// LOAD_GLOBAL holds the name index doubled, and its low bit asks for a NULL to be pushed as well.
// In h the names are a, f and k, so the called f is 2 * 1 + 1 = 3, while k, which is just read, is
// 2 * 2 = 4.
TEST(CompilerCode, StatementsAndExpressions) {
    // In the chained comparison x is copied for the second test, so a failure of the first one
    // must go through the POP_TOP at offset 22 to drop that copy before joining the other exits at
    // 34. UNPACK_EX keeps the targets before the star in the low byte and those after it in the
    // next: 1 + 1 * 256 = 257.
    const ListingCase cases[] = {
        {"def h(o):\n    o.a += 1\n    f(1, k=2)\n    f(*a, **k)\n",
         "h",
         {"RESUME 0",
          "LOAD_FAST 0 (o)",
          "COPY 1",
          "LOAD_ATTR 0 (a)",
          "LOAD_SMALL_INT 1",
          "BINARY_OP 13 (+=)",
          "SWAP 2",
          "STORE_ATTR 0 (a)",
          "LOAD_GLOBAL 3 (f + NULL)",
          "LOAD_SMALL_INT 1",
          "LOAD_SMALL_INT 2",
          "LOAD_CONST 0 (('k',))",
          "CALL_KW 2",
          "POP_TOP",
          "LOAD_GLOBAL 3 (f + NULL)",
          "BUILD_LIST 0",
          "LOAD_GLOBAL 0 (a)",
          "LIST_EXTEND 1",
          "CALL_INTRINSIC_1 6 (LIST_TO_TUPLE)",
          "BUILD_MAP 0",
          "LOAD_GLOBAL 4 (k)",
          "DICT_MERGE 1",
          "CALL_FUNCTION_EX 1",
          "POP_TOP",
          "LOAD_CONST 1 (None)",
          "RETURN_VALUE"}},
        {"def k(x):\n    if 0 < x < 10 and not x is None:\n        return (1, 2 ** 10, -3, not True)\n"
         "    a, b = b, a\n    return x[1:2], x[::2]\n",
         "k",
         {"RESUME 0",
          "LOAD_SMALL_INT 0",
          "LOAD_FAST 0 (x)",
          "SWAP 2",
          "COPY 2",
          "COMPARE_OP 16 (< bool)",
          "POP_JUMP_IF_FALSE 4 (to 22)",
          "LOAD_SMALL_INT 10",
          "COMPARE_OP 16 (< bool)",
          "POP_JUMP_IF_FALSE 7 (to 34)",
          "JUMP_FORWARD 2 (to 26)",
          "POP_TOP",
          "JUMP_FORWARD 4 (to 34)",
          "LOAD_FAST 0 (x)",
          "POP_JUMP_IF_NONE 2 (to 34)",
          "LOAD_CONST 1 ((1, 1024, -3, False))",
          "RETURN_VALUE",
          "LOAD_FAST 2 (b)",
          "LOAD_FAST 1 (a)",
          "SWAP 2",
          "STORE_FAST 1 (a)",
          "STORE_FAST 2 (b)",
          "LOAD_FAST 0 (x)",
          "LOAD_SMALL_INT 1",
          "LOAD_SMALL_INT 2",
          "BINARY_SLICE",
          "LOAD_FAST 0 (x)",
          "LOAD_CONST 0 (None)",
          "LOAD_CONST 0 (None)",
          "LOAD_SMALL_INT 2",
          "BUILD_SLICE 3",
          "BINARY_SUBSCR",
          "BUILD_TUPLE 2",
          "RETURN_VALUE"}},
        {"import a.b as c\nfrom .m import x as y\n",
         nullptr,
         {"RESUME 0", "LOAD_SMALL_INT 0", "LOAD_CONST 0 (None)", "IMPORT_NAME 0 (a.b)", "IMPORT_FROM 1 (b)",
          "STORE_NAME 2 (c)", "POP_TOP", "LOAD_SMALL_INT 1", "LOAD_CONST 1 (('x',))", "IMPORT_NAME 3 (m)",
          "IMPORT_FROM 4 (x)", "STORE_NAME 5 (y)", "POP_TOP", "LOAD_CONST 0 (None)", "RETURN_VALUE"}},
        {"a, *b, c = d\n",
         nullptr,
         {"RESUME 0", "LOAD_NAME 0 (d)", "UNPACK_EX 257", "STORE_NAME 1 (a)", "STORE_NAME 2 (b)",
          "STORE_NAME 3 (c)", "LOAD_CONST 0 (None)", "RETURN_VALUE"}},
        {"x = a or b\n",
         nullptr,
         {"RESUME 0", "LOAD_NAME 0 (a)", "COPY 1", "TO_BOOL", "POP_JUMP_IF_TRUE 2 (to 14)", "POP_TOP",
          "LOAD_NAME 1 (b)", "STORE_NAME 2 (x)", "LOAD_CONST 0 (None)", "RETURN_VALUE"}},
        /* break leaves the loop and its else; the exit is a copy of the
           implicit return. */
        {"while x:\n    if y: break\nelse:\n    z()\n",
         nullptr,
         {"RESUME 0", "LOAD_NAME 0 (x)", "TO_BOOL", "POP_JUMP_IF_FALSE 6 (to 20)", "LOAD_NAME 1 (y)", "TO_BOOL",
          "POP_JUMP_IF_TRUE 1 (to 16)", "JUMP_BACKWARD 7 (to 2)", "LOAD_CONST 0 (None)", "RETURN_VALUE",
          "LOAD_NAME 2 (z)", "PUSH_NULL", "CALL 0", "POP_TOP", "LOAD_CONST 0 (None)", "RETURN_VALUE"}},
    };
    check_listings(cases, sizeof cases / sizeof cases[0]);
}

TEST(CompilerCode, ModesAndOptimization) {
    // In single mode the value of an expression statement is printed rather than just dropped.
    const ListingCase single[] = {
        {"x + 1\n",
         nullptr,
         {"RESUME 0", "LOAD_NAME 0 (x)", "LOAD_SMALL_INT 1", "BINARY_OP 0 (+)", "CALL_INTRINSIC_1 1 (PRINT)",
          "POP_TOP", "LOAD_CONST 0 (None)", "RETURN_VALUE"}},
    };
    check_listings(single, 1, Tal_single_input);
    // Both arms end in a RETURN_VALUE of their own, so neither has to jump to a shared exit.
    const ListingCase eval[] = {
        {"a if b else c",
         nullptr,
         {"RESUME 0", "LOAD_NAME 0 (b)", "TO_BOOL", "POP_JUMP_IF_FALSE 2 (to 12)", "LOAD_NAME 1 (a)",
          "RETURN_VALUE", "LOAD_NAME 2 (c)", "RETURN_VALUE"}},
    };
    check_listings(eval, 1, Tal_eval_input);
    // Compiled twice, because one level setting decides both the assert and the value of
    // __debug__.
    const char *asserting = "assert x, 'm'\ny = __debug__\n";
    const ListingCase plain[] = {
        {asserting,
         nullptr,
         {"RESUME 0", "LOAD_NAME 0 (x)", "TO_BOOL", "POP_JUMP_IF_TRUE 4 (to 16)", "LOAD_ASSERTION_ERROR",
          "LOAD_CONST 0 ('m')", "CALL 0", "RAISE_VARARGS 1", "LOAD_CONST 1 (True)", "STORE_NAME 1 (y)",
          "LOAD_CONST 2 (None)", "RETURN_VALUE"}},
    };
    check_listings(plain, 1);
    // At level 1 the assert leaves no trace, not even its name and message: y takes name 0 and
    // False takes constant 0.
    const ListingCase optimized[] = {
        {asserting,
         nullptr,
         {"RESUME 0", "LOAD_CONST 0 (False)", "STORE_NAME 0 (y)", "LOAD_CONST 1 (None)", "RETURN_VALUE"}},
    };
    check_listings(optimized, 1, Tal_file_input, 1);
}

// An operand has eight bits, so a distance above 255 units needs an EXTENDED_ARG prefix with the
// higher bits. The test decodes both jumps of a long loop and checks where they land.
TEST(CompilerCode, LongJumpsUseExtendedArgs) {
    std::string src = "def f(x):\n    while x:\n        x = (";
    // Distinct floats cannot be small integers, so each needs a load of its own. The x added at
    // the end keeps the tuple from being folded into a single constant.
    for (int i = 0; i < 300; i++) src += std::to_string(i) + ".5, ";
    src += "x)\n    return x\n";
    Ref co = compile_ok(src.c_str());
    TalCodeObject *f = (TalCodeObject *)find_code(co.get(), "f");
    ASSERT_NE(f, nullptr);
    // Each unit has the opcode in its low byte and the operand in its high byte.
    const uint16_t *units = _TalCode_CODE(f);
    /* RESUME, LOAD_FAST, TO_BOOL, then the exit jump over 300 loads with
       one prefix; the loop jump back needs one too. */
    EXPECT_EQ(units[3] & 0xFF, EXTENDED_ARG);
    EXPECT_EQ(units[4] & 0xFF, POP_JUMP_IF_FALSE);
    // The prefix supplies bits 8 to 15: a prefix of 1 and an operand of 44 would give 256 + 44 =
    // 300.
    int exit_arg = ((units[3] >> 8) << 8) | (units[4] >> 8);
    // The jump is unit 4 and distances count from the unit after it, hence 5.
    int exit_target = 5 + exit_arg;
    // The exit lands on the load of x for the return, directly behind the backward jump and its
    // prefix.
    EXPECT_EQ(units[exit_target] & 0xFF, LOAD_FAST);
    EXPECT_EQ(units[exit_target - 2] & 0xFF, EXTENDED_ARG);
    EXPECT_EQ(units[exit_target - 1] & 0xFF, JUMP_BACKWARD);
    int back_arg = ((units[exit_target - 2] >> 8) << 8) | (units[exit_target - 1] >> 8);
    // The unit after JUMP_BACKWARD is exit_target itself, so the distance is subtracted from
    // there.
    EXPECT_EQ(exit_target - back_arg, 1); /* back to the LOAD_FAST of the test */
}

/* ---- symbols ------------------------------------------------------------ */

/* "name:kinds" for each localsplus slot, kinds as L(ocal) C(ell) F(ree)
   and the argument flags p(ositional) k(eyword) v(ariadic). */
std::string slots(TalObject *code) {
    TalCodeObject *co = (TalCodeObject *)code;
    std::string out;
    // Holds one byte per slot, in the same order as the names tuple, so one index serves both.
    const char *kinds = TalBytes_AsString(co->co_localspluskinds);
    for (int i = 0; i < co->co_nlocalsplus; i++) {
        // Goes through unsigned char because plain char may be signed, and a byte above 127 would
        // become a negative int.
        int k = (unsigned char)kinds[i];
        if (!out.empty()) out += " ";
        out += Text(TalTuple_GET_ITEM(co->co_localsplusnames, i)) + ":";
        // Separate ifs, as one slot can have several kinds. Their order fixes the order of the
        // letters: an argument captured by an inner function reads LCpk.
        if (k & TAL_CO_FAST_LOCAL) out += "L";
        if (k & TAL_CO_FAST_CELL) out += "C";
        if (k & TAL_CO_FAST_FREE) out += "F";
        if (k & TAL_CO_FAST_ARG_POS) out += "p";
        if (k & TAL_CO_FAST_ARG_KW) out += "k";
        if (k & TAL_CO_FAST_ARG_VAR) out += "v";
    }
    return out;
}

// Slots do not follow the source: keyword-only arguments come before *args, so f lists d ahead of
// c. A captured argument keeps its place and gains the cell flag, while a cell that is no argument
// comes after the plain locals, as b does behind inner. Free variables come last.
TEST(CompilerSymbols, LocalsplusKinds) {
    const struct {
        const char *source;
        const char *function;
        const char *slots;
    } cases[] = {
        {"def f(a, /, b, *c, d, **e):\n    g = 1\n", "f", "a:Lp b:Lpk d:Lk c:Lpv e:Lkv g:L"},
        {"def outer(a):\n    b = 1\n    def inner():\n        return a + b + g\n    return inner\n", "outer",
         "a:LCpk inner:L b:C"},
        {"def outer(a):\n    b = 1\n    def inner():\n        return a + b + g\n    return inner\n", "inner",
         "a:F b:F"},
        {"def f():\n    x = 0\n    def g():\n        nonlocal x\n        x += 1\n", "g", "x:F"},
        /* A free variable passes through a function that does not use it. */
        {"def a():\n    x = 1\n    def b():\n        def c():\n            return x\n", "b", "c:L x:F"},
        {"class C:\n    def m(self):\n        return __class__\n", "C", "__class__:C"},
        {"class C:\n    def m(self):\n        return __class__\n", "m", "self:Lpk __class__:F"},
        /* Names in a class body are not visible to its methods. */
        {"class C:\n    y = 1\n    def m(self):\n        return y\n", "m", "self:Lpk"},
        {"def f():\n    return [x for x in ()]\n", "<listcomp>", ".0:Lpk x:L"},
        /* The walrus in a comprehension binds in the enclosing function. */
        {"def f(xs):\n    [y := x for x in xs]\n    return y\n", "f", "xs:Lpk y:C"},
        {"def f(xs):\n    [y := x for x in xs]\n    return y\n", "<listcomp>", ".0:Lpk x:L y:F"},
    };
    for (const auto &c : cases) {
        Ref co = compile_ok(c.source);
        // The pointer belongs to the code in co, which therefore stays in scope until the
        // comparison is done.
        TalObject *code = find_code(co.get(), c.function);
        ASSERT_NE(code, nullptr) << c.source;
        EXPECT_EQ(slots(code), c.slots) << c.source << " in " << c.function;
    }
}

TEST(CompilerSymbols, NameOperations) {
    Ref co = compile_ok("x = 1\ndef f():\n    global x\n    x = 2\n    return y\nclass C:\n    z = x\n");
    // STORE_GLOBAL takes the plain name index, LOAD_GLOBAL the doubled one: y is name 1 and not
    // called, so its operand is 2.
    EXPECT_EQ(listing_ops(co.get(), "f"), (Listing{"RESUME 0", "LOAD_SMALL_INT 2", "STORE_GLOBAL 0 (x)",
                                                   "LOAD_GLOBAL 2 (y)", "RETURN_VALUE"}));
    Listing c = listing_ops(co.get(), "C");
    // The first five instructions are RESUME and the two pairs that set __module__ and
    // __qualname__. Those use names 0 to 2, so x is name 3 and z name 4.
    EXPECT_EQ(c[5], "LOAD_NAME 3 (x)");
    EXPECT_EQ(c[6], "STORE_NAME 4 (z)");
    /* A class body reading a variable of the enclosing function. */
    Ref nested = compile_ok("def f():\n    v = 1\n    class C:\n        w = v\n");
    Listing cl = listing_ops(nested.get(), "C");
    // One further on than above, because the captured v adds COPY_FREE_VARS at the start. The
    // class namespace is loaded first so that a v bound there would win over the one of f.
    EXPECT_EQ(cl[6], "LOAD_LOCALS");
    EXPECT_EQ(cl[7], "LOAD_FROM_DICT_OR_DEREF 0 (v)");
}

TEST(CompilerSymbols, CodeFlagsAndNames) {
    Ref co = compile_ok(
        "def f(*a, **k):\n    '''  Doc.\n\n        Indented.\n    '''\n    def g():\n        yield\n    return g\n"
        "async def c(): pass\n"
        "async def ag():\n    yield\n"
        "class K:\n    def m(self): pass\n");
    // Looks in the nested code as well, so g inside f and m inside K are found by their bare
    // names.
    auto flags = [&](const char *name) { return ((TalCodeObject *)find_code(co.get(), name))->co_flags; };
    int f = flags("f");
    // Comparing the masked value with the same mask requires all five flags; testing the mask for
    // nonzero would accept any one.
    EXPECT_EQ(
        f & (TAL_CO_OPTIMIZED | TAL_CO_NEWLOCALS | TAL_CO_VARARGS | TAL_CO_VARKEYWORDS | TAL_CO_HAS_DOCSTRING),
        TAL_CO_OPTIMIZED | TAL_CO_NEWLOCALS | TAL_CO_VARARGS | TAL_CO_VARKEYWORDS | TAL_CO_HAS_DOCSTRING);
    EXPECT_TRUE(f & TAL_CO_NOFREE);
    EXPECT_EQ(flags("g") & (TAL_CO_GENERATOR | TAL_CO_NESTED), TAL_CO_GENERATOR | TAL_CO_NESTED);
    EXPECT_TRUE(flags("c") & TAL_CO_COROUTINE);
    EXPECT_TRUE(flags("ag") & TAL_CO_ASYNC_GENERATOR);
    // An async generator has a flag of its own and must not pass for either of the simpler kinds.
    EXPECT_FALSE(flags("ag") & (TAL_CO_GENERATOR | TAL_CO_COROUTINE));
    EXPECT_TRUE(flags("m") & TAL_CO_METHOD);
    // A class body keeps its names in a dict, not in fast slots.
    EXPECT_FALSE(flags("K") & TAL_CO_OPTIMIZED);
    /* The cleaned docstring is constant 0. */
    TalCodeObject *fc = (TalCodeObject *)find_code(co.get(), "f");
    EXPECT_EQ(Repr(TalTuple_GET_ITEM(fc->co_consts, 0)), "'Doc.\\n\\nIndented.\\n'");
    EXPECT_EQ(Text(((TalCodeObject *)find_code(co.get(), "g"))->co_qualname), "f.<locals>.g");
    EXPECT_EQ(Text(((TalCodeObject *)find_code(co.get(), "m"))->co_qualname), "K.m");
    // *a and **k are not counted as arguments, yet they take slots: the three locals are a, k and
    // g.
    EXPECT_EQ(fc->co_argcount, 0);
    EXPECT_EQ(fc->co_nlocals, 3);
    // A frame needs one place per variable slot plus the deepest stack, so both parts have to
    // enter its size.
    EXPECT_EQ(fc->co_framesize, fc->co_nlocalsplus + fc->co_stacksize);
    /* Decorated functions start at their first decorator. */
    Ref dec = compile_ok("\n@a\n@b\ndef f(): pass\n");
    EXPECT_EQ(((TalCodeObject *)find_code(dec.get(), "f"))->co_firstlineno, 2);
}

/* ---- line and exception tables ------------------------------------------ */

TEST(CompilerTables, ExceptionTableOfTryAndWith) {
    Ref co =
        compile_ok("def f():\n    try:\n        a()\n    except E as e:\n        b(e)\n    else:\n        c()\n"
                   "def g():\n    with m() as v:\n        w(v)\n");
    // An entry reads start to end, handler and the stack depth to return to, with the end
    // excluded. The first covers a() alone: the else part begins at 10 and is left out, so an
    // exception from c() does not reach this except. The other entries protect the handler itself.
    EXPECT_EQ(exception_entries(co.get(), "f"), (Listing{"4 to 10 -> 20 [0]", "20 to 30 -> 60 [1] lasti",
                                                         "30 to 38 -> 50 [1] lasti", "50 to 60 -> 60 [1] lasti"}));
    // Every instruction takes two bytes, so the index in the listing is half the offset: the
    // handler at 20 is entry 10.
    Listing f = listing_ops(co.get(), "f");
    EXPECT_EQ(f[10], "PUSH_EXC_INFO"); /* at offset 20 */
    EXPECT_EQ(f[11], "LOAD_GLOBAL 4 (E)");
    EXPECT_EQ(f[12], "CHECK_EXC_MATCH");
    /* with: the body is covered at the depth of [__exit__, self]; the
       handler calls __exit__ with the exception. */
    EXPECT_EQ(exception_entries(co.get(), "g"), (Listing{"18 to 28 -> 42 [2] lasti", "42 to 58 -> 70 [4] lasti"}));
    Listing g = listing_ops(co.get(), "g");
    // The handler at offset 42 begins at entry 21. A true result of __exit__ jumps over the
    // RERAISE to 56, which swallows the exception; a false one falls through and raises it again.
    EXPECT_EQ(Listing(g.begin() + 21, g.begin() + 28),
              (Listing{"PUSH_EXC_INFO", "WITH_EXCEPT_START", "TO_BOOL", "POP_JUMP_IF_TRUE 3 (to 56)", "COPY 3",
                       "SWAP 2", "RERAISE 1"}));
}

/* Builds a sequence from (opcode, oparg, line, col, end_line, end_col). */
Ref make_sequence(const std::vector<std::array<int, 6>> &instrs) {
    Ref seq(_TalInstructionSequence_New());
    for (const auto &i : instrs) {
        Ref r(TalObject_CallMethod(seq.get(), "add_op", "iiiiii", i[0], i[1], i[2], i[3], i[4], i[5]));
        // EXPECT, because ASSERT can be used only in functions that return void.
        EXPECT_TRUE(r) << TakeError();
    }
    return seq;
}

// Supplies what the assembler needs besides the instructions. umd holds raw pointers to the
// objects owned by the Refs here, so the Metadata has to outlive each call that is given &umd.
struct Metadata {
    Ref name{TalUnicode_FromString("f")};
    Ref consts{TalDict_New()};
    Ref names{TalDict_New()};
    Ref varnames{TalDict_New()};
    Ref cells{TalDict_New()};
    Ref frees{TalDict_New()};
    Ref hidden{TalDict_New()};
    _TalCompile_CodeUnitMetadata umd{};

    explicit Metadata(int firstlineno) {
        Ref zero(TalLong_FromLong(0));
        // The dict maps a constant to its index, so None becomes constant 0, the one that the
        // hand-written LOAD_CONST 0 loads.
        TalDict_SetItem(consts.get(), Tal_None, zero.get());
        // One object serves for both names. The remaining dicts start empty; a test that uses a
        // variable has to enter it before assembling.
        umd = {name.get(),  name.get(),  consts.get(), names.get(), varnames.get(),
               cells.get(), frees.get(), hidden.get(), 0,           0,
               0,           firstlineno};
    }
};

TEST(CompilerTables, LineTableRoundTrip) {
    /* Locations needing every form of entry: none (an instruction without
       location keeps none only at the start; later ones inherit the line
       before them), no columns, short, one-line with a line change, long
       (big line jump, several lines, columns past 127), and a run longer
       than one entry. */
    std::vector<std::array<int, 6>> instrs = {
        {RESUME, 0, -1, -1, -1, -1}, {RESUME, 0, 10, -1, 10, -1}, {RESUME, 0, 10, 0, 10, 5},
        {RESUME, 0, 10, 70, 10, 84}, {RESUME, 0, 11, 4, 11, 100}, {RESUME, 0, 13, 3, 13, 7},
        {RESUME, 0, 20, 1, 20, 2},   {RESUME, 0, 20, -1, 20, -1}, {RESUME, 0, 12, 200, 14, 10},
        {RESUME, 0, 400, 0, 400, 1},
    };
    // Eleven instructions with one location, to exceed what a single entry covers.
    for (int i = 0; i < 11; i++) instrs.push_back({RESUME, 0, 401, 2, 401, 9});
    // A closing return needs a value on the stack, or the assembler would refuse the sequence for
    // its depth.
    instrs.push_back({LOAD_CONST, 0, 402, 0, 402, 4});
    instrs.push_back({RETURN_VALUE, 0, 402, 0, 402, 4});
    /* RESUME keeps the stack as it is and is never removed. */
    Ref seq = make_sequence(instrs);
    Metadata md(10);
    Ref fn(TalUnicode_FromString("t.tv"));
    Ref code(_TalCompile_Assemble(&md.umd, fn.get(), seq.get()));
    ASSERT_TRUE(code) << TakeError();
    TalCodeObject *co = (TalCodeObject *)code.get();
    // Equal counts show that nothing was dropped or prefixed, which is what lets i * 2 serve as
    // the address of instruction i below.
    ASSERT_EQ(Tal_SIZE(co), (Tal_ssize_t)instrs.size());
    Ref positions(TalObject_CallMethod(code.get(), "co_positions", nullptr));
    ASSERT_TRUE(positions) << TakeError();
    for (size_t i = 0; i < instrs.size(); i++) {
        const auto &want = instrs[i];
        int line, col, end_line, end_col;
        // The same table is read in three ways that must agree: by address in full, by address for
        // the line alone, and through the co_positions iterator, which moves in step with i.
        ASSERT_EQ(TalCode_Addr2Location(co, (int)i * 2, &line, &col, &end_line, &end_col), 1);
        EXPECT_EQ(line, want[2]) << "instruction " << i;
        EXPECT_EQ(col, want[3]) << "instruction " << i;
        EXPECT_EQ(end_line, want[4]) << "instruction " << i;
        EXPECT_EQ(end_col, want[5]) << "instruction " << i;
        EXPECT_EQ(TalCode_Addr2Line(co, (int)i * 2), want[2]) << "instruction " << i;
        Ref p(TalIter_Next(positions.get()));
        ASSERT_TRUE(p);
        EXPECT_EQ(Repr(TalTuple_GET_ITEM(p.get(), 0)), want[2] < 0 ? "None" : std::to_string(want[2]));
        // Item 2 is the start column, as the two lines come first in the tuple. What C reports as
        // -1 appears as None.
        EXPECT_EQ(Repr(TalTuple_GET_ITEM(p.get(), 2)), want[3] < 0 ? "None" : std::to_string(want[3]));
    }
    // An address before the code gives the first line, the 10 passed to Metadata.
    EXPECT_EQ(TalCode_Addr2Line(co, -1), 10);
    /* co_lines merges neighbouring instructions of one line. */
    Ref lines(TalObject_CallMethod(code.get(), "co_lines", nullptr));
    Ref list(TalSequence_List(lines.get()));
    ASSERT_TRUE(list);
    // Items are start, end and line, with the end excluded. The instruction without a location
    // forms a range of its own with None.
    EXPECT_EQ(Repr(TalList_GET_ITEM(list.get(), 0)), "(0, 2, None)");
    EXPECT_EQ(Repr(TalList_GET_ITEM(list.get(), 1)), "(2, 8, 10)");
    EXPECT_EQ(Repr(TalList_GET_ITEM(list.get(), 4)), "(12, 16, 20)");
    // Eleven instructions of two bytes: 20 + 22 = 42. They form one range here although the table
    // needs more than one entry for them.
    EXPECT_EQ(Repr(TalList_GET_ITEM(list.get(), 7)), "(20, 42, 401)");
}

TEST(CompilerTables, LinesOfCompiledCode) {
    Ref co = compile_ok("def f(a,\n      b):\n    x = (a +\n         b)\n    return x\n");
    TalCodeObject *f = (TalCodeObject *)find_code(co.get(), "f");
    std::vector<int> lines;
    for (Tal_ssize_t i = 0; i < Tal_SIZE(f); i++) lines.push_back(TalCode_Addr2Line(f, (int)i * 2));
    /* RESUME; a, b, +, store; load, return. */
    EXPECT_EQ(lines, (std::vector<int>{1, 3, 4, 3, 3, 5, 5}));
    int line, col, end_line, end_col;
    TalCode_Addr2Location(f, 3 * 2, &line, &col, &end_line, &end_col);
    EXPECT_EQ((std::vector<int>{line, col, end_line, end_col}), (std::vector<int>{3, 9, 4, 10}));
}

/* ---- the code type ------------------------------------------------------ */

TEST(CodeType, ReprEqualityAndReplace) {
    // Two separate compilations give distinct objects, so equality has to come from the contents,
    // and equal objects must have equal hashes.
    Ref a = compile_ok("def f(x): return x\n");
    Ref b = compile_ok("def f(x): return x\n");
    TalObject *fa = find_code(a.get(), "f"), *fb = find_code(b.get(), "f");
    EXPECT_EQ(TalObject_RichCompareBool(fa, fb, Tal_EQ), 1);
    EXPECT_EQ(TalObject_Hash(fa), TalObject_Hash(fb));
    /* 0 and 0.0 (and -0.0) are different constants. */
    Ref z1 = compile_ok("x = 0.0\n"), z2 = compile_ok("x = -0.0\n");
    // The two zeros compare equal as numbers, so the constants have to be compared more strictly
    // than by value.
    EXPECT_EQ(TalObject_RichCompareBool(z1.get(), z2.get(), Tal_EQ), 0);
    std::string r = Repr(fa);
    // rfind with position 0 is a test for a prefix; the address after it changes from run to run
    // and is left out.
    EXPECT_EQ(r.rfind("<code object f at 0x", 0), 0u) << r;
    EXPECT_NE(r.find(", file \"t.tv\", line 1>"), std::string::npos) << r;

    Ref replace(TalObject_GetAttrString(fa, "replace"));
    // The changes are given by keyword, so the positional part of the call is empty.
    Ref empty(TalTuple_New(0));
    Ref kwargs(Tal_BuildValue("{s:s,s:i}", "co_name", "g", "co_firstlineno", 7));
    Ref g(TalObject_Call(replace.get(), empty.get(), kwargs.get()));
    ASSERT_TRUE(g) << TakeError();
    EXPECT_EQ(Text(((TalCodeObject *)g.get())->co_name), "g");
    EXPECT_EQ(((TalCodeObject *)g.get())->co_firstlineno, 7);
    // The copy differs from the original in name and first line, and those take part in the
    // comparison.
    EXPECT_EQ(TalObject_RichCompareBool(fa, g.get(), Tal_EQ), 0);
    Ref bad(Tal_BuildValue("{s:i}", "co_bogus", 1));
    EXPECT_FALSE(Ref(TalObject_Call(replace.get(), empty.get(), bad.get())));
    EXPECT_EQ(TakeError(), "TypeError: replace() got an unexpected keyword argument 'co_bogus'");

    Ref codebytes(TalObject_GetAttrString(fa, "co_code"));
    // co_code is a bytes object built from the instructions, so its length has to match their size
    // in bytes.
    EXPECT_EQ(TalBytes_GET_SIZE(codebytes.get()), _TalCode_NBYTES((TalCodeObject *)fa));
    EXPECT_EQ(Repr(Ref(TalObject_GetAttrString(fa, "co_varnames")).get()), "('x',)");
}

TEST(CodeType, ConstructionAndViews) {
    Ref co = compile_ok("def f(a):\n    b = 1\n    def g(): return a + b\n    return g\n");
    TalCodeObject *f = (TalCodeObject *)find_code(co.get(), "f");
    // a is an argument and a cell, so it appears in both views; b is a cell alone and is missing
    // from the variable names.
    EXPECT_EQ(Repr(Ref(TalCode_GetVarnames(f)).get()), "('a', 'g')");
    EXPECT_EQ(Repr(Ref(TalCode_GetCellvars(f)).get()), "('a', 'b')");
    EXPECT_EQ(Repr(Ref(TalCode_GetFreevars((TalCodeObject *)find_code(co.get(), "g"))).get()), "('a', 'b')");

    /* The classic constructor merges argument cells. */
    Ref bytes(TalBytes_FromStringAndSize("\x61\x00\x51\x00\x15\x00", 6)); /* RESUME; LOAD_CONST 0; RETURN */
    Ref consts(Tal_BuildValue("(O)", Tal_None));
    Ref names(TalTuple_New(0));
    Ref varnames(Tal_BuildValue("(ss)", "x", "y"));
    // x is listed here and in varnames on purpose, whereas z is a cell alone.
    Ref cellvars(Tal_BuildValue("(ss)", "x", "z"));
    Ref fn(TalUnicode_FromString("u.tv")), name(TalUnicode_FromString("u"));
    Ref lines(TalBytes_FromStringAndSize("\xea\x00\x00", 3));
    Ref nothing(TalBytes_FromStringAndSize("", 0));
    uint64_t generation = 0;
    // The empty names tuple is passed a second time, between varnames and cellvars, where no names
    // are wanted either.
    Ref made((TalObject *)TalUnstable_Code_New(
        1, 0, 2, 1, TAL_CO_OPTIMIZED | TAL_CO_NEWLOCALS, bytes.get(), consts.get(), names.get(), varnames.get(),
        names.get(), cellvars.get(), fn.get(), name.get(), name.get(), 3, lines.get(), nothing.get()));
    ASSERT_TRUE(made) << TakeError();
    (void)generation;
    // Four names went in and three slots came out: x is merged into one that is argument and cell,
    // and z gets a slot of its own at the end.
    EXPECT_EQ(slots(made.get()), "x:LCpk y:L z:C");
    EXPECT_EQ(TalCode_Addr2Line((TalCodeObject *)made.get(), 4), 3);
    // The made code returns constant 0, which is None; f returns its inner function, so it must be
    // turned down.
    EXPECT_TRUE(_TalCode_ReturnsOnlyNone((TalCodeObject *)made.get()));
    EXPECT_FALSE(_TalCode_ReturnsOnlyNone((TalCodeObject *)find_code(co.get(), "f")));

    Ref empty((TalObject *)TalCode_NewEmpty("e.tv", "e", 42));
    ASSERT_TRUE(empty);
    EXPECT_EQ(TalCode_Addr2Line((TalCodeObject *)empty.get(), 0), 42);
    EXPECT_EQ(Text(((TalCodeObject *)empty.get())->co_name), "e");
}

TEST(CodeType, ExtraSlots) {
    // Static, so that the callback can reach it without a capture: a lambda that captures does not
    // convert to a function pointer.
    static int freed = 0;
    Tal_ssize_t index = TalUnstable_Eval_RequestCodeExtraIndex([](void *p) { freed += *(int *)p; });
    ASSERT_GE(index, 0);
    static int payload = 5;
    {
        Ref co = compile_ok("x = 1\n");
        // Starts out non-null, so the check below proves that the call wrote null for a slot
        // nobody has set.
        void *got = &payload;
        ASSERT_EQ(TalUnstable_Code_GetExtra(co.get(), index, &got), 0);
        EXPECT_EQ(got, nullptr);
        ASSERT_EQ(TalUnstable_Code_SetExtra(co.get(), index, &payload), 0);
        ASSERT_EQ(TalUnstable_Code_GetExtra(co.get(), index, &got), 0);
        EXPECT_EQ(got, &payload);
        // Only one index was requested here, and the next one is refused instead of growing the
        // table.
        EXPECT_EQ(TalUnstable_Code_SetExtra(co.get(), index + 1, &payload), -1);
        EXPECT_NE(TakeError().find("bad argument to internal function"), std::string::npos);
    }
    // The inner block has ended and released the code object, which ran the callback on the stored
    // pointer: 0 + 5.
    EXPECT_EQ(freed, 5);
}

/* ---- compiler stages ---------------------------------------------------- */

TEST(CompilerStages, OptimizeAndAssembleASequence) {
    /* x = 2 * 3 (folded); if False: skipped; return x */
    Ref seq(_TalInstructionSequence_New());
    // A label is created first and placed later with use_label, so that a jump can refer to it
    // before its target exists.
    Ref label(TalObject_CallMethod(seq.get(), "new_label", nullptr));
    int l = (int)TalLong_AsLong(label.get());
    std::vector<std::array<int, 6>> body = {
        {RESUME, 0, 1, 0, 1, 0},
        {LOAD_CONST, 1, 1, 0, 1, 5},
        {LOAD_CONST, 2, 1, 0, 1, 5},
        {BINARY_OP, TAL_NB_MULTIPLY, 1, 0, 1, 5},
        {STORE_FAST, 0, 1, 0, 1, 5},
        {LOAD_CONST, 3, 2, 0, 2, 5},
        {POP_JUMP_IF_FALSE, l, 2, 0, 2, 5},
        {LOAD_CONST, 4, 3, 0, 3, 5},
        {STORE_FAST, 0, 3, 0, 3, 5},
    };
    for (const auto &i : body) {
        Ref r(TalObject_CallMethod(seq.get(), "add_op", "iiiiii", i[0], i[1], i[2], i[3], i[4], i[5]));
        ASSERT_TRUE(r) << TakeError();
    }
    // Binds the label to the next instruction added, the load of x.
    Ref use(TalObject_CallMethod(seq.get(), "use_label", "i", l));
    Ref r1(TalObject_CallMethod(seq.get(), "add_op", "iiiiii", LOAD_FAST, 0, 4, 0, 4, 1));
    Ref r2(TalObject_CallMethod(seq.get(), "add_op", "iiiiii", RETURN_VALUE, 0, 4, 0, 4, 1));
    // LOAD_CONST operands index this list: 1 is 2, 2 is 3, 4 is 7. The 0 at index 3 holds a place
    // until the next line puts False there.
    Ref consts(Tal_BuildValue("[Oiiii]", Tal_None, 2, 3, 0, 7));
    // The list takes over the reference it is given, so a new one is made for the shared False
    // object.
    TalList_SetItem(consts.get(), 3, Tal_NewRef(Tal_False));
    Ref opt(_TalCompile_OptimizeCfg(seq.get(), consts.get(), 1));
    ASSERT_TRUE(opt) << TakeError();
    Ref instrs(TalObject_CallMethod(opt.get(), "get_instructions", nullptr));
    ASSERT_TRUE(instrs) << TakeError();
    std::vector<int> ops;
    for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(instrs.get()); i++) {
        ops.push_back((int)TalLong_AsLong(TalTuple_GET_ITEM(TalList_GET_ITEM(instrs.get(), i), 0)));
    }
    // 2 * 3 has become a single small integer. The test on False is decided in advance, so the
    // store of 7 is gone, and a NOP remains where the test stood.
    EXPECT_EQ(ops, (std::vector<int>{RESUME, LOAD_SMALL_INT, STORE_FAST, NOP, LOAD_FAST, RETURN_VALUE}));
    /* Bad input is refused. */
    EXPECT_FALSE(Ref(TalObject_CallMethod(seq.get(), "add_op", "iiiiii", 250, 0, 1, 0, 1, 0)));
    EXPECT_EQ(TakeError(), "ValueError: invalid opcode 250");
    EXPECT_FALSE(Ref(TalObject_CallMethod(seq.get(), "use_label", "i", 99)));
    EXPECT_EQ(TakeError(), "ValueError: 99 is not a label of this sequence");

    Metadata md(1);
    Ref x(TalUnicode_FromString("x"));
    Ref zero(TalLong_FromLong(0));
    // Enters x as variable 0, the slot that the STORE_FAST and LOAD_FAST above use.
    TalDict_SetItem(md.varnames.get(), x.get(), zero.get());
    Ref fn(TalUnicode_FromString("t.tv"));
    Ref code(_TalCompile_Assemble(&md.umd, fn.get(), opt.get()));
    ASSERT_TRUE(code) << TakeError();
    EXPECT_EQ(listing_ops(code.get()), (Listing{"RESUME 0", "LOAD_SMALL_INT 6", "STORE_FAST 0 (x)", "NOP",
                                                "LOAD_FAST 0 (x)", "RETURN_VALUE"}));
}

TEST(CompilerStages, AssembleChecksTheStack) {
    /* POP_TOP on an empty stack, and a join with two different depths. */
    Ref underflow = make_sequence({{RESUME, 0, 1, 0, 1, 1},
                                   {POP_TOP, 0, 1, 0, 1, 1},
                                   {LOAD_CONST, 0, 1, 0, 1, 1},
                                   {RETURN_VALUE, 0, 1, 0, 1, 1}});
    Metadata md(1);
    Ref fn(TalUnicode_FromString("t.tv"));
    // RESUME leaves the stack empty, so POP_TOP would bring the depth to -1.
    EXPECT_FALSE(Ref(_TalCompile_Assemble(&md.umd, fn.get(), underflow.get())));
    EXPECT_EQ(TakeError(), "SystemError: compiler: negative stack depth at POP_TOP");
    Ref seq(_TalInstructionSequence_New());
    int l = (int)TalLong_AsLong(Ref(TalObject_CallMethod(seq.get(), "new_label", nullptr)).get());
    // The constant brings the depth to 1 and the jump pops it, so the label is reached with 0. The
    // path that falls through loads once more and arrives there with 1.
    const int body[][6] = {{RESUME, 0, 1, 0, 1, 1},
                           {LOAD_CONST, 0, 1, 0, 1, 1},
                           {POP_JUMP_IF_TRUE, l, 1, 0, 1, 1},
                           {LOAD_CONST, 0, 1, 0, 1, 1}};
    for (const auto &i : body) {
        Ref r(TalObject_CallMethod(seq.get(), "add_op", "iiiiii", i[0], i[1], i[2], i[3], i[4], i[5]));
    }
    Ref use(TalObject_CallMethod(seq.get(), "use_label", "i", l));
    Ref ret(TalObject_CallMethod(seq.get(), "add_op", "iiiiii", RETURN_VALUE, 0, 1, 0, 1, 1));
    // The same Metadata serves again after the failed call above.
    EXPECT_FALSE(Ref(_TalCompile_Assemble(&md.umd, fn.get(), seq.get())));
    EXPECT_EQ(TakeError(),
              "SystemError: compiler: inconsistent stack depth at the target of fall-through (0 and 1)");
}

TEST(CodeType, CreationCountsGenerations) {
    /* The counter sits in the interpreter state at its published offset. */
    auto generation = []() {
        const char *interp = (const char *)TalInterpreterState_Get();
        // The offset is in bytes, hence the char pointer: adding it to a typed pointer would scale
        // it.
        return *(const uint64_t *)(interp + _Tal_RuntimeLayoutRecord.interpreter_state.code_object_generation);
    };
    // Compared as a difference, since the code compiled earlier in this process has already raised
    // the counter.
    uint64_t before = generation();
    Ref co = compile_ok("def f(): pass\n");
    /* The module and f. */
    EXPECT_EQ(generation(), before + 2);
}

TEST(CompilerStages, CleanDoc) {
    const struct {
        // The first line loses all its indentation, the others just the part they share: with
        // margins of 4 and 6, Third keeps 2 spaces. Empty lines are left out of that margin, or
        // the one after x would make it 0 and y would stay indented.
        const char *doc;
        const char *clean;
    } cases[] = {
        {"  First.\n    Second.\n      Third.\n", "First.\nSecond.\n  Third.\n"},
        {"One line", "One line"},
        {"\tTab\n\tindented", "Tab\nindented"},
        {"x\n\n    y\n", "x\n\ny\n"},
    };
    for (const auto &c : cases) {
        Ref doc(TalUnicode_FromString(c.doc));
        Ref clean(_TalCompile_CleanDoc(doc.get()));
        EXPECT_EQ(Text(clean.get()), c.clean) << c.doc;
    }
    Ref three(TalLong_FromLong(3));
    // An argument that is no string gives null with an error set, which is cleared so that it does
    // not leak into the next test.
    EXPECT_FALSE(Ref(_TalCompile_CleanDoc(three.get())));
    TalErr_Clear();
}

}  // namespace
