/* The date type of the native datetime module: construction (fields, pickle
   state, timestamps, ordinals, ISO text and ISO calendar), calendar queries,
   text forms, comparison, hashing and date arithmetic. Built into
   libtalvo3.14 from runtime/src/stdlib. */
#include "stdlib/datetime_impl.h"

#include <cstring>
#include <ctime>

namespace {

// Indexed by dt_weekday, where Monday is 0. Both name tables are fixed English text, so ctime
// output does not change with the locale.
const char *const kDayNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char *const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Created once by dt_date_ready. date_isocalendar depends on it, so it must exist before any date
// method can be called.
TalTypeObject *iso_calendar_type;

TalStructSequence_Field iso_calendar_fields[] = {
    {"year", nullptr}, {"week", nullptr}, {"weekday", nullptr}, {nullptr, nullptr}};
TalStructSequence_Desc iso_calendar_desc = {"datetime.IsoCalendarDate", "ISO calendar date: (year, week, weekday)",
                                            iso_calendar_fields, 3};

// The year is stored high byte first: 2024 becomes 7 and 232. That order makes a byte comparison
// chronological, and comparing, hashing and pickling all use these four bytes directly. The values
// must be checked beforehand, because the casts would silently cut them.
void date_set_fields(TalObject *self, int y, int m, int d) {
    TalDateTime_Date *date = DT_DATE(self);
    date->data[0] = (unsigned char)(y >> 8);
    date->data[1] = (unsigned char)(y & 0xff);
    date->data[2] = (unsigned char)m;
    date->data[3] = (unsigned char)d;
}

int date_ordinal(TalObject *self) {
    return dt_ymd_to_ord(TalDateTime_GET_YEAR(self), TalDateTime_GET_MONTH(self), TalDateTime_GET_DAY(self));
}

// The range is checked first because dt_ord_to_ymd does no checking of its own. The failure is an
// OverflowError, which suits arithmetic; date_fromordinal tests the range earlier to raise
// ValueError instead.
TalObject *date_from_ordinal(int ordinal, TalTypeObject *type) {
    if (ordinal < 1 || ordinal > DT_MAXORDINAL) {
        TalErr_SetString(TalExc_OverflowError, "date value out of range");
        return nullptr;
    }
    int y, m, d;
    dt_ord_to_ymd(ordinal, &y, &m, &d);
    return dt_date_new_subclass(y, m, d, type);
}

}  // namespace

// Checks the fields and allocates the given type directly, without calling a subclass constructor.
// Returns a new reference, or null with an exception set.
TalObject *dt_date_new(int y, int m, int d, TalTypeObject *type) {
    if (dt_check_date_args(y, m, d) < 0) {
        return nullptr;
    }
    TalObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    // -1 marks the hash as not yet computed; date_hash fills it in on first use.
    DT_DATE(self)->hashcode = -1;
    DT_DATE(self)->hastzinfo = 0;
    date_set_fields(self, y, m, d);
    return self;
}

// Creates a date for whichever class a class method was called on. The two built-in types take a
// direct path, datetime as midnight without a time zone. Any other class is called with three ints
// so that its own constructor runs.
TalObject *dt_date_new_subclass(int y, int m, int d, TalTypeObject *type) {
    if (type == &DtDate_Type) {
        return dt_date_new(y, m, d, type);
    }
    if (type == &DtDateTime_Type) {
        return dt_datetime_new(y, m, d, 0, 0, 0, 0, Tal_None, 0, type);
    }
    return TalObject_CallFunction((TalObject *)type, "iii", y, m, d);
}

TalObject *dt_date_from_timestamp(TalTypeObject *type, TalObject *timestamp) {
    time_t t;
    // Fractions are rounded down and not toward zero, so -0.5 becomes -1, the last second before
    // the epoch, and stays on the earlier day.
    if (_TalTime_ObjectToTime_t(timestamp, &t, _TalTime_ROUND_FLOOR) < 0) {
        return nullptr;
    }
    long long wall;
    if (dt_local_wall(t, &wall) < 0) {
        return nullptr;
    }
    // The wall count includes the day ordinal, so division drops the time of day. 10:00 on 1 March
    // 2024 is 738946 * 86400 + 36000, which gives back 738946.
    return date_from_ordinal((int)(wall / 86400), type);
}

