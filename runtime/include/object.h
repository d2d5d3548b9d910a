/* The object head, reference counting, the type object and the generic object
   interface.

   Every object starts with a 16-byte head: a 64-bit count word and a pointer to
   its type. The low 32-bit word of the count word is the reference count; the
   top 16 bits hold flags. An object whose low word reads as a negative 32-bit
   number is immortal: increments and decrements leave it alone. Statically
   defined records start with TalObject_HEAD_INIT, the immortal head with the
   static flags, and get their type when they are readied. */
#ifndef TAL_OBJECT_H
#define TAL_OBJECT_H

#include "talport.h"

TAL_EXTERN_C_BEGIN

typedef struct _object TalObject;
typedef struct _typeobject TalTypeObject;

/* Count word of a statically allocated immortal record. */
#define _Tal_STATIC_IMMORTAL_REFCNT 0x00050000C0000000ULL
/* Initial count word of an object made immortal at run time. */
#define _Tal_IMMORTAL_INITIAL_REFCNT 0xC0000000U
/* Flags field (bits 48-63 of the count word). */
#define _Tal_STATICALLY_ALLOCATED_FLAG 0x4
#define _Tal_STATIC_IMMORTAL_BIT 0x1

struct _object {
    union {
        uint64_t ob_refcnt_full;
        struct {
            uint32_t ob_refcnt;   /* the reference count */
            uint16_t ob_overflow; /* reserved */
            uint16_t ob_flags;    /* _Tal_STATICALLY_ALLOCATED_FLAG ... */
        };
    };
    TalTypeObject *ob_type;
};

typedef struct {
    TalObject ob_base;
    Tal_ssize_t ob_size; /* number of items in the variable part */
} TalVarObject;

#define TalObject_HEAD TalObject ob_base;
#define TalObject_VAR_HEAD TalVarObject ob_base;

#define TalObject_HEAD_INIT(type) \
    { {_Tal_STATIC_IMMORTAL_REFCNT}, (type) }
#define TalVarObject_HEAD_INIT(type, size) \
    { TalObject_HEAD_INIT(type), (size) }

/* Modules built in the stable build mode define TAL_STABLE_INTERFACE before
   this header; its value is the level they are built at (defined empty,
   the newest):
     1  None is _Tal_NoneStruct; counts change inline on the object head,
        which leaves immortal objects alone
     2  as 1, but references are dropped through _Tal_DecRef
     3  None comes from Tal_GetConstantBorrowed; counts change through
        _Tal_IncRef and _Tal_DecRef, so the count word's layout is not
        compiled into the module
     4  as 3, and an object's type is read through the function Tal_TYPE
   Tal.h then hides every name outside stable-names.txt. */
#ifdef TAL_STABLE_INTERFACE
#if TAL_STABLE_INTERFACE + 0 == 0
#define TAL_STABLE_LEVEL 4
#else
#define TAL_STABLE_LEVEL (TAL_STABLE_INTERFACE + 0)
#endif
#else
#define TAL_STABLE_LEVEL 0
#endif

#define _TalObject_CAST(op) ((TalObject *)(op))
#define _TalVarObject_CAST(op) ((TalVarObject *)(op))

/* The type of an object, also exported as a function for modules built at
   stable level 4. */
#if TAL_STABLE_LEVEL >= 4 || defined(TAL_LISTING_NAMES)
TAL_API TalTypeObject *Tal_TYPE(TalObject *op);
#endif
#if TAL_STABLE_LEVEL < 4
static inline TalTypeObject *Tal_TYPE(const void *op) { return ((const TalObject *)op)->ob_type; }
#endif
static inline Tal_ssize_t Tal_SIZE(const void *op) { return ((const TalVarObject *)op)->ob_size; }
static inline Tal_ssize_t Tal_REFCNT(const void *op) { return (Tal_ssize_t)((const TalObject *)op)->ob_refcnt; }
/* Tal_Is, Tal_NewRef and Tal_XNewRef are inline below; these are the same
   as exported functions, for callers that cannot compile the inline forms. */
TAL_API int Tal_Is(TalObject *x, TalObject *y);
static inline int _Tal_Is(const void *x, const void *y) { return x == y; }
#define Tal_Is(x, y) _Tal_Is((x), (y))
static inline int Tal_IS_TYPE(const void *op, const TalTypeObject *type) {
    return Tal_TYPE((TalObject *)op) == type;
}
static inline void Tal_SET_TYPE(void *op, TalTypeObject *type) { ((TalObject *)op)->ob_type = type; }
static inline void Tal_SET_SIZE(void *op, Tal_ssize_t size) { ((TalVarObject *)op)->ob_size = size; }
static inline void Tal_SET_REFCNT(void *op, Tal_ssize_t n) { ((TalObject *)op)->ob_refcnt = (uint32_t)n; }
#if TAL_STABLE_LEVEL >= 4
#define Tal_TYPE(op) Tal_TYPE(_TalObject_CAST(op))
#else
#define Tal_TYPE(op) Tal_TYPE(op)
#endif
#define Tal_SIZE(op) Tal_SIZE(op)

