/* The slower halves of the evaluation loop's instructions: exception
   table lookup, method lookup for calls, arithmetic fast paths, name
   lookup errors, unpacking, import, raise, except and except* checks,
   match statements, intrinsics, with statements, calls with * and **,
   awaitables. Part of libtalvo3.14, built from runtime/src. */
#include "vm/ceval_ops.h"
#include "internal/signals.h"
#include "internal/typeobject.h"
#include "internal/dict.h"
#include "vm/name_cache.h"

#include <initializer_list>
#include <string>

/* ---- exception table ----------------------------------------------------- */

bool vm_find_handler(TalCodeObject *co, int offset, VMHandler *out) {
    // Returns the first table entry whose range holds offset. Each entry is four variable-length
    // numbers in a row: start, length, target, and depth joined with the lasti flag. A code object
    // without a bytes table has no handlers, which gives a plain false with no exception set. *out
    // is written only when the result is true.
    TalObject *table = co->co_exceptiontable;
    if (table == nullptr || !TalBytes_Check(table)) return false;
    const uint8_t *p = (const uint8_t *)TalBytes_AS_STRING(table);
    const uint8_t *end = p + TalBytes_GET_SIZE(table);
    // Reads one number, most significant group first, six bits per byte, with bit 64 meaning that
    // another byte follows. The bytes 0x41 0x05 give 1, then (1 << 6) | 5 = 69. Bit 128 is masked
    // off and plays no part in the value. At the end of the table it stops and returns what it
    // has, or 0 if nothing was left.
    auto varint = [&]() -> int {
        if (p >= end) return 0;
        unsigned b = *p++;
        unsigned value = b & 63;
        while ((b & 64) && p < end) {
            b = *p++;
            value = (value << 6) | (b & 63);
        }
        return (int)value;
    };
    while (p < end) {
        int start = varint();
        int length = varint();
        int target = varint();
        int depth_lasti = varint();
        // The early exit depends on entries being sorted by start: once one begins beyond offset,
        // no later entry could cover it. An unsorted table would make handlers invisible here.
        if (offset < start) return false;
        // The range excludes its end, so start 10 with length 4 covers offsets 10 to 13, and 14
        // moves on to the next entry.
        if (offset < start + length) {
            out->target = target;
            // The low bit is the lasti flag and the rest is the stack depth: a stored 7 means
            // depth 3 with lasti set, a stored 6 means depth 3 without it.
            out->depth = depth_lasti >> 1;
            out->lasti = (depth_lasti & 1) != 0;
            return true;
        }
    }
    return false;
}

/* ---- methods ------------------------------------------------------------- */

namespace {

/* The method load of `name` from `obj` once its type is known to hold the
   method descriptor `descr` (borrowed): the instance's own attribute, or
   the descriptor to call with obj as first argument (*unbound). */
TalObject *method_from_descr(TalObject *obj, TalObject *name, TalObject *descr, bool *unbound) {
    // A method descriptor does not override instance attributes, so the instance dict is asked
    // first. A hit there is returned as an ordinary value and *unbound is left as the caller set
    // it, which is why both callers in this document clear it beforehand.
    TalObject **dictptr = _TalObject_GetDictPtr(obj);
    if (dictptr != nullptr && *dictptr != nullptr) {
        /* The lookup may run a key's __eq__, which could change the type. */
        TalObject *dict = Tal_NewRef(*dictptr);
        TalObject *attr = nullptr;
        // descr arrives borrowed from the type. If the lookup ran code that changed the type, the
        // last reference could go, so one is held across the call. On a miss that same reference
        // becomes the result.
        Tal_INCREF(descr);
        int found = TalDict_GetItemRef(dict, name, &attr);
        Tal_DECREF(dict);
        // A found attribute and a failed lookup both drop the held descriptor. The failure returns
        // NULL with its exception set.
        if (found != 0) {
            Tal_DECREF(descr);
            return found < 0 ? nullptr : attr;
        }
        *unbound = true;
        return descr;
    }
    *unbound = true;
    return Tal_NewRef(descr);
}

/* The attribute of the instance's own dict, or NULL with nothing set when
   it has none of that name (or no dict). */
TalObject *instance_attr(TalObject *obj, TalObject *name, bool *found) {
    // The dict is held by its own reference during the lookup, since key comparison can run code
    // that replaces the instance's dict. A failed lookup also sets *found, with a NULL result, so
    // that the caller passes the exception on instead of trying again.
    TalObject **dictptr = _TalObject_ComputedDictPointer(obj);
    *found = false;
    if (dictptr == nullptr || *dictptr == nullptr) return nullptr;
    TalObject *dict = Tal_NewRef(*dictptr);
    TalObject *res = nullptr;
    int rc = TalDict_GetItemRef(dict, name, &res);
    Tal_DECREF(dict);
    *found = rc != 0;
    return res;
}

}  // namespace

// Loads an attribute for a call without building a bound method where it can. With *unbound true,
// the result is the function to call with obj put in front of the arguments; with false, it is
// called with the arguments alone. The result is a new reference in both cases, or NULL with an
// exception.
TalObject *vm_get_method(TalObject *obj, TalObject *name, bool *unbound) {
    *unbound = false;
    TalTypeObject *tp = Tal_TYPE(obj);
    // A type with its own tp_getattro may compute attributes in any way, so the shortcut, which
    // copies the generic lookup order, would give wrong answers for it.
    if (tp->tp_getattro != TalObject_GenericGetAttr || !TalUnicode_Check(name)) {
        return TalObject_GetAttr(obj, name);
    }
    TalObject *descr = _TalType_Lookup(tp, name);
    // Properties, class methods and other descriptors need their own binding step, and a name
    // missing from the type may still be in the instance. The full lookup covers both.
    if (descr == nullptr || !TalType_HasFeature(Tal_TYPE(descr), Tal_TPFLAGS_METHOD_DESCRIPTOR)) {
        return TalObject_GetAttr(obj, name);
    }
    return method_from_descr(obj, name, descr, unbound);
}

// Loads co_names[name_index] through a cache entry that belongs to that name in this code object.
// The entry records what the type lookup gave, not the attribute's value, so the instance dict is
// still read on each hit. On a miss the entry is refilled and the uncached path does the load.
TalObject *vm_load_attr_cached(TalThreadState *ts, TalCodeObject *co, TalObject *owner, int name_index,
                               bool method, bool *unbound) {
    TalObject *name = TalTuple_GET_ITEM(co->co_names, name_index);
    VMNameCache *c = &vm_code_name_cache(co)[name_index];
    TalTypeObject *tp = Tal_TYPE(owner);
    *unbound = false;
    // A version of 0 marks an empty entry. The method flag must agree because the two kinds of
    // load store opposite facts for one name: a descriptor to call, or the absence of the name in
    // the type. The borrowed attr_descr is used only while the type's version tag still equals the
    // stored one.
    if (c->attr_version != 0 && tp->tp_version_tag == c->attr_version && c->attr_method == method &&
        c->attr_interp_id == ts->interp->id) {
        if (method) return method_from_descr(owner, name, c->attr_descr, unbound);
        // A non-method entry means the type has no such name, so the value can come straight from
        // the instance. Failing that, the full lookup settles the outcome.
        bool found;
        TalObject *res = instance_attr(owner, name, &found);
        if (found) return res;
        return TalObject_GetAttr(owner, name); /* the AttributeError */
    }
    /* Remembered: types with the generic lookup, for a method descriptor
       of theirs, or for a name they do not have at all. */
    c->attr_version = 0;
    // The entry was emptied just before this and its version is filled in last, so whenever the
    // conditions below fail, it stays empty and the next load takes this path again.
    if (tp->tp_getattro == TalObject_GenericGetAttr && TalUnicode_CheckExact(name) && tp->tp_dict != nullptr) {
        TalObject *descr = _TalType_Lookup(tp, name);
        bool usable = method
                          ? descr != nullptr && TalType_HasFeature(Tal_TYPE(descr), Tal_TPFLAGS_METHOD_DESCRIPTOR)
                          : descr == nullptr;
        // The tag is looked at after the type lookup, because that lookup may be what assigns one.
        // Without a valid, nonzero tag there would be nothing to notice a later change of the type
        // by.
        if (usable && (tp->tp_flags & Tal_TPFLAGS_VALID_VERSION_TAG) && tp->tp_version_tag != 0) {
            c->attr_descr = descr;
            c->attr_interp_id = ts->interp->id;
            c->attr_method = method;
            c->attr_version = tp->tp_version_tag;
        }
    }
    // The result comes from the uncached path even when the entry was just filled; the entry first
    // serves the next load.
    return method ? vm_get_method(owner, name, unbound) : TalObject_GetAttr(owner, name);
}

