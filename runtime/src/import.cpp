/* Importing modules: sys.modules, the table of built-in modules, the search
   for native modules (<name>.so) on the native search path, the loading of
   shared objects and the running of their entry points (multi-phase
   definitions and single-phase modules, with the cache of single-phase
   definitions that lets a module be copied or initialised again), and the
   hook through which the interpreter imports modules written in Talvo.
   Part of libtalvo3.14, built from runtime/src with the rest of the runtime;
   the folder of the native modules comes from run/home.cpp. */
#include "internal/call.h"
#include "internal/state.h"
#include "internal/home.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// Entry points funnel into imp_import_absolute, which checks sys.modules, imports the parent, then
// tries built-in, frozen, native and source modules in that order. Built-in and native modules
// share imp_load_and_register, which creates, registers and executes them; creation reuses a
// cached single-phase definition where it can and otherwise calls the entry point through
// imp_run_entry. Finders return null without an exception for "not mine" and null with one for a
// failure, so callers test TalErr_Occurred before moving on. The extension cache and the handle
// map are shared by interpreters, so references are dropped and runtime code is run outside their
// mutex.
_TalImport_SourceFinderFunc _TalImport_SourceFinder = nullptr;

namespace {

/* The number written at the start of cached compiled Talvo code: a
   revision number and "\r\n". */
constexpr long kMagicNumber = 3680L | ((long)'\r' << 16) | ((long)'\n' << 24);
constexpr const char kMagicTag[] = "talvo-314";

// The name is an owned copy, so the string given to TalImport_AppendInittab may go away
// afterwards. It is compared with the full dotted module name, not just the last component.
struct InittabEntry {
    std::string name;
    TalObject *(*init)(void);
};

/* Built-in modules registered with TalImport_AppendInittab. */
std::vector<InittabEntry> &imp_inittab() {
    // A function-local static is built on first use, so registration works even from another
    // file's static initialiser, whatever order those run in.
    static std::vector<InittabEntry> table;
    return table;
}

/* A single-phase module that was loaded once: its definition keeps the
   entry (m_init) and, for modules without state (m_size -1), a copy of
   the module dict (m_copy). Keyed by path and name. */
std::map<std::string, TalModuleDef *> &imp_extensions() {
    static std::map<std::string, TalModuleDef *> cache;
    return cache;
}

/* Shared objects stay open for the life of the process. */
std::map<std::string, void *> &imp_handles() {
    static std::map<std::string, void *> handles;
    return handles;
}

/* Both tables are process-wide while interpreters with their own runtime
   lock import at the same time: every lookup and change holds this mutex,
   and no Talvo code runs while it is held. */
std::mutex &imp_tables_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The zero byte keeps path and name apart: without it "/a" with "bc" and "/ab" with "c" would
// share a key. Built-in modules pass a null path, so their keys start with the zero byte.
std::string imp_extension_key(const char *path, const char *name) {
    std::string key = path != nullptr ? path : "";
    key.push_back('\0');
    key.append(name);
    return key;
}

/* Runs fn, turning an allocation failure of the C++ library into a
   MemoryError. */
template <typename R, typename F> R imp_guard(R failure, F &&fn) {
    // Callers from C cannot handle a C++ exception, so entry points that build strings or maps run
    // their body through here. The failure argument is whatever that caller reports as an error,
    // such as nullptr or false. Only bad_alloc is caught.
    try {
        return fn();
    } catch (const std::bad_alloc &) {
        TalErr_NoMemory();
        return failure;
    }
}

// The result is borrowed from the interpreter state, so callers must not release it. Null comes
// with a RuntimeError set.
TalObject *imp_modules(void) {
    TalObject *modules = _TalInterpreterState_GET()->modules;
    if (modules == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "unable to get sys.modules");
    }
    return modules;
}

int imp_set_module(TalObject *name, TalObject *m) {
    TalObject *modules = imp_modules();
    // The general item protocol is used because sys.modules may have been replaced by a mapping
    // that is not an exact dict; TalImport_GetModule allows for that too.
    return modules != nullptr ? TalObject_SetItem(modules, name, m) : -1;
}

void imp_forget_module(TalObject *name) {
    TalObject *modules = _TalInterpreterState_GET()->modules;
    if (modules == nullptr) {
        return;
    }
    // This runs while the error of a failed module execution is pending. That error is set aside
    // so the deletion starts clean, and restored afterwards; a failed deletion, for instance
    // because the module already removed itself, is dropped.
    TalObject *exc = TalErr_GetRaisedException();
    if (TalObject_DelItem(modules, name) < 0) {
        TalErr_Clear();
    }
    TalErr_SetRaisedException(exc);
}

/* ---- entry names --------------------------------------------------------- */

/* Decodes UTF-8 text that the str type produced (so it is well formed). */
std::vector<uint32_t> imp_code_points(const std::string &text) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = (unsigned char)text[i];
        int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
        // three following bytes. For C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives 0xE9.
        uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra && i + k < text.size(); k++) {
            cp = (cp << 6) | ((unsigned char)text[i + k] & 0x3F);
        }
        out.push_back(cp);
        i += (size_t)extra + 1;
    }
    return out;
}

bool imp_is_ascii(const std::string &text) {
    for (unsigned char c : text) {
        if (c >= 0x80) {
            return false;
        }
    }
    return true;
}

/* The part of the entry name after the prefix: the last name component,
   or for a component that is not ASCII its punycode form with '-' made
   '_'. Sets *unicode for the second case. */
bool imp_entry_suffix(const std::string &leaf, std::string &suffix, bool *unicode) {
    *unicode = !imp_is_ascii(leaf);
    if (!*unicode) {
        suffix = leaf;
        return true;
    }
    std::vector<uint32_t> cps = imp_code_points(leaf);
    if (!_TalImport_Punycode(cps.data(), cps.size(), suffix)) {
        return false;
    }
    // A C identifier cannot contain '-', which punycode puts after the ASCII letters. The leaf
    // "café" encodes as "caf-dma", so the exported symbol is TalInitU_caf_dma.
    for (char &c : suffix) {
        if (c == '-') {
            c = '_';
        }
    }
    return true;
}

/* ---- specs and module attributes ------------------------------------------ */

std::string imp_utf8(TalObject *str) {
    Tal_ssize_t size;
    const char *text = TalUnicode_AsUTF8AndSize(str, &size);
    // A failed conversion gives an empty string with the exception left set, so an empty result
    // alone does not tell an empty name from an error. Callers that need the difference test
    // TalErr_Occurred.
    return text != nullptr ? std::string(text, (size_t)size) : std::string();
}