static inline int _Tal_IsImmortal(const void *op) { return (int32_t)((const TalObject *)op)->ob_refcnt < 0; }
static inline int _Tal_IsStaticImmortal(const void *op) {
    return (((const TalObject *)op)->ob_flags & _Tal_STATICALLY_ALLOCATED_FLAG) != 0;
}
#define TalUnstable_IsImmortal(op) _Tal_IsImmortal(op)

TAL_API void _Tal_Dealloc(TalObject *op);
TAL_API void _Tal_SetImmortal(TalObject *op);
TAL_API void Tal_IncRef(TalObject *op);
TAL_API void Tal_DecRef(TalObject *op);
TAL_API void _Tal_IncRef(TalObject *op);
TAL_API void _Tal_DecRef(TalObject *op);

/* From stable level 3 on, counts change through the exported calls. */
#if TAL_STABLE_LEVEL >= 3
static inline void Tal_INCREF(void *vop) { _Tal_IncRef((TalObject *)vop); }
static inline void Tal_DECREF(void *vop) { _Tal_DecRef((TalObject *)vop); }
#else
static inline void Tal_INCREF(void *vop) {
    TalObject *op = (TalObject *)vop;
    if (op->ob_refcnt > 0xbfffffffU) {
        return; /* immortal */
    }
    op->ob_refcnt++;
}

#if TAL_STABLE_LEVEL == 2
static inline void Tal_DECREF(void *vop) { _Tal_DecRef((TalObject *)vop); }
#else
static inline void Tal_DECREF(void *vop) {
    TalObject *op = (TalObject *)vop;
    if ((int32_t)op->ob_refcnt < 0) {
        return; /* immortal */
    }
    if (--op->ob_refcnt == 0) {
        _Tal_Dealloc(op);
    }
}
#endif
#endif
#define Tal_INCREF(op) Tal_INCREF(_TalObject_CAST(op))
#define Tal_DECREF(op) Tal_DECREF(_TalObject_CAST(op))

static inline void Tal_XINCREF(void *op) {
    if (op != NULL) Tal_INCREF(op);
}
static inline void Tal_XDECREF(void *op) {
    if (op != NULL) Tal_DECREF(op);
}
#define Tal_XINCREF(op) Tal_XINCREF(_TalObject_CAST(op))
#define Tal_XDECREF(op) Tal_XDECREF(_TalObject_CAST(op))

TAL_API TalObject *Tal_NewRef(TalObject *op);
TAL_API TalObject *Tal_XNewRef(TalObject *op);
static inline TalObject *_Tal_NewRef(void *op) {
    Tal_INCREF(op);
    return (TalObject *)op;
}
static inline TalObject *_Tal_XNewRef(void *op) {
    Tal_XINCREF(op);
    return (TalObject *)op;
}
#define Tal_NewRef(op) _Tal_NewRef(_TalObject_CAST(op))
#define Tal_XNewRef(op) _Tal_XNewRef(_TalObject_CAST(op))

#define Tal_CLEAR(op) \
    do { \
        TalObject **_tal_tmp_ptr = (TalObject **)&(op); \
        TalObject *_tal_tmp_old = *_tal_tmp_ptr; \
        if (_tal_tmp_old != NULL) { \
            *_tal_tmp_ptr = NULL; \
            Tal_DECREF(_tal_tmp_old); \
        } \
    } while (0)

#define Tal_SETREF(dst, src) \
    do { \
        TalObject **_tal_tmp_dst = (TalObject **)&(dst); \
        TalObject *_tal_tmp_old = *_tal_tmp_dst; \
        *_tal_tmp_dst = _TalObject_CAST(src); \
        Tal_DECREF(_tal_tmp_old); \
    } while (0)

#define Tal_XSETREF(dst, src) \
    do { \
        TalObject **_tal_tmp_dst = (TalObject **)&(dst); \
        TalObject *_tal_tmp_old = *_tal_tmp_dst; \
        *_tal_tmp_dst = _TalObject_CAST(src); \
        Tal_XDECREF(_tal_tmp_old); \
    } while (0)

/* Try to take a reference to an object whose count may be dropping to zero
   on another path; 1 on success. */
TAL_API int TalUnstable_TryIncRef(TalObject *op);
TAL_API void TalUnstable_EnableTryIncRef(TalObject *op);

/* ---- Function types of the slots ------------------------------------- */

