/* _multiloadprobe: one file, three entry points, three empty modules. */
#include "Tal.h"

namespace {

// One table serves all three definitions below, so a slot added here changes every one of them.
// With no exec slot, loading runs no code from this file, and the zero entry ends the list.
TalModuleDef_Slot no_interpreters_slots[] = {
    {Tal_mod_multiple_interpreters, Tal_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The size of 0 asks for no per-module state, which is why the traverse, clear and free hooks can
// stay null.
TalModuleDef main_module = {TalModuleDef_HEAD_INIT,
                            "_multiloadprobe",
                            "_multiloadprobe doc",
                            0,
                            nullptr,
                            no_interpreters_slots,
                            nullptr,
                            nullptr,
                            nullptr};
TalModuleDef foo_module = {TalModuleDef_HEAD_INIT,
                           "_multiloadprobe_foo",
                           "_multiloadprobe_foo doc",
                           0,
                           nullptr,
                           no_interpreters_slots,
                           nullptr,
                           nullptr,
                           nullptr};
TalModuleDef bar_module = {TalModuleDef_HEAD_INIT,
                           "_multiloadprobe_bar",
                           "_multiloadprobe_bar doc",
                           0,
                           nullptr,
                           no_interpreters_slots,
                           nullptr,
                           nullptr,
                           nullptr};

}  // namespace

// Returns the definition, not a finished module, leaving creation to the importer. The name after
// TalInit_ must equal the module's name, whose own leading underscore gives the double one.
TAL_MODINIT_FUNC TalInit__multiloadprobe(void) { return TalModuleDef_Init(&main_module); }
TAL_MODINIT_FUNC TalInit__multiloadprobe_foo(void) { return TalModuleDef_Init(&foo_module); }
TAL_MODINIT_FUNC TalInit__multiloadprobe_bar(void) { return TalModuleDef_Init(&bar_module); }
