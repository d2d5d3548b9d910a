/* _stableprobe unit abstract: the object, number, mapping and sequence
   protocols. Level 1: None is the runtime's object, counts change inline. */
#define TAL_STABLE_INTERFACE 1
#include "stableprobe.h"

namespace {

/* One-object wrappers: None stands for null, the result kind says how the
   runtime's answer comes back. */
#define ONE_OBJECT(name, kind, call) \
    TalObject *name(TalObject *, TalObject *obj) { \
        obj = nullable(obj); \
        return kind(call); \
    }

// Each of these lines expands to a complete METH_O handler, so the argument arrives as the object
// itself and needs no tuple parsing. The middle word picks the conversion: object_result for a
// returned object, flag_result for a yes or no answer, size_result for a length. A new wrapper
// also needs a row in the methods table below before scripts can reach it.
ONE_OBJECT(object_repr, object_result, TalObject_Repr(obj))
ONE_OBJECT(object_ascii, object_result, TalObject_ASCII(obj))
ONE_OBJECT(object_str, object_result, TalObject_Str(obj))
ONE_OBJECT(object_bytes, object_result, TalObject_Bytes(obj))
ONE_OBJECT(mapping_check, flag_result, TalMapping_Check(obj))
ONE_OBJECT(mapping_size, size_result, TalMapping_Size(obj))
ONE_OBJECT(mapping_keys, object_result, TalMapping_Keys(obj))
ONE_OBJECT(mapping_values, object_result, TalMapping_Values(obj))
ONE_OBJECT(mapping_items, object_result, TalMapping_Items(obj))
ONE_OBJECT(sequence_check, flag_result, TalSequence_Check(obj))
ONE_OBJECT(sequence_size, size_result, TalSequence_Size(obj))
ONE_OBJECT(sequence_list, object_result, TalSequence_List(obj))
ONE_OBJECT(sequence_tuple, object_result, TalSequence_Tuple(obj))

TalObject *number_check(TalObject *, TalObject *obj) { return TalBool_FromLong(TalNumber_Check(nullable(obj))); }

// None in either position reaches the runtime as null, so a script can exercise null object and
// null name separately. The runtime's result is returned untouched, and a null result passes its
// failure on to the caller.
TalObject *object_getattr(TalObject *, TalObject *args) {
    TalObject *obj, *name;
    if (!TalArg_ParseTuple(args, "OO", &obj, &name)) return nullptr;
    return TalObject_GetAttr(nullable(obj), nullable(name));
}

// The z# format fills both a pointer and a length, which is why size must be declared and passed.
// Only the pointer goes on to the runtime, which has to find the end of the name itself.
TalObject *object_getattrstring(TalObject *, TalObject *args) {
    TalObject *obj;
    const char *name;
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "Oz#", &obj, &name, &size)) return nullptr;
    return TalObject_GetAttrString(nullable(obj), name);
}

// The answer is a plain flag and goes through flag_result, unlike object_getattr, whose result is
// the attribute object.
TalObject *object_hasattr(TalObject *, TalObject *args) {
    TalObject *obj, *name;
    if (!TalArg_ParseTuple(args, "OO", &obj, &name)) return nullptr;
    return flag_result(TalObject_HasAttr(nullable(obj), nullable(name)));
}

// Same flag answer as object_hasattr, but the name travels as a C string, without the length that
// was parsed beside it.
TalObject *object_hasattrstring(TalObject *, TalObject *args) {
    TalObject *obj;
    const char *name;
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "Oz#", &obj, &name, &size)) return nullptr;
    return flag_result(TalObject_HasAttrString(nullable(obj), name));
}

// The value is passed through nullable too, so None as the value becomes a null value.
// object_setattr(obj, name, None) therefore makes the same runtime call as object_delattr(obj,
// name); it does not store None.
TalObject *object_setattr(TalObject *, TalObject *args) {
    TalObject *obj, *name, *value;
    if (!TalArg_ParseTuple(args, "OOO", &obj, &name, &value)) return nullptr;
    return status_result(TalObject_SetAttr(nullable(obj), nullable(name), nullable(value)));
}

// In the format O takes one variable, z# takes two and the last O one, so the four addresses must
// stay in this order. None as the value again turns the call into the one object_delattrstring
// makes.
TalObject *object_setattrstring(TalObject *, TalObject *args) {
    TalObject *obj, *value;
    const char *name;
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "Oz#O", &obj, &name, &size, &value)) return nullptr;
    return status_result(TalObject_SetAttrString(nullable(obj), name, nullable(value)));
}

