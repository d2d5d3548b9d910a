/* The runtime's configuration as named options: every field of sys.flags
   (read only) and argv, executable, warnoptions, xoptions,
   module_search_paths and int_max_str_digits, read from and written to
   sys so that the two always agree. Part of libtalvo3.14, built from
   runtime/src. */
#include "Tal.h"
#include "run/run.h"

#include <cstring>

namespace {

/* Options that live in sys under their own name (or a sys attribute);
   settable ones take a list of str, a dict or an int. */
struct SysOption {
    // The name callers pass in, which can differ from the sys attribute: xoptions is kept in
    // sys._xoptions.
    const char *name;
    // Null means the value is no sys attribute: it is read with _TalLong_GetMaxStrDigits and
    // written with _TalLong_SetMaxStrDigits.
    const char *sys_name;
    char settable; /* 'l' list of str, 'd' dict, 'i' int, 0 read only */
};

const SysOption kSysOptions[] = {
    {"argv", "argv", 'l'},          {"executable", "executable", 0},      {"warnoptions", "warnoptions", 'l'},
    {"xoptions", "_xoptions", 'd'}, {"module_search_paths", "path", 'l'}, {"int_max_str_digits", nullptr, 'i'},
};

// Null raises nothing; it tells the caller to try the fields of sys.flags next.
const SysOption *find_sys_option(const char *name) {
    for (const SysOption &o : kSysOptions) {
        if (strcmp(o.name, name) == 0) return &o;
    }
    return nullptr;
}

TalObject *flags_object() {
    /* A runtime started without the launcher gets the default flags. */
    if (TalSys_GetObject("flags") == nullptr && _TalRun_SetSysFlags(TalRunConfig{}) < 0) return nullptr;
    return TalSys_GetObject("flags");
}

/* Index of a sys.flags field, -1 when there is none by that name. */
Tal_ssize_t flag_index(TalObject *flags, const char *name) {
    // The position of a name in __match_args__ is used by TalConfig_Get as an index into
    // sys.flags, so the two must list the fields in the same order.
    TalTypeObject *type = Tal_TYPE(flags);
    TalObject *fields = TalObject_GetAttrString((TalObject *)type, "__match_args__");
    if (fields == nullptr) {
        // A type without the attribute counts as having no fields, so the lookup error must not
        // stay pending behind the -1.
        TalErr_Clear();
        return -1;
    }
    Tal_ssize_t found = -1;
    for (Tal_ssize_t i = 0; TalTuple_Check(fields) && i < TalTuple_GET_SIZE(fields); i++) {
        const char *f = TalUnicode_AsUTF8(TalTuple_GET_ITEM(fields, i));
        if (f != nullptr && strcmp(f, name) == 0) found = i;
    }
    Tal_DECREF(fields);
    return found;
}

TalObject *unknown(const char *name) {
    TalErr_Format(TalExc_ValueError, "unknown config option name: %s", name);
    return nullptr;
}

/* A copy of a sys list or dict, so changing it changes nothing in sys. */
TalObject *copy_of(TalObject *v) {
    // The slice from 0 to the full length is a new list, but its items are the same objects as in
    // sys.
    if (TalList_Check(v)) return TalList_GetSlice(v, 0, TalList_GET_SIZE(v));
    if (TalDict_Check(v)) return TalDict_Copy(v);
    return Tal_NewRef(v);
}

TalObject *sys_option(const SysOption &o) {
    if (o.sys_name == nullptr) return TalLong_FromLong(_TalLong_GetMaxStrDigits());
    // For xoptions a missing dict is created on the way; the other names must already be present
    // in sys.
    TalObject *v = o.settable == 'd' ? TalSys_GetXOptions() : TalSys_GetObject(o.sys_name);
    if (v == nullptr) {
        // The lookup can come back empty with no exception set, so one is raised here; an error
        // that is already pending is kept.
        if (!TalErr_Occurred()) TalErr_Format(TalExc_RuntimeError, "lost sys.%s", o.sys_name);
        return nullptr;
    }
    return copy_of(v);
}

// Expects a list, since it reads with the unchecked list macros. An empty list passes.
bool all_str(TalObject *seq) {
    for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(seq); i++) {
        if (!TalUnicode_Check(TalList_GET_ITEM(seq, i))) return false;
    }
    return true;
}

}  // namespace

TalObject *TalConfig_Get(const char *name) {
    // The table is searched first, so a name that is also a field of sys.flags would take its
    // value from the table.
    if (const SysOption *o = find_sys_option(name)) return sys_option(*o);
    TalObject *flags = flags_object();
    if (flags == nullptr) return nullptr;
    Tal_ssize_t i = flag_index(flags, name);
    if (i < 0) return unknown(name);
    return TalSequence_GetItem(flags, i);
}

// Writes *value only on success; a failure returns -1 with an exception set. A bool passes the
// check, since bool is a subclass of int, and gives 0 or 1.
int TalConfig_GetInt(const char *name, int *value) {
    TalObject *v = TalConfig_Get(name);
    if (v == nullptr) return -1;
    if (!TalLong_Check(v)) {
        Tal_DECREF(v);
        TalErr_Format(TalExc_TypeError, "config option %s is not an int", name);
        return -1;
    }
    int x = TalLong_AsInt(v);
    Tal_DECREF(v);
    // -1 can be a real value, so only the pending exception tells it from an int that does not
    // fit.
    if (x == -1 && TalErr_Occurred()) return -1;
    *value = x;
    return 0;
}

