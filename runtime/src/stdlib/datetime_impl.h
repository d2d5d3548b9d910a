/* Shared declarations of the native datetime module's units (datetime.cpp:
   module, calendar and tzinfo/timezone; datetime_delta.cpp; datetime_date.cpp;
   datetime_time.cpp; datetime_dt.cpp; datetime_format.cpp: ISO text and
   strftime). Built into libtalvo3.14 from runtime/src/stdlib. */
#ifndef TAL_STDLIB_DATETIME_IMPL_H
#define TAL_STDLIB_DATETIME_IMPL_H

#include "Tal.h"
#include "datetime.h"

#include <cstdint>
#include <string>

#define DT_MINYEAR 1
#define DT_MAXYEAR 9999
#define DT_MAXORDINAL 3652059
#define DT_MAX_DELTA_DAYS 999999999
#define DT_US_PER_SECOND 1000000LL
#define DT_US_PER_DAY 86400000000LL

typedef __int128 dt_i128;

extern TalTypeObject DtDelta_Type;
extern TalTypeObject DtDate_Type;
extern TalTypeObject DtTime_Type;
extern TalTypeObject DtDateTime_Type;
extern TalTypeObject DtTZInfo_Type;
extern TalTypeObject DtTimeZone_Type;
extern TalObject *dt_utc; /* timezone.utc */
extern TalDateTime_CAPI dt_capi;

#define DT_DELTA(o) ((TalDateTime_Delta *)(o))
#define DT_DATE(o) ((TalDateTime_Date *)(o))
#define DT_TIME(o) ((TalDateTime_Time *)(o))
#define DT_DATETIME(o) ((TalDateTime_DateTime *)(o))

#define DT_IS_DELTA(o) TalObject_TypeCheck((o), &DtDelta_Type)
#define DT_IS_DATE(o) TalObject_TypeCheck((o), &DtDate_Type)
#define DT_IS_TIME(o) TalObject_TypeCheck((o), &DtTime_Type)
#define DT_IS_DATETIME(o) TalObject_TypeCheck((o), &DtDateTime_Type)
#define DT_IS_TZINFO(o) TalObject_TypeCheck((o), &DtTZInfo_Type)

/* ---- calendar (datetime.cpp) ---- */
bool dt_is_leap(int year);
int dt_days_in_month(int year, int month);
int dt_days_before_month(int year, int month);
int dt_ymd_to_ord(int year, int month, int day);
void dt_ord_to_ymd(int ordinal, int *year, int *month, int *day);
int dt_weekday(int year, int month, int day); /* 0 = Monday */
int dt_iso_week1_monday(int year);            /* ordinal */
int dt_check_date_args(int year, int month, int day);
int dt_check_time_args(int h, int m, int s, int us, int fold);
int dt_check_tzinfo(TalObject *tzinfo);
/* Floor division with a non-negative remainder. */
inline long long dt_divmod(long long x, long long y, long long *r) {
    long long q = x / y, m = x % y;
    if (m < 0) {
        m += y;
        q -= 1;
    }
    *r = m;
    return q;
}
/* Seconds of a wall time since 0001-01-01 (ordinal 1 at second 0). */
inline long long dt_wall_seconds(int ordinal, int h, int m, int s) {
    return (long long)ordinal * 86400 + h * 3600 + m * 60 + s;
}
#define DT_EPOCH_SECONDS (719163LL * 86400) /* 1970-01-01 in dt_wall_seconds */

/* ---- timedelta (datetime_delta.cpp) ---- */
TalObject *dt_delta_new(int days, int seconds, int us, int normalize, TalTypeObject *type);
TalObject *dt_delta_from_us(dt_i128 us, TalTypeObject *type); /* OverflowError when out of range */
inline dt_i128 dt_delta_us(TalObject *d) {
    return (dt_i128)DT_DELTA(d)->days * DT_US_PER_DAY + (dt_i128)DT_DELTA(d)->seconds * DT_US_PER_SECOND +
           DT_DELTA(d)->microseconds;
}
TalObject *dt_delta_seconds(int seconds); /* timedelta(seconds=...) */

/* ---- tzinfo protocol (datetime.cpp) ---- */
/* Calls tzinfo.utcoffset/dst(arg); the result is None or a checked timedelta. */
TalObject *dt_call_utcoffset(TalObject *tzinfo, TalObject *arg);
TalObject *dt_call_dst(TalObject *tzinfo, TalObject *arg);
TalObject *dt_call_tzname(TalObject *tzinfo, TalObject *arg);
TalObject *dt_timezone_new(TalObject *offset, TalObject *name); /* unchecked offset */
TalObject *dt_timezone_from_seconds(long long seconds, TalObject *name);
TalObject *dt_local_timezone_at(long long utc_seconds_since_epoch);

/* ---- date / time / datetime constructors ---- */
TalObject *dt_date_new(int y, int m, int d, TalTypeObject *type);
TalObject *dt_date_new_subclass(int y, int m, int d, TalTypeObject *type);
TalObject *dt_time_new(int h, int mi, int s, int us, TalObject *tzinfo, int fold, TalTypeObject *type);
TalObject *dt_datetime_new(int y, int m, int d, int h, int mi, int s, int us, TalObject *tzinfo, int fold,
                           TalTypeObject *type);
TalObject *dt_datetime_new_subclass(int y, int m, int d, int h, int mi, int s, int us, TalObject *tzinfo, int fold,
                                    TalTypeObject *type);
TalObject *dt_datetime_from_timestamp(TalTypeObject *type, TalObject *timestamp, TalObject *tzinfo, bool utc);
TalObject *dt_date_from_timestamp(TalTypeObject *type, TalObject *timestamp);
TalObject *dt_datetime_utcoffset(TalObject *self, TalObject *);
int dt_date_ready();

/* Local time: wall seconds (dt_wall_seconds scale) for a UTC time in
   seconds since the epoch; -1 with OverflowError/OSError. */
int dt_local_wall(long long epoch_seconds, long long *wall);

/* ---- text (datetime_format.cpp) ---- */
std::string dt_offset_text(TalObject *offset, const char *sep);
TalObject *dt_strftime(TalObject *self, TalObject *format, TalObject *timetuple_src, int kind);
int dt_parse_isodate(const char *s, Tal_ssize_t len, int *y, int *m, int *d);
/* Parses time and optional offset; the offset fields are valid when *has_tz. */
int dt_parse_isotime(const char *s, Tal_ssize_t len, int *h, int *m, int *sec, int *us, bool *has_tz,
                     long long *tz_seconds, int *tz_us);
TalObject *dt_iso_tzinfo(bool has_tz, long long tz_seconds, int tz_us);
void dt_isoformat_time(std::string &out, int h, int m, int s, int us, const char *timespec_or_null, bool *bad);
TalObject *dt_strptime(TalTypeObject *type, TalObject *text, TalObject *format, int kind);

/* ---- small helpers ---- */
TalObject *dt_richcompare_ints(long long diff, int op);
TalObject *dt_build_struct_time(int y, int m, int d, int hh, int mm, int ss, int dstflag);
TalObject *dt_tzinfo_arg(TalObject *tzinfo); /* borrowed: tzinfo or None */

#endif
