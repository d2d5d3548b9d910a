/* The built-in exception hierarchy: BaseException itself (args, notes,
   traceback, chaining attributes, str/repr, pickling), the classes that add
   nothing to their base, the TalExc_* pointers, the accessor functions and
   _TalExc_InitTypes, which readies every class. The classes with their own
   attributes live in exceptions_*.cpp; all are static immortal types made
   from a TalExcTypeDef by _TalExc_MakeType. */
#include "Tal.h"
#include "internal/exceptions.h"

#include <cstring>

/* ---- building the static types -------------------------------------- */

TalTypeObject _TalExc_MakeType(const TalExcTypeDef &def) {
    TalTypeObject t;
    // Zeroing makes each slot the definition leaves out null or 0, which is exactly what
    // exc_inherit_from_base later reads as "take it from the base".
    std::memset(&t, 0, sizeof t);
    t.ob_base.ob_base.ob_refcnt_full = _Tal_STATIC_IMMORTAL_REFCNT;
    t.tp_name = def.name;
    t.tp_doc = def.doc;
    // Only the address of the base is stored, and nothing is read through it here, so the order in
    // which static types in different source files are constructed does not matter. Copying from
    // the base waits until _TalExc_InitTypes runs.
    t.tp_base = def.base;
    t.tp_basicsize = def.basicsize;
    t.tp_new = def.tp_new;
    t.tp_init = def.tp_init;
    t.tp_dealloc = def.tp_dealloc;
    t.tp_traverse = def.tp_traverse;
    t.tp_clear = def.tp_clear;
    t.tp_str = def.tp_str;
    t.tp_repr = def.tp_repr;
    t.tp_methods = def.tp_methods;
    t.tp_members = def.tp_members;
    t.tp_getset = def.tp_getset;
    // The HAVE_GC flag binds every class made here to the collector's protocol: instances are
    // untracked before they are torn down and released through TalObject_GC_Del, which
    // BaseException installs as tp_free.
    t.tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASE_EXC_SUBCLASS;
    return t;
}

/* Copies the layout and behaviour a class leaves unset from its base, so a
   class is complete before TalType_Ready sees it. */
static void exc_inherit_from_base(TalTypeObject *t) {
    TalTypeObject *b = t->tp_base;
    if (b == nullptr) {
        return;
    }
    // Only one level is looked at, so the base must already be complete. IndexError, for example,
    // gets its size from LookupError, which got it from Exception, which got it from
    // BaseException. A slot the class set itself is kept.
    if (t->tp_basicsize == 0) t->tp_basicsize = b->tp_basicsize;
    if (t->tp_dictoffset == 0) t->tp_dictoffset = b->tp_dictoffset;
    if (t->tp_new == nullptr) t->tp_new = b->tp_new;
    if (t->tp_init == nullptr) t->tp_init = b->tp_init;
    if (t->tp_dealloc == nullptr) t->tp_dealloc = b->tp_dealloc;
    if (t->tp_traverse == nullptr) t->tp_traverse = b->tp_traverse;
    if (t->tp_clear == nullptr) t->tp_clear = b->tp_clear;
    if (t->tp_str == nullptr) t->tp_str = b->tp_str;
    if (t->tp_repr == nullptr) t->tp_repr = b->tp_repr;
    if (t->tp_alloc == nullptr) t->tp_alloc = b->tp_alloc;
    if (t->tp_free == nullptr) t->tp_free = b->tp_free;
}

/* ---- BaseException -------------------------------------------------- */

#define EXC(op) ((TalBaseExceptionObject *)(op))

// While _TalErr_TracebackType is still null no object counts as a traceback, so
// TalException_SetTraceback then accepts None alone.
static int exc_is_traceback(TalObject *tb) {
    return _TalErr_TracebackType != nullptr && TalObject_TypeCheck(tb, _TalErr_TracebackType);
}

