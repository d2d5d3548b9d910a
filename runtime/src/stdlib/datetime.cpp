/* The native datetime module: the proleptic Gregorian calendar helpers, the
   tzinfo protocol calls, the tzinfo and timezone types, the module itself and
   its capsule "datetime.datetime_CAPI". The other types live in
   datetime_delta.cpp, datetime_date.cpp, datetime_time.cpp and
   datetime_dt.cpp. Built into libtalvo3.14 from runtime/src/stdlib. */
#include "stdlib/datetime_impl.h"

#include <cstring>
#include <ctime>

/* ---- calendar ------------------------------------------------------------ */

namespace {
// Index 0 is padding, so months 1 to 12 index the table directly. February holds 28, and
// dt_days_in_month supplies the 29th day in leap years. Nothing here checks the index, so a month
// must be in range before it gets this far.
const int kDaysInMonth[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Running totals for a common year, again with a padded index 0. dt_days_before_month adds the
// leap day for March and later.
const int kDaysBeforeMonth[] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Counts the days from 1 January of year 1 up to the start of the given year, so year 1 gives 0.
// Each completed year adds 365 plus the leap days of the 4, 100 and 400 rules. For 2024, y is 2023
// and the sum is 738395 + 505 - 20 + 5 = 738885. The divisions round toward zero, so the count is
// right for years from 1 upward.
int dt_days_before_year(int year) {
    int y = year - 1;
    return y * 365 + y / 4 - y / 100 + y / 400;
}
}  // namespace

bool dt_is_leap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int dt_days_in_month(int year, int month) { return (month == 2 && dt_is_leap(year)) ? 29 : kDaysInMonth[month]; }

int dt_days_before_month(int year, int month) {
    return kDaysBeforeMonth[month] + (month > 2 && dt_is_leap(year) ? 1 : 0);
}

// Ordinals start at 1 for 1 January of year 1. For 1 March 2024 the sum is 738885 + 60 + 1 =
// 738946. The fields are taken as valid; dt_check_date_args is the place where they are checked.
int dt_ymd_to_ord(int year, int month, int day) {
    return dt_days_before_year(year) + dt_days_before_month(year, month) + day;
}

// Inverse of dt_ymd_to_ord for ordinals from 1 upward. Ordinal 738946 gives n = 738945, which is 5
// cycles of 400 years with 8460 days left. Those hold no full century, 5 four-year groups and 3
// years, with 60 days left. The year is 2001 + 20 + 3 = 2024 and day offset 60 is 1 March.
void dt_ord_to_ymd(int ordinal, int *year, int *month, int *day) {
    /* 400-year cycles of 146097 days, then 100-year, 4-year and 1-year. */
    int n = ordinal - 1;
    int n400 = n / 146097;
    n %= 146097;
    int y = n400 * 400 + 1;
    int n100 = n / 36524;
    n %= 36524;
    int n4 = n / 1461;
    n %= 1461;
    int n1 = n / 365;
    n %= 365;
    y += n100 * 100 + n4 * 4 + n1;
    // The last day of a 4-year or 400-year cycle divides out to a fifth part, one more than the
    // cycle has, so y is already the next year. Ordinal 1461 gives n1 = 4 and y = 5, yet the day
    // is 31 December of year 4. Without this exit such days would come out as 1 January.
    if (n1 == 4 || n100 == 4) {
        *year = y - 1;
        *month = 12;
        *day = 31;
        return;
    }
    // The shift estimates the month without a search; the guess is either exact or one too high,
    // and the next test corrects it. Offset 30 gives 80 >> 5 = 2, but 31 days precede February, so
    // the month drops to 1 and the day becomes 31.
    int m = (n + 50) >> 5;
    int preceding = dt_days_before_month(y, m);
    if (preceding > n) {
        m -= 1;
        preceding = dt_days_before_month(y, m);
    }
    *year = y;
    *month = m;
    *day = n - preceding + 1;
}

// Monday is 0 and Sunday is 6. Ordinal 1 was a Monday, and (1 + 6) % 7 = 0 anchors the cycle. For
// 1 March 2024, (738946 + 6) % 7 = 4, a Friday.
int dt_weekday(int year, int month, int day) { return (dt_ymd_to_ord(year, month, day) + 6) % 7; }

// Returns the ordinal of the Monday that opens ISO week 1, the week holding the year's first
// Thursday. That Monday can fall in the previous calendar year: 1 January 2020 is a Wednesday, so
// week 1 starts on 30 December 2019.
int dt_iso_week1_monday(int year) {
    int first = dt_days_before_year(year) + 1;
    int wd = (first + 6) % 7;
    int monday = first - wd;
    // When the year starts on Friday, Saturday or Sunday, its first days still belong to the last
    // week of the year before. 1 January 2021 is a Friday (wd = 4), so the Monday moves from 28
    // December to 4 January.
    if (wd > 3) {
        monday += 7;
    }
    return monday;
}

// Returns 0, or -1 with ValueError set. The month test has to come before the day test, because
// dt_days_in_month uses the month as a table index.
int dt_check_date_args(int year, int month, int day) {
    if (year < DT_MINYEAR || year > DT_MAXYEAR) {
        TalErr_Format(TalExc_ValueError, "year %i is out of range", year);
        return -1;
    }
    if (month < 1 || month > 12) {
        TalErr_SetString(TalExc_ValueError, "month must be in 1..12");
        return -1;
    }
    if (day < 1 || day > dt_days_in_month(year, month)) {
        TalErr_SetString(TalExc_ValueError, "day is out of range for month");
        return -1;
    }
    return 0;
}

// Walks the limits in field order, so with several bad fields the first one picks the message. A
// second of 60 is refused, which is why dt_local_wall clamps leap seconds before it passes time
// on.
int dt_check_time_args(int h, int m, int s, int us, int fold) {
    struct Limit {
        int value, max;
        const char *message;
    } limits[] = {
        {h, 23, "hour must be in 0..23"},        {m, 59, "minute must be in 0..59"},
        {s, 59, "second must be in 0..59"},      {us, 999999, "microsecond must be in 0..999999"},
        {fold, 1, "fold must be either 0 or 1"},
    };
    for (const Limit &limit : limits) {
        if (limit.value < 0 || limit.value > limit.max) {
            TalErr_SetString(TalExc_ValueError, limit.message);
            return -1;
        }
    }
    return 0;
}

// Accepts None or a tzinfo instance and otherwise sets TypeError and returns -1. An argument that
// was left out should first go through dt_tzinfo_arg, which turns null into None.
int dt_check_tzinfo(TalObject *tzinfo) {
    if (tzinfo == Tal_None || DT_IS_TZINFO(tzinfo)) {
        return 0;
    }
    TalErr_Format(TalExc_TypeError, "tzinfo argument must be None or of a tzinfo subclass, not type '%s'",
                  Tal_TYPE(tzinfo)->tp_name);
    return -1;
}

// The result is a borrowed reference in both cases, so the caller must not release it.
TalObject *dt_tzinfo_arg(TalObject *tzinfo) { return tzinfo == nullptr ? Tal_None : tzinfo; }

// Turns a three-way result into a bool object. Only the sign of diff counts, so callers can pass a
// subtraction or the raw result of memcmp, as date_richcompare does.
TalObject *dt_richcompare_ints(long long diff, int op) {
    bool result = false;
    switch (op) {
    case Tal_EQ:
        result = diff == 0;
        break;
    case Tal_NE:
        result = diff != 0;
        break;
    case Tal_LT:
        result = diff < 0;
        break;
    case Tal_LE:
        result = diff <= 0;
        break;
    case Tal_GT:
        result = diff > 0;
        break;
    case Tal_GE:
        result = diff >= 0;
        break;
    }
    return TalBool_FromLong(result);
}

// Expects valid date fields, since they index the month tables. The day of the year starts at 1: 1
// March 2024 gives 60 + 1 = 61. A dstflag of -1 means that it is unknown whether daylight saving
// applies.
TalObject *dt_build_struct_time(int y, int m, int d, int hh, int mm, int ss, int dstflag) {
    TalObject *time_module = TalImport_ImportModule("time");
    if (time_module == nullptr) {
        return nullptr;
    }
    int yday = dt_days_before_month(y, m) + d;
    int wday = dt_weekday(y, m, d);
    // The doubled parentheses in the format build one tuple of nine ints as a single argument,
    // because struct_time takes one sequence and not nine values.
    TalObject *result = TalObject_CallMethod(time_module, "struct_time", "((iiiiiiiii))", y, m, d, hh, mm, ss,
                                             wday, yday, dstflag);
    Tal_DECREF(time_module);
    return result;
}

// Converts an epoch time to local wall-clock seconds counted from the day ordinal, so that
// dividing by 86400 gives the ordinal back. On failure it returns -1 with an exception set and
// leaves *wall untouched.
int dt_local_wall(long long epoch_seconds, long long *wall) {
    time_t t = (time_t)epoch_seconds;
    struct tm tm;
    // errno is cleared first because localtime_r sets it only on failure, and an old value would
    // otherwise pick the wrong exception. Zero or EOVERFLOW is reported as OverflowError, any
    // other value as OSError.
    errno = 0;
    if (localtime_r(&t, &tm) == nullptr) {
        if (errno == 0 || errno == EOVERFLOW) {
            TalErr_SetString(TalExc_OverflowError, "timestamp out of range for platform time_t");
        } else {
            TalErr_SetFromErrno(TalExc_OSError);
        }
        return -1;
    }
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections. The platform can
    // return years outside the supported range, so the year is checked before the calendar helpers
    // use it.
    int year = tm.tm_year + 1900;
    if (year < DT_MINYEAR || year > DT_MAXYEAR) {
        TalErr_Format(TalExc_ValueError, "year %i is out of range", year);
        return -1;
    }
    *wall = dt_wall_seconds(dt_ymd_to_ord(year, tm.tm_mon + 1, tm.tm_mday), tm.tm_hour, tm.tm_min,
                            tm.tm_sec > 59 ? 59 : tm.tm_sec);
    return 0;
}

// Builds a fixed-offset timezone from the offset and abbreviation in force at that one instant.
// The result does not follow later daylight saving changes. A name is passed along each time, so
// even a local zone at offset zero yields a new object and not the shared dt_utc.
TalObject *dt_local_timezone_at(long long epoch_seconds) {
    time_t t = (time_t)epoch_seconds;
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) {
        TalErr_SetString(TalExc_OverflowError, "timestamp out of range for platform time_t");
        return nullptr;
    }
    TalObject *name = TalUnicode_DecodeLocale(tm.tm_zone, "surrogateescape");
    if (name == nullptr) {
        return nullptr;
    }
    TalObject *tz = dt_timezone_from_seconds(tm.tm_gmtoff, name);
    Tal_DECREF(name);
    return tz;
}

