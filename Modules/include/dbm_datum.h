/* Keys and values as library datums, shared by the two database modules
   over gdbm (_dbm through its ndbm layer, and _gdbm), so that both convert
   and check their arguments as one operation. Header-only; the datum type
   comes from <gdbm.h>.

   Keys and values are str (as UTF-8) or read-only bytes-like objects; the
   datum length is an int, so larger data is refused with OverflowError. */
#ifndef TAL_DBM_DATUM_H
#define TAL_DBM_DATUM_H

#include "Tal.h"

#include <gdbm.h>

#include <climits>

namespace dbmdatum {

/* Points out at size bytes of data; 0 with an exception set. */
inline int from_parsed(const char *data, Tal_ssize_t size, datum *out) {
    if (size > INT_MAX) {
        TalErr_SetString(TalExc_OverflowError, "size does not fit in an int");
        return 0;
    }
    out->dptr = const_cast<char *>(data);
    out->dsize = (int)size;
    return 1;
}

/* Converts a key or value like the "s#" format; 0 with an exception set. */
inline int from_object(TalObject *obj, datum *out) {
    const char *data;
    Tal_ssize_t size;
    if (!TalArg_Parse(obj, "s#", &data, &size)) {
        return 0;
    }
    return from_parsed(data, size, out);
}

/* As from_object, but a wrong type is reported with the mapping's own
   message about what it accepts. */
inline int from_item(TalObject *obj, const char *type_message, datum *out) {
    if (from_object(obj, out)) {
        return 1;
    }
    if (TalErr_ExceptionMatches(TalExc_TypeError)) {
        TalErr_SetString(TalExc_TypeError, type_message);
    }
    return 0;
}

/* A key for a membership test: str or bytes only, with no buffer protocol;
   kind names the database in the TypeError. 0 with an exception set. */
inline int from_key(TalObject *key, const char *kind, datum *out) {
    if (TalUnicode_Check(key)) {
        Tal_ssize_t size;
        const char *text = TalUnicode_AsUTF8AndSize(key, &size);
        return text != nullptr && from_parsed(text, size, out);
    }
    if (TalBytes_Check(key)) {
        return from_parsed(TalBytes_AS_STRING(key), TalBytes_GET_SIZE(key), out);
    }
    TalErr_Format(TalExc_TypeError, "%s key must be bytes or string, not %.100s", kind, Tal_TYPE(key)->tp_name);
    return 0;
}

/* For the methods called with fast-call arguments that take none. */
inline int no_arguments(const char *name, Tal_ssize_t nargs, TalObject *kwnames) {
    if (nargs != 0 || (kwnames != nullptr && TalTuple_GET_SIZE(kwnames) != 0)) {
        TalErr_Format(TalExc_TypeError, "%s() takes no arguments", name);
        return 0;
    }
    return 1;
}

}  // namespace dbmdatum

#endif /* TAL_DBM_DATUM_H */
