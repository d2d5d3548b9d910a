/* The builtins functions that consume iterables: iter, next, aiter, anext
   (with its awaitable for a default), all, any, sum, min, max and sorted.
   Part of libtalvo3.14 (runtime/src is globbed by runtime/CMakeLists.txt). */
#include "builtins/builtins.h"

#include <cmath>

// The type of the objects that anext returns when it is given a default. It stays null until
// _TalBuiltins_InitAnext has run, and builtin_anext allocates from it, so the initialisation must
// come first.
TalTypeObject *_TalBuiltins_AnextAwaitableType = nullptr;

namespace {

/* ---- iter and next ----------------------------------------------------- */

TalObject *builtin_iter(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("iter", nargs, 1, 2)) {
        return nullptr;
    }
    if (nargs == 1) {
        return TalObject_GetIter(args[0]);
    }
    // In this form the first argument is not iterated but called for each item until it returns a
    // value equal to the second. Its callability is checked here, before an iterator exists.
    if (!TalCallable_Check(args[0])) {
        TalErr_SetString(TalExc_TypeError, "iter(v, w): v must be callable");
        return nullptr;
    }
    return TalCallIter_New(args[0], args[1]);
}

TalObject *builtin_next(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("next", nargs, 1, 2)) {
        return nullptr;
    }
    TalObject *it = args[0];
    // The slot is called directly below, so the type must be known to have one. A list, which is
    // iterable but not an iterator, is turned away here.
    if (!TalIter_Check(it)) {
        TalErr_Format(TalExc_TypeError, "'%.200s' object is not an iterator", Tal_TYPE(it)->tp_name);
        return nullptr;
    }
    TalObject *item = Tal_TYPE(it)->tp_iternext(it);
    if (item != nullptr) {
        return item;
    }
    // The slot can signal the end by a bare null or by null with StopIteration set. With a
    // default, both lead to it, and StopIteration is cleared first. Without one, a pending
    // exception is passed on and a bare null gets its StopIteration below. Other exceptions pass
    // through even if a default was given.
    if (TalErr_Occurred()) {
        if (nargs < 2 || !TalErr_ExceptionMatches(TalExc_StopIteration)) {
            return nullptr;
        }
        TalErr_Clear();
    }
    if (nargs > 1) {
        return Tal_NewRef(args[1]);
    }
    TalErr_SetNone(TalExc_StopIteration);
    return nullptr;
}

/* ---- aiter and anext -------------------------------------------------- */

TalObject *builtin_aiter(TalObject *, TalObject *obj) { return TalObject_GetAIter(obj); }

/* The awaitable anext(it, default) returns: it runs the awaitable of
   it.__anext__() and turns its StopAsyncIteration into the default value. */
struct AnextAwaitable {
    TalObject_HEAD
    TalObject *wrapped;
    TalObject *default_value;
};

int anext_traverse(TalObject *op, visitproc visit, void *arg) {
    auto *self = (AnextAwaitable *)op;
    if (self->wrapped != nullptr) {
        int r = visit(self->wrapped, arg);
        if (r) return r;
    }
    if (self->default_value != nullptr) {
        int r = visit(self->default_value, arg);
        if (r) return r;
    }
    return 0;
}

int anext_clear(TalObject *op) {
    auto *self = (AnextAwaitable *)op;
    Tal_CLEAR(self->wrapped);
    Tal_CLEAR(self->default_value);
    return 0;
}

void anext_dealloc(TalObject *op) {
    TalTypeObject *type = Tal_TYPE(op);
    // Untracking comes first so that the collector cannot visit an object whose fields are being
    // cleared. The type was read before tp_free destroys the object, and it is released last
    // because an instance of a heap type holds a reference to it.
    TalObject_GC_UnTrack(op);
    anext_clear(op);
    type->tp_free(op);
    Tal_DECREF(type);
}

