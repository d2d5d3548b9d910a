/* _stableprobe unit bytearray. Level 1: None is the runtime's object,
   counts change inline, type checks read the object's head. */
#define TAL_STABLE_INTERFACE 1
#include "stableprobe.h"

namespace {

/* The -100 default of the size arguments stands for the data's length. */
constexpr Tal_ssize_t LENGTH_OF_DATA = -100;

// Null has to be refused before the type test, because Tal_TYPE reads the object's head and cannot
// be applied to a null pointer.
TalObject *bytearray_check(TalObject *, TalObject *obj) {
    obj = nullable(obj);
    if (refuse_null(obj)) return nullptr;
    // The exact match is tried first, so the subtype call runs only for other types.
    return flag_result(Tal_TYPE(obj) == &TalByteArray_Type ||
                       TalType_IsSubtype(Tal_TYPE(obj), &TalByteArray_Type));
}

// An instance of a subclass passes bytearray_check but not this test, which compares the type
// pointer alone.
TalObject *bytearray_checkexact(TalObject *, TalObject *obj) {
    obj = nullable(obj);
    if (refuse_null(obj)) return nullptr;
    return flag_result(Tal_TYPE(obj) == &TalByteArray_Type);
}

// With five bytes of data and no size, size is replaced by 5; with size 3 the first three bytes
// are used. An explicit -100 cannot be told from an omitted size.
TalObject *bytearray_fromstringandsize(TalObject *, TalObject *args) {
    const char *data;
    Tal_ssize_t length, size = LENGTH_OF_DATA;
    if (!TalArg_ParseTuple(args, "z#|n", &data, &length, &size)) return nullptr;
    if (size == LENGTH_OF_DATA) size = length;
    // The requested size is held against the parsed length before the runtime reads from data.
    if (size_beyond(data, size, length)) return nullptr;
    return TalByteArray_FromStringAndSize(data, size);
}

TalObject *bytearray_fromobject(TalObject *, TalObject *obj) { return TalByteArray_FromObject(nullable(obj)); }

TalObject *bytearray_size(TalObject *, TalObject *obj) { return size_result(TalByteArray_Size(nullable(obj))); }

/* The first size bytes of the object's own buffer, which ends in a zero. */
TalObject *bytearray_asstring(TalObject *, TalObject *args) {
    TalObject *obj;
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "On", &obj, &size)) return nullptr;
    obj = nullable(obj);
    const char *buffer = TalByteArray_AsString(obj);
    // On a null buffer the call ends before the object's size is asked for.
    if (buffer == nullptr) return nullptr;
    // The extra 1 admits the closing zero: a three-byte object allows a size up to 4.
    if (size_beyond(buffer, size, TalByteArray_Size(obj) + 1)) return nullptr;
    return TalByteArray_FromStringAndSize(buffer, size);
}

TalObject *bytearray_concat(TalObject *, TalObject *args) {
    TalObject *a, *b;
    if (!TalArg_ParseTuple(args, "OO", &a, &b)) return nullptr;
    return TalByteArray_Concat(nullable(a), nullable(b));
}

// Works on the object passed in and returns only a status, so the caller sees the new length on
// its own object.
TalObject *bytearray_resize(TalObject *, TalObject *args) {
    TalObject *obj;
    Tal_ssize_t length;
    if (!TalArg_ParseTuple(args, "On", &obj, &length)) return nullptr;
    return status_result(TalByteArray_Resize(nullable(obj), length));
}

// The handlers that take a single object are METH_O; the others parse a tuple.
TalMethodDef methods[] = {
    {"bytearray_check", bytearray_check, METH_O, nullptr},
    {"bytearray_checkexact", bytearray_checkexact, METH_O, nullptr},
    {"bytearray_fromstringandsize", bytearray_fromstringandsize, METH_VARARGS, nullptr},
    {"bytearray_fromobject", bytearray_fromobject, METH_O, nullptr},
    {"bytearray_size", bytearray_size, METH_O, nullptr},
    {"bytearray_asstring", bytearray_asstring, METH_VARARGS, nullptr},
    {"bytearray_concat", bytearray_concat, METH_VARARGS, nullptr},
    {"bytearray_resize", bytearray_resize, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Gives 0 on success and -1 if adding the functions fails.
int stableprobe_init_bytearray(TalObject *module) { return TalModule_AddFunctions(module, methods) < 0 ? -1 : 0; }
