/* The slot table: for every native slot its special-method name, the
   wrapper that exposes a native slot as a method (__add__, __len__, ...)
   and the slot function that Talvo-level classes get when their dict
   defines the method. TalType_Ready adds the wrappers; class creation and
   attribute assignment on classes re-fill the slots from the dicts. Part
   of libtalvo3.14, built from runtime/src. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/typeobject.h"

#include <vector>

namespace {

/* ---- calling special methods ------------------------------------------------ */

/* self.name(*args) with name looked up on the type; AttributeError when
   it is missing. */
TalObject *slot_call(TalObject *self, TalObject *name, TalObject *const *args, Tal_ssize_t nargs) {
    return _TalObject_CallSpecial(self, name, args, nargs);
}

/* Like slot_call, but a missing method gives NotImplemented. */
TalObject *slot_call_maybe(TalObject *self, TalObject *name, TalObject *const *args, Tal_ssize_t nargs) {
    // unbound tells whether self still has to be passed. Nonzero means func is the plain function
    // and self goes first in the call; zero means func takes only the explicit arguments. The slot
    // functions below make the same split.
    int unbound;
    TalObject *func = _TalType_LookupSpecialMethod(self, name, &unbound);
    if (func == nullptr) {
        // A missing method and a failed lookup both give NULL, and only the pending exception
        // tells them apart. For the missing method, NotImplemented lets slot_binop go on to the
        // other operand instead of raising.
        if (TalErr_Occurred()) return nullptr;
        return Tal_NewRef(Tal_NotImplemented);
    }
    // There is room for self plus three arguments, so nargs must not exceed 3 when the method is
    // unbound. The callers here pass one.
    TalObject *stack[4];
    TalObject *res;
    if (unbound) {
        stack[0] = self;
        for (Tal_ssize_t i = 0; i < nargs; i++) stack[i + 1] = args[i];
        res = TalObject_Vectorcall(func, stack, (size_t)nargs + 1, nullptr);
    } else {
        res = TalObject_Vectorcall(func, args, (size_t)nargs, nullptr);
    }
    Tal_DECREF(func);
    return res;
}

TalObject *slot_call0(TalObject *self, TalObject *name) { return slot_call(self, name, nullptr, 0); }

// The address of the parameter serves as a one-element argument array that lives as long as the
// call, so no tuple has to be built.
TalObject *slot_call1(TalObject *self, TalObject *name, TalObject *arg) { return slot_call(self, name, &arg, 1); }

/* ---- argument checks of the wrappers ------------------------------------------- */

bool wrap_check_args(TalObject *args, Tal_ssize_t n) {
    // self is not part of the count: x.__add__(1) arrives here with one item in args. With n == 1
    // and two arguments given, the message reads "expected 1 argument, got 2".
    if (TalTuple_GET_SIZE(args) == n) return true;
    TalErr_Format(TalExc_TypeError, "expected %d argument%s, got %zd", (int)n, n == 1 ? "" : "s",
                  TalTuple_GET_SIZE(args));
    return false;
}

// Turns the int answer of a slot into a method result. A negative value means that the slot has
// failed and left its exception set, so NULL passes it on; any positive value becomes True.
TalObject *bool_result(int res) {
    if (res < 0) return nullptr;
    return Tal_NewRef(res ? Tal_True : Tal_False);
}

/* The None result of a wrapper whose slot reports 0 or -1. */
TalObject *none_result(int rc) {
    if (rc < 0) return nullptr;
    return Tal_NewRef(Tal_None);
}

/* ---- wrappers: call a native slot with method arguments ------------------------- */

TalObject *wrap_unaryfunc(TalObject *self, TalObject *args, void *wrapped) {
    // wrapped is the native function of the slot, carried as void * and cast back to its real
    // type. Each wrapper must therefore be paired in slotdefs with a slot of exactly the type it
    // casts to, as the compiler cannot check this.
    if (!wrap_check_args(args, 0)) return nullptr;
    return ((unaryfunc)wrapped)(self);
}

TalObject *wrap_binaryfunc(TalObject *self, TalObject *args, void *wrapped) {
    if (!wrap_check_args(args, 1)) return nullptr;
    return ((binaryfunc)wrapped)(self, TalTuple_GET_ITEM(args, 0));
}

// Behaves like wrap_binaryfunc but has an address of its own, used for the forward entries of the
// two-sided number slots. slot_update_group compares wrapper addresses, so the choice of wrapper
// in the table matters even where the behaviour is the same.
TalObject *wrap_binaryfunc_l(TalObject *self, TalObject *args, void *wrapped) {
    return wrap_binaryfunc(self, args, wrapped);
}

// The reflected form. A binary slot takes its operands in the order they are written, so
// x.__rsub__(10) calls the slot with (10, x), which computes 10 - x.
TalObject *wrap_binaryfunc_r(TalObject *self, TalObject *args, void *wrapped) {
    if (!wrap_check_args(args, 1)) return nullptr;
    return ((binaryfunc)wrapped)(TalTuple_GET_ITEM(args, 0), self);
}

TalObject *wrap_ternaryfunc(TalObject *self, TalObject *args, void *wrapped) {
    // With one argument given, third stays None. That is the value slot_nb_power tests to choose
    // the form without a modulus.
    TalObject *other, *third = Tal_None;
    if (!TalArg_UnpackTuple(args, "", 1, 2, &other, &third)) return nullptr;
    return ((ternaryfunc)wrapped)(self, other, third);
}

// x.__rpow__(2, 7) calls the slot with (2, x, 7): self moves to the exponent's place while the
// modulus stays third.
TalObject *wrap_ternaryfunc_r(TalObject *self, TalObject *args, void *wrapped) {
    TalObject *other, *third = Tal_None;
    if (!TalArg_UnpackTuple(args, "", 1, 2, &other, &third)) return nullptr;
    return ((ternaryfunc)wrapped)(other, self, third);
}

TalObject *wrap_inquirypred(TalObject *self, TalObject *args, void *wrapped) {
    if (!wrap_check_args(args, 0)) return nullptr;
    return bool_result(((inquiry)wrapped)(self));
}

TalObject *wrap_lenfunc(TalObject *self, TalObject *args, void *wrapped) {
    if (!wrap_check_args(args, 0)) return nullptr;
    Tal_ssize_t res = ((lenfunc)wrapped)(self);
    // -1 alone does not prove a failure, so the exception state is tested as well. The index
    // conversions below need the same pair of tests.
    if (res == -1 && TalErr_Occurred()) return nullptr;
    return TalLong_FromSsize_t(res);
}

TalObject *wrap_indexargfunc(TalObject *self, TalObject *args, void *wrapped) {
    if (!wrap_check_args(args, 1)) return nullptr;
    // Used for repeat counts, so a negative number goes to the slot unchanged, unlike in
    // wrap_sq_item, where wrap_getindex first adds the length.
    Tal_ssize_t i = TalNumber_AsSsize_t(TalTuple_GET_ITEM(args, 0), TalExc_OverflowError);
    if (i == -1 && TalErr_Occurred()) return nullptr;
    return ((ssizeargfunc)wrapped)(self, i);
}

/* A sequence index as the method received it: negative values count from
   the end. */
Tal_ssize_t wrap_getindex(TalObject *self, TalObject *arg) {
    // The length is added once and the range check is left to the slot: with length 5, -2 becomes
    // 3 and -7 becomes -2. With length 3, -4 becomes -1 without an exception, which is why callers
    // must test TalErr_Occurred() and not the value alone.
    Tal_ssize_t i = TalNumber_AsSsize_t(arg, TalExc_OverflowError);
    if (i == -1 && TalErr_Occurred()) return -1;
    if (i < 0) {
        TalSequenceMethods *sq = Tal_TYPE(self)->tp_as_sequence;
        // Without a length function there is nothing to add, and the slot receives the negative
        // index as it is.
        if (sq != nullptr && sq->sq_length != nullptr) {
            Tal_ssize_t n = sq->sq_length(self);
            if (n < 0) return -1;
            i += n;
        }
    }
    return i;
}

TalObject *wrap_sq_item(TalObject *self, TalObject *args, void *wrapped) {
    if (!wrap_check_args(args, 1)) return nullptr;
    Tal_ssize_t i = wrap_getindex(self, TalTuple_GET_ITEM(args, 0));
    if (i == -1 && TalErr_Occurred()) return nullptr;
    return ((ssizeargfunc)wrapped)(self, i);
}

TalObject *wrap_sq_setitem(TalObject *self, TalObject *args, void *wrapped) {
    if (!wrap_check_args(args, 2)) return nullptr;
    Tal_ssize_t i = wrap_getindex(self, TalTuple_GET_ITEM(args, 0));
    if (i == -1 && TalErr_Occurred()) return nullptr;
    return none_result(((ssizeobjargproc)wrapped)(self, i, TalTuple_GET_ITEM(args, 1)));
}

