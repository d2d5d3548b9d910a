/* Start-up of the virtual machine: readies its types, installs the hooks
   other areas leave for it (tracebacks, super(), the module of type(),
   the location of warnings), puts __build_class__ into the builtins and
   monitoring and _getframe into sys when they are missing, registers
   _contextvars; plus the constructor of code objects assembled by hand.
   Part of libtalvo3.14, built from runtime/src. */
#include "vm/vm.h"
#include "vm/name_cache.h"
#include "internal/gc.h"

#include <cstring>
#include <sys/stat.h>

namespace {

// Start-up has two halves that finish separately. This flag is set once every type initialiser has
// succeeded and the hooks are in place, while modules_ready waits for an interpreter whose
// builtins and sys both exist. _TalVM_InitTypes can therefore be called early and again later, and
// each call does only the half still outstanding.
bool types_ready = false;
bool modules_ready = false;

}  // namespace

// Outside the unnamed namespace, so that other areas can read it. It becomes true only when both
// flags above are true, so a successful return from _TalVM_InitTypes alone does not mean that this
// is set.
bool _tal_vm_ready = false;

namespace {

/* Where a warning at stack_level is attributed (see talerrors.h). */
int warnings_location(Tal_ssize_t stack_level, TalObject **filename, int *lineno, TalObject **module,
                      TalObject **registry) {
    TalThreadState *ts = _TalThreadState_GET();
    // A return of 1 means that there is no place to name and no exception is set; warn_location
    // then falls back to sys. This differs from -1, which carries an exception.
    if (ts == nullptr) return 1;
    TalInterpreterFrame *fr = _TalVM_VisibleFrame(ts->current_frame);
    // Level 1 is the innermost visible frame, so stack_level 3 takes two steps back. Zero and
    // negative levels take no step and act like 1. Running out of frames ends the loop with a null
    // fr.
    for (Tal_ssize_t level = stack_level; level > 1 && fr != nullptr; level--) {
        fr = _TalVM_VisibleFrame(fr->previous);
    }
    if (fr == nullptr) return 1;
    TalCodeObject *co = vm_frame_code(fr);
    TalObject *globals = fr->f_globals;
    *filename = Tal_NewRef(co->co_filename);
    *lineno = TalUnstable_InterpreterFrame_GetLine(fr);
    *module = nullptr;
    *registry = nullptr;
    if (globals != nullptr && TalDict_Check(globals)) {
        if (TalDict_GetItemStringRef(globals, "__name__", module) < 0) goto fail;
        // The default is built first and offered to the globals: an existing registry is returned
        // unchanged, otherwise the fresh dict is stored and returned. Warnings from one module
        // thus share one dict, which is how repeats are recognised.
        TalObject *fresh = TalDict_New();
        TalObject *key = TalUnicode_FromString("__warningregistry__");
        int res = fresh != nullptr && key != nullptr ? TalDict_SetDefaultRef(globals, key, fresh, registry) : -1;
        Tal_XDECREF(fresh);
        Tal_XDECREF(key);
        if (res < 0) goto fail;
    }
    if (*module == nullptr) {
        *module = TalUnicode_FromString("<string>");
        if (*module == nullptr) goto fail;
    }
    return 0;
// Clearing all outputs leaves the caller with nothing to release after -1. Filename was already
// filled before the first jump here, so it would leak otherwise.
fail:
    Tal_CLEAR(*filename);
    Tal_CLEAR(*module);
    Tal_CLEAR(*registry);
    return -1;
}

TalObject *sys_getframe(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("_getframe", nargs, 0, 1)) return nullptr;
    int depth = 0;
    if (nargs == 1) {
        depth = TalLong_AsInt(args[0]);
        // The value -1 is also a legal int argument, so only a pending exception tells a failed
        // conversion from a real -1, which goes on to _TalVM_GetFrameAt.
        if (depth == -1 && TalErr_Occurred()) return nullptr;
    }
    return _TalVM_GetFrameAt(depth);
}

TalMethodDef sys_getframe_def = {
    "_getframe", (TalCFunction)(void (*)(void))sys_getframe, METH_FASTCALL,
    "_getframe($module, depth=0, /)\n--\n\nReturn a frame object from the call stack."};

/* The loader for the test support: a file loaded under a name (created,
   then executed, the module table neither read nor written), where a built
   extension would be found, and the single-phase cache entry dropped. */
