/* _tzrules: zone data to transition tables. The compiled zone file is read
   by the runtime library's tzrules._common.load_data, which returns six
   values (type indices, transition instants, offsets, DST flags,
   abbreviations, the TZ rule string); this unit turns them into the local
   time types, the UTC and wall-time transition tables, the type before the
   first transition and the rule after the last. Built by
   Modules/cmake/_tzrules.cmake. */
#include "tzrules_internal.h"

#include <cstring>
#include <new>
#include <vector>

// Releases what a load allocated. The entries of trans_types and type_before point into
// local_types, so they own nothing and only local_types has its entries cleared one by one.
// Pointers and counts are reset afterwards, so a later cleanup finds no stale state. The rule is
// not touched here; the failure path of tz_load_tzif_data clears it separately.
void tz_free_zone_data(TzRulesObject *self) {
    TalMem_Free(self->trans_utc);
    TalMem_Free(self->trans_wall[0]);
    TalMem_Free(self->trans_wall[1]);
    TalMem_Free(self->trans_types);
    if (self->local_types != nullptr) {
        for (Tal_ssize_t i = 0; i < self->num_local_types; i++) {
            tz_local_type_clear(&self->local_types[i]);
        }
        TalMem_Free(self->local_types);
    }
    self->trans_utc = nullptr;
    self->trans_wall[0] = self->trans_wall[1] = nullptr;
    self->trans_types = nullptr;
    self->local_types = nullptr;
    self->type_before = nullptr;
    self->num_transitions = 0;
    self->num_local_types = 0;
}