namespace {

/* ---- construction ----------------------------------------------------------- */

TalObject *date_tp_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    /* Pickle state: one bytes object of the packed fields. */
    if (TalTuple_Size(args) == 1 && (kwargs == nullptr || TalDict_Size(kwargs) == 0)) {
        TalObject *state = TalTuple_GetItem(args, 0);
        // A single argument that is not bytes of exactly this size falls through to the normal
        // parsing, which then reports the missing fields.
        if (TalBytes_Check(state) && TalBytes_Size(state) == _TalDateTime_DATE_DATASIZE) {
            const unsigned char *p = (const unsigned char *)TalBytes_AsString(state);
            // Reverses date_set_fields: bytes 7 and 232 give 7 * 256 + 232 = 2024. The fields
            // still pass through dt_check_date_args, so a damaged state raises ValueError.
            return dt_date_new((p[0] << 8) | p[1], p[2], p[3], type);
        }
    }
    static char *keywords[] = {(char *)"year", (char *)"month", (char *)"day", nullptr};
    int y, m, d;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "iii:date", keywords, &y, &m, &d)) {
        return nullptr;
    }
    // Must be dt_date_new and not dt_date_new_subclass. The latter calls the class, which would
    // lead back here and recurse without end for a subclass.
    return dt_date_new(y, m, d, type);
}

TalObject *date_today(TalObject *cls, TalObject *) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    TalObject *now = TalFloat_FromDouble((double)ts.tv_sec + ts.tv_nsec * 1e-9);
    if (now == nullptr) {
        return nullptr;
    }
    // Looked up by name on cls, so a subclass that overrides fromtimestamp also changes what today
    // returns.
    TalObject *result = TalObject_CallMethod(cls, "fromtimestamp", "O", now);
    Tal_DECREF(now);
    return result;
}

TalObject *date_fromtimestamp(TalObject *cls, TalObject *timestamp) {
    return dt_date_from_timestamp((TalTypeObject *)cls, timestamp);
}

TalObject *date_fromordinal(TalObject *cls, TalObject *arg) {
    int ordinal = TalLong_AsInt(arg);
    // -1 is both the error marker and a possible input, so the pending exception decides. A
    // genuine -1 goes on to the range test below.
    if (ordinal == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    if (ordinal < 1) {
        TalErr_SetString(TalExc_ValueError, "ordinal must be >= 1");
        return nullptr;
    }
    if (ordinal > DT_MAXORDINAL) {
        // The message names the first year past the limit, because an ordinal this large has no
        // valid year to show.
        TalErr_Format(TalExc_ValueError, "year %i is out of range", DT_MAXYEAR + 1);
        return nullptr;
    }
    return date_from_ordinal(ordinal, (TalTypeObject *)cls);
}

TalObject *date_fromisoformat(TalObject *cls, TalObject *text) {
    if (!TalUnicode_Check(text)) {
        TalErr_Format(TalExc_TypeError, "fromisoformat: argument must be str");
        return nullptr;
    }
    Tal_ssize_t len;
    const char *s = TalUnicode_AsUTF8AndSize(text, &len);
    if (s == nullptr) {
        return nullptr;
    }
    int y, m, d;
    // The result must equal the full length, so text that goes on after a valid date is rejected
    // as well.
    if (dt_parse_isodate(s, len, &y, &m, &d) != (int)len) {
        TalErr_Format(TalExc_ValueError, "Invalid isoformat string: %R", text);
        return nullptr;
    }
    return dt_date_new_subclass(y, m, d, (TalTypeObject *)cls);
}

TalObject *date_fromisocalendar(TalObject *cls, TalObject *args, TalObject *kwargs) {
    static char *keywords[] = {(char *)"year", (char *)"week", (char *)"day", nullptr};
    int year, week, day;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "iii:fromisocalendar", keywords, &year, &week, &day)) {
        return nullptr;
    }
    if (year < DT_MINYEAR || year > DT_MAXYEAR) {
        TalErr_Format(TalExc_ValueError, "year %i is out of range", year);
        return nullptr;
    }
    int max_week = 52;
    // 2020 starts on a Wednesday and is a leap year, so week 53 is allowed. 2021 starts on a
    // Friday, so its limit stays at 52.
    if (week == 53) {
        /* A year has 53 ISO weeks when it starts on a Thursday, or on a
           Wednesday in a leap year. */
        int first = dt_weekday(year, 1, 1);
        if (first == 3 || (first == 2 && dt_is_leap(year))) {
            max_week = 53;
        }
    }
    if (week < 1 || week > max_week) {
        TalErr_Format(TalExc_ValueError, "Invalid week: %d", week);
        return nullptr;
    }
    if (day < 1 || day > 7) {
        TalErr_Format(TalExc_ValueError, "Invalid weekday: %d (range is [1, 7])", day);
        return nullptr;
    }
    // Counts from the Monday of week 1. Year 2020, week 53, day 5 is 30 December 2019 plus 364 + 4
    // days, which is 1 January 2021. Days in the last week of the last supported year can pass
    // DT_MAXORDINAL, and date_from_ordinal then raises OverflowError.
    int ordinal = dt_iso_week1_monday(year) + (week - 1) * 7 + day - 1;
    return date_from_ordinal(ordinal, (TalTypeObject *)cls);
}