/* Sets the attributes the import system gives a new module object. */
int imp_init_module_attrs(TalObject *m, TalObject *spec, TalObject *path) {
    // A multi-phase definition may create an object that is not a module. It is left without these
    // attributes, and that counts as success.
    if (!TalModule_Check(m)) {
        return 0;
    }
    if (spec != nullptr && TalObject_SetAttrString(m, "__spec__", spec) < 0) {
        return -1;
    }
    if (path != nullptr && TalObject_SetAttrString(m, "__file__", path) < 0) {
        return -1;
    }
    if (spec != nullptr) {
        TalObject *parent = nullptr;
        if (TalObject_GetOptionalAttrString(spec, "parent", &parent) < 0) {
            return -1;
        }
        if (parent != nullptr) {
            int rc = TalObject_SetAttrString(m, "__package__", parent);
            Tal_DECREF(parent);
            if (rc < 0) {
                return -1;
            }
        }
    }
    return 0;
}

/* ---- running an entry point ------------------------------------------------ */

/* The definition of a single-phase module cached under (path, name), if
   the module can be made again without loading: a copy of m_copy, or a
   new run of its entry. NULL without an exception when there is none. */
TalObject *imp_find_extension(TalObject *name, TalObject *path, TalObject *spec);

// Calls the entry point and sorts its result: null or a pending exception is an error, a
// definition is multi-phase, and a finished module is single-phase. A multi-phase module comes
// back created but not executed; that is left to _TalImport_ExecDynamic. The path is null for
// built-in modules. The result is a new reference.
TalObject *imp_run_entry(TalObject *name, TalObject *path, TalObject *spec, TalObject *(*init)(void)) {
    std::string fullname = imp_utf8(name);
    if (TalErr_Occurred()) {
        return nullptr;
    }
    // The old context is saved because an entry point may import another module and so nest this
    // call. It is restored straight after init, since the pointer leads into the local string
    // fullname.
    const char *saved_context = _TalImport_PackageContext;
    _TalImport_PackageContext = fullname.c_str();
    TalObject *m = init();
    _TalImport_PackageContext = saved_context;

    if (m == nullptr) {
        if (!TalErr_Occurred()) {
            TalErr_Format(TalExc_SystemError, "initialization of %s failed without raising an exception",
                          fullname.c_str());
        }
        return nullptr;
    }
    // A result together with a pending exception counts as a failure. The new error keeps the
    // pending one as its cause.
    if (TalErr_Occurred()) {
        _TalErr_FormatFromCause(TalExc_SystemError, "initialization of %s raised unreported exception",
                                fullname.c_str());
        return nullptr; /* m is not released: it may be a half-made static record */
    }
    if (Tal_TYPE(m) == nullptr) {
        /* A definition returned without TalModuleDef_Init. */
        TalErr_Format(TalExc_SystemError, "init function of %s returned uninitialized object", fullname.c_str());
        return nullptr;
    }
    if (TalObject_TypeCheck(m, &TalModuleDef_Type)) {
        TalObject *module = TalModule_FromDefAndSpec((TalModuleDef *)m, spec);
        if (module != nullptr && imp_init_module_attrs(module, spec, path) < 0) {
            Tal_CLEAR(module);
        }
        return module;
    }

    /* Single-phase: the entry made the module itself. */
    TalModuleDef *def = TalModule_Check(m) ? TalModule_GetDef(m) : nullptr;
    // This covers both an object that is not a module and a module made without a definition.
    // Without a definition there is nowhere to keep m_init or m_copy.
    if (def == nullptr) {
        Tal_DECREF(m);
        TalErr_Format(TalExc_SystemError, "initialization of %s did not return an extension module",
                      fullname.c_str());
        return nullptr;
    }
    // The test comes before m_init, m_copy and the cache are written, so a module refused in a
    // subinterpreter leaves nothing in them for later imports to find.
    if (!_Tal_IsMainInterpreter(_TalInterpreterState_GET()) &&
        _TalImport_CheckSubinterpIncompatible(fullname.c_str()) < 0) {
        Tal_DECREF(m);
        return nullptr;
    }
    // Kept so that imp_find_extension can run the entry again for a definition whose m_size is not
    // -1, without going back to the shared object.
    def->m_base.m_init = init;
    // The attributes are set before the dict is copied below. The copy therefore carries __spec__,
    // __file__ and __package__, and imp_find_extension does not set them on a module made from it.
    if (imp_init_module_attrs(m, spec, path) < 0) {
        Tal_DECREF(m);
        return nullptr;
    }
    if (def->m_size == -1) {
        /* State lives in the shared object's globals: later imports get a
           copy of this dict instead of a second initialisation. */
        TalObject *copy = TalDict_Copy(TalModule_GetDict(m));
        if (copy == nullptr) {
            Tal_DECREF(m);
            return nullptr;
        }
        Tal_XSETREF(def->m_base.m_copy, copy);
    }
    if (TalState_AddModule(m, def) < 0) {
        Tal_DECREF(m);
        return nullptr;
    }
    std::string key = imp_extension_key(path != nullptr ? imp_utf8(path).c_str() : nullptr, fullname.c_str());
    {
        // The map stores the bare definition pointer and takes no reference. Running the same
        // entry again just replaces the pointer under the same key.
        std::lock_guard<std::mutex> hold(imp_tables_mutex());
        imp_extensions()[key] = def;
    }
    return m;
}

TalObject *imp_find_extension(TalObject *name, TalObject *path, TalObject *spec) {
    std::string key =
        imp_extension_key(path != nullptr ? imp_utf8(path).c_str() : nullptr, imp_utf8(name).c_str());
    TalModuleDef *def = nullptr;
    {
        // The lock ends with this block because the steps after it may run Talvo code, and
        // imp_run_entry takes the same mutex. std::mutex is not recursive, so still holding it
        // there would deadlock.
        std::lock_guard<std::mutex> hold(imp_tables_mutex());
        auto found = imp_extensions().find(key);
        if (found == imp_extensions().end()) {
            return nullptr;
        }
        def = found->second;
    }
    if (def->m_size != -1) {
        /* Modules with their own state are initialised again. */
        return def->m_base.m_init != nullptr ? imp_run_entry(name, path, spec, def->m_base.m_init) : nullptr;
    }
    // Without a saved dict there is nothing to build from. Null without an exception sends the
    // caller on to the entry point itself.
    if (def->m_base.m_copy == nullptr) {
        return nullptr;
    }
    /* A copy of a single-phase module's first instance goes only to
       interpreters that do not check their extensions. */
    if (_TalImport_CheckSubinterpIncompatible(imp_utf8(name).c_str()) < 0) {
        return nullptr;
    }
    TalObject *m = TalModule_NewObject(name);
    if (m == nullptr) {
        return nullptr;
    }
    TalModuleObject *md = (TalModuleObject *)m;
    // The copy goes into the new module's own dict, so rebinding a global in one instance does not
    // affect another. The objects the names refer to are shared between them.
    if (TalDict_Update(md->md_dict, def->m_base.m_copy) < 0 || TalState_AddModule(m, def) < 0) {
        Tal_DECREF(m);
        return nullptr;
    }
    md->md_def = def;
    // The copied dict already holds the result of initialisation. This mark makes
    // _TalImport_ExecDynamic return at once for the module.
    md->md_exec_done = 1;
    return m;
}