TalObject *wrap_sq_delitem(TalObject *self, TalObject *args, void *wrapped) {
    if (!wrap_check_args(args, 1)) return nullptr;
    Tal_ssize_t i = wrap_getindex(self, TalTuple_GET_ITEM(args, 0));
    if (i == -1 && TalErr_Occurred()) return nullptr;
    // A NULL value asks an assignment slot to delete, so __setitem__ and __delitem__ can share one
    // native function. wrap_delitem, wrap_delattr and wrap_descr_delete use the same convention.
    return none_result(((ssizeobjargproc)wrapped)(self, i, nullptr));
}

TalObject *wrap_objobjproc(TalObject *self, TalObject *args, void *wrapped) {
    if (!wrap_check_args(args, 1)) return nullptr;
    return bool_result(((objobjproc)wrapped)(self, TalTuple_GET_ITEM(args, 0)));
}

TalObject *wrap_objobjargproc(TalObject *self, TalObject *args, void *wrapped) {
    if (!wrap_check_args(args, 2)) return nullptr;
    return none_result(((objobjargproc)wrapped)(self, TalTuple_GET_ITEM(args, 0), TalTuple_GET_ITEM(args, 1)));
}

TalObject *wrap_delitem(TalObject *self, TalObject *args, void *wrapped) {
    if (!wrap_check_args(args, 1)) return nullptr;
    return none_result(((objobjargproc)wrapped)(self, TalTuple_GET_ITEM(args, 0), nullptr));
}

// Declared ahead of its definition because wrap_hackcheck has to recognise the setter of
// Talvo-level classes by its address.
int slot_tp_setattro(TalObject *self, TalObject *name, TalObject *value);

/* object.__setattr__(x, ...) must not skip a native __setattr__ of x's type. */
bool wrap_hackcheck(TalObject *self, setattrofunc func, const char *what) {
    // Finds where the type's native setter comes from, then walks the tp_base chain from there;
    // the first setter that is not slot_tp_setattro must be func. Take a Talvo class over a native
    // type N with its own setter: object.__setattr__(x, ...) reaches N's setter before object's,
    // so it ends in TypeError.
    TalTypeObject *type = Tal_TYPE(self);
    TalObject *mro = type->tp_mro;
    if (mro == nullptr) return true;
    TalTypeObject *defining_type = type;
    // The walk starts at the root end of the MRO, so it stops at the class nearest the root that
    // has this setter and not at a subclass that inherited it.
    for (Tal_ssize_t i = TalTuple_GET_SIZE(mro) - 1; i >= 0; i--) {
        TalTypeObject *base = (TalTypeObject *)TalTuple_GET_ITEM(mro, i);
        // slot_tp_setattro only forwards to a __setattr__ or __delattr__ found on the type. It
        // says nothing about the native setter underneath, so classes that have it are passed over
        // in both loops.
        if (base->tp_setattro == slot_tp_setattro) continue;
        if (base->tp_setattro == type->tp_setattro) {
            defining_type = base;
            break;
        }
    }
    for (TalTypeObject *base = defining_type; base != nullptr; base = base->tp_base) {
        if (base->tp_setattro == func) break;
        if (base->tp_setattro != slot_tp_setattro) {
            TalErr_Format(TalExc_TypeError, "can't apply this %s to %s object", what, type->tp_name);
            return false;
        }
    }
    return true;
}

TalObject *wrap_setattr(TalObject *self, TalObject *args, void *wrapped) {
    if (!wrap_check_args(args, 2)) return nullptr;
    // The check must come before the slot call, since the native setter may change the object at
    // once.
    if (!wrap_hackcheck(self, (setattrofunc)wrapped, "__setattr__")) return nullptr;
    return none_result(((setattrofunc)wrapped)(self, TalTuple_GET_ITEM(args, 0), TalTuple_GET_ITEM(args, 1)));
}

TalObject *wrap_delattr(TalObject *self, TalObject *args, void *wrapped) {
    if (!wrap_check_args(args, 1)) return nullptr;
    if (!wrap_hackcheck(self, (setattrofunc)wrapped, "__delattr__")) return nullptr;
    return none_result(((setattrofunc)wrapped)(self, TalTuple_GET_ITEM(args, 0), nullptr));
}

TalObject *wrap_hashfunc(TalObject *self, TalObject *args, void *wrapped) {
    if (!wrap_check_args(args, 0)) return nullptr;
    Tal_hash_t res = ((hashfunc)wrapped)(self);
    if (res == -1 && TalErr_Occurred()) return nullptr;
    return TalLong_FromSsize_t(res);
}

// There is no count check, because the arguments belong to the called object and are handed over
// as they came. This wrapper and wrap_init have a fourth parameter, so their table entries need
// TPSLOT_KW.
TalObject *wrap_call(TalObject *self, TalObject *args, void *wrapped, TalObject *kwds) {
    return ((ternaryfunc)wrapped)(self, args, kwds);
}

TalObject *wrap_del(TalObject *self, TalObject *args, void *wrapped) {
    if (!wrap_check_args(args, 0)) return nullptr;
    ((destructor)wrapped)(self);
    // A destructor returns nothing, so a pending exception is the only sign that it failed.
    if (TalErr_Occurred()) return nullptr;
    return Tal_NewRef(Tal_None);
}

// OP is a template argument, so the six comparison names get six wrapper addresses although they
// share tp_richcompare. If a class sets __gt__ = Base.__lt__, slot_update_group sees that the
// wrapper differs from that of the __gt__ entry and does not call the native slot directly.
template <int OP> TalObject *wrap_richcmp(TalObject *self, TalObject *args, void *wrapped) {
    if (!wrap_check_args(args, 1)) return nullptr;
    return ((richcmpfunc)wrapped)(self, TalTuple_GET_ITEM(args, 0), OP);
}

TalObject *wrap_next(TalObject *self, TalObject *args, void *wrapped) {
    if (!wrap_check_args(args, 0)) return nullptr;
    TalObject *res = ((iternextfunc)wrapped)(self);
    // A native iterator may signal its end with NULL and no exception. A method has to raise, so
    // StopIteration is supplied here, while an exception that is already set is kept.
    if (res == nullptr && !TalErr_Occurred()) TalErr_SetNone(TalExc_StopIteration);
    return res;
}

TalObject *wrap_descr_get(TalObject *self, TalObject *args, void *wrapped) {
    TalObject *obj, *type = nullptr;
    if (!TalArg_UnpackTuple(args, "", 1, 2, &obj, &type)) return nullptr;
    // None from the caller means "not given" and becomes NULL for the slot. __get__(None, C) thus
    // reaches the slot as (NULL, C), and only a call with neither an object nor a type is refused.
    if (obj == Tal_None) obj = nullptr;
    if (type == Tal_None) type = nullptr;
    if (type == nullptr && obj == nullptr) {
        TalErr_SetString(TalExc_TypeError, "__get__(None, None) is invalid");
        return nullptr;
    }
    return ((descrgetfunc)wrapped)(self, obj, type);
}

TalObject *wrap_descr_set(TalObject *self, TalObject *args, void *wrapped) {
    if (!wrap_check_args(args, 2)) return nullptr;
    return none_result(((descrsetfunc)wrapped)(self, TalTuple_GET_ITEM(args, 0), TalTuple_GET_ITEM(args, 1)));
}

TalObject *wrap_descr_delete(TalObject *self, TalObject *args, void *wrapped) {
    if (!wrap_check_args(args, 1)) return nullptr;
    return none_result(((descrsetfunc)wrapped)(self, TalTuple_GET_ITEM(args, 0), nullptr));
}

TalObject *wrap_init(TalObject *self, TalObject *args, void *wrapped, TalObject *kwds) {
    return none_result(((initproc)wrapped)(self, args, kwds));
}

/* ---- slot functions of Talvo-level classes --------------------------------------------- */

TalObject *slot_tp_repr(TalObject *self) {
    int unbound;
    TalObject *func = _TalType_LookupSpecialMethod(self, TAL_ID(__repr__), &unbound);
    if (func != nullptr) {
        TalObject *res = unbound ? TalObject_CallOneArg(func, self) : TalObject_CallNoArgs(func);
        Tal_DECREF(func);
        return res;
    }
    // Only a lookup without an exception gets the default text made of type name and address; a
    // failed lookup is passed on as an error.
    if (TalErr_Occurred()) return nullptr;
    return TalUnicode_FromFormat("<%s object at %p>", Tal_TYPE(self)->tp_name, self);
}

TalObject *slot_tp_str(TalObject *self) { return slot_call0(self, TAL_ID(__str__)); }

