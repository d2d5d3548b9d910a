/* Tests of struct sequences (named visible fields, hidden fields reached
   by name, repr, construction and pickling pieces) and of the simple
   namespace. */
#include "containers_helpers.h"

using namespace talvo_test;

namespace {

// The order decides the slots: a, b and the nameless field are visible at 0 to 2, c and d are
// hidden at 3 and 4. The entry with a null name ends the list.
TalStructSequence_Field point_fields[] = {
    {"a", "first"},  {"b", "second"},     {TalStructSequence_UnnamedField, "visible but nameless"},
    {"c", "hidden"}, {"d", "hidden too"}, {nullptr, nullptr},
};
// The last number is how many of the leading fields are visible; the other two of the five can be
// reached by name but do not count as tuple items.
TalStructSequence_Desc point_desc = {"test.point", "A point.", point_fields, 3};

/* A point with fields 1..5. */
Ref MakePoint(TalTypeObject *type) {
    Ref p(TalStructSequence_New(type));
    for (long i = 0; i < 5; i++) {
        // All five slots are filled by index, hidden ones included, so the nameless field holds 3,
        // c holds 4 and d holds 5.
        TalStructSequence_SetItem(p, i, TalLong_FromLong(i + 1));
    }
    return p;
}

// Calls the type with one or two positional arguments; a null dict leaves the second out
// altogether. On failure the result is an empty Ref and the exception stays pending for TakeError.
Ref Construct(TalObject *type, TalObject *seq, TalObject *dict = nullptr) {
    Ref args(dict ? TalTuple_Pack(2, seq, dict) : TalTuple_Pack(1, seq));
    return Ref(TalObject_Call(type, args, nullptr));
}

// Storage for the type that TalStructSequence_InitType2 fills in place. It is static because the
// type lives in this memory itself, not in an allocated object.
TalTypeObject static_point_type;

}  // namespace

class StructSeq : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a newly made type, owned by type_ and released with the fixture.
        type_.reset((TalObject *)TalStructSequence_NewType(&point_desc));
        ASSERT_TRUE(type_) << TakeError();
    }
    // Borrowed from type_, so it must not be used after the fixture is gone.
    TalTypeObject *type() { return (TalTypeObject *)type_.get(); }
    Ref type_;
};

TEST_F(StructSeq, FieldsSizesAndRepr) {
    EXPECT_TRUE(TalType_FastSubclass(type(), Tal_TPFLAGS_TUPLE_SUBCLASS));
    Ref p = MakePoint(type());
    EXPECT_EQ(TalTuple_GET_SIZE(p.get()), 3);
    EXPECT_EQ(Repr(p), "test.point(a=1, b=2)");
    // The name c leads to slot 3, not 2: the nameless field takes up a slot although it has no
    // attribute.
    Ref c(TalObject_GetAttrString(p, "c"));
    EXPECT_EQ(TalLong_AsLong(c), 4);
    Ref b(TalObject_GetAttrString(p, "b"));
    EXPECT_EQ(TalLong_AsLong(b), 2);
    EXPECT_EQ(TalLong_AsLong(TalStructSequence_GetItem(p, 4)), 5);
    // Fields are read-only. The TakeError after it clears the expected exception so that the calls
    // that follow start without one.
    EXPECT_EQ(TalObject_SetAttrString(p, "a", Tal_None), -1);
    TakeError();

    struct Count {
        const char *name;
        long value;
    };
    // n_fields counts hidden and nameless fields too: 3 visible + 2 hidden = 5.
    const Count counts[] = {{"n_sequence_fields", 3}, {"n_fields", 5}, {"n_unnamed_fields", 1}};
    for (const Count &k : counts) {
        Ref v(TalObject_GetAttrString(type_, k.name));
        EXPECT_EQ(TalLong_AsLong(v), k.value) << k.name;
    }
    Ref match(TalObject_GetAttrString(type_, "__match_args__"));
    EXPECT_EQ(Repr(match), "('a', 'b')");
    /* As a tuple it holds only the visible fields. */
    Ref t(TalSequence_Tuple(p));
    EXPECT_EQ(Repr(t), "(1, 2, 3)");
}

TEST_F(StructSeq, ReduceAndRebuild) {
    Ref p = MakePoint(type());
    Ref reduced = CallMethod(p, "__reduce__");
    ASSERT_TRUE(reduced) << TakeError();
    ASSERT_EQ(TalTuple_GET_SIZE(reduced.get()), 2);
    EXPECT_EQ(TalTuple_GET_ITEM(reduced.get(), 0), type_.get());
    TalObject *args = TalTuple_GET_ITEM(reduced.get(), 1);
    // The visible values go into a tuple by position, which also carries the nameless one. The
    // hidden values go into a dict by name.
    EXPECT_EQ(Repr(args), "((1, 2, 3), {'c': 4, 'd': 5})");
    // The second item of the reduce result is already the full argument tuple (sequence, dict), so
    // it is passed on as it is.
    Ref again(TalObject_Call(type_, args, nullptr));
    ASSERT_TRUE(again) << TakeError();
    EXPECT_EQ(TalObject_RichCompareBool(again, p, Tal_EQ), 1);
    // d is read on its own to show that the hidden values also made the round trip.
    Ref d(TalObject_GetAttrString(again, "d"));
    EXPECT_EQ(TalLong_AsLong(d), 5);
}

