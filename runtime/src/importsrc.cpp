/* Importing modules written in Talvo: the finder the import system asks
   (through _TalImport_SourceFinder) for names that are neither loaded,
   built in, nor native modules. `import a.b` finds the package a as
   a/__init__.tv and then b as a/b.tv in the directories of sys.path (of
   the parent's __path__ for submodules); a directory without __init__.tv
   that holds no module of the name elsewhere becomes a namespace package.
   The module is in sys.modules while its code runs, so circular imports
   see it partly initialised; a failure takes it out again. Part of
   libtalvo3.14 (runtime/src is globbed by runtime/CMakeLists.txt). */
#include "run/run.h"
#include "internal/state.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// stat follows symbolic links, so a link to a regular file counts as one. A path that is missing
// or cannot be examined gives false, and no exception is set.
bool src_is_file(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool src_is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* A str as file-system bytes; false (exception cleared) when it has none. */
bool src_fs_bytes(TalObject *str, std::string &out) {
    TalObject *bytes = TalUnicode_EncodeFSDefault(str);
    if (bytes == nullptr) {
        TalErr_Clear();
        return false;
    }
    // The length is passed along because assign from a bare pointer would stop at the first zero
    // byte.
    out.assign(TalBytes_AS_STRING(bytes), (size_t)TalBytes_GET_SIZE(bytes));
    Tal_DECREF(bytes);
    return true;
}

TalObject *src_fs_str(const std::string &path) {
    return TalUnicode_DecodeFSDefaultAndSize(path.data(), (Tal_ssize_t)path.size());
}

/* The directory a sys.path entry names; '' is the current directory,
   spelled out so that __file__ is absolute. */
bool src_entry_dir(TalObject *entry, std::string &dir) {
    // An entry that is not a str, or that has no file-system form, gives false with no exception
    // set, so src_locate passes over it and the search goes on.
    if (!TalUnicode_Check(entry) || !src_fs_bytes(entry, dir)) {
        return false;
    }
    if (dir.empty()) {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            return false;
        }
        dir = cwd;
    }
    // Callers append the leaf directly, so the result must end in a slash: "/lib" becomes "/lib/",
    // while "/" stays as it is. back() needs a non-empty string, which the replacement of '' above
    // ensures.
    if (dir.back() != '/') {
        dir.push_back('/');
    }
    return true;
}

/* Looks for `leaf` in the directories of `dirs`: 1 found, 0 not, -1 error. */
int src_locate(const std::string &leaf, TalObject *dirs, TalSourceSpec *spec) {
    // The search walks a new list, because encoding an entry can run Talvo code that changes
    // sys.path. This also lets dirs be any iterable, such as a tuple in __path__. Failing to build
    // the list is the one case that returns -1, with the exception set.
    TalObject *list = TalSequence_List(dirs);
    if (list == nullptr) {
        return -1;
    }
    // Directories that match the name but hold no __init__.tv. They count only if the whole loop
    // finds nothing better. With /x/a/ lacking __init__.tv and /y/a.tv present, searching /x then
    // /y for a gives /y/a.tv, and /x/a is dropped.
    std::vector<std::string> portions;
    int found = 0;
    for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(list) && found == 0; i++) {
        std::string dir;
        if (!src_entry_dir(TalList_GET_ITEM(list, i), dir)) {
            continue;
        }
        std::string base = dir + leaf;
        if (src_is_dir(base)) {
            // Within one entry a package wins over a module: if a/__init__.tv and a.tv both exist,
            // a.tv is not looked at. Across entries the earlier one wins.
            if (src_is_file(base + "/__init__.tv")) {
                spec->origin = base + "/__init__.tv";
                spec->is_package = true;
                spec->search_locations = {base};
                found = 1;
                break;
            }
            portions.push_back(base);
        }
        // This is reached for a plain directory of the same name too, so a.tv beside a bare
        // directory a is still found.
        if (src_is_file(base + ".tv")) {
            spec->origin = base + ".tv";
            spec->is_package = false;
            found = 1;
        }
    }
    Tal_DECREF(list);
    if (found == 0 && !portions.empty()) {
        // An empty origin together with is_package marks a namespace package. src_load and
        // TalImport_ReloadModule test the origin to know that there is no code to run.
        spec->origin.clear();
        spec->is_package = true;
        spec->search_locations = portions;
        found = 1;
    }
    return found;
}

