/* The datetime type of the native datetime module (a date with a time of
   day, an optional tzinfo and the fold flag): construction (fields, pickle
   state, timestamps, the clock, ISO text, combine), local-time conversion
   with folds and gaps, astimezone, timestamps, comparison and hashing across
   offsets, and arithmetic. Built into libtalvo3.14 from runtime/src/stdlib. */
#include "stdlib/datetime_impl.h"

#include <cstring>
#include <ctime>

namespace {

// One day is how far local_to_utc and dt_datetime_from_timestamp look to either side of an instant
// to find the offset used before or after a clock change.
const long long kMaxFoldSeconds = 24 * 3600;

// Multi-byte values are stored high byte first, so memcmp on two data arrays orders them by time;
// datetime_richcompare depends on this layout and datetime_reduce writes it out. Year 2024
// (0x07E8) becomes 7, 232, and 999999 microseconds (0x0F423F) become 15, 66, 63. No range check
// happens here, so values must be validated first, as datetime_alloc does.
void datetime_set_fields(TalObject *self, int y, int mo, int d, int h, int mi, int s, int us) {
    unsigned char *data = DT_DATETIME(self)->data;
    data[0] = (unsigned char)(y >> 8);
    data[1] = (unsigned char)(y & 0xff);
    data[2] = (unsigned char)mo;
    data[3] = (unsigned char)d;
    data[4] = (unsigned char)h;
    data[5] = (unsigned char)mi;
    data[6] = (unsigned char)s;
    data[7] = (unsigned char)(us >> 16);
    data[8] = (unsigned char)((us >> 8) & 0xff);
    data[9] = (unsigned char)(us & 0xff);
}

// The reference is borrowed from self; code that hands it out, such as the tzinfo getter, takes
// its own.
TalObject *dt_tz(TalObject *self) { return TalDateTime_DATE_GET_TZINFO(self); }

/* The wall clock of a datetime in dt_wall_seconds scale, and its fields. */
struct Fields {
    // Microseconds are kept beside the wall seconds and never enter them: fields_wall drops us,
    // and wall_to_fields gets it as a separate argument.
    int y, mo, d, h, mi, s, us;
};

Fields dt_fields(TalObject *self) {
    return {TalDateTime_GET_YEAR(self),
            TalDateTime_GET_MONTH(self),
            TalDateTime_GET_DAY(self),
            TalDateTime_DATE_GET_HOUR(self),
            TalDateTime_DATE_GET_MINUTE(self),
            TalDateTime_DATE_GET_SECOND(self),
            TalDateTime_DATE_GET_MICROSECOND(self)};
}

// Day ordinals start at 1, so 0001-01-01 00:00:00 gives 86400, not 0. The fields must already form
// a valid date.
long long fields_wall(const Fields &f) { return dt_wall_seconds(dt_ymd_to_ord(f.y, f.mo, f.d), f.h, f.mi, f.s); }

/* Fields from wall seconds; ValueError/OverflowError out of range. */
int wall_to_fields(long long wall, int us, Fields *f) {
    // Splits the seconds into a day ordinal and the seconds left in that day. For example, 90061
    // is ordinal 1 with rest 3661, which reads as 0001-01-01 01:01:01.
    long long rest;
    long long ordinal = dt_divmod(wall, 86400, &rest);
    // This test must come before the cast to int below, because a far-off wall value could give an
    // ordinal that does not fit. On failure *f is left untouched.
    if (ordinal < 1 || ordinal > DT_MAXORDINAL) {
        TalErr_SetString(TalExc_OverflowError, "date value out of range");
        return -1;
    }
    dt_ord_to_ymd((int)ordinal, &f->y, &f->mo, &f->d);
    f->h = (int)(rest / 3600);
    f->mi = (int)(rest / 60 % 60);
    f->s = (int)(rest % 60);
    // Stored as given with no carry into the seconds, so the caller must pass 0 to 999999.
    f->us = us;
    return 0;
}

// The common end of the construction paths for the exact type and for unpickling. It expects None,
// not null, for a naive datetime; dt_datetime_new does that mapping. Arguments are checked before
// allocation, so a rejected value leaves no half-built object to release.
TalObject *datetime_alloc(const Fields &f, TalObject *tzinfo, int fold, TalTypeObject *type) {
    if (dt_check_date_args(f.y, f.mo, f.d) < 0 || dt_check_time_args(f.h, f.mi, f.s, f.us, fold) < 0 ||
        dt_check_tzinfo(tzinfo) < 0) {
        return nullptr;
    }
    TalObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    TalDateTime_DateTime *dt = DT_DATETIME(self);
    // -1 marks the hash as not yet computed; datetime_hash fills it in on first use.
    dt->hashcode = -1;
    // hastzinfo and tzinfo must agree: the pointer is null when the flag is 0, and
    // datetime_dealloc, datetime_repr and datetime_reduce test the flag before they read it.
    dt->hastzinfo = tzinfo != Tal_None;
    dt->tzinfo = tzinfo != Tal_None ? Tal_NewRef(tzinfo) : nullptr;
    dt->fold = (unsigned char)fold;
    datetime_set_fields(self, f.y, f.mo, f.d, f.h, f.mi, f.s, f.us);
    return self;
}

// Used for results whose type may be a subclass, so that the subclass's own constructor runs
// instead of being bypassed.
TalObject *datetime_from_fields(const Fields &f, TalObject *tzinfo, int fold, TalTypeObject *type) {
    return dt_datetime_new_subclass(f.y, f.mo, f.d, f.h, f.mi, f.s, f.us, tzinfo, fold, type);
}

/* Local wall seconds for a UTC time in dt_wall_seconds scale. */
int local_wall(long long u, long long *wall) { return dt_local_wall(u - DT_EPOCH_SECONDS, wall); }

/* Solves local(u) == t for the UTC time u of a naive local wall time t,
   choosing by fold in a repeated hour and across a gap. */
int local_to_utc(long long t, int fold, long long *result) {
    long long lt, t1, t2, lu;
    if (local_wall(t, &lt) < 0) {
        return -1;
    }
    // First guess: read t as if it were UTC and take the local offset found there. It can be wrong
    // near a clock change, so u1 is converted back and compared with t.
    long long a = lt - t;
    long long u1 = t - a;
    if (local_wall(u1, &t1) < 0) {
        return -1;
    }
    long long b;
    // u1 is a true solution, but in a repeated hour there is a second one. The offset a day later
    // (fold 1) or a day earlier (fold 0) shows whether the clock changed on the side that fold
    // asks for.
    if (t1 == t) {
        long long u2 = u1 + (fold ? kMaxFoldSeconds : -kMaxFoldSeconds);
        if (local_wall(u2, &lu) < 0) {
            return -1;
        }
        b = lu - u2;
        // Same offset on that side, so u1 is the answer. Say the offset falls from 7200 to 3600 at
        // UTC instant T and t is T+5400: a is 3600 and u1 is T+1800. With fold 1 the later offset
        // is also 3600, and u1 is returned.
        if (a == b) {
            *result = u1;
            return 0;
        }
    } else {
        // u1 does not map back to t, so a clock change lies between the two readings; the offset
        // in force at u1 is tried instead.
        b = t1 - u1;
    }
    // Second candidate, from the other offset. In the repeated-hour example with fold 0, b is 7200
    // and u2 is T-1800, which also shows T+5400 and is the earlier pass.
    long long u2 = t - b;
    if (local_wall(u2, &t2) < 0) {
        return -1;
    }
    // u2 is tested first because, when both candidates map back to t, it was built from the offset
    // on the side chosen by fold. If neither does, t was skipped: with the offset rising from 3600
    // to 7200 at T and t at T+5400, the candidates are T-1800 and T+1800.
    if (t2 == t) {
        *result = u2;
    } else if (t1 == t) {
        *result = u1;
    } else {
        /* In a gap: fold 0 takes the later instant, fold 1 the earlier. */
        *result = fold ? (u1 < u2 ? u1 : u2) : (u1 > u2 ? u1 : u2);
    }
    return 0;
}

}  // namespace

