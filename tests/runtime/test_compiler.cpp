/* Compiler tests, part one: literals and tokenizer errors, parser and
   symbol-table errors with their positions. Built as the GoogleTest
   program runtime_test_compiler; test_compiler_code.cpp covers the
   generated code and the code type. */
#include "test_compiler_util.h"

namespace {

using namespace talvo_test;
using namespace compiler_test;

/* ---- literals ----------------------------------------------------------- */

/* What "x = <literal>" loads: the instruction as listed. */
struct LiteralCase {
    // The right-hand side alone; the test puts "x = " in front of it.
    const char *source;
    // Compared with the second instruction of the module, the one after RESUME.
    const char *load;
};

// Integers such as 0, 170 and 255 are carried in the instruction itself, while 511 and 1000 go
// through the constant table. Adjacent strings and the negated 5 are joined or folded before any
// code is emitted, so one load is enough.
TEST(CompilerLiterals, NumbersStringsAndBytes) {
    // Backslashes are halved once by C++, and the expected side shows a repr, which doubles them
    // again. So r'a\\tb' reaches the compiler with one backslash, keeps it because the string is
    // raw, and is listed with two, written here as four.
    const LiteralCase cases[] = {
        {"255", "LOAD_SMALL_INT 255"},
        {"1_000", "LOAD_CONST 0 (1000)"},
        {"0x_ff_FF", "LOAD_CONST 0 (65535)"},
        {"0o777", "LOAD_CONST 0 (511)"},
        {"0b1010_1010", "LOAD_SMALL_INT 170"},
        {"00", "LOAD_SMALL_INT 0"},
        {"123456789012345678901234567890", "LOAD_CONST 0 (123456789012345678901234567890)"},
        {"1.5", "LOAD_CONST 0 (1.5)"},
        {"1_0.2_5e-1_0", "LOAD_CONST 0 (1.025e-09)"},
        {".5", "LOAD_CONST 0 (0.5)"},
        {"5.", "LOAD_CONST 0 (5.0)"},
        {"0777.5", "LOAD_CONST 0 (777.5)"},
        {"3j", "LOAD_CONST 0 (3j)"},
        {"1e3J", "LOAD_CONST 0 (1000j)"},
        {"'a\\tb\\x41\\101\\u00e9\\U0001F600'", "LOAD_CONST 0 ('a\\tbAAé😀')"},
        {"r'a\\tb'", "LOAD_CONST 0 ('a\\\\tb')"},
        {"'a' \"b\" '''c'''", "LOAD_CONST 0 ('abc')"},
        {"'''x\ny'''", "LOAD_CONST 0 ('x\\ny')"},
        {"'a\\\nb'", "LOAD_CONST 0 ('ab')"},
        {"u'é'", "LOAD_CONST 0 ('é')"},
        {"b'a\\x00\\xff' b'z'", "LOAD_CONST 0 (b'a\\x00\\xffz')"},
        {"Rb'\\d'", "LOAD_CONST 0 (b'\\\\d')"},
        {"f'plain'", "LOAD_CONST 0 ('plain')"},
        {"f'{{}}'", "LOAD_CONST 0 ('{}')"},
        {"...", "LOAD_CONST 0 (Ellipsis)"},
        {"-(5)", "LOAD_CONST 1 (-5)"},
    };
    for (const LiteralCase &c : cases) {
        std::string src = std::string("x = ") + c.source;
        std::vector<std::string> ops = listing_ops(compile_ok(src.c_str()).get());
        // Stops the test before ops[1] could be read past the end of a short listing.
        ASSERT_GE(ops.size(), 2u) << src;
        EXPECT_EQ(ops[1], c.load) << src;
    }
}

// A lone field needs no BUILD_STRING; with several parts its operand is their number. In the
// nested case BUILD_STRING 2 joins '>' and w into the format spec, and the later BUILD_STRING 3
// joins 'a', the formatted x and 'b'. A spec after the debug form, as in {x=:5}, replaces the repr
// conversion.
TEST(CompilerLiterals, FStringsBuildTheirParts) {
    const struct {
        const char *source;
        std::vector<std::string> ops;
    } cases[] = {
        {"f'{x}'", {"LOAD_NAME 0 (x)", "FORMAT_SIMPLE"}},
        {"f'a{x!r:>{w}}b'",
         {"LOAD_CONST 0 ('a')", "LOAD_NAME 0 (x)", "CONVERT_VALUE 2 (repr)", "LOAD_CONST 1 ('>')",
          "LOAD_NAME 1 (w)", "FORMAT_SIMPLE", "BUILD_STRING 2", "FORMAT_WITH_SPEC", "LOAD_CONST 2 ('b')",
          "BUILD_STRING 3"}},
        /* The debug form shows the expression as written, then its repr. */
        {"f'{x = }'",
         {"LOAD_CONST 0 ('x = ')", "LOAD_NAME 0 (x)", "CONVERT_VALUE 2 (repr)", "FORMAT_SIMPLE",
          "BUILD_STRING 2"}},
        {"f'{x=:5}'",
         {"LOAD_CONST 0 ('x=')", "LOAD_NAME 0 (x)", "LOAD_CONST 1 ('5')", "FORMAT_WITH_SPEC", "BUILD_STRING 2"}},
        /* Quotes of the same kind inside a replacement field. */
        {"f'{d['k']!s}'",
         {"LOAD_NAME 0 (d)", "LOAD_CONST 0 ('k')", "BINARY_SUBSCR", "CONVERT_VALUE 1 (str)", "FORMAT_SIMPLE"}},
        {"f'{f\"{x}\"}'", {"LOAD_NAME 0 (x)", "FORMAT_SIMPLE", "FORMAT_SIMPLE"}},
        {"f'''{\nx\n}'''", {"LOAD_NAME 0 (x)", "FORMAT_SIMPLE"}},
        {"'a' f'{x}' 'b'",
         {"LOAD_CONST 0 ('a')", "LOAD_NAME 0 (x)", "FORMAT_SIMPLE", "LOAD_CONST 1 ('b')", "BUILD_STRING 3"}},
    };
    for (const auto &c : cases) {
        // Eval mode makes the expression the whole program, so RETURN_VALUE directly follows its
        // code and no store gets in between.
        std::vector<std::string> ops = listing_ops(compile_ok(c.source, Tal_eval_input).get());
        // Both ends are cut off below, which needs at least two instructions for a valid range.
        ASSERT_GE(ops.size(), 2u) << c.source;
        std::vector<std::string> body(ops.begin() + 1, ops.end() - 1); /* without RESUME, RETURN_VALUE */
        EXPECT_EQ(body, c.ops) << c.source;
    }
}

TEST(CompilerLiterals, NonAsciiIdentifiersAndPositions) {
    Ref co = compile_ok("café = 'naïve'; ñ = café\n");
    // The listing runs RESUME, load, store café, load café, store ñ, so the stores are at 2 and 4.
    std::vector<std::string> ops = listing_ops(co.get());
    EXPECT_EQ(ops[2], "STORE_NAME 0 (café)");
    EXPECT_EQ(ops[4], "STORE_NAME 1 (ñ)");
    /* Columns count code points: "ñ" starts at column 16. */
    int line, end_line, col, end_col;
    // Addresses are byte offsets and an instruction takes two bytes, so 3 * 2 is the load of café
    // in the second statement. The call returns 1 when it has a location.
    ASSERT_EQ(TalCode_Addr2Location((TalCodeObject *)co.get(), 3 * 2, &line, &col, &end_line, &end_col), 1);
    EXPECT_EQ(line, 1);
    // Counted in UTF-8 bytes this would be 23, because é, ï and ñ before it take two bytes each.
    EXPECT_EQ(col, 20);
    EXPECT_EQ(end_col, 24);
}

TEST(CompilerLiterals, SourceEncodings) {
    /* A BOM, and a Latin-1 cookie on the second line. */
    Ref bom = compile_ok("\xEF\xBB\xBFx = 'é'\n");
    // The BOM must be dropped before tokenizing, or it would become part of the first name.
    EXPECT_EQ(listing_ops(bom.get())[1], "LOAD_CONST 0 ('é')");
    // The byte E9 is é in Latin-1 but no valid UTF-8 here, so this compiles only if the cookie on
    // the second line is honoured.
    Ref latin = compile_ok("#!/usr/bin/env talvo\n# -*- coding: latin-1 -*-\nx = '\xE9'\n");
    EXPECT_EQ(listing_ops(latin.get())[1], "LOAD_CONST 0 ('é')");
    // A BOM announces UTF-8, so a cookie naming another encoding contradicts it and is an error
    // instead of an override.
    EXPECT_EQ(compile_error("\xEF\xBB\xBF# coding: latin-1\nx = 1\n"),
              "SyntaxError: encoding problem: latin-1 with BOM @ 1:1");
    // The same byte without a cookie: the source counts as UTF-8, and the message names the byte
    // and its line.
    EXPECT_EQ(compile_error("x = '\xE9'\n"),
              "SyntaxError: Non-UTF-8 code starting with '\\xe9' on line 1, but no encoding declared @ 1:1");
    /* \r\n and lone \r end lines. */
    Ref crlf = compile_ok("x = 1\r\ny = 2\rz = 3");
    EXPECT_EQ(TalCode_Addr2Line((TalCodeObject *)crlf.get(), 2 * 5), 3);
}

TEST(CompilerLiterals, InvalidEscapeWarns) {
    // The filters are shared by the interpreter, so they are saved here and put back at the end to
    // leave later tests unaffected.
    Ref saved(_TalWarnings_SaveState());
    ASSERT_EQ(_TalWarnings_AddFilter("error", nullptr, TalExc_SyntaxWarning, nullptr, 0, 0), 0);
    /* As an error the warning becomes a SyntaxError at the literal. */
    EXPECT_EQ(compile_error("x = 1\ny = '\\q'\n"),
              "SyntaxError: \"\\q\" is an invalid escape sequence. Such sequences will not work in the future. "
              "Did you mean \"\\\\q\"? A raw string is also an option. @ 2:5");
    // Octal 777 is 511, more than a byte can hold, so it is reported although its digits are well
    // formed.
    EXPECT_EQ(compile_error("y = b'\\777'\n"),
              "SyntaxError: \"\\777\" is an invalid octal escape sequence. Such sequences will not work in the "
              "future. Did you mean \"\\\\777\"? A raw string is also an option. @ 1:5");
    // release() gives up this reference, so the Ref does not drop it a second time.
    ASSERT_EQ(_TalWarnings_RestoreState(saved.release()), 0);
}

/* ---- tokenizer and parser errors ---------------------------------------- */

struct ErrorCase {
    const char *source;
    const char *error; /* "Class: message @ line:offset" */
};

// Uses EXPECT, so one wrong message does not hide the remaining cases; the source is printed to
// tell them apart.
void check_errors(const ErrorCase *cases, size_t n) {
    for (size_t i = 0; i < n; i++) EXPECT_EQ(compile_error(cases[i].source), cases[i].error) << cases[i].source;
}

// Lines and offsets both count from 1, so 1:5 is the value after "x = ". A bracket error names the
// line of the opening bracket only when it differs from that of the closing one. In f'{a' the
// second quote opens a new string inside the field, which is why the error is at column 9.
TEST(CompilerErrors, Tokenizer) {
    // The source with C2 A0 is split into two literals because b is a hex digit: written in one
    // piece, it would be read as part of the escape before it.
    const ErrorCase cases[] = {
        {"x = 0777\n",
         "SyntaxError: leading zeros in decimal integer literals are not permitted; use an 0o prefix "
         "for octal integers @ 1:5"},
        {"x = 1abc\n", "SyntaxError: invalid decimal literal @ 1:5"},
        {"x = 1__0\n", "SyntaxError: invalid decimal literal @ 1:5"},
        {"x = 1e+\n", "SyntaxError: invalid decimal literal @ 1:5"},
        {"x = 0x\n", "SyntaxError: invalid hexadecimal literal @ 1:5"},
        {"x = 0o8\n", "SyntaxError: invalid digit '8' in octal literal @ 1:5"},
        {"x = 0b102\n", "SyntaxError: invalid digit '2' in binary literal @ 1:5"},
        {"x = 'abc\n", "SyntaxError: unterminated string literal (detected at line 1) @ 1:5"},
        {"x = 1\ny = \"\"\"abc\n\n",
         "SyntaxError: unterminated triple-quoted string literal (detected at line 3) @ 2:5"},
        {"x = f'{a'\n", "SyntaxError: unterminated string literal (detected at line 1) @ 1:9"},
        {"x = f'a}'\n", "SyntaxError: f-string: single '}' is not allowed @ 1:8"},
        {"x = (1,\n2\n", "SyntaxError: '(' was never closed @ 1:5"},
        {"x = [1, 2)\n", "SyntaxError: closing parenthesis ')' does not match opening parenthesis '[' @ 1:10"},
        {"x = [1,\n2)\n",
         "SyntaxError: closing parenthesis ')' does not match opening parenthesis '[' on line 1 @ 2:2"},
        {"x = 1)\n", "SyntaxError: unmatched ')' @ 1:6"},
        {"x = a € b\n", "SyntaxError: invalid character '€' (U+20AC) @ 1:7"},
        {"x = a\xC2\xA0"
         "b\n",
         "SyntaxError: invalid non-printable character U+00A0 @ 1:6"},
        {"x = 1 \\ 2\n", "SyntaxError: unexpected character after line continuation character @ 1:7"},
        {"if x:\n    a\n  b\n", "IndentationError: unindent does not match any outer indentation level @ 3:3"},
        {"if x:\n\ta\n        b\n", "TabError: inconsistent use of tabs and spaces in indentation @ 3:9"},
        {"if x:\n        a\n\tb\n", "TabError: inconsistent use of tabs and spaces in indentation @ 3:2"},
    };
    // The count comes from the array itself, so a new row needs no other change.
    check_errors(cases, sizeof cases / sizeof cases[0]);
}

// The position is not always where reading stopped. A missing block is reported at the line that
// should have been indented while the text names the statement that opened it, and an unclosed
// bracket is reported at the bracket.
TEST(CompilerErrors, Parser) {
    // The hint about '==' comes with the plain f() = 1. In a tuple or a chain of assignments, the
    // same target gives the shorter message.
    const ErrorCase cases[] = {
        {"x = = 1\n", "SyntaxError: invalid syntax @ 1:5"},
        {"if x\n    pass\n", "SyntaxError: expected ':' @ 1:5"},
        {"x = 1\n    y = 2\n", "IndentationError: unexpected indent @ 2:5"},
        {"if x:\npass\n", "IndentationError: expected an indented block after 'if' statement on line 1 @ 2:1"},
        {"def f():\n\nx = 1\n", "IndentationError: expected an indented block after function definition on line 1 "
                                "@ 3:1"},
        {"for x in y:\n", "IndentationError: expected an indented block after 'for' statement on line 1 @ 2:1"},
        {"f() = 1\n",
         "SyntaxError: cannot assign to function call here. Maybe you meant '==' instead of '='? @ 1:1"},
        {"a, f() = 1, 2\n", "SyntaxError: cannot assign to function call @ 1:4"},
        {"x = f() = 1\n", "SyntaxError: cannot assign to function call @ 1:5"},
        {"None = 1\n", "SyntaxError: cannot assign to None @ 1:1"},
        {"if x = 1:\n    pass\n",
         "SyntaxError: invalid syntax. Maybe you meant '==' or ':=' instead of '='? @ 1:4"},
        {"f(a.b=1)\n", "SyntaxError: expression cannot contain assignment, perhaps you meant \"==\"? @ 1:3"},
        {"del f()\n", "SyntaxError: cannot delete function call @ 1:5"},
        {"for f() in x: pass\n", "SyntaxError: cannot assign to function call @ 1:5"},
        {"f() += 1\n", "SyntaxError: 'function call' is an illegal expression for augmented assignment @ 1:1"},
        {"[a b]\n", "SyntaxError: invalid syntax. Perhaps you forgot a comma? @ 1:2"},
        {"f(a, b c)\n", "SyntaxError: invalid syntax. Perhaps you forgot a comma? @ 1:6"},
        {"f(a=1, b)\n", "SyntaxError: positional argument follows keyword argument @ 1:8"},
        {"f(**a, b)\n", "SyntaxError: positional argument follows keyword argument unpacking @ 1:8"},
        {"f(x for x in y, 1)\n", "SyntaxError: Generator expression must be parenthesized @ 1:3"},
        {"def f(a=1, b): pass\n", "SyntaxError: non-default argument follows default argument @ 1:12"},
        {"def f(a, a): pass\n", "SyntaxError: duplicate argument 'a' in function definition @ 1:10"},
        {"def f(*, **k): pass\n", "SyntaxError: named arguments must follow bare * @ 1:7"},
        {"def f(/, a): pass\n", "SyntaxError: at least one argument must precede / @ 1:7"},
        {"print 'hello'\n", "SyntaxError: Missing parentheses in call to 'print'. Did you mean print(...)? @ 1:1"},
        {"x = (1,\ny = 2\n", "SyntaxError: '(' was never closed @ 1:5"},
        {"try:\n    pass\nx = 1\n", "SyntaxError: expected 'except' or 'finally' block @ 3:1"},
        {"try:\n    pass\nexcept:\n    pass\nexcept ValueError:\n    pass\n",
         "SyntaxError: default 'except:' must be last @ 3:1"},
        {"try:\n    pass\nexcept* E:\n    pass\nexcept F:\n    pass\n",
         "SyntaxError: cannot have both 'except' and 'except*' on the same 'try' @ 5:1"},
        {"x = 1 if y\n", "SyntaxError: expected 'else' after 'if' expression @ 1:5"},
        {"(*x)\n", "SyntaxError: cannot use starred expression here @ 1:2"},
        {"from m import a,\n", "SyntaxError: trailing comma not allowed without surrounding parentheses @ 1:16"},
        {"match x:\n    case a:\n        pass\n    case 1:\n        pass\n",
         "SyntaxError: name capture 'a' makes remaining patterns unreachable @ 2:10"},
        {"match x:\n    case [a, *b, *c]:\n        pass\n",
         "SyntaxError: multiple starred names in sequence pattern @ 2:18"},
        {"match x:\n    case [a] | [b]:\n        pass\n",
         "SyntaxError: alternative patterns bind different names @ 2:10"},
        {"match x:\n    case Point(x=1, 2):\n        pass\n",
         "SyntaxError: positional patterns follow keyword patterns @ 2:21"},
        {"type X = int\n", "SyntaxError: type alias statements are not supported @ 1:1"},
    };
    check_errors(cases, sizeof cases / sizeof cases[0]);
}

TEST(CompilerErrors, ErrorObjectCarriesTheRange) {
    Ref fn(TalUnicode_FromString("prog.tv"));
    // Called directly because compile_error gives back text, while this test needs the exception
    // object.
    Ref co(_TalCompile_Source("a = 1\nb = (x y)\n", fn.get(), Tal_file_input, nullptr, 0));
    ASSERT_FALSE(co);
    // Has to precede the next call, which takes the exception away from the error indicator.
    ASSERT_TRUE(TalErr_ExceptionMatches(TalExc_SyntaxError));
    Ref exc(TalErr_GetRaisedException());
    // The temporary Ref lives until the end of the full expression, so the attribute is still held
    // while Repr reads it.
    auto attr = [&](const char *name) { return Repr(Ref(TalObject_GetAttrString(exc.get(), name)).get()); };
    EXPECT_EQ(attr("msg"), "'invalid syntax. Perhaps you forgot a comma?'");
    EXPECT_EQ(attr("filename"), "'prog.tv'");
    EXPECT_EQ(attr("lineno"), "2");
    EXPECT_EQ(attr("offset"), "6");
    EXPECT_EQ(attr("end_lineno"), "2");
    // The end is exclusive: x is at column 6 and y at column 8, so the range ends at 9.
    EXPECT_EQ(attr("end_offset"), "9");
    EXPECT_EQ(attr("text"), "'b = (x y)\\n'");
}

// Sources that follow the grammar but break a rule of scope, context or meaning. A function body
// starts a new loop context, so the break inside f is outside a loop although a while surrounds
// the def. Where a declaration comes too late, the position is that of the declaration and not of
// the earlier use.
TEST(CompilerErrors, SymbolTableAndCompiler) {
    const ErrorCase cases[] = {
        {"return 1\n", "SyntaxError: 'return' outside function @ 1:1"},
        {"class C:\n    return\n", "SyntaxError: 'return' outside function @ 2:5"},
        {"while x:\n    def f():\n        break\n", "SyntaxError: 'break' outside loop @ 3:9"},
        {"continue\n", "SyntaxError: 'continue' not properly in loop @ 1:1"},
        {"yield 1\n", "SyntaxError: 'yield' outside function @ 1:1"},
        {"await x\n", "SyntaxError: 'await' outside function @ 1:1"},
        {"def f():\n    await x\n", "SyntaxError: 'await' outside async function @ 2:5"},
        {"def f():\n    print(x)\n    global x\n",
         "SyntaxError: name 'x' is used prior to global declaration @ 3:5"},
        {"def f():\n    x = 1\n    global x\n",
         "SyntaxError: name 'x' is assigned to before global declaration @ 3:5"},
        {"def f(x):\n    global x\n", "SyntaxError: name 'x' is parameter and global @ 2:5"},
        {"def f():\n    nonlocal y\n", "SyntaxError: no binding for nonlocal 'y' found @ 2:5"},
        {"nonlocal x\n", "SyntaxError: nonlocal declaration not allowed at module level @ 1:1"},
        {"def f():\n    [(yield x) for x in y]\n", "SyntaxError: 'yield' inside list comprehension @ 2:7"},
        {"def f():\n    from m import *\n", "SyntaxError: import * only allowed at module level @ 2:5"},
        {"__debug__ = 1\n", "SyntaxError: cannot assign to __debug__ @ 1:1"},
        {"a, *b, *c = d\n", "SyntaxError: multiple starred expressions in assignment @ 1:8"},
        {"*a = b\n", "SyntaxError: starred assignment target must be in a list or tuple @ 1:1"},
        {"f(x=1, x=2)\n", "SyntaxError: keyword argument repeated: x @ 1:8"},
        {"async def f():\n    yield 1\n    return 2\n",
         "SyntaxError: 'return' with value in async generator @ 3:5"},
        {"def f():\n    async with a: pass\n", "SyntaxError: 'async with' outside async function @ 2:5"},
        {"from __future__ import braces\n", "SyntaxError: not a chance @ 1:24"},
        {"x = 1\nfrom __future__ import annotations\n",
         "SyntaxError: from __future__ imports must occur at the beginning of the file @ 2:1"},
        {"for x in y:\n    try:\n        pass\n    except* E:\n        break\n",
         "SyntaxError: 'break', 'continue' and 'return' cannot appear in an except* block @ 5:9"},
    };
    check_errors(cases, sizeof cases / sizeof cases[0]);
}

TEST(CompilerErrors, IncompleteInput) {
    // Without this flag input that stops early is reported as in the tests above; with it, an
    // interactive reader can tell that more lines may complete the statement.
    TalCompilerFlags flags = {TalCF_ALLOW_INCOMPLETE_INPUT, 0};
    Ref fn(TalUnicode_FromString("<stdin>"));
    // Three ways to stop early: a block without a body, an open bracket and an open triple-quoted
    // string.
    for (const char *src : {"if x:\n", "x = (1,\n", "s = '''abc\n"}) {
        Ref co(_TalCompile_Source(src, fn.get(), Tal_single_input, &flags, 0));
        EXPECT_FALSE(co) << src;
        EXPECT_TRUE(TalErr_ExceptionMatches(TalExc_IncompleteInputError)) << src;
        // Clears the exception so that the next round starts with no error pending.
        TalErr_Clear();
    }
    /* Errors before the end of input stay SyntaxErrors. */
    Ref co(_TalCompile_Source("x = = 1\n", fn.get(), Tal_single_input, &flags, 0));
    EXPECT_FALSE(co);
    // The second half rules out the narrower class, which a match on SyntaxError alone might not
    // do.
    EXPECT_TRUE(TalErr_ExceptionMatches(TalExc_SyntaxError) &&
                !TalErr_ExceptionMatches(TalExc_IncompleteInputError));
    TalErr_Clear();
}

}  // namespace
