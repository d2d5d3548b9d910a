/* The time type of the native datetime module: a time of day with an
   optional tzinfo and the fold flag; construction, ISO text, strftime,
   offset queries, comparison across offsets and hashing. Built into
   libtalvo3.14 from runtime/src/stdlib. */
#include "stdlib/datetime_impl.h"

#include <cstring>

namespace {

// Packs the clock into the byte layout that time_reduce copies out and time_tp_new reads back.
// Microseconds take three bytes, high byte first: 999999 is 0x0F423F and is stored as 0F 42 3F.
// Values must already be range-checked, since the casts would silently cut them.
void time_set_fields(TalObject *self, int h, int m, int s, int us) {
    unsigned char *data = DT_TIME(self)->data;
    data[0] = (unsigned char)h;
    data[1] = (unsigned char)m;
    data[2] = (unsigned char)s;
    data[3] = (unsigned char)(us >> 16);
    data[4] = (unsigned char)((us >> 8) & 0xff);
    data[5] = (unsigned char)(us & 0xff);
}

// Declared ahead because dt_time_new uses it before its definition.
TalObject *time_alloc(int h, int mi, int s, int us, TalObject *tzinfo, int fold, TalTypeObject *type);

TalObject *time_tzinfo(TalObject *self) { return TalDateTime_TIME_GET_TZINFO(self); }

// Wall-clock position in the day, ignoring offset and fold. The arithmetic is done in long long
// because the largest value, 86399999999, does not fit in 32 bits.
long long time_us_of_day(TalObject *self) {
    return ((long long)TalDateTime_TIME_GET_HOUR(self) * 3600 + TalDateTime_TIME_GET_MINUTE(self) * 60 +
            TalDateTime_TIME_GET_SECOND(self)) *
               DT_US_PER_SECOND +
           TalDateTime_TIME_GET_MICROSECOND(self);
}

}  // namespace

// Builds a time of the exact type directly, but calls the constructor of a subclass so that its
// own __new__ and __init__ run. A null tzinfo counts as None. The caller keeps its tzinfo
// reference, and the result is a new reference or null with an error set.
TalObject *dt_time_new(int h, int mi, int s, int us, TalObject *tzinfo, int fold, TalTypeObject *type) {
    if (tzinfo == nullptr) {
        tzinfo = Tal_None;
    }
    if (dt_check_time_args(h, mi, s, us, fold) < 0 || dt_check_tzinfo(tzinfo) < 0) {
        return nullptr;
    }
    if (type != &DtTime_Type) {
        // The fold keyword is passed only when it is set, so a subclass constructor without that
        // parameter still works for ordinary times. A null kwargs is therefore an error only when
        // fold is nonzero.
        TalObject *kwargs = fold ? Tal_BuildValue("{s:i}", "fold", fold) : nullptr;
        if (fold && kwargs == nullptr) {
            return nullptr;
        }
        TalObject *args = Tal_BuildValue("(iiiiO)", h, mi, s, us, tzinfo);
        TalObject *result = args == nullptr ? nullptr : TalObject_Call((TalObject *)type, args, kwargs);
        Tal_XDECREF(args);
        Tal_XDECREF(kwargs);
        return result;
    }
    return time_alloc(h, mi, s, us, tzinfo, fold, type);
}

