/* The timedelta type of the native datetime module: normalised days,
   seconds and microseconds, the constructor's mixed int/float components,
   and exact arithmetic through the microsecond count (a 128-bit integer, or a
   Talvo int where factors of any size take part). Built into libtalvo3.14
   from runtime/src/stdlib. */
#include "stdlib/datetime_impl.h"

#include <cmath>
#include <cstddef>

namespace {

// Sets the OverflowError and returns nullptr, so a caller can return this call's result directly
// as its own failure.
TalObject *delta_out_of_range(long long days) {
    TalErr_Format(TalExc_OverflowError, "days=%lld; must have magnitude <= %d", days, DT_MAX_DELTA_DAYS);
    return nullptr;
}

// Stores the three fields as they come, with no range check and no carrying between them. Callers
// settle both first; comparison, hashing and printing all rely on 0 <= seconds < one day and 0 <=
// microseconds < one second, with the sign carried by days alone.
TalObject *delta_alloc(int days, int seconds, int us, TalTypeObject *type) {
    TalObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    // -1 marks the hash as not yet computed; delta_hash fills it in on first use.
    DT_DELTA(self)->hashcode = -1;
    DT_DELTA(self)->days = days;
    DT_DELTA(self)->seconds = seconds;
    DT_DELTA(self)->microseconds = us;
    return self;
}

/* Microseconds as a Talvo int. */
TalObject *delta_to_long(TalObject *self) {
    dt_i128 us = dt_delta_us(self);
    // The 128-bit count is handed over as two 64-bit halves that are joined again as Talvo ints.
    // C++ division truncates, so a negative count gives parts that are both zero or negative, and
    // days * factor + rest still equals it: -1 microsecond becomes 0 and -1.
    long long hi = (long long)(us / DT_US_PER_DAY);
    long long lo = (long long)(us % DT_US_PER_DAY);
    TalObject *days = TalLong_FromLongLong(hi);
    TalObject *factor = TalLong_FromLongLong(DT_US_PER_DAY);
    TalObject *rest = TalLong_FromLongLong(lo);
    TalObject *result = nullptr;
    if (days != nullptr && factor != nullptr && rest != nullptr) {
        TalObject *scaled = TalNumber_Multiply(days, factor);
        if (scaled != nullptr) {
            result = TalNumber_Add(scaled, rest);
            Tal_DECREF(scaled);
        }
    }
    Tal_XDECREF(days);
    Tal_XDECREF(factor);
    Tal_XDECREF(rest);
    return result;
}

/* A timedelta from a Talvo int of microseconds; steals nothing. */
TalObject *delta_from_long(TalObject *us, TalTypeObject *type) {
    if (!TalLong_Check(us)) {
        TalErr_Format(TalExc_TypeError, "expected an int, not %.200s", Tal_TYPE(us)->tp_name);
        return nullptr;
    }
    TalObject *factor = TalLong_FromLongLong(DT_US_PER_DAY);
    if (factor == nullptr) {
        return nullptr;
    }
    // The field split at the end needs a rest of zero or more, so this relies on a flooring
    // divmod: -1 microsecond has to come out as days -1 and rest 86399999999, giving 86399 seconds
    // and 999999 microseconds.
    TalObject *pair = TalNumber_Divmod(us, factor);
    Tal_DECREF(factor);
    if (pair == nullptr) {
        return nullptr;
    }
    int overflow = 0;
    // A day count too large for 64 bits is reported through the flag, apart from the exceptions
    // tested below. Both items are read before the pair is released, because they are not owned
    // here.
    long long days = TalLong_AsLongLongAndOverflow(TalTuple_GetItem(pair, 0), &overflow);
    long long rest = TalLong_AsLongLong(TalTuple_GetItem(pair, 1));
    Tal_DECREF(pair);
    if (TalErr_Occurred()) {
        return nullptr;
    }
    if (overflow || days < -DT_MAX_DELTA_DAYS || days > DT_MAX_DELTA_DAYS) {
        // After an overflow, days holds no usable number, so this message leaves the value out.
        if (overflow) {
            TalErr_Format(TalExc_OverflowError, "days must have magnitude <= %d", DT_MAX_DELTA_DAYS);
            return nullptr;
        }
        return delta_out_of_range(days);
    }
    return delta_alloc((int)days, (int)(rest / DT_US_PER_SECOND), (int)(rest % DT_US_PER_SECOND), type);
}

}  // namespace

