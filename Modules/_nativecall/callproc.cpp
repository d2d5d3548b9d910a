/* _nativecall: parameter conversion and the foreign call core.

   from_param class methods check or convert one Talvo object for a declared
   parameter type; to_param turns a C data instance into a CArgObject. The
   call core converts every argument into a slot on the native stack,
   prepares a libffi call interface, calls with the runtime lock released
   (unless the function uses the runtime's own interface), exchanges errno
   with the thread's cell on request and converts the result. */
#include "nativecall.h"

#include <alloca.h>
#include <cerrno>
#include <cstring>
#include <utility>

namespace nativecall {

namespace {

// Carries a foreign call from Talvo arguments to a Talvo result. The from_param functions check a
// value against a declared type and return it unchanged or wrapped in a CArgObject, while the
// to_param functions wrap C data instances. Inside call_foreign, convert_param reduces either
// form, or a plain None, int, bytes or str, to an ArgSlot that libffi can read. Slots and
// CArgObjects hold references to the objects their pointers lead into, and these last until the
// result is converted. Failures return null or -1.
const char *type_name(TalObject *obj) { return Tal_TYPE(obj)->tp_name; }

// The argument is itself a class, so the module state is reached through its metaclass.
ModuleState *state_of_class(TalObject *type) { return state_from_type(Tal_TYPE(type)); }

// Takes its own reference to keep, so the memory behind address lives as long as the CArgObject
// does.
CArgObject *pointer_carg(ModuleState *state, void *address, TalObject *keep) {
    CArgObject *arg = new_carg(state);
    if (arg == nullptr) return nullptr;
    arg->tag = 'P';
    arg->pffi_type = &ffi_type_pointer;
    arg->value.p = address;
    arg->obj = Tal_NewRef(keep);
    return arg;
}

/* A CArgObject whose value a field setter fills; null when the setter fails. */
TalObject *setter_carg(ModuleState *state, char tag, const char *code, TalObject *value, Tal_ssize_t size) {
    CArgObject *arg = new_carg(state);
    if (arg == nullptr) return nullptr;
    const FieldDesc *fd = find_field_desc(code);
    arg->tag = tag;
    arg->pffi_type = tag == 'z' || tag == 'Z' || tag == 'P' ? &ffi_type_pointer : fd->pffi_type;
    // The setter returns the object that must stay alive for the written value, and storing it in
    // obj ties a pointer to the lifetime of its buffer.
    arg->obj = fd->setfunc(&arg->value, value, size);
    if (arg->obj == nullptr) {
        Tal_DECREF(arg);
        return nullptr;
    }
    return reinterpret_cast<TalObject *>(arg);
}

using FromParam = TalObject *(*)(TalObject *type, TalObject *value);

/* Converts `value`'s _as_parameter_ with the same variant. *absent is set
   when there is no such attribute (nothing raised then). */
TalObject *from_as_parameter(FromParam variant, TalObject *type, TalObject *value, bool *absent) {
    *absent = false;
    TalObject *as_param;
    // A lookup that raises leaves *absent false, so callers pass that exception on and do not
    // replace it with their own TypeError.
    if (TalObject_GetOptionalAttrString(value, "_as_parameter_", &as_param) < 0) return nullptr;
    if (as_param == nullptr) {
        *absent = true;
        return nullptr;
    }
    // An object whose _as_parameter_ is itself would recurse without end; this turns the loop into
    // an exception.
    if (Tal_EnterRecursiveCall(" while processing _as_parameter_")) {
        Tal_DECREF(as_param);
        return nullptr;
    }
    TalObject *result = variant(type, as_param);
    Tal_LeaveRecursiveCall();
    Tal_DECREF(as_param);
    return result;
}

// Matches the exact type only, while the array and pointer test below also admits subclasses.
bool is_carg(ModuleState *state, TalObject *obj) { return Tal_IS_TYPE(obj, state->carg_type); }

bool is_array_or_pointer(ModuleState *state, TalObject *obj) {
    return TalObject_TypeCheck(obj, state->array_type) || TalObject_TypeCheck(obj, state->pointer_type);
}

/* Whether the target type of an array or pointer instance has the setter of `code`. */
bool target_has_setter(ModuleState *state, TalObject *obj, const char *code) {
    // For an array or pointer type, type_attr is the element type. Comparing setters instead of
    // names means any element type sharing the setter of `code` qualifies.
    StgInfo *info = find_stginfo_of(state, obj);
    if (info == nullptr || info->type_attr == nullptr) return false;
    StgInfo *target = find_stginfo(state, info->type_attr);
    return target != nullptr && target->setfunc == find_field_desc(code)->setfunc;
}

/* The c_char_p and c_wchar_p variants differ only in their codes. */
struct TextPointerKind {
    const char *self_code; /* z or Z */
    const char *char_code; /* c or u */
    const char *class_name;
    // Tests for the plain Talvo type that is converted directly: bytes for z, str for Z.
    bool (*accepts)(TalObject *);
};

bool is_bytes(TalObject *obj) { return TalBytes_Check(obj); }
bool is_str(TalObject *obj) { return TalUnicode_Check(obj); }

const TextPointerKind char_pointer_kind = {"z", "c", "c_char_p", is_bytes};
const TextPointerKind wchar_pointer_kind = {"Z", "u", "c_wchar_p", is_str};

// The order runs from cheap checks to those that may run Talvo code. None is returned as it is and
// becomes a null pointer in convert_param; a matching text object is wrapped; an instance, a
// character array or pointer, or a CArgObject around a character passes unchanged. What remains
// gets one more chance through _as_parameter_.
TalObject *text_pointer_from_param(const TextPointerKind &kind, FromParam self_variant, TalObject *type,
                                   TalObject *value) {
    if (value == Tal_None) return Tal_NewRef(Tal_None);
    ModuleState *state = state_of_class(type);
    if (state == nullptr) return nullptr;
    if (kind.accepts(value)) return setter_carg(state, kind.self_code[0], kind.self_code, value, 0);
    int rc = TalObject_IsInstance(value, type);
    if (rc < 0) return nullptr;
    if (rc) return Tal_NewRef(value);
    if (is_array_or_pointer(state, value) && target_has_setter(state, value, kind.char_code))
        return Tal_NewRef(value);
    if (is_carg(state, value)) {
        // obj may be null, and the CArgObject qualifies only when the object it refers to has the
        // setter of the character code.
        TalObject *o = reinterpret_cast<CArgObject *>(value)->obj;
        StgInfo *info = o != nullptr ? find_stginfo_of(state, o) : nullptr;
        if (info != nullptr && info->setfunc == find_field_desc(kind.char_code)->setfunc) return Tal_NewRef(value);
    }
    bool absent;
    TalObject *result = from_as_parameter(self_variant, type, value, &absent);
    // Absence raises nothing by itself, so the TypeError has to be set here before the null result
    // is returned.
    if (absent) {
        TalErr_Format(TalExc_TypeError, "'%.200s' object cannot be interpreted as nativecall.%s", type_name(value),
                      kind.class_name);
    }
    return result;
}

// Passes itself as the variant, so that an _as_parameter_ value is judged by the same rules as the
// original.
TalObject *char_pointer_from_param(TalObject *type, TalObject *value) {
    return text_pointer_from_param(char_pointer_kind, char_pointer_from_param, type, value);
}

TalObject *wchar_pointer_from_param(TalObject *type, TalObject *value) {
    return text_pointer_from_param(wchar_pointer_kind, wchar_pointer_from_param, type, value);
}

// Accepts more than the text variants do: an int is taken as an address, bytes and str as pointers
// to their text, and arrays or pointers with any target type.
TalObject *void_pointer_from_param(TalObject *type, TalObject *value) {
    if (value == Tal_None) return Tal_NewRef(Tal_None);
    ModuleState *state = state_of_class(type);
    if (state == nullptr) return nullptr;
    if (TalLong_Check(value)) return setter_carg(state, 'P', "P", value, sizeof(void *));
    if (TalBytes_Check(value)) return setter_carg(state, 'z', "z", value, 0);
    if (TalUnicode_Check(value)) return setter_carg(state, 'Z', "Z", value, 0);
    int rc = TalObject_IsInstance(value, type);
    if (rc < 0) return nullptr;
    if (rc || is_array_or_pointer(state, value)) return Tal_NewRef(value);
    if (is_carg(state, value) && reinterpret_cast<CArgObject *>(value)->tag == 'P') return Tal_NewRef(value);
    if (TalObject_TypeCheck(value, state->funcptr_type)) {
        // The instance's storage holds the function's address. Passing b_ptr itself would give the
        // callee the location of that storage instead.
        void *address = *reinterpret_cast<void **>(reinterpret_cast<CDataObject *>(value)->b_ptr);
        return reinterpret_cast<TalObject *>(pointer_carg(state, address, value));
    }
    if (is_cdata(state, value)) {
        StgInfo *info = find_stginfo_of(state, value);
        // type_attr is a string code for simple types and a class for arrays and pointers, so its
        // kind must be checked before it is read as text.
        if (info != nullptr && info->type_attr != nullptr && TalUnicode_Check(info->type_attr)) {
            const char *code = TalUnicode_AsUTF8(info->type_attr);
            if (code != nullptr && (code[0] == 'z' || code[0] == 'Z')) {
                void *address = *reinterpret_cast<void **>(reinterpret_cast<CDataObject *>(value)->b_ptr);
                CArgObject *arg = pointer_carg(state, address, value);
                // pointer_carg sets P; only the tag changes here, and the value still travels as a
                // pointer.
                if (arg != nullptr) arg->tag = 'Z';
                return reinterpret_cast<TalObject *>(arg);
            }
        }
    }
    bool absent;
    TalObject *result = from_as_parameter(void_pointer_from_param, type, value, &absent);
    if (absent) {
        TalErr_Format(TalExc_TypeError, "'%.200s' object cannot be interpreted as nativecall.c_void_p",
                      type_name(value));
    }
    return result;
}

TalMethodDef char_pointer_def = {"from_param", reinterpret_cast<TalCFunction>(char_pointer_from_param), METH_O,
                                 nullptr};
TalMethodDef wchar_pointer_def = {"from_param", reinterpret_cast<TalCFunction>(wchar_pointer_from_param), METH_O,
                                  nullptr};
TalMethodDef void_pointer_def = {"from_param", reinterpret_cast<TalCFunction>(void_pointer_from_param), METH_O,
                                 nullptr};

}  // namespace

/* ---- from_param -------------------------------------------------------------------- */

TalObject *generic_from_param(TalObject *type, TalObject *value) {
    // Tries an instance of the type first, then a CArgObject around the type's target, then
    // _as_parameter_.
    ModuleState *state = state_of_class(type);
    if (state == nullptr) return nullptr;
    int rc = TalObject_IsInstance(value, type);
    if (rc < 0) return nullptr;
    if (rc) return Tal_NewRef(value);
    if (is_carg(state, value)) {
        TalObject *o = reinterpret_cast<CArgObject *>(value)->obj;
        StgInfo *info = find_stginfo(state, type);
        /* without a target type there is nothing to compare the referenced object with */
        if (info != nullptr && o != nullptr && info->type_attr != nullptr) {
            rc = TalObject_IsInstance(o, info->type_attr);
            if (rc < 0) return nullptr;
            if (rc) return Tal_NewRef(value);
        }
        TalErr_Format(TalExc_TypeError, "expected %s instance instead of pointer to %s",
                      reinterpret_cast<TalTypeObject *>(type)->tp_name, o != nullptr ? type_name(o) : "???");
        return nullptr;
    }
    bool absent;
    TalObject *result = from_as_parameter(generic_from_param, type, value, &absent);
    if (absent) {
        TalErr_Format(TalExc_TypeError, "expected %s instance instead of %s",
                      reinterpret_cast<TalTypeObject *>(type)->tp_name, type_name(value));
    }
    return result;
}

TalObject *pointer_from_param(TalObject *type, TalObject *value) {
    if (value == Tal_None) return Tal_NewRef(Tal_None);
    ModuleState *state = state_of_class(type);
    if (state == nullptr) return nullptr;
    StgInfo *info = find_stginfo(state, type);
    if (info == nullptr) {
        TalErr_SetString(TalExc_TypeError, "abstract class");
        return nullptr;
    }
    if (info->type_attr != nullptr) {
        // An instance of the target type is accepted in place of a pointer: its own storage
        // address is passed, so the callee can write into it.
        int rc = TalObject_IsInstance(value, info->type_attr);
        if (rc < 0) return nullptr;
        if (rc) {
            // isinstance can be answered by Talvo code, so a match does not prove that the object
            // has a b_ptr.
            if (!is_cdata(state, value)) {
                TalErr_SetString(TalExc_TypeError, "expected CData instance");
                return nullptr;
            }
            return reinterpret_cast<TalObject *>(
                pointer_carg(state, reinterpret_cast<CDataObject *>(value)->b_ptr, value));
        }
        if (is_array_or_pointer(state, value)) {
            StgInfo *vinfo = find_stginfo_of(state, value);
            // An array or pointer of simple elements has a class here too; the type check excludes
            // anything issubclass could not take.
            if (vinfo != nullptr && vinfo->type_attr != nullptr && TalType_Check(vinfo->type_attr)) {
                // A pointer to T thus also accepts an array of T, or a pointer to a subclass of T,
                // without a cast.
                rc = TalObject_IsSubclass(vinfo->type_attr, info->type_attr);
                if (rc < 0) return nullptr;
                if (rc) return Tal_NewRef(value);
            }
        }
    }
    // Instances of the pointer type itself and CArgObjects are left to the generic rules.
    return generic_from_param(type, value);
}

// An instance passes unchanged, and any other value is offered to the type's setter. For code i
// and the value 5 that yields a CArgObject tagged i holding 5. Only when the setter refuses is
// _as_parameter_ tried, again under these rules.
TalObject *simple_from_param(TalObject *type, TalObject *value) {
    int rc = TalObject_IsInstance(value, type);
    if (rc < 0) return nullptr;
    if (rc) return Tal_NewRef(value);
    ModuleState *state = state_of_class(type);
    if (state == nullptr) return nullptr;
    StgInfo *info = find_stginfo(state, type);
    if (info == nullptr || info->type_attr == nullptr) {
        TalErr_SetString(TalExc_TypeError, "abstract class");
        return nullptr;
    }
    const char *code = TalUnicode_AsUTF8(info->type_attr);
    if (code == nullptr) return nullptr;
    const FieldDesc *fd = find_field_desc(code);
    CArgObject *arg = new_carg(state);
    if (arg == nullptr) return nullptr;
    arg->tag = code[0];
    arg->pffi_type = fd->pffi_type;
    arg->obj = fd->setfunc(&arg->value, value, info->size);
    if (arg->obj != nullptr) return reinterpret_cast<TalObject *>(arg);
    // Taking the exception also clears it, so the attribute lookup below does not run with an
    // error pending.
    TalObject *saved = TalErr_GetRaisedException();
    Tal_DECREF(arg);
    bool absent;
    TalObject *result = from_as_parameter(simple_from_param, type, value, &absent);
    if (!absent) {
        // The attribute exists, so its outcome counts, whether a value or a new exception, and the
        // setter's error is dropped.
        Tal_XDECREF(saved);
        return result;
    }
    // Without the attribute the setter's own message is the more useful one; the plain TypeError
    // covers a setter that failed without raising.
    if (saved != nullptr) {
        TalErr_SetRaisedException(saved);
    } else {
        TalErr_SetString(TalExc_TypeError, "wrong type");
    }
    return nullptr;
}

int install_pointer_from_param(TalObject *cls, char code) {
    // Any code other than P or z selects the wide variant, so callers must pass P, z or Z.
    TalMethodDef *def = code == 'P' ? &void_pointer_def : code == 'z' ? &char_pointer_def : &wchar_pointer_def;
    TalObject *method = TalDescr_NewClassMethod(reinterpret_cast<TalTypeObject *>(cls), def);
    if (method == nullptr) return -1;
    // Set on the class itself, where it takes precedence over an inherited from_param.
    int rc = TalObject_SetAttrString(cls, "from_param", method);
    Tal_DECREF(method);
    return rc;
}

/* ---- to_param ------------------------------------------------------------------------ */

TalObject *simple_to_param(ModuleState *state, CDataObject *self) {
    // The value is copied out now, so a later change to the instance does not reach this argument.
    // obj still holds the instance, because the value may be a pointer that the instance keeps
    // alive.
    StgInfo *info = find_stginfo_of(state, reinterpret_cast<TalObject *>(self));
    if (info == nullptr || info->type_attr == nullptr) {
        TalErr_SetString(TalExc_TypeError, "abstract class");
        return nullptr;
    }
    const char *code = TalUnicode_AsUTF8(info->type_attr);
    if (code == nullptr) return nullptr;
    CArgObject *arg = new_carg(state);
    if (arg == nullptr) return nullptr;
    arg->tag = code[0];
    arg->pffi_type = find_field_desc(code)->pffi_type;
    /* an instance enlarged by resize passes its leading value only */
    size_t n = static_cast<size_t>(self->b_size) < sizeof(arg->value) ? self->b_size : sizeof(arg->value);
    memcpy(&arg->value, self->b_ptr, n);
    arg->obj = Tal_NewRef(reinterpret_cast<TalObject *>(self));
    return reinterpret_cast<TalObject *>(arg);
}

// Passes the address stored in the instance, not the address of the instance's storage; a function
// pointer is stored the same way.
TalObject *pointer_to_param(ModuleState *state, CDataObject *self) {
    return reinterpret_cast<TalObject *>(
        pointer_carg(state, *reinterpret_cast<void **>(self->b_ptr), reinterpret_cast<TalObject *>(self)));
}

TalObject *funcptr_to_param(ModuleState *state, CDataObject *self) { return pointer_to_param(state, self); }

// Passes the storage address itself, as C does when an array argument decays to a pointer to its
// first element.
TalObject *array_to_param(ModuleState *state, CDataObject *self) {
    return reinterpret_cast<TalObject *>(pointer_carg(state, self->b_ptr, reinterpret_cast<TalObject *>(self)));
}

TalObject *struct_to_param(ModuleState *state, CDataObject *self) {
    StgInfo *info = find_stginfo_of(state, reinterpret_cast<TalObject *>(self));
    if (info == nullptr) {
        TalErr_SetString(TalExc_TypeError, "abstract class");
        return nullptr;
    }
    CArgObject *arg = new_carg(state);
    if (arg == nullptr) return nullptr;
    // For tag V, value.p holds the address of the structure and not its bytes; call_foreign
    // depends on this when it builds the value list.
    arg->tag = 'V';
    arg->pffi_type = &info->ffi_type_record;
    arg->size = self->b_size;
    // A structure of 8 bytes or less is read straight from the instance's memory, which the
    // reference in obj keeps alive.
    if (self->b_size <= 8) {
        arg->value.p = self->b_ptr;
        arg->obj = Tal_NewRef(reinterpret_cast<TalObject *>(self));
        return reinterpret_cast<TalObject *>(arg);
    }
    /* a larger structure travels as a private copy the callee cannot change */
    void *copy = TalMem_Malloc(self->b_size);
    if (copy == nullptr) {
        Tal_DECREF(arg);
        TalErr_NoMemory();
        return nullptr;
    }
    memcpy(copy, self->b_ptr, self->b_size);
    auto *holder =
        reinterpret_cast<StructParamObject *>(state->struct_param_type->tp_alloc(state->struct_param_type, 0));
    if (holder == nullptr) {
        // Until the holder exists nothing owns the copy, so it is freed by hand here; afterwards
        // it belongs to the holder.
        TalMem_Free(copy);
        Tal_DECREF(arg);
        return nullptr;
    }
    holder->memory = copy;
    // The copied bytes may contain pointers to memory that only the original instance keeps alive.
    holder->keep = Tal_NewRef(reinterpret_cast<TalObject *>(self));
    arg->value.p = copy;
    arg->obj = reinterpret_cast<TalObject *>(holder);
    return reinterpret_cast<TalObject *>(arg);
}

/* ---- the call core ------------------------------------------------------------------------ */

namespace {

// One converted argument. value is what libffi reads, and keep is an owned reference to whatever
// value points into, or null when it stands alone, as for an int.
struct ArgSlot {
    ffi_type *type;
    TalObject *keep;
    alignas(16) unsigned char value[32];
};

// The name must equal the one given to TalCapsule_New, or the lookup of the pointer fails.
void free_wide_copy(TalObject *capsule) { TalMem_Free(TalCapsule_GetPointer(capsule, "_nativecall talmem")); }

int copy_carg(CArgObject *arg, ArgSlot *slot) {
    slot->type = arg->pffi_type;
    // Bounded by the smaller of the two sizes, so neither the union nor the slot is overrun. The
    // caller still has to set keep.
    memcpy(slot->value, &arg->value,
           sizeof(arg->value) < sizeof(slot->value) ? sizeof(arg->value) : sizeof(slot->value));
    return 0;
}

// Fills one slot and returns 0, or returns -1 with an exception and keep untouched. The order
// matters: C data instances and CArgObjects carry their own C type, and only other objects fall
// back to the default rules. index counts from one and is used only in the error message.
int convert_param(ModuleState *state, TalObject *obj, Tal_ssize_t index, ArgSlot *slot) {
    StgInfo *info = find_stginfo_of(state, obj);
    if (info != nullptr && info->to_param != nullptr && is_cdata(state, obj)) {
        TalObject *carg = info->to_param(state, reinterpret_cast<CDataObject *>(obj));
        if (carg == nullptr) return -1;
        copy_carg(reinterpret_cast<CArgObject *>(carg), slot);
        // The slot takes over the new reference; in the CArgObject case below obj is borrowed, so
        // a reference is added.
        slot->keep = carg;
        return 0;
    }
    if (is_carg(state, obj)) {
        copy_carg(reinterpret_cast<CArgObject *>(obj), slot);
        slot->keep = Tal_NewRef(obj);
        return 0;
    }
    if (obj == Tal_None) {
        slot->type = &ffi_type_pointer;
        memset(slot->value, 0, sizeof(void *));
        return 0;
    }
    // An undeclared int travels as a C int, keeping only its low 32 bits: 4294967301 arrives as 5
    // and 4294967295 as -1. Values from -2^63 up to 2^64 - 1 are accepted, and anything outside
    // raises OverflowError.
    if (TalLong_Check(obj)) {
        slot->type = &ffi_type_sint;
        int overflow;
        long long v = TalLong_AsLongLongAndOverflow(obj, &overflow);
        // Too large for long long may still fit unsigned long long, so values from 2^63 up get a
        // second try.
        if (overflow > 0) {
            unsigned long long u = TalLong_AsUnsignedLongLong(obj);
            if (u == static_cast<unsigned long long>(-1) && TalErr_Occurred()) {
                TalErr_SetString(TalExc_OverflowError, "int too long to convert");
                return -1;
            }
            v = static_cast<long long>(u);
        } else if (overflow < 0) {
            TalErr_SetString(TalExc_OverflowError, "int too long to convert");
            return -1;
        } else if (v == -1 && TalErr_Occurred()) {
            return -1;
        }
        int low = static_cast<int>(static_cast<unsigned int>(v));
        memcpy(slot->value, &low, sizeof low);
        return 0;
    }
    if (TalBytes_Check(obj)) {
        slot->type = &ffi_type_pointer;
        // The callee receives the object's own buffer, not a copy, so the reference in keep must
        // last through the call.
        void *data = TalBytes_AsString(obj);
        memcpy(slot->value, &data, sizeof data);
        slot->keep = Tal_NewRef(obj);
        return 0;
    }
    if (TalUnicode_Check(obj)) {
        wchar_t *copy = TalUnicode_AsWideCharString(obj, nullptr);
        if (copy == nullptr) return -1;
        // The capsule owns the wide copy, which is freed when the slot's reference is dropped
        // after the call.
        TalObject *capsule = TalCapsule_New(copy, "_nativecall talmem", free_wide_copy);
        if (capsule == nullptr) {
            TalMem_Free(copy);
            return -1;
        }
        slot->type = &ffi_type_pointer;
        memcpy(slot->value, &copy, sizeof copy);
        slot->keep = capsule;
        return 0;
    }
    TalObject *as_param;
    if (TalObject_GetOptionalAttrString(obj, "_as_parameter_", &as_param) < 0) return -1;
    if (as_param == nullptr) {
        TalErr_Format(TalExc_TypeError, "Don't know how to convert parameter %d", static_cast<int>(index));
        return -1;
    }
    /* an object whose _as_parameter_ leads back to itself must not exhaust the native stack */
    if (Tal_EnterRecursiveCall(" while processing _as_parameter_")) {
        Tal_DECREF(as_param);
        return -1;
    }
    int rc = convert_param(state, as_param, index, slot);
    Tal_LeaveRecursiveCall();
    // Dropping as_param is possible here because the slot already holds its own reference to
    // anything it points into.
    Tal_DECREF(as_param);
    return rc;
}

// Releases the slot references on every way out of call_foreign, including its early error
// returns. On success it runs after convert_result, so the arguments outlive the reading of the
// result. The slot memory itself is on the stack and is not freed here.
struct SlotArray {
    ArgSlot *slots;
    Tal_ssize_t count;
    ~SlotArray() {
        for (Tal_ssize_t i = 0; i < count; i++) Tal_XDECREF(slots[i].keep);
    }
};

// With no restype the result is read as a C int, and None discards it. A restype without a StgInfo
// is treated as a callable and given that int. These three cases return before checker is
// considered, so it applies to C data types only.
TalObject *convert_result(ModuleState *state, TalObject *restype, void *result, TalObject *checker) {
    if (restype == nullptr) return TalLong_FromLong(*static_cast<int *>(result));
    if (restype == Tal_None) return Tal_NewRef(Tal_None);
    StgInfo *info = find_stginfo(state, restype);
    if (info == nullptr) return TalObject_CallFunction(restype, "i", *static_cast<int *>(result));
    TalObject *value;
    if (info->getfunc != nullptr && !is_simple_subclass(state, restype)) {
        value = info->getfunc(result, info->size);
        // The called function already handed over a reference and the getter adds another, so one
        // is dropped to leave the caller with a single one.
        if (value != nullptr && info->getfunc == find_field_desc("O")->getfunc) Tal_DECREF(value);
    } else {
        value = cdata_from_base(state, restype, nullptr, 0, static_cast<char *>(result));
    }
    if (checker == nullptr || value == nullptr) return value;
    TalObject *checked = TalObject_CallOneArg(checker, value);
    // The checker was called from native code, so an entry is added by hand to show this step in
    // the traceback.
    if (checked == nullptr) _TalTraceback_Add("GetResult", "_nativecall/callproc", 1036);
    Tal_DECREF(value);
    return checked;
}

// Must agree with convert_result: wherever that reads an int, this has to declare one, or the
// result would be read with the wrong type.
ffi_type *result_type(ModuleState *state, TalObject *restype) {
    if (restype == Tal_None) return &ffi_type_void;
    if (restype == nullptr) return &ffi_type_sint;
    StgInfo *info = find_stginfo(state, restype);
    return info != nullptr ? &info->ffi_type_record : &ffi_type_sint;
}

}  // namespace

// Returns a new reference, or null with an exception set. args must be a tuple, and converters may
// be null or shorter than args. Arguments past the converters follow the default rules of
// convert_param.
TalObject *call_foreign(ModuleState *state, void *address, TalObject *args, int flags, TalObject *converters,
                        TalObject *restype, TalObject *checker) {
    TalObject *address_obj = TalLong_FromVoidPtr(address);
    if (address_obj == nullptr) return nullptr;
    // The audit hooks run before any argument is converted, and one that raises stops the call.
    int audit = TalSys_Audit("nativecall.call_function", "OO", address_obj, args);
    Tal_DECREF(address_obj);
    if (audit < 0) return nullptr;
    Tal_ssize_t n = TalTuple_GET_SIZE(args);
    // The limit also bounds the stack space taken by the alloca calls below.
    if (n > NATIVECALL_MAX_ARGCOUNT) {
        TalErr_Format(state->argument_error, "too many arguments (%zi), maximum is %i", n,
                      static_cast<int>(NATIVECALL_MAX_ARGCOUNT));
        return nullptr;
    }
    auto *slots = static_cast<ArgSlot *>(alloca(sizeof(ArgSlot) * (n > 0 ? n : 1)));
    // Zeroing makes each keep null, so the destructor of owned can run correctly when conversion
    // stops halfway. It has to come before owned is declared.
    memset(slots, 0, sizeof(ArgSlot) * n);
    SlotArray owned{slots, n};
    Tal_ssize_t m = converters != nullptr ? TalTuple_GET_SIZE(converters) : 0;
    for (Tal_ssize_t i = 0; i < n; i++) {
        TalObject *arg = TalTuple_GET_ITEM(args, i);
        int rc;
        if (i < m) {
            TalObject *converted = TalObject_CallOneArg(TalTuple_GET_ITEM(converters, i), arg);
            rc = converted != nullptr ? convert_param(state, converted, i + 1, &slots[i]) : -1;
            // The slot keeps what it needs through its own reference, so the converter's result
            // can go at once.
            Tal_XDECREF(converted);
        } else {
            rc = convert_param(state, arg, i + 1, &slots[i]);
        }
        if (rc < 0) {
            // Adds the position, counted from one, so a failure in the second argument is reported
            // as argument 2.
            extend_error(state->argument_error, "argument %zd: ", i + 1);
            return nullptr;
        }
    }
    ffi_type *rtype = result_type(state, restype);
    // libffi writes a whole ffi_arg even for a one-byte result, so the buffer is never smaller
    // than 8 bytes.
    size_t rsize = rtype->size > 8 ? rtype->size : 8;
    void *result = alloca(rsize + 16);
    // Rounds up to a multiple of 16: an address ending in hex 08 moves on by 8, and one ending in
    // 00 stays. The shift is at most 15, which the 16 spare bytes cover.
    result = reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(result) + 15) & ~uintptr_t{15});
    memset(result, 0, rsize);
    auto **values = static_cast<void **>(alloca(sizeof(void *) * (n > 0 ? n : 1)));
    auto **types = static_cast<ffi_type **>(alloca(sizeof(ffi_type *) * (n > 0 ? n : 1)));
    for (Tal_ssize_t i = 0; i < n; i++) {
        types[i] = slots[i].type;
        // libffi wants the address of each value. For a structure the slot already contains that
        // address, so it is copied out; passing the slot itself would make the callee read the
        // pointer as structure contents.
        if (slots[i].type->type == FFI_TYPE_STRUCT) {
            memcpy(&values[i], slots[i].value, sizeof(void *));
        } else {
            values[i] = slots[i].value;
        }
    }
    ffi_cif cif;
    // Arguments beyond the declared ones make the call variadic, which some ABIs pass differently.
    // One converter and three arguments give one fixed argument out of three. With no converters
    // at all the call is prepared as an ordinary one.
    if (m > 0 && m < n) {
        if (ffi_prep_cif_var(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(m), static_cast<unsigned>(n), rtype,
                             types) != FFI_OK) {
            TalErr_SetString(TalExc_RuntimeError, "ffi_prep_cif_var failed");
            return nullptr;
        }
    } else if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(n), rtype, types) != FFI_OK) {
        TalErr_SetString(TalExc_RuntimeError, "ffi_prep_cif failed");
        return nullptr;
    }
    TalObject *cell = nullptr;
    int *space = nullptr;
    if (flags & (FUNCFLAG_USE_ERRNO | FUNCFLAG_USE_LASTERROR)) {
        // Fetched while the runtime lock is still held, because the lookup needs the runtime and
        // the call below may run without it.
        cell = get_error_object(state, &space);
        if (cell == nullptr) return nullptr;
    }
    // From here to TalEval_RestoreThread no Talvo object may be touched. saved stays null when the
    // function uses the runtime's interface and so needs the lock.
    TalThreadState *saved = (flags & FUNCFLAG_TALVOAPI) ? nullptr : TalEval_SaveThread();
    auto fn = reinterpret_cast<void (*)()>(address);
    if (flags & FUNCFLAG_USE_ERRNO) {
        // With 0 in the cell and errno 11, the function starts with errno 0. If it sets 2, the
        // second swap leaves 2 in the cell and puts 11 back. The swap sits directly after the call
        // so that restoring the thread cannot disturb the value.
        std::swap(space[0], errno);
        ffi_call(&cif, fn, result, values);
        std::swap(space[0], errno);
    } else {
        ffi_call(&cif, fn, result, values);
    }
    // The lock must be back before the reference to the cell is dropped.
    if (saved != nullptr) TalEval_RestoreThread(saved);
    Tal_XDECREF(cell);
    // Such a function can raise like any runtime function, and its return value then means
    // nothing.
    if ((flags & FUNCFLAG_TALVOAPI) && TalErr_Occurred()) return nullptr;
    /* libffi widens a small integral result to the whole slot; on this
       machine it starts at the slot's first byte either way */
    return convert_result(state, restype, result, checker);
}

