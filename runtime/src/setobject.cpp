/* The set and frozenset types, their iterator, and the C interface of
   containers.h.

   A set is an open-addressing table of {key, hash} entries (the layout in
   containers.h, with eight entries inside the object for small sets).
   Probing looks at a short run of neighbouring slots first (cheap on the
   cache) and then jumps with perturbation, i = 5*i + 1 + perturb, perturb
   >>= 5. A removed key leaves the static dummy object with hash -1 in its
   slot so that probe chains stay intact; resizing drops the dummies. The
   table grows when active plus dummy slots pass 3/5 of its size.

   Comparing keys may run __eq__, which may change the set; a probe starts
   over when the table or the entry it compared moved. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/containers.h"

// Slots looked at after the first one before a jump, so a run covers ten entries, or 160 bytes. A
// run has to fit in the table: with mask 31 it is possible from slots 0 to 22. The eight-slot
// table (mask 7) has no room for one, so there a step looks at a single slot.
#define LINEAR_PROBES 9
// A jump brings in five more bits of the hash. Once perturb has been shifted down to 0, i = 5*i +
// 1 alone visits all slots of a power-of-two table, so a search ends as long as one slot is empty.
#define PERTURB_SHIFT 5

// The inline table takes 8 * 16 = 128 of the 200 bytes. A struct that changes its size stops the
// build here instead of going unnoticed.
static_assert(sizeof(TalSetObject) == 200, "set objects are 200 bytes");
static_assert(sizeof(setentry) == 16, "set entries are 16 bytes");

/* ---- the dummy key ------------------------------------------------------ */

static TalObject *dummy_repr(TalObject *Tal_UNUSED(op)) { return TalUnicode_FromString("<dummy key>"); }

/* The dummy is static and immortal: nothing to free. */
static void dummy_dealloc(TalObject *Tal_UNUSED(op)) {}

// Gives the dummy a proper type, so that it is a valid object like other keys. _TalSet_InitTypes
// readies it together with the set types.
static TalTypeObject set_dummy_type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "<dummy key> type",
    .tp_basicsize = 0,
    .tp_dealloc = dummy_dealloc,
    .tp_repr = dummy_repr,
    .tp_flags = Tal_TPFLAGS_DEFAULT,
};

// Recognized by its address alone. Slots take it up and drop it without touching its reference
// count, which works because it is never freed.
TalObject _TalSet_DummyStruct = TalObject_HEAD_INIT(&set_dummy_type);
#define dummy _TalSet_Dummy

// A slot is empty (key NULL, hash 0), removed (dummy, hash -1) or active. Walks over the table
// need this test: a plain NULL check would hand out the dummy as if it were a key.
static inline bool entry_active(const setentry *entry) { return entry->key != NULL && entry->key != dummy; }

/* ---- table primitives -------------------------------------------------- */

static inline bool keys_quick_equal(TalObject *startkey, TalObject *key) {
    // Two exact strings are compared without running user code, so the lookups need no extra
    // reference and no check for a moved table on this path. Subclasses of str may define their
    // own __eq__ and take the slow path.
    return TalUnicode_CheckExact(startkey) && TalUnicode_CheckExact(key) && _TalCont_UnicodeEq(startkey, key);
}

/* The entry of key (key NULL in it when absent), or NULL on error. */
static setentry *set_lookkey(TalSetObject *so, TalObject *key, Tal_hash_t hash) {
// The returned entry points into the table and holds only until the set changes next, so callers
// use it at once. hash must not be -1, the mark of removed slots. The search comes to an end
// because set_add_entry grows the table before it runs out of empty slots.
restart:
    size_t mask = (size_t)so->mask;
    size_t i = (size_t)hash & mask;
    size_t perturb = (size_t)hash;
    for (;;) {
        setentry *entry = &so->table[i];
        // A run does not wrap around the end of the table. With mask 31, i = 20 covers slots 20 to
        // 29, while from i = 25 only slot 25 is looked at before the jump.
        int probes = (i + LINEAR_PROBES <= mask) ? LINEAR_PROBES : 0;
        do {
            // An empty slot ends the search, since an equal key would have been stored here or
            // earlier on the way. The key has to be tested as well because 0 is a valid hash.
            if (entry->hash == 0 && entry->key == NULL) {
                return entry;
            }
            // Comparing the hashes first keeps __eq__ for likely matches. Removed slots carry -1,
            // which no key has as its hash, so they are passed over here.
            if (entry->hash == hash) {
                TalObject *startkey = entry->key;
                if (startkey == key || keys_quick_equal(startkey, key)) {
                    return entry;
                }
                // Kept to see afterwards whether __eq__ caused a resize. startkey is held during
                // the comparison too, or it could be freed while in use when __eq__ removes it
                // from the set.
                setentry *table = so->table;
                Tal_INCREF(startkey);
                int cmp = TalObject_RichCompareBool(startkey, key, Tal_EQ);
                Tal_DECREF(startkey);
                if (cmp < 0) {
                    return NULL;
                }
                // Tested before a match is accepted: the caller reads or removes this entry, so it
                // must still be in the live table and hold the key that was compared. After a move
                // the old pointers are useless and the search begins again with the new table and
                // mask.
                if (table != so->table || entry->key != startkey) {
                    goto restart;
                }
                if (cmp > 0) {
                    return entry;
                }
                mask = (size_t)so->mask;
            }
            entry++;
        } while (probes--);
        perturb >>= PERTURB_SHIFT;
        i = (i * 5 + 1 + perturb) & mask;
    }
}

static int set_table_resize(TalSetObject *so, Tal_ssize_t minused);

/* Adds key (borrowed) with its hash. 0 or -1. */
static int set_add_entry(TalSetObject *so, TalObject *key, Tal_hash_t hash) {
    /* Keep the key alive while comparisons may run user code. */
    Tal_INCREF(key);
// The reference just taken passes to the table when the key is stored; a failed comparison and
// found_active give it back. A key already present stays and the new one is not swapped in: adding
// 1.0 to {1} leaves 1.
restart:
    size_t mask = (size_t)so->mask;
    size_t i = (size_t)hash & mask;
    size_t perturb = (size_t)hash;
    setentry *freeslot = NULL;
    setentry *entry;
    for (;;) {
        entry = &so->table[i];
        int probes = (i + LINEAR_PROBES <= mask) ? LINEAR_PROBES : 0;
        do {
            if (entry->hash == 0 && entry->key == NULL) {
                goto found_unused;
            }
            if (entry->hash == hash) {
                TalObject *startkey = entry->key;
                if (startkey == key || keys_quick_equal(startkey, key)) {
                    goto found_active;
                }
                setentry *table = so->table;
                Tal_INCREF(startkey);
                int cmp = TalObject_RichCompareBool(startkey, key, Tal_EQ);
                Tal_DECREF(startkey);
                // A match needs no check for a moved table, since found_active does not touch the
                // entry.
                if (cmp > 0) {
                    goto found_active;
                }
                if (cmp < 0) {
                    Tal_DECREF(key);
                    return -1;
                }
                if (table != so->table || entry->key != startkey) {
                    goto restart;
                }
                mask = (size_t)so->mask;
            } else if (entry->hash == -1 && freeslot == NULL) {
                // Only the first removed slot is noted and the search goes on. An equal key may
                // still come further along the chain, and storing at once would put it in the set
                // twice.
                freeslot = entry;
            }
            entry++;
        } while (probes--);
        perturb >>= PERTURB_SHIFT;
        i = (i * 5 + 1 + perturb) & mask;
    }
found_unused:
    if (freeslot != NULL) {
        if (freeslot->key != dummy) {
            /* A comparison filled the slot meanwhile: look again. */
            goto restart;
        }
        /* Reuse the first dummy met on the way. */
        so->used++;
        // fill is left as it is, because it already counts the removed slot. This path therefore
        // cannot push the table over its limit and returns without the growth test.
        freeslot->key = key;
        freeslot->hash = hash;
        return 0;
    }
    so->fill++;
    so->used++;
    entry->key = key;
    entry->hash = hash;
    // With mask 7 the limit is 21: four keys give 20 and stay, the fifth gives 25 and makes the
    // table grow. Dummies count through fill, because they use up the empty slots that end a
    // search just as keys do.
    if ((size_t)so->fill * 5 < mask * 3) {
        return 0;
    }
    // Five keys ask for 20 and get 32 slots. The size follows used and not fill, so a table
    // crowded with dummies is cleaned rather than enlarged: one key and four dummies ask for 4 and
    // stay in the eight inline slots. Above 50000 keys the request is only doubled, to save
    // memory.
    return set_table_resize(so, so->used > 50000 ? so->used * 2 : so->used * 4);
found_active:
    Tal_DECREF(key);
    return 0;
}

