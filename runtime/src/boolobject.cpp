/* The bool type: a subclass of int with exactly two instances, the
   immortal static False and True. It cannot be subclassed. & | ^ of two
   bools give a bool; everything else behaves as for int. Part of the
   runtime library. */
#include "internal/long_impl.h"

using namespace tallong;

// False is laid out as an int with no digits: the zero sign tag and a digit of 0, so int code can
// read it directly. The immortal count is why the functions below return it without taking a
// reference.
TalLongObject _Tal_FalseStruct = {
    {{_Tal_STATIC_IMMORTAL_REFCNT}, &TalBool_Type},
    _TalLong_IMMORTAL_BIT | _TalLong_SIGN_ZERO,
    {0},
};

// The tag word carries a digit count of 1 above the non-size bits together with the positive sign,
// and the single digit is 1, so arithmetic sees the int 1.
TalLongObject _Tal_TrueStruct = {
    {{_Tal_STATIC_IMMORTAL_REFCNT}, &TalBool_Type},
    ((uintptr_t)1 << _TalLong_NON_SIZE_BITS) | _TalLong_IMMORTAL_BIT | _TalLong_SIGN_POSITIVE,
    {1},
};

// Any nonzero v, negative ones included, gives True.
TalObject *TalBool_FromLong(long v) { return v ? Tal_True : Tal_False; }

namespace {

TalObject *bool_repr(TalObject *self) { return TalUnicode_FromString(self == Tal_True ? "True" : "False"); }

// Shared by tp_new and the vectorcall entry, so both spellings of the call agree. No argument
// means False; a truth test that fails returns a negative value and becomes nullptr with its
// exception left set.
TalObject *bool_from_args(TalObject *const *args, Tal_ssize_t nargs) {
    if (nargs > 1) {
        TalErr_Format(TalExc_TypeError, "bool expected at most 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs == 0) return Tal_False;
    int t = TalObject_IsTrue(args[0]);
    return t < 0 ? nullptr : TalBool_FromLong(t);
}

// The type argument is ignored because bool has no subclasses, so there is never another type to
// instantiate.
TalObject *bool_new(TalTypeObject *, TalObject *args, TalObject *kwargs) {
    if (!_TalArg_NoKeywords("bool", kwargs)) return nullptr;
    return bool_from_args(_TalTuple_ITEMS(args), TalTuple_GET_SIZE(args));
}

// nargsf may carry a flag bit besides the count, so it has to go through TalVectorcall_NARGS
// before use.
TalObject *bool_vectorcall(TalObject *, TalObject *const *args, size_t nargsf, TalObject *kwnames) {
    if (!_TalArg_NoKwnames("bool", kwnames)) return nullptr;
    return bool_from_args(args, TalVectorcall_NARGS(nargsf));
}

TalNumberMethods bool_as_number;

// Two bools are compared by identity, which works because only two instances exist: True ^ True
// gives False. With any other operand the int slot answers, so True | 2 is the int 3.
TalObject *bool_logic(TalObject *a, TalObject *b, char op, binaryfunc int_op) {
    if (!TalBool_Check(a) || !TalBool_Check(b)) return int_op(a, b);
    bool x = a == Tal_True, y = b == Tal_True;
    return TalBool_FromLong(op == '&' ? (x && y) : op == '|' ? (x || y) : (x != y));
}
// The fallback comes from int's own table; taking it from bool_as_number would call this function
// again.
TalObject *bool_and(TalObject *a, TalObject *b) { return bool_logic(a, b, '&', number_methods.nb_and); }
TalObject *bool_or(TalObject *a, TalObject *b) { return bool_logic(a, b, '|', number_methods.nb_or); }
TalObject *bool_xor(TalObject *a, TalObject *b) { return bool_logic(a, b, '^', number_methods.nb_xor); }

// The warning comes first and can itself raise when warnings are turned into errors; the operation
// then stops. Otherwise the result is a plain int: ~True is -2 and ~False is -1.
TalObject *bool_invert(TalObject *v) {
    if (TalErr_WarnEx(TalExc_DeprecationWarning,
                      "Bitwise inversion '~' on bool is deprecated. This returns the bitwise inversion of the "
                      "underlying int object and is usually not what you expect from negating a bool. Use the "
                      "'not' operator for boolean negation or ~int(x) if you really want the bitwise inversion "
                      "of the underlying int.",
                      1) < 0) {
        return nullptr;
    }
    return number_methods.nb_invert(v);
}

void bool_dealloc(TalObject *) {
    /* False and True are immortal; getting here means a broken count. */
    Tal_FatalError("deallocating True or False");
}

}  // namespace

/* The slot table names only the slots it fills; the others are zero. */
TalTypeObject TalBool_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "bool",
    .tp_basicsize = (Tal_ssize_t)HEAD_SIZE,
    .tp_itemsize = sizeof(tal_digit),
    .tp_dealloc = bool_dealloc,
    .tp_repr = bool_repr,
    .tp_as_number = &bool_as_number,
    .tp_hash = hash,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags =
        Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_LONG_SUBCLASS | _Tal_TPFLAGS_MATCH_SELF | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_doc = "bool(object=False, /)\n--\n\n"
              "Returns True when the argument is true, False otherwise.\n"
              "The builtins True and False are the only two instances of the class bool.\n"
              "The class bool is a subclass of the class int, and cannot be subclassed.",
    .tp_richcompare = richcompare,
    .tp_base = &TalLong_Type,
    .tp_new = bool_new,
    .tp_vectorcall = bool_vectorcall,
};

int tallong::bool_init_type() {
    /* bool starts from int's number table and overrides the logic. */
    bool_as_number = number_methods;
    // These overrides must follow the table copy, which would overwrite them, and precede
    // TalType_Ready, so that the type is readied with its final slots.
    bool_as_number.nb_and = bool_and;
    bool_as_number.nb_or = bool_or;
    bool_as_number.nb_xor = bool_xor;
    bool_as_number.nb_invert = bool_invert;
    return TalType_Ready(&TalBool_Type);
}