typedef TalObject *(*unaryfunc)(TalObject *);
typedef TalObject *(*binaryfunc)(TalObject *, TalObject *);
typedef TalObject *(*ternaryfunc)(TalObject *, TalObject *, TalObject *);
typedef int (*inquiry)(TalObject *);
typedef Tal_ssize_t (*lenfunc)(TalObject *);
typedef TalObject *(*ssizeargfunc)(TalObject *, Tal_ssize_t);
typedef TalObject *(*ssizessizeargfunc)(TalObject *, Tal_ssize_t, Tal_ssize_t);
typedef int (*ssizeobjargproc)(TalObject *, Tal_ssize_t, TalObject *);
typedef int (*ssizessizeobjargproc)(TalObject *, Tal_ssize_t, Tal_ssize_t, TalObject *);
typedef int (*objobjargproc)(TalObject *, TalObject *, TalObject *);
typedef int (*objobjproc)(TalObject *, TalObject *);
typedef int (*visitproc)(TalObject *, void *);
typedef int (*traverseproc)(TalObject *, visitproc, void *);
typedef void (*freefunc)(void *);
typedef void (*destructor)(TalObject *);
typedef TalObject *(*getattrfunc)(TalObject *, char *);
typedef TalObject *(*getattrofunc)(TalObject *, TalObject *);
typedef int (*setattrfunc)(TalObject *, char *, TalObject *);
typedef int (*setattrofunc)(TalObject *, TalObject *, TalObject *);
typedef TalObject *(*reprfunc)(TalObject *);
typedef Tal_hash_t (*hashfunc)(TalObject *);
typedef TalObject *(*richcmpfunc)(TalObject *, TalObject *, int);
typedef TalObject *(*getiterfunc)(TalObject *);
typedef TalObject *(*iternextfunc)(TalObject *);
typedef TalObject *(*descrgetfunc)(TalObject *, TalObject *, TalObject *);
typedef int (*descrsetfunc)(TalObject *, TalObject *, TalObject *);
typedef int (*initproc)(TalObject *, TalObject *, TalObject *);
typedef TalObject *(*newfunc)(TalTypeObject *, TalObject *, TalObject *);
typedef TalObject *(*allocfunc)(TalTypeObject *, Tal_ssize_t);
typedef TalObject *(*vectorcallfunc)(TalObject *callable, TalObject *const *args, size_t nargsf,
                                     TalObject *kwnames);

typedef enum { TALGEN_RETURN = 0, TALGEN_ERROR = -1, TALGEN_NEXT = 1 } TalSendResult;
typedef TalSendResult (*sendfunc)(TalObject *iter, TalObject *value, TalObject **result);

/* The buffer view: filled by a buffer export, released with TalBuffer_Release. */
typedef struct {
    void *buf;
    TalObject *obj; /* owned reference to the exporter */
    Tal_ssize_t len;
    Tal_ssize_t itemsize;
    int readonly;
    int ndim;
    char *format;
    Tal_ssize_t *shape;
    Tal_ssize_t *strides;
    Tal_ssize_t *suboffsets;
    void *internal;
} Tal_buffer;

typedef int (*getbufferproc)(TalObject *, Tal_buffer *, int);
typedef void (*releasebufferproc)(TalObject *, Tal_buffer *);

#define TalBUF_MAX_NDIM 64
#define TalBUF_SIMPLE 0
#define TalBUF_WRITABLE 0x0001
#define TalBUF_WRITEABLE TalBUF_WRITABLE
#define TalBUF_FORMAT 0x0004
#define TalBUF_ND 0x0008
#define TalBUF_STRIDES (0x0010 | TalBUF_ND)
#define TalBUF_C_CONTIGUOUS (0x0020 | TalBUF_STRIDES)
#define TalBUF_F_CONTIGUOUS (0x0040 | TalBUF_STRIDES)
#define TalBUF_ANY_CONTIGUOUS (0x0080 | TalBUF_STRIDES)
#define TalBUF_INDIRECT (0x0100 | TalBUF_STRIDES)
#define TalBUF_CONTIG (TalBUF_ND | TalBUF_WRITABLE)
#define TalBUF_CONTIG_RO (TalBUF_ND)
#define TalBUF_STRIDED (TalBUF_STRIDES | TalBUF_WRITABLE)
#define TalBUF_STRIDED_RO (TalBUF_STRIDES)
#define TalBUF_RECORDS (TalBUF_STRIDES | TalBUF_WRITABLE | TalBUF_FORMAT)
#define TalBUF_RECORDS_RO (TalBUF_STRIDES | TalBUF_FORMAT)
#define TalBUF_FULL (TalBUF_INDIRECT | TalBUF_WRITABLE | TalBUF_FORMAT)
#define TalBUF_FULL_RO (TalBUF_INDIRECT | TalBUF_FORMAT)
#define TalBUF_READ 0x100
#define TalBUF_WRITE 0x200