/* The iterator behind the wrapped awaitable (what its __await__ gives). */
TalObject *anext_awaitable_iter(AnextAwaitable *self) {
    // Called anew for each next, send, throw and close; the iterator is not stored in the object.
    // The await slot takes precedence, and its result must be an iterator because its tp_iternext
    // is called directly. A wrapped object without that slot is accepted if it is an iterator
    // itself.
    TalTypeObject *t = Tal_TYPE(self->wrapped);
    if (t->tp_as_async != nullptr && t->tp_as_async->am_await != nullptr) {
        TalObject *it = t->tp_as_async->am_await(self->wrapped);
        if (it != nullptr && !TalIter_Check(it)) {
            TalErr_Format(TalExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                          Tal_TYPE(it)->tp_name);
            Tal_CLEAR(it);
        }
        return it;
    }
    if (TalIter_Check(self->wrapped)) {
        return Tal_NewRef(self->wrapped);
    }
    TalErr_Format(TalExc_TypeError, "'%.200s' object can't be awaited", t->tp_name);
    return nullptr;
}

/* Maps the end of the async iteration onto the default value. */
TalObject *anext_translate(AnextAwaitable *self, TalObject *result) {
    // Lets through yielded values and exceptions other than StopAsyncIteration. A finished await
    // reports its result as the value of StopIteration, so the next item of the async iterator
    // also passes here as an exception, unchanged.
    if (result != nullptr || !TalErr_ExceptionMatches(TalExc_StopAsyncIteration)) {
        return result;
    }
    TalErr_Clear();
    // The default travels the way an await delivers its result, as the value of StopIteration. For
    // anext(it, 0) on an exhausted iterator this raises StopIteration(0), and the await expression
    // evaluates to 0. If creating the exception fails, the error from that call stays set instead.
    TalObject *stop = TalObject_CallOneArg(TalExc_StopIteration, self->default_value);
    if (stop != nullptr) {
        TalErr_SetRaisedException(stop);
    }
    return nullptr;
}

TalObject *anext_iternext(TalObject *op) {
    auto *self = (AnextAwaitable *)op;
    TalObject *it = anext_awaitable_iter(self);
    if (it == nullptr) {
        return nullptr;
    }
    TalObject *r = Tal_TYPE(it)->tp_iternext(it);
    Tal_DECREF(it);
    return anext_translate(self, r);
}

// Shared by send, throw and close. The method is looked up by name on the iterator behind the
// awaitable, and the outcome is translated as in anext_iternext, so the default also appears when
// the iteration ends during one of these calls.
TalObject *anext_forward(TalObject *op, const char *method, TalObject *const *args, Tal_ssize_t nargs) {
    auto *self = (AnextAwaitable *)op;
    TalObject *it = anext_awaitable_iter(self);
    if (it == nullptr) {
        return nullptr;
    }
    TalObject *name = TalUnicode_FromString(method);
    TalObject *r = nullptr;
    if (name != nullptr) {
        // Entry 0 is the object the method is called on, which leaves room for three arguments,
        // the most that throw accepts. The count passed on includes that object: 2 for send, 1 for
        // close.
        TalObject *stack[4] = {it, nullptr, nullptr, nullptr};
        for (Tal_ssize_t i = 0; i < nargs && i < 3; i++) {
            stack[i + 1] = args[i];
        }
        r = TalObject_VectorcallMethod(name, stack, (size_t)(nargs + 1), nullptr);
        Tal_DECREF(name);
    }
    Tal_DECREF(it);
    return anext_translate(self, r);
}

TalObject *anext_send(TalObject *op, TalObject *arg) { return anext_forward(op, "send", &arg, 1); }

TalObject *anext_throw(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("throw", nargs, 1, 3)) {
        return nullptr;
    }
    return anext_forward(op, "throw", args, nargs);
}

TalObject *anext_close(TalObject *op, TalObject *) { return anext_forward(op, "close", nullptr, 0); }

TalMethodDef anext_methods[] = {
    {"send", (TalCFunction)anext_send, METH_O, "send(arg) -> send 'arg' into the wrapped iterator."},
    {"throw", _TalCFunction_CAST(anext_throw), METH_FASTCALL,
     "throw(value) -> raise an exception in the wrapped iterator."},
    {"close", (TalCFunction)anext_close, METH_NOARGS, "close() -> close the wrapped iterator."},
    {nullptr, nullptr, 0, nullptr},
};

