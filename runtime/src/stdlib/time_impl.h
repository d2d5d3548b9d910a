/* Shared pieces of the native time module: time.cpp holds the clocks and
   sleep, time_calendar.cpp the calendar conversions. Built into
   libtalvo3.14 with the rest of runtime/src/stdlib. */
#ifndef TAL_STDLIB_TIME_IMPL_H
#define TAL_STDLIB_TIME_IMPL_H

#include "Tal.h"

/* gmtime, localtime, mktime, strftime, asctime, ctime, tzset. */
extern TalMethodDef time_calendar_methods[];

/* Adds struct_time and the time-zone attributes to the module; 0 or -1. */
int time_calendar_init(TalObject *module);

/* Each interpreter's instance of the module has its own struct_time. */
struct TimeModuleState {
    TalObject *struct_time_type;
};

#endif