// Builds a normalised delta from a 128-bit count. The arithmetic that needs no Talvo int ends
// here, so the range check for sums, differences and negation is this one.
TalObject *dt_delta_from_us(dt_i128 us, TalTypeObject *type) {
    dt_i128 days = us / DT_US_PER_DAY;
    dt_i128 rest = us % DT_US_PER_DAY;
    // Turns truncating division into flooring, so that only days can be negative. For us = -1 the
    // division gives days 0 and rest -1; the correction makes them -1 and 86399999999.
    if (rest < 0) {
        rest += DT_US_PER_DAY;
        days -= 1;
    }
    if (days < -DT_MAX_DELTA_DAYS || days > DT_MAX_DELTA_DAYS) {
        return delta_out_of_range((long long)days);
    }
    // A subclass is built by calling it with the three fields, so its own constructor runs. A null
    // type means the plain timedelta, which is allocated directly.
    if (type != &DtDelta_Type && type != nullptr) {
        return TalObject_CallFunction((TalObject *)type, "iii", (int)days, (int)(rest / DT_US_PER_SECOND),
                                      (int)(rest % DT_US_PER_SECOND));
    }
    return delta_alloc((int)days, (int)(rest / DT_US_PER_SECOND), (int)(rest % DT_US_PER_SECOND), &DtDelta_Type);
}

// With normalize set, the parts may have either sign and any int size. Without it, seconds and us
// are stored untouched and only days is checked, so the caller must already have them in range.
TalObject *dt_delta_new(int days, int seconds, int us, int normalize, TalTypeObject *type) {
    if (normalize) {
        // Widening before each multiplication keeps the products from overflowing. For days 0,
        // seconds -1, us 0 the total is -1000000, which ends as days -1, seconds 86399, us 0.
        dt_i128 total = (dt_i128)days * DT_US_PER_DAY + (dt_i128)seconds * DT_US_PER_SECOND + us;
        dt_i128 d = total / DT_US_PER_DAY, rest = total % DT_US_PER_DAY;
        if (rest < 0) {
            rest += DT_US_PER_DAY;
            d -= 1;
        }
        if (d < -DT_MAX_DELTA_DAYS || d > DT_MAX_DELTA_DAYS) {
            return delta_out_of_range((long long)d);
        }
        days = (int)d;
        seconds = (int)(rest / DT_US_PER_SECOND);
        us = (int)(rest % DT_US_PER_SECOND);
    } else if (days < -DT_MAX_DELTA_DAYS || days > DT_MAX_DELTA_DAYS) {
        return delta_out_of_range(days);
    }
    return delta_alloc(days, seconds, us, type);
}

// Normalising lets callers pass negative offsets: -3600 becomes days -1, seconds 82800.
TalObject *dt_delta_seconds(int seconds) { return dt_delta_new(0, seconds, 0, 1, &DtDelta_Type); }

