/* _onestageprobe: nine single-phase entries in one file, for the tests of
   how single-phase modules are cached, copied, made again and kept apart.
   The module counts and timestamps its initialisations so that a fresh one
   can be told from a cached copy. */
#include "Tal.h"

namespace {

// Builds modules the single-phase way: an init function returns a finished module. The definitions
// differ mainly in m_size, which decides where state lives: -1 uses global_state, 0 keeps nothing
// after init, and a positive size gives the module its own block. Init fills a ProbeState with
// init_state and puts its contents into the module with fill_module; module functions find the
// state again through state_of. The basic pair share global_state and initialized_count, so
// initialising one changes what the other reports. The circular and cache-first entries skip these
// steps and look for an earlier module before creating one.
struct ProbeState {
    TalTime_t initialized; /* monotonic nanoseconds; 0 when cleared */
    TalObject *error;
    TalObject *int_const;
    TalObject *str_const;
};

static_assert(sizeof(ProbeState) == 32, "four fields of state");

ProbeState global_state;
int32_t initialized_count = -1; /* -1: cleared */
TalObject *circular_module = nullptr;

// Works on a zeroed or already cleared record, since Tal_CLEAR skips null and nulls what it
// releases, so error paths may call it twice. initialized_count lies outside the record and is
// reset separately.
void clear_state(ProbeState *state) {
    state->initialized = 0;
    Tal_CLEAR(state->error);
    Tal_CLEAR(state->int_const);
    Tal_CLEAR(state->str_const);
}

// Expects zeroed or cleared fields: the pointers are overwritten without a release, and the early
// failure paths hand them to clear_state. On failure the record is left cleared.
int init_state(ProbeState *state) {
    TalTime_t t0, t1;
    if (TalTime_Monotonic(&t0) < 0) {
        clear_state(state);
        return -1;
    }
    // Spins until the clock moves, so two initialisations get different stamps even on a coarse
    // clock. With t0 = 500 and readings 500, 500, 516, the stamp stored is 516; an earlier run can
    // have stored at most 500.
    do {
        if (TalTime_Monotonic(&t1) < 0) {
            clear_state(state);
            return -1;
        }
    } while (t1 == t0);
    state->initialized = t1;
    state->error = TalErr_NewException("_onestageprobe.error", nullptr, nullptr);
    // Each object is made only if the one before it was, so a null str_const below stands for a
    // failure of any of the three.
    state->int_const = state->error ? TalLong_FromLong(1969) : nullptr;
    state->str_const = state->int_const ? TalUnicode_FromString("something different") : nullptr;
    if (state->str_const == nullptr) {
        clear_state(state);
        return -1;
    }
    return 0;
}

int fill_module(TalObject *module, ProbeState *state) {
    if (TalModule_AddObjectRef(module, "error", state->error) < 0 ||
        TalModule_AddObjectRef(module, "int_const", state->int_const) < 0 ||
        TalModule_AddObjectRef(module, "str_const", state->str_const) < 0) {
        return -1;
    }
    // The float is a snapshot: clearing the state later does not change _module_initialized, while
    // state_initialized() reads the live record.
    return TalModule_Add(module, "_module_initialized",
                         TalFloat_FromDouble(TalTime_AsSecondsDouble(state->initialized)));
}

/* The state a module's functions see: the global record for size -1,
   none for 0, else the module's own. */
ProbeState *state_of(TalObject *module) {
    TalModuleDef *def = TalModule_GetDef(module);
    // Null here means a failed lookup, while null for size 0 is a normal answer; callers tell them
    // apart with TalErr_Occurred.
    if (def == nullptr) return nullptr;
    if (def->m_size == -1) return &global_state;
    if (def->m_size == 0) return nullptr;
    return static_cast<ProbeState *>(TalModule_GetState(module));
}

TalObject *look_up_self(TalObject *module, TalObject *) {
    TalModuleDef *def = TalModule_GetDef(module);
    if (def == nullptr) return nullptr;
    TalObject *found = TalState_FindModule(def);
    return Tal_NewRef(found != nullptr ? found : Tal_None);
}

TalObject *probe_sum(TalObject *, TalObject *args) {
    long i, j;
    if (!TalArg_ParseTuple(args, "ll:sum", &i, &j)) return nullptr;
    // Adding as unsigned wraps where signed overflow would be undefined: LONG_MAX and 1 give
    // LONG_MIN.
    return TalLong_FromLong((long)((unsigned long)i + (unsigned long)j));
}

// None means the definition keeps no state. A cleared state still counts as one and gives 0.0; a
// stamp of 1500000000 gives 1.5.
TalObject *state_initialized(TalObject *module, TalObject *) {
    ProbeState *state = state_of(module);
    if (state == nullptr) {
        if (TalErr_Occurred()) return nullptr;
        return Tal_NewRef(Tal_None);
    }
    return TalFloat_FromDouble(TalTime_AsSecondsDouble(state->initialized));
}

TalObject *get_initialized_count(TalObject *, TalObject *) { return TalLong_FromLong(initialized_count); }

TalObject *clear_globals(TalObject *, TalObject *) {
    clear_state(&global_state);
    initialized_count = -1;
    return Tal_NewRef(Tal_None);
}

TalObject *clear_module_state(TalObject *module, TalObject *) {
    ProbeState *state = state_of(module);
    if (state != nullptr) clear_state(state);
    if (TalErr_Occurred()) return nullptr;
    return Tal_NewRef(Tal_None);
}

TalObject *clear_static_var(TalObject *, TalObject *) {
    // The static's reference passes to the caller, so no new one is taken. With the static null,
    // the next circular init creates a fresh module, and a second call here returns None.
    TalObject *cached = circular_module;
    circular_module = nullptr;
    return cached != nullptr ? cached : Tal_NewRef(Tal_None);
}

#define LOOK_UP_SELF \
    { \
        "look_up_self", look_up_self, METH_NOARGS, \
            "look_up_self()\n\nReturn the module associated with this module's def.m_base.m_index." \
    }
#define SUM \
    { "sum", probe_sum, METH_VARARGS, "sum(i,j)\n\nReturn the sum of i and j." }
#define STATE_INITIALIZED \
    { \
        "state_initialized", state_initialized, METH_NOARGS, \
            "state_initialized()\n\nReturn the seconds-since-epoch when the module state was initialized." \
    }

TalMethodDef basic_methods[] = {
    LOOK_UP_SELF,
    SUM,
    STATE_INITIALIZED,
    {"initialized_count", get_initialized_count, METH_NOARGS,
     "initialized_count()\n\nReturn how many times the module has been initialized."},
    {"_clear_globals", clear_globals, METH_NOARGS,
     "_clear_globals()\n\nFree all global state and set it to uninitialized."},
    {nullptr, nullptr, 0, nullptr},
};

TalMethodDef reinit_methods[] = {LOOK_UP_SELF, SUM, STATE_INITIALIZED, {nullptr, nullptr, 0, nullptr}};

TalMethodDef with_state_methods[] = {
    LOOK_UP_SELF,
    SUM,
    STATE_INITIALIZED,
    {"_clear_module_state", clear_module_state, METH_NOARGS,
     "_clear_module_state()\n\nFree the module state and set it to uninitialized."},
    {nullptr, nullptr, 0, nullptr},
};

TalMethodDef circular_methods[] = {
    {"clear_static_var", clear_static_var, METH_NOARGS,
     "Clear the static variable and return its previous value."},
    {nullptr, nullptr, 0, nullptr},
};

// The name must be a string literal, because it is joined to the text before it. The first
// trailing null is the slots field, which must stay empty for single-phase init.
#define PROBE_DEF(name, size, methods) \
    { TalModuleDef_HEAD_INIT, name, "Test module " name, size, methods, nullptr, nullptr, nullptr, nullptr }

TalModuleDef basic_def = PROBE_DEF("_onestageprobe", -1, basic_methods);
TalModuleDef basic_copy_def = PROBE_DEF("_onestageprobe_basic_copy", -1, basic_methods);
TalModuleDef with_reinit_def = PROBE_DEF("_onestageprobe_with_reinit", 0, reinit_methods);
TalModuleDef with_state_def =
    PROBE_DEF("_onestageprobe_with_state", (Tal_ssize_t)sizeof(ProbeState), with_state_methods);
TalModuleDef cache_first_def = PROBE_DEF("_onestageprobe_check_cache_first", -1, nullptr);
TalModuleDef reinit_cache_first_def = PROBE_DEF("_onestageprobe_with_reinit_check_cache_first", 0, nullptr);
TalModuleDef state_cache_first_def = PROBE_DEF("_onestageprobe_with_state_check_cache_first", 42, nullptr);
TalModuleDef circular_def = PROBE_DEF("_onestageprobe_circular", 0, circular_methods);

constexpr int INTERFACE_VERSION = 1013;

TalObject *basic_init(TalModuleDef *def) {
    // Leaves the cleared mark before counting: after a clear the count goes from -1 to 0 here and
    // to 1 on success. If that first init fails, it stays at 0.
    if (initialized_count == -1) initialized_count = 0;
    TalObject *module = TalModule_Create2(def, INTERFACE_VERSION);
    if (module == nullptr) return nullptr;
    clear_state(&global_state);
    if (init_state(&global_state) < 0 || fill_module(module, &global_state) < 0) {
        Tal_DECREF(module);
        return nullptr;
    }
    initialized_count++;
    return module;
}

// Only a miss creates a module, and nothing fills it. A hit is returned with a new reference,
// since the importer receives one of its own.
TalObject *cache_first(TalModuleDef *def) {
    TalObject *found = TalState_FindModule(def);
    if (found != nullptr) return Tal_NewRef(found);
    return TalModule_Create2(def, INTERFACE_VERSION);
}

}  // namespace