// Stores the positional arguments at creation, so args is filled even when a subclass overrides
// __init__ without calling the base. Keywords are ignored here and left for _TalExc_BaseInit to
// reject. A null args, as the MemoryError code passes, gives an empty tuple.
TalObject *_TalExc_BaseNew(TalTypeObject *type, TalObject *args, TalObject *Tal_UNUSED(kwds)) {
    TalObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    TalBaseExceptionObject *e = EXC(self);
    // These fields must be null before anything below can fail, because dropping the half-built
    // object runs its dealloc, which clears every one of them.
    e->dict = e->notes = e->traceback = e->context = e->cause = nullptr;
    e->suppress_context = 0;
    e->args = args != nullptr ? Tal_NewRef(args) : TalTuple_New(0);
    if (e->args == nullptr) {
        Tal_DECREF(self);
        return nullptr;
    }
    return self;
}

// Replaces the args that _TalExc_BaseNew stored. In a plain call both receive the same tuple, but
// a subclass that passes other values to the base __init__ ends up with those in args.
int _TalExc_BaseInit(TalObject *self, TalObject *args, TalObject *kwds) {
    if (!_TalArg_NoKeywords(Tal_TYPE(self)->tp_name, kwds)) {
        return -1;
    }
    Tal_XSETREF(EXC(self)->args, Tal_NewRef(args));
    return 0;
}

// Drops every reference the object holds and leaves the fields null, so it can run more than once:
// the collector may call it to break a cycle and the dealloc calls it again. exc_memerror_reuse
// also relies on the nulls it leaves.
int _TalExc_BaseClear(TalObject *self) {
    TalBaseExceptionObject *e = EXC(self);
    Tal_CLEAR(e->dict);
    Tal_CLEAR(e->args);
    Tal_CLEAR(e->notes);
    Tal_CLEAR(e->traceback);
    Tal_CLEAR(e->cause);
    Tal_CLEAR(e->context);
    return 0;
}

// Must visit the same six fields that _TalExc_BaseClear drops. A field that is cleared but not
// visited would hide reference cycles through it from the collector.
int _TalExc_BaseTraverse(TalObject *self, visitproc visit, void *arg) {
    TalBaseExceptionObject *e = EXC(self);
    Tal_VISIT(e->dict);
    Tal_VISIT(e->args);
    Tal_VISIT(e->notes);
    Tal_VISIT(e->traceback);
    Tal_VISIT(e->cause);
    Tal_VISIT(e->context);
    return 0;
}

// Shared teardown for exception types. The clear argument lets a type with extra fields release
// those as well, while the untracking, trashcan and freeing steps stay in one place.
void _TalExc_DeallocWith(TalObject *self, inquiry clear) {
    // Untracking comes first so that a collection triggered while the fields are being released
    // does not traverse a partly cleared object.
    TalObject_GC_UnTrack(self);
    /* Long __context__ chains are released through the trashcan so that
       freeing them does not recurse without bound. Every exception type's
       dealloc only wraps this one, so a parked exception may be released
       again through its type's dealloc. */
    Tal_TRASHCAN_BEGIN(self, Tal_TYPE(self)->tp_dealloc)
    clear(self);
    // Freeing goes through the type's own tp_free.
    Tal_TYPE(self)->tp_free(self);
    Tal_TRASHCAN_END
}

void _TalExc_BaseDealloc(TalObject *self) { _TalExc_DeallocWith(self, _TalExc_BaseClear); }

// With one argument the result is that argument's own text, so ValueError("bad") prints as bad.
// With two or more it is the text of the whole tuple, as in ('a', 1), and with none it is empty.
TalObject *_TalExc_BaseStr(TalObject *self) {
    TalObject *args = _TalExc_Args(self);
    switch (TalTuple_GET_SIZE(args)) {
    case 0:
        return TalUnicode_FromString("");
    case 1:
        return TalObject_Str(TalTuple_GET_ITEM(args, 0));
    default:
        return TalObject_Str(args);
    }
}

