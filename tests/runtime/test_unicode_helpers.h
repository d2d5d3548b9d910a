/* Helpers shared by the str, codec and formatting tests. */
#ifndef TALVO_TESTS_UNICODE_HELPERS_H
#define TALVO_TESTS_UNICODE_HELPERS_H

#include <string>
#include "support.h"

namespace talvo_test {

/* A str from UTF-8 text (NUL-terminated). */
inline Ref U8(const char *s) { return Ref(TalUnicode_FromString(s)); }

/* A str from UTF-8 bytes with embedded NULs. */
inline Ref U8n(const std::string &s) { return Ref(TalUnicode_FromStringAndSize(s.data(), (Tal_ssize_t)s.size())); }

/* bytes from raw text. */
inline Ref B(const std::string &s) { return Ref(TalBytes_FromStringAndSize(s.data(), (Tal_ssize_t)s.size())); }

/* The bytes of a bytes object, or "<null>: error". */
inline std::string Bytes(TalObject *b) {
    if (b == nullptr) return "<null>: " + TakeError();
    return std::string(TalBytes_AS_STRING(b), (size_t)TalBytes_GET_SIZE(b));
}

/* repr() of a call's result, or "<error TypeName: message>". */
inline std::string Result(TalObject *r) {
    Ref owned(r);
    if (!owned) return "<error " + TakeError() + ">";
    return Repr(owned);
}

/* repr() of self.method(args...) with a Tal_BuildValue format. */
template <typename... A> std::string CallRepr(TalObject *self, const char *method, const char *fmt, A... args) {
    return Result(TalObject_CallMethod(self, method, fmt, args...));
}

/* The UTF-8 text of a str result, or "<error ...>". */
inline std::string TextOf(TalObject *r) {
    Ref owned(r);
    if (!owned) return "<error " + TakeError() + ">";
    return Text(owned);
}

}  // namespace talvo_test

#endif
