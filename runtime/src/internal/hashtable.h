/* The layout of the runtime's native hashtable (talhashtable.h), for the
   runtime's own sources and its probe modules: the entry record, the
   counts and the lookup routine a table carries. */
#ifndef TAL_INTERNAL_HASHTABLE_H
#define TAL_INTERNAL_HASHTABLE_H

#include "talhashtable.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _Tal_hashtable_entry {
    struct _Tal_hashtable_entry *next; /* the next entry of the same bucket */
    Tal_uhash_t key_hash;
    const void *key;
    void *value;
} _Tal_hashtable_entry_t;

/* The entry of key, or NULL. */
typedef _Tal_hashtable_entry_t *(*_Tal_hashtable_get_entry_func)(_Tal_hashtable_t *ht, const void *key);

struct _Tal_hashtable_t {
    size_t nentries;
    size_t nbuckets; /* a power of two */
    _Tal_hashtable_entry_t **buckets;
    _Tal_hashtable_hash_func hash_func;
    _Tal_hashtable_compare_func compare_func;
    _Tal_hashtable_get_entry_func get_entry_func;
    _Tal_hashtable_destroy_func key_destroy_func;
    _Tal_hashtable_destroy_func value_destroy_func;
    _Tal_hashtable_allocator_t alloc;
};

#ifdef __cplusplus
}
#endif

#endif
