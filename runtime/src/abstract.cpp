/* The abstract number protocol: binary and ternary operator dispatch with
   reflected operands and subclass priority, the sequence fallbacks of +
   and *, the in-place operators, unary operators and the conversions to
   index, int and float. Part of libtalvo3.14; sequences, mappings and
   items are in abstract_seq.cpp, iterators and class checks in
   abstract_iter.cpp. */
#include "Tal.h"
#include "internal/floatobject.h"

#include <cstddef>

namespace {

// Reports a NULL operand. An exception that is already set is kept, so a caller may pass the
// result of a failed call straight on as an operand and the original error survives. It returns
// NULL so that callers can report and leave in one statement.
TalObject *abs_null_error() {
    if (!TalErr_Occurred()) {
        TalErr_SetString(TalExc_SystemError, "null argument to internal routine");
    }
    return NULL;
}

/* The binary slot at byte offset `slot` of a number table. */
binaryfunc abs_binary_slot(TalTypeObject *type, size_t slot) {
    // A type without number support has no table at all, so NULL here means the same as an empty
    // slot.
    TalNumberMethods *nb = type->tp_as_number;
    if (nb == NULL) {
        return NULL;
    }
    // Addressing the slot by byte offset lets one dispatcher serve all the binary operators. The
    // cast isn't checked: the offset must belong to a field of type binaryfunc, or the call would
    // go through a wrong signature.
    return *(binaryfunc *)((char *)nb + slot);
}

// The same lookup for fields of type ternaryfunc, used for nb_power and nb_inplace_power.
ternaryfunc abs_ternary_slot(TalTypeObject *type, size_t slot) {
    TalNumberMethods *nb = type->tp_as_number;
    if (nb == NULL) {
        return NULL;
    }
    return *(ternaryfunc *)((char *)nb + slot);
}

// Turns a field name into the byte offset that the lookup functions take.
#define NB_SLOT(name) offsetof(TalNumberMethods, name)

/* Tries v's slot and w's reflected slot; w goes first when its type is a
   proper subclass of v's. Returns NotImplemented when neither applies. */
TalObject *abs_binary_op1(TalObject *v, TalObject *w, size_t slot) {
    // Both slots are called as (v, w), in source order. A slot function can therefore find its own
    // type on either side and has to check both operands.
    binaryfunc slotv = abs_binary_slot(Tal_TYPE(v), slot);
    binaryfunc slotw = NULL;
    // With equal types there is just one slot to ask, so slotw stays NULL.
    if (!Tal_IS_TYPE(w, Tal_TYPE(v))) {
        slotw = abs_binary_slot(Tal_TYPE(w), slot);
        // Two types can share a slot function, for example by inheritance. Calling it again with
        // the same arguments would only repeat the first answer.
        if (slotw == slotv) {
            slotw = NULL;
        }
    }
    if (slotv != NULL) {
        // Lets a subclass override the operator even when its instance stands on the right. If
        // slotv is NULL this order doesn't matter, since slotw is then tried below anyway.
        if (slotw != NULL && TalType_IsSubtype(Tal_TYPE(w), Tal_TYPE(v))) {
            TalObject *x = slotw(v, w);
            // NULL, meaning that an exception is set, also differs from NotImplemented and is
            // returned at once. Only NotImplemented moves the search on.
            if (x != Tal_NotImplemented) {
                return x;
            }
            // NotImplemented arrives as an owned reference like any other result and has to be
            // released before the next attempt.
            Tal_DECREF(x);
            // Marks w's slot as tried, so the block after v's turn doesn't call it again.
            slotw = NULL;
        }
        TalObject *x = slotv(v, w);
        if (x != Tal_NotImplemented) {
            return x;
        }
        Tal_DECREF(x);
    }
    if (slotw != NULL) {
        TalObject *x = slotw(v, w);
        if (x != Tal_NotImplemented) {
            return x;
        }
        Tal_DECREF(x);
    }
    // Hands NotImplemented to the caller instead of raising, because + and * still have sequence
    // slots to try. The caller owns this reference and must release it.
    Tal_RETURN_NOTIMPLEMENTED;
}

// The precision in the format cuts the operator and type names to 100 characters each, which
// bounds the length of the message.
TalObject *abs_binop_type_error(TalObject *v, TalObject *w, const char *op_name) {
    TalErr_Format(TalExc_TypeError, "unsupported operand type(s) for %.100s: '%.100s' and '%.100s'", op_name,
                  Tal_TYPE(v)->tp_name, Tal_TYPE(w)->tp_name);
    return NULL;
}

// The full form for operators with no sequence fallback: checks for NULL, dispatches, and turns
// NotImplemented into a TypeError. A NULL result passes through with its exception.
TalObject *abs_binary_op(TalObject *v, TalObject *w, size_t slot, const char *op_name) {
    if (v == NULL || w == NULL) {
        return abs_null_error();
    }
    TalObject *result = abs_binary_op1(v, w, slot);
    if (result == Tal_NotImplemented) {
        Tal_DECREF(result);
        return abs_binop_type_error(v, w, op_name);
    }
    return result;
}

/* In-place form: v's in-place slot, then the ordinary dispatch. */
TalObject *abs_binary_iop1(TalObject *v, TalObject *w, size_t islot, size_t slot) {
    // Only v's type is asked for an in-place slot, because v is the target of the assignment.
    binaryfunc f = abs_binary_slot(Tal_TYPE(v), islot);
    if (f != NULL) {
        TalObject *x = f(v, w);
        if (x != Tal_NotImplemented) {
            return x;
        }
        Tal_DECREF(x);
    }
    // A type without an in-place slot, or one that declines, is handled as in v = v + w. The
    // result may then be a new object, so the caller has to store what is returned and not assume
    // that v was changed.
    return abs_binary_op1(v, w, slot);
}

// The in-place counterpart of abs_binary_op; op_name carries the "=" so that the message shows the
// operator as written.
TalObject *abs_binary_iop(TalObject *v, TalObject *w, size_t islot, size_t slot, const char *op_name) {
    if (v == NULL || w == NULL) {
        return abs_null_error();
    }
    TalObject *result = abs_binary_iop1(v, w, islot, slot);
    if (result == Tal_NotImplemented) {
        Tal_DECREF(result);
        return abs_binop_type_error(v, w, op_name);
    }
    return result;
}

/* Three-operand dispatch of pow(): v's slot, w's (first when w's type is a
   subclass of v's), then z's. */
TalObject *abs_ternary_op(TalObject *v, TalObject *w, TalObject *z, size_t slot, const char *op_name) {
    // A two-operand power must pass None as z. NULL is an error here, not a sign that the operand
    // is absent.
    if (v == NULL || w == NULL || z == NULL) {
        return abs_null_error();
    }
    ternaryfunc slotv = abs_ternary_slot(Tal_TYPE(v), slot);
    ternaryfunc slotw = NULL;
    // The same selection as in abs_binary_op1: w's slot counts only if its type and its function
    // both differ from v's.
    if (!Tal_IS_TYPE(w, Tal_TYPE(v))) {
        slotw = abs_ternary_slot(Tal_TYPE(w), slot);
        if (slotw == slotv) {
            slotw = NULL;
        }
    }
    if (slotv != NULL) {
        // A subclass on the right goes first here too. If it declines, slotw is cleared so that
        // the later block skips it.
        if (slotw != NULL && TalType_IsSubtype(Tal_TYPE(w), Tal_TYPE(v))) {
            TalObject *x = slotw(v, w, z);
            if (x != Tal_NotImplemented) {
                return x;
            }
            Tal_DECREF(x);
            slotw = NULL;
        }
        TalObject *x = slotv(v, w, z);
        if (x != Tal_NotImplemented) {
            return x;
        }
        Tal_DECREF(x);
    }
    if (slotw != NULL) {
        TalObject *x = slotw(v, w, z);
        if (x != Tal_NotImplemented) {
            return x;
        }
        Tal_DECREF(x);
    }
    // z's type gets a say last, which lets a type that appears only as the modulus handle the
    // call. The test against slotv matters when z shares v's type: the same function isn't run
    // again with the same arguments.
    ternaryfunc slotz = abs_ternary_slot(Tal_TYPE(z), slot);
    if (slotz != NULL && slotz != slotv && slotz != slotw) {
        TalObject *x = slotz(v, w, z);
        if (x != Tal_NotImplemented) {
            return x;
        }
        Tal_DECREF(x);
    }
    // With z None the user wrote a two-operand power, so the message names two types and the
    // operator text passed in. Otherwise it names all three.
    if (z == Tal_None) {
        TalErr_Format(TalExc_TypeError, "unsupported operand type(s) for %.100s: '%.100s' and '%.100s'", op_name,
                      Tal_TYPE(v)->tp_name, Tal_TYPE(w)->tp_name);
    } else {
        /* only pow() takes three operands */
        TalErr_Format(TalExc_TypeError, "unsupported operand type(s) for pow(): '%.100s', '%.100s', '%.100s'",
                      Tal_TYPE(v)->tp_name, Tal_TYPE(w)->tp_name, Tal_TYPE(z)->tp_name);
    }
    return NULL;
}

/* seq * n through a repeat slot; n must be an index. */
TalObject *abs_sequence_repeat(ssizeargfunc repeat, TalObject *seq, TalObject *n) {
    // Checked before the conversion so that the message speaks of multiplying a sequence and not
    // of a failed integer conversion.
    if (!TalIndex_Check(n)) {
        TalErr_Format(TalExc_TypeError, "can't multiply sequence by non-int of type '%.200s'",
                      Tal_TYPE(n)->tp_name);
        return NULL;
    }
    // Passing an exception type makes an oversized count raise OverflowError. With NULL it would
    // be clipped to the largest size instead.
    Tal_ssize_t count = TalNumber_AsSsize_t(n, TalExc_OverflowError);
    // -1 is also a valid count, so only a set exception makes it a failure. Negative counts go on
    // to the repeat slot unchanged.
    if (count == -1 && TalErr_Occurred()) {
        return NULL;
    }
    return repeat(seq, count);
}

// The message is used as a format string whose single argument is the type name, so it must hold
// exactly one %s conversion.
TalObject *abs_unary(TalObject *o, size_t slot, const char *message) {
    if (o == NULL) {
        return abs_null_error();
    }
    TalNumberMethods *nb = Tal_TYPE(o)->tp_as_number;
    if (nb != NULL) {
        // Here the offset must belong to a field of type unaryfunc. NotImplemented gets no special
        // treatment: a unary slot has no second operand to fall back on, and its result is
        // returned as it is.
        unaryfunc f = *(unaryfunc *)((char *)nb + slot);
        if (f != NULL) {
            return f(o);
        }
    }
    TalErr_Format(TalExc_TypeError, message, Tal_TYPE(o)->tp_name);
    return NULL;
}

}  // namespace