typedef struct {
    binaryfunc nb_add;
    binaryfunc nb_subtract;
    binaryfunc nb_multiply;
    binaryfunc nb_remainder;
    binaryfunc nb_divmod;
    ternaryfunc nb_power;
    unaryfunc nb_negative;
    unaryfunc nb_positive;
    unaryfunc nb_absolute;
    inquiry nb_bool;
    unaryfunc nb_invert;
    binaryfunc nb_lshift;
    binaryfunc nb_rshift;
    binaryfunc nb_and;
    binaryfunc nb_xor;
    binaryfunc nb_or;
    unaryfunc nb_int;
    void *nb_reserved;
    unaryfunc nb_float;
    binaryfunc nb_inplace_add;
    binaryfunc nb_inplace_subtract;
    binaryfunc nb_inplace_multiply;
    binaryfunc nb_inplace_remainder;
    ternaryfunc nb_inplace_power;
    binaryfunc nb_inplace_lshift;
    binaryfunc nb_inplace_rshift;
    binaryfunc nb_inplace_and;
    binaryfunc nb_inplace_xor;
    binaryfunc nb_inplace_or;
    binaryfunc nb_floor_divide;
    binaryfunc nb_true_divide;
    binaryfunc nb_inplace_floor_divide;
    binaryfunc nb_inplace_true_divide;
    unaryfunc nb_index;
    binaryfunc nb_matrix_multiply;
    binaryfunc nb_inplace_matrix_multiply;
} TalNumberMethods;

typedef struct {
    lenfunc sq_length;
    binaryfunc sq_concat;
    ssizeargfunc sq_repeat;
    ssizeargfunc sq_item;
    void *was_sq_slice;
    ssizeobjargproc sq_ass_item;
    void *was_sq_ass_slice;
    objobjproc sq_contains;
    binaryfunc sq_inplace_concat;
    ssizeargfunc sq_inplace_repeat;
} TalSequenceMethods;

typedef struct {
    lenfunc mp_length;
    binaryfunc mp_subscript;
    objobjargproc mp_ass_subscript;
} TalMappingMethods;

typedef struct {
    unaryfunc am_await;
    unaryfunc am_aiter;
    unaryfunc am_anext;
    sendfunc am_send;
} TalAsyncMethods;

typedef struct {
    getbufferproc bf_getbuffer;
    releasebufferproc bf_releasebuffer;
} TalBufferProcs;

struct TalMethodDef;
struct TalMemberDef;
struct TalGetSetDef;
struct TalModuleDef;

/* The type object. Its size (416 bytes) and the offset of tp_flags are part
   of the published runtime layout. */
struct _typeobject {
    TalObject_VAR_HEAD
    const char *tp_name; /* "<module>.<Type>" */
    Tal_ssize_t tp_basicsize, tp_itemsize;
    destructor tp_dealloc;
    Tal_ssize_t tp_vectorcall_offset;
    getattrfunc tp_getattr;
    setattrfunc tp_setattr;
    TalAsyncMethods *tp_as_async;
    reprfunc tp_repr;
    TalNumberMethods *tp_as_number;
    TalSequenceMethods *tp_as_sequence;
    TalMappingMethods *tp_as_mapping;
    hashfunc tp_hash;
    ternaryfunc tp_call;
    reprfunc tp_str;
    getattrofunc tp_getattro;
    setattrofunc tp_setattro;
    TalBufferProcs *tp_as_buffer;
    unsigned long tp_flags;
    const char *tp_doc;
    traverseproc tp_traverse;
    inquiry tp_clear;
    richcmpfunc tp_richcompare;
    Tal_ssize_t tp_weaklistoffset;
    getiterfunc tp_iter;
    iternextfunc tp_iternext;
    struct TalMethodDef *tp_methods;
    struct TalMemberDef *tp_members;
    struct TalGetSetDef *tp_getset;
    TalTypeObject *tp_base;
    TalObject *tp_dict;
    descrgetfunc tp_descr_get;
    descrsetfunc tp_descr_set;
    Tal_ssize_t tp_dictoffset;
    initproc tp_init;
    allocfunc tp_alloc;
    newfunc tp_new;
    freefunc tp_free;
    inquiry tp_is_gc;
    TalObject *tp_bases;
    TalObject *tp_mro;
    TalObject *tp_cache;
    void *tp_subclasses; /* dict of weak references to subclasses, owned by the runtime */
    TalObject *tp_weaklist;
    destructor tp_del;
    unsigned int tp_version_tag;
    destructor tp_finalize;
    vectorcallfunc tp_vectorcall;
    unsigned char tp_watched;
    uint16_t tp_versions_used;
};

/* A type created from a specification: the type object followed by its own
   copies of the behaviour tables and its names. */
typedef struct _heaptypeobject {
    TalTypeObject ht_type;
    TalAsyncMethods as_async;
    TalNumberMethods as_number;
    TalMappingMethods as_mapping;
    TalSequenceMethods as_sequence;
    TalBufferProcs as_buffer;
    TalObject *ht_name;
    TalObject *ht_slots;
    TalObject *ht_qualname;
    void *ht_cached_keys;
    TalObject *ht_module;            /* module of TalType_FromModuleAndSpec, or NULL */
    char *_ht_tpname;                /* storage of tp_name */
    void *ht_token;                  /* TalType_GetBaseByToken */
    struct TalMethodDef *ht_methods; /* copied tables */
    struct TalMemberDef *ht_members;
    struct TalGetSetDef *ht_getset;
} TalHeapTypeObject;