/* ---- tzinfo protocol calls ---------------------------------------------- */

namespace {

// Shared by the utcoffset and dst calls. It returns a new reference to None or to a timedelta
// strictly inside 24 hours either way, or null with an exception set. Callers can therefore use
// the value without checking its type or range again.
TalObject *dt_call_offset_method(TalObject *tzinfo, TalObject *arg, const char *name) {
    if (tzinfo == nullptr || tzinfo == Tal_None) {
        return Tal_NewRef(Tal_None);
    }
    TalObject *offset = TalObject_CallMethod(tzinfo, name, "O", arg);
    // An exception and a None answer both leave here unchanged, so callers must test for null
    // before they compare with Tal_None.
    if (offset == nullptr || offset == Tal_None) {
        return offset;
    }
    if (!DT_IS_DELTA(offset)) {
        TalErr_Format(TalExc_TypeError, "tzinfo.%s() must return None or timedelta, not '%.200s'", name,
                      Tal_TYPE(offset)->tp_name);
        Tal_DECREF(offset);
        return nullptr;
    }
    dt_i128 us = dt_delta_us(offset);
    // Both bounds are exclusive: 23:59:59.999999 passes and exactly 24:00:00 fails. The offset is
    // released only after the message is formatted, because %R still reads it.
    if (us <= -DT_US_PER_DAY || us >= DT_US_PER_DAY) {
        TalErr_Format(TalExc_ValueError,
                      "offset must be a timedelta strictly between -timedelta(hours=24) and "
                      "timedelta(hours=24), not %R.",
                      offset);
        Tal_DECREF(offset);
        return nullptr;
    }
    return offset;
}

}  // namespace

