/* Objects in general: reference counting out of line, the reference
   tracer, the trashcan, the None/NotImplemented/Ellipsis singletons, and
   the generic object interface (repr, str, comparison, hashing, truth,
   attribute access, instance dictionaries, finalisers, repr recursion
   guard, constants). Part of libtalvo3.14, built from runtime/src. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/gc.h"
#include "internal/dict.h"
#include "internal/typeobject.h"
#include "internal/freelist.h"

#include <vector>

// Implements the operations common to objects by dispatching through the slots of their type, with
// fallbacks where a slot is empty. Errors travel as a null or -1 return with a pending exception,
// and the lookups marked optional also have a "missing" result that sets none. Process-wide state
// consists of the interned names, the reference tracer and the constant cache, while the trashcan
// and the repr guard keep theirs per thread. _TalCore_InitIds must fill the names before code here
// uses them, and _TalCore_FiniObjects empties the constant cache at the end.
_TalCoreIds _tal_core_ids;

// Kept equal to "a tracer is installed" by TalRefTracer_SetTracer, so change it only together with
// obj_reftracer.
bool _tal_obj_traced = false;

// The macro turns each listed name into a string, interns it and stores it in the field of that
// same name. The first failure returns -1 and leaves the later fields unfilled.
int _TalCore_InitIds(void) {
#define TAL_CORE_ID_INIT(name) \
    if ((_tal_core_ids.name = TalUnicode_InternFromString(#name)) == nullptr) return -1;
    TAL_CORE_ID_LIST(TAL_CORE_ID_INIT)
#undef TAL_CORE_ID_INIT
    return 0;
}

/* ---- Reference counting ------------------------------------------------- */

namespace {

TalRefTracer obj_reftracer = nullptr;
void *obj_reftracer_data = nullptr;

void obj_trace(TalObject *op, TalRefTracerEvent event) {
    if (obj_reftracer != nullptr) {
        obj_reftracer(op, event, obj_reftracer_data);
    }
}

}  // namespace

// The tracer is told before the slot runs, while the object can still be inspected; afterwards its
// memory may be gone.
void _Tal_Dealloc(TalObject *op) {
    destructor dealloc = Tal_TYPE(op)->tp_dealloc;
    obj_trace(op, TalRefTracer_DESTROY);
    dealloc(op);
}

// The exported pair accepts null, while the underscored pair below requires a real object.
void Tal_IncRef(TalObject *op) { Tal_XINCREF(op); }

void Tal_DecRef(TalObject *op) { Tal_XDECREF(op); }

void _Tal_IncRef(TalObject *op) { Tal_INCREF(op); }

void _Tal_DecRef(TalObject *op) { Tal_DECREF(op); }

// A tracked object leaves the collector's lists first, since the collector compares counts with
// the references it finds and an immortal count no longer reflects them.
void _Tal_SetImmortal(TalObject *op) {
    if (_TalObject_IS_GC(op) && _TalObject_GC_IS_TRACKED(op)) {
        TalObject_GC_UnTrack(op);
    }
    op->ob_refcnt = _Tal_IMMORTAL_INITIAL_REFCNT;
}

void _Tal_NewReference(TalObject *op) {
    op->ob_refcnt_full = 1;
    // Reported after the count is set, so the tracer sees an object with one reference.
    obj_trace(op, TalRefTracer_CREATE);
}

/* The exported forms of the inline identity and new-reference helpers. */
int(Tal_Is)(TalObject *x, TalObject *y) { return x == y; }

TalObject *(Tal_NewRef)(TalObject *op) { return _Tal_NewRef(op); }

TalObject *(Tal_XNewRef)(TalObject *op) { return _Tal_XNewRef(op); }

// Only reports and does not touch the count. The tracer has already seen DESTROY for this object,
// so a second CREATE keeps its books balanced.
void _Tal_ResurrectReference(TalObject *op) { obj_trace(op, TalRefTracer_CREATE); }

// Passing nullptr switches tracing off. The data pointer is replaced in either case.
int TalRefTracer_SetTracer(TalRefTracer tracer, void *data) {
    obj_reftracer = tracer;
    _tal_obj_traced = tracer != nullptr;
    obj_reftracer_data = data;
    return 0;
}

TalRefTracer TalRefTracer_GetTracer(void **data) {
    if (data != nullptr) {
        *data = obj_reftracer_data;
    }
    return obj_reftracer;
}

/* Objects are owned by one runtime lock holder at a time, so an object
   whose count is above zero cannot be on its way out. */
int TalUnstable_TryIncRef(TalObject *op) {
    // An immortal count is left as it is, so success is reported without an increment.
    if (_Tal_IsImmortal(op)) {
        return 1;
    }
    if (op->ob_refcnt == 0) {
        return 0;
    }
    op->ob_refcnt++;
    return 1;
}

// Nothing has to be prepared, because TalUnstable_TryIncRef works directly on the ordinary count.
void TalUnstable_EnableTryIncRef(TalObject *) {}

int _TalObject_IsFreed(TalObject *op) {
    if (op == nullptr) {
        return 1;
    }
    return _TalMem_HeadLooksFreed(op) ? 1 : 0;
}

/* ---- Trashcan -------------------------------------------------------------

   A dealloc that may recurse into the deallocation of its items opens with
   Tal_TRASHCAN_BEGIN. Past the nesting limit the object is parked and its
   dealloc is re-run when the outermost level finishes, so the native stack
   stays bounded however deep the structure is. */

namespace {

// With a chain of 60 nested containers, the first 50 deallocs enter and take depth from 0 to 50;
// the 51st finds depth 50 and is parked.
constexpr int TRASH_NESTING_LIMIT = 50;

// depth counts the deallocs now open on this thread. pending holds objects whose dealloc has been
// put off and must still be run, so an entry may not simply be dropped.
struct TrashState {
    int depth = 0;
    std::vector<TalObject *> pending;
};
thread_local TrashState trash_state;

}  // namespace

// A return of 1 means the object was parked: the caller must leave at once and not call
// _TalTrash_End. A return of 0 must be paired with one End. With may_park at 0 the dealloc goes
// ahead past the limit but is still counted.
int _TalTrash_BeginIf(TalObject *op, int may_park) {
    TrashState &ts = trash_state;
    if (may_park && ts.depth >= TRASH_NESTING_LIMIT) {
        ts.pending.push_back(op);
        return 1;
    }
    ts.depth++;
    return 0;
}

int _TalTrash_Begin(TalObject *op) { return _TalTrash_BeginIf(op, 1); }

void _TalTrash_End(void) {
    TrashState &ts = trash_state;
    ts.depth--;
    // Inner levels only count down; draining waits for the outermost one, when the native stack
    // has unwound.
    if (ts.depth != 0 || ts.pending.empty()) {
        return;
    }
    /* Re-run the parked deallocs at depth 1, so that no nested End drains. */
    ts.depth = 1;
    while (!ts.pending.empty()) {
        TalObject *op = ts.pending.back();
        // Popped before the dealloc runs, because that dealloc may park more objects in the same
        // vector. The loop picks those up as well, so deep chains are freed in stretches.
        ts.pending.pop_back();
        // Calls the slot itself rather than _Tal_Dealloc, so the tracer does not get a second
        // DESTROY for this object.
        Tal_TYPE(op)->tp_dealloc(op);
    }
    ts.depth = 0;
}