/* Places a key into a table known to hold no dummies nor an equal key. */
static void set_insert_clean(setentry *table, size_t mask, TalObject *key, Tal_hash_t hash) {
    // No keys are compared, so no user code can run while the table is half built. The slots are
    // tried in the same order as in set_lookkey; the two must change together, or keys would not
    // be found after a resize. The key's reference simply moves with it.
    size_t perturb = (size_t)hash;
    size_t i = (size_t)hash & mask;
    for (;;) {
        setentry *entry = &table[i];
        if (entry->key == NULL) {
            goto found_null;
        }
        if (i + LINEAR_PROBES <= mask) {
            for (size_t j = 0; j < LINEAR_PROBES; j++) {
                entry++;
                if (entry->key == NULL) {
                    goto found_null;
                }
            }
        }
        perturb >>= PERTURB_SHIFT;
        i = (i * 5 + 1 + perturb) & mask;
        continue;
    found_null:
        entry->key = key;
        entry->hash = hash;
        return;
    }
}

/* Rebuilds the table large enough for minused active keys, without dummies. */
static int set_table_resize(TalSetObject *so, Tal_ssize_t minused) {
    setentry small_copy[TalSet_MINSIZE];
    size_t newsize = TalSet_MINSIZE;
    // Picks the first power of two strictly above minused: 20 gives 32, 8 gives 16, and up to 7
    // the eight inline slots are enough. minused must not be below used, or the keys might not
    // leave an empty slot.
    while (newsize <= (size_t)minused) {
        newsize <<= 1;
    }
    setentry *oldtable = so->table;
    bool oldtable_malloced = oldtable != so->smalltable;
    setentry *newtable;
    if (newsize == TalSet_MINSIZE) {
        newtable = so->smalltable;
        if (newtable == oldtable) {
            if (so->fill == so->used) {
                return 0; /* no dummies to drop */
            }
            // The inline table is both source and target here, so its entries go to the stack
            // before the memset below wipes them.
            memcpy(small_copy, oldtable, sizeof(small_copy));
            oldtable = small_copy;
        }
    } else {
        // Tested before the multiplication, which could wrap and yield a table that is too small.
        // This failure and a failed allocation both return before the set is touched, so it stays
        // usable as it was.
        if (newsize > (size_t)TAL_SSIZE_T_MAX / sizeof(setentry)) {
            TalErr_NoMemory();
            return -1;
        }
        newtable = (setentry *)TalMem_Malloc(newsize * sizeof(setentry));
        if (newtable == NULL) {
            TalErr_NoMemory();
            return -1;
        }
    }
    // All-zero bytes are an empty entry: key NULL and hash 0, which is what set_lookkey stops at.
    memset(newtable, 0, newsize * sizeof(setentry));
    Tal_ssize_t oldmask = so->mask;
    size_t newmask = newsize - 1;
    so->mask = (Tal_ssize_t)newmask;
    so->table = newtable;
    for (Tal_ssize_t i = 0; i <= oldmask; i++) {
        setentry *entry = &oldtable[i];
        if (entry_active(entry)) {
            set_insert_clean(newtable, newmask, entry->key, entry->hash);
        }
    }
    // Only active keys were carried over, so the dummies are gone from the count as well.
    so->fill = so->used;
    if (oldtable_malloced) {
        TalMem_Free(oldtable);
    }
    return 0;
}

// set_lookkey returns either the matching entry or an empty one and never a removed slot, so a
// NULL key is the only sign that the key is absent.
static int set_contains_entry(TalSetObject *so, TalObject *key, Tal_hash_t hash) {
    setentry *entry = set_lookkey(so, key, hash);
    if (entry == NULL) {
        return -1;
    }
    return entry->key != NULL;
}

/* 1 removed, 0 absent, -1 error. */
static int set_discard_entry(TalSetObject *so, TalObject *key, Tal_hash_t hash) {
    setentry *entry = set_lookkey(so, key, hash);
    if (entry == NULL) {
        return -1;
    }
    if (entry->key == NULL) {
        return 0;
    }
    // The slot is updated before the key is released, since the release may run a finalizer that
    // looks at this set. It becomes a dummy and not empty, or keys stored further along the chain
    // would be lost. fill stays the same because it counts dummies too.
    TalObject *old_key = entry->key;
    entry->key = dummy;
    entry->hash = -1;
    so->used--;
    Tal_DECREF(old_key);
    return 1;
}

// A hash of -1 means that hashing failed. An unhashable key thus ends here with its exception set
// and the set unchanged.
static int set_add_key(TalSetObject *so, TalObject *key) {
    Tal_hash_t hash = _TalCont_Hash(key);
    if (hash == -1) {
        return -1;
    }
    return set_add_entry(so, key, hash);
}

static int set_contains_key(TalSetObject *so, TalObject *key) {
    Tal_hash_t hash = _TalCont_Hash(key);
    if (hash == -1) {
        return -1;
    }
    return set_contains_entry(so, key, hash);
}

static int set_discard_key(TalSetObject *so, TalObject *key) {
    Tal_hash_t hash = _TalCont_Hash(key);
    if (hash == -1) {
        return -1;
    }
    return set_discard_entry(so, key, hash);
}

/* Applies a key operation (set_add_key, set_discard_key) to every item of
   an iterable. 0 or -1. */
static int set_apply_to_items(TalSetObject *so, TalObject *iterable, int (*op)(TalSetObject *, TalObject *)) {
    // Items are applied one at a time, so an error half-way leaves the earlier ones in effect. At
    // the end rc is 0 for an exhausted iterable and negative for an error of the iterator or of
    // op.
    TalObject *it = TalObject_GetIter(iterable);
    if (it == NULL) {
        return -1;
    }
    TalObject *key;
    int rc;
    while ((rc = TalIter_NextItem(it, &key)) > 0) {
        int status = op(so, key);
        Tal_DECREF(key);
        if (status < 0) {
            rc = -1;
            break;
        }
    }
    Tal_DECREF(it);
    return rc < 0 ? -1 : 0;
}

// Overwrites the fields without releasing keys or a malloced table, so it fits a fresh object or
// one whose old table the caller has put aside. A hash of -1 means not computed yet.
static void set_empty_to_minsize(TalSetObject *so) {
    memset(so->smalltable, 0, sizeof(so->smalltable));
    so->fill = 0;
    so->used = 0;
    so->mask = TalSet_MINSIZE - 1;
    so->table = so->smalltable;
    so->hash = -1;
}

// Also the tp_clear slot of both types and the way set_init drops old contents. An inline table is
// copied out first, because the reset zeroes it in place; a malloced one is taken over by pointer
// and freed at the end.
static int set_clear_internal(TalObject *self) {
    TalSetObject *so = (TalSetObject *)self;
    setentry small_copy[TalSet_MINSIZE];
    setentry *table = so->table;
    Tal_ssize_t fill = so->fill;
    bool table_malloced = table != so->smalltable;
    if (!table_malloced) {
        memcpy(small_copy, table, sizeof(small_copy));
        table = small_copy;
    }
    /* Empty the set before any key is released: releasing may run code
       that looks at it. */
    set_empty_to_minsize(so);
    // fill counts all slots with a key, active or dummy, so the loop stops at the last of them and
    // does not need the old mask. Only active keys own a reference.
    for (setentry *entry = table; fill > 0; entry++) {
        if (entry->key != NULL) {
            fill--;
            if (entry->key != dummy) {
                Tal_DECREF(entry->key);
            }
        }
    }
    if (table_malloced) {
        TalMem_Free(table);
    }
    return 0;
}

/* The next active entry at or after *pos_ptr: 1, or 0 at the end. */
static int set_next(TalSetObject *so, Tal_ssize_t *pos_ptr, setentry **entry_ptr) {
    // The position is a slot index that starts at 0, not a count of keys. Table and mask are read
    // again on each call, so a resize between two calls leaves no stale pointer, though keys may
    // then be skipped or met twice. The entry's key is borrowed.
    Tal_ssize_t i = *pos_ptr;
    Tal_ssize_t mask = so->mask;
    setentry *entry = &so->table[i];
    while (i <= mask && !entry_active(entry)) {
        i++;
        entry++;
    }
    *pos_ptr = i + 1;
    if (i > mask) {
        return 0;
    }
    *entry_ptr = entry;
    return 1;
}

/* ---- construction ------------------------------------------------------ */

static int set_update_internal(TalSetObject *so, TalObject *other);

// type may be a subclass, and a NULL iterable gives an empty set. The fields are valid before
// filling starts, so when the iterable fails, the half-filled set can be released in the normal
// way.
static TalObject *make_new_set(TalTypeObject *type, TalObject *iterable) {
    TalSetObject *so = (TalSetObject *)type->tp_alloc(type, 0);
    if (so == NULL) {
        return NULL;
    }
    set_empty_to_minsize(so);
    so->finger = 0;
    so->weakreflist = NULL;
    if (iterable != NULL && set_update_internal(so, iterable) < 0) {
        Tal_DECREF(so);
        return NULL;
    }
    return (TalObject *)so;
}

/* A set or frozenset (never a subclass) of the same kind as type. */
static TalObject *make_new_set_basetype(TalTypeObject *type, TalObject *iterable) {
    // Copies and operator results lose the subclass: for instances of a subclass of set, a | b is
    // a plain set. A type that is not a kind of set is taken to be a kind of frozenset.
    if (type != &TalSet_Type && type != &TalFrozenSet_Type) {
        type = TalType_IsSubtype(type, &TalSet_Type) ? &TalSet_Type : &TalFrozenSet_Type;
    }
    return make_new_set(type, iterable);
}