// The part after the last dot: "a.b.c" gives "c", and a name without a dot is returned whole.
// Parent packages are expressed by the directories searched, not by the file name.
std::string src_leaf(const std::string &fullname) {
    size_t dot = fullname.rfind('.');
    return dot == std::string::npos ? fullname : fullname.substr(dot + 1);
}

// A failed conversion gives an empty string and leaves the exception set, so the result alone does
// not tell failure from an empty name; TalErr_Occurred does.
std::string src_utf8(TalObject *str) {
    Tal_ssize_t size;
    const char *text = TalUnicode_AsUTF8AndSize(str, &size);
    return text != nullptr ? std::string(text, (size_t)size) : std::string();
}

// Returns a new list, or nullptr with the exception set. A list that could not be created is
// caught in the first pass of the loop, or returned as nullptr when dirs is empty.
TalObject *src_path_list(const std::vector<std::string> &dirs) {
    TalObject *list = TalList_New(0);
    for (const std::string &dir : dirs) {
        TalObject *s = list != nullptr ? src_fs_str(dir) : nullptr;
        // TalList_Append takes its own reference, so s is released on both paths. Tal_CLEAR drops
        // the partial list and makes the function return nullptr.
        if (s == nullptr || TalList_Append(list, s) < 0) {
            Tal_XDECREF(s);
            Tal_CLEAR(list);
            break;
        }
        Tal_DECREF(s);
    }
    return list;
}

/* Gives a new module the attributes of its spec. */
int src_init_module(TalObject *module, TalObject *fullname, const TalSourceSpec &spec) {
    // Borrowed from the module, so it is not released here. From here on rc carries the first
    // failure: each later step runs only while rc is 0, which keeps the exception of the step that
    // failed.
    TalObject *d = TalModule_GetDict(module);
    TalObject *specobj = _TalImportSrc_NewSpec(fullname, spec);
    if (specobj == nullptr) {
        return -1;
    }
    int rc = TalDict_SetItemString(d, "__spec__", specobj);
    TalObject *parent = rc == 0 ? TalObject_GetAttrString(specobj, "parent") : nullptr;
    Tal_DECREF(specobj);
    if (parent == nullptr) {
        return -1;
    }
    // Relative imports start from __package__. A package is its own base, so package a.b gets
    // "a.b", while module a.b gets "a" and a top-level module gets the empty string.
    rc = TalDict_SetItemString(d, "__package__", spec.is_package ? fullname : parent);
    Tal_DECREF(parent);
    if (rc == 0 && !spec.origin.empty()) {
        TalObject *file = src_fs_str(spec.origin);
        rc = file != nullptr ? TalDict_SetItemString(d, "__file__", file) : -1;
        Tal_XDECREF(file);
    }
    if (rc == 0 && spec.is_package) {
        // A separate list from the one in the spec's submodule_search_locations, so code that
        // extends __path__ does not change the spec.
        TalObject *path = src_path_list(spec.search_locations);
        rc = path != nullptr ? TalDict_SetItemString(d, "__path__", path) : -1;
        Tal_XDECREF(path);
    }
    for (const char *name : {"__loader__", "__cached__"}) {
        if (rc == 0) {
            rc = TalDict_SetItemString(d, name, Tal_None);
        }
    }
    if (rc == 0) {
        TalObject *builtins = TalImport_ImportModule("builtins");
        rc = builtins != nullptr ? TalDict_SetItemString(d, "__builtins__", builtins) : -1;
        Tal_XDECREF(builtins);
    }
    return rc;
}