namespace {

/* ---- constructor ---------------------------------------------------------- */

struct DeltaAccumulator {
    // An owned reference, replaced on each addition; delta_tp_new releases the last one.
    TalObject *total; /* Talvo int, microseconds */
    // Collects fractions from several components, so it can be negative or exceed one in
    // magnitude.
    double leftover;  /* fractional microseconds not yet in total */
};

// Borrows value. If the addition fails, the old total stays in place, so the owner still has
// exactly one reference to release.
int delta_add_long(DeltaAccumulator *acc, TalObject *value) {
    TalObject *sum = TalNumber_Add(acc->total, value);
    if (sum == nullptr) {
        return -1;
    }
    Tal_SETREF(acc->total, sum);
    return 0;
}

// Adds value * factor to the accumulator and returns 0, or -1 with an exception set. The tag
// serves only the error message.
int delta_accumulate(DeltaAccumulator *acc, TalObject *value, long long factor, const char *tag) {
    TalObject *factor_obj = TalLong_FromLongLong(factor);
    if (factor_obj == nullptr) {
        return -1;
    }
    int rc = -1;
    if (TalLong_Check(value)) {
        TalObject *prod = TalNumber_Multiply(value, factor_obj);
        if (prod != nullptr) {
            rc = delta_add_long(acc, prod);
            Tal_DECREF(prod);
        }
    } else if (TalFloat_Check(value)) {
        double x = TalFloat_AsDouble(value);
        double whole;
        // Whole and fractional parts are scaled separately: the whole part is multiplied as an int
        // and loses nothing, and only the fraction goes through double arithmetic. For days=1.5
        // that adds 86400000000, then 0.5 * 86400000000 = 43200000000.
        double frac = std::modf(x, &whole);
        TalObject *whole_obj = TalLong_FromDouble(whole);
        TalObject *prod = whole_obj == nullptr ? nullptr : TalNumber_Multiply(whole_obj, factor_obj);
        Tal_XDECREF(whole_obj);
        // If the conversion or the multiplication failed, prod is null and rc keeps its initial
        // -1, which also skips the fraction step.
        if (prod != nullptr) {
            rc = delta_add_long(acc, prod);
            Tal_DECREF(prod);
        }
        if (rc == 0) {
            double scaled = frac * (double)factor;
            double scaled_whole;
            // Scaling can turn a fraction into whole microseconds, which move to the total now;
            // what remains waits for the single rounding at the end. For microseconds=2.5 the
            // factor is 1, so 0.5 goes to leftover.
            double scaled_frac = std::modf(scaled, &scaled_whole);
            TalObject *part = TalLong_FromDouble(scaled_whole);
            rc = part == nullptr ? -1 : delta_add_long(acc, part);
            Tal_XDECREF(part);
            acc->leftover += scaled_frac;
        }
    } else {
        TalErr_Format(TalExc_TypeError, "unsupported type for timedelta %s component: %s", tag,
                      Tal_TYPE(value)->tp_name);
    }
    Tal_DECREF(factor_obj);
    return rc;
}

/* Adds the leftover fraction, rounding half to even over the whole sum. */
int delta_round_leftover(DeltaAccumulator *acc) {
    // Flooring puts frac in [0, 1) for negative leftovers too: -0.25 gives whole -1 and frac 0.75,
    // which then rounds up to 0.
    double whole = std::floor(acc->leftover);
    double frac = acc->leftover - whole;
    if (frac > 0.5) {
        whole += 1;
    } else if (frac == 0.5) {
        // On a tie the parity of the complete sum decides, not that of the leftover alone. A total
        // of 2 with leftover 0.5 stays 2, while 3 with 0.5 becomes 4.
        TalObject *two = TalLong_FromLong(2);
        TalObject *parity = two == nullptr ? nullptr : TalNumber_Remainder(acc->total, two);
        Tal_XDECREF(two);
        if (parity == nullptr) {
            return -1;
        }
        long odd = TalLong_AsLong(parity);
        Tal_DECREF(parity);
        // Testing against 0 rather than 1 matters because whole can be negative and C++ then
        // yields -1. For -2.5 the total is -2 and whole is -1, so whole rises to 0 and the result
        // is -2.
        if (((long long)whole + odd) % 2 != 0) {
            whole += 1;
        }
    }
    if (whole == 0) {
        return 0;
    }
    TalObject *part = TalLong_FromDouble(whole);
    if (part == nullptr) {
        return -1;
    }
    int rc = delta_add_long(acc, part);
    Tal_DECREF(part);
    return rc;
}

// Sums the components exactly, rounds once, and only then checks the range, so large components of
// opposite sign may cancel out. The requested type is passed on, so a subclass gets an instance of
// itself.
TalObject *delta_tp_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    static char *keywords[] = {
        (char *)"days",    (char *)"seconds", (char *)"microseconds", (char *)"milliseconds",
        (char *)"minutes", (char *)"hours",   (char *)"weeks",        nullptr};
    // Null marks an argument that was not given, and the loop below skips it.
    TalObject *values[7] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|OOOOOOO:timedelta", keywords, &values[0], &values[1],
                                      &values[2], &values[3], &values[4], &values[5], &values[6])) {
        return nullptr;
    }
    // Values, factors and tags are indexed alike and must follow the order of keywords; a change
    // to one has to be made in the others.
    static const long long factors[7] = {DT_US_PER_DAY,           DT_US_PER_SECOND, 1, 1000, 60 * DT_US_PER_SECOND,
                                         3600 * DT_US_PER_SECOND, 7 * DT_US_PER_DAY};
    static const char *const tags[7] = {"days",    "seconds", "microseconds", "milliseconds",
                                        "minutes", "hours",   "weeks"};
    DeltaAccumulator acc = {TalLong_FromLong(0), 0.0};
    if (acc.total == nullptr) {
        return nullptr;
    }
    TalObject *result = nullptr;
    /* Microseconds first so that the small parts keep their precision. */
    static const int order[7] = {2, 3, 1, 4, 5, 0, 6};
    bool ok = true;
    for (int i : order) {
        if (values[i] != nullptr && delta_accumulate(&acc, values[i], factors[i], tags[i]) < 0) {
            ok = false;
            break;
        }
    }
    // Rounding must wait until the loop is done, since a tie depends on the final total and
    // several fractions can add up to a whole microsecond.
    if (ok && delta_round_leftover(&acc) == 0) {
        result = delta_from_long(acc.total, type);
    }
    Tal_DECREF(acc.total);
    return result;
}

