/* Shared declarations of the _tzrules module's units: rules.cpp (local-time
   types, the offset cache, POSIX TZ rule strings and their yearly
   transitions), load.cpp (zone data to transition tables) and module.cpp
   (the TzRules type, its caches and the module frame). Built by
   Modules/cmake/_tzrules.cmake into <build>/modules/_tzrules.so. */
#ifndef TALVO_TZRULES_INTERNAL_H
#define TALVO_TZRULES_INTERNAL_H

#include "Tal.h"
#include "datetime.h"

#include <cstdint>

/* One offset regime of a zone. */
struct TzLocalType {
    TalObject *utcoff; /* timedelta */
    TalObject *dstoff; /* timedelta */
    TalObject *tzname; /* str */
    int64_t utcoff_seconds;
};

struct TzTransitionRule;
typedef int64_t (*TzYearToTimestamp)(const TzTransitionRule *rule, int year);

/* One of the two yearly changes of a POSIX TZ rule. */
struct TzTransitionRule {
    TzYearToTimestamp year_to_timestamp;
    union {
        struct {
            uint8_t julian; /* 1: "Jn" (Feb 29 never counted); 0: "n" */
            uint16_t day;
        } doy;
        struct {
            uint8_t month;
            uint8_t week;
            uint8_t weekday; /* 0 = Sunday */
        } month;
    };
    int16_t hour;
    int8_t minute;
    int8_t second;
};

struct TzZoneRule {
    TzLocalType std;
    TzLocalType dst;
    int32_t dst_diff;
    TzTransitionRule *start;
    TzTransitionRule *end;
    unsigned char std_only;
};

struct TzStrongNode {
    TzStrongNode *next;
    TzStrongNode *prev;
    TalObject *key;
    TalObject *instance;
};

struct TzModuleState {
    TalTypeObject *tzrules_type;
    TalObject *io_open;
    TalObject *find_tzfile;
    TalObject *common_module;
    TalObject *timedelta_cache;
    TalObject *weak_cache;
    TzStrongNode *strong_cache;
    TzLocalType no_local_type;
    uint64_t strong_generation; /* bumped by every change of the strong list */
};

struct TzRulesObject {
    TalObject_HEAD
    TalObject *key;
    TalObject *file_repr;
    TalObject *weakreflist;
    Tal_ssize_t num_transitions;
    Tal_ssize_t num_local_types;
    int64_t *trans_utc;
    int64_t *trans_wall[2];
    TzLocalType **trans_types;
    TzLocalType *type_before;
    TzZoneRule rule;
    TzLocalType *local_types;
    unsigned char fixed_offset;
    unsigned char source; /* 0 uncached, 1 through the cache, 2 from a file object */
};

/* The date-time capsule record, shared by every instance of the module. */
extern TalDateTime_CAPI *tz_datetime_api;

/* a + b, held at the ends of the range: zone data may hold instants near
   the ends of the 64-bit range. */
inline int64_t tz_add_saturated(int64_t a, int64_t b) {
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? INT64_MAX : INT64_MIN;
    }
    return sum;
}

/* rules.cpp */
TalObject *tz_cached_timedelta(TzModuleState *state, long seconds);
void tz_local_type_clear(TzLocalType *t);
int tz_parse_and_build_rule(TzModuleState *state, TalObject *tz_bytes, TzZoneRule *rule);
int tz_build_zone_rule(TzModuleState *state, TalObject *std_abbr, TalObject *dst_abbr, long std_offset,
                       long dst_offset, TzTransitionRule *start, TzTransitionRule *end, TzZoneRule *rule);
void tz_zone_rule_clear(TzZoneRule *rule);
TzLocalType *tz_rule_local_lookup(TzZoneRule *rule, int64_t ts, int year, int fold);
TzLocalType *tz_rule_utc_lookup(TzZoneRule *rule, int64_t ts, int year, bool *folded);

/* load.cpp */
int tz_load_tzif_data(TzModuleState *state, TzRulesObject *self, TalObject *file_obj);
TalObject *tz_load_from_key(TzModuleState *state, TalTypeObject *cls, TalObject *key);
void tz_free_zone_data(TzRulesObject *self);

#endif
