/* Tests of set and frozenset: the operations, the table layout that tools
   read, frozenset hashing, set keys looked up as frozensets, and the C
   interface. */
#include "containers_helpers.h"

#include <algorithm>

using namespace talvo_test;

namespace {

// Goes through a list because the constructor takes an iterable; duplicates in the values collapse
// there.
Ref SetOf(std::initializer_list<long> values) {
    Ref list = ListOf(values);
    return Ref(TalSet_New(list));
}

Ref FrozenOf(std::initializer_list<long> values) {
    Ref list = ListOf(values);
    return Ref(TalFrozenSet_New(list));
}

/* The ints of a set in ascending order, or the pending error. */
std::string Sorted(TalObject *set) {
    // A failed operation shows up as its error text in the comparison, so tables of cases need no
    // separate null check.
    if (set == nullptr) {
        return TakeError();
    }
    std::vector<long> v = Longs(set);
    std::sort(v.begin(), v.end());
    std::string out = "{";
    for (size_t i = 0; i < v.size(); i++) {
        // The separator goes before each item but the first: 3 and 1 give "{1, 3}", and an empty
        // set gives "{}".
        out += (i ? ", " : "") + std::to_string(v[i]);
    }
    return out + "}";
}

/* Walks the table the way an outside tool does. */
Tal_ssize_t CountLiveSlots(TalObject *set, int *dummies) {
    TalSetObject *so = (TalSetObject *)set;
    Tal_ssize_t live = 0;
    *dummies = 0;
    // mask is the number of slots less one, so the last index is included.
    for (Tal_ssize_t i = 0; i <= so->mask; i++) {
        TalObject *key = so->table[i].key;
        // A slot is in one of three states: a null key was never used, the dummy key marks a
        // removed one and carries hash -1, and other keys are live.
        if (key == _TalSet_Dummy) {
            (*dummies)++;
            EXPECT_EQ(so->table[i].hash, -1);
        } else if (key != nullptr) {
            live++;
        }
    }
    return live;
}

}  // namespace

TEST(Set, OperationsTable) {
    Ref a = SetOf({1, 2, 3, 4});
    Ref b = SetOf({3, 4, 5});
    Ref nine = ListOf({9});
    Ref four = ListOf({4});
    Ref one = ListOf({1});
    struct Case {
        Ref result;
        const char *expect;
    };
    // Methods with several arguments apply them in turn: the intersection goes {3, 4} and then
    // {4}, the difference {1, 2} and then {2}. Without arguments the result has the same keys as
    // a.
    Case cases[] = {
        {Ref(TalNumber_Or(a, b)), "{1, 2, 3, 4, 5}"},
        {Ref(TalNumber_And(a, b)), "{3, 4}"},
        {Ref(TalNumber_Subtract(a, b)), "{1, 2}"},
        {Ref(TalNumber_Xor(a, b)), "{1, 2, 5}"},
        {CallMethod(a, "union", b.get(), nine.get()), "{1, 2, 3, 4, 5, 9}"},
        {CallMethod(a, "intersection", b.get(), four.get()), "{4}"},
        {CallMethod(a, "difference", b.get(), one.get()), "{2}"},
        {CallMethod(a, "symmetric_difference", nine.get()), "{1, 2, 3, 4, 9}"},
        {CallMethod(a, "union"), "{1, 2, 3, 4}"},
        {CallMethod(a, "intersection"), "{1, 2, 3, 4}"},
    };
    for (Case &c : cases) {
        EXPECT_EQ(Sorted(c.result), c.expect);
    }
    /* The operators want sets on both sides; the methods take iterables. */
    EXPECT_EQ(TalNumber_Or(a, nine), nullptr);
    // rfind with position 0 can match only at the start, so this checks the error's type and
    // leaves its message open.
    EXPECT_EQ(TakeError().rfind("TypeError", 0), 0u);

    struct Cmp {
        // These pointers are borrowed from the Refs above, which outlive the table.
        TalObject *x, *y;
        int op;
        int expect;
    };
    Ref sub = SetOf({3, 4});
    Ref fsub = FrozenOf({3, 4});
    const Cmp cmps[] = {
        {sub, a, Tal_LE, 1}, {sub, a, Tal_LT, 1},    {a, a, Tal_LT, 0}, {a, sub, Tal_GE, 1},
        {a, b, Tal_GE, 0},   {sub, fsub, Tal_EQ, 1}, {a, b, Tal_NE, 1}, {b, sub, Tal_GT, 1},
    };
    for (const Cmp &c : cmps) {
        // An error would give -1, which matches neither expected value.
        EXPECT_EQ(TalObject_RichCompareBool(c.x, c.y, c.op), c.expect)
            << Repr(c.x) << " op" << c.op << " " << Repr(c.y);
    }
    // The repeated 3 makes the list longer than the set {3, 4}, so a subset test that went by the
    // list's length would be misled.
    Ref list34 = ListOf({4, 3, 3});
    EXPECT_EQ(CallMethod(sub, "issubset", list34.get()).get(), Tal_True);
    EXPECT_EQ(CallMethod(a, "issuperset", list34.get()).get(), Tal_True);
    EXPECT_EQ(CallMethod(a, "isdisjoint", nine.get()).get(), Tal_True);
    EXPECT_EQ(CallMethod(a, "isdisjoint", b.get()).get(), Tal_False);
}

