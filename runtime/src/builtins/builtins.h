/* Internal interface of the builtins module (runtime/src/builtins): the
   method tables of its functions, split by theme, and the helpers other
   parts of the runtime call. Only the runtime's own sources include this
   header; it is built into libtalvo3.14 with the rest of runtime/src. */
#ifndef TAL_BUILTINS_BUILTINS_H
#define TAL_BUILTINS_BUILTINS_H

#include "Tal.h"

extern "C" {

/* Fills the builtins dict: types, constants, exceptions and functions.
   Called by the runtime while it makes the builtins module. 0 or -1. */
int _TalBuiltins_AddCore(TalObject *dict);

/* Sets builtins.__debug__ (False under -O). 0 or -1. */
int _TalBuiltins_SetDebug(int debug);

}  // extern "C"

/* Method tables of the themes, each ended by an empty entry. */
extern TalMethodDef _TalBuiltins_ObjectFunctions[]; /* builtins_funcs.cpp */
extern TalMethodDef _TalBuiltins_NumberFunctions[]; /* builtins_funcs.cpp */
extern TalMethodDef _TalBuiltins_IterFunctions[];   /* builtins_iter.cpp */
extern TalMethodDef _TalBuiltins_CodeFunctions[];   /* builtins_code.cpp */

/* The anext() awaitable with a default; readied by _TalBuiltins_AddCore. */
extern TalTypeObject *_TalBuiltins_AnextAwaitableType;
int _TalBuiltins_InitAnext(void);

#endif
