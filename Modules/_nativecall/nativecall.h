/* _nativecall: declarations shared by the units of the C data module.

   The units: module.cpp (definition, state, exec, the module functions
   and the errno cell), cfield.cpp (the field-code table of getters and
   setters, the CField descriptor and the structure layout step),
   stginfo.cpp (the type information record and the metaclasses),
   cdata.cpp (the _CData base, kept objects, pickling, buffer export and
   the simple types), sequence.cpp (pointers, arrays, the array type cache
   and cast) and carg.cpp (the converted call argument). All of them link
   into one shared object built by Modules/cmake/_nativecall.cmake; only
   TalInit__nativecall is exported. */
#ifndef TALVO_NATIVECALL_H
#define TALVO_NATIVECALL_H

#include "Tal.h"

#include <ffi.h>

#include <cstdint>

namespace nativecall {

/* ---- field codes ---------------------------------------------------- */

/* Size argument of getters and setters: a byte length below 0x10000, a
   bit field (bits << 16 | offset) from there up. */
using SetFunc = TalObject *(*)(void *ptr, TalObject *value, Tal_ssize_t size);
using GetFunc = TalObject *(*)(void *ptr, Tal_ssize_t size);

struct FieldDesc {
    char code;
    ffi_type *pffi_type;
    SetFunc setfunc;
    GetFunc getfunc;
    SetFunc setfunc_swapped;
    GetFunc getfunc_swapped;
};

void build_field_table();
const FieldDesc *find_field_desc(const char *code);
const char *supported_type_codes();

constexpr bool is_bitfield_size(Tal_ssize_t size) { return size >= 0x10000; }

/* ---- type information record ------------------------------------------ */

constexpr int FUNCFLAG_CDECL = 0x1;
constexpr int FUNCFLAG_TALVOAPI = 0x4;
constexpr int FUNCFLAG_USE_ERRNO = 0x8;
constexpr int FUNCFLAG_USE_LASTERROR = 0x10;
constexpr int TYPEFLAG_ISPOINTER = 0x100;
constexpr int TYPEFLAG_HASPOINTER = 0x200;

struct ModuleState;
struct CDataObject;
using ParamFunc = TalObject *(*)(ModuleState *state, CDataObject *self);

struct StgInfo {
    int initialized;
    Tal_ssize_t size;
    Tal_ssize_t align;
    Tal_ssize_t length;
    ffi_type ffi_type_record;
    TalObject *type_attr;
    SetFunc setfunc;
    GetFunc getfunc;
    ParamFunc to_param;
    TalObject *argtypes;
    TalObject *converters;
    TalObject *restype;
    TalObject *checker;
    TalObject *pointer_type;
    TalObject *module;
    int flags;
    uint8_t fields_final;
    char *format;
    int ndim;
    Tal_ssize_t *shape;
};

/* ---- module state ------------------------------------------------------ */

struct ModuleState {
    TalTypeObject *dict_remover_type;
    TalTypeObject *carg_type;
    TalTypeObject *cfield_type;
    TalTypeObject *thunk_type;
    TalTypeObject *struct_param_type;
    TalTypeObject *ctype_type;
    TalTypeObject *struct_meta;
    TalTypeObject *union_meta;
    TalTypeObject *pointer_meta;
    TalTypeObject *array_meta;
    TalTypeObject *simple_meta;
    TalTypeObject *funcptr_meta;
    TalTypeObject *cdata_type;
    TalTypeObject *structure_type;
    TalTypeObject *union_type;
    TalTypeObject *array_type;
    TalTypeObject *simple_type;
    TalTypeObject *pointer_type;
    TalTypeObject *funcptr_type;
    TalObject *unpickle;
    TalObject *array_cache;
    TalObject *error_object_key;
    TalObject *argument_error;
    TalObject *swapped_suffix; /* "_be": name suffix of the byte-swapped twins */
};

extern TalModuleDef nativecall_module;
extern TalType_Spec ctype_type_spec;

ModuleState *state_from_module(TalObject *module);
/* State of the module that defined the metaclass of `type` (or `type`
   itself when it is one of the module's metaclasses); null with an
   exception when there is none. */
ModuleState *state_from_type(TalTypeObject *type);
ModuleState *state_from_defining(TalTypeObject *cls);

/* The record of `type` (or of an instance's type), null when `type` is no C
   type or its record is not initialized. Never raises. */
StgInfo *find_stginfo(ModuleState *state, TalObject *type);
StgInfo *find_stginfo_of(ModuleState *state, TalObject *instance);
/* The record without initialized check (collector hooks, dealloc). */
int stginfo_from_any(TalTypeObject *type, StgInfo **result);
StgInfo *init_stginfo(ModuleState *state, TalObject *type);
int clone_stginfo(StgInfo *dst, StgInfo *src);
void release_stginfo(StgInfo *info);
int set_pointer_target(ModuleState *state, TalObject *cls, StgInfo *info, TalObject *target);

int create_metaclasses(TalObject *module, ModuleState *state);

/* ---- C data instances ---------------------------------------------------- */

struct CDataObject {
    TalObject_HEAD
    char *b_ptr;
    int b_needsfree;
    CDataObject *b_base;
    Tal_ssize_t b_size;
    Tal_ssize_t b_length;
    Tal_ssize_t b_index;
    TalObject *b_objects;
    alignas(16) char b_value[16];
};

inline bool is_cdata(ModuleState *state, TalObject *obj) { return TalObject_TypeCheck(obj, state->cdata_type); }
inline bool is_type_of(TalObject *obj, TalTypeObject *meta) {
    return TalType_Check(obj) && TalObject_TypeCheck(obj, meta);
}

int create_cdata_types(TalObject *module, ModuleState *state);
int create_struct_and_simple_types(TalObject *module, ModuleState *state);
int create_simple_base(TalObject *module, ModuleState *state);
TalTypeObject *make_cdata_subtype(TalObject *module, TalTypeObject *meta, TalType_Spec *spec, TalTypeObject *base);
TalObject *generic_new(TalTypeObject *type, TalObject *args, TalObject *kwds);
TalObject *cdata_from_base(ModuleState *state, TalObject *type, TalObject *base, Tal_ssize_t index, char *address);
TalObject *cdata_at_address(ModuleState *state, TalObject *type, void *address);
TalObject *cdata_get(ModuleState *state, TalObject *type, GetFunc getter, TalObject *source, Tal_ssize_t index,
                     Tal_ssize_t size, char *address);
int cdata_set(ModuleState *state, TalObject *dst, TalObject *type, SetFunc setter, TalObject *value,
              Tal_ssize_t index, Tal_ssize_t size, char *address);
int keep_ref(CDataObject *target, Tal_ssize_t index, TalObject *keep);
TalObject *kept_objects(CDataObject *target);
bool is_simple_subclass(ModuleState *state, TalObject *type);
int cdata_getbuffer(TalObject *self, Tal_buffer *view, int flags);
int cdata_clear(TalObject *self);
void cdata_dealloc(TalObject *self);
int cdata_traverse(TalObject *self, visitproc visit, void *arg);
int add_char_array_getsets(TalObject *cls, bool wide);

/* Class methods shared by the metaclasses (from_address and friends). */
extern TalMethodDef shared_class_methods[];
extern TalMethodDef pointer_class_methods[];
extern TalMethodDef simple_class_methods[];

/* ---- pointers, arrays, cast ----------------------------------------------- */

int create_sequence_types(TalObject *module, ModuleState *state);
TalObject *array_type_for(ModuleState *state, TalObject *itemtype, Tal_ssize_t length);
TalObject *ctype_repeat(TalObject *type, Tal_ssize_t length);
TalObject *cast_routine(void *ptr, TalObject *src, TalObject *ctype);
TalObject *pointer_set_type(TalObject *self, TalTypeObject *cls, TalObject *const *args, Tal_ssize_t nargs,
                            TalObject *kwnames);

/* ---- structures and fields ------------------------------------------------ */

struct CFieldObject {
    TalObject_HEAD
    Tal_ssize_t byte_offset;
    Tal_ssize_t byte_size;
    Tal_ssize_t index;
    TalObject *proto;
    GetFunc getfunc;
    SetFunc setfunc;
    bool anonymous;
    uint8_t bit_size;
    uint8_t bit_offset;
    TalObject *name;
};

int create_cfield_type(TalObject *module, ModuleState *state);
int struct_setattro(TalObject *self, TalObject *key, TalObject *value);
int union_setattro(TalObject *self, TalObject *key, TalObject *value);
int struct_instance_init(TalObject *self, TalObject *args, TalObject *kwds);

/* ---- call arguments --------------------------------------------------------- */

struct CArgObject {
    TalObject_HEAD
    ffi_type *pffi_type;
    char tag;
    union {
        char c;
        char b;
        short h;
        int i;
        long l;
        long long q;
        long double g;
        double d;
        float f;
        void *p;
    } value;
    TalObject *obj;
    Tal_ssize_t size;
};

int create_carg_type(TalObject *module, ModuleState *state);
CArgObject *new_carg(ModuleState *state);

/* Memory block of a structure larger than 8 bytes passed by value: a private
   copy, with the instance it was copied from kept alive. */
struct StructParamObject {
    TalObject_HEAD
    void *memory;
    TalObject *keep;
};

/* ---- parameter conversion and the call core (callproc.cpp) ------------------- */

constexpr Tal_ssize_t NATIVECALL_MAX_ARGCOUNT = 1024;

TalObject *simple_to_param(ModuleState *state, CDataObject *self);
TalObject *pointer_to_param(ModuleState *state, CDataObject *self);
TalObject *array_to_param(ModuleState *state, CDataObject *self);
TalObject *struct_to_param(ModuleState *state, CDataObject *self);
TalObject *funcptr_to_param(ModuleState *state, CDataObject *self);

TalObject *generic_from_param(TalObject *type, TalObject *value);
TalObject *pointer_from_param(TalObject *type, TalObject *value);
TalObject *simple_from_param(TalObject *type, TalObject *value);
/* Installs the from_param variant of c_void_p, c_char_p or c_wchar_p (code
   P, z or Z) on a direct subclass of _SimpleCData. */
int install_pointer_from_param(TalObject *cls, char code);

TalObject *call_foreign(ModuleState *state, void *address, TalObject *args, int flags, TalObject *converters,
                        TalObject *restype, TalObject *checker);
/* Function pointer classes (funcptr.cpp): the metaclass init and the instance slots. */
int funcptr_meta_init(TalObject *self, TalObject *args, TalObject *kwds);
extern TalType_Slot funcptr_instance_slots[];

extern const Tal_ssize_t funcptr_basicsize;
/* Callbacks (callback.cpp): a thunk for `callable` with the class signature;
   *code_address receives the closure address native code calls. */
int create_thunk_type(TalObject *module, ModuleState *state);
TalObject *alloc_callback(ModuleState *state, TalObject *callable, TalObject *argtypes, TalObject *restype,
                          int flags, void **code_address);

TalObject *call_function(TalObject *module, TalObject *args);
TalObject *call_cdeclfunction(TalObject *module, TalObject *args);

/* ---- helpers ----------------------------------------------------------------- */

/* Replaces the pending exception by one of `exc_class` whose text is the
   formatted prefix, the old class name, ": " and the old text. */
void extend_error(TalObject *exc_class, const char *fmt, ...);
TalObject *get_error_object(ModuleState *state, int **space);

}  // namespace nativecall

#endif