// Returns the handle cached for this path or opens the object now. The lock covers lookup, dlopen
// and insertion together, so two interpreters importing the same file do not both open it.
void *imp_dlopen(TalObject *name, TalObject *path) {
    std::string file = imp_utf8(path);
    std::string error;
    {
        std::lock_guard<std::mutex> hold(imp_tables_mutex());
        auto found = imp_handles().find(file);
        if (found != imp_handles().end()) {
            return found->second;
        }
        // RTLD_NOW resolves symbols here, so a missing one becomes an ImportError instead of
        // ending the process at its first call. RTLD_LOCAL keeps the module's symbols from
        // satisfying references in objects loaded later.
        void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) {
            imp_handles()[file] = handle;
            return handle;
        }
        // dlerror hands out the message once, and a later dl call may overwrite its buffer. The
        // text is copied while the lock is still held.
        const char *text = dlerror();
        error = text != nullptr ? text : "cannot load shared object";
    }
    /* Raised without the mutex: making the error may run a collection. */
    TalObject *msg = TalUnicode_FromString(error.c_str());
    if (msg != nullptr) {
        TalErr_SetImportError(msg, name, path);
        Tal_DECREF(msg);
    }
    return nullptr;
}

TalObject *imp_create_dynamic(TalObject *name, TalObject *path, TalObject *spec) {
    TalObject *m = imp_find_extension(name, path, spec);
    // Null alone is not a failure here: without an exception it means the cache has nothing
    // usable, and loading goes on with the shared object.
    if (m != nullptr || TalErr_Occurred()) {
        return m;
    }
    void *handle = imp_dlopen(name, path);
    if (handle == nullptr) {
        return nullptr;
    }
    std::string fullname = imp_utf8(name);
    // The entry point is named after the last component alone, so "pkg.sub.mod" is looked up as
    // TalInit_mod.
    size_t dot = fullname.rfind('.');
    std::string leaf = dot == std::string::npos ? fullname : fullname.substr(dot + 1);
    std::string suffix;
    bool unicode;
    if (!imp_entry_suffix(leaf, suffix, &unicode)) {
        TalErr_Format(TalExc_ImportError, "module name %s cannot be encoded", fullname.c_str());
        return nullptr;
    }
    const char *prefix = unicode ? "TalInitU" : "TalInit";
    std::string entry = std::string(prefix) + "_" + suffix;
    void *symbol = dlsym(handle, entry.c_str());
    if (symbol == nullptr) {
        TalObject *msg = TalUnicode_FromFormat("dynamic module does not define module export function (%s_%s)",
                                               prefix, suffix.c_str());
        if (msg != nullptr) {
            TalErr_SetImportError(msg, name, path);
            Tal_DECREF(msg);
        }
        return nullptr;
    }
    TalObject *(*init)(void);
    // dlsym returns an object pointer, and C++ does not guarantee a cast from that to a function
    // pointer. Copying the bytes avoids the cast and relies on both kinds having the same size, as
    // POSIX systems provide.
    memcpy(&init, &symbol, sizeof(init));
    return imp_run_entry(name, path, spec, init);
}

/* ---- finding modules ---------------------------------------------------- */

/* Creates, registers in sys.modules, and executes a module; returns what
   sys.modules then holds for the name (the module may replace itself). */
template <typename Create> TalObject *imp_load_and_register(TalObject *fullname, Create &&create) {
    TalObject *m = create();
    if (m == nullptr) {
        return nullptr;
    }
    // Registration comes before execution so that a circular import finds the partly initialised
    // module in sys.modules instead of starting to load it again.
    if (imp_set_module(fullname, m) < 0) {
        Tal_DECREF(m);
        return nullptr;
    }
    int rc = _TalImport_ExecDynamic(m);
    Tal_DECREF(m);
    if (rc < 0) {
        // The failed module is taken out again, so the next import retries it instead of finding a
        // half-executed one.
        imp_forget_module(fullname);
        return nullptr;
    }
    // Looked up afresh because execution may have put another object under the name. Null without
    // an exception means the entry was removed, which is reported as an ImportError.
    TalObject *result = TalImport_GetModule(fullname);
    if (result == nullptr && !TalErr_Occurred()) {
        TalErr_Format(TalExc_ImportError, "loaded module %R not found in sys.modules", fullname);
    }
    return result;
}

/* A built-in module: NULL without an exception when the name is not one. */
TalObject *imp_load_builtin(TalObject *fullname) {
    std::string name = imp_utf8(fullname);
    // The first match decides, so when a name is registered twice the earlier entry wins. A
    // failure inside a matching entry ends the search with its exception.
    for (const InittabEntry &entry : imp_inittab()) {
        if (entry.name != name) {
            continue;
        }
        TalObject *origin = TalUnicode_FromString("built-in");
        if (origin == nullptr) {
            return nullptr;
        }
        TalObject *spec = _TalImport_NewSpec(fullname, origin);
        Tal_DECREF(origin);
        if (spec == nullptr) {
            return nullptr;
        }
        // Copied out of the table because code run during the import may register further modules,
        // and a growing vector would move the entry this reference points to.
        auto init = entry.init;
        TalObject *m = imp_load_and_register(fullname, [&] {
            // The null path matches the key under which imp_run_entry caches built-in modules, so
            // a second interpreter can reuse the definition.
            TalObject *found = imp_find_extension(fullname, nullptr, spec);
            if (found != nullptr || TalErr_Occurred()) {
                return found;
            }
            return imp_run_entry(fullname, nullptr, spec, init);
        });
        Tal_DECREF(spec);
        return m;
    }
    return nullptr;
}

bool imp_is_file(const std::string &path) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts, while a directory that
    // happens to be called mod.so does not.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/* A native module <leaf>.so in the directories of search_path (the
   parent's __path__) or of the native search path for a top-level name.
   NULL without an exception when there is none. */