/* ---- queries ------------------------------------------------------------------ */

TalObject *date_get_year(TalObject *self, void *) { return TalLong_FromLong(TalDateTime_GET_YEAR(self)); }
TalObject *date_get_month(TalObject *self, void *) { return TalLong_FromLong(TalDateTime_GET_MONTH(self)); }
TalObject *date_get_day(TalObject *self, void *) { return TalLong_FromLong(TalDateTime_GET_DAY(self)); }

TalObject *date_toordinal(TalObject *self, TalObject *) { return TalLong_FromLong(date_ordinal(self)); }

TalObject *date_weekday(TalObject *self, TalObject *) { return TalLong_FromLong((date_ordinal(self) + 6) % 7); }

TalObject *date_isoweekday(TalObject *self, TalObject *) {
    return TalLong_FromLong((date_ordinal(self) + 6) % 7 + 1);
}

// First places the date relative to week 1 of its calendar year, then moves to a neighbouring ISO
// year if it falls outside. The ISO year can therefore differ from the calendar year near 1
// January.
TalObject *date_isocalendar(TalObject *self, TalObject *) {
    int year = TalDateTime_GET_YEAR(self);
    int ordinal = date_ordinal(self);
    int week1 = dt_iso_week1_monday(year);
    int today = ordinal;
    long long day;
    // The division rounds down, so a date before week 1 gives a negative week and a weekday still
    // within 0 to 6. 1 January 2021 lies 3 days before its week 1: w = -1 and day = 4. Recounted
    // from 2020 it is 368 days in, so w = 52 and the result is (2020, 53, 5).
    long long w = dt_divmod(today - week1, 7, &day);
    if (w < 0) {
        year -= 1;
        week1 = dt_iso_week1_monday(year);
        w = dt_divmod(today - week1, 7, &day);
    } else if (w >= 52 && today >= dt_iso_week1_monday(year + 1)) {
        // The date already lies in week 1 of the next year. 30 December 2024 is 364 days after its
        // week 1 Monday, and week 1 of 2025 starts that same day, so the result is (2025, 1, 1).
        // The weekday needs no change because both counts start on a Monday.
        year += 1;
        w = 0;
    }
    TalObject *result = TalStructSequence_New(iso_calendar_type);
    if (result == nullptr) {
        return nullptr;
    }
    TalObject *items[3] = {TalLong_FromLong(year), TalLong_FromLong((long)w + 1), TalLong_FromLong((long)day + 1)};
    for (int i = 0; i < 3; i++) {
        if (items[i] == nullptr) {
            // Items before i already belong to result and go with it. Those after i are still
            // owned here, and some may be null too.
            for (int j = i + 1; j < 3; j++) {
                Tal_XDECREF(items[j]);
            }
            Tal_DECREF(result);
            return nullptr;
        }
        TalStructSequence_SetItem(result, i, items[i]);
    }
    return result;
}

