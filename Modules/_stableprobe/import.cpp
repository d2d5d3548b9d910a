/* _stableprobe unit import: loading, creating and running modules. The
   functions bear the names of the runtime functions they wrap. Level 3:
   None and counts through the runtime's calls. */
#define TAL_STABLE_INTERFACE 3
#include "stableprobe.h"

namespace {

TalObject *get_magic_number(TalObject *, TalObject *) { return TalLong_FromLong(TalImport_GetMagicNumber()); }

TalObject *get_magic_tag(TalObject *, TalObject *) { return TalUnicode_FromString(TalImport_GetMagicTag()); }

// The runtime lends its module dictionary, so borrowed_result makes the reference one the caller
// may own. The object is the live one, and changes to it affect later imports.
TalObject *get_module_dict(TalObject *, TalObject *) { return borrowed_result(TalImport_GetModuleDict()); }

TalObject *get_module(TalObject *, TalObject *name) {
    // An exception left from earlier would make the test after the call take an absent module for
    // a failure.
    STABLEPROBE_ASSERT(!TalErr_Occurred());
    TalObject *module = TalImport_GetModule(nullable(name));
    // Null with an exception set is passed on as a failure; null without one means that no such
    // module is loaded.
    if (module != nullptr || TalErr_Occurred()) return module;
    // Returns the KeyError class as an ordinary value and raises nothing, so a caller can tell
    // "not loaded" from an error in the lookup.
    return Tal_NewRef(TalExc_KeyError);
}

TalObject *add_module_object(TalObject *, TalObject *name) {
    // Takes the name as an object, so values that are not strings reach the runtime too, which the
    // "z#" wrappers reject in the parse.
    return borrowed_result(TalImport_AddModuleObject(nullable(name)));
}

/* Wrappers of one "z#" name. */
#define BY_NAME(function, kind, call) \
    TalObject *function(TalObject *, TalObject *args) { \
        const char *name; \
        Tal_ssize_t size; \
        if (!TalArg_ParseTuple(args, "z#", &name, &size)) return nullptr; \
        return kind(call(name)); \
    }

// The second argument fits what the call returns: borrowed_result for a lent reference,
// object_result for one the caller owns, status_result for an int. The first line becomes a
// function add_module that returns borrowed_result(TalImport_AddModule(name)). Naming the wrong
// kind would leak a reference or drop one too many.
BY_NAME(add_module, borrowed_result, TalImport_AddModule)
BY_NAME(add_module_ref, object_result, TalImport_AddModuleRef)
BY_NAME(import_module, object_result, TalImport_ImportModule)
BY_NAME(import_module_no_block, object_result, TalImport_ImportModuleNoBlock)
BY_NAME(import_frozen_module, status_result, TalImport_ImportFrozenModule)

TalObject *import_frozen_module_object(TalObject *, TalObject *name) {
    // The frozen import reports an int and not the module, so the caller gets a status.
    return status_result(TalImport_ImportFrozenModuleObject(nullable(name)));
}

TalObject *import(TalObject *, TalObject *name) { return TalImport_Import(nullable(name)); }

TalObject *import_module_ex(TalObject *, TalObject *args) {
    const char *name;
    Tal_ssize_t size;
    TalObject *globals, *locals, *fromlist;
    if (!TalArg_ParseTuple(args, "z#OOO", &name, &size, &globals, &locals, &fromlist)) return nullptr;
    // Level 0 asks for an absolute import. import_module_level makes the same call with the
    // caller's level.
    return TalImport_ImportModuleLevel(name, nullable(globals), nullable(locals), nullable(fromlist), 0);
}

TalObject *import_module_level(TalObject *, TalObject *args) {
    const char *name;
    Tal_ssize_t size;
    TalObject *globals, *locals, *fromlist;
    int level;
    // None as the name arrives as a null pointer, and None as globals, locals or fromlist becomes
    // null through nullable. The level has no such form and must be an int.
    if (!TalArg_ParseTuple(args, "z#OOOi", &name, &size, &globals, &locals, &fromlist, &level)) return nullptr;
    return TalImport_ImportModuleLevel(name, nullable(globals), nullable(locals), nullable(fromlist), level);
}

// Differs from import_module_level in the name, which is an object here and so also goes through
// nullable.
TalObject *import_module_level_object(TalObject *, TalObject *args) {
    TalObject *name, *globals, *locals, *fromlist;
    int level;
    if (!TalArg_ParseTuple(args, "OOOOi", &name, &globals, &locals, &fromlist, &level)) return nullptr;
    return TalImport_ImportModuleLevelObject(nullable(name), nullable(globals), nullable(locals),
                                             nullable(fromlist), level);
}

TalObject *exec_code_module(TalObject *, TalObject *args) {
    const char *name;
    Tal_ssize_t size;
    TalObject *code;
    if (!TalArg_ParseTuple(args, "z#O", &name, &size, &code)) return nullptr;
    // The code object is not checked here, so objects of other types reach the runtime call as
    // well.
    return TalImport_ExecCodeModule(name, nullable(code));
}

TalObject *exec_code_module_ex(TalObject *, TalObject *args) {
    const char *name, *pathname;
    Tal_ssize_t size;
    TalObject *code;
    // Both lengths land in size, the second over the first. The call takes just the two pointers.
    if (!TalArg_ParseTuple(args, "z#Oz#", &name, &size, &code, &pathname, &size)) return nullptr;
    return TalImport_ExecCodeModuleEx(name, nullable(code), pathname);
}

TalObject *exec_code_module_with_pathnames(TalObject *, TalObject *args) {
    const char *name, *pathname, *cpathname;
    Tal_ssize_t size;
    TalObject *code;
    // Either path may be None, which gives a null pointer, so the runtime's handling of an absent
    // path can be reached for one or both.
    if (!TalArg_ParseTuple(args, "z#Oz#z#", &name, &size, &code, &pathname, &size, &cpathname, &size)) {
        return nullptr;
    }
    return TalImport_ExecCodeModuleWithPathnames(name, nullable(code), pathname, cpathname);
}

// Takes all four values as objects, and None in any place becomes null.
TalObject *exec_code_module_object(TalObject *, TalObject *args) {
    TalObject *name, *code, *pathname, *cpathname;
    if (!TalArg_ParseTuple(args, "OOOO", &name, &code, &pathname, &cpathname)) return nullptr;
    return TalImport_ExecCodeModuleObject(nullable(name), nullable(code), nullable(pathname), nullable(cpathname));
}

// The module shows the runtime's own names, so they differ from the C++ names on the right.
// TalImport_ImportModuleEx leads to import_module_ex, which calls TalImport_ImportModuleLevel.
TalMethodDef methods[] = {
    {"TalImport_GetMagicNumber", get_magic_number, METH_NOARGS, nullptr},
    {"TalImport_GetMagicTag", get_magic_tag, METH_NOARGS, nullptr},
    {"TalImport_GetModuleDict", get_module_dict, METH_NOARGS, nullptr},
    {"TalImport_GetModule", get_module, METH_O, nullptr},
    {"TalImport_AddModuleObject", add_module_object, METH_O, nullptr},
    {"TalImport_AddModule", add_module, METH_VARARGS, nullptr},
    {"TalImport_AddModuleRef", add_module_ref, METH_VARARGS, nullptr},
    {"TalImport_Import", import, METH_O, nullptr},
    {"TalImport_ImportModule", import_module, METH_VARARGS, nullptr},
    {"TalImport_ImportModuleNoBlock", import_module_no_block, METH_VARARGS, nullptr},
    {"TalImport_ImportModuleEx", import_module_ex, METH_VARARGS, nullptr},
    {"TalImport_ImportModuleLevel", import_module_level, METH_VARARGS, nullptr},
    {"TalImport_ImportModuleLevelObject", import_module_level_object, METH_VARARGS, nullptr},
    {"TalImport_ImportFrozenModule", import_frozen_module, METH_VARARGS, nullptr},
    {"TalImport_ImportFrozenModuleObject", import_frozen_module_object, METH_O, nullptr},
    {"TalImport_ExecCodeModule", exec_code_module, METH_VARARGS, nullptr},
    {"TalImport_ExecCodeModuleEx", exec_code_module_ex, METH_VARARGS, nullptr},
    {"TalImport_ExecCodeModuleWithPathnames", exec_code_module_with_pathnames, METH_VARARGS, nullptr},
    {"TalImport_ExecCodeModuleObject", exec_code_module_object, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The method table has to be complete before this call, since the null entry ends the read.
int stableprobe_init_import(TalObject *module) { return TalModule_AddFunctions(module, methods) < 0 ? -1 : 0; }
