/* _pickle: module definition, module state, exec and the module functions.

   The module state holds the exception classes, the five types, and the
   tables taken by name from other runtime modules at exec: copyreg's
   dispatch table and extension registries, _compat_pickle's four name
   mappings, codecs.encode, functools.partial and the builtin getattr. The
   copyreg dicts are the very objects of that module, so later
   registrations are seen. dump, dumps, load and loads create a private
   pickler or unpickler for one call. Built by Modules/cmake/_pickle.cmake;
   argument parsers are generated into clinic/module.cpp.h. */
#include "pickle_internal.h"

#include <cstring>

PickleState *pickle_state(TalObject *module) { return static_cast<PickleState *>(TalModule_GetState(module)); }

PickleState *pickle_state_of_type(TalTypeObject *type) {
    TalObject *module = TalType_GetModuleByDef(type, &pickle_module);
    if (module == nullptr) {
        return nullptr;
    }
    return pickle_state(module);
}

namespace {

TalObject **pickle_state_refs(PickleState *st) { return reinterpret_cast<TalObject **>(st); }

int pickle_traverse(TalObject *module, visitproc visit, void *arg) {
    PickleState *st = pickle_state(module);
    if (st == nullptr) {
        return 0;
    }
    TalObject **refs = pickle_state_refs(st);
    for (int i = 0; i < kPickleStateRefs; i++) {
        Tal_VISIT(refs[i]);
    }
    return 0;
}

int pickle_clear(TalObject *module) {
    PickleState *st = pickle_state(module);
    if (st == nullptr) {
        return 0;
    }
    TalObject **refs = pickle_state_refs(st);
    for (int i = 0; i < kPickleStateRefs; i++) {
        Tal_CLEAR(refs[i]);
    }
    return 0;
}

void pickle_free(void *module) { pickle_clear(static_cast<TalObject *>(module)); }

/* A table taken from another module by name; it must be exactly a dict. */
struct ImportedDict {
    const char *attr;
    size_t offset;
};

const ImportedDict kCopyregDicts[] = {
    {"dispatch_table", offsetof(PickleState, dispatch_table)},
    {"_extension_registry", offsetof(PickleState, extension_registry)},
    {"_inverted_registry", offsetof(PickleState, inverted_registry)},
    {"_extension_cache", offsetof(PickleState, extension_cache)},
};

const ImportedDict kCompatDicts[] = {
    {"NAME_MAPPING", offsetof(PickleState, name_mapping)},
    {"IMPORT_MAPPING", offsetof(PickleState, import_mapping)},
    {"REVERSE_NAME_MAPPING", offsetof(PickleState, reverse_name_mapping)},
    {"REVERSE_IMPORT_MAPPING", offsetof(PickleState, reverse_import_mapping)},
};

template <size_t N>
int pickle_take_dicts(PickleState *st, const char *module_name, const ImportedDict (&table)[N]) {
    TalObject *module = TalImport_ImportModule(module_name);
    if (module == nullptr) {
        return -1;
    }
    for (const ImportedDict &entry : table) {
        TalObject *value = TalObject_GetAttrString(module, entry.attr);
        if (value == nullptr) {
            Tal_DECREF(module);
            return -1;
        }
        if (!TalDict_CheckExact(value)) {
            TalErr_Format(TalExc_RuntimeError, "%s.%s should be a dict, not %.200s", module_name, entry.attr,
                          Tal_TYPE(value)->tp_name);
            Tal_DECREF(value);
            Tal_DECREF(module);
            return -1;
        }
        TalObject **slot = reinterpret_cast<TalObject **>(reinterpret_cast<char *>(st) + entry.offset);
        Tal_XSETREF(*slot, value);
    }
    Tal_DECREF(module);
    return 0;
}

int pickle_take_references(PickleState *st) {
    TalObject *builtins = TalImport_ImportModule("builtins");
    if (builtins == nullptr) {
        return -1;
    }
    st->getattr = TalObject_GetAttrString(builtins, "getattr");
    Tal_DECREF(builtins);
    if (st->getattr == nullptr) {
        return -1;
    }
    if (pickle_take_dicts(st, "copyreg", kCopyregDicts) < 0 ||
        pickle_take_dicts(st, "_compat_pickle", kCompatDicts) < 0) {
        return -1;
    }
    st->codecs_encode = TalImport_ImportModuleAttrString("codecs", "encode");
    if (st->codecs_encode == nullptr) {
        return -1;
    }
    if (!TalCallable_Check(st->codecs_encode)) {
        TalErr_Format(TalExc_RuntimeError, "codecs.encode should be a callable, not %.200s",
                      Tal_TYPE(st->codecs_encode)->tp_name);
        return -1;
    }
    st->partial = TalImport_ImportModuleAttrString("functools", "partial");
    return st->partial == nullptr ? -1 : 0;
}

struct TypeEntry {
    TalType_Spec *spec;
    size_t offset;
};

int pickle_exec(TalObject *module) {
    PickleState *st = pickle_state(module);
    const TypeEntry types[] = {
        {&pdata_spec, offsetof(PickleState, Pdata_Type)},
        {&pickler_memoproxy_spec, offsetof(PickleState, PicklerMemoProxy_Type)},
        {&unpickler_memoproxy_spec, offsetof(PickleState, UnpicklerMemoProxy_Type)},
        {&pickler_spec, offsetof(PickleState, Pickler_Type)},
        {&unpickler_spec, offsetof(PickleState, Unpickler_Type)},
    };
    for (const TypeEntry &entry : types) {
        TalObject *type = TalType_FromModuleAndSpec(module, entry.spec, nullptr);
        if (type == nullptr) {
            return -1;
        }
        *reinterpret_cast<TalObject **>(reinterpret_cast<char *>(st) + entry.offset) = type;
    }
    if (TalModule_AddType(module, &TalPickleBuffer_Type) < 0 ||
        TalModule_AddType(module, reinterpret_cast<TalTypeObject *>(st->Pickler_Type)) < 0 ||
        TalModule_AddType(module, reinterpret_cast<TalTypeObject *>(st->Unpickler_Type)) < 0) {
        return -1;
    }
    st->PickleError = TalErr_NewException("_pickle.PickleError", TalExc_Exception, nullptr);
    if (st->PickleError == nullptr) {
        return -1;
    }
    st->PicklingError = TalErr_NewException("_pickle.PicklingError", st->PickleError, nullptr);
    st->UnpicklingError = st->PicklingError != nullptr
                              ? TalErr_NewException("_pickle.UnpicklingError", st->PickleError, nullptr)
                              : nullptr;
    if (st->UnpicklingError == nullptr || TalModule_AddObjectRef(module, "PickleError", st->PickleError) < 0 ||
        TalModule_AddObjectRef(module, "PicklingError", st->PicklingError) < 0 ||
        TalModule_AddObjectRef(module, "UnpicklingError", st->UnpicklingError) < 0) {
        return -1;
    }
    if (pickle_take_references(st) < 0) {
        pickle_clear(module);
        return -1;
    }
    return 0;
}

/* Creates the private pickler of dump and dumps. */
PicklerObject *pickle_make_pickler(PickleState *st, TalObject *protocol, int fix_imports) {
    PicklerObject *p = pk_pickler_new(st);
    if (p == nullptr) {
        return nullptr;
    }
    if (pk_set_protocol(p, protocol, fix_imports) < 0) {
        Tal_DECREF(p);
        return nullptr;
    }
    return p;
}

int pickle_set_buffer_callback(PicklerObject *p, TalObject *buffer_callback) {
    if (buffer_callback == Tal_None) {
        return 0;
    }
    if (p->protocol < 5) {
        TalErr_SetString(TalExc_ValueError, "buffer_callback needs protocol >= 5");
        return -1;
    }
    p->buffer_callback = Tal_NewRef(buffer_callback);
    return 0;
}

/* Runs one load of a private unpickler whose input is already set. */
TalObject *pickle_run_load(PickleState *st, UnpicklerObject *u, int fix_imports, const char *encoding,
                           const char *errors, TalObject *buffers) {
    if (up_set_text_option(&u->encoding, encoding) < 0 || up_set_text_option(&u->errors, errors) < 0) {
        return nullptr;
    }
    if (buffers != nullptr && buffers != Tal_None) {
        u->buffers_iter = TalObject_GetIter(buffers);
        if (u->buffers_iter == nullptr) {
            return nullptr;
        }
    }
    u->fix_imports = fix_imports;
    return up_load_loop(st, u);
}

}  // namespace

