/* The native _functools module: partial objects (called through
   vectorcall, reducible and rebuilt through __setstate__), reduce() and
   cmp_to_key(). functools.tv builds the rest of functools on it. Built into
   libtalvo3.14 from runtime/src/stdlib. */
#include "stdlib/stdlib_module.h"
#include "Tal.h"
#include "internal/state.h"
#include "internal/containers.h"

#include <cstddef>

/* ---- partial ------------------------------------------------------------ */

struct PartialObject {
    // The fields fn, args and kw are owned references that partial_new fills in before handing the
    // object out. The offsets of dict, weakreflist and vectorcall are given to FuncPartial_Type,
    // so the runtime reaches those three fields directly through the type.
    TalObject_HEAD
    TalObject *fn;
    TalObject *args; /* tuple */
    TalObject *kw;   /* dict */
    // Stays NULL until an instance dictionary exists. partial_new reads NULL here as "no extra
    // attributes", and __reduce__ writes it as None.
    TalObject *dict; /* instance __dict__, or NULL */
    TalObject *weakreflist;
    vectorcallfunc vectorcall;
};

// Declared ahead of its definition because partial_new compares against the type, while the type's
// own initializer needs the functions below.
extern TalTypeObject FuncPartial_Type;

static TalObject *partial_vectorcall(TalObject *self, TalObject *const *args, size_t nargsf, TalObject *kwnames);

// Has to run after each place that stores a new kw, so that the slot matches the stored keywords.
// With the slot null, partial_call takes its own path and merges dictionaries; otherwise it hands
// over to partial_vectorcall.
static void partial_set_vectorcall(PartialObject *pto) {
    /* Keyword arguments stored in the partial need the dict path. */
    pto->vectorcall = TalDict_GET_SIZE(pto->kw) == 0 ? partial_vectorcall : nullptr;
}

// Builds the object from a callable plus leading arguments. Keywords given here win over those of
// a flattened inner partial: partial(partial(f, 1, a=1), 2, a=5) ends up with fn f, args (1, 2)
// and kw {a: 5}.
static TalObject *partial_new(TalTypeObject *type, TalObject *args, TalObject *kw) {
    if (TalTuple_GET_SIZE(args) < 1) {
        TalErr_SetString(TalExc_TypeError, "type 'partial' takes at least one argument");
        return nullptr;
    }
    TalObject *func = TalTuple_GET_ITEM(args, 0);
    TalObject *pargs = nullptr, *pkw = nullptr;
    // The tp_call comparison keeps out subclasses that define their own __call__, since unwrapping
    // one of those would skip its behaviour. Subclasses that inherit partial_call still qualify.
    if (Tal_TYPE(func)->tp_call == FuncPartial_Type.tp_call && TalObject_TypeCheck(func, &FuncPartial_Type)) {
        /* Flatten a plain partial of a partial. */
        auto *inner = (PartialObject *)func;
        // A partial with an instance dictionary is kept as a nested callable, because flattening
        // would lose the attributes stored on it.
        if (inner->dict == nullptr) {
            pargs = inner->args;
            pkw = inner->kw;
            func = inner->fn;
        }
    }
    if (!TalCallable_Check(func)) {
        TalErr_SetString(TalExc_TypeError, "the first argument must be callable");
        return nullptr;
    }
    // tp_alloc returns zeroed memory, so the early exits below can simply drop the reference:
    // partial_dealloc accepts fields that are still NULL.
    auto *pto = (PartialObject *)type->tp_alloc(type, 0);
    if (pto == nullptr) return nullptr;
    pto->fn = Tal_NewRef(func);
    TalObject *rest = TalTuple_GetSlice(args, 1, TAL_SSIZE_T_MAX);
    if (rest == nullptr) {
        Tal_DECREF(pto);
        return nullptr;
    }
    // With no inner arguments the slice itself becomes args and its reference moves into the
    // object. Otherwise the inner arguments go first and the slice is released after the
    // concatenation, whether that worked or not.
    if (pargs != nullptr && TalTuple_GET_SIZE(pargs) > 0) {
        pto->args = TalSequence_Concat(pargs, rest);
        Tal_DECREF(rest);
        if (pto->args == nullptr) {
            Tal_DECREF(pto);
            return nullptr;
        }
    } else {
        pto->args = rest;
    }
    // Copying gives the new partial its own dictionary, so merging kw into it leaves the inner
    // partial's keywords untouched. The last argument of the merge, 1, lets later values replace
    // earlier ones.
    pto->kw = pkw != nullptr ? TalDict_Copy(pkw) : TalDict_New();
    if (pto->kw == nullptr || (kw != nullptr && TalDict_Merge(pto->kw, kw, 1) < 0)) {
        Tal_DECREF(pto);
        return nullptr;
    }
    partial_set_vectorcall(pto);
    return (TalObject *)pto;
}

