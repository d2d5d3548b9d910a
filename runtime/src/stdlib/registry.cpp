/* Built-in native modules of the runtime's own library (os services, time,
   signals, threads, weak references, functional tools, codecs, ...).

   Each module lives in its own source under runtime/src/stdlib/ and defines
   its TalInit_<name> entry. The table below names every such module; the
   entries are weak so that the library links while a module is still being
   written, and a name whose entry is absent is simply not registered.
   Tal_Initialize registers the table with the import system. */
#include "Tal.h"
#include "stdlib/stdlib_module.h"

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
