/* The dict type: an insertion-ordered hash table, and the C interface of
   containers.h. Views and iterators are in dictview.cpp.

   The keys record (internal/dict.h) holds a sparse index array and a dense
   array of entries in insertion order, so iteration follows insertion and
   deletion leaves a hole that a resize compacts. Lookups probe the index
   with perturbation: i = 5*i + perturb + 1, perturb >>= 5, so every slot
   is reached and the higher hash bits take part. A table whose keys are all
   exact strs is marked so; its lookups compare identity, then hash and
   characters, and never call back into user code.

   Split tables share one keys record between the instances of a class;
   each dict keeps its values and their insertion order in a values
   record. Such a dict becomes combined when it gets a key the shared
   record cannot take, or when popitem() is used on it.

   A lookup in a general table calls __eq__, which may change the dict; the
   lookup starts over when the entry it compared against moved. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/containers.h"
#include "internal/dict.h"

// The smallest table has 2**3 = 8 slots, with room for 5 entries. The two constants must change
// together, and the index array of the empty image must follow them.
#define DICT_LOG_MINSIZE 3
#define DICT_MINSIZE 8
#define PERTURB_SHIFT 5

// At most two thirds of the slots may be taken: 8 slots give 5 entries, 16 give 10, 64 give 42.
// The probe loops depend on the rest, because a search for a missing key ends only at an empty
// slot.
static inline Tal_ssize_t usable_fraction(Tal_ssize_t n) { return (n << 1) / 3; }

// The smallest exponent, from 3 up, whose power of two reaches minsize: 5 gives 3, 9 and 15 give
// 4. The bound of 62 keeps the shift inside a signed 64-bit number; new_keys_object refuses
// exponents from 60 up.
static inline uint8_t calculate_log2_keysize(Tal_ssize_t minsize) {
    uint8_t log2 = DICT_LOG_MINSIZE;
    while (log2 < 62 && ((Tal_ssize_t)1 << log2) < minsize) {
        log2++;
    }
    return log2;
}

/* The size whose usable part holds n entries. */
static inline uint8_t estimate_log2_keysize(Tal_ssize_t n) { return calculate_log2_keysize((n * 3 + 1) / 2); }

// Growth follows the live entries, not the old size. A full table of 8 slots with 5 live entries
// asks for 15 and gets 16; if only 1 of the 5 is still live it asks for 3 and is rebuilt with 8.
#define GROWTH_RATE(d) ((d)->ma_used * 3)
#define DK_SIZE(dk) ((Tal_ssize_t)1 << (dk)->dk_log2_size)
// Since the size is a power of two, masking a hash gives its remainder, which is the first slot to
// try.
#define DK_MASK(dk) (DK_SIZE(dk) - 1)

/* ---- the shared empty keys record ------------------------------------- */

/* A plain image of a keys record of 8 empty slots and no room for entries,
   shared by every empty dict. It is never written to or freed. */
struct EmptyKeysImage {
    // The image is cast to TalDictKeysObject, so the order and the types of these fields must
    // follow that record.
    Tal_ssize_t dk_refcnt;
    uint8_t dk_log2_size;
    uint8_t dk_log2_index_bytes;
    uint8_t dk_kind;
    uint8_t _dk_pad;
    uint32_t dk_version;
    // Zero here and in dk_nentries: there is no room, so an insertion has to make a real record
    // first.
    Tal_ssize_t dk_usable;
    Tal_ssize_t dk_nentries;
    int8_t dk_indices[8];
};
static_assert(offsetof(EmptyKeysImage, dk_indices) == offsetof(TalDictKeysObject, dk_indices),
              "empty keys image must match the keys record");

static EmptyKeysImage dict_empty_keys_image = {
    (Tal_ssize_t)1 << 40,
    DICT_LOG_MINSIZE,
    DICT_LOG_MINSIZE,
    TAL_DICT_KEYS_UNICODE,
    0,
    0,
    0,
    0,
    {-1, -1, -1, -1, -1, -1, -1, -1},
};
// The empty record is recognised by its address. Code that frees a record, counts its references
// or gives it a version compares with this pointer first.
#define TAL_EMPTY_KEYS ((TalDictKeysObject *)&dict_empty_keys_image)

/* ---- keys records ------------------------------------------------------ */

static inline Tal_ssize_t dk_get_index(const TalDictKeysObject *keys, Tal_ssize_t i) {
    // The width of an index cell depends on the number of slots: one byte below 2**8, two below
    // 2**16, four below 2**32, then eight. Signed types leave room for the negative markers; a
    // table of 128 slots has at most 85 entries, which fits int8_t.
    int log2size = keys->dk_log2_size;
    if (log2size < 8) {
        return ((const int8_t *)keys->dk_indices)[i];
    }
    if (log2size < 16) {
        return ((const int16_t *)keys->dk_indices)[i];
    }
    if (log2size >= 32) {
        return ((const int64_t *)keys->dk_indices)[i];
    }
    return ((const int32_t *)keys->dk_indices)[i];
}

static inline void dk_set_index(TalDictKeysObject *keys, Tal_ssize_t i, Tal_ssize_t ix) {
    // The limits must be the same as in dk_get_index and new_keys_object, or cells would be
    // written at one width and read at another.
    int log2size = keys->dk_log2_size;
    if (log2size < 8) {
        ((int8_t *)keys->dk_indices)[i] = (int8_t)ix;
    } else if (log2size < 16) {
        ((int16_t *)keys->dk_indices)[i] = (int16_t)ix;
    } else if (log2size >= 32) {
        ((int64_t *)keys->dk_indices)[i] = (int64_t)ix;
    } else {
        ((int32_t *)keys->dk_indices)[i] = (int32_t)ix;
    }
}

static TalDictKeysObject *new_keys_object(uint8_t log2_size, Tal_ssize_t usable, uint8_t kind) {
    if (log2_size >= 60) {
        TalErr_NoMemory();
        return NULL;
    }
    // The log2 of the index size in bytes, which is the slot count times the cell width. For
    // log2_size 10 there are 1024 cells of two bytes, 2048 bytes in all, so log2_bytes is 11.
    uint8_t log2_bytes;
    if (log2_size < 8) {
        log2_bytes = log2_size;
    } else if (log2_size < 16) {
        log2_bytes = log2_size + 1;
    } else if (log2_size >= 32) {
        log2_bytes = log2_size + 3;
    } else {
        log2_bytes = log2_size + 2;
    }
    size_t index_bytes = (size_t)1 << log2_bytes;
    size_t entry_bytes = sizeof(TalDictKeyEntry) * (size_t)usable;
    // Header, index and entries share one block, so a record is freed with one call and can grow
    // only by being built anew.
    TalDictKeysObject *dk =
        (TalDictKeysObject *)TalMem_Malloc(sizeof(TalDictKeysObject) + index_bytes + entry_bytes);
    if (dk == NULL) {
        TalErr_NoMemory();
        return NULL;
    }
    dk->dk_refcnt = 1;
    dk->dk_log2_size = log2_size;
    dk->dk_log2_index_bytes = log2_bytes;
    dk->dk_kind = kind;
    dk->_dk_pad = 0;
    dk->dk_version = 0;
    dk->dk_usable = usable;
    dk->dk_nentries = 0;
    // Bytes of 0xff read as -1, the empty marker, at each of the cell widths.
    memset(&dk->dk_indices[0], 0xff, index_bytes);
    memset(_TalDictKeys_Entries(dk), 0, entry_bytes);
    return dk;
}

static size_t keys_size(TalDictKeysObject *dk) {
    // The places still free plus those handed out: a new table of 8 slots has 5 + 0, and after one
    // insertion 4 + 1. popitem lowers dk_nentries without raising dk_usable, so the sum can fall;
    // a clone of this size still has room for what its counters promise.
    Tal_ssize_t capacity = dk->dk_usable + dk->dk_nentries;
    return sizeof(TalDictKeysObject) + ((size_t)1 << dk->dk_log2_index_bytes) +
           sizeof(TalDictKeyEntry) * (size_t)capacity;
}

/* Frees a keys record whose references have been moved elsewhere. */
static void free_keys_storage(TalDictKeysObject *dk) {
    // The keys and values must not be released here, unlike in dictkeys_decref: dictresize has
    // already moved them to the new record.
    if (dk != TAL_EMPTY_KEYS) {
        TalMem_Free(dk);
    }
}

static void dictkeys_decref(TalDictKeysObject *dk) {
    if (dk == TAL_EMPTY_KEYS) {
        return;
    }
    if (--dk->dk_refcnt > 0) {
        return;
    }
    // The last owner is gone. Deleted entries hold nulls, and in a split record me_value is null
    // because the values belong to the dicts, hence the X forms.
    TalDictKeyEntry *entries = _TalDictKeys_Entries(dk);
    for (Tal_ssize_t i = 0, n = dk->dk_nentries; i < n; i++) {
        Tal_XDECREF(entries[i].me_key);
        Tal_XDECREF(entries[i].me_value);
    }
    TalMem_Free(dk);
}

void _TalDictKeys_DecRef(TalDictKeysObject *keys) { dictkeys_decref(keys); }

TalDictKeysObject *_TalDict_NewSharedKeys(void) {
    // There are 2**6 = 64 slots, but the number of entries is limited by TAL_SHARED_KEYS_MAX_SIZE.
    // That limit must fit a uint8_t, since values records keep their capacity and their order in
    // bytes.
    return new_keys_object(6, TAL_SHARED_KEYS_MAX_SIZE, TAL_DICT_KEYS_SPLIT);
}

uint32_t _TalDictKeys_GetVersionForCurrentState(TalInterpreterState *interp, TalDictKeysObject *keys) {
    // A version stands for one state of the keys. It is given out on demand and set back to 0 when
    // a key is added or removed, so a remembered nonzero version that still matches means the same
    // keys. Replacing a value does not change it.
    if (keys->dk_version != 0) {
        return keys->dk_version;
    }
    // 0 means "no version". The empty image must not be written to, and a counter that stands at 0
    // gives none out.
    if (keys == TAL_EMPTY_KEYS || interp == NULL || interp->next_dict_keys_version == 0) {
        return 0;
    }
    keys->dk_version = interp->next_dict_keys_version++;
    return keys->dk_version;
}

/* ---- values records of split tables ----------------------------------- */

static size_t values_size(uint8_t capacity) {
    // Each slot takes one pointer and one byte of the order list.
    return offsetof(TalDictValues, values) + (size_t)capacity * (sizeof(TalObject *) + 1);
}

static TalDictValues *new_values(uint8_t capacity) {
    TalDictValues *v = (TalDictValues *)TalMem_Malloc(values_size(capacity));
    if (v == NULL) {
        TalErr_NoMemory();
        return NULL;
    }
    // The order bytes are left as they are, because size tells how many of them count. The value
    // slots have to be cleared: null there means that the dict lacks the key.
    v->capacity = capacity;
    v->size = 0;
    v->embedded = 0;
    v->valid = 1;
    memset(v->_pad, 0, sizeof(v->_pad));
    memset(v->values, 0, (size_t)capacity * sizeof(TalObject *));
    return v;
}

static void free_values(TalDictValues *v) {
    // Records made by new_values have the embedded flag off and are freed here; flagged ones are
    // left alone. The values are not released, so the caller must have dropped or moved them.
    if (v != NULL && !v->embedded) {
        TalMem_Free(v);
    }
}