// An exception can contain itself through args, so Tal_ReprEnter guards the recursion. A positive
// status means this object is already being printed further up the stack and gives the short form
// Name(...), while a negative one is an error and gives null.
static TalObject *exc_base_repr(TalObject *self) {
    const char *name = _TalType_Name(Tal_TYPE(self));
    TalObject *args = _TalExc_Args(self);
    int status = Tal_ReprEnter(self);
    if (status != 0) {
        return status > 0 ? TalUnicode_FromFormat("%s(...)", name) : nullptr;
    }
    TalObject *res;
    // One argument is formatted by itself because a one-element tuple prints with a trailing
    // comma: this gives ValueError('x') and not ValueError('x',). For other sizes the tuple's own
    // parentheses serve as the call's, giving ValueError() or ValueError('a', 'b').
    if (TalTuple_GET_SIZE(args) == 1) {
        res = TalUnicode_FromFormat("%s(%R)", name, TalTuple_GET_ITEM(args, 0));
    } else {
        res = TalUnicode_FromFormat("%s%R", name, args);
    }
    // Reached whether or not the formatting succeeded, so a failed repr does not leave the object
    // marked as still being printed.
    Tal_ReprLeave(self);
    return res;
}

// Pickling rebuilds the object by calling its type with args, and passes the instance dict, when
// there is one, to exc_setstate. The traceback, cause and context fields are not part of the
// result.
static TalObject *exc_reduce(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    TalBaseExceptionObject *e = EXC(self);
    if (e->dict != nullptr) {
        return TalTuple_Pack(3, Tal_TYPE(self), e->args, e->dict);
    }
    return TalTuple_Pack(2, Tal_TYPE(self), e->args);
}

// Restores state by setting attributes instead of writing into the dict, so properties and setters
// of the class take effect. If one assignment fails, the attributes set before it stay set.
static TalObject *exc_setstate(TalObject *self, TalObject *state) {
    if (state == Tal_None) {
        Tal_RETURN_NONE;
    }
    if (!TalDict_Check(state)) {
        TalErr_SetString(TalExc_TypeError, "state is not a dictionary");
        return nullptr;
    }
    Tal_ssize_t pos = 0;
    TalObject *key, *value;
    while (TalDict_Next(state, &pos, &key, &value)) {
        // TalDict_Next lends its key and value, and setting an attribute can run arbitrary code
        // that changes the dict, so both are held for the length of the call.
        Tal_INCREF(key);
        Tal_INCREF(value);
        int res = TalObject_SetAttr(self, key, value);
        Tal_DECREF(value);
        Tal_DECREF(key);
        if (res < 0) {
            return nullptr;
        }
    }
    Tal_RETURN_NONE;
}

static TalObject *exc_with_traceback(TalObject *self, TalObject *tb) {
    if (TalException_SetTraceback(self, tb) < 0) {
        return nullptr;
    }
    // The exception itself is returned so the call can be used inline, as in raise
    // exc.with_traceback(tb).
    return Tal_NewRef(self);
}