/* Type flags. */
#define Tal_TPFLAGS_INLINE_VALUES (1UL << 2)
#define Tal_TPFLAGS_MANAGED_WEAKREF (1UL << 3)
#define Tal_TPFLAGS_MANAGED_DICT (1UL << 4)
#define Tal_TPFLAGS_PREHEADER (Tal_TPFLAGS_MANAGED_WEAKREF | Tal_TPFLAGS_MANAGED_DICT)
#define Tal_TPFLAGS_SEQUENCE (1UL << 5)
#define Tal_TPFLAGS_MAPPING (1UL << 6)
#define Tal_TPFLAGS_DISALLOW_INSTANTIATION (1UL << 7)
#define Tal_TPFLAGS_IMMUTABLETYPE (1UL << 8)
#define Tal_TPFLAGS_HEAPTYPE (1UL << 9)
#define Tal_TPFLAGS_BASETYPE (1UL << 10)
#define Tal_TPFLAGS_HAVE_VECTORCALL (1UL << 11)
#define Tal_TPFLAGS_READY (1UL << 12)
#define Tal_TPFLAGS_READYING (1UL << 13)
#define Tal_TPFLAGS_HAVE_GC (1UL << 14)
#define Tal_TPFLAGS_HAVE_STACKLESS_EXTENSION 0
#define Tal_TPFLAGS_METHOD_DESCRIPTOR (1UL << 17)
#define Tal_TPFLAGS_VALID_VERSION_TAG (1UL << 19)
#define Tal_TPFLAGS_IS_ABSTRACT (1UL << 20)
#define _Tal_TPFLAGS_MATCH_SELF (1UL << 22)
#define Tal_TPFLAGS_ITEMS_AT_END (1UL << 23)
#define Tal_TPFLAGS_LONG_SUBCLASS (1UL << 24)
#define Tal_TPFLAGS_LIST_SUBCLASS (1UL << 25)
#define Tal_TPFLAGS_TUPLE_SUBCLASS (1UL << 26)
#define Tal_TPFLAGS_BYTES_SUBCLASS (1UL << 27)
#define Tal_TPFLAGS_UNICODE_SUBCLASS (1UL << 28)
#define Tal_TPFLAGS_DICT_SUBCLASS (1UL << 29)
#define Tal_TPFLAGS_BASE_EXC_SUBCLASS (1UL << 30)
#define Tal_TPFLAGS_TYPE_SUBCLASS (1UL << 31)
#define Tal_TPFLAGS_DEFAULT 0UL
#define Tal_TPFLAGS_HAVE_FINALIZE (1UL << 0)
#define Tal_TPFLAGS_HAVE_VERSION_TAG (1UL << 18)
#define _Tal_TPFLAGS_STATIC_BUILTIN (1UL << 1)

/* Type slot numbers of type specifications. */
#define Tal_bf_getbuffer 1
#define Tal_bf_releasebuffer 2
#define Tal_mp_ass_subscript 3
#define Tal_mp_length 4
#define Tal_mp_subscript 5
#define Tal_nb_absolute 6
#define Tal_nb_add 7
#define Tal_nb_and 8
#define Tal_nb_bool 9
#define Tal_nb_divmod 10
#define Tal_nb_float 11
#define Tal_nb_floor_divide 12
#define Tal_nb_index 13
#define Tal_nb_inplace_add 14
#define Tal_nb_inplace_and 15
#define Tal_nb_inplace_floor_divide 16
#define Tal_nb_inplace_lshift 17
#define Tal_nb_inplace_multiply 18
#define Tal_nb_inplace_or 19
#define Tal_nb_inplace_power 20
#define Tal_nb_inplace_remainder 21
#define Tal_nb_inplace_rshift 22
#define Tal_nb_inplace_subtract 23
#define Tal_nb_inplace_true_divide 24
#define Tal_nb_inplace_xor 25
#define Tal_nb_int 26
#define Tal_nb_invert 27
#define Tal_nb_lshift 28
#define Tal_nb_multiply 29
#define Tal_nb_negative 30
#define Tal_nb_or 31
#define Tal_nb_positive 32
#define Tal_nb_power 33
#define Tal_nb_remainder 34
#define Tal_nb_rshift 35
#define Tal_nb_subtract 36
#define Tal_nb_true_divide 37
#define Tal_nb_xor 38
#define Tal_sq_ass_item 39
#define Tal_sq_concat 40
#define Tal_sq_contains 41
#define Tal_sq_inplace_concat 42
#define Tal_sq_inplace_repeat 43
#define Tal_sq_item 44
#define Tal_sq_length 45
#define Tal_sq_repeat 46
#define Tal_tp_alloc 47
#define Tal_tp_base 48
#define Tal_tp_bases 49
#define Tal_tp_call 50
#define Tal_tp_clear 51
#define Tal_tp_dealloc 52
#define Tal_tp_del 53
#define Tal_tp_descr_get 54
#define Tal_tp_descr_set 55
#define Tal_tp_doc 56
#define Tal_tp_getattr 57
#define Tal_tp_getattro 58
#define Tal_tp_hash 59
#define Tal_tp_init 60
#define Tal_tp_is_gc 61
#define Tal_tp_iter 62
#define Tal_tp_iternext 63
#define Tal_tp_methods 64
#define Tal_tp_new 65
#define Tal_tp_repr 66
#define Tal_tp_richcompare 67
#define Tal_tp_setattr 68
#define Tal_tp_setattro 69
#define Tal_tp_str 70
#define Tal_tp_traverse 71
#define Tal_tp_members 72
#define Tal_tp_getset 73
#define Tal_tp_free 74
#define Tal_nb_matrix_multiply 75
#define Tal_nb_inplace_matrix_multiply 76
#define Tal_am_await 77
#define Tal_am_aiter 78
#define Tal_am_anext 79
#define Tal_tp_finalize 80
#define Tal_am_send 81
#define Tal_tp_vectorcall 82
#define Tal_tp_token 83
#define _Tal_TYPE_SLOT_MAX 83