/* ---- arithmetic ------------------------------------------------------------ */

namespace {

using BinaryFunc = TalObject *(*)(TalObject *, TalObject *);

// Power takes three operands, so this and the next function supply None as the modulus to fit the
// two-argument table.
TalObject *op_power(TalObject *a, TalObject *b) { return TalNumber_Power(a, b, Tal_None); }
TalObject *op_ipower(TalObject *a, TalObject *b) { return TalNumber_InPlacePower(a, b, Tal_None); }

/* Indexed by the TAL_NB_* operator numbers. */
const BinaryFunc kBinaryOps[] = {
    TalNumber_Add,
    TalNumber_And,
    TalNumber_FloorDivide,
    TalNumber_Lshift,
    TalNumber_MatrixMultiply,
    TalNumber_Multiply,
    TalNumber_Remainder,
    TalNumber_Or,
    op_power,
    TalNumber_Rshift,
    TalNumber_Subtract,
    TalNumber_TrueDivide,
    TalNumber_Xor,
    TalNumber_InPlaceAdd,
    TalNumber_InPlaceAnd,
    TalNumber_InPlaceFloorDivide,
    TalNumber_InPlaceLshift,
    TalNumber_InPlaceMatrixMultiply,
    TalNumber_InPlaceMultiply,
    TalNumber_InPlaceRemainder,
    TalNumber_InPlaceOr,
    op_ipower,
    TalNumber_InPlaceRshift,
    TalNumber_InPlaceSubtract,
    TalNumber_InPlaceTrueDivide,
    TalNumber_InPlaceXor,
};
// Checks only the number of entries. The order must also follow the operator numbers, with the
// in-place forms repeating the order of the plain ones, since vm_binary_op subtracts one block
// from the other.
static_assert(sizeof(kBinaryOps) / sizeof(kBinaryOps[0]) == TAL_NB_INPLACE_XOR + 1, "one entry per operator");

/* x op y for two exact floats; NULL (no exception) for the operators left
   to the general path. */
TalObject *float_op(double x, double y, int base) {
    switch (base) {
    case TAL_NB_ADD:
        return TalFloat_FromDouble(x + y);
    case TAL_NB_SUBTRACT:
        return TalFloat_FromDouble(x - y);
    case TAL_NB_MULTIPLY:
        return TalFloat_FromDouble(x * y);
    case TAL_NB_TRUE_DIVIDE:
        // Leaves division by zero to the general path, which raises the exception. Computing it
        // here would return an infinity or a NaN as a normal result.
        if (y == 0.0) return nullptr;
        return TalFloat_FromDouble(x / y);
    default:
        return nullptr;
    }
}

}  // namespace

// Tries a fast path for two narrow ints, two exact floats or two exact strings, then falls back to
// the table. Subclasses fail the exact float and string checks, so their overridden operators are
// respected.
TalObject *vm_binary_op(TalObject *a, TalObject *b, int op) {
    if (op < 0 || op > TAL_NB_INPLACE_XOR) {
        TalErr_Format(TalExc_SystemError, "invalid binary operator %d", op);
        return nullptr;
    }
    // Ints, floats and strings are immutable, so an in-place operator gives the same result as the
    // plain one and the fast paths need only one number for both. In-place subtract is entry 23
    // and in-place add is entry 13, giving 10, plain subtract. The fallback still indexes with op,
    // because other types do tell them apart.
    int base = op >= TAL_NB_INPLACE_ADD ? op - TAL_NB_INPLACE_ADD : op;
    int64_t x, y;
    if (vm_narrow_int(a, &x) && vm_narrow_int(b, &y)) {
        if (TalObject *res = vm_narrow_int_op(nullptr, x, y, base)) return res;
        // NULL has two meanings here: with an exception the operation failed, without one the
        // operator is not handled by the fast path and the table below must do it.
        if (TalErr_Occurred()) return nullptr;
    } else if (TalFloat_CheckExact(a) && TalFloat_CheckExact(b)) {
        if (TalObject *res = float_op(TalFloat_AS_DOUBLE(a), TalFloat_AS_DOUBLE(b), base)) return res;
        if (TalErr_Occurred()) return nullptr;
    } else if (base == TAL_NB_ADD && TalUnicode_CheckExact(a) && TalUnicode_CheckExact(b)) {
        return TalUnicode_Concat(a, b);
    }
    return kBinaryOps[op](a, b);
}

// r stays -1 when no fast path applies, otherwise it is the truth value. Only the fallback can
// return something other than True or False, since a rich comparison may give any object.
TalObject *vm_compare(TalObject *a, TalObject *b, int op) {
    int r = -1;
    int64_t x, y;
    if (vm_narrow_int(a, &x) && vm_narrow_int(b, &y)) {
        r = vm_compare_values(x, y, op);
    } else if (TalFloat_CheckExact(a) && TalFloat_CheckExact(b)) {
        r = vm_compare_values(TalFloat_AS_DOUBLE(a), TalFloat_AS_DOUBLE(b), op);
    } else if ((op == Tal_EQ || op == Tal_NE) && TalUnicode_CheckExact(a) && TalUnicode_CheckExact(b)) {
        // Identity is tested first because it decides equality without reading the text. Ordering
        // comparisons of strings are left to the general path.
        bool eq = a == b || _TalUnicode_Equal(a, b);
        // Turns equality into the answer for either operator: for two equal strings, Tal_EQ gives
        // true == true, so 1, and Tal_NE gives true == false, so 0.
        r = eq == (op == Tal_EQ);
    }
    if (r >= 0) return Tal_NewRef(r ? Tal_True : Tal_False);
    return TalObject_RichCompare(a, b, op);
}

/* ---- names ----------------------------------------------------------------- */

void _TalVM_NameError(TalThreadState *ts, TalObject *exc_type, const char *format, TalObject *name) {
    (void)ts;
    // A name that is not a string, or that cannot be encoded as UTF-8, is shown as "?". Any
    // encoding error is cleared so that it does not take the place of the error being reported.
    const char *text = TalUnicode_Check(name) ? TalUnicode_AsUTF8(name) : nullptr;
    if (text == nullptr) {
        TalErr_Clear();
        text = "?";
    }
    TalErr_Format(exc_type, format, text);
    // The exception is taken out of the thread state to attach the name object to it, then put
    // back. The type check also lets UnboundLocalError through, a subclass of NameError, and keeps
    // the cast off other exceptions, such as a memory error raised while formatting.
    TalObject *exc = TalErr_GetRaisedException();
    if (exc != nullptr && TalObject_TypeCheck(exc, (TalTypeObject *)TalExc_NameError)) {
        TalNameErrorObject *ne = (TalNameErrorObject *)exc;
        if (ne->name == nullptr) ne->name = Tal_NewRef(name);
    }
    TalErr_SetRaisedException(exc);
}

namespace {

/* Looks name up in a namespace mapping, straight in the table when it is
   an exact dict: 1 with a new reference in *value, 0 when missing, -1 on
   error. */
int vm_namespace_lookup(TalObject *mapping, TalObject *name, TalObject **value) {
    // Anything but an exact dict, dict subclasses included, goes through the mapping protocol so
    // that an overridden item lookup takes effect.
    if (!TalDict_CheckExact(mapping)) {
        return TalMapping_GetOptionalItem(mapping, name, value);
    }
    *value = Tal_XNewRef(TalDict_GetItemWithError(mapping, name));
    // The dict call returns NULL both for a missing key and for a failure, and the pending
    // exception is what separates 0 from -1.
    if (*value != nullptr) return 1;
    return TalErr_Occurred() ? -1 : 0;
}

}  // namespace

// Globals come before builtins, so a module can shadow a builtin name. An error in either lookup
// ends the search at once; NameError is raised only when both report the name as missing.
TalObject *vm_load_global(TalThreadState *ts, TalObject *globals, TalObject *builtins, TalObject *name) {
    TalObject *v;
    for (TalObject *mapping : {globals, builtins}) {
        int found = vm_namespace_lookup(mapping, name, &v);
        if (found < 0) return nullptr;
        if (found > 0) return v;
    }
    _TalVM_NameError(ts, TalExc_NameError, "name '%.200s' is not defined", name);
    return nullptr;
}