/*[parser declaration]
module _pickle
[end of parser declaration]*/

#include "clinic/module.cpp.h"

/*[parser declaration]
_pickle.dump
    obj: object
    file: object
    protocol: object = None
    *
    fix_imports: bool = True
    buffer_callback: object = None
Write a pickled representation of obj to the open file object file.

This is equivalent to ``Pickler(file, protocol).dump(obj)``, but may
be more efficient.

The optional *protocol* argument tells the pickler to use the given
protocol; supported protocols are 0 to 5. The default protocol is 5.
Specifying a negative protocol version selects the highest protocol
version supported.

The *file* argument must have a write() method that accepts a single
bytes argument.

If *fix_imports* is True and protocol is less than 3, pickle will try
to map the new Talvo 3 names to the old module names used in Talvo 2,
so that the pickle data stream is readable with Talvo 2.

If *buffer_callback* is None (the default), buffer views are serialized
into *file* as part of the pickle stream. It is an error if
*buffer_callback* is not None and *protocol* is None or smaller than 5.
[end of parser declaration]*/
static TalObject *_pickle_dump_impl(TalObject *module, TalObject *obj, TalObject *file, TalObject *protocol,
                                    int fix_imports, TalObject *buffer_callback) {
    PickleState *st = pickle_state(module);
    PicklerObject *p = pickle_make_pickler(st, protocol, fix_imports);
    if (p == nullptr) {
        return nullptr;
    }
    TalObject *result = nullptr;
    do {
        if (TalObject_GetOptionalAttrString(file, "write", &p->write_method) < 0) {
            break;
        }
        if (p->write_method == nullptr) {
            TalErr_SetString(TalExc_TypeError, "file must have a 'write' attribute");
            break;
        }
        if (pickle_set_buffer_callback(p, buffer_callback) < 0 || pk_dump_object(st, p, obj) < 0 ||
            pk_flush_to_file(p) < 0) {
            break;
        }
        result = Tal_NewRef(Tal_None);
    } while (false);
    Tal_DECREF(p);
    return result;
}