/* ---- binary operators ------------------------------------------------- */

#define ABS_BINARY_FUNC(func, slot, name) \
    TalObject *func(TalObject *v, TalObject *w) { return abs_binary_op(v, w, NB_SLOT(slot), name); }

// Each line expands to a whole function, so no semicolon follows. Add and Multiply are written out
// below because they fall back on sequence slots, and Power because it takes a third operand.
ABS_BINARY_FUNC(TalNumber_Or, nb_or, "|")
ABS_BINARY_FUNC(TalNumber_Xor, nb_xor, "^")
ABS_BINARY_FUNC(TalNumber_And, nb_and, "&")
ABS_BINARY_FUNC(TalNumber_Lshift, nb_lshift, "<<")
ABS_BINARY_FUNC(TalNumber_Rshift, nb_rshift, ">>")
ABS_BINARY_FUNC(TalNumber_Subtract, nb_subtract, "-")
ABS_BINARY_FUNC(TalNumber_Divmod, nb_divmod, "divmod()")
ABS_BINARY_FUNC(TalNumber_MatrixMultiply, nb_matrix_multiply, "@")
ABS_BINARY_FUNC(TalNumber_FloorDivide, nb_floor_divide, "//")
ABS_BINARY_FUNC(TalNumber_TrueDivide, nb_true_divide, "/")
ABS_BINARY_FUNC(TalNumber_Remainder, nb_remainder, "%")