TAL_MODINIT_FUNC TalInit__onestageprobe(void) { return basic_init(&basic_def); }

// Goes through basic_def, so the module made by this entry still carries the name _onestageprobe
// and raises the same count.
TAL_MODINIT_FUNC TalInit__onestageprobe_basic_wrapper(void) { return TalInit__onestageprobe(); }

TAL_MODINIT_FUNC TalInit__onestageprobe_basic_copy(void) { return basic_init(&basic_copy_def); }

TAL_MODINIT_FUNC TalInit__onestageprobe_with_reinit(void) {
    TalObject *module = TalModule_Create2(&with_reinit_def, INTERFACE_VERSION);
    if (module == nullptr) return nullptr;
    ProbeState state = {};
    if (init_state(&state) < 0 || fill_module(module, &state) < 0) {
        clear_state(&state);
        Tal_DECREF(module);
        return nullptr;
    }
    clear_state(&state); /* the module holds its own references */
    return module;
}

TAL_MODINIT_FUNC TalInit__onestageprobe_with_state(void) {
    TalObject *module = TalModule_Create2(&with_state_def, INTERFACE_VERSION);
    if (module == nullptr) return nullptr;
    auto *state = static_cast<ProbeState *>(TalModule_GetState(module));
    if (state == nullptr || init_state(state) < 0) {
        Tal_DECREF(module);
        return nullptr;
    }
    if (fill_module(module, state) < 0) {
        // The block belongs to the module, so it must be cleared before the module is dropped. The
        // failure above needs no such step because init_state clears up after itself.
        clear_state(state);
        Tal_DECREF(module);
        return nullptr;
    }
    return module;
}

