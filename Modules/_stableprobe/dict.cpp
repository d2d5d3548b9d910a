/* _stableprobe unit dict. Level 1: None is the runtime's object, counts
   change inline, type checks read the object's head. */
#define TAL_STABLE_INTERFACE 1
#include "stableprobe.h"

namespace {

// Bit 29 of a type's flag word, 0x20000000. The number is the runtime's, so it has to agree with
// the flags that TalType_GetFlags returns.
constexpr unsigned long DICT_SUBCLASS_FLAG = 1UL << 29;

// Answers from the type's flag word, so a subclass that carries the bit counts as a dictionary
// without a walk over its bases. The null test has to come before Tal_TYPE, which reads the
// object's head.
TalObject *dict_check(TalObject *, TalObject *obj) {
    obj = nullable(obj);
    if (refuse_null(obj)) return nullptr;
    // The comparison turns the masked value, 0 or 536870912, into a plain truth value.
    return flag_result((TalType_GetFlags(Tal_TYPE(obj)) & DICT_SUBCLASS_FLAG) != 0);
}

// Compares type pointers, so an instance of a subclass gives false here while dict_check can still
// give true.
TalObject *dict_checkexact(TalObject *, TalObject *obj) {
    obj = nullable(obj);
    if (refuse_null(obj)) return nullptr;
    return flag_result(Tal_TYPE(obj) == &TalDict_Type);
}

TalObject *dict_new(TalObject *, TalObject *) { return TalDict_New(); }

TalObject *dictproxy_new(TalObject *, TalObject *obj) { return TalDictProxy_New(nullable(obj)); }

/* The one wrapper that passes None on as the None object. */
TalObject *dict_clear(TalObject *, TalObject *obj) {
    // No status is read from this call, so the None returned below does not tell whether anything
    // was cleared.
    TalDict_Clear(obj);
    return Tal_NewRef(Tal_None);
}

TalObject *dict_copy(TalObject *, TalObject *obj) { return TalDict_Copy(nullable(obj)); }

// The count is no object, so size_result builds the returned one; the copy and the key, value and
// item lists go out as the runtime made them.
TalObject *dict_size(TalObject *, TalObject *obj) { return size_result(TalDict_Size(nullable(obj))); }

TalObject *dict_keys(TalObject *, TalObject *obj) { return TalDict_Keys(nullable(obj)); }

TalObject *dict_values(TalObject *, TalObject *obj) { return TalDict_Values(nullable(obj)); }

TalObject *dict_items(TalObject *, TalObject *obj) { return TalDict_Items(nullable(obj)); }

// The lookup can yield null for an absent key, so lookup_result also gets TalExc_KeyError to
// report that case with.
TalObject *dict_getitem(TalObject *, TalObject *args) {
    TalObject *dict, *key;
    // "O" stores borrowed references, which is why no path out of these wrappers drops dict or
    // key.
    if (!TalArg_ParseTuple(args, "OO", &dict, &key)) return nullptr;
    return lookup_result(TalDict_GetItem(nullable(dict), nullable(key)), TalExc_KeyError);
}

TalObject *dict_getitemwitherror(TalObject *, TalObject *args) {
    TalObject *dict, *key;
    if (!TalArg_ParseTuple(args, "OO", &dict, &key)) return nullptr;
    return lookup_result(TalDict_GetItemWithError(nullable(dict), nullable(key)), TalExc_KeyError);
}

TalObject *dict_getitemstring(TalObject *, TalObject *args) {
    TalObject *dict;
    const char *key;
    // "z#" writes a pointer and a length, so the parser needs this target even though the lookup
    // takes the pointer alone. With "z", None as the key arrives as a null pointer.
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "Oz#", &dict, &key, &size)) return nullptr;
    return lookup_result(TalDict_GetItemString(nullable(dict), key), TalExc_KeyError);
}

TalObject *dict_contains(TalObject *, TalObject *args) {
    TalObject *dict, *key;
    if (!TalArg_ParseTuple(args, "OO", &dict, &key)) return nullptr;
    // The answer is an int and not an object, hence status_result and not lookup_result.
    return status_result(TalDict_Contains(nullable(dict), nullable(key)));
}

// None becomes null in all three places, the value included, so this wrapper cannot store None in
// a dictionary.
TalObject *dict_setitem(TalObject *, TalObject *args) {
    TalObject *dict, *key, *value;
    if (!TalArg_ParseTuple(args, "OOO", &dict, &key, &value)) return nullptr;
    return status_result(TalDict_SetItem(nullable(dict), nullable(key), nullable(value)));
}

TalObject *dict_setitemstring(TalObject *, TalObject *args) {
    TalObject *dict, *value;
    const char *key;
    Tal_ssize_t size;
    // Three arguments fill five targets: the object, the key's pointer and length, then the value.
    // The targets must keep the order of the format.
    if (!TalArg_ParseTuple(args, "Oz#O", &dict, &key, &size, &value)) return nullptr;
    return status_result(TalDict_SetItemString(nullable(dict), key, nullable(value)));
}

