/* Tal_GenericAlias: the parameterized form of a class (C[int]) for types
   written natively, built by the library's types.GenericAlias so native
   and Talvo-written classes give the same objects. */
#include "Tal.h"

TalObject *Tal_GenericAlias(TalObject *origin, TalObject *args) {
    TalObject *alias_type = TalImport_ImportModuleAttrString("types", "GenericAlias");
    if (alias_type == nullptr) {
        return nullptr;
    }
    TalObject *result = TalObject_CallFunctionObjArgs(alias_type, origin, args, nullptr);
    Tal_DECREF(alias_type);
    return result;
}