namespace {

// The common end of construction for both forms in time_tp_new and for dt_time_new. It repeats the
// range checks because time_tp_new arrives with unchecked values, from arguments or from saved
// bytes.
TalObject *time_alloc(int h, int mi, int s, int us, TalObject *tzinfo, int fold, TalTypeObject *type) {
    if (dt_check_time_args(h, mi, s, us, fold) < 0 || dt_check_tzinfo(tzinfo) < 0) {
        return nullptr;
    }
    TalObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    TalDateTime_Time *t = DT_TIME(self);
    // Marks the hash as not yet computed; time_hash fills it on first use.
    t->hashcode = -1;
    t->hastzinfo = tzinfo != Tal_None;
    // None is stored as a null pointer with hastzinfo at 0, and a real tzinfo gets its own
    // reference, which time_dealloc releases.
    t->tzinfo = tzinfo != Tal_None ? Tal_NewRef(tzinfo) : nullptr;
    t->fold = (unsigned char)fold;
    time_set_fields(self, h, mi, s, us);
    return self;
}

void time_dealloc(TalObject *self) {
    if (DT_TIME(self)->hastzinfo) {
        Tal_XDECREF(DT_TIME(self)->tzinfo);
    }
    Tal_TYPE(self)->tp_free(self);
}

// Accepts two call forms: the saved state produced by time_reduce, with an optional tzinfo, and
// ordinary field arguments. Anything that does not look exactly like a saved state falls through
// to ordinary parsing, which reports the type error.
TalObject *time_tp_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    Tal_ssize_t nargs = TalTuple_Size(args);
    if ((nargs == 1 || nargs == 2) && (kwargs == nullptr || TalDict_Size(kwargs) == 0)) {
        TalObject *state = TalTuple_GetItem(args, 0);
        // Masking off the top bit leaves the hour, so a bytes value of the right size whose hour
        // is 24 or more is not taken as a state.
        if (TalBytes_Check(state) && TalBytes_Size(state) == _TalDateTime_TIME_DATASIZE &&
            (TalBytes_AsString(state)[0] & 0x7f) < 24) {
            const unsigned char *p = (const unsigned char *)TalBytes_AsString(state);
            TalObject *tzinfo = nargs == 2 ? TalTuple_GetItem(args, 1) : Tal_None;
            // The first byte carries fold in its top bit: 0x97 is hour 23 with fold 1. The
            // unsigned pointer matters, because a signed byte shifted by 7 would give -1. The
            // other fields are range-checked in time_alloc.
            return time_alloc(p[0] & 0x7f, p[1], p[2], (p[3] << 16) | (p[4] << 8) | p[5], tzinfo, p[0] >> 7, type);
        }
    }
    static char *keywords[] = {(char *)"hour",   (char *)"minute", (char *)"second", (char *)"microsecond",
                               (char *)"tzinfo", (char *)"fold",   nullptr};
    int h = 0, m = 0, s = 0, us = 0, fold = 0;
    TalObject *tzinfo = Tal_None;
    // Everything is optional, and the dollar sign makes fold keyword-only.
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|iiiiO$i:time", keywords, &h, &m, &s, &us, &tzinfo, &fold)) {
        return nullptr;
    }
    return time_alloc(h, m, s, us, tzinfo, fold, type);
}

TalObject *time_get_hour(TalObject *self, void *) { return TalLong_FromLong(TalDateTime_TIME_GET_HOUR(self)); }
TalObject *time_get_minute(TalObject *self, void *) { return TalLong_FromLong(TalDateTime_TIME_GET_MINUTE(self)); }
TalObject *time_get_second(TalObject *self, void *) { return TalLong_FromLong(TalDateTime_TIME_GET_SECOND(self)); }
TalObject *time_get_microsecond(TalObject *self, void *) {
    return TalLong_FromLong(TalDateTime_TIME_GET_MICROSECOND(self));
}
// The macro yields a borrowed reference, so a new one is taken for the caller.
TalObject *time_get_tzinfo(TalObject *self, void *) { return Tal_NewRef(time_tzinfo(self)); }
TalObject *time_get_fold(TalObject *self, void *) { return TalLong_FromLong(TalDateTime_TIME_GET_FOLD(self)); }

// The tzinfo methods receive None, as a time has no date to offer. A zone whose offset depends on
// the date may answer None, and the time is then treated as naive in output and comparison.
TalObject *time_utcoffset(TalObject *self, TalObject *) { return dt_call_utcoffset(time_tzinfo(self), Tal_None); }
TalObject *time_dst(TalObject *self, TalObject *) { return dt_call_dst(time_tzinfo(self), Tal_None); }
TalObject *time_tzname(TalObject *self, TalObject *) { return dt_call_tzname(time_tzinfo(self), Tal_None); }

// Leaves out trailing zero fields but always shows hour and minute: 05:00:00 gives 5, 0, while 7
// microseconds past five gives 5, 0, 0, 7 because the positions must be kept. The type name comes
// from the object, so a subclass shows its own.
TalObject *time_repr(TalObject *self) {
    int h = TalDateTime_TIME_GET_HOUR(self), m = TalDateTime_TIME_GET_MINUTE(self);
    int s = TalDateTime_TIME_GET_SECOND(self), us = TalDateTime_TIME_GET_MICROSECOND(self);
    char fields[64];
    if (us != 0) {
        snprintf(fields, sizeof fields, "%d, %d, %d, %d", h, m, s, us);
    } else if (s != 0) {
        snprintf(fields, sizeof fields, "%d, %d, %d", h, m, s);
    } else {
        snprintf(fields, sizeof fields, "%d, %d", h, m);
    }
    TalObject *tz = time_tzinfo(self);
    if (tz != Tal_None) {
        return TalUnicode_FromFormat("%s(%s, tzinfo=%R%s)", Tal_TYPE(self)->tp_name, fields, tz,
                                     TalDateTime_TIME_GET_FOLD(self) ? ", fold=1" : "");
    }
    return TalUnicode_FromFormat("%s(%s%s)", Tal_TYPE(self)->tp_name, fields,
                                 TalDateTime_TIME_GET_FOLD(self) ? ", fold=1" : "");
}