/* Room for value slot ix; 0 or -1. */
static int values_grow(TalDictObject *mp, Tal_ssize_t ix) {
    TalDictValues *old = mp->ma_values;
    if (ix < old->capacity) {
        return 0;
    }
    // Rounds up to the next multiple of 4 above ix: 4 to 7 give 8, and 8 gives 12. Adding keys one
    // by one therefore does not copy the record each time.
    Tal_ssize_t want = (ix + 4) & ~(Tal_ssize_t)3;
    if (want > TAL_SHARED_KEYS_MAX_SIZE) {
        want = TAL_SHARED_KEYS_MAX_SIZE;
    }
    TalDictValues *v = new_values((uint8_t)want);
    if (v == NULL) {
        return -1;
    }
    // The references move along with the pointers, so no count changes. Value numbers stay the
    // same, as they must match the entries of the shared keys.
    memcpy(v->values, old->values, (size_t)old->capacity * sizeof(TalObject *));
    memcpy(_TalDictValues_Order(v), _TalDictValues_Order(old), old->size);
    v->size = old->size;
    free_values(old);
    mp->ma_values = v;
    return 0;
}

// Another instance may have added keys to the shared record since this values record was made. A
// number past its capacity then means that this dict lacks the key.
static inline TalObject *split_value(TalDictObject *mp, Tal_ssize_t ix) {
    TalDictValues *v = mp->ma_values;
    return ix < v->capacity ? v->values[ix] : NULL;
}

// Closes the gap so that the remaining bytes keep insertion order: 2, 0, 1 without 0 becomes 2, 1.
// A number that is not in the list changes nothing.
static void values_remove_order(TalDictValues *v, Tal_ssize_t ix) {
    uint8_t *order = _TalDictValues_Order(v);
    for (int i = 0; i < v->size; i++) {
        if (order[i] == ix) {
            memmove(&order[i], &order[i + 1], (size_t)(v->size - i - 1));
            v->size--;
            return;
        }
    }
}

/* ---- lookup ------------------------------------------------------------ */

/* Lookup of an exact str in a table where no user code can run. */
static Tal_ssize_t unicode_lookup(TalDictKeysObject *dk, TalObject *key, Tal_hash_t hash) {
    TalDictKeyEntry *ep0 = _TalDictKeys_Entries(dk);
    size_t mask = (size_t)DK_MASK(dk);
    size_t perturb = (size_t)hash;
    size_t i = (size_t)hash & mask;
    for (;;) {
        Tal_ssize_t ix = dk_get_index(dk, (Tal_ssize_t)i);
        if (ix >= 0) {
            TalDictKeyEntry *ep = &ep0[ix];
            if (ep->me_key == key || (ep->me_hash == hash && TalUnicode_CheckExact(ep->me_key) &&
                                      _TalCont_UnicodeEq(ep->me_key, key))) {
                return ix;
            }
        } else if (ix == TAL_DKIX_EMPTY) {
            return TAL_DKIX_EMPTY;
        }
        // A deleted slot also gets here: the search must go on past it, or keys that were placed
        // further along would be lost. The shift comes before the step, so higher hash bits count
        // from the first collision: in 8 slots the hashes 8 and 40 both start at 0, then go to 1
        // and 2.
        perturb >>= PERTURB_SHIFT;
        i = (i * 5 + perturb + 1) & mask;
    }
}

Tal_ssize_t _TalDictKeys_StringLookup(TalDictKeysObject *keys, TalObject *key) {
    // Works on the keys record alone, so for a split table a hit does not tell whether a given
    // dict has a value. A general table is reported as lacking the key instead of being searched,
    // and a hashing error is cleared, so no exception comes out.
    if (!TalUnicode_CheckExact(key) || keys->dk_kind == TAL_DICT_KEYS_GENERAL) {
        return TAL_DKIX_EMPTY;
    }
    Tal_hash_t hash = _TalCont_Hash(key);
    if (hash == -1) {
        TalErr_Clear();
        return TAL_DKIX_EMPTY;
    }
    return unicode_lookup(keys, key, hash);
}

/* Finds key: its entry number (value in *value_addr, NULL when a split
   dict lacks it), TAL_DKIX_EMPTY, or TAL_DKIX_ERROR with an exception. */
static Tal_ssize_t dict_lookup(TalDictObject *mp, TalObject *key, Tal_hash_t hash, TalObject **value_addr) {
    TalDictKeysObject *dk;
    Tal_ssize_t ix;
restart:
    dk = mp->ma_keys;
    // Split records take this way too. A key that is not an exact str goes through the loop below
    // even in a table of strs, because its comparison may be user code.
    if (dk->dk_kind != TAL_DICT_KEYS_GENERAL && TalUnicode_CheckExact(key)) {
        ix = unicode_lookup(dk, key, hash);
    } else {
        TalDictKeyEntry *ep0 = _TalDictKeys_Entries(dk);
        size_t mask = (size_t)DK_MASK(dk);
        size_t perturb = (size_t)hash;
        size_t i = (size_t)hash & mask;
        for (;;) {
            ix = dk_get_index(dk, (Tal_ssize_t)i);
            if (ix == TAL_DKIX_EMPTY) {
                break;
            }
            if (ix >= 0) {
                TalDictKeyEntry *ep = &ep0[ix];
                if (ep->me_key == key) {
                    break;
                }
                if (ep->me_hash == hash) {
                    // Holds the stored key during the comparison, which may remove it from the
                    // dict.
                    TalObject *startkey = Tal_NewRef(ep->me_key);
                    int cmp = TalObject_RichCompareBool(startkey, key, Tal_EQ);
                    Tal_DECREF(startkey);
                    if (cmp < 0) {
                        *value_addr = NULL;
                        return TAL_DKIX_ERROR;
                    }
                    // The order of the two tests matters: if the table was replaced, ep may point
                    // into a freed record, so it is read only when dk is still the current one.
                    if (dk != mp->ma_keys || ep->me_key != startkey) {
                        /* The comparison changed the table. */
                        goto restart;
                    }
                    if (cmp > 0) {
                        break;
                    }
                }
            }
            perturb >>= PERTURB_SHIFT;
            i = (i * 5 + perturb + 1) & mask;
        }
    }
    // An entry number is not yet a hit for a split dict: the value is looked up under the same
    // number in the dict's own record and may be null. Callers that want to know whether the key
    // is there test the value.
    if (ix >= 0) {
        *value_addr = mp->ma_values != NULL ? split_value(mp, ix) : _TalDictKeys_Entries(dk)[ix].me_value;
    } else {
        *value_addr = NULL;
    }
    return ix;
}

/* The first free index slot for hash (no key is compared). */
static Tal_ssize_t find_empty_slot(TalDictKeysObject *keys, Tal_hash_t hash) {
    // Stops at an empty or a deleted slot, so deleted ones are reused. The key must be known to be
    // absent, and the table must have room, or the loop would find no free slot.
    size_t mask = (size_t)DK_MASK(keys);
    size_t i = (size_t)hash & mask;
    Tal_ssize_t ix = dk_get_index(keys, (Tal_ssize_t)i);
    for (size_t perturb = (size_t)hash; ix >= 0;) {
        perturb >>= PERTURB_SHIFT;
        i = (i * 5 + perturb + 1) & mask;
        ix = dk_get_index(keys, (Tal_ssize_t)i);
    }
    return (Tal_ssize_t)i;
}

/* The index slot that holds entry ix. */
static Tal_ssize_t lookdict_index(TalDictKeysObject *k, Tal_hash_t hash, Tal_ssize_t index) {
    // Compares entry numbers instead of keys, so no user code runs. hash must be the one stored
    // with the entry, since the search has to follow the same path as the insertion did.
    size_t mask = (size_t)DK_MASK(k);
    size_t perturb = (size_t)hash;
    size_t i = (size_t)hash & mask;
    for (;;) {
        Tal_ssize_t ix = dk_get_index(k, (Tal_ssize_t)i);
        if (ix == index) {
            return (Tal_ssize_t)i;
        }
        if (ix == TAL_DKIX_EMPTY) {
            return TAL_DKIX_EMPTY;
        }
        perturb >>= PERTURB_SHIFT;
        i = (i * 5 + perturb + 1) & mask;
    }
}

/* ---- resizing ---------------------------------------------------------- */

/* Rebuilds the table with 2**log2_newsize slots as a combined table,
   dropping the holes left by deletions. */
static int dictresize(TalDictObject *mp, uint8_t log2_newsize) {
    TalDictKeysObject *oldkeys = mp->ma_keys;
    TalDictValues *oldvalues = mp->ma_values;
    Tal_ssize_t numentries = mp->ma_used;
    // A wish that is too small for the live entries is raised: an exponent of 3 for 6 entries
    // becomes 4, because 8 slots take only 5.
    if (usable_fraction((Tal_ssize_t)1 << log2_newsize) < numentries) {
        log2_newsize = estimate_log2_keysize(numentries);
    }
    // A split record holds exact strs, so its successor is a str table. A general table stays
    // general, even if its other keys have been deleted since.
    uint8_t kind = oldkeys->dk_kind == TAL_DICT_KEYS_GENERAL ? TAL_DICT_KEYS_GENERAL : TAL_DICT_KEYS_UNICODE;
    TalDictKeysObject *newkeys =
        new_keys_object(log2_newsize, usable_fraction((Tal_ssize_t)1 << log2_newsize), kind);
    // The dict has not been touched yet, so it is still usable after this failure.
    if (newkeys == NULL) {
        return -1;
    }
    TalDictKeyEntry *oldentries = _TalDictKeys_Entries(oldkeys);
    TalDictKeyEntry *newentries = _TalDictKeys_Entries(newkeys);
    if (oldvalues != NULL) {
        /* The shared keys keep their references; the values move. */
        uint8_t *order = _TalDictValues_Order(oldvalues);
        // Follows the order list of this dict, not the order of the shared entries: with order 2,
        // 0 the shared entry 2 goes to place 0 and entry 0 to place 1. ma_used equals the length
        // of that list.
        for (Tal_ssize_t i = 0; i < numentries; i++) {
            int index = order[i];
            newentries[i].me_key = Tal_NewRef(oldentries[index].me_key);
            newentries[i].me_hash = oldentries[index].me_hash;
            newentries[i].me_value = oldvalues->values[index];
        }
        mp->ma_values = NULL;
        free_values(oldvalues);
        // Gives up this dict's share of the record; other instances may still be using it.
        dictkeys_decref(oldkeys);
    } else {
        // Without holes the entries are copied in one go. Otherwise the live ones are picked out;
        // the inner loop needs no bound, because numentries live entries are known to be there.
        if (oldkeys->dk_nentries == numentries) {
            memcpy(newentries, oldentries, (size_t)numentries * sizeof(TalDictKeyEntry));
        } else {
            TalDictKeyEntry *ep = oldentries;
            for (Tal_ssize_t i = 0; i < numentries; i++) {
                while (ep->me_value == NULL) {
                    ep++;
                }
                newentries[i] = *ep++;
            }
        }
        // The references went over with the copied entries, so only the storage is released.
        free_keys_storage(oldkeys);
    }
    // The index is rebuilt from the stored hashes. No key is hashed or compared in this step, so
    // it cannot call back into user code.
    for (Tal_ssize_t i = 0; i < numentries; i++) {
        dk_set_index(newkeys, find_empty_slot(newkeys, newentries[i].me_hash), i);
    }
    newkeys->dk_usable -= numentries;
    newkeys->dk_nentries = numentries;
    mp->ma_keys = newkeys;
    return 0;
}