namespace {

/* The keys record of an exact dict whose entries hold their values and
   whose keys are all exact str (so a lookup never runs Talvo code), or
   NULL. */
inline TalDictKeysObject *plain_str_keys(TalObject *mapping) {
    if (!TalDict_CheckExact(mapping)) return nullptr;
    TalDictObject *d = (TalDictObject *)mapping;
    // A dict with a separate value array keeps no values in its key entries, so an entry number
    // could not be used to read one.
    if (d->ma_values != nullptr || d->ma_keys->dk_kind != TAL_DICT_KEYS_UNICODE) return nullptr;
    return d->ma_keys;
}

/* The entry number of name itself (the same object) in keys, or -1. */
Tal_ssize_t entry_of(TalDictKeysObject *keys, TalObject *name) {
    // Requires the very same string object, not just an equal one, because the fast path in
    // vm_load_global_cached confirms an entry by comparing pointers.
    Tal_ssize_t ix = _TalDictKeys_StringLookup(keys, name);
    if (ix < 0 || _TalDictKeys_Entries(keys)[ix].me_key != name) return -1;
    return ix;
}

/* Remembers where a load of name found its value, when the dicts allow. */
void fill_name_cache(TalThreadState *ts, VMNameCache *c, TalObject *globals, TalObject *builtins,
                     TalObject *name) {
    // Clearing interp empties the entry for vm_load_global_cached. It is set again as the last
    // step, so each early return leaves an entry that cannot match.
    c->interp = nullptr;
    TalDictKeysObject *gkeys = plain_str_keys(globals);
    if (gkeys == nullptr) return;
    TalDictKeysObject *bkeys = nullptr;
    Tal_ssize_t ix = entry_of(gkeys, name);
    if (ix < 0) {
        // Equal text under another string object means that globals does define the name. Going on
        // to builtins would cache the shadowed value, so nothing is remembered.
        if (_TalDictKeys_StringLookup(gkeys, name) >= 0) return; /* an equal but different key */
        bkeys = plain_str_keys(builtins);
        if (bkeys == nullptr || (ix = entry_of(bkeys, name)) < 0) return;
    }
    // The globals version is needed even when the value lives in builtins: it is what shows that
    // the name has not been added to globals since, which would shadow the builtin.
    uint32_t gversion = _TalDictKeys_GetVersionForCurrentState(ts->interp, gkeys);
    uint32_t bversion = bkeys != nullptr ? _TalDictKeys_GetVersionForCurrentState(ts->interp, bkeys) : 0;
    // Version 0 means that no version could be given, and without one a later change of the keys
    // could not be noticed.
    if (gversion == 0 || (bkeys != nullptr && bversion == 0)) return;
    c->globals_keys = gkeys;
    c->globals_version = gversion;
    c->builtins_keys = bkeys;
    c->builtins_version = bversion;
    c->index = ix;
    c->interp = ts->interp;
}

}  // namespace

// Repeats a global load from a remembered entry number, skipping the hash lookup. The value itself
// is not cached but read from the entry each time, so assigning a new value to an existing name is
// seen at once. When any check fails, the full lookup runs and refills the entry.
TalObject *vm_load_global_cached(TalThreadState *ts, TalCodeObject *co, TalObject *globals, TalObject *builtins,
                                 int name_index) {
    TalObject *name = TalTuple_GET_ITEM(co->co_names, name_index);
    VMNameCache *c = &vm_code_name_cache(co)[name_index];
    if (c->interp == ts->interp && TalDict_CheckExact(globals)) {
        TalDictKeysObject *keys = ((TalDictObject *)globals)->ma_keys;
        // The address alone is not enough, since a keys record may change in place or be freed and
        // another allocated there. The version must match too.
        if (keys == c->globals_keys && keys->dk_version == c->globals_version) {
            if (c->builtins_keys != nullptr) {
                TalDictKeysObject *bkeys = nullptr;
                if (TalDict_CheckExact(builtins)) bkeys = ((TalDictObject *)builtins)->ma_keys;
                // For a value from builtins, the globals check above proves only that nothing
                // shadows it. The builtins keys must pass the same address and version test before
                // they are read; NULL sends the load to the slow path.
                keys = bkeys == c->builtins_keys && bkeys->dk_version == c->builtins_version ? bkeys : nullptr;
            }
            // The index is checked against the entries in use before the entry is touched. A
            // deleted name leaves no value in its entry, so a NULL value also goes to the full
            // lookup, which may find a builtin or raise NameError.
            if (keys != nullptr && c->index < keys->dk_nentries) {
                TalDictKeyEntry *ep = &_TalDictKeys_Entries(keys)[c->index];
                if (ep->me_key == name && ep->me_value != nullptr) return Tal_NewRef(ep->me_value);
            }
        }
    }
    TalObject *v = vm_load_global(ts, globals, builtins, name);
    // Runs after a successful lookup only. Names that are not exact str are left out, as the
    // cached path depends on plain string keys.
    if (v != nullptr && TalUnicode_CheckExact(name)) fill_name_cache(ts, c, globals, builtins, name);
    return v;
}

TalObject *vm_load_name(TalThreadState *ts, TalObject *locals, TalObject *globals, TalObject *builtins,
                        TalObject *name) {
    // Only a frame that has a namespace mapping can load names this way, so a missing one is an
    // internal error and not a NameError.
    if (locals == nullptr) {
        TalErr_Format(TalExc_SystemError, "no locals when loading %R", name);
        return nullptr;
    }
    TalObject *v = nullptr;
    // Locals may be any mapping, such as one returned by a metaclass's __prepare__, so the generic
    // lookup is used. A miss is not an error there and passes on to globals and builtins.
    if (TalMapping_GetOptionalItem(locals, name, &v) < 0) return nullptr;
    if (v != nullptr) return v;
    return vm_load_global(ts, globals, builtins, name);
}

// Picks the message by the kind of slot: an empty free variable belongs to an enclosing function
// and gives NameError, any other gives UnboundLocalError.
void vm_unbound_local(TalThreadState *ts, TalCodeObject *co, int index) {
    TalObject *name = TalTuple_GET_ITEM(co->co_localsplusnames, index);
    if (vm_local_kind(co, index) & TAL_CO_FAST_FREE) {
        _TalVM_NameError(ts, TalExc_NameError,
                         "cannot access free variable '%s' where it is not associated with a value in "
                         "enclosing scope",
                         name);
    } else {
        _TalVM_NameError(ts, TalExc_UnboundLocalError,
                         "cannot access local variable '%s' where it is not associated with a value", name);
    }
}

/* ---- unpacking -------------------------------------------------------------- */

int vm_unpack_iterable(TalThreadState *ts, TalObject *v, int argcnt, int argcntafter, TalObject **sp) {
    (void)ts;
    // A negative argcntafter means that there is no starred target. The values fill sp[0] to
    // sp[total - 1] in reverse, so the first one lands on top and is stored first. For a, *b, c =
    // [1, 2, 3, 4], total is 3 and the slots become sp[2] = 1, sp[1] = [2, 3], sp[0] = 4.
    bool star = argcntafter >= 0;
    int total = argcnt + (star ? 1 + argcntafter : 0);
    TalObject *it = TalObject_GetIter(v);
    if (it == nullptr) {
        // The clearer message replaces the TypeError only when the type really offers no way to
        // iterate. A TypeError raised inside an object's own __iter__ is kept.
        if (TalErr_ExceptionMatches(TalExc_TypeError) && Tal_TYPE(v)->tp_iter == nullptr &&
            !TalSequence_Check(v)) {
            TalErr_Format(TalExc_TypeError, "cannot unpack non-iterable %.200s object", Tal_TYPE(v)->tp_name);
        }
        return -1;
    }
    int filled = 0;
    // Releases the values stored so far and sets their slots to NULL, so a failed unpacking leaves
    // no references on the stack. It counts only the slots filled by the first loop; those written
    // later need their own cleanup.
    auto fail = [&]() {
        for (int i = 0; i < filled; i++) {
            Tal_CLEAR(sp[total - 1 - i]);
        }
        Tal_DECREF(it);
        return -1;
    };
    for (; filled < argcnt; filled++) {
        TalObject *w = TalIter_Next(it);
        if (w == nullptr) {
            if (TalErr_Occurred()) return fail();
            if (star) {
                TalErr_Format(TalExc_ValueError, "not enough values to unpack (expected at least %d, got %d)",
                              argcnt + argcntafter, filled);
            } else {
                TalErr_Format(TalExc_ValueError, "not enough values to unpack (expected %d, got %d)", argcnt,
                              filled);
            }
            return fail();
        }
        sp[total - 1 - filled] = w;
    }
    if (!star) {
        // One more item is asked for to prove that the iterator is finished. This consumes an item
        // from the iterator when there are too many.
        TalObject *w = TalIter_Next(it);
        if (w == nullptr) {
            if (TalErr_Occurred()) return fail();
            Tal_DECREF(it);
            return 0;
        }
        Tal_DECREF(w);
        // The total is reported only for exact built-in containers, whose size is known without
        // running any code. Another iterable may have no length or may be endless.
        if (TalList_CheckExact(v) || TalTuple_CheckExact(v) || TalDict_CheckExact(v)) {
            TalErr_Format(TalExc_ValueError, "too many values to unpack (expected %d, got %zd)", argcnt,
                          TalObject_Size(v));
        } else {
            TalErr_Format(TalExc_ValueError, "too many values to unpack (expected %d)", argcnt);
        }
        return fail();
    }
    // The star takes everything left, so the iterator is drained into a list first, and the
    // trailing targets are then cut from its end. This does not finish for an endless iterator.
    TalObject *rest = TalSequence_List(it);
    if (rest == nullptr) return fail();
    Tal_ssize_t n = TalList_GET_SIZE(rest);
    // n counts only what followed the leading targets, so they are added back for the message: for
    // a, *b, c, d = [1, 2], argcnt is 1 and n is 1, giving "expected at least 3, got 2".
    if (n < argcntafter) {
        TalErr_Format(TalExc_ValueError, "not enough values to unpack (expected at least %d, got %zd)",
                      argcnt + argcntafter, argcnt + n);
        Tal_DECREF(rest);
        return fail();
    }
    /* The values after the star come from the end of the list. */
    for (int j = 0; j < argcntafter; j++) {
        // With [2, 3, 4] left and argcntafter 1, j = 0 reads item 2, the value 4. The new
        // reference is needed because the list gives up its own when it is shortened below.
        TalObject *w = TalList_GET_ITEM(rest, n - argcntafter + j);
        sp[total - 1 - (argcnt + 1 + j)] = Tal_NewRef(w);
    }
    if (TalList_SetSlice(rest, n - argcntafter, n, nullptr) < 0) {
        // These slots lie outside what filled counts, so they are cleared here before fail()
        // handles the leading ones.
        for (int j = 0; j < argcntafter; j++) Tal_CLEAR(sp[total - 1 - (argcnt + 1 + j)]);
        Tal_DECREF(rest);
        return fail();
    }
    sp[total - 1 - argcnt] = rest;
    Tal_DECREF(it);
    return 0;
}

