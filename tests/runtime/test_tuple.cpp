/* Tests of the tuple type and its C interface. */
#include "containers_helpers.h"

using namespace talvo_test;

// Identity is compared, not value: a zero-size request, an empty pack and the conversion of an
// empty list must all return the one shared object. Because it is immortal, the three Refs can
// each drop their reference without ever freeing it.
TEST(Tuple, EmptyTupleIsOneImmortalObject) {
    Ref a(TalTuple_New(0));
    Ref b(TalTuple_Pack(0));
    Ref list = ListOf({});
    Ref c(TalList_AsTuple(list));
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a.get(), c.get());
    EXPECT_TRUE(_Tal_IsImmortal(a.get()));
    EXPECT_EQ(Repr(a), "()");
}

TEST(Tuple, GetItemAndSetItemRules) {
    Ref t(TalTuple_New(2));
    ASSERT_EQ(TalTuple_SetItem(t, 0, TalLong_FromLong(7)), 0);
    ASSERT_EQ(TalTuple_SetItem(t, 1, TalLong_FromLong(8)), 0);
    // The result is not released, because GetItem lends the tuple's own reference.
    EXPECT_EQ(TalLong_AsLong(TalTuple_GetItem(t, 1)), 8);

    EXPECT_EQ(TalTuple_GetItem(t, 2), nullptr);
    EXPECT_EQ(TakeError(), "IndexError: tuple index out of range");

    /* A tuple that someone else holds may not be changed. */
    Ref extra(Tal_NewRef(t.get()));
    // With `extra` alive the tuple has two holders, so the write is refused with -1 and slot 0
    // still reads 7 afterwards. The two writes at the top succeeded because the tuple then had a
    // single holder.
    EXPECT_EQ(TalTuple_SetItem(t, 0, TalLong_FromLong(1)), -1);
    // Searching backwards from position 0 can match only at the start, so this tests the error's
    // type prefix and leaves the message wording free.
    EXPECT_EQ(TakeError().rfind("SystemError", 0), 0u);
    EXPECT_EQ(TalLong_AsLong(TalTuple_GetItem(t, 0)), 7);

    Ref list = ListOf({1});
    EXPECT_EQ(TalTuple_Size(list), -1);
    EXPECT_EQ(TakeError().rfind("SystemError", 0), 0u);
}

TEST(Tuple, ResizeKeepsItemsAndNullsNewSlots) {
    Ref t12 = TupleOf({1, 2});
    // A raw pointer is used because Resize takes its address and may replace the object. A Ref
    // wrapped around it before the call could be left holding the old one.
    TalObject *t = TalTuple_New(2);
    TalTuple_SET_ITEM(t, 0, Tal_NewRef(TalTuple_GET_ITEM(t12.get(), 0)));
    TalTuple_SET_ITEM(t, 1, Tal_NewRef(TalTuple_GET_ITEM(t12.get(), 1)));
    ASSERT_EQ(_TalTuple_Resize(&t, 4), 0);
    Ref grown(t);
    EXPECT_EQ(TalTuple_GET_SIZE(grown.get()), 4);
    EXPECT_EQ(TalLong_AsLong(TalTuple_GET_ITEM(grown.get(), 1)), 2);
    EXPECT_EQ(TalTuple_GET_ITEM(grown.get(), 2), nullptr);
    EXPECT_EQ(TalTuple_GET_ITEM(grown.get(), 3), nullptr);

    // Ownership goes back to the raw pointer so that Resize sees a sole holder. Shrinking to zero
    // then swaps the tuple for the shared empty one.
    t = grown.release();
    ASSERT_EQ(_TalTuple_Resize(&t, 0), 0);
    EXPECT_EQ(t, TalTuple_New(0));

    /* Resizing a shared tuple fails and drops the reference. */
    TalObject *shared = Tal_NewRef(t12.get());
    Ref keep(Tal_NewRef(t12.get()));
    // The tuple has three holders here: `t12`, `keep` and `shared`. The failed call gives up only
    // the reference in `shared` and nulls that pointer, so the caller has nothing left to release.
    EXPECT_EQ(_TalTuple_Resize(&shared, 5), -1);
    EXPECT_EQ(shared, nullptr);
    TakeError();
}

