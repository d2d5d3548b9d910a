/* Shared declarations of the native itertools module, whose types are
   split over itertools.cpp (module, infinite and filtering iterators),
   itertools_comb.cpp (combinatoric iterators) and itertools_tee.cpp (tee).
   Built into libtalvo3.14 from runtime/src/stdlib. */
#ifndef TAL_STDLIB_ITERTOOLS_IMPL_H
#define TAL_STDLIB_ITERTOOLS_IMPL_H

#include "Tal.h"
#include "internal/state.h"
#include "internal/containers.h"

#include <cstddef>

extern TalTypeObject Iter_Product_Type;
extern TalTypeObject Iter_Permutations_Type;
extern TalTypeObject Iter_Combinations_Type;
extern TalTypeObject Iter_CWR_Type;
extern TalTypeObject Iter_Tee_Type;
extern TalTypeObject Iter_TeeData_Type;

/* tee(iterable, n=2) */
TalObject *itertools_tee(TalObject *module, TalObject *const *args, Tal_ssize_t nargs);

/* Deallocation shared by the iterator types: untrack, release, free. */
void iter_gc_dealloc(TalObject *self, inquiry clear);

/* r of the combinatoric iterators: a non-negative size. -1 with an
   exception set on error. */
Tal_ssize_t iter_size_arg(TalObject *obj, const char *message);

#endif