/* ---- Singletons ------------------------------------------------------------ */

namespace {

TalObject *none_repr(TalObject *) { return TalUnicode_FromString("None"); }

int none_bool(TalObject *) { return 0; }

// A fixed value rather than one taken from the address, so the hash of None is the same in each
// run.
Tal_hash_t none_hash(TalObject *) { return (Tal_hash_t)0xFCA86420; }

/* Calling the type of a singleton returns the singleton. */
TalObject *singleton_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    // Both argument containers may be null or empty, as in type(None)(); one that holds something
    // is a TypeError.
    if ((args != nullptr && TalTuple_GET_SIZE(args) != 0) ||
        (kwds != nullptr && TalDict_Check(kwds) && TalDict_GET_SIZE(kwds) != 0)) {
        TalErr_Format(TalExc_TypeError, "%s takes no arguments", type->tp_name);
        return nullptr;
    }
    if (type == &_TalNone_Type) return Tal_NewRef(Tal_None);
    if (type == &_TalNotImplemented_Type) return Tal_NewRef(Tal_NotImplemented);
    // Ellipsis is the remaining case because just three types install this slot. Installing it on
    // a fourth type needs a test of its own here.
    return Tal_NewRef(Tal_Ellipsis);
}

// The entries are positional: nine empty slots come before nb_bool, so a slot added to the struct
// ahead of it would shift this table.
TalNumberMethods none_as_number = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, none_bool,
};

TalObject *notimplemented_repr(TalObject *) { return TalUnicode_FromString("NotImplemented"); }

// A string returned from __reduce__ is taken by pickle as the name of a global, so unpickling
// yields the singleton itself and not a copy.
TalObject *notimplemented_reduce(TalObject *, TalObject *) { return TalUnicode_FromString("NotImplemented"); }

// Raises instead of answering, so a comparison method's NotImplemented cannot pass unnoticed as
// true in a condition.
int notimplemented_bool(TalObject *) {
    TalErr_SetString(TalExc_TypeError, "NotImplemented should not be used in a boolean context");
    return -1;
}

TalNumberMethods notimplemented_as_number = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, notimplemented_bool,
};

