/* super objects: attribute lookup that starts after a given class in the
   MRO of an object's type. The two-argument form is complete here; the
   form without arguments asks the interpreter through a hook for the class
   and first argument of the running method. Part of libtalvo3.14, built
   from runtime/src. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/typeobject.h"

// Builds super objects and makes attribute access on them start partway along a type's MRO.
// super_init settles which class to start after, which object to bind and which type's MRO to
// search, and super_init_impl stores the three together. super_getattro passes names other than
// __class__ to super_lookup, which binds what it finds through the descriptor protocol; when
// nothing is found, generic lookup on the super object takes over. An unbound object can be bound
// later through super_descr_get. The hook must hand over owned references, because super_init
// releases both, and signals failure with a negative result.
int (*_TalSuper_ZeroArgHook)(TalTypeObject **type, TalObject **obj) = nullptr;

namespace {

struct SuperObject {
    TalObject_HEAD
    TalTypeObject *type;     /* the class after which the lookup starts */
    // Set or null together with obj_type, since super_init_impl stores both. For super(type,
    // type2) this is the class type2 itself and equals obj_type, which super_lookup uses to
    // recognise class binding.
    TalObject *obj;          /* the bound object, or NULL */
    TalTypeObject *obj_type; /* the type whose MRO is searched */
};

inline SuperObject *sup(TalObject *op) { return (SuperObject *)op; }

void super_dealloc(TalObject *self) {
    // Leaves the collector's list first, so a collection triggered by the releases below cannot
    // traverse a half-destroyed object.
    TalObject_GC_UnTrack(self);
    Tal_XDECREF(sup(self)->obj);
    Tal_XDECREF(sup(self)->type);
    Tal_XDECREF(sup(self)->obj_type);
    Tal_TYPE(self)->tp_free(self);
}

int super_traverse(TalObject *self, visitproc visit, void *arg) {
    // Visits the same three owned references that super_dealloc drops; a new owned field has to be
    // added to both.
    Tal_VISIT(sup(self)->obj);
    Tal_VISIT(sup(self)->type);
    Tal_VISIT(sup(self)->obj_type);
    return 0;
}

TalObject *super_repr(TalObject *self) {
    SuperObject *su = sup(self);
    const char *type_name = su->type != nullptr ? su->type->tp_name : "NULL";
    if (su->obj_type != nullptr) {
        return TalUnicode_FromFormat("<super: <class '%s'>, <%s object>>", type_name, su->obj_type->tp_name);
    }
    return TalUnicode_FromFormat("<super: <class '%s'>, NULL>", type_name);
}

/* The type whose MRO a super(type, obj) searches. */
TalTypeObject *super_check(TalTypeObject *type, TalObject *obj) {
    // A class that is a subtype of type is searched through its own MRO. A class that is not falls
    // through and is treated as an instance of its metaclass. The result is a new reference on
    // each successful path.
    if (TalType_Check(obj) && TalType_IsSubtype((TalTypeObject *)obj, type)) {
        return (TalTypeObject *)Tal_NewRef(obj);
    }
    if (TalType_IsSubtype(Tal_TYPE(obj), type)) {
        return (TalTypeObject *)Tal_NewRef(Tal_TYPE(obj));
    }
    TalObject *class_attr = nullptr;
    // Last resort for objects such as proxies, whose __class__ reports another type than their
    // real one. A missing attribute leaves class_attr null without an error.
    if (TalObject_GetOptionalAttr(obj, TAL_ID(__class__), &class_attr) < 0) return nullptr;
    if (class_attr != nullptr && TalType_Check(class_attr) && (TalTypeObject *)class_attr != Tal_TYPE(obj) &&
        TalType_IsSubtype((TalTypeObject *)class_attr, type)) {
        // The reference obtained from the attribute lookup becomes the caller's, so no extra one
        // is taken.
        return (TalTypeObject *)class_attr;
    }
    Tal_XDECREF(class_attr);
    TalErr_SetString(TalExc_TypeError, "super(type, obj): obj must be an instance or subtype of type");
    return nullptr;
}

int super_init_impl(TalObject *self, TalTypeObject *type, TalObject *obj) {
    TalTypeObject *obj_type = nullptr;
    if (obj == Tal_None) obj = nullptr;
    if (obj != nullptr) {
        obj_type = super_check(type, obj);
        // The check runs before any field changes, so a failed repeat of __init__ leaves the
        // object as it was.
        if (obj_type == nullptr) return -1;
        Tal_INCREF(obj);
    }
    // New references are taken before the old ones are dropped, because __init__ may run again
    // with the very same objects.
    Tal_INCREF(type);
    Tal_XSETREF(sup(self)->type, type);
    Tal_XSETREF(sup(self)->obj, obj);
    Tal_XSETREF(sup(self)->obj_type, obj_type);
    return 0;
}