/* ---- import -------------------------------------------------------------------- */

TalObject *vm_import_name(TalThreadState *ts, TalInterpreterFrame *frame, TalObject *name, TalObject *fromlist,
                          TalObject *level) {
    (void)ts;
    // Import goes through the __import__ found in the frame's builtins, so code that replaces that
    // function sees each import statement. Without an entry there, the import machinery is called
    // directly.
    TalObject *import_func = nullptr;
    if (TalMapping_GetOptionalItemString(frame->f_builtins, "__import__", &import_func) < 0) return nullptr;
    if (import_func == nullptr) {
        int ilevel = TalLong_AsInt(level);
        // -1 is also what a conversion error returns, so the exception state has to be checked
        // before the value is used as a level.
        if (ilevel == -1 && TalErr_Occurred()) return nullptr;
        return TalImport_ImportModuleLevelObject(
            name, frame->f_globals, frame->f_locals != nullptr ? frame->f_locals : Tal_None, fromlist, ilevel);
    }
    TalObject *locals = frame->f_locals != nullptr ? frame->f_locals : Tal_None;
    TalObject *args[5] = {name, frame->f_globals, locals, fromlist, level};
    TalObject *res = TalObject_Vectorcall(import_func, args, 5, nullptr);
    Tal_DECREF(import_func);
    return res;
}

TalObject *vm_import_from(TalThreadState *ts, TalObject *module, TalObject *name) {
    (void)ts;
    TalObject *x = nullptr;
    // A nonzero result is either a found attribute or an error, and in the second case x is NULL
    // with the exception set. Only a plain miss goes on to the fallback.
    if (TalObject_GetOptionalAttr(module, name, &x) != 0) {
        return x;
    }
    TalObject *pkgname = nullptr;
    if (TalObject_GetOptionalAttrString(module, "__name__", &pkgname) < 0) return nullptr;
    // In a circular import, a submodule can already be in the table of loaded modules before it is
    // set as an attribute of its package. For module "a" and name "b", this looks for "a.b" there.
    if (pkgname != nullptr && TalUnicode_Check(pkgname)) {
        TalObject *fullname = TalUnicode_FromFormat("%U.%U", pkgname, name);
        if (fullname == nullptr) {
            Tal_DECREF(pkgname);
            return nullptr;
        }
        x = TalImport_GetModule(fullname);
        Tal_DECREF(fullname);
        if (x != nullptr) {
            Tal_DECREF(pkgname);
            return x;
        }
        if (TalErr_Occurred()) {
            Tal_DECREF(pkgname);
            return nullptr;
        }
    }
    TalObject *path = nullptr;
    // The path only enriches the message, so a failure to read it is dropped and the location is
    // reported as unknown.
    if (TalObject_GetOptionalAttrString(module, "__file__", &path) < 0) TalErr_Clear();
    TalObject *msg;
    TalObject *pkg_text = pkgname != nullptr && TalUnicode_Check(pkgname) ? pkgname : nullptr;
    if (pkg_text == nullptr) {
        msg = TalUnicode_FromFormat("cannot import name '%U' from '<unknown module name>'", name);
    } else if (path != nullptr && TalUnicode_Check(path)) {
        msg = TalUnicode_FromFormat("cannot import name '%U' from '%U' (%U)", name, pkg_text, path);
    } else {
        msg = TalUnicode_FromFormat("cannot import name '%U' from '%U' (unknown location)", name, pkg_text);
    }
    if (msg != nullptr) {
        TalErr_SetImportError(msg, pkg_text != nullptr ? pkg_text : Tal_None, path != nullptr ? path : Tal_None);
        Tal_DECREF(msg);
        // The setter used above takes a message, a module name and a path but not the name being
        // imported, so that is added to the raised exception afterwards, once its type has been
        // checked.
        TalObject *exc = TalErr_GetRaisedException();
        if (exc != nullptr && TalObject_TypeCheck(exc, (TalTypeObject *)TalExc_ImportError)) {
            TalImportErrorObject *ie = (TalImportErrorObject *)exc;
            Tal_XSETREF(ie->name_from, Tal_NewRef(name));
        }
        TalErr_SetRaisedException(exc);
    }
    Tal_XDECREF(pkgname);
    Tal_XDECREF(path);
    return nullptr;
}

int vm_import_star(TalThreadState *ts, TalInterpreterFrame *frame, TalObject *module) {
    (void)ts;
    TalObject *locals = frame->f_locals;
    if (locals == nullptr) {
        TalErr_SetString(TalExc_SystemError, "no locals found during 'import *'");
        return -1;
    }
    TalObject *all = nullptr;
    bool skip_private = false;
    // An __all__ list is taken as the full and exact set of names. Without one, the keys of the
    // module's __dict__ are used and names starting with an underscore are left out, so only an
    // explicit list can export those.
    if (TalObject_GetOptionalAttrString(module, "__all__", &all) < 0) return -1;
    if (all == nullptr) {
        TalObject *dict = nullptr;
        if (TalObject_GetOptionalAttrString(module, "__dict__", &dict) < 0) return -1;
        if (dict == nullptr) {
            TalErr_SetString(TalExc_ImportError, "from-import-* object has no __dict__ and no __all__");
            return -1;
        }
        all = TalMapping_Keys(dict);
        Tal_DECREF(dict);
        if (all == nullptr) return -1;
        skip_private = true;
    }
    int err = 0;
    for (Tal_ssize_t pos = 0;; pos++) {
        // Walks by index until IndexError, so __all__ can be any object with integer indexing.
        // That exception is the normal end and is cleared; any other one fails the import. Names
        // already stored stay in locals after a failure.
        TalObject *name = TalSequence_GetItem(all, pos);
        if (name == nullptr) {
            if (TalErr_ExceptionMatches(TalExc_IndexError)) {
                TalErr_Clear();
            } else {
                err = -1;
            }
            break;
        }
        if (!TalUnicode_Check(name)) {
            TalObject *modname = nullptr;
            if (TalObject_GetOptionalAttrString(module, "__name__", &modname) >= 0 && modname != nullptr &&
                TalUnicode_Check(modname)) {
                TalErr_Format(TalExc_TypeError, "Key in %U.%s must be str, not %.100s", modname,
                              skip_private ? "__dict__" : "__all__", Tal_TYPE(name)->tp_name);
            } else {
                TalErr_Format(TalExc_TypeError, "Key in %s must be str, not %.100s",
                              skip_private ? "__dict__" : "__all__", Tal_TYPE(name)->tp_name);
            }
            Tal_XDECREF(modname);
            Tal_DECREF(name);
            err = -1;
            break;
        }
        if (skip_private && TalUnicode_GetLength(name) > 0 && TalUnicode_ReadChar(name, 0) == '_') {
            Tal_DECREF(name);
            continue;
        }
        TalObject *value = TalObject_GetAttr(module, name);
        if (value == nullptr) {
            err = -1;
        } else {
            // Only an exact dict is written to directly; another namespace, such as a custom class
            // body mapping, gets its own __setitem__ called.
            err = TalDict_CheckExact(locals) ? TalDict_SetItem(locals, name, value)
                                             : TalObject_SetItem(locals, name, value);
            Tal_DECREF(value);
        }
        Tal_DECREF(name);
        if (err < 0) break;
    }
    Tal_DECREF(all);
    return err;
}

