/* Capsules, memoryview, weak references, struct sequences and namespaces. */
#ifndef TAL_MISCOBJECTS_H
#define TAL_MISCOBJECTS_H

#include "object.h"

/* Declares the C interface of five object families that share nothing but the object head and the
   export macros. The inline checks read only the object's type pointer, with a call into the
   runtime where subtypes also count. Creation, access and release go through exported functions.
   Of the object layouts, only that of the weak reference is spelled out here; capsules,
   memoryviews and namespaces are reached through plain TalObject pointers. */
TAL_EXTERN_C_BEGIN

/* ---- capsule -------------------------------------------------------- */

typedef void (*TalCapsule_Destructor)(TalObject *);
TAL_API extern TalTypeObject TalCapsule_Type;
static inline int TalCapsule_CheckExact(const void *op) { return Tal_IS_TYPE(op, &TalCapsule_Type); }
/* The destructor's parameter is the capsule object, not the raw pointer, so it has to fetch the
   pointer from the capsule before it can release what it points to. */
TAL_API TalObject *TalCapsule_New(void *pointer, const char *name, TalCapsule_Destructor destructor);
TAL_API void *TalCapsule_GetPointer(TalObject *capsule, const char *name);
TAL_API TalCapsule_Destructor TalCapsule_GetDestructor(TalObject *capsule);
TAL_API const char *TalCapsule_GetName(TalObject *capsule);
TAL_API void *TalCapsule_GetContext(TalObject *capsule);
TAL_API int TalCapsule_IsValid(TalObject *capsule, const char *name);
TAL_API int TalCapsule_SetPointer(TalObject *capsule, void *pointer);
TAL_API int TalCapsule_SetDestructor(TalObject *capsule, TalCapsule_Destructor destructor);
TAL_API int TalCapsule_SetName(TalObject *capsule, const char *name);
TAL_API int TalCapsule_SetContext(TalObject *capsule, void *context);
/* Imports "module.attr..." and returns the pointer of the capsule found there. */
TAL_API void *TalCapsule_Import(const char *name, int no_block);
TAL_API int _TalCapsule_SetTraverse(TalObject *capsule, traverseproc traverse, inquiry clear);

/* ---- memoryview ----------------------------------------------------- */

TAL_API extern TalTypeObject TalMemoryView_Type;
static inline int TalMemoryView_Check(const void *op) { return Tal_IS_TYPE(op, &TalMemoryView_Type); }
TAL_API TalObject *TalMemoryView_FromObject(TalObject *base);
TAL_API TalObject *TalMemoryView_FromMemory(char *mem, Tal_ssize_t size, int flags);
TAL_API TalObject *TalMemoryView_FromBuffer(const Tal_buffer *info);
TAL_API TalObject *TalMemoryView_GetContiguous(TalObject *base, int buffertype, char order);
TAL_API Tal_buffer *TalMemoryView_GET_BUFFER(TalObject *mview);
TAL_API TalObject *TalMemoryView_GET_BASE(TalObject *mview);
/* The pickle-buffer wrapper of out-of-band data. */
TAL_API extern TalTypeObject TalPickleBuffer_Type;
TAL_API TalObject *TalPickleBuffer_FromObject(TalObject *obj);
TAL_API const Tal_buffer *TalPickleBuffer_GetBuffer(TalObject *obj);
TAL_API int TalPickleBuffer_Release(TalObject *obj);

/* ---- weak references ------------------------------------------------ */

typedef struct _TalWeakReference TalWeakReference;
/* The head comes first, so a pointer to this record can be cast to TalObject *. The typedef
   precedes the body because wr_prev and wr_next, the two links of a doubly linked list, point to
   records of this same type. */