TalObject *imp_load_native(TalObject *fullname, const std::string &leaf, TalObject *search_path) {
    // Both branches give a list owned here, which is released at the end. For a package it is a
    // separate list, so a module that changes __path__ while loading does not disturb the loop.
    TalObject *dirs = search_path != nullptr ? TalSequence_List(search_path) : _TalImport_GetSearchPath();
    if (dirs == nullptr) {
        return nullptr;
    }
    TalObject *result = nullptr;
    for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(dirs) && result == nullptr && !TalErr_Occurred(); i++) {
        TalObject *dir = TalList_GET_ITEM(dirs, i);
        if (!TalUnicode_Check(dir)) {
            continue;
        }
        std::string file = imp_utf8(dir);
        // "/a" and "/a/" both lead to "/a/mod.so". An empty entry gets no slash, so it means the
        // current directory and not the root.
        if (!file.empty() && file.back() != '/') {
            file.push_back('/');
        }
        file += leaf + ".so";
        if (!imp_is_file(file)) {
            continue;
        }
        TalObject *path = TalUnicode_FromStringAndSize(file.data(), (Tal_ssize_t)file.size());
        TalObject *spec = path != nullptr ? _TalImport_NewSpec(fullname, path) : nullptr;
        if (spec != nullptr) {
            result =
                imp_load_and_register(fullname, [&] { return _TalImport_CreateDynamic(fullname, path, spec); });
        }
        Tal_XDECREF(spec);
        Tal_XDECREF(path);
        // The first file that exists decides the outcome. If it fails to load, its error is
        // reported and later directories are not tried.
        break;
    }
    Tal_DECREF(dirs);
    return result;
}

TalObject *imp_sys_or_none(const char *name) {
    TalObject *value = TalSys_GetObject(name);
    return value != nullptr ? value : Tal_None;
}

// Returns null in every case, so a caller can return the call directly. The full name is stored on
// the exception, and imp_handle_fromlist relies on it to tell which module was missing.
TalObject *imp_not_found(TalObject *fullname, const char *format, ...) {
    va_list va;
    va_start(va, format);
    TalObject *msg = TalUnicode_FromFormatV(format, va);
    va_end(va);
    if (msg != nullptr) {
        TalErr_SetImportErrorSubclass(TalExc_ModuleNotFoundError, msg, fullname, nullptr);
        Tal_DECREF(msg);
    }
    return nullptr;
}

/* A module found in sys.modules, with None standing for a blocked import. */
TalObject *imp_found(TalObject *fullname, TalObject *m) {
    if (m != Tal_None) {
        return m;
    }
    // This function takes over the caller's reference: a real module is passed on with it, and
    // None is released here.
    Tal_DECREF(m);
    return imp_not_found(fullname, "import of %U halted; None in sys.modules", fullname);
}

/* Imports an absolute dotted name, parents first; returns the module the
   name denotes. */
TalObject *imp_import_absolute(TalObject *fullname) {
    TalObject *m = TalImport_GetModule(fullname);
    // A hit in sys.modules ends the import here: the parent is not imported again and no audit
    // event is raised.
    if (m != nullptr || TalErr_Occurred()) {
        return m != nullptr ? imp_found(fullname, m) : nullptr;
    }
    std::string name = imp_utf8(fullname);
    if (TalErr_Occurred()) {
        return nullptr;
    }
    size_t dot = name.rfind('.');
    TalObject *parent = nullptr;
    TalObject *parent_path = nullptr;
    std::string leaf = name;
    if (dot != std::string::npos) {
        TalObject *parent_name = TalUnicode_FromStringAndSize(name.data(), (Tal_ssize_t)dot);
        if (parent_name == nullptr) {
            return nullptr;
        }
        // The recursion works outwards from the left: "a.b.c" first imports "a.b", which first
        // imports "a". The parent is kept until the end, where the new module is bound in it.
        parent = imp_import_absolute(parent_name);
        if (parent == nullptr) {
            Tal_DECREF(parent_name);
            return nullptr;
        }
        /* Importing the parent may have imported this module too. */
        m = TalImport_GetModule(fullname);
        if (m != nullptr || TalErr_Occurred()) {
            Tal_DECREF(parent_name);
            Tal_DECREF(parent);
            return m != nullptr ? imp_found(fullname, m) : nullptr;
        }
        // Only a package has __path__, and it replaces the top-level search path when looking for
        // the submodule. A parent without one cannot contain the module, so the search stops with
        // ModuleNotFoundError.
        if (TalObject_GetOptionalAttrString(parent, "__path__", &parent_path) < 0) {
            Tal_DECREF(parent_name);
            Tal_DECREF(parent);
            return nullptr;
        }
        if (parent_path == nullptr) {
            imp_not_found(fullname, "No module named '%U'; '%U' is not a package", fullname, parent_name);
            Tal_DECREF(parent_name);
            Tal_DECREF(parent);
            return nullptr;
        }
        Tal_DECREF(parent_name);
        leaf = name.substr(dot + 1);
    }

    // The audit event comes before any finder runs, so a hook that raises stops the import before
    // code is loaded. The cleanup below still releases the parent and its path.
    if (TalSys_Audit("import", "OOOOO", fullname, Tal_None, imp_sys_or_none("path"), imp_sys_or_none("meta_path"),
                     imp_sys_or_none("path_hooks")) < 0) {
        m = nullptr;
    } else {
        m = imp_load_builtin(fullname);
        // Frozen modules are tried for top-level names alone. Each later step also requires that
        // no exception is pending, so a module that was found but failed is not hidden by a finder
        // further down.
        if (m == nullptr && !TalErr_Occurred() && parent == nullptr) {
            m = _TalImport_LoadFrozen(fullname);
        }
        if (m == nullptr && !TalErr_Occurred()) {
            m = imp_load_native(fullname, leaf, parent_path);
        }
        // The hook stays null until something installs it; until then, source modules are simply
        // not found.
        if (m == nullptr && !TalErr_Occurred() && _TalImport_SourceFinder != nullptr) {
            m = _TalImport_SourceFinder(fullname, parent_path);
        }
        if (m == nullptr && !TalErr_Occurred()) {
            imp_not_found(fullname, "No module named '%U'", fullname);
        }
    }
    if (m != nullptr && parent != nullptr) {
        TalObject *leafobj = TalUnicode_FromStringAndSize(leaf.data(), (Tal_ssize_t)leaf.size());
        // Binding the submodule makes "a.b" work as an attribute after the import. If it fails,
        // the import as a whole fails.
        if (leafobj == nullptr || TalObject_SetAttr(parent, leafobj, m) < 0) {
            Tal_CLEAR(m);
        }
        Tal_XDECREF(leafobj);
    }
    Tal_XDECREF(parent_path);
    Tal_XDECREF(parent);
    return m;
}

/* The absolute name of a relative import of `name` at `level` from the
   module whose globals are given. */
