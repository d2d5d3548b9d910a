/* The date-time objects of the runtime's native datetime module and the
   record of its capsule "datetime.datetime_CAPI".

   Native modules read the record with TalDateTime_IMPORT (or
   TalCapsule_Import("datetime.datetime_CAPI", 0)) and then use the type
   checks, field accessors and constructors below. The object layouts are
   fixed: date and datetime keep their calendar fields packed big-endian in
   a byte array, time keeps its clock fields the same way, timedelta keeps
   normalised days, seconds and microseconds. Not included by Tal.h; include
   it where it is needed. */
#ifndef TAL_DATETIME_H
#define TAL_DATETIME_H

#include "object.h"
#include "miscobjects.h"

TAL_EXTERN_C_BEGIN

/* Byte counts of the packed fields. */
#define _TalDateTime_DATE_DATASIZE 4
#define _TalDateTime_TIME_DATASIZE 6
#define _TalDateTime_DATETIME_DATASIZE 10

typedef struct {
    TalObject_HEAD
    Tal_hash_t hashcode; /* -1 until computed */
    int days;            /* -999999999 .. 999999999 */
    int seconds;         /* 0 .. 86399 */
    int microseconds;    /* 0 .. 999999 */
} TalDateTime_Delta;

/* Common head of the objects that may carry a tzinfo. */
typedef struct {
    TalObject_HEAD
    Tal_hash_t hashcode;
    char hastzinfo;
} _TalDateTime_BaseTZInfo;

typedef struct {
    TalObject_HEAD
    Tal_hash_t hashcode;
    char hastzinfo; /* always 0 */
    unsigned char data[_TalDateTime_DATE_DATASIZE];
} TalDateTime_Date;

typedef struct {
    TalObject_HEAD
    Tal_hash_t hashcode;
    char hastzinfo;
    unsigned char data[_TalDateTime_TIME_DATASIZE];
    unsigned char fold;
    TalObject *tzinfo; /* valid when hastzinfo */
} TalDateTime_Time;

typedef struct {
    TalObject_HEAD
    Tal_hash_t hashcode;
    char hastzinfo;
    unsigned char data[_TalDateTime_DATETIME_DATASIZE];
    unsigned char fold;
    TalObject *tzinfo; /* valid when hastzinfo */
} TalDateTime_DateTime;

/* Field accessors (no type checks). */
#define TalDateTime_GET_YEAR(o) ((((TalDateTime_Date *)(o))->data[0] << 8) | ((TalDateTime_Date *)(o))->data[1])
#define TalDateTime_GET_MONTH(o) (((TalDateTime_Date *)(o))->data[2])
#define TalDateTime_GET_DAY(o) (((TalDateTime_Date *)(o))->data[3])

#define TalDateTime_DATE_GET_HOUR(o) (((TalDateTime_DateTime *)(o))->data[4])
#define TalDateTime_DATE_GET_MINUTE(o) (((TalDateTime_DateTime *)(o))->data[5])
#define TalDateTime_DATE_GET_SECOND(o) (((TalDateTime_DateTime *)(o))->data[6])
#define TalDateTime_DATE_GET_MICROSECOND(o) \
    ((((TalDateTime_DateTime *)(o))->data[7] << 16) | (((TalDateTime_DateTime *)(o))->data[8] << 8) | \
     ((TalDateTime_DateTime *)(o))->data[9])
#define TalDateTime_DATE_GET_FOLD(o) (((TalDateTime_DateTime *)(o))->fold)
#define TalDateTime_DATE_GET_TZINFO(o) \
    (((_TalDateTime_BaseTZInfo *)(o))->hastzinfo ? ((TalDateTime_DateTime *)(o))->tzinfo : Tal_None)

