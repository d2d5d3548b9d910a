// A one-function native module built outside the tree, against the
// installed headers and the pkg-config file, by tests/install/run.sh.
#include "Tal.h"

namespace {

TalObject *twice(TalObject *, TalObject *arg) { return TalNumber_Add(arg, arg); }

TalMethodDef outside_methods[] = {
    {"twice", twice, METH_O, "twice($module, x, /)\n--\n\nReturn x + x."},
    {nullptr, nullptr, 0, nullptr},
};

TalModuleDef outside_def = {TalModuleDef_HEAD_INIT,
                            "outside",
                            "A module built outside the tree.",
                            0,
                            outside_methods,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr};

}  // namespace

TAL_MODINIT_FUNC TalInit_outside(void) { return TalModuleDef_Init(&outside_def); }