TAL_MODINIT_FUNC TalInit__onestageprobe_check_cache_first(void) { return cache_first(&cache_first_def); }

TAL_MODINIT_FUNC TalInit__onestageprobe_with_reinit_check_cache_first(void) {
    return cache_first(&reinit_cache_first_def);
}

TAL_MODINIT_FUNC TalInit__onestageprobe_with_state_check_cache_first(void) {
    return cache_first(&state_cache_first_def);
}

/* The data module imported here loads this entry again while the first run
   waits on it: the second run finds the cached module and makes no other. */
TAL_MODINIT_FUNC TalInit__onestageprobe_circular(void) {
    // The static is set before the import below, which lets the nested run skip creation. It stays
    // set if a later step fails, so the next attempt picks up the same module.
    if (circular_module == nullptr) {
        circular_module = TalModule_Create2(&circular_def, INTERFACE_VERSION);
        if (circular_module == nullptr) return nullptr;
    }
    TalObject *helper = TalImport_ImportModule("test.test_import.data.circular_imports.singlephase");
    if (helper == nullptr) return nullptr;
    Tal_DECREF(helper);
    if (TalModule_AddStringConstant(circular_module, "helper_mod_name",
                                    "test.test_import.data.circular_imports.singlephase") < 0) {
        return nullptr;
    }
    return Tal_NewRef(circular_module);
}
