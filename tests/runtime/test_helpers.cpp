/* Tests of the small native services: case-blind comparison, snprintf
   ending its text, path normalisation, bit counts, the thread state and
   thread id, weak references cleared without callbacks and the
   reference-count questions, the edit cost between names and freezing a
   type. Built as runtime_test_helpers. */
#include "support.h"

#include <pthread.h>

#include <memory>

using talvo_test::Ref;
using talvo_test::TakeError;

namespace {

// Checks unrelated services one test at a time, mostly by running a table of inputs against
// expected results. The tests on weak references and type freezing first run a short script in a
// new globals dict, then fetch the objects it made and work on them from C. Those fetched pointers
// are borrowed, so globals has to outlive their use.
TEST(Helpers, CaseBlindCompare) {
    EXPECT_EQ(TalOS_mystricmp("Hello", "hELLO"), 0);
    EXPECT_LT(TalOS_mystricmp("abc", "ABD"), 0);
    EXPECT_GT(TalOS_mystricmp("abcd", "ABC"), 0);
    // The first six characters differ only in case; a limit of 8 reaches the final 'a' and 'b'. A
    // limit past both ends, as in the next check, stops at the terminators.
    EXPECT_EQ(TalOS_mystrnicmp("PREfix-a", "prefix-b", 6), 0);
    EXPECT_NE(TalOS_mystrnicmp("PREfix-a", "prefix-b", 8), 0);
    EXPECT_EQ(TalOS_mystrnicmp("ab", "AB", 10), 0);
}

TEST(Helpers, SnprintfAlwaysEnds) {
    char buf[5];
    // The result is the length of the full text, 7 for "42-long", although only four characters
    // and the terminator fit. A result of at least the buffer size therefore means the text was
    // cut.
    EXPECT_EQ(TalOS_snprintf(buf, sizeof buf, "%d-%s", 42, "long"), 7);
    EXPECT_STREQ(buf, "42-l");
    EXPECT_EQ(TalOS_snprintf(buf, sizeof buf, "%s", "ok"), 2);
    EXPECT_STREQ(buf, "ok");
}

TEST(Helpers, Normpath) {
    const struct {
        const wchar_t *in, *out;
    } cases[] = {
        {L"/a//b/./c/", L"/a/b/c"}, {L"a/b/../c", L"a/c"},   {L"../x/..", L".."},
        {L"/../a", L"/a"},          {L"./", L"."},           {L"a/b/../../..", L".."},
        {L"/a/b/../../..", L"/"},   {L"x/../../y", L"../y"}, {L"//a/../b", L"//b"},
        {L"///a//", L"/a"},         {L"//", L"//"},          {L"", L""},
    };
    // A ".." removes the name before it: in "x/../../y" the first cancels x and the second, with
    // nothing left to cancel, stays. At the root such a ".." is dropped. Exactly two leading
    // slashes are kept, while three become one.
    for (const auto &c : cases) {
        wchar_t buf[64];
        // Literals cannot be written to, so each path is copied first. The length -1 stands for
        // text up to its terminator.
        wcscpy(buf, c.in);
        EXPECT_STREQ(_Tal_normpath(buf, -1), c.out) << c.in;
    }
    /* The result is written in place: an empty path, in a buffer of
       exactly its size, stays empty. */
    std::unique_ptr<wchar_t[]> tight(new wchar_t[1]{L'\0'});
    EXPECT_STREQ(_Tal_normpath(tight.get(), 0), L"");
}

TEST(Helpers, BitsThreadsAndReferences) {
    const struct {
        unsigned long x;
        int pop, len;
    } bits[] = {{0, 0, 0}, {1, 1, 1}, {0xff, 8, 8}, {0x80000000UL, 1, 32}, {0xffffffffUL, 32, 32}};
    for (const auto &b : bits) {
        EXPECT_EQ(_Tal_popcount32((uint32_t)b.x), b.pop);
        EXPECT_EQ(_Tal_bit_length(b.x), b.len);
    }
    // Expects a 64-bit unsigned long.
    EXPECT_EQ(_Tal_bit_length(~0UL), 64);
    EXPECT_EQ(TalThreadState_GET(), TalThreadState_Get());
    EXPECT_EQ(TalThread_get_thread_ident_ex(), (unsigned long long)pthread_self());

    Ref fresh(TalList_New(0));
    EXPECT_EQ(TalUnstable_Object_IsUniquelyReferenced(fresh), 1);
    EXPECT_EQ(TalUnstable_Object_IsUniqueReferencedTemporary(fresh), 1);
    // The second reference to the same list is enough to turn the answer from 1 to 0.
    Ref second(Tal_NewRef(fresh.get()));
    EXPECT_EQ(TalUnstable_Object_IsUniquelyReferenced(fresh), 0);
    EXPECT_EQ(TalUnstable_Object_EnableDeferredRefcount(fresh), 0);
}

TEST(Helpers, WeakRefsClearedWithoutCallbacks) {
    Ref globals(TalDict_New());
    TalDict_SetItemString(globals, "__builtins__", TalEval_GetBuiltins());
    Ref code(Tal_CompileString("class C: pass\nobj = C()\ncalls = []\n", "<w>", Tal_file_input));
    Ref r(TalEval_EvalCode(code, globals, globals));
    ASSERT_TRUE(r) << TakeError();
    TalObject *obj = TalDict_GetItemString(globals, "obj");
    TalObject *calls = TalDict_GetItemString(globals, "calls");
    // The append method serves as the callback, so if it ran, calls would no longer be empty.
    Ref append(TalObject_GetAttrString(calls, "append"));
    Ref ref(TalWeakref_NewRef(obj, append));
    ASSERT_TRUE(ref) << TakeError();
    TalUnstable_Object_ClearWeakRefsNoCallbacks(obj);
    // Calling a weak reference gives its target or None. globals still holds obj, so None shows
    // that the reference was cleared and not that the object died.
    Ref target(TalObject_CallNoArgs(ref));
    EXPECT_EQ(target.get(), Tal_None);
    EXPECT_EQ(TalList_GET_SIZE(calls), 0);
}

TEST(Helpers, EditCost) {
    const struct {
        const char *a, *b;
        Tal_ssize_t cost;
    } pairs[] = {
        {"", "", 0},
        {"", "a", 2},
        {"a", "A", 1},
        {"Apple", "Aple", 2},
        {"Banana", "B@n@n@", 6},
        {"Cherry", "Cherry!", 2},
        {"---0---", "------", 2},
        {"abc", "y", 6},
        {"aa", "bb", 4},
        {"aaaaa", "AAAAA", 5},
        {"wxyz", "wXyZ", 2},
        {"wxyz", "wXyZ123", 8},
        {"Talvo", "Java", 6},
        {"Java", "C#", 8},
        {"AbstractFoobarManager", "abstract_foobar_manager", 7},
        {"TalCore", "TalTal", 8},
        {"TalCore", "taltal", 9},
        {"AttributeError", "AttributeErrop", 2},
        {"AttributeError", "AttributeErrorTests", 10},
    };
    // Adding, removing or replacing a character costs 2 and changing only its case costs 1. "wxyz"
    // to "wXyZ123" is two case changes and three additions, 2 + 6 = 8.
    for (const auto &p : pairs) {
        Ref a(TalUnicode_FromString(p.a)), b(TalUnicode_FromString(p.b));
        Tal_ssize_t cost = _Tal_UTF8_Edit_Cost(a, b, -1);
        EXPECT_EQ(cost, p.cost) << p.a << " -> " << p.b;
        // Tries limits below the true cost, where the result need only exceed the limit. A cost of
        // 9 gives the limits 4, 2, 1 and 0; a cost of 0 skips the loop.
        for (Tal_ssize_t t = cost; t > 0;) {
            t /= 2;
            EXPECT_GT(_Tal_UTF8_Edit_Cost(a, b, t), t) << p.a;
        }
        // The added 1 keeps the limit above the cost even when the cost is 0, so the exact cost
        // must come back.
        EXPECT_EQ(_Tal_UTF8_Edit_Cost(a, b, 2 * cost + 1), cost) << p.a;
    }
    Ref text(TalUnicode_FromString("x")), number(TalLong_FromLong(1));
    EXPECT_EQ(_Tal_UTF8_Edit_Cost(text, number, -1), -1);
    EXPECT_NE(TakeError(), "");
}

TEST(Helpers, FreezeType) {
    Ref globals(TalDict_New());
    TalDict_SetItemString(globals, "__builtins__", TalEval_GetBuiltins());
    Ref code(Tal_CompileString("class Base: pass\nclass Sub(Base): pass\n", "<f>", Tal_file_input));
    Ref r(TalEval_EvalCode(code, globals, globals));
    ASSERT_TRUE(r) << TakeError();
    TalObject *base = TalDict_GetItemString(globals, "Base");
    TalObject *sub = TalDict_GetItemString(globals, "Sub");
    Ref one(TalLong_FromLong(1));
    EXPECT_EQ(TalType_Freeze((TalTypeObject *)sub), -1); /* its base is still mutable */
    EXPECT_NE(TakeError().find("TypeError"), std::string::npos);
    // Bases must be frozen first. Once this succeeds, the same call on Sub that failed above goes
    // through.
    ASSERT_EQ(TalType_Freeze((TalTypeObject *)base), 0);
    EXPECT_EQ(TalObject_SetAttrString(base, "x", one), -1);
    EXPECT_NE(TakeError().find("TypeError"), std::string::npos);
    ASSERT_EQ(TalType_Freeze((TalTypeObject *)sub), 0);
    EXPECT_EQ(TalObject_SetAttrString(sub, "x", one), -1);
    // Clears the error raised by the last assignment so that none stays pending after the test.
    TakeError();
}
}  // namespace
