/* _innerprobe unit: complex arithmetic. */
#include "innerprobe.h"

namespace {

TalMethodDef complex_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int innerprobe_add_complex(TalObject *module) {
    return TalModule_AddFunctions(module, complex_methods) < 0 ? -1 : 0;
}
