/* _decimal contexts: the Context type (creation, settings, repr,
   pickling, copying), the signal dicts that show a context's flags and
   traps as a mapping, the current context kept in a context variable
   with getcontext, setcontext and localcontext and its context manager,
   and IEEEContext.

   A signal dict points into its context's record. The context owns its
   two dicts and nulls their pointers when it is cleared or goes, so a
   dict kept beyond its context raises ValueError instead of reading
   released memory. */
#include <cstring>

#include "decimal_methods.h"

namespace decimal {

namespace {

// The same text serves two cases: a view whose context is gone (ValueError, from view_valid) and a
// plain dict whose keys are not exactly the signals (KeyError, from dict_to_signal_word).
const char kInvalidSignalDict[] = "invalid signal dict";
const char kSignalsMessage[] =
    "valid values for signals are:\n  [InvalidOperation, FloatOperation, DivisionByZero,\n   "
    "Overflow, Underflow, Subnormal, Inexact, Rounded,\n   Clamped]";
const char kRoundingMessage[] =
    "valid values for rounding are:\n  [ROUND_CEILING, ROUND_FLOOR, ROUND_UP, ROUND_DOWN,\n   "
    "ROUND_HALF_UP, ROUND_HALF_DOWN, ROUND_HALF_EVEN,\n   ROUND_05UP]";

/* Built-in settings of a context made before DefaultContext exists. */
const mpd_context_t kBuiltinDefaults = {28, 999999, -999999, kDefaultTraps, 0, 0, MPD_ROUND_HALF_EVEN, 0, 1};

SignalDictObject *as_sd(TalObject *op) { return reinterpret_cast<SignalDictObject *>(op); }

DecimalState *state_of(TalObject *op) { return state_of_type(Tal_TYPE(op)); }

/* ---- signal words ------------------------------------------------------ */

const SignalEntry *signal_of_key(DecimalState *st, TalObject *key) {
    // Keys match by object identity against the exception classes in the map, whose end is marked
    // by an entry with a null name. A subclass of a signal, or a string holding its name, is
    // therefore refused with KeyError.
    for (const SignalEntry *e = st->signal_map; e->name; e++) {
        if (e->ex == key) return e;
    }
    TalErr_SetString(TalExc_KeyError, kSignalsMessage);
    return nullptr;
}

// ORs together the bits of each listed signal, so order and duplicates make no difference and an
// empty list gives 0. The first element that is not a signal ends the scan with SIGNALS_INVALID
// and a KeyError set.
uint32_t signal_word_from_list(DecimalState *st, TalObject *list) {
    uint32_t word = 0;
    for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(list); i++) {
        const SignalEntry *e = signal_of_key(st, TalList_GET_ITEM(list, i));
        if (!e) return SIGNALS_INVALID;
        word |= e->bits;
    }
    return word;
}

// Reads a plain dict as a signal word. The two error values differ in meaning: SIGNALS_INVALID
// says v does not have the shape of a signal dict, while ERROR_RAISED says a lookup or truth test
// raised. An exception is set in both cases, but signaldict_richcompare clears the first kind and
// passes on the second.
uint32_t dict_to_signal_word(DecimalState *st, TalObject *v) {
    if (!TalDict_Check(v)) {
        TalErr_SetString(TalExc_TypeError, "argument must be a signal dict");
        return SIGNALS_INVALID;
    }
    // Together with the lookups below, this makes the key set exact: with kSignalCount entries and
    // every signal found among them, there is no room for a foreign key.
    if (TalDict_Size(v) != kSignalCount) {
        TalErr_SetString(TalExc_KeyError, kInvalidSignalDict);
        return SIGNALS_INVALID;
    }
    uint32_t word = 0;
    for (const SignalEntry *e = st->signal_map; e->name; e++) {
        TalObject *b = TalDict_GetItemWithError(v, e->ex);
        if (!b) {
            // A null result can mean either an absent key or a failed lookup, and only the pending
            // exception tells them apart.
            if (TalErr_Occurred()) return ERROR_RAISED;
            TalErr_SetString(TalExc_KeyError, kInvalidSignalDict);
            return SIGNALS_INVALID;
        }
        // The dict lends its value. The truth test may run Python code that removes the entry, so
        // the value needs a reference of its own until the test is over.
        Tal_INCREF(b);
        int x = TalObject_IsTrue(b);
        Tal_DECREF(b);
        if (x < 0) return ERROR_RAISED;
        if (x) word |= e->bits;
    }
    return word;
}

// Compares the exact type, so an instance of a type derived from the signal dict type does not
// count. Callers rely on this before they cast to SignalDictObject and read its pointer.
bool is_signal_dict(DecimalState *st, TalObject *v) {
    return reinterpret_cast<TalObject *>(Tal_TYPE(v)) == st->signal_dict_type;
}

/* ---- the signal dict mixin ------------------------------------------- */

TalObject *signaldict_new(TalTypeObject *type, TalObject *, TalObject *) {
    // A new view points at nothing and fails view_valid until context_new aims it at a word inside
    // a context. Constructor arguments are ignored here and in signaldict_init.
    TalObject *self = TalType_GenericAlloc(type, 0);
    if (self) as_sd(self)->flags = nullptr;
    return self;
}

int signaldict_init(TalObject *, TalObject *, TalObject *) { return 0; }

int signaldict_traverse(TalObject *op, visitproc visit, void *arg) {
    // The flags pointer is a plain address inside the context, not a reference, so the collector
    // is shown just the type. The view does not keep its context alive.
    Tal_VISIT(Tal_TYPE(op));
    return 0;
}

void signaldict_dealloc(TalObject *op) {
    // Instances of a heap type hold a reference to that type. It is dropped last, because tp_free
    // is still read from the type and releasing the type first could destroy it.
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    type->tp_free(op);
    Tal_DECREF(type);
}

// Gate for everything that follows the pointer: it must pass before *flags is read or written, and
// must be asked again after any call that can run Python code, since such code may clear the
// context.
bool view_valid(TalObject *self) {
    if (as_sd(self)->flags) return true;
    TalErr_SetString(TalExc_ValueError, kInvalidSignalDict);
    return false;
}

Tal_ssize_t signaldict_len(TalObject *self) {
    if (!view_valid(self)) return -1;
    return kSignalCount;
}

TalObject *signaldict_iter(TalObject *self) {
    if (!view_valid(self)) return nullptr;
    DecimalState *st = state_of(self);
    if (!st) return nullptr;
    // Iteration yields the signal classes from the shared tuple, set or not, as a mapping yields
    // its keys. The iterator holds the tuple and not the view, so it keeps working if the context
    // goes away meanwhile.
    return TalObject_GetIter(st->signal_tuple);
}

TalObject *signaldict_getitem(TalObject *self, TalObject *key) {
    if (!view_valid(self)) return nullptr;
    DecimalState *st = state_of(self);
    if (!st) return nullptr;
    const SignalEntry *e = signal_of_key(st, key);
    if (!e) return nullptr;
    return TalBool_FromLong((*as_sd(self)->flags & e->bits) != 0);
}

int signaldict_setitem(TalObject *self, TalObject *key, TalObject *value) {
    if (!view_valid(self)) return -1;
    // The mapping slot is also called for "del d[key]", with a null value. The key set is fixed,
    // so deletion is refused whatever the key is.
    if (!value) {
        TalErr_SetString(TalExc_ValueError, "signal keys cannot be deleted");
        return -1;
    }
    DecimalState *st = state_of(self);
    if (!st) return -1;
    const SignalEntry *e = signal_of_key(st, key);
    if (!e) return -1;
    int x = TalObject_IsTrue(value);
    if (x < 0) return -1;
    /* the truth test may have run code that cleared the context */
    if (!view_valid(self)) return -1;
    // Writes straight into the context's own word, so the change takes effect in that context at
    // once, with no step to copy it back.
    if (x)
        *as_sd(self)->flags |= e->bits;
    else
        *as_sd(self)->flags &= ~e->bits;
    return 0;
}

TalObject *signaldict_repr(TalObject *self) {
    if (!view_valid(self)) return nullptr;
    DecimalState *st = state_of(self);
    if (!st) return nullptr;
    // The format string below spells out nine pairs by hand and the arguments index 0 to 8, so a
    // change to kSignalCount has to be matched there.
    const char *n[kSignalCount], *b[kSignalCount];
    for (int i = 0; i < kSignalCount; i++) {
        n[i] = st->signal_map[i].fqname;
        b[i] = (*as_sd(self)->flags & st->signal_map[i].bits) ? "True" : "False";
    }
    return TalUnicode_FromFormat(
        "{<class '%s'>:%s, <class '%s'>:%s, <class '%s'>:%s, <class '%s'>:%s, <class '%s'>:%s, "
        "<class '%s'>:%s, <class '%s'>:%s, <class '%s'>:%s, <class '%s'>:%s}",
        n[0], b[0], n[1], b[1], n[2], b[2], n[3], b[3], n[4], b[4], n[5], b[5], n[6], b[6], n[7], b[7], n[8],
        b[8]);
}

TalObject *signaldict_richcompare(TalObject *v, TalObject *w, int op) {
    DecimalState *st = state_of(v);
    if (!st) return nullptr;
    if (!view_valid(v)) return nullptr;
    // A dead view on the right raises ValueError as well, even for an ordering operator, because
    // both validity checks come before the operator is looked at.
    if (is_signal_dict(st, w) && !view_valid(w)) return nullptr;
    if (op != Tal_EQ && op != Tal_NE) Tal_RETURN_NOTIMPLEMENTED;
    // Comparing two words compares the mappings, since the keys are the same on both sides. For
    // example, a view with no bits set equals a plain dict that maps all the signals to False.
    uint32_t x = *as_sd(v)->flags, y;
    if (is_signal_dict(st, w)) {
        y = *as_sd(w)->flags;
    } else if (TalDict_Check(w)) {
        y = dict_to_signal_word(st, w);
        if (y & ERROR_RAISED) return nullptr;
        // A dict with the wrong size or keys is merely not comparable, so the KeyError is dropped
        // and Python may try the other operand. An exception from a value's truth test was already
        // passed on above.
        if (y & SIGNALS_INVALID) {
            TalErr_Clear();
            Tal_RETURN_NOTIMPLEMENTED;
        }
        /* the dict's truth tests may have run code */
        if (!view_valid(v)) return nullptr;
        // Read a second time because a truth test can change this context's flags while leaving
        // the view valid, which would make the earlier value stale.
        x = *as_sd(v)->flags;
    } else {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    return TalBool_FromLong(op == Tal_EQ ? x == y : x != y);
}

TalObject *signaldict_copy(TalObject *self, TalObject *) {
    if (!view_valid(self)) return nullptr;
    DecimalState *st = state_of(self);
    if (!st) return nullptr;
    TalObject *d = TalDict_New();
    if (!d) return nullptr;
    // The word is read once, so the entries describe a single moment. The result is an ordinary
    // dict with no tie to the context; it outlives it, and set_signals accepts it back.
    uint32_t word = *as_sd(self)->flags;
    for (const SignalEntry *e = st->signal_map; e->name; e++) {
        if (TalDict_SetItem(d, e->ex, (word & e->bits) ? Tal_True : Tal_False) < 0) {
            Tal_DECREF(d);
            return nullptr;
        }
    }
    return d;
}

TalMethodDef signaldict_methods[] = {
    {"copy", signaldict_copy, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

TalType_Slot signaldict_slots[] = {
    {Tal_tp_new, (void *)signaldict_new},
    {Tal_tp_init, (void *)signaldict_init},
    {Tal_tp_dealloc, (void *)signaldict_dealloc},
    {Tal_tp_traverse, (void *)signaldict_traverse},
    {Tal_tp_hash, (void *)TalObject_HashNotImplemented},
    {Tal_tp_repr, (void *)signaldict_repr},
    {Tal_tp_richcompare, (void *)signaldict_richcompare},
    {Tal_tp_iter, (void *)signaldict_iter},
    {Tal_mp_length, (void *)signaldict_len},
    {Tal_mp_subscript, (void *)signaldict_getitem},
    {Tal_mp_ass_subscript, (void *)signaldict_setitem},
    {Tal_tp_methods, signaldict_methods},
    {0, nullptr},
};

/* ---- context settings ------------------------------------------------ */

int set_prec(TalObject *self, TalObject *v) {
    // TalLong_AsSsize_t returns -1 both for the number -1 and on failure, so the pending exception
    // decides. A real -1 goes on to the range check and ends as ValueError, while a non-integer
    // keeps the error raised by the conversion. The other integer setters follow the same pattern.
    Tal_ssize_t x = TalLong_AsSsize_t(v);
    if (x == -1 && TalErr_Occurred()) return -1;
    if (!mpd_qsetprec(CTX(self), x)) {
        TalErr_SetString(TalExc_ValueError, "valid range for prec is [1, MAX_PREC]");
        return -1;
    }
    return 0;
}

int set_emin(TalObject *self, TalObject *v) {
    Tal_ssize_t x = TalLong_AsSsize_t(v);
    if (x == -1 && TalErr_Occurred()) return -1;
    if (!mpd_qsetemin(CTX(self), x)) {
        TalErr_SetString(TalExc_ValueError, "valid range for Emin is [MIN_EMIN, 0]");
        return -1;
    }
    return 0;
}

int set_emax(TalObject *self, TalObject *v) {
    Tal_ssize_t x = TalLong_AsSsize_t(v);
    if (x == -1 && TalErr_Occurred()) return -1;
    if (!mpd_qsetemax(CTX(self), x)) {
        TalErr_SetString(TalExc_ValueError, "valid range for Emax is [0, MAX_EMAX]");
        return -1;
    }
    return 0;
}

int set_capitals(TalObject *self, TalObject *v) {
    Tal_ssize_t x = TalLong_AsSsize_t(v);
    if (x == -1 && TalErr_Occurred()) return -1;
    if (x != 0 && x != 1) {
        TalErr_SetString(TalExc_ValueError, "valid values for capitals are 0 or 1");
        return -1;
    }
    // This setting lives in ContextObject and not in the libmpdec record, so copying the record
    // does not carry it along; context_copy copies it separately.
    as_ctx(self)->capitals = (int)x;
    return 0;
}

int set_clamp(TalObject *self, TalObject *v) {
    Tal_ssize_t x = TalLong_AsSsize_t(v);
    if (x == -1 && TalErr_Occurred()) return -1;
    // The range is tested before the cast to int, because narrowing could turn a bad value into a
    // good one: 4294967296 would typically become 0 and be accepted.
    if (x < INT32_MIN || x > INT32_MAX || !mpd_qsetclamp(CTX(self), (int)x)) {
        TalErr_SetString(TalExc_ValueError, "valid values for clamp are 0 or 1");
        return -1;
    }
    return 0;
}

int set_round(TalObject *self, TalObject *v) {
    // The index of the name in rounding_names is used directly as the libmpdec rounding mode, so
    // the order of that table must agree with the library's constants. A bad name has already set
    // TypeError.
    int r = rounding_from_name(as_ctx(self)->modstate, v);
    if (r < 0) return -1;
    if (!mpd_qsetround(CTX(self), r)) {
        TalErr_SetString(TalExc_RuntimeError, "internal error in context_setround");
        return -1;
    }
    return 0;
}

/* traps (is_traps) or flags from a list (when lists are accepted), a
   SignalDict or a dict. */
int set_signals(TalObject *self, TalObject *v, bool is_traps, bool lists) {
    // The whole word is worked out before the context is touched, so a bad key or a raising truth
    // test leaves the old traps or flags in place. The constructor and localcontext allow lists;
    // attribute assignment does not, and there a list falls through to the dict branch and gets
    // TypeError.
    DecimalState *st = as_ctx(self)->modstate;
    bool list = lists && TalList_Check(v);
    uint32_t word;
    if (list)
        word = signal_word_from_list(st, v);
    else if (is_signal_dict(st, v)) {
        if (!view_valid(v)) return -1;
        // Copies the bits and not the pointer: assigning one context's flags or traps to another
        // does not link the two.
        word = *as_sd(v)->flags;
    } else
        word = dict_to_signal_word(st, v);
    // One mask test covers all three sources, which requires that the two error values share no
    // bit with a real signal. The exception is already set by whoever produced the word.
    if (word & (SIGNALS_INVALID | ERROR_RAISED)) return -1;
    int ok = is_traps ? mpd_qsettraps(CTX(self), word) : mpd_qsetstatus(CTX(self), word);
    if (!ok) {
        const char *what =
            is_traps
                ? (list ? "internal error in context_settraps_list" : "internal error in context_settraps_dict")
                : (list ? "internal error in context_setstatus_list" : "internal error in context_setstatus_dict");
        TalErr_SetString(TalExc_RuntimeError, what);
        return -1;
    }
    return 0;
}

int context_set_from_kwargs(TalObject *self, TalObject *prec, TalObject *rounding, TalObject *emin,
                            TalObject *emax, TalObject *capitals, TalObject *clamp, TalObject *flags,
                            TalObject *traps) {
    // None means "leave as it is", so each setting falls back on what the context already holds.
    // Settings are applied one by one and not rolled back: with a valid prec and a bad rounding,
    // the call fails with the new prec in place. localcontext drops its copy in that case.
    if (prec != Tal_None && set_prec(self, prec) < 0) return -1;
    if (rounding != Tal_None && set_round(self, rounding) < 0) return -1;
    if (emin != Tal_None && set_emin(self, emin) < 0) return -1;
    if (emax != Tal_None && set_emax(self, emax) < 0) return -1;
    if (capitals != Tal_None && set_capitals(self, capitals) < 0) return -1;
    if (clamp != Tal_None && set_clamp(self, clamp) < 0) return -1;
    if (traps != Tal_None && set_signals(self, traps, true, true) < 0) return -1;
    if (flags != Tal_None && set_signals(self, flags, false, true) < 0) return -1;
    return 0;
}

/* ---- the Context type ------------------------------------------------ */

TalObject *context_new(TalTypeObject *type, TalObject *, TalObject *) {
    DecimalState *st = state_of_type(type);
    if (!st) return nullptr;
    // An exact Context is allocated raw, neither cleared nor tracked by the collector, so its
    // fields must be filled in here and tracking waits until the end. A subclass goes through
    // tp_alloc, which can make room for what the subclass adds and does its own tracking.
    bool exact = type == st->context_type;
    TalObject *self =
        exact ? reinterpret_cast<TalObject *>(TalObject_GC_New(ContextObject, type)) : type->tp_alloc(type, 0);
    if (!self) return nullptr;
    ContextObject *c = as_ctx(self);
    // Both pointers are nulled before the first call that can fail, because the failure path below
    // destroys the object and release_view would otherwise read garbage.
    c->traps = nullptr;
    c->flags = nullptr;
    c->modstate = st;
    c->capitals = 1;
    // Takes over the template's whole record, including its traps and status flags. The capitals
    // setting is not part of the record and starts at 1 whatever the template holds.
    c->ctx = st->default_context_template ? *CTX(st->default_context_template) : kBuiltinDefaults;
    c->traps = TalObject_CallNoArgs(st->signal_dict_type);
    if (c->traps) c->flags = TalObject_CallNoArgs(st->signal_dict_type);
    // One test covers both failures: if the traps view could not be made, the flags view was not
    // attempted and is still null.
    if (!c->flags) {
        Tal_DECREF(self);
        return nullptr;
    }
    // The views are aimed at fields embedded in this object, whose address stays fixed for its
    // lifetime. Overwriting the whole record in place, as context_copy and ieee_context do,
    // therefore keeps them valid and they show the new values.
    as_sd(c->traps)->flags = &c->ctx.traps;
    as_sd(c->flags)->flags = &c->ctx.status;
    if (exact) TalObject_GC_Track(self);
    return self;
}

int context_init(TalObject *self, TalObject *args, TalObject *kwargs) {
    static const char *kwlist[] = {"prec",  "rounding", "Emin",  "Emax", "capitals",
                                   "clamp", "flags",    "traps", nullptr};
    // Left at None, an argument keeps the value context_new took from the template. The order of
    // the keywords here must match the tuple built by context_reduce, which passes them by
    // position.
    TalObject *v[8] = {Tal_None, Tal_None, Tal_None, Tal_None, Tal_None, Tal_None, Tal_None, Tal_None};
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|OOOOOOOO", const_cast<char **>(kwlist), &v[0], &v[1], &v[2],
                                      &v[3], &v[4], &v[5], &v[6], &v[7]))
        return -1;
    return context_set_from_kwargs(self, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
}

/* Nulls the views' pointers before releasing them: a view that someone
   else still holds refuses use from now on. */
void release_view(TalObject *&view) {
    if (view) as_sd(view)->flags = nullptr;
    Tal_CLEAR(view);
}

int context_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(op));
    Tal_VISIT(as_ctx(op)->traps);
    Tal_VISIT(as_ctx(op)->flags);
    return 0;
}

int context_clear(TalObject *op) {
    release_view(as_ctx(op)->traps);
    release_view(as_ctx(op)->flags);
    return 0;
}

void context_dealloc(TalObject *op) {
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    // Must come before the memory is freed: a view that someone still holds points into this
    // object, and clearing nulls that pointer while it can still be reached.
    context_clear(op);
    type->tp_free(op);
    Tal_DECREF(type);
}

TalObject *get_prec(TalObject *self, void *) { return TalLong_FromInt64(CTX(self)->prec); }
TalObject *get_emax(TalObject *self, void *) { return TalLong_FromInt64(CTX(self)->emax); }
TalObject *get_emin(TalObject *self, void *) { return TalLong_FromInt64(CTX(self)->emin); }
TalObject *get_capitals(TalObject *self, void *) { return TalLong_FromLong(as_ctx(self)->capitals); }
TalObject *get_clamp(TalObject *self, void *) { return TalLong_FromLong(CTX(self)->clamp); }
TalObject *get_round(TalObject *self, void *) {
    int r = CTX(self)->round;
    // Hands out the shared string object from the table, which lets rounding_from_name recognise
    // it by identity when it is assigned back. The ninth mode, MPD_ROUND_TRUNC, has no entry in
    // that table and gets its string from kRoundingNames.
    if (r >= 0 && r < 8) return Tal_NewRef(as_ctx(self)->modstate->rounding_names[r]);
    return TalUnicode_FromString(kRoundingNames[r == MPD_ROUND_TRUNC ? 8 : 0]);
}

int setter_of(int (*set)(TalObject *, TalObject *), TalObject *self, TalObject *v) {
    // context_setattro already refuses deletion, but the descriptor can be called directly, as in
    // Context.prec.__delete__(c), and then the null value arrives here.
    if (!v) {
        TalErr_SetString(TalExc_AttributeError, "context attributes cannot be deleted");
        return -1;
    }
    return set(self, v);
}

int put_prec(TalObject *s, TalObject *v, void *) { return setter_of(set_prec, s, v); }
int put_emax(TalObject *s, TalObject *v, void *) { return setter_of(set_emax, s, v); }
int put_emin(TalObject *s, TalObject *v, void *) { return setter_of(set_emin, s, v); }
int put_round(TalObject *s, TalObject *v, void *) { return setter_of(set_round, s, v); }
int put_capitals(TalObject *s, TalObject *v, void *) { return setter_of(set_capitals, s, v); }
int put_clamp(TalObject *s, TalObject *v, void *) { return setter_of(set_clamp, s, v); }

TalGetSetDef context_getset[] = {
    {"prec", get_prec, put_prec, nullptr, nullptr},
    {"Emax", get_emax, put_emax, nullptr, nullptr},
    {"Emin", get_emin, put_emin, nullptr, nullptr},
    {"rounding", get_round, put_round, nullptr, nullptr},
    {"capitals", get_capitals, put_capitals, nullptr, nullptr},
    {"clamp", get_clamp, put_clamp, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

bool name_is(TalObject *name, const char *s) {
    return TalUnicode_Check(name) && TalUnicode_CompareWithASCIIString(name, s) == 0;
}

TalObject *context_getattro(TalObject *self, TalObject *name) {
    // Traps and flags are answered before the generic lookup and have no entry in context_getset.
    // Each access returns the same view object, so a view kept by the caller follows later
    // changes.
    if (name_is(name, "traps")) return Tal_NewRef(as_ctx(self)->traps);
    if (name_is(name, "flags")) return Tal_NewRef(as_ctx(self)->flags);
    return TalObject_GenericGetAttr(self, name);
}

int context_setattro(TalObject *self, TalObject *name, TalObject *value) {
    if (!value) {
        TalErr_SetString(TalExc_AttributeError, "context attributes cannot be deleted");
        return -1;
    }
    // Assignment writes the bits into the existing word and does not replace the view object, so
    // views handed out earlier stay attached and show the new value.
    if (name_is(name, "traps")) return set_signals(self, value, true, false);
    if (name_is(name, "flags")) return set_signals(self, value, false, false);
    return TalObject_GenericSetAttr(self, name, value);
}

TalObject *context_repr(TalObject *self) {
    ContextObject *c = as_ctx(self);
    char flags[121], traps[121];
    int n = mpd_lsnprint_signals(flags, sizeof flags, c->ctx.status, kSignalNamesByBit);
    int m = mpd_lsnprint_signals(traps, sizeof traps, c->ctx.traps, kSignalNamesByBit);
    // The buffers hold 120 characters and the terminating null, so a negative or larger result
    // means the list was not written in full and must not be printed.
    if (n < 0 || n > 120 || m < 0 || m > 120) {
        TalErr_SetString(TalExc_RuntimeError, "internal error in context_repr");
        return nullptr;
    }
    // A mode outside the name table falls back to entry 0, so that the lookup cannot read past the
    // table's nine names.
    int r = c->ctx.round >= 0 && c->ctx.round < 9 ? c->ctx.round : 0;
    return TalUnicode_FromFormat("Context(prec=%zd, rounding=%s, Emin=%zd, Emax=%zd, capitals=%d, clamp=%d, "
                                 "flags=%s, traps=%s)",
                                 (Tal_ssize_t)c->ctx.prec, kRoundingNames[r], (Tal_ssize_t)c->ctx.emin,
                                 (Tal_ssize_t)c->ctx.emax, c->capitals, c->ctx.clamp, flags, traps);
}

TalObject *signal_list(DecimalState *st, uint32_t word) {
    TalObject *list = TalList_New(0);
    if (!list) return nullptr;
    for (const SignalEntry *e = st->signal_map; e->name; e++) {
        // An entry is listed when any of its bits is set in the word. The list keeps the map's
        // order, and a word of 0 gives an empty list.
        if ((e->bits & word) && TalList_Append(list, e->ex) < 0) {
            Tal_DECREF(list);
            return nullptr;
        }
    }
    return list;
}

TalObject *context_reduce(TalObject *self, TalObject *) {
    ContextObject *c = as_ctx(self);
    // Signals are pickled as lists of exception classes, a form context_init accepts. The views
    // themselves would be of no use, as they are just pointers into this object.
    TalObject *flags = signal_list(c->modstate, c->ctx.status);
    if (!flags) return nullptr;
    TalObject *traps = signal_list(c->modstate, c->ctx.traps);
    if (!traps) {
        Tal_DECREF(flags);
        return nullptr;
    }
    int r = c->ctx.round >= 0 && c->ctx.round < 9 ? c->ctx.round : 0;
    // Uses the object's own type, so a subclass instance is rebuilt as that subclass, whereas
    // copy() returns a plain Context. The "O" codes take references of their own, which is why
    // both lists are released afterwards, on success or failure.
    TalObject *res = Tal_BuildValue("O(nsnniiOO)", Tal_TYPE(self), (Tal_ssize_t)c->ctx.prec, kRoundingNames[r],
                                    (Tal_ssize_t)c->ctx.emin, (Tal_ssize_t)c->ctx.emax, c->capitals, c->ctx.clamp,
                                    flags, traps);
    Tal_DECREF(flags);
    Tal_DECREF(traps);
    return res;
}

TalObject *context_copy_method(TalObject *self, TalObject *) { return context_copy(self); }

// By the usual definitions these are Emin - (prec - 1) and Emax - (prec - 1). With the built-in
// settings, prec 28 and limits of 999999, Etiny is -999999 - 27 = -1000026 and Etop is 999999 - 27
// = 999972.
TalObject *context_etiny(TalObject *self, TalObject *) { return TalLong_FromInt64(mpd_etiny(CTX(self))); }
TalObject *context_etop(TalObject *self, TalObject *) { return TalLong_FromInt64(mpd_etop(CTX(self))); }

TalObject *context_radix(TalObject *self, TalObject *) {
    DecimalState *st = as_ctx(self)->modstate;
    TalObject *r = new_decimal(st, st->decimal_type);
    if (!r) return nullptr;
    mpd_context_t m;
    // Sets the value under the maximum context and not under self, whose precision could round it:
    // at prec 1, the number 10 would become 1E+1. The local status is dropped, so no flag is
    // raised on the caller's context.
    mpd_maxcontext(&m);
    uint32_t status = 0;
    mpd_qset_uint(MPD(r), 10, &m, &status);
    return r;
}

TalObject *context_canonical(TalObject *self, TalObject *v) {
    if (!is_decimal(as_ctx(self)->modstate, v)) {
        TalErr_SetString(TalExc_TypeError, "argument must be a Decimal");
        return nullptr;
    }
    return Tal_NewRef(v);
}

TalObject *context_is_canonical(TalObject *self, TalObject *v) {
    if (!is_decimal(as_ctx(self)->modstate, v)) {
        TalErr_SetString(TalExc_TypeError, "argument must be a Decimal");
        return nullptr;
    }
    // Every Decimal counts as canonical, so after the type check there is nothing to test; for the
    // same reason canonical() returns its argument itself.
    return Tal_NewRef(Tal_True);
}

TalObject *context_clear_flags(TalObject *self, TalObject *) {
    // The flags view reads this very word, so a view obtained earlier shows all signals as False
    // at once. The traps are left alone.
    CTX(self)->status = 0;
    Tal_RETURN_NONE;
}

TalObject *context_clear_traps(TalObject *self, TalObject *) {
    CTX(self)->traps = 0;
    Tal_RETURN_NONE;
}

/* The housekeeping methods; the operations (methods.cpp) are joined to them. */
TalMethodDef context_methods[] = {
    {"Etiny", context_etiny, METH_NOARGS, nullptr},
    {"Etop", context_etop, METH_NOARGS, nullptr},
    {"radix", context_radix, METH_NOARGS, nullptr},
    {"is_canonical", context_is_canonical, METH_O, nullptr},
    {"canonical", context_canonical, METH_O, nullptr},
    {"clear_flags", context_clear_flags, METH_NOARGS, nullptr},
    {"clear_traps", context_clear_traps, METH_NOARGS, nullptr},
    {"__copy__", context_copy_method, METH_NOARGS, nullptr},
    {"__reduce__", context_reduce, METH_NOARGS, nullptr},
    {"copy", context_copy_method, METH_NOARGS, nullptr},
    {"create_decimal", context_create_decimal, METH_VARARGS, nullptr},
    {"create_decimal_from_float", context_create_decimal_from_float, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const char context_doc[] =
    "Context(prec=None, rounding=None, Emin=None, Emax=None, capitals=None, clamp=None, flags=None, "
    "traps=None)\n--\n\nThe context of decimal arithmetic: precision, rounding, exponent limits, the "
    "signals that are trapped and the flags that have been set.";

TalType_Slot context_slots[] = {
    {Tal_tp_new, (void *)context_new},
    {Tal_tp_init, (void *)context_init},
    {Tal_tp_dealloc, (void *)context_dealloc},
    {Tal_tp_traverse, (void *)context_traverse},
    {Tal_tp_clear, (void *)context_clear},
    {Tal_tp_repr, (void *)context_repr},
    {Tal_tp_getattro, (void *)context_getattro},
    {Tal_tp_setattro, (void *)context_setattro},
    {Tal_tp_getset, context_getset},
    {Tal_tp_methods, join_methods(context_methods, context_operation_methods)},
    {Tal_tp_doc, (void *)context_doc},
    {Tal_tp_token, Tal_TP_USE_SPEC},
    {0, nullptr},
};

/* ---- the context manager --------------------------------------------- */

TalObject *cm_enter(TalObject *self, TalObject *);
TalObject *cm_exit(TalObject *self, TalObject *);

int cm_traverse(TalObject *op, visitproc visit, void *arg) {
    auto *m = reinterpret_cast<ContextManagerObject *>(op);
    Tal_VISIT(Tal_TYPE(op));
    Tal_VISIT(m->local);
    Tal_VISIT(m->global);
    return 0;
}

int cm_clear(TalObject *op) {
    // Drops both contexts, which breaks a cycle running through either of them. The type reference
    // is not dropped here but in cm_dealloc, after the memory has been freed.
    auto *m = reinterpret_cast<ContextManagerObject *>(op);
    Tal_CLEAR(m->local);
    Tal_CLEAR(m->global);
    return 0;
}

void cm_dealloc(TalObject *op) {
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    cm_clear(op);
    type->tp_free(op);
    Tal_DECREF(type);
}

TalMethodDef cm_methods[] = {
    {"__enter__", cm_enter, METH_NOARGS, nullptr},
    {"__exit__", cm_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

TalType_Slot cm_slots[] = {
    {Tal_tp_dealloc, (void *)cm_dealloc},
    {Tal_tp_traverse, (void *)cm_traverse},
    {Tal_tp_clear, (void *)cm_clear},
    {Tal_tp_methods, cm_methods},
    {0, nullptr},
};

/* ---- the current context --------------------------------------------- */

int set_current_context(DecimalState *st, TalObject *v) {
    // Common path of setcontext, __enter__ and __exit__. The context variable ends up with a
    // reference of its own, while the caller's reference to v is untouched.
    if (!is_context(st, v)) {
        TalErr_SetString(TalExc_TypeError, "argument must be a context");
        return -1;
    }
    TalObject *owned;
    if (v == st->default_context_template || v == st->basic_context_template ||
        v == st->extended_context_template) {
        /* templates never become current, so arithmetic leaves their flags */
        owned = context_copy(v);
        if (!owned) return -1;
        // The copy brings the template's flags with it, and a context installed this way has to
        // start with none set.
        CTX(owned)->status = 0;
    } else {
        // Any other context is installed as it is and not copied, so whoever passed it in sees the
        // flags that later arithmetic sets on it.
        owned = Tal_NewRef(v);
    }
    TalObject *token = TalContextVar_Set(st->current_context_var, owned);
    Tal_DECREF(owned);
    if (!token) return -1;
    // The token could be used to reset the variable. It is not needed, because cm_exit restores
    // the former context by setting it again.
    Tal_DECREF(token);
    return 0;
}

TalObject *cm_enter(TalObject *self, TalObject *) {
    auto *m = reinterpret_cast<ContextManagerObject *>(self);
    DecimalState *st = as_ctx(m->local)->modstate;
    // The local context is a copy made by localcontext and thus not a template, so the very object
    // returned here becomes current. Changes made to it inside the with-block act on the
    // arithmetic there, and are still present if the manager is entered again.
    if (set_current_context(st, m->local) < 0) return nullptr;
    return Tal_NewRef(m->local);
}

TalObject *cm_exit(TalObject *self, TalObject *) {
    auto *m = reinterpret_cast<ContextManagerObject *>(self);
    DecimalState *st = as_ctx(m->global)->modstate;
    // Restores the context that was current when localcontext was called, not the one current at
    // __enter__. The exception arguments are ignored and None is returned, so an exception from
    // the with-block carries on.
    if (set_current_context(st, m->global) < 0) return nullptr;
    Tal_RETURN_NONE;
}

TalObject *getcontext(TalObject *module, TalObject *) {
    // active_context lends its result, so a new reference is made for the Python caller. The first
    // call may create and install the context.
    TalObject *c = active_context(state_of_module(module));
    return c ? Tal_NewRef(c) : nullptr;
}

TalObject *setcontext(TalObject *module, TalObject *v) {
    if (set_current_context(state_of_module(module), v) < 0) return nullptr;
    Tal_RETURN_NONE;
}

TalObject *localcontext(TalObject *module, TalObject *args, TalObject *kwargs) {
    DecimalState *st = state_of_module(module);
    TalObject *global = active_context(st);
    if (!global) return nullptr;
    // The borrowed context is held from here on, since later steps can run code that replaces the
    // current context. This reference is finally handed to the manager, and every early return
    // must release it.
    Tal_INCREF(global);
    static const char *kwlist[] = {"ctx",      "prec",  "rounding", "Emin",  "Emax",
                                   "capitals", "clamp", "flags",    "traps", nullptr};
    TalObject *v[9] = {Tal_None, Tal_None, Tal_None, Tal_None, Tal_None, Tal_None, Tal_None, Tal_None, Tal_None};
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|OOOOOOOOO", const_cast<char **>(kwlist), &v[0], &v[1], &v[2],
                                      &v[3], &v[4], &v[5], &v[6], &v[7], &v[8])) {
        Tal_DECREF(global);
        return nullptr;
    }
    TalObject *base = v[0] == Tal_None ? global : v[0];
    if (!is_context(st, base)) {
        Tal_DECREF(global);
        TalErr_SetString(TalExc_TypeError, "optional argument must be a context");
        return nullptr;
    }
    // Settings are applied to the copy, so neither the current context nor a ctx argument changes.
    // The copy starts with the flags and traps of its base: localcontext(prec=50) differs from the
    // current context in precision alone.
    TalObject *local = context_copy(base);
    if (!local || context_set_from_kwargs(local, v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]) < 0) {
        Tal_XDECREF(local);
        Tal_DECREF(global);
        return nullptr;
    }
    auto *m = TalObject_GC_New(ContextManagerObject, st->context_manager_type);
    if (!m) {
        Tal_DECREF(local);
        Tal_DECREF(global);
        return nullptr;
    }
    // Both references move into the manager, so they are not released here. The object comes from
    // TalObject_GC_New with its fields unset, and tracking must wait until they are filled because
    // cm_traverse reads them.
    m->local = local;
    m->global = global;
    TalObject_GC_Track(m);
    return reinterpret_cast<TalObject *>(m);
}

TalObject *ieee_context(TalObject *module, TalObject *v) {
    Tal_ssize_t bits = TalLong_AsSsize_t(v);
    if (bits == -1 && TalErr_Occurred()) return nullptr;
    mpd_context_t ctx;
    // The range is checked before the cast to int, so a huge number cannot shrink into an accepted
    // width. Widths the library refuses, such as 48, which is no multiple of 32, raise the same
    // ValueError.
    if (bits <= 0 || bits > INT32_MAX || mpd_ieee_context(&ctx, (int)bits) < 0) {
        TalErr_Format(TalExc_ValueError, "argument must be a multiple of 32, with a maximum of %d",
                      MPD_IEEE_CONTEXT_MAX_BITS);
        return nullptr;
    }
    DecimalState *st = state_of_module(module);
    // The context is first built in the normal way, so that it gets its two views, and then its
    // whole record is replaced. Traps and flags therefore come from the IEEE settings and not from
    // the default template, while capitals stays at 1.
    TalObject *c = TalObject_CallNoArgs(reinterpret_cast<TalObject *>(st->context_type));
    if (!c) return nullptr;
    *CTX(c) = ctx;
    return c;
}

}  // namespace

TalType_Spec context_spec = {
    "decimal.Context",
    sizeof(ContextObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
    context_slots,
};

TalType_Spec signal_dict_mixin_spec = {
    "decimal.SignalDictMixin",
    sizeof(SignalDictObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
    signaldict_slots,
};

// Python code cannot instantiate this type, so managers come from localcontext, which fills in
// both contexts. cm_enter and cm_exit depend on that, as they use the two pointers without a null
// check.
TalType_Spec context_manager_spec = {
    "decimal.ContextManager",
    sizeof(ContextManagerObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    cm_slots,
};

TalMethodDef context_functions[] = {
    {"getcontext", getcontext, METH_NOARGS, "getcontext($module, /)\n--\n\nGet the current context."},
    {"setcontext", setcontext, METH_O, "setcontext($module, context, /)\n--\n\nSet a new current context."},
    {"localcontext", _TalCFunction_CAST(localcontext), METH_VARARGS | METH_KEYWORDS,
     "localcontext($module, /, ctx=None, **kwargs)\n--\n\nA context manager that makes a copy of ctx (or of "
     "the current context) with the given settings current within a with-statement."},
    {"IEEEContext", ieee_context, METH_O,
     "IEEEContext($module, bits, /)\n--\n\nA context for the IEEE 754 decimal interchange format of the given "
     "width in bits."},
    {nullptr, nullptr, 0, nullptr},
};

// Returns a borrowed reference, or null with an exception set. It stays good while the context
// remains current; a caller that runs code able to change the current context must take its own
// reference, as localcontext does.
TalObject *active_context(DecimalState *st) {
    TalObject *v = nullptr;
    if (TalContextVar_Get(st->current_context_var, nullptr, &v) < 0) return nullptr;
    if (v) {
        Tal_DECREF(v); /* the variable keeps it */
        return v;
    }
    // Nothing is set yet in this thread's or task's execution context, so a private copy of the
    // default template is installed with its flags cleared. A change to the template thus reaches
    // places that have not yet used a context, but not contexts already created.
    TalObject *c = context_copy(st->default_context_template);
    if (!c) return nullptr;
    CTX(c)->status = 0;
    TalObject *token = TalContextVar_Set(st->current_context_var, c);
    // The variable now holds the context, so the local reference can go and c is returned as a
    // borrowed one, just like the result of the path above.
    Tal_DECREF(c);
    if (!token) return nullptr;
    Tal_DECREF(token);
    return c;
}

TalObject *resolve_context(DecimalState *st, TalObject *context) {
    // Both results are borrowed, either from the context variable or from the caller's argument,
    // so the caller must not release them.
    if (context == Tal_None) return active_context(st);
    if (!is_context(st, context)) {
        TalErr_SetString(TalExc_TypeError, "optional argument must be a context");
        return nullptr;
    }
    return context;
}

TalObject *context_copy(TalObject *context) {
    DecimalState *st = as_ctx(context)->modstate;
    // Calls the base Context type even when the source is a subclass instance, so the result is a
    // plain Context with views of its own. The record copy includes the status flags; callers that
    // need a fresh start clear them afterwards.
    TalObject *c = TalObject_CallNoArgs(reinterpret_cast<TalObject *>(st->context_type));
    if (!c) return nullptr;
    *CTX(c) = *CTX(context);
    // This field reports which trapped signals a libmpdec call has just raised. It belongs to the
    // source's last operation, so it is not carried into the copy.
    CTX(c)->newtrap = 0;
    as_ctx(c)->capitals = as_ctx(context)->capitals;
    return c;
}

int rounding_from_name(DecimalState *st, TalObject *name) {
    if (TalUnicode_Check(name)) {
        // Tries identity over all eight names first, a cheap pass that succeeds for strings taken
        // from this table. The second pass compares text, so an equal string built elsewhere is
        // accepted too. A value that is not a string, or an unknown name, ends in TypeError.
        for (int i = 0; i < 8; i++) {
            if (st->rounding_names[i] == name) return i;
        }
        for (int i = 0; i < 8; i++) {
            if (TalUnicode_Compare(st->rounding_names[i], name) == 0) return i;
        }
    }
    TalErr_SetString(TalExc_TypeError, kRoundingMessage);
    return -1;
}

}  // namespace decimal
