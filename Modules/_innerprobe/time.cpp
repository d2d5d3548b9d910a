/* _innerprobe unit: time conversion. */
#include "innerprobe.h"

namespace {

TalMethodDef time_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int innerprobe_add_time(TalObject *module) { return TalModule_AddFunctions(module, time_methods) < 0 ? -1 : 0; }
