/* _hostprobe unit getargs: drives the runtime's format-string parser
   through every kind of format unit and hands back what it stored, plus
   four self-tests of the parser. */
#include "probeargs.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// A null pointer becomes None here instead of reaching TalBytes_FromString. The "z" probe is the
// one that returns through this function; "s" and "y" hand their pointer straight to the bytes
// constructor.
TalObject *from_bytes_or_none(const char *text) {
    if (text == nullptr) {
        Tal_RETURN_NONE;
    }
    return TalBytes_FromString(text);
}

/* One probe per single-unit format: parse into a local of the unit's
   native type and return it through the matching constructor. */
#define SINGLE_UNIT(name, format, ctype, make) \
    TalObject *name(TalObject *, TalObject *args) { \
        ctype value{}; \
        if (!TalArg_ParseTuple(args, format, &value)) { \
            return nullptr; \
        } \
        return make(value); \
    }

// SINGLE_UNIT calls its make argument with the parsed local, so these wrappers bridge from the
// unit's native type to a constructor. The small integer types widen to long or unsigned long
// without changing value.
TalObject *from_ulong(unsigned long v) { return TalLong_FromUnsignedLong(v); }
TalObject *from_long(long v) { return TalLong_FromLong(v); }
// Plain char may be signed, so the cast keeps the result within 0 to 255: the byte 0xFF comes back
// as 255, not as -1.
TalObject *from_byte(char v) { return TalLong_FromLong((unsigned char)v); }
TalObject *from_float(float v) { return TalFloat_FromDouble(v); }
// A probe's result must be a reference the caller owns, so a new one is taken on the object the
// parser stored.
TalObject *new_ref(TalObject *v) { return Tal_NewRef(v); }

// The parser writes through an untyped variadic pointer, so the compiler cannot check that the C
// type fits the unit. A type narrower than the unit expects would let the parser write past the
// local, so keep the format and the type in step when adding a probe.
SINGLE_UNIT(getargs_b, "b", unsigned char, from_ulong)
SINGLE_UNIT(getargs_B, "B", unsigned char, from_ulong)
SINGLE_UNIT(getargs_h, "h", short, from_long)
SINGLE_UNIT(getargs_H, "H", unsigned short, from_ulong)
SINGLE_UNIT(getargs_i, "i", int, from_long)
SINGLE_UNIT(getargs_I, "I", unsigned int, from_ulong)
SINGLE_UNIT(getargs_l, "l", long, TalLong_FromLong)
SINGLE_UNIT(getargs_k, "k", unsigned long, TalLong_FromUnsignedLong)
SINGLE_UNIT(getargs_L, "L", long long, TalLong_FromLongLong)
SINGLE_UNIT(getargs_K, "K", unsigned long long, TalLong_FromUnsignedLongLong)
SINGLE_UNIT(getargs_n, "n", Tal_ssize_t, TalLong_FromSsize_t)
SINGLE_UNIT(getargs_p, "p", int, from_long)
SINGLE_UNIT(getargs_c, "c", char, from_byte)
SINGLE_UNIT(getargs_C, "C", int, from_long)
SINGLE_UNIT(getargs_f, "f", float, from_float)
SINGLE_UNIT(getargs_d, "d", double, TalFloat_FromDouble)
SINGLE_UNIT(getargs_D, "D", Tal_complex, TalComplex_FromCComplex)
SINGLE_UNIT(getargs_S, "S", TalObject *, new_ref)
SINGLE_UNIT(getargs_U, "U", TalObject *, new_ref)
SINGLE_UNIT(getargs_Y, "Y", TalObject *, new_ref)
SINGLE_UNIT(getargs_s, "s", const char *, TalBytes_FromString)
SINGLE_UNIT(getargs_y, "y", const char *, TalBytes_FromString)
SINGLE_UNIT(getargs_z, "z", const char *, from_bytes_or_none)

#undef SINGLE_UNIT

