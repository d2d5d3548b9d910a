/* Shared set-up of the runtime tests: the runtime is initialised once per
   test program, on the main thread, which then holds the runtime lock. */
#ifndef TALVO_TESTS_SUPPORT_H
#define TALVO_TESTS_SUPPORT_H

#include <gtest/gtest.h>
#include <string>
#include "Tal.h"

namespace talvo_test {

class RuntimeEnvironment : public ::testing::Environment {
public:
    void SetUp() override { Tal_Initialize(); }
    void TearDown() override { Tal_FinalizeEx(); }
};

static ::testing::Environment *const runtime_env [[maybe_unused]] =
    ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

/* An owned reference released at the end of its scope. */
class Ref {
public:
    Ref() = default;
    explicit Ref(TalObject *o) : obj_(o) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : obj_(other.release()) {}
    Ref &operator=(Ref &&other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Ref() { Tal_XDECREF(obj_); }
    TalObject *get() const { return obj_; }
    operator TalObject *() const { return obj_; }
    TalObject *release() {
        TalObject *o = obj_;
        obj_ = nullptr;
        return o;
    }
    void reset(TalObject *o = nullptr) {
        Tal_XDECREF(obj_);
        obj_ = o;
    }
    explicit operator bool() const { return obj_ != nullptr; }

private:
    TalObject *obj_ = nullptr;
};

/* Takes the pending exception and returns "TypeName: message" (or "" when
   none is set), clearing the error indicator. */
inline std::string TakeError() {
    TalObject *exc = TalErr_GetRaisedException();
    if (exc == nullptr) return "";
    std::string out = _TalType_Name(Tal_TYPE(exc));
    TalObject *s = TalObject_Str(exc);
    if (s != nullptr) {
        const char *text = TalUnicode_AsUTF8(s);
        if (text != nullptr && *text != '\0') {
            out += ": ";
            out += text;
        }
        Tal_DECREF(s);
    }
    TalErr_Clear();
    Tal_DECREF(exc);
    return out;
}

/* The UTF-8 text of a str, or "<null>". */
inline std::string Text(TalObject *s) {
    if (s == nullptr) return "<null>";
    const char *t = TalUnicode_AsUTF8(s);
    return t ? std::string(t) : std::string("<error>");
}

/* repr() of an object as UTF-8 text. */
inline std::string Repr(TalObject *o) {
    Ref r(TalObject_Repr(o));
    return r ? Text(r) : "<repr failed: " + TakeError() + ">";
}

}  // namespace talvo_test

#endif
