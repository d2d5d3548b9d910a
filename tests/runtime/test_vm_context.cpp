/* Tests of context variables: the persistent map under them (sharing,
   colliding hashes, deletion), contexts entered and left, variables and
   their tokens, and the _contextvars module. Built as
   runtime_test_vm_context. */
#include "support.h"

#include <vector>

// Exercises a persistent map on its own, then context variables through the native functions, and
// last through the objects of the imported module. Map operations return a new map, so the first
// test keeps older versions and checks that they did not change. The variable tests share the
// thread's current context, so each successful enter needs its exit before the outer values can be
// seen again. Expected failures are followed by TakeError(), which also clears the way for the
// next call.
extern "C" TalObject *_TalContext_NewHamtForTests(void);

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;

namespace {

// Both optional arguments are passed on in every call, but the format decides how many are read; a
// null format calls the method without arguments.
Ref call(TalObject *obj, const char *method, const char *format, TalObject *a = nullptr, TalObject *b = nullptr) {
    return Ref(TalObject_CallMethod(obj, method, format, a, b));
}

// Returns a new reference, which the callers wrap in a Ref.
TalObject *key(long long v) { return TalLong_FromLongLong(v); }

TEST(Hamt, PersistentMapWithCollisions) {
    Ref empty(_TalContext_NewHamtForTests());
    ASSERT_TRUE(empty) << TakeError();
    /* Keys v and v + 2**32 have the same 32-bit hash. */
    std::vector<long long> keys;
    // Gives 600 small keys and 200 colliding partners, 800 in all, each partner directly after its
    // small key.
    for (long long i = 0; i < 600; i++) {
        keys.push_back(i);
        if (i % 3 == 0) keys.push_back(i + (1LL << 32));
    }
    Ref map(Tal_NewRef(empty));
    Ref half;
    for (size_t i = 0; i < keys.size(); i++) {
        Ref k(key(keys[i])), v(key(keys[i] * 2));
        map = call(map, "set", "OO", k, v);
        ASSERT_TRUE(map) << TakeError();
        // Keeps the version that holds the first 400 keys, to be checked after the other 400 have
        // gone into later versions.
        if (i + 1 == keys.size() / 2) half.reset(Tal_NewRef(map));
    }
    EXPECT_EQ(TalObject_Length(map), (Tal_ssize_t)keys.size());
    EXPECT_EQ(TalObject_Length(half), (Tal_ssize_t)(keys.size() / 2));
    EXPECT_EQ(TalObject_Length(empty), 0);
    // Values differ within a colliding pair, so a lookup that confused the two keys would return
    // the wrong number.
    for (long long k : keys) {
        Ref kk(key(k));
        Ref v(TalObject_GetItem(map, kk));
        ASSERT_TRUE(v) << TakeError();
        EXPECT_EQ(TalLong_AsLongLong(v), k * 2);
    }
    /* Deleting every other key, collisions included. */
    Ref smaller(Tal_NewRef(map));
    // The order is 0, 2**32, 1, 2, 3, 3 + 2**32 and so on, so even positions hold the small key of
    // each pair. Each collision thus loses one key and must keep the other.
    for (size_t i = 0; i < keys.size(); i += 2) {
        Ref k(key(keys[i]));
        smaller = call(smaller, "delete", "O", k);
        ASSERT_TRUE(smaller) << TakeError();
    }
    EXPECT_EQ(TalObject_Length(smaller), (Tal_ssize_t)(keys.size() / 2));
    for (size_t i = 0; i < keys.size(); i++) {
        Ref k(key(keys[i]));
        EXPECT_EQ(TalSequence_Contains(smaller, k), i % 2 == 1 ? 1 : 0) << keys[i];
        // The larger map must still hold the deleted keys.
        EXPECT_EQ(TalSequence_Contains(map, k), 1);
    }
    Ref missing(key(-1));
    EXPECT_FALSE(call(smaller, "delete", "O", missing));
    EXPECT_EQ(TakeError(), "KeyError: -1");
    Ref items(TalSequence_List(Ref(call(smaller, "items", nullptr))));
    EXPECT_EQ(TalObject_Length(items), (Tal_ssize_t)(keys.size() / 2));

    /* Equal contents built in another order compare equal. */
    Ref other(Tal_NewRef(empty));
    // Inserts the odd positions from the last to the first, the same 400 keys that survived in
    // smaller. The test i-- > 0 lets the unsigned index reach 0 without wrapping inside the body.
    for (size_t i = keys.size(); i-- > 0;) {
        if (i % 2 == 0) continue;
        Ref k(key(keys[i])), v(key(keys[i] * 2));
        other = call(other, "set", "OO", k, v);
    }
    EXPECT_EQ(TalObject_RichCompareBool(other, smaller, Tal_EQ), 1);
    EXPECT_EQ(TalObject_RichCompareBool(other, map, Tal_EQ), 0);
}

TEST(ContextVars, SetGetResetAcrossContexts) {
    Ref zero(TalLong_FromLong(0)), one(TalLong_FromLong(1)), five(TalLong_FromLong(5));
    Ref var(TalContextVar_New("v", zero));
    ASSERT_TRUE(var) << TakeError();
    TalObject *value = nullptr;
    // Nothing is set yet, so the variable's own default answers. The value comes back as an owned
    // reference, which the Ref on the next line releases.
    ASSERT_EQ(TalContextVar_Get(var, nullptr, &value), 0);
    EXPECT_EQ(Repr(Ref(value)), "0");
    Ref token(TalContextVar_Set(var, one));
    ASSERT_TRUE(token) << TakeError();
    ASSERT_EQ(TalContextVar_Get(var, nullptr, &value), 0);
    EXPECT_EQ(Repr(Ref(value)), "1");

    /* A fresh context does not see the value; leaving it restores it. */
    Ref fresh(TalContext_New());
    ASSERT_EQ(TalContext_Enter(fresh), 0);
    ASSERT_EQ(TalContextVar_Get(var, nullptr, &value), 0);
    EXPECT_EQ(Repr(Ref(value)), "0");
    Ref inner(TalContextVar_Set(var, five));
    // A context that is already entered cannot be entered again.
    EXPECT_EQ(TalContext_Enter(fresh), -1);
    EXPECT_EQ(TakeError().rfind("RuntimeError: cannot enter context: ", 0), 0u);
    /* The outer token belongs to the outer context. */
    EXPECT_EQ(TalContextVar_Reset(var, token), -1);
    EXPECT_EQ(TakeError().find("was created in a different Context") != std::string::npos, true);
    ASSERT_EQ(TalContext_Exit(fresh), 0);
    ASSERT_EQ(TalContextVar_Get(var, nullptr, &value), 0);
    EXPECT_EQ(Repr(Ref(value)), "1");
    // The binding to 5 stays in the context after it is left.
    EXPECT_EQ(TalObject_Length(fresh), 1);

    /* A copy shares the values until one side changes. */
    Ref copy(TalContext_CopyCurrent());
    // The failed reset in the other context did not use up the token, so it works here.
    ASSERT_EQ(TalContextVar_Reset(var, token), 0);
    ASSERT_EQ(TalContextVar_Get(var, nullptr, &value), 0);
    EXPECT_EQ(Repr(Ref(value)), "0");
    Ref in_copy(TalObject_GetItem(copy, var));
    EXPECT_EQ(Repr(in_copy), "1");
    EXPECT_EQ(TalContextVar_Reset(var, token), -1);
    EXPECT_EQ(TakeError().find("has already been used once") != std::string::npos, true);
    // The token recorded that the variable had no value before the set; the default 0 does not
    // count as one.
    Ref old(TalObject_GetAttrString(token, "old_value"));
    EXPECT_EQ(Repr(old), "<Token.MISSING>");
}

TEST(ContextVars, ModuleAndRunInContext) {
    Ref mod(TalImport_ImportModule("_contextvars"));
    ASSERT_TRUE(mod) << TakeError();
    Ref cls(TalObject_GetAttrString(mod, "ContextVar"));
    Ref var(TalObject_CallFunction(cls, "s", "name"));
    ASSERT_TRUE(var) << TakeError();
    EXPECT_FALSE(call(var, "get", nullptr));
    // The message goes on with an address that differs between runs, so only its start is
    // compared.
    EXPECT_EQ(TakeError().rfind("LookupError: <ContextVar name='name' at ", 0), 0u);
    Ref ctx(TalObject_CallMethod(mod, "copy_context", nullptr));
    ASSERT_TRUE(ctx) << TakeError();
    Ref set(TalObject_GetAttrString(var, "set"));
    Ref seven(TalLong_FromLong(7));
    // Runs set(7) with ctx as the current context.
    Ref tok(TalObject_CallMethod(ctx, "run", "OO", set.get(), seven.get()));
    ASSERT_TRUE(tok) << TakeError();
    /* The value went into ctx only. */
    EXPECT_FALSE(call(var, "get", nullptr));
    // Drops the expected LookupError so that it is not pending in the next call.
    TakeError();
    EXPECT_EQ(Repr(Ref(TalObject_GetItem(ctx, var))), "7");
    EXPECT_FALSE(Ref(TalObject_CallFunction(cls, "i", 3)));
    EXPECT_EQ(TakeError(), "TypeError: context variable name must be a str");
}

}  // namespace
