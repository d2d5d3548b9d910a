/* Tests of slices, ranges and the generic iterators (sequence and call
   iterators, enumerate, reversed, zip, map, filter). */
#include "containers_helpers.h"

using namespace talvo_test;

namespace {

// State shared by the whole process, so a test that counts calls must set it back to 0 first. The
// increment comes before the read, so the first call of count_up then returns 1.
long g_counter = 0;
TalObject *count_up(TalObject *, TalObject *) { return TalLong_FromLong(++g_counter); }
TalMethodDef count_up_def = {"count_up", (TalCFunction)count_up, METH_NOARGS, nullptr};

// A METH_FASTCALL function gets its arguments as a C array of borrowed references with a count.
// Any count can arrive here, so it is checked before args[1] is read. The result is a new
// reference, or nullptr with the exception set.
TalObject *add2(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (nargs != 2) {
        TalErr_SetString(TalExc_TypeError, "add2 takes two arguments");
        return nullptr;
    }
    return TalNumber_Add(args[0], args[1]);
}
TalMethodDef add2_def = {"add2", _TalCFunction_CAST(add2), METH_FASTCALL, nullptr};

// Calls the range type with exactly the given objects, so an empty list reaches the type's own
// argument count check. A failed call gives an empty Ref and leaves the exception pending for
// TakeError.
Ref Range(std::initializer_list<TalObject *> args) {
    Ref tuple(TalTuple_New((Tal_ssize_t)args.size()));
    Tal_ssize_t i = 0;
    for (TalObject *a : args) {
        // SET_ITEM takes over a reference while the caller keeps its own, so each argument needs a
        // new one.
        TalTuple_SET_ITEM(tuple.get(), i++, Tal_NewRef(a));
    }
    return Ref(TalObject_Call((TalObject *)&TalRange_Type, tuple, nullptr));
}

Ref RangeOf(long start, long stop, long step) {
    Ref a = Int(start), b = Int(stop), c = Int(step);
    return Range({a, b, c});
}

/* Calls type(*positional, **{name: value}). */
Ref CallWithKeyword(TalObject *type, std::initializer_list<TalObject *> positional, const char *name,
                    TalObject *value) {
    Ref args(TalTuple_New((Tal_ssize_t)positional.size()));
    Tal_ssize_t i = 0;
    for (TalObject *a : positional) {
        TalTuple_SET_ITEM(args.get(), i++, Tal_NewRef(a));
    }
    Ref kwargs(TalDict_New());
    // Unlike SET_ITEM, the dict takes its own reference, so the borrowed value is passed as it is.
    TalDict_SetItemString(kwargs, name, value);
    return Ref(TalObject_Call(type, args, kwargs));
}

/* Everything an iterator yields as reprs, then the error if any. */
std::string Drain(TalObject *iterable) {
    // An object that cannot be iterated gives just the error text, without the " | " separator
    // used for errors in mid-iteration.
    Ref it(TalObject_GetIter(iterable));
    if (!it) {
        return TakeError();
    }
    std::string out;
    // A null result means either the end or an error, and the loop stops the same way for both.
    // The TakeError call after it tells them apart: its text is empty when the iterator simply
    // ended.
    while (TalObject *item = TalIter_Next(it)) {
        out += (out.empty() ? "" : " ") + Repr(item);
        Tal_DECREF(item);
    }
    std::string err = TakeError();
    // With one item before a failure the result reads "(1, 1) | ValueError: ...". A failure before
    // the first item leaves the left side empty, so the text then starts with " | ".
    return err.empty() ? out : out + " | " + err;
}

}  // namespace

