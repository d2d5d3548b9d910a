/* _hostprobe unit numbers: one probe per function of the number protocol,
   operands given as None passed on as null pointers. */
#include "probeargs.h"

namespace {

using Binary = TalObject *(*)(TalObject *, TalObject *);
using Unary = TalObject *(*)(TalObject *);
using Ternary = TalObject *(*)(TalObject *, TalObject *, TalObject *);

// Reads exactly two operands, maps each None to a null pointer and hands both to op. The arguments
// (None, 3) become op(nullptr, 3). Whatever op returns goes back untouched, so a null result is
// passed up as the probe's own failure. The operands are borrowed from args and are not released
// here.
TalObject *call_binary(TalObject *args, Binary op) {
    TalObject *a, *b;
    if (!TalArg_ParseTuple(args, "OO", &a, &b)) {
        return nullptr;
    }
    return op(hostprobe_nullable(a), hostprobe_nullable(b));
}

/* The third operand stays as given: None is the runtime's "no modulus". */
TalObject *call_ternary(TalObject *args, Ternary op) {
    // The "|O" part of the format leaves c untouched when the third argument is omitted, so it
    // must start as None. With two arguments 2 and 5, op receives (2, 5, None), the same as when
    // None is written out.
    TalObject *a, *b, *c = Tal_None;
    if (!TalArg_ParseTuple(args, "OO|O", &a, &b, &c)) {
        return nullptr;
    }
    return op(hostprobe_nullable(a), hostprobe_nullable(b), c);
}

// Probes made with BINARY unpack an argument tuple through call_binary, so their rows in
// numbers_methods must carry METH_VARARGS.
#define BINARY(name, call) \
    TalObject *name(TalObject *, TalObject *args) { return call_binary(args, call); }
// Probes made with UNARY take the operand itself, not a tuple, so their rows must carry METH_O.
// With the wrong flag the call would receive a tuple as its operand.
#define UNARY(name, call) \
    TalObject *name(TalObject *, TalObject *obj) { return call(hostprobe_nullable(obj)); }

// Each expansion defines one probe and binds it to one runtime function. A new probe also needs a
// row in numbers_methods, or Talvo code cannot reach it.
BINARY(number_add, TalNumber_Add)
BINARY(number_subtract, TalNumber_Subtract)
BINARY(number_multiply, TalNumber_Multiply)
BINARY(number_matrixmultiply, TalNumber_MatrixMultiply)
BINARY(number_floordivide, TalNumber_FloorDivide)
BINARY(number_truedivide, TalNumber_TrueDivide)
BINARY(number_remainder, TalNumber_Remainder)
BINARY(number_divmod, TalNumber_Divmod)
UNARY(number_negative, TalNumber_Negative)
UNARY(number_positive, TalNumber_Positive)
UNARY(number_absolute, TalNumber_Absolute)
UNARY(number_invert, TalNumber_Invert)
BINARY(number_lshift, TalNumber_Lshift)
BINARY(number_rshift, TalNumber_Rshift)
BINARY(number_and, TalNumber_And)
BINARY(number_xor, TalNumber_Xor)
BINARY(number_or, TalNumber_Or)
BINARY(number_inplaceadd, TalNumber_InPlaceAdd)
BINARY(number_inplacesubtract, TalNumber_InPlaceSubtract)
BINARY(number_inplacemultiply, TalNumber_InPlaceMultiply)
BINARY(number_inplacematrixmultiply, TalNumber_InPlaceMatrixMultiply)
BINARY(number_inplacefloordivide, TalNumber_InPlaceFloorDivide)
BINARY(number_inplacetruedivide, TalNumber_InPlaceTrueDivide)
BINARY(number_inplaceremainder, TalNumber_InPlaceRemainder)
BINARY(number_inplacelshift, TalNumber_InPlaceLshift)
BINARY(number_inplacershift, TalNumber_InPlaceRshift)
BINARY(number_inplaceand, TalNumber_InPlaceAnd)
BINARY(number_inplacexor, TalNumber_InPlaceXor)
BINARY(number_inplaceor, TalNumber_InPlaceOr)
UNARY(number_long, TalNumber_Long)
UNARY(number_float, TalNumber_Float)
UNARY(number_index, TalNumber_Index)

#undef BINARY
#undef UNARY

TalObject *number_power(TalObject *, TalObject *args) { return call_ternary(args, TalNumber_Power); }

// The result of the in-place operation is the return value. Nothing is written back into args, so
// the caller has to use the returned object.
TalObject *number_inplacepower(TalObject *, TalObject *args) { return call_ternary(args, TalNumber_InPlacePower); }

TalObject *number_check(TalObject *, TalObject *obj) {
    // The int answer is wrapped without a look at the error state, since a plain yes or no is
    // expected here. None asks the question of a null pointer.
    return TalLong_FromLong(TalNumber_Check(hostprobe_nullable(obj)));
}

TalObject *number_tobase(TalObject *, TalObject *args) {
    TalObject *obj;
    int base;
    // The "i" conversion refuses a base that does not fit a C int before the runtime function is
    // called. Any base that fits is passed on unfiltered, so judging it is left to
    // TalNumber_ToBase.
    if (!TalArg_ParseTuple(args, "Oi", &obj, &base)) {
        return nullptr;
    }
    return TalNumber_ToBase(hostprobe_nullable(obj), base);
}

TalObject *number_asssizet(TalObject *, TalObject *args) {
    TalObject *obj, *exc;
    if (!TalArg_ParseTuple(args, "OO", &obj, &exc)) {
        return nullptr;
    }
    // None works for either argument: as obj it gives a null object, as exc it gives a null
    // exception type instead of the None object.
    Tal_ssize_t value = TalNumber_AsSsize_t(hostprobe_nullable(obj), hostprobe_nullable(exc));
    // A value of -1 is ambiguous, so hostprobe_size_result also asks whether an exception is
    // pending. An object worth -1 with no exception set comes back as the integer -1, while -1
    // with an exception set becomes a null return.
    return hostprobe_size_result(value);
}

// The flags in each row must agree with the way the probe reads its second parameter. The table
// has static storage because the function objects made from it keep pointing into it, and the
// all-null row marks its end.
TalMethodDef numbers_methods[] = {
    {"number_check", number_check, METH_O, nullptr},
    {"number_add", number_add, METH_VARARGS, nullptr},
    {"number_subtract", number_subtract, METH_VARARGS, nullptr},
    {"number_multiply", number_multiply, METH_VARARGS, nullptr},
    {"number_matrixmultiply", number_matrixmultiply, METH_VARARGS, nullptr},
    {"number_floordivide", number_floordivide, METH_VARARGS, nullptr},
    {"number_truedivide", number_truedivide, METH_VARARGS, nullptr},
    {"number_remainder", number_remainder, METH_VARARGS, nullptr},
    {"number_divmod", number_divmod, METH_VARARGS, nullptr},
    {"number_power", number_power, METH_VARARGS, nullptr},
    {"number_negative", number_negative, METH_O, nullptr},
    {"number_positive", number_positive, METH_O, nullptr},
    {"number_absolute", number_absolute, METH_O, nullptr},
    {"number_invert", number_invert, METH_O, nullptr},
    {"number_lshift", number_lshift, METH_VARARGS, nullptr},
    {"number_rshift", number_rshift, METH_VARARGS, nullptr},
    {"number_and", number_and, METH_VARARGS, nullptr},
    {"number_xor", number_xor, METH_VARARGS, nullptr},
    {"number_or", number_or, METH_VARARGS, nullptr},
    {"number_inplaceadd", number_inplaceadd, METH_VARARGS, nullptr},
    {"number_inplacesubtract", number_inplacesubtract, METH_VARARGS, nullptr},
    {"number_inplacemultiply", number_inplacemultiply, METH_VARARGS, nullptr},
    {"number_inplacematrixmultiply", number_inplacematrixmultiply, METH_VARARGS, nullptr},
    {"number_inplacefloordivide", number_inplacefloordivide, METH_VARARGS, nullptr},
    {"number_inplacetruedivide", number_inplacetruedivide, METH_VARARGS, nullptr},
    {"number_inplaceremainder", number_inplaceremainder, METH_VARARGS, nullptr},
    {"number_inplacepower", number_inplacepower, METH_VARARGS, nullptr},
    {"number_inplacelshift", number_inplacelshift, METH_VARARGS, nullptr},
    {"number_inplacershift", number_inplacershift, METH_VARARGS, nullptr},
    {"number_inplaceand", number_inplaceand, METH_VARARGS, nullptr},
    {"number_inplacexor", number_inplacexor, METH_VARARGS, nullptr},
    {"number_inplaceor", number_inplaceor, METH_VARARGS, nullptr},
    {"number_long", number_long, METH_O, nullptr},
    {"number_float", number_float, METH_O, nullptr},
    {"number_index", number_index, METH_O, nullptr},
    {"number_tobase", number_tobase, METH_VARARGS, nullptr},
    {"number_asssizet", number_asssizet, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Passes on the status of TalModule_AddFunctions, so a negative value tells the caller that
// registration failed.
int hostprobe_init_numbers(TalObject *m) { return TalModule_AddFunctions(m, numbers_methods); }