// Takes a module out of sys.modules after its code failed. The pending exception is set aside
// first, since deleting with one set could lose or confuse it, and is put back at the end. A name
// that is already gone raises an error here, which is cleared.
void src_forget(TalObject *fullname) {
    TalObject *modules = TalImport_GetModuleDict();
    if (modules == nullptr) {
        return;
    }
    TalObject *exc = TalErr_GetRaisedException();
    if (TalObject_DelItem(modules, fullname) < 0) {
        TalErr_Clear();
    }
    TalErr_SetRaisedException(exc);
}

/* A field of sys.flags, 0 when there is none. */
int src_sys_flag(const char *name) {
    TalObject *flags = TalSys_GetObject("flags");
    TalObject *value = flags != nullptr ? TalObject_GetAttrString(flags, name) : nullptr;
    // A value that does not convert gives -1, which the last line turns into 0. The clear below
    // removes whatever exception is set, so call this only when none is pending.
    int v = value != nullptr ? TalLong_AsInt(value) : 0;
    Tal_XDECREF(value);
    TalErr_Clear();
    return v < 0 ? 0 : v;
}

/* Creates the module, registers it and runs its code. */
TalObject *src_load(TalObject *fullname, const TalSourceSpec &spec) {
    TalObject *module = TalModule_NewObject(fullname);
    if (module == nullptr) {
        return nullptr;
    }
    // The attributes are set before the module is registered, so a circular import that finds it
    // in sys.modules already sees __spec__, __package__ and __path__. If either step fails, no
    // code has run.
    if (src_init_module(module, fullname, spec) < 0 || _TalImport_SetModule(fullname, module) < 0) {
        Tal_DECREF(module);
        return nullptr;
    }
    // A namespace package skips this block: it is registered with its attributes and nothing is
    // executed.
    if (!spec.origin.empty()) {
        std::string source;
        TalObject *filename = src_fs_str(spec.origin);
        TalObject *result = nullptr;
        if (filename != nullptr && _TalRun_ReadFile(spec.origin, source)) {
            int optimize = src_sys_flag("optimize");
            if (src_sys_flag("verbose") > 0) {
                TalSys_FormatStderr("import %U # from %s\n", fullname, spec.origin.c_str());
            }
            result = _TalRun_SourceInDict(source, filename, TalModule_GetDict(module), optimize);
        }
        Tal_XDECREF(filename);
        if (result == nullptr) {
            // The entry is removed so that the next import tries again instead of getting a
            // half-filled module. src_forget keeps the exception that the caller will see.
            src_forget(fullname);
            Tal_DECREF(module);
            return nullptr;
        }
        Tal_DECREF(result);
    }
    Tal_DECREF(module);
    /* The code may have put another object in its place. */
    TalObject *m = TalImport_GetModule(fullname);
    // The code can also delete its own entry from sys.modules. The lookup then gives nullptr
    // without an exception, and an ImportError is raised so that callers do not take this for "not
    // found".
    if (m == nullptr && !TalErr_Occurred()) {
        TalErr_Format(TalExc_ImportError, "loaded module %R not found in sys.modules", fullname);
    }
    return m;
}

}  // namespace

