/* _stableprobe unit complex. Level 1: None is the runtime's object, type
   checks read the object's head. */
#define TAL_STABLE_INTERFACE 1
#include "stableprobe.h"

namespace {

// Accepts the complex type and its subclasses. The null refusal must stay ahead of Tal_TYPE, which
// reads the object.
TalObject *complex_check(TalObject *, TalObject *obj) {
    obj = nullable(obj);
    if (refuse_null(obj)) return nullptr;
    return flag_result(Tal_TYPE(obj) == &TalComplex_Type || TalType_IsSubtype(Tal_TYPE(obj), &TalComplex_Type));
}

// Only the type itself counts here, so subclass instances give false.
TalObject *complex_checkexact(TalObject *, TalObject *obj) {
    obj = nullable(obj);
    if (refuse_null(obj)) return nullptr;
    return flag_result(Tal_TYPE(obj) == &TalComplex_Type);
}

// Both parts are required doubles; a parse failure returns before the runtime is called.
TalObject *complex_fromdoubles(TalObject *, TalObject *args) {
    double real, imag;
    if (!TalArg_ParseTuple(args, "dd", &real, &imag)) return nullptr;
    return TalComplex_FromDoubles(real, imag);
}

// A double has no spare null to signal failure, so double_result turns the answer into the
// returned object.
TalObject *complex_realasdouble(TalObject *, TalObject *obj) {
    return double_result(TalComplex_RealAsDouble(nullable(obj)));
}

// Mirrors complex_realasdouble for the imaginary part, with None again passed as null.
TalObject *complex_imagasdouble(TalObject *, TalObject *obj) {
    return double_result(TalComplex_ImagAsDouble(nullable(obj)));
}

TalMethodDef methods[] = {
    {"complex_check", complex_check, METH_O, nullptr},
    {"complex_checkexact", complex_checkexact, METH_O, nullptr},
    {"complex_fromdoubles", complex_fromdoubles, METH_VARARGS, nullptr},
    {"complex_realasdouble", complex_realasdouble, METH_O, nullptr},
    {"complex_imagasdouble", complex_imagasdouble, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Registers the table and returns 0, or -1 on failure.
int stableprobe_init_complex(TalObject *module) { return TalModule_AddFunctions(module, methods) < 0 ? -1 : 0; }