Tal_hash_t slot_tp_hash(TalObject *self) {
    int unbound;
    TalObject *func = _TalType_LookupSpecialMethod(self, TAL_ID(__hash__), &unbound);
    // A class can set __hash__ to None to make its instances unhashable. Clearing func joins this
    // case with the missing method, and both end in TalObject_HashNotImplemented.
    if (func == Tal_None) {
        Tal_CLEAR(func);
    }
    if (func == nullptr) {
        if (TalErr_Occurred()) return -1;
        return TalObject_HashNotImplemented(self);
    }
    TalObject *res = unbound ? TalObject_CallOneArg(func, self) : TalObject_CallNoArgs(func);
    Tal_DECREF(func);
    if (res == nullptr) return -1;
    if (!TalLong_Check(res)) {
        TalErr_SetString(TalExc_TypeError, "__hash__ method should return an integer");
        Tal_DECREF(res);
        return -1;
    }
    Tal_hash_t h = TalLong_AsSsize_t(res);
    if (h == -1 && TalErr_Occurred()) {
        /* Too big for a hash: use the hash of the int itself. */
        TalErr_Clear();
        h = TalObject_Hash(res);
    }
    Tal_DECREF(res);
    // -1 is reserved for errors, so a __hash__ that really returns -1 gives the hash -2. Without
    // this step a caller would take the valid result for a failure.
    if (h == -1 && !TalErr_Occurred()) h = -2;
    return h;
}

/* self.name(*args, **kwds) with name looked up on the type; AttributeError
   when it is missing. */
TalObject *slot_call_tuple(TalObject *self, TalObject *name, TalObject *args, TalObject *kwds) {
    int unbound;
    TalObject *meth = _TalType_LookupSpecialMethod(self, name, &unbound);
    if (meth == nullptr) {
        if (!TalErr_Occurred()) TalErr_SetObject(TalExc_AttributeError, name);
        return nullptr;
    }
    TalObject *res;
    if (unbound) {
        // The plain function needs self in front, so a tuple one item longer is built: (1, 2)
        // becomes (self, 1, 2). TalTuple_SET_ITEM takes over the reference it is given, hence the
        // Tal_NewRef for each item, and releasing the tuple releases them all.
        Tal_ssize_t n = TalTuple_GET_SIZE(args);
        TalObject *full = TalTuple_New(n + 1);
        if (full == nullptr) {
            Tal_DECREF(meth);
            return nullptr;
        }
        TalTuple_SET_ITEM(full, 0, Tal_NewRef(self));
        for (Tal_ssize_t i = 0; i < n; i++) TalTuple_SET_ITEM(full, i + 1, Tal_NewRef(TalTuple_GET_ITEM(args, i)));
        res = TalObject_Call(meth, full, kwds);
        Tal_DECREF(full);
    } else {
        res = TalObject_Call(meth, args, kwds);
    }
    Tal_DECREF(meth);
    return res;
}

TalObject *slot_tp_call(TalObject *self, TalObject *args, TalObject *kwds) {
    return slot_call_tuple(self, TAL_ID(__call__), args, kwds);
}

// attr comes from a raw lookup on the type, so binding to self is done here through its
// tp_descr_get. An attr without tp_descr_get is called as it is, with the name as its only
// argument. The caller keeps its own reference to attr; only the bound object is released here.
TalObject *slot_call_attribute(TalObject *self, TalObject *attr, TalObject *name) {
    descrgetfunc f = Tal_TYPE(attr)->tp_descr_get;
    TalObject *bound = nullptr;
    if (f != nullptr) {
        bound = f(attr, self, (TalObject *)Tal_TYPE(self));
        if (bound == nullptr) return nullptr;
        attr = bound;
    }
    TalObject *res = TalObject_CallOneArg(attr, name);
    Tal_XDECREF(bound);
    return res;
}

// Fills tp_getattro when a class has its own __getattribute__ but no __getattr__. The hook below
// also falls back to it.
TalObject *slot_tp_getattro(TalObject *self, TalObject *name) {
    return slot_call1(self, TAL_ID(__getattribute__), name);
}

/* __getattribute__, then __getattr__ when that raised AttributeError. */
TalObject *slot_tp_getattr_hook(TalObject *self, TalObject *name) {
    TalTypeObject *tp = Tal_TYPE(self);
    TalObject *getattr = _TalType_LookupRef(tp, TAL_ID(__getattr__));
    if (getattr == nullptr) {
        /* __getattr__ went away: no need for the hook any more. */
        tp->tp_getattro = slot_tp_getattro;
        return slot_tp_getattro(self, name);
    }
    TalObject *getattribute = _TalType_LookupRef(tp, TAL_ID(__getattribute__));
    TalObject *res;
    // If __getattribute__ is absent or still the native default, the generic lookup can be called
    // directly, without going through a descriptor and an argument tuple.
    if (getattribute == nullptr ||
        (Tal_IS_TYPE(getattribute, &TalWrapperDescr_Type) &&
         ((TalWrapperDescrObject *)getattribute)->d_wrapped == (void *)TalObject_GenericGetAttr)) {
        // The final 1 makes a missing attribute come back as NULL with no exception set, so no
        // AttributeError is created just to be cleared. An exception found afterwards is a
        // different error and is returned without trying __getattr__.
        res = _TalObject_GenericGetAttrWithDict(self, name, nullptr, 1);
        if (res == nullptr && !TalErr_Occurred()) {
            res = slot_call_attribute(self, getattr, name);
        }
    } else {
        res = slot_call_attribute(self, getattribute, name);
        // The AttributeError must be cleared before __getattr__ runs, or it would still be pending
        // during that call. Other exceptions go to the caller unchanged.
        if (res == nullptr && TalErr_ExceptionMatches(TalExc_AttributeError)) {
            TalErr_Clear();
            res = slot_call_attribute(self, getattr, name);
        }
    }
    Tal_XDECREF(getattribute);
    Tal_DECREF(getattr);
    return res;
}

/* The setting slots: self.set_name(key, value), or self.del_name(key)
   when value is NULL. 0 or -1. */
int slot_set_or_delete(TalObject *self, TalObject *set_name, TalObject *del_name, TalObject *key,
                       TalObject *value) {
    TalObject *res;
    if (value == nullptr) {
        res = slot_call1(self, del_name, key);
    } else {
        TalObject *args[2] = {key, value};
        res = slot_call(self, set_name, args, 2);
    }
    if (res == nullptr) return -1;
    // The return value of the method is dropped; only success or failure is reported.
    Tal_DECREF(res);
    return 0;
}

int slot_tp_setattro(TalObject *self, TalObject *name, TalObject *value) {
    return slot_set_or_delete(self, TAL_ID(__setattr__), TAL_ID(__delattr__), name, value);
}

// slot_tp_richcompare indexes this array with op, so the order in which _TalCore_InitSlotNames
// fills it must match the numeric values of Tal_LT, Tal_LE, Tal_EQ, Tal_NE, Tal_GT and Tal_GE.
TalObject *slot_richcmp_names[6];

TalObject *slot_tp_richcompare(TalObject *self, TalObject *other, int op) {
    return slot_call_maybe(self, slot_richcmp_names[op], &other, 1);
}

TalObject *slot_tp_iter(TalObject *self) {
    int unbound;
    TalObject *func = _TalType_LookupSpecialMethod(self, TAL_ID(__iter__), &unbound);
    // __iter__ = None declares the class not iterable. It is tested before the __getitem__
    // fallback, which would otherwise make the objects iterable after all.
    if (func == Tal_None) {
        Tal_DECREF(func);
        TalErr_Format(TalExc_TypeError, "'%.200s' object is not iterable", Tal_TYPE(self)->tp_name);
        return nullptr;
    }
    if (func != nullptr) {
        TalObject *res = unbound ? TalObject_CallOneArg(func, self) : TalObject_CallNoArgs(func);
        Tal_DECREF(func);
        return res;
    }
    if (TalErr_Occurred()) return nullptr;
    func = _TalType_LookupSpecialMethod(self, TAL_ID(__getitem__), &unbound);
    if (func == nullptr) {
        if (!TalErr_Occurred()) {
            TalErr_Format(TalExc_TypeError, "'%.200s' object is not iterable", Tal_TYPE(self)->tp_name);
        }
        return nullptr;
    }
    // __getitem__ was looked up only to see that it exists. The sequence iterator gets self and
    // not the method, so the reference can go at once.
    Tal_DECREF(func);
    return TalSeqIter_New(self);
}

// The end of the iteration arrives as NULL with the StopIteration raised by __next__ still set,
// where a native iterator may leave no exception at all.
TalObject *slot_tp_iternext(TalObject *self) { return slot_call0(self, TAL_ID(__next__)); }

TalObject *slot_tp_descr_get(TalObject *self, TalObject *obj, TalObject *type) {
    TalObject *get = _TalType_LookupRef(Tal_TYPE(self), TAL_ID(__get__));
    if (get == nullptr) {
        /* __get__ was deleted after the slot was filled. */
        return Tal_NewRef(self);
    }
    // __get__ was looked up without binding, so self is passed explicitly as the first argument. A
    // NULL obj or type becomes None, the reverse of the conversion in wrap_descr_get.
    TalObject *args[3] = {self, obj ? obj : Tal_None, type ? type : Tal_None};
    TalObject *res = TalObject_Vectorcall(get, args, 3, nullptr);
    Tal_DECREF(get);
    return res;
}

int slot_tp_descr_set(TalObject *self, TalObject *target, TalObject *value) {
    return slot_set_or_delete(self, TAL_ID(__set__), TAL_ID(__delete__), target, value);
}