// Goes through set_merge, which passes on the stored hashes, so the keys are not hashed again.
static TalObject *set_copy_of(TalObject *so) { return make_new_set_basetype(Tal_TYPE(so), so); }

/* ---- bulk operations --------------------------------------------------- */

static int set_merge(TalSetObject *so, TalSetObject *other) {
    // Merging a set into itself would add nothing, and returning early avoids walking a table
    // while it is being resized.
    if (other == so || other->used == 0) {
        return 0;
    }
    /* Make room for both at once; the first insertions of a resize would
       otherwise happen in small steps. */
    if ((so->fill + other->used) * 5 >= so->mask * 3 && set_table_resize(so, (so->used + other->used) * 2) != 0) {
        return -1;
    }
    Tal_ssize_t pos = 0;
    setentry *entry;
    while (set_next(other, &pos, &entry)) {
        if (set_add_entry(so, entry->key, entry->hash) < 0) {
            return -1;
        }
    }
    return 0;
}

static int set_update_internal(TalSetObject *so, TalObject *other) {
    // Sets and exact dicts supply stored hashes, so their keys are not hashed again. Other
    // objects, subclasses of dict among them, are read through their iterator, since a subclass
    // may define its own __iter__.
    if (TalAnySet_Check(other)) {
        return set_merge(so, (TalSetObject *)other);
    }
    if (TalDict_CheckExact(other)) {
        Tal_ssize_t dictsize = TalDict_GET_SIZE(other);
        // The same estimate as in set_merge. Five keys for an empty set give 25 >= 21, so room for
        // 10 is asked and the table gets 16 slots; four keys give 20 and fit the inline table.
        if ((so->fill + dictsize) * 5 >= so->mask * 3 && set_table_resize(so, (so->used + dictsize) * 2) != 0) {
            return -1;
        }
        Tal_ssize_t pos = 0;
        TalObject *key;
        Tal_hash_t hash;
        while (_TalDict_Next(other, &pos, &key, NULL, &hash)) {
            if (set_add_entry(so, key, hash) < 0) {
                return -1;
            }
        }
        return 0;
    }
    return set_apply_to_items(so, other, set_add_key);
}

// Exchanges the contents of two sets without touching a reference count. A malloced table changes
// hands by pointer, but an inline table is part of its object, so its entries have to be copied
// across.
static void set_swap_bodies(TalSetObject *a, TalSetObject *b) {
    setentry tab[TalSet_MINSIZE];
    Tal_ssize_t t = a->fill;
    a->fill = b->fill;
    b->fill = t;
    t = a->used;
    a->used = b->used;
    b->used = t;
    t = a->mask;
    a->mask = b->mask;
    b->mask = t;

    // u is the table b will have, worked out before a->table is overwritten. If a is inline and b
    // malloced, a takes b's pointer and b points to its own smalltable, into which the copy below
    // then brings a's entries.
    setentry *u = a->table == a->smalltable ? b->smalltable : a->table;
    a->table = b->table == b->smalltable ? a->smalltable : b->table;
    b->table = u;
    if (a->table == a->smalltable || b->table == b->smalltable) {
        memcpy(tab, a->smalltable, sizeof(tab));
        memcpy(a->smalltable, b->smalltable, sizeof(tab));
        memcpy(b->smalltable, tab, sizeof(tab));
    }
    // A cached hash describes the contents and moves with them, but only between two frozensets.
    // In other pairs both are reset, so that no hash is left beside contents it was not computed
    // from.
    if (TalType_IsSubtype(Tal_TYPE(a), &TalFrozenSet_Type) && TalType_IsSubtype(Tal_TYPE(b), &TalFrozenSet_Type)) {
        Tal_hash_t h = a->hash;
        a->hash = b->hash;
        b->hash = h;
    } else {
        a->hash = -1;
        b->hash = -1;
    }
}

static TalObject *set_intersection(TalSetObject *so, TalObject *other) {
    if ((TalObject *)so == other) {
        return set_copy_of((TalObject *)so);
    }
    TalSetObject *result = (TalSetObject *)make_new_set_basetype(Tal_TYPE(so), NULL);
    if (result == NULL) {
        return NULL;
    }
    if (TalAnySet_Check(other)) {
        /* Walk the smaller set, look up in the larger. */
        TalSetObject *small = (TalSetObject *)other, *large = so;
        // With equal sizes other is walked. The result takes its keys from the set that is walked:
        // {1, 2} & {1.0} holds 1.0, while {1} & {1.0, 2} holds 1.
        if (small->used > large->used) {
            small = so;
            large = (TalSetObject *)other;
        }
        Tal_ssize_t pos = 0;
        setentry *entry;
        while (set_next(small, &pos, &entry)) {
            // Key and hash are taken out of the entry first, because the lookup may run an __eq__
            // that removes the key or resizes the table the entry lies in.
            TalObject *key = Tal_NewRef(entry->key);
            Tal_hash_t hash = entry->hash;
            int rc = set_contains_entry(large, key, hash);
            if (rc > 0) {
                rc = set_add_entry(result, key, hash);
            }
            Tal_DECREF(key);
            if (rc < 0) {
                Tal_DECREF(result);
                return NULL;
            }
        }
        return (TalObject *)result;
    }
    // Other iterables can only be walked, so their items are looked up in so. Each item is hashed
    // even when so is empty, so an unhashable one raises. Repeated items do no harm, as
    // set_add_entry ignores a key it already has.
    TalObject *it = TalObject_GetIter(other);
    if (it == NULL) {
        Tal_DECREF(result);
        return NULL;
    }
    TalObject *key;
    int rc;
    while ((rc = TalIter_NextItem(it, &key)) > 0) {
        Tal_hash_t hash = _TalCont_Hash(key);
        int status = hash == -1 ? -1 : set_contains_entry(so, key, hash);
        if (status > 0) {
            status = set_add_entry(result, key, hash);
        }
        Tal_DECREF(key);
        if (status < 0) {
            rc = -1;
            break;
        }
    }
    Tal_DECREF(it);
    if (rc < 0) {
        Tal_DECREF(result);
        return NULL;
    }
    return (TalObject *)result;
}

// Intersects with one argument after the other. The result is a different object from so, also
// without arguments, where it is a copy (an exact frozenset included); set_intersection_update
// depends on that when it swaps bodies.
static TalObject *set_intersection_multi(TalSetObject *so, TalObject *const *others, Tal_ssize_t n) {
    if (n == 0) {
        return set_copy_of((TalObject *)so);
    }
    // This extra reference lets the first round release its input in the same way as the later
    // ones.
    TalObject *result = Tal_NewRef(so);
    for (Tal_ssize_t i = 0; i < n; i++) {
        TalObject *newresult = set_intersection((TalSetObject *)result, others[i]);
        Tal_DECREF(result);
        if (newresult == NULL) {
            return NULL;
        }
        result = newresult;
    }
    return result;
}

// Consumes tmp and turns a NULL into -1, so the result of an intersection can be passed in
// directly. After the swap tmp holds the old contents; they are released when so is already
// complete, so code run by the release sees the finished set.
static int set_intersection_update(TalSetObject *so, TalObject *tmp) {
    if (tmp == NULL) {
        return -1;
    }
    set_swap_bodies(so, (TalSetObject *)tmp);
    Tal_DECREF(tmp);
    return 0;
}

// Removing a set from itself is a plain clear, which avoids changing the table that is being
// walked. Removals leave dummies and do not shrink the table; a later insertion that passes the
// limit rebuilds it.
static int set_difference_update_internal(TalSetObject *so, TalObject *other) {
    if ((TalObject *)so == other) {
        return set_clear_internal((TalObject *)so);
    }
    if (TalAnySet_Check(other)) {
        Tal_ssize_t pos = 0;
        setentry *entry;
        while (set_next((TalSetObject *)other, &pos, &entry)) {
            TalObject *key = Tal_NewRef(entry->key);
            int rc = set_discard_entry(so, key, entry->hash);
            Tal_DECREF(key);
            if (rc < 0) {
                return -1;
            }
        }
        return 0;
    }
    // Covers dicts as well, whose keys are hashed again here. An unhashable item raises, with the
    // items before it already removed.
    return set_apply_to_items(so, other, set_discard_key);
}

