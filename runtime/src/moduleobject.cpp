/* Module objects and module definitions: creation from a single-phase
   definition (TalModule_Create2) or from a multi-phase one and a spec
   (TalModule_FromDefAndSpec2, TalModule_ExecDef), the per-module state and
   its traverse, clear and free hooks, the helpers that add attributes, and
   the per-interpreter registry of single-phase modules. Part of
   libtalvo3.14, built from runtime/src with the rest of the runtime. */
#include "internal/call.h"
#include "internal/state.h"

#include <atomic>
#include <cstddef>
#include <mutex>

// Builds module objects and carries them from creation to release. A new module first gets its
// dict and standard attributes, then zero-filled state, functions and doc string; single-phase
// creation marks it executed at once, while a multi-phase module waits for TalModule_ExecDef to
// run its exec slots. The definition, state pointer and exec flags stored along the way decide
// whether the type's dealloc, traverse and clear functions call the definition's own hooks.
// TalModuleDef_Init numbers each definition, and that number is the module's position in the
// interpreter's list. The interned names must exist before the first module is made, so
// _TalModule_InitNames has to run early.
thread_local const char *_TalImport_PackageContext = nullptr;

namespace {

/* Interned attribute names, made by _TalModule_InitNames. */
struct ModuleNames {
    TalObject *name, *doc, *package, *loader, *spec, *file, *getattr, *dir, *origin;
} mod_names;

/* Index given to the next definition passed to TalModuleDef_Init; 0 means
   "not initialised". */
std::atomic<Tal_ssize_t> next_module_index{1};

/* Whether the hooks of the definition may look at the state: not when the
   module asks for state and has none (it failed before it got one). */
bool module_hooks_allowed(TalModuleObject *m) {
    // With m_size 16 and no state yet the answer is no, so a hook cannot follow a NULL state
    // pointer. With m_size 0 or -1 there is no state to wait for, and the hooks may run as soon as
    // md_def is set.
    return m->md_def != nullptr && (m->md_def->m_size <= 0 || m->md_state != nullptr);
}

// Unchecked cast: the caller must already know that op is a module, which is why the public
// functions test TalModule_Check first.
inline TalModuleObject *mod(TalObject *op) { return (TalModuleObject *)op; }

/* Fills the standard attributes of a new module. */
int module_init_dict(TalModuleObject *m, TalObject *name, TalObject *doc) {
    // The dict must exist already. Running this again on a live module, as a second __init__ call
    // does, resets these five attributes and leaves the other entries alone.
    TalObject *dict = m->md_dict;
    if (doc == nullptr) {
        doc = Tal_None;
    }
    if (TalDict_SetItem(dict, mod_names.name, name) < 0 || TalDict_SetItem(dict, mod_names.doc, doc) < 0 ||
        TalDict_SetItem(dict, mod_names.package, Tal_None) < 0 ||
        TalDict_SetItem(dict, mod_names.loader, Tal_None) < 0 ||
        TalDict_SetItem(dict, mod_names.spec, Tal_None) < 0) {
        return -1;
    }
    // md_name is a second copy of the name that outlives changes to the dict, so module_clear can
    // still name the module in its message. Only an exact str is kept: it cannot refer back to the
    // module, so module_traverse has no need to visit it.
    if (TalUnicode_CheckExact(name)) {
        Tal_XSETREF(m->md_name, Tal_NewRef(name));
    }
    return 0;
}

// The order matters: the object leaves the collector before its fields go away, weak references
// are cleared while it is still whole, and m_free runs before the dict and the state memory are
// released because it may use both.
void module_dealloc(TalObject *op) {
    TalModuleObject *m = mod(op);
    TalObject_GC_UnTrack(op);
    if (m->md_weaklist != nullptr) {
        TalObject_ClearWeakRefs(op);
    }
    /* A module whose exec failed part-way still has state to release. */
    if (m->md_def != nullptr && m->md_def->m_free != nullptr && (m->md_exec_done || m->md_exec_tried) &&
        module_hooks_allowed(m)) {
        m->md_def->m_free(m);
    }
    Tal_XDECREF(m->md_dict);
    Tal_XDECREF(m->md_name);
    if (m->md_state != nullptr) {
        TalMem_Free(m->md_state);
    }
    Tal_TYPE(op)->tp_free(op);
}

// The definition's hook goes first and a nonzero result stops the walk, as the collector's visit
// protocol requires. The hook can be called between creation and execution, when the state is
// allocated but still all zero, so m_traverse has to accept NULL fields.
int module_traverse(TalObject *op, visitproc visit, void *arg) {
    TalModuleObject *m = mod(op);
    if (m->md_def != nullptr && m->md_def->m_traverse != nullptr && module_hooks_allowed(m)) {
        int res = m->md_def->m_traverse(op, visit, arg);
        if (res) {
            return res;
        }
    }
    Tal_VISIT(m->md_dict);
    return 0;
}

int module_clear(TalObject *op) {
    TalModuleObject *m = mod(op);
    if (m->md_def != nullptr && m->md_def->m_clear != nullptr && module_hooks_allowed(m)) {
        int res = m->md_def->m_clear(op);
        // The collector has no caller to hand an exception to, so one left by m_clear is reported
        // as unraisable here instead of leaking into unrelated code.
        if (TalErr_Occurred()) {
            if (m->md_name != nullptr) {
                TalErr_FormatUnraisable("Exception ignored in m_clear of module %U", m->md_name);
            } else {
                TalErr_FormatUnraisable("Exception ignored in m_clear of module");
            }
        }
        if (res) {
            return res;
        }
    }
    // Tal_CLEAR sets the field to NULL, so a module can outlive its dict. That is why the
    // attribute, repr and dir functions test md_dict before using it.
    Tal_CLEAR(m->md_dict);
    return 0;
}

/* Attribute lookup, then the module's own __getattr__, then the standard
   message. */
TalObject *module_getattro(TalObject *op, TalObject *name) {
    TalObject *attr = TalObject_GenericGetAttr(op, name);
    // Only an AttributeError leads to the fallbacks; another exception from the generic lookup
    // goes to the caller unchanged.
    if (attr != nullptr || !TalErr_ExceptionMatches(TalExc_AttributeError)) {
        return attr;
    }
    TalErr_Clear();
    TalObject *dict = mod(op)->md_dict;
    if (dict != nullptr) {
        TalObject *getattr = nullptr;
        if (TalDict_GetItemRef(dict, mod_names.getattr, &getattr) < 0) {
            return nullptr;
        }
        // __getattr__ is read straight from the dict, so it is a plain function that receives the
        // attribute name alone, without the module. Its result or its exception is final, and the
        // standard message is not built after it.
        if (getattr != nullptr) {
            TalObject *result = TalObject_CallOneArg(getattr, name);
            Tal_DECREF(getattr);
            return result;
        }
        TalObject *mod_name = nullptr;
        if (TalDict_GetItemRef(dict, mod_names.name, &mod_name) < 0) {
            return nullptr;
        }
        // A __name__ that is missing or is not a str falls through to the message without a name,
        // since %U needs a str object.
        if (mod_name != nullptr) {
            if (TalUnicode_Check(mod_name)) {
                TalErr_Format(TalExc_AttributeError, "module '%U' has no attribute '%U'", mod_name, name);
                Tal_DECREF(mod_name);
                return nullptr;
            }
            Tal_DECREF(mod_name);
        }
    }
    TalErr_Format(TalExc_AttributeError, "module has no attribute '%U'", name);
    return nullptr;
}

/* A str value of the module dict, as a new reference; NULL when missing or
   not a str (without an exception) or on error. */
TalObject *module_dict_str(TalObject *dict, TalObject *key) {
    TalObject *value = nullptr;
    if (dict == nullptr || TalDict_GetItemRef(dict, key, &value) <= 0) {
        return nullptr;
    }
    if (!TalUnicode_Check(value)) {
        Tal_DECREF(value);
        return nullptr;
    }
    return value;
}

// Reads __spec__.origin and compares it with "built-in". A missing or None spec, a missing origin
// or one that is not a str all give false.
bool module_is_builtin(TalObject *dict) {
    TalObject *spec = nullptr;
    if (dict == nullptr || TalDict_GetItemRef(dict, mod_names.spec, &spec) <= 0) {
        return false;
    }
    TalObject *origin = nullptr;
    bool builtin = false;
    if (spec != Tal_None && TalObject_GetOptionalAttr(spec, mod_names.origin, &origin) > 0) {
        builtin = TalUnicode_Check(origin) && TalUnicode_CompareWithASCIIString(origin, "built-in") == 0;
        Tal_DECREF(origin);
    }
    Tal_DECREF(spec);
    return builtin;
}

// A module's __file__ wins over its spec. A module named spam gives <module 'spam' from '...'>
// with a file, <module 'spam' (built-in)> with a built-in origin, and <module 'spam'> otherwise.
TalObject *module_repr(TalObject *op) {
    TalObject *dict = mod(op)->md_dict;
    TalObject *name = module_dict_str(dict, mod_names.name);
    // NULL from module_dict_str has two meanings, so TalErr_Occurred separates a real error from a
    // name that is missing or not a str, which is shown as '?'. The same test follows the lookup
    // of the file.
    if (name == nullptr) {
        if (TalErr_Occurred()) {
            return nullptr;
        }
        name = TalUnicode_FromString("?");
        if (name == nullptr) {
            return nullptr;
        }
    }
    TalObject *result;
    TalObject *file = module_dict_str(dict, mod_names.file);
    if (file != nullptr) {
        result = TalUnicode_FromFormat("<module %R from %R>", name, file);
        Tal_DECREF(file);
    } else if (TalErr_Occurred()) {
        result = nullptr;
    } else if (module_is_builtin(dict)) {
        result = TalUnicode_FromFormat("<module %R (built-in)>", name);
    } else {
        result = TalUnicode_FromFormat("<module %R>", name);
    }
    Tal_DECREF(name);
    return result;
}

// Creates the dict but no standard attributes; those come from module_init. A subclass whose
// __init__ does not call the base one therefore has a module with an empty dict, and the NULL
// tests on __name__ elsewhere cover that case.
TalObject *module_new(TalTypeObject *type, TalObject *, TalObject *) {
    TalObject *op = type->tp_alloc(type, 0);
    if (op == nullptr) {
        return nullptr;
    }
    TalModuleObject *m = mod(op);
    m->md_dict = TalDict_New();
    if (m->md_dict == nullptr) {
        Tal_DECREF(op);
        return nullptr;
    }
    return op;
}

int module_init(TalObject *op, TalObject *args, TalObject *kwargs) {
    static char *const keywords[] = {(char *)"name", (char *)"doc", nullptr};
    TalObject *name, *doc = Tal_None;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "U|O:module", keywords, &name, &doc)) {
        return -1;
    }
    TalModuleObject *m = mod(op);
    // The dict may be gone if __init__ is called on a module the collector has already cleared, so
    // a new one is made when needed.
    if (m->md_dict == nullptr) {
        m->md_dict = TalDict_New();
        if (m->md_dict == nullptr) {
            return -1;
        }
    }
    return module_init_dict(m, name, doc);
}

