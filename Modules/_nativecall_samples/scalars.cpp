/* _nativecall_samples: the exported mixed sums, pointer and string helpers,
   the data objects and the geometry functions.

   The mixed sums follow the usual C conversions step by step (int, then
   64 bits, then float, then double) so callers can predict every rounding. */
#include "samples.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

// Exports small C functions whose results can be worked out by hand, together with data objects a
// caller can read or change by name. The mixed sums run through mixed_float and, except for the
// long double one, mixed_sum, so their rounding points agree. ReturnRect and get_an_integer read
// the exported variables at call time, so a changed variable changes their answers. Others pass
// pointers, structures, callbacks and static tables in either direction.
#define SAMPLE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

float mixed_float(signed char b, short h, int i, long l, float f) {
    int small = b + h + i;
    // b, h and i are already added as int here; only l joins at 64 bits. With 1, 2, 3 and l = 4
    // the steps give 6 and then 10.
    long long wide = static_cast<long long>(small) + l;
    // float holds 24 significant bits, so a large integer part is rounded before f is added:
    // 16777217 becomes 16777216.
    return static_cast<float>(wide) + f;
}

double mixed_sum(signed char b, short h, int i, long l, float f, double d) {
    return static_cast<double>(mixed_float(b, h, i, l, f)) + d;
}

struct Point {
    long x, y;
};

struct Rect {
    long left, top, right, bottom;
};

struct IntPoint {
    int x, y;
};

struct ShortPair {
    short x, y;
};

struct EightInts {
    int a, b, c, d, e, f, g, h;
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) int an_integer = 42;
__attribute__((visibility("default"))) long left = 10;
__attribute__((visibility("default"))) long top = 20;
__attribute__((visibility("default"))) long right = 30;
__attribute__((visibility("default"))) long bottom = 40;
}

SAMPLE_EXPORT int _testfunc_i_bhilfd(signed char b, short h, int i, long l, float f, double d) {
    // The cast drops the fraction towards zero, so -3.7 gives -3; the sum must fit an int.
    return static_cast<int>(mixed_sum(b, h, i, l, f, d));
}

SAMPLE_EXPORT float _testfunc_f_bhilfd(signed char b, short h, int i, long l, float f, double d) {
    return static_cast<float>(mixed_sum(b, h, i, l, f, d));
}

SAMPLE_EXPORT double _testfunc_d_bhilfd(signed char b, short h, int i, long l, float f, double d) {
    return mixed_sum(b, h, i, l, f, d);
}

SAMPLE_EXPORT long long _testfunc_q_bhilfd(signed char b, short h, int i, long l, float f, double d) {
    return static_cast<long long>(mixed_sum(b, h, i, l, f, d));
}

SAMPLE_EXPORT long long _testfunc_q_bhilfdq(signed char b, short h, int i, long l, float f, double d,
                                            long long q) {
    // q joins as a double, so a value above 2 to the 53rd may be rounded before the final cast.
    return static_cast<long long>(mixed_sum(b, h, i, l, f, d) + static_cast<double>(q));
}

SAMPLE_EXPORT long double _testfunc_D_bhilfD(signed char b, short h, int i, long l, float f, long double d) {
    // Skips mixed_sum because its double parameter would round d; only the part up to f goes
    // through float.
    return static_cast<long double>(mixed_float(b, h, i, l, f)) + d;
}

SAMPLE_EXPORT void *_testfunc_p_p(void *p) { return p; }

SAMPLE_EXPORT int *_testfunc_ai8(int a[8]) { return a; }

SAMPLE_EXPORT int _testfunc_deref_pointer(int *p) { return *p; }

// Returns the last of *argcp strings, so the count must be at least 1: a count of 3 picks argv[2].
SAMPLE_EXPORT char *_testfunc_c_p_p(int *argcp, char **argv) { return argv[*argcp - 1]; }

SAMPLE_EXPORT void _testfunc_v(int a, int b, int *presult) { *presult = a + b; }

SAMPLE_EXPORT char *my_strtok(char *s, const char *delim) { return strtok(s, delim); }

SAMPLE_EXPORT const char *my_strchr(const char *s, int c) { return strchr(s, c); }

SAMPLE_EXPORT char *my_strdup(const char *s) {
    // The extra byte carries the terminator: "ab" takes 3 bytes. The block comes from malloc, so
    // the caller releases it with my_free; a failed allocation returns null.
    size_t size = strlen(s) + 1;
    auto *copy = static_cast<char *>(malloc(size));
    if (copy) memcpy(copy, s, size);
    return copy;
}

SAMPLE_EXPORT wchar_t *my_wcsdup(const wchar_t *s) {
    size_t size = (wcslen(s) + 1) * sizeof(wchar_t);
    auto *copy = static_cast<wchar_t *>(malloc(size));
    if (copy) memcpy(copy, s, size);
    return copy;
}

SAMPLE_EXPORT size_t my_wcslen(const wchar_t *s) { return wcslen(s); }

SAMPLE_EXPORT void my_free(void *p) { free(p); }

SAMPLE_EXPORT int get_an_integer() { return an_integer; }

SAMPLE_EXPORT int _testfunc_byval(IntPoint in, IntPoint *pout) {
    if (pout) *pout = in;
    return in.x + in.y;
}

