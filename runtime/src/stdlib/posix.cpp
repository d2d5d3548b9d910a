/* The native posix module (os builds on it): module creation, constants,
   the environment snapshot, path and descriptor arguments and the OSError
   helpers shared by posix_fs.cpp, posix_dir.cpp and posix_proc.cpp. Built
   into libtalvo3.14 from runtime/src/stdlib. */
#include "stdlib/stdlib_module.h"
#include "stdlib/posix_impl.h"
#include "stdlib/posix_constants.h"

#include <climits>
#include <cstring>

extern char **environ;

/* ---- arguments ---------------------------------------------------------- */

static void posix_path_type_error(const PosixPath *path, TalObject *obj) {
    const char *fd_part = path->allow_fd ? ", bytes, os.PathLike or integer" : ", bytes or os.PathLike";
    TalErr_Format(TalExc_TypeError, "%s%s%s should be string%s%s, not %.200s",
                  path->function ? path->function : "", path->function ? ": " : "", path->argument, fd_part,
                  path->nullable ? " or None" : "", Tal_TYPE(obj)->tp_name);
}

int posix_path_converter(TalObject *obj, void *out) {
    auto *path = static_cast<PosixPath *>(out);
    if (obj == nullptr) {
        posix_path_clear(path);
        return 1;
    }
    path->object = obj;
    if (obj == Tal_None && path->nullable) {
        return 1;
    }
    if (path->allow_fd && TalLong_Check(obj)) {
        int fd = TalLong_AsInt(obj);
        if (fd == -1 && TalErr_Occurred()) {
            return 0;
        }
        path->fd = fd;
        return 1;
    }
    TalObject *text = nullptr;
    if (TalUnicode_Check(obj) || TalBytes_Check(obj)) {
        text = Tal_NewRef(obj);
    } else {
        TalObject *name = TalUnicode_InternFromString("__fspath__");
        if (name == nullptr) {
            return 0;
        }
        int has = TalObject_HasAttrWithError(obj, name);
        Tal_DECREF(name);
        if (has < 0) {
            return 0;
        }
        if (!has) {
            posix_path_type_error(path, obj);
            return 0;
        }
        text = TalOS_FSPath(obj);
        if (text == nullptr) {
            return 0;
        }
    }
    if (TalBytes_Check(text)) {
        path->is_bytes = true;
        path->bytes = text;
    } else {
        path->bytes = TalUnicode_EncodeFSDefault(text);
        Tal_DECREF(text);
        if (path->bytes == nullptr) {
            return 0;
        }
    }
    path->narrow = TalBytes_AS_STRING(path->bytes);
    if (std::strlen(path->narrow) != (size_t)TalBytes_GET_SIZE(path->bytes)) {
        TalErr_Format(TalExc_ValueError, "%s%sembedded null character in %s", path->function ? path->function : "",
                      path->function ? ": " : "", path->argument);
        posix_path_clear(path);
        return 0;
    }
    return 1;
}

void posix_path_clear(PosixPath *path) {
    Tal_CLEAR(path->bytes);
    path->narrow = nullptr;
}

int posix_fd_converter(TalObject *obj, void *out) {
    if (!TalIndex_Check(obj)) {
        TalErr_Format(TalExc_TypeError, "argument must be an int, or have a fileno() method, not %.200s",
                      Tal_TYPE(obj)->tp_name);
        return 0;
    }
    TalObject *index = TalNumber_Index(obj);
    if (index == nullptr) {
        return 0;
    }
    int overflow = 0;
    long value = TalLong_AsLongAndOverflow(index, &overflow);
    Tal_DECREF(index);
    if (value == -1 && TalErr_Occurred()) {
        return 0;
    }
    if (overflow > 0 || value > INT_MAX) {
        TalErr_SetString(TalExc_OverflowError, "fd is greater than maximum");
        return 0;
    }
    if (overflow < 0 || value < INT_MIN) {
        TalErr_SetString(TalExc_OverflowError, "fd is less than minimum");
        return 0;
    }
    *static_cast<int *>(out) = (int)value;
    return 1;
}

