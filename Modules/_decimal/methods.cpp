/* _decimal: the operation methods of Decimal and Context. Each method is a
   member of a family (one operand, two operands, predicate, ...) that
   converts the operands, runs one operation of the decimal layer and
   applies the status rule; the families are templates over the layer
   call, and the tables at the end list the members. */
#include "decimal_methods.h"

namespace decimal {

namespace {

using UnaryCtx = void (*)(mpd_t *, const mpd_t *, const mpd_context_t *, uint32_t *);
using UnaryNoCtx = void (*)(mpd_t *, const mpd_t *, uint32_t *);
using BinaryCtx = void (*)(mpd_t *, const mpd_t *, const mpd_t *, const mpd_context_t *, uint32_t *);
using BinaryNoCtx = void (*)(mpd_t *, const mpd_t *, const mpd_t *, uint32_t *);
using TotalOrder = int (*)(mpd_t *, const mpd_t *, const mpd_t *);
using Predicate = int (*)(const mpd_t *);
using CtxPredicate = int (*)(const mpd_t *, const mpd_context_t *);

// A context carries its module state, so the Context methods need no lookup through the type and
// have no failure to check here, unlike the Decimal methods, which go through decimal_setup.
DecimalState *ctx_state(TalObject *self) { return as_ctx(self)->modstate; }

// Takes over the caller's reference to r: it is either handed back or dropped. With division by
// zero trapped and Inexact not, 1 / 3 records Inexact and returns the rounded quotient, while 1 /
// 0 sets the exception and the result is thrown away.
TalObject *finish_result(TalObject *r, TalObject *context, uint32_t status) {
    if (flags_as_exception(context, status)) {
        Tal_DECREF(r);
        return nullptr;
    }
    return r;
}

/* Converts n operands in order; false with nothing held on failure. */
bool convert_all(DecimalState *st, TalObject *context, TalObject *const *in, TalObject **out, int n) {
    // The order is visible to callers: when two operands are both unsuitable, the error reported
    // is that of the first.
    for (int i = 0; i < n; i++) {
        // The last argument asks for a TypeError on an unsuitable value. A method has no reflected
        // operand to try, so NotImplemented would be of no use here.
        out[i] = convert_operand(st, in[i], context, true);
        if (!out[i]) {
            // Undoes the conversions before the failing one: if operand 2 fails, operands 0 and 1
            // are released and the caller has nothing to clean up.
            for (int j = 0; j < i; j++) Tal_DECREF(out[j]);
            return false;
        }
    }
    return true;
}

// Drops the references that convert_all produced. Call it only after convert_all returned true,
// since after a failure the entries are already released or unset.
void release_all(TalObject **ops, int n) {
    for (int i = 0; i < n; i++) Tal_DECREF(ops[i]);
}

/* The shared core: operands already parsed, context resolved. call
   receives the result and the converted operands. */
template <int N, typename Call>
TalObject *run(DecimalState *st, TalObject *context, TalObject *const *in, Call call, bool with_status = true) {
    // Each entry will own a reference, whereas the entries of in are borrowed from the caller.
    TalObject *ops[N];
    // Converting before the result is allocated means a bad operand leaves no half-made Decimal to
    // release.
    if (!convert_all(st, context, in, ops, N)) return nullptr;
    // The result has the module's own Decimal type even when self or an operand is of a subclass.
    TalObject *r = new_decimal(st, st->decimal_type);
    if (!r) {
        release_all(ops, N);
        return nullptr;
    }
    // The layer's functions add condition bits to this word rather than assign it, so it must
    // start at zero. The context is passed to them as const; its flags change later, in the status
    // rule.
    uint32_t status = 0;
    // The lambdas passed as call capture nothing, because the operation is a template argument;
    // each instantiation is thus bound to one layer function.
    call(MPD(r), ops, CTX(context), &status);
    // The result holds its own digits by now, so the operands can go before the status check,
    // which then has just r to deal with on both of its paths.
    release_all(ops, N);
    // Total-order operations have no status parameter, so for them the status rule is skipped and
    // the context's flags stay as they were.
    return with_status ? finish_result(r, context, status) : r;
}

/* ---- Context families ---------------------------------------------- */

template <UnaryCtx op> TalObject *ctx_unary(TalObject *self, TalObject *x) {
    // The address of x serves as an array of one operand. The context is self, so precision,
    // rounding, traps and flags all come from the object the method was called on.
    return run<1>(ctx_state(self), self, &x,
                  [](mpd_t *r, TalObject **o, const mpd_context_t *c, uint32_t *s) { op(r, MPD(o[0]), c, s); });
}

// For operations that do not round. With precision 3, copy_abs of -1.2345 gives 1.2345, while abs,
// which goes through ctx_unary, gives 1.23. The context still governs the conversion of x and
// receives the status.
template <UnaryNoCtx op> TalObject *ctx_unary_noctx(TalObject *self, TalObject *x) {
    return run<1>(ctx_state(self), self, &x,
                  [](mpd_t *r, TalObject **o, const mpd_context_t *, uint32_t *s) { op(r, MPD(o[0]), s); });
}

// The operands arrive in a tuple and must be exactly two. The parsed pointers are borrowed from
// args, which the interpreter keeps alive during the call, so they need no release.
template <BinaryCtx op> TalObject *ctx_binary(TalObject *self, TalObject *args) {
    TalObject *in[2];
    if (!TalArg_ParseTuple(args, "OO", &in[0], &in[1])) return nullptr;
    return run<2>(ctx_state(self), self, in, [](mpd_t *r, TalObject **o, const mpd_context_t *c, uint32_t *s) {
        op(r, MPD(o[0]), MPD(o[1]), c, s);
    });
}

// Same shape as ctx_binary, but the layer call gets no context and so cannot round to its
// precision.
template <BinaryNoCtx op> TalObject *ctx_binary_noctx(TalObject *self, TalObject *args) {
    TalObject *in[2];
    if (!TalArg_ParseTuple(args, "OO", &in[0], &in[1])) return nullptr;
    return run<2>(ctx_state(self), self, in, [](mpd_t *r, TalObject **o, const mpd_context_t *, uint32_t *s) {
        op(r, MPD(o[0]), MPD(o[1]), s);
    });
}

// The layer both returns the ordering as an int and writes it to r as -1, 0 or 1. The int is
// dropped because the method returns a Decimal.
template <TotalOrder op> TalObject *ctx_total(TalObject *self, TalObject *args) {
    TalObject *in[2];
    if (!TalArg_ParseTuple(args, "OO", &in[0], &in[1])) return nullptr;
    // The final false turns off the status rule, as the operation reports no conditions.
    return run<2>(
        ctx_state(self), self, in,
        [](mpd_t *r, TalObject **o, const mpd_context_t *, uint32_t *) { op(r, MPD(o[0]), MPD(o[1])); }, false);
}

TalObject *ctx_fma(TalObject *self, TalObject *args) {
    TalObject *in[3];
    if (!TalArg_ParseTuple(args, "OOO", &in[0], &in[1], &in[2])) return nullptr;
    return run<3>(ctx_state(self), self, in, [](mpd_t *r, TalObject **o, const mpd_context_t *c, uint32_t *s) {
        mpd_qfma(r, MPD(o[0]), MPD(o[1]), MPD(o[2]), c, s);
    });
}

// Bypasses run because the answer is a bool, with no result Decimal and no status. Exponents alone
// count: 1.25 and 3.70 match (both -2), 1.2 and 1.25 do not.
TalObject *ctx_same_quantum(TalObject *self, TalObject *args) {
    TalObject *in[2], *ops[2];
    if (!TalArg_ParseTuple(args, "OO", &in[0], &in[1])) return nullptr;
    if (!convert_all(ctx_state(self), self, in, ops, 2)) return nullptr;
    int r = mpd_same_quantum(MPD(ops[0]), MPD(ops[1]));
    // The comparison is already held in r, so the operands, which may be temporaries made from
    // ints, can be freed.
    release_all(ops, 2);
    return TalBool_FromLong(r);
}

// For tests that depend on the value alone. self is needed for the state and for converting x,
// which may be an int. No flags are recorded for the test itself.
template <Predicate test> TalObject *ctx_predicate(TalObject *self, TalObject *x) {
    TalObject *a = convert_operand(ctx_state(self), x, self, true);
    if (!a) return nullptr;
    int r = test(MPD(a));
    Tal_DECREF(a);
    // A test may return a flag mask rather than 1; any nonzero value becomes True.
    return TalBool_FromLong(r);
}

// For tests whose answer depends on the exponent limits of the context. With Emin = -5, 1E-6 is
// subnormal; with Emin = -10 the same value is normal. Zero, infinities and NaNs are neither.
template <CtxPredicate test> TalObject *ctx_predicate_ctx(TalObject *self, TalObject *x) {
    TalObject *a = convert_operand(ctx_state(self), x, self, true);
    if (!a) return nullptr;
    int r = test(MPD(a), CTX(self));
    Tal_DECREF(a);
    return TalBool_FromLong(r);
}

// These wrappers give the layer's tests the exact Predicate signature, so that each can be a
// template argument of ctx_predicate.
int test_finite(const mpd_t *d) { return mpd_isfinite(d); }
int test_infinite(const mpd_t *d) { return mpd_isinfinite(d); }
// True for both kinds of NaN; the next two tests tell them apart.
int test_nan(const mpd_t *d) { return mpd_isnan(d); }
int test_qnan(const mpd_t *d) { return mpd_isqnan(d); }
int test_snan(const mpd_t *d) { return mpd_issnan(d); }
// Looks at the sign bit, not at the order relative to zero: -0 is signed, and so is a NaN that
// carries a minus sign.
int test_signed(const mpd_t *d) { return mpd_issigned(d); }
// Ignores sign and exponent, so -0 and 0E+5 both count as zero.
int test_zero(const mpd_t *d) { return mpd_iszero(d); }

// The context is needed to tell normal from subnormal, as in ctx_predicate_ctx. A result reads
// like "+Normal" or "-Zero".
TalObject *ctx_number_class(TalObject *self, TalObject *x) {
    TalObject *a = convert_operand(ctx_state(self), x, self, true);
    if (!a) return nullptr;
    const char *name = mpd_class(MPD(a), CTX(self));
    // The name is a constant string of the layer, not part of a, so it stays valid after this
    // release.
    Tal_DECREF(a);
    return TalUnicode_FromString(name);
}

// One template for both notations: 1.23E+4 stays so in scientific form and becomes 12.3E+3 in
// engineering form, where the exponent is a multiple of 3. The capitals setting of self, not of
// the current context, picks "E" or "e".
template <mpd_ssize_t (*to_text)(char **, const mpd_t *, int)> TalObject *ctx_text(TalObject *self, TalObject *x) {
    TalObject *a = convert_operand(ctx_state(self), x, self, true);
    if (!a) return nullptr;
    char *s = nullptr;
    mpd_ssize_t n = to_text(&s, MPD(a), as_ctx(self)->capitals);
    Tal_DECREF(a);
    // The layer reports failure by a negative length, and the cause is lack of memory, so no
    // status word is involved.
    if (n < 0 || !s) {
        TalErr_NoMemory();
        return nullptr;
    }
    TalObject *r = TalUnicode_FromStringAndSize(s, n);
    // The text came from the layer's allocator and must go back through mpd_free. If making the
    // str failed, r is null with the error set and is returned as it is.
    mpd_free(s);
    return r;
}

// The new reference from the conversion is itself the result: no layer operation follows, and this
// function applies no status rule.
TalObject *ctx_copy_decimal(TalObject *self, TalObject *x) {
    return convert_operand(ctx_state(self), x, self, true);
}

// Converts first, so that ints are accepted too, then leaves it to decimal_apply_context to build
// the result under self. A null from that step passes through after the converted operand is
// released.
TalObject *ctx_apply(TalObject *self, TalObject *x) {
    TalObject *a = convert_operand(ctx_state(self), x, self, true);
    if (!a) return nullptr;
    TalObject *r = decimal_apply_context(ctx_state(self), a, self);
    Tal_DECREF(a);
    return r;
}

/* ---- Decimal families ------------------------------------------------ */

/* The module state of self and the resolved context argument. */
bool decimal_setup(TalObject *self, TalObject *context_arg, DecimalState **st, TalObject **context) {
    *st = state_of_type(Tal_TYPE(self));
    // Either failure here leaves an exception set, so callers just return null.
    if (!*st) return false;
    *context = resolve_context(*st, context_arg);
    // The context is borrowed, which is why no caller releases it.
    return *context != nullptr;
}

// The Decimal counterpart of ctx_unary. The context is an optional argument, and leaving it out or
// passing None selects the current one. Traps and flags are those of the chosen context.
template <UnaryCtx op> TalObject *dec_unary(TalObject *self, TalObject *args, TalObject *kwargs) {
    // The parser takes a non-const array of names, hence the cast below; the names must stay in
    // step with the format string and the output pointers.
    static const char *kwlist[] = {"context", nullptr};
    TalObject *context = Tal_None;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|O", const_cast<char **>(kwlist), &context)) return nullptr;
    DecimalState *st;
    // context goes in by value and comes back through its address: the argument as given is
    // replaced by the resolved Context, so None does not reach run.
    if (!decimal_setup(self, context, &st, &context)) return nullptr;
    // self passes through the same conversion as other operands, which gives run a reference of
    // its own to release.
    return run<1>(st, context, &self,
                  [](mpd_t *r, TalObject **o, const mpd_context_t *c, uint32_t *s) { op(r, MPD(o[0]), c, s); });
}

/* Parses (other, context) and sets up; in[0] is self. */
bool dec_binary_args(TalObject *self, TalObject *args, TalObject *kwargs, TalObject **in, DecimalState **st,
                     TalObject **context) {
    // other is required and context optional, both usable by position or by name. The entries
    // written to in are borrowed.
    static const char *kwlist[] = {"other", "context", nullptr};
    TalObject *ctxarg = Tal_None;
    in[0] = self;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O|O", const_cast<char **>(kwlist), &in[1], &ctxarg))
        return false;
    // Runs after parsing, so a wrong argument list is reported before a wrong context.
    return decimal_setup(self, ctxarg, st, context);
}

// self is the left operand, so the order matters for operations such as remainder_near or scaleb,
// where other is the divisor or the exponent change.
template <BinaryCtx op> TalObject *dec_binary(TalObject *self, TalObject *args, TalObject *kwargs) {
    TalObject *in[2], *context;
    DecimalState *st;
    if (!dec_binary_args(self, args, kwargs, in, &st, &context)) return nullptr;
    return run<2>(st, context, in, [](mpd_t *r, TalObject **o, const mpd_context_t *c, uint32_t *s) {
        op(r, MPD(o[0]), MPD(o[1]), c, s);
    });
}

// The context argument is still accepted and checked, though the layer call does not get it: it
// serves the conversion of other and receives the status.
template <BinaryNoCtx op> TalObject *dec_binary_noctx(TalObject *self, TalObject *args, TalObject *kwargs) {
    TalObject *in[2], *context;
    DecimalState *st;
    if (!dec_binary_args(self, args, kwargs, in, &st, &context)) return nullptr;
    return run<2>(st, context, in, [](mpd_t *r, TalObject **o, const mpd_context_t *, uint32_t *s) {
        op(r, MPD(o[0]), MPD(o[1]), s);
    });
}

// Returns a Decimal, as ctx_total does. Unlike a numeric compare, this order separates equal
// values by exponent: 12.0 sorts below 12, giving -1.
template <TotalOrder op> TalObject *dec_total(TalObject *self, TalObject *args, TalObject *kwargs) {
    TalObject *in[2], *context;
    DecimalState *st;
    if (!dec_binary_args(self, args, kwargs, in, &st, &context)) return nullptr;
    return run<2>(
        st, context, in,
        [](mpd_t *r, TalObject **o, const mpd_context_t *, uint32_t *) { op(r, MPD(o[0]), MPD(o[1])); }, false);
}

// The context is resolved and used for converting other, but has no influence on the comparison of
// exponents.
TalObject *dec_same_quantum(TalObject *self, TalObject *args, TalObject *kwargs) {
    TalObject *in[2], *ops[2], *context;
    DecimalState *st;
    if (!dec_binary_args(self, args, kwargs, in, &st, &context)) return nullptr;
    if (!convert_all(st, context, in, ops, 2)) return nullptr;
    int r = mpd_same_quantum(MPD(ops[0]), MPD(ops[1]));
    release_all(ops, 2);
    return TalBool_FromLong(r);
}

// Computes self * other + third with one rounding at the end, like ctx_fma. It parses its own
// arguments because dec_binary_args handles one extra operand, not two.
TalObject *dec_fma(TalObject *self, TalObject *args, TalObject *kwargs) {
    static const char *kwlist[] = {"other", "third", "context", nullptr};
    // Filling in[0] here puts self in the first factor's place; the parser sets the other two,
    // which are required.
    TalObject *in[3] = {self, nullptr, nullptr}, *context = Tal_None;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "OO|O", const_cast<char **>(kwlist), &in[1], &in[2], &context))
        return nullptr;
    DecimalState *st;
    if (!decimal_setup(self, context, &st, &context)) return nullptr;
    return run<3>(st, context, in, [](mpd_t *r, TalObject **o, const mpd_context_t *c, uint32_t *s) {
        mpd_qfma(r, MPD(o[0]), MPD(o[1]), MPD(o[2]), c, s);
    });
}

