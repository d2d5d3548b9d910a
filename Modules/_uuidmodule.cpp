/* _uuid: time-based UUIDs from libuuid.

   generate_time_safe returns the 16 bytes of uuid_generate_time and None:
   that generator does not report whether the UUID was made safely, which
   the two capability flags (both 0) also say. Built by
   Modules/cmake/_uuid.cmake. */
#include "Tal.h"

#include <uuid/uuid.h>

namespace {

TalObject *uuid_generate_time_safe(TalObject *, TalObject *) {
    uuid_t uuid;
    uuid_generate_time(uuid);
    return Tal_BuildValue("y#O", reinterpret_cast<const char *>(uuid), (Tal_ssize_t)sizeof(uuid), Tal_None);
}

TalMethodDef uuid_methods[] = {
    {"generate_time_safe", uuid_generate_time_safe, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int uuid_exec(TalObject *module) {
    if (TalModule_AddIntConstant(module, "has_uuid_generate_time_safe", 0) < 0) {
        return -1;
    }
    return TalModule_AddIntConstant(module, "has_stable_extractable_node", 0);
}

TalModuleDef_Slot uuid_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(uuid_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef uuid_module = {
    TalModuleDef_HEAD_INIT, "_uuid", nullptr, 0, uuid_methods, uuid_slots, nullptr, nullptr, nullptr,
};

}  // namespace

TAL_MODINIT_FUNC TalInit__uuid(void) { return TalModuleDef_Init(&uuid_module); }