TalObject *date_repr(TalObject *self) {
    return TalUnicode_FromFormat("%s(%d, %d, %d)", Tal_TYPE(self)->tp_name, TalDateTime_GET_YEAR(self),
                                 TalDateTime_GET_MONTH(self), TalDateTime_GET_DAY(self));
}

TalObject *date_isoformat(TalObject *self, TalObject *) {
    return TalUnicode_FromFormat("%04d-%02d-%02d", TalDateTime_GET_YEAR(self), TalDateTime_GET_MONTH(self),
                                 TalDateTime_GET_DAY(self));
}

// Calls isoformat by name, so a subclass that overrides it also changes str().
TalObject *date_str(TalObject *self) { return TalObject_CallMethod(self, "isoformat", nullptr); }

TalObject *date_ctime(TalObject *self, TalObject *) {
    int y = TalDateTime_GET_YEAR(self), m = TalDateTime_GET_MONTH(self), d = TalDateTime_GET_DAY(self);
    int hh = 0, mm = 0, ss = 0;
    // A datetime passed in supplies its own time of day; a plain date prints midnight.
    if (DT_IS_DATETIME(self)) {
        hh = TalDateTime_DATE_GET_HOUR(self);
        mm = TalDateTime_DATE_GET_MINUTE(self);
        ss = TalDateTime_DATE_GET_SECOND(self);
    }
    char text[64];
    // The day is padded with a space, not a zero, as in C's ctime: Fri Mar  1 00:00:00 2024. The
    // text is 24 characters long, well within the buffer.
    snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %04d", kDayNames[dt_weekday(y, m, d)],
             kMonthNames[m - 1], d, hh, mm, ss, y);
    return TalUnicode_FromString(text);
}

TalObject *date_strftime(TalObject *self, TalObject *args, TalObject *kwargs) {
    static char *keywords[] = {(char *)"format", nullptr};
    TalObject *format;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "U:strftime", keywords, &format)) {
        return nullptr;
    }
    return dt_strftime(self, format, nullptr, 0);
}

TalObject *date_format(TalObject *self, TalObject *arg) {
    if (!TalUnicode_Check(arg)) {
        TalErr_Format(TalExc_TypeError, "__format__() argument must be str, not %.200s", Tal_TYPE(arg)->tp_name);
        return nullptr;
    }
    // With no format the result is str(self). Otherwise strftime is called by name, which again
    // respects overrides in subclasses.
    if (TalUnicode_GetLength(arg) == 0) {
        return TalObject_Str(self);
    }
    return TalObject_CallMethod(self, "strftime", "O", arg);
}

TalObject *date_timetuple(TalObject *self, TalObject *) {
    return dt_build_struct_time(TalDateTime_GET_YEAR(self), TalDateTime_GET_MONTH(self), TalDateTime_GET_DAY(self),
                                0, 0, 0, -1);
}

TalObject *date_replace(TalObject *self, TalObject *args, TalObject *kwargs) {
    static char *keywords[] = {(char *)"year", (char *)"month", (char *)"day", nullptr};
    // The current fields serve as defaults, and the parser overwrites only those that the caller
    // passes.
    int y = TalDateTime_GET_YEAR(self), m = TalDateTime_GET_MONTH(self), d = TalDateTime_GET_DAY(self);
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|iii:replace", keywords, &y, &m, &d)) {
        return nullptr;
    }
    // The combined fields are checked again: replacing the month of 31 January with 2 raises
    // ValueError and does not move the day. The type of self is kept.
    return dt_date_new_subclass(y, m, d, Tal_TYPE(self));
}