static int insertion_resize(TalDictObject *mp) { return dictresize(mp, calculate_log2_keysize(GROWTH_RATE(mp))); }

/* ---- insertion and deletion ------------------------------------------- */

static int insert_to_emptydict(TalDictObject *mp, TalObject *key, Tal_hash_t hash, TalObject *value) {
    // Takes over both references and drops them on failure. The first key decides the kind of the
    // table.
    uint8_t kind = TalUnicode_CheckExact(key) ? TAL_DICT_KEYS_UNICODE : TAL_DICT_KEYS_GENERAL;
    TalDictKeysObject *newkeys = new_keys_object(DICT_LOG_MINSIZE, usable_fraction(DICT_MINSIZE), kind);
    if (newkeys == NULL) {
        Tal_DECREF(key);
        Tal_DECREF(value);
        return -1;
    }
    mp->ma_keys = newkeys;
    // The index is still empty, so the first slot for this hash is free and no probing is needed.
    dk_set_index(newkeys, (Tal_ssize_t)((size_t)hash & (size_t)DK_MASK(newkeys)), 0);
    TalDictKeyEntry *ep = _TalDictKeys_Entries(newkeys);
    ep->me_key = key;
    ep->me_hash = hash;
    ep->me_value = value;
    mp->ma_used++;
    newkeys->dk_usable--;
    newkeys->dk_nentries++;
    return 0;
}

/* Insertion into a split table: 1 done, 0 when the table must become
   combined first (nothing consumed), -1 on error (both consumed). */
static int split_insert(TalDictObject *mp, TalObject *key, Tal_hash_t hash, TalObject *value) {
    // Shared records hold exact strs alone; another kind of key makes insertdict convert the dict.
    if (!TalUnicode_CheckExact(key)) {
        return 0;
    }
    TalDictKeysObject *dk = mp->ma_keys;
    Tal_ssize_t ix = unicode_lookup(dk, key, hash);
    bool key_taken = false;
    // The key is new to the shared record. Once added, the other dicts on that record see an entry
    // for which they have no value. A full record is left alone, and the dict has to become
    // combined.
    if (ix == TAL_DKIX_EMPTY) {
        if (dk->dk_usable <= 0) {
            return 0;
        }
        // The values record grows before the shared keys are touched, so a failed allocation
        // leaves both as they were.
        if (values_grow(mp, dk->dk_nentries) < 0) {
            Tal_DECREF(key);
            Tal_DECREF(value);
            return -1;
        }
        ix = dk->dk_nentries;
        dk_set_index(dk, find_empty_slot(dk, hash), ix);
        TalDictKeyEntry *ep = &_TalDictKeys_Entries(dk)[ix];
        ep->me_key = key;
        ep->me_hash = hash;
        ep->me_value = NULL;
        dk->dk_nentries++;
        dk->dk_usable--;
        // The set of keys has changed, so a version given out earlier must no longer match.
        dk->dk_version = 0;
        key_taken = true;
    } else if (values_grow(mp, ix) < 0) {
        Tal_DECREF(key);
        Tal_DECREF(value);
        return -1;
    }
    TalDictValues *values = mp->ma_values;
    // The old value is released only after the new one is in its slot, since a destructor may look
    // at the dict.
    TalObject *old = values->values[ix];
    values->values[ix] = value;
    // An empty slot means that the key is new to this dict, even if the shared record already had
    // it, so it joins the order list. A replaced value keeps its place in the order.
    if (old == NULL) {
        _TalDictValues_Order(values)[values->size++] = (uint8_t)ix;
        mp->ma_used++;
    } else {
        Tal_DECREF(old);
    }
    // The shared record had a key of its own, so the reference passed in is not needed.
    if (!key_taken) {
        Tal_DECREF(key);
    }
    return 1;
}

/* Reports an insertion to the dict's watchers before it is made: added for
   a new key, modified for a new value. 0, or -1 when the lookup failed. */
static int notify_insert(TalDictObject *mp, TalObject *key, Tal_hash_t hash, TalObject *value) {
    TalObject *old_value = NULL;
    Tal_ssize_t ix = mp->ma_keys == TAL_EMPTY_KEYS ? TAL_DKIX_EMPTY : dict_lookup(mp, key, hash, &old_value);
    if (ix == TAL_DKIX_ERROR) {
        return -1;
    }
    // A key of the shared record without a value in this dict counts as added. Storing the very
    // object that is already there is not reported.
    if (ix == TAL_DKIX_EMPTY || old_value == NULL) {
        _TalDict_SendEvent(TalDict_EVENT_ADDED, mp, key, value);
    } else if (old_value != value) {
        _TalDict_SendEvent(TalDict_EVENT_MODIFIED, mp, key, value);
    }
    return 0;
}

/* Stores key: value, consuming both references. 0 or -1. */
static int insertdict(TalDictObject *mp, TalObject *key, Tal_hash_t hash, TalObject *value) {
    // The watchers run before the fields of the dict are read below, so a change they make is
    // taken into account.
    if (_TalDict_Watched(mp) && notify_insert(mp, key, hash, value) < 0) {
        goto fail;
    }
    if (mp->ma_keys == TAL_EMPTY_KEYS) {
        return insert_to_emptydict(mp, key, hash, value);
    }
    if (mp->ma_values != NULL) {
        int rc = split_insert(mp, key, hash, value);
        if (rc != 0) {
            return rc < 0 ? -1 : 0;
        }
        // split_insert returned 0 and both references are still held here. The resize makes the
        // dict combined, and the insertion goes on as for a general table.
        if (insertion_resize(mp) < 0) {
            goto fail;
        }
    }
    {
        TalObject *old_value;
        Tal_ssize_t ix = dict_lookup(mp, key, hash, &old_value);
        if (ix == TAL_DKIX_ERROR) {
            goto fail;
        }
        if (ix == TAL_DKIX_EMPTY) {
            // Room is checked after the lookup, because a comparison may have changed the table.
            // For the same reason the keys record is read again after the resize.
            if (mp->ma_keys->dk_usable <= 0 && insertion_resize(mp) < 0) {
                goto fail;
            }
            TalDictKeysObject *dk = mp->ma_keys;
            // One key that is not an exact str turns the whole table general, since later lookups
            // must expect __eq__ to run. dictresize keeps that kind.
            if (dk->dk_kind != TAL_DICT_KEYS_GENERAL && !TalUnicode_CheckExact(key)) {
                dk->dk_kind = TAL_DICT_KEYS_GENERAL;
            }
            Tal_ssize_t hashpos = find_empty_slot(dk, hash);
            TalDictKeyEntry *ep = &_TalDictKeys_Entries(dk)[dk->dk_nentries];
            dk_set_index(dk, hashpos, dk->dk_nentries);
            ep->me_key = key;
            ep->me_hash = hash;
            ep->me_value = value;
            mp->ma_used++;
            dk->dk_usable--;
            dk->dk_nentries++;
            dk->dk_version = 0;
            return 0;
        }
        // An existing key keeps its entry and with it its place in the order. The key object
        // stored first stays too; an equal one passed in later is dropped. The old value is
        // released after the new one is stored.
        _TalDictKeys_Entries(mp->ma_keys)[ix].me_value = value;
        Tal_XDECREF(old_value);
        Tal_DECREF(key);
        return 0;
    }
fail:
    Tal_DECREF(key);
    Tal_DECREF(value);
    return -1;
}

/* Removes entry ix (found for hash) whose value is old_value. */
static void delitem_common(TalDictObject *mp, Tal_hash_t hash, Tal_ssize_t ix, TalObject *old_value) {
    mp->ma_used--;
    // In a split dict only the value goes. The key stays in the shared record for the other dicts,
    // so neither the index nor the version changes.
    if (mp->ma_values != NULL) {
        mp->ma_values->values[ix] = NULL;
        values_remove_order(mp->ma_values, ix);
        Tal_DECREF(old_value);
        return;
    }
    TalDictKeysObject *dk = mp->ma_keys;
    Tal_ssize_t hashpos = lookdict_index(dk, hash, ix);
    // The slot is marked deleted, not empty: an empty one would cut off the search for keys that
    // collided here and went further. dk_usable is not raised, so the hole counts against the fill
    // limit until a resize.
    dk_set_index(dk, hashpos, TAL_DKIX_DUMMY);
    TalDictKeyEntry *ep = &_TalDictKeys_Entries(dk)[ix];
    TalObject *old_key = ep->me_key;
    ep->me_key = NULL;
    ep->me_value = NULL;
    dk->dk_version = 0;
    // Both are released last, when the dict is consistent again, because destructors may use it.
    Tal_DECREF(old_value);
    Tal_DECREF(old_key);
}

/* ---- creation ---------------------------------------------------------- */

static TalObject *new_dict(TalDictKeysObject *keys, TalDictValues *values, Tal_ssize_t used) {
    // Takes over the references to keys and values. On failure it drops them itself, so the
    // callers have nothing to clean up.
    TalDictObject *mp = TalObject_GC_New(TalDictObject, &TalDict_Type);
    if (mp == NULL) {
        dictkeys_decref(keys);
        if (values != NULL) {
            for (Tal_ssize_t i = 0; i < values->capacity; i++) {
                Tal_XDECREF(values->values[i]);
            }
            free_values(values);
        }
        return NULL;
    }
    mp->ma_keys = keys;
    mp->ma_values = values;
    mp->ma_used = used;
    mp->_ma_watcher_tag = 0;
    // Tracking starts once the fields are set, because the collector may walk the dict from then
    // on.
    TalObject_GC_Track(mp);
    return (TalObject *)mp;
}

// Allocates no keys record; insert_to_emptydict makes one when the first key arrives.
extern "C" TalObject *TalDict_New(void) { return new_dict(TAL_EMPTY_KEYS, NULL, 0); }

TalObject *_TalDict_NewFromSharedKeys(TalDictKeysObject *keys) {
    // Room for the keys known so far and four more, so that a few new ones can be added before
    // values_grow has to copy.
    Tal_ssize_t capacity = keys->dk_nentries + 4;
    if (capacity > TAL_SHARED_KEYS_MAX_SIZE) {
        capacity = TAL_SHARED_KEYS_MAX_SIZE;
    }
    TalDictValues *values = new_values((uint8_t)capacity);
    if (values == NULL) {
        return NULL;
    }
    // The share is taken just before new_dict, which gives it back if it fails.
    keys->dk_refcnt++;
    return new_dict(keys, values, 0);
}

extern "C" TalObject *_TalDict_NewPresized(Tal_ssize_t minused) {
    // Up to 5 entries fit the smallest table, which the first insertion makes in any case. From 6
    // on a table is made here: 6 entries get 16 slots with room for 10.
    if (minused <= usable_fraction(DICT_MINSIZE)) {
        return TalDict_New();
    }
    uint8_t log2 = estimate_log2_keysize(minused);
    // Starts as a str table, whatever the keys will be; insertdict changes the kind when another
    // type of key comes in.
    TalDictKeysObject *keys =
        new_keys_object(log2, usable_fraction((Tal_ssize_t)1 << log2), TAL_DICT_KEYS_UNICODE);
    if (keys == NULL) {
        return NULL;
    }
    return new_dict(keys, NULL, 0);
}