int slot_tp_init(TalObject *self, TalObject *args, TalObject *kwds) {
    TalObject *res = slot_call_tuple(self, TAL_ID(__init__), args, kwds);
    if (res == nullptr) return -1;
    // The test is on identity with None, so even a false value such as 0 or an empty string
    // returned by __init__ is a TypeError.
    if (res != Tal_None) {
        TalErr_Format(TalExc_TypeError, "__init__() should return None, not '%.200s'", Tal_TYPE(res)->tp_name);
        Tal_DECREF(res);
        return -1;
    }
    Tal_DECREF(res);
    return 0;
}

void slot_tp_finalize(TalObject *self) {
    // Finalization can happen while an exception is already pending. It is taken out first and put
    // back at the end, so that __del__ starts with a clean error state and cannot replace or lose
    // the exception of the surrounding code.
    TalObject *exc = TalErr_GetRaisedException();
    int unbound;
    TalObject *del = _TalType_LookupSpecialMethod(self, TAL_ID(__del__), &unbound);
    if (del != nullptr) {
        TalObject *res = unbound ? TalObject_CallOneArg(del, self) : TalObject_CallNoArgs(del);
        if (res == nullptr) {
            // A finalizer returns void and has no caller to raise to, so an error from __del__ is
            // reported and dropped.
            TalErr_FormatUnraisable("Exception ignored while calling deallocator %R", del);
        } else {
            Tal_DECREF(res);
        }
        Tal_DECREF(del);
    } else if (TalErr_Occurred()) {
        TalErr_WriteUnraisable(self);
    }
    TalErr_SetRaisedException(exc);
}

// Returns 1, 0, or -1 with an exception set. __bool__ decides if it exists, else __len__, and an
// object with neither is true. A class with only __len__ gives 1 for length 3 and 0 for length 0.
int slot_nb_bool(TalObject *self) {
    int unbound;
    bool using_len = false;
    TalObject *func = _TalType_LookupSpecialMethod(self, TAL_ID(__bool__), &unbound);
    if (func == nullptr) {
        if (TalErr_Occurred()) return -1;
        func = _TalType_LookupSpecialMethod(self, TAL_ID(__len__), &unbound);
        if (func == nullptr) return TalErr_Occurred() ? -1 : 1;
        using_len = true;
    }
    TalObject *value = unbound ? TalObject_CallOneArg(func, self) : TalObject_CallNoArgs(func);
    Tal_DECREF(func);
    if (value == nullptr) return -1;
    int result;
    // The two methods have different rules. A length is converted to Tal_ssize_t and must not be
    // negative, while __bool__ must return a real bool: returning 1 from it is a TypeError, not
    // true.
    if (using_len) {
        Tal_ssize_t len = TalNumber_AsSsize_t(value, TalExc_OverflowError);
        Tal_DECREF(value);
        if (len == -1 && TalErr_Occurred()) return -1;
        if (len < 0) {
            TalErr_SetString(TalExc_ValueError, "__len__() should return >= 0");
            return -1;
        }
        return len > 0;
    }
    if (TalBool_Check(value)) {
        result = value == Tal_True;
    } else {
        TalErr_Format(TalExc_TypeError, "__bool__ should return bool, returned %s", Tal_TYPE(value)->tp_name);
        result = -1;
    }
    Tal_DECREF(value);
    return result;
}

Tal_ssize_t slot_sq_length(TalObject *self) {
    TalObject *res = slot_call0(self, TAL_ID(__len__));
    if (res == nullptr) return -1;
    TalObject *index = TalNumber_Index(res);
    Tal_DECREF(res);
    if (index == nullptr) return -1;
    // The sign is tested on the integer object before it is converted, so a negative length too
    // large for Tal_ssize_t still raises ValueError and not OverflowError.
    if (TalLong_IsNegative(index) == 1) {
        Tal_DECREF(index);
        TalErr_SetString(TalExc_ValueError, "__len__() should return >= 0");
        return -1;
    }
    Tal_ssize_t len = TalNumber_AsSsize_t(index, TalExc_OverflowError);
    Tal_DECREF(index);
    return len;
}

// Leads to the same __getitem__ as slot_mp_subscript, with the C index boxed as an integer. The
// index is passed on as received; no length is added to a negative one here.
TalObject *slot_sq_item(TalObject *self, Tal_ssize_t i) {
    TalObject *ival = TalLong_FromSsize_t(i);
    if (ival == nullptr) return nullptr;
    TalObject *res = slot_call1(self, TAL_ID(__getitem__), ival);
    Tal_DECREF(ival);
    return res;
}

int slot_sq_ass_item(TalObject *self, Tal_ssize_t i, TalObject *value) {
    TalObject *ival = TalLong_FromSsize_t(i);
    if (ival == nullptr) return -1;
    int rc = slot_set_or_delete(self, TAL_ID(__setitem__), TAL_ID(__delitem__), ival, value);
    Tal_DECREF(ival);
    return rc;
}

int slot_sq_contains(TalObject *self, TalObject *value) {
    int unbound;
    TalObject *func = _TalType_LookupSpecialMethod(self, TAL_ID(__contains__), &unbound);
    // __contains__ = None forbids the "in" test. It must be caught here, before the search by
    // iteration below could answer it.
    if (func == Tal_None) {
        Tal_DECREF(func);
        TalErr_Format(TalExc_TypeError, "'%.200s' object is not a container", Tal_TYPE(self)->tp_name);
        return -1;
    }
    if (func != nullptr) {
        TalObject *res = unbound ? TalObject_CallFunctionObjArgs(func, self, value, nullptr)
                                 : TalObject_CallOneArg(func, value);
        Tal_DECREF(func);
        if (res == nullptr) return -1;
        // The method may return any object, and only its truth counts: an empty list means "not
        // contained".
        int result = TalObject_IsTrue(res);
        Tal_DECREF(res);
        return result;
    }
    if (TalErr_Occurred()) return -1;
    /* No __contains__: search by iterating. */
    TalObject *it = TalObject_GetIter(self);
    if (it == nullptr) return -1;
    for (;;) {
        TalObject *item;
        int rc = TalIter_NextItem(it, &item);
        // rc is 0 at the end of the iterator and negative on an error. These are also the values
        // this slot returns for "not found" and "failed", so rc can be returned directly.
        if (rc <= 0) {
            Tal_DECREF(it);
            return rc;
        }
        int cmp = TalObject_RichCompareBool(item, value, Tal_EQ);
        Tal_DECREF(item);
        // Nonzero covers a match (1) and a failed comparison (-1). Both end the search, and the
        // value is already the right result.
        if (cmp != 0) {
            Tal_DECREF(it);
            return cmp;
        }
    }
}

TalObject *slot_mp_subscript(TalObject *self, TalObject *key) {
    return slot_call1(self, TAL_ID(__getitem__), key);
}

int slot_mp_ass_subscript(TalObject *self, TalObject *key, TalObject *value) {
    return slot_set_or_delete(self, TAL_ID(__setitem__), TAL_ID(__delitem__), key, value);
}

/* Unary slots: one function per special-method name, all alike. */
TalObject *slot_unary_names[16];
// These values index slot_unary_names and slot_unary_strings and select the instance of
// slot_unary. A new one goes before SU_COUNT and at the same position in the string table;
// slot_unary_names has 16 places, of which 10 are used.
enum SlotUnary {
    SU_NEG,
    SU_POS,
    SU_ABS,
    SU_INVERT,
    SU_INT,
    SU_FLOAT,
    SU_INDEX,
    SU_AWAIT,
    SU_AITER,
    SU_ANEXT,
    SU_COUNT
};
const char *const slot_unary_strings[SU_COUNT] = {"__neg__",   "__pos__",   "__abs__",   "__invert__",
                                                  "__int__",   "__float__", "__index__", "__await__",
                                                  "__aiter__", "__anext__"};

// A unary slot receives only self, so the method name has to be fixed at compile time: each WHICH
// gives a separate function that reads its own name from the array.
template <int WHICH> TalObject *slot_unary(TalObject *self) { return slot_call0(self, slot_unary_names[WHICH]); }

/* Binary number slots: the left operand's method, or the right operand's
   reflected one (first when its type is a subclass that overrides it). */

bool slot_method_is_overloaded(TalObject *left, TalObject *right, TalObject *name) {
    // Compares what the two types resolve the name to. A method that right merely inherits from
    // left is the same object and does not count as overridden. If left has no such method, the
    // one of right counts; if right has none, the answer is false.
    TalObject *a = _TalType_LookupRef(Tal_TYPE(right), name);
    if (a == nullptr) return false;
    TalObject *b = _TalType_LookupRef(Tal_TYPE(left), name);
    if (b == nullptr) {
        Tal_DECREF(a);
        return true;
    }
    int ok = TalObject_RichCompareBool(a, b, Tal_NE);
    Tal_DECREF(a);
    Tal_DECREF(b);
    if (ok < 0) {
        TalErr_Clear();
        return false;
    }
    return ok != 0;
}

