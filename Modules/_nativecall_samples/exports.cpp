/* _nativecall_samples: the exported C functions of the thread-local family.

   Each tf_<code> takes one argument of the type its code names, stores it in
   this thread's slot and returns it divided by 3 in its own type; each
   tf_b<code> takes an ignored signed char first. tv_i stores and returns
   nothing; _tal_func and _tal_func_si do nothing at all (call overhead). */
#include "samples.h"

#include <type_traits>

namespace {

template <typename T> void store(T value) {
    if constexpr (std::is_floating_point_v<T>) {
        last_tf_arg_s = static_cast<int64_t>(value);
    } else if constexpr (std::is_signed_v<T>) {
        last_tf_arg_s = static_cast<int64_t>(value);
    } else {
        last_tf_arg_u = static_cast<uint64_t>(value);
    }
}

template <typename T> T third(T value) {
    store(value);
    return static_cast<T>(value / static_cast<T>(3));
}

}  // namespace

#define TF_EXPORT(code, type) \
    extern "C" __attribute__((visibility("default"))) type tf_##code(type c) { return third(c); } \
    extern "C" __attribute__((visibility("default"))) type tf_b##code(signed char, type c) { return third(c); }

TF_EXPORT(b, signed char)
TF_EXPORT(B, unsigned char)
TF_EXPORT(h, short)
TF_EXPORT(H, unsigned short)
TF_EXPORT(i, int)
TF_EXPORT(I, unsigned int)
TF_EXPORT(l, long)
TF_EXPORT(L, unsigned long)
TF_EXPORT(q, long long)
TF_EXPORT(Q, unsigned long long)
TF_EXPORT(f, float)
TF_EXPORT(d, double)
TF_EXPORT(D, long double)

extern "C" __attribute__((visibility("default"))) void tv_i(int c) { last_tf_arg_s = c; }

extern "C" __attribute__((visibility("default"))) void _tal_func_si(char *, int) {}

extern "C" __attribute__((visibility("default"))) void _tal_func() {}