TEST(Slice, UnpackAndAdjustTable) {
    // Marks an omitted bound, passed as None below. No row can therefore use LONG_MIN as a real
    // bound.
    const long N = LONG_MIN;
    struct Case {
        long start, stop, step, length;
        Tal_ssize_t e_start, e_stop, e_step, e_len;
    };
    // Each row gives start, stop, step and the sequence length, then the four adjusted results.
    // For {8, 2, -2, 10} the indices are 8, 6 and 4, so the length is 3. With a negative step and
    // no stop, the adjusted stop is -1, the position before index 0. It must not be read as "the
    // last item".
    const Case cases[] = {
        {N, N, N, 10, 0, 10, 1, 10},  {N, N, -1, 10, 9, -1, -1, 10}, {-3, N, N, 10, 7, 10, 1, 3},
        {2, 100, 3, 10, 2, 10, 3, 3}, {-100, 100, N, 5, 0, 5, 1, 5}, {8, 2, -2, 10, 8, 2, -2, 3},
        {5, 5, N, 10, 5, 5, 1, 0},    {N, N, 2, 0, 0, 0, 2, 0},      {100, N, -1, 4, 3, -1, -1, 4},
    };
    for (const Case &c : cases) {
        Ref start(c.start == N ? Tal_NewRef(Tal_None) : TalLong_FromLong(c.start));
        Ref stop(c.stop == N ? Tal_NewRef(Tal_None) : TalLong_FromLong(c.stop));
        Ref step(c.step == N ? Tal_NewRef(Tal_None) : TalLong_FromLong(c.step));
        Ref s = Slice(start, stop, step);
        Tal_ssize_t a, b, k, len;
        // An assertion that ends the test, because the four outputs may be unset after a failure.
        ASSERT_EQ(TalSlice_GetIndicesEx(s, c.length, &a, &b, &k, &len), 0);
        EXPECT_EQ(a, c.e_start);
        EXPECT_EQ(b, c.e_stop);
        EXPECT_EQ(k, c.e_step);
        EXPECT_EQ(len, c.e_len);
    }
    Ref zero = Int(0);
    // A slice accepts any object as its step. The zero is only refused when the slice is unpacked.
    Ref bad = Slice(nullptr, nullptr, zero);
    Tal_ssize_t a, b, k;
    EXPECT_EQ(TalSlice_Unpack(bad, &a, &b, &k), -1);
    EXPECT_EQ(TakeError(), "ValueError: slice step cannot be zero");
    /* Bounds beyond a size are clamped. */
    Ref huge = BigInt("100000000000000000000000");
    Ref neg_huge(TalNumber_Negative(huge));
    Ref wide = Slice(neg_huge, huge, nullptr);
    // Unpacking does not know a sequence length, so the limits of Tal_ssize_t are the only bounds
    // it can clamp to. Values of 10**23 on either side give no OverflowError.
    ASSERT_EQ(TalSlice_Unpack(wide, &a, &b, &k), 0);
    EXPECT_EQ(a, TAL_SSIZE_T_MIN);
    EXPECT_EQ(b, TAL_SSIZE_T_MAX);
}

TEST(Slice, TypeBehaviour) {
    Ref s(_TalSlice_FromIndices(1, 2));
    EXPECT_EQ(Repr(s), "slice(1, 2, None)");
    // The temporary ints die at the end of this statement, so the slice has to hold references of
    // its own.
    Ref same = Slice(Int(1).get(), Int(2).get(), nullptr);
    EXPECT_EQ(TalObject_RichCompareBool(s, same, Tal_EQ), 1);
    EXPECT_EQ(TalObject_Hash(s), TalObject_Hash(same));
    Ref later = Slice(Int(1).get(), Int(3).get(), nullptr);
    // Slices order like (start, stop, step) tuples. The starts are equal here, so 2 < 3 in the
    // stops decides.
    EXPECT_EQ(TalObject_RichCompareBool(s, later, Tal_LT), 1);

    Ref five = Int(5);
    Ref huge = BigInt("1000000000000000000000000000000");
    // The step of 10**30 fits no C integer, yet indices() must return it unchanged while it cuts
    // the stop from 10 to the length 5.
    Ref big_step = Slice(Int(0).get(), Int(10).get(), huge);
    Ref idx = CallMethod(big_step, "indices", five.get());
    ASSERT_TRUE(idx) << TakeError();
    EXPECT_EQ(Repr(idx), "(0, 5, 1000000000000000000000000000000)");
    Ref backwards = Slice(nullptr, nullptr, Int(-1).get());
    Ref idx2 = CallMethod(backwards, "indices", five.get());
    EXPECT_EQ(Repr(idx2), "(4, -1, -1)");
    Ref minus = Int(-1);
    EXPECT_FALSE(CallMethod(backwards, "indices", minus.get()));
    EXPECT_EQ(TakeError(), "ValueError: length should not be negative");
}

