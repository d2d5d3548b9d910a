/* Frozen modules: Talvo modules whose text is built into the runtime
   library, found by name before the search path and run without touching
   the file system (TalImport_ImportFrozenModule and its object form, and
   the import statement through imp_import_absolute). Part of libtalvo3.14,
   built from runtime/src. */
#include "Tal.h"
#include "internal/call.h"
#include "internal/state.h"

#include <cstring>
#include <string>

namespace {

struct FrozenModule {
    const char *name;
    const char *source;
    bool is_package;
};

/* A small module for tools and tests that load frozen code. */
constexpr char kSampleSource[] = "\"\"\"A module built into the runtime library.\"\"\"\n"
                                 "initialized = True\n"
                                 "\n"
                                 "def greeting(name='frozen'):\n"
                                 "    return 'hello from ' + name\n";

constexpr FrozenModule kFrozenModules[] = {
    {"_talvo_frozen_sample", kSampleSource, false},
};

const FrozenModule *frozen_find(const char *name) {
    for (const FrozenModule &m : kFrozenModules) {
        if (strcmp(m.name, name) == 0) return &m;
    }
    return nullptr;
}

/* Runs a frozen module's code in the module of that name in sys.modules
   (made when missing). 0, or -1 with an exception (the module is then
   dropped from sys.modules). */
int frozen_exec(TalObject *name, const FrozenModule &entry) {
    std::string filename = std::string("<frozen ") + entry.name + ">";
    TalObject *code = Tal_CompileStringExFlags(entry.source, filename.c_str(), Tal_file_input, nullptr, -1);
    if (code == nullptr) return -1;
    TalObject *module = TalImport_AddModuleObject(name); /* borrowed */
    if (module == nullptr) {
        Tal_DECREF(code);
        return -1;
    }
    Tal_INCREF(module);
    TalObject *d = TalModule_GetDict(module);
    int rc = 0;
    if (!TalDict_ContainsString(d, "__builtins__")) {
        TalObject *builtins = TalImport_ImportModule("builtins");
        rc = builtins != nullptr ? TalDict_SetItemString(d, "__builtins__", builtins) : -1;
        Tal_XDECREF(builtins);
    }
    if (rc == 0) {
        TalObject *origin = TalUnicode_FromString("frozen");
        TalObject *spec = origin != nullptr ? _TalImport_NewSpec(name, origin) : nullptr;
        rc = spec != nullptr ? TalDict_SetItemString(d, "__spec__", spec) : -1;
        Tal_XDECREF(spec);
        Tal_XDECREF(origin);
    }
    if (rc == 0 && entry.is_package) {
        TalObject *path = TalList_New(0);
        rc = path != nullptr ? TalDict_SetItemString(d, "__path__", path) : -1;
        Tal_XDECREF(path);
    }
    TalObject *result = rc == 0 ? TalEval_EvalCode(code, d, d) : nullptr;
    Tal_DECREF(code);
    Tal_DECREF(module);
    if (result == nullptr) {
        TalObject *modules = TalImport_GetModuleDict();
        TalObject *exc = TalErr_GetRaisedException();
        if (TalDict_DelItem(modules, name) < 0) TalErr_Clear();
        TalErr_SetRaisedException(exc);
        return -1;
    }
    Tal_DECREF(result);
    return 0;
}

}  // namespace

int TalImport_ImportFrozenModuleObject(TalObject *name) {
    if (name == nullptr || !TalUnicode_Check(name)) {
        TalErr_BadInternalCall();
        return -1;
    }
    const char *utf8 = TalUnicode_AsUTF8(name);
    if (utf8 == nullptr) return -1;
    const FrozenModule *entry = frozen_find(utf8);
    if (entry == nullptr) return 0;
    return frozen_exec(name, *entry) < 0 ? -1 : 1;
}

int TalImport_ImportFrozenModule(const char *name) {
    TalObject *nameobj = TalUnicode_FromString(name);
    if (nameobj == nullptr) return -1;
    int r = TalImport_ImportFrozenModuleObject(nameobj);
    Tal_DECREF(nameobj);
    return r;
}

TalObject *_TalImport_LoadFrozen(TalObject *fullname) {
    int r = TalImport_ImportFrozenModuleObject(fullname);
    if (r <= 0) return nullptr;
    TalObject *m = TalImport_GetModule(fullname);
    if (m == nullptr && !TalErr_Occurred()) {
        TalErr_Format(TalExc_ImportError, "loaded module %R not found in sys.modules", fullname);
    }
    return m;
}
