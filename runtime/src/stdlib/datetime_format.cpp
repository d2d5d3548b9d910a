/* Text forms of the native datetime module: ISO 8601 parsing of dates,
   times and UTC offsets, ISO time and offset output, and strftime (the
   offset, zone-name and microsecond directives are handled here, every
   other directive by the C library one at a time). Built into libtalvo3.14
   from runtime/src/stdlib. */
#include "stdlib/datetime_impl.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <strings.h>

// Converts between datetime objects and text in both directions. Output is built piece by piece in
// a std::string: the ISO helpers add clock and offset text, and dt_strftime walks the format,
// asking the tzinfo for an offset or name when a directive needs one. Input goes through small
// readers that advance a shared position and return false on a mismatch, which the entry points
// turn into -1 or a ValueError. dt_strptime collects fields in a Parsed record and settles 12-hour
// clocks and days of the year after the whole text has matched. Parsed offsets become tzinfo
// objects in dt_iso_tzinfo.
std::string dt_offset_text(TalObject *offset, const char *sep) {
    dt_i128 us = dt_delta_us(offset);
    char sign = '+';
    // A timedelta of -5:30 is held as days -1 and seconds 66600, so the sign must come from the
    // combined total. Here that is -19800 seconds, negated to 19800 and printed as -05:30.
    if (us < 0) {
        sign = '-';
        us = -us;
    }
    long long total = (long long)us;
    int micro = (int)(total % DT_US_PER_SECOND);
    long long seconds = total / DT_US_PER_SECOND;
    char text[48];
    int n =
        snprintf(text, sizeof text, "%c%02d%s%02d", sign, (int)(seconds / 3600), sep, (int)(seconds / 60 % 60));
    // A nonzero microsecond part forces the seconds out as well, because the fraction has to
    // follow a seconds field even when that is 00.
    if (seconds % 60 != 0 || micro != 0) {
        n += snprintf(text + n, sizeof text - n, "%s%02d", sep, (int)(seconds % 60));
    }
    if (micro != 0) {
        snprintf(text + n, sizeof text - n, ".%06d", micro);
    }
    return text;
}

// Appends the clock text to out. A null timespec means "auto", which is replaced by a concrete
// name before the comparisons. An unknown name sets *bad and leaves out untouched; *bad is not
// cleared on success, so the caller must start it at false.
void dt_isoformat_time(std::string &out, int h, int m, int s, int us, const char *timespec, bool *bad) {
    char text[32];
    std::string spec = timespec == nullptr ? "auto" : timespec;
    if (spec == "auto") {
        spec = us != 0 ? "microseconds" : "seconds";
    }
    if (spec == "hours") {
        snprintf(text, sizeof text, "%02d", h);
    } else if (spec == "minutes") {
        snprintf(text, sizeof text, "%02d:%02d", h, m);
    } else if (spec == "seconds") {
        snprintf(text, sizeof text, "%02d:%02d:%02d", h, m, s);
    } else if (spec == "milliseconds") {
        // Integer division truncates rather than rounds, so 999999 microseconds print as .999 and
        // cannot carry into the seconds.
        snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", h, m, s, us / 1000);
    } else if (spec == "microseconds") {
        snprintf(text, sizeof text, "%02d:%02d:%02d.%06d", h, m, s, us);
    } else {
        *bad = true;
        return;
    }
    out += text;
}

/* ---- ISO parsing ------------------------------------------------------------ */

