/* _innerprobe unit: set iteration. */
#include "innerprobe.h"

namespace {

TalMethodDef set_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int innerprobe_add_set(TalObject *module) { return TalModule_AddFunctions(module, set_methods) < 0 ? -1 : 0; }
