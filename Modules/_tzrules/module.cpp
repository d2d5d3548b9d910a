/* _tzrules: the TzRules type (a tzinfo built from compiled zone data), its
   strong (8 most recent keys) and weak caches, the alternate constructors,
   pickling, the utcoffset/dst/tzname/fromutc lookups and the module frame.
   Built by Modules/cmake/_tzrules.cmake into <build>/modules/_tzrules.so. */
#include "tzrules_internal.h"

#include <cstddef>

// Filled by tz_exec before it creates the type, and also read by rules.cpp to build timedeltas, so
// nothing that touches datetime objects may run before that import has succeeded.
TalDateTime_CAPI *tz_datetime_api = nullptr;

namespace {

/*[parser declaration]
module _tzrules
class _tzrules.TzRules "TzRulesObject *" ""
[end of parser declaration]*/

#include "clinic/module.cpp.h"

// Bounds two things: how many nodes tz_strong_trim leaves in the list, and how often
// tz_strong_find starts its walk over.
const int kStrongCacheSize = 8;

// tz_state_of needs the address of the definition, while the definition needs functions that in
// turn use tz_state_of, hence the declaration up here.
extern TalModuleDef tz_module;  // defined at the end of this file

// Finds the module through the class and its bases, so a subclass defined in Talvo code reaches
// the same state as TzRules itself. On failure the result is null with the lookup's exception set.
TzModuleState *tz_state_of(TalTypeObject *cls) {
    TalObject *module = TalType_GetModuleByDef(cls, &tz_module);
    return module == nullptr ? nullptr : (TzModuleState *)TalModule_GetState(module);
}

/* ---- strong cache ---------------------------------------------------------------- */

void tz_node_free(TzStrongNode *node) {
    // Dropping these references can run Talvo code, so the node must already be out of the list
    // when it gets here. The node owns one reference to its key and one to its instance.
    Tal_XDECREF(node->key);
    Tal_XDECREF(node->instance);
    TalMem_Free(node);
}

// Takes the node out without releasing it: the caller then either pushes it again or passes it to
// tz_node_free. The generation step tells a tz_strong_find walk in progress that its node pointers
// may be stale.
void tz_strong_unlink(TzModuleState *state, TzStrongNode *node) {
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        // A node with no predecessor is the head, so the list start moves on instead.
        state->strong_cache = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    }
    node->next = node->prev = nullptr;
    state->strong_generation++;
}

// Puts a detached node at the head, the place of the most recently used key. The list takes over
// the node and the references it holds.
void tz_strong_push(TzModuleState *state, TzStrongNode *node) {
    node->prev = nullptr;
    node->next = state->strong_cache;
    if (node->next != nullptr) {
        node->next->prev = node;
    }
    state->strong_cache = node;
    state->strong_generation++;
}

/* Detaches the nodes first: releasing an instance can run Talvo code. */
void tz_strong_free_chain(TzStrongNode *node) {
    while (node != nullptr) {
        // The link has to be read first, because tz_node_free releases the memory that holds it.
        TzStrongNode *next = node->next;
        tz_node_free(node);
        node = next;
    }
}

void tz_strong_clear(TzModuleState *state) {
    TzStrongNode *node = state->strong_cache;
    // The list is made empty before anything is released, so code run by a destructor finds a
    // valid empty cache and not nodes that are being freed.
    state->strong_cache = nullptr;
    state->strong_generation++;
    tz_strong_free_chain(node);
}

/* Drops every node after the first kStrongCacheSize. */
void tz_strong_trim(TzModuleState *state) {
    TzStrongNode *node = state->strong_cache;
    // Counting starts at 1 because node is already the first entry. With nine entries the loop
    // takes seven steps and stops on the eighth, and the ninth becomes rest. A shorter list ends
    // in null and is left alone.
    for (int i = 1; node != nullptr && i < kStrongCacheSize; i++) {
        node = node->next;
    }
    if (node == nullptr || node->next == nullptr) {
        return;
    }
    TzStrongNode *rest = node->next;
    // The tail is cut off before it is freed, for the same reason as in tz_strong_clear. Its first
    // node keeps a stale prev pointer, which does no harm because freeing the chain follows only
    // next.
    node->next = nullptr;
    state->strong_generation++;
    tz_strong_free_chain(rest);
}

/* The first node whose key equals key: 1 with *found set, 0 when there is
   none, -1 on error. A comparison can run Talvo code that changes the list
   (or frees the node); the walk then starts again from the head, and after
   a few such restarts counts as finding nothing. */