namespace {

/* Reads exactly n digits at s[*pos]. */
bool iso_digits(const char *s, Tal_ssize_t len, Tal_ssize_t *pos, int n, int *value) {
    // The length is tested before any character is read. On failure neither *pos nor *value
    // changes, because both are stored after the last digit has been accepted.
    if (*pos + n > len) {
        return false;
    }
    int v = 0;
    for (int i = 0; i < n; i++) {
        char c = s[*pos + i];
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    *pos += n;
    *value = v;
    return true;
}

/* HH[:MM[:SS[.f+]]] or HH[MM[SS[.f+]]]; the separator style is fixed by the
   first separator. */
bool iso_clock(const char *s, Tal_ssize_t len, Tal_ssize_t *pos, int *h, int *m, int *sec, int *us) {
    *m = *sec = *us = 0;
    if (!iso_digits(s, len, pos, 2, h)) {
        return false;
    }
    // The character after the hour decides the style for the rest. In 12:3456 the missing second
    // colon fails, and in 1234:56 the colon fails as a digit.
    bool extended = *pos < len && s[*pos] == ':';
    int *parts[2] = {m, sec};
    for (int *part : parts) {
        // The clock may stop after the hour or the minute. A sign or Z is left in place for
        // dt_parse_isotime to read as the offset, while a fraction mark here ends up rejected
        // there, since fractions are accepted after seconds only.
        if (*pos >= len || s[*pos] == '+' || s[*pos] == '-' || s[*pos] == 'Z' || s[*pos] == '.' ||
            s[*pos] == ',') {
            break;
        }
        if (extended) {
            if (s[*pos] != ':') {
                return false;
            }
            (*pos)++;
        }
        if (!iso_digits(s, len, pos, 2, part)) {
            return false;
        }
        if (part == sec && *pos < len && (s[*pos] == '.' || s[*pos] == ',')) {
            (*pos)++;
            int digits = 0, value = 0;
            while (*pos < len && s[*pos] >= '0' && s[*pos] <= '9') {
                // Digits past the sixth are consumed but dropped, so .1234567 gives 123456 and
                // value cannot overflow however long the fraction is.
                if (digits < 6) {
                    value = value * 10 + (s[*pos] - '0');
                }
                digits++;
                (*pos)++;
            }
            if (digits == 0) {
                return false;
            }
            // Scales a short fraction to microseconds: .25 reads as 25 with two digits, and four
            // multiplications make it 250000.
            for (int i = digits; i < 6; i++) {
                value *= 10;
            }
            *us = value;
        }
    }
    return true;
}

}  // namespace

// Returns the number of characters consumed, so a caller can go on to a time part and must itself
// check for trailing text. On -1 the outputs may already be partly written. The calendar form
// returns month and day without a range check; the week form is checked here because it has to be
// converted.
int dt_parse_isodate(const char *s, Tal_ssize_t len, int *y, int *m, int *d) {
    Tal_ssize_t pos = 0;
    if (!iso_digits(s, len, &pos, 4, y)) {
        return -1;
    }
    bool extended = pos < len && s[pos] == '-';
    if (extended) {
        pos++;
    }
    if (pos < len && s[pos] == 'W') {
        pos++;
        int week, weekday = 1;
        if (!iso_digits(s, len, &pos, 2, &week)) {
            return -1;
        }
        // The weekday is optional and defaults to Monday. In the extended style a dash announces
        // it, in the basic style a digit does; anything else ends the date.
        if (pos < len && (extended ? s[pos] == '-' : (s[pos] >= '0' && s[pos] <= '9'))) {
            if (extended) {
                pos++;
            }
            if (!iso_digits(s, len, &pos, 1, &weekday)) {
                return -1;
            }
        }
        if (*y < DT_MINYEAR || *y > DT_MAXYEAR || week < 1 || week > 53 || weekday < 1 || weekday > 7) {
            return -1;
        }
        // Counts days from the Monday of week 1. The upper bound below matters at the end of the
        // range: 9999-W52-6 would fall on the first day of year 10000.
        int ordinal = dt_iso_week1_monday(*y) + (week - 1) * 7 + weekday - 1;
        if (ordinal < 1 || ordinal > DT_MAXORDINAL) {
            return -1;
        }
        // Not every ISO year has 53 weeks. 2020-W53-5 is 2021-01-01, before week 1 of 2021 starts
        // on January 4, so it is accepted; 2021-W53-1 lands on 2022-01-03, which already is week 1
        // of 2022, so it is refused.
        if (week == 53) {
            int next_year, mm, dd;
            dt_ord_to_ymd(ordinal, &next_year, &mm, &dd);
            if (next_year != *y && ordinal >= dt_iso_week1_monday(*y + 1)) {
                return -1;
            }
        }
        // The calendar year can differ from the ISO year and replaces it here: 2020-W01-1 becomes
        // 2019-12-30.
        dt_ord_to_ymd(ordinal, y, m, d);
        return (int)pos;
    }
    if (!iso_digits(s, len, &pos, 2, m)) {
        return -1;
    }
    if (extended) {
        if (pos >= len || s[pos] != '-') {
            return -1;
        }
        pos++;
    }
    if (!iso_digits(s, len, &pos, 2, d)) {
        return -1;
    }
    return (int)pos;
}

// Returns 0 only when the entire text is consumed. Clock values are digits without a range check,
// which dt_check_time_args performs when the time is built. The offset outputs are zeroed first,
// so Z and a missing offset both leave them at 0 and differ in *has_tz.
int dt_parse_isotime(const char *s, Tal_ssize_t len, int *h, int *m, int *sec, int *us, bool *has_tz,
                     long long *tz_seconds, int *tz_us) {
    Tal_ssize_t pos = 0;
    *has_tz = false;
    *tz_seconds = 0;
    *tz_us = 0;
    if (!iso_clock(s, len, &pos, h, m, sec, us)) {
        return -1;
    }
    if (pos == len) {
        return 0;
    }
    if (s[pos] == 'Z') {
        *has_tz = true;
        return pos + 1 == len ? 0 : -1;
    }
    if (s[pos] != '+' && s[pos] != '-') {
        return -1;
    }
    int sign = s[pos] == '-' ? -1 : 1;
    pos++;
    int th, tm, ts, tus;
    // The offset shares the clock grammar, so its colon style is independent of the time before
    // it. Any leftover, such as a second sign, fails the length test.
    if (!iso_clock(s, len, &pos, &th, &tm, &ts, &tus) || pos != len) {
        return -1;
    }
    *has_tz = true;
    *tz_seconds = sign * ((long long)th * 3600 + tm * 60 + ts);
    *tz_us = sign * tus;
    return 0;
}

// Returns a new reference in every successful case, including None, so callers release the result
// without looking at what it is.
TalObject *dt_iso_tzinfo(bool has_tz, long long tz_seconds, int tz_us) {
    if (!has_tz) {
        return Tal_NewRef(Tal_None);
    }
    // Zero offsets share the dt_utc object, so Z and +00:00 give the same tzinfo, which time
    // comparison can then match by identity.
    if (tz_seconds == 0 && tz_us == 0) {
        return Tal_NewRef(dt_utc);
    }
    // This test comes before the cast to int and before dt_timezone_new, which does not check the
    // offset itself. A text such as +24:00 reaches 86400 and is refused.
    if (tz_seconds <= -86400 || tz_seconds >= 86400) {
        TalErr_SetString(TalExc_ValueError, "offset must be a timedelta strictly between -timedelta(hours=24) and "
                                            "timedelta(hours=24).");
        return nullptr;
    }
    // Normalizing is requested because seconds and microseconds may both be negative here.
    TalObject *offset = dt_delta_new(0, (int)tz_seconds, tz_us, 1, &DtDelta_Type);
    if (offset == nullptr) {
        return nullptr;
    }
    TalObject *tz = dt_timezone_new(offset, nullptr);
    Tal_DECREF(offset);
    return tz;
}

/* ---- strftime ------------------------------------------------------------------ */

namespace {

struct StrftimeSource {
    int y, mo, d, h, mi, s, us;
    TalObject *tzinfo; /* borrowed, or None */
    TalObject *tzarg;  /* what the tzinfo methods receive */
};

// Appends nothing when the offset is None, so a naive value formats %z as empty text. Returns -1
// when the tzinfo call fails.
int strftime_offset(const StrftimeSource &src, const char *sep, std::string &out) {
    TalObject *offset = dt_call_utcoffset(src.tzinfo, src.tzarg);
    if (offset == nullptr) {
        return -1;
    }
    if (offset != Tal_None) {
        out += dt_offset_text(offset, sep);
    }
    Tal_DECREF(offset);
    return 0;
}

int strftime_zone(const StrftimeSource &src, std::string &out) {
    TalObject *name = dt_call_tzname(src.tzinfo, src.tzarg);
    if (name == nullptr) {
        return -1;
    }
    if (name != Tal_None) {
        // The UTF-8 text belongs to the name object, so it is copied into out before the reference
        // is dropped.
        const char *text = TalUnicode_AsUTF8(name);
        if (text == nullptr) {
            Tal_DECREF(name);
            return -1;
        }
        out += text;
    }
    Tal_DECREF(name);
    return 0;
}

void strftime_c(const struct tm &tm, const std::string &directive, std::string &out) {
    char buffer[256];
    // A return of 0 leaves the buffer contents undefined, so appending by the returned count
    // rather than as a C string matters; a directive with empty output adds nothing.
    size_t n = strftime(buffer, sizeof buffer, directive.c_str(), &tm);
    out.append(buffer, n);
}

}  // namespace

// The kind selects which fields are read from self: 0 date, 1 time, 2 datetime. Fields the kind
// lacks keep their defaults, so a time formats as 1900-01-01 and a date as midnight without a
// tzinfo.
TalObject *dt_strftime(TalObject *self, TalObject *format, TalObject *, int kind) {
    StrftimeSource src = {1900, 1, 1, 0, 0, 0, 0, Tal_None, Tal_None};
    if (kind != 1) {
        src.y = TalDateTime_GET_YEAR(self);
        src.mo = TalDateTime_GET_MONTH(self);
        src.d = TalDateTime_GET_DAY(self);
    }
    if (kind == 1) {
        src.h = TalDateTime_TIME_GET_HOUR(self);
        src.mi = TalDateTime_TIME_GET_MINUTE(self);
        src.s = TalDateTime_TIME_GET_SECOND(self);
        src.us = TalDateTime_TIME_GET_MICROSECOND(self);
        src.tzinfo = TalDateTime_TIME_GET_TZINFO(self);
    } else if (kind == 2) {
        src.h = TalDateTime_DATE_GET_HOUR(self);
        src.mi = TalDateTime_DATE_GET_MINUTE(self);
        src.s = TalDateTime_DATE_GET_SECOND(self);
        src.us = TalDateTime_DATE_GET_MICROSECOND(self);
        src.tzinfo = TalDateTime_DATE_GET_TZINFO(self);
        // A datetime passes itself to the tzinfo methods, which can then depend on the date. A
        // time keeps None as the argument, as in time_utcoffset.
        src.tzarg = self;
    }
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = src.y - 1900;
    tm.tm_mon = src.mo - 1;
    tm.tm_mday = src.d;
    tm.tm_hour = src.h;
    tm.tm_min = src.mi;
    tm.tm_sec = src.s;
    // dt_weekday counts from Monday as 0 while tm_wday counts from Sunday as 0: Monday 0 becomes 1
    // and Sunday 6 wraps to 0.
    tm.tm_wday = (dt_weekday(src.y, src.mo, src.d) + 1) % 7;
    tm.tm_yday = dt_days_before_month(src.y, src.mo) + src.d - 1;
    tm.tm_isdst = -1;

    Tal_ssize_t len;
    const char *f = TalUnicode_AsUTF8AndSize(format, &len);
    if (f == nullptr) {
        return nullptr;
    }
    std::string out;
    for (Tal_ssize_t i = 0; i < len; i++) {
        // A lone percent sign at the very end of the format is copied as it stands.
        if (f[i] != '%' || i + 1 >= len) {
            out += f[i];
            continue;
        }
        char c = f[++i];
        char buffer[32];
        switch (c) {
        case 'f':
            snprintf(buffer, sizeof buffer, "%06d", src.us);
            out += buffer;
            break;
        case 'z':
            if (strftime_offset(src, "", out) < 0) {
                return nullptr;
            }
            break;
        // Without a following z the two characters go out literally and the next character is
        // handled as ordinary text.
        case ':':
            if (i + 1 < len && f[i + 1] == 'z') {
                i++;
                if (strftime_offset(src, ":", out) < 0) {
                    return nullptr;
                }
            } else {
                out += "%:";
            }
            break;
        case 'Z':
            if (strftime_zone(src, out) < 0) {
                return nullptr;
            }
            break;
        // Formatted here so that small years keep four digits, 33 giving 0033. A flagged form such
        // as %-Y takes the default branch instead, because the switch sees the flag first.
        case 'Y':
            snprintf(buffer, sizeof buffer, "%04d", src.y);
            out += buffer;
            break;
        default: {
            /* Flags and modifiers of the C library stay with their
                   conversion character. */
            std::string directive = "%";
            // The NUL test is needed because strchr also finds the terminator of its list. For %-d
            // the loop collects the dash and stops on d, and the outer loop then steps past it.
            while (i < len && strchr("-_0^#EO", f[i]) != nullptr && f[i] != '\0') {
                directive += f[i++];
            }
            if (i < len) {
                directive += f[i];
            }
            strftime_c(tm, directive, out);
            break;
        }
        }
    }
    // Bytes from the C library that are not valid UTF-8 become lone surrogates instead of raising
    // an error.
    return TalUnicode_DecodeUTF8(out.data(), (Tal_ssize_t)out.size(), "surrogateescape");
}

/* ---- strptime ------------------------------------------------------------------ */

namespace {

// Lower case suffices because sp_name ignores case. The index gives the month as index + 1.
const char *const kLongDays[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
const char *const kLongMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                                   "july",    "august",   "september", "october", "november", "december"};

// The defaults stand for whatever the format does not mention, so a bare %H yields 1900-01-01. The
// value -1 marks yday, hour12 and pm as not read, since 0 can be read from the text.
struct Parsed {
    int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0, us = 0;
    int yday = -1, hour12 = -1, pm = -1;
    bool month_set = false, day_set = false, has_offset = false;
    long long offset_seconds = 0;
    int offset_us = 0;
};

/* Reads 1 to max digits. */
bool sp_number(const char *s, size_t len, size_t *pos, int max, int *value) {
    int n = 0, v = 0;
    while (*pos < len && n < max && s[*pos] >= '0' && s[*pos] <= '9') {
        v = v * 10 + (s[*pos] - '0');
        (*pos)++;
        n++;
    }
    *value = v;
    return n > 0;
}

/* Matches a day or month name, full or its first three letters; -1 when none. */
int sp_name(const char *s, size_t len, size_t *pos, const char *const *names, int count) {
    // Full names are tried first. If the short form won, "march" would match "mar" and leave "ch"
    // behind to break the rest of the format.
    for (int full = 1; full >= 0; full--) {
        for (int i = 0; i < count; i++) {
            size_t n = full ? strlen(names[i]) : 3;
            if (*pos + n <= len && strncasecmp(s + *pos, names[i], n) == 0) {
                *pos += n;
                return i;
            }
        }
    }
    return -1;
}

// Accepts Z, or a sign with two-digit hours and minutes and optional seconds and fraction. Unlike
// the ISO reader it requires the minutes, so +05 does not match.
bool sp_offset(const char *s, size_t len, size_t *pos, Parsed *p) {
    if (*pos < len && s[*pos] == 'Z') {
        (*pos)++;
        p->has_offset = true;
        return true;
    }
    if (*pos >= len || (s[*pos] != '+' && s[*pos] != '-')) {
        return false;
    }
    int sign = s[*pos] == '-' ? -1 : 1;
    (*pos)++;
    int hh, mm = 0, ss = 0, frac = 0;
    size_t start = *pos;
    if (!sp_number(s, len, pos, 2, &hh) || *pos - start != 2) {
        return false;
    }
    bool colon = *pos < len && s[*pos] == ':';
    if (colon) {
        (*pos)++;
    }
    start = *pos;
    if (!sp_number(s, len, pos, 2, &mm) || *pos - start != 2) {
        return false;
    }
    // Seconds must continue the style chosen after the hours, as in +05:30:15 or +053015.
    // Otherwise the offset ends here and the remaining text is left for the format.
    if (*pos < len && (colon ? s[*pos] == ':' : (s[*pos] >= '0' && s[*pos] <= '9'))) {
        if (colon) {
            (*pos)++;
        }
        start = *pos;
        if (!sp_number(s, len, pos, 2, &ss) || *pos - start != 2) {
            return false;
        }
        if (*pos < len && s[*pos] == '.') {
            (*pos)++;
            start = *pos;
            if (!sp_number(s, len, pos, 6, &frac)) {
                return false;
            }
            // Pads the fraction to microseconds, .5 becoming 500000. A seventh digit stays unread.
            for (size_t i = *pos - start; i < 6; i++) {
                frac *= 10;
            }
        }
    }
    p->has_offset = true;
    p->offset_seconds = sign * ((long long)hh * 3600 + mm * 60 + ss);
    p->offset_us = sign * frac;
    return true;
}

/* One directive; false when the text does not match it. */
bool sp_directive(char c, const char *s, size_t len, size_t *pos, Parsed *p) {
    int v;
    switch (c) {
    case 'Y': {
        size_t start = *pos;
        // Exactly four digits are required, so 33 must be written 0033.
        if (!sp_number(s, len, pos, 4, &p->year) || *pos - start != 4) {
            return false;
        }
        return true;
    }
    case 'y':
        if (!sp_number(s, len, pos, 2, &v)) {
            return false;
        }
        // Two-digit years pivot at 69: 68 gives 2068 and 69 gives 1969.
        p->year = v + (v < 69 ? 2000 : 1900);
        return true;
    case 'm':
        // The flag tells dt_strptime that an explicit month takes precedence over a day of the
        // year.
        p->month_set = true;
        return sp_number(s, len, pos, 2, &p->month);
    case 'd':
        p->day_set = true;
        return sp_number(s, len, pos, 2, &p->day);
    case 'H':
        return sp_number(s, len, pos, 2, &p->hour);
    case 'I':
        return sp_number(s, len, pos, 2, &p->hour12);
    case 'M':
        return sp_number(s, len, pos, 2, &p->minute);
    case 'S':
        return sp_number(s, len, pos, 2, &p->second);
    case 'j':
        return sp_number(s, len, pos, 3, &p->yday);
    case 'f': {
        size_t start = *pos;
        if (!sp_number(s, len, pos, 6, &p->us)) {
            return false;
        }
        // The digits are a left-aligned fraction, so 5 means 500000 and 000005 means 5.
        for (size_t i = *pos - start; i < 6; i++) {
            p->us *= 10;
        }
        return true;
    }
    case 'p':
        if (*pos + 2 <= len && strncasecmp(s + *pos, "AM", 2) == 0) {
            p->pm = 0;
        } else if (*pos + 2 <= len && strncasecmp(s + *pos, "PM", 2) == 0) {
            p->pm = 1;
        } else {
            return false;
        }
        *pos += 2;
        return true;
    case 'b':
    case 'B':
    case 'h':
        v = sp_name(s, len, pos, kLongMonths, 12);
        if (v < 0) {
            return false;
        }
        p->month = v + 1;
        p->month_set = true;
        return true;
    case 'a':
    case 'A':
        // The weekday name must match but is not stored, so it has no influence on the resulting
        // date.
        return sp_name(s, len, pos, kLongDays, 7) >= 0;
    case 'z':
        return sp_offset(s, len, pos, p);
    // Consumes a run of ASCII letters without storing it; the resulting tzinfo depends on %z
    // alone.
    case 'Z': {
        size_t start = *pos;
        while (*pos < len && ((s[*pos] >= 'A' && s[*pos] <= 'Z') || (s[*pos] >= 'a' && s[*pos] <= 'z'))) {
            (*pos)++;
        }
        return *pos > start;
    }
    case '%':
        if (*pos < len && s[*pos] == '%') {
            (*pos)++;
            return true;
        }
        return false;
    // A NUL after the percent sign arrives here, because strchr in dt_strptime matches its own
    // terminator, and is reported as a mismatch.
    default:
        return false;
    }
}

/* Reports the directive starting at d, a whole character even when it is
   not ASCII. */
void sp_bad_directive(const char *d, size_t avail, TalObject *format) {
    unsigned char lead = (unsigned char)d[0];
    // The lead byte gives the length of the UTF-8 sequence, 0xE2 for instance meaning three bytes;
    // the minimum with avail keeps the read inside the format.
    size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    TalObject *directive = TalUnicode_DecodeUTF8(d, (Tal_ssize_t)std::min(n, avail), "replace");
    if (directive == nullptr) {
        return;
    }
    TalErr_Format(TalExc_ValueError, "'%U' is a bad directive in format %R", directive, format);
    Tal_DECREF(directive);
}

}  // namespace

/* Parses text with a strptime format; kind 0 date, 1 time, 2 datetime. */
TalObject *dt_strptime(TalTypeObject *type, TalObject *text, TalObject *format, int kind) {
    Tal_ssize_t slen, flen;
    const char *s = TalUnicode_AsUTF8AndSize(text, &slen);
    // The format is converted only after the text succeeded, so the first error stays the one
    // reported.
    const char *f = s == nullptr ? nullptr : TalUnicode_AsUTF8AndSize(format, &flen);
    if (f == nullptr) {
        return nullptr;
    }
    Parsed p;
    size_t pos = 0;
    bool ok = true;
    for (Tal_ssize_t i = 0; ok && i < flen; i++) {
        char c = f[i];
        // A percent sign ending the format fails this test and is matched as a literal character.
        if (c == '%' && i + 1 < flen) {
            char d = f[++i];
            if ((unsigned char)d >= 0x80 || strchr("YymdHIMSjfpbBhaAzZ%", d) == nullptr) {
                sp_bad_directive(f + i, (size_t)(flen - i), format);
                return nullptr;
            }
            ok = sp_directive(d, s, (size_t)slen, &pos, &p);
        } else if (c == ' ' || c == '\t' || c == '\n') {
            // Whitespace in the format matches any run of these characters in the text, including
            // none.
            while (pos < (size_t)slen && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n')) {
                pos++;
            }
        } else {
            // Literals compare byte by byte, so a non-ASCII character matches through its UTF-8
            // bytes. The position may move past the end on failure, but ok then stops the loop.
            ok = pos < (size_t)slen && s[pos] == c;
            pos++;
        }
    }
    if (!ok || pos > (size_t)slen) {
        TalErr_Format(TalExc_ValueError, "time data %R does not match format %R", text, format);
        return nullptr;
    }
    if (pos < (size_t)slen) {
        TalErr_Format(TalExc_ValueError, "unconverted data remains: %s", s + pos);
        return nullptr;
    }
    if (p.hour12 >= 0) {
        if (p.hour12 < 1 || p.hour12 > 12) {
            TalErr_Format(TalExc_ValueError, "time data %R does not match format %R", text, format);
            return nullptr;
        }
        p.hour = p.hour12 % 12 + (p.pm == 1 ? 12 : 0);
    }
    // The day of the year is used when neither month nor day was read. Day 60 of 2024 becomes
    // February 29; the bound on days keeps the result in the same year, so y can be ignored.
    if (p.yday >= 0 && !p.month_set && !p.day_set) {
        int days = dt_is_leap(p.year) ? 366 : 365;
        if (p.yday < 1 || p.yday > days) {
            TalErr_Format(TalExc_ValueError, "time data %R does not match format %R", text, format);
            return nullptr;
        }
        int y;
        dt_ord_to_ymd(dt_ymd_to_ord(p.year, 1, 1) + p.yday - 1, &y, &p.month, &p.day);
    }
    if (kind == 0) {
        return dt_date_new_subclass(p.year, p.month, p.day, type);
    }
    TalObject *tzinfo = dt_iso_tzinfo(p.has_offset, p.offset_seconds, p.offset_us);
    if (tzinfo == nullptr) {
        return nullptr;
    }
    TalObject *result;
    if (kind == 1) {
        result = dt_time_new(p.hour, p.minute, p.second, p.us, tzinfo, 0, type);
    } else if (dt_check_date_args(p.year, p.month, p.day) < 0) {
        result = nullptr;
    } else {
        result =
            dt_datetime_new_subclass(p.year, p.month, p.day, p.hour, p.minute, p.second, p.us, tzinfo, 0, type);
    }
    Tal_DECREF(tzinfo);
    return result;
}