TalObject *hash_unit(TalObject *args, const char *format) {
    // Both outputs start with defined values. After a successful parse a null pointer is returned
    // as None, while a non-null pointer with size 0 gives empty bytes, so the two cases stay
    // distinct.
    const char *text = nullptr;
    Tal_ssize_t size = 0;
    // A "#" unit stores two outputs, the pointer and then the length as a Tal_ssize_t. Because the
    // length is used, data with zero bytes comes back whole: three bytes "a", zero, "b" return as
    // three, where TalBytes_FromString would stop after one.
    if (!TalArg_ParseTuple(args, format, &text, &size)) {
        return nullptr;
    }
    if (text == nullptr) {
        Tal_RETURN_NONE;
    }
    return TalBytes_FromStringAndSize(text, size);
}

// The three wrappers can share hash_unit because each of their formats stores the same pointer and
// length pair; the format alone decides which arguments are accepted.
TalObject *getargs_s_hash(TalObject *, TalObject *args) { return hash_unit(args, "s#"); }
TalObject *getargs_y_hash(TalObject *, TalObject *args) { return hash_unit(args, "y#"); }
TalObject *getargs_z_hash(TalObject *, TalObject *args) { return hash_unit(args, "z#"); }

TalObject *star_unit(TalObject *args, const char *format) {
    // The view needs no initial value, because it is read and released only after the parse has
    // filled it.
    Tal_buffer view;
    if (!TalArg_ParseTuple(args, format, &view)) {
        return nullptr;
    }
    TalObject *result;
    if (view.buf == nullptr) {
        result = Tal_NewRef(Tal_None);
    } else {
        result = TalBytes_FromStringAndSize((const char *)view.buf, view.len);
    }
    // The content is copied into the result before the view is given up, since the exporter may
    // change or free its memory afterwards. The release also covers the None result and a failed
    // copy, whose null is then returned.
    TalBuffer_Release(&view);
    return result;
}

TalObject *getargs_s_star(TalObject *, TalObject *args) { return star_unit(args, "s*"); }
TalObject *getargs_y_star(TalObject *, TalObject *args) { return star_unit(args, "y*"); }
TalObject *getargs_z_star(TalObject *, TalObject *args) { return star_unit(args, "z*"); }

// Hands back the same tuple object that the call received, with a new reference, rather than a
// copy.
TalObject *get_args(TalObject *, TalObject *args) { return Tal_NewRef(args != nullptr ? args : Tal_None); }

// A call without keywords can arrive with a null kwargs. It is returned as None, which a caller
// can tell apart from an empty dictionary.
TalObject *get_kwargs(TalObject *, TalObject *, TalObject *kwargs) {
    return Tal_NewRef(kwargs != nullptr ? kwargs : Tal_None);
}

TalObject *getargs_tuple(TalObject *, TalObject *args) {
    // These locals stay uninitialised because the format has no optional units, so a successful
    // parse has written all three. The inner parentheses unpack a nested pair: the arguments 1,
    // (2, 3) return (1, 2, 3).
    int a, b, c;
    if (!TalArg_ParseTuple(args, "i(ii)", &a, &b, &c)) {
        return nullptr;
    }
    return Tal_BuildValue("iii", a, b, c);
}

// There are five names for ten ints because a nested group counts as one argument: (ii), i,
// (i(ii)), (iii) and i. The casts are there because the array holds plain char pointers, and the
// null entry ends the list.
char *keywords_list[] = {(char *)"arg1", (char *)"arg2", (char *)"arg3", (char *)"arg4", (char *)"arg5", nullptr};

TalObject *getargs_keywords(TalObject *, TalObject *args, TalObject *kwargs) {
    // Omitted optional arguments leave their outputs untouched, so -1 marks them in the result.
    // The call ((1, 2), 3) gives 1, 2, 3 followed by seven times -1.
    int v[10] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "(ii)i|(i(ii))(iii)i", keywords_list, &v[0], &v[1], &v[2],
                                      &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9])) {
        return nullptr;
    }
    return Tal_BuildValue("iiiiiiiiii", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
}

char *keyword_only_list[] = {(char *)"required", (char *)"optional", (char *)"keyword_only", nullptr};