TalObject *sys_load_extension(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("_load_extension", nargs, 2, 2)) return nullptr;
    return _TalImport_LoadDynamicModule(args[0], args[1], nullptr);
}

// Tries each directory of the search path in order and returns the first match as a new str. It
// loads nothing; the path can be handed to sys_load_extension.
TalObject *sys_extension_path(TalObject *, TalObject *name) {
    if (!TalUnicode_Check(name)) {
        TalErr_Format(TalExc_TypeError, "extension name must be str, not %.100s", Tal_TYPE(name)->tp_name);
        return nullptr;
    }
    TalObject *dirs = _TalImport_GetSearchPath();
    if (dirs == nullptr) return nullptr;
    TalObject *found = nullptr;
    for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(dirs) && found == nullptr; i++) {
        // The name is inserted as it is, dots included: directory "/opt/lib" and name "a.b" give
        // "/opt/lib/a.b.so".
        TalObject *path = TalUnicode_FromFormat("%U/%U.so", TalList_GET_ITEM(dirs, i), name);
        if (path == nullptr) break;
        // When the path cannot be encoded, bytes is null and the && below skips stat. The
        // exception stays pending and ends the loop at the check after the releases, so it is not
        // replaced by ModuleNotFoundError.
        TalObject *bytes = TalUnicode_EncodeFSDefault(path);
        struct stat st;
        if (bytes != nullptr && stat(TalBytes_AS_STRING(bytes), &st) == 0 && S_ISREG(st.st_mode)) {
            found = Tal_NewRef(path);
        }
        Tal_XDECREF(bytes);
        Tal_DECREF(path);
        if (TalErr_Occurred()) break;
    }
    Tal_DECREF(dirs);
    if (found == nullptr && !TalErr_Occurred()) {
        TalErr_Format(TalExc_ModuleNotFoundError, "no built extension named %R", name);
    }
    return found;
}

TalObject *sys_clear_extension(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("_clear_extension", nargs, 2, 2)) return nullptr;
    return _TalImport_ClearExtension(args[0], args[1]);
}

TalMethodDef sys_loader_defs[] = {
    {"_load_extension", (TalCFunction)(void (*)(void))sys_load_extension, METH_FASTCALL,
     "_load_extension($module, name, path, /)\n--\n\nLoad the extension file path as the module name."},
    {"_extension_path", sys_extension_path, METH_O,
     "_extension_path($module, name, /)\n--\n\nThe file of the built extension name on the search path."},
    {"_clear_extension", (TalCFunction)(void (*)(void))sys_clear_extension, METH_FASTCALL,
     "_clear_extension($module, name, path, /)\n--\n\nForget the cached single-phase module name of path."},
};

/* sys.monitoring (with `monitoring`) and sys._getframe, when sys exists and
   lacks them. */
int install_sys_parts(TalInterpreterState *interp, bool monitoring) {
    // Without a sys dict this succeeds and does nothing. That is why _TalVM_InitTypes looks at
    // sysdict itself before it marks the modules as ready.
    if (interp->sysdict == nullptr) return 0;
    int has = TalDict_ContainsString(interp->sysdict, "monitoring");
    if (has < 0) return -1;
    if (!has && monitoring) {
        TalObject *mon = _TalVM_MonitoringModule();
        if (mon == nullptr) return -1;
        int err = TalDict_SetItemString(interp->sysdict, "monitoring", mon);
        Tal_DECREF(mon);
        if (err < 0) return -1;
    }
    has = TalDict_ContainsString(interp->sysdict, "_getframe");
    if (has < 0) return -1;
    if (!has) {
        TalObject *modname = TalUnicode_FromString("sys");
        TalObject *func = modname != nullptr ? TalCFunction_NewEx(&sys_getframe_def, nullptr, modname) : nullptr;
        Tal_XDECREF(modname);
        if (func == nullptr) return -1;
        int err = TalDict_SetItemString(interp->sysdict, "_getframe", func);
        Tal_DECREF(func);
        if (err < 0) return -1;
    }
    // The loop visits every array element, so the table has no terminating null entry; adding one
    // would pass a null name to the lookup. The definitions are taken by reference because the
    // function objects made from them keep pointing at the static entries.
    for (TalMethodDef &def : sys_loader_defs) {
        has = TalDict_ContainsString(interp->sysdict, def.ml_name);
        if (has < 0) return -1;
        if (has) continue;
        TalObject *modname = TalUnicode_FromString("sys");
        TalObject *func = modname != nullptr ? TalCFunction_NewEx(&def, nullptr, modname) : nullptr;
        Tal_XDECREF(modname);
        if (func == nullptr) return -1;
        int err = TalDict_SetItemString(interp->sysdict, def.ml_name, func);
        Tal_DECREF(func);
        if (err < 0) return -1;
    }
    return 0;
}

}  // namespace

