/* Tests of the dict, type and code watchers: which events arrive, in what
   order and before which change, the limit of 8 per kind, bad ids, and
   failing callbacks. Built as runtime_test_watchers. */
#include "support.h"

#include <string>
#include <vector>

using talvo_test::Ref;
using talvo_test::TakeError;
using talvo_test::Text;

namespace {

// Checks the hooks by which native code can watch dicts, types and code objects. A callback is
// registered under an id and, for dicts and types, attached to single objects; the test then makes
// changes and compares the reports. The callbacks get no user data, so they report through
// globals: this vector for dicts, modified for types and two counters for code. Each test clears
// the watchers it adds, because ids are limited and check_limits expects them to start at 0.
std::vector<std::string> events;

/* Records "event:key@size", the size showing the change is still to come. */
int record_dict(TalDict_WatchEvent event, TalObject *dict, TalObject *key, TalObject *) {
    // Indexed by the event's value, so the order must follow the enumeration.
    static const char *const names[] = {"added", "modified", "deleted", "cloned", "cleared", "deallocated"};
    std::string text = names[event];
    // Events about the dict as a whole carry no key and are recorded without one, as in
    // "cleared@1".
    if (key != nullptr && TalUnicode_Check(key)) text += ":" + Text(key);
    text += "@" + std::to_string(TalDict_Size(dict));
    events.push_back(text);
    return 0;
}

// Records a bare mark; where it falls among the events shows which of two watchers ran first.
int second_dict(TalDict_WatchEvent, TalObject *, TalObject *, TalObject *) {
    events.push_back("second");
    return 0;
}

int failing_dict(TalDict_WatchEvent, TalObject *, TalObject *, TalObject *) {
    TalErr_SetString(TalExc_RuntimeError, "boom!");
    return -1;
}

// Does nothing; with the two below, it supplies one callback per signature to fill the ids in the
// limit test.
int nothing_dict(TalDict_WatchEvent, TalObject *, TalObject *, TalObject *) { return 0; }
int nothing_type(TalTypeObject *) { return 0; }
int nothing_code(TalCode_WatchEvent, TalCodeObject *) { return 0; }

// One dict serves as globals and locals, so names the source binds, such as a class, can be
// fetched from it afterwards. A failed compile returns null and leaves the error for the caller to
// report.
TalObject *run(const char *src, TalObject *globals) {
    TalDict_SetItemString(globals, "__builtins__", TalEval_GetBuiltins());
    Ref code(Tal_CompileString(src, "<watch>", Tal_file_input));
    if (!code) return nullptr;
    return TalEval_EvalCode(code, globals, globals);
}

TEST(Watchers, DictEventsInOrderBeforeTheChange) {
    events.clear();
    int w = TalDict_AddWatcher(record_dict), w2 = TalDict_AddWatcher(second_dict);
    ASSERT_GE(w, 0);
    ASSERT_EQ(w2, w + 1);
    // A plain pointer rather than a Ref, because the test itself drops the last reference to
    // provoke the deallocation event.
    TalObject *d = TalDict_New();
    Ref one(TalLong_FromLong(1)), two(TalLong_FromLong(2)), other(TalDict_New()), quiet(TalDict_New());
    ASSERT_EQ(TalDict_Watch(w, d), 0);
    ASSERT_EQ(TalDict_Watch(w, quiet), 0);
    // Watched and at once unwatched, so the item set on quiet must leave no event.
    ASSERT_EQ(TalDict_Unwatch(w, quiet), 0);
    TalDict_SetItemString(quiet, "q", one);
    TalDict_SetItemString(d, "a", one);
    TalDict_SetItemString(d, "a", two);
    TalDict_SetItemString(d, "a", two); /* same value: no event */
    TalDict_DelItemString(d, "a");
    TalDict_SetItemString(d, "b", one);
    // Removal by popitem arrives as an ordinary deletion, "deleted:b@1".
    Ref popped(TalObject_CallMethod(d, "popitem", nullptr));
    TalDict_SetItemString(other, "c", one);
    // The target is empty again by now, so the merge is reported as a single "cloned@0" instead of
    // an "added" for c.
    TalDict_Merge(d, other, 1);
    // Attached only now, so "second" appears just for the clear and the deallocation, each time
    // after the event of the watcher with the lower id.
    ASSERT_EQ(TalDict_Watch(w2, d), 0);
    TalDict_Clear(d);
    Tal_DECREF(d);
    const std::vector<std::string> want = {"added:a@0",     "modified:a@1", "deleted:a@1", "added:b@0",
                                           "deleted:b@1",   "cloned@0",     "cleared@1",   "second",
                                           "deallocated@0", "second"};
    EXPECT_EQ(events, want);
    EXPECT_EQ(TalDict_ClearWatcher(w), 0);
    EXPECT_EQ(TalDict_ClearWatcher(w2), 0);
}

// The callback sees the change before it happens but cannot stop it: the item is stored, the call
// returns 0 and no error stays pending.
TEST(Watchers, FailingCallbackIsUnraisable) {
    int w = TalDict_AddWatcher(failing_dict);
    ASSERT_GE(w, 0);
    Ref d(TalDict_New()), one(TalLong_FromLong(1));
    ASSERT_EQ(TalDict_Watch(w, d), 0);
    EXPECT_EQ(TalDict_SetItemString(d, "x", one), 0);
    EXPECT_FALSE(TalErr_Occurred());
    // The lookup result is compared by identity and not released.
    EXPECT_EQ(TalDict_GetItemString(d, "x"), one.get());
    EXPECT_EQ(TalDict_ClearWatcher(w), 0);
}

/* Eight ids per kind, then RuntimeError; bad and unset ids ValueError. */
template <typename Callback> void check_limits(int (*add)(Callback), int (*clear)(int), Callback cb) {
    std::vector<int> ids;
    for (int i = 0; i < 8; i++) {
        ids.push_back(add(cb));
        // Ids are given out from 0 upwards, which holds only while no other watcher of this kind
        // is registered.
        ASSERT_EQ(ids.back(), i) << TakeError();
    }
    EXPECT_EQ(add(cb), -1);
    EXPECT_NE(TakeError().find("RuntimeError"), std::string::npos);
    for (int id : ids) EXPECT_EQ(clear(id), 0);
    // Two of these are out of range; 3 is within it but was cleared just above, so an unset id is
    // refused in the same way.
    for (int bad : {-1, 8, 3}) {
        EXPECT_EQ(clear(bad), -1);
        EXPECT_NE(TakeError().find("ValueError"), std::string::npos) << bad;
    }
}

TEST(Watchers, EightPerKind) {
    check_limits(TalDict_AddWatcher, TalDict_ClearWatcher, nothing_dict);
    check_limits(TalType_AddWatcher, TalType_ClearWatcher, nothing_type);
    check_limits(TalCode_AddWatcher, TalCode_ClearWatcher, nothing_code);
    // A list is neither a dict nor a type, so watching it must fail even with the registered id w.
    Ref list(TalList_New(0));
    int w = TalDict_AddWatcher(nothing_dict);
    const struct {
        int (*watch)(int, TalObject *);
        int id;
    } bad[] = {{TalDict_Watch, w}, {TalType_Watch, 0}, {TalDict_Watch, w + 1}, {TalDict_Unwatch, 9}};
    for (const auto &b : bad) {
        EXPECT_EQ(b.watch(b.id, list), -1);
        EXPECT_NE(TakeError().find("ValueError"), std::string::npos);
    }
    Ref d(TalDict_New());
    // Here the object is a proper dict, so the error can only come from the id, which is not
    // registered.
    EXPECT_EQ(TalDict_Watch(w + 1, d), -1);
    EXPECT_NE(TakeError().find("No dict watcher"), std::string::npos);
    EXPECT_EQ(TalDict_ClearWatcher(w), 0);
}

// Types in the order they were reported. It is not cleared anywhere, so the sizes checked below
// are running totals.
std::vector<TalTypeObject *> modified;
int record_type(TalTypeObject *type) {
    modified.push_back(type);
    return 0;
}

TEST(Watchers, TypeReportsOncePerVersionTag) {
    Ref globals(TalDict_New());
    Ref r(run("class C: pass\n", globals));
    ASSERT_TRUE(r) << TakeError();
    TalObject *cls = TalDict_GetItemString(globals, "C");
    Ref one(TalLong_FromLong(1));
    int w = TalType_AddWatcher(record_type);
    ASSERT_GE(w, 0);
    TalObject_SetAttrString(cls, "before", one); /* not yet watched */
    ASSERT_EQ(TalType_Watch(w, cls), 0);
    // A change is reported when it invalidates the type's version tag. This write uses up the tag,
    // so the next one has nothing to invalidate.
    TalObject_SetAttrString(cls, "x", one);
    TalObject_SetAttrString(cls, "y", one); /* no tag now: no report */
    ASSERT_EQ(modified.size(), 1u);
    EXPECT_EQ((TalObject *)modified[0], cls);
    // A fresh tag makes the type reportable again, and the write to z brings the count to 2.
    TalUnstable_Type_AssignVersionTag((TalTypeObject *)cls);
    TalObject_SetAttrString(cls, "z", one);
    EXPECT_EQ(modified.size(), 2u);
    ASSERT_EQ(TalType_Unwatch(w, cls), 0);
    // The tag is renewed on purpose: with one in place, only the unwatching can explain why w goes
    // unreported.
    TalUnstable_Type_AssignVersionTag((TalTypeObject *)cls);
    TalObject_SetAttrString(cls, "w", one);
    EXPECT_EQ(modified.size(), 2u);
    EXPECT_EQ(TalType_ClearWatcher(w), 0);
    EXPECT_FALSE(TalErr_Occurred());
}

// Running totals, never reset, so the expected numbers hold because a single test registers
// count_code.
int created, destroyed;
int count_code(TalCode_WatchEvent event, TalCodeObject *) {
    (event == TalCode_EVENT_CREATE ? created : destroyed)++;
    return 0;
}

TEST(Watchers, CodeCreatedAndDestroyed) {
    int w = TalCode_AddWatcher(count_code);
    ASSERT_GE(w, 0);
    TalObject *code = Tal_CompileString("def f():\n    return 1\n", "<code>", Tal_file_input);
    ASSERT_TRUE(code) << TakeError();
    EXPECT_EQ(created, 2); /* the module and f */
    EXPECT_EQ(destroyed, 0);
    // The module's code holds the code of f, so releasing the one destroys both.
    Tal_DECREF(code);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(TalCode_ClearWatcher(w), 0);
    // Compiling makes a new code object, but the watcher is gone and the count stays at 2.
    Ref again(Tal_CompileString("1\n", "<code>", Tal_file_input));
    EXPECT_EQ(created, 2);
}

}  // namespace