TalObject *getargs_keyword_only(TalObject *, TalObject *args, TalObject *kwargs) {
    // In this format "|" starts the optional units and "$" the ones that can be given by keyword
    // alone. Calling with 1 and keyword_only=3 returns (1, -1, 3).
    int a = -1, b = -1, c = -1;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "i|i$i", keyword_only_list, &a, &b, &c)) {
        return nullptr;
    }
    return Tal_BuildValue("iii", a, b, c);
}

char *positional_only_list[] = {(char *)"", (char *)"", (char *)"keyword", nullptr};

TalObject *getargs_positional_only_and_keywords(TalObject *, TalObject *args, TalObject *kwargs) {
    // One int is required and up to two more may follow, so the arguments 1, 2 return (1, 2, -1),
    // and adding keyword=3 returns (1, 2, 3).
    int a = -1, b = -1, c = -1;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "i|ii", positional_only_list, &a, &b, &c)) {
        return nullptr;
    }
    return Tal_BuildValue("iii", a, b, c);
}

// The list holds just its terminator, matching a format without units.
char *empty_list[] = {nullptr};

TalObject *getargs_empty(TalObject *, TalObject *args, TalObject *kwargs) {
    // The runtime is expected to pass an exact tuple, and either an exact dictionary or null;
    // TalDict_GET_SIZE below depends on that.
    HOSTPROBE_ASSERT(args != NULL && TalTuple_CheckExact(args));
    HOSTPROBE_ASSERT(kwargs == NULL || TalDict_CheckExact(kwargs));
    int ok;
    // Picks the parser entry point by whether keywords were really given. A null or empty kwargs
    // goes to TalArg_ParseTuple, so both entry points get exercised with a format that stores
    // nothing. The null test has to come before the size is read.
    if (kwargs != nullptr && TalDict_GET_SIZE(kwargs) > 0) {
        ok = TalArg_ParseTupleAndKeywords(args, kwargs, "|:getargs_empty", empty_list);
    } else {
        ok = TalArg_ParseTuple(args, "|:getargs_empty");
    }
    if (!ok) {
        return nullptr;
    }
    // Returns the parser's own success value, so the caller sees the number it reported and not
    // just that it was non-zero.
    return TalLong_FromLong(ok);
}

/* Brackets the first view's content and returns it; every view given is
   released. */
TalObject *bracket_view(Tal_buffer *view) {
    // The bytes are changed in place, so the object behind the view changes too: a bytearray
    // "abcd" becomes "[bc]". Two bytes become "[]", and a shorter view is left as it is because it
    // has no room for both marks. The callers still hold the view afterwards and release it
    // themselves.
    if (view->len >= 2) {
        ((char *)view->buf)[0] = '[';
        ((char *)view->buf)[view->len - 1] = ']';
    }
    return TalBytes_FromStringAndSize((const char *)view->buf, view->len);
}

TalObject *getargs_w_star(TalObject *, TalObject *args) {
    Tal_buffer view;
    // The "w*" unit asks for a writable buffer, which bracket_view needs because it stores into
    // it.
    if (!TalArg_ParseTuple(args, "w*:getargs_w_star", &view)) {
        return nullptr;
    }
    TalObject *result = bracket_view(&view);
    // Released after bracket_view has copied the content, and also when making that copy failed.
    TalBuffer_Release(&view);
    return result;
}

TalObject *getargs_w_star_opt(TalObject *, TalObject *args) {
    Tal_buffer view, second;
    // The second view is optional, and the parser leaves it alone when it is omitted. Zeroing it
    // makes its obj null in that case, which the test before its release relies on. The first view
    // is required and needs no such start value.
    std::memset(&second, 0, sizeof second);
    int unused = 1;
    // Nothing is released on failure: if the int is refused after one or both views were acquired,
    // giving them back is the parser's job.
    if (!TalArg_ParseTuple(args, "w*|w*i:getargs_w_star", &view, &second, &unused)) {
        return nullptr;
    }
    TalObject *result = bracket_view(&view);
    TalBuffer_Release(&view);
    if (second.obj != nullptr) {
        TalBuffer_Release(&second);
    }
    return result;
}