// Iterating or awaiting the object yields the object itself, so an await drives it through
// anext_iternext and the methods above.
TalType_Slot anext_slots[] = {
    {Tal_tp_dealloc, (void *)anext_dealloc},   {Tal_tp_traverse, (void *)anext_traverse},
    {Tal_tp_clear, (void *)anext_clear},       {Tal_tp_iter, (void *)TalObject_SelfIter},
    {Tal_tp_iternext, (void *)anext_iternext}, {Tal_am_await, (void *)TalObject_SelfIter},
    {Tal_tp_methods, anext_methods},           {0, nullptr},
};

TalType_Spec anext_spec = {
    "anext_awaitable",
    sizeof(AnextAwaitable),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    anext_slots,
};

TalObject *builtin_anext(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("anext", nargs, 1, 2)) {
        return nullptr;
    }
    TalObject *aiterator = args[0];
    TalTypeObject *t = Tal_TYPE(aiterator);
    if (t->tp_as_async == nullptr || t->tp_as_async->am_anext == nullptr) {
        TalErr_Format(TalExc_TypeError, "'%.200s' object is not an async iterator", t->tp_name);
        return nullptr;
    }
    TalObject *awaitable = t->tp_as_async->am_anext(aiterator);
    // Without a default the awaitable goes out unwrapped, and the end then shows as
    // StopAsyncIteration. A failed call leaves by the same return with its exception set.
    if (awaitable == nullptr || nargs == 1) {
        return awaitable;
    }
    auto *wrapper = TalObject_GC_New(AnextAwaitable, _TalBuiltins_AnextAwaitableType);
    if (wrapper == nullptr) {
        Tal_DECREF(awaitable);
        return nullptr;
    }
    wrapper->wrapped = awaitable;
    wrapper->default_value = Tal_NewRef(args[1]);
    // Tracking starts only once both fields are set, because the collector may visit the object
    // from here on and would otherwise follow uninitialised pointers.
    TalObject_GC_Track(wrapper);
    return (TalObject *)wrapper;
}

/* ---- all and any ------------------------------------------------------- */

/* Returns the first item whose truth is `wanted`, or NULL (error or none). */
TalObject *bi_find_truth(TalObject *iterable, bool wanted, bool *found) {
    *found = false;
    TalObject *it = TalObject_GetIter(iterable);
    if (it == nullptr) {
        return nullptr;
    }
    TalObject *item;
    int rc;
    // Stops at the first match, so the rest of the iterator is not consumed and even an endless
    // one can give an answer. On a match rc stays positive; only a failed iteration or truth test
    // makes it negative.
    while ((rc = TalIter_NextItem(it, &item)) > 0) {
        int truth = TalObject_IsTrue(item);
        Tal_DECREF(item);
        if (truth < 0) {
            rc = -1;
            break;
        }
        if ((truth != 0) == wanted) {
            *found = true;
            break;
        }
    }
    Tal_DECREF(it);
    // A non-null result says only that no error occurred, and the answer itself is in *found. The
    // None is returned without a reference of its own, so callers must not release it.
    return rc < 0 ? nullptr : Tal_None;
}

TalObject *builtin_all(TalObject *, TalObject *iterable) {
    bool found;
    if (bi_find_truth(iterable, false, &found) == nullptr) {
        return nullptr;
    }
    // Looks for a false item and holds when there is none, which makes it True for an empty
    // iterable. builtin_any looks for a true item and is False there.
    return TalBool_FromLong(!found);
}

TalObject *builtin_any(TalObject *, TalObject *iterable) {
    bool found;
    if (bi_find_truth(iterable, true, &found) == nullptr) {
        return nullptr;
    }
    return TalBool_FromLong(found);
}

/* ---- sum ----------------------------------------------------------------- */

/* Compensated float addition: the running sum and the lost low part. */
struct FloatSum {
    double sum;
    double lost = 0.0;

    void add(double x) {
        double t = sum + x;
        // Subtracting in order of magnitude recovers what rounding removed from t. With sum = 1e16
        // and x = 1, t rounds to 1e16 and (sum - t) + x puts 1 into lost. Adding -1e16 then makes
        // sum 0 and leaves lost at 1, so value() returns 1.0, where plain addition gives 0.0.
        // Algebraic simplification of these lines would cancel the correction.
        if (std::fabs(sum) >= std::fabs(x)) {
            lost += (sum - t) + x;
        } else {
            lost += (x - t) + sum;
        }
        sum = t;
    }
    double value() const {
        /* The correction is meaningless once the sum overflowed. */
        return lost != 0.0 && std::isfinite(lost) ? sum + lost : sum;
    }
};

