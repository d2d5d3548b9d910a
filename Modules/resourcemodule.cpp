/* resource: the process's resource limits and usage.

   Limits travel as (soft, hard) pairs of integers in rlim_t; this
   machine's no-limit value is published as RLIM_INFINITY and carried as
   the signed reading of that value. Usage comes back as struct_rusage,
   the struct-sequence type kept in the module state. Built by
   Modules/cmake/resource.cmake. */
#include "Tal.h"
#include "module_constants.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

// Exposes the system's getrlimit, setrlimit, getrusage and page size calls as module functions.
// Import hands back the module definition, and resource_exec then fills each module's state with
// the usage type and publishes the constants, so getrusage depends on exec having run. Limits pass
// through a pair of converters that mirror each other, which lets a value read by getrlimit go
// back into setrlimit unchanged. Helpers report failure as false or null with an exception already
// set, and callers just pass it on.
const TalIntConstant kResourceConstants[] = {
#ifdef RLIMIT_CPU
    {"RLIMIT_CPU", (long long)(RLIMIT_CPU)},
#endif
#ifdef RLIMIT_FSIZE
    {"RLIMIT_FSIZE", (long long)(RLIMIT_FSIZE)},
#endif
#ifdef RLIMIT_DATA
    {"RLIMIT_DATA", (long long)(RLIMIT_DATA)},
#endif
#ifdef RLIMIT_STACK
    {"RLIMIT_STACK", (long long)(RLIMIT_STACK)},
#endif
#ifdef RLIMIT_CORE
    {"RLIMIT_CORE", (long long)(RLIMIT_CORE)},
#endif
#ifdef RLIMIT_NOFILE
    {"RLIMIT_NOFILE", (long long)(RLIMIT_NOFILE)},
#endif
#ifdef RLIMIT_VMEM
    {"RLIMIT_VMEM", (long long)(RLIMIT_VMEM)},
#endif
#ifdef RLIMIT_AS
    {"RLIMIT_AS", (long long)(RLIMIT_AS)},
#endif
#ifdef RUSAGE_SELF
    {"RUSAGE_SELF", (long long)(RUSAGE_SELF)},
#endif
#ifdef RUSAGE_CHILDREN
    {"RUSAGE_CHILDREN", (long long)(RUSAGE_CHILDREN)},
#endif
};

struct ResourceState {
    // Strong reference: created by resource_exec, used by resource_getrusage for each result,
    // dropped by resource_clear.
    TalTypeObject *rusage_type;
};

ResourceState *resource_state(TalObject *module) {
    return static_cast<ResourceState *>(TalModule_GetState(module));
}

// The order is a contract with resource_getrusage, which stores values by index: the two times
// first, then the fourteen counters. A row moved here must move there too.
TalStructSequence_Field rusage_fields[] = {
    {"ru_utime", "user time used"},
    {"ru_stime", "system time used"},
    {"ru_maxrss", "max. resident set size"},
    {"ru_ixrss", "shared memory size"},
    {"ru_idrss", "unshared data size"},
    {"ru_isrss", "unshared stack size"},
    {"ru_minflt", "page faults not requiring I/O"},
    {"ru_majflt", "page faults requiring I/O"},
    {"ru_nswap", "number of swap outs"},
    {"ru_inblock", "block input operations"},
    {"ru_oublock", "block output operations"},
    {"ru_msgsnd", "IPC messages sent"},
    {"ru_msgrcv", "IPC messages received"},
    {"ru_nsignals", "signals received"},
    {"ru_nvcsw", "voluntary context switches"},
    {"ru_nivcsw", "involuntary context switches"},
    {nullptr, nullptr},
};

// The final 16 is the length of the tuple view and must match the rows of rusage_fields before the
// null terminator.
TalStructSequence_Desc rusage_desc = {
    "resource.struct_rusage",
    "struct_rusage: Result from getrusage.\n\n"
    "This object may be accessed either as a tuple of\n"
    "    (utime,stime,maxrss,ixrss,idrss,isrss,minflt,majflt,\n"
    "    nswap,inblock,oublock,msgsnd,msgrcv,nsignals,nvcsw,nivcsw)\n"
    "or via the attributes ru_utime, ru_stime, ru_maxrss, and so on.",
    rusage_fields,
    16,
};

/* The signed reading of the no-limit value, as published. */
long long resource_infinity() { return (long long)(int64_t)(uint64_t)RLIM_INFINITY; }

// No limit must come out as the published constant, or comparing a result with RLIM_INFINITY would
// fail. Other limits go through the unsigned conversion, so a value of 2^63 or more stays
// positive.
TalObject *resource_limit_to_object(rlim_t limit) {
    if (limit == RLIM_INFINITY) {
        return TalLong_FromLongLong(resource_infinity());
    }
    return TalLong_FromUnsignedLongLong((unsigned long long)limit);
}