// Produces (type, (bytes,)), the form date_tp_new recognises as pickle state. "N" hands the new
// bytes object over to the tuple.
TalObject *date_reduce(TalObject *self, TalObject *) {
    return Tal_BuildValue(
        "(O(N))", Tal_TYPE(self),
        TalBytes_FromStringAndSize((const char *)DT_DATE(self)->data, _TalDateTime_DATE_DATASIZE));
}

// Computed once and cached in the object, which works because a date's fields do not change. It
// covers the same bytes that date_richcompare compares, so equal dates hash equal.
Tal_hash_t date_hash(TalObject *self) {
    TalDateTime_Date *d = DT_DATE(self);
    if (d->hashcode == -1) {
        d->hashcode = Tal_HashBuffer(d->data, _TalDateTime_DATE_DATASIZE);
    }
    return d->hashcode;
}

TalObject *date_richcompare(TalObject *a, TalObject *b, int op) {
    /* A date never orders against a datetime. */
    if (!DT_IS_DATE(b) || DT_IS_DATETIME(a) != DT_IS_DATETIME(b)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    // Byte order equals date order because the year comes first with its high byte leading. 31
    // December 2023 is 7, 231, 12, 31 and 1 January 2024 is 7, 232, 1, 1, so the second byte
    // decides.
    int diff = memcmp(DT_DATE(a)->data, DT_DATE(b)->data, _TalDateTime_DATE_DATASIZE);
    return dt_richcompare_ints(diff, op);
}

/* ---- arithmetic ------------------------------------------------------------- */

TalObject *date_shift(TalObject *date, TalObject *delta, int sign) {
    // Only the days field counts. A delta of -1 hour is stored as -1 day plus 82800 seconds, so
    // adding it moves the date back one day. The sum is 64-bit so that it cannot overflow before
    // the range test and the cast to int.
    long long ordinal = (long long)date_ordinal(date) + sign * (long long)DT_DELTA(delta)->days;
    if (ordinal < 1 || ordinal > DT_MAXORDINAL) {
        TalErr_SetString(TalExc_OverflowError, "date value out of range");
        return nullptr;
    }
    return date_from_ordinal((int)ordinal, Tal_TYPE(date));
}

// The slot is called for either operand order, so both date + delta and delta + date are handled.
// A datetime on either side gets NotImplemented, which leaves the work to that type's own
// addition.
TalObject *date_add(TalObject *a, TalObject *b) {
    if (DT_IS_DATETIME(a) || DT_IS_DATETIME(b)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    if (DT_IS_DATE(a) && DT_IS_DELTA(b)) {
        return date_shift(a, b, 1);
    }
    if (DT_IS_DELTA(a) && DT_IS_DATE(b)) {
        return date_shift(b, a, 1);
    }
    Tal_RETURN_NOTIMPLEMENTED;
}

// Subtraction is not symmetric: the left side must be a date, so delta - date is unsupported. Two
// dates give a timedelta of whole days: 1 March 2024 minus 1 February 2024 is 29 days.
TalObject *date_subtract(TalObject *a, TalObject *b) {
    if (DT_IS_DATETIME(a) || DT_IS_DATETIME(b) || !DT_IS_DATE(a)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    if (DT_IS_DATE(b)) {
        return dt_delta_new(date_ordinal(a) - date_ordinal(b), 0, 0, 0, &DtDelta_Type);
    }
    if (DT_IS_DELTA(b)) {
        return date_shift(a, b, -1);
    }
    Tal_RETURN_NOTIMPLEMENTED;
}

TalObject *date_strptime(TalObject *cls, TalObject *args) {
    TalObject *text, *format;
    if (!TalArg_ParseTuple(args, "UU:strptime", &text, &format)) {
        return nullptr;
    }
    return dt_strptime((TalTypeObject *)cls, text, format, 0);
}

// There are no setters, so the fields are read-only from scripts. The cached hash relies on that.
TalGetSetDef date_getset[] = {
    {"year", date_get_year, nullptr, nullptr, nullptr},
    {"month", date_get_month, nullptr, nullptr, nullptr},
    {"day", date_get_day, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Entries with METH_CLASS receive the class and not an instance as first argument. Functions that
// take keywords have a third parameter, hence the casts to the table's pointer type.
TalMethodDef date_methods[] = {
    {"today", date_today, METH_NOARGS | METH_CLASS,
     "Current date or datetime:  same as self.__class__.fromtimestamp(time.time())."},
    {"fromtimestamp", date_fromtimestamp, METH_O | METH_CLASS, "Create a date from a POSIX timestamp."},
    {"fromordinal", date_fromordinal, METH_O | METH_CLASS,
     "int -> date corresponding to a proleptic Gregorian ordinal."},
    {"fromisoformat", date_fromisoformat, METH_O | METH_CLASS,
     "str -> Construct a date from a string in ISO 8601 format."},
    {"strptime", date_strptime, METH_VARARGS | METH_CLASS,
     "string, format -> new date parsed from a string (like time.strptime())."},
    {"fromisocalendar", (TalCFunction)(void (*)(void))date_fromisocalendar,
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "int, int, int -> Construct a date from the ISO year, week number and weekday."},
    {"ctime", date_ctime, METH_NOARGS, "Return ctime() style string."},
    {"strftime", (TalCFunction)(void (*)(void))date_strftime, METH_VARARGS | METH_KEYWORDS,
     "format -> strftime() style string."},
    {"__format__", date_format, METH_O, "Formats self with strftime."},
    {"timetuple", date_timetuple, METH_NOARGS, "Return time tuple, compatible with time.localtime()."},
    {"isocalendar", date_isocalendar, METH_NOARGS,
     "Return a named tuple containing ISO year, week number, and weekday."},
    {"isoformat", date_isoformat, METH_NOARGS, "Return string in ISO 8601 format, YYYY-MM-DD."},
    {"isoweekday", date_isoweekday, METH_NOARGS,
     "Return the day of the week represented by the date.\nMonday == 1 ... Sunday == 7"},
    {"toordinal", date_toordinal, METH_NOARGS,
     "Return proleptic Gregorian ordinal.  January 1 of year 1 is day 1."},
    {"weekday", date_weekday, METH_NOARGS,
     "Return the day of the week represented by the date.\nMonday == 0 ... Sunday == 6"},
    {"replace", (TalCFunction)(void (*)(void))date_replace, METH_VARARGS | METH_KEYWORDS,
     "Return date with new specified fields."},
    {"__replace__", (TalCFunction)(void (*)(void))date_replace, METH_VARARGS | METH_KEYWORDS,
     "The same as replace()."},
    {"__reduce__", date_reduce, METH_NOARGS, "__reduce__() -> (cls, state)"},
    {nullptr, nullptr, 0, nullptr},
};

TalNumberMethods date_as_number = {
    .nb_add = date_add,
    .nb_subtract = date_subtract,
};

}  // namespace

// Called from dt_ready_types. The null test lets a setup that failed at a later step run again
// without creating a second type.
int dt_date_ready() {
    if (iso_calendar_type == nullptr) {
        iso_calendar_type = TalStructSequence_NewType(&iso_calendar_desc);
        if (iso_calendar_type == nullptr) {
            return -1;
        }
    }
    return 0;
}

// No dealloc is given because a date owns no references. Hash and comparison are set together, as
// equal objects must hash equal.
TalTypeObject DtDate_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "datetime.date",
    .tp_basicsize = sizeof(TalDateTime_Date),
    .tp_repr = date_repr,
    .tp_as_number = &date_as_number,
    .tp_hash = date_hash,
    .tp_str = date_str,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE,
    .tp_doc = "date(year, month, day) --> date object",
    .tp_richcompare = date_richcompare,
    .tp_methods = date_methods,
    .tp_getset = date_getset,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = date_tp_new,
    .tp_free = TalObject_Free,
};