/* Ends a native run of sum(): result becomes total, the sum of the run;
   the item that stopped the run (rc > 0) is then added through +. 1 to go
   on, 0 when the iterator is exhausted, -1 on error (result NULL). The
   item is consumed. */
int bi_sum_end_run(TalObject **result, TalObject *total, int rc, TalObject *item) {
    Tal_SETREF(*result, total);
    if (rc < 0 || *result == nullptr) {
        Tal_XDECREF(item);
        Tal_CLEAR(*result);
        return -1;
    }
    if (rc == 0) {
        return 0;
    }
    Tal_SETREF(*result, TalNumber_Add(*result, item));
    Tal_DECREF(item);
    return *result == nullptr ? -1 : 1;
}

/* Adds the rest of `it` to result (a new reference, consumed). Exact ints
   that fit a C long and exact floats are added natively while the running
   result has their type; everything else goes through the + operator. */
TalObject *bi_sum_rest(TalObject *it, TalObject *result) {
    // Each native run is entered at most once, as its flag is cleared on entry. sum([1, 2, 0.5,
    // 3]) counts to 3 in the int run, which 0.5 ends; bi_sum_end_run adds it through + and makes
    // result 3.5. The float run then takes over, adds 3 and ends at 6.5.
    bool int_path = TalLong_CheckExact(result);
    bool float_path = true;
    TalObject *item = nullptr;
    for (;;) {
        if (int_path && TalLong_CheckExact(result)) {
            int_path = false;
            int overflow;
            long acc = TalLong_AsLongAndOverflow(result, &overflow);
            if (!overflow) {
                int rc;
                while ((rc = TalIter_NextItem(it, &item)) > 0) {
                    if (TalLong_CheckExact(item) || TalBool_Check(item)) {
                        long b = TalLong_AsLongAndOverflow(item, &overflow);
                        // The new total goes into a separate variable so that acc still covers the
                        // earlier items if the addition overflows. With acc at LONG_MAX and an
                        // item of 1, acc is kept and the item is added through + by
                        // bi_sum_end_run, which is not bound to a long.
                        long sum;
                        if (!overflow && !__builtin_add_overflow(acc, b, &sum)) {
                            acc = sum;
                            Tal_DECREF(item);
                            continue;
                        }
                    }
                    break;
                }
                int r = bi_sum_end_run(&result, TalLong_FromLong(acc), rc, item);
                item = nullptr;
                if (r <= 0) {
                    return result;
                }
                continue;
            }
        }
        if (float_path && TalFloat_CheckExact(result)) {
            float_path = false;
            FloatSum acc{TalFloat_AS_DOUBLE(result)};
            int rc;
            while ((rc = TalIter_NextItem(it, &item)) > 0) {
                if (TalFloat_CheckExact(item)) {
                    acc.add(TalFloat_AS_DOUBLE(item));
                    Tal_DECREF(item);
                    continue;
                }
                if (TalLong_CheckExact(item) || TalBool_Check(item)) {
                    int overflow;
                    // An int such as 2**53 + 1 has no exact double, so it ends the run and is
                    // added through + instead.
                    long v = TalLong_AsLongAndOverflow(item, &overflow);
                    /* Only values a double holds exactly. */
                    if (!overflow && v >= -(1L << 53) && v <= (1L << 53)) {
                        acc.add((double)v);
                        Tal_DECREF(item);
                        continue;
                    }
                }
                break;
            }
            // The correction is folded in here, so compensation ends with this run; later items
            // are added one by one through +.
            int r = bi_sum_end_run(&result, TalFloat_FromDouble(acc.value()), rc, item);
            item = nullptr;
            if (r <= 0) {
                return result;
            }
            continue;
        }
        // The generic step handles one item for other types, for ints beyond a long and after the
        // native runs are used up. The types are tested again in each round, so a result that
        // turns into an exact int or float later can still enter an unused run.
        int rc = TalIter_NextItem(it, &item);
        if (rc <= 0) {
            if (rc < 0) {
                Tal_CLEAR(result);
            }
            return result;
        }
        Tal_SETREF(result, TalNumber_Add(result, item));
        Tal_CLEAR(item);
        if (result == nullptr) {
            return nullptr;
        }
    }
}

