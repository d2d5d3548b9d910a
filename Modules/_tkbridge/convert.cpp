/* _tkbridge: values across the bridge. Talvo values become new Tcl values
   (bytes, bool, int up to Tcl bignums, float, nested tuples and lists,
   text with NUL as C0 80), call arguments a Tcl value array, variable
   names NUL-terminated texts; Tcl values come back by their Tcl type, and
   a value of a type the bridge does not know is wrapped in
   "_tkbridge.Tcl_Obj". Also the module function _flatten. */
#include "tkbridge.h"

#include <tclTomMath.h>

#include <climits>
#include <cstring>

namespace tkbridge {

namespace {

constexpr Tal_ssize_t kMaxListLength = 536870912; /* INT_MAX / sizeof(Tcl_Obj *) rounded */

// Each entry must already hold a reference that belongs to the caller; one is dropped per entry.
// The array itself is left alone, since it may be a caller's stack storage.
void release_values(Tcl_Obj **values, Tal_ssize_t n) {
    for (Tal_ssize_t i = 0; i < n; i++) {
        Tcl_DecrRefCount(values[i]);
    }
}

// Called for ints that a C long cannot hold. Tries a signed 64-bit value first, which matters
// where long has 32 bits, and goes through hexadecimal text to a Tcl bignum for the rest. Returns
// null with an exception set on failure.
Tcl_Obj *big_int_to_tcl(TalObject *value) {
    unsigned char bytes[8];
    // The flags ask for big-endian, signed bytes, so the loop below can shift them in from the
    // most significant end. A value beyond 64 bits fails here with an overflow exception, which is
    // cleared before the bignum route is taken.
    if (_TalLong_AsByteArray(reinterpret_cast<TalLongObject *>(value), bytes, 8, 0, 1, 1) == 0) {
        Tcl_WideInt w = 0;
        for (unsigned char b : bytes) {
            // The shift is done unsigned because shifting a negative signed value is not portable.
            // Eight bytes FF FF FF FF FF FF FF FE end up as -2 after the final cast.
            w = (Tcl_WideInt)(((Tcl_WideUInt)w << 8) | b);
        }
        return Tcl_NewWideIntObj(w);
    }
    TalErr_Clear();
    TalObject *hex = _TalLong_Format(value, 16);
    if (hex == nullptr) {
        return nullptr;
    }
    Tal_ssize_t n;
    const char *text = TalUnicode_AsUTF8AndSize(hex, &n);
    if (text == nullptr) {
        Tal_DECREF(hex);
        return nullptr;
    }
    bool negative = text[0] == '-';
    mp_int big;
    if (TclBN_mp_init(&big) != MP_OKAY) {
        Tal_DECREF(hex);
        TalErr_NoMemory();
        return nullptr;
    }
    // The radix reader wants bare digits, so the "0x" prefix is skipped, and the minus sign with
    // it. For -2**64 the text is "-0x10000000000000000": reading starts at offset 3, gives the
    // magnitude 2**64, and the sign is put on afterwards.
    mp_err rc = TclBN_mp_read_radix(&big, text + (negative ? 3 : 2), 16);
    Tal_DECREF(hex);
    if (rc != MP_OKAY) {
        TclBN_mp_clear(&big);
        TalErr_NoMemory();
        return nullptr;
    }
    if (negative) {
        big.sign = MP_NEG;
    }
    Tcl_Obj *result = Tcl_NewBignumObj(&big); /* takes the digits */
    // The digits now belong to the Tcl value, so this clear has nothing left to free on success.
    TclBN_mp_clear(&big);
    if (result == nullptr) {
        TalErr_NoMemory();
    }
    return result;
}

/* A tuple, or a snapshot of a list's items: converting an item may run
   Talvo code (__str__) that changes the list. */
Tcl_Obj *sequence_to_tcl(TalObject *value) {
    bool is_tuple = TalTuple_Check(value);
    Tal_ssize_t n = Tal_SIZE(value);
    if (n == 0) {
        return Tcl_NewListObj(0, nullptr);
    }
    if (n >= kMaxListLength) {
        TalErr_SetString(TalExc_OverflowError, is_tuple ? "tuple is too long" : "list is too long");
        return nullptr;
    }
    // Either way items is one owned reference, so every exit below drops it the same way. It also
    // keeps alive the wrappers whose Tcl values are borrowed in the array.
    TalObject *items = is_tuple ? Tal_NewRef(value) : TalList_AsTuple(value);
    if (items == nullptr) {
        return nullptr;
    }
    // The array size and the loop bound come from the snapshot, which is what gets indexed, not
    // from the length read earlier.
    n = TalTuple_GET_SIZE(items);
    auto **values = static_cast<Tcl_Obj **>(TalMem_Malloc((size_t)(n > 0 ? n : 1) * sizeof(Tcl_Obj *)));
    if (values == nullptr) {
        Tal_DECREF(items);
        TalErr_NoMemory();
        return nullptr;
    }
    for (Tal_ssize_t i = 0; i < n; i++) {
        values[i] = to_tcl_object(TalTuple_GET_ITEM(items, i));
        if (values[i] == nullptr) {
            for (Tal_ssize_t j = 0; j < i; j++) {
                // Fresh Tcl values start with no reference, while the value of a wrapper is
                // already held by that wrapper. Taking one reference on each before dropping it
                // frees the fresh ones and leaves the wrapped ones as they were; a bare decrement
                // would steal the wrapper's reference.
                Tcl_IncrRefCount(values[j]);
            }
            release_values(values, i);
            TalMem_Free(values);
            Tal_DECREF(items);
            return nullptr;
        }
    }
    // The new list takes its own reference to each element, after which the array and the snapshot
    // can go.
    Tcl_Obj *result = Tcl_NewListObj((int)n, values);
    TalMem_Free(values);
    Tal_DECREF(items);
    return result;
}

/* Appends code point c as Tcl holds it: NUL as C0 80, an escaped byte
   (U+DC80..U+DCFF) as that byte, and, where Tcl keeps characters in at
   most three bytes, a character beyond U+FFFF as two three-byte
   surrogates. Tcl 8.6 edits its text in place assuming that form, so the
   four-byte form would let commands such as string toupper write past
   the end of their buffer. */
char *put_tcl_char(char *out, Tal_UCS4 c) {
    // Writes v as a three-byte UTF-8 sequence, surrogates included. For example 0x20AC becomes E2
    // 82 AC.
    auto put3 = [&](Tal_UCS4 v) {
        *out++ = (char)(0xE0 | (v >> 12));
        *out++ = (char)(0x80 | ((v >> 6) & 0x3F));
        *out++ = (char)(0x80 | (v & 0x3F));
    };
    if (c == 0) {
        *out++ = (char)0xC0;
        *out++ = (char)0x80;
    } else if (c < 0x80) {
        *out++ = (char)c;
    } else if (c < 0x800) {
        *out++ = (char)(0xC0 | (c >> 6));
        *out++ = (char)(0x80 | (c & 0x3F));
    } else if (c >= 0xDC80 && c <= 0xDCFF) {
        *out++ = (char)(c - 0xDC00);
    } else if (c < 0x10000) {
        // Escaped bytes were taken by the branch above, which has to come first because their code
        // points also lie below 0x10000. Other lone surrogates do not get this far from
        // str_to_tcl, as its encoder has refused them.
        put3(c);
    } else if (TCL_UTF_MAX <= 3) {
        // U+1F600 gives 0xF600 after subtracting 0x10000: the high ten bits make 0xD83D and the
        // low ten 0xDE00, so the output is ED A0 BD ED B8 80. decode_tcl_string joins such a pair
        // again on the way back.
        put3(0xD800 | ((c - 0x10000) >> 10));
        put3(0xDC00 | ((c - 0x10000) & 0x3FF));
    } else {
        *out++ = (char)(0xF0 | (c >> 18));
        *out++ = (char)(0x80 | ((c >> 12) & 0x3F));
        *out++ = (char)(0x80 | ((c >> 6) & 0x3F));
        *out++ = (char)(0x80 | (c & 0x3F));
    }
    return out;
}

// Takes the cheapest route the text allows: plain ASCII is passed straight from the string's own
// storage, other text as its UTF-8 encoding, and only text whose Tcl form differs from UTF-8 is
// written out character by character.
Tcl_Obj *str_to_tcl(TalObject *value) {
    Tal_ssize_t length = TalUnicode_GET_LENGTH(value);
    if (length == 0) {
        return Tcl_NewStringObj("", 0);
    }
    if (length >= (Tal_ssize_t)INT_MAX + 1) {
        TalErr_SetString(TalExc_OverflowError, "string is too long");
        return nullptr;
    }
    if (TalUnicode_IS_ASCII(value)) {
        const char *data = static_cast<const char *>(TalUnicode_DATA(value));
        // ASCII bytes are already Tcl's form, except for NUL, which has to become C0 80 and so
        // takes the long way below.
        if (memchr(data, 0, (size_t)length) == nullptr) {
            return Tcl_NewStringObj(data, (int)length);
        }
    }
    /* The encoder refuses what surrogateescape cannot carry (a lone high
       surrogate), before any Tcl value exists. */
    TalObject *encoded = _TalUnicode_AsUTF8String(value, "surrogateescape");
    if (encoded == nullptr) {
        return nullptr;
    }
    Tal_ssize_t n = TalBytes_GET_SIZE(encoded);
    int kind = TalUnicode_KIND(value);
    const void *data = TalUnicode_DATA(value);
    // UTF-8 and Tcl's form differ in two cases: a NUL, and a character beyond U+FFFF when Tcl uses
    // surrogates. The four-byte storage kind tells of the second without a scan of the text.
    bool rewrite = memchr(TalBytes_AS_STRING(encoded), 0, (size_t)n) != nullptr ||
                   (kind == TalUnicode_4BYTE_KIND && TCL_UTF_MAX <= 3);
    if (rewrite) {
        /* Six bytes at most per character. */
        TalObject *tcl_form = TalBytes_FromStringAndSize(nullptr, length * 6);
        if (tcl_form == nullptr) {
            Tal_DECREF(encoded);
            return nullptr;
        }
        char *start = TalBytes_AS_STRING(tcl_form);
        char *out = start;
        // Reads the original characters, not the encoded bytes, so that put_tcl_char sees whole
        // code points. The buffer keeps its full size; n records how much of it was filled.
        for (Tal_ssize_t i = 0; i < length; i++) {
            out = put_tcl_char(out, TalUnicode_READ(kind, data, i));
        }
        n = out - start;
        Tal_SETREF(encoded, tcl_form);
    }
    Tcl_Obj *result = nullptr;
    // The first length test counted characters, this one counts bytes, which is what Tcl's int
    // length means. A text of 1,500,000,000 two-byte characters passes the first and is refused
    // here at 3,000,000,000 bytes.
    if (n >= (Tal_ssize_t)INT_MAX + 1) {
        TalErr_SetString(TalExc_OverflowError, "string is too long");
    } else {
        result = Tcl_NewStringObj(TalBytes_AS_STRING(encoded), (int)n);
    }
    Tal_DECREF(encoded);
    return result;
}

}  // namespace

// Picks the Tcl type by a chain of type tests, with sequences recursing through sequence_to_tcl.
// Returns null with an exception set on failure. The result carries no reference for the caller:
// it is either fresh, with a count of zero, or the borrowed value of a wrapper, so take a
// reference before dropping one.
Tcl_Obj *to_tcl_object(TalObject *value) {
    if (TalBytes_Check(value)) {
        if (TalBytes_GET_SIZE(value) >= kTclMaxLength) {
            TalErr_SetString(TalExc_OverflowError, "bytes object is too long");
            return nullptr;
        }
        return Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char *>(TalBytes_AS_STRING(value)),
                                   (int)TalBytes_GET_SIZE(value));
    }
    // Bools need their own test: they fail the exact int test below and would otherwise be sent as
    // their str() text.
    if (TalBool_Check(value)) {
        return Tcl_NewIntObj(TalObject_IsTrue(value));
    }
    // The test is exact, so an instance of an int subclass goes to the str() route at the end and
    // reaches Tcl as the text its class chooses.
    if (TalLong_CheckExact(value)) {
        int overflow;
        long v = TalLong_AsLongAndOverflow(value, &overflow);
        if (!overflow) {
            return Tcl_NewLongObj(v);
        }
        return big_int_to_tcl(value);
    }
    if (TalFloat_Check(value)) {
        return Tcl_NewDoubleObj(TalFloat_AS_DOUBLE(value));
    }
    if (TalTuple_Check(value) || TalList_Check(value)) {
        return sequence_to_tcl(value);
    }
    if (TalUnicode_Check(value)) {
        return str_to_tcl(value);
    }
    if (Tal_IS_TYPE(value, TclObj_Type)) {
        // Hands back the very value that was wrapped, so its Tcl type and internal representation
        // survive the round trip.
        return reinterpret_cast<TclObjObject *>(value)->value;
    }
    // Anything else is sent as its str() text. That result is a str, so the call below ends in the
    // text branch and recurses no further.
    TalObject *text = TalObject_Str(value);
    if (text == nullptr) {
        return nullptr;
    }
    Tcl_Obj *result = to_tcl_object(text);
    Tal_DECREF(text);
    return result;
}

