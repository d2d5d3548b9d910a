/* _hostprobe unit config: the runtime's configuration getters and setter. */
#include "hostprobe.h"

namespace {

// Reads, lists and changes configuration options by name, handing the runtime's results and
// exceptions back to the script.
TalObject *config_get(TalObject *, TalObject *arg) {
    const char *name;
    if (!TalArg_Parse(arg, "s", &name)) {
        return nullptr;
    }
    return TalConfig_Get(name);
}

TalObject *config_getint(TalObject *, TalObject *arg) {
    const char *name;
    if (!TalArg_Parse(arg, "s", &name)) {
        return nullptr;
    }
    // value has no initial value and is read only after the call reported success; a negative
    // status means that the exception is on its way to the caller.
    int value;
    if (TalConfig_GetInt(name, &value) < 0) {
        return nullptr;
    }
    return TalLong_FromLong(value);
}

TalObject *config_names(TalObject *, TalObject *) { return TalConfig_Names(); }

TalObject *config_set(TalObject *, TalObject *args) {
    const char *name;
    TalObject *value;
    if (!TalArg_ParseTuple(args, "sO", &name, &value)) {
        return nullptr;
    }
    // The status carries no object, so success is reported as None. The new value goes to the
    // runtime unconverted, which leaves type checks to it.
    if (TalConfig_Set(name, value) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalMethodDef config_methods[] = {
    {"config_get", config_get, METH_O, nullptr},
    {"config_getint", config_getint, METH_O, nullptr},
    {"config_names", config_names, METH_NOARGS, nullptr},
    {"config_set", config_set, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int hostprobe_init_config(TalObject *m) { return TalModule_AddFunctions(m, config_methods); }