// Returns 0 on success, even when only the types could be readied, and -1 on failure. A failed
// half leaves its flag false, so the next call runs that half again from its first step.
int _TalVM_InitTypes(void) {
    if (!types_ready) {
        if (_TalVM_InitFrameTypes() < 0 || _TalVM_InitFunctionTypes() < 0 || _TalVM_InitGenTypes() < 0 ||
            _TalVM_InitTracebackTypes() < 0 || _TalVM_InitContextTypes() < 0 || _TalVM_InitMonitoring() < 0) {
            return -1;
        }
        // The hooks go in after the type initialisers have succeeded, so nothing reaches the frame
        // and class code through them while those types are half ready.
        _TalVM_InstallClassHooks();
        _TalWarnings_GetLocation = warnings_location;
        types_ready = true;
    }
    if (!modules_ready) {
        TalInterpreterState *interp = _TalInterpreterState_GET();
        if (interp == nullptr) return 0;
        if (_TalVM_InstallBuildClass(interp) < 0 || install_sys_parts(interp, true) < 0) return -1;
        // Both install steps can succeed while builtins or sys is still absent. Testing the two
        // pointers keeps the flag false in that case, so a later call installs what was left out.
        modules_ready = interp->builtins != nullptr && interp->sysdict != nullptr;
    }
    _tal_vm_ready = types_ready && modules_ready;
    return 0;
}

/* ---- code objects assembled by hand --------------------------------------------- */