const char *const sum_keywords[] = {"", "start", nullptr};
_TalArg_Parser sum_parser = {nullptr, sum_keywords, "sum", nullptr, 0, 0, 0, nullptr, nullptr, 0};

TalObject *builtin_sum(TalObject *, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    TalObject *buf[2];
    TalObject *const *a = _TalArg_UnpackKeywords(args, nargs, nullptr, kwnames, &sum_parser, 1, 2, 0, 0, buf);
    if (a == nullptr) {
        return nullptr;
    }
    TalObject *start = (kwnames == nullptr ? nargs > 1 : a[1] != nullptr) ? a[1] : nullptr;
    if (start != nullptr) {
        // Only the start value is examined, not the items. sum(['a', 'b']) starts from the int 0
        // and fails when 0 and 'a' are added, with the TypeError of that operation.
        const char *hint = TalUnicode_Check(start)     ? "sum() can't sum strings [use ''.join(seq) instead]"
                           : TalBytes_Check(start)     ? "sum() can't sum bytes [use b''.join(seq) instead]"
                           : TalByteArray_Check(start) ? "sum() can't sum bytearray [use b''.join(seq) instead]"
                                                       : nullptr;
        if (hint != nullptr) {
            TalErr_SetString(TalExc_TypeError, hint);
            return nullptr;
        }
    }
    TalObject *it = TalObject_GetIter(a[0]);
    if (it == nullptr) {
        return nullptr;
    }
    TalObject *result = start != nullptr ? Tal_NewRef(start) : TalLong_FromLong(0);
    if (result != nullptr) {
        result = bi_sum_rest(it, result);
    }
    Tal_DECREF(it);
    return result;
}

/* ---- min and max ----------------------------------------------------------- */

const char *const minmax_keywords[] = {"key", "default", nullptr};
_TalArg_Parser min_parser = {nullptr, minmax_keywords, "min", nullptr, 0, 0, 0, nullptr, nullptr, 0};
_TalArg_Parser max_parser = {nullptr, minmax_keywords, "max", nullptr, 0, 0, 0, nullptr, nullptr, 0};

/* Yields the candidates: the items of one iterable argument, or the
   arguments themselves. */
struct Candidates {
    TalObject *const *args;
    Tal_ssize_t nargs;
    Tal_ssize_t next = 0;
    TalObject *it = nullptr;

    // Releases the iterator on each way out of bi_min_max; it is null when the arguments
    // themselves are the candidates.
    ~Candidates() { Tal_XDECREF(it); }

    bool open() {
        // A single argument is taken as the iterable, so max(5) fails here because an int cannot
        // be iterated, while max(5, 3) compares its arguments.
        if (nargs == 1) {
            it = TalObject_GetIter(args[0]);
            return it != nullptr;
        }
        return true;
    }
    /* 1 with a new reference in *item, 0 at the end, -1 on error. */
    int take(TalObject **item) {
        if (it != nullptr) {
            return TalIter_NextItem(it, item);
        }
        if (next >= nargs) {
            return 0;
        }
        *item = Tal_NewRef(args[next++]);
        return 1;
    }
};