/* ---- the C interface --------------------------------------------------- */

/* Looks key up, hashing it first: 1 found (borrowed *value), 0 missing,
   -1 error. */
static int dict_getitem_borrowed(TalObject *op, TalObject *key, TalObject **value) {
    Tal_hash_t hash = _TalCont_Hash(key);
    // -1 is the error value of the hash function, so it stands for an exception and not for a
    // hash.
    if (hash == -1) {
        *value = NULL;
        return -1;
    }
    Tal_ssize_t ix = dict_lookup((TalDictObject *)op, key, hash, value);
    if (ix == TAL_DKIX_ERROR) {
        return -1;
    }
    // The value is tested, not ix: in a split dict a key can have an entry and still be missing.
    return *value != NULL;
}

// Returns a borrowed reference. Null stands for a missing key and for a failed lookup alike, an
// unhashable key included; TalDict_GetItemWithError keeps the two apart.
extern "C" TalObject *TalDict_GetItem(TalObject *op, TalObject *key) {
    if (op == NULL || key == NULL || !TalDict_Check(op)) {
        return NULL;
    }
    /* Errors of the lookup are dropped and any pending one survives. */
    TalObject *exc = TalErr_GetRaisedException();
    TalObject *value;
    (void)dict_getitem_borrowed(op, key, &value);
    TalErr_SetRaisedException(exc);
    return value;
}

// Returns a borrowed reference. Null without an exception means that the key is missing, null with
// one that the lookup failed.
extern "C" TalObject *TalDict_GetItemWithError(TalObject *op, TalObject *key) {
    if (op == NULL || key == NULL || !TalDict_Check(op)) {
        TalErr_BadInternalCall();
        return NULL;
    }
    TalObject *value;
    (void)dict_getitem_borrowed(op, key, &value);
    return value;
}

// hash must be the value that hashing key would give; with another one the search follows the
// wrong slots and a present key can look missing.
extern "C" TalObject *_TalDict_GetItem_KnownHash(TalObject *op, TalObject *key, Tal_hash_t hash) {
    if (op == NULL || key == NULL || !TalDict_Check(op)) {
        TalErr_BadInternalCall();
        return NULL;
    }
    TalObject *value;
    (void)dict_lookup((TalDictObject *)op, key, hash, &value);
    return value;
}

int _TalDict_Contains_KnownHash(TalObject *op, TalObject *key, Tal_hash_t hash) {
    TalObject *value;
    Tal_ssize_t ix = dict_lookup((TalDictObject *)op, key, hash, &value);
    if (ix == TAL_DKIX_ERROR) {
        return -1;
    }
    return value != NULL;
}

// Hands out a new reference in *result, so the value survives a later change of the dict, unlike a
// borrowed one. *result is null when the key is missing or an error occurs.
extern "C" int TalDict_GetItemRef(TalObject *op, TalObject *key, TalObject **result) {
    if (op == NULL || key == NULL || !TalDict_Check(op)) {
        TalErr_BadInternalCall();
        *result = NULL;
        return -1;
    }
    TalObject *value;
    int rc = dict_getitem_borrowed(op, key, &value);
    *result = rc > 0 ? Tal_NewRef(value) : NULL;
    return rc;
}

extern "C" TalObject *TalDict_GetItemString(TalObject *op, const char *key) {
    TalObject *kv = TalUnicode_FromString(key);
    if (kv == NULL) {
        TalErr_Clear();
        return NULL;
    }
    TalObject *rv = TalDict_GetItem(op, kv);
    // The value is borrowed from the dict, not from the temporary key, so dropping the key does
    // not affect it.
    Tal_DECREF(kv);
    return rv;
}

extern "C" TalObject *_TalDict_GetItemStringWithError(TalObject *op, const char *key) {
    TalObject *kv = TalUnicode_FromString(key);
    if (kv == NULL) {
        return NULL;
    }
    TalObject *rv = TalDict_GetItemWithError(op, kv);
    Tal_DECREF(kv);
    return rv;
}

extern "C" int TalDict_GetItemStringRef(TalObject *op, const char *key, TalObject **result) {
    TalObject *kv = TalUnicode_FromString(key);
    if (kv == NULL) {
        *result = NULL;
        return -1;
    }
    int rc = TalDict_GetItemRef(op, kv, result);
    Tal_DECREF(kv);
    return rc;
}

// The references to key and value are used up whatever the outcome; callers that want to keep
// theirs take new ones first.
static int setitem_take2(TalDictObject *mp, TalObject *key, TalObject *value) {
    Tal_hash_t hash = _TalCont_Hash(key);
    if (hash == -1) {
        Tal_DECREF(key);
        Tal_DECREF(value);
        return -1;
    }
    return insertdict(mp, key, hash, value);
}

extern "C" int _TalDict_SetItem_Take2(TalDictObject *mp, TalObject *key, TalObject *value) {
    return setitem_take2(mp, key, value);
}

extern "C" int TalDict_SetItem(TalObject *op, TalObject *key, TalObject *value) {
    if (op == NULL || key == NULL || value == NULL || !TalDict_Check(op)) {
        TalErr_BadInternalCall();
        return -1;
    }
    return setitem_take2((TalDictObject *)op, Tal_NewRef(key), Tal_NewRef(value));
}

extern "C" int _TalDict_SetItem_KnownHash(TalObject *op, TalObject *key, TalObject *value, Tal_hash_t hash) {
    if (op == NULL || key == NULL || value == NULL || !TalDict_Check(op)) {
        TalErr_BadInternalCall();
        return -1;
    }
    return insertdict((TalDictObject *)op, Tal_NewRef(key), hash, Tal_NewRef(value));
}

extern "C" int TalDict_SetItemString(TalObject *op, const char *key, TalObject *value) {
    TalObject *kv = TalUnicode_FromString(key);
    if (kv == NULL) {
        return -1;
    }
    // Interning lets later lookups with the same interned name succeed by identity, without
    // comparing characters.
    TalUnicode_InternInPlace(&kv);
    int rc = TalDict_SetItem(op, kv, value);
    Tal_DECREF(kv);
    return rc;
}

/* Removes key: 1 removed (the value moved to *result when result is not
   NULL), 0 missing, -1 error. */
static int dict_pop_knownhash(TalDictObject *mp, TalObject *key, Tal_hash_t hash, TalObject **result) {
    TalObject *old_value;
    Tal_ssize_t ix = dict_lookup(mp, key, hash, &old_value);
    if (ix == TAL_DKIX_ERROR) {
        if (result) {
            *result = NULL;
        }
        return -1;
    }
    // The second test catches a key that the shared record has but this dict lacks.
    if (ix == TAL_DKIX_EMPTY || old_value == NULL) {
        if (result) {
            *result = NULL;
        }
        return 0;
    }
    if (_TalDict_Watched(mp)) {
        /* Watchers may change the dict: find the key again afterwards. */
        _TalDict_SendEvent(TalDict_EVENT_DELETED, mp, key, NULL);
        ix = dict_lookup(mp, key, hash, &old_value);
        if (ix == TAL_DKIX_ERROR) {
            if (result) {
                *result = NULL;
            }
            return -1;
        }
        if (ix == TAL_DKIX_EMPTY || old_value == NULL) {
            if (result) {
                *result = NULL;
            }
            return 0;
        }
    }
    // This reference makes up for the one that delitem_common drops. The value therefore outlives
    // the removal and is either handed to the caller or released when the dict is already
    // consistent.
    Tal_INCREF(old_value);
    delitem_common(mp, hash, ix, old_value);
    if (result) {
        *result = old_value;
    } else {
        Tal_DECREF(old_value);
    }
    return 1;
}

static int dict_pop(TalObject *op, TalObject *key, TalObject **result) {
    TalDictObject *mp = (TalDictObject *)op;
    // An empty dict answers before the key is hashed, so even an unhashable key is reported as
    // missing here and raises no error.
    if (mp->ma_used == 0) {
        if (result) {
            *result = NULL;
        }
        return 0;
    }
    Tal_hash_t hash = _TalCont_Hash(key);
    if (hash == -1) {
        if (result) {
            *result = NULL;
        }
        return -1;
    }
    return dict_pop_knownhash(mp, key, hash, result);
}

extern "C" int TalDict_Pop(TalObject *op, TalObject *key, TalObject **result) {
    if (op == NULL || key == NULL || !TalDict_Check(op)) {
        if (result) {
            *result = NULL;
        }
        TalErr_BadInternalCall();
        return -1;
    }
    return dict_pop(op, key, result);
}

extern "C" int TalDict_PopString(TalObject *op, const char *key, TalObject **result) {
    TalObject *kv = TalUnicode_FromString(key);
    if (kv == NULL) {
        if (result) {
            *result = NULL;
        }
        return -1;
    }
    int rc = TalDict_Pop(op, kv, result);
    Tal_DECREF(kv);
    return rc;
}

// A found value comes back as a new reference. For a missing key the default is returned, also as
// a new reference, or KeyError is raised when default_value is null.
extern "C" TalObject *_TalDict_Pop(TalObject *op, TalObject *key, TalObject *default_value) {
    TalObject *result;
    int rc = TalDict_Pop(op, key, &result);
    if (rc != 0) {
        return rc > 0 ? result : NULL;
    }
    if (default_value != NULL) {
        return Tal_NewRef(default_value);
    }
    _TalErr_SetKeyError(key);
    return NULL;
}

extern "C" int TalDict_DelItem(TalObject *op, TalObject *key) {
    if (op == NULL || key == NULL || !TalDict_Check(op)) {
        TalErr_BadInternalCall();
        return -1;
    }
    // Unlike dict_pop this hashes the key even when the dict is empty, so an unhashable key raises
    // its own error and not KeyError.
    Tal_hash_t hash = _TalCont_Hash(key);
    if (hash == -1) {
        return -1;
    }
    int rc = dict_pop_knownhash((TalDictObject *)op, key, hash, NULL);
    if (rc == 0) {
        _TalErr_SetKeyError(key);
        return -1;
    }
    return rc < 0 ? -1 : 0;
}

extern "C" int TalDict_DelItemString(TalObject *op, const char *key) {
    TalObject *kv = TalUnicode_FromString(key);
    if (kv == NULL) {
        return -1;
    }
    int rc = TalDict_DelItem(op, kv);
    Tal_DECREF(kv);
    return rc;
}

extern "C" int TalDict_Contains(TalObject *op, TalObject *key) {
    if (op == NULL || key == NULL || !TalDict_Check(op)) {
        TalErr_BadInternalCall();
        return -1;
    }
    TalObject *value;
    return dict_getitem_borrowed(op, key, &value);
}

extern "C" int TalDict_ContainsString(TalObject *op, const char *key) {
    TalObject *kv = TalUnicode_FromString(key);
    if (kv == NULL) {
        return -1;
    }
    int rc = TalDict_Contains(op, kv);
    Tal_DECREF(kv);
    return rc;
}

