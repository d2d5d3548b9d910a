/* Member and getter/setter tables, and the descriptor objects made from them. */
#ifndef TAL_DESCROBJECT_H
#define TAL_DESCROBJECT_H

#include "object.h"
#include "methodobject.h"

/* Lets a native type describe its attributes as plain C tables and turns single entries into
   descriptor objects. A getset entry routes access through functions, while a member entry names a
   C field by type and offset that TalMember_GetOne and TalMember_SetOne read and write directly.
   The TalDescr_New functions each pair one table entry with the type that owns it. */
TAL_EXTERN_C_BEGIN

typedef TalObject *(*getter)(TalObject *, void *);
typedef int (*setter)(TalObject *, TalObject *, void *);

typedef struct TalGetSetDef {
    const char *name;
    getter get;
    setter set;
    const char *doc;
    /* Matches the last parameter of getter and setter, so one pair of functions can serve several
       entries that differ just in this pointer. */
    void *closure;
} TalGetSetDef;

typedef struct TalMemberDef {
    const char *name;
    int type;
    /* Counted in bytes from the start of the object. The type code must agree with the C field
       found there, because nothing else gives its width: a double described as an int would be
       read with the wrong size. */
    Tal_ssize_t offset;
    int flags;
    const char *doc;
} TalMemberDef;

/* Member type codes. */
#define Tal_T_SHORT 0
#define Tal_T_INT 1
#define Tal_T_LONG 2
#define Tal_T_FLOAT 3
#define Tal_T_DOUBLE 4
#define Tal_T_STRING 5
#define _Tal_T_OBJECT 6 /* object reference; NULL reads as None */
#define Tal_T_CHAR 7
#define Tal_T_BYTE 8
#define Tal_T_UBYTE 9
#define Tal_T_USHORT 10
#define Tal_T_UINT 11
#define Tal_T_ULONG 12
#define Tal_T_STRING_INPLACE 13
#define Tal_T_BOOL 14
/* Code 15 is not defined here. These numbers are compiled into the tables of native modules, so
   existing ones cannot be renumbered without rebuilding those modules. */
#define Tal_T_OBJECT_EX 16 /* object reference; NULL raises AttributeError */
#define Tal_T_LONGLONG 17
#define Tal_T_ULONGLONG 18
#define Tal_T_TALSSIZET 19
#define _Tal_T_NONE 20

/* Member flags. */
#define Tal_READONLY 1
/* The flags are separate bits and combine with |. */
#define Tal_AUDIT_READ 2
#define _Tal_WRITE_RESTRICTED 4
#define Tal_RELATIVE_OFFSET 8

TAL_API TalObject *TalMember_GetOne(const char *obj_addr, TalMemberDef *member);
TAL_API int TalMember_SetOne(char *obj_addr, TalMemberDef *member, TalObject *value);

TAL_API extern TalTypeObject TalMethodDescr_Type;
TAL_API extern TalTypeObject TalClassMethodDescr_Type;
TAL_API extern TalTypeObject TalMemberDescr_Type;
TAL_API extern TalTypeObject TalGetSetDescr_Type;
TAL_API extern TalTypeObject TalWrapperDescr_Type;
TAL_API extern TalTypeObject TalDictProxy_Type;
TAL_API extern TalTypeObject TalProperty_Type;
TAL_API extern TalTypeObject TalClassMethod_Type;
TAL_API extern TalTypeObject TalStaticMethod_Type;

TAL_API TalObject *TalDescr_NewMethod(TalTypeObject *type, TalMethodDef *method);
TAL_API TalObject *TalDescr_NewClassMethod(TalTypeObject *type, TalMethodDef *method);
TAL_API TalObject *TalDescr_NewMember(TalTypeObject *type, TalMemberDef *member);
TAL_API TalObject *TalDescr_NewGetSet(TalTypeObject *type, TalGetSetDef *getset);
/* Also declared in containers.h; the two declarations must stay identical, since a source file may
   include both headers. */
TAL_API TalObject *TalDictProxy_New(TalObject *mapping);
TAL_API TalObject *TalClassMethod_New(TalObject *callable);
TAL_API TalObject *TalStaticMethod_New(TalObject *callable);

TAL_EXTERN_C_END

#endif