// Deletion is requested by handing the set routine a literal null value, so this goes through
// TalObject_SetAttr and not through a separate delete call.
TalObject *object_delattr(TalObject *, TalObject *args) {
    TalObject *obj, *name;
    if (!TalArg_ParseTuple(args, "OO", &obj, &name)) return nullptr;
    return status_result(TalObject_SetAttr(nullable(obj), nullable(name), nullptr));
}

// Deletes by the same null value convention as object_delattr, with the name as a C string.
TalObject *object_delattrstring(TalObject *, TalObject *args) {
    TalObject *obj;
    const char *name;
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "Oz#", &obj, &name, &size)) return nullptr;
    return status_result(TalObject_SetAttrString(nullable(obj), name, nullptr));
}

// Serves any object that supports lookup by key, and both the object and the key may be given as
// None to stand for null.
TalObject *object_getitem(TalObject *, TalObject *args) {
    TalObject *obj, *key;
    if (!TalArg_ParseTuple(args, "OO", &obj, &key)) return nullptr;
    return TalObject_GetItem(nullable(obj), nullable(key));
}

// The key is handed over as a bare C string pointer; the object found, or null on failure, is
// returned as it comes.
TalObject *mapping_getitemstring(TalObject *, TalObject *args) {
    TalObject *obj;
    const char *key;
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "Oz#", &obj, &key, &size)) return nullptr;
    return TalMapping_GetItemString(nullable(obj), key);
}

// The result goes through flag_result, while mapping_haskeywitherror sends its result through
// status_result. Keep the two conversions apart, as they match different runtime calls.
TalObject *mapping_haskey(TalObject *, TalObject *args) {
    TalObject *obj, *key;
    if (!TalArg_ParseTuple(args, "OO", &obj, &key)) return nullptr;
    return flag_result(TalMapping_HasKey(nullable(obj), nullable(key)));
}

// The C string form of mapping_haskey, with the same flag conversion.
TalObject *mapping_haskeystring(TalObject *, TalObject *args) {
    TalObject *obj;
    const char *key;
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "Oz#", &obj, &key, &size)) return nullptr;
    return flag_result(TalMapping_HasKeyString(nullable(obj), key));
}

// Uses status_result, the conversion also used by the set and delete wrappers, because this
// runtime call can report an error besides present or absent.
TalObject *mapping_haskeywitherror(TalObject *, TalObject *args) {
    TalObject *obj, *key;
    if (!TalArg_ParseTuple(args, "OO", &obj, &key)) return nullptr;
    return status_result(TalMapping_HasKeyWithError(nullable(obj), nullable(key)));
}

// The C string form of mapping_haskeywitherror; its result is a status for the same reason.
TalObject *mapping_haskeystringwitherror(TalObject *, TalObject *args) {
    TalObject *obj;
    const char *key;
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "Oz#", &obj, &key, &size)) return nullptr;
    return status_result(TalMapping_HasKeyStringWithError(nullable(obj), key));
}

// None as the value becomes null here as well, but unlike attributes, items have a delete call of
// their own, which object_delitem uses.
TalObject *object_setitem(TalObject *, TalObject *args) {
    TalObject *obj, *key, *value;
    if (!TalArg_ParseTuple(args, "OOO", &obj, &key, &value)) return nullptr;
    return status_result(TalObject_SetItem(nullable(obj), nullable(key), nullable(value)));
}

// The parsed length is dropped before the call, so only key and value describe the new item.
TalObject *mapping_setitemstring(TalObject *, TalObject *args) {
    TalObject *obj, *value;
    const char *key;
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "Oz#O", &obj, &key, &size, &value)) return nullptr;
    return status_result(TalMapping_SetItemString(nullable(obj), key, nullable(value)));
}

// Registered twice in the table, as object_delitem and as mapping_delitem, so a change here alters
// both names.
TalObject *object_delitem(TalObject *, TalObject *args) {
    TalObject *obj, *key;
    if (!TalArg_ParseTuple(args, "OO", &obj, &key)) return nullptr;
    return status_result(TalObject_DelItem(nullable(obj), nullable(key)));
}

// Although the name says mapping, the call is the object protocol's TalObject_DelItemString.
TalObject *mapping_delitemstring(TalObject *, TalObject *args) {
    TalObject *obj;
    const char *key;
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "Oz#", &obj, &key, &size)) return nullptr;
    return status_result(TalObject_DelItemString(nullable(obj), key));
}

// Either operand can be null on its own: (None, b) tests a null left side and (a, None) a null
// right side.
TalObject *sequence_concat(TalObject *, TalObject *args) {
    TalObject *a, *b;
    if (!TalArg_ParseTuple(args, "OO", &a, &b)) return nullptr;
    return TalSequence_Concat(nullable(a), nullable(b));
}

