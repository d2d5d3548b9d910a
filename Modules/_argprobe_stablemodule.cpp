/* _argprobe_stable: parsers generated for the stable interface. Its
   wrappers count the arguments themselves and convert them with public
   calls only; the module is built in the stable build mode (see
   Modules/cmake/_argprobe_stable.cmake), so it links against nothing
   outside runtime/include/stable-names.txt. */
#define TAL_STABLE_INTERFACE 3
#include "Tal.h"

#include <cstdint>

/*[parser declaration]
module _argprobe_stable limited
[end of parser declaration]*/

#include "clinic/_argprobe_stablemodule.cpp.h"

/*[parser declaration]
_argprobe_stable.test_empty_function

[end of parser declaration]*/
static TalObject *_argprobe_stable_test_empty_function_impl(TalObject *) { return Tal_GetConstantBorrowed(0); }

/*[parser declaration]
_argprobe_stable.my_int_func -> int
    arg: int
    /

[end of parser declaration]*/
static int _argprobe_stable_my_int_func_impl(TalObject *, int arg) { return arg; }

/*[parser declaration]
_argprobe_stable.my_int_sum -> int
    x: int
    y: int
    /

[end of parser declaration]*/
static int _argprobe_stable_my_int_sum_impl(TalObject *, int x, int y) {
    // Wraps modulo 2**32: added unsigned, where overflow is defined.
    return (int)((uint32_t)x + (uint32_t)y);
}

/*[parser declaration]
_argprobe_stable.my_float_sum -> float
    x: float
    y: float
    /

[end of parser declaration]*/
static float _argprobe_stable_my_float_sum_impl(TalObject *, float x, float y) { return x + y; }

/*[parser declaration]
_argprobe_stable.my_double_sum -> double
    x: double
    y: double
    /

[end of parser declaration]*/
static double _argprobe_stable_my_double_sum_impl(TalObject *, double x, double y) { return x + y; }

/*[parser declaration]
_argprobe_stable.get_file_descriptor -> int
    file: fildes
    /

Get a file descriptor.
[end of parser declaration]*/
static int _argprobe_stable_get_file_descriptor_impl(TalObject *, int file) { return file; }

// clang-format off
static TalMethodDef argprobe_stable_methods[] = {
    _ARGPROBE_STABLE_TEST_EMPTY_FUNCTION_METHODDEF
    _ARGPROBE_STABLE_MY_INT_FUNC_METHODDEF
    _ARGPROBE_STABLE_MY_INT_SUM_METHODDEF
    _ARGPROBE_STABLE_MY_FLOAT_SUM_METHODDEF
    _ARGPROBE_STABLE_MY_DOUBLE_SUM_METHODDEF
    _ARGPROBE_STABLE_GET_FILE_DESCRIPTOR_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static TalModuleDef argprobe_stable_module = {
    TalModuleDef_HEAD_INIT,
    "_argprobe_stable",
    nullptr,
    0,
    argprobe_stable_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

TAL_MODINIT_FUNC TalInit__argprobe_stable(void) { return TalModule_Create2(&argprobe_stable_module, 3); }