/* ---- errors ------------------------------------------------------------- */

TalObject *posix_error(void) { return TalErr_SetFromErrno(TalExc_OSError); }

static TalObject *posix_error_name(const PosixPath *path) {
    return path != nullptr && path->narrow != nullptr ? path->object : nullptr;
}

TalObject *posix_error_path(const PosixPath *path) {
    return TalErr_SetFromErrnoWithFilenameObjects(TalExc_OSError, posix_error_name(path), nullptr);
}

TalObject *posix_error_path2(const PosixPath *path, const PosixPath *path2) {
    TalObject *first = posix_error_name(path);
    TalObject *second = posix_error_name(path2);
    return TalErr_SetFromErrnoWithFilenameObjects(TalExc_OSError, first, first != nullptr ? second : nullptr);
}

/* ---- the module --------------------------------------------------------- */

namespace {

/* environ: the process environment when the module was made, as a dict of
   bytes to bytes. */
TalObject *posix_environ_snapshot() {
    TalObject *dict = TalDict_New();
    if (dict == nullptr) {
        return nullptr;
    }
    for (char **entry = environ; entry != nullptr && *entry != nullptr; entry++) {
        const char *equals = std::strchr(*entry, '=');
        if (equals == nullptr || equals == *entry) {
            continue;
        }
        TalObject *key = TalBytes_FromStringAndSize(*entry, equals - *entry);
        TalObject *value = key != nullptr ? TalBytes_FromString(equals + 1) : nullptr;
        int failed = value == nullptr;
        if (!failed) {
            /* The first of repeated names wins, as getenv() sees it. */
            failed = TalDict_SetDefaultRef(dict, key, value, nullptr) < 0;
        }
        Tal_XDECREF(key);
        Tal_XDECREF(value);
        if (failed) {
            Tal_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

int posix_add_sysconf_names(TalObject *module) {
    TalObject *dict = TalDict_New();
    if (dict == nullptr) {
        return -1;
    }
    for (const PosixConstant &c : posix_sysconf_names) {
        TalObject *value = TalLong_FromLong(c.value);
        if (value == nullptr || TalDict_SetItemString(dict, c.name, value) < 0) {
            Tal_XDECREF(value);
            Tal_DECREF(dict);
            return -1;
        }
        Tal_DECREF(value);
    }
    return TalModule_Add(module, "sysconf_names", dict);
}

int posix_exec(TalObject *module) {
    for (const PosixConstant &c : posix_constants) {
        if (TalModule_AddIntConstant(module, c.name, c.value) < 0) {
            return -1;
        }
    }
    if (TalModule_Add(module, "environ", posix_environ_snapshot()) < 0 || posix_add_sysconf_names(module) < 0) {
        return -1;
    }
    if (TalModule_AddFunctions(module, posix_fs_methods) < 0 ||
        TalModule_AddFunctions(module, posix_dir_methods) < 0 ||
        TalModule_AddFunctions(module, posix_proc_methods) < 0) {
        return -1;
    }
    if (posix_fs_init(module) < 0 || posix_scandir_init(module) < 0 || posix_proc_init(module) < 0) {
        return -1;
    }
    return 0;
}

TalModuleDef_Slot posix_slots[] = TAL_STDLIB_SLOTS(posix_exec);

TalModuleDef posix_module = {
    TalModuleDef_HEAD_INIT,
    "posix",
    "The operating system's services: files, directories, processes and the\n"
    "environment. Use the os module, which builds on this one.",
    sizeof(PosixModuleState),
    nullptr,
    posix_slots,
    _TalStdlib_StateTraverse,
    _TalStdlib_StateClear,
    _TalStdlib_StateFree,
};

}  // namespace

extern "C" TalObject *TalInit_posix(void) { return TalModuleDef_Init(&posix_module); }

bool posix_sysconf_lookup(const char *name, int *code) {
    for (const PosixConstant &c : posix_sysconf_names) {
        if (std::strcmp(c.name, name) == 0) {
            *code = (int)c.value;
            return true;
        }
    }
    return false;
}