/* ---- raise ------------------------------------------------------------------------ */

int vm_do_raise(TalThreadState *ts, TalObject *exc, TalObject *cause) {
    (void)ts;
    // A raise without operands puts the exception being handled back and returns 1, which lets the
    // caller tell a reraise from a new raise, returned as 0. The result -1 means that the raise
    // itself failed. In all three cases an exception is set on return. exc and cause stay owned by
    // the caller.
    if (exc == nullptr) {
        TalObject *handled = TalErr_GetHandledException();
        if (handled == nullptr || handled == Tal_None) {
            Tal_XDECREF(handled);
            TalErr_SetString(TalExc_RuntimeError, "No active exception to reraise");
            return -1;
        }
        TalErr_SetRaisedException(handled);
        return 1;
    }
    TalObject *type, *value;
    if (TalExceptionClass_Check(exc)) {
        type = exc;
        value = TalObject_CallNoArgs(exc);
        if (value == nullptr) return -1;
        // Calling a class can return anything if it overrides __new__, so the result is checked
        // before it is treated as an exception. The same check is made for the cause below.
        if (!TalExceptionInstance_Check(value)) {
            TalErr_Format(TalExc_TypeError, "calling %R should have returned an instance of BaseException, not %R",
                          type, (TalObject *)Tal_TYPE(value));
            Tal_DECREF(value);
            return -1;
        }
    } else if (TalExceptionInstance_Check(exc)) {
        value = Tal_NewRef(exc);
        type = (TalObject *)Tal_TYPE(value);
    } else {
        TalErr_SetString(TalExc_TypeError, "exceptions must derive from BaseException");
        return -1;
    }
    // Here NULL means that there was no "from" clause, while None is an explicit "from None". The
    // first leaves the cause alone; the second calls the setter with NULL.
    if (cause != nullptr) {
        TalObject *fixed;
        if (TalExceptionClass_Check(cause)) {
            fixed = TalObject_CallNoArgs(cause);
            if (fixed == nullptr) {
                Tal_DECREF(value);
                return -1;
            }
            if (!TalExceptionInstance_Check(fixed)) {
                TalErr_Format(TalExc_TypeError,
                              "calling %R should have returned an instance of BaseException, not %R", cause,
                              (TalObject *)Tal_TYPE(fixed));
                Tal_DECREF(fixed);
                Tal_DECREF(value);
                return -1;
            }
        } else if (TalExceptionInstance_Check(cause)) {
            fixed = Tal_NewRef(cause);
        } else if (cause == Tal_None) {
            fixed = nullptr;
        } else {
            TalErr_SetString(TalExc_TypeError, "exception causes must derive from BaseException");
            Tal_DECREF(value);
            return -1;
        }
        // The setter takes over the reference in fixed, so it is not released here.
        TalException_SetCause(value, fixed);
    }
    TalErr_SetObject(type, value);
    Tal_DECREF(value);
    return 0;
}

/* ---- except and except* ------------------------------------------------------------ */

namespace {

const char kCatchMessage[] = "catching classes that do not inherit from BaseException is not allowed";

// Accepts one class or a flat tuple of classes; a tuple inside the tuple is refused. An empty
// tuple passes and simply matches nothing.
bool is_exception_class_or_tuple(TalObject *right) {
    if (TalTuple_Check(right)) {
        for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(right); i++) {
            if (!TalExceptionClass_Check(TalTuple_GET_ITEM(right, i))) return false;
        }
        return true;
    }
    return TalExceptionClass_Check(right);
}

bool is_group_class(TalObject *cls) {
    return TalType_Check(cls) &&
           TalType_IsSubtype((TalTypeObject *)cls, (TalTypeObject *)TalExc_BaseExceptionGroup);
}

}  // namespace

int vm_check_except_type(TalThreadState *ts, TalObject *right) {
    (void)ts;
    if (!is_exception_class_or_tuple(right)) {
        TalErr_SetString(TalExc_TypeError, kCatchMessage);
        return -1;
    }
    return 0;
}

// Adds to the plain check that no class is an exception group. except* already looks inside groups
// for matching members, so asking for a group type as well would be ambiguous. One group class in
// a tuple rejects the whole tuple.
int vm_check_except_star_type(TalThreadState *ts, TalObject *right) {
    if (vm_check_except_type(ts, right) < 0) return -1;
    bool group = false;
    if (TalTuple_Check(right)) {
        for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(right); i++) {
            group = group || is_group_class(TalTuple_GET_ITEM(right, i));
        }
    } else {
        group = is_group_class(right);
    }
    if (group) {
        TalErr_SetString(TalExc_TypeError,
                         "catching ExceptionGroup with except* is not allowed. Use except instead.");
        return -1;
    }
    return 0;
}

TalObject *_TalTraceBack_FromFrame(TalObject *next, TalInterpreterFrame *frame);

int vm_exception_group_match(TalInterpreterFrame *frame, TalObject *exc_value, TalObject *match_type,
                             TalObject **match, TalObject **rest) {
    // None means that earlier except* clauses have already taken everything, so nothing matches
    // and nothing is left over.
    if (exc_value == Tal_None) {
        *match = Tal_NewRef(Tal_None);
        *rest = Tal_NewRef(Tal_None);
        return 0;
    }
    bool is_group = TalObject_TypeCheck(exc_value, (TalTypeObject *)TalExc_BaseExceptionGroup);
    // The test is on the exception as a whole. A group that matches by its own type, as with
    // except* Exception and an ExceptionGroup, is taken entire without being split.
    if (TalErr_GivenExceptionMatches(exc_value, match_type)) {
        if (is_group) {
            *match = Tal_NewRef(exc_value);
        } else {
            /* A naked exception matched: wrap it in a group. */
            TalObject *wrapped = TalObject_CallFunction(TalExc_BaseExceptionGroup, "s(O)", "", exc_value);
            if (wrapped == nullptr) return -1;
            // The new wrapper was never raised, so it has no traceback, and one is made for the
            // current frame. Failing to make it is not worth losing the exception over, so that
            // error is cleared.
            TalObject *tb = _TalTraceBack_FromFrame(nullptr, frame);
            if (tb != nullptr) {
                TalException_SetTraceback(wrapped, tb);
                Tal_DECREF(tb);
            } else {
                TalErr_Clear();
            }
            *match = wrapped;
        }
        *rest = Tal_NewRef(Tal_None);
        return 0;
    }
    if (is_group) {
        // Splits the group by type into a matching and a remaining part, either of which may be
        // None: for a group of a ValueError and a TypeError, except* ValueError gets a group with
        // the first and leaves a group with the second.
        TalObject *pair = TalObject_CallMethod(exc_value, "split", "(O)", match_type);
        if (pair == nullptr) return -1;
        // split can be overridden in a subclass, so its result is checked before the items are
        // read without bounds checks.
        if (!TalTuple_CheckExact(pair) || TalTuple_GET_SIZE(pair) != 2) {
            TalErr_Format(TalExc_TypeError, "%.200s.split must return a 2-tuple, got %.200s",
                          Tal_TYPE(exc_value)->tp_name, Tal_TYPE(pair)->tp_name);
            Tal_DECREF(pair);
            return -1;
        }
        *match = Tal_NewRef(TalTuple_GET_ITEM(pair, 0));
        *rest = Tal_NewRef(TalTuple_GET_ITEM(pair, 1));
        Tal_DECREF(pair);
        return 0;
    }
    *match = Tal_NewRef(Tal_None);
    *rest = Tal_NewRef(exc_value);
    return 0;
}

/* ---- match statements ------------------------------------------------------------ */

