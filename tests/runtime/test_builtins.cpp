// The builtins module called from native code: results and messages of the
// object, number and iteration functions, keyword handling (print, min,
// max, sorted, sum, pow, round), and compile's argument checks. Built as
// runtime_test_builtins by tests/CMakeLists.txt.
#include "support.h"

#include <functional>
#include <string>
#include <vector>

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;
using talvo_test::Text;

namespace {

// Imports the module on each call and hands back an owned attribute. If the attribute is missing,
// the result is an empty Ref and the lookup's exception stays pending for the caller to test or
// report.
Ref Builtin(const char *name) {
    Ref module(TalImport_ImportModule("builtins"));
    // EXPECT does not return, so line by line the function goes on and the next statement must
    // test module itself. TakeError runs only when the check fails.
    EXPECT_TRUE(module) << TakeError();
    return Ref(module ? TalObject_GetAttrString(module, name) : nullptr);
}

/* builtins.<name>(*args, **kwargs); args and kwargs are stolen. */
Ref Call(const char *name, TalObject *args, TalObject *kwargs = nullptr) {
    Ref func = Builtin(name);
    // Both references are taken over before the check below, so the early return releases them
    // too.
    Ref a(args), k(kwargs);
    // A null a means that building the arguments failed. k is not tested, because null is the
    // ordinary way to say that there are no keywords.
    if (!func || !a) {
        return Ref();
    }
    return Ref(TalObject_Call(func, a, k));
}

/* The repr of a result, or "Type: message" of the failure. */
std::string Outcome(Ref result) {
    // An empty result means that an exception is pending. TakeError collects it here, so that one
    // failing case does not leak its error into the next. The "!" keeps a failure apart from a
    // result whose repr happens to read the same.
    if (!result) {
        return "!" + TakeError();
    }
    return Repr(result);
}

// One row of a table. The call is stored as a function and not as a finished result, so its
// arguments are built and its error raised only when RunCases reaches the row.
struct Case {
    const char *label;
    std::function<Ref()> call;
    // Since this is a repr, string results carry their quotes. The ascii row is quoted twice:
    // ascii() returns text that already has single quotes and a backslash, and repr adds double
    // quotes and doubles the backslash.
    const char *expected; /* repr, or "!Type: message" */
};

void RunCases(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        // EXPECT lets the remaining rows run after a mismatch, and the label tells which row
        // failed. The comparison is by content, as the left side is a std::string.
        EXPECT_EQ(Outcome(c.call()), c.expected) << c.label;
    }
}

}  // namespace