/* ---- arithmetic ----------------------------------------------------------- */

TalObject *delta_add(TalObject *a, TalObject *b) {
    // Both operands must be deltas; otherwise NotImplemented leaves the operation to the other
    // operand. The result is a plain timedelta even when the operands are of a subclass.
    if (DT_IS_DELTA(a) && DT_IS_DELTA(b)) {
        return dt_delta_from_us(dt_delta_us(a) + dt_delta_us(b), &DtDelta_Type);
    }
    Tal_RETURN_NOTIMPLEMENTED;
}

TalObject *delta_sub(TalObject *a, TalObject *b) {
    if (DT_IS_DELTA(a) && DT_IS_DELTA(b)) {
        return dt_delta_from_us(dt_delta_us(a) - dt_delta_us(b), &DtDelta_Type);
    }
    Tal_RETURN_NOTIMPLEMENTED;
}

// The accepted range is not symmetric, so this can fail: the maximum days plus one second negates
// to one day below the minimum and raises OverflowError.
TalObject *delta_neg(TalObject *self) { return dt_delta_from_us(-dt_delta_us(self), &DtDelta_Type); }

// Rebuilds the value instead of returning self, which turns a subclass instance into a plain
// timedelta.
TalObject *delta_pos(TalObject *self) { return dt_delta_from_us(dt_delta_us(self), &DtDelta_Type); }

TalObject *delta_abs(TalObject *self) {
    dt_i128 us = dt_delta_us(self);
    return dt_delta_from_us(us < 0 ? -us : us, &DtDelta_Type);
}

int delta_bool(TalObject *self) { return dt_delta_us(self) != 0; }

/* (numerator, denominator) of a float, exactly. */
TalObject *delta_float_ratio(TalObject *f) {
    TalObject *ratio = TalObject_CallMethod(f, "as_integer_ratio", nullptr);
    // Callers take items 0 and 1 without looking, so the shape is checked here once.
    if (ratio != nullptr && (!TalTuple_Check(ratio) || TalTuple_Size(ratio) != 2)) {
        Tal_DECREF(ratio);
        TalErr_SetString(TalExc_TypeError, "unexpected return type from as_integer_ratio(): expected tuple of 2");
        return nullptr;
    }
    return ratio;
}

/* Rounds num / den to the nearest int, ties to even. */
TalObject *delta_divide_nearest(TalObject *num, TalObject *den) {
    // The pair holds quotient and remainder. The quotient needs its own reference before the pair
    // is released.
    TalObject *pair = _TalLong_DivmodNear(num, den);
    if (pair == nullptr) {
        return nullptr;
    }
    TalObject *q = Tal_NewRef(TalTuple_GetItem(pair, 0));
    Tal_DECREF(pair);
    return q;
}

