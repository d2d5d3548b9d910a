// Warnings: the filter actions, the default filters, registries of shown
// warnings, the printed text and the _warnings module.
#include "support.h"

#include <cstdio>
#include <unistd.h>
#include <vector>

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;
using talvo_test::Text;

namespace {

// Drives the runtime's warning machinery through its native calls and through the _warnings
// module. A fixture saves the filter state and installs a recorder, so that a warning due to be
// shown lands in a vector instead of on stderr. The tests add filters, issue warnings, and compare
// the return value, the pending error and the vector. A result of 0 covers both shown and ignored
// warnings, while -1 means the warning became an exception, which TakeError has to collect before
// the next call.
struct Shown {
    std::string category, text, filename;
    int lineno;
};

// The data pointer is the fixture's shown_, handed over in SetUp. The strings are copied into the
// record, so it stays readable after the message object is gone. Returning 0 lets the warning call
// itself succeed.
int Record(TalObject *message, TalObject *category, TalObject *filename, int lineno, void *data) {
    auto *seen = static_cast<std::vector<Shown> *>(data);
    Ref text(TalObject_Str(message));
    seen->push_back({_TalType_Name((TalTypeObject *)category), Text(text), Text(filename), lineno});
    return 0;
}

// Each test starts from the default filters and records what is shown.
class Warnings : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = _TalWarnings_SaveState();
        ASSERT_NE(saved_, nullptr) << TakeError();
        _TalWarnings_SetRecorder(Record, &shown_);
    }
    // The recorder goes first because it holds the address of shown_, which dies with the fixture.
    // Restoring the state then keeps the filters a test added from reaching the next test.
    void TearDown() override {
        _TalWarnings_SetRecorder(nullptr, nullptr);
        EXPECT_EQ(_TalWarnings_RestoreState(saved_), 0) << TakeError();
    }
    // Kept in order of arrival, so tests can index it after checking its size.
    std::vector<Shown> shown_;

private:
    TalObject *saved_ = nullptr;
};

// No filter is removed between cases, so the seven pile up for the same category; the expected
// counts hold because the newest filter is matched first.
TEST_F(Warnings, FilterActions) {
    struct Case {
        const char *action;
        // How many records two identical warnings leave behind.
        int shown;
        // The return value expected from both calls.
        int result;
    } cases[] = {
        {"ignore", 0, 0}, {"always", 2, 0}, {"all", 2, 0},    {"default", 1, 0},
        {"module", 1, 0}, {"once", 1, 0},   {"error", 0, -1},
    };
    int n = 0;
    for (const Case &c : cases) {
        shown_.clear();
        ASSERT_EQ(_TalWarnings_AddFilter(c.action, nullptr, TalExc_UserWarning, nullptr, 0, 0), 0);
        // A text of its own per case, so that earlier cases' registries do
        // not interfere.
        std::string text = std::string("case ") + std::to_string(n++);
        // The second pass repeats text, category and place. "always" and "all" record it again
        // (2), "default", "module" and "once" stay silent (1), and "error" raises both times and
        // records nothing (0).
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(TalErr_WarnEx(TalExc_UserWarning, text.c_str(), 1), c.result) << c.action;
            if (c.result < 0) {
                EXPECT_EQ(TakeError(), "UserWarning: " + text);
            }
        }
        EXPECT_EQ((int)shown_.size(), c.shown) << c.action;
    }
}

TEST_F(Warnings, RecordedLocationWithoutAFrame) {
    // Null text, category and module and a line of 0 put no limit on the filter, so it covers both
    // warnings below.
    ASSERT_EQ(_TalWarnings_AddFilter("always", nullptr, nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(TalErr_WarnFormat(TalExc_RuntimeWarning, 1, "value %d", 3), 0);
    EXPECT_EQ(TalErr_WarnEx(nullptr, "no category", 1), 0);
    ASSERT_EQ(shown_.size(), 2u);
    EXPECT_EQ(shown_[0].category, "RuntimeWarning");
    EXPECT_EQ(shown_[0].text, "value 3");
    EXPECT_EQ(shown_[0].filename, "sys");
    EXPECT_EQ(shown_[0].lineno, 1);
    EXPECT_EQ(shown_[1].category, "RuntimeWarning");
}

TEST_F(Warnings, DeprecationIgnoredByDefaultAndRaisedAsError) {
    EXPECT_EQ(TalErr_WarnEx(TalExc_DeprecationWarning, "old call form", 1), 0);
    EXPECT_EQ(TalErr_WarnEx(TalExc_PendingDeprecationWarning, "soon old", 1), 0);
    // Both calls returned 0 although nothing was recorded: being ignored counts as success.
    EXPECT_TRUE(shown_.empty());
    // Shown for code run as __main__ ...
    EXPECT_EQ(TalErr_WarnExplicit(TalExc_DeprecationWarning, "in main", "prog.tv", 3, "__main__", nullptr), 0);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].filename, "prog.tv");
    EXPECT_EQ(shown_[0].lineno, 3);
    // ... and an error once warnings are turned into errors.
    ASSERT_EQ(_TalWarnings_AddFilter("error", nullptr, TalExc_DeprecationWarning, nullptr, 0, 0), 0);
    // This is the same call that was ignored at the top of the test; the added filter now wins
    // over the default one.
    EXPECT_EQ(TalErr_WarnEx(TalExc_DeprecationWarning, "old call form", 1), -1);
    EXPECT_EQ(TalErr_Occurred(), TalExc_DeprecationWarning);
    EXPECT_EQ(TakeError(), "DeprecationWarning: old call form");
    // Other categories still follow the default action.
    EXPECT_EQ(TalErr_WarnEx(TalExc_UserWarning, "user", 1), 0);
    // One record comes from __main__ and one from the UserWarning; the raised warning left none.
    EXPECT_EQ(shown_.size(), 2u);
}

