/* Calendar conversions of the native time module: struct_time (a struct
   sequence of nine visible fields plus tm_zone and tm_gmtoff), gmtime,
   localtime, mktime, strftime, asctime, ctime, and the time-zone attributes
   timezone, altzone, daylight and tzname that tzset() recomputes. Built
   into libtalvo3.14 with the rest of runtime/src/stdlib (time.cpp adds
   these to the module). */
#include "stdlib/stdlib_module.h"
#include "stdlib/time_impl.h"
#include "internal/state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// The order is a contract: struct_time_from_tm and time_tm_from_tuple address these fields by
// position, with tm_zone at 9 and tm_gmtoff at 10.
TalStructSequence_Field struct_time_fields[] = {
    {"tm_year", "year, for example, 1993"},
    {"tm_mon", "month of year, range [1, 12]"},
    {"tm_mday", "day of month, range [1, 31]"},
    {"tm_hour", "hours, range [0, 23]"},
    {"tm_min", "minutes, range [0, 59]"},
    {"tm_sec", "seconds, range [0, 61])"},
    {"tm_wday", "day of week, range [0, 6], Monday is 0"},
    {"tm_yday", "day of year, range [1, 366]"},
    {"tm_isdst", "1 if summer time is in effect, 0 if not, and -1 if unknown"},
    {"tm_zone", "abbreviation of timezone name"},
    {"tm_gmtoff", "offset from UTC in seconds"},
    {nullptr, nullptr},
};

// The final 9 is the visible length. Indexing, unpacking and the tuple size stop there, while
// tm_zone and tm_gmtoff are reached by attribute name only.
TalStructSequence_Desc struct_time_desc = {
    "time.struct_time",
    "The time value as returned by gmtime(), localtime(), and strptime(), and\n"
    "accepted by asctime(), mktime() and strftime(). May be considered as a\n"
    "sequence of 9 integers.",
    struct_time_fields,
    9,
};

// Valid only once time_calendar_init has filled the slot. The type belongs to the module instance,
// so two interpreters don't share it.
TalTypeObject *time_struct_type(TalObject *module) {
    return (TalTypeObject *)_TalStdlib_State<TimeModuleState>(module)->struct_time_type;
}

// Named fields without the closing null row; time_calendar_init checks it against the table at
// compile time.
constexpr int kFieldCount = 11;

TalObject *struct_time_from_tm(TalObject *module, const struct tm *tm) {
    TalObject *result = TalStructSequence_New(time_struct_type(module));
    if (result == nullptr) {
        return nullptr;
    }
    // C counts years from 1900, months and year-days from 0, and weekdays from Sunday. Saturday 6
    // June 1998 arrives as 98, 5, 6 with tm_wday 6 and tm_yday 156, and leaves as 1998, 6, 6 with
    // weekday (6 + 6) % 7 = 5 and year-day 157. The long constants keep the year sum from
    // overflowing an int.
    long values[] = {tm->tm_year + 1900L, tm->tm_mon + 1L,        tm->tm_mday,      tm->tm_hour, tm->tm_min,
                     tm->tm_sec,          (tm->tm_wday + 6L) % 7, tm->tm_yday + 1L, tm->tm_isdst};
    for (int i = 0; i < 9; i++) {
        TalObject *item = TalLong_FromLong(values[i]);
        if (item == nullptr) {
            Tal_DECREF(result);
            return nullptr;
        }
        // The sequence takes over the reference, so a later failure releases the items through
        // `result` alone.
        TalStructSequence_SetItem(result, i, item);
    }
    TalObject *zone =
        tm->tm_zone != nullptr ? TalUnicode_DecodeLocale(tm->tm_zone, "surrogateescape") : Tal_NewRef(Tal_None);
    // Skipped when the zone failed, so the single test below covers both objects; the XDECREF
    // there copes with a zone that is NULL.
    TalObject *gmtoff = zone != nullptr ? TalLong_FromLong(tm->tm_gmtoff) : nullptr;
    if (gmtoff == nullptr) {
        Tal_XDECREF(zone);
        Tal_DECREF(result);
        return nullptr;
    }
    TalStructSequence_SetItem(result, 9, zone);
    TalStructSequence_SetItem(result, 10, gmtoff);
    return result;
}