/* us * num / den with nearest rounding, as a timedelta. */
TalObject *delta_scale(TalObject *delta, TalObject *num, TalObject *den) {
    // Multiplying before dividing leaves a single rounding. For 5 microseconds times 0.5 the ratio
    // is 1/2, and 5 * 1 / 2 = 2.5 rounds to the even 2. Both num and den are borrowed.
    TalObject *us = delta_to_long(delta);
    if (us == nullptr) {
        return nullptr;
    }
    TalObject *prod = TalNumber_Multiply(us, num);
    Tal_DECREF(us);
    if (prod == nullptr) {
        return nullptr;
    }
    TalObject *q = delta_divide_nearest(prod, den);
    Tal_DECREF(prod);
    if (q == nullptr) {
        return nullptr;
    }
    TalObject *result = delta_from_long(q, &DtDelta_Type);
    Tal_DECREF(q);
    return result;
}

// Works with the float's exact integer ratio, so a long duration is never squeezed into a double.
TalObject *delta_mul_float(TalObject *delta, TalObject *f) {
    TalObject *ratio = delta_float_ratio(f);
    if (ratio == nullptr) {
        return nullptr;
    }
    TalObject *result = delta_scale(delta, TalTuple_GetItem(ratio, 0), TalTuple_GetItem(ratio, 1));
    Tal_DECREF(ratio);
    return result;
}

/* Applies a Talvo-int operation to the microseconds of a delta and another
   operand (an int or a delta's microseconds). */
template <typename Op> TalObject *delta_long_op(TalObject *a, TalObject *b, Op op) {
    // Both operands become owned references, whether converted or merely retained, so the release
    // below is the same in each case. Their order is kept, which matters for division.
    TalObject *la = DT_IS_DELTA(a) ? delta_to_long(a) : Tal_NewRef(a);
    TalObject *lb = la == nullptr ? nullptr : (DT_IS_DELTA(b) ? delta_to_long(b) : Tal_NewRef(b));
    TalObject *result = (la != nullptr && lb != nullptr) ? op(la, lb) : nullptr;
    Tal_XDECREF(la);
    Tal_XDECREF(lb);
    return result;
}

// Consumes value and passes null through, so it can wrap a delta_long_op call directly without a
// check in between.
TalObject *delta_long_to_delta(TalObject *value) {
    if (value == nullptr) {
        return nullptr;
    }
    TalObject *result = delta_from_long(value, &DtDelta_Type);
    Tal_DECREF(value);
    return result;
}

TalObject *delta_mul(TalObject *a, TalObject *b) {
    // The delta may stand on either side, as in 2 * delta. If both are deltas, other is a delta
    // too, matches neither number type and yields NotImplemented.
    TalObject *delta = DT_IS_DELTA(a) ? a : b;
    TalObject *other = delta == a ? b : a;
    if (TalLong_Check(other)) {
        return delta_long_to_delta(delta_long_op(delta, other, TalNumber_Multiply));
    }
    if (TalFloat_Check(other)) {
        return delta_mul_float(delta, other);
    }
    Tal_RETURN_NOTIMPLEMENTED;
}

