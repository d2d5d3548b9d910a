/* Argument and result conventions of the _hostprobe units beyond the
   main unit: None stands for a null pointer, and int and size results of
   -1 pass the runtime's exception on. */
#ifndef TALVO_HOSTPROBE_PROBEARGS_H
#define TALVO_HOSTPROBE_PROBEARGS_H

#include "hostprobe.h"

inline TalObject *hostprobe_nullable(TalObject *obj) { return obj == Tal_None ? nullptr : obj; }

inline TalObject *hostprobe_int_result(long value) {
    if (value == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    return TalLong_FromLong(value);
}

inline TalObject *hostprobe_size_result(Tal_ssize_t value) {
    if (value == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    return TalLong_FromSsize_t(value);
}

/* A null object or an index outside the object's size, refused before a
   macro reads through either. */
inline int hostprobe_check_index(TalObject *obj, Tal_ssize_t index) {
    if (obj == nullptr) {
        TalErr_SetString(TalExc_SystemError, "null object passed to a size or item macro");
        return -1;
    }
    if (index < 0 || index >= Tal_SIZE(obj)) {
        TalErr_SetString(TalExc_IndexError, "index out of range");
        return -1;
    }
    return 0;
}

inline int hostprobe_check_object(TalObject *obj) {
    if (obj == nullptr) {
        TalErr_SetString(TalExc_SystemError, "null object passed to a size or item macro");
        return -1;
    }
    return 0;
}

/* The (object, index) arguments of an item probe: None for a null object,
   which is refused. */
inline int hostprobe_object_index_args(TalObject *args, TalObject **obj, Tal_ssize_t *index) {
    if (!TalArg_ParseTuple(args, "On", obj, index)) {
        return -1;
    }
    *obj = hostprobe_nullable(*obj);
    return hostprobe_check_object(*obj);
}
#endif
