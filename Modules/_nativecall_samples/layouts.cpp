/* _nativecall_samples: the layout test data.

   A catalogue of structure and union definitions compiled here, each with
   its flat list of integer fields. get_generated_test_data(name) sets
   each field in turn to -1, 1, the fill pattern cut to the field's width
   and 0 on one zeroed instance, and reports the instance's bytes after
   every store, so that the foreign-call module's own layout of the same
   definitions can be checked against the compiler's, byte for byte. The
   cases this compiler has no definition for (other compilers' packing and
   bit-field rules) answer "skipped on this compiler". */
#include "samples.h"

#include <cstring>

namespace {

#pragma GCC diagnostic ignored "-Woverflow"
#pragma GCC diagnostic ignored "-Wconversion"

using Setter = void (*)(void *instance, uint64_t value);

// One integer field: set stores a value through the field's real type, so the compiler places the
// bits, and width, in bits, only decides how much of the fill pattern is offered. A width smaller
// than the declared one would drop pattern bits from the report.
struct FieldCase {
    Setter set;
    int width;
};

// One catalogue entry. The name is the lookup key, and fields points to a static table of
// field_count entries, or is null for a skipped case.
struct LayoutCase {
    const char *name;
    size_t size; /* 0: skipped on this compiler */
    size_t align;
    const FieldCase *fields;
    size_t field_count;
};

/* ---- the definitions ---------------------------------------------------- */

struct SingleInt {
    int32_t a;
};
union SingleInt_Union {
    int32_t a;
};
struct SingleU32 {
    uint32_t a;
};
// One byte of padding follows y so that z is aligned: x at 0, y at 4, z at 6, 8 bytes in all.
struct SimpleStruct {
    int32_t x;
    int8_t y;
    uint16_t z;
};
// All members start at offset 0, so a store to y or z changes only the first one or two bytes of
// x.
union SimpleUnion {
    int32_t x;
    int8_t y;
    uint16_t z;
};
// The largest case: i32 starts at 8 after two bytes of padding, u64 at 24, for 32 bytes. A bigger
// definition needs a bigger kLargestCase.
struct ManyTypes {
    int8_t i8;
    uint8_t u8;
    int16_t i16;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
};
union ManyTypesU {
    int8_t i8;
    uint8_t u8;
    int16_t i16;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
};
struct Nested {
    SimpleStruct a;
    SimpleUnion b;
    SimpleStruct c;
};
// The offset of b depends on the target: 8 on x86-64, but 4 on 32-bit x86 Linux, where an int64_t
// member is aligned to 4 bytes.
struct X86_32EdgeCase {
    int32_t a;
    int64_t b;
    int32_t c;
};
struct MSBitFieldExample {
    unsigned int a : 4;
    unsigned int b : 5;
    unsigned int c : 7;
};
// Under the System V rules a bit-field may not cross a storage unit of its type. Here a and b use
// 16 bits, c would end at bit 46 and so moves to bit 32, and d moves to bit 64, making 12 bytes.
struct MSStraddlingExample {
    unsigned int a : 9;
    unsigned int b : 7;
    unsigned int c : 30;
    unsigned int d : 18;
};
struct IntBits {
    int A : 1, B : 2, C : 3, D : 4, E : 5, F : 6, G : 7, H : 8, I : 9;
};
// The shorts carry on after I, which ends at bit 48: M to Q fill bits 49 to 63, and R starts the
// next unit at 64. Alignment to int rounds the size up to 12.
struct Bits {
    int A : 1, B : 2, C : 3, D : 4, E : 5, F : 6, G : 7, H : 8, I : 9;
    short M : 1, N : 2, O : 3, P : 4, Q : 5, R : 6, S : 7;
};
// 1 + 62 + 1 bits fill a single 8-byte unit exactly.
struct I64Bits {
    int64_t a : 1, b : 62, c : 1;
};
struct U64Bits {
    uint64_t a : 1, b : 62, c : 1;
};

// Four shapes for one integer type; N must be the width of T in bits. The first leaves bits spare,
// the second fills one unit exactly, the third puts a whole T between bit-fields, and the last
// overflows each time: with N = 8, 3 + 6 and then 6 + 6 exceed 8 bits, so it takes three bytes.
#define SHAPES(T, N, SUFFIX) \
    struct Struct331_##SUFFIX { \
        T a : 3; \
        T b : 3; \
        T c : 1; \
    }; \
    struct Struct1x1_##SUFFIX { \
        T a : 1; \
        T b : N - 2; \
        T c : 1; \
    }; \
    struct Struct1nx1_##SUFFIX { \
        T a : 1; \
        T b; \
        T c : N - 2; \
        T d : 1; \
    }; \
    struct Struct3xx_##SUFFIX { \
        T a : 3; \
        T b : N - 2; \
        T c : N - 2; \
    };