TalObject *dict_delitem(TalObject *, TalObject *args) {
    TalObject *dict, *key;
    if (!TalArg_ParseTuple(args, "OO", &dict, &key)) return nullptr;
    return status_result(TalDict_DelItem(nullable(dict), nullable(key)));
}

TalObject *dict_delitemstring(TalObject *, TalObject *args) {
    TalObject *dict;
    const char *key;
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "Oz#", &dict, &key, &size)) return nullptr;
    return status_result(TalDict_DelItemString(nullable(dict), key));
}

// Makes one step of a walk whose state stays with the caller. Start with position 0, then pass the
// second item of the returned tuple as the next position, until None comes back.
TalObject *dict_next(TalObject *, TalObject *args) {
    TalObject *dict;
    // "n" writes a full Tal_ssize_t, so a narrower variable here would be overrun.
    Tal_ssize_t position;
    if (!TalArg_ParseTuple(args, "On", &dict, &position)) return nullptr;
    // Both pointers start with a marker value, so that the end of the walk can be checked for
    // having left them untouched.
    TalObject *key = static_cast<TalObject *>(UNINITIALIZED_PTR);
    TalObject *value = static_cast<TalObject *>(UNINITIALIZED_PTR);
    int result = TalDict_Next(nullable(dict), &position, &key, &value);
    // position now holds the value that TalDict_Next advanced. "O" takes new references to key and
    // value, which the dictionary merely lends.
    if (result != 0) return Tal_BuildValue("inOO", result, position, key, value);
    STABLEPROBE_ASSERT(key == UNINITIALIZED_PTR);
    STABLEPROBE_ASSERT(value == UNINITIALIZED_PTR);
    // A result of 0 can mean the end of the walk or a failure. Without this test a failure would
    // return None with an exception still set.
    if (TalErr_Occurred()) return nullptr;
    return Tal_NewRef(Tal_None);
}

TalObject *dict_merge(TalObject *, TalObject *args) {
    TalObject *dict, *other;
    int override;
    if (!TalArg_ParseTuple(args, "OOi", &dict, &other, &override)) return nullptr;
    // override is handed on as parsed, so ints other than 0 and 1 reach the runtime too.
    return status_result(TalDict_Merge(nullable(dict), nullable(other), override));
}

TalObject *dict_update(TalObject *, TalObject *args) {
    TalObject *dict, *other;
    if (!TalArg_ParseTuple(args, "OO", &dict, &other)) return nullptr;
    return status_result(TalDict_Update(nullable(dict), nullable(other)));
}

// Takes the same three arguments as dict_merge, with a sequence of key and value pairs in place of
// the second mapping.
TalObject *dict_mergefromseq2(TalObject *, TalObject *args) {
    TalObject *dict, *pairs;
    int override;
    if (!TalArg_ParseTuple(args, "OOi", &dict, &pairs, &override)) return nullptr;
    return status_result(TalDict_MergeFromSeq2(nullable(dict), nullable(pairs), override));
}

// The flag decides what a wrapper's second parameter is: the bare object for METH_O, a tuple to
// parse for METH_VARARGS. Changing a flag without the function makes it read the wrong thing. The
// all-null entry ends the table, and the table must outlive the functions made from it.
TalMethodDef methods[] = {
    {"dict_check", dict_check, METH_O, nullptr},
    {"dict_checkexact", dict_checkexact, METH_O, nullptr},
    {"dict_new", dict_new, METH_NOARGS, nullptr},
    {"dictproxy_new", dictproxy_new, METH_O, nullptr},
    {"dict_clear", dict_clear, METH_O, nullptr},
    {"dict_copy", dict_copy, METH_O, nullptr},
    {"dict_size", dict_size, METH_O, nullptr},
    {"dict_getitem", dict_getitem, METH_VARARGS, nullptr},
    {"dict_getitemwitherror", dict_getitemwitherror, METH_VARARGS, nullptr},
    {"dict_getitemstring", dict_getitemstring, METH_VARARGS, nullptr},
    {"dict_contains", dict_contains, METH_VARARGS, nullptr},
    {"dict_setitem", dict_setitem, METH_VARARGS, nullptr},
    {"dict_setitemstring", dict_setitemstring, METH_VARARGS, nullptr},
    {"dict_delitem", dict_delitem, METH_VARARGS, nullptr},
    {"dict_delitemstring", dict_delitemstring, METH_VARARGS, nullptr},
    {"dict_keys", dict_keys, METH_O, nullptr},
    {"dict_values", dict_values, METH_O, nullptr},
    {"dict_items", dict_items, METH_O, nullptr},
    {"dict_next", dict_next, METH_VARARGS, nullptr},
    {"dict_merge", dict_merge, METH_VARARGS, nullptr},
    {"dict_update", dict_update, METH_VARARGS, nullptr},
    {"dict_mergefromseq2", dict_mergefromseq2, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Folds a negative status to -1 and other values to 0.
int stableprobe_init_dict(TalObject *module) { return TalModule_AddFunctions(module, methods) < 0 ? -1 : 0; }