// Shared by the cycle collector and partial_dealloc. Each field is set to NULL as it is released,
// so running it twice, or on a half-built object, does no harm.
static int partial_clear(TalObject *self) {
    auto *pto = (PartialObject *)self;
    Tal_CLEAR(pto->fn);
    Tal_CLEAR(pto->args);
    Tal_CLEAR(pto->kw);
    Tal_CLEAR(pto->dict);
    return 0;
}

// Must visit each owned reference that partial_clear drops, or the collector could not account for
// cycles running through the partial. The weakref list owns nothing and is left out.
static int partial_traverse(TalObject *self, visitproc visit, void *arg) {
    auto *pto = (PartialObject *)self;
    Tal_VISIT(pto->fn);
    Tal_VISIT(pto->args);
    Tal_VISIT(pto->kw);
    Tal_VISIT(pto->dict);
    return 0;
}

static void partial_dealloc(TalObject *self) {
    TalTypeObject *tp = Tal_TYPE(self);
    // Untracking comes first so that a collection triggered during teardown cannot traverse a
    // partly cleared object. Weak references are then cleared while the fields are still intact.
    TalObject_GC_UnTrack(self);
    if (((PartialObject *)self)->weakreflist != nullptr) TalObject_ClearWeakRefs(self);
    partial_clear(self);
    tp->tp_free(self);
}

/* Calls fn with the stored arguments, then the given ones; no stored
   keywords (the vectorcall is only installed then). */
static TalObject *partial_vectorcall(TalObject *self, TalObject *const *args, size_t nargsf, TalObject *kwnames) {
    auto *pto = (PartialObject *)self;
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    Tal_ssize_t nkw = kwnames != nullptr ? TalTuple_GET_SIZE(kwnames) : 0;
    Tal_ssize_t npre = TalTuple_GET_SIZE(pto->args);
    if (npre == 0) {
        // With nothing to prepend, the caller's array is passed on as it is, along with nargsf and
        // any flag bits it carries, so no copy is made.
        return TalObject_Vectorcall(pto->fn, args, nargsf, kwnames);
    }
    // Keyword values sit in the array after the positional ones, so they need room too. With 2
    // stored arguments, 3 positional and 2 keywords the total is 7 and fits the local array of 8;
    // a total of 9 goes to the heap.
    Tal_ssize_t total = npre + nargs + nkw;
    TalObject *small[8];
    TalObject **stack = small;
    if (total > (Tal_ssize_t)(sizeof(small) / sizeof(small[0]))) {
        stack = (TalObject **)TalMem_Malloc((size_t)total * sizeof(TalObject *));
        if (stack == nullptr) {
            TalErr_NoMemory();
            return nullptr;
        }
    }
    for (Tal_ssize_t i = 0; i < npre; i++) stack[i] = TalTuple_GET_ITEM(pto->args, i);
    // Positional arguments and keyword values are copied in one run, which keeps the values in the
    // order kwnames expects.
    for (Tal_ssize_t i = 0; i < nargs + nkw; i++) stack[npre + i] = args[i];
    // The count covers positional arguments only; the callee finds the keyword values through
    // kwnames. No offset flag is passed, because this array has no spare slot in front of its
    // first element for the callee to borrow.
    TalObject *res = TalObject_Vectorcall(pto->fn, stack, (size_t)(npre + nargs), kwnames);
    if (stack != small) TalMem_Free(stack);
    return res;
}

// The tp_call entry point. When the vectorcall slot is set it only unpacks the tuple and
// dictionary into that route; the rest handles stored keywords.
static TalObject *partial_call(TalObject *self, TalObject *args, TalObject *kwargs) {
    auto *pto = (PartialObject *)self;
    if (pto->vectorcall != nullptr) {
        return TalVectorcall_Call(self, args, kwargs);
    }
    TalObject *kw;
    // Without call-time keywords the stored dictionary is used under an extra reference, saving a
    // copy. Otherwise the merge goes into a copy, so partial(f, a=1)(a=2) calls f with a=2 while
    // the stored a stays 1.
    if (kwargs == nullptr || TalDict_GET_SIZE(kwargs) == 0) {
        kw = Tal_NewRef(pto->kw);
    } else {
        kw = TalDict_Copy(pto->kw);
        if (kw == nullptr || TalDict_Merge(kw, kwargs, 1) < 0) {
            Tal_XDECREF(kw);
            return nullptr;
        }
    }
    TalObject *all = TalTuple_GET_SIZE(pto->args) == 0 ? Tal_NewRef(args) : TalSequence_Concat(pto->args, args);
    if (all == nullptr) {
        Tal_DECREF(kw);
        return nullptr;
    }
    TalObject *res = TalObject_Call(pto->fn, all, kw);
    Tal_DECREF(all);
    Tal_DECREF(kw);
    return res;
}