static TalObject *set_difference(TalSetObject *so, TalObject *other) {
    Tal_ssize_t other_size;
    if (TalAnySet_Check(other)) {
        other_size = ((TalSetObject *)other)->used;
    } else if (TalDict_CheckExact(other)) {
        other_size = TalDict_GET_SIZE(other);
    } else {
        other_size = -1;
    }
    // The shift takes a quarter of the size. For 100 keys and 10 in other, 25 > 10 means copy and
    // remove; for 50 in other, the 100 keys are tested below and only the remaining ones are
    // added. A size of -1 marks an object without quick lookup, which has to be walked.
    if (other_size < 0 || (so->used >> 2) > other_size) {
        /* Copy and remove: cheaper when other is small or unsized. */
        TalObject *result = set_copy_of((TalObject *)so);
        if (result == NULL) {
            return NULL;
        }
        if (set_difference_update_internal((TalSetObject *)result, other) < 0) {
            Tal_DECREF(result);
            return NULL;
        }
        return result;
    }
    TalSetObject *result = (TalSetObject *)make_new_set_basetype(Tal_TYPE(so), NULL);
    if (result == NULL) {
        return NULL;
    }
    Tal_ssize_t pos = 0;
    setentry *entry;
    while (set_next(so, &pos, &entry)) {
        TalObject *key = Tal_NewRef(entry->key);
        Tal_hash_t hash = entry->hash;
        // Only exact dicts and sets get this far, since the rest had size -1. Both are searched
        // with the hash stored in so.
        int rc = TalDict_CheckExact(other) ? _TalDict_Contains_KnownHash(other, key, hash)
                                           : set_contains_entry((TalSetObject *)other, key, hash);
        if (rc == 0) {
            rc = set_add_entry(result, key, hash);
        }
        Tal_DECREF(key);
        if (rc < 0) {
            Tal_DECREF(result);
            return NULL;
        }
    }
    return (TalObject *)result;
}

// Walks other and toggles its keys in so: present ones are removed, absent ones added. A repeated
// key would be toggled twice, so other iterables are made into a set first; {1} with [1, 1] then
// loses its 1 and ends up empty.
static int set_symmetric_difference_update_internal(TalSetObject *so, TalObject *other) {
    if ((TalObject *)so == other) {
        return set_clear_internal((TalObject *)so);
    }
    TalSetObject *otherset;
    if (TalAnySet_Check(other)) {
        // The extra reference lets both cases end in the same release, and keeps other alive while
        // comparisons run.
        otherset = (TalSetObject *)Tal_NewRef(other);
    } else {
        otherset = (TalSetObject *)make_new_set_basetype(Tal_TYPE(so), other);
        if (otherset == NULL) {
            return -1;
        }
    }
    Tal_ssize_t pos = 0;
    setentry *entry;
    int rc = 0;
    while (set_next(otherset, &pos, &entry)) {
        TalObject *key = Tal_NewRef(entry->key);
        Tal_hash_t hash = entry->hash;
        rc = set_discard_entry(so, key, hash);
        if (rc == 0) {
            rc = set_add_entry(so, key, hash);
        }
        Tal_DECREF(key);
        if (rc < 0) {
            break;
        }
    }
    Tal_DECREF(otherset);
    return rc < 0 ? -1 : 0;
}

// Starts from other and toggles the keys of so in it, which is equally right because the operation
// is symmetric. An iterable is thus read once and its repeats vanish in the new set. The kind of
// the result still follows so.
static TalObject *set_symmetric_difference(TalSetObject *so, TalObject *other) {
    TalSetObject *result = (TalSetObject *)make_new_set_basetype(Tal_TYPE(so), other);
    if (result == NULL) {
        return NULL;
    }
    if (set_symmetric_difference_update_internal(result, (TalObject *)so) < 0) {
        Tal_DECREF(result);
        return NULL;
    }
    return (TalObject *)result;
}

/* 1 when every key of so is in other (a set), 0, or -1. */
static int set_issubset_internal(TalSetObject *so, TalSetObject *other) {
    // A larger set cannot be a subset, so no key has to be looked up. set_richcompare builds
    // equality on this function: between sets of equal size, a subset is the whole set.
    if (so->used > other->used) {
        return 0;
    }
    Tal_ssize_t pos = 0;
    setentry *entry;
    while (set_next(so, &pos, &entry)) {
        TalObject *key = Tal_NewRef(entry->key);
        int rc = set_contains_entry(other, key, entry->hash);
        Tal_DECREF(key);
        if (rc <= 0) {
            return rc;
        }
    }
    return 1;
}

// An iterable becomes a temporary set, both for quick lookups and because its repeats must not
// count in the size test: {1, 2} is no subset of [1, 1, 1].
static int set_issubset_any(TalSetObject *so, TalObject *other) {
    if (TalAnySet_Check(other)) {
        return set_issubset_internal(so, (TalSetObject *)other);
    }
    TalObject *tmp = make_new_set(&TalSet_Type, other);
    if (tmp == NULL) {
        return -1;
    }
    int rc = set_issubset_internal(so, (TalSetObject *)tmp);
    Tal_DECREF(tmp);
    return rc;
}

// Needs no temporary set, since the items are looked up in so. The first missing item ends the
// walk and the rest of the iterable is not read. An empty iterable gives 1.
static int set_issuperset_any(TalSetObject *so, TalObject *other) {
    if (TalAnySet_Check(other)) {
        return set_issubset_internal((TalSetObject *)other, so);
    }
    TalObject *it = TalObject_GetIter(other);
    if (it == NULL) {
        return -1;
    }
    TalObject *key;
    int rc, result = 1;
    while ((rc = TalIter_NextItem(it, &key)) > 0) {
        result = set_contains_key(so, key);
        Tal_DECREF(key);
        if (result <= 0) {
            break;
        }
    }
    Tal_DECREF(it);
    // rc is negative only when the iterator failed. A missing key or a failed lookup leaves the
    // loop with rc still positive and is reported through result.
    return rc < 0 ? -1 : result;
}

/* ---- the internal helpers of containers.h ------------------------------ */

int _TalSet_DifferenceUpdateWith(TalObject *so, TalObject *other) {
    return set_difference_update_internal((TalSetObject *)so, other);
}

// The intersection is computed apart and then swapped in, so an error during the computation
// leaves the set as it was.
int _TalSet_IntersectionUpdateWith(TalObject *so, TalObject *other) {
    return set_intersection_update((TalSetObject *)so, set_intersection((TalSetObject *)so, other));
}

int _TalSet_SymmetricDifferenceUpdateWith(TalObject *so, TalObject *other) {
    return set_symmetric_difference_update_internal((TalSetObject *)so, other);
}

/* ---- slots ------------------------------------------------------------- */

static void set_dealloc(TalObject *self) {
    // The object leaves the collector's list first, so that a collection started by releasing a
    // key does not visit a half-destroyed set. The trashcan macros limit the C stack depth when
    // deeply nested frozensets are freed.
    TalSetObject *so = (TalSetObject *)self;
    TalObject_GC_UnTrack(so);
    Tal_TRASHCAN_BEGIN(so, set_dealloc)
    if (so->weakreflist != NULL) {
        TalObject_ClearWeakRefs(self);
    }
    // Counting the active keys lets the loop stop at the last one. The fields need no reset before
    // the releases, unlike in set_clear_internal, because no reference to the set is left.
    Tal_ssize_t used = so->used;
    for (setentry *entry = so->table; used > 0; entry++) {
        if (entry_active(entry)) {
            used--;
            Tal_DECREF(entry->key);
        }
    }
    if (so->table != so->smalltable) {
        TalMem_Free(so->table);
    }
    Tal_TYPE(so)->tp_free(self);
    Tal_TRASHCAN_END
}

// The dummy is left out: slots own no reference to it, so reporting it would upset the collector's
// counts.
static int set_traverse(TalObject *self, visitproc visit, void *arg) {
    TalSetObject *so = (TalSetObject *)self;
    Tal_ssize_t pos = 0;
    setentry *entry;
    while (set_next(so, &pos, &entry)) {
        Tal_VISIT(entry->key);
    }
    return 0;
}

// An exact set shows as {1, 2}, other types with their name around it, as in frozenset({1, 2}). An
// empty set is written set(), since {} would read as a dict.
static TalObject *set_repr(TalObject *self) {
    TalSetObject *so = (TalSetObject *)self;
    bool exact_set = Tal_IS_TYPE(so, &TalSet_Type);
    if (so->used == 0) {
        return TalUnicode_FromFormat("%s()", Tal_TYPE(so)->tp_name);
    }
    // A set met again inside its own repr shows as set(...) instead of recursing without end. Once
    // this call has returned 0, both the normal and the error exit must call Tal_ReprLeave.
    int status = Tal_ReprEnter(self);
    if (status != 0) {
        return status > 0 ? TalUnicode_FromFormat("%s(...)", Tal_TYPE(so)->tp_name) : NULL;
    }
    /* Take the keys first: showing them may change the set. */
    TalObject *keys = TalList_New(0);
    TalUnicodeWriter *writer = NULL;
    if (keys == NULL) {
        goto error;
    }
    {
        Tal_ssize_t pos = 0;
        setentry *entry;
        while (set_next(so, &pos, &entry)) {
            if (TalList_Append(keys, entry->key) < 0) {
                goto error;
            }
        }
    }
    // Only a starting size for the buffer, about four characters for a key and its separator.
    writer = TalUnicodeWriter_Create(TalList_GET_SIZE(keys) * 4 + 16);
    if (writer == NULL) {
        goto error;
    }
    if (!exact_set) {
        const char *name = Tal_TYPE(so)->tp_name;
        if (TalUnicodeWriter_WriteUTF8(writer, name, (Tal_ssize_t)strlen(name)) < 0 ||
            TalUnicodeWriter_WriteChar(writer, '(') < 0) {
            goto error;
        }
    }
    if (TalUnicodeWriter_WriteChar(writer, '{') < 0) {
        goto error;
    }
    for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(keys); i++) {
        if (i > 0 && TalUnicodeWriter_WriteASCII(writer, ", ", 2) < 0) {
            goto error;
        }
        if (TalUnicodeWriter_WriteRepr(writer, TalList_GET_ITEM(keys, i)) < 0) {
            goto error;
        }
    }
    if (TalUnicodeWriter_WriteChar(writer, '}') < 0 ||
        (!exact_set && TalUnicodeWriter_WriteChar(writer, ')') < 0)) {
        goto error;
    }
    Tal_DECREF(keys);
    Tal_ReprLeave(self);
    return TalUnicodeWriter_Finish(writer);
