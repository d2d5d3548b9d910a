/* Shared pieces of the compiler: source locations, the errors thrown
   between the stages, and an owning object reference.

   Inside the compiler, failures travel as C++ exceptions: SyntaxFailure
   for an error in the program being compiled, PendingFailure when a
   runtime call already set the error indicator. The entry points in
   compile.cpp catch both and turn them into the runtime's exception; no
   C++ exception leaves the compiler. Built as part of libtalvo3.14. */
#ifndef TAL_COMPILER_COMMON_H
#define TAL_COMPILER_COMMON_H

#include "Tal.h"
#include <string>
#include <utility>

namespace talc {

/* A source range: 1-based lines, 0-based columns counted in code points.
   A line of -1 means "no location". */
struct Loc {
    int lineno = -1;
    int col = -1;
    int end_lineno = -1;
    int end_col = -1;

    bool valid() const { return lineno >= 0; }
    static Loc span(const Loc &a, const Loc &b) { return Loc{a.lineno, a.col, b.end_lineno, b.end_col}; }
};

/* Which exception class a syntax failure becomes. */
enum class ErrorClass { Syntax, Indentation, Tab, IncompleteInput };

struct SyntaxFailure {
    ErrorClass cls;
    std::string msg;
    Loc loc;
};

/* The error indicator is set; unwind. */
struct PendingFailure {};

[[noreturn]] inline void throw_pending() { throw PendingFailure{}; }
[[noreturn]] inline void throw_syntax(const std::string &msg, const Loc &loc,
                                      ErrorClass cls = ErrorClass::Syntax) {
    throw SyntaxFailure{cls, msg, loc};
}

/* Fails with the pending exception when a runtime call returned NULL. */
inline TalObject *check(TalObject *o) {
    if (o == nullptr) throw_pending();
    return o;
}
inline int check_status(int rc) {
    if (rc < 0) throw_pending();
    return rc;
}

/* An owned reference, released at the end of its scope. */
class Ref {
public:
    Ref() = default;
    explicit Ref(TalObject *o) : obj_(o) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&o) noexcept : obj_(o.release()) {}
    Ref &operator=(Ref &&o) noexcept {
        reset(o.release());
        return *this;
    }
    ~Ref() { Tal_XDECREF(obj_); }
    TalObject *get() const { return obj_; }
    TalObject *release() {
        TalObject *o = obj_;
        obj_ = nullptr;
        return o;
    }
    void reset(TalObject *o = nullptr) {
        TalObject *old = obj_;
        obj_ = o;
        Tal_XDECREF(old);
    }
    explicit operator bool() const { return obj_ != nullptr; }

private:
    TalObject *obj_ = nullptr;
};

/* A new reference or a thrown PendingFailure. */
inline Ref owned(TalObject *o) { return Ref(check(o)); }

/* Bounds the recursion of the stages over deeply nested code: past the
   limit, RecursionError instead of exhausting the C stack. */
class DepthGuard {
public:
    static constexpr int limit = 4000;
    explicit DepthGuard(int &depth) : depth_(depth) {
        if (++depth_ > limit) {
            --depth_;
            TalErr_SetString(TalExc_RecursionError, "maximum recursion depth exceeded during compilation");
            throw_pending();
        }
    }
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard &) = delete;
    DepthGuard &operator=(const DepthGuard &) = delete;

private:
    int &depth_;
};

/* printf-style formatting into a std::string. */
std::string strformat(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Appends the UTF-8 encoding of a code point. */
void utf8_append(std::string &out, uint32_t cp);

}  // namespace talc

#endif
