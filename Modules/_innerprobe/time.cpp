/* _innerprobe unit: time conversion. Thin wrappers of the runtime's
   internal time value (signed 64-bit nanoseconds) and its conversions to
   and from integers, floats, time_t, timeval and timespec, in the four
   rounding modes. */
#include "innerprobe.h"

#include <sys/time.h>
#include <time.h>

namespace {

/*[parser declaration]
module _innerprobe
[end of parser declaration]*/

#include "clinic/time.cpp.h"

/* The mode as the runtime's rounding type; -1 with ValueError for anything
   but the four modes (negative ones included). */
int check_rounding(int round, _TalTime_round_t *mode) {
    if (static_cast<unsigned int>(round) > _TalTime_ROUND_UP) {
        TalErr_SetString(TalExc_ValueError, "invalid rounding");
        return -1;
    }
    *mode = static_cast<_TalTime_round_t>(round);
    return 0;
}

TalObject *seconds_and_fraction(TalObject *seconds, long fraction) {
    if (seconds == nullptr) {
        return nullptr;
    }
    return Tal_BuildValue("Nl", seconds, fraction);
}

/* ns converted to a coarser unit by convert, rounded by mode round. */
TalObject *as_rounded_unit(TalObject *ns, int round, TalTime_t (*convert)(TalTime_t, _TalTime_round_t)) {
    TalTime_t t;
    if (_TalTime_FromLong(&t, ns) < 0) {
        return nullptr;
    }
    _TalTime_round_t mode;
    if (check_rounding(round, &mode) < 0) {
        return nullptr;
    }
    return _TalTime_AsLong(convert(t, mode));
}

/*[parser declaration]
@no_fastcall
_innerprobe._TalTime_AsMicroseconds as time_as_microseconds
    ns: object
    round: int
    /

[end of parser declaration]*/
TalObject *time_as_microseconds_impl(TalObject *, TalObject *ns, int round) {
    return as_rounded_unit(ns, round, _TalTime_AsMicroseconds);
}

/*[parser declaration]
@no_fastcall
_innerprobe._TalTime_AsMilliseconds as time_as_milliseconds
    ns: object
    round: int
    /

[end of parser declaration]*/
TalObject *time_as_milliseconds_impl(TalObject *, TalObject *ns, int round) {
    return as_rounded_unit(ns, round, _TalTime_AsMilliseconds);
}

/*[parser declaration]
@no_fastcall
_innerprobe._TalTime_AsTimespec as time_as_timespec
    ns: object
    /

[end of parser declaration]*/
TalObject *time_as_timespec_impl(TalObject *, TalObject *ns) {
    TalTime_t t;
    if (_TalTime_FromLong(&t, ns) < 0) {
        return nullptr;
    }
    struct timespec ts;
    if (_TalTime_AsTimespec(t, &ts) == -1) {
        return nullptr;
    }
    return seconds_and_fraction(_TalLong_FromTime_t(ts.tv_sec), ts.tv_nsec);
}

/*[parser declaration]
@no_fastcall
_innerprobe._TalTime_AsTimespec_clamp as time_as_timespec_clamp
    ns: object
    /

[end of parser declaration]*/
TalObject *time_as_timespec_clamp_impl(TalObject *, TalObject *ns) {
    TalTime_t t;
    if (_TalTime_FromLong(&t, ns) < 0) {
        return nullptr;
    }
    struct timespec ts;
    _TalTime_AsTimespec_clamp(t, &ts);
    return seconds_and_fraction(_TalLong_FromTime_t(ts.tv_sec), ts.tv_nsec);
}

/*[parser declaration]
@no_fastcall
_innerprobe._TalTime_AsTimeval as time_as_timeval
    ns: object
    round: int
    /

[end of parser declaration]*/
TalObject *time_as_timeval_impl(TalObject *, TalObject *ns, int round) {
    _TalTime_round_t mode;
    if (check_rounding(round, &mode) < 0) {
        return nullptr;
    }
    TalTime_t t;
    if (_TalTime_FromLong(&t, ns) < 0) {
        return nullptr;
    }
    struct timeval tv;
    if (_TalTime_AsTimeval(t, &tv, mode) < 0) {
        return nullptr;
    }
    return seconds_and_fraction(TalLong_FromLongLong(tv.tv_sec), tv.tv_usec);
}

/*[parser declaration]
@no_fastcall
_innerprobe._TalTime_AsTimeval_clamp as time_as_timeval_clamp
    ns: object
    round: int
    /

[end of parser declaration]*/
TalObject *time_as_timeval_clamp_impl(TalObject *, TalObject *ns, int round) {
    _TalTime_round_t mode;
    if (check_rounding(round, &mode) < 0) {
        return nullptr;
    }
    TalTime_t t;
    if (_TalTime_FromLong(&t, ns) < 0) {
        return nullptr;
    }
    struct timeval tv;
    _TalTime_AsTimeval_clamp(t, &tv, mode);
    return seconds_and_fraction(TalLong_FromLongLong(tv.tv_sec), tv.tv_usec);
}

/*[parser declaration]
@no_fastcall
_innerprobe._TalTime_FromSeconds as time_from_seconds
    seconds: int
    /

[end of parser declaration]*/
TalObject *time_from_seconds_impl(TalObject *, int seconds) {
    return _TalTime_AsLong(_TalTime_FromSeconds(seconds));
}

/*[parser declaration]
@no_fastcall
_innerprobe._TalTime_FromSecondsObject as time_from_seconds_object
    obj: object
    round: int
    /

[end of parser declaration]*/
TalObject *time_from_seconds_object_impl(TalObject *, TalObject *obj, int round) {
    _TalTime_round_t mode;
    if (check_rounding(round, &mode) < 0) {
        return nullptr;
    }
    TalTime_t t;
    if (_TalTime_FromSecondsObject(&t, obj, mode) < 0) {
        return nullptr;
    }
    return _TalTime_AsLong(t);
}

/*[parser declaration]
@no_fastcall
_innerprobe._TalTime_ObjectToTime_t as time_object_to_time_t
    obj: object
    round: int
    /

[end of parser declaration]*/
TalObject *time_object_to_time_t_impl(TalObject *, TalObject *obj, int round) {
    _TalTime_round_t mode;
    if (check_rounding(round, &mode) < 0) {
        return nullptr;
    }
    time_t sec;
    if (_TalTime_ObjectToTime_t(obj, &sec, mode) < 0) {
        return nullptr;
    }
    return _TalLong_FromTime_t(sec);
}

/*[parser declaration]
@no_fastcall
_innerprobe._TalTime_ObjectToTimespec as time_object_to_timespec
    obj: object
    round: int
    /

[end of parser declaration]*/
TalObject *time_object_to_timespec_impl(TalObject *, TalObject *obj, int round) {
    _TalTime_round_t mode;
    if (check_rounding(round, &mode) < 0) {
        return nullptr;
    }
    time_t sec;
    long nsec;
    if (_TalTime_ObjectToTimespec(obj, &sec, &nsec, mode) < 0) {
        return nullptr;
    }
    return seconds_and_fraction(_TalLong_FromTime_t(sec), nsec);
}

/*[parser declaration]
@no_fastcall
_innerprobe._TalTime_ObjectToTimeval as time_object_to_timeval
    obj: object
    round: int
    /

[end of parser declaration]*/
TalObject *time_object_to_timeval_impl(TalObject *, TalObject *obj, int round) {
    _TalTime_round_t mode;
    if (check_rounding(round, &mode) < 0) {
        return nullptr;
    }
    time_t sec;
    long usec;
    if (_TalTime_ObjectToTimeval(obj, &sec, &usec, mode) < 0) {
        return nullptr;
    }
    return seconds_and_fraction(_TalLong_FromTime_t(sec), usec);
}

TalMethodDef time_methods[] = {
    TIME_AS_MICROSECONDS_METHODDEF TIME_AS_MILLISECONDS_METHODDEF TIME_AS_TIMESPEC_METHODDEF
        TIME_AS_TIMESPEC_CLAMP_METHODDEF TIME_AS_TIMEVAL_METHODDEF TIME_AS_TIMEVAL_CLAMP_METHODDEF
            TIME_FROM_SECONDS_METHODDEF TIME_FROM_SECONDS_OBJECT_METHODDEF TIME_OBJECT_TO_TIME_T_METHODDEF
                TIME_OBJECT_TO_TIMESPEC_METHODDEF TIME_OBJECT_TO_TIMEVAL_METHODDEF{nullptr, nullptr, 0, nullptr},
};

}  // namespace

int innerprobe_add_time(TalObject *module) { return TalModule_AddFunctions(module, time_methods) < 0 ? -1 : 0; }
