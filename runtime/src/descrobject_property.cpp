/* The descriptor types that wrap Talvo callables: property (getter, setter,
   deleter, __doc__), classmethod and staticmethod. Part of libtalvo3.14,
   built from runtime/src. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/typeobject.h"

namespace {

/* ---- property ------------------------------------------------------------------ */

struct PropertyObject {
    // A null function field means the operation is not supported. property_init turns None into
    // null, so the descriptor slots need no test for None here.
    TalObject_HEAD
    TalObject *prop_get;
    TalObject *prop_set;
    TalObject *prop_del;
    // Stays null in a subclass instance, whose doc goes through attribute assignment in
    // property_set_doc.
    TalObject *prop_doc;
    // Null until __set_name__ or an assignment to __name__ fills it. While it is null, error
    // messages leave the name out and __name__ falls back to that of the getter.
    TalObject *prop_name;
    // 1 when the doc was read from the getter, 0 when it was passed in or there is none.
    // property_copy uses it to decide whether the copy should read its doc afresh.
    int getter_doc;
};

// A plain cast without a type check: op must be a property or an instance of a subclass.
// property_copy checks this before it uses the cast on a new object.
inline PropertyObject *prop(TalObject *op) { return (PropertyObject *)op; }

// Untracking comes first, so that the collector does not visit the object while its fields are
// being released. The fields may be null, for instance when tp_init never ran or there is no
// setter, hence the X forms.
void property_dealloc(TalObject *self) {
    TalObject_GC_UnTrack(self);
    Tal_XDECREF(prop(self)->prop_get);
    Tal_XDECREF(prop(self)->prop_set);
    Tal_XDECREF(prop(self)->prop_del);
    Tal_XDECREF(prop(self)->prop_doc);
    Tal_XDECREF(prop(self)->prop_name);
    Tal_TYPE(self)->tp_free(self);
}

// Reports the owned references so that cycles can be found, such as a class holding a property
// whose getter refers back to the class. A new owned field has to be added here and in
// property_dealloc.
int property_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(prop(self)->prop_get);
    Tal_VISIT(prop(self)->prop_set);
    Tal_VISIT(prop(self)->prop_del);
    Tal_VISIT(prop(self)->prop_doc);
    Tal_VISIT(prop(self)->prop_name);
    return 0;
}

// Releases the doc alone. The functions and the name stay in place until property_dealloc runs.
int property_clear(TalObject *self) {
    Tal_CLEAR(prop(self)->prop_doc);
    return 0;
}

/* "property 'x' of 'T' object has no getter" and its relatives. */
void property_missing(TalObject *self, TalObject *obj, const char *what) {
    // Without a recorded name the message can give only the type's tp_name, cut at 100 characters.
    TalObject *name = prop(self)->prop_name;
    if (name != nullptr) {
        TalObject *qualname = TalType_GetQualName(Tal_TYPE(obj));
        // If the qualified name cannot be had, no AttributeError is raised here and the error of
        // that call is what the caller passes on.
        if (qualname != nullptr) {
            TalErr_Format(TalExc_AttributeError, "property %R of %R object has no %s", name, qualname, what);
            Tal_DECREF(qualname);
        }
    } else {
        TalErr_Format(TalExc_AttributeError, "property of '%.100s' object has no %s", Tal_TYPE(obj)->tp_name,
                      what);
    }
}

// A read through the class comes without an instance, so the property itself is returned; this is
// what makes C.x.setter reachable. With an instance the result is that of getter(obj), a new
// reference, or null with an exception set.
TalObject *property_descr_get(TalObject *self, TalObject *obj, TalObject *) {
    if (obj == nullptr || obj == Tal_None) {
        return Tal_NewRef(self);
    }
    if (prop(self)->prop_get == nullptr) {
        property_missing(self, obj, "getter");
        return nullptr;
    }
    return TalObject_CallOneArg(prop(self)->prop_get, obj);
}