SAMPLE_EXPORT int PointInRect(Rect *prc, Point pt) {
    return pt.x >= prc->left && pt.x <= prc->right && pt.y >= prc->top && pt.y <= prc->bottom;
}

SAMPLE_EXPORT int GetRectangle(int flag, Rect *prect) {
    // Flag 0 leaves *prect untouched; flag 5 fills in 5, 6, 7 and 8 and returns 1.
    if (flag == 0) return 0;
    prect->left = flag;
    prect->top = flag + 1;
    prect->right = flag + 2;
    prect->bottom = flag + 3;
    return 1;
}

SAMPLE_EXPORT Rect ReturnRect(int i, Rect ar, Rect *br, Point cp, Rect dr, Rect *er, Point fp, Rect gr) {
    // The five rectangles are checked by their sum: with left at 10 the left edges must add up to
    // 50. A mismatch is reported as 100 in the returned rectangle, in left here and in right
    // below.
    if (ar.left + br->left + dr.left + er->left + gr.left != left * 5) {
        ar.left = 100;
        return ar;
    }
    if (ar.right + br->right + dr.right + er->right + gr.right != right * 5) {
        ar.right = 100;
        return ar;
    }
    // These marks are seen only when ar is returned, that is for i other than 1 or 2, and a y
    // mismatch overwrites the x one.
    if (cp.x != fp.x) ar.left = -100;
    if (cp.y != fp.y) ar.left = -200;
    if (i == 1) return dr;
    if (i == 2) return gr;
    return ar;
}

SAMPLE_EXPORT ShortPair ret_2h_func(ShortPair in) {
    // The int products are cut back to 16 bits: x = 20000 gives 40000, stored as -25536.
    return {static_cast<short>(in.x * 2), static_cast<short>(in.y * 3)};
}

SAMPLE_EXPORT EightInts ret_8i_func(EightInts in) {
    return {in.a * 2, in.b * 3, in.c * 4, in.d * 5, in.e * 6, in.f * 7, in.g * 8, in.h * 9};
}

/* Printing exports, long double and complex results. */

SAMPLE_EXPORT void testfunc_array(int values[4]) {
    printf("testfunc_array %d %d %d %d\n", values[0], values[1], values[2], values[3]);
}

SAMPLE_EXPORT long double testfunc_Ddd(double a, double b) {
    printf("testfunc_Ddd(%p, %p)\n", static_cast<void *>(&a), static_cast<void *>(&b));
    printf("testfunc_Ddd(%g, %g)\n", a, b);
    return static_cast<long double>(a * b);
}

SAMPLE_EXPORT long double testfunc_DDD(long double a, long double b) {
    printf("testfunc_DDD(%p, %p)\n", static_cast<void *>(&a), static_cast<void *>(&b));
    printf("testfunc_DDD(%Lg, %Lg)\n", a, b);
    return a * b;
}

SAMPLE_EXPORT int testfunc_iii(int a, int b) {
    printf("testfunc_iii(%p, %p)\n", static_cast<void *>(&a), static_cast<void *>(&b));
    // Multiplying as unsigned makes overflow wrap instead of being undefined: 65536 times 65536
    // gives 0.
    return static_cast<int>(static_cast<unsigned>(a) * static_cast<unsigned>(b));
}

SAMPLE_EXPORT int myprintf(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int result = vprintf(fmt, args);
    va_end(args);
    return result;
}

SAMPLE_EXPORT double my_sqrt(double a) { return sqrt(a); }

SAMPLE_EXPORT __complex__ double my_csqrt(__complex__ double a) { return __builtin_csqrt(a); }

SAMPLE_EXPORT __complex__ float my_csqrtf(__complex__ float a) { return __builtin_csqrtf(a); }

SAMPLE_EXPORT __complex__ long double my_csqrtl(__complex__ long double a) { return __builtin_csqrtl(a); }

/* Function and table addresses handed to the caller. */

/* The C library's own strchr, not the C++ overloads of <cstring>. */
extern "C" char *c_library_strchr(const char *, int) __asm__("strchr");

namespace {

struct Leaf {
    const char *name, *value;
};

struct Branch {
    const char *name;
    int num_leaves;
    Leaf *leaves;
};

Leaf leaf_table[] = {{"name1", "value1"}, {"name2", "value2"}};
Branch branch_table[] = {{"first branch", 1, leaf_table}};

using Allocator = void *(*)(int);
using Deallocator = void (*)(void *);

void _xxx_init(Allocator allocate, Deallocator release) {
    printf("_xxx_init got %p %p\n", reinterpret_cast<void *>(allocate), reinterpret_cast<void *>(release));
    puts("calling");
    void *ptr = allocate(32);
    release(ptr);
    printf("calls done, ptr was %p\n", ptr);
}

void (*library_init_ptr)(Allocator, Deallocator) = _xxx_init;

}  // namespace

SAMPLE_EXPORT char *(*get_strchr())(const char *, int) { return c_library_strchr; }

SAMPLE_EXPORT int getLEAVESANDBRANCHES(Branch **branch) {
    *branch = branch_table;
    return 1;
}

// Returns the address of the pointer, so a caller dereferences twice to reach _xxx_init.
SAMPLE_EXPORT void (**library_get())(Allocator, Deallocator) { return &library_init_ptr; }