namespace {

// Returns a zero-filled array, or null with MemoryError set. A count of 0 still allocates one
// element, so null means failure and not an empty table. The zero fill matters for local_types:
// entries not yet reached when a load fails hold null references.
template <typename T> T *tz_alloc_array(Tal_ssize_t n) {
    if (n == 0) {
        n = 1;
    }
    T *p = (T *)TalMem_Calloc((size_t)n, sizeof(T));
    if (p == nullptr) {
        TalErr_NoMemory();
    }
    return p;
}

/* Item i of seq as an integer: the type indices are signed sizes, instants
   and offsets signed 64-bit. */
template <typename T, typename Convert>
int tz_item_integer(TalObject *seq, Tal_ssize_t i, Convert convert, T *out) {
    TalObject *item = TalSequence_GetItem(seq, i);
    if (item == nullptr) {
        return -1;
    }
    T v = convert(item);
    Tal_DECREF(item);
    // -1 is both a legal value, such as an offset of one second west, and the error mark of the
    // converters, so only a pending exception tells them apart.
    if (v == -1 && TalErr_Occurred()) {
        return -1;
    }
    *out = v;
    return 0;
}

int tz_item_int64(TalObject *seq, Tal_ssize_t i, int64_t *out) {
    return tz_item_integer<int64_t>(seq, i, TalLong_AsLongLong, out);
}

int tz_item_ssize(TalObject *seq, Tal_ssize_t i, Tal_ssize_t *out) {
    return tz_item_integer<Tal_ssize_t>(seq, i, TalLong_AsSsize_t, out);
}

/* DST offsets from neighbouring standard types (see the loader). */
void tz_assign_dst_offsets(Tal_ssize_t ntrans, Tal_ssize_t ntypes, const std::vector<Tal_ssize_t> &idx,
                           const std::vector<int64_t> &utcoff, const std::vector<unsigned char> &isdst,
                           std::vector<int64_t> &dstoff) {
    // Counts the DST types resolved from a neighbour. A type whose offset is already nonzero is
    // skipped, so the first usable pair of transitions decides.
    Tal_ssize_t assigned = 0;
    if (ntrans >= 2) {
        // Starts at 1 because each step looks at the transition before it. A DST type used only by
        // transition 0 is therefore left to the one-hour default below.
        for (Tal_ssize_t i = 1; i < ntrans && assigned < ntypes; i++) {
            Tal_ssize_t k = idx[i];
            if (!isdst[k] || dstoff[k] != 0) {
                continue;
            }
            Tal_ssize_t p = idx[i - 1];
            // The preceding type is preferred. Equal offsets are rejected because their
            // difference, 0, is the mark for "not assigned". Example: standard 3600 followed by
            // DST 7200 gives 3600; standard 3600 followed by a DST type at 0 gives -3600.
            if (!isdst[p] && utcoff[p] != utcoff[k]) {
                dstoff[k] = utcoff[k] - utcoff[p];
                assigned++;
            } else if (i + 1 < ntrans) {
                // The preceding type was DST too or had the same offset, so the following
                // transition is tried under the same conditions.
                Tal_ssize_t n = idx[i + 1];
                if (!isdst[n] && utcoff[n] != utcoff[k]) {
                    dstoff[k] = utcoff[k] - utcoff[n];
                    assigned++;
                }
            }
        }
    }
    // DST types without a usable standard neighbour get one hour. With fewer than two transitions
    // that applies to every DST type.
    if (assigned < ntypes) {
        for (Tal_ssize_t k = 0; k < ntypes; k++) {
            if (isdst[k] && dstoff[k] == 0) {
                dstoff[k] = 3600;
            }
        }
    }
}

/* Whether the single local type equals the rule's standard type. */
int tz_same_as_rule(TzLocalType *t, TzZoneRule *rule) {
    TalObject *pairs[3][2] = {
        {t->utcoff, rule->std.utcoff}, {t->dstoff, rule->std.dstoff}, {t->tzname, rule->std.tzname}};
    for (auto &pair : pairs) {
        int eq = TalObject_RichCompareBool(pair[0], pair[1], Tal_EQ);
        if (eq <= 0) {
            return eq;
        }
    }
    return 1;
}

// Fills self from the six values and returns 0, or -1 with an exception set. On failure self stays
// partly filled, and tz_load_tzif_data does the cleanup. The items are borrowed from data, which
// must outlive this call. The vectors may throw bad_alloc, which the caller catches.
int tz_fill(TzModuleState *state, TzRulesObject *self, TalObject *data) {
    TalObject *items[6];
    for (int i = 0; i < 6; i++) {
        items[i] = TalTuple_GetItem(data, i);
        if (items[i] == nullptr) {
            return -1;
        }
    }
    Tal_ssize_t ntrans = TalObject_Length(items[1]);
    if (ntrans < 0) {
        return -1;
    }
    Tal_ssize_t ntypes = TalObject_Length(items[2]);
    if (ntypes < 0) {
        return -1;
    }
    if (!TalTuple_Check(items[1]) || !TalTuple_Check(items[2])) {
        TalErr_SetString(TalExc_TypeError, "zone data transitions and offsets must be tuples");
        return -1;
    }
    std::vector<Tal_ssize_t> idx((size_t)ntrans);
    std::vector<int64_t> utcoff((size_t)ntypes), dstoff((size_t)ntypes, 0);
    std::vector<unsigned char> isdst((size_t)ntypes);

    self->trans_utc = tz_alloc_array<int64_t>(ntrans);
    if (self->trans_utc == nullptr) {
        return -1;
    }
    self->num_transitions = ntrans;
    for (Tal_ssize_t i = 0; i < ntrans; i++) {
        Tal_ssize_t index;
        if (tz_item_int64(items[1], i, &self->trans_utc[i]) < 0 || tz_item_ssize(items[0], i, &index) < 0) {
            return -1;
        }
        // The later lookups in utcoff, isdst and local_types are unchecked and rely on this test.
        // It also means that with no types any transition is rejected, so utcoff[0] exists
        // wherever the wall tables are built.
        if (index < 0 || index >= ntypes) {
            TalErr_Format(TalExc_ValueError, "Invalid transition index found while reading TZif: %zd", index);
            return -1;
        }
        idx[(size_t)i] = index;
    }
    for (Tal_ssize_t k = 0; k < ntypes; k++) {
        if (tz_item_int64(items[2], k, &utcoff[(size_t)k]) < 0) {
            return -1;
        }
        TalObject *flag = TalSequence_GetItem(items[3], k);
        if (flag == nullptr) {
            return -1;
        }
        int truth = TalObject_IsTrue(flag);
        Tal_DECREF(flag);
        if (truth < 0) {
            return -1;
        }
        isdst[(size_t)k] = (unsigned char)truth;
    }
    // Needs the complete index, offset and flag tables, and must run before the local types are
    // built from dstoff.
    tz_assign_dst_offsets(ntrans, ntypes, idx, utcoff, isdst, dstoff);

    if (ntrans > 0) {
        self->trans_wall[0] = tz_alloc_array<int64_t>(ntrans);
        self->trans_wall[1] = tz_alloc_array<int64_t>(ntrans);
        if (self->trans_wall[0] == nullptr || self->trans_wall[1] == nullptr) {
            return -1;
        }
        for (Tal_ssize_t i = 0; i < ntrans; i++) {
            // The first transition has no predecessor, so type 0 supplies its earlier offset.
            int64_t before = i == 0 ? utcoff[0] : utcoff[(size_t)idx[(size_t)i - 1]];
            int64_t after = utcoff[(size_t)idx[(size_t)i]];
            // Table 0 takes the larger of the two offsets and table 1 the smaller, whichever way
            // the clock moves. Example: at UTC instant 1000000, a change between 3600 and 7200 in
            // either direction stores 1007200 in table 0 and 1003600 in table 1.
            self->trans_wall[0][i] = tz_add_saturated(self->trans_utc[i], before > after ? before : after);
            self->trans_wall[1][i] = tz_add_saturated(self->trans_utc[i], before > after ? after : before);
        }
    }

    self->local_types = tz_alloc_array<TzLocalType>(ntypes);
    if (self->local_types == nullptr) {
        return -1;
    }
    // Set before the entries are filled, so that cleanup after a failure half way through also
    // releases the references already stored.
    self->num_local_types = ntypes;
    for (Tal_ssize_t k = 0; k < ntypes; k++) {
        TzLocalType *t = &self->local_types[k];
        // Each step runs only if the one before it succeeded, so no call is made with an exception
        // pending and the single test of dstoff covers all three.
        t->tzname = TalSequence_GetItem(items[4], k);
        t->utcoff = t->tzname == nullptr ? nullptr : tz_cached_timedelta(state, (long)utcoff[(size_t)k]);
        t->dstoff = t->utcoff == nullptr ? nullptr : tz_cached_timedelta(state, (long)dstoff[(size_t)k]);
        t->utcoff_seconds = utcoff[(size_t)k];
        if (t->dstoff == nullptr) {
            return -1;
        }
    }
    self->trans_types = tz_alloc_array<TzLocalType *>(ntrans);
    if (self->trans_types == nullptr) {
        return -1;
    }
    for (Tal_ssize_t i = 0; i < ntrans; i++) {
        // These are pointers into local_types, so that array must not be moved or freed while they
        // are in use.
        self->trans_types[i] = &self->local_types[idx[(size_t)i]];
    }
    // Type 0 is the fallback; the first non-DST type replaces it if there is one. With DST flags
    // 1, 0, 0 the result is type 1.
    self->type_before = ntypes > 0 ? &self->local_types[0] : nullptr;
    for (Tal_ssize_t k = 0; k < ntypes; k++) {
        if (!isdst[(size_t)k]) {
            self->type_before = &self->local_types[k];
            break;
        }
    }

    TalObject *tz_str = items[5];
    // None and an empty rule string both count as having no rule.
    int has_str = tz_str != Tal_None ? TalObject_IsTrue(tz_str) : 0;
    if (has_str < 0) {
        return -1;
    }
    if (!has_str) {
        if (ntypes == 0) {
            TalErr_SetString(TalExc_ValueError, "No time zone information found.");
            return -1;
        }
        // Without a rule string, the type of the last transition goes on indefinitely; with no
        // transitions, the last listed type is used. It is passed as the standard half of a rule
        // with no DST name or transitions.
        TzLocalType *t = ntrans > 0 ? self->trans_types[ntrans - 1] : &self->local_types[ntypes - 1];
        if (tz_build_zone_rule(state, t->tzname, nullptr, (long)t->utcoff_seconds, 0, nullptr, nullptr,
                               &self->rule) < 0) {
            return -1;
        }
        int truth = TalObject_IsTrue(t->dstoff);
        if (truth < 0) {
            return -1;
        }
        // If the last type was a DST type, its nonzero DST offset is carried over to the standard
        // half of the rule, so times after the last transition still report it.
        if (truth) {
            Tal_SETREF(self->rule.std.dstoff, Tal_NewRef(t->dstoff));
        }
    } else if (tz_parse_and_build_rule(state, tz_str, &self->rule) < 0) {
        return -1;
    }
    self->fixed_offset = 0;
    // The zone is fixed only if at most one local type exists, the rule has no DST half, and the
    // two agree. With no local types the rule alone describes the zone, so there is nothing to
    // compare.
    if (ntypes <= 1 && self->rule.std_only) {
        int same = ntypes == 0 ? 1 : tz_same_as_rule(&self->local_types[0], &self->rule);
        if (same < 0) {
            return -1;
        }
        self->fixed_offset = (unsigned char)same;
    }
    return 0;
}

}  // namespace

