// A native module with several entry points, loaded from disk by
// tests/runtime/test_module_load.cpp: well-formed multi-phase and
// single-phase modules, two entries for names that are not ASCII, and
// entries that break the loader's rules. Built as loadprobe.so by
// tests/runtime/modules/CMakeLists.txt.
#include "Tal.h"

namespace {

/* Exec slots record their order in the module attribute "order". */
int exec_first(TalObject *m) {
    TalObject *order = TalList_New(0);
    if (order == nullptr) return -1;
    // The module takes its own reference to the list, so the local one is dropped on success and
    // on failure alike. None is the mark of the first slot.
    int rc = TalList_Append(order, Tal_None) < 0 ? -1 : TalModule_AddObjectRef(m, "order", order);
    Tal_DECREF(order);
    return rc;
}

// Depends on exec_first: without its "order" list the lookup fails and so does the import. After
// both slots the list reads [None, 2].
int exec_second(TalObject *m) {
    TalObject *order = TalObject_GetAttrString(m, "order");
    if (order == nullptr) return -1;
    TalObject *two = TalLong_FromLong(2);
    // A failed int skips the append and becomes -1, and the XDECREF below accepts the null.
    int rc = two != nullptr ? TalList_Append(order, two) : -1;
    Tal_XDECREF(two);
    Tal_DECREF(order);
    if (rc < 0) return -1;
    /* The state, when the definition asks for one, is zero-filled when the
       exec slots run. */
    const unsigned char *state = (const unsigned char *)TalModule_GetState(m);
    long zero = state != nullptr ? 1 : -1; /* -1: no state */
    // One nonzero byte turns the result to 0 for good. The 16 matches the state size in main_def,
    // so the two must change together.
    for (int i = 0; state != nullptr && i < 16; i++) zero &= state[i] == 0;
    return TalModule_AddIntConstant(m, "state_was_zero", zero);
}

TalObject *add(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    // A fastcall function gets a bare array and a count, so the count must be checked before
    // args[0] and args[1] are read.
    if (nargs != 2) {
        TalErr_SetString(TalExc_TypeError, "add() takes two arguments");
        return nullptr;
    }
    return TalNumber_Add(args[0], args[1]);
}

// The cast goes through void (*)(void) because add has the fastcall signature, not that of
// TalCFunction; the METH_FASTCALL flag tells the runtime how to call it.
TalMethodDef main_methods[] = {
    {"add", (TalCFunction)(void (*)(void))add, METH_FASTCALL, "add($module, a, b, /)\n--\n\nReturn a + b."},
    {nullptr, nullptr, 0, nullptr},
};

// Exec slots run in table order, and exec_second needs what exec_first stored, so they cannot be
// swapped. Both store their results on the module and not in globals, in keeping with the two
// slots that declare support for separate interpreters and for running without the GIL.
TalModuleDef_Slot main_slots[] = {
    {Tal_mod_exec, (void *)exec_first},
    {Tal_mod_exec, (void *)exec_second},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef main_def = {
    TalModuleDef_HEAD_INIT, "loadprobe", "first entry", 16, main_methods, main_slots, nullptr, nullptr, nullptr};
// Shares the slots of main_def but has no method table, so this module gets "order" without add().
TalModuleDef second_def = {
    TalModuleDef_HEAD_INIT, "loadprobe_second", "second entry", 0, nullptr, main_slots, nullptr, nullptr, nullptr};

// Just the terminator: still a multi-phase definition, but with nothing to run.
TalModuleDef_Slot plain_slots[] = {{0, nullptr}};
TalModuleDef latin_def = {
    TalModuleDef_HEAD_INIT, "latin", "Module named in Czech", 0, nullptr, plain_slots, nullptr, nullptr, nullptr};
TalModuleDef kana_def = {TalModuleDef_HEAD_INIT,
                         "kana",
                         "Module named in Japanese",
                         0,
                         nullptr,
                         plain_slots,
                         nullptr,
                         nullptr,
                         nullptr};
// Stays out of TalModuleDef_Init on purpose; its entry point returns the bare address.
TalModuleDef uninitialized_def = {
    TalModuleDef_HEAD_INIT, "uninitialized", nullptr, 0, nullptr, plain_slots, nullptr, nullptr, nullptr};

/* A creation step that hands back a list instead of a module. */
TalObject *create_list(TalObject *, TalModuleDef *) { return TalList_New(0); }
// Contradicts itself: exec slots need a real module to run on, yet the create slot returns a list.
TalModuleDef_Slot nonmodule_slots[] = {
    {Tal_mod_create, (void *)create_list}, {Tal_mod_exec, (void *)exec_first}, {0, nullptr}};
TalModuleDef nonmodule_def = {TalModuleDef_HEAD_INIT, "nonmodule", nullptr, 0,      nullptr,
                              nonmodule_slots,        nullptr,     nullptr, nullptr};

/* Single-phase modules count their initialisations in globals. */
int single_inits = 0;
// Size -1 says that the module keeps its state in globals and does not support being initialised
// again; the 0 in reinit_def allows it.
TalModuleDef single_def = {
    TalModuleDef_HEAD_INIT, "loadprobe_single", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
int reinit_inits = 0;
TalModuleDef reinit_def = {
    TalModuleDef_HEAD_INIT, "loadprobe_reinit", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// Counts only modules that were created, then stores the new total, so the first one has count 1
// and a second run gives 2. The caller owns the result.
TalObject *counted_module(TalModuleDef *def, int *counter) {
    TalObject *m = TalModule_Create(def);
    if (m == nullptr) return nullptr;
    ++*counter;
    if (TalModule_AddIntConstant(m, "count", *counter) < 0) {
        Tal_DECREF(m);
        return nullptr;
    }
    return m;
}

}  // namespace

// Returns the definition, not a module, which is how the loader recognises multi-phase
// initialisation.
TAL_MODINIT_FUNC TalInit_loadprobe(void) { return TalModuleDef_Init(&main_def); }
TAL_MODINIT_FUNC TalInit_loadprobe_second(void) { return TalModuleDef_Init(&second_def); }
// For names that are not ASCII the export uses the TalInitU_ prefix and the punycode form of the
// name, with hyphens turned into underscores.
TAL_MODINIT_FUNC TalInitU__stageprobe_zkouka_naten_tic24fs2e(void) { return TalModuleDef_Init(&latin_def); }
TAL_MODINIT_FUNC TalInitU_eckzbwbhc6jpgzcx415x(void) { return TalModuleDef_Init(&kana_def); }
TAL_MODINIT_FUNC TalInit_loadprobe_nonmodule(void) { return TalModuleDef_Init(&nonmodule_def); }
// Returns a finished module, so this is the single-phase path.
TAL_MODINIT_FUNC TalInit_loadprobe_single(void) { return counted_module(&single_def, &single_inits); }
TAL_MODINIT_FUNC TalInit_loadprobe_reinit(void) { return counted_module(&reinit_def, &reinit_inits); }

// Breaks the rule that a null result comes with an error set.
TAL_MODINIT_FUNC TalInit_loadprobe_export_null(void) { return nullptr; }
// Fails correctly, with null and an error, so the loader can pass the error on.
TAL_MODINIT_FUNC TalInit_loadprobe_export_raise(void) {
    TalErr_SetString(TalExc_SystemError, "bad export function");
    return nullptr;
}
// The reverse mismatch: an error is set, yet the result is a valid definition.
TAL_MODINIT_FUNC TalInit_loadprobe_export_unreported(void) {
    TalErr_SetString(TalExc_SystemError, "bad export function");
    return TalModuleDef_Init(&second_def);
}
TAL_MODINIT_FUNC TalInit_loadprobe_export_uninitialized(void) { return (TalObject *)&uninitialized_def; }
// This module is made without any TalModuleDef, unlike those from counted_module.
TAL_MODINIT_FUNC TalInit_loadprobe_plain_module(void) { return TalModule_New("loadprobe_plain_module"); }
