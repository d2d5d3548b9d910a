/* The abstract iterator protocol (iter, next, send), isinstance and
   issubclass with __instancecheck__/__subclasscheck__ and classes known
   only by their __bases__, and TalObject_AsFileDescriptor. Part of
   libtalvo3.14. */
#include "Tal.h"
#include "internal/floatobject.h"

namespace {

// Raises SystemError only when no exception is pending, so if a caller passes on the NULL of a
// call that already failed, the original error survives. Functions that return an int ignore the
// NULL and return their own error value.
TalObject *iter_null_error() {
    if (!TalErr_Occurred()) {
        TalErr_SetString(TalExc_SystemError, "null argument to internal routine");
    }
    return NULL;
}

/* ---- class checks ----------------------------------------------------- */

/* cls.__bases__ when it is a tuple (new reference); NULL otherwise, with
   an exception only when reading the attribute failed for another reason
   than its absence. */
TalObject *iter_get_bases(TalObject *cls) {
    TalObject *bases = NULL;
    if (_TalFloat_OptionalAttr(cls, TALFLOAT_DUNDER_BASES, &bases) < 0) {
        return NULL;
    }
    // A __bases__ that isn't a tuple counts as absent and sets no exception, so callers must test
    // TalErr_Occurred() to tell it from a failed read.
    if (bases != NULL && !TalTuple_Check(bases)) {
        Tal_DECREF(bases);
        return NULL;
    }
    return bases;
}

/* 1 when cls passes for a class (a type, or anything with a tuple
   __bases__), else 0 with a TypeError (or another pending error). */
int iter_check_class(TalObject *cls, const char *error) {
    TalObject *bases = iter_get_bases(cls);
    if (bases == NULL) {
        // An error raised while reading __bases__ is kept; the TypeError is only for a cls without
        // a usable tuple.
        if (!TalErr_Occurred()) {
            TalErr_SetString(TalExc_TypeError, error);
        }
        return 0;
    }
    Tal_DECREF(bases);
    return 1;
}

/* Whether cls is derived among the __bases__ chains of derived. */
int iter_abstract_issubclass(TalObject *derived, TalObject *cls) {
    // The function needs a reference of its own because the loop replaces derived with its base.
    // Every way out of the loop leads to the release at the end.
    Tal_INCREF(derived);
    int result = 0;
    while (true) {
        // The identity test comes before the bases are read, so a class counts as derived from
        // itself.
        if (derived == cls) {
            result = 1;
            break;
        }
        TalObject *bases = iter_get_bases(derived);
        if (bases == NULL) {
            // NULL without an exception means the chain ended at something that isn't a class,
            // which is a plain "no".
            result = TalErr_Occurred() ? -1 : 0;
            break;
        }
        Tal_ssize_t n = TalTuple_GET_SIZE(bases);
        if (n == 0) {
            Tal_DECREF(bases);
            break;
        }
        if (n == 1) {
            /* follow a single base without recursing */
            Tal_SETREF(derived, Tal_NewRef(TalTuple_GET_ITEM(bases, 0)));
            // The tuple is released only after derived holds its own reference to the base, since
            // the tuple may be all that keeps that base alive.
            Tal_DECREF(bases);
            continue;
        }
        // Several bases are searched depth first in tuple order. For D with bases (B, C) tested
        // against C, the branch of B gives 0 and that of C gives 1. A match and an error (-1) both
        // end the loop.
        for (Tal_ssize_t i = 0; i < n && result == 0; i++) {
            if (Tal_EnterRecursiveCall(" in __issubclass__")) {
                result = -1;
                break;
            }
            result = iter_abstract_issubclass(TalTuple_GET_ITEM(bases, i), cls);
            Tal_LeaveRecursiveCall();
        }
        Tal_DECREF(bases);
        break;
    }
    Tal_DECREF(derived);
    return result;
}

// The default isinstance test, without tuples or __instancecheck__. Returns 1, 0, or -1 with an
// exception.
int iter_object_isinstance(TalObject *inst, TalObject *cls) {
    if (TalType_Check(cls)) {
        int r = TalObject_TypeCheck(inst, (TalTypeObject *)cls);
        // The real type is tried first; only a miss pays for the __class__ lookup below, which can
        // run user code.
        if (r != 0) {
            return r;
        }
        TalObject *icls;
        if (_TalFloat_OptionalAttr(inst, TALFLOAT_DUNDER_CLASS, &icls) < 0) {
            return -1;
        }
        if (icls != NULL) {
            // An object such as a proxy may report a __class__ that differs from its real type.
            // Repeating the test with the same type would only give 0 again, so it is skipped and
            // r stays 0.
            if (icls != (TalObject *)Tal_TYPE(inst) && TalType_Check(icls)) {
                r = TalType_IsSubtype((TalTypeObject *)icls, (TalTypeObject *)cls);
            }
            Tal_DECREF(icls);
        }
        return r;
    }
    // Here cls isn't a real type, so it must at least have a tuple __bases__ to be walked.
    if (!iter_check_class(cls, "isinstance() arg 2 must be a type, a tuple of types, or a union")) {
        return -1;
    }
    TalObject *icls;
    if (_TalFloat_OptionalAttr(inst, TALFLOAT_DUNDER_CLASS, &icls) < 0) {
        return -1;
    }
    if (icls == NULL) {
        return 0;
    }
    int r = iter_abstract_issubclass(icls, cls);
    Tal_DECREF(icls);
    return r;
}

/* Calls checker(arg) and returns its truth. */
int iter_call_checker(TalObject *checker, TalObject *arg, const char *where) {
    // The checker can itself call isinstance or issubclass, so the depth is guarded around the
    // call.
    if (Tal_EnterRecursiveCall(where)) {
        return -1;
    }
    TalObject *res = TalObject_CallOneArg(checker, arg);
    Tal_LeaveRecursiveCall();
    if (res == NULL) {
        return -1;
    }
    // The checker may return an object other than a bool and its truth counts. If the truth test
    // itself fails, its -1 passes through as the error.
    int ok = TalObject_IsTrue(res);
    Tal_DECREF(res);
    return ok;
}

// Resolves cls in a fixed order: plain types, tuples, the __instancecheck__ hook, then the default
// test.
int iter_recursive_isinstance(TalObject *inst, TalObject *cls) {
    // When the type of cls is exactly type, no metaclass can override the check, so the hook
    // lookup is skipped.
    if (TalType_CheckExact(cls)) {
        return iter_object_isinstance(inst, cls);
    }
    if (TalTuple_Check(cls)) {
        if (Tal_EnterRecursiveCall(" in __instancecheck__")) {
            return -1;
        }
        int r = 0;
        // Tuples may nest: isinstance(3, (str, (int, float))) gives 0 for str, then 1 from the
        // inner tuple. An empty tuple gives 0. The first match or error stops the loop, so later
        // entries aren't looked at.
        for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(cls) && r == 0; i++) {
            r = iter_recursive_isinstance(inst, TalTuple_GET_ITEM(cls, i));
        }
        Tal_LeaveRecursiveCall();
        return r;
    }
    TalObject *checker = _TalFloat_LookupSpecial(cls, TALFLOAT_DUNDER_INSTANCECHECK);
    if (checker != NULL) {
        int r = iter_call_checker(checker, inst, " in __instancecheck__");
        Tal_DECREF(checker);
        return r;
    }
    // A NULL checker is ambiguous: with an exception the lookup failed, without one there is no
    // hook and the default test decides.
    if (TalErr_Occurred()) {
        return -1;
    }
    return iter_object_isinstance(inst, cls);
}

