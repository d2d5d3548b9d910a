/* Helpers of the byte-string tests (bytes, bytearray, writers, buffers,
   memoryview): calling methods with argument lists written as data, and
   reading a result as its repr or as the error it raised. */
#ifndef TALVO_TESTS_BYTES_UTIL_H
#define TALVO_TESTS_BYTES_UTIL_H

#include "support.h"

#include <initializer_list>
#include <string>

namespace bytes_test {

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;

/* One argument: bytes (y), bytearray (Y), str (s), int (i), float (f),
   None (n), or a tuple (T) / list (L) of bytes separated by '|'. */
struct Arg {
    char kind;
    const char *text = "";
    long number = 0;
    double real = 0.0;
};
inline Arg y(const char *s) { return {'y', s}; }
inline Arg Y(const char *s) { return {'Y', s}; }
inline Arg s(const char *t) { return {'s', t}; }
inline Arg i(long v) { return {'i', "", v}; }
inline Arg f(double v) { return {'f', "", 0, v}; }
inline Arg none() { return {'n'}; }
inline Arg T(const char *items) { return {'T', items}; }
inline Arg L(const char *items) { return {'L', items}; }

inline TalObject *MakeBytesSeq(const char *items, bool tuple) {
    TalObject *list = TalList_New(0);
    std::string all(items);
    size_t pos = 0;
    while (list != nullptr) {
        size_t bar = all.find('|', pos);
        std::string piece = all.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
        TalObject *b = TalBytes_FromStringAndSize(piece.data(), (Tal_ssize_t)piece.size());
        TalList_Append(list, b);
        Tal_DECREF(b);
        if (bar == std::string::npos) break;
        pos = bar + 1;
    }
    if (tuple && list != nullptr) {
        TalObject *t = TalList_AsTuple(list);
        Tal_DECREF(list);
        return t;
    }
    return list;
}

inline TalObject *MakeArg(const Arg &a) {
    switch (a.kind) {
    case 'y':
        return TalBytes_FromString(a.text);
    case 'Y':
        return TalByteArray_FromStringAndSize(a.text, (Tal_ssize_t)strlen(a.text));
    case 's':
        return TalUnicode_FromString(a.text);
    case 'i':
        return TalLong_FromLong(a.number);
    case 'f':
        return TalFloat_FromDouble(a.real);
    case 'T':
        return MakeBytesSeq(a.text, true);
    case 'L':
        return MakeBytesSeq(a.text, false);
    default:
        return Tal_NewRef(Tal_None);
    }
}

inline Ref MakeTuple(std::initializer_list<Arg> args) {
    TalObject *t = TalTuple_New((Tal_ssize_t)args.size());
    Tal_ssize_t k = 0;
    for (const Arg &a : args) {
        TalTuple_SET_ITEM(t, k++, MakeArg(a));
    }
    return Ref(t);
}

/* repr of a result, or "Type: message" of the error it raised. */
inline std::string Outcome(TalObject *result) {
    if (result == nullptr) {
        return TakeError();
    }
    std::string r = Repr(result);
    Tal_DECREF(result);
    return r;
}

/* obj.name(*args, **kwargs) */
inline TalObject *CallMethod(TalObject *obj, const char *name, TalObject *args, TalObject *kwargs = nullptr) {
    Ref meth(TalObject_GetAttrString(obj, name));
    if (!meth) {
        return nullptr;
    }
    return TalObject_Call(meth, args, kwargs);
}

inline std::string CallOutcome(TalObject *obj, const char *name, std::initializer_list<Arg> args) {
    Ref t = MakeTuple(args);
    return Outcome(CallMethod(obj, name, t));
}

inline Ref Bytes(const char *data, Tal_ssize_t n = -1) {
    return Ref(TalBytes_FromStringAndSize(data, n < 0 ? (Tal_ssize_t)strlen(data) : n));
}

inline std::string Str(TalObject *bytes_like) {
    if (TalBytes_Check(bytes_like)) {
        return std::string(TalBytes_AS_STRING(bytes_like), (size_t)TalBytes_GET_SIZE(bytes_like));
    }
    return std::string(TalByteArray_AS_STRING(bytes_like), (size_t)TalByteArray_GET_SIZE(bytes_like));
}

}  // namespace bytes_test

#endif
