/* _stableprobe unit long: integer conversions and their self-tests. Level 4:
   None and counts through the runtime's calls, an object's type through the
   function Tal_TYPE. */
#define TAL_STABLE_INTERFACE 4
#include "stableprobe.h"

#include <climits>
#include <cstring>

namespace {

// Converts int objects to C integers, doubles and pointers and back, and tests those conversions
// from C. The wrappers, many of them stamped out by two macros, pass their argument through
// nullable, call one converter and rebuild an object from the C value. The self-tests are
// templates over LongApi and LongLongApi, so the same steps run for both widths, and they report
// through fail or refused. Both halves rest on one rule: -1 means failure only while an exception
// is pending, so no stale exception may be left behind. The bit here serves tallong_check.
constexpr unsigned long INT_SUBCLASS_FLAG = 1UL << 24;

/* A failed self-test check: AssertionError "<test>: <message>". */
TalObject *fail(const char *test, const char *message) {
    // The null result lets a caller set the error and leave in one statement. An exception already
    // pending is replaced by this one.
    TalErr_Format(TalExc_AssertionError, "%s: %s", test, message);
    return nullptr;
}

/* Integer conversion result: -1 (all bits set) with an exception is null. */
template <typename T> bool conversion_failed(T value) { return value == (T)-1 && TalErr_Occurred(); }

// The auto variable keeps the converter's own return type, so the failure test compares with -1 in
// that type. An int object of -1 through TalLong_AsLong gives -1 with no exception and comes back
// as -1, not as a failure. The make function has to accept the converter's type without losing
// bits.
#define CONVERSION(name, convert, make) \
    TalObject *name(TalObject *, TalObject *obj) { \
        auto value = convert(nullable(obj)); \
        if (conversion_failed(value)) return nullptr; \
        return make(value); \
    }

// Each row pairs a converter with a constructor wide enough for its result. tallong_aspid reads an
// int, which widens to long on the way back.
CONVERSION(tallong_aslong, TalLong_AsLong, TalLong_FromLong)
CONVERSION(tallong_asunsignedlong, TalLong_AsUnsignedLong, TalLong_FromUnsignedLong)
CONVERSION(tallong_asunsignedlongmask, TalLong_AsUnsignedLongMask, TalLong_FromUnsignedLong)
CONVERSION(tallong_aslonglong, TalLong_AsLongLong, TalLong_FromLongLong)
CONVERSION(tallong_asunsignedlonglong, TalLong_AsUnsignedLongLong, TalLong_FromUnsignedLongLong)
CONVERSION(tallong_asunsignedlonglongmask, TalLong_AsUnsignedLongLongMask, TalLong_FromUnsignedLongLong)
CONVERSION(tallong_as_ssize_t, TalLong_AsSsize_t, TalLong_FromSsize_t)
CONVERSION(tallong_as_size_t, TalLong_AsSize_t, TalLong_FromSize_t)
CONVERSION(tallong_aspid, TalLong_AsInt, TalLong_FromLong)

TalObject *as_int(TalObject *, TalObject *obj) {
    // An exception left over from earlier would make a valid -1 look like a failed conversion, so
    // the process ends here if one is pending.
    STABLEPROBE_ASSERT(!TalErr_Occurred());
    int value = TalLong_AsInt(nullable(obj));
    if (conversion_failed(value)) return nullptr;
    return TalLong_FromLong(value);
}

/* The fixed-width converters report through a status and an output. */
#define FIXED_WIDTH(name, type, convert, make) \
    TalObject *name(TalObject *, TalObject *obj) { \
        type value; \
        if (convert(nullable(obj), &value) < 0) { \
            return nullptr; \
        } \
        return make(value); \
    }

// Failure shows in the status, so a value with all bits set, such as 4294967295 for uint32_t,
// needs no look at the pending exception. The output variable starts unset and is read only after
// the status has shown success.
FIXED_WIDTH(tallong_asint32, int32_t, TalLong_AsInt32, TalLong_FromInt32)
FIXED_WIDTH(tallong_asuint32, uint32_t, TalLong_AsUInt32, TalLong_FromUInt32)
FIXED_WIDTH(tallong_asint64, int64_t, TalLong_AsInt64, TalLong_FromInt64)
FIXED_WIDTH(tallong_asuint64, uint64_t, TalLong_AsUInt64, TalLong_FromUInt64)

TalObject *tallong_check(TalObject *, TalObject *obj) {
    obj = nullable(obj);
    // The type is read through the pointer on the next line, so null must leave here with the
    // SystemError that refuse_null sets.
    if (refuse_null(obj)) return nullptr;
    // The masked bit is 16777216 when set; the comparison makes it 1.
    return flag_result((TalType_GetFlags(Tal_TYPE(obj)) & INT_SUBCLASS_FLAG) != 0);
}

TalObject *tallong_checkexact(TalObject *, TalObject *obj) {
    obj = nullable(obj);
    if (refuse_null(obj)) return nullptr;
    // An identity test on the type object: an instance of a subclass of int can pass tallong_check
    // and still give 0 here.
    return flag_result(Tal_TYPE(obj) == &TalLong_Type);
}

TalObject *tallong_fromdouble(TalObject *, TalObject *arg) {
    double value;
    // An object that cannot be read as a double ends here, with the parser's exception set.
    if (!TalArg_Parse(arg, "d", &value)) return nullptr;
    return TalLong_FromDouble(value);
}

TalObject *tallong_fromstring(TalObject *, TalObject *args) {
    const char *text;
    Tal_ssize_t size;
    int base;
    if (!TalArg_ParseTuple(args, "z#i", &text, &size, &base)) return nullptr;
    // Preset to a marker, so an end pointer the call failed to set would show up as a senseless
    // count below.
    char *end = static_cast<char *>(UNINITIALIZED_PTR);
    TalObject *number = TalLong_FromString(text, &end, base);
    if (number == nullptr) return nullptr;
    // N hands the reference in number over to the tuple, so there is no release here. The second
    // item is how many characters were used: "FF" in base 16 gives (255, 2).
    return Tal_BuildValue("Nn", number, (Tal_ssize_t)(end - text));
}

// The object's own address becomes the int; no reference is taken, so the number does not keep the
// object alive. None gives the null address, 0.
TalObject *tallong_fromvoidptr(TalObject *, TalObject *obj) { return TalLong_FromVoidPtr(nullable(obj)); }

// A result of -1.0 is an error only if an exception is pending; double_result makes that
// distinction.
TalObject *tallong_asdouble(TalObject *, TalObject *obj) { return double_result(TalLong_AsDouble(nullable(obj))); }

/* For tests only: the number must be the address of a live object, as
   tallong_fromvoidptr gave it. */
TalObject *tallong_asvoidptr(TalObject *, TalObject *obj) {
    void *address = TalLong_AsVoidPtr(nullable(obj));
    // The caller must receive an owned reference, and taking it writes to the object's count,
    // which is why the address has to belong to a live object.
    if (address != nullptr) return Tal_NewRef(static_cast<TalObject *>(address));
    // A null address has two meanings: the number 0, answered with None below, or a failed
    // conversion, which only the pending exception reveals.
    if (TalErr_Occurred()) return nullptr;
    return Tal_NewRef(Tal_None);
}

// T cannot be deduced from the arguments, so callers name it. It must agree with the format,
// because Tal_BuildValue reads its variable arguments by the format alone: l for long, L for long
// long, then i for the overflow flag.
template <typename T, typename Convert>
TalObject *with_overflow(TalObject *obj, Convert convert, const char *format) {
    // If the converter left the flag unwritten, this marker would appear in the returned tuple.
    int overflow = UNINITIALIZED_NUMBER;
    T value = convert(nullable(obj), &overflow);
    if (value == -1 && TalErr_Occurred()) {
        // Going out of range and raising are separate outcomes: a conversion that raised must have
        // left the flag at 0, or the process ends.
        STABLEPROBE_ASSERT(overflow == 0);
        return nullptr;
    }
    // A number too large for T arrives here as -1 with flag 1 and no exception, so Talvo code sees
    // (-1, 1). A real -1 gives (-1, 0).
    return Tal_BuildValue(format, value, overflow);
}

TalObject *tallong_aslongandoverflow(TalObject *, TalObject *obj) {
    return with_overflow<long>(obj, TalLong_AsLongAndOverflow, "li");
}

TalObject *tallong_aslonglongandoverflow(TalObject *, TalObject *obj) {
    return with_overflow<long long>(obj, TalLong_AsLongLongAndOverflow, "Li");
}

/* The conversion self-tests, over long or long long. */
struct LongApi {
    using Signed = long;
    using Unsigned = unsigned long;
    // The templates below reach these functions through Api::, so the names and signatures here
    // must match those of LongLongApi.
    static TalObject *from_unsigned(Unsigned v) { return TalLong_FromUnsignedLong(v); }
    static Unsigned as_unsigned(TalObject *o) { return TalLong_AsUnsignedLong(o); }
    static TalObject *from_signed(Signed v) { return TalLong_FromLong(v); }
    static Signed as_signed(TalObject *o) { return TalLong_AsLong(o); }
    static Signed with_overflow(TalObject *o, int *overflow) { return TalLong_AsLongAndOverflow(o, overflow); }
    // The exact ends of the range. and_overflow converts them as they are, expecting success, and
    // also steps one beyond them, expecting the overflow flag.
    static constexpr Signed max = LONG_MAX, min = LONG_MIN;
    static constexpr const char *max_text = "expected return value LONG_MAX";
    static constexpr const char *min_text = "expected return value LONG_MIN";
};

// The long long twin of LongApi, member for member. The two cover different widths on platforms
// where long has 32 bits.
struct LongLongApi {
    using Signed = long long;
    using Unsigned = unsigned long long;
    static TalObject *from_unsigned(Unsigned v) { return TalLong_FromUnsignedLongLong(v); }
    static Unsigned as_unsigned(TalObject *o) { return TalLong_AsUnsignedLongLong(o); }
    static TalObject *from_signed(Signed v) { return TalLong_FromLongLong(v); }
    static Signed as_signed(TalObject *o) { return TalLong_AsLongLong(o); }
    static Signed with_overflow(TalObject *o, int *overflow) { return TalLong_AsLongLongAndOverflow(o, overflow); }
    static constexpr Signed max = LLONG_MAX, min = LLONG_MIN;
    static constexpr const char *max_text = "expected return value LLONG_MAX";
    static constexpr const char *min_text = "expected return value LLONG_MIN";
};

/* The converter must fail with the given exception class, which is cleared;
   otherwise the self-test fails with the matching message. */
template <typename T>
bool refused(const char *test, T value, TalObject *expected, const char *silent, const char *other) {
    // The converter has already run, while the arguments were evaluated, and left its exception
    // pending for this test. Both halves matter: (T)-1 is the largest value of an unsigned T and
    // may be a valid result.
    if (!(value == (T)-1 && TalErr_Occurred())) {
        fail(test, silent);
        // False leaves with the AssertionError set, so callers just return null.
        return false;
    }
    if (!TalErr_ExceptionMatches(expected)) {
        fail(test, other);
        return false;
    }
    // The expected exception must go before the next conversion, otherwise a valid -1 there would
    // be taken for a failure.
    TalErr_Clear();
    return true;
}
// Sends values next to powers of two, and their negatives, through an int object and back, first
// unsigned and then signed. It gives 65 bases with six values each. False means an exception is
// set.
template <typename Api> bool round_trips(const char *test) {
    using U = typename Api::Unsigned;
    using S = typename Api::Signed;
    U base = 1;
    for (int i = 0; i <= 64; i++, base <<= 1) {
        // The last pass uses base 0, for the values -1, 0 and 1. A 64-bit base has already been
        // shifted out to 0 by now; the assignment makes it so for a wider type too.
        if (i == 64) base = 0;
        for (int j = 0; j < 6; j++) {
            // The first three values of j give base-1, base and base+1; the last three do the same
            // around -base. With base 8 that is 7, 8, 9, then -9, -8, -7, wrapped modulo the width
            // of U. Unsigned arithmetic makes the wrap well defined.
            U u = (j < 3 ? base : (U)0 - base) + (U)(j % 3) - 1;
            TalObject *p = Api::from_unsigned(u);
            // fail returns null, so this comparison is false, the bool this function needs.
            if (p == nullptr) return fail(test, "unsigned unexpected null result") != nullptr;
            U back = Api::as_unsigned(p);
            // Released before the checks, so the failure returns below leak nothing.
            Tal_DECREF(p);
            // All bits set is one of the values tried (base 1 with j 4), so the exception has to
            // be looked at as well.
            if (back == (U)-1 && TalErr_Occurred()) return fail(test, "unsigned unexpected -1 result") != nullptr;
            if (back != u) return fail(test, "unsigned output != input") != nullptr;
            // The same bits are now read as signed: the upper half of the unsigned range becomes
            // negative, and all bits set becomes -1.
            p = Api::from_signed((S)u);
            if (p == nullptr) return fail(test, "signed unexpected null result") != nullptr;
            S sback = Api::as_signed(p);
            Tal_DECREF(p);
            if (sback == -1 && TalErr_Occurred()) return fail(test, "signed unexpected -1 result") != nullptr;
            if (sback != (S)u) return fail(test, "signed output != input") != nullptr;
        }
    }
    return true;
}

/* Owned references released on every path. */
struct Ref {
    // May be null when the call that made it failed; the destructor's X form allows for that, so a
    // Ref can be built before the result is checked.
    TalObject *obj;
    explicit Ref(TalObject *o) : obj(o) {}
    // A copy would release the same reference a second time.
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Tal_XDECREF(obj); }
};