error:
    if (writer != NULL) {
        TalUnicodeWriter_Discard(writer);
    }
    Tal_XDECREF(keys);
    Tal_ReprLeave(self);
    return NULL;
}

static Tal_ssize_t set_len(TalObject *self) { return ((TalSetObject *)self)->used; }

/* A set used as a key is looked up as the equal frozenset. */
static bool retry_as_frozenset(TalObject *key) {
    if (!TalSet_Check(key) || !TalErr_ExceptionMatches(TalExc_TypeError)) {
        return false;
    }
    TalErr_Clear();
    return true;
}

// The key is tried as it is first, so a subclass of set with its own __hash__ is used as given.
// {1} in {frozenset({1})} fails with a TypeError at first and is then found through a temporary
// frozenset.
static int set_contains(TalObject *self, TalObject *key) {
    TalSetObject *so = (TalSetObject *)self;
    int rv = set_contains_key(so, key);
    if (rv < 0 && retry_as_frozenset(key)) {
        TalObject *tmpkey = make_new_set(&TalFrozenSet_Type, key);
        if (tmpkey == NULL) {
            return -1;
        }
        rv = set_contains_key(so, tmpkey);
        Tal_DECREF(tmpkey);
    }
    return rv;
}

// The same second attempt as in set_contains, so s.discard({1}) removes frozenset({1}). Adding has
// no such step, and adding a set raises TypeError.
static int set_discard_with_retry(TalSetObject *so, TalObject *key) {
    int rv = set_discard_key(so, key);
    if (rv < 0 && retry_as_frozenset(key)) {
        TalObject *tmpkey = make_new_set(&TalFrozenSet_Type, key);
        if (tmpkey == NULL) {
            return -1;
        }
        rv = set_discard_key(so, tmpkey);
        Tal_DECREF(tmpkey);
    }
    return rv;
}

// Mixes the bits of one hash before the xor in frozenset_hash. Raw small integers would collide
// there: 1 ^ 2 and 0 ^ 3 are both 3, so {1, 2} and {0, 3} would hash alike. The unsigned
// arithmetic wraps on purpose.
static Tal_uhash_t shuffle_bits(Tal_uhash_t h) { return ((h ^ 89869747UL) ^ (h << 16)) * 3644798167UL; }

/* Order-independent: the shuffled entry hashes are combined with xor,
   then the size is mixed in and the bits spread. */
static Tal_hash_t frozenset_hash(TalObject *self) {
    TalSetObject *so = (TalSetObject *)self;
    // The value is computed once and kept, which holds because a frozenset does not change once it
    // is in use.
    if (so->hash != -1) {
        return so->hash;
    }
    Tal_uhash_t hash = 0;
    for (Tal_ssize_t i = 0; i <= so->mask; i++) {
        // Leaving out dummies and empty slots makes the hash depend on the keys alone, so equal
        // sets agree whatever their table size.
        if (entry_active(&so->table[i])) {
            hash ^= shuffle_bits((Tal_uhash_t)so->table[i].hash);
        }
    }
    hash ^= ((Tal_uhash_t)so->used + 1) * 1927868237UL;
    hash ^= (hash >> 11) ^ (hash >> 25);
    hash = hash * 69069U + 907133923UL;
    // -1 would read as an error to callers and as not computed to the cache, so this one value is
    // replaced by another.
    if (hash == (Tal_uhash_t)-1) {
        hash = 590923713UL;
    }
    so->hash = (Tal_hash_t)hash;
    return so->hash;
}