// Returns whatever object the runtime gives back, so a caller must use the result and not assume
// that the first operand was changed.
TalObject *sequence_inplaceconcat(TalObject *, TalObject *args) {
    TalObject *a, *b;
    if (!TalArg_ParseTuple(args, "OO", &a, &b)) return nullptr;
    return TalSequence_InPlaceConcat(nullable(a), nullable(b));
}

// The n format reads count as a signed Tal_ssize_t, and it is forwarded without a range check, so
// zero and negative counts reach the runtime as given.
TalObject *sequence_repeat(TalObject *, TalObject *args) {
    TalObject *obj;
    Tal_ssize_t count;
    if (!TalArg_ParseTuple(args, "On", &obj, &count)) return nullptr;
    return TalSequence_Repeat(nullable(obj), count);
}

// Differs from sequence_repeat only in the runtime call; count is again passed on unchecked.
TalObject *sequence_inplacerepeat(TalObject *, TalObject *args) {
    TalObject *obj;
    Tal_ssize_t count;
    if (!TalArg_ParseTuple(args, "On", &obj, &count)) return nullptr;
    return TalSequence_InPlaceRepeat(nullable(obj), count);
}

// The index is forwarded as written, so -1 arrives at the runtime as -1 and is not adjusted here.
TalObject *sequence_getitem(TalObject *, TalObject *args) {
    TalObject *obj;
    Tal_ssize_t index;
    if (!TalArg_ParseTuple(args, "On", &obj, &index)) return nullptr;
    return TalSequence_GetItem(nullable(obj), index);
}

// With None as the value the runtime receives a null item at that index, not the None object.
TalObject *sequence_setitem(TalObject *, TalObject *args) {
    TalObject *obj, *value;
    Tal_ssize_t index;
    if (!TalArg_ParseTuple(args, "OnO", &obj, &index, &value)) return nullptr;
    return status_result(TalSequence_SetItem(nullable(obj), index, nullable(value)));
}

// Index handling is left to the runtime, as in sequence_getitem; the outcome comes back as a
// status.
TalObject *sequence_delitem(TalObject *, TalObject *args) {
    TalObject *obj;
    Tal_ssize_t index;
    if (!TalArg_ParseTuple(args, "On", &obj, &index)) return nullptr;
    return status_result(TalSequence_DelItem(nullable(obj), index));
}

// Both bounds go through unclipped and unordered, so low above high or a bound past the end is the
// runtime's case to settle. None as the value becomes null.
TalObject *sequence_setslice(TalObject *, TalObject *args) {
    TalObject *obj, *value;
    Tal_ssize_t low, high;
    if (!TalArg_ParseTuple(args, "OnnO", &obj, &low, &high, &value)) return nullptr;
    return status_result(TalSequence_SetSlice(nullable(obj), low, high, nullable(value)));
}

// Takes the same raw bounds as sequence_setslice but has its own delete call and no value
// argument.
TalObject *sequence_delslice(TalObject *, TalObject *args) {
    TalObject *obj;
    Tal_ssize_t low, high;
    if (!TalArg_ParseTuple(args, "Onn", &obj, &low, &high)) return nullptr;
    return status_result(TalSequence_DelSlice(nullable(obj), low, high));
}

// The count goes through size_result, the conversion also used for lengths.
TalObject *sequence_count(TalObject *, TalObject *args) {
    TalObject *obj, *value;
    if (!TalArg_ParseTuple(args, "OO", &obj, &value)) return nullptr;
    return size_result(TalSequence_Count(nullable(obj), nullable(value)));
}

// Membership uses status_result, not flag_result, since comparing items can fail and that outcome
// has to be told apart from yes and no.
TalObject *sequence_contains(TalObject *, TalObject *args) {
    TalObject *obj, *value;
    if (!TalArg_ParseTuple(args, "OO", &obj, &value)) return nullptr;
    return status_result(TalSequence_Contains(nullable(obj), nullable(value)));
}

// A found position is a size, so it shares its conversion with sequence_count; position 0 is a
// valid answer and must not be read as absence.
TalObject *sequence_index(TalObject *, TalObject *args) {
    TalObject *obj, *value;
    if (!TalArg_ParseTuple(args, "OO", &obj, &value)) return nullptr;
    return size_result(TalSequence_Index(nullable(obj), nullable(value)));
}