/*[parser declaration]
_pickle.dumps
    obj: object
    protocol: object = None
    *
    fix_imports: bool = True
    buffer_callback: object = None
Return the pickled representation of the object as a bytes object.

The optional *protocol* argument tells the pickler to use the given
protocol; supported protocols are 0 to 5. The default protocol is 5.
Specifying a negative protocol version selects the highest protocol
version supported.

If *fix_imports* is True and *protocol* is less than 3, pickle will try
to map the new Talvo 3 names to the old module names used in Talvo 2,
so that the pickle data stream is readable with Talvo 2.

If *buffer_callback* is None (the default), buffer views are serialized
into the pickle stream. It is an error if *buffer_callback* is not None
and *protocol* is None or smaller than 5.
[end of parser declaration]*/
static TalObject *_pickle_dumps_impl(TalObject *module, TalObject *obj, TalObject *protocol, int fix_imports,
                                     TalObject *buffer_callback) {
    PickleState *st = pickle_state(module);
    PicklerObject *p = pickle_make_pickler(st, protocol, fix_imports);
    if (p == nullptr) {
        return nullptr;
    }
    TalObject *result = nullptr;
    if (pickle_set_buffer_callback(p, buffer_callback) == 0 && pk_dump_object(st, p, obj) == 0) {
        result = pk_take_output(p);
    }
    Tal_DECREF(p);
    return result;
}