TalObject *encoded(TalObject *args, const char *format) {
    // Parsing runs in two steps. The outer format takes the object and an optional encoding name
    // from the call, then the format under test runs on the object alone. An omitted encoding is
    // passed on as null.
    TalObject *obj;
    const char *encoding = nullptr;
    if (!TalArg_ParseTuple(args, "O|s", &obj, &encoding)) {
        return nullptr;
    }
    char *out = nullptr;
    // An encoded unit consumes an input argument, the encoding name, before its output pointer. On
    // success the parser has stored a buffer it allocated, and this function has to free it.
    if (!TalArg_Parse(obj, format, encoding, &out)) {
        return nullptr;
    }
    // The copy comes before the free and stops at the first zero byte, as no length is known here.
    // If it fails, the buffer is still freed and null is returned.
    TalObject *result = TalBytes_FromString(out);
    TalMem_Free(out);
    return result;
}

TalObject *getargs_es(TalObject *, TalObject *args) { return encoded(args, "es"); }
TalObject *getargs_et(TalObject *, TalObject *args) { return encoded(args, "et"); }

TalObject *encoded_hash(TalObject *args, const char *format) {
    TalObject *obj, *buffer = nullptr;
    const char *encoding = nullptr;
    // The "Y" unit admits only a bytearray object, which is why the unchecked bytearray macros
    // below may be applied to it.
    if (!TalArg_ParseTuple(args, "O|sY", &obj, &encoding, &buffer)) {
        return nullptr;
    }
    char *out = nullptr;
    Tal_ssize_t size = 0;
    // The parser works in two modes. A null out asks it to allocate a buffer; a non-null out is
    // caller storage whose capacity is passed in size. Either way size ends as the encoded length,
    // so three encoded bytes written into a bytearray of ten return three bytes.
    if (buffer != nullptr) {
        out = TalByteArray_AS_STRING(buffer);
        size = TalByteArray_GET_SIZE(buffer);
    }
    if (!TalArg_Parse(obj, format, encoding, &out, &size)) {
        return nullptr;
    }
    TalObject *result = TalBytes_FromStringAndSize(out, size);
    // Only a buffer the parser allocated is freed. In the other mode out points into the
    // bytearray, which still owns that storage.
    if (buffer == nullptr) {
        TalMem_Free(out);
    }
    return result;
}

TalObject *getargs_es_hash(TalObject *, TalObject *args) { return encoded_hash(args, "es#"); }
TalObject *getargs_et_hash(TalObject *, TalObject *args) { return encoded_hash(args, "et#"); }

TalObject *regress_clear_args(TalObject *, TalObject *args) {
    char *first = nullptr, *second = nullptr;
    if (!TalArg_ParseTuple(args, "eses", "idna", &first, "idna", &second)) {
        // When the second unit fails, the first may already have allocated. The parser must have
        // freed that buffer and reset the pointer to null; a leftover pointer replaces the parse
        // error with an AssertionError, and otherwise the parse error itself reaches the caller.
        if (first != nullptr || second != nullptr) {
            TalErr_Clear();
            TalErr_SetString(TalExc_AssertionError, "Arguments are not cleared.");
        }
        return nullptr;
    }
    TalMem_Free(first);
    TalMem_Free(second);
    Tal_RETURN_NONE;
}

/* parse_tuple_and_keywords hands the parser eight 32-byte output slots.
   Before parsing, the format is walked and refused when it would store
   more than eight outputs, a buffer view (larger than a slot), or take an
   input argument (the type of "O!", the converter of "O&", the encoding
   of "es"/"et") that a slot address cannot stand for. */
constexpr int output_slots = 8;
// Eight slots of 32 bytes make a 256-byte block, and a unit's value is written from the start of
// its slot.
constexpr size_t slot_size = 32;