// The outer parentheses of each format string build the argument tuple, so "([iii])" passes a
// single list of three. The chr rows include 1 << 62, which does not fit a C int and must still
// give the same ValueError as 0x110000. The ord row reads three UTF-8 bytes as one character,
// 0x263a, which is 9786.
TEST(Builtins, SingleObjectFunctions) {
    RunCases({
        {"len", [] { return Call("len", Tal_BuildValue("([iii])", 1, 2, 3)); }, "3"},
        {"len of int", [] { return Call("len", Tal_BuildValue("(i)", 5)); },
         "!TypeError: object of type 'int' has no len()"},
        {"repr", [] { return Call("repr", Tal_BuildValue("(s)", "a")); }, "\"'a'\""},
        {"ascii", [] { return Call("ascii", Tal_BuildValue("(s)", "\xc3\xa9")); }, "\"'\\\\xe9'\""},
        {"callable", [] { return Call("callable", TalTuple_Pack(1, Builtin("len").get())); }, "True"},
        {"callable int", [] { return Call("callable", Tal_BuildValue("(i)", 1)); }, "False"},
        {"hash", [] { return Call("hash", Tal_BuildValue("(i)", 12)); }, "12"},
        {"hash list", [] { return Call("hash", Tal_BuildValue("([])")); }, "!TypeError: unhashable type: 'list'"},
        {"chr", [] { return Call("chr", Tal_BuildValue("(i)", 0x263a)); }, "'\xe2\x98\xba'"},
        {"chr range", [] { return Call("chr", Tal_BuildValue("(i)", 0x110000)); },
         "!ValueError: chr() arg not in range(0x110000)"},
        {"chr huge", [] { return Call("chr", Tal_BuildValue("(L)", 1LL << 62)); },
         "!ValueError: chr() arg not in range(0x110000)"},
        {"ord", [] { return Call("ord", Tal_BuildValue("(s)", "\xe2\x98\xba")); }, "9786"},
        {"ord bytes", [] { return Call("ord", Tal_BuildValue("(y)", "A")); }, "65"},
        {"ord long", [] { return Call("ord", Tal_BuildValue("(s)", "ab")); },
         "!TypeError: ord() expected a character, but string of length 2 found"},
        {"ord int", [] { return Call("ord", Tal_BuildValue("(i)", 1)); },
         "!TypeError: ord() expected string of length 1, but int found"},
        {"format", [] { return Call("format", Tal_BuildValue("(is)", 255, "x")); }, "'ff'"},
        {"format spec type", [] { return Call("format", Tal_BuildValue("(ii)", 1, 2)); },
         "!TypeError: format() argument 2 must be str, not int"},
        {"getattr default", [] { return Call("getattr", Tal_BuildValue("(isi)", 1, "nope", 7)); }, "7"},
        {"getattr name type", [] { return Call("getattr", Tal_BuildValue("(ii)", 1, 2)); },
         "!TypeError: attribute name must be string, not 'int'"},
        {"getattr missing", [] { return Call("getattr", Tal_BuildValue("(is)", 1, "nope")); },
         "!AttributeError: 'int' object has no attribute 'nope'"},
        {"hasattr", [] { return Call("hasattr", Tal_BuildValue("(ss)", "", "join")); }, "True"},
        {"hasattr missing", [] { return Call("hasattr", Tal_BuildValue("(ss)", "", "nope")); }, "False"},
        {"vars of int", [] { return Call("vars", Tal_BuildValue("(i)", 1)); },
         "!TypeError: vars() argument must have __dict__ attribute"},
        {"isinstance", [] { return Call("isinstance", TalTuple_Pack(2, Tal_True, (TalObject *)&TalLong_Type)); },
         "True"},
        {"issubclass",
         [] {
             // The order matters: bool is a subclass of int, so asking whether int is a subclass
             // of bool gives False, while the isinstance row above finds True to be an int.
             return Call("issubclass", TalTuple_Pack(2, (TalObject *)&TalLong_Type, (TalObject *)&TalBool_Type));
         },
         "False"},
        {"isinstance arity", [] { return Call("isinstance", Tal_BuildValue("(i)", 1)); },
         "!TypeError: isinstance expected 2 arguments, got 1"},
    });
}