/* Value of the token slot meaning "this specification is the token". */
#define Tal_TP_USE_SPEC NULL

typedef struct {
    int slot;    /* one of the Tal_* slot numbers above */
    void *pfunc; /* function or table; NULL ends nothing, slot 0 ends the list */
} TalType_Slot;

typedef struct {
    const char *name; /* "<module>.<Type>" */
    int basicsize;    /* negative: bytes of own data after the base's layout */
    int itemsize;
    unsigned int flags;
    TalType_Slot *slots; /* ended by {0, NULL} */
} TalType_Spec;

/* Rich comparison operators. */
#define Tal_LT 0
#define Tal_LE 1
#define Tal_EQ 2
#define Tal_NE 3
#define Tal_GT 4
#define Tal_GE 5

/* ---- Static objects of the runtime ------------------------------------ */

TAL_API extern TalTypeObject TalType_Type;
TAL_API extern TalTypeObject TalBaseObject_Type;
TAL_API extern TalTypeObject TalSuper_Type;
TAL_API extern TalTypeObject _TalNone_Type;
TAL_API extern TalTypeObject _TalNotImplemented_Type;
TAL_API extern TalTypeObject TalEllipsis_Type;

TAL_API extern TalObject _Tal_NoneStruct;
TAL_API extern TalObject _Tal_NotImplementedStruct;
TAL_API extern TalObject _Tal_EllipsisObject;
#if TAL_STABLE_LEVEL >= 3
TAL_API TalObject *Tal_GetConstantBorrowed(unsigned int constant_id);
#define Tal_None Tal_GetConstantBorrowed(0) /* no data address from stable level 3 on */
#else
#define Tal_None (&_Tal_NoneStruct)
#endif
#define Tal_NotImplemented (&_Tal_NotImplementedStruct)
#define Tal_Ellipsis (&_Tal_EllipsisObject)
#define Tal_RETURN_NONE return Tal_None
#define Tal_RETURN_NOTIMPLEMENTED return Tal_NotImplemented
static inline int Tal_IsNone(const void *x) { return x == Tal_None; }

/* Constants by number, for code that cannot take the address of data. */
#define Tal_CONSTANT_NONE 0
#define Tal_CONSTANT_FALSE 1
#define Tal_CONSTANT_TRUE 2
#define Tal_CONSTANT_ELLIPSIS 3
#define Tal_CONSTANT_NOT_IMPLEMENTED 4
#define Tal_CONSTANT_ZERO 5
#define Tal_CONSTANT_ONE 6
#define Tal_CONSTANT_EMPTY_STR 7
#define Tal_CONSTANT_EMPTY_BYTES 8
#define Tal_CONSTANT_EMPTY_TUPLE 9
TAL_API TalObject *Tal_GetConstant(unsigned int constant_id);
TAL_API TalObject *Tal_GetConstantBorrowed(unsigned int constant_id);

/* ---- Types ----------------------------------------------------------- */

static inline int TalType_HasFeature(const TalTypeObject *type, unsigned long feature) {
    return (type->tp_flags & feature) != 0;
}
#define TalType_FastSubclass(type, flag) TalType_HasFeature((type), (flag))
static inline int TalType_Check(const void *op) {
    return TalType_FastSubclass(Tal_TYPE(op), Tal_TPFLAGS_TYPE_SUBCLASS);
}
static inline int TalType_CheckExact(const void *op) { return Tal_IS_TYPE(op, &TalType_Type); }