TalObject *_TalVM_NewCodeForTests(const uint16_t *units, Tal_ssize_t nunits, TalObject *consts, TalObject *names,
                                  TalObject *localsplusnames, TalObject *localspluskinds, int argcount,
                                  int posonlyargcount, int kwonlyargcount, int flags, int stacksize,
                                  TalObject *filename, TalObject *name, TalObject *qualname, int firstlineno,
                                  TalObject *linetable, TalObject *exceptiontable) {
    // Readies the types first, then checks the arguments, sizes one block for header and
    // instructions, and fills it. The caller keeps its references to the arguments; the code
    // object takes its own.
    if (_TalVM_InitTypes() < 0) return nullptr;
    if (nunits < 0 || !TalTuple_Check(consts) || !TalTuple_Check(names) || !TalTuple_Check(localsplusnames) ||
        !TalBytes_Check(localspluskinds) || !TalUnicode_Check(filename) || !TalUnicode_Check(name) ||
        !TalUnicode_Check(qualname) || !TalBytes_Check(linetable) || !TalBytes_Check(exceptiontable)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    Tal_ssize_t nlocalsplus = TalTuple_GET_SIZE(localsplusnames);
    if (TalBytes_GET_SIZE(localspluskinds) != nlocalsplus) {
        TalErr_SetString(TalExc_ValueError, "code: one kind per local name is needed");
        return nullptr;
    }
    // A free variable counts as nothing else, but one slot can be both local and cell, as with an
    // argument captured by an inner function. Kinds of local, local plus cell, and free give
    // nlocals 2, ncells 1 and nfree 1 for three slots, so the counts may add up to more than
    // nlocalsplus.
    int nlocals = 0, ncells = 0, nfree = 0;
    for (Tal_ssize_t i = 0; i < nlocalsplus; i++) {
        uint8_t kind = (uint8_t)TalBytes_AS_STRING(localspluskinds)[i];
        if (kind & TAL_CO_FAST_FREE) {
            nfree++;
        } else {
            if (kind & TAL_CO_FAST_CELL) ncells++;
            if (kind & TAL_CO_FAST_LOCAL) nlocals++;
        }
    }
    /* Room after the code units for the name loads' cache (vm/name_cache.h). */
    Tal_ssize_t nnames = TalTuple_Check(names) ? TalTuple_GET_SIZE(names) : 0;
    // If nunits is 10 and the cache needs 6 units, nalloc is 16 and 32 bytes follow the fixed
    // part. Only the first 10 units are instructions; the rest stays zero.
    Tal_ssize_t nalloc = nunits + vm_name_cache_units(offsetof(TalCodeObject, co_code_adaptive), nunits, nnames);
    size_t bytes = offsetof(TalCodeObject, co_code_adaptive) + (size_t)nalloc * sizeof(uint16_t);
    TalTypeObject *type = &TalCode_Type;
    TalCodeObject *co;
    if (type->tp_dealloc != nullptr && type->tp_basicsize > 0) {
        /* The code type of the compiler: its own allocation, so that its
           dealloc frees what it expects. */
        if (!(type->tp_flags & Tal_TPFLAGS_READY) && TalType_Ready(type) < 0) return nullptr;
        size_t size = (size_t)type->tp_basicsize + (size_t)nalloc * (size_t)type->tp_itemsize;
        // The memset and memcpy below rely on the layout of TalCodeObject and write up to bytes,
        // so a type that declares smaller sizes must be refused before anything is written.
        if (size < bytes) {
            TalErr_SetString(TalExc_SystemError, "code type too small for its instructions");
            return nullptr;
        }
        co = _TalType_IS_GC(type) ? (TalCodeObject *)_TalObject_GC_NewVar(type, nalloc)
                                  : (TalCodeObject *)_TalObject_NewVar(type, nalloc);
        if (co == nullptr) return nullptr;
        // The allocator has filled in the header, so zeroing starts after it. Pointer fields that
        // are not assigned below stay null, and the cache area starts out empty.
        memset((char *)co + sizeof(TalVarObject), 0, bytes - sizeof(TalVarObject));
        // The block was requested for nalloc units, but the recorded size must count instructions
        // alone, or readers of the code would run on into the cache.
        Tal_SET_SIZE(co, nunits);
    } else {
        /* The code type is not there yet: a bare instance. */
        co = (TalCodeObject *)TalObject_Malloc(bytes);
        if (co == nullptr) return TalErr_NoMemory();
        memset((void *)co, 0, bytes);
        // TalObject_Malloc returns raw memory, so the reference count, type and size that the
        // other branch gets from its allocator are set by hand.
        co->ob_base.ob_base.ob_refcnt = 1;
        co->ob_base.ob_base.ob_type = type;
        co->ob_base.ob_size = nunits;
    }
    co->co_consts = Tal_NewRef(consts);
    co->co_names = Tal_NewRef(names);
    co->co_exceptiontable = Tal_NewRef(exceptiontable);
    co->co_flags = flags;
    co->co_argcount = argcount;
    co->co_posonlyargcount = posonlyargcount;
    co->co_kwonlyargcount = kwonlyargcount;
    co->co_stacksize = stacksize;
    co->co_firstlineno = firstlineno;
    co->co_nlocalsplus = (int)nlocalsplus;
    // One frame holds the local, cell and free slots followed by the evaluation stack: 3 slots and
    // a stack of 5 give 8.
    co->co_framesize = (int)nlocalsplus + stacksize;
    co->co_nlocals = nlocals;
    co->co_ncellvars = ncells;
    co->co_nfreevars = nfree;
    co->co_version = 0;
    co->co_localsplusnames = Tal_NewRef(localsplusnames);
    co->co_localspluskinds = Tal_NewRef(localspluskinds);
    co->co_filename = Tal_NewRef(filename);
    co->co_name = Tal_NewRef(name);
    co->co_qualname = Tal_NewRef(qualname);
    co->co_linetable = Tal_NewRef(linetable);
    // The guard allows units to be null for empty code, since memcpy requires valid pointers even
    // for a length of zero.
    if (nunits > 0) memcpy(co->co_code_adaptive, units, (size_t)nunits * sizeof(uint16_t));
    return (TalObject *)co;
}

/* The vm's parts of a new interpreter's builtins and sys. Each interpreter
   has a sys.monitoring of its own, over its own tools (`with_monitoring`
   0 leaves it out). */
int _TalVM_InitInterpreter(TalInterpreterState *interp, int with_monitoring) {
    // The ready flags are shared by the whole process, whereas builtins and sys belong to one
    // interpreter. The install steps therefore run here for interp whatever modules_ready says;
    // sys entries that already exist are kept.
    if (_TalVM_InitTypes() < 0) return -1;
    return _TalVM_InstallBuildClass(interp) < 0 || install_sys_parts(interp, with_monitoring != 0) < 0 ? -1 : 0;
}