// A __dir__ entry in the module dict replaces the default listing. It is called without arguments,
// and its result is returned as it is.
TalObject *module_dir(TalObject *op, TalObject *) {
    TalObject *dict = mod(op)->md_dict;
    if (dict == nullptr || !TalDict_Check(dict)) {
        TalErr_Format(TalExc_TypeError, "<module>.__dict__ is not a dictionary");
        return nullptr;
    }
    TalObject *dirfunc = nullptr;
    if (TalDict_GetItemRef(dict, mod_names.dir, &dirfunc) < 0) {
        return nullptr;
    }
    if (dirfunc != nullptr) {
        TalObject *result = TalObject_CallNoArgs(dirfunc);
        Tal_DECREF(dirfunc);
        return result;
    }
    return TalDict_Keys(dict);
}

TalMethodDef module_methods[] = {
    {"__dir__", _TalCFunction_CAST(module_dir), METH_NOARGS,
     "__dir__($self, /)\n--\n\nList the module's attributes."},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only applies to the slot, not to its contents: code cannot put another dict in place, so
// md_dict keeps pointing at the one made here, but entries can be changed freely.
TalMemberDef module_members[] = {
    {"__dict__", _Tal_T_OBJECT, offsetof(TalModuleObject, md_dict), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

/* Adds the functions of a method table to any object, bound to it, with
   __module__ set to modname. */
int module_add_functions_to(TalObject *obj, TalObject *modname, TalMethodDef *functions) {
    // The table ends at the entry whose ml_name is NULL. On failure the functions already added
    // stay on the object, so a caller that is still building it has to drop the whole object.
    for (TalMethodDef *fdef = functions; fdef->ml_name != nullptr; fdef++) {
        if (fdef->ml_flags & (METH_CLASS | METH_STATIC)) {
            TalErr_SetString(TalExc_SystemError, "module functions cannot set METH_CLASS or METH_STATIC");
            return -1;
        }
        TalObject *func = TalCFunction_NewEx(fdef, obj, modname);
        if (func == nullptr) {
            return -1;
        }
        // The attribute holds its own reference, so the local one is released whether or not the
        // assignment worked.
        int rc = TalObject_SetAttrString(obj, fdef->ml_name, func);
        Tal_DECREF(func);
        if (rc < 0) {
            return -1;
        }
    }
    return 0;
}

// Can be called repeatedly: existing state is kept, so TalModule_ExecDef may ask again after
// TalModule_FromDefAndSpec2 without wiping anything. A size of zero or below means no block at
// all. The memory is zero-filled, which lets hooks tell fields not yet set from live ones.
int module_alloc_state(TalModuleObject *m, Tal_ssize_t size) {
    if (size <= 0 || m->md_state != nullptr) {
        return 0;
    }
    m->md_state = TalMem_Calloc(1, (size_t)size);
    if (m->md_state == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    return 0;
}

/* The values of the slots of a multi-phase definition, with the checks on
   duplicated and unknown slots. */
struct ModuleSlots {
    TalObject *(*create)(TalObject *, TalModuleDef *) = nullptr;
    // Defaults for a definition that leaves these slots out: it may load in subinterpreters that
    // share the runtime lock, but not in one with its own, and it is taken to need the lock.
    intptr_t multiple_interpreters = (intptr_t)Tal_MOD_MULTIPLE_INTERPRETERS_SUPPORTED;
    intptr_t gil = (intptr_t)Tal_MOD_GIL_USED;
};

// Runs before any module object exists, so a bad table is refused with nothing to undo. The table
// ends at slot ID 0, and a NULL table counts as empty.
int module_scan_slots(TalModuleDef *def, const char *name, ModuleSlots *out) {
    bool has_multiple_interpreters = false, has_gil = false;
    for (TalModuleDef_Slot *cur = def->m_slots; cur != nullptr && cur->slot != 0; cur++) {
        switch (cur->slot) {
        case Tal_mod_create:
            if (out->create != nullptr) {
                TalErr_Format(TalExc_SystemError, "module %s has multiple create slots", name);
                return -1;
            }
            out->create = (TalObject * (*)(TalObject *, TalModuleDef *)) cur->value;
            break;
        // Exec slots may appear several times, so there is no duplicate check; TalModule_ExecDef
        // runs them later in table order.
        case Tal_mod_exec:
            break;
        case Tal_mod_multiple_interpreters:
            if (has_multiple_interpreters) {
                TalErr_Format(TalExc_SystemError, "module %s has more than one 'multiple interpreters' slots",
                              name);
                return -1;
            }
            has_multiple_interpreters = true;
            out->multiple_interpreters = (intptr_t)cur->value;
            break;
        case Tal_mod_gil:
            if (has_gil) {
                TalErr_Format(TalExc_SystemError, "module %s has more than one 'gil' slots", name);
                return -1;
            }
            has_gil = true;
            out->gil = (intptr_t)cur->value;
            break;
        default:
            TalErr_Format(TalExc_SystemError, "module %s uses unknown slot ID %i", name, cur->slot);
            return -1;
        }
    }
    return 0;
}

// In a subinterpreter with its own lock, only a module that declares per-interpreter lock support
// passes; the default value is refused. In one that shares the lock, only NOT_SUPPORTED is
// refused. Even then the interpreter's check_extensions setting has the last word, through
// _TalImport_CheckSubinterpIncompatible.
int check_subinterp_support(const char *name, intptr_t multiple_interpreters) {
    TalInterpreterState *interp = _TalInterpreterState_GET();
    if (_Tal_IsMainInterpreter(interp)) {
        return 0;
    }
    bool own_gil = _TalInterpreterState_HasOwnLock(interp);
    bool refused = multiple_interpreters == (intptr_t)Tal_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED ||
                   (multiple_interpreters != (intptr_t)Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED && own_gil);
    return refused ? _TalImport_CheckSubinterpIncompatible(name) : 0;
}

}  // namespace

/* The current interpreter's check_extensions setting; the main interpreter
   loads every module. */
int _TalImport_SetCheckMultiInterpExtensions(int check) {
    // Returns the previous value so that the caller can restore it afterwards. The change reaches
    // only the current interpreter and counts for later load checks, not for modules already
    // loaded.
    TalInterpreterState *interp = _TalInterpreterState_GET();
    int old = interp->config.check_extensions;
    interp->config.check_extensions = check;
    return old;
}

// Returns 0 when loading may go on, or -1 with ImportError set. It does not look at what the
// module declares: the caller has already decided that the module is incompatible.
int _TalImport_CheckSubinterpIncompatible(const char *name) {
    TalInterpreterState *interp = _TalInterpreterState_GET();
    if (_Tal_IsMainInterpreter(interp) || !interp->config.check_extensions) {
        return 0;
    }
    TalErr_Format(TalExc_ImportError, "module %s does not support loading in subinterpreters", name);
    return -1;
}

// Names that already exist are skipped, so a call repeated after a failure goes on with the
// missing ones. Returns -1 at the first string that cannot be made.
int _TalModule_InitNames(void) {
    struct {
        TalObject **slot;
        const char *text;
    } const table[] = {
        {&mod_names.name, "__name__"},       {&mod_names.doc, "__doc__"},   {&mod_names.package, "__package__"},
        {&mod_names.loader, "__loader__"},   {&mod_names.spec, "__spec__"}, {&mod_names.file, "__file__"},
        {&mod_names.getattr, "__getattr__"}, {&mod_names.dir, "__dir__"},   {&mod_names.origin, "origin"},
    };
    for (const auto &entry : table) {
        if (*entry.slot == nullptr) {
            *entry.slot = TalUnicode_InternFromString(entry.text);
            if (*entry.slot == nullptr) {
                return -1;
            }
        }
    }
    return 0;
}

/* ---- the types ---------------------------------------------------------- */

TalTypeObject TalModule_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "module",
    .tp_basicsize = sizeof(TalModuleObject),
    .tp_dealloc = module_dealloc,
    .tp_repr = module_repr,
    .tp_getattro = module_getattro,
    .tp_setattro = TalObject_GenericSetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE,
    .tp_doc = "module(name, doc=None)\n--\n\nCreate a module object.\n\n"
              "The name must be a string; the optional doc argument can have any type.",
    .tp_traverse = module_traverse,
    .tp_clear = module_clear,
    .tp_weaklistoffset = offsetof(TalModuleObject, md_weaklist),
    .tp_methods = module_methods,
    .tp_members = module_members,
    .tp_dictoffset = offsetof(TalModuleObject, md_dict),
    .tp_init = module_init,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = module_new,
    .tp_free = TalObject_GC_Del,
};

// TalModuleDef_Init stamps this type on a definition, which lets a plain C struct be handed around
// as a runtime object.
TalTypeObject TalModuleDef_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "moduledef",
    .tp_basicsize = sizeof(TalModuleDef),
    .tp_flags = Tal_TPFLAGS_DEFAULT,
};

/* ---- definitions ---------------------------------------------------------- */

TalObject *TalModuleDef_Init(TalModuleDef *def) {
    if (def == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    /* One definition is shared by every interpreter that loads its module,
       and interpreters with their own runtime lock may load it at once. */
    static std::mutex init_mutex;
    std::lock_guard<std::mutex> hold(init_mutex);
    // Index 0 marks a definition not seen before. The first one initialised gets 1, the next gets
    // 2, and a repeated call keeps the number, which must stay fixed because the interpreters'
    // module lists are indexed by it.
    if (def->m_base.m_index == 0) {
        Tal_SET_TYPE(def, &TalModuleDef_Type);
        def->m_base.m_index = next_module_index.fetch_add(1);
    }
    if (def->m_base.ob_base.ob_refcnt == 0) {
        /* A definition filled in without the static head: it lives as long
           as the code that defined it, so it is made immortal. */
        def->m_base.ob_base.ob_refcnt_full = _Tal_STATIC_IMMORTAL_REFCNT;
    }
    return (TalObject *)def;
}

/* ---- module objects ---------------------------------------------------------- */

TalObject *TalModule_NewObject(TalObject *name) {
    if (name == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    TalModuleObject *m = TalObject_GC_New(TalModuleObject, &TalModule_Type);
    if (m == nullptr) {
        return nullptr;
    }
    // Every field is set before the first step that can fail, because the failure path drops the
    // object and module_dealloc then reads these pointers and flags.
    m->md_dict = nullptr;
    m->md_def = nullptr;
    m->md_state = nullptr;
    m->md_weaklist = nullptr;
    m->md_name = nullptr;
    m->md_exec_done = 0;
    m->md_exec_tried = 0;
    m->md_gil = (int)(intptr_t)Tal_MOD_GIL_USED;
    m->md_dict = TalDict_New();
    if (m->md_dict == nullptr || module_init_dict(m, name, nullptr) < 0) {
        Tal_DECREF(m);
        return nullptr;
    }
    // Tracking comes last, so the collector does not meet a module whose dict is still being
    // filled.
    TalObject_GC_Track(m);
    return (TalObject *)m;
}

TalObject *TalModule_New(const char *name) {
    TalObject *nameobj = TalUnicode_FromString(name);
    if (nameobj == nullptr) {
        return nullptr;
    }
    TalObject *m = TalModule_NewObject(nameobj);
    Tal_DECREF(nameobj);
    return m;
}

// The result is borrowed: no reference is added, so it stays valid only while the module keeps its
// dict. The name and filename functions below return new references instead.
TalObject *TalModule_GetDict(TalObject *m) {
    if (m == nullptr || !TalModule_Check(m)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    return mod(m)->md_dict;
}

// Reads __name__ from the dict, not md_name, so it follows later changes made by module code. A
// missing name or one that is not a str becomes SystemError, unless the lookup itself already
// raised something.
TalObject *TalModule_GetNameObject(TalObject *m) {
    if (m == nullptr || !TalModule_Check(m)) {
        TalErr_BadArgument();
        return nullptr;
    }
    TalObject *name = module_dict_str(mod(m)->md_dict, mod_names.name);
    if (name == nullptr) {
        if (!TalErr_Occurred()) {
            TalErr_SetString(TalExc_SystemError, "nameless module");
        }
        return nullptr;
    }
    return name;
}

const char *TalModule_GetName(TalObject *m) {
    TalObject *name = TalModule_GetNameObject(m);
    if (name == nullptr) {
        return nullptr;
    }
    /* The module dict keeps the name alive. */
    Tal_DECREF(name);
    return TalUnicode_AsUTF8(name);
}

TalObject *TalModule_GetFilenameObject(TalObject *m) {
    if (m == nullptr || !TalModule_Check(m)) {
        TalErr_BadArgument();
        return nullptr;
    }
    TalObject *file = module_dict_str(mod(m)->md_dict, mod_names.file);
    if (file == nullptr) {
        if (!TalErr_Occurred()) {
            TalErr_SetString(TalExc_SystemError, "module filename missing");
        }
        return nullptr;
    }
    return file;
}

// NULL can also mean that the module was not made from a definition; no exception is set then, so
// callers need TalErr_Occurred to tell the two apart.
TalModuleDef *TalModule_GetDef(TalObject *m) {
    if (m == nullptr || !TalModule_Check(m)) {
        TalErr_BadArgument();
        return nullptr;
    }
    return mod(m)->md_def;
}

// NULL without an exception means that the module has no state, for example when m_size is 0. The
// pointer belongs to the module and is freed by module_dealloc.
void *TalModule_GetState(TalObject *m) {
    if (m == nullptr || !TalModule_Check(m)) {
        TalErr_BadArgument();
        return nullptr;
    }
    return mod(m)->md_state;
}

// Goes through ordinary attribute assignment instead of the module dict, so it also works on an
// object from a create slot that is not a module.
int TalModule_SetDocString(TalObject *m, const char *doc) {
    TalObject *v = TalUnicode_FromString(doc);
    if (v == nullptr) {
        return -1;
    }
    int rc = TalObject_SetAttr(m, mod_names.doc, v);
    Tal_DECREF(v);
    return rc;
}

int TalModule_AddFunctions(TalObject *m, TalMethodDef *functions) {
    TalObject *name = TalModule_GetNameObject(m);
    if (name == nullptr) {
        return -1;
    }
    int rc = module_add_functions_to(m, name, functions);
    Tal_DECREF(name);
    return rc;
}

TalObject *TalModule_Create2(TalModuleDef *def, int api_version) {
    (void)api_version;
    if (TalModuleDef_Init(def) == nullptr) {
        return nullptr;
    }
    const char *name = def->m_name;
    /* A single-phase entry run by the loader gets the full dotted name when
       its definition names the last component. */
    if (_TalImport_PackageContext != nullptr) {
        const char *dot = strrchr(_TalImport_PackageContext, '.');
        if (dot != nullptr && strcmp(name, dot + 1) == 0) {
            name = _TalImport_PackageContext;
            _TalImport_PackageContext = nullptr;
        }
    }
    if (def->m_slots != nullptr) {
        TalErr_Format(TalExc_SystemError, "module %s: TalModule_Create is incompatible with m_slots", name);
        return nullptr;
    }
    TalObject *m = TalModule_New(name);
    if (m == nullptr) {
        return nullptr;
    }
    if (module_alloc_state(mod(m), def->m_size) < 0 ||
        (def->m_methods != nullptr && TalModule_AddFunctions(m, def->m_methods) < 0) ||
        (def->m_doc != nullptr && TalModule_SetDocString(m, def->m_doc) < 0)) {
        Tal_DECREF(m);
        return nullptr;
    }
    // The definition is attached only after every step has worked. On an earlier failure md_def is
    // still NULL, so dropping the module frees its state without calling m_free on a half-built
    // module.
    mod(m)->md_def = def;
    mod(m)->md_exec_done = 1;
    return m;
}

// Returns a new reference to an object that is prepared but not executed; TalModule_ExecDef has to
// follow. The checks on m_size, slots and interpreter support come before creation, so a refused
// definition never reaches its create slot.
TalObject *TalModule_FromDefAndSpec2(TalModuleDef *def, TalObject *spec, int api_version) {
    (void)api_version;
    if (TalModuleDef_Init(def) == nullptr || spec == nullptr) {
        if (spec == nullptr) {
            TalErr_BadInternalCall();
        }
        return nullptr;
    }
    TalObject *nameobj = TalObject_GetAttrString(spec, "name");
    if (nameobj == nullptr) {
        return nullptr;
    }
    if (!TalUnicode_Check(nameobj)) {
        TalErr_SetString(TalExc_TypeError, "spec.name must be a string");
        Tal_DECREF(nameobj);
        return nullptr;
    }
    // The text belongs to nameobj, so nameobj is held until the last message that could use it.
    const char *name = TalUnicode_AsUTF8(nameobj);
    TalObject *m = nullptr;
    ModuleSlots slots;
    if (name == nullptr) {
        goto error;
    }
    if (def->m_size < 0) {
        TalErr_Format(TalExc_SystemError, "module %s: m_size may not be negative for multi-phase initialization",
                      name);
        goto error;
    }
    if (module_scan_slots(def, name, &slots) < 0 ||
        check_subinterp_support(name, slots.multiple_interpreters) < 0) {
        goto error;
    }
    // A create slot must either return an object with no exception set or return NULL with one
    // set. Both mismatches become SystemError, and an object returned together with an exception
    // is released on the error path.
    if (slots.create != nullptr) {
        m = slots.create(spec, def);
        if (m == nullptr) {
            if (!TalErr_Occurred()) {
                TalErr_Format(TalExc_SystemError, "creation of module %s failed without setting an exception",
                              name);
            }
            goto error;
        }
        if (TalErr_Occurred()) {
            _TalErr_FormatFromCause(TalExc_SystemError, "creation of module %s raised unreported exception", name);
            goto error;
        }
    } else {
        m = TalModule_NewObject(nameobj);
        if (m == nullptr) {
            goto error;
        }
    }
    if (TalModule_Check(m)) {
        TalModuleObject *md = mod(m);
        // Setting md_def before the state exists is fine for the collector: while m_size is
        // positive and md_state is NULL, module_hooks_allowed keeps the hooks from running.
        md->md_def = def;
        md->md_gil = (int)slots.gil;
        if (module_alloc_state(md, def->m_size) < 0) {
            goto error;
        }
    } else if (def->m_size > 0 || def->m_traverse != nullptr || def->m_clear != nullptr ||
               def->m_free != nullptr) {
        TalErr_Format(TalExc_SystemError, "module %s is not a module object, but requests module state", name);
        goto error;
    }
    if (def->m_methods != nullptr && module_add_functions_to(m, nameobj, def->m_methods) < 0) {
        goto error;
    }
    if (def->m_doc != nullptr && TalModule_SetDocString(m, def->m_doc) < 0) {
        goto error;
    }
    Tal_DECREF(nameobj);
    return m;

error:
    Tal_DECREF(nameobj);
    Tal_XDECREF(m);
    return nullptr;
}

// Requires a real module: TalModule_GetName rejects anything else before the casts below. Slots
// run in table order and the first failure ends the run, so effects of earlier slots remain. A
// definition without exec slots is simply marked as done.
int TalModule_ExecDef(TalObject *m, TalModuleDef *def) {
    const char *name = TalModule_GetName(m);
    if (name == nullptr) {
        return -1;
    }
    if (def->m_size >= 0 && module_alloc_state(mod(m), def->m_size) < 0) {
        return -1;
    }
    for (TalModuleDef_Slot *cur = def->m_slots; cur != nullptr && cur->slot != 0; cur++) {
        if (cur->slot != Tal_mod_exec) {
            continue;
        }
        // Set before the call, so that if the slot fails after filling part of the state,
        // module_dealloc still calls m_free to release it.
        mod(m)->md_exec_tried = 1;
        int rc = ((int (*)(TalObject *))cur->value)(m);
        if (rc != 0) {
            if (!TalErr_Occurred()) {
                TalErr_Format(TalExc_SystemError, "execution of module %s failed without setting an exception",
                              name);
            }
            return -1;
        }
        // A slot that returns 0 but leaves an exception set counts as failed; the leftover
        // exception becomes the cause of the new SystemError.
        if (TalErr_Occurred()) {
            _TalErr_FormatFromCause(TalExc_SystemError, "execution of module %s raised unreported exception",
                                    name);
            return -1;
        }
    }
    mod(m)->md_exec_done = 1;
    return 0;
}

/* ---- adding attributes ---------------------------------------------------- */

int TalModule_AddObjectRef(TalObject *m, const char *name, TalObject *value) {
    if (m == nullptr || !TalModule_Check(m)) {
        TalErr_SetString(TalExc_TypeError, "TalModule_AddObjectRef() first argument must be a module");
        return -1;
    }
    if (value == nullptr) {
        if (!TalErr_Occurred()) {
            TalErr_SetString(TalExc_SystemError,
                             "TalModule_AddObjectRef() must be called with an exception raised if value is NULL");
        }
        return -1;
    }
    TalObject *dict = mod(m)->md_dict;
    if (dict == nullptr) {
        TalErr_Format(TalExc_SystemError, "module '%s' has no __dict__", TalModule_GetName(m));
        return -1;
    }
    return TalDict_SetItemString(dict, name, value);
}

// Takes over the caller's reference on success and on failure alike, so the caller must not
// release value afterwards. XDECREF allows for a NULL value.
int TalModule_Add(TalObject *m, const char *name, TalObject *value) {
    int rc = TalModule_AddObjectRef(m, name, value);
    Tal_XDECREF(value);
    return rc;
}

// Takes over the reference only on success. After -1 the caller still owns value and has to
// release it, unlike with TalModule_Add.
int TalModule_AddObject(TalObject *m, const char *name, TalObject *value) {
    int rc = TalModule_AddObjectRef(m, name, value);
    if (rc == 0) {
        Tal_DECREF(value);
    }
    return rc;
}

// A failed conversion yields NULL, which TalModule_Add turns into -1 with the original exception
// kept. The string version below works the same way.
int TalModule_AddIntConstant(TalObject *m, const char *name, long value) {
    return TalModule_Add(m, name, TalLong_FromLong(value));
}

int TalModule_AddStringConstant(TalObject *m, const char *name, const char *value) {
    return TalModule_Add(m, name, TalUnicode_FromString(value));
}

// The type is made ready before it becomes visible in the module. Its attribute name is the part
// after the last dot, so "pkg.spam.Eggs" is added as Eggs, and a name without a dot is used whole.
// The caller's reference to the type is untouched.
int TalModule_AddType(TalObject *m, TalTypeObject *type) {
    if (!TalType_HasFeature(type, Tal_TPFLAGS_READY) && TalType_Ready(type) < 0) {
        return -1;
    }
    const char *name = strrchr(type->tp_name, '.');
    name = name != nullptr ? name + 1 : type->tp_name;
    return TalModule_AddObjectRef(m, name, (TalObject *)type);
}

/* ---- single-phase modules by index ------------------------------------ */

TalObject *TalState_FindModule(TalModuleDef *def) {
    if (def == nullptr || def->m_slots != nullptr) {
        return nullptr;
    }
    Tal_ssize_t index = def->m_base.m_index;
    TalObject *list = _TalInterpreterState_GET()->modules_by_index;
    if (index == 0 || list == nullptr || index >= TalList_GET_SIZE(list)) {
        return nullptr;
    }
    TalObject *m = TalList_GET_ITEM(list, index);
    // None fills the positions of definitions not registered in this interpreter, so it has to be
    // reported as not found.
    return m == Tal_None ? nullptr : m;
}

// Registers m for the current interpreter only. The list holds its own reference, so the caller
// keeps the one it has, and a module registered earlier under the same index is replaced.
int TalState_AddModule(TalObject *m, TalModuleDef *def) {
    if (def == nullptr) {
        TalErr_SetString(TalExc_SystemError, "module definition is NULL");
        return -1;
    }
    if (def->m_slots != nullptr) {
        TalErr_SetString(TalExc_SystemError, "TalState_AddModule called on module with slots");
        return -1;
    }
    if (m == nullptr) {
        TalErr_BadInternalCall();
        return -1;
    }
    if (TalModuleDef_Init(def) == nullptr) {
        return -1;
    }
    TalInterpreterState *interp = _TalInterpreterState_GET();
    if (interp->modules_by_index == nullptr) {
        interp->modules_by_index = TalList_New(0);
        if (interp->modules_by_index == nullptr) {
            return -1;
        }
    }
    TalObject *list = interp->modules_by_index;
    Tal_ssize_t index = def->m_base.m_index;
    // Pads with None until the index exists: for index 3 and an empty list, four entries are
    // appended and the last is then overwritten. Position 0 stays None because indexes start at 1.
    while (TalList_GET_SIZE(list) <= index) {
        if (TalList_Append(list, Tal_None) < 0) {
            return -1;
        }
    }
    return TalList_SetItem(list, index, Tal_NewRef(m));
}

int TalState_RemoveModule(TalModuleDef *def) {
    if (def == nullptr) {
        TalErr_SetString(TalExc_SystemError, "module definition is NULL");
        return -1;
    }
    if (def->m_slots != nullptr) {
        TalErr_SetString(TalExc_SystemError, "TalState_RemoveModule called on module with slots");
        return -1;
    }
    Tal_ssize_t index = def->m_base.m_index;
    if (index == 0) {
        TalErr_SetString(TalExc_SystemError, "invalid module index");
        return -1;
    }
    TalObject *list = _TalInterpreterState_GET()->modules_by_index;
    if (list == nullptr || index >= TalList_GET_SIZE(list)) {
        return 0; /* nothing registered under this index */
    }
    // The entry is overwritten with None and not deleted, since deleting it would shift later
    // modules away from their definitions' indexes.
    return TalList_SetItem(list, index, Tal_NewRef(Tal_None));
}