TalObject *TalNumber_Add(TalObject *v, TalObject *w) {
    // abs_binary_op1 reads the types of both operands without checking them, so NULL has to be
    // caught here first.
    if (v == NULL || w == NULL) {
        return abs_null_error();
    }
    TalObject *result = abs_binary_op1(v, w, NB_SLOT(nb_add));
    // This also returns NULL, so an exception raised by a number slot isn't hidden by trying
    // concatenation after it.
    if (result != Tal_NotImplemented) {
        return result;
    }
    Tal_DECREF(result);
    // Concatenation is looked up on the left operand only. If just w has sq_concat, the result is
    // a TypeError.
    TalSequenceMethods *sq = Tal_TYPE(v)->tp_as_sequence;
    if (sq != NULL && sq->sq_concat != NULL) {
        return sq->sq_concat(v, w);
    }
    return abs_binop_type_error(v, w, "+");
}

TalObject *TalNumber_Multiply(TalObject *v, TalObject *w) {
    if (v == NULL || w == NULL) {
        return abs_null_error();
    }
    TalObject *result = abs_binary_op1(v, w, NB_SLOT(nb_multiply));
    if (result != Tal_NotImplemented) {
        return result;
    }
    Tal_DECREF(result);
    // Repetition works from either side, so both sequence tables are fetched: seq * 3 uses v's and
    // 3 * seq uses w's.
    TalSequenceMethods *mv = Tal_TYPE(v)->tp_as_sequence;
    TalSequenceMethods *mw = Tal_TYPE(w)->tp_as_sequence;
    // Once v has a repeat slot, w must be the count. For two sequences this ends in the error
    // about multiplying by a non-int, and w's slot isn't tried.
    if (mv != NULL && mv->sq_repeat != NULL) {
        return abs_sequence_repeat(mv->sq_repeat, v, w);
    }
    if (mw != NULL && mw->sq_repeat != NULL) {
        // The operands are swapped because the repeat slot expects the sequence first and the
        // count second.
        return abs_sequence_repeat(mw->sq_repeat, w, v);
    }
    return abs_binop_type_error(v, w, "*");
}