static TalObject *set_richcompare(TalObject *v, TalObject *w, int op) {
    // NotImplemented gives the other operand a chance to answer. Sets and frozensets may be mixed,
    // and with the same keys they are equal.
    if (!TalAnySet_Check(w)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    TalSetObject *a = (TalSetObject *)v, *b = (TalSetObject *)w;
    int rc;
    switch (op) {
    case Tal_EQ:
    case Tal_NE:
        if (a->used != b->used) {
            rc = 0;
        } else if (a->hash != -1 && b->hash != -1 && a->hash != b->hash) {
            // Two cached hashes that differ prove the sets unequal without a single lookup. Equal
            // hashes prove nothing, so that case goes on to the lookups.
            rc = 0;
        } else {
            rc = set_issubset_internal(a, b);
        }
        // An error must pass unchanged: !(-1) is 0 and would turn it into a normal answer.
        if (rc >= 0 && op == Tal_NE) {
            rc = !rc;
        }
        break;
    case Tal_LE:
        rc = set_issubset_internal(a, b);
        break;
    case Tal_GE:
        rc = set_issubset_internal(b, a);
        break;
    case Tal_LT:
        // A proper subset has to be smaller. The order is only partial: for {1} and {2} both < and
        // > are false.
        rc = a->used < b->used ? set_issubset_internal(a, b) : 0;
        break;
    case Tal_GT:
        rc = a->used > b->used ? set_issubset_internal(b, a) : 0;
        break;
    default:
        Tal_RETURN_NOTIMPLEMENTED;
    }
    if (rc < 0) {
        return NULL;
    }
    return Tal_NewRef(rc ? Tal_True : Tal_False);
}

/* ---- operators --------------------------------------------------------- */

static TalObject *set_or(TalObject *so, TalObject *other) {
    // Both sides are tested because the slot also runs when just the right operand is a set: [1] |
    // {2} arrives with the list in so. Unlike union(), the operators take no other iterables.
    if (!TalAnySet_Check(so) || !TalAnySet_Check(other)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    TalObject *result = set_copy_of(so);
    if (result == NULL) {
        return NULL;
    }
    if (so != other && set_update_internal((TalSetObject *)result, other) < 0) {
        Tal_DECREF(result);
        return NULL;
    }
    return result;
}

static TalObject *set_and(TalObject *so, TalObject *other) {
    if (!TalAnySet_Check(so) || !TalAnySet_Check(other)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    return set_intersection((TalSetObject *)so, other);
}

static TalObject *set_sub(TalObject *so, TalObject *other) {
    if (!TalAnySet_Check(so) || !TalAnySet_Check(other)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    return set_difference((TalSetObject *)so, other);
}

static TalObject *set_xor(TalObject *so, TalObject *other) {
    if (!TalAnySet_Check(so) || !TalAnySet_Check(other)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    return set_symmetric_difference((TalSetObject *)so, other);
}

// Returns a new reference to so, since the result of the slot is what the name is bound to after
// |=. With s |= s nothing changes, as set_merge returns at once.
static TalObject *set_ior(TalObject *so, TalObject *other) {
    if (!TalAnySet_Check(other)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    if (set_update_internal((TalSetObject *)so, other) < 0) {
        return NULL;
    }
    return Tal_NewRef(so);
}

static TalObject *set_iand(TalObject *so, TalObject *other) {
    if (!TalAnySet_Check(other)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    if (_TalSet_IntersectionUpdateWith(so, other) < 0) {
        return NULL;
    }
    return Tal_NewRef(so);
}

static TalObject *set_isub(TalObject *so, TalObject *other) {
    if (!TalAnySet_Check(other)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    if (set_difference_update_internal((TalSetObject *)so, other) < 0) {
        return NULL;
    }
    return Tal_NewRef(so);
}

// s ^= s empties the set through the identity test in the helper, and s -= s does the same.
static TalObject *set_ixor(TalObject *so, TalObject *other) {
    if (!TalAnySet_Check(other)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    if (set_symmetric_difference_update_internal((TalSetObject *)so, other) < 0) {
        return NULL;
    }
    return Tal_NewRef(so);
}

/* ---- methods ----------------------------------------------------------- */

static TalObject *set_add_meth(TalObject *so, TalObject *key) {
    if (set_add_key((TalSetObject *)so, key) < 0) {
        return NULL;
    }
    Tal_RETURN_NONE;
}

static TalObject *set_discard_meth(TalObject *so, TalObject *key) {
    if (set_discard_with_retry((TalSetObject *)so, key) < 0) {
        return NULL;
    }
    Tal_RETURN_NONE;
}

// Shares the lookup of discard() and makes absence an error. The KeyError carries the key the
// caller passed, not the temporary frozenset.
static TalObject *set_remove_meth(TalObject *so, TalObject *key) {
    int rv = set_discard_with_retry((TalSetObject *)so, key);
    if (rv < 0) {
        return NULL;
    }
    if (rv == 0) {
        _TalErr_SetKeyError(key);
        return NULL;
    }
    Tal_RETURN_NONE;
}

// The caller receives the reference the set held, so no count changes. The test for an empty set
// also keeps the search below from circling forever.
static TalObject *set_pop_impl(TalSetObject *so) {
    if (so->used == 0) {
        TalErr_SetString(TalExc_KeyError, "pop from an empty set");
        return NULL;
    }
    /* The finger remembers where the last pop stopped, so that popping
       everything is linear rather than quadratic. */
    setentry *entry = so->table + (so->finger & so->mask);
    // limit is the last slot, not one past it. The mask above brings the finger back into the
    // table after a wrap or a change of size: with mask 7, a finger of 8 starts at slot 0.
    setentry *limit = so->table + so->mask;
    while (!entry_active(entry)) {
        entry++;
        if (entry > limit) {
            entry = so->table;
        }
    }
    TalObject *key = entry->key;
    // Leaves a dummy, as set_discard_entry does, so that chains through this slot stay intact.
    // fill goes on counting it.
    entry->key = dummy;
    entry->hash = -1;
    so->used--;
    so->finger = entry - so->table + 1;
    return key;
}

static TalObject *set_pop_meth(TalObject *so, TalObject *Tal_UNUSED(ignored)) {
    return set_pop_impl((TalSetObject *)so);
}

static TalObject *set_clear_meth(TalObject *so, TalObject *Tal_UNUSED(ignored)) {
    set_clear_internal(so);
    Tal_RETURN_NONE;
}

static TalObject *set_copy_meth(TalObject *so, TalObject *Tal_UNUSED(ignored)) { return set_copy_of(so); }

// An exact frozenset cannot change, so it serves as its own copy. A subclass instance is copied
// into a plain frozenset.
static TalObject *frozenset_copy_meth(TalObject *so, TalObject *Tal_UNUSED(ignored)) {
    if (TalFrozenSet_CheckExact(so)) {
        return Tal_NewRef(so);
    }
    return set_copy_of(so);
}

// The arguments are applied in turn, so when a later one fails, the keys of the earlier ones stay
// in the set.
static TalObject *set_update_meth(TalObject *so, TalObject *const *args, Tal_ssize_t nargs) {
    for (Tal_ssize_t i = 0; i < nargs; i++) {
        if (set_update_internal((TalSetObject *)so, args[i]) < 0) {
            return NULL;
        }
    }
    Tal_RETURN_NONE;
}

static TalObject *set_union_meth(TalObject *so, TalObject *const *args, Tal_ssize_t nargs) {
    TalObject *result = set_copy_of(so);
    if (result == NULL) {
        return NULL;
    }
    for (Tal_ssize_t i = 0; i < nargs; i++) {
        // The copy already holds the keys of so, so meeting so among the arguments needs no work.
        if (args[i] != so && set_update_internal((TalSetObject *)result, args[i]) < 0) {
            Tal_DECREF(result);
            return NULL;
        }
    }
    return result;
}

static TalObject *set_intersection_meth(TalObject *so, TalObject *const *args, Tal_ssize_t nargs) {
    return set_intersection_multi((TalSetObject *)so, args, nargs);
}

// The result over all arguments is complete before so is touched, so an error leaves so unchanged.
// update() and difference_update() work in place and can stop half-way.
static TalObject *set_intersection_update_meth(TalObject *so, TalObject *const *args, Tal_ssize_t nargs) {
    if (set_intersection_update((TalSetObject *)so, set_intersection_multi((TalSetObject *)so, args, nargs)) < 0) {
        return NULL;
    }
    Tal_RETURN_NONE;
}

// Only the first argument needs a new set; the others are removed from it in place, so so itself
// stays unchanged throughout.
static TalObject *set_difference_meth(TalObject *so, TalObject *const *args, Tal_ssize_t nargs) {
    if (nargs == 0) {
        return set_copy_of(so);
    }
    TalObject *result = set_difference((TalSetObject *)so, args[0]);
    if (result == NULL) {
        return NULL;
    }
    for (Tal_ssize_t i = 1; i < nargs; i++) {
        if (set_difference_update_internal((TalSetObject *)result, args[i]) < 0) {
            Tal_DECREF(result);
            return NULL;
        }
    }
    return result;
}

static TalObject *set_difference_update_meth(TalObject *so, TalObject *const *args, Tal_ssize_t nargs) {
    for (Tal_ssize_t i = 0; i < nargs; i++) {
        if (set_difference_update_internal((TalSetObject *)so, args[i]) < 0) {
            return NULL;
        }
    }
    Tal_RETURN_NONE;
}

static TalObject *set_symmetric_difference_meth(TalObject *so, TalObject *other) {
    return set_symmetric_difference((TalSetObject *)so, other);
}

static TalObject *set_symmetric_difference_update_meth(TalObject *so, TalObject *other) {
    if (set_symmetric_difference_update_internal((TalSetObject *)so, other) < 0) {
        return NULL;
    }
    Tal_RETURN_NONE;
}

// Maps 1 and 0 to True and False, and a negative value to NULL with the exception already set.
static TalObject *bool_result(int rc) {
    if (rc < 0) {
        return NULL;
    }
    return Tal_NewRef(rc ? Tal_True : Tal_False);
}

static TalObject *set_issubset_meth(TalObject *so, TalObject *other) {
    return bool_result(set_issubset_any((TalSetObject *)so, other));
}

static TalObject *set_issuperset_meth(TalObject *so, TalObject *other) {
    return bool_result(set_issuperset_any((TalSetObject *)so, other));
}

// Stops at the first common key. A set shares its keys with itself, so it is disjoint from itself
// only when empty.
static TalObject *set_isdisjoint_meth(TalObject *self, TalObject *other) {
    TalSetObject *so = (TalSetObject *)self;
    if (self == other) {
        return bool_result(so->used == 0);
    }
    if (TalAnySet_Check(other)) {
        TalSetObject *small = so, *large = (TalSetObject *)other;
        // Walking the smaller set keeps the number of lookups low; the answer is the same both
        // ways.
        if (small->used > large->used) {
            small = (TalSetObject *)other;
            large = so;
        }
        Tal_ssize_t pos = 0;
        setentry *entry;
        while (set_next(small, &pos, &entry)) {
            TalObject *key = Tal_NewRef(entry->key);
            int rc = set_contains_entry(large, key, entry->hash);
            Tal_DECREF(key);
            if (rc != 0) {
                return rc < 0 ? NULL : bool_result(0);
            }
        }
        return bool_result(1);
    }
    TalObject *it = TalObject_GetIter(other);
    if (it == NULL) {
        return NULL;
    }
    TalObject *key;
    int rc, found = 0;
    while ((rc = TalIter_NextItem(it, &key)) > 0) {
        found = set_contains_key(so, key);
        Tal_DECREF(key);
        if (found != 0) {
            break;
        }
    }
    Tal_DECREF(it);
    // A failed lookup leaves the loop with rc still positive, so found has to be tested as well.
    if (rc < 0 || found < 0) {
        return NULL;
    }
    return bool_result(!found);
}

static TalObject *set_contains_meth(TalObject *so, TalObject *key) { return bool_result(set_contains(so, key)); }

// Describes the object as (type, (list of keys,), state): unpickling calls the type with the list
// and then restores the state. The state is the instance's __dict__ where there is one, as in
// subclasses, and None otherwise.
static TalObject *set_reduce(TalObject *so, TalObject *Tal_UNUSED(ignored)) {
    TalObject *keys = TalList_New(0);
    if (keys == NULL) {
        return NULL;
    }
    Tal_ssize_t pos = 0;
    setentry *entry;
    while (set_next((TalSetObject *)so, &pos, &entry)) {
        if (TalList_Append(keys, entry->key) < 0) {
            Tal_DECREF(keys);
            return NULL;
        }
    }
    TalObject *state;
    if (TalObject_GetOptionalAttr(so, _TalCont_Names.dunder_dict, &state) < 0) {
        Tal_DECREF(keys);
        return NULL;
    }
    if (state == NULL) {
        state = Tal_NewRef(Tal_None);
    }
    // N hands over the references to keys and state, while O takes a new one to the type, so
    // nothing is left to release here.
    return Tal_BuildValue("O(N)N", (TalObject *)Tal_TYPE(so), keys, state);
}

static TalObject *set_sizeof(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    TalSetObject *so = (TalSetObject *)self;
    // The basic size already includes the eight inline slots, so only a malloced table is added. A
    // plain set with 32 slots gives 200 + 32 * 16 = 712.
    size_t res = (size_t)Tal_TYPE(so)->tp_basicsize;
    if (so->table != so->smalltable) {
        res += ((size_t)so->mask + 1) * sizeof(setentry);
    }
    return TalLong_FromSize_t(res);
}

static TalObject *set_iter(TalObject *so);

// The methods both types share; none of them changes the set. METH_COEXIST lets this __contains__
// stand in place of the wrapper made from the sequence slot. The last row ends in a comma, so the
// terminator can follow the macro directly.
#define SET_COMMON_METHODS \
    {"__contains__", (TalCFunction)set_contains_meth, METH_O | METH_COEXIST, "x.__contains__(y) <==> y in x."}, \
        {"difference", _TalCFunction_CAST(set_difference_meth), METH_FASTCALL, \
         "Return a new set with elements in the set that are not in the others."}, \
        {"intersection", _TalCFunction_CAST(set_intersection_meth), METH_FASTCALL, \
         "Return a new set with elements common to the set and all others."}, \
        {"isdisjoint", (TalCFunction)set_isdisjoint_meth, METH_O, \
         "Return True if two sets have a null intersection."}, \
        {"issubset", (TalCFunction)set_issubset_meth, METH_O, "Report whether another set contains this set."}, \
        {"issuperset", (TalCFunction)set_issuperset_meth, METH_O, \
         "Report whether this set contains another set."}, \
        {"__reduce__", (TalCFunction)set_reduce, METH_NOARGS, "Return state information for pickling."}, \
        {"__sizeof__", (TalCFunction)set_sizeof, METH_NOARGS, \
         "S.__sizeof__() -> size of S in memory, in bytes."}, \
        {"symmetric_difference", (TalCFunction)set_symmetric_difference_meth, METH_O, \
         "Return a new set with elements in either the set or other but not both."}, \
        {"union", _TalCFunction_CAST(set_union_meth), METH_FASTCALL, \
         "Return a new set with elements from the set and all others."}, \
        {"__class_getitem__", (TalCFunction)_TalCont_ClassGetItem, METH_O | METH_CLASS, \
         "Return the class itself: generic parameters are not recorded."},

// clang-format off
static TalMethodDef set_methods[] = {
    {"add", (TalCFunction)set_add_meth, METH_O, "Add an element to a set.\n\nThis has no effect if the element is already present."},
    {"clear", (TalCFunction)set_clear_meth, METH_NOARGS, "Remove all elements from this set."},
    {"copy", (TalCFunction)set_copy_meth, METH_NOARGS, "Return a shallow copy of a set."},
    {"discard", (TalCFunction)set_discard_meth, METH_O,
     "Remove an element from a set if it is a member.\n\nUnlike set.remove(), the discard() method does not raise\n"
     "an exception when an element is missing from the set."},
    {"difference_update", _TalCFunction_CAST(set_difference_update_meth), METH_FASTCALL,
     "Update the set, removing elements found in others."},
    {"intersection_update", _TalCFunction_CAST(set_intersection_update_meth), METH_FASTCALL,
     "Update the set, keeping only elements found in it and all others."},
    {"pop", (TalCFunction)set_pop_meth, METH_NOARGS,
     "Remove and return an arbitrary set element.\n\nRaises KeyError if the set is empty."},
    {"remove", (TalCFunction)set_remove_meth, METH_O,
     "Remove an element from a set; it must be a member.\n\nIf the element is not a member, raise a KeyError."},
    {"symmetric_difference_update", (TalCFunction)set_symmetric_difference_update_meth, METH_O,
     "Update the set, keeping only elements found in either set, but not in both."},
    {"update", _TalCFunction_CAST(set_update_meth), METH_FASTCALL, "Update the set, adding elements from all others."},
    SET_COMMON_METHODS
    {NULL, NULL, 0, NULL}};
// clang-format on

// clang-format off
static TalMethodDef frozenset_methods[] = {
    {"copy", (TalCFunction)frozenset_copy_meth, METH_NOARGS, "Return a shallow copy of a set."},
    SET_COMMON_METHODS
    {NULL, NULL, 0, NULL}};
// clang-format on

static TalNumberMethods set_as_number = {
    .nb_subtract = set_sub,
    .nb_and = set_and,
    .nb_xor = set_xor,
    .nb_or = set_or,
    .nb_inplace_subtract = set_isub,
    .nb_inplace_and = set_iand,
    .nb_inplace_xor = set_ixor,
    .nb_inplace_or = set_ior,
};

// Without in-place slots, a |= b on a frozenset falls back to nb_or and binds the name to a new
// object.
static TalNumberMethods frozenset_as_number = {
    .nb_subtract = set_sub,
    .nb_and = set_and,
    .nb_xor = set_xor,
    .nb_or = set_or,
};

// Filled by position: set_len comes first as the length, and set_contains in eighth place answers
// the in operator.
static TalSequenceMethods set_as_sequence = {
    set_len, NULL, NULL, NULL, NULL, NULL, NULL, set_contains, NULL, NULL,
};

/* ---- construction ------------------------------------------------------ */

static TalObject *set_new(TalTypeObject *type, TalObject *Tal_UNUSED(args), TalObject *Tal_UNUSED(kwds)) {
    // The arguments are left for set_init, so a subclass can take different ones in its own
    // __init__.
    return make_new_set(type, NULL);
}

// May run again on a filled set, whose contents are then replaced: s.__init__([1]) leaves {1}. The
// arguments are checked first, so a wrong call leaves the set alone.
static int set_init(TalObject *self, TalObject *args, TalObject *kwds) {
    if (!_TalArg_NoKeywords("set", kwds)) {
        return -1;
    }
    TalObject *iterable = NULL;
    if (!TalArg_UnpackTuple(args, Tal_TYPE(self)->tp_name, 0, 1, &iterable)) {
        return -1;
    }
    TalSetObject *so = (TalSetObject *)self;
    // Tests fill and not used, so a table that holds only dummies is cleaned as well.
    if (so->fill) {
        set_clear_internal(self);
    }
    so->hash = -1;
    if (iterable == NULL) {
        return 0;
    }
    return set_update_internal(so, iterable);
}

// Direct calls of the type come here without an argument tuple and fill the set in one step, so
// set_new and set_init are not run.
static TalObject *set_vectorcall(TalObject *type, TalObject *const *args, size_t nargsf, TalObject *kwnames) {
    if (!_TalArg_NoKwnames("set", kwnames)) {
        return NULL;
    }
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    if (!_TalArg_CheckPositional("set", nargs, 0, 1)) {
        return NULL;
    }
    return make_new_set((TalTypeObject *)type, nargs ? args[0] : NULL);
}

// frozenset(x) returns x itself when x is an exact frozenset, since neither can change. With a
// subclass on either side a new object is built, so the result has the type that was asked for.
static TalObject *frozenset_new_impl(TalTypeObject *type, TalObject *iterable) {
    if (type == &TalFrozenSet_Type && iterable != NULL && TalFrozenSet_CheckExact(iterable)) {
        return Tal_NewRef(iterable);
    }
    return make_new_set(type, iterable);
}

// Keywords are refused for frozenset itself and for subclasses that inherit its tp_init. A
// subclass with an __init__ of its own may take them, and they are ignored here.
static TalObject *frozenset_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    if ((type == &TalFrozenSet_Type || type->tp_init == TalFrozenSet_Type.tp_init) &&
        !_TalArg_NoKeywords("frozenset", kwds)) {
        return NULL;
    }
    TalObject *iterable = NULL;
    if (!TalArg_UnpackTuple(args, type->tp_name, 0, 1, &iterable)) {
        return NULL;
    }
    return frozenset_new_impl(type, iterable);
}

static TalObject *frozenset_vectorcall(TalObject *type, TalObject *const *args, size_t nargsf,
                                       TalObject *kwnames) {
    if (!_TalArg_NoKwnames("frozenset", kwnames)) {
        return NULL;
    }
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    if (!_TalArg_CheckPositional("frozenset", nargs, 0, 1)) {
        return NULL;
    }
    return frozenset_new_impl((TalTypeObject *)type, nargs ? args[0] : NULL);
}

/* ---- the C interface --------------------------------------------------- */

extern "C" TalObject *TalSet_New(TalObject *iterable) { return make_new_set(&TalSet_Type, iterable); }

extern "C" TalObject *TalFrozenSet_New(TalObject *iterable) { return make_new_set(&TalFrozenSet_Type, iterable); }

// A NULL or a wrong type is a mistake in the calling C code and is reported through
// TalErr_BadInternalCall, as in the functions below.
extern "C" Tal_ssize_t TalSet_Size(TalObject *anyset) {
    if (anyset == NULL || !TalAnySet_Check(anyset)) {
        TalErr_BadInternalCall();
        return -1;
    }
    return ((TalSetObject *)anyset)->used;
}

// Frozensets are refused, as they are in TalSet_Discard and TalSet_Pop, since others may rely on
// their contents and their cached hash.
extern "C" int TalSet_Clear(TalObject *set) {
    if (set == NULL || !TalSet_Check(set)) {
        TalErr_BadInternalCall();
        return -1;
    }
    return set_clear_internal(set);
}

/* The C interface never turns a set key into a frozenset. */
extern "C" int TalSet_Contains(TalObject *anyset, TalObject *key) {
    if (anyset == NULL || key == NULL || !TalAnySet_Check(anyset)) {
        TalErr_BadInternalCall();
        return -1;
    }
    return set_contains_key((TalSetObject *)anyset, key);
}

// Returns 1 when the key was removed and 0 when it was absent; absence sets no exception.
extern "C" int TalSet_Discard(TalObject *set, TalObject *key) {
    if (set == NULL || key == NULL || !TalSet_Check(set)) {
        TalErr_BadInternalCall();
        return -1;
    }
    return set_discard_key((TalSetObject *)set, key);
}

/* A frozenset may be filled while nothing else holds it. */
extern "C" int TalSet_Add(TalObject *anyset, TalObject *key) {
    if (anyset == NULL || key == NULL ||
        (!TalSet_Check(anyset) && (!TalFrozenSet_Check(anyset) || Tal_REFCNT(anyset) != 1))) {
        TalErr_BadInternalCall();
        return -1;
    }
    return set_add_key((TalSetObject *)anyset, key);
}

// The caller owns the returned key. An empty set gives NULL with a KeyError.
extern "C" TalObject *TalSet_Pop(TalObject *set) {
    if (set == NULL || !TalSet_Check(set)) {
        TalErr_BadInternalCall();
        return NULL;
    }
    return set_pop_impl((TalSetObject *)set);
}

extern "C" int _TalSet_Update(TalObject *set, TalObject *iterable) {
    /* sets only: a frozenset, hashed or not, is never changed in place */
    if (set == NULL || iterable == NULL || !TalSet_Check(set)) {
        TalErr_BadInternalCall();
        return -1;
    }
    return set_update_internal((TalSetObject *)set, iterable);
}

// Start with *pos at 0 and pass it back untouched. 1 delivers a key with its stored hash, 0 is the
// end and -1 a wrong object. The key is borrowed, so it may vanish as soon as the set changes.
extern "C" int _TalSet_NextEntry(TalObject *set, Tal_ssize_t *pos, TalObject **key, Tal_hash_t *hash) {
    if (set == NULL || !TalAnySet_Check(set)) {
        TalErr_BadInternalCall();
        return -1;
    }
    setentry *entry;
    // A negative position ends the walk instead of being used as an index before the table.
    if (*pos < 0 || !set_next((TalSetObject *)set, pos, &entry)) {
        return 0;
    }
    *key = entry->key;
    *hash = entry->hash;
    return 1;
}

// For walks that run other code between steps: the caller owns the key, so it outlives its removal
// from the set. On 0 or -1 nothing is owned.
extern "C" int _TalSet_NextEntryRef(TalObject *set, Tal_ssize_t *pos, TalObject **key, Tal_hash_t *hash) {
    int rc = _TalSet_NextEntry(set, pos, key, hash);
    if (rc > 0) {
        Tal_INCREF(*key);
    }
    return rc;
}

/* ---- the iterator ------------------------------------------------------ */

typedef struct {
    TalObject_HEAD
    TalSetObject *si_set; /* NULL when exhausted */
    // The size of the set when iteration began, compared on each step. It becomes -1 once a change
    // was seen, which no real size equals.
    Tal_ssize_t si_used;
    // The slot to look at next, not the number of keys handed out.
    Tal_ssize_t si_pos;
    // Keys still to come, kept for __length_hint__.
    Tal_ssize_t len;
} SetIterObject;

static TalObject *set_iter(TalObject *so) {
    SetIterObject *si = TalObject_GC_New(SetIterObject, &TalSetIter_Type);
    if (si == NULL) {
        return NULL;
    }
    si->si_set = (TalSetObject *)Tal_NewRef(so);
    si->si_used = ((TalSetObject *)so)->used;
    si->si_pos = 0;
    si->len = ((TalSetObject *)so)->used;
    // Tracking comes last because the collector may call setiter_traverse from then on, and it
    // reads si_set.
    TalObject_GC_Track(si);
    return (TalObject *)si;
}

static void setiter_dealloc(TalObject *self) {
    SetIterObject *si = (SetIterObject *)self;
    TalObject_GC_UnTrack(si);
    // An exhausted iterator has already given up its set, so si_set may be NULL here.
    Tal_XDECREF(si->si_set);
    TalObject_GC_Del(si);
}

static int setiter_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(((SetIterObject *)self)->si_set);
    return 0;
}

static TalObject *setiter_next(TalObject *self) {
    SetIterObject *si = (SetIterObject *)self;
    TalSetObject *so = si->si_set;
    if (so == NULL) {
        return NULL;
    }
    // Only the size is compared, so one key removed and another added between two steps goes
    // unnoticed. Table and mask are therefore read from the set again on each step instead of
    // being kept in the iterator.
    if (si->si_used != so->used) {
        TalErr_SetString(TalExc_RuntimeError, "Set changed size during iteration");
        si->si_used = -1; /* keeps failing */
        return NULL;
    }
    Tal_ssize_t i = si->si_pos;
    setentry *entry = so->table + i;
    Tal_ssize_t mask = so->mask;
    while (i <= mask && !entry_active(entry)) {
        i++;
        entry++;
    }
    si->si_pos = i + 1;
    if (i > mask) {
        // The field is cleared before the release, which may free the set and run code that
        // reaches this iterator. From then on the iterator stays exhausted, even if keys are added
        // to the set later.
        si->si_set = NULL;
        Tal_DECREF(so);
        return NULL;
    }
    si->len--;
    return Tal_NewRef(entry->key);
}

static TalObject *setiter_len(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    SetIterObject *si = (SetIterObject *)self;
    Tal_ssize_t len = 0;
    // After a change of size the next step raises, so nothing is promised and the hint is 0. An
    // exhausted iterator gives 0 as well.
    if (si->si_set != NULL && si->si_used == si->si_set->used) {
        len = si->len;
    }
    return TalLong_FromSsize_t(len);
}

/* (iter, (list of what is left,)), without moving this iterator. */
static TalObject *setiter_reduce(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    // The walk uses a copy on the stack, so the position of self does not move. The copy needs its
    // own reference to the set: setiter_next drops it at the end of the walk, and the release
    // below does so if the walk stopped early.
    SetIterObject tmp = *(SetIterObject *)self;
    Tal_XINCREF(tmp.si_set);
    TalObject *list = TalList_New(0);
    if (list != NULL) {
        TalObject *item;
        while ((item = setiter_next((TalObject *)&tmp)) != NULL) {
            if (_TalList_AppendTakeRef((TalListObject *)list, item) < 0) {
                break;
            }
        }
    }
    Tal_XDECREF(tmp.si_set);
    // setiter_next returns NULL both at the end and when the set changed size, so only a pending
    // exception tells the two apart.
    if (list == NULL || TalErr_Occurred()) {
        Tal_XDECREF(list);
        return NULL;
    }
    return _TalCont_ReduceIterOver(list);
}

static TalMethodDef setiter_methods[] = {
    {"__length_hint__", (TalCFunction)setiter_len, METH_NOARGS,
     "Private method returning an estimate of len(list(it))."},
    {"__reduce__", (TalCFunction)setiter_reduce, METH_NOARGS, "Return state information for pickling."},
    {NULL, NULL, 0, NULL}};

/* ---- type objects ------------------------------------------------------ */

TalTypeObject TalSet_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "set",
    .tp_basicsize = sizeof(TalSetObject),
    .tp_dealloc = set_dealloc,
    .tp_repr = set_repr,
    .tp_as_number = &set_as_number,
    .tp_as_sequence = &set_as_sequence,
    .tp_hash = TalObject_HashNotImplemented,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | _Tal_TPFLAGS_MATCH_SELF |
                Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_doc = "set(iterable=(), /)\n--\n\nBuild an unordered collection of unique elements.",
    .tp_traverse = set_traverse,
    .tp_clear = set_clear_internal,
    .tp_richcompare = set_richcompare,
    .tp_weaklistoffset = offsetof(TalSetObject, weakreflist),
    .tp_iter = set_iter,
    .tp_methods = set_methods,
    .tp_init = set_init,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = set_new,
    .tp_free = TalObject_GC_Del,
    .tp_vectorcall = set_vectorcall,
};

// Shares most slots with TalSet_Type but can be hashed and has no in-place operators. It is filled
// in tp_new and sets no tp_init of its own, so calling __init__ again does not change the
// contents.
TalTypeObject TalFrozenSet_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "frozenset",
    .tp_basicsize = sizeof(TalSetObject),
    .tp_dealloc = set_dealloc,
    .tp_repr = set_repr,
    .tp_as_number = &frozenset_as_number,
    .tp_as_sequence = &set_as_sequence,
    .tp_hash = frozenset_hash,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | _Tal_TPFLAGS_MATCH_SELF |
                Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_doc = "frozenset(iterable=(), /)\n--\n\nBuild an immutable unordered collection of unique elements.",
    .tp_traverse = set_traverse,
    .tp_clear = set_clear_internal,
    .tp_richcompare = set_richcompare,
    .tp_weaklistoffset = offsetof(TalSetObject, weakreflist),
    .tp_iter = set_iter,
    .tp_methods = frozenset_methods,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = frozenset_new,
    .tp_free = TalObject_GC_Del,
    .tp_vectorcall = frozenset_vectorcall,
};

TalTypeObject TalSetIter_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "set_iterator",
    .tp_basicsize = sizeof(SetIterObject),
    .tp_dealloc = setiter_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_traverse = setiter_traverse,
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = setiter_next,
    .tp_methods = setiter_methods,
};

// TalType_Ready fills in the slots a type inherits, so this has to run before the first set is
// made. It stops at the first type that fails.
int _TalSet_InitTypes(void) {
    TalTypeObject *types[] = {&set_dummy_type, &TalSet_Type, &TalFrozenSet_Type, &TalSetIter_Type};
    for (TalTypeObject *t : types) {
        if (TalType_Ready(t) < 0) {
            return -1;
        }
    }
    return 0;
}
