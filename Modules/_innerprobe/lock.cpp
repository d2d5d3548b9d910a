/* _innerprobe unit: the runtime's locks. */
#include "innerprobe.h"

namespace {

TalMethodDef lock_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int innerprobe_add_lock_tests(TalObject *module) {
    return TalModule_AddFunctions(module, lock_methods) < 0 ? -1 : 0;
}
