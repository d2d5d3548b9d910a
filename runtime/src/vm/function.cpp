/* Talvo functions and cells: the function type with its attributes and
   watchers, binding call arguments to parameters (positional, positional-
   only, keyword-only, defaults, *args and **kwargs) in a new frame, the
   vectorcall of functions, and TalEval_EvalCode. Part of libtalvo3.14,
   built from runtime/src. */
#include "vm/vm.h"
#include "internal/typeobject.h"

#include <atomic>
#include <cstring>
#include <string>

/* ---- cells ------------------------------------------------------------- */

namespace {

// The cast checks nothing, so op must already be known to be a cell, through TalCell_Check or
// because the call came in by a slot of TalCell_Type.
TalCellObject *cell(TalObject *op) { return (TalCellObject *)op; }

void cell_dealloc(TalObject *op) {
    // The cell leaves the collector's lists before its content is released, because that release
    // can run other code and start a collection, which must not walk a cell that is being torn
    // down.
    TalObject_GC_UnTrack(op);
    Tal_XDECREF(cell(op)->ob_ref);
    TalObject_GC_Del(op);
}

int cell_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(cell(op)->ob_ref);
    return 0;
}

int cell_clear(TalObject *op) {
    // Emptying the cell breaks a reference cycle such as a closure that holds a cell that holds
    // the same closure. The field is null before the old value is released, so code run by that
    // release sees an empty cell.
    Tal_CLEAR(cell(op)->ob_ref);
    return 0;
}

TalObject *cell_repr(TalObject *op) {
    TalObject *ref = cell(op)->ob_ref;
    if (ref == nullptr) return TalUnicode_FromFormat("<cell at %p: empty>", op);
    return TalUnicode_FromFormat("<cell at %p: %.80s object at %p>", op, Tal_TYPE(ref)->tp_name, ref);
}

// Two full cells compare by their contents, and whatever that comparison returns is passed on, be
// it a non-bool object or null with an exception set. The switch below is reached when at least
// one of the cells is empty.
TalObject *cell_richcompare(TalObject *a, TalObject *b, int op) {
    if (!TalCell_Check(a) || !TalCell_Check(b)) Tal_RETURN_NOTIMPLEMENTED;
    TalObject *x = cell(a)->ob_ref, *y = cell(b)->ob_ref;
    if (x != nullptr && y != nullptr) return TalObject_RichCompare(x, y, op);
    /* An empty cell sorts before a full one. */
    int cmp = (x != nullptr) - (y != nullptr);
    // With a empty and b full, cmp is 0 - 1 = -1, so <, <= and != hold. Two empty cells give 0 and
    // count as equal.
    bool r = false;
    switch (op) {
    case Tal_LT:
        r = cmp < 0;
        break;
    case Tal_LE:
        r = cmp <= 0;
        break;
    case Tal_EQ:
        r = cmp == 0;
        break;
    case Tal_NE:
        r = cmp != 0;
        break;
    case Tal_GT:
        r = cmp > 0;
        break;
    case Tal_GE:
        r = cmp >= 0;
        break;
    }
    return Tal_NewRef(r ? Tal_True : Tal_False);
}

TalObject *cell_new(TalTypeObject *, TalObject *args, TalObject *kwds) {
    if (!_TalArg_NoKeywords("cell", kwds)) return nullptr;
    // obj stays null when no argument is given, which makes an empty cell. That differs from a
    // cell made with None, whose content is the None object.
    TalObject *obj = nullptr;
    if (!TalArg_UnpackTuple(args, "cell", 0, 1, &obj)) return nullptr;
    return TalCell_New(obj);
}

// Reading an empty cell from Talvo code raises ValueError, while TalCell_Get reports the same
// state as a plain null without an exception.
TalObject *cell_get_contents(TalObject *op, void *) {
    TalObject *ref = cell(op)->ob_ref;
    if (ref == nullptr) {
        TalErr_SetString(TalExc_ValueError, "cell is empty");
        return nullptr;
    }
    return Tal_NewRef(ref);
}

// A null value is what the attribute protocol passes for a deletion, so deleting cell_contents
// empties the cell. The new value is stored before the old one is released, so a destructor that
// reads the cell finds the new content.
int cell_set_contents(TalObject *op, TalObject *value, void *) {
    Tal_XSETREF(cell(op)->ob_ref, Tal_XNewRef(value));
    return 0;
}

TalGetSetDef cell_getset[] = {
    {"cell_contents", cell_get_contents, cell_set_contents, nullptr, nullptr},
    {nullptr},
};

}  // namespace

// Cells compare by contents that can change at any time, so they have no stable hash and the type
// is marked unhashable.
TalTypeObject TalCell_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "cell",
    .tp_basicsize = sizeof(TalCellObject),
    .tp_dealloc = cell_dealloc,
    .tp_repr = cell_repr,
    .tp_hash = TalObject_HashNotImplemented,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_doc =
        "Create a new cell object.\n\n  contents\n    the contents of the cell. If not specified, the cell will be empty,\n    and \n further attempts to access its cell_contents attribute will\n    raise a ValueError.",
    .tp_traverse = cell_traverse,
    .tp_clear = cell_clear,
    .tp_richcompare = cell_richcompare,
    .tp_getset = cell_getset,
    .tp_new = cell_new,
    .tp_free = TalObject_GC_Del,
};

// Makes a cell holding its own reference to obj, or an empty cell when obj is null. Returns a new
// reference, or null on failure.
TalObject *TalCell_New(TalObject *obj) {
    if (vm_ensure_init() < 0) return nullptr;
    TalCellObject *c = TalObject_GC_New(TalCellObject, &TalCell_Type);
    if (c == nullptr) return nullptr;
    // The field has to be set before the cell is tracked, because from then on the collector may
    // call cell_traverse, which reads it.
    c->ob_ref = Tal_XNewRef(obj);
    TalObject_GC_Track(c);
    return (TalObject *)c;
}

