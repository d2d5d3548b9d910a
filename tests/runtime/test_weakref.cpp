// Weak references: sharing of basic references, callbacks and their order
// when the referent dies, dead references, hashing, equality, repr, the
// checks on arguments, and proxies. Module objects serve as referents.
// Built as runtime_test_weakref by tests/CMakeLists.txt.
#include "support.h"

#include <string>
#include <vector>

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;
using talvo_test::Text;

namespace {

// Exercises weak references and proxies while their referent lives, as it dies and afterwards.
// Callbacks write their tag to this vector and look at the references in watched, so one
// comparison covers both the order of the calls and the state at the time. Where a referent has to
// die at a given point, the test holds it by a plain pointer and drops the last reference itself;
// a Ref would keep it alive to the end of the scope. Tests that compare the tags clear the vector
// first.
std::vector<std::string> calls;
// Borrowed pointers, filled just before a referent dies and emptied right after, so that none
// outlives its Ref.
std::vector<TalObject *> watched; /* references a callback looks at */

/* A callback is a native function bound to a tag; it records the tag and
   whether every watched reference was already dead. */
TalObject *record(TalObject *tag, TalObject *ref) {
    bool all_dead = true;
    for (TalObject *w : watched) {
        // Only 1 means dead; 0 for a live reference and -1 for an error both count against it.
        all_dead &= TalWeakref_IsDead(w) == 1;
    }
    // A reference found alive adds a suffix to the tag, which makes the comparison in the test
    // fail.
    calls.push_back(Text(tag) + (all_dead ? "" : " (live refs!)"));
    EXPECT_EQ(TalWeakref_IsDead(ref), 1);
    // This tag makes the callback fail after it was recorded, to see what becomes of the error and
    // of the callbacks still to run.
    if (Text(tag) == "raise") {
        TalErr_SetString(TalExc_ValueError, "callback failed");
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

TalMethodDef record_def = {"record", _TalCFunction_CAST(record), METH_O, nullptr};

// The tag is bound as the function's self and arrives as the first argument of record; the weak
// reference is the second. The caller owns the returned function.
TalObject *callback(const char *tag) {
    Ref t(TalUnicode_FromString(tag));
    return TalCFunction_New(&record_def, t);
}

TEST(Weakref, BasicReferencesAreShared) {
    Ref obj(TalModule_New("target"));
    Ref a(TalWeakref_NewRef(obj, nullptr));
    // None as callback means no callback, so this yields the same object as a.
    Ref b(TalWeakref_NewRef(obj, Tal_None));
    Ref cb(callback("x"));
    Ref c(TalWeakref_NewRef(obj, cb));
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), c.get());
    Ref p1(TalWeakref_NewProxy(obj, nullptr)), p2(TalWeakref_NewProxy(obj, nullptr));
    EXPECT_EQ(p1.get(), p2.get());
    // The three are the shared plain reference, the one with a callback and the shared proxy; a
    // and b count once, as do p1 and p2.
    EXPECT_EQ(_TalWeakref_GetWeakrefCount(obj), 3);
    EXPECT_TRUE(TalWeakref_CheckRefExact(a));
    EXPECT_TRUE(TalWeakref_CheckProxy(p1));
    // Calling a reference returns an owned referent, which the temporary Ref releases at the end
    // of the statement.
    EXPECT_EQ(Ref(TalObject_CallNoArgs(a)).get(), obj.get());
    EXPECT_EQ(Ref(TalObject_GetAttrString(c, "__callback__")).get(), cb.get());
}

TEST(Weakref, CallbacksRunNewestFirstAfterAllAreCleared) {
    calls.clear();
    TalObject *obj = TalModule_New("dying");
    Ref cb1(callback("first")), cb2(callback("raise")), cb3(callback("third"));
    Ref plain(TalWeakref_NewRef(obj, nullptr));
    Ref r1(TalWeakref_NewRef(obj, cb1)), r2(TalWeakref_NewRef(obj, cb2)), r3(TalWeakref_NewRef(obj, cb3));
    Ref proxy(TalWeakref_NewProxy(obj, nullptr));
    watched = {plain, r1, r2, r3, proxy};
    // All five references are dead before the first callback runs. The three callbacks then go
    // from the newest reference to the oldest.
    Tal_DECREF(obj);
    watched.clear();
    // "raise" stands in the middle, so "first" after it shows that a failing callback does not
    // stop the rest.
    EXPECT_EQ(calls, (std::vector<std::string>{"third", "raise", "first"}));
    EXPECT_EQ(TalErr_Occurred(), nullptr) << "a failing callback goes to the unraisable hook";
    for (TalObject *ref : {plain.get(), r1.get(), r3.get()}) {
        EXPECT_EQ(TalWeakref_IsDead(ref), 1);
        EXPECT_EQ(TalWeakref_GetObject(ref), Tal_None);
        EXPECT_EQ(Ref(TalObject_CallNoArgs(ref)).get(), Tal_None);
    }
    // The callback is dropped once the referent is dead, and the attribute reads as None.
    EXPECT_EQ(Ref(TalObject_GetAttrString(r1, "__callback__")).get(), Tal_None);
}

TEST(Weakref, DeadReferenceCallsBack) {
    calls.clear();
    Ref cb(callback("gone"));
    TalObject *obj = TalModule_New("short");
    Ref ref(TalWeakref_NewRef(obj, cb));
    Tal_DECREF(obj);
    EXPECT_EQ(calls, (std::vector<std::string>{"gone"}));
    /* A reference that dies first never calls back. */
    calls.clear();
    obj = TalModule_New("long");
    TalObject *early = TalWeakref_NewRef(obj, cb);
    // The reference goes while its referent is alive, which takes its callback with it.
    Tal_DECREF(early);
    Tal_DECREF(obj);
    EXPECT_TRUE(calls.empty());
}

TEST(Weakref, HashEqualityAndRepr) {
    TalObject *obj = TalModule_New("hashed");
    Ref cb(callback("h"));
    Ref a(TalWeakref_NewRef(obj, nullptr)), b(TalWeakref_NewRef(obj, cb));
    // Left unhashed until the referent is gone, to contrast with a, whose hash is taken in time.
    Ref never_hashed(TalWeakref_NewRef(obj, cb));
    // A reference hashes like its referent. This call also makes a keep the value, which the check
    // after the death depends on.
    EXPECT_EQ(TalObject_Hash(a), TalObject_Hash(obj));
    // Live references compare by their referents, so two distinct objects are equal here.
    EXPECT_EQ(TalObject_RichCompareBool(a, b, Tal_EQ), 1);
    std::string live = Repr(a);
    EXPECT_EQ(live.rfind("<weakref at 0x", 0), 0u);
    EXPECT_NE(live.find("; to 'module' at 0x"), std::string::npos) << live;

    Tal_hash_t before = TalObject_Hash(a);
    calls.clear();
    Tal_DECREF(obj);
    EXPECT_EQ(TalObject_Hash(a), before) << "the hash is kept after death";
    // With no stored hash and no referent left to ask, hashing fails.
    EXPECT_EQ(TalObject_Hash(never_hashed), -1);
    EXPECT_EQ(TakeError(), "TypeError: weak object has gone away");
    // Once dead, references are equal only to themselves.
    EXPECT_EQ(TalObject_RichCompareBool(a, b, Tal_EQ), 0);
    EXPECT_EQ(TalObject_RichCompareBool(a, a, Tal_EQ), 1);
    // The suffix is 7 characters long, so finding it at size minus 7 means the text ends with it.
    EXPECT_EQ(Repr(a).find("; dead>"), Repr(a).size() - 7);
}

TEST(Weakref, ArgumentChecks) {
    Ref five(TalLong_FromLong(5));
    EXPECT_EQ(TalWeakref_NewRef(five, nullptr), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: cannot create weak reference to 'int' object");
    EXPECT_EQ(TalWeakref_NewProxy(five, nullptr), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: cannot create weak reference to 'int' object");

    // Starts out non-null so that the check below proves a failed call resets it.
    TalObject *out = Tal_None;
    EXPECT_EQ(TalWeakref_GetRef(Tal_None, &out), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(TakeError().rfind("TypeError", 0), 0u);
    EXPECT_EQ(TalWeakref_IsDead(Tal_None), -1);
    EXPECT_EQ(TakeError().rfind("TypeError", 0), 0u);
    // Unlike the two calls above, this one answers a wrong type with SystemError, the error those
    // give for null.
    EXPECT_EQ(TalWeakref_GetObject(Tal_None), nullptr);
    EXPECT_EQ(TakeError().rfind("SystemError", 0), 0u);
    out = Tal_None;
    EXPECT_EQ(TalWeakref_GetRef(nullptr, &out), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(TakeError().rfind("SystemError", 0), 0u);
    EXPECT_EQ(TalWeakref_IsDead(nullptr), -1);
    EXPECT_EQ(TakeError().rfind("SystemError", 0), 0u);

    Ref obj(TalModule_New("t"));
    Ref ref(TalWeakref_NewRef(obj, nullptr));
    Ref arg(TalLong_FromLong(1));
    EXPECT_EQ(TalObject_CallOneArg(ref, arg), nullptr);
    EXPECT_EQ(TakeError().rfind("TypeError", 0), 0u);
    TalObject *got = nullptr;
    // A result of 1 means alive, and got is then an owned reference that must be released.
    EXPECT_EQ(TalWeakref_GetRef(ref, &got), 1);
    EXPECT_EQ(got, obj.get());
    Tal_DECREF(got);
}

// Adds its argument to itself, so a call with 3 that gets through the proxy gives 6.
TalObject *double_it(TalObject *, TalObject *arg) { return TalNumber_Add(arg, arg); }

TEST(Weakref, ProxiesForwardUntilTheReferentDies) {
    TalObject *obj = TalModule_New("proxied");
    Ref proxy(TalWeakref_NewProxy(obj, nullptr));
    EXPECT_TRUE(Tal_IS_TYPE(proxy, &_TalWeakref_ProxyType));
    EXPECT_EQ(Repr(Ref(TalObject_GetAttrString(proxy, "__name__"))), "'proxied'");
    Ref value(TalLong_FromLong(3));
    // The attribute is set through the proxy and must turn up on the referent itself.
    ASSERT_EQ(TalObject_SetAttrString(proxy, "x", value), 0);
    EXPECT_EQ(Ref(TalObject_GetAttrString(obj, "x")).get(), value.get());
    // Proxies refuse to be hashed even while the referent is alive.
    EXPECT_EQ(TalObject_Hash(proxy), -1);
    EXPECT_EQ(TakeError().rfind("TypeError", 0), 0u);
    Tal_DECREF(obj);
    EXPECT_EQ(TalObject_GetAttrString(proxy, "__name__"), nullptr);
    EXPECT_EQ(TakeError(), "ReferenceError: weakly-referenced object no longer exists");
    // The repr still works on a dead proxy, where reading an attribute raises ReferenceError.
    EXPECT_EQ(Repr(proxy).find("; dead>") != std::string::npos, true);

    static TalMethodDef def = {"double_it", _TalCFunction_CAST(double_it), METH_O, nullptr};
    Ref func(TalCFunction_New(&def, nullptr));
    Ref callable(TalWeakref_NewProxy(func, nullptr));
    // A callable referent gets a proxy type of its own, one that can be called.
    EXPECT_TRUE(Tal_IS_TYPE(callable, &_TalWeakref_CallableProxyType));
    EXPECT_EQ(Repr(Ref(TalObject_CallOneArg(callable, value))), "6");
}

// Instances of a heap type hold a reference to their type, so the collector has to be shown it.
int managed_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(self));
    return 0;
}

/* A type whose weak-reference list is kept by the runtime in front of the
   object rather than in a field of its own. */
TEST(Weakref, ManagedListOfAHeapType) {
    static TalType_Slot slots[] = {{Tal_tp_traverse, (void *)managed_traverse}, {0, nullptr}};
    // The size is that of a bare object, which leaves no field for a weak-reference list. The
    // garbage-collection flag is why the type supplies a traverse function.
    static TalType_Spec spec = {"weaktest.Managed", (int)sizeof(TalObject), 0,
                                Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_MANAGED_WEAKREF | Tal_TPFLAGS_HAVE_GC, slots};
    Ref type(TalType_FromSpec(&spec));
    ASSERT_TRUE(type) << TakeError();
    TalObject *obj = TalObject_CallNoArgs(type);
    ASSERT_NE(obj, nullptr) << TakeError();
    calls.clear();
    Ref cb(callback("managed"));
    Ref ref(TalWeakref_NewRef(obj, cb));
    ASSERT_TRUE(ref) << TakeError();
    EXPECT_EQ(_TalWeakref_GetWeakrefCount(obj), 1);
    Tal_DECREF(obj);
    EXPECT_EQ(calls, (std::vector<std::string>{"managed"}));
    EXPECT_EQ(TalWeakref_IsDead(ref), 1);
}

}  // namespace
