// Running Talvo code from native code: TalRun_StringFlags,
// TalRun_SimpleStringFlags and TalRun_FileExFlags, executing a code object
// as a module (TalImport_ExecCodeModule*), reloading a source module
// (TalImport_ReloadModule), and importing source modules by hand. Built
// as runtime_test_main_run by tests/CMakeLists.txt.
#include "support.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;
using talvo_test::Text;

namespace {

// The "!" in front of the error text keeps a failure apart from a value whose repr has the same
// characters, so one string comparison checks both that a call succeeded and what it gave.
std::string Outcome(TalObject *r) { return r ? Repr(r) : "!" + TakeError(); }

Ref Compile(const char *source, const char *filename = "<test>") {
    Ref name(TalUnicode_FromString(filename));
    return Ref(Tal_CompileStringObject(source, name, Tal_file_input, nullptr, -1));
}

/* A folder on sys.path for source modules of the tests. */
std::string ModuleDir() {
    // Set on the first call and kept for the life of the process, so the folder is put on sys.path
    // once however many modules are written.
    static std::string dir;
    if (dir.empty()) {
        dir = testing::TempDir() + "talvo_main_run_modules";
        mkdir(dir.c_str(), 0755);
        Ref entry(TalUnicode_FromString(dir.c_str()));
        // Position 0 puts the folder ahead of the other entries, so a test module is found before
        // one of the same name elsewhere.
        EXPECT_EQ(TalList_Insert(TalSys_GetObject("path"), 0, entry), 0) << TakeError();
    }
    return dir;
}

// The stream is a temporary that is closed at the end of the statement, so the text is on disk
// before an import can look for it. Opening truncates, so a second call with the same name
// replaces the source.
void WriteModule(const std::string &name, const std::string &text) {
    std::ofstream(ModuleDir() + "/" + name + ".tv") << text;
}

}  // namespace

TEST(RunString, EvaluatesInTheGivenNamespaces) {
    Ref globals(TalDict_New());
    // One dict serves as globals and locals, so twice and base are left in it as ordinary globals
    // for the expressions below.
    Ref defined(TalRun_StringFlags("def twice(x):\n    return 2 * x\nbase = 20\n", Tal_file_input, globals,
                                   globals, nullptr));
    EXPECT_EQ(Outcome(defined), "None");
    EXPECT_TRUE(TalDict_ContainsString(globals, "__builtins__"));
    // With null locals the names are still found in globals: 2 * 20 + 2 gives 42.
    Ref value(TalRun_StringFlags("twice(base) + 2", Tal_eval_input, globals, nullptr, nullptr));
    EXPECT_EQ(Outcome(value), "42");
    Ref failed(TalRun_StringFlags("1 / 0", Tal_eval_input, globals, nullptr, nullptr));
    EXPECT_EQ(Outcome(failed), "!ZeroDivisionError: division by zero");
    Ref bad(TalRun_StringFlags("1 +", Tal_eval_input, globals, nullptr, nullptr));
    // A search limited to position 0 tests only the start of the text, which leaves the wording
    // after the error type free.
    EXPECT_EQ(Outcome(bad).rfind("!SyntaxError", 0), 0u);
}

TEST(RunString, SimpleStringRunsInMainAndReportsFailures) {
    EXPECT_EQ(TalRun_SimpleStringFlags("answer = 41 + 1", nullptr), 0);
    // The string ran in __main__, so importing that module gives access to the name it bound.
    Ref main(TalImport_ImportModule("__main__"));
    Ref answer(main ? TalObject_GetAttrString(main, "answer") : nullptr);
    EXPECT_EQ(Outcome(answer), "42");
    // Capturing has to begin before the call, because the call itself prints the traceback.
    testing::internal::CaptureStderr();
    EXPECT_EQ(TalRun_SimpleStringFlags("raise KeyError('gone')", nullptr), -1);
    std::string err = testing::internal::GetCapturedStderr();
    // The error was printed and turned into -1, so none may stay pending for the next call to trip
    // over.
    EXPECT_EQ(TalErr_Occurred(), nullptr);
    EXPECT_NE(err.find("KeyError: 'gone'"), std::string::npos) << err;
}