/* "module.QualName" of the partial's type, as in its repr. */
static TalObject *partial_type_name(TalTypeObject *type) {
    TalObject *module = TalType_GetModuleName(type);
    if (module == nullptr) return nullptr;
    TalObject *qualname = TalType_GetQualName(type);
    TalObject *res = qualname != nullptr ? TalUnicode_FromFormat("%U.%U", module, qualname) : nullptr;
    Tal_XDECREF(qualname);
    Tal_DECREF(module);
    return res;
}

// Gives text such as "functools.partial(<fn>, 1, a=2)", starting with the callable's repr and
// appending one item at a time. A subclass shows its own module and qualified name.
static TalObject *partial_repr(TalObject *self) {
    auto *pto = (PartialObject *)self;
    TalObject *name = partial_type_name(Tal_TYPE(self));
    if (name == nullptr) return nullptr;
    // A positive status means this object's repr is already running further up, as when a partial
    // contains itself, and the short "(...)" form ends the recursion. Only a zero status is paired
    // with Tal_ReprLeave, so these early returns skip it.
    int status = Tal_ReprEnter(self);
    if (status != 0) {
        TalObject *res = status < 0 ? nullptr : TalUnicode_FromFormat("%U(...)", name);
        Tal_DECREF(name);
        return res;
    }
    TalObject *res = nullptr;
    // The repr calls below can run Python code that changes this partial. Holding the tuple and
    // iterating over a copy of the dictionary keeps both loops on a fixed set of arguments.
    TalObject *args = Tal_NewRef(pto->args);
    TalObject *kw = TalDict_Copy(pto->kw);
    TalObject *text = kw != nullptr ? TalUnicode_FromFormat("%R", pto->fn) : nullptr;
    if (text == nullptr) goto done;
    for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(args); i++) {
        Tal_SETREF(text, TalUnicode_FromFormat("%U, %R", text, TalTuple_GET_ITEM(args, i)));
        if (text == nullptr) goto done;
    }
    {
        // These variables live in an inner block because C++ does not allow the earlier jumps to
        // done to cross an initialization in the same scope.
        Tal_ssize_t pos = 0;
        TalObject *key, *value;
        while (TalDict_Next(kw, &pos, &key, &value)) {
            Tal_INCREF(key);
            Tal_INCREF(value);
            Tal_SETREF(text, TalUnicode_FromFormat("%U, %S=%R", text, key, value));
            Tal_DECREF(key);
            Tal_DECREF(value);
            if (text == nullptr) goto done;
        }
    }
    res = TalUnicode_FromFormat("%U(%U)", name, text);
done:
    Tal_XDECREF(text);
    Tal_XDECREF(kw);
    Tal_DECREF(args);
    Tal_DECREF(name);
    Tal_ReprLeave(self);
    return res;
}

// Returns the type, a one-item tuple with fn for the constructor, and a four-item state. The
// constructor call makes a bare partial, and __setstate__ then replaces all its fields, in the
// same order as the state is written here.
static TalObject *partial_reduce(TalObject *self, TalObject *) {
    auto *pto = (PartialObject *)self;
    return Tal_BuildValue("O(O)(OOOO)", Tal_TYPE(self), pto->fn, pto->fn, pto->args, pto->kw,
                          pto->dict ? pto->dict : Tal_None);
}