// Each suffix used here needs matching SHAPE_FIELDS and SHAPE_CASES lines below, since the names
// are pasted from it.
SHAPES(int8_t, 8, 8)
SHAPES(uint8_t, 8, u8)
SHAPES(int16_t, 16, 16)
SHAPES(uint16_t, 16, u16)
SHAPES(int32_t, 32, 32)
SHAPES(uint32_t, 32, u32)
SHAPES(int64_t, 64, 64)
SHAPES(uint64_t, 64, u64)

struct Mixed1 {
    int a : 4;
    int b : 4;
};
// b is a plain member, so it starts at byte 4 instead of sharing the word of a.
struct Mixed2 {
    int a : 4;
    int32_t b;
};
struct Mixed3 {
    signed char a : 4;
    unsigned char b : 4;
};
// a, b and c fill the first 32 bits, so d begins a second word.
struct Mixed4 {
    int a : 4;
    int b : 4;
    int c : 24;
    int d : 4;
    int e : 4;
    int f : 24;
};
// Starting at bit 1, B would cross a 16-bit boundary, so it moves to bit 16; the whole still fits
// in 4 bytes.
struct Mixed5 {
    unsigned int A : 1;
    unsigned short B : 16;
};
struct Mixed6 {
    unsigned long long A : 1;
    unsigned int B : 32;
};
// B ends at bit 52 and 24 more bits would pass 64, so C starts a new 8-byte unit.
struct Mixed7 {
    uint32_t A;
    uint32_t B : 20;
    uint64_t C : 24;
};
// B is a bit-field as wide as its type, and lands where the plain B of Mixed8_b does.
struct Mixed8_a {
    uint32_t A;
    uint32_t B : 32;
    unsigned long long C : 1;
};
struct Mixed8_b {
    uint32_t A;
    uint32_t B;
    unsigned long long C : 1;
};
// B shares the first 4-byte unit with A, at bit 8 on little-endian targets.
struct Mixed9 {
    uint8_t A;
    uint32_t B : 1;
};
// Different base types still share a unit: B directly follows A.
struct Mixed10 {
    uint32_t A : 1;
    uint64_t B : 1;
};
struct Example_r4 {
    uint32_t A : 1;
    uint64_t B : 1;
};
struct Example_r3 {
    uint8_t a;
    uint8_t b;
    uint16_t c;
};
// The inner struct has no name, so the setters reach a and b as if they were direct members.
struct AnonBitfields {
    struct {
        signed char a : 4;
        unsigned char b : 4;
    };
    signed char y;
};

/* ---- field tables ------------------------------------------------------- */

#define F(T, path, width) \
    { \
        [](void *p, uint64_t v) { static_cast<T *>(p)->path = v; }, width \
    }
// Names the table after the type, which is how BUILT finds it. The semicolon is included, so uses
// carry none.
#define FIELDS(T, ...) const FieldCase T##_fields[] = {__VA_ARGS__};

FIELDS(SingleInt, F(SingleInt, a, 32))
FIELDS(SingleInt_Union, F(SingleInt_Union, a, 32))
FIELDS(SingleU32, F(SingleU32, a, 32))
FIELDS(SimpleStruct, F(SimpleStruct, x, 32), F(SimpleStruct, y, 8), F(SimpleStruct, z, 16))
FIELDS(SimpleUnion, F(SimpleUnion, x, 32), F(SimpleUnion, y, 8), F(SimpleUnion, z, 16))
FIELDS(ManyTypes, F(ManyTypes, i8, 8), F(ManyTypes, u8, 8), F(ManyTypes, i16, 16), F(ManyTypes, u16, 16),
       F(ManyTypes, i32, 32), F(ManyTypes, u32, 32), F(ManyTypes, i64, 64), F(ManyTypes, u64, 64))
