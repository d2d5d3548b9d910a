/* _stableprobe unit float. Level 1: None is the runtime's object, type
   checks read the object's head. */
#define TAL_STABLE_INTERFACE 1
#include "stableprobe.h"

namespace {

// Tests for the float type itself first and walks the bases through TalType_IsSubtype if that
// fails. Null is refused before Tal_TYPE reads the head.
TalObject *float_check(TalObject *, TalObject *obj) {
    obj = nullable(obj);
    if (refuse_null(obj)) return nullptr;
    return flag_result(Tal_TYPE(obj) == &TalFloat_Type || TalType_IsSubtype(Tal_TYPE(obj), &TalFloat_Type));
}

// Pointer equality alone, so an instance of a float subclass gives false here and true in
// float_check.
TalObject *float_checkexact(TalObject *, TalObject *obj) {
    obj = nullable(obj);
    if (refuse_null(obj)) return nullptr;
    return flag_result(Tal_TYPE(obj) == &TalFloat_Type);
}

TalObject *float_fromstring(TalObject *, TalObject *obj) { return TalFloat_FromString(nullable(obj)); }

TalObject *float_fromdouble(TalObject *, TalObject *arg) {
    double value;
    // METH_O hands over the bare argument and no tuple, hence TalArg_Parse and not
    // TalArg_ParseTuple.
    if (!TalArg_Parse(arg, "d", &value)) return nullptr;
    return TalFloat_FromDouble(value);
}

// A double has no null to signal failure with, so the conversion goes through double_result. The
// limits below have no such case and are wrapped directly.
TalObject *float_asdouble(TalObject *, TalObject *obj) { return double_result(TalFloat_AsDouble(nullable(obj))); }

TalObject *float_getinfo(TalObject *, TalObject *) { return TalFloat_GetInfo(); }

TalObject *float_getmax(TalObject *, TalObject *) { return TalFloat_FromDouble(TalFloat_GetMax()); }

TalObject *float_getmin(TalObject *, TalObject *) { return TalFloat_FromDouble(TalFloat_GetMin()); }

// The functions marked METH_O get their argument unwrapped; float_fromdouble relies on that in its
// parse.
TalMethodDef methods[] = {
    {"float_check", float_check, METH_O, nullptr},
    {"float_checkexact", float_checkexact, METH_O, nullptr},
    {"float_fromstring", float_fromstring, METH_O, nullptr},
    {"float_fromdouble", float_fromdouble, METH_O, nullptr},
    {"float_asdouble", float_asdouble, METH_O, nullptr},
    {"float_getinfo", float_getinfo, METH_NOARGS, nullptr},
    {"float_getmax", float_getmax, METH_NOARGS, nullptr},
    {"float_getmin", float_getmin, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int stableprobe_init_float(TalObject *module) { return TalModule_AddFunctions(module, methods) < 0 ? -1 : 0; }