// One slot serves both assignment and deletion: a null value means del. The function chosen, the
// word in the error message and the number of arguments passed all follow from that.
int property_descr_set(TalObject *self, TalObject *obj, TalObject *value) {
    TalObject *func = value == nullptr ? prop(self)->prop_del : prop(self)->prop_set;
    if (func == nullptr) {
        property_missing(self, obj, value == nullptr ? "deleter" : "setter");
        return -1;
    }
    TalObject *res = value == nullptr ? TalObject_CallOneArg(func, obj)
                                      : TalObject_CallFunctionObjArgs(func, obj, value, nullptr);
    // What the setter or deleter returns is thrown away; null alone matters, as it means an
    // exception.
    if (res == nullptr) return -1;
    Tal_DECREF(res);
    return 0;
}

/* Sets the doc of a property: for subclasses it lives in the instance
   dict, so that a __doc__ class attribute does not hide it. */
int property_set_doc(TalObject *self, TalObject *doc) {
    // An exact property keeps its doc in the struct, where the __doc__ member finds it. A null doc
    // simply empties the field.
    if (Tal_IS_TYPE(self, &TalProperty_Type)) {
        Tal_XSETREF(prop(self)->prop_doc, Tal_XNewRef(doc));
        return 0;
    }
    // doc is borrowed, and a null one is stored as None in the instance.
    Tal_CLEAR(prop(self)->prop_doc);
    int err = TalObject_SetAttr(self, TAL_ID(__doc__), doc ? doc : Tal_None);
    // AttributeError alone is forgiven; other exceptions are returned and make property_init fail.
    if (err < 0 && TalErr_ExceptionMatches(TalExc_AttributeError)) {
        TalErr_Clear();
        err = 0; /* a subclass with __slots__: drop the doc */
    }
    return err;
}

// __init__ can be called again on the same object, so the old field values are released here and
// not assumed to be null.
int property_init(TalObject *self, TalObject *args, TalObject *kwds) {
    static const char *const kwlist[] = {"fget", "fset", "fdel", "doc", nullptr};
    TalObject *fget = nullptr, *fset = nullptr, *fdel = nullptr, *doc = nullptr;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "|OOOO:property", (char *const *)kwlist, &fget, &fset, &fdel,
                                      &doc)) {
        return -1;
    }
    // From here on None and an absent argument are the same thing.
    if (fget == Tal_None) fget = nullptr;
    if (fset == Tal_None) fset = nullptr;
    if (fdel == Tal_None) fdel = nullptr;
    // The parsed arguments are borrowed, so each field takes a reference of its own.
    Tal_XSETREF(prop(self)->prop_get, Tal_XNewRef(fget));
    Tal_XSETREF(prop(self)->prop_set, Tal_XNewRef(fset));
    Tal_XSETREF(prop(self)->prop_del, Tal_XNewRef(fdel));
    Tal_CLEAR(prop(self)->prop_doc);
    // A new init forgets the recorded name; property_copy puts it back after building the copy.
    Tal_CLEAR(prop(self)->prop_name);
    prop(self)->getter_doc = 0;
    TalObject *prop_doc = nullptr;
    // An explicit doc wins over the getter's. With f documented as "size", property(f) gets the
    // doc "size" and getter_doc 1, while property(f, doc="n") gets "n" and 0. Passing None counts
    // as passing no doc.
    if (doc != nullptr && doc != Tal_None) {
        prop_doc = Tal_NewRef(doc);
    } else if (fget != nullptr) {
        if (TalObject_GetOptionalAttr(fget, TAL_ID(__doc__), &prop_doc) < 0) return -1;
        if (prop_doc == Tal_None) Tal_CLEAR(prop_doc);
        if (prop_doc != nullptr) prop(self)->getter_doc = 1;
    }
    // For an exact property the cleared field already says that there is no doc. A subclass goes
    // on, so that its instance gets a __doc__ of None and the docstring of the class does not show
    // through.
    if (prop_doc == nullptr && Tal_IS_TYPE(self, &TalProperty_Type)) {
        return 0;
    }
    int err = property_set_doc(self, prop_doc);
    Tal_XDECREF(prop_doc);
    return err;
}

