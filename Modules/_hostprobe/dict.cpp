/* _hostprobe unit dict: the reference-returning lookups, set-default, pop
   and an iteration self-test. */
#include "probeargs.h"

namespace {

// Calls the dictionary functions and checks that their return code and their output pointer agree.
// Outputs start as a marker value, so one that was left unwritten fails an assertion.
// lookup_result and pop_result turn code and output into a script value, and codes outside the
// contract of a lookup or set-default end the process here.
[[noreturn]] void invalid_code(const char *probe, const char *message) { _Tal_FatalErrorFunc(probe, message); }

TalObject *dict_containsstring(TalObject *, TalObject *args) {
    TalObject *dict;
    const char *key;
    Tal_ssize_t size;
    // z# also accepts None, which arrives as a null key.
    if (!TalArg_ParseTuple(args, "Oz#", &dict, &key, &size)) {
        return nullptr;
    }
    return hostprobe_int_result(TalDict_ContainsString(hostprobe_nullable(dict), key));
}

// Code 1 hands on the new reference in value, and -1 passes the pending exception on. For 0 the
// KeyError class is returned as an ordinary value, not raised, so a script can tell a missing key
// from a failed lookup.
TalObject *lookup_result(int rc, TalObject *value, const char *probe, const char *message) {
    switch (rc) {
    case 1:
        return value;
    case 0:
        HOSTPROBE_ASSERT(value == NULL);
        return Tal_NewRef(TalExc_KeyError);
    case -1:
        HOSTPROBE_ASSERT(value == NULL);
        return nullptr;
    default:
        // invalid_code does not return, which is why this branch needs no return value.
        invalid_code(probe, message);
    }
}

TalObject *dict_getitemref(TalObject *, TalObject *args) {
    TalObject *dict, *key;
    if (!TalArg_ParseTuple(args, "OO", &dict, &key)) {
        return nullptr;
    }
    TalObject *value = UNINITIALIZED_PTR;
    int rc = TalDict_GetItemRef(hostprobe_nullable(dict), hostprobe_nullable(key), &value);
    return lookup_result(rc, value, "dict_getitemref", "TalDict_GetItemRef() returned invalid code");
}

TalObject *dict_getitemstringref(TalObject *, TalObject *args) {
    TalObject *dict;
    const char *key;
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "Oz#", &dict, &key, &size)) {
        return nullptr;
    }
    TalObject *value = UNINITIALIZED_PTR;
    int rc = TalDict_GetItemStringRef(hostprobe_nullable(dict), key, &value);
    return lookup_result(rc, value, "dict_getitemstringref", "TalDict_GetItemStringRef() returned invalid code");
}

TalObject *dict_setdefault(TalObject *, TalObject *args) {
    TalObject *dict, *key, *default_value;
    if (!TalArg_ParseTuple(args, "OOO", &dict, &key, &default_value)) {
        return nullptr;
    }
    // The runtime returns a borrowed reference here, so one is added for the caller; a null from a
    // failure stays null.
    return Tal_XNewRef(
        TalDict_SetDefault(hostprobe_nullable(dict), hostprobe_nullable(key), hostprobe_nullable(default_value)));
}

TalObject *dict_setdefaultref(TalObject *, TalObject *args) {
    TalObject *dict, *key, *default_value;
    if (!TalArg_ParseTuple(args, "OOO", &dict, &key, &default_value)) {
        return nullptr;
    }
    // Converted once and kept, because the result is compared with this same pointer below.
    default_value = hostprobe_nullable(default_value);
    TalObject *result = UNINITIALIZED_PTR;
    switch (TalDict_SetDefaultRef(hostprobe_nullable(dict), hostprobe_nullable(key), default_value, &result)) {
    // 0 means that the key was missing and the default was inserted, so the result has to be the
    // default itself. 1 means that the key was present, and its value is returned. Both give a new
    // reference.
    case 0:
        HOSTPROBE_ASSERT(result == default_value);
        return result;
    case 1:
        return result;
    case -1:
        HOSTPROBE_ASSERT(result == NULL);
        return nullptr;
    default:
        invalid_code("dict_setdefaultref", "TalDict_SetDefaultRef() returned invalid code");
    }
}

// Found gives (1, value), missing gives (0, None) and a negative code gives null with the
// exception.
TalObject *pop_result(int rc, TalObject *result) {
    if (rc < 0) {
        HOSTPROBE_ASSERT(result == NULL);
        return nullptr;
    }
    if (rc == 1) {
        HOSTPROBE_ASSERT(result != NULL);
        // N hands the popped reference over to the tuple, whereas O below adds one to the shared
        // None.
        return Tal_BuildValue("iN", 1, result);
    }
    HOSTPROBE_ASSERT(result == NULL);
    return Tal_BuildValue("iO", 0, Tal_None);
}

TalObject *dict_pop(TalObject *, TalObject *args) {
    TalObject *dict, *key;
    if (!TalArg_ParseTuple(args, "OO", &dict, &key)) {
        return nullptr;
    }
    TalObject *result = UNINITIALIZED_PTR;
    int rc = TalDict_Pop(hostprobe_nullable(dict), hostprobe_nullable(key), &result);
    return pop_result(rc, result);
}