// Loads zone data from file_obj into self; returns 0, or -1 with an exception set. The table
// pointers and the rule are overwritten without being released, so self must not own any from an
// earlier load. The file is left open for the caller to close.
int tz_load_tzif_data(TzModuleState *state, TzRulesObject *self, TalObject *file_obj) {
    self->trans_utc = nullptr;
    self->trans_wall[0] = self->trans_wall[1] = nullptr;
    self->trans_types = nullptr;
    self->local_types = nullptr;
    self->type_before = nullptr;
    self->num_transitions = self->num_local_types = 0;
    memset(&self->rule, 0, sizeof self->rule);
    Tal_CLEAR(self->file_repr);

    TalObject *data = TalObject_CallMethod(state->common_module, "load_data", "O", file_obj);
    if (data == nullptr) {
        return -1;
    }
    if (!TalTuple_CheckExact(data)) {
        TalErr_Format(TalExc_TypeError, "Invalid data result type: %R", data);
        Tal_DECREF(data);
        return -1;
    }
    int rc;
    // Turns a failed vector allocation into MemoryError. The vectors are created before tz_fill
    // takes any reference of its own, so a throw there leaks nothing.
    try {
        rc = tz_fill(state, self, data);
    } catch (const std::bad_alloc &) {
        TalErr_NoMemory();
        rc = -1;
    }
    Tal_DECREF(data);
    if (rc < 0) {
        tz_free_zone_data(self);
        tz_zone_rule_clear(&self->rule);
        // Wipes the pointers just released, so that deallocating the object does not meet them
        // again.
        memset(&self->rule, 0, sizeof self->rule);
        self->rule.std_only = 1;
    }
    return rc;
}