TEST(Range, ReprLengthAndIteration) {
    Ref ten = Int(10);
    Ref r10 = Range({ten});
    EXPECT_EQ(Repr(r10), "range(0, 10)");
    Ref r = RangeOf(0, 10, 2);
    EXPECT_EQ(Repr(r), "range(0, 10, 2)");
    EXPECT_EQ(Longs(r), (std::vector<long>{0, 2, 4, 6, 8}));
    // The items are 10, 7, 4 and 1. The next would be -2, which is past the stop 0, so the length
    // is 4.
    Ref down = RangeOf(10, 0, -3);
    EXPECT_EQ(Longs(down), (std::vector<long>{10, 7, 4, 1}));
    EXPECT_EQ(TalObject_Size(down), 4);
    // A step that leads away from the stop is no error: the range is empty and therefore false.
    Ref none = RangeOf(0, 10, -1);
    EXPECT_EQ(TalObject_Size(none), 0);
    EXPECT_EQ(TalObject_IsTrue(none), 0);
    Ref rev = CallMethod(down, "__reversed__");
    EXPECT_EQ(Longs(rev), (std::vector<long>{1, 4, 7, 10}));
    Ref rev_empty = CallMethod(none, "__reversed__");
    EXPECT_EQ(Longs(rev_empty), std::vector<long>{});

    Ref it(TalObject_GetIter(r));
    Ref first(TalIter_Next(it));
    EXPECT_EQ(TalObject_LengthHint(it, -1), 4);
    // After one item has been taken, the iterator reduces to a range that starts at the next item,
    // 2, so a rebuilt iterator goes on from the same place.
    Ref reduced = CallMethod(it, "__reduce__");
    ASSERT_TRUE(reduced) << TakeError();
    EXPECT_EQ(Repr(TalTuple_GET_ITEM(reduced.get(), 1)), "(range(2, 10, 2),)");

    Ref zero = Int(0), one = Int(1), two = Int(2);
    EXPECT_FALSE(Range({one, two, zero}));
    EXPECT_EQ(TakeError(), "ValueError: range() arg 3 must not be zero");
    EXPECT_FALSE(Range({}));
    EXPECT_EQ(TakeError(), "TypeError: range expected at least 1 argument, got 0");
}

TEST(Range, HugeValues) {
    Ref big = BigInt("1000000000000000000000000000000");
    Ref r = Range({big});
    // The size has to fit a Tal_ssize_t, so it fails for 10**30 items. The indexing, membership
    // and slicing below must work without that C length.
    EXPECT_EQ(TalObject_Size(r), -1);
    EXPECT_EQ(TakeError(), "OverflowError: Talvo int too large to convert to C ssize_t");
    Ref minus_one = Int(-1);
    Ref last(TalObject_GetItem(r, minus_one));
    EXPECT_EQ(Repr(last), "999999999999999999999999999999");
    EXPECT_EQ(TalSequence_Contains(r, last), 1);
    EXPECT_EQ(TalSequence_Contains(r, big), 0);
    Ref every_third = Slice(nullptr, nullptr, Int(-3).get());
    Ref sliced(TalObject_GetItem(r, every_third));
    // The start is the last item, 10**30 - 1. The stop -1 lies before index 0, so item 0 still
    // belongs to the result, as 10**30 - 1 is a multiple of 3.
    EXPECT_EQ(Repr(sliced), "range(999999999999999999999999999999, -1, -3)");
    Ref idx = CallMethod(r, "index", last.get());
    EXPECT_EQ(Repr(idx), "999999999999999999999999999999");
    EXPECT_FALSE(TalObject_GetItem(r, big));
    EXPECT_EQ(TakeError(), "IndexError: range object index out of range");

    /* Values around the end of the long range use int arithmetic. */
    Ref lo = BigInt("9223372036854775806"), hi = BigInt("9223372036854775809");
    // The bounds are 2**63 - 2 and 2**63 + 1, so the third item, 2**63, is the first that a signed
    // 64-bit integer cannot hold.
    Ref edge = Range({lo, hi});
    EXPECT_EQ(Drain(edge), "9223372036854775806 9223372036854775807 9223372036854775808");
}