// Checks the state and builds both replacement containers before touching the object, so a
// rejected state or failed allocation leaves the partial as it was.
static TalObject *partial_setstate(TalObject *self, TalObject *state) {
    auto *pto = (PartialObject *)self;
    if (!TalTuple_Check(state)) {
        TalErr_SetString(TalExc_TypeError, "argument to __setstate__ must be a tuple");
        return nullptr;
    }
    if (TalTuple_GET_SIZE(state) != 4) {
        TalErr_Format(TalExc_TypeError, "expected 4 items in state, got %zd", TalTuple_GET_SIZE(state));
        return nullptr;
    }
    TalObject *fn = TalTuple_GET_ITEM(state, 0);
    TalObject *fnargs = TalTuple_GET_ITEM(state, 1);
    TalObject *kw = TalTuple_GET_ITEM(state, 2);
    TalObject *dict = TalTuple_GET_ITEM(state, 3);
    if (!TalCallable_Check(fn) || !TalTuple_Check(fnargs) || (kw != Tal_None && !TalDict_Check(kw)) ||
        (dict != Tal_None && !TalDict_Check(dict))) {
        TalErr_SetString(TalExc_TypeError, "invalid partial state");
        return nullptr;
    }
    // The stored args are kept an exact tuple: a tuple subclass is converted. In the same way an
    // exact dict is shared by reference, a dict subclass is copied to a plain one, and None
    // becomes an empty dict.
    TalObject *new_args = TalTuple_CheckExact(fnargs) ? Tal_NewRef(fnargs) : TalSequence_Tuple(fnargs);
    if (new_args == nullptr) return nullptr;
    TalObject *new_kw = kw == Tal_None           ? TalDict_New()
                        : TalDict_CheckExact(kw) ? Tal_NewRef(kw)
                                                 : TalDict_Copy(kw);
    if (new_kw == nullptr) {
        Tal_DECREF(new_args);
        return nullptr;
    }
    Tal_SETREF(pto->fn, Tal_NewRef(fn));
    Tal_SETREF(pto->args, new_args);
    Tal_SETREF(pto->kw, new_kw);
    // The old dictionary may be NULL, hence the X form of the macro. None maps back to NULL,
    // matching what __reduce__ writes.
    Tal_XSETREF(pto->dict, dict == Tal_None ? nullptr : Tal_NewRef(dict));
    // The new state may have turned empty keywords into non-empty ones or the reverse, so the call
    // route is chosen again.
    partial_set_vectorcall(pto);
    Tal_RETURN_NONE;
}

static TalMethodDef partial_methods[] = {
    {"__reduce__", (TalCFunction)partial_reduce, METH_NOARGS, nullptr},
    {"__setstate__", (TalCFunction)partial_setstate, METH_O, nullptr},
    {"__class_getitem__", (TalCFunction)_TalCont_ClassGetItem, METH_O | METH_CLASS,
     "Return the class itself: generic parameters are not recorded."},
    {nullptr, nullptr, 0, nullptr},
};