// After the round trips, checks that values just outside the 64-bit ranges raise OverflowError and
// that None raises TypeError. The numbers are made with the runtime's own arithmetic, since no C
// integer of the tested type can hold them.
template <typename Api> TalObject *long_api(const char *test) {
    if (!round_trips<Api>(test)) return nullptr;
    Ref one(TalLong_FromLong(1));
    if (one.obj == nullptr) return fail(test, "unexpected NULL from TalLong_FromLong");
    {
        // Kept in an inner block, so -1 is released early and the name x is free for the shifted
        // number below.
        Ref x(TalNumber_Negative(one.obj));
        if (x.obj == nullptr) return fail(test, "unexpected NULL from TalNumber_Negative");
        if (!refused(test, Api::as_unsigned(x.obj), TalExc_OverflowError,
                     "TalLong_AsUnsignedXXX(-1) didn't complain",
                     "TalLong_AsUnsignedXXX(-1) raised something other than OverflowError"))
            return nullptr;
    }
    Ref y(TalLong_FromLong(64));
    if (y.obj == nullptr) return fail(test, "unexpected NULL from TalLong_FromLong");
    // 1 shifted left by 64 is 18446744073709551616, one more than the largest 64-bit unsigned
    // value.
    Ref x(TalNumber_Lshift(one.obj, y.obj));
    if (x.obj == nullptr) return fail(test, "unexpected NULL from TalNumber_Lshift");
    if (!refused(test, Api::as_unsigned(x.obj), TalExc_OverflowError,
                 "TalLong_AsUnsignedXXX(2**NBITS) didn't complain",
                 "TalLong_AsUnsignedXXX(2**NBITS) raised something other than OverflowError"))
        return nullptr;
    // Halving gives 2**63, 9223372036854775808, one more than the largest 64-bit signed value.
    Ref half(TalNumber_Rshift(x.obj, one.obj));
    if (half.obj == nullptr) return fail(test, "unexpected NULL from TalNumber_Rshift");
    if (!refused(test, Api::as_signed(half.obj), TalExc_OverflowError,
                 "TalLong_AsXXX(2**(NBITS-1)) didn't complain",
                 "TalLong_AsXXX(2**(NBITS-1)) raised something other than OverflowError"))
        return nullptr;
    Ref negative(TalNumber_Negative(half.obj));
    if (negative.obj == nullptr) return fail(test, "unexpected NULL from TalNumber_Negative");
    // -2**63 still fits a signed 64-bit type, so one more is taken off to reach the first value
    // that does not.
    Ref below(TalNumber_Subtract(negative.obj, one.obj));
    if (below.obj == nullptr) return fail(test, "unexpected NULL from TalNumber_Subtract");
    if (!refused(test, Api::as_signed(below.obj), TalExc_OverflowError,
                 "TalLong_AsXXX(-2**(NBITS-1)-1) didn't complain",
                 "TalLong_AsXXX(-2**(NBITS-1)-1) raised something other than OverflowError"))
        return nullptr;
    // None is passed as the object it is, not through nullable, so the converter must complain
    // about its type rather than about a null pointer.
    if (!refused(test, Api::as_signed(Tal_None), TalExc_TypeError, "TalLong_AsXXX(None) didn't complain",
                 "TalLong_AsXXX(None) raised something other than TypeError"))
        return nullptr;
    if (!refused(test, Api::as_unsigned(Tal_None), TalExc_TypeError, "TalLong_AsXXX(None) didn't complain",
                 "TalLong_AsXXX(None) raised something other than TypeError"))
        return nullptr;
    return Tal_NewRef(Tal_None);
}