// Joins the clock text from dt_isoformat_time with the offset text, if there is an offset. The
// timespec pointer stays null when the argument is omitted, which selects "auto".
TalObject *time_isoformat(TalObject *self, TalObject *args, TalObject *kwargs) {
    static char *keywords[] = {(char *)"timespec", nullptr};
    const char *timespec = nullptr;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|s:isoformat", keywords, &timespec)) {
        return nullptr;
    }
    std::string out;
    bool bad = false;
    dt_isoformat_time(out, TalDateTime_TIME_GET_HOUR(self), TalDateTime_TIME_GET_MINUTE(self),
                      TalDateTime_TIME_GET_SECOND(self), TalDateTime_TIME_GET_MICROSECOND(self), timespec, &bad);
    // The bad flag is tested before the offset is requested, so an unknown timespec raises its
    // error without calling into the tzinfo.
    if (bad) {
        TalErr_SetString(TalExc_ValueError, "Unknown timespec value");
        return nullptr;
    }
    TalObject *offset = time_utcoffset(self, nullptr);
    if (offset == nullptr) {
        return nullptr;
    }
    if (offset != Tal_None) {
        out += dt_offset_text(offset, ":");
    }
    Tal_DECREF(offset);
    return TalUnicode_FromString(out.c_str());
}

// Goes through a method call rather than calling time_isoformat directly, so a subclass that
// overrides isoformat changes str() as well.
TalObject *time_str(TalObject *self) { return TalObject_CallMethod(self, "isoformat", nullptr); }

// The U code restricts the format to str, which dt_strftime relies on when it takes the UTF-8
// text. Kind 1 makes it read time fields.
TalObject *time_strftime(TalObject *self, TalObject *args, TalObject *kwargs) {
    static char *keywords[] = {(char *)"format", nullptr};
    TalObject *format;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "U:strftime", keywords, &format)) {
        return nullptr;
    }
    return dt_strftime(self, format, nullptr, 1);
}

TalObject *time_format(TalObject *self, TalObject *arg) {
    if (!TalUnicode_Check(arg)) {
        TalErr_Format(TalExc_TypeError, "__format__() argument must be str, not %.200s", Tal_TYPE(arg)->tp_name);
        return nullptr;
    }
    // An empty format spec, as in a plain f-string field, gives the same text as str(). Other
    // specs are dispatched by name, so an overridden strftime takes effect.
    if (TalUnicode_GetLength(arg) == 0) {
        return TalObject_Str(self);
    }
    return TalObject_CallMethod(self, "strftime", "O", arg);
}

// Splits the work in three: dt_parse_isotime reads the digits, dt_iso_tzinfo turns the offset into
// an object, and dt_time_new checks the ranges and honours the class. An hour such as 25 therefore
// passes the parser and fails in the last step.
TalObject *time_fromisoformat(TalObject *cls, TalObject *text) {
    if (!TalUnicode_Check(text)) {
        TalErr_SetString(TalExc_TypeError, "fromisoformat: argument must be str");
        return nullptr;
    }
    Tal_ssize_t len;
    const char *s = TalUnicode_AsUTF8AndSize(text, &len);
    if (s == nullptr) {
        return nullptr;
    }
    /* A leading "T" is allowed. */
    if (len > 0 && s[0] == 'T') {
        // Moves only the local pointer into the text's UTF-8 buffer; the error message below still
        // shows the whole original string.
        s++;
        len--;
    }
    int h, m, sec, us, tz_us;
    bool has_tz;
    long long tz_seconds;
    if (dt_parse_isotime(s, len, &h, &m, &sec, &us, &has_tz, &tz_seconds, &tz_us) < 0) {
        TalErr_Format(TalExc_ValueError, "Invalid isoformat string: %R", text);
        return nullptr;
    }
    // An offset of 24 hours or more fails here with its own ValueError, which is passed on
    // unchanged.
    TalObject *tzinfo = dt_iso_tzinfo(has_tz, tz_seconds, tz_us);
    if (tzinfo == nullptr) {
        return nullptr;
    }
    TalObject *result = dt_time_new(h, m, sec, us, tzinfo, 0, (TalTypeObject *)cls);
    // dt_time_new does not take over the reference, so it is dropped whether or not construction
    // succeeded.
    Tal_DECREF(tzinfo);
    return result;
}