TalObject *TalNumber_Power(TalObject *v, TalObject *w, TalObject *z) {
    // The operator text appears only in the message for z None; with a real third operand,
    // abs_ternary_op names pow() itself.
    return abs_ternary_op(v, w, z, NB_SLOT(nb_power), "** or pow()");
}

/* ---- in-place operators ----------------------------------------------- */

#define ABS_INPLACE_FUNC(func, islot, slot, name) \
    TalObject *func(TalObject *v, TalObject *w) { \
        return abs_binary_iop(v, w, NB_SLOT(islot), NB_SLOT(slot), name); \
    }

// Each function receives two offsets, the in-place slot and the ordinary one that serves when the
// first is empty or declines. Keep the pairs matched: a wrong second slot would show only for
// types without in-place support.
ABS_INPLACE_FUNC(TalNumber_InPlaceOr, nb_inplace_or, nb_or, "|=")
ABS_INPLACE_FUNC(TalNumber_InPlaceXor, nb_inplace_xor, nb_xor, "^=")
ABS_INPLACE_FUNC(TalNumber_InPlaceAnd, nb_inplace_and, nb_and, "&=")
ABS_INPLACE_FUNC(TalNumber_InPlaceLshift, nb_inplace_lshift, nb_lshift, "<<=")
ABS_INPLACE_FUNC(TalNumber_InPlaceRshift, nb_inplace_rshift, nb_rshift, ">>=")
ABS_INPLACE_FUNC(TalNumber_InPlaceSubtract, nb_inplace_subtract, nb_subtract, "-=")
ABS_INPLACE_FUNC(TalNumber_InPlaceMatrixMultiply, nb_inplace_matrix_multiply, nb_matrix_multiply, "@=")
ABS_INPLACE_FUNC(TalNumber_InPlaceFloorDivide, nb_inplace_floor_divide, nb_floor_divide, "//=")
ABS_INPLACE_FUNC(TalNumber_InPlaceTrueDivide, nb_inplace_true_divide, nb_true_divide, "/=")
ABS_INPLACE_FUNC(TalNumber_InPlaceRemainder, nb_inplace_remainder, nb_remainder, "%=")

