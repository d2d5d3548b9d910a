/* Start-up and shut-down of the runtime.

   Tal_Initialize builds the process-wide runtime state, the main
   interpreter and its thread state (which then holds the runtime lock on
   the calling thread), readies the built-in types area by area, and creates
   the `sys` and `builtins` modules. Tal_FinalizeEx waits for the threads
   that are not daemons, runs the exit callbacks,
   empties sys.modules and collects garbage. */
#include "internal/state.h"
#include "internal/signals.h"
#include "internal/freelist.h"

#include <csignal>
#include <cstdlib>
#include <pthread.h>

extern "C" {
// Drives the runtime through one start and one stop, with _TalRuntime as the shared state and its
// initialized flag as the gate for both. Start-up creates the interpreter and thread state first,
// because the type areas and modules are built on them, and aborts the process on a failure it
// detects. Shut-down runs the other way: code that may still need a working runtime goes first,
// then references are dropped and garbage is collected, and the C callbacks stored by Tal_AtExit
// come last. Tal_Exit wraps the shut-down and turns its result into a process exit status.
TAL_API struct _tal_runtime _TalRuntime;
TalInterpreterState *_TalInterpreterState_New(void);
TalThreadState *_TalThreadState_NewMain(TalInterpreterState *interp);
int _TalSys_Create(TalInterpreterState *interp);
int _TalBuiltins_Create(TalInterpreterState *interp);
int _TalCode_InitTypes(void);
int _TalStdlib_RegisterBuiltins(void);
}

const unsigned long Tal_Version = TAL_VERSION_HEX;

const char *Tal_GetVersion(void) { return TAL_VERSION " (talvo)"; }

namespace {

/* The built-in type areas, in dependency order. */
struct AreaInit {
    const char *name;
    int (*init)(void);
};

// Tal_InitializeEx walks this table from top to bottom, so an area must stand below the areas
// whose types it uses. The name serves only the message of init_failed.
const AreaInit kAreas[] = {
    {"core types", _TalCore_InitTypes},
    {"int", _TalLong_InitTypes},
    {"str", _TalUnicode_InitTypes},
    {"bytes", _TalBytes_InitTypes},
    {"containers", _TalContainers_InitTypes},
    {"float", _TalFloat_InitTypes},
    {"functions and modules", _TalCall_InitTypes},
    {"exceptions", _TalExc_InitTypes},
    {"code objects", _TalCode_InitTypes},
};

// Fixed storage lets Tal_AtExit work without allocating, even before the runtime is started.
constexpr int kMaxAtExit = 32;
void (*atexit_funcs[kMaxAtExit])(void);
int atexit_count = 0;

// Does not return, so callers carry on after it without a check of their own.
void init_failed(const char *what) {
    fprintf(stderr, "Fatal Talvo error: Tal_Initialize: cannot initialise %s\n", what);
    // The early failures happen before a thread state exists, hence the null test ahead of looking
    // for an exception.
    if (_tal_current_tstate != nullptr && _tal_current_tstate->current_exception != nullptr) {
        TalErr_Print();
    }
    abort();
}

}  // namespace

void Tal_InitializeEx(int install_signal_handlers) {
    // A repeated call changes nothing, even if it passes a different install_signal_handlers
    // value.
    if (_TalRuntime.initialized) {
        return;
    }
    // Comes first so that the memory settings are in place before the interpreter state is
    // created.
    _TalMem_SetupFromEnvironment();
    pthread_mutex_init(&_TalRuntime.interpreters_mutex, nullptr);
    pthread_key_create(&_TalRuntime.tstate_key, nullptr);

    _TalRuntime.next_interpreter_id = 0;

    TalInterpreterState *interp = _TalInterpreterState_New();
    if (interp == nullptr) {
        init_failed("the main interpreter");
    }
    TalThreadState *ts = _TalThreadState_NewMain(interp);
    if (ts == nullptr) {
        init_failed("the main thread state");
    }
    _TalRuntime.main_tstate = ts;

    // The first area that fails ends the process, so later areas can rely on the earlier ones
    // being ready.
    for (const AreaInit &area : kAreas) {
        if (area.init() < 0) {
            init_failed(area.name);
        }
    }
    // Both dictionaries must exist before the builtins and sys creators are handed the
    // interpreter. They can be made only now, after the container types are ready.
    interp->modules = TalDict_New();
    interp->dict = TalDict_New();
    if (interp->modules == nullptr || interp->dict == nullptr) {
        init_failed("the module table");
    }
    if (_TalBuiltins_Create(interp) < 0) {
        init_failed("builtins");
    }
    if (_TalSys_Create(interp) < 0) {
        init_failed("sys");
    }
    if (_TalInterpreters_Init() < 0) {
        init_failed("the interpreter errors");
    }
    if (_TalStdlib_RegisterBuiltins() < 0) {
        init_failed("the built-in library modules");
    }
    // With SIGPIPE and SIGXFSZ ignored, a write to a closed pipe or past the file size limit
    // returns an error instead of killing the process. A host that passes 0 keeps its own signal
    // settings.
    if (install_signal_handlers) {
        signal(SIGPIPE, SIG_IGN);
        signal(SIGXFSZ, SIG_IGN);
        _TalSignal_InstallCHandler(SIGINT);
    }
    // Set last, so Tal_IsInitialized reports 0 until every step above has succeeded.
    interp->ready = 1;
    _TalRuntime.initialized = 1;
}

void Tal_Initialize(void) { Tal_InitializeEx(1); }