#define TalDateTime_TIME_GET_HOUR(o) (((TalDateTime_Time *)(o))->data[0])
#define TalDateTime_TIME_GET_MINUTE(o) (((TalDateTime_Time *)(o))->data[1])
#define TalDateTime_TIME_GET_SECOND(o) (((TalDateTime_Time *)(o))->data[2])
#define TalDateTime_TIME_GET_MICROSECOND(o) \
    ((((TalDateTime_Time *)(o))->data[3] << 16) | (((TalDateTime_Time *)(o))->data[4] << 8) | \
     ((TalDateTime_Time *)(o))->data[5])
#define TalDateTime_TIME_GET_FOLD(o) (((TalDateTime_Time *)(o))->fold)
#define TalDateTime_TIME_GET_TZINFO(o) \
    (((_TalDateTime_BaseTZInfo *)(o))->hastzinfo ? ((TalDateTime_Time *)(o))->tzinfo : Tal_None)

#define TalDateTime_DELTA_GET_DAYS(o) (((TalDateTime_Delta *)(o))->days)
#define TalDateTime_DELTA_GET_SECONDS(o) (((TalDateTime_Delta *)(o))->seconds)
#define TalDateTime_DELTA_GET_MICROSECONDS(o) (((TalDateTime_Delta *)(o))->microseconds)

/* The capsule record. Each constructor takes the type to build last (the
   two timestamp constructors take it first). */
typedef struct {
    TalTypeObject *DateType;
    TalTypeObject *DateTimeType;
    TalTypeObject *TimeType;
    TalTypeObject *DeltaType;
    TalTypeObject *TZInfoType;

    TalObject *TimeZone_UTC;

    TalObject *(*Date_FromDate)(int year, int month, int day, TalTypeObject *type);
    TalObject *(*DateTime_FromDateAndTime)(int year, int month, int day, int hour, int minute, int second,
                                           int usecond, TalObject *tzinfo, TalTypeObject *type);
    TalObject *(*Time_FromTime)(int hour, int minute, int second, int usecond, TalObject *tzinfo,
                                TalTypeObject *type);
    TalObject *(*Delta_FromDelta)(int days, int seconds, int microseconds, int normalize, TalTypeObject *type);
    TalObject *(*TimeZone_FromTimeZone)(TalObject *offset, TalObject *name);

    TalObject *(*DateTime_FromTimestamp)(TalObject *type, TalObject *args, TalObject *kwargs);
    TalObject *(*Date_FromTimestamp)(TalObject *type, TalObject *args);

    TalObject *(*DateTime_FromDateAndTimeAndFold)(int year, int month, int day, int hour, int minute, int second,
                                                  int usecond, TalObject *tzinfo, int fold, TalTypeObject *type);
    TalObject *(*Time_FromTimeAndFold)(int hour, int minute, int second, int usecond, TalObject *tzinfo, int fold,
                                       TalTypeObject *type);
} TalDateTime_CAPI;

#define TalDateTime_CAPSULE_NAME "datetime.datetime_CAPI"

/* Type checks and constructors through a record pointer held by the caller
   (set it with TalCapsule_Import(TalDateTime_CAPSULE_NAME, 0)). */
#define TalDate_Check(api, op) TalObject_TypeCheck((op), (api)->DateType)
#define TalDate_CheckExact(api, op) Tal_IS_TYPE((op), (api)->DateType)
#define TalDateTime_Check(api, op) TalObject_TypeCheck((op), (api)->DateTimeType)
#define TalDateTime_CheckExact(api, op) Tal_IS_TYPE((op), (api)->DateTimeType)
#define TalTime_Check(api, op) TalObject_TypeCheck((op), (api)->TimeType)
#define TalTime_CheckExact(api, op) Tal_IS_TYPE((op), (api)->TimeType)
#define TalDelta_Check(api, op) TalObject_TypeCheck((op), (api)->DeltaType)
#define TalDelta_CheckExact(api, op) Tal_IS_TYPE((op), (api)->DeltaType)
#define TalTZInfo_Check(api, op) TalObject_TypeCheck((op), (api)->TZInfoType)
#define TalTZInfo_CheckExact(api, op) Tal_IS_TYPE((op), (api)->TZInfoType)

TAL_EXTERN_C_END

#endif