TalObject *TalNumber_InPlaceAdd(TalObject *v, TalObject *w) {
    if (v == NULL || w == NULL) {
        return abs_null_error();
    }
    // The number slots of both operands come before any sequence slot. A w whose nb_add accepts v
    // therefore wins over v's own sq_inplace_concat.
    TalObject *result = abs_binary_iop1(v, w, NB_SLOT(nb_inplace_add), NB_SLOT(nb_add));
    if (result != Tal_NotImplemented) {
        return result;
    }
    Tal_DECREF(result);
    TalSequenceMethods *sq = Tal_TYPE(v)->tp_as_sequence;
    if (sq != NULL) {
        // Prefers the in-place slot and falls back to plain concatenation. A slot that has been
        // chosen is final: whatever it returns goes to the caller.
        binaryfunc f = sq->sq_inplace_concat != NULL ? sq->sq_inplace_concat : sq->sq_concat;
        if (f != NULL) {
            return f(v, w);
        }
    }
    return abs_binop_type_error(v, w, "+=");
}

TalObject *TalNumber_InPlaceMultiply(TalObject *v, TalObject *w) {
    if (v == NULL || w == NULL) {
        return abs_null_error();
    }
    TalObject *result = abs_binary_iop1(v, w, NB_SLOT(nb_inplace_multiply), NB_SLOT(nb_multiply));
    if (result != Tal_NotImplemented) {
        return result;
    }
    Tal_DECREF(result);
    TalSequenceMethods *mv = Tal_TYPE(v)->tp_as_sequence;
    TalSequenceMethods *mw = Tal_TYPE(w)->tp_as_sequence;
    if (mv != NULL) {
        // The in-place repeat is considered for v only, since v is the object being assigned to.
        ssizeargfunc f = mv->sq_inplace_repeat != NULL ? mv->sq_inplace_repeat : mv->sq_repeat;
        if (f != NULL) {
            return abs_sequence_repeat(f, v, w);
        }
    }
    if (mw != NULL && mw->sq_repeat != NULL) {
        /* n *= seq: the result is a new sequence, as for n * seq */
        return abs_sequence_repeat(mw->sq_repeat, w, v);
    }
    return abs_binop_type_error(v, w, "*=");
}

TalObject *TalNumber_InPlacePower(TalObject *v, TalObject *w, TalObject *z) {
    // Checked here as well as in abs_ternary_op, because v's type is read before that function is
    // reached.
    if (v == NULL || w == NULL || z == NULL) {
        return abs_null_error();
    }
    // Only v's in-place slot is tried. When it is missing or declines, the full three-operand
    // dispatch runs, so w and z can still supply the result.
    ternaryfunc f = abs_ternary_slot(Tal_TYPE(v), NB_SLOT(nb_inplace_power));
    if (f != NULL) {
        TalObject *x = f(v, w, z);
        if (x != Tal_NotImplemented) {
            return x;
        }
        Tal_DECREF(x);
    }
    return abs_ternary_op(v, w, z, NB_SLOT(nb_power), "**=");
}

