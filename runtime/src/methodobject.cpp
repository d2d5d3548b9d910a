/* Native function objects made from method-table entries (one fast-call
   function per calling convention), bound methods of Talvo-level
   callables, instance-method descriptors, and the reading of signature
   lines in documentation strings. Part of libtalvo3.14, built from
   runtime/src with the rest of the runtime. */
#include "internal/call.h"
#include "internal/state.h"

#include <cstddef>

namespace {

// Turns method-table entries into callable objects and pairs callables with an instance.
// TalCMethod_New picks a calling function from the entry's flags once, at creation, and stores it
// in the object; later calls go straight to it, or through cf_call for the positional-tuple
// conventions. Binding an instance-method descriptor to an object yields a bound method from
// TalMethod_New, whose call puts self in front of the arguments and forwards to the wrapped
// callable. The documentation helpers split an entry's text into signature and prose for the
// native objects' attributes. Objects are handed to the collector after their fields are filled
// and withdrawn before they are released.
constexpr const char *kRecursionWhere = " while calling a Talvo object";

/* Flags that only say how a method is placed in a type. */
constexpr int kPlacementFlags = METH_CLASS | METH_STATIC | METH_COEXIST;
/* Flags that choose the calling convention. */
constexpr int kConventionFlags = METH_VARARGS | METH_FASTCALL | METH_NOARGS | METH_O | METH_KEYWORDS | METH_METHOD;

// The cast is unchecked. It also serves TalCMethodObject, because that struct holds its
// TalCFunctionObject part at the start.
inline TalCFunctionObject *cf(TalObject *op) { return (TalCFunctionObject *)op; }
inline const char *cf_name(TalObject *op) { return cf(op)->m_ml->ml_name; }
// Borrowed, and may be NULL. This is the stored object even for a static method; calls use
// cf_call_self instead.
inline TalObject *cf_self(TalObject *op) { return cf(op)->m_self; }
/* What the native function receives as self: static methods keep their type
   for their names, but are called without a bound object. */
inline TalObject *cf_call_self(TalObject *op) {
    return (cf(op)->m_ml->ml_flags & METH_STATIC) ? nullptr : cf(op)->m_self;
}

/* ---- documentation strings ------------------------------------------ */

constexpr char kSignatureEnd[] = ")\n--\n\n";
// The terminating NUL is taken off, which leaves 6: the parenthesis, a newline, two dashes and two
// newlines.
constexpr size_t kSignatureEndLength = sizeof(kSignatureEnd) - 1;

/* The '(' that opens the signature, when doc starts with the last component
   of name followed by '('. */
const char *doc_find_signature(const char *name, const char *doc) {
    if (name == nullptr || doc == nullptr) {
        return nullptr;
    }
    const char *dot = strrchr(name, '.');
    if (dot != nullptr) {
        name = dot + 1;
    }
    size_t length = strlen(name);
    // A successful strncmp proves that doc has at least length characters, so doc[length] is at
    // worst the terminating NUL.
    if (strncmp(doc, name, length) != 0 || doc[length] != '(') {
        return nullptr;
    }
    return doc + length;
}

/* The text after the end marker of a signature that starts at `start`, or
   NULL when an empty line comes before the marker. */
const char *doc_skip_signature(const char *start) {
    for (const char *p = start; *p != '\0'; p++) {
        // The marker is tested before the empty line because it ends in two newlines itself;
        // matching at the ')' returns before the scan can reach them.
        if (*p == ')' && strncmp(p, kSignatureEnd, kSignatureEndLength) == 0) {
            return p + kSignatureEndLength;
        }
        // Reading p[1] stays inside the string, since p[0] is not the terminating NUL here.
        // Stopping at an empty line keeps a marker further down in the prose from being taken for
        // the end of this signature.
        if (p[0] == '\n' && p[1] == '\n') {
            return nullptr;
        }
    }
    return nullptr;
}

const char *doc_skip_blanks(const char *p, const char *end) {
    while (p < end && (*p == ' ' || *p == '\n')) {
        p++;
    }
    return p;
}

/* Skips a leading "$module", "$self" or "$type" parameter of the text
   inside the parentheses, together with a "/" that only made it
   positional. */
const char *doc_skip_marker_parameter(const char *p, const char *end) {
    p = doc_skip_blanks(p, end);
    if (p >= end || *p != '$') {
        return p;
    }
    p++;
    while (p < end && (isalnum((unsigned char)*p) || *p == '_')) {
        p++;
    }
    p = doc_skip_blanks(p, end);
    if (p < end && *p == ',') {
        p = doc_skip_blanks(p + 1, end);
        // A "/" directly after the marker parameter would have nothing left in front of it once
        // that parameter is gone, so it is dropped too, with its comma if one follows. A "/" later
        // in the list is kept because it still applies to the remaining parameters.
        if (p < end && *p == '/') {
            const char *after = doc_skip_blanks(p + 1, end);
            if (after < end && *after == ',') {
                p = doc_skip_blanks(after + 1, end);
            } else if (after < end && *after == ')') {
                p = after;
            }
        }
    }
    return p;
}

/* ---- native function objects ----------------------------------------- */

int cf_refuse_kwnames(TalObject *func, TalObject *kwnames) {
    if (kwnames != nullptr && TalTuple_GET_SIZE(kwnames) != 0) {
        TalErr_Format(TalExc_TypeError, "%.200s() takes no keyword arguments", cf_name(func));
        return -1;
    }
    return 0;
}

// The entry stores every native function under one pointer type, and this converts it back to the
// signature it is called with. F must match the entry's flags; nothing checks this at run time.
// cf_vectorcall_for and cf_call keep the two in step.
template <typename F> F cf_meth(TalObject *func) { return (F)(void (*)(void))cf(func)->m_ml->ml_meth; }

TalObject *cf_vectorcall_fastcall(TalObject *func, TalObject *const *args, size_t nargsf, TalObject *kwnames) {
    // The order matters: when keywords are refused, the second test does not run, so no recursion
    // level is taken and none has to be given back. A nonzero result from Tal_EnterRecursiveCall
    // likewise means that the level was not taken, so the early return must not call
    // Tal_LeaveRecursiveCall.
    if (cf_refuse_kwnames(func, kwnames) < 0 || Tal_EnterRecursiveCall(kRecursionWhere)) {
        return nullptr;
    }
    // nargsf may carry the scratch-slot flag next to the count, so the count has to be taken out
    // with TalVectorcall_NARGS before it reaches native code.
    TalObject *result = cf_meth<TalCFunctionFast>(func)(cf_call_self(func), args, TalVectorcall_NARGS(nargsf));
    Tal_LeaveRecursiveCall();
    return result;
}

// kwnames is passed on untouched and may be NULL. The values of the keywords follow the positional
// ones in args and are not part of the count, so the native function has to find them at
// args[nargs] onwards.
TalObject *cf_vectorcall_fastcall_keywords(TalObject *func, TalObject *const *args, size_t nargsf,
                                           TalObject *kwnames) {
    if (Tal_EnterRecursiveCall(kRecursionWhere)) {
        return nullptr;
    }
    TalObject *result = cf_meth<TalCFunctionFastWithKeywords>(func)(cf_call_self(func), args,
                                                                    TalVectorcall_NARGS(nargsf), kwnames);
    Tal_LeaveRecursiveCall();
    return result;
}

TalObject *cf_vectorcall_method(TalObject *func, TalObject *const *args, size_t nargsf, TalObject *kwnames) {
    if (Tal_EnterRecursiveCall(kRecursionWhere)) {
        return nullptr;
    }
    // The cast holds because this function is chosen only for flags with METH_METHOD, and
    // TalCMethod_New allocates a TalCMethodObject for those. The class passed on is the one stored
    // at creation, which need not be the type of self.
    TalTypeObject *cls = ((TalCMethodObject *)func)->mm_class;
    TalObject *result =
        cf_meth<TalCMethod>(func)(cf_call_self(func), cls, args, (size_t)TalVectorcall_NARGS(nargsf), kwnames);
    Tal_LeaveRecursiveCall();
    return result;
}

TalObject *cf_vectorcall_noargs(TalObject *func, TalObject *const *args, size_t nargsf, TalObject *kwnames) {
    (void)args;
    if (cf_refuse_kwnames(func, kwnames) < 0) {
        return nullptr;
    }
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    // Argument errors are reported before the recursion level is taken, so these returns need no
    // matching leave.
    if (nargs != 0) {
        TalErr_Format(TalExc_TypeError, "%.200s() takes no arguments (%zd given)", cf_name(func), nargs);
        return nullptr;
    }
    if (Tal_EnterRecursiveCall(kRecursionWhere)) {
        return nullptr;
    }
    // The native function has the two-argument signature shared with METH_O and gets NULL in the
    // place of the argument.
    TalObject *result = cf_meth<TalCFunction>(func)(cf_call_self(func), nullptr);
    Tal_LeaveRecursiveCall();
    return result;
}

TalObject *cf_vectorcall_o(TalObject *func, TalObject *const *args, size_t nargsf, TalObject *kwnames) {
    if (cf_refuse_kwnames(func, kwnames) < 0) {
        return nullptr;
    }
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    // args[0] may be read below only because the count has been proved to be exactly 1.
    if (nargs != 1) {
        TalErr_Format(TalExc_TypeError, "%.200s() takes exactly one argument (%zd given)", cf_name(func), nargs);
        return nullptr;
    }
    if (Tal_EnterRecursiveCall(kRecursionWhere)) {
        return nullptr;
    }
    TalObject *result = cf_meth<TalCFunction>(func)(cf_call_self(func), args[0]);
    Tal_LeaveRecursiveCall();
    return result;
}

/* The call slot. Positional-tuple conventions take the tuple as it is;
   the others go through their fast-call function. */
TalObject *cf_call(TalObject *func, TalObject *args, TalObject *kwargs) {
    int flags = cf(func)->m_ml->ml_flags & ~kPlacementFlags;
    // Conventions without METH_VARARGS have a stored fast-call function, which TalVectorcall_Call
    // uses after unpacking the tuple and dict. Taking this path for METH_VARARGS would fail, since
    // its stored pointer is NULL.
    if (!(flags & METH_VARARGS)) {
        return TalVectorcall_Call(func, args, kwargs);
    }
    TalObject *result;
    if (flags & METH_KEYWORDS) {
        result = cf_meth<TalCFunctionWithKeywords>(func)(cf_call_self(func), args, kwargs);
    } else {
        // An empty dict is accepted like NULL, matching how cf_refuse_kwnames treats an empty
        // tuple.
        if (kwargs != nullptr && TalDict_Size(kwargs) != 0) {
            TalErr_Format(TalExc_TypeError, "%.200s() takes no keyword arguments", cf_name(func));
            return nullptr;
        }
        result = cf_meth<TalCFunction>(func)(cf_call_self(func), args);
    }
    // Checks that the native function kept to the rule that a NULL result comes with an exception
    // and a real result comes without one.
    return _TalCall_CheckResult(func, result);
}

/* The fast-call function of a convention; false for a combination that
   makes no sense. Positional-tuple conventions have none: they are called
   through the call slot with the tuple and dict they expect. */
bool cf_vectorcall_for(int flags, vectorcallfunc *out) {
    // Placement flags are masked out first, so METH_CLASS | METH_O is handled as METH_O. The cases
    // compare the whole remaining combination: METH_KEYWORDS alone, METH_NOARGS | METH_KEYWORDS
    // and METH_METHOD | METH_FASTCALL without keywords all end in the default. On false, *out is
    // left unset and must not be read.
    switch (flags & kConventionFlags) {
    case METH_VARARGS:
    case METH_VARARGS | METH_KEYWORDS:
        *out = nullptr;
        return true;
    case METH_FASTCALL:
        *out = cf_vectorcall_fastcall;
        return true;
    case METH_FASTCALL | METH_KEYWORDS:
        *out = cf_vectorcall_fastcall_keywords;
        return true;
    case METH_NOARGS:
        *out = cf_vectorcall_noargs;
        return true;
    case METH_O:
        *out = cf_vectorcall_o;
        return true;
    case METH_METHOD | METH_FASTCALL | METH_KEYWORDS:
        *out = cf_vectorcall_method;
        return true;
    default:
        return false;
    }
}

// Serves both native types. Untracking comes first so that the collector cannot visit an object
// whose references are being dropped. Weak references are cleared while the fields are still
// intact.
void cf_dealloc(TalObject *op) {
    TalCFunctionObject *m = cf(op);
    TalObject_GC_UnTrack(op);
    if (m->m_weakreflist != nullptr) {
        TalObject_ClearWeakRefs(op);
    }
    Tal_XDECREF(m->m_self);
    Tal_XDECREF(m->m_module);
    // mm_class exists only in the larger struct, so the exact type decides whether it may be
    // touched. cf_traverse uses the same test; the two must cover the same references.
    if (Tal_IS_TYPE(op, &TalCMethod_Type)) {
        Tal_XDECREF(((TalCMethodObject *)op)->mm_class);
    }
    TalObject_GC_Del(op);
}

int cf_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(cf(op)->m_self);
    Tal_VISIT(cf(op)->m_module);
    if (Tal_IS_TYPE(op, &TalCMethod_Type)) {
        Tal_VISIT(((TalCMethodObject *)op)->mm_class);
    }
    return 0;
}