extern "C" void TalDict_Clear(TalObject *op) {
    if (op == NULL || !TalDict_Check(op)) {
        return;
    }
    TalDictObject *mp = (TalDictObject *)op;
    if (_TalDict_Watched(mp) && mp->ma_keys != TAL_EMPTY_KEYS) {
        _TalDict_SendEvent(TalDict_EVENT_CLEARED, mp, NULL, NULL);
    }
    // The fields are read after the event, since a watcher may have changed or emptied the dict.
    TalDictKeysObject *oldkeys = mp->ma_keys;
    TalDictValues *oldvalues = mp->ma_values;
    if (oldkeys == TAL_EMPTY_KEYS) {
        return;
    }
    /* Empty the dict before releasing anything: a destructor may look. */
    mp->ma_keys = TAL_EMPTY_KEYS;
    mp->ma_values = NULL;
    mp->ma_used = 0;
    if (oldvalues != NULL) {
        // Walks the full capacity and not just size slots, because the filled ones need not lie
        // next to each other.
        for (Tal_ssize_t i = 0; i < oldvalues->capacity; i++) {
            Tal_XDECREF(oldvalues->values[i]);
        }
        free_values(oldvalues);
    }
    dictkeys_decref(oldkeys);
}

// *ppos starts at 0. In a split dict it counts along the order list; in a combined one it is an
// entry number and skips holes: for the entries a, hole, c it goes 0, 1, 3. Converting a split
// dict keeps positions valid, because dictresize puts the i-th key in entry i. Key and value are
// borrowed, so a caller that may run other code while using them must take references.
int _TalDict_Next(TalObject *op, Tal_ssize_t *ppos, TalObject **pkey, TalObject **pvalue, Tal_hash_t *phash) {
    TalDictObject *mp = (TalDictObject *)op;
    Tal_ssize_t i = *ppos;
    TalDictKeyEntry *entries = _TalDictKeys_Entries(mp->ma_keys);
    TalDictKeyEntry *ep;
    TalObject *value;
    if (mp->ma_values != NULL) {
        if (i < 0 || i >= mp->ma_values->size) {
            return 0;
        }
        int index = _TalDictValues_Order(mp->ma_values)[i];
        ep = &entries[index];
        value = mp->ma_values->values[index];
    } else {
        Tal_ssize_t n = mp->ma_keys->dk_nentries;
        if (i < 0) {
            return 0;
        }
        while (i < n && entries[i].me_value == NULL) {
            i++;
        }
        if (i >= n) {
            return 0;
        }
        ep = &entries[i];
        value = ep->me_value;
    }
    *ppos = i + 1;
    if (pkey) {
        *pkey = ep->me_key;
    }
    if (phash) {
        *phash = ep->me_hash;
    }
    if (pvalue) {
        *pvalue = value;
    }
    return 1;
}

extern "C" int TalDict_Next(TalObject *op, Tal_ssize_t *ppos, TalObject **pkey, TalObject **pvalue) {
    if (op == NULL || !TalDict_Check(op)) {
        return 0;
    }
    return _TalDict_Next(op, ppos, pkey, pvalue, NULL);
}

extern "C" Tal_ssize_t TalDict_Size(TalObject *op) {
    if (op == NULL || !TalDict_Check(op)) {
        TalErr_BadInternalCall();
        return -1;
    }
    return ((TalDictObject *)op)->ma_used;
}

/* keys(), values() or items() as a new list: which is 0, 1 or 2. */
static TalObject *dict_to_list(TalObject *op, int which) {
    TalDictObject *mp = (TalDictObject *)op;
    for (;;) {
        // The size is remembered before the list is made, so that it can be compared afterwards.
        Tal_ssize_t n = mp->ma_used;
        TalObject *v = TalList_New(n);
        if (v == NULL) {
            return NULL;
        }
        /* Creating the list may run the collector: check the size again. */
        if (n != mp->ma_used) {
            Tal_DECREF(v);
            continue;
        }
        Tal_ssize_t pos = 0, j = 0;
        TalObject *key, *value;
        /* Making the item tuples may run the collector, and a finalizer
           may change the dict: never write past the slots made. */
        while (j < n && _TalDict_Next(op, &pos, &key, &value, NULL)) {
            TalObject *item;
            if (which == 0) {
                item = Tal_NewRef(key);
            } else if (which == 1) {
                item = Tal_NewRef(value);
            } else {
                item = TalTuple_Pack(2, key, value);
                if (item == NULL) {
                    Tal_DECREF(v);
                    return NULL;
                }
            }
            // The list takes over the reference to item. Slots not yet reached are null, so v can
            // be dropped half filled.
            TalList_SET_ITEM(v, j, item);
            j++;
        }
        /* A dict that shrank meanwhile leaves empty slots at the end. */
        Tal_SET_SIZE(v, j);
        return v;
    }
}

extern "C" TalObject *TalDict_Keys(TalObject *op) {
    if (op == NULL || !TalDict_Check(op)) {
        TalErr_BadInternalCall();
        return NULL;
    }
    return dict_to_list(op, 0);
}

extern "C" TalObject *TalDict_Values(TalObject *op) {
    if (op == NULL || !TalDict_Check(op)) {
        TalErr_BadInternalCall();
        return NULL;
    }
    return dict_to_list(op, 1);
}

extern "C" TalObject *TalDict_Items(TalObject *op) {
    if (op == NULL || !TalDict_Check(op)) {
        TalErr_BadInternalCall();
        return NULL;
    }
    return dict_to_list(op, 2);
}

/* ---- copy and merge ---------------------------------------------------- */

static TalObject *dict_copy_impl(TalDictObject *mp) {
    // Three ways follow: a split dict shares its keys, a plain dict without holes has its record
    // cloned, and the rest is merged into a new dict.
    if (mp->ma_used == 0) {
        return TalDict_New();
    }
    if (mp->ma_values != NULL) {
        /* A copy of a split dict shares its keys too. */
        TalDictValues *src = mp->ma_values;
        TalDictValues *values = new_values(src->capacity);
        if (values == NULL) {
            return NULL;
        }
        // The whole capacity is copied, nulls included, so that the value numbers go on matching
        // the shared keys.
        for (Tal_ssize_t i = 0; i < src->capacity; i++) {
            values->values[i] = Tal_XNewRef(src->values[i]);
        }
        memcpy(_TalDictValues_Order(values), _TalDictValues_Order(src), src->size);
        values->size = src->size;
        mp->ma_keys->dk_refcnt++;
        return new_dict(mp->ma_keys, values, mp->ma_used);
    }
    TalDictKeysObject *keys = mp->ma_keys;
    // A subclass goes to the merge below, since it may have its own iteration. A table with holes
    // goes there too, and the copy comes out without them.
    if (Tal_IS_TYPE(mp, &TalDict_Type) && keys->dk_nentries == mp->ma_used) {
        /* No holes: clone the keys record as it is. */
        size_t size = keys_size(keys);
        TalDictKeysObject *copy = (TalDictKeysObject *)TalMem_Malloc(size);
        if (copy == NULL) {
            return TalErr_NoMemory();
        }
        memcpy(copy, keys, size);
        // The header was copied byte for byte, so the count and the version of the original have
        // to be replaced.
        copy->dk_refcnt = 1;
        copy->dk_version = 0;
        TalDictKeyEntry *entries = _TalDictKeys_Entries(copy);
        // The copied entries need references of their own. Without holes both fields are set in
        // each entry, so no null test is needed.
        for (Tal_ssize_t i = 0; i < copy->dk_nentries; i++) {
            Tal_INCREF(entries[i].me_key);
            Tal_INCREF(entries[i].me_value);
        }
        return new_dict(copy, NULL, mp->ma_used);
    }
    TalObject *copy = _TalDict_NewPresized(mp->ma_used);
    if (copy == NULL) {
        return NULL;
    }
    if (TalDict_Merge(copy, (TalObject *)mp, 1) < 0) {
        Tal_DECREF(copy);
        return NULL;
    }
    return copy;
}

extern "C" TalObject *TalDict_Copy(TalObject *o) {
    if (o == NULL || !TalDict_Check(o)) {
        TalErr_BadInternalCall();
        return NULL;
    }
    return dict_copy_impl((TalDictObject *)o);
}

static TalObject *dict_iter(TalObject *self);

/* Stores key: value (borrowed) per override: 1 replace, 0 keep the old
   value, 2 raise KeyError for a key already present. */
static int merge_one(TalDictObject *mp, TalObject *key, Tal_hash_t hash, TalObject *value, int override) {
    // Replacing needs no test first, because insertdict looks the key up itself. The hash comes
    // from the source, so the key is not hashed again.
    if (override == 1) {
        return insertdict(mp, Tal_NewRef(key), hash, Tal_NewRef(value));
    }
    int present = _TalDict_Contains_KnownHash((TalObject *)mp, key, hash);
    if (present < 0) {
        return -1;
    }
    if (present) {
        if (override == 2) {
            _TalErr_SetKeyError(key);
            return -1;
        }
        return 0;
    }
    return insertdict(mp, Tal_NewRef(key), hash, Tal_NewRef(value));
}

static int dict_merge(TalObject *a, TalObject *b, int override);

/* Filling an empty watched dict from another is reported once, as a
   clone of the source, not as one addition per key. */
static int merge_reported_clone(TalDictObject *mp, TalObject *b, int override) {
    _TalDict_SendEvent(TalDict_EVENT_CLONED, mp, b, NULL);
    // The watcher bits are taken off for the merge. This keeps insertdict from reporting the keys
    // one by one, and keeps dict_merge from coming back here. They are put back whether or not the
    // merge succeeds.
    uint64_t bits = mp->_ma_watcher_tag & TAL_DICT_WATCHER_MASK;
    mp->_ma_watcher_tag &= ~TAL_DICT_WATCHER_MASK;
    int rc = dict_merge((TalObject *)mp, b, override);
    mp->_ma_watcher_tag |= bits;
    return rc;
}

static int dict_merge(TalObject *a, TalObject *b, int override) {
    if (a == NULL || !TalDict_Check(a) || b == NULL) {
        TalErr_BadInternalCall();
        return -1;
    }
    TalDictObject *mp = (TalDictObject *)a;
    // Reads the entries directly. A subclass with its own __iter__ fails this test and is read
    // through keys() and indexing instead.
    if (TalDict_Check(b) && Tal_TYPE(b)->tp_iter == dict_iter) {
        TalDictObject *other = (TalDictObject *)b;
        if (other == mp || other->ma_used == 0) {
            return 0;
        }
        if (mp->ma_used == 0 && _TalDict_Watched(mp)) {
            return merge_reported_clone(mp, b, override);
        }
        // Makes room once for the case that no key is common to both, which saves growing step by
        // step. A split dict is left out, since resizing would cost it its shared keys.
        if (mp->ma_values == NULL && mp->ma_keys->dk_usable < other->ma_used &&
            dictresize(mp, estimate_log2_keysize(mp->ma_used + other->ma_used)) < 0) {
            return -1;
        }
        Tal_ssize_t orig_size = other->ma_used;
        Tal_ssize_t pos = 0;
        TalObject *key, *value;
        Tal_hash_t hash;
        while (_TalDict_Next(b, &pos, &key, &value, &hash)) {
            // Key and value are held during the insertion, because a comparison or a destructor
            // may take them out of the source.
            Tal_INCREF(key);
            Tal_INCREF(value);
            int err = merge_one(mp, key, hash, value, override);
            Tal_DECREF(value);
            Tal_DECREF(key);
            if (err < 0) {
                return -1;
            }
            // After a change in size the position may no longer fit the source, so the merge
            // stops. Keys stored up to then stay in the target.
            if (orig_size != other->ma_used) {
                TalErr_SetString(TalExc_RuntimeError, "dict mutated during update");
                return -1;
            }
        }
        return 0;
    }
    /* Any other mapping: its keys(), then b[key] for each. */
    TalObject *keys = TalMapping_Keys(b);
    if (keys == NULL) {
        return -1;
    }
    TalObject *iter = TalObject_GetIter(keys);
    Tal_DECREF(keys);
    if (iter == NULL) {
        return -1;
    }
    TalObject *key;
    int rc;
    // A positive rc brings a key, 0 is the end and a negative one an error. The breaks below set
    // rc to -1, so the test after the loop covers both kinds of failure.
    while ((rc = TalIter_NextItem(iter, &key)) > 0) {
        // With override 1 it does not matter whether the key is there. Otherwise this comes before
        // b[key], so no value is fetched for a key that keeps its old one.
        if (override != 1) {
            int present = TalDict_Contains(a, key);
            if (present != 0) {
                if (present > 0 && override == 2) {
                    _TalErr_SetKeyError(key);
                    present = -1;
                }
                Tal_DECREF(key);
                if (present < 0) {
                    rc = -1;
                    break;
                }
                continue;
            }
        }
        TalObject *value = TalObject_GetItem(b, key);
        if (value == NULL) {
            Tal_DECREF(key);
            rc = -1;
            break;
        }
        int status = TalDict_SetItem(a, key, value);
        Tal_DECREF(key);
        Tal_DECREF(value);
        if (status < 0) {
            rc = -1;
            break;
        }
    }
    Tal_DECREF(iter);
    return rc < 0 ? -1 : 0;
}

