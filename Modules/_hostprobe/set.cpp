/* _hostprobe unit set: the set size macro and a self-test of the type and
   size setters. */
#include "probeargs.h"

namespace {

TalObject *set_get_size(TalObject *, TalObject *obj) {
    obj = hostprobe_nullable(obj);
    // Sets the exception for a null object, and has to come before the type check and the size
    // macro, which both read through the pointer.
    if (hostprobe_check_object(obj) < 0) {
        return nullptr;
    }
    TalObject *so = obj;
    HOSTPROBE_ASSERT(TalAnySet_Check(so));
    return hostprobe_size_result(TalSet_GET_SIZE(so));
}

TalObject *test_set_type_size(TalObject *, TalObject *) {
    TalObject *obj = TalList_New(0);
    if (obj == nullptr) {
        return nullptr;
    }
    HOSTPROBE_ASSERT(Tal_TYPE(obj) == &TalList_Type);
    HOSTPROBE_ASSERT(Tal_SIZE(obj) == 0);
    // The type and size written are the ones the list already has, so both setters are exercised
    // while the object stays consistent and can be released normally.
    Tal_SET_TYPE(obj, &TalList_Type);
    Tal_SET_SIZE(obj, 0);
    Tal_DECREF(obj);
    Tal_RETURN_NONE;
}

TalMethodDef set_methods[] = {
    {"set_get_size", set_get_size, METH_O, nullptr},
    {"test_set_type_size", test_set_type_size, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int hostprobe_init_set(TalObject *m) { return TalModule_AddFunctions(m, set_methods); }