// testfunc is the slot function now running; a type with it in its slot implements the operator
// through methods. If other's type is a subclass that overrides the reflected method, that method
// is asked first, then self's method, then other's reflected one unless it was asked already. With
// B derived from A and defining its own __radd__, A() + B() calls B.__radd__ before A.__add__.
TalObject *slot_binop(TalObject *self, TalObject *other, int slot_offset, void *testfunc, TalObject *name,
                      TalObject *rname) {
    // slot_offset counts bytes from the start of TalNumberMethods, so one function can read the
    // slot of whichever operator is being handled.
    auto slot_of = [slot_offset](TalObject *o) -> void * {
        TalNumberMethods *nb = Tal_TYPE(o)->tp_as_number;
        if (nb == nullptr) return nullptr;
        return *(void **)((char *)nb + slot_offset);
    };
    // The reflected method is no candidate when both operands have the same type, or when other's
    // slot holds some other function, since other's operator is then not run through this slot
    // function.
    bool do_other = !Tal_IS_TYPE(self, Tal_TYPE(other)) && slot_of(other) == testfunc && rname != nullptr;
    // The slot function may also be running on account of the right operand alone, as in 1 + x
    // with a native left type. The slot of self then holds a different function, and its method is
    // not tried here.
    if (slot_of(self) == testfunc) {
        if (do_other && TalType_IsSubtype(Tal_TYPE(other), Tal_TYPE(self)) &&
            slot_method_is_overloaded(self, other, rname)) {
            TalObject *r = slot_call_maybe(other, rname, &self, 1);
            if (r != Tal_NotImplemented) return r;
            Tal_DECREF(r);
            // The reflected method has already declined, so it must not be called a second time at
            // the end.
            do_other = false;
        }
        TalObject *r = slot_call_maybe(self, name, &other, 1);
        // With equal types there is nobody left to ask, and NotImplemented is returned as the
        // answer together with its reference.
        if (r != Tal_NotImplemented || Tal_IS_TYPE(other, Tal_TYPE(self))) return r;
        Tal_DECREF(r);
    }
    if (do_other) {
        return slot_call_maybe(other, rname, &self, 1);
    }
    return Tal_NewRef(Tal_NotImplemented);
}

// The values are row numbers in slot_binary_strings, slot_binary_offsets and
// slot_binary_name_objs. All three must keep this order, or an operator would read another
// operator's slot or call its method.
enum SlotBinary {
    SB_ADD,
    SB_SUB,
    SB_MUL,
    SB_MOD,
    SB_DIVMOD,
    SB_POW,
    SB_LSHIFT,
    SB_RSHIFT,
    SB_AND,
    SB_XOR,
    SB_OR,
    SB_FLOORDIV,
    SB_TRUEDIV,
    SB_MATMUL,
    SB_COUNT
};
// The forward, reflected and in-place method names of one operator. iname is NULL for divmod,
// which has no in-place form.
struct SlotBinaryName {
    const char *name, *rname, *iname;
};
const SlotBinaryName slot_binary_strings[SB_COUNT] = {
    {"__add__", "__radd__", "__iadd__"},
    {"__sub__", "__rsub__", "__isub__"},
    {"__mul__", "__rmul__", "__imul__"},
    {"__mod__", "__rmod__", "__imod__"},
    {"__divmod__", "__rdivmod__", nullptr},
    {"__pow__", "__rpow__", "__ipow__"},
    {"__lshift__", "__rlshift__", "__ilshift__"},
    {"__rshift__", "__rrshift__", "__irshift__"},
    {"__and__", "__rand__", "__iand__"},
    {"__xor__", "__rxor__", "__ixor__"},
    {"__or__", "__ror__", "__ior__"},
    {"__floordiv__", "__rfloordiv__", "__ifloordiv__"},
    {"__truediv__", "__rtruediv__", "__itruediv__"},
    {"__matmul__", "__rmatmul__", "__imatmul__"},
};
const int slot_binary_offsets[SB_COUNT] = {
    offsetof(TalNumberMethods, nb_add),         offsetof(TalNumberMethods, nb_subtract),
    offsetof(TalNumberMethods, nb_multiply),    offsetof(TalNumberMethods, nb_remainder),
    offsetof(TalNumberMethods, nb_divmod),      offsetof(TalNumberMethods, nb_power),
    offsetof(TalNumberMethods, nb_lshift),      offsetof(TalNumberMethods, nb_rshift),
    offsetof(TalNumberMethods, nb_and),         offsetof(TalNumberMethods, nb_xor),
    offsetof(TalNumberMethods, nb_or),          offsetof(TalNumberMethods, nb_floor_divide),
    offsetof(TalNumberMethods, nb_true_divide), offsetof(TalNumberMethods, nb_matrix_multiply),
};
// Columns 0, 1 and 2 hold name, rname and iname as interned strings, filled by
// _TalCore_InitSlotNames. Before that they are NULL, so no operator may run through these slots
// earlier.
TalObject *slot_binary_name_objs[SB_COUNT][3];

// Passes its own address as testfunc. Because every operator has its own instance, finding this
// address in an operand's slot shows that the operand's type handles this operator through
// methods.
template <int WHICH> TalObject *slot_binary(TalObject *self, TalObject *other) {
    return slot_binop(self, other, slot_binary_offsets[WHICH], (void *)slot_binary<WHICH>,
                      slot_binary_name_objs[WHICH][0], slot_binary_name_objs[WHICH][1]);
}

// Only the left operand's in-place method is called, without looking at other's type. If it
// returns NotImplemented, that goes back to the caller of the slot.
template <int WHICH> TalObject *slot_inplace(TalObject *self, TalObject *other) {
    return slot_call1(self, slot_binary_name_objs[WHICH][2], other);
}

// nb_power takes three operands, so it cannot use slot_binary. Without a modulus it does the same
// through slot_binop, passing its own address as testfunc.
TalObject *slot_nb_power(TalObject *self, TalObject *other, TalObject *modulus) {
    if (modulus == Tal_None) {
        return slot_binop(self, other, offsetof(TalNumberMethods, nb_power), (void *)slot_nb_power,
                          slot_binary_name_objs[SB_POW][0], slot_binary_name_objs[SB_POW][1]);
    }
    /* Three arguments: only the left operand's own __pow__ is tried. */
    TalNumberMethods *nb = Tal_TYPE(self)->tp_as_number;
    // This function may have been called on account of another operand's type, so it makes sure
    // that self's slot is its own before calling self's __pow__.
    if (nb != nullptr && nb->nb_power == slot_nb_power) {
        TalObject *args[2] = {other, modulus};
        return slot_call(self, slot_binary_name_objs[SB_POW][0], args, 2);
    }
    return Tal_NewRef(Tal_NotImplemented);
}

TalObject *slot_nb_inplace_power(TalObject *self, TalObject *other, TalObject *modulus) {
    TalObject *args[2] = {other, modulus};
    return slot_call(self, slot_binary_name_objs[SB_POW][2], args, 1);
}

/* ---- the table ---------------------------------------------------------------------------- */

#define TAL_HT(field) ((int)offsetof(TalHeapTypeObject, field))
// The offset counts from the start of TalHeapTypeObject. For slots in ht_type this is also the
// offset in the type object itself; the method tables of the other macros are translated by
// slot_ptr. The final NULL is name_strobj, set later by _TalCore_InitSlotNames.
#define TPSLOT(NAME, SLOT, FUNC, WRAPPER, DOC) \
    { NAME, TAL_HT(ht_type.SLOT), (void *)(FUNC), (wrapperfunc)(WRAPPER), DOC, 0, nullptr }
// The wrapper has a fourth parameter for the keywords, so it is cast by way of void (*)(void) to
// the common wrapper type. TAL_WRAPPER_FLAG_KEYWORDS marks the entry, since calling such a wrapper
// with three arguments would be wrong.
#define TPSLOT_KW(NAME, SLOT, FUNC, WRAPPER, DOC) \
    { \
        NAME, TAL_HT(ht_type.SLOT), (void *)(FUNC), (wrapperfunc)(void (*)(void))(WRAPPER), DOC, \
            TAL_WRAPPER_FLAG_KEYWORDS, nullptr \
    }
#define NBSLOT(NAME, SLOT, FUNC, WRAPPER, DOC) \
    { NAME, TAL_HT(as_number.SLOT), (void *)(FUNC), (wrapperfunc)(WRAPPER), DOC, 0, nullptr }
#define SQSLOT(NAME, SLOT, FUNC, WRAPPER, DOC) \
    { NAME, TAL_HT(as_sequence.SLOT), (void *)(FUNC), (wrapperfunc)(WRAPPER), DOC, 0, nullptr }
#define MPSLOT(NAME, SLOT, FUNC, WRAPPER, DOC) \
    { NAME, TAL_HT(as_mapping.SLOT), (void *)(FUNC), (wrapperfunc)(WRAPPER), DOC, 0, nullptr }