TalObject *delta_truediv(TalObject *a, TalObject *b) {
    if (!DT_IS_DELTA(a)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    if (DT_IS_DELTA(b)) {
        // Dividing by a delta gives a plain number, so the result is not converted back.
        return delta_long_op(a, b, TalNumber_TrueDivide);
    }
    if (TalLong_Check(b)) {
        // Rounds to nearest with ties to even: 5 microseconds / 2 gives 2.
        return delta_long_to_delta(delta_long_op(a, b, delta_divide_nearest));
    }
    if (TalFloat_Check(b)) {
        TalObject *ratio = delta_float_ratio(b);
        if (ratio == nullptr) {
            return nullptr;
        }
        // The ratio is swapped because dividing by n/d means multiplying by d/n: 3 microseconds /
        // 1.5 is 3 * 2 / 3 = 2. The divisor handed to delta_scale is thus the float's numerator,
        // which can be negative or zero.
        TalObject *result = delta_scale(a, TalTuple_GetItem(ratio, 1), TalTuple_GetItem(ratio, 0));
        Tal_DECREF(ratio);
        return result;
    }
    Tal_RETURN_NOTIMPLEMENTED;
}

// Rounds down where true division rounds to nearest: -5 microseconds // 2 is -3, while / gives -2.
// A float divisor is not accepted here.
TalObject *delta_floordiv(TalObject *a, TalObject *b) {
    if (!DT_IS_DELTA(a)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    if (DT_IS_DELTA(b)) {
        return delta_long_op(a, b, TalNumber_FloorDivide);
    }
    if (TalLong_Check(b)) {
        return delta_long_to_delta(delta_long_op(a, b, TalNumber_FloorDivide));
    }
    Tal_RETURN_NOTIMPLEMENTED;
}

// Accepts only two deltas; the remainder is again a microsecond count and so becomes a delta.
TalObject *delta_remainder(TalObject *a, TalObject *b) {
    if (!DT_IS_DELTA(a) || !DT_IS_DELTA(b)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    return delta_long_to_delta(delta_long_op(a, b, TalNumber_Remainder));
}

TalObject *delta_divmod(TalObject *a, TalObject *b) {
    if (!DT_IS_DELTA(a) || !DT_IS_DELTA(b)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    TalObject *pair = delta_long_op(a, b, TalNumber_Divmod);
    if (pair == nullptr) {
        return nullptr;
    }
    // The quotient stays an int, and only the remainder is turned back into a delta.
    TalObject *rest = delta_from_long(TalTuple_GetItem(pair, 1), &DtDelta_Type);
    // "N" hands the new reference to rest over to the tuple, while "O" takes an extra one on the
    // quotient, so only the pair is left to release.
    TalObject *result = rest == nullptr ? nullptr : Tal_BuildValue("(ON)", TalTuple_GetItem(pair, 0), rest);
    Tal_DECREF(pair);
    return result;
}

// Equality with another type also ends in NotImplemented rather than an error. The difference is
// reduced to its sign before it reaches the int comparison.
TalObject *delta_richcompare(TalObject *a, TalObject *b, int op) {
    if (!DT_IS_DELTA(b)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    dt_i128 diff = dt_delta_us(a) - dt_delta_us(b);
    return dt_richcompare_ints(diff < 0 ? -1 : (diff > 0 ? 1 : 0), op);
}

Tal_hash_t delta_hash(TalObject *self) {
    TalDateTime_Delta *d = DT_DELTA(self);
    // Normalised fields make equal durations share one triple, and therefore one hash. If hashing
    // fails, the field stays -1, which is returned as the error, and the next call tries again.
    if (d->hashcode == -1) {
        TalObject *key = Tal_BuildValue("(iii)", d->days, d->seconds, d->microseconds);
        if (key == nullptr) {
            return -1;
        }
        d->hashcode = TalObject_Hash(key);
        Tal_DECREF(key);
    }
    return d->hashcode;
}

// Shows the stored fields and omits those that are zero, so a negative duration appears in
// normalised form: -1 microsecond prints days=-1, seconds=86399, microseconds=999999.
TalObject *delta_repr(TalObject *self) {
    TalDateTime_Delta *d = DT_DELTA(self);
    std::string text = std::string(Tal_TYPE(self)->tp_name) + "(";
    std::string parts;
    struct Field {
        const char *name;
        int value;
    } fields[] = {{"days", d->days}, {"seconds", d->seconds}, {"microseconds", d->microseconds}};
    for (const Field &field : fields) {
        if (field.value != 0) {
            if (!parts.empty()) {
                parts += ", ";
            }
            parts += std::string(field.name) + "=" + std::to_string(field.value);
        }
    }
    // With all three fields zero, a bare 0 stands in for the empty argument list.
    text += parts.empty() ? "0" : parts;
    text += ")";
    return TalUnicode_FromString(text.c_str());
}

// The clock part is never negative, since the sign sits in days: -1 microsecond prints as "-1 day,
// 23:59:59.999999". Hours are not padded, so 3661 seconds gives "1:01:01".
TalObject *delta_str(TalObject *self) {
    TalDateTime_Delta *d = DT_DELTA(self);
    int s = d->seconds;
    char clock[48];
    if (d->microseconds != 0) {
        snprintf(clock, sizeof clock, "%d:%02d:%02d.%06d", s / 3600, s / 60 % 60, s % 60, d->microseconds);
    } else {
        snprintf(clock, sizeof clock, "%d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
    }
    if (d->days == 0) {
        return TalUnicode_FromString(clock);
    }
    return TalUnicode_FromFormat("%d day%s, %s", d->days, (d->days == 1 || d->days == -1) ? "" : "s", clock);
}

// Divides the exact int count once, so the float result does not gather rounding errors from
// separate fields.
TalObject *delta_total_seconds(TalObject *self, TalObject *) {
    TalObject *us = delta_to_long(self);
    if (us == nullptr) {
        return nullptr;
    }
    TalObject *million = TalLong_FromLong(1000000);
    TalObject *result = million == nullptr ? nullptr : TalNumber_TrueDivide(us, million);
    Tal_XDECREF(million);
    Tal_DECREF(us);
    return result;
}

// The tuple matches the constructor's first three parameters in order, so calling the type with it
// rebuilds the same value.
TalObject *delta_reduce(TalObject *self, TalObject *) {
    TalDateTime_Delta *d = DT_DELTA(self);
    return Tal_BuildValue("(O(iii))", Tal_TYPE(self), d->days, d->seconds, d->microseconds);
}

// The fields are read-only because the cached hash would go stale if they changed.
TalMemberDef delta_members[] = {
    {"days", Tal_T_INT, offsetof(TalDateTime_Delta, days), Tal_READONLY, "Number of days."},
    {"seconds", Tal_T_INT, offsetof(TalDateTime_Delta, seconds), Tal_READONLY,
     "Number of seconds (>= 0 and less than 1 day)."},
    {"microseconds", Tal_T_INT, offsetof(TalDateTime_Delta, microseconds), Tal_READONLY,
     "Number of microseconds (>= 0 and less than 1 second)."},
    {nullptr, 0, 0, 0, nullptr},
};

TalMethodDef delta_methods[] = {
    {"total_seconds", delta_total_seconds, METH_NOARGS, "Total seconds in the duration."},
    {"__reduce__", delta_reduce, METH_NOARGS, "__reduce__() -> (cls, state)"},
    {nullptr, nullptr, 0, nullptr},
};

// The binary slots can be called with the delta as right operand only, so those functions test
// their operands' types themselves.
TalNumberMethods delta_as_number = {
    .nb_add = delta_add,
    .nb_subtract = delta_sub,
    .nb_multiply = delta_mul,
    .nb_remainder = delta_remainder,
    .nb_divmod = delta_divmod,
    .nb_negative = delta_neg,
    .nb_positive = delta_pos,
    .nb_absolute = delta_abs,
    .nb_bool = delta_bool,
    .nb_floor_divide = delta_floordiv,
    .nb_true_divide = delta_truediv,
};

}  // namespace

// Subclassing is allowed, which is why construction passes the type along. Instances get their
// values in tp_new, and no tp_init is set here.
TalTypeObject DtDelta_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "datetime.timedelta",
    .tp_basicsize = sizeof(TalDateTime_Delta),
    .tp_repr = delta_repr,
    .tp_as_number = &delta_as_number,
    .tp_hash = delta_hash,
    .tp_str = delta_str,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE,
    .tp_doc = "Difference between two datetime values.\n\n"
              "timedelta(days=0, seconds=0, microseconds=0, milliseconds=0, minutes=0, hours=0, weeks=0)\n\n"
              "All arguments are optional and default to 0.\n"
              "Arguments may be integers or floats, and may be positive or negative.",
    .tp_richcompare = delta_richcompare,
    .tp_methods = delta_methods,
    .tp_members = delta_members,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = delta_tp_new,
    .tp_free = TalObject_Free,
};
