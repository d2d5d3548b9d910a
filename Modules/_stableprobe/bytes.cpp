/* _stableprobe unit bytes. Level 1: None is the runtime's object, counts
   change inline, type checks read the object's head. */
#define TAL_STABLE_INTERFACE 1
#include "stableprobe.h"

namespace {

/* The -100 default of the size arguments stands for the data's length. */
constexpr Tal_ssize_t LENGTH_OF_DATA = -100;
// Bit 27 of the type's flag word, 134217728 in decimal; bytes_check reads it to recognise bytes
// and its subclasses.
constexpr unsigned long BYTES_SUBCLASS_FLAG = 1UL << 27;

// One mask on the type's flags settles the question, without walking base types. Null is refused
// first because Tal_TYPE needs a real object.
TalObject *bytes_check(TalObject *, TalObject *obj) {
    obj = nullable(obj);
    if (refuse_null(obj)) return nullptr;
    return flag_result((TalType_GetFlags(Tal_TYPE(obj)) & BYTES_SUBCLASS_FLAG) != 0);
}

// Compares the type pointer itself, so a subclass instance that passes bytes_check gives false
// here.
TalObject *bytes_checkexact(TalObject *, TalObject *obj) {
    obj = nullable(obj);
    if (refuse_null(obj)) return nullptr;
    return flag_result(Tal_TYPE(obj) == &TalBytes_Type);
}

// Omitting size uses the whole data: four bytes and no size give 4, while size 2 keeps the first
// two.
TalObject *bytes_fromstringandsize(TalObject *, TalObject *args) {
    const char *data;
    Tal_ssize_t length, size = LENGTH_OF_DATA;
    if (!TalArg_ParseTuple(args, "z#|n", &data, &length, &size)) return nullptr;
    if (size == LENGTH_OF_DATA) size = length;
    if (size_beyond(data, size, length)) return nullptr;
    return TalBytes_FromStringAndSize(data, size);
}

// Being METH_O, it receives one bare object and so uses TalArg_Parse, not the tuple form. The
// length is parsed but not forwarded; the runtime gets only the pointer.
TalObject *bytes_fromstring(TalObject *, TalObject *arg) {
    const char *data;
    Tal_ssize_t length;
    if (!TalArg_Parse(arg, "z#", &data, &length)) return nullptr;
    return TalBytes_FromString(data);
}

TalObject *bytes_fromobject(TalObject *, TalObject *obj) { return TalBytes_FromObject(nullable(obj)); }

TalObject *bytes_size(TalObject *, TalObject *obj) { return size_result(TalBytes_Size(nullable(obj))); }

/* The first size bytes of the object's own buffer, which ends in a zero. */
TalObject *bytes_asstring(TalObject *, TalObject *args) {
    TalObject *obj;
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "On", &obj, &size)) return nullptr;
    obj = nullable(obj);
    const char *buffer = TalBytes_AsString(obj);
    if (buffer == nullptr) return nullptr;
    // Size plus one is the limit, so a caller may read the closing zero as well, but nothing past
    // it.
    if (size_beyond(buffer, size, TalBytes_Size(obj) + 1)) return nullptr;
    return TalBytes_FromStringAndSize(buffer, size);
}

TalObject *bytes_asstringandsize(TalObject *, TalObject *args) {
    TalObject *obj;
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "On", &obj, &size)) return nullptr;
    // Both outputs get a marker value before the call, so what is read afterwards does not depend
    // on indeterminate variables.
    char *buffer = static_cast<char *>(UNINITIALIZED_PTR);
    Tal_ssize_t length = UNINITIALIZED_SIZE;
    if (TalBytes_AsStringAndSize(nullable(obj), &buffer, &length) < 0) return nullptr;
    // A null buffer cannot be turned into bytes, so None takes its place beside the reported
    // length.
    if (buffer == nullptr) return Tal_BuildValue("(On)", Tal_None, length);
    if (size_beyond(buffer, size, length + 1)) return nullptr;
    // Returns the requested bytes and the full length: for a three-byte object and size 4, the
    // three bytes plus the closing zero, and 3.
    return Tal_BuildValue("(y#n)", buffer, size, length);
}