// Writes *out only on success; on false an exception is set. Accepts 0 up to the largest 64-bit
// unsigned value, plus the one negative number that equals resource_infinity().
bool resource_object_to_limit(TalObject *obj, rlim_t *out) {
    TalObject *index = TalNumber_Index(obj);
    if (index == nullptr) {
        return false;
    }
    // The sign is taken up front because the raw bytes cannot tell it: -1 and 2^64-1 fill the
    // eight bytes alike.
    bool negative = _TalLong_Sign(index) < 0;
    uint64_t value = 0;
    Tal_ssize_t needed = TalLong_AsNativeBytes(
        index, &value, sizeof value, Tal_ASNATIVEBYTES_NATIVE_ENDIAN | Tal_ASNATIVEBYTES_UNSIGNED_BUFFER);
    if (needed < 0) {
        Tal_DECREF(index);
        return false;
    }
    if (negative) {
        long long v = TalLong_AsLongLong(index);
        Tal_DECREF(index);
        // -1 is both a real value and the error return. An overflow is cleared here because the
        // test below raises its own error.
        if (v == -1 && TalErr_Occurred()) {
            TalErr_Clear();
        }
        // Where RLIM_INFINITY is all ones, resource_infinity() is -1: -1 is accepted and -2
        // refused. For -2^70 the failed conversion also leaves v at -1, so only the size test
        // keeps it from being taken as no limit.
        if (needed > (Tal_ssize_t)sizeof value || v != resource_infinity()) {
            TalErr_SetString(TalExc_ValueError, "Cannot convert negative int");
            return false;
        }
        *out = RLIM_INFINITY;
        return true;
    }
    Tal_DECREF(index);
    // 2^64 needs more than eight bytes and stops here; without the test its truncated low bytes
    // would give a limit of 0.
    if (needed > (Tal_ssize_t)sizeof value) {
        TalErr_SetString(TalExc_OverflowError, "Talvo int too large to convert to C rlim_t");
        return false;
    }
    *out = (rlim_t)value;
    return true;
}

bool resource_number(TalObject *arg, int *resource) {
    *resource = TalLong_AsInt(arg);
    // A genuine -1 has no exception pending and falls through to the range check, which reports it
    // as ValueError.
    if (*resource == -1 && TalErr_Occurred()) {
        return false;
    }
    if (*resource < 0 || *resource >= RLIM_NLIMITS) {
        TalErr_SetString(TalExc_ValueError, "invalid resource specified");
        return false;
    }
    return true;
}

TalObject *resource_getrlimit(TalObject *, TalObject *arg) {
    int resource;
    if (!resource_number(arg, &resource)) {
        return nullptr;
    }
    struct rlimit rl;
    if (getrlimit((__rlimit_resource_t)resource, &rl) == -1) {
        return TalErr_SetFromErrno(TalExc_OSError);
    }
    // The N codes hand both new references to the tuple, so nothing is released here.
    return Tal_BuildValue("(NN)", resource_limit_to_object(rl.rlim_cur), resource_limit_to_object(rl.rlim_max));
}

