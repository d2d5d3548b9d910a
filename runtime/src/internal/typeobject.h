/* Internal interface of the core object area (object.cpp, typeobject*.cpp,
   descrobject*.cpp, gc.cpp): interned names, type helpers, the slot
   machinery and the descriptor records. Only the runtime's own sources
   include this header (runtime/src). */
#ifndef TAL_INTERNAL_TYPEOBJECT_H
#define TAL_INTERNAL_TYPEOBJECT_H

#include "Tal.h"

/* ---- interned names ------------------------------------------------------ */

// clang-format off
#define TAL_CORE_ID_LIST(X) \
    X(__abstractmethods__) X(__annotations__) X(__bases__) X(__call__) X(__class__) \
    X(__class_getitem__) X(__classcell__) X(__del__) X(__delattr__) X(__delete__) \
    X(__dict__) X(__dictoffset__) X(__dir__) X(__doc__) X(__eq__) X(__format__) \
    X(__get__) X(__getattr__) X(__getattribute__) X(__getnewargs__) X(__getnewargs_ex__) \
    X(__getstate__) X(__hash__) X(__init__) X(__init_subclass__) X(__len__) X(__module__) \
    X(__mro__) X(__name__) X(__ne__) X(__new__) X(__newobj__) X(__newobj_ex__) \
    X(__qualname__) X(__reduce__) X(__reduce_ex__) X(__repr__) X(__self__) X(__set__) \
    X(__set_name__) X(__setattr__) X(__slotnames__) X(__slots__) X(__str__) \
    X(__text_signature__) X(__vectorcalloffset__) X(__weaklistoffset__) X(__weakref__) \
    X(__isabstractmethod__) X(_reduce_ex) X(_slotnames) X(builtins) X(copyreg) X(items) \
    X(keys) X(mro) X(__main__) X(__wrapped__) X(__getitem__) X(__contains__) \
    X(__iter__) X(__next__) X(__bool__) X(__index__) X(__setitem__) X(__delitem__)
// clang-format on

struct _TalCoreIds {
// clang-format off
#define TAL_CORE_ID_FIELD(name) TalObject *name;
    TAL_CORE_ID_LIST(TAL_CORE_ID_FIELD)
#undef TAL_CORE_ID_FIELD
    // clang-format on
};
extern _TalCoreIds _tal_core_ids;
#define TAL_ID(name) (_tal_core_ids.name)