// op is the comparison a candidate must pass against the best so far, and it also selects the name
// and the parser: Tal_LT for min, otherwise those of max.
TalObject *bi_min_max(TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames, int op) {
    const char *name = op == Tal_LT ? "min" : "max";
    TalObject *kw[2] = {nullptr, nullptr};
    if (kwnames != nullptr && TalTuple_GET_SIZE(kwnames) > 0 &&
        (_TalArg_UnpackKeywords)(args, nargs, nullptr, kwnames, op == Tal_LT ? &min_parser : &max_parser, 0, 0, 0,
                                 1, kw) == nullptr) {
        return nullptr;
    }
    TalObject *key = kw[0] == Tal_None ? nullptr : kw[0];
    // None is a usable default, so only null says that it was omitted. For key, by contrast, None
    // and null both mean that there is no key function.
    TalObject *default_value = kw[1];
    if (nargs == 0) {
        TalErr_Format(TalExc_TypeError, "%s expected at least 1 argument, got 0", name);
        return nullptr;
    }
    if (nargs > 1 && default_value != nullptr) {
        TalErr_Format(TalExc_TypeError, "Cannot specify a default for %s() with multiple positional arguments",
                      name);
        return nullptr;
    }
    Candidates candidates{args, nargs};
    if (!candidates.open()) {
        return nullptr;
    }
    TalObject *best = nullptr, *best_value = nullptr, *item;
    int rc;
    while ((rc = candidates.take(&item)) > 0) {
        // value is what gets compared and item is what gets returned. Without a key they are the
        // same object with two references, so the releases below work alike in both cases.
        TalObject *value = key != nullptr ? TalObject_CallOneArg(key, item) : Tal_NewRef(item);
        if (value == nullptr) {
            Tal_DECREF(item);
            rc = -1;
            break;
        }
        // The first candidate wins without a comparison, so a single item need not support
        // ordering. Later ones must be strictly better, so the earlier stays on a tie: max(['aa',
        // 'b', 'cc'], key=len) tests 1 > 2 and 2 > 2, both false, and returns 'aa'.
        int better = 1;
        if (best_value != nullptr) {
            better = TalObject_RichCompareBool(value, best_value, op);
        }
        if (better < 0) {
            Tal_DECREF(item);
            Tal_DECREF(value);
            rc = -1;
            break;
        }
        if (better) {
            Tal_XSETREF(best, item);
            Tal_XSETREF(best_value, value);
        } else {
            Tal_DECREF(item);
            Tal_DECREF(value);
        }
    }
    Tal_XDECREF(best_value);
    if (rc < 0) {
        Tal_XDECREF(best);
        return nullptr;
    }
    // No best item and no error means that the iterable was empty. The default is returned as
    // given, without passing through key.
    if (best == nullptr) {
        if (default_value != nullptr) {
            return Tal_NewRef(default_value);
        }
        TalErr_Format(TalExc_ValueError, "%s() iterable argument is empty", name);
    }
    return best;
}

TalObject *builtin_min(TalObject *, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    return bi_min_max(args, nargs, kwnames, Tal_LT);
}

TalObject *builtin_max(TalObject *, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    return bi_min_max(args, nargs, kwnames, Tal_GT);
}

/* ---- sorted ------------------------------------------------------------- */

TalObject *builtin_sorted(TalObject *, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    if (nargs != 1) {
        TalErr_Format(TalExc_TypeError, "sorted expected 1 argument, got %zd", nargs);
        return nullptr;
    }
    TalObject *list = TalSequence_List(args[0]);
    if (list == nullptr) {
        return nullptr;
    }
    Tal_ssize_t nkw = kwnames != nullptr ? TalTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (TalList_Sort(list) < 0) {
            Tal_DECREF(list);
            return nullptr;
        }
        return list;
    }
    /* list.sort checks the keywords (key, reverse) itself. */
    TalObject *stack[8];
    // The array holds the list and up to seven keyword values. This test protects its bounds; with
    // seven or fewer, unknown names are left for list.sort to reject.
    if (nkw > 7) {
        TalErr_Format(TalExc_TypeError, "sort() takes at most 2 keyword arguments (%zd given)", nkw);
        Tal_DECREF(list);
        return nullptr;
    }
    stack[0] = list;
    for (Tal_ssize_t i = 0; i < nkw; i++) {
        stack[i + 1] = args[1 + i];
    }
    TalObject *sort = TalUnicode_FromString("sort");
    // The count of 1 covers only the list, and kwnames tells how many keyword values follow it.
    // sorted(x, reverse=True) passes the list and True, with 'reverse' in kwnames.
    TalObject *r = sort != nullptr ? TalObject_VectorcallMethod(sort, stack, 1, kwnames) : nullptr;
    Tal_XDECREF(sort);
    if (r == nullptr) {
        Tal_DECREF(list);
        return nullptr;
    }
    Tal_DECREF(r);
    return list;
}

}  // namespace

