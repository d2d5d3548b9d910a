// Types of the core area: immortal singletons and static records, types
// made from specifications (module state, defining class, tokens, relative
// layouts, copied tables), slot access, Talvo-level classes made with
// type(name, bases, dict) (MRO errors, slot functions, __slots__,
// __class__ assignment), immutable types and version tags.
// Built as the GoogleTest program runtime_test_core_types.
#include "support.h"

#include <vector>

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;
using talvo_test::Text;

namespace {

// Returns a new reference that the caller must own. Most callers put it in a Ref, while ReprFixed
// passes it straight on as its result.
TalObject *Str(const char *s) { return TalUnicode_FromString(s); }

/* type(name, bases, dict) */
Ref MakeClass(const char *name, std::vector<TalObject *> bases, TalObject *dict = nullptr) {
    // The tuple starts with empty places, which the loop fills before anything else can see it. An
    // empty bases list gives an empty tuple, and type() then falls back on object as the base.
    Ref bases_tuple(TalTuple_New((Tal_ssize_t)bases.size()));
    for (size_t i = 0; i < bases.size(); i++) {
        // SET_ITEM takes over the reference it is given, while bases holds borrowed pointers.
        // Without Tal_NewRef, releasing the tuple would drop a count that belongs to the caller's
        // class.
        TalTuple_SET_ITEM(bases_tuple.get(), (Tal_ssize_t)i, Tal_NewRef(bases[i]));
    }
    // Both branches yield an owned reference, so the Ref can release it the same way in either
    // case. A dict passed by the caller is handed on itself, with no copy made here.
    Ref own_dict(dict == nullptr ? TalDict_New() : Tal_NewRef(dict));
    Ref n(Str(name));
    Ref args(TalTuple_Pack(3, n.get(), bases_tuple.get(), own_dict.get()));
    // A failed class creation gives an empty Ref with the exception still pending. Tests that
    // expect success therefore assert on the Ref, and those that expect failure read the message
    // with TakeError.
    return Ref(TalObject_Call((TalObject *)&TalType_Type, args, nullptr));
}

// The Ref is empty if the call raised, so a test that goes on to use the instance can assert on it
// first.
Ref CallNoArgs(TalObject *callable) { return Ref(TalObject_CallNoArgs(callable)); }

}  // namespace

// ---- immortality -------------------------------------------------------------

TEST(CoreImmortal, SingletonsSurviveManyDecrements) {
    TalObject *objects[] = {Tal_True, Tal_False, Tal_None, Tal_Ellipsis, Tal_NotImplemented};
    for (TalObject *op : objects) {
        ASSERT_TRUE(_Tal_IsImmortal(op)) << Repr(op);
        // The count is compared with its own starting value, not with a fixed number, so the loop
        // works for all five objects whatever count they carry.
        uint32_t before = op->ob_refcnt;
        // On a counted object this loop alone would lower the count by 10000. The decrements and
        // increments are checked separately because, run as a pair, they would cancel out and hide
        // a count that moves.
        for (int i = 0; i < 10000; i++) Tal_DECREF(op);
        EXPECT_EQ(op->ob_refcnt, before) << Repr(op);
        for (int i = 0; i < 10000; i++) Tal_INCREF(op);
        EXPECT_EQ(op->ob_refcnt, before) << Repr(op);
    }
}

TEST(CoreImmortal, StaticRecordsCarryTheStaticCountWord) {
    EXPECT_EQ(_Tal_NoneStruct.ob_refcnt_full, _Tal_STATIC_IMMORTAL_REFCNT);
    // The word is written as a literal instead of the macro, so redefining
    // _Tal_STATIC_IMMORTAL_REFCNT would fail here even if the line above still passed.
    EXPECT_EQ(TalType_Type.ob_base.ob_base.ob_refcnt_full, 0x00050000C0000000ULL);
    EXPECT_TRUE(_Tal_IsStaticImmortal(Tal_None));
    EXPECT_EQ(Tal_TYPE(Tal_None), &_TalNone_Type);
    EXPECT_EQ(Tal_TYPE((TalObject *)&TalBaseObject_Type), &TalType_Type);
}

TEST(CoreImmortal, SetImmortalStopsCounting) {
    // The object is held by a raw pointer and not a Ref, because the test manipulates its count by
    // hand and releases it itself at the end.
    TalObject *op = TalObject_CallNoArgs((TalObject *)&TalBaseObject_Type);
    ASSERT_NE(op, nullptr);
    _Tal_SetImmortal(op);
    EXPECT_TRUE(_Tal_IsImmortal(op));
    // Immortality given at run time must stay distinguishable from that of static records: the
    // object passes the general test but not the static one.
    EXPECT_FALSE(_Tal_IsStaticImmortal(op));
    for (int i = 0; i < 100; i++) Tal_DECREF(op);  // never freed: it is immortal now
    EXPECT_TRUE(_Tal_IsImmortal(op));
    op->ob_refcnt_full = 1;  // make it mortal again to release it
    // The count goes from 1 to 0 here, which frees the object. op must not be used after this.
    Tal_DECREF(op);
}

TEST(CoreImmortal, SingletonReprsAndConstants) {
    EXPECT_EQ(Repr(Tal_None), "None");
    EXPECT_EQ(Repr(Tal_NotImplemented), "NotImplemented");
    EXPECT_EQ(Repr(Tal_Ellipsis), "Ellipsis");
    // ids and expected are parallel arrays: position i in one must describe the same object as
    // position i in the other, and the loop bound of 5 is the length of both.
    const unsigned int ids[] = {Tal_CONSTANT_NONE, Tal_CONSTANT_FALSE, Tal_CONSTANT_TRUE, Tal_CONSTANT_ELLIPSIS,
                                Tal_CONSTANT_NOT_IMPLEMENTED};
    TalObject *expected[] = {Tal_None, Tal_False, Tal_True, Tal_Ellipsis, Tal_NotImplemented};
    for (int i = 0; i < 5; i++) {
        // The first accessor returns a reference to be released, hence the Ref. The borrowed
        // variant below is compared directly and must not be released.
        Ref c(Tal_GetConstant(ids[i]));
        EXPECT_EQ(c.get(), expected[i]);
        EXPECT_EQ(Tal_GetConstantBorrowed(ids[i]), expected[i]);
    }
    EXPECT_EQ(Tal_GetConstant(99), nullptr);
    EXPECT_EQ(TakeError(), "SystemError: invalid constant identifier 99");
    EXPECT_EQ(TalObject_IsTrue(Tal_None), 0);
    // TalObject_IsTrue has three outcomes: 0 for false, 1 for true and -1 for an error. Using the
    // result as a plain boolean would take this error for true.
    EXPECT_EQ(TalObject_IsTrue(Tal_NotImplemented), -1);
    EXPECT_EQ(TakeError(), "TypeError: NotImplemented should not be used in a boolean context");
}