TalObject *vm_match_keys(TalThreadState *ts, TalObject *subject, TalObject *keys) {
    (void)ts;
    Tal_ssize_t nkeys = TalTuple_GET_SIZE(keys);
    // Returns a tuple with the value for each key, or None when a key is missing, or NULL with an
    // exception. A pattern without keys matches at once and does not need a get method on the
    // subject.
    if (nkeys == 0) return TalTuple_New(0);
    TalObject *get = TalObject_GetAttrString(subject, "get");
    if (get == nullptr) return nullptr;
    // A fresh object serves as the default for get, so a missing key can be told from one whose
    // stored value is None. Using get also avoids a defaultdict inserting the key while it is only
    // being tested.
    TalObject *dummy = TalObject_CallNoArgs((TalObject *)&TalBaseObject_Type);
    TalObject *seen = TalSet_New(nullptr);
    TalObject *values = TalTuple_New(nkeys);
    TalObject *result = nullptr;
    if (dummy == nullptr || seen == nullptr || values == nullptr) goto done;
    for (Tal_ssize_t i = 0; i < nkeys; i++) {
        TalObject *key = TalTuple_GET_ITEM(keys, i);
        // Duplicates are checked here because keys may be values known only at run time. The set
        // compares by equality, so 1 and 1.0 count as the same key.
        int dup = TalSet_Contains(seen, key);
        if (dup < 0 || (dup == 0 && TalSet_Add(seen, key) < 0)) goto done;
        if (dup) {
            TalErr_Format(TalExc_ValueError, "mapping pattern checks duplicate key (%R)", key);
            goto done;
        }
        TalObject *args[2] = {key, dummy};
        TalObject *value = TalObject_Vectorcall(get, args, 2, nullptr);
        if (value == nullptr) goto done;
        if (value == dummy) {
            Tal_DECREF(value);
            result = Tal_NewRef(Tal_None);
            goto done;
        }
        // The tuple takes over the reference to value. If a later key is missing, the partly
        // filled tuple is released with its remaining slots still empty.
        TalTuple_SET_ITEM(values, i, value);
    }
    result = Tal_NewRef(values);
done:
    Tal_DECREF(get);
    Tal_XDECREF(dummy);
    Tal_XDECREF(seen);
    Tal_XDECREF(values);
    return result;
}

namespace {

/* An attribute for a class pattern; NULL without an exception: no match. */
TalObject *match_class_attr(TalObject *subject, TalObject *type, TalObject *name, TalObject *seen) {
    // seen is shared by the positional and keyword patterns of one class pattern, so an attribute
    // reached both ways, such as Point(1, x=2) with "x" first in __match_args__, is an error and
    // not a silent double match.
    int dup = TalSet_Contains(seen, name);
    if (dup < 0 || (dup == 0 && TalSet_Add(seen, name) < 0)) return nullptr;
    if (dup) {
        TalErr_Format(TalExc_TypeError, "%s() got multiple sub-patterns for attribute %R",
                      ((TalTypeObject *)type)->tp_name, name);
        return nullptr;
    }
    TalObject *attr = nullptr;
    (void)TalObject_GetOptionalAttr(subject, name, &attr);
    return attr;
}

/* Appends that attribute to attrs: 0, or -1 with an exception, or -1
   without one when it gives no match. */
int match_class_append(TalObject *attrs, TalObject *subject, TalObject *type, TalObject *name, TalObject *seen) {
    TalObject *attr = match_class_attr(subject, type, name, seen);
    if (attr == nullptr) return -1;
    int r = TalList_Append(attrs, attr);
    Tal_DECREF(attr);
    return r;
}

}  // namespace

// Returns a tuple of the attributes to match further, positional ones first and then those named
// in kwargs, or None for no match, or NULL with an exception. With __match_args__ ("x", "y"),
// nargs 1 and kwargs ("y",), the result is (subject.x, subject.y).
TalObject *vm_match_class(TalThreadState *ts, TalObject *subject, TalObject *type, Tal_ssize_t nargs,
                          TalObject *kwargs) {
    (void)ts;
    if (!TalType_Check(type)) {
        TalErr_SetString(TalExc_TypeError, "called match pattern must be a class");
        return nullptr;
    }
    int inst = TalObject_IsInstance(subject, type);
    // A subject of another type is a failed match and not an error, so the pattern's argument
    // count and names are not checked in that case.
    if (inst <= 0) return inst < 0 ? nullptr : Tal_NewRef(Tal_None);
    TalObject *seen = TalSet_New(nullptr);
    TalObject *attrs = TalList_New(0);
    TalObject *match_args = nullptr;
    TalObject *result = nullptr;
    const char *tname = ((TalTypeObject *)type)->tp_name;
    if (seen == nullptr || attrs == nullptr) goto done;
    if (nargs > 0) {
        bool match_self = false;
        if (TalObject_GetOptionalAttrString(type, "__match_args__", &match_args) < 0) goto done;
        if (match_args != nullptr) {
            if (!TalTuple_CheckExact(match_args)) {
                TalErr_Format(TalExc_TypeError, "%s.__match_args__ must be a tuple (got %s)", tname,
                              Tal_TYPE(match_args)->tp_name);
                goto done;
            }
        } else {
            // Without __match_args__, a type carrying this flag, as int and str do, accepts one
            // positional pattern that is matched against the subject itself. Other types get an
            // empty tuple and so accept none.
            match_self = TalType_HasFeature((TalTypeObject *)type, _Tal_TPFLAGS_MATCH_SELF);
            match_args = TalTuple_New(0);
            if (match_args == nullptr) goto done;
        }
        Tal_ssize_t allowed = match_self ? 1 : TalTuple_GET_SIZE(match_args);
        // Checking the count first keeps the unchecked item reads in the loop below within the
        // tuple.
        if (allowed < nargs) {
            TalErr_Format(TalExc_TypeError, "%s() accepts %zd positional sub-pattern%s (%zd given)", tname,
                          allowed, allowed == 1 ? "" : "s", nargs);
            goto done;
        }
        if (match_self) {
            if (TalList_Append(attrs, subject) < 0) goto done;
        } else {
            for (Tal_ssize_t i = 0; i < nargs; i++) {
                TalObject *name = TalTuple_GET_ITEM(match_args, i);
                if (!TalUnicode_CheckExact(name)) {
                    TalErr_Format(TalExc_TypeError, "__match_args__ elements must be strings (got %s)",
                                  Tal_TYPE(name)->tp_name);
                    goto done;
                }
                if (match_class_append(attrs, subject, type, name, seen) < 0) {
                    // A -1 without an exception says that the attribute is missing, which becomes
                    // None for no match. With an exception, result stays NULL and the error passes
                    // on.
                    if (!TalErr_Occurred()) result = Tal_NewRef(Tal_None);
                    goto done;
                }
            }
        }
    }
    for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(kwargs); i++) {
        if (match_class_append(attrs, subject, type, TalTuple_GET_ITEM(kwargs, i), seen) < 0) {
            if (!TalErr_Occurred()) result = Tal_NewRef(Tal_None);
            goto done;
        }
    }
    result = TalList_AsTuple(attrs);
done:
    Tal_XDECREF(seen);
    Tal_XDECREF(attrs);
    Tal_XDECREF(match_args);
    return result;
}

/* ---- intrinsics ---------------------------------------------------------------------- */

namespace {

// Converts an exception leaving a generator body. StopIteration would look like a normal end to
// the code driving the generator, so it becomes a RuntimeError; in an async generator this also
// holds for StopAsyncIteration. Any other exception is returned unchanged as a new reference.
TalObject *stopiteration_error(TalInterpreterFrame *frame, TalObject *exc) {
    int flags = vm_frame_code(frame)->co_flags;
    const char *msg = nullptr;
    if (TalObject_TypeCheck(exc, (TalTypeObject *)TalExc_StopIteration)) {
        // The async generator flag is tested first, then the coroutine flag, and a frame with
        // neither is reported as a plain generator.
        msg = (flags & TAL_CO_ASYNC_GENERATOR) ? "async generator raised StopIteration"
              : (flags & TAL_CO_COROUTINE)     ? "coroutine raised StopIteration"
                                               : "generator raised StopIteration";
    } else if ((flags & TAL_CO_ASYNC_GENERATOR) &&
               TalObject_TypeCheck(exc, (TalTypeObject *)TalExc_StopAsyncIteration)) {
        msg = "async generator raised StopAsyncIteration";
    }
    if (msg == nullptr) return Tal_NewRef(exc);
    TalObject *error = TalObject_CallFunction(TalExc_RuntimeError, "s", msg);
    if (error == nullptr) return nullptr;
    // The original exception is kept as both cause and context. Each setter takes over a
    // reference, so each is given its own.
    TalException_SetCause(error, Tal_NewRef(exc));
    TalException_SetContext(error, Tal_NewRef(exc));
    return error;
}

TalObject *print_expr(TalObject *value) {
    TalObject *hook = TalSys_GetObject("displayhook");
    if (hook == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "lost sys.displayhook");
        return nullptr;
    }
    return TalObject_CallOneArg(hook, value);
}

}  // namespace