/* ---- unary operators -------------------------------------------------- */

TalObject *TalNumber_Negative(TalObject *o) {
    return abs_unary(o, NB_SLOT(nb_negative), "bad operand type for unary -: '%.200s'");
}

TalObject *TalNumber_Positive(TalObject *o) {
    return abs_unary(o, NB_SLOT(nb_positive), "bad operand type for unary +: '%.200s'");
}

TalObject *TalNumber_Invert(TalObject *o) {
    return abs_unary(o, NB_SLOT(nb_invert), "bad operand type for unary ~: '%.200s'");
}

TalObject *TalNumber_Absolute(TalObject *o) {
    return abs_unary(o, NB_SLOT(nb_absolute), "bad operand type for abs(): '%.200s'");
}

/* ---- checks and conversions ------------------------------------------- */

int TalNumber_Check(TalObject *o) {
    // NULL simply counts as not a number. No exception is set, so a caller can't tell it from
    // another negative answer by the error indicator.
    if (o == NULL) {
        return 0;
    }
    TalNumberMethods *nb = Tal_TYPE(o)->tp_as_number;
    // The answer depends on which slots exist, not on whether a conversion would succeed. Complex
    // numbers are tested separately so that they count even without any of the three slots.
    return (nb != NULL && (nb->nb_index != NULL || nb->nb_int != NULL || nb->nb_float != NULL)) ||
           TalComplex_Check(o);
}

int TalIndex_Check(TalObject *o) {
    if (o == NULL) {
        return 0;
    }
    TalNumberMethods *nb = Tal_TYPE(o)->tp_as_number;
    // Says only that the slot exists. Calling it can still fail, so a positive answer doesn't
    // replace error handling in _TalNumber_Index.
    return nb != NULL && nb->nb_index != NULL;
}

TalObject *_TalNumber_Index(TalObject *item) {
    if (item == NULL) {
        return abs_null_error();
    }
    // An int, or an instance of an int subclass, is returned as it is with a new reference. The
    // nb_index slot of a subclass isn't called.
    if (TalLong_Check(item)) {
        return Tal_NewRef(item);
    }
    if (!TalIndex_Check(item)) {
        TalErr_Format(TalExc_TypeError, "'%.200s' object cannot be interpreted as an integer",
                      Tal_TYPE(item)->tp_name);
        return NULL;
    }
    TalObject *result = Tal_TYPE(item)->tp_as_number->nb_index(item);
    // The common case leaves here: either an exception to pass on or a plain int that needs no
    // further check.
    if (result == NULL || TalLong_CheckExact(result)) {
        return result;
    }
    // The slot can run user code, which may return any object. What it returned is released before
    // leaving, since it is owned here.
    if (!TalLong_Check(result)) {
        TalErr_Format(TalExc_TypeError, "__index__ returned non-int (type %.200s)", Tal_TYPE(result)->tp_name);
        Tal_DECREF(result);
        return NULL;
    }
    // A warning can be configured to raise. A negative result means that it did, and the value
    // must then be dropped and NULL returned.
    if (TalErr_WarnFormat(TalExc_DeprecationWarning, 1,
                          "__index__ returned non-int (type %.200s).  The ability to return an instance of "
                          "a strict subclass of int is deprecated, and may be removed in a future version "
                          "of Talvo.",
                          Tal_TYPE(result)->tp_name) < 0) {
        Tal_DECREF(result);
        return NULL;
    }
    // May still be an instance of an int subclass. Callers that need a plain int use
    // TalNumber_Index.
    return result;
}