// Builds the object directly even when type is a subclass, without calling that subclass's
// constructor. A null tzinfo means naive.
TalObject *dt_datetime_new(int y, int m, int d, int h, int mi, int s, int us, TalObject *tzinfo, int fold,
                           TalTypeObject *type) {
    return datetime_alloc({y, m, d, h, mi, s, us}, tzinfo == nullptr ? Tal_None : tzinfo, fold, type);
}

TalObject *dt_datetime_new_subclass(int y, int m, int d, int h, int mi, int s, int us, TalObject *tzinfo, int fold,
                                    TalTypeObject *type) {
    if (tzinfo == nullptr) {
        tzinfo = Tal_None;
    }
    // The exact type takes the direct path; a subclass is called like any callable, so its
    // constructor sees ordinary arguments.
    if (type == &DtDateTime_Type) {
        return dt_datetime_new(y, m, d, h, mi, s, us, tzinfo, fold, type);
    }
    TalObject *args = Tal_BuildValue("(iiiiiiiO)", y, m, d, h, mi, s, us, tzinfo);
    // fold is passed only when set, so a subclass constructor that does not accept a fold keyword
    // still works for fold 0.
    TalObject *kwargs = fold ? Tal_BuildValue("{s:i}", "fold", fold) : nullptr;
    TalObject *result = nullptr;
    // A null kwargs is an error only if fold was set; with fold 0 it just means no keywords.
    if (args != nullptr && (kwargs != nullptr || !fold)) {
        result = TalObject_Call((TalObject *)type, args, kwargs);
    }
    Tal_XDECREF(args);
    Tal_XDECREF(kwargs);
    return result;
}

/* A datetime from a POSIX timestamp: local time (with fold) for a None
   tzinfo, else UTC passed through tzinfo.fromutc; utc makes a naive UTC
   datetime. */
TalObject *dt_datetime_from_timestamp(TalTypeObject *type, TalObject *timestamp, TalObject *tzinfo, bool utc) {
    // Here tzinfo must be None, not null, for local time or naive UTC, since the branches below
    // compare it with Tal_None.
    if (dt_check_tzinfo(tzinfo) < 0) {
        return nullptr;
    }
    time_t seconds;
    long us;
    // Rounds to whole microseconds, with ties going to the even one; us then goes unchanged into
    // the microsecond field.
    if (_TalTime_ObjectToTimeval(timestamp, &seconds, &us, _TalTime_ROUND_HALF_EVEN) < 0) {
        return nullptr;
    }
    long long u = (long long)seconds + DT_EPOCH_SECONDS;
    Fields f;
    int fold = 0;
    if (utc || tzinfo != Tal_None) {
        // Tested before wall_to_fields so that an out-of-range timestamp gives ValueError here
        // instead of the OverflowError raised there.
        if (u < 86400 || u / 86400 > DT_MAXORDINAL) {
            TalErr_SetString(TalExc_ValueError, "year is out of range");
            return nullptr;
        }
        if (wall_to_fields(u, (int)us, &f) < 0) {
            return nullptr;
        }
    } else {
        long long wall, probe;
        if (local_wall(u, &wall) < 0 || wall_to_fields(wall, (int)us, &f) < 0) {
            return nullptr;
        }
        /* A fold: the same wall time was also shown up to a day earlier. */
        if (local_wall(u - kMaxFoldSeconds, &probe) == 0) {
            // The change of local offset over the last day; negative means the clock was set back.
            // If the offset fell from 7200 to 3600 at T and u is T+1800, transition is -3600, and
            // u-3600 shows the same wall time, so this is the second pass and fold is 1.
            long long transition = wall - probe - kMaxFoldSeconds;
            if (transition < 0 && local_wall(u + transition, &probe) == 0 && probe == wall) {
                fold = 1;
            }
        }
        // The probes may fail near the ends of the supported range. That only means no fold was
        // found, so an exception they left must not escape beside a valid result.
        TalErr_Clear();
    }
    // With a tzinfo the fields are still UTC at this point, although the object already carries
    // that tzinfo; fromutc takes exactly such a value and shifts it to local time.
    TalObject *result = datetime_from_fields(f, tzinfo, fold, type);
    if (result != nullptr && tzinfo != Tal_None) {
        // The call runs while result still holds the intermediate object, which is then released.
        // If fromutc fails, result becomes null and the error passes to the caller.
        Tal_SETREF(result, TalObject_CallMethod(tzinfo, "fromutc", "O", result));
    }
    return result;
}