// The first three are read-only, so Python code cannot rebind them and bypass the type checks in
// __setstate__.
static TalMemberDef partial_members[] = {
    {"func", _Tal_T_OBJECT, offsetof(PartialObject, fn), Tal_READONLY,
     "function object to use in future partial calls"},
    {"args", _Tal_T_OBJECT, offsetof(PartialObject, args), Tal_READONLY,
     "tuple of arguments to future partial calls"},
    {"keywords", _Tal_T_OBJECT, offsetof(PartialObject, kw), Tal_READONLY,
     "dictionary of keyword arguments to future partial calls"},
    {"__weaklistoffset__", Tal_T_TALSSIZET, offsetof(PartialObject, weakreflist), Tal_READONLY, nullptr},
    {"__dictoffset__", Tal_T_TALSSIZET, offsetof(PartialObject, dict), Tal_READONLY, nullptr},
    {"__vectorcalloffset__", Tal_T_TALSSIZET, offsetof(PartialObject, vectorcall), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static TalGetSetDef partial_getset[] = {
    {"__dict__", TalObject_GenericGetDict, TalObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalTypeObject FuncPartial_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "functools.partial",
    .tp_basicsize = sizeof(PartialObject),
    .tp_dealloc = partial_dealloc,
    .tp_vectorcall_offset = offsetof(PartialObject, vectorcall),
    .tp_repr = partial_repr,
    .tp_call = partial_call,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_setattro = TalObject_GenericSetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_VECTORCALL,
    .tp_doc = "partial(func, /, *args, **keywords)\n--\n\n"
              "Create a new function with partial application of the given arguments\n"
              "and keywords.",
    .tp_traverse = partial_traverse,
    .tp_clear = partial_clear,
    .tp_weaklistoffset = offsetof(PartialObject, weakreflist),
    .tp_methods = partial_methods,
    .tp_members = partial_members,
    .tp_getset = partial_getset,
    .tp_dictoffset = offsetof(PartialObject, dict),
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = partial_new,
    .tp_free = TalObject_GC_Del,
};

/* ---- cmp_to_key ---------------------------------------------------------- */

struct KeyObject {
    // One type plays two roles: the wrapper that holds only a comparison function, and the key
    // made by calling that wrapper on a value.
    TalObject_HEAD
    TalObject *cmp;
    TalObject *object; /* NULL in the wrapper cmp_to_key returns */
};

extern TalTypeObject FuncKey_Type;

static void key_dealloc(TalObject *self) {
    auto *ko = (KeyObject *)self;
    TalObject_GC_UnTrack(self);
    Tal_CLEAR(ko->cmp);
    Tal_CLEAR(ko->object);
    Tal_TYPE(self)->tp_free(self);
}

// object may be NULL in the wrapper; Tal_VISIT skips NULL fields.
static int key_traverse(TalObject *self, visitproc visit, void *arg) {
    auto *ko = (KeyObject *)self;
    Tal_VISIT(ko->cmp);
    Tal_VISIT(ko->object);
    return 0;
}

static int key_clear(TalObject *self) {
    auto *ko = (KeyObject *)self;
    Tal_CLEAR(ko->cmp);
    Tal_CLEAR(ko->object);
    return 0;
}

// The one place KeyObjects are created. TalObject_GC_New does not zero the fields, so both must be
// set before tracking makes the object visible to the collector.
static TalObject *key_make(TalObject *cmp, TalObject *object) {
    KeyObject *ko = TalObject_GC_New(KeyObject, &FuncKey_Type);
    if (ko == nullptr) return nullptr;
    ko->cmp = Tal_NewRef(cmp);
    ko->object = Tal_XNewRef(object);
    TalObject_GC_Track(ko);
    return (TalObject *)ko;
}

// Wraps one value, passing on the same comparison function. This is what sorted() calls for each
// element when given the result of cmp_to_key.
static TalObject *key_call(TalObject *self, TalObject *args, TalObject *kwds) {
    static const char *keywords[] = {"obj", nullptr};
    TalObject *object;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "O:K", (char *const *)keywords, &object)) return nullptr;
    return key_make(((KeyObject *)self)->cmp, object);
}

// Calls the left key's cmp with both values and compares its result with zero, using the requested
// operator. If cmp subtracts, then for 3 < 5 it returns -2, and -2 < 0 gives True; the same scheme
// serves all six operators.
static TalObject *key_richcompare(TalObject *self, TalObject *other, int op) {
    if (!Tal_IS_TYPE(other, &FuncKey_Type)) {
        TalErr_SetString(TalExc_TypeError, "other argument must be K instance");
        return nullptr;
    }
    auto *a = (KeyObject *)self, *b = (KeyObject *)other;
    // A bare wrapper has no value to compare, so using one as an operand raises AttributeError.
    if (a->object == nullptr || b->object == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "object");
        return nullptr;
    }
    TalObject *pair[2] = {a->object, b->object};
    TalObject *res = TalObject_Vectorcall(a->cmp, pair, 2, nullptr);
    if (res == nullptr) return nullptr;
    TalObject *zero = TalLong_FromLong(0);
    TalObject *answer = zero != nullptr ? TalObject_RichCompare(res, zero, op) : nullptr;
    Tal_XDECREF(zero);
    Tal_DECREF(res);
    return answer;
}

static TalObject *key_get_obj(TalObject *self, void *) {
    auto *ko = (KeyObject *)self;
    if (ko->object == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "obj");
        return nullptr;
    }
    return Tal_NewRef(ko->object);
}

static TalGetSetDef key_getset[] = {
    {"obj", key_get_obj, nullptr, "Value wrapped by a key function.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Instances cannot be created from Python by calling the type; they come from cmp_to_key or from
// calling an existing wrapper. Keys are also unhashable.
TalTypeObject FuncKey_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "functools.KeyWrapper",
    .tp_basicsize = sizeof(KeyObject),
    .tp_dealloc = key_dealloc,
    .tp_hash = TalObject_HashNotImplemented,
    .tp_call = key_call,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_traverse = key_traverse,
    .tp_clear = key_clear,
    .tp_richcompare = key_richcompare,
    .tp_getset = key_getset,
    .tp_free = TalObject_GC_Del,
};

static TalObject *functools_cmp_to_key(TalObject *, TalObject *args, TalObject *kwds) {
    static const char *keywords[] = {"mycmp", nullptr};
    TalObject *cmp;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "O:cmp_to_key", (char *const *)keywords, &cmp)) return nullptr;
    return key_make(cmp, nullptr);
}