TEST(Set, InPlaceOperations) {
    Ref s = SetOf({1, 2, 3, 4});
    Ref b = SetOf({3, 4, 5});
    Ref r1(TalNumber_InPlaceOr(s, b));
    // The in-place operators return the set itself, so s can be checked directly after each step.
    EXPECT_EQ(r1.get(), s.get());
    EXPECT_EQ(Sorted(s), "{1, 2, 3, 4, 5}");
    Ref r2(TalNumber_InPlaceAnd(s, b));
    EXPECT_EQ(Sorted(s), "{3, 4, 5}");
    Ref one3 = SetOf({1, 3});
    // 3 is in both and drops out, 1 is only in the operand and comes in: {3, 4, 5} becomes {1, 4,
    // 5}. The subtraction after it ignores the 3 that is no longer there.
    Ref r3(TalNumber_InPlaceXor(s, one3));
    EXPECT_EQ(Sorted(s), "{1, 4, 5}");
    Ref r4(TalNumber_InPlaceSubtract(s, one3));
    EXPECT_EQ(Sorted(s), "{4, 5}");

    Ref lists[] = {ListOf({7}), ListOf({8, 4})};
    CallMethod(s, "update", lists[0].get(), lists[1].get());
    EXPECT_EQ(Sorted(s), "{4, 5, 7, 8}");
    CallMethod(s, "intersection_update", lists[1].get());
    EXPECT_EQ(Sorted(s), "{4, 8}");
    CallMethod(s, "difference_update", lists[0].get(), lists[1].get());
    EXPECT_EQ(Sorted(s), "{}");
    CallMethod(s, "symmetric_difference_update", lists[1].get());
    EXPECT_EQ(Sorted(s), "{4, 8}");
    /* x op= x */
    Ref same(TalNumber_InPlaceSubtract(s, s));
    EXPECT_EQ(TalSet_Size(s), 0);
}

TEST(Set, ReprAndErrors) {
    Ref empty(TalSet_New(nullptr));
    EXPECT_EQ(Repr(empty), "set()");
    Ref s = SetOf({1, 2});
    EXPECT_EQ(Repr(s), "{1, 2}");
    Ref f = FrozenOf({1});
    EXPECT_EQ(Repr(f), "frozenset({1})");
    Ref fe(TalFrozenSet_New(nullptr));
    EXPECT_EQ(Repr(fe), "frozenset()");

    EXPECT_FALSE(CallMethod(empty, "pop"));
    // The text of a KeyError is the repr of its argument, hence the inner quotes here and the bare
    // 7 below.
    EXPECT_EQ(TakeError(), "KeyError: 'pop from an empty set'");
    Ref seven = Int(7);
    EXPECT_FALSE(CallMethod(s, "remove", seven.get()));
    EXPECT_EQ(TakeError(), "KeyError: 7");
    EXPECT_TRUE(CallMethod(s, "discard", seven.get()));

    Ref it(TalObject_GetIter(s));
    TalSet_Add(s, seven);
    // Null alone would mean the normal end of the iteration; the pending error tells the two
    // apart.
    EXPECT_EQ(TalIter_Next(it), nullptr);
    EXPECT_EQ(TakeError(), "RuntimeError: Set changed size during iteration");

    Ref list = ListOf({});
    EXPECT_EQ(TalSet_Add(s, list), -1);
    EXPECT_EQ(TakeError(), "TypeError: unhashable type: 'list'");
}

