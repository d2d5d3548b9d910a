/* _innerprobe unit: per-object critical sections. */
#include "innerprobe.h"

namespace {

TalMethodDef critical_sections_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int innerprobe_add_critical_sections(TalObject *module) {
    return TalModule_AddFunctions(module, critical_sections_methods) < 0 ? -1 : 0;
}
