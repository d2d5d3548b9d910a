/* Internal interface of the call area: native functions, bound methods,
   module objects, native-module loading, capsules and weak references.
   Only the runtime's own sources include this header; it is built into
   libtalvo3.14 with the rest of runtime/src. */
#ifndef TAL_INTERNAL_CALL_H
#define TAL_INTERNAL_CALL_H

#include "Tal.h"

#include <string>

extern "C" {

/* ---- calls ------------------------------------------------------------ */

/* Checks what a callable handed back: a result with an exception set, or
   NULL without one, becomes a SystemError naming the callable (when given). */
TalObject *_TalCall_CheckResult(TalObject *callable, TalObject *result);

/* ---- documentation strings with a signature line ----------------------- */

/* A documentation string may start with "name(params)\n--\n\n". These give
   the text after that line (NULL when nothing is left or doc is NULL) and
   the signature "(params)" without a leading $module/$self/$type
   parameter (NULL when there is none). Both return new references or NULL
   without an exception, except on memory errors. Used by the method
   descriptors of the core area as well. */
TalObject *_TalDoc_WithoutSignature(const char *name, const char *doc);
TalObject *_TalDoc_TextSignature(const char *name, const char *doc);

/* ---- modules ---------------------------------------------------------- */

/* Layout of a module object. */
typedef struct {
    TalObject_HEAD
    TalObject *md_dict;
    TalModuleDef *md_def;
    void *md_state;
    TalObject *md_weaklist;
    TalObject *md_name; /* the name given at creation, for messages */
    int md_exec_done;   /* every exec slot ran (single-phase: always) */
    int md_exec_tried;  /* an exec slot was entered, even if it failed */
    int md_gil;         /* value of the runtime-lock slot */
} TalModuleObject;

/* The full dotted name a single-phase entry is running for, so that
   TalModule_Create2 can give the module its qualified name. Per thread:
   interpreters with their own runtime lock import at the same time. */
extern thread_local const char *_TalImport_PackageContext;

/* Interns the attribute names the module type uses; 0 or -1. */
int _TalModule_InitNames(void);

/* Raises the ImportError of a module that cannot be loaded outside the main
   interpreter (unless the check is switched off); 0 or -1. */
int _TalImport_CheckSubinterpIncompatible(const char *name);

/* ---- native-module loading ------------------------------------------- */

/* The hook the interpreter sets to import modules written in Talvo. It is
   asked for absolute names that are neither loaded, built in, nor found as
   native modules. `search_path` is the parent package's __path__ (NULL for
   a top-level name). Returns a new reference to the module, which the hook
   has put into sys.modules and executed; NULL with an exception on failure;
   NULL without an exception when it does not know the name. */
typedef TalObject *(*_TalImport_SourceFinderFunc)(TalObject *fullname, TalObject *search_path);
TAL_API extern _TalImport_SourceFinderFunc _TalImport_SourceFinder;

/* The two halves of _TalImport_LoadDynamicModule, for an import system
   that puts the module into sys.modules between them: create (run the
   entry, or build from the definition) and execute (run the exec slots of
   a multi-phase module; nothing for single-phase ones). */
TAL_API TalObject *_TalImport_CreateDynamic(TalObject *name, TalObject *path, TalObject *spec);
TAL_API int _TalImport_ExecDynamic(TalObject *module);

/* The module-spec object of a native or built-in module: a namespace with
   name, origin, parent, loader (None), submodule_search_locations (None)
   and has_location. */
TAL_API TalObject *_TalImport_NewSpec(TalObject *name, TalObject *origin);

/* A frozen module imported by name (new reference), or NULL: with an
   exception on failure, without one when there is no such frozen module. */
TalObject *_TalImport_LoadFrozen(TalObject *fullname);

/* Whether modules that declare no support for several interpreters are
   refused outside the main interpreter: 1 checked (the default), 0 allowed.
   Returns the previous setting. */
TAL_API int _TalImport_SetCheckMultiInterpExtensions(int check);

/* Releases the per-interpreter records of the import area (the list of
   single-phase modules by index; for the main interpreter also the copies
   kept for single-phase modules). Called when an interpreter goes away. */
void _TalImport_ClearInterpreter(TalInterpreterState *interp);

/* ---- weak references -------------------------------------------------- */

/* The head of the weak-reference list of an object whose type supports weak
   references (tp_weaklistoffset may be negative for a managed list that
   lives in front of the object), or NULL. */
TalWeakReference **_TalWeakref_ListHead(TalObject *obj);

/* For the collector: detach every weak reference to obj (or the one given)
   from the referent's list and mark it dead. No callback is called; each
   reference keeps its callback, for the collector to call or drop. */
TAL_API void _TalWeakref_ClearAll(TalObject *obj);
TAL_API void _TalWeakref_ClearRef(TalWeakReference *ref);

}  // extern "C"

/* RFC 3492 encoding of a sequence of code points; false on overflow. */
bool _TalImport_Punycode(const uint32_t *cps, size_t n, std::string &out);

#endif
