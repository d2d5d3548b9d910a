/* _stableprobe unit set, with two self-tests of the set functions.
   Level 1: None is the runtime's object, counts change inline, type checks
   read the object's head. */
#define TAL_STABLE_INTERFACE 1
#include "stableprobe.h"

namespace {

// Lets Talvo code call the runtime's set and frozenset functions and ask which of the two kinds an
// object is. The kind checks are worked out here from the object's type, by three small predicates
// and a macro that first turns None into null and refuses it. The other wrappers forward to one
// runtime call, and two self-tests build their own sets and drop them before judging the outcome.
// Predicates must not be given null, as they read the object's type.
bool is_set(TalObject *obj) {
    return Tal_TYPE(obj) == &TalSet_Type || TalType_IsSubtype(Tal_TYPE(obj), &TalSet_Type);
}

// The identity test answers the common case before the subtype test is needed.
bool is_frozenset(TalObject *obj) {
    return Tal_TYPE(obj) == &TalFrozenSet_Type || TalType_IsSubtype(Tal_TYPE(obj), &TalFrozenSet_Type);
}

// Looks at identity alone, so subclasses of either type give false.
bool is_exact_anyset(TalObject *obj) {
    return Tal_TYPE(obj) == &TalSet_Type || Tal_TYPE(obj) == &TalFrozenSet_Type;
}

/* The checks are computed here; their answers follow the status rule. */
#define SET_CHECK(name, test) \
    TalObject *name(TalObject *, TalObject *obj) { \
        obj = nullable(obj); \
        if (refuse_null(obj)) return nullptr; \
        return status_result((test) ? 1 : 0); \
    }

// The second argument is an expression pasted into the wrapper's body, so its obj is the wrapper's
// parameter after the null check.
SET_CHECK(set_check, is_set(obj))
SET_CHECK(set_checkexact, Tal_TYPE(obj) == &TalSet_Type)
SET_CHECK(frozenset_check, is_frozenset(obj))
SET_CHECK(frozenset_checkexact, Tal_TYPE(obj) == &TalFrozenSet_Type)
SET_CHECK(anyset_check, is_exact_anyset(obj) || is_set(obj) || is_frozenset(obj))
SET_CHECK(anyset_checkexact, is_exact_anyset(obj))

/* Absent gives a null iterable; None stays the None object. */
TalObject *set_new(TalObject *, TalObject *args) {
    TalObject *iterable = nullptr;
    // The bar makes the argument optional; when it is absent, iterable keeps the null set above.
    if (!TalArg_ParseTuple(args, "|O", &iterable)) return nullptr;
    return TalSet_New(iterable);
}

TalObject *frozenset_new(TalObject *, TalObject *args) {
    TalObject *iterable = nullptr;
    if (!TalArg_ParseTuple(args, "|O", &iterable)) return nullptr;
    return TalFrozenSet_New(iterable);
}

TalObject *set_size(TalObject *, TalObject *obj) { return size_result(TalSet_Size(nullable(obj))); }

TalObject *set_pop(TalObject *, TalObject *obj) { return TalSet_Pop(nullable(obj)); }

TalObject *set_clear(TalObject *, TalObject *obj) { return status_result(TalSet_Clear(nullable(obj))); }

// Just -1 counts as failure in status_result, so answers such as 0 and 1 from TalSet_Contains come
// back as ints. None as the key is sent as a null pointer, so the None object itself cannot be
// looked up this way.
#define SET_AND_KEY(name, call) \
    TalObject *name(TalObject *, TalObject *args) { \
        TalObject *set, *key; \
        if (!TalArg_ParseTuple(args, "OO", &set, &key)) return nullptr; \
        return status_result(call(nullable(set), nullable(key))); \
    }

SET_AND_KEY(set_contains, TalSet_Contains)
SET_AND_KEY(set_add, TalSet_Add)
SET_AND_KEY(set_discard, TalSet_Discard)

TalObject *test_frozenset_add_in_capi(TalObject *, TalObject *) {
    // The frozenset is new and held only here, which is what allows the test to add to it although
    // frozensets are otherwise fixed.
    TalObject *fs = TalFrozenSet_New(nullptr);
    if (fs == nullptr) return nullptr;
    TalObject *num = TalLong_FromLong(1);
    if (num == nullptr) {
        Tal_DECREF(fs);
        return nullptr;
    }
    // Stays -1 if the add fails, which leads to the null return below with the add's exception.
    int contains = -1;
    if (TalSet_Add(fs, num) >= 0) {
        contains = TalSet_Contains(fs, num);
        // Not found is no error to the runtime, so an exception must be set here for the null
        // return to carry.
        if (contains == 0) TalErr_Format(TalExc_ValueError, "set does not contain expected value");
    }
    Tal_DECREF(fs);
    Tal_DECREF(num);
    if (contains != 1) return nullptr;
    return Tal_NewRef(Tal_None);
}

TalObject *test_set_contains_does_not_convert_unhashable_key(TalObject *, TalObject *) {
    TalObject *outer = TalSet_New(nullptr);
    TalObject *inner = TalSet_New(nullptr);
    // The number is made only if both sets exist, so num alone tells whether the set-up worked.
    TalObject *num = outer && inner ? TalLong_FromLong(42) : nullptr;
    // -2 marks a set-up that failed before the lookup; the lookup's own -1 is the outcome the test
    // hopes for and must stay distinct.
    int contains = -2;
    // inner is a mutable set and so has no hash; looking it up must raise TypeError even though
    // outer is empty.
    if (num != nullptr && TalSet_Add(inner, num) >= 0) contains = TalSet_Contains(outer, inner);
    Tal_XDECREF(num);
    Tal_XDECREF(inner);
    Tal_XDECREF(outer);
    if (contains == -2) return nullptr;
    if (contains < 0) {
        // Any other exception is a real failure and is left pending for the caller.
        if (!TalErr_ExceptionMatches(TalExc_TypeError)) return nullptr;
        TalErr_Clear();
        return Tal_NewRef(Tal_None);
    }
    // Reached when the lookup answered 0 or 1 instead of raising.
    TalErr_Format(TalExc_AssertionError, "TalSet_Contains should have raised TypeError for unhashable key");
    return nullptr;
}

TalMethodDef methods[] = {
    {"set_check", set_check, METH_O, nullptr},
    {"set_checkexact", set_checkexact, METH_O, nullptr},
    {"frozenset_check", frozenset_check, METH_O, nullptr},
    {"frozenset_checkexact", frozenset_checkexact, METH_O, nullptr},
    {"anyset_check", anyset_check, METH_O, nullptr},
    {"anyset_checkexact", anyset_checkexact, METH_O, nullptr},
    {"set_new", set_new, METH_VARARGS, nullptr},
    {"frozenset_new", frozenset_new, METH_VARARGS, nullptr},
    {"set_size", set_size, METH_O, nullptr},
    {"set_contains", set_contains, METH_VARARGS, nullptr},
    {"set_add", set_add, METH_VARARGS, nullptr},
    {"set_discard", set_discard, METH_VARARGS, nullptr},
    {"set_pop", set_pop, METH_O, nullptr},
    {"set_clear", set_clear, METH_O, nullptr},
    {"test_frozenset_add_in_capi", test_frozenset_add_in_capi, METH_NOARGS, nullptr},
    {"test_set_contains_does_not_convert_unhashable_key", test_set_contains_does_not_convert_unhashable_key,
     METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the table's functions to the module; a failure comes back as -1 with the exception left
// set.
int stableprobe_init_set(TalObject *module) { return TalModule_AddFunctions(module, methods) < 0 ? -1 : 0; }