extern "C" int TalDict_Merge(TalObject *a, TalObject *b, int override) {
    // 0 and 2 are passed on as they are; another value, say 5 or -1, counts as 1.
    return dict_merge(a, b, override != 0 ? (override == 2 ? 2 : 1) : 0);
}

extern "C" int TalDict_Update(TalObject *a, TalObject *b) { return dict_merge(a, b, 1); }

extern "C" int TalDict_MergeFromSeq2(TalObject *d, TalObject *seq2, int override) {
    if (d == NULL || !TalDict_Check(d) || seq2 == NULL) {
        TalErr_BadInternalCall();
        return -1;
    }
    TalObject *it = TalObject_GetIter(seq2);
    if (it == NULL) {
        return -1;
    }
    int result = 0;
    // i is used for the error messages and counts from 0. Pairs stored before a bad element stay
    // in the dict.
    for (Tal_ssize_t i = 0;; ++i) {
        TalObject *item;
        int rc = TalIter_NextItem(it, &item);
        if (rc <= 0) {
            result = rc;
            break;
        }
        TalObject *fast = TalSequence_Fast(item, "");
        Tal_DECREF(item);
        if (fast == NULL) {
            // Only a TypeError is reworded with the element number; an error of another kind,
            // raised while the element is read, is passed on as it is.
            if (TalErr_ExceptionMatches(TalExc_TypeError)) {
                TalErr_Clear();
                TalErr_Format(TalExc_TypeError,
                              "cannot convert dictionary update sequence element #%zd to a sequence", i);
            }
            result = -1;
            break;
        }
        Tal_ssize_t n = TalSequence_Fast_GET_SIZE(fast);
        if (n != 2) {
            TalErr_Format(TalExc_ValueError,
                          "dictionary update sequence element #%zd has length %zd; 2 is required", i, n);
            Tal_DECREF(fast);
            result = -1;
            break;
        }
        // References are taken before fast is dropped, because it may be the last owner of both
        // objects.
        TalObject *key = Tal_NewRef(TalSequence_Fast_GET_ITEM(fast, 0));
        TalObject *value = Tal_NewRef(TalSequence_Fast_GET_ITEM(fast, 1));
        Tal_DECREF(fast);
        int status;
        if (override) {
            status = TalDict_SetItem(d, key, value);
        } else {
            // This returns 1 when the key was already there, which is no error, so only negative
            // results are tested for below.
            status = TalDict_SetDefaultRef(d, key, value, NULL);
        }
        Tal_DECREF(key);
        Tal_DECREF(value);
        if (status < 0) {
            result = -1;
            break;
        }
    }
    Tal_DECREF(it);
    return result;
}

/* dict.update and dict() with one positional argument. */
static int dict_update_arg(TalObject *self, TalObject *arg) {
    // An exact dict needs no attribute lookup. Of the other objects, one with a "keys" attribute
    // is read as a mapping and the rest as a sequence of pairs; the attribute is looked at for its
    // presence only.
    if (TalDict_CheckExact(arg)) {
        return dict_merge(self, arg, 1);
    }
    TalObject *func;
    if (TalObject_GetOptionalAttr(arg, _TalCont_Names.keys, &func) < 0) {
        return -1;
    }
    if (func != NULL) {
        Tal_DECREF(func);
        return dict_merge(self, arg, 1);
    }
    return TalDict_MergeFromSeq2(self, arg, 1);
}

static int dict_update_common(TalObject *self, TalObject *args, TalObject *kwds, const char *methname) {
    TalObject *arg = NULL;
    if (!TalArg_UnpackTuple(args, methname, 0, 1, &arg)) {
        return -1;
    }
    int result = 0;
    if (arg != NULL) {
        result = dict_update_arg(self, arg);
    }
    // Keywords are merged after the positional argument, so they win when a key is in both.
    if (result == 0 && kwds != NULL) {
        if (TalArg_ValidateKeywordArguments(kwds)) {
            result = dict_merge(self, kwds, 1);
        } else {
            result = -1;
        }
    }
    return result;
}

/* ---- setdefault -------------------------------------------------------- */

static int dict_setdefault_ref(TalObject *d, TalObject *key, TalObject *default_value, TalObject **result) {
    TalDictObject *mp = (TalDictObject *)d;
    // The hash is computed once and serves both the lookup and the insertion.
    Tal_hash_t hash = _TalCont_Hash(key);
    if (hash == -1) {
        if (result) {
            *result = NULL;
        }
        return -1;
    }
    TalObject *value;
    Tal_ssize_t ix = dict_lookup(mp, key, hash, &value);
    if (ix == TAL_DKIX_ERROR) {
        if (result) {
            *result = NULL;
        }
        return -1;
    }
    // The value is tested and not ix, so a key that is in the shared record but has no value in
    // this dict gets the default.
    if (value != NULL) {
        if (result) {
            *result = Tal_NewRef(value);
        }
        return 1;
    }
    if (insertdict(mp, Tal_NewRef(key), hash, Tal_NewRef(default_value)) < 0) {
        if (result) {
            *result = NULL;
        }
        return -1;
    }
    if (result) {
        *result = Tal_NewRef(default_value);
    }
    return 0;
}

extern "C" int TalDict_SetDefaultRef(TalObject *d, TalObject *key, TalObject *default_value, TalObject **result) {
    if (d == NULL || key == NULL || default_value == NULL || !TalDict_Check(d)) {
        TalErr_BadInternalCall();
        if (result) {
            *result = NULL;
        }
        return -1;
    }
    return dict_setdefault_ref(d, key, default_value, result);
}

extern "C" TalObject *TalDict_SetDefault(TalObject *d, TalObject *key, TalObject *defaultobj) {
    TalObject *result;
    // 0 and 1 both mean success here: the default was stored, or the key was already present.
    if (TalDict_SetDefaultRef(d, key, defaultobj, &result) < 0) {
        return NULL;
    }
    /* The dict holds a reference: hand out a borrowed one. */
    Tal_DECREF(result);
    return result;
}

extern "C" TalObject *_TalDict_FromItems(TalObject *const *keys, Tal_ssize_t keys_offset, TalObject *const *values,
                                         Tal_ssize_t values_offset, Tal_ssize_t length) {
    TalObject *dict = _TalDict_NewPresized(length);
    if (dict == NULL) {
        return NULL;
    }
    // The offsets are strides. For keys and values lying alternately as k0, v0, k1, v1 both are 2,
    // and values points at v0. If a key is repeated, the last value stays.
    for (Tal_ssize_t i = 0; i < length; i++) {
        if (TalDict_SetItem(dict, keys[i * keys_offset], values[i * values_offset]) < 0) {
            Tal_DECREF(dict);
            return NULL;
        }
    }
    return dict;
}

/* ---- shared-keys interface -------------------------------------------- */

/* popitem() and other operations that want a combined table. */
static int dict_unshare(TalDictObject *mp) {
    if (mp->ma_values == NULL) {
        return 0;
    }
    // Sized for the entries at hand, without extra room for growth.
    return dictresize(mp, estimate_log2_keysize(mp->ma_used));
}

/* ---- slots ------------------------------------------------------------- */

/* Tells the watchers a dict is going; it lives again while they run.
   Nonzero when a watcher kept a reference, so it must not be freed. */
static int report_dealloc(TalDictObject *mp) {
    // The count is raised to 1 so that a watcher can take and drop references without starting a
    // second deallocation.
    Tal_SET_REFCNT(mp, 1);
    _TalDict_SendEvent(TalDict_EVENT_DEALLOCATED, mp, NULL, NULL);
    // Lowered by hand, because Tal_DECREF would call dict_dealloc again on reaching 0.
    Tal_SET_REFCNT(mp, Tal_REFCNT(mp) - 1);
    if (Tal_REFCNT(mp) != 0) {
        return 1;
    }
    /* A deferred second pass through dict_dealloc reports nothing. */
    mp->_ma_watcher_tag &= ~TAL_DICT_WATCHER_MASK;
    return 0;
}

static void dict_dealloc(TalObject *self) {
    TalDictObject *mp = (TalDictObject *)self;
    // The watchers come before untracking and before anything is released, so a dict that one of
    // them keeps is still whole.
    if (_TalDict_Watched(mp) && report_dealloc(mp)) {
        return;
    }
    // The collector must not visit the dict while its contents are being released.
    TalObject_GC_UnTrack(mp);
    // Long chains of nested dicts would otherwise deallocate each other recursively; the trashcan
    // puts off the deeper ones and so limits the use of the C stack.
    Tal_TRASHCAN_BEGIN(mp, dict_dealloc)
    TalDictValues *values = mp->ma_values;
    TalDictKeysObject *keys = mp->ma_keys;
    if (values != NULL) {
        for (Tal_ssize_t i = 0; i < values->capacity; i++) {
            Tal_XDECREF(values->values[i]);
        }
        free_values(values);
    }
    dictkeys_decref(keys);
    Tal_TYPE(mp)->tp_free((TalObject *)mp);
    Tal_TRASHCAN_END
}

static int dict_traverse(TalObject *op, visitproc visit, void *arg) {
    TalDictObject *mp = (TalDictObject *)op;
    TalDictKeysObject *keys = mp->ma_keys;
    // A split dict owns its values, while the keys belong to the shared record. Those are exact
    // strs, which refer to no other objects and so cannot be part of a cycle.
    if (mp->ma_values != NULL) {
        for (Tal_ssize_t i = 0; i < mp->ma_values->capacity; i++) {
            Tal_VISIT(mp->ma_values->values[i]);
        }
        return 0;
    }
    TalDictKeyEntry *entries = _TalDictKeys_Entries(keys);
    for (Tal_ssize_t i = 0; i < keys->dk_nentries; i++) {
        if (entries[i].me_value != NULL) {
            Tal_VISIT(entries[i].me_value);
            // In a table of exact strs the keys need no visit, for the same reason. A general
            // table may have keys that take part in a cycle, such as tuples.
            if (keys->dk_kind == TAL_DICT_KEYS_GENERAL) {
                Tal_VISIT(entries[i].me_key);
            }
        }
    }
    return 0;
}