// Loads the current fields as defaults and lets the argument parser overwrite the ones given.
// Passing tzinfo=None thus removes the zone, while omitting it keeps the zone. The new object has
// the type of self, so subclasses go through their constructor.
TalObject *time_replace(TalObject *self, TalObject *args, TalObject *kwargs) {
    static char *keywords[] = {(char *)"hour",   (char *)"minute", (char *)"second", (char *)"microsecond",
                               (char *)"tzinfo", (char *)"fold",   nullptr};
    int h = TalDateTime_TIME_GET_HOUR(self), m = TalDateTime_TIME_GET_MINUTE(self);
    int s = TalDateTime_TIME_GET_SECOND(self), us = TalDateTime_TIME_GET_MICROSECOND(self);
    int fold = TalDateTime_TIME_GET_FOLD(self);
    TalObject *tzinfo = time_tzinfo(self);
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|iiiiO$i:replace", keywords, &h, &m, &s, &us, &tzinfo,
                                      &fold)) {
        return nullptr;
    }
    return dt_time_new(h, m, s, us, tzinfo, fold, Tal_TYPE(self));
}

// Returns the type and its argument tuple, so that unpickling calls the type with the bytes and
// reaches the state branch of time_tp_new.
TalObject *time_reduce(TalObject *self, TalObject *) {
    char state[_TalDateTime_TIME_DATASIZE];
    memcpy(state, DT_TIME(self)->data, sizeof state);
    if (TalDateTime_TIME_GET_FOLD(self)) {
        // Hours stay below 24, which leaves the top bit of the first byte free for fold. The bit
        // is set in the local copy, not in the object.
        state[0] = (char)(state[0] | 0x80);
    }
    TalObject *bytes = TalBytes_FromStringAndSize(state, sizeof state);
    if (bytes == nullptr) {
        return nullptr;
    }
    if (DT_TIME(self)->hastzinfo) {
        // The N code hands the bytes reference over to the tuple, so it is not released here; O
        // takes a new reference to the tzinfo.
        return Tal_BuildValue("(O(NO))", Tal_TYPE(self), bytes, DT_TIME(self)->tzinfo);
    }
    return Tal_BuildValue("(O(N))", Tal_TYPE(self), bytes);
}

/* Microseconds since midnight minus the UTC offset; *naive when the time has
   no offset. */
int time_utc_us(TalObject *self, long long *us, bool *naive) {
    // The result is not wrapped into one day: 01:00 at +05:00 gives -14400000000. It serves as a
    // key for ordering and hashing, not as a time of day.
    TalObject *offset = time_utcoffset(self, nullptr);
    if (offset == nullptr) {
        return -1;
    }
    *naive = offset == Tal_None;
    *us = time_us_of_day(self) - (*naive ? 0 : (long long)dt_delta_us(offset));
    Tal_DECREF(offset);
    return 0;
}

