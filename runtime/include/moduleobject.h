/* Module objects and module definitions (multi-phase and single-phase). */
#ifndef TAL_MODULEOBJECT_H
#define TAL_MODULEOBJECT_H

#include "object.h"
#include "methodobject.h"

/* Describes modules through a TalModuleDef, a record that names the module and points to its
   method table, slots and state hooks. A single-phase definition has no slots and is turned into a
   module with TalModule_Create; a multi-phase one is handed over through TalModuleDef_Init,
   created with TalModule_FromDefAndSpec and then executed with TalModule_ExecDef. Both creation
   macros pass the interface version the calling module was compiled with. */
TAL_EXTERN_C_BEGIN

typedef struct TalModuleDef_Base {
    TalObject ob_base;
    TalObject *(*m_init)(void);
    Tal_ssize_t m_index;
    TalObject *m_copy;
} TalModuleDef_Base;

/* The immortal count word keeps Tal_DECREF from ever freeing a static definition. The type starts
   as NULL and has to be filled in before the record is used as an object. */
#define TalModuleDef_HEAD_INIT \
    { TalObject_HEAD_INIT(NULL), NULL, 0, NULL }

/* Only slot number 0 ends the list. A NULL value does not, since Tal_MOD_GIL_USED is itself NULL. */
typedef struct TalModuleDef_Slot {
    int slot; /* 0 ends the list */
    void *value;
} TalModuleDef_Slot;

/* Module slot numbers. */
#define Tal_mod_create 1
#define Tal_mod_exec 2
#define Tal_mod_multiple_interpreters 3
#define Tal_mod_gil 4
#define _Tal_mod_LAST_SLOT 4

/* These values are small integers cast to pointers, to be compared and never dereferenced. Their
   meaning depends on the slot: 1 is "supported" under Tal_mod_multiple_interpreters but "not used"
   under Tal_mod_gil. */
#define Tal_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED ((void *)0)
#define Tal_MOD_MULTIPLE_INTERPRETERS_SUPPORTED ((void *)1)
#define Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED ((void *)2)
#define Tal_MOD_GIL_USED ((void *)0)
#define Tal_MOD_GIL_NOT_USED ((void *)1)

typedef struct TalModuleDef {
    TalModuleDef_Base m_base;
    const char *m_name;
    const char *m_doc;
    Tal_ssize_t m_size; /* bytes of zero-filled module state; -1: none */
    TalMethodDef *m_methods;
    TalModuleDef_Slot *m_slots; /* NULL for single-phase definitions */
    traverseproc m_traverse;
    inquiry m_clear;
    freefunc m_free;
} TalModuleDef;

TAL_API extern TalTypeObject TalModule_Type;
TAL_API extern TalTypeObject TalModuleDef_Type;
static inline int TalModule_Check(const void *op) {
    return Tal_IS_TYPE(op, &TalModule_Type) || TalType_IsSubtype(Tal_TYPE(op), &TalModule_Type);
}
static inline int TalModule_CheckExact(const void *op) { return Tal_IS_TYPE(op, &TalModule_Type); }

#ifdef TAL_STABLE_INTERFACE
/* Chosen by whether TAL_STABLE_INTERFACE is defined at all, so an empty definition also selects 3. */
#define TAL_API_VERSION 3 /* the stable interface version */
#else
#define TAL_API_VERSION 1013
#endif

TAL_API TalObject *TalModuleDef_Init(TalModuleDef *def);
TAL_API TalObject *TalModule_NewObject(TalObject *name);
TAL_API TalObject *TalModule_New(const char *name);
TAL_API TalObject *TalModule_GetDict(TalObject *module); /* borrowed */
TAL_API TalObject *TalModule_GetNameObject(TalObject *module);
TAL_API const char *TalModule_GetName(TalObject *module);
TAL_API TalObject *TalModule_GetFilenameObject(TalObject *module);
TAL_API TalModuleDef *TalModule_GetDef(TalObject *module);
TAL_API void *TalModule_GetState(TalObject *module);
TAL_API TalObject *TalModule_Create2(TalModuleDef *def, int api_version);
#define TalModule_Create(def) TalModule_Create2((def), TAL_API_VERSION)
TAL_API TalObject *TalModule_FromDefAndSpec2(TalModuleDef *def, TalObject *spec, int api_version);
#define TalModule_FromDefAndSpec(def, spec) TalModule_FromDefAndSpec2((def), (spec), TAL_API_VERSION)
TAL_API int TalModule_ExecDef(TalObject *module, TalModuleDef *def);
TAL_API int TalModule_AddFunctions(TalObject *module, TalMethodDef *functions);
TAL_API int TalModule_SetDocString(TalObject *module, const char *doc);
TAL_API int TalModule_AddObjectRef(TalObject *module, const char *name, TalObject *value);
TAL_API int TalModule_Add(TalObject *module, const char *name, TalObject *value);       /* steals value */
/* If this fails the caller still owns value and must release it; after TalModule_Add the caller
   must not. */
TAL_API int TalModule_AddObject(TalObject *module, const char *name, TalObject *value); /* steals on success */
TAL_API int TalModule_AddIntConstant(TalObject *module, const char *name, long value);
TAL_API int TalModule_AddStringConstant(TalObject *module, const char *name, const char *value);
TAL_API int TalModule_AddType(TalObject *module, TalTypeObject *type);
/* The name is the argument as written, the value its expansion: with LIMIT defined as 8, passing
   LIMIT adds "LIMIT" with the value 8. */
#define TalModule_AddIntMacro(m, c) TalModule_AddIntConstant((m), #c, (c))
#define TalModule_AddStringMacro(m, c) TalModule_AddStringConstant((m), #c, (c))

/* Single-phase modules registered per interpreter. */
TAL_API TalObject *TalState_FindModule(TalModuleDef *def);
TAL_API int TalState_AddModule(TalObject *module, TalModuleDef *def);
TAL_API int TalState_RemoveModule(TalModuleDef *def);

TAL_EXTERN_C_END

#endif
