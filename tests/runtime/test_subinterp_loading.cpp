/* The loading probes' entries in sub-interpreters: each one loads, or is
   refused by name, by what it declares about interpreters. A program of
   its own, so that its interpreters start from a clean runtime. */
#include "support.h"

#include <cstring>
#include <iterator>

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;

namespace {

/* repr() of an expression evaluated in the current interpreter's __main__. */
std::string Eval(const char *expr) {
    Ref main(TalImport_AddModuleRef("__main__"));
    if (!main) return "<no main: " + TakeError() + ">";
    TalObject *d = TalModule_GetDict(main);
    Ref r(TalRun_StringFlags(expr, Tal_eval_input, d, d, nullptr));
    return r ? Repr(r) : "<error: " + TakeError() + ">";
}

/* Runs statements in the current interpreter's __main__; "" or the error. */
std::string Exec(const char *code) {
    Ref main(TalImport_AddModuleRef("__main__"));
    if (!main) return TakeError();
    TalObject *d = TalModule_GetDict(main);
    Ref r(TalRun_StringFlags(code, Tal_file_input, d, d, nullptr));
    return r ? "" : TakeError();
}

const TalInterpreterConfig kIsolated = _TalInterpreterConfig_INIT;
const TalInterpreterConfig kLegacy = _TalInterpreterConfig_LEGACY_INIT;

/* Runs fn with a new thread state of interp current, then swaps back. */
template <typename F> void InInterp(TalInterpreterState *interp, F &&fn) {
    TalThreadState *ts = TalThreadState_New(interp);
    ASSERT_NE(ts, nullptr);
    TalThreadState *save = TalThreadState_Swap(ts);
    fn();
    TalThreadState_Clear(ts);
    TalThreadState_Swap(save);
    TalThreadState_Delete(ts);
}

TalInterpreterState *NewXI(TalInterpreterConfig config) {
    TalInterpreterState *interp = _TalXI_NewInterpreter(&config, nullptr, nullptr, nullptr);
    EXPECT_NE(interp, nullptr) << TakeError();
    return interp;
}

/* Loads entry from the built extension file in the current interpreter's
   __main__ as `m`, through the test support; "" or the error. */
std::string LoadEntry(const char *file, const char *entry) {
    std::string code = "import sys\nfrom test import support\nbefore = set(sys.modules)\nm = None\n"
                       "m = support.load_extension('";
    code += entry;
    code += "', support.extension_path('";
    code += file;
    code += "'))";
    return Exec(code.c_str());
}
}  // namespace

TEST(SubInterpLoading, ProbesLoadByWhatTheyDeclare) {
    /* The probes' slot-3 values: per-interpreter lock (the control), not
       supported, shared lock only, and no slot (shared lock only). */
    struct Entry {
        const char *file;
        const char *name;
        const char *doc;
    } const entries[] = {
        {"_stageprobe", "_stageprobe", "Test module main"},
        {"_stageprobe", "_test_non_isolated", "Test module _test_non_isolated"},
        {"_stageprobe", "_test_shared_gil_only", "Test module _test_shared_gil_only"},
        {"_stageprobe", "_test_no_multiple_interpreter_slot", "Test module _test_no_multiple_interpreter_slot"},
        {"_multiloadprobe", "_multiloadprobe", "_multiloadprobe doc"},
        {"_multiloadprobe", "_multiloadprobe_foo", "_multiloadprobe_foo doc"},
        {"_multiloadprobe", "_multiloadprobe_bar", "_multiloadprobe_bar doc"},
    };
    /* Per interpreter kind, one letter per entry: L loads, R is refused. */
    struct Case {
        const char *label;
        TalInterpreterConfig config;
        const char *loads;
    } const cases[] = {
        {"own lock", kIsolated, "LRRRRRR"},
        {"shared lock, checked", {0, 0, 0, 1, 0, 1, TalInterpreterConfig_SHARED_LOCK}, "LRLLRRR"},
        {"legacy", kLegacy, "LLLLLLL"},
    };
    for (const Case &c : cases) {
        TalInterpreterState *sub = NewXI(c.config);
        InInterp(sub, [&] {
            for (size_t i = 0; i < std::size(entries); i++) {
                const Entry &e = entries[i];
                SCOPED_TRACE(std::string(c.label) + ": " + e.name);
                std::string error = LoadEntry(e.file, e.name);
                if (c.loads[i] == 'L') {
                    ASSERT_EQ(error, "");
                    EXPECT_EQ(Eval("m.__name__, m.__doc__"), "('" + std::string(e.name) + "', '" + e.doc + "')");
                    if (strcmp(e.file, "_stageprobe") == 0) {
                        EXPECT_EQ(Eval("m.foo(1, 2), m.int_const"), "(3, 1969)");
                    }
                } else {
                    EXPECT_EQ(error, "ImportError: module " + std::string(e.name) +
                                         " does not support loading in subinterpreters");
                    EXPECT_EQ(Eval("m"), "None");
                    /* Refused again, not half-made from the first try. */
                    EXPECT_EQ(LoadEntry(e.file, e.name), error);
                }
                EXPECT_EQ(Eval("set(sys.modules) - before"), "set()");
                EXPECT_EQ(Exec("del m"), "");
            }
        });
        _TalXI_EndInterpreter(sub, nullptr, nullptr);
    }
}