TalMethodDef notimplemented_methods[] = {
    {"__reduce__", (TalCFunction)notimplemented_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

TalObject *ellipsis_repr(TalObject *) { return TalUnicode_FromString("Ellipsis"); }

TalObject *ellipsis_reduce(TalObject *, TalObject *) { return TalUnicode_FromString("Ellipsis"); }

TalMethodDef ellipsis_methods[] = {
    {"__reduce__", (TalCFunction)ellipsis_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

/* Immortal objects are never deallocated; reaching here is a fault. */
void singleton_dealloc(TalObject *) { Tal_FatalError("deallocating an immortal singleton"); }

}  // namespace

// The flags leave out Tal_TPFLAGS_BASETYPE, as do those of the two types below, so none can be
// subclassed. singleton_new depends on this, since it compares exact types.
TalTypeObject _TalNone_Type = {
    .ob_base = TalVarObject_HEAD_INIT(&TalType_Type, 0),
    .tp_name = "NoneType",
    .tp_basicsize = 0,
    .tp_dealloc = singleton_dealloc,
    .tp_repr = none_repr,
    .tp_as_number = &none_as_number,
    .tp_hash = none_hash,
    .tp_flags = Tal_TPFLAGS_DEFAULT,
    .tp_doc = "The type of the None singleton.",
    .tp_new = singleton_new,
};

// No tp_hash is given; it is inherited when the type is readied, which TalObject_Hash does on
// demand.
TalTypeObject _TalNotImplemented_Type = {
    .ob_base = TalVarObject_HEAD_INIT(&TalType_Type, 0),
    .tp_name = "NotImplementedType",
    .tp_basicsize = 0,
    .tp_dealloc = singleton_dealloc,
    .tp_repr = notimplemented_repr,
    .tp_as_number = &notimplemented_as_number,
    .tp_flags = Tal_TPFLAGS_DEFAULT,
    .tp_doc = "The type of the NotImplemented singleton.",
    .tp_methods = notimplemented_methods,
    .tp_new = singleton_new,
};

TalTypeObject TalEllipsis_Type = {
    .ob_base = TalVarObject_HEAD_INIT(&TalType_Type, 0),
    .tp_name = "ellipsis",
    .tp_basicsize = 0,
    .tp_dealloc = singleton_dealloc,
    .tp_repr = ellipsis_repr,
    .tp_flags = Tal_TPFLAGS_DEFAULT,
    .tp_doc = "The type of the Ellipsis singleton.",
    .tp_methods = ellipsis_methods,
    .tp_new = singleton_new,
};

// The address of each of these structs is the identity of its singleton, which is why code can
// test for one by comparing pointers.
TalObject _Tal_NoneStruct = TalObject_HEAD_INIT(&_TalNone_Type);
TalObject _Tal_NotImplementedStruct = TalObject_HEAD_INIT(&_TalNotImplemented_Type);
TalObject _Tal_EllipsisObject = TalObject_HEAD_INIT(&TalEllipsis_Type);

/* ---- Object creation ---------------------------------------------------- */

TalObject *TalObject_Init(TalObject *op, TalTypeObject *type) {
    // Accepting null lets a caller pass an allocation result straight in and get a MemoryError if
    // it failed.
    if (op == nullptr) {
        return TalErr_NoMemory();
    }
    Tal_SET_TYPE(op, type);
    // Heap types can be freed, so each instance keeps its type alive with a reference that its
    // dealloc has to give back. Static types need none.
    if (type->tp_flags & Tal_TPFLAGS_HEAPTYPE) {
        Tal_INCREF(type);
    }
    // Comes after the type is set, because the tracer called from here may look at the type.
    _Tal_NewReference(op);
    return op;
}

TalVarObject *TalObject_InitVar(TalVarObject *op, TalTypeObject *type, Tal_ssize_t size) {
    if (op == nullptr) {
        return (TalVarObject *)TalErr_NoMemory();
    }
    // The size is stored before TalObject_Init for the same reason: that call already shows the
    // object to the tracer.
    Tal_SET_SIZE(op, size);
    TalObject_Init((TalObject *)op, type);
    return op;
}

TalObject *_TalObject_New(TalTypeObject *type) {
    if (_TalType_IS_GC(type)) {
        return _TalObject_GC_New(type); /* the memory needs the collector header */
    }
    TalObject *op = (TalObject *)TalObject_Malloc((size_t)type->tp_basicsize);
    if (op == nullptr) {
        return TalErr_NoMemory();
    }
    return TalObject_Init(op, type);
}

TalVarObject *_TalObject_NewVar(TalTypeObject *type, Tal_ssize_t size) {
    if (_TalType_IS_GC(type)) {
        return _TalObject_GC_NewVar(type, size);
    }
    // Rejects sizes whose byte count would overflow. With a basicsize of 24 and an itemsize of 8,
    // the largest size let through is (TAL_SSIZE_T_MAX - 24) / 8. The test for itemsize 0 avoids a
    // division by zero.
    if (size < 0 ||
        (type->tp_itemsize != 0 && size > (TAL_SSIZE_T_MAX - type->tp_basicsize) / type->tp_itemsize)) {
        return (TalVarObject *)TalErr_NoMemory();
    }
    TalVarObject *op = (TalVarObject *)TalObject_Malloc(_TalObject_VAR_SIZE(type, size));
    if (op == nullptr) {
        return (TalVarObject *)TalErr_NoMemory();
    }
    return TalObject_InitVar(op, type, size);
}

/* ---- repr / str ------------------------------------------------------------ */

TalObject *_TalObject_DefaultRepr(TalObject *self) {
    TalTypeObject *type = Tal_TYPE(self);
    TalObject *mod = TalType_GetModuleName(type);
    // A missing or non-string module name only shortens the text, so its error is dropped. A
    // missing qualified name, by contrast, makes the repr fail.
    if (mod == nullptr) {
        TalErr_Clear();
    } else if (!TalUnicode_Check(mod)) {
        Tal_CLEAR(mod);
    }
    TalObject *name = TalType_GetQualName(type);
    if (name == nullptr) {
        Tal_XDECREF(mod);
        return nullptr;
    }
    TalObject *result;
    // A class C from module m shows as "<m.C object at ...>", while a builtins type, or one
    // without a usable module, shows its tp_name alone.
    if (mod != nullptr && !_TalUnicode_EqualToASCIIString(mod, "builtins")) {
        result = TalUnicode_FromFormat("<%U.%U object at %p>", mod, name, self);
    } else {
        result = TalUnicode_FromFormat("<%s object at %p>", type->tp_name, self);
    }
    Tal_XDECREF(mod);
    Tal_DECREF(name);
    return result;
}

/* The result of a tp_repr or tp_str slot, called under the recursion
   guard; anything but a str is a TypeError naming the method. */
static TalObject *object_text_from_slot(TalObject *v, reprfunc slot, const char *where, const char *method) {
    // Nested containers come back here once per level, so without this guard a very deep one would
    // exhaust the native stack instead of raising an exception.
    if (Tal_EnterRecursiveCall(where)) {
        return nullptr;
    }
    TalObject *res = slot(v);
    Tal_LeaveRecursiveCall();
    if (res == nullptr) {
        return nullptr;
    }
    if (!TalUnicode_Check(res)) {
        TalErr_Format(TalExc_TypeError, "%s returned non-string (type %.200s)", method, Tal_TYPE(res)->tp_name);
        // Released only after the message is built, since the message reads the type of res.
        Tal_DECREF(res);
        return nullptr;
    }
    return res;
}

TalObject *TalObject_Repr(TalObject *v) {
    if (v == nullptr) {
        return TalUnicode_FromString("<NULL>");
    }
    // This fallback uses tp_name directly and so needs no module or name lookup that could fail.
    if (Tal_TYPE(v)->tp_repr == nullptr) {
        return TalUnicode_FromFormat("<%s object at %p>", Tal_TYPE(v)->tp_name, v);
    }
    return object_text_from_slot(v, Tal_TYPE(v)->tp_repr, " while getting the repr of an object", "__repr__");
}

TalObject *TalObject_Str(TalObject *v) {
    if (v == nullptr) {
        return TalUnicode_FromString("<NULL>");
    }
    // Only an exact str is returned as it is; an instance of a subclass may define its own __str__
    // and goes through the slot.
    if (TalUnicode_CheckExact(v)) {
        return Tal_NewRef(v);
    }
    if (Tal_TYPE(v)->tp_str == nullptr) {
        return TalObject_Repr(v);
    }
    return object_text_from_slot(v, Tal_TYPE(v)->tp_str, " while getting the str of an object", "__str__");
}

TalObject *TalObject_ASCII(TalObject *v) {
    TalObject *repr = TalObject_Repr(v);
    if (repr == nullptr) {
        return nullptr;
    }
    // The repr is already in the wanted form, so the reference is handed straight to the caller.
    if (TalUnicode_IS_ASCII(repr)) {
        return repr;
    }
    // Characters outside ASCII become escapes: a repr holding é turns into bytes holding \xe9,
    // spelled as four ASCII characters. Decoding those bytes then cannot meet a non-ASCII byte.
    TalObject *ascii = TalUnicode_AsEncodedString(repr, "ascii", "backslashreplace");
    Tal_DECREF(repr);
    if (ascii == nullptr) {
        return nullptr;
    }
    TalObject *res = TalUnicode_DecodeASCII(TalBytes_AS_STRING(ascii), TalBytes_GET_SIZE(ascii), nullptr);
    Tal_DECREF(ascii);
    return res;
}

#define TAL_PRINT_RAW 1

// stream must really be a FILE pointer. The TAL_PRINT_RAW bit selects str over repr. Returns 0, or
// -1 with an exception.
int TalObject_Print(TalObject *op, void *stream, int flags) {
    FILE *fp = (FILE *)stream;
    int ret = 0;
    // Clears an old error state, so that the ferror test at the end reports only what happened in
    // this call.
    clearerr(fp);
    if (op == nullptr) {
        fprintf(fp, "<nil>");
    } else if (Tal_REFCNT(op) <= 0) {
        // An object whose count is not positive is described by count and address only; calling
        // its slots could touch fields already torn down.
        fprintf(fp, "<refcnt %zd at %p>", (Tal_ssize_t)Tal_REFCNT(op), (void *)op);
    } else {
        TalObject *s = (flags & TAL_PRINT_RAW) ? TalObject_Str(op) : TalObject_Repr(op);
        if (s == nullptr) {
            return -1;
        }
        // The error handler writes lone surrogates, which UTF-8 cannot encode, as escapes instead
        // of failing.
        TalObject *t = TalUnicode_AsEncodedString(s, "utf-8", "backslashreplace");
        Tal_DECREF(s);
        if (t == nullptr) {
            return -1;
        }
        fwrite(TalBytes_AS_STRING(t), 1, (size_t)TalBytes_GET_SIZE(t), fp);
        Tal_DECREF(t);
    }
    if (ferror(fp)) {
        TalErr_SetFromErrno(TalExc_OSError);
        clearerr(fp);
        ret = -1;
    }
    return ret;
}

/* ---- Rich comparison --------------------------------------------------------- */

namespace {

// Both tables are indexed by op, from Tal_LT to Tal_GE. Swapping the operands mirrors the order
// tests (a < b is b > a) and leaves == and != as they are.
const int obj_swapped_op[] = {Tal_GT, Tal_GE, Tal_EQ, Tal_NE, Tal_LT, Tal_LE};
const char *const obj_opstrings[] = {"<", "<=", "==", "!=", ">", ">="};

TalObject *obj_do_richcompare(TalObject *v, TalObject *w, int op) {
    richcmpfunc f;
    TalObject *res;
    bool checked_reverse = false;

    // When w belongs to a proper subtype of v's type, its slot goes first so that it can override
    // the base behaviour. If B derives from A, then A() < B() first asks B's slot whether B() >
    // A().
    if (!Tal_IS_TYPE(v, Tal_TYPE(w)) && TalType_IsSubtype(Tal_TYPE(w), Tal_TYPE(v)) &&
        (f = Tal_TYPE(w)->tp_richcompare) != nullptr) {
        checked_reverse = true;
        res = f(w, v, obj_swapped_op[op]);
        // A null result also differs from NotImplemented, so an error is returned at once and no
        // other slot is tried.
        if (res != Tal_NotImplemented) return res;
        Tal_DECREF(res);
    }
    if ((f = Tal_TYPE(v)->tp_richcompare) != nullptr) {
        res = f(v, w, op);
        if (res != Tal_NotImplemented) return res;
        Tal_DECREF(res);
    }
    // checked_reverse keeps w's slot from being asked the same question twice when it already went
    // first.
    if (!checked_reverse && (f = Tal_TYPE(w)->tp_richcompare) != nullptr) {
        res = f(w, v, obj_swapped_op[op]);
        if (res != Tal_NotImplemented) return res;
        Tal_DECREF(res);
    }
    // With no answer from either side, equality falls back to identity and ordering is a
    // TypeError.
    switch (op) {
    case Tal_EQ:
        return Tal_NewRef(v == w ? Tal_True : Tal_False);
    case Tal_NE:
        return Tal_NewRef(v != w ? Tal_True : Tal_False);
    default:
        TalErr_Format(TalExc_TypeError, "'%s' not supported between instances of '%.100s' and '%.100s'",
                      obj_opstrings[op], Tal_TYPE(v)->tp_name, Tal_TYPE(w)->tp_name);
        return nullptr;
    }
}

}  // namespace

TalObject *TalObject_RichCompare(TalObject *v, TalObject *w, int op) {
    // Also protects the two tables above, which are indexed by op without a further check.
    if (op < Tal_LT || op > Tal_GE) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    if (v == nullptr || w == nullptr) {
        // A null operand often comes from a call that has just failed, so an exception already
        // pending is kept.
        if (!TalErr_Occurred()) TalErr_BadInternalCall();
        return nullptr;
    }
    if (Tal_EnterRecursiveCall(" in comparison")) {
        return nullptr;
    }
    TalObject *res = obj_do_richcompare(v, w, op);
    Tal_LeaveRecursiveCall();
    return res;
}

int TalObject_RichCompareBool(TalObject *v, TalObject *w, int op) {
    // An identical pair counts as equal without asking the object, so a NaN compared with itself
    // gives 1 here, although TalObject_RichCompare would answer False.
    if (v == w) {
        if (op == Tal_EQ) return 1;
        if (op == Tal_NE) return 0;
    }
    TalObject *res = TalObject_RichCompare(v, w, op);
    if (res == nullptr) {
        return -1;
    }
    // A comparison slot may return something other than a bool. Its truth is then evaluated, which
    // can itself fail and give -1.
    int ok = TalBool_Check(res) ? (res == Tal_True) : TalObject_IsTrue(res);
    Tal_DECREF(res);
    return ok;
}

/* ---- Hashing ------------------------------------------------------------------ */

Tal_hash_t TalObject_HashNotImplemented(TalObject *v) {
    // As a tp_hash slot this marks a type as unhashable; TalObject_Hash also uses it when no hash
    // can be found.
    TalErr_Format(TalExc_TypeError, "unhashable type: '%.200s'", Tal_TYPE(v)->tp_name);
    return -1;
}

Tal_hash_t TalObject_GenericHash(TalObject *v) { return Tal_HashPointer(v); }

Tal_hash_t TalObject_Hash(TalObject *v) {
    TalTypeObject *tp = Tal_TYPE(v);
    if (tp->tp_hash != nullptr) {
        return tp->tp_hash(v);
    }
    /* A static type may be used before it is readied: ready it so that it
       inherits its hash. */
    if (tp->tp_dict == nullptr) {
        if (TalType_Ready(tp) < 0) return -1;
        // The slot is read again because readying the type may just have filled it in.
        if (tp->tp_hash != nullptr) return tp->tp_hash(v);
    }
    return TalObject_HashNotImplemented(v);
}

/* ---- Truth ----------------------------------------------------------------------- */

int TalObject_IsTrue(TalObject *v) {
    if (v == Tal_True) return 1;
    if (v == Tal_False || v == Tal_None) return 0;
    TalTypeObject *tp = Tal_TYPE(v);
    Tal_ssize_t res;
    // The first of these that exists decides: nb_bool, then the mapping length, then the sequence
    // length. An object with none of them is true.
    if (tp->tp_as_number != nullptr && tp->tp_as_number->nb_bool != nullptr) {
        return tp->tp_as_number->nb_bool(v);
    } else if (tp->tp_as_mapping != nullptr && tp->tp_as_mapping->mp_length != nullptr) {
        res = tp->tp_as_mapping->mp_length(v);
    } else if (tp->tp_as_sequence != nullptr && tp->tp_as_sequence->sq_length != nullptr) {
        res = tp->tp_as_sequence->sq_length(v);
    } else {
        return 1;
    }
    // A positive length is reduced to 1 before the cast: 4294967296 cast to a 32-bit int would
    // come out as 0, meaning false. Zero and the error value -1 pass through unchanged.
    return res > 0 ? 1 : (int)res;
}

int TalObject_Not(TalObject *v) {
    int res = TalObject_IsTrue(v);
    // An error must stay negative; plain negation would turn -1 into 0 and hide it.
    return res < 0 ? res : !res;
}

// Looks at the type's slot alone, so a __call__ stored on the instance does not make it callable.
int TalCallable_Check(TalObject *x) { return x != nullptr && Tal_TYPE(x)->tp_call != nullptr; }

TalObject *TalObject_Type(TalObject *o) {
    if (o == nullptr) {
        if (!TalErr_Occurred()) TalErr_SetString(TalExc_SystemError, "null argument to internal routine");
        return nullptr;
    }
    return Tal_NewRef(Tal_TYPE(o));
}

// Serves as tp_iter for objects that are their own iterator; the caller gets a new reference.
TalObject *TalObject_SelfIter(TalObject *o) { return Tal_NewRef(o); }

/* ---- Attribute access --------------------------------------------------------------- */

void _TalObject_SetAttributeErrorContext(TalObject *obj, TalObject *name) {
    if (!TalErr_ExceptionMatches(TalExc_AttributeError)) {
        return;
    }
    // Takes the exception out of the thread state so that its fields can be filled in, then puts
    // the same exception back below.
    TalObject *exc = TalErr_GetRaisedException();
    if (exc != nullptr && TalObject_TypeCheck(exc, (TalTypeObject *)TalExc_AttributeError)) {
        TalAttributeErrorObject *ae = (TalAttributeErrorObject *)exc;
        // Filled in only while both fields are empty. An error raised by an inner lookup thus
        // keeps its own name and object as it passes through outer ones.
        if (ae->name == nullptr && ae->obj == nullptr) {
            ae->name = Tal_NewRef(name);
            ae->obj = Tal_NewRef(obj);
        }
    }
    TalErr_SetRaisedException(exc);
}

namespace {

/* A null object or name is a caller's fault, reported rather than followed. */
bool obj_check_name(TalObject *name) {
    if (name == nullptr) {
        TalErr_BadInternalCall();
        return false;
    }
    if (!TalUnicode_Check(name)) {
        TalErr_Format(TalExc_TypeError, "attribute name must be string, not '%.200s'", Tal_TYPE(name)->tp_name);
        return false;
    }
    return true;
}

bool obj_check_target(TalObject *v, TalObject *name) {
    if (v == nullptr) {
        TalErr_BadInternalCall();
        return false;
    }
    return obj_check_name(name);
}

void obj_no_attribute(TalObject *obj, TalObject *name) {
    TalErr_Format(TalExc_AttributeError, "'%.100s' object has no attribute '%U'", Tal_TYPE(obj)->tp_name, name);
    _TalObject_SetAttributeErrorContext(obj, name);
}

}  // namespace

// Returns a new reference, or null with an exception. tp_getattro takes precedence over the older
// tp_getattr, which wants a C string.
TalObject *TalObject_GetAttr(TalObject *v, TalObject *name) {
    if (!obj_check_target(v, name)) {
        return nullptr;
    }
    TalTypeObject *tp = Tal_TYPE(v);
    TalObject *result;
    if (tp->tp_getattro != nullptr) {
        result = tp->tp_getattro(v, name);
    } else if (tp->tp_getattr != nullptr) {
        // The characters belong to name, so they stay valid only as long as name does.
        const char *name_str = TalUnicode_AsUTF8(name);
        if (name_str == nullptr) return nullptr;
        result = tp->tp_getattr(v, (char *)name_str);
    } else {
        obj_no_attribute(v, name);
        return nullptr;
    }
    if (result == nullptr) {
        // Also called for other kinds of error, which the helper leaves alone.
        _TalObject_SetAttributeErrorContext(v, name);
    }
    return result;
}

TalObject *TalObject_GetAttrString(TalObject *v, const char *name) {
    TalObject *w = TalUnicode_FromString(name);
    if (w == nullptr) return nullptr;
    TalObject *res = TalObject_GetAttr(v, w);
    Tal_DECREF(w);
    return res;
}

// Returns 1 when found, 0 when missing with no exception set, and -1 on an error. In the last two
// cases *result is null.
int TalObject_GetOptionalAttr(TalObject *v, TalObject *name, TalObject **result) {
    if (v == nullptr || name == nullptr) {
        TalErr_BadInternalCall();
        *result = nullptr;
        return -1;
    }
    TalTypeObject *tp = Tal_TYPE(v);
    if (!TalUnicode_Check(name)) {
        obj_check_name(name);
        *result = nullptr;
        return -1;
    }
    // With the generic slot, suppress avoids building an AttributeError just to throw it away. A
    // null result then means "missing" unless an exception is pending.
    if (tp->tp_getattro == TalObject_GenericGetAttr) {
        *result = _TalObject_GenericGetAttrWithDict(v, name, nullptr, 1);
        if (*result != nullptr) return 1;
        return TalErr_Occurred() ? -1 : 0;
    }
    *result = TalObject_GetAttr(v, name);
    if (*result != nullptr) return 1;
    // Only an AttributeError means "missing"; an exception of another kind reaches the caller.
    if (!TalErr_ExceptionMatches(TalExc_AttributeError)) return -1;
    TalErr_Clear();
    return 0;
}

int TalObject_GetOptionalAttrString(TalObject *v, const char *name, TalObject **result) {
    if (v == nullptr || name == nullptr) {
        *result = nullptr;
        TalErr_BadInternalCall();
        return -1;
    }
    TalObject *w = TalUnicode_FromString(name);
    if (w == nullptr) {
        *result = nullptr;
        return -1;
    }
    int rc = TalObject_GetOptionalAttr(v, w, result);
    Tal_DECREF(w);
    return rc;
}

int TalObject_HasAttrWithError(TalObject *v, TalObject *name) {
    TalObject *res;
    int rc = TalObject_GetOptionalAttr(v, name, &res);
    // Sound on every path because TalObject_GetOptionalAttr sets the result to null whenever it
    // finds nothing.
    Tal_XDECREF(res);
    return rc;
}

int TalObject_HasAttrStringWithError(TalObject *v, const char *name) {
    TalObject *res;
    int rc = TalObject_GetOptionalAttrString(v, name, &res);
    Tal_XDECREF(res);
    return rc;
}

// Swallows whatever error the lookup raised and answers 0. Callers that must tell a failure from a
// missing attribute need TalObject_HasAttrWithError.
int TalObject_HasAttr(TalObject *v, TalObject *name) {
    int rc = TalObject_HasAttrWithError(v, name);
    if (rc < 0) {
        TalErr_Clear();
        return 0;
    }
    return rc;
}

int TalObject_HasAttrString(TalObject *v, const char *name) {
    int rc = TalObject_HasAttrStringWithError(v, name);
    if (rc < 0) {
        TalErr_Clear();
        return 0;
    }
    return rc;
}

// A null value means delete; TalObject_DelAttr relies on this.
int TalObject_SetAttr(TalObject *v, TalObject *name, TalObject *value) {
    if (!obj_check_target(v, name)) {
        return -1;
    }
    TalTypeObject *tp = Tal_TYPE(v);
    // Interning may replace name by an equal string and release the one passed in. The extra
    // reference keeps the caller's own intact, and the release at the end applies to whichever
    // string name then points to.
    Tal_INCREF(name);
    TalUnicode_InternInPlace(&name);
    int err;
    if (tp->tp_setattro != nullptr) {
        err = tp->tp_setattro(v, name, value);
    } else if (tp->tp_setattr != nullptr) {
        const char *name_str = TalUnicode_AsUTF8(name);
        err = name_str == nullptr ? -1 : tp->tp_setattr(v, (char *)name_str, value);
    } else if (tp->tp_getattr == nullptr && tp->tp_getattro == nullptr) {
        TalErr_Format(TalExc_TypeError, "'%.100s' object has no attributes (%s .%U)", tp->tp_name,
                      value == nullptr ? "del" : "assign to", name);
        err = -1;
    } else {
        TalErr_Format(TalExc_TypeError, "'%.100s' object has only read-only attributes (%s .%U)", tp->tp_name,
                      value == nullptr ? "del" : "assign to", name);
        err = -1;
    }
    Tal_DECREF(name);
    return err;
}

int TalObject_SetAttrString(TalObject *v, const char *name, TalObject *value) {
    TalObject *w = TalUnicode_FromString(name);
    if (w == nullptr) return -1;
    int rc = TalObject_SetAttr(v, w, value);
    Tal_DECREF(w);
    return rc;
}

int TalObject_DelAttr(TalObject *v, TalObject *name) { return TalObject_SetAttr(v, name, nullptr); }

int TalObject_DelAttrString(TalObject *v, const char *name) { return TalObject_SetAttrString(v, name, nullptr); }

// Returns the address of the slot that holds the dict, or null if the type has none. The slot
// itself may still hold null, because instance dicts are created on demand.
TalObject **_TalObject_ComputedDictPointer(TalObject *obj) {
    TalTypeObject *tp = Tal_TYPE(obj);
    if (tp->tp_flags & Tal_TPFLAGS_MANAGED_DICT) {
        return _TalObject_ManagedDictPtr(obj);
    }
    Tal_ssize_t dictoffset = tp->tp_dictoffset;
    if (dictoffset == 0) {
        return nullptr;
    }
    // A negative offset counts back from the end of a variable-size object. With basicsize 24,
    // itemsize 8, three items and offset -8, the total is 48 and the slot lies at byte 40. The
    // size is taken by magnitude, so -3 is laid out like 3.
    if (dictoffset < 0) {
        Tal_ssize_t tsize = Tal_SIZE(obj);
        if (tsize < 0) tsize = -tsize;
        dictoffset += (Tal_ssize_t)_TalObject_VAR_SIZE(tp, tsize);
    }
    return (TalObject **)((char *)obj + dictoffset);
}

TalObject **_TalObject_GetDictPtr(TalObject *obj) { return _TalObject_ComputedDictPointer(obj); }

/* A new, empty dict for an instance. Instances of classes defined in
   Talvo share one keys record per class (a split table), so that their
   dicts keep only values; a class without one yet gets it here. */
static TalObject *obj_new_instance_dict(TalObject *obj) {
    TalTypeObject *tp = Tal_TYPE(obj);
    // Only heap types have the larger struct that holds ht_cached_keys, so this test must come
    // before the cast below.
    if (!(tp->tp_flags & Tal_TPFLAGS_HEAPTYPE)) {
        return TalDict_New();
    }
    TalHeapTypeObject *et = (TalHeapTypeObject *)tp;
    if (et->ht_cached_keys == nullptr) {
        et->ht_cached_keys = _TalDict_NewSharedKeys();
        if (et->ht_cached_keys == nullptr) {
            return nullptr;
        }
    }
    return _TalDict_NewFromSharedKeys(static_cast<TalDictKeysObject *>(et->ht_cached_keys));
}

// Looks in order at a data descriptor on the type, the instance dict, another descriptor, a plain
// class attribute. A non-null dict argument stands in for the instance's own. With suppress set, a
// missing attribute gives null without an exception, but errors other than AttributeError stay
// pending.
TalObject *_TalObject_GenericGetAttrWithDict(TalObject *obj, TalObject *name, TalObject *dict, int suppress) {
    TalTypeObject *tp = Tal_TYPE(obj);
    if (!TalUnicode_Check(name)) {
        obj_check_name(name);
        return nullptr;
    }
    if (tp->tp_dict == nullptr && TalType_Ready(tp) < 0) {
        return nullptr;
    }
    TalObject *res = nullptr;
    TalObject *descr = _TalType_LookupRef(tp, name);
    descrgetfunc f = nullptr;
    if (descr != nullptr) {
        f = Tal_TYPE(descr)->tp_descr_get;
        // A descriptor that also has a setter beats the instance dict. A property x hides an 'x'
        // entry in the dict, while a plain function on the class is hidden by one.
        if (f != nullptr && Tal_TYPE(descr)->tp_descr_set != nullptr) {
            res = f(descr, obj, (TalObject *)tp);
            if (res == nullptr && suppress && TalErr_ExceptionMatches(TalExc_AttributeError)) {
                TalErr_Clear();
            }
            Tal_DECREF(descr);
            return res;
        }
    }
    if (dict == nullptr) {
        TalObject **dictptr = _TalObject_ComputedDictPointer(obj);
        dict = dictptr != nullptr ? *dictptr : nullptr;
    }
    if (dict != nullptr) {
        // Held during the lookup, because comparing keys can run code that replaces or drops the
        // object's dict.
        Tal_INCREF(dict);
        int rc = TalDict_GetItemRef(dict, name, &res);
        Tal_DECREF(dict);
        if (rc != 0) {
            Tal_XDECREF(descr);
            return res; /* found, or an error */
        }
    }
    if (f != nullptr) {
        res = f(descr, obj, (TalObject *)tp);
        if (res == nullptr && suppress && TalErr_ExceptionMatches(TalExc_AttributeError)) {
            TalErr_Clear();
        }
        Tal_DECREF(descr);
        return res;
    }
    if (descr != nullptr) {
        // The reference obtained from the type lookup passes to the caller, so it is not released
        // here.
        return descr;
    }
    if (!suppress) {
        obj_no_attribute(obj, name);
    }
    return nullptr;
}

TalObject *TalObject_GenericGetAttr(TalObject *obj, TalObject *name) {
    return _TalObject_GenericGetAttrWithDict(obj, name, nullptr, 0);
}

// A setter on the type is tried first, then the dict; a null value deletes in both cases. A class
// attribute without a setter does not prevent storing an instance attribute of the same name,
// provided the object can have a dict.
int _TalObject_GenericSetAttrWithDict(TalObject *obj, TalObject *name, TalObject *value, TalObject *dict) {
    TalTypeObject *tp = Tal_TYPE(obj);
    if (!obj_check_name(name)) {
        return -1;
    }
    if (tp->tp_dict == nullptr && TalType_Ready(tp) < 0) {
        return -1;
    }
    TalObject *descr = _TalType_LookupRef(tp, name);
    if (descr != nullptr) {
        descrsetfunc f = Tal_TYPE(descr)->tp_descr_set;
        if (f != nullptr) {
            int res = f(descr, obj, value);
            Tal_DECREF(descr);
            return res;
        }
    }
    int res;
    if (dict == nullptr) {
        TalObject **dictptr = _TalObject_ComputedDictPointer(obj);
        // With nowhere to store the value, the message depends on the cause: the name is unknown,
        // or it exists on the type and so is read-only for this instance.
        if (dictptr == nullptr) {
            if (descr == nullptr) {
                if (tp->tp_setattro == TalObject_GenericSetAttr) {
                    TalErr_Format(
                        TalExc_AttributeError,
                        "'%.100s' object has no attribute '%U' and no __dict__ for setting new attributes",
                        tp->tp_name, name);
                } else {
                    TalErr_Format(TalExc_AttributeError, "'%.100s' object has no attribute '%U'", tp->tp_name,
                                  name);
                }
                _TalObject_SetAttributeErrorContext(obj, name);
            } else {
                TalErr_Format(TalExc_AttributeError, "'%.100s' object attribute '%U' is read-only", tp->tp_name,
                              name);
            }
            Tal_XDECREF(descr);
            return -1;
        }
        // The dict is created only for a store. Deleting from an object that has none yet is
        // simply a missing attribute.
        if (*dictptr == nullptr) {
            if (value == nullptr) {
                obj_no_attribute(obj, name);
                Tal_XDECREF(descr);
                return -1;
            }
            *dictptr = obj_new_instance_dict(obj);
            if (*dictptr == nullptr) {
                Tal_XDECREF(descr);
                return -1;
            }
        }
        dict = *dictptr;
    }
    // Held because replacing or deleting a value can run a finaliser that drops the object's dict.
    Tal_INCREF(dict);
    if (value == nullptr) {
        res = TalDict_DelItem(dict, name);
        // The caller asked about an attribute, so the dict's KeyError is turned into an
        // AttributeError. Other errors are passed on.
        if (res < 0 && TalErr_ExceptionMatches(TalExc_KeyError)) {
            TalErr_Clear();
            obj_no_attribute(obj, name);
        }
    } else {
        res = TalDict_SetItem(dict, name, value);
    }
    Tal_DECREF(dict);
    Tal_XDECREF(descr);
    return res;
}

int TalObject_GenericSetAttr(TalObject *obj, TalObject *name, TalObject *value) {
    return _TalObject_GenericSetAttrWithDict(obj, name, value, nullptr);
}

TalObject *TalObject_GenericGetDict(TalObject *obj, void *) {
    TalObject **dictptr = _TalObject_ComputedDictPointer(obj);
    if (dictptr == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "This object has no __dict__");
        return nullptr;
    }
    // Creates a missing dict and stores it in the object, so later writes through the returned
    // dict show up as attributes.
    if (*dictptr == nullptr) {
        *dictptr = obj_new_instance_dict(obj);
        if (*dictptr == nullptr) return nullptr;
    }
    return Tal_NewRef(*dictptr);
}

int TalObject_GenericSetDict(TalObject *obj, TalObject *value, void *) {
    TalObject **dictptr = _TalObject_ComputedDictPointer(obj);
    if (dictptr == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "This object has no __dict__");
        return -1;
    }
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "cannot delete __dict__");
        return -1;
    }
    if (!TalDict_Check(value)) {
        TalErr_Format(TalExc_TypeError, "__dict__ must be set to a dictionary, not a '%.200s'",
                      Tal_TYPE(value)->tp_name);
        return -1;
    }
    // The new dict is in place before the old one is released, since that release can run code
    // that looks at this object.
    Tal_XSETREF(*dictptr, Tal_NewRef(value));
    return 0;
}

