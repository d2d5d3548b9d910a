/* _tzrules: local-time types, the module's cache of offset objects, POSIX TZ
   rule strings (for example EST5EDT,M3.2.0,M11.1.0), the instants of a
   rule's two yearly changes, and the lookups after a zone's last listed
   transition. Built by Modules/cmake/_tzrules.cmake. */
#include "tzrules_internal.h"

#include <cstring>
#include <initializer_list>

// Returns a new reference to the one timedelta kept for this number of seconds, or null with an
// exception set. Zones with equal offsets thus share one object.
TalObject *tz_cached_timedelta(TzModuleState *state, long seconds) {
    TalObject *key = TalLong_FromLong(seconds);
    if (key == nullptr) {
        return nullptr;
    }
    TalObject *found;
    if (TalDict_GetItemRef(state->timedelta_cache, key, &found) < 0) {
        Tal_DECREF(key);
        return nullptr;
    }
    if (found == nullptr) {
        // The 1 asks for normalisation, which negative offsets need: -18000 seconds is stored as
        // -1 day and 68400 seconds.
        TalObject *made = tz_datetime_api->Delta_FromDelta(0, (int)seconds, 0, 1, tz_datetime_api->DeltaType);
        if (made != nullptr) {
            // If another caller stored the same key first, found becomes that object and made is
            // dropped. found holds its own reference, so releasing made is right either way.
            TalDict_SetDefaultRef(state->timedelta_cache, key, made, &found);
            Tal_DECREF(made);
        }
    }
    Tal_DECREF(key);
    return found;
}

// Accepts fields that are null, so it also cleans up a type that was only partly filled, as
// tz_build_zone_rule does on failure.
void tz_local_type_clear(TzLocalType *t) {
    Tal_CLEAR(t->utcoff);
    Tal_CLEAR(t->dstoff);
    Tal_CLEAR(t->tzname);
    t->utcoff_seconds = 0;
}

/* ---- calendar helpers ---------------------------------------------------------- */

