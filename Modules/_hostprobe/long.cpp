/* _hostprobe unit long: integer internals below the number protocol
   (compact values, the native layout, export and the digit writer, native
   byte conversion and the sign tests). */
#include "probeargs.h"

#include <cstdint>

namespace {

TalObject *call_long_compact_api(TalObject *, TalObject *arg) {
    HOSTPROBE_ASSERT(TalLong_Check(arg));
    int is_compact = TalUnstable_Long_IsCompact((TalLongObject *)arg);
    // Stays -1 for an integer that is not compact. A compact integer may also be -1, so the caller
    // must look at the flag first: (1, -1) is a real value, (0, -1) means there is none.
    Tal_ssize_t value = -1;
    if (is_compact) {
        // Reading the compact value is valid only after the compact test has succeeded.
        value = TalUnstable_Long_CompactValue((TalLongObject *)arg);
    }
    return Tal_BuildValue("in", is_compact, value);
}

TalObject *get_tallong_layout(TalObject *, TalObject *) {
    const TalLongLayout *layout = TalLong_GetNativeLayout();
    return Tal_BuildValue("{sisisisi}", "bits_per_digit", layout->bits_per_digit, "digit_size", layout->digit_size,
                          "digits_order", layout->digits_order, "digit_endianness", layout->digit_endianness);
}

// Returns one of two shapes: a plain integer when the export carries a direct value, or a
// (negative, digits) tuple when it carries a digit array. Once the export succeeds, each way out
// that returns must free it.
TalObject *tallong_export(TalObject *, TalObject *obj) {
    TalLongExport export_long;
    if (TalLong_Export(obj, &export_long) < 0) {
        return nullptr;
    }
    // A null digit pointer marks the direct form, in which the sign is part of the value and the
    // separate sign and digit count must be zero.
    if (export_long.digits == nullptr) {
        HOSTPROBE_ASSERT(export_long.negative == 0);
        HOSTPROBE_ASSERT(export_long.ndigits == 0);
        TalObject *result = TalLong_FromInt64(export_long.value);
        TalLong_FreeExport(&export_long);
        return result;
    }
    // The cast below is right only for four-byte digits, so the layout is checked first.
    HOSTPROBE_ASSERT(TalLong_GetNativeLayout()->digit_size == 4);
    auto *digits = (const uint32_t *)export_long.digits;
    TalObject *list = TalList_New(0);
    if (list == nullptr) {
        TalLong_FreeExport(&export_long);
        return nullptr;
    }
    for (Tal_ssize_t i = 0; i < export_long.ndigits; i++) {
        TalObject *item = TalLong_FromUnsignedLong(digits[i]);
        if (item == nullptr || TalList_Append(list, item) < 0) {
            // The item is null if its creation failed but owned if the append failed, so the
            // release has to accept null.
            Tal_XDECREF(item);
            Tal_DECREF(list);
            TalLong_FreeExport(&export_long);
            return nullptr;
        }
        // Appending takes its own reference, so the one from creation is dropped.
        Tal_DECREF(item);
    }
    HOSTPROBE_ASSERT(export_long.value == 0);
    // The N format hands the list reference to the tuple, so the list is not released afterwards.
    // The digits were copied into it, which lets the export be freed next.
    TalObject *result = Tal_BuildValue("(iN)", export_long.negative, list);
    TalLong_FreeExport(&export_long);
    HOSTPROBE_ASSERT(export_long._reserved == 0);
    return result;
}

// Builds an integer from a sign and a list of digits, in two passes. The digits are first
// converted into a temporary buffer and only then copied to a writer, so a bad element fails
// before any writer exists that would have to be discarded.
TalObject *tallongwriter_create(TalObject *, TalObject *args) {
    int negative;
    TalObject *list;
    if (!TalArg_ParseTuple(args, "iO!", &negative, &TalList_Type, &list)) {
        return nullptr;
    }
    Tal_ssize_t ndigits = TalList_GET_SIZE(list);
    // At least one element is requested, so an empty list does not ask for zero bytes. The digit
    // count is fixed here; items added to the list during conversion are ignored.
    auto *digits = (uint32_t *)TalMem_Malloc((size_t)(ndigits > 0 ? ndigits : 1) * sizeof(uint32_t));
    if (digits == nullptr) {
        return TalErr_NoMemory();
    }
    for (Tal_ssize_t i = 0; i < ndigits; i++) {
        /* The list may shrink under a conversion hook: re-read its size. */
        if (i >= TalList_GET_SIZE(list)) {
            TalMem_Free(digits);
            TalErr_SetString(TalExc_RuntimeError, "list changed size during conversion");
            return nullptr;
        }
        // The conversion can run code that removes the item from the list, so a reference of our
        // own keeps it alive until the conversion is done.
        TalObject *item = Tal_NewRef(TalList_GET_ITEM(list, i));
        long digit = TalLong_AsLong(item);
        Tal_DECREF(item);
        // A result of -1 is an error only if an exception is set. This test precedes the range
        // check so that the original exception is not replaced; a genuine -1 falls through and is
        // rejected as out of range.
        if (digit == -1 && TalErr_Occurred()) {
            TalMem_Free(digits);
            return nullptr;
        }
        // A digit holds 30 bits: 1073741823 is accepted and 1073741824 is refused, although it
        // would fit in the 32-bit element.
        if (digit < 0 || digit > 1073741823) {
            TalMem_Free(digits);
            TalErr_SetString(TalExc_ValueError, "digit doesn't fit into digit");
            return nullptr;
        }
        digits[i] = (uint32_t)digit;
    }
    void *writer_digits;
    TalLongWriter *writer = TalLongWriter_Create(negative, ndigits, &writer_digits);
    if (writer == nullptr) {
        TalMem_Free(digits);
        return nullptr;
    }
    HOSTPROBE_ASSERT(TalLong_GetNativeLayout()->digit_size == 4);
    for (Tal_ssize_t i = 0; i < ndigits; i++) {
        ((uint32_t *)writer_digits)[i] = digits[i];
    }
    TalMem_Free(digits);
    // Finishing consumes the writer, so it must not be used or discarded afterwards.
    return TalLongWriter_Finish(writer);
}

TalObject *tallong_fromnativebytes(TalObject *, TalObject *args) {
    Tal_buffer view;
    Tal_ssize_t n, flags, is_signed;
    if (!TalArg_ParseTuple(args, "y*nnn", &view, &n, &flags, &is_signed)) {
        return nullptr;
    }
    TalObject *result = nullptr;
    // The length is checked before the conversion, which reads n bytes and knows nothing of the
    // buffer's real size.
    if (view.len < n) {
        TalErr_SetString(TalExc_ValueError, "buffer must be at least 'n' bytes");
    } else if (is_signed) {
        result = TalLong_FromNativeBytes(view.buf, (size_t)n, (int)flags);
    } else {
        result = TalLong_FromUnsignedNativeBytes(view.buf, (size_t)n, (int)flags);
    }
    // Parsing acquired the buffer, so the error path and both conversions meet here to release it.
    TalBuffer_Release(&view);
    return result;
}

TalObject *tallong_asnativebytes(TalObject *, TalObject *args) {
    TalObject *value;
    Tal_buffer view;
    Tal_ssize_t n, flags;
    if (!TalArg_ParseTuple(args, "Ow*nn", &value, &view, &n, &flags)) {
        return nullptr;
    }
    TalObject *result = nullptr;
    if (view.readonly) {
        TalErr_SetString(TalExc_TypeError, "buffer must be writable");
    } else if (view.len < n) {
        TalErr_SetString(TalExc_ValueError, "buffer must be at least 'n' bytes");
    } else {
        Tal_ssize_t rc = TalLong_AsNativeBytes(value, view.buf, n, (int)flags);
        // The count is the size the value needs, not the bytes written, and may exceed n: 1000
        // with n of 1 reports 2 and still counts as success. A negative count leaves the result
        // null, which passes the exception on.
        if (rc >= 0) {
            result = TalLong_FromSsize_t(rc);
        }
    }
    TalBuffer_Release(&view);
    return result;
}

TalObject *tallong_fromunicodeobject(TalObject *, TalObject *args) {
    TalObject *text;
    int base;
    if (!TalArg_ParseTuple(args, "Oi", &text, &base)) {
        return nullptr;
    }
    return TalLong_FromUnicodeObject(hostprobe_nullable(text), base);
}

TalObject *tallong_getsign(TalObject *, TalObject *arg) {
    // The starting value makes it visible if the call reports success without storing a sign.
    int sign = UNINITIALIZED_NUMBER;
    // The status and the sign travel separately, because -1 is a failure as a status but a normal
    // answer as the sign of a negative integer.
    if (TalLong_GetSign(hostprobe_nullable(arg), &sign) == -1) {
        return nullptr;
    }
    return TalLong_FromLong(sign);
}

/* Process ids are 32-bit ints here. */
TalObject *tallong_aspid(TalObject *, TalObject *arg) {
    return hostprobe_int_result(TalLong_AsInt(hostprobe_nullable(arg)));
}

// Turns the status of the three sign tests below into a result, and checks that status and
// exception state agree: -1 must come with an exception set, any other value without one.
TalObject *predicate(int rc) {
    if (rc == -1) {
        HOSTPROBE_ASSERT(TalErr_Occurred());
        return nullptr;
    }
    HOSTPROBE_ASSERT(!TalErr_Occurred());
    return TalLong_FromLong(rc);
}

TalObject *tallong_iszero(TalObject *, TalObject *arg) {
    return predicate(TalLong_IsZero(hostprobe_nullable(arg)));
}

TalObject *tallong_isnegative(TalObject *, TalObject *arg) {
    return predicate(TalLong_IsNegative(hostprobe_nullable(arg)));
}

TalObject *tallong_ispositive(TalObject *, TalObject *arg) {
    return predicate(TalLong_IsPositive(hostprobe_nullable(arg)));
}

// In the one docstring given, the text before the -- line is the signature that introspection
// reads. The null entry ends the table.
TalMethodDef long_methods[] = {
    {"call_long_compact_api", call_long_compact_api, METH_O, "call_long_compact_api($module, arg, /)\n--\n\n"},
    {"get_tallong_layout", get_tallong_layout, METH_NOARGS, nullptr},
    {"tallong_export", tallong_export, METH_O, nullptr},
    {"tallongwriter_create", tallongwriter_create, METH_VARARGS, nullptr},
    {"tallong_fromnativebytes", tallong_fromnativebytes, METH_VARARGS, nullptr},
    {"tallong_asnativebytes", tallong_asnativebytes, METH_VARARGS, nullptr},
    {"tallong_fromunicodeobject", tallong_fromunicodeobject, METH_VARARGS, nullptr},
    {"tallong_getsign", tallong_getsign, METH_O, nullptr},
    {"tallong_aspid", tallong_aspid, METH_O, nullptr},
    {"tallong_iszero", tallong_iszero, METH_O, nullptr},
    {"tallong_isnegative", tallong_isnegative, METH_O, nullptr},
    {"tallong_ispositive", tallong_ispositive, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int hostprobe_init_long(TalObject *m) { return TalModule_AddFunctions(m, long_methods); }