// Used for a value that is not a string as well as for an unknown name; both are a TypeError.
const char kRoundingError[] =
    "valid values for rounding are:\n  [ROUND_CEILING, ROUND_FLOOR, ROUND_UP, ROUND_DOWN,\n   ROUND_HALF_UP, "
    "ROUND_HALF_DOWN, ROUND_HALF_EVEN,\n   ROUND_05UP]";

/* The rounding number of a rounding name: the same object first, then equal text. */
int rounding_of(DecimalState *st, TalObject *name) {
    // A value that is not a str skips the lookup and goes straight to the TypeError.
    if (TalUnicode_Check(name)) {
        // Comparing pointers first settles the usual case, the module's own constants, without
        // comparing text. The position in rounding_names is the number returned.
        for (int i = 0; i < 8; i++)
            if (st->rounding_names[i] == name) return i;
        // Reached by an equal string that is a different object, such as one built at run time.
        for (int i = 0; i < 8; i++)
            if (TalUnicode_Compare(name, st->rounding_names[i]) == 0) return i;
        // A text comparison can fail as well as differ. This check keeps that error from being
        // replaced by the TypeError below.
        if (TalErr_Occurred()) return -1;
    }
    TalErr_SetString(TalExc_TypeError, kRoundingError);
    return -1;
}

