// The generic object interface and the descriptors of the core area:
// comparison dispatch and its errors, hashing, truth, member descriptors
// of every type code with their conversions and errors, method descriptors
// of each calling convention, property/classmethod/staticmethod, super,
// mappingproxy, the repr guard, and the allocator domains.
// Built as the GoogleTest program runtime_test_core_objects.
#include "support.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;
using talvo_test::Text;

namespace {

// Returns a new reference, as Int does. The tests hand it to a Ref, which gives it up at scope
// end; getter_42 and conv_repr pass it on to their caller instead.
TalObject *Str(const char *s) { return TalUnicode_FromString(s); }
TalObject *Int(long v) { return TalLong_FromLong(v); }

// Builds a class at run time by calling the type object with (name, bases, dict). Without a base
// the bases tuple is empty; without a dict a fresh one is used. A dict passed in stays the
// caller's: Tal_NewRef takes the extra reference that the local Ref drops. On failure the result
// is an empty Ref with the error still pending, so callers test it and print TakeError().
Ref MakeClass(const char *name, TalObject *base = nullptr, TalObject *dict = nullptr) {
    Ref bases(base ? TalTuple_Pack(1, base) : TalTuple_New(0));
    Ref d(dict ? Tal_NewRef(dict) : TalDict_New());
    Ref n(Str(name));
    Ref args(TalTuple_Pack(3, n.get(), bases.get(), d.get()));
    return Ref(TalObject_Call((TalObject *)&TalType_Type, args, nullptr));
}

}  // namespace

// ---- comparison ----------------------------------------------------------------

namespace {

// Puts the operator number it was given into its answer, so a test can see whether the operator
// was swapped on the way. The result is a string, not a bool, and TalObject_RichCompare is
// expected to hand it back as it is.
TalObject *cmp_always(TalObject *, TalObject *, int op) { return TalUnicode_FromFormat("cmp %d", op); }

// Declines every operator, which forces the dispatcher on to the other operand and then to its own
// fallback.
TalObject *cmp_never(TalObject *, TalObject *, int) { Tal_RETURN_NOTIMPLEMENTED; }

// Makes a type whose one slot is the given comparison function. Tal_TPFLAGS_BASETYPE is needed
// because the test derives c.Sub from c.Never. A null base leaves the choice of base to the type
// machinery. The zero slot ends the list.
Ref SpecTypeWithCompare(const char *name, richcmpfunc f, TalObject *base = nullptr) {
    TalType_Slot slots[] = {{Tal_tp_richcompare, (void *)f}, {0, nullptr}};
    TalType_Spec spec = {name, 16, 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE, slots};
    return Ref(TalType_FromSpecWithBases(&spec, base));
}

Ref New(TalObject *type) { return Ref(TalObject_CallNoArgs(type)); }

}  // namespace

