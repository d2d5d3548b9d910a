// The native module _clinic_limited: parsers generated for the limited
// interface, which count the arguments themselves and convert them with
// public calls only. Called by tests/clinic/test_clinic.cpp; its parsers are
// in clinic/sample_limited.cpp.h, made by talvo_clinic; built by
// tests/clinic/CMakeLists.txt.
#include "Tal.h"

/*[parser declaration]
module _clinic_limited limited
[end of parser declaration]*/

#include "clinic/sample_limited.cpp.h"

/*[parser declaration]
my_int_func -> int
    arg: int
    /
[end of parser declaration]*/
static int my_int_func_impl(TalObject *, int arg) { return arg; }

/*[parser declaration]
my_int_sum -> int
    x: int
    y: int
    /
[end of parser declaration]*/
static int my_int_sum_impl(TalObject *, int x, int y) { return (int)((unsigned int)x + (unsigned int)y); }

/*[parser declaration]
my_float_sum -> float
    x: float
    y: float
    /
[end of parser declaration]*/
static float my_float_sum_impl(TalObject *, float x, float y) { return x + y; }

/*[parser declaration]
my_double_sum -> double
    x: double
    y: double
    /
[end of parser declaration]*/
static double my_double_sum_impl(TalObject *, double x, double y) { return x + y; }

/*[parser declaration]
scaled_sum -> long
    x: long
    y: long = 0
    scale: long = 1
    /
[end of parser declaration]*/
static long scaled_sum_impl(TalObject *, long x, long y, long scale) { return (x + y) * scale; }

/*[parser declaration]
get_file_descriptor -> int
    file: fildes
    /
Get a file descriptor.
[end of parser declaration]*/
static int get_file_descriptor_impl(TalObject *, int file) { return file; }

namespace {

// clang-format off
TalMethodDef limited_methods[] = {
    MY_INT_FUNC_METHODDEF
    MY_INT_SUM_METHODDEF
    MY_FLOAT_SUM_METHODDEF
    MY_DOUBLE_SUM_METHODDEF
    SCALED_SUM_METHODDEF
    GET_FILE_DESCRIPTOR_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalModuleDef limited_def = {
    TalModuleDef_HEAD_INIT, "_clinic_limited", nullptr, 0, limited_methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

TAL_MODINIT_FUNC TalInit__clinic_limited(void) { return TalModule_Create2(&limited_def, 3); }
