/* _hostprobe unit float: IEEE half, single and double packing and the
   text-to-double conversion. */
#include "probeargs.h"

#include <cstring>

namespace {

// Converts between doubles and their 2, 4 or 8 byte forms, and checks the runtime's text parser
// against fixed tables. Packing and unpacking pick the runtime call by width and refuse other
// widths with ValueError; the le flag goes through unchanged. A result of -1.0 is a legal value,
// so it counts as a failure only when an exception is pending as well. The text check stops at its
// first mismatch and reports it as an AssertionError.
TalObject *float_pack(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("float_pack", nargs, 3, 3)) {
        return nullptr;
    }
    int size = TalLong_AsInt(args[0]);
    if (size == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    double d;
    // An exact float is read directly and needs no error check, even when it holds -1.0. Other
    // objects take the general conversion, which can raise.
    if (TalFloat_CheckExact(args[1])) {
        d = TalFloat_AS_DOUBLE(args[1]);
    } else {
        d = TalFloat_AsDouble(args[1]);
        if (d == -1.0 && TalErr_Occurred()) {
            return nullptr;
        }
    }
    int le = TalLong_AsInt(args[2]);
    if (le == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    // Sized for the widest form; the result takes just the first size bytes, so a width of 2
    // returns two.
    char data[8];
    int rc;
    switch (size) {
    case 2:
        rc = TalFloat_Pack2(d, data, le);
        break;
    case 4:
        rc = TalFloat_Pack4(d, data, le);
        break;
    case 8:
        rc = TalFloat_Pack8(d, data, le);
        break;
    default:
        TalErr_SetString(TalExc_ValueError, "size must 2, 4 or 8");
        return nullptr;
    }
    // Packing fails when the value does not fit: 1e10 is beyond the largest finite half, 65504.
    if (rc < 0) {
        return nullptr;
    }
    return TalBytes_FromStringAndSize(data, size);
}

TalObject *float_unpack(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    // An error left pending by earlier code would make a genuine -1.0 look like a failed unpack
    // below.
    HOSTPROBE_ASSERT(!TalErr_Occurred());
    const char *data;
    Tal_ssize_t size;
    int le;
    if (!_TalArg_ParseStack(args, nargs, "y#i:float_unpack", &data, &size, &le)) {
        return nullptr;
    }
    double d;
    switch (size) {
    case 2:
        d = TalFloat_Unpack2(data, le);
        break;
    case 4:
        d = TalFloat_Unpack4(data, le);
        break;
    case 8:
        d = TalFloat_Unpack8(data, le);
        break;
    default:
        TalErr_SetString(TalExc_ValueError, "data length must 2, 4 or 8 bytes");
        return nullptr;
    }
    if (d == -1.0 && TalErr_Occurred()) {
        return nullptr;
    }
    return TalFloat_FromDouble(d);
}

struct Conversion {
    const char *text;
    double expected;
};

// The comparison is exact, with no tolerance. A digit may be missing on either side of the point:
// .1e01 is 0.1 times 10, so 1.0.
constexpr Conversion exact_conversions[] = {
    {"0.1", 0.1}, {"1.234", 1.234}, {"-1.35", -1.35}, {".1e01", 1.0}, {"2.e-2", 0.02},
};

// A valid number inside the text is not enough: 123abc must fail rather than give 123, and so must
// outer whitespace.
constexpr const char *rejected_texts[] = {" 0.1", "\t\n-3", ".123 ", "3\n", "123abc"};

TalObject *string_to_double_failed(const char *message) {
    TalErr_Format(TalExc_AssertionError, "test_string_to_double: %s", message);
    return nullptr;
}

TalObject *test_string_to_double(TalObject *, TalObject *) {
    char message[80];
    for (const Conversion &c : exact_conversions) {
        double result = TalOS_string_to_double(c.text, nullptr, nullptr);
        if (result == -1.0 && TalErr_Occurred()) {
            return nullptr;
        }
        if (result != c.expected) {
            TalOS_snprintf(message, sizeof message, "conversion of %s to float failed", c.text);
            return string_to_double_failed(message);
        }
    }
    for (const char *text : rejected_texts) {
        double result = TalOS_string_to_double(text, nullptr, nullptr);
        if (result == -1.0 && TalErr_Occurred()) {
            // Only ValueError is the expected rejection; another exception stays pending and ends
            // the check. The expected one is cleared so that the next text starts with no error
            // set.
            if (!TalErr_ExceptionMatches(TalExc_ValueError)) {
                return nullptr;
            }
            TalErr_Clear();
            continue;
        }
        TalOS_snprintf(message, sizeof message, "conversion of %s didn't raise ValueError", text);
        return string_to_double_failed(message);
    }
    Tal_RETURN_NONE;
}

TalMethodDef float_methods[] = {
    {"float_pack", _TalCFunction_CAST(float_pack), METH_FASTCALL,
     "float_pack($module, size, d, le, /)\n--\n\nTest TalFloat_Pack2(), TalFloat_Pack4() and TalFloat_Pack8()"},
    {"float_unpack", _TalCFunction_CAST(float_unpack), METH_FASTCALL,
     "float_unpack($module, data, le, /)\n--\n\nTest TalFloat_Unpack2(), TalFloat_Unpack4() and TalFloat_Unpack8()"},
    {"test_string_to_double", test_string_to_double, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int hostprobe_init_float(TalObject *m) { return TalModule_AddFunctions(m, float_methods); }
