// The abstract protocols: operator dispatch (reflected operands, subclass
// priority, NotImplemented, sequence fallbacks), index conversions,
// sequence, mapping and item access, iteration, class checks, and their
// error texts.
#include "support.h"

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;
using talvo_test::Text;

namespace {

// Exercises the runtime's abstract calls on operands whose slots give canned answers, so that the
// text of a result shows which slot was chosen. The slot functions below are packed into heap
// types by HeapTypes and BadNumberType, and the tests create instances through HeapTypes::New.
// Expected failures are written as a Ref around the call, which releases even an unexpected
// result. TakeError follows to compare the message and clear the error indicator, so a failure has
// to be taken before the next call that checks for one.
TalObject *Str(const char *s) { return TalUnicode_FromString(s); }
TalObject *Int(long v) { return TalLong_FromLong(v); }

// The answer names the slot that ran and ignores both operands, so a test can tell A's slot from
// B's even when the operands are swapped.
TalObject *TagA(TalObject *, TalObject *) { return Str("A"); }
TalObject *TagB(TalObject *, TalObject *) { return Str("B"); }
// NotImplemented is an ordinary return value, not an exception: it tells the dispatcher to go on
// to the other operand, and a TypeError arises only once nobody has answered.
TalObject *Decline(TalObject *, TalObject *) { Tal_RETURN_NOTIMPLEMENTED; }
TalObject *InPlaceTag(TalObject *, TalObject *) { return Str("inplace"); }

/* A sequence of three items 10, 11, 12 that implements + and * only
   through its sequence slots. */
Tal_ssize_t SeqLength(TalObject *) { return 3; }
// The IndexError is also what ends an iteration: test.S has no iterator slot, so a walk over it
// asks for items 0, 1, 2 and stops when item 3 fails. Any other exception type would be passed on
// as an error instead of ending the loop.
TalObject *SeqItem(TalObject *, Tal_ssize_t i) {
    if (i < 0 || i >= 3) {
        TalErr_SetString(TalExc_IndexError, "seq index out of range");
        return NULL;
    }
    return Int(10 + (long)i);
}
// The count is written into the result, so a test sees both that the repeat slot ran and which
// number it received.
TalObject *SeqRepeat(TalObject *, Tal_ssize_t n) { return TalUnicode_FromFormat("repeat %zd", n); }
// The right operand is not examined, so seq + 3 succeeds here although 3 is no sequence.
TalObject *SeqConcat(TalObject *, TalObject *) { return Str("concat"); }

// Builds four types: A with tagged number slots, its subclass B that replaces only the addition,
// one that declines, and one with sequence slots alone. The Refs own the types, and a type that
// could not be built leaves its Ref empty, which the tests check before they create instances.
struct HeapTypes {
    Ref a, b, declining, seq;
    HeapTypes() {
        TalType_Slot a_slots[] = {{Tal_nb_add, (void *)TagA},
                                  {Tal_nb_subtract, (void *)TagA},
                                  {Tal_nb_inplace_add, (void *)InPlaceTag},
                                  {0, NULL}};
        // BASETYPE is what allows test.B to derive from this type; the other specs leave it out
        // because nothing derives from them.
        TalType_Spec a_spec = {"test.A", (int)sizeof(TalObject), 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE,
                               a_slots};
        a.reset(TalType_FromSpec(&a_spec));
        TalType_Slot b_slots[] = {{Tal_nb_add, (void *)TagB}, {0, NULL}};
        TalType_Spec b_spec = {"test.B", (int)sizeof(TalObject), 0, Tal_TPFLAGS_DEFAULT, b_slots};
        // The explicit get() is needed because TalTuple_Pack is variadic, and a Ref passed through
        // "..." would not be converted to a TalObject pointer.
        Ref bases(TalTuple_Pack(1, a.get()));
        // B defines its own addition but inherits A's subtraction and in-place addition. The
        // subclass priority test depends on the override.
        b.reset(TalType_FromSpecWithBases(&b_spec, bases));
        TalType_Slot n_slots[] = {{Tal_nb_add, (void *)Decline}, {Tal_nb_multiply, (void *)Decline}, {0, NULL}};
        TalType_Spec n_spec = {"test.N", (int)sizeof(TalObject), 0, Tal_TPFLAGS_DEFAULT, n_slots};
        declining.reset(TalType_FromSpec(&n_spec));
        TalType_Slot s_slots[] = {{Tal_sq_length, (void *)SeqLength},
                                  {Tal_sq_item, (void *)SeqItem},
                                  {Tal_sq_repeat, (void *)SeqRepeat},
                                  {Tal_sq_concat, (void *)SeqConcat},
                                  {0, NULL}};
        TalType_Spec s_spec = {"test.S", (int)sizeof(TalObject), 0, Tal_TPFLAGS_DEFAULT, s_slots};
        seq.reset(TalType_FromSpec(&s_spec));
    }
    // Allocates through tp_alloc directly and so bypasses construction and initialisation. That is
    // enough here because the instances are bare TalObjects with no fields of their own. The new
    // reference passes to the returned Ref.
    static Ref New(TalObject *type) {
        TalTypeObject *t = (TalTypeObject *)type;
        return Ref(t->tp_alloc(t, 0));
    }
};

TEST(NumberDispatch, ReflectedOperandsAndSubclassPriority) {
    HeapTypes types;
    // The HeapTypes constructor cannot return a failure, so it shows up here as an empty Ref, and
    // TakeError supplies the reason.
    ASSERT_TRUE(types.a && types.b && types.declining && types.seq) << TakeError();
    Ref a(HeapTypes::New(types.a));
    Ref b(HeapTypes::New(types.b));
    Ref n(HeapTypes::New(types.declining));
    Ref one(Int(1));
    // The cases hold borrowed pointers, converted from the Refs above, which must therefore
    // outlive the array.
    struct Case {
        TalObject *v, *w;
        const char *tag;
    } cases[] = {
        {a, a, "A"},   {a, b, "B"},    // the subclass's reflected slot goes first
        {b, a, "B"},   {one, a, "A"},  // int declines, the right operand's slot answers
        {a, one, "A"}, {n, a, "A"},    // the left operand declines
        {a, n, "A"},
    };
    // In the case a + b the left operand is an A, yet the answer is "B": B is a subclass with an
    // addition slot of its own, so it is asked first. In n + a the left slot returns
    // NotImplemented and A's slot answers as the right operand.
    for (const Case &c : cases) {
        Ref r(TalNumber_Add(c.v, c.w));
        ASSERT_TRUE(r) << TakeError();
        EXPECT_EQ(Text(r), c.tag) << Repr(c.v) << " + " << Repr(c.w);
    }
    // Both sides decline, so the dispatcher itself raises the error and names the two operand
    // types in their written order.
    EXPECT_FALSE(Ref(TalNumber_Add(n, n)));
    EXPECT_EQ(TakeError(), "TypeError: unsupported operand type(s) for +: 'test.N' and 'test.N'");
    Ref s(Str("x"));
    EXPECT_FALSE(Ref(TalNumber_Add(one, s)));
    EXPECT_EQ(TakeError(), "TypeError: unsupported operand type(s) for +: 'int' and 'str'");
    EXPECT_FALSE(Ref(TalNumber_Lshift(s, one)));
    EXPECT_EQ(TakeError(), "TypeError: unsupported operand type(s) for <<: 'str' and 'int'");
    // The ternary form reports the type of the modulus as well, unlike the two-operand messages
    // above.
    EXPECT_FALSE(Ref(TalNumber_Power(s, one, s)));
    EXPECT_EQ(TakeError(), "TypeError: unsupported operand type(s) for pow(): 'str', 'int', 'str'");
    EXPECT_FALSE(Ref(TalNumber_Negative(s)));
    EXPECT_EQ(TakeError(), "TypeError: bad operand type for unary -: 'str'");
    EXPECT_FALSE(Ref(TalNumber_Absolute(s)));
    EXPECT_EQ(TakeError(), "TypeError: bad operand type for abs(): 'str'");
    // A NULL operand is reported as a SystemError, which marks a mistake of the C caller and not
    // of the Talvo program.
    EXPECT_FALSE(Ref(TalNumber_Add(NULL, one)));
    EXPECT_EQ(TakeError(), "SystemError: null argument to internal routine");
}

TEST(NumberDispatch, InPlaceAndSequenceFallbacks) {
    HeapTypes types;
    ASSERT_TRUE(types.seq) << TakeError();
    Ref a(HeapTypes::New(types.a));
    Ref b(HeapTypes::New(types.b));
    Ref seq(HeapTypes::New(types.seq));
    Ref three(Int(3));
    // The left operand's in-place slot is tried before the binary slots, so B's priority as a
    // subclass does not come into play and the answer is not "B".
    Ref r(TalNumber_InPlaceAdd(a, b));
    EXPECT_EQ(Text(r), "inplace");
    r.reset(TalNumber_InPlaceSubtract(a, b));  // no in-place slot: plain dispatch
    EXPECT_EQ(Text(r), "A");
    r.reset(TalNumber_Multiply(seq, three));
    EXPECT_EQ(Text(r), "repeat 3");
    // With the sequence on the right, int's multiplication declines, and the repeat slot of the
    // right operand is then called with the left one as the count.
    r.reset(TalNumber_Multiply(three, seq));
    EXPECT_EQ(Text(r), "repeat 3");
    r.reset(TalNumber_InPlaceMultiply(three, seq));
    EXPECT_EQ(Text(r), "repeat 3");
    // Number addition is tried first and int declines it; only then does the concat slot of the
    // left operand run.
    r.reset(TalNumber_Add(seq, three));
    EXPECT_EQ(Text(r), "concat");
    Ref half(TalFloat_FromDouble(0.5));
    // A repeat count must convert to an integer as an index does. A float offers no such
    // conversion, so the slot is never reached.
    EXPECT_FALSE(Ref(TalNumber_Multiply(seq, half)));
    EXPECT_EQ(TakeError(), "TypeError: can't multiply sequence by non-int of type 'float'");
    Ref huge(TalLong_FromString("100000000000000000000000", NULL, 10));
    // An int of the right type can still be too large for Tal_ssize_t, and this raises an error
    // where clamping would silently change the count.
    EXPECT_FALSE(Ref(TalNumber_Multiply(seq, huge)));
    EXPECT_EQ(TakeError(), "OverflowError: cannot fit 'int' into an index-sized integer");
    // Concatenation is looked up on the left operand only, so int += seq fails, whereas the
    // product above works with the sequence on either side.
    EXPECT_FALSE(Ref(TalNumber_InPlaceAdd(three, seq)));
    EXPECT_EQ(TakeError(), "TypeError: unsupported operand type(s) for +=: 'int' and 'test.S'");
}

TEST(NumberConversions, IndexSsizeLongAndBase) {
    // The same string is refused as an index but parsed by TalNumber_Long further down, which
    // shows how much stricter the index conversion is.
    Ref s(Str("12"));
    EXPECT_FALSE(Ref(TalNumber_Index(s)));
    EXPECT_EQ(TakeError(), "TypeError: 'str' object cannot be interpreted as an integer");
    Ref huge(TalLong_FromString("100000000000000000000000", NULL, 10));
    Ref neg_huge(TalNumber_Negative(huge));
    // With NULL as the exception type, values out of range are clamped to the nearest limit, and
    // no error may be left behind.
    EXPECT_EQ(TalNumber_AsSsize_t(huge, NULL), TAL_SSIZE_T_MAX);
    EXPECT_EQ(TalNumber_AsSsize_t(neg_huge, NULL), TAL_SSIZE_T_MIN);
    EXPECT_EQ(TakeError(), "");
    // Naming an exception type turns the clamping off: the same value now raises that type and
    // returns -1.
    EXPECT_EQ(TalNumber_AsSsize_t(huge, TalExc_OverflowError), -1);
    EXPECT_EQ(TakeError(), "OverflowError: cannot fit 'int' into an index-sized integer");
    // NULL suppresses only the overflow. An object that is no integer still raises a TypeError,
    // and since -1 is also a legal result, the error indicator has to be looked at.
    EXPECT_EQ(TalNumber_AsSsize_t(s, NULL), -1);
    EXPECT_EQ(TakeError(), "TypeError: 'str' object cannot be interpreted as an integer");

    Ref from_str(TalNumber_Long(s));
    EXPECT_EQ(Repr(from_str), "12");
    // The conversion cuts towards zero: -2.9 becomes -2, where rounding down would give -3.
    Ref f(TalFloat_FromDouble(-2.9));
    Ref truncated(TalNumber_Long(f));
    EXPECT_EQ(Repr(truncated), "-2");
    EXPECT_FALSE(Ref(TalNumber_Long(Tal_None)));
    EXPECT_EQ(TakeError(),
              "TypeError: int() argument must be a string, a bytes-like object or a real number, not 'NoneType'");
    // 255 is eight one bits, 3*64 + 7*8 + 7 in octal and 15*16 + 15 in hexadecimal. Base 10 is the
    // one that carries no prefix.
    Ref i(Int(255));
    struct Case {
        int base;
        const char *text;
    } bases[] = {{2, "0b11111111"}, {8, "0o377"}, {10, "255"}, {16, "0xff"}};
    for (const Case &c : bases) {
        Ref t(TalNumber_ToBase(i, c.base));
        EXPECT_EQ(Text(t), c.text);
    }
    EXPECT_FALSE(Ref(TalNumber_ToBase(i, 3)));
    // Searching backwards from position 0 can match only at the start, so this checks the
    // exception type and leaves the message open.
    EXPECT_EQ(TakeError().rfind("SystemError", 0), 0u);
    EXPECT_EQ(TalNumber_Check(i), 1);
    EXPECT_EQ(TalNumber_Check(s), 0);
    EXPECT_EQ(TalNumber_Check(NULL), 0);
    EXPECT_EQ(TalIndex_Check(i), 1);
    // A float counts as a number for TalNumber_Check but cannot serve as an index.
    EXPECT_EQ(TalIndex_Check(f), 0);
}

// A slot returns an owned reference, so the shared True object gets a new one, which the caller
// will release.
TalObject *IndexGivesBool(TalObject *) { return Tal_NewRef(Tal_True); }
TalObject *IndexGivesStr(TalObject *) { return Str("x"); }
TalObject *FloatGivesInt(TalObject *) { return Int(3); }

/* A type whose __index__ and __float__ return the wrong types. */
Ref BadNumberType(unaryfunc index) {
    // Only the index slot varies between the types built here; the float slot returns an int in
    // both.
    TalType_Slot slots[] = {{Tal_nb_index, (void *)index}, {Tal_nb_float, (void *)FloatGivesInt}, {0, NULL}};
    TalType_Spec spec = {"test.BadNumber", (int)sizeof(TalObject), 0, Tal_TPFLAGS_DEFAULT, slots};
    return Ref(TalType_FromSpec(&spec));
}

TEST(NumberConversions, WrongResultTypesOfSlots) {
    Ref bool_type(BadNumberType(IndexGivesBool));
    Ref str_type(BadNumberType(IndexGivesStr));
    ASSERT_TRUE(bool_type && str_type) << TakeError();
    Ref gives_bool(HeapTypes::New(bool_type));
    Ref gives_str(HeapTypes::New(str_type));
    // An int subclass is accepted (with a deprecation warning) and made exact.
    Ref index(TalNumber_Index(gives_bool));
    ASSERT_TRUE(index) << TakeError();
    // The slot returned True, whose repr is "True"; an exact int with the repr "1" proves that the
    // value was converted.
    EXPECT_TRUE(TalLong_CheckExact(index.get()));
    EXPECT_EQ(Repr(index), "1");
    EXPECT_FALSE(Ref(TalNumber_Index(gives_str)));
    EXPECT_EQ(TakeError(), "TypeError: __index__ returned non-int (type str)");
    // TalFloat_AsDouble reports failure as -1.0, which is also a possible value, so the message is
    // what proves the error.
    EXPECT_EQ(TalFloat_AsDouble(gives_str), -1.0);
    EXPECT_EQ(TakeError(), "TypeError: test.BadNumber.__float__ returned non-float (type int)");
}

TEST(SequenceProtocol, ItemsSearchesAndMessages) {
    HeapTypes types;
    ASSERT_TRUE(types.seq) << TakeError();
    Ref seq(HeapTypes::New(types.seq));
    // A negative index has the length added before the slot is called: -1 + 3 = 2, and SeqItem(2)
    // gives 12. SeqItem itself would reject -1.
    Ref last(TalSequence_GetItem(seq, -1));
    EXPECT_EQ(Repr(last), "12");
    Ref eleven(Int(11));
    Ref missing(Int(99));
    EXPECT_EQ(TalSequence_Contains(seq, eleven), 1);  // by iteration
    EXPECT_EQ(TalSequence_Contains(seq, missing), 0);
    // The result is the position 1 and not the value 11.
    EXPECT_EQ(TalSequence_Index(seq, eleven), 1);
    EXPECT_EQ(TalSequence_Count(seq, eleven), 1);
    EXPECT_EQ(TalSequence_Index(seq, missing), -1);
    EXPECT_EQ(TakeError(), "ValueError: sequence.index(x): x not in sequence");
    Ref tuple(TalSequence_Tuple(seq));
    EXPECT_EQ(Repr(tuple), "(10, 11, 12)");
    Ref list(TalSequence_List(seq));
    EXPECT_EQ(Repr(list), "[10, 11, 12]");
    // The sequence is neither a list nor a tuple, so its items are first collected into one; the
    // GET macros below may be used only on such a result.
    Ref fast(TalSequence_Fast(seq, "expected a sequence"));
    ASSERT_TRUE(fast);
    EXPECT_EQ(TalSequence_Fast_GET_SIZE(fast.get()), 3);
    // The macro returns a borrowed reference, hence no Ref around it.
    EXPECT_EQ(Repr(TalSequence_Fast_GET_ITEM(fast.get(), 2)), "12");

    Ref five(Int(5));
    // The second argument is the complete text of the TypeError raised for an object that cannot
    // be iterated.
    EXPECT_FALSE(Ref(TalSequence_Fast(five, "expected a sequence")));
    EXPECT_EQ(TakeError(), "TypeError: expected a sequence");
    EXPECT_EQ(TalSequence_Contains(five, eleven), -1);
    EXPECT_EQ(TakeError(), "TypeError: argument of type 'int' is not a container or iterable");
    EXPECT_EQ(TalSequence_Count(five, eleven), -1);
    EXPECT_EQ(TakeError(), "TypeError: argument of type 'int' is not iterable");
    EXPECT_EQ(TalSequence_Size(five), -1);
    EXPECT_EQ(TakeError(), "TypeError: object of type 'int' has no len()");
    Ref dict(TalDict_New());
    // A dict has a length, but through its mapping slots, so the sequence call refuses it. The
    // mapping call at the end refuses test.S for the opposite reason.
    EXPECT_EQ(TalSequence_Size(dict), -1);
    EXPECT_EQ(TakeError(), "TypeError: dict is not a sequence");
    EXPECT_EQ(TalSequence_Check(dict), 0);
    EXPECT_EQ(TalSequence_Check(seq), 1);
    EXPECT_EQ(TalMapping_Size(seq), -1);
    EXPECT_EQ(TakeError(), "TypeError: test.S is not a mapping");
}

TEST(ItemAccess, ErrorTexts) {
    HeapTypes types;
    ASSERT_TRUE(types.seq) << TakeError();
    Ref seq(HeapTypes::New(types.seq));
    Ref five(Int(5));
    Ref key(Str("k"));
    // An integer key is passed to the sequence's item slot, so this message is SeqItem's own. A
    // str key is turned down before the slot is called.
    Ref item(TalObject_GetItem(seq, five));
    EXPECT_FALSE(item);
    EXPECT_EQ(TakeError(), "IndexError: seq index out of range");
    EXPECT_FALSE(Ref(TalObject_GetItem(seq, key)));
    EXPECT_EQ(TakeError(), "TypeError: sequence index must be integer, not 'str'");
    EXPECT_FALSE(Ref(TalObject_GetItem(five, key)));
    EXPECT_EQ(TakeError(), "TypeError: 'int' object is not subscriptable");
    Ref tuple(TalTuple_Pack(1, five.get()));
    Ref zero(Int(0));
    EXPECT_EQ(TalObject_SetItem(tuple, zero, five), -1);
    EXPECT_EQ(TakeError(), "TypeError: 'tuple' object does not support item assignment");
    EXPECT_EQ(TalObject_DelItem(five, zero), -1);
    EXPECT_EQ(TakeError(), "TypeError: 'int' object doesn't support item deletion");
    // Subscripting a type object is reported in words of its own, "type 'int'", apart from the
    // message for an instance.
    EXPECT_FALSE(Ref(TalObject_GetItem((TalObject *)&TalLong_Type, key)));
    EXPECT_EQ(TakeError(), "TypeError: type 'int' is not subscriptable");
    EXPECT_EQ(TalObject_Size(five), -1);
    EXPECT_EQ(TakeError(), "TypeError: object of type 'int' has no len()");
    // The default 7 is used only when the object offers neither a length nor a hint; test.S has a
    // length, so 3 wins.
    EXPECT_EQ(TalObject_LengthHint(five, 7), 7);
    EXPECT_EQ(TalObject_LengthHint(seq, 7), 3);
    // An iterator has no length, but says how much is left.
    Ref items(TalTuple_Pack(2, five.get(), five.get()));
    Ref it(TalObject_GetIter(items));
    EXPECT_EQ(TalObject_LengthHint(it, 7), 2);
    EXPECT_EQ(TakeError(), "");
}

TEST(MappingProtocol, OptionalItemsAndViews) {
    Ref dict(TalDict_New());
    Ref value(Int(1));
    ASSERT_EQ(TalMapping_SetItemString(dict, "a", value), 0);
    TalObject *result = NULL;
    // The call returns 1 for found, 0 for missing and -1 for an error. A found value arrives as a
    // new reference, which the test must release.
    EXPECT_EQ(TalMapping_GetOptionalItemString(dict, "a", &result), 1);
    EXPECT_EQ(result, value.get());
    Tal_XDECREF(result);
    // The variable still holds the pointer released above, so the null check shows that the call
    // overwrites it for a missing key.
    EXPECT_EQ(TalMapping_GetOptionalItemString(dict, "b", &result), 0);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(TalMapping_HasKeyString(dict, "a"), 1);
    Ref list(TalList_New(0));
    Ref key(Str("k"));
    EXPECT_EQ(TalMapping_GetOptionalItem(list, key, &result), -1);  // not a KeyError: reported
    EXPECT_EQ(TakeError(), "TypeError: list indices must be integers or slices, not str");
    Ref keys(TalMapping_Keys(dict));
    EXPECT_EQ(Repr(keys), "['a']");
    Ref items(TalMapping_Items(dict));
    EXPECT_EQ(Repr(items), "[('a', 1)]");
    EXPECT_EQ(TalMapping_Size(dict), 1);
}

TEST(Iteration, NextSendAndErrors) {
    Ref five(Int(5));
    EXPECT_FALSE(Ref(TalObject_GetIter(five)));
    EXPECT_EQ(TakeError(), "TypeError: 'int' object is not iterable");
    Ref list(TalList_New(0));
    ASSERT_EQ(TalList_Append(list, five), 0);
    Ref it(TalObject_GetIter(list));
    ASSERT_TRUE(it);
    EXPECT_EQ(TalIter_Check(it), 1);
    EXPECT_EQ(TalIter_Check(list), 0);
    TalObject *out = NULL;
    // Sending None to a plain iterator acts like asking for the next item. Exhaustion is then
    // reported as TALGEN_RETURN with None as the result, not as an error.
    EXPECT_EQ(TalIter_Send(it, Tal_None, &out), TALGEN_NEXT);
    EXPECT_EQ(out, five.get());
    Tal_XDECREF(out);
    EXPECT_EQ(TalIter_Send(it, Tal_None, &out), TALGEN_RETURN);
    EXPECT_EQ(out, Tal_None);
    Tal_XDECREF(out);
    // NULL means either the end or a failure, so the empty error text is what shows a normal end.
    EXPECT_EQ(TalIter_Next(it), nullptr);
    EXPECT_EQ(TakeError(), "");
    // Starts as a non-null borrowed pointer, so that the null check below proves NextItem stored
    // NULL at the end.
    TalObject *item = five.get();
    EXPECT_EQ(TalIter_NextItem(it, &item), 0);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(TalIter_NextItem(list, &item), -1);
    EXPECT_EQ(TakeError(), "TypeError: expected an iterator, got 'list'");
    EXPECT_FALSE(Ref(TalObject_GetAIter(list)));
    EXPECT_EQ(TakeError(), "TypeError: 'list' object is not an async iterable");
}

TEST(ClassChecks, InstancesSubclassesAndBases) {
    HeapTypes types;
    ASSERT_TRUE(types.a && types.b) << TakeError();
    Ref b(HeapTypes::New(types.b));
    // One match in the tuple suffices: b is no int, but its type derives from A.
    Ref classes(TalTuple_Pack(2, (TalObject *)&TalLong_Type, types.a.get()));
    EXPECT_EQ(TalObject_IsInstance(b, classes), 1);
    EXPECT_EQ(TalObject_IsInstance(b, (TalObject *)&TalLong_Type), 0);
    EXPECT_EQ(TalObject_IsSubclass(types.b, types.a), 1);
    EXPECT_EQ(TalObject_IsSubclass(types.a, types.b), 0);
    Ref five(Int(5));
    // An invalid second argument gives -1, which a caller testing only for non-zero would take for
    // a match.
    EXPECT_EQ(TalObject_IsInstance(b, five), -1);
    EXPECT_EQ(TakeError(), "TypeError: isinstance() arg 2 must be a type, a tuple of types, or a union");
    EXPECT_EQ(TalObject_IsSubclass(five, types.a), -1);
    EXPECT_EQ(TakeError(), "TypeError: issubclass() arg 1 must be a class");
    // An object that is a class only through its __bases__ tuple.
    Ref fake(TalModule_New("fake"));
    Ref bases(TalTuple_Pack(1, types.a.get()));
    ASSERT_EQ(TalObject_SetAttrString(fake, "__bases__", bases), 0);
    // The module is not a type, so the check walks its __bases__ tuple: A is found there, while B,
    // a subclass of A, is not.
    EXPECT_EQ(TalObject_IsSubclass(fake, types.a), 1);
    EXPECT_EQ(TalObject_IsSubclass(fake, types.b), 0);
}

TEST(FileDescriptors, IntsAndFileno) {
    Ref three(Int(3));
    EXPECT_EQ(TalObject_AsFileDescriptor(three), 3);
    Ref minus(Int(-1));
    // The failure value equals the rejected descriptor, so only the message shows that -1 was
    // refused and not passed through.
    EXPECT_EQ(TalObject_AsFileDescriptor(minus), -1);
    EXPECT_EQ(TakeError(), "ValueError: file descriptor cannot be a negative integer (-1)");
    Ref s(Str("x"));
    EXPECT_EQ(TalObject_AsFileDescriptor(s), -1);
    EXPECT_EQ(TakeError(), "TypeError: argument must be an int, or have a fileno() method.");
}

TEST(Format, EmptySpecAndErrors) {
    Ref s(Str("text"));
    // A missing spec returns an exact str itself and not a copy, hence the comparison of pointers.
    Ref same(TalObject_Format(s, NULL));
    EXPECT_EQ(same.get(), s.get());
    Ref i(Int(42));
    Ref empty(Str(""));
    // An empty spec gives the same text as str() of the object.
    Ref text(TalObject_Format(i, empty));
    EXPECT_EQ(Text(text), "42");
}

}  // namespace
