/* _bisect: binary search in sorted sequences and sorted insertion, the
   fast path of the bisect library.

   The search calls the sequence's item slot directly and, while the items
   have the type of the value sought, that type's compare slot, falling
   back to the generic comparison once the slot answers NotImplemented.
   Exact lists are inserted into in place; anything else through its own
   insert method, whose name the module state keeps. Built by
   Modules/cmake/_bisect.cmake. */
#include "Tal.h"

namespace {

struct BisectState {
    TalObject *str_insert;
};

BisectState *bisect_state(TalObject *module) { return static_cast<BisectState *>(TalModule_GetState(module)); }

enum class Side { Left, Right };

int check_lo(Tal_ssize_t lo) {
    if (lo < 0) {
        TalErr_SetString(TalExc_ValueError, "lo must be non-negative");
        return -1;
    }
    return 0;
}

ssizeargfunc bisect_item_slot(TalObject *seq) {
    TalTypeObject *type = Tal_TYPE(seq);
    if (type->tp_as_sequence != nullptr && type->tp_as_sequence->sq_item != nullptr) {
        return type->tp_as_sequence->sq_item;
    }
    if (type->tp_as_mapping != nullptr && type->tp_as_mapping->mp_subscript != nullptr) {
        TalErr_Format(TalExc_TypeError, "%.200s is not a sequence", type->tp_name);
    } else {
        TalErr_Format(TalExc_TypeError, "'%.200s' object does not support indexing", type->tp_name);
    }
    return nullptr;
}

/* item < x (left) or x < item (right): 1, 0 or -1 on error. The cached
   slot is dropped for the rest of the search once it says
   NotImplemented. */
int bisect_less(Side side, TalObject *item, TalObject *x, richcmpfunc *compare) {
    TalObject *a = side == Side::Left ? item : x;
    TalObject *b = side == Side::Left ? x : item;
    if (*compare != nullptr && Tal_TYPE(item) == Tal_TYPE(x)) {
        TalObject *answer = (*compare)(a, b, Tal_LT);
        if (answer == nullptr) {
            return -1;
        }
        int result;
        if (answer == Tal_True) {
            result = 1;
        } else if (answer == Tal_False) {
            result = 0;
        } else if (answer == Tal_NotImplemented) {
            *compare = nullptr;
            result = TalObject_RichCompareBool(a, b, Tal_LT);
        } else {
            result = TalObject_IsTrue(answer);
        }
        Tal_DECREF(answer);
        return result;
    }
    return TalObject_RichCompareBool(a, b, Tal_LT);
}

/* The insertion point of x in seq[lo:hi]; x is the key of the value when
   key is given. lo has been checked. */
Tal_ssize_t bisect_search(Side side, TalObject *seq, TalObject *x, Tal_ssize_t lo, Tal_ssize_t hi,
                          TalObject *key) {
    if (hi == -1) {
        hi = TalSequence_Size(seq);
        if (hi < 0) {
            return -1;
        }
    }
    ssizeargfunc item_at = bisect_item_slot(seq);
    if (item_at == nullptr) {
        return -1;
    }
    if (Tal_EnterRecursiveCall(side == Side::Left ? " in _bisect.bisect_left" : " in _bisect.bisect_right")) {
        return -1;
    }
    richcmpfunc compare = Tal_TYPE(x)->tp_richcompare;
    while (lo < hi) {
        Tal_ssize_t mid = (Tal_ssize_t)(((size_t)lo + (size_t)hi) / 2);
        TalObject *item = item_at(seq, mid);
        if (item != nullptr && key != nullptr) {
            TalObject *keyed = TalObject_CallOneArg(key, item);
            Tal_DECREF(item);
            item = keyed;
        }
        if (item == nullptr) {
            lo = -1;
            break;
        }
        int less = bisect_less(side, item, x, &compare);
        Tal_DECREF(item);
        if (less < 0) {
            lo = -1;
            break;
        }
        bool go_right = side == Side::Left ? less != 0 : less == 0;
        if (go_right) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    Tal_LeaveRecursiveCall();
    return lo;
}

TalObject *bisect_index(Side side, TalObject *a, TalObject *x, Tal_ssize_t lo, Tal_ssize_t hi, TalObject *key) {
    if (check_lo(lo) < 0) {
        return nullptr;
    }
    Tal_ssize_t index = bisect_search(side, a, x, lo, hi, key == Tal_None ? nullptr : key);
    return index < 0 ? nullptr : TalLong_FromSsize_t(index);
}

TalObject *bisect_insort(TalObject *module, Side side, TalObject *a, TalObject *x, Tal_ssize_t lo, Tal_ssize_t hi,
                         TalObject *key) {
    Tal_ssize_t index;
    if (key == Tal_None) {
        if (check_lo(lo) < 0) {
            return nullptr;
        }
        index = bisect_search(side, a, x, lo, hi, nullptr);
    } else {
        TalObject *keyed = TalObject_CallOneArg(key, x);
        if (keyed == nullptr) {
            return nullptr;
        }
        index = check_lo(lo) < 0 ? -1 : bisect_search(side, a, keyed, lo, hi, key);
        Tal_DECREF(keyed);
    }
    if (index < 0) {
        return nullptr;
    }
    if (TalList_CheckExact(a)) {
        if (TalList_Insert(a, index, x) < 0) {
            return nullptr;
        }
    } else {
        TalObject *result = _TalObject_CallMethod(a, bisect_state(module)->str_insert, "nO", index, x);
        if (result == nullptr) {
            return nullptr;
        }
        Tal_DECREF(result);
    }
    Tal_RETURN_NONE;
}

}  // namespace

/*[parser declaration]
module _bisect
[end of parser declaration]*/

#include "clinic/_bisectmodule.cpp.h"

/*[parser declaration]
_bisect.insort_right
    a: object
    x: object
    lo: Tal_ssize_t = 0
    hi: Tal_ssize_t(accept={int, NoneType}, c_default="-1") = None
    *
    key: object = None
Insert item x in list a, and keep it sorted assuming a is sorted.

If x is already in a, insert it to the right of the rightmost x.

Optional args lo (default 0) and hi (default len(a)) bound the
slice of a to be searched.

A custom key function can be supplied to customize the sort order.
[end of parser declaration]*/
static TalObject *_bisect_insort_right_impl(TalObject *module, TalObject *a, TalObject *x, Tal_ssize_t lo,
                                            Tal_ssize_t hi, TalObject *key) {
    return bisect_insort(module, Side::Right, a, x, lo, hi, key);
}

/*[parser declaration]
_bisect.bisect_right
    a: object
    x: object
    lo: Tal_ssize_t = 0
    hi: Tal_ssize_t(accept={int, NoneType}, c_default="-1") = None
    *
    key: object = None
Return the index where to insert item x in list a, assuming a is sorted.

The return value i is such that all e in a[:i] have e <= x, and all e in
a[i:] have e > x.  So if x already appears in the list, a.insert(i, x) will
insert just after the rightmost x already there.

Optional args lo (default 0) and hi (default len(a)) bound the
slice of a to be searched.

A custom key function can be supplied to customize the sort order.
[end of parser declaration]*/
static TalObject *_bisect_bisect_right_impl(TalObject *, TalObject *a, TalObject *x, Tal_ssize_t lo,
                                            Tal_ssize_t hi, TalObject *key) {
    return bisect_index(Side::Right, a, x, lo, hi, key);
}

/*[parser declaration]
_bisect.insort_left
    a: object
    x: object
    lo: Tal_ssize_t = 0
    hi: Tal_ssize_t(accept={int, NoneType}, c_default="-1") = None
    *
    key: object = None
Insert item x in list a, and keep it sorted assuming a is sorted.

If x is already in a, insert it to the left of the leftmost x.

Optional args lo (default 0) and hi (default len(a)) bound the
slice of a to be searched.

A custom key function can be supplied to customize the sort order.
[end of parser declaration]*/
static TalObject *_bisect_insort_left_impl(TalObject *module, TalObject *a, TalObject *x, Tal_ssize_t lo,
                                           Tal_ssize_t hi, TalObject *key) {
    return bisect_insort(module, Side::Left, a, x, lo, hi, key);
}

/*[parser declaration]
_bisect.bisect_left
    a: object
    x: object
    lo: Tal_ssize_t = 0
    hi: Tal_ssize_t(accept={int, NoneType}, c_default="-1") = None
    *
    key: object = None
Return the index where to insert item x in list a, assuming a is sorted.

The return value i is such that all e in a[:i] have e < x, and all e in
a[i:] have e >= x.  So if x already appears in the list, a.insert(i, x) will
insert just before the leftmost x already there.

Optional args lo (default 0) and hi (default len(a)) bound the
slice of a to be searched.

A custom key function can be supplied to customize the sort order.
[end of parser declaration]*/
static TalObject *_bisect_bisect_left_impl(TalObject *, TalObject *a, TalObject *x, Tal_ssize_t lo, Tal_ssize_t hi,
                                           TalObject *key) {
    return bisect_index(Side::Left, a, x, lo, hi, key);
}

// clang-format off
static TalMethodDef bisect_methods[] = {
    _BISECT_BISECT_RIGHT_METHODDEF
    _BISECT_INSORT_RIGHT_METHODDEF
    _BISECT_BISECT_LEFT_METHODDEF
    _BISECT_INSORT_LEFT_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static int bisect_exec(TalObject *module) {
    bisect_state(module)->str_insert = TalUnicode_InternFromString("insert");
    return bisect_state(module)->str_insert != nullptr ? 0 : -1;
}

static int bisect_clear(TalObject *module) {
    Tal_CLEAR(bisect_state(module)->str_insert);
    return 0;
}

static void bisect_free(void *module) { bisect_clear(static_cast<TalObject *>(module)); }

static TalModuleDef_Slot bisect_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(bisect_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

static TalModuleDef bisect_module = {
    TalModuleDef_HEAD_INIT,
    "_bisect",
    "Bisection algorithms.\n\n"
    "This module provides support for maintaining a list in sorted order without\n"
    "having to sort the list after each insertion. For long lists of items with\n"
    "expensive comparison operations, this can be an improvement over the more\n"
    "common approach.\n",
    sizeof(BisectState),
    bisect_methods,
    bisect_slots,
    nullptr,
    bisect_clear,
    bisect_free,
};

TAL_MODINIT_FUNC TalInit__bisect(void) { return TalModuleDef_Init(&bisect_module); }
