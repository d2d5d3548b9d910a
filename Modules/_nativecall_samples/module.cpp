/* _nativecall_samples: the module half of the sample library.

   get_last_tf_arg_s and get_last_tf_arg_u read the calling thread's last
   values stored by the sample exports; func_si and func mirror two
   do-nothing exports; get_generated_test_data reports the compiler's
   layout of the catalogue of layouts.cpp. No module state: nothing is
   kept between calls, so the module serves any number of interpreters. */
#include "samples.h"

thread_local int64_t last_tf_arg_s = 0;
thread_local uint64_t last_tf_arg_u = 0;

namespace {

TalObject *get_last_tf_arg_s(TalObject *, TalObject *) { return TalLong_FromLongLong(last_tf_arg_s); }

TalObject *get_last_tf_arg_u(TalObject *, TalObject *) { return TalLong_FromUnsignedLongLong(last_tf_arg_u); }

TalObject *func_si(TalObject *, TalObject *args) {
    const char *text;
    int number;
    if (!TalArg_ParseTuple(args, "si", &text, &number)) return nullptr;
    TalObject *none = Tal_GetConstantBorrowed(Tal_CONSTANT_NONE);
    _Tal_IncRef(none);
    return none;
}

TalObject *func(TalObject *, TalObject *) {
    TalObject *none = Tal_GetConstantBorrowed(Tal_CONSTANT_NONE);
    _Tal_IncRef(none);
    return none;
}

TalObject *get_generated_test_data(TalObject *, TalObject *name) { return samples_generated_test_data(name); }

TalMethodDef sample_methods[] = {
    {"get_last_tf_arg_s", get_last_tf_arg_s, METH_NOARGS, nullptr},
    {"get_last_tf_arg_u", get_last_tf_arg_u, METH_NOARGS, nullptr},
    {"func_si", func_si, METH_VARARGS, nullptr},
    {"func", func, METH_NOARGS, nullptr},
    {"get_generated_test_data", get_generated_test_data, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

TalModuleDef_Slot sample_slots[] = {
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef sample_module = {
    TalModuleDef_HEAD_INIT,
    "_nativecall_samples",
    nullptr,
    0,
    sample_methods,
    sample_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

TAL_MODINIT_FUNC TalInit__nativecall_samples(void) { return TalModuleDef_Init(&sample_module); }