// There is no end pointer, so the whole text must be a number. The caller owns the result, or gets
// null with an exception set.
TalObject *from_hex(const char *text) { return TalLong_FromString(text, nullptr, 16); }

// Runs eight conversions through the overflow variant. Steps 1 to 4 are out of range and expect -1
// with a flag of 1 or -1 and no exception; steps 5 to 8 fit and expect the value itself with flag
// 0.
template <typename Api> TalObject *and_overflow(const char *test) {
    using S = typename Api::Signed;
    // The step owns number until it is released after the conversion. value_text stays null in the
    // first four steps, which use a fixed message instead.
    struct Step {
        TalObject *number;
        S value;
        int flag;
        const char *value_text, *flag_text;
    };
    // Steps one past a limit with runtime arithmetic, because adding 1 to the maximum in C would
    // overflow the signed type. The two Refs release their numbers once the result has been made.
    auto make_beyond = [](S limit, bool above) -> TalObject * {
        Ref edge(Api::from_signed(limit));
        Ref one(TalLong_FromLong(1));
        if (edge.obj == nullptr || one.obj == nullptr) return nullptr;
        return above ? TalNumber_Add(edge.obj, one.obj) : TalNumber_Subtract(edge.obj, one.obj);
    };
    for (int step = 1; step <= 8; step++) {
        Step s{};
        switch (step) {
        case 1:
            // More hex digits than the 16 that fill 64 bits, so this is far out of range for
            // either type, unlike step 2, which is just one beyond.
            s = {from_hex("FFFFFFFFFFFFFFFFFFFFFFFF"), -1, 1, nullptr, "overflow was not set to 1"};
            break;
        case 2:
            s = {make_beyond(Api::max, true), -1, 1, nullptr, "overflow was not set to 1"};
            break;
        case 3:
            s = {from_hex("-FFFFFFFFFFFFFFFFFFFFFFFF"), -1, -1, nullptr, "overflow was not set to -1"};
            break;
        case 4:
            s = {make_beyond(Api::min, false), -1, -1, nullptr, "overflow was not set to -1"};
            break;
        case 5:
            s = {from_hex("FF"), 255, 0, "expected return value 0xFF", "overflow was not cleared"};
            break;
        case 6:
            s = {from_hex("-FF"), -255, 0, "expected return value 0xFF", "overflow was set incorrectly"};
            break;
        case 7:
            s = {Api::from_signed(Api::max), Api::max, 0, Api::max_text, "overflow was not cleared"};
            break;
        default:
            s = {Api::from_signed(Api::min), Api::min, 0, Api::min_text, "overflow was not cleared"};
            break;
        }
        // Making the number failed; the runtime's exception is passed on unchanged.
        if (s.number == nullptr) return nullptr;
        // Odd steps start from 1234 and even ones from 0, neither being a value an overflow may
        // report. In steps 5 and 7 the converter therefore has to write the 0 itself.
        int overflow = step % 2 == 1 ? 1234 : 0;
        S value = Api::with_overflow(s.number, &overflow);
        Tal_DECREF(s.number);
        if (step <= 4) {
            if (value != -1) return fail(test, "return value was not set to -1");
            // Overflow must be told by the flag alone; an exception here fails the test and is
            // passed on as it is.
            if (TalErr_Occurred()) return nullptr;
        } else {
            if (value == -1 && TalErr_Occurred()) return nullptr;
            if (value != s.value) return fail(test, s.value_text);
        }
        if (overflow != s.flag) return fail(test, s.flag_text);
    }
    return Tal_NewRef(Tal_None);
}

