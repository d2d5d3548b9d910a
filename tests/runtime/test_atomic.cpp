/* Tests of the inline atomic operations: the add, compare-exchange,
   exchange, load/store and and/or sequences on every type, with the
   neighbouring bytes of 8- and 16-bit variables left alone. Built as
   runtime_test_atomic. */
#include "talatomic.h"

#include <gtest/gtest.h>
#include <cstring>

namespace {

/* A variable between two guards, to see that neighbours stay unchanged. */
template <typename T> struct Guarded {
    // The guards have the type of x and lie directly beside it, so for 8- and 16-bit types an
    // operation that writes a wider word than it should would change one of them.
    T before = (T)0x5a;
    T x = 0;
    T after = (T)0xa5;
    bool intact() const { return before == (T)0x5a && after == (T)0xa5; }
};

// Each step holds the amount to add and the old value the call must return. The variable runs 0,
// 1, 3, 1, 0, -1, -3, -1. The casts make the same table serve unsigned types, where -1 wraps to
// the largest value: 255 for uint8.
#define ADD_SEQUENCE(suffix, T) \
    TEST(Atomic, Add_##suffix) { \
        Guarded<T> g; \
        const long steps[][2] = {{1, 0}, {2, 1}, {-2, 3}, {-1, 1}, {-1, 0}, {-2, -1}, {2, -3}}; \
        for (const auto &s : steps) { \
            EXPECT_EQ(_Tal_atomic_add_##suffix(&g.x, (T)s[0]), (T)s[1]); \
            EXPECT_TRUE(g.intact()); \
        } \
        EXPECT_EQ(g.x, (T)-1); \
    }

// A failed compare-exchange leaves x alone and copies its value into y. With x = 0 and y = 1 the
// first call fails and sets y to 0, so the second succeeds and stores 2. The third fails again and
// sets y to 2. The relaxed, release and acquire forms are checked for their values only, since one
// thread cannot observe ordering.
#define VALUE_SEQUENCES(suffix, T) \
    TEST(Atomic, CompareExchangeExchangeLoadStore_##suffix) { \
        Guarded<T> g; \
        T y = (T)1, z = (T)2; \
        EXPECT_EQ(_Tal_atomic_compare_exchange_##suffix(&g.x, &y, z), 0); \
        EXPECT_EQ(g.x, (T)0); \
        EXPECT_EQ(y, (T)0); \
        EXPECT_EQ(_Tal_atomic_compare_exchange_##suffix(&g.x, &y, z), 1); \
        EXPECT_EQ(g.x, z); \
        EXPECT_EQ(_Tal_atomic_compare_exchange_##suffix(&g.x, &y, z), 0); \
        EXPECT_EQ(y, z); \
        EXPECT_TRUE(g.intact()); \
        g.x = 0; \
        EXPECT_EQ(_Tal_atomic_exchange_##suffix(&g.x, (T)1), (T)0); \
        EXPECT_EQ(_Tal_atomic_exchange_##suffix(&g.x, z), (T)1); \
        EXPECT_EQ(g.x, z); \
        _Tal_atomic_store_##suffix(&g.x, (T)1); \
        EXPECT_EQ(_Tal_atomic_load_##suffix(&g.x), (T)1); \
        _Tal_atomic_store_##suffix##_relaxed(&g.x, z); \
        EXPECT_EQ(_Tal_atomic_load_##suffix##_relaxed(&g.x), z); \
        _Tal_atomic_store_##suffix##_release(&g.x, (T)1); \
        EXPECT_EQ(_Tal_atomic_load_##suffix##_acquire(&g.x), (T)1); \
        EXPECT_TRUE(g.intact()); \
    }

// clang-format off
#define ALL_TYPES(X)                                                                      \
    X(int, int) X(uint, unsigned int) X(int8, int8_t) X(uint8, uint8_t) X(int16, int16_t) \
    X(uint16, uint16_t) X(int32, int32_t) X(uint32, uint32_t) X(int64, int64_t)           \
    X(uint64, uint64_t) X(intptr, intptr_t) X(uintptr, uintptr_t) X(ssize, ssize_t)
// clang-format on

ALL_TYPES(ADD_SEQUENCE)
ALL_TYPES(VALUE_SEQUENCES)

#define AND_OR(suffix, T) \
    TEST(Atomic, AndOr_##suffix) { \
        Guarded<T> g; \
        EXPECT_EQ(_Tal_atomic_or_##suffix(&g.x, (T)3), (T)0); \
        EXPECT_EQ(_Tal_atomic_and_##suffix(&g.x, (T)1), (T)3); \
        EXPECT_EQ(g.x, (T)1); \
        EXPECT_TRUE(g.intact()); \
    }
AND_OR(uint8, uint8_t)
AND_OR(uint16, uint16_t)
AND_OR(uint32, uint32_t)
AND_OR(uint64, uint64_t)
AND_OR(uintptr, uintptr_t)

TEST(Atomic, PointersAndFences) {
    void *x = nullptr;
    // The variable's own address serves as a convenient pointer that is neither null nor equal to
    // the starting value of expected.
    void *y = &y;
    void *expected = &x;
    EXPECT_EQ(_Tal_atomic_load_ptr_acquire(&x), nullptr);
    // The mismatch writes the current null into expected, which is why the identical call below
    // succeeds.
    EXPECT_EQ(_Tal_atomic_compare_exchange_ptr(&x, &expected, y), 0);
    EXPECT_EQ(expected, nullptr);
    EXPECT_EQ(_Tal_atomic_compare_exchange_ptr(&x, &expected, y), 1);
    EXPECT_EQ(x, y);
    EXPECT_EQ(_Tal_atomic_exchange_ptr(&x, nullptr), y);
    _Tal_atomic_store_ptr_release(&x, y);
    EXPECT_EQ(_Tal_atomic_load_ptr_acquire(&x), y);
    _Tal_atomic_store_ptr_relaxed(&x, nullptr);
    EXPECT_EQ(_Tal_atomic_load_ptr(&x), nullptr);
    // Fences return nothing and have no effect a single thread could check, so these calls show
    // only that they build and run.
    _Tal_atomic_fence_seq_cst();
    _Tal_atomic_fence_acquire();
    _Tal_atomic_fence_release();
}

}  // namespace