// The default issubclass test. If either side isn't a real type, both must pass for classes;
// derived is checked first, so its message wins when both are wrong.
int iter_real_issubclass(TalObject *derived, TalObject *cls) {
    if (TalType_Check(cls) && TalType_Check(derived)) {
        return TalType_IsSubtype((TalTypeObject *)derived, (TalTypeObject *)cls);
    }
    if (!iter_check_class(derived, "issubclass() arg 1 must be a class")) {
        return -1;
    }
    if (!iter_check_class(cls, "issubclass() arg 2 must be a class, a tuple of classes, or a union")) {
        return -1;
    }
    return iter_abstract_issubclass(derived, cls);
}

// Follows the same order as iter_recursive_isinstance, with __subclasscheck__ as the hook.
int iter_recursive_issubclass(TalObject *derived, TalObject *cls) {
    if (TalType_CheckExact(cls)) {
        // This shortcut holds only for plain types. With a custom metaclass the hook decides even
        // when derived and cls are the same object.
        if (derived == cls) {
            return 1;
        }
        return iter_real_issubclass(derived, cls);
    }
    if (TalTuple_Check(cls)) {
        if (Tal_EnterRecursiveCall(" in __subclasscheck__")) {
            return -1;
        }
        int r = 0;
        for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(cls) && r == 0; i++) {
            r = iter_recursive_issubclass(derived, TalTuple_GET_ITEM(cls, i));
        }
        Tal_LeaveRecursiveCall();
        return r;
    }
    TalObject *checker = _TalFloat_LookupSpecial(cls, TALFLOAT_DUNDER_SUBCLASSCHECK);
    if (checker != NULL) {
        int r = iter_call_checker(checker, derived, " in __subclasscheck__");
        Tal_DECREF(checker);
        return r;
    }
    if (TalErr_Occurred()) {
        return -1;
    }
    return iter_real_issubclass(derived, cls);
}

