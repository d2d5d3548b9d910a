/* _hostprobe unit datetime: the date-time module's native record, its
   constructors, type checks and field accessors. The same table is the
   whole of the second module of this object, _hostprobe_datetime, whose
   exec step imports the record. Until one of the two imported it, the
   probes refuse to run. */
#include "hostprobe.h"

#include "datetime.h"

namespace {

/* Shared by _hostprobe and every _hostprobe_datetime of the process. */
TalDateTime_CAPI *datetime_api = nullptr;
// Counts import attempts, failed ones included. A record that is set while this is still zero did
// not come from import_datetime_api, which reports that as an error.
int datetime_import_count = 0;

/* The record, or null with RuntimeError while nothing imported it. */
TalDateTime_CAPI *api() {
    // The exception is set here, so callers have nothing to do on null but return null themselves.
    if (datetime_api == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "TalDateTime_CAPI not imported");
    }
    return datetime_api;
}

// Safe to repeat: once the record is set, later calls return 0 without importing or asserting
// again. Returns -1 with an exception on failure.
int import_datetime_api() {
    if (datetime_api != nullptr) {
        if (datetime_import_count == 0) {
            TalErr_SetString(TalExc_AssertionError, "TalDateTime_CAPI somehow initialized");
            return -1;
        }
        return 0;
    }
    // Raised before the import so that a non-null record implies a non-zero count.
    datetime_import_count++;
    // On failure the pointer stays null, so api() keeps refusing and a later call tries the import
    // again.
    datetime_api = static_cast<TalDateTime_CAPI *>(TalCapsule_Import(TalDateTime_CAPSULE_NAME, 0));
    if (datetime_api == nullptr) {
        return -1;
    }
    // The record is kept in a process-wide variable, and these checks make sure that its five
    // types are static ones and not heap types created at run time.
    HOSTPROBE_ASSERT(!TalType_HasFeature(datetime_api->DateType, Tal_TPFLAGS_HEAPTYPE));
    HOSTPROBE_ASSERT(!TalType_HasFeature(datetime_api->TimeType, Tal_TPFLAGS_HEAPTYPE));
    HOSTPROBE_ASSERT(!TalType_HasFeature(datetime_api->DateTimeType, Tal_TPFLAGS_HEAPTYPE));
    HOSTPROBE_ASSERT(!TalType_HasFeature(datetime_api->DeltaType, Tal_TPFLAGS_HEAPTYPE));
    HOSTPROBE_ASSERT(!TalType_HasFeature(datetime_api->TZInfoType, Tal_TPFLAGS_HEAPTYPE));
    return 0;
}