/* ---- reduce ------------------------------------------------------------- */

static TalObject *functools_reduce(TalObject *, TalObject *args, TalObject *kwds) {
    static const char *keywords[] = {"", "", "initial", nullptr};
    TalObject *func, *seq, *result = nullptr;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "OO|O:reduce", (char *const *)keywords, &func, &seq, &result)) {
        return nullptr;
    }
    TalObject *it = TalObject_GetIter(seq);
    if (it == nullptr) {
        // Only a TypeError is reworded. Any other exception raised while getting the iterator
        // reaches the caller unchanged.
        if (TalErr_ExceptionMatches(TalExc_TypeError)) {
            TalErr_SetString(TalExc_TypeError, "reduce() arg 2 must support iteration");
        }
        return nullptr;
    }
    // The parsed initial value is borrowed, so a reference is taken to let the loop own result in
    // both cases. NULL means the argument was omitted; an explicit None is a real starting value.
    Tal_XINCREF(result);
    for (;;) {
        TalObject *item;
        int status = TalIter_NextItem(it, &item);
        if (status < 0) {
            Tal_XDECREF(result);
            Tal_DECREF(it);
            return nullptr;
        }
        if (status == 0) break;
        // Without an initial value the first item becomes the accumulator, and its reference moves
        // over with no call to func. Adding up [1, 2, 3] thus goes 1, 3, 6 in two calls, and a
        // one-item iterable returns that item.
        if (result == nullptr) {
            result = item;
            continue;
        }
        TalObject *pair[2] = {result, item};
        TalObject *next = TalObject_Vectorcall(func, pair, 2, nullptr);
        // The call's own result is a new reference, so both inputs are released before the failure
        // check, and the error path has only the iterator left to drop.
        Tal_DECREF(item);
        Tal_DECREF(result);
        result = next;
        if (result == nullptr) {
            Tal_DECREF(it);
            return nullptr;
        }
    }
    Tal_DECREF(it);
    // Still NULL only when the iterable was empty and no initial value was given. The function
    // then returns that NULL with the exception set.
    if (result == nullptr) {
        TalErr_SetString(TalExc_TypeError, "reduce() of empty iterable with no initial value");
    }
    return result;
}

/* ---- module ------------------------------------------------------------- */

static TalMethodDef functools_functions[] = {
    {"reduce", _TalCFunction_CAST(functools_reduce), METH_VARARGS | METH_KEYWORDS,
     "reduce($module, function, iterable, /, initial=<unrepresentable>)\n--\n\n"
     "Apply a function of two arguments cumulatively to the items of an iterable, from left to right."},
    {"cmp_to_key", _TalCFunction_CAST(functools_cmp_to_key), METH_VARARGS | METH_KEYWORDS,
     "cmp_to_key($module, /, mycmp)\n--\n\nConvert a cmp= function into a key= function."},
    {nullptr, nullptr, 0, nullptr},
};

extern TalTypeObject FuncLru_Type; /* _functools_lru.cpp */
extern TalTypeObject FuncLruLink_Type;

// Static types must be readied before they are used or added to the module. FuncLruLink_Type is
// readied with the others but not added as a module attribute.
static int functools_exec(TalObject *module) {
    TalTypeObject *const types[] = {&FuncPartial_Type, &FuncKey_Type, &FuncLru_Type, &FuncLruLink_Type};
    if (_TalStdlib_ReadyStaticTypes(types, std::size(types)) < 0) {
        return -1;
    }
    if (TalModule_AddType(module, &FuncPartial_Type) < 0 ||
        TalModule_AddObjectRef(module, "KeyWrapper", (TalObject *)&FuncKey_Type) < 0 ||
        TalModule_AddType(module, &FuncLru_Type) < 0) {
        return -1;
    }
    return 0;
}

static TalModuleDef_Slot functools_slots[] = TAL_STDLIB_SLOTS(functools_exec);

static TalModuleDef functools_module = {
    TalModuleDef_HEAD_INIT,
    "_functools",
    "Tools that operate on functions.",
    0,
    functools_functions,
    functools_slots,
    nullptr,
    nullptr,
    nullptr,
};

// Returns the module definition rather than a finished module, as multi-phase initialization
// expects; the import machinery creates the module and runs its slots afterwards.
extern "C" TalObject *TalInit__functools(void) { return TalModuleDef_Init(&functools_module); }