// Tells plain functions from methods for the repr, the qualified name and pickling. A static
// method whose stored self is a type counts as a method here, although its native function is
// called with no self.
bool cf_is_function(TalObject *op) {
    TalObject *self = cf_self(op);
    return self == nullptr || TalModule_Check(self);
}

TalObject *cf_repr(TalObject *op) {
    if (cf_is_function(op)) {
        return TalUnicode_FromFormat("<built-in function %s>", cf_name(op));
    }
    TalObject *self = cf_self(op);
    return TalUnicode_FromFormat("<built-in method %s of %s object at %p>", cf_name(op), Tal_TYPE(self)->tp_name,
                                 (void *)self);
}

// Self is compared by identity and the native function by address. Two objects made separately
// from one entry for the same self are therefore equal, while entries with equal selves that are
// distinct objects are not. Ordering operators and other types get NotImplemented.
TalObject *cf_richcompare(TalObject *a, TalObject *b, int op) {
    if ((op != Tal_EQ && op != Tal_NE) || !TalCFunction_Check(a) || !TalCFunction_Check(b)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    bool equal = cf(a)->m_self == cf(b)->m_self && cf(a)->m_ml->ml_meth == cf(b)->m_ml->ml_meth;
    return TalBool_FromLong(op == Tal_EQ ? equal : !equal);
}

// Combines the same two pointers that cf_richcompare compares, so equal objects hash alike.
Tal_hash_t cf_hash(TalObject *op) {
    Tal_hash_t x = Tal_HashPointer(cf(op)->m_self);
    x ^= Tal_HashPointer((void *)cf(op)->m_ml->ml_meth);
    // -1 is the error value of a hash function, so a real result of -1 is moved to -2.
    return x == -1 ? -2 : x;
}

// Separates the two meanings of NULL from the documentation helpers: without an exception the text
// is absent and becomes None, with one the NULL is passed on as a failure. Takes over the
// reference to value and returns it.
TalObject *none_if_null(TalObject *value) {
    if (value == nullptr && !TalErr_Occurred()) {
        return Tal_NewRef(Tal_None);
    }
    return value;
}

TalObject *cf_get_doc(TalObject *op, void *) {
    return none_if_null(_TalDoc_WithoutSignature(cf_name(op), cf(op)->m_ml->ml_doc));
}

TalObject *cf_get_text_signature(TalObject *op, void *) {
    return none_if_null(_TalDoc_TextSignature(cf_name(op), cf(op)->m_ml->ml_doc));
}

TalObject *cf_get_name(TalObject *op, void *) { return TalUnicode_FromString(cf_name(op)); }

TalObject *cf_get_qualname(TalObject *op, void *) {
    if (cf_is_function(op)) {
        return TalUnicode_FromString(cf_name(op));
    }
    TalObject *self = cf_self(op);
    // When self is a type, as for class and static methods, that type itself gives the prefix;
    // otherwise the type of self does. A method "make" stored with type T as self is thus
    // "T.make", and so is one bound to an instance of T.
    TalTypeObject *type = TalType_Check(self) ? (TalTypeObject *)self : Tal_TYPE(self);
    TalObject *type_qualname = TalType_GetQualName(type);
    if (type_qualname == nullptr) {
        return nullptr;
    }
    TalObject *result = TalUnicode_FromFormat("%U.%s", type_qualname, cf_name(op));
    Tal_DECREF(type_qualname);
    return result;
}

TalObject *cf_get_self(TalObject *op, void *) {
    TalObject *self = cf_self(op);
    // A missing self is shown as None, since an attribute getter may not return NULL without an
    // exception.
    return Tal_NewRef(self != nullptr ? self : Tal_None);
}

/* getattr from the builtins, for __reduce__. */
TalObject *call_builtin_getattr(void) {
    TalObject *builtins = _TalInterpreterState_GET()->builtins;
    TalObject *getattr = builtins != nullptr ? _TalDict_GetItemStringWithError(builtins, "getattr") : nullptr;
    if (getattr == nullptr) {
        if (!TalErr_Occurred()) {
            TalErr_SetString(TalExc_RuntimeError, "lost builtins.getattr");
        }
        return nullptr;
    }
    return Tal_NewRef(getattr);
}

// A function reduces to its bare name, to be found again by name. A method reduces to getattr with
// (self, name), so restoring it looks the name up on the restored self.
TalObject *cf_reduce(TalObject *op, TalObject *) {
    if (cf_is_function(op)) {
        return TalUnicode_FromString(cf_name(op));
    }
    TalObject *getattr = call_builtin_getattr();
    if (getattr == nullptr) {
        return nullptr;
    }
    // "N" hands over the reference owned here, so getattr must not be released afterwards; "O"
    // makes a new reference for the borrowed self.
    return Tal_BuildValue("N(Os)", getattr, cf_self(op), cf_name(op));
}

TalGetSetDef cf_getset[] = {
    {"__doc__", cf_get_doc, nullptr, nullptr, nullptr},
    {"__name__", cf_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", cf_get_qualname, nullptr, nullptr, nullptr},
    {"__text_signature__", cf_get_text_signature, nullptr, nullptr, nullptr},
    {"__self__", cf_get_self, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The flags are 0, not Tal_READONLY as in the member tables of the other types, so __module__ can
// be assigned. It refers to the same field that cf_dealloc releases.
TalMemberDef cf_members[] = {
    {"__module__", _Tal_T_OBJECT, offsetof(TalCFunctionObject, m_module), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalMethodDef cf_methods[] = {
    {"__reduce__", _TalCFunction_CAST(cf_reduce), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

/* ---- bound methods ---------------------------------------------------- */

struct MethodObject {
    TalObject_HEAD
    TalObject *im_func;
    TalObject *im_self;
    TalObject *im_weakreflist;
    vectorcallfunc vectorcall;
};

inline MethodObject *mo(TalObject *op) { return (MethodObject *)op; }

/* Calls im_func with im_self in front of the arguments. With the scratch
   slot lent, self goes into args[-1] for the length of the call. */
TalObject *method_vectorcall(TalObject *method, TalObject *const *args, size_t nargsf, TalObject *kwnames) {
    TalObject *self = mo(method)->im_self;
    TalObject *func = mo(method)->im_func;
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    // The flag is the caller's promise that args[-1] may be overwritten for a while, which saves
    // copying the arguments. The old value has to be put back because the slot still belongs to
    // the caller, who may have something of its own in it.
    if (nargsf & TAL_VECTORCALL_ARGUMENTS_OFFSET) {
        TalObject **newargs = (TalObject **)args - 1;
        TalObject *saved = newargs[0];
        newargs[0] = self;
        // The flag is not passed on, since there is no spare slot in front of newargs. kwnames
        // needs no change: the positional count grows by one and the keyword values still follow
        // directly.
        TalObject *result = TalObject_Vectorcall(func, newargs, (size_t)(nargs + 1), kwnames);
        newargs[0] = saved;
        return result;
    }
    // Keyword values sit in args too and must be copied with the rest. With 2 positional arguments
    // and 1 keyword, total is 3, 4 slots are filled, and the count passed on is 3 because keyword
    // values are not counted.
    Tal_ssize_t total = nargs + (kwnames != nullptr ? TalTuple_GET_SIZE(kwnames) : 0);
    // With nothing to copy, the local variable self serves as a one-element array. kwnames can be
    // at most an empty tuple here, so NULL says the same.
    if (total == 0) {
        return TalObject_Vectorcall(func, &self, 1, nullptr);
    }
    TalObject *small[8];
    TalObject **newargs = small;
    // One slot goes to self, so up to 7 values fit in the local array; 8 values need 9 slots and
    // go to the heap.
    if (total + 1 > (Tal_ssize_t)Tal_ARRAY_LENGTH(small)) {
        newargs = TalMem_New(TalObject *, total + 1);
        if (newargs == nullptr) {
            TalErr_NoMemory();
            return nullptr;
        }
    }
    newargs[0] = self;
    // The pointers are copied without taking references. The caller's array keeps the objects
    // alive until the call returns.
    memcpy(newargs + 1, args, (size_t)total * sizeof(TalObject *));
    TalObject *result = TalObject_Vectorcall(func, newargs, (size_t)(nargs + 1), kwnames);
    if (newargs != small) {
        TalMem_Free(newargs);
    }
    return result;
}

void method_dealloc(TalObject *op) {
    TalObject_GC_UnTrack(op);
    if (mo(op)->im_weakreflist != nullptr) {
        TalObject_ClearWeakRefs(op);
    }
    Tal_DECREF(mo(op)->im_func);
    Tal_XDECREF(mo(op)->im_self);
    TalObject_GC_Del(op);
}

int method_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(mo(op)->im_func);
    Tal_VISIT(mo(op)->im_self);
    return 0;
}

/* Attributes of a method object: those of its own type first, then those
   of the function it wraps. */
TalObject *method_getattr_then_func(TalObject *obj, TalObject *name, TalObject *func) {
    TalTypeObject *tp = Tal_TYPE(obj);
    TalObject *descr = _TalType_LookupRef(tp, name);
    if (descr != nullptr) {
        descrgetfunc get = Tal_TYPE(descr)->tp_descr_get;
        // A type attribute without a getter is the value itself, and the reference from the lookup
        // passes to the caller.
        if (get == nullptr) {
            return descr;
        }
        TalObject *result = get(descr, obj, (TalObject *)tp);
        Tal_DECREF(descr);
        return result;
    }
    // NULL from the lookup may also mean failure, and going on to func would hide that exception.
    if (TalErr_Occurred()) {
        return nullptr;
    }
    return TalObject_GetAttr(func, name);
}

TalObject *method_getattro(TalObject *obj, TalObject *name) {
    return method_getattr_then_func(obj, name, mo(obj)->im_func);
}

/* The name of a callable for a repr: __qualname__, else __name__, else "?". */
TalObject *method_func_name(TalObject *func) {
    for (const char *attr : {"__qualname__", "__name__"}) {
        TalObject *name = nullptr;
        if (TalObject_GetOptionalAttrString(func, attr, &name) < 0) {
            return nullptr;
        }
        if (name != nullptr) {
            // The callers format the name with %U, which needs a string object. Any other value is
            // dropped and the next attribute is tried.
            if (TalUnicode_Check(name)) {
                return name;
            }
            Tal_DECREF(name);
        }
    }
    return TalUnicode_FromString("?");
}

TalObject *method_repr(TalObject *op) {
    TalObject *name = method_func_name(mo(op)->im_func);
    if (name == nullptr) {
        return nullptr;
    }
    TalObject *result = TalUnicode_FromFormat("<bound method %U of %R>", name, mo(op)->im_self);
    Tal_DECREF(name);
    return result;
}

TalObject *method_richcompare(TalObject *a, TalObject *b, int op) {
    if ((op != Tal_EQ && op != Tal_NE) || !TalMethod_Check(a) || !TalMethod_Check(b)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    int equal = 0;
    // The cheap identity test comes first, so the functions' own comparison, which may run
    // arbitrary code and fail, is skipped for different selves. Selves that are equal but distinct
    // give unequal methods.
    if (mo(a)->im_self == mo(b)->im_self) {
        equal = TalObject_RichCompareBool(mo(a)->im_func, mo(b)->im_func, Tal_EQ);
        if (equal < 0) {
            return nullptr;
        }
    }
    return TalBool_FromLong(op == Tal_EQ ? equal : !equal);
}

// The function is hashed by value and self by address, in line with method_richcompare. An
// unhashable self, such as a list, therefore still gives a hashable method; an unhashable function
// makes this fail with -1.
Tal_hash_t method_hash(TalObject *op) {
    Tal_hash_t y = TalObject_Hash(mo(op)->im_func);
    if (y == -1) {
        return -1;
    }
    Tal_hash_t x = Tal_HashPointer(mo(op)->im_self) ^ y;
    return x == -1 ? -2 : x;
}

/* A bound method stays bound to its own self. */
TalObject *method_descr_get(TalObject *meth, TalObject *, TalObject *) { return Tal_NewRef(meth); }

TalObject *method_new(TalTypeObject *, TalObject *args, TalObject *kwargs) {
    if (!_TalArg_NoKeywords("method", kwargs)) {
        return nullptr;
    }
    TalObject *func, *self;
    if (!TalArg_UnpackTuple(args, "method", 2, 2, &func, &self)) {
        return nullptr;
    }
    if (!TalCallable_Check(func)) {
        TalErr_SetString(TalExc_TypeError, "first argument must be callable");
        return nullptr;
    }
    // None is refused here, at the constructor called from Talvo code. TalMethod_New itself
    // refuses only NULL.
    if (self == nullptr || self == Tal_None) {
        TalErr_SetString(TalExc_TypeError, "instance must not be None");
        return nullptr;
    }
    return TalMethod_New(func, self);
}

TalObject *method_get_doc(TalObject *op, void *) { return TalObject_GetAttrString(mo(op)->im_func, "__doc__"); }

// The function's __name__ is used, so restoring depends on self having the method under that name.
TalObject *method_reduce(TalObject *op, TalObject *) {
    TalObject *name = TalObject_GetAttrString(mo(op)->im_func, "__name__");
    if (name == nullptr) {
        return nullptr;
    }
    TalObject *getattr = call_builtin_getattr();
    if (getattr == nullptr) {
        // name is still owned here and has to be released by hand. Further down, "N" gives both
        // name and getattr to the result.
        Tal_DECREF(name);
        return nullptr;
    }
    return Tal_BuildValue("N(ON)", getattr, mo(op)->im_self, name);
}

// Both members are read-only because the hash and the equality of a bound method depend on them.
TalMemberDef method_members[] = {
    {"__func__", _Tal_T_OBJECT, offsetof(MethodObject, im_func), Tal_READONLY,
     "the function (or other callable) implementing a method"},
    {"__self__", _Tal_T_OBJECT, offsetof(MethodObject, im_self), Tal_READONLY,
     "the instance to which a method is bound"},
    {nullptr, 0, 0, 0, nullptr},
};

TalGetSetDef method_getset[] = {
    {"__doc__", method_get_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalMethodDef method_methods[] = {
    {"__reduce__", _TalCFunction_CAST(method_reduce), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

/* ---- instance methods -------------------------------------------------- */

struct InstanceMethodObject {
    TalObject_HEAD
    TalObject *func;
};

inline InstanceMethodObject *imo(TalObject *op) { return (InstanceMethodObject *)op; }

void instancemethod_dealloc(TalObject *op) {
    TalObject_GC_UnTrack(op);
    Tal_DECREF(imo(op)->func);
    TalObject_GC_Del(op);
}

int instancemethod_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(imo(op)->func);
    return 0;
}

// Called directly, the wrapper adds no self; that happens only after instancemethod_descr_get has
// bound it.
TalObject *instancemethod_call(TalObject *op, TalObject *args, TalObject *kwargs) {
    return TalObject_Call(imo(op)->func, args, kwargs);
}

TalObject *instancemethod_descr_get(TalObject *descr, TalObject *obj, TalObject *) {
    TalObject *func = imo(descr)->func;
    // A NULL obj means access through the class, which yields the wrapped callable itself and not
    // the wrapper. Access through an instance makes a new bound method.
    if (obj == nullptr) {
        return Tal_NewRef(func);
    }
    return TalMethod_New(func, obj);
}

TalObject *instancemethod_getattro(TalObject *obj, TalObject *name) {
    return method_getattr_then_func(obj, name, imo(obj)->func);
}

TalObject *instancemethod_repr(TalObject *op) {
    TalObject *name = method_func_name(imo(op)->func);
    if (name == nullptr) {
        return nullptr;
    }
    TalObject *result = TalUnicode_FromFormat("<instancemethod %U at %p>", name, (void *)op);
    Tal_DECREF(name);
    return result;
}

TalObject *instancemethod_richcompare(TalObject *a, TalObject *b, int op) {
    if ((op != Tal_EQ && op != Tal_NE) || !Tal_IS_TYPE(a, &TalInstanceMethod_Type) ||
        !Tal_IS_TYPE(b, &TalInstanceMethod_Type)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    // Two wrappers are equal when their callables are. A negative result is a failed comparison
    // and must not be turned into a bool.
    int equal = TalObject_RichCompareBool(imo(a)->func, imo(b)->func, Tal_EQ);
    if (equal < 0) {
        return nullptr;
    }
    return TalBool_FromLong(op == Tal_EQ ? equal : !equal);
}

TalObject *instancemethod_new(TalTypeObject *, TalObject *args, TalObject *kwargs) {
    if (!_TalArg_NoKeywords("instancemethod", kwargs)) {
        return nullptr;
    }
    TalObject *func;
    if (!TalArg_UnpackTuple(args, "instancemethod", 1, 1, &func)) {
        return nullptr;
    }
    if (!TalCallable_Check(func)) {
        TalErr_SetString(TalExc_TypeError, "first argument must be callable");
        return nullptr;
    }
    return TalInstanceMethod_New(func);
}

TalObject *instancemethod_get_doc(TalObject *op, void *) {
    return TalObject_GetAttrString(imo(op)->func, "__doc__");
}

TalMemberDef instancemethod_members[] = {
    {"__func__", _Tal_T_OBJECT, offsetof(InstanceMethodObject, func), Tal_READONLY,
     "the function (or other callable) implementing a method"},
    {nullptr, 0, 0, 0, nullptr},
};

TalGetSetDef instancemethod_getset[] = {
    {"__doc__", instancemethod_get_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

/* ---- the types ---------------------------------------------------------- */

TalTypeObject TalCFunction_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "builtin_function_or_method",
    .tp_basicsize = sizeof(TalCFunctionObject),
    .tp_dealloc = cf_dealloc,
    .tp_vectorcall_offset = offsetof(TalCFunctionObject, vectorcall),
    .tp_repr = cf_repr,
    .tp_hash = cf_hash,
    .tp_call = cf_call,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_HAVE_VECTORCALL,
    .tp_traverse = cf_traverse,
    .tp_richcompare = cf_richcompare,
    .tp_weaklistoffset = offsetof(TalCFunctionObject, m_weakreflist),
    .tp_methods = cf_methods,
    .tp_members = cf_members,
    .tp_getset = cf_getset,
    .tp_free = TalObject_GC_Del,
};

// Adds the class to the base type's layout. The offsets are those of TalCFunctionObject, which
// hold because that part comes first in TalCMethodObject. The method, member and getter tables are
// left out and come from tp_base.
TalTypeObject TalCMethod_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "builtin_method",
    .tp_basicsize = sizeof(TalCMethodObject),
    .tp_dealloc = cf_dealloc,
    .tp_vectorcall_offset = offsetof(TalCFunctionObject, vectorcall),
    .tp_repr = cf_repr,
    .tp_hash = cf_hash,
    .tp_call = cf_call,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_HAVE_VECTORCALL,
    .tp_traverse = cf_traverse,
    .tp_richcompare = cf_richcompare,
    .tp_weaklistoffset = offsetof(TalCFunctionObject, m_weakreflist),
    .tp_base = &TalCFunction_Type,
    .tp_free = TalObject_GC_Del,
};

// tp_call unpacks the tuple and dict and goes through the vectorcall field, so both ways of
// calling end in method_vectorcall. Every instance must have that field set, which TalMethod_New
// does.
TalTypeObject TalMethod_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "method",
    .tp_basicsize = sizeof(MethodObject),
    .tp_dealloc = method_dealloc,
    .tp_vectorcall_offset = offsetof(MethodObject, vectorcall),
    .tp_repr = method_repr,
    .tp_hash = method_hash,
    .tp_call = TalVectorcall_Call,
    .tp_getattro = method_getattro,
    .tp_setattro = TalObject_GenericSetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_HAVE_VECTORCALL,
    .tp_doc = "Create a bound instance method object.",
    .tp_traverse = method_traverse,
    .tp_richcompare = method_richcompare,
    .tp_weaklistoffset = offsetof(MethodObject, im_weakreflist),
    .tp_methods = method_methods,
    .tp_members = method_members,
    .tp_getset = method_getset,
    .tp_descr_get = method_descr_get,
    .tp_new = method_new,
    .tp_free = TalObject_GC_Del,
};

TalTypeObject TalInstanceMethod_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "instancemethod",
    .tp_basicsize = sizeof(InstanceMethodObject),
    .tp_dealloc = instancemethod_dealloc,
    .tp_repr = instancemethod_repr,
    .tp_call = instancemethod_call,
    .tp_getattro = instancemethod_getattro,
    .tp_setattro = TalObject_GenericSetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_doc = "Bind a function to a class.",
    .tp_traverse = instancemethod_traverse,
    .tp_richcompare = instancemethod_richcompare,
    .tp_members = instancemethod_members,
    .tp_getset = instancemethod_getset,
    .tp_descr_get = instancemethod_descr_get,
    .tp_new = instancemethod_new,
    .tp_free = TalObject_GC_Del,
};

/* ---- documentation strings ------------------------------------------- */

TalObject *_TalDoc_WithoutSignature(const char *name, const char *doc) {
    if (doc == nullptr) {
        return nullptr;
    }
    const char *start = doc_find_signature(name, doc);
    if (start != nullptr) {
        const char *rest = doc_skip_signature(start);
        if (rest != nullptr) {
            if (*rest == '\0') {
                return nullptr;
            }
            doc = rest;
        }
    }
    return TalUnicode_FromString(doc);
}

// Returns the signature with its parentheses but without the marker parameter. NULL without an
// exception means that doc has no complete signature.
TalObject *_TalDoc_TextSignature(const char *name, const char *doc) {
    const char *start = doc_find_signature(name, doc);
    if (start == nullptr) {
        return nullptr;
    }
    const char *rest = doc_skip_signature(start);
    if (rest == nullptr) {
        return nullptr;
    }
    // Example: for "f($self, x)" plus the marker, '(' is at 1 and ')' at 10, so rest is at 16 and
    // end at 16 - 6 + 1 = 11. params moves to the x at 9, length is 2 for "x)", and the 3 bytes of
    // text become "(x)".
    const char *end = rest - kSignatureEndLength + 1; /* just after ')' */
    const char *params = doc_skip_marker_parameter(start + 1, end);
    size_t length = (size_t)(end - params);
    char *text = (char *)TalMem_Malloc(length + 1);
    if (text == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    text[0] = '(';
    memcpy(text + 1, params, length);
    // The buffer has no terminating NUL, so the size must be given. The string gets its own copy,
    // which is why text can be freed at once.
    TalObject *result = TalUnicode_FromStringAndSize(text, (Tal_ssize_t)length + 1);
    TalMem_Free(text);
    return result;
}

/* ---- native functions ---------------------------------------------------- */

TalObject *TalCMethod_New(TalMethodDef *ml, TalObject *self, TalObject *module, TalTypeObject *cls) {
    if (ml == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    vectorcallfunc vectorcall;
    if (!cf_vectorcall_for(ml->ml_flags, &vectorcall)) {
        TalErr_Format(TalExc_SystemError, "%s() method: bad call flags", ml->ml_name);
        return nullptr;
    }
    TalCFunctionObject *op;
    // METH_METHOD and a class must come together: the convention passes the class to the native
    // function, and the smaller struct has no field to keep one in.
    if (ml->ml_flags & METH_METHOD) {
        if (cls == nullptr) {
            TalErr_SetString(TalExc_SystemError,
                             "attempting to create TalCMethod with a METH_METHOD flag but no class");
            return nullptr;
        }
        TalCMethodObject *om = TalObject_GC_New(TalCMethodObject, &TalCMethod_Type);
        if (om == nullptr) {
            return nullptr;
        }
        om->mm_class = (TalTypeObject *)Tal_NewRef(cls);
        // From here both kinds are filled in through the common part. Returning op as the object
        // depends on func being the first member of TalCMethodObject.
        op = &om->func;
    } else {
        if (cls != nullptr) {
            TalErr_SetString(TalExc_SystemError,
                             "attempting to create TalCFunction with class but no METH_METHOD flag");
            return nullptr;
        }
        op = TalObject_GC_New(TalCFunctionObject, &TalCFunction_Type);
        if (op == nullptr) {
            return nullptr;
        }
    }
    op->m_ml = ml;
    op->m_self = Tal_XNewRef(self);
    op->m_module = Tal_XNewRef(module);
    op->m_weakreflist = nullptr;
    op->vectorcall = vectorcall;
    // Tracking comes last because the collector may call cf_traverse from then on, and that reads
    // fields which the allocation does not fill in.
    TalObject_GC_Track(op);
    return (TalObject *)op;
}

// No class is given, so an entry with METH_METHOD fails here with SystemError.
TalObject *TalCFunction_NewEx(TalMethodDef *ml, TalObject *self, TalObject *module) {
    return TalCMethod_New(ml, self, module, nullptr);
}

TalObject *TalCFunction_New(TalMethodDef *ml, TalObject *self) {
    return TalCMethod_New(ml, self, nullptr, nullptr);
}

// Returns the pointer in its common type. For conventions other than METH_NOARGS, METH_O and plain
// METH_VARARGS, the caller must cast it to the real signature before calling it, going by
// TalCFunction_GetFlags.
TalCFunction TalCFunction_GetFunction(TalObject *op) {
    if (op == nullptr || !TalCFunction_Check(op)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    return cf(op)->m_ml->ml_meth;
}

// Borrowed. NULL has three meanings: a wrong argument, with an exception set; a static method; or
// a function made without self. The caller has to check for an exception to tell the first from
// the others.
TalObject *TalCFunction_GetSelf(TalObject *op) {
    if (op == nullptr || !TalCFunction_Check(op)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    return (cf(op)->m_ml->ml_flags & METH_STATIC) ? nullptr : cf(op)->m_self;
}

// Returns the flags as written in the entry, placement flags included, or -1 with an exception
// set.
int TalCFunction_GetFlags(TalObject *op) {
    if (op == nullptr || !TalCFunction_Check(op)) {
        TalErr_BadInternalCall();
        return -1;
    }
    return cf(op)->m_ml->ml_flags;
}

TalObject *TalCFunction_Call(TalObject *callable, TalObject *args, TalObject *kwargs) {
    return TalObject_Call(callable, args, kwargs);
}

/* ---- bound methods and instance methods ------------------------------- */

TalObject *TalMethod_New(TalObject *func, TalObject *self) {
    if (func == nullptr || self == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    MethodObject *m = TalObject_GC_New(MethodObject, &TalMethod_Type);
    if (m == nullptr) {
        return nullptr;
    }
    m->im_func = Tal_NewRef(func);
    m->im_self = Tal_NewRef(self);
    m->im_weakreflist = nullptr;
    m->vectorcall = method_vectorcall;
    // All fields are set by now, so a collection that visits the object finds valid pointers.
    TalObject_GC_Track(m);
    return (TalObject *)m;
}

// Borrowed: the reference lasts only as long as the method object keeps it. TalMethod_Self works
// the same way.
TalObject *TalMethod_Function(TalObject *meth) {
    if (meth == nullptr || !TalMethod_Check(meth)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    return mo(meth)->im_func;
}

TalObject *TalMethod_Self(TalObject *meth) {
    if (meth == nullptr || !TalMethod_Check(meth)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    return mo(meth)->im_self;
}

// Like TalMethod_New, refuses NULL but does not test whether func is callable.
TalObject *TalInstanceMethod_New(TalObject *func) {
    if (func == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    InstanceMethodObject *m = TalObject_GC_New(InstanceMethodObject, &TalInstanceMethod_Type);
    if (m == nullptr) {
        return nullptr;
    }
    m->func = Tal_NewRef(func);
    TalObject_GC_Track(m);
    return (TalObject *)m;
}
