/* Descriptors made from the tables of native types: method and class-method
   descriptors (one vectorcall entry per calling convention), member
   descriptors with TalMember_GetOne/SetOne, getter/setter descriptors,
   slot wrappers and their bound form (method-wrapper), and the read-only
   mapping proxy. Part of libtalvo3.14, built from runtime/src. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/gc.h"
#include "internal/call.h"
#include "internal/typeobject.h"

#include <float.h>

namespace {

/* ---- common parts ---------------------------------------------------------- */

TalDescrObject *descr_new(TalTypeObject *descrtype, TalTypeObject *type, const char *name) {
    // descr_new fills only d_type and d_name. descr_qualname tests d_qualname for null and
    // descr_dealloc releases it, so the allocation has to hand back zeroed fields. Each
    // constructor then adds its own table pointer.
    TalDescrObject *descr = (TalDescrObject *)TalType_GenericAlloc(descrtype, 0);
    if (descr == nullptr) return nullptr;
    descr->d_type = (TalTypeObject *)Tal_XNewRef(type);
    descr->d_name = TalUnicode_InternFromString(name);
    if (descr->d_name == nullptr) {
        // Dropping the half-built descriptor runs descr_dealloc, which copes because it uses
        // Tal_XDECREF: d_name and d_qualname are still null here, and the reference taken on the
        // type is given back.
        Tal_DECREF(descr);
        return nullptr;
    }
    return descr;
}

// Shared by the five descriptor types. It releases the three object fields of the common head and
// leaves d_method, d_member, d_getset, d_base and d_wrapped alone, since the constructors store
// those as plain pointers into tables that the descriptor does not own.
void descr_dealloc(TalObject *op) {
    TalDescrObject *descr = (TalDescrObject *)op;
    // Untracking comes first so that the collector cannot traverse the object while its fields are
    // being released.
    TalObject_GC_UnTrack(op);
    Tal_XDECREF(descr->d_type);
    Tal_XDECREF(descr->d_name);
    Tal_XDECREF(descr->d_qualname);
    TalObject_GC_Del(op);
}

int descr_traverse(TalObject *op, visitproc visit, void *arg) {
    // Only the type is visited, because it can lead back to this descriptor through its own
    // dictionary. The name and the cached qualified name are strings and hold no references, so
    // they cannot be part of a cycle.
    Tal_VISIT(((TalDescrObject *)op)->d_type);
    return 0;
}

const char *descr_type_name(TalObject *op) {
    TalTypeObject *t = TalDescr_TYPE(op);
    return t != nullptr ? t->tp_name : "?";
}

/* "<Type qualname>.<name>", cached. */
TalObject *descr_qualname(TalObject *op) {
    TalDescrObject *descr = (TalDescrObject *)op;
    if (descr->d_qualname == nullptr) {
        // Without a type the bare name is returned and d_qualname stays null, so this path is
        // taken again on the next call. With a type whose qualified name is "list" and a method
        // "append", the cached text is "list.append".
        if (descr->d_type == nullptr) {
            return Tal_NewRef(descr->d_name);
        }
        TalObject *type_qualname = TalType_GetQualName(descr->d_type);
        if (type_qualname == nullptr) return nullptr;
        descr->d_qualname = TalUnicode_FromFormat("%U.%U", type_qualname, descr->d_name);
        Tal_DECREF(type_qualname);
        if (descr->d_qualname == nullptr) return nullptr;
    }
    // The field keeps its own reference as the cache and the caller gets a new one, so callers
    // such as method_funcstr must release the result.
    return Tal_NewRef(descr->d_qualname);
}

TalObject *descr_get_qualname(TalObject *op, void *) { return descr_qualname(op); }

/* Raises TypeError when obj is not an instance of the defining class. */
bool descr_check(TalObject *descr, TalObject *obj) {
    // A descriptor without a type accepts any object. For the others this test is what makes the
    // later steps valid: the C functions and field offsets behind a descriptor assume the memory
    // layout of d_type or of a subtype.
    TalTypeObject *type = TalDescr_TYPE(descr);
    if (type == nullptr || TalObject_TypeCheck(obj, type)) {
        return true;
    }
    TalErr_Format(TalExc_TypeError, "descriptor '%U' for '%.100s' objects doesn't apply to a '%.100s' object",
                  TalDescr_NAME(descr), type->tp_name, Tal_TYPE(obj)->tp_name);
    return false;
}

TalObject *descr_reduce(TalObject *op, TalObject *) {
    TalObject *getattr_func = TalImport_ImportModuleAttrString("builtins", "getattr");
    if (getattr_func == nullptr) return nullptr;
    // The object is reduced to a call of getattr(type, name), so loading looks the descriptor up
    // again instead of copying C pointers. The "N" format takes over the reference to
    // getattr_func, which is why it is not released here, while "O" adds references of its own.
    TalObject *res = Tal_BuildValue("N(OO)", getattr_func, (TalObject *)TalDescr_TYPE(op), TalDescr_NAME(op));
    return res;
}