// Returns 0 when the format fits, or -1 with SystemError set. It counts outputs, not units:
// "i(ii)s#" gives 1, then 3, then 5, because "s#" stores a pointer and a length.
int check_slot_format(const char *format) {
    int outputs = 0;
    // The text after ":" or ";" is a function name or an error message, not units, so the walk
    // ends there.
    for (const char *p = format; *p != '\0' && *p != ':' && *p != ';'; p++) {
        char c = *p;
        // Grouping and option marks store nothing. strchr would also match a zero byte, but the
        // loop condition has already ended on it.
        if (std::strchr("()|$ ", c) != nullptr) {
            continue;
        }
        const char *unit = p;
        outputs++;
        if (c == 'e') {
            TalErr_SetString(TalExc_SystemError,
                             "parse_tuple_and_keywords: encoded units do not fit the output slots");
            return -1;
        }
        // The length is a second output. Stepping over "#" keeps it from being counted again as a
        // unit of its own. Reading p[1] stays inside the string, since *p is not the terminator.
        if (p[1] == '#') {
            outputs++;
            p++;
        } else if (p[1] == '*' || p[1] == '!' || p[1] == '&') {
            TalErr_Format(TalExc_SystemError,
                          "parse_tuple_and_keywords: format unit '%.2s' does not fit an output slot", unit);
            return -1;
        }
    }
    if (outputs > output_slots) {
        TalErr_SetString(TalExc_SystemError, "parse_tuple_and_keywords: format stores more than 8 outputs");
        return -1;
    }
    return 0;
}

TalObject *parse_tuple_and_keywords(TalObject *, TalObject *args) {
    TalObject *sub_args, *sub_kwargs, *sub_keywords;
    const char *sub_format;
    if (!TalArg_ParseTuple(args, "OOsO:parse_tuple_and_keywords", &sub_args, &sub_kwargs, &sub_format,
                           &sub_keywords)) {
        return nullptr;
    }
    // The TalSequence_Fast macros below read list or tuple storage without checking, so other
    // sequence types are refused first.
    if (!(TalList_CheckExact(sub_keywords) || TalTuple_CheckExact(sub_keywords))) {
        TalErr_SetString(TalExc_ValueError, "parse_tuple_and_keywords: sub_keywords must be either list or tuple");
        return nullptr;
    }
    // The block is aligned for the strictest standard scalar type, so ints, doubles and pointers
    // can be written into it directly. Zeroing it makes the slot of an omitted object argument
    // read back as a null pointer.
    alignas(std::max_align_t) unsigned char slots[output_slots][slot_size];
    std::memset(slots, 0, sizeof slots);
    // The extra entry stays null and ends the list even when all eight names are used.
    char *keywords[output_slots + 1] = {};
    Tal_ssize_t count = TalSequence_Fast_GET_SIZE(sub_keywords);
    if (count > output_slots) {
        TalErr_SetString(TalExc_ValueError, "parse_tuple_and_keywords: too many keywords in sub_keywords");
        return nullptr;
    }
    for (Tal_ssize_t i = 0; i < count; i++) {
        TalObject *item = TalSequence_Fast_GET_ITEM(sub_keywords, i);
        if (TalUnicode_Check(item)) {
            // The names point into the items' own storage and are not copied, so sub_keywords has
            // to keep its items until the parse is over.
            keywords[i] = (char *)TalUnicode_AsUTF8(item);
            if (keywords[i] == nullptr) {
                return nullptr;
            }
        } else if (TalBytes_Check(item)) {
            keywords[i] = TalBytes_AS_STRING(item);
        } else {
            TalErr_SetString(TalExc_ValueError, "parse_tuple_and_keywords: keywords must be str or bytes");
            return nullptr;
        }
    }
    // This must precede the parse: the parser receives bare addresses and cannot tell how many
    // slots there are or how large they are.
    if (check_slot_format(sub_format) < 0) {
        return nullptr;
    }
    // All eight addresses are passed whatever the format says; the parser uses as many as it has
    // outputs for.
    if (!TalArg_ParseTupleAndKeywords(sub_args, sub_kwargs, sub_format, keywords, slots[0], slots[1], slots[2],
                                      slots[3], slots[4], slots[5], slots[6], slots[7])) {
        return nullptr;
    }
    Tal_ssize_t objects = 0;
    for (const char *p = sub_format; *p != '\0'; p++) {
        unsigned char c = (unsigned char)*p;
        // Stored values are handed back only when the letters found are all O, S, U or Y, since
        // other units leave plain C data in their slots. "O|S" counts two objects, while "Oi"
        // returns None at the "i".
        if (std::isalnum(c)) {
            if (std::strchr("OSUY", c) == nullptr) {
                Tal_RETURN_NONE;
            }
            objects++;
        }
    }
    TalObject *result = TalTuple_New(objects);
    if (result == nullptr) {
        return nullptr;
    }
    for (Tal_ssize_t k = 0; k < objects; k++) {
        TalObject *stored;
        // memcpy reads the pointer out of the byte array without breaking aliasing rules.
        // TalTuple_SET_ITEM takes over a reference, hence the new one, and an omitted argument
        // shows up as None.
        std::memcpy(&stored, slots[k], sizeof stored);
        TalTuple_SET_ITEM(result, k, Tal_NewRef(stored != nullptr ? stored : Tal_None));
    }
    return result;
}