TAL_API int TalType_Ready(TalTypeObject *type);
TAL_API int TalType_IsSubtype(TalTypeObject *a, TalTypeObject *b);
static inline int TalObject_TypeCheck(const void *op, TalTypeObject *type) {
    return Tal_IS_TYPE(op, type) || TalType_IsSubtype(Tal_TYPE(op), type);
}
#define TalObject_TypeCheck(op, type) TalObject_TypeCheck(_TalObject_CAST(op), (type))

TAL_API TalObject *TalType_FromSpec(TalType_Spec *spec);
TAL_API TalObject *TalType_FromSpecWithBases(TalType_Spec *spec, TalObject *bases);
TAL_API TalObject *TalType_FromModuleAndSpec(TalObject *module, TalType_Spec *spec, TalObject *bases);
TAL_API TalObject *TalType_FromMetaclass(TalTypeObject *metaclass, TalObject *module, TalType_Spec *spec,
                                         TalObject *bases);
TAL_API void *TalType_GetSlot(TalTypeObject *type, int slot);
TAL_API TalObject *TalType_GetModule(TalTypeObject *type);
TAL_API void *TalType_GetModuleState(TalTypeObject *type);
TAL_API TalObject *TalType_GetModuleByDef(TalTypeObject *type, struct TalModuleDef *def);
TAL_API int TalType_GetBaseByToken(TalTypeObject *type, void *token, TalTypeObject **result);
TAL_API unsigned long TalType_GetFlags(TalTypeObject *type);
TAL_API TalObject *TalType_GetName(TalTypeObject *type);
TAL_API TalObject *TalType_GetQualName(TalTypeObject *type);
TAL_API TalObject *TalType_GetFullyQualifiedName(TalTypeObject *type);
TAL_API TalObject *TalType_GetModuleName(TalTypeObject *type);
TAL_API TalObject *TalType_GetDict(TalTypeObject *type);
TAL_API void TalType_Modified(TalTypeObject *type);

/* Type watchers: up to 8 callbacks, told when a watched type is modified.
   Watching gives the type a version tag; one report per tag. */
typedef int (*TalType_WatchCallback)(TalTypeObject *type);
TAL_API int TalType_AddWatcher(TalType_WatchCallback callback);
TAL_API int TalType_ClearWatcher(int watcher_id);
TAL_API int TalType_Watch(int watcher_id, TalObject *type);
TAL_API int TalType_Unwatch(int watcher_id, TalObject *type);
TAL_API TalObject *TalType_GenericAlloc(TalTypeObject *type, Tal_ssize_t nitems);
TAL_API TalObject *TalType_GenericNew(TalTypeObject *type, TalObject *args, TalObject *kwds);
/* origin[args] for native classes (their __class_getitem__). */
TAL_API TalObject *Tal_GenericAlias(TalObject *origin, TalObject *args);
TAL_API int TalType_ClearCache(void);
TAL_API Tal_ssize_t TalType_GetTypeDataSize(TalTypeObject *type);
TAL_API void *TalObject_GetTypeData(TalObject *obj, TalTypeObject *type);
TAL_API void *TalObject_GetItemData(TalObject *obj);
TAL_API int TalUnstable_Type_AssignVersionTag(TalTypeObject *type);
TAL_API const char *_TalType_Name(TalTypeObject *type);
TAL_API TalObject *_TalType_Lookup(TalTypeObject *type, TalObject *name);    /* borrowed */
TAL_API TalObject *_TalType_LookupRef(TalTypeObject *type, TalObject *name); /* new ref */
TAL_API void _TalType_SetVersion(TalTypeObject *type, unsigned int version);
TAL_API TalObject *_TalType_GetSlotWrapperNames(void);
TAL_API TalObject *_TalStaticType_GetBuiltins(void);
TAL_API TalObject *TalType_GetModuleByToken(TalTypeObject *type, const void *token);

/* ---- Generic object interface --------------------------------------- */

