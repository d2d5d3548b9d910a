/* The runtime's native hashtable (include/talhashtable.h): separate
   chaining over a power-of-two bucket array that doubles when the table
   holds more entries than buckets and never shrinks. */
#include "Tal.h"
#include "talhashtable.h"

#include "internal/hashtable.h"

namespace {

using Entry = _Tal_hashtable_entry_t;

// This must be a power of two, because bucket_of turns a hash into an index by masking with
// nbuckets - 1. Doubling in grow keeps it one.
constexpr size_t kInitialBuckets = 16;

void *table_alloc(_Tal_hashtable_t *ht, size_t size) { return ht->alloc.malloc(size); }

// With 16 buckets the mask is 15, so hash 0x35 lands in bucket 5. The result is the address of the
// head link, so callers can relink through it, but it goes stale once grow swaps the array.
Entry **bucket_of(_Tal_hashtable_t *ht, Tal_uhash_t hash) { return &ht->buckets[hash & (ht->nbuckets - 1)]; }

// The hash must come from hash_func for this same key. The stored hash is compared first, so
// compare_func runs just for full hash matches; it returns nonzero for equal keys, unlike strcmp.
Entry *find(_Tal_hashtable_t *ht, const void *key, Tal_uhash_t hash) {
    for (Entry *e = *bucket_of(ht, hash); e != nullptr; e = e->next)
        if (e->key_hash == hash && ht->compare_func(e->key, key)) return e;
    return nullptr;
}

Entry *get_entry(_Tal_hashtable_t *ht, const void *key) { return find(ht, key, ht->hash_func(key)); }

/* Doubles the bucket array; a failed allocation leaves the table as it
   was (it only gets slower). */
void grow(_Tal_hashtable_t *ht) {
    size_t n = ht->nbuckets * 2;
    Entry **buckets = (Entry **)table_alloc(ht, n * sizeof(Entry *));
    if (buckets == nullptr) return;
    for (size_t i = 0; i < n; i++) buckets[i] = nullptr;
    for (size_t i = 0; i < ht->nbuckets; i++) {
        Entry *e = ht->buckets[i];
        while (e != nullptr) {
            // Read next before e->next is overwritten, or the rest of the old chain is lost.
            Entry *next = e->next;
            // The stored hash saves calling hash_func again. Going from 16 to 32 buckets, hash
            // 0x35 moves from bucket 5 to bucket 21, while 0x25 stays in 5.
            Entry **slot = &buckets[e->key_hash & (n - 1)];
            e->next = *slot;
            *slot = e;
            e = next;
        }
    }
    ht->alloc.free(ht->buckets);
    ht->buckets = buckets;
    ht->nbuckets = n;
}

// The entry must already be unlinked from its chain. A null destroy function means the table does
// not own that part, and destroy_value is false when the value passes to the caller.
void destroy_entry(_Tal_hashtable_t *ht, Entry *e, bool destroy_value) {
    if (ht->key_destroy_func != nullptr) ht->key_destroy_func((void *)e->key);
    if (destroy_value && ht->value_destroy_func != nullptr) ht->value_destroy_func(e->value);
    ht->alloc.free(e);
}

}  // namespace

_Tal_hashtable_t *_Tal_hashtable_new_full(_Tal_hashtable_hash_func hash_func,
                                          _Tal_hashtable_compare_func compare_func,
                                          _Tal_hashtable_destroy_func key_destroy,
                                          _Tal_hashtable_destroy_func value_destroy,
                                          const _Tal_hashtable_allocator_t *allocator) {
    _Tal_hashtable_allocator_t alloc = {TalMem_RawMalloc, TalMem_RawFree};
    // The allocator is copied into the table, so the caller's struct need not outlive this call,
    // and later frees match these allocations.
    if (allocator != nullptr) alloc = *allocator;
    auto *ht = (_Tal_hashtable_t *)alloc.malloc(sizeof(_Tal_hashtable_t));
    if (ht == nullptr) return nullptr;
    ht->buckets = (Entry **)alloc.malloc(kInitialBuckets * sizeof(Entry *));
    if (ht->buckets == nullptr) {
        alloc.free(ht);
        return nullptr;
    }
    for (size_t i = 0; i < kInitialBuckets; i++) ht->buckets[i] = nullptr;
    ht->nentries = 0;
    ht->nbuckets = kInitialBuckets;
    ht->hash_func = hash_func;
    ht->compare_func = compare_func;
    ht->get_entry_func = get_entry;
    ht->key_destroy_func = key_destroy;
    ht->value_destroy_func = value_destroy;
    ht->alloc = alloc;
    return ht;
}