// ---- the root types ------------------------------------------------------------

TEST(CoreTypes, ObjectRejectsArgumentsAndReprs) {
    Ref one(TalLong_FromLong(1));
    Ref args(TalTuple_Pack(1, one.get()));
    EXPECT_EQ(TalObject_Call((TalObject *)&TalBaseObject_Type, args, nullptr), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: object() takes no arguments");
    Ref a = MakeClass("A", {});
    ASSERT_TRUE(a) << TakeError();
    // A inherits construction from object, yet the message must name the class being called, so
    // A() appears where the previous check had object().
    EXPECT_EQ(TalObject_Call(a, args, nullptr), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: A() takes no arguments");
    Ref inst = CallNoArgs(a);
    ASSERT_TRUE(inst);
    std::string r = Repr(inst);
    // rfind with start position 0 can match at the beginning only, which makes this a prefix test.
    // The rest of the text is an address that differs between runs.
    EXPECT_EQ(r.rfind("<A object at 0x", 0), 0u) << r;
    EXPECT_EQ(Repr((TalObject *)&TalType_Type), "<class 'type'>");
}

// Calling type with one argument asks for the type of that argument, and with three it creates a
// class. Two arguments fit neither form and must be refused.
TEST(CoreTypes, TypeOfOneArgumentAndArgumentCount) {
    Ref args(TalTuple_Pack(1, Tal_None));
    Ref t(TalObject_Call((TalObject *)&TalType_Type, args, nullptr));
    EXPECT_EQ(t.get(), (TalObject *)&_TalNone_Type);
    Ref two(TalTuple_Pack(2, Tal_None, Tal_None));
    EXPECT_EQ(TalObject_Call((TalObject *)&TalType_Type, two, nullptr), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: type() takes 1 or 3 arguments");
}

TEST(CoreTypes, SlotWrappersAppearInTypeDicts) {
    Ref object_dict(TalType_GetDict(&TalBaseObject_Type));
    for (const char *name : {"__init__", "__new__", "__repr__", "__hash__", "__eq__", "__getattribute__",
                             "__setattr__", "__reduce_ex__", "__class__", "__dir__", "__format__"}) {
        // TalDict_GetItemString returns a borrowed reference, so the result is compared without a
        // Ref. The dict itself comes as an owned reference and is held by one.
        EXPECT_NE(TalDict_GetItemString(object_dict, name), nullptr) << name;
    }
    Ref type_dict(TalType_GetDict(&TalType_Type));
    for (const char *name :
         {"__call__", "mro", "__subclasses__", "__mro__", "__name__", "__qualname__", "__dict__"}) {
        EXPECT_NE(TalDict_GetItemString(type_dict, name), nullptr) << name;
    }
    TalObject *repr_wrapper = TalDict_GetItemString(object_dict, "__repr__");
    EXPECT_EQ(Repr(repr_wrapper), "<slot wrapper '__repr__' of 'object' objects>");
    Ref names(_TalType_GetSlotWrapperNames());
    ASSERT_TRUE(names);
    Ref add(Str("__add__"));
    EXPECT_EQ(TalSequence_Contains(names, add), 1);
}

TEST(CoreTypes, MroErrorNamesTheBases) {
    Ref a = MakeClass("A", {});
    Ref b = MakeClass("B", {});
    ASSERT_TRUE(a && b);
    // X fixes the order A before B and Y fixes B before A. Both are valid alone, but once Z has
    // placed X and Y, A is still behind B in Y's order and B behind A in X's. Neither can come
    // next, so the merge stops and the error lists A and B.
    Ref x = MakeClass("X", {a.get(), b.get()});
    Ref y = MakeClass("Y", {b.get(), a.get()});
    ASSERT_TRUE(x && y) << TakeError();
    Ref z = MakeClass("Z", {x.get(), y.get()});
    EXPECT_FALSE(z);
    EXPECT_EQ(TakeError(), "TypeError: Cannot create a consistent method resolution order (MRO) for bases A, B");
    // A repeated base gets its own message, different from the one for an inconsistent order.
    Ref dup = MakeClass("D", {a.get(), a.get()});
    EXPECT_FALSE(dup);
    EXPECT_EQ(TakeError(), "TypeError: duplicate base class A");
    // A consistent diamond: D(B1, B2) with B1(A), B2(A) gives D B1 B2 A object.
    Ref b1 = MakeClass("B1", {a.get()});
    Ref b2 = MakeClass("B2", {a.get()});
    Ref d = MakeClass("D", {b1.get(), b2.get()});
    ASSERT_TRUE(d) << TakeError();
    // tp_mro is borrowed from the class, so it stays valid here because d keeps the class alive.
    // Index 0 is D itself and index 4 is object, which leaves 1 to 3 for the bases checked below.
    TalObject *mro = ((TalTypeObject *)d.get())->tp_mro;
    ASSERT_EQ(TalTuple_GET_SIZE(mro), 5);
    EXPECT_EQ(TalTuple_GET_ITEM(mro, 1), b1.get());
    EXPECT_EQ(TalTuple_GET_ITEM(mro, 2), b2.get());
    EXPECT_EQ(TalTuple_GET_ITEM(mro, 3), a.get());
    EXPECT_TRUE(TalType_IsSubtype((TalTypeObject *)d.get(), (TalTypeObject *)a.get()));
    EXPECT_FALSE(TalType_IsSubtype((TalTypeObject *)a.get(), (TalTypeObject *)d.get()));
}

TEST(CoreTypes, ClassesRefuseNonBaseTypesAndLayoutConflicts) {
    Ref bad = MakeClass("N", {(TalObject *)&_TalNone_Type});
    EXPECT_FALSE(bad);
    EXPECT_EQ(TakeError(), "TypeError: type 'NoneType' is not an acceptable base type");
    // int and str each have their own instance layout and neither extends the other, so no single
    // instance could serve as both.
    Ref conflict = MakeClass("C", {(TalObject *)&TalLong_Type, (TalObject *)&TalUnicode_Type});
    EXPECT_FALSE(conflict);
    EXPECT_EQ(TakeError(), "TypeError: multiple bases have instance lay-out conflict");
}

namespace {

/* Native functions standing in for Talvo methods: method descriptors on
   object, so that they bind to any instance. */
TalObject *LenSeven(TalObject *, TalObject *) { return TalLong_FromLong(7); }
TalObject *ReprFixed(TalObject *, TalObject *) { return Str("<fixed>"); }
// %R inserts the repr of the operand, so the int 1 gives "add 1". The different prefix in RaddTag
// shows which of the two methods answered.
TalObject *AddTag(TalObject *, TalObject *other) { return TalUnicode_FromFormat("add %R", other); }
TalObject *RaddTag(TalObject *, TalObject *other) { return TalUnicode_FromFormat("radd %R", other); }
// Breaks the rule that __str__ returns a string, so that the check on its result can be tested.
TalObject *StrNotString(TalObject *, TalObject *) { return TalLong_FromLong(3); }

// Positions matter: FakeMethod takes an index into this table, with 0 for __len__ and 2 for
// __add__. ClassDictMethodsFillSlots also loops over the first five entries, so inserting or
// reordering rows means adjusting those users.
TalMethodDef fake_methods[] = {
    {"__len__", LenSeven, METH_NOARGS, nullptr},
    {"__repr__", ReprFixed, METH_NOARGS, nullptr},
    {"__add__", AddTag, METH_O, nullptr},
    {"__radd__", RaddTag, METH_O, nullptr},
    {"__str__", StrNotString, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The descriptor refers to the table entry by address, which works because fake_methods has static
// storage and outlives the classes made in the tests. i must be 0 to 4, since entry 5 is the
// terminator.
Ref FakeMethod(int i) { return Ref(TalDescr_NewMethod(&TalBaseObject_Type, &fake_methods[i])); }

}  // namespace

TEST(CoreTypes, ClassDictMethodsFillSlots) {
    Ref dict(TalDict_New());
    // Stops before the terminator entry, whose null name cannot serve as a dict key.
    for (int i = 0; i < 5; i++) {
        Ref m = FakeMethod(i);
        TalDict_SetItemString(dict, fake_methods[i].ml_name, m);
    }
    Ref c = MakeClass("C", {}, dict);
    ASSERT_TRUE(c) << TakeError();
    TalTypeObject *t = (TalTypeObject *)c.get();
    // Creating the class must turn the special names in its dict into C-level slots, since the
    // abstract calls below go through the slots and not through an attribute lookup by name.
    EXPECT_NE(t->tp_as_sequence->sq_length, nullptr);
    EXPECT_NE(t->tp_as_number->nb_add, nullptr);
    Ref inst = CallNoArgs(c);
    EXPECT_EQ(TalObject_Size(inst), 7);
    EXPECT_EQ(Repr(inst), "<fixed>");
    Ref one(TalLong_FromLong(1));
    Ref sum(TalNumber_Add(inst, one));
    EXPECT_EQ(Text(sum), "add 1");
    // The int on the left does not know how to add a C instance, so the slot of C is tried with
    // the operands reversed. It calls __radd__ with 1 as the other operand, giving "radd 1".
    Ref rsum(TalNumber_Add(one, inst));
    EXPECT_EQ(Text(rsum), "radd 1");
    EXPECT_EQ(TalObject_Str(inst), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: __str__ returned non-string (type int)");
    // Removing __len__ from the class takes the slot away again.
    Ref len_name(Str("__len__"));
    // The deletion has to go through the attribute call on the class, because that is where the
    // slot is updated along with the dict.
    ASSERT_EQ(TalObject_DelAttr(c, len_name), 0) << TakeError();
    EXPECT_EQ(t->tp_as_sequence->sq_length, nullptr);
    // A subclass sees a method set on its base later.
    Ref sub = MakeClass("Sub", {c.get()});
    Ref m = FakeMethod(0);
    // Sub was created while C had no __len__, so its own slot started out without one. Setting the
    // method on C must therefore also update subclasses that already exist, or the size call below
    // would fail.
    ASSERT_EQ(TalObject_SetAttr(c, len_name, m), 0);
    Ref sub_inst = CallNoArgs(sub);
    EXPECT_EQ(TalObject_Size(sub_inst), 7);
}

TEST(CoreTypes, EqWithoutHashMakesInstancesUnhashable) {
    Ref dict(TalDict_New());
    // The descriptor is named __add__ but is stored under "__eq__". The dict key decides which
    // special method the class defines, and the method is not called in this test.
    Ref eq(TalDescr_NewMethod(&TalBaseObject_Type, &fake_methods[2]));  // any callable will do
    TalDict_SetItemString(dict, "__eq__", eq);
    Ref c = MakeClass("E", {}, dict);
    ASSERT_TRUE(c) << TakeError();
    Ref inst = CallNoArgs(c);
    // -1 is reserved as the error result of hashing. That is why the plain object below is checked
    // against -1 and not against a particular hash.
    EXPECT_EQ(TalObject_Hash(inst), -1);
    EXPECT_EQ(TakeError(), "TypeError: unhashable type: 'E'");
    Ref plain = CallNoArgs((TalObject *)&TalBaseObject_Type);
    EXPECT_NE(TalObject_Hash(plain), -1);
}

TEST(CoreTypes, SlotsMembersAndNoDict) {
    Ref dict(TalDict_New());
    Ref y_name(Str("y")), x_name(Str("x"));
    Ref slots(TalTuple_Pack(2, y_name.get(), x_name.get()));
    TalDict_SetItemString(dict, "__slots__", slots);
    Ref c = MakeClass("P", {}, dict);
    ASSERT_TRUE(c) << TakeError();
    // The instance holds its header and one pointer for each of the two slots, with no room for a
    // dict or weak reference list. With a 16-byte header and 8-byte pointers that is 16 + 2 * 8 =
    // 32.
    EXPECT_EQ(((TalTypeObject *)c.get())->tp_basicsize, (Tal_ssize_t)(sizeof(TalObject) + 2 * sizeof(void *)));
    Ref inst = CallNoArgs(c);
    Ref x(Str("x")), z(Str("z"));
    // The slot exists but has no value yet. Reading it must raise the same error as a missing
    // attribute and not return a null without an exception.
    EXPECT_EQ(TalObject_GetAttr(inst, x), nullptr);
    EXPECT_EQ(TakeError(), "AttributeError: 'P' object has no attribute 'x'");
    Ref five(TalLong_FromLong(5));
    ASSERT_EQ(TalObject_SetAttr(inst, x, five), 0);
    Ref got(TalObject_GetAttr(inst, x));
    EXPECT_EQ(got.get(), five.get());
    // z is not among the slots and the instance has no dict to fall back on, so the assignment has
    // nowhere to store the value.
    EXPECT_EQ(TalObject_SetAttr(inst, z, five), -1);
    EXPECT_EQ(TakeError(),
              "AttributeError: 'P' object has no attribute 'z' and no __dict__ for setting new attributes");
}

TEST(CoreTypes, InstanceDictAndAttributeErrorContext) {
    Ref c = MakeClass("A", {});
    Ref inst = CallNoArgs(c);
    Ref name(Str("color"));
    Ref value(Str("red"));
    ASSERT_EQ(TalObject_SetAttr(inst, name, value), 0);
    Ref got(TalObject_GetAttr(inst, name));
    EXPECT_EQ(Text(got), "red");
    ASSERT_EQ(TalObject_DelAttr(inst, name), 0);
    EXPECT_EQ(TalObject_GetAttr(inst, name), nullptr);
    // The exception object is taken instead of its text because the test needs its fields. This
    // reference is owned and is released below, after obj and name have been compared.
    TalObject *exc = TalErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    TalAttributeErrorObject *ae = (TalAttributeErrorObject *)exc;
    EXPECT_EQ(ae->obj, inst.get());
    EXPECT_EQ(Text(ae->name), "color");
    Tal_DECREF(exc);
    EXPECT_EQ(TalObject_DelAttr(inst, name), -1);
    EXPECT_EQ(TakeError(), "AttributeError: 'A' object has no attribute 'color'");
    // The dict can still be fetched after its last attribute was deleted, so an instance without
    // attributes gives a dict and not an error.
    Ref d(TalObject_GenericGetDict(inst, nullptr));
    ASSERT_TRUE(d);
    EXPECT_TRUE(TalDict_Check(d));
    EXPECT_EQ(TalObject_GenericSetDict(inst, Tal_None, nullptr), -1);
    EXPECT_EQ(TakeError(), "TypeError: __dict__ must be set to a dictionary, not a 'NoneType'");
}

TEST(CoreTypes, ClassAssignmentChecks) {
    Ref a = MakeClass("A", {});
    Ref b = MakeClass("B", {});
    Ref inst = CallNoArgs(a);
    Ref cls(Str("__class__"));
    // A and B add nothing to the instance layout, so an existing instance can change from one to
    // the other in place. The type pointer of inst must then be B.
    ASSERT_EQ(TalObject_SetAttr(inst, cls, b), 0) << TakeError();
    EXPECT_EQ(Tal_TYPE(inst.get()), (TalTypeObject *)b.get());
    EXPECT_EQ(TalObject_SetAttr(inst, cls, (TalObject *)&TalLong_Type), -1);
    EXPECT_EQ(TakeError(),
              "TypeError: __class__ assignment only supported for mutable types or ModuleType subclasses");
    Ref one(TalLong_FromLong(1));
    EXPECT_EQ(TalObject_SetAttr(inst, cls, one), -1);
    EXPECT_EQ(TakeError(), "TypeError: __class__ must be set to a class, not 'int' object");
    // Deletion is an assignment without a value, so the setter behind __class__ has to refuse that
    // case separately from a value of the wrong kind.
    EXPECT_EQ(TalObject_DelAttr(inst, cls), -1);
    EXPECT_EQ(TakeError(), "TypeError: can't delete __class__ attribute");
}

TEST(CoreTypes, ImmutableTypesRefuseAttributes) {
    Ref name(Str("x"));
    EXPECT_EQ(TalObject_SetAttr((TalObject *)&TalLong_Type, name, Tal_None), -1);
    EXPECT_EQ(TakeError(), "TypeError: cannot set 'x' attribute of immutable type 'int'");
    Ref a = MakeClass("A", {});
    ASSERT_EQ(TalObject_SetAttr(a, name, Tal_None), 0);
    Ref dict(TalType_GetDict((TalTypeObject *)a.get()));
    // A successful assignment must land in the class dict itself. The item is borrowed and is
    // compared by identity.
    EXPECT_EQ(TalDict_GetItemString(dict, "x"), Tal_None);
}

TEST(CoreTypes, VersionTagsChangeOnModification) {
    Ref a = MakeClass("A", {});
    TalTypeObject *t = (TalTypeObject *)a.get();
    // A result of 1 means that the type now has a valid tag. Tag 0 stands for none, which is what
    // TalType_Modified leaves behind.
    ASSERT_EQ(TalUnstable_Type_AssignVersionTag(t), 1);
    unsigned int v1 = t->tp_version_tag;
    EXPECT_NE(v1, 0u);
    TalType_Modified(t);
    EXPECT_EQ(t->tp_version_tag, 0u);
    ASSERT_EQ(TalUnstable_Type_AssignVersionTag(t), 1);
    // The new tag must differ from v1. Otherwise a cache entry recorded under v1 would match again
    // although the type has changed in between.
    EXPECT_NE(t->tp_version_tag, v1);
    // Lookups see a new attribute after assignment (the cache is invalidated).
    Ref name(Str("attr"));
    // The failed lookup comes first on purpose: a miss can be cached too, and a stale one would
    // hide the attribute that is set next.
    EXPECT_EQ(_TalType_Lookup(t, name), nullptr);
    Ref one(TalLong_FromLong(1));
    ASSERT_EQ(TalObject_SetAttr(a, name, one), 0);
    EXPECT_EQ(_TalType_Lookup(t, name), one.get());
    _TalType_SetVersion(t, 4242);
    EXPECT_EQ(t->tp_version_tag, 4242u);
}

TEST(CoreTypes, NamesOfStaticAndHeapTypes) {
    Ref n(TalType_GetName(&TalBaseObject_Type));
    EXPECT_EQ(Text(n), "object");
    Ref m(TalType_GetModuleName(&TalBaseObject_Type));
    EXPECT_EQ(Text(m), "builtins");
    Ref fq(TalType_GetFullyQualifiedName(&TalBaseObject_Type));
    // For a builtin type the module is left out of the fully qualified name. A type from another
    // module keeps it, as in "specmod.Counter" further down.
    EXPECT_EQ(Text(fq), "object");
    EXPECT_STREQ(_TalType_Name(&TalBaseObject_Type), "object");
    EXPECT_TRUE(TalType_GetFlags(&TalType_Type) & Tal_TPFLAGS_TYPE_SUBCLASS);
}

TEST(CoreTypes, InitSubclassReceivesClassKeywords) {
    Ref a = MakeClass("A", {});
    Ref bases(TalTuple_Pack(1, a.get()));
    Ref dict(TalDict_New());
    Ref n(Str("B"));
    Ref args(TalTuple_Pack(3, n.get(), bases.get(), dict.get()));
    // MakeClass passes no keywords, so this test builds the call itself. Keywords given to type()
    // go on to __init_subclass__ of the base, and A inherits the one of object.
    Ref kwds(TalDict_New());
    TalDict_SetItemString(kwds, "flavour", Tal_None);
    // object.__init_subclass__ takes no keyword arguments.
    EXPECT_EQ(TalObject_Call((TalObject *)&TalType_Type, args, kwds), nullptr);
    EXPECT_NE(TakeError().find("takes no keyword arguments"), std::string::npos);
}

// ---- types from specifications ----------------------------------------------------

namespace {

// The instance layout behind the Counter type. counter_members takes its offsets from this struct,
// and the basic size in the specification is its sizeof, so all of them follow a change made here.
struct Counter {
    TalObject_HEAD
    long value;
    // Owned reference, or null while unset. counter_dealloc releases it, and reading it as an
    // attribute while null raises AttributeError.
    TalObject *extra;
};

// Kept once per module object and not per instance. The count starts at zero because the runtime
// clears module state when it allocates it.
struct ModState {
    long calls;
};

// The size entry makes the runtime allocate a ModState for the module. The address of this
// definition is also the key by which TalType_GetModuleByDef finds the module again, so it needs
// static storage.
TalModuleDef spec_module_def = {
    TalModuleDef_HEAD_INIT,
    "specmod",
    nullptr,
    (Tal_ssize_t)sizeof(ModState),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

/* A method that receives its defining class and counts calls in the
   module state. */
TalObject *counter_bump(TalObject *self, TalTypeObject *defining_class, TalObject *const *, size_t nargsf,
                        TalObject *) {
    // The state is reached through the defining class and not through the type of self. self may
    // belong to a subclass such as one made by MakeClass, which has no module of its own.
    ModState *st = (ModState *)TalType_GetModuleState(defining_class);
    if (st == nullptr) return nullptr;
    st->calls++;
    ((Counter *)self)->value += (long)TalVectorcall_NARGS(nargsf);
    // Returns the number of calls so far across the module, while value in the instance grows by
    // the number of positional arguments. The two differ as soon as a call passes anything but one
    // argument.
    return TalLong_FromLong(st->calls);
}

// The three flags together select the signature of counter_bump: defining class, argument array,
// count and keyword names. Changing the flags without the function, or the reverse, would make the
// runtime call it with the wrong arguments.
TalMethodDef counter_methods[] = {
    {"bump", (TalCFunction)(void (*)(void))counter_bump, METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "bump($self, /, *args)\n--\n\nCount."},
    {nullptr, nullptr, 0, nullptr},
};

TalMemberDef counter_members[] = {
    {"value", Tal_T_LONG, offsetof(Counter, value), 0, "the count"},
    {"extra", Tal_T_OBJECT_EX, offsetof(Counter, extra), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

void counter_dealloc(TalObject *self) {
    // The type is read before the memory of self is released, since self cannot be used
    // afterwards. An instance of a heap type holds a reference to its type, which is given back
    // last because tp_free is still needed from it.
    TalTypeObject *tp = Tal_TYPE(self);
    Tal_XDECREF(((Counter *)self)->extra);
    tp->tp_free(self);
    Tal_DECREF(tp);
}

// Returns a new reference, or null with an exception set. module may be null, which gives a type
// without an associated module, as ModuleErrorsOfTypes needs.
TalObject *MakeCounterType(TalObject *module, const char *name = "specmod.Counter") {
    /* The tables are copied: build them on the stack. */
    TalMethodDef methods[2] = {counter_methods[0], counter_methods[1]};
    TalMemberDef members[3] = {counter_members[0], counter_members[1], counter_members[2]};
    // In the doc slot, the text before the "--" line ends up as __text_signature__ and the text
    // after it as __doc__.
    TalType_Slot slots[] = {{Tal_tp_methods, methods},
                            {Tal_tp_members, members},
                            {Tal_tp_dealloc, (void *)counter_dealloc},
                            {Tal_tp_doc, (void *)"Counter(value)\n--\n\nA counter."},
                            {Tal_tp_token, Tal_TP_USE_SPEC},
                            {0, nullptr}};
    TalType_Spec spec = {name, (int)sizeof(Counter), 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE, slots};
    // A null for the bases leaves the type with object as its base.
    TalObject *type = TalType_FromModuleAndSpec(module, &spec, nullptr);
    // Overwriting the tables makes later use of them visible. If the type still pointed into these
    // arrays, looking up bump or value would read garbage instead of the original entries.
    memset(methods, 0xDD, sizeof(methods));
    memset(members, 0xDD, sizeof(members));
    return type;
}

}  // namespace

TEST(CoreSpec, ModuleStateDefiningClassAndCopiedTables) {
    Ref module(TalModule_Create(&spec_module_def));
    ASSERT_TRUE(module) << TakeError();
    Ref type(MakeCounterType(module));
    ASSERT_TRUE(type) << TakeError();
    TalTypeObject *t = (TalTypeObject *)type.get();
    EXPECT_EQ(TalType_GetModule(t), module.get());
    EXPECT_EQ(TalType_GetModuleByDef(t, &spec_module_def), module.get());
    Ref modname(TalType_GetModuleName(t));
    EXPECT_EQ(Text(modname), "specmod");
    // The name in the specification is split at its last dot: "specmod.Counter" gives the module
    // "specmod" and the qualified name "Counter".
    Ref qual(TalType_GetQualName(t));
    EXPECT_EQ(Text(qual), "Counter");
    Ref fq(TalType_GetFullyQualifiedName(t));
    EXPECT_EQ(Text(fq), "specmod.Counter");
    Ref doc(TalObject_GetAttrString(type, "__doc__"));
    EXPECT_EQ(Text(doc), "A counter.");
    Ref sig(TalObject_GetAttrString(type, "__text_signature__"));
    EXPECT_EQ(Text(sig), "(value)");

    // Allocates directly, without going through the constructor. The memory comes zeroed, so value
    // starts at 0 and extra at null, and the checks below depend on both.
    Ref inst(TalType_GenericAlloc(t, 0));
    ASSERT_TRUE(inst);
    Ref bump(TalObject_GetAttrString(inst, "bump"));
    ASSERT_TRUE(bump) << TakeError();
    TalObject *two_args[2] = {Tal_None, Tal_None};
    // Two arguments raise value from 0 to 2, and the second call adds none. The counter in the
    // module state goes 1, then 2, so both end at 2 by different routes.
    Ref r1(TalObject_Vectorcall(bump, two_args, 2, nullptr));
    Ref r2(TalObject_Vectorcall(bump, nullptr, 0, nullptr));
    ASSERT_TRUE(r1 && r2) << TakeError();
    EXPECT_EQ(TalLong_AsLong(r2), 2);
    EXPECT_EQ(((ModState *)TalModule_GetState(module))->calls, 2);
    Ref value(TalObject_GetAttrString(inst, "value"));
    EXPECT_EQ(TalLong_AsLong(value), 2);
    // extra was not set, and its member type reports a null field as a missing attribute instead
    // of returning None.
    EXPECT_EQ(TalObject_GetAttrString(inst, "extra"), nullptr);
    EXPECT_EQ(TakeError(), "AttributeError: 'specmod.Counter' object has no attribute 'extra'");
    // The type holds its module.
    EXPECT_GE(Tal_REFCNT(module.get()), 2);
}

TEST(CoreSpec, ModuleErrorsOfTypes) {
    // Three different failures are told apart: a static type cannot have a module, a heap type may
    // lack one, and a search by definition may find no match in the whole MRO.
    EXPECT_EQ(TalType_GetModule(&TalLong_Type), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: TalType_GetModule: Type 'int' is not a heap type");
    Ref plain(MakeCounterType(nullptr, "specmod.Plain"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(TalType_GetModule((TalTypeObject *)plain.get()), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: TalType_GetModule: Type 'specmod.Plain' has no associated module");
    EXPECT_EQ(TalType_GetModuleByDef((TalTypeObject *)plain.get(), &spec_module_def), nullptr);
    EXPECT_EQ(TakeError(),
              "TypeError: TalType_GetModuleByDef: No superclass of 'specmod.Plain' has the given module");
}

TEST(CoreSpec, SubclassFindsModuleAndTokenThroughMro) {
    Ref module(TalModule_Create(&spec_module_def));
    Ref base(MakeCounterType(module));
    ASSERT_TRUE(base);
    Ref sub = MakeClass("SubCounter", {base.get()});
    ASSERT_TRUE(sub) << TakeError();
    TalTypeObject *s = (TalTypeObject *)sub.get();
    // SubCounter was made by type() and is not itself tied to the module, so the search has to
    // walk its MRO up to the Counter type.
    EXPECT_EQ(TalType_GetModuleByDef(s, &spec_module_def), module.get());
    void *token = TalType_GetSlot((TalTypeObject *)base.get(), Tal_tp_token);
    ASSERT_NE(token, nullptr);
    TalTypeObject *found = nullptr;
    EXPECT_EQ(TalType_GetBaseByToken(s, token, &found), 1);
    EXPECT_EQ(found, (TalTypeObject *)base.get());
    // A successful search stores a new reference in found, which has to be released before the
    // variable is used again.
    Tal_XDECREF(found);
    EXPECT_EQ(TalType_GetBaseByToken(s, (void *)&spec_module_def, &found), 0);
    // A search without a match must reset found to null. It still held the released pointer from
    // the first search, so leaving it untouched would be noticed here.
    EXPECT_EQ(found, nullptr);
    // The result pointer may be null when the caller needs just the yes or no answer.
    EXPECT_EQ(TalType_GetBaseByToken(&TalLong_Type, token, nullptr), 0);
    // Instances of the Talvo-level subclass use the native dealloc of the base.
    Ref inst = CallNoArgs(sub);
    ASSERT_TRUE(inst) << TakeError();
    Ref name(Str("anything"));
    // Counter instances have no dict, but the subclass adds one, so an arbitrary attribute name is
    // accepted here.
    ASSERT_EQ(TalObject_SetAttr(inst, name, Tal_None), 0);
}

TEST(CoreSpec, RepeatedSlotsAndBadSlotsAreRefused) {
    TalMemberDef members[] = {{"m", Tal_T_INT, 16, 0, nullptr}, {nullptr, 0, 0, 0, nullptr}};
    TalType_Slot twice_members[] = {{Tal_tp_members, members}, {Tal_tp_members, members}, {0, nullptr}};
    TalType_Spec spec1 = {"x.RepeatedMembers", 24, 0, 0, twice_members};
    EXPECT_EQ(TalType_FromSpec(&spec1), nullptr);
    EXPECT_EQ(TakeError(), "SystemError: Multiple Tal_tp_members slots are not supported.");
    TalType_Slot twice_doc[] = {{Tal_tp_doc, (void *)"a"}, {Tal_tp_doc, (void *)"b"}, {0, nullptr}};
    TalType_Spec spec2 = {"x.RepeatedDoc", 16, 0, 0, twice_doc};
    EXPECT_EQ(TalType_FromSpec(&spec2), nullptr);
    EXPECT_EQ(TakeError(), "SystemError: Multiple Tal_tp_doc slots are not supported.");
    // Slot number 1000 lies beyond _Tal_TYPE_SLOT_MAX, which is 83 going by the message for the
    // next number up in GetSlotOfStaticTypes.
    TalType_Slot bad[] = {{1000, nullptr}, {0, nullptr}};
    TalType_Spec spec3 = {"x.Bad", 16, 0, 0, bad};
    EXPECT_EQ(TalType_FromSpec(&spec3), nullptr);
    EXPECT_EQ(TakeError(), "RuntimeError: invalid slot offset");
    TalType_Slot none[] = {{0, nullptr}};
    // Without Tal_TPFLAGS_BASETYPE the type itself is created normally. The refusal comes later,
    // when a class tries to inherit from it.
    TalType_Spec spec4 = {"x.NoBase", 16, 0, 0, none};
    Ref nobase(TalType_FromSpec(&spec4));
    ASSERT_TRUE(nobase);
    Ref sub = MakeClass("S", {nobase.get()});
    EXPECT_FALSE(sub);
    EXPECT_EQ(TakeError(), "TypeError: type 'x.NoBase' is not an acceptable base type");
}

TEST(CoreSpec, GetSlotOfStaticTypes) {
    EXPECT_EQ(TalType_GetSlot(&TalLong_Type, Tal_tp_new), (void *)TalLong_Type.tp_new);
    EXPECT_EQ(TalType_GetSlot(&TalLong_Type, Tal_tp_repr), (void *)TalLong_Type.tp_repr);
    EXPECT_EQ(TalType_GetSlot(&TalLong_Type, Tal_tp_call), nullptr);
    // Slots in the sub-tables are found as well: this one is read through tp_as_number and not
    // from the type record itself.
    EXPECT_EQ(TalType_GetSlot(&TalLong_Type, Tal_nb_add), (void *)TalLong_Type.tp_as_number->nb_add);
    EXPECT_EQ(TalType_GetSlot(&TalLong_Type, Tal_tp_token), nullptr);
    // An empty slot also gives null, but without an exception. Callers need this to tell it from
    // an invalid slot number, which gives null and raises.
    EXPECT_FALSE(TalErr_Occurred());
    EXPECT_EQ(TalType_GetSlot(&TalLong_Type, 0), nullptr);
    EXPECT_EQ(TakeError(), "SystemError: TalType_GetSlot() called with an invalid slot number 0");
    EXPECT_EQ(TalType_GetSlot(&TalLong_Type, _Tal_TYPE_SLOT_MAX + 1), nullptr);
    EXPECT_EQ(TakeError(), "SystemError: TalType_GetSlot() called with an invalid slot number 84");
}

namespace {

struct BaseWithItems {
    TalObject_VAR_HEAD
};

}  // namespace

TEST(CoreSpec, RelativeSizeLayouts) {
    TalType_Slot no_slots[] = {{0, nullptr}};
    // The base takes 24 bytes, which is deliberately no multiple of 16, so that the rounding in
    // front of the subclass data shows up in the results.
    TalType_Spec base_spec = {"rel.Base", 16 + 8, 0, Tal_TPFLAGS_BASETYPE, no_slots};
    Ref base(TalType_FromSpec(&base_spec));
    ASSERT_TRUE(base);
    TalMemberDef members[] = {{"memb", Tal_T_BYTE, 1, Tal_RELATIVE_OFFSET, nullptr}, {nullptr, 0, 0, 0, nullptr}};
    TalType_Slot sub_slots[] = {{Tal_tp_members, members}, {0, nullptr}};
    // A negative basic size asks for that many bytes of own data on top of the base, here 8. The
    // member offset of 1 counts from the start of this data and not from the start of the object.
    TalType_Spec sub_spec = {"rel.Sub", -8, 0, 0, sub_slots};
    Ref sub(TalType_FromMetaclass(nullptr, nullptr, &sub_spec, base));
    ASSERT_TRUE(sub) << TakeError();
    TalTypeObject *st = (TalTypeObject *)sub.get();
    // Own data starts after the base, aligned to the platform's maximum.
    EXPECT_EQ(st->tp_basicsize, 32 + 16);
    EXPECT_EQ(TalType_GetTypeDataSize(st), 16);
    Ref inst = CallNoArgs(sub);
    ASSERT_TRUE(inst) << TakeError();
    char *data = (char *)TalObject_GetTypeData(inst, st);
    EXPECT_EQ(data - (char *)inst.get(), 32);
    // The member offset was made absolute in the type's own table.
    TalMemberDef *table = (TalMemberDef *)TalType_GetSlot(st, Tal_tp_members);
    ASSERT_NE(table, nullptr);
    // The data starts at 32 and the member sits 1 byte into it, so its absolute offset is 33. The
    // relative flag is cleared with it, since adding the start a second time would be wrong.
    EXPECT_EQ(table[0].offset, 33);
    EXPECT_EQ(table[0].flags, 0);
    Ref v(TalLong_FromLong(-5));
    ASSERT_EQ(TalObject_SetAttrString(inst, "memb", v), 0) << TakeError();
    // The cast is needed because plain char may be unsigned, in which case the stored byte would
    // read as 251 and not as -5.
    EXPECT_EQ((signed char)data[1], -5);
    // Relative definitions cannot be used directly.
    EXPECT_EQ(TalMember_GetOne((const char *)inst.get(), &members[0]), nullptr);
    EXPECT_EQ(TakeError(), "SystemError: TalMember_GetOne used with Tal_RELATIVE_OFFSET");
    // A relative member needs a negative basic size.
    TalType_Spec wrong = {"rel.Wrong", 24, 0, 0, sub_slots};
    EXPECT_EQ(TalType_FromSpec(&wrong), nullptr);
    EXPECT_EQ(TakeError(), "SystemError: With Tal_RELATIVE_OFFSET, basicsize must be negative.");
    // Extending a variable-size base needs items at the end.
    TalType_Spec var_spec = {"rel.Var", -8, 0, 0, no_slots};
    // The items of a tuple follow its fixed part, so data added behind that part would overlap
    // them.
    EXPECT_EQ(TalType_FromMetaclass(nullptr, nullptr, &var_spec, (TalObject *)&TalTuple_Type), nullptr);
    EXPECT_EQ(TakeError(), "SystemError: Cannot extend variable-size class without Tal_TPFLAGS_ITEMS_AT_END.");
    EXPECT_EQ(TalObject_GetItemData(inst), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: type 'rel.Sub' does not have Tal_TPFLAGS_ITEMS_AT_END");
}

TEST(CoreSpec, SpecialOffsetMembersAndManagedDict) {
    struct WithDict {
        TalObject_HEAD
        TalObject *dict;
    };
    // A member with this name sets tp_dictoffset of the new type, which tells generic attribute
    // access where the instance keeps its dict.
    TalMemberDef members[] = {{"__dictoffset__", Tal_T_TALSSIZET, offsetof(WithDict, dict), Tal_READONLY, nullptr},
                              {nullptr, 0, 0, 0, nullptr}};
    TalGetSetDef getset[] = {{"__dict__", TalObject_GenericGetDict, TalObject_GenericSetDict, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};
    TalType_Slot slots[] = {{Tal_tp_members, members}, {Tal_tp_getset, getset}, {0, nullptr}};
    TalType_Spec spec = {"sp.WithDict", (int)sizeof(WithDict), 0, Tal_TPFLAGS_DEFAULT, slots};
    Ref type(TalType_FromSpec(&spec));
    ASSERT_TRUE(type) << TakeError();
    EXPECT_EQ(((TalTypeObject *)type.get())->tp_dictoffset, (Tal_ssize_t)offsetof(WithDict, dict));
    Ref inst = CallNoArgs(type);
    ASSERT_TRUE(inst);
    Ref name(Str("a"));
    ASSERT_EQ(TalObject_SetAttr(inst, name, Tal_None), 0);
    // The field starts as null, and the first attribute assignment creates the dict and stores it
    // there.
    EXPECT_TRUE(((WithDict *)inst.get())->dict != nullptr);
    TalObject_ClearManagedDict(inst);  // not managed: leaves the dict alone
    EXPECT_TRUE(((WithDict *)inst.get())->dict != nullptr);
    // The explicit dict is not released by the generic dealloc; do it here.
    Tal_CLEAR(((WithDict *)inst.get())->dict);

    TalType_Slot none[] = {{0, nullptr}};
    TalType_Spec bad = {"sp.Managed", 16, 0, Tal_TPFLAGS_MANAGED_DICT, none};
    EXPECT_EQ(TalType_FromSpec(&bad), nullptr);
    EXPECT_EQ(
        TakeError(),
        "SystemError: type sp.Managed has the Tal_TPFLAGS_MANAGED_DICT flag but not Tal_TPFLAGS_HAVE_GC flag");
}

TEST(CoreSpec, ImmutableSpecTypeAndMetaclassConflict) {
    TalType_Slot none[] = {{0, nullptr}};
    TalType_Spec spec = {"im.Frozen", 16, 0, Tal_TPFLAGS_IMMUTABLETYPE, none};
    Ref frozen(TalType_FromSpec(&spec));
    ASSERT_TRUE(frozen);
    Ref name(Str("x"));
    EXPECT_EQ(TalObject_SetAttr(frozen, name, Tal_None), -1);
    EXPECT_EQ(TakeError(), "TypeError: cannot set 'x' attribute of immutable type 'im.Frozen'");

    Ref meta_a = MakeClass("MetaA", {(TalObject *)&TalType_Type});
    Ref meta_b = MakeClass("MetaB", {(TalObject *)&TalType_Type});
    ASSERT_TRUE(meta_a && meta_b) << TakeError();
    // The format builds the three arguments of a class creation: the name, an empty tuple of bases
    // and an empty dict. Calling the metaclass with them makes it the type of the result.
    Ref ca(TalObject_CallFunction(meta_a, "s(){}", "TestClassA"));
    Ref cb(TalObject_CallFunction(meta_b, "s(){}", "TestClassB"));
    ASSERT_TRUE(ca && cb) << TakeError();
    EXPECT_EQ(Tal_TYPE(ca.get()), (TalTypeObject *)meta_a.get());
    Ref bases(TalTuple_Pack(2, ca.get(), cb.get()));
    TalType_Spec minimal = {"im.Minimal", 0, 0, 0, none};
    // The metaclass of a new type must derive from those of all its bases. MetaA and MetaB both
    // extend type but not each other, so neither qualifies.
    EXPECT_EQ(TalType_FromSpecWithBases(&minimal, bases), nullptr);
    EXPECT_NE(TakeError().find("metaclass conflict:"), std::string::npos);
    // With a single base, the new type gets the base's metaclass.
    Ref one(TalTuple_Pack(1, ca.get()));
    // The same specification is used again after its failed attempt. Its basic size of 0 means
    // that the size is taken from the base.
    Ref derived(TalType_FromSpecWithBases(&minimal, one));
    ASSERT_TRUE(derived) << TakeError();
    EXPECT_EQ(Tal_TYPE(derived.get()), (TalTypeObject *)meta_a.get());
    Ref subs(TalObject_CallMethod(ca, "__subclasses__", nullptr));
    // A type made from a specification must be registered with its base just like one made by a
    // class call.
    EXPECT_EQ(TalSequence_Contains(subs, derived), 1);
}
