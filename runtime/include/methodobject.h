/* Method tables, native function objects and the calling conventions. */
#ifndef TAL_METHODOBJECT_H
#define TAL_METHODOBJECT_H

#include "object.h"

TAL_EXTERN_C_BEGIN

typedef TalObject *(*TalCFunction)(TalObject *self, TalObject *args);
typedef TalObject *(*TalCFunctionFast)(TalObject *self, TalObject *const *args, Tal_ssize_t nargs);
typedef TalObject *(*TalCFunctionWithKeywords)(TalObject *self, TalObject *args, TalObject *kwargs);
typedef TalObject *(*TalCFunctionFastWithKeywords)(TalObject *self, TalObject *const *args, Tal_ssize_t nargs,
                                                   TalObject *kwnames);
typedef TalObject *(*TalCMethod)(TalObject *self, TalTypeObject *defining_class, TalObject *const *args,
                                 size_t nargsf, TalObject *kwnames);

/* Calling-convention flags of a method-table entry. */
#define METH_VARARGS 0x0001
#define METH_KEYWORDS 0x0002
#define METH_NOARGS 0x0004
#define METH_O 0x0008
#define METH_CLASS 0x0010
#define METH_STATIC 0x0020
#define METH_COEXIST 0x0040
#define METH_FASTCALL 0x0080
#define METH_STACKLESS 0x0000
#define METH_METHOD 0x0200

typedef struct TalMethodDef {
    const char *ml_name;  /* NULL ends the table */
    TalCFunction ml_meth; /* cast according to ml_flags */
    int ml_flags;
    const char *ml_doc;
} TalMethodDef;

#define _TalCFunction_CAST(func) ((TalCFunction)(void (*)(void))(func))

/* A native function bound to its self (or module) and, for METH_METHOD, to
   its defining class. Calls go through vectorcall. */
typedef struct {
    TalObject_HEAD
    TalMethodDef *m_ml;
    TalObject *m_self;
    TalObject *m_module; /* __module__ */
    TalObject *m_weakreflist;
    vectorcallfunc vectorcall;
} TalCFunctionObject;

typedef struct {
    TalCFunctionObject func;
    TalTypeObject *mm_class; /* defining class of a METH_METHOD entry */
} TalCMethodObject;

TAL_API extern TalTypeObject TalCFunction_Type;
TAL_API extern TalTypeObject TalCMethod_Type;
static inline int TalCFunction_Check(const void *op) {
    return Tal_IS_TYPE(op, &TalCFunction_Type) || TalType_IsSubtype(Tal_TYPE(op), &TalCFunction_Type);
}

TAL_API TalObject *TalCFunction_New(TalMethodDef *ml, TalObject *self);
TAL_API TalObject *TalCFunction_NewEx(TalMethodDef *ml, TalObject *self, TalObject *module);
TAL_API TalObject *TalCMethod_New(TalMethodDef *ml, TalObject *self, TalObject *module, TalTypeObject *cls);
TAL_API TalCFunction TalCFunction_GetFunction(TalObject *op);
TAL_API TalObject *TalCFunction_GetSelf(TalObject *op);
TAL_API int TalCFunction_GetFlags(TalObject *op);
/* Calls a callable with an argument tuple and an optional dict of keyword
   arguments (the same as TalObject_Call). */
TAL_API TalObject *TalCFunction_Call(TalObject *callable, TalObject *args, TalObject *kwargs);

/* Bound methods of Talvo-level callables. */
TAL_API extern TalTypeObject TalMethod_Type;
TAL_API TalObject *TalMethod_New(TalObject *func, TalObject *self);
TAL_API TalObject *TalMethod_Function(TalObject *meth);
TAL_API TalObject *TalMethod_Self(TalObject *meth);
static inline int TalMethod_Check(const void *op) { return Tal_IS_TYPE(op, &TalMethod_Type); }

/* Instance methods (descriptor that binds a callable as a method). */
TAL_API extern TalTypeObject TalInstanceMethod_Type;
TAL_API TalObject *TalInstanceMethod_New(TalObject *func);

TAL_EXTERN_C_END

#endif