// Serves both as the Python method and as the internal helper, where the unused second argument is
// null. Internal calls go straight to the tzinfo, so an utcoffset override in a datetime subclass
// does not affect them. The result is a new reference, None when there is no offset.
TalObject *dt_datetime_utcoffset(TalObject *self, TalObject *) { return dt_call_utcoffset(dt_tz(self), self); }

namespace {

/* ---- construction ------------------------------------------------------------- */

void datetime_dealloc(TalObject *self) {
    // Mirrors datetime_alloc, which takes a reference only when it sets the flag.
    if (DT_DATETIME(self)->hastzinfo) {
        Tal_XDECREF(DT_DATETIME(self)->tzinfo);
    }
    Tal_TYPE(self)->tp_free(self);
}

TalObject *datetime_tp_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    Tal_ssize_t nargs = TalTuple_Size(args);
    // One or two positional arguments can only be pickle state, since a normal call needs year,
    // month and day. If the state test below fails, control falls through to the argument parser,
    // which reports the missing arguments.
    if ((nargs == 1 || nargs == 2) && (kwargs == nullptr || TalDict_Size(kwargs) == 0)) {
        TalObject *state = TalTuple_GetItem(args, 0);
        // The length is tested before byte 2 is read. The top bit of the month byte holds fold and
        // is masked off: 0x8B means month 11 with fold 1.
        if (TalBytes_Check(state) && TalBytes_Size(state) == _TalDateTime_DATETIME_DATASIZE &&
            (TalBytes_AsString(state)[2] & 0x7f) <= 12) {
            const unsigned char *p = (const unsigned char *)TalBytes_AsString(state);
            TalObject *tzinfo = nargs == 2 ? TalTuple_GetItem(args, 1) : Tal_None;
            Fields f = {
                (p[0] << 8) | p[1], p[2] & 0x7f, p[3], p[4], p[5], p[6], (p[7] << 16) | (p[8] << 8) | p[9]};
            // Unpickled fields go through the same range and tzinfo checks as any others.
            return datetime_alloc(f, tzinfo, p[2] >> 7, type);
        }
    }
    static char *keywords[] = {(char *)"year",   (char *)"month",  (char *)"day",         (char *)"hour",
                               (char *)"minute", (char *)"second", (char *)"microsecond", (char *)"tzinfo",
                               (char *)"fold",   nullptr};
    Fields f = {0, 0, 0, 0, 0, 0, 0};
    int fold = 0;
    TalObject *tzinfo = Tal_None;
    // The $ makes fold keyword-only, while the eight arguments before it may also be positional.
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "iii|iiiiO$i:datetime", keywords, &f.y, &f.mo, &f.d, &f.h,
                                      &f.mi, &f.s, &f.us, &tzinfo, &fold)) {
        return nullptr;
    }
    return datetime_alloc(f, tzinfo, fold, type);
}

TalObject *datetime_now(TalObject *cls, TalObject *args, TalObject *kwargs) {
    static char *keywords[] = {(char *)"tz", nullptr};
    TalObject *tz = Tal_None;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|O:now", keywords, &tz)) {
        return nullptr;
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The nanoseconds are cut to whole microseconds before the sum. For present-day times a double
    // is spaced about 0.24 microseconds apart, so the rounding in dt_datetime_from_timestamp gets
    // the same microsecond back.
    TalObject *stamp = Tal_BuildValue("d", (double)ts.tv_sec + (double)(ts.tv_nsec / 1000) * 1e-6);
    if (stamp == nullptr) {
        return nullptr;
    }
    TalObject *result = dt_datetime_from_timestamp((TalTypeObject *)cls, stamp, tz, false);
    Tal_DECREF(stamp);
    return result;
}

TalObject *datetime_utcnow(TalObject *cls, TalObject *) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    TalObject *stamp = Tal_BuildValue("d", (double)ts.tv_sec + (double)(ts.tv_nsec / 1000) * 1e-6);
    if (stamp == nullptr) {
        return nullptr;
    }
    // The utc flag keeps the UTC fields and skips both the local conversion and fromutc, so the
    // result carries no tzinfo.
    TalObject *result = dt_datetime_from_timestamp((TalTypeObject *)cls, stamp, Tal_None, true);
    Tal_DECREF(stamp);
    return result;
}

TalObject *datetime_fromtimestamp(TalObject *cls, TalObject *args, TalObject *kwargs) {
    static char *keywords[] = {(char *)"timestamp", (char *)"tz", nullptr};
    TalObject *timestamp;
    TalObject *tz = Tal_None;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O|O:fromtimestamp", keywords, &timestamp, &tz)) {
        return nullptr;
    }
    // With tz left at None this gives naive local time, including the fold of a repeated hour.
    return dt_datetime_from_timestamp((TalTypeObject *)cls, timestamp, tz, false);
}

TalObject *datetime_utcfromtimestamp(TalObject *cls, TalObject *timestamp) {
    return dt_datetime_from_timestamp((TalTypeObject *)cls, timestamp, Tal_None, true);
}

TalObject *datetime_combine(TalObject *cls, TalObject *args, TalObject *kwargs) {
    static char *keywords[] = {(char *)"date", (char *)"time", (char *)"tzinfo", nullptr};
    TalObject *date, *time, *tzinfo = nullptr;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O!O!|O:combine", keywords, &DtDate_Type, &date, &DtTime_Type,
                                      &time, &tzinfo)) {
        return nullptr;
    }
    // Null means the argument was left out, so the time's own tzinfo is used. An explicit None is
    // kept and makes the result naive.
    if (tzinfo == nullptr) {
        tzinfo = TalDateTime_TIME_GET_TZINFO(time);
    }
    // date may itself be a datetime, a subtype of date; its time of day and tzinfo are then
    // ignored. The fold comes from time.
    return dt_datetime_new_subclass(
        TalDateTime_GET_YEAR(date), TalDateTime_GET_MONTH(date), TalDateTime_GET_DAY(date),
        TalDateTime_TIME_GET_HOUR(time), TalDateTime_TIME_GET_MINUTE(time), TalDateTime_TIME_GET_SECOND(time),
        TalDateTime_TIME_GET_MICROSECOND(time), tzinfo, TalDateTime_TIME_GET_FOLD(time), (TalTypeObject *)cls);
}

