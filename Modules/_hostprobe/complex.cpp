/* _hostprobe unit complex: the native complex conversions and the
   runtime's complex arithmetic routines, each with the errno it set. */
#include "probeargs.h"

#include <cerrno>

namespace {

// Converts between script objects and native complex values and runs the runtime's arithmetic on
// them. The binary operations share one helper that returns a pair of the result and errno, and
// c_abs builds the same kind of pair itself. c_neg and the two conversions return the bare value.
TalObject *complex_fromccomplex(TalObject *, TalObject *obj) {
    Tal_complex c;
    if (!TalArg_Parse(obj, "D", &c)) {
        return nullptr;
    }
    return TalComplex_FromCComplex(c);
}

/* The value of a complex (or convertible) object; false with an
   exception when the conversion failed. */
bool as_complex(TalObject *obj, Tal_complex *c) {
    *c = TalComplex_AsCComplex(obj);
    // -1.0 in the real part is the error mark but also a valid value, so the pending exception
    // decides: -1+2j passes because none is set.
    return !(c->real == -1.0 && TalErr_Occurred());
}

TalObject *complex_asccomplex(TalObject *, TalObject *obj) {
    Tal_complex c;
    if (!as_complex(hostprobe_nullable(obj), &c)) {
        return nullptr;
    }
    return TalComplex_FromCComplex(c);
}

using BinaryOp = Tal_complex (*)(Tal_complex, Tal_complex);

TalObject *binary(TalObject *args, BinaryOp op) {
    Tal_complex a, b;
    if (!TalArg_ParseTuple(args, "DD", &a, &b)) {
        return nullptr;
    }
    // errno is cleared first, as a successful call need not reset it and an older value would look
    // like this operation's.
    errno = 0;
    Tal_complex result = op(a, b);
    // Saved at once, because building the result tuple may itself change errno.
    int error = errno;
    // D takes a pointer to the complex value, not the value. For c_sum, 1+2j and 3+4j give (4+6j,
    // 0) if the routine leaves errno alone.
    return Tal_BuildValue("Di", &result, error);
}

TalObject *c_sum(TalObject *, TalObject *args) { return binary(args, _Tal_c_sum); }
TalObject *c_diff(TalObject *, TalObject *args) { return binary(args, _Tal_c_diff); }
TalObject *c_prod(TalObject *, TalObject *args) { return binary(args, _Tal_c_prod); }
TalObject *c_quot(TalObject *, TalObject *args) { return binary(args, _Tal_c_quot); }
TalObject *c_pow(TalObject *, TalObject *args) { return binary(args, _Tal_c_pow); }

TalObject *c_neg(TalObject *, TalObject *obj) {
    Tal_complex c;
    if (!as_complex(obj, &c)) {
        return nullptr;
    }
    return TalComplex_FromCComplex(_Tal_c_neg(c));
}

TalObject *c_abs(TalObject *, TalObject *obj) {
    Tal_complex c;
    if (!as_complex(hostprobe_nullable(obj), &c)) {
        return nullptr;
    }
    // Same order as in binary: clear, call, save. 3+4j gives 5.0 as the first item.
    errno = 0;
    double result = _Tal_c_abs(c);
    int error = errno;
    return Tal_BuildValue("di", result, error);
}

TalMethodDef complex_methods[] = {
    {"complex_fromccomplex", complex_fromccomplex, METH_O, nullptr},
    {"complex_asccomplex", complex_asccomplex, METH_O, nullptr},
    {"_tal_c_sum", c_sum, METH_VARARGS, nullptr},
    {"_tal_c_diff", c_diff, METH_VARARGS, nullptr},
    {"_tal_c_prod", c_prod, METH_VARARGS, nullptr},
    {"_tal_c_quot", c_quot, METH_VARARGS, nullptr},
    {"_tal_c_pow", c_pow, METH_VARARGS, nullptr},
    {"_tal_c_neg", c_neg, METH_O, nullptr},
    {"_tal_c_abs", c_abs, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int hostprobe_init_complex(TalObject *m) { return TalModule_AddFunctions(m, complex_methods); }