TEST_F(Warnings, FiltersMatchTextModuleAndLine) {
    // The text has to match as a whole: "exact text" raises, while "exact text!" gets past this
    // filter.
    ASSERT_EQ(_TalWarnings_AddFilter("error", "exact text", nullptr, nullptr, 0, 0), 0);
    ASSERT_EQ(_TalWarnings_AddFilter("error", nullptr, TalExc_UserWarning, "mod", 7, 0), 0);
    EXPECT_EQ(TalErr_WarnExplicit(TalExc_UserWarning, "exact text", "f.tv", 1, nullptr, nullptr), -1);
    EXPECT_EQ(TakeError(), "UserWarning: exact text");
    EXPECT_EQ(TalErr_WarnExplicit(TalExc_UserWarning, "exact text!", "f.tv", 1, nullptr, nullptr), 0);
    // With a null module the name is derived from the file name, so "mod.tv" matches the filter's
    // "mod".
    EXPECT_EQ(TalErr_WarnExplicit(TalExc_UserWarning, "t", "mod.tv", 7, nullptr, nullptr), -1);
    EXPECT_EQ(TakeError(), "UserWarning: t");
    EXPECT_EQ(TalErr_WarnExplicit(TalExc_UserWarning, "t", "mod.tv", 8, nullptr, nullptr), 0);
    EXPECT_EQ(TalErr_WarnExplicit(TalExc_UserWarning, "t", "x.tv", 7, "other", nullptr), 0);
    // The three calls that returned 0 were each shown once; the two that raised are not recorded.
    EXPECT_EQ(shown_.size(), 3u);
}

TEST_F(Warnings, RegistryIsResetWhenFiltersChange) {
    Ref registry(TalDict_New());
    Ref text(TalUnicode_FromString("once per place"));
    Ref file(TalUnicode_FromString("f.tv"));
    for (int i = 0; i < 2; i++) {
        // The first pass notes the warning in the registry, and the second finds it there and
        // stays silent.
        EXPECT_EQ(TalErr_WarnExplicitObject(TalExc_UserWarning, text, file, 5, nullptr, registry), 0);
    }
    EXPECT_EQ(shown_.size(), 1u);
    // BytesWarning has no bearing on the UserWarning used here. Changing the filters is enough to
    // make the registry's entries stale, so the next call shows the same warning again.
    ASSERT_EQ(_TalWarnings_AddFilter("default", nullptr, TalExc_BytesWarning, nullptr, 0, 1), 0);
    EXPECT_EQ(TalErr_WarnExplicitObject(TalExc_UserWarning, text, file, 5, nullptr, registry), 0);
    EXPECT_EQ(shown_.size(), 2u);
    Ref not_dict(TalLong_FromLong(1));
    EXPECT_EQ(TalErr_WarnExplicitObject(TalExc_UserWarning, text, file, 5, nullptr, not_dict), -1);
    EXPECT_EQ(TakeError(), "TypeError: 'registry' must be a dict or None");
}

