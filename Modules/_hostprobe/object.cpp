/* _hostprobe unit object: reference counting and identity in their inline
   and exported forms, the try-increment protocol for objects being
   destroyed (with the static type MyType), the unstable object queries,
   and printing an object to a native stream. */
#include "probeargs.h"

#include <cstdio>

namespace {

/* ---- printing ---------------------------------------------------------- */

/* Opens the named file, prints obj with flags, closes; None or null. */
TalObject *print_to_file(TalObject *filename, const char *mode, TalObject *obj, int flags) {
    // A null stream is returned as a failure without setting an exception here, which relies on
    // Tal_fopen having set one.
    auto *fp = (FILE *)Tal_fopen(filename, mode);
    if (fp == nullptr) {
        return nullptr;
    }
    // The result code is held back until the stream is closed, so a failed print does not leave
    // the file open.
    int rc = TalObject_Print(obj, fp, flags);
    std::fclose(fp);
    if (rc < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

// raw is compared by identity with Tal_True, so 1 or another true value still prints with flags 0.
// The "w+" mode empties an existing file first.
TalObject *call_talobject_print(TalObject *, TalObject *args) {
    TalObject *obj, *filename, *raw;
    if (!TalArg_UnpackTuple(args, "call_talobject_print", 3, 3, &obj, &filename, &raw)) {
        return nullptr;
    }
    return print_to_file(filename, "w+", obj, raw == Tal_True ? Tal_PRINT_RAW : 0);
}

// Passes a null object to the print call, to exercise how the runtime prints a missing object.
TalObject *talobject_print_null(TalObject *, TalObject *args) {
    TalObject *filename;
    if (!TalArg_UnpackTuple(args, "call_talobject_print", 1, 1, &filename)) {
        return nullptr;
    }
    return print_to_file(filename, "w+", nullptr, 0);
}

// Prints a string whose reference count has been forced to 0 and returns the text the runtime is
// expected to write, so that the caller can compare it with the contents of the file.
TalObject *talobject_print_noref_object(TalObject *, TalObject *args) {
    TalObject *text = TalUnicode_FromString("Leaf leaf leaf");
    if (text == nullptr) {
        return nullptr;
    }
    Tal_SET_REFCNT(text, 0);
    // The expected text holds the count and the address, so it is built while the count is 0 and
    // the object still exists. It starts with "<refcnt 0 at".
    char expected[100];
    TalOS_snprintf(expected, sizeof expected, "<refcnt %zd at %p>", (Tal_ssize_t)Tal_REFCNT(text), (void *)text);
    TalObject *filename;
    TalObject *printed = nullptr;
    // A parse failure does not return at once but leaves printed null, so the count is repaired
    // and the string released on this path too.
    if (TalArg_UnpackTuple(args, "call_talobject_print", 1, 1, &filename)) {
        printed = print_to_file(filename, "w+", text, 0);
    }
    // Releasing an object whose count is 0 would not be a normal last release. Setting the count
    // to 1 first makes the next line free the string in the ordinary way.
    Tal_SET_REFCNT(text, 1);
    Tal_DECREF(text);
    if (printed == nullptr) {
        return nullptr;
    }
    // printed is just the None that signals success, so its reference is dropped and the expected
    // text is returned instead.
    Tal_DECREF(printed);
    return TalUnicode_FromString(expected);
}

// Opens the file in mode "r", so that writing to the stream fails and the error path of
// print_to_file is taken. The file has to exist already, or the open fails first and the print is
// not reached.
TalObject *talobject_print_os_error(TalObject *, TalObject *args) {
    TalObject *filename;
    if (!TalArg_UnpackTuple(args, "call_talobject_print", 1, 1, &filename)) {
        return nullptr;
    }
    TalObject *text = TalUnicode_FromString("Leaf leaf leaf");
    if (text == nullptr) {
        return nullptr;
    }
    TalObject *result = print_to_file(filename, "r", text, 0);
    // The string is released whether or not printing failed, and a null result is then passed on
    // with its exception.
    Tal_DECREF(text);
    return result;
}

/* ---- unstable object queries -------------------------------------------- */

TalObject *talobject_clear_weakrefs_no_callbacks(TalObject *, TalObject *obj) {
    // The probes of this section pass obj on as it is: None is queried as an object and does not
    // stand for a null pointer.
    TalUnstable_Object_ClearWeakRefsNoCallbacks(obj);
    Tal_RETURN_NONE;
}

TalObject *talobject_enable_deferred_refcount(TalObject *, TalObject *obj) {
    // The int answer is returned as an integer object rather than a bool, so the caller sees the
    // exact value.
    return TalLong_FromLong(TalUnstable_Object_EnableDeferredRefcount(obj));
}

TalObject *talobject_is_unique_temporary(TalObject *, TalObject *obj) {
    return TalLong_FromLong(TalUnstable_Object_IsUniqueReferencedTemporary(obj));
}

TalObject *clear_managed_dict(TalObject *, TalObject *obj) {
    TalObject_ClearManagedDict(obj);
    Tal_RETURN_NONE;
}

TalObject *is_uniquely_referenced(TalObject *, TalObject *obj) {
    return TalBool_FromLong(TalUnstable_Object_IsUniquelyReferenced(obj));
}

/* ---- try-increment -------------------------------------------------------- */

int MyObject_dealloc_called = 0;

// Runs when the last reference goes. It checks that an object already at count 0 refuses a new
// reference, and reads the count again afterwards to show that the refused attempt did not change
// it.
void MyObject_dealloc(TalObject *op) {
    HOSTPROBE_ASSERT(Tal_REFCNT(op) == 0);
    HOSTPROBE_ASSERT(!TalUnstable_TryIncRef(op));
    HOSTPROBE_ASSERT(Tal_REFCNT(op) == 0);
    MyObject_dealloc_called++;
    // The memory goes last, because op must not be read after this call.
    Tal_TYPE(op)->tp_free(op);
}

// The type pointer in the head and tp_free are left empty here, so TalType_Ready has to run before
// an instance is made. Instances are a bare object header with no fields of their own.
TalTypeObject MyType = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "MyType",
    .tp_basicsize = sizeof(TalObject),
    .tp_dealloc = MyObject_dealloc,
};

// Follows one object through its life: creation gives count 1, the successful try gives 2, and the
// two releases bring it to 1 and then 0, which runs MyObject_dealloc once.
TalObject *test_tal_try_inc_ref(TalObject *, TalObject *) {
    if (TalType_Ready(&MyType) < 0) {
        return nullptr;
    }
    // The counter is static and outlives the call. Without this reset, a second run would count 2
    // and fail the final assertion.
    MyObject_dealloc_called = 0;
    TalObject *op = _TalObject_New(&MyType);
    if (op == nullptr) {
        return nullptr;
    }
    // Trying comes after enabling, while this function still holds the sole reference from
    // creation.
    TalUnstable_EnableTryIncRef(op);
    if (!TalUnstable_TryIncRef(op)) {
        TalErr_SetString(TalExc_AssertionError, "TalUnstable_TryIncRef failed");
        // The failed try added no reference, so one release is enough here, against two on the
        // normal path.
        Tal_DECREF(op);
        return nullptr;
    }
    Tal_DECREF(op);
    Tal_DECREF(op);
    HOSTPROBE_ASSERT(MyObject_dealloc_called == 1);
    Tal_RETURN_NONE;
}

/* ---- reference counts and identity ---------------------------------------- */

TalObject *test_xincref_doesnt_leak(TalObject *, TalObject *) {
    // Creation and the increment each add one reference, and the two releases take both away. The
    // function asserts nothing itself, so an imbalance has to be noticed by counting references
    // from outside.
    TalObject *obj = TalLong_FromLong(0);
    Tal_XINCREF(obj);
    Tal_XDECREF(obj);
    Tal_XDECREF(obj);
    Tal_RETURN_NONE;
}

TalObject *test_incref_doesnt_leak(TalObject *, TalObject *) {
    TalObject *obj = TalLong_FromLong(0);
    Tal_INCREF(obj);
    Tal_DECREF(obj);
    Tal_DECREF(obj);
    Tal_RETURN_NONE;
}

TalObject *test_xdecref_doesnt_leak(TalObject *, TalObject *) {
    // The new object is passed straight in as the argument. The release must evaluate its argument
    // once, since a second evaluation would create another object that nobody releases.
    Tal_XDECREF(TalLong_FromLong(0));
    Tal_RETURN_NONE;
}

TalObject *test_decref_doesnt_leak(TalObject *, TalObject *) {
    Tal_DECREF(TalLong_FromLong(0));
    Tal_RETURN_NONE;
}

// Repeats the balance of test_incref_doesnt_leak through the exported functions, with two releases
// for one creation and one increment.
TalObject *test_incref_decref_API(TalObject *, TalObject *) {
    TalObject *obj = TalLong_FromLong(0);
    Tal_IncRef(obj);
    Tal_DecRef(obj);
    Tal_DecRef(obj);
    Tal_RETURN_NONE;
}

// Makes count lists one after another and drops each before the next. A count of 0 would skip the
// loop and return None.
TalObject *make_and_drop_lists(int count) {
    for (int i = 0; i < count; i++) {
        TalObject *obj = TalList_New(0);
        if (obj == nullptr) {
            return nullptr;
        }
        // This drops the sole reference and also nulls the variable, which the assertion below
        // confirms.
        Tal_CLEAR(obj);
        HOSTPROBE_ASSERT(obj == NULL);
    }
    Tal_RETURN_NONE;
}

TalObject *test_tal_clear(TalObject *, TalObject *) { return make_and_drop_lists(2); }

TalObject *test_tal_setref(TalObject *, TalObject *) { return make_and_drop_lists(4); }

/* The same sequence with the inline forms and with the exported ones. */
#define REFCOUNT_TEST(name, NEWREF, XNEWREF) \
    TalObject *name(TalObject *, TalObject *) { \
        TalObject *obj = TalList_New(0); \
        if (obj == nullptr) { \
            return nullptr; \
        } \
        HOSTPROBE_ASSERT(Tal_REFCNT(obj) == 1); \
        TalObject *ref = NEWREF(obj); \
        HOSTPROBE_ASSERT(ref == obj); \
        HOSTPROBE_ASSERT(Tal_REFCNT(obj) == 2); \
        Tal_DECREF(ref); \
        TalObject *xref = XNEWREF(obj); \
        HOSTPROBE_ASSERT(xref == obj); \
        HOSTPROBE_ASSERT(Tal_REFCNT(obj) == 2); \
        Tal_DECREF(xref); \
        HOSTPROBE_ASSERT(XNEWREF(NULL) == NULL); \
        Tal_DECREF(obj); \
        Tal_RETURN_NONE; \
    }

// The first expansion uses the plain names, the second puts them in parentheses, which keeps a
// function-like macro from expanding and so reaches the exported function. In both, the count runs
// 1, 2, 1, 2, 1 and ends at 0.
REFCOUNT_TEST(test_refcount_macros, Tal_NewRef, Tal_XNewRef)
REFCOUNT_TEST(test_refcount_funcs, (Tal_NewRef), (Tal_XNewRef))

#define IDENTITY_TEST(name, IS) \
    TalObject *name(TalObject *, TalObject *) { \
        TalObject *o_none = Tal_None; \
        TalObject *o_true = Tal_True; \
        TalObject *o_false = Tal_False; \
        TalObject *obj = TalList_New(0); \
        if (obj == nullptr) { \
            return nullptr; \
        } \
        HOSTPROBE_ASSERT(IS(obj, obj)); \
        HOSTPROBE_ASSERT(!IS(obj, o_none)); \
        HOSTPROBE_ASSERT(IS(o_none, o_none)); \
        HOSTPROBE_ASSERT(!IS(obj, o_none)); \
        HOSTPROBE_ASSERT(IS(o_true, o_true)); \
        HOSTPROBE_ASSERT(!IS(o_false, o_true)); \
        HOSTPROBE_ASSERT(!IS(obj, o_true)); \
        HOSTPROBE_ASSERT(IS(o_false, o_false)); \
        HOSTPROBE_ASSERT(!IS(o_true, o_false)); \
        HOSTPROBE_ASSERT(!IS(obj, o_false)); \
        Tal_DECREF(obj); \
        Tal_RETURN_NONE; \
    }

IDENTITY_TEST(test_tal_is_macros, Tal_Is)
IDENTITY_TEST(test_tal_is_funcs, (Tal_Is))

#undef REFCOUNT_TEST
#undef IDENTITY_TEST

TalMethodDef object_methods[] = {
    {"call_talobject_print", call_talobject_print, METH_VARARGS, nullptr},
    {"talobject_print_null", talobject_print_null, METH_VARARGS, nullptr},
    {"talobject_print_noref_object", talobject_print_noref_object, METH_VARARGS, nullptr},
    {"talobject_print_os_error", talobject_print_os_error, METH_VARARGS, nullptr},
    {"talobject_clear_weakrefs_no_callbacks", talobject_clear_weakrefs_no_callbacks, METH_O, nullptr},
    {"talobject_enable_deferred_refcount", talobject_enable_deferred_refcount, METH_O, nullptr},
    {"talobject_is_unique_temporary", talobject_is_unique_temporary, METH_O, nullptr},
    {"test_tal_try_inc_ref", test_tal_try_inc_ref, METH_NOARGS, nullptr},
    {"test_xincref_doesnt_leak", test_xincref_doesnt_leak, METH_NOARGS, nullptr},
    {"test_incref_doesnt_leak", test_incref_doesnt_leak, METH_NOARGS, nullptr},
    {"test_xdecref_doesnt_leak", test_xdecref_doesnt_leak, METH_NOARGS, nullptr},
    {"test_decref_doesnt_leak", test_decref_doesnt_leak, METH_NOARGS, nullptr},
    {"test_incref_decref_API", test_incref_decref_API, METH_NOARGS, nullptr},
    {"test_tal_clear", test_tal_clear, METH_NOARGS, nullptr},
    {"test_tal_setref", test_tal_setref, METH_NOARGS, nullptr},
    {"test_refcount_macros", test_refcount_macros, METH_NOARGS, nullptr},
    {"test_refcount_funcs", test_refcount_funcs, METH_NOARGS, nullptr},
    {"test_tal_is_macros", test_tal_is_macros, METH_NOARGS, nullptr},
    {"test_tal_is_funcs", test_tal_is_funcs, METH_NOARGS, nullptr},
    {"clear_managed_dict", clear_managed_dict, METH_O, nullptr},
    {"is_uniquely_referenced", is_uniquely_referenced, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns the registration status unchanged. MyType is not readied here but by its own test.
int hostprobe_init_object(TalObject *m) { return TalModule_AddFunctions(m, object_methods); }