// Does nothing for a type without a managed dict. A dict kept at tp_dictoffset must be visited by
// the type's own traverse function.
int TalObject_VisitManagedDict(TalObject *obj, visitproc visit, void *arg) {
    if (!(Tal_TYPE(obj)->tp_flags & Tal_TPFLAGS_MANAGED_DICT)) {
        return 0;
    }
    Tal_VISIT(*_TalObject_ManagedDictPtr(obj));
    return 0;
}

void TalObject_ClearManagedDict(TalObject *obj) {
    if (!(Tal_TYPE(obj)->tp_flags & Tal_TPFLAGS_MANAGED_DICT)) {
        return;
    }
    Tal_CLEAR(*_TalObject_ManagedDictPtr(obj));
}

/* ---- Special-method lookup ------------------------------------------------------------ */

TalObject *_TalObject_LookupSpecial(TalObject *self, TalObject *attr) {
    // Searches the type and not the instance, so a special method stored in an instance dict is
    // ignored. Null can come back with no exception set when nothing is found.
    TalObject *res = _TalType_LookupRef(Tal_TYPE(self), attr);
    if (res == nullptr) {
        return nullptr;
    }
    descrgetfunc f = Tal_TYPE(res)->tp_descr_get;
    if (f != nullptr) {
        TalObject *bound = f(res, self, (TalObject *)Tal_TYPE(self));
        Tal_DECREF(res);
        return bound;
    }
    return res;
}