int tz_strong_find(TzModuleState *state, TalObject *key, TzStrongNode **found) {
    // Makes at most nine passes, the first one and eight restarts, so a key whose comparison keeps
    // changing the list cannot hold the caller here forever.
    for (int restarts = 0; restarts <= kStrongCacheSize; restarts++) {
        bool changed = false;
        for (TzStrongNode *node = state->strong_cache; node != nullptr; node = node->next) {
            uint64_t generation = state->strong_generation;
            // The comparison may cause the node to be freed, so the key needs a reference of its
            // own until the call returns.
            TalObject *node_key = Tal_NewRef(node->key);
            int eq = TalObject_RichCompareBool(key, node_key, Tal_EQ);
            Tal_DECREF(node_key);
            if (eq < 0) {
                return -1;
            }
            // This test must come before any further use of node. After a change even node->next
            // may be freed memory, and a match is thrown away too, since the matching node may no
            // longer be in the list.
            if (generation != state->strong_generation) {
                changed = true;
                break;
            }
            if (eq) {
                *found = node;
                // The caller gets a plain pointer into the list, good only until the list next
                // changes. It has to use the node before it runs any Talvo code.
                return 1;
            }
        }
        if (!changed) {
            return 0;
        }
    }
    return 0;
}

// Returns a new reference in both cases, so callers release the result without asking which kind
// of class they had. TzRules itself uses the dictionary in the module state, and a subclass uses
// the attribute that tzrules_init_subclass gave it.
TalObject *tz_weak_cache_of(TzModuleState *state, TalTypeObject *cls) {
    if (cls == state->tzrules_type) {
        return Tal_NewRef(state->weak_cache);
    }
    return TalObject_GetAttrString((TalObject *)cls, "_weak_cache");
}

// Looks in the strong cache, then in the weak one, and loads the zone only when both miss. The
// strong list serves TzRules alone: its nodes record no class, so a subclass sharing it could be
// handed an instance of the wrong type.
TalObject *tz_cache_get(TalTypeObject *cls, TalObject *key) {
    TzModuleState *state = tz_state_of(cls);
    if (state == nullptr) {
        return nullptr;
    }
    bool exact = cls == state->tzrules_type;
    if (exact) {
        TzStrongNode *node;
        int hit = tz_strong_find(state, key, &node);
        if (hit < 0) {
            return nullptr;
        }
        if (hit) {
            // A hit moves to the front, which makes the last node the least recently used. With
            // the order A, B, C a hit on C gives C, A, B. For the head there is nothing to move,
            // and skipping it avoids disturbing other walks with a new generation.
            if (node != state->strong_cache) {
                tz_strong_unlink(state, node);
                tz_strong_push(state, node);
            }
            return Tal_NewRef(node->instance);
        }
    }
    TalObject *weak = tz_weak_cache_of(state, cls);
    if (weak == nullptr) {
        return nullptr;
    }
    // None is the default here, so getting it back means the key is missing or its instance has
    // already died.
    TalObject *instance = TalObject_CallMethod(weak, "get", "OO", key, Tal_None);
    if (instance == Tal_None) {
        Tal_DECREF(instance);
        TalObject *made = tz_load_from_key(state, cls, key);
        // Loading can run code that stores the same key in the meantime. With setdefault the entry
        // stored first wins, the new object is dropped, and callers share one instance per key.
        instance = made == nullptr ? nullptr : TalObject_CallMethod(weak, "setdefault", "OO", key, made);
        Tal_XDECREF(made);
        /* A subclass's _weak_cache is whatever the class holds: mark only
           what really is an instance. */
        if (instance != nullptr && TalObject_TypeCheck(instance, state->tzrules_type)) {
            ((TzRulesObject *)instance)->source = 1;
        }
    }
    Tal_DECREF(weak);
    if (instance == nullptr) {
        return nullptr;
    }
    // Reached when the strong list had no entry, whether the instance came from the weak cache or
    // was just loaded. The node takes its own references, which keep the instance alive after the
    // caller lets go.
    if (exact) {
        TzStrongNode *node = (TzStrongNode *)TalMem_Malloc(sizeof(TzStrongNode));
        // Running out of memory here is not an error: the instance is still returned and just does
        // not enter the strong list.
        if (node != nullptr) {
            node->key = Tal_NewRef(key);
            node->instance = Tal_NewRef(instance);
            tz_strong_push(state, node);
            tz_strong_trim(state);
        }
    }
    return instance;
}

/* ---- construction ----------------------------------------------------------------- */

/*[parser declaration]
@classmethod
_tzrules.TzRules.__new__
    key: object
[end of parser declaration]*/
static TalObject *_tzrules_TzRules_new_impl(TalTypeObject *type, TalObject *key) {
    // Constructing with a key that is still cached returns the existing object, so two calls can
    // give the same instance.
    return tz_cache_get(type, key);
}

/*[parser declaration]
@classmethod
_tzrules.TzRules.no_cache
    key: object
Get a new instance of TzRules, bypassing the cache.
[end of parser declaration]*/
static TalObject *_tzrules_TzRules_no_cache_impl(TalTypeObject *type, TalObject *key) {
    TzModuleState *state = tz_state_of(type);
    // Neither cache is read or written, so the result is separate from a cached instance with an
    // equal key. Its source of 0 makes tzrules_reduce ask for an uncached load when the object is
    // unpickled.
    TalObject *instance = state == nullptr ? nullptr : tz_load_from_key(state, type, key);
    if (instance != nullptr) {
        ((TzRulesObject *)instance)->source = 0;
    }
    return instance;
}