TalObject *imp_resolve_name(TalObject *name, TalObject *globals, int level) {
    if (globals == nullptr) {
        TalErr_SetString(TalExc_KeyError, "'__name__' not in globals");
        return nullptr;
    }
    if (!TalDict_Check(globals)) {
        TalErr_SetString(TalExc_TypeError, "globals must be a dict");
        return nullptr;
    }
    TalObject *package = nullptr;
    if (TalDict_GetItemStringRef(globals, "__package__", &package) < 0) {
        return nullptr;
    }
    // None counts as missing, so the package is then worked out from __spec__ or, failing that,
    // from __name__.
    if (package == Tal_None) {
        Tal_CLEAR(package);
    }
    if (package == nullptr) {
        TalObject *spec = nullptr;
        if (TalDict_GetItemStringRef(globals, "__spec__", &spec) < 0) {
            return nullptr;
        }
        if (spec != nullptr && spec != Tal_None) {
            package = TalObject_GetAttrString(spec, "parent");
            Tal_DECREF(spec);
            if (package == nullptr) {
                return nullptr;
            }
        } else {
            Tal_XDECREF(spec);
            if (TalDict_GetItemStringRef(globals, "__name__", &package) < 0) {
                return nullptr;
            }
            if (package == nullptr) {
                TalErr_SetString(TalExc_KeyError, "'__name__' not in globals");
                return nullptr;
            }
            if (!TalUnicode_Check(package)) {
                Tal_DECREF(package);
                TalErr_SetString(TalExc_TypeError, "__name__ must be a string");
                return nullptr;
            }
            int is_package = TalDict_ContainsString(globals, "__path__");
            if (is_package < 0) {
                Tal_DECREF(package);
                return nullptr;
            }
            // A package's __name__ is already the package name. For a plain module the last
            // component is cut off: "a.b" gives "a", and a top-level "m" gives an empty string,
            // which leads to the "no known parent package" error below.
            if (!is_package) {
                std::string text = imp_utf8(package);
                size_t dot = text.rfind('.');
                Tal_SETREF(package, TalUnicode_FromStringAndSize(text.data(),
                                                                 dot == std::string::npos ? 0 : (Tal_ssize_t)dot));
                if (package == nullptr) {
                    return nullptr;
                }
            }
        }
    }
    if (!TalUnicode_Check(package)) {
        Tal_DECREF(package);
        TalErr_SetString(TalExc_TypeError, "package must be a string");
        return nullptr;
    }
    std::string base = imp_utf8(package);
    Tal_DECREF(package);
    if (base.empty()) {
        TalErr_SetString(TalExc_ImportError, "attempted relative import with no known parent package");
        return nullptr;
    }
    // Level 1 means the package itself, so level - 1 components are removed. From "a.b.c", level 2
    // gives "a.b", level 3 gives "a", and level 4 finds no dot left and fails.
    for (int i = 1; i < level; i++) {
        size_t dot = base.rfind('.');
        if (dot == std::string::npos) {
            TalErr_SetString(TalExc_ImportError, "attempted relative import beyond top-level package");
            return nullptr;
        }
        base.resize(dot);
    }
    std::string tail = imp_utf8(name);
    // The name is empty for "from . import x", and then the package itself is the module to
    // import.
    if (!tail.empty()) {
        base += "." + tail;
    }
    return TalUnicode_FromStringAndSize(base.data(), (Tal_ssize_t)base.size());
}

/* Imports the submodules a from-list names that the package lacks as
   attributes; a submodule that does not exist is not an error. */
int imp_handle_fromlist(TalObject *m, TalObject *fromlist) {
    TalObject *path = nullptr;
    if (TalObject_GetOptionalAttrString(m, "__path__", &path) < 0) {
        return -1;
    }
    // A module that is not a package has no submodules to import. Whether the requested names
    // exist is not checked here.
    if (path == nullptr) {
        return 0;
    }
    Tal_DECREF(path);
    TalObject *items = TalSequence_Fast(fromlist, "from-list must be a sequence");
    if (items == nullptr) {
        return -1;
    }
    TalObject *pkgname = TalObject_GetAttrString(m, "__name__");
    int rc = pkgname != nullptr ? 0 : -1;
    for (Tal_ssize_t i = 0; rc == 0 && i < TalSequence_Fast_GET_SIZE(items); i++) {
        TalObject *item = TalSequence_Fast_GET_ITEM(items, i);
        if (!TalUnicode_Check(item)) {
            TalErr_Format(TalExc_TypeError, "Item in ``from list'' must be str, not %.100s",
                          Tal_TYPE(item)->tp_name);
            rc = -1;
            break;
        }
        // The star is not a submodule name and is not expanded here.
        if (TalUnicode_CompareWithASCIIString(item, "*") == 0) {
            continue;
        }
        int has = TalObject_HasAttrWithError(m, item);
        // An attribute that already exists is left alone, even if a submodule of that name could
        // be found. A failed test sets rc to -1, which ends the loop at its condition.
        if (has != 0) {
            rc = has < 0 ? -1 : 0;
            continue;
        }
        TalObject *subname = TalUnicode_FromFormat("%U.%U", pkgname, item);
        if (subname == nullptr) {
            rc = -1;
            break;
        }
        // The import itself binds the submodule in the package, so the reference returned here can
        // be dropped.
        TalObject *sub = imp_import_absolute(subname);
        if (sub != nullptr) {
            Tal_DECREF(sub);
        } else if (TalErr_ExceptionMatches(TalExc_ModuleNotFoundError)) {
            /* Only the submodule itself may be missing. */
            TalObject *exc = TalErr_GetRaisedException();
            // If "pkg.sub" exists but imports a missing "other", the exception names "other". It
            // then differs from subname and is passed on, so a broken submodule does not look like
            // an absent one.
            TalObject *missing = ((TalImportErrorObject *)exc)->name;
            if (missing != nullptr && TalUnicode_Check(missing) && TalUnicode_Compare(missing, subname) == 0) {
                Tal_DECREF(exc);
            } else {
                TalErr_SetRaisedException(exc);
                rc = -1;
            }
        } else {
            rc = -1;
        }
        Tal_DECREF(subname);
    }
    Tal_XDECREF(pkgname);
    Tal_DECREF(items);
    return rc;
}

}  // namespace

/* ---- RFC 3492 ------------------------------------------------------------- */

