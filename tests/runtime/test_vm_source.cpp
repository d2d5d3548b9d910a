/* Tests of the virtual machine on compiled source text: generators and
   delegation, coroutines and async generators, classes with metaclasses
   and super(), frames seen from Talvo code, exceptions with their chains
   and tracebacks, and frames too big for one stack chunk. Each case runs
   in fresh globals and reports repr(result) or "Type: message" of the
   exception that escaped. Built as runtime_test_vm_source. */
#include "support.h"

#include <string>

// Compiles small programs and compares what they leave behind with an expected string. A test
// lists its programs as cases, check() passes each to run(), and run() compiles and evaluates it
// as a module. A program reports by binding the global name result; one that lets an exception
// escape reports the exception text instead. Cases share no globals, so their order does not
// matter.
extern "C" TalObject *_TalCompile_Source(const char *source_utf8, TalObject *filename, int start,
                                         TalCompilerFlags *flags, int optimize);

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;

namespace {

// Never returns a null or throws away an error: each outcome becomes a string, so one comparison
// covers successes and expected exceptions.
std::string run(const std::string &source) {
    Ref filename(TalUnicode_FromString("<vmsource>"));
    Ref code(_TalCompile_Source(source.c_str(), filename, Tal_file_input, nullptr, -1));
    // The prefix tells an error of the compiler from the same exception raised while the program
    // runs.
    if (!code) return "compile: " + TakeError();
    Ref globals(TalDict_New());
    Ref name(TalUnicode_FromString("__main__"));
    TalDict_SetItemString(globals, "__name__", name);
    // The same dictionary serves as globals and locals, as for a module, so top-level assignments
    // can be read back from it.
    Ref r(TalEval_EvalCode(code, globals, globals));
    if (!r) return TakeError();
    // The lookup returns a borrowed reference, so it is not wrapped in a Ref; globals keeps it
    // alive until Repr() is done.
    TalObject *result = TalDict_GetItemString(globals, "result");
    return result != nullptr ? Repr(result) : "<no result>";
}

struct Case {
    const char *source;
    const char *expected;
};

void check(const Case *cases, size_t n) {
    for (size_t i = 0; i < n; i++) {
        // A mismatch prints the program and the loop goes on, so one run shows every failing case.
        EXPECT_EQ(run(cases[i].source), cases[i].expected) << cases[i].source;
    }
}

// In the first case next(g) passes on the 1 of inner. send(21) then goes through outer to inner,
// whose return value 21 * 2 = 42 becomes the value of the yield from, and outer yields it.
TEST(VMSource, GeneratorsAndDelegation) {
    // The other cases cover throw() reaching the inner generator, close() running a finally block
    // and dropping the frame, and a yield in answer to GeneratorExit being refused. A
    // StopIteration raised in a body turns into a RuntimeError, so it cannot pass for a normal
    // end. A generator cannot resume itself, and the unreachable yield after return 5 still makes
    // the function a generator.
    const Case cases[] = {
        {"def inner():\n    x = yield 1\n    return x * 2\n"
         "def outer():\n    r = yield from inner()\n    yield r\n"
         "g = outer()\nresult = [next(g), g.send(21)]\n",
         "[1, 42]"},
        {"def g():\n    try:\n        yield 1\n    except ValueError as e:\n        yield 'caught ' + str(e)\n"
         "def d():\n    yield from g()\n"
         "it = d()\nnext(it)\nresult = it.throw(ValueError('x'))\n",
         "'caught x'"},
        {"def g():\n    try:\n        yield 1\n    finally:\n        log.append('closed')\n"
         "log = []\nit = g()\nnext(it)\nit.close()\nresult = (log, it.gi_frame, it.gi_suspended)\n",
         "(['closed'], None, False)"},
        {"def g():\n    while True:\n        try:\n            yield\n        except GeneratorExit:\n            pass\n"
         "it = g()\nnext(it)\nit.close()\n",
         "RuntimeError: generator ignored GeneratorExit"},
        {"def g():\n    yield 1\n    raise StopIteration\nresult = list(g())\n",
         "RuntimeError: generator raised StopIteration"},
        {"def g():\n    yield me.send(None)\nme = g()\nnext(me)\n", "ValueError: generator already executing"},
        {"def g():\n    return 5\n    yield\nit = g()\ntry:\n    next(it)\nexcept StopIteration as e:\n"
         "    result = e.value\n",
         "5"},
    };
    check(cases, sizeof(cases) / sizeof(cases[0]));
}

// No event loop is needed: send(None) drives a coroutine until it suspends or ends, and its return
// value arrives in StopIteration.value. In the first case the inner await gives 2 and the outer
// one 3.
TEST(VMSource, CoroutinesAndAsyncGenerators) {
    // Closing the async generator early leaves ag_frame as None after its first value 0. athrow()
    // raises at the suspended yield, and the value yielded by the handler becomes the result of
    // the await. A coroutine that returns None ends with a bare StopIteration, and a second send
    // to it is an error. In the last case 'suspend' travels out to the caller and 7 travels back
    // in.
    const Case cases[] = {
        {"async def add(v):\n    return v + 1\n"
         "async def main():\n    return await add(await add(1))\n"
         "c = main()\ntry:\n    c.send(None)\nexcept StopIteration as e:\n    result = e.value\n",
         "3"},
        {"async def ag(n):\n    for i in range(n):\n        yield i\n"
         "async def main():\n    out = [v async for v in ag(3)]\n"
         "    a = ag(5)\n    first = await a.__anext__()\n    await a.aclose()\n"
         "    return out, first, a.ag_frame\n"
         "try:\n    main().send(None)\nexcept StopIteration as e:\n    result = e.value\n",
         "([0, 1, 2], 0, None)"},
        {"async def ag():\n    try:\n        yield 1\n    except KeyError:\n        yield 'handled'\n"
         "async def main():\n    a = ag()\n    await a.asend(None)\n    return await a.athrow(KeyError)\n"
         "try:\n    main().send(None)\nexcept StopIteration as e:\n    result = e.value\n",
         "'handled'"},
        {"async def c():\n    pass\nco = c()\nco.send(None)\n", "StopIteration"},
        {"async def c():\n    pass\nco = c()\ntry:\n    co.send(None)\nexcept StopIteration:\n    pass\nco.send(None)\n",
         "RuntimeError: cannot reuse already awaited coroutine"},
        {"class A:\n    def __await__(self):\n        v = yield 'suspend'\n        return v\n"
         "async def main():\n    return await A()\n"
         "c = main()\nresult = [c.send(None)]\ntry:\n    c.send(7)\nexcept StopIteration as e:\n    result.append(e.value)\n",
         "['suspend', 7]"},
    };
    check(cases, sizeof(cases) / sizeof(cases[0]));
}

// In the first case __prepare__ supplies the namespace of the class body, so injected becomes a
// class attribute. The metaclass keyword is consumed by the class statement, while flag is passed
// on to the metaclass.
TEST(VMSource, ClassesAndSuper) {
    // The super() chain gives 'CBA', as each method adds its letter before that of its base.
    // __mro_entries__ replaces the Alias instance by int, so D(3) + 1 is 4, while __orig_bases__
    // keeps the instance. M1 and M2 are unrelated, so neither can be the metaclass of Y. super()
    // without arguments needs a first argument in the calling function.
    const Case cases[] = {
        {"log = []\nclass Meta(type):\n    @classmethod\n    def __prepare__(mcls, name, bases, **kw):\n"
         "        log.append((name, kw))\n        return {'injected': 1}\n"
         "    def __new__(mcls, name, bases, ns, **kw):\n        return super().__new__(mcls, name, bases, ns)\n"
         "class C(metaclass=Meta, flag=2):\n    def m(self):\n        return __class__.__name__, self.injected\n"
         "result = log, C().m(), type(C).__name__\n",
         "([('C', {'flag': 2})], ('C', 1), 'Meta')"},
        {"class A:\n    def f(self):\n        return 'A'\nclass B(A):\n    def f(self):\n        return 'B' + super().f()\n"
         "class C(B):\n    def f(self):\n        return 'C' + super().f()\nresult = C().f()\n",
         "'CBA'"},
        {"class Alias:\n    def __mro_entries__(self, bases):\n        return (int,)\nclass D(Alias()):\n    pass\n"
         "result = D.__mro__[1].__name__, type(D.__orig_bases__[0]).__name__, D(3) + 1\n",
         "('int', 'Alias', 4)"},
        {"class M1(type): pass\nclass M2(type): pass\nclass X(metaclass=M1): pass\nclass Y(X, metaclass=M2): pass\n",
         "TypeError: metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
         "metaclasses of all its bases"},
        {"def f():\n    super()\nf()\n", "RuntimeError: super(): no arguments"},
        {"class C:\n    def m(self, a):\n        pass\nC().m()\n",
         "TypeError: C.m() missing 1 required positional argument: 'a'"},
    };
    check(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(VMSource, FramesSeenFromTalvo) {
    // A running generator has its caller as f_back, and its frame can still be inspected once it
    // is suspended. The frame returned by keep() outlives the call with x still readable, hence 41
    // + 1. Writing loc['x'] = 5 changes the real local; 'extra' is held besides the locals, so x,
    // loc and extra make a length of 3. Deleting a local through the mapping is refused.
    const Case cases[] = {
        {"import sys\ndef where():\n    f = sys._getframe()\n"
         "    return f.f_code.co_name, f.f_back.f_code.co_name, f.f_lineno, sorted(f.f_locals)\n"
         "def caller():\n    inner_local = 1\n    return where()\nresult = caller()\n",
         "('where', 'caller', 4, ['f'])"},
        {"import sys\ndef g():\n    yield sys._getframe().f_back.f_code.co_name\n    yield 2\n"
         "it = g()\nfirst = next(it)\nf = it.gi_frame\n"
         "result = first, f.f_code.co_name, f.f_lineno, f.f_lasti > 0, it.gi_running\n",
         "('<module>', 'g', 3, True, False)"},
        {"import sys\ndef keep():\n    x = 41\n    return sys._getframe()\n"
         "f = keep()\nresult = f.f_locals['x'] + 1, f.f_back is None\n",
         "(42, False)"},
        {"import sys\ndef f():\n    sys._getframe().clear()\nf()\n",
         "RuntimeError: cannot clear an executing frame"},
        {"import sys\ndef f():\n    x = 1\n    loc = sys._getframe().f_locals\n    loc['x'] = 5\n    loc['extra'] = 2\n"
         "    return x, loc['extra'], 'extra' in loc, len(loc)\nresult = f()\n",
         "(5, 2, True, 3)"},
        {"import sys\ndef f():\n    x = 1\n    del sys._getframe().f_locals['x']\nf()\n",
         "ValueError: cannot remove local variables from FrameLocalsProxy"},
    };
    check(cases, sizeof(cases) / sizeof(cases[0]));
}

// Raising inside a handler sets __context__ only, while raise ... from sets __cause__ and
// __suppress_context__ too. After a handler ends, sys.exception() is None again.
TEST(VMSource, ExceptionChainsAndTracebacks) {
    const Case cases[] = {
        {"try:\n    try:\n        1/0\n    except ZeroDivisionError:\n        raise KeyError('k')\n"
         "except KeyError as e:\n    result = type(e.__context__).__name__, e.__cause__, e.__suppress_context__\n",
         "('ZeroDivisionError', None, False)"},
        {"try:\n    raise ValueError('a') from TypeError('b')\n"
         "except ValueError as e:\n    result = repr(e.__cause__), e.__suppress_context__\n",
         "(\"TypeError('b')\", True)"},
        {"import sys\ntry:\n    raise KeyError(1)\nexcept KeyError:\n    inside = sys.exception() is not None\n"
         "result = inside, sys.exception()\n",
         "(True, None)"},
        {"def f():\n    try:\n        return 'body'\n    finally:\n        log.append('finally')\nlog = []\nresult = f(), log\n",
         "('body', ['finally'])"},
        {"def a():\n    b()\ndef b():\n    raise ValueError('deep')\n"
         "try:\n    a()\nexcept ValueError as e:\n    tb = e.__traceback__\n    lines = []\n"
         "    while tb is not None:\n        lines.append((tb.tb_frame.f_code.co_name, tb.tb_lineno))\n"
         "        tb = tb.tb_next\n    result = lines\n",
         "[('<module>', 6), ('a', 2), ('b', 4)]"},
        {"raise", "RuntimeError: No active exception to reraise"},
        {"try:\n    pass\nexcept 3:\n    pass\nraise ValueError\n", "ValueError"},
        {"try:\n    raise ValueError\nexcept 3:\n    pass\n",
         "TypeError: catching classes that do not inherit from BaseException is not allowed"},
    };
    check(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(VMSource, FramesBiggerThanAChunkAndDeepRecursion) {
    std::string items;
    // The trailing comma after the last number is valid in a tuple, so the loop needs no special
    // case for it.
    for (int i = 0; i < 5000; i++) items += std::to_string(i) + ",";
    std::string big = "def big():\n    return (" + items + ")\nresult = len(big()), sum(big())\n";
    // The sum of 0 to 4999 is 4999 * 5000 / 2 = 12497500, so a lost or damaged element would show.
    EXPECT_EQ(run(big), "(5000, 12497500)");
    // Nests 901 calls, for n from 900 down to 0; each but the last adds 1.
    EXPECT_EQ(run("def down(n):\n    return 0 if n == 0 else 1 + down(n - 1)\nresult = down(900)\n"), "900");
}

}  // namespace
