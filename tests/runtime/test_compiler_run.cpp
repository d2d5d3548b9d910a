/* Compiler tests, part three: compiled programs run on the virtual
   machine, for the constructs whose code is easy to get subtly wrong
   (unwinding through finally and with, except*, match, closures, async).
   Each program leaves its answer in `result`. Built as the GoogleTest
   program runtime_test_compiler_run. */
#include "test_compiler_util.h"

namespace {

using namespace talvo_test;
using namespace compiler_test;

// Every outcome comes back as a string: a compile failure as "compile: " plus the error text, an
// exception while running as its error text alone, a program that never sets its answer as "<no
// result>", and otherwise the repr of the answer. A broken program therefore shows up as a
// mismatch with the expected text, and callers need no separate error path.
std::string run(const char *source) {
    Ref code = compile_with(source, Tal_file_input, 0);
    if (!code) return "compile: " + TakeError();
    Ref globals(TalDict_New());
    Ref name(TalUnicode_FromString("__main__"));
    // Class bodies read __name__ from the globals to fill in __module__; the class case that
    // expects '__main__' depends on this entry.
    TalDict_SetItemString(globals.get(), "__name__", name.get());
    // One dict serves as both globals and locals, so a top-level assignment to result lands where
    // the lookup below finds it, and functions in the program can see the other top-level names.
    Ref r(TalEval_EvalCode(code.get(), globals.get(), globals.get()));
    if (!r) return TakeError();
    // Held as a raw pointer, unlike the Ref values above, and used only while globals is still
    // alive.
    TalObject *result = TalDict_GetItemString(globals.get(), "result");
    return result != nullptr ? Repr(result) : "<no result>";
}

// Both pointers are borrowed, so a source built in a std::string must outlive the array that
// points into it. The expected text is a repr: a string answer keeps its inner quotes, as in
// "'cleared'", while the number 2 is just "2".
struct RunCase {
    const char *source;
    const char *result;
};

// The length is passed separately because the array decays to a pointer. EXPECT_EQ does not stop
// the loop, so one failing program still lets the later ones run, and its source is printed to
// identify it. The comparison is by content, since run returns a std::string.
void check(const RunCase *cases, size_t n) {
    for (size_t i = 0; i < n; i++) EXPECT_EQ(run(cases[i].source), cases[i].result) << cases[i].source;
}

TEST(CompilerRun, UnwindingThroughFinallyAndLoops) {
    // In the first program i=0 appends 0 and then -0, continue at i=1 still appends -1, i=2 gives
    // 2 and -2, and break at i=3 appends -3 and skips the else. The second lets the return in
    // finally replace the pending 1. The third sends one continue through two finally blocks,
    // inner first. The last would give -1 instead of 3 if break fell into the loop's else.
    const RunCase cases[] = {
        {"def f():\n    out = []\n    for i in range(5):\n        try:\n            if i == 1: continue\n"
         "            if i == 3: break\n            out.append(i)\n        finally:\n            out.append(-i)\n"
         "    else:\n        out.append('else')\n    return out\nresult = f()\n",
         "[0, 0, -1, 2, -2, -3]"},
        {"def f():\n    try:\n        return 1\n    finally:\n        return 2\nresult = f()\n", "2"},
        {"def f():\n    log = []\n    for i in range(2):\n        try:\n            try:\n                continue\n"
         "            finally:\n                log.append(('in', i))\n        finally:\n            log.append(('out', i))\n"
         "    return log\nresult = f()\n",
         "[('in', 0), ('out', 0), ('in', 1), ('out', 1)]"},
        {"def f():\n    n = 0\n    while True:\n        n += 1\n        if n < 3: continue\n        break\n    else:\n"
         "        n = -1\n    return n\nresult = f()\n",
         "3"},
    };
    check(cases, sizeof cases / sizeof cases[0]);
}

TEST(CompilerRun, ExceptionsAndContextManagers) {
    // __exit__ logs the exception type's name, or None on a normal exit, and its return value s
    // decides whether the exception is swallowed.
    const char *cm =
        "class CM:\n    def __init__(self, log, s): self.log, self.s = log, s\n"
        "    def __enter__(self): self.log.append('in'); return self\n"
        "    def __exit__(self, t, v, tb): self.log.append(t.__name__ if t else None); return self.s\n";
    // The first block logs 'in' and 'KeyError' and swallows the error. Leaving by continue and
    // then by break each logs 'in' and None, so __exit__ must run on both jumps. With two
    // managers, both enter, the inner __exit__ returns False, the outer one therefore sees
    // IndexError too, and only then does the handler add 'out'.
    std::string with_cases = std::string(cm) +
                             "def f():\n    log = []\n    with CM(log, True):\n        raise KeyError\n"
                             "    for i in range(2):\n        with CM(log, False):\n            if i: break\n"
                             "            continue\n    try:\n        with CM(log, False), CM(log, False):\n"
                             "            raise IndexError\n    except IndexError:\n        log.append('out')\n"
                             "    return log\nresult = f()\n";
    // In the name-clearing program the earlier e = 1 is not restored, so return e raises a
    // NameError subclass. In the first except* program each clause receives a subgroup: one
    // ValueError, then the two left over. In the second the unmatched OSError is raised again,
    // still wrapped in a group, which is why the outer handler reads exceptions[0].
    const RunCase cases[] = {
        {"def f(x):\n    try:\n        if x: raise ValueError('v')\n        return 'none'\n"
         "    except (KeyError, ValueError) as e:\n        return 'caught ' + str(e)\n"
         "result = (f(0), f(1))\n",
         "('none', 'caught v')"},
        /* The name bound by except is deleted afterwards. */
        {"def f():\n    e = 1\n    try:\n        raise TypeError\n    except TypeError as e:\n        pass\n"
         "    try:\n        return e\n    except NameError:\n        return 'cleared'\nresult = f()\n",
         "'cleared'"},
        {with_cases.c_str(),
         "['in', 'KeyError', 'in', None, 'in', None, 'in', 'in', 'IndexError', 'IndexError', 'out']"},
        {"log = []\ntry:\n    raise ExceptionGroup('g', [ValueError(1), TypeError(2), KeyError(3)])\n"
         "except* ValueError as e:\n    log.append(len(e.exceptions))\nexcept* (TypeError, KeyError) as e:\n"
         "    log.append(sorted(type(x).__name__ for x in e.exceptions))\nresult = log\n",
         "[1, ['KeyError', 'TypeError']]"},
        {"try:\n    try:\n        raise ExceptionGroup('g', [ValueError(1), OSError(2)])\n    except* ValueError:\n"
         "        pass\nexcept* OSError as rest:\n    result = type(rest.exceptions[0]).__name__\n",
         "'OSError'"},
        {"try:\n    try:\n        1 / 0\n    except ZeroDivisionError as e:\n        raise ValueError('w') from e\n"
         "except ValueError as v:\n    result = (type(v.__cause__).__name__, v.__context__ is v.__cause__)\n",
         "('ZeroDivisionError', True)"},
        {"def g():\n    yield 1\n    raise StopIteration\ntry:\n    list(g())\nexcept RuntimeError as e:\n"
         "    result = str(e)\n",
         "'generator raised StopIteration'"},
    };
    check(cases, sizeof cases / sizeof cases[0]);
}

TEST(CompilerRun, MatchStatements) {
    // Case order matters. [2, 2, 3] fits neither length of the first sequence pattern and passes
    // the x == y guard, while [1, 2, 3] fails that guard and falls to the 'ends' case. The two
    // alternatives capture a and b in opposite order, so (7, 8) gives 7, 8 but [7, 8, 9, 10] gives
    // 8, 7. P(a, b) finds its attributes through __match_args__, and 's' passes the sequence cases
    // because a str is not a sequence pattern's subject.
    const char *prog =
        "class P:\n    __match_args__ = ('x', 'y')\n    def __init__(self, x, y): self.x, self.y = x, y\n"
        "def m(v):\n    match v:\n        case 0 | 1 as small:\n            return ('small', small)\n"
        "        case (a, b) | [b, a, _, _]:\n            return ('alt', a, b)\n"
        "        case [x, y, *rest] if x == y:\n            return ('eq', x, rest)\n"
        "        case [x, *_, y]:\n            return ('ends', x, y)\n"
        "        case {'k': val, **others}:\n            return ('map', val, others)\n"
        "        case P(x=0, y=yy):\n            return ('axis', yy)\n"
        "        case P(a, b) if a == b:\n            return ('diag', a)\n"
        "        case str() | bytes() as s:\n            return ('text', s)\n"
        "        case -1.5 | 2+3j:\n            return ('num', v)\n"
        "        case None:\n            return 'none'\n        case _:\n            return 'other'\n"
        "result = [m(1), m([2, 2, 3]), m([1, 2, 3]), m({'k': 1, 'z': 2}), m(P(0, 5)), m(P(3, 3)), m('s'),\n"
        "          m(2+3j), m((7, 8)), m([7, 8, 9, 10]), m(None), m(P(1, 2))]\n";
    const RunCase cases[] = {
        {prog, "[('small', 1), ('eq', 2, [3]), ('ends', 1, 3), ('map', 1, {'z': 2}), ('axis', 5), ('diag', 3), "
               "('text', 's'), ('num', (2+3j)), ('alt', 7, 8), ('alt', 8, 7), 'none', 'other']"},
    };
    check(cases, sizeof cases / sizeof cases[0]);
}

TEST(CompilerRun, FunctionsClassesAndScopes) {
    // The default i=i freezes each loop value; without it all three lambdas would return 20. In
    // the nested class, y reads the class's x = 2, but the method skips class scope and finds the
    // function's x = 1. The walrus inside the comprehension binds y outside it, leaving the last
    // value computed, 8.
    const RunCase cases[] = {
        {"def f():\n    count = 0\n    def inc(n=1):\n        nonlocal count\n        count += n\n        return count\n"
         "    inc(); inc(5)\n    fs = [lambda i=i: i * 10 for i in range(3)]\n    return count, [g() for g in fs]\n"
         "result = f()\n",
         "(6, [0, 10, 20])"},
        {"def f(a, /, b=2, *args, c, d=4, **kw):\n    return a, b, args, c, d, kw\n"
         "result = (f(1, c=3), f(1, 2, 3, c=5, e=6), f(*[1, 2], **{'c': 7}))\n",
         "((1, 2, (), 3, 4, {}), (1, 2, (3,), 5, 4, {'e': 6}), (1, 2, (), 7, 4, {}))"},
        {"class B:\n    def hi(self): return 'b'\nclass D(B):\n    def hi(self): return 'd' + super().hi()\n"
         "    def name(self): return __class__.__name__\n"
         "result = (D().hi(), D().name(), D.__qualname__, D.hi.__qualname__, D.__module__)\n",
         "('db', 'D', 'D', 'D.hi', '__main__')"},
        {"def f():\n    x = 1\n    class C:\n        x = 2\n        y = x\n        def m(self): return x\n"
         "    return C.y, C().m()\nresult = f()\n",
         "(2, 1)"},
        {"def deco(tag):\n    return lambda fn: lambda *a: (tag, fn(*a))\n@deco('t')\ndef g(x): return x + 1\n"
         "result = g(1)\n",
         "('t', 2)"},
        {"data = [1, 2, 3, 4]\nresult = ([y for x in data if (y := x * 2) > 4], y)\n", "([6, 8], 8)"},
        {"a, *b, c = range(6)\n(x, y), z = [1, 2], 3\nresult = (a, b, c, x, y, z)\n",
         "(0, [1, 2, 3, 4], 5, 1, 2, 3)"},
        {"class P:\n    def __init__(self): self.__v = 7\n    def get(self): return self.__v\n"
         "result = (P().get(), hasattr(P(), '_P__v'))\n",
         "(7, True)"},
    };
    check(cases, sizeof cases / sizeof cases[0]);
}

TEST(CompilerRun, GeneratorsAndCoroutines) {
    // drive resumes a coroutine with None until StopIteration, whose value is the coroutine's
    // return value. Tick yields once before returning 42, so each await of it really suspends and
    // resumes the frames above it.
    const char *awaitables =
        "def drive(c):\n    try:\n        while True: c.send(None)\n    except StopIteration as e:\n"
        "        return e.value\n"
        "class Tick:\n    def __await__(self):\n        yield 'tick'\n        return 42\n"
        "class ACM:\n    def __init__(self, log): self.log = log\n"
        "    async def __aenter__(self): self.log.append('in'); return 'r'\n"
        "    async def __aexit__(self, *a): self.log.append('out')\n"
        "class AIt:\n    def __init__(self, n): self.i, self.n = 0, n\n    def __aiter__(self): return self\n"
        "    async def __anext__(self):\n        if self.i >= self.n: raise StopAsyncIteration\n"
        "        self.i += 1\n        await Tick()\n        return self.i\n";
    std::string coro = std::string(awaitables) +
                       "async def main():\n    log = []\n    v = await Tick()\n    async with ACM(log) as r:\n"
                       "        log.append(r)\n    async for i in AIt(2):\n        log.append(i)\n"
                       "    return v, log, [x * x async for x in AIt(3)]\nresult = drive(main())\n";
    // An async generator has two kinds of suspension: the 'tick' from await must travel out to
    // drive, while yield i goes to the async for. Mixing them up would put 'tick' in the list.
    std::string agen = std::string(awaitables) +
                       "async def ag():\n    for i in range(3):\n        await Tick()\n        yield i\n"
                       "async def use():\n    return [x async for x in ag()]\nresult = drive(use())\n";
    // In the first program next returns inner's 1, and send('x') passes through outer into inner,
    // whose return value becomes r and is yielded.
    const RunCase cases[] = {
        {"def inner():\n    v = yield 1\n    return v\ndef outer():\n    r = yield from inner()\n    yield r\n"
         "g = outer()\nresult = (next(g), g.send('x'))\n",
         "(1, 'x')"},
        {"def f():\n    n = 10\n    return list(x + n for x in range(3))\nresult = f()\n", "[10, 11, 12]"},
        {coro.c_str(), "(42, ['in', 'r', 'out', 1, 2], [1, 4, 9])"},
        {agen.c_str(), "[0, 1, 2]"},
    };
    check(cases, sizeof cases / sizeof cases[0]);
}

TEST(CompilerRun, Expressions) {
    // The slice program shrinks a to nine items, so b takes indexes 0, 3 and 6: 0, 4, 7. The
    // augmented slice then reads [1, 'x'], stores [1, 'x', 'y'] back, and del drops the 9; b, a
    // copy, is unaffected. In the f-string the repr has seven characters, so width 6 adds no
    // padding. The chain 1 < v == v means 1 < v and v == v, not a comparison of True with 5.
    const RunCase cases[] = {
        {"x, w = 3.14159, 6\nresult = f\"{x!r:>{w}}|{x=}|{x:.2f}|{'q'}|{{}}\"\n", "'3.14159|x=3.14159|3.14|q|{}'"},
        {"v = 5\nresult = (0 < v < 10, 0 < v < 3, 1 < v == v, not v)\n", "(True, False, True, False)"},
        {"result = (2 ** 100, -(2 ** 63), 10 // 3, -7 % 3, ~5, 'ab' * 3, (1, 2) + (3,), 2 ** -1)\n",
         "(1267650600228229401496703205376, -9223372036854775808, 3, 2, -6, 'ababab', (1, 2, 3), 0.5)"},
        {"a = list(range(10))\na[2:4] = ['x']\nb = a[::3]\na[1:3] += ['y']\ndel a[-1]\nresult = (a, b, a[-2:])\n",
         "([0, 1, 'x', 'y', 4, 5, 6, 7, 8], [0, 4, 7], [7, 8])"},
        {"d = {'x': 1}\nresult = ({**d, 'y': 2, **{'z': 3}}, {k: v * 2 for k, v in d.items()},\n"
         "          [i * j for i in range(3) for j in range(3) if i != j])\n",
         "({'x': 1, 'y': 2, 'z': 3}, {'x': 2}, [0, 0, 0, 2, 0, 2])"},
        {"def f(*a, **k): return a, k\nresult = f(1, *[2, 3], x=1, **{'y': 2})\n",
         "((1, 2, 3), {'x': 1, 'y': 2})"},
        {"result = ('neg' if -1 < 0 else 'pos', 0 and 1, 0 or 2, [] or 'e', __debug__)\n",
         "('neg', 0, 2, 'e', True)"},
    };
    check(cases, sizeof cases / sizeof cases[0]);
}

}  // namespace