// Returns a new reference to the content. Null has two meanings: an empty cell, with no exception
// set, or an argument that is not a cell, with one set. A caller that cares must ask
// TalErr_Occurred.
TalObject *TalCell_Get(TalObject *op) {
    if (!TalCell_Check(op)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    return Tal_XNewRef(cell(op)->ob_ref);
}

// Takes its own reference to value, so the caller keeps the one it has. A null value empties the
// cell.
int TalCell_Set(TalObject *op, TalObject *value) {
    if (!TalCell_Check(op)) {
        TalErr_BadInternalCall();
        return -1;
    }
    Tal_XSETREF(cell(op)->ob_ref, Tal_XNewRef(value));
    return 0;
}

/* ---- function watchers ------------------------------------------------- */

namespace {

// The active mask is a uint8_t with one bit for each slot, so 8 is the most it can hold. Raising
// this number needs a wider mask and wider casts in TalFunction_AddWatcher and
// TalFunction_ClearWatcher.
constexpr int kFunctionWatchers = 8;
TalFunction_WatchCallback func_watchers[kFunctionWatchers];
// Bit i is set while func_watchers[i] holds a callback. With watchers 0 and 2 registered the mask
// is 1 + 4 = 5. A zero mask lets notify_watchers return at once, the usual case when functions are
// made or changed.
uint8_t func_watchers_active;
/* Functions are made in several interpreters at once. */
std::atomic<uint32_t> func_next_version{1};

// Calls the registered callbacks in order of their ID. The setters call this before they store the
// new value, so a callback can still read the old one from func and gets the new one as new_value.
// Creation and destruction pass null there.
void notify_watchers(TalFunction_WatchEvent event, TalFunctionObject *func, TalObject *new_value) {
    if (func_watchers_active == 0) return;
    for (int i = 0; i < kFunctionWatchers; i++) {
        // The mask is read again on each pass, so a callback that clears a later watcher stops
        // that one from being called for the same event.
        if (!(func_watchers_active & (1 << i)) || func_watchers[i] == nullptr) continue;
        // An exception may already be pending, for example when a function dies during unwinding.
        // It is put aside so that the callback starts with none set, and restored afterwards. A
        // failing callback is reported as unraisable and does not stop the operation that
        // triggered the event.
        TalObject *saved = TalErr_GetRaisedException();
        if (func_watchers[i](event, func, new_value) < 0) {
            TalErr_FormatUnraisable("Exception ignored in function watcher callback for function %U at %p",
                                    func->func_qualname, (void *)func);
        }
        TalErr_SetRaisedException(saved);
    }
}

}  // namespace

// Gives out the lowest free slot as the ID, so an ID released by TalFunction_ClearWatcher is used
// again. With IDs 0 to 2 registered and 1 cleared, the next watcher gets 1. Returns -1 with
// RuntimeError when the 8 slots are taken.
int TalFunction_AddWatcher(TalFunction_WatchCallback callback) {
    for (int i = 0; i < kFunctionWatchers; i++) {
        if (func_watchers[i] == nullptr) {
            func_watchers[i] = callback;
            func_watchers_active |= (uint8_t)(1 << i);
            return i;
        }
    }
    TalErr_SetString(TalExc_RuntimeError, "no more func watcher IDs available");
    return -1;
}

// An ID out of range and an ID without a callback both raise ValueError, so clearing the same
// watcher twice fails the second time. The slot and its mask bit are reset together to keep them
// in step.
int TalFunction_ClearWatcher(int watcher_id) {
    if (watcher_id < 0 || watcher_id >= kFunctionWatchers) {
        TalErr_Format(TalExc_ValueError, "invalid func watcher ID %d", watcher_id);
        return -1;
    }
    if (func_watchers[watcher_id] == nullptr) {
        TalErr_Format(TalExc_ValueError, "no func watcher set for ID %d", watcher_id);
        return -1;
    }
    func_watchers[watcher_id] = nullptr;
    func_watchers_active &= (uint8_t) ~(1 << watcher_id);
    return 0;
}

/* ---- function objects ------------------------------------------------------ */

namespace {

// The cast checks nothing, so op must already be known to be a function, for instance through
// FUNC_CHECK, TalFunction_Check or a slot of TalFunction_Type.
TalFunctionObject *fn(TalObject *op) { return (TalFunctionObject *)op; }

TalObject *interned(const char *text) {
    TalObject *s = TalUnicode_InternFromString(text);
    return s;
}

}  // namespace

// Finds the builtins for code that runs with globals: first the "__builtins__" entry, then the
// builtins of the visible frame that is running, then those of the interpreter. The result is
// borrowed, so a caller that keeps it must take a reference. Null can come back without an
// exception if the interpreter's own field is null.
TalObject *_TalVM_BuiltinsFromGlobals(TalThreadState *tstate, TalObject *globals) {
    // The interned name is looked up once and its reference is kept in the static for later calls.
    static TalObject *builtins_name;
    if (builtins_name == nullptr) {
        builtins_name = interned("__builtins__");
        if (builtins_name == nullptr) return nullptr;
    }
    TalObject *b = TalDict_Check(globals) ? TalDict_GetItemWithError(globals, builtins_name) : nullptr;
    if (b != nullptr) {
        // The entry may be a module or the namespace itself. A module is replaced by its dict,
        // while another object is returned as it stands.
        if (TalModule_Check(b)) return TalModule_GetDict(b);
        return b;
    }
    // A null from the lookup can mean a missing key or a failed lookup, for example in hashing or
    // comparing keys. A failure must not be hidden by going on to the fallbacks.
    if (TalErr_Occurred()) return nullptr;
    TalInterpreterFrame *fr = tstate != nullptr ? _TalVM_VisibleFrame(tstate->current_frame) : nullptr;
    if (fr != nullptr) return fr->f_builtins;
    TalInterpreterState *interp = tstate != nullptr ? tstate->interp : _TalInterpreterState_GET();
    return interp->builtins;
}

// Builds a bare function: defaults, closure and annotations are null, and callers fill them in
// afterwards. builtins must not be null, since a reference is taken without a check. A null
// qualname selects the one from the code object. Returns a new reference.
TalObject *_TalVM_NewFunction(TalObject *code, TalObject *globals, TalObject *builtins, TalObject *qualname) {
    if (vm_ensure_init() < 0) return nullptr;
    if (!TalCode_Check(code)) {
        TalErr_SetString(TalExc_SystemError, "a function needs a code object");
        return nullptr;
    }
    if (globals == nullptr || !TalDict_Check(globals)) {
        TalErr_SetString(TalExc_SystemError, "a function needs a dict of globals");
        return nullptr;
    }
    TalCodeObject *co = (TalCodeObject *)code;
    TalObject *module = nullptr;
    // The lookup comes before the allocation so that its failure leaves nothing half built. A
    // globals dict without "__name__" is no error: module stays null. The reference obtained here
    // moves into func_module, and so must be dropped if the allocation fails.
    if (TalDict_GetItemStringRef(globals, "__name__", &module) < 0) return nullptr;
    TalFunctionObject *op = TalObject_GC_New(TalFunctionObject, &TalFunction_Type);
    if (op == nullptr) {
        Tal_XDECREF(module);
        return nullptr;
    }
    op->func_globals = Tal_NewRef(globals);
    op->func_builtins = Tal_NewRef(builtins);
    op->func_name = Tal_NewRef(co->co_name);
    op->func_qualname = Tal_NewRef(qualname != nullptr ? qualname : co->co_qualname);
    op->func_code = Tal_NewRef(code);
    op->func_defaults = nullptr;
    op->func_kwdefaults = nullptr;
    op->func_closure = nullptr;
    TalObject *doc = Tal_None;
    // The flag says that constant 0 is the docstring. Without it constant 0 is an ordinary
    // constant and must not show up as __doc__, so the doc is None.
    if ((co->co_flags & TAL_CO_HAS_DOCSTRING) && TalTuple_GET_SIZE(co->co_consts) > 0) {
        doc = TalTuple_GET_ITEM(co->co_consts, 0);
    }
    op->func_doc = Tal_NewRef(doc);
    op->func_dict = nullptr;
    op->func_weakreflist = nullptr;
    op->func_module = module;
    op->func_annotations = nullptr;
    op->func_annotate = nullptr;
    op->func_typeparams = nullptr;
    op->vectorcall = _TalFunction_Vectorcall;
    // Concurrent creators get different numbers from the atomic add. No other data is published
    // through the counter, so relaxed ordering is enough. It starts at 1, while a change to code,
    // defaults or vectorcall sets the field to 0, marking that the number given here no longer
    // holds.
    op->func_version = func_next_version.fetch_add(1, std::memory_order_relaxed);
    // The fields are complete by now, so a callback can read them. Tracking comes last because
    // func_traverse reads each object field and must not meet one that has not been set.
    notify_watchers(TalFunction_EVENT_CREATE, op, nullptr);
    TalObject_GC_Track(op);
    return (TalObject *)op;
}

TalObject *TalFunction_NewWithQualName(TalObject *code, TalObject *globals, TalObject *qualname) {
    TalThreadState *ts = _TalThreadState_GET();
    if (globals == nullptr || !TalDict_Check(globals)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    // The builtins are borrowed here, and _TalVM_NewFunction takes its own reference.
    TalObject *builtins = _TalVM_BuiltinsFromGlobals(ts, globals);
    if (builtins == nullptr) {
        // A null result may come without an exception, so one is set here to keep the rule that a
        // null return has an exception behind it.
        if (!TalErr_Occurred()) TalErr_SetString(TalExc_SystemError, "no builtins");
        return nullptr;
    }
    return _TalVM_NewFunction(code, globals, builtins, qualname);
}

TalObject *TalFunction_New(TalObject *code, TalObject *globals) {
    return TalFunction_NewWithQualName(code, globals, nullptr);
}

// Expands to a whole if statement, which is why the uses have no semicolon after them. fail is the
// value returned for a non-function: null in the getters, -1 in the setters.
#define FUNC_CHECK(op, fail) \
    if (!TalFunction_Check(op)) { \
        TalErr_BadInternalCall(); \
        return fail; \
    }

// These getters return borrowed references. Null from the module, defaults, keyword defaults or
// closure getter can simply mean that the field is unset, and the exception state tells that apart
// from a wrong argument type.
TalObject *TalFunction_GetCode(TalObject *op) { FUNC_CHECK(op, nullptr) return fn(op)->func_code; }
TalObject *TalFunction_GetGlobals(TalObject *op) { FUNC_CHECK(op, nullptr) return fn(op)->func_globals; }
TalObject *TalFunction_GetModule(TalObject *op) { FUNC_CHECK(op, nullptr) return fn(op)->func_module; }
TalObject *TalFunction_GetDefaults(TalObject *op) { FUNC_CHECK(op, nullptr) return fn(op)->func_defaults; }
TalObject *TalFunction_GetKwDefaults(TalObject *op) { FUNC_CHECK(op, nullptr) return fn(op)->func_kwdefaults; }
TalObject *TalFunction_GetClosure(TalObject *op) { FUNC_CHECK(op, nullptr) return fn(op)->func_closure; }

// Returns the field as stored, borrowed. It may be null, or still the flat tuple, because the
// conversion to a dict and the call of __annotate__ happen in func_get_annotations.
TalObject *TalFunction_GetAnnotations(TalObject *op) {
    FUNC_CHECK(op, nullptr)
    return fn(op)->func_annotations;
}

// None and null both remove the defaults. The tuple lines up with the last positional parameters,
// as bind_arguments reads it. The function takes its own reference.
int TalFunction_SetDefaults(TalObject *op, TalObject *defaults) {
    FUNC_CHECK(op, -1)
    if (defaults == Tal_None) defaults = nullptr;
    if (defaults != nullptr && !TalTuple_Check(defaults)) {
        TalErr_SetString(TalExc_SystemError, "non-tuple default args");
        return -1;
    }
    notify_watchers(TalFunction_EVENT_MODIFY_DEFAULTS, fn(op), defaults);
    Tal_XSETREF(fn(op)->func_defaults, Tal_XNewRef(defaults));
    // Whatever was recorded under the old version number relied on the old defaults, so the number
    // is withdrawn.
    fn(op)->func_version = 0;
    return 0;
}

// Works like TalFunction_SetDefaults, but with a dict from parameter name to value. The dict is
// shared and not copied, so later changes to it affect calls of the function.
int TalFunction_SetKwDefaults(TalObject *op, TalObject *defaults) {
    FUNC_CHECK(op, -1)
    if (defaults == Tal_None) defaults = nullptr;
    if (defaults != nullptr && !TalDict_Check(defaults)) {
        TalErr_SetString(TalExc_SystemError, "non-dict keyword only default args");
        return -1;
    }
    notify_watchers(TalFunction_EVENT_MODIFY_KWDEFAULTS, fn(op), defaults);
    Tal_XSETREF(fn(op)->func_kwdefaults, Tal_XNewRef(defaults));
    fn(op)->func_version = 0;
    return 0;
}

// Checks that closure is a tuple, None or null, but neither its length nor its items. The caller
// has to supply one cell for each free variable of the code; func_new makes those checks itself.
int TalFunction_SetClosure(TalObject *op, TalObject *closure) {
    FUNC_CHECK(op, -1)
    if (closure == Tal_None) closure = nullptr;
    if (closure != nullptr && !TalTuple_Check(closure)) {
        TalErr_Format(TalExc_SystemError, "expected tuple for closure, got '%.100s'", Tal_TYPE(closure)->tp_name);
        return -1;
    }
    Tal_XSETREF(fn(op)->func_closure, Tal_XNewRef(closure));
    return 0;
}

// Swaps the entry point that calls of the function go through. The version is reset because the
// function may no longer behave as _TalFunction_Vectorcall would.
void TalFunction_SetVectorcall(TalFunctionObject *func, vectorcallfunc vectorcall) {
    func->vectorcall = vectorcall;
    func->func_version = 0;
}

namespace {

void func_dealloc(TalObject *op) {
    TalFunctionObject *f = fn(op);
    // Untracking comes first, since the watchers and the releases below can run code that starts a
    // collection.
    TalObject_GC_UnTrack(op);
    if (func_watchers_active) {
        // The count is raised to 1 while the callbacks run. One that takes and drops a reference
        // then goes from 1 to 2 and back; starting at 0 it would return to 0 and begin this
        // deallocation again. The event is sent while the fields are still in place, so callbacks
        // can read them.
        Tal_SET_REFCNT(op, 1);
        notify_watchers(TalFunction_EVENT_DESTROY, f, nullptr);
        Tal_SET_REFCNT(op, 0);
    }
    // Weak references are cleared before the fields, so code run by releasing a field cannot reach
    // the half-emptied function through one of them.
    if (f->func_weakreflist != nullptr) TalObject_ClearWeakRefs(op);
    Tal_CLEAR(f->func_globals);
    Tal_CLEAR(f->func_builtins);
    Tal_CLEAR(f->func_name);
    Tal_CLEAR(f->func_qualname);
    Tal_CLEAR(f->func_code);
    Tal_CLEAR(f->func_defaults);
    Tal_CLEAR(f->func_kwdefaults);
    Tal_CLEAR(f->func_closure);
    Tal_CLEAR(f->func_doc);
    Tal_CLEAR(f->func_dict);
    Tal_CLEAR(f->func_module);
    Tal_CLEAR(f->func_annotations);
    Tal_CLEAR(f->func_annotate);
    Tal_CLEAR(f->func_typeparams);
    TalObject_GC_Del(op);
}

// Reports each object the function owns, including name, qualname and code, which func_clear
// keeps. The collector needs the full set to work out which references come from inside a cycle. A
// new object field in the struct has to be added here, in func_dealloc and in _TalVM_NewFunction.
int func_traverse(TalObject *op, visitproc visit, void *arg) {
    TalFunctionObject *f = fn(op);
    Tal_VISIT(f->func_globals);
    Tal_VISIT(f->func_builtins);
    Tal_VISIT(f->func_code);
    Tal_VISIT(f->func_defaults);
    Tal_VISIT(f->func_kwdefaults);
    Tal_VISIT(f->func_closure);
    Tal_VISIT(f->func_doc);
    Tal_VISIT(f->func_dict);
    Tal_VISIT(f->func_module);
    Tal_VISIT(f->func_annotations);
    Tal_VISIT(f->func_annotate);
    Tal_VISIT(f->func_typeparams);
    Tal_VISIT(f->func_name);
    Tal_VISIT(f->func_qualname);
    return 0;
}

int func_clear(TalObject *op) {
    TalFunctionObject *f = fn(op);
    // A cleared function has lost its globals and defaults, so its version must not match any
    // more.
    f->func_version = 0;
    Tal_CLEAR(f->func_globals);
    Tal_CLEAR(f->func_builtins);
    Tal_CLEAR(f->func_module);
    Tal_CLEAR(f->func_defaults);
    Tal_CLEAR(f->func_kwdefaults);
    Tal_CLEAR(f->func_doc);
    Tal_CLEAR(f->func_dict);
    Tal_CLEAR(f->func_closure);
    Tal_CLEAR(f->func_annotations);
    Tal_CLEAR(f->func_annotate);
    Tal_CLEAR(f->func_typeparams);
    /* Name, qualname and code stay: the repr and tracebacks use them. */
    return 0;
}

TalObject *func_repr(TalObject *op) {
    return TalUnicode_FromFormat("<function %U at %p>", fn(op)->func_qualname, op);
}

// Access through an instance gives a bound method, while access through the class, where obj is
// null, gives the function itself. None as obj is treated like the class case.
TalObject *func_descr_get(TalObject *func, TalObject *obj, TalObject *) {
    if (obj == nullptr || obj == Tal_None) return Tal_NewRef(func);
    return TalMethod_New(func, obj);
}

/* Counts a successful assignment of __code__, __defaults__ or
   __kwdefaults__ from Talvo code; passes the setter's result on. */
int count_func_modification(int rc) {
    if (rc == 0) _TalInterpreterState_CountRareEvent(_TalInterpreterState_GET(), TAL_RARE_EVENT_FUNC_MODIFICATION);
    return rc;
}

TalObject *func_get_code(TalObject *op, void *) { return Tal_NewRef(fn(op)->func_code); }

// Replaces the code while the closure stays, so the new code must have as many free variables as
// the closure has cells. A function with a closure of 2 cells refuses code with 1 free variable;
// one without a closure counts as 0.
int func_set_code(TalObject *op, TalObject *value, void *) {
    if (value == nullptr || !TalCode_Check(value)) {
        TalErr_SetString(TalExc_TypeError, "__code__ must be set to a code object");
        return -1;
    }
    Tal_ssize_t nfree = ((TalCodeObject *)value)->co_nfreevars;
    Tal_ssize_t nclosure = fn(op)->func_closure == nullptr ? 0 : TalTuple_GET_SIZE(fn(op)->func_closure);
    if (nclosure != nfree) {
        TalErr_Format(TalExc_ValueError, "%U() requires a code object with %zd free vars, not %zd",
                      fn(op)->func_name, nclosure, nfree);
        return -1;
    }
    // Watchers run before the swap and can still read the old code from the function.
    notify_watchers(TalFunction_EVENT_MODIFY_CODE, fn(op), value);
    fn(op)->func_version = 0;
    Tal_XSETREF(fn(op)->func_code, Tal_NewRef(value));
    _TalInterpreterState_CountRareEvent(_TalInterpreterState_GET(), TAL_RARE_EVENT_FUNC_MODIFICATION);
    return 0;
}

TalObject *func_get_name(TalObject *op, void *) { return Tal_NewRef(fn(op)->func_name); }

// A null value, meaning deletion, is refused, so func_name always holds a string for the getter to
// return. Changing the name leaves __qualname__ as it is.
int func_set_name(TalObject *op, TalObject *value, void *) {
    if (value == nullptr || !TalUnicode_Check(value)) {
        TalErr_SetString(TalExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Tal_XSETREF(fn(op)->func_name, Tal_NewRef(value));
    return 0;
}

TalObject *func_get_qualname(TalObject *op, void *) { return Tal_NewRef(fn(op)->func_qualname); }

// Deletion is refused because func_repr and the call errors print func_qualname without a null
// check. Unlike a change of __name__, this one is announced to the watchers.
int func_set_qualname(TalObject *op, TalObject *value, void *) {
    if (value == nullptr || !TalUnicode_Check(value)) {
        TalErr_SetString(TalExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    notify_watchers(TalFunction_EVENT_MODIFY_QUALNAME, fn(op), value);
    Tal_XSETREF(fn(op)->func_qualname, Tal_NewRef(value));
    return 0;
}

TalObject *func_get_defaults(TalObject *op, void *) {
    TalObject *d = fn(op)->func_defaults;
    return Tal_NewRef(d != nullptr ? d : Tal_None);
}

int func_set_defaults(TalObject *op, TalObject *value, void *) {
    // Deleting the attribute arrives as null and assigning None is mapped to it, so both remove
    // the defaults. The type is checked here as well because Talvo code should get a TypeError,
    // where TalFunction_SetDefaults raises SystemError.
    if (value == Tal_None) value = nullptr;
    if (value != nullptr && !TalTuple_Check(value)) {
        TalErr_SetString(TalExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    return count_func_modification(TalFunction_SetDefaults(op, value));
}

TalObject *func_get_kwdefaults(TalObject *op, void *) {
    TalObject *d = fn(op)->func_kwdefaults;
    return Tal_NewRef(d != nullptr ? d : Tal_None);
}

int func_set_kwdefaults(TalObject *op, TalObject *value, void *) {
    if (value == Tal_None) value = nullptr;
    if (value != nullptr && !TalDict_Check(value)) {
        TalErr_SetString(TalExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    return count_func_modification(TalFunction_SetKwDefaults(op, value));
}

// Produces the annotations on first use and stores them, so later reads return the same dict. A
// stored dict wins; otherwise a callable __annotate__ is called, a flat tuple is converted, and
// with neither present an empty dict is made.
TalObject *func_get_annotations(TalObject *op, void *) {
    TalFunctionObject *f = fn(op);
    if (f->func_annotations == nullptr && f->func_annotate != nullptr && TalCallable_Check(f->func_annotate)) {
        TalObject *one = TalLong_FromLong(1);
        if (one == nullptr) return nullptr;
        TalObject *ann = TalObject_CallOneArg(f->func_annotate, one);
        Tal_DECREF(one);
        if (ann == nullptr) return nullptr;
        if (!TalDict_Check(ann)) {
            TalErr_Format(TalExc_TypeError, "__annotate__ returned non-dict of type '%.100s'",
                          Tal_TYPE(ann)->tp_name);
            Tal_DECREF(ann);
            return nullptr;
        }
        // The reference from the call moves into the field. A call that fails or returns a
        // non-dict stores nothing, so the next read tries again.
        f->func_annotations = ann;
    } else if (f->func_annotations != nullptr && TalTuple_CheckExact(f->func_annotations)) {
        /* A flat tuple (name, value, ...) from the compiler becomes a dict. */
        TalObject *tuple = f->func_annotations;
        TalObject *dict = TalDict_New();
        if (dict == nullptr) return nullptr;
        // Even items are names and odd items their values: ('x', int, 'return', str) gives {'x':
        // int, 'return': str}. The dict is completed before it replaces the tuple, so an error
        // halfway leaves the tuple in place for another attempt.
        for (Tal_ssize_t i = 0; i + 1 < TalTuple_GET_SIZE(tuple); i += 2) {
            if (TalDict_SetItem(dict, TalTuple_GET_ITEM(tuple, i), TalTuple_GET_ITEM(tuple, i + 1)) < 0) {
                Tal_DECREF(dict);
                return nullptr;
            }
        }
        f->func_annotations = dict;
        Tal_DECREF(tuple);
    }
    if (f->func_annotations == nullptr) {
        // The empty dict is stored and not just returned, so that an entry added through
        // f.__annotations__ is still there at the next read.
        f->func_annotations = TalDict_New();
        if (f->func_annotations == nullptr) return nullptr;
    }
    return Tal_NewRef(f->func_annotations);
}

int func_set_annotations(TalObject *op, TalObject *value, void *) {
    if (value == Tal_None) value = nullptr;
    if (value != nullptr && !TalDict_Check(value)) {
        TalErr_SetString(TalExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Tal_XSETREF(fn(op)->func_annotations, Tal_XNewRef(value));
    // An explicit assignment overrides the lazy source. Were __annotate__ kept, setting
    // __annotations__ to None would have the next read compute the old annotations again; as it
    // is, that read gives an empty dict.
    Tal_CLEAR(fn(op)->func_annotate);
    return 0;
}

TalObject *func_get_annotate(TalObject *op, void *) {
    TalObject *a = fn(op)->func_annotate;
    return Tal_NewRef(a != nullptr ? a : Tal_None);
}

int func_set_annotate(TalObject *op, TalObject *value, void *) {
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    // None drops the callable but keeps annotations that were already computed.
    if (value == Tal_None) {
        Tal_CLEAR(fn(op)->func_annotate);
        return 0;
    }
    if (!TalCallable_Check(value)) {
        TalErr_SetString(TalExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    Tal_XSETREF(fn(op)->func_annotate, Tal_NewRef(value));
    // The cached annotations belong to the former callable. Dropping them makes the next read of
    // __annotations__ call the new one.
    Tal_CLEAR(fn(op)->func_annotations);
    return 0;
}

TalObject *func_get_type_params(TalObject *op, void *) {
    TalObject *t = fn(op)->func_typeparams;
    // An unset field reads as an empty tuple, so Talvo code never sees None here, and the field
    // itself stays null.
    if (t == nullptr) return TalTuple_New(0);
    return Tal_NewRef(t);
}

int func_set_type_params(TalObject *op, TalObject *value, void *) {
    if (value == nullptr || !TalTuple_Check(value)) {
        TalErr_SetString(TalExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    Tal_XSETREF(fn(op)->func_typeparams, Tal_NewRef(value));
    return 0;
}

// The dict is made on first access and kept, so attributes written through the returned object
// stay with the function.
TalObject *func_get_dict(TalObject *op, void *) {
    TalFunctionObject *f = fn(op);
    if (f->func_dict == nullptr) {
        f->func_dict = TalDict_New();
        if (f->func_dict == nullptr) return nullptr;
    }
    return Tal_NewRef(f->func_dict);
}

// The function adopts the given dict itself, so later changes made through other references to it
// show up as attributes. Deletion and non-dicts are refused.
int func_set_dict(TalObject *op, TalObject *value, void *) {
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "cannot delete __dict__");
        return -1;
    }
    if (!TalDict_Check(value)) {
        TalErr_SetString(TalExc_TypeError, "__dict__ must be set to a dictionary");
        return -1;
    }
    Tal_XSETREF(fn(op)->func_dict, Tal_NewRef(value));
    return 0;
}

TalMemberDef func_members[] = {
    {"__closure__", Tal_T_OBJECT_EX, offsetof(TalFunctionObject, func_closure), Tal_READONLY, nullptr},
    {"__doc__", _Tal_T_OBJECT, offsetof(TalFunctionObject, func_doc), 0, nullptr},
    {"__globals__", Tal_T_OBJECT_EX, offsetof(TalFunctionObject, func_globals), Tal_READONLY, nullptr},
    {"__module__", _Tal_T_OBJECT, offsetof(TalFunctionObject, func_module), 0, nullptr},
    {"__builtins__", Tal_T_OBJECT_EX, offsetof(TalFunctionObject, func_builtins), Tal_READONLY, nullptr},
    {nullptr},
};

TalGetSetDef func_getset[] = {
    {"__code__", func_get_code, func_set_code, nullptr, nullptr},
    {"__defaults__", func_get_defaults, func_set_defaults, nullptr, nullptr},
    {"__kwdefaults__", func_get_kwdefaults, func_set_kwdefaults, nullptr, nullptr},
    {"__annotations__", func_get_annotations, func_set_annotations, nullptr, nullptr},
    {"__annotate__", func_get_annotate, func_set_annotate, nullptr, nullptr},
    {"__dict__", func_get_dict, func_set_dict, nullptr, nullptr},
    {"__name__", func_get_name, func_set_name, nullptr, nullptr},
    {"__qualname__", func_get_qualname, func_set_qualname, nullptr, nullptr},
    {"__type_params__", func_get_type_params, func_set_type_params, nullptr, nullptr},
    {nullptr},
};

/* function(code, globals, name=None, argdefs=None, closure=None, kwdefaults=None) */
TalObject *func_new(TalTypeObject *, TalObject *args, TalObject *kwds) {
    static const char *kwlist[] = {"code", "globals", "name", "argdefs", "closure", "kwdefaults", nullptr};
    TalObject *code, *globals, *name = Tal_None, *defaults = Tal_None, *closure = Tal_None, *kwdefaults = Tal_None;
    // The O! formats check code and globals here. The optional arguments come in as plain objects,
    // so their types are checked by hand below.
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "O!O!|OOOO:function", (char **)kwlist, &TalCode_Type, &code,
                                      &TalDict_Type, &globals, &name, &defaults, &closure, &kwdefaults)) {
        return nullptr;
    }
    if (name != Tal_None && !TalUnicode_Check(name)) {
        TalErr_SetString(TalExc_TypeError, "arg 3 (name) must be None or string");
        return nullptr;
    }
    if (defaults != Tal_None && !TalTuple_Check(defaults)) {
        TalErr_SetString(TalExc_TypeError, "arg 4 (defaults) must be None or tuple");
        return nullptr;
    }
    if (kwdefaults != Tal_None && !TalDict_Check(kwdefaults)) {
        TalErr_SetString(TalExc_TypeError, "arg 6 (kwdefaults) must be None or dict");
        return nullptr;
    }
    Tal_ssize_t nfree = ((TalCodeObject *)code)->co_nfreevars;
    // None counts as length 0, so code without free variables needs no closure. The -1 marks an
    // object that is not a tuple and is caught just below, before the lengths are compared.
    Tal_ssize_t nclosure = closure == Tal_None ? 0 : (TalTuple_Check(closure) ? TalTuple_GET_SIZE(closure) : -1);
    if (closure != Tal_None && nclosure < 0) {
        TalErr_SetString(TalExc_TypeError, "arg 5 (closure) must be tuple");
        return nullptr;
    }
    // The frame finds its free variables in the closure by position, so the lengths must agree.
    // Code with 2 free variables and no closure is refused as "requires closure of length 2, not
    // 0".
    if (nfree != nclosure) {
        TalErr_Format(TalExc_ValueError, "%U requires closure of length %zd, not %zd",
                      ((TalCodeObject *)code)->co_name, nfree, nclosure);
        return nullptr;
    }
    // Code that uses free variables expects cells, so the items are checked here, before the tuple
    // can reach a function.
    for (Tal_ssize_t i = 0; i < nclosure; i++) {
        if (!TalCell_Check(TalTuple_GET_ITEM(closure, i))) {
            TalErr_Format(TalExc_TypeError, "arg 5 (closure) expected cell, found %s",
                          Tal_TYPE(TalTuple_GET_ITEM(closure, i))->tp_name);
            return nullptr;
        }
    }
    TalObject *func = TalFunction_New(code, globals);
    if (func == nullptr) return nullptr;
    // The name set by _TalVM_NewFunction has to be released, hence Tal_SETREF. The other three
    // fields are still null there and can be assigned directly. These writes send no modify events
    // and keep the version from creation.
    if (name != Tal_None) Tal_SETREF(fn(func)->func_name, Tal_NewRef(name));
    if (defaults != Tal_None) fn(func)->func_defaults = Tal_NewRef(defaults);
    if (closure != Tal_None) fn(func)->func_closure = Tal_NewRef(closure);
    if (kwdefaults != Tal_None) fn(func)->func_kwdefaults = Tal_NewRef(kwdefaults);
    return func;
}

}  // namespace

// Calls go through the vectorcall pointer stored in each function, and tp_call merely converts a
// tuple and dict call into that form. The method descriptor flag tells callers that they may pass
// the instance as first argument instead of creating a bound method through func_descr_get.
TalTypeObject TalFunction_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "function",
    .tp_basicsize = sizeof(TalFunctionObject),
    .tp_dealloc = func_dealloc,
    .tp_vectorcall_offset = offsetof(TalFunctionObject, vectorcall),
    .tp_repr = func_repr,
    .tp_call = TalVectorcall_Call,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_setattro = TalObject_GenericSetAttr,
    .tp_flags =
        Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_HAVE_VECTORCALL | Tal_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_doc = "Create a function object.\n\n  code\n    a code object\n  globals\n    the globals dictionary\n"
              "  name\n    a string that overrides the name from the code object\n  argdefs\n"
              "    a tuple that specifies the default argument values\n  closure\n"
              "    a tuple that supplies the bindings for free variables\n  kwdefaults\n"
              "    a dictionary that specifies the default keyword argument values",
    .tp_traverse = func_traverse,
    .tp_clear = func_clear,
    .tp_weaklistoffset = offsetof(TalFunctionObject, func_weakreflist),
    .tp_members = func_members,
    .tp_getset = func_getset,
    .tp_descr_get = func_descr_get,
    .tp_dictoffset = offsetof(TalFunctionObject, func_dict),
    .tp_new = func_new,
    .tp_free = TalObject_GC_Del,
};

/* ---- argument binding ------------------------------------------------------ */

namespace {

/* "'a'", "'a' and 'b'", "'a', 'b', and 'c'" (new reference). */
TalObject *format_name_list(TalObject *names) {
    // The repr supplies the quotes around each name. With two names the separator is " and "; with
    // three, index 1 gets ", " and index 2 gets ", and ".
    Tal_ssize_t n = TalList_GET_SIZE(names);
    std::string out;
    for (Tal_ssize_t i = 0; i < n; i++) {
        if (i > 0) out += (n == 2) ? " and " : (i == n - 1 ? ", and " : ", ");
        TalObject *r = TalObject_Repr(TalList_GET_ITEM(names, i));
        if (r == nullptr) return nullptr;
        const char *text = TalUnicode_AsUTF8(r);
        if (text == nullptr) {
            Tal_DECREF(r);
            return nullptr;
        }
        out += text;
        Tal_DECREF(r);
    }
    return TalUnicode_FromStringAndSize(out.data(), (Tal_ssize_t)out.size());
}

// Lists the slots in [start, end) that are still null, so a parameter given by keyword is left
// out. For f(a, b, c) called as f(1, c=3), start is 1 and end is 3, and the message names just
// 'b'. If building the text fails, the exception of that failure stays set instead.
void missing_arguments(TalFunctionObject *func, TalCodeObject *co, TalObject **locals, Tal_ssize_t start,
                       Tal_ssize_t end, bool kwonly) {
    TalObject *names = TalList_New(0);
    if (names == nullptr) return;
    for (Tal_ssize_t i = start; i < end; i++) {
        if (locals[i] == nullptr && TalList_Append(names, TalTuple_GET_ITEM(co->co_localsplusnames, i)) < 0) {
            Tal_DECREF(names);
            return;
        }
    }
    Tal_ssize_t count = TalList_GET_SIZE(names);
    TalObject *text = format_name_list(names);
    Tal_DECREF(names);
    if (text == nullptr) return;
    TalErr_Format(TalExc_TypeError, "%U() missing %zd required %s argument%s: %U", func->func_qualname, count,
                  kwonly ? "keyword-only" : "positional", count == 1 ? "" : "s", text);
    Tal_DECREF(text);
}

// Sets the TypeError for surplus positional arguments. With 3 parameters, 1 default and 5
// arguments given, the text says "takes from 2 to 3 positional arguments but 5 were given".
void too_many_positional(TalFunctionObject *func, TalCodeObject *co, Tal_ssize_t given, TalObject *defaults,
                         TalObject **locals) {
    Tal_ssize_t co_argcount = co->co_argcount;
    Tal_ssize_t kwonly_given = 0;
    // Counts the keyword-only slots filled by the call. This works because bind_arguments gets
    // here after placing the keywords and before filling in keyword-only defaults, which would
    // otherwise be counted too.
    for (Tal_ssize_t i = co_argcount; i < co_argcount + co->co_kwonlyargcount; i++) {
        if (locals[i] != nullptr) kwonly_given++;
    }
    Tal_ssize_t defcount = defaults == nullptr ? 0 : TalTuple_GET_SIZE(defaults);
    TalObject *sig;
    bool plural;
    if (defcount > 0) {
        plural = true;
        sig = TalUnicode_FromFormat("from %zd to %zd", co_argcount - defcount, co_argcount);
    } else {
        plural = co_argcount != 1;
        sig = TalUnicode_FromFormat("%zd", co_argcount);
    }
    if (sig == nullptr) return;
    if (kwonly_given > 0) {
        TalErr_Format(TalExc_TypeError,
                      "%U() takes %U positional argument%s but %zd positional argument%s (and %zd keyword-only "
                      "argument%s) were given",
                      func->func_qualname, sig, plural ? "s" : "", given, given != 1 ? "s" : "", kwonly_given,
                      kwonly_given != 1 ? "s" : "");
    } else {
        TalErr_Format(TalExc_TypeError, "%U() takes %U positional argument%s but %zd %s given",
                      func->func_qualname, sig, plural ? "s" : "", given, given == 1 ? "was" : "were");
    }
    Tal_DECREF(sig);
}

/* Index of the parameter named name among [start, end), or -1. */
Tal_ssize_t find_parameter(TalCodeObject *co, TalObject *name, Tal_ssize_t start, Tal_ssize_t end) {
    TalObject **names = _TalTuple_ITEMS(co->co_localsplusnames);
    // Compares pointers first, which is cheap and succeeds when both names are the same interned
    // string. The second loop catches equal strings that are separate objects, such as a key built
    // at run time.
    for (Tal_ssize_t j = start; j < end; j++) {
        if (names[j] == name) return j;
    }
    for (Tal_ssize_t j = start; j < end; j++) {
        if (_TalUnicode_Equal(names[j], name)) return j;
    }
    return -1;
}

/* Fills the parameters of a frame of func from a vectorcall. 0 or -1. */
int bind_arguments(TalFunctionObject *func, TalCodeObject *co, TalObject **locals, TalObject *const *args,
                   Tal_ssize_t argcount, TalObject *kwnames) {
    // Slots are laid out as positional parameters, keyword-only ones, then *args, then **kwargs.
    // For f(a, b, *args, k, **kw), co_argcount is 2 and total_args is 3: a, b and k are slots 0 to
    // 2, args is 3 and kw is 4. A null slot means unbound, so the slots must start out null. On
    // failure the slots filled so far are left for the caller to clear with the frame.
    Tal_ssize_t co_argcount = co->co_argcount;
    Tal_ssize_t total_args = co_argcount + co->co_kwonlyargcount;
    TalObject *kwdict = nullptr;
    if (co->co_flags & TAL_CO_VARKEYWORDS) {
        kwdict = TalDict_New();
        if (kwdict == nullptr) return -1;
        Tal_ssize_t i = total_args + ((co->co_flags & TAL_CO_VARARGS) ? 1 : 0);
        // The slot owns the dict and kwdict is just a second pointer to it, so the error paths
        // below do not release it. A null kwdict later serves as the test for a function without
        // **kwargs.
        locals[i] = kwdict;
    }
    Tal_ssize_t n = argcount < co_argcount ? argcount : co_argcount;
    for (Tal_ssize_t j = 0; j < n; j++) {
        locals[j] = Tal_NewRef(args[j]);
    }
    if (co->co_flags & TAL_CO_VARARGS) {
        // The surplus goes into *args: with co_argcount 2 and four arguments, n is 2 and the tuple
        // gets the last two. The slot is filled with an empty tuple when nothing is left over, as
        // the body expects a tuple in any case.
        TalObject *rest = argcount > n ? _TalTuple_FromArray(args + n, argcount - n) : TalTuple_New(0);
        if (rest == nullptr) return -1;
        locals[total_args] = rest;
    }
    if (kwnames != nullptr) {
        // Keyword values follow directly after the positional ones in args, in the order of
        // kwnames.
        TalObject *const *kwvalues = args + argcount;
        TalObject *posonly_names = nullptr;
        for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(kwnames); i++) {
            TalObject *keyword = TalTuple_GET_ITEM(kwnames, i);
            TalObject *value = kwvalues[i];
            if (!TalUnicode_Check(keyword)) {
                TalErr_Format(TalExc_TypeError, "%U() keywords must be strings", func->func_qualname);
                Tal_XDECREF(posonly_names);
                return -1;
            }
            // The search starts after the positional-only parameters, so their names are not
            // matched here. With **kwargs present such a keyword is an ordinary extra: f(a, /,
            // **kw) called as f(1, a=2) binds a to 1 and kw to {'a': 2}.
            Tal_ssize_t j = find_parameter(co, keyword, co->co_posonlyargcount, total_args);
            if (j >= 0) {
                // The slot was filled by a positional argument or by an earlier keyword of the
                // same name.
                if (locals[j] != nullptr) {
                    TalErr_Format(TalExc_TypeError, "%U() got multiple values for argument '%S'",
                                  func->func_qualname, keyword);
                    Tal_XDECREF(posonly_names);
                    return -1;
                }
                locals[j] = Tal_NewRef(value);
                continue;
            }
            if (kwdict == nullptr) {
                // Without **kwargs, a keyword naming a positional-only parameter is an error of
                // its own. Such names are collected so that one message can list them together,
                // while an unknown keyword fails at once and so takes precedence, even when it
                // comes later.
                if (find_parameter(co, keyword, 0, co->co_posonlyargcount) >= 0) {
                    if (posonly_names == nullptr) {
                        posonly_names = TalList_New(0);
                        if (posonly_names == nullptr) return -1;
                    }
                    if (TalList_Append(posonly_names, keyword) < 0) {
                        Tal_DECREF(posonly_names);
                        return -1;
                    }
                    continue;
                }
                TalErr_Format(TalExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                              func->func_qualname, keyword);
                Tal_XDECREF(posonly_names);
                return -1;
            }
            if (TalDict_SetItem(kwdict, keyword, value) < 0) {
                Tal_XDECREF(posonly_names);
                return -1;
            }
        }
        if (posonly_names != nullptr) {
            TalObject *sep = TalUnicode_FromString(", ");
            TalObject *text = sep != nullptr ? TalUnicode_Join(sep, posonly_names) : nullptr;
            Tal_XDECREF(sep);
            if (text != nullptr) {
                TalErr_Format(TalExc_TypeError,
                              "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                              func->func_qualname, text);
                Tal_DECREF(text);
            }
            Tal_DECREF(posonly_names);
            return -1;
        }
    }
    // Tested after the keywords, so that too_many_positional can tell how many keyword-only
    // arguments were given.
    if (argcount > co_argcount && !(co->co_flags & TAL_CO_VARARGS)) {
        too_many_positional(func, co, argcount, func->func_defaults, locals);
        return -1;
    }
    if (argcount < co_argcount) {
        Tal_ssize_t defcount = func->func_defaults == nullptr ? 0 : TalTuple_GET_SIZE(func->func_defaults);
        // Parameters from index m on have defaults. With 3 parameters and 2 defaults m is 1, so a
        // missing slot 0 is an error while slots 1 and 2 can be filled in.
        Tal_ssize_t m = co_argcount - defcount;
        for (Tal_ssize_t i = argcount; i < m; i++) {
            if (locals[i] == nullptr) {
                missing_arguments(func, co, locals, argcount, m, false);
                return -1;
            }
        }
        // Skips the defaults of parameters already given by position. With 3 parameters, 2
        // defaults and 2 arguments, m is 1 and i starts at 1, so just slot 2 is looked at. It also
        // copes with more defaults than parameters: 1 parameter, 2 defaults and no arguments give
        // m = -1 and i = 1, which puts the last default into slot 0.
        Tal_ssize_t i = argcount > m ? argcount - m : 0;
        for (; i < defcount; i++) {
            // A slot that a keyword has filled keeps its value.
            if (locals[m + i] == nullptr) {
                locals[m + i] = Tal_NewRef(TalTuple_GET_ITEM(func->func_defaults, i));
            }
        }
    }
    if (co->co_kwonlyargcount > 0) {
        bool missing = false;
        for (Tal_ssize_t i = co_argcount; i < total_args; i++) {
            if (locals[i] != nullptr) continue;
            TalObject *name = TalTuple_GET_ITEM(co->co_localsplusnames, i);
            if (func->func_kwdefaults != nullptr) {
                TalObject *def = nullptr;
                if (TalDict_GetItemRef(func->func_kwdefaults, name, &def) < 0) return -1;
                if (def != nullptr) {
                    // The lookup returned a new reference, which moves into the slot.
                    locals[i] = def;
                    continue;
                }
            }
            // The loop goes on after a missing argument, so defaults further on are still filled
            // in and missing_arguments then names just the parameters that have neither value nor
            // default.
            missing = true;
        }
        if (missing) {
            missing_arguments(func, co, locals, co_argcount, total_args, true);
            return -1;
        }
    }
    return 0;
}

}  // namespace

// Returns a frame ready to run, with its parameters bound, or null with an exception set and the
// frame already popped. args and kwnames remain the caller's, since binding takes its own
// references.
TalInterpreterFrame *_TalVM_PushFunctionFrame(TalThreadState *ts, TalObject *funcobj, TalObject *locals,
                                              TalObject *const *args, Tal_ssize_t argcount, TalObject *kwnames) {
    TalFunctionObject *func = fn(funcobj);
    TalCodeObject *co = (TalCodeObject *)func->func_code;
    TalInterpreterFrame *frame = _TalVM_PushFrameMemory(ts, vm_code_frame_slots(co));
    if (frame == nullptr) return nullptr;
    // The frame has to be initialised before the binding, because a failed binding clears it and
    // that must find valid contents.
    _TalVM_InitFrame(frame, funcobj, co, func->func_globals, func->func_builtins, locals,
                     TAL_FRAME_OWNED_BY_THREAD);
    if (bind_arguments(func, co, vm_frame_locals(frame), args, argcount, kwnames) < 0) {
        _TalVM_ClearAndPopFrame(ts, frame);
        return nullptr;
    }
    return frame;
}

// Runs one call from C code from start to finish. The entry frame lives on the C stack of this
// function and goes below the function's frame. It is popped on both paths, also when binding
// fails and nothing is evaluated.
TalObject *_TalEval_Vector(TalThreadState *ts, TalObject *func, TalObject *locals, TalObject *const *args,
                           size_t argcount, TalObject *kwnames) {
    VMEntryFrame entry;
    _TalVM_PushEntryFrame(ts, &entry);
    TalObject *res = nullptr;
    TalInterpreterFrame *frame = _TalVM_PushFunctionFrame(ts, func, locals, args, (Tal_ssize_t)argcount, kwnames);
    if (frame != nullptr) {
        res = vm_eval_frame(ts, frame, 0);
    }
    _TalVM_PopEntryFrame(ts, &entry);
    return res;
}

TalObject *_TalFunction_Vectorcall(TalObject *func, TalObject *const *args, size_t nargsf, TalObject *kwnames) {
    TalThreadState *ts = _TalThreadState_GET();
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    // An empty names tuple means the same as none, and null lets bind_arguments skip its keyword
    // part.
    if (kwnames != nullptr && TalTuple_GET_SIZE(kwnames) == 0) kwnames = nullptr;
    TalCodeObject *co = (TalCodeObject *)fn(func)->func_code;
    TalObject *locals = nullptr;
    if (!(co->co_flags & TAL_CO_OPTIMIZED)) {
        /* Code without fast locals (a class body run as a function) gets the
           globals as its locals. */
        locals = fn(func)->func_globals;
    }
    return _TalEval_Vector(ts, func, locals, args, (size_t)nargs, kwnames);
}

/* ---- running code ------------------------------------------------------------ */

TalObject *TalEval_EvalCode(TalObject *co, TalObject *globals, TalObject *locals) {
    if (vm_ensure_init() < 0) return nullptr;
    TalThreadState *ts = _TalThreadState_GET();
    if (co == nullptr || !TalCode_Check(co)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    if (globals == nullptr || !TalDict_Check(globals)) {
        TalErr_SetString(TalExc_SystemError, "globals must be a dict");
        return nullptr;
    }
    // Without separate locals, names assigned by the code go into globals, as at module level.
    if (locals == nullptr || locals == Tal_None) locals = globals;
    /* Code run at the top gets the builtins recorded in its globals. */
    int has = TalDict_ContainsString(globals, "__builtins__");
    if (has < 0) return nullptr;
    if (!has) {
        // The entry is missing here, so this call yields the builtins of the running frame or of
        // the interpreter. Recording them makes later lookups with the same globals find the same
        // ones.
        TalObject *b = _TalVM_BuiltinsFromGlobals(ts, globals);
        if (b == nullptr || TalDict_SetItemString(globals, "__builtins__", b) < 0) return nullptr;
    }
    TalObject *builtins = _TalVM_BuiltinsFromGlobals(ts, globals);
    if (builtins == nullptr) return nullptr;
    // The frame code needs a function to take code, globals and builtins from, so a temporary one
    // wraps the code object. It is released after the run, and whatever the code keeps holds its
    // own references.
    TalObject *func = _TalVM_NewFunction(co, globals, builtins, nullptr);
    if (func == nullptr) return nullptr;
    TalObject *res = _TalEval_Vector(ts, func, locals, nullptr, 0, nullptr);
    Tal_DECREF(func);
    return res;
}

// Like TalEval_EvalCode, but with arguments, defaults and closure. kwds is a flat array of kwdc
// pairs, a name followed by its value. The temporary function carries the defaults and closure, so
// the normal binding applies. "__builtins__" is not written into globals here.
TalObject *TalEval_EvalCodeEx(TalObject *co, TalObject *globals, TalObject *locals, TalObject *const *args,
                              int argc, TalObject *const *kwds, int kwdc, TalObject *const *defs, int defc,
                              TalObject *kwdefs, TalObject *closure) {
    TalThreadState *ts = _TalThreadState_GET();
    if (co == nullptr || !TalCode_Check(co) || globals == nullptr || !TalDict_Check(globals)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    if (locals == Tal_None) locals = nullptr;
    TalObject *builtins = _TalVM_BuiltinsFromGlobals(ts, globals);
    if (builtins == nullptr) return nullptr;
    TalObject *func = _TalVM_NewFunction(co, globals, builtins, nullptr);
    if (func == nullptr) return nullptr;
    // These are declared before the first goto because C++ does not allow a jump past an
    // initialisation, and they start as null so that the cleanup at done works from whichever step
    // failed.
    TalObject *res = nullptr;
    TalObject *kwnames = nullptr;
    TalObject **argv = nullptr;
    if (defc > 0) {
        fn(func)->func_defaults = _TalTuple_FromArray(defs, defc);
        if (fn(func)->func_defaults == nullptr) goto done;
    }
    if (kwdefs != nullptr && kwdefs != Tal_None) fn(func)->func_kwdefaults = Tal_NewRef(kwdefs);
    if (closure != nullptr && closure != Tal_None) fn(func)->func_closure = Tal_NewRef(closure);
    // Holds the positional arguments followed by the keyword values, the layout bind_arguments
    // reads. The extra element keeps the size above zero when there are no arguments at all.
    argv = TalMem_New(TalObject *, (size_t)argc + (size_t)kwdc + 1);
    if (argv == nullptr) {
        TalErr_NoMemory();
        goto done;
    }
    for (int i = 0; i < argc; i++) argv[i] = args[i];
    if (kwdc > 0) {
        kwnames = TalTuple_New(kwdc);
        if (kwnames == nullptr) goto done;
        for (int i = 0; i < kwdc; i++) {
            // With argc 2 and kwds {k0, v0, k1, v1}, kwnames becomes (k0, k1) and argv ends as a0,
            // a1, v0, v1. The tuple owns its names, hence the new references, while the values in
            // argv are borrowed from the caller.
            TalTuple_SET_ITEM(kwnames, i, Tal_NewRef(kwds[2 * i]));
            argv[argc + i] = kwds[2 * i + 1];
        }
    }
    // Code without fast locals needs a namespace to store its names in and falls back to globals.
    // For optimised code locals stays null, since its variables live in the frame's slots.
    if (locals == nullptr && !(((TalCodeObject *)co)->co_flags & TAL_CO_OPTIMIZED)) locals = globals;
    res = _TalEval_Vector(ts, func, locals, argv, (size_t)argc, kwnames);
done:
    TalMem_Free(argv);
    Tal_XDECREF(kwnames);
    Tal_DECREF(func);
    return res;
}

/* ---- names of callables ----------------------------------------------------------- */

const char *TalEval_GetFuncName(TalObject *func) {
    // A bound method is reported under the name of the function it wraps. The text returned
    // belongs to the name string, the method table or the type, so the caller must not free it,
    // and must not use it after that owner is gone.
    if (TalMethod_Check(func)) return TalEval_GetFuncName(TalMethod_Function(func));
    if (TalFunction_Check(func)) return TalUnicode_AsUTF8(fn(func)->func_name);
    if (TalCFunction_Check(func)) return ((TalCFunctionObject *)func)->m_ml->ml_name;
    return Tal_TYPE(func)->tp_name;
}

// Meant to follow the text from TalEval_GetFuncName in a message: a function f gives "f()", while
// an instance of another type gives its type name and " object", as in "int object".
const char *TalEval_GetFuncDesc(TalObject *func) {
    if (TalMethod_Check(func) || TalFunction_Check(func) || TalCFunction_Check(func)) return "()";
    return " object";
}

// Returns -1 as soon as one type fails to become ready, leaving the exception in place for the
// caller.
int _TalVM_InitFunctionTypes(void) {
    if (TalType_Ready(&TalFunction_Type) < 0) return -1;
    if (TalType_Ready(&TalCell_Type) < 0) return -1;
    return 0;
}