/* A copy of the property with one function replaced. */
TalObject *property_copy(TalObject *old, TalObject *get, TalObject *set, TalObject *del) {
    // get, set and del are borrowed, and null or None means "keep the old one". Absent functions
    // are passed as None because a null would end the argument list of
    // TalObject_CallFunctionObjArgs early.
    PropertyObject *pold = prop(old);
    if (get == nullptr || get == Tal_None) get = pold->prop_get ? pold->prop_get : Tal_None;
    if (set == nullptr || set == Tal_None) set = pold->prop_set ? pold->prop_set : Tal_None;
    if (del == nullptr || del == Tal_None) del = pold->prop_del ? pold->prop_del : Tal_None;
    // A doc taken from the old getter is not passed on: None makes property_init read it from the
    // getter of the copy. So property(f).getter(g) shows the doc of g, while property(f,
    // doc="n").getter(g) keeps "n".
    TalObject *doc =
        (pold->getter_doc && get != Tal_None) ? Tal_None : (pold->prop_doc ? pold->prop_doc : Tal_None);
    // Calling the type of old keeps a subclass and runs its __init__. Such a call may return
    // something that is not a property, hence the check before prop_name is written.
    TalObject *type = (TalObject *)Tal_TYPE(old);
    TalObject *new_prop = TalObject_CallFunctionObjArgs(type, get, set, del, doc, nullptr);
    if (new_prop == nullptr) return nullptr;
    if (TalObject_TypeCheck(new_prop, &TalProperty_Type)) {
        Tal_XSETREF(prop(new_prop)->prop_name, Tal_XNewRef(pold->prop_name));
    }
    return new_prop;
}

// Returns a new property and leaves self unchanged, so a base class that still holds the old one
// is not affected.
TalObject *property_getter(TalObject *self, TalObject *getter) {
    return property_copy(self, getter, nullptr, nullptr);
}

// In a class body, "@x.setter" calls this on the existing property, and the name of the decorated
// function is bound to the copy.
TalObject *property_setter(TalObject *self, TalObject *setter) {
    return property_copy(self, nullptr, setter, nullptr);
}

TalObject *property_deleter(TalObject *self, TalObject *deleter) {
    return property_copy(self, nullptr, nullptr, deleter);
}

// args is the tuple (owner, name). Only the name is kept; the count is checked by hand because the
// tuple is not parsed.
TalObject *property_set_name(TalObject *self, TalObject *args) {
    if (TalTuple_GET_SIZE(args) != 2) {
        TalErr_Format(TalExc_TypeError, "__set_name__() takes 2 positional arguments but %zd were given",
                      TalTuple_GET_SIZE(args));
        return nullptr;
    }
    Tal_XSETREF(prop(self)->prop_name, Tal_NewRef(TalTuple_GET_ITEM(args, 1)));
    return Tal_NewRef(Tal_None);
}

// The recorded name comes first, then the getter's __name__. If the getter has no such attribute,
// the error from TalObject_GetAttr is passed on.
TalObject *property_get_name(TalObject *self, void *) {
    if (prop(self)->prop_name != nullptr) return Tal_NewRef(prop(self)->prop_name);
    if (prop(self)->prop_get == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "'property' object has no attribute '__name__'");
        return nullptr;
    }
    return TalObject_GetAttr(prop(self)->prop_get, TAL_ID(__name__));
}

// value is null for "del p.__name__": the field is emptied and the getter's name shows again.
int property_set_name_attr(TalObject *self, TalObject *value, void *) {
    Tal_XSETREF(prop(self)->prop_name, Tal_XNewRef(value));
    return 0;
}