TEST(Set, SetKeysAreLookedUpAsFrozensets) {
    Ref inner = FrozenOf({1, 2});
    Ref list(TalList_New(0));
    TalList_Append(list, inner);
    Ref outer(TalSet_New(list));
    Ref probe = SetOf({2, 1});
    // A set has no hash, so the probe is looked up as an equal frozenset, and the order of its
    // items does not matter.
    EXPECT_EQ(TalSequence_Contains(outer, probe), 1);
    /* The C interface does not convert. */
    EXPECT_EQ(TalSet_Contains(outer, probe), -1);
    EXPECT_EQ(TakeError().rfind("TypeError", 0), 0u);
    EXPECT_TRUE(CallMethod(outer, "remove", probe.get())) << TakeError();
    EXPECT_EQ(TalSet_Size(outer), 0);
    // The same probe is now a hashable key that is simply absent, so the error is KeyError and not
    // TypeError.
    EXPECT_FALSE(CallMethod(outer, "remove", probe.get()));
    EXPECT_EQ(TakeError().rfind("KeyError", 0), 0u);
    /* A list is still refused: only sets get the second chance. */
    Ref l = ListOf({1});
    // outer is empty by now, yet the lookup still fails: the key is hashed before the table is
    // searched.
    EXPECT_EQ(TalSequence_Contains(outer, l), -1);
    EXPECT_EQ(TakeError().rfind("TypeError", 0), 0u);
}

TEST(Set, FrozensetHashIgnoresOrderAndHistory) {
    Ref up(TalList_New(0)), down(TalList_New(0));
    for (long i = 0; i < 100; i++) {
        // up receives 0 to 99 and down receives 99 to 0: the same keys, inserted in opposite
        // orders.
        Ref a = Int(i), b = Int(99 - i);
        TalList_Append(up, a);
        TalList_Append(down, b);
    }
    Ref f1(TalFrozenSet_New(up)), f2(TalFrozenSet_New(down));
    /* A set grown larger, then emptied back down, has another table. */
    Ref s(TalSet_New(down));
    for (long i = 100; i < 1000; i++) {
        Ref k = Int(i);
        TalSet_Add(s, k);
    }
    for (long i = 100; i < 1000; i++) {
        Ref k = Int(i);
        TalSet_Discard(s, k);
    }
    Ref f3(TalFrozenSet_New(s));
    EXPECT_EQ(TalObject_Hash(f1), TalObject_Hash(f2));
    EXPECT_EQ(TalObject_Hash(f1), TalObject_Hash(f3));
    EXPECT_EQ(TalObject_RichCompareBool(f1, s, Tal_EQ), 1);
    Ref f12 = FrozenOf({1, 2}), f13 = FrozenOf({1, 3}), f0 = FrozenOf({});
    EXPECT_NE(TalObject_Hash(f12), TalObject_Hash(f13));
    // -1 is the error return of TalObject_Hash, so no valid hash may equal it; the next check
    // shows it used for a plain set.
    EXPECT_NE(TalObject_Hash(f0), -1);
    EXPECT_EQ(TalObject_Hash(s), -1);
    EXPECT_EQ(TakeError(), "TypeError: unhashable type: 'set'");
}

