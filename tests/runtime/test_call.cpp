// Calls: every calling convention of native functions through the fast-call
// and the tuple-and-dict entry points, the argument errors, function
// attributes, bound methods and the convenience call functions. Built as
// runtime_test_call by tests/CMakeLists.txt.
#include "support.h"

#include <vector>

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;
using talvo_test::Text;

namespace {

// Shows a null argument as None, so that it can be packed and seen in the repr. The result is
// borrowed; callers pack it or take a new reference.
TalObject *or_none(TalObject *o) { return o != nullptr ? o : Tal_None; }

// Copies an argument array into a new tuple. A count of 0 gives the empty tuple.
TalObject *tuple_of(TalObject *const *args, Tal_ssize_t n) { return _TalTuple_FromArray(args, n); }

/* Each function reports what it was given, as a tuple. */
TalObject *f_varargs(TalObject *self, TalObject *args) { return TalTuple_Pack(2, or_none(self), args); }

// A call without keywords shows None in the third place, which tells a null dict from one with
// entries.
TalObject *f_varargs_kw(TalObject *self, TalObject *args, TalObject *kw) {
    return TalTuple_Pack(3, or_none(self), args, or_none(kw));
}

// Returns self alone, without a tuple, so the expected text is 'self' and not ('self',).
TalObject *f_noargs(TalObject *self, TalObject *) { return Tal_NewRef(or_none(self)); }

TalObject *f_o(TalObject *self, TalObject *arg) { return TalTuple_Pack(2, or_none(self), arg); }

// The array is not a tuple of its own, so it is copied into one before it can be reported.
TalObject *f_fast(TalObject *self, TalObject *const *args, Tal_ssize_t n) {
    Ref t(tuple_of(args, n));
    return t ? TalTuple_Pack(2, or_none(self), t.get()) : nullptr;
}

// Keyword values lie in the same array right after the positional ones, and n counts only the
// positional ones. For f(1, k0=10, k1=11) the array is 1, 10, 11 with n = 1, so args + n starts at
// 10. Without keywords kwnames is null and the values come out as ().
TalObject *f_fast_kw(TalObject *self, TalObject *const *args, Tal_ssize_t n, TalObject *kwnames) {
    Ref t(tuple_of(args, n));
    Ref kwvalues(tuple_of(args + n, kwnames ? TalTuple_GET_SIZE(kwnames) : 0));
    return TalTuple_Pack(4, or_none(self), t.get(), or_none(kwnames), kwvalues.get());
}

// Also reports the class that was given when the function object was made. Of the keywords it
// reports the names but not the values.
TalObject *f_method(TalObject *self, TalTypeObject *cls, TalObject *const *args, size_t n, TalObject *kwnames) {
    Ref t(tuple_of(args, (Tal_ssize_t)n));
    return TalTuple_Pack(4, or_none(self), (TalObject *)cls, t.get(), or_none(kwnames));
}

// Breaks the rule that a null result comes with an error set; BrokenResultsBecomeSystemErrors
// calls it for that.
TalObject *f_null_without_error(TalObject *, TalObject *) { return nullptr; }

// The opposite breach: a real result is returned while an error is set.
TalObject *f_result_with_error(TalObject *, TalObject *) {
    TalErr_SetString(TalExc_ValueError, "stray");
    return Tal_NewRef(Tal_None);
}

// The functions have different signatures but share one table field, so the cast hides the type.
// The flags beside each one must therefore match its real parameters.
#define FN(f) _TalCFunction_CAST(f)

// The rows are picked by the enum below and have to stay in its order.
TalMethodDef defs[] = {
    {"f", FN(f_varargs), METH_VARARGS, nullptr},
    {"f", FN(f_varargs_kw), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"f", FN(f_noargs), METH_NOARGS, nullptr},
    {"f", FN(f_o), METH_O, nullptr},
    {"f", FN(f_fast), METH_FASTCALL, nullptr},
    {"f", FN(f_fast_kw), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"f", FN(f_method), METH_METHOD | METH_FASTCALL | METH_KEYWORDS, nullptr},
};
// Indexes into defs; a new convention needs its row and its name at the same place in both.
enum { VARARGS, VARARGS_KW, NOARGS, O, FAST, FAST_KW, METHOD };

// Passes a class only for METHOD, because a class without the METH_METHOD flag is refused, as is
// the flag without a class. A null self is allowed and makes a function without self.
TalObject *make(int which, TalObject *self) {
    TalTypeObject *cls = which == METHOD ? &TalLong_Type : nullptr;
    return TalCMethod_New(&defs[which], self, nullptr, cls);
}

/* Calls func with positional (1, 2, ...) and keywords k0=10, k1=11, ...
   through the fast-call entry point, with the scratch slot lent. */
std::string call_vector(TalObject *func, int npos, int nkw) {
    // Keeps the argument objects alive during the call, since stack holds bare pointers only.
    std::vector<Ref> owned;
    // Slot 0 is the scratch slot, so the arguments start at index 1.
    std::vector<TalObject *> stack{nullptr};
    for (int i = 0; i < npos; i++) {
        owned.emplace_back(TalLong_FromLong(i + 1));
        stack.push_back(owned.back());
    }
    // Without keywords the names are passed as null, not as an empty tuple.
    Ref kwnames(nkw ? TalTuple_New(nkw) : nullptr);
    for (int i = 0; i < nkw; i++) {
        // The tuple takes over the new string's reference, so there is nothing to release here.
        TalTuple_SET_ITEM(kwnames.get(), i, TalUnicode_FromFormat("k%d", i));
        owned.emplace_back(TalLong_FromLong(10 + i));
        stack.push_back(owned.back());
    }
    TalObject *scratch = stack[0];
    // The flag tells the callee that it may overwrite the slot before the first argument for the
    // length of the call. With npos = 1 and nkw = 2 the stack is null, 1, 10, 11; the pointer
    // passed is that of the 1, and the count is 1, as keywords are not counted.
    Ref r(TalObject_Vectorcall(func, stack.data() + 1, (size_t)npos | TAL_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    // A callee that borrowed the slot has to put the old value back before it returns.
    EXPECT_EQ(stack[0], scratch) << "the scratch slot must be restored";
    return r ? Repr(r) : TakeError();
}

/* The same arguments as a tuple and a dict. */
std::string call_tuple(TalObject *func, int npos, int nkw) {
    Ref args(TalTuple_New(npos));
    for (int i = 0; i < npos; i++) {
        TalTuple_SET_ITEM(args.get(), i, TalLong_FromLong(i + 1));
    }
    // A null dict stands for no keywords, matching the null names in call_vector.
    Ref kwargs(nkw ? TalDict_New() : nullptr);
    for (int i = 0; i < nkw; i++) {
        Ref key(TalUnicode_FromFormat("k%d", i)), value(TalLong_FromLong(10 + i));
        // The dict holds references of its own, so key and value may go at the end of each round.
        TalDict_SetItem(kwargs, key, value);
    }
    Ref r(TalObject_Call(func, args, kwargs));
    return r ? Repr(r) : TakeError();
}

// One call and the text it gives, either the repr of the result or the error. There is a single
// expected text because both entry points must agree on it.
struct ConventionCase {
    int which;
    int npos, nkw;
    const char *expected;
};

// Each convention gets calls it accepts and, where it has limits, calls it refuses. For {FAST_KW,
// 1, 2} the tuple call starts from the dict {'k0': 10, 'k1': 11}, yet the function must still see
// the names ('k0', 'k1') and the values (10, 11). {O, 1, 1} has the right positional count and
// fails on the keyword alone.
const ConventionCase kConventionCases[] = {
    {VARARGS, 2, 0, "('self', (1, 2))"},
    {VARARGS, 0, 1, "TypeError: f() takes no keyword arguments"},
    {VARARGS_KW, 2, 0, "('self', (1, 2), None)"},
    {VARARGS_KW, 1, 2, "('self', (1,), {'k0': 10, 'k1': 11})"},
    {NOARGS, 0, 0, "'self'"},
    {NOARGS, 2, 0, "TypeError: f() takes no arguments (2 given)"},
    {NOARGS, 0, 1, "TypeError: f() takes no keyword arguments"},
    {O, 1, 0, "('self', 1)"},
    {O, 0, 0, "TypeError: f() takes exactly one argument (0 given)"},
    {O, 2, 0, "TypeError: f() takes exactly one argument (2 given)"},
    {O, 1, 1, "TypeError: f() takes no keyword arguments"},
    {FAST, 3, 0, "('self', (1, 2, 3))"},
    {FAST, 0, 0, "('self', ())"},
    {FAST, 1, 1, "TypeError: f() takes no keyword arguments"},
    {FAST_KW, 2, 0, "('self', (1, 2), None, ())"},
    {FAST_KW, 1, 2, "('self', (1,), ('k0', 'k1'), (10, 11))"},
    {METHOD, 2, 1, "('self', <class 'int'>, (1, 2), ('k0',))"},
};

// Runs each row through both entry points on the same function object, so a difference between the
// two paths shows up as one failing line.
TEST(CallConventions, FastCallAndTupleCallAgree) {
    Ref self(TalUnicode_FromString("self"));
    for (const ConventionCase &c : kConventionCases) {
        Ref func(make(c.which, self));
        ASSERT_TRUE(func) << TakeError();
        EXPECT_EQ(call_vector(func, c.npos, c.nkw), c.expected) << "vectorcall, convention " << c.which;
        EXPECT_EQ(call_tuple(func, c.npos, c.nkw), c.expected) << "tuple call, convention " << c.which;
        // Neither a good call nor a reported error may leave an exception behind for the next row.
        EXPECT_EQ(TalErr_Occurred(), nullptr);
    }
}

// The function receives a null self, which or_none reports as None, while TalCFunction_GetSelf
// hands back the null itself.
TEST(CallConventions, StaticFunctionGetsNoSelf) {
    Ref func(make(FAST, nullptr));
    EXPECT_EQ(call_vector(func, 1, 0), "(None, (1,))");
    EXPECT_EQ(TalCFunction_GetSelf(func), nullptr);
}

// The flags are checked when the function object is made, so a bad definition fails here and not
// at its first call. METH_METHOD without METH_KEYWORDS is among the refused ones, and so is a
// definition with no flags.
TEST(CallConventions, BadFlagCombinationsAreRefused) {
    static TalMethodDef bad[] = {
        {"g", FN(f_o), METH_O | METH_NOARGS, nullptr},
        {"g", FN(f_o), METH_O | METH_KEYWORDS, nullptr},
        {"g", FN(f_fast), METH_METHOD | METH_FASTCALL, nullptr},
        {"g", FN(f_o), 0, nullptr},
    };
    for (TalMethodDef &ml : bad) {
        EXPECT_EQ(TalCFunction_New(&ml, nullptr), nullptr);
        EXPECT_EQ(TakeError(), "SystemError: g() method: bad call flags") << ml.ml_flags;
    }
    // The flag and the class belong together: first the flag comes without a class, then a class
    // without the flag.
    EXPECT_EQ(TalCMethod_New(&defs[METHOD], nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(TakeError(), "SystemError: attempting to create TalCMethod with a METH_METHOD flag but no class");
    EXPECT_EQ(TalCMethod_New(&defs[FAST], nullptr, nullptr, &TalLong_Type), nullptr);
    EXPECT_EQ(TakeError(), "SystemError: attempting to create TalCFunction with class but no METH_METHOD flag");
}

// After a native function returns, a null result has to come with an error and a real result
// without one. Either mismatch turns into a SystemError that names the function.
TEST(CallConventions, BrokenResultsBecomeSystemErrors) {
    static TalMethodDef broken[] = {
        {"nothing", FN(f_null_without_error), METH_NOARGS, nullptr},
        {"stray", FN(f_result_with_error), METH_NOARGS, nullptr},
    };
    Ref nothing(TalCFunction_New(&broken[0], nullptr));
    EXPECT_EQ(TalObject_CallNoArgs(nothing), nullptr);
    EXPECT_EQ(TakeError(), "SystemError: <built-in function nothing> returned NULL without setting an exception");
    Ref stray(TalCFunction_New(&broken[1], nullptr));
    // The returned None is not passed on, and the error reported is the SystemError, not the stray
    // ValueError.
    EXPECT_EQ(TalObject_CallNoArgs(stray), nullptr);
    EXPECT_EQ(TakeError(), "SystemError: <built-in function stray> returned a result with an exception set");
}

TEST(CallConventions, NotCallable) {
    Ref five(TalLong_FromLong(5));
    EXPECT_EQ(TalObject_CallNoArgs(five), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: 'int' object is not callable");
    Ref args(TalTuple_New(0));
    // The tuple-and-dict path must give the same message as the call without arguments.
    EXPECT_EQ(TalObject_Call(five, args, nullptr), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: 'int' object is not callable");
}

/* ---- function attributes ------------------------------------------------ */

TalObject *attr(TalObject *o, const char *name) { return TalObject_GetAttrString(o, name); }

// A signature is split off only if the doc starts with the function's own name and a parenthesis,
// and the closing one is followed directly by a line of two dashes and an empty line. A first
// parameter marked with $ is dropped, so "f($self, /)" gives "()". Otherwise the whole text stays
// as the doc and the signature is None, as with g(x) or an extra newline before the dashes.
TEST(NativeFunction, DocAndTextSignature) {
    struct Case {
        const char *name, *doc, *expected_doc, *expected_signature;
    } const cases[] = {
        {"f", nullptr, "None", "None"},
        {"f", "", "''", "None"},
        {"f", "Plain text.", "'Plain text.'", "None"},
        {"f", "f($module, /, sig)\n--\n\nDoes it.", "'Does it.'", "'(sig)'"},
        {"f", "f($module, a, b, /)\n--\n\n", "None", "'(a, b, /)'"},
        {"f", "f($self, /)\n--\n\nNo args.", "'No args.'", "'()'"},
        {"f", "f(module, s='x',\n        b=1)\n--\n\n\nText.", "'\\nText.'", "\"(module, s='x',\\n        b=1)\""},
        {"f", "f($module, /, boo)\n\n--\n\nNot a signature.", "'f($module, /, boo)\\n\\n--\\n\\nNot a signature.'",
         "None"},
        {"f", "g(x)\n--\n\nOther name.", "'g(x)\\n--\\n\\nOther name.'", "None"},
    };
    for (const Case &c : cases) {
        // Declared before func and therefore destroyed after it, so the definition outlasts the
        // function object made from it.
        TalMethodDef ml = {c.name, FN(f_noargs), METH_NOARGS, c.doc};
        Ref func(TalCFunction_New(&ml, nullptr));
        Ref doc(attr(func, "__doc__")), sig(attr(func, "__text_signature__"));
        EXPECT_EQ(Repr(doc), c.expected_doc) << (c.doc ? c.doc : "(null)");
        EXPECT_EQ(Repr(sig), c.expected_signature) << (c.doc ? c.doc : "(null)");
    }
}

// One definition is bound to a module, to an instance and to a type, as self decides the qualified
// name. A module adds nothing, whereas the number 7 and the type int both give "int.meth".
TEST(NativeFunction, NamesReprAndSelf) {
    Ref module(TalModule_New("mod"));
    Ref number(TalLong_FromLong(7));
    TalMethodDef ml = {"meth", FN(f_noargs), METH_NOARGS, nullptr};
    Ref func(TalCFunction_NewEx(&ml, module, nullptr));
    Ref method(TalCFunction_New(&ml, number));
    Ref type_method(TalCFunction_New(&ml, (TalObject *)&TalLong_Type));

    EXPECT_EQ(Repr(Ref(attr(func, "__name__"))), "'meth'");
    EXPECT_EQ(Repr(Ref(attr(func, "__qualname__"))), "'meth'");
    EXPECT_EQ(Repr(Ref(attr(method, "__qualname__"))), "'int.meth'");
    EXPECT_EQ(Repr(Ref(attr(type_method, "__qualname__"))), "'int.meth'");
    EXPECT_EQ(Ref(attr(func, "__self__")).get(), module.get());
    EXPECT_EQ(Repr(func), "<built-in function meth>");
    std::string method_repr = Repr(method);
    // rfind with start position 0 is a prefix test; the rest of the repr is an address that
    // changes from run to run.
    EXPECT_EQ(method_repr.rfind("<built-in method meth of int object at 0x", 0), 0u) << method_repr;
}

// Each make call creates a separate object, so fa1 and fa2 are equal only because self and the
// native function match. fb differs in self, other in the function.
TEST(NativeFunction, EqualityAndHashFollowSelfAndFunction) {
    Ref a(TalUnicode_FromString("a")), b(TalUnicode_FromString("b"));
    Ref fa1(make(O, a)), fa2(make(O, a)), fb(make(O, b)), other(make(NOARGS, a));
    EXPECT_EQ(TalObject_RichCompareBool(fa1, fa2, Tal_EQ), 1);
    EXPECT_EQ(TalObject_Hash(fa1), TalObject_Hash(fa2));
    EXPECT_EQ(TalObject_RichCompareBool(fa1, fb, Tal_EQ), 0);
    EXPECT_EQ(TalObject_RichCompareBool(fa1, other, Tal_NE), 1);
}

/* ---- bound methods ---------------------------------------------------- */

TEST(BoundMethod, PrependsSelfWithAndWithoutScratchSlot) {
    // The function has no self of its own, so the bound object shows up as the first positional
    // argument and not in the self place.
    Ref func(make(FAST_KW, nullptr));
    Ref obj(TalUnicode_FromString("obj"));
    Ref method(TalMethod_New(func, obj));
    // call_vector also checks that the scratch slot is restored, which matters here because a
    // bound method can put its object there instead of copying the arguments.
    EXPECT_EQ(call_vector(method, 1, 1), "(None, ('obj', 1), ('k0',), (10,))");
    EXPECT_EQ(call_tuple(method, 2, 0), "(None, ('obj', 1, 2), None, ())");
    Ref one(TalLong_FromLong(1));
    // The array holds a single element and the count carries no flag, so nothing in front of it
    // may be written; obj has to be prepended some other way.
    TalObject *args[] = {one};
    Ref r(TalObject_Vectorcall(method, args, 1, nullptr));  // no scratch slot
    EXPECT_EQ(Repr(r), "(None, ('obj', 1), None, ())");
    Ref none_args(TalObject_CallNoArgs(method));
    EXPECT_EQ(Repr(none_args), "(None, ('obj',), None, ())");

    // These two accessors return borrowed pointers, whereas the attribute lookup below gives a new
    // reference that needs a Ref.
    EXPECT_EQ(TalMethod_Function(method), func.get());
    EXPECT_EQ(TalMethod_Self(method), obj.get());
    EXPECT_EQ(Ref(attr(method, "__func__")).get(), func.get());
    EXPECT_EQ(Repr(method), "<bound method f of 'obj'>");
    // A second method over the same function and object is another object, but it must be equal
    // and have the same hash.
    Ref same(TalMethod_New(func, obj));
    EXPECT_EQ(TalObject_RichCompareBool(method, same, Tal_EQ), 1);
    EXPECT_EQ(TalObject_Hash(method), TalObject_Hash(same));
}

TEST(BoundMethod, InstanceMethodBindsOnAccess) {
    Ref func(make(FAST, nullptr));
    Ref im(TalInstanceMethod_New(func));
    Ref obj(TalUnicode_FromString("obj"));
    // The slot is called directly, to try access through a class and through an instance without
    // building a class.
    descrgetfunc get = Tal_TYPE(im)->tp_descr_get;
    ASSERT_NE(get, nullptr);
    // A null instance means access through the class, which gives back the plain function.
    Ref unbound(get(im, nullptr, (TalObject *)&TalUnicode_Type));
    EXPECT_EQ(unbound.get(), func.get());
    Ref bound(get(im, obj, (TalObject *)&TalUnicode_Type));
    ASSERT_TRUE(TalMethod_Check(bound));
    EXPECT_EQ(call_vector(bound, 1, 0), "(None, ('obj', 1))");
    // Calling the wrapper itself binds nothing: the arguments arrive unchanged.
    EXPECT_EQ(call_tuple(im, 1, 0), "(None, (1,))");
}

/* ---- convenience calls ----------------------------------------------------- */

class CallHelpers : public ::testing::Test {
protected:
    // Runs before each test, so every one gets a new module and function. The function reports
    // self, positionals, keyword names and keyword values, hence the four parts in each expected
    // text.
    void SetUp() override {
        module_.reset(TalModule_New("helpers"));
        func_.reset(make(FAST_KW, nullptr));
        // The same function is reachable directly and as attribute f of the module, so calls by
        // object and by name can be compared.
        TalObject_SetAttrString(module_, "f", func_);
    }
    Ref module_, func_;
};

// A format that builds a tuple supplies the whole argument list, and a single value is wrapped
// into one. That is why "i" and "(i)" both give (5,), while a null format and "()" give no
// arguments.
TEST_F(CallHelpers, FormatBuildsArguments) {
    EXPECT_EQ(Repr(Ref(TalObject_CallFunction(func_, "(ii)", 1, 2))), "(None, (1, 2), None, ())");
    EXPECT_EQ(Repr(Ref(TalObject_CallFunction(func_, "i", 5))), "(None, (5,), None, ())");
    EXPECT_EQ(Repr(Ref(TalObject_CallFunction(func_, "(i)", 5))), "(None, (5,), None, ())");
    EXPECT_EQ(Repr(Ref(TalObject_CallFunction(func_, nullptr))), "(None, (), None, ())");
    EXPECT_EQ(Repr(Ref(TalObject_CallMethod(module_, "f", "si", "a", 3))), "(None, ('a', 3), None, ())");
    Ref name(TalUnicode_FromString("f"));
    EXPECT_EQ(Repr(Ref(_TalObject_CallMethod(module_, name, "()"))), "(None, (), None, ())");
    // The attribute lookup fails before any argument is built, and its error is the one reported.
    EXPECT_EQ(TalObject_CallMethod(module_, "missing", nullptr), nullptr);
    EXPECT_EQ(TakeError(), "AttributeError: module 'helpers' has no attribute 'missing'");
}

TEST_F(CallHelpers, ObjectArgumentLists) {
    Ref one(TalLong_FromLong(1)), two(TalLong_FromLong(2));
    Ref name(TalUnicode_FromString("f"));
    // The list ends at the null pointer. Variable arguments are not converted, so get() is needed
    // to pass a plain pointer instead of a Ref object.
    EXPECT_EQ(Repr(Ref(TalObject_CallFunctionObjArgs(func_, one.get(), two.get(), nullptr))),
              "(None, (1, 2), None, ())");
    EXPECT_EQ(Repr(Ref(TalObject_CallMethodObjArgs(module_, name, one.get(), nullptr))), "(None, (1,), None, ())");
    EXPECT_EQ(Repr(Ref(TalObject_CallMethodNoArgs(module_, name))), "(None, (), None, ())");
    EXPECT_EQ(Repr(Ref(TalObject_CallMethodOneArg(module_, name, two))), "(None, (2,), None, ())");
    EXPECT_EQ(Repr(Ref(TalObject_CallOneArg(func_, two))), "(None, (2,), None, ())");
    TalObject *args[] = {one, two};
    EXPECT_EQ(Repr(Ref(_TalObject_FastCall(func_, args, 2))), "(None, (1, 2), None, ())");
}

TEST_F(CallHelpers, DictAndKeywordForms) {
    Ref kwargs(TalDict_New());
    Ref v(TalLong_FromLong(9));
    TalDict_SetItemString(kwargs, "x", v);
    Ref one(TalLong_FromLong(1));
    TalObject *args[] = {one};
    // The dict is split into names and values: the key goes into the names tuple and the 9 behind
    // the positional 1.
    EXPECT_EQ(Repr(Ref(TalObject_VectorcallDict(func_, args, 1, kwargs))), "(None, (1,), ('x',), (9,))");
    Ref tuple(TalTuple_Pack(1, one.get()));
    EXPECT_EQ(Repr(Ref(TalVectorcall_Call(func_, tuple, kwargs))), "(None, (1,), ('x',), (9,))");
    // The temporary Ref lives until the end of this statement, and the tuple keeps its own
    // reference to the string.
    Ref kwnames(TalTuple_Pack(1, Ref(TalUnicode_FromString("y")).get()));
    TalObject *values[] = {v};
    // This goes the other way, pairing an array of values with a tuple of names to form a dict.
    EXPECT_EQ(Repr(Ref(_TalStack_AsDict(values, kwnames))), "{'y': 9}");

    Ref bad(TalDict_New());
    // The key is the integer 1; a dict can hold it, but a call must refuse it as a keyword.
    TalDict_SetItem(bad, one, v);
    EXPECT_EQ(TalObject_Call(func_, tuple, bad), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: keywords must be strings");
}

// Here the method comes from the type of the text, so the text has to reach it as the receiver. In
// the tests above, f is an attribute of a module, and the module must not appear among the
// arguments.
TEST_F(CallHelpers, MethodDescriptorIsCalledUnbound) {
    Ref text(TalUnicode_FromString("abc"));
    Ref name(TalUnicode_FromString("upper"));
    EXPECT_EQ(Repr(Ref(TalObject_CallMethodNoArgs(text, name))), "'ABC'");
}

}  // namespace