/* The value of a pending StopIteration (new reference, None when it has
   none), clearing it; 0. -1 when another exception is pending. */
int iter_fetch_stop_value(TalObject **value) {
    TalObject *exc = TalErr_GetRaisedException();
    // An iterator may end by returning NULL without raising, which counts as a return of None.
    if (exc == NULL) {
        *value = Tal_NewRef(Tal_None);
        return 0;
    }
    if (!TalErr_GivenExceptionMatches(exc, TalExc_StopIteration)) {
        // Fetching took the exception out of the pending state, so one that isn't StopIteration
        // must be put back. That hands over the reference, hence no release here.
        TalErr_SetRaisedException(exc);
        *value = NULL;
        return -1;
    }
    TalObject *v = ((TalStopIterationObject *)exc)->value;
    *value = Tal_NewRef(v != NULL ? v : Tal_None);
    // The value got its own reference first, because exc may hold the only other one.
    Tal_DECREF(exc);
    return 0;
}

}  // namespace

/* ---- iterators -------------------------------------------------------- */

int TalIter_Check(TalObject *o) { return o != NULL && Tal_TYPE(o)->tp_iternext != NULL; }

int TalAIter_Check(TalObject *o) {
    if (o == NULL) {
        return 0;
    }
    TalAsyncMethods *am = Tal_TYPE(o)->tp_as_async;
    return am != NULL && am->am_anext != NULL;
}

TalObject *TalObject_GetIter(TalObject *o) {
    if (o == NULL) {
        return iter_null_error();
    }
    getiterfunc f = Tal_TYPE(o)->tp_iter;
    if (f == NULL) {
        // Types without tp_iter but with sq_item are iterated by index; TalSequence_Check keeps
        // dict subclasses out of this path.
        if (TalSequence_Check(o)) {
            return TalSeqIter_New(o);
        }
        TalErr_Format(TalExc_TypeError, "'%.200s' object is not iterable", Tal_TYPE(o)->tp_name);
        return NULL;
    }
    TalObject *res = f(o);
    // A tp_iter that returns something without tp_iternext is caught here rather than at the first
    // next. The message reads the type of res, so the release comes after it.
    if (res != NULL && !TalIter_Check(res)) {
        TalErr_Format(TalExc_TypeError, "iter() returned non-iterator of type '%.100s'", Tal_TYPE(res)->tp_name);
        Tal_DECREF(res);
        return NULL;
    }
    return res;
}

TalObject *TalObject_GetAIter(TalObject *o) {
    if (o == NULL) {
        return iter_null_error();
    }
    TalAsyncMethods *am = Tal_TYPE(o)->tp_as_async;
    if (am == NULL || am->am_aiter == NULL) {
        TalErr_Format(TalExc_TypeError, "'%.200s' object is not an async iterable", Tal_TYPE(o)->tp_name);
        return NULL;
    }
    TalObject *it = am->am_aiter(o);
    if (it != NULL && !TalAIter_Check(it)) {
        TalErr_Format(TalExc_TypeError, "aiter() returned not an async iterator of type '%.100s'",
                      Tal_TYPE(it)->tp_name);
        Tal_DECREF(it);
        return NULL;
    }
    return it;
}

// NULL stands for both the end and an error; callers tell them apart with TalErr_Occurred() or use
// TalIter_NextItem.
TalObject *TalIter_Next(TalObject *iter) {
    TalObject *item;
    return TalIter_NextItem(iter, &item) > 0 ? item : NULL;
}