/*[parser declaration]
@classmethod
_tzrules.TzRules.from_file
    file_obj: object
    /
    key: object = None
Create a TzRules file from a file object.
[end of parser declaration]*/
static TalObject *_tzrules_TzRules_from_file_impl(TalTypeObject *type, TalObject *file_obj, TalObject *key) {
    TzModuleState *state = tz_state_of(type);
    if (state == nullptr) {
        return nullptr;
    }
    // The repr is taken up front and kept as text, because tzrules_repr needs it later for objects
    // without a key and the object does not store the file itself.
    TalObject *file_repr = TalObject_Repr(file_obj);
    if (file_repr == nullptr) {
        return nullptr;
    }
    TalObject *instance = type->tp_alloc(type, 0);
    if (instance == nullptr) {
        Tal_DECREF(file_repr);
        return nullptr;
    }
    TzRulesObject *self = (TzRulesObject *)instance;
    // Set before loading so that the object is consistent if the load fails: the destructor then
    // runs tz_zone_rule_clear, which leaves the dst part alone for such a rule.
    self->rule.std_only = 1;
    if (tz_load_tzif_data(state, self, file_obj) < 0) {
        Tal_DECREF(file_repr);
        Tal_DECREF(instance);
        return nullptr;
    }
    // The object takes over the reference to file_repr here, which is why only the earlier failure
    // paths release it by hand.
    self->file_repr = file_repr;
    self->key = Tal_NewRef(key);
    // Marks the object as built from a stream. tzrules_reduce refuses such objects, because a key,
    // even if one was given, does not lead back to the stream's data.
    self->source = 2;
    return instance;
}