/* Seconds from an optional argument (None or absent: now). */
int time_seconds_arg(TalObject *arg, time_t *seconds) {
    if (arg == nullptr || arg == Tal_None) {
        *seconds = time(nullptr);
        return 0;
    }
    // Rounding down keeps times before the epoch in the second that contains them: -0.5 becomes
    // -1, not 0, and 1.9 becomes 1.
    return _TalTime_ObjectToTime_t(arg, seconds, _TalTime_ROUND_FLOOR);
}

// Common body of gmtime and localtime. `format` makes the argument optional and carries the
// function name for parsing errors.
TalObject *time_convert(TalObject *module, TalObject *args, const char *format, bool local) {
    TalObject *arg = nullptr;
    if (!TalArg_ParseTuple(args, format, &arg)) {
        return nullptr;
    }
    time_t seconds;
    if (time_seconds_arg(arg, &seconds) < 0) {
        return nullptr;
    }
    struct tm tm;
    // Cleared so that a zero after a failed call means no reason was given, which is reported as
    // an overflow like EOVERFLOW.
    errno = 0;
    // The _r forms write into our own `tm`. The plain ones share a static buffer, which
    // interpreters with separate locks could overwrite for each other.
    struct tm *ok = local ? localtime_r(&seconds, &tm) : gmtime_r(&seconds, &tm);
    if (ok == nullptr) {
        if (errno == 0 || errno == EOVERFLOW) {
            TalErr_SetString(TalExc_OverflowError, "timestamp out of range for platform time_t");
        } else {
            TalErr_SetFromErrno(TalExc_OSError);
        }
        return nullptr;
    }
    return struct_time_from_tm(module, &tm);
}

TalObject *time_gmtime(TalObject *module, TalObject *args) {
    return time_convert(module, args, "|O:gmtime", false);
}
TalObject *time_localtime(TalObject *module, TalObject *args) {
    return time_convert(module, args, "|O:localtime", true);
}

/* A struct tm from a struct_time or a 9-tuple. The zone string of a
   struct_time is kept alive in *zone_holder while tm is in use. */