// Turns call arguments into the words of one Tcl command. The caller supplies store with room for
// kArgvStore entries; longer calls get a heap array instead. On success each of the count entries
// holds one reference, to be given back through release_call_args with the same store. Null means
// an exception is set and nothing is left to release.
Tcl_Obj **build_call_args(TalObject *args, Tcl_Obj **store, int *count) {
    *count = 0;
    if (args == nullptr) {
        return store;
    }
    if (!TalTuple_Check(args) && !TalList_Check(args)) {
        // A single value that is not a tuple or list becomes the one word of the command, even
        // when it is a string with spaces in it.
        store[0] = to_tcl_object(args);
        if (store[0] == nullptr) {
            return nullptr;
        }
        Tcl_IncrRefCount(store[0]);
        *count = 1;
        return store;
    }
    bool is_tuple = TalTuple_Check(args);
    Tal_ssize_t n = Tal_SIZE(args);
    if (n >= kMaxListLength) {
        TalErr_SetString(TalExc_OverflowError, is_tuple ? "tuple is too long" : "list is too long");
        return nullptr;
    }
    // A list is copied for the same reason as in sequence_to_tcl: converting one argument may run
    // code that changes it.
    TalObject *items = is_tuple ? Tal_NewRef(args) : TalList_AsTuple(args);
    if (items == nullptr) {
        return nullptr;
    }
    n = TalTuple_GET_SIZE(items);
    Tcl_Obj **values = store;
    if (n > kArgvStore) {
        values = static_cast<Tcl_Obj **>(TalMem_Malloc((size_t)n * sizeof(Tcl_Obj *)));
        if (values == nullptr) {
            Tal_DECREF(items);
            TalErr_NoMemory();
            return nullptr;
        }
    }
    Tal_ssize_t i = 0;
    for (; i < n; i++) {
        TalObject *item = TalTuple_GET_ITEM(items, i);
        // The first None ends the command, and later items are ignored: ("pack", None, ".b") gives
        // the single word "pack".
        if (item == Tal_None) {
            break;
        }
        values[i] = to_tcl_object(item);
        if (values[i] == nullptr) {
            // Unlike in sequence_to_tcl, the earlier entries already hold their reference here, so
            // they can be dropped directly.
            release_values(values, i);
            if (values != store) {
                TalMem_Free(values);
            }
            Tal_DECREF(items);
            return nullptr;
        }
        // Tcl_EvalObjv needs its words referenced for as long as the command runs, and a wrapper's
        // value must outlive the wrapper, since items is dropped below.
        Tcl_IncrRefCount(values[i]);
    }
    Tal_DECREF(items);
    *count = (int)i;
    return values;
}