TalObject *datetime_fromisoformat(TalObject *cls, TalObject *text) {
    if (!TalUnicode_Check(text)) {
        TalErr_SetString(TalExc_TypeError, "fromisoformat: argument must be str");
        return nullptr;
    }
    Tal_ssize_t len;
    const char *s = TalUnicode_AsUTF8AndSize(text, &len);
    if (s == nullptr) {
        return nullptr;
    }
    Fields f = {0, 0, 0, 0, 0, 0, 0};
    // used is the number of characters the date took, and a value of 0 or less means it did not
    // parse.
    int used = dt_parse_isodate(s, len, &f.y, &f.mo, &f.d);
    bool has_tz = false;
    long long tz_seconds = 0;
    int tz_us = 0;
    bool ok = used > 0;
    // A bare date is accepted and leaves the time fields at zero, which is midnight. A separator
    // with nothing after it is rejected.
    if (ok && used < len) {
        /* One separator character (ASCII), then the time. */
        ok = (unsigned char)s[used] < 0x80 && used + 1 < len &&
             dt_parse_isotime(s + used + 1, len - used - 1, &f.h, &f.mi, &f.s, &f.us, &has_tz, &tz_seconds,
                              &tz_us) == 0;
    }
    if (!ok) {
        TalErr_Format(TalExc_ValueError, "Invalid isoformat string: %R", text);
        return nullptr;
    }
    /* 24:00 is midnight of the next day. */
    bool next_day = false;
    if (f.h == 24) {
        if (f.mi != 0 || f.s != 0 || f.us != 0) {
            TalErr_SetString(TalExc_ValueError, "minute, second, and microsecond must be 0 when hour is 24");
            return nullptr;
        }
        f.h = 0;
        next_day = true;
    }
    // The date must be valid before fields_wall turns it into an ordinal.
    if (dt_check_date_args(f.y, f.mo, f.d) < 0) {
        return nullptr;
    }
    // Adding a day in wall seconds carries across month and year ends: 2024-12-31T24:00 becomes
    // 2025-01-01 00:00. 9999-12-31T24:00 has no next day and raises OverflowError.
    if (next_day && wall_to_fields(fields_wall(f) + 86400, 0, &f) < 0) {
        return nullptr;
    }
    TalObject *tzinfo = dt_iso_tzinfo(has_tz, tz_seconds, tz_us);
    if (tzinfo == nullptr) {
        return nullptr;
    }
    // ISO text has no place for a fold, so it is 0. The new object holds its own reference to
    // tzinfo, and the local one is released afterwards.
    TalObject *result = datetime_from_fields(f, tzinfo, 0, (TalTypeObject *)cls);
    Tal_DECREF(tzinfo);
    return result;
}

/* ---- accessors ---------------------------------------------------------------- */

TalObject *datetime_get_hour(TalObject *self, void *) { return TalLong_FromLong(TalDateTime_DATE_GET_HOUR(self)); }
TalObject *datetime_get_minute(TalObject *self, void *) {
    return TalLong_FromLong(TalDateTime_DATE_GET_MINUTE(self));
}
TalObject *datetime_get_second(TalObject *self, void *) {
    return TalLong_FromLong(TalDateTime_DATE_GET_SECOND(self));
}
TalObject *datetime_get_microsecond(TalObject *self, void *) {
    return TalLong_FromLong(TalDateTime_DATE_GET_MICROSECOND(self));
}
TalObject *datetime_get_tzinfo(TalObject *self, void *) { return Tal_NewRef(dt_tz(self)); }
TalObject *datetime_get_fold(TalObject *self, void *) { return TalLong_FromLong(TalDateTime_DATE_GET_FOLD(self)); }

TalObject *datetime_dst(TalObject *self, TalObject *) { return dt_call_dst(dt_tz(self), self); }
TalObject *datetime_tzname(TalObject *self, TalObject *) { return dt_call_tzname(dt_tz(self), self); }

// The result is a plain date even when self is an instance of a subclass.
TalObject *datetime_getdate(TalObject *self, TalObject *) {
    return dt_date_new(TalDateTime_GET_YEAR(self), TalDateTime_GET_MONTH(self), TalDateTime_GET_DAY(self),
                       &DtDate_Type);
}

// Drops the tzinfo but keeps fold, so combining the result with the date again restores the same
// pass of a repeated hour.
TalObject *datetime_gettime(TalObject *self, TalObject *) {
    Fields f = dt_fields(self);
    return dt_time_new(f.h, f.mi, f.s, f.us, Tal_None, TalDateTime_DATE_GET_FOLD(self), &DtTime_Type);
}

TalObject *datetime_gettimetz(TalObject *self, TalObject *) {
    Fields f = dt_fields(self);
    return dt_time_new(f.h, f.mi, f.s, f.us, dt_tz(self), TalDateTime_DATE_GET_FOLD(self), &DtTime_Type);
}

TalObject *datetime_replace(TalObject *self, TalObject *args, TalObject *kwargs) {
    static char *keywords[] = {(char *)"year",   (char *)"month",  (char *)"day",         (char *)"hour",
                               (char *)"minute", (char *)"second", (char *)"microsecond", (char *)"tzinfo",
                               (char *)"fold",   nullptr};
    // The current values serve as defaults and the parser overwrites just the arguments given.
    // tzinfo=None is therefore an explicit request to drop the zone, while leaving it out keeps
    // it.
    Fields f = dt_fields(self);
    int fold = TalDateTime_DATE_GET_FOLD(self);
    TalObject *tzinfo = dt_tz(self);
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|iiiiiiiO$i:replace", keywords, &f.y, &f.mo, &f.d, &f.h,
                                      &f.mi, &f.s, &f.us, &tzinfo, &fold)) {
        return nullptr;
    }
    // Rebuilding through the constructor path checks the new combination, so moving 31 January to
    // month 2 without changing the day fails.
    return datetime_from_fields(f, tzinfo, fold, Tal_TYPE(self));
}

