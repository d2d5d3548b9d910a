/* Tests of the dict type: ordering, lookups and their errors, iteration
   under mutation, split tables, views, updates and the C interface. */
#include "containers_helpers.h"

using namespace talvo_test;

extern "C" {
/* The shared-keys interface of the runtime (internal/dict.h). */
TalDictKeysObject *_TalDict_NewSharedKeys(void);
// Gives up one reference to the keys. The dicts made from them hold their own, so the creator may
// call this while they are still alive.
void _TalDictKeys_DecRef(TalDictKeysObject *keys);
TalObject *_TalDict_NewFromSharedKeys(TalDictKeysObject *keys);
uint32_t _TalDictKeys_GetVersionForCurrentState(TalInterpreterState *interp, TalDictKeysObject *keys);
}

namespace {

// Lists the keys in the dict's own order. They have to be integers that fit a long.
std::vector<long> Keys(TalObject *d) {
    Ref keys(TalDict_Keys(d));
    return Longs(keys);
}

/* Keys with a fixed hash whose comparison raises: lookups must find an
   identical key without comparing, and report a failing comparison. */
struct Touchy {
    TalObject_HEAD
};
// Counts comparisons over the whole process, so a test sets it to zero before it starts counting.
int g_touchy_compares = 0;

TalObject *touchy_richcompare(TalObject *, TalObject *, int) {
    g_touchy_compares++;
    TalErr_SetString(TalExc_RuntimeError, "touchy comparison");
    return nullptr;
}
// One hash for all instances makes a lookup of one object run into the entry of another, which
// forces a comparison.
Tal_hash_t touchy_hash(TalObject *) { return 42; }
// The type is read first because self is gone after the free. Each instance of a type made from a
// spec holds a reference to it, dropped last so that the type outlives the free.
void touchy_dealloc(TalObject *self) {
    TalTypeObject *tp = Tal_TYPE(self);
    TalObject_Free(self);
    Tal_DECREF(tp);
}
TalType_Slot touchy_slots[] = {
    {Tal_tp_richcompare, (void *)touchy_richcompare},
    {Tal_tp_hash, (void *)touchy_hash},
    {Tal_tp_dealloc, (void *)touchy_dealloc},
    {0, nullptr},
};
TalType_Spec touchy_spec = {"test.Touchy", (int)sizeof(Touchy), 0, Tal_TPFLAGS_DEFAULT, touchy_slots};

// Gives the key added to itself, so 21 yields 42. It leaves the dict alone, which lets the test
// check that a missing key is not stored.
TalObject *missing_double(TalObject *, TalObject *key) { return TalNumber_Add(key, key); }
TalMethodDef missing_methods[] = {
    {"__missing__", (TalCFunction)missing_double, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
TalType_Slot missing_slots[] = {{Tal_tp_methods, missing_methods}, {0, nullptr}};
// A basic size of 0 takes the size over from the base, so dict has to be passed as the base when
// the type is made.
TalType_Spec missing_spec = {"test.MissingDict", 0, 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE, missing_slots};

}  // namespace

TEST(Dict, OrderSurvivesDeletesAndResizes) {
    Ref d(TalDict_New());
    std::vector<long> expect;
    for (long i = 0; i < 100; i++) {
        Ref k = Int(i);
        ASSERT_EQ(TalDict_SetItem(d, k, k), 0);
    }
    // Removes the 50 even keys, leaving gaps between the odd ones that iteration has to skip and
    // that later growth has to survive.
    for (long i = 0; i < 100; i += 2) {
        Ref k = Int(i);
        ASSERT_EQ(TalDict_DelItem(d, k), 0);
    }
    for (long i = 1; i < 100; i += 2) {
        expect.push_back(i);
    }
    // The 50 new keys follow the 50 odd ones. With 0 added again below, the dict ends at 50 + 50 +
    // 1 = 101 entries.
    for (long i = 100; i < 150; i++) {
        Ref k = Int(i);
        ASSERT_EQ(TalDict_SetItem(d, k, k), 0);
        expect.push_back(i);
    }
    /* A deleted key comes back at the end; a replaced value keeps its place. */
    Ref zero = Int(0), one = Int(1);
    TalDict_SetItem(d, zero, zero);
    TalDict_SetItem(d, one, zero);
    expect.push_back(0);
    EXPECT_EQ(Keys(d), expect);
    EXPECT_EQ(TalDict_Size(d), 101);
    Ref values(TalDict_Values(d));
    EXPECT_EQ(Longs(values)[0], 0); /* d[1] was replaced by 0 */
    Ref rev = CallMethod(d, "__reversed__");
    // Reversed iteration has to skip the same gaps, coming from the other end.
    std::vector<long> backwards(expect.rbegin(), expect.rend());
    EXPECT_EQ(Longs(rev), backwards);
}

TEST(Dict, MutationDuringIteration) {
    Ref d(TalDict_New());
    for (long i = 0; i < 3; i++) {
        Ref k = Int(i);
        TalDict_SetItem(d, k, k);
    }
    {
        Ref it(TalObject_GetIter(d));
        Ref first(TalIter_Next(it));
        Ref k = Int(10);
        // Adds a fourth key after the iterator has started with three, so its next step fails.
        TalDict_SetItem(d, k, k);
        EXPECT_EQ(TalIter_Next(it), nullptr);
        EXPECT_EQ(TakeError(), "RuntimeError: dictionary changed size during iteration");
        /* Stays broken even once the size is back. */
        TalDict_DelItem(d, k);
        EXPECT_EQ(TalIter_Next(it), nullptr);
        EXPECT_EQ(TakeError(), "RuntimeError: dictionary changed size during iteration");
    }
    {
        Ref items = CallMethod(d, "items");
        Ref it(TalObject_GetIter(items));
        Ref first(TalIter_Next(it));
        Ref zero = Int(0), k = Int(99);
        // Removing 0 and adding 99 keeps the size at 3, so a comparison of sizes alone would miss
        // the change. The iterator still gives 1 and 2, and the step after its three entries finds
        // 99 and fails.
        TalDict_DelItem(d, zero);
        TalDict_SetItem(d, k, k);
        Ref a(TalIter_Next(it)), b(TalIter_Next(it));
        EXPECT_TRUE(a && b);
        EXPECT_EQ(TalIter_Next(it), nullptr);
        EXPECT_EQ(TakeError(), "RuntimeError: dictionary keys changed during iteration");
    }
}

TEST(Dict, KeyErrorCarriesTheKey) {
    Ref d(TalDict_New());
    // A tuple shows whether the key is wrapped. Used directly as the arguments of the exception,
    // (1, 2) would give two of them instead of one.
    Ref key = TupleOf({1, 2});
    EXPECT_EQ(TalObject_GetItem(d, key), nullptr);
    Ref exc(TalErr_GetRaisedException());
    ASSERT_TRUE(exc);
    EXPECT_TRUE(TalErr_GivenExceptionMatches(exc, TalExc_KeyError));
    Ref args(TalException_GetArgs(exc));
    ASSERT_EQ(TalTuple_GET_SIZE(args.get()), 1);
    // Compares pointers: the exception carries the very key that was looked up, not an equal copy.
    EXPECT_EQ(TalTuple_GET_ITEM(args.get(), 0), key.get());

    EXPECT_EQ(TalDict_DelItem(d, key), -1);
    EXPECT_EQ(TakeError(), "KeyError: (1, 2)");
    EXPECT_FALSE(CallMethod(d, "pop", key.get()));
    EXPECT_EQ(TakeError(), "KeyError: (1, 2)");
    EXPECT_FALSE(CallMethod(d, "popitem"));
    // KeyError prints the repr of its argument, so even this plain message appears in quotes.
    EXPECT_EQ(TakeError(), "KeyError: 'popitem(): dictionary is empty'");
}

TEST(Dict, LookupErrorsAndTheirVariants) {
    Ref d(TalDict_New());
    Ref a = Str("a"), one = Int(1);
    TalDict_SetItem(d, a, one);
    // Serves twice: as a key that cannot be hashed, and further down as an object that is not a
    // dict.
    Ref list = ListOf({});

    /* GetItem hides errors and keeps a pending exception. */
    EXPECT_EQ(TalDict_GetItem(d, list), nullptr);
    EXPECT_EQ(TalErr_Occurred(), nullptr);
    // Set before a lookup that succeeds, to show that the call neither clears the exception nor
    // fails because of it.
    TalErr_SetString(TalExc_ValueError, "pending");
    EXPECT_EQ(TalDict_GetItem(d, a), one.get());
    EXPECT_EQ(TakeError(), "ValueError: pending");
    EXPECT_EQ(TalDict_GetItemWithError(d, list), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: unhashable type: 'list'");

    // Starts as something other than null, so a null seen later must have been written by the
    // call. The functions below return 1 for found, 0 for absent and -1 for an error, and write
    // null in the last two cases.
    TalObject *value = Tal_None;
    EXPECT_EQ(TalDict_GetItemRef(d, a, &value), 1);
    EXPECT_EQ(value, one.get());
    // The call gave a new reference, unlike TalDict_GetItem, whose result is borrowed. The pointer
    // is stale from here until the next call overwrites it.
    Tal_DECREF(value);
    EXPECT_EQ(TalDict_GetItemStringRef(d, "b", &value), 0);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(TalDict_GetItemRef(list, a, &value), -1);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(TakeError().rfind("SystemError", 0), 0u);

    Ref two = Int(2);
    // Here 1 means that the key was there and the old value comes back, so two is not stored. For
    // the absent b below, 0 means that two was inserted and is returned as a new reference.
    EXPECT_EQ(TalDict_SetDefaultRef(d, a, two, &value), 1);
    EXPECT_EQ(value, one.get());
    Tal_DECREF(value);
    Ref b = Str("b");
    EXPECT_EQ(TalDict_SetDefaultRef(d, b, two, &value), 0);
    EXPECT_EQ(value, two.get());
    Tal_DECREF(value);
    // The value leaves the dict and its reference goes to the caller. A second pop finds nothing,
    // which is 0 with no exception.
    EXPECT_EQ(TalDict_Pop(d, b, &value), 1);
    EXPECT_EQ(value, two.get());
    Tal_DECREF(value);
    EXPECT_EQ(TalDict_Pop(d, b, &value), 0);
    EXPECT_EQ(value, nullptr);
    // With a null result pointer the removed value is simply dropped.
    EXPECT_EQ(TalDict_PopString(d, "a", nullptr), 1);
    EXPECT_EQ(TalDict_Size(d), 0);
    /* An empty dict answers pop without hashing. */
    EXPECT_EQ(TalDict_Pop(d, list, nullptr), 0);
    EXPECT_EQ(TalDict_ContainsString(d, "a"), 0);
}

TEST(Dict, IdenticalKeyIsFoundWithoutComparing) {
    Ref type(TalType_FromSpec(&touchy_spec));
    ASSERT_TRUE(type) << TakeError();
    Ref k1((TalObject *)TalObject_New(Touchy, (TalTypeObject *)type.get()));
    Ref k2((TalObject *)TalObject_New(Touchy, (TalTypeObject *)type.get()));
    Ref d(TalDict_New());
    g_touchy_compares = 0;
    // The dict is empty, so there is no entry to compare with. The lookup of the same object then
    // succeeds by identity, and the count stays 0.
    ASSERT_EQ(TalDict_SetItem(d, k1, Tal_None), 0);
    EXPECT_EQ(TalDict_GetItemWithError(d, k1), Tal_None);
    EXPECT_EQ(g_touchy_compares, 0);
    /* Same hash, other object: the failing comparison is reported. */
    EXPECT_EQ(TalDict_GetItemWithError(d, k2), nullptr);
    EXPECT_EQ(TakeError(), "RuntimeError: touchy comparison");
    // Storing has to look for an equal key first, so it fails in the same way and adds nothing:
    // the size stays 1.
    EXPECT_EQ(TalDict_SetItem(d, k2, Tal_None), -1);
    EXPECT_EQ(TakeError(), "RuntimeError: touchy comparison");
    EXPECT_EQ(TalDict_Size(d), 1);
}

TEST(Dict, NextAllowsReplacingValues) {
    // Sizes 0, 7, 14 up to 196 cover the empty dict and tables that have grown several times.
    for (long n = 0; n < 200; n += 7) {
        Ref d(TalDict_New());
        for (long i = 0; i < n; i++) {
            Ref k = Int(i);
            TalDict_SetItem(d, k, k);
        }
        Tal_ssize_t pos = 0, seen = 0;
        // The address of a local is a pointer that no key or value can have. It is only compared
        // and must not be dereferenced.
        TalObject *marker = (TalObject *)&pos;
        TalObject *k = marker, *v = marker;
        while (TalDict_Next(d, &pos, &k, &v)) {
            ASSERT_NE(k, marker);
            Ref one = Int(1);
            // The sum is made before the store, because v is borrowed and may be freed once its
            // entry gets a new value.
            Ref v1(TalNumber_Add(v, one));
            // The key exists already, so only the value changes and pos stays valid. Adding or
            // removing a key inside this loop would not be allowed.
            ASSERT_EQ(TalDict_SetItem(d, k, v1), 0);
            seen++;
            // Put back each round, so the checks after the loop can tell that the call which ends
            // the iteration leaves both pointers unwritten.
            k = v = marker;
        }
        EXPECT_EQ(k, marker);
        EXPECT_EQ(v, marker);
        EXPECT_EQ(seen, n);
    }
}

TEST(Dict, SplitTablesShareKeysAndKeepTheirOwnOrder) {
    TalDictKeysObject *keys = _TalDict_NewSharedKeys();
    ASSERT_NE(keys, nullptr);
    Ref a(_TalDict_NewFromSharedKeys(keys));
    Ref b(_TalDict_NewFromSharedKeys(keys));
    Ref x = Str("x"), y = Str("y");
    Ref v1 = Int(1), v2 = Int(2), v3 = Int(3), v4 = Int(4);
    TalDict_SetItem(a, x, v1);
    TalDict_SetItem(a, y, v2);
    // The shared keys already have x before y, while b fills them in the other order. Its repr
    // below has to follow its own insertions and not the shared table.
    TalDict_SetItem(b, y, v3);
    TalDict_SetItem(b, x, v4);
    TalDictObject *da = (TalDictObject *)a.get(), *db = (TalDictObject *)b.get();
    // A values array that is not null marks a dict as split, and a combined dict has none. The
    // later checks of ma_values tell the two forms apart in this way.
    EXPECT_NE(da->ma_values, nullptr);
    EXPECT_NE(db->ma_values, nullptr);
    EXPECT_EQ(da->ma_keys, db->ma_keys);
    EXPECT_EQ(Repr(a), "{'x': 1, 'y': 2}");
    EXPECT_EQ(Repr(b), "{'y': 3, 'x': 4}");

    /* Deleting and adding again moves the key to the end. */
    TalDict_DelItem(a, x);
    TalDict_SetItem(a, x, v3);
    EXPECT_EQ(Repr(a), "{'y': 2, 'x': 3}");
    // A deletion followed by an insertion does not end the sharing, and the copy below starts out
    // split as well.
    EXPECT_NE(da->ma_values, nullptr);
    Ref copy(TalDict_Copy(a));
    EXPECT_NE(((TalDictObject *)copy.get())->ma_values, nullptr);
    EXPECT_EQ(Repr(copy), "{'y': 2, 'x': 3}");
    EXPECT_EQ(TalObject_RichCompareBool(a, b, Tal_EQ), 0);

    /* A key that is not a str turns the dict into a combined one. */
    TalDict_SetItem(a, v1, v1);
    EXPECT_EQ(da->ma_values, nullptr);
    EXPECT_EQ(Repr(a), "{'y': 2, 'x': 3, 1: 1}");
    // The conversion concerns a alone; b goes on with the shared keys.
    EXPECT_NE(db->ma_values, nullptr);
    // Takes the entry that b received last, which is x, although y comes last in the shared keys.
    // Removing it in this way turns b into a combined dict.
    Ref item = CallMethod(b, "popitem");
    EXPECT_EQ(Repr(item), "('x', 4)");
    EXPECT_EQ(db->ma_values, nullptr);
    EXPECT_EQ(Repr(b), "{'y': 3}");

    /* More names than the shared record holds: the dict goes on combined. */
    Ref big(_TalDict_NewFromSharedKeys(keys));
    for (int i = 0; i < 40; i++) {
        char name[16];
        snprintf(name, sizeof name, "attr%d", i);
        Ref value = Int(i);
        ASSERT_EQ(TalDict_SetItemString(big, name, value), 0);
    }
    EXPECT_EQ(((TalDictObject *)big.get())->ma_values, nullptr);
    EXPECT_EQ(TalDict_Size(big), 40);
    TalObject *v39 = TalDict_GetItemString(big, "attr39");
    ASSERT_NE(v39, nullptr);
    EXPECT_EQ(TalLong_AsLong(v39), 39);
    /* The copy still shares keys and sees the names added meanwhile. */
    EXPECT_EQ(Repr(copy), "{'y': 2, 'x': 3}");
    // Gives up the reference from _TalDict_NewSharedKeys. The dicts are released later, at the end
    // of the test, and rely on their own.
    _TalDictKeys_DecRef(keys);
}

TEST(Dict, KeysVersionChangesWithTheKeys) {
    Ref d(TalDict_New());
    Ref a = Str("a");
    TalDict_SetItem(d, a, a);
    TalInterpreterState *interp = TalInterpreterState_Get();
    TalDictKeysObject *keys = ((TalDictObject *)d.get())->ma_keys;
    // Zero would mean that no version was available. Asking again without a change has to give the
    // same number.
    uint32_t v1 = _TalDictKeys_GetVersionForCurrentState(interp, keys);
    EXPECT_NE(v1, 0u);
    EXPECT_EQ(_TalDictKeys_GetVersionForCurrentState(interp, keys), v1);
    TalDict_SetItem(d, a, Tal_None); /* a new value keeps the keys */
    // The keys are read from the dict again each time, since an insertion may replace the table
    // and leave the old pointer stale.
    EXPECT_EQ(_TalDictKeys_GetVersionForCurrentState(interp, ((TalDictObject *)d.get())->ma_keys), v1);
    Ref b = Str("b");
    TalDict_SetItem(d, b, b);
    uint32_t v2 = _TalDictKeys_GetVersionForCurrentState(interp, ((TalDictObject *)d.get())->ma_keys);
    EXPECT_NE(v2, 0u);
    EXPECT_NE(v2, v1);
}

TEST(Dict, ViewsBehaveAsSets) {
    Ref d(TalDict_New());
    for (long i = 1; i <= 3; i++) {
        Ref k = Int(i);
        Ref v = Int(i * 10);
        TalDict_SetItem(d, k, v);
    }
    Ref keys = CallMethod(d, "keys");
    Ref items = CallMethod(d, "items");
    Ref values = CallMethod(d, "values");
    EXPECT_EQ(Repr(keys), "dict_keys([1, 2, 3])");
    EXPECT_EQ(Repr(items), "dict_items([(1, 10), (2, 20), (3, 30)])");
    EXPECT_EQ(Repr(values), "dict_values([10, 20, 30])");

    Ref other = ListOf({2, 3, 4});
    Ref other_set(TalSet_New(other));
    // Pairs an operator with its result for the keys {1, 2, 3} on the left and the set {2, 3, 4}
    // on the right.
    struct Case {
        TalObject *(*op)(TalObject *, TalObject *);
        const char *expect;
    };
    const Case cases[] = {
        {TalNumber_And, "{2, 3}"},
        {TalNumber_Or, "{1, 2, 3, 4}"},
        {TalNumber_Subtract, "{1}"},
        {TalNumber_Xor, "{1, 4}"},
    };
    for (const Case &c : cases) {
        Ref r(c.op(keys, other_set));
        ASSERT_TRUE(r) << TakeError();
        // A set has no fixed order, so the result is sorted as a list before it is compared. The
        // text [2, 3] loses its brackets and becomes {2, 3}.
        Ref sorted(TalList_New(0));
        ASSERT_EQ(TalList_Extend(sorted, r), 0);
        TalList_Sort(sorted);
        std::string text = Repr(sorted);
        EXPECT_EQ("{" + text.substr(1, text.size() - 2) + "}", c.expect);
    }
    /* The right operand may be any iterable; the view may be on the right. */
    Ref anded(TalNumber_And(other, keys));
    EXPECT_EQ(TalSet_Size(anded), 2);

    Ref same = ListOf({3, 2, 1});
    Ref same_set(TalSet_New(same));
    EXPECT_EQ(TalObject_RichCompareBool(keys, same_set, Tal_EQ), 1);
    // {1, 2, 3} is no proper subset of {2, 3, 4}, because 1 is missing there. The equal size alone
    // rules it out too.
    EXPECT_EQ(TalObject_RichCompareBool(keys, other_set, Tal_LT), 0);
    // The temporary integers live until the end of the statement, and the tuple holds references
    // of its own by then.
    Ref pair(TalTuple_Pack(2, Int(2).get(), Int(20).get()));
    Ref wrong(TalTuple_Pack(2, Int(2).get(), Int(21).get()));
    // Membership in items checks the value along with the key: (2, 20) is present, while (2, 21)
    // has the right key and still fails.
    EXPECT_EQ(TalSequence_Contains(items, pair), 1);
    EXPECT_EQ(TalSequence_Contains(items, wrong), 0);
    Ref disjoint = CallMethod(keys, "isdisjoint", other.get());
    EXPECT_EQ(disjoint.get(), Tal_False);
    /* Views follow the dict. */
    Ref k = Int(9);
    TalDict_SetItem(d, k, k);
    EXPECT_EQ(TalObject_Size(keys), 4);
}

TEST(Dict, UpdateFormsAndTheirErrors) {
    Ref d(TalDict_New());
    Ref pairs(TalList_New(0));
    Ref p1(TalTuple_Pack(2, Int(1).get(), Int(2).get()));
    // A list of two is as good as a tuple, since an update accepts a sequence of length 2 as a
    // pair.
    Ref p2 = ListOf({3, 4});
    TalList_Append(pairs, p1);
    TalList_Append(pairs, p2);
    ASSERT_EQ(TalDict_MergeFromSeq2(d, pairs, 1), 0);
    EXPECT_EQ(Repr(d), "{1: 2, 3: 4}");

    Ref bad_len = ListOf({5, 6, 7});
    TalList_Append(pairs, bad_len);
    // The two good pairs come first and are stored again with the same values before element #2
    // fails, so d looks unchanged. The list keeps its bad element and is used once more below.
    EXPECT_EQ(TalDict_MergeFromSeq2(d, pairs, 1), -1);
    EXPECT_EQ(TakeError(), "ValueError: dictionary update sequence element #2 has length 3; 2 is required");
    Ref not_seq(TalList_New(0));
    Ref five = Int(5);
    TalList_Append(not_seq, five);
    EXPECT_FALSE(CallMethod(d, "update", not_seq.get()));
    EXPECT_EQ(TakeError(), "TypeError: cannot convert dictionary update sequence element #0 to a sequence");

    /* dict(mapping, **kwargs) */
    Ref args(TalTuple_Pack(1, d.get()));
    Ref kwargs(TalDict_New());
    TalDict_SetItemString(kwargs, "z", five);
    // The mapping is copied first and the keywords follow, so z ends up last.
    Ref made(TalObject_Call((TalObject *)&TalDict_Type, args, kwargs));
    ASSERT_TRUE(made) << TakeError();
    EXPECT_EQ(Repr(made), "{1: 2, 3: 4, 'z': 5}");

    /* Merge that keeps old values, and one that refuses duplicates. */
    Ref other(TalDict_New());
    Ref one = Int(1), nine = Int(9);
    TalDict_SetItem(other, one, nine);
    TalDict_SetItem(other, nine, nine);
    // With override 0 the key 1 keeps its value 2, and only 9 is added.
    ASSERT_EQ(TalDict_Merge(d, other, 0), 0);
    EXPECT_EQ(Repr(d), "{1: 2, 3: 4, 9: 9}");
    // With override 2 a key that is already present is an error, and the KeyError names the first
    // one met, which is 1.
    EXPECT_EQ(TalDict_Merge(d, other, 2), -1);
    EXPECT_EQ(TakeError(), "KeyError: 1");

    Ref ored(TalNumber_Or(d, other));
    // The right operand wins, so 1 now maps to 9 but keeps its place at the front. The result is a
    // new dict and d still holds 2.
    EXPECT_EQ(Repr(ored), "{1: 9, 3: 4, 9: 9}");
    Ref same(TalNumber_InPlaceOr(d, pairs));
    EXPECT_FALSE(same); /* the bad pair list */
    TakeError();
    Ref keys = ListOf({7, 8});
    Ref fromkeys = CallMethod((TalObject *)&TalDict_Type, "fromkeys", keys.get(), five.get());
    EXPECT_EQ(Repr(fromkeys), "{7: 5, 8: 5}");
}

TEST(Dict, EqualityReprAndMissing) {
    Ref a(TalDict_New()), b(TalDict_New());
    Ref k1 = Str("a"), k2 = Str("b"), one = Int(1), two = Int(2);
    TalDict_SetItem(a, k1, one);
    TalDict_SetItem(a, k2, two);
    TalDict_SetItem(b, k2, two);
    TalDict_SetItem(b, k1, one);
    // The two dicts were filled in opposite orders, and order plays no part in equality.
    EXPECT_EQ(TalObject_RichCompareBool(a, b, Tal_EQ), 1);
    TalDict_SetItem(b, k1, two);
    EXPECT_EQ(TalObject_RichCompareBool(a, b, Tal_EQ), 0);
    EXPECT_EQ(Repr(a), "{'a': 1, 'b': 2}");
    TalDict_SetItemString(a, "self", a);
    // The dict contains itself, so the inner occurrence is cut short as {...} instead of being
    // followed forever.
    EXPECT_EQ(Repr(a), "{'a': 1, 'b': 2, 'self': {...}}");
    // Breaks the cycle, since the dict holds a reference to itself and would not be freed by
    // dropping the Ref alone.
    TalDict_Clear(a);

    Ref bases(TalTuple_Pack(1, (TalObject *)&TalDict_Type));
    Ref type(TalType_FromSpecWithBases(&missing_spec, bases));
    ASSERT_TRUE(type) << TakeError();
    Ref md(TalObject_CallNoArgs(type));
    ASSERT_TRUE(md) << TakeError();
    Ref twenty_one = Int(21);
    // The subscript misses and falls back to __missing__, which gives 21 + 21 = 42. The dict stays
    // empty because that result is not stored.
    Ref got(TalObject_GetItem(md, twenty_one));
    EXPECT_EQ(TalLong_AsLong(got), 42);
    EXPECT_EQ(TalDict_Size(md), 0);
    /* get() does not use __missing__. */
    Ref got2 = CallMethod(md, "get", twenty_one.get());
    EXPECT_EQ(got2.get(), Tal_None);
}

TEST(Dict, DeepNestingIsReleased) {
    // Held as a raw pointer so that the whole chain is released by the one Tal_DECREF at the end.
    TalObject *d = TalDict_New();
    Ref key = Str("inner");
    for (int i = 0; i < 100000; i++) {
        TalObject *outer = TalDict_New();
        ASSERT_EQ(TalDict_SetItem(outer, key, d), 0);
        // The outer dict took its own reference when the item was stored. Dropping this one leaves
        // it as the sole owner of the inner dict.
        Tal_DECREF(d);
        d = outer;
    }
    // Starts the release of a chain 100000 levels deep. A deallocator that simply called itself
    // for each level could exhaust the C stack here.
    Tal_DECREF(d);
}