void release_call_args(Tcl_Obj **values, Tcl_Obj **store, int count) {
    release_values(values, count);
    // Comparing with store tells a heap array from the caller's own storage, so pass the same
    // store that was given to build_call_args.
    if (values != store) {
        TalMem_Free(values);
    }
}

// An argument converter: returns 1 with the text stored in out, or 0 with an exception set. The
// text is borrowed from the argument, not copied, so it is good only while that object lives.
int tcl_name_arg(TalObject *in, void *out) {
    auto **text = static_cast<const char **>(out);
    if (TalBytes_Check(in)) {
        if (TalBytes_GET_SIZE(in) >= (Tal_ssize_t)INT_MAX + 1) {
            TalErr_SetString(TalExc_OverflowError, "bytes object is too long");
            return 0;
        }
        const char *s = TalBytes_AS_STRING(in);
        // Tcl would stop at the first NUL and use a shorter name, so such a name is refused. For
        // b"a\0b" strlen gives 1 against a size of 3.
        if ((Tal_ssize_t)strlen(s) != TalBytes_GET_SIZE(in)) {
            TalErr_SetString(TalExc_ValueError, "embedded null byte");
            return 0;
        }
        *text = s;
        return 1;
    }
    if (TalUnicode_Check(in)) {
        Tal_ssize_t n;
        const char *s = TalUnicode_AsUTF8AndSize(in, &n);
        if (s == nullptr) {
            return 0;
        }
        if (n >= (Tal_ssize_t)INT_MAX + 1) {
            TalErr_SetString(TalExc_OverflowError, "string is too long");
            return 0;
        }
        if ((Tal_ssize_t)strlen(s) != n) {
            TalErr_SetString(TalExc_ValueError, "embedded null character");
            return 0;
        }
        *text = s;
        return 1;
    }
    if (Tal_IS_TYPE(in, TclObj_Type)) {
        *text = Tcl_GetString(reinterpret_cast<TclObjObject *>(in)->value);
        return 1;
    }
    TalErr_Format(TalExc_TypeError, "must be str, bytes or Tcl_Obj, not %.50s", Tal_TYPE(in)->tp_name);
    return 0;
}