FIELDS(ManyTypesU, F(ManyTypesU, i8, 8), F(ManyTypesU, u8, 8), F(ManyTypesU, i16, 16), F(ManyTypesU, u16, 16),
       F(ManyTypesU, i32, 32), F(ManyTypesU, u32, 32), F(ManyTypesU, i64, 64), F(ManyTypesU, u64, 64))
FIELDS(Nested, F(Nested, a.x, 32), F(Nested, a.y, 8), F(Nested, a.z, 16), F(Nested, b.x, 32), F(Nested, b.y, 8),
       F(Nested, b.z, 16), F(Nested, c.x, 32), F(Nested, c.y, 8), F(Nested, c.z, 16))
FIELDS(X86_32EdgeCase, F(X86_32EdgeCase, a, 32), F(X86_32EdgeCase, b, 64), F(X86_32EdgeCase, c, 32))
FIELDS(MSBitFieldExample, F(MSBitFieldExample, a, 4), F(MSBitFieldExample, b, 5), F(MSBitFieldExample, c, 7))
FIELDS(MSStraddlingExample, F(MSStraddlingExample, a, 9), F(MSStraddlingExample, b, 7),
       F(MSStraddlingExample, c, 30), F(MSStraddlingExample, d, 18))
FIELDS(IntBits, F(IntBits, A, 1), F(IntBits, B, 2), F(IntBits, C, 3), F(IntBits, D, 4), F(IntBits, E, 5),
       F(IntBits, F, 6), F(IntBits, G, 7), F(IntBits, H, 8), F(IntBits, I, 9))
FIELDS(Bits, F(Bits, A, 1), F(Bits, B, 2), F(Bits, C, 3), F(Bits, D, 4), F(Bits, E, 5), F(Bits, F, 6),
       F(Bits, G, 7), F(Bits, H, 8), F(Bits, I, 9), F(Bits, M, 1), F(Bits, N, 2), F(Bits, O, 3), F(Bits, P, 4),
       F(Bits, Q, 5), F(Bits, R, 6), F(Bits, S, 7))
FIELDS(I64Bits, F(I64Bits, a, 1), F(I64Bits, b, 62), F(I64Bits, c, 1))
FIELDS(U64Bits, F(U64Bits, a, 1), F(U64Bits, b, 62), F(U64Bits, c, 1))