TalMemberDef descr_members[] = {
    {"__objclass__", _Tal_T_OBJECT, offsetof(TalDescrObject, d_type), Tal_READONLY, nullptr},
    {"__name__", _Tal_T_OBJECT, offsetof(TalDescrObject, d_name), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalObject *none_if_null(TalObject *value) {
    // Tells the two meanings of null apart: with no exception pending it means there is no text
    // and becomes None, and with one pending it is a failure and is passed on unchanged.
    if (value == nullptr && !TalErr_Occurred()) return Tal_NewRef(Tal_None);
    return value;
}

/* ---- method descriptors ------------------------------------------------------ */

inline TalMethodDescrObject *md(TalObject *op) { return (TalMethodDescrObject *)op; }

/* "Type.name()" for messages. */
TalObject *method_funcstr(TalObject *descr) {
    TalObject *qualname = descr_qualname(descr);
    if (qualname == nullptr) return nullptr;
    TalObject *res = TalUnicode_FromFormat("%U()", qualname);
    Tal_DECREF(qualname);
    return res;
}

/* Checks self and the keywords; 0 ok, -1 with an exception. */
int method_check_args(TalObject *descr, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames,
                      bool keywords_allowed) {
    // This test has to come before args[0] is read. A descriptor called through its type takes
    // self as the first positional argument, so an empty call has no object to check.
    if (nargs < 1) {
        TalObject *funcstr = method_funcstr(descr);
        // If building the name fails, its own exception is already set and stays the one reported;
        // either way the result is -1 with an exception pending.
        if (funcstr != nullptr) {
            TalErr_Format(TalExc_TypeError, "unbound method %U needs an argument", funcstr);
            Tal_DECREF(funcstr);
        }
        return -1;
    }
    if (!descr_check(descr, args[0])) return -1;
    // A null kwnames and an empty tuple both mean that no keywords were given. The callers that
    // accept keywords pass true, and a null kwnames with it, since nothing here needs the names
    // then.
    if (!keywords_allowed && kwnames != nullptr && TalTuple_GET_SIZE(kwnames) != 0) {
        TalObject *funcstr = method_funcstr(descr);
        if (funcstr != nullptr) {
            TalErr_Format(TalExc_TypeError, "%U takes no keyword arguments", funcstr);
            Tal_DECREF(funcstr);
        }
        return -1;
    }
    return 0;
}

// ml_meth is stored under one function type whatever the real signature is, so F must be the
// signature that the entry's flags promise. method_vectorcall_for keeps this pairing by choosing
// the caller from the same flags; a mismatch would call the function with the wrong arguments. The
// cast goes through a plain function pointer type to get from one signature to the other.
template <typename F> F method_func(TalObject *descr) { return (F)(void (*)(void))md(descr)->d_method->ml_meth; }

TalObject *method_vectorcall_varargs(TalObject *descr, TalObject *const *args, size_t nargsf, TalObject *kwnames) {
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    if (method_check_args(descr, args, nargs, kwnames, false) < 0) return nullptr;
    // args[0] is self and is handed over separately, so the tuple starts at args + 1 with nargs -
    // 1 items. A call with only self gives an empty tuple, not null.
    TalObject *argstuple = _TalTuple_FromArray(args + 1, nargs - 1);
    if (argstuple == nullptr) return nullptr;
    TalObject *result = nullptr;
    // A refused recursion leaves result null and falls through rather than returning, because
    // argstuple still has to be released. Tal_LeaveRecursiveCall belongs inside the branch so that
    // it pairs only with a successful enter.
    if (!Tal_EnterRecursiveCall(" while calling a Talvo object")) {
        result = method_func<TalCFunction>(descr)(args[0], argstuple);
        Tal_LeaveRecursiveCall();
    }
    Tal_DECREF(argstuple);
    return _TalCall_CheckResult(descr, result);
}

TalObject *method_vectorcall_varargs_keywords(TalObject *descr, TalObject *const *args, size_t nargsf,
                                              TalObject *kwnames) {
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    if (method_check_args(descr, args, nargs, nullptr, true) < 0) return nullptr;
    TalObject *argstuple = _TalTuple_FromArray(args + 1, nargs - 1);
    if (argstuple == nullptr) return nullptr;
    TalObject *kwdict = nullptr;
    if (kwnames != nullptr && TalTuple_GET_SIZE(kwnames) != 0) {
        // Keyword values follow the positional ones in args, and nargs does not count them. For a
        // call m(self, a, k=b) args is {self, a, b}, nargs is 2 and kwnames is ("k",), so the
        // tuple is (a,) and the dictionary is read from args + 2 as {"k": b}.
        kwdict = _TalStack_AsDict(args + nargs, kwnames);
        if (kwdict == nullptr) {
            Tal_DECREF(argstuple);
            return nullptr;
        }
    }
    TalObject *result = nullptr;
    if (!Tal_EnterRecursiveCall(" while calling a Talvo object")) {
        // kwdict is null, not an empty dictionary, when no keywords were passed, so the C function
        // must accept null there.
        result = method_func<TalCFunctionWithKeywords>(descr)(args[0], argstuple, kwdict);
        Tal_LeaveRecursiveCall();
    }
    Tal_DECREF(argstuple);
    Tal_XDECREF(kwdict);
    return _TalCall_CheckResult(descr, result);
}

TalObject *method_vectorcall_fastcall(TalObject *descr, TalObject *const *args, size_t nargsf,
                                      TalObject *kwnames) {
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    if (method_check_args(descr, args, nargs, kwnames, false) < 0) return nullptr;
    // Nothing has been allocated at this point, so an early return is enough, unlike in the
    // tuple-building entries.
    if (Tal_EnterRecursiveCall(" while calling a Talvo object")) return nullptr;
    // The argument array is passed on in place without building a tuple. The function gets
    // borrowed references that are valid for the length of the call.
    TalObject *result = method_func<TalCFunctionFast>(descr)(args[0], args + 1, nargs - 1);
    Tal_LeaveRecursiveCall();
    return _TalCall_CheckResult(descr, result);
}

TalObject *method_vectorcall_fastcall_keywords(TalObject *descr, TalObject *const *args, size_t nargsf,
                                               TalObject *kwnames) {
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    if (method_check_args(descr, args, nargs, nullptr, true) < 0) return nullptr;
    if (Tal_EnterRecursiveCall(" while calling a Talvo object")) return nullptr;
    // kwnames goes through untouched. Its values start right after the nargs - 1 positional
    // arguments, as seen from args + 1, so the function can find them from the count alone.
    TalObject *result = method_func<TalCFunctionFastWithKeywords>(descr)(args[0], args + 1, nargs - 1, kwnames);
    Tal_LeaveRecursiveCall();
    return _TalCall_CheckResult(descr, result);
}

TalObject *method_vectorcall_method(TalObject *descr, TalObject *const *args, size_t nargsf, TalObject *kwnames) {
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    if (method_check_args(descr, args, nargs, nullptr, true) < 0) return nullptr;
    if (Tal_EnterRecursiveCall(" while calling a Talvo object")) return nullptr;
    TalObject *result =
        method_func<TalCMethod>(descr)(args[0], TalDescr_TYPE(descr), args + 1, (size_t)(nargs - 1), kwnames);
    Tal_LeaveRecursiveCall();
    return _TalCall_CheckResult(descr, result);
}

TalObject *method_vectorcall_noargs(TalObject *descr, TalObject *const *args, size_t nargsf, TalObject *kwnames) {
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    if (method_check_args(descr, args, nargs, kwnames, false) < 0) return nullptr;
    // Self must be the only argument. A call m(x, 1) has nargs 2 and is reported as "1 given",
    // since self is left out of the count shown to the user.
    if (nargs != 1) {
        TalObject *funcstr = method_funcstr(descr);
        if (funcstr != nullptr) {
            TalErr_Format(TalExc_TypeError, "%U takes no arguments (%zd given)", funcstr, nargs - 1);
            Tal_DECREF(funcstr);
        }
        return nullptr;
    }
    if (Tal_EnterRecursiveCall(" while calling a Talvo object")) return nullptr;
    // The function has the ordinary two-parameter signature, and its second argument is null for
    // this convention.
    TalObject *result = method_func<TalCFunction>(descr)(args[0], nullptr);
    Tal_LeaveRecursiveCall();
    return _TalCall_CheckResult(descr, result);
}

TalObject *method_vectorcall_o(TalObject *descr, TalObject *const *args, size_t nargsf, TalObject *kwnames) {
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    if (method_check_args(descr, args, nargs, kwnames, false) < 0) return nullptr;
    // Exactly self and one argument are needed, so nargs has to be 2. With m(x) the message says
    // "0 given" and with m(x, 1, 2) it says "2 given".
    if (nargs != 2) {
        TalObject *funcstr = method_funcstr(descr);
        if (funcstr != nullptr) {
            TalErr_Format(TalExc_TypeError, "%U takes exactly one argument (%zd given)", funcstr, nargs - 1);
            Tal_DECREF(funcstr);
        }
        return nullptr;
    }
    if (Tal_EnterRecursiveCall(" while calling a Talvo object")) return nullptr;
    TalObject *result = method_func<TalCFunction>(descr)(args[0], args[1]);
    Tal_LeaveRecursiveCall();
    return _TalCall_CheckResult(descr, result);
}

/* The vectorcall entry for a table entry's flags, or NULL when the flags
   make no valid convention. */
vectorcallfunc method_vectorcall_for(int flags) {
    // METH_CLASS, METH_STATIC and METH_COEXIST do not change how the C function is called, so they
    // are masked out before matching. The rest must match a case exactly: METH_O | METH_CLASS
    // gives the METH_O entry, while METH_NOARGS | METH_KEYWORDS falls to the default and makes
    // TalDescr_NewMethod fail.
    switch (flags & ~(METH_CLASS | METH_STATIC | METH_COEXIST)) {
    case METH_VARARGS:
        return method_vectorcall_varargs;
    case METH_VARARGS | METH_KEYWORDS:
        return method_vectorcall_varargs_keywords;
    case METH_FASTCALL:
        return method_vectorcall_fastcall;
    case METH_FASTCALL | METH_KEYWORDS:
        return method_vectorcall_fastcall_keywords;
    case METH_NOARGS:
        return method_vectorcall_noargs;
    case METH_O:
        return method_vectorcall_o;
    case METH_METHOD | METH_FASTCALL | METH_KEYWORDS:
        return method_vectorcall_method;
    default:
        return nullptr;
    }
}

TalObject *method_get(TalObject *descr, TalObject *obj, TalObject *) {
    // With no object the lookup was made on the type itself, and the descriptor is returned
    // unbound. The getters of member, getset and slot wrapper descriptors follow the same rule.
    if (obj == nullptr) {
        return Tal_NewRef(descr);
    }
    if (!descr_check(descr, obj)) return nullptr;
    TalMethodDef *ml = md(descr)->d_method;
    // A METH_METHOD function needs its defining class at call time, so the bound object has to
    // carry it. The other conventions do without it.
    if (ml->ml_flags & METH_METHOD) {
        return TalCMethod_New(ml, obj, nullptr, TalDescr_TYPE(descr));
    }
    return TalCFunction_NewEx(ml, obj, nullptr);
}

TalObject *method_repr(TalObject *descr) {
    return TalUnicode_FromFormat("<method '%U' of '%s' objects>", TalDescr_NAME(descr), descr_type_name(descr));
}

TalObject *method_get_doc(TalObject *descr, void *) {
    // ml_doc may hold a signature and a description in one string. This getter asks for the part
    // without the signature and method_get_text_signature for the signature, both from the same
    // table entry.
    return none_if_null(_TalDoc_WithoutSignature(md(descr)->d_method->ml_name, md(descr)->d_method->ml_doc));
}

TalObject *method_get_text_signature(TalObject *descr, void *) {
    return none_if_null(_TalDoc_TextSignature(md(descr)->d_method->ml_name, md(descr)->d_method->ml_doc));
}

TalGetSetDef method_getset[] = {
    {"__doc__", method_get_doc, nullptr, nullptr, nullptr},
    {"__qualname__", descr_get_qualname, nullptr, nullptr, nullptr},
    {"__text_signature__", method_get_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalMethodDef descr_methods[] = {
    {"__reduce__", _TalCFunction_CAST(descr_reduce), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

/* ---- class-method descriptors --------------------------------------------------- */

TalObject *classmethod_get(TalObject *descr, TalObject *obj, TalObject *type) {
    // An explicit type wins over obj; the type of obj is used only when none was given. Both being
    // null is an error, since there would be no class to bind to.
    if (type == nullptr) {
        if (obj != nullptr) {
            type = (TalObject *)Tal_TYPE(obj);
        } else {
            TalErr_Format(TalExc_TypeError, "descriptor '%U' for type '%.100s' needs either an object or a type",
                          TalDescr_NAME(descr), descr_type_name(descr));
            return nullptr;
        }
    }
    // Has to precede the subtype test, which casts the argument to TalTypeObject. The call path
    // can bring any object here, because classmethoddescr_call passes the caller's first argument
    // as the type.
    if (!TalType_Check(type)) {
        TalErr_Format(TalExc_TypeError, "descriptor '%U' for type '%.100s' needs a type, not a '%.100s' as arg 2",
                      TalDescr_NAME(descr), descr_type_name(descr), Tal_TYPE(type)->tp_name);
        return nullptr;
    }
    if (!TalType_IsSubtype((TalTypeObject *)type, TalDescr_TYPE(descr))) {
        TalErr_Format(TalExc_TypeError, "descriptor '%U' for type '%.100s' doesn't apply to type '%.100s'",
                      TalDescr_NAME(descr), descr_type_name(descr), ((TalTypeObject *)type)->tp_name);
        return nullptr;
    }
    TalMethodDef *ml = md(descr)->d_method;
    if (ml->ml_flags & METH_METHOD) {
        return TalCMethod_New(ml, type, nullptr, TalDescr_TYPE(descr));
    }
    // The class takes the place of self in the bound function. It is the class the lookup went
    // through and not d_type, so a method reached through a subclass sees that subclass.
    return TalCFunction_NewEx(ml, type, nullptr);
}

TalObject *classmethoddescr_call(TalObject *descr, TalObject *args, TalObject *kwds) {
    Tal_ssize_t argc = TalTuple_GET_SIZE(args);
    if (argc < 1) {
        TalErr_Format(TalExc_TypeError, "descriptor '%U' of '%.100s' object needs an argument",
                      TalDescr_NAME(descr), descr_type_name(descr));
        return nullptr;
    }
    // Called directly, the descriptor expects the class as its first argument. With args (C, 1, 2)
    // it binds to C and then calls the bound function with (1, 2) and the same keywords. All type
    // checks are left to classmethod_get.
    TalObject *self = TalTuple_GET_ITEM(args, 0);
    TalObject *bound = classmethod_get(descr, nullptr, self);
    if (bound == nullptr) return nullptr;
    TalObject *rest = TalTuple_GetSlice(args, 1, argc);
    // A failed slice leaves result null and still reaches the releases below, so bound is given
    // back on both paths.
    TalObject *result = rest ? TalObject_Call(bound, rest, kwds) : nullptr;
    Tal_XDECREF(rest);
    Tal_DECREF(bound);
    return result;
}

TalObject *classmethod_repr(TalObject *descr) {
    return TalUnicode_FromFormat("<method '%U' of '%s' objects>", TalDescr_NAME(descr), descr_type_name(descr));
}

/* ---- member descriptors ------------------------------------------------------------- */

inline TalMemberDescrObject *mbd(TalObject *op) { return (TalMemberDescrObject *)op; }

TalObject *member_get(TalObject *descr, TalObject *obj, TalObject *) {
    if (obj == nullptr) {
        return Tal_NewRef(descr);
    }
    // Reading a member flagged this way is announced to the audit hooks first, and a negative
    // answer stops the read with the hook's exception. Access through the type returned earlier
    // and raises no event.
    if (mbd(descr)->d_member->flags & Tal_AUDIT_READ) {
        if (TalSys_Audit("object.__getattr__", "Os", obj, mbd(descr)->d_member->name) < 0) {
            return nullptr;
        }
    }
    // TalMember_GetOne reads raw memory at a fixed offset from obj, so the type check must come
    // before it.
    if (!descr_check(descr, obj)) return nullptr;
    return TalMember_GetOne((const char *)obj, mbd(descr)->d_member);
}

int member_set(TalObject *descr, TalObject *obj, TalObject *value) {
    if (!descr_check(descr, obj)) return -1;
    // A null value asks for deletion. It is passed on as it is, and TalMember_SetOne decides by
    // field type whether that is allowed.
    return TalMember_SetOne((char *)obj, mbd(descr)->d_member, value);
}

TalObject *member_repr(TalObject *descr) {
    return TalUnicode_FromFormat("<member '%U' of '%s' objects>", TalDescr_NAME(descr), descr_type_name(descr));
}

TalObject *member_get_doc(TalObject *descr, void *) {
    const char *doc = mbd(descr)->d_member->doc;
    if (doc == nullptr) return Tal_NewRef(Tal_None);
    return TalUnicode_FromString(doc);
}

TalGetSetDef member_getset[] = {
    {"__doc__", member_get_doc, nullptr, nullptr, nullptr},
    {"__qualname__", descr_get_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/* ---- getter/setter descriptors ------------------------------------------------------------ */

inline TalGetSetDescrObject *gsd(TalObject *op) { return (TalGetSetDescrObject *)op; }

TalObject *getset_get(TalObject *descr, TalObject *obj, TalObject *) {
    if (obj == nullptr) {
        return Tal_NewRef(descr);
    }
    if (!descr_check(descr, obj)) return nullptr;
    TalGetSetDef *gs = gsd(descr)->d_getset;
    // A table entry may leave out its getter, which makes the attribute write-only and reading it
    // an AttributeError. The closure pointer from the table is handed to the function so that
    // several entries can share one getter.
    if (gs->get != nullptr) {
        return gs->get(obj, gs->closure);
    }
    TalErr_Format(TalExc_AttributeError, "attribute '%U' of '%.100s' objects is not readable",
                  TalDescr_NAME(descr), descr_type_name(descr));
    return nullptr;
}

int getset_set(TalObject *descr, TalObject *obj, TalObject *value) {
    if (!descr_check(descr, obj)) return -1;
    TalGetSetDef *gs = gsd(descr)->d_getset;
    if (gs->set != nullptr) {
        // A deletion also arrives here, with value null, so a setter has to handle null itself. An
        // entry without a setter refuses both assignment and deletion with the error below.
        return gs->set(obj, value, gs->closure);
    }
    TalErr_Format(TalExc_AttributeError, "attribute '%U' of '%.100s' objects is not writable",
                  TalDescr_NAME(descr), descr_type_name(descr));
    return -1;
}

TalObject *getset_repr(TalObject *descr) {
    return TalUnicode_FromFormat("<attribute '%U' of '%s' objects>", TalDescr_NAME(descr), descr_type_name(descr));
}

TalObject *getset_get_doc(TalObject *descr, void *) {
    const char *doc = gsd(descr)->d_getset->doc;
    if (doc == nullptr) return Tal_NewRef(Tal_None);
    return TalUnicode_FromString(doc);
}

TalGetSetDef getset_getset[] = {
    {"__doc__", getset_get_doc, nullptr, nullptr, nullptr},
    {"__qualname__", descr_get_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/* ---- slot wrappers ------------------------------------------------------------------------- */

inline TalWrapperDescrObject *wd(TalObject *op) { return (TalWrapperDescrObject *)op; }

TalObject *wrapperdescr_get(TalObject *descr, TalObject *obj, TalObject *) {
    if (obj == nullptr) {
        return Tal_NewRef(descr);
    }
    if (!descr_check(descr, obj)) return nullptr;
    // Looking a slot wrapper up on an instance creates a new method-wrapper on each access. Two
    // such lookups give different objects, which is why wrapper_richcompare compares their
    // contents.
    return _TalMethodWrapper_New(descr, obj);
}

TalObject *wrapperdescr_call(TalObject *descr, TalObject *args, TalObject *kwds) {
    Tal_ssize_t argc = TalTuple_GET_SIZE(args);
    if (argc < 1) {
        TalErr_Format(TalExc_TypeError, "descriptor '%U' of '%.100s' object needs an argument",
                      TalDescr_NAME(descr), descr_type_name(descr));
        return nullptr;
    }
    TalObject *self = TalTuple_GET_ITEM(args, 0);
    // The unbound call does its own check of self, because the wrapped slot function would
    // otherwise run on an object of another type. The bound path has been checked already in
    // wrapperdescr_get.
    if (!TalObject_TypeCheck(self, TalDescr_TYPE(descr))) {
        TalErr_Format(TalExc_TypeError, "descriptor '%U' requires a '%.100s' object but received a '%.100s'",
                      TalDescr_NAME(descr), descr_type_name(descr), Tal_TYPE(self)->tp_name);
        return nullptr;
    }
    TalObject *rest = TalTuple_GetSlice(args, 1, argc);
    if (rest == nullptr) return nullptr;
    // Self is passed on separately and rest holds only the remaining arguments, the same form that
    // wrapper_call uses, so both paths share one dispatcher.
    TalObject *result = _TalWrapperDescr_Call(wd(descr), self, rest, kwds);
    Tal_DECREF(rest);
    return result;
}

TalObject *wrapperdescr_repr(TalObject *descr) {
    return TalUnicode_FromFormat("<slot wrapper '%U' of '%s' objects>", TalDescr_NAME(descr),
                                 descr_type_name(descr));
}

TalObject *wrapperdescr_get_doc(TalObject *descr, void *) {
    return none_if_null(_TalDoc_WithoutSignature(wd(descr)->d_base->name, wd(descr)->d_base->doc));
}

TalObject *wrapperdescr_get_text_signature(TalObject *descr, void *) {
    return none_if_null(_TalDoc_TextSignature(wd(descr)->d_base->name, wd(descr)->d_base->doc));
}

TalGetSetDef wrapperdescr_getset[] = {
    {"__doc__", wrapperdescr_get_doc, nullptr, nullptr, nullptr},
    {"__qualname__", descr_get_qualname, nullptr, nullptr, nullptr},
    {"__text_signature__", wrapperdescr_get_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/* ---- method-wrapper: a slot wrapper bound to an object --------------------------------------- */

struct MethodWrapperObject {
    // The object holds a reference to both the descriptor and self. _TalMethodWrapper_New fills
    // the two before the object is tracked, and the getters below read them without a null check.
    TalObject_HEAD
    TalWrapperDescrObject *descr;
    TalObject *self;
};

inline MethodWrapperObject *mw(TalObject *op) { return (MethodWrapperObject *)op; }

void wrapper_dealloc(TalObject *op) {
    TalObject_GC_UnTrack(op);
    Tal_XDECREF(mw(op)->descr);
    Tal_XDECREF(mw(op)->self);
    TalObject_GC_Del(op);
}

int wrapper_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(mw(op)->descr);
    Tal_VISIT(mw(op)->self);
    return 0;
}

TalObject *wrapper_richcompare(TalObject *a, TalObject *b, int op) {
    // Only equality and inequality between two method-wrappers are answered. Any other case
    // returns NotImplemented, which leaves the other operand or the default comparison to decide.
    if ((op != Tal_EQ && op != Tal_NE) || !Tal_IS_TYPE(a, &_TalMethodWrapper_Type) ||
        !Tal_IS_TYPE(b, &_TalMethodWrapper_Type)) {
        return Tal_NewRef(Tal_NotImplemented);
    }
    // Both parts are compared by identity, so wrappers bound to two equal but distinct objects are
    // unequal and no user-defined comparison is run.
    bool eq = mw(a)->descr == mw(b)->descr && mw(a)->self == mw(b)->self;
    // One expression serves both operators. For unequal wrappers eq is false: under Tal_NE the
    // right side is false too, giving True, and under Tal_EQ it is true, giving False.
    return Tal_NewRef((eq == (op == Tal_EQ)) ? Tal_True : Tal_False);
}

Tal_hash_t wrapper_hash(TalObject *op) {
    // The hash must agree with wrapper_richcompare, which goes by identity, so it uses the generic
    // hash of self and not a hash that self's type may define.
    Tal_hash_t x = TalObject_GenericHash(mw(op)->self);
    Tal_hash_t y = Tal_HashPointer(mw(op)->descr);
    x ^= y;
    // A hash slot returns -1 to signal an exception, so a computed value of -1 is replaced by -2.
    return x == -1 ? -2 : x;
}

TalObject *wrapper_repr(TalObject *op) {
    return TalUnicode_FromFormat("<method-wrapper '%U' of %s object at %p>", TalDescr_NAME(mw(op)->descr),
                                 Tal_TYPE(mw(op)->self)->tp_name, mw(op)->self);
}

TalObject *wrapper_call(TalObject *op, TalObject *args, TalObject *kwds) {
    // Self was fixed when the wrapper was made, so args holds just the arguments that the caller
    // wrote.
    return _TalWrapperDescr_Call(mw(op)->descr, mw(op)->self, args, kwds);
}

TalObject *wrapper_get_self(TalObject *op, void *) { return Tal_NewRef(mw(op)->self); }

TalObject *wrapper_get_objclass(TalObject *op, void *) { return Tal_NewRef(TalDescr_TYPE(mw(op)->descr)); }

TalObject *wrapper_get_name(TalObject *op, void *) { return Tal_NewRef(TalDescr_NAME(mw(op)->descr)); }

TalObject *wrapper_get_qualname(TalObject *op, void *) { return descr_qualname((TalObject *)mw(op)->descr); }

TalObject *wrapper_get_doc(TalObject *op, void *) {
    return wrapperdescr_get_doc((TalObject *)mw(op)->descr, nullptr);
}

TalObject *wrapper_get_text_signature(TalObject *op, void *) {
    return wrapperdescr_get_text_signature((TalObject *)mw(op)->descr, nullptr);
}

TalObject *wrapper_reduce(TalObject *op, TalObject *) {
    TalObject *getattr_func = TalImport_ImportModuleAttrString("builtins", "getattr");
    if (getattr_func == nullptr) return nullptr;
    // Loading repeats getattr(self, name) on the restored object, which binds the slot wrapper
    // again. As in descr_reduce, "N" consumes the reference to getattr_func.
    return Tal_BuildValue("N(OO)", getattr_func, mw(op)->self, TalDescr_NAME(mw(op)->descr));
}

TalGetSetDef wrapper_getsets[] = {
    {"__objclass__", wrapper_get_objclass, nullptr, nullptr, nullptr},
    {"__name__", wrapper_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", wrapper_get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", wrapper_get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", wrapper_get_text_signature, nullptr, nullptr, nullptr},
    {"__self__", wrapper_get_self, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalMethodDef wrapper_methods[] = {
    {"__reduce__", _TalCFunction_CAST(wrapper_reduce), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

/* ---- the descriptor types ------------------------------------------------------------------------ */

TalTypeObject TalMethodDescr_Type = {
    .ob_base = TalVarObject_HEAD_INIT(&TalType_Type, 0),
    .tp_name = "method_descriptor",
    .tp_basicsize = sizeof(TalMethodDescrObject),
    .tp_dealloc = descr_dealloc,
    .tp_vectorcall_offset = offsetof(TalMethodDescrObject, vectorcall),
    .tp_repr = method_repr,
    .tp_call = TalVectorcall_Call,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags =
        Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_HAVE_VECTORCALL | Tal_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_traverse = descr_traverse,
    .tp_methods = descr_methods,
    .tp_members = descr_members,
    .tp_getset = method_getset,
    .tp_descr_get = method_get,
};

// Uses the same struct as method descriptors but without the vectorcall flag, so calls go through
// classmethoddescr_call and the vectorcall field stays unused.
TalTypeObject TalClassMethodDescr_Type = {
    .ob_base = TalVarObject_HEAD_INIT(&TalType_Type, 0),
    .tp_name = "classmethod_descriptor",
    .tp_basicsize = sizeof(TalMethodDescrObject),
    .tp_dealloc = descr_dealloc,
    .tp_repr = classmethod_repr,
    .tp_call = classmethoddescr_call,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_traverse = descr_traverse,
    .tp_methods = descr_methods,
    .tp_members = descr_members,
    .tp_getset = method_getset,
    .tp_descr_get = classmethod_get,
};

// Having both a getter and a setter makes this a data descriptor, which takes precedence over an
// entry of the same name in an instance dictionary. Read-only members keep the setter too, and
// TalMember_SetOne refuses the write.
TalTypeObject TalMemberDescr_Type = {
    .ob_base = TalVarObject_HEAD_INIT(&TalType_Type, 0),
    .tp_name = "member_descriptor",
    .tp_basicsize = sizeof(TalMemberDescrObject),
    .tp_dealloc = descr_dealloc,
    .tp_repr = member_repr,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_traverse = descr_traverse,
    .tp_methods = descr_methods,
    .tp_members = descr_members,
    .tp_getset = member_getset,
    .tp_descr_get = member_get,
    .tp_descr_set = member_set,
};

// Also a data descriptor, whether or not a given table entry has a set function; getset_set raises
// the error for entries without one.
TalTypeObject TalGetSetDescr_Type = {
    .ob_base = TalVarObject_HEAD_INIT(&TalType_Type, 0),
    .tp_name = "getset_descriptor",
    .tp_basicsize = sizeof(TalGetSetDescrObject),
    .tp_dealloc = descr_dealloc,
    .tp_repr = getset_repr,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_traverse = descr_traverse,
    .tp_members = descr_members,
    .tp_getset = getset_getset,
    .tp_descr_get = getset_get,
    .tp_descr_set = getset_set,
};

// Tal_TPFLAGS_METHOD_DESCRIPTOR promises that calling the descriptor with the object as first
// argument equals binding it and then calling. wrapperdescr_get with wrapper_call, and
// wrapperdescr_call, must therefore keep giving the same result.
TalTypeObject TalWrapperDescr_Type = {
    .ob_base = TalVarObject_HEAD_INIT(&TalType_Type, 0),
    .tp_name = "wrapper_descriptor",
    .tp_basicsize = sizeof(TalWrapperDescrObject),
    .tp_dealloc = descr_dealloc,
    .tp_repr = wrapperdescr_repr,
    .tp_call = wrapperdescr_call,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_traverse = descr_traverse,
    .tp_methods = descr_methods,
    .tp_members = descr_members,
    .tp_getset = wrapperdescr_getset,
    .tp_descr_get = wrapperdescr_get,
};

TalTypeObject _TalMethodWrapper_Type = {
    .ob_base = TalVarObject_HEAD_INIT(&TalType_Type, 0),
    .tp_name = "method-wrapper",
    .tp_basicsize = sizeof(MethodWrapperObject),
    .tp_dealloc = wrapper_dealloc,
    .tp_repr = wrapper_repr,
    .tp_hash = wrapper_hash,
    .tp_call = wrapper_call,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_traverse = wrapper_traverse,
    .tp_richcompare = wrapper_richcompare,
    .tp_methods = wrapper_methods,
    .tp_getset = wrapper_getsets,
};

/* ---- constructors -------------------------------------------------------------------------------- */

TalObject *TalDescr_NewMethod(TalTypeObject *type, TalMethodDef *method) {
    // The flags are settled before anything is allocated, so no method descriptor exists with a
    // null vectorcall entry. The table entry is stored by pointer and must outlive the descriptor.
    vectorcallfunc vectorcall = method_vectorcall_for(method->ml_flags);
    if (vectorcall == nullptr) {
        TalErr_Format(TalExc_SystemError, "%s() method: bad call flags", method->ml_name);
        return nullptr;
    }
    TalMethodDescrObject *descr = (TalMethodDescrObject *)descr_new(&TalMethodDescr_Type, type, method->ml_name);
    if (descr != nullptr) {
        descr->d_method = method;
        descr->vectorcall = vectorcall;
    }
    return (TalObject *)descr;
}

TalObject *TalDescr_NewClassMethod(TalTypeObject *type, TalMethodDef *method) {
    TalMethodDescrObject *descr =
        (TalMethodDescrObject *)descr_new(&TalClassMethodDescr_Type, type, method->ml_name);
    if (descr != nullptr) {
        // vectorcall is not set and the flags are not matched here, because this type is called
        // through tp_call and binds by way of classmethod_get.
        descr->d_method = method;
    }
    return (TalObject *)descr;
}

TalObject *TalDescr_NewMember(TalTypeObject *type, TalMemberDef *member) {
    // A relative offset counts from the start of a subclass's own data and not from the object.
    // The accessors add the offset to the object's address, so it has to be turned into an
    // absolute one before the descriptor is made.
    if (member->flags & Tal_RELATIVE_OFFSET) {
        TalErr_SetString(TalExc_SystemError, "TalDescr_NewMember used with Tal_RELATIVE_OFFSET");
        return nullptr;
    }
    TalMemberDescrObject *descr = (TalMemberDescrObject *)descr_new(&TalMemberDescr_Type, type, member->name);
    if (descr != nullptr) {
        descr->d_member = member;
    }
    return (TalObject *)descr;
}

TalObject *TalDescr_NewGetSet(TalTypeObject *type, TalGetSetDef *getset) {
    TalGetSetDescrObject *descr = (TalGetSetDescrObject *)descr_new(&TalGetSetDescr_Type, type, getset->name);
    if (descr != nullptr) {
        descr->d_getset = getset;
    }
    return (TalObject *)descr;
}

TalObject *_TalDescr_NewWrapper(TalTypeObject *type, struct _TalSlotDef *base, void *wrapped) {
    TalWrapperDescrObject *descr = (TalWrapperDescrObject *)descr_new(&TalWrapperDescr_Type, type, base->name);
    if (descr != nullptr) {
        descr->d_base = base;
        // wrapped is the C slot function of the type. _TalWrapperDescr_Call hands it to
        // base->wrapper, which knows its real signature and converts the arguments, so one slot
        // entry can serve many types.
        descr->d_wrapped = wrapped;
    }
    return (TalObject *)descr;
}

TalObject *_TalMethodWrapper_New(TalObject *descr, TalObject *self) {
    MethodWrapperObject *w = (MethodWrapperObject *)_TalObject_GC_New(&_TalMethodWrapper_Type);
    if (w == nullptr) return nullptr;
    // Both references must be in place before tracking starts, since a collection may then
    // traverse the object at once. The type of self is not checked here; wrapperdescr_get does
    // that before calling.
    w->descr = (TalWrapperDescrObject *)Tal_NewRef(descr);
    w->self = Tal_NewRef(self);
    TalObject_GC_Track(w);
    return (TalObject *)w;
}

TalObject *_TalWrapperDescr_Call(TalWrapperDescrObject *descr, TalObject *self, TalObject *args, TalObject *kwds) {
    struct _TalSlotDef *base = descr->d_base;
    if (base->flags & TAL_WRAPPER_FLAG_KEYWORDS) {
        // The flag says that this wrapper function has a fourth parameter for keywords, so it is
        // cast to that type before the call. Calling it with the three-argument form would leave
        // kwds undefined.
        return ((wrapperfunc_kwds)(void (*)(void))base->wrapper)(self, args, descr->d_wrapped, kwds);
    }
    // A null or empty kwds means that no keywords were given and is accepted, because callers may
    // pass an empty dictionary.
    if (kwds != nullptr && TalDict_Check(kwds) && TalDict_GET_SIZE(kwds) != 0) {
        TalErr_Format(TalExc_TypeError, "wrapper %s() takes no keyword arguments", base->name);
        return nullptr;
    }
    return base->wrapper(self, args, descr->d_wrapped);
}

TalObject *_TalMethodDescr_Bind(TalObject *descr, TalObject *obj) {
    // The object must not be null, since its type is read here. method_get ignores that third
    // argument and does the check and the choice of bound object from obj alone.
    return method_get(descr, obj, (TalObject *)Tal_TYPE(obj));
}

/* ---- TalMember_GetOne / TalMember_SetOne ------------------------------------------------------------ */

TalObject *TalMember_GetOne(const char *obj_addr, TalMemberDef *l) {
    if (l->flags & Tal_RELATIVE_OFFSET) {
        TalErr_SetString(TalExc_SystemError, "TalMember_GetOne used with Tal_RELATIVE_OFFSET");
        return nullptr;
    }
    // Offsets are counted in bytes from the start of the object, so the base is a char pointer.
    // The type code alone says how the bytes are read; a wrong code in the table would read the
    // wrong width.
    const char *addr = obj_addr + l->offset;
    switch (l->type) {
    case Tal_T_BOOL:
        return TalBool_FromLong(*(const char *)addr);
    case Tal_T_BYTE:
        return TalLong_FromLong(*(const signed char *)addr);
    case Tal_T_UBYTE:
        return TalLong_FromUnsignedLong(*(const unsigned char *)addr);
    case Tal_T_SHORT:
        return TalLong_FromLong(*(const short *)addr);
    case Tal_T_USHORT:
        return TalLong_FromUnsignedLong(*(const unsigned short *)addr);
    case Tal_T_INT:
        return TalLong_FromLong(*(const int *)addr);
    case Tal_T_UINT:
        return TalLong_FromUnsignedLong(*(const unsigned int *)addr);
    case Tal_T_LONG:
        return TalLong_FromLong(*(const long *)addr);
    case Tal_T_ULONG:
        return TalLong_FromUnsignedLong(*(const unsigned long *)addr);
    case Tal_T_TALSSIZET:
        return TalLong_FromSsize_t(*(const Tal_ssize_t *)addr);
    case Tal_T_FLOAT:
        // The float is widened to a double exactly, so the stored rounding becomes visible: a
        // field set to 0.1 reads back as about 0.10000000149.
        return TalFloat_FromDouble(*(const float *)addr);
    case Tal_T_DOUBLE:
        return TalFloat_FromDouble(*(const double *)addr);
    case Tal_T_STRING: {
        // The field holds a pointer to text kept elsewhere, and null reads as None. For
        // Tal_T_STRING_INPLACE the characters lie in the object itself, so addr is the text and
        // there is no null case.
        const char *s = *(const char *const *)addr;
        if (s == nullptr) return Tal_NewRef(Tal_None);
        return TalUnicode_FromString(s);
    }
    case Tal_T_STRING_INPLACE:
        return TalUnicode_FromString(addr);
    case Tal_T_CHAR:
        return TalUnicode_FromStringAndSize(addr, 1);
    case _Tal_T_OBJECT: {
        TalObject *v = *(TalObject *const *)addr;
        // An empty field of this kind reads as None, so the reader cannot tell it from a stored
        // None. Tal_T_OBJECT_EX makes that difference by raising AttributeError when the field is
        // null.
        return Tal_NewRef(v != nullptr ? v : Tal_None);
    }
    case Tal_T_OBJECT_EX: {
        TalObject *v = *(TalObject *const *)addr;
        if (v == nullptr) {
            // The error message needs the type of the owner, so obj_addr must point to the start
            // of a real object and not to a bare struct.
            TalObject *obj = (TalObject *)obj_addr;
            TalErr_Format(TalExc_AttributeError, "'%.200s' object has no attribute '%s'", Tal_TYPE(obj)->tp_name,
                          l->name);
            return nullptr;
        }
        return Tal_NewRef(v);
    }
    case Tal_T_LONGLONG:
        return TalLong_FromLongLong(*(const long long *)addr);
    case Tal_T_ULONGLONG:
        return TalLong_FromUnsignedLongLong(*(const unsigned long long *)addr);
    case _Tal_T_NONE:
        // The field's memory is not read at all for this code.
        return Tal_NewRef(Tal_None);
    default:
        TalErr_SetString(TalExc_SystemError, "bad memberdescr type");
        return nullptr;
    }
}

namespace {

// A negative result means that the warning was turned into an exception, and the callers then
// report failure.
int member_warn(const char *message) { return TalErr_WarnEx(TalExc_RuntimeWarning, message, 1); }

/* Converts a value for a signed field; *out_of_range tells whether it lies
   outside [lo, hi] (it is then stored truncated, with a warning). */
int member_signed(TalObject *v, long lo, long hi, long *out, bool *out_of_range) {
    long value = TalLong_AsLong(v);
    // -1 is also a valid value, so it counts as a failure only with an exception pending. A value
    // that does not fit a long fails here, and nothing is stored; the range flag only concerns
    // values that a long can hold.
    if (value == -1 && TalErr_Occurred()) return -1;
    *out = value;
    *out_of_range = value < lo || value > hi;
    return 0;
}

/* Converts a value for an unsigned field: negative values (stored as their
   two's complement) and values above max are accepted with a warning,
   whose text is chosen by *warning. */
int member_unsigned(TalObject *v, unsigned long long max, unsigned long long *out, const char **warning,
                    const char *truncation) {
    *warning = nullptr;
    // Reduces the value to an integer first, so objects with an index conversion are accepted and
    // floats are refused. The new reference has to be released on each path below.
    TalObject *index = TalNumber_Index(v);
    if (index == nullptr) return -1;
    int overflow;
    long long value = TalLong_AsLongLongAndOverflow(index, &overflow);
    if (value == -1 && TalErr_Occurred()) {
        Tal_DECREF(index);
        return -1;
    }
    // Below the range of long long no wrapped value is stored and the call fails. Smaller negative
    // numbers are accepted with a warning: -1 written to an unsigned int field becomes 4294967295
    // with 32-bit ints.
    if (overflow < 0) {
        Tal_DECREF(index);
        TalErr_SetString(TalExc_OverflowError, "Talvo int too large to convert to C long");
        return -1;
    }
    if (overflow == 0) {
        Tal_DECREF(index);
        *out = (unsigned long long)value;
        // The sign is tested before the size because a negative number converted to unsigned is
        // huge and would otherwise be reported as a truncation.
        if (value < 0) {
            *warning = "Writing negative value into unsigned field";
        } else if ((unsigned long long)value > max) {
            *warning = truncation;
        }
        return 0;
    }
    // Reached only for values above the long long maximum, such as 2^63, which may still fit an
    // unsigned long long. One that does not, such as 2^64, raises here and is not truncated.
    unsigned long long uvalue = TalLong_AsUnsignedLongLong(index);
    Tal_DECREF(index);
    if (uvalue == (unsigned long long)-1 && TalErr_Occurred()) return -1;
    *out = uvalue;
    if (uvalue > max) *warning = truncation;
    return 0;
}

/* The signed integer fields: type code, range and warning text. */
struct MemberSignedField {
    int type;
    // Both bounds are inclusive. The unsigned 8-bit and 16-bit types are listed here too, because
    // a long covers their whole range.
    long lo, hi;
    const char *truncation;
};
// Each row also needs a matching store in member_store_signed. Writing 300 to a Tal_T_UBYTE field
// is outside 0 to 255, so 300 - 256 = 44 is stored and the row's warning is given; writing -1
// stores 255.
const MemberSignedField member_signed_fields[] = {
    {Tal_T_BYTE, CHAR_MIN, CHAR_MAX, "Truncation of value to char"},
    {Tal_T_UBYTE, 0, UCHAR_MAX, "Truncation of value to unsigned char"},
    {Tal_T_SHORT, SHRT_MIN, SHRT_MAX, "Truncation of value to short"},
    {Tal_T_USHORT, 0, USHRT_MAX, "Truncation of value to unsigned short"},
    {Tal_T_INT, INT_MIN, INT_MAX, "Truncation of value to int"},
};

void member_store_signed(int type, char *addr, long value) {
    switch (type) {
    case Tal_T_BYTE:
        *(signed char *)addr = (signed char)value;
        break;
    case Tal_T_UBYTE:
        *(unsigned char *)addr = (unsigned char)value;
        break;
    case Tal_T_SHORT:
        *(short *)addr = (short)value;
        break;
    case Tal_T_USHORT:
        *(unsigned short *)addr = (unsigned short)value;
        break;
    // Tal_T_INT is the one table row without a case of its own. A new row that lacks a case would
    // land here and write sizeof(int) bytes, possibly past the end of a smaller field.
    default:
        *(int *)addr = (int)value;
        break;
    }
}

/* The unsigned fields that take any int: type code, maximum and warning. */
struct MemberUnsignedField {
    int type;
    unsigned long long max;
    const char *truncation;
};
// The maximum decides when a value is reported as cut. For the last row it equals the largest
// value that member_unsigned can return, so only the warning about negative values can arise
// there.
const MemberUnsignedField member_unsigned_fields[] = {
    {Tal_T_UINT, UINT_MAX, "Truncation of value to unsigned int"},
    {Tal_T_ULONG, ULONG_MAX, "Truncation of value to unsigned long"},
    {Tal_T_ULONGLONG, ULLONG_MAX, "Truncation of value to unsigned long long"},
};

void member_store_unsigned(int type, char *addr, unsigned long long value) {
    switch (type) {
    case Tal_T_UINT:
        *(unsigned int *)addr = (unsigned int)value;
        break;
    case Tal_T_ULONG:
        *(unsigned long *)addr = (unsigned long)value;
        break;
    // Takes Tal_T_ULONGLONG, the widest row, so no narrowing is needed.
    default:
        *(unsigned long long *)addr = value;
        break;
    }
}

}  // namespace

int TalMember_SetOne(char *obj_addr, TalMemberDef *l, TalObject *v) {
    if (l->flags & Tal_RELATIVE_OFFSET) {
        TalErr_SetString(TalExc_SystemError, "TalMember_SetOne used with Tal_RELATIVE_OFFSET");
        return -1;
    }
    char *addr = obj_addr + l->offset;
    if (l->flags & Tal_READONLY) {
        TalErr_SetString(TalExc_AttributeError, "readonly attribute");
        return -1;
    }
    // Null asks for deletion. Object fields go on to the switch, where null is stored; the other
    // types stop here, so the conversions further down can count on a real value.
    if (v == nullptr) {
        if (l->type == Tal_T_OBJECT_EX) {
            // Deleting a field that is already empty is an AttributeError for this type, in line
            // with reading it. A _Tal_T_OBJECT field can be cleared repeatedly, since an empty one
            // reads as None.
            if (*(TalObject **)addr == nullptr) {
                TalErr_SetString(TalExc_AttributeError, l->name);
                return -1;
            }
        } else if (l->type != _Tal_T_OBJECT) {
            TalErr_SetString(TalExc_TypeError, "can't delete numeric/char attribute");
            return -1;
        }
    }
    // The narrow integer types are handled from the tables, and a match returns from inside the
    // loop. Only codes found in neither table reach the switch below.
    for (const MemberSignedField &f : member_signed_fields) {
        if (f.type != l->type) continue;
        long value;
        bool out_of_range;
        if (member_signed(v, f.lo, f.hi, &value, &out_of_range) < 0) return -1;
        member_store_signed(f.type, addr, value);
        // The store has already happened when the warning is issued. If warnings are raised as
        // exceptions, the call returns -1 although the field holds the new value.
        return out_of_range ? (member_warn(f.truncation) < 0 ? -1 : 0) : 0;
    }
    for (const MemberUnsignedField &f : member_unsigned_fields) {
        if (f.type != l->type) continue;
        unsigned long long value;
        const char *warning;
        if (member_unsigned(v, f.max, &value, &warning, f.truncation) < 0) return -1;
        member_store_unsigned(f.type, addr, value);
        return warning != nullptr ? (member_warn(warning) < 0 ? -1 : 0) : 0;
    }
    switch (l->type) {
    case Tal_T_BOOL:
        // Only real bools are accepted, so 1 and 0 are refused instead of being converted.
        if (!TalBool_Check(v)) {
            TalErr_SetString(TalExc_TypeError, "attribute value type must be bool");
            return -1;
        }
        *(char *)addr = (char)(v == Tal_True);
        return 0;
    case Tal_T_LONG: {
        long value = TalLong_AsLong(v);
        // Long, Tal_ssize_t and long long fields have no truncation warning: a value that does not
        // fit raises in the conversion, and the field keeps its old value.
        if (value == -1 && TalErr_Occurred()) return -1;
        *(long *)addr = value;
        return 0;
    }
    case Tal_T_TALSSIZET: {
        Tal_ssize_t value = TalLong_AsSsize_t(v);
        if (value == -1 && TalErr_Occurred()) return -1;
        *(Tal_ssize_t *)addr = value;
        return 0;
    }
    case Tal_T_LONGLONG: {
        long long value = TalLong_AsLongLong(v);
        if (value == -1 && TalErr_Occurred()) return -1;
        *(long long *)addr = value;
        return 0;
    }
    case Tal_T_FLOAT: {
        // The value is narrowed to float without a warning, so digits beyond float precision are
        // lost.
        double d = TalFloat_AsDouble(v);
        if (d == -1 && TalErr_Occurred()) return -1;
        *(float *)addr = (float)d;
        return 0;
    }
    case Tal_T_DOUBLE: {
        double d = TalFloat_AsDouble(v);
        if (d == -1 && TalErr_Occurred()) return -1;
        *(double *)addr = d;
        return 0;
    }
    case _Tal_T_OBJECT:
    case Tal_T_OBJECT_EX:
        // Releasing the old value can run arbitrary code that looks at this field again, so the
        // macro puts the new value in place first and drops the old reference last. For a deletion
        // v is null and the field simply becomes null.
        Tal_XSETREF(*(TalObject **)addr, Tal_XNewRef(v));
        return 0;
    case Tal_T_CHAR: {
        Tal_ssize_t len = 0;
        const char *s = TalUnicode_Check(v) ? TalUnicode_AsUTF8AndSize(v, &len) : nullptr;
        // The length is counted in UTF-8 bytes, so only a single ASCII character fits the one-byte
        // field. "a" is stored, while "é" takes two bytes and is refused like an empty string.
        if (s == nullptr || len != 1) {
            // A failed UTF-8 conversion may have left its own exception; it is dropped so that all
            // unsuitable values give the same TypeError.
            TalErr_Clear();
            TalErr_SetString(TalExc_TypeError, "bad argument type for built-in operation");
            return -1;
        }
        *addr = s[0];
        return 0;
    }
    // Text fields can be read but not assigned, even without the read-only flag, because the
    // object does not manage the memory of the characters.
    case Tal_T_STRING:
    case Tal_T_STRING_INPLACE:
        TalErr_SetString(TalExc_TypeError, "readonly attribute");
        return -1;
    default:
        TalErr_Format(TalExc_SystemError, "bad memberdescr type for %s", l->name);
        return -1;
    }
}

/* ---- mappingproxy --------------------------------------------------------------------------------------- */

namespace {

struct MappingProxyObject {
    // The proxy keeps a reference to the mapping and makes no copy, so later changes to the
    // mapping show through it.
    TalObject_HEAD
    TalObject *mapping;
};

inline TalObject *mp_mapping(TalObject *op) { return ((MappingProxyObject *)op)->mapping; }

Tal_ssize_t mappingproxy_len(TalObject *op) { return TalObject_Size(mp_mapping(op)); }

TalObject *mappingproxy_getitem(TalObject *op, TalObject *key) { return TalObject_GetItem(mp_mapping(op), key); }

int mappingproxy_contains(TalObject *op, TalObject *key) {
    // An exact dictionary is asked directly. A subclass may define its own containment test, so it
    // goes through the general protocol, as other mappings do.
    if (TalDict_CheckExact(mp_mapping(op))) {
        return TalDict_Contains(mp_mapping(op), key);
    }
    return TalSequence_Contains(mp_mapping(op), key);
}

TalObject *mappingproxy_or(TalObject *left, TalObject *right) {
    // Either operand can be the proxy, since the slot is also tried for the right-hand side. Both
    // are unwrapped so that the mappings' own "|" runs and this function is not entered again; the
    // result is not wrapped in a proxy.
    if (Tal_IS_TYPE(left, &TalDictProxy_Type)) left = mp_mapping(left);
    if (Tal_IS_TYPE(right, &TalDictProxy_Type)) right = mp_mapping(right);
    return TalNumber_Or(left, right);
}

TalObject *mappingproxy_ior(TalObject *self, TalObject *) {
    // Without this slot, "|=" would fall back to "|" and silently rebind the name to a plain
    // merged mapping. Raising an error makes the read-only rule visible.
    TalErr_Format(TalExc_TypeError, "'|=' is not supported by %s; use '|' instead", Tal_TYPE(self)->tp_name);
    return nullptr;
}

TalNumberMethods mappingproxy_as_number = {
    .nb_or = mappingproxy_or,
    .nb_inplace_or = mappingproxy_ior,
};

// The last entry, for item assignment and deletion, is null, and this is what makes the proxy
// read-only for subscripts.
TalMappingMethods mappingproxy_as_mapping = {mappingproxy_len, mappingproxy_getitem, nullptr};

TalSequenceMethods mappingproxy_as_sequence = {
    .sq_contains = mappingproxy_contains,
};

TalObject *mappingproxy_get(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        TalErr_Format(TalExc_TypeError, "get expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    TalObject *name = TalUnicode_FromString("get");
    if (name == nullptr) return nullptr;
    // The mapping is the first of the three arguments because the method is called on it. A
    // missing default is passed as an explicit None, so the mapping's own default for get plays no
    // part.
    TalObject *stack[3] = {mp_mapping(op), args[0], nargs == 2 ? args[1] : Tal_None};
    TalObject *res = TalObject_VectorcallMethod(name, stack, 3 | TAL_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    Tal_DECREF(name);
    return res;
}

TalObject *mappingproxy_call(TalObject *op, const char *method) {
    // The null format means a call without arguments. The result comes straight from the mapping,
    // so copy returns the mapping's own kind of copy and not another proxy.
    return TalObject_CallMethod(mp_mapping(op), method, nullptr);
}

TalObject *mappingproxy_keys(TalObject *op, TalObject *) { return mappingproxy_call(op, "keys"); }
TalObject *mappingproxy_values(TalObject *op, TalObject *) { return mappingproxy_call(op, "values"); }
TalObject *mappingproxy_items(TalObject *op, TalObject *) { return mappingproxy_call(op, "items"); }
TalObject *mappingproxy_copy(TalObject *op, TalObject *) { return mappingproxy_call(op, "copy"); }
TalObject *mappingproxy_reversed(TalObject *op, TalObject *) { return mappingproxy_call(op, "__reversed__"); }

TalMethodDef mappingproxy_methods[] = {
    {"get", _TalCFunction_CAST(mappingproxy_get), METH_FASTCALL,
     "get($self, key, default=None, /)\n--\n\n"
     "Return the value for key if key is in the mapping, else default."},
    {"keys", _TalCFunction_CAST(mappingproxy_keys), METH_NOARGS,
     "D.keys() -> a set-like object providing a view on D's keys"},
    {"values", _TalCFunction_CAST(mappingproxy_values), METH_NOARGS,
     "D.values() -> an object providing a view on D's values"},
    {"items", _TalCFunction_CAST(mappingproxy_items), METH_NOARGS,
     "D.items() -> a set-like object providing a view on D's items"},
    {"copy", _TalCFunction_CAST(mappingproxy_copy), METH_NOARGS, "D.copy() -> a shallow copy of D"},
    {"__reversed__", _TalCFunction_CAST(mappingproxy_reversed), METH_NOARGS,
     "D.__reversed__() -> reverse iterator"},
    {nullptr, nullptr, 0, nullptr},
};

void mappingproxy_dealloc(TalObject *op) {
    TalObject_GC_UnTrack(op);
    Tal_XDECREF(mp_mapping(op));
    TalObject_GC_Del(op);
}

TalObject *mappingproxy_getiter(TalObject *op) { return TalObject_GetIter(mp_mapping(op)); }

// Hashing depends on the mapping: a proxy of a plain dictionary is unhashable and raises
// TypeError.
Tal_hash_t mappingproxy_hash(TalObject *op) { return TalObject_Hash(mp_mapping(op)); }

TalObject *mappingproxy_str(TalObject *op) { return TalObject_Str(mp_mapping(op)); }

TalObject *mappingproxy_repr(TalObject *op) { return TalUnicode_FromFormat("mappingproxy(%R)", mp_mapping(op)); }

int mappingproxy_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(mp_mapping(op));
    return 0;
}

TalObject *mappingproxy_richcompare(TalObject *v, TalObject *w, int op) {
    // Only the left side is unwrapped. If w is a proxy as well, the reflected comparison brings it
    // here as v and unwraps it in turn.
    return TalObject_RichCompare(mp_mapping(v), w, op);
}

bool mappingproxy_check_mapping(TalObject *mapping) {
    // Lists and tuples support subscripting and can pass the general mapping test, so they are
    // excluded by name.
    if (!TalMapping_Check(mapping) || TalList_Check(mapping) || TalTuple_Check(mapping)) {
        TalErr_Format(TalExc_TypeError, "mappingproxy() argument must be a mapping, not %s",
                      Tal_TYPE(mapping)->tp_name);
        return false;
    }
    return true;
}

TalObject *mappingproxy_new(TalTypeObject *, TalObject *args, TalObject *kwds) {
    static const char *const kwlist[] = {"mapping", nullptr};
    TalObject *mapping;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "O:mappingproxy", (char *const *)kwlist, &mapping)) {
        return nullptr;
    }
    // The parsed mapping is a borrowed reference from args, and TalDictProxy_New takes its own.
    // The validity check is left to that function so that callers from C get it as well.
    return TalDictProxy_New(mapping);
}

}  // namespace

TalTypeObject TalDictProxy_Type = {
    .ob_base = TalVarObject_HEAD_INIT(&TalType_Type, 0),
    .tp_name = "mappingproxy",
    .tp_basicsize = sizeof(MappingProxyObject),
    .tp_dealloc = mappingproxy_dealloc,
    .tp_repr = mappingproxy_repr,
    .tp_as_number = &mappingproxy_as_number,
    .tp_as_sequence = &mappingproxy_as_sequence,
    .tp_as_mapping = &mappingproxy_as_mapping,
    .tp_hash = mappingproxy_hash,
    .tp_str = mappingproxy_str,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_MAPPING,
    .tp_doc = "mappingproxy(mapping)\n--\n\nRead-only proxy of a mapping.",
    .tp_traverse = mappingproxy_traverse,
    .tp_richcompare = mappingproxy_richcompare,
    .tp_iter = mappingproxy_getiter,
    .tp_methods = mappingproxy_methods,
    .tp_new = mappingproxy_new,
};

TalObject *TalDictProxy_New(TalObject *mapping) {
    if (!mappingproxy_check_mapping(mapping)) return nullptr;
    MappingProxyObject *pp = (MappingProxyObject *)_TalObject_GC_New(&TalDictProxy_Type);
    if (pp == nullptr) return nullptr;
    // The field is set before the object is tracked, because a traversal may follow at once.
    // Failing the check or the allocation returns null before any reference is taken.
    pp->mapping = Tal_NewRef(mapping);
    TalObject_GC_Track(pp);
    return (TalObject *)pp;
}

int _TalCore_InitDescrTypes(void) {
    static TalTypeObject *const types[] = {
        &TalMethodDescr_Type,  &TalClassMethodDescr_Type, &TalMemberDescr_Type, &TalGetSetDescr_Type,
        &TalWrapperDescr_Type, &_TalMethodWrapper_Type,   &TalDictProxy_Type,   &TalProperty_Type,
        &TalClassMethod_Type,  &TalStaticMethod_Type,     &TalSuper_Type,
    };
    for (TalTypeObject *t : types) {
        // Inherited slots and the attribute tables take effect once a type has been made ready, so
        // this has to run before the types are used. It stops at the first failure with the
        // exception set, and types handled earlier stay ready.
        if (TalType_Ready(t) < 0) return -1;
    }
    return 0;
}