int time_tm_from_tuple(TalObject *module, TalObject *arg, struct tm *tm, TalObject **zone_holder,
                       const char *function) {
    *zone_holder = nullptr;
    if (!TalTuple_Check(arg)) {
        TalErr_SetString(TalExc_TypeError, "Tuple or struct_time argument required");
        return -1;
    }
    // A struct_time passes too, since its size counts only the nine visible fields.
    if (TalTuple_GET_SIZE(arg) != 9) {
        TalErr_Format(TalExc_TypeError, "%s(): illegal time tuple argument", function);
        return -1;
    }
    int values[9];
    for (int i = 0; i < 9; i++) {
        values[i] = TalLong_AsInt(TalTuple_GET_ITEM(arg, i));
        // -1 is an ordinary value here, for example an unknown tm_isdst, so the pending exception
        // decides.
        if (values[i] == -1 && TalErr_Occurred()) {
            return -1;
        }
    }
    // Leaves tm_zone null and tm_gmtoff 0 for a plain tuple, which has no values for them.
    std::memset(tm, 0, sizeof(*tm));
    tm->tm_year = values[0] - 1900;
    tm->tm_mon = values[1] - 1;
    tm->tm_mday = values[2];
    tm->tm_hour = values[3];
    tm->tm_min = values[4];
    tm->tm_sec = values[5];
    // Turns Monday-first into Sunday-first: 0 becomes 1 and 6 becomes 0. The remainder keeps the
    // sign of a negative input, so -3 gives -2 and the next step lifts it to 5. The result can
    // then index kDayNames.
    tm->tm_wday = (values[6] + 1) % 7;
    if (tm->tm_wday < 0) {
        tm->tm_wday += 7;
    }
    tm->tm_yday = values[7] - 1;
    tm->tm_isdst = values[8];
    // An exact match with this instance's type. Other nine-item tuples, subclasses included, have
    // their zone and offset ignored.
    if (Tal_IS_TYPE(arg, time_struct_type(module))) {
        TalObject *zone = TalStructSequence_GetItem(arg, 9);
        TalObject *gmtoff = TalStructSequence_GetItem(arg, 10);
        if (zone != nullptr && zone != Tal_None) {
            TalObject *bytes = TalUnicode_EncodeLocale(zone, "surrogateescape");
            if (bytes == nullptr) {
                return -1;
            }
            *zone_holder = bytes;
            // Points into the bytes object, not a copy, so releasing the holder early would leave
            // tm_zone dangling.
            tm->tm_zone = TalBytes_AS_STRING(bytes);
        }
        if (gmtoff != nullptr && gmtoff != Tal_None) {
            tm->tm_gmtoff = TalLong_AsLong(gmtoff);
            if (tm->tm_gmtoff == -1 && TalErr_Occurred()) {
                // Callers release the holder only after success, so it has to be dropped here.
                Tal_CLEAR(*zone_holder);
                return -1;
            }
        }
    }
    return 0;
}

/* Range checks of strftime and asctime; zero month, day and year-day stand
   for the first. */
int time_check_tm(struct tm *tm, TalObject *source) {
    // Month 0 has already been shifted to -1 by time_tm_from_tuple, and so becomes January. Month
    // 13 arrives as 12 and is rejected.
    if (tm->tm_mon == -1) {
        tm->tm_mon = 0;
    } else if (tm->tm_mon < 0 || tm->tm_mon > 11) {
        TalErr_SetString(TalExc_ValueError, "month out of range");
        return -1;
    }
    if (tm->tm_mday == 0) {
        tm->tm_mday = 1;
    } else if (tm->tm_mday < 0 || tm->tm_mday > 31) {
        TalErr_SetString(TalExc_ValueError, "day of month out of range");
        return -1;
    }
    if (tm->tm_hour < 0 || tm->tm_hour > 23) {
        TalErr_SetString(TalExc_ValueError, "hour out of range");
        return -1;
    }
    if (tm->tm_min < 0 || tm->tm_min > 59) {
        TalErr_SetString(TalExc_ValueError, "minute out of range");
        return -1;
    }
    // 60 and 61 are let through for leap seconds; 62 is not.
    if (tm->tm_sec < 0 || tm->tm_sec > 61) {
        TalErr_SetString(TalExc_ValueError, "seconds out of range");
        return -1;
    }
    // Read from the tuple again because tm_wday has already been wrapped: a weekday of -1 became 0
    // there and would pass for Sunday. Values above 6 are accepted and wrap, so 9 means (9 + 1) %
    // 7 = 3, Wednesday.
    int wday = TalLong_AsInt(TalTuple_GET_ITEM(source, 6));
    if (wday < 0) {
        TalErr_SetString(TalExc_ValueError, "day of week out of range");
        return -1;
    }
    // Year-day 0 was shifted to -1 and counts as the first day; 366 arrives as 365, the last one
    // accepted.
    if (tm->tm_yday == -1) {
        tm->tm_yday = 0;
    } else if (tm->tm_yday < 0 || tm->tm_yday > 365) {
        TalErr_SetString(TalExc_ValueError, "day of year out of range");
        return -1;
    }
    // Clamped rather than rejected: 5 is taken as 1 and -7 as -1.
    if (tm->tm_isdst < -1) {
        tm->tm_isdst = -1;
    } else if (tm->tm_isdst > 1) {
        tm->tm_isdst = 1;
    }
    return 0;
}

