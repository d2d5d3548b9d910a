/* _stableprobe: calls the runtime's stable interface one function at a time
   with the arguments Talvo code chooses, null pointers included, and hands
   back exactly what each returned. Single-phase; every function comes from
   one of the units, run here in their order. */
#define TAL_STABLE_INTERFACE 3
#include "stableprobe.h"

namespace {

TalMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

TalModuleDef stableprobe_module = {
    TalModuleDef_HEAD_INIT, "_stableprobe", nullptr, 0, no_methods, nullptr, nullptr, nullptr, nullptr,
};

/* In the order the units must run. */
int (*const units[])(TalObject *) = {
    stableprobe_init_abstract,   stableprobe_init_bytearray, stableprobe_init_bytes,
    stableprobe_init_codec,      stableprobe_init_complex,   stableprobe_init_dict,
    stableprobe_init_eval,       stableprobe_init_float,     stableprobe_init_heaptype_relative,
    stableprobe_init_import,     stableprobe_init_list,      stableprobe_init_long,
    stableprobe_init_object,     stableprobe_init_talos,     stableprobe_init_set,
    stableprobe_init_sys,        stableprobe_init_tuple,     stableprobe_init_unicode,
    stableprobe_init_vectorcall, stableprobe_init_version,   stableprobe_init_file,
};

}  // namespace

TAL_MODINIT_FUNC TalInit__stableprobe(void) {
    TalObject *module = TalModule_Create2(&stableprobe_module, 3);
    if (module == nullptr) return nullptr;
    for (auto init : units) {
        if (init(module) < 0) {
            Tal_DECREF(module);
            return nullptr;
        }
    }
    return module;
}
