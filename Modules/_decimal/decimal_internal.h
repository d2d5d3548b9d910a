/* Shared declarations of the _decimal module: the module state, the
   object records of Decimal, Context, the signal dicts and the context
   manager, and the helpers every part of the module uses (the status
   rule, the current context, making and converting Decimals).

   Files: module.cpp (definition, exec, signals, status rule),
   context.cpp (Context, signal dicts, current context), number.cpp
   (the Decimal record, construction, exact conversions), output.cpp
   (conversions out, hashing, unary methods and slots). */
#ifndef TALVO_MODULES_DECIMAL_INTERNAL_H
#define TALVO_MODULES_DECIMAL_INTERNAL_H

#include "Tal.h"

#include "mpdec.h"

namespace decimal {

/* A signal or condition: its class and the status bits it stands for. */
struct SignalEntry {
    const char *name;
    const char *fqname;
    uint32_t bits;
    TalObject *ex;
};

constexpr int kSignalCount = 9;
constexpr uint32_t SIGNALS_INVALID = 0x8000;
constexpr uint32_t ERROR_RAISED = 0x10000;
constexpr uint32_t kDefaultTraps = MPD_IEEE_Invalid_operation | MPD_Division_by_zero | MPD_Overflow;

struct DecimalState {
    TalTypeObject *context_manager_type;
    TalTypeObject *context_type;
    TalTypeObject *signal_dict_mixin_type;
    TalTypeObject *decimal_type;
    TalObject *signal_dict_type;
    TalObject *decimal_tuple;
    TalObject *decimal_exception;
    TalObject *current_context_var;
    TalObject *default_context_template;
    TalObject *basic_context_template;
    TalObject *extended_context_template;
    TalObject *rounding_names[8];
    TalObject *rational_class;
    TalObject *fallback_decimal_class;
    TalObject *signal_tuple;
    SignalEntry *signal_map;
    SignalEntry *condition_map;
    binaryfunc long_multiply;
    binaryfunc long_floor_divide;
    ternaryfunc long_power;
    unaryfunc float_absolute;
    TalCFunction long_bit_length;
    TalCFunction float_as_integer_ratio;
};

struct DecimalObject {
    TalObject_HEAD
    int64_t hash;
    mpd_t dec;
    mpd_uint_t data_inline[4];
};

struct ContextObject {
    TalObject_HEAD
    mpd_context_t ctx;
    TalObject *traps;
    TalObject *flags;
    int capitals;
    DecimalState *modstate;
};

/* A view of a context's traps or status word; null once the context is
   cleared or gone, so a view that outlives its context refuses use. */
struct SignalDictObject {
    TalObject_HEAD
    uint32_t *flags;
};

struct ContextManagerObject {
    TalObject_HEAD
    TalObject *local;
    TalObject *global;
};

inline DecimalObject *as_dec(TalObject *op) { return reinterpret_cast<DecimalObject *>(op); }
inline ContextObject *as_ctx(TalObject *op) { return reinterpret_cast<ContextObject *>(op); }
inline mpd_t *MPD(TalObject *op) { return &as_dec(op)->dec; }
inline mpd_context_t *CTX(TalObject *op) { return &as_ctx(op)->ctx; }

extern TalModuleDef decimal_module;
extern TalType_Spec decimal_spec;
extern TalType_Spec context_spec;
extern TalType_Spec context_manager_spec;
extern TalType_Spec signal_dict_mixin_spec;
extern const char *const kRoundingNames[9];
/* The signal names by status bit number, for the repr of a context. */
extern const char *kSignalNamesByBit[MPD_NUM_FLAGS];

DecimalState *state_of_module(TalObject *module);
/* The state of the module whose Decimal or Context type is a base of type. */
DecimalState *state_of_type(TalTypeObject *type);

inline bool is_decimal(DecimalState *st, TalObject *v) { return TalObject_TypeCheck(v, st->decimal_type); }
inline bool is_decimal_exact(DecimalState *st, TalObject *v) { return Tal_IS_TYPE(v, st->decimal_type); }
inline bool is_context(DecimalState *st, TalObject *v) { return TalObject_TypeCheck(v, st->context_type); }

/* The status rule: records status in the context's flags and raises the
   signal of a trapped condition. 1 when an exception has been set. */
int flags_as_exception(TalObject *context, uint32_t status);

/* The current context (borrowed; the context variable keeps it). */
TalObject *active_context(DecimalState *st);
/* None means the current context; anything else must be a Context.
   Returns a borrowed reference or null. */
TalObject *resolve_context(DecimalState *st, TalObject *context);
TalObject *context_copy(TalObject *context);
/* The rounding number of a name, or -1 with TypeError set. */
int rounding_from_name(DecimalState *st, TalObject *name);

/* Making Decimals. */
TalObject *new_decimal(DecimalState *st, TalTypeObject *type);
TalObject *decimal_from_int_exact(DecimalState *st, TalTypeObject *type, TalObject *v, TalObject *context);
TalObject *decimal_from_float_exact(DecimalState *st, TalTypeObject *type, TalObject *v, TalObject *context);
TalObject *decimal_from_decimal_exact(DecimalState *st, TalTypeObject *type, TalObject *v, TalObject *context);
TalObject *decimal_apply_context(DecimalState *st, TalObject *v, TalObject *context);
TalObject *int_to_decimal(DecimalState *st, TalTypeObject *type, TalObject *v, const mpd_context_t *ctx,
                          uint32_t *status);
TalObject *decimal_to_int(TalObject *dec, TalObject *context, int round);
/* The conversion of an operation's other operand: a new reference, or
   NotImplemented (raising == false) / TypeError (raising == true) for a
   value that is neither a Decimal nor an int. */
TalObject *convert_operand(DecimalState *st, TalObject *v, TalObject *context, bool raising);
/* The scientific string of a Decimal with the current context's capitals. */
TalObject *decimal_str(TalObject *self);

/* Context.create_decimal and create_decimal_from_float (number.cpp). */
TalObject *context_create_decimal(TalObject *self, TalObject *args);
TalObject *context_create_decimal_from_float(TalObject *self, TalObject *v);

/* The module functions (context.cpp). */
extern TalMethodDef context_functions[];

}  // namespace decimal

#endif