// Returns a new zone instance for key, or null with an exception set. find_tzfile supplies a path
// to open; if it gives None, load_tzdata supplies the file object instead.
TalObject *tz_load_from_key(TzModuleState *state, TalTypeObject *cls, TalObject *key) {
    TalObject *path = TalObject_CallOneArg(state->find_tzfile, key);
    if (path == nullptr) {
        return nullptr;
    }
    TalObject *file_obj = nullptr;
    TalObject *instance = nullptr;
    if (path == Tal_None) {
        file_obj = TalObject_CallMethod(state->common_module, "load_tzdata", "O", key);
        if (file_obj != nullptr) {
            instance = cls->tp_alloc(cls, 0);
        }
    } else {
        // Allocated before the file is opened, so a failed allocation leaves no open file behind.
        instance = cls->tp_alloc(cls, 0);
        if (instance != nullptr) {
            file_obj = TalObject_CallFunction(state->io_open, "Os", path, "rb");
        }
    }
    Tal_DECREF(path);
    if (file_obj == nullptr || instance == nullptr) {
        Tal_XDECREF(file_obj);
        Tal_XDECREF(instance);
        return nullptr;
    }
    TzRulesObject *self = (TzRulesObject *)instance;
    self->rule.std_only = 1;
    if (tz_load_tzif_data(state, self, file_obj) < 0) {
        // The load error is set aside because close must not be called with an exception pending.
        // It is raised again afterwards, or chained to the new exception if close fails as well.
        TalObject *load_error = TalErr_GetRaisedException();
        TalObject *closed = TalObject_CallMethod(file_obj, "close", nullptr);
        if (closed == nullptr) {
            _TalErr_ChainExceptions1(load_error);
        } else {
            Tal_DECREF(closed);
            TalErr_SetRaisedException(load_error);
        }
        Tal_DECREF(file_obj);
        Tal_DECREF(instance);
        return nullptr;
    }
    TalObject *closed = TalObject_CallMethod(file_obj, "close", nullptr);
    Tal_DECREF(file_obj);
    // A failing close discards the zone even though its data loaded.
    if (closed == nullptr) {
        Tal_DECREF(instance);
        return nullptr;
    }
    Tal_DECREF(closed);
    self->key = Tal_NewRef(key);
    return instance;
}