// The name handed over starts the text of any AssertionError, so it shows which of the tests
// failed.
TalObject *test_long_api(TalObject *, TalObject *) { return long_api<LongApi>("test_long_api"); }

TalObject *test_longlong_api(TalObject *, TalObject *) { return long_api<LongLongApi>("test_longlong_api"); }

TalObject *test_long_and_overflow(TalObject *, TalObject *) {
    return and_overflow<LongApi>("test_long_and_overflow");
}

TalObject *test_long_long_and_overflow(TalObject *, TalObject *) {
    return and_overflow<LongLongApi>("test_long_long_and_overflow");
}

TalObject *test_long_as_size_t(TalObject *, TalObject *) {
    const char *test = "test_long_as_size_t";
    // T is deduced from the converter's result, so the -1 is compared as size_t here and as
    // Tal_ssize_t in the next check.
    if (!refused(test, TalLong_AsSize_t(Tal_None), TalExc_TypeError, "TalLong_AsSize_t(None) didn't complain",
                 "TalLong_AsSize_t(None) raised something other than TypeError"))
        return nullptr;
    if (!refused(test, TalLong_AsSsize_t(Tal_None), TalExc_TypeError, "TalLong_AsSsize_t(None) didn't complain",
                 "TalLong_AsSsize_t(None) raised something other than TypeError"))
        return nullptr;
    return Tal_NewRef(Tal_None);
}

