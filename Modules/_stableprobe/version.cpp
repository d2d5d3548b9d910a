/* _stableprobe unit version: the packed version numbers, computed by the
   runtime's functions and a second way, which must agree. */
#define TAL_STABLE_INTERFACE 3
#include "stableprobe.h"

namespace {

/* Converts nargs arguments with TalLong_AsInt, or refuses the count. */
bool int_arguments(const char *name, TalObject *const *args, Tal_ssize_t nargs, int *values, Tal_ssize_t wanted) {
    if (nargs != wanted) {
        TalErr_Format(TalExc_TypeError, "%s expected %zd arguments, got %zd", name, wanted, nargs);
        return false;
    }
    for (Tal_ssize_t i = 0; i < nargs; i++) {
        values[i] = TalLong_AsInt(args[i]);
        // -1 is also a valid argument, so only a pending exception makes it a failure. Later
        // elements of values are then unset, and both callers return before reading them.
        if (values[i] == -1 && TalErr_Occurred()) return false;
    }
    return true;
}

TalObject *pack_full_version(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    int v[5];
    if (!int_arguments("pack_full_version", args, nargs, v, 5)) return nullptr;
    // Minor and micro keep 8 bits, level and serial 4. Major needs no mask, as the shift drops its
    // higher bits. The arguments 3, 14, 1, 10, 2 give 0x030E01A2.
    uint32_t macro_result = (uint32_t)v[0] << 24 | ((uint32_t)v[1] & 0xFF) << 16 | ((uint32_t)v[2] & 0xFF) << 8 |
                            ((uint32_t)v[3] & 0xF) << 4 | ((uint32_t)v[4] & 0xF);
    // The parentheses around the name keep a function-like macro from expanding, so a real
    // function is called.
    uint32_t func_result = (Tal_PACK_FULL_VERSION)(v[0], v[1], v[2], v[3], v[4]);
    STABLEPROBE_ASSERT(macro_result == func_result);
    return TalLong_FromUnsignedLong(func_result);
}

TalObject *pack_version(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    int v[2];
    if (!int_arguments("pack_version", args, nargs, v, 2)) return nullptr;
    // Despite the variable's name this is a function call too: the short form must equal the full
    // one with zeros, so 3 and 14 give 0x030E0000 both ways.
    uint32_t macro_result = (Tal_PACK_FULL_VERSION)(v[0], v[1], 0, 0, 0);
    uint32_t func_result = (Tal_PACK_VERSION)(v[0], v[1]);
    STABLEPROBE_ASSERT(macro_result == func_result);
    return TalLong_FromUnsignedLong(func_result);
}

TalMethodDef methods[] = {
    {"pack_full_version", _TalCFunction_CAST(pack_full_version), METH_FASTCALL,
     "pack_full_version($module, major, minor, micro, level, serial, /)\n--\n\n"},
    {"pack_version", _TalCFunction_CAST(pack_version), METH_FASTCALL,
     "pack_version($module, major, minor, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int stableprobe_init_version(TalObject *module) { return TalModule_AddFunctions(module, methods) < 0 ? -1 : 0; }