TalObject *_TalType_LookupSpecialMethod(TalObject *self, TalObject *attr, int *unbound) {
    TalObject *res = _TalType_LookupRef(Tal_TYPE(self), attr);
    *unbound = 0;
    if (res == nullptr) {
        return nullptr;
    }
    // Method descriptors are returned as they are, which saves creating a bound method. The caller
    // must then pass self as the first argument, as *unbound tells it.
    if (TalType_HasFeature(Tal_TYPE(res), Tal_TPFLAGS_METHOD_DESCRIPTOR)) {
        *unbound = 1;
        return res;
    }
    descrgetfunc f = Tal_TYPE(res)->tp_descr_get;
    if (f != nullptr) {
        TalObject *bound = f(res, self, (TalObject *)Tal_TYPE(self));
        Tal_DECREF(res);
        return bound;
    }
    return res;
}

// args must not include self; it is added here when the method comes back unbound.
TalObject *_TalObject_CallSpecial(TalObject *self, TalObject *attr, TalObject *const *args, Tal_ssize_t nargs) {
    int unbound;
    TalObject *func = _TalType_LookupSpecialMethod(self, attr, &unbound);
    if (func == nullptr) {
        // Not finding the method sets no exception by itself, so one is raised here unless the
        // lookup already failed with another.
        if (!TalErr_Occurred()) {
            TalErr_SetObject(TalExc_AttributeError, attr);
        }
        return nullptr;
    }
    TalObject *res;
    if (unbound) {
        TalObject *small[8];
        std::vector<TalObject *> big;
        TalObject **stack = small;
        // The array has room for self and seven arguments. With nargs at 7 the total of 8 still
        // fits; with 8 it is 9 and the vector is used.
        if (nargs + 1 > (Tal_ssize_t)Tal_ARRAY_LENGTH(small)) {
            big.resize((size_t)nargs + 1);
            stack = big.data();
        }
        // The array only borrows these references; the caller keeps them alive during the call.
        stack[0] = self;
        for (Tal_ssize_t i = 0; i < nargs; i++) stack[i + 1] = args[i];
        res = TalObject_Vectorcall(func, stack, (size_t)nargs + 1, nullptr);
    } else {
        res = TalObject_Vectorcall(func, args, (size_t)nargs, nullptr);
    }
    Tal_DECREF(func);
    return res;
}