TalObject *dict_pop_null(TalObject *, TalObject *args) {
    TalObject *dict, *key;
    if (!TalArg_ParseTuple(args, "OO", &dict, &key)) {
        return nullptr;
    }
    // With a null output pointer the removed value is not handed back, so the status code is the
    // whole result.
    return hostprobe_int_result(TalDict_Pop(hostprobe_nullable(dict), hostprobe_nullable(key), nullptr));
}

TalObject *dict_popstring(TalObject *, TalObject *args) {
    TalObject *dict;
    const char *key;
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "Oz#", &dict, &key, &size)) {
        return nullptr;
    }
    TalObject *result = UNINITIALIZED_PTR;
    int rc = TalDict_PopString(hostprobe_nullable(dict), key, &result);
    return pop_result(rc, result);
}

TalObject *dict_popstring_null(TalObject *, TalObject *args) {
    TalObject *dict;
    const char *key;
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "Oz#", &dict, &key, &size)) {
        return nullptr;
    }
    // The string key form of dict_pop_null: no output, just the status.
    return hostprobe_int_result(TalDict_PopString(hostprobe_nullable(dict), key, nullptr));
}

/* Iterates dictionaries of 0 to 199 entries, replacing every value while
   iterating; the end call must leave its outputs untouched. */
TalObject *test_dict_iteration(TalObject *, TalObject *) {
    // Starting at 0 covers the empty dictionary, where the first call already ends the iteration
    // and must leave k and v alone.
    for (long n = 0; n < 200; n++) {
        TalObject *dict = TalDict_New();
        if (dict == nullptr) {
            return nullptr;
        }
        for (long i = 0; i < n; i++) {
            TalObject *v = TalLong_FromLong(i);
            // The same object serves as key and value, so n = 3 gives {0: 0, 1: 1, 2: 2}. The
            // dictionary takes its own references, hence the release of v afterwards.
            if (v == nullptr || TalDict_SetItem(dict, v, v) < 0) {
                Tal_XDECREF(v);
                Tal_DECREF(dict);
                return nullptr;
            }
            Tal_DECREF(v);
        }
        Tal_ssize_t pos = 0, seen = 0;
        TalObject *k = UNINITIALIZED_PTR, *v = UNINITIALIZED_PTR;
        // k and v are borrowed from the dictionary and must not be released here. pos belongs to
        // the iteration and is not an entry number to rely on.
        while (TalDict_Next(dict, &pos, &k, &v)) {
            HOSTPROBE_ASSERT(k != UNINITIALIZED_PTR);
            HOSTPROBE_ASSERT(v != UNINITIALIZED_PTR);
            seen++;
            TalObject *next = TalLong_FromLong(TalLong_AsLong(v) + 1);
            // Replacing the value of an existing key keeps the set of keys unchanged, which is
            // what allows it during iteration; inserting or deleting keys would not be. The n = 3
            // dictionary ends as {0: 1, 1: 2, 2: 3}.
            if (next == nullptr || TalDict_SetItem(dict, k, next) < 0) {
                Tal_XDECREF(next);
                Tal_DECREF(dict);
                return nullptr;
            }
            Tal_DECREF(next);
            // Reset on each round so that the assertions after the loop see whether the final call
            // wrote to them.
            k = UNINITIALIZED_PTR;
            v = UNINITIALIZED_PTR;
        }
        HOSTPROBE_ASSERT(k == UNINITIALIZED_PTR);
        HOSTPROBE_ASSERT(v == UNINITIALIZED_PTR);
        Tal_DECREF(dict);
        // Catches entries that were skipped or visited twice. The dictionary is already released,
        // so this exit has nothing left to free.
        if (seen != n) {
            TalErr_SetString(TalExc_AssertionError, "test_dict_iteration: dict iteration went wrong ");
            return nullptr;
        }
    }
    Tal_RETURN_NONE;
}

TalMethodDef dict_methods[] = {
    {"dict_containsstring", dict_containsstring, METH_VARARGS, nullptr},
    {"dict_getitemref", dict_getitemref, METH_VARARGS, nullptr},
    {"dict_getitemstringref", dict_getitemstringref, METH_VARARGS, nullptr},
    {"dict_setdefault", dict_setdefault, METH_VARARGS, nullptr},
    {"dict_setdefaultref", dict_setdefaultref, METH_VARARGS, nullptr},
    {"dict_pop", dict_pop, METH_VARARGS, nullptr},
    {"dict_pop_null", dict_pop_null, METH_VARARGS, nullptr},
    {"dict_popstring", dict_popstring, METH_VARARGS, nullptr},
    {"dict_popstring_null", dict_popstring_null, METH_VARARGS, nullptr},
    {"test_dict_iteration", test_dict_iteration, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int hostprobe_init_dict(TalObject *m) { return TalModule_AddFunctions(m, dict_methods); }