TalObject *TalConfig_Names(void) {
    // Gathering in a set means that a name found both in the table and in sys.flags appears once.
    TalObject *names = TalSet_New(nullptr);
    if (names == nullptr) return nullptr;
    for (const SysOption &o : kSysOptions) {
        TalObject *s = TalUnicode_FromString(o.name);
        if (s == nullptr || TalSet_Add(names, s) < 0) {
            Tal_XDECREF(s);
            Tal_DECREF(names);
            return nullptr;
        }
        Tal_DECREF(s);
    }
    TalObject *flags = flags_object();
    TalObject *fields =
        flags != nullptr ? TalObject_GetAttrString((TalObject *)Tal_TYPE(flags), "__match_args__") : nullptr;
    if (fields == nullptr) {
        Tal_DECREF(names);
        return nullptr;
    }
    for (Tal_ssize_t i = 0; TalTuple_Check(fields) && i < TalTuple_GET_SIZE(fields); i++) {
        if (TalSet_Add(names, TalTuple_GET_ITEM(fields, i)) < 0) {
            Tal_DECREF(fields);
            Tal_DECREF(names);
            return nullptr;
        }
    }
    Tal_DECREF(fields);
    TalObject *frozen = TalFrozenSet_New(names);
    Tal_DECREF(names);
    return frozen;
}

int TalConfig_Set(const char *name, TalObject *value) {
    const SysOption *o = find_sys_option(name);
    // The flags are consulted just to choose the message: an unknown name and a read-only one both
    // raise ValueError.
    if (o == nullptr) {
        TalObject *flags = flags_object();
        if (flags == nullptr) return -1;
        if (flag_index(flags, name) < 0) return unknown(name), -1;
    }
    if (o == nullptr || o->settable == 0) {
        TalErr_Format(TalExc_ValueError, "cannot set read-only option %s", name);
        return -1;
    }
    if (o->settable == 'i') {
        if (!TalLong_Check(value)) {
            TalErr_Format(TalExc_TypeError, "%s must be an int, not %.100s", name, Tal_TYPE(value)->tp_name);
            return -1;
        }
        int digits = TalLong_AsInt(value);
        if (digits == -1 && TalErr_Occurred()) return -1;
        return _TalLong_SetMaxStrDigits(digits) < 0 ? -1 : 0;
    }
    if (o->settable == 'd') {
        if (!TalDict_Check(value)) {
            TalErr_Format(TalExc_TypeError, "%s must be a dict, not %.100s", name, Tal_TYPE(value)->tp_name);
            return -1;
        }
    } else {
        if (!TalList_Check(value)) {
            TalErr_Format(TalExc_TypeError, "%s must be a list, not %.100s", name, Tal_TYPE(value)->tp_name);
            return -1;
        }
    }
    // The copy is what goes into sys, so later changes to the caller's list or dict do not show
    // there. all_str checks the copy too, which makes the list that was checked the very one that
    // is stored.
    TalObject *copy = copy_of(value);
    if (copy == nullptr) return -1;
    if (o->settable == 'l' && !all_str(copy)) {
        Tal_DECREF(copy);
        TalErr_Format(TalExc_TypeError, "%s must be a list of str", name);
        return -1;
    }
    int r = TalSys_SetObject(o->sys_name, copy);
    Tal_DECREF(copy);
    return r;
}

TalObject *_Tal_GetConfigsAsDict(void) {
    TalObject *names = TalConfig_Names();
    if (names == nullptr) return nullptr;
    TalObject *dict = TalDict_New();
    TalObject *it = dict != nullptr ? TalObject_GetIter(names) : nullptr;
    // The iterator keeps the set alive, so this reference can go at once.
    Tal_DECREF(names);
    if (it == nullptr) {
        Tal_XDECREF(dict);
        return nullptr;
    }
    TalObject *key;
    while ((key = TalIter_Next(it)) != nullptr) {
        const char *s = TalUnicode_AsUTF8(key);
        TalObject *v = s != nullptr ? TalConfig_Get(s) : nullptr;
        int r = v != nullptr ? TalDict_SetItem(dict, key, v) : -1;
        Tal_XDECREF(v);
        Tal_DECREF(key);
        if (r < 0) break;
    }
    Tal_DECREF(it);
    // TalIter_Next returns null at the end and also on an error, and the loop breaks when an
    // option cannot be read. In both error cases an exception is pending, and the partly filled
    // dict is dropped.
    if (TalErr_Occurred()) Tal_CLEAR(dict);
    return dict;
}

// Gives the live dict held by sys, with no new reference; TalConfig_Get returns a copy of it.
TalObject *TalSys_GetXOptions(void) {
    TalObject *x = TalSys_GetObject("_xoptions");
    if (x != nullptr && TalDict_Check(x)) return x;
    TalObject *fresh = TalDict_New();
    if (fresh == nullptr) return nullptr;
    int r = TalSys_SetObject("_xoptions", fresh);
    Tal_DECREF(fresh);
    // The local reference is already gone, so the dict is fetched again from sys, which now holds
    // it.
    return r < 0 ? nullptr : TalSys_GetObject("_xoptions");
}
