/* Tests of the configuration options: values against sys, the names,
   the errors of unknown, read-only and non-int options, Set keeping sys
   in step, and the search for the library and module folders (cleared
   and run again, and its Talvo form). Built as runtime_test_config. */
#include "support.h"

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;

namespace {

// The same settings are read through the option functions and through sys or the int limit, and
// both routes must agree.
TEST(Config, ValuesAgreeWithSys) {
    Ref got(TalConfig_Get("verbose"));
    ASSERT_TRUE(got) << TakeError();
    Ref flags(TalObject_GetAttrString(TalImport_AddModule("sys"), "flags"));
    ASSERT_TRUE(flags) << TakeError();
    Ref verbose(TalObject_GetAttrString(flags, "verbose"));
    EXPECT_EQ(Repr(got), Repr(verbose));
    // Starting from -1 makes a call that reports success without storing a value show up in the
    // comparison below.
    int digits = -1;
    ASSERT_EQ(TalConfig_GetInt("int_max_str_digits", &digits), 0) << TakeError();
    EXPECT_EQ(digits, _TalLong_GetMaxStrDigits());
    Ref path(TalConfig_Get("module_search_paths"));
    ASSERT_TRUE(path) << TakeError();
    EXPECT_EQ(Repr(path), Repr(TalSys_GetObject("path")));
    EXPECT_NE(path.get(), TalSys_GetObject("path")); /* a copy */
    EXPECT_TRUE(TalDict_Check(TalSys_GetXOptions()));
}

TEST(Config, NamesAndDict) {
    Ref names(TalConfig_Names());
    ASSERT_TRUE(names && TalFrozenSet_CheckExact(names)) << TakeError();
    // This is a sample of the names that must exist, not the full set, so adding an option does
    // not break the test.
    for (const char *n : {"argv", "executable", "warnoptions", "xoptions", "module_search_paths",
                          "int_max_str_digits", "verbose", "optimize"}) {
        Ref s(TalUnicode_FromString(n));
        EXPECT_EQ(TalSet_Contains(names, s), 1) << n;
    }
    Ref all(_Tal_GetConfigsAsDict());
    ASSERT_TRUE(all) << TakeError();
    // The dict must hold as many entries as there are names; the sizes are compared, not the keys.
    EXPECT_EQ(TalDict_GET_SIZE(all.get()), TalSet_GET_SIZE(names.get()));
}

TEST(Config, Errors) {
    struct Case {
        const char *name;
        const char *error;
    };
    const Case get_int[] = {
        {"nope", "ValueError: unknown config option name: nope"},
        {"argv", "TypeError: config option argv is not an int"},
    };
    for (const Case &c : get_int) {
        // No initial value is needed: both calls must fail, and v is not read afterwards.
        int v;
        EXPECT_EQ(TalConfig_GetInt(c.name, &v), -1);
        EXPECT_EQ(TakeError(), c.error);
    }
    // The same int serves several options, so the differing messages come from the option:
    // read-only, unknown, or of another type.
    Ref one(TalLong_FromLong(1));
    EXPECT_EQ(TalConfig_Set("verbose", one), -1);
    EXPECT_EQ(TakeError(), "ValueError: cannot set read-only option verbose");
    EXPECT_EQ(TalConfig_Set("executable", one), -1);
    EXPECT_EQ(TakeError(), "ValueError: cannot set read-only option executable");
    EXPECT_EQ(TalConfig_Set("nope", one), -1);
    EXPECT_EQ(TakeError(), "ValueError: unknown config option name: nope");
    EXPECT_EQ(TalConfig_Set("argv", one), -1);
    EXPECT_EQ(TakeError(), "TypeError: argv must be a list, not int");
    // The value is a list, so it passes the check that argv failed above; the int inside it is
    // what gets refused.
    Ref bad(Tal_BuildValue("[i]", 3));
    EXPECT_EQ(TalConfig_Set("warnoptions", bad), -1);
    EXPECT_EQ(TakeError(), "TypeError: warnoptions must be a list of str");
    // An int is the right type here, so 1 is refused for its value. The wording is left open and
    // just the presence of an error is checked.
    EXPECT_EQ(TalConfig_Set("int_max_str_digits", one), -1);
    EXPECT_NE(TakeError(), "");
}

TEST(Config, SetKeepsSysInStep) {
    Ref argv(Tal_BuildValue("[ss]", "prog", "-x"));
    ASSERT_EQ(TalConfig_Set("argv", argv), 0) << TakeError();
    EXPECT_EQ(Repr(TalSys_GetObject("argv")), "['prog', '-x']");
    Ref x(Tal_BuildValue("{s:O}", "dev", Tal_True));
    ASSERT_EQ(TalConfig_Set("xoptions", x), 0) << TakeError();
    EXPECT_EQ(Repr(TalSys_GetXOptions()), "{'dev': True}");
    // The digit limit outlives this test, so it is saved here and put back at the end for the
    // tests that follow.
    int before = _TalLong_GetMaxStrDigits();
    Ref d(TalLong_FromLong(5000));
    ASSERT_EQ(TalConfig_Set("int_max_str_digits", d), 0) << TakeError();
    int now = 0;
    ASSERT_EQ(TalConfig_GetInt("int_max_str_digits", &now), 0);
    EXPECT_EQ(now, 5000);
    _TalLong_SetMaxStrDigits(before);
}

/* The last folder of the native-module search path, as UTF-8. */
std::string last_module_dir() {
    // The std::string result is built before this Ref releases the list, so it does not depend on
    // the UTF-8 buffer of a string that may be freed.
    Ref dirs(_TalImport_GetSearchPath());
    EXPECT_NE(dirs.get(), nullptr);
    Tal_ssize_t n = TalList_GET_SIZE(dirs.get());
    return TalUnicode_AsUTF8(TalList_GET_ITEM(dirs.get(), n - 1));
}

TEST(Config, FolderSearchStartsAgainAfterAClear) {
    std::string settled = last_module_dir();
    // The two trailing slashes must not survive into the joined folder checked below.
    setenv("TALVOHOME", "/opt/talvo-home//", 1);
    // The search has already run, so changing the environment has no effect until its result is
    // cleared.
    EXPECT_EQ(last_module_dir(), settled) << "settled once";
    _TalPathConfig_ClearGlobal();
    EXPECT_EQ(last_module_dir(), "/opt/talvo-home/lib/talvo3.14/native-modules");
    // The variable has to go before the second clear; otherwise the next search would pick up the
    // made-up home again and later tests would see it.
    unsetenv("TALVOHOME");
    _TalPathConfig_ClearGlobal();
    EXPECT_EQ(last_module_dir(), settled);
}

/* The Talvo form of the search, run over made-up folders: TALVOHOME, a
   build tree, an installed tree, and nothing found. */
TEST(Config, TalvoFormOfTheFolderSearch) {
    // The search is a code object that reads its input from globals, so it can run here against
    // invented files instead of the real disk.
    Ref code(_Tal_Get_Getpath_CodeObject());
    ASSERT_NE(code.get(), nullptr);
    ASSERT_TRUE(TalCode_Check(code.get()));
    Ref helpers(TalDict_New());
    // Code run in this dict needs the builtins, and so do the two functions defined there.
    TalDict_SetItemString(helpers, "__builtins__", TalEval_GetBuiltins());
    // The first file describes a build tree through key=value lines. The second marks an installed
    // tree by merely existing, so its list of lines is empty.
    Ref made(TalRun_String("FILES = {'/b/talvo3.14-build.txt': ['x=1', 'lib=/src/lib', 'modules=/b/mods'],\n"
                           "         '/i/lib/talvo3.14/os.tv': []}\n"
                           "def isfile(path):\n    return path in FILES\n"
                           "def readlines(path):\n    return FILES.get(path)\n",
                           Tal_file_input, helpers, helpers));
    ASSERT_NE(made.get(), nullptr);
    const struct {
        const char *home, *program, *library, *lib_dir, *module_dir;
    } cases[] = {
        {"/h/", "/b/bin/talvo", "", "/h/lib/talvo3.14", "/h/lib/talvo3.14/native-modules"},
        {nullptr, "/b/bin/talvo", "", "/src/lib", "/b/mods"},
        {nullptr, "/x/bin/talvo", "/i/lib/libtalvo3.14.so", "/i/lib/talvo3.14", "/i/lib/talvo3.14/native-modules"},
        {nullptr, "/x/bin/talvo", "", "/x/lib/talvo3.14", "/x/lib/talvo3.14/native-modules"},
    };
    // A home wins even though the program lies in the build tree /b. Without one, the build file
    // decides, then the library's folder /i/lib, and finally the program's own prefix:
    // /x/bin/talvo leads to /x/lib.
    for (const auto &c : cases) {
        // The home key must be present in both forms; a missing home is passed as None, which
        // needs the O format.
        Ref config(c.home != nullptr
                       ? Tal_BuildValue("{szszss}", "home", c.home, "program", c.program, "library", c.library)
                       : Tal_BuildValue("{sOssss}", "home", Tal_None, "program", c.program, "library", c.library));
        // A fresh copy per case keeps names set by one run out of the next. The helper functions
        // still find FILES, because their globals are the original dict.
        Ref globals(TalDict_Copy(helpers));
        TalDict_SetItemString(globals, "config", config);
        Ref result(TalEval_EvalCode(code, globals, globals));
        ASSERT_NE(result.get(), nullptr) << c.program;
        // The search returns its answer by adding lib_dir and module_dir to the config dict it was
        // given.
        EXPECT_STREQ(TalUnicode_AsUTF8(TalDict_GetItemString(config, "lib_dir")), c.lib_dir) << c.program;
        EXPECT_STREQ(TalUnicode_AsUTF8(TalDict_GetItemString(config, "module_dir")), c.module_dir) << c.program;
    }
}

}  // namespace