/* The tm for an optional time-tuple argument (absent or None: local now). */
int time_tm_arg(TalObject *module, TalObject *arg, struct tm *tm, TalObject **zone_holder, const char *function) {
    *zone_holder = nullptr;
    if (arg == nullptr || arg == Tal_None) {
        time_t now = time(nullptr);
        // These fields come from the C library already in range, so time_check_tm isn't needed,
        // and the holder stays NULL.
        if (localtime_r(&now, tm) == nullptr) {
            TalErr_SetFromErrno(TalExc_OSError);
            return -1;
        }
        return 0;
    }
    if (time_tm_from_tuple(module, arg, tm, zone_holder, function) < 0) {
        return -1;
    }
    // On success the caller owns the holder and must release it once it is done with tm_zone.
    if (time_check_tm(tm, arg) < 0) {
        Tal_CLEAR(*zone_holder);
        return -1;
    }
    return 0;
}

/* strftime() into a growing buffer. A leading space tells an empty result
   from a buffer that is too small. */
TalObject *time_format_tm(const char *fmt, size_t fmt_len, const struct tm *tm) {
    // Two extra bytes: the leading space and the terminating null.
    char *spaced = static_cast<char *>(TalMem_Malloc(fmt_len + 2));
    if (spaced == nullptr) {
        return TalErr_NoMemory();
    }
    spaced[0] = ' ';
    std::memcpy(spaced + 1, fmt, fmt_len + 1);
    TalObject *result = nullptr;
    // strftime() returns 0 when the text doesn't fit, so the buffer doubles from 256. Thanks to
    // the space, a format that expands to nothing still returns 1 and ends the loop.
    for (size_t size = 256;; size *= 2) {
        char *out = static_cast<char *>(TalMem_Malloc(size));
        if (out == nullptr) {
            TalErr_NoMemory();
            break;
        }
        size_t n = std::strftime(out, size, spaced, tm);
        // Bounds the growth. For a format of 2 bytes the limit is 256 * 4 = 1024, so sizes 256 to
        // 1024 are retried and a zero at 2048 is taken as an empty result.
        bool give_up = n == 0 && size > 256 * (fmt_len + 2);
        if (n > 0 || give_up) {
            // Drops the leading space: "%Y" yields " 1998" with n = 5, and the 4 bytes after the
            // space are decoded.
            result = n > 0 ? TalUnicode_DecodeLocaleAndSize(out + 1, (Tal_ssize_t)n - 1, "surrogateescape")
                           : TalUnicode_FromString("");
            TalMem_Free(out);
            break;
        }
        TalMem_Free(out);
    }
    TalMem_Free(spaced);
    return result;
}

TalObject *time_strftime(TalObject *module, TalObject *args) {
    TalObject *format;
    TalObject *arg = nullptr;
    if (!TalArg_ParseTuple(args, "U|O:strftime", &format, &arg)) {
        return nullptr;
    }
    struct tm tm;
    TalObject *zone = nullptr;
    if (time_tm_arg(module, arg, &tm, &zone, "strftime") < 0) {
        return nullptr;
    }
    Tal_ssize_t fmt_len;
    const char *fmt = TalUnicode_AsUTF8AndSize(format, &fmt_len);
    if (fmt == nullptr) {
        Tal_XDECREF(zone);
        return nullptr;
    }
    // C's strftime() would stop at the first null and silently drop the rest of the format, so a
    // length mismatch is an error.
    if (std::strlen(fmt) != (size_t)fmt_len) {
        Tal_XDECREF(zone);
        TalErr_SetString(TalExc_ValueError, "embedded null character");
        return nullptr;
    }
    TalObject *result = time_format_tm(fmt, (size_t)fmt_len, &tm);
    // Released only after formatting, because %Z may read tm_zone, which can point into this
    // object.
    Tal_XDECREF(zone);
    return result;
}