TalObject *TalNumber_Index(TalObject *item) {
    TalObject *result = _TalNumber_Index(item);
    // Adds the promise of an exact int by copying the value of a subclass instance into a plain
    // one. NULL from the first step skips the copy and is returned.
    if (result != NULL && !TalLong_CheckExact(result)) {
        Tal_SETREF(result, _TalLong_Copy((TalLongObject *)result));
    }
    return result;
}

// Converts to a size, with err choosing what happens out of range: NULL clips, an exception type
// raises it. A result of -1 is ambiguous, so the caller has to ask TalErr_Occurred as well.
Tal_ssize_t TalNumber_AsSsize_t(TalObject *item, TalObject *err) {
    TalObject *value = _TalNumber_Index(item);
    if (value == NULL) {
        return -1;
    }
    Tal_ssize_t result = TalLong_AsSsize_t(value);
    // -1 without an exception is the ordinary value -1 and is returned like any other.
    if (result != -1 || !TalErr_Occurred()) {
        Tal_DECREF(value);
        return result;
    }
    // Only an overflow is turned into clipping or into err. Any other exception stays set and is
    // passed on.
    if (!TalErr_ExceptionMatches(TalExc_OverflowError)) {
        Tal_DECREF(value);
        return -1;
    }
    // The overflow error has to go before either branch: clipping must return with no exception
    // set, and the other branch raises its own. With err NULL, 2**70 gives TAL_SSIZE_T_MAX and
    // -2**70 gives TAL_SSIZE_T_MIN.
    TalErr_Clear();
    if (err == NULL) {
        /* no exception wanted: clip to the nearest end */
        result = _TalLong_Sign(value) < 0 ? TAL_SSIZE_T_MIN : TAL_SSIZE_T_MAX;
    } else {
        TalErr_Format(err, "cannot fit '%.200s' into an index-sized integer", Tal_TYPE(item)->tp_name);
        result = -1;
    }
    // Released only now because the clipping branch still needs the sign of value.
    Tal_DECREF(value);
    return result;
}

TalObject *TalNumber_Long(TalObject *o) {
    if (o == NULL) {
        return abs_null_error();
    }
    // Only an exact int takes this shortcut. An instance of a subclass goes on to its nb_int slot,
    // which may be overridden.
    if (TalLong_CheckExact(o)) {
        return Tal_NewRef(o);
    }
    TalNumberMethods *nb = Tal_TYPE(o)->tp_as_number;
    // nb_int comes before nb_index, so a type with both is converted by nb_int. A failure there is
    // final, and no later route is tried.
    if (nb != NULL && nb->nb_int != NULL) {
        TalObject *result = nb->nb_int(o);
        if (result == NULL || TalLong_CheckExact(result)) {
            return result;
        }
        // As with nb_index, the slot may return anything, so the result is checked before it is
        // passed on.
        if (!TalLong_Check(result)) {
            TalErr_Format(TalExc_TypeError, "__int__ returned non-int (type %.200s)", Tal_TYPE(result)->tp_name);
            Tal_DECREF(result);
            return NULL;
        }
        if (TalErr_WarnFormat(TalExc_DeprecationWarning, 1,
                              "__int__ returned non-int (type %.200s).  The ability to return an instance "
                              "of a strict subclass of int is deprecated, and may be removed in a future "
                              "version of Talvo.",
                              Tal_TYPE(result)->tp_name) < 0) {
            Tal_DECREF(result);
            return NULL;
        }
        // The subclass instance is replaced by a plain int, so this route gives callers the same
        // exact type as the others.
        Tal_SETREF(result, _TalLong_Copy((TalLongObject *)result));
        return result;
    }
    // Reached by types that define only nb_index. TalNumber_Index also makes the result an exact
    // int.
    if (nb != NULL && nb->nb_index != NULL) {
        return TalNumber_Index(o);
    }
    // Text is parsed only after the number slots, so a str subclass that defines nb_int is
    // converted through it.
    if (TalUnicode_Check(o)) {
        return TalLong_FromUnicodeObject(o, 10);
    }
    // bytes and bytearray are parsed straight from their own storage. They are tested before the
    // general buffer case to avoid its copy.
    if (TalBytes_Check(o)) {
        return _TalLong_FromBytes(TalBytes_AS_STRING(o), TalBytes_GET_SIZE(o), 10);
    }
    if (TalByteArray_Check(o)) {
        return _TalLong_FromBytes(TalByteArray_AS_STRING(o), TalByteArray_GET_SIZE(o), 10);
    }
    if (TalObject_CheckBuffer(o)) {
        /* other bytes-like objects: parse a copy, which ends in a NUL */
        Tal_buffer view;
        // On failure no view was obtained, so there is nothing to release.
        if (TalObject_GetBuffer(o, &view, TalBUF_SIMPLE) < 0) {
            return NULL;
        }
        TalObject *bytes = TalBytes_FromStringAndSize((const char *)view.buf, view.len);
        // Released right after the copy and before the copy is checked, so the view doesn't stay
        // held on either path.
        TalBuffer_Release(&view);
        if (bytes == NULL) {
            return NULL;
        }
        TalObject *result = _TalLong_FromBytes(TalBytes_AS_STRING(bytes), TalBytes_GET_SIZE(bytes), 10);
        Tal_DECREF(bytes);
        return result;
    }
    TalErr_Format(TalExc_TypeError,
                  "int() argument must be a string, a bytes-like object or a real number, not '%.200s'",
                  Tal_TYPE(o)->tp_name);
    return NULL;
}

