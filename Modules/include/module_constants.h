/* Tables of named integer constants that a module adds at exec.

   A module lists its constants as { "NAME", NAME } rows, each row inside
   #ifdef NAME so that a name this platform's headers lack is left out, and
   hands the table to tal_add_int_constants. Header-only; every module that
   includes it gets its own copy. */
#ifndef TALVO_MODULE_CONSTANTS_H
#define TALVO_MODULE_CONSTANTS_H

#include "Tal.h"

#include <cstddef>

struct TalIntConstant {
    const char *name;
    long long value;
};

/* Adds every row in order; -1 at the first failure. */
template <std::size_t N> inline int tal_add_int_constants(TalObject *module, const TalIntConstant (&table)[N]) {
    for (const TalIntConstant &row : table) {
        if (TalModule_AddIntConstant(module, row.name, (long)row.value) < 0) {
            return -1;
        }
    }
    return 0;
}

#endif