extern "C" {

/* ---- start-up of the area (each returns 0 or -1) ------------------------- */

int _TalCore_InitIds(void);
int _TalCore_InitSlotNames(void);  /* typeobject_slots.cpp */
int _TalCore_InitDescrTypes(void); /* descrobject*.cpp */
void _TalCore_FiniObjects(void);   /* object.cpp: cached constants */

/* ---- object helpers (object.cpp) ----------------------------------------- */

/* Generic attribute lookup with an explicit instance dict (NULL: the
   object's own) and, when suppress is set, no AttributeError raised: NULL
   without an exception means "not found". */
TalObject *_TalObject_GenericGetAttrWithDict(TalObject *obj, TalObject *name, TalObject *dict, int suppress);
int _TalObject_GenericSetAttrWithDict(TalObject *obj, TalObject *name, TalObject *value, TalObject *dict);
/* Fills name and obj of a pending AttributeError that has none yet. */
void _TalObject_SetAttributeErrorContext(TalObject *obj, TalObject *name);
/* The pointer to the instance dict slot (managed or at tp_dictoffset). */
TalObject **_TalObject_ComputedDictPointer(TalObject *obj);
/* Calls obj.name(*args) looking the name up on the type; NULL with
   AttributeError when absent (unless *unbound is not wanted). */
TalObject *_TalObject_CallSpecial(TalObject *obj, TalObject *name, TalObject *const *args, Tal_ssize_t nargs);
/* Like _TalObject_LookupSpecial, but returns an unbound attribute and sets
   *unbound to 1 when it is a plain function that the caller must bind by
   passing obj as the first argument. */
TalObject *_TalType_LookupSpecialMethod(TalObject *obj, TalObject *name, int *unbound);
/* Default repr "<module.Type object at 0x...>". */
TalObject *_TalObject_DefaultRepr(TalObject *obj);

/* ---- type helpers (typeobject*.cpp) -------------------------------------- */

/* The metaclass that wins among metatype and the types of all bases;
   TypeError "metaclass conflict: ..." when there is none. Borrowed. */
TalTypeObject *_TalType_CalculateMetaclass(TalTypeObject *metatype, TalObject *bases);
/* The base whose layout instances have; TypeError on a layout conflict or
   a base that cannot be subclassed. Borrowed. */
TalTypeObject *_TalType_BestBase(TalObject *bases);
/* Re-fills the slots of type (and its subclasses) after name was set or
   deleted in its dict. */
int _TalType_UpdateSlot(TalTypeObject *type, TalObject *name);
/* Fills every slot of a new Talvo-level class from its dict. */
void _TalType_FixupSlotDispatchers(TalTypeObject *type);
/* Adds slot wrappers of the native slots of type to its dict. */
int _TalType_AddOperators(TalTypeObject *type);
/* Whether name is the name of a slot wrapper. */
int _TalType_IsSlotName(TalObject *name);
/* Visits the subclasses of type that are still alive (borrowed). */
int _TalType_ForEachSubclass(TalTypeObject *type, int (*fn)(TalTypeObject *, void *), void *arg);
/* The slot function of tp_new for classes whose dict defines __new__, and
   whether descr is the __new__ that TalType_Ready adds for a native tp_new. */
TalObject *_TalSlot_TpNew(TalTypeObject *type, TalObject *args, TalObject *kwds);
int _TalType_IsTpNewWrapper(TalObject *descr);
/* Default dealloc, traverse and clear of Talvo-level classes. */
void _TalSubtype_Dealloc(TalObject *self);
int _TalSubtype_Traverse(TalObject *self, visitproc visit, void *arg);
int _TalSubtype_Clear(TalObject *self);
/* object.__new__ / object.__init__ / type.__new__ as slot functions. */
TalObject *_TalObject_BaseNew(TalTypeObject *type, TalObject *args, TalObject *kwds);
int _TalObject_BaseInit(TalObject *self, TalObject *args, TalObject *kwds);
TalObject *_TalType_New(TalTypeObject *metatype, TalObject *args, TalObject *kwds);
/* Copies a member/method/getset table, with its strings, into one block
   from TalMem_Malloc. nentries receives the count without the sentinel. */
TalMemberDef *_TalType_CopyMembers(const TalMemberDef *src, Tal_ssize_t *nentries);
TalMethodDef *_TalType_CopyMethods(const TalMethodDef *src);
TalGetSetDef *_TalType_CopyGetSet(const TalGetSetDef *src);
/* Common body of TalType_Ready for one type. */
int _TalType_ReadyOne(TalTypeObject *type);
/* The heap type's qualified name (new reference). */
TalObject *_TalType_GetQualName(TalTypeObject *type);

/* Hooks the interpreter can set. The first returns (new reference) the
   __name__ of the globals of the running Talvo frame, used as __module__
   of classes made by type(name, bases, dict); NULL without an exception
   when there is no frame. The second finds the class and first argument
   of the running method for super() without arguments: 0 on success with
   new references, -1 with an exception. */
extern TalObject *(*_TalType_CurrentModuleNameHook)(void);
extern int (*_TalSuper_ZeroArgHook)(TalTypeObject **type, TalObject **obj);

/* ---- descriptor records (descrobject.cpp) -------------------------------- */

typedef struct {
    TalObject_HEAD
    TalTypeObject *d_type; /* the class that defines it (strong) */
    TalObject *d_name;     /* str */
    TalObject *d_qualname; /* str, made on demand */
} TalDescrObject;

#define TalDescr_COMMON TalDescrObject d_common
#define TalDescr_TYPE(d) (((TalDescrObject *)(d))->d_type)
#define TalDescr_NAME(d) (((TalDescrObject *)(d))->d_name)

typedef struct {
    TalDescr_COMMON;
    TalMethodDef *d_method;
    vectorcallfunc vectorcall;
} TalMethodDescrObject;

typedef struct {
    TalDescr_COMMON;
    TalMemberDef *d_member;
} TalMemberDescrObject;

typedef struct {
    TalDescr_COMMON;
    TalGetSetDef *d_getset;
} TalGetSetDescrObject;

/* One native slot exposed as a method (e.g. __add__). */
typedef TalObject *(*wrapperfunc)(TalObject *self, TalObject *args, void *wrapped);
typedef TalObject *(*wrapperfunc_kwds)(TalObject *self, TalObject *args, void *wrapped, TalObject *kwds);
#define TAL_WRAPPER_FLAG_KEYWORDS 1

struct _TalSlotDef {
    const char *name;
    int offset;          /* byte offset of the slot in TalHeapTypeObject */
    void *function;      /* the slot function of Talvo-level classes */
    wrapperfunc wrapper; /* calls the native slot for the wrapper descriptor */
    const char *doc;
    int flags;
    TalObject *name_strobj; /* interned at start-up */
};

typedef struct {
    TalDescr_COMMON;
    struct _TalSlotDef *d_base;
    void *d_wrapped; /* the native slot function */
} TalWrapperDescrObject;

extern TalTypeObject _TalMethodWrapper_Type;
TalObject *_TalMethodWrapper_New(TalObject *descr, TalObject *self);
/* Calls a wrapper descriptor's slot function on self with args/kwds. */
TalObject *_TalWrapperDescr_Call(TalWrapperDescrObject *descr, TalObject *self, TalObject *args, TalObject *kwds);
TalObject *_TalDescr_NewWrapper(TalTypeObject *type, struct _TalSlotDef *base, void *wrapped);
/* The function behind a classmethod or staticmethod object (borrowed). */
TalObject *_TalClassMethod_GetFunc(TalObject *cm);
TalObject *_TalStaticMethod_GetFunc(TalObject *sm);
/* A method descriptor bound with __get__ (as type.__dict__['m'].__get__). */
TalObject *_TalMethodDescr_Bind(TalObject *descr, TalObject *obj);

/* Tells the type's watchers that it was modified. */
void _TalType_NotifyWatchers(TalTypeObject *type);

}  // extern "C"

#endif