TEST(Range, ContainsIndexCountEquality) {
    // The items are 0, 5, 10 and 15. The value 15 is at index 3, while 16 lies within the bounds
    // but not on a step.
    Ref r = RangeOf(0, 20, 5);
    Ref fifteen = Int(15), sixteen = Int(16), five = Int(5);
    EXPECT_EQ(TalLong_AsLong(CallMethod(r, "index", fifteen.get())), 3);
    EXPECT_FALSE(CallMethod(r, "index", sixteen.get()));
    EXPECT_EQ(TakeError(), "ValueError: 16 is not in range");
    EXPECT_EQ(TalLong_AsLong(CallMethod(r, "count", five.get())), 1);
    EXPECT_EQ(TalSequence_Contains(r, sixteen), 0);
    /* Not an int: found by comparing items. */
    Ref text = Str("a");
    EXPECT_EQ(TalSequence_Contains(r, text), 0);
    EXPECT_EQ(TalLong_AsLong(CallMethod(r, "count", text.get())), 0);
    Ref two = RangeOf(0, 2, 1);
    // True equals 1, so it counts as a member although its type is not exactly int.
    EXPECT_EQ(TalSequence_Contains(two, Tal_True), 1);

    struct Eq {
        Ref a, b;
        int equal;
    };
    // Ranges are equal when they yield the same items, whatever their arguments. Both ranges of
    // the second row yield 0 and 2. In the third row each has the single item 1, so the step does
    // not matter.
    Eq eqs[] = {
        {RangeOf(0, 0, 1), RangeOf(2, 2, 3), 1},
        {RangeOf(0, 3, 2), RangeOf(0, 4, 2), 1},
        {RangeOf(1, 2, 5), RangeOf(1, 2, 7), 1},
        {RangeOf(0, 3, 1), RangeOf(0, 3, 2), 0},
    };
    for (Eq &e : eqs) {
        EXPECT_EQ(TalObject_RichCompareBool(e.a, e.b, Tal_EQ), e.equal) << Repr(e.a) << " " << Repr(e.b);
        // Equal ranges must have equal hashes. Unequal ones may collide, so nothing is checked for
        // them.
        if (e.equal) {
            EXPECT_EQ(TalObject_Hash(e.a), TalObject_Hash(e.b));
        }
    }
    Ref sub = Slice(Int(2).get(), Int(8).get(), Int(3).get());
    Ref r10 = RangeOf(0, 10, 1);
    Ref sliced(TalObject_GetItem(r10, sub));
    EXPECT_EQ(Repr(sliced), "range(2, 8, 3)");
}

TEST(Iter, SequenceAndCallIterators) {
    Ref list = ListOf({1, 2, 3});
    Ref it(TalSeqIter_New(list));
    EXPECT_EQ(TalObject_LengthHint(it, -1), 3);
    EXPECT_EQ(Drain(it), "1 2 3");

    g_counter = 0;
    Ref counter(TalCFunction_New(&count_up_def, nullptr));
    Ref four = Int(4);
    // Calls the counter until it returns something equal to 4. That value ends the iteration and
    // is not yielded.
    Ref calls(TalCallIter_New(counter, four));
    EXPECT_EQ(Drain(calls), "1 2 3");
    /* Exhausted for good: the callable is not called again. */
    EXPECT_EQ(TalIter_Next(calls), nullptr);
    // Three calls gave items and the fourth gave the sentinel. A count of 5 would mean that the
    // extra TalIter_Next had called again.
    EXPECT_EQ(g_counter, 4);
}

TEST(Iter, EnumerateAndReversed) {
    Ref list = ListOf({7, 8});
    Ref five = Int(5);
    Ref en = CallWithKeyword((TalObject *)&TalEnum_Type, {list}, "start", five);
    ASSERT_TRUE(en) << TakeError();
    EXPECT_EQ(Drain(en), "(5, 7) (6, 8)");
    // The start is 2**63 - 1, so the second index no longer fits a signed 64-bit counter and has
    // to continue as an int object.
    Ref big = BigInt("9223372036854775807");
    Ref en_big = CallWithKeyword((TalObject *)&TalEnum_Type, {list}, "start", big);
    EXPECT_EQ(Drain(en_big), "(9223372036854775807, 7) (9223372036854775808, 8)");
    Ref en2 = Call((TalObject *)&TalEnum_Type, list.get());
    Ref reduced = CallMethod(en2, "__reduce__");
    ASSERT_TRUE(reduced) << TakeError();
    EXPECT_EQ(TalTuple_GET_ITEM(reduced.get(), 0), (TalObject *)&TalEnum_Type);

    Ref t = TupleOf({1, 2, 3});
    Ref rev = Call((TalObject *)&TalReversed_Type, t.get());
    ASSERT_TRUE(rev) << TakeError();
    EXPECT_TRUE(Tal_IS_TYPE(rev.get(), &TalReversed_Type));
    EXPECT_EQ(TalObject_LengthHint(rev, -1), 3);
    EXPECT_EQ(Drain(rev), "3 2 1");
    /* A list has its own reverse iterator. */
    Ref rev_list = Call((TalObject *)&TalReversed_Type, list.get());
    EXPECT_TRUE(Tal_IS_TYPE(rev_list.get(), &TalListRevIter_Type));
    EXPECT_FALSE(Call((TalObject *)&TalReversed_Type, five.get()));
    EXPECT_EQ(TakeError(), "TypeError: 'int' object is not reversible");
    Ref d(TalDict_New());
    Ref rev_dict = Call((TalObject *)&TalReversed_Type, d.get());
    EXPECT_TRUE(rev_dict) << TakeError();
}