// The message is parsed with s and not z#, so there is no length variable, and it is passed
// straight to the runtime together with the sequence.
TalObject *sequence_fast(TalObject *, TalObject *args) {
    TalObject *obj;
    const char *message;
    if (!TalArg_ParseTuple(args, "Os", &obj, &message)) return nullptr;
    return TalSequence_Fast(nullable(obj), message);
}

// Maps script names to handlers. METH_O rows receive the object directly, METH_VARARGS rows a
// tuple that the handler parses, so the flag must match how the function reads its second
// parameter. mapping_length, sequence_length and mapping_delitem are second names for existing
// handlers. The row of nulls ends the table and must stay last.
TalMethodDef methods[] = {
    {"object_repr", object_repr, METH_O, nullptr},
    {"object_ascii", object_ascii, METH_O, nullptr},
    {"object_str", object_str, METH_O, nullptr},
    {"object_bytes", object_bytes, METH_O, nullptr},
    {"object_getattr", object_getattr, METH_VARARGS, nullptr},
    {"object_getattrstring", object_getattrstring, METH_VARARGS, nullptr},
    {"object_hasattr", object_hasattr, METH_VARARGS, nullptr},
    {"object_hasattrstring", object_hasattrstring, METH_VARARGS, nullptr},
    {"object_setattr", object_setattr, METH_VARARGS, nullptr},
    {"object_setattrstring", object_setattrstring, METH_VARARGS, nullptr},
    {"object_delattr", object_delattr, METH_VARARGS, nullptr},
    {"object_delattrstring", object_delattrstring, METH_VARARGS, nullptr},
    {"number_check", number_check, METH_O, nullptr},
    {"mapping_check", mapping_check, METH_O, nullptr},
    {"mapping_size", mapping_size, METH_O, nullptr},
    {"mapping_length", mapping_size, METH_O, nullptr},
    {"object_getitem", object_getitem, METH_VARARGS, nullptr},
    {"mapping_getitemstring", mapping_getitemstring, METH_VARARGS, nullptr},
    {"mapping_haskey", mapping_haskey, METH_VARARGS, nullptr},
    {"mapping_haskeystring", mapping_haskeystring, METH_VARARGS, nullptr},
    {"mapping_haskeywitherror", mapping_haskeywitherror, METH_VARARGS, nullptr},
    {"mapping_haskeystringwitherror", mapping_haskeystringwitherror, METH_VARARGS, nullptr},
    {"object_setitem", object_setitem, METH_VARARGS, nullptr},
    {"mapping_setitemstring", mapping_setitemstring, METH_VARARGS, nullptr},
    {"object_delitem", object_delitem, METH_VARARGS, nullptr},
    {"mapping_delitem", object_delitem, METH_VARARGS, nullptr},
    {"mapping_delitemstring", mapping_delitemstring, METH_VARARGS, nullptr},
    {"mapping_keys", mapping_keys, METH_O, nullptr},
    {"mapping_values", mapping_values, METH_O, nullptr},
    {"mapping_items", mapping_items, METH_O, nullptr},
    {"sequence_check", sequence_check, METH_O, nullptr},
    {"sequence_size", sequence_size, METH_O, nullptr},
    {"sequence_length", sequence_size, METH_O, nullptr},
    {"sequence_concat", sequence_concat, METH_VARARGS, nullptr},
    {"sequence_repeat", sequence_repeat, METH_VARARGS, nullptr},
    {"sequence_inplaceconcat", sequence_inplaceconcat, METH_VARARGS, nullptr},
    {"sequence_inplacerepeat", sequence_inplacerepeat, METH_VARARGS, nullptr},
    {"sequence_getitem", sequence_getitem, METH_VARARGS, nullptr},
    {"sequence_setitem", sequence_setitem, METH_VARARGS, nullptr},
    {"sequence_delitem", sequence_delitem, METH_VARARGS, nullptr},
    {"sequence_setslice", sequence_setslice, METH_VARARGS, nullptr},
    {"sequence_delslice", sequence_delslice, METH_VARARGS, nullptr},
    {"sequence_count", sequence_count, METH_VARARGS, nullptr},
    {"sequence_contains", sequence_contains, METH_VARARGS, nullptr},
    {"sequence_index", sequence_index, METH_VARARGS, nullptr},
    {"sequence_list", sequence_list, METH_O, nullptr},
    {"sequence_tuple", sequence_tuple, METH_O, nullptr},
    {"sequence_fast", sequence_fast, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the whole table to the module and folds the outcome into two values: -1 for a negative
// result, 0 otherwise.
int stableprobe_init_abstract(TalObject *module) { return TalModule_AddFunctions(module, methods) < 0 ? -1 : 0; }
