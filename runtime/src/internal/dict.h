/* Internal view of the dict: the keys and values records, and the
   interface for dicts whose keys are shared by the instances of a class
   (split tables). Only the runtime's own sources include this header.

   A dict's keys record holds an index array (1, 2, 4 or 8 bytes per slot,
   -1 empty, -2 deleted, otherwise an entry number) followed by the entries
   in insertion order. A combined table keeps each value in its entry. A
   split table shares one keys record (str keys only) between many dicts,
   and each dict keeps its own values record: one value slot per shared
   entry (NULL when this dict lacks that key) and the insertion order of
   the present keys. A split dict turns itself into a combined one when it
   is given a key the shared record cannot take. */
#ifndef TAL_INTERNAL_DICT_H
#define TAL_INTERNAL_DICT_H

#include "Tal.h"
#include "internal/state.h"

#define TAL_DKIX_EMPTY (-1)
#define TAL_DKIX_DUMMY (-2)
#define TAL_DKIX_ERROR (-3)

enum {
    TAL_DICT_KEYS_GENERAL = 0, /* any keys */
    TAL_DICT_KEYS_UNICODE = 1, /* exact str keys only: lookups never run user code */
    TAL_DICT_KEYS_SPLIT = 2,   /* shared str keys; values live in the dict */
};

typedef struct {
    TalObject *me_key; /* NULL for a deleted entry */
    Tal_hash_t me_hash;
    TalObject *me_value; /* unused (NULL) in a split table */
} TalDictKeyEntry;

struct _dictkeysobject {
    Tal_ssize_t dk_refcnt;       /* dicts (and a class) sharing this record */
    uint8_t dk_log2_size;        /* index slots: 1 << dk_log2_size */
    uint8_t dk_log2_index_bytes; /* bytes of the index array, as a power of two */
    uint8_t dk_kind;             /* TAL_DICT_KEYS_* */
    uint8_t _dk_pad;
    uint32_t dk_version;     /* 0 until asked for; reset when keys change */
    Tal_ssize_t dk_usable;   /* entries that can still be added */
    Tal_ssize_t dk_nentries; /* entries used, deleted ones included */
    char dk_indices[];       /* the index array, then the entries */
};

/* Values of a split dict. The header's fourth byte says whether the
   values are valid; `order` (capacity bytes after the value slots) lists
   the entry numbers of the present keys in insertion order. */
struct _dictvalues {
    uint8_t capacity; /* value slots */
    uint8_t size;     /* present keys, the length of the order */
    uint8_t embedded; /* 1 when the values live inside another object */
    uint8_t valid;
    uint8_t _pad[4];
    TalObject *values[1];
};

static inline uint8_t *_TalDictValues_Order(TalDictValues *v) { return (uint8_t *)&v->values[v->capacity]; }

static inline TalDictKeyEntry *_TalDictKeys_Entries(TalDictKeysObject *dk) {
    return (TalDictKeyEntry *)(&dk->dk_indices[(size_t)1 << dk->dk_log2_index_bytes]);
}

static inline int _TalDict_HasSplitTable(TalObject *op) { return ((TalDictObject *)op)->ma_values != NULL; }

/* Largest number of keys one shared keys record takes. */
#define TAL_SHARED_KEYS_MAX_SIZE 30

/* Exported for the runtime's probes and tests. */
TAL_EXTERN_C_BEGIN
/* A new, empty shared keys record for the instances of one class (one
   reference, released with _TalDictKeys_DecRef). NULL with MemoryError. */
TAL_API TalDictKeysObject *_TalDict_NewSharedKeys(void);
TAL_API void _TalDictKeys_DecRef(TalDictKeysObject *keys);
/* A new empty dict with a split table over the shared keys. */
TAL_API TalObject *_TalDict_NewFromSharedKeys(TalDictKeysObject *keys);
/* The entry number of a str key in a keys record, or TAL_DKIX_EMPTY. */
TAL_API Tal_ssize_t _TalDictKeys_StringLookup(TalDictKeysObject *keys, TalObject *key);
/* A version number for the current contents of the keys record, taken
   from the interpreter's counter on first request; 0 when the counter is
   used up. */
TAL_API uint32_t _TalDictKeys_GetVersionForCurrentState(TalInterpreterState *interp, TalDictKeysObject *keys);

/* Tells the dict's watchers of a change about to be made. */
void _TalDict_SendEvent(TalDict_WatchEvent event, TalDictObject *mp, TalObject *key, TalObject *value);
/* Watcher bits of _ma_watcher_tag: one per registered watcher (the low
   byte) and the runtime's own mark on an interpreter's builtins, whose
   changes after start-up are counted. */
#define TAL_DICT_BUILTINS_WATCH_BIT ((uint64_t)1 << 8)
#define TAL_DICT_WATCHER_MASK ((uint64_t)0x1ff)
static inline int _TalDict_Watched(const TalDictObject *mp) {
    return (mp->_ma_watcher_tag & TAL_DICT_WATCHER_MASK) != 0;
}
TAL_EXTERN_C_END

#endif
