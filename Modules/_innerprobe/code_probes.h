/* _innerprobe main unit: probes of code objects, frames, the compiler's
   stages, the perf map and trampolines. The entries below stand in the
   module definition's method table (main.cpp); the functions live in
   code_probes.cpp. */
#pragma once

#include "innerprobe.h"

// This and the other entries with a single `arg` are registered with METH_O. The runtime passes
// the one positional argument directly as a borrowed reference, so there is no argument tuple to
// parse.
TalObject *innerprobe_code_returns_only_none(TalObject *module, TalObject *arg);
TalObject *innerprobe_get_co_framesize(TalObject *module, TalObject *arg);
TalObject *innerprobe_get_co_localskinds(TalObject *module, TalObject *arg);
// Registered with METH_VARARGS | METH_KEYWORDS: `args` is a tuple, and `kwargs` is a dict or null
// when the call has no keywords. The third parameter does not fit the table's plain function type,
// so the method row needs the cast.
TalObject *innerprobe_get_code_var_counts(TalObject *module, TalObject *args, TalObject *kwargs);
TalObject *innerprobe_verify_stateless_code(TalObject *module, TalObject *args, TalObject *kwargs);
TalObject *innerprobe_iframe_getcode(TalObject *module, TalObject *arg);
TalObject *innerprobe_iframe_getline(TalObject *module, TalObject *arg);
TalObject *innerprobe_iframe_getlasti(TalObject *module, TalObject *arg);
TalObject *innerprobe_set_vectorcall_nop(TalObject *module, TalObject *arg);
// The fastcall form passes an array instead of a tuple: `nargs` positional values, then one value
// for each name in `kwnames`, which is null when there are none. A call f(a, b, k=1) arrives with
// nargs 2, kwnames ("k",) and the 1 in args[2].
TalObject *innerprobe_compiler_cleandoc(TalObject *module, TalObject *const *args, Tal_ssize_t nargs,
                                        TalObject *kwnames);
// METH_NOARGS still calls with two parameters; the second is null and is there only to fit the
// function type.
TalObject *innerprobe_new_instruction_sequence(TalObject *module, TalObject *unused);
TalObject *innerprobe_compiler_codegen(TalObject *module, TalObject *const *args, Tal_ssize_t nargs,
                                       TalObject *kwnames);
TalObject *innerprobe_optimize_cfg(TalObject *module, TalObject *const *args, Tal_ssize_t nargs,
                                   TalObject *kwnames);
TalObject *innerprobe_assemble_code_object(TalObject *module, TalObject *const *args, Tal_ssize_t nargs,
                                           TalObject *kwnames);
// Plain METH_VARARGS: the arguments come as a tuple, and a call with keywords is refused before
// the function runs.
TalObject *innerprobe_compile_perf_trampoline_entry(TalObject *module, TalObject *args);
TalObject *innerprobe_perf_trampoline_set_persist_after_fork(TalObject *module, TalObject *args);
TalObject *innerprobe_write_perf_map_entry(TalObject *module, TalObject *args);
TalObject *innerprobe_perf_map_state_teardown(TalObject *module, TalObject *unused);
TalObject *innerprobe_regress_kwtuple_getargs(TalObject *module, TalObject *const *args, Tal_ssize_t nargs,
                                              TalObject *kwnames);

/* Documentation of the functions with generated parsers. */
extern const char *const innerprobe_compiler_cleandoc_doc;
// The method rows copy these pointers when a table built from them is initialised, so each must
// already hold its string by then.
extern const char *const innerprobe_new_instruction_sequence_doc;
extern const char *const innerprobe_compiler_codegen_doc;
extern const char *const innerprobe_optimize_cfg_doc;
extern const char *const innerprobe_assemble_code_object_doc;
extern const char *const innerprobe_regress_kwtuple_getargs_doc;

// The flags select the signature through which the runtime calls a function, and the cast in the
// rows below hides a mismatch from the compiler. Whoever changes a signature must therefore change
// the flags of its row too. The row list ends in a comma and has no terminating null row, so the
// table that uses it can add further rows and must close itself.
#define INNERPROBE_FAST_KW (METH_FASTCALL | METH_KEYWORDS)

// clang-format off
#define INNERPROBE_CODE_METHODS \
    {"code_returns_only_none", innerprobe_code_returns_only_none, METH_O, nullptr}, \
    {"get_co_framesize", innerprobe_get_co_framesize, METH_O, nullptr}, \
    {"get_co_localskinds", innerprobe_get_co_localskinds, METH_O, nullptr}, \
    {"get_code_var_counts", _TalCFunction_CAST(innerprobe_get_code_var_counts), METH_VARARGS | METH_KEYWORDS, nullptr}, \
    {"verify_stateless_code", _TalCFunction_CAST(innerprobe_verify_stateless_code), METH_VARARGS | METH_KEYWORDS, nullptr}, \
    {"iframe_getcode", innerprobe_iframe_getcode, METH_O, nullptr}, \
    {"iframe_getline", innerprobe_iframe_getline, METH_O, nullptr}, \
    {"iframe_getlasti", innerprobe_iframe_getlasti, METH_O, nullptr}, \
    {"set_vectorcall_nop", innerprobe_set_vectorcall_nop, METH_O, nullptr}, \
    {"compiler_cleandoc", _TalCFunction_CAST(innerprobe_compiler_cleandoc), INNERPROBE_FAST_KW, innerprobe_compiler_cleandoc_doc}, \
    {"new_instruction_sequence", innerprobe_new_instruction_sequence, METH_NOARGS, innerprobe_new_instruction_sequence_doc}, \
    {"compiler_codegen", _TalCFunction_CAST(innerprobe_compiler_codegen), INNERPROBE_FAST_KW, innerprobe_compiler_codegen_doc}, \
    {"optimize_cfg", _TalCFunction_CAST(innerprobe_optimize_cfg), INNERPROBE_FAST_KW, innerprobe_optimize_cfg_doc}, \
    {"assemble_code_object", _TalCFunction_CAST(innerprobe_assemble_code_object), INNERPROBE_FAST_KW, innerprobe_assemble_code_object_doc}, \
    {"compile_perf_trampoline_entry", innerprobe_compile_perf_trampoline_entry, METH_VARARGS, nullptr}, \
    {"perf_trampoline_set_persist_after_fork", innerprobe_perf_trampoline_set_persist_after_fork, METH_VARARGS, nullptr}, \
    {"write_perf_map_entry", innerprobe_write_perf_map_entry, METH_VARARGS, nullptr}, \
    {"perf_map_state_teardown", innerprobe_perf_map_state_teardown, METH_NOARGS, nullptr}, \
    {"regress_kwtuple_getargs", _TalCFunction_CAST(innerprobe_regress_kwtuple_getargs), INNERPROBE_FAST_KW, innerprobe_regress_kwtuple_getargs_doc},
// clang-format on