_Tal_hashtable_t *_Tal_hashtable_new(_Tal_hashtable_hash_func hash_func,
                                     _Tal_hashtable_compare_func compare_func) {
    return _Tal_hashtable_new_full(hash_func, compare_func, nullptr, nullptr, nullptr);
}

// Returns -1 only when a new entry cannot be allocated, with the table unchanged. For a key
// already present, the stored key stays and just the value is replaced.
int _Tal_hashtable_set(_Tal_hashtable_t *ht, const void *key, void *value) {
    Tal_uhash_t hash = ht->hash_func(key);
    Entry *e = find(ht, key, hash);
    if (e != nullptr) {
        void *old = e->value;
        e->value = value;
        // Setting the same pointer again must not destroy the value that is still stored.
        if (old != value && ht->value_destroy_func != nullptr) ht->value_destroy_func(old);
        return 0;
    }
    e = (Entry *)table_alloc(ht, sizeof(Entry));
    if (e == nullptr) return -1;
    e->key_hash = hash;
    e->key = key;
    e->value = value;
    Entry **slot = bucket_of(ht, hash);
    e->next = *slot;
    *slot = e;
    ht->nentries++;
    // The 17th entry in 16 buckets triggers this. A failed grow does not fail the insertion.
    if (ht->nentries > ht->nbuckets) grow(ht);
    return 0;
}

// A null result means either a missing key or a stored null value.
void *_Tal_hashtable_get(_Tal_hashtable_t *ht, const void *key) {
    Entry *e = ht->get_entry_func(ht, key);
    return e != nullptr ? e->value : nullptr;
}

void *_Tal_hashtable_steal(_Tal_hashtable_t *ht, const void *key) {
    Tal_uhash_t hash = ht->hash_func(key);
    // Walking the address of each link lets the head and later entries be unlinked by the same
    // assignment.
    for (Entry **link = bucket_of(ht, hash); *link != nullptr; link = &(*link)->next) {
        Entry *e = *link;
        if (e->key_hash != hash || !ht->compare_func(e->key, key)) continue;
        *link = e->next;
        ht->nentries--;
        void *value = e->value;
        destroy_entry(ht, e, false);
        return value;
    }
    return nullptr;
}

size_t _Tal_hashtable_len(const _Tal_hashtable_t *ht) { return ht->nentries; }

// Stops at the first nonzero result and returns it. The callback must not remove the current entry
// or add entries: e->next is read after the call, and grow relinks chains.
int _Tal_hashtable_foreach(_Tal_hashtable_t *ht, _Tal_hashtable_foreach_func func, void *arg) {
    for (size_t i = 0; i < ht->nbuckets; i++) {
        for (Entry *e = ht->buckets[i]; e != nullptr; e = e->next) {
            int rc = func(ht, e->key, e->value, arg);
            if (rc != 0) return rc;
        }
    }
    return 0;
}

void _Tal_hashtable_clear(_Tal_hashtable_t *ht) {
    for (size_t i = 0; i < ht->nbuckets; i++) {
        Entry *e = ht->buckets[i];
        // The chain is detached before destroy functions run, so a lookup from one of them does
        // not meet freed entries.
        ht->buckets[i] = nullptr;
        while (e != nullptr) {
            Entry *next = e->next;
            destroy_entry(ht, e, true);
            e = next;
        }
    }
    ht->nentries = 0;
}

void _Tal_hashtable_destroy(_Tal_hashtable_t *ht) {
    if (ht == nullptr) return;
    _Tal_hashtable_clear(ht);
    ht->alloc.free(ht->buckets);
    ht->alloc.free(ht);
}

Tal_uhash_t _Tal_hashtable_hash_ptr(const void *key) {
    /* The low bits of an address are mostly zero: fold them away. */
    uintptr_t p = (uintptr_t)key;
    // This rotates right by four bits, so no bits are lost: 0x1230 becomes 0x123.
    return (Tal_uhash_t)((p >> 4) | (p << (8 * sizeof(uintptr_t) - 4)));
}

int _Tal_hashtable_compare_direct(const void *key1, const void *key2) { return key1 == key2; }