// Copies the integer out of the Tcl value, writes its magnitude as bytes and builds an int from
// them. The copy in big has to be cleared on every path after it is made.
TalObject *from_tcl_bignum(TkappObject *app, Tcl_Obj *value) {
    mp_int big;
    if (Tcl_GetBignumFromObj(app->interp, value, &big) != TCL_OK) {
        return raise_tcl_error(app);
    }
    unsigned long n = (unsigned long)TclBN_mp_unsigned_bin_size(&big);
    // Zero has a magnitude of no bytes, so one byte is asked for to keep a null pointer meaning
    // only that memory ran out.
    auto *bytes = static_cast<unsigned char *>(TalMem_Malloc(n > 0 ? n : 1));
    if (bytes == nullptr) {
        TclBN_mp_clear(&big);
        return TalErr_NoMemory();
    }
    if (TclBN_mp_to_unsigned_bin_n(&big, bytes, &n) != MP_OKAY) {
        TclBN_mp_clear(&big);
        TalMem_Free(bytes);
        return TalErr_NoMemory();
    }
    // The bytes are big-endian and unsigned, so the sign is applied separately: -258 arrives as 01
    // 02, is read as 258 and then negated.
    TalObject *result = _TalLong_FromByteArray(bytes, n, 0, 0);
    TalMem_Free(bytes);
    if (result != nullptr && big.sign == MP_NEG) {
        Tal_SETREF(result, TalNumber_Negative(result));
    }
    TclBN_mp_clear(&big);
    return result;
}