// Unlike _TalObject_CallSpecial, a missing method gives null without an exception, so the caller
// has to check TalErr_Occurred to tell it from a failure.
TalObject *_TalObject_MaybeCallSpecialNoArgs(TalObject *self, TalObject *attr) {
    int unbound;
    TalObject *func = _TalType_LookupSpecialMethod(self, attr, &unbound);
    if (func == nullptr) {
        return nullptr;
    }
    TalObject *res = unbound ? TalObject_CallOneArg(func, self) : TalObject_CallNoArgs(func);
    Tal_DECREF(func);
    return res;
}

/* ---- dir() ------------------------------------------------------------------------------ */

TalObject *TalObject_Dir(TalObject *obj) {
    if (obj == nullptr) {
        TalErr_SetString(TalExc_SystemError, "dir() without an argument needs a running frame");
        return nullptr;
    }
    TalObject *dirfunc_name = TAL_ID(__dir__);
    int unbound;
    TalObject *dirfunc = _TalType_LookupSpecialMethod(obj, dirfunc_name, &unbound);
    if (dirfunc == nullptr) {
        if (!TalErr_Occurred()) {
            TalErr_SetString(TalExc_TypeError, "object does not provide __dir__");
        }
        return nullptr;
    }
    TalObject *result = unbound ? TalObject_CallOneArg(dirfunc, obj) : TalObject_CallNoArgs(dirfunc);
    Tal_DECREF(dirfunc);
    if (result == nullptr) {
        return nullptr;
    }
    // Copying into a new list accepts whatever iterable __dir__ returned and keeps the sort from
    // reordering an object that others may hold. Names that cannot be compared make the sort fail.
    TalObject *sorted = TalSequence_List(result);
    Tal_DECREF(result);
    if (sorted == nullptr) {
        return nullptr;
    }
    if (TalList_Sort(sorted) < 0) {
        Tal_DECREF(sorted);
        return nullptr;
    }
    return sorted;
}