#define AMSLOT(NAME, SLOT, FUNC, WRAPPER, DOC) \
    { NAME, TAL_HT(as_async.SLOT), (void *)(FUNC), (wrapperfunc)(WRAPPER), DOC, 0, nullptr }
// DOC is the operator with which the text is put together: "+" gives "Return self+value." here and
// "Return value+self." in RBINSLOT. Both macros store the same slot_binary<W> and differ in the
// wrapper, which sets the operand order.
#define BINSLOT(NAME, SLOT, W, DOC) \
    NBSLOT(NAME, SLOT, slot_binary<W>, wrap_binaryfunc_l, NAME "($self, value, /)\n--\n\nReturn self" DOC "value.")
#define RBINSLOT(NAME, SLOT, W, DOC) \
    NBSLOT(NAME, SLOT, slot_binary<W>, wrap_binaryfunc_r, NAME "($self, value, /)\n--\n\nReturn value" DOC "self.")
#define IBSLOT(NAME, SLOT, W, DOC) \
    NBSLOT(NAME, SLOT, slot_inplace<W>, wrap_binaryfunc, NAME "($self, value, /)\n--\n\nReturn self" DOC "value.")
#define UNSLOT(NAME, SLOT, W, DOC) NBSLOT(NAME, SLOT, slot_unary<W>, wrap_unaryfunc, NAME "($self, /)\n--\n\n" DOC)

/* Entries that fill the same slot are adjacent. */
_TalSlotDef slotdefs[] = {
    TPSLOT("__getattribute__", tp_getattro, slot_tp_getattro, wrap_binaryfunc,
           "__getattribute__($self, name, /)\n--\n\nReturn getattr(self, name)."),
    TPSLOT("__getattr__", tp_getattro, slot_tp_getattr_hook, nullptr, ""),
    TPSLOT("__setattr__", tp_setattro, slot_tp_setattro, wrap_setattr,
           "__setattr__($self, name, value, /)\n--\n\nImplement setattr(self, name, value)."),
    TPSLOT("__delattr__", tp_setattro, slot_tp_setattro, wrap_delattr,
           "__delattr__($self, name, /)\n--\n\nImplement delattr(self, name)."),
    TPSLOT("__repr__", tp_repr, slot_tp_repr, wrap_unaryfunc, "__repr__($self, /)\n--\n\nReturn repr(self)."),
    TPSLOT("__hash__", tp_hash, slot_tp_hash, wrap_hashfunc, "__hash__($self, /)\n--\n\nReturn hash(self)."),
    TPSLOT_KW("__call__", tp_call, slot_tp_call, wrap_call,
              "__call__($self, /, *args, **kwargs)\n--\n\nCall self as a function."),
    TPSLOT("__str__", tp_str, slot_tp_str, wrap_unaryfunc, "__str__($self, /)\n--\n\nReturn str(self)."),
    TPSLOT("__lt__", tp_richcompare, slot_tp_richcompare, wrap_richcmp<Tal_LT>,
           "__lt__($self, value, /)\n--\n\nReturn self<value."),
    TPSLOT("__le__", tp_richcompare, slot_tp_richcompare, wrap_richcmp<Tal_LE>,
           "__le__($self, value, /)\n--\n\nReturn self<=value."),
    TPSLOT("__eq__", tp_richcompare, slot_tp_richcompare, wrap_richcmp<Tal_EQ>,
           "__eq__($self, value, /)\n--\n\nReturn self==value."),
    TPSLOT("__ne__", tp_richcompare, slot_tp_richcompare, wrap_richcmp<Tal_NE>,
           "__ne__($self, value, /)\n--\n\nReturn self!=value."),
    TPSLOT("__gt__", tp_richcompare, slot_tp_richcompare, wrap_richcmp<Tal_GT>,
           "__gt__($self, value, /)\n--\n\nReturn self>value."),
    TPSLOT("__ge__", tp_richcompare, slot_tp_richcompare, wrap_richcmp<Tal_GE>,
           "__ge__($self, value, /)\n--\n\nReturn self>=value."),
    TPSLOT("__iter__", tp_iter, slot_tp_iter, wrap_unaryfunc, "__iter__($self, /)\n--\n\nImplement iter(self)."),
    TPSLOT("__next__", tp_iternext, slot_tp_iternext, wrap_next,
           "__next__($self, /)\n--\n\nImplement next(self)."),
    TPSLOT(
        "__get__", tp_descr_get, slot_tp_descr_get, wrap_descr_get,
        "__get__($self, instance, owner=None, /)\n--\n\nReturn an attribute of instance, which is of type owner."),
    TPSLOT("__set__", tp_descr_set, slot_tp_descr_set, wrap_descr_set,
           "__set__($self, instance, value, /)\n--\n\nSet an attribute of instance to value."),
    TPSLOT("__delete__", tp_descr_set, slot_tp_descr_set, wrap_descr_delete,
           "__delete__($self, instance, /)\n--\n\nDelete an attribute of instance."),
    TPSLOT_KW(
        "__init__", tp_init, slot_tp_init, wrap_init,
        "__init__($self, /, *args, **kwargs)\n--\n\nInitialize self.  See help(type(self)) for accurate signature."),
    TPSLOT(
        "__new__", tp_new, _TalSlot_TpNew, nullptr,
        "__new__(type, /, *args, **kwargs)\n--\n\nCreate and return new object.  See help(type) for accurate signature."),
    TPSLOT("__del__", tp_finalize, slot_tp_finalize, wrap_del,
           "__del__($self, /)\n--\n\nCalled when the instance is about to be destroyed."),
    AMSLOT("__await__", am_await, slot_unary<SU_AWAIT>, wrap_unaryfunc,
           "__await__($self, /)\n--\n\nReturn an iterator to be used in await expression."),
    AMSLOT("__aiter__", am_aiter, slot_unary<SU_AITER>, wrap_unaryfunc,
           "__aiter__($self, /)\n--\n\nReturn an awaitable, that resolves in asynchronous iterator."),
    AMSLOT("__anext__", am_anext, slot_unary<SU_ANEXT>, wrap_unaryfunc,
           "__anext__($self, /)\n--\n\nReturn a value or raise StopAsyncIteration."),
    BINSLOT("__add__", nb_add, SB_ADD, "+"),
    RBINSLOT("__radd__", nb_add, SB_ADD, "+"),
    BINSLOT("__sub__", nb_subtract, SB_SUB, "-"),
    RBINSLOT("__rsub__", nb_subtract, SB_SUB, "-"),
    BINSLOT("__mul__", nb_multiply, SB_MUL, "*"),
    RBINSLOT("__rmul__", nb_multiply, SB_MUL, "*"),
    BINSLOT("__mod__", nb_remainder, SB_MOD, "%"),
    RBINSLOT("__rmod__", nb_remainder, SB_MOD, "%"),
    NBSLOT("__divmod__", nb_divmod, slot_binary<SB_DIVMOD>, wrap_binaryfunc_l,
           "__divmod__($self, value, /)\n--\n\nReturn divmod(self, value)."),
    NBSLOT("__rdivmod__", nb_divmod, slot_binary<SB_DIVMOD>, wrap_binaryfunc_r,
           "__rdivmod__($self, value, /)\n--\n\nReturn divmod(value, self)."),
    NBSLOT("__pow__", nb_power, slot_nb_power, wrap_ternaryfunc,
           "__pow__($self, value, mod=None, /)\n--\n\nReturn pow(self, value, mod)."),
    NBSLOT("__rpow__", nb_power, slot_nb_power, wrap_ternaryfunc_r,
           "__rpow__($self, value, mod=None, /)\n--\n\nReturn pow(value, self, mod)."),
    UNSLOT("__neg__", nb_negative, SU_NEG, "-self"),
    UNSLOT("__pos__", nb_positive, SU_POS, "+self"),
    UNSLOT("__abs__", nb_absolute, SU_ABS, "abs(self)"),
    NBSLOT("__bool__", nb_bool, slot_nb_bool, wrap_inquirypred,
           "__bool__($self, /)\n--\n\nTrue if self else False"),
    UNSLOT("__invert__", nb_invert, SU_INVERT, "~self"),
    BINSLOT("__lshift__", nb_lshift, SB_LSHIFT, "<<"),
    RBINSLOT("__rlshift__", nb_lshift, SB_LSHIFT, "<<"),
    BINSLOT("__rshift__", nb_rshift, SB_RSHIFT, ">>"),
    RBINSLOT("__rrshift__", nb_rshift, SB_RSHIFT, ">>"),
    BINSLOT("__and__", nb_and, SB_AND, "&"),
    RBINSLOT("__rand__", nb_and, SB_AND, "&"),
    BINSLOT("__xor__", nb_xor, SB_XOR, "^"),
    RBINSLOT("__rxor__", nb_xor, SB_XOR, "^"),
    BINSLOT("__or__", nb_or, SB_OR, "|"),
    RBINSLOT("__ror__", nb_or, SB_OR, "|"),
    UNSLOT("__int__", nb_int, SU_INT, "int(self)"),
    UNSLOT("__float__", nb_float, SU_FLOAT, "float(self)"),
    IBSLOT("__iadd__", nb_inplace_add, SB_ADD, "+="),
    IBSLOT("__isub__", nb_inplace_subtract, SB_SUB, "-="),
    IBSLOT("__imul__", nb_inplace_multiply, SB_MUL, "*="),
    IBSLOT("__imod__", nb_inplace_remainder, SB_MOD, "%="),
    NBSLOT("__ipow__", nb_inplace_power, slot_nb_inplace_power, wrap_ternaryfunc,
           "__ipow__($self, value, /)\n--\n\nReturn self**=value."),
    IBSLOT("__ilshift__", nb_inplace_lshift, SB_LSHIFT, "<<="),
    IBSLOT("__irshift__", nb_inplace_rshift, SB_RSHIFT, ">>="),
    IBSLOT("__iand__", nb_inplace_and, SB_AND, "&="),
    IBSLOT("__ixor__", nb_inplace_xor, SB_XOR, "^="),
    IBSLOT("__ior__", nb_inplace_or, SB_OR, "|="),
    BINSLOT("__floordiv__", nb_floor_divide, SB_FLOORDIV, "//"),
    RBINSLOT("__rfloordiv__", nb_floor_divide, SB_FLOORDIV, "//"),
    BINSLOT("__truediv__", nb_true_divide, SB_TRUEDIV, "/"),
    RBINSLOT("__rtruediv__", nb_true_divide, SB_TRUEDIV, "/"),
    IBSLOT("__ifloordiv__", nb_inplace_floor_divide, SB_FLOORDIV, "//="),
    IBSLOT("__itruediv__", nb_inplace_true_divide, SB_TRUEDIV, "/="),
    UNSLOT("__index__", nb_index, SU_INDEX,
           "Return self converted to an integer, if self is suitable for use as an index into a list."),
    BINSLOT("__matmul__", nb_matrix_multiply, SB_MATMUL, "@"),
    RBINSLOT("__rmatmul__", nb_matrix_multiply, SB_MATMUL, "@"),
    IBSLOT("__imatmul__", nb_inplace_matrix_multiply, SB_MATMUL, "@="),
    MPSLOT("__len__", mp_length, slot_sq_length, wrap_lenfunc, "__len__($self, /)\n--\n\nReturn len(self)."),
    MPSLOT("__getitem__", mp_subscript, slot_mp_subscript, wrap_binaryfunc,
           "__getitem__($self, key, /)\n--\n\nReturn self[key]."),
    MPSLOT("__setitem__", mp_ass_subscript, slot_mp_ass_subscript, wrap_objobjargproc,
           "__setitem__($self, key, value, /)\n--\n\nSet self[key] to value."),
    MPSLOT("__delitem__", mp_ass_subscript, slot_mp_ass_subscript, wrap_delitem,
           "__delitem__($self, key, /)\n--\n\nDelete self[key]."),
    SQSLOT("__len__", sq_length, slot_sq_length, wrap_lenfunc, "__len__($self, /)\n--\n\nReturn len(self)."),
    SQSLOT("__add__", sq_concat, nullptr, wrap_binaryfunc, "__add__($self, value, /)\n--\n\nReturn self+value."),
    SQSLOT("__mul__", sq_repeat, nullptr, wrap_indexargfunc, "__mul__($self, value, /)\n--\n\nReturn self*value."),
    SQSLOT("__rmul__", sq_repeat, nullptr, wrap_indexargfunc,
           "__rmul__($self, value, /)\n--\n\nReturn value*self."),
    SQSLOT("__getitem__", sq_item, slot_sq_item, wrap_sq_item,
           "__getitem__($self, key, /)\n--\n\nReturn self[key]."),
    SQSLOT("__setitem__", sq_ass_item, slot_sq_ass_item, wrap_sq_setitem,
           "__setitem__($self, key, value, /)\n--\n\nSet self[key] to value."),
    SQSLOT("__delitem__", sq_ass_item, slot_sq_ass_item, wrap_sq_delitem,
           "__delitem__($self, key, /)\n--\n\nDelete self[key]."),
    SQSLOT("__contains__", sq_contains, slot_sq_contains, wrap_objobjproc,
           "__contains__($self, key, /)\n--\n\nReturn bool(key in self)."),
    SQSLOT("__iadd__", sq_inplace_concat, nullptr, wrap_binaryfunc,
           "__iadd__($self, value, /)\n--\n\nImplement self+=value."),
    SQSLOT("__imul__", sq_inplace_repeat, nullptr, wrap_indexargfunc,
           "__imul__($self, value, /)\n--\n\nImplement self*=value."),
    {nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr},
};