TEST_F(StructSeq, ConstructionFromSequences) {
    Ref three = TupleOf({1, 2, 3});
    Ref p3 = Construct(type_, three);
    ASSERT_TRUE(p3) << TakeError();
    // Hidden fields that neither the sequence nor a dict supplies are None.
    Ref c(TalObject_GetAttrString(p3, "c"));
    EXPECT_EQ(c.get(), Tal_None);

    // Any items after the visible ones fill hidden fields in order, so the fourth value lands in
    // c. A list serves as well as a tuple.
    Ref four = ListOf({1, 2, 3, 4});
    Ref p4 = Construct(type_, four);
    Ref c4(TalObject_GetAttrString(p4, "c"));
    EXPECT_EQ(TalLong_AsLong(c4), 4);

    Ref extra(TalDict_New());
    Ref nine = Int(9);
    // A hidden field can be given by name without the ones before it: d is set while the sequence
    // still has only three items.
    TalDict_SetItemString(extra, "d", nine);
    Ref pd = Construct(type_, three, extra);
    Ref dd(TalObject_GetAttrString(pd, "d"));
    EXPECT_EQ(TalLong_AsLong(dd), 9);

    // The accepted lengths run from the 3 visible fields to all 5, so 2 and 6 lie just outside.
    Ref two = TupleOf({1, 2});
    EXPECT_FALSE(Construct(type_, two));
    EXPECT_EQ(TakeError(), "TypeError: test.point() takes an at least 3-sequence (2-sequence given)");
    Ref six = TupleOf({1, 2, 3, 4, 5, 6});
    EXPECT_FALSE(Construct(type_, six));
    EXPECT_EQ(TakeError(), "TypeError: test.point() takes an at most 5-sequence (6-sequence given)");
    // Even an empty list is refused: the type of the second argument counts, not whether it holds
    // anything.
    Ref not_dict = ListOf({});
    EXPECT_FALSE(Construct(type_, three, not_dict));
    EXPECT_EQ(TakeError(), "TypeError: test.point() takes a dict as second arg, if any");
}

TEST(StructSeqTypes, EmptyDescriptionAndStaticType) {
    // The end marker comes first, so there are no fields at all, and the repr has nothing between
    // its parentheses.
    TalStructSequence_Field none[] = {{nullptr, nullptr}};
    TalStructSequence_Desc empty = {"test.empty", nullptr, none, 0};
    Ref t((TalObject *)TalStructSequence_NewType(&empty));
    ASSERT_TRUE(t) << TakeError();
    Ref inst(TalStructSequence_New((TalTypeObject *)t.get()));
    EXPECT_EQ(Repr(inst), "test.empty()");

    // The same description that makes the fixture's types also sets up a static one, and the
    // instances must behave alike.
    ASSERT_EQ(TalStructSequence_InitType2(&static_point_type, &point_desc), 0) << TakeError();
    Ref p = MakePoint(&static_point_type);
    EXPECT_EQ(Repr(p), "test.point(a=1, b=2)");
    Ref c(TalObject_GetAttrString(p, "c"));
    EXPECT_EQ(TalLong_AsLong(c), 4);
}

TEST(Namespace, ReprEqualityAndConstruction) {
    Ref kwds(TalDict_New());
    Ref one = Int(1), two = Int(2);
    TalDict_SetItemString(kwds, "a", one);
    Ref ns(_TalNamespace_New(kwds));
    ASSERT_TRUE(ns) << TakeError();
    EXPECT_EQ(Repr(ns), "namespace(a=1)");
    ASSERT_EQ(TalObject_SetAttrString(ns, "b", two), 0);
    EXPECT_EQ(Repr(ns), "namespace(a=1, b=2)");
    Ref a(TalObject_GetAttrString(ns, "a"));
    // The namespace holds the very object that was in the dict, not an equal copy.
    EXPECT_EQ(a.get(), one.get());

    Ref empty(TalTuple_New(0));
    // With b added, the keyword arguments describe the same a=1, b=2 that ns reached through New
    // and SetAttr, so the two must compare equal until b is changed in one of them.
    TalDict_SetItemString(kwds, "b", two);
    Ref other(TalObject_Call((TalObject *)&_TalNamespace_Type, empty, kwds));
    ASSERT_TRUE(other) << TakeError();
    EXPECT_EQ(TalObject_RichCompareBool(ns, other, Tal_EQ), 1);
    TalObject_SetAttrString(other, "b", one);
    EXPECT_EQ(TalObject_RichCompareBool(ns, other, Tal_EQ), 0);

    Ref mapping(TalDict_New());
    TalDict_SetItemString(mapping, "y", two);
    Ref from_mapping = Call((TalObject *)&_TalNamespace_Type, mapping.get());
    ASSERT_TRUE(from_mapping) << TakeError();
    EXPECT_EQ(Repr(from_mapping), "namespace(y=2)");
    Ref pairs(TalList_New(0));
    // The pair would make the int 1 an attribute name. Only the kind of exception is compared, not
    // its text.
    Ref pair(TalTuple_Pack(2, one.get(), two.get()));
    TalList_Append(pairs, pair);
    EXPECT_FALSE(Call((TalObject *)&_TalNamespace_Type, pairs.get()));
    EXPECT_EQ(TakeError().rfind("TypeError", 0), 0u);

    Ref reduced = CallMethod(ns, "__reduce__");
    ASSERT_TRUE(reduced) << TakeError();
    // Item 2 of the reduce result is the state: the attributes as a dict.
    EXPECT_EQ(Repr(TalTuple_GET_ITEM(reduced.get(), 2)), "{'a': 1, 'b': 2}");

    // The namespace now contains itself, and the repr has to stop at the inner occurrence.
    // Deleting the attribute afterwards breaks the reference cycle, so ns can be freed by its
    // count.
    TalObject_SetAttrString(ns, "me", ns);
    EXPECT_EQ(Repr(ns), "namespace(a=1, b=2, me=namespace(...))");
    TalObject_DelAttrString(ns, "me");
}
