/* _decimal: the type decimal.Decimal, gathered from the files that
   implement its parts (decimal_methods.h). Comparison, the binary
   operators and the operation methods join the tables here. */
#include "decimal_methods.h"

namespace decimal {

namespace {

// The function takes three arguments (self, args, kwargs), so it is cast to the two-argument
// pointer type of the table. The two flags make the interpreter call it with all three; flags and
// real signature must agree, as the cast hides a mismatch.
#define KW_METHOD(name, fn) \
    { name, _TalCFunction_CAST(fn), METH_VARARGS | METH_KEYWORDS, nullptr }
// No cast here: the function has the table's two-argument form, and its second parameter goes
// unused.
#define NOARGS_METHOD(name, fn) \
    { name, fn, METH_NOARGS, nullptr }

// Several names share one function, such as to_integral with to_integral_value, and canonical,
// conjugate and __copy__ with dec_self. The two METH_CLASS entries receive the class as first
// argument, so a subclass can be the type built. The null entry must stay last, since join_methods
// counts up to it.
TalMethodDef decimal_methods[] = {
    KW_METHOD("to_integral", dec_to_integral_value),
    KW_METHOD("to_integral_exact", dec_to_integral_exact),
    KW_METHOD("to_integral_value", dec_to_integral_value),
    NOARGS_METHOD("is_canonical", dec_is_canonical),
    NOARGS_METHOD("is_finite", dec_is_finite),
    NOARGS_METHOD("is_infinite", dec_is_infinite),
    NOARGS_METHOD("is_nan", dec_is_nan),
    NOARGS_METHOD("is_qnan", dec_is_qnan),
    NOARGS_METHOD("is_snan", dec_is_snan),
    NOARGS_METHOD("is_signed", dec_is_signed),
    NOARGS_METHOD("is_zero", dec_is_zero),
    KW_METHOD("is_normal", dec_is_normal),
    KW_METHOD("is_subnormal", dec_is_subnormal),
    NOARGS_METHOD("adjusted", dec_adjusted),
    NOARGS_METHOD("canonical", dec_self),
    NOARGS_METHOD("conjugate", dec_self),
    NOARGS_METHOD("radix", dec_radix),
    NOARGS_METHOD("copy_abs", dec_copy_abs),
    NOARGS_METHOD("copy_negate", dec_copy_negate),
    KW_METHOD("number_class", dec_number_class),
    KW_METHOD("to_eng_string", dec_to_eng_string),
    {"from_float", decimal_from_float, METH_O | METH_CLASS, nullptr},
    {"from_number", decimal_from_number, METH_O | METH_CLASS, nullptr},
    NOARGS_METHOD("as_tuple", dec_as_tuple),
    NOARGS_METHOD("as_integer_ratio", dec_as_integer_ratio),
    NOARGS_METHOD("__copy__", dec_self),
    {"__deepcopy__", dec_self_memo, METH_O, nullptr},
    NOARGS_METHOD("__reduce__", dec_reduce),
    {"__round__", dec_round, METH_VARARGS, nullptr},
    {"__format__", dec_format, METH_VARARGS, nullptr},
    NOARGS_METHOD("__ceil__", dec_ceil),
    NOARGS_METHOD("__floor__", dec_floor),
    NOARGS_METHOD("__trunc__", dec_trunc),
    NOARGS_METHOD("__complex__", dec_complex),
    NOARGS_METHOD("__sizeof__", dec_sizeof),
    {nullptr, nullptr, 0, nullptr},
};

#undef KW_METHOD
#undef NOARGS_METHOD

// The null after each getter is the setter, which makes both attributes read-only.
TalGetSetDef decimal_getset[] = {
    {"real", dec_get_real, nullptr, nullptr, nullptr},
    {"imag", dec_get_imag, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// By the convention for type docs, the part before "--" is the signature shown to introspection;
// the rest is the help text.
const char decimal_doc[] =
    "Decimal(value='0', context=None)\n--\n\nConstruct a new Decimal object. 'value' can be an integer, "
    "string, tuple, or another Decimal object. If no value is given, return Decimal('0'). The context "
    "does not affect the conversion and is only passed to determine if the InvalidOperation trap is "
    "active.";

// join_methods runs while this array is initialized, so the merged table exists before a type is
// built from the spec. The token entry makes the address of the spec the type's token, by which
// the type can be found among the bases of a subclass.
TalType_Slot decimal_slots[] = {
    {Tal_tp_new, (void *)decimal_new},
    {Tal_tp_dealloc, (void *)decimal_dealloc},
    {Tal_tp_traverse, (void *)decimal_traverse},
    {Tal_tp_repr, (void *)decimal_repr},
    {Tal_tp_str, (void *)decimal_str},
    {Tal_tp_hash, (void *)decimal_hash},
    {Tal_tp_getset, decimal_getset},
    {Tal_tp_methods, join_methods(decimal_methods, decimal_operation_methods)},
    {Tal_tp_richcompare, (void *)decimal_richcompare},
    {Tal_nb_add, (void *)nb_add},
    {Tal_nb_subtract, (void *)nb_subtract},
    {Tal_nb_multiply, (void *)nb_multiply},
    {Tal_nb_true_divide, (void *)nb_true_divide},
    {Tal_nb_floor_divide, (void *)nb_floor_divide},
    {Tal_nb_remainder, (void *)nb_remainder},
    {Tal_nb_divmod, (void *)nb_divmod},
    {Tal_nb_power, (void *)nb_power},
    {Tal_tp_doc, (void *)decimal_doc},
    {Tal_nb_int, (void *)nb_int},
    {Tal_nb_float, (void *)nb_float},
    {Tal_nb_bool, (void *)nb_bool},
    {Tal_nb_positive, (void *)nb_positive},
    {Tal_nb_negative, (void *)nb_negative},
    {Tal_nb_absolute, (void *)nb_absolute},
    {Tal_tp_token, Tal_TP_USE_SPEC},
    {0, nullptr},
};

}  // namespace

// The item size is 0 because the inline digit words are a fixed part of DecimalObject. The GC flag
// goes with the traverse slot above. Subclassing is allowed, but attributes of the type itself
// cannot be set.
TalType_Spec decimal_spec = {
    "decimal.Decimal",
    sizeof(DecimalObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
    decimal_slots,
};

}  // namespace decimal