bool _TalImport_Punycode(const uint32_t *cps, size_t n, std::string &out) {
    // The output is the ASCII characters in order, a '-' if there were any, and then the other
    // code points, smallest first. Each of those is written as a variable-length number telling
    // the decoder how far to advance before inserting it. "é" alone gives "9ca".
    constexpr uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
    // Sets the bias for the next number from the size of the last one, damping the first more
    // strongly. After "é" alone, 105 / 700 is 0, so the bias becomes 0 and a following delta below
    // 26 takes a single digit.
    auto adapt = [](uint32_t delta, uint32_t numpoints, bool first) {
        delta = first ? delta / damp : delta / 2;
        delta += delta / numpoints;
        uint32_t k = 0;
        while (delta > ((base - tmin) * tmax) / 2) {
            delta /= base - tmin;
            k += base;
        }
        return k + (base - tmin + 1) * delta / (delta + skew);
    };
    // Digit values 0 to 25 become 'a' to 'z', and 26 to 35 become '0' to '9'.
    auto digit = [](uint32_t d) { return (char)(d < 26 ? 'a' + d : '0' + (d - 26)); };

    out.clear();
    for (size_t i = 0; i < n; i++) {
        if (cps[i] < 0x80) {
            out.push_back((char)cps[i]);
        }
    }
    uint32_t basic = (uint32_t)out.size(), handled = basic;
    if (basic > 0) {
        out.push_back('-');
    }
    uint32_t code = 0x80, delta = 0, bias = 72;
    while (handled < n) {
        uint32_t next = UINT32_MAX;
        for (size_t i = 0; i < n; i++) {
            // Code points below code have already been written, so this finds the smallest one
            // still to come.
            if (cps[i] >= code && cps[i] < next) {
                next = cps[i];
            }
        }
        // Tests by division whether the product and sum below would exceed 32 bits, since the
        // overflow itself would wrap silently. False makes the caller report that the name cannot
        // be encoded.
        if (next - code > (UINT32_MAX - delta) / (handled + 1)) {
            return false;
        }
        // Each code point skipped stands for handled + 1 possible insertion places. For "café"
        // that is (0xE9 - 0x80) * 4 = 420, and the three smaller letters before the "é" raise it
        // to 423 in the loop below.
        delta += (next - code) * (handled + 1);
        code = next;
        for (size_t i = 0; i < n; i++) {
            // An unsigned increment that arrives at 0 has wrapped round, so this is the overflow
            // test for the single steps.
            if (cps[i] < code && ++delta == 0) {
                return false;
            }
            if (cps[i] != code) {
                continue;
            }
            uint32_t q = delta;
            for (uint32_t k = base;; k += base) {
                // The threshold runs from 1 to 26 and decides when a digit is the last. With the
                // starting bias of 72 it is 1 at k = 36 and k = 72, and 26 at k = 108.
                uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
                if (q < t) {
                    break;
                }
                // For q = 423 the first digit is 1 + 422 % 35 = 3, or 'd', leaving 12. The next is
                // 1 + 11 % 35 = 12, or 'm', leaving 0, which is below the threshold and ends the
                // number with 'a'.
                out.push_back(digit(t + (q - t) % (base - t)));
                q = (q - t) / (base - t);
            }
            out.push_back(digit(q));
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            handled++;
        }
        delta++;
        code++;
    }
    return true;
}

/* ---- loading native modules --------------------------------------------- */

TalObject *_TalImport_NewSpec(TalObject *name, TalObject *origin) {
    std::string text = imp_guard(std::string(), [&] { return imp_utf8(name); });
    // An empty text could be a real empty name, so the pending exception, whether from the
    // conversion or from imp_guard, is what marks a failure.
    if (TalErr_Occurred()) {
        return nullptr;
    }
    size_t dot = text.rfind('.');
    // The parent is the part before the last dot: "a.b.c" gives "a.b", and a top-level name gives
    // an empty string.
    TalObject *parent = TalUnicode_FromStringAndSize(text.data(), dot == std::string::npos ? 0 : (Tal_ssize_t)dot);
    if (parent == nullptr) {
        return nullptr;
    }
    // The origin text is what tells a built-in module from one loaded from a file, so it must
    // match the string imp_load_builtin passes.
    bool builtin = TalUnicode_Check(origin) && TalUnicode_CompareWithASCIIString(origin, "built-in") == 0;
    TalObject *kwds = Tal_BuildValue("{sOsOsOsOsOsOsO}", "name", name, "loader", Tal_None, "origin", origin,
                                     "submodule_search_locations", Tal_None, "parent", parent, "has_location",
                                     builtin ? Tal_False : Tal_True, "cached", Tal_None, "loader_state", Tal_None);
    Tal_DECREF(parent);
    if (kwds == nullptr) {
        return nullptr;
    }
    TalObject *spec = _TalNamespace_New(kwds);
    Tal_DECREF(kwds);
    return spec;
}

TalObject *_TalImport_CreateDynamic(TalObject *name, TalObject *path, TalObject *spec) {
    if (name == nullptr || path == nullptr || !TalUnicode_Check(name) || !TalUnicode_Check(path)) {
        TalErr_SetString(TalExc_TypeError, "module name and path must be strings");
        return nullptr;
    }
    TalObject *own_spec = nullptr;
    if (spec == nullptr || spec == Tal_None) {
        // own_spec records a spec made here, so the release at the end leaves a spec passed in by
        // the caller alone.
        spec = own_spec = _TalImport_NewSpec(name, path);
        if (spec == nullptr) {
            return nullptr;
        }
    }
    TalObject *m = imp_guard((TalObject *)nullptr, [&] { return imp_create_dynamic(name, path, spec); });
    Tal_XDECREF(own_spec);
    return m;
}

int _TalImport_ExecDynamic(TalObject *m) {
    if (!TalModule_Check(m)) {
        return 0; /* a creation step may hand back another kind of object */
    }
    TalModuleObject *md = (TalModuleObject *)m;
    // Modules without a definition and modules already executed have nothing left to run, so
    // calling this again on the same module is harmless.
    if (md->md_def == nullptr || md->md_exec_done) {
        return 0;
    }
    return TalModule_ExecDef(m, md->md_def);
}

// Creates and executes a module but, unlike imp_load_and_register, does not put it in sys.modules.
// Callers that want it found by later imports must register it themselves.
TalObject *_TalImport_LoadDynamicModule(TalObject *name, TalObject *path, TalObject *spec) {
    TalObject *m = _TalImport_CreateDynamic(name, path, spec);
    if (m != nullptr && _TalImport_ExecDynamic(m) < 0) {
        Tal_CLEAR(m);
    }
    return m;
}

