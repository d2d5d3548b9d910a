/* The _decimal module: correctly rounded decimal floating-point
   arithmetic over the decimal layer (platform/mpdec). This file holds
   the module definition and its exec step (the four heap types, the
   signal and condition classes, the template contexts and constants),
   the hooks that bind the layer's allocation to the runtime, the module
   state's lifecycle and the status rule that turns the layer's status
   words into flags and raised signals. Built by Modules/cmake/_decimal.cmake. */
#include <cstring>

#include "decimal_internal.h"

namespace decimal {

// Indexed by the layer's rounding mode number, so the order must follow the MPD_ROUND constants:
// index 6 is ROUND_HALF_EVEN. The exec step publishes the first eight as module constants;
// ROUND_TRUNC, the ninth, stays internal.
const char *const kRoundingNames[9] = {"ROUND_UP",        "ROUND_DOWN",    "ROUND_CEILING",
                                       "ROUND_FLOOR",     "ROUND_HALF_UP", "ROUND_HALF_DOWN",
                                       "ROUND_HALF_EVEN", "ROUND_05UP",    "ROUND_TRUNC"};

// Indexed by bit position in a status word, not by position in the signal table. Bit 2 gives
// DivisionByZero and bit 11 gives Overflow, while the several bits of the invalid-operation group
// all read InvalidOperation.
const char *kSignalNamesByBit[MPD_NUM_FLAGS] = {
    "Clamped",          "InvalidOperation", "DivisionByZero",   "InvalidOperation", "InvalidOperation",
    "InvalidOperation", "Inexact",          "InvalidOperation", "InvalidOperation", "InvalidOperation",
    "FloatOperation",   "Overflow",         "Rounded",          "Subnormal",        "Underflow"};

namespace {

/* In this order: the order picks the class the status rule raises, and
   it is the order of every listing of signals. */
const SignalEntry kSignalTemplate[] = {
    {"InvalidOperation", "decimal.InvalidOperation", MPD_IEEE_Invalid_operation, nullptr},
    {"FloatOperation", "decimal.FloatOperation", MPD_Float_operation, nullptr},
    {"DivisionByZero", "decimal.DivisionByZero", MPD_Division_by_zero, nullptr},
    {"Overflow", "decimal.Overflow", MPD_Overflow, nullptr},
    {"Underflow", "decimal.Underflow", MPD_Underflow, nullptr},
    {"Subnormal", "decimal.Subnormal", MPD_Subnormal, nullptr},
    {"Inexact", "decimal.Inexact", MPD_Inexact, nullptr},
    {"Rounded", "decimal.Rounded", MPD_Rounded, nullptr},
    {"Clamped", "decimal.Clamped", MPD_Clamped, nullptr},
    {nullptr, nullptr, 0, nullptr}};

/* The conditions inside the invalid-operation group. */
const SignalEntry kConditionTemplate[] = {
    {"InvalidOperation", "decimal.InvalidOperation", MPD_Invalid_operation, nullptr},
    {"ConversionSyntax", "decimal.ConversionSyntax", MPD_Conversion_syntax, nullptr},
    {"DivisionImpossible", "decimal.DivisionImpossible", MPD_Division_impossible, nullptr},
    {"DivisionUndefined", "decimal.DivisionUndefined", MPD_Division_undefined, nullptr},
    {"InvalidContext", "decimal.InvalidContext", MPD_Invalid_context, nullptr},
    {nullptr, nullptr, 0, nullptr}};

/* The minimum allocation of the layer is process-wide and set once. */
bool minalloc_is_set = false;

// Does nothing on purpose: the layer's stock handler raises a floating-point signal in the
// process. Trapped conditions become exceptions in flags_as_exception instead.
void trap_handler(mpd_context_t *) {}

// These three wrappers give the layer the runtime's allocator. They must stay a matched set, since
// a block from one allocator cannot be resized or freed by another.
void *mem_malloc(size_t n) { return TalMem_Malloc(n); }
void *mem_realloc(void *p, size_t n) { return TalMem_Realloc(p, n); }
void mem_free(void *p) { TalMem_Free(p); }

// Gives the caller its own writable copy of a template, to be released with TalMem_Free. The copy
// is needed because each module object fills the ex column with its own classes, while the
// templates are constant and shared.
SignalEntry *copy_table(const SignalEntry *tmpl) {
    size_t n = 0;
    while (tmpl[n].name) n++;
    // The extra row is the null-named terminator, which the loops over these tables stop at. The
    // signal template has nine named rows, so ten are copied.
    auto *copy = static_cast<SignalEntry *>(TalMem_Malloc((n + 1) * sizeof(SignalEntry)));
    if (!copy) {
        TalErr_NoMemory();
        return nullptr;
    }
    memcpy(copy, tmpl, (n + 1) * sizeof(SignalEntry));
    return copy;
}

/* The native function of a no-argument method of a runtime type. */
TalCFunction find_noargs_method(TalTypeObject *type, const char *name) {
    // Walks only the type's own method table, so inherited methods are not found. The flag test
    // matters because the caller gets a bare function pointer and must know its calling
    // convention.
    for (TalMethodDef *m = type->tp_methods; m && m->ml_name; m++) {
        if (strcmp(m->ml_name, name) == 0 && (m->ml_flags & METH_NOARGS)) return m->ml_meth;
    }
    TalErr_Format(TalExc_RuntimeError, "internal error: could not find method %s", name);
    return nullptr;
}

// Builds a context through the type's normal constructor, then overwrites its fields directly in
// the struct. Returns a new reference, or null if construction fails. The capitals setting is
// written separately because it lives in the context object, not in the layer's own struct.
TalObject *make_template(DecimalState *st, mpd_ssize_t prec, uint32_t traps, int round) {
    TalObject *c = TalObject_CallNoArgs(reinterpret_cast<TalObject *>(st->context_type));
    if (!c) return nullptr;
    mpd_context_t *ctx = CTX(c);
    ctx->prec = prec;
    ctx->emax = 999999;
    ctx->emin = -999999;
    ctx->traps = traps;
    ctx->status = 0;
    ctx->newtrap = 0;
    ctx->round = round;
    ctx->clamp = 0;
    ctx->allcr = 1;
    as_ctx(c)->capitals = 1;
    return c;
}

// Creates the signal and condition classes, storing them in the state's tables and publishing them
// on the module. It needs decimal_exception to exist already. On failure it returns -1 and leaves
// partial tables in the state, which decimal_clear can release.
int add_signals(TalObject *module, DecimalState *st) {
    st->signal_map = copy_table(kSignalTemplate);
    if (!st->signal_map) return -1;
    st->signal_tuple = TalTuple_New(kSignalCount);
    if (!st->signal_tuple) return -1;
    SignalEntry *sm = st->signal_map;
    /* backwards, so Inexact, Rounded and Subnormal exist before Overflow
       and Underflow derive from them */
    for (int i = kSignalCount - 1; i >= 0; i--) {
        // The built-in second bases let ordinary handlers work: a DivisionByZero is also caught as
        // ZeroDivisionError, and a FloatOperation as TypeError.
        TalObject *bases;
        switch (sm[i].bits) {
        case MPD_Division_by_zero:
            bases = TalTuple_Pack(2, st->decimal_exception, TalExc_ZeroDivisionError);
            break;
        case MPD_Float_operation:
            bases = TalTuple_Pack(2, st->decimal_exception, TalExc_TypeError);
            break;
        case MPD_Overflow:
            // Fixed positions in kSignalTemplate: 5 is Subnormal, 6 is Inexact and 7 is Rounded.
            // Reordering that table means changing these indexes too, and the three rows must stay
            // after Overflow (3) and Underflow (4) so that this backward loop has already filled
            // them.
            bases = TalTuple_Pack(2, sm[6].ex, sm[7].ex);
            break;
        case MPD_Underflow:
            bases = TalTuple_Pack(3, sm[6].ex, sm[7].ex, sm[5].ex);
            break;
        default:
            bases = TalTuple_Pack(1, st->decimal_exception);
        }
        if (!bases) return -1;
        sm[i].ex = TalErr_NewException(sm[i].fqname, bases, nullptr);
        Tal_DECREF(bases);
        if (!sm[i].ex || TalModule_AddObjectRef(module, sm[i].name, sm[i].ex) < 0) return -1;
        // The tuple slot takes over a reference of its own, separate from the one the table row
        // keeps. Filling by index keeps the tuple in table order although the loop runs backwards.
        TalTuple_SET_ITEM(st->signal_tuple, i, Tal_NewRef(sm[i].ex));
    }
    st->condition_map = copy_table(kConditionTemplate);
    if (!st->condition_map) return -1;
    SignalEntry *cm = st->condition_map;
    // This is a borrowed pointer: the signal table holds the reference. Traversal and clearing
    // therefore start the condition table at row 1, as releasing row 0 there would drop the same
    // reference twice.
    cm[0].ex = sm[0].ex; /* InvalidOperation itself, shared */
    for (int i = 1; cm[i].name; i++) {
        // The conditions derive from InvalidOperation, so catching that class catches them as
        // well. DivisionUndefined is also a ZeroDivisionError.
        TalObject *bases = cm[i].bits == MPD_Division_undefined
                               ? TalTuple_Pack(2, sm[0].ex, TalExc_ZeroDivisionError)
                               : TalTuple_Pack(1, sm[0].ex);
        if (!bases) return -1;
        cm[i].ex = TalErr_NewException(cm[i].fqname, bases, nullptr);
        Tal_DECREF(bases);
        if (!cm[i].ex || TalModule_AddObjectRef(module, cm[i].name, cm[i].ex) < 0) return -1;
    }
    return 0;
}

// Writes straight into the type's dictionary, which bypasses the normal attribute-setting path.
// TalType_Modified is then required so that cached lookups do not keep returning the old value.
int set_module_name(TalTypeObject *type) {
    TalObject *name = TalUnicode_FromString("decimal");
    if (!name) return -1;
    int rc = TalDict_SetItemString(type->tp_dict, "__module__", name);
    Tal_DECREF(name);
    TalType_Modified(type);
    return rc;
}

// Fills the state in dependency order: types first, then the exception classes, then the contexts
// built from them. Any failure returns -1 with an exception set and leaves the finished fields in
// place, to be released by the module's clear and free hooks.
int decimal_exec(TalObject *module) {
    DecimalState *st = state_of_module(module);

    // These hooks are process-wide variables of the layer, so each run of the exec step stores the
    // same values again. They come before any context or number is created, so that no block is
    // allocated by one allocator and freed by another.
    mpd_traphandler = trap_handler;
    mpd_mallocfunc = mem_malloc;
    mpd_reallocfunc = mem_realloc;
    mpd_callocfunc = mpd_callocfunc_em;
    mpd_free = mem_free;
    // The guard matters because this step runs again for each new module object, whereas the layer
    // accepts the setting only once per process.
    if (!minalloc_is_set) {
        mpd_setminalloc(4);
        minalloc_is_set = true;
    }

    // Borrowed function pointers from the static built-in types. They carry no references, so
    // traversal and clearing leave them out.
    st->long_multiply = TalLong_Type.tp_as_number->nb_multiply;
    st->long_floor_divide = TalLong_Type.tp_as_number->nb_floor_divide;
    st->long_power = TalLong_Type.tp_as_number->nb_power;
    st->float_absolute = TalFloat_Type.tp_as_number->nb_absolute;
    st->float_as_integer_ratio = find_noargs_method(&TalFloat_Type, "as_integer_ratio");
    if (!st->float_as_integer_ratio) return -1;
    st->long_bit_length = find_noargs_method(&TalLong_Type, "bit_length");
    if (!st->long_bit_length) return -1;

    struct {
        TalType_Spec *spec;
        TalTypeObject **slot;
    } types[] = {{&decimal_spec, &st->decimal_type},
                 {&context_spec, &st->context_type},
                 {&context_manager_spec, &st->context_manager_type},
                 {&signal_dict_mixin_spec, &st->signal_dict_mixin_type}};
    // Passing the module ties each heap type to it, which is what lets state_of_type get from a
    // type back to this state.
    for (auto &t : types) {
        *t.slot = reinterpret_cast<TalTypeObject *>(TalType_FromMetaclass(nullptr, module, t.spec, nullptr));
        if (!*t.slot) return -1;
    }
    if (set_module_name(st->decimal_type) < 0 || set_module_name(st->context_type) < 0) return -1;

    TalObject *numbers = TalImport_ImportModule("numbers");
    if (!numbers) return -1;
    TalObject *number = TalObject_GetAttrString(numbers, "Number");
    TalObject *registered = number ? TalObject_CallMethod(number, "register", "(O)", st->decimal_type) : nullptr;
    Tal_XDECREF(number);
    Tal_XDECREF(registered);
    // The reference is already dropped by now, so registered serves only as a success flag. If any
    // step from the Number lookup onward fails, rational_class stays null and the one check below
    // reports it.
    if (registered) st->rational_class = TalObject_GetAttrString(numbers, "Rational");
    Tal_DECREF(numbers);
    if (!st->rational_class) return -1;

    TalObject *collections = TalImport_ImportModule("collections");
    if (!collections) return -1;
    st->decimal_tuple =
        TalObject_CallMethod(collections, "namedtuple", "(ss)", "DecimalTuple", "sign digits exponent");
    Tal_DECREF(collections);
    if (!st->decimal_tuple) return -1;
    TalObject *modname = TalUnicode_FromString("decimal");
    if (!modname) return -1;
    int rc = TalObject_SetAttrString(st->decimal_tuple, "__module__", modname);
    Tal_DECREF(modname);
    if (rc < 0) return -1;

    TalObject *abc = TalImport_ImportModule("collections.abc");
    if (!abc) return -1;
    TalObject *mutable_mapping = TalObject_GetAttrString(abc, "MutableMapping");
    Tal_DECREF(abc);
    if (!mutable_mapping) return -1;
    // Calls type with a name, two bases and an empty namespace, so SignalDict gets its native
    // methods from the mixin and the rest of the mapping interface from MutableMapping. The mixin
    // comes first so that its methods win in lookup.
    st->signal_dict_type = TalObject_CallFunction(reinterpret_cast<TalObject *>(&TalType_Type), "s(OO){}",
                                                  "SignalDict", st->signal_dict_mixin_type, mutable_mapping);
    Tal_DECREF(mutable_mapping);
    if (!st->signal_dict_type) return -1;

    st->fallback_decimal_class = nullptr;
    if (TalModule_AddType(module, st->decimal_type) < 0 || TalModule_AddType(module, st->context_type) < 0 ||
        TalModule_AddObjectRef(module, "DecimalTuple", st->decimal_tuple) < 0)
        return -1;

    TalObject *arith = TalExc_ArithmeticError;
    // Must precede add_signals, which uses this class as a base.
    st->decimal_exception = TalErr_NewException("decimal.DecimalException", arith, nullptr);
    if (!st->decimal_exception || TalModule_AddObjectRef(module, "DecimalException", st->decimal_exception) < 0)
        return -1;
    if (add_signals(module, st) < 0) return -1;

    st->default_context_template = TalObject_CallNoArgs(reinterpret_cast<TalObject *>(st->context_type));
    if (!st->default_context_template ||
        TalModule_AddObjectRef(module, "DefaultContext", st->default_context_template) < 0)
        return -1;
    // Created without a default, so a lookup finds nothing until a decimal context has been set in
    // the running execution context.
    st->current_context_var = TalContextVar_New("decimal_context", nullptr);
    if (!st->current_context_var) return -1;
    if (TalModule_AddObjectRef(module, "HAVE_CONTEXTVAR", Tal_True) < 0 ||
        TalModule_AddObjectRef(module, "HAVE_THREADS", Tal_True) < 0)
        return -1;
    // Precision 9 with Underflow and Clamped trapped on top of the defaults. ExtendedContext below
    // has the same precision but traps nothing, so its conditions only set flags.
    st->basic_context_template =
        make_template(st, 9, kDefaultTraps | MPD_Underflow | MPD_Clamped, MPD_ROUND_HALF_UP);
    if (!st->basic_context_template ||
        TalModule_AddObjectRef(module, "BasicContext", st->basic_context_template) < 0)
        return -1;
    st->extended_context_template = make_template(st, 9, 0, MPD_ROUND_HALF_EVEN);
    if (!st->extended_context_template ||
        TalModule_AddObjectRef(module, "ExtendedContext", st->extended_context_template) < 0)
        return -1;

    struct {
        const char *name;
        int64_t value;
    } limits[] = {{"MAX_PREC", MPD_MAX_PREC},
                  {"MAX_EMAX", MPD_MAX_EMAX},
                  {"MIN_EMIN", MPD_MIN_EMIN},
                  {"MIN_ETINY", MPD_MIN_ETINY}};
    for (const auto &l : limits) {
        // TalModule_Add consumes the new integer and reports failure if its creation returned
        // null, so no separate check or release is needed.
        if (TalModule_Add(module, l.name, TalLong_FromInt64(l.value)) < 0) return -1;
    }
    if (TalModule_AddIntConstant(module, "IEEE_CONTEXT_MAX_BITS", MPD_IEEE_CONTEXT_MAX_BITS) < 0) return -1;
    // Stops at 8 to leave out ROUND_TRUNC. The index in rounding_names equals the mode number, so
    // a context's round value can select its name directly.
    for (int j = 0; j < 8; j++) {
        st->rounding_names[j] = TalUnicode_InternFromString(kRoundingNames[j]);
        if (!st->rounding_names[j] || TalModule_AddObjectRef(module, kRoundingNames[j], st->rounding_names[j]) < 0)
            return -1;
    }
    if (TalModule_AddStringConstant(module, "__version__", "1.70") < 0 ||
        TalModule_AddStringConstant(module, "__libmpdec_version__", mpd_version()) < 0)
        return -1;
    return 0;
}

// Reports the state's references to the cycle collector. Fields may still be null if the exec step
// stopped early, which Tal_VISIT tolerates; the two tables need their own null checks because they
// are walked.
int decimal_traverse(TalObject *module, visitproc visit, void *arg) {
    DecimalState *st = state_of_module(module);
    Tal_VISIT(st->context_manager_type);
    Tal_VISIT(st->context_type);
    Tal_VISIT(st->signal_dict_mixin_type);
    Tal_VISIT(st->decimal_type);
    Tal_VISIT(st->signal_dict_type);
    Tal_VISIT(st->decimal_tuple);
    Tal_VISIT(st->decimal_exception);
    Tal_VISIT(st->current_context_var);
    Tal_VISIT(st->default_context_template);
    Tal_VISIT(st->basic_context_template);
    Tal_VISIT(st->extended_context_template);
    Tal_VISIT(st->rational_class);
    Tal_VISIT(st->signal_tuple);
    Tal_VISIT(st->fallback_decimal_class);
    if (st->signal_map) {
        for (SignalEntry *e = st->signal_map; e->name; e++) Tal_VISIT(e->ex);
    }
    if (st->condition_map) {
        // Row 0 is skipped because its class was already visited through the signal table, which
        // owns the reference. Visiting it twice would upset the collector's count.
        for (SignalEntry *e = st->condition_map + 1; e->name; e++) Tal_VISIT(e->ex);
    }
    return 0;
}

// May run twice, once from the collector and again from decimal_free. Setting each field and both
// table pointers to null makes the second run do nothing.
int decimal_clear(TalObject *module) {
    DecimalState *st = state_of_module(module);
    Tal_CLEAR(st->context_manager_type);
    Tal_CLEAR(st->context_type);
    Tal_CLEAR(st->signal_dict_mixin_type);
    Tal_CLEAR(st->decimal_type);
    Tal_CLEAR(st->signal_dict_type);
    Tal_CLEAR(st->decimal_tuple);
    Tal_CLEAR(st->decimal_exception);
    Tal_CLEAR(st->current_context_var);
    Tal_CLEAR(st->default_context_template);
    Tal_CLEAR(st->basic_context_template);
    Tal_CLEAR(st->extended_context_template);
    Tal_CLEAR(st->rational_class);
    Tal_CLEAR(st->signal_tuple);
    Tal_CLEAR(st->fallback_decimal_class);
    for (TalObject *&name : st->rounding_names) Tal_CLEAR(name);
    if (st->signal_map) {
        for (SignalEntry *e = st->signal_map; e->name; e++) Tal_CLEAR(e->ex);
        TalMem_Free(st->signal_map);
        st->signal_map = nullptr;
    }
    if (st->condition_map) {
        // Row 0 may point to a class released just above, so it is left untouched and simply goes
        // away with the table.
        for (SignalEntry *e = st->condition_map + 1; e->name; e++) Tal_CLEAR(e->ex);
        TalMem_Free(st->condition_map);
        st->condition_map = nullptr;
    }
    return 0;
}

void decimal_free(void *module) { decimal_clear(static_cast<TalObject *>(module)); }

// Declares support for interpreters with their own lock and for running without one. Objects tied
// to an interpreter therefore belong in DecimalState, not in file-scope variables, which all
// interpreters share.
TalModuleDef_Slot decimal_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(decimal_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

}  // namespace

DecimalState *state_of_module(TalObject *module) {
    return static_cast<DecimalState *>(TalModule_GetState(module));
}

// Searches the type and its bases for the one created by this module definition, so subclasses
// written in user code work too. Returns null with an exception set if there is none.
DecimalState *state_of_type(TalTypeObject *type) {
    TalObject *module = TalType_GetModuleByDef(type, &decimal_module);
    return module ? state_of_module(module) : nullptr;
}

// Returns 0 if the operation may go on, or 1 with an exception set. The flags are merged into the
// context first, so they stay recorded even when the call raises. With Overflow, Inexact and
// Rounded in status but only Overflow trapped, all three flags are set and Overflow is raised.
int flags_as_exception(TalObject *context, uint32_t status) {
    ContextObject *c = as_ctx(context);
    c->ctx.status |= status;
    if (!(status & (c->ctx.traps | MPD_Malloc_error))) return 0;
    // Memory failure is reported whether or not it is trapped, and ahead of every other condition
    // in the same status word.
    if (status & MPD_Malloc_error) {
        TalErr_NoMemory();
        return 1;
    }
    DecimalState *st = c->modstate;
    uint32_t trapped = status & c->ctx.traps;
    TalObject *ex = nullptr;
    // The first matching row wins. If both Overflow and Inexact are trapped and present, Overflow
    // is raised because its row comes earlier. Row 0 carries the whole invalid-operation mask, so
    // a trapped MPD_Division_undefined selects InvalidOperation.
    for (SignalEntry *e = st->signal_map; e->name; e++) {
        if (e->bits & trapped) {
            ex = e->ex;
            break;
        }
    }
    if (!ex) {
        TalErr_SetString(TalExc_RuntimeError, "internal error in flags_as_exception");
        return 1;
    }
    TalObject *list = TalList_New(0);
    if (!list) return 1;
    // The list names the precise conditions, which the raised class may not show: a trapped
    // MPD_Division_undefined raises InvalidOperation carrying [DivisionUndefined].
    for (SignalEntry *e = st->condition_map; e->name; e++) {
        if ((e->bits & trapped) && TalList_Append(list, e->ex) < 0) {
            Tal_DECREF(list);
            return 1;
        }
    }
    // Starts at row 1 because the condition table has just covered the invalid-operation group in
    // more detail; row 0 would add InvalidOperation a second time.
    for (SignalEntry *e = st->signal_map + 1; e->name; e++) {
        if ((e->bits & trapped) && TalList_Append(list, e->ex) < 0) {
            Tal_DECREF(list);
            return 1;
        }
    }
    // The list becomes the exception's argument. The error state takes its own references, so the
    // local one is dropped and ex stays borrowed from the table.
    TalErr_SetObject(ex, list);
    Tal_DECREF(list);
    return 1;
}

// The size entry makes the runtime allocate a zeroed DecimalState for each module object, which
// the null checks in the exec and clear steps depend on. The address of this definition is also
// the key state_of_type searches by.
TalModuleDef decimal_module = {
    TalModuleDef_HEAD_INIT, "decimal",         "Decimal floating-point arithmetic with correct rounding.",
    sizeof(DecimalState),   context_functions, decimal_slots,
    decimal_traverse,       decimal_clear,     decimal_free,
};

}  // namespace decimal

// Only hands back the definition. The runtime creates the module object from it and then runs
// decimal_exec through the slot table.
TAL_MODINIT_FUNC TalInit__decimal(void) { return TalModuleDef_Init(&decimal::decimal_module); }