TEST(Iter, ZipStrictMessages) {
    Ref a = ListOf({1, 2}), b = ListOf({1}), c = ListOf({1, 2});
    struct Case {
        // Borrowed pointers: the lists a, b and c must outlive the table.
        std::vector<TalObject *> args;
        const char *expect;
    };
    // In the first row a yields 2 when b has ended, so argument 2 is the shorter. In the second
    // row b ends first, and zip must ask a for one more item to find that it is longer. The third
    // row checks the plural wording for several earlier arguments.
    const Case cases[] = {
        {{a, b}, "(1, 1) | ValueError: zip() argument 2 is shorter than argument 1"},
        {{b, a}, "(1, 1) | ValueError: zip() argument 2 is longer than argument 1"},
        {{a, c, b}, "(1, 1, 1) | ValueError: zip() argument 3 is shorter than arguments 1-2"},
        {{a, c}, "(1, 1) (2, 2)"},
    };
    for (const Case &cs : cases) {
        Ref args(TalTuple_New((Tal_ssize_t)cs.args.size()));
        for (size_t i = 0; i < cs.args.size(); i++) {
            TalTuple_SET_ITEM(args.get(), (Tal_ssize_t)i, Tal_NewRef(cs.args[i]));
        }
        Ref kwargs(TalDict_New());
        TalDict_SetItemString(kwargs, "strict", Tal_True);
        Ref z(TalObject_Call((TalObject *)&TalZip_Type, args, kwargs));
        ASSERT_TRUE(z) << TakeError();
        EXPECT_EQ(Drain(z), cs.expect);
    }
    Ref lax = Call((TalObject *)&TalZip_Type, a.get(), b.get());
    EXPECT_EQ(Drain(lax), "(1, 1)");
    // With no iterables there is nothing to wait for, so zip ends at once instead of yielding
    // empty tuples forever.
    Ref empty(TalObject_CallNoArgs((TalObject *)&TalZip_Type));
    EXPECT_EQ(Drain(empty), "");
}

TEST(Iter, MapAndFilter) {
    Ref add(TalCFunction_New(&add2_def, nullptr));
    Ref a = ListOf({1, 2, 3}), b = ListOf({10, 20});
    Ref m = Call((TalObject *)&TalMap_Type, add.get(), a.get(), b.get());
    ASSERT_TRUE(m) << TakeError();
    Ref reduced = CallMethod(m, "__reduce__");
    ASSERT_TRUE(reduced) << TakeError();
    // The reduced arguments are the function and one iterator for each of the two lists.
    EXPECT_EQ(TalTuple_GET_SIZE(TalTuple_GET_ITEM(reduced.get(), 1)), 3);
    // The shorter list ends the map, so add2 is not called for the unpaired 3.
    EXPECT_EQ(Drain(m), "11 22");
    EXPECT_FALSE(Call((TalObject *)&TalMap_Type, add.get()));
    EXPECT_EQ(TakeError(), "TypeError: map() must have at least two arguments.");

    Ref mixed = ListOf({0, 1, 2, 0, 3});
    // None in place of a function keeps the items that are true, which drops both zeros.
    Ref f = Call((TalObject *)&TalFilter_Type, Tal_None, mixed.get());
    EXPECT_EQ(Drain(f), "1 2 3");
}