TEST_F(Warnings, ResourceWarningCarriesItsSource) {
    // Needed because the default filters ignore ResourceWarning.
    ASSERT_EQ(_TalWarnings_AddFilter("always", nullptr, TalExc_ResourceWarning, nullptr, 0, 0), 0);
    Ref source(TalUnicode_FromString("the socket"));
    // The source is passed twice, once as the object the warning is about and once as the argument
    // for %R, which prints its repr with quotes. The second needs get() because a variadic call
    // does not convert a Ref to a pointer.
    EXPECT_EQ(TalErr_ResourceWarning(source, 1, "unclosed %R", source.get()), 0);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].category, "ResourceWarning");
    EXPECT_EQ(shown_[0].text, "unclosed 'the socket'");
    // An unknown action is refused when the filter is added, not later when a warning meets it.
    EXPECT_EQ(_TalWarnings_AddFilter("sometimes", nullptr, nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(TakeError(), "ValueError: invalid action: 'sometimes'");
}

TEST_F(Warnings, PrintedText) {
    // Without a recorder the warnings take the normal route and are written to stderr.
    _TalWarnings_SetRecorder(nullptr, nullptr);
    ASSERT_EQ(_TalWarnings_AddFilter("always", nullptr, nullptr, nullptr, 0, 0), 0);
    char path[] = "/tmp/talvo-warn-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The second line is indented by four spaces, but the expected output has two, so the printer
    // strips the line and applies its own indent.
    const char source[] = "first = 1\n    second_line()\n";
    ASSERT_EQ(write(fd, source, sizeof source - 1), (ssize_t)(sizeof source - 1));
    close(fd);

    // Anything still buffered for stderr must go out before descriptor 2 is swapped, or it would
    // turn up in the captured text.
    fflush(stderr);
    FILE *out = tmpfile();
    int saved = dup(2);
    dup2(fileno(out), 2);
    TalErr_WarnEx(TalExc_RuntimeWarning, "plain", 1);
    TalErr_WarnExplicit(TalExc_UserWarning, "with source", path, 2, nullptr, nullptr);
    dup2(saved, 2);
    close(saved);
    // Descriptor 2 was a duplicate of this file's descriptor and shared its offset, so the
    // position now stands after the written text.
    rewind(out);
    std::string text;
    // An int is needed for c so that EOF stays distinct from every byte value.
    for (int c; (c = fgetc(out)) != EOF;) text.push_back((char)c);
    fclose(out);
    // The file has to exist until the warning is printed, since its second line is read from
    // there.
    unlink(path);
    EXPECT_EQ(text, std::string("sys:1: RuntimeWarning: plain\n") + path +
                        ":2: UserWarning: with source\n  second_line()\n");
}

TEST_F(Warnings, WarningsModule) {
    Ref module(TalImport_ImportModule("_warnings"));
    ASSERT_TRUE(module) << TakeError();
    Ref filters(TalObject_GetAttrString(module, "filters"));
    ASSERT_TRUE(filters && TalList_Check(filters.get()));
    // Entries are tuples of action, text, category, module and line number. The last one is tried
    // last, as matching starts at index 0.
    EXPECT_EQ(Repr(TalList_GET_ITEM(filters.get(), TalList_GET_SIZE(filters.get()) - 1)),
              "('ignore', None, <class 'ResourceWarning'>, None, 0)");
    EXPECT_EQ(Text(Ref(TalObject_GetAttrString(module, "_defaultaction"))), "default");

    // Changes made through the module's list are seen natively.
    Ref item(Tal_BuildValue("(sOOOi)", "error", Tal_None, TalExc_FutureWarning, Tal_None, 0));
    // At index 0 the entry comes ahead of the default filters.
    ASSERT_EQ(TalList_Insert(filters, 0, item), 0);
    Ref mutated(TalObject_CallMethod(module, "_filters_mutated", nullptr));
    EXPECT_EQ(TalErr_WarnEx(TalExc_FutureWarning, "changes", 1), -1);
    EXPECT_EQ(TakeError(), "FutureWarning: changes");

    Ref res(TalObject_CallMethod(module, "warn", "(sO)", "from warn", TalExc_FutureWarning));
    // Where the native call returns -1, the module's function returns null with the warning set as
    // the exception.
    EXPECT_FALSE(res);
    EXPECT_EQ(TakeError(), "FutureWarning: from warn");
    Ref bad(TalObject_CallMethod(module, "warn", "(si)", "x", 1));
    EXPECT_EQ(TakeError(), "TypeError: category must be a Warning subclass, not 'int'");
    Ref ok(TalObject_CallMethod(module, "warn", "(s)", "user"));
    ASSERT_TRUE(ok) << TakeError();
    // Of the warnings issued so far only this one was shown; the earlier ones raised or were
    // rejected. With no category given it counts as a UserWarning.
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].category, "UserWarning");

    // A malformed entry is reported.
    Ref junk(TalLong_FromLong(1));
    // Being first in the list, the bad entry is met by the next warning whatever its category, and
    // the error names its index.
    ASSERT_EQ(TalList_Insert(filters, 0, junk), 0);
    EXPECT_EQ(TalErr_WarnEx(TalExc_UserWarning, "any", 1), -1);
    EXPECT_EQ(TakeError(), "ValueError: _warnings.filters item 0 isn't a 5-tuple");
}

}  // namespace