/* True when any of the functions is marked abstract. */
TalObject *property_get_isabstract(TalObject *self, void *) {
    // Stops at the first true flag. An absent function or one without the attribute counts as not
    // abstract; an error while reading or testing a flag is passed on.
    TalObject *funcs[3] = {prop(self)->prop_get, prop(self)->prop_set, prop(self)->prop_del};
    for (TalObject *f : funcs) {
        if (f == nullptr) continue;
        TalObject *flag = nullptr;
        if (TalObject_GetOptionalAttr(f, TAL_ID(__isabstractmethod__), &flag) < 0) return nullptr;
        if (flag == nullptr) continue;
        int truth = TalObject_IsTrue(flag);
        Tal_DECREF(flag);
        if (truth < 0) return nullptr;
        if (truth) return Tal_NewRef(Tal_True);
    }
    return Tal_NewRef(Tal_False);
}

TalMethodDef property_methods[] = {
    {"getter", _TalCFunction_CAST(property_getter), METH_O,
     "Descriptor to obtain a copy of the property with a different getter."},
    {"setter", _TalCFunction_CAST(property_setter), METH_O,
     "Descriptor to obtain a copy of the property with a different setter."},
    {"deleter", _TalCFunction_CAST(property_deleter), METH_O,
     "Descriptor to obtain a copy of the property with a different deleter."},
    {"__set_name__", _TalCFunction_CAST(property_set_name), METH_VARARGS, "Method to set name of a property."},
    {nullptr, nullptr, 0, nullptr},
};