/* ---- Finalisers ---------------------------------------------------------------------------- */

void TalObject_CallFinalizer(TalObject *self) {
    TalTypeObject *tp = Tal_TYPE(self);
    if (tp->tp_finalize == nullptr) {
        return;
    }
    // Only collector-managed objects have a header in which to record this, so for others the
    // finaliser runs on each call.
    if (_TalObject_IS_GC(self) && TalObject_GC_IsFinalized(self)) {
        return; /* already ran once */
    }
    tp->tp_finalize(self);
    if (_TalObject_IS_GC(self)) {
        // Combined with OR because _gc_prev also carries other data that has to survive.
        _Tal_AS_GC(self)->_gc_prev |= _TalGC_PREV_MASK_FINALIZED;
    }
}

// Returns 0 when the dealloc should go on, and -1 when the object is alive again and the dealloc
// must stop without freeing anything.
int TalObject_CallFinalizerFromDealloc(TalObject *self) {
    if (Tal_REFCNT(self) != 0) {
        Tal_FatalError("TalObject_CallFinalizerFromDealloc called on object with a non-zero refcount");
    }
    /* Resurrect for the finaliser's sake. */
    Tal_SET_REFCNT(self, 1);
    // The temporary reference lets the finaliser take and drop references to self without reaching
    // zero and starting a second dealloc.
    TalObject_CallFinalizer(self);
    // Decrements by hand, since Tal_DECREF would call the dealloc again at zero. If the finaliser
    // stored self somewhere, the count went from 1 to 2 and now stands at 1, so the object lives
    // on.
    if (--self->ob_refcnt == 0) {
        return 0; /* the normal path */
    }
    /* The finaliser kept a reference: the object lives on. */
    _Tal_ResurrectReference(self);
    return -1;
}