int Tal_IsInitialized(void) { return _TalRuntime.initialized; }

// Returns -1 once 32 functions are stored. Duplicates are not detected: a function added twice
// runs twice.
int Tal_AtExit(void (*func)(void)) {
    if (atexit_count >= kMaxAtExit) {
        return -1;
    }
    atexit_funcs[atexit_count++] = func;
    return 0;
}

/* Runs the Talvo-level exit callbacks registered in the interpreter (a
   list of (callable, args, kwargs) kept by the exit module), newest first. */
extern "C" void _TalInterp_RunTalvoAtExit(TalInterpreterState *interp) {
    TalObject *callbacks = interp->atexit_callbacks;
    if (callbacks == nullptr || !TalList_Check(callbacks)) {
        return;
    }
    // Entries that are not 3-tuples are skipped. With callbacks A, B and C registered in that
    // order, C runs first.
    for (Tal_ssize_t i = TalList_GET_SIZE(callbacks) - 1; i >= 0; i--) {
        TalObject *entry = TalList_GET_ITEM(callbacks, i);
        if (!TalTuple_Check(entry) || TalTuple_GET_SIZE(entry) != 3) {
            continue;
        }
        TalObject *kwargs = TalTuple_GET_ITEM(entry, 2);
        TalObject *result = TalObject_Call(TalTuple_GET_ITEM(entry, 0), TalTuple_GET_ITEM(entry, 1),
                                           kwargs == Tal_None ? nullptr : kwargs);
        // A failing callback is reported and the loop goes on, so one error does not stop the
        // older callbacks.
        if (result == nullptr) {
            TalErr_FormatUnraisable("Exception ignored in atexit callback %R", TalTuple_GET_ITEM(entry, 0));
        } else {
            Tal_DECREF(result);
        }
    }
    // Dropping the list means that a second call finds no callbacks to run.
    Tal_CLEAR(interp->atexit_callbacks);
}

/* Waits, through threading._shutdown(), for the threads that are not
   daemons, when the threading module was ever imported. */
extern "C" void _TalInterp_WaitForThreads(TalInterpreterState *interp) {
    // Looks the module up without importing it; if it is absent, there is nothing to wait for. The
    // result is borrowed and is not released here.
    TalObject *threading =
        interp->modules != nullptr ? TalDict_GetItemString(interp->modules, "threading") : nullptr;
    if (threading == nullptr) {
        return;
    }
    TalObject *result = TalObject_CallMethod(threading, "_shutdown", nullptr);
    if (result == nullptr) {
        TalErr_FormatUnraisable("Exception ignored on threading shutdown");
    } else {
        Tal_DECREF(result);
    }
}

int Tal_FinalizeEx(void) {
    // Finalizing a runtime that was never started counts as success.
    if (!_TalRuntime.initialized) {
        return 0;
    }
    TalThreadState *ts = _tal_current_tstate;
    // The calling thread needs a current thread state, since everything below runs on its
    // interpreter.
    if (ts == nullptr) {
        return -1;
    }
    TalInterpreterState *interp = ts->interp;
    // Threads and exit callbacks come before the finalizing flags are set and before the modules
    // are cleared, because they may run ordinary Talvo code.
    _TalInterp_WaitForThreads(interp);
    _TalInterp_RunTalvoAtExit(interp);
    _TalInterpreters_RunAtExit(interp);
    /* Interpreters still alive end before the main one. */
    for (;;) {
        // Each pass searches again from the head, because ending an interpreter changes the list.
        // The loop stops once no interpreter other than interp is left.
        TalInterpreterState *other = TalInterpreterState_Head();
        while (other != nullptr && other == interp) other = other->next;
        if (other == nullptr) break;
        _TalXI_EndInterpreter(other, nullptr, nullptr);
    }
    _TalRuntime.finalizing = 1;
    interp->finalizing = 1;
    int status = 0;
    /* Flush the standard streams while they still exist. */
    for (const char *name : {"stdout", "stderr"}) {
        TalObject *stream = TalSys_GetObject(name);
        if (stream != nullptr && stream != Tal_None) {
            TalObject *r = TalObject_CallMethod(stream, "flush", nullptr);
            // A failed flush is remembered in status but does not stop the shut-down; the other
            // stream is still flushed.
            if (r == nullptr) {
                TalErr_Clear();
                status = -1;
            } else {
                Tal_DECREF(r);
            }
        }
    }
    // Empties the dictionary in place. Collection waits until the signal handlers, warnings state
    // and audit hooks have been dealt with too, so that objects they held can go in the same pass.
    if (interp->modules != nullptr) {
        TalDict_Clear(interp->modules);
    }
    _TalSignal_ClearHandlers();
    _TalWarnings_Fini();
    _TalSys_ClearAuditHooks();
    TalGC_Collect();
    _TalFreeLists_Close(interp);
    _TalCore_Fini();
    // These functions run newest first and after _TalCore_Fini, so they must not use Talvo
    // objects.
    for (int i = atexit_count - 1; i >= 0; i--) {
        atexit_funcs[i]();
    }
    atexit_count = 0;
    return status;
}

void Tal_Finalize(void) { Tal_FinalizeEx(); }

void Tal_Exit(int status) {
    // A failed shut-down turns status 0 into 120, but a caller's own non-zero status is kept:
    // Tal_Exit(3) exits with 3 either way.
    if (Tal_FinalizeEx() < 0 && status == 0) {
        status = 120;
    }
    exit(status);
}