TalObject *test_long_as_double(TalObject *, TalObject *) {
    const char *test = "test_long_as_double";
    double value = TalLong_AsDouble(Tal_None);
    // -1.0 is an ordinary double too, so it counts as a complaint only together with an exception.
    if (!(value == -1.0 && TalErr_Occurred())) return fail(test, "TalLong_AsDouble(None) didn't complain");
    if (!TalErr_ExceptionMatches(TalExc_TypeError)) {
        return fail(test, "TalLong_AsDouble(None) raised something other than TypeError");
    }
    // Without this the method would return None with an exception still pending.
    TalErr_Clear();
    return Tal_NewRef(Tal_None);
}

TalObject *test_long_as_unsigned_long_long_mask(TalObject *, TalObject *) {
    const char *test = "test_long_as_unsigned_long_long_mask";
    // A real null pointer is passed, and SystemError is expected, where None in the other tests
    // has to give TypeError.
    if (!refused(test, TalLong_AsUnsignedLongLongMask(nullptr), TalExc_SystemError,
                 "TalLong_AsUnsignedLongLongMask(NULL) didn't complain",
                 "TalLong_AsUnsignedLongLongMask(NULL) raised something other than SystemError"))
        return nullptr;
    return Tal_NewRef(Tal_None);
}

// as_int is published as TalLong_AsInt; the other rows use the C function's own name.
TalMethodDef methods[] = {
    {"test_long_and_overflow", test_long_and_overflow, METH_NOARGS,
     "test_long_and_overflow($module, /)\n--\n\nTest the TalLong_AsLongAndOverflow API.\n\nGeneral conversion to "
     "TAL_LONG is tested by test_long_api_inner.\nThis test will concentrate on proper handling of overflow."},
    {"test_long_api", test_long_api, METH_NOARGS, "test_long_api($module, /)\n--\n\n"},
    {"test_long_as_double", test_long_as_double, METH_NOARGS, "test_long_as_double($module, /)\n--\n\n"},
    {"test_long_as_size_t", test_long_as_size_t, METH_NOARGS,
     "test_long_as_size_t($module, /)\n--\n\nTest the TalLong_As{Size,Ssize}_t API.\n\nAt present this just tests "
     "that non-integer arguments are handled correctly.\nIt should be extended to test overflow handling."},
    {"test_long_as_unsigned_long_long_mask", test_long_as_unsigned_long_long_mask, METH_NOARGS,
     "test_long_as_unsigned_long_long_mask($module, /)\n--\n\n"},
    {"test_long_long_and_overflow", test_long_long_and_overflow, METH_NOARGS,
     "test_long_long_and_overflow($module, /)\n--\n\nTest the TalLong_AsLongLongAndOverflow API.\n\nGeneral "
     "conversion to long long is tested by test_long_api_inner.\nThis test will concentrate on proper handling of "
     "overflow."},
    {"test_longlong_api", test_longlong_api, METH_NOARGS, "test_longlong_api($module, /)\n--\n\n"},
    {"tallong_check", tallong_check, METH_O, nullptr},
    {"tallong_checkexact", tallong_checkexact, METH_O, nullptr},
    {"tallong_fromdouble", tallong_fromdouble, METH_O, nullptr},
    {"tallong_fromstring", tallong_fromstring, METH_VARARGS, nullptr},
    {"tallong_fromvoidptr", tallong_fromvoidptr, METH_O, nullptr},
    {"TalLong_AsInt", as_int, METH_O, "TalLong_AsInt($module, arg, /)\n--\n\n"},
    {"tallong_aslong", tallong_aslong, METH_O, nullptr},
    {"tallong_aslongandoverflow", tallong_aslongandoverflow, METH_O, nullptr},
    {"tallong_asunsignedlong", tallong_asunsignedlong, METH_O, nullptr},
    {"tallong_asunsignedlongmask", tallong_asunsignedlongmask, METH_O, nullptr},
    {"tallong_aslonglong", tallong_aslonglong, METH_O, nullptr},
    {"tallong_aslonglongandoverflow", tallong_aslonglongandoverflow, METH_O, nullptr},
    {"tallong_asunsignedlonglong", tallong_asunsignedlonglong, METH_O, nullptr},
    {"tallong_asunsignedlonglongmask", tallong_asunsignedlonglongmask, METH_O, nullptr},
    {"tallong_as_ssize_t", tallong_as_ssize_t, METH_O, nullptr},
    {"tallong_as_size_t", tallong_as_size_t, METH_O, nullptr},
    {"tallong_asdouble", tallong_asdouble, METH_O, nullptr},
    {"tallong_asvoidptr", tallong_asvoidptr, METH_O, nullptr},
    {"tallong_aspid", tallong_aspid, METH_O, nullptr},
    {"tallong_asint32", tallong_asint32, METH_O, nullptr},
    {"tallong_asuint32", tallong_asuint32, METH_O, nullptr},
    {"tallong_asint64", tallong_asint64, METH_O, nullptr},
    {"tallong_asuint64", tallong_asuint64, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Each unit has its own table called methods; the unnamed namespace keeps them apart when the
// units are linked together.
int stableprobe_init_long(TalObject *module) { return TalModule_AddFunctions(module, methods) < 0 ? -1 : 0; }
