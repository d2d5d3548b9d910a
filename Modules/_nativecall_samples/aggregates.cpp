/* _nativecall_samples: the exported functions taking or giving structures
   that hold arrays, and those that change their own by-value copy (so the
   tests can see the caller's structure is left alone). */
#include "samples.h"

// The exports take structures of several sizes by value, sum their arrays or build counted ones
// through two shared templates, and overwrite their own copies. One of them keeps its argument in
// a per-thread slot for a later getter call. C linkage and default visibility let each be looked
// up by its plain name.
#define SAMPLE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct LargeTriple {
    int64_t first, second, third;
};

struct RegPair {
    unsigned int first, second;
};

struct ByteArray16 {
    unsigned char data[16];
};

struct FloatArray4 {
    float data[4];
};

template <int N> struct DoubleArray { double data[N]; };

// Per thread, so the getter sees a store only when it runs on the thread that made the call; zero
// before that.
thread_local RegPair last_tfrsuv_arg;

// N is deduced from the array reference, so no length is passed; float elements are widened to
// double before adding.
template <typename T, int N> double sum(const T (&data)[N]) {
    double total = 0.0;
    for (int k = 0; k < N; ++k) total += data[k];
    return total;
}

// Counts from one: counting<4>() gives 1, 2, 3, 4.
template <int N> DoubleArray<N> counting() {
    DoubleArray<N> result;
    for (int k = 0; k < N; ++k) result.data[k] = k + 1.0;
    return result;
}

}  // namespace

SAMPLE_EXPORT void _testfunc_large_struct_update_value(LargeTriple in) {
    in.first = in.second = in.third = 0x0badf00d;
}

SAMPLE_EXPORT void _testfunc_reg_struct_update_value(RegPair in) {
    // Saved before the overwrite below, so the slot holds what the caller passed.
    last_tfrsuv_arg = in;
    in.first = in.second = 0x0badf00d;
}

SAMPLE_EXPORT RegPair get_last_tfrsuv_arg() { return last_tfrsuv_arg; }

SAMPLE_EXPORT int _testfunc_array_in_struct2(ByteArray16 in) {
    int total = 0;
    for (unsigned char byte : in.data) total += byte;
    return total;
}

SAMPLE_EXPORT double _testfunc_array_in_struct3A(FloatArray4 in) { return sum(in.data); }
SAMPLE_EXPORT double _testfunc_array_in_struct3B(DoubleArray<2> in) { return sum(in.data); }
SAMPLE_EXPORT double _testfunc_array_in_struct3C(DoubleArray<4> in) { return sum(in.data); }
SAMPLE_EXPORT double _testfunc_array_in_struct3D(DoubleArray<8> in) { return sum(in.data); }
SAMPLE_EXPORT double _testfunc_array_in_struct3E(DoubleArray<9> in) { return sum(in.data); }

SAMPLE_EXPORT DoubleArray<2> _testfunc_array_in_struct3B_set_defaults() { return counting<2>(); }
SAMPLE_EXPORT DoubleArray<4> _testfunc_array_in_struct3C_set_defaults() { return counting<4>(); }
SAMPLE_EXPORT DoubleArray<8> _testfunc_array_in_struct3D_set_defaults() { return counting<8>(); }
SAMPLE_EXPORT DoubleArray<9> _testfunc_array_in_struct3E_set_defaults() { return counting<9>(); }