// Doesn't call time_check_tm, since the C mktime() normalises out-of-range fields: 32 January is
// taken as 1 February.
TalObject *time_mktime(TalObject *module, TalObject *arg) {
    struct tm tm;
    TalObject *zone;
    if (time_tm_from_tuple(module, arg, &tm, &zone, "mktime") < 0) {
        return nullptr;
    }
    Tal_XDECREF(zone);
    // The string has just been released, so the pointer is cleared before `tm` is used again.
    tm.tm_zone = nullptr;
    tm.tm_wday = -1; /* stays -1 only when mktime() fails */
    time_t result = mktime(&tm);
    // -1 is also a valid time, one second before the epoch. In UTC, 23:59:59 on 31 December 1969
    // returns -1 but sets tm_wday to 3, so both tests are needed to recognise a failure.
    if (result == (time_t)-1 && tm.tm_wday == -1) {
        TalErr_SetString(TalExc_OverflowError, "mktime argument out of range");
        return nullptr;
    }
    return TalFloat_FromDouble((double)result);
}

// Sunday first, as tm_wday counts. The names are fixed English and don't follow the locale.
const char *const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Indexes both name tables unchecked, so tm_wday must be 0 to 6 and tm_mon 0 to 11; callers pass a
// `tm` from time_tm_arg or localtime_r. The %3d also supplies the gap after the month, giving "Jun
// 6" and "Jun 16".
TalObject *time_format_asctime(const struct tm *tm) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%s %s%3d %.2d:%.2d:%.2d %d", kDayNames[tm->tm_wday], kMonthNames[tm->tm_mon],
                  tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec, 1900 + tm->tm_year);
    return TalUnicode_FromString(buf);
}

TalObject *time_asctime(TalObject *module, TalObject *args) {
    TalObject *arg = nullptr;
    if (!TalArg_ParseTuple(args, "|O:asctime", &arg)) {
        return nullptr;
    }
    struct tm tm;
    TalObject *zone;
    if (time_tm_arg(module, arg, &tm, &zone, "asctime") < 0) {
        return nullptr;
    }
    // Can go before formatting, unlike in strftime, because time_format_asctime doesn't read
    // tm_zone.
    Tal_XDECREF(zone);
    return time_format_asctime(&tm);
}

TalObject *time_ctime(TalObject *, TalObject *args) {
    TalObject *arg = nullptr;
    if (!TalArg_ParseTuple(args, "|O:ctime", &arg)) {
        return nullptr;
    }
    time_t seconds;
    if (time_seconds_arg(arg, &seconds) < 0) {
        return nullptr;
    }
    struct tm tm;
    // Goes straight from seconds to text, with no struct_time in between.
    if (localtime_r(&seconds, &tm) == nullptr) {
        TalErr_SetString(TalExc_OverflowError, "timestamp out of range for platform time_t");
        return nullptr;
    }
    return time_format_asctime(&tm);
}

/* timezone, altzone, daylight and tzname from the offsets in force in
   January and July of this year. */
