/* Layouts as this machine's C compiler makes them, for test_compiler_layouts.tv.

   For every case NAME the library exports NAME_size, NAME_align and
   NAME_ones: one snapshot of sizeof(NAME) bytes per field, taken on a
   zeroed instance after setting that field alone to all ones. For every
   scalar type T it exports T's size and alignment and its offset after a
   char. The test reads them with in_dll and compares nativecall's own
   layout of the same definitions. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <wchar.h>
#include <complex.h>
#include <sys/types.h>

// The macros below turn type definitions into exported data. SCALAR emits three numbers per scalar
// type, and CASE emits the size, alignment and snapshot table of one struct or union, plus a
// static setter and filler for it. The constructor at the end runs the fillers when the library is
// loaded, so the tables are complete before a reader can look up a symbol. A new case therefore
// needs its typedef, a CASE line whose count matches its SETs, and a call in fill_all.
#define SCALAR(name, T) \
    struct name##_holder { \
        char c; \
        T x; \
    }; \
    size_t scalar_##name[3] = {sizeof(T), _Alignof(T), offsetof(struct name##_holder, x)};
SCALAR(bool, _Bool)
SCALAR(char, char)
SCALAR(wchar, wchar_t)
SCALAR(byte, signed char)
SCALAR(ubyte, unsigned char)
SCALAR(short, short)
SCALAR(ushort, unsigned short)
SCALAR(int, int)
SCALAR(uint, unsigned int)
SCALAR(long, long)
SCALAR(ulong, unsigned long)
SCALAR(longlong, long long)
SCALAR(ulonglong, unsigned long long)
SCALAR(size_t, size_t)
SCALAR(ssize_t, ssize_t)
SCALAR(int8, int8_t)
SCALAR(uint8, uint8_t)
SCALAR(int16, int16_t)
SCALAR(uint16, uint16_t)
SCALAR(int32, int32_t)
SCALAR(uint32, uint32_t)
SCALAR(int64, int64_t)
SCALAR(uint64, uint64_t)
SCALAR(float, float)
SCALAR(double, double)
SCALAR(longdouble, long double)
SCALAR(float_complex, float _Complex)
SCALAR(double_complex, double _Complex)
SCALAR(longdouble_complex, long double _Complex)
SCALAR(char_p, char *)
SCALAR(wchar_p, wchar_t *)
SCALAR(void_p, void *)
SCALAR(object, void *)

/* ---- the cases ---------------------------------------------------------- */

typedef struct {
    char a;
    int b;
    char c;
    long long d;
    short e;
} Padding;
typedef struct {
    short a;
    struct {
        char x;
        int y[3];
    } n;
    char b[5];
    long c;
} Nesting;
typedef union {
    char a;
    int b;
    long long c;
    short d[3];
} Union1;
typedef struct {
    // Under the usual GCC rules a bit field may not straddle its declared unit: 3 + 6 and 6 + 7
    // bits both exceed 8, so the three fields take a byte each.
    uint8_t a : 3, b : 6, c : 7;
} BitsU8;
typedef struct {
    uint16_t a : 9, b : 9;
    int16_t c : 15;
} BitsU16;
typedef struct {
    // b does not fit beside a (40 bits), c joins b's unit at bit 20, and d needs a third unit
    // since 21 + 31 is more than 32.
    uint32_t a : 20, b : 20, c : 1;
    int32_t d : 31;
} BitsU32;
typedef struct {
    uint64_t a : 40, b : 30;
    int64_t c : 63, d : 64;
} Bits64;
typedef struct {
    // Units of different widths share storage while they fit: a, b and c fill bits 0 to 28, but d
    // would end at bit 69 and so moves to byte 8.
    char a : 3;
    short b : 9;
    int c : 17;
    long long d : 40;
    char e;
} MixedUnits;
typedef union {
    uint32_t a : 5;
    uint8_t b : 3;
    uint64_t c : 33;
} BitUnion;
#pragma pack(push, 1)
typedef struct {
    char a;
    int b;
    short c : 5;
    short d : 7;
    long long e;
} Pack1;
#pragma pack(pop)
#pragma pack(push, 2)
typedef struct {
    char a : 4;
    int b : 20;
    char c;
    int d;
} Pack2;
#pragma pack(pop)
#pragma pack(push, 4)
typedef struct {
    char a;
    long long b;
    int c : 10;
    long long d : 40;
} Pack4;
#pragma pack(pop)
typedef struct __attribute__((aligned(16))) {
    // The alignment also rounds sizeof up to 16, so the snapshot carries 12 padding bytes that
    // stay zero.
    int a;
} Align16;
typedef struct __attribute__((aligned(8))) {
    char a;
    short b;
} Align8;
typedef struct {
    int a;
    union {
        short x;
        int y;
    };
    char b;
} Anonymous;
typedef struct __attribute__((scalar_storage_order("big-endian"))) {
    // For the plain scalars all ones look the same in either byte order, so it is the bit fields
    // a, b and f whose snapshots reveal the reversed order.
    uint32_t a : 4, b : 5;
    uint16_t c;
    int32_t d;
    short e[2];
    long long f : 20;
} BigEndian;