TalObject *time_richcompare(TalObject *a, TalObject *b, int op) {
    if (!DT_IS_TIME(b)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    // The same tzinfo object on both sides, including None on both, compares wall clocks directly
    // without calling utcoffset. Fold plays no part in the comparison.
    if (time_tzinfo(a) == time_tzinfo(b)) {
        return dt_richcompare_ints(time_us_of_day(a) - time_us_of_day(b), op);
    }
    long long ua, ub;
    bool naive_a, naive_b;
    // With different zones the UTC positions are compared, so 10:00+02:00 equals 08:00+00:00, both
    // being 28800000000.
    if (time_utc_us(a, &ua, &naive_a) < 0 || time_utc_us(b, &ub, &naive_b) < 0) {
        return nullptr;
    }
    // A naive and an aware time are simply unequal, so == and != give an answer, whereas ordering
    // them raises TypeError.
    if (naive_a != naive_b) {
        if (op == Tal_EQ || op == Tal_NE) {
            return TalBool_FromLong(op == Tal_NE);
        }
        TalErr_SetString(TalExc_TypeError, "can't compare offset-naive and offset-aware times");
        return nullptr;
    }
    return dt_richcompare_ints(ua - ub, op);
}

// Hashes the UTC position rather than the stored fields, because times that compare equal across
// offsets must hash alike. The value is cached in the object, and -1 means both "not computed"
// and, as a return value, "error set".
Tal_hash_t time_hash(TalObject *self) {
    TalDateTime_Time *t = DT_TIME(self);
    if (t->hashcode == -1) {
        long long us;
        bool naive;
        if (time_utc_us(self, &us, &naive) < 0) {
            return -1;
        }
        TalObject *key = Tal_BuildValue("(L)", us);
        if (key == nullptr) {
            return -1;
        }
        t->hashcode = TalObject_Hash(key);
        Tal_DECREF(key);
    }
    return t->hashcode;
}

// Makes every time true, midnight included.
int time_bool(TalObject *) { return 1; }

// Passes kind 1, so date fields named in the format must match the text but do not appear in the
// result.
TalObject *time_strptime(TalObject *cls, TalObject *args) {
    TalObject *text, *format;
    if (!TalArg_ParseTuple(args, "UU:strptime", &text, &format)) {
        return nullptr;
    }
    return dt_strptime((TalTypeObject *)cls, text, format, 1);
}

// The null setters make the attributes read-only, and the all-null entry ends the table.
TalGetSetDef time_getset[] = {
    {"hour", time_get_hour, nullptr, nullptr, nullptr},
    {"minute", time_get_minute, nullptr, nullptr, nullptr},
    {"second", time_get_second, nullptr, nullptr, nullptr},
    {"microsecond", time_get_microsecond, nullptr, nullptr, nullptr},
    {"tzinfo", time_get_tzinfo, nullptr, nullptr, nullptr},
    {"fold", time_get_fold, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Functions that take keywords have a third parameter, so they are cast through a plain function
// pointer to fit the table; their flags must include METH_KEYWORDS to be called correctly.
TalMethodDef time_methods[] = {
    {"isoformat", (TalCFunction)(void (*)(void))time_isoformat, METH_VARARGS | METH_KEYWORDS,
     "Return string in ISO 8601 format, [HH[:MM[:SS[.mmm[uuu]]]]][+HH:MM].\n\n"
     "The optional argument timespec specifies the number of additional terms\n"
     "of the time to include. Valid options are 'auto', 'hours', 'minutes',\n"
     "'seconds', 'milliseconds' and 'microseconds'.\n"},
    {"strftime", (TalCFunction)(void (*)(void))time_strftime, METH_VARARGS | METH_KEYWORDS,
     "format -> strftime() style string."},
    {"__format__", time_format, METH_O, "Formats self with strftime."},
    {"utcoffset", time_utcoffset, METH_NOARGS, "Return self.tzinfo.utcoffset(self)."},
    {"tzname", time_tzname, METH_NOARGS, "Return self.tzinfo.tzname(self)."},
    {"dst", time_dst, METH_NOARGS, "Return self.tzinfo.dst(self)."},
    {"replace", (TalCFunction)(void (*)(void))time_replace, METH_VARARGS | METH_KEYWORDS,
     "Return time with new specified fields."},
    {"__replace__", (TalCFunction)(void (*)(void))time_replace, METH_VARARGS | METH_KEYWORDS,
     "The same as replace()."},
    {"fromisoformat", time_fromisoformat, METH_O | METH_CLASS, "string -> time from a string in ISO 8601 format"},
    {"strptime", time_strptime, METH_VARARGS | METH_CLASS,
     "string, format -> new time parsed from a string (like time.strptime())."},
    {"__reduce__", time_reduce, METH_NOARGS, "__reduce__() -> (cls, state)"},
    {nullptr, nullptr, 0, nullptr},
};

TalNumberMethods time_as_number = {
    .nb_bool = time_bool,
};

}  // namespace

// Defined outside the unnamed namespace because the shared header declares it extern. Comparison
// and hash are both set here and must stay consistent with each other. BASETYPE allows subclasses,
// which is why dt_time_new has a separate path for them.
TalTypeObject DtTime_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "datetime.time",
    .tp_basicsize = sizeof(TalDateTime_Time),
    .tp_dealloc = time_dealloc,
    .tp_repr = time_repr,
    .tp_as_number = &time_as_number,
    .tp_hash = time_hash,
    .tp_str = time_str,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE,
    .tp_doc = "time([hour[, minute[, second[, microsecond[, tzinfo]]]]]) --> a time object\n\n"
              "All arguments are optional. tzinfo may be None, or an instance of\n"
              "a tzinfo subclass. The remaining arguments may be ints.\n",
    .tp_richcompare = time_richcompare,
    .tp_methods = time_methods,
    .tp_getset = time_getset,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = time_tp_new,
    .tp_free = TalObject_Free,
};
