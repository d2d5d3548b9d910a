/* Atomic operations on every integer width, on sizes and on pointers, as
   inline functions over the compiler's atomic builtins. Read-modify-write
   operations return the value before the change; compare_exchange stores
   desired when *obj equals *expected and returns 1, else copies *obj into
   *expected and returns 0. Plain loads and stores are sequentially
   consistent; the _relaxed, _acquire and _release forms order less. */
#ifndef TAL_ATOMIC_H
#define TAL_ATOMIC_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* Builds families of inline functions from one template: each use of the macro below pastes a
   suffix into the function names and sets the operand type. A second macro adds the bitwise
   operations, and both are undefined once expanded, so only the functions remain. Pointers get
   handwritten versions that take void * and cast inside, and standalone fences come last. No state
   is kept here: each function works only on the memory its caller passes in, and a release store
   in one thread is meant to meet an acquire load of the same variable in another. */
#define _TAL_ATOMIC_COMMON(suffix, T) \
    static inline T _Tal_atomic_add_##suffix(T *obj, T value) { \
        return __atomic_fetch_add(obj, value, __ATOMIC_SEQ_CST); \
    } \
    static inline int _Tal_atomic_compare_exchange_##suffix(T *obj, T *expected, T desired) { \
        return __atomic_compare_exchange_n(obj, expected, desired, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
    } \
    static inline T _Tal_atomic_exchange_##suffix(T *obj, T value) { \
        return __atomic_exchange_n(obj, value, __ATOMIC_SEQ_CST); \
    } \
    static inline T _Tal_atomic_load_##suffix(const T *obj) { return __atomic_load_n(obj, __ATOMIC_SEQ_CST); } \
    static inline T _Tal_atomic_load_##suffix##_relaxed(const T *obj) { \
        return __atomic_load_n(obj, __ATOMIC_RELAXED); \
    } \
    static inline T _Tal_atomic_load_##suffix##_acquire(const T *obj) { \
        return __atomic_load_n(obj, __ATOMIC_ACQUIRE); \
    } \
    static inline void _Tal_atomic_store_##suffix(T *obj, T value) { \
        __atomic_store_n(obj, value, __ATOMIC_SEQ_CST); \
    } \
    static inline void _Tal_atomic_store_##suffix##_relaxed(T *obj, T value) { \
        __atomic_store_n(obj, value, __ATOMIC_RELAXED); \
    } \
    static inline void _Tal_atomic_store_##suffix##_release(T *obj, T value) { \
        __atomic_store_n(obj, value, __ATOMIC_RELEASE); \
    }

/* and/or exist for the unsigned types. */
#define _TAL_ATOMIC_BITS(suffix, T) \
    static inline T _Tal_atomic_and_##suffix(T *obj, T value) { \
        return __atomic_fetch_and(obj, value, __ATOMIC_SEQ_CST); \
    } \
    static inline T _Tal_atomic_or_##suffix(T *obj, T value) { \
        return __atomic_fetch_or(obj, value, __ATOMIC_SEQ_CST); \
    }

/* Suffix and type are separate arguments because a type such as "unsigned int" cannot be pasted
   into a name. Addition wraps at the type's width: adding 1 to a uint8 holding 255 stores 0 and
   returns 255. */
_TAL_ATOMIC_COMMON(int, int)
_TAL_ATOMIC_COMMON(uint, unsigned int)
_TAL_ATOMIC_COMMON(int8, int8_t)
_TAL_ATOMIC_COMMON(uint8, uint8_t)
_TAL_ATOMIC_COMMON(int16, int16_t)
_TAL_ATOMIC_COMMON(uint16, uint16_t)
_TAL_ATOMIC_COMMON(int32, int32_t)
_TAL_ATOMIC_COMMON(uint32, uint32_t)
_TAL_ATOMIC_COMMON(int64, int64_t)
_TAL_ATOMIC_COMMON(uint64, uint64_t)
_TAL_ATOMIC_COMMON(intptr, intptr_t)
_TAL_ATOMIC_COMMON(uintptr, uintptr_t)
_TAL_ATOMIC_COMMON(ssize, ssize_t)
_TAL_ATOMIC_BITS(uint8, uint8_t)
_TAL_ATOMIC_BITS(uint16, uint16_t)
_TAL_ATOMIC_BITS(uint32, uint32_t)
_TAL_ATOMIC_BITS(uint64, uint64_t)
_TAL_ATOMIC_BITS(uintptr, uintptr_t)

#undef _TAL_ATOMIC_COMMON
#undef _TAL_ATOMIC_BITS

/* Pointers: obj and expected point at a pointer variable. */
static inline int _Tal_atomic_compare_exchange_ptr(void *obj, void *expected, void *desired) {
    /* The 0 asks for the strong form, which never fails spuriously, so a 0 result means the
       pointers differed. A retry loop can then reuse *expected, which already holds the value
       seen. */
    return __atomic_compare_exchange_n((void **)obj, (void **)expected, desired, 0, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}
static inline void *_Tal_atomic_exchange_ptr(void *obj, void *value) {
    /* Only the pointer is swapped; no reference count changes, so the caller must deal with the
       old value returned. */
    return __atomic_exchange_n((void **)obj, value, __ATOMIC_SEQ_CST);
}
static inline void *_Tal_atomic_load_ptr(const void *obj) {
    return __atomic_load_n((void *const *)obj, __ATOMIC_SEQ_CST);
}
static inline void *_Tal_atomic_load_ptr_relaxed(const void *obj) {
    /* The pointer is read whole, but this load alone does not order reads of what it points to. */
    return __atomic_load_n((void *const *)obj, __ATOMIC_RELAXED);
}
static inline void *_Tal_atomic_load_ptr_acquire(const void *obj) {
    /* Seeing a pointer stored by the release form also makes visible what that thread wrote before
       storing it. */
    return __atomic_load_n((void *const *)obj, __ATOMIC_ACQUIRE);
}
static inline void _Tal_atomic_store_ptr(void *obj, void *value) {
    __atomic_store_n((void **)obj, value, __ATOMIC_SEQ_CST);
}
static inline void _Tal_atomic_store_ptr_relaxed(void *obj, void *value) {
    __atomic_store_n((void **)obj, value, __ATOMIC_RELAXED);
}
static inline void _Tal_atomic_store_ptr_release(void *obj, void *value) {
    /* Fill in the pointed-to object before this call; writes made after it are not covered. */
    __atomic_store_n((void **)obj, value, __ATOMIC_RELEASE);
}

/* Fences. */
static inline void _Tal_atomic_fence_seq_cst(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
/* Placed after a relaxed load, it keeps later reads and writes from moving ahead of that load. */
static inline void _Tal_atomic_fence_acquire(void) { __atomic_thread_fence(__ATOMIC_ACQUIRE); }
/* Goes before a relaxed store, so that earlier writes are ordered ahead of it. */
static inline void _Tal_atomic_fence_release(void) { __atomic_thread_fence(__ATOMIC_RELEASE); }

#endif
