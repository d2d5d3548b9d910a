// Capsules: name checks, getters and setters, the destructor, the collector
// hooks and TalCapsule_Import over modules and attributes. Built as
// runtime_test_capsule by tests/CMakeLists.txt.
#include "support.h"

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;

namespace {

// The tests compare these addresses, not the text. Two separate arrays make it visible which
// pointer came back.
char pointer_text[] = "pointer";
char context_text[] = "context";

// Shared by the tests of this program, so a test that counts has to reset the counter first.
int destructor_calls = 0;
void *destructor_context = nullptr;

// Reads the context during destruction, which shows that the capsule can still be queried while
// its destructor runs.
void counting_destructor(TalObject *capsule) {
    destructor_calls++;
    destructor_context = TalCapsule_GetContext(capsule);
}

// The names match if both are null or both have the same text. A null on one side only is a
// mismatch, in either direction.
TEST(Capsule, NameChecks) {
    struct Case {
        const char *capsule_name, *asked;
        bool ok;
    } const cases[] = {
        {"a.b", "a.b", true},    {nullptr, nullptr, true}, {"a.b", "a.c", false},
        {"a.b", nullptr, false}, {nullptr, "a.b", false},
    };
    for (const Case &c : cases) {
        Ref capsule(TalCapsule_New(pointer_text, c.capsule_name, nullptr));
        ASSERT_TRUE(capsule);
        void *p = TalCapsule_GetPointer(capsule, c.asked);
        EXPECT_EQ(p, c.ok ? pointer_text : nullptr);
        // TakeError gives an empty text if nothing was raised, so the accepted rows also prove
        // that no error was set.
        EXPECT_EQ(TakeError(), c.ok ? "" : "ValueError: TalCapsule_GetPointer called with incorrect name");
        EXPECT_EQ(TalCapsule_IsValid(capsule, c.asked), c.ok);
    }
}

// Tries null pointers and objects that are not capsules. Each message names the function that was
// called, so the checks cannot be folded into one shared text.
TEST(Capsule, InvalidObjectsAndPointers) {
    EXPECT_EQ(TalCapsule_New(nullptr, "x", nullptr), nullptr);
    EXPECT_EQ(TakeError(), "ValueError: TalCapsule_New called with null pointer");
    Ref five(TalLong_FromLong(5));
    EXPECT_EQ(TalCapsule_GetPointer(five, nullptr), nullptr);
    EXPECT_EQ(TakeError(), "ValueError: TalCapsule_GetPointer called with invalid TalCapsule object");
    // A capsule may have a null name, so the null result alone does not show a failure; the error
    // does.
    EXPECT_EQ(TalCapsule_GetName(five), nullptr);
    EXPECT_EQ(TakeError(), "ValueError: TalCapsule_GetName called with invalid TalCapsule object");
    EXPECT_EQ(TalCapsule_SetContext(five, nullptr), -1);
    EXPECT_EQ(TakeError(), "ValueError: TalCapsule_SetContext called with invalid TalCapsule object");
    EXPECT_FALSE(TalCapsule_IsValid(five, nullptr));
    // The validity check accepts even a null object and answers no.
    EXPECT_FALSE(TalCapsule_IsValid(nullptr, nullptr));

    Ref capsule(TalCapsule_New(pointer_text, "n", nullptr));
    EXPECT_EQ(TalCapsule_SetPointer(capsule, nullptr), -1);
    EXPECT_EQ(TakeError(), "ValueError: TalCapsule_SetPointer called with null pointer");
    // The refused null left the earlier pointer in place.
    EXPECT_EQ(TalCapsule_GetPointer(capsule, "n"), pointer_text);
}

// The capsule starts with a throwaway pointer and name and no destructor, and each is then
// replaced, so the values read back can only come from the setters.
TEST(Capsule, SettersGettersAndDestructor) {
    destructor_calls = 0;
    static char other[] = "other";
    TalObject *capsule = TalCapsule_New(other, "ignored", nullptr);
    ASSERT_NE(capsule, nullptr);
    ASSERT_EQ(TalCapsule_SetPointer(capsule, pointer_text), 0);
    ASSERT_EQ(TalCapsule_SetName(capsule, "mod.api"), 0);
    ASSERT_EQ(TalCapsule_SetDestructor(capsule, counting_destructor), 0);
    ASSERT_EQ(TalCapsule_SetContext(capsule, context_text), 0);
    EXPECT_EQ(TalCapsule_GetPointer(capsule, "mod.api"), pointer_text);
    EXPECT_STREQ(TalCapsule_GetName(capsule), "mod.api");
    EXPECT_EQ(TalCapsule_GetDestructor(capsule), counting_destructor);
    EXPECT_EQ(TalCapsule_GetContext(capsule), context_text);
    std::string repr = Repr(capsule);
    EXPECT_EQ(repr.rfind("<capsule object \"mod.api\" at 0x", 0), 0u) << repr;
    // A bare pointer is used instead of a Ref so that the last reference goes exactly here and the
    // destructor's effect can be checked on the next lines.
    Tal_DECREF(capsule);
    EXPECT_EQ(destructor_calls, 1);
    EXPECT_EQ(destructor_context, context_text);

    capsule = TalCapsule_New(pointer_text, nullptr, counting_destructor);
    // A capsule without a name shows NULL, without quotes.
    EXPECT_EQ(Repr(capsule).rfind("<capsule object NULL at ", 0), 0u);
    // Setting null removes the destructor given at creation, so the count stays at the 1 from the
    // first half.
    ASSERT_EQ(TalCapsule_SetDestructor(capsule, nullptr), 0);
    Tal_DECREF(capsule);
    EXPECT_EQ(destructor_calls, 1) << "a removed destructor is not called";
}

int traverse_calls = 0;
// Counts its calls and reports no references; returning 0 lets the traversal go on.
int capsule_traverse(TalObject *, visitproc, void *) {
    traverse_calls++;
    return 0;
}
int capsule_clear(TalObject *) { return 0; }
int ignore_visit(TalObject *, void *) { return 0; }

// A capsule is not tracked by the collector until it has hooks, so setting them is what starts the
// tracking.
TEST(Capsule, CollectorHooks) {
    Ref capsule(TalCapsule_New(pointer_text, "gc", nullptr));
    EXPECT_FALSE(TalObject_GC_IsTracked(capsule));
    ASSERT_EQ(_TalCapsule_SetTraverse(capsule, capsule_traverse, capsule_clear), 0);
    EXPECT_TRUE(TalObject_GC_IsTracked(capsule));
    // Reset after the hooks are in place, so that only the direct call below is counted.
    traverse_calls = 0;
    // Calls the slot of the capsule type, which has to pass the request on to this capsule's own
    // hook.
    Tal_TYPE(capsule)->tp_traverse(capsule, ignore_visit, nullptr);
    EXPECT_EQ(traverse_calls, 1);
}

class CapsuleImport : public ::testing::Test {
protected:
    // Adds "capmod" to the imported modules, so that TalCapsule_Import can find it without a file.
    void SetUp() override {
        /* capmod.api is a capsule; capmod.inner.api is one an attribute
           further down; capmod.bad has the wrong name. */
        Ref m(TalImport_AddModuleRef("capmod"));
        // Reachable only as an attribute of capmod; it is not registered as a module itself.
        Ref inner(TalModule_New("inner"));
        Ref api(TalCapsule_New(pointer_text, "capmod.api", nullptr));
        // Uses the other pointer, so a lookup that stopped at capmod.api would be noticed.
        Ref inner_api(TalCapsule_New(context_text, "capmod.inner.api", nullptr));
        Ref bad(TalCapsule_New(pointer_text, "something.else", nullptr));
        TalObject_SetAttrString(m, "api", api);
        TalObject_SetAttrString(m, "inner", inner);
        TalObject_SetAttrString(inner, "api", inner_api);
        TalObject_SetAttrString(m, "bad", bad);
    }
};

// The dotted path serves both as the route to the capsule and as the name it must carry. For
// "capmod.inner.api" the route goes from the module to inner and on to api.
TEST_F(CapsuleImport, FollowsModulesAndAttributes) {
    EXPECT_EQ(TalCapsule_Import("capmod.api", 0), pointer_text);
    EXPECT_EQ(TalCapsule_Import("capmod.inner.api", 1), context_text);
    EXPECT_EQ(TakeError(), "");
}

TEST_F(CapsuleImport, Failures) {
    // The rows fail at different stages: a capsule with another name, a module where a capsule is
    // expected, a missing attribute that is then tried as a submodule, and a first module that
    // cannot be imported.
    struct Case {
        const char *name, *expected;
    } const cases[] = {
        {"capmod.bad", "AttributeError: TalCapsule_Import \"capmod.bad\" is not valid"},
        {"capmod", "AttributeError: TalCapsule_Import \"capmod\" is not valid"},
        {"capmod.missing", "ModuleNotFoundError: No module named 'capmod.missing'; 'capmod' is not a package"},
        {"no_capsule_module.api", "ModuleNotFoundError: No module named 'no_capsule_module'"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(TalCapsule_Import(c.name, 0), nullptr);
        EXPECT_EQ(TakeError(), c.expected) << c.name;
    }
}

}  // namespace