TEST(Set, TableLayoutForTools) {
    EXPECT_EQ(sizeof(TalSetObject), 200u);
    // Eight entries of 16 bytes, a key pointer and a hash, end exactly where weakreflist begins.
    // Tools read memory by these offsets, so a change of layout has to be made on both sides.
    EXPECT_EQ(offsetof(TalSetObject, smalltable) + 8 * 16, offsetof(TalSetObject, weakreflist));
    Ref s = SetOf({1, 2, 3, 4}); /* four keys fit the table inside the object */
    TalSetObject *so = (TalSetObject *)s.get();
    EXPECT_EQ(so->table, so->smalltable);
    Ref three = Int(3);
    ASSERT_EQ(TalSet_Discard(s, three), 1);
    EXPECT_EQ(TalSet_Discard(s, three), 0);
    int dummies;
    EXPECT_EQ(CountLiveSlots(s, &dummies), 3);
    EXPECT_EQ(dummies, 1);
    EXPECT_EQ(so->used, 3);
    // fill counts live keys and dummies together: 3 + 1 = 4. used counts the live ones only.
    EXPECT_EQ(so->fill, 4);
    for (long i = 10; i < 110; i++) {
        Ref k = Int(i);
        TalSet_Add(s, k);
    }
    // A hundred more keys cannot fit in the eight inner slots, so the table has moved out of the
    // object.
    EXPECT_NE(so->table, so->smalltable);
    EXPECT_EQ((so->mask + 1) & so->mask, 0); /* a power of two */
    EXPECT_EQ(CountLiveSlots(s, &dummies), so->used);
    EXPECT_EQ(so->used, 103);
    /* Popping everything leaves dummies only. */
    for (Tal_ssize_t n = so->used; n > 0; n--) {
        Ref k(TalSet_Pop(s));
        ASSERT_TRUE(k);
    }
    EXPECT_EQ(CountLiveSlots(s, &dummies), 0);
    EXPECT_EQ(TalSet_Clear(s), 0);
    // Clearing brings back the inner table, even though no live key was left to remove.
    EXPECT_EQ(so->table, so->smalltable);
}

TEST(Set, CInterface) {
    /* A new frozenset may be filled while nobody else holds it. */
    Ref f(TalFrozenSet_New(nullptr));
    Ref one = Int(1);
    EXPECT_EQ(TalSet_Add(f, one), 0);
    EXPECT_EQ(TalSet_Contains(f, one), 1);
    Ref extra(Tal_NewRef(f.get()));
    // With a second reference the frozenset counts as shared and is refused, even though 1 is
    // already in it. Discarding is refused in the same way.
    EXPECT_EQ(TalSet_Add(f, one), -1);
    EXPECT_EQ(TakeError().rfind("SystemError", 0), 0u);
    EXPECT_EQ(TalSet_Discard(f, one), -1);
    EXPECT_EQ(TakeError().rfind("SystemError", 0), 0u);

    Ref d(TalDict_New());
    Ref a = Str("a"), b = Str("b");
    TalDict_SetItem(d, a, one);
    TalDict_SetItem(d, b, one);
    Ref s(TalSet_New(nullptr));
    // Updating from a dict takes its keys only, so a and b are added and their common value is
    // not.
    ASSERT_EQ(_TalSet_Update(s, d), 0);
    Tal_ssize_t pos = 0, count = 0;
    TalObject *key;
    Tal_hash_t hash;
    // pos must start at 0 and is moved on by each call. The key is borrowed from the set, and the
    // hash comes with it, so it is compared with a freshly computed one.
    while (_TalSet_NextEntry(s, &pos, &key, &hash)) {
        EXPECT_EQ(hash, TalObject_Hash(key));
        count++;
    }
    EXPECT_EQ(count, 2);
    Ref frozen_copy = Call((TalObject *)&TalFrozenSet_Type, f.get());
    // A frozenset cannot change once shared, so both ways of copying may return the same object; a
    // plain set needs a new one with equal contents.
    EXPECT_EQ(frozen_copy.get(), f.get());
    Ref copied = CallMethod(f, "copy");
    EXPECT_EQ(copied.get(), f.get());
    Ref set_copy = CallMethod(s, "copy");
    EXPECT_NE(set_copy.get(), s.get());
    EXPECT_EQ(TalObject_RichCompareBool(set_copy, s, Tal_EQ), 1);
}