// For _hostprobe this call is what loads the record, since hostprobe_init_datetime merely adds the
// functions. Until it or the other module's exec step has succeeded, the constructors and type
// checks raise RuntimeError.
TalObject *test_datetime_capi(TalObject *, TalObject *) {
    if (import_datetime_api() < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/* ---- Constructors ---------------------------------------------------------------- */

TalObject *get_date_fromdate(TalObject *, TalObject *args) {
    int macro, year, month, day;
    if (!TalArg_ParseTuple(args, "piii", &macro, &year, &month, &day)) {
        return nullptr;
    }
    // Arguments are parsed before the record is fetched, so a malformed call reports its argument
    // error even when nothing was imported. Range checks such as month 13 are left to the record's
    // constructor, whose null result is passed on. The other constructors follow the same order.
    TalDateTime_CAPI *a = api();
    return a == nullptr ? nullptr : a->Date_FromDate(year, month, day, a->DateType);
}

TalObject *get_datetime_fromdateandtime(TalObject *, TalObject *args) {
    int macro, year, month, day, hour, minute, second, usecond;
    if (!TalArg_ParseTuple(args, "piiiiiii", &macro, &year, &month, &day, &hour, &minute, &second, &usecond)) {
        return nullptr;
    }
    TalDateTime_CAPI *a = api();
    // Tal_None in the time zone position makes a naive datetime. The last argument is the type to
    // create, taken from the record.
    return a == nullptr ? nullptr
                        : a->DateTime_FromDateAndTime(year, month, day, hour, minute, second, usecond, Tal_None,
                                                      a->DateTimeType);
}

// In the record's call fold comes after the time zone, although the script passes it directly
// after usecond. Both are ints or objects in a long positional list, so keep the order in mind
// when editing.
TalObject *get_datetime_fromdateandtimeandfold(TalObject *, TalObject *args) {
    int macro, year, month, day, hour, minute, second, usecond, fold;
    if (!TalArg_ParseTuple(args, "piiiiiiii", &macro, &year, &month, &day, &hour, &minute, &second, &usecond,
                           &fold)) {
        return nullptr;
    }
    TalDateTime_CAPI *a = api();
    return a == nullptr ? nullptr
                        : a->DateTime_FromDateAndTimeAndFold(year, month, day, hour, minute, second, usecond,
                                                             Tal_None, fold, a->DateTimeType);
}

TalObject *get_time_fromtime(TalObject *, TalObject *args) {
    int macro, hour, minute, second, usecond;
    if (!TalArg_ParseTuple(args, "piiii", &macro, &hour, &minute, &second, &usecond)) {
        return nullptr;
    }
    TalDateTime_CAPI *a = api();
    // As with datetimes, Tal_None gives a time without a zone.
    return a == nullptr ? nullptr : a->Time_FromTime(hour, minute, second, usecond, Tal_None, a->TimeType);
}

TalObject *get_time_fromtimeandfold(TalObject *, TalObject *args) {
    int macro, hour, minute, second, usecond, fold;
    if (!TalArg_ParseTuple(args, "piiiii", &macro, &hour, &minute, &second, &usecond, &fold)) {
        return nullptr;
    }
    TalDateTime_CAPI *a = api();
    // Here too fold follows the time zone and precedes the type.
    return a == nullptr ? nullptr
                        : a->Time_FromTimeAndFold(hour, minute, second, usecond, Tal_None, fold, a->TimeType);
}

TalObject *get_delta_fromdsu(TalObject *, TalObject *args) {
    int macro, days, seconds, microseconds;
    if (!TalArg_ParseTuple(args, "piii", &macro, &days, &seconds, &microseconds)) {
        return nullptr;
    }
    TalDateTime_CAPI *a = api();
    // The 1 asks for normalization, so 0 days and 86400 seconds become 1 day and 0 seconds.
    return a == nullptr ? nullptr : a->Delta_FromDelta(days, seconds, microseconds, 1, a->DeltaType);
}

TalObject *get_date_fromtimestamp(TalObject *, TalObject *args) {
    TalObject *ts;
    int macro = 0;
    if (!TalArg_ParseTuple(args, "O|p", &ts, &macro)) {
        return nullptr;
    }
    TalDateTime_CAPI *a = api();
    if (a == nullptr) {
        return nullptr;
    }
    // The record's function takes its arguments as a tuple, like the fromtimestamp class method,
    // and the class itself as first argument.
    TalObject *tsargs = TalTuple_Pack(1, ts);
    if (tsargs == nullptr) {
        return nullptr;
    }
    TalObject *rv = a->Date_FromTimestamp(reinterpret_cast<TalObject *>(a->DateType), tsargs);
    // The tuple is released whether or not the call succeeded; rv is null with an exception in the
    // latter case.
    Tal_DECREF(tsargs);
    return rv;
}

TalObject *get_datetime_fromtimestamp(TalObject *, TalObject *args) {
    TalObject *ts, *tzinfo;
    int usetz = 0, macro = 0;
    if (!TalArg_ParseTuple(args, "OO|pp", &ts, &tzinfo, &usetz, &macro)) {
        return nullptr;
    }
    TalDateTime_CAPI *a = api();
    if (a == nullptr) {
        return nullptr;
    }
    // tzinfo must be passed in any case but takes effect only when usetz is true. Otherwise the
    // tuple holds the timestamp alone, which is a different call from one with None as the zone.
    TalObject *tsargs = usetz ? TalTuple_Pack(2, ts, tzinfo) : TalTuple_Pack(1, ts);
    if (tsargs == nullptr) {
        return nullptr;
    }
    // The null stands for no keyword arguments.
    TalObject *rv = a->DateTime_FromTimestamp(reinterpret_cast<TalObject *>(a->DateTimeType), tsargs, nullptr);
    Tal_DECREF(tsargs);
    return rv;
}

TalObject *get_timezone_utc_capi(TalObject *, TalObject *args) {
    int macro = 0;
    if (!TalArg_ParseTuple(args, "|p", &macro)) {
        return nullptr;
    }
    TalDateTime_CAPI *a = api();
    // The record keeps its own reference to the UTC object, so the caller is given a new one.
    return a == nullptr ? nullptr : Tal_NewRef(a->TimeZone_UTC);
}

/* Three zones of one offset; a null name stands for the default one. */
TalObject *make_three_zones(int seconds, TalObject *name, TalObject *const names[3]) {
    // This function takes over the caller's reference to name, so every return path has to drop
    // it.
    TalDateTime_CAPI *a = api();
    if (a == nullptr) {
        Tal_XDECREF(name);
        return nullptr;
    }
    // Normalized as well: -18000 seconds are stored as -1 day and 68400 seconds, since -86400 +
    // 68400 = -18000.
    TalObject *offset = a->Delta_FromDelta(0, seconds, 0, 1, a->DeltaType);
    // name is null when the caller failed to create the string. Its exception is then already set,
    // and testing it here spares the callers a check.
    if (offset == nullptr || name == nullptr) {
        Tal_XDECREF(offset);
        Tal_XDECREF(name);
        return nullptr;
    }
    TalObject *zones[3];
    for (int i = 0; i < 3; i++) {
        // names[i] is merely a flag: any non-null entry selects name, and the entry itself is not
        // used as an object. A failed creation leaves null in its slot and is dealt with after the
        // loop.
        zones[i] = a->TimeZone_FromTimeZone(offset, names[i] != nullptr ? name : nullptr);
    }
    Tal_DECREF(offset);
    Tal_DECREF(name);
    TalObject *result = nullptr;
    // One missing zone makes the whole result null, with the exception of the failed call.
    if (zones[0] != nullptr && zones[1] != nullptr && zones[2] != nullptr) {
        result = TalTuple_Pack(3, zones[0], zones[1], zones[2]);
    }
    // The tuple holds its own references, so the local ones are dropped on success and failure
    // alike; null slots are skipped.
    for (TalObject *zone : zones) {
        Tal_XDECREF(zone);
    }
    return result;
}

TalObject *make_timezones_capi(TalObject *, TalObject *) {
    // The first two zones carry the name and the third gets the default one. The offset of -18000
    // seconds is five hours behind UTC.
    TalObject *named[3] = {Tal_True, Tal_True, nullptr};
    return make_three_zones(-18000, TalUnicode_FromString("EST"), named);
}

TalObject *get_timezones_offset_zero(TalObject *, TalObject *) {
    // The reverse pattern at offset zero: two zones with the default name, then one with the given
    // name.
    TalObject *named[3] = {nullptr, nullptr, Tal_True};
    return make_three_zones(0, Tal_GetConstant(Tal_CONSTANT_EMPTY_STR), named);
}

/* ---- Type checks ------------------------------------------------------------------- */

template <TalTypeObject *TalDateTime_CAPI::*Type> TalObject *datetime_check(TalObject *, TalObject *args) {
    // The template argument is a pointer to a member, not a type, because the types are known only
    // at run time, once the record is loaded.
    TalObject *obj;
    int exact = 0;
    if (!TalArg_ParseTuple(args, "O|p", &obj, &exact)) {
        return nullptr;
    }
    TalDateTime_CAPI *a = api();
    if (a == nullptr) {
        return nullptr;
    }
    TalTypeObject *type = a->*Type;
    // Exact mode accepts the very type and no subclass. A datetime passed to datetime_check_date
    // gives true by default, as datetime derives from date, but false with exact set.
    int rv = exact ? Tal_IS_TYPE(obj, type) : TalType_IsSubtype(Tal_TYPE(obj), type);
    return TalBool_FromLong(rv);
}

/* ---- Field accessors --------------------------------------------------------------- */

TalObject *get_date_fields(TalObject *, TalObject *obj) {
    // The accessors do not call api() and do not check the type of obj: the script must pass a
    // date or datetime here.
    return Tal_BuildValue("(iii)", TalDateTime_GET_YEAR(obj), TalDateTime_GET_MONTH(obj),
                          TalDateTime_GET_DAY(obj));
}

TalObject *get_datetime_fields(TalObject *, TalObject *obj) {
    // Needs a datetime object. The zone is added with O, which takes a new reference for the tuple
    // and leaves the object's own alone.
    return Tal_BuildValue("(iiiiO)", TalDateTime_DATE_GET_HOUR(obj), TalDateTime_DATE_GET_MINUTE(obj),
                          TalDateTime_DATE_GET_SECOND(obj), TalDateTime_DATE_GET_MICROSECOND(obj),
                          TalDateTime_DATE_GET_TZINFO(obj));
}

TalObject *get_time_fields(TalObject *, TalObject *obj) {
    // The counterpart for time objects, which have accessors of their own, so a datetime does not
    // belong here.
    return Tal_BuildValue("(iiiiO)", TalDateTime_TIME_GET_HOUR(obj), TalDateTime_TIME_GET_MINUTE(obj),
                          TalDateTime_TIME_GET_SECOND(obj), TalDateTime_TIME_GET_MICROSECOND(obj),
                          TalDateTime_TIME_GET_TZINFO(obj));
}

TalObject *get_delta_fields(TalObject *, TalObject *obj) {
    // Shows the normalized parts of a delta: one second below zero reads as (-1, 86399, 0).
    return Tal_BuildValue("(iii)", TalDateTime_DELTA_GET_DAYS(obj), TalDateTime_DELTA_GET_SECONDS(obj),
                          TalDateTime_DELTA_GET_MICROSECONDS(obj));
}

TalMethodDef datetime_methods[] = {
    {"get_date_fromdate", get_date_fromdate, METH_VARARGS, nullptr},
    {"get_datetime_fromdateandtime", get_datetime_fromdateandtime, METH_VARARGS, nullptr},
    {"get_datetime_fromdateandtimeandfold", get_datetime_fromdateandtimeandfold, METH_VARARGS, nullptr},
    {"get_time_fromtime", get_time_fromtime, METH_VARARGS, nullptr},
    {"get_time_fromtimeandfold", get_time_fromtimeandfold, METH_VARARGS, nullptr},
    {"get_delta_fromdsu", get_delta_fromdsu, METH_VARARGS, nullptr},
    {"get_date_fromtimestamp", get_date_fromtimestamp, METH_VARARGS, nullptr},
    {"get_datetime_fromtimestamp", get_datetime_fromtimestamp, METH_VARARGS, nullptr},
    {"get_timezone_utc_capi", get_timezone_utc_capi, METH_VARARGS, nullptr},
    {"make_timezones_capi", make_timezones_capi, METH_NOARGS, nullptr},
    {"get_timezones_offset_zero", get_timezones_offset_zero, METH_NOARGS, nullptr},
    {"datetime_check_date", datetime_check<&TalDateTime_CAPI::DateType>, METH_VARARGS, nullptr},
    {"datetime_check_datetime", datetime_check<&TalDateTime_CAPI::DateTimeType>, METH_VARARGS, nullptr},
    {"datetime_check_time", datetime_check<&TalDateTime_CAPI::TimeType>, METH_VARARGS, nullptr},
    {"datetime_check_delta", datetime_check<&TalDateTime_CAPI::DeltaType>, METH_VARARGS, nullptr},
    {"datetime_check_tzinfo", datetime_check<&TalDateTime_CAPI::TZInfoType>, METH_VARARGS, nullptr},
    {"TalDateTime_GET", get_date_fields, METH_O, nullptr},
    {"TalDateTime_DATE_GET", get_datetime_fields, METH_O, nullptr},
    {"TalDateTime_TIME_GET", get_time_fields, METH_O, nullptr},
    {"TalDateTime_DELTA_GET", get_delta_fields, METH_O, nullptr},
    {"test_datetime_capi", test_datetime_capi, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Runs as the exec step, so a record that cannot be imported makes the import of
// _hostprobe_datetime fail. The module argument is not needed, as the record lives in a static
// variable.
int datetime_module_exec(TalObject *) { return import_datetime_api(); }

TalModuleDef_Slot datetime_module_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(datetime_module_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef datetime_module_def = {
    TalModuleDef_HEAD_INIT,
    "_hostprobe_datetime",
    nullptr,
    0,
    datetime_methods,
    datetime_module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Adds the functions without importing the record; scripts call test_datetime_capi for that.
int hostprobe_init_datetime(TalObject *m) { return TalModule_AddFunctions(m, datetime_methods); }

// Returns the definition rather than a finished module. The import machinery creates the module
// from it and then runs the exec slot.
TAL_MODINIT_FUNC TalInit__hostprobe_datetime(void) { return TalModuleDef_Init(&datetime_module_def); }