// May be called again: once the type exists it returns 0 at once. After a failure the pointer is
// still null, so a later call makes a new attempt.
int _TalBuiltins_InitAnext(void) {
    if (_TalBuiltins_AnextAwaitableType != nullptr) {
        return 0;
    }
    TalObject *type = TalType_FromSpec(&anext_spec);
    if (type == nullptr) {
        return -1;
    }
    _TalBuiltins_AnextAwaitableType = (TalTypeObject *)type;
    return 0;
}

// Entries with METH_KEYWORDS need a function with a kwnames parameter, as sum, min, max and sorted
// have. The others reject keywords before their function runs. The null entry must stay last.
TalMethodDef _TalBuiltins_IterFunctions[] = {
    {"iter", _TalCFunction_CAST(builtin_iter), METH_FASTCALL,
     "iter($module, iterable, sentinel=<unrepresentable>, /)\n--\n\nGet an iterator from an object.\n\n"
     "In the first form, the argument must supply its own iterator, or be a sequence.\n"
     "In the second form, the callable is called until it returns the sentinel."},
    {"next", _TalCFunction_CAST(builtin_next), METH_FASTCALL,
     "next($module, iterator, default=<unrepresentable>, /)\n--\n\nReturn the next item from the iterator.\n\n"
     "If default is given and the iterator is exhausted, it is returned instead of raising StopIteration."},
    {"aiter", (TalCFunction)builtin_aiter, METH_O,
     "aiter($module, async_iterable, /)\n--\n\nReturn an AsyncIterator for an AsyncIterable object."},
    {"anext", _TalCFunction_CAST(builtin_anext), METH_FASTCALL,
     "anext($module, aiterator, default=<unrepresentable>, /)\n--\n\n"
     "Return the next item from the async iterator.\n\n"
     "If default is given and the async iterator is exhausted, it is returned instead of raising "
     "StopAsyncIteration."},
    {"all", (TalCFunction)builtin_all, METH_O,
     "all($module, iterable, /)\n--\n\nReturn True if bool(x) is True for all values x in the iterable.\n\n"
     "If the iterable is empty, return True."},
    {"any", (TalCFunction)builtin_any, METH_O,
     "any($module, iterable, /)\n--\n\nReturn True if bool(x) is True for any x in the iterable.\n\n"
     "If the iterable is empty, return False."},
    {"sum", _TalCFunction_CAST(builtin_sum), METH_FASTCALL | METH_KEYWORDS,
     "sum($module, iterable, /, start=0)\n--\n\n"
     "Return the sum of a 'start' value (default: 0) plus an iterable of numbers\n\n"
     "When the iterable is empty, return the start value.\nThis function is intended specifically for use "
     "with numeric values and may reject non-numeric types."},
    {"min", _TalCFunction_CAST(builtin_min), METH_FASTCALL | METH_KEYWORDS,
     "min($module, iterable, /, *, default=<unrepresentable>, key=None)\n--\n\n"
     "min(iterable, *[, default=obj, key=func]) -> value\nmin(arg1, arg2, *args, *[, key=func]) -> value\n\n"
     "With a single iterable argument, return its smallest item. The default keyword-only argument "
     "specifies an object to return if the provided iterable is empty.\nWith two or more positional "
     "arguments, return the smallest argument."},
    {"max", _TalCFunction_CAST(builtin_max), METH_FASTCALL | METH_KEYWORDS,
     "max($module, iterable, /, *, default=<unrepresentable>, key=None)\n--\n\n"
     "max(iterable, *[, default=obj, key=func]) -> value\nmax(arg1, arg2, *args, *[, key=func]) -> value\n\n"
     "With a single iterable argument, return its biggest item. The default keyword-only argument "
     "specifies an object to return if the provided iterable is empty.\nWith two or more positional "
     "arguments, return the largest argument."},
    {"sorted", _TalCFunction_CAST(builtin_sorted), METH_FASTCALL | METH_KEYWORDS,
     "sorted($module, iterable, /, *, key=None, reverse=False)\n--\n\n"
     "Return a new list containing all items from the iterable in ascending order.\n\n"
     "A custom key function can be supplied to customize the sort order, and the reverse flag can be set "
     "to request the result in descending order."},
    {nullptr, nullptr, 0, nullptr},
};