namespace {

// A Tcl list becomes a tuple, and elements that are lists become nested tuples through
// from_tcl_object.
TalObject *list_from_tcl(TkappObject *app, Tcl_Obj *value) {
    int n;
    Tcl_Obj **elements;
    if (Tcl_ListObjGetElements(app->interp, value, &n, &elements) == TCL_ERROR) {
        return raise_tcl_error(app);
    }
    TalObject *tuple = TalTuple_New(n);
    if (tuple == nullptr) {
        return nullptr;
    }
    /* Holds the list: converting an element may change the value's own
       representation, never its elements while this reference lives. */
    Tcl_IncrRefCount(value);
    for (int i = 0; i < n; i++) {
        TalObject *item = from_tcl_object(app, elements[i]);
        if (item == nullptr) {
            // Slots not yet filled are still null, which the tuple's own clean-up accepts.
            Tal_DECREF(tuple);
            Tcl_DecrRefCount(value);
            return nullptr;
        }
        // The tuple takes over the reference to item, so there is nothing to drop here.
        TalTuple_SET_ITEM(tuple, i, item);
    }
    Tcl_DecrRefCount(value);
    return tuple;
}

// The wrapper keeps its own reference to value until tclobj_dealloc drops it. Both fields must be
// set here because allocation does not clear them, and string is tested for null before use.
TalObject *wrap_tcl_value(Tcl_Obj *value) {
    TclObjObject *wrapper = TalObject_New(TclObjObject, TclObj_Type);
    if (wrapper == nullptr) {
        return nullptr;
    }
    Tcl_IncrRefCount(value);
    wrapper->value = value;
    wrapper->string = nullptr;
    return reinterpret_cast<TalObject *>(wrapper);
}

// A cached type is null when Tcl has no type registered under that name. Without the null test, a
// value that has no type would match every such entry.
bool matches(const Tcl_ObjType *type, const Tcl_ObjType *cached) { return cached != nullptr && type == cached; }

}  // namespace