// Returns 1 with a new reference in *item, 0 at the end and -1 on error; *item is NULL in the last
// two cases.
int TalIter_NextItem(TalObject *iter, TalObject **item) {
    if (iter == NULL) {
        *item = NULL;
        iter_null_error();
        return -1;
    }
    iternextfunc next = Tal_TYPE(iter)->tp_iternext;
    if (next == NULL) {
        *item = NULL;
        TalErr_Format(TalExc_TypeError, "expected an iterator, got '%.100s'", Tal_TYPE(iter)->tp_name);
        return -1;
    }
    *item = next(iter);
    if (*item != NULL) {
        return 1;
    }
    if (!TalErr_Occurred()) {
        return 0;
    }
    // StopIteration is an ordinary end, so it is cleared and its value is dropped. TalIter_Send is
    // the call that keeps the value.
    if (TalErr_ExceptionMatches(TalExc_StopIteration)) {
        TalErr_Clear();
        return 0;
    }
    return -1;
}

TalSendResult TalIter_Send(TalObject *iter, TalObject *arg, TalObject **result) {
    if (iter == NULL || arg == NULL) {
        *result = NULL;
        iter_null_error();
        return TALGEN_ERROR;
    }
    TalAsyncMethods *am = Tal_TYPE(iter)->tp_as_async;
    // Types with am_send report the outcome directly and skip the StopIteration handling below.
    if (am != NULL && am->am_send != NULL) {
        return am->am_send(iter, arg, result);
    }
    // Sending None means the same as asking for the next item, so plain iterators without a send
    // method work too. Another value needs the method.
    if (arg == Tal_None && Tal_TYPE(iter)->tp_iternext != NULL) {
        *result = Tal_TYPE(iter)->tp_iternext(iter);
    } else {
        TalObject *send = _TalFloat_Name(TALFLOAT_SEND);
        *result = send != NULL ? TalObject_CallMethodOneArg(iter, send, arg) : NULL;
    }
    if (*result != NULL) {
        return TALGEN_NEXT;
    }
    // A generator that ends with "return 7" raises StopIteration(7), which becomes TALGEN_RETURN
    // with 7 in *result. Other exceptions stay pending and *result is NULL.
    if (iter_fetch_stop_value(result) == 0) {
        return TALGEN_RETURN;
    }
    return TALGEN_ERROR;
}

/* ---- isinstance and issubclass ---------------------------------------- */

int TalObject_IsInstance(TalObject *inst, TalObject *cls) {
    if (inst == NULL || cls == NULL) {
        iter_null_error();
        return -1;
    }
    // An exact type match answers at once, without asking any __instancecheck__.
    if (Tal_IS_TYPE(inst, (TalTypeObject *)cls)) {
        return 1;
    }
    return iter_recursive_isinstance(inst, cls);
}

int TalObject_IsSubclass(TalObject *derived, TalObject *cls) {
    if (derived == NULL || cls == NULL) {
        iter_null_error();
        return -1;
    }
    return iter_recursive_issubclass(derived, cls);
}

// Gives the default answer without consulting the hook, so cls must be a single class here, not a
// tuple.
int _TalObject_RealIsInstance(TalObject *inst, TalObject *cls) { return iter_object_isinstance(inst, cls); }

int _TalObject_RealIsSubclass(TalObject *derived, TalObject *cls) { return iter_real_issubclass(derived, cls); }

/* ---- file descriptors ------------------------------------------------- */

int TalObject_AsFileDescriptor(TalObject *o) {
    if (o == NULL) {
        iter_null_error();
        return -1;
    }
    int fd;
    if (TalLong_Check(o)) {
        fd = TalLong_AsInt(o);
    } else {
        TalObject *meth;
        if (_TalFloat_OptionalAttr(o, TALFLOAT_FILENO, &meth) < 0) {
            return -1;
        }
        // The lookup succeeded but found no fileno, so no exception is pending yet and one must be
        // set.
        if (meth == NULL) {
            TalErr_SetString(TalExc_TypeError, "argument must be an int, or have a fileno() method.");
            return -1;
        }
        TalObject *fno = TalObject_CallNoArgs(meth);
        Tal_DECREF(meth);
        if (fno == NULL) {
            return -1;
        }
        if (!TalLong_Check(fno)) {
            TalErr_SetString(TalExc_TypeError, "fileno() returned a non-integer");
            Tal_DECREF(fno);
            return -1;
        }
        fd = TalLong_AsInt(fno);
        Tal_DECREF(fno);
    }
    // -1 can be a converted value or the error marker, and only a pending exception tells which. A
    // genuine -1 goes on to the ValueError below.
    if (fd == -1 && TalErr_Occurred()) {
        return -1;
    }
    if (fd < 0) {
        TalErr_Format(TalExc_ValueError, "file descriptor cannot be a negative integer (%i)", fd);
        return -1;
    }
    return fd;
}