// Forgets a cached single-phase definition, so the next import by this path and name goes back to
// the entry point. The shared object stays open, and a pair that is not cached still returns None.
TalObject *_TalImport_ClearExtension(TalObject *name, TalObject *filename) {
    if (name == nullptr || filename == nullptr || !TalUnicode_Check(name) || !TalUnicode_Check(filename)) {
        TalErr_SetString(TalExc_TypeError, "name and filename must be strings");
        return nullptr;
    }
    bool ok = imp_guard(false, [&] {
        std::string key = imp_extension_key(imp_utf8(filename).c_str(), imp_utf8(name).c_str());
        TalModuleDef *def = nullptr;
        {
            std::lock_guard<std::mutex> hold(imp_tables_mutex());
            auto found = imp_extensions().find(key);
            if (found != imp_extensions().end()) {
                def = found->second;
                imp_extensions().erase(found);
            }
        }
        if (def != nullptr) {
            // Done after the lock is released, because dropping the dict may destroy objects and
            // run Talvo code.
            Tal_CLEAR(def->m_base.m_copy);
            if (TalState_RemoveModule(def) < 0) {
                return false;
            }
        }
        return true;
    });
    return ok ? Tal_NewRef(Tal_None) : nullptr;
}

void _TalImport_ClearInterpreter(TalInterpreterState *interp) {
    Tal_CLEAR(interp->modules_by_index);
    // The module index belongs to each interpreter, but the extension cache serves the whole
    // process, so it is emptied with the main interpreter alone.
    if (_Tal_IsMainInterpreter(interp)) {
        std::map<std::string, TalModuleDef *> cleared;
        {
            std::lock_guard<std::mutex> hold(imp_tables_mutex());
            // Swapping empties the shared map in one step under the lock. The saved dicts are then
            // released from the local map without it.
            cleared.swap(imp_extensions());
        }
        for (auto &entry : cleared) {
            Tal_CLEAR(entry.second->m_base.m_copy);
        }
    }
}

TalObject *_TalImport_GetSearchPath(void) {
    TalObject *list = TalList_New(0);
    if (list == nullptr) {
        return nullptr;
    }
    auto append = [list](const char *begin, size_t length) {
        if (length == 0) {
            return 0;
        }
        TalObject *dir = TalUnicode_DecodeFSDefaultAndSize(begin, (Tal_ssize_t)length);
        if (dir == nullptr) {
            return -1;
        }
        int rc = TalList_Append(list, dir);
        Tal_DECREF(dir);
        return rc;
    };
    const char *setting = getenv("TALVO_MODULE_PATH");
    // Takes one directory per turn, up to the next colon: "/a::/b" gives pieces of length 2, 0 and
    // 2, and append skips the empty one. The last piece has no colon and sets setting to null,
    // which ends the loop.
    while (setting != nullptr && *setting != '\0') {
        const char *colon = strchr(setting, ':');
        size_t length = colon != nullptr ? (size_t)(colon - setting) : strlen(setting);
        if (append(setting, length) < 0) {
            Tal_DECREF(list);
            return nullptr;
        }
        setting = colon != nullptr ? colon + 1 : nullptr;
    }
    // The home module directory goes last, so directories from the environment setting are
    // searched first.
    std::string modules = _TalRun_HomeModuleDir(true);
    if (append(modules.c_str(), modules.size()) < 0) {
        Tal_DECREF(list);
        return nullptr;
    }
    return list;
}