struct _TalWeakReference {
    TalObject_HEAD
    TalObject *wr_object; /* the referent; None once it is dead */
    TalObject *wr_callback;
    Tal_hash_t hash;
    TalWeakReference *wr_prev;
    TalWeakReference *wr_next;
    vectorcallfunc vectorcall;
};
TAL_API extern TalTypeObject _TalWeakref_RefType;
TAL_API extern TalTypeObject _TalWeakref_ProxyType;
TAL_API extern TalTypeObject _TalWeakref_CallableProxyType;
static inline int TalWeakref_CheckRefExact(const void *op) { return Tal_IS_TYPE(op, &_TalWeakref_RefType); }
/* The pointer comparison answers for plain references without a call; TalType_IsSubtype runs only
   when it fails, to admit subclasses. */
static inline int TalWeakref_CheckRef(const void *op) {
    return TalWeakref_CheckRefExact(op) || TalType_IsSubtype(Tal_TYPE(op), &_TalWeakref_RefType);
}
/* Matches the two proxy types exactly, so an instance of a subtype of either is not recognised. */
static inline int TalWeakref_CheckProxy(const void *op) {
    return Tal_IS_TYPE(op, &_TalWeakref_ProxyType) || Tal_IS_TYPE(op, &_TalWeakref_CallableProxyType);
}
/* Tests run from left to right: a plain reference passes at the first comparison, while a callable
   proxy fails that one, costs a TalType_IsSubtype call and passes at the last of the two proxy
   comparisons. */
static inline int TalWeakref_Check(const void *op) { return TalWeakref_CheckRef(op) || TalWeakref_CheckProxy(op); }
TAL_API TalObject *TalWeakref_NewRef(TalObject *ob, TalObject *callback);
TAL_API TalObject *TalWeakref_NewProxy(TalObject *ob, TalObject *callback);
TAL_API int TalWeakref_GetRef(TalObject *ref, TalObject **pobj);
/* A caller that keeps the result across code that may drop the referent must first take its own
   reference with Tal_NewRef. */
TAL_API TalObject *TalWeakref_GetObject(TalObject *ref); /* borrowed; deprecated form */
/* Despite its upper-case name this is a function call, not a direct read of wr_object. */
#define TalWeakref_GET_OBJECT(ref) TalWeakref_GetObject(ref)
TAL_API int TalWeakref_IsDead(TalObject *ref);
TAL_API int _TalWeakref_IsDead(TalObject *ref);
TAL_API Tal_ssize_t _TalWeakref_GetWeakrefCount(TalObject *ob);

/* ---- struct sequences ----------------------------------------------- */

typedef struct TalStructSequence_Field {
    const char *name;
    const char *doc;
} TalStructSequence_Field;

typedef struct TalStructSequence_Desc {
    const char *name;
    const char *doc;
    TalStructSequence_Field *fields;
    int n_in_sequence;
} TalStructSequence_Desc;

/* In C the value of an extern variable is not a constant expression, so a static field table
   cannot use it in its initializer; the name has to be assigned at run time. */
TAL_API extern const char *const TalStructSequence_UnnamedField;
TAL_API TalTypeObject *TalStructSequence_NewType(TalStructSequence_Desc *desc);
/* Works on a type record supplied by the caller. Instances point to their type, so that storage
   must outlive them. */
TAL_API int TalStructSequence_InitType2(TalTypeObject *type, TalStructSequence_Desc *desc);
TAL_API TalTypeObject *_TalStructSequence_NewType(TalStructSequence_Desc *desc, unsigned long tp_flags);
TAL_API TalObject *TalStructSequence_New(TalTypeObject *type);
/* The caller must not release o afterwards; to keep using it, pass Tal_NewRef(o). */
TAL_API void TalStructSequence_SetItem(TalObject *p, Tal_ssize_t pos, TalObject *o); /* steals o */
TAL_API TalObject *TalStructSequence_GetItem(TalObject *p, Tal_ssize_t pos);         /* borrowed */

/* ---- simple namespace ----------------------------------------------- */

TAL_API extern TalTypeObject _TalNamespace_Type;
TAL_API TalObject *_TalNamespace_New(TalObject *kwds);

TAL_EXTERN_C_END

#endif