// The conversion to the field's type cuts ~0ULL to the field's width, leaving a signed field at
// -1. The index must be the field's row in the table.
#define SET(i, path) \
    case i: \
        v->path = ~0ULL; \
        break;

// Clearing v first, padding included, leaves nonzero bytes only where the field lies. For Padding,
// row 1 has bytes 4 to 7 set out of 32. An index without a SET reaches the default and gives a row
// of zeros.
#define CASE(T, count, sets) \
    size_t T##_size = sizeof(T), T##_align = _Alignof(T); \
    unsigned char T##_ones[count][sizeof(T)]; \
    static void T##_set(T *v, int i) { \
        switch (i) { sets default : break; } \
    } \
    static void T##_fill(void) { \
        for (size_t i = 0; i < (size_t)(count); ++i) { \
            T v; \
            memset(&v, 0, sizeof v); \
            T##_set(&v, (int)i); \
            memcpy(T##_ones[i], &v, sizeof v); \
        } \
    }

#pragma GCC diagnostic ignored "-Woverflow"
// clang-format off
CASE(Padding, 5, SET(0, a) SET(1, b) SET(2, c) SET(3, d) SET(4, e))
CASE(Nesting, 11, SET(0, a) SET(1, n.x) SET(2, n.y[0]) SET(3, n.y[1]) SET(4, n.y[2]) SET(5, b[0]) SET(6, b[1])
     SET(7, b[2]) SET(8, b[3]) SET(9, b[4]) SET(10, c))
CASE(Union1, 6, SET(0, a) SET(1, b) SET(2, c) SET(3, d[0]) SET(4, d[1]) SET(5, d[2]))
CASE(BitsU8, 3, SET(0, a) SET(1, b) SET(2, c))
CASE(BitsU16, 3, SET(0, a) SET(1, b) SET(2, c))
CASE(BitsU32, 4, SET(0, a) SET(1, b) SET(2, c) SET(3, d))
CASE(Bits64, 4, SET(0, a) SET(1, b) SET(2, c) SET(3, d))
CASE(MixedUnits, 5, SET(0, a) SET(1, b) SET(2, c) SET(3, d) SET(4, e))
CASE(BitUnion, 3, SET(0, a) SET(1, b) SET(2, c))
CASE(Pack1, 5, SET(0, a) SET(1, b) SET(2, c) SET(3, d) SET(4, e))
CASE(Pack2, 4, SET(0, a) SET(1, b) SET(2, c) SET(3, d))
CASE(Pack4, 4, SET(0, a) SET(1, b) SET(2, c) SET(3, d))
// clang-format on
CASE(Align16, 1, SET(0, a))
// clang-format off
CASE(Align8, 2, SET(0, a) SET(1, b))
CASE(Anonymous, 4, SET(0, a) SET(1, x) SET(2, y) SET(3, b))
CASE(BigEndian, 7, SET(0, a) SET(1, b) SET(2, c) SET(3, d) SET(4, e[0]) SET(5, e[1]) SET(6, f))
// clang-format on

__attribute__((constructor)) static void fill_all(void) {
    // A case left out here would still export its size and alignment, but its snapshots would stay
    // zero.
    Padding_fill();
    Nesting_fill();
    Union1_fill();
    BitsU8_fill();
    BitsU16_fill();
    BitsU32_fill();
    Bits64_fill();
    MixedUnits_fill();
    BitUnion_fill();
    Pack1_fill();
    Pack2_fill();
    Pack4_fill();
    Align16_fill();
    Align8_fill();
    Anonymous_fill();
    BigEndian_fill();
}