namespace {

// The raw entry points declare no converters and no result type, so arguments follow the default
// rules and the result comes back as a C int. The O! format enforces the tuple that call_foreign
// relies on.
TalObject *call_with_flags(TalObject *module, TalObject *args, const char *name, int flags) {
    TalObject *address_obj;
    TalObject *arguments;
    if (!TalArg_ParseTuple(args, "OO!", &address_obj, &TalTuple_Type, &arguments)) return nullptr;
    void *address = TalLong_AsVoidPtr(address_obj);
    if (address == nullptr) {
        // A null can mean a failed conversion, whose exception is kept, or a real zero address,
        // which gets this ValueError.
        if (!TalErr_Occurred()) TalErr_Format(TalExc_ValueError, "%s: a non-null address is required", name);
        return nullptr;
    }
    return call_foreign(state_from_module(module), address, arguments, flags, nullptr, nullptr, nullptr);
}

}  // namespace

// The name passed on serves only to label the error for a null address.
TalObject *call_function(TalObject *module, TalObject *args) {
    return call_with_flags(module, args, "call_function", 0);
}

TalObject *call_cdeclfunction(TalObject *module, TalObject *args) {
    return call_with_flags(module, args, "call_cdeclfunction", FUNCFLAG_CDECL);
}

}  // namespace nativecall