// Gives self the exponent of exp; the digits of exp do not matter. With 0.01 as exp, 2.675 becomes
// 2.68 under ROUND_HALF_EVEN and 2.67 under ROUND_DOWN. An explicit rounding takes precedence over
// that of the context.
TalObject *dec_quantize(TalObject *self, TalObject *args, TalObject *kwargs) {
    static const char *kwlist[] = {"exp", "rounding", "context", nullptr};
    TalObject *in[2] = {self, nullptr}, *rounding = Tal_None, *context = Tal_None;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O|OO", const_cast<char **>(kwlist), &in[1], &rounding,
                                      &context))
        return nullptr;
    DecimalState *st;
    if (!decimal_setup(self, context, &st, &context)) return nullptr;
    // A private copy, so that a rounding given for this call does not change the shared context.
    // Precision and exponent limits carry over from it.
    mpd_context_t work = *CTX(context);
    if (rounding != Tal_None) {
        int round = rounding_of(st, rounding);
        if (round < 0) return nullptr;
        // The layer refuses a number outside its range of rounding modes. Since rounding_of
        // returns 0 to 7, a refusal would mean the module and the layer disagree.
        if (!mpd_qsetround(&work, round)) {
            TalErr_SetString(TalExc_RuntimeError, "internal error in dec_mpd_qquantize");
            return nullptr;
        }
    }
    // The steps of run are written out here because run hands the layer the context itself, while
    // this call needs the modified copy.
    TalObject *ops[2];
    if (!convert_all(st, context, in, ops, 2)) return nullptr;
    TalObject *r = new_decimal(st, st->decimal_type);
    if (!r) {
        release_all(ops, 2);
        return nullptr;
    }
    uint32_t status = 0;
    // A result that needs more digits than the precision is an invalid operation, not a rounding:
    // with precision 3, 123.45 at exponent -2 would need five digits.
    mpd_qquantize(MPD(r), MPD(ops[0]), MPD(ops[1]), &work, &status);
    release_all(ops, 2);
    // The status goes to the real context, not to the copy, which is lost on return; otherwise the
    // caller would see neither flags nor traps.
    return finish_result(r, context, status);
}

}  // namespace