// The functions are read-only, so changing one means making a copy through getter(), setter() or
// deleter(). __doc__ can be written.
TalMemberDef property_members[] = {
    {"fget", _Tal_T_OBJECT, offsetof(PropertyObject, prop_get), Tal_READONLY, nullptr},
    {"fset", _Tal_T_OBJECT, offsetof(PropertyObject, prop_set), Tal_READONLY, nullptr},
    {"fdel", _Tal_T_OBJECT, offsetof(PropertyObject, prop_del), Tal_READONLY, nullptr},
    {"__doc__", _Tal_T_OBJECT, offsetof(PropertyObject, prop_doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalGetSetDef property_getsets[] = {
    {"__isabstractmethod__", property_get_isabstract, nullptr, nullptr, nullptr},
    {"__name__", property_get_name, property_set_name_attr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/* ---- classmethod and staticmethod ------------------------------------------------------- */

struct WrapperMethodObject {
    // Used by both classmethod and staticmethod, whose shared wm_ functions rely on this layout.
    // callable is null between tp_new and tp_init.
    TalObject_HEAD
    TalObject *callable;
    // Found through tp_dictoffset; the attributes set by wm_copy_attributes are kept here.
    TalObject *dict;
};

inline WrapperMethodObject *wm(TalObject *op) { return (WrapperMethodObject *)op; }

void wm_dealloc(TalObject *self) {
    TalObject_GC_UnTrack(self);
    Tal_XDECREF(wm(self)->callable);
    Tal_XDECREF(wm(self)->dict);
    Tal_TYPE(self)->tp_free(self);
}

int wm_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(wm(self)->callable);
    Tal_VISIT(wm(self)->dict);
    return 0;
}

// Drops the callable as well as the dict, so callable may be null afterwards; the two descr_get
// functions test for that.
int wm_clear(TalObject *self) {
    Tal_CLEAR(wm(self)->callable);
    Tal_CLEAR(wm(self)->dict);
    return 0;
}

/* Copies __module__, __name__, __qualname__ and __doc__ of the callable,
   as functools.wraps would, and sets __wrapped__. */
int wm_copy_attributes(TalObject *self, TalObject *callable) {
    // __wrapped__ is not assigned in this loop: wm_members exposes the callable field under that
    // name.
    TalObject *names[] = {TAL_ID(__module__), TAL_ID(__name__), TAL_ID(__qualname__), TAL_ID(__doc__)};
    for (TalObject *name : names) {
        TalObject *value = nullptr;
        if (TalObject_GetOptionalAttr(callable, name, &value) < 0) return -1;
        // A callable without one of these attributes is accepted, and the wrapper then goes
        // without it too.
        if (value == nullptr) continue;
        int r = TalObject_SetAttr(self, name, value);
        Tal_DECREF(value);
        if (r < 0) return -1;
    }
    return 0;
}

// name serves the error messages. An empty keyword dict is accepted, and exactly one positional
// argument is required. The callable is stored before its attributes are copied, so it stays set
// even when the copy fails.
int wm_init(TalObject *self, TalObject *args, TalObject *kwds, const char *name) {
    TalObject *callable;
    if (kwds != nullptr && TalDict_Check(kwds) && TalDict_GET_SIZE(kwds) != 0) {
        TalErr_Format(TalExc_TypeError, "%s() takes no keyword arguments", name);
        return -1;
    }
    if (!TalArg_UnpackTuple(args, name, 1, 1, &callable)) return -1;
    Tal_XSETREF(wm(self)->callable, Tal_NewRef(callable));
    return wm_copy_attributes(self, callable);
}

int cm_init(TalObject *self, TalObject *args, TalObject *kwds) { return wm_init(self, args, kwds, "classmethod"); }

int sm_init(TalObject *self, TalObject *args, TalObject *kwds) {
    return wm_init(self, args, kwds, "staticmethod");
}

// Binds the callable to the class, not to the instance: C.f and C().f both pass C as the first
// argument. Without a type the type of obj is used, so one of the two must be given.
TalObject *cm_descr_get(TalObject *self, TalObject *obj, TalObject *type) {
    if (wm(self)->callable == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "uninitialized classmethod object");
        return nullptr;
    }
    if (type == nullptr) type = (TalObject *)Tal_TYPE(obj);
    return TalMethod_New(wm(self)->callable, type);
}

// The instance and the class are ignored and the callable comes back unbound, so a call through it
// gets no extra first argument.
TalObject *sm_descr_get(TalObject *self, TalObject *, TalObject *) {
    if (wm(self)->callable == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "uninitialized staticmethod object");
        return nullptr;
    }
    return Tal_NewRef(wm(self)->callable);
}

// Makes the wrapper itself callable, for example inside a class body, where the name still refers
// to the staticmethod object.
TalObject *sm_call(TalObject *self, TalObject *args, TalObject *kwds) {
    return TalObject_Call(wm(self)->callable, args, kwds);
}

TalObject *cm_repr(TalObject *self) { return TalUnicode_FromFormat("<classmethod(%R)>", wm(self)->callable); }

TalObject *sm_repr(TalObject *self) { return TalUnicode_FromFormat("<staticmethod(%R)>", wm(self)->callable); }

// A missing flag means False, and a flag of another type is reduced to True or False by its truth
// value.
TalObject *wm_get_isabstract(TalObject *self, void *) {
    TalObject *flag = nullptr;
    if (TalObject_GetOptionalAttr(wm(self)->callable, TAL_ID(__isabstractmethod__), &flag) < 0) return nullptr;
    if (flag == nullptr) return Tal_NewRef(Tal_False);
    int truth = TalObject_IsTrue(flag);
    Tal_DECREF(flag);
    if (truth < 0) return nullptr;
    return Tal_NewRef(truth ? Tal_True : Tal_False);
}

// Both names read the same field.
TalMemberDef wm_members[] = {
    {"__func__", _Tal_T_OBJECT, offsetof(WrapperMethodObject, callable), Tal_READONLY, nullptr},
    {"__wrapped__", _Tal_T_OBJECT, offsetof(WrapperMethodObject, callable), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalGetSetDef wm_getsets[] = {
    {"__isabstractmethod__", wm_get_isabstract, nullptr, nullptr, nullptr},
    {"__dict__", TalObject_GenericGetDict, TalObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// property_init releases the old field values, so tp_alloc has to hand over an object whose fields
// are null.
TalTypeObject TalProperty_Type = {
    .ob_base = TalVarObject_HEAD_INIT(&TalType_Type, 0),
    .tp_name = "property",
    .tp_basicsize = sizeof(PropertyObject),
    .tp_dealloc = property_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE,
    .tp_doc = "property(fget=None, fset=None, fdel=None, doc=None)\n--\n\n"
              "Property attribute.\n\n"
              "  fget\n    function to be used for getting an attribute value\n"
              "  fset\n    function to be used for setting an attribute value\n"
              "  fdel\n    function to be used for del'ing an attribute\n"
              "  doc\n    docstring",
    .tp_traverse = property_traverse,
    .tp_clear = property_clear,
    .tp_methods = property_methods,
    .tp_members = property_members,
    .tp_getset = property_getsets,
    .tp_descr_get = property_descr_get,
    .tp_descr_set = property_descr_set,
    .tp_init = property_init,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = TalType_GenericNew,
    .tp_free = TalObject_GC_Del,
};

TalTypeObject TalClassMethod_Type = {
    .ob_base = TalVarObject_HEAD_INIT(&TalType_Type, 0),
    .tp_name = "classmethod",
    .tp_basicsize = sizeof(WrapperMethodObject),
    .tp_dealloc = wm_dealloc,
    .tp_repr = cm_repr,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC,
    .tp_doc = "classmethod(function, /)\n--\n\nConvert a function to be a class method.",
    .tp_traverse = wm_traverse,
    .tp_clear = wm_clear,
    .tp_members = wm_members,
    .tp_getset = wm_getsets,
    .tp_descr_get = cm_descr_get,
    .tp_dictoffset = offsetof(WrapperMethodObject, dict),
    .tp_init = cm_init,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = TalType_GenericNew,
    .tp_free = TalObject_GC_Del,
};

// Shares its layout and wm_ functions with classmethod; it differs in what descr_get returns and
// in having tp_call.
TalTypeObject TalStaticMethod_Type = {
    .ob_base = TalVarObject_HEAD_INIT(&TalType_Type, 0),
    .tp_name = "staticmethod",
    .tp_basicsize = sizeof(WrapperMethodObject),
    .tp_dealloc = wm_dealloc,
    .tp_repr = sm_repr,
    .tp_call = sm_call,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC,
    .tp_doc = "staticmethod(function, /)\n--\n\nConvert a function to be a static method.",
    .tp_traverse = wm_traverse,
    .tp_clear = wm_clear,
    .tp_members = wm_members,
    .tp_getset = wm_getsets,
    .tp_descr_get = sm_descr_get,
    .tp_dictoffset = offsetof(WrapperMethodObject, dict),
    .tp_init = sm_init,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = TalType_GenericNew,
    .tp_free = TalObject_GC_Del,
};

namespace {

// Builds a wrapper from C without argument parsing. callable is borrowed. When copying the
// attributes fails, dropping self also releases the callable through wm_dealloc.
TalObject *wm_new(TalTypeObject *type, TalObject *callable) {
    TalObject *self = TalType_GenericAlloc(type, 0);
    if (self == nullptr) return nullptr;
    wm(self)->callable = Tal_NewRef(callable);
    if (wm_copy_attributes(self, callable) < 0) {
        Tal_DECREF(self);
        return nullptr;
    }
    return self;
}

}  // namespace

TalObject *TalClassMethod_New(TalObject *callable) { return wm_new(&TalClassMethod_Type, callable); }

TalObject *TalStaticMethod_New(TalObject *callable) { return wm_new(&TalStaticMethod_Type, callable); }

// Returns a borrowed reference and does not check the type of cm.
TalObject *_TalClassMethod_GetFunc(TalObject *cm) { return wm(cm)->callable; }

TalObject *_TalStaticMethod_GetFunc(TalObject *sm) { return wm(sm)->callable; }