// Works through the __notes__ attribute, not the notes field of the struct, so a list assigned by
// Talvo code is the one that gets extended. The list is created on the first note, which means
// __notes__ does not exist before that.
static TalObject *exc_add_note(TalObject *self, TalObject *note) {
    if (!TalUnicode_Check(note)) {
        TalErr_Format(TalExc_TypeError, "note must be a str, not '%s'", Tal_TYPE(note)->tp_name);
        return nullptr;
    }
    TalObject *notes;
    if (TalObject_GetOptionalAttrString(self, "__notes__", &notes) < 0) {
        return nullptr;
    }
    // A missing attribute is not an error: the lookup succeeds and leaves notes null. Negative
    // results are real failures and were handled above.
    if (notes == nullptr) {
        notes = TalList_New(0);
        if (notes == nullptr) {
            return nullptr;
        }
        // The new list is attached before the note is appended. The attribute takes its own
        // reference, so the local one is dropped after the append, just as it is for a list that
        // was found.
        if (TalObject_SetAttrString(self, "__notes__", notes) < 0) {
            Tal_DECREF(notes);
            return nullptr;
        }
    } else if (!TalList_Check(notes)) {
        Tal_DECREF(notes);
        TalErr_SetString(TalExc_TypeError, "Cannot add note: __notes__ is not a list");
        return nullptr;
    }
    int res = TalList_Append(notes, note);
    Tal_DECREF(notes);
    if (res < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

static TalMethodDef exc_base_methods[] = {
    {"__reduce__", _TalCFunction_CAST(exc_reduce), METH_NOARGS, nullptr},
    {"__setstate__", _TalCFunction_CAST(exc_setstate), METH_O, nullptr},
    {"with_traceback", _TalCFunction_CAST(exc_with_traceback), METH_O,
     "Set self.__traceback__ to tb and return self."},
    {"add_note", _TalCFunction_CAST(exc_add_note), METH_O, "Add a note to the exception"},
    {nullptr, nullptr, 0, nullptr},
};

static TalObject *exc_get_args(TalObject *self, void *) { return Tal_NewRef(_TalExc_Args(self)); }

// Accepts any iterable and stores it as a tuple, which the str and repr code depend on. Assigning
// the string "ab" therefore gives the args ('a', 'b').
static int exc_set_args(TalObject *self, TalObject *value, void *) {
    // A null value means the attribute is being deleted. The setters below make the same check.
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "args may not be deleted");
        return -1;
    }
    TalObject *seq = TalSequence_Tuple(value);
    if (seq == nullptr) {
        return -1;
    }
    Tal_XSETREF(EXC(self)->args, seq);
    return 0;
}

// The field holds null for "no traceback", and Talvo code sees that as None. The context and cause
// getters translate in the same way.
static TalObject *exc_get_traceback(TalObject *self, void *) {
    TalObject *tb = EXC(self)->traceback;
    return Tal_NewRef(tb != nullptr ? tb : Tal_None);
}

static int exc_set_traceback(TalObject *self, TalObject *value, void *) {
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "__traceback__ may not be deleted");
        return -1;
    }
    return TalException_SetTraceback(self, value);
}

static TalObject *exc_get_context(TalObject *self, void *) {
    TalObject *ctx = EXC(self)->context;
    return Tal_NewRef(ctx != nullptr ? ctx : Tal_None);
}

static int exc_set_context(TalObject *self, TalObject *value, void *) {
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "__context__ may not be deleted");
        return -1;
    }
    if (value == Tal_None) {
        value = nullptr;
    } else if (!TalExceptionInstance_Check(value)) {
        TalErr_SetString(TalExc_TypeError, "exception context must be None or derive from BaseException");
        return -1;
    } else {
        // The field keeps this reference, so one is taken here for the object lent by the caller.
        // None needs no reference because it is stored as null.
        Tal_INCREF(value);
    }
    Tal_XSETREF(EXC(self)->context, value);
    return 0;
}

static TalObject *exc_get_cause(TalObject *self, void *) {
    TalObject *cause = EXC(self)->cause;
    return Tal_NewRef(cause != nullptr ? cause : Tal_None);
}

// Goes through TalException_SetCause, so assigning even None turns on suppress_context. That is
// how raise X from None hides the earlier exception while __context__ still holds it.
static int exc_set_cause(TalObject *self, TalObject *value, void *) {
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "__cause__ may not be deleted");
        return -1;
    }
    if (value == Tal_None) {
        value = nullptr;
    } else if (!TalExceptionInstance_Check(value)) {
        TalErr_SetString(TalExc_TypeError, "exception cause must be None or derive from BaseException");
        return -1;
    } else {
        // TalException_SetCause takes over a reference, so one must be made for it here.
        Tal_INCREF(value);
    }
    TalException_SetCause(self, value);
    return 0;
}

