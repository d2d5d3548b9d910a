/* Shared by the built-in library modules of runtime/src/stdlib. */
#ifndef TAL_STDLIB_MODULE_H
#define TAL_STDLIB_MODULE_H

#include "Tal.h"

/* A single-phase module from its definition, filled by `exec`; NULL with
   the exception set when either step fails. */
extern "C" TalObject *_TalStdlib_CreateModule(TalModuleDef *def, int (*exec)(TalObject *module));

#endif