/* ---- repr recursion guard --------------------------------------------------------------------- */

namespace {

const char obj_repr_key[] = "Tal_Repr";

/* The per-thread list of objects whose repr is being computed (borrowed);
   NULL without an exception when the thread has no dict. */
TalObject *obj_repr_list(bool create) {
    TalObject *dict = TalThreadState_GetDict();
    if (dict == nullptr) {
        return nullptr;
    }
    TalObject *list = TalDict_GetItemString(dict, obj_repr_key);
    // Tal_ReprLeave passes false, as there is no point in creating a list just to remove something
    // from it.
    if (list == nullptr && create) {
        list = TalList_New(0);
        if (list == nullptr) return nullptr;
        if (TalDict_SetItemString(dict, obj_repr_key, list) < 0) {
            Tal_DECREF(list);
            return nullptr;
        }
        // The thread's dict now holds the list, which is what keeps the borrowed pointer returned
        // below valid.
        Tal_DECREF(list);
    }
    return list;
}

}  // namespace

// Returns 0 when obj was entered, 1 when its repr is already in progress, and -1 on an error. Only
// a 0 may be followed by Tal_ReprLeave; after a 1 it would remove the outer call's entry. A list
// that contains itself gets 1 on the inner visit.
int Tal_ReprEnter(TalObject *obj) {
    TalObject *list = obj_repr_list(true);
    if (list == nullptr) {
        // Without a thread dict there is nowhere to record the object, so the repr goes ahead
        // unguarded.
        return TalErr_Occurred() ? -1 : 0;
    }
    for (Tal_ssize_t i = TalList_GET_SIZE(list); --i >= 0;) {
        // Compares by identity, because == could run code of the object and would confuse equal
        // but separate objects.
        if (TalList_GET_ITEM(list, i) == obj) {
            return 1;
        }
    }
    if (TalList_Append(list, obj) < 0) {
        return -1;
    }
    return 0;
}

void Tal_ReprLeave(TalObject *obj) {
    // Often runs while a failed repr is on its way out, so the pending exception is put aside
    // during the list work and restored at the end.
    TalObject *exc = TalErr_GetRaisedException();
    TalObject *list = obj_repr_list(false);
    if (list != nullptr && TalList_Check(list)) {
        for (Tal_ssize_t i = TalList_GET_SIZE(list); --i >= 0;) {
            if (TalList_GET_ITEM(list, i) == obj) {
                // Removes one entry, the latest for this object, and leaves those of outer reprs
                // alone.
                TalList_SetSlice(list, i, i + 1, nullptr);
                break;
            }
        }
    }
    TalErr_SetRaisedException(exc);
}

/* ---- Constants -------------------------------------------------------------------------------- */

namespace {

// Filled on first use and indexed by constant id. The size relies on Tal_CONSTANT_EMPTY_TUPLE
// being the highest id. Each filled entry owns one reference.
TalObject *obj_constants[Tal_CONSTANT_EMPTY_TUPLE + 1];

TalObject *obj_make_constant(unsigned int id) {
    switch (id) {
    case Tal_CONSTANT_NONE:
        return Tal_NewRef(Tal_None);
    case Tal_CONSTANT_FALSE:
        return Tal_NewRef(Tal_False);
    case Tal_CONSTANT_TRUE:
        return Tal_NewRef(Tal_True);
    case Tal_CONSTANT_ELLIPSIS:
        return Tal_NewRef(Tal_Ellipsis);
    case Tal_CONSTANT_NOT_IMPLEMENTED:
        return Tal_NewRef(Tal_NotImplemented);
    case Tal_CONSTANT_ZERO:
        return TalLong_FromLong(0);
    case Tal_CONSTANT_ONE:
        return TalLong_FromLong(1);
    case Tal_CONSTANT_EMPTY_STR:
        return TalUnicode_FromStringAndSize("", 0);
    case Tal_CONSTANT_EMPTY_BYTES:
        return TalBytes_FromStringAndSize("", 0);
    case Tal_CONSTANT_EMPTY_TUPLE:
        return TalTuple_New(0);
    default:
        return nullptr;
    }
}

}  // namespace

TalObject *Tal_GetConstantBorrowed(unsigned int constant_id) {
    // The id is unsigned, so this single test keeps the index within the array.
    if (constant_id > Tal_CONSTANT_EMPTY_TUPLE) {
        TalErr_Format(TalExc_SystemError, "invalid constant identifier %u", constant_id);
        return nullptr;
    }
    if (obj_constants[constant_id] == nullptr) {
        // If creation fails the entry stays null, so the caller gets null and a later call tries
        // again.
        obj_constants[constant_id] = obj_make_constant(constant_id);
    }
    return obj_constants[constant_id];
}

// The null-tolerant helper passes a failure through with its exception still set.
TalObject *Tal_GetConstant(unsigned int constant_id) { return Tal_XNewRef(Tal_GetConstantBorrowed(constant_id)); }

// Drops the cache's references, after which a pointer from Tal_GetConstantBorrowed is valid only
// if something else still holds the object. Entries are reset to null, so a later request would
// build them anew.
void _TalCore_FiniObjects(void) {
    for (TalObject *&c : obj_constants) {
        Tal_CLEAR(c);
    }
}