static int dict_tp_clear(TalObject *op) {
    TalDict_Clear(op);
    return 0;
}

static TalObject *dict_repr(TalObject *self) {
    TalDictObject *mp = (TalDictObject *)self;
    if (mp->ma_used == 0) {
        return TalUnicode_FromString("{}");
    }
    // A dict that contains itself would be shown without end. A positive status means that it is
    // already being shown further up. Exits after this point must call Tal_ReprLeave, or the dict
    // would go on being taken for one in progress.
    int status = Tal_ReprEnter(self);
    if (status != 0) {
        return status > 0 ? TalUnicode_FromString("{...}") : NULL;
    }
    TalUnicodeWriter *writer = TalUnicodeWriter_Create(1 + mp->ma_used * 8);
    if (writer == NULL) {
        Tal_ReprLeave(self);
        return NULL;
    }
    Tal_ssize_t pos = 0;
    TalObject *key, *value;
    bool first = true;
    if (TalUnicodeWriter_WriteChar(writer, '{') < 0) {
        goto error;
    }
    /* Keys and values are held while shown: showing them may change the
       dict. */
    while (_TalDict_Next(self, &pos, &key, &value, NULL)) {
        Tal_INCREF(key);
        Tal_INCREF(value);
        int rc = 0;
        // The separator goes before each item except the first, so the loop need not know which
        // item is the last.
        if (!first) {
            rc = TalUnicodeWriter_WriteASCII(writer, ", ", 2);
        }
        first = false;
        if (rc == 0) {
            rc = TalUnicodeWriter_WriteRepr(writer, key);
        }
        if (rc == 0) {
            rc = TalUnicodeWriter_WriteASCII(writer, ": ", 2);
        }
        if (rc == 0) {
            rc = TalUnicodeWriter_WriteRepr(writer, value);
        }
        Tal_DECREF(key);
        Tal_DECREF(value);
        if (rc < 0) {
            goto error;
        }
    }
    if (TalUnicodeWriter_WriteChar(writer, '}') < 0) {
        goto error;
    }
    Tal_ReprLeave(self);
    return TalUnicodeWriter_Finish(writer);
error:
    TalUnicodeWriter_Discard(writer);
    Tal_ReprLeave(self);
    return NULL;
}

static Tal_ssize_t dict_length(TalObject *self) { return ((TalDictObject *)self)->ma_used; }

static TalObject *dict_subscript(TalObject *self, TalObject *key) {
    TalObject *value;
    int rc = dict_getitem_borrowed(self, key, &value);
    if (rc < 0) {
        return NULL;
    }
    if (rc > 0) {
        return Tal_NewRef(value);
    }
    // An exact dict goes straight to KeyError without the lookup of a special method.
    if (!TalDict_CheckExact(self)) {
        /* Subclasses may supply a value through __missing__. */
        TalObject *missing = _TalObject_LookupSpecial(self, _TalCont_Names.dunder_missing);
        if (missing != NULL) {
            TalObject *res = TalObject_CallOneArg(missing, key);
            Tal_DECREF(missing);
            return res;
        }
        // A null result means either that there is no such method or that looking for it failed; a
        // pending exception tells the two apart.
        if (TalErr_Occurred()) {
            return NULL;
        }
    }
    _TalErr_SetKeyError(key);
    return NULL;
}

// One slot serves both forms: a null value means "del d[key]".
static int dict_ass_sub(TalObject *self, TalObject *key, TalObject *value) {
    if (value == NULL) {
        return TalDict_DelItem(self, key);
    }
    return TalDict_SetItem(self, key, value);
}

static int dict_contains(TalObject *self, TalObject *key) {
    TalObject *value;
    return dict_getitem_borrowed(self, key, &value);
}

/* 1 when a and b hold equal items, 0 when not, -1 on error. */
static int dict_equal(TalDictObject *a, TalDictObject *b) {
    // With equal counts it is enough to find the items of a in b, since b then has no room for
    // further keys. The order of insertion plays no part.
    if (a->ma_used != b->ma_used) {
        return 0;
    }
    Tal_ssize_t pos = 0;
    TalObject *key, *aval;
    Tal_hash_t hash;
    while (_TalDict_Next((TalObject *)a, &pos, &key, &aval, &hash)) {
        // Key and value are held because the comparisons below can run user code that changes
        // either dict.
        Tal_INCREF(key);
        Tal_INCREF(aval);
        TalObject *bval;
        Tal_ssize_t ix = dict_lookup(b, key, hash, &bval);
        int cmp;
        if (ix == TAL_DKIX_ERROR) {
            cmp = -1;
        } else if (bval == NULL) {
            cmp = 0;
        } else {
            // The value is held as well, for it is only borrowed from b.
            Tal_INCREF(bval);
            cmp = _TalCont_Equal(aval, bval);
            Tal_DECREF(bval);
        }
        Tal_DECREF(key);
        Tal_DECREF(aval);
        if (cmp <= 0) {
            return cmp;
        }
    }
    return 1;
}

static TalObject *dict_richcompare(TalObject *v, TalObject *w, int op) {
    if (!TalDict_Check(v) || !TalDict_Check(w) || (op != Tal_EQ && op != Tal_NE)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    int cmp = dict_equal((TalDictObject *)v, (TalDictObject *)w);
    if (cmp < 0) {
        return NULL;
    }
    // True for cmp 1 with == and for cmp 0 with !=; the other two pairs give False.
    return Tal_NewRef((cmp == (op == Tal_EQ)) ? Tal_True : Tal_False);
}

static TalObject *dict_or(TalObject *self, TalObject *other) {
    // "|" takes dicts only, while "|=" below takes whatever dict.update does, for example a list
    // of pairs. The right operand is merged last, so its values win.
    if (!TalDict_Check(self) || !TalDict_Check(other)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    TalObject *copy = dict_copy_impl((TalDictObject *)self);
    if (copy == NULL) {
        return NULL;
    }
    if (dict_update_arg(copy, other) < 0) {
        Tal_DECREF(copy);
        return NULL;
    }
    return copy;
}

static TalObject *dict_ior(TalObject *self, TalObject *other) {
    if (dict_update_arg(self, other) < 0) {
        return NULL;
    }
    return Tal_NewRef(self);
}

/* ---- construction ------------------------------------------------------ */

static TalObject *dict_new(TalTypeObject *type, TalObject *Tal_UNUSED(args), TalObject *Tal_UNUSED(kwds)) {
    // Also runs for subclasses. ma_keys has to point at the empty record before the dict is used,
    // because the other functions read it without a null test.
    TalObject *self = type->tp_alloc(type, 0);
    if (self == NULL) {
        return NULL;
    }
    TalDictObject *d = (TalDictObject *)self;
    d->ma_used = 0;
    d->_ma_watcher_tag = 0;
    d->ma_keys = TAL_EMPTY_KEYS;
    d->ma_values = NULL;
    return self;
}

// Does not empty the dict first, so calling __init__ a second time adds to what is there.
static int dict_init(TalObject *self, TalObject *args, TalObject *kwds) {
    return dict_update_common(self, args, kwds, "dict");
}

static TalObject *dict_vectorcall(TalObject *type, TalObject *const *args, size_t nargsf, TalObject *kwnames) {
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    if (!_TalArg_CheckPositional("dict", nargs, 0, 1)) {
        return NULL;
    }
    TalObject *self = dict_new((TalTypeObject *)type, NULL, NULL);
    if (self == NULL) {
        return NULL;
    }
    if (nargs == 1 && dict_update_arg(self, args[0]) < 0) {
        Tal_DECREF(self);
        return NULL;
    }
    if (kwnames != NULL) {
        // The keyword values follow the positional arguments in args: with nargs 1 the first
        // keyword has its value in args[1]. They are stored last and so win over the positional
        // argument.
        for (Tal_ssize_t i = 0; i < Tal_SIZE(kwnames); i++) {
            if (TalDict_SetItem(self, TalTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
                Tal_DECREF(self);
                return NULL;
            }
        }
    }
    return self;
}

/* ---- methods ----------------------------------------------------------- */

static TalObject *dict_getitem_meth(TalObject *self, TalObject *key) { return dict_subscript(self, key); }

static TalObject *dict_contains_meth(TalObject *self, TalObject *key) {
    int rc = dict_contains(self, key);
    if (rc < 0) {
        return NULL;
    }
    return Tal_NewRef(rc ? Tal_True : Tal_False);
}

static TalObject *dict_get(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("get", nargs, 1, 2)) {
        return NULL;
    }
    TalObject *value;
    int rc = dict_getitem_borrowed(self, args[0], &value);
    if (rc < 0) {
        return NULL;
    }
    // The default is returned without being stored, and __missing__ is not consulted, unlike in
    // dict_subscript.
    if (rc == 0) {
        value = nargs > 1 ? args[1] : Tal_None;
    }
    return Tal_NewRef(value);
}

static TalObject *dict_setdefault_meth(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("setdefault", nargs, 1, 2)) {
        return NULL;
    }
    TalObject *result;
    if (dict_setdefault_ref(self, args[0], nargs > 1 ? args[1] : Tal_None, &result) < 0) {
        return NULL;
    }
    return result;
}

static TalObject *dict_pop_meth(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("pop", nargs, 1, 2)) {
        return NULL;
    }
    // A null default makes _TalDict_Pop raise KeyError for a missing key; an explicit None is
    // returned like another default.
    return _TalDict_Pop(self, args[0], nargs > 1 ? args[1] : NULL);
}

/* Tells the watchers which key popitem() takes; they may change the dict,
   so it must still hold something afterwards. 0 or -1. */
static int report_popitem(TalDictObject *mp) {
    Tal_ssize_t pos = 0;
    TalObject *key = NULL;
    // Walks to the last key in insertion order through _TalDict_Next, which hides whether the
    // table is split or combined. The walk takes time in proportion to the dict and is made only
    // when it is watched.
    for (TalObject *k; _TalDict_Next((TalObject *)mp, &pos, &k, NULL, NULL);) {
        key = k;
    }
    // Holds the key while the watchers run, since one of them may remove it from the dict.
    Tal_XINCREF(key);
    _TalDict_SendEvent(TalDict_EVENT_DELETED, mp, key, NULL);
    Tal_XDECREF(key);
    if (mp->ma_used == 0) {
        TalErr_SetString(TalExc_KeyError, "popitem(): dictionary is empty");
        return -1;
    }
    return 0;
}