/* ---- the tables -------------------------------------------------------- */

#define CTX_ONE(name, fn, doc) \
    { name, fn, METH_O, name "($self, x, /)\n--\n\n" doc }
// Takes a tuple of arguments, so the function must unpack it. The name is glued to the signature
// text at compile time, and the slash marks the operands as positional only.
#define CTX_TWO(name, fn, doc) \
    { name, fn, METH_VARARGS, name "($self, x, y, /)\n--\n\n" doc }
// The cast is needed because these functions take keywords as a third argument; METH_KEYWORDS must
// stay with it.
#define DEC_NONE(name, fn, doc) \
    { name, _TalCFunction_CAST(fn), METH_VARARGS | METH_KEYWORDS, name "($self, /, context=None)\n--\n\n" doc }
#define DEC_ONE(name, fn, doc) \
    { \
        name, _TalCFunction_CAST(fn), METH_VARARGS | METH_KEYWORDS, \
            name "($self, /, other, context=None)\n--\n\n" doc \
    }

// Each entry picks the template that fits the layer function's signature, so an operation without
// a context parameter needs a noctx form. to_integral and to_integral_value are the same
// instantiation; to_integral_exact uses the layer call that also signals Inexact. quantize is a
// plain binary here, since the rounding comes from self.
TalMethodDef context_operation_methods[] = {
    CTX_ONE("abs", ctx_unary<mpd_qabs>, "Return the absolute value of x."),
    CTX_ONE("copy_abs", ctx_unary_noctx<mpd_qcopy_abs>, "Return a copy of x with the sign set to 0."),
    CTX_ONE("copy_negate", ctx_unary_noctx<mpd_qcopy_negate>, "Return a copy of x with the sign inverted."),
    CTX_ONE("exp", ctx_unary<mpd_qexp>, "Return e ** x."),
    CTX_ONE("ln", ctx_unary<mpd_qln>, "Return the natural (base e) logarithm of x."),
    CTX_ONE("log10", ctx_unary<mpd_qlog10>, "Return the base 10 logarithm of x."),
    CTX_ONE("logb", ctx_unary<mpd_qlogb>, "Return the exponent of the magnitude of the operand's MSD."),
    CTX_ONE("logical_invert", ctx_unary<mpd_qinvert>, "Invert all digits of x."),
    CTX_ONE("minus", ctx_unary<mpd_qminus>, "Minus corresponds to the unary prefix minus operator."),
    CTX_ONE("plus", ctx_unary<mpd_qplus>, "Plus corresponds to the unary prefix plus operator."),
    CTX_ONE("next_minus", ctx_unary<mpd_qnext_minus>, "Return the largest representable number smaller than x."),
    CTX_ONE("next_plus", ctx_unary<mpd_qnext_plus>, "Return the smallest representable number larger than x."),
    CTX_ONE("normalize", ctx_unary<mpd_qreduce>, "Reduce x to its simplest form."),
    CTX_ONE("sqrt", ctx_unary<mpd_qsqrt>, "Square root of a non-negative number to context precision."),
    CTX_ONE("to_integral", ctx_unary<mpd_qround_to_int>, "Identical to to_integral_value(x)."),
    CTX_ONE("to_integral_value", ctx_unary<mpd_qround_to_int>, "Round to an integer."),
    CTX_ONE("to_integral_exact", ctx_unary<mpd_qround_to_intx>, "Round to an integer, signalling Inexact."),
    CTX_ONE("is_finite", ctx_predicate<test_finite>, "Return True if x is finite."),
    CTX_ONE("is_infinite", ctx_predicate<test_infinite>, "Return True if x is infinite."),
    CTX_ONE("is_nan", ctx_predicate<test_nan>, "Return True if x is a qNaN or sNaN."),
    CTX_ONE("is_qnan", ctx_predicate<test_qnan>, "Return True if x is a quiet NaN."),
    CTX_ONE("is_signed", ctx_predicate<test_signed>, "Return True if x is negative."),
    CTX_ONE("is_snan", ctx_predicate<test_snan>, "Return True if x is a signaling NaN."),
    CTX_ONE("is_zero", ctx_predicate<test_zero>, "Return True if x is a zero."),
    CTX_ONE("is_normal", ctx_predicate_ctx<mpd_isnormal>, "Return True if x is a normal number."),
    CTX_ONE("is_subnormal", ctx_predicate_ctx<mpd_issubnormal>, "Return True if x is subnormal."),
    CTX_ONE("number_class", ctx_number_class, "Return an indication of the class of x."),
    CTX_ONE("to_sci_string", ctx_text<mpd_to_sci_size>, "Convert a number to a string using scientific notation."),
    CTX_ONE("to_eng_string", ctx_text<mpd_to_eng_size>,
            "Convert a number to a string, using engineering notation."),
    CTX_ONE("copy_decimal", ctx_copy_decimal, "Return a copy of Decimal x."),
    {"_apply", ctx_apply, METH_O, nullptr},
    CTX_TWO("add", ctx_binary<mpd_qadd>, "Return the sum of x and y."),
    CTX_TWO("subtract", ctx_binary<mpd_qsub>, "Return the difference between x and y."),
    CTX_TWO("multiply", ctx_binary<mpd_qmul>, "Return the product of x and y."),
    CTX_TWO("divide", ctx_binary<mpd_qdiv>, "Return x divided by y."),
    CTX_TWO("divide_int", ctx_binary<mpd_qdivint>, "Return x divided by y, truncated to an integer."),
    CTX_TWO("remainder", ctx_binary<mpd_qrem>, "Return the remainder from integer division."),
    CTX_TWO("remainder_near", ctx_binary<mpd_qrem_near>, "Return x - y * n, n the integer nearest x / y."),
    CTX_TWO("compare", ctx_binary<mpd_qcompare>, "Compare x and y numerically."),
    CTX_TWO("compare_signal", ctx_binary<mpd_qcompare_signal>, "Compare x and y numerically; NaNs signal."),
    CTX_TWO("compare_total", ctx_total<mpd_compare_total>, "Compare x and y using their abstract representation."),
    CTX_TWO("compare_total_mag", ctx_total<mpd_compare_total_mag>, "Compare x and y, ignoring the sign."),
    CTX_TWO("copy_sign", ctx_binary_noctx<mpd_qcopy_sign>, "Copy the sign from y to x."),
    CTX_TWO("logical_and", ctx_binary<mpd_qand>, "Digit-wise and of x and y."),
    CTX_TWO("logical_or", ctx_binary<mpd_qor>, "Digit-wise or of x and y."),
    CTX_TWO("logical_xor", ctx_binary<mpd_qxor>, "Digit-wise xor of x and y."),
    CTX_TWO("max", ctx_binary<mpd_qmax>, "Compare the values numerically and return the maximum."),
    CTX_TWO("max_mag", ctx_binary<mpd_qmax_mag>, "Compare the values numerically with their sign ignored."),
    CTX_TWO("min", ctx_binary<mpd_qmin>, "Compare the values numerically and return the minimum."),
    CTX_TWO("min_mag", ctx_binary<mpd_qmin_mag>, "Compare the values numerically with their sign ignored."),
    CTX_TWO("next_toward", ctx_binary<mpd_qnext_toward>, "Return the number closest to x, in the direction of y."),
    CTX_TWO("quantize", ctx_binary<mpd_qquantize>, "Return a value equal to x with the exponent of y."),
    CTX_TWO("rotate", ctx_binary<mpd_qrotate>, "Return a copy of x, rotated by y places."),
    CTX_TWO("scaleb", ctx_binary<mpd_qscaleb>,
            "Return the first operand after adding the second value to its exp."),
    CTX_TWO("shift", ctx_binary<mpd_qshift>, "Return a copy of x, shifted by y places."),
    CTX_TWO("same_quantum", ctx_same_quantum, "Return True if the two operands have the same exponent."),
    {"fma", ctx_fma, METH_VARARGS, "fma($self, x, y, z, /)\n--\n\nReturn x * y + z with a single rounding."},
    {"divmod", context_divmod, METH_VARARGS, "divmod($self, x, y, /)\n--\n\nReturn x // y and x % y."},
    {"power", _TalCFunction_CAST(context_power), METH_VARARGS | METH_KEYWORDS,
     "power($self, /, a, b, modulo=None)\n--\n\nReturn a ** b, or a ** b % modulo."},
    {nullptr, nullptr, 0, nullptr},
};

