/* Functions that stand in for inline functions and macros of the headers,
   for modules that cannot compile those in (the stable build mode). */
#include "Tal.h"

/* The header's Tal_TYPE is an inline function here; the exported one is
   declared for stable level 4 only. */
extern "C" TAL_API TalTypeObject *_Tal_TYPE_function(TalObject *op) __asm__("Tal_TYPE");

TalTypeObject *_Tal_TYPE_function(TalObject *op) { return op->ob_type; }

/* Parenthesised names call the functions, not the macros of the same name. */
uint32_t(Tal_PACK_FULL_VERSION)(int x, int y, int z, int level, int serial) {
    return Tal_PACK_FULL_VERSION(x, y, z, level, serial);
}

uint32_t(Tal_PACK_VERSION)(int x, int y) { return (Tal_PACK_FULL_VERSION)(x, y, 0, 0, 0); }
