/* The runtime's home: the folders of the Talvo library and of the native
   modules, found at run time so that an installed tree can be moved.

   An installed prefix P holds bin/talvo, lib/libtalvo3.14.so, the Talvo
   library in P/lib/talvo3.14/ and the native modules in
   P/lib/talvo3.14/native-modules/. The prefix is TALVOHOME when it is set;
   otherwise the parent of the folder of the running program, or failing
   that of the runtime library, whichever holds lib/talvo3.14/os.tv. A
   build tree is recognised by the file talvo3.14-build.txt that CMake
   writes at its top, which names the two folders ("lib=" and "modules="
   lines), so programs run from the build tree find the sources' library
   and the modules built there. Part of libtalvo3.14. */
#include "internal/home.h"

#include "Tal.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <string>

namespace {

constexpr const char kLibSubdir[] = "/lib/talvo3.14";
constexpr const char kModuleSubdir[] = "/native-modules";
constexpr const char kBuildFile[] = "/talvo3.14-build.txt";

struct HomeDirs {
    std::string lib;
    std::string modules;
};

bool home_is_file(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/* The folder above the one holding path ("/a/b/c" gives "/a"). */
std::string home_prefix_of(const std::string &path) {
    std::string dir = path.substr(0, path.rfind('/'));
    size_t slash = dir.rfind('/');
    return slash == std::string::npos ? std::string() : dir.substr(0, slash);
}

std::string home_real_path(const char *path) {
    char *real = realpath(path, nullptr);
    if (real == nullptr) return std::string();
    std::string out(real);
    free(real);
    return out;
}

/* The folders a build tree names, when prefix is one. */
bool home_from_build_tree(const std::string &prefix, HomeDirs &dirs) {
    std::ifstream in(prefix + kBuildFile);
    if (!in) return false;
    std::string line;
    HomeDirs found;
    while (std::getline(in, line)) {
        if (line.compare(0, 4, "lib=") == 0) found.lib = line.substr(4);
        if (line.compare(0, 8, "modules=") == 0) found.modules = line.substr(8);
    }
    if (found.lib.empty() || found.modules.empty()) return false;
    dirs = found;
    return true;
}

HomeDirs home_installed(const std::string &prefix) {
    HomeDirs dirs;
    dirs.lib = prefix + kLibSubdir;
    dirs.modules = dirs.lib + kModuleSubdir;
    return dirs;
}

bool home_try(const std::string &prefix, HomeDirs &dirs) {
    if (prefix.empty()) return false;
    if (home_from_build_tree(prefix, dirs)) return true;
    HomeDirs installed = home_installed(prefix);
    if (!home_is_file(installed.lib + "/os.tv")) return false;
    dirs = installed;
    return true;
}

HomeDirs home_find(bool use_environment) {
    const char *setting = use_environment ? getenv("TALVOHOME") : nullptr;
    if (setting != nullptr && *setting != '\0') {
        std::string prefix(setting);
        while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
        return home_installed(prefix);
    }
    std::string program = home_real_path("/proc/self/exe");
    Dl_info info;
    std::string library;
    if (dladdr((void *)&_TalRun_HomeLibDir, &info) != 0 && info.dli_fname != nullptr) {
        library = home_real_path(info.dli_fname);
    }
    HomeDirs dirs;
    if (home_try(home_prefix_of(program), dirs) || home_try(home_prefix_of(library), dirs)) return dirs;
    /* Nothing found: the installed layout beside the program, so that
       messages name a sensible place. */
    return home_installed(home_prefix_of(program.empty() ? library : program));
}

/* The settled folders, or none until asked for (again, after
   _TalPathConfig_ClearGlobal). Callers get copies, so a reset never
   frees text in use. */
std::mutex home_mutex;
std::optional<HomeDirs> home_dirs;

HomeDirs home_get(bool use_environment) {
    std::lock_guard<std::mutex> guard(home_mutex);
    if (!home_dirs) home_dirs = home_find(use_environment);
    return *home_dirs;
}

/* The same search, written in Talvo for tools and tests that want to see
   or repeat it. It runs in a namespace holding `config`, a dict with
   "home" (TALVOHOME or None), "program" and "library" (real paths of the
   running program and of the runtime library, or ""), and the functions
   `isfile(path)` and `readlines(path)` (a list of lines without their
   ends, or None); it stores "lib_dir" and "module_dir" into `config`. */
constexpr const char kGetpathSource[] = R"(
LIB_SUBDIR = "/lib/talvo3.14"
MODULE_SUBDIR = "/native-modules"
BUILD_FILE = "/talvo3.14-build.txt"

def prefix_of(path):
    folder = path[:path.rfind("/")] if "/" in path else ""
    slash = folder.rfind("/")
    return "" if slash < 0 else folder[:slash]

def installed(prefix):
    lib = prefix + LIB_SUBDIR
    return lib, lib + MODULE_SUBDIR

def from_build_tree(prefix):
    lines = readlines(prefix + BUILD_FILE)
    if lines is None:
        return None
    lib = modules = ""
    for line in lines:
        if line.startswith("lib="):
            lib = line[4:]
        if line.startswith("modules="):
            modules = line[8:]
    if not lib or not modules:
        return None
    return lib, modules

def try_prefix(prefix):
    if not prefix:
        return None
    found = from_build_tree(prefix)
    if found is not None:
        return found
    lib, modules = installed(prefix)
    return (lib, modules) if isfile(lib + "/os.tv") else None

def search(home, program, library):
    if home:
        while len(home) > 1 and home.endswith("/"):
            home = home[:-1]
        return installed(home)
    for path in (program, library):
        found = try_prefix(prefix_of(path))
        if found is not None:
            return found
    return installed(prefix_of(program or library))

config["lib_dir"], config["module_dir"] = search(config["home"], config["program"], config["library"])
)";

}  // namespace

std::string _TalRun_HomeLibDir(bool use_environment) { return home_get(use_environment).lib; }

std::string _TalRun_HomeModuleDir(bool use_environment) { return home_get(use_environment).modules; }

void _TalPathConfig_ClearGlobal(void) {
    std::lock_guard<std::mutex> guard(home_mutex);
    home_dirs.reset();
}

TalObject *_Tal_Get_Getpath_CodeObject(void) {
    return Tal_CompileString(kGetpathSource, "<getpath>", Tal_file_input);
}