// Joined after decimal_methods into one table for the type, so a name should appear in just one of
// the two. The predicates, copy_abs, copy_negate and the to_integral group are listed there, not
// here.
TalMethodDef decimal_operation_methods[] = {
    DEC_NONE("exp", dec_unary<mpd_qexp>, "Return e ** self."),
    DEC_NONE("ln", dec_unary<mpd_qln>, "Return the natural (base e) logarithm of the operand."),
    DEC_NONE("log10", dec_unary<mpd_qlog10>, "Return the base ten logarithm of the operand."),
    DEC_NONE("logb", dec_unary<mpd_qlogb>, "Return the adjusted exponent of the operand as a Decimal."),
    DEC_NONE("logical_invert", dec_unary<mpd_qinvert>, "Return the digit-wise inversion of the operand."),
    DEC_NONE("next_minus", dec_unary<mpd_qnext_minus>, "Return the largest number smaller than the operand."),
    DEC_NONE("next_plus", dec_unary<mpd_qnext_plus>, "Return the smallest number larger than the operand."),
    DEC_NONE("normalize", dec_unary<mpd_qreduce>, "Normalize the number by stripping trailing zeros."),
    DEC_NONE("sqrt", dec_unary<mpd_qsqrt>, "Return the square root of the argument to full precision."),
    DEC_ONE("remainder_near", dec_binary<mpd_qrem_near>, "Return self - other * n, n the integer nearest."),
    DEC_ONE("compare", dec_binary<mpd_qcompare>, "Compare self to other."),
    DEC_ONE("compare_signal", dec_binary<mpd_qcompare_signal>, "Compare self to other; NaNs signal."),
    DEC_ONE("compare_total", dec_total<mpd_compare_total>, "Compare by their abstract representation."),
    DEC_ONE("compare_total_mag", dec_total<mpd_compare_total_mag>, "Compare as compare_total, ignoring sign."),
    DEC_ONE("copy_sign", dec_binary_noctx<mpd_qcopy_sign>, "Return a copy of self with the sign of other."),
    DEC_ONE("logical_and", dec_binary<mpd_qand>, "Return the digit-wise and of the operands."),
    DEC_ONE("logical_or", dec_binary<mpd_qor>, "Return the digit-wise or of the operands."),
    DEC_ONE("logical_xor", dec_binary<mpd_qxor>, "Return the digit-wise xor of the operands."),
    DEC_ONE("max", dec_binary<mpd_qmax>, "Maximum of self and other."),
    DEC_ONE("max_mag", dec_binary<mpd_qmax_mag>, "As max, comparing absolute values."),
    DEC_ONE("min", dec_binary<mpd_qmin>, "Minimum of self and other."),
    DEC_ONE("min_mag", dec_binary<mpd_qmin_mag>, "As min, comparing absolute values."),
    DEC_ONE("next_toward", dec_binary<mpd_qnext_toward>, "The number closest to self in the direction of other."),
    DEC_ONE("rotate", dec_binary<mpd_qrotate>, "Return self rotated by other digits."),
    DEC_ONE("scaleb", dec_binary<mpd_qscaleb>, "Return self with other added to its exponent."),
    DEC_ONE("shift", dec_binary<mpd_qshift>, "Return self shifted by other digits."),
    DEC_ONE("same_quantum", dec_same_quantum, "Whether self and other have the same exponent."),
    {"fma", _TalCFunction_CAST(dec_fma), METH_VARARGS | METH_KEYWORDS,
     "fma($self, /, other, third, context=None)\n--\n\nFused multiply-add: self * other + third."},
    {"quantize", _TalCFunction_CAST(dec_quantize), METH_VARARGS | METH_KEYWORDS,
     "quantize($self, /, exp, rounding=None, context=None)\n--\n\nRound to the exponent of exp."},
    {nullptr, nullptr, 0, nullptr},
};

#undef CTX_ONE
#undef CTX_TWO
#undef DEC_NONE
#undef DEC_ONE

}  // namespace decimal

namespace decimal {

// Both inputs must end in an entry with a null name, and neither is changed. With 2 and 3 entries,
// the new table has 6 places: a at 0 and 1, b at 2 to 4, the end mark at 5.
TalMethodDef *join_methods(const TalMethodDef *a, const TalMethodDef *b) {
    // The counts leave out the end marks.
    size_t na = 0, nb = 0;
    while (a[na].ml_name) na++;
    while (b[nb].ml_name) nb++;
    // One place more than the entries, for the new end mark.
    auto *joined = new TalMethodDef[na + nb + 1];
    // The end mark of a is not copied, because a reader of the table would stop there and miss the
    // entries of b.
    for (size_t i = 0; i < na; i++) joined[i] = a[i];
    for (size_t i = 0; i < nb; i++) joined[na + i] = b[i];
    joined[na + nb] = {nullptr, nullptr, 0, nullptr};
    // The entries are copied, but the names and docs they point to are shared with the source
    // tables, which must therefore live as long as this one.
    return joined;
}

}  // namespace decimal