// Leaves out the NULL entry that ends the table.
constexpr size_t SLOTDEF_COUNT = sizeof(slotdefs) / sizeof(slotdefs[0]) - 1;

/* The address of a slot in type, or NULL when the table holding it is
   missing. */
void **slot_ptr(TalTypeObject *type, int offset) {
    // The table offsets describe method tables embedded in a heap type, but a type may have them
    // elsewhere and reach them only through pointers such as tp_as_number. A range covers one
    // embedded table and base fetches the type's own pointer for it, so the same offset works for
    // both kinds of type.
    struct Range {
        int start, size;
        char *(*base)(TalTypeObject *);
    };
    static const Range ranges[] = {
        {TAL_HT(as_buffer), (int)sizeof(TalBufferProcs), [](TalTypeObject *t) { return (char *)t->tp_as_buffer; }},
        {TAL_HT(as_sequence), (int)sizeof(TalSequenceMethods),
         [](TalTypeObject *t) { return (char *)t->tp_as_sequence; }},
        {TAL_HT(as_mapping), (int)sizeof(TalMappingMethods),
         [](TalTypeObject *t) { return (char *)t->tp_as_mapping; }},
        {TAL_HT(as_number), (int)sizeof(TalNumberMethods),
         [](TalTypeObject *t) { return (char *)t->tp_as_number; }},
        {TAL_HT(as_async), (int)sizeof(TalAsyncMethods), [](TalTypeObject *t) { return (char *)t->tp_as_async; }},
    };
    for (const Range &r : ranges) {
        if (offset >= r.start && offset < r.start + r.size) {
            char *base = r.base(type);
            // For nb_add, offset - r.start is the position of nb_add inside TalNumberMethods,
            // which is then added to the address in tp_as_number.
            return base == nullptr ? nullptr : (void **)(base + (offset - r.start));
        }
    }
    return (void **)((char *)type + offset);
}

/* Re-fills the slot of the group of entries starting at p (same offset);
   returns the entry after the group. */
_TalSlotDef *slot_update_group(TalTypeObject *type, _TalSlotDef *p) {
    // Several names can feed one slot, so the whole group is examined before the slot is written.
    // specific is a native function that can be called directly if the names agree on it; generic
    // is the dispatching function needed once a name resolves to something else. A class that
    // overrides only __lt__ gets slot_tp_richcompare, even if the other five names still lead to
    // native wrappers.
    int offset = p->offset;
    void **ptr = slot_ptr(type, offset);
    if (ptr == nullptr) {
        // There is no slot to write, but p must still move past the group because callers continue
        // from the returned entry.
        do {
            ++p;
        } while (p->name != nullptr && p->offset == offset);
        return p;
    }
    void *generic = nullptr, *specific = nullptr;
    bool use_generic = false;
    do {
        TalObject *descr = _TalType_Lookup(type, p->name_strobj);
        if (descr == nullptr) {
            // In a do-while loop, continue jumps to the condition, which advances p, so a name
            // without a definition is simply passed over.
            continue;
        }
        if (Tal_IS_TYPE(descr, &TalWrapperDescr_Type)) {
            TalWrapperDescrObject *d = (TalWrapperDescrObject *)descr;
            // A native function may go straight into the slot only if its wrapper was made for
            // this slot with the same wrapper function, belongs to a base of type, and wraps the
            // same function as the earlier names of the group. Otherwise the operator and the
            // method could give different results.
            if (d->d_base->wrapper == p->wrapper && d->d_base->offset == offset &&
                TalType_IsSubtype(type, TalDescr_TYPE(d)) && (specific == nullptr || specific == d->d_wrapped)) {
                specific = d->d_wrapped;
            } else {
                use_generic = true;
                if (p->function != nullptr) generic = p->function;
            }
        } else if (descr == Tal_None && ptr == (void **)&type->tp_hash) {
            // __hash__ = None puts the refusing function straight into the slot.
            // _TalType_AddOperators does the reverse and shows that function as None in the dict.
            specific = (void *)TalObject_HashNotImplemented;
        } else if (ptr == (void **)&type->tp_new && _TalType_IsTpNewWrapper(descr)) {
            // The __new__ that was found is still a native one, so tp_new keeps its present value
            // and instances are created without the attribute lookup of _TalSlot_TpNew.
            specific = (void *)type->tp_new;
        } else {
            use_generic = true;
            // The last entry with a function wins. __getattr__ stands after __getattribute__ in
            // the table, so a class that defines both gets slot_tp_getattr_hook, which handles
            // both. An entry without a function, such as __add__ for sq_concat, only sets
            // use_generic, and the slot becomes NULL if nothing else supplies one.
            if (p->function != nullptr) generic = p->function;
        }
    } while ((++p)->name != nullptr && p->offset == offset);
    // If none of the names is found, both pointers are NULL and the slot is emptied. This is how
    // removing the last definition of a method takes effect.
    if (specific != nullptr && !use_generic) {
        *ptr = specific;
    } else {
        *ptr = generic;
    }
    if (ptr == (void **)&type->tp_call && *ptr == (void *)slot_tp_call) {
        /* A __call__ of the class replaces any native vectorcall. */
        type->tp_flags &= ~Tal_TPFLAGS_HAVE_VECTORCALL;
    }
    return p;
}

