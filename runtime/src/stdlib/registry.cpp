/* Built-in native modules of the runtime's own library (os services, time,
   signals, threads, weak references, functional tools, codecs, ...).

   Each module lives in its own source under runtime/src/stdlib/ and defines
   its TalInit_<name> entry. The table below names every such module; the
   entries are weak so that the library links while a module is still being
   written, and a name whose entry is absent is simply not registered.
   Tal_Initialize registers the table with the import system. */
#include "Tal.h"
#include "stdlib/stdlib_module.h"

#include <mutex>

// clang-format off
#define TAL_STDLIB_MODULES(X) \
    X(posix)                  \
    X(errno)                  \
    X(_stat)                  \
    X(time)                   \
    X(_signal)                \
    X(signal)                 \
    X(atexit)                 \
    X(_thread)                \
    X(_weakref)               \
    X(gc)                     \
    X(_functools)             \
    X(itertools)              \
    X(_operator)              \
    X(_collections)           \
    X(_abc)                   \
    X(_codecs)                \
    X(math)                   \
    X(datetime)               \
    X(locale)                 \
    X(marshal)                \
    X(_tracemalloc)           \
    X(_re)                    \
    X(_ast)
// clang-format on

// clang-format off
#define TAL_STDLIB_DECLARE(name) extern "C" __attribute__((weak)) TalObject *TalInit_##name(void);
TAL_STDLIB_MODULES(TAL_STDLIB_DECLARE)
#undef TAL_STDLIB_DECLARE
// clang-format on

namespace {

struct StdlibEntry {
    const char *name;
    TalObject *(*init)(void);
};

#define TAL_STDLIB_ENTRY(name) {#name, TalInit_##name},
const StdlibEntry kStdlibModules[] = {TAL_STDLIB_MODULES(TAL_STDLIB_ENTRY)};
#undef TAL_STDLIB_ENTRY

}  // namespace

extern "C" int _TalStdlib_RegisterBuiltins(void) {
    for (const StdlibEntry &entry : kStdlibModules) {
        if (entry.init != nullptr && TalImport_AppendInittab(entry.name, entry.init) < 0) {
            return -1;
        }
    }
    return 0;
}

extern "C" TalObject *_TalStdlib_CreateModule(TalModuleDef *def, int (*exec)(TalObject *module)) {
    TalObject *module = TalModule_Create(def);
    if (module != nullptr && exec(module) < 0) {
        Tal_CLEAR(module);
    }
    return module;
}

namespace {

TalObject **stdlib_state_fields(TalObject *module, Tal_ssize_t *count) {
    TalModuleDef *def = TalModule_GetDef(module);
    auto **fields = static_cast<TalObject **>(TalModule_GetState(module));
    *count = (def == nullptr || fields == nullptr) ? 0 : def->m_size / (Tal_ssize_t)sizeof(TalObject *);
    return fields;
}

}  // namespace

int _TalStdlib_StateTraverse(TalObject *module, visitproc visit, void *arg) {
    Tal_ssize_t count = 0;
    TalObject **fields = stdlib_state_fields(module, &count);
    for (Tal_ssize_t i = 0; i < count; i++) {
        Tal_VISIT(fields[i]);
    }
    return 0;
}

int _TalStdlib_StateClear(TalObject *module) {
    Tal_ssize_t count = 0;
    TalObject **fields = stdlib_state_fields(module, &count);
    for (Tal_ssize_t i = 0; i < count; i++) {
        Tal_CLEAR(fields[i]);
    }
    return 0;
}

void _TalStdlib_StateFree(void *module) { _TalStdlib_StateClear(static_cast<TalObject *>(module)); }

int _TalStdlib_AddStructSeqType(TalObject *module, TalObject **slot, TalStructSequence_Desc *desc) {
    *slot = (TalObject *)TalStructSequence_NewType(desc);
    return *slot == nullptr ? -1 : TalModule_AddType(module, (TalTypeObject *)*slot);
}

int _TalStdlib_AddHeapType(TalObject *module, TalObject **slot, TalType_Spec *spec, bool add) {
    *slot = TalType_FromModuleAndSpec(module, spec, nullptr);
    if (*slot == nullptr) {
        return -1;
    }
    return add ? TalModule_AddType(module, (TalTypeObject *)*slot) : 0;
}

int _TalStdlib_ReadyStaticTypes(TalTypeObject *const *types, size_t count) {
    static std::mutex ready_lock;
    std::lock_guard<std::mutex> guard(ready_lock);
    for (size_t i = 0; i < count; i++) {
        if ((types[i]->tp_flags & Tal_TPFLAGS_READY) == 0 && TalType_Ready(types[i]) < 0) {
            return -1;
        }
    }
    return 0;
}
