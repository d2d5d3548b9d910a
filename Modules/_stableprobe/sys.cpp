/* _stableprobe unit sys: attributes of the runtime's system module. Level 1. */
#define TAL_STABLE_INTERFACE 1
#include "stableprobe.h"

namespace {

/* Every null answer, failed or missing, gives the AttributeError class. */
TalObject *sys_getobject(TalObject *, TalObject *arg) {
    const char *name;
    Tal_ssize_t size;
    // A None argument passes the "z#" format and arrives as a null name.
    if (!TalArg_Parse(arg, "z#", &name, &size)) return nullptr;
    TalObject *value = TalSys_GetObject(name);
    if (value == nullptr) return Tal_NewRef(TalExc_AttributeError);
    // The lookup lends its value: the system module keeps its own reference, so the caller must be
    // given a new one.
    return Tal_NewRef(value);
}

TalObject *sys_setobject(TalObject *, TalObject *args) {
    const char *name;
    Tal_ssize_t size;
    TalObject *value;
    if (!TalArg_ParseTuple(args, "z#O", &name, &size, &value)) return nullptr;
    // None as the value goes on as null, so this wrapper cannot store None itself under a name.
    return status_result(TalSys_SetObject(name, nullable(value)));
}

TalObject *sys_getxoptions(TalObject *, TalObject *) { return borrowed_result(TalSys_GetXOptions()); }

// The row of nulls ends the table, so new rows must go above it.
TalMethodDef methods[] = {
    {"sys_getobject", sys_getobject, METH_O, nullptr},
    {"sys_setobject", sys_setobject, METH_VARARGS, nullptr},
    {"sys_getxoptions", sys_getxoptions, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int stableprobe_init_sys(TalObject *module) { return TalModule_AddFunctions(module, methods) < 0 ? -1 : 0; }
