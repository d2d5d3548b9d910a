/* Time in the runtime: TalTime_t counts nanoseconds in a signed 64-bit
   integer. Conversions from Talvo numbers round in one of four modes
   (floor, ceiling, half-even, away from zero) and report OverflowError
   "timestamp too large to convert to C TalTime_t" when out of range. A
   deadline is a monotonic time point; what is left of it is recomputed
   after every interrupted or spurious wake-up. */
#include "internal/state.h"

#include <cmath>
#include <ctime>
#include <sys/time.h>

namespace {

// Turns clock readings and int or float objects into nanosecond counts, and those counts back into
// doubles, coarser integers, timeval and timespec. Objects go through object_to_time when the
// result is a nanosecond count and through object_to_parts when it is seconds plus a fraction;
// integer results are scaled down by divide, which split_seconds also uses. Fallible functions
// return 0 or -1, while the saturating helpers pin to TalTime_MAX or TalTime_MIN. No state is kept
// between calls, so a deadline is just a clock value that the caller holds.
constexpr TalTime_t kNsPerSec = 1000000000;
constexpr TalTime_t kNsPerMs = 1000000;
constexpr TalTime_t kNsPerUs = 1000;

// Leaves *result untouched on failure and reports through errno alone, which is what lets the raw
// forms call it directly.
int clock_ns(clockid_t clock, TalTime_t *result) {
    struct timespec ts;
    if (clock_gettime(clock, &ts) != 0) {
        return -1;
    }
    *result = (TalTime_t)ts.tv_sec * kNsPerSec + ts.tv_nsec;
    return 0;
}

void time_overflow() { TalErr_SetString(TalExc_OverflowError, "timestamp too large to convert to C TalTime_t"); }

/* Rounds a double (already scaled to the target unit) in the given mode. */
double round_double(double x, _TalTime_round_t round) {
    switch (round) {
    case _TalTime_ROUND_FLOOR:
        return std::floor(x);
    case _TalTime_ROUND_CEILING:
        return std::ceil(x);
    case _TalTime_ROUND_HALF_EVEN: {
        double r = std::round(x);
        // std::round sends ties away from zero, so exact halves are redone by rounding x / 2 and
        // doubling, which lands on an even number: 2.5 gives 2 * round(1.25) = 2, and 3.5 gives 2
        // * round(1.75) = 4.
        if (std::fabs(x - std::trunc(x)) == 0.5) {
            r = 2.0 * std::round(x / 2.0);
        }
        return r;
    }
    case _TalTime_ROUND_UP:
    default:
        return x >= 0 ? std::ceil(x) : std::floor(x);
    }
}

/* Integer division of t by k rounded in the given mode. */
TalTime_t divide(TalTime_t t, TalTime_t k, _TalTime_round_t round) {
    // C++ division truncates toward zero and the remainder takes the sign of t, so each mode only
    // has to decide whether to move q one step. With k = 1000000, t = -1500000 gives q = -1 and r
    // = -500000; floor answers -2, ceiling keeps -1.
    TalTime_t q = t / k;
    TalTime_t r = t % k;
    if (r == 0) {
        return q;
    }
    switch (round) {
    case _TalTime_ROUND_FLOOR:
        return r < 0 ? q - 1 : q;
    case _TalTime_ROUND_CEILING:
        return r > 0 ? q + 1 : q;
    case _TalTime_ROUND_HALF_EVEN: {
        TalTime_t abs_r = r < 0 ? -r : r;
        // A tie is exact only for even k, which holds for the 1000000 and 1000 passed here; with k
        // = 1 the remainder is 0 and this is never reached. 2500000 / 1000000 ties with q = 2 and
        // stays 2, while 3500000 has the odd q = 3 and becomes 4.
        TalTime_t half = k / 2;
        if (abs_r > half || (abs_r == half && (q & 1))) {
            return r < 0 ? q - 1 : q + 1;
        }
        return q;
    }
    case _TalTime_ROUND_UP:
    default:
        return r < 0 ? q - 1 : q + 1;
    }
}

/* Converts a number of `unit` nanoseconds per step. */
int object_to_time(TalTime_t *t, TalObject *obj, _TalTime_round_t round, TalTime_t unit) {
    if (TalFloat_Check(obj)) {
        double d = TalFloat_AsDouble(obj);
        if (std::isnan(d)) {
            TalErr_SetString(TalExc_ValueError, "Invalid value NaN (not a number)");
            return -1;
        }
        d = round_double(d * (double)unit, round);
        // (double)TalTime_MAX rounds up to 2^63, which does not fit, hence the strict upper bound.
        // Infinities fail this test as well, and the cast below would be undefined for any value
        // outside the range.
        if (!(d >= (double)TalTime_MIN && d < (double)TalTime_MAX)) {
            time_overflow();
            return -1;
        }
        *t = (TalTime_t)d;
        return 0;
    }
    long long sec = TalLong_AsLongLong(obj);
    // -1 is also a valid value, so only a pending exception marks failure. An overflow is replaced
    // by the time-specific message; other errors, such as a wrong type, pass through unchanged.
    if (sec == -1 && TalErr_Occurred()) {
        if (TalErr_ExceptionMatches(TalExc_OverflowError)) {
            TalErr_Clear();
            time_overflow();
        }
        return -1;
    }
    // With unit = kNsPerSec, 9223372036 seconds fits and 9223372037 does not. On overflow the
    // wrapped product has still been stored in *t, so callers must go by the return value.
    if (__builtin_mul_overflow((TalTime_t)sec, unit, t)) {
        time_overflow();
        return -1;
    }
    return 0;
}

}  // namespace