TEST(Tuple, IndexingAndSlicingTable) {
    Ref t = TupleOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    struct Case {
        long start, stop, step; /* LONG_MIN: None */
        const char *expect;
    };
    const long N = LONG_MIN;
    // Negative bounds count from the end, so -3 on ten items starts at 7. Bounds past either end
    // are clamped: -100 becomes 0 and 100 becomes 10. With a negative step the walk goes down and
    // still leaves out the stop, so 8:2:-2 yields 8, 6, 4.
    const Case cases[] = {
        {2, 5, N, "(2, 3, 4)"},  {N, N, 3, "(0, 3, 6, 9)"}, {N, N, -1, "(9, 8, 7, 6, 5, 4, 3, 2, 1, 0)"},
        {-3, N, N, "(7, 8, 9)"}, {8, 2, -2, "(8, 6, 4)"},   {5, 5, N, "()"},
        {-100, 2, N, "(0, 1)"},  {7, 100, N, "(7, 8, 9)"},  {N, N, 100, "(0,)"},
    };
    for (const Case &c : cases) {
        Ref start(c.start == N ? Tal_NewRef(Tal_None) : TalLong_FromLong(c.start));
        Ref stop(c.stop == N ? Tal_NewRef(Tal_None) : TalLong_FromLong(c.stop));
        Ref step(c.step == N ? Tal_NewRef(Tal_None) : TalLong_FromLong(c.step));
        Ref s = Slice(start, stop, step);
        Ref r(TalObject_GetItem(t, s));
        EXPECT_EQ(Repr(r), c.expect) << c.start << ":" << c.stop << ":" << c.step;
    }
    Ref idx = Int(-1);
    Ref last(TalObject_GetItem(t, idx));
    EXPECT_EQ(TalLong_AsLong(last), 9);
    Ref bad = Int(10);
    EXPECT_EQ(TalObject_GetItem(t, bad), nullptr);
    EXPECT_EQ(TakeError(), "IndexError: tuple index out of range");
    Ref key = Str("x");
    EXPECT_EQ(TalObject_GetItem(t, key), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: tuple indices must be integers or slices, not str");
    /* A full slice of an exact tuple is the tuple itself. */
    Ref all = Slice(nullptr, nullptr, nullptr);
    Ref same(TalObject_GetItem(t, all));
    EXPECT_EQ(same.get(), t.get());
}

TEST(Tuple, ConcatRepeatContainsCompare) {
    Ref a = TupleOf({1, 2});
    Ref b = TupleOf({3});
    Ref ab(TalSequence_Concat(a, b));
    EXPECT_EQ(Repr(ab), "(1, 2, 3)");
    Ref list = ListOf({4});
    EXPECT_EQ(TalSequence_Concat(a, list), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: can only concatenate tuple (not \"list\") to tuple");

    Ref rep(TalSequence_Repeat(a, 3));
    EXPECT_EQ(Repr(rep), "(1, 2, 1, 2, 1, 2)");
    Ref none(TalSequence_Repeat(a, -1));
    EXPECT_EQ(Repr(none), "()");

    Ref two = Int(2), five = Int(5);
    EXPECT_EQ(TalSequence_Contains(a, two), 1);
    EXPECT_EQ(TalSequence_Contains(a, five), 0);

    Ref a2 = TupleOf({1, 2});
    Ref longer = TupleOf({1, 2, 0});
    Ref smaller = TupleOf({1, 1, 9});
    EXPECT_EQ(TalObject_RichCompareBool(a, a2, Tal_EQ), 1);
    // The first differing item decides, and a tuple that is a prefix of the other is the smaller.
    // So (1, 2) is below (1, 2, 0), while (1, 1, 9) is below (1, 2) at index 1 and its 9 is not
    // looked at.
    EXPECT_EQ(TalObject_RichCompareBool(a, longer, Tal_LT), 1);
    EXPECT_EQ(TalObject_RichCompareBool(smaller, a, Tal_LT), 1);
    EXPECT_EQ(TalObject_RichCompareBool(a, smaller, Tal_LE), 0);
}

TEST(Tuple, NestedTuplesHashEqualWhenEqual) {
    // Builds ((1, 2), (3, (4, x))) from new objects on each call, so equal hashes must come from
    // the contents. The check that `a` and `b` are distinct objects guards this.
    auto build = [](long x) {
        Ref inner = TupleOf({4, x});
        Ref mid(TalTuple_Pack(2, Int(3).get(), inner.get()));
        Ref first = TupleOf({1, 2});
        return Ref(TalTuple_Pack(2, first.get(), mid.get()));
    };
    Ref a = build(5), b = build(5), c = build(6);
    ASSERT_NE(a.get(), b.get());
    EXPECT_EQ(TalObject_Hash(a), TalObject_Hash(b));
    EXPECT_NE(TalObject_Hash(a), TalObject_Hash(c));
    Ref t12 = TupleOf({1, 2}), t21 = TupleOf({2, 1});
    EXPECT_NE(TalObject_Hash(t12), TalObject_Hash(t21));

    /* An unhashable item makes the tuple unhashable. */
    Ref list = ListOf({1});
    Ref withlist(TalTuple_Pack(1, list.get()));
    EXPECT_EQ(TalObject_Hash(withlist), -1);
    EXPECT_EQ(TakeError().rfind("TypeError", 0), 0u);
}

TEST(Tuple, ReprOfOneItemAndOfACycle) {
    Ref one = TupleOf({1});
    EXPECT_EQ(Repr(one), "(1,)");
    /* A tuple that contains itself through a list. */
    Ref list(TalList_New(0));
    Ref t(TalTuple_Pack(1, list.get()));
    TalList_Append(list, t);
    EXPECT_EQ(Repr(t), "([(...)],)");
    // Emptying the list breaks the cycle between list and tuple. Otherwise each would keep the
    // other alive after the Refs are gone.
    TalList_SetSlice(list, 0, 1, nullptr);
}

TEST(Tuple, MethodsAndConstruction) {
    Ref t = TupleOf({1, 2, 1, 3, 1});
    Ref one = Int(1), three = Int(3), nine = Int(9);
    Ref count = CallMethod(t, "count", one.get());
    EXPECT_EQ(TalLong_AsLong(count), 3);
    Ref index = CallMethod(t, "index", three.get());
    EXPECT_EQ(TalLong_AsLong(index), 3);
    Ref two = Int(2);
    // The ones sit at 0, 2 and 4; a search that starts at 2 includes that position and returns it.
    Ref index_from = CallMethod(t, "index", one.get(), two.get());
    EXPECT_EQ(TalLong_AsLong(index_from), 2);
    EXPECT_FALSE(CallMethod(t, "index", nine.get()));
    EXPECT_EQ(TakeError(), "ValueError: tuple.index(x): x not in tuple");

    Ref list = ListOf({5, 6});
    Ref fromlist = Call((TalObject *)&TalTuple_Type, list.get());
    EXPECT_EQ(Repr(fromlist), "(5, 6)");
    Ref same = Call((TalObject *)&TalTuple_Type, t.get());
    EXPECT_EQ(same.get(), t.get());

    Ref newargs = CallMethod(t, "__getnewargs__");
    EXPECT_EQ(Repr(newargs), "((1, 2, 1, 3, 1),)");
}

TEST(Tuple, IteratorLengthHintAndReduce) {
    Ref t = TupleOf({1, 2, 3});
    Ref it(TalObject_GetIter(t));
    Ref first(TalIter_Next(it));
    EXPECT_EQ(TalObject_LengthHint(it, -1), 2);
    Ref reduced = CallMethod(it, "__reduce__");
    ASSERT_TRUE(reduced) << TakeError();
    ASSERT_EQ(TalTuple_GET_SIZE(reduced.get()), 3);
    // The reduced form is a callable, an argument tuple holding the original tuple itself, and the
    // position reached, which is 1 after one step.
    EXPECT_EQ(TalTuple_GET_ITEM(TalTuple_GET_ITEM(reduced.get(), 1), 0), t.get());
    EXPECT_EQ(TalLong_AsLong(TalTuple_GET_ITEM(reduced.get(), 2)), 1);
}

TEST(Tuple, DeepNestingIsReleasedWithoutRecursionLimit) {
    TalObject *t = TalTuple_New(0);
    for (int i = 0; i < 200000; i++) {
        TalObject *outer = TalTuple_Pack(1, t);
        // Pack takes its own reference to `t`, so the one held here is dropped and the new outer
        // tuple becomes the sole owner. The last DECREF therefore releases the whole chain of
        // 200000 levels, which would exhaust the native stack if each level recursed.
        Tal_DECREF(t);
        ASSERT_NE(outer, nullptr);
        t = outer;
    }
    Tal_DECREF(t);
}