// Chooses the result by the value's current internal type, not by what its text looks like: the
// text "12" that Tcl has not used as a number comes back as a str. Returns a new reference, or
// null with an exception set.
TalObject *from_tcl_object(TkappObject *app, Tcl_Obj *value) {
    const Tcl_ObjType *type = value->typePtr;
    if (type == nullptr) {
        return unicode_from_tcl_obj(value);
    }
    if (matches(type, app->parsed_boolean_type) || matches(type, app->boolean_type)) {
        int b;
        if (Tcl_GetBooleanFromObj(app->interp, value, &b) == TCL_ERROR) {
            return raise_tcl_error(app);
        }
        return TalBool_FromLong(b);
    }
    if (matches(type, app->bytearray_type)) {
        int n;
        unsigned char *data = Tcl_GetByteArrayFromObj(value, &n);
        return TalBytes_FromStringAndSize(reinterpret_cast<const char *>(data), n);
    }
    // The number is read straight from the internal representation, so no digits are lost through
    // a text form.
    if (matches(type, app->double_type)) {
        return TalFloat_FromDouble(value->internalRep.doubleValue);
    }
    if (matches(type, app->int_type) || matches(type, app->wideint_type)) {
        Tcl_WideInt w;
        // Fails when the integer does not fit in 64 bits, and leaves a message in the interpreter,
        // which is cleared below before the bignum route is tried.
        if (Tcl_GetWideIntFromObj(app->interp, value, &w) == TCL_OK) {
            return TalLong_FromLongLong(w);
        }
        if (TalErr_Occurred()) {
            return nullptr;
        }
        Tcl_ResetResult(app->interp);
        // The failed conversion may have changed the value's internal type, so it is read again;
        // the tests from here on work with the new one, which may be null.
        type = value->typePtr;
        if (matches(type, app->int_type) || matches(type, app->wideint_type)) {
            return from_tcl_bignum(app, value);
        }
    }
    if (matches(type, app->bignum_type)) {
        return from_tcl_bignum(app, value);
    }
    if (matches(type, app->list_type)) {
        return list_from_tcl(app, value);
    }
    if (matches(type, app->string_type) || matches(type, app->utf32string_type) ||
        matches(type, app->pixel_type)) {
        return unicode_from_tcl_obj(value);
    }
    // Tcl need not register its bignum type by name, so the lookup at start-up can come back
    // empty. The type is then recognised by its name on the first such value and cached, so that
    // later values match by pointer.
    if (app->bignum_type == nullptr && type != nullptr && strcmp(type->name, "bignum") == 0) {
        app->bignum_type = type;
        return from_tcl_bignum(app, value);
    }
    return wrap_tcl_value(value);
}