// Passes null where the length pointer would go, so the limit has to come from a separate
// TalBytes_Size call.
TalObject *bytes_asstringandsize_null(TalObject *, TalObject *args) {
    TalObject *obj;
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "On", &obj, &size)) return nullptr;
    obj = nullable(obj);
    char *buffer = static_cast<char *>(UNINITIALIZED_PTR);
    if (TalBytes_AsStringAndSize(obj, &buffer, nullptr) < 0) return nullptr;
    if (buffer == nullptr) return Tal_NewRef(Tal_None);
    if (size_beyond(buffer, size, TalBytes_Size(obj) + 1)) return nullptr;
    return TalBytes_FromStringAndSize(buffer, size);
}

TalObject *bytes_repr(TalObject *, TalObject *args) {
    TalObject *obj;
    int smartquotes;
    if (!TalArg_ParseTuple(args, "Oi", &obj, &smartquotes)) return nullptr;
    return TalBytes_Repr(nullable(obj), smartquotes);
}

/* The runtime replaces left by the concatenation (or null); with new, it
   works on a private copy so the caller's object is never handed over. */
TalObject *concat_in_place(TalObject *args, bool and_del) {
    TalObject *left, *right;
    int fresh = 0;
    if (!TalArg_ParseTuple(args, "OO|p", &left, &right, &fresh)) return nullptr;
    left = nullable(left);
    right = nullable(right);
    if (fresh) {
        // The new option accepts only a real object of exactly the bytes type, since its contents
        // are read to make the copy.
        STABLEPROBE_ASSERT(left != NULL);
        STABLEPROBE_ASSERT(Tal_TYPE(left) == &TalBytes_Type);
        left = TalBytes_FromStringAndSize(TalBytes_AsString(left), TalBytes_Size(left));
        if (left == nullptr) return nullptr;
    } else {
        // The runtime takes over the reference in left when it replaces it, so one is added for it
        // to consume. The copy made above already carries its own. The X form tolerates null.
        Tal_XINCREF(left);
    }
    if (and_del) {
        // The AndDel call also gives up a reference to right, so an extra one keeps the argument
        // tuple's own reference intact.
        Tal_XINCREF(right);
        TalBytes_ConcatAndDel(&left, right);
    } else {
        TalBytes_Concat(&left, right);
    }
    // Whatever left now holds is owned here and handed to the caller. A null left means failure if
    // an error is set; otherwise None reports the null.
    if (left != nullptr) return left;
    if (TalErr_Occurred()) return nullptr;
    return Tal_NewRef(Tal_None);
}

TalObject *bytes_concat(TalObject *, TalObject *args) { return concat_in_place(args, false); }

TalObject *bytes_concatanddel(TalObject *, TalObject *args) { return concat_in_place(args, true); }

// errors comes before size in the arguments, so a caller who wants to set size must supply errors
// too. The last two runtime arguments are fixed at 0 and null.
TalObject *bytes_decodeescape(TalObject *, TalObject *args) {
    const char *data, *errors = nullptr;
    Tal_ssize_t length, size = LENGTH_OF_DATA;
    if (!TalArg_ParseTuple(args, "z#|zn", &data, &length, &errors, &size)) return nullptr;
    if (size == LENGTH_OF_DATA) size = length;
    if (size_beyond(data, size, length)) return nullptr;
    return TalBytes_DecodeEscape(data, size, errors, 0, nullptr);
}

// bytes_concat and bytes_concatanddel are separate rows that share concat_in_place and differ only
// in its flag.
TalMethodDef methods[] = {
    {"bytes_check", bytes_check, METH_O, nullptr},
    {"bytes_checkexact", bytes_checkexact, METH_O, nullptr},
    {"bytes_fromstringandsize", bytes_fromstringandsize, METH_VARARGS, nullptr},
    {"bytes_fromstring", bytes_fromstring, METH_O, nullptr},
    {"bytes_fromobject", bytes_fromobject, METH_O, nullptr},
    {"bytes_size", bytes_size, METH_O, nullptr},
    {"bytes_asstring", bytes_asstring, METH_VARARGS, nullptr},
    {"bytes_asstringandsize", bytes_asstringandsize, METH_VARARGS, nullptr},
    {"bytes_asstringandsize_null", bytes_asstringandsize_null, METH_VARARGS, nullptr},
    {"bytes_repr", bytes_repr, METH_VARARGS, nullptr},
    {"bytes_concat", bytes_concat, METH_VARARGS, nullptr},
    {"bytes_concatanddel", bytes_concatanddel, METH_VARARGS, nullptr},
    {"bytes_decodeescape", bytes_decodeescape, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Any negative result from the registration becomes -1.
int stableprobe_init_bytes(TalObject *module) { return TalModule_AddFunctions(module, methods) < 0 ? -1 : 0; }