TalObject *_TalImportSrc_NewSpec(TalObject *fullname, const TalSourceSpec &spec) {
    std::string name = src_utf8(fullname);
    size_t dot = name.rfind('.');
    // The parent is the text before the last dot: "a.b.c" has its last dot at index 3, giving
    // "a.b". Without a dot the length is 0 and the parent is an empty str.
    TalObject *parent = TalUnicode_FromStringAndSize(name.data(), dot == std::string::npos ? 0 : (Tal_ssize_t)dot);
    TalObject *origin = spec.origin.empty() ? Tal_NewRef(Tal_None) : src_fs_str(spec.origin);
    TalObject *locations = spec.is_package ? src_path_list(spec.search_locations) : Tal_NewRef(Tal_None);
    TalObject *spec_obj = nullptr;
    if (parent != nullptr && origin != nullptr && locations != nullptr) {
        // Each O in the format makes the dict hold its own reference, so the three objects are
        // released below whether or not the spec was built.
        TalObject *kwds = Tal_BuildValue("{sOsOsOsOsOsOsOsO}", "name", fullname, "loader", Tal_None, "origin",
                                         origin, "submodule_search_locations", locations, "parent", parent,
                                         "has_location", spec.origin.empty() ? Tal_False : Tal_True, "cached",
                                         Tal_None, "loader_state", Tal_None);
        if (kwds != nullptr) {
            spec_obj = _TalNamespace_New(kwds);
            Tal_DECREF(kwds);
        }
    }
    Tal_XDECREF(parent);
    Tal_XDECREF(origin);
    Tal_XDECREF(locations);
    return spec_obj;
}

// Returns the loaded module as a new reference. nullptr without an exception means that the name
// was not found; nullptr with one means that the search or the module's own code failed. Only the
// last part of the name is looked up, so for a submodule search_path must be the parent's
// __path__; nullptr stands for sys.path.
TalObject *_TalImportSrc_Find(TalObject *fullname, TalObject *search_path) {
    std::string leaf = src_leaf(src_utf8(fullname));
    if (TalErr_Occurred()) {
        return nullptr;
    }
    TalObject *dirs = search_path;
    if (dirs == nullptr) {
        dirs = TalSys_GetObject("path");
        if (dirs == nullptr || !TalList_Check(dirs)) {
            return nullptr; /* no sys.path: nothing to search */
        }
    }
    // The sys.path reference is borrowed, and code run during the search could replace sys.path,
    // so it is held until src_locate is done.
    Tal_INCREF(dirs);
    TalSourceSpec spec;
    int found = src_locate(leaf, dirs, &spec);
    Tal_DECREF(dirs);
    if (found <= 0) {
        return nullptr;
    }
    return src_load(fullname, spec);
}

// Finds a module without loading it: 1 with spec filled in, 0 when not found, -1 with an
// exception. For a dotted name the parent is imported, so the parent's code may run.
int _TalImportSrc_FindSpec(TalObject *fullname, TalSourceSpec *spec) {
    std::string name = src_utf8(fullname);
    if (TalErr_Occurred()) {
        return -1;
    }
    size_t dot = name.rfind('.');
    TalObject *dirs;
    if (dot == std::string::npos) {
        dirs = TalSys_GetObject("path");
        if (dirs == nullptr) {
            return 0;
        }
        // Makes dirs an owned reference, as the attribute lookup in the other branch does, so that
        // one release after the search serves both.
        Tal_INCREF(dirs);
    } else {
        TalObject *parent = TalImport_ImportModule(name.substr(0, dot).c_str());
        if (parent == nullptr) {
            return -1;
        }
        int rc = TalObject_GetOptionalAttrString(parent, "__path__", &dirs);
        Tal_DECREF(parent);
        // A parent without __path__ is not a package and cannot hold submodules, so the result is
        // 0; a failed lookup gives -1. In both cases dirs holds nothing to release.
        if (rc <= 0) {
            return rc;
        }
    }
    int found = src_locate(src_leaf(name), dirs, spec);
    Tal_DECREF(dirs);
    return found;
}

/* ---- running code as a module ---------------------------------------------- */