TalObject *vm_intrinsic1(TalThreadState *ts, TalInterpreterFrame *frame, int which, TalObject *value) {
    switch (which) {
    case TAL_INTRINSIC1_PRINT:
        return print_expr(value);
    case TAL_INTRINSIC1_IMPORT_STAR:
        // The star import has no value of its own, so None stands for success and NULL is kept for
        // failure, as with the other intrinsics.
        if (vm_import_star(ts, frame, value) < 0) return nullptr;
        Tal_RETURN_NONE;
    case TAL_INTRINSIC1_STOPITERATION_ERROR:
        return stopiteration_error(frame, value);
    case TAL_INTRINSIC1_ASYNC_GEN_WRAP:
        return _TalAsyncGen_ValueWrap(value);
    case TAL_INTRINSIC1_UNARY_POSITIVE:
        return TalNumber_Positive(value);
    case TAL_INTRINSIC1_LIST_TO_TUPLE:
        return TalList_AsTuple(value);
    default:
        TalErr_Format(TalExc_SystemError, "invalid intrinsic function %d", which);
        return nullptr;
    }
}

TalObject *vm_intrinsic2(TalThreadState *ts, int which, TalObject *a, TalObject *b) {
    (void)ts;
    switch (which) {
    case TAL_INTRINSIC2_PREP_RERAISE_STAR:
        return TalUnstable_Exc_PrepReraiseStar(a, b);
    case TAL_INTRINSIC2_SET_FUNCTION_TYPE_PARAMS:
        if (!TalFunction_Check(a)) {
            TalErr_SetString(TalExc_SystemError, "type parameters set on a non-function");
            return nullptr;
        }
        // The function keeps its own reference to b and is then returned with a new one, so the
        // caller can go on using the result in place of a.
        Tal_XSETREF(((TalFunctionObject *)a)->func_typeparams, Tal_NewRef(b));
        return Tal_NewRef(a);
    default:
        TalErr_Format(TalExc_SystemError, "invalid intrinsic function %d", which);
        return nullptr;
    }
}

/* ---- with statements ------------------------------------------------------------------- */

TalObject *vm_lookup_special(TalThreadState *ts, TalObject *obj, int which, bool *unbound) {
    (void)ts;
    static const char *const names[] = {"__enter__", "__exit__", "__aenter__", "__aexit__"};
    static TalObject *interned[4];
    if (which < 0 || which > 3) {
        TalErr_Format(TalExc_SystemError, "invalid special method %d", which);
        return nullptr;
    }
    // The name strings are made on first use and kept in the static array for later calls. If
    // making one fails, its slot stays NULL and the next call tries again.
    if (interned[which] == nullptr) {
        interned[which] = TalUnicode_InternFromString(names[which]);
        if (interned[which] == nullptr) return nullptr;
    }
    int unb = 0;
    // The lookup goes by the type, so an __enter__ set on an instance is ignored. As in
    // vm_get_method, *unbound tells the caller whether obj must be passed as first argument.
    TalObject *res = _TalType_LookupSpecialMethod(obj, interned[which], &unb);
    *unbound = unb != 0;
    // NULL without an exception means that the type lacks the method. which separates the two
    // messages: the numbers up to TAL_SPECIAL_EXIT are the synchronous pair, the others the
    // asynchronous one.
    if (res == nullptr && !TalErr_Occurred()) {
        if (which <= TAL_SPECIAL_EXIT) {
            TalErr_Format(TalExc_TypeError, "'%.200s' object does not support the context manager protocol",
                          Tal_TYPE(obj)->tp_name);
        } else {
            TalErr_Format(TalExc_TypeError,
                          "'%.200s' object does not support the asynchronous context manager protocol",
                          Tal_TYPE(obj)->tp_name);
        }
    }
    return res;
}

/* ---- calls with * and ** ------------------------------------------------------------------ */

namespace {

/* "name()" of a callable for messages (new reference). */
TalObject *func_str(TalObject *func) {
    TalObject *qualname = nullptr, *module = nullptr, *res = nullptr;
    // Without a usable string __qualname__, the callable's own str() is used, with no parentheses
    // added. Errors on the way are cleared, as this text only serves a message about another
    // problem.
    if (TalObject_GetOptionalAttrString(func, "__qualname__", &qualname) < 0 || qualname == nullptr ||
        !TalUnicode_Check(qualname)) {
        TalErr_Clear();
        Tal_XDECREF(qualname);
        return TalObject_Str(func);
    }
    if (TalObject_GetOptionalAttrString(func, "__module__", &module) < 0) TalErr_Clear();
    // The module is put in front unless it is builtins: a method f of class C in module m reads
    // "m.C.f()", while len reads "len()".
    if (module != nullptr && TalUnicode_Check(module) && !_TalUnicode_EqualToASCIIString(module, "builtins")) {
        res = TalUnicode_FromFormat("%U.%U()", module, qualname);
    } else {
        res = TalUnicode_FromFormat("%U()", qualname);
    }
    Tal_XDECREF(module);
    Tal_DECREF(qualname);
    return res;
}

void format_with_func(TalObject *exc, const char *format, TalObject *func, TalObject *arg) {
    TalObject *fs = func_str(func);
    // If the name cannot be built, the exception from that attempt stays set, so callers can
    // return failure in either case.
    if (fs == nullptr) return;
    if (arg != nullptr) {
        TalErr_Format(exc, format, fs, arg);
    } else {
        TalErr_Format(exc, format, fs);
    }
    Tal_DECREF(fs);
}

}  // namespace

TalObject *vm_callargs_tuple(TalThreadState *ts, TalObject *func, TalObject *args) {
    (void)ts;
    // An exact tuple is immutable and is shared with a new reference. Anything else, tuple
    // subclasses included, is copied into a plain tuple.
    if (TalTuple_CheckExact(args)) return Tal_NewRef(args);
    // Checked in advance so that the message can name the function. An exception raised while a
    // real iterable is being read is passed on unchanged by the conversion below.
    if (Tal_TYPE(args)->tp_iter == nullptr && !TalSequence_Check(args)) {
        TalObject *fs = func_str(func);
        if (fs != nullptr) {
            TalErr_Format(TalExc_TypeError, "%U argument after * must be an iterable, not %.200s", fs,
                          Tal_TYPE(args)->tp_name);
            Tal_DECREF(fs);
        }
        return nullptr;
    }
    return TalSequence_Tuple(args);
}

TalObject *vm_callargs_dict(TalThreadState *ts, TalObject *func, TalObject *kwargs) {
    if (TalDict_CheckExact(kwargs)) return Tal_NewRef(kwargs);
    TalObject *d = TalDict_New();
    if (d == nullptr) return nullptr;
    // Merging into an empty dict reuses the checks of vm_dict_merge: keys must be strings, and one
    // that the mapping's keys() yields twice is reported as a multiple value.
    if (vm_dict_merge(ts, func, d, kwargs) < 0) {
        Tal_DECREF(d);
        return nullptr;
    }
    return d;
}

// Adds the keywords of update to dict, refusing keys that are already there, so f(a=1, **{"a": 2})
// fails instead of overwriting a. On failure, dict keeps the entries added before it.
int vm_dict_merge(TalThreadState *ts, TalObject *func, TalObject *dict, TalObject *update) {
    (void)ts;
    TalObject *keys;
    if (TalDict_Check(update)) {
        keys = TalDict_Keys(update);
    } else {
        keys = TalMapping_Keys(update);
        if (keys == nullptr) {
            // A missing keys() method is how a non-mapping shows itself, and that AttributeError
            // is replaced by a TypeError naming the function. Other exceptions are left as they
            // are.
            if (TalErr_ExceptionMatches(TalExc_AttributeError)) {
                TalErr_Clear();
                TalObject *fs = func_str(func);
                if (fs != nullptr) {
                    TalErr_Format(TalExc_TypeError, "%U argument after ** must be a mapping, not %.200s", fs,
                                  Tal_TYPE(update)->tp_name);
                    Tal_DECREF(fs);
                }
            }
            return -1;
        }
    }
    if (keys == nullptr) return -1;
    TalObject *it = TalObject_GetIter(keys);
    Tal_DECREF(keys);
    if (it == nullptr) return -1;
    int err = 0;
    TalObject *key;
    while ((key = TalIter_Next(it)) != nullptr) {
        if (!TalUnicode_Check(key)) {
            format_with_func(TalExc_TypeError, "%U keywords must be strings", func, nullptr);
            err = -1;
        } else {
            int has = TalDict_Contains(dict, key);
            if (has > 0) {
                format_with_func(TalExc_TypeError, "%U got multiple values for keyword argument '%S'", func, key);
                err = -1;
            } else if (has < 0) {
                err = -1;
            } else {
                // The value is read through the item protocol for dicts as well, so a subclass
                // with its own __getitem__ supplies it.
                TalObject *value = TalObject_GetItem(update, key);
                if (value == nullptr) {
                    err = -1;
                } else {
                    err = TalDict_SetItem(dict, key, value);
                    Tal_DECREF(value);
                }
            }
        }
        Tal_DECREF(key);
        if (err < 0) break;
    }
    Tal_DECREF(it);
    // The iterator returns NULL both at its end and on an error, so a loop that ended without a
    // failure of its own must still check for an exception.
    if (err == 0 && TalErr_Occurred()) err = -1;
    return err;
}