TalObject *TalNumber_Float(TalObject *o) {
    if (o == NULL) {
        return abs_null_error();
    }
    // Exact floats only. An instance of a float subclass continues to its nb_float slot.
    if (TalFloat_CheckExact(o)) {
        return Tal_NewRef(o);
    }
    TalNumberMethods *nb = Tal_TYPE(o)->tp_as_number;
    if (nb != NULL && nb->nb_float != NULL) {
        // The checker also receives the NULL of a failed nb_float, so it has to cope with that as
        // well as with results of a wrong type.
        return _TalFloat_CheckFloatResult(o, nb->nb_float(o));
    }
    if (nb != NULL && nb->nb_index != NULL) {
        // Goes through an exact int and then to double. Large values are rounded: 2**53 + 1 has no
        // exact double.
        TalObject *index = TalNumber_Index(o);
        if (index == NULL) {
            return NULL;
        }
        double v = TalLong_AsDouble(index);
        Tal_DECREF(index);
        // -1.0 is also the proper result for the integer -1, so only a set exception marks a
        // failure. The int is released before this test, so both outcomes are covered.
        if (v == -1.0 && TalErr_Occurred()) {
            return NULL;
        }
        return TalFloat_FromDouble(v);
    }
    // Reached by a float subclass only if its type has neither nb_float nor nb_index; the stored
    // value is then copied into a plain float.
    if (TalFloat_Check(o)) {
        return TalFloat_FromDouble(TalFloat_AS_DOUBLE(o));
    }
    // Whatever is left is treated as text, and the parser decides whether to accept it or raise.
    return TalFloat_FromString(o);
}

TalObject *TalNumber_ToBase(TalObject *n, int base) {
    // The base is checked before n is looked at, so a wrong base gives SystemError even when n
    // isn't an integer.
    if (base != 2 && base != 8 && base != 10 && base != 16) {
        TalErr_SetString(TalExc_SystemError, "TalNumber_ToBase: base must be 2, 8, 10 or 16");
        return NULL;
    }
    // Gives the formatter an exact int, so an int subclass can't influence the digits. Objects
    // without nb_index, such as a float, fail here with a TypeError.
    TalObject *index = TalNumber_Index(n);
    if (index == NULL) {
        return NULL;
    }
    TalObject *result = _TalLong_Format(index, base);
    // Released whether or not formatting worked; a NULL result is passed on with its exception.
    Tal_DECREF(index);
    return result;
}