char *w_code_keywords[] = {(char *)"a", (char *)"b", (char *)"c", (char *)"d", nullptr};

/* Each format must fail with SystemError: "w" without "*" is no unit. */
int run_w_code_formats(TalObject *args, TalObject *kwargs, const char *const *formats, size_t count) {
    for (size_t i = 0; i < count; i++) {
        char *a = nullptr, *b = nullptr;
        Tal_ssize_t n = 0;
        TalObject *o = nullptr;
        // A successful parse is the failure here and raises AssertionError with the format's text.
        // The outputs are throwaway locals, which is why o can be passed several times.
        if (TalArg_ParseTupleAndKeywords(args, kwargs, formats[i], w_code_keywords, &o, &a, &n, &b, &o, &o)) {
            TalErr_Format(TalExc_AssertionError, "test_w_code_invalid_suffix: %s", formats[i]);
            return -1;
        }
        // An exception of another kind stays set, so the test reports it unchanged. The expected
        // SystemError is cleared below so that the next format starts with none pending.
        if (!TalErr_ExceptionMatches(TalExc_SystemError)) {
            return -1;
        }
        TalErr_Clear();
    }
    return 0;
}

TalObject *test_w_code_invalid(TalObject *, TalObject *) {
    // In both sets the "w" item gets no argument. With the names a to d, the first set receives a
    // by position and c by keyword, skipping "w" at b. The second set receives a and d, skipping
    // "w" at b or c. The bad unit must be rejected even while it is being skipped.
    static const char *const first[] = {"O|w#$O", "O|w$O", "O|w#O", "O|wO"};
    static const char *const second[] = {"O|w#O$O", "O|wO$O", "O|Ow#O", "O|OwO", "O|Ow#$O", "O|Ow$O"};
    TalObject *args = Tal_BuildValue("(O)", Tal_None);
    if (args == nullptr) {
        return nullptr;
    }
    TalObject *kwargs = Tal_BuildValue("{sO}", "c", Tal_None);
    TalObject *result = nullptr;
    // The chain stops at the first failing step, which leaves its exception set and result null.
    // Between the two runs the keyword changes from c to d, and the counts 4 and 6 must match the
    // array lengths.
    if (kwargs != nullptr && run_w_code_formats(args, kwargs, first, 4) == 0 &&
        TalDict_DelItemString(kwargs, "c") == 0 && TalDict_SetItemString(kwargs, "d", Tal_None) == 0 &&
        run_w_code_formats(args, kwargs, second, 6) == 0) {
        result = Tal_NewRef(Tal_None);
    }
    Tal_XDECREF(kwargs);
    Tal_DECREF(args);
    return result;
}

// The method table stores two-argument functions, so a three-argument one is cast, by way of a
// function type without parameters. Its entry must also carry METH_KEYWORDS, which makes the
// runtime call it with all three arguments.
#define KW(f) (TalCFunction)(void (*)(void))(f)