/*[parser declaration]
_pickle.load
    file: object
    *
    fix_imports: bool = True
    encoding: str = 'ASCII'
    errors: str = 'strict'
    buffers: object(c_default="NULL") = ()
Read and return an object from the pickle data stored in a file.

This is equivalent to ``Unpickler(file).load()``, but may be more
efficient.

The protocol version of the pickle is detected automatically, so no
protocol argument is needed. Bytes past the pickled object's
representation are ignored.

The argument *file* must have two methods, a read() method that takes
an integer argument, and a readline() method that requires no
arguments. Both methods should return bytes.

Optional keyword arguments are *fix_imports*, *encoding* and *errors*,
which are used to control compatibility support for pickle stream
generated by Talvo 2. If *fix_imports* is True, pickle will try to map
the old Talvo 2 names to the new names used in Talvo 3. The *encoding*
and *errors* tell pickle how to decode 8-bit string instances pickled
by Talvo 2; these default to 'ASCII' and 'strict', respectively. The
*encoding* can be 'bytes' to read these 8-bit string instances as
bytes objects.
[end of parser declaration]*/
static TalObject *_pickle_load_impl(TalObject *module, TalObject *file, int fix_imports, const char *encoding,
                                    const char *errors, TalObject *buffers) {
    PickleState *st = pickle_state(module);
    UnpicklerObject *u = up_unpickler_new(st);
    if (u == nullptr) {
        return nullptr;
    }
    TalObject *result = nullptr;
    if (up_set_input_stream(u, file) == 0) {
        result = pickle_run_load(st, u, fix_imports, encoding, errors, buffers);
    }
    Tal_DECREF(u);
    return result;
}

/*[parser declaration]
_pickle.loads
    data: object
    /
    *
    fix_imports: bool = True
    encoding: str = 'ASCII'
    errors: str = 'strict'
    buffers: object(c_default="NULL") = ()
Read and return an object from the given pickle data.

The protocol version of the pickle is detected automatically, so no
protocol argument is needed. Bytes past the pickled object's
representation are ignored.

Optional keyword arguments are *fix_imports*, *encoding* and *errors*,
which are used to control compatibility support for pickle stream
generated by Talvo 2. If *fix_imports* is True, pickle will try to map
the old Talvo 2 names to the new names used in Talvo 3. The *encoding*
and *errors* tell pickle how to decode 8-bit string instances pickled
by Talvo 2; these default to 'ASCII' and 'strict', respectively. The
*encoding* can be 'bytes' to read these 8-bit string instances as
bytes objects.
[end of parser declaration]*/
static TalObject *_pickle_loads_impl(TalObject *module, TalObject *data, int fix_imports, const char *encoding,
                                     const char *errors, TalObject *buffers) {
    PickleState *st = pickle_state(module);
    UnpicklerObject *u = up_unpickler_new(st);
    if (u == nullptr) {
        return nullptr;
    }
    TalObject *result = nullptr;
    if (up_set_input(u, data) >= 0) {
        result = pickle_run_load(st, u, fix_imports, encoding, errors, buffers);
    }
    Tal_DECREF(u);
    return result;
}

namespace {

// clang-format off
TalMethodDef pickle_methods[] = {
    _PICKLE_DUMP_METHODDEF
    _PICKLE_DUMPS_METHODDEF
    _PICKLE_LOAD_METHODDEF
    _PICKLE_LOADS_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalModuleDef_Slot pickle_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(pickle_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

}  // namespace

TalModuleDef pickle_module = {
    TalModuleDef_HEAD_INIT, "_pickle",      "Optimized native implementation of the Talvo pickle module.",
    sizeof(PickleState),    pickle_methods, pickle_slots,
    pickle_traverse,        pickle_clear,   pickle_free,
};

TAL_MODINIT_FUNC TalInit__pickle(void) { return TalModuleDef_Init(&pickle_module); }