/* The same datetime with the other fold value (for offset checks). */
TalObject *datetime_flip_fold(TalObject *self) {
    // The exact type is used because the copy serves only to ask for an offset; no subclass
    // constructor needs to run.
    Fields f = dt_fields(self);
    return dt_datetime_new(f.y, f.mo, f.d, f.h, f.mi, f.s, f.us, dt_tz(self), !TalDateTime_DATE_GET_FOLD(self),
                           &DtDateTime_Type);
}

/* Microseconds of the wall clock since 0001-01-01. */
dt_i128 datetime_wall_us(TalObject *self) {
    return (dt_i128)fields_wall(dt_fields(self)) * DT_US_PER_SECOND + TalDateTime_DATE_GET_MICROSECOND(self);
}

/* Seconds since the epoch of a naive datetime read as local time. */
int datetime_local_epoch(TalObject *self, long long *seconds) {
    long long u;
    // local_to_utc works on the wall-seconds scale, so the epoch is subtracted from its result
    // afterwards.
    if (local_to_utc(fields_wall(dt_fields(self)), TalDateTime_DATE_GET_FOLD(self), &u) < 0) {
        return -1;
    }
    *seconds = u - DT_EPOCH_SECONDS;
    return 0;
}

TalObject *datetime_timestamp(TalObject *self, TalObject *) {
    TalObject *offset = dt_datetime_utcoffset(self, nullptr);
    if (offset == nullptr) {
        return nullptr;
    }
    // An aware value is computed in whole microseconds and turned into a float once, by
    // total_seconds. If the offset is None, even with a tzinfo set, the value is read as system
    // local time below.
    if (offset != Tal_None) {
        dt_i128 us = datetime_wall_us(self) - dt_delta_us(offset) - (dt_i128)DT_EPOCH_SECONDS * DT_US_PER_SECOND;
        Tal_DECREF(offset);
        TalObject *delta = dt_delta_from_us(us, &DtDelta_Type);
        if (delta == nullptr) {
            return nullptr;
        }
        TalObject *result = TalObject_CallMethod(delta, "total_seconds", nullptr);
        Tal_DECREF(delta);
        return result;
    }
    Tal_DECREF(offset);
    long long seconds;
    if (datetime_local_epoch(self, &seconds) < 0) {
        return nullptr;
    }
    return TalFloat_FromDouble((double)seconds + TalDateTime_DATE_GET_MICROSECOND(self) / 1e6);
}

TalObject *datetime_timetuple(TalObject *self, TalObject *) {
    // -1 means that it is unknown whether DST applies. It stays so for a naive datetime and when
    // dst() returns None; otherwise the flag is 0 for a zero delta and 1 for a non-zero one.
    int dstflag = -1;
    if (DT_DATETIME(self)->hastzinfo) {
        TalObject *dst = datetime_dst(self, nullptr);
        if (dst == nullptr) {
            return nullptr;
        }
        if (dst != Tal_None) {
            dstflag = dt_delta_us(dst) != 0;
        }
        Tal_DECREF(dst);
    }
    Fields f = dt_fields(self);
    return dt_build_struct_time(f.y, f.mo, f.d, f.h, f.mi, f.s, dstflag);
}

TalObject *datetime_utctimetuple(TalObject *self, TalObject *) {
    TalObject *offset = dt_datetime_utcoffset(self, nullptr);
    if (offset == nullptr) {
        return nullptr;
    }
    Fields f = dt_fields(self);
    // Without an offset the fields are taken to be UTC already and pass through unchanged, unlike
    // in timestamp(), which reads them as local time.
    if (offset != Tal_None) {
        dt_i128 us = datetime_wall_us(self) - dt_delta_us(offset);
        long long wall = (long long)(us / DT_US_PER_SECOND);
        // The time tuple has no microseconds, so f.us is handed through just to fill the argument.
        if (wall_to_fields(wall, f.us, &f) < 0) {
            Tal_DECREF(offset);
            return nullptr;
        }
    }
    Tal_DECREF(offset);
    return dt_build_struct_time(f.y, f.mo, f.d, f.h, f.mi, f.s, 0);
}

TalObject *datetime_isoformat(TalObject *self, TalObject *args, TalObject *kwargs) {
    static char *keywords[] = {(char *)"sep", (char *)"timespec", nullptr};
    int sep = 'T';
    const char *timespec = nullptr;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|Cs:isoformat", keywords, &sep, &timespec)) {
        return nullptr;
    }
    Fields f = dt_fields(self);
    char date[32];
    snprintf(date, sizeof date, "%04d-%02d-%02d", f.y, f.mo, f.d);
    std::string clock;
    bool bad = false;
    // An unknown timespec is reported through bad, not as an exception, so the error is raised
    // here before the offset is asked for.
    dt_isoformat_time(clock, f.h, f.mi, f.s, f.us, timespec, &bad);
    if (bad) {
        TalErr_SetString(TalExc_ValueError, "Unknown timespec value");
        return nullptr;
    }
    TalObject *offset = dt_datetime_utcoffset(self, nullptr);
    if (offset == nullptr) {
        return nullptr;
    }
    if (offset != Tal_None) {
        clock += dt_offset_text(offset, ":");
    }
    Tal_DECREF(offset);
    return TalUnicode_FromFormat("%s%c%s", date, sep, clock.c_str());
}

// Called by name, so an isoformat override in a subclass also changes str().
TalObject *datetime_str(TalObject *self) { return TalObject_CallMethod(self, "isoformat", "(s)", " "); }

