/* Shared by the built-in library modules of runtime/src/stdlib. */
#ifndef TAL_STDLIB_MODULE_H
#define TAL_STDLIB_MODULE_H

#include "Tal.h"

/* A single-phase module from its definition, filled by `exec`; NULL with
   the exception set when either step fails. */
extern "C" TalObject *_TalStdlib_CreateModule(TalModuleDef *def, int (*exec)(TalObject *module));

/* The slots of a built-in module made once per interpreter: `exec` fills
   each instance, and interpreters with their own runtime lock may load it.
   Written as `TalModuleDef_Slot name[] = TAL_STDLIB_SLOTS(exec);`. */
#define TAL_STDLIB_SLOTS(exec) \
    { \
        {Tal_mod_exec, (void *)(exec)}, {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED}, \
            {0, nullptr}, \
    }

/* The same for a module that only has functions. */
#define TAL_STDLIB_PLAIN_SLOTS \
    { {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED}, {0, nullptr}, }

/* Module state that holds only object references (the instance's own
   types, mostly), as a record of `TalObject *` fields: the three hooks
   visit, clear and release every field. */
int _TalStdlib_StateTraverse(TalObject *module, visitproc visit, void *arg);
int _TalStdlib_StateClear(TalObject *module);
void _TalStdlib_StateFree(void *module);

/* The state of the module instance a heap type made by
   TalType_FromModuleAndSpec belongs to. */
template <typename State> State *_TalStdlib_TypeState(TalTypeObject *type) {
    return static_cast<State *>(TalType_GetModuleState(type));
}

template <typename State> State *_TalStdlib_State(TalObject *module) {
    return static_cast<State *>(TalModule_GetState(module));
}

/* A struct sequence type of `desc` for this instance, kept in `*slot` and
   added to the module under its own name. */
int _TalStdlib_AddStructSeqType(TalObject *module, TalObject **slot, TalStructSequence_Desc *desc);

/* A heap type of `spec` bound to this instance, kept in `*slot`; added to
   the module under its own name when `add` is set. */
int _TalStdlib_AddHeapType(TalObject *module, TalObject **slot, TalType_Spec *spec, bool add);

/* Readies static types shared by every interpreter, once per process and
   one caller at a time; 0, or -1 with the exception set. */
int _TalStdlib_ReadyStaticTypes(TalTypeObject *const *types, size_t count);

#endif
