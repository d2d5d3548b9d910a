/* _nativecall: function pointer classes and their calls.

   The metaclass init reads a signature (_flags_, _argtypes_, _restype_)
   from the class body into the class record; an instance holds one code
   address, taken from an int or from a symbol of a loaded library, and is
   called through the call core with the class's settings. */
#include "nativecall.h"

#include <dlfcn.h>

#include <cstring>
#include <vector>

namespace nativecall {

namespace {

// Turns an argtypes sequence into a tuple holding the from_param attribute of each item, in the
// same order, so calls need not look it up again. Used for the class's _argtypes_ and for an
// instance's argtypes. Returns a new reference, or null with an exception set.
TalObject *build_converters(ModuleState *state, TalObject *argtypes) {
    TalObject *items = TalSequence_Tuple(argtypes);
    if (items == nullptr) {
        // Whatever exception the conversion raised is replaced by this TypeError.
        TalErr_SetString(TalExc_TypeError, "_argtypes_ must be a sequence of types");
        return nullptr;
    }
    Tal_ssize_t n = TalTuple_GET_SIZE(items);
    if (n > NATIVECALL_MAX_ARGCOUNT) {
        Tal_DECREF(items);
        TalErr_Format(state->argument_error, "_argtypes_ has too many arguments (%zi), maximum is %i", n,
                      static_cast<int>(NATIVECALL_MAX_ARGCOUNT));
        return nullptr;
    }
    TalObject *converters = TalTuple_New(n);
    if (converters == nullptr) {
        Tal_DECREF(items);
        return nullptr;
    }
    for (Tal_ssize_t i = 0; i < n; i++) {
        TalObject *method;
        // A result of 0 means the attribute is absent and no exception is set, so the message is
        // made here. A negative result already carries its own exception, which is kept. The
        // message counts from 1: a bad first item is reported as item 1.
        if (TalObject_GetOptionalAttrString(TalTuple_GET_ITEM(items, i), "from_param", &method) <= 0) {
            if (!TalErr_Occurred()) {
                TalErr_Format(TalExc_TypeError, "item %zd in _argtypes_ has no from_param method", i + 1);
            }
            Tal_DECREF(items);
            Tal_DECREF(converters);
            return nullptr;
        }
        // The tuple takes over the reference to the method, so there is no release here. On a
        // failure halfway, dropping converters also releases the methods stored so far.
        TalTuple_SET_ITEM(converters, i, method);
    }
    Tal_DECREF(items);
    return converters;
}

}  // namespace

// Fills the class record in order: pointer layout, flags, argument types, result type. Only the
// class's own dictionary is read, so a _flags_, _argtypes_ or _restype_ defined on a base class is
// not picked up here. _flags_ is required, the other two may be absent.
int funcptr_meta_init(TalObject *self, TalObject *args, TalObject *kwds) {
    (void)args;
    (void)kwds;
    ModuleState *state = state_from_type(Tal_TYPE(self));
    if (state == nullptr) return -1;
    TalObject *dict = reinterpret_cast<TalTypeObject *>(self)->tp_dict;
    StgInfo *info = init_stginfo(state, self);
    if (info == nullptr) return -1;
    info->to_param = funcptr_to_param;
    // Four bytes hold the three characters of the format and the terminating null, which the
    // memcpy below copies along.
    info->format = static_cast<char *>(TalMem_Malloc(4));
    if (info->format == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    memcpy(info->format, "X{}", 4);
    info->flags |= TYPEFLAG_ISPOINTER;
    // An instance stores just one code address, so size, alignment and call type are copied from
    // the field description for "P".
    const FieldDesc *fd = find_field_desc("P");
    info->size = fd->pffi_type->size;
    info->align = fd->pffi_type->alignment;
    info->length = 1;
    info->ffi_type_record = *fd->pffi_type;

    TalObject *flags;
    if (TalDict_GetItemStringRef(dict, "_flags_", &flags) < 0) return -1;
    if (flags == nullptr || !TalLong_Check(flags)) {
        Tal_XDECREF(flags);
        TalErr_SetString(TalExc_TypeError, "class must define _flags_ which must be an integer");
        return -1;
    }
    // The mask conversion wraps values that are too large or negative instead of raising, and the
    // cast keeps the low bits. The value is or-ed in so that TYPEFLAG_ISPOINTER, set above,
    // survives.
    info->flags |= static_cast<int>(static_cast<unsigned int>(TalLong_AsUnsignedLongLongMask(flags)));
    Tal_DECREF(flags);
    if (TalErr_Occurred()) return -1;

    TalObject *argtypes;
    if (TalDict_GetItemStringRef(dict, "_argtypes_", &argtypes) < 0) return -1;
    // Without _argtypes_ both fields are left unset here: funcptr_call then has no count to
    // compare with, and new_callback refuses the class. None is rejected here because it is not a
    // sequence, whereas set_argtypes accepts it as a reset.
    if (argtypes != nullptr) {
        TalObject *converters = build_converters(state, argtypes);
        if (converters == nullptr) {
            Tal_DECREF(argtypes);
            return -1;
        }
        // The record takes over both references. It keeps the sequence as the class body gave it,
        // not a tuple copy, so a list stored here can still be changed later, while the converters
        // stay as built.
        info->argtypes = argtypes;
        info->converters = converters;
    }

    TalObject *restype;
    if (TalDict_GetItemStringRef(dict, "_restype_", &restype) < 0) return -1;
    // With no _restype_ the checker is left unset too, and get_restype reports None for such a
    // class.
    if (restype == nullptr) return 0;
    if (restype != Tal_None && find_stginfo(state, restype) == nullptr && !TalCallable_Check(restype)) {
        Tal_DECREF(restype);
        TalErr_SetString(TalExc_TypeError, "_restype_ must be a type, a callable, or None");
        return -1;
    }
    // The checker belongs to this restype and is stored with it. None or a plain function without
    // _check_result_ simply leaves it null.
    TalObject *checker;
    if (TalObject_GetOptionalAttrString(restype, "_check_result_", &checker) < 0) {
        Tal_DECREF(restype);
        return -1;
    }
    info->restype = restype;
    info->checker = checker;
    return 0;
}

namespace {

/* A function pointer instance: the C data fields, then its own settings.
   Every field is a strong reference or null; null settings fall back to
   the class record. */
struct FuncPtrObject {
    // Must stay the first member: the code casts the same object pointer to CDataObject and to
    // FuncPtrObject.
    CDataObject base;
    // Set only by new_callback, as is thunk. Both stay null for instances made from an integer or
    // a symbol.
    TalObject *callable;
    TalObject *restype;
    // Goes with restype: it counts only when the instance has its own restype, even if it is null
    // itself.
    TalObject *checker;
    // Has no counterpart in the class record as used here; null means the result is not passed to
    // a check function.
    TalObject *errcheck;
    TalObject *argtypes;
    // Built from argtypes by set_argtypes, and set or cleared together with it.
    TalObject *converters;
    // Set only by new_from_symbol and, like errcheck, without a class fallback. Null means the
    // call arguments pass through unchanged.
    TalObject *paramflags;
    TalObject *thunk;
};

FuncPtrObject *as_funcptr(TalObject *self) { return reinterpret_cast<FuncPtrObject *>(self); }

// Visits every reference the struct adds, then leaves the C data fields to cdata_traverse. A new
// object field must be added both here and in funcptr_clear, or cycles through it cannot be found
// and broken.
int funcptr_traverse(TalObject *self, visitproc visit, void *arg) {
    FuncPtrObject *f = as_funcptr(self);
    Tal_VISIT(f->callable);
    Tal_VISIT(f->restype);
    Tal_VISIT(f->checker);
    Tal_VISIT(f->errcheck);
    Tal_VISIT(f->argtypes);
    Tal_VISIT(f->converters);
    Tal_VISIT(f->paramflags);
    Tal_VISIT(f->thunk);
    return cdata_traverse(self, visit, arg);
}

int funcptr_clear(TalObject *self) {
    FuncPtrObject *f = as_funcptr(self);
    Tal_CLEAR(f->callable);
    Tal_CLEAR(f->restype);
    Tal_CLEAR(f->checker);
    Tal_CLEAR(f->errcheck);
    Tal_CLEAR(f->argtypes);
    Tal_CLEAR(f->converters);
    Tal_CLEAR(f->paramflags);
    Tal_CLEAR(f->thunk);
    return cdata_clear(self);
}

// Untracking comes first so that the collector does not visit the object while its fields are
// being cleared. The type is read before the memory is freed, and its reference is dropped last
// because tp_free is reached through it.
void funcptr_dealloc(TalObject *self) {
    TalTypeObject *tp = Tal_TYPE(self);
    TalObject_GC_UnTrack(self);
    funcptr_clear(self);
    tp->tp_free(self);
    Tal_DECREF(tp);
}

/* ---- paramflags ------------------------------------------------------------------------- */

constexpr int PARAMFLAG_IN = 1;
// In and out are separate bits, so in-out is 1 | 2 = 3. The code masks a flag with 7 before
// comparing it: a flag of 9 counts as 1.
constexpr int PARAMFLAG_OUT = 2;
constexpr int PARAMFLAG_DEFAULT_ONLY = 5;

// One parsed paramflags entry. The two pointers are borrowed from the entry's tuple and must not
// be released or outlive it.
struct ParamItem {
    int flag = 0;
    TalObject *name = nullptr;
    TalObject *defval = nullptr;
};

// Reads (flag [, name [, default]]). A name of None becomes null, the same as no name, but a
// default of None is kept as a real default. Any parse error is replaced by one message describing
// the expected shape.
bool parse_param_item(TalObject *item, ParamItem *out) {
    out->name = nullptr;
    out->defval = nullptr;
    if (!TalTuple_Check(item) || !TalArg_ParseTuple(item, "i|OO", &out->flag, &out->name, &out->defval) ||
        (out->name != nullptr && out->name != Tal_None && !TalUnicode_Check(out->name))) {
        TalErr_Clear();
        TalErr_SetString(TalExc_TypeError, "paramflags must be a sequence of (int [,string [,value]]) tuples");
        return false;
    }
    if (out->name == Tal_None) out->name = nullptr;
    return true;
}

// Tells whether a type can receive output: pointer and array types can, and simple types only if
// their code is P, z or Z.
bool is_out_capable(ModuleState *state, TalObject *type) {
    if (is_type_of(type, state->pointer_meta) || is_type_of(type, state->array_meta)) return true;
    if (!is_type_of(type, state->simple_meta)) return false;
    StgInfo *info = find_stginfo(state, type);
    if (info == nullptr || info->type_attr == nullptr) return false;
    const char *code = TalUnicode_AsUTF8(info->type_attr);
    // strchr also finds the terminating null of its string, so an empty code would match without
    // the last test.
    return code != nullptr && strchr("PzZ", code[0]) != nullptr && code[0] != '\0';
}

// Checks paramflags against the given argtypes, or the class's when none are given. If either is
// missing there is nothing to compare and the result is 0, so paramflags may be stored before any
// argtypes exist; set_argtypes then runs this check against the new ones.
int validate_paramflags(ModuleState *state, StgInfo *info, TalObject *paramflags, TalObject *argtypes) {
    if (argtypes == nullptr) argtypes = info->argtypes;
    if (paramflags == nullptr || argtypes == nullptr) return 0;
    if (!TalTuple_Check(paramflags)) {
        TalErr_SetString(TalExc_TypeError, "paramflags must be a tuple or None");
        return -1;
    }
    TalObject *types = TalSequence_Tuple(argtypes);
    if (types == nullptr) return -1;
    Tal_ssize_t n = TalTuple_GET_SIZE(types);
    if (TalTuple_GET_SIZE(paramflags) != n) {
        Tal_DECREF(types);
        TalErr_SetString(TalExc_ValueError, "paramflags must have the same length as argtypes");
        return -1;
    }
    for (Tal_ssize_t i = 0; i < n; i++) {
        ParamItem item;
        if (!parse_param_item(TalTuple_GET_ITEM(paramflags, i), &item)) {
            Tal_DECREF(types);
            return -1;
        }
        // Kinds 0, 1, 2, 3 and 5 pass. These are the ones build_call_args can handle.
        int kind = item.flag & 7;
        if (kind == 4 || kind == 6 || kind == 7) {
            Tal_DECREF(types);
            TalErr_Format(TalExc_TypeError, "paramflag value %d not supported", item.flag);
            return -1;
        }
        TalObject *type = TalTuple_GET_ITEM(types, i);
        // Applies to pure output only. An in-out parameter (3) gets its object from the caller, so
        // its type is not tested here.
        if (kind == PARAMFLAG_OUT && !is_out_capable(state, type)) {
            const char *name =
                TalType_Check(type) ? reinterpret_cast<TalTypeObject *>(type)->tp_name : Tal_TYPE(type)->tp_name;
            // The name is borrowed from the type, so the message is made before types is released.
            TalErr_Format(TalExc_TypeError, "'out' parameter %d must be a pointer type, not %s",
                          static_cast<int>(i + 1), name);
            Tal_DECREF(types);
            return -1;
        }
    }
    Tal_DECREF(types);
    return 0;
}

/* Output and in-out markers, one per parameter (up to the argument limit). */
struct ReturnedParams {
    std::vector<char> inout;
    std::vector<char> out;
    // Number of set markers in both vectors together. It stays 0 when build_call_args is not run,
    // which makes funcptr_call return the plain result.
    Tal_ssize_t count = 0;
};

// Creates the object an output parameter writes to when paramflags gives no default. An array type
// is instantiated itself; for a pointer type its type_attr, the type pointed to, is instantiated
// instead.
TalObject *new_out_value(ModuleState *state, TalObject *type) {
    StgInfo *info = find_stginfo(state, type);
    if (info == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "NULL stginfo unexpected");
        return nullptr;
    }
    // A string type_attr is the code of a simple type, which names no target type to create, so
    // the caller must supply a default.
    if (info->type_attr != nullptr && TalUnicode_Check(info->type_attr)) {
        TalErr_Format(TalExc_TypeError, "%s 'out' parameter must be passed as default value",
                      reinterpret_cast<TalTypeObject *>(type)->tp_name);
        return nullptr;
    }
    if (is_type_of(type, state->array_meta)) return TalObject_CallNoArgs(type);
    return TalObject_CallNoArgs(info->type_attr);
}

/* The argument tuple of one call with paramflags: positional and keyword
   inputs, defaults and fresh output objects. */
TalObject *build_call_args(ModuleState *state, TalObject *argtypes, TalObject *paramflags, TalObject *args,
                           TalObject *kwds, ReturnedParams *returned) {
    TalObject *types = TalSequence_Tuple(argtypes);
    if (types == nullptr) return nullptr;
    Tal_ssize_t n = TalTuple_GET_SIZE(types);
    // Checked again at each call, since argtypes may be a list whose length changed after
    // validate_paramflags ran.
    if (TalTuple_GET_SIZE(paramflags) != n) {
        Tal_DECREF(types);
        TalErr_SetString(TalExc_ValueError, "paramflags must have the same length as argtypes");
        return nullptr;
    }
    returned->inout.assign(n, 0);
    returned->out.assign(n, 0);
    TalObject *callargs = TalTuple_New(n);
    if (callargs == nullptr) {
        Tal_DECREF(types);
        return nullptr;
    }
    Tal_ssize_t nargs = TalTuple_GET_SIZE(args);
    // Counts the caller's arguments used so far, positional ones first and then keywords. Example:
    // with flags (1,"a"), (2,"b"), (1,"c",7) and the call f(5), a takes 5, b a fresh object and c
    // the default 7. One input was used and one given, so the call goes on.
    Tal_ssize_t inputs = 0;
    for (Tal_ssize_t i = 0; i < n; i++) {
        ParamItem item;
        TalObject *value = nullptr;
        if (!parse_param_item(TalTuple_GET_ITEM(paramflags, i), &item)) goto failed;
        switch (item.flag & 7) {
        case PARAMFLAG_IN | PARAMFLAG_OUT:
            returned->inout[i] = 1;
            returned->count++;
            [[fallthrough]];
        case 0:
        case PARAMFLAG_IN:
            // Positional arguments are used up in order before keywords are tried, and the default
            // comes last. Output and default-only parameters never consume an input, so positions
            // skip over them.
            if (inputs < nargs) {
                value = Tal_NewRef(TalTuple_GET_ITEM(args, inputs++));
            } else if (kwds != nullptr && item.name != nullptr) {
                if (TalDict_GetItemRef(kwds, item.name, &value) < 0) goto failed;
                if (value != nullptr) inputs++;
            }
            if (value == nullptr && item.defval != nullptr) value = Tal_NewRef(item.defval);
            if (value == nullptr) {
                if (item.name != nullptr) {
                    TalErr_Format(TalExc_TypeError, "required argument '%S' missing", item.name);
                } else {
                    TalErr_SetString(TalExc_TypeError, "not enough arguments");
                }
                goto failed;
            }
            break;
        case PARAMFLAG_DEFAULT_ONLY:
            // The caller cannot set this parameter: it is the default, or 0 without one.
            value = item.defval != nullptr ? Tal_NewRef(item.defval) : TalLong_FromLong(0);
            if (value == nullptr) goto failed;
            break;
        case PARAMFLAG_OUT:
            value = item.defval != nullptr ? Tal_NewRef(item.defval)
                                           : new_out_value(state, TalTuple_GET_ITEM(types, i));
            if (value == nullptr) goto failed;
            returned->out[i] = 1;
            returned->count++;
            break;
        default:
            TalErr_Format(TalExc_ValueError, "paramflag %u not yet implemented", static_cast<unsigned>(item.flag));
            goto failed;
        }
        // The tuple now owns value, so the failure path needs to release only the tuple.
        TalTuple_SET_ITEM(callargs, i, value);
    }
    {
        // Catches surplus positionals and keywords that matched no parameter. In the example
        // above, f(5, x=3) gives two but uses one, so it raises TypeError. The block keeps this
        // variable out of the scope of the failed label, as a goto may not jump past its
        // initialization.
        Tal_ssize_t given = nargs + (kwds != nullptr ? TalDict_GET_SIZE(kwds) : 0);
        if (given != inputs) {
            TalErr_Format(TalExc_TypeError, "call takes exactly %d arguments (%zd given)",
                          static_cast<int>(inputs), given);
            goto failed;
        }
    }
    Tal_DECREF(types);
    return callargs;
failed:
    Tal_DECREF(types);
    Tal_DECREF(callargs);
    return nullptr;
}

/* The call's value when parameters are returned: in-out arguments as they
   are, output arguments through __nativecall_from_outparam__. */
TalObject *returned_values(TalObject *callargs, const ReturnedParams &returned) {
    TalObject *values = TalTuple_New(returned.count);
    if (values == nullptr) return nullptr;
    Tal_ssize_t k = 0;
    for (size_t i = 0; i < returned.inout.size() && k < returned.count; i++) {
        TalObject *arg = TalTuple_GET_ITEM(callargs, i);
        TalObject *value = nullptr;
        if (returned.inout[i]) {
            value = Tal_NewRef(arg);
        } else if (returned.out[i]) {
            value = TalObject_CallMethod(arg, "__nativecall_from_outparam__", nullptr);
            if (value == nullptr) {
                Tal_DECREF(values);
                return nullptr;
            }
        } else {
            continue;
        }
        TalTuple_SET_ITEM(values, k++, value);
    }
    // A single returned parameter is handed back itself, not as a tuple of one.
    if (returned.count == 1) {
        TalObject *single = Tal_NewRef(TalTuple_GET_ITEM(values, 0));
        Tal_DECREF(values);
        return single;
    }
    return values;
}

// Finds the class record of an instance. The module state hangs on the metaclass, hence the type
// of the type. Null comes with an exception set.
StgInfo *record_of(TalObject *self) {
    ModuleState *state = state_from_type(Tal_TYPE(Tal_TYPE(self)));
    if (state == nullptr) return nullptr;
    StgInfo *info = find_stginfo_of(state, self);
    if (info == nullptr) TalErr_SetString(TalExc_TypeError, "abstract class");
    return info;
}

TalObject *or_none(TalObject *value) { return Tal_NewRef(value != nullptr ? value : Tal_None); }

TalObject *get_errcheck(TalObject *self, void *) { return or_none(as_funcptr(self)->errcheck); }

// A null value means the attribute is being deleted, which removes the check. None is not callable
// and is therefore refused.
int set_errcheck(TalObject *self, TalObject *value, void *) {
    if (value != nullptr && !TalCallable_Check(value)) {
        TalErr_SetString(TalExc_TypeError, "the errcheck attribute must be callable");
        return -1;
    }
    Tal_XSETREF(as_funcptr(self)->errcheck, Tal_XNewRef(value));
    return 0;
}

TalObject *get_restype(TalObject *self, void *) {
    if (as_funcptr(self)->restype != nullptr) return Tal_NewRef(as_funcptr(self)->restype);
    StgInfo *info = record_of(self);
    return info != nullptr ? or_none(info->restype) : nullptr;
}

int set_restype(TalObject *self, TalObject *value, void *) {
    FuncPtrObject *f = as_funcptr(self);
    // Deleting the attribute returns to the class's restype and checker. Assigning None does not:
    // it is stored as a setting that overrides the class.
    if (value == nullptr) {
        Tal_CLEAR(f->restype);
        Tal_CLEAR(f->checker);
        return 0;
    }
    ModuleState *state = state_from_type(Tal_TYPE(Tal_TYPE(self)));
    if (state == nullptr) return -1;
    if (value != Tal_None && find_stginfo(state, value) == nullptr && !TalCallable_Check(value)) {
        TalErr_SetString(TalExc_TypeError, "restype must be a type, a callable, or None");
        return -1;
    }
    // Looked up before either field is changed, so a failing lookup leaves the old pair in place.
    TalObject *checker;
    if (TalObject_GetOptionalAttrString(value, "_check_result_", &checker) < 0) return -1;
    Tal_XSETREF(f->checker, checker);
    Tal_XSETREF(f->restype, Tal_NewRef(value));
    return 0;
}

TalObject *get_argtypes(TalObject *self, void *) {
    if (as_funcptr(self)->argtypes != nullptr) return Tal_NewRef(as_funcptr(self)->argtypes);
    StgInfo *info = record_of(self);
    return info != nullptr ? or_none(info->argtypes) : nullptr;
}

int set_argtypes(TalObject *self, TalObject *value, void *) {
    FuncPtrObject *f = as_funcptr(self);
    // Unlike restype, both deletion and None return to the class's argtypes.
    if (value == nullptr || value == Tal_None) {
        Tal_CLEAR(f->argtypes);
        Tal_CLEAR(f->converters);
        return 0;
    }
    ModuleState *state = state_from_type(Tal_TYPE(Tal_TYPE(self)));
    if (state == nullptr) return -1;
    // Converters and paramflags are checked before anything is stored; on failure the old argtypes
    // and converters remain in use.
    TalObject *converters = build_converters(state, value);
    if (converters == nullptr) return -1;
    StgInfo *info = find_stginfo_of(state, self);
    if (info == nullptr || validate_paramflags(state, info, f->paramflags, value) < 0) {
        if (info == nullptr) TalErr_SetString(TalExc_TypeError, "abstract class");
        Tal_DECREF(converters);
        return -1;
    }
    Tal_XSETREF(f->converters, converters);
    Tal_XSETREF(f->argtypes, Tal_NewRef(value));
    return 0;
}

TalGetSetDef funcptr_getsets[] = {
    {"errcheck", get_errcheck, set_errcheck, "a function to check for errors", nullptr},
    {"restype", get_restype, set_restype, "specify the result type", nullptr},
    {"argtypes", get_argtypes, set_argtypes, "specify the argument types", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Writes the address itself into the instance's data buffer, where funcptr_call and funcptr_bool
// read it back.
TalObject *new_with_address(TalTypeObject *type, void *address) {
    TalObject *self = generic_new(type, nullptr, nullptr);
    if (self == nullptr) return nullptr;
    memcpy(reinterpret_cast<CDataObject *>(self)->b_ptr, &address, sizeof address);
    return self;
}

/* Form (name, library): the address of a symbol, with the library kept alive. */
TalObject *new_from_symbol(TalTypeObject *type, TalObject *spec, TalObject *paramflags) {
    TalObject *name_obj;
    TalObject *dll;
    if (!TalArg_ParseTuple(spec, "OO;illegal func_spec argument", &name_obj, &dll)) return nullptr;
    const char *name;
    if (TalBytes_Check(name_obj)) {
        name = TalBytes_AsString(name_obj);
    } else if (TalUnicode_Check(name_obj)) {
        name = TalUnicode_AsUTF8(name_obj);
        if (name == nullptr) return nullptr;
    } else {
        TalErr_SetString(TalExc_TypeError, "function name must be string, bytes object or integer");
        return nullptr;
    }
    // Runs before the library handle is read and the symbol looked up, so an audit hook that
    // raises stops both.
    if (TalSys_Audit("nativecall.dlsym", "Os", dll, name) < 0) return nullptr;
    TalObject *handle_obj = TalObject_GetAttrString(dll, "_handle");
    if (handle_obj == nullptr) return nullptr;
    if (!TalLong_Check(handle_obj)) {
        Tal_DECREF(handle_obj);
        TalErr_SetString(TalExc_TypeError, "the _handle attribute of the second argument must be an integer");
        return nullptr;
    }
    void *handle = TalLong_AsVoidPtr(handle_obj);
    Tal_DECREF(handle_obj);
    // Only the exception state shows a failed conversion, because a null handle can also come from
    // a valid integer 0.
    if (TalErr_Occurred()) {
        TalErr_SetString(TalExc_ValueError, "could not convert the _handle attribute to a pointer");
        return nullptr;
    }
    // Clears any older error, so that the text read after dlsym belongs to this lookup. A symbol
    // can also resolve to null without an error text; that case gets its own message below.
    dlerror();
    void *address = dlsym(handle, name);
    if (address == nullptr) {
        const char *text = dlerror();
        if (text != nullptr) {
            TalErr_SetString(TalExc_AttributeError, text);
        } else {
            TalErr_Format(TalExc_AttributeError, "function '%s' not found", name);
        }
        return nullptr;
    }
    if (paramflags == Tal_None) paramflags = nullptr;
    ModuleState *state = state_from_type(Tal_TYPE(type));
    if (state == nullptr) return nullptr;
    StgInfo *info = find_stginfo(state, reinterpret_cast<TalObject *>(type));
    if (info == nullptr) {
        TalErr_SetString(TalExc_TypeError, "abstract class");
        return nullptr;
    }
    // Done before the instance exists. A new instance has no argtypes of its own, so the class's
    // are used.
    if (validate_paramflags(state, info, paramflags, nullptr) < 0) return nullptr;
    TalObject *self = new_with_address(type, address);
    if (self == nullptr) return nullptr;
    if (keep_ref(reinterpret_cast<CDataObject *>(self), 0, Tal_NewRef(dll)) < 0) {
        Tal_DECREF(self);
        return nullptr;
    }
    as_funcptr(self)->paramflags = Tal_XNewRef(paramflags);
    return self;
}

/* Form (callable): a closure that calls it with the class signature. */
TalObject *new_callback(TalTypeObject *type, TalObject *callable) {
    ModuleState *state = state_from_type(Tal_TYPE(type));
    if (state == nullptr) return nullptr;
    StgInfo *info = find_stginfo(state, reinterpret_cast<TalObject *>(type));
    // The closure must know its argument types to convert what C code passes in, so a class
    // without _argtypes_ cannot wrap a callable.
    if (info == nullptr || info->argtypes == nullptr) {
        TalErr_SetString(TalExc_TypeError, "cannot construct instance of this class: no argtypes");
        return nullptr;
    }
    void *address;
    // The closure is built from the class record, so later changes to the instance's restype or
    // argtypes do not reach it.
    TalObject *thunk = alloc_callback(state, callable, info->argtypes, info->restype, info->flags, &address);
    if (thunk == nullptr) return nullptr;
    TalObject *self = new_with_address(type, address);
    // keep_ref is given a reference of its own. The one from alloc_callback is released here on
    // failure and otherwise moves into the thunk field below.
    if (self == nullptr || keep_ref(reinterpret_cast<CDataObject *>(self), 0, Tal_NewRef(thunk)) < 0) {
        Tal_XDECREF(self);
        Tal_DECREF(thunk);
        return nullptr;
    }
    as_funcptr(self)->callable = Tal_NewRef(callable);
    as_funcptr(self)->thunk = thunk;
    return self;
}

// Picks the form by the first argument: none gives an instance without an address set here, a
// tuple a symbol lookup, an integer an address, and any other callable a callback. Only the tuple
// form takes a second argument, the paramflags; with the others it is a TypeError.
TalObject *funcptr_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    (void)kwds;
    Tal_ssize_t n = TalTuple_GET_SIZE(args);
    if (n == 0) return generic_new(type, args, kwds);
    TalObject *first = TalTuple_GET_ITEM(args, 0);
    if (TalTuple_Check(first)) return new_from_symbol(type, first, n > 1 ? TalTuple_GET_ITEM(args, 1) : nullptr);
    if (n == 1 && TalLong_Check(first)) {
        void *address = TalLong_AsVoidPtr(first);
        // Address 0 is valid and gives a null pointer instance, which is false and raises
        // ValueError when called. Only a null with an exception set is a failure.
        if (address == nullptr && TalErr_Occurred()) return nullptr;
        return new_with_address(type, address);
    }
    if (n != 1 || !TalCallable_Check(first)) {
        TalErr_SetString(TalExc_TypeError, "argument must be callable or integer function address");
        return nullptr;
    }
    return new_callback(type, first);
}

// Picks the settings, builds the argument tuple, checks its length, makes the foreign call, then
// lets errcheck and the returned parameters decide the value. All exits after the settings are
// taken go through done, which releases them.
TalObject *funcptr_call(TalObject *self, TalObject *args, TalObject *kwds) {
    ModuleState *state = state_from_type(Tal_TYPE(Tal_TYPE(self)));
    if (state == nullptr) return nullptr;
    StgInfo *info = find_stginfo_of(state, self);
    if (info == nullptr) {
        TalErr_SetString(TalExc_TypeError, "abstract class");
        return nullptr;
    }
    void *address = *reinterpret_cast<void **>(reinterpret_cast<CDataObject *>(self)->b_ptr);
    if (address == nullptr) {
        TalErr_SetString(TalExc_ValueError, "NULL function pointer");
        return nullptr;
    }
    /* held across the call: another thread may replace the settings meanwhile */
    FuncPtrObject *f = as_funcptr(self);
    TalObject *converters = Tal_XNewRef(f->converters != nullptr ? f->converters : info->converters);
    TalObject *restype = Tal_XNewRef(f->restype != nullptr ? f->restype : info->restype);
    // Chosen by restype, not by whether checker is set: an instance restype without a checker must
    // not be checked by the one belonging to the class's restype.
    TalObject *checker = Tal_XNewRef(f->restype != nullptr ? f->checker : info->checker);
    TalObject *errcheck = Tal_XNewRef(f->errcheck);
    TalObject *argtypes = Tal_XNewRef(f->argtypes != nullptr ? f->argtypes : info->argtypes);
    TalObject *paramflags = Tal_XNewRef(f->paramflags);
    TalObject *result = nullptr;
    ReturnedParams returned;
    /* without paramflags the positional arguments pass as they are and keywords are ignored */
    TalObject *callargs = argtypes != nullptr && paramflags != nullptr && TalObject_Length(argtypes) > 0
                              ? build_call_args(state, argtypes, paramflags, args, kwds, &returned)
                              : Tal_NewRef(args);
    if (callargs == nullptr) goto done;
    {
        int given = static_cast<int>(TalTuple_GET_SIZE(callargs));
        // Without converters any count is accepted, as required then equals given.
        int required = converters != nullptr ? static_cast<int>(TalTuple_GET_SIZE(converters)) : given;
        const char *plural = required == 1 ? "" : "s";
        // Cdecl functions may get extra arguments, as variadic ones need; others need the exact
        // count. With two argtypes, three arguments pass for cdecl and raise TypeError otherwise.
        if ((info->flags & FUNCFLAG_CDECL) && given < required) {
            TalErr_Format(TalExc_TypeError, "this function takes at least %d argument%s (%d given)", required,
                          plural, given);
        } else if (!(info->flags & FUNCFLAG_CDECL) && given != required) {
            TalErr_Format(TalExc_TypeError, "this function takes %d argument%s (%d given)", required, plural,
                          given);
        } else {
            result = call_foreign(state, address, callargs, info->flags, converters, restype, checker);
            if (result != nullptr && errcheck != nullptr) {
                TalObject *checked = TalObject_CallFunctionObjArgs(errcheck, result, self, callargs, nullptr);
                // Returning the very argument tuple it was given is how errcheck asks for normal
                // processing. Anything else becomes the final value, and the output parameters are
                // not collected. A null from a raised exception takes this path too and is
                // returned as the failure.
                if (checked != callargs) {
                    Tal_SETREF(result, checked);
                    goto done;
                }
                Tal_DECREF(checked);
            }
            // The returned parameters replace the C result, which is then visible only to checker
            // and errcheck.
            if (result != nullptr && returned.count > 0) Tal_SETREF(result, returned_values(callargs, returned));
        }
    }
done:
    Tal_XDECREF(callargs);
    Tal_XDECREF(argtypes);
    Tal_XDECREF(paramflags);
    Tal_XDECREF(converters);
    Tal_XDECREF(restype);
    Tal_XDECREF(errcheck);
    Tal_XDECREF(checker);
    return result;
}

// Truth depends on the stored address alone, so a caller can test for null before calling.
int funcptr_bool(TalObject *self) {
    return *reinterpret_cast<void **>(reinterpret_cast<CDataObject *>(self)->b_ptr) != nullptr;
}

TalObject *funcptr_repr(TalObject *self) {
    return TalUnicode_FromFormat("<%s object at %p>", Tal_TYPE(self)->tp_name, self);
}

}  // namespace

// Traverse, clear and dealloc work as a set over the same fields, while the buffer slot uses the
// shared C data function directly. The zero entry ends the table.
TalType_Slot funcptr_instance_slots[] = {
    {Tal_tp_doc, const_cast<char *>("Function Pointer")},
    {Tal_tp_new, reinterpret_cast<void *>(funcptr_new)},
    {Tal_tp_traverse, reinterpret_cast<void *>(funcptr_traverse)},
    {Tal_tp_clear, reinterpret_cast<void *>(funcptr_clear)},
    {Tal_tp_dealloc, reinterpret_cast<void *>(funcptr_dealloc)},
    {Tal_tp_getset, funcptr_getsets},
    {Tal_tp_call, reinterpret_cast<void *>(funcptr_call)},
    {Tal_tp_repr, reinterpret_cast<void *>(funcptr_repr)},
    {Tal_nb_bool, reinterpret_cast<void *>(funcptr_bool)},
    {Tal_bf_getbuffer, reinterpret_cast<void *>(cdata_getbuffer)},
    {0, nullptr},
};

// FuncPtrObject is local to this file, so its size is provided as a constant for creating the type
// from the slots.
const Tal_ssize_t funcptr_basicsize = sizeof(FuncPtrObject);

}  // namespace nativecall