TEST(RunString, FileRunsUnderItsName) {
    std::string path = testing::TempDir() + "talvo_run_file.tv";
    std::ofstream(path) << "def where():\n    pass\nresult = where.__code__.co_filename\n";
    FILE *fp = fopen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    Ref globals(TalDict_New());
    // The 1 hands fp over to the call, which closes it; that is why no fclose follows.
    Ref r(TalRun_FileExFlags(fp, path.c_str(), Tal_file_input, globals, globals, 1, nullptr));
    ASSERT_TRUE(r) << TakeError();
    EXPECT_EQ(Text(TalDict_GetItemString(globals, "result")), path);
    remove(path.c_str());
}

TEST(ExecCodeModule, RegistersTheModuleAndForgetsItOnFailure) {
    Ref code = Compile("VALUE = 7\nNAME = __name__\n", "<embedded>");
    ASSERT_TRUE(code) << TakeError();
    Ref m(TalImport_ExecCodeModule("embedded_mod", code));
    ASSERT_TRUE(m) << TakeError();
    EXPECT_EQ(Outcome(Ref(TalObject_GetAttrString(m, "VALUE"))), "7");
    EXPECT_EQ(Outcome(Ref(TalObject_GetAttrString(m, "NAME"))), "'embedded_mod'");
    // No path was passed, so __file__ comes from the file name the code was compiled with.
    EXPECT_EQ(Outcome(Ref(TalObject_GetAttrString(m, "__file__"))), "'<embedded>'");
    Ref name(TalUnicode_FromString("embedded_mod"));
    Ref again(TalImport_GetModule(name));
    EXPECT_EQ(again.get(), m.get());

    Ref failing = Compile("raise RuntimeError('no')");
    // The module must be taken out of sys.modules again when its code raises, which the lookup
    // below checks.
    EXPECT_EQ(Outcome(Ref(TalImport_ExecCodeModuleEx("embedded_bad", failing, "/src/bad.tv"))),
              "!RuntimeError: no");
    Ref bad_name(TalUnicode_FromString("embedded_bad"));
    Ref gone(TalImport_GetModule(bad_name));
    EXPECT_FALSE(gone);
}

TEST(SourceImport, ImportAndReload) {
    WriteModule("reload_me", "COUNT = 1\n");
    Ref m(TalImport_ImportModule("reload_me"));
    ASSERT_TRUE(m) << TakeError();
    EXPECT_EQ(Outcome(Ref(TalObject_GetAttrString(m, "COUNT"))), "1");
    WriteModule("reload_me", "COUNT = 2\nEXTRA = True\n");
    // Reloading runs the new text in the existing module object, so m itself shows COUNT as 2 and
    // gains EXTRA.
    Ref reloaded(TalImport_ReloadModule(m));
    ASSERT_TRUE(reloaded) << TakeError();
    EXPECT_EQ(reloaded.get(), m.get());
    EXPECT_EQ(Outcome(Ref(TalObject_GetAttrString(m, "COUNT"))), "2");
    EXPECT_EQ(Outcome(Ref(TalObject_GetAttrString(m, "EXTRA"))), "True");

    EXPECT_EQ(Outcome(Ref(TalImport_ReloadModule(Tal_None))), "!TypeError: reload() argument must be a module");
    // The module object is valid but was not entered in sys.modules, so this reaches the
    // registration check and not the type check above.
    Ref stray(TalModule_New("not_registered_anywhere"));
    EXPECT_EQ(Outcome(Ref(TalImport_ReloadModule(stray))),
              "!ImportError: module not_registered_anywhere not in sys.modules");

    /* A module whose code fails is not left behind half made. */
    WriteModule("fails_on_import", "X = 1\nraise ValueError('bad module')\n");
    EXPECT_EQ(Outcome(Ref(TalImport_ImportModule("fails_on_import"))), "!ValueError: bad module");
    Ref name(TalUnicode_FromString("fails_on_import"));
    EXPECT_FALSE(Ref(TalImport_GetModule(name)));
}
