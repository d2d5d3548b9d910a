/* _hostprobe unit atomic: self-tests of the runtime's inline atomic
   operations (compiled into this module) on every integer width and on
   pointers. Each step is asserted; a failure aborts with the expression. */
#include "probeargs.h"

#include "talatomic.h"

#include <cstdint>

namespace {

/* x sits between two guard cells, so a narrow operation that touched its
   neighbours in the same word is caught. */
#define ATOMIC_CELLS(T) \
    alignas(16) T cells[3]; \
    const T guard = (T)0x5A5A5A5A5A5A5A5Aull; \
    cells[0] = cells[2] = guard; \
    T &x = cells[1]; \
    x = 0
// Relies on `cells` and `guard` from ATOMIC_CELLS in the same scope. The guard is cut to the width
// of T: for uint8_t it is 0x5A, and the three cells are bytes 0, 1 and 2 of one aligned word. The
// last assertion has no semicolon, so the user of the macro supplies it.
#define NEIGHBOURS_INTACT() \
    HOSTPROBE_ASSERT(cells[0] == guard); \
    HOSTPROBE_ASSERT(cells[2] == guard)

// Add returns the value from before the addition. x runs 0, 1, 3, 1, 0, then below zero to -1, -3
// and -1. For uint8_t those last three are 255, 253 and 255, and the casts to T are needed because
// 255 promoted to int would not equal -1. The guards are checked again after the wrap, since a
// borrow out of a narrow cell would show in its neighbour.
#define ATOMIC_ADD_TEST(suffix, T) \
    TalObject *test_atomic_add_##suffix(TalObject *, TalObject *) { \
        ATOMIC_CELLS(T); \
        HOSTPROBE_ASSERT(_Tal_atomic_add_##suffix(&x, 1) == 0); \
        HOSTPROBE_ASSERT(x == 1); \
        HOSTPROBE_ASSERT(_Tal_atomic_add_##suffix(&x, 2) == 1); \
        HOSTPROBE_ASSERT(x == 3); \
        HOSTPROBE_ASSERT(_Tal_atomic_add_##suffix(&x, -2) == 3); \
        HOSTPROBE_ASSERT(x == 1); \
        HOSTPROBE_ASSERT(_Tal_atomic_add_##suffix(&x, -1) == 1); \
        HOSTPROBE_ASSERT(x == 0); \
        NEIGHBOURS_INTACT(); \
        HOSTPROBE_ASSERT(_Tal_atomic_add_##suffix(&x, -1) == 0); \
        HOSTPROBE_ASSERT(x == (T)-1); \
        HOSTPROBE_ASSERT(_Tal_atomic_add_##suffix(&x, -2) == (T)-1); \
        HOSTPROBE_ASSERT(x == (T)-3); \
        HOSTPROBE_ASSERT(_Tal_atomic_add_##suffix(&x, 2) == (T)-3); \
        HOSTPROBE_ASSERT(x == (T)-1); \
        NEIGHBOURS_INTACT(); \
        Tal_RETURN_NONE; \
    }

// With x = 0, y = 1 and z = 2, the first call fails and writes the 0 it found into y. That makes
// the second call match, so x becomes 2 while y stays 0. The third finds 2 where it expected 0,
// fails, and leaves y at 2. The steps depend on each other and cannot be reordered.
#define ATOMIC_COMPARE_EXCHANGE_TEST(suffix, T) \
    TalObject *test_atomic_compare_exchange_##suffix(TalObject *, TalObject *) { \
        ATOMIC_CELLS(T); \
        T y = 1, z = 2; \
        HOSTPROBE_ASSERT(_Tal_atomic_compare_exchange_##suffix(&x, &y, z) == 0); \
        HOSTPROBE_ASSERT(x == 0); \
        HOSTPROBE_ASSERT(y == 0); \
        HOSTPROBE_ASSERT(_Tal_atomic_compare_exchange_##suffix(&x, &y, z) == 1); \
        HOSTPROBE_ASSERT(x == z); \
        HOSTPROBE_ASSERT(y == 0); \
        HOSTPROBE_ASSERT(_Tal_atomic_compare_exchange_##suffix(&x, &y, z) == 0); \
        HOSTPROBE_ASSERT(x == z); \
        HOSTPROBE_ASSERT(y == z); \
        NEIGHBOURS_INTACT(); \
        Tal_RETURN_NONE; \
    }

// Exchange returns the old value: x goes 0, 1, 2, 1 and the calls return 0, 1 and 2. Every stored
// value differs from the one it replaces, so a swap that did nothing would be noticed.
#define ATOMIC_EXCHANGE_TEST(suffix, T) \
    TalObject *test_atomic_exchange_##suffix(TalObject *, TalObject *) { \
        ATOMIC_CELLS(T); \
        T y = 1, z = 2; \
        HOSTPROBE_ASSERT(_Tal_atomic_exchange_##suffix(&x, y) == 0); \
        HOSTPROBE_ASSERT(x == 1); \
        HOSTPROBE_ASSERT(_Tal_atomic_exchange_##suffix(&x, z) == 1); \
        HOSTPROBE_ASSERT(x == 2); \
        HOSTPROBE_ASSERT(_Tal_atomic_exchange_##suffix(&x, y) == 2); \
        HOSTPROBE_ASSERT(x == 1); \
        NEIGHBOURS_INTACT(); \
        Tal_RETURN_NONE; \
    }

// Each store is checked through the atomic load and through a plain read of x. The relaxed pair
// writes 2 over 1, so a lost store cannot pass as the earlier one. The suffix is pasted mid-name,
// as in _Tal_atomic_store_uint8_relaxed.
#define ATOMIC_LOAD_STORE_TEST(suffix, T) \
    TalObject *test_atomic_load_store_##suffix(TalObject *, TalObject *) { \
        ATOMIC_CELLS(T); \
        T y = 1, z = 2; \
        HOSTPROBE_ASSERT(_Tal_atomic_load_##suffix(&x) == 0); \
        HOSTPROBE_ASSERT(x == 0); \
        _Tal_atomic_store_##suffix(&x, y); \
        HOSTPROBE_ASSERT(_Tal_atomic_load_##suffix(&x) == 1); \
        HOSTPROBE_ASSERT(x == 1); \
        _Tal_atomic_store_##suffix##_relaxed(&x, z); \
        HOSTPROBE_ASSERT(_Tal_atomic_load_##suffix##_relaxed(&x) == 2); \
        HOSTPROBE_ASSERT(x == 2); \
        NEIGHBOURS_INTACT(); \
        Tal_RETURN_NONE; \
    }

// Both operations return the old value: 0 | 3 gives 3 and returns 0, then 3 & 1 gives 1 and
// returns 3. Using 3 lets the AND clear one bit and keep another. It is expanded for the unsigned
// types of ATOMIC_BIT_TYPES only.
#define ATOMIC_AND_OR_TEST(suffix, T) \
    TalObject *test_atomic_and_or_##suffix(TalObject *, TalObject *) { \
        ATOMIC_CELLS(T); \
        T y = 1, z = 3; \
        HOSTPROBE_ASSERT(_Tal_atomic_or_##suffix(&x, z) == 0); \
        HOSTPROBE_ASSERT(x == 3); \
        HOSTPROBE_ASSERT(_Tal_atomic_and_##suffix(&x, y) == 3); \
        HOSTPROBE_ASSERT(x == 1); \
        NEIGHBOURS_INTACT(); \
        Tal_RETURN_NONE; \
    }

// clang-format off
#define ATOMIC_INT_TYPES(X) \
    X(uint8, uint8_t) X(uint16, uint16_t) X(uint32, uint32_t) X(uint64, uint64_t) X(uintptr, uintptr_t) \
    X(int, int) X(uint, unsigned int) X(int8, int8_t) X(int16, int16_t) X(int32, int32_t) X(int64, int64_t) \
    X(intptr, intptr_t) X(ssize, Tal_ssize_t)
// clang-format off
#define ATOMIC_BIT_TYPES(X) \
    X(uint8, uint8_t) X(uint16, uint16_t) X(uint32, uint32_t) X(uint64, uint64_t) X(uintptr, uintptr_t)
// clang-format on
// clang-format on

ATOMIC_INT_TYPES(ATOMIC_ADD_TEST)
ATOMIC_INT_TYPES(ATOMIC_COMPARE_EXCHANGE_TEST)
ATOMIC_INT_TYPES(ATOMIC_EXCHANGE_TEST)
ATOMIC_INT_TYPES(ATOMIC_LOAD_STORE_TEST)
ATOMIC_BIT_TYPES(ATOMIC_AND_OR_TEST)

/* The pointer forms: x, y and z are pointers. */
TalObject *test_atomic_compare_exchange_ptr(TalObject *, TalObject *) {
    // y and z hold their own addresses, which gives two distinct non-null values without other
    // objects.
    void *x = nullptr, *y = &y, *z = &z;
    HOSTPROBE_ASSERT(_Tal_atomic_compare_exchange_ptr(&x, &y, z) == 0);
    HOSTPROBE_ASSERT(x == NULL);
    // The failed exchange replaced y's own address with the null found in x, and this null is what
    // lets the next call match.
    HOSTPROBE_ASSERT(y == NULL);
    HOSTPROBE_ASSERT(_Tal_atomic_compare_exchange_ptr(&x, &y, z) == 1);
    HOSTPROBE_ASSERT(x == z);
    HOSTPROBE_ASSERT(y == NULL);
    HOSTPROBE_ASSERT(_Tal_atomic_compare_exchange_ptr(&x, &y, z) == 0);
    HOSTPROBE_ASSERT(x == z);
    // x already holds z, so the null expected value no longer matches and y receives z.
    HOSTPROBE_ASSERT(y == z);
    Tal_RETURN_NONE;
}

TalObject *test_atomic_exchange_ptr(TalObject *, TalObject *) {
    // y is passed by value here, so it keeps its address and can be compared with x to the end.
    void *x = nullptr, *y = &y, *z = &z;
    HOSTPROBE_ASSERT(_Tal_atomic_exchange_ptr(&x, y) == NULL);
    HOSTPROBE_ASSERT(x == y);
    HOSTPROBE_ASSERT(_Tal_atomic_exchange_ptr(&x, z) == y);
    HOSTPROBE_ASSERT(x == z);
    HOSTPROBE_ASSERT(_Tal_atomic_exchange_ptr(&x, y) == z);
    HOSTPROBE_ASSERT(x == y);
    Tal_RETURN_NONE;
}

TalObject *test_atomic_load_store_ptr(TalObject *, TalObject *) {
    void *x = nullptr, *y = &y, *z = &z;
    HOSTPROBE_ASSERT(_Tal_atomic_load_ptr(&x) == NULL);
    HOSTPROBE_ASSERT(x == NULL);
    _Tal_atomic_store_ptr(&x, y);
    HOSTPROBE_ASSERT(_Tal_atomic_load_ptr(&x) == y);
    HOSTPROBE_ASSERT(x == y);
    // z differs from the y already in x, so the relaxed load must see this store and not the
    // previous one.
    _Tal_atomic_store_ptr_relaxed(&x, z);
    HOSTPROBE_ASSERT(_Tal_atomic_load_ptr_relaxed(&x) == z);
    HOSTPROBE_ASSERT(x == z);
    Tal_RETURN_NONE;
}

// Fences return nothing to compare, so the probe passes once all three have run.
TalObject *test_atomic_fences(TalObject *, TalObject *) {
    _Tal_atomic_fence_seq_cst();
    _Tal_atomic_fence_acquire();
    _Tal_atomic_fence_release();
    Tal_RETURN_NONE;
}

// Runs on a single thread, so it checks the values that the release store and acquire load carry,
// not their ordering between threads.
TalObject *test_atomic_release_acquire(TalObject *, TalObject *) {
    void *x = nullptr, *y = &y;
    HOSTPROBE_ASSERT(_Tal_atomic_load_ptr_acquire(&x) == NULL);
    _Tal_atomic_store_ptr_release(&x, y);
    HOSTPROBE_ASSERT(x == y);
    HOSTPROBE_ASSERT(_Tal_atomic_load_ptr_acquire(&x) == y);
    Tal_RETURN_NONE;
}

TalObject *test_atomic_load_store_int_release_acquire(TalObject *, TalObject *) {
    int x = 0, y = 1, z = 2;
    HOSTPROBE_ASSERT(_Tal_atomic_load_int_acquire(&x) == 0);
    _Tal_atomic_store_int_release(&x, y);
    HOSTPROBE_ASSERT(x == y);
    HOSTPROBE_ASSERT(_Tal_atomic_load_int_acquire(&x) == y);
    // The second round replaces a non-zero value, 1 by 2, where the first started from zero.
    _Tal_atomic_store_int_release(&x, z);
    HOSTPROBE_ASSERT(x == z);
    HOSTPROBE_ASSERT(_Tal_atomic_load_int_acquire(&x) == z);
    Tal_RETURN_NONE;
}

// clang-format off
#define ATOMIC_ENTRY(family, suffix) {"test_atomic_" #family "_" #suffix, test_atomic_##family##_##suffix, METH_NOARGS, nullptr},
// The type lists call their macro with a suffix and a type, so these adapters accept T and drop
// it. ATOMIC_ENTRY(add, uint8) yields the name "test_atomic_add_uint8" and the function of that
// name, with its own trailing comma.
#define ADD_ENTRY(suffix, T) ATOMIC_ENTRY(add, suffix)
#define CMPXCHG_ENTRY(suffix, T) ATOMIC_ENTRY(compare_exchange, suffix)
#define XCHG_ENTRY(suffix, T) ATOMIC_ENTRY(exchange, suffix)
#define LOAD_STORE_ENTRY(suffix, T) ATOMIC_ENTRY(load_store, suffix)
// Must be used with ATOMIC_BIT_TYPES: the wider list would name functions such as
// test_atomic_and_or_int, which are not defined.
#define AND_OR_ENTRY(suffix, T) ATOMIC_ENTRY(and_or, suffix)

// The lists that generate the tests also fill this table, so a type added to a list is both
// defined and registered. The pointer forms, fences and release/acquire tests are written by hand
// and need their own entries.
TalMethodDef atomic_methods[] = {
    ATOMIC_INT_TYPES(ADD_ENTRY)
    ATOMIC_INT_TYPES(CMPXCHG_ENTRY)
    ATOMIC_ENTRY(compare_exchange, ptr)
    ATOMIC_INT_TYPES(XCHG_ENTRY)
    ATOMIC_ENTRY(exchange, ptr)
    ATOMIC_INT_TYPES(LOAD_STORE_ENTRY)
    ATOMIC_ENTRY(load_store, ptr)
    ATOMIC_BIT_TYPES(AND_OR_ENTRY)
    {"test_atomic_fences", test_atomic_fences, METH_NOARGS, nullptr},
    {"test_atomic_release_acquire", test_atomic_release_acquire, METH_NOARGS, nullptr},
    {"test_atomic_load_store_int_release_acquire", test_atomic_load_store_int_release_acquire, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

}  // namespace

// Returns the status of the registration unchanged, leaving the caller to act on a failure.
int hostprobe_init_atomic(TalObject *m) { return TalModule_AddFunctions(m, atomic_methods); }