/* ---- awaitables -------------------------------------------------------------------------- */

TalObject *vm_get_awaitable(TalThreadState *ts, TalObject *iterable, int oparg) {
    (void)ts;
    TalObject *iter = _TalCoro_GetAwaitableIter(iterable);
    if (iter == nullptr) {
        TalAsyncMethods *am = Tal_TYPE(iterable)->tp_as_async;
        // oparg 1 and 2 mark an await made by async with on the result of __aenter__ or __aexit__,
        // and the message then says so. It replaces only a TypeError for a type that has no
        // __await__ at all; one raised inside an existing __await__ is kept, as are errors for
        // other oparg values.
        if (TalErr_ExceptionMatches(TalExc_TypeError) && (am == nullptr || am->am_await == nullptr)) {
            if (oparg == 1) {
                TalErr_Format(TalExc_TypeError,
                              "'async with' received an object from __aenter__ that does not implement __await__: "
                              "%.100s",
                              Tal_TYPE(iterable)->tp_name);
            } else if (oparg == 2) {
                TalErr_Format(TalExc_TypeError,
                              "'async with' received an object from __aexit__ that does not implement __await__: "
                              "%.100s",
                              Tal_TYPE(iterable)->tp_name);
            }
        }
        return nullptr;
    }
    // A coroutine that is suspended on another awaitable is already being awaited. Letting a
    // second awaiter drive it would interleave two callers in one frame, so this is refused.
    if (TalCoro_CheckExact(iter)) {
        TalObject *yf = _TalGen_YieldFrom((TalGenObject *)iter);
        if (yf != nullptr) {
            Tal_DECREF(yf);
            Tal_DECREF(iter);
            TalErr_SetString(TalExc_RuntimeError, "coroutine is being awaited already");
            return nullptr;
        }
    }
    return iter;
}

TalObject *vm_get_aiter(TalThreadState *ts, TalObject *obj) {
    (void)ts;
    TalAsyncMethods *am = Tal_TYPE(obj)->tp_as_async;
    if (am == nullptr || am->am_aiter == nullptr) {
        TalErr_Format(TalExc_TypeError, "'async for' requires an object with __aiter__ method, got %.100s",
                      Tal_TYPE(obj)->tp_name);
        return nullptr;
    }
    TalObject *iter = am->am_aiter(obj);
    if (iter == nullptr) return nullptr;
    // The result of __aiter__ is checked at once, so a wrong object is reported when the loop
    // starts and under the name of the method that returned it.
    TalAsyncMethods *iam = Tal_TYPE(iter)->tp_as_async;
    if (iam == nullptr || iam->am_anext == nullptr) {
        TalErr_Format(TalExc_TypeError,
                      "'async for' received an object from __aiter__ that does not implement __anext__: %.100s",
                      Tal_TYPE(iter)->tp_name);
        Tal_DECREF(iter);
        return nullptr;
    }
    return iter;
}

TalObject *vm_get_anext(TalThreadState *ts, TalObject *aiter) {
    (void)ts;
    TalAsyncMethods *am = Tal_TYPE(aiter)->tp_as_async;
    // The built-in async generator's own __anext__ result can be awaited directly, so the
    // conversion and checks below are skipped.
    if (TalAsyncGen_CheckExact(aiter)) {
        return am->am_anext(aiter);
    }
    if (am == nullptr || am->am_anext == nullptr) {
        TalErr_Format(TalExc_TypeError, "'async for' requires an iterator with __anext__ method, got %.100s",
                      Tal_TYPE(aiter)->tp_name);
        return nullptr;
    }
    TalObject *next_iter = am->am_anext(aiter);
    if (next_iter == nullptr) return nullptr;
    TalObject *awaitable = _TalCoro_GetAwaitableIter(next_iter);
    if (awaitable == nullptr) {
        // The new TypeError keeps the original failure as its cause. It reads the type name of
        // next_iter, which is why that reference is released only afterwards.
        _TalErr_FormatFromCause(TalExc_TypeError, "'async for' received an invalid object from __anext__: %.100s",
                                Tal_TYPE(next_iter)->tp_name);
    }
    Tal_DECREF(next_iter);
    return awaitable;
}

TalObject *vm_get_yield_from_iter(TalThreadState *ts, TalCodeObject *co, TalObject *iterable) {
    (void)ts;
    if (TalCoro_CheckExact(iterable)) {
        // Only a coroutine, or a generator marked as usable like one, may delegate to a coroutine.
        // Iterating it from a plain generator would bypass await.
        if (!(co->co_flags & (TAL_CO_COROUTINE | TAL_CO_ITERABLE_COROUTINE))) {
            TalErr_SetString(TalExc_TypeError,
                             "cannot 'yield from' a coroutine object in a non-coroutine generator");
            return nullptr;
        }
        return Tal_NewRef(iterable);
    }
    // A generator is its own iterator, so it is returned without calling iter(). Other objects go
    // through the normal protocol.
    if (TalGen_CheckExact(iterable)) return Tal_NewRef(iterable);
    return TalObject_GetIter(iterable);
}

/* ---- the rest ---------------------------------------------------------------------------- */

TalObject *vm_convert_value(TalObject *value, int oparg) {
    // The numbers stand for the f-string conversions !s, !r and !a, in that order.
    switch (oparg) {
    case 1:
        return TalObject_Str(value);
    case 2:
        return TalObject_Repr(value);
    case 3:
        return TalObject_ASCII(value);
    default:
        TalErr_Format(TalExc_SystemError, "invalid conversion %d", oparg);
        return nullptr;
    }
}

int vm_set_function_attribute(TalObject *funcobj, int which, TalObject *value) {
    // Takes over the reference to value on each path, including the error below, so the caller
    // must not release it. funcobj is cast without a check and has to be a function. which is one
    // single bit, so several attributes need several calls.
    TalFunctionObject *func = (TalFunctionObject *)funcobj;
    switch (which) {
    case 1:
        Tal_XSETREF(func->func_defaults, value);
        break;
    case 2:
        Tal_XSETREF(func->func_kwdefaults, value);
        break;
    case 4:
        Tal_XSETREF(func->func_annotations, value);
        break;
    case 8:
        Tal_XSETREF(func->func_closure, value);
        break;
    case 16:
        Tal_XSETREF(func->func_annotate, value);
        break;
    default:
        Tal_DECREF(value);
        TalErr_Format(TalExc_SystemError, "invalid function attribute %d", which);
        return -1;
    }
    return 0;
}

int vm_periodic_check(TalThreadState *ts) {
    TalInterpreterState *interp = ts->interp;
    // This runs often, so the first look at the flag is a cheap relaxed load. A change missed here
    // is picked up by a later check.
    if (interp->pending_signals_or_calls.load(std::memory_order_relaxed) || ts->async_exc != nullptr) {
        // When the asynchronous exception is the only thing waiting, it is raised directly;
        // otherwise the general handler takes over.
        if (ts->async_exc != nullptr && !interp->pending_signals_or_calls.load()) {
            TalObject *exc = ts->async_exc;
            // The field is emptied before raising so that the exception is delivered once. Its
            // reference now belongs to this function and is dropped after the error has been set.
            ts->async_exc = nullptr;
            TalErr_SetNone(exc);
            Tal_DECREF(exc);
            return -1;
        }
        return _TalEval_HandlePending(ts);
    }
    // Reached only when nothing is pending. Giving up the lock on request lets other threads run,
    // and the evaluation then continues as normal with 0.
    if (_TalEval_RuntimeLockRequested(ts)) {
        _TalEval_YieldRuntimeLock(ts);
    }
    return 0;
}