int time_set_zone_attributes(TalObject *module) {
    time_t now = time(nullptr);
    struct tm today;
    localtime_r(&now, &today);
    struct tm probe = {};
    probe.tm_year = today.tm_year;
    probe.tm_mday = 1;
    // Asks mktime() to work out for itself whether summer time applies on that date.
    probe.tm_isdst = -1;
    time_t jan_t = mktime(&probe);
    // mktime() has filled in and normalised the record, tm_isdst included, so it is reset before
    // the July probe.
    probe = {};
    probe.tm_year = today.tm_year;
    // July, counted from 0.
    probe.tm_mon = 6;
    probe.tm_mday = 1;
    probe.tm_isdst = -1;
    time_t jul_t = mktime(&probe);
    struct tm jan, jul;
    localtime_r(&jan_t, &jan);
    localtime_r(&jul_t, &jul);
    // tm_gmtoff is positive east of UTC, while timezone and altzone count seconds west. New York's
    // -18000 in January becomes 18000, and its -14400 in July becomes 14400.
    long jan_zone = -jan.tm_gmtoff;
    long jul_zone = -jul.tm_gmtoff;
    const char *jan_name = jan.tm_zone ? jan.tm_zone : "";
    const char *jul_name = jul.tm_zone ? jul.tm_zone : "";
    // Summer time moves the clock ahead, which makes the westward value smaller. Sydney has -39600
    // in January and -36000 in July, so it is southern: timezone becomes -36000 and altzone
    // -39600. New York, with 18000 and 14400, is not.
    bool southern = jan_zone < jul_zone; /* summer time in January */
    long zone = southern ? jul_zone : jan_zone;
    long alt = southern ? jan_zone : jul_zone;
    // Standard name first, summer name second, swapped by the same test as the offsets so that
    // tzname[0] goes with timezone and tzname[1] with altzone. N hands the new strings over to the
    // tuple.
    TalObject *names =
        Tal_BuildValue("(NN)", TalUnicode_DecodeLocale(southern ? jul_name : jan_name, "surrogateescape"),
                       TalUnicode_DecodeLocale(southern ? jan_name : jul_name, "surrogateescape"));
    if (names == nullptr) {
        return -1;
    }
    // daylight says only that the January and July offsets differ, not that summer time is in
    // force now.
    if (TalModule_Add(module, "tzname", names) < 0 ||
        TalModule_Add(module, "timezone", TalLong_FromLong(zone)) < 0 ||
        TalModule_Add(module, "altzone", TalLong_FromLong(alt)) < 0 ||
        TalModule_Add(module, "daylight", TalLong_FromLong(jan_zone != jul_zone)) < 0) {
        return -1;
    }
    return 0;
}

TalObject *time_tzset(TalObject *module, TalObject *) {
    // Must come first: the attributes are computed from the zone rules the C library holds, and
    // this call makes it reread TZ.
    tzset();
    if (time_set_zone_attributes(module) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

}  // namespace

// Outside the anonymous namespace because time_exec in time.cpp adds this table to the module.
TalMethodDef time_calendar_methods[] = {
    {"gmtime", time_gmtime, METH_VARARGS, "gmtime([seconds]) -> struct_time in UTC."},
    {"localtime", time_localtime, METH_VARARGS, "localtime([seconds]) -> struct_time in local time."},
    {"mktime", time_mktime, METH_O, "mktime(tuple) -> seconds since the epoch of a local time."},
    {"strftime", time_strftime, METH_VARARGS, "strftime(format[, tuple]) -> formatted time."},
    {"asctime", time_asctime, METH_VARARGS, "asctime([tuple]) -> 'Sat Jun 06 16:26:11 1998'."},
    {"ctime", time_ctime, METH_VARARGS, "ctime([seconds]) -> asctime(localtime(seconds))."},
    {"tzset", time_tzset, METH_NOARGS, "Reads the TZ environment variable again."},
    {nullptr, nullptr, 0, nullptr},
};

int time_calendar_init(TalObject *module) {
    static_assert(sizeof(struct_time_fields) / sizeof(struct_time_fields[0]) == kFieldCount + 1);
    // The slot keeps its own reference for the life of the module state, and the module attribute
    // holds another. Deleting or rebinding time.struct_time therefore doesn't affect
    // time_struct_type.
    TalObject **slot = &_TalStdlib_State<TimeModuleState>(module)->struct_time_type;
    *slot = (TalObject *)TalStructSequence_NewType(&struct_time_desc);
    if (*slot == nullptr || TalModule_AddObjectRef(module, "struct_time", *slot) < 0) {
        return -1;
    }
    // localtime_r isn't required to read TZ itself, so the zone rules are loaded before the
    // attributes are first computed.
    tzset();
    return time_set_zone_attributes(module);
}