// Walks the dispatch path by path: both operands decline, then the right operand answers for the
// left, then the right operand's type derives from the left's, and last the shortcut of the Bool
// variant.
TEST(CoreCompare, ReflectionSubclassPriorityAndFallbacks) {
    Ref plain = SpecTypeWithCompare("c.Never", cmp_never);
    Ref always = SpecTypeWithCompare("c.Always", cmp_always);
    ASSERT_TRUE(plain && always) << TakeError();
    Ref p1 = New(plain), p2 = New(plain), a = New(always);
    // NotImplemented from both sides: identity for == and !=, TypeError else.
    Ref eq(TalObject_RichCompare(p1, p2, Tal_EQ));
    EXPECT_EQ(eq.get(), Tal_False);
    Ref same(TalObject_RichCompare(p1, p1, Tal_EQ));
    EXPECT_EQ(same.get(), Tal_True);
    Ref ne(TalObject_RichCompare(p1, p2, Tal_NE));
    EXPECT_EQ(ne.get(), Tal_True);
    // Ordering has no identity fallback, so two refusals end in a null result and a TypeError that
    // names the operator as it was written. Each expected error is taken at once, so that it isn't
    // still pending at the next call.
    EXPECT_EQ(TalObject_RichCompare(p1, p2, Tal_LT), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: '<' not supported between instances of 'c.Never' and 'c.Never'");
    EXPECT_EQ(TalObject_RichCompare(p1, p2, Tal_GE), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: '>=' not supported between instances of 'c.Never' and 'c.Never'");
    // The right operand's reflected comparison: p1 < a becomes a > p1.
    Ref r(TalObject_RichCompare(p1, a, Tal_LT));
    // 4 is Tal_GT: the call asked for Tal_LT, cmp_never declined, and cmp_always got the mirrored
    // operator.
    EXPECT_EQ(Text(r), "cmp 4");
    // A subclass of the left operand's type is asked first.
    Ref sub = SpecTypeWithCompare("c.Sub", cmp_always, plain);
    Ref s = New(sub);
    Ref r2(TalObject_RichCompare(p1, s, Tal_LE));
    // The same mirroring turns Tal_LE into Tal_GE, which is 5.
    EXPECT_EQ(Text(r2), "cmp 5");
    // RichCompareBool: identity implies equality without calling anything.
    EXPECT_EQ(TalObject_RichCompareBool(a, a, Tal_EQ), 1);
    // The 0 shows that cmp_always was not called: it would have returned a non-empty string, which
    // counts as true and would give 1.
    EXPECT_EQ(TalObject_RichCompareBool(a, a, Tal_NE), 0);
    // Here the objects differ and both decline, so the == fallback on identity yields False,
    // reported as 0.
    EXPECT_EQ(TalObject_RichCompareBool(p1, p2, Tal_EQ), 0);
}

TEST(CoreObject, HashTruthAndCallable) {
    Ref obj(TalObject_CallNoArgs((TalObject *)&TalBaseObject_Type));
    EXPECT_EQ(TalObject_Hash(obj), TalObject_GenericHash(obj));
    // -1 is the error result of a hash function, which is why a TypeError must be pending after
    // it.
    EXPECT_EQ(TalObject_HashNotImplemented(obj), -1);
    EXPECT_EQ(TakeError(), "TypeError: unhashable type: 'object'");
    // A plain object defines neither a truth value nor a length, so it counts as true; the empty
    // list below is false through its length of 0.
    EXPECT_EQ(TalObject_IsTrue(obj), 1);
    EXPECT_EQ(TalObject_Not(obj), 0);
    Ref empty(TalList_New(0));
    EXPECT_EQ(TalObject_IsTrue(empty), 0);
    // Types can be called to make instances, while a bare instance of object has no call slot.
    EXPECT_TRUE(TalCallable_Check((TalObject *)&TalBaseObject_Type));
    EXPECT_FALSE(TalCallable_Check(obj));
    // TalObject_Type returns an owned reference, hence the Ref; Tal_TYPE, used elsewhere here, is
    // read without one.
    Ref t(TalObject_Type(obj));
    EXPECT_EQ(t.get(), (TalObject *)&TalBaseObject_Type);
}

TEST(CoreObject, AttributeNamesMustBeStrings) {
    Ref obj(TalObject_CallNoArgs((TalObject *)&TalBaseObject_Type));
    Ref one(Int(1));
    EXPECT_EQ(TalObject_GetAttr(obj, one), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: attribute name must be string, not 'int'");
    Ref name(Str("missing"));
    EXPECT_EQ(TalObject_GetAttr(obj, name), nullptr);
    EXPECT_EQ(TakeError(), "AttributeError: 'object' object has no attribute 'missing'");
    // A junk non-null start value, so that the null seen afterwards proves the call itself cleared
    // the output.
    TalObject *res = (TalObject *)1;
    // 0 means the attribute is missing, without an error: the AttributeError that GetAttr raises
    // for the same name must not be left pending.
    EXPECT_EQ(TalObject_GetOptionalAttr(obj, name, &res), 0);
    EXPECT_EQ(res, nullptr);
    EXPECT_FALSE(TalErr_Occurred());
    EXPECT_EQ(TalObject_HasAttrString(obj, "__class__"), 1);
    // An instance of object has no __dict__ to take a new name, so the store fails, and the
    // message says so in addition to naming the missing attribute.
    EXPECT_EQ(TalObject_SetAttr(obj, name, Tal_None), -1);
    EXPECT_EQ(
        TakeError(),
        "AttributeError: 'object' object has no attribute 'missing' and no __dict__ for setting new attributes");
    EXPECT_EQ(TalObject_SetAttrString((TalObject *)one.get(), "__class__", Tal_None), -1);
    EXPECT_EQ(TakeError(), "TypeError: __class__ must be set to a class, not 'NoneType' object");
}

// The listing has to merge two sources: zeta sits in the instance's own dictionary, while __repr__
// is inherited from object through the class. Sequence_Contains gives 1 for found, 0 for not found
// and -1 on error, so comparing with 1 rules out both failures.
TEST(CoreObject, DirListsClassAndInstanceNames) {
    Ref cls = MakeClass("Dirs");
    Ref inst(TalObject_CallNoArgs(cls));
    ASSERT_EQ(TalObject_SetAttrString(inst, "zeta", Tal_None), 0);
    Ref names(TalObject_Dir(inst));
    ASSERT_TRUE(names) << TakeError();
    Ref zeta(Str("zeta")), repr(Str("__repr__"));
    EXPECT_EQ(TalSequence_Contains(names, zeta), 1);
    EXPECT_EQ(TalSequence_Contains(names, repr), 1);
}

// ReprEnter answers 0 when the object is newly entered and 1 when its repr is already in progress.
// The call that answered 1 needs no Leave of its own: one Leave after two Enters is enough for the
// third Enter to answer 0 again.
TEST(CoreObject, ReprGuardDetectsRecursion) {
    Ref obj(TalObject_CallNoArgs((TalObject *)&TalBaseObject_Type));
    EXPECT_EQ(Tal_ReprEnter(obj), 0);
    EXPECT_EQ(Tal_ReprEnter(obj), 1);
    Tal_ReprLeave(obj);
    EXPECT_EQ(Tal_ReprEnter(obj), 0);
    Tal_ReprLeave(obj);
}

// ---- member descriptors ----------------------------------------------------------

namespace {

// Instance layout behind the member table, with the object head first as for any object. The table
// finds fields through offsetof, so their order is free, but a field's C type must agree with the
// type code of its entry, since the descriptor reads and writes raw memory there.
struct AllMembers {
    TalObject_HEAD
    char bool_member;
    signed char byte_member;
    unsigned char ubyte_member;
    short short_member;
    unsigned short ushort_member;
    int int_member;
    unsigned int uint_member;
    long long_member;
    unsigned long ulong_member;
    Tal_ssize_t ssize_member;
    float float_member;
    double double_member;
    // Room for five characters and the terminating zero, which is just what "hello" needs.
    char inplace[6];
    long long longlong_member;
    unsigned long long ulonglong_member;
    char char_member;
    // This field and the next both own a reference or are null. They differ in how null reads:
    // None through T_OBJECT, an AttributeError through T_OBJECT_EX.
    TalObject *object_member;
    TalObject *object_ex_member;
    // Not owned: the test points it at a literal, and the deallocator leaves it alone.
    const char *string_member;
};

// Fills one table entry; the attribute name is the type code's name, so a failing case tells which
// code broke. The final nullptr is the doc string.
#define AM(name, type, field, flags) \
    { name, type, offsetof(AllMembers, field), flags, nullptr }
// T_NONE and T_INT_RO have no field of their own and share int_member with T_INT: the first reads
// as None whatever is stored there, the second is the same integer with writing forbidden. The
// entry with a null name ends the table.
TalMemberDef all_members[] = {
    AM("T_BOOL", Tal_T_BOOL, bool_member, 0),
    AM("T_BYTE", Tal_T_BYTE, byte_member, 0),
    AM("T_UBYTE", Tal_T_UBYTE, ubyte_member, 0),
    AM("T_SHORT", Tal_T_SHORT, short_member, 0),
    AM("T_USHORT", Tal_T_USHORT, ushort_member, 0),
    AM("T_INT", Tal_T_INT, int_member, 0),
    AM("T_UINT", Tal_T_UINT, uint_member, 0),
    AM("T_LONG", Tal_T_LONG, long_member, 0),
    AM("T_ULONG", Tal_T_ULONG, ulong_member, 0),
    AM("T_TALSSIZET", Tal_T_TALSSIZET, ssize_member, 0),
    AM("T_FLOAT", Tal_T_FLOAT, float_member, 0),
    AM("T_DOUBLE", Tal_T_DOUBLE, double_member, 0),
    AM("T_STRING_INPLACE", Tal_T_STRING_INPLACE, inplace, 0),
    AM("T_LONGLONG", Tal_T_LONGLONG, longlong_member, 0),
    AM("T_ULONGLONG", Tal_T_ULONGLONG, ulonglong_member, 0),
    AM("T_CHAR", Tal_T_CHAR, char_member, 0),
    AM("T_OBJECT", _Tal_T_OBJECT, object_member, 0),
    AM("T_OBJECT_EX", Tal_T_OBJECT_EX, object_ex_member, 0),
    AM("T_STRING", Tal_T_STRING, string_member, 0),
    AM("T_NONE", _Tal_T_NONE, int_member, 0),
    AM("T_INT_RO", Tal_T_INT, int_member, Tal_READONLY),
    {nullptr, 0, 0, 0, nullptr},
};
#undef AM

// Drops the two owned fields, which may be null if they were not set or were deleted, hence
// XDECREF. The type is fetched first because self can't be read after tp_free, and its reference
// is released last: an instance of a type made from a spec holds one on its type, and tp_free is
// still called through it.
void all_members_dealloc(TalObject *self) {
    TalTypeObject *tp = Tal_TYPE(self);
    Tal_XDECREF(((AllMembers *)self)->object_member);
    Tal_XDECREF(((AllMembers *)self)->object_ex_member);
    tp->tp_free(self);
    Tal_DECREF(tp);
}

class CoreMembers : public ::testing::Test {
protected:
    // Runs before each TEST_F, so every test gets a new type and a zeroed instance and can't see
    // values left by another. ASSERT_TRUE leaves SetUp early if the type fails, before it would be
    // called.
    void SetUp() override {
        TalType_Slot slots[] = {
            {Tal_tp_members, all_members}, {Tal_tp_dealloc, (void *)all_members_dealloc}, {0, nullptr}};
        TalType_Spec spec = {"m.AllMembers", (int)sizeof(AllMembers), 0, Tal_TPFLAGS_DEFAULT, slots};
        type_.reset(TalType_FromSpec(&spec));
        ASSERT_TRUE(type_) << TakeError();
        obj_.reset(TalObject_CallNoArgs(type_));
        ASSERT_TRUE(obj_) << TakeError();
    }
    // Raw view of the instance, for checking what a descriptor stored and for filling fields that
    // can't be set through attributes.
    AllMembers *rec() { return (AllMembers *)obj_.get(); }
    // Returns the repr of the value, or the error text wrapped in "<error: ...>", so a table of
    // cases can compare success and failure as plain strings. Taking the error also keeps it from
    // reaching the next call.
    std::string Get(const char *name) {
        Ref v(TalObject_GetAttrString(obj_, name));
        return v ? Repr(v) : "<error: " + TakeError() + ">";
    }
    /* Sets from an int and reports the error, or "" */
    std::string SetInt(const char *name, long long value) {
        // Goes through long long so that the 64-bit fields can be reached; unsigned values above
        // the long long maximum can't be passed this way.
        Ref v(TalLong_FromLongLong(value));
        return TalObject_SetAttrString(obj_, name, v) < 0 ? TakeError() : "";
    }
    // Members are destroyed in reverse order, so obj_ goes before type_.
    Ref type_, obj_;
};

}  // namespace

TEST_F(CoreMembers, ZeroedInstanceReadsDefaults) {
    // The null pointers behind T_OBJECT and T_STRING read as None. A zero T_CHAR is not an empty
    // string but one character of code 0, whose repr is '\x00', while the zeroed in-place buffer
    // does read as ''.
    struct Case {
        const char *name, *expected;
    } cases[] = {
        {"T_BOOL", "False"},        {"T_BYTE", "0"},      {"T_UBYTE", "0"},     {"T_SHORT", "0"},
        {"T_USHORT", "0"},          {"T_INT", "0"},       {"T_UINT", "0"},      {"T_LONG", "0"},
        {"T_ULONG", "0"},           {"T_TALSSIZET", "0"}, {"T_FLOAT", "0.0"},   {"T_DOUBLE", "0.0"},
        {"T_STRING_INPLACE", "''"}, {"T_LONGLONG", "0"},  {"T_ULONGLONG", "0"}, {"T_CHAR", "'\\x00'"},
        {"T_OBJECT", "None"},       {"T_STRING", "None"}, {"T_NONE", "None"},
    };
    for (const Case &c : cases) EXPECT_EQ(Get(c.name), c.expected) << c.name;
    // Kept out of the table's loop because a null T_OBJECT_EX is reported as a missing attribute,
    // not as a value.
    EXPECT_EQ(Get("T_OBJECT_EX"), "<error: AttributeError: 'm.AllMembers' object has no attribute 'T_OBJECT_EX'>");
}

TEST_F(CoreMembers, IntegerFieldsStoreAndRoundTrip) {
    // Mostly the limits of the narrow types, such as -128 and 127 for a signed byte, plus large
    // values that would be cut if a wide field were handled as 32 bits. The T_LONG and T_ULONG
    // cases rely on a 64-bit long.
    struct Case {
        const char *name;
        long long value;
    } cases[] = {
        {"T_BYTE", -128},           {"T_BYTE", 127},          {"T_UBYTE", 255},         {"T_SHORT", -32768},
        {"T_USHORT", 65535},        {"T_INT", -2147483648LL}, {"T_UINT", 4294967295LL}, {"T_LONG", -(1LL << 62)},
        {"T_TALSSIZET", 1LL << 40}, {"T_LONGLONG", -5},       {"T_ULONG", 1LL << 62},   {"T_ULONGLONG", 1LL << 62},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(SetInt(c.name, c.value), "") << c.name;
        // The repr of an int is its plain decimal text, so std::to_string gives the expected
        // string.
        EXPECT_EQ(Get(c.name), std::to_string(c.value)) << c.name;
    }
}

TEST_F(CoreMembers, OutOfRangeValuesWarnAndTruncate) {
    // The stored value is the input's low bits read in the field's type: 200 - 256 = -56 for a
    // byte, 40000 - 65536 = -25536 for a short, 256 and 1 << 32 leave only zero bits, and -1 sets
    // all bits, giving 65535 or 4294967295 when unsigned.
    struct Case {
        const char *name;
        long long value;
        const char *stored;
    } cases[] = {
        {"T_BYTE", 200, "-56"},    {"T_UBYTE", 256, "0"},     {"T_SHORT", 40000, "-25536"},
        {"T_USHORT", -1, "65535"}, {"T_INT", 1LL << 32, "0"}, {"T_UINT", -1, "4294967295"},
    };
    for (const Case &c : cases) {
        std::string err = SetInt(c.name, c.value);
        // A warning is not an error unless the warning filters make it one.
        EXPECT_TRUE(err.empty() || err.find("RuntimeWarning") == 0) << c.name << ": " << err;
        // Checked in both cases: even when a filter turns the warning into an error and the set
        // reports failure, the truncated value must already be in the field.
        EXPECT_EQ(Get(c.name), c.stored) << c.name;
    }
}

TEST_F(CoreMembers, ConversionErrors) {
    Ref text(Str("text"));
    EXPECT_EQ(TalObject_SetAttrString(obj_, "T_INT", text), -1);
    EXPECT_NE(TakeError().find("TypeError"), std::string::npos);
    EXPECT_EQ(SetInt("T_LONG", 0), "");
    // More than twenty digits, so it exceeds the largest 64-bit unsigned value, about 1.8e19.
    // Unlike the narrow fields above, the widest ones refuse such a value with an OverflowError
    // instead of truncating it.
    Ref huge(TalLong_FromString("100000000000000000000000", nullptr, 10));
    EXPECT_EQ(TalObject_SetAttrString(obj_, "T_LONG", huge), -1);
    EXPECT_NE(TakeError().find("OverflowError"), std::string::npos);
    EXPECT_EQ(TalObject_SetAttrString(obj_, "T_ULONGLONG", huge), -1);
    EXPECT_NE(TakeError().find("OverflowError"), std::string::npos);
    // A bool field accepts the two bool objects and doesn't fall back on truth testing, so None is
    // refused and not stored as False.
    EXPECT_EQ(TalObject_SetAttrString(obj_, "T_BOOL", Tal_None), -1);
    EXPECT_EQ(TakeError(), "TypeError: attribute value type must be bool");
    ASSERT_EQ(TalObject_SetAttrString(obj_, "T_BOOL", Tal_True), 0);
    EXPECT_EQ(Get("T_BOOL"), "True");
    // A number in the struct has no "absent" state, so there is nothing deletion could leave
    // behind.
    EXPECT_EQ(TalObject_DelAttrString(obj_, "T_INT"), -1);
    EXPECT_EQ(TakeError(), "TypeError: can't delete numeric/char attribute");
    // The read-only check comes before conversion: text is no integer either, yet the error is the
    // AttributeError and not the TypeError that T_INT gave above.
    EXPECT_EQ(TalObject_SetAttrString(obj_, "T_INT_RO", text), -1);
    EXPECT_EQ(TakeError(), "AttributeError: readonly attribute");
    // This entry carries no Tal_READONLY flag. The type code itself refuses the write, which is
    // why the same words arrive as a TypeError here.
    EXPECT_EQ(TalObject_SetAttrString(obj_, "T_STRING_INPLACE", text), -1);
    EXPECT_EQ(TakeError(), "TypeError: readonly attribute");
    // T_CHAR takes a string of one character; two are an error and are not cut to the first.
    Ref two(Str("ab"));
    EXPECT_EQ(TalObject_SetAttrString(obj_, "T_CHAR", two), -1);
    EXPECT_EQ(TakeError(), "TypeError: bad argument type for built-in operation");
    Ref one_char(Str("z"));
    ASSERT_EQ(TalObject_SetAttrString(obj_, "T_CHAR", one_char), 0);
    EXPECT_EQ(Get("T_CHAR"), "'z'");
    // The field is still null, so deleting it fails as for a missing attribute, with just the name
    // as the message.
    EXPECT_EQ(TalObject_DelAttrString(obj_, "T_OBJECT_EX"), -1);
    EXPECT_EQ(TakeError(), "AttributeError: T_OBJECT_EX");
}

TEST_F(CoreMembers, FloatsObjectsAndStrings) {
    // 1.5 is exact in binary, so the comparison with the float field needs no tolerance.
    Ref f(TalFloat_FromDouble(1.5));
    ASSERT_EQ(TalObject_SetAttrString(obj_, "T_FLOAT", f), 0);
    ASSERT_EQ(TalObject_SetAttrString(obj_, "T_DOUBLE", f), 0);
    EXPECT_EQ(rec()->float_member, 1.5f);
    EXPECT_EQ(rec()->double_member, 1.5);
    // An int is converted when stored in a double field.
    Ref seven(Int(7));
    ASSERT_EQ(TalObject_SetAttrString(obj_, "T_DOUBLE", seven), 0);
    EXPECT_EQ(rec()->double_member, 7.0);
    ASSERT_EQ(TalObject_SetAttrString(obj_, "T_OBJECT", seven), 0);
    ASSERT_EQ(TalObject_SetAttrString(obj_, "T_OBJECT_EX", seven), 0);
    EXPECT_EQ(Get("T_OBJECT_EX"), "7");
    // Deleting sets the pointer back to null, which T_OBJECT shows as None instead of raising.
    ASSERT_EQ(TalObject_DelAttrString(obj_, "T_OBJECT"), 0);
    EXPECT_EQ(Get("T_OBJECT"), "None");
    // Succeeds because the field holds 7 at this point; ConversionErrors covers the same deletion
    // on a null field.
    ASSERT_EQ(TalObject_DelAttrString(obj_, "T_OBJECT_EX"), 0);
    // Written straight into the struct because the descriptor refuses assignment. The 6 bytes
    // include the terminating zero and fill the array exactly.
    memcpy(rec()->inplace, "hello", 6);
    EXPECT_EQ(Get("T_STRING_INPLACE"), "'hello'");
    rec()->string_member = "static text";
    EXPECT_EQ(Get("T_STRING"), "'static text'");
    rec()->string_member = nullptr;
    // The member descriptor of the type tells its kind.
    Ref descr(TalObject_GetAttrString(type_, "T_INT"));
    EXPECT_EQ(Repr(descr), "<member 'T_INT' of 'm.AllMembers' objects>");
    // A member descriptor refuses objects of other types.
    Ref plain(TalObject_CallNoArgs((TalObject *)&TalBaseObject_Type));
    // The slot is called directly, since a normal lookup on a plain object would not find T_INT at
    // all. Without the type check the read would go to an offset beyond that smaller object.
    EXPECT_EQ(Tal_TYPE(descr.get())->tp_descr_get(descr, plain, nullptr), nullptr);
    EXPECT_EQ(TakeError(),
              "TypeError: descriptor 'T_INT' for 'm.AllMembers' objects doesn't apply to a 'object' object");
}

// ---- method descriptors --------------------------------------------------------------

namespace {

// Like the functions after it, this one echoes what its calling convention delivered. It serves
// two table entries, noargs and __repr__.
TalObject *m_noargs(TalObject *self, TalObject *) {
    return TalUnicode_FromFormat("noargs %s", Tal_TYPE(self)->tp_name);
}
TalObject *m_o(TalObject *, TalObject *arg) { return TalUnicode_FromFormat("o %R", arg); }
TalObject *m_varargs(TalObject *, TalObject *args) { return TalUnicode_FromFormat("varargs %R", args); }
// kw is null when the call has no keywords, and the function prints None for it, since %R needs an
// object. m_fastkw does the same with kwnames.
TalObject *m_varkw(TalObject *, TalObject *args, TalObject *kw) {
    return TalUnicode_FromFormat("varkw %R %R", args, kw ? kw : Tal_None);
}
TalObject *m_fast(TalObject *, TalObject *const *, Tal_ssize_t n) { return TalUnicode_FromFormat("fast %zd", n); }
TalObject *m_fastkw(TalObject *, TalObject *const *, Tal_ssize_t n, TalObject *kwnames) {
    return TalUnicode_FromFormat("fastkw %zd %R", n, kwnames ? kwnames : Tal_None);
}
// METH_METHOD adds the defining class as an argument. The count arrives with a flag bit mixed in,
// so TalVectorcall_NARGS has to strip it before printing.
TalObject *m_method(TalObject *, TalTypeObject *cls, TalObject *const *, size_t nargsf, TalObject *) {
    return TalUnicode_FromFormat("method %s %zd", cls->tp_name, TalVectorcall_NARGS(nargsf));
}
// With METH_CLASS the first argument is the class even when the call is made on an instance, so
// the cast to a type object holds.
TalObject *m_class(TalObject *cls, TalObject *) {
    return TalUnicode_FromFormat("class %s", ((TalTypeObject *)cls)->tp_name);
}
TalObject *m_static(TalObject *self, TalObject *arg) {
    return TalUnicode_FromFormat("static %R %R", self ? self : Tal_None, arg);
}

// The functions have different signatures but share one pointer type. The casts through void
// (*)(void) hide the real signature, and the flags alone tell the caller which one to use, so
// flags and signature must be changed together. In the first doc string, the part before the "--"
// line is the signature and the rest is the documentation.
TalMethodDef conv_methods[] = {
    {"noargs", m_noargs, METH_NOARGS, "noargs($self, /)\n--\n\nNo arguments."},
    {"o", m_o, METH_O, nullptr},
    {"varargs", m_varargs, METH_VARARGS, nullptr},
    {"varkw", (TalCFunction)(void (*)(void))m_varkw, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"fast", (TalCFunction)(void (*)(void))m_fast, METH_FASTCALL, nullptr},
    {"fastkw", (TalCFunction)(void (*)(void))m_fastkw, METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"method", (TalCFunction)(void (*)(void))m_method, METH_METHOD | METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"klass", m_class, METH_CLASS | METH_NOARGS, nullptr},
    {"stat", m_static, METH_STATIC | METH_O, nullptr},
    {"__repr__", m_noargs, METH_NOARGS | METH_COEXIST, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Gives a text different from m_noargs, so that the test can tell the slot from the method named
// __repr__.
TalObject *conv_repr(TalObject *) { return Str("<slot repr>"); }

}  // namespace

TEST(CoreMethods, EveryCallingConvention) {
    TalType_Slot slots[] = {{Tal_tp_methods, conv_methods}, {Tal_tp_repr, (void *)conv_repr}, {0, nullptr}};
    TalType_Spec spec = {"mc.Conv", 16, 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE, slots};
    Ref type(TalType_FromSpec(&spec));
    ASSERT_TRUE(type) << TakeError();
    Ref obj(TalObject_CallNoArgs(type));
    Ref one(Int(1)), two(Int(2));
    struct Case {
        const char *method, *format, *expected;
    } cases[] = {
        {"noargs", nullptr, "noargs mc.Conv"},
        {"o", "(O)", "o 1"},
        {"varargs", "(OO)", "varargs (1, 2)"},
        {"varkw", "(O)", "varkw (1,) None"},
        {"fast", "(OO)", "fast 2"},
        {"fastkw", "(O)", "fastkw 1 None"},
        {"method", "(OO)", "method mc.Conv 2"},
        {"klass", nullptr, "class mc.Conv"},
        {"stat", "(O)", "static None 1"},  // static methods have no bound object
    };
    for (const Case &c : cases) {
        // Both objects are passed whatever the format says; "(O)" reads just the first and the
        // extra argument is ignored.
        Ref res(c.format ? TalObject_CallMethod(obj, c.method, c.format, one.get(), two.get())
                         : TalObject_CallMethod(obj, c.method, nullptr));
        // If the call fails, the error text takes the place of the result, so the mismatch shows
        // why.
        EXPECT_EQ(res ? Text(res) : TakeError(), c.expected) << c.method;
    }
    // COEXIST puts the method beside the slot wrapper; the slot stays.
    EXPECT_EQ(Repr(obj), "<slot repr>");
    // Repr goes through the type's slot, while a call by name finds the method in the type's
    // dictionary, so the two give different answers.
    Ref r(TalObject_CallMethod(obj, "__repr__", nullptr));
    EXPECT_EQ(Text(r), "noargs mc.Conv");
    // Unbound calls through the descriptor check self.
    Ref descr(TalObject_GetAttrString(type, "noargs"));
    EXPECT_EQ(Repr(descr), "<method 'noargs' of 'mc.Conv' objects>");
    Ref doc(TalObject_GetAttrString(descr, "__doc__"));
    EXPECT_EQ(Text(doc), "No arguments.");
    Ref sig(TalObject_GetAttrString(descr, "__text_signature__"));
    EXPECT_TRUE(sig && TalUnicode_Check(sig.get()));  // the signature line, as the doc helpers give it
    // Called from the type, the descriptor takes its first argument as self.
    Ref unbound(TalObject_CallOneArg(descr, obj));
    EXPECT_EQ(Text(unbound), "noargs mc.Conv");
    EXPECT_EQ(TalObject_CallOneArg(descr, one), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: descriptor 'noargs' for 'mc.Conv' objects doesn't apply to a 'int' object");
    EXPECT_EQ(TalObject_CallNoArgs(descr), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: unbound method Conv.noargs() needs an argument");
    // The first entry is self, so noargs is called with one argument too many: the message counts
    // 1, not 2. By the same rule, o called with just obj below has 0 arguments.
    TalObject *args[2] = {obj.get(), one.get()};
    EXPECT_EQ(TalObject_Vectorcall(descr, args, 2, nullptr), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: Conv.noargs() takes no arguments (1 given)");
    Ref o_descr(TalObject_GetAttrString(type, "o"));
    EXPECT_EQ(TalObject_CallOneArg(o_descr, obj), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: Conv.o() takes exactly one argument (0 given)");
}

TEST(CoreMethods, SlotWrappersCallNativeSlots) {
    Ref list(TalList_New(0));
    Ref len(TalObject_CallMethod(list, "__len__", nullptr));
    EXPECT_EQ(TalLong_AsLong(len), 0);
    Ref wrapper(TalObject_GetAttrString(list, "__len__"));
    std::string r = Repr(wrapper);
    // The repr ends in an address that changes from run to run, so only its start is compared:
    // rfind with position 0 matches at the very beginning or not at all.
    EXPECT_EQ(r.rfind("<method-wrapper '__len__' of list object at 0x", 0), 0u) << r;
    Ref five(Int(5)), six(Int(6));
    Ref sum(TalObject_CallMethod(five, "__add__", "(O)", six.get()));
    EXPECT_EQ(TalLong_AsLong(sum), 11);
    // The reflected form swaps the operands: five.__rsub__(six) is 6 - 5 = 1, where a plain
    // subtraction would give -1.
    Ref rsub(TalObject_CallMethod(five, "__rsub__", "(O)", six.get()));
    EXPECT_EQ(TalLong_AsLong(rsub), 1);
    EXPECT_EQ(TalObject_CallMethod(five, "__add__", nullptr), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: expected 1 argument, got 0");
    Ref lt(TalObject_CallMethod(five, "__lt__", "(O)", six.get()));
    EXPECT_EQ(lt.get(), Tal_True);
}

// ---- property, classmethod, staticmethod, super ------------------------------------------

namespace {

// METH_O fits a property getter, which is called with the instance as its one argument. The
// argument is ignored.
TalObject *getter_42(TalObject *, TalObject *) { return Int(42); }
TalMethodDef getter_def = {"answer", getter_42, METH_O, "The answer."};
// Prints the argument it received, which shows what a classmethod or staticmethod wrapper put in
// front of the call.
TalObject *whoami(TalObject *self, TalObject *arg) { return TalUnicode_FromFormat("%R", arg ? arg : self); }
TalMethodDef whoami_def = {"whoami", whoami, METH_O, nullptr};

}  // namespace

TEST(CoreDescriptors, PropertyGetterAndMissingSetter) {
    Ref getter(TalCFunction_New(&getter_def, nullptr));
    // Only the getter is given, which leaves setter and deleter unset for the errors checked
    // below.
    Ref args(TalTuple_Pack(1, getter.get()));
    Ref prop(TalObject_Call((TalObject *)&TalProperty_Type, args, nullptr));
    ASSERT_TRUE(prop) << TakeError();
    Ref doc(TalObject_GetAttrString(prop, "__doc__"));
    // No doc was passed to the property, so it takes over the getter's.
    EXPECT_EQ(Text(doc), "The answer.");
    Ref dict(TalDict_New());
    TalDict_SetItemString(dict, "answer", prop);
    Ref cls = MakeClass("Holder", nullptr, dict);
    ASSERT_TRUE(cls) << TakeError();
    Ref inst(TalObject_CallNoArgs(cls));
    Ref value(TalObject_GetAttrString(inst, "answer"));
    EXPECT_EQ(TalLong_AsLong(value), 42);
    EXPECT_EQ(TalObject_SetAttrString(inst, "answer", value), -1);
    EXPECT_EQ(TakeError(), "AttributeError: property 'answer' of 'Holder' object has no setter");
    EXPECT_EQ(TalObject_DelAttrString(inst, "answer"), -1);
    EXPECT_EQ(TakeError(), "AttributeError: property 'answer' of 'Holder' object has no deleter");
    // Read on the class there is no instance to call the getter with, so the property itself comes
    // back.
    Ref on_class(TalObject_GetAttrString(cls, "answer"));
    EXPECT_EQ(on_class.get(), prop.get());
}

TEST(CoreDescriptors, ClassMethodStaticMethodAndSuper) {
    // One function is wrapped both ways, so any difference in the results comes from the wrappers.
    Ref func(TalCFunction_New(&whoami_def, nullptr));
    Ref cm(TalClassMethod_New(func));
    Ref sm(TalStaticMethod_New(func));
    ASSERT_TRUE(cm && sm) << TakeError();
    Ref dict(TalDict_New());
    TalDict_SetItemString(dict, "cm", cm);
    TalDict_SetItemString(dict, "sm", sm);
    Ref base = MakeClass("Base", nullptr, dict);
    Ref derived = MakeClass("Derived", base);
    ASSERT_TRUE(base && derived) << TakeError();
    Ref inst(TalObject_CallNoArgs(derived));
    Ref r1(TalObject_CallMethod(inst, "cm", nullptr));
    // cm is defined in Base, yet the class passed is that of the instance, Derived. sm adds
    // nothing, so whoami sees just the explicit 7.
    EXPECT_EQ(Text(r1), "<class 'Derived'>");
    Ref seven(Int(7));
    Ref r2(TalObject_CallMethod(inst, "sm", "(O)", seven.get()));
    EXPECT_EQ(Text(r2), "7");
    std::string cm_repr = Repr(cm);
    EXPECT_EQ(cm_repr.rfind("<classmethod(", 0), 0u) << cm_repr;
    Ref wrapped(TalObject_GetAttrString(cm, "__func__"));
    EXPECT_EQ(wrapped.get(), func.get());

    // super(Derived, inst) starts the lookup after Derived and so finds cm in Base, but it still
    // binds to the class of inst. That is why the result is Derived and not Base.
    Ref super_args(TalTuple_Pack(2, derived.get(), inst.get()));
    Ref sup(TalObject_Call((TalObject *)&TalSuper_Type, super_args, nullptr));
    ASSERT_TRUE(sup) << TakeError();
    Ref via_super(TalObject_CallMethod(sup, "cm", nullptr));
    EXPECT_EQ(Text(via_super), "<class 'Derived'>");
    EXPECT_EQ(Repr(sup), "<super: <class 'Derived'>, <Derived object>>");
    Ref bad_args(TalTuple_Pack(2, derived.get(), seven.get()));
    EXPECT_EQ(TalObject_Call((TalObject *)&TalSuper_Type, bad_args, nullptr), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: super(type, obj): obj must be an instance or subtype of type");
    Ref none(TalTuple_New(0));
    // With no arguments the type and object can't be taken from the call, and the failure is a
    // RuntimeError, unlike the TypeError for a wrong object.
    EXPECT_EQ(TalObject_Call((TalObject *)&TalSuper_Type, none, nullptr), nullptr);
    EXPECT_EQ(TakeError(), "RuntimeError: super(): no arguments");
}

TEST(CoreDescriptors, MappingProxyIsReadOnly) {
    Ref dict(TalDict_New());
    Ref one(Int(1));
    TalDict_SetItemString(dict, "a", one);
    Ref proxy(TalDictProxy_New(dict));
    ASSERT_TRUE(proxy) << TakeError();
    EXPECT_EQ(TalObject_Size(proxy), 1);
    Ref key(Str("a"));
    Ref item(TalObject_GetItem(proxy, key));
    // The lookup is passed on to the wrapped dictionary and yields the very same object.
    EXPECT_EQ(item.get(), one.get());
    EXPECT_EQ(TalObject_SetItem(proxy, key, one), -1);
    EXPECT_NE(TakeError().find("TypeError"), std::string::npos);
    EXPECT_EQ(Repr(proxy), "mappingproxy({'a': 1})");
    EXPECT_EQ(TalDictProxy_New(one), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: mappingproxy() argument must be a mapping, not int");
    // A type hands out its dictionary behind such a proxy, so the type's attributes can't be
    // changed by writing to the mapping.
    Ref type_dict(TalObject_GetAttrString((TalObject *)&TalLong_Type, "__dict__"));
    EXPECT_TRUE(Tal_IS_TYPE(type_dict.get(), &TalDictProxy_Type));
}

// ---- allocators ----------------------------------------------------------------------------

namespace {

// Holds the allocator that was active before and the arguments of the latest call of each kind; a
// later call overwrites them. saved has no default and must be filled before a hook runs, because
// every hook forwards through it.
struct Recorder {
    TalMemAllocatorEx saved;
    size_t malloc_size = 0, calloc_nelem = 0, calloc_elsize = 0, realloc_size = 0;
    void *realloc_ptr = nullptr, *free_ptr = nullptr, *ctx_seen = nullptr;
};

// The four hooks work alike: they note their arguments, then forward to the saved allocator with
// that allocator's own ctx. Passing on the hook's ctx would give the real allocator a pointer to a
// Recorder.
void *rec_malloc(void *ctx, size_t size) {
    Recorder *r = (Recorder *)ctx;
    r->ctx_seen = ctx;
    r->malloc_size = size;
    return r->saved.malloc(r->saved.ctx, size);
}
void *rec_calloc(void *ctx, size_t nelem, size_t elsize) {
    Recorder *r = (Recorder *)ctx;
    r->ctx_seen = ctx;
    r->calloc_nelem = nelem;
    r->calloc_elsize = elsize;
    return r->saved.calloc(r->saved.ctx, nelem, elsize);
}
void *rec_realloc(void *ctx, void *ptr, size_t size) {
    Recorder *r = (Recorder *)ctx;
    r->ctx_seen = ctx;
    r->realloc_ptr = ptr;
    r->realloc_size = size;
    return r->saved.realloc(r->saved.ctx, ptr, size);
}
void rec_free(void *ctx, void *ptr) {
    Recorder *r = (Recorder *)ctx;
    r->ctx_seen = ctx;
    r->free_ptr = ptr;
    r->saved.free(r->saved.ctx, ptr);
}

// Ties a domain to its four entry points. They must belong together: a hook is installed for one
// domain, and a block has to be released by the domain that allocated it.
struct Domain {
    TalMemAllocatorDomain domain;
    void *(*malloc_fn)(size_t);
    void *(*calloc_fn)(size_t, size_t);
    void *(*realloc_fn)(void *, size_t);
    void (*free_fn)(void *);
};

const Domain domains[] = {
    {TALMEM_DOMAIN_RAW, TalMem_RawMalloc, TalMem_RawCalloc, TalMem_RawRealloc, TalMem_RawFree},
    {TALMEM_DOMAIN_MEM, TalMem_Malloc, TalMem_Calloc, TalMem_Realloc, TalMem_Free},
    {TALMEM_DOMAIN_OBJ, TalObject_Malloc, TalObject_Calloc, TalObject_Realloc, TalObject_Free},
};

}  // namespace

TEST(CoreMemory, AllocatorHooksSeeEveryCallWithTheirContext) {
    for (const Domain &d : domains) {
        Recorder rec;
        // Must come before TalMem_SetAllocator, or the hooks would have nothing to forward to.
        TalMem_GetAllocator(d.domain, &rec.saved);
        TalMemAllocatorEx hook = {&rec, rec_malloc, rec_calloc, rec_realloc, rec_free};
        TalMem_SetAllocator(d.domain, &hook);
        void *p = d.malloc_fn(42);
        void *q = d.realloc_fn(p, 200);
        d.free_fn(q);
        void *c = d.calloc_fn(2, 5);
        // Copied now because the next free overwrites free_ptr: it holds q here and c afterwards.
        void *free_after_calloc = rec.free_ptr;
        d.free_fn(c);
        // Restored before the checks, so allocations made by them can't change the record, and
        // before rec goes out of scope, since the installed hook points to it.
        TalMem_SetAllocator(d.domain, &rec.saved);
        EXPECT_EQ(rec.ctx_seen, &rec);
        EXPECT_EQ(rec.malloc_size, 42u);
        // Compares the pointer's value only; the block itself was handed to realloc and may be
        // gone.
        EXPECT_EQ(rec.realloc_ptr, p);
        EXPECT_EQ(rec.realloc_size, 200u);
        EXPECT_EQ(free_after_calloc, q);
        EXPECT_EQ(rec.calloc_nelem, 2u);
        EXPECT_EQ(rec.calloc_elsize, 5u);
        EXPECT_EQ(rec.free_ptr, c);
    }
}

TEST(CoreMemory, ZeroSizesOverflowAndNames) {
    for (const Domain &d : domains) {
        // A request for zero bytes must give a real block: not null, which would look like a
        // failure, and distinct from other live blocks. It has to be freed like any other.
        void *a = d.malloc_fn(0);
        void *b = d.malloc_fn(0);
        void *c = d.calloc_fn(0, 0);
        EXPECT_NE(a, nullptr);
        EXPECT_NE(c, nullptr);
        EXPECT_NE(a, b);
        // The product is 2^80. Computed in 64 bits it would wrap to 0 and look like a tiny
        // request, so the overflow has to be detected and answered with null.
        EXPECT_EQ(d.calloc_fn((size_t)1 << 40, (size_t)1 << 40), nullptr);
        EXPECT_EQ(d.malloc_fn((size_t)-1), nullptr);
        d.free_fn(a);
        d.free_fn(b);
        d.free_fn(c);
    }
    // The object domain's default: the pool, or malloc in sanitizer builds;
    // TALVOMALLOC chooses either one.
#if defined(__SANITIZE_ADDRESS__)
    std::string expected = "malloc";
#else
    std::string expected = "pool";
#endif
    if (const char *choice = getenv("TALVOMALLOC")) {
        // Other values of the variable are ignored here and leave the build's default as the
        // expected name.
        if (std::string(choice) == "malloc" || std::string(choice) == "pool") {
            expected = choice;
        }
    }
    EXPECT_EQ(_TalMem_GetCurrentAllocatorName(), expected);
    // This test doesn't turn tracing on, and both calls are expected to answer -2.
    EXPECT_EQ(TalTraceMalloc_Track(0, 1, 1), -2);
    EXPECT_EQ(TalTraceMalloc_Untrack(0, 1), -2);
    // The copy belongs to the caller and is released through the mem domain.
    char *copy = _TalMem_Strdup("dup");
    EXPECT_STREQ(copy, "dup");
    TalMem_Free(copy);
}