/*[parser declaration]
@classmethod
_tzrules.TzRules.clear_cache
    *
    only_keys: object = None
Clear the TzRules cache.
[end of parser declaration]*/
static TalObject *_tzrules_TzRules_clear_cache_impl(TalTypeObject *type, TalObject *only_keys) {
    TzModuleState *state = tz_state_of(type);
    if (state == nullptr) {
        return nullptr;
    }
    // Only TzRules has entries in the strong list, so clearing a subclass touches nothing but that
    // subclass's weak cache.
    bool exact = type == state->tzrules_type;
    TalObject *weak = tz_weak_cache_of(state, type);
    if (weak == nullptr) {
        return nullptr;
    }
    if (only_keys == Tal_None) {
        TalObject *done = TalObject_CallMethod(weak, "clear", nullptr);
        Tal_XDECREF(done);
        if (exact) {
            tz_strong_clear(state);
        }
    } else {
        TalObject *iter = TalObject_GetIter(only_keys);
        TalObject *key;
        // TalIter_Next returns null both at the end and on an error, and the two are told apart by
        // the exception check after the loop.
        while (iter != nullptr && (key = TalIter_Next(iter)) != nullptr) {
            bool failed = false;
            if (exact) {
                TzStrongNode *node;
                int hit = tz_strong_find(state, key, &node);
                failed = hit < 0;
                if (hit > 0) {
                    // The node leaves the list before it is freed, since releasing its instance
                    // can run code that uses the cache again.
                    tz_strong_unlink(state, node);
                    tz_node_free(node);
                }
            }
            // With None as the default, a key that is not cached is skipped quietly. After a
            // failed strong lookup nothing is called, and popped stays null so that the loop stops
            // with the exception in place.
            TalObject *popped = failed ? nullptr : TalObject_CallMethod(weak, "pop", "OO", key, Tal_None);
            Tal_DECREF(key);
            if (popped == nullptr) {
                break;
            }
            Tal_DECREF(popped);
        }
        Tal_XDECREF(iter);
    }
    Tal_DECREF(weak);
    // One check covers every failure above: clearing, getting the iterator, iterating, comparing
    // keys and popping. The references are already released by now.
    if (TalErr_Occurred()) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
@classmethod
_tzrules.TzRules._unpickle
    key: object
    from_cache: unsigned_char(bitwise=True)
    /
Private method used in unpickling.
[end of parser declaration]*/
static TalObject *_tzrules_TzRules__unpickle_impl(TalTypeObject *type, TalObject *key, unsigned char from_cache) {
    // A zero flag asks for a fresh load, matching an original that did not come from the cache.
    // Any other value goes through tz_cache_get and may return an object that already exists in
    // this process.
    if (from_cache == 0) {
        TzModuleState *state = tz_state_of(type);
        return state == nullptr ? nullptr : tz_load_from_key(state, type, key);
    }
    return tz_cache_get(type, key);
}
// Pickles only the key and a flag, not the zone data, so unpickling reads the data again or finds
// it in a cache. The result has the form (_unpickle, (key, flag)).
TalObject *tzrules_reduce(TalObject *self_obj, TalObject *) {
    TzRulesObject *self = (TzRulesObject *)self_obj;
    if (self->source == 2) {
        TalObject *pickle = TalImport_ImportModule("pickle");
        if (pickle == nullptr) {
            return nullptr;
        }
        TalObject *error = TalObject_GetAttrString(pickle, "PicklingError");
        Tal_DECREF(pickle);
        if (error == nullptr) {
            return nullptr;
        }
        TalErr_SetString(error, "Cannot pickle a TzRules file from a file stream.");
        Tal_DECREF(error);
        return nullptr;
    }
    // Looked up through the instance, the class method is bound to the instance's own class, so an
    // object of a subclass is restored as that subclass.
    TalObject *unpickle = TalObject_GetAttrString(self_obj, "_unpickle");
    if (unpickle == nullptr) {
        return nullptr;
    }
    TalObject *args = Tal_BuildValue("(Oi)", self->key, self->source == 1 ? 1 : 0);
    TalObject *result = args == nullptr ? nullptr : TalTuple_Pack(2, unpickle, args);
    Tal_XDECREF(args);
    Tal_DECREF(unpickle);
    return result;
}

// Runs when a subclass is created and gives it a weak dictionary of its own. Without it, a class
// derived from a subclass would inherit its parent's dictionary and mix instances of both classes
// under one key.
TalObject *tzrules_init_subclass(TalObject *cls, TalObject *, TalObject *) {
    TalObject *weakref = TalImport_ImportModule("weakref");
    if (weakref == nullptr) {
        return nullptr;
    }
    TalObject *cache = TalObject_CallMethod(weakref, "WeakValueDictionary", nullptr);
    Tal_DECREF(weakref);
    if (cache == nullptr) {
        return nullptr;
    }
    int rc = TalObject_SetAttrString(cls, "_weak_cache", cache);
    Tal_DECREF(cache);
    if (rc < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/* ---- lookups ---------------------------------------------------------------------- */

const int kDaysBeforeMonth[] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

/* Seconds of a datetime's wall clock since 1970-01-01, read as UTC. Other
   objects can give any ordinal and fields, so the sum is checked. */
int tz_local_timestamp(TalObject *dt, int64_t *ts) {
    // An ordinal can be any 64-bit number, and multiplying that by 86400 would overflow int64_t,
    // so the arithmetic is done in 128 bits.
    __int128 days;
    int hour, minute, second;
    // Only the exact datetime type is read directly. A subclass may override toordinal or the
    // fields, so it goes through the attribute calls below like any foreign object.
    if (Tal_IS_TYPE(dt, tz_datetime_api->DateTimeType)) {
        int64_t y = TalDateTime_GET_YEAR(dt), m = TalDateTime_GET_MONTH(dt);
        bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
        // Builds the proleptic Gregorian ordinal and subtracts that of 1970-01-01, 719163. For
        // 2024-03-01 the years before give 738885, the table 59, the leap day 1 and the day 1,
        // which makes 738946, or 19783 days after the epoch.
        days = 365 * (y - 1) + (y - 1) / 4 - (y - 1) / 100 + (y - 1) / 400 + kDaysBeforeMonth[m] +
               (m > 2 && leap ? 1 : 0) + TalDateTime_GET_DAY(dt) - 719163;
        hour = TalDateTime_DATE_GET_HOUR(dt);
        minute = TalDateTime_DATE_GET_MINUTE(dt);
        second = TalDateTime_DATE_GET_SECOND(dt);
    } else {
        TalObject *ordinal = TalObject_CallMethod(dt, "toordinal", nullptr);
        if (ordinal == nullptr) {
            return -1;
        }
        long long ord = TalLong_AsLongLong(ordinal);
        Tal_DECREF(ordinal);
        if (ord == -1 && TalErr_Occurred()) {
            return -1;
        }
        days = (__int128)ord - 719163;
        int *fields[3] = {&hour, &minute, &second};
        const char *names[3] = {"hour", "minute", "second"};
        for (int i = 0; i < 3; i++) {
            TalObject *value = TalObject_GetAttrString(dt, names[i]);
            if (value == nullptr) {
                return -1;
            }
            *fields[i] = TalLong_AsInt(value);
            Tal_DECREF(value);
            // -1 can mean a failed conversion or a field that really is -1. The second case has no
            // exception pending, so a ValueError is raised for it; otherwise the caller would see
            // a failure without a cause.
            if (*fields[i] == -1) {
                if (!TalErr_Occurred()) {
                    TalErr_Format(TalExc_ValueError, "invalid %s value", names[i]);
                }
                return -1;
            }
        }
    }
    // The limits are tested on the wide sum, because after narrowing to int64_t an overflow could
    // no longer be seen.
    __int128 total = days * 86400 + (__int128)hour * 3600 + (__int128)minute * 60 + second;
    if (total > INT64_MAX || total < INT64_MIN) {
        TalErr_SetString(TalExc_OverflowError, "date value out of range");
        return -1;
    }
    *ts = (int64_t)total;
    return 0;
}

// Supplies what a yearly rule needs besides the timestamp. Subclasses of datetime are read
// directly here, while other objects give only their year and count as fold 0.
int tz_year_and_fold(TalObject *dt, int *year, int *fold) {
    if (TalObject_TypeCheck(dt, tz_datetime_api->DateTimeType)) {
        *year = TalDateTime_GET_YEAR(dt);
        *fold = TalDateTime_DATE_GET_FOLD(dt);
        return 0;
    }
    *fold = 0;
    TalObject *value = TalObject_GetAttrString(dt, "year");
    if (value == nullptr) {
        return -1;
    }
    *year = TalLong_AsInt(value);
    Tal_DECREF(value);
    // A year of -1 is an error only when an exception is pending.
    return (*year == -1 && TalErr_Occurred()) ? -1 : 0;
}

/* The last index whose entry is at or before ts, plus one. */
Tal_ssize_t tz_bisect(const int64_t *table, Tal_ssize_t n, int64_t ts) {
    // Entries before lo are at or before ts, and entries from hi on are after it; the loop ends
    // when the two meet. For 10, 20, 30 and ts 20 the result is 2, and for ts 5 it is 0. The table
    // must be in ascending order.
    Tal_ssize_t lo = 0, hi = n;
    while (lo < hi) {
        Tal_ssize_t mid = (lo + hi) / 2;
        if (ts < table[mid]) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return hi;
}

// Chooses among the type before the first transition, the transition table, and the yearly rule
// for later times or for zones without transitions. The result is a borrowed pointer, and null
// means that reading dt failed with an exception set.
TzLocalType *tz_lookup_local(TzRulesObject *self, TalObject *dt) {
    int64_t ts;
    int year, fold;
    if (tz_local_timestamp(dt, &ts) < 0 || tz_year_and_fold(dt, &year, &fold) < 0) {
        return nullptr;
    }
    Tal_ssize_t n = self->num_transitions;
    if (n > 0) {
        // The table is chosen by fold, so one wall time that occurs twice can give different types
        // for its two occurrences.
        const int64_t *wall = self->trans_wall[fold ? 1 : 0];
        if (ts < wall[0]) {
            return self->type_before;
        }
        if (ts <= wall[n - 1]) {
            // ts is at least wall[0] here, so the search returns 1 or more and subtracting 1 gives
            // a valid index.
            return self->trans_types[tz_bisect(wall, n, ts) - 1];
        }
    }
    return tz_rule_local_lookup(&self->rule, ts, year, fold);
}

enum TzField { TZ_UTCOFF, TZ_DSTOFF, TZ_NAME };

// Returns a new reference, with None standing in for a field that is not set.
TalObject *tz_field(TzLocalType *t, TzField field) {
    TalObject *value = field == TZ_UTCOFF ? t->utcoff : (field == TZ_DSTOFF ? t->dstoff : t->tzname);
    return Tal_NewRef(value == nullptr ? Tal_None : value);
}

TalObject *tz_lookup_field(TalObject *self_obj, TalObject *dt, TzField field) {
    TzRulesObject *self = (TzRulesObject *)self_obj;
    if (dt == Tal_None) {
        // Without a datetime there is an answer only when the zone has one fixed offset; other
        // zones return None.
        if (self->fixed_offset) {
            return tz_field(&self->rule.std, field);
        }
        Tal_RETURN_NONE;
    }
    TzLocalType *t = tz_lookup_local(self, dt);
    if (t == nullptr) {
        if (!TalErr_Occurred()) {
            // A lookup that yields no type without raising is reported as None, and one that
            // raised passes its exception on.
            Tal_RETURN_NONE;
        }
        return nullptr;
    }
    return tz_field(t, field);
}

/*[parser declaration]
_tzrules.TzRules.utcoffset
    cls: defining_class
    dt: object
    /
Retrieve a timedelta representing the UTC offset in a zone at the given datetime.
[end of parser declaration]*/
static TalObject *_tzrules_TzRules_utcoffset_impl(TzRulesObject *self, TalTypeObject *, TalObject *dt) {
    return tz_lookup_field((TalObject *)self, dt, TZ_UTCOFF);
}

/*[parser declaration]
_tzrules.TzRules.dst
    cls: defining_class
    dt: object
    /
Retrieve a timedelta representing the amount of DST applied in a zone at the given datetime.
[end of parser declaration]*/
static TalObject *_tzrules_TzRules_dst_impl(TzRulesObject *self, TalTypeObject *, TalObject *dt) {
    return tz_lookup_field((TalObject *)self, dt, TZ_DSTOFF);
}

/*[parser declaration]
_tzrules.TzRules.tzname
    cls: defining_class
    dt: object
    /
Retrieve a string containing the abbreviation for the time zone that applies in a zone at a given datetime.
[end of parser declaration]*/
static TalObject *_tzrules_TzRules_tzname_impl(TzRulesObject *self, TalTypeObject *, TalObject *dt) {
    return tz_lookup_field((TalObject *)self, dt, TZ_NAME);
}

// Expects dt to carry this zone as its tzinfo while its fields hold UTC. It adds the offset in
// force at that instant and sets fold to 1 when the resulting wall time is the second occurrence.
TalObject *tzrules_fromutc(TalObject *self_obj, TalObject *dt) {
    TzRulesObject *self = (TzRulesObject *)self_obj;
    if (!TalObject_TypeCheck(dt, tz_datetime_api->DateTimeType)) {
        TalErr_SetString(TalExc_TypeError, "fromutc: argument must be a datetime");
        return nullptr;
    }
    // Compares identity, not equality: another TzRules object for the same key is refused.
    if (TalDateTime_DATE_GET_TZINFO(dt) != self_obj) {
        TalErr_SetString(TalExc_ValueError, "fromutc: dt.tzinfo is not self");
        return nullptr;
    }
    int64_t ts;
    if (tz_local_timestamp(dt, &ts) < 0) {
        return nullptr;
    }
    Tal_ssize_t n = self->num_transitions;
    TzLocalType *t;
    bool folded = false;
    if (n > 0 && ts < self->trans_utc[0]) {
        t = self->type_before;
    } else if (n > 0 && ts <= self->trans_utc[n - 1]) {
        Tal_ssize_t hi = tz_bisect(self->trans_utc, n, ts);
        t = self->trans_types[hi - 1];
        // The type in force just before the transition found; for the first transition that is
        // type_before.
        TzLocalType *prev = hi == 1 ? self->type_before : self->trans_types[hi - 2];
        // When the offset falls, that many seconds of wall time repeat after the transition. Going
        // from -14400 to -18000 gives 3600, so the first hour afterwards is folded. When the
        // offset rises, the bound lies before the transition and the test is false.
        folded = ts < tz_add_saturated(self->trans_utc[hi - 1], prev->utcoff_seconds - t->utcoff_seconds);
    } else {
        t = tz_rule_utc_lookup(&self->rule, ts, TalDateTime_GET_YEAR(dt), &folded);
        if (n > 0) {
            TzLocalType *prev = n == 1 ? self->type_before : self->trans_types[n - 2];
            int64_t d = prev->utcoff_seconds - t->utcoff_seconds;
            // The rule knows only its own yearly changes, so a repeated hour caused by the last
            // listed transition has to be checked here. A rule with standard time alone, for
            // example, reports no fold by itself.
            if (d > 0 && ts < tz_add_saturated(self->trans_utc[n - 1], d)) {
                folded = true;
            }
        }
    }
    TalObject *result = TalNumber_Add(dt, t->utcoff);
    if (result == nullptr || !folded) {
        return result;
    }
    /* The runtime's addition makes a new datetime, which can take the fold in
       place; a subclass's __add__ may hand back an object shared elsewhere. */
    if (Tal_IS_TYPE(result, tz_datetime_api->DateTimeType) && Tal_REFCNT(result) == 1) {
        ((TalDateTime_DateTime *)result)->fold = 1;
        return result;
    }
    // In the other cases the fold is set on a copy through the object's own replace method, so a
    // shared object is not altered.
    TalObject *replace = TalObject_GetAttrString(result, "replace");
    Tal_DECREF(result);
    if (replace == nullptr) {
        return nullptr;
    }
    TalObject *args = TalTuple_New(0);
    TalObject *kwargs = Tal_BuildValue("{s:i}", "fold", 1);
    // If either argument object could not be made, the call is skipped and the allocation's
    // exception reaches the caller.
    TalObject *folded_result = (args && kwargs) ? TalObject_Call(replace, args, kwargs) : nullptr;
    Tal_XDECREF(args);
    Tal_XDECREF(kwargs);
    Tal_DECREF(replace);
    return folded_result;
}

/* ---- type ------------------------------------------------------------------------ */

TalObject *tzrules_repr(TalObject *self_obj) {
    TzRulesObject *self = (TzRulesObject *)self_obj;
    // Objects from from_file without a key show the saved repr of their file. One that was given a
    // key prints like a keyed object. The null test matters after tzrules_clear has run.
    if (self->key == nullptr || self->key == Tal_None) {
        return TalUnicode_FromFormat("%T.from_file(%U)", self_obj, self->file_repr);
    }
    return TalUnicode_FromFormat("%T(key=%R)", self_obj, self->key);
}

TalObject *tzrules_str(TalObject *self_obj) {
    TzRulesObject *self = (TzRulesObject *)self_obj;
    if (self->key == nullptr || self->key == Tal_None) {
        return tzrules_repr(self_obj);
    }
    return TalObject_Str(self->key);
}

int tzrules_traverse(TalObject *self, visitproc visit, void *arg) {
    // Each instance of a heap type owns a reference to its type, so the collector must be told
    // about it or cycles through the type could not be freed.
    int rc = visit((TalObject *)Tal_TYPE(self), arg);
    if (rc == 0 && ((TzRulesObject *)self)->key != nullptr) {
        rc = visit(((TzRulesObject *)self)->key, arg);
    }
    return rc;
}

// Used by the collector and again by the destructor. Tal_CLEAR leaves null behind, so a second run
// does nothing.
int tzrules_clear(TalObject *self) {
    Tal_CLEAR(((TzRulesObject *)self)->key);
    Tal_CLEAR(((TzRulesObject *)self)->file_repr);
    return 0;
}

void tzrules_dealloc(TalObject *self_obj) {
    TzRulesObject *self = (TzRulesObject *)self_obj;
    TalTypeObject *type = Tal_TYPE(self_obj);
    // The order matters: the collector must stop seeing the object before it is taken apart, and
    // weak references, including those in the weak caches, are cleared while its contents are
    // still whole.
    TalObject_GC_UnTrack(self_obj);
    if (self->weakreflist != nullptr) {
        TalObject_ClearWeakRefs(self_obj);
    }
    tz_free_zone_data(self);
    tz_zone_rule_clear(&self->rule);
    tzrules_clear(self_obj);
    type->tp_free(self_obj);
    // Comes last, because this may be the final reference to the type, whose tp_free was needed
    // one step earlier. The pointer was saved at the top since self_obj is gone by now.
    Tal_DECREF(type);
}

// clang-format off
TalMethodDef tzrules_methods[] = {
    _TZRULES_TZRULES_CLEAR_CACHE_METHODDEF
    _TZRULES_TZRULES_NO_CACHE_METHODDEF
    _TZRULES_TZRULES_FROM_FILE_METHODDEF
    _TZRULES_TZRULES_UTCOFFSET_METHODDEF
    _TZRULES_TZRULES_DST_METHODDEF
    _TZRULES_TZRULES_TZNAME_METHODDEF
    _TZRULES_TZRULES__UNPICKLE_METHODDEF
    {"fromutc", tzrules_fromutc, METH_O, "Given a datetime with local time in UTC, retrieve an adjusted datetime in local time."},
    {"__reduce__", tzrules_reduce, METH_NOARGS, "Function for serialization with the pickle protocol."},
    {"__init_subclass__", (TalCFunction)(void (*)(void))tzrules_init_subclass, METH_VARARGS | METH_KEYWORDS | METH_CLASS, "Function to initialize subclasses."},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalMemberDef tzrules_members[] = {
    {"key", _Tal_T_OBJECT, offsetof(TzRulesObject, key), Tal_READONLY, nullptr},
    {"__weaklistoffset__", Tal_T_TALSSIZET, offsetof(TzRulesObject, weakreflist), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// tp_new is the generated wrapper that parses the key and leads to tz_cache_get. There is no init
// slot here, so a cached instance is not set up again when it is returned.
TalType_Slot tzrules_slots[] = {
    {Tal_tp_repr, (void *)tzrules_repr},
    {Tal_tp_str, (void *)tzrules_str},
    {Tal_tp_getattro, (void *)TalObject_GenericGetAttr},
    {Tal_tp_methods, tzrules_methods},
    {Tal_tp_members, tzrules_members},
    {Tal_tp_new, (void *)_tzrules_TzRules_new},
    {Tal_tp_dealloc, (void *)tzrules_dealloc},
    {Tal_tp_traverse, (void *)tzrules_traverse},
    {Tal_tp_clear, (void *)tzrules_clear},
    {0, nullptr},
};

// The type can be subclassed but its attributes cannot be assigned, so the weak cache of TzRules
// sits in the module state and not in a class attribute like those of subclasses.
TalType_Spec tzrules_spec = {
    "tzrules.TzRules",
    sizeof(TzRulesObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    tzrules_slots,
};

/* ---- module ----------------------------------------------------------------------- */

TalObject *tz_import_attr(const char *module_name, const char *attr) {
    TalObject *module = TalImport_ImportModule(module_name);
    if (module == nullptr) {
        return nullptr;
    }
    TalObject *value = TalObject_GetAttrString(module, attr);
    Tal_DECREF(module);
    return value;
}

// Runs once for each module object. When a step fails it returns at once with the exception set,
// and whatever was already stored stays in the state for tz_clear to release.
int tz_exec(TalObject *module) {
    TzModuleState *state = (TzModuleState *)TalModule_GetState(module);
    tz_datetime_api = (TalDateTime_CAPI *)TalCapsule_Import(TalDateTime_CAPSULE_NAME, 0);
    if (tz_datetime_api == nullptr) {
        return -1;
    }
    TalObject *bases = TalTuple_Pack(1, (TalObject *)tz_datetime_api->TZInfoType);
    if (bases == nullptr) {
        return -1;
    }
    // Binding the type to this module is what lets tz_state_of get from a class back to the state.
    state->tzrules_type = (TalTypeObject *)TalType_FromModuleAndSpec(module, &tzrules_spec, bases);
    Tal_DECREF(bases);
    if (state->tzrules_type == nullptr || TalModule_AddType(module, state->tzrules_type) < 0) {
        return -1;
    }
    state->find_tzfile = tz_import_attr("tzrules._tzpath", "find_tzfile");
    if (state->find_tzfile == nullptr) {
        return -1;
    }
    state->io_open = tz_import_attr("io", "open");
    if (state->io_open == nullptr) {
        return -1;
    }
    state->common_module = TalImport_ImportModule("tzrules._common");
    if (state->common_module == nullptr) {
        return -1;
    }
    // Prepares a type whose three fields are None. The null test keeps existing references from
    // being overwritten, and each field owns its own reference to None.
    if (state->no_local_type.utcoff == nullptr) {
        state->no_local_type.utcoff = Tal_NewRef(Tal_None);
        state->no_local_type.dstoff = Tal_NewRef(Tal_None);
        state->no_local_type.tzname = Tal_NewRef(Tal_None);
    }
    state->timedelta_cache = TalDict_New();
    if (state->timedelta_cache == nullptr) {
        return -1;
    }
    state->weak_cache = tz_import_attr("weakref", "WeakValueDictionary");
    if (state->weak_cache == nullptr) {
        return -1;
    }
    // The slot held the WeakValueDictionary class for a moment; here it is replaced by an instance
    // and the class is released. If the call fails the slot becomes null, which the return below
    // turns into an error.
    Tal_SETREF(state->weak_cache, TalObject_CallNoArgs(state->weak_cache));
    return state->weak_cache == nullptr ? -1 : 0;
}

int tz_traverse(TalObject *module, visitproc visit, void *arg) {
    TzModuleState *state = (TzModuleState *)TalModule_GetState(module);
    // The collector can reach a module before its state has been allocated.
    if (state == nullptr) {
        return 0;
    }
    TalObject *objects[] = {(TalObject *)state->tzrules_type,
                            state->io_open,
                            state->find_tzfile,
                            state->common_module,
                            state->timedelta_cache,
                            state->weak_cache,
                            state->no_local_type.utcoff,
                            state->no_local_type.dstoff,
                            state->no_local_type.tzname};
    for (TalObject *object : objects) {
        // After a tz_exec that stopped early, some of these are still null.
        if (object != nullptr) {
            int rc = visit(object, arg);
            if (rc != 0) {
                return rc;
            }
        }
    }
    // The nodes own their keys and instances, so both must be reported. An instance refers to its
    // type, the type to the module and the module to this list, a cycle the collector can free
    // only if it sees every link.
    for (TzStrongNode *node = state->strong_cache; node != nullptr; node = node->next) {
        int rc = visit(node->key, arg);
        if (rc == 0) {
            rc = visit(node->instance, arg);
        }
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

// Can run twice, once for the collector and once from tz_free. The slots are null and the list is
// empty after the first run, so the second finds nothing to release.
int tz_clear(TalObject *module) {
    TzModuleState *state = (TzModuleState *)TalModule_GetState(module);
    if (state == nullptr) {
        return 0;
    }
    Tal_CLEAR(state->tzrules_type);
    Tal_CLEAR(state->io_open);
    Tal_CLEAR(state->find_tzfile);
    Tal_CLEAR(state->common_module);
    Tal_CLEAR(state->timedelta_cache);
    Tal_CLEAR(state->weak_cache);
    tz_strong_clear(state);
    tz_local_type_clear(&state->no_local_type);
    return 0;
}

void tz_free(void *module) { tz_clear((TalObject *)module); }

TalModuleDef_Slot tz_slots[] = {
    {Tal_mod_exec, (void *)tz_exec},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalMethodDef tz_functions[] = {{nullptr, nullptr, 0, nullptr}};

// Besides describing the module, its address is the key by which tz_state_of recognises the right
// module.
TalModuleDef tz_module = {
    TalModuleDef_HEAD_INIT,
    "_tzrules",
    "Native implementation of the tzrules package.",
    sizeof(TzModuleState),
    tz_functions,
    tz_slots,
    tz_traverse,
    tz_clear,
    tz_free,
};

}  // namespace

// Only hands over the definition. The interpreter then creates the module and runs tz_exec through
// the slots.
TAL_MODINIT_FUNC TalInit__tzrules(void) { return TalModuleDef_Init(&tz_module); }