TalObject *dt_call_utcoffset(TalObject *tzinfo, TalObject *arg) {
    return dt_call_offset_method(tzinfo, arg, "utcoffset");
}

TalObject *dt_call_dst(TalObject *tzinfo, TalObject *arg) { return dt_call_offset_method(tzinfo, arg, "dst"); }

// Follows the same pattern as dt_call_offset_method, with str as the permitted type. A missing
// tzinfo gives None, and a result of another type is released before null is returned.
TalObject *dt_call_tzname(TalObject *tzinfo, TalObject *arg) {
    if (tzinfo == nullptr || tzinfo == Tal_None) {
        return Tal_NewRef(Tal_None);
    }
    TalObject *name = TalObject_CallMethod(tzinfo, "tzname", "O", arg);
    if (name == nullptr || name == Tal_None || TalUnicode_Check(name)) {
        return name;
    }
    TalErr_Format(TalExc_TypeError, "tzinfo.tzname() must return None or a string, not '%s'",
                  Tal_TYPE(name)->tp_name);
    Tal_DECREF(name);
    return nullptr;
}

/* ---- tzinfo ---------------------------------------------------------------- */

namespace {

// Returns null in every case, so the three stubs below can set the error and return in one
// expression.
TalObject *tzinfo_not_implemented(const char *name) {
    TalErr_Format(TalExc_NotImplementedError, "a tzinfo subclass must implement %s()", name);
    return nullptr;
}

TalObject *tzinfo_tzname(TalObject *, TalObject *) { return tzinfo_not_implemented("tzname"); }
TalObject *tzinfo_utcoffset(TalObject *, TalObject *) { return tzinfo_not_implemented("utcoffset"); }
TalObject *tzinfo_dst(TalObject *, TalObject *) { return tzinfo_not_implemented("dst"); }

/* The default fromutc: standard offset first, then the dst correction. */
TalObject *tzinfo_fromutc(TalObject *self, TalObject *dt) {
    if (!DT_IS_DATETIME(dt)) {
        TalErr_SetString(TalExc_TypeError, "fromutc: argument must be a datetime");
        return nullptr;
    }
    // The match is by identity, not equality: a datetime carrying an equal but separate tzinfo
    // object is refused. hastzinfo is tested first, so the tzinfo field is read only when the flag
    // says that it is set.
    if (!DT_DATETIME(dt)->hastzinfo || DT_DATETIME(dt)->tzinfo != self) {
        TalErr_SetString(TalExc_ValueError, "fromutc: dt.tzinfo is not self");
        return nullptr;
    }
    TalObject *off = dt_call_utcoffset(self, dt);
    if (off == nullptr) {
        return nullptr;
    }
    if (off == Tal_None) {
        Tal_DECREF(off);
        TalErr_SetString(TalExc_ValueError, "fromutc: non-None utcoffset() result required");
        return nullptr;
    }
    TalObject *dst = dt_call_dst(self, dt);
    if (dst == nullptr) {
        Tal_DECREF(off);
        return nullptr;
    }
    // dst() may return None for zones that do not know it, but this algorithm needs a number to
    // separate the standard offset from the daylight part, so None is an error here.
    if (dst == Tal_None) {
        Tal_DECREF(off);
        Tal_DECREF(dst);
        TalErr_SetString(TalExc_ValueError, "fromutc: dt.dst() gave inconsistent results; cannot convert");
        return nullptr;
    }
    // utcoffset minus dst is the standard offset. With -4 hours and a dst of 1 hour, delta is -5
    // hours and 12:00 UTC becomes 07:00 standard time.
    TalObject *delta = dt_delta_from_us(dt_delta_us(off) - dt_delta_us(dst), &DtDelta_Type);
    Tal_DECREF(off);
    Tal_DECREF(dst);
    if (delta == nullptr) {
        return nullptr;
    }
    TalObject *result = TalNumber_Add(dt, delta);
    Tal_DECREF(delta);
    if (result == nullptr) {
        return nullptr;
    }
    // dst is asked again, now for local standard time, because the first answer read the UTC
    // fields as if they were local and may lie on the other side of a transition. Continuing the
    // example, 1 hour turns 07:00 into 08:00. The variable is reused after its earlier reference
    // was released.
    dst = dt_call_dst(self, result);
    if (dst == nullptr) {
        Tal_DECREF(result);
        return nullptr;
    }
    if (dst == Tal_None) {
        Tal_DECREF(dst);
        Tal_DECREF(result);
        TalErr_SetString(TalExc_ValueError, "fromutc: tz.dst() gave inconsistent results; cannot convert");
        return nullptr;
    }
    TalObject *adjusted = TalNumber_Add(result, dst);
    Tal_DECREF(dst);
    Tal_DECREF(result);
    return adjusted;
}

/* Pickle support for tzinfo subclasses: (type, initargs, state). */
TalObject *tzinfo_reduce(TalObject *self, TalObject *) {
    TalObject *args = nullptr;
    TalObject *getinitargs;
    // A negative result is a real error, while a missing attribute leaves getinitargs null. In
    // that case the subclass is rebuilt by calling it with no arguments.
    if (TalObject_GetOptionalAttrString(self, "__getinitargs__", &getinitargs) < 0) {
        return nullptr;
    }
    if (getinitargs != nullptr) {
        args = TalObject_CallNoArgs(getinitargs);
        Tal_DECREF(getinitargs);
    } else {
        args = TalTuple_New(0);
    }
    if (args == nullptr) {
        return nullptr;
    }
    TalObject *state = TalObject_CallMethod(self, "__getstate__", nullptr);
    if (state == nullptr) {
        Tal_DECREF(args);
        return nullptr;
    }
    // "O" takes a new reference to the type, while each "N" hands over the reference to args and
    // state. Neither may be released after this call.
    TalObject *result = Tal_BuildValue("(ONN)", Tal_TYPE(self), args, state);
    return result;
}

// The first three entries raise until a subclass overrides them. fromutc and __reduce__ work
// unchanged in a subclass because they look up its methods by name. The null entry ends the table.
TalMethodDef tzinfo_methods[] = {
    {"tzname", tzinfo_tzname, METH_O, "datetime -> string name of time zone."},
    {"utcoffset", tzinfo_utcoffset, METH_O,
     "datetime -> timedelta showing offset from UTC, negative values indicating West of UTC"},
    {"dst", tzinfo_dst, METH_O, "datetime -> DST offset as timedelta positive east of UTC."},
    {"fromutc", tzinfo_fromutc, METH_O, "datetime in UTC -> datetime in local time."},
    {"__reduce__", tzinfo_reduce, METH_NOARGS, "-> (cls, state)"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Instances have no fields of their own, so the basic size is that of a plain object. The BASETYPE
// flag is what lets scripts derive their own time zones.
TalTypeObject DtTZInfo_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "datetime.tzinfo",
    .tp_basicsize = sizeof(TalObject),
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE,
    .tp_doc = "Abstract base class for time zone info objects.",
    .tp_methods = tzinfo_methods,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = TalType_GenericNew,
    .tp_free = TalObject_Free,
};

/* ---- timezone ---------------------------------------------------------------- */

namespace {

// The object owns a reference to both fields. A null name means that none was given, and
// timezone_str then derives the text from the offset.
struct TimeZoneObject {
    TalObject_HEAD
    TalObject *offset; /* timedelta */
    TalObject *name;   /* str or NULL */
};

// Null until dt_ready_types creates it. It is immortal and serves as the offset of the shared UTC
// object.
TalObject *dt_delta_zero_obj;

void timezone_dealloc(TalObject *self) {
    TimeZoneObject *tz = (TimeZoneObject *)self;
    Tal_XDECREF(tz->offset);
    Tal_XDECREF(tz->name);
    Tal_TYPE(self)->tp_free(self);
}

// Implements timezone(offset[, name]). The "O!" format enforces a timedelta before dt_delta_us
// reads it, and the range test uses the same exclusive 24-hour bounds as dt_call_offset_method.
TalObject *timezone_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    static char *keywords[] = {(char *)"offset", (char *)"name", nullptr};
    TalObject *offset;
    TalObject *name = nullptr;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O!|U:timezone", keywords, &DtDelta_Type, &offset, &name)) {
        return nullptr;
    }
    dt_i128 us = dt_delta_us(offset);
    if (us <= -DT_US_PER_DAY || us >= DT_US_PER_DAY) {
        TalErr_Format(TalExc_ValueError,
                      "offset must be a timedelta strictly between -timedelta(hours=24) and "
                      "timedelta(hours=24), not %R.",
                      offset);
        return nullptr;
    }
    if (type != &DtTimeZone_Type) {
        TalObject *tz = type->tp_alloc(type, 0);
        if (tz != nullptr) {
            ((TimeZoneObject *)tz)->offset = Tal_NewRef(offset);
            ((TimeZoneObject *)tz)->name = Tal_XNewRef(name);
        }
        return tz;
    }
    // A zero offset without a name returns the shared UTC object here, so timezone(timedelta(0))
    // is timezone.utc.
    return dt_timezone_new(offset, name);
}

// Equality looks at the offsets and ignores the names, so two zones at +01:00 with different names
// are equal. Ordering operators and objects of other types get NotImplemented, which lets the
// other operand try.
TalObject *timezone_richcompare(TalObject *a, TalObject *b, int op) {
    if ((op != Tal_EQ && op != Tal_NE) || !TalObject_TypeCheck(b, &DtTimeZone_Type)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    return TalObject_RichCompare(((TimeZoneObject *)a)->offset, ((TimeZoneObject *)b)->offset, op);
}

// Hashes the offset alone to agree with timezone_richcompare: zones that compare equal must hash
// equal, whatever their names.
Tal_hash_t timezone_hash(TalObject *self) { return TalObject_Hash(((TimeZoneObject *)self)->offset); }

/* UTC[+-]HH:MM[:SS[.ffffff]] for an offset. */
TalObject *timezone_default_name(TalObject *offset) {
    // Zero is handled apart so that the text is plain UTC and not UTC+00:00.
    if (dt_delta_us(offset) == 0) {
        return TalUnicode_FromString("UTC");
    }
    std::string text = "UTC" + dt_offset_text(offset, ":");
    return TalUnicode_FromString(text.c_str());
}

TalObject *timezone_str(TalObject *self) {
    TimeZoneObject *tz = (TimeZoneObject *)self;
    if (tz->name != nullptr) {
        return Tal_NewRef(tz->name);
    }
    return timezone_default_name(tz->offset);
}

TalObject *timezone_repr(TalObject *self) {
    TimeZoneObject *tz = (TimeZoneObject *)self;
    const char *type_name = Tal_TYPE(self)->tp_name;
    // Tested by identity, so a zone with offset zero and an explicit name still prints in full,
    // name included.
    if (self == dt_utc) {
        return TalUnicode_FromFormat("%s.utc", type_name);
    }
    if (tz->name == nullptr) {
        return TalUnicode_FromFormat("%s(%R)", type_name, tz->offset);
    }
    return TalUnicode_FromFormat("%s(%R, %R)", type_name, tz->offset, tz->name);
}

// None is accepted because a fixed offset does not depend on the moment asked about. meth is used
// in the error text.
int timezone_check_arg(TalObject *dt, const char *meth) {
    if (dt == Tal_None || DT_IS_DATETIME(dt)) {
        return 0;
    }
    TalErr_Format(TalExc_TypeError, "%s(dt) argument must be a datetime instance or None, not %.200s", meth,
                  Tal_TYPE(dt)->tp_name);
    return -1;
}

TalObject *timezone_utcoffset(TalObject *self, TalObject *dt) {
    if (timezone_check_arg(dt, "utcoffset") < 0) {
        return nullptr;
    }
    return Tal_NewRef(((TimeZoneObject *)self)->offset);
}

// Returns None and not zero. The inherited tzinfo_fromutc rejects a None dst, so this type needs
// the fromutc of its own below.
TalObject *timezone_dst(TalObject *, TalObject *dt) {
    if (timezone_check_arg(dt, "dst") < 0) {
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

TalObject *timezone_tzname(TalObject *self, TalObject *dt) {
    if (timezone_check_arg(dt, "tzname") < 0) {
        return nullptr;
    }
    return timezone_str(self);
}

TalObject *timezone_fromutc(TalObject *self, TalObject *dt) {
    if (!DT_IS_DATETIME(dt)) {
        TalErr_SetString(TalExc_TypeError, "fromutc: argument must be a datetime");
        return nullptr;
    }
    if (!DT_DATETIME(dt)->hastzinfo || DT_DATETIME(dt)->tzinfo != self) {
        TalErr_SetString(TalExc_ValueError, "fromutc: dt.tzinfo is not self");
        return nullptr;
    }
    // With a constant offset one addition is enough: 12:00 UTC at -5 hours becomes 07:00. An
    // overflow at either end of the calendar is left to the addition to report.
    return TalNumber_Add(dt, ((TimeZoneObject *)self)->offset);
}

// The name is left out when null and not passed as None, because timezone_new parses it with "U",
// which accepts str and nothing else.
TalObject *timezone_getinitargs(TalObject *self, TalObject *) {
    TimeZoneObject *tz = (TimeZoneObject *)self;
    if (tz->name == nullptr) {
        return Tal_BuildValue("(O)", tz->offset);
    }
    return Tal_BuildValue("(OO)", tz->offset, tz->name);
}

TalObject *timezone_reduce(TalObject *self, TalObject *) {
    TalObject *args = timezone_getinitargs(self, nullptr);
    if (args == nullptr) {
        return nullptr;
    }
    // "N" hands args over to the result. Rebuilding runs timezone_new, so an unpickled UTC is
    // again the shared dt_utc object.
    return Tal_BuildValue("(ON)", Tal_TYPE(self), args);
}

TalMethodDef timezone_methods[] = {
    {"tzname", timezone_tzname, METH_O,
     "If name is specified when timezone is created, returns the name.  Otherwise returns offset as 'UTC(+|-)HH:MM'."},
    {"utcoffset", timezone_utcoffset, METH_O, "Return fixed offset."},
    {"dst", timezone_dst, METH_O, "Return None."},
    {"fromutc", timezone_fromutc, METH_O, "datetime in UTC -> datetime in local time."},
    {"__getinitargs__", timezone_getinitargs, METH_NOARGS, "pickle support"},
    {"__reduce__", timezone_reduce, METH_NOARGS, "pickle support"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// There is no BASETYPE flag, so timezone cannot be subclassed. Its base is DtTZInfo_Type, which is
// how instances count as tzinfo objects.
TalTypeObject DtTimeZone_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "datetime.timezone",
    .tp_basicsize = sizeof(TimeZoneObject),
    .tp_dealloc = timezone_dealloc,
    .tp_repr = timezone_repr,
    .tp_hash = timezone_hash,
    .tp_str = timezone_str,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT,
    .tp_doc = "Fixed offset from UTC implementation of tzinfo.",
    .tp_richcompare = timezone_richcompare,
    .tp_methods = timezone_methods,
    .tp_base = &DtTZInfo_Type,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = timezone_new,
    .tp_free = TalObject_Free,
};

// Null until dt_ready_types has run. Code that can reach dt_timezone_new with a zero offset must
// not run before that.
TalObject *dt_utc = nullptr;

// Returns a new reference in both branches and takes its own references to offset and name, so
// callers still release theirs. A null name with offset zero yields dt_utc; a named zero offset
// gets an object of its own.
TalObject *dt_timezone_new(TalObject *offset, TalObject *name) {
    if (name == nullptr && dt_delta_us(offset) == 0) {
        return Tal_NewRef(dt_utc);
    }
    TimeZoneObject *tz = TalObject_New(TimeZoneObject, &DtTimeZone_Type);
    if (tz == nullptr) {
        return nullptr;
    }
    tz->offset = Tal_NewRef(offset);
    tz->name = Tal_XNewRef(name);
    return (TalObject *)tz;
}

TalObject *dt_timezone_from_seconds(long long seconds, TalObject *name) {
    // The fourth argument asks for normalising, since the seconds can be negative: -18000 becomes
    // -1 day plus 68400 seconds. The constants further down pass 0 because their fields are
    // already in range.
    TalObject *offset = dt_delta_new(0, (int)seconds, 0, 1, &DtDelta_Type);
    if (offset == nullptr) {
        return nullptr;
    }
    TalObject *tz = dt_timezone_new(offset, name);
    Tal_DECREF(offset);
    return tz;
}

/* ---- capsule --------------------------------------------------------------- */

namespace {

TalObject *capi_date_from_date(int y, int m, int d, TalTypeObject *type) {
    return dt_date_new_subclass(y, m, d, type);
}

// This entry has no fold parameter, so it passes 0. The variant with fold lets callers pick the
// second occurrence of a repeated hour.
TalObject *capi_datetime_from_date_and_time(int y, int mo, int d, int h, int mi, int s, int us, TalObject *tz,
                                            TalTypeObject *type) {
    return dt_datetime_new_subclass(y, mo, d, h, mi, s, us, tz, 0, type);
}

TalObject *capi_datetime_from_date_and_time_and_fold(int y, int mo, int d, int h, int mi, int s, int us,
                                                     TalObject *tz, int fold, TalTypeObject *type) {
    return dt_datetime_new_subclass(y, mo, d, h, mi, s, us, tz, fold, type);
}

TalObject *capi_time_from_time(int h, int mi, int s, int us, TalObject *tz, TalTypeObject *type) {
    return dt_time_new(h, mi, s, us, tz, 0, type);
}

TalObject *capi_time_from_time_and_fold(int h, int mi, int s, int us, TalObject *tz, int fold,
                                        TalTypeObject *type) {
    return dt_time_new(h, mi, s, us, tz, fold, type);
}

TalObject *capi_timezone_from_timezone(TalObject *offset, TalObject *name) {
    // C callers skip the argument parsing that protects timezone_new, so null and wrong types are
    // caught here, before the offset is read as a timedelta.
    if (offset == nullptr || !DT_IS_DELTA(offset)) {
        TalErr_SetString(TalExc_TypeError, "timezone offset must be a timedelta");
        return nullptr;
    }
    return dt_timezone_new(offset, name);
}

// Takes an argument tuple and keywords, as a Python-level call would. Without tz, None is passed
// on.
TalObject *capi_datetime_from_timestamp(TalObject *type, TalObject *args, TalObject *kwargs) {
    static char *keywords[] = {(char *)"timestamp", (char *)"tz", nullptr};
    TalObject *timestamp;
    TalObject *tz = Tal_None;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O|O:fromtimestamp", keywords, &timestamp, &tz)) {
        return nullptr;
    }
    return dt_datetime_from_timestamp((TalTypeObject *)type, timestamp, tz, false);
}

TalObject *capi_date_from_timestamp(TalObject *type, TalObject *args) {
    TalObject *timestamp;
    if (!TalArg_ParseTuple(args, "O:fromtimestamp", &timestamp)) {
        return nullptr;
    }
    return dt_date_from_timestamp((TalTypeObject *)type, timestamp);
}

}  // namespace

// Clients read this table by position, so entries must keep their order and types. The sixth slot
// is TimeZone_UTC; it stays null until dt_ready_types has built the UTC object.
TalDateTime_CAPI dt_capi = {
    &DtDate_Type,
    &DtDateTime_Type,
    &DtTime_Type,
    &DtDelta_Type,
    &DtTZInfo_Type,
    nullptr,
    capi_date_from_date,
    capi_datetime_from_date_and_time,
    capi_time_from_time,
    dt_delta_new,
    capi_timezone_from_timezone,
    capi_datetime_from_timestamp,
    capi_date_from_timestamp,
    capi_datetime_from_date_and_time_and_fold,
    capi_time_from_time_and_fold,
};

/* ---- module ---------------------------------------------------------------- */

namespace {

// Set only after every setup step has succeeded, so a failed import leaves it false and the next
// one runs the setup again.
bool dt_types_ready = false;

/* The class constants live as long as the process, like the static types
   that hold them, and are shared by every interpreter. */
int dt_set_class_attr(TalTypeObject *type, const char *name, TalObject *value) {
    // A null value is accepted so that a constructor call can be written directly as the argument;
    // its exception is still set. The function consumes the reference it is given.
    if (value == nullptr) {
        return -1;
    }
    _Tal_SetImmortal(value);
    // Writes straight into the type's dictionary, which exists only once TalType_Ready has run for
    // that type.
    int rc = TalDict_SetItemString(type->tp_dict, name, value);
    Tal_DECREF(value);
    return rc;
}

/* min, max and resolution of each type, and timezone.utc/min/max. */
int dt_add_class_constants() {
    TalTypeObject *delta = &DtDelta_Type;
    // The || chains stop at the first failure, so no further constructor runs with an exception
    // pending.
    if (dt_set_class_attr(delta, "resolution", dt_delta_new(0, 0, 1, 0, delta)) < 0 ||
        dt_set_class_attr(delta, "min", dt_delta_new(-DT_MAX_DELTA_DAYS, 0, 0, 0, delta)) < 0 ||
        dt_set_class_attr(delta, "max", dt_delta_new(DT_MAX_DELTA_DAYS, 86399, 999999, 0, delta)) < 0) {
        return -1;
    }
    TalTypeObject *date = &DtDate_Type;
    if (dt_set_class_attr(date, "resolution", dt_delta_new(1, 0, 0, 0, delta)) < 0 ||
        dt_set_class_attr(date, "min", dt_date_new(1, 1, 1, date)) < 0 ||
        dt_set_class_attr(date, "max", dt_date_new(9999, 12, 31, date)) < 0) {
        return -1;
    }
    TalTypeObject *time = &DtTime_Type;
    if (dt_set_class_attr(time, "resolution", dt_delta_new(0, 0, 1, 0, delta)) < 0 ||
        dt_set_class_attr(time, "min", dt_time_new(0, 0, 0, 0, Tal_None, 0, time)) < 0 ||
        dt_set_class_attr(time, "max", dt_time_new(23, 59, 59, 999999, Tal_None, 0, time)) < 0) {
        return -1;
    }
    TalTypeObject *datetime = &DtDateTime_Type;
    if (dt_set_class_attr(datetime, "resolution", dt_delta_new(0, 0, 1, 0, delta)) < 0 ||
        dt_set_class_attr(datetime, "min", dt_datetime_new(1, 1, 1, 0, 0, 0, 0, Tal_None, 0, datetime)) < 0 ||
        dt_set_class_attr(datetime, "max",
                          dt_datetime_new(9999, 12, 31, 23, 59, 59, 999999, Tal_None, 0, datetime)) < 0) {
        return -1;
    }
    TalTypeObject *tz = &DtTimeZone_Type;
    // The limits lie one microsecond inside 24 hours. The minimum is written as -1 day plus 1
    // microsecond, which is -23:59:59.999999.
    TalObject *max_offset = dt_delta_new(0, 86399, 999999, 0, delta);
    TalObject *min_offset = dt_delta_new(-1, 0, 1, 0, delta);
    if (max_offset == nullptr || min_offset == nullptr) {
        Tal_XDECREF(max_offset);
        Tal_XDECREF(min_offset);
        return -1;
    }
    _Tal_SetImmortal(max_offset);
    _Tal_SetImmortal(min_offset);
    // dt_utc goes in directly and not through dt_set_class_attr, which would consume a reference
    // that belongs to the global.
    int rc = TalDict_SetItemString(tz->tp_dict, "utc", dt_utc) < 0 ||
                     dt_set_class_attr(tz, "min", dt_timezone_new(min_offset, nullptr)) < 0 ||
                     dt_set_class_attr(tz, "max", dt_timezone_new(max_offset, nullptr)) < 0
                 ? -1
                 : 0;
    Tal_DECREF(max_offset);
    Tal_DECREF(min_offset);
    return rc;
}

/* The static types and the UTC object are made once per process; they are
   immortal like every static object. */
int dt_ready_types() {
    if (dt_types_ready) {
        return 0;
    }
    // A base comes before the type built on it: DtTZInfo_Type is made ready before
    // DtTimeZone_Type. All six must be ready before any instance is created below.
    TalTypeObject *types[] = {&DtDelta_Type,    &DtDate_Type, &DtTZInfo_Type,
                              &DtTimeZone_Type, &DtTime_Type, &DtDateTime_Type};
    for (TalTypeObject *type : types) {
        if (TalType_Ready(type) < 0) {
            return -1;
        }
    }
    dt_delta_zero_obj = dt_delta_new(0, 0, 0, 0, &DtDelta_Type);
    if (dt_delta_zero_obj == nullptr) {
        return -1;
    }
    _Tal_SetImmortal(dt_delta_zero_obj);
    // UTC is assembled by hand because dt_timezone_new answers a nameless zero offset with dt_utc
    // itself, which is still null here.
    TimeZoneObject *utc = TalObject_New(TimeZoneObject, &DtTimeZone_Type);
    if (utc == nullptr) {
        return -1;
    }
    utc->offset = dt_delta_zero_obj;
    utc->name = nullptr;
    _Tal_SetImmortal((TalObject *)utc);
    dt_utc = (TalObject *)utc;
    dt_capi.TimeZone_UTC = dt_utc;
    if (dt_date_ready() < 0) {
        return -1;
    }
    // Has to follow the assignment of dt_utc, which it stores as timezone.utc.
    if (dt_add_class_constants() < 0) {
        return -1;
    }
    dt_types_ready = true;
    return 0;
}

// Runs for each module object created. The types and constants are shared through dt_ready_types,
// while the names and the capsule are added to every module anew.
int dt_exec(TalObject *module) {
    if (dt_ready_types() < 0) {
        return -1;
    }
    if (TalModule_AddIntConstant(module, "MINYEAR", DT_MINYEAR) < 0 ||
        TalModule_AddIntConstant(module, "MAXYEAR", DT_MAXYEAR) < 0) {
        return -1;
    }
    struct Entry {
        const char *name;
        TalObject *value;
    } entries[] = {
        {"date", (TalObject *)&DtDate_Type},
        {"datetime", (TalObject *)&DtDateTime_Type},
        {"time", (TalObject *)&DtTime_Type},
        {"timedelta", (TalObject *)&DtDelta_Type},
        {"tzinfo", (TalObject *)&DtTZInfo_Type},
        {"timezone", (TalObject *)&DtTimeZone_Type},
        {"UTC", dt_utc},
    };
    for (const Entry &entry : entries) {
        if (TalModule_AddObjectRef(module, entry.name, entry.value) < 0) {
            return -1;
        }
    }
    // The capsule has no destructor because dt_capi is static storage. TalModule_Add then takes
    // over the capsule reference, so there is nothing to release here.
    TalObject *capsule = TalCapsule_New(&dt_capi, TalDateTime_CAPSULE_NAME, nullptr);
    if (capsule == nullptr) {
        return -1;
    }
    return TalModule_Add(module, "datetime_CAPI", capsule);
}

TalModuleDef_Slot dt_slots[] = {
    {Tal_mod_exec, (void *)dt_exec},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The state size is 0: everything the module keeps lives in static variables, not in the module
// object.
TalModuleDef dt_module = {
    TalModuleDef_HEAD_INIT,
    "datetime",
    "Fast implementation of the datetime module.",
    0,
    nullptr,
    dt_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Only hands back the definition, as multi-phase initialisation requires. The actual setup happens
// when the import system runs dt_exec.
extern "C" TalObject *TalInit_datetime(void) { return TalModuleDef_Init(&dt_module); }