int super_init(TalObject *self, TalObject *args, TalObject *kwds) {
    if (kwds != nullptr && TalDict_Check(kwds) && TalDict_GET_SIZE(kwds) != 0) {
        TalErr_SetString(TalExc_TypeError, "super() takes no keyword arguments");
        return -1;
    }
    TalObject *type_obj = nullptr, *obj = nullptr;
    if (!TalArg_UnpackTuple(args, "super", 0, 2, &type_obj, &obj)) return -1;
    if (type_obj == nullptr) {
        if (_TalSuper_ZeroArgHook == nullptr) {
            TalErr_SetString(TalExc_RuntimeError, "super(): no arguments");
            return -1;
        }
        TalTypeObject *type = nullptr;
        if (_TalSuper_ZeroArgHook(&type, &obj) < 0) return -1;
        int res = super_init_impl(self, type, obj);
        Tal_XDECREF(type);
        Tal_XDECREF(obj);
        return res;
    }
    if (!TalType_Check(type_obj)) {
        TalErr_Format(TalExc_TypeError, "super() argument 1 must be a type, not %.200s",
                      Tal_TYPE(type_obj)->tp_name);
        return -1;
    }
    return super_init_impl(self, (TalTypeObject *)type_obj, obj);
}

/* Looks name up in the MRO of obj_type after the class su->type. */
TalObject *super_lookup(SuperObject *su, TalObject *name, bool *found) {
    *found = false;
    TalTypeObject *starttype = su->obj_type;
    if (starttype == nullptr) return nullptr;
    TalObject *mro = starttype->tp_mro;
    if (mro == nullptr) return nullptr;
    Tal_ssize_t n = TalTuple_GET_SIZE(mro);
    Tal_ssize_t i = 0;
    // Stops one short of the end, so a class that is absent leaves i at n - 1 and the increment
    // below makes it n, meaning nothing to search. With MRO (D, B, C, object) and type B, i stops
    // at 1 and the search covers C and object.
    for (; i + 1 < n; i++) {
        if ((TalObject *)su->type == TalTuple_GET_ITEM(mro, i)) break;
    }
    i++;
    if (i >= n) return nullptr;
    // Keeps the tuple alive while lookups and descriptors run code that could replace the type's
    // MRO.
    Tal_INCREF(mro);
    TalObject *res = nullptr;
    for (; i < n; i++) {
        TalObject *dict = ((TalTypeObject *)TalTuple_GET_ITEM(mro, i))->tp_dict;
        if (dict == nullptr) continue;
        int r = TalDict_GetItemRef(dict, name, &res);
        if (r < 0) {
            Tal_DECREF(mro);
            *found = true; /* an error: report it */
            return nullptr;
        }
        if (r > 0) {
            *found = true;
            descrgetfunc f = Tal_TYPE(res)->tp_descr_get;
            if (f != nullptr) {
                // A null instance tells the descriptor that access is through the class. If
                // binding fails, res becomes null with found still true, so the error reaches the
                // caller.
                TalObject *bound =
                    f(res, su->obj == (TalObject *)starttype ? nullptr : su->obj, (TalObject *)starttype);
                Tal_SETREF(res, bound);
            }
            break;
        }
    }
    Tal_DECREF(mro);
    return res;
}

TalObject *super_getattro(TalObject *self, TalObject *name) {
    SuperObject *su = sup(self);
    /* super().__class__ is the super object's own class. */
    if (!(TalUnicode_Check(name) && _TalUnicode_Equal(name, TAL_ID(__class__)))) {
        bool found;
        TalObject *res = super_lookup(su, name, &found);
        // found separates a null that carries an error from a plain miss, which goes on to generic
        // lookup.
        if (found) return res;
    }
    return TalObject_GenericGetAttr(self, name);
}

TalObject *super_descr_get(TalObject *self, TalObject *obj, TalObject *) {
    SuperObject *su = sup(self);
    if (obj == nullptr || obj == Tal_None || su->obj != nullptr) {
        return Tal_NewRef(self);
    }
    // A subclass is built by calling it, so its own constructor runs; the exact type takes the
    // direct route below.
    if (!Tal_IS_TYPE(self, &TalSuper_Type)) {
        return TalObject_CallFunctionObjArgs((TalObject *)Tal_TYPE(self), (TalObject *)su->type, obj, nullptr);
    }
    TalObject *res = TalType_GenericAlloc(&TalSuper_Type, 0);
    if (res == nullptr) return nullptr;
    if (super_init_impl(res, su->type, obj) < 0) {
        Tal_DECREF(res);
        return nullptr;
    }
    return res;
}

TalMemberDef super_members[] = {
    {"__thisclass__", _Tal_T_OBJECT, offsetof(SuperObject, type), Tal_READONLY, "the class invoking super()"},
    {"__self__", _Tal_T_OBJECT, offsetof(SuperObject, obj), Tal_READONLY,
     "the instance invoking super(); may be None"},
    {"__self_class__", _Tal_T_OBJECT, offsetof(SuperObject, obj_type), Tal_READONLY,
     "the type of the instance invoking super(); may be None"},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

TalTypeObject TalSuper_Type = {
    .ob_base = TalVarObject_HEAD_INIT(&TalType_Type, 0),
    .tp_name = "super",
    .tp_basicsize = sizeof(SuperObject),
    .tp_dealloc = super_dealloc,
    .tp_repr = super_repr,
    .tp_getattro = super_getattro,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE,
    .tp_doc = "super() -> same as super(__class__, <first argument>)\n"
              "super(type) -> unbound super object\n"
              "super(type, obj) -> bound super object; requires isinstance(obj, type)\n"
              "super(type, type2) -> bound super object; requires issubclass(type2, type)",
    .tp_traverse = super_traverse,
    .tp_members = super_members,
    .tp_descr_get = super_descr_get,
    .tp_init = super_init,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = TalType_GenericNew,
    .tp_free = TalObject_GC_Del,
};
