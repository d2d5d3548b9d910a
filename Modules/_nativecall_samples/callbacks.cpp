/* _nativecall_samples: exports that call back into their caller's
   functions, and a few plain helpers of the call tests. */
#include "samples.h"

#include <cstdlib>

// Most exports take a function pointer and call it before returning, handing it squared arguments,
// a local table, a shrinking value or sample points, and pass its result or a sum back. The rest
// forward to library calls or write through pointers.
#define SAMPLE_EXPORT extern "C" __attribute__((visibility("default")))

SAMPLE_EXPORT int _testfunc_cbk_reg_int(int a, int b, int c, int d, int e, int (*func)(int, int, int, int, int)) {
    return func(a * a, b * b, c * c, d * d, e * e);
}

SAMPLE_EXPORT double _testfunc_cbk_reg_double(double a, double b, double c, double d, double e,
                                              double (*func)(double, double, double, double, double)) {
    return func(a * a, b * b, c * c, d * d, e * e);
}

// The table holds 1 to 10 and lives in this frame, so func must not keep the pointer.
SAMPLE_EXPORT int _testfunc_callback_with_pointer(int (*func)(int *)) {
    int table[10];
    for (int i = 0; i < 10; i++) table[i] = i + 1;
    return func(table);
}

// Halves toward zero: 10 calls func with 10, 5, 2, 1, while 0 makes no call and returns 0.
SAMPLE_EXPORT int _testfunc_callback_i_if(int value, int (*func)(int)) {
    int sum = 0;
    while (value != 0) {
        sum += func(value);
        value /= 2;
    }
    return sum;
}

SAMPLE_EXPORT long long _testfunc_callback_q_qf(long long value, long long (*func)(long long)) {
    long long sum = 0;
    while (value != 0) {
        sum += func(value);
        value /= 2;
    }
    return sum;
}

SAMPLE_EXPORT double integrate(double a, double b, double (*f)(double), long nstep) {
    double dx = (b - a) / nstep;
    double sum = 0;
    // Samples midpoints: 0 to 1 in 4 steps gives 0.125, 0.375, 0.625, 0.875. The product is
    // positive only strictly between the bounds, so a > b works too, with dx negative.
    for (double x = a + 0.5 * dx; (b - x) * (x - a) > 0.0; x += dx) sum += f(x);
    return sum / nstep;
}

SAMPLE_EXPORT void my_qsort(void *base, size_t count, size_t width, int (*compare)(const void *, const void *)) {
    qsort(base, count, width, compare);
}

SAMPLE_EXPORT int _testfunc_tallist_append(TalObject *list, TalObject *item) { return TalList_Append(list, item); }

// Adds to both targets, so the caller must set them first.
SAMPLE_EXPORT void TwoOutArgs(int a, int *pi, int b, int *pj) {
    *pi += a;
    *pj += b;
}

namespace {

struct LargeTriple {
    int64_t first, second, third;
};

struct CallbackPair {
    int (*first)(int, int);
    int (*second)(int, int);
};

}  // namespace

SAMPLE_EXPORT void _testfunc_cbk_large_struct(LargeTriple in, void (*func)(LargeTriple)) { func(in); }

SAMPLE_EXPORT int _testfunc_callfuncp(const CallbackPair *pair) {
    pair->first(1, 2);
    pair->second(3, 4);
    return 0;
}