TAL_API TalObject *TalObject_Repr(TalObject *o);
TAL_API TalObject *TalObject_Str(TalObject *o);
TAL_API TalObject *TalObject_ASCII(TalObject *o);
TAL_API TalObject *TalObject_Bytes(TalObject *o);
TAL_API TalObject *TalObject_RichCompare(TalObject *a, TalObject *b, int op);
TAL_API int TalObject_RichCompareBool(TalObject *a, TalObject *b, int op);
TAL_API TalObject *TalObject_GetAttr(TalObject *o, TalObject *name);
TAL_API TalObject *TalObject_GetAttrString(TalObject *o, const char *name);
TAL_API int TalObject_GetOptionalAttr(TalObject *o, TalObject *name, TalObject **result);
TAL_API int TalObject_GetOptionalAttrString(TalObject *o, const char *name, TalObject **result);
TAL_API int TalObject_SetAttr(TalObject *o, TalObject *name, TalObject *value);
TAL_API int TalObject_SetAttrString(TalObject *o, const char *name, TalObject *value);
TAL_API int TalObject_DelAttr(TalObject *o, TalObject *name);
TAL_API int TalObject_DelAttrString(TalObject *o, const char *name);
TAL_API int TalObject_HasAttr(TalObject *o, TalObject *name);
TAL_API int TalObject_HasAttrString(TalObject *o, const char *name);
TAL_API int TalObject_HasAttrWithError(TalObject *o, TalObject *name);
TAL_API int TalObject_HasAttrStringWithError(TalObject *o, const char *name);
TAL_API TalObject *TalObject_GenericGetAttr(TalObject *o, TalObject *name);
TAL_API int TalObject_GenericSetAttr(TalObject *o, TalObject *name, TalObject *value);
TAL_API TalObject *TalObject_GenericGetDict(TalObject *o, void *context);
TAL_API int TalObject_GenericSetDict(TalObject *o, TalObject *value, void *context);
TAL_API TalObject **_TalObject_GetDictPtr(TalObject *o);
TAL_API TalObject *TalObject_SelfIter(TalObject *o);
TAL_API Tal_hash_t TalObject_Hash(TalObject *o);
TAL_API Tal_hash_t TalObject_HashNotImplemented(TalObject *o);
TAL_API Tal_hash_t TalObject_GenericHash(TalObject *o);
TAL_API int TalObject_IsTrue(TalObject *o);
TAL_API int TalObject_Not(TalObject *o);
TAL_API int TalCallable_Check(TalObject *o);
TAL_API TalObject *TalObject_Dir(TalObject *o);
TAL_API TalObject *TalObject_Type(TalObject *o);
TAL_API void TalObject_ClearWeakRefs(TalObject *o);
TAL_API int TalObject_VisitManagedDict(TalObject *o, visitproc visit, void *arg);
TAL_API void TalObject_ClearManagedDict(TalObject *o);
/* Flag of TalObject_Print: write str() instead of repr(). */
#define Tal_PRINT_RAW 1
TAL_API int TalObject_Print(TalObject *o, void *fp, int flags);
TAL_API TalObject *TalObject_Init(TalObject *o, TalTypeObject *type);
TAL_API TalVarObject *TalObject_InitVar(TalVarObject *o, TalTypeObject *type, Tal_ssize_t size);
TAL_API TalObject *_TalObject_New(TalTypeObject *type);
TAL_API TalVarObject *_TalObject_NewVar(TalTypeObject *type, Tal_ssize_t size);
#define TalObject_New(type, typeobj) ((type *)_TalObject_New(typeobj))
#define TalObject_NewVar(type, typeobj, n) ((type *)_TalObject_NewVar((typeobj), (n)))
TAL_API void TalObject_CallFinalizer(TalObject *o);
TAL_API int TalObject_CallFinalizerFromDealloc(TalObject *o);
TAL_API void _Tal_NewReference(TalObject *o);
TAL_API void _Tal_ResurrectReference(TalObject *o);
TAL_API int _TalObject_IsFreed(TalObject *o);
TAL_API int Tal_ReprEnter(TalObject *o);
TAL_API void Tal_ReprLeave(TalObject *o);
TAL_API TalObject *_TalObject_LookupSpecial(TalObject *o, TalObject *name);
TAL_API TalObject *_TalObject_MaybeCallSpecialNoArgs(TalObject *o, TalObject *name);

/* Size of the variable part of an object of this type with n items. */
static inline size_t _TalObject_VAR_SIZE(TalTypeObject *type, Tal_ssize_t n) {
    size_t size = (size_t)type->tp_basicsize + (size_t)n * (size_t)type->tp_itemsize;
    return (size + 7) & ~(size_t)7;
}

/* ---- Reference tracer ----------------------------------------------- */

typedef enum { TalRefTracer_CREATE = 0, TalRefTracer_DESTROY = 1 } TalRefTracerEvent;
typedef int (*TalRefTracer)(TalObject *, TalRefTracerEvent event, void *data);
TAL_API int TalRefTracer_SetTracer(TalRefTracer tracer, void *data);
TAL_API TalRefTracer TalRefTracer_GetTracer(void **data);

/* Trashcan: bounds the native recursion of deallocating deep structures.
   A parked object is released again through its type's dealloc, so
   Tal_TRASHCAN_BEGIN parks only when dealloc is that very function: a base
   dealloc called by a subclass's own dealloc runs on without parking (the
   subclass's part must not run twice). _TalTrash_BeginIf(op, 0) never parks. */
TAL_API int _TalTrash_Begin(TalObject *op);
TAL_API int _TalTrash_BeginIf(TalObject *op, int may_park);
TAL_API void _TalTrash_End(void);
#define Tal_TRASHCAN_BEGIN(op, dealloc) \
    do { \
        if (_TalTrash_BeginIf(_TalObject_CAST(op), (void *)Tal_TYPE(op)->tp_dealloc == (void *)(dealloc))) break;
#define Tal_TRASHCAN_END \
    _TalTrash_End(); \
    } \
    while (0) \
        ;

TAL_EXTERN_C_END

#endif
