/* _stableprobe unit object: the runtime's constants by number. Level 3:
   None and counts through the runtime's calls. */
#define TAL_STABLE_INTERFACE 3
#include "stableprobe.h"

namespace {

// Fetches the runtime's constants by number, through one call that gives an owned reference and
// one that gives a borrowed one. Both wrappers return an owned reference and pass an unknown
// number's exception on, while test_constants checks that the two calls agree on the same object.
TalObject *get_constant(TalObject *, TalObject *args) {
    int number;
    if (!TalArg_ParseTuple(args, "i", &number)) return nullptr;
    TalObject *constant = Tal_GetConstant(number);
    // A null without an exception would break the runtime's contract, so the process ends instead
    // of returning it.
    if (constant == nullptr) STABLEPROBE_ASSERT(TalErr_Occurred());
    return constant;
}

TalObject *get_constant_borrowed(TalObject *, TalObject *args) {
    int number;
    if (!TalArg_ParseTuple(args, "i", &number)) return nullptr;
    TalObject *constant = Tal_GetConstantBorrowed(number);
    if (constant == nullptr) {
        STABLEPROBE_ASSERT(TalErr_Occurred());
        return nullptr;
    }
    // The reference is only borrowed, but the method's caller will release what it gets, so one is
    // added first.
    _Tal_IncRef(constant);
    return constant;
}

/* The constants are immortal: the references taken here are not dropped. */
TalObject *test_constants(TalObject *, TalObject *) {
    // Compares addresses: both calls must give the very same object, not an equal one.
    STABLEPROBE_ASSERT(Tal_GetConstantBorrowed(Tal_CONSTANT_NONE) == Tal_GetConstant(Tal_CONSTANT_NONE));
    STABLEPROBE_ASSERT(Tal_GetConstantBorrowed(Tal_CONSTANT_FALSE) == Tal_GetConstant(Tal_CONSTANT_FALSE));
    STABLEPROBE_ASSERT(Tal_GetConstantBorrowed(Tal_CONSTANT_TRUE) == Tal_GetConstant(Tal_CONSTANT_TRUE));
    STABLEPROBE_ASSERT(Tal_GetConstantBorrowed(Tal_CONSTANT_ELLIPSIS) == Tal_GetConstant(Tal_CONSTANT_ELLIPSIS));
    STABLEPROBE_ASSERT(Tal_GetConstantBorrowed(Tal_CONSTANT_NOT_IMPLEMENTED) ==
                       Tal_GetConstant(Tal_CONSTANT_NOT_IMPLEMENTED));
    return Tal_NewRef(Tal_None);
}

TalMethodDef methods[] = {
    {"get_constant", get_constant, METH_VARARGS, nullptr},
    {"get_constant_borrowed", get_constant_borrowed, METH_VARARGS, nullptr},
    {"test_constants", test_constants, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Any failure is reduced to -1, which stops the module's entry.
int stableprobe_init_object(TalObject *module) { return TalModule_AddFunctions(module, methods) < 0 ? -1 : 0; }