// divmod floors, so -7 by 2 gives -4 with remainder 1, as -4 * 2 + 1 is -7. The modulus works by
// keyword as well as by position: 2 to the 10th is 1024, which leaves 24 modulo 1000, and 3 to the
// 4th is 81, which leaves 1 modulo 5.
TEST(Builtins, NumberFunctions) {
    // Rounding 2.5 goes to the even neighbour, 2. The double nearest to 2.675 lies slightly below
    // it, so two digits give 2.67 and not 2.68. Negative ndigits rounds to the left of the point,
    // which turns 1234 into 1200. hex refuses 1.0 although its value is whole.
    RunCases({
        {"abs", [] { return Call("abs", Tal_BuildValue("(i)", -5)); }, "5"},
        {"divmod", [] { return Call("divmod", Tal_BuildValue("(ii)", -7, 2)); }, "(-4, 1)"},
        {"pow mod keyword",
         [] { return Call("pow", Tal_BuildValue("(ii)", 2, 10), Tal_BuildValue("{si}", "mod", 1000)); }, "24"},
        {"pow three", [] { return Call("pow", Tal_BuildValue("(iii)", 3, 4, 5)); }, "1"},
        {"pow float", [] { return Call("pow", Tal_BuildValue("(id)", 2, 0.5)); }, "1.4142135623730951"},
        {"round int", [] { return Call("round", Tal_BuildValue("(d)", 2.5)); }, "2"},
        {"round digits", [] { return Call("round", Tal_BuildValue("(di)", 2.675, 2)); }, "2.67"},
        {"round keyword",
         [] { return Call("round", Tal_BuildValue("(i)", 1234), Tal_BuildValue("{si}", "ndigits", -2)); }, "1200"},
        {"round str", [] { return Call("round", Tal_BuildValue("(s)", "x")); },
         "!TypeError: type str doesn't define __round__ method"},
        {"hex", [] { return Call("hex", Tal_BuildValue("(i)", 255)); }, "'0xff'"},
        {"oct", [] { return Call("oct", Tal_BuildValue("(i)", -8)); }, "'-0o10'"},
        {"bin", [] { return Call("bin", Tal_BuildValue("(i)", 5)); }, "'0b101'"},
        {"hex float", [] { return Call("hex", Tal_BuildValue("(d)", 1.0)); },
         "!TypeError: 'float' object cannot be interpreted as an integer"},
    });
}