static TalObject *dict_popitem(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    TalDictObject *mp = (TalDictObject *)self;
    /* Allocate the result first: that may run the collector, which may
       empty the dict. */
    TalObject *res = TalTuple_New(2);
    if (res == NULL) {
        return NULL;
    }
    if (mp->ma_used == 0) {
        Tal_DECREF(res);
        TalErr_SetString(TalExc_KeyError, "popitem(): dictionary is empty");
        return NULL;
    }
    if (_TalDict_Watched(mp) && report_popitem(mp) < 0) {
        Tal_DECREF(res);
        return NULL;
    }
    // The steps below take the entry out of the keys record, which must not happen to a record
    // shared with other dicts.
    if (dict_unshare(mp) < 0) {
        Tal_DECREF(res);
        return NULL;
    }
    TalDictKeysObject *dk = mp->ma_keys;
    TalDictKeyEntry *entries = _TalDictKeys_Entries(dk);
    Tal_ssize_t i = dk->dk_nentries - 1;
    // Earlier deletions may have left holes at the end. The dict is not empty, so a live entry is
    // found before i runs out.
    while (i >= 0 && entries[i].me_value == NULL) {
        i--;
    }
    TalDictKeyEntry *ep = &entries[i];
    Tal_ssize_t j = lookdict_index(dk, ep->me_hash, i);
    dk_set_index(dk, j, TAL_DKIX_DUMMY);
    // The references move from the entry to the tuple, so the fields are set to null below without
    // being released.
    TalTuple_SET_ITEM(res, 0, ep->me_key);
    TalTuple_SET_ITEM(res, 1, ep->me_value);
    ep->me_key = NULL;
    ep->me_value = NULL;
    /* The entry is the last in use: later entries may reuse its place. */
    dk->dk_nentries = i;
    // dk_usable is not raised. The index slot is marked deleted and not empty, and counting it as
    // free again could in time leave no empty slot to end a search.
    mp->ma_used--;
    dk->dk_version = 0;
    return res;
}

static TalObject *dict_keys_meth(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    return _TalDictView_New(self, &TalDictKeys_Type);
}

static TalObject *dict_values_meth(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    return _TalDictView_New(self, &TalDictValues_Type);
}

static TalObject *dict_items_meth(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    return _TalDictView_New(self, &TalDictItems_Type);
}

static TalObject *dict_update_meth(TalObject *self, TalObject *args, TalObject *kwds) {
    if (dict_update_common(self, args, kwds, "update") < 0) {
        return NULL;
    }
    Tal_RETURN_NONE;
}

static TalObject *dict_clear_meth(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    TalDict_Clear(self);
    Tal_RETURN_NONE;
}

static TalObject *dict_copy_meth(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    return dict_copy_impl((TalDictObject *)self);
}

static TalObject *dict_fromkeys(TalObject *cls, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("fromkeys", nargs, 1, 2)) {
        return NULL;
    }
    TalObject *iterable = args[0];
    TalObject *value = nargs > 1 ? args[1] : Tal_None;
    TalObject *d = TalObject_CallNoArgs(cls);
    if (d == NULL) {
        return NULL;
    }
    // The fast way needs a plain, empty result. A subclass may define __setitem__, and the general
    // loop below calls it.
    if (TalDict_CheckExact(d) && ((TalDictObject *)d)->ma_used == 0) {
        TalDictObject *mp = (TalDictObject *)d;
        if (TalDict_CheckExact(iterable) || TalAnySet_CheckExact(iterable)) {
            /* Keys of a dict or set come with their hashes. */
            Tal_ssize_t size =
                TalDict_CheckExact(iterable) ? TalDict_GET_SIZE(iterable) : TalSet_GET_SIZE(iterable);
            // The keys of a dict or set are distinct, so its size is the number of entries needed,
            // and the room can be made at once.
            if (mp->ma_keys->dk_usable < size && dictresize(mp, estimate_log2_keysize(size)) < 0) {
                Tal_DECREF(d);
                return NULL;
            }
            Tal_ssize_t pos = 0;
            TalObject *key;
            Tal_hash_t hash;
            int more;
            while ((more = TalDict_CheckExact(iterable) ? _TalDict_Next(iterable, &pos, &key, NULL, &hash)
                                                        : _TalSet_NextEntry(iterable, &pos, &key, &hash))) {
                if (insertdict(mp, Tal_NewRef(key), hash, Tal_NewRef(value)) < 0) {
                    Tal_DECREF(d);
                    return NULL;
                }
            }
            return d;
        }
    }
    TalObject *it = TalObject_GetIter(iterable);
    if (it == NULL) {
        Tal_DECREF(d);
        return NULL;
    }
    TalObject *key;
    int rc;
    while ((rc = TalIter_NextItem(it, &key)) > 0) {
        // An exact dict is filled directly; another type goes through the item protocol, so its
        // own __setitem__ runs.
        int status = TalDict_CheckExact(d) ? TalDict_SetItem(d, key, value) : TalObject_SetItem(d, key, value);
        Tal_DECREF(key);
        if (status < 0) {
            rc = -1;
            break;
        }
    }
    Tal_DECREF(it);
    if (rc < 0) {
        Tal_DECREF(d);
        return NULL;
    }
    return d;
}

static TalObject *dict_sizeof(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    TalDictObject *mp = (TalDictObject *)self;
    size_t res = (size_t)Tal_TYPE(mp)->tp_basicsize;
    if (mp->ma_values != NULL) {
        res += values_size(mp->ma_values->capacity);
    }
    // A record shared with other dicts is not counted for this one, and the static empty record
    // costs nothing.
    if (mp->ma_keys != TAL_EMPTY_KEYS && mp->ma_keys->dk_refcnt == 1) {
        res += keys_size(mp->ma_keys);
    }
    return TalLong_FromSize_t(res);
}

TalObject *_TalDict_ReversedIter(TalObject *dict, TalTypeObject *type);

static TalObject *dict_reversed(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    return _TalDict_ReversedIter(self, &TalDictRevIterKey_Type);
}

// METH_COEXIST is set on the two methods whose names also belong to slots that this type fills.
static TalMethodDef dict_methods[] = {
    {"__contains__", (TalCFunction)dict_contains_meth, METH_O | METH_COEXIST,
     "True if the dictionary has the specified key, else False."},
    {"__getitem__", (TalCFunction)dict_getitem_meth, METH_O | METH_COEXIST, "Return self[key]."},
    {"__sizeof__", (TalCFunction)dict_sizeof, METH_NOARGS, "Return the size of the dict in memory, in bytes."},
    {"get", _TalCFunction_CAST(dict_get), METH_FASTCALL,
     "get($self, key, default=None, /)\n--\n\nReturn the value for key if key is in the dictionary, else default."},
    {"setdefault", _TalCFunction_CAST(dict_setdefault_meth), METH_FASTCALL,
     "setdefault($self, key, default=None, /)\n--\n\n"
     "Insert key with a value of default if key is not in the dictionary.\n\n"
     "Return the value for key if key is in the dictionary, else default."},
    {"pop", _TalCFunction_CAST(dict_pop_meth), METH_FASTCALL,
     "pop($self, key, default=<unrepresentable>, /)\n--\n\n"
     "D.pop(k[,d]) -> v, remove specified key and return the corresponding value.\n\n"
     "If the key is not found, return the default if given; otherwise,\nraise a KeyError."},
    {"popitem", (TalCFunction)dict_popitem, METH_NOARGS,
     "popitem($self, /)\n--\n\nRemove and return a (key, value) pair as a 2-tuple.\n\n"
     "Pairs are returned in LIFO (last-in, first-out) order.\nRaises KeyError if the dict is empty."},
    {"keys", (TalCFunction)dict_keys_meth, METH_NOARGS,
     "Return a set-like object providing a view on the dict's keys."},
    {"items", (TalCFunction)dict_items_meth, METH_NOARGS,
     "Return a set-like object providing a view on the dict's items."},
    {"values", (TalCFunction)dict_values_meth, METH_NOARGS,
     "Return an object providing a view on the dict's values."},
    {"update", _TalCFunction_CAST(dict_update_meth), METH_VARARGS | METH_KEYWORDS,
     "D.update([E, ]**F) -> None.  Update D from mapping/iterable E and F.\n"
     "If E is present and has a .keys() method, then does:  for k in E.keys(): D[k] = E[k]\n"
     "If E is present and lacks a .keys() method, then does:  for k, v in E: D[k] = v\n"
     "In either case, this is followed by: for k in F:  D[k] = F[k]"},
    {"fromkeys", _TalCFunction_CAST(dict_fromkeys), METH_FASTCALL | METH_CLASS,
     "fromkeys($type, iterable, value=None, /)\n--\n\n"
     "Create a new dictionary with keys from iterable and values set to value."},
    {"clear", (TalCFunction)dict_clear_meth, METH_NOARGS, "Remove all items from the dict."},
    {"copy", (TalCFunction)dict_copy_meth, METH_NOARGS, "Return a shallow copy of the dict."},
    {"__reversed__", (TalCFunction)dict_reversed, METH_NOARGS, "Return a reverse iterator over the dict keys."},
    {"__class_getitem__", (TalCFunction)_TalCont_ClassGetItem, METH_O | METH_CLASS,
     "Return the class itself: generic parameters are not recorded."},
    {NULL, NULL, 0, NULL}};

// Only the membership slot is filled, so "in" tests keys while indexing goes through the mapping
// slots.
static TalSequenceMethods dict_as_sequence = {
    NULL, NULL, NULL, NULL, NULL, NULL, NULL, dict_contains, NULL, NULL,
};

static TalMappingMethods dict_as_mapping = {dict_length, dict_subscript, dict_ass_sub};

static TalNumberMethods dict_as_number = {
    .nb_or = dict_or,
    .nb_inplace_or = dict_ior,
};

TalObject *_TalDict_Iter(TalObject *dict, TalTypeObject *type);

// The address of this function is also a mark: dict_merge compares tp_iter with it to see whether
// iteration was overridden.
static TalObject *dict_iter(TalObject *self) { return _TalDict_Iter(self, &TalDictIterKey_Type); }

// tp_hash refuses, because the contents, and with them equality, can change. tp_new sets up the
// empty state and tp_init only adds to it, so tp_new has to come first.
TalTypeObject TalDict_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "dict",
    .tp_basicsize = sizeof(TalDictObject),
    .tp_dealloc = dict_dealloc,
    .tp_repr = dict_repr,
    .tp_as_number = &dict_as_number,
    .tp_as_sequence = &dict_as_sequence,
    .tp_as_mapping = &dict_as_mapping,
    .tp_hash = TalObject_HashNotImplemented,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_DICT_SUBCLASS |
                _Tal_TPFLAGS_MATCH_SELF | Tal_TPFLAGS_MAPPING | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_doc = "dict() -> new empty dictionary\n"
              "dict(mapping) -> new dictionary initialized from a mapping object's\n"
              "    (key, value) pairs\n"
              "dict(iterable) -> new dictionary initialized as if via:\n"
              "    d = {}\n"
              "    for k, v in iterable:\n"
              "        d[k] = v\n"
              "dict(**kwargs) -> new dictionary initialized with the name=value pairs\n"
              "    in the keyword argument list.  For example:  dict(one=1, two=2)",
    .tp_traverse = dict_traverse,
    .tp_clear = dict_tp_clear,
    .tp_richcompare = dict_richcompare,
    .tp_iter = dict_iter,
    .tp_methods = dict_methods,
    .tp_init = dict_init,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = dict_new,
    .tp_free = TalObject_GC_Del,
    .tp_vectorcall = dict_vectorcall,
};

int _TalDict_InitViews(void);

int _TalDict_InitTypes(void) {
    // The dict type is made ready before the views, and a failure in either step is returned as a
    // negative result.
    if (TalType_Ready(&TalDict_Type) < 0) {
        return -1;
    }
    return _TalDict_InitViews();
}