TalObject *TalImport_ExecCodeModuleObject(TalObject *name, TalObject *co, TalObject *pathname,
                                          TalObject *cpathname) {
    if (name == nullptr || co == nullptr || !TalUnicode_Check(name)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    // This gives the module already registered under the name, or a new one, so running code under
    // an existing name adds to that module's dict.
    TalObject *module = TalImport_AddModuleObject(name); /* borrowed */
    if (module == nullptr) {
        return nullptr;
    }
    // The code may remove the module from sys.modules, which could free it and its dict while the
    // code still runs in it. This reference keeps both alive.
    Tal_INCREF(module);
    TalObject *d = TalModule_GetDict(module);
    int rc = 0;
    if (!TalDict_ContainsString(d, "__builtins__")) {
        TalObject *builtins = TalImport_ImportModule("builtins");
        rc = builtins != nullptr ? TalDict_SetItemString(d, "__builtins__", builtins) : -1;
        Tal_XDECREF(builtins);
    }
    if (rc == 0) {
        // An explicit pathname comes first, then the file name recorded in the code object. If co
        // is not a code object, __file__ is left as it was.
        TalObject *file = pathname != nullptr ? pathname
                          : TalCode_Check(co) ? ((TalCodeObject *)co)->co_filename
                                              : nullptr;
        if (file != nullptr) {
            rc = TalDict_SetItemString(d, "__file__", file);
        }
    }
    if (rc == 0 && cpathname != nullptr) {
        rc = TalDict_SetItemString(d, "__cached__", cpathname);
    }
    // The dict serves as both globals and locals, so top-level assignments become module
    // attributes.
    TalObject *result = rc == 0 ? TalEval_EvalCode(co, d, d) : nullptr;
    Tal_DECREF(module);
    if (result == nullptr) {
        // This also happens when setting an attribute failed, and it removes a module that was
        // registered before the call.
        src_forget(name);
        return nullptr;
    }
    Tal_DECREF(result);
    TalObject *m = TalImport_GetModule(name);
    if (m == nullptr && !TalErr_Occurred()) {
        TalErr_Format(TalExc_ImportError, "Loaded module %R not found in sys.modules", name);
    }
    return m;
}

TalObject *TalImport_ExecCodeModuleWithPathnames(const char *name, TalObject *co, const char *pathname,
                                                 const char *cpathname) {
    TalObject *nameobj = TalUnicode_FromString(name);
    TalObject *path = pathname != nullptr ? TalUnicode_DecodeFSDefault(pathname) : nullptr;
    TalObject *cpath = cpathname != nullptr ? TalUnicode_DecodeFSDefault(cpathname) : nullptr;
    TalObject *m = nullptr;
    // A path that was not given is fine and stays nullptr; one that was given but could not be
    // decoded stops the call with its exception set.
    if (nameobj != nullptr && (pathname == nullptr || path != nullptr) &&
        (cpathname == nullptr || cpath != nullptr)) {
        m = TalImport_ExecCodeModuleObject(nameobj, co, path, cpath);
    }
    Tal_XDECREF(nameobj);
    Tal_XDECREF(path);
    Tal_XDECREF(cpath);
    return m;
}

TalObject *TalImport_ExecCodeModuleEx(const char *name, TalObject *co, const char *pathname) {
    return TalImport_ExecCodeModuleWithPathnames(name, co, pathname, nullptr);
}

TalObject *TalImport_ExecCodeModule(const char *name, TalObject *co) {
    return TalImport_ExecCodeModuleWithPathnames(name, co, nullptr, nullptr);
}

/* Runs the source of a loaded module again in its own dict. Modules that
   have no Talvo source (built-in and native ones) are left as they are. */
TalObject *TalImport_ReloadModule(TalObject *m) {
    TalObject *name = m != nullptr && TalModule_Check(m) ? TalModule_GetNameObject(m) : nullptr;
    if (name == nullptr) {
        // A null or non-module argument sets no exception, and a module without a usable name
        // raises SystemError; both become a TypeError. Other exceptions pass through unchanged.
        if (!TalErr_Occurred() || TalErr_ExceptionMatches(TalExc_SystemError)) {
            TalErr_Clear();
            TalErr_SetString(TalExc_TypeError, "reload() argument must be a module");
        }
        return nullptr;
    }
    TalObject *loaded = TalImport_GetModule(name);
    // The same object must still be registered under its name. If sys.modules holds a different
    // module there, or none, the reload is refused. An exception from the lookup itself is kept.
    if (loaded != m) {
        Tal_XDECREF(loaded);
        if (!TalErr_Occurred()) {
            TalObject *msg = TalUnicode_FromFormat("module %U not in sys.modules", name);
            if (msg != nullptr) {
                TalErr_SetImportError(msg, name, nullptr);
                Tal_DECREF(msg);
            }
        }
        Tal_DECREF(name);
        return nullptr;
    }
    Tal_DECREF(loaded);
    std::string fullname = src_utf8(name);
    size_t dot = fullname.rfind('.');
    TalObject *dirs = nullptr;
    if (dot == std::string::npos) {
        // Takes a reference, or stays nullptr if sys.path is missing, so that dirs is owned in
        // both branches.
        dirs = Tal_XNewRef(TalSys_GetObject("path"));
    } else {
        TalObject *parent_name = TalUnicode_FromStringAndSize(fullname.data(), (Tal_ssize_t)dot);
        // The parent is only looked up, not imported as in _TalImportSrc_FindSpec: if it is gone
        // from sys.modules, the reload fails with an ImportError.
        TalObject *parent = parent_name != nullptr ? TalImport_GetModule(parent_name) : nullptr;
        if (parent == nullptr && !TalErr_Occurred()) {
            TalObject *msg = TalUnicode_FromFormat("parent %R not in sys.modules", parent_name);
            if (msg != nullptr) {
                TalErr_SetImportError(msg, parent_name, nullptr);
                Tal_DECREF(msg);
            }
        }
        if (parent != nullptr && TalObject_GetOptionalAttrString(parent, "__path__", &dirs) < 0) {
            dirs = nullptr;
        }
        Tal_XDECREF(parent);
        Tal_XDECREF(parent_name);
        if (TalErr_Occurred()) {
            Tal_DECREF(name);
            return nullptr;
        }
    }
    TalSourceSpec spec;
    // The source is searched for afresh, so a file that has moved along the path is picked up.
    // With no directories, or nothing found, the module comes back without being run.
    int found = dirs != nullptr ? src_locate(src_leaf(fullname), dirs, &spec) : 0;
    Tal_XDECREF(dirs);
    if (found < 0) {
        Tal_DECREF(name);
        return nullptr;
    }
    if (found > 0 && !spec.origin.empty()) {
        std::string source;
        TalObject *filename = src_fs_str(spec.origin);
        TalObject *specobj = _TalImportSrc_NewSpec(name, spec);
        // The existing dict is kept and not emptied: names that the new source no longer defines
        // keep their old values, and other holders of the module see the new ones.
        TalObject *d = TalModule_GetDict(m);
        TalObject *result = nullptr;
        if (filename != nullptr && specobj != nullptr && TalDict_SetItemString(d, "__spec__", specobj) == 0 &&
            TalDict_SetItemString(d, "__file__", filename) == 0 && _TalRun_ReadFile(spec.origin, source)) {
            result = _TalRun_SourceInDict(source, filename, d, -1);
        }
        Tal_XDECREF(filename);
        Tal_XDECREF(specobj);
        // Unlike a failed first import, the module stays in sys.modules, with whatever the code
        // had changed before it stopped.
        if (result == nullptr) {
            Tal_DECREF(name);
            return nullptr;
        }
        Tal_DECREF(result);
    }
    // The code may have replaced its own entry, so the result is whatever is registered now, as a
    // new reference. If the entry was deleted, a KeyError with the name is raised.
    TalObject *r = TalImport_GetModule(name);
    if (r == nullptr && !TalErr_Occurred()) {
        _TalErr_SetKeyError(name);
    }
    Tal_DECREF(name);
    return r;
}