// The sum rows cover the changes of number type on the way: two values of 1 << 62 add up to 2 to
// the 63rd, one more than a signed 64-bit integer holds, and an int total continues as a float
// when 2.5 arrives.
TEST(Builtins, IterationFunctions) {
    // Adding .1 ten times with plain double additions gives 0.9999999999999999, so the expected
    // 1.0 needs the rounding error to be carried along. That correction must not turn an
    // overflowed total into nan, hence the inf row. A string start value is refused, while lists
    // are joined onto the empty list given as start.
    RunCases({
        {"all", [] { return Call("all", Tal_BuildValue("([ii])", 1, 0)); }, "False"},
        {"all empty", [] { return Call("all", Tal_BuildValue("([])")); }, "True"},
        {"any", [] { return Call("any", Tal_BuildValue("([ii])", 0, 3)); }, "True"},
        {"sum ints", [] { return Call("sum", Tal_BuildValue("([iii])", 1, 2, 3)); }, "6"},
        {"sum start keyword",
         [] { return Call("sum", Tal_BuildValue("([ii])", 1, 2), Tal_BuildValue("{si}", "start", 10)); }, "13"},
        {"sum overflowing longs", [] { return Call("sum", Tal_BuildValue("([LL])", 1LL << 62, 1LL << 62)); },
         "9223372036854775808"},
        {"sum int then float", [] { return Call("sum", Tal_BuildValue("([id])", 1, 2.5)); }, "3.5"},
        {"sum compensated",
         [] { return Call("sum", Tal_BuildValue("([dddddddddd])", .1, .1, .1, .1, .1, .1, .1, .1, .1, .1)); },
         "1.0"},
        {"sum overflowing floats", [] { return Call("sum", Tal_BuildValue("([dd])", 1e308, 1e308)); }, "inf"},
        {"sum strings", [] { return Call("sum", Tal_BuildValue("([s]s)", "a", "")); },
         "!TypeError: sum() can't sum strings [use ''.join(seq) instead]"},
        {"sum lists", [] { return Call("sum", Tal_BuildValue("([[i][i]][])", 1, 2)); }, "[1, 2]"},
        {"max args", [] { return Call("max", Tal_BuildValue("(iii)", 3, 9, 2)); }, "9"},
        {"min iterable", [] { return Call("min", Tal_BuildValue("([iii])", 3, 9, 2)); }, "2"},
        {"max key",
         [] {
             // The keys are 5 and 3, so -5 wins, and the element is returned rather than its key.
             // The temporary Ref to abs lives until the end of the whole return expression, which
             // includes the call to max.
             return Call("max", Tal_BuildValue("([ii])", -5, 3),
                         Tal_BuildValue("{sO}", "key", Builtin("abs").get()));
         },
         "-5"},
        {"max first of equals", [] { return Call("max", Tal_BuildValue("([dd])", 1.0, 1.0)); }, "1.0"},
        {"min default", [] { return Call("min", Tal_BuildValue("([])"), Tal_BuildValue("{si}", "default", 7)); },
         "7"},
        {"max empty", [] { return Call("max", Tal_BuildValue("([])")); },
         "!ValueError: max() iterable argument is empty"},
        {"min no args", [] { return Call("min", TalTuple_New(0)); },
         "!TypeError: min expected at least 1 argument, got 0"},
        {"max default with args",
         [] { return Call("max", Tal_BuildValue("(ii)", 1, 2), Tal_BuildValue("{si}", "default", 0)); },
         "!TypeError: Cannot specify a default for max() with multiple positional arguments"},
        {"max bad keyword",
         [] { return Call("max", Tal_BuildValue("(ii)", 1, 2), Tal_BuildValue("{si}", "x", 0)); },
         "!TypeError: 'x' is an invalid keyword argument for max()"},
        {"sorted", [] { return Call("sorted", Tal_BuildValue("((iii))", 3, 1, 2)); }, "[1, 2, 3]"},
        {"sorted keywords",
         [] {
             // The lengths 2, 1 and 3 sort ascending as a, bb, ccc, and reverse turns that round.
             // Both options are passed together to show that they combine.
             return Call("sorted", Tal_BuildValue("([sss])", "bb", "a", "ccc"),
                         Tal_BuildValue("{sOsO}", "key", Builtin("len").get(), "reverse", Tal_True));
         },
         "['ccc', 'bb', 'a']"},
        {"sorted arity", [] { return Call("sorted", TalTuple_New(0)); },
         "!TypeError: sorted expected 1 argument, got 0"},
        {"next default",
         [] {
             // The iterator comes from an empty list and is exhausted from the start, so next must
             // fall back on its second argument instead of raising StopIteration.
             Ref it(Call("iter", Tal_BuildValue("([])")));
             // None is a real object here, not a null pointer, so Outcome sees a success and
             // prints "None".
             return Call("next", TalTuple_Pack(2, it.get(), Tal_None));
         },
         "None"},
        {"next not iterator", [] { return Call("next", Tal_BuildValue("([])")); },
         "!TypeError: 'list' object is not an iterator"},
        {"anext not async", [] { return Call("anext", Tal_BuildValue("(i)", 1)); },
         "!TypeError: 'int' object is not an async iterator"},
    });
}

TEST(Builtins, PrintWritesThroughTheFile) {
    // The name is fixed, and opening with "w" truncates whatever an earlier run left behind.
    std::string path = testing::TempDir() + "talvo_builtins_print.txt";
    Ref file(Call("open", Tal_BuildValue("(ss)", path.c_str(), "w")));
    ASSERT_TRUE(file) << TakeError();
    // The three values differ in type, so print has to convert each to text before joining them
    // with sep. None as a value to print appears as the word "None".
    Ref r(Call("print", Tal_BuildValue("(isO)", 1, "two", Tal_None),
               Tal_BuildValue("{sssssOsO}", "sep", "-", "end", "!\n", "file", file.get(), "flush", Tal_True)));
    ASSERT_TRUE(r) << TakeError();
    // Even with nothing to print, sep is checked. The call must fail before it writes anything,
    // because the comparison of the file's content below allows for the first print only.
    EXPECT_EQ(Outcome(Call("print", TalTuple_New(0), Tal_BuildValue("{sisO}", "sep", 1, "file", file.get()))),
              "!TypeError: sep must be None or a string, not int");
    // Closing comes before the file is opened again for reading, so that no output can still be
    // waiting in the writer.
    Ref closed(TalObject_CallMethod(file, "close", nullptr));
    ASSERT_TRUE(closed) << TakeError();
    Ref in(Call("open", Tal_BuildValue("(ss)", path.c_str(), "r")));
    // If the open failed, the null is passed on rather than used in a method call, and the one
    // assertion below covers both steps.
    Ref text(in ? TalObject_CallMethod(in, "read", nullptr) : nullptr);
    ASSERT_TRUE(text) << TakeError();
    // Text yields the characters themselves, without the quotes and escapes of Repr, so the
    // expected newline is a real one.
    EXPECT_EQ(Text(text), "1-two-None!\n");
    Ref done(TalObject_CallMethod(in, "close", nullptr));
    remove(path.c_str());
}