// Failure is reported by -1 alone, with no exception set, and no interpreter state is touched.
int TalImport_AppendInittab(const char *name, TalObject *(*initfunc)(void)) {
    if (name == nullptr || initfunc == nullptr) {
        return -1;
    }
    try {
        imp_inittab().push_back({name, initfunc});
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

/* ---- sys.modules ---------------------------------------------------------- */

TalObject *TalImport_GetModuleDict(void) { return imp_modules(); }

// Returns a new reference, or null without an exception when the name is absent. Callers must test
// TalErr_Occurred to tell absence from failure.
TalObject *TalImport_GetModule(TalObject *name) {
    if (name == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    TalObject *modules = imp_modules();
    if (modules == nullptr) {
        return nullptr;
    }
    TalObject *m = nullptr;
    if (TalDict_CheckExact(modules)) {
        if (TalDict_GetItemRef(modules, name, &m) < 0) {
            return nullptr;
        }
        return m;
    }
    m = TalObject_GetItem(modules, name);
    // A mapping that is not an exact dict signals absence by KeyError, which is cleared to match
    // the dict branch. Other exceptions stay set.
    if (m == nullptr && TalErr_ExceptionMatches(TalExc_KeyError)) {
        TalErr_Clear();
    }
    return m;
}

int _TalImport_SetModule(TalObject *name, TalObject *m) { return imp_set_module(name, m); }

int _TalImport_SetModuleString(const char *name, TalObject *m) {
    TalObject *nameobj = TalUnicode_FromString(name);
    if (nameobj == nullptr) {
        return -1;
    }
    int rc = imp_set_module(nameobj, m);
    Tal_DECREF(nameobj);
    return rc;
}

TalObject *TalImport_AddModuleRef(const char *name) {
    TalObject *nameobj = TalUnicode_FromString(name);
    if (nameobj == nullptr) {
        return nullptr;
    }
    TalObject *m = TalImport_GetModule(nameobj);
    // An object under this name that is not a module is treated as absent and replaced by a new
    // empty module. Nothing is searched for or loaded here.
    if (m != nullptr && !TalModule_Check(m)) {
        Tal_CLEAR(m);
    }
    if (m == nullptr && !TalErr_Occurred()) {
        m = TalModule_NewObject(nameobj);
        if (m != nullptr && imp_set_module(nameobj, m) < 0) {
            Tal_CLEAR(m);
        }
    }
    Tal_DECREF(nameobj);
    return m;
}

TalObject *TalImport_AddModuleObject(TalObject *name) {
    if (name == nullptr || !TalUnicode_Check(name)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    const char *text = TalUnicode_AsUTF8(name);
    if (text == nullptr) {
        return nullptr;
    }
    TalObject *m = TalImport_AddModuleRef(text);
    if (m == nullptr) {
        return nullptr;
    }
    /* sys.modules holds the module: hand out a borrowed reference. */
    Tal_DECREF(m);
    return m;
}

// The result is borrowed, as with TalImport_AddModuleObject, so the caller must not release it and
// should not rely on it once sys.modules changes.
TalObject *TalImport_AddModule(const char *name) {
    TalObject *nameobj = TalUnicode_FromString(name);
    if (nameobj == nullptr) {
        return nullptr;
    }
    TalObject *m = TalImport_AddModuleObject(nameobj);
    Tal_DECREF(nameobj);
    return m;
}

/* ---- importing ------------------------------------------------------------ */

TalObject *TalImport_ImportModuleLevelObject(TalObject *name, TalObject *globals, TalObject *locals,
                                             TalObject *fromlist, int level) {
    (void)locals;
    if (name == nullptr) {
        TalErr_SetString(TalExc_ValueError, "Empty module name");
        return nullptr;
    }
    if (!TalUnicode_Check(name)) {
        TalErr_SetString(TalExc_TypeError, "module name must be a string");
        return nullptr;
    }
    if (level < 0) {
        TalErr_SetString(TalExc_ValueError, "level must be >= 0");
        return nullptr;
    }
    return imp_guard((TalObject *)nullptr, [&]() -> TalObject * {
        TalObject *abs_name;
        if (level > 0) {
            abs_name = imp_resolve_name(name, globals, level);
            if (abs_name == nullptr) {
                return nullptr;
            }
        } else {
            // An empty name is refused only for absolute imports; a relative one may leave it out,
            // as in "from . import x".
            if (TalUnicode_GetLength(name) == 0) {
                TalErr_SetString(TalExc_ValueError, "Empty module name");
                return nullptr;
            }
            abs_name = Tal_NewRef(name);
        }
        TalObject *m = imp_import_absolute(abs_name);
        if (m == nullptr) {
            Tal_DECREF(abs_name);
            return nullptr;
        }
        int has_from = 0;
        if (fromlist != nullptr && fromlist != Tal_None) {
            // An empty from-list is false and is treated like a missing one, so the top-level
            // package is returned.
            has_from = TalObject_IsTrue(fromlist);
            if (has_from < 0) {
                Tal_DECREF(abs_name);
                Tal_DECREF(m);
                return nullptr;
            }
        }
        if (has_from) {
            Tal_DECREF(abs_name);
            if (imp_handle_fromlist(m, fromlist) < 0) {
                Tal_CLEAR(m);
            }
            return m;
        }
        /* Without a from-list the statement binds the top-level package of
           what was named. */
        std::string named = imp_utf8(name);
        size_t dot = named.find('.');
        // A name without a dot is already the module to bind, so m is returned as it is.
        if (dot == std::string::npos || named.empty()) {
            Tal_DECREF(abs_name);
            return m;
        }
        Tal_DECREF(m);
        std::string full = imp_utf8(abs_name);
        Tal_DECREF(abs_name);
        // Cuts from the absolute name as many characters as follow the first component of the
        // written name. For "a.b.c" this is 4, leaving "a". For "b.c" at level 1 in package "p" it
        // is 2, so "p.b.c" becomes "p.b".
        size_t cut = named.size() - dot;
        TalObject *top = TalUnicode_FromStringAndSize(full.data(), (Tal_ssize_t)(full.size() - cut));
        if (top == nullptr) {
            return nullptr;
        }
        TalObject *result = TalImport_GetModule(top);
        if (result == nullptr && !TalErr_Occurred()) {
            TalErr_Format(TalExc_KeyError, "%R not in sys.modules as expected", top);
        }
        Tal_DECREF(top);
        return result;
    });
}

TalObject *TalImport_ImportModuleLevel(const char *name, TalObject *globals, TalObject *locals,
                                       TalObject *fromlist, int level) {
    if (name == nullptr) {
        TalErr_SetString(TalExc_ValueError, "Empty module name");
        return nullptr;
    }
    TalObject *nameobj = TalUnicode_FromString(name);
    if (nameobj == nullptr) {
        return nullptr;
    }
    TalObject *m = TalImport_ImportModuleLevelObject(nameobj, globals, locals, fromlist, level);
    Tal_DECREF(nameobj);
    return m;
}

TalObject *TalImport_Import(TalObject *name) {
    if (name == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    if (!TalUnicode_Check(name)) {
        TalErr_SetString(TalExc_TypeError, "module name must be a string");
        return nullptr;
    }
    /* Code may have replaced builtins.__import__; honour it. */
    TalObject *builtins = _TalInterpreterState_GET()->builtins;
    TalObject *import_func = nullptr;
    if (builtins != nullptr && TalDict_Check(builtins) &&
        TalDict_GetItemStringRef(builtins, "__import__", &import_func) < 0) {
        return nullptr;
    }
    // With no __import__ in builtins, the name is imported directly, under the guard that the
    // other branch does not need here.
    if (import_func == nullptr) {
        return imp_guard((TalObject *)nullptr, [&] { return imp_import_absolute(name); });
    }
    // A from-list that is not empty asks for the named module and not its top-level package.
    // "__doc__" is an attribute module objects normally have, so no submodule import is attempted
    // for it.
    TalObject *fromlist = Tal_BuildValue("[s]", "__doc__");
    TalObject *r = fromlist != nullptr
                       ? TalObject_CallFunction(import_func, "OOOOi", name, Tal_None, Tal_None, fromlist, 0)
                       : nullptr;
    Tal_XDECREF(fromlist);
    Tal_DECREF(import_func);
    if (r == nullptr) {
        return nullptr;
    }
    // A replaced __import__ may return any object, so its result is dropped and the module is read
    // from sys.modules. If it is not there, a KeyError is raised.
    Tal_DECREF(r);
    TalObject *m = TalImport_GetModule(name);
    if (m == nullptr && !TalErr_Occurred()) {
        _TalErr_SetKeyError(name);
    }
    return m;
}

TalObject *TalImport_ImportModule(const char *name) {
    if (name == nullptr) {
        TalErr_SetString(TalExc_ValueError, "Empty module name");
        return nullptr;
    }
    TalObject *nameobj = TalUnicode_FromString(name);
    if (nameobj == nullptr) {
        return nullptr;
    }
    TalObject *m = TalImport_Import(nameobj);
    Tal_DECREF(nameobj);
    return m;
}

TalObject *TalImport_ImportModuleNoBlock(const char *name) { return TalImport_ImportModule(name); }

// The attribute is looked up on the module as imported. Its name is not passed as a from-list, so
// a submodule that nothing has imported yet is not loaded for it.
TalObject *TalImport_ImportModuleAttr(TalObject *mod_name, TalObject *attr_name) {
    if (mod_name == nullptr || attr_name == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    TalObject *m = TalImport_Import(mod_name);
    if (m == nullptr) {
        return nullptr;
    }
    TalObject *attr = TalObject_GetAttr(m, attr_name);
    Tal_DECREF(m);
    return attr;
}

TalObject *TalImport_ImportModuleAttrString(const char *mod_name, const char *attr_name) {
    if (mod_name == nullptr || attr_name == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    TalObject *m = TalImport_ImportModule(mod_name);
    if (m == nullptr) {
        return nullptr;
    }
    TalObject *attr = TalObject_GetAttrString(m, attr_name);
    Tal_DECREF(m);
    return attr;
}

// The value is 0x0A0D0E60: 3680 is 0x0E60 in the low half, with '\r' and '\n' in the two bytes
// above.
long TalImport_GetMagicNumber(void) { return kMagicNumber; }

const char *TalImport_GetMagicTag(void) { return kMagicTag; }
