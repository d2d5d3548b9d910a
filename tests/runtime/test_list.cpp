/* Tests of the list type: the C interface, slice assignment, sorting
   (stability, key and reverse, comparison counts), growth and iterators. */
#include "containers_helpers.h"

using namespace talvo_test;

namespace {

/* Objects that compare by `key` and count their comparisons; `tag`
   remembers the original position to check stability. */
struct Counted {
    // The object header has to be the first member, since the code casts between Counted and
    // TalObject pointers.
    TalObject_HEAD
    long key;
    long tag;
};
// Grows only when two Counted objects are compared. It is never reset by the comparison itself, so
// a measurement has to start by setting it to 0.
long g_compares = 0;

TalObject *counted_richcompare(TalObject *a, TalObject *b, int op) {
    // A foreign type gets NotImplemented before anything is counted or cast. The interpreter can
    // then try the other operand and raise TypeError if that declines too.
    if (Tal_TYPE(a) != Tal_TYPE(b)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    g_compares++;
    long x = ((Counted *)a)->key, y = ((Counted *)b)->key;
    bool r = false;
    switch (op) {
    case Tal_LT:
        r = x < y;
        break;
    case Tal_LE:
        r = x <= y;
        break;
    case Tal_EQ:
        r = x == y;
        break;
    case Tal_NE:
        r = x != y;
        break;
    case Tal_GT:
        r = x > y;
        break;
    case Tal_GE:
        r = x >= y;
        break;
    }
    return TalBool_FromLong(r);
}

void counted_dealloc(TalObject *self) {
    // The type has to be read before the free, since self is gone afterwards. Instances of a type
    // made from a spec own a reference to it, which is dropped last.
    TalTypeObject *tp = Tal_TYPE(self);
    TalObject_Free(self);
    Tal_DECREF(tp);
}

TalType_Slot counted_slots[] = {
    {Tal_tp_richcompare, (void *)counted_richcompare},
    {Tal_tp_dealloc, (void *)counted_dealloc},
    {0, nullptr},
};
// The item size 0 means instances of fixed size. They hold no references to other objects, so the
// default flags without garbage collection are enough.
TalType_Spec counted_spec = {"test.Counted", (int)sizeof(Counted), 0, Tal_TPFLAGS_DEFAULT, counted_slots};

class ListSort : public ::testing::Test {
protected:
    // Makes a new type for each test. Make casts and uses type_ without a check, so the assertion
    // stops the test here if the type could not be created.
    void SetUp() override {
        type_.reset(TalType_FromSpec(&counted_spec));
        ASSERT_TRUE(type_) << TakeError();
    }
    Ref Make(long key, long tag) {
        Counted *c = TalObject_New(Counted, (TalTypeObject *)type_.get());
        // TalObject_New sets up only the header, so both fields must be assigned before the object
        // is used.
        c->key = key;
        c->tag = tag;
        return Ref((TalObject *)c);
    }
    Ref ListOfKeys(const std::vector<long> &keys) {
        Ref list(TalList_New(0));
        for (size_t i = 0; i < keys.size(); i++) {
            // The tag is the index in keys, so among equal keys rising tags mean that the order
            // was kept. The list takes its own reference and c drops the one it holds.
            Ref c = Make(keys[i], (long)i);
            TalList_Append(list, c);
        }
        return list;
    }
    // Reads the field directly, without a type or bounds check, so the list may hold only Counted
    // objects. Because no comparison runs, checking the order does not change g_compares.
    static long KeyAt(TalObject *list, Tal_ssize_t i) { return ((Counted *)TalList_GET_ITEM(list, i))->key; }
    static long TagAt(TalObject *list, Tal_ssize_t i) { return ((Counted *)TalList_GET_ITEM(list, i))->tag; }
    /* Compares made by list.sort() on keys. */
    long CompareCount(const std::vector<long> &keys) {
        Ref list = ListOfKeys(keys);
        // Reset after the list is built and right before the sort, so that only the sort is
        // counted.
        g_compares = 0;
        EXPECT_EQ(TalList_Sort(list), 0);
        for (Tal_ssize_t i = 1; i < TalList_GET_SIZE(list.get()); i++) {
            EXPECT_LE(KeyAt(list, i - 1), KeyAt(list, i));
        }
        return g_compares;
    }
    Ref type_;
};

/* sort(key=..., reverse=...) through the method. */
Ref SortWith(TalObject *list, TalObject *key, bool reverse) {
    Ref kwargs(TalDict_New());
    // Without a key the argument is left out altogether, so the method uses its own default.
    if (key != nullptr) {
        TalDict_SetItemString(kwargs, "key", key);
    }
    TalDict_SetItemString(kwargs, "reverse", reverse ? Tal_True : Tal_False);
    Ref meth(TalObject_GetAttrString(list, "sort"));
    Ref empty(TalTuple_New(0));
    // Holds the method's result on success. It is empty when the sort failed, with the exception
    // still pending.
    return Ref(TalObject_Call(meth, empty, kwargs));
}

// Orders by last digit, so 21 gives 1. The C remainder of a negative number is negative, so this
// fits only non-negative ints.
TalObject *key_mod10(TalObject *, TalObject *arg) { return TalLong_FromLong(TalLong_AsLong(arg) % 10); }
TalMethodDef key_mod10_def = {"key_mod10", (TalCFunction)key_mod10, METH_O, nullptr};

// A borrowed pointer through which the key function reaches the list being sorted. The test sets
// it before the sort and clears it before the list goes away.
TalObject *g_sorted_list = nullptr;
// Returns its argument as the key, so the items still sort by value, but changes the list each
// time the sort asks for a key.
TalObject *key_that_appends(TalObject *, TalObject *arg) {
    TalList_Append(g_sorted_list, arg);
    return Tal_NewRef(arg);
}
TalMethodDef key_that_appends_def = {"key_that_appends", (TalCFunction)key_that_appends, METH_O, nullptr};

}  // namespace

TEST(List, CInterfaceErrors) {
    Ref list = ListOf({1, 2, 3});
    EXPECT_EQ(TalList_GetItem(list, 3), nullptr);
    EXPECT_EQ(TakeError(), "IndexError: list index out of range");
    // TalList_SetItem takes over the new int even when it fails, so nothing has to be released
    // here.
    EXPECT_EQ(TalList_SetItem(list, -1, TalLong_FromLong(0)), -1);
    EXPECT_EQ(TakeError(), "IndexError: list assignment index out of range");
    Ref item(TalList_GetItemRef(list, 2));
    EXPECT_EQ(TalLong_AsLong(item), 3);
    Ref tuple = TupleOf({1});
    EXPECT_EQ(TalList_GetItemRef(tuple, 0), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: expected a list");
    EXPECT_EQ(TalList_Append(tuple, Tal_None), -1);
    // Finding the prefix at position 0 checks the exception type only and leaves the message open.
    EXPECT_EQ(TakeError().rfind("SystemError", 0), 0u);

    /* New with NULL slots, filled by SET_ITEM. */
    Ref fresh(TalList_New(2));
    EXPECT_EQ(TalList_GET_ITEM(fresh.get(), 1), nullptr);
    // SET_ITEM stores without releasing an old value, so it suits only slots that are still NULL.
    TalList_SET_ITEM(fresh.get(), 0, TalLong_FromLong(4));
    TalList_SET_ITEM(fresh.get(), 1, TalLong_FromLong(5));
    EXPECT_EQ(Repr(fresh), "[4, 5]");

    Ref nine = Int(9);
    // The index names the item to insert before, and out-of-range values are clamped. From [1, 2,
    // 3], -1 gives [1, 2, 9, 3], then 100 appends a 9 and -100 puts one in front.
    ASSERT_EQ(TalList_Insert(list, -1, nine), 0);
    ASSERT_EQ(TalList_Insert(list, 100, nine), 0);
    ASSERT_EQ(TalList_Insert(list, -100, nine), 0);
    EXPECT_EQ(Repr(list), "[9, 1, 2, 9, 3, 9]");
    Ref t(TalList_AsTuple(list));
    EXPECT_EQ(Repr(t), "(9, 1, 2, 9, 3, 9)");
    Ref part(TalList_GetSlice(list, 1, 100));
    EXPECT_EQ(Repr(part), "[1, 2, 9, 3, 9]");
    // A null value deletes the slice, here the first two items.
    EXPECT_EQ(TalList_SetSlice(list, 0, 2, nullptr), 0);
    EXPECT_EQ(Repr(list), "[2, 9, 3, 9]");
    EXPECT_EQ(TalList_Reverse(list), 0);
    EXPECT_EQ(Repr(list), "[9, 3, 9, 2]");
    EXPECT_EQ(TalList_Clear(list), 0);
    EXPECT_EQ(TalList_GET_SIZE(list.get()), 0);
}

TEST(List, SliceAssignmentTable) {
    const long N = LONG_MIN; /* None */
    struct Case {
        long start, stop, step;
        bool remove; /* del a[...] */
        std::vector<long> value;
        const char *expect; /* the list, or the error */
    };
    // A slice with step 1 may change the length of the list, while any other step needs exactly as
    // many values as it selects. So 8:2:-3 selects 8 and 5 and stores 80 and 50. With 5:2 nothing
    // is selected and 99 is inserted at the start, 5. With step 20 only index 0 is selected, and
    // an empty value is still an error.
    const Case cases[] = {
        {1, 3, N, false, {7, 7, 7}, "[0, 7, 7, 7, 3, 4, 5, 6, 7, 8, 9]"},
        {N, N, 2, false, {10, 12, 14, 16, 18}, "[10, 1, 12, 3, 14, 5, 16, 7, 18, 9]"},
        {N, N, 2, false, {1, 2}, "ValueError: attempt to assign sequence of size 2 to extended slice of size 5"},
        {N, N, -1, false, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]"},
        {8, 2, -3, false, {80, 50}, "[0, 1, 2, 3, 4, 50, 6, 7, 80, 9]"},
        {5, 2, N, false, {99}, "[0, 1, 2, 3, 4, 99, 5, 6, 7, 8, 9]"},
        {3, 3, N, false, {}, "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]"},
        {2, 8, N, false, {}, "[0, 1, 8, 9]"},
        {N, N, 3, true, {}, "[1, 2, 4, 5, 7, 8]"},
        {N, N, -2, true, {}, "[0, 2, 4, 6, 8]"},
        {-3, N, N, true, {}, "[0, 1, 2, 3, 4, 5, 6]"},
        {1, 9, 4, true, {}, "[0, 2, 3, 4, 6, 7, 8, 9]"},
        {N, N, 20, false, {42}, "[42, 1, 2, 3, 4, 5, 6, 7, 8, 9]"},
        {N, N, 20, false, {}, "ValueError: attempt to assign sequence of size 0 to extended slice of size 1"},
    };
    for (const Case &c : cases) {
        // Built anew for each row, because the assignment changes it.
        Ref list = ListOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
        Ref start(c.start == N ? Tal_NewRef(Tal_None) : TalLong_FromLong(c.start));
        Ref stop(c.stop == N ? Tal_NewRef(Tal_None) : TalLong_FromLong(c.stop));
        Ref step(c.step == N ? Tal_NewRef(Tal_None) : TalLong_FromLong(c.step));
        Ref s = Slice(start, stop, step);
        Ref value(TalList_New(0));
        for (long v : c.value) {
            Ref item = Int(v);
            TalList_Append(value, item);
        }
        int rc = c.remove ? TalObject_DelItem(list, s) : TalObject_SetItem(list, s, value);
        // The list or the error text ends up in one string, so a row needs a single expected value
        // for both outcomes.
        std::string got = rc == 0 ? Repr(list) : TakeError();
        EXPECT_EQ(got, c.expect) << c.start << ":" << c.stop << ":" << c.step;
    }
}

TEST(List, SliceAssignmentOddValues) {
    Ref list = ListOf({0, 1, 2, 3});
    Ref s = Slice(Int(1).get(), Int(2).get(), nullptr);
    Ref five = Int(5);
    EXPECT_EQ(TalObject_SetItem(list, s, five), -1);
    EXPECT_EQ(TakeError(), "TypeError: can only assign an iterable");
    Ref every = Slice(nullptr, nullptr, Int(2).get());
    EXPECT_EQ(TalObject_SetItem(list, every, five), -1);
    EXPECT_EQ(TakeError(), "TypeError: must assign iterable to extended slice");
    Ref zero_step = Slice(nullptr, nullptr, Int(0).get());
    EXPECT_EQ(TalObject_SetItem(list, zero_step, list), -1);
    EXPECT_EQ(TakeError(), "ValueError: slice step cannot be zero");

    /* a[1:3] = a and a[::-1] = a use a copy of a. */
    Ref middle = Slice(Int(1).get(), Int(3).get(), nullptr);
    // The list grows while it is also the source. Between the kept 0 and 3 go all four old items,
    // which gives six.
    ASSERT_EQ(TalObject_SetItem(list, middle, list), 0);
    EXPECT_EQ(Repr(list), "[0, 0, 1, 2, 3, 3]");
    Ref backwards = Slice(nullptr, nullptr, Int(-1).get());
    ASSERT_EQ(TalObject_SetItem(list, backwards, list), 0);
    EXPECT_EQ(Repr(list), "[3, 3, 2, 1, 0, 0]");
    /* A tuple is as good as a list. */
    Ref all = Slice(nullptr, nullptr, nullptr);
    Ref t = TupleOf({1, 2});
    ASSERT_EQ(TalObject_SetItem(list, all, t), 0);
    EXPECT_EQ(Repr(list), "[1, 2]");
}

TEST(List, MethodsAndTheirErrors) {
    Ref list = ListOf({});
    EXPECT_FALSE(CallMethod(list, "pop"));
    EXPECT_EQ(TakeError(), "IndexError: pop from empty list");
    Ref one = Int(1), two = Int(2), five = Int(5), nine = Int(9);
    CallMethod(list, "append", one.get());
    CallMethod(list, "append", two.get());
    Ref more = ListOf({3, 4});
    CallMethod(list, "extend", more.get());
    CallMethod(list, "insert", Int(0).get(), nine.get());
    EXPECT_EQ(Repr(list), "[9, 1, 2, 3, 4]");
    // The list has five items, so the valid indices run from -5 to 4. The next pop uses the lower
    // end.
    EXPECT_FALSE(CallMethod(list, "pop", five.get()));
    EXPECT_EQ(TakeError(), "IndexError: pop index out of range");
    Ref popped = CallMethod(list, "pop", Int(-5).get());
    EXPECT_EQ(TalLong_AsLong(popped), 9);
    EXPECT_FALSE(CallMethod(list, "remove", nine.get()));
    EXPECT_EQ(TakeError(), "ValueError: list.remove(x): x not in list");
    EXPECT_FALSE(CallMethod(list, "index", nine.get()));
    EXPECT_EQ(TakeError(), "ValueError: 9 is not in list");
    // The start -2 means index 2 in a list of four. The result 3 still counts from the start of
    // the list, not from the start of the search.
    Ref idx = CallMethod(list, "index", Int(4).get(), Int(-2).get());
    EXPECT_EQ(TalLong_AsLong(idx), 3);
    Ref copy = CallMethod(list, "copy");
    EXPECT_NE(copy.get(), list.get());
    EXPECT_EQ(TalObject_RichCompareBool(copy, list, Tal_EQ), 1);
    CallMethod(list, "clear");
    EXPECT_EQ(Repr(list), "[]");
    EXPECT_EQ(Repr(copy), "[1, 2, 3, 4]");
}

TEST(List, OperatorsAndComparison) {
    Ref a = ListOf({1, 2});
    Ref b = ListOf({3});
    Ref ab(TalNumber_Add(a, b));
    EXPECT_EQ(Repr(ab), "[1, 2, 3]");
    Ref t = TupleOf({7});
    EXPECT_EQ(TalNumber_Add(a, t), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: can only concatenate list (not \"tuple\") to list");
    // In-place concatenation takes any iterable, unlike the + above. It changes the list itself
    // and returns a new reference to the same object.
    Ref same(TalSequence_InPlaceConcat(a, t));
    EXPECT_EQ(same.get(), a.get());
    EXPECT_EQ(Repr(a), "[1, 2, 7]");
    Ref rep(TalSequence_InPlaceRepeat(b, 3));
    EXPECT_EQ(Repr(b), "[3, 3, 3]");
    Ref z(TalSequence_InPlaceRepeat(b, 0));
    EXPECT_EQ(Repr(b), "[]");

    Ref x = ListOf({1, 2, 3}), y = ListOf({1, 2, 4}), w = ListOf({1, 2});
    EXPECT_EQ(TalObject_RichCompareBool(x, y, Tal_LT), 1);
    // When one list is a prefix of the other, the shorter one is smaller.
    EXPECT_EQ(TalObject_RichCompareBool(w, x, Tal_LT), 1);
    EXPECT_EQ(TalObject_RichCompareBool(x, w, Tal_EQ), 0);
    EXPECT_EQ(TalObject_Hash(x), -1);
    // Clears the TypeError for the unhashable list, so that the calls below do not run with an
    // exception pending.
    TakeError();

    Ref cyc(TalList_New(0));
    TalList_Append(cyc, cyc);
    EXPECT_EQ(Repr(cyc), "[[...]]");
    // The list holds a reference to itself. Emptying it breaks the cycle, so the count can reach
    // zero when cyc ends.
    TalList_Clear(cyc);
}

TEST(List, AppendGrowsWithFewReallocations) {
    Ref list(TalList_New(0));
    TalListObject *l = (TalListObject *)list.get();
    int changes = 0;
    Tal_ssize_t last = l->allocated;
    for (int i = 0; i < 100000; i++) {
        ASSERT_EQ(TalList_Append(list, Tal_None), 0);
        if (l->allocated != last) {
            changes++;
            last = l->allocated;
        }
    }
    // Fewer than 120 changes for 100000 appends is possible only if the spare room grows with the
    // size. The last check limits that room to less than a quarter, so the capacity stays under
    // 125000.
    EXPECT_LT(changes, 120);
    EXPECT_GE(l->allocated, 100000);
    EXPECT_LT(l->allocated, 100000 + 100000 / 4);
}

TEST_F(ListSort, StableWithKeyAndReverse) {
    /* Keys 0..4 repeated; tags are the original positions. */
    std::vector<long> keys;
    for (long i = 0; i < 200; i++) {
        // Yields 0, 2, 4, 1, 3 over and over, so each key occurs 40 times and equal keys never
        // start out side by side.
        keys.push_back((i * 7) % 5);
    }
    for (bool reverse : {false, true}) {
        Ref list = ListOfKeys(keys);
        Ref r = SortWith(list, nullptr, reverse);
        ASSERT_TRUE(r) << TakeError();
        for (Tal_ssize_t i = 1; i < TalList_GET_SIZE(list.get()); i++) {
            long k0 = KeyAt(list, i - 1), k1 = KeyAt(list, i);
            EXPECT_TRUE(reverse ? k0 >= k1 : k0 <= k1);
            if (k0 == k1) {
                // Tags must rise in both directions: reverse turns the order of the keys but not
                // the order of equal items. Reversing a finished ascending sort would break this.
                EXPECT_LT(TagAt(list, i - 1), TagAt(list, i)) << "unstable at " << i;
            }
        }
    }
    /* A key function: ints ordered by their last digit, stable. */
    Ref key(TalCFunction_New(&key_mod10_def, nullptr));
    Ref ints = ListOf({21, 13, 30, 11, 23, 40, 1});
    ASSERT_TRUE(SortWith(ints, key, false)) << TakeError();
    EXPECT_EQ(Repr(ints), "[30, 40, 21, 11, 1, 13, 23]");
    // Sorts the result of the sort above, not the original input. The digit groups change places
    // while 21, 11, 1 stay in that order.
    ASSERT_TRUE(SortWith(ints, key, true)) << TakeError();
    EXPECT_EQ(Repr(ints), "[13, 23, 21, 11, 1, 30, 40]");
    /* An empty list that still owns its item array keeps it. */
    Ref empty(TalList_New(4));
    // Only the size is set to 0, so the array of four slots stays allocated. The sort must put the
    // same array back, not drop it.
    Tal_SET_SIZE(empty.get(), 0);
    ASSERT_TRUE(SortWith(empty, key, false)) << TakeError();
    EXPECT_EQ(((TalListObject *)empty.get())->allocated, 4);
}

TEST_F(ListSort, FewComparisonsOnOrderedInput) {
    const long n = 2000;
    std::vector<long> ascending, descending, two_runs, random;
    for (long i = 0; i < n; i++) {
        ascending.push_back(i);
        descending.push_back(n - i);
        // The first half is the even numbers from 0 to 1998 and the second the odd numbers from 1
        // to 1999. These are two ascending runs whose values alternate, so the merge cannot copy
        // long stretches.
        two_runs.push_back(i < n / 2 ? 2 * i : 2 * (i - n / 2) + 1);
    }
    // A fixed seed gives the same input and count on each run. The unsigned product wraps by
    // definition, and the shift by 33 leaves 31 bits, so the keys lie between 0 and 99999.
    unsigned long seed = 12345;
    for (long i = 0; i < n; i++) {
        seed = seed * 6364136223846793005UL + 1442695040888963407UL;
        random.push_back((long)(seed >> 33) % 100000);
    }
    // One pass over neighbours proves that the input is a single run, which takes n - 1
    // comparisons. A strictly descending run is found the same way and only has to be reversed.
    EXPECT_EQ(CompareCount(ascending), n - 1);
    EXPECT_EQ(CompareCount(descending), n - 1);
    EXPECT_LE(CompareCount(two_runs), 2 * n);
    // The base-2 logarithm of 2000 is about 10.97, so the limit is close to the n log n bound for
    // a comparison sort.
    EXPECT_LE(CompareCount(random), n * 11);
    /* Nearly sorted: a few swapped pairs cost little more than one pass. */
    std::vector<long> nearly = ascending;
    for (long i = 100; i < n; i += 400) {
        std::swap(nearly[i], nearly[i + 1]);
    }
    EXPECT_LE(CompareCount(nearly), 3 * n);
}

TEST_F(ListSort, ComparisonErrorKeepsEveryItem) {
    /* A str among the counted objects: comparing them fails. */
    Ref list = ListOfKeys({5, 3, 9, 1});
    Ref odd = Str("odd");
    TalList_Append(list, odd);
    EXPECT_EQ(TalList_Sort(list), -1);
    EXPECT_EQ(TakeError().rfind("TypeError", 0), 0u);
    // A failed sort may leave any order, but it has to put back all items. The count of the str
    // below shows that it was neither lost nor stored twice.
    EXPECT_EQ(TalList_GET_SIZE(list.get()), 5);
    int found = 0;
    for (Tal_ssize_t i = 0; i < 5; i++) {
        found += TalList_GET_ITEM(list.get(), i) == odd.get();
    }
    EXPECT_EQ(found, 1);
}

TEST(List, ModifiedDuringSort) {
    Ref list = ListOf({3, 1, 2});
    g_sorted_list = list.get();
    Ref key(TalCFunction_New(&key_that_appends_def, nullptr));
    EXPECT_FALSE(SortWith(list, key, false));
    EXPECT_EQ(TakeError(), "ValueError: list modified during sort");
    // The list ends up with its own three items, sorted, and without those the key function
    // appended. The error reports the change but does not undo the sort.
    EXPECT_EQ(Repr(list), "[1, 2, 3]");
    g_sorted_list = nullptr;
}

TEST(List, IteratorsAndHints) {
    Ref list = ListOf({1, 2, 3});
    Ref it(TalObject_GetIter(list));
    Ref first(TalIter_Next(it));
    EXPECT_EQ(TalObject_LengthHint(it, -1), 2);
    Ref rev = CallMethod(list, "__reversed__");
    EXPECT_EQ(TalObject_LengthHint(rev, -1), 3);
    EXPECT_EQ(Longs(rev), (std::vector<long>{3, 2, 1}));
    // Longs has run the iterator to its end, so nothing remains.
    EXPECT_EQ(TalObject_LengthHint(rev, -1), 0);
    /* Shrinking the list under a reverse iterator ends it early. */
    Ref rev2 = CallMethod(list, "__reversed__");
    Ref x(TalIter_Next(rev2));
    TalList_SetSlice(list, 0, 3, nullptr);
    // One item was taken, so the iterator still points at index 1 when the list becomes empty. It
    // has to check the current size and end without an error.
    EXPECT_EQ(TalIter_Next(rev2), nullptr);
    EXPECT_EQ(TakeError(), "");
}

TEST(List, DeepNestingIsReleased) {
    TalObject *l = TalList_New(0);
    for (int i = 0; i < 200000; i++) {
        TalObject *outer = TalList_New(0);
        // Hands the only reference to the inner list over to the outer one, so each level is kept
        // alive by the next alone.
        ASSERT_EQ(_TalList_AppendTakeRef((TalListObject *)outer, l), 0);
        l = outer;
    }
    // Frees the whole chain of 200001 lists through one release. A deallocator that simply called
    // itself for each level could exhaust the C stack, so the test passes by getting to its end.
    Tal_DECREF(l);
}