static TalGetSetDef exc_base_getset[] = {
    {"__dict__", TalObject_GenericGetDict, TalObject_GenericSetDict, nullptr, nullptr},
    {"args", exc_get_args, exc_set_args, nullptr, nullptr},
    {"__traceback__", exc_get_traceback, exc_set_traceback, nullptr, nullptr},
    {"__context__", exc_get_context, exc_set_context, "exception context", nullptr},
    {"__cause__", exc_get_cause, exc_set_cause, "exception cause", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Exposes the flag directly, so Talvo code can switch it back off after setting __cause__ has
// turned it on.
static TalMemberDef exc_base_members[] = {
    {"__suppress_context__", Tal_T_BOOL, offsetof(TalBaseExceptionObject, suppress_context), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static TalTypeObject exc_make_base_type() {
    TalTypeObject t = _TalExc_MakeType({
        .name = "BaseException",
        .doc = "Common base class for all exceptions",
        .base = nullptr,
        .basicsize = sizeof(TalBaseExceptionObject),
        .tp_new = _TalExc_BaseNew,
        .tp_init = _TalExc_BaseInit,
        .tp_dealloc = _TalExc_BaseDealloc,
        .tp_traverse = _TalExc_BaseTraverse,
        .tp_clear = _TalExc_BaseClear,
        .tp_str = _TalExc_BaseStr,
        .tp_repr = exc_base_repr,
        .tp_methods = exc_base_methods,
        .tp_members = exc_base_members,
        .tp_getset = exc_base_getset,
    });
    // These slots have no place in TalExcTypeDef and are set by hand on the root class. The dict
    // offset, tp_alloc and tp_free then reach the other classes through exc_inherit_from_base.
    t.tp_dictoffset = offsetof(TalBaseExceptionObject, dict);
    t.tp_alloc = TalType_GenericAlloc;
    t.tp_free = TalObject_GC_Del;
    t.tp_getattro = TalObject_GenericGetAttr;
    t.tp_setattro = TalObject_GenericSetAttr;
    return t;
}

TalTypeObject _TalExc_BaseException_Type = exc_make_base_type();

/* ---- classes that add nothing to their base -------------------------- */

#define TALEXC_SIMPLE(cname, basename, docstr) \
    TalTypeObject _TalExc_##cname##_Type = \
        _TalExc_MakeType({.name = #cname, .doc = docstr, .base = &_TalExc_##basename##_Type});

// Each of these supplies a name, a doc string and a base. The instance size, constructor, dealloc
// and printing slots stay empty until _TalExc_InitTypes copies them down, so none of these classes
// can be instantiated before that.
TALEXC_SIMPLE(Exception, BaseException, "Common base class for all non-exit exceptions.")
TALEXC_SIMPLE(GeneratorExit, BaseException, "Request that a generator exit.")
TALEXC_SIMPLE(KeyboardInterrupt, BaseException, "Program interrupted by user.")
TALEXC_SIMPLE(ArithmeticError, Exception, "Base class for arithmetic errors.")
TALEXC_SIMPLE(FloatingPointError, ArithmeticError, "Floating-point operation failed.")
TALEXC_SIMPLE(OverflowError, ArithmeticError, "Result too large to be represented.")
TALEXC_SIMPLE(ZeroDivisionError, ArithmeticError, "Second argument to a division or modulo operation was zero.")
TALEXC_SIMPLE(AssertionError, Exception, "Assertion failed.")
TALEXC_SIMPLE(BufferError, Exception, "Buffer error.")
TALEXC_SIMPLE(EOFError, Exception, "Read beyond end of file.")
TALEXC_SIMPLE(LookupError, Exception, "Base class for lookup errors.")
TALEXC_SIMPLE(IndexError, LookupError, "Sequence index out of range.")
TALEXC_SIMPLE(ReferenceError, Exception, "Weak ref proxy used after referent went away.")
TALEXC_SIMPLE(RuntimeError, Exception, "Unspecified run-time error.")
TALEXC_SIMPLE(NotImplementedError, RuntimeError, "Method or function hasn't been implemented yet.")
TALEXC_SIMPLE(RecursionError, RuntimeError, "Recursion limit exceeded.")
TALEXC_SIMPLE(TalvoFinalizationError, RuntimeError, "Operation blocked during Talvo finalization.")
TALEXC_SIMPLE(StopAsyncIteration, Exception, "Signal the end from iterator.__anext__().")
TALEXC_SIMPLE(SystemError, Exception,
              "Internal error in the Talvo runtime.\n\n"
              "Please report this to the Talvo maintainer, along with the traceback,\n"
              "the Talvo version, and the hardware/OS platform and version.")
TALEXC_SIMPLE(TypeError, Exception, "Inappropriate argument type.")
TALEXC_SIMPLE(ValueError, Exception, "Inappropriate argument value (of correct type).")
TALEXC_SIMPLE(UnicodeError, ValueError, "Unicode related error.")
TALEXC_SIMPLE(Warning, Exception, "Base class for warning categories.")
TALEXC_SIMPLE(BytesWarning, Warning,
              "Base class for warnings about bytes and buffer related problems, mostly\n"
              "related to conversion from str or comparing to str.")
TALEXC_SIMPLE(DeprecationWarning, Warning, "Base class for warnings about deprecated features.")
TALEXC_SIMPLE(EncodingWarning, Warning, "Base class for warnings about encodings.")
TALEXC_SIMPLE(FutureWarning, Warning,
              "Base class for warnings about constructs that will change semantically\n"
              "in the future.")
TALEXC_SIMPLE(ImportWarning, Warning, "Base class for warnings about probable mistakes in module imports")
TALEXC_SIMPLE(PendingDeprecationWarning, Warning,
              "Base class for warnings about features which will be deprecated\n"
              "in the future.")
TALEXC_SIMPLE(ResourceWarning, Warning, "Base class for warnings about resource usage.")
TALEXC_SIMPLE(RuntimeWarning, Warning, "Base class for warnings about dubious runtime behavior.")
TALEXC_SIMPLE(SyntaxWarning, Warning, "Base class for warnings about dubious syntax.")
TALEXC_SIMPLE(UnicodeWarning, Warning,
              "Base class for warnings about Unicode related problems, mostly\n"
              "related to conversion problems.")
TALEXC_SIMPLE(UserWarning, Warning, "Base class for warnings generated by user code.")

/* ---- MemoryError and its free list ------------------------------------ */

/* Raising MemoryError must work when memory is exhausted, so instances of
   the exact class are recycled through a small free list filled at start-up. */
static constexpr int EXC_MEMERRORS_MAX = 16;
// Used as a stack in which the first exc_memerrors_count slots are filled. Parked objects have
// been cleared, are untracked and have no owner, so their reference count has to be set again when
// they leave.
static TalObject *exc_memerrors_free[EXC_MEMERRORS_MAX];
static int exc_memerrors_count = 0;
/* Handed out (shared) when the list is empty and allocation fails too. */
static TalObject *exc_memerror_last_resort = nullptr;

// Pops the newest entry, so a count of 16 hands out slot 15 and leaves 15. The caller must have
// checked that the count is above zero.
static TalObject *exc_memerror_reuse(TalObject *args) {
    TalObject *self = exc_memerrors_free[--exc_memerrors_count];
    TalBaseExceptionObject *e = EXC(self);
    // The object was parked from its dealloc, after its last reference had gone, so it starts
    // again with a single one owned by the caller.
    Tal_SET_REFCNT(self, 1);
    e->args = args != nullptr ? Tal_NewRef(args) : TalTuple_New(0);
    // Only args and this flag need resetting, since _TalExc_BaseClear set the other fields to null
    // before the object was parked.
    e->suppress_context = 0;
    // Undoes the untracking done by exc_memerror_dealloc, so the collector sees the object again
    // once it is in use.
    TalObject_GC_Track(self);
    return self;
}

static TalObject *exc_memerror_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    // Subclasses must not draw from the list: its objects have the exact MemoryError type and
    // size, and a subclass instance may need more room.
    if (type == &_TalExc_MemoryError_Type && exc_memerrors_count > 0) {
        return exc_memerror_reuse(args);
    }
    return _TalExc_BaseNew(type, args, kwds);
}

// Parks an exact MemoryError in place of freeing it. Subclass instances, and objects that arrive
// when the list is full, take the normal route through _TalExc_BaseDealloc.
static void exc_memerror_dealloc(TalObject *self) {
    if (!Tal_IS_TYPE(self, &_TalExc_MemoryError_Type) || exc_memerrors_count >= EXC_MEMERRORS_MAX) {
        _TalExc_BaseDealloc(self);
        return;
    }
    TalObject_GC_UnTrack(self);
    // Clearing before parking lets go of the traceback, context and arguments, which could
    // otherwise keep whole frames alive for as long as the object sits in the list.
    _TalExc_BaseClear(self);
    exc_memerrors_free[exc_memerrors_count++] = self;
}

TalTypeObject _TalExc_MemoryError_Type = _TalExc_MakeType({
    .name = "MemoryError",
    .doc = "Out of memory.",
    .base = &_TalExc_Exception_Type,
    .tp_new = exc_memerror_new,
    .tp_dealloc = exc_memerror_dealloc,
});

// Fills the list to 16 and creates the last-resort object. It can be called again: the loop only
// tops the list up, and an existing last-resort object is kept.
int _TalExc_InitMemoryErrors(void) {
    TalTypeObject *type = &_TalExc_MemoryError_Type;
    while (exc_memerrors_count < EXC_MEMERRORS_MAX) {
        // Calls _TalExc_BaseNew directly because exc_memerror_new would take back the object just
        // parked. The count would then swing between 1 and 0 and the loop would never end.
        TalObject *self = _TalExc_BaseNew(type, nullptr, nullptr);
        if (self == nullptr) {
            return -1;
        }
        Tal_DECREF(self); /* lands in the free list */
    }
    if (exc_memerror_last_resort == nullptr) {
        // Made by a fresh allocation too, so it does not use up a list entry. The static pointer
        // owns a reference, which keeps the object from reaching its dealloc when borrowers drop
        // theirs.
        exc_memerror_last_resort = _TalExc_BaseNew(type, nullptr, nullptr);
        if (exc_memerror_last_resort == nullptr) {
            return -1;
        }
    }
    return 0;
}

// Returns a new reference, trying the free list first, then a normal allocation, then the shared
// object. The result is null only if all three have nothing to give, which includes a failure
// before _TalExc_InitMemoryErrors made the shared object.
TalObject *_TalExc_TakeMemoryError(void) {
    if (exc_memerrors_count > 0) {
        return exc_memerror_reuse(nullptr);
    }
    TalObject *self = _TalExc_BaseNew(&_TalExc_MemoryError_Type, nullptr, nullptr);
    if (self != nullptr) {
        return self;
    }
    // The failed allocation may have left an error set, which must not remain pending beside the
    // exception being returned.
    TalErr_Clear();
    return Tal_XNewRef(exc_memerror_last_resort);
}

/* ---- the TalExc_* pointers -------------------------------------------- */

// clang-format off
#define TALEXC_POINTER(name) TalObject *TalExc_##name = (TalObject *)&_TalExc_##name##_Type;
// The pointers and the exc_all_types table expand from the same list, so a class added to
// TALEXC_FOR_EACH gets its public pointer and is also readied at start-up.
TALEXC_FOR_EACH(TALEXC_POINTER)
#undef TALEXC_POINTER
// clang-format on
/* Old names of OSError. */
TalObject *TalExc_EnvironmentError = (TalObject *)&_TalExc_OSError_Type;
// Both names point to the same type object as OSError, so matching against any of the three gives
// the same answer.
TalObject *TalExc_IOError = (TalObject *)&_TalExc_OSError_Type;

TalTypeObject *_TalErr_TracebackType = nullptr;

/* ---- initialisation ----------------------------------------------------- */

/* Every class, each after its bases. */
#define TALEXC_TYPE_ADDRESS(name) &_TalExc_##name##_Type,
// The order is a requirement: exc_inherit_from_base copies from the direct base only, so a class
// placed ahead of its base would copy slots that are still empty.
static TalTypeObject *const exc_all_types[] = {TALEXC_FOR_EACH(TALEXC_TYPE_ADDRESS)};
#undef TALEXC_TYPE_ADDRESS

extern "C" TalObject *_TalWarnings_InitModule(void);

// Must succeed before any exception is created, since most classes have no tp_alloc or tp_new
// until the loop has run. It stops at the first failure and returns -1, leaving later classes
// unready.
int _TalExc_InitTypes(void) {
    if (_TalExc_InitGroupTypes() < 0) {
        return -1;
    }
    for (TalTypeObject *type : exc_all_types) {
        exc_inherit_from_base(type);
        if (TalType_Ready(type) < 0) {
            return -1;
        }
    }
    // Has to follow the loop, because creating a MemoryError uses the tp_alloc that the class
    // inherits there.
    if (_TalExc_InitMemoryErrors() < 0) {
        return -1;
    }
    /* The warnings machinery works natively without its module; a refused
       registration only hides it from Talvo code. */
    if (TalImport_AppendInittab("_warnings", _TalWarnings_InitModule) < 0) {
        // Clearing the error lets the function return 0 without leaving an exception pending.
        TalErr_Clear();
    }
    return 0;
}

/* ---- accessors of exception objects ------------------------------------ */

TalObject *TalException_GetTraceback(TalObject *exc) { return Tal_XNewRef(EXC(exc)->traceback); }

// Takes None or a traceback and stores None as null. A null tb is refused, so callers clear the
// field by passing None. The caller keeps its own reference.
int TalException_SetTraceback(TalObject *exc, TalObject *tb) {
    if (tb == nullptr || (tb != Tal_None && !exc_is_traceback(tb))) {
        TalErr_SetString(TalExc_TypeError, "__traceback__ must be a traceback or None");
        return -1;
    }
    Tal_XSETREF(EXC(exc)->traceback, tb == Tal_None ? nullptr : Tal_NewRef(tb));
    return 0;
}

// Returns a new reference, or null without an error when no cause is set, unlike the __cause__
// getter, which gives None. The traceback and context accessors follow the same convention.
TalObject *TalException_GetCause(TalObject *exc) { return Tal_XNewRef(EXC(exc)->cause); }

// Takes over the caller's reference to cause, which may be null to clear it. Nothing checks that
// it is an exception; exc_set_cause does that for Talvo code.
void TalException_SetCause(TalObject *exc, TalObject *cause) {
    EXC(exc)->suppress_context = 1;
    Tal_XSETREF(EXC(exc)->cause, cause);
}

TalObject *TalException_GetContext(TalObject *exc) { return Tal_XNewRef(EXC(exc)->context); }

// Takes over the caller's reference and accepts null, like TalException_SetCause, but leaves
// suppress_context alone.
void TalException_SetContext(TalObject *exc, TalObject *context) { Tal_XSETREF(EXC(exc)->context, context); }

TalObject *TalException_GetArgs(TalObject *exc) { return Tal_NewRef(EXC(exc)->args); }

// Unlike the cause and context setters, this one takes its own reference and the caller keeps its
// own. The args must be a non-null tuple, because it is stored unchecked and the str and repr code
// read it with tuple macros.
void TalException_SetArgs(TalObject *exc, TalObject *args) {
    Tal_INCREF(args);
    Tal_XSETREF(EXC(exc)->args, args);
}

// Native entry to the same code as the add_note method. The type check is needed here because
// exc_add_note works purely through attributes and would otherwise accept any object that allows
// them. The None it returns on success is dropped and turned into 0.
int _TalException_AddNote(TalObject *exc, TalObject *note) {
    if (!TalExceptionInstance_Check(exc)) {
        TalErr_Format(TalExc_TypeError, "exception expected, got %.200s", Tal_TYPE(exc)->tp_name);
        return -1;
    }
    TalObject *res = exc_add_note(exc, note);
    if (res == nullptr) {
        return -1;
    }
    Tal_DECREF(res);
    return 0;
}