// The table has static storage, so its entries stay valid after module set-up, and the row of
// nulls ends it.
TalMethodDef getargs_methods[] = {
    {"get_args", get_args, METH_VARARGS, nullptr},
    {"get_kwargs", KW(get_kwargs), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"getargs_B", getargs_B, METH_VARARGS, nullptr},
    {"getargs_C", getargs_C, METH_VARARGS, nullptr},
    {"getargs_D", getargs_D, METH_VARARGS, nullptr},
    {"getargs_H", getargs_H, METH_VARARGS, nullptr},
    {"getargs_I", getargs_I, METH_VARARGS, nullptr},
    {"getargs_K", getargs_K, METH_VARARGS, nullptr},
    {"getargs_L", getargs_L, METH_VARARGS, nullptr},
    {"getargs_S", getargs_S, METH_VARARGS, nullptr},
    {"getargs_U", getargs_U, METH_VARARGS, nullptr},
    {"getargs_Y", getargs_Y, METH_VARARGS, nullptr},
    {"getargs_b", getargs_b, METH_VARARGS, nullptr},
    {"getargs_c", getargs_c, METH_VARARGS, nullptr},
    {"getargs_d", getargs_d, METH_VARARGS, nullptr},
    {"getargs_es", getargs_es, METH_VARARGS, nullptr},
    {"getargs_es_hash", getargs_es_hash, METH_VARARGS, nullptr},
    {"getargs_et", getargs_et, METH_VARARGS, nullptr},
    {"getargs_et_hash", getargs_et_hash, METH_VARARGS, nullptr},
    {"getargs_f", getargs_f, METH_VARARGS, nullptr},
    {"getargs_h", getargs_h, METH_VARARGS, nullptr},
    {"getargs_i", getargs_i, METH_VARARGS, nullptr},
    {"getargs_k", getargs_k, METH_VARARGS, nullptr},
    {"getargs_keyword_only", KW(getargs_keyword_only), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"getargs_keywords", KW(getargs_keywords), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"getargs_l", getargs_l, METH_VARARGS, nullptr},
    {"getargs_n", getargs_n, METH_VARARGS, nullptr},
    {"getargs_p", getargs_p, METH_VARARGS, nullptr},
    {"getargs_positional_only_and_keywords", KW(getargs_positional_only_and_keywords),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"getargs_empty", KW(getargs_empty), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"getargs_s", getargs_s, METH_VARARGS, nullptr},
    {"getargs_s_hash", getargs_s_hash, METH_VARARGS, nullptr},
    {"getargs_s_star", getargs_s_star, METH_VARARGS, nullptr},
    {"getargs_tuple", getargs_tuple, METH_VARARGS, nullptr},
    {"getargs_w_star", getargs_w_star, METH_VARARGS, nullptr},
    {"getargs_w_star_opt", getargs_w_star_opt, METH_VARARGS, nullptr},
    {"getargs_y", getargs_y, METH_VARARGS, nullptr},
    {"getargs_y_hash", getargs_y_hash, METH_VARARGS, nullptr},
    {"getargs_y_star", getargs_y_star, METH_VARARGS, nullptr},
    {"getargs_z", getargs_z, METH_VARARGS, nullptr},
    {"getargs_z_hash", getargs_z_hash, METH_VARARGS, nullptr},
    {"getargs_z_star", getargs_z_star, METH_VARARGS, nullptr},
    {"parse_tuple_and_keywords", parse_tuple_and_keywords, METH_VARARGS, nullptr},
    {"regress_clear_args", regress_clear_args, METH_VARARGS, nullptr},
    {"test_w_code_invalid", test_w_code_invalid, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

#undef KW

}  // namespace

// This is the unit's one name outside the unnamed namespace, so the module's set-up code can link
// to it. It passes on the result of adding the functions.
int hostprobe_init_getargs(TalObject *m) { return TalModule_AddFunctions(m, getargs_methods); }
