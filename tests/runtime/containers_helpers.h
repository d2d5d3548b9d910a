/* Small helpers shared by the container tests (tuple, list, dict, set,
   iterators, struct sequences): building ints, strs and containers, and
   reading them back as plain C++ values. */
#ifndef TALVO_TESTS_CONTAINERS_HELPERS_H
#define TALVO_TESTS_CONTAINERS_HELPERS_H

#include "support.h"
#include <initializer_list>
#include <vector>

namespace talvo_test {

inline Ref Int(long v) { return Ref(TalLong_FromLong(v)); }
inline Ref Str(const char *s) { return Ref(TalUnicode_FromString(s)); }

/* An int from decimal text, for values beyond a long. */
inline Ref BigInt(const char *digits) { return Ref(TalLong_FromString(digits, nullptr, 10)); }

inline Ref ListOf(std::initializer_list<long> values) {
    Ref list(TalList_New(0));
    for (long v : values) {
        Ref item = Int(v);
        TalList_Append(list, item);
    }
    return list;
}

inline Ref TupleOf(std::initializer_list<long> values) {
    Ref list = ListOf(values);
    return Ref(TalList_AsTuple(list));
}

/* The items of any iterable of ints; an error item reads as -999999. */
inline std::vector<long> Longs(TalObject *iterable) {
    std::vector<long> out;
    Ref it(TalObject_GetIter(iterable));
    if (!it) {
        TakeError();
        return out;
    }
    while (TalObject *item = TalIter_Next(it)) {
        long v = TalLong_AsLong(item);
        out.push_back(v == -1 && TalErr_Occurred() ? (TakeError(), -999999) : v);
        Tal_DECREF(item);
    }
    TakeError();
    return out;
}

/* obj.name(*args) */
template <typename... Args> Ref CallMethod(TalObject *obj, const char *name, Args... args) {
    Ref meth(TalObject_GetAttrString(obj, name));
    if (!meth) return Ref();
    return Ref(TalObject_CallFunctionObjArgs(meth, static_cast<TalObject *>(args)..., nullptr));
}

/* callable(*args) */
template <typename... Args> Ref Call(TalObject *callable, Args... args) {
    return Ref(TalObject_CallFunctionObjArgs(callable, static_cast<TalObject *>(args)..., nullptr));
}

inline Ref Slice(TalObject *start, TalObject *stop, TalObject *step) {
    return Ref(TalSlice_New(start, stop, step));
}

}  // namespace talvo_test

#endif