/* The interpreter's result, typed when wantobjects asks for it, else text. */
TalObject *tcl_result(TkappObject *app) {
    if (app->wantobjects) {
        Tcl_Obj *value = Tcl_GetObjResult(app->interp);
        // The conversion may itself reset the interpreter's result, as from_tcl_object does after
        // a failed integer read, and that would free the value in use without this reference.
        Tcl_IncrRefCount(value);
        TalObject *result = from_tcl_object(app, value);
        Tcl_DecrRefCount(value);
        return result;
    }
    return unicode_from_tcl_obj(Tcl_GetObjResult(app->interp));
}

/* ------------------------------------------------------------ _flatten */

namespace {

// Appends the leaves of item to *tuple in order, leaving out None. *stored counts the filled slots
// and *tuple may be replaced as it grows, so both are shared by the whole recursion. Returns 0
// with an exception set on failure.
int flatten_into(TalObject **tuple, Tal_ssize_t *stored, TalObject *item, int depth) {
    if (depth > 1000) {
        TalErr_SetString(TalExc_ValueError, "nesting too deep in _flatten");
        return 0;
    }
    if (!TalTuple_Check(item) && !TalList_Check(item)) {
        TalErr_SetString(TalExc_TypeError, "argument must be sequence");
        return 0;
    }
    // Grows to at least double, so that repeated appends stay cheap: capacity 4 with 5 needed
    // becomes 8, capacity 3 with 10 needed becomes 10. A failed resize sets *tuple to null.
    auto grow = [&](Tal_ssize_t needed) {
        Tal_ssize_t capacity = TalTuple_GET_SIZE(*tuple);
        if (needed <= capacity) {
            return 0;
        }
        Tal_ssize_t size = 2 * capacity > needed ? 2 * capacity : needed;
        return _TalTuple_Resize(tuple, size);
    };
    Tal_ssize_t n = Tal_SIZE(item);
    // Reserves room as if each item were a leaf. This is only an estimate, since None takes no
    // slot and a nested sequence may take several.
    if (grow(*stored + n) < 0) {
        return 0;
    }
    for (Tal_ssize_t i = 0; i < Tal_SIZE(item); i++) {
        TalObject *element = TalTuple_Check(item) ? TalTuple_GET_ITEM(item, i) : TalList_GET_ITEM(item, i);
        if (TalTuple_Check(element) || TalList_Check(element)) {
            if (!flatten_into(tuple, stored, element, depth + 1)) {
                return 0;
            }
        } else if (element != Tal_None) {
            // Nested sequences met earlier may have used up the room reserved above, so it is
            // checked again for each leaf.
            if (grow(*stored + 1) < 0) {
                return 0;
            }
            TalTuple_SET_ITEM(*tuple, *stored, Tal_NewRef(element));
            (*stored)++;
        }
    }
    return 1;
}

}  // namespace

// Starts with one slot per top-level item and trims at the end. (1, (2, None, 3), 4) starts with 3
// slots, grows to 6 at the inner tuple, which needs 1 + 3, and is cut to the 4 that were filled.
TalObject *flatten(TalObject *item) {
    Tal_ssize_t n = TalSequence_Size(item);
    if (n < 0) {
        return nullptr;
    }
    // Returns before the type test in flatten_into, so any empty object with a length gives an
    // empty tuple.
    if (n == 0) {
        return TalTuple_New(0);
    }
    TalObject *tuple = TalTuple_New(n);
    if (tuple == nullptr) {
        return nullptr;
    }
    Tal_ssize_t stored = 0;
    if (!flatten_into(&tuple, &stored, item, 0)) {
        // The tuple may already be null here, if it was a resize that failed.
        Tal_XDECREF(tuple);
        return nullptr;
    }
    if (_TalTuple_Resize(&tuple, stored) < 0) {
        return nullptr;
    }
    return tuple;
}

/* ------------------------------------------------ "_tkbridge.Tcl_Obj" */