TalObject *resource_setrlimit(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("setrlimit", nargs, 2, 2)) {
        return nullptr;
    }
    int resource;
    if (!resource_number(args[0], &resource)) {
        return nullptr;
    }
    // The hook sees the limits argument as the caller passed it, before any conversion, and can
    // veto the call.
    if (TalSys_Audit("resource.setrlimit", "iO", resource, args[1]) < 0) {
        return nullptr;
    }
    TalObject *limits = TalSequence_Tuple(args[1]);
    if (limits == nullptr) {
        return nullptr;
    }
    if (TalTuple_GET_SIZE(limits) != 2) {
        Tal_DECREF(limits);
        TalErr_SetString(TalExc_ValueError, "expected a tuple of 2 integers");
        return nullptr;
    }
    struct rlimit rl;
    // Converting an item may run the caller's own code, so the tuple is held until both are done
    // to keep the items alive. A failure on the first skips the second, and rl is then never used.
    bool ok = resource_object_to_limit(TalTuple_GET_ITEM(limits, 0), &rl.rlim_cur) &&
              resource_object_to_limit(TalTuple_GET_ITEM(limits, 1), &rl.rlim_max);
    Tal_DECREF(limits);
    if (!ok) {
        return nullptr;
    }
    if (setrlimit((__rlimit_resource_t)resource, &rl) == -1) {
        if (errno == EINVAL) {
            TalErr_SetString(TalExc_ValueError, "current limit exceeds maximum limit");
        } else if (errno == EPERM) {
            TalErr_SetString(TalExc_ValueError, "not allowed to raise maximum limit");
        } else {
            TalErr_SetFromErrno(TalExc_OSError);
        }
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

TalObject *resource_getrusage(TalObject *module, TalObject *arg) {
    int who = TalLong_AsInt(arg);
    // The exception test matters because RUSAGE_CHILDREN is itself -1 on Linux.
    if (who == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    struct rusage ru;
    if (getrusage(who, &ru) == -1) {
        // who has no range check of its own; the system call decides which values are valid.
        if (errno == EINVAL) {
            TalErr_SetString(TalExc_ValueError, "invalid who parameter");
            return nullptr;
        }
        return TalErr_SetFromErrno(TalExc_OSError);
    }
    TalObject *result = TalStructSequence_New(resource_state(module)->rusage_type);
    if (result == nullptr) {
        return nullptr;
    }
    // Joins both parts into fractional seconds: 2 s and 500000 us give 2.5.
    auto seconds = [](const struct timeval &tv) { return (double)tv.tv_sec + (double)tv.tv_usec * 1e-06; };
    const long counters[14] = {ru.ru_maxrss, ru.ru_ixrss,    ru.ru_idrss,   ru.ru_isrss,   ru.ru_minflt,
                               ru.ru_majflt, ru.ru_nswap,    ru.ru_inblock, ru.ru_oublock, ru.ru_msgsnd,
                               ru.ru_msgrcv, ru.ru_nsignals, ru.ru_nvcsw,   ru.ru_nivcsw};
    TalStructSequence_SetItem(result, 0, TalFloat_FromDouble(seconds(ru.ru_utime)));
    TalStructSequence_SetItem(result, 1, TalFloat_FromDouble(seconds(ru.ru_stime)));
    // The two times hold slots 0 and 1, so counters[0], ru_maxrss, lands in slot 2 and
    // counters[13], ru_nivcsw, in slot 15.
    for (int i = 0; i < 14; i++) {
        TalStructSequence_SetItem(result, i + 2, TalLong_FromLong(counters[i]));
    }
    // One check covers all sixteen conversions, since a failed one leaves its exception pending.
    if (TalErr_Occurred()) {
        Tal_DECREF(result);
        return nullptr;
    }
    return result;
}

TalObject *resource_getpagesize(TalObject *, TalObject *) { return TalLong_FromLong(getpagesize()); }

// setrlimit takes an argument array and a count, so its cast and METH_FASTCALL belong together;
// changing one alone would make the runtime call it with the wrong signature.
TalMethodDef resource_methods[] = {
    {"getrusage", resource_getrusage, METH_O, "getrusage($module, who, /)\n--\n\n"},
    {"getrlimit", resource_getrlimit, METH_O, "getrlimit($module, resource, /)\n--\n\n"},
    {"setrlimit", (TalCFunction)(void (*)(void))resource_setrlimit, METH_FASTCALL,
     "setrlimit($module, resource, limits, /)\n--\n\n"},
    {"getpagesize", resource_getpagesize, METH_NOARGS, "getpagesize($module, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

int resource_exec(TalObject *module) {
    ResourceState *state = resource_state(module);
    if (TalModule_AddObjectRef(module, "error", TalExc_OSError) < 0) {
        return -1;
    }
    // Stored in the state before the next steps can fail, so an early return leaves the type for
    // resource_clear to release.
    state->rusage_type = TalStructSequence_NewType(&rusage_desc);
    if (state->rusage_type == nullptr || TalModule_AddType(module, state->rusage_type) < 0) {
        return -1;
    }
    if (tal_add_int_constants(module, kResourceConstants) < 0) {
        return -1;
    }
    // Uses the same signed reading as the two converters, so scripts can compare against the
    // constant and pass it back to setrlimit.
    return TalModule_Add(module, "RLIM_INFINITY", TalLong_FromLongLong(resource_infinity()));
}

int resource_traverse(TalObject *module, visitproc visit, void *arg) {
    Tal_VISIT(resource_state(module)->rusage_type);
    return 0;
}

// Tal_CLEAR nulls the field, so resource_free can run this again after the collector has.
int resource_clear(TalObject *module) {
    Tal_CLEAR(resource_state(module)->rusage_type);
    return 0;
}

void resource_free(void *module) { resource_clear(static_cast<TalObject *>(module)); }

TalModuleDef_Slot resource_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(resource_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef resource_module = {
    TalModuleDef_HEAD_INIT, "resource",        nullptr,        sizeof(ResourceState), resource_methods,
    resource_slots,         resource_traverse, resource_clear, resource_free,
};

}  // namespace

TAL_MODINIT_FUNC TalInit_resource(void) { return TalModuleDef_Init(&resource_module); }