// The source "x" compiles without trouble, so each failure in the compile rows comes from another
// argument. The exec and eval rows must fail before the code runs, as running it would report an
// undefined name instead.
TEST(Builtins, CompileChecksItsArguments) {
    // The null byte row passes its length, 3, because a plain C string would end at the zero. The
    // cast is needed since a variadic call does not convert an int to Tal_ssize_t.
    RunCases({
        {"mode", [] { return Call("compile", Tal_BuildValue("(sss)", "x", "f", "bad")); },
         "!ValueError: compile() mode must be 'exec', 'eval' or 'single'"},
        {"flags", [] { return Call("compile", Tal_BuildValue("(sssi)", "x", "f", "exec", 1 << 30)); },
         "!ValueError: compile(): unrecognised flags"},
        {"optimize",
         [] {
             // The two zeros fill the positions before optimize, which is then given by keyword.
             // They are acceptable values, so only the 5 can cause the error.
             return Call("compile", Tal_BuildValue("(sssii)", "x", "f", "exec", 0, 0),
                         Tal_BuildValue("{si}", "optimize", 5));
         },
         "!ValueError: compile(): invalid optimize value"},
        {"source type", [] { return Call("compile", Tal_BuildValue("(iss)", 1, "f", "exec")); },
         "!TypeError: compile() arg 1 must be a string, bytes or AST object"},
        {"null byte",
         [] { return Call("compile", Tal_BuildValue("(y#ss)", "a\0b", (Tal_ssize_t)3, "f", "exec")); },
         "!SyntaxError: source code string cannot contain null bytes"},
        {"exec source type", [] { return Call("exec", Tal_BuildValue("(i{})", 1)); },
         "!TypeError: exec() arg 1 must be a string, bytes or code object"},
        {"exec globals type", [] { return Call("exec", Tal_BuildValue("(s[])", "x")); },
         "!TypeError: exec() globals must be a dict, not list"},
        {"eval locals type", [] { return Call("eval", Tal_BuildValue("(s{}i)", "x", 1)); },
         "!TypeError: locals must be a mapping or None, not int"},
    });
}

TEST(Builtins, ModuleHasTypesConstantsAndExceptions) {
    for (const char *name :
         {"None", "Ellipsis", "NotImplemented", "__debug__", "int", "str", "ValueError", "OSError", "IOError",
          "StopAsyncIteration", "ExceptionGroup", "__build_class__", "__import__", "open", "print", "anext"}) {
        // A missing name gives an empty Ref, which tests as false.
        EXPECT_TRUE(Builtin(name)) << name;
    }
    // The pointers are compared, so IOError must be the very same object as OSError and not a
    // subclass or a look-alike. Code that catches one then catches the other.
    EXPECT_EQ(Builtin("IOError").get(), TalExc_OSError);
    // The description and the signature are read through separate attributes, and the text
    // expected here starts directly with the description.
    Ref doc(TalObject_GetAttrString(Builtin("len"), "__doc__"));
    EXPECT_EQ(Text(doc), "Return the number of items in a container.");
    Ref sig(TalObject_GetAttrString(Builtin("len"), "__text_signature__"));
    // The slash marks obj as positional-only.
    EXPECT_EQ(Text(sig), "(obj, /)");
}
