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
    if (dir.back() != '/') {
        dir.push_back('/');
    }
    return true;
}

/* Looks for `leaf` in the directories of `dirs`: 1 found, 0 not, -1 error. */
int src_locate(const std::string &leaf, TalObject *dirs, TalSourceSpec *spec) {
    TalObject *list = TalSequence_List(dirs);
    if (list == nullptr) {
        return -1;
    }
    std::vector<std::string> portions;
    int found = 0;
    for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(list) && found == 0; i++) {
        std::string dir;
        if (!src_entry_dir(TalList_GET_ITEM(list, i), dir)) {
            continue;
        }
        std::string base = dir + leaf;
        if (src_is_dir(base)) {
            if (src_is_file(base + "/__init__.tv")) {
                spec->origin = base + "/__init__.tv";
                spec->is_package = true;
                spec->search_locations = {base};
                found = 1;
                break;
            }
            portions.push_back(base);
        }
        if (src_is_file(base + ".tv")) {
            spec->origin = base + ".tv";
            spec->is_package = false;
            found = 1;
        }
    }
    Tal_DECREF(list);
    if (found == 0 && !portions.empty()) {
        spec->origin.clear();
        spec->is_package = true;
        spec->search_locations = portions;
        found = 1;
    }
    return found;
}

std::string src_leaf(const std::string &fullname) {
    size_t dot = fullname.rfind('.');
    return dot == std::string::npos ? fullname : fullname.substr(dot + 1);
}

std::string src_utf8(TalObject *str) {
    Tal_ssize_t size;
    const char *text = TalUnicode_AsUTF8AndSize(str, &size);
    return text != nullptr ? std::string(text, (size_t)size) : std::string();
}

TalObject *src_path_list(const std::vector<std::string> &dirs) {
    TalObject *list = TalList_New(0);
    for (const std::string &dir : dirs) {
        TalObject *s = list != nullptr ? src_fs_str(dir) : nullptr;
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
    rc = TalDict_SetItemString(d, "__package__", spec.is_package ? fullname : parent);
    Tal_DECREF(parent);
    if (rc == 0 && !spec.origin.empty()) {
        TalObject *file = src_fs_str(spec.origin);
        rc = file != nullptr ? TalDict_SetItemString(d, "__file__", file) : -1;
        Tal_XDECREF(file);
    }
    if (rc == 0 && spec.is_package) {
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

/* Creates the module, registers it and runs its code. */
TalObject *src_load(TalObject *fullname, const TalSourceSpec &spec) {
    TalObject *module = TalModule_NewObject(fullname);
    if (module == nullptr) {
        return nullptr;
    }
    if (src_init_module(module, fullname, spec) < 0 || _TalImport_SetModule(fullname, module) < 0) {
        Tal_DECREF(module);
        return nullptr;
    }
    if (!spec.origin.empty()) {
        std::string source;
        TalObject *filename = src_fs_str(spec.origin);
        TalObject *result = nullptr;
        if (filename != nullptr && _TalRun_ReadFile(spec.origin, source)) {
            int optimize = 0;
            TalObject *flags = TalSys_GetObject("flags");
            TalObject *opt = flags != nullptr ? TalObject_GetAttrString(flags, "optimize") : nullptr;
            if (opt != nullptr) {
                optimize = TalLong_AsInt(opt);
                Tal_DECREF(opt);
            }
            TalErr_Clear();
            result = _TalRun_SourceInDict(source, filename, TalModule_GetDict(module), optimize);
        }
        Tal_XDECREF(filename);
        if (result == nullptr) {
            src_forget(fullname);
            Tal_DECREF(module);
            return nullptr;
        }
        Tal_DECREF(result);
    }
    Tal_DECREF(module);
    /* The code may have put another object in its place. */
    TalObject *m = TalImport_GetModule(fullname);
    if (m == nullptr && !TalErr_Occurred()) {
        TalErr_Format(TalExc_ImportError, "loaded module %R not found in sys.modules", fullname);
    }
    return m;
}

}  // namespace

TalObject *_TalImportSrc_NewSpec(TalObject *fullname, const TalSourceSpec &spec) {
    std::string name = src_utf8(fullname);
    size_t dot = name.rfind('.');
    TalObject *parent =
        TalUnicode_FromStringAndSize(name.data(), dot == std::string::npos ? 0 : (Tal_ssize_t)dot);
    TalObject *origin = spec.origin.empty() ? Tal_NewRef(Tal_None) : src_fs_str(spec.origin);
    TalObject *locations = spec.is_package ? src_path_list(spec.search_locations) : Tal_NewRef(Tal_None);
    TalObject *spec_obj = nullptr;
    if (parent != nullptr && origin != nullptr && locations != nullptr) {
        TalObject *kwds = Tal_BuildValue("{sOsOsOsOsOsOsOsO}", "name", fullname, "loader", Tal_None, "origin", origin,
                                         "submodule_search_locations", locations, "parent", parent, "has_location",
                                         spec.origin.empty() ? Tal_False : Tal_True, "cached", Tal_None,
                                         "loader_state", Tal_None);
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

TalObject *_TalImportSrc_Find(TalObject *fullname, TalObject *search_path) {
    std::string leaf = src_leaf(src_utf8(fullname));
    if (TalErr_Occurred()) {
        return nullptr;
    }
    TalObject *dirs = search_path;
    if (dirs == nullptr) {
        dirs = TalSys_GetObject("path");
        if (dirs == nullptr || !TalList_Check(dirs)) {
            return nullptr;   /* no sys.path: nothing to search */
        }
    }
    Tal_INCREF(dirs);
    TalSourceSpec spec;
    int found = src_locate(leaf, dirs, &spec);
    Tal_DECREF(dirs);
    if (found <= 0) {
        return nullptr;
    }
    return src_load(fullname, spec);
}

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
        Tal_INCREF(dirs);
    } else {
        TalObject *parent = TalImport_ImportModule(name.substr(0, dot).c_str());
        if (parent == nullptr) {
            return -1;
        }
        int rc = TalObject_GetOptionalAttrString(parent, "__path__", &dirs);
        Tal_DECREF(parent);
        if (rc <= 0) {
            return rc;
        }
    }
    int found = src_locate(src_leaf(name), dirs, spec);
    Tal_DECREF(dirs);
    return found;
}
