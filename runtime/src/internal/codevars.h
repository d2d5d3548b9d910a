/* What the variables of a code object are: its locals (arguments, plain
   locals, cells, hidden ones), its free variables and the names it does
   not bind (attributes, globals, builtins), and whether a code object
   keeps state of its own or from outside. Only the runtime's own sources
   (and its probe modules) use these. */
#ifndef TAL_INTERNAL_CODEVARS_H
#define TAL_INTERNAL_CODEVARS_H

#include "Tal.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int total; /* locals.total + numfree + unbound.total */
    struct {
        int total; /* every local-plus slot but the free variables */
        struct {
            int total;
            int numposonly;
            int numposorkw;
            int numkwonly;
            int varargs;   /* 0 or 1 */
            int varkwargs; /* 0 or 1 */
        } args;
        int numpure; /* locals that are neither arguments nor cells */
        struct {
            int total;
            int numargs;   /* arguments that are cells */
            int numothers; /* the other cells */
        } cells;
        struct {
            int total;
            int numpure;
            int numcells;
        } hidden;
    } locals;
    int numfree;
    struct {
        int total; /* the code's names (co_names) */
        int numattrs;
        int numunknown; /* names used by no attribute or global instruction */
        struct {
            int total;
            int numglobal;  /* found in the globals namespace */
            int numbuiltin; /* else found in the builtins namespace */
            int numunknown; /* in neither, or no namespace given */
        } globals;
    } unbound;
} _TalCode_var_counts_t;

/* Counts the locals and free variables of co into counts; every name is
   counted as an unknown unbound one until _TalCode_SetUnboundVarCounts. */
TAL_API void _TalCode_GetVarCounts(TalCodeObject *co, _TalCode_var_counts_t *counts);

/* Sorts the names of co by its instructions: attributes, and globals
   (found in globalsns, else in builtinsns, else unknown; either namespace
   may be NULL). globalnames and attrnames, sets or NULL, hold names
   already counted: those are skipped, and the names counted are added to
   them, so that one pair of sets can follow a code object and those it
   holds. 0, or -1 with an exception. */
TAL_API int _TalCode_SetUnboundVarCounts(TalThreadState *tstate, TalCodeObject *co, _TalCode_var_counts_t *counts,
                                         TalObject *globalnames, TalObject *attrnames, TalObject *globalsns,
                                         TalObject *builtinsns);

/* Whether co can run anywhere without state of its own or from outside:
   no free or cell variable, and every global it uses listed in globalnames
   (a set or NULL) or found in globalsns or builtinsns. 0, or -1 with
   ValueError naming the first free or cell variable or unknown global. */
TAL_API int _TalCode_VerifyStateless(TalThreadState *tstate, TalCodeObject *co, TalObject *globalnames,
                                     TalObject *globalsns, TalObject *builtinsns);

#ifdef __cplusplus
}
#endif

#endif