TalObject *datetime_repr(TalObject *self) {
    Fields f = dt_fields(self);
    char fields[96];
    // Trailing zero fields are left out, but hour and minute stay. Microseconds are tested first
    // so that a zero second is still printed before them: 5 microseconds past 01:02 ends in 1, 2,
    // 0, 5.
    if (f.us != 0) {
        snprintf(fields, sizeof fields, "%d, %d, %d, %d, %d, %d, %d", f.y, f.mo, f.d, f.h, f.mi, f.s, f.us);
    } else if (f.s != 0) {
        snprintf(fields, sizeof fields, "%d, %d, %d, %d, %d, %d", f.y, f.mo, f.d, f.h, f.mi, f.s);
    } else {
        snprintf(fields, sizeof fields, "%d, %d, %d, %d, %d", f.y, f.mo, f.d, f.h, f.mi);
    }
    const char *fold = TalDateTime_DATE_GET_FOLD(self) ? ", fold=1" : "";
    if (DT_DATETIME(self)->hastzinfo) {
        return TalUnicode_FromFormat("%s(%s%s, tzinfo=%R)", Tal_TYPE(self)->tp_name, fields, fold,
                                     DT_DATETIME(self)->tzinfo);
    }
    return TalUnicode_FromFormat("%s(%s%s)", Tal_TYPE(self)->tp_name, fields, fold);
}

TalObject *datetime_strftime(TalObject *self, TalObject *args, TalObject *kwargs) {
    static char *keywords[] = {(char *)"format", nullptr};
    TalObject *format;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "U:strftime", keywords, &format)) {
        return nullptr;
    }
    return dt_strftime(self, format, nullptr, 2);
}

TalObject *datetime_astimezone(TalObject *self, TalObject *args, TalObject *kwargs) {
    static char *keywords[] = {(char *)"tz", nullptr};
    TalObject *tz = Tal_None;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|O:astimezone", keywords, &tz)) {
        return nullptr;
    }
    if (tz != Tal_None && !DT_IS_TZINFO(tz)) {
        TalErr_Format(TalExc_TypeError, "tzinfo argument must be None or of a tzinfo subclass, not type '%s'",
                      Tal_TYPE(tz)->tp_name);
        return nullptr;
    }
    // The flag test matters: a naive datetime with the default tz would otherwise match None
    // against None and be returned without a zone.
    if (DT_DATETIME(self)->hastzinfo && dt_tz(self) == tz) {
        return Tal_NewRef(self);
    }
    TalObject *offset = dt_datetime_utcoffset(self, nullptr);
    if (offset == nullptr) {
        return nullptr;
    }
    dt_i128 utc_us;
    // No offset means the wall time is read as system local time, with fold deciding in a repeated
    // hour. Both branches leave utc_us on the same scale, UTC wall microseconds.
    if (offset == Tal_None) {
        Tal_DECREF(offset);
        long long seconds;
        if (datetime_local_epoch(self, &seconds) < 0) {
            return nullptr;
        }
        utc_us = ((dt_i128)seconds + DT_EPOCH_SECONDS) * DT_US_PER_SECOND + TalDateTime_DATE_GET_MICROSECOND(self);
    } else {
        utc_us = datetime_wall_us(self) - dt_delta_us(offset);
        Tal_DECREF(offset);
    }
    long long utc_wall = (long long)(utc_us / DT_US_PER_SECOND);
    Fields f;
    if (wall_to_fields(utc_wall, (int)(utc_us % DT_US_PER_SECOND), &f) < 0) {
        return nullptr;
    }
    // Both branches give a new reference, so the single release below is right for either. The
    // local zone is looked up for this very instant, because its offset can vary over the year.
    TalObject *target = tz == Tal_None ? dt_local_timezone_at(utc_wall - DT_EPOCH_SECONDS) : Tal_NewRef(tz);
    if (target == nullptr) {
        return nullptr;
    }
    // fromutc expects UTC fields that already carry the target tzinfo, so the zone is attached
    // before the conversion.
    TalObject *utc = datetime_from_fields(f, target, 0, Tal_TYPE(self));
    TalObject *result = utc == nullptr ? nullptr : TalObject_CallMethod(target, "fromutc", "O", utc);
    Tal_XDECREF(utc);
    Tal_DECREF(target);
    return result;
}

TalObject *datetime_reduce(TalObject *self, TalObject *) {
    char state[_TalDateTime_DATETIME_DATASIZE];
    memcpy(state, DT_DATETIME(self)->data, sizeof state);
    if (TalDateTime_DATE_GET_FOLD(self)) {
        // fold is put in the top bit of the month byte, which months 1 to 12 leave free. This is
        // done on the copy: the same bit in the object's data would disturb the memcmp in
        // datetime_richcompare.
        state[2] = (char)(state[2] | 0x80);
    }
    TalObject *bytes = TalBytes_FromStringAndSize(state, sizeof state);
    if (bytes == nullptr) {
        return nullptr;
    }
    if (DT_DATETIME(self)->hastzinfo) {
        // N hands over the reference to bytes, so it is not released here, while O takes a new one
        // to the tzinfo.
        return Tal_BuildValue("(O(NO))", Tal_TYPE(self), bytes, DT_DATETIME(self)->tzinfo);
    }
    return Tal_BuildValue("(O(N))", Tal_TYPE(self), bytes);
}

/* ---- comparison and hashing -------------------------------------------------- */

/* 1 when the utcoffset changes with the fold (the wall time is ambiguous
   or skipped), which makes interzone equality false. */
int datetime_fold_sensitive(TalObject *self, TalObject *offset) {
    // Compares the given offset with that of the same wall time under the opposite fold. Returns 1
    // if they differ, 0 if they are equal and -1 with an exception set.
    TalObject *flipped = datetime_flip_fold(self);
    if (flipped == nullptr) {
        return -1;
    }
    TalObject *other = dt_datetime_utcoffset(flipped, nullptr);
    Tal_DECREF(flipped);
    if (other == nullptr) {
        return -1;
    }
    int equal = TalObject_RichCompareBool(offset, other, Tal_EQ);
    Tal_DECREF(other);
    return equal < 0 ? -1 : !equal;
}