namespace {

// Indexed by month from 1, with entry 0 as filler. Both tables describe a common year, so their
// users add the leap day themselves.
const int kDaysBeforeMonth[] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
const int kDaysInMonth[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool tz_is_leap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

/* Days from 1970-01-01 to January 1 of year. */
int64_t tz_days_to_year(int year) {
    int64_t y = year - 1;
    // Whole days in the years before, plus 1 for January 1, minus the ordinal of the epoch. For
    // 1971 that is 719527 + 1 - 719163 = 365.
    return 365 * y + y / 4 - y / 100 + y / 400 + 1 - 719163;
}

// The fields carry their sign and may reach beyond one day, so the result can move a change into
// an earlier or later day. A rule time of -1:30 gives -5400.
int64_t tz_rule_time(const TzTransitionRule *rule) {
    return (int64_t)rule->hour * 3600 + rule->minute * 60 + rule->second;
}

int64_t tz_doy_to_timestamp(const TzTransitionRule *rule, int year) {
    int64_t days = tz_days_to_year(year);
    if (rule->doy.julian) {
        days += rule->doy.day - 1;
        // The J form does not count February 29, so J60 is March 1 in each year. In a leap year
        // the days from 60 on therefore need one more. The plain form starts at 0 and does count
        // the leap day.
        if (tz_is_leap(year) && rule->doy.day >= 60) {
            days += 1;
        }
    } else {
        days += rule->doy.day;
    }
    return days * 86400 + tz_rule_time(rule);
}

int64_t tz_month_to_timestamp(const TzTransitionRule *rule, int year) {
    int month = rule->month.month;
    bool leap = tz_is_leap(year);
    int64_t first = tz_days_to_year(year) + kDaysBeforeMonth[month] + (month > 2 && leap ? 1 : 0);
    /* 0001-01-01 (ordinal 1) is a Monday, so ordinal % 7 is the weekday
       counted from Sunday; first + 719163 is the ordinal. */
    int w1 = (int)((first + 719163) % 7);
    // The remainder of a negative number is negative in C++, hence the second + 7 and % 7. For
    // M3.2.0 in 2024, March 1 is a Friday, w1 is 5, and the sum is 1 + 2 + 7 = 10, so March 10.
    int day = 1 + ((rule->month.weekday - w1) % 7 + 7) % 7 + 7 * (rule->month.week - 1);
    int month_days = kDaysInMonth[month] + (month == 2 && leap ? 1 : 0);
    // Week 5 means the last such weekday of the month. The sum is at most 35 and a month has at
    // least 28 days, so one step back is enough; weeks 1 to 4 cannot pass the end.
    if (day > month_days) {
        day -= 7;
    }
    return (first + day - 1) * 86400 + tz_rule_time(rule);
}

/* ---- parsing ------------------------------------------------------------------ */

struct TzCursor {
    // Points into text that ends in a null character. That character belongs to no class the
    // parser accepts, so scanning stops there without a length check.
    const char *p;
};

/* ASCII classes, whatever the process locale says. */
bool tz_is_ascii_alpha(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }
bool tz_is_ascii_digit(char ch) { return ch >= '0' && ch <= '9'; }

/* Moves past ch when it is the next character. */
bool tz_accept(TzCursor *c, char ch) {
    if (*c->p != ch) {
        return false;
    }
    c->p++;
    return true;
}

/* Returns the abbreviation, or NULL: with an exception when making the str
   failed, without one on bad syntax. */
TalObject *tz_parse_abbreviation(TzCursor *c) {
    const char *start;
    size_t len;
    if (tz_accept(c, '<')) {
        start = c->p;
        // Inside the brackets digits and signs are allowed, as in <-03>3. Without brackets only
        // letters are, because a digit or sign starts the offset that follows.
        while (tz_is_ascii_alpha(*c->p) || tz_is_ascii_digit(*c->p) || *c->p == '+' || *c->p == '-') {
            c->p++;
        }
        len = (size_t)(c->p - start);
        if (!tz_accept(c, '>')) {
            return nullptr;
        }
    } else {
        start = c->p;
        while (tz_is_ascii_alpha(*c->p)) {
            c->p++;
        }
        len = (size_t)(c->p - start);
        if (len == 0) {
            return nullptr;
        }
    }
    return TalUnicode_FromStringAndSize(start, (Tal_ssize_t)len);
}

// Reads at most max digits and leaves further ones for the next step. On failure the cursor may
// already have moved, so callers must give up and not try another form.
bool tz_parse_digits(TzCursor *c, int min, int max, int *value) {
    int n = 0, v = 0;
    while (n < max && tz_is_ascii_digit(*c->p)) {
        v = v * 10 + (*c->p - '0');
        c->p++;
        n++;
    }
    if (n < min) {
        return false;
    }
    *value = v;
    return true;
}

/* A time [+-]h[hh][:mm[:ss]]: the sign applies to all three parts; only the
   hours are range-checked (by the caller). */
struct TzClock {
    // Kept apart from the hours because a value such as -0:30 would otherwise lose its minus.
    int sign;
    int hours;
    int minutes;
    int seconds;
};

bool tz_parse_clock(TzCursor *c, TzClock *clock) {
    clock->sign = 1;
    clock->minutes = clock->seconds = 0;
    if (*c->p == '+' || *c->p == '-') {
        clock->sign = *c->p == '-' ? -1 : 1;
        c->p++;
    }
    if (!tz_parse_digits(c, 1, 3, &clock->hours)) {
        return false;
    }
    if (tz_accept(c, ':')) {
        if (!tz_parse_digits(c, 2, 2, &clock->minutes)) {
            return false;
        }
        if (tz_accept(c, ':') && !tz_parse_digits(c, 2, 2, &clock->seconds)) {
            return false;
        }
    }
    return true;
}

/* A UTC offset in seconds, east of Greenwich positive (TZ strings count west). */
bool tz_parse_utc_offset(TzCursor *c, long *offset) {
    TzClock clock;
    // The sign is turned round below: EST5 gives -18000, and an offset written as -5:30 gives
    // 19800.
    if (!tz_parse_clock(c, &clock) || clock.hours > 24) {
        return false;
    }
    *offset = -clock.sign * ((long)clock.hours * 3600 + clock.minutes * 60 + clock.seconds);
    return true;
}

/* One transition rule after its ","; NULL on failure, with a ValueError for
   a value out of range, a MemoryError, or no exception for bad syntax. */
TzTransitionRule *tz_parse_transition_rule(TzCursor *c) {
    TzTransitionRule rule;
    memset(&rule, 0, sizeof rule);
    if (tz_accept(c, 'M')) {
        int month, week, weekday;
        if (!(tz_parse_digits(c, 1, 2, &month) && tz_accept(c, '.') && tz_parse_digits(c, 1, 1, &week) &&
              tz_accept(c, '.') && tz_parse_digits(c, 1, 1, &weekday))) {
            return nullptr;
        }
        const char *range_error = nullptr;
        if (month < 1 || month > 12) {
            range_error = "Month must be in [1, 12]";
        } else if (week < 1 || week > 5) {
            range_error = "Week must be in [1, 5]";
        } else if (weekday > 6) {
            range_error = "Day must be in [0, 6]";
        }
        if (range_error != nullptr) {
            TalErr_SetString(TalExc_ValueError, range_error);
            return nullptr;
        }
        // The function stored must match the group of fields filled in, month here and doy in the
        // other branch, since the lookups call it without checking the kind of rule.
        rule.year_to_timestamp = tz_month_to_timestamp;
        rule.month.month = (uint8_t)month;
        rule.month.week = (uint8_t)week;
        rule.month.weekday = (uint8_t)weekday;
    } else {
        bool julian = tz_accept(c, 'J');
        int day;
        if (!tz_parse_digits(c, 1, 3, &day)) {
            return nullptr;
        }
        // J days count from 1 and plain days from 0, so only the lower limit differs.
        int min_day = julian ? 1 : 0;
        if (day < min_day || day > 365) {
            TalErr_Format(TalExc_ValueError, "day must be in [%d, 365], not: %d", min_day, day);
            return nullptr;
        }
        rule.year_to_timestamp = tz_doy_to_timestamp;
        rule.doy.julian = julian ? 1 : 0;
        rule.doy.day = (uint16_t)day;
    }
    // Without a "/" part the change happens at 02:00:00 local time.
    TzClock clock = {1, 2, 0, 0};
    if (tz_accept(c, '/')) {
        if (!tz_parse_clock(c, &clock)) {
            return nullptr;
        }
        if (clock.hours > 167) {
            TalErr_SetString(TalExc_ValueError, "Hour must be in [0, 167]");
            return nullptr;
        }
    }
    // Each part takes the sign, so the three can simply be added later. Hours reach 167 either way
    // and need 16 bits; minutes and seconds have two digits and fit in 8.
    rule.hour = (int16_t)(clock.sign * clock.hours);
    rule.minute = (int8_t)(clock.sign * clock.minutes);
    rule.second = (int8_t)(clock.sign * clock.seconds);
    // The rule is built on the stack and copied once it is complete, so the error returns above
    // have nothing to free. The caller owns the result and releases it with TalMem_Free.
    TzTransitionRule *result = (TzTransitionRule *)TalMem_Calloc(1, sizeof(TzTransitionRule));
    if (result == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    *result = rule;
    return result;
}

}  // namespace

int tz_build_zone_rule(TzModuleState *state, TalObject *std_abbr, TalObject *dst_abbr, long std_offset,
                       long dst_offset, TzTransitionRule *start, TzTransitionRule *end, TzZoneRule *rule) {
    // Overwrites the rule without releasing it, so it must not own anything on entry. start and
    // end pass to the rule only when the function succeeds with a DST part; otherwise they stay
    // with the caller.
    memset(rule, 0, sizeof *rule);
    rule->std.utcoff = tz_cached_timedelta(state, std_offset);
    // The second object is made only if the first one was, so testing dstoff alone catches a
    // failure of either.
    rule->std.dstoff = rule->std.utcoff == nullptr ? nullptr : tz_cached_timedelta(state, 0);
    rule->std.tzname = Tal_NewRef(std_abbr);
    rule->std.utcoff_seconds = std_offset;
    if (rule->std.dstoff == nullptr) {
        tz_local_type_clear(&rule->std);
        return -1;
    }
    if (dst_abbr == nullptr) {
        rule->std_only = 1;
        return 0;
    }
    rule->dst.utcoff = tz_cached_timedelta(state, dst_offset);
    rule->dst.dstoff = rule->dst.utcoff == nullptr ? nullptr : tz_cached_timedelta(state, dst_offset - std_offset);
    rule->dst.tzname = Tal_NewRef(dst_abbr);
    rule->dst.utcoff_seconds = dst_offset;
    if (rule->dst.dstoff == nullptr) {
        tz_local_type_clear(&rule->std);
        tz_local_type_clear(&rule->dst);
        return -1;
    }
    // Can be negative, when the second offset is the lower one. Both lookups handle that case
    // separately.
    rule->dst_diff = (int32_t)(dst_offset - std_offset);
    rule->start = start;
    rule->end = end;
    return 0;
}

void tz_zone_rule_clear(TzZoneRule *rule) {
    tz_local_type_clear(&rule->std);
    // A rule with standard time alone has nothing in its dst part to release.
    if (!rule->std_only) {
        tz_local_type_clear(&rule->dst);
    }
    TalMem_Free(rule->start);
    TalMem_Free(rule->end);
    rule->start = rule->end = nullptr;
}

// Reads the name and offset of standard time, then optionally a second name, its offset and
// exactly two change rules. All paths leave through done, and rc stays -1 until tz_build_zone_rule
// has succeeded.
int tz_parse_and_build_rule(TzModuleState *state, TalObject *tz_bytes, TzZoneRule *rule) {
    const char *text = TalBytes_AsString(tz_bytes);
    if (text == nullptr) {
        return -1;
    }
    TzCursor c = {text};
    TalObject *std_abbr = nullptr, *dst_abbr = nullptr;
    TzTransitionRule *start = nullptr, *end = nullptr;
    long std_offset = 0, dst_offset = 0;
    int rc = -1;

    std_abbr = tz_parse_abbreviation(&c);
    if (std_abbr == nullptr) {
        if (!TalErr_Occurred()) {
            TalErr_Format(TalExc_ValueError, "Invalid STD format in %R", tz_bytes);
        }
        goto done;
    }
    if (!tz_parse_utc_offset(&c, &std_offset)) {
        TalErr_Format(TalExc_ValueError, "Invalid STD offset in %R", tz_bytes);
        goto done;
    }
    // A string such as UTC0 ends here and gives a zone without yearly changes.
    if (*c.p == '\0') {
        rc = tz_build_zone_rule(state, std_abbr, nullptr, std_offset, 0, nullptr, nullptr, rule);
        goto done;
    }
    dst_abbr = tz_parse_abbreviation(&c);
    if (dst_abbr == nullptr) {
        if (!TalErr_Occurred()) {
            TalErr_Format(TalExc_ValueError, "Invalid DST format in %R", tz_bytes);
        }
        goto done;
    }
    if (*c.p == ',') {
        // When the second offset is left out, it is one hour ahead: EST5EDT, gives -18000 + 3600 =
        // -14400.
        dst_offset = std_offset + 3600;
    } else if (!tz_parse_utc_offset(&c, &dst_offset)) {
        TalErr_Format(TalExc_ValueError, "Invalid DST offset in %R", tz_bytes);
        goto done;
    }
    for (TzTransitionRule **slot : {&start, &end}) {
        if (*c.p != ',') {
            TalErr_Format(TalExc_ValueError, "Missing transition rules in TZ string: %R", tz_bytes);
            goto done;
        }
        c.p++;
        *slot = tz_parse_transition_rule(&c);
        if (*slot == nullptr) {
            /* A range error is replaced by the general one; running out of
               memory is not a malformed rule. */
            if (TalErr_Occurred() && !TalErr_ExceptionMatches(TalExc_ValueError)) {
                goto done;
            }
            TalErr_Clear();
            TalErr_Format(TalExc_ValueError, "Malformed transition rule in TZ string: %R", tz_bytes);
            goto done;
        }
    }
    if (*c.p != '\0') {
        TalErr_Format(TalExc_ValueError, "Extraneous characters at end of TZ string: %R", tz_bytes);
        goto done;
    }
    rc = tz_build_zone_rule(state, std_abbr, dst_abbr, std_offset, dst_offset, start, end, rule);
    if (rc == 0) {
        start = end = nullptr; /* owned by the rule now */
    }
done:
    Tal_XDECREF(std_abbr);
    Tal_XDECREF(dst_abbr);
    // Frees rules that were parsed before a later step failed. After success both pointers are
    // null and this does nothing.
    TalMem_Free(start);
    TalMem_Free(end);
    return rc;
}

TzLocalType *tz_rule_local_lookup(TzZoneRule *rule, int64_t ts, int year, int fold) {
    if (rule->std_only) {
        return &rule->std;
    }
    int64_t start = rule->start->year_to_timestamp(rule->start, year);
    int64_t end = rule->end->year_to_timestamp(rule->end, year);
    // With DST an hour ahead and a change back at 02:00, fold 1 moves the end to 01:00, so the
    // second 01:30 is standard time. With fold 0 a start at 02:00 moves to 03:00, so the skipped
    // 02:30 still counts as standard time. A negative difference swaps the two cases.
    if (fold == (rule->dst_diff >= 0 ? 1 : 0)) {
        end -= rule->dst_diff;
    } else {
        start += rule->dst_diff;
    }
    // When the start falls later in the year than the end, as in the southern hemisphere, DST
    // covers both ends of the year and the test is turned round.
    bool is_dst = start < end ? (start <= ts && ts < end) : (ts >= start || ts < end);
    return is_dst ? &rule->dst : &rule->std;
}

TzLocalType *tz_rule_utc_lookup(TzZoneRule *rule, int64_t ts, int year, bool *folded) {
    *folded = false;
    if (rule->std_only) {
        return &rule->std;
    }
    // Each change is given on the clock in force just before it, so the start uses the standard
    // offset and the end the DST offset. For EST5EDT,M3.2.0,M11.1.0 in 2024 they fall at 07:00 UTC
    // on March 10 and 06:00 UTC on November 3.
    int64_t start = rule->start->year_to_timestamp(rule->start, year) - rule->std.utcoff_seconds;
    int64_t end = rule->end->year_to_timestamp(rule->end, year) - rule->dst.utcoff_seconds;
    bool is_dst = start < end ? (start <= ts && ts < end) : (ts >= start || ts < end);
    // Wall time repeats after the change that lowers the offset: the end for a positive
    // difference, the start for a negative one. The fold lasts as long as the difference, in the
    // example from 06:00 to 07:00 UTC.
    if (rule->dst_diff > 0) {
        *folded = end <= ts && ts < end + rule->dst_diff;
    } else if (rule->dst_diff < 0) {
        *folded = start <= ts && ts < start - rule->dst_diff;
    }
    return is_dst ? &rule->dst : &rule->std;
}
