/* The runtime's hashtable of native keys and values: a table of untyped
   pointers with the caller's hash and equality, and optional destructors
   for keys and values. Used by modules that look native records up by
   name. No function sets a runtime exception: allocation failures are
   reported by the return value only. Not thread-safe; callers serialise
   access (usually with the runtime lock). */
#ifndef TAL_HASHTABLE_H
#define TAL_HASHTABLE_H

#include "talport.h"

TAL_EXTERN_C_BEGIN

typedef struct _Tal_hashtable_t _Tal_hashtable_t;

typedef Tal_uhash_t (*_Tal_hashtable_hash_func)(const void *key);
/* Non-zero when the two keys are equal. */
typedef int (*_Tal_hashtable_compare_func)(const void *key1, const void *key2);
typedef void (*_Tal_hashtable_destroy_func)(void *data);
/* Called for each entry; a non-zero result stops the walk and is returned. */
typedef int (*_Tal_hashtable_foreach_func)(_Tal_hashtable_t *ht, const void *key, const void *value, void *arg);

/* The memory of the table itself; NULL means the runtime's raw allocator. */
typedef struct {
    void *(*malloc)(size_t size);
    void (*free)(void *ptr);
} _Tal_hashtable_allocator_t;

/* A new empty table, or NULL when memory runs out. key_destroy and
   value_destroy may be NULL; they run when an entry leaves the table
   (removal by _Tal_hashtable_clear or _Tal_hashtable_destroy, or a value
   replaced by _Tal_hashtable_set). */
TAL_API _Tal_hashtable_t *_Tal_hashtable_new_full(_Tal_hashtable_hash_func hash_func,
                                                  _Tal_hashtable_compare_func compare_func,
                                                  _Tal_hashtable_destroy_func key_destroy,
                                                  _Tal_hashtable_destroy_func value_destroy,
                                                  const _Tal_hashtable_allocator_t *allocator);
TAL_API _Tal_hashtable_t *_Tal_hashtable_new(_Tal_hashtable_hash_func hash_func,
                                             _Tal_hashtable_compare_func compare_func);

/* Enters key with value: 0, or -1 when memory runs out (the table is then
   unchanged and neither key nor value is destroyed). An existing equal key
   keeps its entry and its stored key; its old value is destroyed. */
TAL_API int _Tal_hashtable_set(_Tal_hashtable_t *ht, const void *key, void *value);
/* The value stored under key, or NULL. */
TAL_API void *_Tal_hashtable_get(_Tal_hashtable_t *ht, const void *key);
/* Removes the entry of key and returns its value without destroying it
   (its key is destroyed); NULL when there is none. */
TAL_API void *_Tal_hashtable_steal(_Tal_hashtable_t *ht, const void *key);
TAL_API size_t _Tal_hashtable_len(const _Tal_hashtable_t *ht);
TAL_API int _Tal_hashtable_foreach(_Tal_hashtable_t *ht, _Tal_hashtable_foreach_func func, void *arg);
/* Removes every entry, destroying keys and values. */
TAL_API void _Tal_hashtable_clear(_Tal_hashtable_t *ht);
/* Clears the table and frees it; NULL is accepted. */
TAL_API void _Tal_hashtable_destroy(_Tal_hashtable_t *ht);

/* Keys compared by address. */
TAL_API Tal_uhash_t _Tal_hashtable_hash_ptr(const void *key);
TAL_API int _Tal_hashtable_compare_direct(const void *key1, const void *key2);

TAL_EXTERN_C_END

#endif
