/* _nativecall_samples: the exported functions over unions and bit fields,
   passed by value and by reference.

   Bit fields are laid out as this machine's compiler does it: from the
   least significant bit of each storage unit upwards. */
#include "samples.h"

#include <cstring>

// Adds up, extracts or clears the members of small unions and bit-field structures, so a caller
// can tell from the returned number whether its own layout agrees with the compiler's. The
// by-reference functions that clear take their result first and then zero the caller's object; the
// by-value ones see only a copy.
#define SAMPLE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The two ints overlay the long: on a little-endian machine an_int is its low half and another_int
// its high half, so 0x200000001 reads as 1 and 2.
union LongOrInts {
    long a_long;
    struct {
        int an_int;
        int another_int;
    } a_struct;
};

struct UnionHolder {
    int an_int;
    struct {
        int an_int;
        LongOrInts a_union;
    } nested;
    int last;
};

struct SignedBits4 {
    signed int A : 1, B : 2, C : 3, D : 2;
};

struct UnsignedBits4 {
    unsigned int A : 1, B : 2, C : 3, D : 2;
};

/* Every member starts at the union's first bit. */
union OverlapBits {
    struct {
        signed int A : 1;
    } a;
    struct {
        signed int B : 2;
    } b;
    struct {
        signed int C : 3;
    } c;
    struct {
        signed int D : 2;
    } d;
};

struct MixedBits10 {
    uint16_t A;
    uint16_t B : 9, C : 1, D : 1, E : 1, F : 1, G : 3;
    uint32_t H : 10, I : 20, J : 2;
};

struct LetterBits {
    signed int A : 1, B : 2, C : 3, D : 4, E : 5, F : 6, G : 7, H : 8, I : 9;
    signed short M : 1, N : 2, O : 3, P : 4, Q : 5, R : 6, S : 7;
};

// A member change that alters one of these sizes stops the build; UnionHolder is 32 because
// padding puts nested at 8 and last at 24.
static_assert(sizeof(LongOrInts) == 8 && sizeof(UnionHolder) == 32);
static_assert(sizeof(SignedBits4) == 4 && sizeof(MixedBits10) == 8 && sizeof(LetterBits) == 12);

// Wraps in 32 bits and then sign-extends: 2147483647 plus 1 gives -2147483648 as a long.
long sum32(int a, int b) { return static_cast<int>(static_cast<unsigned>(a) + static_cast<unsigned>(b)); }

}  // namespace

SAMPLE_EXPORT long _testfunc_union_by_value1(LongOrInts in) {
    return in.a_long + in.a_struct.an_int + in.a_struct.another_int;
}

SAMPLE_EXPORT long _testfunc_union_by_value2(UnionHolder in) { return sum32(in.an_int, in.nested.an_int); }

SAMPLE_EXPORT long _testfunc_union_by_reference1(LongOrInts *in) {
    long value = in->a_long;
    memset(in, 0, sizeof *in);
    return value;
}

SAMPLE_EXPORT long _testfunc_union_by_reference2(LongOrInts *in) {
    long value = sum32(in->a_struct.an_int, in->a_struct.another_int);
    memset(in, 0, sizeof *in);
    return value;
}

SAMPLE_EXPORT long _testfunc_union_by_reference3(UnionHolder *in) {
    long value = sum32(static_cast<int>(sum32(in->an_int, in->nested.an_int)), in->last);
    memset(in, 0, sizeof *in);
    return value;
}

SAMPLE_EXPORT long _testfunc_bitfield_by_value1(SignedBits4 in) { return in.A + in.B + in.C + in.D; }

SAMPLE_EXPORT long _testfunc_bitfield_by_reference1(SignedBits4 *in) {
    // A signed field of one bit holds 0 or -1, so with all bits set this gives -4, while the
    // unsigned twin below gives 14.
    long value = in->A + in->B + in->C + in->D;
    memset(in, 0, sizeof *in);
    return value;
}

SAMPLE_EXPORT long _testfunc_bitfield_by_reference2(UnsignedBits4 *in) {
    long value = in->A + in->B + in->C + in->D;
    memset(in, 0, sizeof *in);
    return value;
}

SAMPLE_EXPORT long _testfunc_bitfield_by_reference3(MixedBits10 *in, long pos) {
    const long fields[] = {in->A, in->B, in->C, in->D, in->E, in->F, in->G, in->H, in->I, in->J};
    // The fields are unsigned, so -1 cannot be mistaken for one of them.
    return pos < 0 || pos > 9 ? -1 : fields[pos];
}

// The members share bits: a lowest byte of 5 reads as A = -1, B = 1, C = -3 and D = 1, which sums
// to -2.
SAMPLE_EXPORT long _testfunc_bitfield_by_value2(OverlapBits in) { return in.a.A + in.b.B + in.c.C + in.d.D; }

SAMPLE_EXPORT int unpack_bitfields(LetterBits *bits, char name) {
    switch (name) {
    case 'A':
        return bits->A;
    case 'B':
        return bits->B;
    case 'C':
        return bits->C;
    case 'D':
        return bits->D;
    case 'E':
        return bits->E;
    case 'F':
        return bits->F;
    case 'G':
        return bits->G;
    case 'H':
        return bits->H;
    case 'I':
        return bits->I;
    case 'M':
        return bits->M;
    case 'N':
        return bits->N;
    case 'O':
        return bits->O;
    case 'P':
        return bits->P;
    case 'Q':
        return bits->Q;
    case 'R':
        return bits->R;
    case 'S':
        return bits->S;
    default:
        // No field can hold 999: the widest, I, has 9 signed bits and ends at 255.
        return 999;
    }
}