namespace {

TclObjObject *as_wrapper(TalObject *self) { return reinterpret_cast<TclObjObject *>(self); }

// The type is read first because self is gone by the time its reference is dropped. Each instance
// of a type made from a spec holds one reference to that type.
void tclobj_dealloc(TalObject *self) {
    TalTypeObject *type = Tal_TYPE(self);
    Tcl_DecrRefCount(as_wrapper(self)->value);
    Tal_CLEAR(as_wrapper(self)->string);
    TalObject_Free(self);
    Tal_DECREF(type);
}

// Uses the text cached by the string attribute if there is one, but does not fill the cache
// itself.
TalObject *tclobj_str(TalObject *self) {
    if (as_wrapper(self)->string != nullptr) {
        return Tal_NewRef(as_wrapper(self)->string);
    }
    return unicode_from_tcl_obj(as_wrapper(self)->value);
}

// A wrapped pixel value prints like <pixel object: '3c'>; the name is empty when the value has
// lost its type.
TalObject *tclobj_repr(TalObject *self) {
    TalObject *text = tclobj_str(self);
    if (text == nullptr) {
        return nullptr;
    }
    const Tcl_ObjType *type = as_wrapper(self)->value->typePtr;
    TalObject *result = TalUnicode_FromFormat("<%s object: %R>", type != nullptr ? type->name : "", text);
    Tal_DECREF(text);
    return result;
}

// Compares the texts byte by byte, whatever the Tcl types are, so a wrapped "10" sorts before a
// wrapped "9". Anything but two wrappers is left to the other operand.
TalObject *tclobj_richcompare(TalObject *self, TalObject *other, int op) {
    if (self == nullptr || other == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    if (!Tal_IS_TYPE(self, TclObj_Type) || !Tal_IS_TYPE(other, TclObj_Type)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    int cmp = self == other
                  ? 0
                  : strcmp(Tcl_GetString(as_wrapper(self)->value), Tcl_GetString(as_wrapper(other)->value));
    bool r = false;
    switch (op) {
    case Tal_LT:
        r = cmp < 0;
        break;
    case Tal_LE:
        r = cmp <= 0;
        break;
    case Tal_EQ:
        r = cmp == 0;
        break;
    case Tal_NE:
        r = cmp != 0;
        break;
    case Tal_GT:
        r = cmp > 0;
        break;
    case Tal_GE:
        r = cmp >= 0;
        break;
    }
    return TalBool_FromLong(r);
}

// Reads the type at the time of the call, so the answer can change when Tcl converts the value to
// another type.
TalObject *tclobj_get_typename(TalObject *self, void *) {
    const Tcl_ObjType *type = as_wrapper(self)->value->typePtr;
    const char *name = type != nullptr ? type->name : "";
    return unicode_from_tcl(name, (Tal_ssize_t)strlen(name));
}

// Decodes the text on first use and keeps it with the wrapper. If decoding fails the field stays
// null, and a later read tries again.
TalObject *tclobj_get_string(TalObject *self, void *) {
    if (as_wrapper(self)->string == nullptr) {
        as_wrapper(self)->string = unicode_from_tcl_obj(as_wrapper(self)->value);
        if (as_wrapper(self)->string == nullptr) {
            return nullptr;
        }
    }
    return Tal_NewRef(as_wrapper(self)->string);
}

// The null setters make both attributes read-only; the entry of nulls ends the table.
TalGetSetDef tclobj_getset[] = {
    {"typename", tclobj_get_typename, nullptr, "name of the Tcl type", nullptr},
    {"string", tclobj_get_string, nullptr, "the string representation of this object, either as str or bytes",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalType_Slot tclobj_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(tclobj_dealloc)},
    {Tal_tp_repr, reinterpret_cast<void *>(tclobj_repr)},
    {Tal_tp_str, reinterpret_cast<void *>(tclobj_str)},
    {Tal_tp_getattro, reinterpret_cast<void *>(TalObject_GenericGetAttr)},
    {Tal_tp_richcompare, reinterpret_cast<void *>(tclobj_richcompare)},
    {Tal_tp_getset, tclobj_getset},
    {0, nullptr},
};

}  // namespace

// Scripts may not create instances, because only wrap_tcl_value sets the value that each method
// here uses without a null test.
TalType_Spec tclobj_spec = {"_tkbridge.Tcl_Obj", sizeof(TclObjObject), 0,
                            Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_DISALLOW_INSTANTIATION, tclobj_slots};

}  // namespace tkbridge