int TalTime_Monotonic(TalTime_t *result) {
    if (clock_ns(CLOCK_MONOTONIC, result) < 0) {
        *result = 0;
        TalErr_SetFromErrno(TalExc_OSError);
        return -1;
    }
    return 0;
}

int TalTime_Time(TalTime_t *result) {
    if (clock_ns(CLOCK_REALTIME, result) < 0) {
        *result = 0;
        TalErr_SetFromErrno(TalExc_OSError);
        return -1;
    }
    return 0;
}

// Shares the monotonic clock, so its readings can be compared with those of TalTime_Monotonic.
int TalTime_PerfCounter(TalTime_t *result) { return TalTime_Monotonic(result); }

/* The raw forms need no runtime lock and set no exception. */
int TalTime_MonotonicRaw(TalTime_t *result) { return clock_ns(CLOCK_MONOTONIC, result); }
int TalTime_TimeRaw(TalTime_t *result) { return clock_ns(CLOCK_REALTIME, result); }
int TalTime_PerfCounterRaw(TalTime_t *result) { return clock_ns(CLOCK_MONOTONIC, result); }

// Has no way to report failure: if the clock cannot be read, the result is 0.
TalTime_t _TalTime_MonotonicUnchecked(void) {
    TalTime_t t = 0;
    clock_ns(CLOCK_MONOTONIC, &t);
    return t;
}

double TalTime_AsSecondsDouble(TalTime_t t) {
    // Whole seconds are divided as integers first, because a double cannot represent every
    // nanosecond count above 2^53.
    if (t % kNsPerSec == 0) {
        return (double)(t / kNsPerSec);
    }
    return (double)t / 1e9;
}

TalTime_t _TalTime_FromSeconds(int seconds) { return (TalTime_t)seconds * kNsPerSec; }

TalTime_t _TalTime_FromMicrosecondsClamp(TalTime_t us) {
    TalTime_t ns;
    if (__builtin_mul_overflow(us, kNsPerUs, &ns)) {
        // The product can only overflow for a nonzero us, so its sign tells which end was passed.
        return us > 0 ? TalTime_MAX : TalTime_MIN;
    }
    return ns;
}

int _TalTime_FromLong(TalTime_t *t, TalObject *obj) {
    long long ns = TalLong_AsLongLong(obj);
    if (ns == -1 && TalErr_Occurred()) {
        if (TalErr_ExceptionMatches(TalExc_OverflowError)) {
            TalErr_Clear();
            time_overflow();
        }
        return -1;
    }
    *t = ns;
    return 0;
}

int _TalTime_FromSecondsObject(TalTime_t *t, TalObject *obj, _TalTime_round_t round) {
    return object_to_time(t, obj, round, kNsPerSec);
}

int _TalTime_FromMillisecondsObject(TalTime_t *t, TalObject *obj, _TalTime_round_t round) {
    return object_to_time(t, obj, round, kNsPerMs);
}

TalObject *_TalTime_AsLong(TalTime_t t) { return TalLong_FromLongLong(t); }
TalTime_t _TalTime_AsMilliseconds(TalTime_t t, _TalTime_round_t round) { return divide(t, kNsPerMs, round); }
TalTime_t _TalTime_AsMicroseconds(TalTime_t t, _TalTime_round_t round) { return divide(t, kNsPerUs, round); }
TalTime_t _TalTime_AsNanoseconds(TalTime_t t) { return t; }

TalTime_t _TalTime_Add(TalTime_t t1, TalTime_t t2) {
    TalTime_t sum;
    if (__builtin_add_overflow(t1, t2, &sum)) {
        // Addition overflows only when both operands have the same sign, so testing t2 alone is
        // enough.
        return t2 > 0 ? TalTime_MAX : TalTime_MIN;
    }
    return sum;
}

