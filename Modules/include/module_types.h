/* The heap types of a module, made at exec from their specs: one helper
   for every module that keeps its types in its state. Header-only; every
   module that includes it gets its own copy. */
#ifndef TALVO_MODULE_TYPES_H
#define TALVO_MODULE_TYPES_H

#include "Tal.h"

/* Whether the module also gets the type as an attribute under its name,
   or only keeps it in its state (a type made only by the module's
   functions). */
enum class TalTypeExposure { Attribute, StateOnly };

/* Makes the type of spec for module into *slot, a reference owned by the
   module state, and adds it to the module unless exposure is StateOnly.
   0, or -1 with an exception set. */
inline int tal_add_type(TalObject *module, TalType_Spec *spec, TalTypeObject **slot,
                        TalTypeExposure exposure = TalTypeExposure::Attribute) {
    *slot = (TalTypeObject *)TalType_FromModuleAndSpec(module, spec, nullptr);
    if (*slot == nullptr) return -1;
    return exposure == TalTypeExposure::StateOnly ? 0 : TalModule_AddType(module, *slot);
}

#endif