#define SHAPE_FIELDS(N, SUFFIX) \
    FIELDS(Struct331_##SUFFIX, F(Struct331_##SUFFIX, a, 3), F(Struct331_##SUFFIX, b, 3), \
           F(Struct331_##SUFFIX, c, 1)) \
    FIELDS(Struct1x1_##SUFFIX, F(Struct1x1_##SUFFIX, a, 1), F(Struct1x1_##SUFFIX, b, N - 2), \
           F(Struct1x1_##SUFFIX, c, 1)) \
    FIELDS(Struct1nx1_##SUFFIX, F(Struct1nx1_##SUFFIX, a, 1), F(Struct1nx1_##SUFFIX, b, N), \
           F(Struct1nx1_##SUFFIX, c, N - 2), F(Struct1nx1_##SUFFIX, d, 1)) \
    FIELDS(Struct3xx_##SUFFIX, F(Struct3xx_##SUFFIX, a, 3), F(Struct3xx_##SUFFIX, b, N - 2), \
           F(Struct3xx_##SUFFIX, c, N - 2))
SHAPE_FIELDS(8, 8)
SHAPE_FIELDS(8, u8)
SHAPE_FIELDS(16, 16)
SHAPE_FIELDS(16, u16)
SHAPE_FIELDS(32, 32)
SHAPE_FIELDS(32, u32)
SHAPE_FIELDS(64, 64)
SHAPE_FIELDS(64, u64)

FIELDS(Mixed1, F(Mixed1, a, 4), F(Mixed1, b, 4))
FIELDS(Mixed2, F(Mixed2, a, 4), F(Mixed2, b, 32))
FIELDS(Mixed3, F(Mixed3, a, 4), F(Mixed3, b, 4))
FIELDS(Mixed4, F(Mixed4, a, 4), F(Mixed4, b, 4), F(Mixed4, c, 24), F(Mixed4, d, 4), F(Mixed4, e, 4),
       F(Mixed4, f, 24))
FIELDS(Mixed5, F(Mixed5, A, 1), F(Mixed5, B, 16))
FIELDS(Mixed6, F(Mixed6, A, 1), F(Mixed6, B, 32))
FIELDS(Mixed7, F(Mixed7, A, 32), F(Mixed7, B, 20), F(Mixed7, C, 24))
FIELDS(Mixed8_a, F(Mixed8_a, A, 32), F(Mixed8_a, B, 32), F(Mixed8_a, C, 1))
FIELDS(Mixed8_b, F(Mixed8_b, A, 32), F(Mixed8_b, B, 32), F(Mixed8_b, C, 1))
FIELDS(Mixed9, F(Mixed9, A, 8), F(Mixed9, B, 1))
FIELDS(Mixed10, F(Mixed10, A, 1), F(Mixed10, B, 1))
FIELDS(Example_r4, F(Example_r4, A, 1), F(Example_r4, B, 1))
FIELDS(Example_r3, F(Example_r3, a, 8), F(Example_r3, b, 8), F(Example_r3, c, 16))
FIELDS(AnonBitfields, F(AnonBitfields, a, 4), F(AnonBitfields, b, 4), F(AnonBitfields, y, 8))

#define BUILT(T) \
    { #T, sizeof(T), alignof(T), T##_fields, sizeof T##_fields / sizeof T##_fields[0] }
#define SKIPPED(name) \
    { name, 0, 0, nullptr, 0 }
#define SHAPE_CASES(SUFFIX) \
    BUILT(Struct331_##SUFFIX), BUILT(Struct1x1_##SUFFIX), BUILT(Struct1nx1_##SUFFIX), BUILT(Struct3xx_##SUFFIX)

const LayoutCase kCatalogue[] = {
    BUILT(SingleInt),
    BUILT(SingleInt_Union),
    BUILT(SingleU32),
    BUILT(SimpleStruct),
    BUILT(SimpleUnion),
    BUILT(ManyTypes),
    BUILT(ManyTypesU),
    BUILT(Nested),
    SKIPPED("Packed1"),
    SKIPPED("Packed2"),
    SKIPPED("Packed3"),
    SKIPPED("Packed4"),
    BUILT(X86_32EdgeCase),
    BUILT(MSBitFieldExample),
    BUILT(MSStraddlingExample),
    BUILT(IntBits),
    BUILT(Bits),
    SKIPPED("IntBits_MSVC"),
    SKIPPED("Bits_MSVC"),
    BUILT(I64Bits),
    BUILT(U64Bits),
    SHAPE_CASES(8),
    SHAPE_CASES(u8),
    SHAPE_CASES(16),
    SHAPE_CASES(u16),
    SHAPE_CASES(32),
    SHAPE_CASES(u32),
    SHAPE_CASES(64),
    SHAPE_CASES(u64),
    BUILT(Mixed1),
    BUILT(Mixed2),
    BUILT(Mixed3),
    BUILT(Mixed4),
    BUILT(Mixed5),
    BUILT(Mixed6),
    BUILT(Mixed7),
    BUILT(Mixed8_a),
    BUILT(Mixed8_b),
    BUILT(Mixed9),
    BUILT(Mixed10),
    BUILT(Example_r4),
    SKIPPED("Example_r2_bad"),
    SKIPPED("Example_r2_good_a"),
    SKIPPED("Example_r2_good"),
    SKIPPED("Example_r1"),
    BUILT(Example_r3),
    SKIPPED("Example_r3_pack"),
    BUILT(AnonBitfields),
};
// Adding or removing a case means changing this number as well.
static_assert(sizeof kCatalogue / sizeof kCatalogue[0] == 72, "the catalogue has 72 cases");

constexpr uint64_t kFillPattern = 0xAE7596DB;

// Keeps the low width bits: 4 gives 0xB, 8 gives 0xDB. From 32 up the constant is returned whole,
// which also avoids an undefined shift by 64; a 64-bit field therefore gets zeros in its upper
// half.
uint64_t pattern_for(int width) {
    return width >= 32 ? kFillPattern : kFillPattern & ((uint64_t{1} << width) - 1);
}

/* Appends `item` (a new reference or null) to `list`; false on failure. */
bool append(TalObject *list, TalObject *item) {
    // Lets callers pass a creating call directly, its failure being handled here.
    if (item == nullptr) return false;
    int rc = TalList_Append(list, item);
    _Tal_DecRef(item);
    return rc == 0;
}

// In bytes; fill_case refuses cases above it.
constexpr size_t kLargestCase = 32;

bool snapshot(TalObject *list, const unsigned char *instance, size_t size) {
    return append(list, TalBytes_FromStringAndSize(reinterpret_cast<const char *>(instance),
                                                   static_cast<Tal_ssize_t>(size)));
}

// Appends name, size and alignment, then four snapshots a field: SimpleStruct gives 3 + 3 * 4 = 15
// items. A skipped case gives None and a message. On false the list may be partly filled, and the
// caller drops it.
bool fill_case(TalObject *list, const LayoutCase &c) {
    // No C++ structure has size 0, so the marker can't clash with a built case.
    if (c.size == 0) {
        // Borrowed, while append gives up a reference, hence the increment before it is passed on.
        TalObject *none = Tal_GetConstantBorrowed(Tal_CONSTANT_NONE);
        _Tal_IncRef(none);
        return append(list, none) && append(list, TalUnicode_FromString("skipped on this compiler"));
    }
    /* the instance lives on this call's stack: interpreters with their own
       locks may run this at the same time */
    alignas(16) unsigned char instance[kLargestCase];
    // Must come before the setters, which write through a bare pointer with no bounds check.
    if (c.size > sizeof instance) {
        TalErr_SetString(TalExc_SystemError, "layout case larger than its test instance");
        return false;
    }
    // Clears all bytes, so a snapshot shows zeros wherever no field has been stored.
    memset(instance, 0, sizeof instance);
    if (!append(list, TalUnicode_FromString(c.name)) || !append(list, TalLong_FromSize_t(c.size)) ||
        !append(list, TalLong_FromSize_t(c.align))) {
        return false;
    }
    for (size_t i = 0; i < c.field_count; ++i) {
        const FieldCase &f = c.fields[i];
        // Zero comes last, so each field is cleared before the next one is tried. For Mixed1 on a
        // little-endian target the first byte goes 0F, 01, 0B, 00 for a, then F0, 10, B0, 00 for
        // b.
        const uint64_t values[] = {~uint64_t{0}, 1, pattern_for(f.width), 0};
        for (uint64_t v : values) {
            f.set(instance, v);
            if (!snapshot(list, instance, c.size)) return false;
        }
    }
    return true;
}

}  // namespace

// Returns a list the caller owns, or null with an exception set. The catalogue is searched in
// order and the first equal name is used.
TalObject *samples_generated_test_data(TalObject *name) {
    // Accepts str and its subclasses; checked first because the comparison below needs a string.
    if ((TalType_GetFlags(Tal_TYPE(name)) & Tal_TPFLAGS_UNICODE_SUBCLASS) == 0) {
        TalErr_SetString(TalExc_TypeError, "need a string");
        return nullptr;
    }
    TalObject *list = TalList_New(0);
    if (list == nullptr) return nullptr;
    for (const LayoutCase &c : kCatalogue) {
        if (TalUnicode_CompareWithASCIIString(name, c.name) != 0) continue;
        if (!fill_case(list, c)) {
            _Tal_DecRef(list);
            return nullptr;
        }
        return list;
    }
    // No name matched, so the list made before the search is still empty and is released here.
    _Tal_DecRef(list);
    TalErr_Format(TalExc_ValueError, "unknown testcase %R", name);
    return nullptr;
}