static void split_seconds(TalTime_t t, TalTime_t unit, _TalTime_round_t round, time_t *sec, long *frac) {
    // Rounding happens once, on the whole value, before the split, so a fraction that rounds up
    // carries into the seconds.
    TalTime_t units = divide(t, kNsPerSec / unit, round);
    TalTime_t per_sec = unit;
    TalTime_t s = units / per_sec;
    TalTime_t f = units % per_sec;
    // Keeps the fraction in [0, unit) by borrowing a second. For t = -1 with unit 1000000 and
    // floor, units is -1, so s = 0 and f = -1 become -1 second and 999999.
    if (f < 0) {
        f += per_sec;
        s -= 1;
    }
    *sec = (time_t)s;
    *frac = (long)f;
}

int _TalTime_AsTimeval(TalTime_t t, struct timeval *tv, _TalTime_round_t round) {
    time_t sec;
    long usec;
    split_seconds(t, 1000000, round, &sec, &usec);
    tv->tv_sec = sec;
    tv->tv_usec = usec;
    return 0;
}

void _TalTime_AsTimeval_clamp(TalTime_t t, struct timeval *tv, _TalTime_round_t round) {
    _TalTime_AsTimeval(t, tv, round);
}

int _TalTime_AsTimespec(TalTime_t t, struct timespec *ts) {
    time_t sec;
    long nsec;
    split_seconds(t, kNsPerSec, _TalTime_ROUND_FLOOR, &sec, &nsec);
    ts->tv_sec = sec;
    ts->tv_nsec = nsec;
    return 0;
}

void _TalTime_AsTimespec_clamp(TalTime_t t, struct timespec *ts) { _TalTime_AsTimespec(t, ts); }

/* Seconds as time_t plus a fraction in `denominator` units, for objects
   of int or float type. */
static int object_to_parts(TalObject *obj, time_t *sec, long *frac, long denominator, _TalTime_round_t round) {
    if (TalFloat_Check(obj)) {
        double d = TalFloat_AsDouble(obj);
        if (std::isnan(d)) {
            TalErr_SetString(TalExc_ValueError, "Invalid value NaN (not a number)");
            return -1;
        }
        double intpart;
        double fracpart = std::modf(d, &intpart);
        double scaled = round_double(fracpart * (double)denominator, round);
        // Rounding can fill a whole second: 1.9999999 at 1000000 with ceiling scales to 1000000,
        // which becomes 2 seconds and 0. A negative fraction borrows instead, so -0.5 gives -1
        // second and 500000.
        if (scaled >= (double)denominator) {
            scaled -= (double)denominator;
            intpart += 1.0;
        } else if (scaled < 0) {
            scaled += (double)denominator;
            intpart -= 1.0;
        }
        // Checked after the carry or borrow, since either can move intpart. Infinity reaches this
        // point as an infinite intpart and is rejected.
        if (!(intpart >= (double)LLONG_MIN && intpart < (double)LLONG_MAX)) {
            TalErr_SetString(TalExc_OverflowError, "timestamp out of range for platform time_t");
            return -1;
        }
        *sec = (time_t)intpart;
        *frac = (long)scaled;
        return 0;
    }
    *sec = _TalLong_AsTime_t(obj);
    *frac = 0;
    if (*sec == (time_t)-1 && TalErr_Occurred()) {
        return -1;
    }
    return 0;
}

int _TalTime_ObjectToTime_t(TalObject *obj, time_t *sec, _TalTime_round_t round) {
    if (TalFloat_Check(obj)) {
        double d = round_double(TalFloat_AsDouble(obj), round);
        // NaN passes through every rounding mode unchanged, so testing after rounding still
        // catches it.
        if (std::isnan(d)) {
            TalErr_SetString(TalExc_ValueError, "Invalid value NaN (not a number)");
            return -1;
        }
        if (!(d >= (double)LLONG_MIN && d < (double)LLONG_MAX)) {
            TalErr_SetString(TalExc_OverflowError, "timestamp out of range for platform time_t");
            return -1;
        }
        *sec = (time_t)d;
        return 0;
    }
    *sec = _TalLong_AsTime_t(obj);
    return (*sec == (time_t)-1 && TalErr_Occurred()) ? -1 : 0;
}

int _TalTime_ObjectToTimeval(TalObject *obj, time_t *sec, long *usec, _TalTime_round_t round) {
    return object_to_parts(obj, sec, usec, 1000000, round);
}

int _TalTime_ObjectToTimespec(TalObject *obj, time_t *sec, long *nsec, _TalTime_round_t round) {
    return object_to_parts(obj, sec, nsec, 1000000000, round);
}

// The saturating add lets a huge timeout become a deadline at TalTime_MAX instead of wrapping into
// the past.
TalTime_t _TalDeadline_Init(TalTime_t timeout) { return _TalTime_Add(_TalTime_MonotonicUnchecked(), timeout); }

// Zero or negative once the deadline has been reached.
TalTime_t _TalDeadline_Get(TalTime_t deadline) { return deadline - _TalTime_MonotonicUnchecked(); }