TalObject *datetime_richcompare(TalObject *a, TalObject *b, int op) {
    if (!DT_IS_DATETIME(b)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    // With the same tzinfo object the wall clocks are compared as they stand: no offset is asked
    // for and fold is ignored, so both passes of a repeated hour compare equal.
    if (dt_tz(a) == dt_tz(b)) {
        int diff = memcmp(DT_DATETIME(a)->data, DT_DATETIME(b)->data, _TalDateTime_DATETIME_DATASIZE);
        return dt_richcompare_ints(diff, op);
    }
    TalObject *oa = dt_datetime_utcoffset(a, nullptr);
    if (oa == nullptr) {
        return nullptr;
    }
    TalObject *ob = dt_datetime_utcoffset(b, nullptr);
    if (ob == nullptr) {
        Tal_DECREF(oa);
        return nullptr;
    }
    TalObject *result = nullptr;
    // When just one side has an offset there is no common time line. The two are simply unequal,
    // but ordering them is an error.
    if ((oa == Tal_None) != (ob == Tal_None)) {
        if (op == Tal_EQ || op == Tal_NE) {
            result = TalBool_FromLong(op == Tal_NE);
        } else {
            TalErr_SetString(TalExc_TypeError, "can't compare offset-naive and offset-aware datetimes");
        }
    } else {
        dt_i128 ua = datetime_wall_us(a) - (oa == Tal_None ? 0 : dt_delta_us(oa));
        dt_i128 ub = datetime_wall_us(b) - (ob == Tal_None ? 0 : dt_delta_us(ob));
        dt_i128 diff = ua - ub;
        int sign = diff < 0 ? -1 : (diff > 0 ? 1 : 0);
        // Needed only when the instants match, as nothing else could turn into equal. Ordering
        // operators skip it and go by the instants alone.
        if ((op == Tal_EQ || op == Tal_NE) && sign == 0 && oa != Tal_None) {
            int fa = datetime_fold_sensitive(a, oa);
            // b is not examined after a failure on a, so no further Python code runs with an
            // exception pending.
            int fb = fa < 0 ? -1 : datetime_fold_sensitive(b, ob);
            if (fa < 0 || fb < 0) {
                Tal_DECREF(oa);
                Tal_DECREF(ob);
                return nullptr;
            }
            if (fa || fb) {
                // Any non-zero sign would do: it makes == false and != true.
                sign = 1;
            }
        }
        result = dt_richcompare_ints(sign, op);
    }
    Tal_DECREF(oa);
    Tal_DECREF(ob);
    return result;
}

Tal_hash_t datetime_hash(TalObject *self) {
    TalDateTime_DateTime *dt = DT_DATETIME(self);
    // -1 also signals failure, so an error is never cached and the next call tries again.
    if (dt->hashcode != -1) {
        return dt->hashcode;
    }
    // Datetimes with the same tzinfo that differ only in fold compare equal, so they must hash
    // alike. Both therefore use the offset for fold 0.
    TalObject *probe = TalDateTime_DATE_GET_FOLD(self) ? datetime_flip_fold(self) : Tal_NewRef(self);
    if (probe == nullptr) {
        return -1;
    }
    TalObject *offset = dt_datetime_utcoffset(probe, nullptr);
    Tal_DECREF(probe);
    if (offset == nullptr) {
        return -1;
    }
    // Hashing the UTC instant makes equal times in different zones agree: 12:00 at +02:00 and
    // 10:00 at +00:00 give the same key. A value without an offset hashes its wall clock.
    dt_i128 us = datetime_wall_us(self) - (offset == Tal_None ? 0 : dt_delta_us(offset));
    Tal_DECREF(offset);
    TalObject *key =
        Tal_BuildValue("(LL)", (long long)(us / DT_US_PER_SECOND), (long long)(us % DT_US_PER_SECOND));
    if (key == nullptr) {
        return -1;
    }
    dt->hashcode = TalObject_Hash(key);
    Tal_DECREF(key);
    return dt->hashcode;
}

/* ---- arithmetic -------------------------------------------------------------- */

TalObject *datetime_shift(TalObject *self, TalObject *delta, int sign) {
    // Moves the wall clock and does not consult the offset, so adding 24 hours across a clock
    // change keeps the same time of day. 128 bits are needed because a delta of 10^9 days is about
    // 8.6e19 microseconds, more than 64 bits hold.
    dt_i128 us = datetime_wall_us(self) + sign * dt_delta_us(delta);
    // Checked while still 128 bits wide, so the casts below cannot lose high bits. The lower bound
    // is the start of ordinal 1, and the upper bound is the end of the last day, itself excluded.
    if (us < (dt_i128)86400 * DT_US_PER_SECOND || us >= (dt_i128)(DT_MAXORDINAL + 1LL) * DT_US_PER_DAY) {
        TalErr_SetString(TalExc_OverflowError, "date value out of range");
        return nullptr;
    }
    Fields f;
    if (wall_to_fields((long long)(us / DT_US_PER_SECOND), (int)(us % DT_US_PER_SECOND), &f) < 0) {
        return nullptr;
    }
    // The result starts with fold 0 whatever self had, and keeps its tzinfo and type.
    return datetime_from_fields(f, dt_tz(self), 0, Tal_TYPE(self));
}

TalObject *datetime_add(TalObject *a, TalObject *b) {
    if (DT_IS_DATETIME(a) && DT_IS_DELTA(b)) {
        return datetime_shift(a, b, 1);
    }
    // The number slot is called for either operand order, so delta + datetime also arrives here.
    if (DT_IS_DELTA(a) && DT_IS_DATETIME(b)) {
        return datetime_shift(b, a, 1);
    }
    Tal_RETURN_NOTIMPLEMENTED;
}

TalObject *datetime_subtract(TalObject *a, TalObject *b) {
    // A delta minus a datetime has no meaning and ends here.
    if (!DT_IS_DATETIME(a)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    if (DT_IS_DELTA(b)) {
        return datetime_shift(a, b, -1);
    }
    if (!DT_IS_DATETIME(b)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    dt_i128 diff = datetime_wall_us(a) - datetime_wall_us(b);
    // With one shared tzinfo object the result is the plain wall-clock difference, even across a
    // clock change.
    if (dt_tz(a) != dt_tz(b)) {
        TalObject *oa = dt_datetime_utcoffset(a, nullptr);
        if (oa == nullptr) {
            return nullptr;
        }
        TalObject *ob = dt_datetime_utcoffset(b, nullptr);
        if (ob == nullptr) {
            Tal_DECREF(oa);
            return nullptr;
        }
        bool mixed = (oa == Tal_None) != (ob == Tal_None);
        if (!mixed && oa != Tal_None) {
            // Turns the wall difference into a UTC one: 12:00 at +02:00 minus 11:00 at +01:00 is
            // one hour on the clock, less one hour of offset, giving zero. If neither side has an
            // offset, the wall difference stands.
            diff -= dt_delta_us(oa) - dt_delta_us(ob);
        }
        Tal_DECREF(oa);
        Tal_DECREF(ob);
        if (mixed) {
            TalErr_SetString(TalExc_TypeError, "can't subtract offset-naive and offset-aware datetimes");
            return nullptr;
        }
    }
    return dt_delta_from_us(diff, &DtDelta_Type);
}

TalObject *datetime_strptime(TalObject *cls, TalObject *args) {
    TalObject *text, *format;
    if (!TalArg_ParseTuple(args, "UU:strptime", &text, &format)) {
        return nullptr;
    }
    return dt_strptime((TalTypeObject *)cls, text, format, 2);
}

// The setters are null, so these attributes are read-only. Names not listed here are looked up in
// the base type, DtDate_Type.
TalGetSetDef datetime_getset[] = {
    {"hour", datetime_get_hour, nullptr, nullptr, nullptr},
    {"minute", datetime_get_minute, nullptr, nullptr, nullptr},
    {"second", datetime_get_second, nullptr, nullptr, nullptr},
    {"microsecond", datetime_get_microsecond, nullptr, nullptr, nullptr},
    {"tzinfo", datetime_get_tzinfo, nullptr, nullptr, nullptr},
    {"fold", datetime_get_fold, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Expands to two initialisers, the function pointer and its flags, so METH_CLASS written after the
// macro is added to the flags. The cast through void (*)(void) is there because these handlers
// take a third argument, kwargs, which TalCFunction does not have.
#define DT_KW(fn) (TalCFunction)(void (*)(void))(fn), METH_VARARGS | METH_KEYWORDS

// Entries with METH_CLASS get the class as their first argument, so calling them on a subclass
// builds an instance of that subclass.
TalMethodDef datetime_methods[] = {
    {"now", DT_KW(datetime_now) | METH_CLASS,
     "Returns new datetime object representing current time local to tz.\n\n  tz\n    Timezone object.\n\nIf no tz is specified, uses local timezone."},
    {"utcnow", datetime_utcnow, METH_NOARGS | METH_CLASS, "Return a new datetime representing UTC day and time."},
    {"fromtimestamp", DT_KW(datetime_fromtimestamp) | METH_CLASS,
     "timestamp[, tz] -> tz's local time from POSIX timestamp."},
    {"utcfromtimestamp", datetime_utcfromtimestamp, METH_O | METH_CLASS,
     "Construct a naive UTC datetime from a POSIX timestamp."},
    {"combine", DT_KW(datetime_combine) | METH_CLASS, "date, time -> datetime with same date and time fields"},
    {"fromisoformat", datetime_fromisoformat, METH_O | METH_CLASS,
     "string -> datetime from a string in most ISO 8601 formats"},
    {"strptime", datetime_strptime, METH_VARARGS | METH_CLASS,
     "string, format -> new datetime parsed from a string (like time.strptime())."},
    {"date", datetime_getdate, METH_NOARGS, "Return date object with same year, month and day."},
    {"time", datetime_gettime, METH_NOARGS, "Return time object with same time but with tzinfo=None."},
    {"timetz", datetime_gettimetz, METH_NOARGS, "Return time object with same time and tzinfo."},
    {"timetuple", datetime_timetuple, METH_NOARGS, "Return time tuple, compatible with time.localtime()."},
    {"timestamp", datetime_timestamp, METH_NOARGS, "Return POSIX timestamp as float."},
    {"utctimetuple", datetime_utctimetuple, METH_NOARGS,
     "Return UTC time tuple, compatible with time.localtime()."},
    {"isoformat", DT_KW(datetime_isoformat),
     "[sep] -> string in ISO 8601 format, YYYY-MM-DDT[HH[:MM[:SS[.mmm[uuu]]]]][+HH:MM].\nsep is used to separate the year from the time, and defaults to 'T'.\nThe optional argument timespec specifies the number of additional terms\nof the time to include. Valid options are 'auto', 'hours', 'minutes',\n'seconds', 'milliseconds' and 'microseconds'.\n"},
    {"strftime", DT_KW(datetime_strftime), "format -> strftime() style string."},
    {"utcoffset", dt_datetime_utcoffset, METH_NOARGS, "Return self.tzinfo.utcoffset(self)."},
    {"tzname", datetime_tzname, METH_NOARGS, "Return self.tzinfo.tzname(self)."},
    {"dst", datetime_dst, METH_NOARGS, "Return self.tzinfo.dst(self)."},
    {"replace", DT_KW(datetime_replace), "Return datetime with new specified fields."},
    {"__replace__", DT_KW(datetime_replace), "The same as replace()."},
    {"astimezone", DT_KW(datetime_astimezone), "tz -> convert to local time in new timezone tz\n"},
    {"__reduce__", datetime_reduce, METH_NOARGS, "__reduce__() -> (cls, state)"},
    {nullptr, nullptr, 0, nullptr},
};

TalNumberMethods datetime_as_number = {
    .nb_add = datetime_add,
    .nb_subtract = datetime_subtract,
};

}  // namespace

// tp_hash and tp_richcompare must be changed together, since datetimes that compare equal have to
// hash equal. The type can be subclassed, which is why replace, astimezone and the arithmetic
// build their results from Tal_TYPE(self).
TalTypeObject DtDateTime_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "datetime.datetime",
    .tp_basicsize = sizeof(TalDateTime_DateTime),
    .tp_dealloc = datetime_dealloc,
    .tp_repr = datetime_repr,
    .tp_as_number = &datetime_as_number,
    .tp_hash = datetime_hash,
    .tp_str = datetime_str,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE,
    .tp_doc = "datetime(year, month, day[, hour[, minute[, second[, microsecond[,tzinfo]]]]])\n\n"
              "The year, month and day arguments are required. tzinfo may be None, or an\n"
              "instance of a tzinfo subclass. The remaining arguments may be ints.\n",
    .tp_richcompare = datetime_richcompare,
    .tp_methods = datetime_methods,
    .tp_getset = datetime_getset,
    .tp_base = &DtDate_Type,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = datetime_tp_new,
    .tp_free = TalObject_Free,
};