/* The start of the group holding entry q. */
_TalSlotDef *slot_group_start(_TalSlotDef *q) {
    while (q > slotdefs && (q - 1)->offset == q->offset) --q;
    return q;
}

// What the walk over the subclasses needs: the name that changed and the first entry of each group
// it feeds. It lives on the stack of _TalType_UpdateSlot, which waits for the walk to end.
struct SlotUpdate {
    TalObject *name;
    std::vector<_TalSlotDef *> groups;
};

int slot_update_subclass(TalTypeObject *type, void *arg) {
    SlotUpdate *u = static_cast<SlotUpdate *>(arg);
    /* A subclass that defines the name itself is not affected. */
    if (type->tp_dict != nullptr) {
        int r = TalDict_Contains(type->tp_dict, u->name);
        if (r < 0) {
            TalErr_Clear();
        } else if (r > 0) {
            // Returning here also leaves out the classes below this one on this path, as they see
            // its definition before the one that changed.
            return 0;
        }
    }
    TalType_Modified(type);
    for (_TalSlotDef *g : u->groups) slot_update_group(type, g);
    // Goes on downwards with the same arg, after this class is done, so that classes derived from
    // it are updated too.
    return _TalType_ForEachSubclass(type, slot_update_subclass, arg);
}

}  // namespace

/* ---- the interface of the slot machinery ------------------------------------------------------ */

int _TalCore_InitSlotNames(void) {
    // Must succeed before slots are filled or wrappers added: the lookups by name_strobj have
    // nothing to search for until then. The first string that cannot be made ends the function
    // with -1.
    for (_TalSlotDef *p = slotdefs; p->name != nullptr; p++) {
        p->name_strobj = TalUnicode_InternFromString(p->name);
        if (p->name_strobj == nullptr) return -1;
    }
    static const char *const richcmp[6] = {"__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__"};
    for (int i = 0; i < 6; i++) {
        if ((slot_richcmp_names[i] = TalUnicode_InternFromString(richcmp[i])) == nullptr) return -1;
    }
    for (int i = 0; i < SU_COUNT; i++) {
        if ((slot_unary_names[i] = TalUnicode_InternFromString(slot_unary_strings[i])) == nullptr) return -1;
    }
    for (int i = 0; i < SB_COUNT; i++) {
        const char *names[3] = {slot_binary_strings[i].name, slot_binary_strings[i].rname,
                                slot_binary_strings[i].iname};
        for (int k = 0; k < 3; k++) {
            slot_binary_name_objs[i][k] = names[k] ? TalUnicode_InternFromString(names[k]) : nullptr;
            // A NULL name is no failure, as divmod has no in-place method; only a name that could
            // not be interned is.
            if (names[k] != nullptr && slot_binary_name_objs[i][k] == nullptr) return -1;
        }
    }
    return 0;
}

int _TalType_AddOperators(TalTypeObject *type) {
    TalObject *dict = type->tp_dict;
    for (_TalSlotDef *p = slotdefs; p->name != nullptr; p++) {
        if (p->wrapper == nullptr) continue;
        void **ptr = slot_ptr(type, p->offset);
        // An empty slot, or one whose method table is missing, gives the type no method of that
        // name.
        if (ptr == nullptr || *ptr == nullptr) continue;
        int r = TalDict_Contains(dict, p->name_strobj);
        if (r < 0) return -1;
        // A definition already in the dict is kept, whether the type brought it or an earlier
        // table entry added it. The table order thus decides between slots with one name: if
        // nb_add and sq_concat are both filled, __add__ wraps nb_add, and __getitem__ prefers
        // mp_subscript to sq_item.
        if (r > 0) continue;
        // A type that refuses hashing shows __hash__ as None. A wrapper here would make it look as
        // if the type had a usable method.
        if (*ptr == (void *)TalObject_HashNotImplemented) {
            if (TalDict_SetItem(dict, p->name_strobj, Tal_None) < 0) return -1;
            continue;
        }
        // The descriptor remembers the table entry and the function now in the slot.
        // slot_update_group reads them back as d_base and d_wrapped when it decides whether a
        // subclass can use the function directly.
        TalObject *descr = _TalDescr_NewWrapper(type, p, *ptr);
        if (descr == nullptr) return -1;
        r = TalDict_SetItem(dict, p->name_strobj, descr);
        Tal_DECREF(descr);
        if (r < 0) return -1;
    }
    return 0;
}

int _TalType_IsSlotName(TalObject *name) {
    // The table names are interned, so comparing pointers settles the usual case cheaply. The
    // second pass compares text for strings that are equal but not the same object, and is reached
    // only if name is a string.
    for (_TalSlotDef *p = slotdefs; p->name != nullptr; p++) {
        if (p->name_strobj == name) return 1;
    }
    if (!TalUnicode_Check(name)) return 0;
    for (_TalSlotDef *p = slotdefs; p->name != nullptr; p++) {
        if (_TalUnicode_Equal(p->name_strobj, name)) return 1;
    }
    return 0;
}

int _TalType_UpdateSlot(TalTypeObject *type, TalObject *name) {
    SlotUpdate u;
    u.name = name;
    // One name can feed several groups: __len__ fills both mp_length and sq_length. They are all
    // collected first, each once, so that the same list can be applied to the type and its
    // subclasses. name must be a string, since it is compared as text.
    for (_TalSlotDef *p = slotdefs; p->name != nullptr; p++) {
        if (p->name_strobj == name || _TalUnicode_Equal(p->name_strobj, name)) {
            _TalSlotDef *g = slot_group_start(p);
            bool seen = false;
            for (_TalSlotDef *x : u.groups) seen = seen || x == g;
            if (!seen) u.groups.push_back(g);
        }
    }
    // A name that feeds no slot needs no update, and the subclasses are not visited.
    if (u.groups.empty()) return 0;
    // This has to come before the slots are re-filled: slot_update_group looks the names up again
    // and must not get an answer remembered from before the change.
    TalType_Modified(type);
    for (_TalSlotDef *g : u.groups) slot_update_group(type, g);
    return _TalType_ForEachSubclass(type, slot_update_subclass, &u);
}

void _TalType_FixupSlotDispatchers(TalTypeObject *type) {
    // There is no increment because slot_update_group returns the start of the next group. Only
    // type itself is written, without visiting subclasses, and its bases must already be in place
    // since the names are looked up through them.
    for (_TalSlotDef *p = slotdefs; p->name != nullptr;) {
        p = slot_update_group(type, p);
    }
}

TalObject *_TalType_GetSlotWrapperNames(void) {
    TalObject *list = TalList_New(0);
    if (list == nullptr) return nullptr;
    for (size_t i = 0; i < SLOTDEF_COUNT; i++) {
        _TalSlotDef *p = &slotdefs[i];
        bool dup = false;
        // A name with several slots, such as __len__ or __add__, is listed once, at its first
        // place in the table. Comparing pointers is enough because the names are interned.
        for (size_t j = 0; j < i && !dup; j++) dup = slotdefs[j].name_strobj == p->name_strobj;
        if (dup) continue;
        if (TalList_Append(list, p->name_strobj) < 0) {
            Tal_DECREF(list);
            return nullptr;
        }
    }
    return list;
}

TalObject *_TalSlot_TpNew(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    // __new__ is fetched from the class as an attribute and called without an implicit first
    // argument, so type is put in front of the others: C(1, 2) becomes C.__new__(C, 1, 2). The
    // keywords are passed on as they are.
    TalObject *func = TalObject_GetAttr((TalObject *)type, TAL_ID(__new__));
    if (func == nullptr) return nullptr;
    Tal_ssize_t n = TalTuple_GET_SIZE(args);
    TalObject *full = TalTuple_New(n + 1);
    if (full == nullptr) {
        Tal_DECREF(func);
        return nullptr;
    }
    TalTuple_SET_ITEM(full, 0, Tal_NewRef(type));
    for (Tal_ssize_t i = 0; i < n; i++) TalTuple_SET_ITEM(full, i + 1, Tal_NewRef(TalTuple_GET_ITEM(args, i)));
    TalObject *res = TalObject_Call(func, full, kwds);
    Tal_DECREF(full);
    Tal_DECREF(func);
    return res;
}
